// The host against modules that misbehave: each fault in the records or the initialisers is a
// LoadError naming the module and the fault, each fault at call time an error in the result,
// and none leaves arrays, contexts or the library behind.
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>

#include "platform/arrays/testing.h"
#include "tests/reliability/hostile_modules.h"
#include "tests/support.h"

using namespace testing_support;

namespace {

// Loads deliberately faulty modules and checks what the host reports and what remains afterwards.
// The load tests go through this helper, which turns a LoadError into its text and a successful
// load into "loaded"; the temporary module is then dropped at once, and an exception of another
// type escapes and fails the test. The call tests share a fixture that loads one module and
// compares the live array count with a baseline taken after its initialisers ran. Counts are
// compared with an earlier reading rather than with zero, so arrays that were alive beforehand do
// not matter.
std::string loadError(const std::string& path) {
  try {
    mexhost::Module::load(path);
  } catch (const mexhost::LoadError& e) {
    return e.what();
  }
  return "loaded";
}

TEST(HostileModuleTest, EachFaultInTheRecordsIsReportedWithTheModuleAndTheFault) {
  struct Case {
    const char* module;
    // Matched as a substring, so an entry may stop before the end of the message, as the one for
    // nullLocalFunctions does.
    const char* fault;
  } cases[] = {
      {"noEntry", "does not export mexLibrary"},
      {"entryThrows", "mexLibrary raised an error: hostile: mexLibrary throws"},
      {"nullInfo", "mexLibrary returned a null address"},
      {"infoOutside", "the LibraryInfo record is not inside the module"},
      {"infoMisaligned", "the LibraryInfo record is not aligned"},
      {"version0", "LibraryInfo version is 0, expected 1"},
      {"version2", "LibraryInfo version is 2, expected 1"},
      {"noFunctions", "the function count 0 is outside 1 to 4096"},
      {"negativeFunctionCount", "the function count -1 is outside 1 to 4096"},
      {"hugeFunctionCount", "the function count 2147483647 is outside 1 to 4096"},
      {"negativeInitTermCount", "the init/term count -2 is outside 0 to 4096"},
      {"hugeInitTermCount", "the init/term count 1048576 is outside 0 to 4096"},
      {"nullFunctionTable", "the function table is not inside the module"},
      {"functionTableOutside", "the function table is not inside the module"},
      {"functionTableMisaligned", "the function table is not aligned"},
      {"nullName", "function table row 1: the name is not an address inside the module"},
      {"nameOutside", "function table row 1: the name is not an address inside the module"},
      {"nameUnterminated",
       "function table row 1: the name is not zero-terminated within 63 characters"},
      {"nameInvalid", "function table row 1: the name 'two words' is not a valid function name"},
      {"nameTwice", "the function table lists 'fine' twice"},
      {"nullGateway", "function 'raises': the gateway is not code inside the module"},
      {"gatewayInData", "function 'raises': the gateway is not code inside the module"},
      {"gatewayOutside", "function 'raises': the gateway is not code inside the module"},
      {"negativeInputs",
       "function 'raises': declared counts -1 inputs, 1 outputs are outside 0 to 1024"},
      {"hugeOutputs",
       "function 'raises': declared counts 0 inputs, 1048576 outputs are outside 0 to 1024"},
      {"nullLocalFunctions", "function 'raises': the local function table is not inside"},
      {"nullInitTermTable", "the init/term table is not inside the module"},
      {"initTermTableMisaligned", "the init/term table is not aligned"},
      {"nullInitHook", "init/term table row 0: not code inside the module"},
      {"termHookOutside", "init/term table row 0: not code inside the module"},
      {"initThrows", "initialiser 1 raised an error: hostile: the initialiser throws"},
      {"initFails", "initialiser 2 raised an error: hostile: the second initialiser refuses"},
  };
  // Read once before the loop, so an array left by one module also fails the rows after it.
  std::size_t before = mexhost::liveArrays();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    std::string path = hostile(c.module);
    std::string what = loadError(path);
    // The prefix is checked apart from the fault, so a message with the right fault but the wrong
    // module path still fails.
    EXPECT_NE(what.find("module '" + path + "': "), std::string::npos) << what;
    EXPECT_NE(what.find(c.fault), std::string::npos) << what;
    // A refused load returns no Module that could close the library later, so the host must have
    // closed it before the LoadError arrives here.
    EXPECT_FALSE(stillLoaded(path));
    EXPECT_EQ(mexhost::liveArrays(), before);  // what initialisers made is gone again
    EXPECT_EQ(arrays::testing::underGuard(arrays::contextDepth), 0u);
  }
}

