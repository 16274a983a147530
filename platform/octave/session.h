// The host side of the Octave bridge: the one loaded module of this Octave process and the
// calls into it. This header names neither Octave's MEX interface nor the runtime's C
// interface (both declare C functions called mxGetPr, mxDestroyArray, ...), so that each side
// of the bridge is compiled against exactly one of them. No function here throws.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

struct ArrayTag;  // the runtime's array handles (ArrayHandle), opaque here

// What the bridge library exports to the .mex files; everything else in it stays hidden.
#ifndef OCTAVEBRIDGE_API
#define OCTAVEBRIDGE_API __attribute__((visibility("default")))
#endif

namespace octavebridge {

// A diagnostic as the module or the runtime gave it: `id` is the runtime's category ("error",
// "undefinedArgument", "warning", ...), `message` the exact text, UTF-8.
struct Diagnostic {
  std::string id;
  std::string message;
};

enum class Kind {
  Real,           // double, re only
  Complex,        // double, re and im
  Chars,          // 16-bit character codes
  Uninitialized,  // a value that was never assigned
  Unsupported,    // anything else the runtime can hold (never an input)
};

// A 2-D column-major array as plain data. For inputs, the memory stays the caller's; a Real
// input is read in place, without a copy, for the duration of the call.
struct Value {
  Kind kind = Kind::Real;
  std::size_t rows = 0;
  std::size_t cols = 0;
  const double* re = nullptr;
  const double* im = nullptr;
  const char16_t* chars = nullptr;
};

// A few elements in place, more on the heap: the handful of arguments and results of a call
// costs no allocation, and no more than the elements in use is written. resize() makes each
// element value-initialised.
template <typename T, std::size_t N>
class SmallVector {
  static_assert(std::is_trivially_destructible_v<T> && std::is_trivially_copyable_v<T>);

 public:
  SmallVector() = default;
  SmallVector(const SmallVector&) = delete;
  SmallVector& operator=(const SmallVector&) = delete;

  void resize(std::size_t n) {
    if (n > N) {
      heap_.assign(n, T{});
    } else {
      heap_.clear();
      for (std::size_t k = 0; k < n; ++k) new (inline_ + k * sizeof(T)) T{};
    }
    size_ = n;
  }
  void clear() noexcept { size_ = 0; }
  std::size_t size() const noexcept { return size_; }
  T* data() noexcept {
    return size_ > N ? heap_.data() : std::launder(reinterpret_cast<T*>(inline_));
  }
  const T* data() const noexcept {
    return size_ > N ? heap_.data() : std::launder(reinterpret_cast<const T*>(inline_));
  }
  T& operator[](std::size_t k) noexcept { return data()[k]; }
  const T& operator[](std::size_t k) const noexcept { return data()[k]; }
  std::span<T> span() noexcept { return {data(), size_}; }
  std::span<const T> span() const noexcept { return {data(), size_}; }

 private:
  alignas(T) unsigned char inline_[N * sizeof(T)];  // elements [0, size_) when size_ <= N
  std::vector<T> heap_;
  std::size_t size_ = 0;
};

// Brings the module up when no gateway holds it yet, then counts one more holder. The module
// is looked for beside the bridge library itself. False, with the reason in `failure`, when it
// cannot be loaded or its initialisers fail; nothing is held then.
bool attach(Diagnostic& failure) noexcept;
// Counts one holder less; the last one runs the terminators and unloads the module, then
// releases the runtime.
void detach() noexcept;
// Gives back what the runtime holds (its workers, its memory) when no gateway holds the
// module, before Octave may unload the runtime's libraries.
void releaseRuntime() noexcept;

// One call into the module. Its outputs stay alive, readable through outputs(), until
// release() or the destructor; the runtime's copies of the inputs are gone once run() returns.
class Call {
 public:
  Call() = default;
  ~Call() { release(); }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // Calls `function` with `nargout` requested outputs. False when the call raised an error
  // (see error()) or could not be made. Warnings are collected either way.
  bool run(const char* function, int32_t nargout, std::span<const Value> inputs) noexcept;

  std::span<const Value> outputs() const { return outputs_.span(); }
  const std::vector<Diagnostic>& warnings() const { return warnings_; }
  const Diagnostic& error() const { return error_; }

  // Destroys the outputs in the runtime; outputs() is empty afterwards.
  void release() noexcept;

 private:
  SmallVector<ArrayTag*, 4> handles_;  // the runtime's output arrays, owned (see release())
  SmallVector<Value, 4> outputs_;
  std::array<double, 4> small_{};  // the values of 1x1 real outputs, copied out of the runtime
  std::vector<Diagnostic> warnings_;
  Diagnostic error_;
};

// The identifier of a diagnostic of `function`, as every host gives it: "function:category"
// ("function:error" for an empty category).
std::string identifier(const char* function, const std::string& category);

// The runtime's worker-thread count for one long call (1: none). setThreads returns false,
// with the reason in `failure` ("invalidCount" for anything but a whole number from 1 to the
// host's bound, the same for every host), `previous` being the count it replaced.
bool setThreads(double count, int& previous, Diagnostic& failure) noexcept;
bool threads(int& count, Diagnostic& failure) noexcept;

}  // namespace octavebridge
