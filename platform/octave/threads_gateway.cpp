// sinusfit_threads.mex: the runtime's worker-thread count, set and read from Octave. It needs
// the runtime only, not the module.
#include "platform/octave/bridge.h"

namespace {

bool hooked = false;  // this .mex file has registered its exit hook

void unloadGateway() {
  hooked = false;
  octavebridge::threadsUnloaded();
}

}  // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  if (!hooked) {
    mexAtExit(unloadGateway);
    hooked = true;
  }
  octavebridge::threads(nlhs, plhs, nrhs, prhs);
}
