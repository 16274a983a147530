// Evaluation of deferred expressions: an expression is compiled once into a short program over
// slots (block buffers, or the operands' own storage), which then runs once per block.
#include "platform/arrays/deferred.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/arrays/kernels.h"
#include "platform/arrays/reductions.h"
#include "platform/arrays/workers.h"

namespace arrays {
namespace {

void padWithZeros(double* p, std::size_t m, std::size_t n) {
  for (std::size_t i = m; i < n; ++i) p[i] = 0.0;
}

// Whether two nodes stand for the same elements: one node, or leaves of the same storage (or of
// the same range).
bool sameElements(const Deferred& a, const Deferred& b) {
  if (&a == &b) return true;
  if (a.op != Op::Leaf || b.op != Op::Leaf || a.count != b.count || a.chars || b.chars) {
    return false;
  }
  if (a.range || b.range) {
    return a.range && b.range && a.first == b.first && a.step == b.step;
  }
  return a.re.get() == b.re.get() && a.im.get() == b.im.get();
}

// A difference x - floor(x) of a real x, which the kernels test in one pass (the test that
// positions are whole numbers).
bool isFraction(const Deferred& root) {
  return root.op == Op::Minus && !root.complex && root.b->op == Op::Floor &&
         sameElements(*root.a, *root.b->a);
}

}  // namespace

Evaluator::Evaluator(const Deferred& root, Op split, BlockStash* stash)
    : stash_(stash), count_(root.count), distant_(root.count >= settings().distantFrom) {
  span_ = kernels::groups(std::min(count_, blockSize));
  factors_ = split != Op::Leaf && root.op == split && (split == Op::Times || split == Op::Minus);
  if (count_ == 0) return;
  try {
    if (factors_ && split == Op::Times) {
      factor_[0] = factor(*root.a, conjugate_[0]);
      // The kernels make exp(z) in the product only for a real other factor.
      factor_[1] = root.a->complex ? factor(*root.b, conjugate_[1])
                                   : exponentialFactor(*root.b, conjugate_[1]);
    } else if (factors_ && isFraction(root)) {
      fraction_ = true;
      factor_[0] = compile(*root.a);
    } else if (factors_) {
      factor_[0] = compile(*root.a);
      factor_[1] = compile(*root.b);
    } else {
      root_ = compile(root);
    }
  } catch (...) {
    giveBack();
    throw;
  }
  if (codeSize_ > 1) block_ = busyBlockSize;
}

Evaluator::~Evaluator() {
  giveBack();
}

void Evaluator::giveBack() {
  if (stash_) {
    while (registerCount_ > 0 && stash_->count < BlockStash::most) {
      stash_->blocks[stash_->count++] = registers_[--registerCount_];
    }
  }
  if (registerCount_ == 0) return;
  runtime.blocks.giveBack(registers_, registerCount_);
  registerCount_ = 0;
}

double* Evaluator::takeRegister() {
  double* block = stash_ && stash_->count > 0 ? stash_->blocks[--stash_->count]
                                              : runtime.blocks.take(blockSize);
  registers_[registerCount_++] = block;
  return block;
}

int16_t Evaluator::newSlot(double* fixed) {
  int16_t slot = static_cast<int16_t>(slotCount_++);
  slots_[slot] = fixed;
  temporary_[slot] = false;
  return slot;
}

int16_t Evaluator::temporary() {
  if (freeCount_ > 0) return freeTemporaries_[--freeCount_];
  int16_t slot = newSlot(takeRegister());
  temporary_[slot] = true;
  return slot;
}

void Evaluator::release(int16_t slot) {
  if (slot >= 0 && temporary_[slot]) freeTemporaries_[freeCount_++] = slot;
}

// An operand of a product: a conjugate is read with its imaginary parts negated.
Evaluator::Value Evaluator::factor(const Deferred& node, bool& conjugate) {
  conjugate = node.op == Op::Conj && node.a->complex;
  return compile(conjugate ? *node.a : node);
}

namespace {

bool constant(const Deferred& node) {
  return node.op == Op::Leaf && node.count == 1;
}

// The constant and the other operand of a product with exactly one constant operand.
bool splitScaling(const Deferred& node, kernels::Scaling& scaling, const Deferred*& other) {
  if (node.op != Op::Times || constant(*node.a) == constant(*node.b)) return false;
  bool first = constant(*node.a);
  const Deferred& c = first ? *node.a : *node.b;
  other = first ? node.b.get() : node.a.get();
  if (other->op == Op::Conj) return false;  // read conjugated by an ordinary product instead
  scaling.re = c.chars ? double(c.chars->data[0]) : c.re->data[0];
  scaling.im = c.im ? c.im->data[0] : 0.0;
  scaling.complex = c.im != nullptr;
  scaling.constantFirst = first;
  return true;
}

// A product with a constant, and the product with a constant under it: the constants in the
// order they multiply (one or two of them, `count`) and x, their other operand.
bool scalingOf(const Deferred& node, kernels::Scaling* steps, int& count, const Deferred*& x) {
  kernels::Scaling outer, inner;
  if (!splitScaling(node, outer, x)) return false;
  count = 1;
  const Deferred* innerX = nullptr;
  if (splitScaling(*x, inner, innerX)) {
    steps[0] = inner;
    steps[1] = outer;
    count = 2;
    x = innerX;
  } else {
    steps[0] = outer;
  }
  return true;
}

}  // namespace

// A product with a constant, and the product with a constant under it, as one instruction.
bool Evaluator::scaled(const Deferred& node, Value& out) {
  const Deferred* x = nullptr;
  int count = 0;
  if (!scalingOf(node, scalings_[scalingCount_], count, x)) return false;
  int16_t row = static_cast<int16_t>(scalingCount_++);
  Value a = compile(*x);
  out = Value{temporary(), node.complex ? temporary() : int16_t(-1)};
  Instruction c{Op::Times, {a.re, a.im}, {-1, -1}, {out.re, out.im}, {false, false}, -1, 0};
  c.scaling = row;
  c.steps = static_cast<uint8_t>(count);
  code_[codeSize_++] = c;
  release(a.re), release(a.im);
  return true;
}

// The second operand of a summed product when it is exp(z) of a complex z, or its conjugate: z
// is compiled (or x, when z is a scaling of a real x that the kernel makes itself), and the
// exponential is made with the product (kernels::expProductLeafSums). Anything else, as factor().
Evaluator::Value Evaluator::exponentialFactor(const Deferred& node, bool& conjugate) {
  const Deferred& e = node.op == Op::Conj && node.a->complex ? *node.a : node;
  if (e.op != Op::Exp || !e.complex || !e.a->complex) return factor(node, conjugate);
  conjugate = &e != &node;
  exponential_ = true;
  const Deferred* x = nullptr;
  int count = 0;
  kernels::Scaling* steps = scalings_[scalingCount_];
  if (scalingOf(*e.a, steps, count, x) && !x->complex &&
      kernels::scalesInExponential(kernels::arrangementOf(false, steps, count))) {
    exponentialScaling_ = static_cast<int16_t>(scalingCount_++);
    exponentialSteps_ = static_cast<uint8_t>(count);
    return compile(*x);
  }
  return compile(*e.a);
}

Evaluator::Value Evaluator::compile(const Deferred& node) {
  auto emit = [&](Value a, Value b, Value out, bool conjugateA = false, bool conjugateB = false) {
    code_[codeSize_++] = Instruction{
        node.op, {a.re, a.im}, {b.re, b.im}, {out.re, out.im}, {conjugateA, conjugateB}, -1, 0};
  };
  switch (node.op) {
    case Op::Leaf: {
      if (node.count == 1) {  // one value for every element
        Value v;
        v.re = newSlot(takeRegister());
        kernels::fill(node.chars ? double(node.chars->data[0]) : node.re->data[0], slots_[v.re],
                      span_);
        if (node.im) {
          v.im = newSlot(takeRegister());
          kernels::fill(node.im->data[0], slots_[v.im], span_);
        }
        return v;
      }
      Load& load = loads_[loadCount_++];
      load = Load{nullptr, nullptr, nullptr, {-1, -1}, {nullptr, nullptr}, false, 0.0, 0.0};
      if (node.range) {
        load.range = true;
        load.first = node.first;
        load.step = node.step;
        load.stage[0] = takeRegister();
        load.slot[0] = newSlot(load.stage[0]);
        return Value{load.slot[0], -1};
      }
      if (node.chars) {
        load.chars = node.chars->data;
        load.stage[0] = takeRegister();
        load.slot[0] = newSlot(load.stage[0]);
        return Value{load.slot[0], -1};
      }
      load.re = node.re->data;
      load.slot[0] = newSlot(nullptr);
      if (node.im) {
        load.im = node.im->data;
        load.slot[1] = newSlot(nullptr);
      }
      return Value{load.slot[0], load.slot[1]};
    }
    case Op::Times: {
      Value scaledValue;
      if (scaled(node, scaledValue)) return scaledValue;
      bool conjugate[2];
      Value a = factor(*node.a, conjugate[0]), b = factor(*node.b, conjugate[1]);
      Value out{temporary(), node.complex ? temporary() : int16_t(-1)};
      emit(a, b, out, conjugate[0], conjugate[1]);
      release(a.re), release(a.im), release(b.re), release(b.im);
      return out;
    }
    case Op::Minus:
    case Op::Divide:
    case Op::Atan2: {
      Value a = compile(*node.a), b = compile(*node.b);
      Value out{temporary(), node.complex ? temporary() : int16_t(-1)};
      emit(a, b, out);
      release(a.re), release(a.im), release(b.re), release(b.im);
      return out;
    }
    case Op::Floor:
    case Op::Abs:
    case Op::Exp:
    case Op::Negate: {
      Value a = compile(*node.a);
      Value out{temporary(), node.complex ? temporary() : int16_t(-1)};
      emit(a, Value{}, out);
      release(a.re), release(a.im);
      return out;
    }
    case Op::Conj: {
      Value a = compile(*node.a);
      if (a.im < 0) return a;
      Value out{a.re, temporary()};
      code_[codeSize_++] =
          Instruction{Op::Negate, {a.im, -1}, {-1, -1}, {out.im, -1}, {false, false}, -1, 0};
      release(a.im);
      return out;
    }
    case Op::RealPart: {
      Value a = compile(*node.a);
      release(a.im);
      return Value{a.re, -1};
    }
    case Op::ImagPart: {
      Value a = compile(*node.a);
      release(a.re);
      if (a.im >= 0) return Value{a.im, -1};
      if (zeroSlot_ < 0) {
        zeroSlot_ = newSlot(takeRegister());
        kernels::fill(0.0, slots_[zeroSlot_], span_);
      }
      return Value{zeroSlot_, -1};
    }
  }
  return {};
}

void Evaluator::load(std::size_t start, std::size_t m) {
  std::size_t n = kernels::groups(m);
  bool direct = n == m || codeSize_ == 0;  // nothing reads past m elements
  for (int k = 0; k < loadCount_; ++k) {
    Load& load = loads_[k];
    if (load.range) {
      kernels::range(load.first, load.step, start, load.stage[0], n);
      padWithZeros(load.stage[0], m, n);
      continue;
    }
    if (load.chars) {
      kernels::widen(load.chars + start, load.stage[0], m);
      padWithZeros(load.stage[0], m, n);
      continue;
    }
    const double* parts[2] = {load.re, load.im};
    for (int p = 0; p < 2; ++p) {
      if (load.slot[p] < 0) continue;
      const double* source = parts[p] + start;
      if (distant_ && codeSize_ > 1) {
        // Beyond the caches, a long program reads its operands in bursts, which the hardware does
        // not see coming: the block after next is on its way while this one is computed.
        std::size_t ahead = std::min(m + 2 * block_, count_ - start);
        for (std::size_t at = m + block_; at < ahead; at += 8) __builtin_prefetch(source + at);
      }
      if (direct) {
        slots_[load.slot[p]] = const_cast<double*>(source);  // only ever read
        continue;
      }
      if (!load.stage[p]) load.stage[p] = takeRegister();
      std::memcpy(load.stage[p], source, m * sizeof(double));
      padWithZeros(load.stage[p], m, n);
      slots_[load.slot[p]] = load.stage[p];
    }
  }
}

void Evaluator::execute(std::size_t n) {
  for (int k = 0; k < codeSize_; ++k) {
    const Instruction& c = code_[k];
    double* out = slots_[c.out[0]];
    double* outIm = c.out[1] < 0 ? nullptr : slots_[c.out[1]];
    if (c.scaling >= 0) {  // a product with constants (see scaled())
      kernels::scale(at(c.a[0]), at(c.a[1]), scalings_[c.scaling], c.steps, out, outIm, n);
      continue;
    }
    // Conj, RealPart and ImagPart are compiled away into the slots they read.
    apply(c.op, at(c.a[0]), at(c.a[1]), at(c.b[0]), at(c.b[1]), out, outIm, n, c.conjugate[0],
          c.conjugate[1]);
  }
}

Evaluator::Block Evaluator::run(std::size_t start, std::size_t m) {
  load(start, m);
  execute(kernels::groups(m));
  return Block{at(root_.re), at(root_.im)};
}

Evaluator::Factors Evaluator::runFactors(std::size_t start, std::size_t m) {
  load(start, m);
  execute(kernels::groups(m));
  const kernels::Scaling* steps =
      exponentialScaling_ < 0 ? nullptr : scalings_[exponentialScaling_];
  return Factors{at(factor_[0].re), at(factor_[0].im), at(factor_[1].re), at(factor_[1].im),
                 conjugate_[0],     conjugate_[1],     exponential_,      steps,
                 exponentialSteps_, fraction_,         distant_};
}

void Evaluator::runInto(std::size_t start, std::size_t m, double* re, double* im) {
  double* dest[2] = {re + start, im ? im + start : nullptr};
  int16_t parts[2] = {root_.re, root_.im};
  double* saved[2] = {nullptr, nullptr};
  bool whole = kernels::groups(m) == m;  // the destination can take the last kernel's writes
  for (int p = 0; p < 2; ++p) {
    if (whole && parts[p] >= 0 && temporary_[parts[p]]) {
      saved[p] = slots_[parts[p]];
      slots_[parts[p]] = dest[p];
    }
  }
  load(start, m);
  execute(kernels::groups(m));
  for (int p = 0; p < 2; ++p) {
    if (parts[p] < 0) continue;
    if (slots_[parts[p]] != dest[p]) std::memcpy(dest[p], slots_[parts[p]], m * sizeof(double));
    if (saved[p]) slots_[parts[p]] = saved[p];
  }
}

namespace {

// A long evaluation in chunks (or pieces of them, see reductions::pieceSizeFor) over the worker
// threads; each element is computed alone, so any cut gives the bits of one pass.
struct EvaluationJob {
  const Deferred& root;
  double* re;
  double* im;
  std::size_t size;  // of a piece
  reductions::PassEvaluators evaluators;
};

void evaluatePiece(void* context, int thread, std::size_t piece) {
  auto& job = *static_cast<EvaluationJob*>(context);
  Evaluator& evaluator = job.evaluators.of(thread, 0, job.root, Op::Leaf);
  std::size_t begin = piece * job.size;
  std::size_t end = std::min(begin + job.size, job.root.count);
  for (std::size_t start = begin; start < end; start += evaluator.block()) {
    evaluator.runInto(start, std::min(evaluator.block(), end - start), job.re, job.im);
  }
}

}  // namespace

void evaluate(const Deferred& root, Ref<DoubleBuffer>& re, Ref<DoubleBuffer>& im) {
  auto outRe = allocateDoublesForWriting(root.count);
  auto outIm = root.complex ? allocateDoublesForWriting(root.count) : nullptr;
  if (root.count >= settings().parallelFrom && settings().threads > 1) {
    std::size_t size = reductions::pieceSizeFor(root.count, settings().threads);
    std::size_t pieces = reductions::piecesOf(root.count, size);
    int threads = threadsFor(pieces);
    EvaluationJob job{root, outRe->data, outIm ? outIm->data : nullptr, size,
                      reductions::PassEvaluators(threads, 1)};
    workers::run(pieces, threads, &evaluatePiece, &job);
    re = std::move(outRe);
    im = std::move(outIm);
    return;
  }
  Evaluator evaluator(root);
  for (std::size_t start = 0; start < root.count; start += evaluator.block()) {
    std::size_t m = std::min(evaluator.block(), root.count - start);
    evaluator.runInto(start, m, outRe->data, outIm ? outIm->data : nullptr);
  }
  re = std::move(outRe);
  im = std::move(outIm);
}

}  // namespace arrays
