// Fits a tone of amplitude 3 and phase 0.5 at 125 Hz, sampled at 1 kHz for 8 samples.
#include <sinusfit/fit.h>

#include <cmath>
#include <cstdio>
#include <exception>
#include <numbers>
#include <vector>

int main(int argc, char** argv) {
  std::vector<double> x(8);
  for (std::size_t k = 0; k < x.size(); ++k)
    x[k] = 3 * std::cos(2 * std::numbers::pi * 125 * k / 1000.0 + 0.5);
  try {
    sinusfit::Tone t = sinusfit::fit(x, 1000.0, 125.0, {.modulePath = argc > 1 ? argv[1] : ""});
    std::printf("A = %.6g\nphi = %.6g\n", t.amplitude, t.phase);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
}
