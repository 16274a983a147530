// The allocator replacement behind failalloc.h. Every allocation function forwards to the next
// definition in the lookup order (the C library's or a sanitizer's), found with
// dlsym(RTLD_NEXT); what differs is that, while counting, an allocation whose caller lies in one
// of the named objects is counted and may be refused. An allocation the C++ or C library (or a
// sanitizer's interceptor) makes on behalf of a caller (a std::string growing, a stream's buffer)
// is attributed to the first caller outside those libraries, so that our code's use of them is
// counted and a foreign program's (a host process around a bridge) is not.
#include "tests/reliability/failalloc/failalloc.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <unwind.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

using Malloc = void* (*)(std::size_t);
using Calloc = void* (*)(std::size_t, std::size_t);
using Realloc = void* (*)(void*, std::size_t);
using Free = void (*)(void*);
using Memalign = void* (*)(std::size_t, std::size_t);
using PosixMemalign = int (*)(void**, std::size_t, std::size_t);
using New = void* (*)(std::size_t);
using NewAligned = void* (*)(std::size_t, std::align_val_t);

struct Real {
  Malloc malloc = nullptr;
  Calloc calloc = nullptr;
  Realloc realloc = nullptr;
  Free free = nullptr;
  Memalign memalign = nullptr;
  Memalign alignedAlloc = nullptr;
  PosixMemalign posixMemalign = nullptr;
  New opNew = nullptr, opNewArray = nullptr;
  NewAligned opNewAligned = nullptr, opNewArrayAligned = nullptr;
};
Real real;

// dlsym may allocate before the real functions are known: those few blocks come from here and
// are never given back.
alignas(64) char bootstrap[16384];
std::atomic<std::size_t> bootstrapUsed{0};
bool inBootstrap(const void* p) {
  return p >= bootstrap && p < bootstrap + sizeof bootstrap;
}
void* bootstrapAllocate(std::size_t size) {
  std::size_t at = bootstrapUsed.fetch_add((size + 63) & ~std::size_t{63});
  if (at + size > sizeof bootstrap) return nullptr;
  return bootstrap + at;
}

// Set while this thread is inside the replacement itself (resolving, classifying a caller):
// allocations made then are passed through uncounted.
thread_local bool busy __attribute__((tls_model("initial-exec"))) = false;

struct Busy {
  bool was;
  Busy() : was(busy) { busy = true; }
  ~Busy() { busy = was; }
};

template <typename F>
void resolve(F& slot, const char* name) {
  if (!slot) slot = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

std::atomic<bool> resolved{false};
void resolveAll() {
  if (resolved.load(std::memory_order_acquire)) return;
  Busy b;
  resolve(real.malloc, "malloc");
  resolve(real.calloc, "calloc");
  resolve(real.realloc, "realloc");
  resolve(real.free, "free");
  resolve(real.memalign, "memalign");
  resolve(real.alignedAlloc, "aligned_alloc");
  resolve(real.posixMemalign, "posix_memalign");
  // The mangled names spell std::size_t: unsigned long (m) on 64-bit, unsigned int (j) on 32-bit.
  constexpr bool wide = sizeof(std::size_t) == 8;
  resolve(real.opNew, wide ? "_Znwm" : "_Znwj");
  resolve(real.opNewArray, wide ? "_Znam" : "_Znaj");
  resolve(real.opNewAligned, wide ? "_ZnwmSt11align_val_t" : "_ZnwjSt11align_val_t");
  resolve(real.opNewArrayAligned, wide ? "_ZnamSt11align_val_t" : "_ZnajSt11align_val_t");
  resolved.store(true, std::memory_order_release);
}

// What is counted and when to fail.
std::atomic<bool> counting{false};
std::atomic<std::size_t> counted{0};
std::atomic<std::size_t> failAt{0};
std::atomic<bool> persistent{false};
std::atomic<bool> didFail{false};
char objects[1024] = "libmx.so:libmatlb.so:libmexhost.so:sinusfit.so";
const char* reportPath = nullptr;
bool trace = false;
uintptr_t mainBegin = 0, mainEnd = 0;  // the program's own loaded segments

int findMain(dl_phdr_info* info, std::size_t, void*) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    uintptr_t begin = info->dlpi_addr + ph.p_vaddr, end = begin + ph.p_memsz;
    if (!mainBegin || begin < mainBegin) mainBegin = begin;
    if (end > mainEnd) mainEnd = end;
  }
  return 1;  // the first object listed is the program
}

const char* baseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

bool listed(const char* name) {
  std::size_t n = std::strlen(name);
  for (const char* p = objects; *p;) {
    const char* end = std::strchr(p, ':');
    std::size_t len = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
    if (len == n && std::strncmp(p, name, n) == 0) return true;
    if (!end) break;
    p = end + 1;
  }
  return false;
}

