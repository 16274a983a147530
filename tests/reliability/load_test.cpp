// The error paths under load: 100,000 calls that alternate a fit, the estimator's own error,
// a missing input, mismatched sizes and a fit with a warning. Afterwards as many arrays are
// alive as before, and the process has not grown.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <string>

#include "tests/reliability/resident.h"
#include "tests/support.h"

using namespace testing_support;

namespace {

TEST(LoadTest, HundredThousandCallsOnTheErrorPathsLeaveNothingBehind) {
  using std::numbers::pi;
  auto module = mexhost::Module::load(modulePath());
  Arrays arrays;
  std::vector<double> s8 = {0, 1, 2, 3, 4, 5, 6, 7}, t8, s10, t10;
  for (double s : s8) t8.push_back(3 * std::cos(pi / 4 * s + 0.5));
  for (int s = 0; s < 10; ++s) {
    s10.push_back(s);
    t10.push_back(3 * std::cos(pi / 4 * s + 0.5));
  }
  ArrayHandle target = arrays.row(t8), support = arrays.row(s8), frq = arrays.scalar(pi / 4);
  ArrayHandle fractional = arrays.row({0, 0.5, 1, 1.5, 2, 2.5, 3, 3.5});
  ArrayHandle longTarget = arrays.row(t10), longSupport = arrays.row(s10);
  ArrayHandle shortSupport = arrays.row({0, 1, 2});
  struct Kind {
    const char* name;
    std::vector<ArrayHandle> in;
    const char* error;  // null: a fit
    std::size_t warnings;
  } kinds[] = {
      {"fit", {target, support, frq}, nullptr, 0},
      {"fractional support", {target, fractional, frq}, "error", 0},
      {"missing frq", {target, support}, "undefinedArgument", 0},
      {"size mismatch", {target, shortSupport, frq}, "sizeMismatch", 0},
      {"fit with a warning", {longTarget, longSupport, frq}, nullptr, 1},
  };
  constexpr int kindCount = sizeof kinds / sizeof kinds[0];
  int wrong = 0;
  auto run = [&](int calls) {
    for (int k = 0; k < calls; ++k) {
      const Kind& kind = kinds[k % kindCount];
      auto r = module->call("sinusfit", 2, kind.in);
      bool expected = kind.error ? !r.ok() && r.error->id == kind.error
                                 : r.ok() && r.outputs.size() == 2 &&
                                       std::abs(mexhost::view(r.outputs[0]).re[0] - 3) < 0.1;
      if (!expected || r.warnings.size() != kind.warnings) ++wrong;
      for (ArrayHandle h : r.outputs) mexhost::destroyArray(h);
    }
  };
  run(5000);  // the allocator and the handle table reach their working size
  std::size_t liveBefore = mexhost::liveArrays();
  long rssBefore = residentKiB();
  constexpr int calls = 100000;
  run(calls);
  std::size_t liveAfter = mexhost::liveArrays();
  long rssAfter = residentKiB();
  std::printf(
      "load: %d calls; live arrays %zu before, %zu after; VmRSS %ld KiB before, %ld KiB "
      "after (%+ld KiB)\n",
      calls, liveBefore, liveAfter, rssBefore, rssAfter, rssAfter - rssBefore);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(liveAfter, liveBefore);
  ASSERT_GT(rssBefore, 0);
#ifndef UNDER_SANITIZER  // their allocators hold freed memory back on purpose
  EXPECT_LE(rssAfter - rssBefore, 1024) << "the process grew by more than 1 MiB";
#endif
}

}  // namespace
