#include "platform/math/trig.h"

#include <cstdint>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/math/constants.h"

namespace sinusfit::math {
namespace {

namespace k = constants;

struct Reduced {
  int quadrant;  // x = (4m + quadrant) * pi/2 + (hi + lo)
  double hi, lo;
};

// a + b exactly as s + e.
inline void twoSum(double a, double b, double& s, double& e) {
  s = a + b;
  double bb = s - a;
  e = (a - (s - bb)) + (b - bb);
}

// a * b exactly as p + e (Dekker's product, without a fused multiply-add).
inline void twoProduct(double a, double b, double& p, double& e) {
  constexpr double splitter = 134217729.0;  // 2^27 + 1
  p = a * b;
  double ta = splitter * a, tb = splitter * b;
  double ah = ta - (ta - a), al = a - ah;
  double bh = tb - (tb - b), bl = b - bh;
  e = ((ah * bh - p) + ah * bl + al * bh) + al * bl;
}

// |x| < 2^20 * pi/2: n = round(x * 2/pi) and x - n*pi/2, with n*pi/2 in four pieces of which
// the first three multiply exactly.
Reduced reduceMedium(double x) {
  constexpr double shifter = 0x1.8p52;
  double n = (x * k::twoOverPi + shifter) - shifter;
  double r = x - n * k::halfPi1;  // exact
  double s1, e1, s2, e2;
  twoSum(r, -n * k::halfPi2, s1, e1);
  twoSum(s1, -n * k::halfPi3, s2, e2);
  double tail = (e1 + e2) - n * k::halfPi4;
  Reduced out;
  twoSum(s2, tail, out.hi, out.lo);
  out.quadrant = static_cast<int>(static_cast<int64_t>(n) & 3);
  return out;
}

// 64 bits of the 256-bit number p (p[0] least significant) starting at bit `at`.
uint64_t bitsAt(const uint64_t p[4], int at) {
  if (at < 0) return at > -64 ? p[0] << -at : 0;
  int word = at / 64, shift = at % 64;
  uint64_t low = word < 4 ? p[word] >> shift : 0;
  uint64_t high = (shift && word + 1 < 4) ? p[word + 1] << (64 - shift) : 0;
  return low | high;
}

// 64 x 64 -> 128 bits, without a 128-bit type (32-bit targets have none).
inline void multiply64(uint64_t a, uint64_t b, uint64_t& hi, uint64_t& lo) {
  uint64_t a0 = a & 0xffffffffu, a1 = a >> 32, b0 = b & 0xffffffffu, b1 = b >> 32;
  uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
  uint64_t middle = (p00 >> 32) + (p01 & 0xffffffffu) + (p10 & 0xffffffffu);
  lo = (middle << 32) | (p00 & 0xffffffffu);
  hi = p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32);
}

// Any finite |x| >= 2^20 * pi/2: x = m * 2^e with a 53-bit integer m, times a 192-bit window
// of the bits of 2/pi. Bits of 2/pi before the window make multiples of 4 (whole turns); those
// after it change the fraction by less than 2^-137.
Reduced reduceLarge(double x) {
  uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  bool negative = bits >> 63;
  int biased = static_cast<int>((bits >> 52) & 0x7ff);
  uint64_t m = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
  int e = biased - 1075;
  int skip = e - 2 > 0 ? e - 2 : 0;  // window: bits skip+1 .. skip+192 of 2/pi
  uint64_t window[3];                // window[0] least significant
  for (int w = 0; w < 3; ++w) {
    int first = skip + 64 * (2 - w);  // bits first+1 .. first+64
    int word = first / 64, shift = first % 64;
    uint64_t high = k::twoOverPiBits[word] << shift;
    uint64_t low = shift ? k::twoOverPiBits[word + 1] >> (64 - shift) : 0;
    window[w] = high | low;
  }
  // p = m * window, 245 bits; x * 2/pi = p * 2^(e - skip - 192), modulo 4.
  uint64_t p[4] = {0, 0, 0, 0};
  for (int w = 0; w < 3; ++w) {
    uint64_t hi, lo;
    multiply64(m, window[w], hi, lo);
    uint64_t before = p[w];
    p[w] += lo;
    uint64_t carry = p[w] < before;
    before = p[w + 1];
    p[w + 1] += hi + carry;
    if (p[w + 1] < before) {
      for (int c = w + 2; c < 4 && ++p[c] == 0; ++c) {
      }
    }
  }
  int point = skip + 192 - e;  // the binary point of p
  int quadrant = static_cast<int>(bitsAt(p, point) & 3);
  // The fraction, 192 bits (the last few below p's lowest are zero).
  uint64_t f[3] = {bitsAt(p, point - 64), bitsAt(p, point - 128), bitsAt(p, point - 192)};
  bool upper = f[0] >> 63;  // fraction >= 1/2: the nearer multiple is the next one
  if (upper) {
    quadrant = (quadrant + 1) & 3;
    for (uint64_t& w : f) w = ~w;
    for (int w = 2; w >= 0 && ++f[w] == 0; --w) {
    }
  }
  // Normalised, so that the double-double keeps 106 significant bits however small it is.
  int zeros = 0;
  while (zeros < 128 && !(f[0] >> 63)) {
    f[0] = (f[0] << 1) | (f[1] >> 63);
    f[1] = (f[1] << 1) | (f[2] >> 63);
    f[2] <<= 1;
    ++zeros;
  }
  double a = std::ldexp(static_cast<double>(f[0] >> 11), -53 - zeros);
  double b = std::ldexp(static_cast<double>(((f[0] & 0x7ff) << 53) | (f[1] >> 11)), -117 - zeros);
  double fh, fl;
  twoSum(a, b, fh, fl);
  if (upper) fh = -fh, fl = -fl;
  // y = f * pi/2 in double-double.
  double ph, pe;
  twoProduct(fh, k::halfPiHi, ph, pe);
  pe += fh * k::halfPiLo + fl * k::halfPiHi;
  Reduced out;
  twoSum(ph, pe, out.hi, out.lo);
  out.quadrant = quadrant;
  if (negative) {
    out.hi = -out.hi;
    out.lo = -out.lo;
    out.quadrant = (4 - out.quadrant) & 3;
  }
  return out;
}

Reduced reduce(double x) {
  constexpr double medium = 0x1p20 * 1.5707963267948966;
  double ax = x < 0 ? -x : x;
  if (ax <= 0.7853981633974483) return {0, x, 0.0};
  if (ax < medium) return reduceMedium(x);
  return reduceLarge(x);
}

// Taylor coefficients (-1)^k / (2k+1)! and (-1)^k / (2k)!: on |y| <= pi/4 (a little more, at
// the reduction's rounding) the first neglected terms are below 2^-80 relative.
constexpr double inverseFactorial(int n) {
  double f = 1;
  for (int i = 2; i <= n; ++i) f *= i;
  return 1 / f;
}

// sin(hi + lo) for |hi + lo| <= about pi/4.
double sinKernel(double hi, double lo) {
  double z = hi * hi;
  double p = 0;
  for (int n = 21; n >= 5; n -= 2) p = p * z + ((n / 2) % 2 ? -1 : 1) * inverseFactorial(n);
  p = p * z - inverseFactorial(3);  // sin(h) = h + h^3 * p
  return hi + (hi * z * p + lo * (1 - 0.5 * z));
}

// cos(hi + lo) for |hi + lo| <= about pi/4: 1 - h^2/2 with the rounding of both the square
// and the subtraction carried along.
double cosKernel(double hi, double lo) {
  double zh, zl;
  twoProduct(hi, hi, zh, zl);
  double q = 0;
  for (int n = 22; n >= 4; n -= 2) q = q * zh + ((n / 2) % 2 ? -1 : 1) * inverseFactorial(n);
  double hz = 0.5 * zh;
  double w = 1 - hz;
  double tail = (((1 - w) - hz) - 0.5 * zl) + (zh * zh * q - hi * lo);
  return w + tail;
}

}  // namespace

double sin(double x) {
  if (!(x - x == 0)) return x - x;           // NaN, Inf: NaN
  if ((x < 0 ? -x : x) < 0x1p-27) return x;  // keeps the sign of zero
  Reduced r = reduce(x);
  switch (r.quadrant) {
    case 0:
      return sinKernel(r.hi, r.lo);
    case 1:
      return cosKernel(r.hi, r.lo);
    case 2:
      return -sinKernel(r.hi, r.lo);
    default:
      return -cosKernel(r.hi, r.lo);
  }
}

double cos(double x) {
  if (!(x - x == 0)) return x - x;
  if ((x < 0 ? -x : x) < 0x1p-27) return 1.0;
  Reduced r = reduce(x);
  switch (r.quadrant) {
    case 0:
      return cosKernel(r.hi, r.lo);
    case 1:
      return -sinKernel(r.hi, r.lo);
    case 2:
      return -cosKernel(r.hi, r.lo);
    default:
      return sinKernel(r.hi, r.lo);
  }
}

}  // namespace sinusfit::math
