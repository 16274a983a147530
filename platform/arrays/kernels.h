// Element kernels: the arithmetic of one operation over a run of elements, and the sum.
//
// Every kernel runs over a whole number of groups of `groupSize` elements, so that each element
// takes the same code path (the vectorised one, where the machine has one) wherever it lies in
// an array. An element's result then depends on its operands alone, never on its position or on
// how a run was cut, which is what lets a deferred evaluation in blocks give exactly the bits of
// an operation evaluated at once. Imaginary-part pointers are null for a real operand; outputs
// never overlap inputs.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

namespace arrays::kernels {

inline constexpr std::size_t groupSize = 8;

inline constexpr std::size_t groups(std::size_t n) {
  return (n + groupSize - 1) / groupSize * groupSize;
}

// The complex product a*b, with the imaginary parts that are missing (complexA, complexB false)
// left out, so that a real factor does not turn Inf into NaN through a phantom 0*Inf; `im` is
// left alone for two real operands. The one definition of the product: times(), the products
// summed, the scalings and the matrix product all use it, on doubles or on lanes of them.
template <bool complexA, bool complexB, typename T>
inline __attribute__((always_inline)) void multiply(T ar, T ai, T br, T bi, T& re, T& im) {
  if constexpr (complexA && complexB) {
    re = ar * br - ai * bi;
    im = ar * bi + ai * br;
  } else if constexpr (complexA) {
    re = ar * br;
    im = ai * br;
  } else if constexpr (complexB) {
    re = ar * br;
    im = ar * bi;
  } else {
    re = ar * br;
  }
}

// Complex results follow the operands: an imaginary part is written when either operand has one.
void minus(const double* ar, const double* ai, const double* br, const double* bi, double* re,
           double* im, std::size_t n);
// A conjugated operand's imaginary parts are negated as they are read.
void times(const double* ar, const double* ai, const double* br, const double* bi, double* re,
           double* im, std::size_t n, bool conjugateA = false, bool conjugateB = false);
void divide(const double* ar, const double* ai, const double* br, const double* bi, double* re,
            double* im, std::size_t n);
// A product with a constant, c*x (constantFirst) or x*c, as times() makes it.
struct Scaling {
  double re, im;
  bool complex, constantFirst;
};
// x times one or two constants in turn, without storing the product in between.
void scale(const double* xr, const double* xi, const Scaling* steps, int count, double* re,
           double* im, std::size_t n);
// How scale() multiplies: bit 0 x complex; bits 1, 2 the first constant complex and first; bit 3
// a second constant; bits 4, 5 the second constant complex and first.
inline int arrangementOf(bool xComplex, const Scaling* steps, int count) {
  int arrangement =
      (xComplex ? 1 : 0) | (steps[0].complex ? 2 : 0) | (steps[0].constantFirst ? 4 : 0);
  if (count == 2) {
    arrangement |= 8 | (steps[1].complex ? 16 : 0) | (steps[1].constantFirst ? 32 : 0);
  }
  return arrangement;
}
void atan2(const double* y, const double* x, double* out, std::size_t n);
void floor(const double* x, double* out, std::size_t n);
void negate(const double* x, double* out, std::size_t n);
void abs(const double* re, const double* im, double* out, std::size_t n);  // |x| or hypot
void exp(const double* re, const double* im, double* outRe, double* outIm, std::size_t n);
void fill(double value, double* out, std::size_t n);
void widen(const char16_t* codes, double* out, std::size_t n);  // any n
// Elements start, start + 1, ... of a range, n of them (a whole number of groups): first + k*step
// with k a double, one product and one sum each, as fillRange (runtime.h) makes them.
void range(double first, double step, std::size_t start, double* out, std::size_t n);

// The instruction set the kernels run with: "generic", "avx2" (AVX2 with FMA) or "avx512"
// (AVX-512F), chosen on the first kernel call as the widest this build and CPU run, or the one
// ARRAYS_KERNELS names if they run it (anything else there is reported once on standard
// error). Every set gives the same bits.
const char* instructionSet();
// Whether this build and CPU run the set named; useInstructionSet switches to it if so (for
// tests and benchmarks, between calls).
bool runsInstructionSet(const char* name);
bool useInstructionSet(const char* name);

// The sum of at most leafSize values in a fixed order: 16 running lanes, then the lanes
// pairwise. Eager and deferred sums both go through it.
inline constexpr std::size_t leafSize = 128;
double leafSum(const double* p, std::size_t m);
// leafSum of at most a group of values, without a call into a kernel set: value k in lane k and
// the lanes from m on 0, so each lane is 0 + p[k] (never -0) and the lanes pairwise are those
// of the first eight lanes, since adding the other lanes' +0 to a value that is not -0 leaves it
// as it is.
inline double shortLeafSum(const double* p, std::size_t m) {
  static_assert(groupSize == 8);
  if (m == 8) {  // a whole group, the usual case: the same sums, two lanes at a time (SSE2)
    using Pair = double __attribute__((vector_size(16)));
    Pair v[4];
    std::memcpy(v, p, sizeof v);
    const Pair zero = {0.0, 0.0};
    Pair four01 = (zero + v[0]) + (zero + v[2]);  // lanes j and j + 4, for j = 0, 1
    Pair four23 = (zero + v[1]) + (zero + v[3]);  // for j = 2, 3
    Pair halves = four01 + four23;
    return halves[0] + halves[1];
  }
  double lane[8] = {};
  for (std::size_t k = 0; k < m; ++k) lane[k] = 0.0 + p[k];
  double four[4];
  for (std::size_t j = 0; j < 4; ++j) four[j] = lane[j] + lane[j + 4];
  return (four[0] + four[2]) + (four[1] + four[3]);
}
// leafSum of each of `leaves` whole leaves from p.
void leafSums(const double* p, std::size_t leaves, double* sums);
// leafSum of the real and imaginary parts of whole leaves of the products times() makes, without
// storing them.
void productLeafSums(const double* ar, const double* ai, const double* br, const double* bi,
                     bool conjugateA, bool conjugateB, std::size_t leaves, double* re, double* im);
// The factor exp(z) of a product: z is the complex x, or the real x scaled as scale() makes it
// (see scalesInExponential), and exp(z) is read conjugated when `conjugate`.
struct Exponential {
  const double* xr;
  const double* xi;  // null for a real x (scaled)
  const Scaling* steps;
  int count;  // of steps; 0 for z = x
  bool conjugate;
  bool distant;  // the operands lie beyond the caches: expProductLeafSums fetches them ahead
};
// The scalings of a real x that expProductLeafSums computes itself: (c*x)*d and c*(x*d) with c
// complex and d real, the two ways of writing i*x*d. Other phases are read stored. Each form
// costs a copy of the whole exponential in every kernel set (and its compile time), so only
// these two are made.
inline bool scalesInExponential(int arrangement) {
  return arrangement == 14 || arrangement == 56;
}
// productLeafSums of a real a times exp(z) (in that order), with each exp(z) made as exp() makes
// it and kept in registers: cos and sin are never stored.
void expProductLeafSums(const double* ar, const Exponential& b, std::size_t leaves, double* re,
                        double* im);
// The products a*exp(z) of a real a, n elements (a whole number of groups), that times() makes from
// the stored exponentials of exp(), making them in registers (for pieces that are not whole
// leaves).
void expProducts(const double* ar, const Exponential& b, std::size_t n, double* re, double* im);
// The products of times() for any m, as a plain loop (for pieces that are not whole leaves).
void products(const double* ar, const double* ai, const double* br, const double* bi,
              bool conjugateA, bool conjugateB, double* re, double* im, std::size_t m);
// Whether any of m elements is nonzero, whether all are (NaN is nonzero); any m.
bool anyNonzero(const double* re, const double* im, std::size_t m);
bool allNonzero(const double* re, const double* im, std::size_t m);
// Whether any element of a - b (as minus() makes it) is nonzero (zero == false) or zero.
bool anyDifference(const double* ar, const double* ai, const double* br, const double* bi,
                   std::size_t m, bool zero);
// anyDifference of x and floor(x) for a real x, as minus() and floor() make them, in one pass.
bool anyFraction(const double* x, std::size_t m, bool zero);

// The sum of a sequence, fed in pieces of any size. The sequence is cut into chunks of
// sumChunk values, counted from its start; each chunk into leaves of leafSize values summed by
// leafSum, the leaves accumulated with an exact two-sum into the chunk's sum and its error, and
// the chunks' pairs accumulated the same way, in order. The order depends on the sequence alone,
// so the result does too, whatever the pieces; and since a chunk's pair depends on that chunk
// alone, chunks may be summed apart (on several threads) and combined with addChunk in order to
// the same bits.
inline constexpr std::size_t sumChunk = 8192;

// An exact two-sum accumulation of values into a running sum and its error.
struct TwoSum {
  double high = 0.0, low = 0.0;
  void add(double x) {
    double s = high + x;
    double b = s - high;
    low += (high - (s - b)) + (x - b);
    high = s;
  }
};

class Summation {
 public:
  void add(const double* p, std::size_t m) {
    while (m > 0) {
      if (count_ == sumChunk) endChunk();
      std::size_t take = std::min(m, sumChunk - count_);
      addInChunk(p, take);
      p += take;
      m -= take;
    }
  }
  void addStrided(const double* p, std::size_t m, std::size_t stride) {
    for (std::size_t i = 0; i < m; ++i) {
      if (count_ == sumChunk) endChunk();
      stage_[staged_++] = p[i * stride];
      ++count_;
      if (staged_ == leafSize) {
        double sum = leafSum(stage_, leafSize);
        accumulate(&sum, 1);
        staged_ = 0;
      }
    }
  }
  // Whether the values so far fill whole leaves; if so, addLeaves takes the next leaves' sums.
  bool atLeaf() const { return staged_ == 0; }
  void addLeaves(const double* sums, std::size_t leaves) {
    while (leaves > 0) {
      if (count_ == sumChunk) endChunk();
      std::size_t take = std::min(leaves, (sumChunk - count_) / leafSize);
      accumulate(sums, take);
      count_ += take * leafSize;
      sums += take;
      leaves -= take;
    }
  }
  // From here on the sums of the leaves are written in order from `to` instead of accumulated
  // (for a piece of a chunk summed apart, on values that stay within one chunk): accumulating
  // them in order with TwoSum::add gives the pair that chunk() would have given.
  void recordLeaves(double* to) { record_ = to; }
  // A chunk summed apart: the pair that chunk() gave for it.
  void addChunk(TwoSum chunk) {
    chunks_.add(chunk.high);
    chunks_.low += chunk.low;
  }
  // The pair of the values added since the start, at most one chunk of them; starts over.
  TwoSum chunk() {
    flushLeaf();
    TwoSum pair = sum_;
    sum_ = TwoSum{};
    count_ = 0;
    return pair;
  }
  // The sum of everything added; the summation starts over.
  double total() {
    if (count_ > 0) endChunk();
    double sum = std::isfinite(chunks_.high) ? chunks_.high + chunks_.low
                                             : chunks_.high;  // Inf and NaN as they came
    chunks_ = TwoSum{};
    return sum;
  }

