// The reductions computed ahead (see ahead.h): recording what each call asks for, rebuilding
// what the last call asked for next over the storage alive now, and computing it in one pass.
#include "platform/arrays/ahead.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "platform/arrays/arithmetic.h"
#include "platform/arrays/workers.h"

namespace arrays::ahead {

using reductions::anyInChunk;
using reductions::combined;
using reductions::Kind;
using Node = Ref<const Deferred>;

namespace {

// The cache's state, in libmatlb's one object.
State& cache() {
  return arithmetic.ahead;
}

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
// What a range leaf's key has where another leaf has the size of its storage.
constexpr uint64_t rangeMark = ~uint64_t{0};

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
  if (node.range) {  // by its first element and step, behind a size no storage has
    key.insert(key.end(), {0, rangeMark, bitsOf(node.first), bitsOf(node.step)});
    return true;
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
      if (key[at + 1] == rangeMark) {
        n->range = true;
        n->first = valueOf(key[at + 2]);
        n->step = valueOf(key[at + 3]);
        at += 4;
        return n;
      }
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
  eachLiveArray(
      [](const Array& a, void* context) {
        auto& out = *static_cast<std::vector<Ref<DoubleBuffer>>*>(context);
        if (a.re && a.re->size > 1) out.push_back(a.re);
        if (a.im && a.im->size > 1) out.push_back(a.im);
        if (a.deferred) leafStorage(*a.deferred, out);
      },
      &out);
  return out;
}

// Whether two keys are the same but for the values of their one-element leaves: what stays the
// same when a call asks for the same reduction with another scalar.
bool sameShape(const Key& a, const Key& b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  if (a[0] != b[0]) return false;
  std::size_t at = 1;
  auto same = [&](std::size_t end) {
    for (; at < end; ++at) {
      if (a[at] != b[at]) return false;
    }
    return true;
  };
  while (at + 2 <= a.size()) {
    bool leaf = static_cast<Op>(a[at] & 0xff) == Op::Leaf;
    bool single = a[at + 1] == 1;
    if (!same(at + 2)) return false;
    if (!leaf) continue;
    if (single && at + 3 <= a.size()) {
      // A one-element leaf's value, its real and imaginary bits, is left out; the word between
      // them is not.
      if (a[at + 1] != b[at + 1]) return false;
      at += 3;
      continue;
    }
    if (!same(std::min(at + 4, a.size()))) return false;
  }
  return same(a.size());
}

// Whether a key has no leaf of storage: its result depends on the key alone.
bool readsNoStorage(const Key& key) {
  for (std::size_t at = 1; at + 2 <= key.size();) {
    bool leaf = static_cast<Op>(key[at] & 0xff) == Op::Leaf;
    bool single = key[at + 1] == 1;
    at += 2;
    if (!leaf) continue;
    if (!single && (at + 1 >= key.size() || key[at + 1] != rangeMark)) return false;
    at += single ? 3 : 4;
  }
  return true;
}

constexpr std::size_t lastingMost = 4;  // results of no storage kept across calls

// Keeps a result of no storage for later calls, the oldest making room.
void keepLasting(const Key& key, double re, double im) {
  if (!readsNoStorage(key)) return;
  std::vector<Kept>& lasting = cache().lasting;
  if (lasting.size() == lastingMost) lasting.erase(lasting.begin());
  Kept k;
  k.key = key;
  k.re = re;
  k.im = im;
  lasting.push_back(std::move(k));
}

constexpr std::size_t recordedMost = 8;   // reductions recorded of one call
constexpr std::size_t predictedMost = 4;  // reductions computed ahead in one pass

}  // namespace

// The asked reduction and the predicted ones, computed chunk by chunk in one pass. Kept from
// pass to pass (State::spare), with its items and their sums' storage.
struct Together {
  struct Item {
    Kind kind = Kind::Sum;
    const Deferred* root = nullptr;
    bool complex = false;
    std::unique_ptr<reductions::PieceSums> sums;  // of a sum
    std::atomic<bool> found{false};
  };
  std::size_t count = 0;
  std::size_t size = kernels::sumChunk;       // of a piece (see reductions::pieceSizeFor)
  std::vector<std::unique_ptr<Item>> items;   // the asked one first
  std::vector<std::unique_ptr<Item>> unused;  // kept from earlier passes
  std::optional<reductions::PassEvaluators> evaluators;  // items.size() for each thread
  std::atomic<bool> stopped{false};

