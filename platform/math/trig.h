// Sine and cosine in double precision, the same bits on every platform: exact argument
// reduction (in three exact pieces of pi/2 up to 2^20 * pi/2, with the bits of 2/pi beyond) and
// polynomial kernels on [-pi/4, pi/4] evaluated in a way that keeps the error under one ulp.
// The C runtimes of some platforms (mingw's on Windows) are far less accurate than this.
#pragma once

namespace sinusfit::math {

double sin(double x);
double cos(double x);

}  // namespace sinusfit::math
