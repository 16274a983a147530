// A host that loads and unloads the module many times: each unload also unloads the runtime's
// arithmetic library that the module brought in, and gives back everything it held.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "tests/reliability/resident.h"
#include "tests/support.h"

using namespace testing_support;

namespace {

TEST(UnloadTest, LoadingAndUnloadingManyTimesLeavesNothingBehind) {
  const std::size_t n = 20000;
  std::vector<double> t(n), s(n);
  for (std::size_t k = 0; k < n; ++k) {
    s[k] = static_cast<double>(k);
    t[k] = std::cos(0.01 * s[k]);
  }
  double w = 0.01;
  Arrays arrays;
  std::vector<ArrayHandle> in = {arrays.row(t), arrays.row(s), arrays.scalar(w)};
  auto cycle = [&] {
    auto module = mexhost::Module::load(modulePath());
    auto r = module->call("sinusfit", 2, in);
    ASSERT_TRUE(r.ok());
    for (ArrayHandle h : r.outputs) mexhost::destroyArray(h);
  };
  for (int k = 0; k < 20; ++k) cycle();
  std::size_t live = mexhost::liveArrays();
  long before = residentKiB();
  constexpr int cycles = 300;
  for (int k = 0; k < cycles; ++k) cycle();
  long after = residentKiB();
  std::printf(
      "unload: %d load-call-unload cycles; VmRSS %ld KiB before, %ld KiB after (%+ld KiB)\n",
      cycles, before, after, after - before);
  EXPECT_EQ(mexhost::liveArrays(), live);
#ifndef UNDER_SANITIZER
  EXPECT_LE(after - before, 1024) << "the process grew by more than 1 MiB";
#endif
}

}  // namespace
