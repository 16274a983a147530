// Handles that are not what they claim: destroyed, foreign or garbage handles reach the runtime
// through the host, through the module's inputs and through the module's own stale constants,
// and each is an error that names the operation, never a read of freed or foreign memory.
#include <numbers>

#include "platform/host/dynlib.h"
#include "frame/records.h"
#include "platform/arrays/testing.h"
#include "tests/support.h"

using namespace testing_support;

namespace {

const std::string invalid =
    ": the array handle is invalid (destroyed or not an array of this runtime)";

// Handles that name no live array: a destroyed one, the address of a real object, an index
// far past the table, and a live array's index with another generation.
struct BadHandles {
  double object = 1;
  ArrayHandle live = mexhost::makeReal(1, 1, &object);
  std::vector<std::pair<const char*, ArrayHandle>> all;
  BadHandles() {
    ArrayHandle destroyed = mexhost::makeReal(1, 1, &object);
    mexhost::destroyArray(destroyed);
    auto bits = reinterpret_cast<uintptr_t>(live);
    uintptr_t generationBit = uintptr_t{1} << (sizeof(void*) == 8 ? 32 : 22);
    all = {{"destroyed", destroyed},
           {"foreign", reinterpret_cast<ArrayHandle>(&object)},
           {"past the table", reinterpret_cast<ArrayHandle>(uintptr_t{0x3ffff0})},
           {"another generation", reinterpret_cast<ArrayHandle>(bits ^ generationBit)}};
  }
  ~BadHandles() { mexhost::destroyArray(live); }
};

TEST(HandleTest, TheHostReportsBadHandlesAndDoubleDestruction) {
  ArrayHandle h = mexhost::makeReal(1, 1, nullptr);
  mexhost::destroyArray(h);
  try {
    mexhost::destroyArray(h);
    FAIL() << "destroying an array twice was accepted";
  } catch (const mexhost::UsageError& e) {
    EXPECT_STREQ(e.what(),
                 "destroyArray: the array was already destroyed or is not an array of this "
                 "runtime");
  }
  BadHandles bad;
  std::size_t before = mexhost::liveArrays();
  for (auto [what, h] : bad.all) {
    SCOPED_TRACE(what);
    try {
      mexhost::view(h);
      FAIL() << "view accepted it";
    } catch (const mexhost::UsageError& e) {
      EXPECT_EQ(e.what(), "view" + invalid);
    }
    EXPECT_THROW(mexhost::destroyArray(h), mexhost::UsageError);
  }
  EXPECT_EQ(mexhost::liveArrays(), before);
  EXPECT_EQ(mexhost::view(bad.live).re[0], 1);  // a neighbour's bad handle did not touch it
  mexhost::destroyArray(nullptr);               // null stands for no array: nothing to do
}

TEST(HandleTest, BadInputHandlesAreTheCallsError) {
  auto module = mexhost::Module::load(modulePath());
  Arrays arrays;
  ArrayHandle good = arrays.row({1, 0, -1, 0});
  ArrayHandle support = arrays.row({0, 1, 2, 3});
  ArrayHandle frq = arrays.scalar(std::numbers::pi / 2);
  BadHandles handles;
  std::size_t before = mexhost::liveArrays();
  for (auto [what, bad] : handles.all) {
    SCOPED_TRACE(what);
    std::vector<std::vector<ArrayHandle>> inputs = {
        {bad, support, frq}, {good, bad, frq}, {good, support, bad}};
    for (const auto& in : inputs) {
      auto r = module->call("sinusfit", 2, in);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error->id, "invalidHandle");
      EXPECT_EQ(r.error->message, "mclCopyArray" + invalid);
    }
    auto r = module->call("angle", 1, std::vector<ArrayHandle>{bad});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->message, "mclCopyArray" + invalid);
  }
  EXPECT_EQ(mexhost::liveArrays(), before);
  auto ok = module->call("sinusfit", 2, std::vector<ArrayHandle>{good, support, frq});
  ASSERT_TRUE(ok.ok());
  arrays.adopt(ok);
  EXPECT_NEAR(scalarOf(ok.outputs[0]), 1, 1e-12);
}

// The gateways straight from the records, as a host that skips the lifecycle would call them.
struct Gateways {
  Gateway sinusfit = nullptr, angle = nullptr;
  explicit Gateways(const std::string& path) {
    std::string why;
    void* library = mexhost::dynlib::open(path, false, why);  // loaded already: one more hold
    EXPECT_NE(library, nullptr) << why;
    auto entry =
        reinterpret_cast<const LibraryInfo* (*)()>(mexhost::dynlib::symbol(library, "mexLibrary"));
    const LibraryInfo* info = entry();
    sinusfit = info->functions[0].gateway;
    angle = info->functions[1].gateway;
    mexhost::dynlib::close(library);
  }
};

// Runs a gateway at a call boundary, as the host does, and returns its error.
std::string errorOfDirectCall(Gateway gateway, int32_t nargout, std::vector<ArrayHandle> in) {
  std::vector<ArrayHandle> out(4, nullptr);
  arrays::Guard guard;
  arrays::CallMark mark = arrays::beginCall();
  std::string error = "no error";
  try {
    gateway(nargout, out.data(), static_cast<int32_t>(in.size()), in.data());
  } catch (const arrays::Error& e) {
    error = e.id() + ": " + e.message();
  }
  arrays::endCall(mark, {});
  return error;
}

TEST(HandleTest, AGatewayCalledAfterTheTerminatorsFindsItsConstantsStale) {
  auto module = mexhost::Module::load(modulePath());
  Gateways gateways(modulePath());
  Arrays arrays;
  ArrayHandle target = arrays.row({1, 0, -1, 0}), support = arrays.row({0, 1, 2, 3});
  ArrayHandle fractional = arrays.row({0, 0.5, 1, 1.5}), frq = arrays.scalar(1);
  module->terminate();
  std::size_t before = mexhost::liveArrays();
  struct Case {
    const char* what;
    Gateway gateway;
    int32_t nargout;
    std::vector<ArrayHandle> in;
    std::string error;
  } cases[] = {
      {"the period test's tolerance",
       gateways.sinusfit,
       2,
       {target, support, frq},
       "invalidHandle: mclGtBool" + invalid},
      {"the sampled-signal message",
       gateways.sinusfit,
       2,
       {target, fractional, frq},
       "invalidHandle: mlfError" + invalid},
      {"the output-count message",
       gateways.sinusfit,
       3,
       {target, support, frq},
       "invalidHandle: mlfError" + invalid},
      {"angle's input-count message",
       gateways.angle,
       1,
       {target, target},
       "invalidHandle: mlfError" + invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(errorOfDirectCall(c.gateway, c.nargout, c.in), c.error);
    EXPECT_EQ(mexhost::liveArrays(), before);
    EXPECT_EQ(arrays::testing::underGuard(arrays::contextDepth), 0u);
  }
  // Through the host the same call is refused before it reaches the module.
  EXPECT_THROW(module->call("sinusfit", 2, std::vector<ArrayHandle>{target, support, frq}),
               mexhost::UsageError);
  module->initialize();
  auto r = module->call("sinusfit", 2, std::vector<ArrayHandle>{target, support, frq});
  ASSERT_TRUE(r.ok());
  arrays.adopt(r);
}

}  // namespace
