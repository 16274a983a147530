// sinusfit_threads.mex: the runtime's worker-thread count, set and read from Octave. It needs
// the runtime only, not the module.
#include "platform/octave/bridge.h"

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  octavebridge::threads(nlhs, plhs, nrhs, prhs);
}
