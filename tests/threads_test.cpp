// The runtime's worker threads: the thread-count settings and their bad values, when the pool
// starts, that it sleeps when idle, and that shutting the runtime down stops it.
#include <dirent.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/arrays/runtime.h"
#include "platform/arrays/workers.h"
#include "tests/reliability/resident.h"
#include "tests/support.h"

using namespace testing_support;

namespace {

std::string self;  // this program, for the runs in a process of their own

int affinityCount() {
  cpu_set_t set;
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// Runs this program with `environment` before it and returns what it printed (both streams).
std::string runChild(const std::string& environment, const std::string& arguments) {
  std::string command = environment + " '" + self + "' " + arguments + " 2>&1";
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
    pclose(p);
  }
  return out;
}

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ThreadsTest, TheCountComesFromTheSettingThenTheEnvironmentThenTheAffinityMask) {
  std::string cpus = std::to_string(affinityCount());
  struct Case {
    const char* environment;
    const char* arguments;
    std::string threads;
    bool complaint;
  } cases[] = {
      {"env -u ARRAYS_THREADS", "", cpus, false},
      {"ARRAYS_THREADS=4", "", "4", false},
      {"ARRAYS_THREADS=1", "", "1", false},
      {"ARRAYS_THREADS=1024", "", "1024", false},
      {"ARRAYS_THREADS=0", "", cpus, true},
      {"ARRAYS_THREADS=1025", "", cpus, true},
      {"ARRAYS_THREADS=-2", "", cpus, true},
      {"ARRAYS_THREADS=4x", "", cpus, true},
      {"ARRAYS_THREADS=' 4'", "", cpus, true},
      {"ARRAYS_THREADS=+4", "", cpus, true},
      {"ARRAYS_THREADS=", "", cpus, true},
      {"ARRAYS_THREADS=99999999999999999999", "", cpus, true},
      {"ARRAYS_THREADS=5", "3", "3", false},    // an explicit setting wins
      {"ARRAYS_THREADS=zero", "2", "2", true},  // and the complaint is still made, once
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.environment) + " " + c.arguments);
    std::string out = runChild(c.environment, std::string("--print-threads ") + c.arguments);
    EXPECT_NE(out.find("threads " + c.threads + "\n"), std::string::npos) << out;
    EXPECT_EQ(occurrences(out, "ARRAYS_THREADS must be a whole number from 1 to 1024"),
              c.complaint ? 1 : 0)
        << out;
  }
  // The default follows the affinity mask, not the machine's processor count.
  cpu_set_t saved, two;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  if (CPU_COUNT(&saved) >= 2) {
    CPU_ZERO(&two);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
      if (CPU_ISSET(cpu, &saved)) CPU_SET(cpu, &two), ++taken;
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    std::string out = runChild("env -u ARRAYS_THREADS", "--print-threads");
    sched_setaffinity(0, sizeof saved, &saved);
    EXPECT_NE(out.find("threads 2\n"), std::string::npos) << out;
  }
}

TEST(ThreadsTest, BadExplicitCountsAreRefused) {
  int before = mexhost::threads();
  for (int bad : {0, -1, 1025}) EXPECT_THROW(mexhost::setThreads(bad), mexhost::UsageError);
  EXPECT_EQ(mexhost::threads(), before);
  EXPECT_EQ(mexhost::setThreads(3), before);  // the previous count
  EXPECT_EQ(mexhost::setThreads(before), 3);
}

// Thread states other than this one's, from /proc: 'R' running, 'S' sleeping, ... A sanitizer
// starts threads of its own when it likes, so there the list stays empty.
std::vector<char> otherThreadStates() {
  std::vector<char> states;
#ifdef UNDER_SANITIZER
  return states;
#endif
  std::string me = std::to_string(gettid());
  DIR* tasks = opendir("/proc/self/task");
  while (dirent* e = tasks ? readdir(tasks) : nullptr) {
    if (e->d_name[0] == '.' || me == e->d_name) continue;
    std::ifstream stat(std::string("/proc/self/task/") + e->d_name + "/stat");
    std::string line;
    std::getline(stat, line);
    std::size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size()) states.push_back(line[close + 2]);
  }
  if (tasks) closedir(tasks);
  return states;
}

