// Octave's values behind its MEX arguments (values.h). This file sees Octave's C++ classes,
// and nothing of the MEX interface's C declarations.
#include "platform/octave/values.h"

#include "octave/oct.h"
#include "octave/mxarray.h"
#include "octave/ov-re-mat.h"
#include "octave/ov-scalar.h"

namespace octavebridge {

bool realMatrixInPlace(const void* argument, std::size_t& rows, std::size_t& cols,
                       const double*& data) noexcept {
  const mxArray* a = static_cast<const mxArray*>(argument);
  // An argument the MEX interface has already converted to its own layout holds no Octave
  // value any more: as_octave_value() would make a new one, whose data dies with it.
  if (!a || !a->is_octave_value()) return false;
  try {
    // Shares the argument's value, copies nothing: what is read below stays the argument's.
    octave_value v = a->as_octave_value();
    const octave_base_value* rep = v.internal_rep();
    int type = rep->type_id();
    // The two usual kinds, read from their own fields (octave_value's queries would copy the
    // dimensions, an allocation each time). Any other kind is left to the MEX interface.
    if (type == octave_matrix::static_type_id()) {
      const NDArray& m = static_cast<const octave_matrix*>(rep)->matrix_ref();
      const dim_vector& dims = m.dims();
      if (dims.ndims() != 2) return false;
      rows = static_cast<std::size_t>(dims(0));
      cols = static_cast<std::size_t>(dims(1));
      data = m.data();
      return true;
    }
    if (type == octave_scalar::static_type_id()) {
      rows = cols = 1;
      data = &static_cast<const octave_scalar*>(rep)->scalar_ref();
      return true;
    }
  } catch (...) {
    // The MEX interface reads it, and reports what fails.
  }
  return false;
}

}  // namespace octavebridge
