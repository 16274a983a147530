// Ranges (mexhost::makeRange): arrays whose element k is first + k*step, held as those two
// numbers. Through every operation the module uses, a range gives the bits the same elements
// give stored; copies and columns of it stay ranges; writing it, or reading its elements in
// memory, stores them first (in that array only), even when memory runs out half way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrays/kernels.h"
#include "platform/arrays/runtime.h"
#include "platform/arrays/testing.h"
#include "platform/host/mexhost.h"
#include "runtime/libmatlb.h"

namespace {

std::string bits(double x) {
  if (std::isnan(x)) return "nan";  // which NaN an operation keeps is the compiler's choice
  uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(b));
  return text;
}

// Everything a host sees of an array, read through the C interface (which stores a range).
std::string contents(ArrayHandle h) {
  std::string s = std::to_string(mxGetClassID(h)) + " " + std::to_string(mxGetM(h)) + "x" +
                  std::to_string(mxGetN(h));
  if (!mxIsDouble(h)) return s;
  std::size_t n = mxGetM(h) * mxGetN(h);
  const double* re = mxGetPr(h);
  const double* im = mxGetPi(h);
  for (std::size_t k = 0; k < n; ++k) s += " " + bits(re[k]) + (im ? "," + bits(im[k]) : "");
  return s;
}

// The elements of a range as the definition gives them.
std::vector<double> elements(double first, double step, std::size_t count) {
  std::vector<double> x(count);
  for (std::size_t k = 0; k < count; ++k) x[k] = first + static_cast<double>(k) * step;
  return x;
}

const arrays::Array& arrayOf(ArrayHandle h) {
  return arrays::deref(h, "test");
}

// The C interface inside one host call, as the module sees it; settings put back afterwards.
class RangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    guard.emplace();
    mclMexLibraryInit();
    live = arrays::liveCount();
    threads = arrays::threadCount();
    mark = arrays::beginCall();
    mlfEnterNewContext(0, 0);
  }
  void TearDown() override {
    arrays::setEvaluation(arrays::Evaluation::Fused);
    arrays::setThreadCount(threads);
    arrays::testing::setAllocationLimit(SIZE_MAX);
    arrays::endCall(mark, {});
    EXPECT_EQ(arrays::liveCount(), live);
    guard.reset();
  }
  static ArrayHandle range(double first, double step, std::size_t count) {
    return arrays::adoptBuilt([&] { return arrays::rangeArray(first, step, count); },
                              arrays::Lifetime::Temporary);
  }
  static ArrayHandle stored(double first, double step, std::size_t count) {
    std::vector<double> x = elements(first, step, count);
    ArrayHandle h = arrays::makeDouble(1, count, false, arrays::Lifetime::Temporary);
    if (count) std::memcpy(mxGetPr(h), x.data(), count * sizeof(double));
    return h;
  }
  std::optional<arrays::Guard> guard;
  std::size_t live = 0;
  int threads = 1;
  arrays::CallMark mark;
};

struct Shape {
  double first, step;
  std::size_t count;
};

// Lengths on each path: one group computed at once, a deferred expression of a few blocks,
// and one long enough for the worker threads (not a whole number of chunks or blocks); a
// first element and a step that are not whole numbers, negative, and an offset past 2^31.
const Shape shapes[] = {{0, 1, 2},           {0.1, 0.7, 5},          {-3, 0.25, 8},
                        {7, 1, 9},           {1e3, -1.5, 2049},      {0.3, 1 / 3.0, 5000},
                        {2.5, 1e-3, 140001}, {2147483648.0, 3, 1000}};

// Each operation the module uses, of the array `x` (and a scalar or a second array alike).
struct Operation {
  const char* name;
  std::function<std::string(ArrayHandle)> run;
};

std::string read(ArrayHandle h) {
  return contents(h);
}

