// The host's arrays and the runtime's settings: making, viewing and destroying host arrays, their
// owners, the thread count and the runtime's shutdown, each under the runtime's lock.
#include <cmath>
#include <cstring>
#include <exception>
#include <new>

#include "platform/arrays/runtime.h"
#include "platform/arrays/workers.h"
#include "platform/host/mexhost.h"

namespace mexhost {
namespace {

// Runs a host-array operation, the runtime's lock held. The runtime's errors are the caller's
// UsageError, except running out of memory, which is std::bad_alloc as anywhere else in C++.
template <typename F>
auto asUsage(const char* what, F f) {
  try {
    // Returning the call itself lets one template serve operations that give a handle, a view or a
    // number and those that return void, such as destroyArray's.
    return f();
  } catch (const arrays::Error& e) {
    if (e.id() == arrays::id::outOfMemory) throw std::bad_alloc();
    std::string prefix = std::string(what) + ": ";
    // A runtime message may already open with the operation's name. With `what` as "view", "view:
    // x" stays as it is, and "x" becomes "view: x", so the name is never doubled.
    throw UsageError(e.message().starts_with(prefix) ? e.message() : prefix + e.message());
  }
}

// The same, taking the lock for it.
template <typename F>
auto underGuardAsUsage(const char* what, F f) {
  // Declared before the call, so the lock is still held while asUsage turns a runtime error into
  // the caller's, and is released on return and on a throw alike.
  arrays::Guard guard;
  return asUsage(what, f);
}

// The host-array operations themselves, the lock held.
ArrayHandle complexArray(std::size_t rows, std::size_t cols, const double* re, const double* im) {
  // Whether the array is complex hangs on `im` being given, not on its values or the count: a 0 by
  // 0 array with a non-null `im` is asked for as complex too.
  ArrayHandle h = arrays::makeDouble(rows, cols, im != nullptr, arrays::Lifetime::Owned);
  arrays::Array& a = arrays::deref(h, "makeComplex");
  std::size_t n = a.count();
  // A null `re` leaves the real part as makeDouble made it. Otherwise a 2 by 3 array copies 6
  // doubles, 48 bytes where a double takes 8. An empty array copies nothing.
  if (n && re) std::memcpy(a.re->data, re, n * sizeof(double));
  if (n && im) std::memcpy(a.im->data, im, n * sizeof(double));
  return h;
}

// The element count of a borrowed array; refuses one that overflows or has no data.
std::size_t borrowedCount(std::size_t rows, std::size_t cols, const double* data) {
  std::size_t n = arrays::checkedCount(rows, cols);
  // Null data is accepted for an empty array: 0 by 5 gives n = 0 and passes, while 2 by 3 with
  // null is refused, naming 6 elements.
  if (n && !data) {
    throw UsageError("makeBorrowedReal: no data for " + std::to_string(n) + " elements");
  }
  return n;
}

ArrayHandle borrowedArray(std::size_t rows, std::size_t cols, const double* data) {
  arrays::Array a;
  a.classId = ClassDouble;
  a.rows = rows;
  a.cols = cols;
  // The count is checked before the caller's pointer is wrapped, so a refused size or null pointer
  // throws with no array yet in the runtime's hands.
  std::size_t n = borrowedCount(rows, cols, data);
  a.re = arrays::borrowDoubles(data, n);
  return arrays::adopt(std::move(a), arrays::Lifetime::Owned);
}

ArrayHandle rangeOf(double first, double step, std::size_t count) {
  if (!std::isfinite(first) || !std::isfinite(step)) {
    throw UsageError("makeRange: the first element and the step must be finite numbers");
  }
  if (static_cast<uint64_t>(count) > arrays::rangeMost) {
    throw UsageError("makeRange: a range has at most 2^53 elements, not " + std::to_string(count));
  }
  // The range is built inside the callable given to adoptBuilt, after both checks above, so
  // refused arguments never reach rangeArray.
  return arrays::adoptBuilt([&] { return arrays::rangeArray(first, step, count); },
                            arrays::Lifetime::Owned);
}

ArrayView viewOf(ArrayHandle array) {
  arrays::Array& a = arrays::deref(array, "view");
  // This must come before the pointers are read: a view carries plain addresses, so the elements
  // have to be in memory by then.
  arrays::materialize(a);
  ArrayView v;
  v.classId = a.classId;
  v.rows = a.rows;
  v.cols = a.cols;
  v.re = a.realData();  // a held scalar's value where it lies, in its slot
  v.im = a.imagData();
  // `chars` is set only when the array has a character buffer. The pointer leads into that buffer
  // and is no copy, so it must not outlive the array.
  if (a.chars) v.chars = a.chars->data;
  return v;
}

// Destroys an array its owner is letting go of; what fails has nowhere to go (see OwnedArray).
void destroyOwned(ArrayHandle array) noexcept {
  if (!array) return;
  try {
    // Goes through the public destroyArray, which takes the lock itself, so an owner can let go of
    // its array without holding a Session.
    destroyArray(array);
  } catch (...) {
  }
}

}  // namespace

std::string identifier(std::string_view function, std::string_view category) {
  std::string id(function);
  id += ':';
  // An empty category falls back to "error": identifier("f", "") gives "f:error", and
  // identifier("f", "size") gives "f:size".
  id += category.empty() ? std::string_view("error") : category;
  return id;
}

// ---- arrays ----

ArrayHandle makeReal(std::size_t rows, std::size_t cols, const double* re) {
  // Errors raised from here begin with "makeComplex: ", since the work and its error prefix are
  // makeComplex's. Session::makeReal keeps the same prefix.
  return makeComplex(rows, cols, re, nullptr);
}

ArrayHandle makeComplex(std::size_t rows, std::size_t cols, const double* re, const double* im) {
  return underGuardAsUsage("makeComplex", [&] { return complexArray(rows, cols, re, im); });
}

ArrayHandle makeBorrowedReal(std::size_t rows, std::size_t cols, const double* data) {
  return underGuardAsUsage("makeBorrowedReal", [&] { return borrowedArray(rows, cols, data); });
}

ArrayHandle makeRange(double first, double step, std::size_t count) {
  return underGuardAsUsage("makeRange", [&] { return rangeOf(first, step, count); });
}

ArrayHandle makeChars(std::size_t rows, std::size_t cols, const char16_t* text) {
  return underGuardAsUsage(
      "makeChars", [&] { return arrays::makeChars(rows, cols, text, arrays::Lifetime::Owned); });
}

ArrayHandle makeUninitialized() {
  return underGuardAsUsage("makeUninitialized", [] { return arrays::uninitialized(); });
}

void destroyArray(ArrayHandle array) {
  underGuardAsUsage("destroyArray", [&] { arrays::destroy(array, "destroyArray"); });
}

ArrayView view(ArrayHandle array) {
  return underGuardAsUsage("view", [&] { return viewOf(array); });
}

std::size_t liveArrays() {
  return underGuardAsUsage("liveArrays", [] { return arrays::liveCount(); });
}

// ---- sessions ----

static_assert(sizeof(arrays::Guard) <= 4 * sizeof(void*) &&
                  alignof(arrays::Guard) <= alignof(void*),
              "a Session holds the runtime's guard in place");

Session::Session() {
  // Builds the guard in the session's own storage, so the lock is taken here and held until the
  // destructor. That is why the Session methods call asUsage directly, where the free functions
  // use underGuardAsUsage.
  new (guard_) arrays::Guard;
}

Session::~Session() {
  // The guard was made by placement new, so nothing destroys it unless this call does. Without it
  // the lock would stay held after the session ends.
  std::launder(reinterpret_cast<arrays::Guard*>(guard_))->~Guard();
}

ArrayHandle Session::makeReal(std::size_t rows, std::size_t cols, const double* re) {
  return asUsage("makeComplex", [&] { return complexArray(rows, cols, re, nullptr); });
}

ArrayHandle Session::makeComplex(std::size_t rows, std::size_t cols, const double* re,
                                 const double* im) {
  return asUsage("makeComplex", [&] { return complexArray(rows, cols, re, im); });
}

ArrayHandle Session::makeBorrowedReal(std::size_t rows, std::size_t cols, const double* data) {
  return asUsage("makeBorrowedReal", [&] { return borrowedArray(rows, cols, data); });
}

ArrayHandle Session::makeChars(std::size_t rows, std::size_t cols, const char16_t* text) {
  return asUsage("makeChars",
                 [&] { return arrays::makeChars(rows, cols, text, arrays::Lifetime::Owned); });
}

ArrayHandle Session::makeUninitialized() {
  return asUsage("makeUninitialized", [] { return arrays::uninitialized(); });
}

void Session::destroyArray(ArrayHandle array) {
  asUsage("destroyArray", [&] { arrays::destroy(array, "destroyArray"); });
}

void Session::destroyArrays(std::span<ArrayHandle> arrays) {
  std::exception_ptr first;
  for (ArrayHandle& h : arrays) {
    if (!h) continue;
    try {
      // The entry is nulled before the destroy is tried, so even a failed handle is not left for a
      // second attempt. If the second of three fails, the third is still destroyed and the
      // second's error is thrown after the loop.
      destroyArray(std::exchange(h, nullptr));
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

ArrayView Session::view(ArrayHandle array) {
  return asUsage("view", [&] { return viewOf(array); });
}

// ---- inputs kept from one call to the next ----

namespace {

// Whether `a` is a borrowed real array whose data nothing else holds, so that it can be
// pointed elsewhere without anyone seeing the change.
bool soleBorrowedReal(const arrays::Array& a) {
  // The use count must be 1 because a buffer shared with another array would have its data and
  // size changed under that array as well.
  return a.classId == ClassDouble && a.re && a.re->borrowed && a.re.use_count() == 1 && !a.im &&
         !a.deferred && !a.chars;
}

}  // namespace

ArrayHandle Session::reuseBorrowedReal(ArrayHandle array, std::size_t rows, std::size_t cols,
                                       const double* data) {
  return asUsage("makeBorrowedReal", [&] {
    arrays::handles::Slot* slot = array ? arrays::handles::find(array) : nullptr;
    std::size_t n = 0;
    // The builtin returns true when rows times cols does not fit in size_t. The refusal is only
    // noted here, so that borrowedArray below stays the one place that throws for it.
    bool refused = __builtin_mul_overflow(rows, cols, &n) || (n && !data);
    if (slot && !refused && soleBorrowedReal(slot->array)) {
      arrays::Array& a = slot->array;
      // Only the pointer, size and dimensions change, so the caller gets the same handle back and
      // no array is made or destroyed.
      a.re->data = const_cast<double*>(data);  // never written: borrowed buffers are copied first
      a.re->size = n;
      a.rows = rows;
      a.cols = cols;
      return array;
    }
    // An array that cannot be repointed is destroyed before its replacement is made, also when the
    // new data is refused. After a throw, the handle passed in must not be used again.
    if (slot) arrays::destroy(array, "makeBorrowedReal");
    return borrowedArray(rows, cols, data);  // raises what was refused
  });
}

// ---- owners ----

void OwnedArray::reset(ArrayHandle array) noexcept {
  // The new handle is in place before the old one is destroyed, so the owner never holds a handle
  // that is already gone.
  destroyOwned(std::exchange(array_, array));
}

void OwnedArrays::push_back(ArrayHandle array) {
  try {
    arrays_.push_back(array);
  } catch (...) {
    // The list takes ownership as soon as it is called: if it cannot grow, the array is destroyed
    // here and the caller, seeing the exception, must not destroy it again.
    destroyOwned(array);
    throw;
  }
}

void OwnedArrays::reset(std::size_t k, ArrayHandle array) noexcept {
  destroyOwned(std::exchange(arrays_[k], array));
}

void OwnedArrays::clear() noexcept {
  for (ArrayHandle h : arrays_) destroyOwned(h);
  arrays_.clear();
}

// ---- settings ----

void setUninitializedReadUsesEmpty(bool useEmpty) {
  underGuardAsUsage("setUninitializedReadUsesEmpty",
                    [&] { arrays::setUninitializedReadUsesEmpty(useEmpty); });
}

static_assert(maxThreads == arrays::workers::maxThreads,
              "the host and the runtime bound the thread count alike");

std::string threadCountRule() {
  // A phrase without a subject, for the caller to put one in front: setThreads would report a
  // refused 0 as "setThreads: the thread count must be a whole number from 1 to 1024, not 0".
  return "must be a whole number from 1 to " + std::to_string(maxThreads);
}

int setThreads(int count) {
  if (!isThreadCount(count)) {
    throw UsageError("setThreads: the thread count " + threadCountRule() + ", not " +
                     std::to_string(count));
  }
  return underGuardAsUsage("setThreads", [&] { return arrays::setThreadCount(count); });
}

int threads() {
  return underGuardAsUsage("threads", [] { return arrays::threadCount(); });
}

void shutdownRuntime() {
  underGuardAsUsage("shutdownRuntime", [] {
    // Asked with the lock held, so the answer still stands when shutdown() runs on the next line.
    if (arrays::inCall()) throw UsageError("shutdownRuntime: not from inside a call");
    arrays::shutdown();
  });
}

}  // namespace mexhost
