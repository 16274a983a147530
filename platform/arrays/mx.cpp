// libmx: the C interface to arrays. Each function is a thin wrapper over the store.
#include "platform/arrays/runtime.h"

using namespace arrays;

namespace {

// Copies share storage until one side is written (see mclCopyArray), so a double array goes
// through makeWritable before its raw pointer leaves the library. Another class is returned as it
// stands, without that step.
Array& writableDouble(ArrayHandle h, const char* operation) {
  Array& a = deref(h, operation);
  if (a.classId == ClassDouble) makeWritable(a);
  return a;
}

}  // namespace

extern "C" {

int32_t mxGetClassID(ArrayHandle array) {
  return cEdge([&]() -> int32_t { return deref(array, "mxGetClassID").classId; });
}

void mxDestroyArray(ArrayHandle array) {
  cEdge([&] { destroy(array, "mxDestroyArray"); });
}

// Any nonzero complexity asks for an imaginary part. The result is Owned rather than a temporary
// of the open context.
ArrayHandle mxCreateDoubleMatrix(size_t rows, size_t cols, int32_t complexity) {
  return cEdge(
      [&]() -> ArrayHandle { return makeDouble(rows, cols, complexity != 0, Lifetime::Owned); });
}

// Like the other queries of size and class, this reads a field of the Array with no materialize
// call here, unlike mxGetChars.
size_t mxGetM(ArrayHandle array) {
  return cEdge([&]() -> size_t { return deref(array, "mxGetM").rows; });
}
size_t mxGetN(ArrayHandle array) {
  return cEdge([&]() -> size_t { return deref(array, "mxGetN").cols; });
}
uint8_t mxIsComplex(ArrayHandle array) {
  return cEdge([&]() -> uint8_t { return deref(array, "mxIsComplex").isComplex(); });
}
uint8_t mxIsDouble(ArrayHandle array) {
  return cEdge([&]() -> uint8_t { return deref(array, "mxIsDouble").classId == ClassDouble; });
}
uint8_t mxIsChar(ArrayHandle array) {
  return cEdge([&]() -> uint8_t { return deref(array, "mxIsChar").classId == ClassChar; });
}

// The pointer is not const, so even a caller that only reads goes through writableDouble.
double* mxGetPr(ArrayHandle array) {
  return cEdge([&]() -> double* {
    Array& a = writableDouble(array, "mxGetPr");
    return a.re ? a.re->data : nullptr;
  });
}

// Null when the array has no imaginary storage, so callers test the result before using it.
double* mxGetPi(ArrayHandle array) {
  return cEdge([&]() -> double* {
    Array& a = writableDouble(array, "mxGetPi");
    return a.im ? a.im->data : nullptr;
  });
}

// The text becomes one row, 1 by length, with length counted in char16_t units.
ArrayHandle mxCreateString16(size_t length, const char16_t* text) {
  return cEdge([&]() -> ArrayHandle { return makeChars(1, length, text, Lifetime::Owned); });
}

// No makeWritable here: the storage may still be shared with copies, which is why the pointer is
// const.
const char16_t* mxGetChars(ArrayHandle array) {
  return cEdge([&]() -> const char16_t* {
    Array& a = deref(array, "mxGetChars");
    materialize(a);  // like every read of the data (a deferred array is never a char array)
    return a.classId == ClassChar && a.chars ? a.chars->data : nullptr;
  });
}

}  // extern "C"
