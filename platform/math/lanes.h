// sin and cos, exp, atan2 and hypot on a vector of lanes at a time (2, 4 or 8 doubles), the same
// bits on every platform, with every instruction set and every width: each lane goes through the
// same IEEE operations (+, -, *, /, sqrt, comparisons and bit operations) in the same order
// whatever the vector is, and no operation is fused. Every result is within 1 ulp of the
// correctly rounded one. Each instruction set takes the width of its registers (SSE2 2 lanes,
// AVX2 4, AVX-512 8): a wider vector than the registers would be lowered through memory.
//
// The functions are inline and carry no target of their own: a file built for an instruction
// set (the array runtime's kernels) compiles them for it. Build with -ffp-contract=off and
// without -ffast-math; -Wno-psabi quiets the note that wide vectors pass differently on targets
// without the registers for them (nothing here passes them between separately compiled
// functions).
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "platform/math/constants.h"

#if defined(__GNUC__) && !defined(__clang__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>  // declares the instruction sets' builtins that any() uses
#endif

namespace sinusfit::math {

// Exact argument reduction of |x| >= reduceLargeFrom (finite): x = (4m + quadrant) * pi/2 +
// (hi + lo), from the bits of 2/pi (trig.cpp).
int reduceLarge(double x, double& hi, double& lo);

namespace lanes {

template <int n>
struct Shape {
  typedef double Doubles __attribute__((vector_size(8 * n)));
  typedef long long Words __attribute__((vector_size(8 * n)));  // masks (all ones or zero), bits
};
// n doubles, and n words of masks or bits.
template <int n>
using Doubles = typename Shape<n>::Doubles;

// k vectors taken as one of k times their lanes: every operation is applied to each part in
// turn, so the parts are independent chains that the processor runs side by side (one
// register-wide vector alone leaves it waiting on each result), and each part stays in a
// register of its own.
template <typename V, int k>
struct Several {
  using Part = V;
  static constexpr int parts = k;
  V part[k];
};

template <typename T>
struct IsSeveral {
  static constexpr bool value = false;
};
template <typename V, int k>
struct IsSeveral<Several<V, k>> {
  static constexpr bool value = true;
};

// The lanes, masks and doubles of a vector type.
template <typename T>
struct Traits {
  static constexpr int width = sizeof(T) / sizeof(double);
  using Words = typename Shape<width>::Words;
  using Doubles = typename Shape<width>::Doubles;
};
template <typename V, int k>
struct Traits<Several<V, k>> {
  static constexpr int width = k * Traits<V>::width;
  using Words = Several<typename Traits<V>::Words, k>;
  using Doubles = Several<typename Traits<V>::Doubles, k>;
};
// One plain double is a vector of one lane, its mask one word: the same functions compute one
// value with the same operations, in scalar registers.
template <>
struct Traits<double> {
  static constexpr int width = 1;
  using Words = long long;
  using Doubles = double;
};
template <>
struct Traits<long long> {
  static constexpr int width = 1;
  using Words = long long;
  using Doubles = double;
};
template <typename D>
inline constexpr int widthOf = Traits<D>::width;
template <typename D>
using WordsOf = typename Traits<D>::Words;
template <typename W>
using DoublesOf = typename Traits<W>::Doubles;

#define SINUSFIT_LANE inline __attribute__((always_inline))

// Part i of a Several, or a scalar operand as it is.
template <int i, typename T>
SINUSFIT_LANE auto partOf(const T& x) {
  if constexpr (IsSeveral<T>::value) {
    return x.part[i];
  } else {
    return x;
  }
}
template <typename T>
inline constexpr int partsIn = 0;
template <typename V, int k>
inline constexpr int partsIn<Several<V, k>> = k;
template <typename... T>
inline constexpr int partsOf = (partsIn<T> | ...);
template <int i, typename F, typename... T>
SINUSFIT_LANE auto onPart(F f, const T&... x) {
  return f(partOf<i>(x)...);
}

// f of the parts of the operands, part by part (each index a constant, so that every part can
// live in a register).
template <typename F, typename... T, int... i>
SINUSFIT_LANE auto eachPart(std::integer_sequence<int, i...>, F f, const T&... x) {
  using Part = decltype(onPart<0>(f, x...));
  return Several<Part, sizeof...(i)>{{onPart<i>(f, x...)...}};
}
template <typename F, typename... T>
SINUSFIT_LANE auto eachPart(F f, const T&... x) {
  return eachPart(std::make_integer_sequence<int, partsOf<T...>>{}, f, x...);
}

template <typename A, typename B>
concept SeveralOperands = IsSeveral<A>::value || IsSeveral<B>::value;

#define SINUSFIT_SEVERAL_BINARY(op)                                                       \
  template <typename A, typename B>                                                       \
  requires SeveralOperands<A, B> SINUSFIT_LANE auto operator op(const A& a, const B& b) { \
    return eachPart([](auto x, auto y) SINUSFIT_LAMBDA { return x op y; }, a, b);         \
  }
#define SINUSFIT_LAMBDA __attribute__((always_inline))
SINUSFIT_SEVERAL_BINARY(+)
SINUSFIT_SEVERAL_BINARY(-)
SINUSFIT_SEVERAL_BINARY(*)
SINUSFIT_SEVERAL_BINARY(/)
SINUSFIT_SEVERAL_BINARY(&)
SINUSFIT_SEVERAL_BINARY(|)
SINUSFIT_SEVERAL_BINARY(^)
SINUSFIT_SEVERAL_BINARY(<<)
SINUSFIT_SEVERAL_BINARY(>>)
#undef SINUSFIT_SEVERAL_BINARY

template <typename V, int k>
SINUSFIT_LANE Several<V, k> operator-(const Several<V, k>& a) {
  return eachPart([](V x) SINUSFIT_LAMBDA { return -x; }, a);
}
template <typename V, int k>
SINUSFIT_LANE Several<V, k> operator~(const Several<V, k>& a) {
  return eachPart([](V x) SINUSFIT_LAMBDA { return ~x; }, a);
}

// Lane l (a constant) of a vector, read and written.
template <int l, typename T>
SINUSFIT_LANE auto laneOf(const T& x) {
  if constexpr (IsSeveral<T>::value) {
    constexpr int n = widthOf<typename T::Part>;
    return laneOf<l % n>(x.part[l / n]);
  } else if constexpr (std::is_arithmetic_v<T>) {
    return x;
  } else {
    return x[l];
  }
}
template <int l, typename T, typename E>
SINUSFIT_LANE void setLane(T& x, E value) {
  if constexpr (IsSeveral<T>::value) {
    constexpr int n = widthOf<typename T::Part>;
    setLane<l % n>(x.part[l / n], value);
  } else {
    x[l] = value;
  }
}
// f(l) for each lane l, as a constant.
template <typename D, typename F, int... l>
SINUSFIT_LANE void eachLane(std::integer_sequence<int, l...>, F f) {
  (f(std::integral_constant<int, l>{}), ...);
}
template <typename D, typename F>
SINUSFIT_LANE void eachLane(F f) {
  eachLane<D>(std::make_integer_sequence<int, widthOf<D>>{}, f);
}

template <typename D>
SINUSFIT_LANE WordsOf<D> bitsOf(D x) {
  if constexpr (IsSeveral<D>::value) {
    return eachPart([](typename D::Part v) SINUSFIT_LAMBDA { return bitsOf(v); }, x);
  } else if constexpr (std::is_same_v<D, double>) {
    long long w;
    std::memcpy(&w, &x, sizeof w);
    return w;
  } else {
    return reinterpret_cast<WordsOf<D>>(x);
  }
}
template <typename W>
SINUSFIT_LANE DoublesOf<W> fromBits(W w) {
  if constexpr (IsSeveral<W>::value) {
    return eachPart([](typename W::Part v) SINUSFIT_LAMBDA { return fromBits(v); }, w);
  } else if constexpr (std::is_same_v<W, long long>) {
    double x;
    std::memcpy(&x, &w, sizeof x);
    return x;
  } else {
    return reinterpret_cast<DoublesOf<W>>(w);
  }
}
template <typename D>
SINUSFIT_LANE D splat(double v) {
  D out;
  if constexpr (IsSeveral<D>::value) {
    eachLane<Doubles<D::parts>>([&](auto i)
                                    SINUSFIT_LAMBDA { out.part[i] = splat<typename D::Part>(v); });
  } else if constexpr (std::is_same_v<D, double>) {
    out = v;
  } else {
    for (int l = 0; l < widthOf<D>; ++l) out[l] = v;
  }
  return out;
}
template <typename D>
SINUSFIT_LANE D load(const double* p) {
  D v;
  if constexpr (IsSeveral<D>::value) {
    eachLane<Doubles<D::parts>>([&](auto i) SINUSFIT_LAMBDA {
      v.part[i] = load<typename D::Part>(p + i * widthOf<typename D::Part>);
    });
  } else {
    std::memcpy(&v, p, sizeof v);
  }
  return v;
}
template <typename D>
SINUSFIT_LANE void store(double* p, D v) {
  if constexpr (IsSeveral<D>::value) {
    eachLane<Doubles<D::parts>>(
        [&](auto i) SINUSFIT_LAMBDA { store(p + i * widthOf<typename D::Part>, v.part[i]); });
  } else {
    std::memcpy(p, &v, sizeof v);
  }
}
// Comparisons as masks.
template <typename D>
SINUSFIT_LANE WordsOf<D> less(D a, D b) {
  if constexpr (IsSeveral<D>::value) {
    return eachPart(
        [](typename D::Part x, typename D::Part y) SINUSFIT_LAMBDA { return less(x, y); }, a, b);
  } else if constexpr (std::is_same_v<D, double>) {
    return a < b ? -1LL : 0LL;
  } else {
    return reinterpret_cast<WordsOf<D>>(a < b);
  }
}
template <typename D>
SINUSFIT_LANE WordsOf<D> equal(D a, D b) {
  if constexpr (IsSeveral<D>::value) {
    return eachPart(
        [](typename D::Part x, typename D::Part y) SINUSFIT_LAMBDA { return equal(x, y); }, a, b);
  } else if constexpr (std::is_same_v<D, double>) {
    return a == b ? -1LL : 0LL;
  } else {
    return reinterpret_cast<WordsOf<D>>(a == b);
  }
}
template <typename D>
SINUSFIT_LANE WordsOf<D> isNan(D a) {
  if constexpr (IsSeveral<D>::value) {
    return eachPart([](typename D::Part x) SINUSFIT_LAMBDA { return isNan(x); }, a);
  } else if constexpr (std::is_same_v<D, double>) {
    return a != a ? -1LL : 0LL;
  } else {
    return reinterpret_cast<WordsOf<D>>(a != a);
  }
}
// m ? a : b, lane by lane, as bits.
template <typename D>
SINUSFIT_LANE D select(WordsOf<D> m, D a, D b) {
  if constexpr (std::is_same_v<D, double>) {
    return m ? a : b;  // m is all ones or zero: the same bits as below
  } else {
    return fromBits((m & bitsOf(a)) | (~m & bitsOf(b)));
  }
}
// The lanes of a mask (each all ones or zero) as the bits of an integer, lane l at bit l: one
// instruction on x86 with GCC in the kernels built for AVX2 or AVX-512F (a vector of 4 or 8
// words is one only there, whose instructions these are), lane by lane elsewhere.
template <typename W>
SINUSFIT_LANE unsigned laneBits(W m) {
  if constexpr (IsSeveral<W>::value) {
    constexpr int n = widthOf<typename W::Part>;
    unsigned bits = 0;
    eachLane<Doubles<W::parts>>([&](auto i)
                                    SINUSFIT_LAMBDA { bits |= laneBits(m.part[i]) << (i * n); });
    return bits;
  } else if constexpr (std::is_same_v<W, long long>) {
    return m != 0;
  } else {
#if defined(__GNUC__) && !defined(__clang__) && (defined(__x86_64__) || defined(__i386__))
    if constexpr (sizeof(W) == 64) {
      return __builtin_ia32_ptestmq512(m, m, 0xff);
    } else if constexpr (sizeof(W) == 32) {
      return __builtin_ia32_movmskpd256(reinterpret_cast<Doubles<4>>(m));
    }
#if defined(__SSE2__)
    else if constexpr (sizeof(W) == 16) {
      return __builtin_ia32_movmskpd(reinterpret_cast<Doubles<2>>(m));
    }
#endif
    else
#endif
    {
      unsigned bits = 0;
      for (int l = 0; l < widthOf<W>; ++l) bits |= (m[l] != 0 ? 1u : 0u) << l;
      return bits;
    }
  }
}

// Whether any lane of a mask is set: the parts of several or-ed first, then one test.
template <typename W>
SINUSFIT_LANE bool any(W m) {
  if constexpr (IsSeveral<W>::value) {
    typename W::Part all = {};
    eachLane<Doubles<W::parts>>([&](auto i) SINUSFIT_LAMBDA { all |= m.part[i]; });
    return any(all);
  } else {
    return laneBits(m) != 0;
  }
}

inline constexpr long long signBit = static_cast<long long>(0x8000000000000000ull);

template <typename D>
SINUSFIT_LANE D abs(D x) {
  return fromBits(bitsOf(x) & ~signBit);
}
template <typename D>
SINUSFIT_LANE WordsOf<D> signOf(D x) {
  return bitsOf(x) & signBit;
}
template <typename D>
SINUSFIT_LANE D flipSign(D x, WordsOf<D> sign) {
  return fromBits(bitsOf(x) ^ sign);
}
template <typename D>
SINUSFIT_LANE D sqrt(D x) {
  if constexpr (IsSeveral<D>::value) {
    return eachPart([](typename D::Part v) SINUSFIT_LAMBDA { return sqrt(v); }, x);
  } else if constexpr (std::is_same_v<D, double>) {
    return __builtin_sqrt(x);
  } else {
    D out;
    for (int l = 0; l < widthOf<D>; ++l) out[l] = __builtin_sqrt(x[l]);
    return out;
  }
}

// a + b exactly as s + e.
template <typename T>
SINUSFIT_LANE void twoSum(T a, T b, T& s, T& e) {
  s = a + b;
  T bb = s - a;
  e = (a - (s - bb)) + (b - bb);
}

// a + b exactly as s + e when |a| >= |b| (or a's exponent is at least b's): the same s and e as
// twoSum, in half its operations.
template <typename T>
SINUSFIT_LANE void fastTwoSum(T a, T b, T& s, T& e) {
  s = a + b;
  e = b - (s - a);
}

// a * b exactly as p + e (Dekker's product: no fused multiply-add), for |a|, |b| < 2^995.
template <typename T>
SINUSFIT_LANE void twoProduct(T a, T b, T& p, T& e) {
  const T splitter = T{} + 134217729.0;  // 2^27 + 1
  p = a * b;
  T ta = splitter * a, tb = splitter * b;
  T ah = ta - (ta - a), al = a - ah;
  T bh = tb - (tb - b), bl = b - bh;
  e = ((ah * bh - p) + ah * bl + al * bh) + al * bl;
}

inline constexpr double shifter = 0x1.8p52;  // x + shifter - shifter rounds x to an integer

// sin(hi + lo) for |hi + lo| <= about pi/4: a polynomial to h^13 that is within 2^-57.9 of
// sin h relative (under a thirtieth of an ulp, see constants.h), with the low part through cos's
// first terms.
template <typename D>
SINUSFIT_LANE D sinKernel(D hi, D lo) {
  namespace c = constants;
  D z = hi * hi;
  D p = z * c::sin13 + c::sin11;
  p = p * z + c::sin9;
  p = p * z + c::sin7;
  p = p * z + c::sin5;
  p = p * z + c::sin3;  // sin(h) = h + h^3 * p
  return hi + (hi * z * p + lo * (1.0 - 0.5 * z));
}

// a * a exactly as p + e, by twoProduct: how cosKernel squares its argument.
struct DekkerSquare {
  template <typename D>
  SINUSFIT_LANE static void square(D a, D& p, D& e) {
    twoProduct(a, a, p, e);
  }
};
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
// The same p and e in two instructions, the error by one fused multiply-subtract, for code
// built for AVX2 with FMA or for AVX-512F (vectors of 4 or 8 lanes). No result changes: for
// |a| >= 2^-480 both give the exact error of the rounded square (Dekker's product is exact
// there, its partial products neither overflow nor underflow), and below 2^-27 cosKernel
// gives 1 whatever e is (its tail is under a quarter ulp of 1). Nothing else here is fused.
struct FusedSquare {
  template <typename D>
  SINUSFIT_LANE static void square(D a, D& p, D& e) {
    if constexpr (IsSeveral<D>::value) {
      eachLane<Doubles<D::parts>>([&](auto i)
                                      SINUSFIT_LAMBDA { square(a.part[i], p.part[i], e.part[i]); });
    } else if constexpr (sizeof(D) == 64) {
      p = a * a;
      e = __builtin_ia32_vfmsubpd512_mask(a, a, p, 0xff, _MM_FROUND_CUR_DIRECTION);
    } else {
      static_assert(sizeof(D) == 32, "4 or 8 lanes");
      p = a * a;
      e = __builtin_ia32_vfmsubpd256(a, a, p);
    }
  }
};
#endif

// cos(hi + lo) for |hi + lo| <= about pi/4: a polynomial to h^14 that is within 2^-63.9 of
// cos h relative (constants.h), 1 - h^2/2 with the rounding of both the square and the
// subtraction carried along (the square as Square makes it: DekkerSquare or FusedSquare).
template <typename D, typename Square = DekkerSquare>
SINUSFIT_LANE D cosKernel(D hi, D lo) {
  namespace c = constants;
  D zh, zl;
  Square::square(hi, zh, zl);
  D q = zh * c::cos14 + c::cos12;
  q = q * zh + c::cos10;
  q = q * zh + c::cos8;
  q = q * zh + c::cos6;
  q = q * zh + c::cos4;
  D hz = 0.5 * zh;
  D w = 1.0 - hz;
  D tail = (((1.0 - w) - hz) - 0.5 * zl) + (zh * zh * q - hi * lo);
  return w + tail;
}

// Below 1.5 * 2^26, where the reductions below work, no double comes closer to a multiple of
// pi/2 than 2^-60.5 (at 29 * pi/2), so a reduced argument is either 0 (x = 0) or at least that;
// the last step of each reduction below adds a tail of a few ulps of the reduced argument and
// under 2^-70 besides, smaller than the sum it is added to, so it needs no full two-sum.

// x - n * pi/2 as hi + lo, for n = round(x * 2/pi) with |x| < reduceNearBelow (so |n| < 2^11):
// pi/2 in two pieces of 42 bits, each product exact, and a third. The error is below 2^-63 of
// the reduced argument.
inline constexpr double reduceNearBelow = 3215.0;  // 2047 * pi/2 is about 3215.4
template <typename D>
SINUSFIT_LANE void reduceNear(D x, D n, D& hi, D& lo) {
  namespace c = constants;
  D r = x - n * c::nearHalfPi1;  // exact
  D s1, e1;
  twoSum(r, -(n * c::nearHalfPi2), s1, e1);
  fastTwoSum(s1, e1 - n * c::nearHalfPi3, hi, lo);
}

// The same for |x| < reduceMiddleBelow (so |n| < 2^21): pi/2 in three pieces of 32 bits, each
// product exact, and a fourth. The error is below 2^-73 of the reduced argument.
inline constexpr double reduceMiddleBelow = 3294197.0;  // (2^21 - 1) * pi/2 is about 3294197.1
template <typename D>
SINUSFIT_LANE void reduceMiddle(D x, D n, D& hi, D& lo) {
  namespace c = constants;
  D r = x - n * c::middleHalfPi1;  // exact
  D s1, e1, s2, e2;
  twoSum(r, -(n * c::middleHalfPi2), s1, e1);
  twoSum(s1, -(n * c::middleHalfPi3), s2, e2);
  fastTwoSum(s2, (e1 + e2) - n * c::middleHalfPi4, hi, lo);
}

// Below this |x| the reduction takes n = round(x * 2/pi) < 2^26 times pi/2 in four pieces of
// 27 bits, each product exact, and a fifth; from it on (and for Inf and NaN) reduceLarge.
inline constexpr double reduceLargeFrom = 0x1p26 * 1.5;
template <typename D>
SINUSFIT_LANE void reduceMedium(D x, D n, D& hi, D& lo) {
  namespace c = constants;
  D r = x - n * c::halfPi1;  // exact
  D s1, e1, s2, e2, s3, e3;
  twoSum(r, -(n * c::halfPi2), s1, e1);
  twoSum(s1, -(n * c::halfPi3), s2, e2);
  twoSum(s2, -(n * c::halfPi4), s3, e3);
  D tail = ((e1 + e2) + e3) - n * c::halfPi5;
  fastTwoSum(s3, tail, hi, lo);
}

// A reduced argument: x = (4m + quadrant) * pi/2 + hi + lo.
template <typename D>
struct Reduced {
  D hi, lo;
  WordsOf<D> quadrant;
};

// The reductions of sinCos's rare vectors, inline (the kernels put them out of line, so that each
// of their loops holds the common reductions alone):
// - mixed: a vector whose lanes need different reductions (near, middle and far, as the masks
//   say; their lane bits too), each computed once and each lane given its own (hi and lo; the
//   quadrant is the caller's);
// - large: the lanes of a vector from reduceLargeFrom on, and those of Inf and NaN (as the mask
//   says), one by one; the other lanes keep what r holds.
struct RareReductions {
  template <typename D>
  SINUSFIT_LANE static Reduced<D> mixed(D x, D n, WordsOf<D> far, unsigned farLanes,
                                        WordsOf<D> near, unsigned nearLanes) {
    Reduced<D> r{};
    reduceMiddle(x, n, r.hi, r.lo);
    if (farLanes != 0) {
      D h, l;
      reduceMedium(x, n, h, l);
      r.hi = select(far, h, r.hi);
      r.lo = select(far, l, r.lo);
    }
    if (nearLanes != 0) {
      D h, l;
      reduceNear(x, n, h, l);
      r.hi = select(near, h, r.hi);
      r.lo = select(near, l, r.lo);
    }
    return r;
  }

