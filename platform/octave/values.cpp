// Octave's values behind its MEX arguments (values.h). This file sees Octave's C++ classes,
// and nothing of the MEX interface's C declarations.
#include "platform/octave/values.h"

#include "octave/oct.h"
#include "octave/mxarray.h"

namespace octavebridge {

bool realMatrixInPlace(const void* argument, std::size_t& rows, std::size_t& cols,
                       const double*& data) noexcept {
  const mxArray* a = static_cast<const mxArray*>(argument);
  // An argument the MEX interface has already converted to its own layout holds no Octave
  // value any more: as_octave_value() would make a new one, whose data dies with it.
  if (!a || !a->is_octave_value()) return false;
  try {
    octave_value v = a->as_octave_value();  // shares the argument's value, copies nothing
    if (!v.is_double_type() || v.issparse() || v.iscomplex() || v.ndims() != 2) return false;
    // Null where the value keeps no array of doubles (a range): the MEX interface converts it.
    const void* d = v.mex_get_data(mxDOUBLE_CLASS, mxREAL);
    if (!d) return false;
    if (v.numel() == 1) {
      rows = cols = 1;  // two dimensions and one element: 1x1, with no copy of the dimensions
    } else {
      dim_vector dims = v.dims();
      rows = static_cast<std::size_t>(dims(0));
      cols = static_cast<std::size_t>(dims(1));
    }
    data = static_cast<const double*>(d);
    return true;
  } catch (...) {
    return false;  // the MEX interface reads it, and reports what fails
  }
}

}  // namespace octavebridge