const Operation operations[] = {
    {"times scalar", [](ArrayHandle x) { return read(mclTimes(x, mlfScalar(0.3))); }},
    {"scalar times", [](ArrayHandle x) { return read(mclTimes(mlfScalar(-2.0), x)); }},
    {"mtimes scalar", [](ArrayHandle x) { return read(mclMtimes(mlfScalar(0.7), x)); }},
    {"times self", [](ArrayHandle x) { return read(mclTimes(x, x)); }},
    {"minus", [](ArrayHandle x) { return read(mclMinus(x, mlfScalar(1.25))); }},
    {"mrdivide", [](ArrayHandle x) { return read(mclMrdivide(x, mlfScalar(3.0))); }},
    {"floor difference",
     [](ArrayHandle x) { return read(mlfAny(mclMinus(x, mlfFloor(x)), nullptr)); }},
    {"abs", [](ArrayHandle x) { return read(mlfAbs(mclMinus(mlfScalar(2.0), x))); }},
    {"exp of i*w*x",
     [](ArrayHandle x) {
       ArrayHandle i = mclInitializeComplex(0, 1);
       ArrayHandle r = mlfExp(mclMtimes(mclMtimes(i, mlfScalar(0.1)), x));
       mxDestroyArray(i);
       return read(r);
     }},
    {"sum of product with exp",
     [](ArrayHandle x) {
       ArrayHandle i = mclInitializeComplex(0, 1);
       ArrayHandle e = mlfExp(mclMtimes(mclMtimes(i, mlfScalar(0.01)), x));
       ArrayHandle r = mlfSum(mclTimes(mlfConj(e), mclTimes(x, mlfScalar(0.5))), nullptr);
       mxDestroyArray(i);
       return read(r);
     }},
    {"sum", [](ArrayHandle x) { return read(mlfSum(x, nullptr)); }},
    {"sum along rows", [](ArrayHandle x) { return read(mlfSum(x, mlfScalar(2.0))); }},
    {"sum down columns", [](ArrayHandle x) { return read(mlfSum(x, mlfScalar(1.0))); }},
    {"any", [](ArrayHandle x) { return read(mlfAny(x, nullptr)); }},
    {"any along rows", [](ArrayHandle x) { return read(mlfAny(x, mlfScalar(2.0))); }},
    {"tobool", [](ArrayHandle x) { return std::to_string(mlfTobool(x)); }},
    {"length", [](ArrayHandle x) { return std::to_string(mclLengthInt(x)); }},
    {"conj real imag",
     [](ArrayHandle x) { return read(mlfConj(x)) + read(mlfReal(x)) + read(mlfImag(x)); }},
    {"atan2", [](ArrayHandle x) { return read(mlfAtan2(x, mclMinus(x, mlfScalar(4.0)))); }},
    {"column", [](ArrayHandle x) { return read(mclArrayRef1(x, mlfCreateColonIndex())); }},
    {"column sum",
     [](ArrayHandle x) { return read(mlfSum(mclArrayRef1(x, mlfCreateColonIndex()), nullptr)); }},
    {"inner product",
     [](ArrayHandle x) { return read(mclMtimes(x, mclArrayRef1(x, mlfCreateColonIndex()))); }},
    {"greater",
     [](ArrayHandle x) {
       ArrayHandle s = mlfSum(x, nullptr);
       return std::to_string(mclGtBool(s, mlfScalar(10.0)));
     }},
};

TEST_F(RangeTest, EveryOperationGivesTheBitsOfTheStoredElements) {
  for (arrays::Evaluation mode : {arrays::Evaluation::Eager, arrays::Evaluation::Fused}) {
    for (int t : {1, 4}) {
      arrays::setEvaluation(mode);
      arrays::setThreadCount(t);
      for (const Shape& s : shapes) {
        for (const Operation& op : operations) {
          SCOPED_TRACE(std::string(op.name) + ", " + std::to_string(s.count) + " elements from " +
                       std::to_string(s.first) + ", threads " + std::to_string(t) +
                       (mode == arrays::Evaluation::Eager ? ", eager" : ", fused"));
          mlfEnterNewContext(0, 0);
          ArrayHandle r = range(s.first, s.step, s.count);
          std::string got = op.run(r);
          std::string expected = op.run(stored(s.first, s.step, s.count));
          EXPECT_EQ(got, expected);
          mlfRestorePreviousContext(0, 0);
        }
      }
    }
  }
}

