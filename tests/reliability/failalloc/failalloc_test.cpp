// Every allocation the runtime, the host and the module make, made to fail in turn: loading,
// initialising, each path of each function, terminating and unloading. Whichever allocation
// fails, the operation ends either as it does when none fails or with the "out of memory"
// error; nothing is left alive, the caller's inputs are as they were, and the next operation
// works.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/arrays/runtime.h"
#include "platform/host/mexhost.h"
#include "tests/reliability/failalloc/failalloc.h"
#include "tests/reliability/hostile_modules.h"

namespace {

// The phrase may stand anywhere in the text, so the lifecycle tests accept any wording around it;
// callScenario compares the whole error string instead.
bool outOfMemory(const std::string& text) {
  return text.find("out of memory") != std::string::npos;
}

// What an operation gave, in a form that compares bit for bit.
struct Outcome {
  // Raw bytes are compared, not numbers: a NaN equals itself if its bits do, and 0.0 differs from
  // -0.0.
  std::vector<std::string> outputs;  // class, size and the bytes of each output
  std::vector<std::string> warnings;
  std::string error;  // "id: message", empty on success
  // All three members take part, so a call that returns the right outputs but loses a warning is a
  // different outcome.
  bool operator==(const Outcome&) const = default;
};

// Builds the class, the size and then three parts, each closed by '|'. A real 1x2 array gives its
// class number, ":1x2:", 16 bytes and "|||". Taking the view stores the elements of a range, so
// ranges that must stay ranges go through Inputs::rangeText instead.
std::string describe(ArrayHandle h) {
  if (!h) return "null";
  mexhost::ArrayView v = mexhost::view(h);
  std::size_t n = v.rows * v.cols;
  std::string s =
      std::to_string(v.classId) + ":" + std::to_string(v.rows) + "x" + std::to_string(v.cols) + ":";
  // The separator is added even for a null pointer, so an absent part keeps its place and cannot
  // be confused with another one.
  auto bytes = [&](const void* p, std::size_t size) {
    if (p) s.append(static_cast<const char*>(p), size);
    s += '|';
  };
  bytes(v.re, n * sizeof(double));
  bytes(v.im, n * sizeof(double));
  bytes(v.chars, n * sizeof(char16_t));
  return s;
}

// Reads the result and destroys its outputs.
Outcome settle(mexhost::CallResult& r) {
  Outcome o;
  // Every output is described before any is destroyed, so a handle returned twice would still be
  // read while alive.
  for (ArrayHandle h : r.outputs) o.outputs.push_back(describe(h));
  for (ArrayHandle h : r.outputs) mexhost::destroyArray(h);
  // The result must not keep handles to arrays that no longer exist.
  r.outputs.clear();
  for (const auto& w : r.warnings) o.warnings.push_back(w.id + ": " + w.message);
  if (r.error) o.error = r.error->id + ": " + r.error->message;
  return o;
}

// Runs `attempt(k)` with the k-th counted allocation failing, for k = 1, 2, ... until one
// makes fewer than k allocations; returns how many the operation makes. `attempt` starts and
// stops the counting itself (failalloc::start / stop) around the operation under test.
std::size_t everyAllocation(const std::function<void(std::size_t)>& attempt) {
  // For an operation that makes 5 allocations, attempts 1 to 5 each have one refused, attempt 6
  // runs through without a fault, and 5 is returned. There is no upper limit: the loop relies on
  // the operation making a finite number of allocations.
  for (std::size_t k = 1;; ++k) {
    attempt(k);
    // failed() still answers for the attempt after stop(), because only the next start() clears
    // it. The fatal check is needed since an ASSERT inside the attempt returns from its own
    // function and not from this loop.
    if (::testing::Test::HasFatalFailure() || !failalloc::failed()) return k - 1;
    // Ends at the first k that breaks an expectation, as later attempts would run on a state
    // already known to be wrong.
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "with allocation " << k << " failing";
      return k;
    }
  }
}

void report(const char* scenario, std::size_t count) {
  std::printf("allocation points: %-28s %zu\n", scenario, count);
}

