// The array store: handles with generations, the live list, contexts and call boundaries.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <vector>

#include "platform/arrays/runtime.h"
#include "platform/common/utf.h"

namespace arrays {
namespace {

// A handle is (generation << indexBits) | (index + 1); 0 stays the null handle.
constexpr unsigned indexBits = sizeof(void*) == 8 ? 32 : 22;
constexpr uintptr_t indexMask = (uintptr_t{1} << indexBits) - 1;
constexpr uint32_t generationMask =
    sizeof(void*) == 8 ? 0xffffffffu
                       : static_cast<uint32_t>((uintptr_t{1} << (32 - indexBits)) - 1);
constexpr uint32_t none = std::numeric_limits<uint32_t>::max();
constexpr std::size_t chunkSize = 1024;
constexpr std::size_t reuseAfter = 256;  // freed slots wait in line so stale handles stay stale

struct Slot {
  Array array;
  uint64_t serial = 0;
  uint32_t generation = 1;
  uint32_t prev = none, next = none;  // the live list, in order of creation
  int32_t context = -1;               // context depth that owns it as a temporary, or -1
  bool live = false;
};

struct Context {
  std::vector<ArrayHandle> temporaries;
};

Evaluation startingEvaluation() {
  const char* mode = std::getenv("ARRAYS_EVALUATION");
  return mode && std::strcmp(mode, "eager") == 0 ? Evaluation::Eager : Evaluation::Fused;
}

struct Store {
  std::vector<std::unique_ptr<Slot[]>> chunks;
  std::size_t slots = 0;
  std::deque<uint32_t> freeSlots;
  uint32_t head = none, tail = none;
  uint64_t nextSerial = 1;
  std::size_t live = 0;
  std::vector<Context> contexts;
  LocalFunctionTable* table = nullptr;
  WarningSink sink;
  bool uninitUsesEmpty = true;
  int threads = 1;  // worker threads for one call; the pool does not exist yet
  std::size_t allocationLimit = std::numeric_limits<std::size_t>::max();
  std::size_t libraryInits = 0;
  ArrayHandle uninit = nullptr;
  Evaluation evaluation = startingEvaluation();
  std::size_t deferralMinimum = 9;
  Materializer materializer = nullptr;

  Slot& at(uint32_t index) { return chunks[index / chunkSize][index % chunkSize]; }
};

Store& store() {
  static Store* s = new Store;  // never destroyed: arrays may outlive static destructors
  return *s;
}

ArrayHandle encode(uint32_t index, uint32_t generation) {
  return reinterpret_cast<ArrayHandle>((static_cast<uintptr_t>(generation) << indexBits) |
                                       (static_cast<uintptr_t>(index) + 1));
}

Slot* lookup(ArrayHandle handle) {
  auto bits = reinterpret_cast<uintptr_t>(handle);
  uintptr_t index = (bits & indexMask);
  if (index == 0) return nullptr;
  index -= 1;
  Store& s = store();
  if (index >= s.slots) return nullptr;
  Slot& slot = s.at(static_cast<uint32_t>(index));
  if (!slot.live || slot.generation != static_cast<uint32_t>(bits >> indexBits)) return nullptr;
  return &slot;
}

uint32_t indexOf(ArrayHandle handle) {
  return static_cast<uint32_t>((reinterpret_cast<uintptr_t>(handle) & indexMask) - 1);
}

uint32_t takeSlot() {
  Store& s = store();
  if (s.freeSlots.size() > reuseAfter) {
    uint32_t index = s.freeSlots.front();
    s.freeSlots.pop_front();
    return index;
  }
  if (s.slots >= indexMask - 1) raise(id::outOfMemory, "out of memory: too many arrays");
  if (s.slots % chunkSize == 0) {
    std::unique_ptr<Slot[]> chunk(new Slot[chunkSize]);  // owned before the list can grow
    s.chunks.push_back(std::move(chunk));
  }
  return static_cast<uint32_t>(s.slots++);
}

void unlink(Store& s, uint32_t index, Slot& slot) {
  if (slot.prev != none)
    s.at(slot.prev).next = slot.next;
  else
    s.head = slot.next;
  if (slot.next != none)
    s.at(slot.next).prev = slot.prev;
  else
    s.tail = slot.prev;
  slot.prev = slot.next = none;
  (void)index;
}

void release(Store& s, uint32_t index, Slot& slot) {
  unlink(s, index, slot);
  slot.array = Array{};
  slot.live = false;
  slot.context = -1;
  slot.generation = (slot.generation + 1) & generationMask;
  if (slot.generation == 0) slot.generation = 1;
  --s.live;
  // Releasing must not fail: with no memory to queue the slot for reuse, it is not reused.
  try {
    s.freeSlots.push_back(index);
  } catch (const std::bad_alloc&) {
  }
}

void closeTop(Store& s) {
  Context top = std::move(s.contexts.back());
  int32_t depth = static_cast<int32_t>(s.contexts.size());
  s.contexts.pop_back();
  for (ArrayHandle h : top.temporaries) {
    Slot* slot = lookup(h);
    if (slot && slot->context == depth) release(s, indexOf(h), *slot);
  }
}

}  // namespace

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
  Store& s = store();
  if (s.sink) {
    s.sink(id, message);
  } else {
    std::fprintf(stderr, "warning: %.*s\n", static_cast<int>(message.size()), message.data());
  }
}

