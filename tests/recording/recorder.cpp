// A runtime that stands in for libmatlb and libmx: it logs each call the module makes, then
// hands it to the real runtime. Linked into a test before the real libraries, it is what the
// module binds to when it is loaded. On Windows, where each import names its DLL, it is
// recmx.dll, and the test loads a copy of the module whose imports name it instead.
#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/libmatlb.h"
#include "tests/recording/recorder.h"

namespace recorder {

// The log is made on first use, so a call that arrives during static initialisation finds it
// ready.
std::vector<std::string>& log() {
  static std::vector<std::string> entries;
  return entries;
}

// A reference, so that a test can switch it. Until then calls are forwarded but leave no entry.
bool& enabled() {
  static bool on = false;
  return on;
}

}  // namespace recorder

namespace {

#if defined(_WIN32)
constexpr const char* matlbName = "libmatlb.dll";
constexpr const char* mxName = "libmx.dll";
// The recorder imports nothing of libmatlb.dll itself, so that may not be loaded yet; it sits
// beside the executable.
void* loaded(const char* name) {
  return reinterpret_cast<void*>(LoadLibraryA(name));
}
void* find(void* library, const char* name) {
  return reinterpret_cast<void*>(
      reinterpret_cast<uintptr_t>(GetProcAddress(static_cast<HMODULE>(library), name)));
}
#else
constexpr const char* matlbName = "libmatlb.so";
constexpr const char* mxName = "libmx.so";
void* loaded(const char* name) {
  // RTLD_NOLOAD gives a handle only when the library is in the process already and null otherwise;
  // nothing is loaded here.
  return dlopen(name, RTLD_NOW | RTLD_NOLOAD);
}
// The search starts in the given library, not in the global scope, where the recorder's function
// of the same name would come first and forwarding would call itself without end.
void* find(void* library, const char* name) {
  return dlsym(library, name);
}
#endif

void* realLibrary(const char* name) {
  void* library = loaded(name);
  if (!library) {
    std::fprintf(stderr, "recorder: %s is not loaded\n", name);
    std::abort();
  }
  return library;
}

// The library handles are static in each instantiation, so they are fetched once for each F, on
// its first call; the symbol is looked up every time. F must match the real signature, as the cast
// can't check it.
template <typename F>
F real(const char* name) {
  static void* matlb = realLibrary(matlbName);
  static void* mx = realLibrary(mxName);
  // Names in mx belong to libmx, the others to libmatlb: mxDestroyArray goes to the first,
  // mclMinus to the second.
  void* f = find(name[0] == 'm' && name[1] == 'x' ? mx : matlb, name);
  if (!f) std::abort();
  return reinterpret_cast<F>(f);
}

// The flag is read at each call, so a test can record one stretch of a run. The caller has built
// the entry by then, recording or not.
void note(std::string entry) {
  if (recorder::enabled()) recorder::log().push_back(std::move(entry));
}

// The format is spelled out because the text of %p differs between C libraries; a null pointer
// gives 0x0. Tests compare these strings to follow a table from one entry to the next.
std::string pointer(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return text;
}

}  // namespace

