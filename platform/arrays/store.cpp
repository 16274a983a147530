// The runtime object (state.h) and what works on it: the lock and its guards, the store of
// arrays (handles with generations, the live list, contexts and call boundaries), the settings,
// the small blocks and the binding of libmatlb's evaluator.
//
// Who may touch it: code holding a Guard (hosts, tests, benchmarks, fuzzers at their entry
// points), and the module's calls of the C interface, which run inside the guard of the host
// call that runs them. Nothing else.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#if defined(__linux__)
#include <sys/mman.h>
#include <sys/resource.h>
#endif
// Under LeakSanitizer the flat slots' stretch is a root region: the arrays in it hold the
// storage they point to (LeakSanitizer scans the heap, not other mappings).
#if defined(__SANITIZE_ADDRESS__)
#define ARRAYS_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define ARRAYS_LEAK_CHECKED 1
#endif
#endif
#if defined(ARRAYS_LEAK_CHECKED) && defined(__linux__)
#include <sanitizer/lsan_interface.h>
#endif
#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <malloc.h>
#include <windows.h>
#else
#include <pthread.h>
#endif
#include <algorithm>
#include <limits>
#include <vector>

#include "platform/arrays/runtime.h"
#include "platform/arrays/workers.h"
#include "platform/common/utf.h"

