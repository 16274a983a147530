// The operating system's dynamic loading, as the host needs it: open a library, find a symbol,
// close it, and the address ranges the library occupies. dlopen on Linux, LoadLibraryExW on
// Windows (where the library's own folder is searched for its imports).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mexhost::dynlib {

using Library = void*;

// One mapped part of a library: [begin, end), and whether it holds code.
struct Range {
  uintptr_t begin = 0;
  uintptr_t end = 0;
  bool executable = false;
};

// Opens the library at `path` with every symbol bound now. On failure returns null and puts
// the system's reason in `why`. `deepBind` resolves the library's own imports from its own
// dependencies first (Linux; Windows always binds each import to the library it names).
Library open(const std::string& path, bool deepBind, std::string& why);
void* symbol(Library library, const char* name);
void close(Library library);
// The library's loaded segments (Linux) or sections (Windows); empty if they cannot be found.
std::vector<Range> ranges(Library library);
// True while the library at `path` is loaded in this process (without loading it).
bool isLoaded(const std::string& path);
// A symbol of any library already loaded in the process (the executable's first).
void* anySymbol(const char* name);

}  // namespace mexhost::dynlib
