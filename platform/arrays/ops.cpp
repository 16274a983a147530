#include "platform/arrays/ops.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "platform/arrays/deferred.h"
#include "platform/arrays/kernels.h"
#include "platform/arrays/workers.h"

namespace arrays::ops {
namespace {

using Node = Ref<const Deferred>;

std::string sizeText(std::size_t rows, std::size_t cols) {
  return std::to_string(rows) + "x" + std::to_string(cols);
}

// What a size error calls the operation: in the user's words, not by its C name.
std::string inWords(const char* operation) {
  struct Name {
    const char* operation;
    const char* words;
  };
  static constexpr Name names[] = {
      {"mclMinus", "subtraction"},     {"mclTimes", "element-wise product"},
      {"mclMtimes", "matrix product"}, {"mclMrdivide", "division"},
      {"mlfAtan2", "atan2"},           {"mclGtBool", "comparison"},
  };
  for (const Name& n : names) {
    if (std::string_view(operation) == n.operation) return n.words;
  }
  return operation;
}

// A size error: the operation in words and both operands' sizes as they have them.
[[noreturn]] void sizeError(const char* operation, const char* fault, const Array& a,
                            const Array& b) {
  raise(id::sizeMismatch, inWords(operation) + ": " + fault + " (" + sizeText(a.rows, a.cols) +
                              " and " + sizeText(b.rows, b.cols) + ")");
}

// The checks each operation makes of a value operand, in the order it reads its operands.
[[noreturn, gnu::noinline]] void refuseOperand(const Array& a, const char* operation) {
  switch (a.classId) {
    case ClassDouble:
      raise(id::badOperand, std::string(operation) + ": the array has no data");
    case ClassUninitialized:
      raise(id::uninitializedOperand,
            std::string(operation) + ": an operand is the uninitialized value");
    default:
      raise(id::badOperand, std::string(operation) + ": the colon index cannot be used as a value");
  }
}
inline void check(const Array& a, const char* operation) {
  if ((a.classId == ClassDouble && !a.shapeOnly) || a.classId == ClassChar) [[likely]]
    return;
  refuseOperand(a, operation);
}

struct Shape {
  std::size_t rows = 0, cols = 0;
  std::size_t count() const { return rows * cols; }
};

// The size of an element-wise result: equal sizes, or one operand a scalar.
Shape broadcast(const Array& a, const Array& b, const char* operation) {
  if (a.isScalar()) return {b.rows, b.cols};
  if (b.isScalar()) return {a.rows, a.cols};
  if (a.rows != b.rows || a.cols != b.cols) sizeError(operation, "nonconformant arguments", a, b);
  return {a.rows, a.cols};
}

Array shaped(std::size_t rows, std::size_t cols, bool complex) {
  Array r;
  r.classId = ClassDouble;
  r.rows = rows;
  r.cols = cols;
  std::size_t n = checkedCount(rows, cols);
  r.re = allocateDoubles(n);
  if (complex) r.im = allocateDoubles(n);
  return r;
}

// A computed array as an expression of its own storage.
Deferred leafOf(const Array& a) {
  Deferred leaf;
  leaf.count = a.count();
  if (a.classId == ClassChar) {
    leaf.chars = a.chars;
  } else {
    leaf.re = a.re;
    leaf.im = a.im;
    leaf.complex = a.im != nullptr;
  }
  return leaf;
}

// The expression of an operand of a result of `count` elements. A deferred scalar spread over a
// larger result is computed first: within an expression every operation has the result's size.
Node nodeOf(Array& a, std::size_t count) {
  if (a.deferred && (a.count() == count || a.deferred->op == Op::Leaf)) return a.deferred;
  materializeArray(a);
  return makeShared<const Deferred>(leafOf(a));
}

// Deferred only while the evaluator is bound (otherwise nothing could compute it later).
bool defers(std::size_t count) {
  const Settings& s = settings();
  return s.evaluator && s.evaluation == Evaluation::Fused && count >= s.deferralMinimum &&
         count <= allocationLimit() / sizeof(double);  // else computing it now raises
}

// The result of an expression: deferred, or computed now.
Array finish(Node node, Shape shape) {
  Array r;
  r.classId = ClassDouble;
  r.rows = shape.rows;
  r.cols = shape.cols;
  if (defers(node->count)) {
    r.deferredComplex = node->complex;
    r.deferred = std::move(node);
  } else {
    evaluate(*node, r.re, r.im);
  }
  return r;
}

// An operand spread over one group: its elements, or its one element in every place. A whole
// group of doubles is read where it lies.
const double* spread(const Array& a, bool imaginary, double* group) {
  if (imaginary && !a.im) return nullptr;
  std::size_t n = a.count();
  constexpr std::size_t g = kernels::groupSize;
  if (a.classId == ClassChar) {
    for (std::size_t k = 0; k < g; ++k)
      group[k] = k < n ? double(a.chars->data[n == 1 ? 0 : k]) : 0.0;
    if (n == 1) std::fill(group, group + g, double(a.chars->data[0]));
    return group;
  }
  const double* from = imaginary ? a.im->data : (a.re ? a.re->data : nullptr);
  if (n == g) return from;
  if (n == 1) {
    std::fill(group, group + g, from[0]);
  } else {
    if (n) std::memcpy(group, from, n * sizeof(double));
    std::fill(group + n, group + g, 0.0);
  }
  return group;
}

// A result of at most one group of elements from computed operands, without an expression or
// an evaluator: the operands spread over a group each and one run of the same kernels, straight
// into the result's storage (a buffer of up to a group of elements has room for a whole group).
Array computeSmall(Op op, bool complex, Shape shape, const Array& x, const Array* y) {
  constexpr std::size_t g = kernels::groupSize;
  static_assert(g <= embeddedCount);
  double xg[2][g], yg[2][g], none[2][g];
  const double* xr = spread(x, false, xg[0]);
  const double* xi = spread(x, true, xg[1]);
  const double* yr = y ? spread(*y, false, yg[0]) : nullptr;
  const double* yi = y ? spread(*y, true, yg[1]) : nullptr;
  Array r;
  r.classId = ClassDouble;
  r.rows = shape.rows;
  r.cols = shape.cols;
  std::size_t n = shape.count();
  r.re = allocateDoublesForWriting(n);
  if (complex) r.im = allocateDoublesForWriting(n);
  // An empty result has no storage: it is computed into `none` and dropped.
  double* re = n ? r.re->data : none[0];
  double* im = !complex ? nullptr : n ? r.im->data : none[1];
  switch (op) {
    case Op::Minus:
      kernels::minus(xr, xi, yr, yi, re, im, g);
      break;
    case Op::Times:
      kernels::times(xr, xi, yr, yi, re, im, g);
      break;
    case Op::Divide:
      kernels::divide(xr, xi, yr, yi, re, im, g);
      break;
    case Op::Atan2:
      kernels::atan2(xr, yr, re, g);
      break;
    case Op::Floor:
      kernels::floor(xr, re, g);
      if (im) kernels::floor(xi, im, g);
      break;
    case Op::Abs:
      kernels::abs(xr, xi, re, g);
      break;
    case Op::Exp:
      kernels::exp(xr, xi, re, im, g);
      break;
    case Op::Negate:
      kernels::negate(xr, re, g);
      break;
    case Op::Conj:
      std::copy(xr, xr + g, re);
      if (im) kernels::negate(xi, im, g);
      break;
    case Op::RealPart:
      std::copy(xr, xr + g, re);
      break;
    case Op::ImagPart:
      if (xi) {
        std::copy(xi, xi + g, re);
      } else {
        std::fill(re, re + g, 0.0);
      }
      break;
    case Op::Leaf:
      break;
  }
  return r;
}

// An element-wise operation on checked operands. An expression that would grow too large has
// its largest operand computed first.
Array elementwise(Op op, bool complex, Shape shape, Array& x, Array* y) {
  std::size_t count = shape.count();
  if (count <= kernels::groupSize && !x.deferred && !(y && y->deferred) && !defers(count)) {
    return computeSmall(op, complex, shape, x, y);
  }
  Node a = nodeOf(x, count), b = y ? nodeOf(*y, count) : nullptr;
  while (1 + a->size + (b ? b->size : 0) > maxExpressionSize) {
    materializeArray(!b || a->size >= b->size ? x : *y);
    a = nodeOf(x, count);
    if (y) b = nodeOf(*y, count);
  }
  auto node = makeShared<Deferred>();
  node->op = op;
  node->complex = complex;
  node->count = count;
  node->size = 1 + a->size + (b ? b->size : 0);
  node->a = std::move(a);
  node->b = std::move(b);
  return finish(std::move(node), shape);
}

// Doubles of a computed operand for the operations that are not element-wise: characters by
// their codes.
struct Num {
  std::size_t rows = 0, cols = 0;
  const double* re = nullptr;
  const double* im = nullptr;
  Ref<DoubleBuffer> reHold, imHold;
};

Num numeric(Array& a) {
  materializeArray(a);
  Num n;
  n.rows = a.rows;
  n.cols = a.cols;
  if (a.classId == ClassChar) {
    n.reHold = allocateDoubles(a.count());
    kernels::widen(a.chars->data, n.reHold->data, a.count());
  } else {
    n.reHold = a.re;
    n.imHold = a.im;
  }
  n.re = n.reHold ? n.reHold->data : nullptr;
  n.im = n.imHold ? n.imHold->data : nullptr;
  return n;
}

// Complex products that leave out the missing imaginary parts (as kernels::times does).
void multiply(double ar, const double* ai, double br, const double* bi, double& re, double& im) {
  if (ai && bi) {
    re = ar * br - *ai * *bi;
    im = ar * *bi + *ai * br;
  } else if (ai) {
    re = ar * br;
    im = *ai * br;
  } else {
    re = ar * br;
    im = ar * *bi;
  }
}

// The expression of an array: its own, or its storage as a leaf (kept in `leaf`).
const Deferred& rootOf(const Array& x, Deferred& leaf) {
  if (x.deferred) return *x.deferred;
  leaf = leafOf(x);
  return leaf;
}

// Visits an array's elements block by block, in order: f(start, m, block) returns false to stop.
template <typename F>
void eachBlock(Array& x, F f) {
  Deferred leaf;
  const Deferred& root = rootOf(x, leaf);
  Evaluator evaluator(root);
  for (std::size_t start = 0; start < root.count; start += evaluator.block()) {
    std::size_t m = std::min(evaluator.block(), root.count - start);
    if (!f(start, m, evaluator.run(start, m))) return;
  }
}

// Adds the products of m factors from offset k: whole leaves straight from the factors, the rest
// made first. Either way each product is the one kernels::times makes.
void addProducts(kernels::Summation& re, kernels::Summation* im, const Evaluator::Factors& f,
                 std::size_t k, std::size_t m) {
  auto at = [](const double* p, std::size_t k) { return p ? p + k : nullptr; };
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

// Whether any element is nonzero (zero == false) or zero (zero == true). A difference at the
// root is taken as it is tested.
bool splitAny(const Deferred& root, bool zero);

// The long reductions (see answeredAhead below).
enum class Kind : uint8_t { Sum, AnyNonzero, AnyZero };
bool answeredAhead(Kind kind, const Deferred& root, bool complex, double& re, double* im);

// A computed array of doubles below the thread threshold: read in place, without an evaluator.
bool computedShort(const Array& x) {
  return !x.deferred && x.classId == ClassDouble && x.count() < settings().parallelFrom;
}

// Whether elements [begin, end) of the evaluator's expression hold a nonzero (or zero) one,
// block by block, stopping at the first.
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

bool anyWhere(Array& x, bool zero) {
  if (computedShort(x)) {
    const double* im = x.im ? x.im->data : nullptr;
    std::size_t n = x.count();
    if (n == 0) return false;
    return zero ? !kernels::allNonzero(x.re->data, im, n) : kernels::anyNonzero(x.re->data, im, n);
  }
  Deferred leaf;
  const Deferred& root = rootOf(x, leaf);
  if (double found;
      answeredAhead(zero ? Kind::AnyZero : Kind::AnyNonzero, root, false, found, nullptr)) {
    return found != 0.0;
  }
  if (root.count >= settings().parallelFrom && settings().threads > 1) return splitAny(root, zero);
  Evaluator evaluator(root, Op::Minus);
  return anyInRange(evaluator, 0, root.count, zero);
}

// One evaluator for each thread of a split reduction, all made here, on the calling thread.
struct PerThread {
  std::vector<std::unique_ptr<Evaluator>> evaluators;
  PerThread(const Deferred& root, Op split, int threads) {
    evaluators.reserve(static_cast<std::size_t>(threads));
    for (int k = 0; k < threads; ++k)
      evaluators.push_back(std::make_unique<Evaluator>(root, split));
  }
};

std::size_t chunksOf(std::size_t count) {
  return (count + kernels::sumChunk - 1) / kernels::sumChunk;
}

// The sum of one long run of elements, chunk by chunk (see kernels::Summation): each chunk's
// pair on whichever thread takes it, the pairs combined in chunk order.
struct SumJob {
  const Deferred& root;
  bool complex;
  PerThread threads;
  std::vector<kernels::TwoSum> re, im;
};

// One chunk's pair (and its imaginary parts' pair, when `im`) of a sum of `count` elements.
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

// The chunks' pairs combined in chunk order.
double combined(const std::vector<kernels::TwoSum>& chunks) {
  kernels::Summation total;
  for (const kernels::TwoSum& chunk : chunks) total.addChunk(chunk);
  return total.total();
}

void sumChunk(void* context, int thread, std::size_t chunk) {
  auto& job = *static_cast<SumJob*>(context);
  Evaluator& evaluator = *job.threads.evaluators[static_cast<std::size_t>(thread)];
  sumOneChunk(evaluator, job.root.count, chunk, job.re[chunk],
              job.complex ? &job.im[chunk] : nullptr);
}

void splitSum(const Deferred& root, bool complex, double& re, double* im) {
  std::size_t chunks = chunksOf(root.count);
  int threads =
      static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(settings().threads), chunks));
  SumJob job{root, complex, PerThread(root, Op::Times, threads), {}, {}};
  job.re.resize(chunks);
  if (complex) job.im.resize(chunks);
  workers::run(chunks, threads, &sumChunk, &job);
  re = combined(job.re);
  if (im) *im = complex ? combined(job.im) : 0.0;
}

// Whether any element is nonzero (or zero), chunk by chunk; a chunk after a find is skipped.
struct AnyJob {
  const Deferred& root;
  bool zero;
  PerThread threads;
  std::atomic<bool> found{false};
};

// Whether one chunk of `count` elements has a nonzero (or zero) element.
bool anyInChunk(Evaluator& evaluator, std::size_t count, bool zero, std::size_t chunk) {
  std::size_t begin = chunk * kernels::sumChunk;
  return anyInRange(evaluator, begin, std::min(begin + kernels::sumChunk, count), zero);
}

void anyChunk(void* context, int thread, std::size_t chunk) {
  auto& job = *static_cast<AnyJob*>(context);
  if (job.found.load(std::memory_order_relaxed)) return;
  Evaluator& evaluator = *job.threads.evaluators[static_cast<std::size_t>(thread)];
  if (anyInChunk(evaluator, job.root.count, job.zero, chunk)) {
    job.found.store(true, std::memory_order_relaxed);
  }
}

bool splitAny(const Deferred& root, bool zero) {
  std::size_t chunks = chunksOf(root.count);
  int threads =
      static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(settings().threads), chunks));
  AnyJob job{root, zero, PerThread(root, Op::Minus, threads)};
  workers::run(chunks, threads, &anyChunk, &job);
  return job.found.load();
}

