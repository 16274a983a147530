// A diagnostic .mex for the Octave tests only: what the bridge holds and what our runtime has
// alive. It links the bridge library the gateways share, so it sees the same module.
//   s = mexhost_live()  ->  struct with liveArrays, holders, loads, modulePath
#include <string>

#include "mex.h"
#include "platform/octave/testing.h"

void mexFunction(int, mxArray* plhs[], int nrhs, const mxArray*[]) {
  if (nrhs != 0) mexErrMsgIdAndTxt("mexhost_live:usage", "%s", "takes no arguments");
  octavebridge::testing::State s = octavebridge::testing::state();
  const char* fields[] = {"liveArrays", "holders", "loads", "modulePath"};
  mxArray* out = mxCreateStructMatrix(1, 1, 4, fields);
  mxSetField(out, 0, "liveArrays", mxCreateDoubleScalar(static_cast<double>(s.liveArrays)));
  mxSetField(out, 0, "holders", mxCreateDoubleScalar(s.holders));
  mxSetField(out, 0, "loads", mxCreateDoubleScalar(s.loads));
  mxSetField(out, 0, "modulePath", mxCreateString(s.modulePath.c_str()));
  plhs[0] = out;
}
