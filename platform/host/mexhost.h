// The host: loads a module that exports mexLibrary, checks its records, runs its initialisers,
// calls its functions by name and runs its terminators. Every entry point here is serialised
// with every other one (and with every other Module) by the runtime's one lock, because the
// array runtime's state is process-wide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sinusfit/libmx.h>

namespace mexhost {

// Ownership, once for this interface:
// - Arrays made here (makeReal, makeComplex, makeBorrowedReal, makeChars, makeUninitialized)
//   and the outputs a call delivers are the caller's: release each with destroyArray. The
//   runtime never reclaims them behind the caller's back.
// - A call borrows its inputs: they stay the caller's and are never modified or destroyed.
// - makeBorrowedReal lends the runtime the caller's memory: it is never written or freed, and
//   must outlive the array and every copy made of it.
// - view() and the pointers in an ArrayView, functions(), find() and path() borrow: valid until
//   the array is destroyed, or while the Module lives.
// - Module::load gives the caller the Module (a unique_ptr); destroying it terminates and
//   closes the module.
// - Errors: everything the module or runtime reports during a call comes back in the
//   CallResult. The host's own refusals, and the runtime's errors outside a call (an invalid
//   handle given to destroyArray or view, memory running out while an array is made), are
//   thrown as LoadError or UsageError; the host's own allocations may throw std::bad_alloc.

// A diagnostic from the runtime or the module: `message` is the text exactly as the module or
// runtime gave it, UTF-8, and `id` its category, one of
// - errors: "error" (the module's own, mlfError), "undefinedArgument" (an input the caller did
//   not supply), "undefinedLocal" (a local never assigned), "sizeMismatch", "uninitializedOperand",
//   "badOperand", "invalidHandle", "outOfMemory", "lengthOverflow", "contextMisuse";
// - warnings: "warning" (the module's own), "uninitializedVariable", "outputNotAssigned",
//   "leftoverArrays" (the host destroyed what a module's terminators left).
struct Diagnostic {
  std::string id;
  std::string message;
};

// The identifier the hosts give a diagnostic of `function`: "function:category", and
// "function:error" when the category is empty ("sinusfit:sizeMismatch", "angle:error").
std::string identifier(std::string_view function, std::string_view category);

// A module that cannot be loaded or whose records are not sound.
class LoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The host used the wrong way: a call before the initialisers ran, after the terminators ran,
// an unknown function name, a negative output count.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct FunctionInfo {
  std::string name;
  int32_t maxInputs = 0;
  int32_t maxOutputs = 0;
};

struct CallResult {
  // Element 0 of the gateway's output array, then each further delivered output, up to the
  // requested count. The caller owns them (release with destroyArray). Empty on error. An
  // output the call did not make (one of its inputs, a constant of the module) is delivered
  // as a copy, so that each output is the caller's own. A garbage, destroyed or repeated
  // output, or a gateway that destroyed one of its caller's inputs, is an error.
  std::vector<ArrayHandle> outputs;
  std::vector<Diagnostic> warnings;  // in the order they were raised
  std::optional<Diagnostic> error;   // set when the call raised an error
  // Arrays the call created, did not deliver and left alive; the host reclaimed them.
  // Always 0 for a module that cleans up after itself on its normal path.
  std::size_t reclaimed = 0;
  bool ok() const { return !error.has_value(); }
};

struct LoadOptions {
  // Resolve the module's runtime symbols from its own dependencies first (RTLD_DEEPBIND).
  // Needed inside a process that already exports functions of the same names (GNU Octave).
  bool deepBind = false;
  // Run the initialisers as part of load().
  bool initialize = true;
};

class Module {
 public:
  // Opens the module, calls mexLibrary and checks every record before trusting it.
  // Throws LoadError naming the module and the fault.
  static std::unique_ptr<Module> load(const std::string& path, LoadOptions options = {});
  // Runs the terminators if the initialisers ran, then closes the module. It takes the lock of
  // every call, so destroying a Module while another thread is inside one of its calls waits
  // for that call to return. Destroyed from inside a call (a gateway that re-entered the
  // host), the module is terminated and closed when that call returns, since its code may
  // still be running. Calls on a destroyed Module are the caller's error, as for any object.
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  const std::string& path() const;
  const std::vector<FunctionInfo>& functions() const;
  const FunctionInfo* find(std::string_view name) const;  // null when not listed

  // Runs the initialisers once, in table order. Throws UsageError when they already ran.
  void initialize();
  // Runs the terminators in the reverse of table order, then destroys whatever the
  // initialisers made that the terminators left (with a warning). Throws UsageError when the
  // initialisers have not run (or the terminators already ran), or naming the first
  // terminator that raised an error.
  void terminate();
  bool initialized() const;