// Long reductions ahead of their turn. A call of a module tends to ask, each time it runs, for
// the same few long reductions of the same arrays, in the same order, with code between them
// that needs the answer of one before it builds the next; each then reads the data again. So
// the long reductions each host call asks for are recorded, as keys of what they reduce. When a
// call asks again for one that the last call asked for, the ones the last call asked for after
// it are rebuilt from the storage alive now and computed in the same pass over the data, each
// chunk of each exactly as it would be computed alone (and so to the same bits). Their results
// are kept until the call ends, for a later request with the same key only; a prediction that
// misses (different operands, a different scalar, an error in between) is just dropped.

// What a reduction reduces, written out in prefix order: the kind of reduction, then each
// node's operation, flags and count; a leaf of one element by its value, any other leaf by its
// storage (address and size). A kept result holds the storage it read, so while it is kept no
// other buffer takes that address, and storage that is shared is copied before it is written.
using Key = std::vector<uint64_t>;

uint64_t bitsOf(double x) {
  uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}
double valueOf(uint64_t b) {
  double x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}
uint64_t addressOf(const DoubleBuffer* buffer) {
  return buffer ? reinterpret_cast<uintptr_t>(buffer->data) : 0;
}

// Appends the node's description; false for what is not described (characters).
bool describe(const Deferred& node, Key& key) {
  key.push_back(uint64_t(node.op) | uint64_t(node.complex) << 8 | uint64_t(bool(node.a)) << 9 |
                uint64_t(bool(node.b)) << 10);
  key.push_back(node.count);
  if (node.op != Op::Leaf) {
    return (!node.a || describe(*node.a, key)) && (!node.b || describe(*node.b, key));
  }
  if (node.chars || !node.re || node.re->size == 0 || (node.im && node.im->size == 0)) return false;
  if (node.count == 1) {
    key.insert(key.end(), {bitsOf(node.re->data[0]), uint64_t(bool(node.im)),
                           node.im ? bitsOf(node.im->data[0]) : 0});
  } else {
    key.insert(key.end(), {addressOf(node.re.get()), node.re->size, addressOf(node.im.get()),
                           node.im ? node.im->size : 0});
  }
  return true;
}

