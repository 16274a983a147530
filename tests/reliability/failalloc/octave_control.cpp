// failalloc.mex: drives the allocator replacement preloaded into Octave, for the bridge's
// allocation-failure test.
//   failalloc('start', K)         count from zero, failing the K-th counted allocation
//   [count, failed] = failalloc('stop')
#include <dlfcn.h>

#include <cstddef>
#include <cstring>

#include "mex.h"

namespace {

template <typename F>
F find(const char* name) {
  void* f = dlsym(RTLD_DEFAULT, name);
  if (!f) mexErrMsgIdAndTxt("failalloc:notPreloaded", "%s is not in the process", name);
  return reinterpret_cast<F>(f);
}

}  // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  char verb[8] = {0};
  if (nrhs < 1 || mxGetString(prhs[0], verb, sizeof verb) != 0) {
    mexErrMsgIdAndTxt("failalloc:usage", "failalloc('start', K) or failalloc('stop')");
  }
  if (std::strcmp(verb, "start") == 0 && nrhs == 2) {
    auto start = find<void (*)(std::size_t, int)>("failallocStart");
    start(static_cast<std::size_t>(mxGetScalar(prhs[1])), 0);
  } else if (std::strcmp(verb, "stop") == 0) {
    std::size_t count = find<std::size_t (*)()>("failallocStop")();
    int failed = find<int (*)()>("failallocFailed")();
    plhs[0] = mxCreateDoubleScalar(static_cast<double>(count));
    if (nlhs > 1) plhs[1] = mxCreateDoubleScalar(failed);
  } else {
    mexErrMsgIdAndTxt("failalloc:usage", "failalloc('start', K) or failalloc('stop')");
  }
}
