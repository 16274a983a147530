#include "tests/reliability/probe.h"

#include <mutex>

namespace probe {
namespace {
std::mutex lock;
std::function<void(std::string_view)> current;
}  // namespace

void set(std::function<void(std::string_view)> handler) {
  std::lock_guard guard(lock);
  current = std::move(handler);
}

}  // namespace probe

// Found by the modules among the process's symbols, so the executable exports it.
#if defined(_WIN32)
#define PROBE_EXPORT __declspec(dllexport)
#else
#define PROBE_EXPORT __attribute__((visibility("default")))
#endif
extern "C" PROBE_EXPORT void hostileProbe(const char* event) {
  std::function<void(std::string_view)> handler;
  {
    std::lock_guard guard(probe::lock);
    handler = probe::current;
  }
  if (handler) handler(event);
}
