// What the Octave bridge's tests look at (tests/octave/mexhost_live.cpp): kept apart from the
// bridge's own interface in session.h.
#pragma once

#include <cstddef>
#include <string>

#include "platform/octave/session.h"

namespace octavebridge::testing {

// The runtime's live arrays, the gateways holding the module (0 when it is unloaded) and how
// many times it has been loaded in this process.
struct State {
  std::size_t liveArrays = 0;
  int holders = 0;
  int loads = 0;
  std::string modulePath;
};
OCTAVEBRIDGE_API State state() noexcept;

}  // namespace octavebridge::testing
