// Loads the sinusfit module and fits a tone of amplitude 3 and phase 0.5 sampled at 0..7.
#include <sinusfit/mexhost.h>

#include <cmath>
#include <cstdio>
#include <exception>
#include <numbers>

int main(int argc, char** argv) {
  const double w = std::numbers::pi / 4;
  double s[8], t[8];
  for (int k = 0; k < 8; ++k) s[k] = k, t[k] = 3 * std::cos(w * k + 0.5);
  try {
    auto module = mexhost::Module::load(argc > 1 ? argv[1] : SINUSFIT_MODULE);
    ArrayHandle in[] = {mexhost::makeReal(1, 8, t), mexhost::makeReal(1, 8, s),
                        mexhost::makeReal(1, 1, &w)};
    mexhost::CallResult r = module->call("sinusfit", 2, in);
    for (ArrayHandle a : in) mexhost::destroyArray(a);  // the inputs stay ours
    for (const mexhost::Diagnostic& d : r.warnings)
      std::fprintf(stderr, "warning: %s\n", d.message.c_str());
    if (!r.ok()) return std::fprintf(stderr, "error: %s\n", r.error->message.c_str()), 1;
    std::printf("A = %.6g\nphi = %.6g\n", mexhost::view(r.outputs[0]).re[0],
                mexhost::view(r.outputs[1]).re[0]);
    for (ArrayHandle a : r.outputs) mexhost::destroyArray(a);  // and so are the outputs
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
}