// The inputs of one call, made and owned by the test, with the values they must keep.
struct Inputs {
  std::vector<ArrayHandle> handles;
  // Parallel to handles: entry k is the text of handle k, taken when it was added.
  std::vector<std::string> expected;
  Inputs() = default;
  // The destructor destroys the handles, so a copy would destroy the same arrays a second time.
  Inputs(const Inputs&) = delete;
  Inputs& operator=(const Inputs&) = delete;
  ~Inputs() {
    for (ArrayHandle h : handles) mexhost::destroyArray(h);
  }
  void add(ArrayHandle h) {
    handles.push_back(h);
    expected.push_back(describe(h));
  }
  void real(std::vector<double> v) { add(mexhost::makeReal(1, v.size(), v.data())); }
  // A range, described without storing its elements (which a view would).
  void range(double first, double step, std::size_t count) {
    // Bypasses add(), whose describe() would store the elements and so take away the very form of
    // input these cases are about.
    handles.push_back(mexhost::makeRange(first, step, count));
    expected.push_back(rangeText(handles.back()));
  }
  static std::string rangeText(ArrayHandle h) {
    // The array is read straight from the runtime here, not through the host's functions, so the
    // lock is taken by hand.
    arrays::Guard guard;
    const arrays::Array& a = arrays::deref(h, "test");
    // Empty means "not a range"; untouched() relies on this to choose between the two
    // descriptions.
    if (!a.range) return "";
    return std::to_string(a.rows) + "x" + std::to_string(a.cols) + " from " +
           std::to_string(a.rangeFirst) + " by " + std::to_string(a.rangeStep);
  }
  void untouched() const {
    for (std::size_t k = 0; k < handles.size(); ++k) {
      // An input added as a range that has since lost that form is described by its elements,
      // which can never equal the recorded "from ... by ..." text, so the loss is reported as a
      // change.
      std::string now = rangeText(handles[k]);
      EXPECT_EQ(now.empty() ? describe(handles[k]) : now, expected[k])
          << "input " << k + 1 << " was changed";
    }
  }
};

// The amplitude is always 3, which together with the phase is what callWorks expects the fit to
// give back.
std::vector<double> wave(std::size_t n, double w, double phase, double bias = 0) {
  std::vector<double> t(n);
  for (std::size_t k = 0; k < n; ++k)
    t[k] = 3 * std::cos(w * static_cast<double>(k) + phase) + bias;
  return t;
}

// With a step of 0.5, four positions are 0, 0.5, 1 and 1.5.
std::vector<double> positions(std::size_t n, double step = 1) {
  std::vector<double> s(n);
  for (std::size_t k = 0; k < n; ++k) s[k] = step * static_cast<double>(k);
  return s;
}

struct CallCase {
  const char* name;
  const char* function;
  int nargout;
  // Run afresh for each test, so no two tests share input arrays.
  std::function<void(Inputs&)> make;
  // Only the id before the colon is checked against this; the full message is taken from the
  // faultless call and compared from then on.
  const char* expectedError;  // the error id of the call without faults; null for success
  std::size_t warnings;       // warnings of the call without faults
};

// GoogleTest finds this by argument-dependent lookup and shows the name in place of the bytes of
// the struct.
void PrintTo(const CallCase& c, std::ostream* os) {
  *os << c.name;
}

// One period is 8 samples at unit steps, as 8 * pi/4 = 2 pi. The lengths below follow from it: 8
// and 4096 samples are 1 and 512 whole periods, while 10 samples are 1.25.
const double w = M_PI / 4;