// Rebuilds the expression a key describes over the storage in `buffers`; null when some leaf's
// storage is not there.
struct Rebuild {
  const Key& key;
  const std::vector<Ref<DoubleBuffer>>& buffers;
  std::size_t at = 1;  // past the kind

  Ref<DoubleBuffer> find(uint64_t address, uint64_t size) const {
    for (const Ref<DoubleBuffer>& b : buffers) {
      if (addressOf(b.get()) == address && b->size == size) return b;
    }
    return nullptr;
  }
  Node node() {
    if (at + 2 > key.size()) return nullptr;
    uint64_t head = key[at++];
    auto n = makeShared<Deferred>();
    n->op = static_cast<Op>(head & 0xff);
    n->complex = (head >> 8) & 1;
    n->count = static_cast<std::size_t>(key[at++]);
    if (n->op == Op::Leaf) {
      if (n->count == 1) {
        if (at + 3 > key.size()) return nullptr;
        n->re = allocateDoubles(1);
        n->re->data[0] = valueOf(key[at]);
        if (key[at + 1]) {
          n->im = allocateDoubles(1);
          n->im->data[0] = valueOf(key[at + 2]);
        }
        at += 3;
        return n;
      }
      if (at + 4 > key.size()) return nullptr;
      n->re = find(key[at], key[at + 1]);
      if (key[at + 2]) n->im = find(key[at + 2], key[at + 3]);
      at += 4;
      if (!n->re || (key[at - 2] && !n->im)) return nullptr;
      return n;
    }
    if ((head >> 9) & 1) {
      if (!(n->a = node())) return nullptr;
      n->size += n->a->size;
    }
    if ((head >> 10) & 1) {
      if (!(n->b = node())) return nullptr;
      n->size += n->b->size;
    }
    return n;
  }
};

