// The arithmetic of libmatlb on arrays, eager: each operation makes its whole result.
#pragma once

#include "platform/arrays/runtime.h"

namespace arrays::ops {

enum class Unary { Floor, Abs, Exp, Conj, Real, Imag };

Array minus(const Array& a, const Array& b, const char* operation);
Array times(const Array& a, const Array& b, const char* operation);
Array mtimes(const Array& a, const Array& b, const char* operation);
Array mrdivide(const Array& a, const Array& b, const char* operation);
Array unary(Unary kind, const Array& x, const char* operation);
Array atan2(const Array& y, const Array& x, const char* operation);

// dim 0: the default dimension (sum) or every element (any); 1: down columns; 2: along rows.
Array sum(const Array& x, int dim, const char* operation);
Array any(const Array& x, int dim, const char* operation);
bool tobool(const Array& x, const char* operation);
bool greater(const Array& a, const Array& b, const char* operation);
int32_t length(const Array& x, const char* operation);
Array colon();
Array reference(const Array& x, const Array& index, const char* operation);
Array scalar(double re);
Array complexScalar(double re, double im);

// Accurate sum of n values p[0], p[stride], ...: pairwise, in a fixed order.
double pairwiseSum(const double* p, std::size_t n, std::size_t stride);

}  // namespace arrays::ops