// Each path of each function: success (small arrays computed at once, and large ones whose
// arithmetic is deferred), the whole-periods warning, each error and missing inputs.
const CallCase callCases[] = {
    {"sinusfit_fit", "sinusfit", 2,
     [](Inputs& in) {
       in.real(wave(8, w, 0.5));
       in.real(positions(8));
       in.real({w});
     },
     nullptr, 0},
    {"sinusfit_fit_large", "sinusfit", 2,
     [](Inputs& in) {
       in.real(wave(4096, w, 0.5));
       in.real(positions(4096));
       in.real({w});
     },
     nullptr, 0},
    {"sinusfit_range_positions", "sinusfit", 2,
     [](Inputs& in) {
       in.real(wave(8, w, 0.5));
       // The same values as positions(8), given as a range, so only the form of the input differs
       // from sinusfit_fit.
       in.range(0, 1, 8);
       in.real({w});
     },
     nullptr, 0},
    {"sinusfit_range_positions_large", "sinusfit", 2,
     [](Inputs& in) {
       in.real(wave(4096, w, 0.5));
       in.range(0, 1, 4096);
       in.real({w});
     },
     nullptr, 0},
    {"sinusfit_range_sampled_signal", "sinusfit", 2,
     [](Inputs& in) {
       in.real({0, 1, 0, -1});
       in.range(0, 0.5, 4);
       in.real({M_PI / 2});
     },
     "error", 0},
    {"sinusfit_one_output", "sinusfit", 1,
     [](Inputs& in) {
       in.real(wave(8, w, 0.5));
       in.real(positions(8));
       in.real({w});
     },
     nullptr, 0},
    {"sinusfit_warning", "sinusfit", 2,
     [](Inputs& in) {
       // 1.25 periods: the fit still succeeds, but with one warning, which must survive every
       // recovered fault too.
       in.real(wave(10, w, 0.5));
       in.real(positions(10));
       in.real({w});
     },
     nullptr, 1},
    {"sinusfit_complex_target", "sinusfit", 2,
     [](Inputs& in) {
       std::vector<double> re = wave(8, w, 0.5), im = wave(8, w, 1.0);
       in.add(mexhost::makeComplex(1, 8, re.data(), im.data()));
       in.real(positions(8));
       in.real({w});
     },
     nullptr, 0},
    {"sinusfit_sampled_signal", "sinusfit", 2,
     [](Inputs& in) {
       in.real({0, 1, 0, -1});
       in.real(positions(4, 0.5));
       in.real({M_PI / 2});
     },
     "error", 0},
    {"sinusfit_size_mismatch", "sinusfit", 2,
     [](Inputs& in) {
       in.real(wave(8, w, 0.5));
       in.real(positions(6));
       in.real({w});
     },
     "sizeMismatch", 0},
    {"sinusfit_too_many_outputs", "sinusfit", 3,
     [](Inputs& in) {
       in.real({1});
       in.real({1});
       in.real({1});
     },
     "error", 0},
    {"sinusfit_too_many_inputs", "sinusfit", 2,
     [](Inputs& in) {
       for (int k = 0; k < 4; ++k) in.real({1});
     },
     "error", 0},
    {"sinusfit_missing_input", "sinusfit", 2,
     [](Inputs& in) {
       in.real(wave(8, w, 0.5));
       in.real(positions(8));
     },
     "undefinedArgument", 0},
    {"sinusfit_uninitialized_input", "sinusfit", 2,
     [](Inputs& in) {
       in.real(wave(8, w, 0.5));
       in.real(positions(8));
       // This call both warns and fails, so the comparison covers a warning issued before the
       // error.
       in.add(mexhost::makeUninitialized());
     },
     "sizeMismatch", 1},
    {"angle_real", "angle", 1,
     [](Inputs& in) {
       in.real({1, -1, 0, 2.5});
     },
     nullptr, 0},
    {"angle_complex_large", "angle", 1,
     [](Inputs& in) {
       std::vector<double> re = wave(1000, 0.1, 0), im = wave(1000, 0.1, 1);
       in.add(mexhost::makeComplex(10, 100, re.data(), im.data()));
     },
     nullptr, 0},
    {"angle_range", "angle", 1, [](Inputs& in) { in.range(-3, 0.25, 1000); }, nullptr, 0},
    {"angle_chars", "angle", 1, [](Inputs& in) { in.add(mexhost::makeChars(1, 3, u"abc")); },
     nullptr, 0},
    {"angle_missing_input", "angle", 1, [](Inputs&) {}, "undefinedArgument", 0},
    {"angle_too_many_outputs", "angle", 2, [](Inputs& in) { in.real({1}); }, "error", 0},
    {"angle_too_many_inputs", "angle", 1,
     [](Inputs& in) {
       in.real({1});
       in.real({2});
     },
     "error", 0},
};

class CallFailure : public ::testing::TestWithParam<CallCase> {};

void callScenario(const CallCase& c, bool persistent, mexhost::Module& module) {
  Inputs in;
  c.make(in);
  // Counted after the inputs are made, so that they belong to the level each call must return to.
  std::size_t withInputs = mexhost::liveArrays();

  // The reference run, made before any fault: its outcome, bit for bit, is what every later call
  // is measured against.
  mexhost::CallResult first = module.call(c.function, c.nargout, in.handles);
  Outcome expected = settle(first);
  ASSERT_EQ(expected.error.empty(), c.expectedError == nullptr) << expected.error;
  if (c.expectedError) {
    ASSERT_TRUE(expected.error.starts_with(std::string(c.expectedError) + ":")) << expected.error;
  }
  ASSERT_EQ(expected.warnings.size(), c.warnings);

  std::size_t count = everyAllocation([&](std::size_t k) {
    failalloc::start(k, persistent);
    mexhost::CallResult r = module.call(c.function, c.nargout, in.handles);
    // Counting stops before settle(), whose views and destroys go through the host and could
    // otherwise be counted and refused.
    failalloc::stop();
    Outcome got = settle(r);
    // A refused allocation may be recovered from, in which case the outcome must be the normal one
    // in full. Any other outcome must be the exact out-of-memory error with no outputs; a partial
    // result is never accepted.
    if (failalloc::failed() && got != expected) {
      EXPECT_TRUE(got.outputs.empty());
      EXPECT_EQ(got.error, "outOfMemory: out of memory");
    } else {
      EXPECT_EQ(got, expected);
    }
    EXPECT_EQ(mexhost::liveArrays(), withInputs) << "the call left arrays alive";
    in.untouched();
    // Runs with counting off and on the same inputs, so a difference here comes from state the
    // faulted call left behind.
    mexhost::CallResult next = module.call(c.function, c.nargout, in.handles);
    EXPECT_EQ(settle(next), expected) << "the next call";
  });
  report(c.name, count);
  // If no allocation were counted, the first attempt would end the loop and the test would pass
  // without having refused anything.
  EXPECT_GT(count, 0u);
  in.untouched();
}