  // Calls a function by name. Throws UsageError for an unknown name, a negative nargout or a
  // module that is not initialised, and for a call from inside a call (a gateway that
  // re-entered the host); everything the module or runtime reports comes back in the result.
  // Calls from several threads are serialised, never overlapped. The inputs stay the caller's.
  CallResult call(std::string_view name, int32_t nargout, std::span<const ArrayHandle> inputs);
  // The same call for a host that makes many: `function` is one of this module's own entries
  // (from functions() or find(), looked up once, valid while the Module lives), and the
  // delivered outputs are written into `outputs` instead of the result's vector, which stays
  // empty, so that the call itself allocates nothing. `outputs` needs room for max(nargout, 1)
  // arrays; those entries are the caller's (null for an output not made) on success and all
  // null on error, and the rest are left as they were. Throws UsageError, as call() by name,
  // and for a `function` that is not this module's or too little room.
  CallResult call(const FunctionInfo& function, int32_t nargout,
                  std::span<const ArrayHandle> inputs, std::span<ArrayHandle> outputs);

  struct State;

 private:
  explicit Module(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Host arrays. All of these take the same lock as Module::call, and throw std::bad_alloc when
// the runtime runs out of memory.
ArrayHandle makeReal(std::size_t rows, std::size_t cols, const double* re);
ArrayHandle makeComplex(std::size_t rows, std::size_t cols, const double* re, const double* im);
// A real array that reads `data` in place; the runtime never writes it, and it must outlive
// the array and every copy the runtime makes of it (copies share it until written).
ArrayHandle makeBorrowedReal(std::size_t rows, std::size_t cols, const double* data);
// A real 1 x count row whose element k is first + k*step (as the double product of k and step,
// then the sum, never fused), held as those two numbers whatever its length: the runtime
// computes the elements where it reads them, and stores them only when something writes the
// array or needs its elements in memory (a view, for one). Copies share it; a column of it
// (x(:)) stays a range. Throws UsageError unless first and step are finite.
ArrayHandle makeRange(double first, double step, std::size_t count);
ArrayHandle makeChars(std::size_t rows, std::size_t cols, const char16_t* text);
ArrayHandle makeUninitialized();
void destroyArray(ArrayHandle array);  // null: nothing

// One host array, owned: destroyed with destroyArray when the owner goes or is reset. Move-only.
// A failure to destroy (the handle was already destroyed by someone else, or was never valid)
// has nowhere to go from a destructor and is dropped; call destroyArray yourself to see it.
class OwnedArray {
 public:
  OwnedArray() noexcept = default;
  explicit OwnedArray(ArrayHandle array) noexcept : array_(array) {}
  OwnedArray(OwnedArray&& other) noexcept : array_(other.release()) {}
  OwnedArray& operator=(OwnedArray&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  OwnedArray(const OwnedArray&) = delete;
  OwnedArray& operator=(const OwnedArray&) = delete;
  ~OwnedArray() { reset(); }

  ArrayHandle get() const noexcept { return array_; }
  explicit operator bool() const noexcept { return array_ != nullptr; }
  // Gives the array up without destroying it.
  ArrayHandle release() noexcept { return std::exchange(array_, nullptr); }
  // Destroys the array held (if any), then holds `array`.
  void reset(ArrayHandle array = nullptr) noexcept;

 private:
  ArrayHandle array_ = nullptr;
};

// Host arrays owned together, in order, such as a call's inputs or the outputs it delivered
// (null entries are allowed and skipped). Move-only; destroyed as OwnedArray destroys one.
class OwnedArrays {
 public:
  OwnedArrays() noexcept = default;
  // Takes the arrays in `arrays` (a CallResult's outputs), without a copy.
  explicit OwnedArrays(std::vector<ArrayHandle>&& arrays) noexcept : arrays_(std::move(arrays)) {}
  OwnedArrays(OwnedArrays&& other) noexcept : arrays_(other.release()) {}
  OwnedArrays& operator=(OwnedArrays&& other) noexcept {
    if (this != &other) {
      clear();
      arrays_ = other.release();
    }
    return *this;
  }
  OwnedArrays(const OwnedArrays&) = delete;
  OwnedArrays& operator=(const OwnedArrays&) = delete;
  ~OwnedArrays() { clear(); }

  // Room for `count` arrays, so that adding them cannot fail afterwards.
  void reserve(std::size_t count) { arrays_.reserve(count); }
  // Takes `array`. Should there be no memory to keep it, it is destroyed and std::bad_alloc
  // thrown, so that nothing is lost either way.
  void push_back(ArrayHandle array);
  void push_back(OwnedArray&& array) { push_back(array.release()); }
  // Destroys entry k and holds `array` there instead.
  void reset(std::size_t k, ArrayHandle array = nullptr) noexcept;

  std::span<const ArrayHandle> handles() const noexcept { return arrays_; }
  ArrayHandle operator[](std::size_t k) const noexcept { return arrays_[k]; }
  std::size_t size() const noexcept { return arrays_.size(); }
  bool empty() const noexcept { return arrays_.empty(); }
  // Gives every array up without destroying it.
  std::vector<ArrayHandle> release() noexcept { return std::exchange(arrays_, {}); }
  // Destroys every array; empty afterwards.
  void clear() noexcept;

 private:
  std::vector<ArrayHandle> arrays_;
};

struct ArrayView {
  int32_t classId = ClassUninitialized;
  std::size_t rows = 0;
  std::size_t cols = 0;
  const double* re = nullptr;       // double arrays, column-major
  const double* im = nullptr;       // null for a real array
  const char16_t* chars = nullptr;  // char arrays, column-major
};
// Valid until the array is destroyed. Throws UsageError for an invalid handle.
ArrayView view(ArrayHandle array);

// Arrays alive in the runtime right now (host arrays, module constants, outputs).
std::size_t liveArrays();

// One host call under one hold of the lock. A host that makes a call's inputs, calls, reads
// the outputs and destroys every array in one go takes the runtime's lock once for all of it:
// a Session takes the lock when it is made (waiting for it) and releases it when it goes, and
// its member functions are the free functions above and Module::call, with the same meaning,
// errors and ownership, without taking the lock again. A Session belongs to the thread that
// made it and lives in one scope; sessions may nest, and every other host entry point may be
// called inside one. Never wait inside a session for anything a thread that wants the
// runtime's lock may hold (a host application's own lock, such as Python's): release the
// session first.
class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  ArrayHandle makeReal(std::size_t rows, std::size_t cols, const double* re);
  ArrayHandle makeComplex(std::size_t rows, std::size_t cols, const double* re, const double* im);
  ArrayHandle makeBorrowedReal(std::size_t rows, std::size_t cols, const double* data);
  ArrayHandle makeChars(std::size_t rows, std::size_t cols, const char16_t* text);
  ArrayHandle makeUninitialized();
  void destroyArray(ArrayHandle array);  // null: nothing
  // Destroys every array of `arrays` (null entries skipped) and sets each entry to null, even
  // when one fails; that failure is then thrown, as destroyArray throws it.
  void destroyArrays(std::span<ArrayHandle> arrays);
  ArrayView view(ArrayHandle array);
  CallResult call(Module& module, const FunctionInfo& function, int32_t nargout,
                  std::span<const ArrayHandle> inputs, std::span<ArrayHandle> outputs) {
    return module.call(function, nargout, inputs, outputs);
  }

  // Inputs kept from one call to the next. A host that calls again and again with borrowed
  // real inputs can keep their arrays between calls instead of making and destroying them for
  // each: reuseBorrowedReal points `array`, made by makeBorrowedReal (or returned here), at
  // `data` as a rows x cols array and returns it, when it is still that borrowed real array and
  // nothing else holds its data (no copy of it, nothing computed from it is alive). Otherwise
  // (null, destroyed, shared, another kind) it destroys `array` if it is alive and returns
  // makeBorrowedReal(rows, cols, data). `array` is the caller's no longer, however this ends;
  // the array returned is, with makeBorrowedReal's rules (`data` must outlive its use, so a
  // host keeping an array past the call points it at no data, 0 x 0, until the next one).
  // Throws as makeBorrowedReal.
  ArrayHandle reuseBorrowedReal(ArrayHandle array, std::size_t rows, std::size_t cols,
                                const double* data);

 private:
  alignas(void*) unsigned char guard_[4 * sizeof(void*)];  // the runtime's guard, in place
};

// What a read of an uninitialized variable goes on with: true (the default) an empty array,
// false the uninitialized value itself, which the next operation then refuses.
void setUninitializedReadUsesEmpty(bool useEmpty);

// Worker-thread counts, the same for the runtime (ARRAYS_THREADS) and every host: whole numbers
// from 1 to maxThreads. A count outside them is refused in the words of threadCountRule(),
// "must be a whole number from 1 to 1024" ("--threads: must be ..., not '0'").
inline constexpr int maxThreads = 1024;
constexpr bool isThreadCount(double count) noexcept {
  return count >= 1 && count <= maxThreads && count == static_cast<double>(static_cast<int>(count));
}
std::string threadCountRule();

// Worker threads the runtime may use for one long call; 1 means none. An explicit setting wins
// over ARRAYS_THREADS in the environment, which wins over the number of CPUs the process may run
// on. Returns the previous count. Throws UsageError for a count that is not isThreadCount.
int setThreads(int count);
int threads();  // the count in effect

// Stops the runtime's worker threads and gives back the memory it holds that no live array
// needs. Every host calls it before it unloads the runtime's libraries (a bridge that a host
// application unloads, for instance); destroying the last Module calls it too. The runtime
// starts again on its next use. Throws UsageError when called from inside a call.
void shutdownRuntime();

}  // namespace mexhost
