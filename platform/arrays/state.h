// The runtime object: every piece of libmx's mutable state, in one object with one lock, the
// way Lua keeps an interpreter's state in its lua_State. Each field says what guards it.
//
// "The lock" is Runtime::lock, held by a Guard (runtime.h): by every entry from outside (a
// host's call or array function, a test, a benchmark, a fuzzer), and so by the module's calls
// of the C interface, which run inside the guard of the host call that runs them. The worker
// threads never take it: they read the arrays of the call that woke them through plain pointers
// and touch only what has a lock of its own here (the block buffers) or is the pool's.
//
// The object is constant-initialised (on Linux; elsewhere the lock's constructor is not
// constexpr), so that it exists before any library's static initialisation. It frees what it
// holds in shutdown(), or when libmx is unloaded, whichever comes first.
//
// This is the last part of runtime.h, which includes it at its end (the runtime's own libraries
// find a handle's slot in it without a call); include runtime.h, never this alone. The module
// never sees it, and hosts reach the runtime through its functions, never through this object.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

namespace arrays {

namespace workers {
struct Pool;  // the worker threads (workers.cpp)
}

// The runtime's lock. On Linux it is one word: taking it free is one compare-and-swap and
// releasing it one exchange, where std::mutex costs a call into the C library each way (about 50
// instructions of every host call). A thread that finds it taken marks it as waited for and
// sleeps in the kernel (std::atomic's wait, a futex); the release wakes one sleeper when the mark
// is there. State: 0 free, 1 taken, 2 taken and perhaps waited for.
#if defined(__linux__)
class RuntimeLock {
 public:
  void lock() noexcept {
    int expected = 0;
    if (state_.compare_exchange_strong(expected, 1, std::memory_order_acquire)) [[likely]]
      return;
    while (state_.exchange(2, std::memory_order_acquire) != 0) {
      state_.wait(2, std::memory_order_relaxed);
    }
  }
  bool try_lock() noexcept {
    int expected = 0;
    return state_.compare_exchange_strong(expected, 1, std::memory_order_acquire);
  }
  void unlock() noexcept {
    if (state_.exchange(0, std::memory_order_release) == 2) [[unlikely]]
      state_.notify_one();
  }

 private:
  std::atomic<int> state_{0};
};
#else
using RuntimeLock = std::mutex;
#endif

// An open context: the serial of the first array that can be its temporary. Its temporaries are
// the live slots from there on whose context is its depth, found on the live list, which is in
// order of creation.
struct Context {
  uint64_t firstSerial = 0;
};

// The store of arrays. Guarded by the lock.
struct Store {
  std::vector<handles::Slot*> chunks;  // each of chunkSize slots
  std::size_t slots = 0;               // slot 0 (never live, see handles) and the slots made since
  // Flat slots (handles::flatSlots): the reserved stretch, and how many slots it has room for.
  handles::Slot* base = nullptr;
  std::size_t reserved = 0;
  // At most this many slots are made (a test's limit; the handles' and the reservation's hold too).
  std::size_t slotLimit = std::numeric_limits<std::size_t>::max();
  // Slots never move (a chunk stays where it is made), so the lists link them by address.
  handles::Slot* freeHead = nullptr;
  handles::Slot* freeTail = nullptr;
  std::size_t freeCount = 0;
  handles::Slot* head = nullptr;  // the live list
  handles::Slot* tail = nullptr;
  uint64_t nextSerial = 1;
  std::size_t live = 0;
  std::vector<Context> contexts;
  std::size_t depth = 0;  // open contexts (contexts beyond it are kept for reuse)
  LocalFunctionTable* table = nullptr;
  ArrayHandle uninit = nullptr;
  ArrayHandle colon = nullptr;
  // The generation new slots start at: raised each time the store is given back, so that a
  // handle from before is never taken for one made after.
  uint32_t firstGeneration = 1;

