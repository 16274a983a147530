/* Array library of the host: the class of an array, its storage and its destruction.
 * The module itself calls only mxGetClassID and mxDestroyArray; hosts use the rest. */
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

int32_t mxGetClassID(ArrayHandle array);
void mxDestroyArray(ArrayHandle array);

ArrayHandle mxCreateDoubleMatrix(size_t rows, size_t cols, int32_t complexity);
size_t mxGetM(ArrayHandle array);
size_t mxGetN(ArrayHandle array);
uint8_t mxIsComplex(ArrayHandle array);
uint8_t mxIsDouble(ArrayHandle array);
uint8_t mxIsChar(ArrayHandle array);
double* mxGetPr(ArrayHandle array);
double* mxGetPi(ArrayHandle array);
ArrayHandle mxCreateString16(size_t length, const char16_t* text);
const char16_t* mxGetChars(ArrayHandle array);

#ifdef __cplusplus
}
#endif

#endif