// The storage of every leaf under `node` that is not a single element.
void leafStorage(const Deferred& node, std::vector<Ref<DoubleBuffer>>& out) {
  if (node.op == Op::Leaf) {
    if (node.count > 1 && node.re) out.push_back(node.re);
    if (node.count > 1 && node.im) out.push_back(node.im);
    return;
  }
  if (node.a) leafStorage(*node.a, out);
  if (node.b) leafStorage(*node.b, out);
}

// The storage a rebuilt expression may read: the asked reduction's, and that of every array
// alive (its parts, or its expression's leaves).
std::vector<Ref<DoubleBuffer>> storageAlive(const Deferred& asked) {
  std::vector<Ref<DoubleBuffer>> out;
  leafStorage(asked, out);
  for (ArrayHandle h : liveSince(CallMark{})) {
    handles::Slot* slot = handles::find(h);
    if (!slot) continue;
    const Array& a = slot->array;
    if (a.re && a.re->size > 1) out.push_back(a.re);
    if (a.im && a.im->size > 1) out.push_back(a.im);
    if (a.deferred) leafStorage(*a.deferred, out);
  }
  return out;
}

// A key with the values of its one-element leaves left out: what stays the same when a call
// asks for the same reduction with another scalar.
Key shapeOf(Key key) {
  for (std::size_t at = 1; at + 2 <= key.size();) {
    bool leaf = static_cast<Op>(key[at] & 0xff) == Op::Leaf;
    bool single = key[at + 1] == 1;
    at += 2;
    if (!leaf) continue;
    if (single && at + 3 <= key.size()) key[at] = key[at + 2] = 0;
    at += single ? 3 : 4;
  }
  return key;
}