// Defines a function that logs and then calls the real one of the same name; the entry expression
// can use the parameters. Logging comes first, so a call that ends in an error, such as mlfError,
// still leaves its entry. Returning a void call is valid C++, so one macro serves void functions
// too.
#define FORWARD(result, name, params, args, entry) \
  result name params {                             \
    note(entry);                                   \
    return real<result(*) params>(#name) args;     \
  }

extern "C" {

// Entries show counts, names and whether an optional handle is null, but no handle addresses,
// which can differ between runs: mlfNWarning with n of 0 and no id reads mlfNWarning(0,null).
FORWARD(int32_t, mclMexLibraryInit, (void), (), "mclMexLibraryInit")
FORWARD(ArrayHandle, mlfReturnValue, (ArrayHandle v), (v), "mlfReturnValue")
FORWARD(ArrayHandle, mclInitializeString, (int32_t n, const char16_t* t), (n, t),
        "mclInitializeString(" + std::to_string(n) + ")")
FORWARD(ArrayHandle, mclInitializeDouble, (double v), (v), "mclInitializeDouble")
FORWARD(ArrayHandle, mclInitializeComplex, (double re, double im), (re, im), "mclInitializeComplex")
FORWARD(ArrayHandle, mclGetUninitializedArray, (void), (), "mclGetUninitializedArray")
FORWARD(ArrayHandle, mclCreateEmptyArray, (void), (), "mclCreateEmptyArray")
FORWARD(void, mclCopyArray, (ArrayHandle * s), (s), "mclCopyArray")
FORWARD(void, mlfAssign, (ArrayHandle * v, ArrayHandle x), (v, x), "mlfAssign")
FORWARD(void, mclAssignAns, (ArrayHandle * v, ArrayHandle x), (v, x), "mclAssignAns")
FORWARD(ArrayHandle, mlfScalar, (double v), (v), "mlfScalar")
FORWARD(void, mlfError, (ArrayHandle m), (m), "mlfError")
FORWARD(ArrayHandle, mlfNWarning, (int32_t n, ArrayHandle i, ArrayHandle m), (n, i, m),
        "mlfNWarning(" + std::to_string(n) + (i ? ",id" : ",null") + ")")
FORWARD(ArrayHandle, mclValidateError, (int32_t k, const char* n), (k, n),
        "mclValidateError(" + std::to_string(k) + "," + n + ")")
FORWARD(uint8_t, mclUninitWarning, (const char* n), (n), std::string("mclUninitWarning(") + n + ")")
FORWARD(void, mclValidateOutputWarning, (const char* o, const char* f), (o, f),
        std::string("mclValidateOutputWarning(") + o + "," + f + ")")
FORWARD(ArrayHandle, mclMinus, (ArrayHandle a, ArrayHandle b), (a, b), "mclMinus")
FORWARD(ArrayHandle, mclTimes, (ArrayHandle a, ArrayHandle b), (a, b), "mclTimes")
FORWARD(ArrayHandle, mclMtimes, (ArrayHandle a, ArrayHandle b), (a, b), "mclMtimes")
FORWARD(ArrayHandle, mclMrdivide, (ArrayHandle a, ArrayHandle b), (a, b), "mclMrdivide")
FORWARD(uint8_t, mclGtBool, (ArrayHandle a, ArrayHandle b), (a, b), "mclGtBool")
FORWARD(ArrayHandle, mlfFloor, (ArrayHandle x), (x), "mlfFloor")
FORWARD(ArrayHandle, mlfAbs, (ArrayHandle x), (x), "mlfAbs")
FORWARD(ArrayHandle, mlfExp, (ArrayHandle x), (x), "mlfExp")
FORWARD(ArrayHandle, mlfConj, (ArrayHandle x), (x), "mlfConj")
FORWARD(ArrayHandle, mlfReal, (ArrayHandle x), (x), "mlfReal")
FORWARD(ArrayHandle, mlfImag, (ArrayHandle x), (x), "mlfImag")
FORWARD(ArrayHandle, mlfAtan2, (ArrayHandle y, ArrayHandle x), (y, x), "mlfAtan2")
FORWARD(ArrayHandle, mlfAny, (ArrayHandle x, ArrayHandle d), (x, d),
        std::string("mlfAny") + (d ? "(x,dim)" : "(x,null)"))
FORWARD(ArrayHandle, mlfSum, (ArrayHandle x, ArrayHandle d), (x, d),
        std::string("mlfSum") + (d ? "(x,dim)" : "(x,null)"))
FORWARD(uint8_t, mlfTobool, (ArrayHandle x), (x), "mlfTobool")
FORWARD(int32_t, mclLengthInt, (ArrayHandle x), (x), "mclLengthInt")
FORWARD(ArrayHandle, mclVe, (ArrayHandle x), (x), "mclVe")
FORWARD(ArrayHandle, mlfCreateColonIndex, (void), (), "mlfCreateColonIndex")
FORWARD(ArrayHandle, mclArrayRef1, (ArrayHandle x, ArrayHandle i), (x, i), "mclArrayRef1")
FORWARD(int32_t, mxGetClassID, (ArrayHandle x), (x), "mxGetClassID")
FORWARD(void, mxDestroyArray, (ArrayHandle x), (x), "mxDestroyArray")

LocalFunctionTable* mclSetCurrentLocalFunctionTable(LocalFunctionTable* table) {
  // Called before it is noted, unlike the functions above, because the entry shows the table that
  // was current until now. A switch and its undoing can then be matched: the second passes what
  // the first returned.
  LocalFunctionTable* previous =
      real<LocalFunctionTable* (*)(LocalFunctionTable*)>("mclSetCurrentLocalFunctionTable")(table);
  note("mclSetCurrentLocalFunctionTable(" + pointer(table) + ")->" + pointer(previous));
  return previous;
}

// The real runtime takes the handles after the counts but does not need them.
void mlfEnterNewContext(int32_t nout, int32_t nin, ...) {
  // A variadic list can't be handed on as it stands, so the real function gets the two counts
  // only. The pointer type stays variadic because such calls may use another calling convention.
  note("mlfEnterNewContext(" + std::to_string(nout) + "," + std::to_string(nin) + ")");
  real<void (*)(int32_t, int32_t, ...)>("mlfEnterNewContext")(nout, nin);
}

void mlfRestorePreviousContext(int32_t nout, int32_t nin, ...) {
  note("mlfRestorePreviousContext(" + std::to_string(nout) + "," + std::to_string(nin) + ")");
  real<void (*)(int32_t, int32_t, ...)>("mlfRestorePreviousContext")(nout, nin);
}

}  // extern "C"
