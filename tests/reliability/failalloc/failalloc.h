// Allocation-failure injection. The allocator replacement in failalloc.cpp counts the allocations
// made by our own objects (the runtime's libraries, the host, the module, and whichever others
// are named) and can make the k-th of them fail: operator new throws std::bad_alloc, the
// nothrow forms and malloc, calloc, realloc and the aligned forms return null.
//
// In a test executable the replacement is linked in and driven through these functions. Loaded
// into another program with LD_PRELOAD it is driven by the environment:
//   FAILALLOC_FAIL=K      fail the K-th counted allocation (0 or unset: fail none)
//   FAILALLOC_PERSIST=1   and every one after it
//   FAILALLOC_OBJECTS=..  colon-separated file names whose allocations count; "MAIN" is the
//                         program itself (default: the runtime, the host and the module)
//   FAILALLOC_REPORT=FILE at exit, write "COUNT FAILED" there (allocations counted, and
//                         whether one was made to fail)
//   FAILALLOC_TRACE=1     print the stack of each refused allocation on standard error
#pragma once

#include <cstddef>

namespace failalloc {

// Starts counting from zero. `failAt` = K > 0 fails the K-th counted allocation (and every one
// after it when `persistent`); 0 only counts.
void start(std::size_t failAt, bool persistent = false);
// Stops counting and failing; returns how many allocations were counted since start().
std::size_t stop();
// Whether an allocation was made to fail since start().
bool failed();
// The objects whose allocations count, colon-separated file names ("MAIN": the program).
void setObjects(const char* names);

}  // namespace failalloc
