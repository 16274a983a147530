// The host's lifecycle used the wrong way: out of order, from inside a call, and from another
// thread while a call is in progress.
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "platform/arrays/runtime.h"
#include "tests/reliability/probe.h"
#include "tests/reliability/hostile_modules.h"
#include "tests/support.h"

using namespace testing_support;

namespace {

template <typename F>
std::string usageError(F f) {
  try {
    f();
  } catch (const mexhost::UsageError& e) {
    return e.what();
  }
  return "accepted";
}

struct ProbeScope {
  explicit ProbeScope(std::function<void(std::string_view)> handler) {
    probe::set(std::move(handler));
  }
  ~ProbeScope() { probe::set({}); }
};

TEST(LifecycleTest, OutOfOrderStepsAreRefusedAndNameTheModule) {
  std::string path = hostile("none");
  auto module = mexhost::Module::load(path, {.initialize = false});
  std::string m = "module '" + path + "': ";
  EXPECT_EQ(usageError([&] { module->call("fine", 1, {}); }), m + "its initialisers have not run");
  EXPECT_EQ(usageError([&] { module->terminate(); }), m + "the initialisers have not run");
  module->initialize();
  EXPECT_EQ(usageError([&] { module->initialize(); }), m + "the initialisers already ran");
  EXPECT_EQ(usageError([&] { module->call("fine", -1, {}); }),
            "the requested output count must not be negative");
  EXPECT_EQ(usageError([&] { module->call("absent", 1, {}); }).find("has no function 'absent'"),
            path.size() + 10);
  module->terminate();
  EXPECT_EQ(usageError([&] { module->terminate(); }), m + "the initialisers have not run");
  EXPECT_EQ(usageError([&] { module->call("fine", 1, {}); }), m + "its terminators have run");
  // Brought up again, it works as before; its constants were made anew.
  std::size_t before = mexhost::liveArrays();
  module->initialize();
  EXPECT_EQ(mexhost::liveArrays(), before + 3);
  auto r = module->call("raises", 1, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->message, "hostile: the gateway refuses");
}

TEST(LifecycleTest, CountsAndDataBeyondWhatTheHostTakesAreUsageErrors) {
  auto module = mexhost::Module::load(hostile("none"));
  std::size_t before = mexhost::liveArrays();
  // The host makes a slot for each requested output, so these must be refused before that.
  EXPECT_EQ(usageError([&] { module->call("fine", 1025, {}); }),
            "the requested output count 1025 is more than 1024");
  EXPECT_EQ(usageError([&] { module->call("fine", std::numeric_limits<int32_t>::max(), {}); }),
            "the requested output count 2147483647 is more than 1024");
  std::vector<ArrayHandle> many(1025, nullptr);
  EXPECT_EQ(usageError([&] { module->call("fine", 1, many); }),
            "the input count 1025 is more than 1024");
  auto most = module->call("fine", 1024, std::vector<ArrayHandle>(1024, nullptr));
  ASSERT_TRUE(most.ok());  // as many as the host takes: `fine` makes one for each
  ASSERT_EQ(most.outputs.size(), 1024u);
  EXPECT_EQ(mexhost::view(most.outputs[1023]).re[0], 1024);
  for (ArrayHandle h : most.outputs) mexhost::destroyArray(h);
  EXPECT_EQ(usageError([] { mexhost::makeBorrowedReal(3, 1, nullptr); }),
            "makeBorrowedReal: no data for 3 elements");
  mexhost::destroyArray(mexhost::makeBorrowedReal(0, 5, nullptr));  // nothing to read
  EXPECT_EQ(mexhost::liveArrays(), before);
}

TEST(LifecycleTest, AGatewayThatReentersTheHostIsRefused) {
  auto module = mexhost::Module::load(hostile("none"));
  auto other = mexhost::Module::load(modulePath());
  std::vector<std::string> refusals;
  std::size_t arraysInside = 0;
  ProbeScope scope([&](std::string_view event) {
    if (event != "reenter") return;
    refusals.push_back(usageError([&] { module->call("fine", 1, {}); }));
    refusals.push_back(usageError([&] { other->call("angle", 1, {}); }));
    refusals.push_back(usageError([&] { module->terminate(); }));
    refusals.push_back(usageError([&] { other->initialize(); }));
    refusals.push_back(usageError([&] { mexhost::Module::load(hostile("initFails")); }));
    // The array functions are not calls: they work inside one, under the same lock.
    ArrayHandle h = mexhost::makeReal(1, 1, nullptr);
    arraysInside = mexhost::liveArrays();
    mexhost::destroyArray(h);
  });
  auto r = module->call("reenters", 1, {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(scalarOf(r.outputs[0]), 1);
  mexhost::destroyArray(r.outputs[0]);
  EXPECT_EQ(refusals, (std::vector<std::string>{
                          "calls into a module must not overlap",
                          "calls into a module must not overlap",
                          "terminators cannot run inside a call",
                          "initialisers cannot run inside a call",
                          "initialisers cannot run inside a call",
                      }));
  EXPECT_GT(arraysInside, 0u);
  EXPECT_FALSE(stillLoaded(hostile("initFails")));
  EXPECT_TRUE(module->initialized());
  auto after = module->call("fine", 1, {});
  ASSERT_TRUE(after.ok());
  mexhost::destroyArray(after.outputs[0]);
}

// Unloading from inside the module's own call: its code is still running, so the host may
// not close it then. It terminates and closes the module when the call has returned.
TEST(LifecycleTest, AModuleUnloadedFromInsideItsOwnCallClosesAfterTheCall) {
  std::string path = hostile("none");
  std::size_t before = mexhost::liveArrays();
  auto module = mexhost::Module::load(path);
  bool loadedInside = false;
  ProbeScope scope([&](std::string_view event) {
    if (event != "reenter") return;
    module.reset();
    loadedInside = stillLoaded(path);
  });
  mexhost::Module* raw = module.get();
  auto r = raw->call("reenters", 1, {});
  EXPECT_TRUE(loadedInside);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(scalarOf(r.outputs[0]), 1);  // delivered: it belongs to the caller, not the module
  mexhost::destroyArray(r.outputs[0]);
  EXPECT_FALSE(stillLoaded(path));
  EXPECT_EQ(mexhost::liveArrays(), before);  // the terminators ran
  auto again = mexhost::Module::load(path);  // and it can be loaded anew
  EXPECT_TRUE(again->initialized());
}

// Destroying a Module on one thread while another thread is inside its call waits for the
// call: the host's lock serialises the destructor with every call.
TEST(LifecycleTest, UnloadingWhileAnotherThreadIsInACallWaitsForTheCall) {
  std::string path = hostile("none");
  std::size_t before = mexhost::liveArrays();
  auto module = mexhost::Module::load(path);
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> events;
  bool unloading = false;
  auto note = [&](std::string e) {
    std::lock_guard guard(lock);
    events.push_back(std::move(e));
    changed.notify_all();
  };
  ProbeScope scope([&](std::string_view event) {
    note(std::string(event));
    if (event == "enter") {
      std::unique_lock wait(lock);
      changed.wait(wait, [&] { return unloading; });
      wait.unlock();
      // The other thread is now at the destructor, or about to be; give it time to block.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  mexhost::Module* raw = module.get();
  mexhost::CallResult result;
  std::thread caller([&] { result = raw->call("slow", 1, {}); });
  {
    std::unique_lock wait(lock);
    changed.wait(wait, [&] { return !events.empty(); });
    unloading = true;
    changed.notify_all();
  }
  module.reset();
  note("unloaded");
  caller.join();
  EXPECT_EQ(events, (std::vector<std::string>{"enter", "exit", "unloaded"}));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(scalarOf(result.outputs[0]), 1);
  mexhost::destroyArray(result.outputs[0]);
  EXPECT_FALSE(stillLoaded(path));
  EXPECT_EQ(mexhost::liveArrays(), before);
}

}  // namespace