struct Kept {
  Key key;
  Node root;  // holds the storage the result was computed from
  double re = 0.0, im = 0.0;
};

// What is recorded and kept, under the runtime's lock.
struct Ahead {
  std::vector<Key> asked;     // the long reductions of the call running, in order
  std::vector<Key> previous;  // those of the last call that asked for any
  std::vector<Key> before;    // those of the call before that
  std::vector<Kept> kept;     // results computed ahead, for the call running only
  int calls = 0;              // host calls open
  std::size_t answered = 0;   // requests answered from kept results (for tests)
  std::size_t computed = 0;   // reductions computed ahead (for tests)
};
Ahead ahead;
constexpr std::size_t recordedMost = 8;   // reductions recorded of one call
constexpr std::size_t predictedMost = 4;  // reductions computed ahead in one pass

// The asked reduction and the predicted ones, computed chunk by chunk in one pass.
struct Together {
  struct Item {
    Kind kind = Kind::Sum;
    const Deferred* root = nullptr;
    bool complex = false;
    std::vector<kernels::TwoSum> re, im;
    std::atomic<bool> found{false};
  };
  std::size_t count = 0;
  std::vector<std::unique_ptr<Item>> items;            // the asked one first
  std::vector<std::unique_ptr<Evaluator>> evaluators;  // items.size() for each thread
  std::atomic<bool> stopped{false};
};

void togetherChunk(void* context, int thread, std::size_t chunk) {
  auto& job = *static_cast<Together*>(context);
  std::size_t n = job.items.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (job.stopped.load(std::memory_order_relaxed)) return;
    Together::Item& item = *job.items[i];
    Evaluator& evaluator = *job.evaluators[static_cast<std::size_t>(thread) * n + i];
    if (item.kind == Kind::Sum) {
      sumOneChunk(evaluator, job.count, chunk, item.re[chunk],
                  item.complex ? &item.im[chunk] : nullptr);
      continue;
    }
    if (item.found.load(std::memory_order_relaxed)) continue;
    if (anyInChunk(evaluator, job.count, item.kind == Kind::AnyZero, chunk)) {
      item.found.store(true, std::memory_order_relaxed);
      // The asked test's answer is known. A find is where a module's code turns aside (to
      // raise an error, most often) and asks for none of the rest, so the pass ends here as the
      // test alone would, and the predicted results are dropped unfinished.
      if (i == 0) job.stopped.store(true, std::memory_order_relaxed);
    }
  }
}

// The asked reduction's result, and the predicted ones' kept, from one pass.
void computeTogether(Kind kind, const Deferred& root, bool complex, std::vector<Node> predicted,
                     std::vector<Key> keys, double& re, double* im) {
  Together job;
  job.count = root.count;
  std::size_t chunks = chunksOf(root.count);
  auto item = [&](Kind k, const Deferred& r, bool c) {
    auto made = std::make_unique<Together::Item>();
    made->kind = k;
    made->root = &r;
    made->complex = c;
    if (k == Kind::Sum) {
      made->re.resize(chunks);
      if (c) made->im.resize(chunks);
    }
    job.items.push_back(std::move(made));
  };
  item(kind, root, complex);
  for (std::size_t p = 0; p < predicted.size(); ++p) {
    item(static_cast<Kind>(keys[p][0]), *predicted[p], predicted[p]->complex);
  }
  int threads =
      static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(settings().threads), chunks));
  for (int t = 0; t < threads; ++t) {
    for (const auto& it : job.items) {
      job.evaluators.push_back(
          std::make_unique<Evaluator>(*it->root, it->kind == Kind::Sum ? Op::Times : Op::Minus));
    }
  }
  workers::run(chunks, threads, &togetherChunk, &job);
  auto resultOf = [](Together::Item& it, double& r, double* i) {
    if (it.kind == Kind::Sum) {
      r = combined(it.re);
      if (i) *i = it.complex ? combined(it.im) : 0.0;
    } else {
      r = it.found.load() ? 1.0 : 0.0;
    }
  };
  resultOf(*job.items[0], re, im);
  if (job.stopped.load()) return;
  for (std::size_t p = 0; p < predicted.size(); ++p) {
    Kept k;
    resultOf(*job.items[p + 1], k.re, &k.im);
    k.key = std::move(keys[p]);
    k.root = std::move(predicted[p]);
    ahead.kept.push_back(std::move(k));
  }
}

