// sinusfit::fit (<sinusfit/fit.h>): values against the sum C = sum x_k exp(-i w k) over
// positions 0..N-1, the result's order, the arguments it refuses, the module's errors and
// warnings, and arrays left alive on every path.
#include <gtest/gtest.h>

#include <sinusfit/fit.h>

#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr double pi = std::numbers::pi;

std::vector<double> noise(std::size_t n, unsigned seed) {
  std::vector<double> x(n);
  unsigned s = seed;
  for (double& v : x) {
    s = s * 1103515245u + 12345u;
    v = static_cast<double>((s >> 8) % 20001) / 10000.0 - 1.0;
  }
  return x;
}

// The fit from first principles: A = 2|C|/N, phi = atan2(Im C, Re C).
sinusfit::Tone expected(const double* x, std::size_t n, double w) {
  std::complex<double> c = 0;
  for (std::size_t k = 0; k < n; ++k)
    c += x[k] * std::exp(std::complex<double>(0, -w * static_cast<double>(k)));
  return {2 * std::abs(c) / static_cast<double>(n), std::atan2(c.imag(), c.real())};
}

struct Collected {
  std::vector<mexhost::Diagnostic> warnings;
  sinusfit::Options options(std::string modulePath = {}) {
    return {std::move(modulePath), [this](const mexhost::Diagnostic& d) { warnings.push_back(d); }};
  }
};

const char* const wholePeriods = "\"target\" does not contain an integral number of periods.";

// A tone over whole periods: 125 Hz at 1 kHz for 8 samples is one period.
TEST(Fit, OneToneInHz) {
  std::vector<double> x(8);
  for (std::size_t k = 0; k < 8; ++k) x[k] = 3 * std::cos(2 * pi * 125 * k / 1000.0 + 0.5);
  Collected c;
  sinusfit::Tone t = sinusfit::fit(x, 1000.0, 125.0, c.options());
  EXPECT_NEAR(t.amplitude, 3, 1e-12);
  EXPECT_NEAR(t.phase, 0.5, 1e-12);
  EXPECT_TRUE(c.warnings.empty());
}

// Channels x frequencies through each overload, in the order result[c * F + f], each against
// the sum; the whole-periods warning once per call, whatever the number of channels.
TEST(Fit, ChannelsTimesFrequencies) {
  const std::size_t rows = 37, cols = 3;
  const double rate = 250.0;
  const std::vector<double> freqs = {1.0, 17.5, 60.0, 124.0};
  std::vector<double> data = noise(rows * cols, 7);
  Collected c;
  std::vector<sinusfit::Tone> all = sinusfit::fit(data, rows, cols, rate, freqs, c.options());
  ASSERT_EQ(all.size(), cols * freqs.size());
  ASSERT_EQ(c.warnings.size(), 1u);
  EXPECT_EQ(c.warnings[0].id, "warning");
  EXPECT_EQ(c.warnings[0].message, wholePeriods);
  for (std::size_t ch = 0; ch < cols; ++ch) {
    std::span<const double> channel(data.data() + ch * rows, rows);
    std::vector<sinusfit::Tone> one = sinusfit::fit(channel, rate, freqs, c.options());
    for (std::size_t f = 0; f < freqs.size(); ++f) {
      sinusfit::Tone want = expected(channel.data(), rows, 2 * pi * freqs[f] / rate);
      const sinusfit::Tone& got = all[ch * freqs.size() + f];
      EXPECT_NEAR(got.amplitude, want.amplitude, 1e-12) << "channel " << ch << ", " << freqs[f];
      EXPECT_NEAR(got.phase, want.phase, 1e-12) << "channel " << ch << ", " << freqs[f] << " Hz";
      sinusfit::Tone single = sinusfit::fit(channel, rate, freqs[f], c.options());
      EXPECT_EQ(one[f].amplitude, got.amplitude);
      EXPECT_EQ(single.phase, got.phase);
    }
  }
}

TEST(Fit, EmptyChannelsOrFrequencies) {
  const std::vector<double> none;
  EXPECT_TRUE(sinusfit::fit(none, 5, 0, 10.0, std::vector<double>{1.0}).empty());
  std::vector<double> x = noise(5, 1);
  EXPECT_TRUE(sinusfit::fit(x, 10.0, none).empty());
}

