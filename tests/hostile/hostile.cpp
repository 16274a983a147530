// Modules that misbehave on purpose, to show that the host reports each fault instead of
// trusting it. One source, built once per fault: HOSTILE_FAULT names what the module's records
// or initialisers get wrong. The module built with `none` has sound records; its functions
// misbehave at call time instead, one fault each.
//
// A test process may export `void hostileProbe(const char* event)`: the functions that
// report progress (slow, reenters, overlap) call it, so that a test can act from inside a call.
#include <algorithm>

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "frame/records.h"
#include "platform/host/dynlib.h"
#include "runtime/libmatlb.h"

#if defined(_WIN32)
#define HOSTILE_EXPORT __declspec(dllexport)
#else
#define HOSTILE_EXPORT __attribute__((visibility("default")))
#endif

namespace {

enum class Fault {
  none,
  twin,  // a second module like `none`, for calls into two modules at once
  noEntry,
  entryThrows,
  nullInfo,
  infoOutside,
  infoMisaligned,
  version0,
  version2,
  noFunctions,
  negativeFunctionCount,
  hugeFunctionCount,
  negativeInitTermCount,
  hugeInitTermCount,
  nullFunctionTable,
  functionTableOutside,
  functionTableMisaligned,
  nullName,
  nameOutside,
  nameUnterminated,
  nameInvalid,
  nameTwice,
  nullGateway,
  gatewayInData,
  gatewayOutside,
  negativeInputs,
  hugeOutputs,
  nullLocalFunctions,
  nullInitTermTable,
  initTermTableMisaligned,
  nullInitHook,
  termHookOutside,
  initFails,
  initThrows,
  termFails,
  shapeshifter,
};
constexpr Fault fault = Fault::HOSTILE_FAULT;

using Probe = void (*)(const char*);
void probe(const char* event) {
  static auto p = reinterpret_cast<Probe>(mexhost::dynlib::anySymbol("hostileProbe"));
  if (p) p(event);
}

ArrayHandle text(const char16_t* t) {
  int32_t n = 0;
  while (t[n]) ++n;
  return mclInitializeString(n, t);
}

// A scalar the caller owns.
ArrayHandle owned(double v) {
  ArrayHandle h = nullptr;
  mlfAssign(&h, mlfScalar(v));
  return h;
}

ArrayHandle refusal = nullptr;     // the text of `raises`
ArrayHandle caution = nullptr;     // the text of `warns`
ArrayHandle constant = nullptr;    // delivered by `deliversConstant`
ArrayHandle firstValue = nullptr;  // made by the first initialiser of the initFails module
LocalFunctionTable otherTable = {0, nullptr};

// --- Functions of the `none` module: (nargout, outputs, nargin, inputs) ---

// One scalar per requested output: 1, 2, ...
void fine(int32_t nout, ArrayHandle* out, int32_t, const ArrayHandle*) {
  for (int32_t k = 0; k < (nout < 1 ? 1 : nout); ++k) out[k] = owned(k + 1);
}
void raises(int32_t, ArrayHandle*, int32_t, const ArrayHandle*) {
  mlfEnterNewContext(0, 0);
  mlfScalar(1);
  mlfError(refusal);
}
void raisesNull(int32_t, ArrayHandle*, int32_t, const ArrayHandle*) {
  mlfError(nullptr);
}
void throwsStd(int32_t, ArrayHandle*, int32_t, const ArrayHandle*) {
  owned(1);
  throw std::runtime_error("hostile: a C++ exception from the gateway");
}
void throwsInt(int32_t, ArrayHandle*, int32_t, const ArrayHandle*) {
  throw 7;
}
void throwsBadAlloc(int32_t, ArrayHandle*, int32_t, const ArrayHandle*) {
  throw std::bad_alloc();
}
void garbage(int32_t, ArrayHandle* out, int32_t, const ArrayHandle*) {
  out[0] = reinterpret_cast<ArrayHandle>(uintptr_t{0x5eed0badu});
}
void destroyed(int32_t, ArrayHandle* out, int32_t, const ArrayHandle*) {
  out[0] = owned(1);
  mxDestroyArray(out[0]);
}
// The host provides as many output slots as requested (and as declared), so these write a
// second one only when two are requested.
void twice(int32_t nout, ArrayHandle* out, int32_t, const ArrayHandle*) {
  out[0] = owned(1);
  if (nout >= 2) out[1] = out[0];
}
void uninitializedTwice(int32_t nout, ArrayHandle* out, int32_t, const ArrayHandle*) {
  out[0] = mclGetUninitializedArray();
  if (nout >= 2) out[1] = out[0];
}
void leaks(int32_t, ArrayHandle* out, int32_t, const ArrayHandle*) {
  for (int k = 0; k < 10; ++k) mxCreateDoubleMatrix(1, 1, 0);
  out[0] = owned(1);
}
// Delivers a temporary of a context it never closes.
void leavesContext(int32_t, ArrayHandle* out, int32_t, const ArrayHandle*) {
  mlfEnterNewContext(0, 0);
  out[0] = mlfScalar(7);
}
void extraRestore(int32_t, ArrayHandle*, int32_t, const ArrayHandle*) {
  mlfRestorePreviousContext(0, 0);
}
void switchesTable(int32_t, ArrayHandle* out, int32_t, const ArrayHandle*) {
  mclSetCurrentLocalFunctionTable(&otherTable);
  out[0] = owned(1);
}
void destroysInput(int32_t, ArrayHandle* out, int32_t nin, const ArrayHandle* in) {
  if (nin > 0) mxDestroyArray(in[0]);
  out[0] = owned(1);
}
void deliversInput(int32_t, ArrayHandle* out, int32_t nin, const ArrayHandle* in) {
  out[0] = nin > 0 ? in[0] : nullptr;
}
void deliversConstant(int32_t, ArrayHandle* out, int32_t, const ArrayHandle*) {
  out[0] = constant;
}
void lengthOf(int32_t, ArrayHandle* out, int32_t nin, const ArrayHandle* in) {
  out[0] = owned(mclLengthInt(nin > 0 ? in[0] : nullptr));
}
// A rows-by-1 array, rows the first input's value.
void allocates(int32_t, ArrayHandle* out, int32_t nin, const ArrayHandle* in) {
  ArrayHandle rows = nin > 0 ? in[0] : nullptr;
  mlfEnterNewContext(0, 0);
  ArrayHandle one = mlfScalar(1);
  double n = mxGetPr(mlfAbs(rows))[0];
  ArrayHandle result = nullptr;
  mlfAssign(&result, mclTimes(one, one));
  mxDestroyArray(result);
  // Clamped to what size_t holds, so that on 32 bits too the request is huge, not wrapped.
  double largest = static_cast<double>(std::numeric_limits<size_t>::max() / 2);
  result = mxCreateDoubleMatrix(n >= 0 && n < 1e15 ? static_cast<size_t>(std::min(n, largest)) : 0,
                                1, 0);
  mlfRestorePreviousContext(0, 0);
  out[0] = result;
}
void warns(int32_t, ArrayHandle* out, int32_t, const ArrayHandle*) {
  mlfEnterNewContext(0, 0);
  mlfNWarning(0, nullptr, caution);
  mlfRestorePreviousContext(0, 0);
  out[0] = owned(1);
}
// Tells the test where it is, so that the test can act while the call is in progress.
void slow(int32_t, ArrayHandle* out, int32_t, const ArrayHandle*) {
  probe("enter");
  out[0] = owned(1);
  probe("exit");
}
void reenters(int32_t, ArrayHandle* out, int32_t, const ArrayHandle*) {
  probe("reenter");
  out[0] = owned(1);  // the module's code runs on after the host returns to it
}
// Two calls inside this at once would find `inside` set; the runtime work in between gives a
// second thread every chance to get in. The probe sees calls into other modules too.
int inside = 0;
int overlaps = 0;
void overlap(int32_t, ArrayHandle* out, int32_t, const ArrayHandle*) {
  probe("enter");
  if (inside++ != 0) ++overlaps;
  mlfEnterNewContext(0, 0);
  ArrayHandle a = mxCreateDoubleMatrix(64, 1, 0);
  for (int k = 0; k < 20; ++k) mlfSum(mclTimes(a, mlfScalar(k)), nullptr);
  mxDestroyArray(a);
  mlfRestorePreviousContext(0, 0);
  out[0] = owned(overlaps);
  if (--inside != 0) ++overlaps;
  probe("exit");
}

void initGood() {
  refusal = text(u"hostile: the gateway refuses");
  caution = text(u"hostile: careful");
  constant = owned(42);
}
void termGood() {
  mxDestroyArray(constant);
  mxDestroyArray(caution);
  mxDestroyArray(refusal);
}
void initFirst() {
  firstValue = owned(1);
}
void termFirst() {
  mxDestroyArray(firstValue);
  firstValue = nullptr;
}
void initRefuses() {
  mlfEnterNewContext(0, 0);
  owned(2);
  ArrayHandle m = text(u"hostile: the second initialiser refuses");
  mlfError(m);
}
void initThrowsStd() {
  throw std::runtime_error("hostile: the initialiser throws");
}
void termRefuses() {
  mlfError(nullptr);
}

LocalFunctionTable locals[32];
FunctionEntry functions[32];
InitTermEntry hooks[2];
LibraryInfo info;
alignas(16) unsigned char spare[sizeof(LibraryInfo) + sizeof(FunctionEntry) * 2 + 16];
char unterminated[100];

// Records placed outside the module, freed when the module is unloaded.
struct Outside {
  LibraryInfo* info = nullptr;
  FunctionEntry* functions = nullptr;
  char* name = nullptr;
  ~Outside() {
    delete info;
    delete[] functions;
    delete[] name;
  }
} outside;

int32_t add(const char* name, Gateway gateway, int32_t inputs, int32_t outputs) {
  int32_t row = info.functionCount++;
  functions[row] = {name, gateway, inputs, outputs, &locals[row]};
  return row;
}

// --- The shapeshifter: records laid out from bytes a fuzzer hands to hostileShape ---

struct Named {
  const char* name;
  Gateway gateway;
};
constexpr Named gateways[] = {
    {"fine", fine},
    {"raises", raises},
    {"raisesNull", raisesNull},
    {"throwsStd", throwsStd},
    {"throwsInt", throwsInt},
    {"throwsBadAlloc", throwsBadAlloc},
    {"garbage", garbage},
    {"destroyed", destroyed},
    {"twice", twice},
    {"uninitializedTwice", uninitializedTwice},
    {"leaks", leaks},
    {"leavesContext", leavesContext},
    {"extraRestore", extraRestore},
    {"switchesTable", switchesTable},
    {"destroysInput", destroysInput},
    {"deliversInput", deliversInput},
    {"deliversConstant", deliversConstant},
    {"lengthOf", lengthOf},
    {"allocates", allocates},
    {"warns", warns},
    {"slow", slow},
    {"reenters", reenters},
    {"overlap", overlap},
};
constexpr int gatewayCount = sizeof gateways / sizeof gateways[0];

const InitTermEntry hookChoices[] = {
    {initGood, termGood},      {initFirst, termFirst},   {initRefuses, termGood},
    {initThrowsStd, termGood}, {initFirst, termRefuses},
};

// Every record the shapeshifter lays out lies in this one arena, at the start, so that a host
// reading as far as a count says stays inside it.
alignas(16) unsigned char arena[1 << 18];
unsigned char shapeBytes[4096];
std::size_t shapeSize = 0, shapeAt = 0;

unsigned next() {
  return shapeAt < shapeSize ? shapeBytes[shapeAt++] : 0;
}
int32_t next32() {
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) v = v << 8 | next();
  return static_cast<int32_t>(v);
}
int32_t count(int32_t usual) {
  switch (next() % 8) {
    case 5:
      return 0;
    case 6:
      return -1 - static_cast<int32_t>(next() % 3);
    case 7:
      return next() % 2 ? next32() : 4096 + static_cast<int32_t>(next());
    default:
      return usual;
  }
}
void* elsewhere() {
  return mexhost::dynlib::anySymbol("mxGetClassID");  // code of another library
}