TEST(ThreadsTest, WorkersStartOnlyForLongCallsSleepWhenIdleAndStopAtShutdown) {
  auto module = mexhost::Module::load(modulePath());
  Arrays arrays;
  auto fit = [&](std::size_t n) {
    std::vector<double> t(n), s(n);
    double w = 2 * M_PI * 7 / static_cast<double>(n);  // whole periods
    for (std::size_t k = 0; k < n; ++k) {
      s[k] = static_cast<double>(k);
      t[k] = 2 * std::cos(w * s[k] + 0.25);
    }
    auto r = module->call("sinusfit", 2,
                          std::vector<ArrayHandle>{arrays.row(t), arrays.row(s), arrays.scalar(w)});
    EXPECT_TRUE(r.ok());
    arrays.adopt(r);
    return r.ok() ? scalarOf(r.outputs[0]) : NAN;
  };
  int before = mexhost::setThreads(4);
  mexhost::shutdownRuntime();
  std::size_t others = otherThreadStates().size();  // a sanitizer's, say
  EXPECT_NEAR(fit(1000), 2, 1e-9);
  EXPECT_EQ(arrays::workers::running(), 0) << "a short call started the workers";
  EXPECT_NEAR(fit(300000), 2, 1e-9);
  EXPECT_EQ(arrays::workers::running(), 3);  // the caller is the fourth
#ifndef UNDER_SANITIZER
  EXPECT_EQ(otherThreadStates().size(), others + 3);
#endif
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (char state : otherThreadStates()) EXPECT_EQ(state, 'S') << "an idle worker is not asleep";
  mexhost::shutdownRuntime();
  EXPECT_EQ(arrays::workers::running(), 0);
  EXPECT_EQ(otherThreadStates().size(), others);
  EXPECT_NEAR(fit(300000), 2, 1e-9);  // and they start again when needed
  EXPECT_EQ(arrays::workers::running(), 3);
  arrays.clear();
  mexhost::setThreads(before);
  module.reset();  // the last module: the runtime is shut down with it
  EXPECT_EQ(arrays::workers::running(), 0);
}

// A child of fork() has none of its parent's threads: after a long call has started the workers,
// long calls in the child still finish (on workers of its own), and so does the parent's next.
// An alarm ends a child that hangs, so that the fault fails the test instead of hanging it.
TEST(ThreadsTest, LongCallsFinishInTheChildOfAFork) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not start threads in the child of a threaded process";
#endif
  auto module = mexhost::Module::load(modulePath());
  int before = mexhost::setThreads(4);
  constexpr std::size_t n = 300000;
  std::vector<double> t(n), s(n);
  double w = 2 * M_PI * 7 / static_cast<double>(n);
  for (std::size_t k = 0; k < n; ++k) {
    s[k] = static_cast<double>(k);
    t[k] = 2 * std::cos(w * s[k] + 0.25);
  }
  auto amplitude = [&]() -> double {  // no test macros: it runs in the child too
    Arrays arrays;
    auto r = module->call("sinusfit", 2,
                          std::vector<ArrayHandle>{arrays.row(t), arrays.row(s), arrays.scalar(w)});
    arrays.adopt(r);
    return r.ok() ? scalarOf(r.outputs[0]) : NAN;
  };
  double first = amplitude();
  ASSERT_NEAR(first, 2, 1e-9);
  ASSERT_EQ(arrays::workers::running(), 3);
  std::fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(30);
    bool same = true;
    for (int k = 0; k < 3; ++k) same = same && amplitude() == first;
    _exit(same && arrays::workers::running() == 3 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "the child was ended by signal " + std::to_string(WTERMSIG(status))
                              : "the child's status " + std::to_string(WEXITSTATUS(status)));
  EXPECT_EQ(amplitude(), first);
  mexhost::setThreads(before);
}

// The pool itself, called as the runtime's passes call it: every chunk of a run is done once,
// on a thread numbered below the count, whether the run comes straight after the one before
// (the workers still spinning), after their spin (about 100 us) or once they are asleep.
struct Tally {
  std::vector<std::atomic<int>> done;
  std::atomic<int> badThread{0};
  int threads;
  std::size_t throwAt = SIZE_MAX;
  Tally(std::size_t chunks, int threads) : done(chunks), threads(threads) {}
};

void tally(void* context, int thread, std::size_t chunk) {
  auto& t = *static_cast<Tally*>(context);
  if (thread < 0 || thread >= t.threads) t.badThread.fetch_add(1);
  volatile double x = 1;  // a little work, so that runs overlap the workers' waking
  for (int k = 0; k < 2000; ++k) x = x * 1.0000001;
  t.done[chunk].fetch_add(1);
  if (chunk == t.throwAt) throw std::runtime_error("chunk " + std::to_string(chunk));
}

