// The runtime's worker threads: a pool that one long call splits its work over. It belongs to
// the runtime object (store.cpp) and is used under its lock, by one call at a time.
#pragma once

#include <cstddef>

namespace arrays::workers {

// The most worker threads one call may use. It is the host's bound (mexhost::maxThreads, which
// setThreads and every host check against): the runtime below the host cannot include the
// host's header, so the host library checks at compile time that the two are one number.
inline constexpr int maxThreads = 1024;

// The thread count the runtime starts with: ARRAYS_THREADS when it is a decimal from 1 to
// maxThreads, else the number of CPUs in the process's affinity mask. A bad ARRAYS_THREADS is
// reported on standard error once per process.
int startingThreadCount();

// Runs task(context, thread, chunk) once for every chunk in [0, chunks), on up to `threads`
// threads numbered from 0 (the caller) and returns when every chunk is done. Workers the system
// will not start are done without (the same bits on any count); run() never fails for them. Which
// thread runs a chunk is not fixed, so a task's result must depend on its chunk alone; `thread`
// lets it use state of its own thread's. The first exception a task throws is thrown here once
// every chunk has finished or been skipped. Between runs the workers spin for about 100 us, so
// that a run soon after the last one finds them awake, then sleep and take no CPU.
using Task = void (*)(void* context, int thread, std::size_t chunk);
void run(std::size_t chunks, int threads, Task task, void* context);

// Joins the workers, if they were started. run() starts them again when it next needs them.
void stop();

// In the child of a fork(), which has none of the workers' threads: forgets the pool without
// touching it, so that the next run() starts workers of the child's own.
void abandonAfterFork();

// Threads started so far and alive (for tests).
int running();

// Workers asleep between runs, their spin over (for tests).
int sleeping();

}  // namespace arrays::workers
