// Octave's own values behind its MEX arguments, read in place. Kept apart from bridge.cpp:
// Octave's C++ headers declare the class mxArray, which mex.h names as an opaque type of its own.
#pragma once

#include <cstddef>

namespace octavebridge {

// A full real double matrix or scalar of at most two dimensions, as Octave holds it: its shape
// and its data, which stays Octave's and is valid while the argument is. False for any other
// kind of value, which the MEX interface then reads (a range, a lazy index or a diagonal
// matrix, which it converts, as much as a refused argument). For these plain values the MEX
// queries cost far more: the data pointer and the dimensions each go into a record of Octave's
// for the call (an allocation each, freed with the call), and the dimensions are copied twice.
bool realMatrixInPlace(const void* argument, std::size_t& rows, std::size_t& cols,
                       const double*& data) noexcept;

}  // namespace octavebridge
