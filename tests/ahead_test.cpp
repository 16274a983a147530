// Long reductions computed ahead of their turn: a call that asks again for the reductions the
// last call asked for gets them from one pass over the data. Every sequence of calls here runs
// with that on and off, on several thread counts and eagerly, and must give the same bits, the
// same errors and warnings, and leave nothing alive.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <functional>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrays/kernels.h"
#include "platform/arrays/testing.h"
#include "runtime/libmatlb.h"
#include "tests/support.h"

using namespace testing_support;

namespace {

std::string bits(double x) {
  if (std::isnan(x)) return "nan";
  uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(b));
  return text;
}

// One data set: whole periods of a sinusoid over integral positions, in storage the test owns,
// so that a test can rewrite it between calls while the arrays over it stay the same.
struct Data {
  std::vector<double> target, support;
  double frq = 0.0;
  Data(std::size_t n, double periods, double phase, double amplitude = 1.5, double offset = 0.0) {
    target.resize(n);
    support.resize(n);
    frq = 2 * std::numbers::pi * periods / static_cast<double>(n);
    for (std::size_t k = 0; k < n; ++k) {
      support[k] = static_cast<double>(k) + offset;
      target[k] = amplitude * std::cos(frq * support[k] + phase);
    }
  }
};

// What a host sees of one call of sinusfit.
std::string outcome(const mexhost::CallResult& r) {
  std::string s;
  for (const auto& w : r.warnings) s += "warning " + w.id + ": " + w.message + "\n";
  if (!r.ok()) return s + "error " + r.error->id + ": " + r.error->message;
  for (ArrayHandle h : r.outputs) {
    mexhost::ArrayView v = mexhost::view(h);
    s += std::to_string(v.rows) + "x" + std::to_string(v.cols);
    for (std::size_t k = 0; k < v.rows * v.cols; ++k) {
      s += " " + bits(v.re[k]);
      if (v.im) s += "," + bits(v.im[k]);
    }
    s += "\n";
  }
  return s;
}

struct Runs {
  std::vector<std::string> outcomes;
  std::vector<std::size_t> answered;  // reductions answered from results computed ahead
  std::vector<std::size_t> computed;  // reductions computed ahead
};

// Thread counts to try: one, a few, more than the chunks of some lengths, and the default.
std::vector<int> threadCounts() {
  return {1, 2, 3, 8, mexhost::threads()};
}

class AheadTest : public ModuleTest {
 protected:
  AheadTest() : ModuleTest("sinusfit") {}
  void SetUp() override {
    ModuleTest::SetUp();
    defaultThreads = mexhost::threads();
    arrays::testing::underGuard([] {
      arrays::testing::setParallelFrom(4096);  // a few chunks already at tens of thousands
      return 0;
    });
  }
  void TearDown() override {
    arrays::testing::underGuard([this] {
      arrays::testing::setParallelFrom(arrays::Settings{}.parallelFrom);
      arrays::testing::setReductionsAhead(true);
      arrays::setEvaluation(arrays::Evaluation::Fused);
      mexhost::setThreads(defaultThreads);
      return 0;
    });
    ModuleTest::TearDown();
  }

  // Runs the calls in order from a runtime that remembers no earlier call. Each step makes its
  // inputs (and may change the storage under them) just before its call.
  using Step = std::function<std::vector<ArrayHandle>()>;
  Runs run(const std::vector<Step>& steps, bool ahead, int threads,
           arrays::Evaluation mode = arrays::Evaluation::Fused) {
    arrays::testing::underGuard([&] {
      arrays::testing::setReductionsAhead(ahead);
      arrays::setEvaluation(mode);
      arrays::testing::forgetReductions();
      return 0;
    });
    mexhost::setThreads(threads);
    Runs out;
    for (const Step& step : steps) {
      std::vector<ArrayHandle> in = step();
      std::size_t live = mexhost::liveArrays();
      using arrays::testing::reductionsAnsweredAhead;
      using arrays::testing::reductionsComputedAhead;
      std::size_t answered = arrays::testing::underGuard(reductionsAnsweredAhead);
      std::size_t computed = arrays::testing::underGuard(reductionsComputedAhead);
      mexhost::CallResult r = module->call("sinusfit", 2, in);
      out.answered.push_back(arrays::testing::underGuard(reductionsAnsweredAhead) - answered);
      out.computed.push_back(arrays::testing::underGuard(reductionsComputedAhead) - computed);
      out.outcomes.push_back(outcome(r));
      if (r.ok()) {
        EXPECT_EQ(r.reclaimed, 0u);
      }
      for (ArrayHandle h : r.outputs) mexhost::destroyArray(h);
      EXPECT_EQ(mexhost::liveArrays(), live) << "a call left arrays alive";
    }
    return out;
  }

