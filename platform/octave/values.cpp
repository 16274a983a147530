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
    // Shares the argument's value, copies nothing: the data read below stays the argument's.
    octave_value v = a->as_octave_value();
    const octave_base_value* rep = v.internal_rep();
    int type = rep->type_id();
    // The two usual kinds, read from their own fields: octave_value's queries would copy the
    // dimensions (an allocation) for each.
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
      data = static_cast<const double*>(v.mex_get_data());
      return data != nullptr;
    }
    // Any other double (a lazy index, say) through its queries.
    if (!v.is_double_type() || v.issparse() || v.iscomplex() || v.ndims() != 2) return false;
    // Null where the value keeps no array of doubles (a range, a diagonal matrix): the MEX
    // interface converts it.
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