  template <typename D>
  SINUSFIT_LANE static Reduced<D> large(D x, WordsOf<D> large, Reduced<D> r) {
    eachLane<D>([&](auto l) SINUSFIT_LAMBDA {
      if (!laneOf<l>(large)) return;
      double v = laneOf<l>(x);
      if (v - v == 0) {
        double h, e;
        setLane<l>(r.quadrant, reduceLarge(v, h, e));
        setLane<l>(r.hi, h);
        setLane<l>(r.lo, e);
      } else {  // Inf, NaN: NaN
        setLane<l>(r.quadrant, 0);
        setLane<l>(r.hi, v - v);
        setLane<l>(r.lo, 0.0);
      }
    });
    return r;
  }
};

// sin x and cos x of each lane. Which reduction a lane takes depends on its own value only
// (the other lanes of a vector decide only which are computed), so a lane has the same bits at
// every width. Rare is RareReductions or a type whose functions give what its functions give;
// Square is cosKernel's.
template <typename D, typename Rare = RareReductions, typename Square = DekkerSquare>
SINUSFIT_LANE void sinCos(D x, D& sinX, D& cosX) {
  namespace c = constants;
  D ax = abs(x);
  D t = x * c::twoOverPi + shifter;
  D n = t - shifter;
  WordsOf<D> quadrant = bitsOf(t) & 3;
  D hi, lo;
  // Farther lanes first: their reduction is the longest, and they have the fewest tests.
  WordsOf<D> far = ~less(ax, splat<D>(reduceMiddleBelow));  // NaN too
  constexpr unsigned every = (1u << widthOf<D>)-1;
  unsigned farLanes = laneBits(far);
  if (farLanes == every) {
    reduceMedium(x, n, hi, lo);
  } else {
    WordsOf<D> near = less(ax, splat<D>(reduceNearBelow));
    unsigned nearLanes = laneBits(near);
    if (nearLanes == every) {
      reduceNear(x, n, hi, lo);
    } else if ((nearLanes | farLanes) == 0) {
      reduceMiddle(x, n, hi, lo);
    } else {
      Reduced<D> r = Rare::mixed(x, n, far, farLanes, near, nearLanes);
      hi = r.hi;
      lo = r.lo;
    }
  }
  WordsOf<D> large = ~less(ax, splat<D>(reduceLargeFrom));  // NaN too
  if (farLanes != 0 && any(large)) {                        // a large lane is never nearer
    Reduced<D> r = Rare::large(x, large, Reduced<D>{hi, lo, quadrant});
    hi = r.hi;
    lo = r.lo;
    quadrant = r.quadrant;
  }
  D s = sinKernel(hi, lo), k = cosKernel<D, Square>(hi, lo);
  WordsOf<D> odd = -(quadrant & 1);  // the quadrant's other function
  WordsOf<D> sinSign = (quadrant & 2) << 62, cosSign = ((quadrant + 1) & 2) << 62;
  sinX = flipSign(select(odd, k, s), sinSign);
  cosX = flipSign(select(odd, s, k), cosSign);
  // Below 2^-27, sin x is x (keeping the sign of zero). cos x is 1 there as the kernel makes it
  // (1 - x^2/2 rounds to 1, and so does its tail).
  sinX = select(less(ax, splat<D>(0x1p-27)), x, sinX);
}

// e^x of each lane: x = n*ln2 + r, |r| <= ln2/2 (r exact in two parts), e^r by Taylor terms to
// r^14 with 1 + r kept exact, then times 2^n in two steps (so that 2^n never overflows and a
// subnormal result is rounded once).
template <typename D>
SINUSFIT_LANE D exp(D x) {
  namespace c = constants;
  D xc = select(less(splat<D>(710.0), x), splat<D>(710.0), x);
  xc = select(less(xc, splat<D>(-746.0)), splat<D>(-746.0), xc);
  D t = xc * c::inverseLn2 + shifter;
  D n = t - shifter;
  D h = xc - n * c::ln2Hi;  // exact: ln2Hi has 42 bits, |n| <= 1077
  D r, rl;
  twoSum(h, -(n * c::ln2Lo), r, rl);
  D p = r * c::exp14 + c::exp13;
  p = p * r + c::exp12;
  p = p * r + c::exp11;
  p = p * r + c::exp10;
  p = p * r + c::exp9;
  p = p * r + c::exp8;
  p = p * r + c::exp7;
  p = p * r + c::exp6;
  p = p * r + c::exp5;
  p = p * r + c::exp4;
  p = p * r + c::exp3;
  D q = (r * r) * (0.5 + r * p);  // e^r - 1 - r
  D one, oneLow;
  twoSum(splat<D>(1.0), r, one, oneLow);
  D y = one + (oneLow + (q + (rl + rl * r)));
  // 2^n as 2^n1 * 2^n2, each built from its exponent bits.
  D n1 = (n * 0.5 + shifter) - shifter;
  D n2 = n - n1;
  D scale1 = fromBits(bitsOf(n1 + (0x1p52 + 1023)) << 52);
  D scale2 = fromBits(bitsOf(n2 + (0x1p52 + 1023)) << 52);
  D out = (y * scale1) * scale2;
  return select(isNan(x), x, out);
}

// sqrt(a^2 + b^2) of each lane, the squares and their sum kept exact in two parts, then
// sqrt(s) corrected by one Newton step; scaled by 2^-600 or 2^600 so that nothing overflows or
// underflows on the way. Inf wins over NaN.
template <typename D>
SINUSFIT_LANE D hypot(D a, D b) {
  D x = abs(a), y = abs(b);
  WordsOf<D> swap = less(x, y);
  D big = select(swap, y, x), small = select(swap, x, y);
  WordsOf<D> huge = less(splat<D>(0x1p500), big), little = less(big, splat<D>(0x1p-500));
  D scale = select(huge, splat<D>(0x1p-600), select(little, splat<D>(0x1p600), splat<D>(1.0)));
  D unscale = select(huge, splat<D>(0x1p600), select(little, splat<D>(0x1p-600), splat<D>(1.0)));
  D u = big * scale, v = small * scale;
  D uu, ue, vv, ve, s, se;
  twoProduct(u, u, uu, ue);
  twoProduct(v, v, vv, ve);
  twoSum(uu, vv, s, se);
  D sl = se + (ue + ve);
  D root = sqrt(s);
  D rr, re;
  twoProduct(root, root, rr, re);
  D corrected = root + (((s - rr) - re) + sl) / (root + root);
  D out = select(equal(s, splat<D>(0.0)), root, corrected) * unscale;
  D inf = splat<D>(__builtin_inf());
  out = select(isNan(a) | isNan(b), a + b, out);
  return select(equal(x, inf) | equal(y, inf), inf, out);
}

// atan2(y, x) of each lane: t = min/max of |x|, |y| in two parts; atan t = atan(j/16) + atan u
// with j = round(16t), u = (t - j/16) / (1 + t*j/16) in two parts and |u| <= 1/32, atan u by
// Taylor terms to u^11; then pi/2 - that where |y| > |x|, pi - that where x is negative (the
// sign bit), with the sign of y. Inf and NaN as C's atan2 has them.
template <typename D>
SINUSFIT_LANE D atan2(D y, D x) {
  namespace c = constants;
  D ax = abs(x), ay = abs(y);
  D inf = splat<D>(__builtin_inf());
  WordsOf<D> infinite = equal(ax, inf) & equal(ay, inf);
  ax = select(infinite, splat<D>(1.0), ax);
  ay = select(infinite, splat<D>(1.0), ay);
  WordsOf<D> swap = less(ax, ay);
  D big = select(swap, ay, ax), small = select(swap, ax, ay);
  D t = small / big;
  t = select(less(t, splat<D>(2.0)), t, splat<D>(0.0));  // 0/0 and NaN: 0 (NaN is put back below)
  // The quotient's remainder, on operands scaled into range for Dekker's product.
  WordsOf<D> huge = less(splat<D>(0x1p500), big), little = less(big, splat<D>(0x1p-500));
  D scale = select(huge, splat<D>(0x1p-600), select(little, splat<D>(0x1p600), splat<D>(1.0)));
  D m = big * scale, k = small * scale;
  D tp, te;
  twoProduct(t, m, tp, te);
  D tl = ((k - tp) - te) / m;
  tl = select(less(t, splat<D>(0x1p-27)), splat<D>(0.0), tl);
  // atan(j/16) from the table.
  D j16 = t * 16.0 + shifter;
  WordsOf<D> j = bitsOf(j16) & 31;
  D cj = (j16 - shifter) * 0.0625;
  double his[widthOf<D>], los[widthOf<D>];
  eachLane<D>([&](auto l) SINUSFIT_LAMBDA {
    his[l] = c::atanHi[laneOf<l>(j)];
    los[l] = c::atanLo[laneOf<l>(j)];
  });
  D ah = load<D>(his), al = load<D>(los);
  D nh, nl;
  twoSum(t - cj, tl, nh, nl);
  D p, pe, d, de;
  twoProduct(t, cj, p, pe);
  twoSum(splat<D>(1.0), p, d, de);
  D dl = de + (pe + tl * cj);
  D uh = nh / d;
  D q, qe;
  twoProduct(uh, d, q, qe);
  D ul = ((((nh - q) - qe) + nl) - uh * dl) / d;
  D z = uh * uh;
  D poly = z * c::atan11 + c::atan9;
  poly = poly * z + c::atan7;
  poly = poly * z + c::atan5;
  poly = poly * z + c::atan3;
  D s, se;
  twoSum(ah, uh, s, se);
  D low = se + (al + (ul + uh * z * poly));
  // pi/2 - (s + low) where swapped, then pi - that where x is negative.
  D rh, re;
  twoSum(splat<D>(c::halfPiHi), -s, rh, re);
  D rl = re + (c::halfPiLo - low);
  rh = select(swap, rh, s);
  rl = select(swap, rl, low);
  D fh, fe;
  twoSum(splat<D>(c::piHi), -rh, fh, fe);
  D fl = fe + (c::piLo - rl);
  WordsOf<D> negative = -((bitsOf(x) >> 63) & 1);
  rh = select(negative, fh, rh);
  rl = select(negative, fl, rl);
  D out = flipSign(rh + rl, signOf(y));
  return select(isNan(x) | isNan(y), x + y, out);
}

#undef SINUSFIT_LAMBDA
#undef SINUSFIT_LANE

}  // namespace lanes
}  // namespace sinusfit::math
