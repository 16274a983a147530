// sin and cos, exp, atan2 and hypot on 8 lanes at a time, the same bits on every platform and
// with every instruction set: each lane goes through the same IEEE operations (+, -, *, /,
// sqrt, comparisons and bit operations) in the same order whatever the lanes are lowered to
// (one AVX-512 register, two AVX2 ones, four SSE2 ones), and no operation is fused. Every
// result is within 1 ulp of the correctly rounded one.
//
// The functions are inline and carry no target of their own: a file built for an instruction
// set (the array runtime's kernels) compiles them for it. Build with -ffp-contract=off and
// without -ffast-math; -Wno-psabi quiets the note that 64-byte vectors pass differently on
// targets without AVX-512 (nothing here passes them between separately compiled functions).
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/math/constants.h"

namespace sinusfit::math {

// Exact argument reduction of |x| >= reduceLargeFrom (finite): x = (4m + quadrant) * pi/2 +
// (hi + lo), from the bits of 2/pi (trig.cpp).
int reduceLarge(double x, double& hi, double& lo);

namespace lanes {

inline constexpr int width = 8;
typedef double Doubles __attribute__((vector_size(64)));
typedef long long Words __attribute__((vector_size(64)));  // masks (all ones or zero) and bits

#define SINUSFIT_LANE inline __attribute__((always_inline))

SINUSFIT_LANE Words bitsOf(Doubles x) {
  return reinterpret_cast<Words>(x);
}
SINUSFIT_LANE Doubles fromBits(Words w) {
  return reinterpret_cast<Doubles>(w);
}
SINUSFIT_LANE Doubles splat(double v) {
  Doubles out = {v, v, v, v, v, v, v, v};
  return out;
}
SINUSFIT_LANE Words splatWord(long long v) {
  Words out = {v, v, v, v, v, v, v, v};
  return out;
}
SINUSFIT_LANE Doubles load(const double* p) {
  Doubles v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
SINUSFIT_LANE void store(double* p, Doubles v) {
  std::memcpy(p, &v, sizeof v);
}
// Comparisons as masks.
SINUSFIT_LANE Words less(Doubles a, Doubles b) {
  return reinterpret_cast<Words>(a < b);
}
SINUSFIT_LANE Words equal(Doubles a, Doubles b) {
  return reinterpret_cast<Words>(a == b);
}
SINUSFIT_LANE Words isNan(Doubles a) {
  return reinterpret_cast<Words>(a != a);
}
// m ? a : b, lane by lane, as bits.
SINUSFIT_LANE Doubles select(Words m, Doubles a, Doubles b) {
  return fromBits((m & bitsOf(a)) | (~m & bitsOf(b)));
}
SINUSFIT_LANE bool any(Words m) {
  long long all = 0;
  for (int l = 0; l < width; ++l) all |= m[l];
  return all != 0;
}

inline constexpr long long signBit = static_cast<long long>(0x8000000000000000ull);

SINUSFIT_LANE Doubles abs(Doubles x) {
  return fromBits(bitsOf(x) & ~signBit);
}
SINUSFIT_LANE Words signOf(Doubles x) {
  return bitsOf(x) & signBit;
}
SINUSFIT_LANE Doubles flipSign(Doubles x, Words sign) {
  return fromBits(bitsOf(x) ^ sign);
}
SINUSFIT_LANE Doubles sqrt(Doubles x) {
  Doubles out;
  for (int l = 0; l < width; ++l) out[l] = __builtin_sqrt(x[l]);
  return out;
}

// a + b exactly as s + e.
template <typename T>
SINUSFIT_LANE void twoSum(T a, T b, T& s, T& e) {
  s = a + b;
  T bb = s - a;
  e = (a - (s - bb)) + (b - bb);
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

// sin(hi + lo) for |hi + lo| <= about pi/4: Taylor terms to h^21 (the next is below 2^-80
// relative), with the low part through cos's first terms.
SINUSFIT_LANE Doubles sinKernel(Doubles hi, Doubles lo) {
  namespace c = constants;
  Doubles z = hi * hi;
  Doubles p = z * c::sin21 + c::sin19;
  p = p * z + c::sin17;
  p = p * z + c::sin15;
  p = p * z + c::sin13;
  p = p * z + c::sin11;
  p = p * z + c::sin9;
  p = p * z + c::sin7;
  p = p * z + c::sin5;
  p = p * z + c::sin3;  // sin(h) = h + h^3 * p
  return hi + (hi * z * p + lo * (1.0 - 0.5 * z));
}

// cos(hi + lo) for |hi + lo| <= about pi/4: 1 - h^2/2 with the rounding of both the square and
// the subtraction carried along.
SINUSFIT_LANE Doubles cosKernel(Doubles hi, Doubles lo) {
  namespace c = constants;
  Doubles zh, zl;
  twoProduct(hi, hi, zh, zl);
  Doubles q = zh * c::cos22 + c::cos20;
  q = q * zh + c::cos18;
  q = q * zh + c::cos16;
  q = q * zh + c::cos14;
  q = q * zh + c::cos12;
  q = q * zh + c::cos10;
  q = q * zh + c::cos8;
  q = q * zh + c::cos6;
  q = q * zh + c::cos4;
  Doubles hz = 0.5 * zh;
  Doubles w = 1.0 - hz;
  Doubles tail = (((1.0 - w) - hz) - 0.5 * zl) + (zh * zh * q - hi * lo);
  return w + tail;
}

// Below this |x| the reduction takes n = round(x * 2/pi) < 2^26 times pi/2 in four pieces of
// 27 bits, each product exact, and a fifth; from it on (and for Inf and NaN) reduceLarge.
inline constexpr double reduceLargeFrom = 0x1p26 * 1.5;

// sin x and cos x of each lane.
SINUSFIT_LANE void sinCos(Doubles x, Doubles& sinX, Doubles& cosX) {
  namespace c = constants;
  Doubles ax = abs(x);
  Doubles t = x * c::twoOverPi + shifter;
  Doubles n = t - shifter;
  Words quadrant = bitsOf(t) & 3;
  Doubles r = x - n * c::halfPi1;  // exact
  Doubles s1, e1, s2, e2, s3, e3, hi, lo;
  twoSum(r, -(n * c::halfPi2), s1, e1);
  twoSum(s1, -(n * c::halfPi3), s2, e2);
  twoSum(s2, -(n * c::halfPi4), s3, e3);
  Doubles tail = ((e1 + e2) + e3) - n * c::halfPi5;
  twoSum(s3, tail, hi, lo);
  Words large = ~less(ax, splat(reduceLargeFrom));  // NaN too
  if (any(large)) {
    for (int l = 0; l < width; ++l) {
      if (!large[l]) continue;
      double v = x[l];
      if (v - v == 0) {
        double h, e;
        quadrant[l] = reduceLarge(v, h, e);
        hi[l] = h;
        lo[l] = e;
      } else {  // Inf, NaN: NaN
        quadrant[l] = 0;
        hi[l] = v - v;
        lo[l] = 0;
      }
    }
  }
  Doubles s = sinKernel(hi, lo), k = cosKernel(hi, lo);
  Words odd = -(quadrant & 1);  // the quadrant's other function
  Words sinSign = (quadrant & 2) << 62, cosSign = ((quadrant + 1) & 2) << 62;
  sinX = flipSign(select(odd, k, s), sinSign);
  cosX = flipSign(select(odd, s, k), cosSign);
  // Below 2^-27, sin x is x (keeping the sign of zero) and cos x is 1.
  Words tiny = less(ax, splat(0x1p-27));
  sinX = select(tiny, x, sinX);
  cosX = select(tiny, splat(1.0), cosX);
}

// e^x of each lane: x = n*ln2 + r, |r| <= ln2/2 (r exact in two parts), e^r by Taylor terms to
// r^14 with 1 + r kept exact, then times 2^n in two steps (so that 2^n never overflows and a
// subnormal result is rounded once).
SINUSFIT_LANE Doubles exp(Doubles x) {
  namespace c = constants;
  Doubles xc = select(less(splat(710.0), x), splat(710.0), x);
  xc = select(less(xc, splat(-746.0)), splat(-746.0), xc);
  Doubles t = xc * c::inverseLn2 + shifter;
  Doubles n = t - shifter;
  Doubles h = xc - n * c::ln2Hi;  // exact: ln2Hi has 42 bits, |n| <= 1077
  Doubles r, rl;
  twoSum(h, -(n * c::ln2Lo), r, rl);
  Doubles p = r * c::exp14 + c::exp13;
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
  Doubles q = (r * r) * (0.5 + r * p);  // e^r - 1 - r
  Doubles one, oneLow;
  twoSum(splat(1.0), r, one, oneLow);
  Doubles y = one + (oneLow + (q + (rl + rl * r)));
  // 2^n as 2^n1 * 2^n2, each built from its exponent bits.
  Doubles n1 = (n * 0.5 + shifter) - shifter;
  Doubles n2 = n - n1;
  Doubles scale1 = fromBits(bitsOf(n1 + (0x1p52 + 1023)) << 52);
  Doubles scale2 = fromBits(bitsOf(n2 + (0x1p52 + 1023)) << 52);
  Doubles out = (y * scale1) * scale2;
  return select(isNan(x), x, out);
}

// sqrt(a^2 + b^2) of each lane, the squares and their sum kept exact in two parts, then
// sqrt(s) corrected by one Newton step; scaled by 2^-600 or 2^600 so that nothing overflows or
// underflows on the way. Inf wins over NaN.
SINUSFIT_LANE Doubles hypot(Doubles a, Doubles b) {
  Doubles x = abs(a), y = abs(b);
  Words swap = less(x, y);
  Doubles big = select(swap, y, x), small = select(swap, x, y);
  Words huge = less(splat(0x1p500), big), little = less(big, splat(0x1p-500));
  Doubles scale = select(huge, splat(0x1p-600), select(little, splat(0x1p600), splat(1.0)));
  Doubles unscale = select(huge, splat(0x1p600), select(little, splat(0x1p-600), splat(1.0)));
  Doubles u = big * scale, v = small * scale;
  Doubles uu, ue, vv, ve, s, se;
  twoProduct(u, u, uu, ue);
  twoProduct(v, v, vv, ve);
  twoSum(uu, vv, s, se);
  Doubles sl = se + (ue + ve);
  Doubles root = sqrt(s);
  Doubles rr, re;
  twoProduct(root, root, rr, re);
  Doubles corrected = root + (((s - rr) - re) + sl) / (root + root);
  Doubles out = select(equal(s, splat(0.0)), root, corrected) * unscale;
  Doubles inf = splat(__builtin_inf());
  out = select(isNan(a) | isNan(b), a + b, out);
  return select(equal(x, inf) | equal(y, inf), inf, out);
}

// atan2(y, x) of each lane: t = min/max of |x|, |y| in two parts; atan t = atan(j/16) + atan u
// with j = round(16t), u = (t - j/16) / (1 + t*j/16) in two parts and |u| <= 1/32, atan u by
// Taylor terms to u^11; then pi/2 - that where |y| > |x|, pi - that where x is negative (the
// sign bit), with the sign of y. Inf and NaN as C's atan2 has them.
SINUSFIT_LANE Doubles atan2(Doubles y, Doubles x) {
  namespace c = constants;
  Doubles ax = abs(x), ay = abs(y);
  Doubles inf = splat(__builtin_inf());
  Words infinite = equal(ax, inf) & equal(ay, inf);
  ax = select(infinite, splat(1.0), ax);
  ay = select(infinite, splat(1.0), ay);
  Words swap = less(ax, ay);
  Doubles big = select(swap, ay, ax), small = select(swap, ax, ay);
  Doubles t = small / big;
  t = select(less(t, splat(2.0)), t, splat(0.0));  // 0/0 and NaN: 0 (NaN is put back below)
  // The quotient's remainder, on operands scaled into range for Dekker's product.
  Words huge = less(splat(0x1p500), big), little = less(big, splat(0x1p-500));
  Doubles scale = select(huge, splat(0x1p-600), select(little, splat(0x1p600), splat(1.0)));
  Doubles m = big * scale, k = small * scale;
  Doubles tp, te;
  twoProduct(t, m, tp, te);
  Doubles tl = ((k - tp) - te) / m;
  tl = select(less(t, splat(0x1p-27)), splat(0.0), tl);
  // atan(j/16) from the table.
  Doubles j16 = t * 16.0 + shifter;
  Words j = bitsOf(j16) & 31;
  Doubles cj = (j16 - shifter) * 0.0625;
  Doubles ah, al;
  for (int l = 0; l < width; ++l) {
    ah[l] = c::atanHi[j[l]];
    al[l] = c::atanLo[j[l]];
  }
  Doubles nh, nl;
  twoSum(t - cj, tl, nh, nl);
  Doubles p, pe, d, de;
  twoProduct(t, cj, p, pe);
  twoSum(splat(1.0), p, d, de);
  Doubles dl = de + (pe + tl * cj);
  Doubles uh = nh / d;
  Doubles q, qe;
  twoProduct(uh, d, q, qe);
  Doubles ul = ((((nh - q) - qe) + nl) - uh * dl) / d;
  Doubles z = uh * uh;
  Doubles poly = z * c::atan11 + c::atan9;
  poly = poly * z + c::atan7;
  poly = poly * z + c::atan5;
  poly = poly * z + c::atan3;
  Doubles s, se;
  twoSum(ah, uh, s, se);
  Doubles low = se + (al + (ul + uh * z * poly));
  // pi/2 - (s + low) where swapped, then pi - that where x is negative.
  Doubles rh, re;
  twoSum(splat(c::halfPiHi), -s, rh, re);
  Doubles rl = re + (c::halfPiLo - low);
  rh = select(swap, rh, s);
  rl = select(swap, rl, low);
  Doubles fh, fe;
  twoSum(splat(c::piHi), -rh, fh, fe);
  Doubles fl = fe + (c::piLo - rl);
  Words negative = -((bitsOf(x) >> 63) & 1);
  rh = select(negative, fh, rh);
  rl = select(negative, fl, rl);
  Doubles out = flipSign(rh + rl, signOf(y));
  return select(isNan(x) | isNan(y), x + y, out);
}

#undef SINUSFIT_LANE

}  // namespace lanes
}  // namespace sinusfit::math