// Waits (up to 5 s) until every started worker is asleep; whether they are.
bool allAsleep() {
  for (int k = 0; k < 5000; ++k) {
    {
      arrays::Guard guard;
      if (arrays::workers::sleeping() == arrays::workers::running()) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// CPU time of every thread of this process but the calling one, in ns.
double othersCpu() {
  timespec all, mine;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &all);
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &mine);
  return (all.tv_sec - mine.tv_sec) * 1e9 + static_cast<double>(all.tv_nsec - mine.tv_nsec);
}

TEST(ThreadsTest, ThePoolDoesEveryChunkOnceBackToBackAfterItsSpinAndAsleep) {
  mexhost::shutdownRuntime();
  struct Case {
    const char* gap;
    std::chrono::microseconds pause;
    int runs;
  } gaps[] = {{"back to back", std::chrono::microseconds(0), 200},
              {"after the spin", std::chrono::microseconds(400), 20},
              {"asleep", std::chrono::microseconds(20000), 4}};
  for (const Case& gap : gaps) {
    for (int threads : {2, 3, 5, 8}) {
      for (std::size_t chunks : {1, 2, 7, 64}) {
        SCOPED_TRACE(std::string(gap.gap) + ", " + std::to_string(threads) + " threads, " +
                     std::to_string(chunks) + " chunks");
        for (int run = 0; run < gap.runs; ++run) {
          if (gap.pause.count()) std::this_thread::sleep_for(gap.pause);
          Tally t(chunks, threads);
          {
            arrays::Guard guard;
            arrays::workers::run(chunks, threads, &tally, &t);
          }
          int wrong = 0;
          for (auto& d : t.done) wrong += d.load() != 1;
          ASSERT_EQ(wrong, 0) << "run " << run;
          ASSERT_EQ(t.badThread.load(), 0);
        }
      }
    }
  }
  EXPECT_EQ(arrays::workers::running(), 7);
  mexhost::shutdownRuntime();
}

TEST(ThreadsTest, APoolRunThrowsItsFirstFailureOnceEveryChunkIsDoneOrSkipped) {
  mexhost::shutdownRuntime();
  for (std::chrono::microseconds pause :
       {std::chrono::microseconds(0), std::chrono::microseconds(20000)}) {
    for (std::size_t throwAt : {0, 5, 63}) {
      SCOPED_TRACE("chunk " + std::to_string(throwAt) + " throws after " +
                   std::to_string(pause.count()) + " us");
      std::this_thread::sleep_for(pause);
      Tally t(64, 4);
      t.throwAt = throwAt;
      arrays::Guard guard;
      try {
        arrays::workers::run(64, 4, &tally, &t);
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "chunk " + std::to_string(throwAt));
      }
      for (auto& d : t.done) EXPECT_LE(d.load(), 1);
      EXPECT_EQ(t.done[throwAt].load(), 1);
      Tally next(64, 4);  // and the pool goes on
      arrays::workers::run(64, 4, &tally, &next);
      for (auto& d : next.done) EXPECT_EQ(d.load(), 1);
    }
  }
  mexhost::shutdownRuntime();
}

// Workers spin for about 100 us after a run and then sleep: once asleep they take no CPU, and
// stop() joins them whether they are spinning or asleep.
TEST(ThreadsTest, PoolWorkersSleepAfterTheirSpinAndStopSpinningOrAsleep) {
  for (bool asleep : {false, true}) {
    SCOPED_TRACE(asleep ? "asleep" : "spinning");
    mexhost::shutdownRuntime();
    Tally t(16, 6);
    {
      arrays::Guard guard;
      arrays::workers::run(16, 6, &tally, &t);
      EXPECT_EQ(arrays::workers::running(), 5);
    }
    if (asleep) {
      ASSERT_TRUE(allAsleep()) << "the workers still spin";
      double before = othersCpu();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // Five spinning workers would take 500 ms; asleep they take none (a sanitizer's own
      // thread may take a little).
      EXPECT_LT(othersCpu() - before, 10e6) << "idle workers take CPU";
    }
    mexhost::shutdownRuntime();  // stop()
    EXPECT_EQ(arrays::workers::running(), 0);
    Tally again(16, 6);
    arrays::Guard guard;
    arrays::workers::run(16, 6, &tally, &again);
    for (auto& d : again.done) EXPECT_EQ(d.load(), 1);
  }
  mexhost::shutdownRuntime();
}

// A fork() while the workers spin, or while they sleep: the child's runs start workers of its
// own, and the parent's pool goes on.
TEST(ThreadsTest, ThePoolRunsInTheChildOfAForkWhileItsWorkersSpinOrSleep) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not start threads in the child of a threaded process";
#endif
  for (bool asleep : {false, true}) {
    SCOPED_TRACE(asleep ? "asleep" : "spinning");
    Tally t(16, 4);
    {
      arrays::Guard guard;
      arrays::workers::run(16, 4, &tally, &t);
    }
    if (asleep) {
      ASSERT_TRUE(allAsleep());
    }
    std::fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(30);
      bool fine = true;
      for (int k = 0; k < 50; ++k) {
        Tally c(16, 4);
        arrays::Guard guard;
        arrays::workers::run(16, 4, &tally, &c);
        for (auto& d : c.done) fine = fine && d.load() == 1;
      }
      arrays::Guard guard;
      _exit(fine && arrays::workers::running() == 3 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    Tally after(16, 4);
    arrays::Guard guard;
    arrays::workers::run(16, 4, &tally, &after);
    for (auto& d : after.done) EXPECT_EQ(d.load(), 1);
  }
  mexhost::shutdownRuntime();
}

}  // namespace

int main(int argc, char** argv) {
  self = argv[0];
  if (argc >= 2 && std::strcmp(argv[1], "--print-threads") == 0) {
    if (argc >= 3) mexhost::setThreads(std::atoi(argv[2]));
    mexhost::threads();
    std::printf("threads %d\n", mexhost::threads());
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