void setWarningSink(WarningSink sink) {
  store().sink = std::move(sink);
}
void setUninitializedReadUsesEmpty(bool useEmpty) {
  store().uninitUsesEmpty = useEmpty;
}
bool uninitializedReadUsesEmpty() {
  return store().uninitUsesEmpty;
}
int setThreadCount(int count) {
  int previous = store().threads;
  store().threads = count;
  return previous;
}
int threadCount() {
  return store().threads;
}
void setAllocationLimit(std::size_t bytes) {
  store().allocationLimit = bytes;
}
std::size_t libraryInitCount() {
  return store().libraryInits;
}
void countLibraryInit() {
  ++store().libraryInits;
}

std::size_t checkedCount(std::size_t rows, std::size_t cols) {
  if (cols != 0 && rows > std::numeric_limits<std::size_t>::max() / cols) {
    raise(id::outOfMemory, "out of memory: an array of " + std::to_string(rows) + "-by-" +
                               std::to_string(cols) + " elements does not fit in memory");
  }
  return rows * cols;
}

// Storage of a scalar or two, in one allocation with its buffer.
template <typename T>
struct Embedded : Buffer<T> {
  T storage[2] = {};
};

template <typename T>
static std::shared_ptr<Buffer<T>> allocate(std::size_t count, bool zeroed = true) {
  if (count == 0) return std::make_shared<Buffer<T>>();
  if (count > store().allocationLimit / sizeof(T)) raise(id::outOfMemory, "out of memory");
  if (count <= 2) {
    auto small = std::make_shared<Embedded<T>>();
    small->data = small->storage;
    small->size = count;
    small->embedded = true;
    return small;
  }
  auto buffer = std::make_shared<Buffer<T>>();
  buffer->data =
      static_cast<T*>(zeroed ? std::calloc(count, sizeof(T)) : std::malloc(count * sizeof(T)));
  if (!buffer->data) raise(id::outOfMemory, "out of memory");
  buffer->size = count;
  return buffer;
}

std::shared_ptr<DoubleBuffer> allocateDoubles(std::size_t count) {
  return allocate<double>(count);
}
std::shared_ptr<CharBuffer> allocateChars(std::size_t count) {
  return allocate<char16_t>(count);
}
std::shared_ptr<DoubleBuffer> allocateDoublesForWriting(std::size_t count) {
  return allocate<double>(count, false);
}
std::size_t allocationLimit() {
  return store().allocationLimit;
}

void setEvaluation(Evaluation mode) {
  store().evaluation = mode;
}
Evaluation evaluation() {
  return store().evaluation;
}
void setDeferralMinimum(std::size_t count) {
  store().deferralMinimum = count;
}
std::size_t deferralMinimum() {
  return store().deferralMinimum;
}
void setMaterializer(Materializer materializer) {
  store().materializer = materializer;
}
void materialize(Array& array) {
  if (!array.deferred) return;
  if (!store().materializer) raise(id::badOperand, "the runtime's arithmetic is not loaded");
  store().materializer(array);
}

std::shared_ptr<DoubleBuffer> borrowDoubles(const double* data, std::size_t count) {
  auto buffer = std::make_shared<DoubleBuffer>();
  buffer->data = const_cast<double*>(data);  // never written: borrowed buffers are copied first
  buffer->size = count;
  buffer->borrowed = true;
  return buffer;
}

Array& deref(ArrayHandle handle, const char* operation) {
  Slot* slot = lookup(handle);
  if (!slot) {
    raise(id::invalidHandle,
          std::string(operation) + (handle ? ": the array handle is invalid (destroyed or not an "
                                             "array of this runtime)"
                                           : ": the array handle is null"));
  }
  return slot->array;
}

bool isLive(ArrayHandle handle) {
  return lookup(handle) != nullptr;
}