// One-shot: only the k-th allocation fails. Persistent: the k-th and every one after it, so
// that the error path itself runs with no memory to spare.
void failEachAllocation(const CallCase& c, bool persistent) {
  auto module = mexhost::Module::load(SINUSFIT_MODULE_PATH);
  // Taken after loading, so arrays the loaded module itself holds are part of the level.
  // callScenario's inputs are destroyed when it returns, before the comparison below.
  std::size_t baseline = mexhost::liveArrays();
  callScenario(c, persistent, *module);
  EXPECT_EQ(mexhost::liveArrays(), baseline);
}

TEST_P(CallFailure, OneAllocationFails) {
  failEachAllocation(GetParam(), false);
}

TEST_P(CallFailure, EveryAllocationFromOneOnFails) {
  failEachAllocation(GetParam(), true);
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Paths, CallFailure, ::testing::ValuesIn(callCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A fit through the module once more, to show that what came before left it working.
void callWorks(mexhost::Module& module) {
  Inputs in;
  in.real(wave(8, w, 0.5));
  in.real(positions(8));
  in.real({w});
  mexhost::CallResult r = module.call("sinusfit", 2, in.handles);
  ASSERT_TRUE(r.ok()) << r.error->message;
  ASSERT_EQ(r.outputs.size(), 2u);
  EXPECT_NEAR(mexhost::view(r.outputs[0]).re[0], 3.0, 1e-12);
  EXPECT_NEAR(mexhost::view(r.outputs[1]).re[0], 0.5, 1e-12);
  // Called for its side effect of destroying the outputs, which the callers' live-array checks
  // depend on.
  settle(r);
}

// Making a range, and storing its elements for a view: either done or std::bad_alloc, with
// nothing left alive and the range as it was.
TEST(RangeFailure, MakeAndStore) {
  std::size_t baseline = mexhost::liveArrays();
  std::vector<double> expected(5000);
  for (std::size_t k = 0; k < expected.size(); ++k) expected[k] = 2 + static_cast<double>(k) * 0.5;
  std::size_t count = everyAllocation([&](std::size_t k) {
    // Stays null if making the range throws, which is how the lines below tell the two endings
    // apart.
    ArrayHandle h = nullptr;
    failalloc::start(k);
    try {
      h = mexhost::makeRange(2, 0.5, expected.size());
    } catch (const std::bad_alloc&) {
    }
    failalloc::stop();
    EXPECT_EQ(mexhost::liveArrays(), baseline + (h ? 1 : 0));
    // Made again with counting off, so that the storing step below has a range to work on for
    // every k.
    if (!h) h = mexhost::makeRange(2, 0.5, expected.size());
    EXPECT_EQ(Inputs::rangeText(h), "1x5000 from 2.000000 by 0.500000");
    // This start() clears the count and the flag, so the loop's end and the reported number come
    // from storing the elements, not from making the range.
    failalloc::start(k);
    try {
      mexhost::view(h);
    } catch (const std::bad_alloc&) {
      EXPECT_EQ(Inputs::rangeText(h), "1x5000 from 2.000000 by 0.500000");
    }
    failalloc::stop();
    // Stores the elements now if the faulted view could not. The values run from 2 to 2501.5 in
    // halves, which doubles hold exactly, so they are compared without a tolerance.
    mexhost::ArrayView v = mexhost::view(h);
    EXPECT_EQ(std::vector<double>(v.re, v.re + v.rows * v.cols), expected);
    mexhost::destroyArray(h);
    EXPECT_EQ(mexhost::liveArrays(), baseline);
  });
  report("range", count);
  EXPECT_GT(count, 0u);
}

TEST(LifecycleFailure, Load) {
  std::size_t baseline = mexhost::liveArrays();
  std::size_t count = everyAllocation([&](std::size_t k) {
    std::unique_ptr<mexhost::Module> module;
    std::string error;
    failalloc::start(k);
    try {
      // Initialising is left out so that only the allocations of loading are counted; the
      // Initialize test covers the rest.
      module = mexhost::Module::load(SINUSFIT_MODULE_PATH, {.initialize = false});
    } catch (const mexhost::LoadError& e) {
      error = e.what();
    } catch (const std::exception& e) {
      // The prefix makes the check below fail for an exception of the wrong type even when its
      // text mentions memory.
      error = std::string("not a LoadError: ") + e.what();
    }
    failalloc::stop();
    if (!module) {
      // Loading may only fail because an allocation was refused; when it copes with the refusal,
      // this block is skipped and the module is used as it is.
      EXPECT_TRUE(failalloc::failed());
      EXPECT_TRUE(outOfMemory(error) && !error.starts_with("not")) << error;
      EXPECT_FALSE(stillLoaded(SINUSFIT_MODULE_PATH)) << "a failed load left the module open";
      module = mexhost::Module::load(SINUSFIT_MODULE_PATH, {.initialize = false});
    }
    module->initialize();
    callWorks(*module);
    module.reset();
    EXPECT_EQ(mexhost::liveArrays(), baseline);
  });
  report("load", count);
}

TEST(LifecycleFailure, Initialize) {
  std::size_t baseline = mexhost::liveArrays();
  std::size_t count = everyAllocation([&](std::size_t k) {
    auto module = mexhost::Module::load(SINUSFIT_MODULE_PATH, {.initialize = false});
    std::string error;
    failalloc::start(k);
    try {
      module->initialize();
    } catch (const mexhost::LoadError& e) {
      error = e.what();
    } catch (const std::exception& e) {
      error = std::string("not a LoadError: ") + e.what();
    }
    failalloc::stop();
    // Decided by the module's own state, not by whether something was thrown. The retry then uses
    // the same module object, without loading it again.
    if (!module->initialized()) {
      EXPECT_TRUE(outOfMemory(error) && !error.starts_with("not")) << error;
      EXPECT_EQ(mexhost::liveArrays(), baseline) << "a failed initialisation left arrays";
      module->initialize();
    }
    callWorks(*module);
    module.reset();
    EXPECT_EQ(mexhost::liveArrays(), baseline);
  });
  report("initialize", count);
}

TEST(LifecycleFailure, Terminate) {
  std::size_t baseline = mexhost::liveArrays();
  std::size_t count = everyAllocation([&](std::size_t k) {
    auto module = mexhost::Module::load(SINUSFIT_MODULE_PATH);
    callWorks(*module);
    std::string error;
    failalloc::start(k);
    try {
      module->terminate();
    } catch (const mexhost::UsageError& e) {
      error = e.what();
    } catch (const std::exception& e) {
      error = std::string("not a UsageError: ") + e.what();
    }
    failalloc::stop();
    // An error is optional, but whether or not one is thrown the module must end up terminated,
    // with its arrays gone and ready to be initialised again.
    if (!error.empty()) {
      EXPECT_TRUE(outOfMemory(error) && !error.starts_with("not")) << error;
    }
    EXPECT_FALSE(module->initialized());
    EXPECT_EQ(mexhost::liveArrays(), baseline) << "terminating left arrays";
    module->initialize();
    callWorks(*module);
    module.reset();
    EXPECT_EQ(mexhost::liveArrays(), baseline);
  });
  report("terminate", count);
}

TEST(LifecycleFailure, Unload) {
  std::size_t baseline = mexhost::liveArrays();
  std::size_t count = everyAllocation([&](std::size_t k) {
    auto module = mexhost::Module::load(SINUSFIT_MODULE_PATH);
    callWorks(*module);
    failalloc::start(k);
    module.reset();  // a destructor: whatever fails inside, nothing escapes
    failalloc::stop();
    EXPECT_EQ(mexhost::liveArrays(), baseline) << "unloading left arrays";
    // Checked before the next load, which would open the module again and hide a handle left over
    // from this one.
    EXPECT_FALSE(stillLoaded(SINUSFIT_MODULE_PATH));
    module = mexhost::Module::load(SINUSFIT_MODULE_PATH);
    callWorks(*module);
  });
  report("unload", count);
}

}  // namespace
