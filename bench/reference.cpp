// Built like the runtime's kernels (see platform/arrays/kernels.cpp): vectorised against glibc's
// vector maths, for AVX2 and the baseline.
#include "bench/reference.h"

#include <cmath>

// As in the kernels: no clones under ThreadSanitizer, whose instrumented resolvers would run
// before the sanitizer is ready.
#if defined(__x86_64__) && defined(__GLIBC__) && !defined(__clang__) && \
    !defined(__SANITIZE_THREAD__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 35))
#pragma omp declare simd notinbranch
extern "C" double cos(double) __attribute__((const));
#pragma omp declare simd notinbranch
extern "C" double sin(double) __attribute__((const));
#pragma omp declare simd notinbranch
extern "C" double atan2(double, double);
#define REFERENCE __attribute__((target_clones("avx2", "default")))
#else
#define REFERENCE
#endif

namespace reference {

REFERENCE Fit fit(const double* __restrict t, const double* __restrict s, double w, std::size_t n) {
  double re = 0, im = 0, total = 0, fraction = 0;
#pragma omp simd reduction(+ : re, im, total, fraction)
  for (std::size_t k = 0; k < n; ++k) {
    double x = s[k] * w;
    fraction += std::fabs(s[k] - std::floor(s[k]));
    total += t[k];
    re += t[k] * ::cos(x);
    im -= t[k] * ::sin(x);
  }
  Fit f;
  f.fractional = fraction != 0;
  f.total = total;
  f.A = 2 * std::hypot(re, im) / static_cast<double>(n);
  f.phi = std::atan2(im, re);
  return f;
}

REFERENCE void atan2(const double* __restrict y, const double* __restrict x, double* __restrict out,
                     std::size_t n) {
#pragma omp simd
  for (std::size_t k = 0; k < n; ++k) out[k] = ::atan2(y[k], x[k]);
}

const char* instructionSet() {
#if defined(__x86_64__) && defined(__GLIBC__) && !defined(__clang__)
  return __builtin_cpu_supports("avx2") ? "avx2" : "sse2";
#else
  return "generic";
#endif
}

}  // namespace reference
