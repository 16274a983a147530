// The whole chain -- host, runtime and module -- loaded and unloaded many times, as GNU Octave
// does on every `clear functions`: each cycle must give back everything it took, worker
// threads included, and unloading must never hang or crash.
#include <dlfcn.h>
#include <gtest/gtest.h>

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
    long before = residentKiB();
    constexpr int cycles = 150;
    for (int k = 0; k < cycles; ++k) ASSERT_EQ(cycle(c.samples, c.threads), 0);
    long after = residentKiB();
    std::printf("%s: %d cycles, VmRSS %ld KiB before, %ld KiB after (%+ld KiB)\n", c.name, cycles,
                before, after, after - before);
#ifndef UNDER_SANITIZER
    // A store that outlived its library would cost over 100 KiB a cycle, 15 MiB in all; the C
    // library's per-thread heaps may grow once by a few hundred KiB for the workers.
    EXPECT_LE(after - before, 4096) << "the process grew by more than 4 MiB";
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