TEST_F(RangeTest, ElementsAreFirstPlusKTimesStep) {
  for (arrays::Evaluation mode : {arrays::Evaluation::Eager, arrays::Evaluation::Fused}) {
    arrays::setEvaluation(mode);
    for (const Shape& s : shapes) {
      SCOPED_TRACE(std::to_string(s.count) + " elements");
      std::string expected = "1x" + std::to_string(s.count);
      for (double x : elements(s.first, s.step, s.count)) expected += " " + bits(x);
      // Read by the evaluator block by block (a product by one changes no bit), and stored.
      std::string read = contents(mclTimes(range(s.first, s.step, s.count), mlfScalar(1.0)));
      EXPECT_EQ(read.substr(read.find(' ') + 1), expected);
      std::string whole = contents(range(s.first, s.step, s.count));
      EXPECT_EQ(whole.substr(whole.find(' ') + 1), expected);
    }
  }
}

TEST_F(RangeTest, CopiesAndColumnsShareItAndWritingStoresOneOfThem) {
  ArrayHandle x = range(0.5, 2, 1000);
  ArrayHandle copy = x;
  mclCopyArray(&copy);
  ArrayHandle column = mclArrayRef1(x, mlfCreateColonIndex());
  ArrayHandle conj = mlfConj(x), real = mlfReal(x);
  for (ArrayHandle h : {x, copy, column, conj, real}) {
    const arrays::Array& a = arrayOf(h);
    EXPECT_TRUE(a.range);
    EXPECT_FALSE(a.re) << "a range has no storage";
    EXPECT_EQ(a.rangeFirst, 0.5);
    EXPECT_EQ(a.rangeStep, 2);
  }
  EXPECT_EQ(mxGetM(column), 1000u);
  EXPECT_EQ(mxGetN(column), 1u);

  double* written = mxGetPr(copy);  // for writing: the copy's elements are stored
  ASSERT_NE(written, nullptr);
  EXPECT_FALSE(arrayOf(copy).range);
  written[0] = 42;
  EXPECT_TRUE(arrayOf(x).range) << "the array the copy shared stays a range";
  EXPECT_TRUE(arrayOf(column).range);
  std::vector<double> expected = elements(0.5, 2, 1000);
  const double* re = mxGetPr(x);
  EXPECT_EQ(re[0], 0.5);
  EXPECT_EQ(std::vector<double>(re, re + 1000), expected);
  expected[0] = 42;
  EXPECT_EQ(std::vector<double>(written, written + 1000), expected);
  mxDestroyArray(copy);
}

TEST_F(RangeTest, FewerThanTwoElementsAreStoredAsAnyArray) {
  ArrayHandle one = range(3, 1, 1), none = range(3, 1, 0);
  EXPECT_FALSE(arrayOf(one).range);
  EXPECT_FALSE(arrayOf(none).range);
  EXPECT_EQ(contents(one), contents(stored(3, 1, 1)));
  EXPECT_EQ(contents(none), contents(stored(3, 1, 0)));
}

TEST_F(RangeTest, ErrorsNameTheOperationAsForStoredElements) {
  auto error = [](auto f) -> std::string {
    try {
      mlfEnterNewContext(0, 0);
      f();
      mlfRestorePreviousContext(0, 0);
    } catch (const arrays::Error& e) {
      mlfRestorePreviousContext(0, 0);
      return e.id() + ": " + e.message();
    }
    return "";
  };
  for (bool asRange : {true, false}) {
    auto x = [&] { return asRange ? range(0, 1, 10) : stored(0, 1, 10); };
    std::string size = error([&] { mclMinus(x(), stored(0, 1, 6)); });
    std::string product = error([&] { mclMtimes(x(), x()); });
    std::string divisor = error([&] { mclMrdivide(mlfScalar(1), x()); });
    EXPECT_EQ(size, "sizeMismatch: subtraction: nonconformant arguments (1x10 and 1x6)");
    EXPECT_EQ(product, "sizeMismatch: matrix product: nonconformant arguments (1x10 and 1x10)");
    EXPECT_EQ(divisor, "sizeMismatch: division: the divisor must be a scalar (1x1 and 1x10)");
  }
}

