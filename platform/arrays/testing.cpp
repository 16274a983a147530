// The test hooks of libmx (see testing.h): settings that production leaves alone, and arrays
// that production never makes. Nothing in production calls them; each works on the runtime
// object under the caller's Guard.
#include "platform/arrays/testing.h"

#include "platform/arrays/runtime.h"

namespace arrays::testing {

void setAllocationLimit(std::size_t bytes) {
  runtime.allocationLimit = bytes;
}

void setSlotLimit(std::size_t slots) {
  runtime.store.slotLimit = slots;
}

void setParallelFrom(std::size_t count) {
  runtime.settings.parallelFrom = count;
}

void setDistantFrom(std::size_t count) {
  runtime.settings.distantFrom = count;
}

bool setReductionsAhead(bool on) {
  bool previous = runtime.settings.reductionsAhead;
  runtime.settings.reductionsAhead = on;
  return previous;
}

// A double array with no parts and no expression: Array::hasData() is false, so every
// operation refuses it as it reads its operands, and only its size can be asked for.
ArrayHandle makeShapeOnly(std::size_t rows, std::size_t cols) {
  Array a;
  a.classId = ClassDouble;
  a.rows = rows;
  a.cols = cols;
  return adopt(std::move(a), Lifetime::Owned);
}

}  // namespace arrays::testing
