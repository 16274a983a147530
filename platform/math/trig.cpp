#include "platform/math/trig.h"

#include <cstdint>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/math/constants.h"
#include "platform/math/lanes.h"

namespace sinusfit::math {
namespace {

namespace k = constants;

// a + b exactly as s + e.
inline void twoSum(double a, double b, double& s, double& e) {
  lanes::twoSum(a, b, s, e);
}

inline void twoProduct(double a, double b, double& p, double& e) {
  lanes::twoProduct(a, b, p, e);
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

}  // namespace

// Any finite x (meant for |x| >= lanes::reduceLargeFrom): x = m * 2^e with a 53-bit integer m,
// times a 192-bit window of the bits of 2/pi. Bits of 2/pi before the window make multiples of
// 4 (whole turns); those after it change the fraction by less than 2^-137.
int reduceLarge(double x, double& hi, double& lo) {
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
  twoSum(ph, pe, hi, lo);
  if (negative) {
    hi = -hi;
    lo = -lo;
    quadrant = (4 - quadrant) & 3;
  }
  return quadrant;
}

// One lane's worth of the lane functions: the same operations, so the same bits (two lanes, the
// narrowest vector, which every x86 target with SSE2 holds in one register).
using Pair = lanes::Doubles<2>;

double sin(double x) {
  Pair s, c;
  lanes::sinCos(lanes::splat<Pair>(x), s, c);
  return s[0];
}

double cos(double x) {
  Pair s, c;
  lanes::sinCos(lanes::splat<Pair>(x), s, c);
  return c[0];
}

// exp, atan2 and hypot on one plain double: the same operations again, in scalar registers.
double exp(double x) {
  return lanes::exp(x);
}

double atan2(double y, double x) {
  return lanes::atan2(y, x);
}

double hypot(double x, double y) {
  return lanes::hypot(x, y);
}

}  // namespace sinusfit::math
