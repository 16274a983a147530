// A .mex file of the module: one function of it, named by OCTAVEBRIDGE_FUNCTION when this file
// is compiled. The work is all in the bridge library that every such file shares.
#include "platform/octave/bridge.h"

#ifndef OCTAVEBRIDGE_FUNCTION
#error "OCTAVEBRIDGE_FUNCTION must name the module function this .mex file stands for"
#endif

namespace {

void unloadGateway();

octavebridge::Gateway gateway{OCTAVEBRIDGE_FUNCTION, false, unloadGateway};

void unloadGateway() {
  octavebridge::unload(gateway);
}

}  // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  octavebridge::call(gateway, nlhs, plhs, nrhs, prhs);
}
