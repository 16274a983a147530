// The worker pool. Workers start on the first run() that asks for them. After a run each one
// spins for at most spinWindow, so that the next pass of a call (or the next call) finds it
// awake, then sleeps on an atomic word (a futex on Linux, a condition variable elsewhere) and
// takes no CPU until a run rings it.
// The caller waits for the end of a run the same way. Only stop() joins them: never a static
// destructor, since joining threads while a library is being unloaded can deadlock. A process
// that exits without stop() abandons its idle workers, and so does the child of a fork(), which
// has none of its parent's threads (abandonAfterFork).
//
// A run ends when its last chunk is done, not when every worker has looked in: a worker that
// the system has not scheduled yet is not waited for. Chunks are taken from one word, the run's
// number beside the next chunk, so that a late worker cannot take a chunk of a run that has
// moved on; the caller closes that word before it writes the next run's job, so that a worker
// that read any of the new job takes nothing with it. A run rings the sleepers only when there
// are any (the count is read after the run is published, and a worker counts itself before it
// looks for a run), so that back-to-back runs make no system call; it wakes one, and each
// sleeper woken wakes two more.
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
#include <chrono>
#include <condition_variable>
#include <cstdint>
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

// How long a worker (or a caller waiting for the end of a run) spins before it sleeps.
constexpr auto spinWindow = std::chrono::microseconds(100);

// The chunks of one run: the run's number in the high half, the next chunk to take in the low.
// A closed run's next chunk is `closed`, above any run's chunk count.
constexpr uint64_t closed = 0xffffffff;
constexpr std::size_t mostChunks = closed - 1;  // a run of more is done as several

// The pool, the runtime object's member `workers` (state.h). Never destroyed but by stop(): a
// worker may still be abandoned, asleep on it, when the process exits.
struct Pool {
  std::mutex lock;                 // for the thread list and the first failure
  std::vector<pthread_t> threads;  // guarded by `lock`, changed by run() and stop()
  std::exception_ptr failure;      // guarded by `lock`
  // The current run's job, written by run() while the run before is closed. Atomic because a
  // late worker may read them as they change (and then takes no chunk). The words written for
  // every chunk (the ticket, the count finished) have cache lines of their own, away from what
  // the spinning workers read: else each chunk taken would take that line from all of them.
  alignas(64) std::atomic<Task> task{nullptr};
  std::atomic<void*> context{nullptr};
  std::atomic<uint32_t> chunks{0};
  std::atomic<uint32_t> run{0};  // the run published last
  std::atomic<int> helpers{0};   // workers asked to take part in it
  std::atomic<bool> stopping{false};
  alignas(64) std::atomic<uint64_t> ticket{closed};  // run number << 32 | next chunk
  alignas(64) std::atomic<uint32_t> finished{0};     // its chunks done or skipped
  alignas(64) std::atomic<uint32_t> bell{0};         // rung (changed) to wake the sleepers
  std::atomic<int> sleepers{0};                      // workers asleep on `bell`, or about to be
  std::atomic<bool> callerAsleep{false};  // the caller asleep on `finished`, or about to be
#if !defined(__linux__)
  // Elsewhere (the Windows DLL) a sleeper waits on a condition variable for its word to change:
  // the C++ library's own atomic waits there, which are not the system's, hung the pool.
  std::mutex sleepLock;
  std::condition_variable changed;
#endif
};

