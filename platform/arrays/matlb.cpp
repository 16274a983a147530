// libmatlb: the C interface of contexts, values, diagnostics and arithmetic.
// Results of operations are temporaries of the open context; assignment claims them.
#include <cstdarg>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/arrays/arithmetic.h"
#include "platform/arrays/ops.h"
#include "platform/arrays/runtime.h"

using namespace arrays;

// libmatlb's one object (arithmetic.h), constant-initialised.
constinit Arithmetic arrays::arithmetic;

namespace {

// A result built in its slot (see adoptBuilt): `build` returns the Array.
template <typename Build>
ArrayHandle temporaryBuilt(Build&& build) {
  return adoptBuilt(std::forward<Build>(build), Lifetime::Temporary);
}

Array& operand(ArrayHandle h, const char* operation) {
  return deref(h, operation);
}

int dimension(ArrayHandle dim, const char* operation) {
  if (!dim) return 0;
  Array& d = operand(dim, operation);
  materialize(d);
  if (d.classId == ClassDouble && d.isScalar() && !d.isComplex() &&
      (d.realData()[0] == 1.0 || d.realData()[0] == 2.0)) {
    return static_cast<int>(d.realData()[0]);
  }
  raise(id::badOperand, std::string(operation) + ": the dimension must be 1 or 2");
}

// What an operation's result becomes at the C interface: an array, a temporary of the open
// context built in its slot; a truth value, a byte.
template <typename Compute>
auto result(Compute&& compute) {
  if constexpr (std::is_same_v<decltype(compute()), Array>) {
    return temporaryBuilt(std::forward<Compute>(compute));
  } else {
    return static_cast<uint8_t>(compute());
  }
}

template <typename Computed>
using ResultOf = std::conditional_t<std::is_same_v<Computed, Array>, ArrayHandle, uint8_t>;

ArrayHandle unaryCall(ops::Unary kind, ArrayHandle x, const char* operation) {
  return temporaryBuilt([&] { return ops::unary(kind, operand(x, operation), operation); });
}

std::string messageText(ArrayHandle message, const char* operation) {
  const Array& m = operand(message, operation);
  if (m.classId != ClassChar) {
    raise(id::badOperand, std::string(operation) + ": the message is not a character array");
  }
  return text(m);
}

[[noreturn, gnu::noinline, gnu::cold]] void refuseVariable(const char* operation) {
  raise(id::badOperand, std::string(operation) + ": null variable");
}

// The variable owned its old value; a temporary or an unknown handle is not its to destroy, nor
// the shared uninitialized value (destroying it does nothing).
[[gnu::always_inline]] inline void assign(ArrayHandle* variable, ArrayHandle value,
                                          const char* operation) {
  if (!variable) refuseVariable(operation);
  handles::Slot* assigned = nullptr;
  if (value && !(assigned = handles::find(value))) handles::refuse(value, operation);
  ArrayHandle old = *variable;
  if (old && old != value && old != uninitialized()) {
    handles::Slot* previous = handles::find(old);
    // The shared colon index (the one array of its class) is never destroyed.
    if (previous && previous->context < 0 && previous->array.classId != ClassColonIndex) {
      destroySlot(*previous);
    }
  }
  if (assigned) assigned->context = -1;  // claimed: a temporary becomes the variable's
  *variable = value;
}

}  // namespace