// A refused module binds libmatlb (mexLibrary calls mclMexLibraryInit) before its records are
// read. This process holds no libmatlb of its own, so closing the refused module unloads it:
// the runtime must not be left bound to it, whether it is shut down or used next.
TEST(HostileModuleTest, ARefusedModuleLeavesTheRuntimeAsItFoundIt) {
  struct Case {
    const char* module;
    // True shuts the runtime down straight after the refusal; false goes directly on to loading a
    // good module. version2 is run both ways, so the same refusal is followed by each path.
    bool shutDownFirst;
  } cases[] = {
      {"version2", true},    {"nameUnterminated", true}, {"noFunctions", true},
      {"entryThrows", true}, {"initThrows", true},       {"version2", false},
  };
  std::size_t before = mexhost::liveArrays();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.module) + (c.shutDownFirst ? ", shut down" : ", used next"));
    EXPECT_NE(loadError(hostile(c.module)), "loaded");
    EXPECT_FALSE(stillLoaded(hostile(c.module)));
    if (c.shutDownFirst) mexhost::shutdownRuntime();
    {
      // The inner block destroys the arrays and then the module, in reverse order of declaration,
      // before the live count is compared below.
      auto module = mexhost::Module::load(modulePath());
      Arrays in;
      // Long enough for the worker threads; 1000 whole periods.
      std::vector<double> s(200000), t(s.size());
      // The angular step per sample: 2 * pi * 1000 / 200000 = pi / 100, so one period takes 200
      // samples and the signal ends on a period boundary.
      const double w = 2 * std::numbers::pi * 1000 / static_cast<double>(s.size());
      for (std::size_t k = 0; k < s.size(); ++k) {
        s[k] = static_cast<double>(k);
        // Amplitude 2 and phase 0.25 are the two values the fit must give back, as outputs 0 and
        // 1.
        t[k] = 2 * std::cos(w * s[k] + 0.25);
      }
      mexhost::CallResult r = module->call("sinusfit", 2, {{in.row(t), in.row(s), in.scalar(w)}});
      // Adopted before the assertion, because a failing ASSERT returns from the test and the
      // outputs would otherwise have no owner.
      in.adopt(r);
      ASSERT_TRUE(r.ok()) << r.error->message;
      EXPECT_NEAR(scalarOf(r.outputs[0]), 2.0, 1e-9);
      EXPECT_NEAR(scalarOf(r.outputs[1]), 0.25, 1e-9);
    }
    EXPECT_EQ(mexhost::liveArrays(), before);
  }
  mexhost::shutdownRuntime();
}

