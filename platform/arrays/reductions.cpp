// The long reductions over the worker threads (see reductions.h): the same bits on any thread
// count.
#include "platform/arrays/reductions.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>

#include "platform/arrays/arithmetic.h"
#include "platform/arrays/workers.h"

namespace arrays::reductions {

void Workspaces::release() noexcept {
  for (Workspace*& w : threads) {
    if (!w) continue;
    for (Evaluator* e : w->made) {
      if (e) e->~Evaluator();
    }
    runtime.blocks.giveBack(w->stash.blocks, w->stash.count);
    delete w;
    w = nullptr;
  }
}

Workspaces::~Workspaces() {
  // When libmatlb is unloaded (by this thread, under its guard) or at exit (unless another
  // thread holds the lock: a call may be running there).
  if (guarded()) {
    release();
  } else if (runtime.owner.load(std::memory_order_relaxed) == 0 && runtime.lock.try_lock()) {
    release();
    runtime.lock.unlock();
  }
}

PassEvaluators::PassEvaluators(int threads, std::size_t perThread) : perThread_(perThread) {
  Workspaces& w = arithmetic.workspaces;
  if (w.busy || perThread > evaluatorsMost) {
    own_.resize(static_cast<std::size_t>(threads) * perThread);
    return;
  }
  claimed_ = true;
  pass_ = ++w.passes;
  w.busy = true;
}

PassEvaluators::~PassEvaluators() {
  if (claimed_) arithmetic.workspaces.busy = false;  // the evaluators stay (see Workspace)
}

Evaluator& PassEvaluators::of(int thread, std::size_t k, const Deferred& root, Op split) {
  auto t = static_cast<std::size_t>(thread);
  if (!claimed_) {
    std::unique_ptr<Evaluator>& e = own_[t * perThread_ + k];
    if (!e) e = std::make_unique<Evaluator>(root, split);
    return *e;
  }
  Workspace*& own = arithmetic.workspaces.threads[t];
  if (!own) own = new Workspace;  // by its own thread, on its first pass
  Workspace& space = *own;
  if (space.pass[k] != pass_) {
    if (space.made[k]) {
      space.made[k]->~Evaluator();  // an earlier pass's
      space.made[k] = nullptr;
    }
    space.made[k] = new (space.room[k]) Evaluator(root, split, &space.stash);
    space.pass[k] = pass_;
  }
  return *space.made[k];
}

namespace {

const double* at(const double* p, std::size_t k) {
  return p ? p + k : nullptr;
}

// addProducts where b is an exponential (see Evaluator::Factors; a is real): whole leaves by the
// fused kernel; a piece's exponentials made first, from its argument padded to whole groups.
void addExponentialProducts(kernels::Summation& re, kernels::Summation& im,
                            const Evaluator::Factors& f, std::size_t k, std::size_t m) {
  if (re.atLeaf() && m >= kernels::leafSize) {
    double sums[2][blockSize / kernels::leafSize];
    std::size_t leaves = m / kernels::leafSize;
    kernels::Exponential b{f.br + k, at(f.bi, k), f.steps, f.stepCount, f.conjugateB, f.distant};
    kernels::expProductLeafSums(f.ar + k, b, leaves, sums[0], sums[1]);
    re.addLeaves(sums[0], leaves);
    im.addLeaves(sums[1], leaves);
    k += leaves * kernels::leafSize;
    m -= leaves * kernels::leafSize;
  }
  for (std::size_t piece; m > 0; k += piece, m -= piece) {
    piece = std::min(m, kernels::leafSize);
    std::size_t n = kernels::groups(piece);
    // The piece's operands, padded with zeros to whole groups (the padding's products unused).
    double in[3][kernels::leafSize];
    const double* parts[3] = {f.ar, f.br, f.bi};
    for (int p = 0; p < 3; ++p) {
      if (!parts[p]) continue;
      std::copy(parts[p] + k, parts[p] + k + piece, in[p]);
      std::fill(in[p] + piece, in[p] + n, 0.0);
    }
    kernels::Exponential b{in[1],       f.bi ? in[2] : nullptr, f.steps,
                           f.stepCount, f.conjugateB,           false};
    double made[2][kernels::leafSize];
    kernels::expProducts(in[0], b, n, made[0], made[1]);
    re.add(made[0], piece);
    im.add(made[1], piece);
  }
}

}  // namespace

void addProducts(kernels::Summation& re, kernels::Summation* im, const Evaluator::Factors& f,
                 std::size_t k, std::size_t m) {
  if (f.exponential) {
    kernels::Summation unused;  // an exponential's products are complex
    return addExponentialProducts(re, im ? *im : unused, f, k, m);
  }
  if (re.atLeaf() && m >= kernels::leafSize) {
    double sums[2][blockSize / kernels::leafSize];
    std::size_t leaves = m / kernels::leafSize;
    kernels::productLeafSums(f.ar + k, at(f.ai, k), f.br + k, at(f.bi, k), f.conjugateA,
                             f.conjugateB, leaves, sums[0], sums[1]);
    re.addLeaves(sums[0], leaves);
    if (im) im->addLeaves(sums[1], leaves);
    k += leaves * kernels::leafSize;
    m -= leaves * kernels::leafSize;
  }
  for (std::size_t piece; m > 0; k += piece, m -= piece) {
    double made[2][kernels::leafSize];
    piece = std::min(m, kernels::leafSize);
    kernels::products(f.ar + k, at(f.ai, k), f.br + k, at(f.bi, k), f.conjugateA, f.conjugateB,
                      made[0], made[1], piece);
    re.add(made[0], piece);
    if (im) im->add(made[1], piece);
  }
}

namespace {

// Elements [begin, end) of the evaluator's expression, within one chunk, added to `re` (and
// their imaginary parts to `im`).
void addRange(Evaluator& evaluator, std::size_t begin, std::size_t end, kernels::Summation& re,
              kernels::Summation* im) {
  for (std::size_t start = begin; start < end; start += evaluator.block()) {
    std::size_t m = std::min(evaluator.block(), end - start);
    if (evaluator.hasFactors()) {
      addProducts(re, im, evaluator.runFactors(start, m), 0, m);
    } else {
      Evaluator::Block b = evaluator.run(start, m);
      re.add(b.re, m);
      if (im) im->add(b.im, m);
    }
  }
}

}  // namespace

void sumOneChunk(Evaluator& evaluator, std::size_t count, std::size_t chunk, kernels::TwoSum& re,
                 kernels::TwoSum* im) {
  std::size_t begin = chunk * kernels::sumChunk;
  std::size_t end = std::min(begin + kernels::sumChunk, count);
  kernels::Summation sumRe, sumIm;
  addRange(evaluator, begin, end, sumRe, im ? &sumIm : nullptr);
  re = sumRe.chunk();
  if (im) *im = sumIm.chunk();
}

double combined(const std::vector<kernels::TwoSum>& chunks) {
  kernels::Summation total;
  for (const kernels::TwoSum& chunk : chunks) total.addChunk(chunk);
  return total.total();
}

bool anyInRange(Evaluator& evaluator, std::size_t begin, std::size_t end, bool zero) {
  for (std::size_t start = begin; start < end; start += evaluator.block()) {
    std::size_t m = std::min(evaluator.block(), end - start);
    bool found;
    if (evaluator.hasFactors()) {
      Evaluator::Factors f = evaluator.runFactors(start, m);
      found = f.fraction ? kernels::anyFraction(f.ar, m, zero)
                         : kernels::anyDifference(f.ar, f.ai, f.br, f.bi, m, zero);
    } else {
      Evaluator::Block b = evaluator.run(start, m);
      found = zero ? !kernels::allNonzero(b.re, b.im, m) : kernels::anyNonzero(b.re, b.im, m);
    }
    if (found) return true;
  }
  return false;
}

bool anyInChunk(Evaluator& evaluator, std::size_t count, bool zero, std::size_t chunk,
                std::size_t size) {
  std::size_t begin = chunk * size;
  return anyInRange(evaluator, begin, std::min(begin + size, count), zero);
}

std::size_t pieceSizeFor(std::size_t count, int threads) {
  // Pieces of 1,024 elements take a thread some microseconds: the least worth handing out.
  constexpr std::size_t smallest = 1024;
  static_assert(kernels::sumChunk % smallest == 0 && smallest % kernels::leafSize == 0);
  std::size_t t = static_cast<std::size_t>(std::max(threads, 1));
  // With chunks enough the threads are kept busy to within a quarter; and the leaf sums of a
  // sum cut finer take at most 256 KiB.
  if (chunksOf(count) >= 4 * t || count > (std::size_t{1} << 21)) return kernels::sumChunk;
  // The size whose last round ends first, if the pieces take the threads in rounds; the larger
  // of two that end together.
  std::size_t best = kernels::sumChunk;
  auto span = [&](std::size_t size) { return (piecesOf(count, size) + t - 1) / t * size; };
  for (std::size_t size = kernels::sumChunk / 2; size >= smallest; size /= 2) {
    if (span(size) < span(best)) best = size;
  }
  return best;
}

void PieceSums::reset(std::size_t count, std::size_t size, bool complex) {
  this->count = count;
  this->size = size;
  this->complex = complex;
  std::size_t chunks = chunksOf(count);
  re.assign(chunks, kernels::TwoSum{});
  if (complex) {
    im.assign(chunks, kernels::TwoSum{});
  } else {
    im.clear();
  }
  leaves_[0] = leaves_[1] = nullptr;
  leafCount_ = 0;
  if (size == kernels::sumChunk) return;
  constexpr std::size_t line = 64 / sizeof(double);
  static_assert(1024 / kernels::leafSize % line == 0, "a piece's leaf sums fill whole lines");
  leafCount_ = (count + kernels::leafSize - 1) / kernels::leafSize;
  std::size_t stride = (leafCount_ + line - 1) / line * line;
  std::size_t need = (complex ? 2 : 1) * stride + line;
  if (storageSize_ < need) {  // a failure leaves the old storage, and its size, as they were
    storage_ = std::make_unique_for_overwrite<double[]>(need);
    storageSize_ = need;
  }
  auto at = reinterpret_cast<std::uintptr_t>(storage_.get());
  leaves_[0] = storage_.get() + ((line * sizeof(double) - at % 64) % 64) / sizeof(double);
  if (complex) leaves_[1] = leaves_[0] + stride;
  if (pendingSize_ < chunks) {
    pending_ = std::make_unique<std::atomic<uint32_t>[]>(chunks);
    pendingSize_ = chunks;
  }
  std::size_t perChunk = kernels::sumChunk / size;
  for (std::size_t c = 0; c < chunks; ++c) {
    std::size_t first = c * perChunk;
    std::size_t last = std::min(first + perChunk, piecesOf(count, size));
    pending_[c].store(static_cast<uint32_t>(last - first), std::memory_order_relaxed);
  }
}

void PieceSums::sum(Evaluator& evaluator, std::size_t piece) {
  if (size == kernels::sumChunk) {
    sumOneChunk(evaluator, count, piece, re[piece], complex ? &im[piece] : nullptr);
    return;
  }
  std::size_t begin = piece * size;
  std::size_t end = std::min(begin + size, count);
  std::size_t leaf = begin / kernels::leafSize;
  kernels::Summation sumRe, sumIm;
  sumRe.recordLeaves(leaves_[0] + leaf);
  if (complex) sumIm.recordLeaves(leaves_[1] + leaf);
  addRange(evaluator, begin, end, sumRe, complex ? &sumIm : nullptr);
  sumRe.chunk();  // the last leaf, if it is partial
  if (complex) sumIm.chunk();
  // The last of a chunk's pieces sees the others' leaf sums (acquire) and accumulates them; the
  // others publish theirs (release).
  std::size_t chunk = begin / kernels::sumChunk;
  if (pending_[chunk].fetch_sub(1, std::memory_order_acq_rel) == 1) accumulateChunk(chunk);
}

void PieceSums::accumulateChunk(std::size_t chunk) {
  constexpr std::size_t perChunk = kernels::sumChunk / kernels::leafSize;
  std::size_t first = chunk * perChunk, last = std::min(first + perChunk, leafCount_);
  for (int p = 0; p < (complex ? 2 : 1); ++p) {
    kernels::TwoSum s;
    for (std::size_t k = first; k < last; ++k) s.add(leaves_[p][k]);
    (p == 0 ? re : im)[chunk] = s;
  }
}

namespace {

// A sum: each chunk's pair on whichever thread takes it, the pairs combined in chunk order.
struct SumJob {
  const Deferred& root;
  PassEvaluators evaluators;
  PieceSums sums;
};

void sumPiece(void* context, int thread, std::size_t piece) {
  auto& job = *static_cast<SumJob*>(context);
  job.sums.sum(job.evaluators.of(thread, 0, job.root, Op::Times), piece);
}

// A truth test: a chunk after a find is skipped.
struct AnyJob {
  const Deferred& root;
  bool zero;
  std::size_t size;  // of a piece
  PassEvaluators evaluators;
  std::atomic<bool> found{false};
};

void anyPiece(void* context, int thread, std::size_t piece) {
  auto& job = *static_cast<AnyJob*>(context);
  if (job.found.load(std::memory_order_relaxed)) return;
  Evaluator& evaluator = job.evaluators.of(thread, 0, job.root, Op::Minus);
  if (anyInChunk(evaluator, job.root.count, job.zero, piece, job.size)) {
    job.found.store(true, std::memory_order_relaxed);
  }
}

}  // namespace

void splitSum(const Deferred& root, bool complex, double& re, double* im) {
  std::size_t size = pieceSizeFor(root.count, settings().threads);
  std::size_t pieces = piecesOf(root.count, size);
  int threads = threadsFor(pieces);
  SumJob job{root, PassEvaluators(threads, 1), PieceSums(root.count, size, complex)};
  workers::run(pieces, threads, &sumPiece, &job);
  re = combined(job.sums.re);
  if (im) *im = complex ? combined(job.sums.im) : 0.0;
}

bool splitAny(const Deferred& root, bool zero) {
  std::size_t size = pieceSizeFor(root.count, settings().threads);
  std::size_t pieces = piecesOf(root.count, size);
  int threads = threadsFor(pieces);
  AnyJob job{root, zero, size, PassEvaluators(threads, 1)};
  workers::run(pieces, threads, &anyPiece, &job);
  return job.found.load();
}

}  // namespace arrays::reductions
