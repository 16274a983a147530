// Deferred element-wise expressions and their evaluation in blocks.
//
// In fused evaluation an element-wise operation returns an array whose value is a Deferred
// node: the operation and its operands (shared), checked when the operation was called but not
// computed. A reduction, a truth test, a read of the data or the delivery of the array to the
// host evaluates the whole expression in one pass over blocks of blockSize elements, keeping
// only a block of each intermediate result. A node never changes once made.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/arrays/kernels.h"
#include "platform/arrays/runtime.h"

namespace arrays {

// The element-wise operations, one row each: X(name, arity, kernel). The kernel is a statement
// over one run of n elements: the operands' parts ar, ai and br, bi (null where a part is
// missing, b's for an operation of one operand) into re and im (null for a real result), with
// a product's operands conjugated as they are read when ca, cb. The rows make the Op enum and
// apply(), the one dispatch of both a short result computed at once (ops.cpp) and a step of an
// evaluator's program (Evaluator::execute); the C functions that reach them are in ops.h.
#define ARRAYS_ELEMENTWISE(X)                                                        \
  X(Minus, 2, kernels::minus(ar, ai, br, bi, re, im, n))                             \
  X(Times, 2, kernels::times(ar, ai, br, bi, re, im, n, ca, cb))                     \
  X(Divide, 2, kernels::divide(ar, ai, br, bi, re, im, n))                           \
  X(Atan2, 2, kernels::atan2(ar, br, re, n))                                         \
  X(Floor, 1, kernels::floor(ar, re, n); if (im) kernels::floor(ai, im, n))          \
  X(Abs, 1, kernels::abs(ar, ai, re, n))                                             \
  X(Exp, 1, kernels::exp(ar, ai, re, im, n))                                         \
  X(Negate, 1, kernels::negate(ar, re, n)) /* of a real operand */                   \
  X(Conj, 1, std::copy(ar, ar + n, re); if (im) kernels::negate(ai, im, n))          \
  X(RealPart, 1, std::copy(ar, ar + n, re))                                          \
  X(ImagPart, 1, if (ai) std::copy(ai, ai + n, re); else std::fill(re, re + n, 0.0)) \
  /* of a real operand: zeros */

enum class Op : uint8_t {
  Leaf,  // an array's storage; one element stands for every element (a scalar operand)
#define ARRAYS_OP_NAME(name, arity, kernel) name,
  ARRAYS_ELEMENTWISE(ARRAYS_OP_NAME)
#undef ARRAYS_OP_NAME
};

// How many operands an operation takes (0 for a leaf).
constexpr int arity(Op op) {
  switch (op) {
#define ARRAYS_OP_ARITY(name, arity, kernel) \
  case Op::name:                             \
    return arity;
    ARRAYS_ELEMENTWISE(ARRAYS_OP_ARITY)
#undef ARRAYS_OP_ARITY
    case Op::Leaf:
      break;
  }
  return 0;
}

// Runs the operation's kernel over n elements (a whole number of groups, see kernels.h).
[[gnu::always_inline]] inline void apply(Op op, const double* ar, const double* ai,
                                         const double* br, const double* bi, double* re, double* im,
                                         std::size_t n, bool ca = false, bool cb = false) {
  switch (op) {
#define ARRAYS_OP_APPLY(name, arity, kernel) \
  case Op::name:                             \
    kernel;                                  \
    break;
    ARRAYS_ELEMENTWISE(ARRAYS_OP_APPLY)
#undef ARRAYS_OP_APPLY
    case Op::Leaf:
      break;
  }
}

struct Deferred : Counted {
  Op op = Op::Leaf;
  bool complex = false;
  uint32_t size = 1;  // nodes in the tree, a node used twice counted twice
  std::size_t count = 0;
  Ref<DoubleBuffer> re, im;  // a leaf's parts; chars for a char leaf
  Ref<CharBuffer> chars;
  // A range leaf (no parts): element k is first + k*step, computed in each block (fillRange).
  bool range = false;
  double first = 0.0, step = 0.0;
  Ref<const Deferred> a, b;
};

// Expressions larger than this are not grown: the operand is evaluated first.
inline constexpr uint32_t maxExpressionSize = 32;
inline constexpr std::size_t blockSize = 2048;  // what a block buffer holds
// A block of an expression with more than one instruction: its buffers stay in the first-level
// cache.
inline constexpr std::size_t busyBlockSize = 512;

// Block buffers one thread of split passes keeps for its own evaluators between passes
// (reductions::Workspace), taken and given back without the pool's lock.
struct BlockStash {
  static constexpr int most = 32;
  double* blocks[most];
  int count = 0;
};

// One evaluation of an expression, block by block. Its block buffers come from a pool that is
// kept between evaluations, so neither a block nor, once warm, an evaluation allocates.
class Evaluator {
 public:
  // With `split`, a root of that operation (a product or a difference) is left to the caller:
  // runFactors gives its operands. With `stash`, blocks are taken from it first and given back
  // to it (the rest to the pool); only its own thread may use the evaluator then.
  explicit Evaluator(const Deferred& root, Op split = Op::Leaf, BlockStash* stash = nullptr);
  ~Evaluator();
  Evaluator(const Evaluator&) = delete;
  Evaluator& operator=(const Evaluator&) = delete;

