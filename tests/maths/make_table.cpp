// Writes the maths accuracy table (table.txt) from this machine's C library: run on Linux with
// glibc, whose sin, cos, exp, atan2 and hypot are the reference. Inputs are pseudo-random over
// many magnitudes, with the neighbours of multiples of pi/2 where the reduction loses most.
//   make_table > tests/maths/table.txt
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

namespace {
// The bits of a double as 16 hexadecimal digits: read back exactly by any C library.
std::string bits(double x) {
  uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIx64, b);
  return text;
}
}  // namespace

int main() {
  std::mt19937_64 random(20261223);
  auto uniform = [&](double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(random);
  };
  std::printf(
      "# function, arguments, glibc's result(s); each double as the 16 hex digits of its bits\n");
  const double bands[][2] = {{-1, 1},     {-10, 10},  {-100, 100}, {-1e4, 1e4},
                             {-1e6, 1e6}, {1e6, 1e9}, {1e9, 1e22}};
  for (const auto& band : bands) {
    for (int i = 0; i < 220; ++i) {
      double x = uniform(band[0], band[1]);
      std::printf("trig %s %s %s\n", bits(x).c_str(), bits(std::sin(x)).c_str(),
                  bits(std::cos(x)).c_str());
    }
  }
  for (int i = 0; i < 200; ++i) {  // up to the largest doubles
    double x = std::ldexp(uniform(0.5, 1), static_cast<int>(uniform(70, 1024)));
    if (i % 2) x = -x;
    std::printf("trig %s %s %s\n", bits(x).c_str(), bits(std::sin(x)).c_str(),
                bits(std::cos(x)).c_str());
  }
  const double halfPi = 1.5707963267948966;
  for (int i = 0; i < 200; ++i) {  // next to k * pi/2
    double k = std::floor(uniform(1, i < 100 ? 1e3 : 1e6));
    double x = k * halfPi;
    if (i % 3 == 1) x = std::nextafter(x, 0.0);
    if (i % 3 == 2) x = std::nextafter(x, 1e300);
    std::printf("trig %s %s %s\n", bits(x).c_str(), bits(std::sin(x)).c_str(),
                bits(std::cos(x)).c_str());
  }
  for (int i = 0; i < 300; ++i) {
    double x = uniform(-745, 710);
    std::printf("exp %s %s\n", bits(x).c_str(), bits(std::exp(x)).c_str());
  }
  for (int i = 0; i < 300; ++i) {
    double y = std::ldexp(uniform(-1, 1), static_cast<int>(uniform(-30, 30)));
    double x = std::ldexp(uniform(-1, 1), static_cast<int>(uniform(-30, 30)));
    std::printf("atan2 %s %s %s\n", bits(y).c_str(), bits(x).c_str(),
                bits(std::atan2(y, x)).c_str());
  }
  for (int i = 0; i < 300; ++i) {
    double a = std::ldexp(uniform(-1, 1), static_cast<int>(uniform(-500, 500)));
    double b = std::ldexp(uniform(-1, 1), static_cast<int>(uniform(-500, 500)));
    if (i % 2) b = a * uniform(0.1, 10);
    std::printf("hypot %s %s %s\n", bits(a).c_str(), bits(b).c_str(),
                bits(std::hypot(a, b)).c_str());
  }
  return 0;
}