// Whether a reduction the last call asked for is likely to be asked for again: not when the
// call before asked for it with another scalar and not with this one (a scan over a scalar, say,
// where the last call's value is never asked for again).
bool likelyAgain(const Key& key) {
  if (std::find(ahead.before.begin(), ahead.before.end(), key) != ahead.before.end()) return true;
  Key shape = shapeOf(key);
  return std::none_of(ahead.before.begin(), ahead.before.end(),
                      [&](const Key& k) { return shapeOf(k) == shape; });
}

// Whether a reduction of at least parallelFrom elements, asked within a host call, was answered
// here: from a result computed ahead, or together with the reductions the last call asked for
// after it. Otherwise (or when anything here runs out of memory) the caller computes it alone.
bool answeredAhead(Kind kind, const Deferred& root, bool complex, double& re, double* im) {
  const Settings& s = settings();
  if (!s.reductionsAhead || ahead.calls == 0 || root.count == 0 || root.count < s.parallelFrom) {
    return false;
  }
  try {
    Key key{uint64_t(kind)};
    if (!describe(root, key)) return false;
    if (ahead.asked.size() < recordedMost) ahead.asked.push_back(key);
    for (const Kept& k : ahead.kept) {
      if (k.key != key) continue;
      re = k.re;
      if (im) *im = k.im;
      ++ahead.answered;
      return true;
    }
    if (s.evaluation != Evaluation::Fused) return false;
    auto at = std::find(ahead.previous.begin(), ahead.previous.end(), key);
    if (at == ahead.previous.end()) return false;
    std::vector<Ref<DoubleBuffer>> buffers;
    std::vector<Node> predicted;
    std::vector<Key> keys;
    for (++at; at != ahead.previous.end() && predicted.size() < predictedMost; ++at) {
      const Key& next = *at;
      bool known = next == key || std::find(keys.begin(), keys.end(), next) != keys.end() ||
                   std::any_of(ahead.kept.begin(), ahead.kept.end(),
                               [&](const Kept& k) { return k.key == next; });
      if (known || next.size() < 3 || next[2] != root.count || !likelyAgain(next)) continue;
      if (predicted.empty() && buffers.empty()) buffers = storageAlive(root);
      Node rebuilt = Rebuild{next, buffers}.node();
      if (!rebuilt) continue;
      predicted.push_back(std::move(rebuilt));
      keys.push_back(next);
    }
    if (predicted.empty()) return false;
    ahead.computed += predicted.size();
    computeTogether(kind, root, complex, std::move(predicted), std::move(keys), re, im);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const Error&) {
    return false;
  }
}

}  // namespace

void callBoundary(Boundary boundary) noexcept {
  ahead.kept.clear();
  switch (boundary) {
    case Boundary::Begin:
      if (ahead.calls++ == 0) ahead.asked.clear();
      break;
    case Boundary::End:
      if (ahead.calls > 0 && --ahead.calls == 0 && !ahead.asked.empty()) {
        ahead.before.swap(ahead.previous);
        ahead.previous.swap(ahead.asked);
        ahead.asked.clear();
      }
      break;
    case Boundary::Shutdown: {
      std::size_t answered = ahead.answered, computed = ahead.computed;
      ahead = Ahead{};
      ahead.answered = answered;
      ahead.computed = computed;
      break;
    }
  }
}

void materializeArray(Array& array) {
  if (!array.deferred) return;
  Ref<DoubleBuffer> re, im;
  evaluate(*array.deferred, re, im);
  array.re = std::move(re);
  array.im = std::move(im);
  array.deferred.reset();
  array.deferredComplex = false;
}

Array minus(Array& a, Array& b, const char* operation) {
  check(a, operation);
  check(b, operation);
  Shape s = broadcast(a, b, operation);
  return elementwise(Op::Minus, a.isComplex() || b.isComplex(), s, a, &b);
}

Array times(Array& a, Array& b, const char* operation) {
  check(a, operation);
  check(b, operation);
  Shape s = broadcast(a, b, operation);
  return elementwise(Op::Times, a.isComplex() || b.isComplex(), s, a, &b);
}