// Functions here never call each other through their exported names, so that a runtime
// standing in for this one sees only the module's own calls.
extern "C" {

// The module's first call: the evaluator of deferred arrays is bound here (see bindEvaluator).
int32_t mclMexLibraryInit(void) {
  return cEdge([&]() -> int32_t {
    bindEvaluator(&ops::materializeArray);
    bindBoundaryHook(&ahead::callBoundary);
    return 0;
  });
}

LocalFunctionTable* mclSetCurrentLocalFunctionTable(LocalFunctionTable* table) {
  return cEdge([&]() -> LocalFunctionTable* { return setCurrentLocalFunctionTable(table); });
}

// The handles passed after the counts are not needed: a context owns what is made in it.
void mlfEnterNewContext(int32_t nout, int32_t nin, ...) {
  cEdge([&] {
    if (nout < 0 || nin < 0) raise(id::contextMisuse, "mlfEnterNewContext: negative count");
    enterContext();
  });
}

void mlfRestorePreviousContext(int32_t nout, int32_t nin, ...) {
  cEdge([&] {
    if (nout < 0 || nin < 0) raise(id::contextMisuse, "mlfRestorePreviousContext: negative count");
    leaveContext();
  });
}

ArrayHandle mlfReturnValue(ArrayHandle value) {
  return cEdge([&]() -> ArrayHandle {
    if (value) deref(value, "mlfReturnValue");
    return value;
  });
}

ArrayHandle mclInitializeString(int32_t length, const char16_t* text) {
  return cEdge([&]() -> ArrayHandle {
    if (length < 0 || (length > 0 && !text)) {
      raise(id::badOperand, "mclInitializeString: invalid length or text");
    }
    return makeChars(1, static_cast<std::size_t>(length), text, Lifetime::Owned);
  });
}

ArrayHandle mclInitializeDouble(double value) {
  return cEdge([&]() -> ArrayHandle {
    return adoptBuilt([&] { return ops::scalar(value); }, Lifetime::Owned);
  });
}

ArrayHandle mclInitializeComplex(double re, double im) {
  return cEdge([&]() -> ArrayHandle {
    return adoptBuilt([&] { return ops::complexScalar(re, im); }, Lifetime::Owned);
  });
}

ArrayHandle mclGetUninitializedArray(void) {
  return cEdge([&]() -> ArrayHandle { return uninitialized(); });
}

ArrayHandle mclCreateEmptyArray(void) {
  return cEdge([&]() -> ArrayHandle { return makeDouble(0, 0, false, Lifetime::Temporary); });
}

void mclCopyArray(ArrayHandle* slot) {
  cEdge([&] {
    if (!slot) raise(id::badOperand, "mclCopyArray: null slot");
    if (!*slot || *slot == uninitialized()) return;
    // The copy shares the storage until one side is written.
    *slot = adoptBuilt([&] { return Array(deref(*slot, "mclCopyArray")); }, Lifetime::Owned);
  });
}

void mlfAssign(ArrayHandle* variable, ArrayHandle value) {
  cEdge([&] { assign(variable, value, "mlfAssign"); });
}

void mclAssignAns(ArrayHandle* slot, ArrayHandle value) {
  cEdge([&] { assign(slot, value, "mclAssignAns"); });
}

ArrayHandle mlfScalar(double value) {
  return cEdge([&]() -> ArrayHandle { return temporaryBuilt([&] { return ops::scalar(value); }); });
}

void mlfError(ArrayHandle message) {
  cEdge([&] { raise(id::moduleError, messageText(message, "mlfError")); });
}

ArrayHandle mlfNWarning(int32_t nargout, ArrayHandle identifier, ArrayHandle message) {
  return cEdge([&]() -> ArrayHandle {
    (void)nargout;
    std::string category = identifier ? messageText(identifier, "mlfNWarning") : id::moduleWarning;
    warn(category.c_str(), messageText(message, "mlfNWarning"));
    return makeDouble(0, 0, false, Lifetime::Temporary);
  });
}

ArrayHandle mclValidateError(int32_t kind, const char* name) {
  return cEdge([&]() -> ArrayHandle {
    std::string n = name ? name : "?";
    if (kind == 0) {
      raise(id::undefinedArgument,
            "Undefined input argument \"" + n + "\": the caller did not supply it.");
    }
    raise(id::undefinedLocal,
          "Undefined variable \"" + n + "\": it is used before it is assigned a value.");
  });
}

uint8_t mclUninitWarning(const char* name) {
  return cEdge([&]() -> uint8_t {
    warn(id::uninitializedVariable,
         std::string("Variable \"") + (name ? name : "?") + "\" is used before it is initialized.");
    return uninitializedReadUsesEmpty() ? 1 : 0;
  });
}

void mclValidateOutputWarning(const char* output, const char* function) {
  cEdge([&] {
    warn(id::outputNotAssigned, std::string("Output \"") + (output ? output : "?") + "\" of \"" +
                                    (function ? function : "?") + "\" is not assigned a value.");
  });
}

// The C functions that are one operation each, from their rows (ops.h). The rest are written
// out: their arguments (a dimension, a message, a variable) or results differ from row to row.
#define ARRAYS_BINARY_FUNCTION(cName, entry, words)                                              \
  ResultOf<decltype(ops::entry(std::declval<Array&>(), std::declval<Array&>(), ""))> cName(      \
      ArrayHandle a, ArrayHandle b) {                                                            \
    return cEdge([&] {                                                                           \
      return result([&] { return ops::entry(operand(a, #cName), operand(b, #cName), #cName); }); \
    });                                                                                          \
  }
ARRAYS_BINARY_FUNCTIONS(ARRAYS_BINARY_FUNCTION)
#undef ARRAYS_BINARY_FUNCTION

#define ARRAYS_UNARY_FUNCTION(cName, kind)                                                 \
  ArrayHandle cName(ArrayHandle x) {                                                       \
    return cEdge([&]() -> ArrayHandle { return unaryCall(ops::Unary::kind, x, #cName); }); \
  }
ARRAYS_UNARY_FUNCTIONS(ARRAYS_UNARY_FUNCTION)
#undef ARRAYS_UNARY_FUNCTION

ArrayHandle mlfAny(ArrayHandle x, ArrayHandle dim) {
  return cEdge([&]() -> ArrayHandle {
    return temporaryBuilt(
        [&] { return ops::any(operand(x, "mlfAny"), dimension(dim, "mlfAny"), "mlfAny"); });
  });
}

ArrayHandle mlfSum(ArrayHandle x, ArrayHandle dim) {
  return cEdge([&]() -> ArrayHandle {
    return temporaryBuilt(
        [&] { return ops::sum(operand(x, "mlfSum"), dimension(dim, "mlfSum"), "mlfSum"); });
  });
}

uint8_t mlfTobool(ArrayHandle x) {
  return cEdge([&]() -> uint8_t { return ops::tobool(operand(x, "mlfTobool"), "mlfTobool"); });
}

int32_t mclLengthInt(ArrayHandle x) {
  return cEdge(
      [&]() -> int32_t { return ops::length(operand(x, "mclLengthInt"), "mclLengthInt"); });
}

ArrayHandle mclVe(ArrayHandle x) {
  return cEdge([&]() -> ArrayHandle {
    if (x) deref(x, "mclVe");
    return x;
  });
}

ArrayHandle mlfCreateColonIndex(void) {
  return cEdge([&]() -> ArrayHandle { return colonIndex(); });
}

ArrayHandle mclArrayRef1(ArrayHandle x, ArrayHandle index) {
  return cEdge([&]() -> ArrayHandle {
    return temporaryBuilt([&] {
      return ops::reference(operand(x, "mclArrayRef1"), operand(index, "mclArrayRef1"),
                            "mclArrayRef1");
    });
  });
}

}  // extern "C"
