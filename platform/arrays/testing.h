// Hooks for the runtime's own tests, benchmarks and fuzzers: nothing in production calls them.
// Like the rest of the runtime, they are used under a Guard. They are defined apart from the
// code they reach into: libmx's in testing.cpp, libmatlb's in testing_matlb.cpp.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

#include "platform/arrays/runtime.h"

namespace arrays::testing {

// A single allocation of more than this many bytes fails as out of memory (SIZE_MAX: no limit).
void setAllocationLimit(std::size_t bytes);
// At most this many slots are made, slot 0 included (SIZE_MAX: the store's own limits); past it
// making an array fails as out of memory ("too many arrays").
void setSlotLimit(std::size_t slots);
// An array with a size and no data: only its size can be asked for, so that sizes past what
// memory holds can be tried.
ArrayHandle makeShapeOnly(std::size_t rows, std::size_t cols);
// Where reductions and evaluations start to be split over the worker threads.
void setParallelFrom(std::size_t count);
// From how many elements operands are fetched ahead of their use (Settings::distantFrom).
void setDistantFrom(std::size_t count);
// Whether long reductions are computed ahead of their turn (see Settings::reductionsAhead);
// returns the previous setting.
bool setReductionsAhead(bool on);
// In libmatlb: how many long reductions so far were answered from results computed ahead, how
// many were computed ahead, and forgetting which reductions earlier calls asked for (the next
// call then starts as a fresh runtime's would).
std::size_t reductionsAnsweredAhead();
std::size_t reductionsComputedAhead();
void forgetReductions();

// f() under a Guard, for a test that looks at the runtime between calls.
template <typename F>
auto underGuard(F f) {
  Guard guard;
  return f();
}

// A warning sink over any callable taking (id, message).
template <typename F>
class SinkFunction final : public WarningSink {
 public:
  explicit SinkFunction(F f) : f_(std::move(f)) {}
  void warning(std::string_view id, std::string_view message) override { f_(id, message); }

 private:
  F f_;
};

}  // namespace arrays::testing
