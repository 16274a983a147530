// Checks a module file before the system loader maps it. The system loader trusts the file's
// headers: a file cut short (an interrupted copy, a half-finished install) has segments that
// the headers place past its end, and the first touch of such a page kills the process
// (SIGBUS on Linux). The check reads the headers of an ELF shared object or a PE image and
// refuses any file whose headers promise more than it holds.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace mexhost::modulefile {

// Empty when every part that the headers place in the file lies inside `bytes`, the whole
// file; otherwise what is wrong, in a few words. Pure: it reads only `bytes`.
std::optional<std::string> check(std::span<const unsigned char> bytes);

// Reads the file at `path` (UTF-8, also on Windows) and checks it; empty when sound,
// otherwise what is wrong: that it is a directory or not a regular file (a FIFO, a device,
// a file of /proc without a size), refused at once without waiting, or that it cannot be read.
std::optional<std::string> checkFile(const std::string& path);

}  // namespace mexhost::modulefile
