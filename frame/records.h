/* The records a host reads from the library: what mexLibrary returns, the function table,
 * the init/term table and the per-module local function tables. Integers are 32 bits; on a
 * 32-bit host every address is 32 bits too. */
#ifndef FRAME_RECORDS_H
#define FRAME_RECORDS_H

#include "runtime/libmx.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*Gateway)(int32_t requestedOutputs, ArrayHandle* outputs, int32_t inputCount,
                        const ArrayHandle* inputs);
typedef void (*ModuleHook)(void);

/* A module's local functions: neither module has any, so both words are 0. */
struct LocalFunctionTable {
  int32_t functionCount;
  const void* functions;
};

struct FunctionEntry {
  const char* name;
  Gateway gateway;
  int32_t maxInputs;
  int32_t maxOutputs;
  struct LocalFunctionTable* localFunctions;
};

struct InitTermEntry {
  ModuleHook init;
  ModuleHook term;
};

struct LibraryInfo {
  int32_t version;
  int32_t functionCount;
  const struct FunctionEntry* functions;
  uint32_t reserved[4]; /* 0; the host's to define */
  int32_t initTermCount;
  const struct InitTermEntry* initTerms;
};

typedef struct LocalFunctionTable LocalFunctionTable;
typedef struct FunctionEntry FunctionEntry;
typedef struct InitTermEntry InitTermEntry;
typedef struct LibraryInfo LibraryInfo;

#ifdef __cplusplus
}
static_assert(sizeof(void*) != 4 || sizeof(LibraryInfo) == 36, "LibraryInfo is 9 words");
static_assert(sizeof(void*) != 4 || sizeof(FunctionEntry) == 20, "FunctionEntry is 5 words");
static_assert(sizeof(void*) != 4 || sizeof(InitTermEntry) == 8, "InitTermEntry is 2 words");
static_assert(sizeof(void*) != 4 || sizeof(LocalFunctionTable) == 8, "2 words");
#endif

#endif