namespace {

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Sleeps until `word` is no longer `old`, and wakes one (or every) sleeper on `word` after it has
// changed: a futex on Linux, a condition variable elsewhere.
void sleepWhile(Pool& p, std::atomic<uint32_t>& word, uint32_t old) {
#if defined(__linux__)
  (void)p;
  word.wait(old, std::memory_order_seq_cst);
#else
  std::unique_lock guard(p.sleepLock);
  p.changed.wait(guard, [&] { return word.load(std::memory_order_seq_cst) != old; });
#endif
}

void wake(Pool& p, std::atomic<uint32_t>& word, bool all) {
#if defined(__linux__)
  (void)p;
  if (all) {
    word.notify_all();
  } else {
    word.notify_one();
  }
#else
  (void)word;
  (void)all;
  { std::lock_guard guard(p.sleepLock); }  // a sleeper is now waiting, or sees the change
  p.changed.notify_all();
#endif
}

// Spins until ready() or for spinWindow from `since`; whether ready() came.
template <class Ready>
bool spinFor(std::chrono::steady_clock::time_point since, Ready ready) {
  for (unsigned k = 1;; ++k) {
    if (ready()) return true;
    pause();
    if (k % 32 == 0 && std::chrono::steady_clock::now() - since >= spinWindow) return ready();
  }
}

// Takes and does chunks of run `number` as thread `self` until none is left.
void work(Pool& p, uint32_t number, int self) {
  Task task = p.task.load(std::memory_order_acquire);
  void* context = p.context.load(std::memory_order_acquire);
  uint64_t chunks = p.chunks.load(std::memory_order_acquire);
  uint64_t tag = uint64_t{number} << 32;
  uint64_t t = p.ticket.load(std::memory_order_acquire);
  // The chunks this thread did (or skipped), counted as finished in one go once it finds no
  // more to take: one write of the shared count a thread, not one a chunk.
  uint32_t done = 0;
  for (;;) {
    // What was read of the job is this run's if the ticket still names it: a newer job is
    // written only once this run's ticket is closed.
    if ((t & ~closed) != tag || (t & closed) >= chunks) break;
    if (!p.ticket.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel)) continue;
    auto chunk = static_cast<std::size_t>(t & closed);
    ++done;
    try {
      task(context, self, chunk);
    } catch (...) {
      {
        std::lock_guard guard(p.lock);
        if (!p.failure) p.failure = std::current_exception();
      }
      // The rest is skipped: counted as finished by whoever closes the ticket.
      uint64_t rest = p.ticket.load(std::memory_order_acquire);
      while ((rest & ~closed) == tag && (rest & closed) < chunks &&
             !p.ticket.compare_exchange_weak(rest, tag | chunks, std::memory_order_acq_rel)) {
      }
      if ((rest & ~closed) == tag && (rest & closed) < chunks) {
        done += static_cast<uint32_t>(chunks - (rest & closed));
      }
    }
    t = p.ticket.load(std::memory_order_acquire);
  }
  if (done > 0 && p.finished.fetch_add(done, std::memory_order_seq_cst) + done == chunks &&
      p.callerAsleep.load(std::memory_order_seq_cst)) {
    wake(p, p.finished, false);
  }
}

// What a worker's stack holds at most, with room to spare (see the top of this file). Under
// AddressSanitizer every local of the inlined kernels has a frame slot and red zones of its own
// (the fused exponential products' frame passes 96 KiB), so its workers get room for that.
#if defined(__SANITIZE_ADDRESS__)
#define ARRAYS_WORKERS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ARRAYS_WORKERS_ASAN 1
#endif
#endif
#if defined(ARRAYS_WORKERS_ASAN)
constexpr std::size_t workerStack = std::size_t{4} << 20;
#else
constexpr std::size_t workerStack = std::size_t{256} << 10;
#endif

// Worker number `index` (thread index + 1 in the tasks), started when run `seen` was the last.
void worker(Pool& p, int index, uint32_t seen) {
  auto arrived = [&] {
    return p.stopping.load(std::memory_order_seq_cst) ||
           (p.run.load(std::memory_order_seq_cst) != seen &&
            index < p.helpers.load(std::memory_order_relaxed));
  };
  auto since = std::chrono::steady_clock::now();
  for (;;) {
    if (!spinFor(since, arrived)) {
      p.sleepers.fetch_add(1, std::memory_order_seq_cst);
      for (uint32_t bell = p.bell.load(std::memory_order_seq_cst); !arrived();) {
        sleepWhile(p, p.bell, bell);
        bell = p.bell.load(std::memory_order_seq_cst);
#if defined(__linux__)
        // The caller wakes one sleeper, and each wakes two more: waking them all would keep
        // the caller in the system for each of them.
        wake(p, p.bell, false);
        wake(p, p.bell, false);
#endif
      }
      p.sleepers.fetch_sub(1, std::memory_order_relaxed);
    }
    if (p.stopping.load(std::memory_order_acquire)) return;
    seen = p.run.load(std::memory_order_acquire);
    work(p, seen, index + 1);
    since = std::chrono::steady_clock::now();
  }
}