  // Every way of running the steps gives the outcomes of running them without reductions
  // ahead (each call then computes alone, as in a fresh runtime); with them, the counts of
  // answers from results computed ahead are `answered` (and of reductions computed ahead
  // `computed`, unless empty), whatever the thread count.
  void expectSame(const std::vector<Step>& steps, const std::vector<std::size_t>& answered,
                  const std::vector<std::size_t>& computed = {}) {
    Runs reference = run(steps, false, 1);
    for (std::size_t a : reference.answered) EXPECT_EQ(a, 0u);
    EXPECT_EQ(run(steps, false, 1, arrays::Evaluation::Eager).outcomes, reference.outcomes);
    for (int threads : threadCounts()) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      EXPECT_EQ(run(steps, false, threads).outcomes, reference.outcomes);
      Runs ahead = run(steps, true, threads);
      EXPECT_EQ(ahead.outcomes, reference.outcomes);
      EXPECT_EQ(ahead.answered, answered);
      if (!computed.empty()) {
        EXPECT_EQ(ahead.computed, computed);
      }
    }
  }

  // Inputs over data the test keeps: borrowed, so that the arrays read it where it lies.
  std::vector<ArrayHandle> borrowed(const Data& d) {
    return {arrays.keep(mexhost::makeBorrowedReal(1, d.target.size(), d.target.data())),
            arrays.keep(mexhost::makeBorrowedReal(1, d.support.size(), d.support.data())),
            arrays.scalar(d.frq)};
  }
  // Inputs copied into storage of the runtime's own.
  std::vector<ArrayHandle> copied(const Data& d) {
    return {arrays.row(d.target), arrays.row(d.support), arrays.scalar(d.frq)};
  }

  int defaultThreads = 1;
};

// The same arrays again: from the second call on, the sum of the target and the product's sum
// come from the pass of the positions' test.
TEST_F(AheadTest, TheSameInputsAgainGetTheirSumsFromTheFirstPass) {
  for (std::size_t n : {std::size_t{40000}, std::size_t{4096}, std::size_t{65536 + 1}}) {
    SCOPED_TRACE("n " + std::to_string(n));
    Data d(n, 7, 0.3);
    std::vector<ArrayHandle> in = copied(d);
    Step same = [&] { return in; };
    expectSame({same, same, same}, {0, 2, 2});
  }
}

// At the runtime's own threshold, lengths of fewer chunks than threads are cut into pieces of
// whole leaves, in the pass computed ahead too: the same bits as one thread at the lengths
// around the threshold, the chunks, the pieces and the leaves, over stored positions and over a
// range, with the reductions ahead, alone and eager.
TEST_F(AheadTest, PiecesOfChunksGiveTheBitsOfOneThread) {
  const std::size_t from = arrays::Settings{}.parallelFrom, chunk = arrays::kernels::sumChunk;
  const std::size_t leaf = arrays::kernels::leafSize;
  const std::size_t counts[] = {from - 1,      from,        from + 1,         from + leaf - 1,
                                from + leaf,   from + 1025, 3 * chunk - 1,    40000,
                                7 * chunk + 1, 15 * chunk,  31 * chunk - leaf};
  arrays::testing::underGuard([&] {
    arrays::testing::setParallelFrom(from);
    return 0;
  });
  for (std::size_t n : counts) {
    for (bool range : {false, true}) {
      SCOPED_TRACE("n " + std::to_string(n) + (range ? " over a range" : ""));
      Data d(n, 7, 0.3);
      std::vector<ArrayHandle> in = copied(d);
      if (range) in[1] = arrays.keep(mexhost::makeRange(0.0, 1.0, n));
      Step same = [&] { return in; };
      Runs reference = run({same, same, same}, false, 1);
      for (int threads : {1, 2, 3, 7, 15}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        EXPECT_EQ(run({same, same, same}, false, threads, arrays::Evaluation::Eager).outcomes,
                  reference.outcomes);
        EXPECT_EQ(run({same, same, same}, false, threads).outcomes, reference.outcomes);
        Runs ahead = run({same, same, same}, true, threads);
        EXPECT_EQ(ahead.outcomes, reference.outcomes);
        std::size_t later = n >= from ? 2 : 0;  // shorter ones are not split, nor computed ahead
        EXPECT_EQ(ahead.answered, (std::vector<std::size_t>{0, later, later}));
      }
    }
  }
}

