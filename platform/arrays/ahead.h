// Long reductions computed ahead of their turn: optional, the same bits either way.
//
// A call of a module tends to ask, each time it runs, for the same few long reductions of the
// same arrays, in the same order, with code between them that needs the answer of one before it
// builds the next; each then reads the data again. So the long reductions each host call asks
// for are recorded, as keys of what they reduce. When a call asks again for one that the last
// call asked for, the ones the last call asked for after it are rebuilt from the storage alive
// now and computed in the same pass over the data, each chunk of each exactly as it would be
// computed alone (and so to the same bits). Their results are kept until the call ends, for a
// later request with the same key only; a prediction that misses (different operands, a
// different scalar, an error in between) is just dropped.
//
// Turning it off (Settings::reductionsAhead) changes no result: a reduction that is not answered
// here is computed alone by the caller (reductions.h), chunk for chunk as it is here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/arrays/deferred.h"
#include "platform/arrays/reductions.h"
#include "platform/arrays/runtime.h"

namespace arrays::ahead {

// What a reduction reduces, written out in prefix order: the kind of reduction, then each
// node's operation, flags and count; a leaf of one element by its value, any other leaf by its
// storage (address and size). A kept result holds the storage it read, so while it is kept no
// other buffer takes that address, and storage that is shared is copied before it is written.
using Key = std::vector<uint64_t>;

struct Together;  // one pass's bookkeeping (ahead.cpp)
struct TogetherDeleter {
  void operator()(Together* job) const;
};

// A result computed ahead, kept for the call running.
struct Kept {
  Key key;
  Ref<const Deferred> root;  // holds the storage the result was computed from
  double re = 0.0, im = 0.0;
};

// What the cache records and keeps: a member of libmatlb's one object (arithmetic.h). Every
// field is guarded by the runtime's lock: it is read and written only by the calling thread of
// a call under a Guard, never by a worker.
struct State {
  std::vector<Key> asked;     // the long reductions of the call running, in order
  std::vector<Key> previous;  // those of the last call that asked for any
  std::vector<Key> before;    // those of the call before that
  std::vector<Kept> kept;     // results computed ahead, for the call running only
  // Results of reductions that read no storage (of ranges and scalars only: a test of the
  // positions 0:N-1, say), which no later write can change: kept across calls.
  std::vector<Kept> lasting;
  // The values (bits) of the real scalars alive when the call running, and the last call that
  // asked for any, asked for its first: what tells a scan's new value (see scanned()).
  std::vector<uint64_t> scalars, previousScalars;
  // The last pass's bookkeeping, kept so that the next pass reuses its storage (taken by a pass
  // while it runs, so a pass inside another makes its own).
  std::unique_ptr<Together, TogetherDeleter> spare;
  int calls = 0;             // host calls open
  std::size_t answered = 0;  // requests answered from kept results (statistics, read by tests)
  std::size_t computed = 0;  // reductions computed ahead (statistics, read by tests)
};

// Whether a reduction of at least parallelFrom elements, asked within a host call, was answered
// here: from a result computed ahead, or together with the reductions the last call asked for
// after it. Otherwise (or when anything here runs out of memory) the caller computes it alone.
bool answeredAhead(reductions::Kind kind, const Deferred& root, bool complex, double& re,
                   double* im);

// Drops what was computed ahead for the call that ends, and at the end of a host call makes
// what it asked for the prediction of the next (the store's boundary hook).
void callBoundary(Boundary boundary) noexcept;

}  // namespace arrays::ahead
