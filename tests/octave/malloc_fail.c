/* Preloaded into octave-cli: a malloc of exactly OCTAVE_MALLOC_FAIL_SIZE bytes made by Octave's
 * interpreter library returns null, as when Octave has run out of memory; every other
 * allocation, ours included, goes on. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

extern void* __libc_malloc(size_t size);

static size_t failSize(void) {
  static size_t size = 0;
  if (size == 0) {
    const char* text = getenv("OCTAVE_MALLOC_FAIL_SIZE");
    size = text ? (size_t)strtoull(text, NULL, 10) : (size_t)-1;
  }
  return size;
}

void* malloc(size_t size) {
  if (size == failSize()) {
    Dl_info info;
    if (dladdr(__builtin_return_address(0), &info) && info.dli_fname &&
        strstr(info.dli_fname, "liboctinterp")) {
      return NULL;
    }
  }
  return __libc_malloc(size);
}
