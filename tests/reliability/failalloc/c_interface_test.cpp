// The runtime's C interface with each of its allocations made to fail in turn: an operation
// that runs out of memory raises the runtime's own "out of memory" error (the one a host's
// call boundary reports), never a bare std::bad_alloc, and what it made is reclaimed.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "platform/arrays/runtime.h"
#include "runtime/libmatlb.h"
#include "tests/reliability/failalloc/failalloc.h"

namespace {

// Arrays the operations work on, made before counting starts.
struct Operands {
  ArrayHandle real = nullptr, complex = nullptr, scalar = nullptr, text = nullptr;
  Operands() {
    real = mxCreateDoubleMatrix(1, 200, 0);
    complex = mxCreateDoubleMatrix(1, 200, 1);
    double* re = mxGetPr(complex);
    double* im = mxGetPi(complex);
    double* r = mxGetPr(real);
    for (int k = 0; k < 200; ++k) {
      r[k] = std::sin(0.1 * k);
      re[k] = std::cos(0.1 * k);
      im[k] = 0.5 - 0.01 * k;
    }
    scalar = mclInitializeDouble(2.5);
    text = mclInitializeString(5, u"hello");
  }
  ~Operands() {
    for (ArrayHandle h : {real, complex, scalar, text}) mxDestroyArray(h);
  }
};

struct Operation {
  const char* name;
  std::function<void(const Operands&)> run;
  const char* expectedError;  // raised without faults; null for none
};

void PrintTo(const Operation& o, std::ostream* os) {
  *os << o.name;
}

// Reads every element so that deferred arithmetic is evaluated inside the operation.
void evaluate(ArrayHandle h) {
  volatile double sink = mxGetPr(h) ? mxGetPr(h)[0] : 0;
  (void)sink;
}

const Operation operations[] = {
    {"mxCreateDoubleMatrix",
     [](const Operands&) { mxDestroyArray(mxCreateDoubleMatrix(10, 10, 1)); }, nullptr},
    {"mclInitializeString", [](const Operands&) { mxDestroyArray(mclInitializeString(3, u"abc")); },
     nullptr},
    {"mclInitializeComplex", [](const Operands&) { mxDestroyArray(mclInitializeComplex(1, 2)); },
     nullptr},
    {"mclCopyArray_then_write",
     [](const Operands& o) {
       ArrayHandle copy = o.complex;
       mclCopyArray(&copy);  // shares the storage until written
       mxGetPr(copy);
       mxDestroyArray(copy);
     },
     nullptr},
    {"elementwise_chain",
     [](const Operands& o) {
       evaluate(mlfSum(mclTimes(o.real, mlfConj(mlfExp(o.complex))), nullptr));
     },
     nullptr},
    {"atan2_and_reference",
     [](const Operands& o) {
       evaluate(mlfAtan2(mclArrayRef1(mlfImag(o.complex), mlfCreateColonIndex()),
                         mclArrayRef1(mlfReal(o.complex), mlfCreateColonIndex())));
     },
     nullptr},
    {"scalar_arithmetic",
     [](const Operands& o) {
       evaluate(mclMrdivide(mclMtimes(o.scalar, mlfAbs(o.real)), mlfScalar(4)));
       mclGtBool(o.scalar, mlfScalar(1));
       mlfTobool(mlfAny(mclMinus(o.real, mlfFloor(o.real)), nullptr));
       mclLengthInt(o.real);
     },
     nullptr},
    {"held_scalars_stored",
     [](const Operands& o) {
       // A held scalar is stored where it is written, read as a leaf or read block by block.
       ArrayHandle s = mlfScalar(3), z = mclInitializeComplex(1, 2);
       evaluate(mlfSum(mclTimes(o.real, s), nullptr));
       evaluate(mlfAny(z, mlfScalar(1)));
       mxGetPr(s);
       mxGetPi(z);
       mxDestroyArray(z);
     },
     nullptr},
    {"assign",
     [](const Operands& o) {
       ArrayHandle variable = mclGetUninitializedArray();
       mlfAssign(&variable, mclMinus(o.real, o.scalar));
       mxDestroyArray(variable);
     },
     nullptr},
    {"warnings",
     [](const Operands& o) {
       mlfNWarning(0, nullptr, o.text);
       mclUninitWarning("x");
       mclValidateOutputWarning("A", "f");
     },
     nullptr},
    {"size_mismatch", [](const Operands& o) { mclMinus(o.real, mlfCreateColonIndex()); },
     "badOperand"},
    {"mlfError", [](const Operands& o) { mlfError(o.text); }, "error"},
    {"mclValidateError", [](const Operands&) { mclValidateError(0, "target"); },
     "undefinedArgument"},
};

class CInterfaceFailure : public ::testing::TestWithParam<Operation> {};

// The operation inside a context at a call boundary, as a module's body runs; returns the id
// of the error it raised (empty for none), or "std::bad_alloc".
std::string attempt(const Operation& op, const Operands& o) {
  arrays::CallMark mark = arrays::beginCall();
  std::string raised;
  try {
    mlfEnterNewContext(0, 0);
    op.run(o);
    mlfRestorePreviousContext(0, 0);
  } catch (const arrays::Error& e) {
    raised = e.id();
    if (e.id() == arrays::id::outOfMemory && e.message() != "out of memory") raised += "?";
  } catch (const std::bad_alloc&) {
    raised = "std::bad_alloc";
  }
  arrays::endCall(mark, {});
  return raised;
}

TEST_P(CInterfaceFailure, RaisesOutOfMemory) {
  const Operation& op = GetParam();
  struct Quiet final : arrays::WarningSink {
    void warning(std::string_view, std::string_view) override {}
  } quiet;
  arrays::Guard guard(&quiet, false);  // the test enters the runtime as a host does
  {
    Operands o;
    std::size_t live = arrays::liveCount();
    ASSERT_EQ(attempt(op, o), op.expectedError ? op.expectedError : "");
    std::size_t k = 1;
    for (;; ++k) {
      failalloc::start(k);
      std::string raised = attempt(op, o);
      failalloc::stop();
      if (!failalloc::failed()) break;
      EXPECT_TRUE(raised == arrays::id::outOfMemory ||
                  raised == (op.expectedError ? op.expectedError : ""))
          << "allocation " << k << " failing: " << raised;
      EXPECT_EQ(arrays::liveCount(), live) << "allocation " << k << " failing";
      if (HasFailure()) break;
    }
    std::printf("allocation points: C %-24s %zu\n", op.name, k - 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Operations, CInterfaceFailure, ::testing::ValuesIn(operations),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
