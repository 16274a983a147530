// dynlib on Linux: dlopen, dlsym, dlclose, and the library's PT_LOAD segments.
#include <dlfcn.h>
#include <link.h>

#include <cstring>

#include "platform/host/dynlib.h"

namespace mexhost::dynlib {
namespace {

// dlopen searches the library path for a bare name; a module is always a file.
std::string asFile(const std::string& path) {
  // "mod.so" becomes "./mod.so", while "lib/mod.so" and "/opt/mod.so" pass unchanged.
  return path.find('/') == std::string::npos ? "./" + path : path;
}

struct SegmentSearch {
  uintptr_t base;
  const char* name;
  std::vector<Range>* ranges;
};

int collectSegments(dl_phdr_info* info, std::size_t, void* data) {
  auto* search = static_cast<SegmentSearch*>(data);
  // Base address and name must both match the link map's entry. Returning 0 moves dl_iterate_phdr
  // on to the next object; the 1 at the end stops it once the library is found.
  if (info->dlpi_addr != search->base || !info->dlpi_name ||
      std::strcmp(info->dlpi_name, search->name) != 0) {
    return 0;
  }
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    // Segment addresses are relative to the load base: base 0x7000, p_vaddr 0x1000 and p_memsz
    // 0x200 give [0x8000, 0x8200). p_memsz also counts zero-filled data that the file does not
    // hold.
    uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
    search->ranges->push_back({begin, begin + ph.p_memsz, (ph.p_flags & PF_X) != 0});
  }
  return 1;
}

}  // namespace

Library open(const std::string& path, bool deepBind, std::string& why) {
  int flags = RTLD_NOW | RTLD_LOCAL | (deepBind ? RTLD_DEEPBIND : 0);
  Library library = dlopen(asFile(path).c_str(), flags);
  if (!library) {
    // dlerror clears the message as it returns it, so it is called once and the result kept.
    const char* reason = dlerror();
    why = reason ? reason : "unknown reason";
  }
  return library;
}

void* symbol(Library library, const char* name) {
  return dlsym(library, name);
}

void close(Library library) {
  dlclose(library);
}

std::vector<Range> ranges(Library library) {
  std::vector<Range> found;
  link_map* map = nullptr;
  if (dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || !map) return found;
  SegmentSearch search{map->l_addr, map->l_name, &found};
  dl_iterate_phdr(collectSegments, &search);
  return found;
}

bool isLoaded(const std::string& path) {
  void* library = dlopen(asFile(path).c_str(), RTLD_NOW | RTLD_NOLOAD);
  // A successful RTLD_NOLOAD open still adds a reference, which must be dropped or the library
  // could never be unloaded.
  if (library) dlclose(library);
  return library != nullptr;
}

void* anySymbol(const char* name) {
  return dlsym(RTLD_DEFAULT, name);
}

}  // namespace mexhost::dynlib
