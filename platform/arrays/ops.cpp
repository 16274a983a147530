#include "platform/arrays/ops.h"

#include <cmath>
#include <limits>
#include <string>

namespace arrays::ops {
namespace {

std::string sizeText(std::size_t rows, std::size_t cols) {
  return std::to_string(rows) + "-by-" + std::to_string(cols);
}

// A numeric view of an operand: doubles as they are, characters by their codes.
struct Num {
  std::size_t rows = 0, cols = 0;
  const double* re = nullptr;
  const double* im = nullptr;
  std::shared_ptr<DoubleBuffer> reHold, imHold;
  std::size_t count() const { return rows * cols; }
  bool scalar() const { return rows == 1 && cols == 1; }
  bool complex() const { return im != nullptr; }
};

Num numeric(const Array& a, const char* operation) {
  Num n;
  n.rows = a.rows;
  n.cols = a.cols;
  switch (a.classId) {
    case ClassDouble:
      if (a.shapeOnly) raise(id::badOperand, std::string(operation) + ": the array has no data");
      n.reHold = a.re;
      n.imHold = a.im;
      break;
    case ClassChar: {
      n.reHold = allocateDoubles(a.count());
      for (std::size_t i = 0; i < a.count(); ++i) n.reHold->data[i] = a.chars->data[i];
      break;
    }
    case ClassUninitialized:
      raise(id::uninitializedOperand,
            std::string(operation) + ": an operand is the uninitialized value");
    default:
      raise(id::badOperand, std::string(operation) + ": the colon index cannot be used as a value");
  }
  n.re = n.reHold ? n.reHold->data : nullptr;
  n.im = n.imHold ? n.imHold->data : nullptr;
  return n;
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

// The size of an element-wise result, and each operand's stride (0 for a scalar).
struct Broadcast {
  std::size_t rows, cols, n, sa, sb;
};

Broadcast broadcast(const Num& a, const Num& b, const char* operation) {
  if (a.scalar()) return {b.rows, b.cols, b.count(), 0, 1};
  if (b.scalar()) return {a.rows, a.cols, a.count(), 1, 0};
  if (a.rows != b.rows || a.cols != b.cols) {
    raise(id::sizeMismatch, std::string(operation) + ": the operands' sizes " +
                                sizeText(a.rows, a.cols) + " and " + sizeText(b.rows, b.cols) +
                                " do not agree (they must be equal, or one a scalar)");
  }
  return {a.rows, a.cols, a.count(), 1, 1};
}

template <typename RealFn, typename ComplexFn>
Array binary(const Array& x, const Array& y, const char* operation, RealFn realFn,
             ComplexFn complexFn) {
  Num a = numeric(x, operation), b = numeric(y, operation);
  Broadcast s = broadcast(a, b, operation);
  bool complex = a.complex() || b.complex();
  Array r = shaped(s.rows, s.cols, complex);
  double* re = r.re->data;
  if (!complex) {
    for (std::size_t i = 0; i < s.n; ++i) re[i] = realFn(a.re[i * s.sa], b.re[i * s.sb]);
    return r;
  }
  double* im = r.im->data;
  for (std::size_t i = 0; i < s.n; ++i) {
    complexFn(a.re[i * s.sa], a.im ? &a.im[i * s.sa] : nullptr, b.re[i * s.sb],
              b.im ? &b.im[i * s.sb] : nullptr, re[i], im[i]);
  }
  return r;
}

// Complex products that leave out the missing imaginary parts, so that a real factor does
// not turn Inf into NaN through a phantom 0*Inf.
void multiply(double ar, const double* ai, double br, const double* bi, double& re, double& im) {
  if (ai && bi) {
    re = ar * br - *ai * *bi;
    im = ar * *bi + *ai * br;
  } else if (ai) {
    re = ar * br;
    im = *ai * br;
  } else {
    re = ar * br;
    im = ar * *bi;
  }
}

void divide(double ar, const double* ai, double br, const double* bi, double& re, double& im) {
  if (!bi) {
    re = ar / br;
    im = (ai ? *ai : 0.0) / br;
    return;
  }
  double a = ar, b = ai ? *ai : 0.0, c = br, d = *bi;
  if (std::fabs(c) >= std::fabs(d)) {  // Smith's division: no overflow in c*c + d*d
    double t = d / c, den = c + d * t;
    re = (a + b * t) / den;
    im = (b - a * t) / den;
  } else {
    double t = c / d, den = c * t + d;
    re = (a * t + b) / den;
    im = (b * t - a) / den;
  }
}

double pairwise(const double* p, std::size_t n, std::size_t stride) {
  if (n <= 16) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += p[i * stride];
    return s;
  }
  std::size_t half = n / 2;
  return pairwise(p, half, stride) + pairwise(p + half * stride, n - half, stride);
}

bool nonzero(const Num& a, std::size_t i) {
  return a.re[i] != 0.0 || (a.im && a.im[i] != 0.0);
}

int defaultDimension(const Num& a) {
  return a.rows != 1 ? 1 : 2;
}

}  // namespace

double pairwiseSum(const double* p, std::size_t n, std::size_t stride) {
  return pairwise(p, n, stride);
}

Array minus(const Array& a, const Array& b, const char* operation) {
  return binary(
      a, b, operation, [](double x, double y) { return x - y; },
      [](double ar, const double* ai, double br, const double* bi, double& re, double& im) {
        re = ar - br;
        im = (ai ? *ai : 0.0) - (bi ? *bi : 0.0);
      });
}

Array times(const Array& a, const Array& b, const char* operation) {
  return binary(
      a, b, operation, [](double x, double y) { return x * y; }, multiply);
}

Array mtimes(const Array& x, const Array& y, const char* operation) {
  Num a = numeric(x, operation), b = numeric(y, operation);
  if (a.scalar() || b.scalar()) return times(x, y, operation);
  if (a.cols != b.rows) {
    raise(id::sizeMismatch, std::string(operation) + ": the inner sizes of " +
                                sizeText(a.rows, a.cols) + " and " + sizeText(b.rows, b.cols) +
                                " do not agree for a matrix product");
  }
  bool complex = a.complex() || b.complex();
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
          pr = a.re[ia] * b.re[ib];
          pi = a.re[ia] * b.im[ib];
        } else {
          multiply(a.re[ia], &a.im[ia], b.re[ib], b.im ? &b.im[ib] : nullptr, pr, pi);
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

Array mrdivide(const Array& x, const Array& y, const char* operation) {
  Num b = numeric(y, operation);
  if (!b.scalar()) {
    numeric(x, operation);
    raise(id::sizeMismatch, std::string(operation) + ": the divisor must be a scalar, not " +
                                sizeText(b.rows, b.cols));
  }
  return binary(
      x, y, operation, [](double p, double q) { return p / q; }, divide);
}

Array unary(Unary kind, const Array& x, const char* operation) {
  Num a = numeric(x, operation);
  std::size_t n = a.count();
  switch (kind) {
    case Unary::Real: {
      Array r = shaped(0, 0, false);
      r.rows = a.rows;
      r.cols = a.cols;
      r.re = a.reHold;  // shares the operand's storage
      return r;
    }
    case Unary::Imag: {
      if (a.complex()) {
        Array r = shaped(0, 0, false);
        r.rows = a.rows;
        r.cols = a.cols;
        r.re = a.imHold;
        return r;
      }
      return shaped(a.rows, a.cols, false);
    }
    case Unary::Conj: {
      Array r;
      r.classId = ClassDouble;
      r.rows = a.rows;
      r.cols = a.cols;
      r.re = a.reHold;  // the real parts are shared
      if (a.complex()) {
        r.im = allocateDoubles(n);
        for (std::size_t i = 0; i < n; ++i) r.im->data[i] = -a.im[i];
      }
      return r;
    }
    case Unary::Floor: {
      Array r = shaped(a.rows, a.cols, a.complex());
      for (std::size_t i = 0; i < n; ++i) r.re->data[i] = std::floor(a.re[i]);
      if (a.complex()) {
        for (std::size_t i = 0; i < n; ++i) r.im->data[i] = std::floor(a.im[i]);
      }
      return r;
    }
    case Unary::Abs: {
      Array r = shaped(a.rows, a.cols, false);
      if (a.complex()) {
        for (std::size_t i = 0; i < n; ++i) r.re->data[i] = std::hypot(a.re[i], a.im[i]);
      } else {
        for (std::size_t i = 0; i < n; ++i) r.re->data[i] = std::fabs(a.re[i]);
      }
      return r;
    }
    case Unary::Exp: {
      Array r = shaped(a.rows, a.cols, a.complex());
      if (!a.complex()) {
        for (std::size_t i = 0; i < n; ++i) r.re->data[i] = std::exp(a.re[i]);
        return r;
      }
      for (std::size_t i = 0; i < n; ++i) {
        double m = a.re[i] == 0.0 ? 1.0 : std::exp(a.re[i]);
        r.re->data[i] = m * std::cos(a.im[i]);
        r.im->data[i] = m * std::sin(a.im[i]);
      }
      return r;
    }
  }
  return {};
}

Array atan2(const Array& y, const Array& x, const char* operation) {
  Num a = numeric(y, operation), b = numeric(x, operation);
  if (a.complex() || b.complex()) {
    raise(id::badOperand, std::string(operation) + ": the arguments must be real");
  }
  Broadcast s = broadcast(a, b, operation);
  Array r = shaped(s.rows, s.cols, false);
  for (std::size_t i = 0; i < s.n; ++i) r.re->data[i] = std::atan2(a.re[i * s.sa], b.re[i * s.sb]);
  return r;
}

Array sum(const Array& x, int dim, const char* operation) {
  Num a = numeric(x, operation);
  if (dim == 0) {
    if (a.rows == 0 && a.cols == 0) return scalar(0.0);  // the sum of [] is 0
    dim = defaultDimension(a);
  }
  bool down = dim == 1;
  std::size_t outer = down ? a.cols : a.rows, inner = down ? a.rows : a.cols;
  std::size_t step = down ? 1 : a.rows, next = down ? a.rows : 1;
  Array r = shaped(down ? 1 : a.rows, down ? a.cols : 1, a.complex());
  for (std::size_t j = 0; j < outer; ++j) {
    r.re->data[j] = pairwise(a.re + j * next, inner, step);
    if (a.complex()) r.im->data[j] = pairwise(a.im + j * next, inner, step);
  }
  return r;
}

Array any(const Array& x, int dim, const char* operation) {
  Num a = numeric(x, operation);
  if (dim == 0) {
    bool found = false;
    for (std::size_t i = 0; i < a.count() && !found; ++i) found = nonzero(a, i);
    return scalar(found ? 1.0 : 0.0);
  }
  bool down = dim == 1;
  std::size_t outer = down ? a.cols : a.rows, inner = down ? a.rows : a.cols;
  Array r = shaped(down ? 1 : a.rows, down ? a.cols : 1, false);
  for (std::size_t j = 0; j < outer; ++j) {
    bool found = false;
    for (std::size_t k = 0; k < inner && !found; ++k) {
      found = nonzero(a, down ? k + j * a.rows : j + k * a.rows);
    }
    r.re->data[j] = found ? 1.0 : 0.0;
  }
  return r;
}

bool tobool(const Array& x, const char* operation) {
  Num a = numeric(x, operation);
  if (a.count() == 0) return false;
  for (std::size_t i = 0; i < a.count(); ++i) {
    if (!nonzero(a, i)) return false;  // NaN counts as nonzero
  }
  return true;
}

bool greater(const Array& x, const Array& y, const char* operation) {
  Num a = numeric(x, operation), b = numeric(y, operation);
  if (!a.scalar() || !b.scalar()) {
    raise(id::sizeMismatch, std::string(operation) + ": the operands must be scalars, not " +
                                sizeText(a.rows, a.cols) + " and " + sizeText(b.rows, b.cols));
  }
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

Array colon() {
  Array r;
  r.classId = ClassColonIndex;
  r.rows = 1;
  r.cols = 1;
  return r;
}

Array reference(const Array& x, const Array& index, const char* operation) {
  if (index.classId != ClassColonIndex) {
    raise(id::badOperand, std::string(operation) + ": only the colon index is supported");
  }
  if (x.classId == ClassUninitialized) {
    raise(id::uninitializedOperand,
          std::string(operation) + ": an operand is the uninitialized value");
  }
  if (x.classId == ClassColonIndex || x.shapeOnly) {
    raise(id::badOperand, std::string(operation) + ": the array cannot be indexed");
  }
  Array r = x;  // shares the storage: the elements are already in column-major order
  r.rows = x.count();
  r.cols = 1;
  return r;
}

Array scalar(double re) {
  Array r = shaped(1, 1, false);
  r.re->data[0] = re;
  return r;
}

Array complexScalar(double re, double im) {
  Array r = shaped(1, 1, true);
  r.re->data[0] = re;
  r.im->data[0] = im;
  return r;
}

}  // namespace arrays::ops
