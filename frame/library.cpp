// The library's only export and the records it hands to the host. Everything here is static
// data laid down at link time: nothing runs when the library is loaded.
#include "frame/records.h"
#include "functions/angle.h"
#include "functions/sinusfit.h"
#include "runtime/libmatlb.h"

namespace {

const FunctionEntry functionTable[] = {
    sinusfitFunctionEntry,
    angleFunctionEntry,
};

const InitTermEntry initTermTable[] = {
    sinusfitInitTermEntry,
    angleInitTermEntry,
};

const LibraryInfo libraryInfo = {
    1,
    sizeof functionTable / sizeof functionTable[0],
    functionTable,
    {0, 0, 0, 0},
    sizeof initTermTable / sizeof initTermTable[0],
    initTermTable,
};

}  // namespace

// The only export: on Windows the module's .def file names it, elsewhere its visibility does.
#if defined(_WIN32)
#define MODULE_EXPORT
#else
#define MODULE_EXPORT __attribute__((visibility("default")))
#endif

extern "C" MODULE_EXPORT const LibraryInfo* mexLibrary(void) {
  mclMexLibraryInit();
  return &libraryInfo;
}
