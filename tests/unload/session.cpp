// A whole host session in a library of its own, as a bridge is: it loads the module, calls
// sinusfit (long enough for the worker threads when `threaded`), and shuts the runtime down
// before its host unloads it. Its host (unload_cycle_test) loads nothing else of ours, so
// unloading it unloads the host, the runtime and the module with it.
#include <cmath>
#include <vector>

#include "platform/host/mexhost.h"

extern "C" __attribute__((visibility("default"))) int sessionRun(const char* module, int samples,
                                                                 int threads, int shutdown) {
  int status = 0;
  {
    auto m = mexhost::Module::load(module);
    if (threads > 0) mexhost::setThreads(threads);
    std::vector<double> t(static_cast<std::size_t>(samples)), s(t.size());
    for (std::size_t k = 0; k < t.size(); ++k) {
      s[k] = static_cast<double>(k);
      t[k] = std::cos(0.25 * s[k] + 0.5);
    }
    double w = 0.25;
    std::size_t constants = mexhost::liveArrays();
    std::vector<ArrayHandle> in = {mexhost::makeReal(1, t.size(), t.data()),
                                   mexhost::makeReal(1, s.size(), s.data()),
                                   mexhost::makeReal(1, 1, &w)};
    mexhost::CallResult r = m->call("sinusfit", 2, in);
    if (!r.ok()) status = 1;
    for (ArrayHandle h : r.outputs) mexhost::destroyArray(h);
    for (ArrayHandle h : in) mexhost::destroyArray(h);
    if (mexhost::liveArrays() != constants) status = 2;
    // A module kept loaded: only the explicit shutdown below stops the threads.
    if (!shutdown) m.release();
  }
  if (shutdown) mexhost::shutdownRuntime();
  return status;
}