  handles::Slot& at(uint32_t index) {
    if constexpr (handles::flatSlots) return base[index];
    return chunks[index / handles::chunkSize][index % handles::chunkSize];
  }
  // Gives back every slot and context. Only with no array alive but the shared values.
  void clear();
};

// Freed small blocks, one list for each multiple of smallUnit bytes up to smallLargest.
// Guarded by the lock.
inline constexpr std::size_t smallUnit = 32, smallLargest = 256;
struct SmallBlocks {
  struct Free {
    Free* next;
  };
  Free* lists[smallLargest / smallUnit] = {};
  // Freed buffers of up to one group of doubles, whole (store.cpp): taking one again sets only
  // its count and its reference.
  struct Doubles;
  Doubles* doubles = nullptr;
  void clear();
};

// A buffer of up to one group of doubles with its storage, in one block that goes back to a list
// of its own whole (store.cpp): its header (data, dispose) is set once, when the block is made.
struct SmallBlocks::Doubles : DoubleBuffer {
  double storage[embeddedCount];
  Doubles* nextFree = nullptr;
};

// The evaluators' block buffers (deferred.h), kept from one evaluation to the next so that,
// once warm, an evaluation allocates nothing. Evaluators on worker threads take and give back
// blocks too, so the buffers have a lock of their own.
struct BlockBuffers {
  std::mutex lock;
  std::vector<double*> free;  // guarded by `lock`
  std::size_t blocks = 0;     // guarded by `lock`: blocks made and not given back to the system
  // A block of `doubles` elements, aligned to a cache line (every block has the same size,
  // blockSize in deferred.h); raises "out of memory".
  double* take(std::size_t doubles);
  void giveBack(double* const* blocks, int count) noexcept;
  void clear();  // frees the free blocks; blocks in use come back later
};

struct Runtime {
  // The lock, and the thread that holds it with how many guards deep: a guard taken inside
  // another on the same thread only counts (the owner is read without the lock, and is this
  // thread's own id only while this thread holds it).
  RuntimeLock lock;
  std::atomic<uintptr_t> owner{0};
  int depth = 0;  // guarded by the lock
  // Where the store's slots are (guarded by the lock; written by the store, read without a call
  // by the runtime's own libraries, see handles::find).
  handles::Table table;
  SmallBlocks small;  // guarded by the lock
  // Guarded by the lock. Destroyed by hand (see ~Runtime): arrays that outlive libmx keep their
  // slots readable.
  union {
    Store store;
  };
  Settings settings;            // guarded by the lock
  WarningSink* sink = nullptr;  // guarded by the lock: where warnings of the call running go
  bool inCall = false;          // guarded by the lock
  std::size_t allocationLimit = std::numeric_limits<std::size_t>::max();  // guarded by the lock
  BoundaryHook boundaryHook = nullptr;  // guarded by the lock; bound with the evaluator
  BlockBuffers blocks;                  // guarded by its own lock
  // The worker threads, made on the first long call and never destroyed but by stop() (a worker
  // abandoned at exit may still sleep on it). The pointer is guarded by the lock; the pool's
  // insides by the pool's own lock (workers.cpp).
  workers::Pool* workers = nullptr;
  // Whether the fork handlers (store.cpp) took the lock for a fork(): written only by the forking
  // thread while it holds the lock.
  bool heldForFork = false;