  void add(Kind k, const Deferred& r, bool c) {
    std::unique_ptr<Item> item;
    if (unused.empty()) {
      item = std::make_unique<Item>();
    } else {
      item = std::move(unused.back());
      unused.pop_back();
    }
    item->kind = k;
    item->root = &r;
    item->complex = c;
    item->found.store(false, std::memory_order_relaxed);
    if (k == Kind::Sum) {
      if (item->sums) {
        item->sums->reset(count, size, c);
      } else {
        item->sums = std::make_unique<reductions::PieceSums>(count, size, c);
      }
    }
    items.push_back(std::move(item));
  }
  // Ready for the next pass: nothing of this one's expressions is held.
  void clear() {
    evaluators.reset();
    for (auto& item : items) {
      item->root = nullptr;
      unused.push_back(std::move(item));
    }
    items.clear();
    stopped.store(false, std::memory_order_relaxed);
  }
};

void TogetherDeleter::operator()(Together* job) const {
  delete job;
}

namespace {

void togetherPiece(void* context, int thread, std::size_t piece) {
  auto& job = *static_cast<Together*>(context);
  std::size_t n = job.items.size();
  // The items last to first: a call's later reductions, most often sums of products that do the
  // most work per element, go first and read the piece from memory while they compute; the asked
  // one, most often a test that only reads, then finds the piece in the cache. The order changes
  // no item's result.
  for (std::size_t i = n; i-- > 0;) {
    if (job.stopped.load(std::memory_order_relaxed)) return;
    Together::Item& item = *job.items[i];
    Evaluator& evaluator =
        job.evaluators->of(thread, i, *item.root, item.kind == Kind::Sum ? Op::Times : Op::Minus);
    if (item.kind == Kind::Sum) {
      item.sums->sum(evaluator, piece);
      continue;
    }
    if (item.found.load(std::memory_order_relaxed)) continue;
    if (anyInChunk(evaluator, job.count, item.kind == Kind::AnyZero, piece, job.size)) {
      item.found.store(true, std::memory_order_relaxed);
      // The asked test's answer is known. A find is where a module's code turns aside (to
      // raise an error, most often) and asks for none of the rest, so the pass ends here as the
      // test alone would, and the predicted results are dropped unfinished.
      if (i == 0) job.stopped.store(true, std::memory_order_relaxed);
    }
  }
}

// The asked reduction's result, and the predicted ones' kept, from one pass.
void computeTogether(Kind kind, const Deferred& root, bool complex, const Key& asked,
                     std::vector<Node> predicted, std::vector<Key> keys, double& re, double* im) {
  // The spare is taken while the pass runs and given back after it; should the pass fail, it is
  // freed with it.
  std::unique_ptr<Together> taken(cache().spare.release());
  if (!taken) taken = std::make_unique<Together>();
  Together& job = *taken;
  job.count = root.count;
  job.size = reductions::pieceSizeFor(root.count, settings().threads);
  std::size_t pieces = reductions::piecesOf(root.count, job.size);
  job.add(kind, root, complex);
  for (std::size_t p = 0; p < predicted.size(); ++p) {
    job.add(static_cast<Kind>(keys[p][0]), *predicted[p], predicted[p]->complex);
  }
  int threads = threadsFor(pieces);
  job.evaluators.emplace(threads, job.items.size());
  workers::run(pieces, threads, &togetherPiece, &job);
  struct GiveBack {
    std::unique_ptr<Together>& job;
    ~GiveBack() {
      job->clear();
      if (!cache().spare) cache().spare.reset(job.release());
    }
  } giveBack{taken};
  auto resultOf = [](Together::Item& it, double& r, double* i) {
    if (it.kind == Kind::Sum) {
      r = combined(it.sums->re);
      if (i) *i = it.complex ? combined(it.sums->im) : 0.0;
    } else {
      r = it.found.load() ? 1.0 : 0.0;
    }
  };
  resultOf(*job.items[0], re, im);
  keepLasting(asked, re, im ? *im : 0.0);
  if (job.stopped.load()) return;
  for (std::size_t p = 0; p < predicted.size(); ++p) {
    Kept k;
    resultOf(*job.items[p + 1], k.re, &k.im);
    keepLasting(keys[p], k.re, k.im);
    k.key = std::move(keys[p]);
    k.root = std::move(predicted[p]);
    cache().kept.push_back(std::move(k));
  }
}

// Whether a reduction the last call asked for is likely to be asked for again: not when the
// call before asked for it with another scalar and not with this one (a scan over a scalar, say,
// where the last call's value is never asked for again).
bool likelyAgain(const Key& key) {
  if (std::find(cache().before.begin(), cache().before.end(), key) != cache().before.end())
    return true;
  return std::none_of(cache().before.begin(), cache().before.end(),
                      [&](const Key& k) { return sameShape(k, key); });
}

constexpr std::size_t scalarsMost = 16;  // recorded of one call

// The values of the real scalars alive, stored or held, at most scalarsMost of them, each once.
std::vector<uint64_t> scalarsAlive() {
  std::vector<uint64_t> out;
  out.reserve(scalarsMost);
  eachLiveArray(
      [](const Array& a, void* context) {
        auto& out = *static_cast<std::vector<uint64_t>*>(context);
        const double* re = a.realData();
        if (out.size() == scalarsMost) return;
        if (a.classId != ClassDouble || !a.isScalar() || !re || a.isComplex()) return;
        if (!a.held && a.re->size != 1) return;
        uint64_t value = bitsOf(re[0]);
        if (std::find(out.begin(), out.end(), value) == out.end()) out.push_back(value);
      },
      &out);
  return out;
}

// A reduction of a scan over one scalar: the call before asked for it with another value of
// that scalar (all its one-element leaves that differ have one value), the last call with a
// scalar then alive, and of the scalars alive now exactly one is new since then. That new value
// in the changing leaves is this call's likely request; `key` becomes it. A miss only costs the
// pass the work of a result nobody asks for.
bool scanned(Key& key) {
  const State& a = cache();
  auto other = std::find_if(a.before.begin(), a.before.end(),
                            [&](const Key& k) { return k != key && sameShape(k, key); });
  if (other == a.before.end()) return false;
  // Equal shapes differ only in the values of one-element leaves.
  std::optional<uint64_t> was;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key[i] == (*other)[i]) continue;
    if (was && *was != key[i]) return false;
    was = key[i];
  }
  auto known = [](const std::vector<uint64_t>& v, uint64_t x) {
    return std::find(v.begin(), v.end(), x) != v.end();
  };
  if (!was || !known(a.previousScalars, *was)) return false;
  std::optional<uint64_t> now;
  for (uint64_t x : a.scalars) {
    if (known(a.previousScalars, x)) continue;
    if (now) return false;  // more than one new scalar: which one is unknown
    now = x;
  }
  if (!now) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key[i] != (*other)[i]) key[i] = *now;
  }
  return true;
}

}  // namespace

