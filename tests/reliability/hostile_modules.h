// Where the hostile test modules are, and whether one is still mapped in the process.
#pragma once

#include <dlfcn.h>

#include <string>

// The module built for `fault` (see tests/hostile/hostile.cpp).
inline std::string hostile(const std::string& fault) {
  return std::string(HOSTILE_MODULE_DIR) + "/" + fault + ".so";
}

inline bool stillLoaded(const std::string& path) {
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (library) dlclose(library);
  return library != nullptr;
}
