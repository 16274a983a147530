// The arithmetic of libmatlb on arrays. Each operation checks its operands when it is called and
// raises its errors then; an element-wise result is computed at once or deferred (see
// evaluation() in runtime.h and deferred.h), with the same bits either way. Operands are
// non-const: a deferred operand may be computed into its own storage on the way.
#pragma once

#include "platform/arrays/runtime.h"

// The C functions of the arithmetic that are one operation each, one row each. Of two operands:
// X(C name, operation here, the operation in the user's words, for its size errors); of one:
// X(C name, Unary kind). The rows make the C functions (matlb.cpp) and inWords() (ops.cpp); the
// element-wise steps they come down to are the rows of ARRAYS_ELEMENTWISE (deferred.h).
#define ARRAYS_BINARY_FUNCTIONS(X)           \
  X(mclMinus, minus, "subtraction")          \
  X(mclTimes, times, "element-wise product") \
  X(mclMtimes, mtimes, "matrix product")     \
  X(mclMrdivide, mrdivide, "division")       \
  X(mlfAtan2, atan2, "atan2")                \
  X(mclGtBool, greater, "comparison")
#define ARRAYS_UNARY_FUNCTIONS(X) \
  X(mlfFloor, Floor)              \
  X(mlfAbs, Abs)                  \
  X(mlfExp, Exp)                  \
  X(mlfConj, Conj)                \
  X(mlfReal, Real)                \
  X(mlfImag, Imag)

namespace arrays::ops {

enum class Unary {
#define ARRAYS_UNARY_KIND(cName, kind) kind,
  ARRAYS_UNARY_FUNCTIONS(ARRAYS_UNARY_KIND)
#undef ARRAYS_UNARY_KIND
};

Array minus(Array& a, Array& b, const char* operation);
Array times(Array& a, Array& b, const char* operation);
Array mtimes(Array& a, Array& b, const char* operation);
Array mrdivide(Array& a, Array& b, const char* operation);
Array unary(Unary kind, Array& x, const char* operation);
Array atan2(Array& y, Array& x, const char* operation);

// dim 0: the default dimension (sum) or every element (any); 1: down columns; 2: along rows.
// Sums add in a fixed order (kernels::Summation), so a sum's bits depend on its values alone.
Array sum(Array& x, int dim, const char* operation);
Array any(Array& x, int dim, const char* operation);
bool tobool(Array& x, const char* operation);
bool greater(Array& a, Array& b, const char* operation);
int32_t length(const Array& x, const char* operation);
Array reference(const Array& x, const Array& index, const char* operation);
Array scalar(double re);
Array complexScalar(double re, double im);

// Computes a deferred array into storage of its own (the store's materializer).
void materializeArray(Array& array);

}  // namespace arrays::ops