const LibraryInfo* shape() {
  shapeAt = 0;
  std::memset(arena, 0, sizeof arena);
  // The arena: [info][function rows][init/term rows][local tables][names]
  auto* base = arena + 64;
  auto* rows = reinterpret_cast<FunctionEntry*>(base);
  auto* hookRows = reinterpret_cast<InitTermEntry*>(base + 40 * sizeof(FunctionEntry));
  auto* tables = reinterpret_cast<LocalFunctionTable*>(hookRows + 8);
  auto* names = reinterpret_cast<char*>(tables + 40);
  auto* lib = reinterpret_cast<LibraryInfo*>(arena);
  *lib = LibraryInfo{1, 0, rows, {0, 0, 0, 0}, 1, hookRows};
  switch (next() % 16) {
    case 1:
      lib->version = next() % 2 ? 2 : next32();
      break;
    case 2:
      lib->reserved[next() % 4] = next32();
      break;
    default:
      break;
  }
  int32_t functionCount = count(1 + static_cast<int32_t>(next() % 6));
  lib->functionCount = functionCount;
  for (int32_t row = 0; row < 32 && row < functionCount; ++row) {
    FunctionEntry& e = rows[row];
    unsigned which = next();
    const Named& g = gateways[which % gatewayCount];
    char* name = names + row * 128;  // the gateway's name and the row's letter: unique
    std::size_t length = std::strlen(g.name);
    std::memcpy(name, g.name, length);
    name[length] = static_cast<char>('A' + row % 26);
    e = {name, g.gateway, static_cast<int32_t>(next() % 5), static_cast<int32_t>(next() % 5),
         &tables[row]};
    switch (next() % 24) {
      case 0:
        e.name = nullptr;
        break;
      case 1:
        e.name = static_cast<const char*>(elsewhere());
        break;
      case 2:
        std::memset(name, 'a', 100);
        break;
      case 3: {  // a name from the input, terminated where it says
        std::size_t n = next() % 80;
        for (std::size_t k = 0; k < n; ++k) name[k] = static_cast<char>(next());
        name[n] = 0;
        break;
      }
      case 4:
        e.name = rows[0].name;
        break;
      case 5:
        e.gateway = nullptr;
        break;
      case 6:
        e.gateway = reinterpret_cast<Gateway>(arena);
        break;
      case 7:
        e.gateway = reinterpret_cast<Gateway>(elsewhere());
        break;
      case 8:
        e.maxInputs = count(1);
        break;
      case 9:
        e.maxOutputs = count(1);
        break;
      case 10:
        e.localFunctions = nullptr;
        break;
      case 11:
        e.localFunctions = static_cast<LocalFunctionTable*>(elsewhere());
        break;
      default:
        break;
    }
  }
  int32_t hookCount = count(1 + static_cast<int32_t>(next() % 2));
  lib->initTermCount = hookCount;
  for (int32_t k = 0; k < 8 && k < hookCount; ++k) {
    hookRows[k] = hookChoices[next() % 5];
    switch (next() % 12) {
      case 0:
        hookRows[k].init = nullptr;
        break;
      case 1:
        hookRows[k].term = reinterpret_cast<ModuleHook>(elsewhere());
        break;
      case 2:
        hookRows[k].init = reinterpret_cast<ModuleHook>(arena);
        break;
      default:
        break;
    }
  }
  switch (next() % 16) {
    case 1:
      lib->functions = nullptr;
      break;
    case 2:
      lib->initTerms = nullptr;
      break;
    case 3:
      lib->functions = reinterpret_cast<const FunctionEntry*>(base + 1 + next() % 7);
      break;
    case 4:
      lib->functions = static_cast<const FunctionEntry*>(elsewhere());
      break;
    default:
      break;
  }
  switch (next() % 16) {
    case 1:
      return nullptr;
    case 2:
      std::memmove(arena + 1, arena, sizeof(LibraryInfo));
      return reinterpret_cast<const LibraryInfo*>(arena + 1);
    case 3:
      return static_cast<const LibraryInfo*>(elsewhere());
    case 4:
      throw std::runtime_error("hostile: mexLibrary throws");
    default:
      return lib;
  }
}

}  // namespace

