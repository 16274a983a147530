// sinusfit::fit with each allocation failing in turn (once, and from that one on): each run
// gives the same tones, warnings and error as without a fault, or std::bad_alloc; the live-array
// count is what it was before; the next call works.
#include <gtest/gtest.h>

#include <sinusfit/fit.h>

#include <cmath>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "tests/reliability/failalloc/failalloc.h"

namespace {

struct Outcome {
  std::vector<double> values;  // amplitude, phase, ... of each tone
  std::vector<std::string> warnings;
  std::string error;  // "bad_alloc", or "identifier: text"
  bool operator==(const Outcome&) const = default;
};

struct Scenario {
  const char* name;
  const char* module;  // null: the default
  std::size_t rows, cols;
  std::vector<double> freqs;
  const char* expectedError;  // identifier, null for success
};

void PrintTo(const Scenario& s, std::ostream* os) {
  *os << s.name;
}

Outcome run(const Scenario& s, const std::vector<double>& data) {
  Outcome o;
  sinusfit::Options options{s.module ? s.module : "", [&](const mexhost::Diagnostic& d) {
                              o.warnings.push_back(d.id + ": " + d.message);
                            }};
  try {
    for (const sinusfit::Tone& t : sinusfit::fit(data, s.rows, s.cols, 1000.0, s.freqs, options)) {
      o.values.push_back(t.amplitude);
      o.values.push_back(t.phase);
    }
  } catch (const std::bad_alloc&) {
    o.error = "bad_alloc";
  } catch (const sinusfit::ModuleError& e) {
    o.error = e.identifier() + ": " + e.what();
  }
  return o;
}

const Scenario scenarios[] = {
    {"fit", nullptr, 8, 2, {125.0, 250.0}, nullptr},
    {"warning", nullptr, 10, 3, {50.0}, nullptr},
    {"module_error", REFUSING_MODULE_PATH, 4, 2, {100.0, 200.0}, "sinusfit:error"},
};

class FitFailure : public ::testing::TestWithParam<Scenario> {};

void failEachAllocation(const Scenario& s, bool persistent) {
  std::vector<double> data(s.rows * s.cols);
  for (std::size_t k = 0; k < data.size(); ++k)
    data[k] = 3 * std::cos(2 * M_PI * 125 * static_cast<double>(k) / 1000.0 + 0.5);
  Outcome expected = run(s, data);  // loads the module: its constants stay alive from here on
  ASSERT_EQ(expected.error.empty(), s.expectedError == nullptr) << expected.error;
  if (s.expectedError) {
    ASSERT_TRUE(expected.error.starts_with(s.expectedError)) << expected.error;
  }
  std::size_t live = mexhost::liveArrays();
  std::size_t k = 1;
  for (;; ++k) {
    failalloc::start(k, persistent);
    Outcome got = run(s, data);
    failalloc::stop();
    if (!failalloc::failed()) {
      EXPECT_EQ(got, expected);
      break;
    }
    if (got != expected) {
      EXPECT_EQ(got.error, "bad_alloc") << "allocation " << k;
    }
    EXPECT_EQ(mexhost::liveArrays(), live) << "allocation " << k << " left arrays alive";
    EXPECT_EQ(run(s, data), expected) << "the call after allocation " << k << " failed";
    if (::testing::Test::HasFailure()) break;
  }
  std::printf("allocation points: fit %-24s %zu\n", s.name, k - 1);
  EXPECT_GT(k, 1u);
}

TEST_P(FitFailure, OneAllocationFails) {
  failEachAllocation(GetParam(), false);
}

TEST_P(FitFailure, EveryAllocationFromOneOnFails) {
  failEachAllocation(GetParam(), true);
}

INSTANTIATE_TEST_SUITE_P(Paths, FitFailure, ::testing::ValuesIn(scenarios),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
