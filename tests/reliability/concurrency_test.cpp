// Threads calling through the host at once: every call into every module is serialised, so no
// two are ever inside a module together, and each thread's results are its own.
#include <atomic>
#include <cmath>
#include <numbers>
#include <thread>

#include "platform/arrays/runtime.h"
#include "tests/reliability/probe.h"
#include "tests/reliability/hostile_modules.h"
#include "tests/support.h"

using namespace testing_support;

namespace {

TEST(ConcurrencyTest, CallsFromManyThreadsNeverOverlapInsideAModule) {
  auto none = mexhost::Module::load(hostile("none"));
  auto twin = mexhost::Module::load(hostile("twin"));
  auto sinusfit = mexhost::Module::load(modulePath());
  std::size_t before = mexhost::liveArrays();
  // The overlap gateways of both hostile modules report entry and exit: more than one inside
  // at once, in either module, is an overlap.
  std::atomic<int> inside{0}, overlaps{0}, entries{0};
  probe::set([&](std::string_view event) {
    if (event == "enter") {
      entries++;
      if (inside.fetch_add(1) != 0) overlaps++;
    } else if (event == "exit") {
      if (inside.fetch_sub(1) != 1) overlaps++;
    }
  });
  constexpr int threads = 4, rounds = 1500;
  std::atomic<int> failures{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      // Each thread fits its own amplitude, so that a result crossing threads would show.
      double amplitude = 1 + t;
      std::vector<double> s(16), target(16);
      for (int k = 0; k < 16; ++k) {
        s[k] = k;
        target[k] = amplitude * std::cos(std::numbers::pi / 4 * k + 0.25 * t);
      }
      for (int round = 0; round < rounds; ++round) {
        ArrayHandle in[3] = {mexhost::makeReal(1, 16, target.data()),
                             mexhost::makeReal(1, 16, s.data()), mexhost::makeReal(1, 1, nullptr)};
        mexhost::view(in[2]);  // read-only: the value 0 is fine for the other modules
        double w = std::numbers::pi / 4;
        ArrayHandle frq = mexhost::makeReal(1, 1, &w);
        auto fit = sinusfit->call("sinusfit", 2, std::vector<ArrayHandle>{in[0], in[1], frq});
        if (!fit.ok() || std::abs(mexhost::view(fit.outputs[0]).re[0] - amplitude) > 1e-9 ||
            std::abs(mexhost::view(fit.outputs[1]).re[0] - 0.25 * t) > 1e-9) {
          failures++;
        }
        for (ArrayHandle h : fit.outputs) mexhost::destroyArray(h);
        auto& module = (round + t) % 2 ? none : twin;
        auto r = module->call("overlap", 1, {});
        if (!r.ok() || mexhost::view(r.outputs[0]).re[0] != 0) failures++;
        for (ArrayHandle h : r.outputs) mexhost::destroyArray(h);
        auto err = module->call("raises", 1, {});
        if (err.ok()) failures++;
        for (ArrayHandle h : in) mexhost::destroyArray(h);
        mexhost::destroyArray(frq);
      }
    });
  }
  for (auto& thread : pool) thread.join();
  probe::set({});
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(entries.load(), threads * rounds);
  EXPECT_EQ(mexhost::liveArrays(), before);
}

// The runtime's lock alone, contended by more threads than there are cores here: counts that
// only the lock guards (plain integers) come out exact, a guard inside a guard on the same thread
// only counts, and a thread that takes the lock after waiting for it finds every write made
// before it was released.
TEST(ConcurrencyTest, TheRuntimesLockExcludesEveryOtherThread) {
  constexpr int threads = 16, rounds = 20000;
  long long counted = 0;         // guarded by the runtime's lock
  int inside = 0, overlaps = 0;  // guarded too
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int round = 0; round < rounds; ++round) {
        arrays::Guard guard;
        if (inside++ != 0) ++overlaps;
        {
          arrays::Guard nested;  // the same thread: no wait
          ++counted;
        }
        if (round % 64 == 0) std::this_thread::yield();  // held while others queue up
        --inside;
      }
    });
  }
  for (auto& thread : pool) thread.join();
  arrays::Guard guard;
  EXPECT_EQ(counted, static_cast<long long>(threads) * rounds);
  EXPECT_EQ(overlaps, 0);
  EXPECT_FALSE(arrays::inCall());
}

}  // namespace
