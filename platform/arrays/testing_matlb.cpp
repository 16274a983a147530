// The test hooks of libmatlb (see testing.h): what tests read of, and reset in, its one object.
// Nothing in production calls them.
#include "platform/arrays/arithmetic.h"
#include "platform/arrays/testing.h"

namespace arrays::testing {

std::size_t reductionsAnsweredAhead() {
  return arithmetic.ahead.answered;
}
std::size_t reductionsComputedAhead() {
  return arithmetic.ahead.computed;
}
void forgetReductions() {
  ahead::State& a = arithmetic.ahead;
  a.asked.clear();
  a.previous.clear();
  a.before.clear();
  a.kept.clear();
  a.lasting.clear();
  a.scalars.clear();
  a.previousScalars.clear();
}

}  // namespace arrays::testing