// What a later call changes: each change gives exactly what that call gives alone.
TEST_F(AheadTest, ASecondCallThatDiffersGivesWhatItGivesAlone) {
  constexpr std::size_t n = 40000;
  Data first(n, 7, 0.3), other(n, 5, -1.1, 0.25, 3.0), longer(n + 8192, 7, 0.3);
  std::vector<ArrayHandle> in = borrowed(first);
  Data saved = first;
  struct Case {
    const char* what;
    std::function<std::vector<ArrayHandle>()> second;
    std::vector<std::size_t> answered;
  } cases[] = {
      // The same arrays over storage rewritten between the calls: computed from what is there.
      {"rewritten storage",
       [&] {
         std::copy(other.target.begin(), other.target.end(), first.target.begin());
         std::copy(other.support.begin(), other.support.end(), first.support.begin());
         return in;
       },
       {0, 2}},
      // Other arrays of the same shape: their storage is not what the last call read.
      {"other arrays", [&] { return copied(other); }, {0, 0}},
      // Another frequency: the target's sum is still the same request, the product's is not.
      {"another frq",
       [&] {
         return std::vector<ArrayHandle>{in[0], in[1], arrays.scalar(first.frq * 2)};
       },
       {0, 1}},
      {"another length", [&] { return copied(longer); }, {0, 0}},
  };
  // Each run starts from the same data, in the same storage.
  auto restore = [&] {
    std::copy(saved.target.begin(), saved.target.end(), first.target.begin());
    std::copy(saved.support.begin(), saved.support.end(), first.support.begin());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Step firstCall = [&] {
      restore();
      return in;
    };
    expectSame({firstCall, c.second}, c.answered);
    restore();
  }
}

// A scan over the frequency: the target's sum comes ahead every time, the product's is computed
// ahead only until two calls show that its frequency changes from call to call.
TEST_F(AheadTest, AScanOverTheFrequencyStopsComputingTheProductAhead) {
  Data d(40000, 7, 0.3);
  std::vector<ArrayHandle> in = copied(d);
  std::vector<Step> steps;
  for (double scale : {1.0, 1.5, 2.0, 1.5, 3.0}) {
    steps.push_back([&, scale] {
      return std::vector<ArrayHandle>{in[0], in[1], arrays.scalar(d.frq * scale)};
    });
  }
  expectSame(steps, {0, 1, 1, 1, 1}, {0, 2, 1, 1, 1});
  // The same call again and again: everything after the test comes ahead.
  Step same = [&] { return in; };
  expectSame({same, same, same, same}, {0, 2, 2, 2}, {0, 2, 2, 2});
}