ArrayHandle uninitialized() {
  Store& s = store();
  if (!s.uninit) {
    s.uninit = adopt(Array{}, Lifetime::Owned);
    --s.live;  // the shared value is permanent: it is not counted
  }
  return s.uninit;
}

ArrayHandle adopt(Array&& array, Lifetime lifetime) {
  Store& s = store();
  uint32_t index = takeSlot();
  Slot& slot = s.at(index);
  slot.array = std::move(array);
  slot.live = true;
  slot.serial = s.nextSerial++;
  slot.prev = s.tail;
  slot.next = none;
  if (s.tail != none)
    s.at(s.tail).next = index;
  else
    s.head = index;
  s.tail = index;
  ++s.live;
  ArrayHandle handle = encode(index, slot.generation);
  if (lifetime == Lifetime::Temporary && !s.contexts.empty()) {
    slot.context = static_cast<int32_t>(s.contexts.size());
    s.contexts.back().temporaries.push_back(handle);
  } else {
    slot.context = -1;
  }
  return handle;
}

void destroy(ArrayHandle handle, const char* operation) {
  if (!handle) return;
  Store& s = store();
  if (handle == s.uninit) return;
  Slot* slot = lookup(handle);
  if (!slot) {
    raise(id::invalidHandle, std::string(operation) +
                                 ": the array was already destroyed or is not an array of this "
                                 "runtime");
  }
  release(s, indexOf(handle), *slot);
}

void claim(ArrayHandle handle) {
  if (Slot* slot = lookup(handle)) slot->context = -1;
}

bool isTemporary(ArrayHandle handle) {
  Slot* slot = lookup(handle);
  return slot && slot->context >= 0;
}

std::size_t liveCount() {
  return store().live;
}

void enterContext() {
  store().contexts.emplace_back();
}

void leaveContext() {
  Store& s = store();
  if (s.contexts.empty()) {
    raise(id::contextMisuse, "mlfRestorePreviousContext: no context is open");
  }
  closeTop(s);
}

std::size_t contextDepth() {
  return store().contexts.size();
}

LocalFunctionTable* currentLocalFunctionTable() {
  return store().table;
}

LocalFunctionTable* setCurrentLocalFunctionTable(LocalFunctionTable* table) {
  Store& s = store();
  LocalFunctionTable* previous = s.table;
  s.table = table;
  return previous;
}

CallMark beginCall() {
  Store& s = store();
  uninitialized();  // made outside any call, so no call ever reclaims it
  return CallMark{s.nextSerial, s.contexts.size(), s.table};
}

void restoreCallState(const CallMark& mark) {
  Store& s = store();
  while (s.contexts.size() > mark.contextDepth) closeTop(s);
  s.table = mark.table;
}

std::size_t endCall(const CallMark& mark, std::span<const ArrayHandle> keep) {
  Store& s = store();
  // Claimed first: a delivered temporary of a context the call left open must outlive it.
  for (ArrayHandle h : keep) claim(h);
  restoreCallState(mark);
  std::size_t reclaimed = 0;
  uint32_t index = s.tail;
  while (index != none) {
    Slot& slot = s.at(index);
    uint32_t prev = slot.prev;
    if (slot.serial < mark.serial) break;
    ArrayHandle handle = encode(index, slot.generation);
    bool kept = false;
    for (ArrayHandle h : keep) kept = kept || h == handle;
    if (!kept) {
      release(s, index, slot);
      ++reclaimed;
    }
    index = prev;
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
  for (uint32_t index = s.tail; index != none && s.at(index).serial >= mark.serial;
       index = s.at(index).prev) {
    made.push_back(encode(index, s.at(index).generation));
  }
  return made;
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

ArrayHandle makeShapeOnly(std::size_t rows, std::size_t cols) {
  Array a;
  a.classId = ClassDouble;
  a.rows = rows;
  a.cols = cols;
  a.shapeOnly = true;
  return adopt(std::move(a), Lifetime::Owned);
}

template <typename T>
static void unshare(std::shared_ptr<Buffer<T>>& part) {
  if (!part || (part.use_count() == 1 && !part->borrowed)) return;
  auto copy = allocate<T>(part->size);
  if (part->size) std::memcpy(copy->data, part->data, part->size * sizeof(T));
  part = std::move(copy);
}

void makeWritable(Array& array) {
  if (array.shapeOnly) raise(id::badOperand, "the array has a size but no data");
  materialize(array);
  unshare(array.re);
  unshare(array.im);
  unshare(array.chars);
}

}  // namespace arrays
