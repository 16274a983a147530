/* Math library of the host: contexts, values, diagnostics, arithmetic and indexing.
 * Every operation the module performs on a value is one of these calls.
 *
 * Ownership, once per function:
 *   [temp]     returns a temporary of the open context: it is destroyed when that context
 *              closes (mlfRestorePreviousContext) unless it was assigned first (mlfAssign
 *              claims it). Made with no context open, it is the caller's own, as [new].
 *   [new]      returns an array that is the caller's own: it lives until mxDestroyArray.
 *   [takes]    takes over a slot: the slot's old value is destroyed when the slot owned it
 *              (a live array that is neither a temporary nor the new value), and the new value
 *              becomes the slot's, claimed from its context if it was a temporary.
 *   [same]     checks its argument and returns that same handle; ownership does not change.
 *   [reads]    only checks its arguments and reads them, or changes runtime state; it returns
 *              a plain value or nothing and makes no array.
 *   [noreturn] never returns normally: it raises an error.
 * Every function, whatever its mark, raises an error instead of returning when an operand is
 * a null, destroyed, foreign or garbage handle (invalidHandle; where "null allowed" is noted,
 * null passes), of the wrong kind or size (badOperand, sizeMismatch), the uninitialized value
 * given to an operation (uninitializedOperand), or when memory runs out (outOfMemory). A raised
 * error unwinds to the host's call boundary: nothing after the call runs, the host puts the
 * contexts and the local function table back and destroys every array the call made and did not
 * deliver. Beyond what [takes] and mclCopyArray say, no call modifies or destroys an array it is
 * given. */
#ifndef RUNTIME_LIBMATLB_H
#define RUNTIME_LIBMATLB_H

#include "libmx.h"

#ifdef __cplusplus
extern "C" {
#endif

struct LocalFunctionTable;

int32_t mclMexLibraryInit(void); /* [reads] returns 0 */
/* [reads] makes `table` current and returns the previous one; the tables stay the module's. */
struct LocalFunctionTable* mclSetCurrentLocalFunctionTable(struct LocalFunctionTable* table);

/* Followed by nout values of type ArrayHandle*, then nin values of type ArrayHandle.
 * [reads] mlfEnterNewContext opens a context; the handles are not taken over.
 * [reads] mlfRestorePreviousContext closes the innermost one and destroys its temporaries
 * that were not claimed; with no context open it raises contextMisuse. */
void mlfEnterNewContext(int32_t nout, int32_t nin, ...);
void mlfRestorePreviousContext(int32_t nout, int32_t nin, ...);
ArrayHandle mlfReturnValue(ArrayHandle value); /* [same] (null allowed) */

ArrayHandle mclInitializeString(int32_t length, const char16_t* text); /* [new] 1-by-length */
ArrayHandle mclInitializeDouble(double value);                         /* [new] */
ArrayHandle mclInitializeComplex(double re, double im);                /* [new] */
/* [same] The one shared uninitialized value: nobody owns it, and destroying it does nothing. */
ArrayHandle mclGetUninitializedArray(void);
ArrayHandle mclCreateEmptyArray(void); /* [temp] 0-by-0 double */
/* *slot becomes a [new] copy of the array it held (sharing its storage until one of them is
 * written); the array it held is left as it was, still its owner's. Null and the
 * uninitialized value are left in place. */
void mclCopyArray(ArrayHandle* slot);
void mlfAssign(ArrayHandle* variable, ArrayHandle value); /* [takes] (null: the slot is emptied) */
void mclAssignAns(ArrayHandle* slot, ArrayHandle value);  /* [takes] as mlfAssign */
ArrayHandle mlfScalar(double value);                      /* [temp] */

/* [noreturn] Raises the module's error (category "error") with the text of `message`, a char
 * array; the host gets that text exactly. */
void mlfError(ArrayHandle message);
/* [temp] Raises a warning with the text of `message` (category: the text of `identifier`, or
 * "warning" for null) and goes on; returns an empty array. */
ArrayHandle mlfNWarning(int32_t nargout, ArrayHandle identifier, ArrayHandle message);
/* [noreturn] Raises undefinedArgument (kind 0: an input the caller did not supply) or
 * undefinedLocal (a local read before it is assigned), naming `name`. Declared to return a
 * value only so that it can stand where one is expected. */
ArrayHandle mclValidateError(int32_t kind, const char* name);
/* [reads] Warns that `name` is read uninitialized; returns 1 when the read goes on with an
 * empty array, 0 when it goes on with the uninitialized value. */
uint8_t mclUninitWarning(const char* name);
void mclValidateOutputWarning(const char* output, const char* function); /* [reads] warns */

/* Arithmetic: each result is [temp]; the truth tests [reads]. */
ArrayHandle mclMinus(ArrayHandle a, ArrayHandle b);
ArrayHandle mclTimes(ArrayHandle a, ArrayHandle b);
ArrayHandle mclMtimes(ArrayHandle a, ArrayHandle b);
ArrayHandle mclMrdivide(ArrayHandle a, ArrayHandle b);
uint8_t mclGtBool(ArrayHandle a, ArrayHandle b);

/* Element-wise functions and reductions: each result is [temp]. */
ArrayHandle mlfFloor(ArrayHandle x);
ArrayHandle mlfAbs(ArrayHandle x);
ArrayHandle mlfExp(ArrayHandle x);
ArrayHandle mlfConj(ArrayHandle x);
ArrayHandle mlfReal(ArrayHandle x);
ArrayHandle mlfImag(ArrayHandle x);
ArrayHandle mlfAtan2(ArrayHandle y, ArrayHandle x);

ArrayHandle mlfAny(ArrayHandle x, ArrayHandle dim);
ArrayHandle mlfSum(ArrayHandle x, ArrayHandle dim);
uint8_t mlfTobool(ArrayHandle x);    /* [reads] */
int32_t mclLengthInt(ArrayHandle x); /* [reads] raises lengthOverflow past 2^31-1 */
ArrayHandle mclVe(ArrayHandle x);    /* [same] (null allowed) */

/* [same] The one shared colon index: nobody owns it, and destroying it does nothing. */
ArrayHandle mlfCreateColonIndex(void);
ArrayHandle mclArrayRef1(ArrayHandle x, ArrayHandle index); /* [temp] */

#ifdef __cplusplus
}
#endif

#endif
