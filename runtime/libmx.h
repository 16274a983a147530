/* Array library of the host: the class of an array, its storage and its destruction.
 * The module itself calls only mxGetClassID and mxDestroyArray; hosts use the rest.
 *
 * Ownership, once per function (the same marks as in libmatlb.h):
 *   [new]   returns an array that is the caller's own: it lives until mxDestroyArray.
 *   [reads] only checks the handle and reads; ownership does not change.
 *   [frees] destroys its argument.
 * Every function raises an error instead of returning when it is given a null, destroyed,
 * foreign or garbage handle (category invalidHandle; mxDestroyArray takes null) or cannot
 * allocate (outOfMemory); the error unwinds to the host's call boundary, so nothing after the
 * call runs. */
#ifndef RUNTIME_LIBMX_H
#define RUNTIME_LIBMX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
extern "C" {
#else
typedef uint16_t char16_t;
#endif

/* An opaque handle to a host array; null stands for an absent value. */
typedef struct ArrayTag* ArrayHandle;

/* Class IDs. 0 is the uninitialized value; the others are this runtime's. */
enum { ClassUninitialized = 0, ClassDouble = 1, ClassChar = 2, ClassColonIndex = 3 };

int32_t mxGetClassID(ArrayHandle array); /* [reads] */
/* [frees] any live array, a temporary included; null and the shared values (the uninitialized
 * value, the colon index): nothing.
 * Destroying an array twice is an invalidHandle error. */
void mxDestroyArray(ArrayHandle array);

ArrayHandle mxCreateDoubleMatrix(size_t rows, size_t cols, int32_t complexity); /* [new] zeros */
size_t mxGetM(ArrayHandle array);                                               /* [reads] */
size_t mxGetN(ArrayHandle array);                                               /* [reads] */
uint8_t mxIsComplex(ArrayHandle array);                                         /* [reads] */
uint8_t mxIsDouble(ArrayHandle array);                                          /* [reads] */
uint8_t mxIsChar(ArrayHandle array);                                            /* [reads] */
/* [reads] The array's data, column-major, for writing: storage it shared with copies or
 * borrowed from a host is copied first, so writes reach this array alone. The pointer stays
 * the array's (never free it) and is valid until the array is destroyed. Null for a part the
 * array does not have (the imaginary part of a real array, any part of a non-double). */
double* mxGetPr(ArrayHandle array);
double* mxGetPi(ArrayHandle array);
ArrayHandle mxCreateString16(size_t length, const char16_t* text); /* [new] 1-by-length, copied */
/* [reads] The character codes, column-major, valid until the array is destroyed; null for an
 * array that is not char. */
const char16_t* mxGetChars(ArrayHandle array);

#ifdef __cplusplus
}
#endif

#endif
