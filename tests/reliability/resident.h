// What the load tests measure of the process itself.
#pragma once

#include <fstream>
#include <string>

#include "tests/sanitizer.h"

#if defined(_WIN32)
#include <windows.h>
// After windows.h.
#include <psapi.h>

// The working set in KiB, Windows' resident size.
inline long residentKiB() {
  PROCESS_MEMORY_COUNTERS counters{};
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return -1;
  return static_cast<long>(counters.WorkingSetSize / 1024);
}
#else
// Resident set size in KiB, from /proc/self/status.
inline long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}
#endif
