// What the hostile test modules report from inside their calls (see tests/hostile/hostile.cpp).
#pragma once

#include <functional>
#include <string_view>

namespace probe {
// Called for each event a module reports, on the thread of the call; empty: nothing.
void set(std::function<void(std::string_view event)> handler);
}  // namespace probe
