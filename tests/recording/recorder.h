// The log of the recording runtime: one entry per call the module made while enabled.
#pragma once

#include <string>
#include <vector>

namespace recorder {
std::vector<std::string>& log();
bool& enabled();
}  // namespace recorder
