// Where the running mexcall is, to find the module installed beside it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace mexcall {

// The folder of the running executable, from what the system says of it: `procSelfExe`, the
// target of /proc/self/exe (empty when it cannot be read, as in containers without /proc), or
// else `execName`, the path the program was started by (AT_EXECFN; may be null), used only
// when it is absolute. Empty when neither tells: the folder is never found from the current
// directory, where anyone may have put a file of that name.
std::optional<std::filesystem::path> executableFolder(const std::string& procSelfExe,
                                                      const char* execName);

}  // namespace mexcall