enum class Owner { Ours, Foreign, Library };

Owner ownerOf(const void* address) {
  auto a = reinterpret_cast<uintptr_t>(address);
  if (a >= mainBegin && a < mainEnd) return listed("MAIN") ? Owner::Ours : Owner::Foreign;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 35))
  // Without a symbol lookup (dladdr's), which is slow in a host with large libraries.
  dl_find_object found;
  if (_dl_find_object(const_cast<void*>(address), &found) != 0 || !found.dlfo_link_map ||
      !found.dlfo_link_map->l_name) {
    return Owner::Foreign;
  }
  const char* name = baseName(found.dlfo_link_map->l_name);
#else
  Dl_info info;
  if (!dladdr(address, &info) || !info.dli_fname) return Owner::Foreign;
  const char* name = baseName(info.dli_fname);
#endif
  if (std::strncmp(name, "libstdc++.so", 12) == 0 || std::strncmp(name, "libc.so", 7) == 0 ||
      std::strncmp(name, "libgcc_s.so", 11) == 0 || std::strncmp(name, "libm.so", 7) == 0 ||
      std::strncmp(name, "libasan.so", 10) == 0 || std::strncmp(name, "libubsan.so", 11) == 0) {
    return Owner::Library;
  }
  return listed(name) ? Owner::Ours : Owner::Foreign;
}

void writeReport() {
  if (!reportPath) return;
  Busy b;
  if (FILE* f = std::fopen(reportPath, "w")) {
    std::fprintf(f, "%zu %d\n", counted.load(), didFail.load() ? 1 : 0);
    std::fclose(f);
  }
}

// Walks this thread's stack with the unwinder itself (a sanitizer's backtrace() gives its own
// view of the stack) from the frame that called the allocation function, past the frames of
// the C and C++ libraries, and stops at the first frame outside them.
struct Walk {
  const void* caller;
  bool seenCaller = false;
  int depth = 0;
  Owner owner = Owner::Foreign;
};
_Unwind_Reason_Code step(_Unwind_Context* context, void* data) {
  auto* w = static_cast<Walk*>(data);
  if (++w->depth > 64) return _URC_END_OF_STACK;
  auto* ip = reinterpret_cast<const void*>(_Unwind_GetIP(context));
  if (!w->seenCaller) {
    w->seenCaller = ip == w->caller;  // the frames below it are this file's
    return _URC_NO_REASON;
  }
  Owner o = ownerOf(ip);
  if (o == Owner::Library) return _URC_NO_REASON;
  w->owner = o;
  return _URC_END_OF_STACK;
}
_Unwind_Reason_Code nothing(_Unwind_Context*, void*) {
  return _URC_END_OF_STACK;
}

// Decides, for an allocation called from `caller`, whether it is counted and whether it fails.
bool refuse(const void* caller) {
  if (busy || !counting.load(std::memory_order_relaxed)) return false;
  Busy b;
  Owner owner = ownerOf(caller);
  if (owner == Owner::Library) {
    Walk w{caller};
    _Unwind_Backtrace(step, &w);
    owner = w.owner;
  }
  if (owner != Owner::Ours) return false;
  std::size_t k = counted.fetch_add(1) + 1;
  std::size_t at = failAt.load();
  if (at && (k == at || (persistent.load() && k > at))) {
    didFail = true;
    writeReport();  // now as well as at exit: the program may end without running atexit
    if (trace) {    // where the refused allocation came from, for finding a fault
      void* frames[32];
      backtrace_symbols_fd(frames, backtrace(frames, 32), 2);
    }
    return true;
  }
  return false;
}

std::atomic<bool> configured{false};
void configure() {
  if (configured.exchange(true)) return;
  Busy b;
  resolveAll();
  dl_iterate_phdr(findMain, nullptr);
  _Unwind_Backtrace(nothing, nullptr);  // loads the unwinder now, not in a counted allocation
  if (const char* names = std::getenv("FAILALLOC_OBJECTS")) {
    std::snprintf(objects, sizeof objects, "%s", names);
  }
  reportPath = std::getenv("FAILALLOC_REPORT");
  trace = std::getenv("FAILALLOC_TRACE") != nullptr;
  const char* fail = std::getenv("FAILALLOC_FAIL");
  const char* persist = std::getenv("FAILALLOC_PERSIST");
  if (reportPath || fail) {
    failAt = fail ? std::strtoull(fail, nullptr, 10) : 0;
    persistent = persist && *persist == '1';
    counting = true;
    std::atexit(writeReport);
  }
}

__attribute__((constructor(101))) void initialise() {
  configure();
}

