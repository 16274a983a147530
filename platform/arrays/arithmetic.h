// libmatlb's one object: every piece of the arithmetic's mutable state, in the way the runtime
// object (state.h) holds libmx's. The evaluator itself keeps nothing between evaluations but its
// block buffers, which belong to the runtime object; the runtime reaches this library only
// through what mclMexLibraryInit binds (bindEvaluator, bindBoundaryHook).
#pragma once

#include "platform/arrays/ahead.h"

namespace arrays {

struct Arithmetic {
  // The reductions computed ahead. Guarded by the runtime's lock: touched only by a call's own
  // thread under a Guard (the workers see the expressions, never this).
  ahead::State ahead;
  // Each thread's room for the evaluators of split passes (reductions.h). Claimed by one pass
  // at a time, on the calling thread under the runtime's lock; released at shutdown.
  reductions::Workspaces workspaces;
};
extern Arithmetic arithmetic;  // defined in matlb.cpp

}  // namespace arrays