namespace arrays {
namespace {

using handles::chunkSize;
using handles::indexBits;
using handles::indexMask;
using handles::Slot;
constexpr uint32_t generationMask =
    sizeof(void*) == 8 ? 0xffffffffu
                       : static_cast<uint32_t>((uintptr_t{1} << (32 - indexBits)) - 1);
using handles::reuseAfter;  // how freed slots are reused (state.h)
using handles::reuseAtOnce;

}  // namespace

// The runtime object (state.h).
#if defined(__linux__)
constinit
#endif
    Runtime runtime;

namespace {

#if defined(__linux__)
constexpr std::size_t chunkBytes = chunkSize * sizeof(Slot);

// The stretch of address space for the flat slots, reserved without memory (each chunk is
// committed as it is needed): room for reserveMost slots (16 GiB), or under a limit on the
// process's address space (ulimit -v) at most a sixteenth of it, halving down to reserveLeast
// while the system refuses.
constexpr std::size_t reserveMost = std::size_t{1} << 26, reserveLeast = std::size_t{1} << 14;
void reserveSlots(Store& s) {
  std::size_t most = reserveMost;
  if (rlimit r; getrlimit(RLIMIT_AS, &r) == 0 && r.rlim_cur != RLIM_INFINITY) {
    while (most > reserveLeast && most * sizeof(Slot) > r.rlim_cur / 16) most /= 2;
  }
  for (std::size_t count = most; count >= reserveLeast; count /= 2) {
    void* at = mmap(nullptr, count * sizeof(Slot), PROT_NONE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (at != MAP_FAILED) {
      s.base = static_cast<Slot*>(at);
      s.reserved = count;
#if defined(ARRAYS_LEAK_CHECKED)
      __lsan_register_root_region(at, count * sizeof(Slot));  // scanned where committed
#endif
      return;
    }
  }
  throw std::bad_alloc();
}
#endif

// The next chunk's slots, made (not yet numbered).
Slot* newChunk(Store& s) {
#if defined(__linux__)
  if constexpr (handles::flatSlots) {
    if (!s.base) reserveSlots(s);
    Slot* chunk = s.base + s.chunks.size() * chunkSize;
    if (mprotect(chunk, chunkBytes, PROT_READ | PROT_WRITE) != 0) throw std::bad_alloc();
    for (std::size_t i = 0; i < chunkSize; ++i) new (chunk + i) Slot;
    return chunk;
  }
#endif
  (void)s;
  return new Slot[chunkSize];
}

void releaseChunks(Store& s) {
#if defined(__linux__)
  if constexpr (handles::flatSlots) {
    for (Slot* chunk : s.chunks) {
      for (std::size_t i = 0; i < chunkSize; ++i) chunk[i].~Slot();
    }
    if (s.base) {
#if defined(ARRAYS_LEAK_CHECKED)
      __lsan_unregister_root_region(s.base, s.reserved * sizeof(Slot));
#endif
      munmap(s.base, s.reserved * sizeof(Slot));
    }
    s.base = nullptr;
    s.reserved = 0;
    return;
  }
#endif
  for (Slot* chunk : s.chunks) delete[] chunk;
}

}  // namespace

void Store::clear() {
  uint32_t highest = firstGeneration;
  for (std::size_t i = 0; i < slots; ++i) {
    highest = std::max(highest, at(static_cast<uint32_t>(i)).generation);
  }
  releaseChunks(*this);
  std::vector<Slot*>().swap(chunks);
  std::vector<Context>().swap(contexts);
  slots = 0;
  freeHead = freeTail = nullptr;
  freeCount = 0;
  head = tail = nullptr;
  live = 0;
  depth = 0;
  uninit = colon = nullptr;
  firstGeneration = (highest + 1) & generationMask;
  if (firstGeneration == 0) firstGeneration = 1;
  runtime.table = {};
}

void SmallBlocks::clear() {
  while (doubles) {
    Doubles* next = doubles->nextFree;
    ::operator delete(doubles);
    doubles = next;
  }
  for (Free*& list : lists) {
    while (list) {
      Free* next = list->next;
      ::operator delete(list);
      list = next;
    }
  }
}

// Windows' C runtime has no aligned_alloc; its aligned blocks are freed by _aligned_free.
static void* allocateAligned(std::size_t alignment, std::size_t size) {
#if defined(_WIN32)
  return _aligned_malloc(size, alignment);
#else
  return std::aligned_alloc(alignment, size);
#endif
}
static void freeAligned(void* block) {
#if defined(_WIN32)
  _aligned_free(block);
#else
  std::free(block);
#endif
}

double* BlockBuffers::take(std::size_t doubles) {
  std::lock_guard guard(lock);
  if (!free.empty()) {
    double* block = free.back();
    free.pop_back();
    return block;
  }
  // Room to give every block back without allocating, made first: the block would leak if
  // making it failed afterwards.
  free.reserve(blocks + 1);
  void* block = allocateAligned(64, doubles * sizeof(double));
  if (!block) raise(id::outOfMemory, "out of memory");
  ++blocks;
  return static_cast<double*>(block);
}

void BlockBuffers::giveBack(double* const* given, int count) noexcept {
  std::lock_guard guard(lock);
  for (int i = 0; i < count; ++i) free.push_back(given[i]);  // never allocates (see take)
}

void BlockBuffers::clear() {
  std::lock_guard guard(lock);
  for (double* block : free) freeAligned(block);
  blocks -= free.size();
  std::vector<double*>().swap(free);
}

Runtime::~Runtime() {
  if (store.live == 0) {
    store.clear();
    store.~Store();
  }  // else the store stays whole, leaked, so that a late destroy finds what it looks up
  small.clear();
  blocks.clear();
}

namespace {

// This thread's id, never 0.
uintptr_t self() {
#if defined(_WIN32)
  return GetCurrentThreadId();
#else
  return reinterpret_cast<uintptr_t>(reinterpret_cast<void*>(pthread_self()));
#endif
}

bool holdsLock() {
  return runtime.owner.load(std::memory_order_relaxed) == self();
}

Store& store() {
  return runtime.store;
}

ArrayHandle encode(uint32_t index, uint32_t generation) {
  return reinterpret_cast<ArrayHandle>((static_cast<uintptr_t>(generation) << indexBits) |
                                       static_cast<uintptr_t>(index));
}

Slot* lookup(ArrayHandle handle) {
  return handles::find(handle);
}

// Tells the runtime's libraries where the slots now are.
void publish(Store& s) {
  runtime.table.chunks = s.chunks.data();
  runtime.table.base = s.base;
  runtime.table.slots = s.slots;
}

// The most slots the store may make: the handles', the reservation's and a test's limits.
std::size_t slotLimit(const Store& s) {
  std::size_t most = std::min<std::size_t>(indexMask, s.slotLimit);
  return handles::flatSlots && s.base ? std::min(most, s.reserved) : most;
}

// A slot never used before, from a new chunk when the last is full. The first chunk's slot 0
// is never handed out: no handle has index 0.
[[gnu::noinline]] uint32_t newSlot(Store& s) {
  if (s.slots >= slotLimit(s)) raise(id::outOfMemory, "out of memory: too many arrays");
  if (s.slots % chunkSize == 0) {
    s.chunks.reserve(s.chunks.size() + 1);
    Slot* chunk = newChunk(s);
    for (std::size_t i = 0; i < chunkSize; ++i) {
      chunk[i].generation = s.firstGeneration;
      chunk[i].index = static_cast<uint32_t>(s.slots + i);
    }
    s.chunks.push_back(chunk);
    if (s.slots == 0) s.slots = 1;
  }
  uint32_t index = static_cast<uint32_t>(s.slots++);
  publish(s);
  return index;
}

uint32_t takeSlot(Store& s) {
  if (!s.freeHead || !(reuseAtOnce || s.freeCount > reuseAfter)) [[unlikely]]
    return newSlot(s);
  Slot& slot = *s.freeHead;
  s.freeHead = slot.next;
  slot.next = nullptr;
  if constexpr (!reuseAtOnce) {  // the free list is a queue, with its tail and length
    if (!s.freeHead) s.freeTail = nullptr;
    --s.freeCount;
  }
  return slot.index;
}

// Off the live list; its own links are left as they are (a free slot's next is the free list's,
// and committing it sets both again).
void unlink(Store& s, Slot& slot) {
  if (slot.prev)
    slot.prev->next = slot.next;
  else
    s.head = slot.next;
  if (slot.next)
    slot.next->prev = slot.prev;
  else
    s.tail = slot.prev;
}

[[gnu::always_inline]] inline void release(Store& s, Slot& slot) {
  unlink(s, slot);
  if (!slot.array.held) slot.array.~Array();  // a held array owns nothing to let go of
  slot.key = ~uintptr_t{0};
  slot.generation = (slot.generation + 1) & generationMask;
  if (slot.generation == 0) slot.generation = 1;
  if constexpr (reuseAtOnce) {  // the free list is a stack
    slot.next = s.freeHead;
    s.freeHead = &slot;
  } else {
    slot.next = nullptr;
    if (s.freeTail)
      s.freeTail->next = &slot;
    else
      s.freeHead = &slot;
    s.freeTail = &slot;
    ++s.freeCount;
  }
  --s.live;
}

void closeTop(Store& s) {
  int32_t depth = static_cast<int32_t>(s.depth);
  uint64_t first = s.contexts[--s.depth].firstSerial;
  for (Slot* slot = s.tail; slot && slot->serial >= first;) {
    Slot* prev = slot->prev;
    if (slot->context == depth) release(s, *slot);
    slot = prev;
  }
}

#if !defined(_WIN32)
// fork(): a thread that forks while another holds the runtime's lock would leave it held in the
// child for ever, and the child has none of the parent's workers. So the lock (and the block
// buffers' lock) is taken before the fork and released on both sides, and the child forgets the
// parent's workers and starts its own on its next long call, as numpy, OpenBLAS and glibc do.
// A thread that forks inside a Guard keeps holding the lock, in the child too.
void beforeFork() {
  if (holdsLock()) return;
  runtime.lock.lock();
  runtime.blocks.lock.lock();
  runtime.heldForFork = true;
}
void releaseAfterFork() {
  if (!runtime.heldForFork) return;
  runtime.heldForFork = false;
  runtime.blocks.lock.unlock();
  runtime.lock.unlock();
}
void inForkChild() {
  workers::abandonAfterFork();
  releaseAfterFork();
}
#endif

void readEnvironment() {
  Settings& s = runtime.settings;
  if (s.environmentRead) return;
  s.environmentRead = true;
#if !defined(_WIN32)
  // Registered once for the life of libmx (glibc forgets the handlers when it is unloaded).
  pthread_atfork(&beforeFork, &releaseAfterFork, &inForkChild);
#endif
  const char* mode = std::getenv("ARRAYS_EVALUATION");
  if (mode && std::strcmp(mode, "eager") == 0) s.evaluation = Evaluation::Eager;
  s.threads = workers::startingThreadCount();
}

}  // namespace

Guard::Guard() {
  if (holdsLock()) {
    ++runtime.depth;
    return;
  }
  runtime.lock.lock();
  runtime.owner.store(self(), std::memory_order_relaxed);
  runtime.depth = 1;
  readEnvironment();
}

Guard::Guard(WarningSink* sink, bool call) : Guard() {
  previousSink_ = runtime.sink;
  previousInCall_ = runtime.inCall;
  restores_ = true;
  runtime.sink = sink;
  if (call) runtime.inCall = true;
}

Guard::~Guard() {
  if (restores_) {
    runtime.sink = previousSink_;
    runtime.inCall = previousInCall_;
  }
  if (--runtime.depth > 0) return;
  runtime.owner.store(0, std::memory_order_relaxed);
  runtime.lock.unlock();
}

void Guard::enterCall(WarningSink* sink) {
  if (!restores_) {
    previousSink_ = runtime.sink;
    previousInCall_ = runtime.inCall;
    restores_ = true;
  }
  runtime.sink = sink;
  runtime.inCall = true;
}

void Guard::leaveCall() {
  if (!restores_) return;
  runtime.sink = previousSink_;
  runtime.inCall = previousInCall_;
  restores_ = false;
}

bool inCall() {
  return runtime.inCall;
}

bool guarded() {
  return holdsLock();
}

void shutdown() {
  Guard guard;
  workers::stop();
  if (runtime.boundaryHook) runtime.boundaryHook(Boundary::Shutdown);
  runtime.boundaryHook = nullptr;
  runtime.settings.evaluator = nullptr;
  Store& s = store();
  if (s.live == 0 && s.depth == 0) s.clear();
  runtime.small.clear();
  runtime.blocks.clear();
}

void* smallAllocate(std::size_t bytes) {
  if (bytes == 0 || bytes > smallLargest) return ::operator new(bytes);
  SmallBlocks::Free*& list = runtime.small.lists[(bytes - 1) / smallUnit];
  if (!list) return ::operator new((bytes + smallUnit - 1) / smallUnit * smallUnit);
  SmallBlocks::Free* block = list;
  list = block->next;
  return block;
}

void smallFree(void* block, std::size_t bytes) noexcept {
  if (bytes == 0 || bytes > smallLargest) return ::operator delete(block);
  SmallBlocks::Free*& list = runtime.small.lists[(bytes - 1) / smallUnit];
  auto* free = static_cast<SmallBlocks::Free*>(block);
  free->next = list;
  list = free;
}

#if defined(_WIN32)
const Settings& settings() {
  return runtime.settings;
}
#endif

template <typename T>
Buffer<T>::~Buffer() {
  if (!borrowed && !embedded) std::free(data);
}
template struct Buffer<double>;
template struct Buffer<char16_t>;

void raise(const char* id, std::string message) {
  throw Error(id, std::move(message));
}

void warn(const char* id, std::string_view message) {
  if (runtime.sink) {
    runtime.sink->warning(id, message);
  } else {
    std::fprintf(stderr, "warning: %.*s\n", static_cast<int>(message.size()), message.data());
  }
}

void setUninitializedReadUsesEmpty(bool useEmpty) {
  runtime.settings.uninitUsesEmpty = useEmpty;
}
bool uninitializedReadUsesEmpty() {
  return runtime.settings.uninitUsesEmpty;
}
int setThreadCount(int count) {
  readEnvironment();
  int previous = runtime.settings.threads;
  runtime.settings.threads = count;
  return previous;
}
int threadCount() {
  readEnvironment();
  return runtime.settings.threads;
}

std::size_t checkedCount(std::size_t rows, std::size_t cols) {
  if (cols != 0 && rows > std::numeric_limits<std::size_t>::max() / cols) {
    raise(id::outOfMemory, "out of memory: an array of " + std::to_string(rows) + "-by-" +
                               std::to_string(cols) + " elements does not fit in memory");
  }
  return rows * cols;
}

// A large buffer in huge pages where the system has them: the C library maps each one afresh,
// and touching it page by page costs more than computing into it (tens of milliseconds for
// 80 MB). Null when it is not large or not possible; the caller then asks malloc.
static void* large(std::size_t bytes, bool zeroed) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::size_t hugePage = std::size_t{2} << 20;
  if (bytes < 8 * hugePage) return nullptr;
  void* p = nullptr;
  if (posix_memalign(&p, hugePage, bytes) != 0) return nullptr;
  madvise(p, bytes, MADV_HUGEPAGE);
  if (zeroed) std::memset(p, 0, bytes);
  return p;
#else
  (void)bytes;
  (void)zeroed;
  return nullptr;
#endif
}

// Storage of up to one group of elements (a scalar, a complex pair, a short vector), in one
// allocation with its buffer and its shared count, from the runtime's small blocks.
constexpr std::size_t embeddedMost = embeddedCount;
template <typename T>
struct Embedded : Buffer<T> {
  Embedded() {}  // the storage is left as it is: allocate() zeroes it only when asked to
  T storage[embeddedMost];
};

static void giveBackDoubles(Counted* buffer) {
  auto* block = static_cast<SmallBlocks::Doubles*>(buffer);
  block->nextFree = runtime.small.doubles;
  runtime.small.doubles = block;
}

[[noreturn, gnu::noinline, gnu::cold]] static void outOfMemory() {
  raise(id::outOfMemory, "out of memory");
}

[[gnu::noinline]] static SmallBlocks::Doubles* newSmallDoubles() {
  auto* block = new (::operator new(sizeof(SmallBlocks::Doubles))) SmallBlocks::Doubles();
  block->data = block->storage;
  block->embedded = true;
  block->dispose = &giveBackDoubles;
  return block;
}

// 1 to embeddedCount doubles, from the list of freed ones when it has one.
[[gnu::always_inline]] static inline Ref<DoubleBuffer> smallDoubles(std::size_t count,
                                                                    bool zeroed) {
  if (count * sizeof(double) > runtime.allocationLimit) [[unlikely]]
    outOfMemory();
  SmallBlocks::Doubles* block = runtime.small.doubles;
  if (block) [[likely]] {
    runtime.small.doubles = block->nextFree;
  } else {
    block = newSmallDoubles();
  }
  block->refs = 0;
  block->size = count;
  if (zeroed) {
    for (double& element : block->storage) element = 0.0;
  }
  return Ref<DoubleBuffer>(block);
}

template <typename T, bool zeroed = true>
[[gnu::noinline]] static Ref<Buffer<T>> allocate(std::size_t count) {
  if constexpr (std::is_same_v<T, double>) {
    if (count - 1 < embeddedMost) return smallDoubles(count, zeroed);  // unshare()'s copies
  }
  if (count == 0) return makeShared<Buffer<T>>();
  if (count > runtime.allocationLimit / sizeof(T)) raise(id::outOfMemory, "out of memory");
  if (count <= embeddedMost) {
    auto small = makeShared<Embedded<T>>();
    small->data = small->storage;
    small->size = count;
    small->embedded = true;
    if constexpr (zeroed) {
      for (T& element : small->storage) element = T{};
    }
    return small;
  }
  auto buffer = makeShared<Buffer<T>>();
  buffer->data = static_cast<T*>(large(count * sizeof(T), zeroed));
  if (!buffer->data) {
    buffer->data =
        static_cast<T*>(zeroed ? std::calloc(count, sizeof(T)) : std::malloc(count * sizeof(T)));
  }
  if (!buffer->data) raise(id::outOfMemory, "out of memory");
  buffer->size = count;
  return buffer;
}

Ref<DoubleBuffer> allocateDoubles(std::size_t count) {
  if (count - 1 < embeddedMost) return smallDoubles(count, true);
  return allocate<double>(count);
}
Ref<CharBuffer> allocateChars(std::size_t count) {
  return allocate<char16_t>(count);
}
Ref<DoubleBuffer> newDoublesForWriting(std::size_t count) {
  if (count - 1 < embeddedMost) return smallDoubles(count, false);
  return allocate<double, false>(count);
}
#if defined(_WIN32)
Ref<DoubleBuffer> allocateDoublesForWriting(std::size_t count) {
  return allocateDoublesHere(count);
}
#endif
std::size_t allocationLimit() {
  return runtime.allocationLimit;
}

void setEvaluation(Evaluation mode) {
  readEnvironment();
  runtime.settings.evaluation = mode;
}
Evaluation evaluation() {
  return runtime.settings.evaluation;
}
void setDeferralMinimum(std::size_t count) {
  runtime.settings.deferralMinimum = count;
}
std::size_t deferralMinimum() {
  return runtime.settings.deferralMinimum;
}
void bindEvaluator(Materializer materializer) {
  runtime.settings.evaluator = materializer;
}
void bindBoundaryHook(BoundaryHook hook) {
  runtime.boundaryHook = hook;
}
Binding binding() {
  return {runtime.settings.evaluator, runtime.boundaryHook};
}
void restoreBinding(const Binding& binding) {
  runtime.settings.evaluator = binding.evaluator;
  runtime.boundaryHook = binding.boundaryHook;
}
void materializeRange(Array& array) {
  if (!array.range) return;
  auto re = allocateDoublesForWriting(array.count());
  fillRange(array.rangeFirst, array.rangeStep, 0, re->data, array.count());
  array.re = std::move(re);
  array.range = false;
  array.rangeFirst = array.rangeStep = 0.0;
}

Array rangeArray(double first, double step, std::size_t count) {
  Array a;
  a.classId = ClassDouble;
  a.rows = 1;
  a.cols = count;
  a.rangeFirst = first;
  a.rangeStep = step;
  a.range = true;
  if (count < 2) materializeRange(a);  // an empty array or a scalar, stored as any other
  return a;
}

void materializeHeld(Array& array) {
  if (!array.held) return;
  std::size_t n = array.count();
  auto re = allocateDoublesForWriting(n);
  Ref<DoubleBuffer> im;
  if (array.deferredComplex) im = allocateDoublesForWriting(n);
  std::memcpy(re->data, array.heldRe, n * sizeof(double));
  if (im) std::memcpy(im->data, array.heldIm, n * sizeof(double));
  array.re = std::move(re);
  array.im = std::move(im);
  array.held = array.deferredComplex = false;
}

void materialize(Array& array) {
  if (array.range) [[unlikely]]
    return materializeRange(array);
  if (!array.deferred) return;
  if (!runtime.settings.evaluator) raise(id::badOperand, "the runtime's arithmetic is not loaded");
  runtime.settings.evaluator(array);
}

Ref<DoubleBuffer> borrowDoubles(const double* data, std::size_t count) {
  auto buffer = makeShared<DoubleBuffer>();
  buffer->data = const_cast<double*>(data);  // never written: borrowed buffers are copied first
  buffer->size = count;
  buffer->borrowed = true;
  return buffer;
}

#if defined(_WIN32)
handles::Slot* handles::find(ArrayHandle handle) {
  return findIn(runtime.table, handle);
}
#endif

void handles::refuse(ArrayHandle handle, const char* operation) {
  raise(id::invalidHandle,
        std::string(operation) + (handle ? ": the array handle is invalid (destroyed or not an "
                                           "array of this runtime)"
                                         : ": the array handle is null"));
}

// A shared value, made on first use: permanent, so it is not counted as alive.
static ArrayHandle shared(ArrayHandle& value, int32_t classId) {
  if (!value) {
    Array a;
    a.classId = classId;
    if (classId != ClassUninitialized) a.rows = a.cols = 1;
    value = adopt(std::move(a), Lifetime::Owned);
    --store().live;
  }
  return value;
}

ArrayHandle firstUninitialized() {
  return shared(store().uninit, ClassUninitialized);
}
ArrayHandle firstColonIndex() {
  return shared(store().colon, ClassColonIndex);
}
#if defined(_WIN32)
ArrayHandle uninitialized() {
  return firstUninitialized();
}
ArrayHandle colonIndex() {
  return firstColonIndex();
}
#endif

ReservedSlot takeSlot() {
  Store& s = store();
  uint32_t index = takeSlot(s);
  return {&s.at(index), index};
}

void abandonSlot(ReservedSlot reserved) noexcept {
  // Never live and never handed out: first in line again, its generation as it was.
  Store& s = store();
  reserved.slot->next = s.freeHead;
  s.freeHead = reserved.slot;
  if constexpr (!reuseAtOnce) {
    if (!s.freeTail) s.freeTail = reserved.slot;
    ++s.freeCount;
  }
}

#if defined(_WIN32)
ReservedSlot reserveSlot() {
  return reserveSlotHere();
}
ArrayHandle commitSlot(ReservedSlot reserved, Lifetime lifetime) {
  return commitSlotHere(reserved, lifetime);
}
#endif

ArrayHandle adopt(Array&& array, Lifetime lifetime) {
  ReservedSlot reserved = reserveSlot();
  new (&reserved.slot->array) Array(std::move(array));
  return commitSlot(reserved, lifetime);
}

[[noreturn, gnu::noinline, gnu::cold]] static void refuseDestroyed(const char* operation) {
  raise(id::invalidHandle, std::string(operation) +
                               ": the array was already destroyed or is not an array of this "
                               "runtime");
}

void destroy(ArrayHandle handle, const char* operation) {
  if (!handle) return;
  Store& s = store();
  if (handle == s.uninit || handle == s.colon) return;
  Slot* slot = lookup(handle);
  if (!slot) [[unlikely]]
    refuseDestroyed(operation);
  release(s, *slot);
}

void destroySlot(Slot& slot) noexcept {
  release(store(), slot);
}

std::size_t liveCount() {
  return store().live;
}

void enterNewContext() {
  Store& s = store();
  if (s.depth == s.contexts.size()) s.contexts.emplace_back();
  s.contexts[s.depth++].firstSerial = s.nextSerial;
}
#if defined(_WIN32)
void enterContext() {
  enterNewContext();
}
#endif

void leaveContext() {
  Store& s = store();
  if (s.depth == 0) {
    raise(id::contextMisuse, "mlfRestorePreviousContext: no context is open");
  }
  closeTop(s);
}

std::size_t contextDepth() {
  return store().depth;
}

#if defined(_WIN32)
LocalFunctionTable* currentLocalFunctionTable() {
  return store().table;
}

LocalFunctionTable* setCurrentLocalFunctionTable(LocalFunctionTable* table) {
  Store& s = store();
  LocalFunctionTable* previous = s.table;
  s.table = table;
  return previous;
}
#endif

CallMark beginCall() {
  if (!guarded()) raise(id::contextMisuse, "the runtime was entered without holding its guard");
  Store& s = store();
  uninitialized();  // the shared values are made outside any call, so no call reclaims them
  colonIndex();
  if (runtime.boundaryHook) runtime.boundaryHook(Boundary::Begin);
  return CallMark{s.nextSerial, s.depth, s.table};
}

void restoreCallState(const CallMark& mark) {
  if (runtime.boundaryHook) runtime.boundaryHook(Boundary::End);
  Store& s = store();
  while (s.depth > mark.contextDepth) closeTop(s);
  s.table = mark.table;
}

std::size_t endCall(const CallMark& mark, std::span<const ArrayHandle> keep) {
  Store& s = store();
  // Claimed first: a delivered temporary of a context the call left open must outlive it.
  for (ArrayHandle h : keep) claim(h);
  restoreCallState(mark);
  std::size_t reclaimed = 0;
  for (Slot* slot = s.tail; slot && slot->serial >= mark.serial;) {
    Slot* prev = slot->prev;
    ArrayHandle handle = encode(slot->index, slot->generation);
    bool kept = false;
    for (ArrayHandle h : keep) kept = kept || h == handle;
    if (!kept) {
      release(s, *slot);
      ++reclaimed;
    }
    slot = prev;
  }
  return reclaimed;
}

bool madeSince(const CallMark& mark, ArrayHandle handle) {
  Slot* slot = lookup(handle);
  return slot && slot->serial >= mark.serial;
}

std::vector<ArrayHandle> liveSince(const CallMark& mark) {
  Store& s = store();
  std::vector<ArrayHandle> made;
  for (Slot* slot = s.tail; slot && slot->serial >= mark.serial; slot = slot->prev) {
    made.push_back(encode(slot->index, slot->generation));
  }
  return made;
}

void eachLiveArray(void (*visit)(const Array& array, void* context), void* context) {
  for (Slot* slot = store().tail; slot; slot = slot->prev) visit(slot->array, context);
}

std::string utf8(std::u16string_view in) {
  return utf::toUtf8(in);
}

std::string text(const Array& array) {
  if (array.classId != ClassChar || !array.chars) return {};
  return utf8(std::u16string_view(array.chars->data, array.count()));
}

ArrayHandle makeDouble(std::size_t rows, std::size_t cols, bool complex, Lifetime lifetime) {
  Array a;
  a.classId = ClassDouble;
  a.rows = rows;
  a.cols = cols;
  std::size_t n = checkedCount(rows, cols);
  a.re = allocateDoubles(n);
  if (complex) a.im = allocateDoubles(n);
  return adopt(std::move(a), lifetime);
}

ArrayHandle makeChars(std::size_t rows, std::size_t cols, const char16_t* text, Lifetime lifetime) {
  Array a;
  a.classId = ClassChar;
  a.rows = rows;
  a.cols = cols;
  std::size_t n = checkedCount(rows, cols);
  a.chars = allocateChars(n);
  if (n && text) std::memcpy(a.chars->data, text, n * sizeof(char16_t));
  return adopt(std::move(a), lifetime);
}

template <typename T>
static void unshare(Ref<Buffer<T>>& part) {
  if (!part || (part.use_count() == 1 && !part->borrowed)) return;
  auto copy = allocate<T>(part->size);
  if (part->size) std::memcpy(copy->data, part->data, part->size * sizeof(T));
  part = std::move(copy);
}

void makeWritable(Array& array) {
  if (array.classId == ClassDouble && !array.hasData()) {
    raise(id::badOperand, "the array has a size but no data");
  }
  materializeHeld(array);
  materialize(array);
  unshare(array.re);
  unshare(array.im);
  unshare(array.chars);
}

}  // namespace arrays
