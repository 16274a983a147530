// The operations of libmatlb on arrays (see ops.h): the checks of their operands, the size of
// their results, element-wise results computed at once or deferred, the reductions short enough
// for one pass, and the choice for a long one: answered ahead (ahead.h), else split over the
// threads (reductions.h), else one pass.
#include "platform/arrays/ops.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "platform/arrays/ahead.h"
#include "platform/arrays/deferred.h"
#include "platform/arrays/kernels.h"
#include "platform/arrays/reductions.h"
#include "platform/math/trig.h"

namespace arrays::ops {
namespace {

using ahead::answeredAhead;
using reductions::addProducts;
using reductions::anyInRange;
using reductions::Kind;
using reductions::splitAny;
using reductions::splitSum;

using Node = Ref<const Deferred>;

std::string sizeText(std::size_t rows, std::size_t cols) {
  return std::to_string(rows) + "x" + std::to_string(cols);
}

// What a size error calls the operation: in the user's words, not by its C name.
std::string inWords(const char* operation) {
  std::string_view name(operation);
#define ARRAYS_IN_WORDS(cName, entry, words) \
  if (name == #cName) return words;
  ARRAYS_BINARY_FUNCTIONS(ARRAYS_IN_WORDS)
#undef ARRAYS_IN_WORDS
  return operation;
}

// A size error: the operation in words and both operands' sizes as they have them.
[[noreturn]] void sizeError(const char* operation, const char* fault, const Array& a,
                            const Array& b) {
  raise(id::sizeMismatch, inWords(operation) + ": " + fault + " (" + sizeText(a.rows, a.cols) +
                              " and " + sizeText(b.rows, b.cols) + ")");
}

// The checks each operation makes of a value operand, in the order it reads its operands.
[[noreturn, gnu::noinline]] void refuseOperand(const Array& a, const char* operation) {
  switch (a.classId) {
    case ClassDouble:
      raise(id::badOperand, std::string(operation) + ": the array has no data");
    case ClassUninitialized:
      raise(id::uninitializedOperand,
            std::string(operation) + ": an operand is the uninitialized value");
    default:
      raise(id::badOperand, std::string(operation) + ": the colon index cannot be used as a value");
  }
}
inline void check(const Array& a, const char* operation) {
  if (a.hasData()) [[likely]]
    return;
  refuseOperand(a, operation);
}

struct Shape {
  std::size_t rows = 0, cols = 0;
  std::size_t count() const { return rows * cols; }
};

// The size of an element-wise result: equal sizes, or one operand a scalar.
Shape broadcast(const Array& a, const Array& b, const char* operation) {
  if (a.isScalar()) return {b.rows, b.cols};
  if (b.isScalar()) return {a.rows, a.cols};
  if (a.rows != b.rows || a.cols != b.cols) sizeError(operation, "nonconformant arguments", a, b);
  return {a.rows, a.cols};
}

Array shaped(std::size_t rows, std::size_t cols, bool complex) {
  Array r;
  r.classId = ClassDouble;
  r.rows = rows;
  r.cols = cols;
  std::size_t n = checkedCount(rows, cols);
  r.re = allocateDoubles(n);
  if (complex) r.im = allocateDoubles(n);
  return r;
}

// A computed array as an expression of its own storage.
Deferred leafOf(const Array& a) {
  Deferred leaf;
  leaf.count = a.count();
  if (a.classId == ClassChar) {
    leaf.chars = a.chars;
  } else if (a.range) {
    leaf.range = true;
    leaf.first = a.rangeFirst;
    leaf.step = a.rangeStep;
  } else {
    leaf.re = a.re;
    leaf.im = a.im;
    leaf.complex = a.im != nullptr;
  }
  return leaf;
}

// The expression of an operand of a result of `count` elements. A deferred scalar spread over a
// larger result is computed first: within an expression every operation has the result's size.
Node nodeOf(Array& a, std::size_t count) {
  if (a.deferred && (a.count() == count || a.deferred->op == Op::Leaf)) return a.deferred;
  if (!a.range) materializeArray(a);  // a range is a leaf of its own (of two elements or more)
  return makeShared<const Deferred>(leafOf(a));
}

// Deferred only while the evaluator is bound (otherwise nothing could compute it later).
bool defers(std::size_t count) {
  const Settings& s = settings();
  return s.evaluator && s.evaluation == Evaluation::Fused && count >= s.deferralMinimum &&
         count <= allocationLimit() / sizeof(double);  // else computing it now raises
}

// The result of an expression: deferred, or computed now.
Array finish(Node node, Shape shape) {
  Array r;
  r.classId = ClassDouble;
  r.rows = shape.rows;
  r.cols = shape.cols;
  if (defers(node->count)) {
    r.deferredComplex = node->complex;
    r.deferred = std::move(node);
  } else {
    evaluate(*node, r.re, r.im);
  }
  return r;
}

// An operand spread over one group: its elements, or its one element in every place. A whole
// group of doubles is read where it lies.
[[gnu::always_inline]] inline const double* spread(const Array& a, bool imaginary, double* group) {
  constexpr std::size_t g = kernels::groupSize;
  std::size_t n = a.count();
  const double* from;
  if (a.held) {
    if (imaginary && !a.deferredComplex) return nullptr;
    from = imaginary ? a.heldIm : a.heldRe;
  } else {
    if (imaginary && !a.im) return nullptr;
    if (a.classId == ClassChar) {
      for (std::size_t k = 0; k < g; ++k)
        group[k] = k < n ? double(a.chars->data[n == 1 ? 0 : k]) : 0.0;
      if (n == 1) std::fill(group, group + g, double(a.chars->data[0]));
      return group;
    }
    if (a.range) {  // two elements or more
      fillRange(a.rangeFirst, a.rangeStep, 0, group, n);
      std::fill(group + n, group + g, 0.0);
      return group;
    }
    from = imaginary ? a.im->data : (a.re ? a.re->data : nullptr);
  }
  if (n == g) return from;
  if (n == 1) {
    std::fill(group, group + g, from[0]);
  } else {
    if (n) std::memcpy(group, from, n * sizeof(double));
    std::fill(group + n, group + g, 0.0);
  }
  return group;
}

// A result of at most one group of elements from computed operands, without an expression or
// an evaluator: the operands spread over a group each and one run of the same kernels, straight
// into the result's storage (a buffer of up to a group of elements has room for a whole group).
[[gnu::noinline]] Array computeSmall(Op op, bool complex, Shape shape, const Array& x,
                                     const Array* y) {
  constexpr std::size_t g = kernels::groupSize;
  static_assert(g <= embeddedCount);
  double xg[2][g], yg[2][g], none[2][g];
  const double* xr = spread(x, false, xg[0]);
  const double* xi = spread(x, true, xg[1]);
  const double* yr = y ? spread(*y, false, yg[0]) : nullptr;
  const double* yi = y ? spread(*y, true, yg[1]) : nullptr;
  static_assert(g == heldMost);
  Array r;
  r.classId = ClassDouble;
  r.rows = shape.rows;
  r.cols = shape.cols;
  double *re = r.heldRe, *im = complex ? r.heldIm : nullptr;
  if (shape.count()) {  // held, computed where it lies
    r.held = true;
    r.deferredComplex = complex;
  } else {  // empty storage; the group is computed into `none` and dropped
    r.re = allocateDoublesForWriting(0);
    if (complex) r.im = allocateDoublesForWriting(0);
    re = none[0];
    im = complex ? none[1] : nullptr;
  }
  apply(op, xr, xi, yr, yi, re, im, g);
  return r;
}

// A computed double of one element, real or complex.
bool computedScalar(const Array& a) {
  return a.classId == ClassDouble && (a.held || a.re) && a.rows == 1 && a.cols == 1;
}

// The operations on computed scalars (real or complex), on plain doubles: each is the formula
// of the kernel's lane (the elementary functions platform/math's own, the lane functions on one
// double), with the same IEEE operations in the same order and nothing fused, so the bits are
// the kernels'. The rest go to the kernels (computeSmall). False when not one of these;
// `complex` is whether the result is.
bool directScalar(Op op, bool complex, const Array& x, const Array* y, double& re, double& im) {
  namespace maths = sinusfit::math;
  const double *xi = x.imagData(), *yi = y ? y->imagData() : nullptr;
  double ar = x.realData()[0], ai = xi ? xi[0] : 0.0;
  double br = y ? y->realData()[0] : 0.0, bi = yi ? yi[0] : 0.0;
  bool ca = xi != nullptr, cb = yi != nullptr;
  switch (op) {
    case Op::Minus:
      re = ar - br;
      im = ca && cb ? ai - bi : ca ? ai - 0.0 : 0.0 - bi;
      return true;
    case Op::Times:
      if (ca && cb) {
        kernels::multiply<true, true>(ar, ai, br, bi, re, im);
      } else if (ca) {
        kernels::multiply<true, false>(ar, ai, br, 0.0, re, im);
      } else if (cb) {
        kernels::multiply<false, true>(ar, 0.0, br, bi, re, im);
      } else {
        kernels::multiply<false, false>(ar, 0.0, br, 0.0, re, im);
      }
      return true;
    case Op::Divide:
      if (cb) return false;  // Smith's division stays the kernel's
      re = ar / br;
      im = ai / br;
      return true;
    case Op::Atan2:
      re = maths::atan2(ar, br);
      return true;
    case Op::Floor:
      re = std::floor(ar);
      im = std::floor(ai);
      return true;
    case Op::Abs:
      re = ca ? maths::hypot(ar, ai) : std::fabs(ar);
      return true;
    case Op::Exp:
      if (ca) return false;
      re = maths::exp(ar);
      return true;
    case Op::Negate:
      re = -ar;
      return true;
    case Op::Conj:
      re = ar;
      im = -ai;
      return complex;
    case Op::RealPart:
      re = ar;
      return true;
    case Op::ImagPart:
      re = ca ? ai : 0.0;
      return true;
    default:
      return false;
  }
}

// An element-wise operation as an expression of its operands', deferred or computed by finish().
// An expression that would grow too large has its largest operand computed first.
[[gnu::noinline]] Array deferredElementwise(Op op, bool complex, Shape shape, Array& x, Array* y) {
  std::size_t count = shape.count();
  Node a = nodeOf(x, count), b = y ? nodeOf(*y, count) : nullptr;
  while (1 + a->size + (b ? b->size : 0) > maxExpressionSize) {
    materializeArray(!b || a->size >= b->size ? x : *y);
    a = nodeOf(x, count);
    if (y) b = nodeOf(*y, count);
  }
  auto node = makeShared<Deferred>();
  node->op = op;
  node->complex = complex;
  node->count = count;
  node->size = 1 + a->size + (b ? b->size : 0);
  node->a = std::move(a);
  node->b = std::move(b);
  return finish(std::move(node), shape);
}

// An element-wise operation on checked operands: of one element directly, of at most one group
// by one run of the kernels, else as an expression.
Array elementwise(Op op, bool complex, Shape shape, Array& x, Array* y) {
  std::size_t count = shape.count();
  if (count <= kernels::groupSize && !x.deferred && !(y && y->deferred) && !defers(count)) {
    if (double re = 0.0, im = 0.0; count == 1 && computedScalar(x) && (!y || computedScalar(*y)) &&
                                   directScalar(op, complex, x, y, re, im)) {
      return heldScalar(re, im, complex);
    }
    return computeSmall(op, complex, shape, x, y);
  }
  return deferredElementwise(op, complex, shape, x, y);
}

// The conjugate of a held complex array: its values with the imaginary parts negated by the
// kernel, in the result's own place (one result, built where it is returned).
Array heldConjugate(const Array& x) {
  Array r = x;
  double group[kernels::groupSize];
  kernels::negate(spread(x, true, group), r.heldIm, kernels::groupSize);
  return r;
}

// Doubles of a computed operand for the operations that are not element-wise: characters by
// their codes.
struct Num {
  std::size_t rows = 0, cols = 0;
  const double* re = nullptr;
  const double* im = nullptr;
  Ref<DoubleBuffer> reHold, imHold;
};

Num numeric(Array& a) {
  materializeArray(a);
  Num n;
  n.rows = a.rows;
  n.cols = a.cols;
  if (a.classId == ClassChar) {
    n.reHold = allocateDoubles(a.count());
    kernels::widen(a.chars->data, n.reHold->data, a.count());
  } else {
    n.reHold = a.re;
    n.imHold = a.im;
  }
  n.re = n.reHold ? n.reHold->data : nullptr;
  n.im = n.imHold ? n.imHold->data : nullptr;
  return n;
}

// The expression of an array: its own, or its storage as a leaf (kept in `leaf`).
const Deferred& rootOf(const Array& x, Deferred& leaf) {
  if (x.deferred) return *x.deferred;
  leaf = leafOf(x);
  return leaf;
}

// Visits an array's elements block by block, in order: f(start, m, block) returns false to stop.
template <typename F>
void eachBlock(Array& x, F f) {
  materializeHeld(x);  // a leaf reads storage
  Deferred leaf;
  const Deferred& root = rootOf(x, leaf);
  Evaluator evaluator(root);
  for (std::size_t start = 0; start < root.count; start += evaluator.block()) {
    std::size_t m = std::min(evaluator.block(), root.count - start);
    if (!f(start, m, evaluator.run(start, m))) return;
  }
}

// A computed array of doubles below the thread threshold: read in place, without an evaluator.
bool computedShort(const Array& x) {
  return !x.deferred && !x.range && x.classId == ClassDouble && x.count() < settings().parallelFrom;
}

// anyWhere of any array but a short computed one: answered ahead, else split over the threads,
// else in one pass. Apart, so that the short test needs none of its frame.
[[gnu::noinline]] bool anyWhereLong(Array& x, bool zero) {
  materializeHeld(x);  // a leaf reads storage (held values come here below a threshold of 9)
  Deferred leaf;
  const Deferred& root = rootOf(x, leaf);
  if (double found;
      answeredAhead(zero ? Kind::AnyZero : Kind::AnyNonzero, root, false, found, nullptr)) {
    return found != 0.0;
  }
  if (root.count >= settings().parallelFrom && settings().threads > 1) return splitAny(root, zero);
  Evaluator evaluator(root, Op::Minus);
  return anyInRange(evaluator, 0, root.count, zero);
}

// Whether any element is nonzero (zero == false) or zero (zero == true): read in place when
// short, else as anyWhereLong finds it.
bool anyWhere(Array& x, bool zero) {
  if (!computedShort(x)) return anyWhereLong(x, zero);
  const double *re = x.realData(), *im = x.imagData();
  std::size_t n = x.count();
  if (n == 0) return false;
  if (n <= kernels::groupSize) {  // the kernels' test of each element, without a call
    // Every element tested, without a branch on each (a short array is read whole anyway).
    bool found = false;
    if (n == kernels::groupSize && !im) {
#pragma GCC unroll 8
      for (std::size_t k = 0; k < kernels::groupSize; ++k) found |= (re[k] != 0.0) != zero;
      return found;
    }
    for (std::size_t k = 0; k < n; ++k) {
      bool nonzero = (re[k] != 0.0) | (im && im[k] != 0.0);  // NaN is nonzero
      found |= nonzero != zero;
    }
    return found;
  }
  return zero ? !kernels::allNonzero(re, im, n) : kernels::anyNonzero(re, im, n);
}

}  // namespace

void materializeArray(Array& array) {
  if (array.held) return materializeHeld(array);
  if (array.range) return materializeRange(array);
  if (!array.deferred) return;
  Ref<DoubleBuffer> re, im;
  evaluate(*array.deferred, re, im);
  array.re = std::move(re);
  array.im = std::move(im);
  array.deferred.reset();
  array.deferredComplex = false;
}

Array minus(Array& a, Array& b, const char* operation) {
  check(a, operation);
  check(b, operation);
  Shape s = broadcast(a, b, operation);
  return elementwise(Op::Minus, a.isComplex() || b.isComplex(), s, a, &b);
}

namespace {
// The element-wise product of checked operands (mtimes of a scalar checks them once).
[[gnu::always_inline]] inline Array checkedTimes(Array& a, Array& b, const char* operation) {
  Shape s = broadcast(a, b, operation);
  return elementwise(Op::Times, a.isComplex() || b.isComplex(), s, a, &b);
}
}  // namespace

Array times(Array& a, Array& b, const char* operation) {
  check(a, operation);
  check(b, operation);
  return checkedTimes(a, b, operation);
}

Array mtimes(Array& x, Array& y, const char* operation) {
  check(x, operation);
  check(y, operation);
  if (x.isScalar() || y.isScalar()) return checkedTimes(x, y, operation);
  if (x.cols != y.rows) sizeError(operation, "nonconformant arguments", x, y);
  Num a = numeric(x), b = numeric(y);
  bool complex = a.im || b.im;
  Array r = shaped(a.rows, b.cols, complex);
  for (std::size_t j = 0; j < b.cols; ++j) {
    for (std::size_t i = 0; i < a.rows; ++i) {
      double sr = 0.0, si = 0.0;
      for (std::size_t k = 0; k < a.cols; ++k) {
        std::size_t ia = i + k * a.rows, ib = k + j * b.rows;
        if (!complex) {
          sr += a.re[ia] * b.re[ib];
          continue;
        }
        double pr = 0.0, pi = 0.0;
        if (!a.im) {
          kernels::multiply<false, true>(a.re[ia], 0.0, b.re[ib], b.im[ib], pr, pi);
        } else if (b.im) {
          kernels::multiply<true, true>(a.re[ia], a.im[ia], b.re[ib], b.im[ib], pr, pi);
        } else {
          kernels::multiply<true, false>(a.re[ia], a.im[ia], b.re[ib], 0.0, pr, pi);
        }
        sr += pr;
        si += pi;
      }
      r.re->data[i + j * a.rows] = sr;
      if (complex) r.im->data[i + j * a.rows] = si;
    }
  }
  return r;
}

Array mrdivide(Array& x, Array& y, const char* operation) {
  check(y, operation);
  if (!y.isScalar()) {
    check(x, operation);
    sizeError(operation, "the divisor must be a scalar", x, y);
  }
  check(x, operation);
  Shape s = broadcast(x, y, operation);
  return elementwise(Op::Divide, x.isComplex() || y.isComplex(), s, x, &y);
}

Array unary(Unary kind, Array& x, const char* operation) {
  check(x, operation);
  Shape s{x.rows, x.cols};
  bool computedDouble = x.classId == ClassDouble && !x.deferred;
  switch (kind) {
    case Unary::Real:
      if (x.held && x.count() == 1) return heldScalar(x.heldRe[0], 0.0, false);  // not copied
      if (x.held) {
        Array r = x;
        r.deferredComplex = false;
        return r;
      }
      if (computedDouble || (x.deferred && !x.isComplex())) {
        Array r = x;  // shares the operand's storage or expression
        r.im.reset();
        return r;
      }
      return elementwise(Op::RealPart, false, s, x, nullptr);
    case Unary::Imag:
      if (x.held && x.deferredComplex && x.count() == 1) return heldScalar(x.heldIm[0], 0.0, false);
      if (x.held && x.deferredComplex) {
        Array r = x;
        std::memcpy(r.heldRe, x.heldIm, sizeof r.heldRe);
        r.deferredComplex = false;
        return r;
      }
      if (computedDouble && x.im) {
        Array r = x;
        r.re = x.im;  // shares the operand's storage
        r.im.reset();
        return r;
      }
      return elementwise(Op::ImagPart, false, s, x, nullptr);
    case Unary::Conj:
      if (!x.isComplex()) {
        if (x.classId == ClassChar) return elementwise(Op::RealPart, false, s, x, nullptr);
        return x;  // real: the value itself, sharing its storage or expression
      }
      if (x.held) return heldConjugate(x);
      if (computedDouble && x.count() > 0 && x.count() <= kernels::groupSize) {
        Array r = x;  // the real parts are shared; the imaginary ones negated in one group
        double group[kernels::groupSize];
        const double* im = spread(x, true, group);
        r.im = allocateDoublesForWriting(x.count());
        kernels::negate(im, r.im->data, kernels::groupSize);
        return r;
      }
      if (computedDouble && !defers(x.count())) {
        Array r = x;  // the real parts are shared
        Deferred im;
        im.re = x.im;
        im.count = x.count();
        auto negated = makeShared<Deferred>();
        negated->op = Op::Negate;
        negated->count = x.count();
        negated->size = 2;
        negated->a = makeShared<const Deferred>(std::move(im));
        Ref<DoubleBuffer> unused;
        evaluate(*negated, r.im, unused);
        return r;
      }
      return elementwise(Op::Conj, true, s, x, nullptr);
    case Unary::Floor:
      return elementwise(Op::Floor, x.isComplex(), s, x, nullptr);
    case Unary::Abs:
      return elementwise(Op::Abs, false, s, x, nullptr);
    case Unary::Exp:
      return elementwise(Op::Exp, x.isComplex(), s, x, nullptr);
  }
  return {};
}

Array atan2(Array& y, Array& x, const char* operation) {
  check(y, operation);
  check(x, operation);
  if (y.isComplex() || x.isComplex()) {
    raise(id::badOperand, std::string(operation) + ": the arguments must be real");
  }
  Shape s = broadcast(y, x, operation);
  return elementwise(Op::Atan2, false, s, y, &x);
}

namespace {

// The sums that are not one short sum read in place (see sum()), apart from it, so that the
// short one needs none of their frame.
[[gnu::noinline]] Array sumLong(Array& x, bool down, bool complex, std::size_t outer,
                                std::size_t inner) {
  Array r = shaped(down ? 1 : x.rows, down ? x.cols : 1, complex);
  kernels::Summation re, im;
  if (outer == 1 && inner >= settings().parallelFrom) {
    // One long sum: its chunks over the worker threads (on one thread too, for the same bits).
    materializeHeld(x);  // a leaf reads storage (held values come here only below a threshold of 9)
    Deferred leaf;
    const Deferred& root = rootOf(x, leaf);
    double* im = complex ? &r.im->data[0] : nullptr;
    if (!answeredAhead(Kind::Sum, root, complex, r.re->data[0], im)) {
      splitSum(root, complex, r.re->data[0], im);
    }
    return r;
  }
  if ((down || x.rows == 1) && inner > 0 && computedShort(x)) {
    // Each sum straight from the operand's storage (or held values), in the same order as below.
    const double *xr = x.realData(), *xi = x.imagData();
    if (inner <= kernels::leafSize) {
      for (std::size_t j = 0; j < outer; ++j) {
        r.re->data[j] = kernels::Summation::ofOneLeaf(xr + j * inner, inner);
        if (complex) r.im->data[j] = kernels::Summation::ofOneLeaf(xi + j * inner, inner);
      }
      return r;
    }
    for (std::size_t j = 0; j < outer; ++j) {
      re.add(x.re->data + j * inner, inner);
      r.re->data[j] = re.total();
      if (complex) {
        im.add(x.im->data + j * inner, inner);
        r.im->data[j] = im.total();
      }
    }
    return r;
  }
  materializeHeld(x);  // the paths below read storage
  if (down || x.rows == 1) {
    // Each sum runs over consecutive elements: one pass over the blocks, in order. A product is
    // summed as it is made.
    Deferred leaf;
    const Deferred& root = rootOf(x, leaf);
    Evaluator evaluator(root, Op::Times);
    std::size_t j = 0, done = 0;  // the sum being added up, and its elements so far
    for (std::size_t start = 0; start < root.count; start += evaluator.block()) {
      std::size_t m = std::min(evaluator.block(), root.count - start);
      Evaluator::Factors f{};
      Evaluator::Block b{};
      if (evaluator.hasFactors()) {
        f = evaluator.runFactors(start, m);
      } else {
        b = evaluator.run(start, m);
      }
      for (std::size_t k = 0; k < m;) {
        std::size_t take = std::min(m - k, inner - done);
        if (evaluator.hasFactors()) {
          addProducts(re, complex ? &im : nullptr, f, k, take);
        } else {
          re.add(b.re + k, take);
          if (complex) im.add(b.im + k, take);
        }
        k += take;
        done += take;
        if (done == inner) {
          r.re->data[j] = re.total();
          if (complex) r.im->data[j] = im.total();
          ++j;
          done = 0;
        }
      }
    }
    return r;
  }
  Num a = numeric(x);
  for (std::size_t i = 0; i < outer; ++i) {
    re.addStrided(a.re + i, inner, x.rows);
    r.re->data[i] = re.total();
    if (complex) {
      im.addStrided(a.im + i, inner, x.rows);
      r.im->data[i] = im.total();
    }
  }
  return r;
}

}  // namespace

Array sum(Array& x, int dim, const char* operation) {
  check(x, operation);
  if (dim == 0) {
    if (x.rows == 0 && x.cols == 0) return scalar(0.0);  // the sum of [] is 0
    dim = x.rows != 1 ? 1 : 2;
  }
  bool down = dim == 1, complex = x.isComplex();
  std::size_t outer = down ? x.cols : x.rows, inner = down ? x.rows : x.cols;
  if (outer == 1 && inner > 0 && inner <= kernels::leafSize && computedShort(x)) {
    // One short sum, as sumLong() would make it, into a result made for it.
    double re = kernels::Summation::ofOneLeaf(x.realData(), inner);
    if (!complex) return scalar(re);
    return complexScalar(re, kernels::Summation::ofOneLeaf(x.imagData(), inner));
  }
  return sumLong(x, down, complex, outer, inner);
}

Array any(Array& x, int dim, const char* operation) {
  check(x, operation);
  if (dim == 0) return scalar(anyWhere(x, false) ? 1.0 : 0.0);
  bool down = dim == 1;
  std::size_t rows = x.rows;
  Array r = shaped(down ? 1 : x.rows, down ? x.cols : 1, false);
  eachBlock(x, [&](std::size_t start, std::size_t m, const Evaluator::Block& b) {
    for (std::size_t k = 0; k < m; ++k) {
      if (b.re[k] != 0.0 || (b.im && b.im[k] != 0.0))
        r.re->data[down ? (start + k) / rows : (start + k) % rows] = 1.0;
    }
    return true;
  });
  return r;
}

bool tobool(Array& x, const char* operation) {
  check(x, operation);
  if (x.count() == 0) return false;
  return !anyWhere(x, true);
}

bool greater(Array& x, Array& y, const char* operation) {
  check(x, operation);
  check(y, operation);
  if (!x.isScalar() || !y.isScalar()) {
    sizeError(operation, "the operands must be scalars", x, y);
  }
  if (x.classId == ClassDouble && y.classId == ClassDouble && !x.deferred && !y.deferred) {
    return x.realData()[0] > y.realData()[0];  // read in place
  }
  Num a = numeric(x), b = numeric(y);
  return a.re[0] > b.re[0];  // complex operands compare by their real parts
}

int32_t length(const Array& x, const char* operation) {
  if (x.classId == ClassUninitialized) {
    raise(id::uninitializedOperand,
          std::string(operation) + ": an operand is the uninitialized value");
  }
  std::size_t n = (x.rows == 0 || x.cols == 0) ? 0 : std::max(x.rows, x.cols);
  if (n > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    raise(id::lengthOverflow, std::string(operation) + ": the length " + std::to_string(n) +
                                  " does not fit in a 32-bit integer");
  }
  return static_cast<int32_t>(n);
}

Array reference(const Array& x, const Array& index, const char* operation) {
  if (index.classId != ClassColonIndex) {
    raise(id::badOperand, std::string(operation) + ": only the colon index is supported");
  }
  if (x.classId == ClassUninitialized) {
    raise(id::uninitializedOperand,
          std::string(operation) + ": an operand is the uninitialized value");
  }
  if (!x.hasData()) {
    raise(id::badOperand, std::string(operation) + ": the array cannot be indexed");
  }
  Array r = x;  // shares the storage (or expression): elements are already in column-major order
  r.rows = x.count();
  r.cols = 1;
  return r;
}

Array scalar(double re) {
  return heldScalar(re, 0.0, false);
}

Array complexScalar(double re, double im) {
  return heldScalar(re, im, true);
}

}  // namespace arrays::ops
