// Resource limits: allocations that cannot be satisfied, inside a whole sinusfit call, inside
// the initialisers and in the real allocator, and lengths that do not fit 32 bits. Each is an
// error of the call with nothing left behind, and the next call runs normally.
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#if defined(__linux__)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "platform/arrays/testing.h"
#include "tests/reliability/hostile_modules.h"
#include "tests/sanitizer.h"
#include "tests/support.h"

using namespace testing_support;

// Under the sanitizers, an allocation too large to satisfy returns null, as malloc does.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}
extern "C" const char* __tsan_default_options() {
  return "allocator_may_return_null=1";
}

namespace {

struct AllocationLimit {
  explicit AllocationLimit(std::size_t bytes) {
    arrays::Guard guard;
    arrays::testing::setAllocationLimit(bytes);
  }
  ~AllocationLimit() {
    arrays::Guard guard;
    arrays::testing::setAllocationLimit(std::numeric_limits<std::size_t>::max());
  }
};

TEST(LimitsTest, OutOfMemoryInsideSinusfitIsTheCallsErrorAndLeavesNothing) {
  auto module = mexhost::Module::load(modulePath());
  Arrays arrays;
  const std::size_t n = 100000;
  std::vector<double> t(n), s(n);
  for (std::size_t k = 0; k < n; ++k) {
    s[k] = static_cast<double>(k);
    t[k] = std::cos(std::numbers::pi / 4 * s[k] + 0.5);
  }
  std::vector<ArrayHandle> real = {arrays.row(t), arrays.row(s),
                                   arrays.scalar(std::numbers::pi / 4)};
  std::vector<std::complex<double>> z(n);
  for (std::size_t k = 0; k < n; ++k) z[k] = {t[k], -t[k]};
  std::vector<ArrayHandle> complex = {arrays.complex(1, n, z), real[1], real[2]};
  std::size_t before = mexhost::liveArrays();
  // From nothing at all to just short of one column of the signal: the call fails at a
  // different allocation as the limit grows, and each failure unwinds the same way.
  for (std::size_t limit : {std::size_t{0}, std::size_t{8}, std::size_t{16}, std::size_t{4096},
                            n * sizeof(double) / 2, n * sizeof(double) - 1}) {
    for (const auto* in : {&real, &complex}) {
      SCOPED_TRACE(limit);
      mexhost::CallResult r;
      {
        AllocationLimit scope(limit);
        r = module->call("sinusfit", 2, *in);
      }
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error->id, "outOfMemory");
      EXPECT_EQ(r.error->message, "out of memory");
      EXPECT_TRUE(r.outputs.empty());
      EXPECT_EQ(mexhost::liveArrays(), before);
      EXPECT_EQ(arrays::testing::underGuard(arrays::contextDepth), 0u);
    }
  }
  auto r = module->call("sinusfit", 2, real);
  ASSERT_TRUE(r.ok());
  arrays.adopt(r);
  EXPECT_NEAR(scalarOf(r.outputs[0]), 1, 1e-12);
  EXPECT_NEAR(scalarOf(r.outputs[1]), 0.5, 1e-12);
}

TEST(LimitsTest, OutOfMemoryInTheInitialisersIsALoadErrorAndLeavesNothing) {
  std::size_t before = mexhost::liveArrays();
  {
    AllocationLimit scope(0);
    try {
      mexhost::Module::load(modulePath());
      FAIL() << "the initialisers ran without memory";
    } catch (const mexhost::LoadError& e) {
      EXPECT_EQ(std::string(e.what()),
                "module '" + modulePath() + "': initialiser 1 raised an error: out of memory");
    }
  }
  EXPECT_EQ(mexhost::liveArrays(), before);
  auto module = mexhost::Module::load(modulePath());
  EXPECT_TRUE(module->initialized());
}

TEST(LimitsTest, TheRealAllocatorRunningOutIsOutOfMemoryToo) {
  auto module = mexhost::Module::load(hostile("none"));
  Arrays arrays;
  // 2^45 rows of doubles: more than any machine here has, but no overflow on the way.
  for (double rows : {std::ldexp(1.0, 45), 1e14}) {
    ArrayHandle in = arrays.scalar(rows);
    std::size_t before = mexhost::liveArrays();
    auto r = module->call("allocates", 1, std::vector<ArrayHandle>{in});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->id, "outOfMemory");
    EXPECT_EQ(mexhost::liveArrays(), before);
  }
  auto small = module->call("allocates", 1, std::vector<ArrayHandle>{arrays.scalar(3)});
  ASSERT_TRUE(small.ok());
  arrays.adopt(small);
  EXPECT_EQ(mexhost::view(small.outputs[0]).rows, 3u);
}