// A host's scan over the frequency, as sinusfit.fit makes it: each call's frequency a new
// scalar, the last call's destroyed. From the third call on, the product's sum comes from the
// pass of the positions' test too, at this call's frequency (the one scalar new since the last
// call), whether the host's scalar is stored or held in its array. With a new scalar that is
// not the frequency (the frequency going back and forth
// between two arrays), the product guessed is computed and dropped, and changes nothing.
TEST_F(AheadTest, AHostsScanGetsEachCallsProductFromTheFirstPass) {
  Data d(40000, 7, 0.3);
  std::vector<ArrayHandle> in = copied(d);
  ArrayHandle made = nullptr;  // the host's scalar of the last call
  bool held = false;           // made by the arithmetic (held in its array) or stored
  auto renew = [&](double value) {
    if (made) mexhost::destroyArray(made);
    made = held ? mlfScalar(value) : mexhost::makeReal(1, 1, &value);
    return made;
  };
  std::vector<Step> scan;
  for (double scale : {1.0, 1.1, 1.2, 1.3, 1.4}) {
    scan.push_back([&, scale] {
      return std::vector<ArrayHandle>{in[0], in[1], renew(d.frq * scale)};
    });
  }
  expectSame(scan, {0, 1, 2, 2, 2}, {0, 2, 2, 2, 2});
  held = true;
  expectSame(scan, {0, 1, 2, 2, 2}, {0, 2, 2, 2, 2});
  held = false;
  // Over a range of positions their test reads no storage: its result is kept from the
  // second call on, and the product comes with the target's sum instead.
  in[1] = arrays.keep(mexhost::makeRange(0.0, 1.0, d.support.size()));
  expectSame(scan, {0, 1, 2, 2, 2}, {0, 2, 1, 1, 1});
  in = copied(d);
  ArrayHandle back = arrays.scalar(d.frq), forth = arrays.scalar(2 * d.frq);
  std::vector<Step> other;
  for (int k = 0; k < 4; ++k) {
    other.push_back([&, k] {
      renew(7.0 + k);
      return std::vector<ArrayHandle>{in[0], in[1], k % 2 ? forth : back};
    });
  }
  expectSame(other, {0, 1, 1, 1}, {0, 2, 2, 2});
  mexhost::destroyArray(made);
}

// Target and support swapped (both integral, so that both ways are valid calls): nothing the
// last call asked for is asked again, until the inputs come back the first way twice.
TEST_F(AheadTest, SwappedInputsAreNotTakenForTheLastCallsInputs) {
  constexpr std::size_t n = 30000;
  Data d(n, 3, 0.1);
  for (double& t : d.target) t = std::round(1000 * t);
  std::vector<ArrayHandle> in = copied(d);
  Step straight = [&] { return in; };
  Step swapped = [&] { return std::vector<ArrayHandle>{in[1], in[0], in[2]}; };
  expectSame({straight, swapped, straight, straight, swapped, swapped}, {0, 0, 0, 2, 0, 2});
}

// A call that fails its test of the positions, between good calls: the failing call still
// raises the same error wherever its fault lies, and the next good calls give their own results.
TEST_F(AheadTest, ACallThatRaisesBetweenGoodCallsChangesNoResult) {
  constexpr std::size_t n = 40000;
  Data d(n, 7, 0.3);
  std::vector<ArrayHandle> in = borrowed(d);
  for (std::size_t fault : {std::size_t{0}, n / 2, n - 1}) {
    SCOPED_TRACE("fault at " + std::to_string(fault));
    double kept = d.support[fault];
    Step good = [&] {
      d.support[fault] = kept;
      return in;
    };
    Step bad = [&] {
      d.support[fault] = kept + 0.5;
      return in;
    };
    // After the failed call only its test is remembered: the sums come ahead again only from
    // the call after the next good one.
    expectSame({good, good, bad, good, good}, {0, 2, 0, 0, 2});
    d.support[fault] = kept;
  }
}

// A long reduction at the runtime's own threshold, with its default thread count.
TEST_F(AheadTest, AtTheDefaultThresholdTheSameBitsComeAhead) {
  arrays::testing::underGuard([] {
    arrays::testing::setParallelFrom(arrays::Settings{}.parallelFrom);
    return 0;
  });
  Data d(arrays::Settings{}.parallelFrom + 12345, 11, 2.0);
  std::vector<ArrayHandle> in = copied(d);
  Step same = [&] { return in; };
  Runs off = run({same, same}, false, mexhost::threads());
  Runs on = run({same, same}, true, mexhost::threads());
  EXPECT_EQ(on.outcomes, off.outcomes);
  EXPECT_EQ(on.answered, (std::vector<std::size_t>{0, 2}));
}

