// The worker pool. Workers start on the first run() that asks for them and sleep on a condition
// variable between runs (after a short spin, so that the passes of one call find them awake).
// Only stop() joins them: never a static destructor, since joining threads while a library is
// being unloaded can deadlock. A process that exits without stop() abandons its idle workers,
// and so does the child of a fork(), which has none of its parent's threads (abandonAfterFork).
//
// A worker that cannot be started (a 32-bit process out of address space for stacks, a limit on
// threads) is done without: the run goes on with the workers there are, since every thread
// count gives the same bits. Workers get small stacks: a task keeps its state in its context
// and its evaluators' block buffers, and its deepest frames (a sum's staging, a product's
// leaves) take a few KiB.
#include "platform/arrays/workers.h"

#include "platform/arrays/runtime.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#if defined(__linux__)
#include <sched.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

namespace arrays::workers {

// One run: what every worker taking part does.
struct Job {
  Task task = nullptr;
  void* context = nullptr;
  std::size_t chunks = 0;
  int threads = 0;  // workers taking part, the caller not counted
};

// The pool, the runtime object's member `workers` (state.h). Never destroyed but by stop(): a
// worker may still be abandoned, asleep on it, when the process exits.
struct Pool {
  std::mutex lock;
  std::condition_variable wake, done;
  // Guarded by `lock` (and changed only under the runtime's lock, by run() and stop()).
  std::vector<pthread_t> threads;
  // The run being done, guarded by `lock`.
  Job job;
  uint64_t generation = 0;  // one per run
  bool stopping = false;
  int active = 0;  // workers still in the current run
  std::exception_ptr failure;
  // Read by the workers without the lock: the next chunk to take, and the generation published.
  std::atomic<std::size_t> next{0};
  std::atomic<uint64_t> published{0};
};

namespace {

void work(Pool& p, const Job& job, int self) {
  for (std::size_t chunk; (chunk = p.next.fetch_add(1, std::memory_order_relaxed)) < job.chunks;) {
    try {
      job.task(job.context, self, chunk);
    } catch (...) {
      std::lock_guard guard(p.lock);
      if (!p.failure) p.failure = std::current_exception();
      p.next.store(job.chunks, std::memory_order_relaxed);  // the rest is skipped
    }
  }
}

// What a worker's stack holds at most, with room to spare (see the top of this file).
constexpr std::size_t workerStack = std::size_t{256} << 10;

void worker(Pool& p, int index) {
  uint64_t seen = 0;
  for (;;) {
    // A short spin first: a call's next pass usually follows within microseconds.
    for (int spin = 0; spin < 4000 && p.published.load(std::memory_order_acquire) == seen; ++spin) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    Job job;
    {
      std::unique_lock guard(p.lock);
      p.wake.wait(guard, [&] { return p.stopping || p.generation != seen; });
      if (p.stopping) return;
      seen = p.generation;
      job = p.job;
      if (index >= job.threads) continue;  // not needed this time
    }
    work(p, job, index + 1);
    std::lock_guard guard(p.lock);
    if (--p.active == 0) p.done.notify_one();
  }
}

struct Start {
  Pool* pool;
  int index;
};

void* workerMain(void* start) {
  Start s = *static_cast<Start*>(start);
  delete static_cast<Start*>(start);
  worker(*s.pool, s.index);
  return nullptr;
}

// Starts worker number p.threads.size(); false when the system refuses a thread.
bool startWorker(Pool& p) {
  int index = static_cast<int>(p.threads.size());
  auto* start = new Start{&p, index};
  pthread_attr_t attributes;
  pthread_t thread;
  bool started = pthread_attr_init(&attributes) == 0;
  if (started) {
    pthread_attr_setstacksize(&attributes, workerStack);  // else the default size
    started = pthread_create(&thread, &attributes, &workerMain, start) == 0;
    pthread_attr_destroy(&attributes);
  }
  if (!started) {
    delete start;
    return false;
  }
  p.threads.push_back(thread);  // room reserved by the caller
  return true;
}

// A whole decimal from 1 to maxThreads, or 0.
int parseCount(const char* text) {
  int value = 0;
  if (!*text) return 0;
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9') return 0;
    value = value * 10 + (*c - '0');
    if (value > maxThreads) return 0;
  }
  return value;
}

}  // namespace

int startingThreadCount() {
  int cpus = static_cast<int>(std::thread::hardware_concurrency());
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
#elif defined(_WIN32)
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process) {
    cpus = 0;
    for (; process; process &= process - 1) ++cpus;
  }
#endif
  if (cpus < 1) cpus = 1;
  if (cpus > maxThreads) cpus = maxThreads;
  const char* text = std::getenv("ARRAYS_THREADS");
  if (!text) return cpus;
  if (int count = parseCount(text)) return count;
  std::fprintf(stderr,
               "warning: ARRAYS_THREADS must be a whole number from 1 to %d, not '%s'; using "
               "%d threads (the CPUs this process may run on)\n",
               maxThreads, text, cpus);
  return cpus;
}

void run(std::size_t chunks, int threads, Task task, void* context) {
  if (threads > static_cast<int>(chunks)) threads = static_cast<int>(chunks);
  if (threads <= 1) {
    for (std::size_t chunk = 0; chunk < chunks; ++chunk) task(context, 0, chunk);
    return;
  }
  if (!runtime.workers) runtime.workers = new Pool;
  Pool& p = *runtime.workers;
  int helpers = threads - 1;
  {
    std::lock_guard guard(p.lock);
    p.threads.reserve(static_cast<std::size_t>(helpers));
    while (static_cast<int>(p.threads.size()) < helpers && startWorker(p)) {
    }
    helpers = std::min(helpers, static_cast<int>(p.threads.size()));  // those that could start
  }
  if (helpers == 0) {
    for (std::size_t chunk = 0; chunk < chunks; ++chunk) task(context, 0, chunk);
    return;
  }
  {
    std::lock_guard guard(p.lock);
    p.job = Job{task, context, chunks, helpers};
    p.next.store(0, std::memory_order_relaxed);
    p.failure = nullptr;
    p.active = helpers;
    ++p.generation;
    p.published.store(p.generation, std::memory_order_release);
  }
  p.wake.notify_all();
  work(p, p.job, 0);
  std::exception_ptr failure;
  {
    std::unique_lock guard(p.lock);
    p.done.wait(guard, [&] { return p.active == 0; });
    failure = p.failure;
    p.failure = nullptr;
  }
  if (failure) std::rethrow_exception(failure);
}

void stop() {
  Pool* pool = runtime.workers;
  if (!pool) return;
  {
    std::lock_guard guard(pool->lock);
    pool->stopping = true;
  }
  pool->wake.notify_all();
  for (pthread_t t : pool->threads) pthread_join(t, nullptr);
  delete pool;
  runtime.workers = nullptr;
}

void abandonAfterFork() {
  runtime.workers = nullptr;  // its threads are the parent's: left as they are, never joined
}

int running() {
  Pool* pool = runtime.workers;
  if (!pool) return 0;
  std::lock_guard guard(pool->lock);
  return static_cast<int>(pool->threads.size());
}

}  // namespace arrays::workers