bool answeredAhead(Kind kind, const Deferred& root, bool complex, double& re, double* im) {
  const Settings& s = settings();
  if (!s.reductionsAhead || cache().calls == 0 || root.count == 0 || root.count < s.parallelFrom) {
    return false;
  }
  try {
    Key key{uint64_t(kind)};
    if (!describe(root, key)) return false;
    if (cache().asked.empty()) cache().scalars = scalarsAlive();
    if (cache().asked.size() < recordedMost) cache().asked.push_back(key);
    for (const std::vector<Kept>* results : {&cache().kept, &cache().lasting}) {
      for (const Kept& k : *results) {
        if (k.key != key) continue;
        re = k.re;
        if (im) *im = k.im;
        ++cache().answered;
        return true;
      }
    }
    if (s.evaluation != Evaluation::Fused) return false;
    auto at = std::find(cache().previous.begin(), cache().previous.end(), key);
    if (at == cache().previous.end()) return false;
    std::vector<Ref<DoubleBuffer>> buffers;
    std::vector<Node> predicted;
    std::vector<Key> keys;
    for (++at; at != cache().previous.end() && predicted.size() < predictedMost; ++at) {
      Key next = *at;
      if (next.size() < 3 || next[2] != root.count) continue;
      if (!likelyAgain(next) && !scanned(next)) continue;
      auto has = [&](const std::vector<Kept>& v) {
        return std::any_of(v.begin(), v.end(), [&](const Kept& k) { return k.key == next; });
      };
      bool known = next == key || std::find(keys.begin(), keys.end(), next) != keys.end() ||
                   has(cache().kept) || has(cache().lasting);
      if (known) continue;
      if (predicted.empty() && buffers.empty()) buffers = storageAlive(root);
      Node rebuilt = Rebuild{next, buffers}.node();
      if (!rebuilt) continue;
      predicted.push_back(std::move(rebuilt));
      keys.push_back(next);
    }
    if (predicted.empty()) return false;
    cache().computed += predicted.size();
    computeTogether(kind, root, complex, key, std::move(predicted), std::move(keys), re, im);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const Error&) {
    return false;
  }
}

void callBoundary(Boundary boundary) noexcept {
  State& a = cache();
  a.kept.clear();
  switch (boundary) {
    case Boundary::Begin:
      if (a.calls++ == 0) a.asked.clear();
      break;
    case Boundary::End:
      if (a.calls > 0 && --a.calls == 0 && !a.asked.empty()) {
        a.before.swap(a.previous);
        a.previous.swap(a.asked);
        a.asked.clear();
        a.previousScalars.swap(a.scalars);
        a.scalars.clear();
      }
      break;
    case Boundary::Shutdown: {
      a.spare.reset();
      arithmetic.workspaces.release();  // the workers are stopped
      std::size_t answered = a.answered, computed = a.computed;
      a = State{};
      a.answered = answered;
      a.computed = computed;
      break;
    }
  }
}

}  // namespace arrays::ahead
