// The Octave side of the bridge, as the .mex gateways use it. Every .mex file of the module
// links the one bridge library, which holds the module for the whole Octave process.
#pragma once

#include "mex.h"

#ifndef OCTAVEBRIDGE_API
#define OCTAVEBRIDGE_API __attribute__((visibility("default")))
#endif

namespace octavebridge {

// One .mex file: the module function it stands for and whether it holds the module.
struct Gateway {
  const char* function;  // the module's own name for it, also the first part of every id
  bool attached;         // this .mex file holds the module and has registered onUnload
  void (*onUnload)();    // given to mexAtExit: must call unload() on this gateway
};

// The whole of a mexFunction: converts the arguments, calls the module, converts the results,
// then raises the module's warnings and its error as Octave's own. Ids are
// "<function>:<category>", for example "sinusfit:error" or "angle:sizeMismatch".
OCTAVEBRIDGE_API void call(Gateway& gateway, int nlhs, mxArray* plhs[], int nrhs,
                           const mxArray* prhs[]);

// sinusfit_threads: with no argument, the runtime's worker-thread count; with a count N, sets
// it and returns the count it replaced. Errors are "sinusfit_threads:<category>".
OCTAVEBRIDGE_API void threads(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);
// Octave is unloading sinusfit_threads.mex: with no gateway holding the module, the runtime is
// released.
OCTAVEBRIDGE_API void threadsUnloaded();

// Octave is unloading the gateway's .mex file: the last one to go unloads the module.
OCTAVEBRIDGE_API void unload(Gateway& gateway);

}  // namespace octavebridge
