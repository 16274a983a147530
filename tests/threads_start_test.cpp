// Worker threads the system will not start: a process short of address space for their stacks
// (a 32-bit one asked for hundreds) or over a limit on threads. This program stands in front of
// the C library's pthread_create, as the allocation-failure tests stand in front of malloc, and
// refuses every thread after the first `allowed`; a long call must then run with the workers
// that started and give the bits it gives on any thread count.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

#include <atomic>
#include <cmath>
#include <vector>

#include "platform/arrays/workers.h"
#include "tests/support.h"

using namespace testing_support;

namespace {
std::atomic<int> allowed{1 << 30};  // threads still to be started
}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static Create next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (allowed.fetch_sub(1) <= 0) return EAGAIN;
  return next(thread, attributes, start, argument);
}

namespace {

TEST(ThreadsStartTest, ALongCallRunsWithTheWorkersThatCouldStart) {
  auto module = mexhost::Module::load(modulePath());
  constexpr std::size_t n = 300000;
  std::vector<double> t(n), s(n);
  double w = 2 * M_PI * 7 / static_cast<double>(n);
  for (std::size_t k = 0; k < n; ++k) {
    s[k] = static_cast<double>(k);
    t[k] = 2 * std::cos(w * s[k] + 0.25) + 0.5 * std::sin(3 * w * s[k]);
  }
  auto fit = [&] {
    Arrays arrays;
    auto r = module->call("sinusfit", 2,
                          std::vector<ArrayHandle>{arrays.row(t), arrays.row(s), arrays.scalar(w)});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error->message);
    arrays.adopt(r);
    return r.ok() ? std::vector<double>{scalarOf(r.outputs[0]), scalarOf(r.outputs[1])}
                  : std::vector<double>{};
  };
  int before = mexhost::setThreads(1);
  std::vector<double> alone = fit();
  ASSERT_EQ(alone.size(), 2u);
  EXPECT_NEAR(alone[0], 2, 1e-9);
  struct Case {
    int threads, allowed, started;
  } cases[] = {{8, 2, 2}, {8, 0, 0}, {1000, 5, 5}, {3, 100, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads, " + std::to_string(c.allowed) +
                 " can start");
    mexhost::shutdownRuntime();  // no workers left from the case before
    allowed = c.allowed;
    mexhost::setThreads(c.threads);
    EXPECT_EQ(fit(), alone);
    EXPECT_EQ(fit(), alone);  // and again, trying the missing ones once more
    EXPECT_EQ(arrays::workers::running(), c.started);
  }
  allowed = 1 << 30;
  mexhost::setThreads(before);
}

}  // namespace
