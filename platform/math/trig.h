// sin, cos, exp, atan2 and hypot in double precision, the same bits on every platform and
// within 1 ulp of the correctly rounded result: one lane of the functions of lanes.h (exact
// argument reduction for sin and cos, in pieces of pi/2 up to 2^26 * 1.5 and from the bits of
// 2/pi beyond; polynomial kernels with the roundings that matter carried in two parts). The C
// runtimes of some platforms (mingw's on Windows) are far less accurate than this.
#pragma once

namespace sinusfit::math {

double sin(double x);
double cos(double x);
double exp(double x);
double atan2(double y, double x);
double hypot(double x, double y);

}  // namespace sinusfit::math