// The shapeshifter's next records, laid out from these bytes by its next mexLibrary.
extern "C" HOSTILE_EXPORT void hostileShape(const unsigned char* bytes, std::size_t size) {
  shapeSize = size < sizeof shapeBytes ? size : sizeof shapeBytes;
  if (shapeSize) std::memcpy(shapeBytes, bytes, shapeSize);
}

// HOSTILE_ENTRY is mexLibrary, or another name for the module that lacks it.
extern "C" HOSTILE_EXPORT const LibraryInfo* HOSTILE_ENTRY(void) {
  mclMexLibraryInit();
  if constexpr (fault == Fault::shapeshifter) return shape();
  info = LibraryInfo{1, 0, functions, {0, 0, 0, 0}, 1, hooks};
  hooks[0] = {initGood, termGood};
  if constexpr (fault == Fault::none || fault == Fault::twin) {
    add("fine", fine, 4, 4);
    add("raises", raises, 0, 1);
    add("raisesNull", raisesNull, 0, 1);
    add("throwsStd", throwsStd, 0, 1);
    add("throwsInt", throwsInt, 0, 1);
    add("throwsBadAlloc", throwsBadAlloc, 0, 1);
    add("garbage", garbage, 0, 1);
    add("destroyed", destroyed, 0, 1);
    add("twice", twice, 0, 2);
    add("uninitializedTwice", uninitializedTwice, 0, 2);
    add("leaks", leaks, 0, 1);
    add("leavesContext", leavesContext, 0, 1);
    add("extraRestore", extraRestore, 0, 1);
    add("switchesTable", switchesTable, 0, 1);
    add("destroysInput", destroysInput, 1, 1);
    add("deliversInput", deliversInput, 1, 1);
    add("deliversConstant", deliversConstant, 0, 1);
    add("lengthOf", lengthOf, 1, 1);
    add("allocates", allocates, 1, 1);
    add("warns", warns, 0, 1);
    add("slow", slow, 0, 1);
    add("reenters", reenters, 0, 1);
    add("overlap", overlap, 0, 1);
    return &info;
  }
  add("fine", fine, 4, 4);
  add("raises", raises, 0, 1);
  switch (fault) {
    case Fault::entryThrows:
      throw std::runtime_error("hostile: mexLibrary throws");
    case Fault::nullInfo:
      return nullptr;
    case Fault::infoOutside:
      delete outside.info;
      outside.info = new LibraryInfo(info);  // on the heap, not in the module
      return outside.info;
    case Fault::infoMisaligned:
      std::memcpy(spare + 1, &info, sizeof info);
      return reinterpret_cast<const LibraryInfo*>(spare + 1);
    case Fault::version0:
      info.version = 0;
      break;
    case Fault::version2:
      info.version = 2;
      break;
    case Fault::noFunctions:
      info.functionCount = 0;
      break;
    case Fault::negativeFunctionCount:
      info.functionCount = -1;
      break;
    case Fault::hugeFunctionCount:
      info.functionCount = INT32_MAX;
      break;
    case Fault::negativeInitTermCount:
      info.initTermCount = -2;
      break;
    case Fault::hugeInitTermCount:
      info.initTermCount = 1 << 20;
      break;
    case Fault::nullFunctionTable:
      info.functions = nullptr;
      break;
    case Fault::functionTableOutside:
      delete[] outside.functions;
      outside.functions = new FunctionEntry[2]{functions[0], functions[1]};
      info.functions = outside.functions;
      break;
    case Fault::functionTableMisaligned:
      std::memcpy(spare + 3, functions, 2 * sizeof(FunctionEntry));
      info.functions = reinterpret_cast<const FunctionEntry*>(spare + 3);
      break;
    case Fault::nullName:
      functions[1].name = nullptr;
      break;
    case Fault::nameOutside:
      delete[] outside.name;
      outside.name = new char[8]{'o', 'u', 't', 's', 'i', 'd', 'e', 0};
      functions[1].name = outside.name;
      break;
    case Fault::nameUnterminated:
      std::memset(unterminated, 'a', sizeof unterminated);
      functions[1].name = unterminated;
      break;
    case Fault::nameInvalid:
      functions[1].name = "two words";
      break;
    case Fault::nameTwice:
      functions[1].name = "fine";
      break;
    case Fault::nullGateway:
      functions[1].gateway = nullptr;
      break;
    case Fault::gatewayInData:
      functions[1].gateway = reinterpret_cast<Gateway>(&info);
      break;
    case Fault::gatewayOutside:
      functions[1].gateway = reinterpret_cast<Gateway>(mexhost::dynlib::anySymbol("mxGetClassID"));
      break;
    case Fault::negativeInputs:
      functions[1].maxInputs = -1;
      break;
    case Fault::hugeOutputs:
      functions[1].maxOutputs = 1 << 20;
      break;
    case Fault::nullLocalFunctions:
      functions[1].localFunctions = nullptr;
      break;
    case Fault::nullInitTermTable:
      info.initTerms = nullptr;
      break;
    case Fault::initTermTableMisaligned:
      std::memcpy(spare + 5, hooks, sizeof(InitTermEntry));
      info.initTerms = reinterpret_cast<const InitTermEntry*>(spare + 5);
      break;
    case Fault::nullInitHook:
      hooks[0].init = nullptr;
      break;
    case Fault::termHookOutside:
      hooks[0].term = reinterpret_cast<ModuleHook>(mexhost::dynlib::anySymbol("mclMexLibraryInit"));
      break;
    case Fault::initFails:
      info.initTermCount = 2;
      hooks[0] = {initFirst, termFirst};
      hooks[1] = {initRefuses, termGood};
      break;
    case Fault::initThrows:
      hooks[0] = {initThrowsStd, termGood};
      break;
    case Fault::termFails:
      hooks[0] = {initFirst, termRefuses};
      break;
    default:
      break;
  }
  return &info;
}
