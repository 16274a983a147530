// Where the hostile test modules are, and whether one is still mapped in the process.
#pragma once

#include <string>

#include "platform/host/dynlib.h"

#if defined(_WIN32)
inline constexpr const char* moduleSuffix = ".dll";
#else
inline constexpr const char* moduleSuffix = ".so";
#endif

// The module built for `fault` (see tests/hostile/hostile.cpp).
inline std::string hostile(const std::string& fault) {
  return std::string(HOSTILE_MODULE_DIR) + "/" + fault + moduleSuffix;
}

inline bool stillLoaded(const std::string& path) {
  return mexhost::dynlib::isLoaded(path);
}
