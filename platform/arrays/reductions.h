// The long reductions: sums and truth tests of one long run of elements, cut into chunks of
// kernels::sumChunk elements over the worker threads.
//
// The contract: the same bits on any thread count. The chunks never depend on the thread count,
// each chunk's pair (see kernels::Summation) is computed as it would be on one thread, and the
// pairs combine in chunk order; which thread takes a chunk changes nothing. A truth test stops
// taking chunks after its first find. Everything here runs under the runtime's lock, on the
// calling thread and the workers it wakes (see workers.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/arrays/deferred.h"
#include "platform/arrays/kernels.h"
#include "platform/arrays/workers.h"

namespace arrays::reductions {

// What a long reduction asks of its elements.
enum class Kind : uint8_t { Sum, AnyNonzero, AnyZero };

// The most evaluators one thread uses in a split pass: one for each reduction the pass
// computes (the asked one and at most four computed ahead, see ahead.cpp).
inline constexpr std::size_t evaluatorsMost = 5;

// What one thread of split passes keeps from one pass to the next: room for the evaluators it
// makes and the block buffers they give back, so that making them takes neither the heap's nor
// the block pool's lock. Thread t's is used by thread t alone while a pass runs, and by the
// calling thread between passes (a run's start and end order the two).
// An evaluator stays in its room after its pass, and is destroyed by its own thread when the
// room is next used (or at shutdown): its destructor only gives its blocks back, to the same
// thread's stash, where the calling thread destroying them all would read and write every
// other thread's cache lines.
struct Workspace {
  BlockStash stash;
  alignas(Evaluator) unsigned char room[evaluatorsMost][sizeof(Evaluator)];
  Evaluator* made[evaluatorsMost] = {};
  uint64_t pass[evaluatorsMost] = {};  // the pass each was made for
};

// Every thread's workspace, in libmatlb's one object (arithmetic.h), each made by its own
// thread when it first takes part in a split pass, and kept until shutdown or until libmatlb
// goes. Plain pointers, freed by the destructor only while no call holds the runtime's lock:
// at exit a call may still be running on another thread (a daemon thread of the host, say).
struct Workspaces {
  Workspace* threads[workers::maxThreads] = {};
  bool busy = false;    // claimed by a pass
  uint64_t passes = 0;  // passes that claimed them
  constexpr Workspaces() = default;
  ~Workspaces();
  Workspaces(const Workspaces&) = delete;
  Workspaces& operator=(const Workspaces&) = delete;
  // The stashed blocks back to the pool, the workspaces freed (at shutdown, the workers
  // stopped).
  void release() noexcept;
};

// The evaluators of one split pass, up to evaluatorsMost for each of its threads. Each thread
// makes its own in place when it first asks for one, so that a thread that takes no piece makes
// none and the threads make theirs at the same time, not the calling thread all of them before
// the pass. They stay in the thread's workspace after the pass (see Workspace); only a pass
// begun while another holds the workspaces keeps its own on the heap, freed when it ends.
class PassEvaluators {
 public:
  PassEvaluators(int threads, std::size_t perThread);
  ~PassEvaluators();
  PassEvaluators(const PassEvaluators&) = delete;
  PassEvaluators& operator=(const PassEvaluators&) = delete;
  // Thread `thread`'s evaluator number k, of `root` split at `split`, made on first use.
  Evaluator& of(int thread, std::size_t k, const Deferred& root, Op split);

 private:
  bool claimed_ = false;  // the workspaces; else (a pass begun while another holds them)
  // evaluators on the heap
  std::size_t perThread_;
  uint64_t pass_ = 0;
  std::vector<std::unique_ptr<Evaluator>> own_;
};

// Adds the products of m factors from offset k: whole leaves straight from the factors, the rest
// made first. Either way each product is the one kernels::times makes.
void addProducts(kernels::Summation& re, kernels::Summation* im, const Evaluator::Factors& f,
                 std::size_t k, std::size_t m);

// One chunk's pair (and its imaginary parts' pair, when `im`) of a sum of `count` elements.
void sumOneChunk(Evaluator& evaluator, std::size_t count, std::size_t chunk, kernels::TwoSum& re,
                 kernels::TwoSum* im);
// The chunks' pairs combined in chunk order.
double combined(const std::vector<kernels::TwoSum>& chunks);

// A long pass of few chunks for its threads is cut finer, into pieces of whole leaves that
// divide a chunk, so that the threads finish together: the size of its pieces (sumChunk, a chunk
// each, when there are chunks enough). Only how the work is shared depends on the thread count.
std::size_t pieceSizeFor(std::size_t count, int threads);
inline std::size_t piecesOf(std::size_t count, std::size_t size) {
  return (count + size - 1) / size;
}

// A sum of `count` elements taken piece by piece, on any threads, to each chunk's pair as
// sumOneChunk gives it. Pieces of whole chunks are summed so; smaller ones write the sums of
// their leaves (each as the chunk's Summation makes it), and the piece that completes a chunk,
// on whichever thread, accumulates that chunk's leaf sums in order into its pair. Once every
// piece is summed, every chunk's pair is there.
class PieceSums {
 public:
  PieceSums(std::size_t count, std::size_t size, bool complex) { reset(count, size, complex); }
  // Starts over for another sum, in the storage it has where that is enough.
  void reset(std::size_t count, std::size_t size, bool complex);
  void sum(Evaluator& evaluator, std::size_t piece);
  std::size_t count = 0, size = 0;
  bool complex = false;
  std::vector<kernels::TwoSum> re, im;  // each chunk's pairs

 private:
  void accumulateChunk(std::size_t chunk);
  // Each part's leaf sums, from a cache line's start, so that pieces (of whole cache lines of
  // leaf sums) written on different threads share none. Every leaf is written before it is
  // read, so the storage starts unset.
  std::unique_ptr<double[]> storage_;
  std::size_t storageSize_ = 0;
  double* leaves_[2] = {nullptr, nullptr};
  std::size_t leafCount_ = 0;
  // Each chunk's pieces not yet summed: the one that takes its count to 0 accumulates it.
  std::unique_ptr<std::atomic<uint32_t>[]> pending_;
  std::size_t pendingSize_ = 0;
};

// Whether elements [begin, end) of the evaluator's expression hold a nonzero (or, with `zero`,
// a zero) one, block by block, stopping at the first. A difference at the root (an evaluator
// split at Op::Minus) is taken as it is tested.
bool anyInRange(Evaluator& evaluator, std::size_t begin, std::size_t end, bool zero);
// The same for one piece of `size` elements of `count` (a chunk, for size sumChunk).
bool anyInChunk(Evaluator& evaluator, std::size_t count, bool zero, std::size_t chunk,
                std::size_t size = kernels::sumChunk);

// The sum of every element of `root`, chunk by chunk (or piece by piece) over the threads; `im`
// gets the imaginary parts' sum (0 for a real root) when it is given.
void splitSum(const Deferred& root, bool complex, double& re, double* im);
// Whether any element of `root` is nonzero (or zero), chunk by chunk over the threads.
bool splitAny(const Deferred& root, bool zero);

}  // namespace arrays::reductions