TEST(HostileModuleTest, AFailingTerminatorIsReportedAndWhatItLeftIsReclaimed) {
  std::string path = hostile("termFails");
  std::size_t before = mexhost::liveArrays();
  std::vector<std::string> warnings;
  arrays::testing::SinkFunction sink([&](std::string_view id, std::string_view message) {
    warnings.push_back(std::string(id) + ": " + std::string(message));
  });
  // Held in an optional so that collecting can be ended by hand, after the module's destructor has
  // warned but before the warnings are compared.
  std::optional<arrays::Guard> collecting(std::in_place, &sink, false);
  auto module = mexhost::Module::load(path);
  // The initialisers made one array; it is the one that the failing terminator leaves and the
  // warning counts.
  EXPECT_EQ(mexhost::liveArrays(), before + 1);
  try {
    module->terminate();
    FAIL() << "the terminator's error was not reported";
  } catch (const mexhost::UsageError& e) {
    EXPECT_STREQ(e.what(), ("module '" + path +
                            "': terminator 1 raised an error: mlfError: the array handle is null")
                               .c_str());
  }
  // The error does not leave the module half up: it counts as terminated and its array is gone,
  // which is what lets initialize() be accepted next.
  EXPECT_FALSE(module->initialized());
  EXPECT_EQ(mexhost::liveArrays(), before);
  // Running the initialisers again makes the array anew and gives the destructor terminators to
  // run.
  module->initialize();
  module.reset();  // the destructor's terminator fails too, with nowhere to report it
  EXPECT_FALSE(stillLoaded(path));
  EXPECT_EQ(mexhost::liveArrays(), before);
  collecting.reset();
  std::string left = "leftoverArrays: module '" + path +
                     "': its terminators left 1 of the arrays its initialisers made; the host "
                     "destroyed them";
  // One warning comes from the explicit terminate() and an identical one from the destructor, so
  // the second failure still leaves a trace although it cannot throw.
  EXPECT_EQ(warnings, (std::vector<std::string>{left, left}));
}

// Each test gets a freshly loaded module. The baseline is read after the load, so the module's own
// constants are part of it, and TearDown releases the adopted outputs before comparing, so a
// difference means that a call left something or took something away.
class HostileCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module = mexhost::Module::load(hostile("none"));
    baseline = mexhost::liveArrays();
  }
  void TearDown() override {
    arrays.clear();
    EXPECT_EQ(mexhost::liveArrays(), baseline) << "a call left arrays behind";
    EXPECT_EQ(arrays::testing::underGuard(arrays::contextDepth), 0u);
    EXPECT_EQ(arrays::testing::underGuard(arrays::currentLocalFunctionTable), nullptr);
    EXPECT_NO_THROW(module->terminate());  // the module's constants are all still its own
  }
  // Hands the outputs to the fixture for release while the result still carries their handles. A
  // test that destroys one itself must also take it out of `arrays.owned`, or TearDown would
  // release it a second time.
  mexhost::CallResult call(const char* name, int nargout, std::vector<ArrayHandle> in = {}) {
    auto r = module->call(name, nargout, in);
    arrays.adopt(r);
    return r;
  }
  std::unique_ptr<mexhost::Module> module;
  Arrays arrays;
  std::size_t baseline = 0;
};