// The reductions sinusfit does not ask for, straight through the runtime's C interface: a test
// for zeros (a truth test of a long array), complex sums, and a test predicted after a sum.
class AheadRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    guard.emplace();
    mclMexLibraryInit();
    live = arrays::liveCount();
    arrays::testing::setParallelFrom(4096);
  }
  void TearDown() override {
    arrays::testing::setParallelFrom(arrays::Settings{}.parallelFrom);
    arrays::testing::setReductionsAhead(true);
    arrays::setThreadCount(threads);
    EXPECT_EQ(arrays::liveCount(), live);
    guard.reset();
  }

  static ArrayHandle row(const std::vector<double>& re, const std::vector<double>* im = nullptr) {
    ArrayHandle h = mxCreateDoubleMatrix(1, re.size(), im ? 1 : 0);
    std::memcpy(mxGetPr(h), re.data(), re.size() * sizeof(double));
    if (im) std::memcpy(mxGetPi(h), im->data(), im->size() * sizeof(double));
    return h;
  }

  // One host call: the reductions in an order where each one's answer is needed before the next
  // is built, as a module's code would ask for them.
  static std::string program(ArrayHandle x, ArrayHandle y, ArrayHandle z, double scale) {
    std::string s;
    arrays::CallMark mark = arrays::beginCall();
    mlfEnterNewContext(0, 0);
    try {
      auto sumBits = [&](ArrayHandle v) {
        ArrayHandle total = mlfSum(v, nullptr);
        s += bits(mxGetPr(total)[0]);
        if (mxIsComplex(total)) s += "," + bits(mxGetPi(total)[0]);
        s += " ";
      };
      s += mlfTobool(x) ? "all " : "not-all ";  // whether x has no zero
      sumBits(mclTimes(z, mlfConj(mclMtimes(y, mlfScalar(scale)))));
      sumBits(z);
      s += mlfTobool(mlfAny(mclMinus(y, mlfFloor(x)), nullptr)) ? "any " : "none ";
      sumBits(mlfExp(mclTimes(z, mclInitializeComplex(0.0, scale))));
    } catch (const arrays::Error& e) {
      s += "error " + e.id();
    }
    mlfRestorePreviousContext(0, 0);
    arrays::endCall(mark, {});
    return s;
  }

  std::optional<arrays::Guard> guard;
  std::size_t live = 0;
  int threads = arrays::threadCount();
};

TEST_F(AheadRuntimeTest, OtherKindsOfReductionGiveTheSameBitsAhead) {
  constexpr std::size_t n = 50001;
  std::vector<double> x(n), y(n), zr(n), zi(n);
  for (std::size_t k = 0; k < n; ++k) {
    x[k] = 1.0 + static_cast<double>(k % 97);
    y[k] = x[k] + (k == n - 3 ? 0.25 : 0.0);
    zr[k] = std::sin(0.001 * k) * 1e3 + 1e-7 * k;
    zi[k] = std::cos(0.003 * k) - 0.5;
  }
  ArrayHandle ax = row(x), ay = row(y), az = row(zr, &zi);
  // Storage that nothing else holds is written in place; shared storage would be copied first.
  const double* storage[] = {mxGetPr(ax), mxGetPr(ay), mxGetPr(az), mxGetPi(az)};
  struct Case {
    int threads;
    bool ahead;
  } cases[] = {{1, false}, {1, true}, {2, true}, {3, true}, {8, true}};
  std::vector<std::string> reference;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.threads) + (c.ahead ? " ahead" : " alone"));
    arrays::setThreadCount(c.threads);
    arrays::testing::setReductionsAhead(c.ahead);
    arrays::testing::forgetReductions();
    std::size_t before = arrays::testing::reductionsAnsweredAhead();
    // The same program three times, then with another scale: the second and third get all
    // four reductions after the first from its pass; the fourth only the ones without the
    // scale in them.
    std::vector<std::string> got = {program(ax, ay, az, 0.5), program(ax, ay, az, 0.5),
                                    program(ax, ay, az, 0.5), program(ax, ay, az, 0.75)};
    std::size_t answered = arrays::testing::reductionsAnsweredAhead() - before;
    EXPECT_EQ(answered, c.ahead ? 4u + 4u + 2u : 0u);
    if (reference.empty()) reference = got;
    EXPECT_EQ(got, reference);
    EXPECT_EQ(got[0], got[1]);
    // What was computed ahead went with its call: it holds none of the operands' storage now.
    const double* now[] = {mxGetPr(ax), mxGetPr(ay), mxGetPr(az), mxGetPi(az)};
    EXPECT_TRUE(std::equal(std::begin(now), std::end(now), std::begin(storage)));
  }
  for (ArrayHandle h : {ax, ay, az}) mxDestroyArray(h);
}

}  // namespace
