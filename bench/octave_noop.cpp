// The cheapest MEX call there is, for comparison with the bridge's: it looks at nothing and
// returns a scalar for each requested output.
#include "mex.h"

void mexFunction(int nlhs, mxArray* plhs[], int, const mxArray*[]) {
  for (int k = 0; k < (nlhs < 1 ? 1 : nlhs); ++k) plhs[k] = mxCreateDoubleScalar(0.0);
}