Array mtimes(Array& x, Array& y, const char* operation) {
  check(x, operation);
  check(y, operation);
  if (x.isScalar() || y.isScalar()) return times(x, y, operation);
  if (x.cols != y.rows) sizeError(operation, "nonconformant arguments", x, y);
  Num a = numeric(x), b = numeric(y);
  bool complex = a.im || b.im;
  Array r = shaped(a.rows, b.cols, complex);
  for (std::size_t j = 0; j < b.cols; ++j) {
    for (std::size_t i = 0; i < a.rows; ++i) {
      double sr = 0.0, si = 0.0;
      for (std::size_t k = 0; k < a.cols; ++k) {
        std::size_t ia = i + k * a.rows, ib = k + j * b.rows;
        if (!complex) {
          sr += a.re[ia] * b.re[ib];
          continue;
        }
        double pr = 0.0, pi = 0.0;
        if (!a.im) {
          pr = a.re[ia] * b.re[ib];
          pi = a.re[ia] * b.im[ib];
        } else {
          multiply(a.re[ia], &a.im[ia], b.re[ib], b.im ? &b.im[ib] : nullptr, pr, pi);
        }
        sr += pr;
        si += pi;
      }
      r.re->data[i + j * a.rows] = sr;
      if (complex) r.im->data[i + j * a.rows] = si;
    }
  }
  return r;
}

Array mrdivide(Array& x, Array& y, const char* operation) {
  check(y, operation);
  if (!y.isScalar()) {
    check(x, operation);
    sizeError(operation, "the divisor must be a scalar", x, y);
  }
  check(x, operation);
  Shape s = broadcast(x, y, operation);
  return elementwise(Op::Divide, x.isComplex() || y.isComplex(), s, x, &y);
}

Array unary(Unary kind, Array& x, const char* operation) {
  check(x, operation);
  Shape s{x.rows, x.cols};
  bool computedDouble = x.classId == ClassDouble && !x.deferred;
  switch (kind) {
    case Unary::Real:
      if (computedDouble || (x.deferred && !x.isComplex())) {
        Array r = x;  // shares the operand's storage or expression
        r.im.reset();
        return r;
      }
      return elementwise(Op::RealPart, false, s, x, nullptr);
    case Unary::Imag:
      if (computedDouble && x.im) {
        Array r = x;
        r.re = x.im;  // shares the operand's storage
        r.im.reset();
        return r;
      }
      return elementwise(Op::ImagPart, false, s, x, nullptr);
    case Unary::Conj:
      if (!x.isComplex()) {
        if (x.classId == ClassChar) return elementwise(Op::RealPart, false, s, x, nullptr);
        return x;  // real: the value itself, sharing its storage or expression
      }
      if (computedDouble && x.count() > 0 && x.count() <= kernels::groupSize) {
        Array r = x;  // the real parts are shared; the imaginary ones negated in one group
        double group[kernels::groupSize];
        const double* im = spread(x, true, group);
        r.im = allocateDoublesForWriting(x.count());
        kernels::negate(im, r.im->data, kernels::groupSize);
        return r;
      }
      if (computedDouble && !defers(x.count())) {
        Array r = x;  // the real parts are shared
        Deferred im;
        im.re = x.im;
        im.count = x.count();
        auto negated = makeShared<Deferred>();
        negated->op = Op::Negate;
        negated->count = x.count();
        negated->size = 2;
        negated->a = makeShared<const Deferred>(std::move(im));
        Ref<DoubleBuffer> unused;
        evaluate(*negated, r.im, unused);
        return r;
      }
      return elementwise(Op::Conj, true, s, x, nullptr);
    case Unary::Floor:
      return elementwise(Op::Floor, x.isComplex(), s, x, nullptr);
    case Unary::Abs:
      return elementwise(Op::Abs, false, s, x, nullptr);
    case Unary::Exp:
      return elementwise(Op::Exp, x.isComplex(), s, x, nullptr);
  }
  return {};
}

Array atan2(Array& y, Array& x, const char* operation) {
  check(y, operation);
  check(x, operation);
  if (y.isComplex() || x.isComplex()) {
    raise(id::badOperand, std::string(operation) + ": the arguments must be real");
  }
  Shape s = broadcast(y, x, operation);
  return elementwise(Op::Atan2, false, s, y, &x);
}