TEST(LimitsTest, LengthsBeyond32BitsAreAnErrorOfTheCall) {
  auto module = mexhost::Module::load(hostile("none"));
  std::size_t before = mexhost::liveArrays();
  constexpr std::size_t max32 = std::numeric_limits<int32_t>::max();
  constexpr std::size_t widest = std::numeric_limits<std::size_t>::max();  // 32 or 64 bits
  struct Case {
    std::size_t rows, cols;
    std::string error;  // empty: the length fits
  } cases[] = {
      {max32, 1, ""},
      {1, max32, ""},
      {max32 + 1, 1, "mclLengthInt: the length 2147483648 does not fit in a 32-bit integer"},
      {3, widest,
       "mclLengthInt: the length " + std::to_string(widest) + " does not fit in a 32-bit integer"},
      {widest, 0, ""},  // empty: its length is 0 whatever the other size
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols));
    ArrayHandle shape =
        arrays::testing::underGuard([&] { return arrays::testing::makeShapeOnly(c.rows, c.cols); });
    auto r = module->call("lengthOf", 1, std::vector<ArrayHandle>{shape});
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error->id, "lengthOverflow");
      EXPECT_EQ(r.error->message, c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error->message;
      EXPECT_EQ(scalarOf(r.outputs[0]), c.rows && c.cols ? static_cast<double>(max32) : 0.0);
      mexhost::destroyArray(r.outputs[0]);
    }
    mexhost::destroyArray(shape);
    EXPECT_EQ(mexhost::liveArrays(), before);
  }
  // sinusfit meets such an array as data it cannot read, before it asks for any length.
  auto sinusfit = mexhost::Module::load(modulePath());
  ArrayHandle shape =
      arrays::testing::underGuard([&] { return arrays::testing::makeShapeOnly(max32 + 1, 1); });
  auto r = sinusfit->call("sinusfit", 2, std::vector<ArrayHandle>{shape, shape, shape});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->id, "badOperand");
  mexhost::destroyArray(shape);
}

// The store runs out of slots: making an array fails as out of memory, and so does a call that
// needs one more, while every array made before keeps its values; once some are destroyed, calls
// run again. The limit is a few chunks, so that the store makes new chunks on the way.
TEST(LimitsTest, RunningOutOfArraysIsOutOfMemoryAndTheArraysMadeStay) {
  auto module = mexhost::Module::load(modulePath());
  const std::size_t n = 64;
  std::vector<double> t(n), s(n);
  for (std::size_t k = 0; k < n; ++k) {
    s[k] = static_cast<double>(k);
    t[k] = std::cos(std::numbers::pi / 4 * s[k] + 0.5);
  }
  Arrays inputs;
  std::vector<ArrayHandle> in = {inputs.row(t), inputs.row(s), inputs.scalar(std::numbers::pi / 4)};
  std::size_t before = mexhost::liveArrays();
  arrays::testing::underGuard([] { arrays::testing::setSlotLimit(4 * 1024 + 100); });
  std::vector<ArrayHandle> made;
  bool ranOut = false;
  for (std::size_t k = 0; k < 5 * 1024 && !ranOut; ++k) {
    double value = static_cast<double>(k);
    try {
      made.push_back(mexhost::makeReal(1, 1, &value));
    } catch (const std::bad_alloc&) {
      ranOut = true;
    }
  }
  ASSERT_TRUE(ranOut);
  ASSERT_GT(made.size(), 3 * 1024u);
  auto r = module->call("sinusfit", 2, in);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->id, "outOfMemory");
  EXPECT_EQ(r.error->message, "out of memory: too many arrays");
  EXPECT_EQ(mexhost::liveArrays(), before + made.size());
  for (std::size_t k = 0; k < made.size(); ++k) {
    ASSERT_EQ(scalarOf(made[k]), static_cast<double>(k));
  }
  // Enough for a call on every platform (32-bit ones reuse a slot only once 256 are free).
  const std::size_t freed = 400;
  for (std::size_t k = 0; k < freed; ++k) mexhost::destroyArray(made[k]);
  r = module->call("sinusfit", 2, in);
  ASSERT_TRUE(r.ok()) << r.error->message;
  EXPECT_NEAR(scalarOf(r.outputs[0]), 1, 1e-12);
  EXPECT_NEAR(scalarOf(r.outputs[1]), 0.5, 1e-12);
  for (ArrayHandle h : r.outputs) mexhost::destroyArray(h);
  for (std::size_t k = freed; k < made.size(); ++k) mexhost::destroyArray(made[k]);
  arrays::testing::underGuard(
      [] { arrays::testing::setSlotLimit(std::numeric_limits<std::size_t>::max()); });
  EXPECT_EQ(mexhost::liveArrays(), before);
}

#if defined(__linux__) && !defined(UNDER_SANITIZER)
// A process whose address space is limited (ulimit -v) still gets a store, and one that leaves
// it the room: the runtime starts over in a child under a limit of 600 MiB more than it uses,
// makes arrays, calls, and then takes 400 MiB of memory in one piece.
TEST(LimitsTest, ALimitedAddressSpaceStillHoldsTheStore) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    mexhost::shutdownRuntime();  // nothing is alive here: the store gives back its address space
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    if (pages <= 0) _exit(2);
    rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (rlim_t{600} << 20);
    rlimit r{limit, limit};
    if (setrlimit(RLIMIT_AS, &r) != 0) _exit(3);
    try {
      auto module = mexhost::Module::load(modulePath());
      Arrays arrays;
      std::vector<double> t(64), s(64);
      for (std::size_t k = 0; k < 64; ++k) {
        s[k] = static_cast<double>(k);
        t[k] = std::cos(std::numbers::pi / 4 * s[k] + 0.5);
      }
      std::vector<ArrayHandle> in = {arrays.row(t), arrays.row(s),
                                     arrays.scalar(std::numbers::pi / 4)};
      for (int k = 0; k < 3000; ++k) arrays.scalar(k);
      auto result = module->call("sinusfit", 2, in);
      if (!result.ok()) _exit(4);
      arrays.adopt(result);
      if (std::fabs(scalarOf(result.outputs[0]) - 1) >= 1e-12) _exit(5);
      std::vector<double> large(std::size_t{400} << 17);  // 400 MiB
      large.back() = 1.0;
      _exit(0);
    } catch (...) {
      _exit(6);
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

}  // namespace