  // Constant-initialised where the lock allows it (not with the Windows thread library's).
#if defined(__linux__)
  constexpr
#endif
      Runtime()
      : store() {
  }
  // libmx is being unloaded: the memory goes back if no array is left (a host that keeps arrays
  // past the unload keeps their slots, and the store that finds them). Threads are never joined
  // here (see shutdown()).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
};

extern Runtime runtime;  // defined in store.cpp

#if !defined(_WIN32)
inline handles::Slot* handles::find(ArrayHandle handle) {
  return findIn(runtime.table, handle);
}
#endif

// Taking a slot for a new array and making it live (see reserveSlot in runtime.h). A freed slot
// is reused at once, while its memory is still in the cache: its generation makes every old
// handle to it stale. With only 10 bits of generation (32-bit builds) freed slots wait in line
// instead, so that a stale handle stays stale for longer.
namespace handles {
inline constexpr bool reuseAtOnce = sizeof(void*) == 8;
inline constexpr std::size_t reuseAfter = 256;
}  // namespace handles
ReservedSlot takeSlot();  // libmx: the general path, which may make new slots
inline ReservedSlot reserveSlotHere() {
  Store& s = runtime.store;
  if constexpr (handles::reuseAtOnce) {  // the free list is a stack
    if (handles::Slot* slot = s.freeHead) [[likely]] {
      s.freeHead = slot->next;  // its links are set when it is committed
      return {slot, slot->index};
    }
  }
  return takeSlot();
}
inline ArrayHandle commitSlotHere(ReservedSlot reserved, Lifetime lifetime) {
  Store& s = runtime.store;
  uint32_t index = reserved.index;
  handles::Slot& slot = *reserved.slot;
  slot.key = slot.generation;
  slot.serial = s.nextSerial++;
  slot.prev = s.tail;
  slot.next = nullptr;
  if (s.tail)
    s.tail->next = &slot;
  else
    s.head = &slot;
  s.tail = &slot;
  ++s.live;
  slot.context =
      lifetime == Lifetime::Temporary && s.depth > 0 ? static_cast<int32_t>(s.depth) : -1;
  return reinterpret_cast<ArrayHandle>(
      (static_cast<uintptr_t>(slot.generation) << handles::indexBits) | index);
}
// A buffer of `count` doubles, not zero-filled: a freed small one taken again, else from libmx.
Ref<DoubleBuffer> newDoublesForWriting(std::size_t count);  // libmx: the general path
inline Ref<DoubleBuffer> allocateDoublesHere(std::size_t count) {
  SmallBlocks::Doubles* block = runtime.small.doubles;
  if (count - 1 < embeddedCount && block && count * sizeof(double) <= runtime.allocationLimit)
      [[likely]] {
    runtime.small.doubles = block->nextFree;
    block->refs = 0;
    block->size = count;
    return Ref<DoubleBuffer>(block);
  }
  return newDoublesForWriting(count);
}

ArrayHandle firstUninitialized();  // libmx: makes the shared uninitialized value
ArrayHandle firstColonIndex();     // libmx: makes the shared colon index
void enterNewContext();            // libmx: the general path, which may grow the store's contexts
#if !defined(_WIN32)
inline ArrayHandle uninitialized() {
  ArrayHandle value = runtime.store.uninit;
  return value ? value : firstUninitialized();
}
inline ArrayHandle colonIndex() {
  ArrayHandle value = runtime.store.colon;
  return value ? value : firstColonIndex();
}
inline void enterContext() {
  Store& s = runtime.store;
  if (s.depth < s.contexts.size()) [[likely]] {
    s.contexts[s.depth++].firstSerial = s.nextSerial;
    return;
  }
  enterNewContext();
}
inline LocalFunctionTable* currentLocalFunctionTable() {
  return runtime.store.table;
}
inline LocalFunctionTable* setCurrentLocalFunctionTable(LocalFunctionTable* table) {
  LocalFunctionTable* previous = runtime.store.table;
  runtime.store.table = table;
  return previous;
}
inline Ref<DoubleBuffer> allocateDoublesForWriting(std::size_t count) {
  return allocateDoublesHere(count);
}
inline const Settings& settings() {
  return runtime.settings;
}
inline ReservedSlot reserveSlot() {
  return reserveSlotHere();
}
inline ArrayHandle commitSlot(ReservedSlot reserved, Lifetime lifetime) {
  return commitSlotHere(reserved, lifetime);
}
#endif

}  // namespace arrays