TEST_F(RangeTest, StoringItRunsOutOfMemoryAndLeavesItARange) {
  ArrayHandle x = range(1, 1, 100000);
  ArrayHandle copy = x;
  mclCopyArray(&copy);
  arrays::testing::setAllocationLimit(1000 * sizeof(double));
  try {
    mxGetPr(x);
    ADD_FAILURE() << "storing 100000 elements did not run out of memory";
  } catch (const arrays::Error& e) {
    EXPECT_EQ(e.id(), arrays::id::outOfMemory);
  }
  EXPECT_TRUE(arrayOf(x).range);
  // Computing from it needs no storage of its elements: its sum is read block by block.
  ArrayHandle s = mlfSum(x, nullptr);
  arrays::testing::setAllocationLimit(SIZE_MAX);
  EXPECT_EQ(mxGetPr(s)[0], 5000050000.0);
  EXPECT_EQ(mxGetPr(x)[99999], 100000.0);
  EXPECT_TRUE(arrayOf(copy).range);
  mxDestroyArray(copy);
}

// Through the host: the module's functions with a range give the bytes they give with the same
// elements stored, on every path, and the host refuses what is not a range.
std::string outcome(const mexhost::CallResult& r) {
  std::string s;
  for (ArrayHandle h : r.outputs) {
    mexhost::ArrayView v = mexhost::view(h);
    s += std::to_string(v.rows) + "x" + std::to_string(v.cols);
    for (std::size_t k = 0; k < v.rows * v.cols; ++k) {
      s += " " + bits(v.re[k]) + (v.im ? "," + bits(v.im[k]) : "");
    }
    s += ";";
  }
  for (const auto& w : r.warnings) s += " warning " + w.id + ": " + w.message;
  if (r.error) s += " error " + r.error->id + ": " + r.error->message;
  return s;
}

class ModuleRangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module = mexhost::Module::load(SINUSFIT_MODULE_PATH);
    live = mexhost::liveArrays();
    threads = mexhost::threads();
  }
  void TearDown() override {
    mexhost::setThreads(threads);
    arrays::testing::underGuard([] { arrays::setEvaluation(arrays::Evaluation::Fused); });
    EXPECT_EQ(mexhost::liveArrays(), live);
  }
  std::string call(const char* function, std::vector<ArrayHandle> in) {
    mexhost::CallResult r = module->call(function, 2, in);
    std::string s = outcome(r);
    for (ArrayHandle h : r.outputs) mexhost::destroyArray(h);
    return s;
  }
  std::unique_ptr<mexhost::Module> module;
  std::size_t live = 0;
  int threads = 1;
};

TEST_F(ModuleRangeTest, SinusfitAndAngleGiveTheBitsOfTheStoredPositions) {
  struct Case {
    double first, step;
    std::size_t count;
  };
  const Case cases[] = {{0, 1, 8},      {0, 1, 10},     {5, 1, 4096},  {0, 1, 131072},
                        {3, 1, 200001}, {0, 0.5, 4096}, {0, 1, 300000}};  // 0.5: the module refuses
  for (auto mode : {arrays::Evaluation::Eager, arrays::Evaluation::Fused}) {
    arrays::testing::underGuard([&] { arrays::setEvaluation(mode); });
    for (int t : {1, 3, 8}) {
      mexhost::setThreads(t);
      for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " positions from " + std::to_string(c.first) +
                     " by " + std::to_string(c.step) + ", threads " + std::to_string(t) +
                     (mode == arrays::Evaluation::Eager ? ", eager" : ", fused"));
        std::vector<double> positions = elements(c.first, c.step, c.count);
        std::vector<double> target(c.count);
        for (std::size_t k = 0; k < c.count; ++k) {
          target[k] = 1.5 * std::cos(0.25 * positions[k] + 0.5) + (c.count == 10 ? 0.1 : 0.0);
        }
        mexhost::OwnedArray x(mexhost::makeBorrowedReal(1, c.count, target.data()));
        mexhost::OwnedArray w(mexhost::makeReal(1, 1, std::vector<double>{0.25}.data()));
        mexhost::OwnedArray range(mexhost::makeRange(c.first, c.step, c.count));
        mexhost::OwnedArray stored(mexhost::makeBorrowedReal(1, c.count, positions.data()));
        // Twice each: the second call's long reductions are computed ahead, together.
        std::string expected = call("sinusfit", {x.get(), stored.get(), w.get()});
        EXPECT_EQ(call("sinusfit", {x.get(), stored.get(), w.get()}), expected);
        EXPECT_EQ(call("sinusfit", {x.get(), range.get(), w.get()}), expected);
        EXPECT_EQ(call("sinusfit", {x.get(), range.get(), w.get()}), expected);
        // The range as the target too, and angle of it.
        EXPECT_EQ(call("sinusfit", {range.get(), range.get(), w.get()}),
                  call("sinusfit", {stored.get(), stored.get(), w.get()}));
        EXPECT_EQ(call("angle", {range.get()}), call("angle", {stored.get()}));
        EXPECT_TRUE(arrays::testing::underGuard([&] { return arrayOf(range.get()).range; }))
            << "a call reads its inputs, never stores them";
      }
    }
  }
}

