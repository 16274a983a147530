// The long reductions over the worker threads (see reductions.h): the same bits on any thread
// count.
#include "platform/arrays/reductions.h"

#include <algorithm>
#include <atomic>

#include "platform/arrays/workers.h"

namespace arrays::reductions {

PerThread::PerThread(const Deferred& root, Op split, int threads) {
  evaluators.reserve(static_cast<std::size_t>(threads));
  for (int k = 0; k < threads; ++k) evaluators.push_back(std::make_unique<Evaluator>(root, split));
}

namespace {

const double* at(const double* p, std::size_t k) {
  return p ? p + k : nullptr;
}

// addProducts where b is an exponential (see Evaluator::Factors): whole leaves by the fused
// kernel; a piece's exponentials made first, from its argument padded to whole groups.
void addExponentialProducts(kernels::Summation& re, kernels::Summation& im,
                            const Evaluator::Factors& f, std::size_t k, std::size_t m) {
  if (re.atLeaf() && m >= kernels::leafSize) {
    double sums[2][blockSize / kernels::leafSize];
    std::size_t leaves = m / kernels::leafSize;
    kernels::Exponential b{f.br + k, at(f.bi, k), f.steps, f.stepCount, f.conjugateB};
    kernels::expProductLeafSums(f.ar + k, at(f.ai, k), f.conjugateA, b, leaves, sums[0], sums[1]);
    re.addLeaves(sums[0], leaves);
    im.addLeaves(sums[1], leaves);
    k += leaves * kernels::leafSize;
    m -= leaves * kernels::leafSize;
  }
  for (std::size_t piece; m > 0; k += piece, m -= piece) {
    piece = std::min(m, kernels::leafSize);
    std::size_t n = kernels::groups(piece);
    // The piece's operands, padded with zeros to whole groups (the padding's products unused).
    double in[4][kernels::leafSize];
    const double* parts[4] = {f.ar, f.ai, f.br, f.bi};
    for (int p = 0; p < 4; ++p) {
      if (!parts[p]) continue;
      std::copy(parts[p] + k, parts[p] + k + piece, in[p]);
      std::fill(in[p] + piece, in[p] + n, 0.0);
    }
    kernels::Exponential b{in[2], f.bi ? in[3] : nullptr, f.steps, f.stepCount, f.conjugateB};
    double made[2][kernels::leafSize];
    kernels::expProducts(in[0], f.ai ? in[1] : nullptr, f.conjugateA, b, n, made[0], made[1]);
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

void sumOneChunk(Evaluator& evaluator, std::size_t count, std::size_t chunk, kernels::TwoSum& re,
                 kernels::TwoSum* im) {
  std::size_t begin = chunk * kernels::sumChunk;
  std::size_t end = std::min(begin + kernels::sumChunk, count);
  kernels::Summation sumRe, sumIm;
  for (std::size_t start = begin; start < end; start += evaluator.block()) {
    std::size_t m = std::min(evaluator.block(), end - start);
    if (evaluator.hasFactors()) {
      addProducts(sumRe, im ? &sumIm : nullptr, evaluator.runFactors(start, m), 0, m);
    } else {
      Evaluator::Block b = evaluator.run(start, m);
      sumRe.add(b.re, m);
      if (im) sumIm.add(b.im, m);
    }
  }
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
      found = kernels::anyDifference(f.ar, f.ai, f.br, f.bi, m, zero);
    } else {
      Evaluator::Block b = evaluator.run(start, m);
      found = zero ? !kernels::allNonzero(b.re, b.im, m) : kernels::anyNonzero(b.re, b.im, m);
    }
    if (found) return true;
  }
  return false;
}

bool anyInChunk(Evaluator& evaluator, std::size_t count, bool zero, std::size_t chunk) {
  std::size_t begin = chunk * kernels::sumChunk;
  return anyInRange(evaluator, begin, std::min(begin + kernels::sumChunk, count), zero);
}

namespace {

// A sum: each chunk's pair on whichever thread takes it, the pairs combined in chunk order.
struct SumJob {
  const Deferred& root;
  bool complex;
  PerThread threads;
  std::vector<kernels::TwoSum> re, im;
};

void sumChunk(void* context, int thread, std::size_t chunk) {
  auto& job = *static_cast<SumJob*>(context);
  sumOneChunk(job.threads.of(thread), job.root.count, chunk, job.re[chunk],
              job.complex ? &job.im[chunk] : nullptr);
}

// A truth test: a chunk after a find is skipped.
struct AnyJob {
  const Deferred& root;
  bool zero;
  PerThread threads;
  std::atomic<bool> found{false};
};

void anyChunk(void* context, int thread, std::size_t chunk) {
  auto& job = *static_cast<AnyJob*>(context);
  if (job.found.load(std::memory_order_relaxed)) return;
  if (anyInChunk(job.threads.of(thread), job.root.count, job.zero, chunk)) {
    job.found.store(true, std::memory_order_relaxed);
  }
}

}  // namespace

void splitSum(const Deferred& root, bool complex, double& re, double* im) {
  std::size_t chunks = chunksOf(root.count);
  int threads = threadsFor(chunks);
  SumJob job{root, complex, PerThread(root, Op::Times, threads), {}, {}};
  job.re.resize(chunks);
  if (complex) job.im.resize(chunks);
  workers::run(chunks, threads, &sumChunk, &job);
  re = combined(job.re);
  if (im) *im = complex ? combined(job.im) : 0.0;
}

bool splitAny(const Deferred& root, bool zero) {
  std::size_t chunks = chunksOf(root.count);
  int threads = threadsFor(chunks);
  AnyJob job{root, zero, PerThread(root, Op::Minus, threads)};
  workers::run(chunks, threads, &anyChunk, &job);
  return job.found.load();
}

}  // namespace arrays::reductions
