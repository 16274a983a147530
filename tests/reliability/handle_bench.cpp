// What checking handles costs a sinusfit call on 100,000 samples. Not a test: it prints a
// measurement. The recording runtime counts the module's runtime calls in one call; each of
// them checks at most five handles (mlfAssign's is the most: the value, then the old value's
// liveness, temporariness and destruction, then the claim), and the host checks a dozen more
// around the call. That bound times the measured cost of one check, over the measured time
// of the whole call, is the share of the call spent checking handles.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include "platform/arrays/runtime.h"
#include "platform/host/mexhost.h"
#include "tests/recording/recorder.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

template <typename F>
double median(int rounds, F f) {
  std::vector<double> times;
  for (int k = 0; k < rounds; ++k) {
    auto start = Clock::now();
    f();
    times.push_back(seconds(Clock::now() - start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
  auto module = mexhost::Module::load(SINUSFIT_MODULE_PATH);
  const std::size_t n = 100000;
  std::vector<double> t(n), s(n);
  for (std::size_t k = 0; k < n; ++k) {
    s[k] = static_cast<double>(k);
    t[k] = 2 * std::cos(0.01 * s[k] + 0.3);
  }
  double w = 0.01;
  std::vector<ArrayHandle> in = {mexhost::makeReal(1, n, t.data()),
                                 mexhost::makeReal(1, n, s.data()), mexhost::makeReal(1, 1, &w)};
  auto call = [&] {
    auto r = module->call("sinusfit", 2, in);
    if (!r.ok()) std::abort();
    for (ArrayHandle h : r.outputs) mexhost::destroyArray(h);
  };

  recorder::log().clear();
  recorder::enabled() = true;
  call();
  recorder::enabled() = false;
  std::size_t entries = recorder::log().size();
  std::size_t checks = 5 * entries + 12;

  for (int k = 0; k < 5; ++k) call();  // warm
  double callTime = median(41, call);

  // One check: the same lookup every runtime function makes, on a table of realistic size.
  std::vector<ArrayHandle> handles;
  for (int k = 0; k < 64; ++k) handles.push_back(mexhost::makeReal(1, 1, &w));
  constexpr int lookups = 10'000'000;
  std::size_t alive = 0;
  double lookupTime = median(5,
                             [&] {
                               arrays::Guard guard;
                               for (int k = 0; k < lookups; ++k)
                                 alive += arrays::isLive(handles[k & 63]);
                             }) /
                      lookups;
  if (alive == 0) std::abort();
  for (ArrayHandle h : handles) mexhost::destroyArray(h);
  for (ArrayHandle h : in) mexhost::destroyArray(h);

  double share = checks * lookupTime / callTime;
  std::printf("handle checks: %zu runtime calls per sinusfit call, at most %zu handle checks\n",
              entries, checks);
  std::printf("handle checks: one check %.2f ns; one call on %zu samples %.3f ms (median)\n",
              lookupTime * 1e9, n, callTime * 1e3);
  std::printf("handle checks: at most %.2f us per call, %.4f%% of the call\n",
              checks * lookupTime * 1e6, 100 * share);
  return 0;
}
