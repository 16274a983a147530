/* Math library of the host: contexts, values, diagnostics, arithmetic and indexing.
 * Every operation the module performs on a value is one of these calls. */
#ifndef RUNTIME_LIBMATLB_H
#define RUNTIME_LIBMATLB_H

#include "libmx.h"

#ifdef __cplusplus
extern "C" {
#endif

struct LocalFunctionTable;

int32_t mclMexLibraryInit(void);
struct LocalFunctionTable* mclSetCurrentLocalFunctionTable(struct LocalFunctionTable* table);

/* Followed by nout values of type ArrayHandle*, then nin values of type ArrayHandle. */
void mlfEnterNewContext(int32_t nout, int32_t nin, ...);
void mlfRestorePreviousContext(int32_t nout, int32_t nin, ...);
ArrayHandle mlfReturnValue(ArrayHandle value);

ArrayHandle mclInitializeString(int32_t length, const char16_t* text);
ArrayHandle mclInitializeDouble(double value);
ArrayHandle mclInitializeComplex(double re, double im);
ArrayHandle mclGetUninitializedArray(void);
ArrayHandle mclCreateEmptyArray(void);
void mclCopyArray(ArrayHandle* slot);
void mlfAssign(ArrayHandle* variable, ArrayHandle value);
void mclAssignAns(ArrayHandle* slot, ArrayHandle value);
ArrayHandle mlfScalar(double value);

void mlfError(ArrayHandle message);
ArrayHandle mlfNWarning(int32_t nargout, ArrayHandle identifier, ArrayHandle message);
ArrayHandle mclValidateError(int32_t kind, const char* name);
uint8_t mclUninitWarning(const char* name);
void mclValidateOutputWarning(const char* output, const char* function);

ArrayHandle mclMinus(ArrayHandle a, ArrayHandle b);
ArrayHandle mclTimes(ArrayHandle a, ArrayHandle b);
ArrayHandle mclMtimes(ArrayHandle a, ArrayHandle b);
ArrayHandle mclMrdivide(ArrayHandle a, ArrayHandle b);
uint8_t mclGtBool(ArrayHandle a, ArrayHandle b);

ArrayHandle mlfFloor(ArrayHandle x);
ArrayHandle mlfAbs(ArrayHandle x);
ArrayHandle mlfExp(ArrayHandle x);
ArrayHandle mlfConj(ArrayHandle x);
ArrayHandle mlfReal(ArrayHandle x);
ArrayHandle mlfImag(ArrayHandle x);
ArrayHandle mlfAtan2(ArrayHandle y, ArrayHandle x);

ArrayHandle mlfAny(ArrayHandle x, ArrayHandle dim);
ArrayHandle mlfSum(ArrayHandle x, ArrayHandle dim);
uint8_t mlfTobool(ArrayHandle x);
int32_t mclLengthInt(ArrayHandle x);
ArrayHandle mclVe(ArrayHandle x);

ArrayHandle mlfCreateColonIndex(void);
ArrayHandle mclArrayRef1(ArrayHandle x, ArrayHandle index);

#ifdef __cplusplus
}
#endif

#endif
