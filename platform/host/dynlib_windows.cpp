// dynlib on Windows: LoadLibraryExW with the library's own folder searched for its imports,
// GetProcAddress, FreeLibrary, and the library's sections from its PE section table.
#include <windows.h>
// After windows.h.
#include <psapi.h>

#include "platform/common/utf.h"
#include "platform/host/dynlib.h"

namespace mexhost::dynlib {
namespace {

// Paths are UTF-8 everywhere in the host (as mexcall and the module check read them).
std::wstring wide(const std::string& text) {
  return utf::toWide(text);
}

// The search for a library's imports in its own folder needs the library's full path.
std::wstring fullPath(const std::string& path) {
  std::wstring w = wide(path);
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return w;
  std::wstring out(n, L'\0');
  n = GetFullPathNameW(w.c_str(), n, out.data(), nullptr);
  out.resize(n);
  return out;
}

std::string systemMessage(DWORD code) {
  wchar_t* text = nullptr;  // wide, so that the message is UTF-8 like the rest
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = n && text ? utf::fromWide(std::wstring_view(text, n)) : std::string();
  if (text) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  return "Windows error " + std::to_string(code) + (message.empty() ? "" : ": " + message);
}

template <typename T>
void* asPointer(T f) {
  return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(f));
}

}  // namespace

Library open(const std::string& path, bool, std::string& why) {
  DWORD oldMode = 0;
  SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &oldMode);
  HMODULE library =
      LoadLibraryExW(fullPath(path).c_str(), nullptr,
                     LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  DWORD code = GetLastError();
  SetThreadErrorMode(oldMode, nullptr);
  if (!library) why = systemMessage(code);
  return library;
}

void* symbol(Library library, const char* name) {
  return asPointer(GetProcAddress(static_cast<HMODULE>(library), name));
}

void close(Library library) {
  FreeLibrary(static_cast<HMODULE>(library));
}

std::vector<Range> ranges(Library library) {
  std::vector<Range> found;
  auto base = reinterpret_cast<uintptr_t>(library);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (!dos || dos->e_magic != IMAGE_DOS_SIGNATURE) return found;
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  if (nt->Signature != IMAGE_NT_SIGNATURE) return found;
  const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
  for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
    DWORD size = section->Misc.VirtualSize ? section->Misc.VirtualSize : section->SizeOfRawData;
    if (size == 0) continue;
    uintptr_t begin = base + section->VirtualAddress;
    found.push_back({begin, begin + size, (section->Characteristics & IMAGE_SCN_MEM_EXECUTE) != 0});
  }
  return found;
}

bool isLoaded(const std::string& path) {
  HMODULE library = nullptr;
  return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, fullPath(path).c_str(),
                            &library) != 0;
}

void* anySymbol(const char* name) {
  HMODULE modules[1024];
  DWORD bytes = 0;
  if (!EnumProcessModules(GetCurrentProcess(), modules, sizeof modules, &bytes)) return nullptr;
  for (DWORD i = 0; i < bytes / sizeof(HMODULE) && i < 1024; ++i) {
    if (void* f = asPointer(GetProcAddress(modules[i], name))) return f;
  }
  return nullptr;
}

}  // namespace mexhost::dynlib