Array sum(Array& x, int dim, const char* operation) {
  check(x, operation);
  if (dim == 0) {
    if (x.rows == 0 && x.cols == 0) return scalar(0.0);  // the sum of [] is 0
    dim = x.rows != 1 ? 1 : 2;
  }
  bool down = dim == 1, complex = x.isComplex();
  std::size_t outer = down ? x.cols : x.rows, inner = down ? x.rows : x.cols;
  Array r = shaped(down ? 1 : x.rows, down ? x.cols : 1, complex);
  kernels::Summation re, im;
  if (outer == 1 && inner >= settings().parallelFrom) {
    // One long sum: its chunks over the worker threads (on one thread too, for the same bits).
    Deferred leaf;
    const Deferred& root = rootOf(x, leaf);
    double* im = complex ? &r.im->data[0] : nullptr;
    if (!answeredAhead(Kind::Sum, root, complex, r.re->data[0], im)) {
      splitSum(root, complex, r.re->data[0], im);
    }
    return r;
  }
  if ((down || x.rows == 1) && inner > 0 && computedShort(x)) {
    // Each sum straight from the operand's storage, in the same order as below.
    if (inner <= kernels::leafSize) {
      for (std::size_t j = 0; j < outer; ++j) {
        r.re->data[j] = kernels::Summation::ofOneLeaf(x.re->data + j * inner, inner);
        if (complex) r.im->data[j] = kernels::Summation::ofOneLeaf(x.im->data + j * inner, inner);
      }
      return r;
    }
    for (std::size_t j = 0; j < outer; ++j) {
      re.add(x.re->data + j * inner, inner);
      r.re->data[j] = re.total();
      if (complex) {
        im.add(x.im->data + j * inner, inner);
        r.im->data[j] = im.total();
      }
    }
    return r;
  }
  if (down || x.rows == 1) {
    // Each sum runs over consecutive elements: one pass over the blocks, in order. A product is
    // summed as it is made.
    Deferred leaf;
    const Deferred& root = rootOf(x, leaf);
    Evaluator evaluator(root, Op::Times);
    std::size_t j = 0, done = 0;  // the sum being added up, and its elements so far
    for (std::size_t start = 0; start < root.count; start += evaluator.block()) {
      std::size_t m = std::min(evaluator.block(), root.count - start);
      Evaluator::Factors f{};
      Evaluator::Block b{};
      if (evaluator.hasFactors()) {
        f = evaluator.runFactors(start, m);
      } else {
        b = evaluator.run(start, m);
      }
      for (std::size_t k = 0; k < m;) {
        std::size_t take = std::min(m - k, inner - done);
        if (evaluator.hasFactors()) {
          addProducts(re, complex ? &im : nullptr, f, k, take);
        } else {
          re.add(b.re + k, take);
          if (complex) im.add(b.im + k, take);
        }
        k += take;
        done += take;
        if (done == inner) {
          r.re->data[j] = re.total();
          if (complex) r.im->data[j] = im.total();
          ++j;
          done = 0;
        }
      }
    }
    return r;
  }
  Num a = numeric(x);
  for (std::size_t i = 0; i < outer; ++i) {
    re.addStrided(a.re + i, inner, x.rows);
    r.re->data[i] = re.total();
    if (complex) {
      im.addStrided(a.im + i, inner, x.rows);
      r.im->data[i] = im.total();
    }
  }
  return r;
}

Array any(Array& x, int dim, const char* operation) {
  check(x, operation);
  if (dim == 0) return scalar(anyWhere(x, false) ? 1.0 : 0.0);
  bool down = dim == 1;
  std::size_t rows = x.rows;
  Array r = shaped(down ? 1 : x.rows, down ? x.cols : 1, false);
  eachBlock(x, [&](std::size_t start, std::size_t m, const Evaluator::Block& b) {
    for (std::size_t k = 0; k < m; ++k) {
      if (b.re[k] != 0.0 || (b.im && b.im[k] != 0.0))
        r.re->data[down ? (start + k) / rows : (start + k) % rows] = 1.0;
    }
    return true;
  });
  return r;
}

bool tobool(Array& x, const char* operation) {
  check(x, operation);
  if (x.count() == 0) return false;
  return !anyWhere(x, true);
}

bool greater(Array& x, Array& y, const char* operation) {
  check(x, operation);
  check(y, operation);
  if (!x.isScalar() || !y.isScalar()) {
    sizeError(operation, "the operands must be scalars", x, y);
  }
  Num a = numeric(x), b = numeric(y);
  return a.re[0] > b.re[0];  // complex operands compare by their real parts
}

int32_t length(const Array& x, const char* operation) {
  if (x.classId == ClassUninitialized) {
    raise(id::uninitializedOperand,
          std::string(operation) + ": an operand is the uninitialized value");
  }
  std::size_t n = (x.rows == 0 || x.cols == 0) ? 0 : std::max(x.rows, x.cols);
  if (n > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    raise(id::lengthOverflow, std::string(operation) + ": the length " + std::to_string(n) +
                                  " does not fit in a 32-bit integer");
  }
  return static_cast<int32_t>(n);
}

Array reference(const Array& x, const Array& index, const char* operation) {
  if (index.classId != ClassColonIndex) {
    raise(id::badOperand, std::string(operation) + ": only the colon index is supported");
  }
  if (x.classId == ClassUninitialized) {
    raise(id::uninitializedOperand,
          std::string(operation) + ": an operand is the uninitialized value");
  }
  if (x.classId == ClassColonIndex || x.shapeOnly) {
    raise(id::badOperand, std::string(operation) + ": the array cannot be indexed");
  }
  Array r = x;  // shares the storage (or expression): elements are already in column-major order
  r.rows = x.count();
  r.cols = 1;
  return r;
}

Array scalar(double re) {
  Array r = shaped(1, 1, false);
  r.re->data[0] = re;
  return r;
}

Array complexScalar(double re, double im) {
  Array r = shaped(1, 1, true);
  r.re->data[0] = re;
  r.im->data[0] = im;
  return r;
}

}  // namespace arrays::ops

namespace arrays::testing {
std::size_t reductionsAnsweredAhead() {
  return ops::ahead.answered;
}
std::size_t reductionsComputedAhead() {
  return ops::ahead.computed;
}
void forgetReductions() {
  ops::ahead.asked.clear();
  ops::ahead.previous.clear();
  ops::ahead.before.clear();
  ops::ahead.kept.clear();
}
}  // namespace arrays::testing