// What the arguments cannot be: refused before anything is made.
TEST(Fit, ArgumentsRefused) {
  std::vector<double> x = noise(6, 2), f = {1.0};
  std::size_t live = mexhost::liveArrays();
  struct Case {
    const char* what;
    std::size_t rows, cols;
    double rate;
  } cases[] = {
      {"no samples", 0, 0, 10},
      {"rows x cols is not the size", 4, 2, 10},
      {"rows x cols is larger", 6, 2, 10},
      {"a zero rate", 6, 1, 0},
      {"a negative rate", 6, 1, -5},
      {"a NaN rate", 6, 1, NAN},
      {"an infinite rate", 6, 1, INFINITY},
  };
  for (const Case& c : cases) {
    std::span<const double> data(x.data(), c.rows == 0 ? 0 : x.size());
    EXPECT_THROW(sinusfit::fit(data, c.rows, c.cols, c.rate, f), std::invalid_argument) << c.what;
  }
  EXPECT_THROW(sinusfit::fit(std::span<const double>(), 10.0, 1.0), std::invalid_argument);
  EXPECT_EQ(mexhost::liveArrays(), live);
}

TEST(Fit, ModuleNotFound) {
  std::vector<double> x = noise(4, 3);
  EXPECT_THROW(sinusfit::fit(x, 10.0, 1.0, {.modulePath = "no/such/module.so"}),
               mexhost::LoadError);
}

// The default module (beside libmexhost) is the build's sinusfit.so, and naming that file
// shares the same load.
TEST(Fit, DefaultModuleIsTheOneBesideTheHost) {
  std::vector<double> x = noise(16, 4);
  Collected c;
  sinusfit::Tone byDefault = sinusfit::fit(x, 8.0, 1.0, c.options());
  sinusfit::Tone named = sinusfit::fit(x, 8.0, 1.0, c.options(SINUSFIT_MODULE_PATH));
  EXPECT_EQ(byDefault.amplitude, named.amplitude);
  EXPECT_EQ(byDefault.phase, named.phase);
}

// The module's error: its text and "function:category"; the warnings before it still come,
// and no array stays alive.
TEST(Fit, ModuleErrorAndWarnings) {
  std::vector<double> x = noise(4, 5);
  Collected c;
  std::vector<sinusfit::Tone> ok =
      sinusfit::fit(x, 4.0, std::vector<double>{0.25, 0.5}, c.options(REFUSING_MODULE_PATH));
  ASSERT_EQ(ok.size(), 2u);  // the module answers A = w, phi = -w
  EXPECT_NEAR(ok[0].amplitude, pi / 8, 1e-15);
  EXPECT_NEAR(ok[1].phase, -pi / 4, 1e-15);
  ASSERT_EQ(c.warnings.size(), 1u) << "the same warning twice";
  EXPECT_EQ(c.warnings[0].message, "refusing: every call warns");

  c.warnings.clear();
  std::size_t live = mexhost::liveArrays();
  try {
    sinusfit::fit(x, 4.0, std::vector<double>{0.5, 1.0}, c.options(REFUSING_MODULE_PATH));
    ADD_FAILURE() << "no error";
  } catch (const sinusfit::ModuleError& e) {
    EXPECT_EQ(e.identifier(), "sinusfit:error");
    EXPECT_STREQ(e.what(), "refusing: the frequency is above 1 rad per sample");
  }
  EXPECT_EQ(c.warnings.size(), 1u);
  EXPECT_EQ(mexhost::liveArrays(), live);
}

// A warning callback that throws: the exception reaches the caller, nothing stays alive.
TEST(Fit, ThrowingWarningCallback) {
  std::vector<double> x = noise(4, 6);
  Collected c;
  sinusfit::fit(x, 4.0, 0.5, c.options(REFUSING_MODULE_PATH));  // loaded: its constants live
  std::size_t live = mexhost::liveArrays();
  sinusfit::Options o{REFUSING_MODULE_PATH,
                      [](const mexhost::Diagnostic&) { throw std::runtime_error("stop"); }};
  EXPECT_THROW(sinusfit::fit(x, 4.0, 0.5, o), std::runtime_error);
  EXPECT_EQ(mexhost::liveArrays(), live);
}

TEST(Fit, WarningsGoToStandardErrorByDefault) {
  std::vector<double> x = noise(10, 8);
  testing::internal::CaptureStderr();
  sinusfit::fit(x, 10.0, std::vector<double>{1.0, 2.0});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, std::string("warning: ") + wholePeriods + "\n");
}

}  // namespace
