// The hand-fused loops the benchmarks measure the runtime against: one pass over the samples
// doing all of the fit's work, and a plain vectorised atan2.
#pragma once

#include <cstddef>

namespace reference {

struct Fit {
  double A = 0, phi = 0;
  bool fractional = false;  // a support value is not a whole number
  double total = 0;         // sum of the target (the period test)
};

// The fit of a real target with one loop: integer test, period sum and the correlation.
Fit fit(const double* target, const double* support, double frq, std::size_t n);
void atan2(const double* y, const double* x, double* out, std::size_t n);
const char* instructionSet();

}  // namespace reference