TEST_F(HostileCallTest, ErrorsAndExceptionsFromTheGatewayAreReportedAndReclaimed) {
  struct Case {
    const char* function;
    int nargout;
    const char* id;
    const char* message;
    // How many arrays the result says the host had to destroy after the call. The live count is
    // checked separately, so a wrong report and a real leak are told apart.
    std::size_t reclaimed;
  } cases[] = {
      {"raises", 1, "error", "hostile: the gateway refuses", 0},
      {"raisesNull", 1, "invalidHandle", "mlfError: the array handle is null", 0},
      {"throwsStd", 1, "error", "hostile: a C++ exception from the gateway", 1},
      {"throwsInt", 1, "error", "the module raised an unknown exception", 0},
      {"throwsBadAlloc", 1, "outOfMemory", "out of memory", 0},
      {"garbage", 1, "invalidHandle", "the gateway delivered an invalid array as output 1", 0},
      {"destroyed", 1, "invalidHandle", "the gateway delivered an invalid array as output 1", 0},
      {"twice", 2, "invalidHandle", "the gateway delivered an invalid array as output 2", 1},
      {"extraRestore", 1, "contextMisuse", "mlfRestorePreviousContext: no context is open", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    auto r = call(c.function, c.nargout);
    // Must stop the test here, since the next lines dereference the error.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->id, c.id);
    EXPECT_EQ(r.error->message, c.message);
    EXPECT_TRUE(r.outputs.empty());
    EXPECT_EQ(r.reclaimed, c.reclaimed);
    // A failed call delivers no outputs, so nothing was adopted and the count must be exactly the
    // baseline, even where `reclaimed` is 1.
    EXPECT_EQ(mexhost::liveArrays(), baseline);
    EXPECT_EQ(arrays::testing::underGuard(arrays::contextDepth), 0u);
  }
  auto fine = call("fine", 3);  // and the module goes on working
  ASSERT_TRUE(fine.ok());
  ASSERT_EQ(fine.outputs.size(), 3u);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(scalarOf(fine.outputs[k]), k + 1);
}

TEST_F(HostileCallTest, UntidyGatewaysAreTidiedAfter) {
  auto leaks = call("leaks", 1);
  ASSERT_TRUE(leaks.ok());
  EXPECT_EQ(leaks.reclaimed, 10u);
  auto table = call("switchesTable", 1);
  ASSERT_TRUE(table.ok());
  // The table the gateway switched to must not stay current once the call has returned.
  EXPECT_EQ(arrays::testing::underGuard(arrays::currentLocalFunctionTable), nullptr);
  // A temporary of a context the gateway left open is still delivered whole.
  auto open = call("leavesContext", 1);
  ASSERT_TRUE(open.ok()) << open.error->message;
  EXPECT_EQ(arrays::testing::underGuard(arrays::contextDepth), 0u);
  ASSERT_EQ(open.outputs.size(), 1u);
  EXPECT_EQ(scalarOf(open.outputs[0]), 7);
  auto warns = call("warns", 1);
  ASSERT_TRUE(warns.ok());
  ASSERT_EQ(warns.warnings.size(), 1u);
  EXPECT_EQ(warns.warnings[0].id, "warning");
  EXPECT_EQ(warns.warnings[0].message, "hostile: careful");
  // Four calls with one output each, all still held by the fixture: 1 + 1 + 1 + 1 = 4. The ten
  // arrays reclaimed from `leaks` are therefore really gone.
  EXPECT_EQ(mexhost::liveArrays(), baseline + 4);
}

TEST_F(HostileCallTest, AGatewayThatDestroysItsCallersInputIsReported) {
  // Made directly rather than through `arrays`, because the gateway destroys it and the fixture
  // would otherwise try to release it again.
  ArrayHandle input = mexhost::makeReal(1, 1, nullptr);
  auto r = call("destroysInput", 1, {input});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->id, "invalidHandle");
  EXPECT_EQ(r.error->message, "the gateway destroyed input 1, which belongs to the caller");
  EXPECT_THROW(mexhost::view(input), mexhost::UsageError);  // gone, but never followed
  auto absent = call("destroysInput", 1, {nullptr});        // nothing to destroy: no error
  EXPECT_TRUE(absent.ok());
}

TEST_F(HostileCallTest, OutputsTheCallDidNotMakeAreDeliveredAsCopies) {
  ArrayHandle input = arrays.row({1, 2, 3});
  auto echoed = call("deliversInput", 1, {input});
  ASSERT_TRUE(echoed.ok());
  ASSERT_EQ(echoed.outputs.size(), 1u);
  EXPECT_NE(echoed.outputs[0], input);  // the caller would otherwise own one array twice
  EXPECT_EQ(realsOf(echoed.outputs[0]), (std::vector<double>{1, 2, 3}));
  // The second round shows that destroying the first delivered array did not touch the constant:
  // it must still read 42.
  for (int round = 0; round < 2; ++round) {
    auto r = call("deliversConstant", 1);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(scalarOf(r.outputs[0]), 42);
    mexhost::destroyArray(r.outputs[0]);  // the module's own constant stays
    // The fixture adopted this output last, so its entry is the one at the back; dropping it keeps
    // TearDown from destroying the array again.
    arrays.owned.pop_back();
  }
  auto shared = call("uninitializedTwice", 2);
  ASSERT_TRUE(shared.ok()) << shared.error->message;
  for (ArrayHandle h : shared.outputs) EXPECT_EQ(mexhost::view(h).classId, ClassUninitialized);
  // The two are the input and its echoed copy. The copies of the constant were destroyed in the
  // loop, and the two uninitialised outputs add nothing to the count.
  EXPECT_EQ(mexhost::liveArrays(), baseline + 2);
}

}  // namespace