  // What a fresh Summation gives for m <= leafSize values added at once: the leaf's sum s through
  // the two-sums of one leaf and of one chunk, then total(). Every step adds s to an exact zero or
  // a zero to s (a +0 error for a finite s; for Inf and NaN total() gives the high part), so it
  // comes to 0 + s, which is s with -0 made +0.
  static double ofOneLeaf(const double* p, std::size_t m) {
    return 0.0 + (m <= groupSize ? shortLeafSum(p, m) : leafSum(p, m));
  }

  static constexpr std::size_t batch = 8;

 private:
  void flushLeaf() {
    if (staged_) {
      double sum = leafSum(stage_, staged_);
      accumulate(&sum, 1);
      staged_ = 0;
    }
  }
  void endChunk() { addChunk(chunk()); }
  void accumulate(const double* sums, std::size_t leaves) {
    if (record_) {
      record_ = std::copy(sums, sums + leaves, record_);
      return;
    }
    TwoSum s = sum_;  // in registers: nothing else sees it meanwhile
    for (std::size_t k = 0; k < leaves; ++k) s.add(sums[k]);
    sum_ = s;
  }
  // Values within one chunk: count_ + m <= sumChunk.
  void addInChunk(const double* p, std::size_t m) {
    count_ += m;
    if (staged_) {
      std::size_t take = m < leafSize - staged_ ? m : leafSize - staged_;
      std::copy(p, p + take, stage_ + staged_);
      staged_ += take;
      p += take;
      m -= take;
      if (staged_ < leafSize) return;
      double sum = leafSum(stage_, leafSize);
      accumulate(&sum, 1);
      staged_ = 0;
    }
    while (m >= leafSize) {
      double sums[batch];
      std::size_t leaves = std::min(m / leafSize, batch);
      leafSums(p, leaves, sums);
      accumulate(sums, leaves);
      p += leaves * leafSize;
      m -= leaves * leafSize;
    }
    std::copy(p, p + m, stage_);
    staged_ = m;
  }

  double stage_[leafSize];
  std::size_t staged_ = 0;
  std::size_t count_ = 0;     // values in the current chunk
  TwoSum sum_;                // of the current chunk's leaves
  TwoSum chunks_;             // of the chunks before it
  double* record_ = nullptr;  // where the leaves' sums go instead, if set
};

}  // namespace arrays::kernels
