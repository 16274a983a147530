// Windows only: the C runtime's sin, cos and sincos (x87 instructions, whose reduction of large
// arguments is far from exact) replaced by this library's, in each binary linked with this
// object. exp, atan2 and hypot there are already within an ulp.
#include "platform/math/trig.h"

extern "C" double sin(double x) {
  return sinusfit::math::sin(x);
}

extern "C" double cos(double x) {
  return sinusfit::math::cos(x);
}

// What the compiler makes of a sin and a cos of one argument, and what the C library's complex
// functions call.
extern "C" void sincos(double x, double* s, double* c) {
  *s = sinusfit::math::sin(x);
  *c = sinusfit::math::cos(x);
}
