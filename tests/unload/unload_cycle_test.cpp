// The whole chain -- host, runtime and module -- loaded and unloaded many times, as GNU Octave
// does on every `clear functions`: each cycle must give back everything it took, worker
// threads included, and unloading must never hang or crash.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/reliability/resident.h"

namespace {

using SessionRun = int (*)(const char* module, int samples, int threads, int shutdown);

bool runtimeLoaded() {
  void* mx = dlopen(SINUSFIT_MX_PATH, RTLD_NOW | RTLD_NOLOAD);
  if (mx) dlclose(mx);
  return mx != nullptr;
}

// One load, call, shutdown and unload of the session library; its call's status.
int cycle(int samples, int threads) {
  void* session = dlopen(SESSION_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  if (!session) {
    ADD_FAILURE() << dlerror();
    return -1;
  }
  auto run = reinterpret_cast<SessionRun>(dlsym(session, "sessionRun"));
  int status = run ? run(SINUSFIT_MODULE_PATH, samples, threads, 1) : -1;
  dlclose(session);
  return status;
}

TEST(UnloadCycleTest, EachCycleUnloadsTheRuntimeAndGivesBackWhatItHeld) {
  ASSERT_FALSE(runtimeLoaded()) << "this test must not be linked with the runtime";
  struct Case {
    const char* name;
    int samples, threads;
  } cases[] = {{"small call, no workers", 1000, 1}, {"long call on 4 threads", 300000, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int k = 0; k < 30; ++k) ASSERT_EQ(cycle(c.samples, c.threads), 0);
    EXPECT_FALSE(runtimeLoaded()) << "the runtime stayed loaded: nothing would be given back";
    // Two runs of 75 cycles: a cost every cycle grows the process in both, while a one-off
    // growth (the C library's per-thread heaps for the workers, a few hundred KiB; once in a
    // CI run under load, 4 MiB within the small calls) lands in one of them.
    constexpr int cycles = 75;
    long resident[3] = {residentKiB(), 0, 0};
    for (int run = 1; run <= 2; ++run) {
      for (int k = 0; k < cycles; ++k) ASSERT_EQ(cycle(c.samples, c.threads), 0);
      resident[run] = residentKiB();
      std::printf("%s: %d cycles, VmRSS %ld KiB before, %ld KiB after (%+ld KiB)\n", c.name, cycles,
                  resident[run - 1], resident[run], resident[run] - resident[run - 1]);
    }
#ifndef UNDER_SANITIZER
    // A store that outlived its library would cost over 100 KiB a cycle, 7.5 MiB in each run.
    long least = std::min(resident[1] - resident[0], resident[2] - resident[1]);
    EXPECT_LE(least, 2048) << "the process grew by more than 2 MiB in each of two runs";
#endif
  }
}

// A process that ends with the pool idle and the runtime still loaded, without the shutdown:
// the workers are abandoned, never joined, and the exit neither hangs nor crashes.
TEST(UnloadCycleTest, ExitWithoutShutdownAbandonsIdleWorkers) {
  EXPECT_EXIT(
      {
        void* session = dlopen(SESSION_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        auto run = reinterpret_cast<SessionRun>(dlsym(session, "sessionRun"));
        int status = run(SINUSFIT_MODULE_PATH, 300000, 4, 0);
#ifdef UNDER_SANITIZER
        std::_Exit(status == 0 ? 7 : 1);  // the module it keeps on purpose is not a leak
#else
        std::exit(status == 0 ? 7 : 1);
#endif
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
