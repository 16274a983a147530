// The array runtime's own C++ interface: the array store, contexts, call boundaries and
// diagnostics. libmx.so holds all of the runtime's state and exports this interface to
// libmatlb.so and to hosts; the module sees only the C functions of runtime/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/libmx.h"

struct LocalFunctionTable;

namespace arrays {

// Diagnostic categories. Errors and warnings carry one of these as their `id`.
namespace id {
inline constexpr const char* moduleError = "error";  // mlfError
inline constexpr const char* undefinedArgument = "undefinedArgument";
inline constexpr const char* undefinedLocal = "undefinedLocal";
inline constexpr const char* sizeMismatch = "sizeMismatch";
inline constexpr const char* uninitializedOperand = "uninitializedOperand";
inline constexpr const char* badOperand = "badOperand";
inline constexpr const char* invalidHandle = "invalidHandle";
inline constexpr const char* outOfMemory = "outOfMemory";
inline constexpr const char* lengthOverflow = "lengthOverflow";
inline constexpr const char* contextMisuse = "contextMisuse";
inline constexpr const char* moduleWarning = "warning";  // mlfNWarning
inline constexpr const char* uninitializedVariable = "uninitializedVariable";
inline constexpr const char* outputNotAssigned = "outputNotAssigned";
inline constexpr const char* leftoverArrays = "leftoverArrays";  // the host reclaimed them
}  // namespace id

// An error raised by the runtime. It unwinds to the host's call boundary.
class Error : public std::exception {
 public:
  Error(std::string id, std::string message) : id_(std::move(id)), message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& id() const { return id_; }
  const std::string& message() const { return message_; }

 private:
  std::string id_;
  std::string message_;
};

[[noreturn]] void raise(const char* id, std::string message);

// Runs the body of a C entry point: an allocation that fails inside it becomes the runtime's
// "out of memory" error, so that std::bad_alloc never leaves through the C interface.
template <typename Body>
decltype(auto) cEdge(Body&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    raise(id::outOfMemory, "out of memory");
  }
}
void warn(const char* id, std::string_view message);

// Who may touch the runtime. All of libmx's state -- the store of arrays, the contexts, the
// local function table, the settings, the bound evaluator, the evaluators' block buffers and the
// worker threads -- belongs to one object, `runtime` (state.h), and one lock guards it (guards
// nest on a thread); only the block buffers and the pool's own bookkeeping, which the workers
// use too, have locks of their own. libmatlb's state (the reductions computed ahead) belongs to
// its one object, `arithmetic` (arithmetic.h), under the same lock. Every entry from outside (a
// host's call or array function, a test, a benchmark, a fuzzer) holds a Guard while it uses the
// runtime; the module's calls of the C interface run inside the guard of the host call that runs
// them.

// Where the warnings of one host call go.
class WarningSink {
 public:
  virtual void warning(std::string_view id, std::string_view message) = 0;

 protected:
  ~WarningSink() = default;
};

class Guard {
 public:
  // Takes the lock; the warning sink and the in-call state stay as they are.
  Guard();
  // Takes the lock, and until the guard goes sends warnings to `sink` (null: standard error,
  // as "warning: TEXT"); with `call`, inCall() is true meanwhile.
  Guard(WarningSink* sink, bool call);
  // Puts the sink and the in-call state back and releases the lock, on every way out.
  ~Guard();
  // Until leaveCall() or the guard goes: warnings go to `sink` and inCall() is true (a host call
  // that checked its arguments under this guard runs the module's code under it too).
  void enterCall(WarningSink* sink);
  void leaveCall();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  WarningSink* previousSink_ = nullptr;
  bool previousInCall_ = false;
  bool restores_ = false;
};
// Whether a host call is running a module's code (a Guard made with `call`).
bool inCall();
// Whether this thread holds a Guard.
bool guarded();

// Stops the worker threads (joining them), unbinds the evaluator and, when no array is alive,
// gives back all the memory the store holds. Every host calls it before it unloads the runtime's
// libraries; the runtime starts again on its next use. Never called from a static destructor:
// joining threads there can deadlock (and does, under the Windows loader lock).
void shutdown();

// What a read of an uninitialized variable goes on with (mclUninitWarning's answer).
void setUninitializedReadUsesEmpty(bool useEmpty);
bool uninitializedReadUsesEmpty();

