// What the test extension sinusfit._testing reads from sinusfit._host: a capsule in _host,
// since each extension module is loaded on its own and sees nothing of the other's.
#pragma once

namespace sinusfit_python {

inline constexpr const char* testingApiName = "sinusfit._host._testing_api";
inline constexpr int testingApiVersion = 1;

struct TestingApi {
  int version;
  // How many holders share the load of the module file at `path` (0: not loaded; -1: failed).
  // Takes the host's registry lock: call it without the GIL.
  int (*holders)(const char* path) noexcept;
};

}  // namespace sinusfit_python