  struct Block {
    const double* re;
    const double* im;  // null for a real expression
  };
  // How many elements a run computes at most: blockSize, or busyBlockSize for a longer program.
  std::size_t block() const { return block_; }
  // Elements [start, start + m) of the expression, m <= block(); valid until the next run.
  Block run(std::size_t start, std::size_t m);
  // The same elements written to re + start and im + start.
  void runInto(std::size_t start, std::size_t m, double* re, double* im);

  // The operands of the root product over [start, start + m): their parts, and whether each is
  // to be conjugated as it is read (see kernels::times).
  // With `exponential`, a is real (ai null, conjugateA false), b is exp(z) and br, bi are the
  // parts of x, z being x scaled by the `steps` (none when stepCount is 0): see
  // kernels::Exponential. That exponential is never stored.
  // With `fraction` (a difference x - floor(x) of a real x), only ar is given: x, which
  // kernels::anyFraction floors as it reads it.
  struct Factors {
    const double *ar, *ai, *br, *bi;
    bool conjugateA, conjugateB;
    bool exponential;
    const kernels::Scaling* steps;
    int stepCount;
    bool fraction;
    bool distant;  // the operands are long enough to lie beyond the caches
  };
  bool hasFactors() const { return factors_; }
  Factors runFactors(std::size_t start, std::size_t m);

 private:
  static constexpr int maxSlots = 4 * maxExpressionSize + 4;
  struct Instruction {
    Op op;
    int16_t a[2], b[2], out[2];  // slots of the real and imaginary parts, -1 for none
    bool conjugate[2];           // a product's operands, conjugated as they are read
    int16_t scaling;             // a product with constants: its row of scalings_, or -1
    uint8_t steps;
  };  // no default member values: an evaluator's program costs nothing to make
  // Set when compiled (so that an evaluator's arrays cost nothing to make).
  struct Load {
    const double* re;
    const double* im;
    const char16_t* chars;
    int16_t slot[2];
    double* stage[2];  // where a partial block, characters or a range's elements go
    bool range;
    double first, step;
  };
  struct Value {
    int16_t re = -1, im = -1;
  };

  void giveBack();  // the block buffers, to the pool
  Value compile(const Deferred& node);
  bool scaled(const Deferred& node, Value& out);
  Value factor(const Deferred& node, bool& conjugate);
  Value exponentialFactor(const Deferred& node, bool& conjugate);
  int16_t newSlot(double* fixed);
  int16_t temporary();
  void release(int16_t slot);
  double* takeRegister();
  void load(std::size_t start, std::size_t m);
  void execute(std::size_t n);
  const double* at(int16_t slot) const { return slot < 0 ? nullptr : slots_[slot]; }

  BlockStash* stash_ = nullptr;
  std::size_t count_ = 0;
  bool distant_ = false;  // count_ >= Settings::distantFrom
  std::size_t span_ = 0;  // elements a block buffer is written for
  std::size_t block_ = blockSize;
  double* slots_[maxSlots];
  bool temporary_[maxSlots];
  int slotCount_ = 0;
  int16_t freeTemporaries_[maxSlots];
  int freeCount_ = 0;
  Instruction code_[maxExpressionSize];
  int codeSize_ = 0;
  Load loads_[maxExpressionSize];
  kernels::Scaling scalings_[maxExpressionSize][2];
  int scalingCount_ = 0;
  int loadCount_ = 0;
  double* registers_[maxSlots];
  int registerCount_ = 0;
  int16_t zeroSlot_ = -1;
  Value root_;
  bool factors_ = false;
  Value factor_[2];
  bool conjugate_[2] = {false, false};
  // The second factor is exp of factor_[1], after the scaling of row exponentialScaling_ (-1 for
  // none), summed by kernels::expProductLeafSums.
  bool exponential_ = false;
  bool fraction_ = false;
  int16_t exponentialScaling_ = -1;
  uint8_t exponentialSteps_ = 0;
};

// A long pass (an evaluation or a reduction of at least Settings::parallelFrom elements) is cut
// into chunks of kernels::sumChunk elements, whatever the thread count: how many chunks `count`
// elements make, and over how many threads they are run (the setting, at most one a chunk).
inline std::size_t chunksOf(std::size_t count) {
  return (count + kernels::sumChunk - 1) / kernels::sumChunk;
}
inline int threadsFor(std::size_t chunks) {
  return static_cast<int>(
      std::min<std::size_t>(static_cast<std::size_t>(settings().threads), chunks));
}

// The whole value of an expression, in new storage.
void evaluate(const Deferred& root, Ref<DoubleBuffer>& re, Ref<DoubleBuffer>& im);

}  // namespace arrays