// Small blocks for the runtime's shared objects (a scalar's storage, an expression node): freed
// blocks are kept for reuse by the runtime object, most recently freed first, and given back by
// shutdown(). Used under the Guard only.
void* smallAllocate(std::size_t bytes);
void smallFree(void* block, std::size_t bytes) noexcept;
// What a Ref counts: the runtime's shared objects (storage of an array's part, expression
// nodes), each derived from Counted alone. The count is not atomic: every holder works under the
// runtime's lock, and worker threads read shared objects through plain pointers only, never taking
// or dropping a reference. A copy of a counted object starts uncounted.
struct Counted {
  std::size_t refs = 0;
  void (*dispose)(Counted*) = nullptr;  // destroys the object and gives back its block
  Counted() = default;
  Counted(const Counted&) {}
  Counted& operator=(const Counted&) { return *this; }
};

// A counted reference to a T derived from Counted, as cheap to copy as a pointer and an add.
template <typename T>
class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}
  explicit Ref(T* p) : p_(p) { take(); }
  Ref(const Ref& other) : p_(other.p_) { take(); }
  Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  template <typename U>
  requires std::is_convertible_v<U*, T*> Ref(const Ref<U>& other) : p_(other.get()) { take(); }
  template <typename U>
  requires std::is_convertible_v<U*, T*> Ref(Ref<U>&& other)
  noexcept : p_(other.release()) {}
  ~Ref() { drop(); }
  Ref& operator=(const Ref& other) {
    if (other.p_) ++other.counted()->refs;  // first: the object may be this one's own
    drop();
    p_ = other.p_;
    return *this;
  }
  Ref& operator=(Ref&& other) noexcept {
    T* incoming = other.p_;
    other.p_ = nullptr;
    drop();
    p_ = incoming;
    return *this;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  std::size_t use_count() const { return p_ ? counted()->refs : 0; }
  void reset() {
    drop();
    p_ = nullptr;
  }
  T* release() {  // the reference, handed over uncounted
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  friend bool operator==(const Ref& a, std::nullptr_t) { return a.p_ == nullptr; }

 private:
  // Counted is the first and only base of what is counted, so it lies at the object's address;
  // T may be incomplete here (an array's Deferred is known to libmatlb alone).
  Counted* counted() const {
    return reinterpret_cast<Counted*>(const_cast<std::remove_const_t<T>*>(p_));
  }
  void take() {
    if (p_) ++counted()->refs;
  }
  void drop() {
    if (p_ && --counted()->refs == 0) counted()->dispose(counted());
  }
  T* p_ = nullptr;
};

// A new T in a small block (see smallAllocate), and the first reference to it.
template <typename T, typename... Args>
Ref<T> makeShared(Args&&... args) {
  using Object = std::remove_const_t<T>;
  void* block = smallAllocate(sizeof(Object));
  Object* object;
  try {
    object = new (block) Object(std::forward<Args>(args)...);
  } catch (...) {
    smallFree(block, sizeof(Object));
    throw;
  }
  object->dispose = [](Counted* c) {
    Object* o = static_cast<Object*>(c);
    o->~Object();
    smallFree(o, sizeof(Object));
  };
  return Ref<T>(object);
}

// Storage of one part of an array. A borrowed buffer is the host's memory: never written or
// freed, so the runtime copies it before any write.
template <typename T>
struct Buffer : Counted {
  T* data = nullptr;
  std::size_t size = 0;
  bool borrowed = false;
  bool embedded = false;  // data lies in the buffer's own allocation (a few elements)
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer();
};
// A buffer of at most this many elements (and more than none) has room for this many.
inline constexpr std::size_t embeddedCount = 8;
using DoubleBuffer = Buffer<double>;
using CharBuffer = Buffer<char16_t>;

Ref<DoubleBuffer> allocateDoubles(std::size_t count);  // zero-filled
Ref<CharBuffer> allocateChars(std::size_t count);      // zero-filled
Ref<DoubleBuffer> borrowDoubles(const double* data, std::size_t count);
std::size_t checkedCount(std::size_t rows, std::size_t cols);  // rows*cols, or raises

struct Deferred;  // an element-wise expression not evaluated yet (deferred.h)

// The value behind a handle. Parts share buffers; a part is written only when its buffer is
// not shared (see writable()). Its fields but the held values (see Array).
struct ArrayFields {
  int32_t classId = ClassUninitialized;
  std::size_t rows = 0;
  std::size_t cols = 0;
  Ref<DoubleBuffer> re;   // double: real parts
  Ref<DoubleBuffer> im;   // double: imaginary parts, null when real
  Ref<CharBuffer> chars;  // char: character codes
  // A deferred double array: the expression that computes it, and whether it is complex. Its
  // parts are null until materialize() computes them.
  Ref<const Deferred> deferred;
  bool deferredComplex = false;  // and of a held array (below): whether it is complex
  // A range (a real row or column of at least two elements): element k is
  // rangeFirst + k*rangeStep, never stored. Its parts are null until materialize() computes
  // them; copies share it by value.
  bool range = false;
  // A held array: up to one group of doubles that the arithmetic made, kept in the array itself
  // (in its slot), with no storage and no count. Its parts are null: it is read in place
  // (realData, imagData; a host's view points at it) and stored only to be written or read as
  // an expression's leaf (see materializeHeld).
  bool held = false;
  double rangeFirst = 0.0, rangeStep = 0.0;
};

inline constexpr std::size_t heldMost = embeddedCount;  // elements a held array has room for

struct Array : ArrayFields {
  // A held array's values: the first count() of each are set (the imaginary ones when it is
  // complex), and a whole group may be written. Copied with the array, a whole group, only when
  // it is held.
  double heldRe[heldMost];
  double heldIm[heldMost];

  Array() = default;
  Array(const Array& other) : ArrayFields(other) { copyHeld(other); }
  Array(Array&& other) noexcept : ArrayFields(std::move(other)) { copyHeld(other); }
  Array& operator=(const Array& other) {
    ArrayFields::operator=(other);
    copyHeld(other);
    return *this;
  }
  Array& operator=(Array&& other) noexcept {
    ArrayFields::operator=(std::move(other));
    copyHeld(other);
    return *this;
  }

  std::size_t count() const { return rows * cols; }
  // Whether the array is a value an operation can read: characters, or doubles computed, held or
  // deferred. The shared uninitialized value and colon index are not, nor a double array with a
  // size and no data (which only the testing interface makes, see testing::makeShapeOnly).
  bool hasData() const { return re || held || deferred || chars || range; }
  bool isScalar() const { return rows == 1 && cols == 1; }
  bool isEmpty() const { return rows == 0 || cols == 0; }
  bool isComplex() const { return im != nullptr || deferredComplex; }
  // The real and imaginary parts of a computed double (stored or held), or null.
  const double* realData() const { return held ? heldRe : re ? re->data : nullptr; }
  const double* imagData() const {
    return held ? (deferredComplex ? heldIm : nullptr) : im ? im->data : nullptr;
  }

 private:
  void copyHeld(const Array& other) {  // the whole group: a copy of known size, inlined
    if (!held) return;
    std::memcpy(heldRe, other.heldRe, sizeof heldRe);
    if (deferredComplex) std::memcpy(heldIm, other.heldIm, sizeof heldIm);
  }
};
// A held scalar, real or complex (see ArrayFields::held).
inline Array heldScalar(double re, double im, bool complex) {
  Array a;
  a.classId = ClassDouble;
  a.rows = a.cols = 1;
  a.held = true;
  a.deferredComplex = complex;
  a.heldRe[0] = re;
  a.heldIm[0] = im;
  return a;
}

// Handles. Each is an index into the store with a generation, so that a destroyed, foreign or
// garbage handle is recognised and refused instead of being followed. A handle is
// (generation << indexBits) | index. Slot 0 is never live, so 0 stays the null handle and a
// lookup needs no test of its own for it.
namespace handles {
inline constexpr unsigned indexBits = sizeof(void*) == 8 ? 32 : 22;
inline constexpr uintptr_t indexMask = (uintptr_t{1} << indexBits) - 1;
inline constexpr std::size_t chunkSize = 1024;  // slots are made a chunk at a time
inline constexpr uint32_t none = 0xffffffffu;
// Where the slots lie. On 64-bit Linux, in one stretch of address space reserved when the first
// is made and committed a chunk at a time, so that a handle's slot is its index into it (a lookup
// without a load of its chunk). Elsewhere (where address space is scarce, and on Windows, whose
// lookup is a call into libmx anyway) each chunk is allocated apart.
#if defined(__linux__) && UINTPTR_MAX > 0xffffffffu
inline constexpr bool flatSlots = true;
#else
inline constexpr bool flatSlots = false;
#endif

// One array of the store and its bookkeeping. The array exists only while the slot is live:
// the store makes it in place when it adopts one and destroys it on release.
// A slot takes 256 bytes, so that finding one is a shift.
struct alignas(256) Slot {
  union {
    Array array;
  };
  uint64_t serial = 0;
  uint32_t generation = 1;
  uint32_t index = 0;    // its place in the store, for its handle
  Slot* prev = nullptr;  // the live list, in order of creation
  Slot* next = nullptr;  // the live list; while the slot is free, the free list
  int32_t context = -1;  // while live: the context depth that owns it as a temporary, or -1
  // What a handle to it carries above its index: its generation while it is live, else a value
  // no handle carries (so a lookup makes one comparison for both).
  uintptr_t key = ~uintptr_t{0};
  bool live() const { return key != ~uintptr_t{0}; }
  Slot() {}
  ~Slot() {
    if (live()) array.~Array();
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};
static_assert(sizeof(Slot) == 256);

// Where the store's slots are, kept up to date by the store in the runtime object (state.h), so
// that the runtime's own libraries follow a handle without a call.
struct Table {
  Slot* const* chunks = nullptr;  // when the slots are not flat
  Slot* base = nullptr;           // when they are
  std::size_t slots = 0;
};

// The live slot of a handle in `t`, or null.
inline Slot* findIn(const Table& t, ArrayHandle handle) {
  auto bits = reinterpret_cast<uintptr_t>(handle);
  uintptr_t index = bits & indexMask;
  if (index >= t.slots) return nullptr;
  Slot& slot = flatSlots ? t.base[index] : t.chunks[index / chunkSize][index % chunkSize];
  if (slot.key != (bits >> indexBits)) return nullptr;
  return &slot;
}
// The live slot of a handle, or null. On Windows the table stays inside libmx (data is not
// imported from a DLL), so the lookup is a call there.
#if defined(_WIN32)
Slot* find(ArrayHandle handle);
#else
inline Slot* find(ArrayHandle handle);  // in state.h
#endif
[[noreturn]] void refuse(ArrayHandle handle, const char* operation);  // raises invalidHandle
}  // namespace handles

inline Array& deref(ArrayHandle handle, const char* operation) {  // raises invalidHandle
  handles::Slot* slot = handles::find(handle);
  if (!slot) [[unlikely]]
    handles::refuse(handle, operation);
  return slot->array;
}
inline bool isLive(ArrayHandle handle) {
  return handles::find(handle) != nullptr;
}
// The one shared uninitialized value and the one shared colon index; destroying either does
// nothing. Read without a call by the runtime's libraries once they are made (state.h), except
// on Windows.
#if defined(_WIN32)
ArrayHandle uninitialized();
ArrayHandle colonIndex();
#else
inline ArrayHandle uninitialized();
inline ArrayHandle colonIndex();
#endif

enum class Lifetime {
  Owned,      // belongs to whoever asked for it (hosts, constants, copies)
  Temporary,  // a result of an operation: reclaimed when the current context closes
};
ArrayHandle adopt(Array&& array, Lifetime lifetime);
// A result built where it will live: the slot is taken first, `build()` (which returns the
// Array) constructs it there, and only then is it made live. When building raises, the slot goes
// back unused and no handle was ever given out.
struct ReservedSlot {
  handles::Slot* slot;
  uint32_t index;
};
// On Windows these are calls into libmx (data is not imported from a DLL); elsewhere the
// runtime's libraries take and commit a slot without a call (state.h).
#if defined(_WIN32)
ReservedSlot reserveSlot();
ArrayHandle commitSlot(ReservedSlot reserved, Lifetime lifetime);  // its array constructed
#else
inline ReservedSlot reserveSlot();                                        // in state.h
inline ArrayHandle commitSlot(ReservedSlot reserved, Lifetime lifetime);  // in state.h
#endif
void abandonSlot(ReservedSlot reserved) noexcept;  // its array not constructed
template <typename Build>
ArrayHandle adoptBuilt(Build&& build, Lifetime lifetime) {
  ReservedSlot reserved = reserveSlot();
  try {
    new (&reserved.slot->array) Array(build());  // the result is constructed in the slot
  } catch (...) {
    abandonSlot(reserved);
    throw;
  }
  return commitSlot(reserved, lifetime);
}
void destroy(ArrayHandle handle, const char* operation);  // raises for an invalid handle
// Destroys the array of a live slot found by handles::find (not a shared value's).
void destroySlot(handles::Slot& slot) noexcept;
inline void claim(ArrayHandle handle) {  // a temporary becomes owned (assigned to a variable)
  if (handles::Slot* slot = handles::find(handle)) slot->context = -1;
}
std::size_t liveCount();  // not counting the uninitialized value

// Contexts: each call of a body opens one; closing it reclaims the temporaries made in it.
// Entered without a call by the runtime's libraries while the store has room (state.h), except
// on Windows.
#if defined(_WIN32)
void enterContext();
#else
inline void enterContext();
#endif
void leaveContext();  // raises contextMisuse without an open context
std::size_t contextDepth();

// Set and read without a call by the runtime's libraries (state.h), except on Windows.
#if defined(_WIN32)
LocalFunctionTable* currentLocalFunctionTable();
LocalFunctionTable* setCurrentLocalFunctionTable(LocalFunctionTable* table);
#else
inline LocalFunctionTable* currentLocalFunctionTable();
inline LocalFunctionTable* setCurrentLocalFunctionTable(LocalFunctionTable* table);
#endif

// A host's call boundary. endCall closes contexts the call left open, puts the local function
// table back, and destroys every array made since the mark that is still alive, except those
// in `keep` (the delivered outputs). Returns how many it destroyed.
struct CallMark {
  uint64_t serial = 0;
  std::size_t contextDepth = 0;
  LocalFunctionTable* table = nullptr;
};
CallMark beginCall();
// Closes contexts opened since the mark and puts its local function table back; keeps arrays.
void restoreCallState(const CallMark& mark);
std::size_t endCall(const CallMark& mark, std::span<const ArrayHandle> keep);
// True when `handle` is alive and was made since the mark.
bool madeSince(const CallMark& mark, ArrayHandle handle);
// The arrays made since the mark that are still alive, newest first.
std::vector<ArrayHandle> liveSince(const CallMark& mark);
// visit(array, context) for every array alive, newest first, with no list made.
void eachLiveArray(void (*visit)(const Array& array, void* context), void* context);

// Text of a char array, UTF-8.
std::string text(const Array& array);
std::string utf8(std::u16string_view text);

// Makers for hosts and tests.
ArrayHandle makeDouble(std::size_t rows, std::size_t cols, bool complex, Lifetime lifetime);
ArrayHandle makeChars(std::size_t rows, std::size_t cols, const char16_t* text, Lifetime lifetime);
// Makes `array`'s parts unshared and owned so that they can be written.
void makeWritable(Array& array);

// How element-wise operations are evaluated. Eager: each computes its whole result when it is
// called. Fused (the default): a result of at least deferralMinimum() elements is deferred, and
// a chain of them is evaluated in one pass over blocks when its elements are needed. Both give
// the same bits. ARRAYS_EVALUATION=eager in the environment starts the runtime eager.
enum class Evaluation { Eager, Fused };
void setEvaluation(Evaluation mode);
Evaluation evaluation();
void setDeferralMinimum(std::size_t count);  // default 9: up to 8 elements are computed at once
std::size_t deferralMinimum();
// Computes a deferred array's or a range's elements into storage of its own; any other array is
// left as it is (a held array too: it is read in place). Every read of an array's parts from
// outside the arithmetic goes through it.
void materialize(Array& array);
// A held array's values into storage of their own (see ArrayFields::held); any other array is
// left as it is. The values also stay where they were, so that a view taken before still reads
// them.
void materializeHeld(Array& array);
// A range's elements, first + k*step for k = 0, 1, ... (exactly that: one product and one sum,
// rounded each), into new storage; the array keeps its shape and is no longer a range.
void materializeRange(Array& array);
// A range of `count` elements as a 1 x count row; fewer than two elements are stored as usual.
Array rangeArray(double first, double step, std::size_t count);
// Elements [start, start + m) of a range, the one formula every reader of a range uses (none of
// the runtime's code is built to contract it into a fused multiply-add): first + k*step, k as a
// double. Below 2^53 (a range has no more elements) every index and every sum of two of them is
// a double exactly, so k is counted up in doubles, eight at a time, to the same bits.
inline void fillRange(double first, double step, std::size_t start, double* out, std::size_t m) {
  using Pair = double __attribute__((vector_size(16)));  // what every x86 target has (SSE2)
  std::size_t i = 0;
  if (m >= 8) {
    const double k = static_cast<double>(start);
    Pair k0 = {k, k + 1}, k1 = {k + 2, k + 3}, k2 = {k + 4, k + 5}, k3 = {k + 6, k + 7};
    const Pair f = {first, first}, s = {step, step};
    for (; i + 8 <= m; i += 8) {
      const Pair v[4] = {f + k0 * s, f + k1 * s, f + k2 * s, f + k3 * s};
      std::memcpy(out + i, v, sizeof v);
      k0 += 8.0, k1 += 8.0, k2 += 8.0, k3 += 8.0;
    }
  }
  for (; i < m; ++i) out[i] = first + static_cast<double>(start + i) * step;
}
// The most elements a range may have: each index is a double exactly.
inline constexpr uint64_t rangeMost = uint64_t{1} << 53;
// The evaluator of deferred arrays lives in libmatlb, which depends on libmx. libmatlb binds it
// explicitly in mclMexLibraryInit, the call every module makes (from mexLibrary) before any
// other; shutdown() unbinds it. Until it is bound nothing is deferred: every element-wise
// result is computed when it is made, with the same bits.
using Materializer = void (*)(Array& array);
void bindEvaluator(Materializer materializer);
// What libmatlb is told at the boundaries of host calls (beginCall; restoreCallState and so
// endCall), so that what it keeps for the length of one call goes when the call ends. Bound
// with the evaluator; shutdown() tells it last and unbinds it.
enum class Boundary { Begin, End, Shutdown };
using BoundaryHook = void (*)(Boundary boundary) noexcept;
void bindBoundaryHook(BoundaryHook hook);
// What mclMexLibraryInit bound, for a host that refuses the module which bound it: the host puts
// the binding it found back before it closes that module, and libmatlb perhaps with it.
struct Binding {
  Materializer evaluator = nullptr;
  BoundaryHook boundaryHook = nullptr;
};
Binding binding();
void restoreBinding(const Binding& binding);
std::size_t allocationLimit();
// Not zero-filled. Elsewhere than on Windows a small one is taken without a call (state.h).
#if defined(_WIN32)
Ref<DoubleBuffer> allocateDoublesForWriting(std::size_t count);
#else
inline Ref<DoubleBuffer> allocateDoublesForWriting(std::size_t count);
#endif

// Worker threads for one long call (1: none). The count starts as ARRAYS_THREADS in the
// environment (a decimal from 1 to 1024), else the number of CPUs the process may run on; an
// explicit setting wins. setThreadCount returns the previous count.
int setThreadCount(int count);
int threadCount();

// The settings, read together by the arithmetic in one call. The environment is read when the
// first Guard is taken (or a setting is first changed), never at load.
struct Settings {
  Evaluation evaluation = Evaluation::Fused;
  std::size_t deferralMinimum = 9;  // up to 8 elements are computed at once
  bool uninitUsesEmpty = true;
  bool environmentRead = false;
  int threads = 1;
  // A reduction or an evaluation of at least this many elements is split into chunks over the
  // worker threads (bench/compare measures where threads start to pay); below it no call
  // touches the pool. A long sum is cut into the same chunks on one thread.
  std::size_t parallelFrom = std::size_t{1} << 14;
  // Whether the long reductions a call asked for last time are computed together when the next
  // call asks the first of them again (see ops.cpp); the results are the same bits either way.
  bool reductionsAhead = true;
  // Operands of at least this many elements are taken to lie beyond the caches, where the
  // evaluation and the fused exponential's products fetch them ahead of their use.
  std::size_t distantFrom = std::size_t{1} << 20;
  Materializer evaluator = nullptr;
};
#if defined(_WIN32)
const Settings& settings();
#else
inline const Settings& settings();  // in state.h: read without a call
#endif

}  // namespace arrays

// The runtime object, which holds all of libmx's state.
#include "platform/arrays/state.h"  // IWYU pragma: export
