// A module with a function named sinusfit that shows sinusfit::fit the paths the real module
// never takes with positions 0..N-1: it warns on every call, answers A = frq and phi = -frq
// (so the test sees the angular frequency it was given) and raises an error for frq > 1.
#include "frame/records.h"
#include "runtime/libmatlb.h"

#if defined(_WIN32)
#define REFUSING_EXPORT __declspec(dllexport)
#else
#define REFUSING_EXPORT __attribute__((visibility("default")))
#endif

namespace {

ArrayHandle refusal = nullptr;
ArrayHandle caution = nullptr;

ArrayHandle text(const char16_t* t) {
  int32_t n = 0;
  while (t[n]) ++n;
  return mclInitializeString(n, t);
}

ArrayHandle owned(double v) {
  ArrayHandle h = nullptr;
  mlfAssign(&h, mlfScalar(v));
  return h;
}

void init() {
  refusal = text(u"refusing: the frequency is above 1 rad per sample");
  caution = text(u"refusing: every call warns");
}

void term() {
  mxDestroyArray(refusal);
  mxDestroyArray(caution);
  refusal = caution = nullptr;
}

void gateway(int32_t, ArrayHandle* out, int32_t nin, const ArrayHandle* in) {
  mlfEnterNewContext(0, 0);
  mlfNWarning(0, nullptr, caution);
  double w = nin == 3 ? mxGetPr(in[2])[0] : 0;
  if (w > 1) mlfError(refusal);
  mlfRestorePreviousContext(0, 0);
  out[0] = owned(w);
  out[1] = owned(-w);
}

LocalFunctionTable locals = {0, nullptr};
FunctionEntry functions[] = {{"sinusfit", gateway, 3, 2, &locals}};
InitTermEntry hooks[] = {{init, term}};
LibraryInfo info = {1, 1, functions, {0, 0, 0, 0}, 1, hooks};

}  // namespace

extern "C" REFUSING_EXPORT const LibraryInfo* mexLibrary(void) {
  mclMexLibraryInit();
  return &info;
}