// The allocation functions only need the real ones: the configuration waits for this file's
// constructor (or start()), since a sanitizer's runtime may allocate before it is ready for
// anything else this file calls.
inline void ready() {
  if (!resolved.load(std::memory_order_acquire)) resolveAll();
}

void* newOrNull(New& next, std::size_t size, const void* caller) {
  ready();
  if (refuse(caller)) return nullptr;
  Busy b;  // the real operator new's own malloc is the same allocation
  try {
    return next(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void* newOrThrow(New& next, std::size_t size, const void* caller) {
  ready();
  if (refuse(caller)) throw std::bad_alloc();
  Busy b;  // the real operator new's own malloc is the same allocation
  return next(size);
}

void* alignedOrThrow(NewAligned& next, std::size_t size, std::align_val_t al, const void* caller) {
  ready();
  if (refuse(caller)) throw std::bad_alloc();
  Busy b;
  return next(size, al);
}

void* alignedOrNull(NewAligned& next, std::size_t size, std::align_val_t al, const void* caller) {
  ready();
  if (refuse(caller)) return nullptr;
  Busy b;
  try {
    return next(size, al);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

namespace failalloc {

void start(std::size_t k, bool persist) {
  configure();
  counting = false;
  counted = 0;
  didFail = false;
  failAt = k;
  persistent = persist;
  counting = true;
}

std::size_t stop() {
  counting = false;
  failAt = 0;
  return counted.load();
}

bool failed() {
  return didFail.load();
}

void setObjects(const char* names) {
  std::snprintf(objects, sizeof objects, "%s", names);
}

}  // namespace failalloc

// The same for code that finds the replacement at run time (a bridge's test helper inside a
// host process), by these unmangled names.
extern "C" __attribute__((visibility("default"))) void failallocStart(std::size_t k,
                                                                      int persistent) {
  failalloc::start(k, persistent != 0);
}
extern "C" __attribute__((visibility("default"))) std::size_t failallocStop() {
  return failalloc::stop();
}
extern "C" __attribute__((visibility("default"))) int failallocFailed() {
  return failalloc::failed() ? 1 : 0;
}

#define CALLER __builtin_return_address(0)

extern "C" {

void* malloc(std::size_t size) {
  if (!resolved.load(std::memory_order_acquire)) {
    if (busy) return bootstrapAllocate(size);
    resolveAll();
  }
  ready();
  if (refuse(CALLER)) {
    errno = ENOMEM;
    return nullptr;
  }
  return real.malloc(size);
}

void* calloc(std::size_t n, std::size_t size) {
  if (!resolved.load(std::memory_order_acquire)) {
    if (busy) {
      void* p = bootstrapAllocate(n * size);  // the bootstrap area starts zeroed
      return p;
    }
    resolveAll();
  }
  ready();
  if (refuse(CALLER)) {
    errno = ENOMEM;
    return nullptr;
  }
  return real.calloc(n, size);
}

void* realloc(void* p, std::size_t size) {
  if (!resolved.load(std::memory_order_acquire)) resolveAll();
  ready();
  if (inBootstrap(p)) {
    void* q = real.malloc(size);
    if (q) std::memcpy(q, p, size);  // the bootstrap area outlasts any block read from it
    return q;
  }
  if (refuse(CALLER)) {
    errno = ENOMEM;
    return nullptr;
  }
  return real.realloc(p, size);
}

void free(void* p) {
  if (!p || inBootstrap(p)) return;
  if (!real.free) resolveAll();
  real.free(p);
}

void* memalign(std::size_t alignment, std::size_t size) {
  ready();
  if (refuse(CALLER)) {
    errno = ENOMEM;
    return nullptr;
  }
  return real.memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  ready();
  if (refuse(CALLER)) {
    errno = ENOMEM;
    return nullptr;
  }
  return real.alignedAlloc(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  ready();
  if (refuse(CALLER)) return ENOMEM;
  return real.posixMemalign(out, alignment, size);
}

}  // extern "C"

void* operator new(std::size_t size) {
  return newOrThrow(real.opNew, size, CALLER);
}
void* operator new[](std::size_t size) {
  return newOrThrow(real.opNewArray, size, CALLER);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return newOrNull(real.opNew, size, CALLER);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return newOrNull(real.opNewArray, size, CALLER);
}
void* operator new(std::size_t size, std::align_val_t al) {
  return alignedOrThrow(real.opNewAligned, size, al, CALLER);
}
void* operator new[](std::size_t size, std::align_val_t al) {
  return alignedOrThrow(real.opNewArrayAligned, size, al, CALLER);
}
void* operator new(std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return alignedOrNull(real.opNewAligned, size, al, CALLER);
}
void* operator new[](std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return alignedOrNull(real.opNewArrayAligned, size, al, CALLER);
}
