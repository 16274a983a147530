// Where the running mexcall is (self.h).
#include "platform/mexcall/self.h"

namespace mexcall {

std::optional<std::filesystem::path> executableFolder(const std::string& procSelfExe,
                                                      const char* execName) {
  namespace fs = std::filesystem;
  if (!procSelfExe.empty() && fs::path(procSelfExe).is_absolute())
    return fs::path(procSelfExe).parent_path();
  if (!execName || !fs::path(execName).is_absolute()) return std::nullopt;
  // The link, if it is one, leads to the installed file (realpath needs no /proc).
  std::error_code ec;
  fs::path resolved = fs::canonical(execName, ec);
  return (ec ? fs::path(execName) : resolved).parent_path();
}

}  // namespace mexcall
