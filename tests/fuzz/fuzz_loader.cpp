// The loader against a module whose records are whatever the input lays out (the hostile
// shapeshifter): null, misaligned and foreign pointers, counts from negative to huge, names
// without terminators or with any bytes, gateways and hooks that fail, throw or misbehave.
// Loading either succeeds or is a LoadError naming the module; a loaded module's functions
// each end in outputs or an error; and once it is unloaded as many arrays are alive as before.
#include <string>
#include <vector>

#include "platform/arrays/testing.h"
#include "platform/host/dynlib.h"
#include "platform/host/mexhost.h"
#include "tests/fuzz/bytes.h"

namespace {

using Shape = void (*)(const unsigned char*, std::size_t);

// The fuzzer holds the shapeshifter open, so that its records can be set before each load.
Shape shape() {
  static std::string why;
  static void* library = mexhost::dynlib::open(HOSTILE_SHAPESHIFTER_PATH, false, why);
  FUZZ_CHECK(library != nullptr);
  static auto f = reinterpret_cast<Shape>(mexhost::dynlib::symbol(library, "hostileShape"));
  FUZZ_CHECK(f != nullptr);
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  shape()(data, size);
  // What modules warn about outside calls (arrays their terminators left) is expected here.
  arrays::testing::SinkFunction ignore([](std::string_view, std::string_view) {});
  arrays::Guard guard(&ignore, false);
  std::size_t before = mexhost::liveArrays();
  const std::string path = HOSTILE_SHAPESHIFTER_PATH;
  try {
    auto module = mexhost::Module::load(path);
    FUZZ_CHECK(module->initialized());
    for (const mexhost::FunctionInfo& f : module->functions()) {
      for (int32_t nargout : {0, 1, 2}) {
        std::vector<ArrayHandle> in;
        double three = 3;
        for (int32_t k = 0; k < f.maxInputs && k < 2; ++k) {
          in.push_back(mexhost::makeReal(1, 1, &three));
        }
        std::size_t atCall = mexhost::liveArrays();
        mexhost::CallResult r = module->call(f.name, nargout, in);
        FUZZ_CHECK(r.ok() || (r.outputs.empty() && !r.error->message.empty()));
        for (ArrayHandle h : r.outputs) {
          if (h) mexhost::view(h);
        }
        for (ArrayHandle h : r.outputs) mexhost::destroyArray(h);
        std::size_t inputsLeft = 0;  // a gateway may destroy its inputs (and say so)
        for (ArrayHandle h : in) inputsLeft += arrays::isLive(h);
        FUZZ_CHECK(inputsLeft == in.size() || !r.ok());
        FUZZ_CHECK(mexhost::liveArrays() + (in.size() - inputsLeft) == atCall);
        FUZZ_CHECK(arrays::contextDepth() == 0);
        for (ArrayHandle h : in) {
          if (arrays::isLive(h)) mexhost::destroyArray(h);
        }
      }
    }
  } catch (const mexhost::LoadError& e) {
    FUZZ_CHECK(std::string(e.what()).starts_with("module '" + path + "': "));
  }
  FUZZ_CHECK(mexhost::liveArrays() == before);
  FUZZ_CHECK(arrays::contextDepth() == 0);
  return 0;
}