TEST_F(ModuleRangeTest, MakeRangeRefusesWhatIsNotARange) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (auto [first, step] : {std::pair{nan, 1.0}, {0.0, inf}, {-inf, 1.0}, {0.0, nan}}) {
    EXPECT_THROW(mexhost::makeRange(first, step, 10), mexhost::UsageError);
  }
  if constexpr (sizeof(std::size_t) == 8) {
    try {
      mexhost::makeRange(0, 1, static_cast<std::size_t>(arrays::rangeMost) + 1);
      ADD_FAILURE() << "a range of 2^53 + 1 elements was made";
    } catch (const mexhost::UsageError& e) {
      EXPECT_STREQ(e.what(), "makeRange: a range has at most 2^53 elements, not 9007199254740993");
    }
  }
  // The longest range is made, and an operation that must store a result of its length runs
  // out of memory, as for any array.
  std::size_t most = sizeof(std::size_t) == 8 ? static_cast<std::size_t>(arrays::rangeMost)
                                              : std::numeric_limits<std::size_t>::max();
  mexhost::OwnedArray longest(mexhost::makeRange(0, 1, most));
  const ArrayHandle in[] = {longest.get()};
  // (Memory is bounded to 1 GiB meanwhile, so that no allocator is asked for petabytes.)
  arrays::testing::underGuard([] { arrays::testing::setAllocationLimit(std::size_t{1} << 30); });
  mexhost::CallResult r = module->call("angle", 1, in);
  arrays::testing::underGuard([] { arrays::testing::setAllocationLimit(SIZE_MAX); });
  for (ArrayHandle h : r.outputs) mexhost::destroyArray(h);
  EXPECT_EQ(r.error ? r.error->id : "", "outOfMemory");
}

// A block of a range in an expression is made by the kernels of the instruction set in use; each
// set gives each element exactly as the one formula every reader of a range uses (fillRange):
// from any start, with steps that are not whole, negative and large, and indices up to 2^53.
TEST(RangeKernelTest, EveryInstructionSetMakesTheElementsOfTheOneFormula) {
  struct Case {
    double first, step;
    std::size_t start, n;
  };
  // The last indices a range may have (on a 32-bit build, those a count can reach).
  const auto top = static_cast<std::size_t>(
      std::min<uint64_t>(arrays::rangeMost, std::numeric_limits<std::size_t>::max()) - 64);
  const Case cases[] = {{0, 1, 0, 8},          {5, 1, 1000, 64},
                        {-3.25, 0.1, 7, 1024}, {0.1, 1e-3, 12345, 128},
                        {1e15, -0.3, 3, 256},  {2.5, 1.0 / 3, top, 64}};
  std::string chosen = arrays::kernels::instructionSet();
  for (const char* set : {"generic", "avx2", "avx512"}) {
    if (!arrays::kernels::useInstructionSet(set)) continue;
    for (const Case& c : cases) {
      std::vector<double> made(c.n), expected(c.n);
      arrays::kernels::range(c.first, c.step, c.start, made.data(), c.n);
      arrays::fillRange(c.first, c.step, c.start, expected.data(), c.n);
      EXPECT_EQ(std::memcmp(made.data(), expected.data(), c.n * sizeof(double)), 0)
          << set << ": " << c.n << " elements from index " << c.start << ", first " << c.first
          << ", step " << c.step;
    }
  }
  arrays::kernels::useInstructionSet(chosen.c_str());
}

}  // namespace