struct Start {
  Pool* pool;
  int index;
  uint32_t seen;
};

void* workerMain(void* start) {
  Start s = *static_cast<Start*>(start);
  delete static_cast<Start*>(start);
  worker(*s.pool, s.index, s.seen);
  return nullptr;
}

// Starts worker number p.threads.size(); false when the system refuses a thread.
bool startWorker(Pool& p) {
  int index = static_cast<int>(p.threads.size());
  auto* start = new Start{&p, index, p.run.load(std::memory_order_relaxed)};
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

// One run of at most mostChunks chunks, on the caller and `helpers` workers.
void runOnce(Pool& p, std::size_t chunks, int helpers, Task task, void* context) {
  uint32_t number = p.run.load(std::memory_order_relaxed) + 1;
  // The run before is closed (its ticket is spent, or closed by a failure); close it for good
  // so that nobody takes a chunk with what is written next.
  p.ticket.store(uint64_t{number - 1} << 32 | closed, std::memory_order_seq_cst);
  p.task.store(task, std::memory_order_release);
  p.context.store(context, std::memory_order_release);
  p.chunks.store(static_cast<uint32_t>(chunks), std::memory_order_release);
  p.finished.store(0, std::memory_order_relaxed);
  p.helpers.store(helpers, std::memory_order_relaxed);
  p.ticket.store(uint64_t{number} << 32, std::memory_order_release);
  p.run.store(number, std::memory_order_seq_cst);
  if (p.sleepers.load(std::memory_order_seq_cst) > 0) {
    p.bell.fetch_add(1, std::memory_order_seq_cst);
    wake(p, p.bell, false);  // the rest wake each other
  }
  work(p, number, 0);
  auto all = static_cast<uint32_t>(chunks);
  auto done = [&] { return p.finished.load(std::memory_order_seq_cst) == all; };
  if (!spinFor(std::chrono::steady_clock::now(), done)) {
    p.callerAsleep.store(true, std::memory_order_seq_cst);
    for (uint32_t f; (f = p.finished.load(std::memory_order_seq_cst)) != all;) {
      sleepWhile(p, p.finished, f);
    }
    p.callerAsleep.store(false, std::memory_order_relaxed);
  }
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
  // Runs longer than a ticket counts are done in parts, each chunk with its own index.
  struct Part {
    Task task;
    void* context;
    std::size_t first;
  };
  for (std::size_t first = 0; first < chunks; first += mostChunks) {
    std::size_t count = std::min(chunks - first, mostChunks);
    Part part{task, context, first};
    if (first == 0 && count == chunks) {
      runOnce(p, count, helpers, task, context);
    } else {
      auto shifted = [](void* c, int thread, std::size_t chunk) {
        auto& part = *static_cast<Part*>(c);
        part.task(part.context, thread, part.first + chunk);
      };
      runOnce(p, count, helpers, shifted, &part);
    }
    std::exception_ptr failure;
    {
      std::lock_guard guard(p.lock);
      failure = p.failure;
      p.failure = nullptr;
    }
    if (failure) std::rethrow_exception(failure);
  }
}

void stop() {
  Pool* pool = runtime.workers;
  if (!pool) return;
  pool->stopping.store(true, std::memory_order_seq_cst);
  pool->bell.fetch_add(1, std::memory_order_seq_cst);
  wake(*pool, pool->bell, true);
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

int sleeping() {
  Pool* pool = runtime.workers;
  return pool ? pool->sleepers.load(std::memory_order_relaxed) : 0;
}

}  // namespace arrays::workers
