// Deferred (fused) evaluation against eager evaluation: random chains of element-wise
// operations and reductions run both ways must give the same bits, the same errors at the same
// calls, and leave nothing behind.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/arrays/kernels.h"
#include "platform/arrays/testing.h"
#include "runtime/libmatlb.h"

namespace {

using Trace = std::vector<std::string>;

// The bits of a value; every NaN alike, since which NaN an operation on NaNs keeps is the
// compiler's choice (it may swap the operands of a product or sum).
std::string bits(double x) {
  if (std::isnan(x)) return "nan";
  uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  std::string text(16, '0');
  for (int k = 15; k >= 0; --k, b >>= 4) text[k] = "0123456789abcdef"[b & 15];
  return text;
}

// Everything a host can see of an array, its data read the way a host reads it.
std::string contents(ArrayHandle h) {
  std::string s = "class " + std::to_string(mxGetClassID(h)) + " " + std::to_string(mxGetM(h)) +
                  "x" + std::to_string(mxGetN(h));
  if (!mxIsDouble(h)) return s;
  std::size_t n = mxGetM(h) * mxGetN(h);
  const double* re = mxGetPr(h);
  const double* im = mxGetPi(h);
  s += im ? " complex:" : " real:";
  s.reserve(s.size() + n * 34);
  for (std::size_t k = 0; k < n; ++k) {
    s += ' ';
    s += bits(re[k]);
    if (im) s += ',', s += bits(im[k]);
  }
  return s;
}

// Runs each test at a call boundary and puts the evaluation settings back.
class FusedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    guard.emplace();
    mclMexLibraryInit();
    standard = arrays::deferralMinimum();
    live = arrays::liveCount();
    mark = arrays::beginCall();
    mlfEnterNewContext(0, 0);
  }
  void TearDown() override {
    arrays::setEvaluation(arrays::Evaluation::Fused);
    arrays::setDeferralMinimum(standard);
    arrays::endCall(mark, {});
    EXPECT_EQ(arrays::liveCount(), live);
    guard.reset();
  }
  static void use(arrays::Evaluation mode, std::size_t deferralMinimum) {
    arrays::setEvaluation(mode);
    arrays::setDeferralMinimum(deferralMinimum);
  }
  std::optional<arrays::Guard> guard;
  std::size_t standard = 0;  // the deferral minimum the runtime starts with
  std::size_t live = 0;
  arrays::CallMark mark;
};

// A random program over a growing pool of arrays. Its choices depend on the seed and on the
// shapes and classes of the results, never on their values, so that it is the same program
// however it is evaluated.
class Program {
 public:
  // Long: arrays long enough for the worker threads, most of a length that is not a whole
  // number of chunks.
  explicit Program(uint64_t seed, bool isLong = false) : random_(seed), long_(isLong) {}

  Trace run(int steps) {
    mlfEnterNewContext(0, 0);
    for (int k = 0; k < 4; ++k) pool_.push_back(fresh(randomShape()));
    for (int step = 0; step < steps; ++step) {
      std::string entry = "step " + std::to_string(step) + ": ";
      try {
        entry += this->step();
      } catch (const arrays::Error& e) {
        entry += "error " + e.id() + ": " + e.message();
      }
      trace_.push_back(std::move(entry));
    }
    for (ArrayHandle h : pool_) trace_.push_back(contents(h));
    mlfRestorePreviousContext(0, 0);
    return std::move(trace_);
  }

 private:
  struct Shape {
    std::size_t rows, cols;
  };

  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
  }
  bool chance(double p) { return std::bernoulli_distribution(p)(random_); }

  Shape randomShape() {
    static const Shape longShapes[] = {{1, 1},     {70001, 1}, {1, 70001}, {70001, 1},
                                       {65536, 1}, {1, 1},     {2, 70001}, {0, 70001}};
    if (long_) return longShapes[below(std::size(longShapes))];
    static const Shape shapes[] = {{0, 0},   {0, 3},   {2, 0},   {1, 1},   {1, 1},
                                   {1, 7},   {8, 1},   {1, 37},  {513, 1}, {1, 1100},
                                   {3, 200}, {40, 30}, {600, 2}, {5, 5}};
    return shapes[below(std::size(shapes))];
  }

  double value() {
    static const double edges[] = {
        0.0,        -0.0,    1.0,      -1.0,      0.5, -2.5, 3.0,
        1e308,      -1e-310, INFINITY, -INFINITY, NAN, -NAN, std::numbers::pi,
        1e6 + 0.25, 710.0,   -745.5,   1e-300};
    if (chance(0.4)) return edges[below(std::size(edges))];
    double x = std::uniform_real_distribution<double>(-8, 8)(random_);
    return chance(0.3) ? std::round(x) : x;
  }

  ArrayHandle fresh(Shape s) {
    std::size_t n = s.rows * s.cols;
    if (s.rows == 1 && chance(0.1)) {
      std::u16string text;
      for (std::size_t k = 0; k < n; ++k)
        text += static_cast<char16_t>(below(3) == 0 ? 0 : 32 + below(90));
      return mxCreateString16(n, text.data());
    }
    bool complex = chance(0.4);
    ArrayHandle h = mxCreateDoubleMatrix(s.rows, s.cols, complex);
    double* re = mxGetPr(h);
    double* im = mxGetPi(h);
    for (std::size_t k = 0; k < n; ++k) {
      re[k] = value();
      if (im) im[k] = value();
    }
    return h;
  }

  Shape shapeOf(ArrayHandle h) { return {mxGetM(h), mxGetN(h)}; }

  // Mostly recent results, so that chains grow long.
  ArrayHandle pick() {
    std::size_t n = pool_.size();
    return pool_[chance(0.6) ? n - 1 - below(std::min<std::size_t>(n, 3)) : below(n)];
  }

  // A partner for x: mostly of its shape, sometimes a scalar, now and then anything.
  ArrayHandle partner(ArrayHandle x) {
    Shape s = shapeOf(x);
    double roll = std::uniform_real_distribution<double>(0, 1)(random_);
    if (roll < 0.6) {
      for (int tries = 0; tries < 8; ++tries) {
        ArrayHandle y = pool_[below(pool_.size())];
        if (y != x && shapeOf(y).rows == s.rows && shapeOf(y).cols == s.cols) return y;
      }
      return keep(fresh(s));
    }
    if (roll < 0.85) return keep(fresh({1, 1}));
    if (roll < 0.95) return pick();
    return keep(fresh(randomShape()));
  }

  ArrayHandle keep(ArrayHandle h) {
    pool_.push_back(h);
    return h;
  }

  ArrayHandle dimension() {
    int which = static_cast<int>(below(3));
    return which == 0 ? nullptr : mlfScalar(which);
  }

  std::string step() {
    ArrayHandle x = pick();
    switch (below(19)) {
      case 0:
      case 1:
        return result(mclMinus(x, partner(x)));
      case 2:
      case 3:
        return result(mclTimes(x, partner(x)));
      case 4:
        return result(mclMtimes(x, partner(x)));
      case 5:
        return result(mclMrdivide(x, chance(0.9) ? keep(fresh({1, 1})) : partner(x)));
      case 6:
        return result(mlfFloor(x));
      case 7:
        return result(mlfAbs(x));
      case 8:
      case 9:
        return result(mlfExp(x));
      case 10:
        return result(mlfConj(x));
      case 11:
        return result(chance(0.5) ? mlfReal(x) : mlfImag(x));
      case 12:
        return result(mlfAtan2(mlfReal(x), mlfImag(partner(x))));
      case 13:
        return result(mclArrayRef1(x, mlfCreateColonIndex()));
      case 14:
        return "sum " + contents(mlfSum(x, dimension()));
      case 15:
        return "any " + contents(mlfAny(x, dimension()));
      case 16:
        return std::string("tobool ") + (mlfTobool(x) ? "1" : "0") + " gt " +
               (mclGtBool(mlfSum(mlfSum(x, nullptr), nullptr), mlfScalar(0.5)) ? "1" : "0");
      case 17: {
        ArrayHandle copy = x;
        mclCopyArray(&copy);  // a copy of a deferred value shares its expression
        keep(copy);
        return "copy";
      }
      default:
        return "read " + contents(x);  // a host read in the middle of a chain
    }
  }

  std::string result(ArrayHandle h) {
    keep(h);
    Shape s = shapeOf(h);
    return "made " + std::to_string(s.rows) + "x" + std::to_string(s.cols) +
           (mxIsComplex(h) ? " complex" : " real");
  }

  std::mt19937_64 random_;
  bool long_;
  std::vector<ArrayHandle> pool_;
  Trace trace_;
};

void expectSame(const Trace& eager, const Trace& fused, const std::string& what) {
  ASSERT_EQ(eager.size(), fused.size()) << what;
  for (std::size_t k = 0; k < eager.size(); ++k) {
    if (eager[k] == fused[k]) continue;
    std::size_t at = 0;
    while (at < eager[k].size() && eager[k][at] == fused[k][at]) ++at;
    std::size_t from = at < 40 ? 0 : at - 40;
    FAIL() << what << ", entry " << k << " differs at character " << at << ":\n  eager ..."
           << eager[k].substr(from, 100) << "\n  fused ..." << fused[k].substr(from, 100);
  }
}

TEST_F(FusedTest, RandomChainsGiveTheBitsOfEagerEvaluation) {
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    use(arrays::Evaluation::Eager, standard);
    Trace eager = Program(seed).run(60);
    use(arrays::Evaluation::Fused, 0);  // everything deferred, empty and scalar results too
    Trace everything = Program(seed).run(60);
    use(arrays::Evaluation::Fused, standard);
    Trace fused = Program(seed).run(60);
    expectSame(eager, everything, "seed " + std::to_string(seed) + ", all deferred");
    expectSame(eager, fused, "seed " + std::to_string(seed));
  }
}

// Long chains split over the worker threads give the bits of one thread, eager or deferred,
// for every thread count: the chunks never depend on the count, and combine in one order.
TEST_F(FusedTest, EveryThreadCountGivesTheBitsOfOneThread) {
  int all = static_cast<int>(std::thread::hardware_concurrency());
  int previous = arrays::threadCount();
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  const uint64_t seeds = 1;  // ten times slower there
#else
  const uint64_t seeds = 5;
#endif
  arrays::testing::setParallelFrom(3 * 8192);  // so that these arrays are split, in 3 to 9 chunks
  for (uint64_t seed = 1; seed <= seeds; ++seed) {
    arrays::setThreadCount(1);
    use(arrays::Evaluation::Eager, standard);
    Trace reference = Program(seed, true).run(24);
    for (int threads : {1, 2, 3, 8, std::max(all, 1)}) {
      arrays::setThreadCount(threads);
      for (auto mode : {arrays::Evaluation::Eager, arrays::Evaluation::Fused}) {
        use(mode, standard);
        expectSame(reference, Program(seed, true).run(24),
                   "seed " + std::to_string(seed) + ", " + std::to_string(threads) + " threads" +
                       (mode == arrays::Evaluation::Eager ? ", eager" : ", deferred"));
      }
    }
  }
  arrays::setThreadCount(previous);
  arrays::testing::setParallelFrom(arrays::Settings{}.parallelFrom);
}

// The chain the sinusfit module makes, on a signal long enough for many blocks: the sums come
// out the same whether the products are stored or summed as they are made.
TEST_F(FusedTest, TheFitChainSumsTheSameEitherWay) {
  const std::size_t n = 100003;
  ArrayHandle t = mxCreateDoubleMatrix(1, n, 0), s = mxCreateDoubleMatrix(1, n, 0);
  for (std::size_t k = 0; k < n; ++k) {
    mxGetPr(s)[k] = static_cast<double>(k) - 5000.0;
    mxGetPr(t)[k] = 3 * std::cos(0.01 * mxGetPr(s)[k] + 0.5);
  }
  ArrayHandle i = mclInitializeComplex(0, 1), w = mclInitializeDouble(0.01);
  auto fit = [&] {
    ArrayHandle flat = mclArrayRef1(s, mlfCreateColonIndex());
    bool fractional = mlfTobool(mlfAny(mclMinus(flat, mlfFloor(flat)), nullptr));
    ArrayHandle ref = mlfExp(mclMtimes(mclMtimes(i, flat), w));
    ArrayHandle c = mlfSum(mclTimes(mclArrayRef1(t, mlfCreateColonIndex()), mlfConj(ref)), nullptr);
    return std::string(fractional ? "fractional " : "") + contents(c) + " " +
           contents(mlfSum(t, nullptr)) + " " + contents(ref);
  };
  int previous = arrays::threadCount();
  arrays::setThreadCount(1);
  arrays::testing::setParallelFrom(50000);  // split, and a chunk left over
  use(arrays::Evaluation::Eager, standard);
  std::string eager = fit();
  for (int threads : {1, 4}) {
    arrays::setThreadCount(threads);
    use(arrays::Evaluation::Fused, standard);
    EXPECT_EQ(fit(), eager) << threads << " threads";
    EXPECT_EQ(fit(), eager) << threads << " threads";  // and again: the same bits run to run
  }
  arrays::setThreadCount(previous);
  arrays::testing::setParallelFrom(arrays::Settings{}.parallelFrom);
  mxDestroyArray(i);
  mxDestroyArray(w);
}

// Passes of fewer chunks than threads are cut into pieces of whole leaves, each piece on any
// thread: the fit chain's sums and test, and a long result delivered to the host, give the bits
// of one thread at the lengths around the threshold, the chunks, the pieces and the leaves, over
// stored positions and over a range, eager and deferred.
TEST_F(FusedTest, PiecesOfChunksGiveTheBitsOfOneThread) {
  const std::size_t from = arrays::Settings{}.parallelFrom, chunk = arrays::kernels::sumChunk;
  const std::size_t leaf = arrays::kernels::leafSize;
  const std::size_t counts[] = {
      from - 1,      from,        from + 1,        from + leaf - 1,  from + leaf,   from + leaf + 1,
      from + 1023,   from + 1024, from + 1025,     3 * chunk - 1,    3 * chunk + 1, 40000,
      7 * chunk + 1, 15 * chunk,  15 * chunk + 65, 31 * chunk - leaf};
  ArrayHandle i = mclInitializeComplex(0, 1), w = mclInitializeDouble(2 * std::numbers::pi / 800);
  auto fit = [&](std::size_t n, bool range) {
    mlfEnterNewContext(0, 0);
    ArrayHandle s;
    if (range) {
      s = arrays::adopt(arrays::rangeArray(-7.0, 1.0, n), arrays::Lifetime::Temporary);
    } else {
      s = mxCreateDoubleMatrix(1, n, 0);
      for (std::size_t k = 0; k < n; ++k) mxGetPr(s)[k] = static_cast<double>(k) - 7.0;
    }
    // v: pairs of leaves of huge values that cancel exactly, between leaves of small ones, so
    // that the sum is what the summation's low part holds and the order the leaf sums are
    // accumulated in shows in its bits.
    ArrayHandle t = mxCreateDoubleMatrix(1, n, 0), u = mxCreateDoubleMatrix(1, n, 0);
    ArrayHandle v = mxCreateDoubleMatrix(1, n, 0);
    for (std::size_t k = 0; k < n; ++k) {
      mxGetPr(t)[k] = 1.5 * std::cos(0.0079 * static_cast<double>(k) + 0.6) + 1e-3 * (k % 7);
      mxGetPr(u)[k] = static_cast<double>(k);
      std::size_t pair = k / (2 * leaf);
      double huge = std::ldexp(k / leaf % 2 ? -1.0 : 1.0, 40 + static_cast<int>(pair % 13));
      mxGetPr(v)[k] = pair % 3 == 0
                          ? huge
                          : std::cos(0.37 * k) * std::pow(10.0, -static_cast<double>(pair % 7));
    }
    mxGetPr(u)[n - 2] += 0.5;  // found in the last piece only
    ArrayHandle e = mlfExp(mclMtimes(mclMtimes(i, s), w));
    std::string out = contents(mlfSum(mclTimes(t, mlfConj(e)), nullptr)) + " " +
                      contents(mlfSum(t, nullptr)) + " " + contents(mlfSum(v, nullptr)) + " " +
                      contents(mlfSum(mclTimes(t, t), nullptr)) + " " +
                      contents(mlfAny(mclMinus(s, mlfFloor(s)), nullptr)) + " " +
                      contents(mlfAny(mclMinus(u, mlfFloor(u)), nullptr)) + " " + contents(e);
    mlfRestorePreviousContext(0, 0);
    return out;
  };
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  const std::size_t first = 1, every = 3;  // a third of the lengths: ten times slower there
#else
  const std::size_t first = 0, every = 1;
#endif
  int previous = arrays::threadCount();
  for (std::size_t c = first; c < std::size(counts); c += every) {
    std::size_t n = counts[c];
    for (bool range : {false, true}) {
      arrays::setThreadCount(1);
      use(arrays::Evaluation::Eager, standard);
      std::string reference = fit(n, range);
      for (int threads : {1, 2, 3, 7, 15}) {
        arrays::setThreadCount(threads);
        for (auto mode : {arrays::Evaluation::Eager, arrays::Evaluation::Fused}) {
          use(mode, standard);
          EXPECT_EQ(fit(n, range), reference)
              << n << (range ? " over a range, " : ", ") << threads << " threads"
              << (mode == arrays::Evaluation::Eager ? ", eager" : ", deferred");
        }
      }
    }
  }
  arrays::setThreadCount(previous);
  mxDestroyArray(i);
  mxDestroyArray(w);
}

// A sum of products with an exponential, which the kernels make with the product and never
// store: each form they take (a real phase scaled in each way they compute it themselves, one
// they take from a buffer, a complex argument with real parts, the exponential conjugated or
// not, a real, complex or conjugated other factor), on lengths of whole leaves and of pieces
// and down the columns of a matrix, gives the bits of eager evaluation with every instruction
// set this machine runs.
TEST_F(FusedTest, ProductsWithAnExponentialSumTheSameEitherWay) {
  struct Case {
    const char* phase;
    std::function<ArrayHandle(ArrayHandle s)> make;
  };
  ArrayHandle i = mclInitializeComplex(0, 1), w = mclInitializeDouble(0.0123);
  ArrayHandle c = mclInitializeComplex(0.25, -0.75), wc = mclInitializeComplex(0.01, 0.002);
  const Case phases[] = {
      {"(i*s)*w", [&](ArrayHandle s) { return mclMtimes(mclMtimes(i, s), w); }},
      {"i*(s*w)", [&](ArrayHandle s) { return mclMtimes(i, mclMtimes(s, w)); }},
      {"c*s", [&](ArrayHandle s) { return mclMtimes(c, s); }},
      {"s*c", [&](ArrayHandle s) { return mclMtimes(s, c); }},
      {"(i*s)*wc", [&](ArrayHandle s) { return mclMtimes(mclMtimes(i, s), wc); }},
      {"i*s-s/9",
       [&](ArrayHandle s) { return mclMinus(mclMtimes(i, s), mclMrdivide(s, mlfScalar(9))); }},
  };
  struct Shape {
    std::size_t rows, cols;
  };
  // 3000 x 2: the second column starts in the middle of a block of the evaluation and its piece
  // before the next block is a part of a leaf that the sum goes on from.
  const Shape shapes[] = {{1, 1000}, {128, 1}, {1, 1100}, {600, 2}, {3000, 2}, {1, 40}};
  auto signal = [](Shape shape, bool complex, double scale) {
    std::size_t n = shape.rows * shape.cols;
    ArrayHandle a = mxCreateDoubleMatrix(shape.rows, shape.cols, complex ? 1 : 0);
    for (std::size_t k = 0; k < n; ++k) {
      double x = scale * (static_cast<double>(k) - 300.5);
      mxGetPr(a)[k] = x;
      if (complex) mxGetPi(a)[k] = 0.5 - x / 7;
    }
    // Edges: signed zeros, Inf and NaN, a huge argument, a tiny one.
    const double edges[] = {0.0,
                            -0.0,
                            std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN(),
                            1e300,
                            1e-310};
    for (std::size_t e = 0; e < std::size(edges) && 3 * e + 5 < n; ++e) {
      mxGetPr(a)[3 * e + 5] = edges[e];
    }
    return a;
  };
  auto run = [&](const Case& phase, Shape shape, int factor, bool conjugate) {
    mlfEnterNewContext(0, 0);
    ArrayHandle s = signal(shape, false, 1.0);
    ArrayHandle t = signal(shape, factor > 0, 0.01);
    ArrayHandle e = mlfExp(phase.make(s));
    ArrayHandle other = factor == 2 ? mlfConj(t) : t;
    ArrayHandle product = mclTimes(other, conjugate ? mlfConj(e) : e);
    std::string sum = contents(mlfSum(product, nullptr));
    mlfRestorePreviousContext(0, 0);
    return sum;
  };
  std::vector<std::string> eager;
  auto each = [&](auto f) {
    for (const Case& phase : phases) {
      for (Shape shape : shapes) {
        for (int factor : {0, 1, 2}) {  // real, complex, conjugated complex
          for (bool conjugate : {true, false}) f(phase, shape, factor, conjugate);
        }
      }
    }
  };
  use(arrays::Evaluation::Eager, standard);
  each([&](const Case& p, Shape s, int f, bool c) { eager.push_back(run(p, s, f, c)); });
  std::string chosen = arrays::kernels::instructionSet();
  for (const char* set : {"generic", "avx2", "avx512"}) {
    if (!arrays::kernels::useInstructionSet(set)) continue;
    // Operands taken as lying beyond the caches too, which the kernels fetch ahead.
    for (std::size_t distant : {arrays::Settings{}.distantFrom, std::size_t{0}}) {
      arrays::testing::setDistantFrom(distant);
      for (std::size_t minimum : {standard, std::size_t{0}}) {
        use(arrays::Evaluation::Fused, minimum);
        std::size_t k = 0;
        each([&](const Case& p, Shape s, int f, bool c) {
          EXPECT_EQ(run(p, s, f, c), eager[k++])
              << set << ": " << p.phase << " over " << s.rows << "x" << s.cols << ", factor " << f
              << (c ? ", conjugated" : "") << (distant == 0 ? ", fetched ahead" : "");
        });
      }
    }
  }
  arrays::testing::setDistantFrom(arrays::Settings{}.distantFrom);
  arrays::kernels::useInstructionSet(chosen.c_str());
  for (ArrayHandle h : {i, w, c, wc}) mxDestroyArray(h);
}

TEST_F(FusedTest, LongChainsAreEvaluatedOnTheWay) {
  const std::size_t n = 1000;
  ArrayHandle x = mxCreateDoubleMatrix(n, 1, 1);
  for (std::size_t k = 0; k < n; ++k) mxGetPr(x)[k] = mxGetPi(x)[k] = 0.001 * k;
  ArrayHandle step = mclInitializeComplex(0.25, -0.5);
  std::string results[2];
  for (int mode = 0; mode < 2; ++mode) {
    use(mode ? arrays::Evaluation::Fused : arrays::Evaluation::Eager, standard);
    ArrayHandle y = x;
    for (int k = 0; k < 500; ++k) y = k % 3 ? mclMinus(y, step) : mclTimes(y, mlfConj(step));
    results[mode] = contents(mlfSum(y, nullptr)) + contents(y);
  }
  EXPECT_EQ(results[1], results[0]);
  mxDestroyArray(step);
  mxDestroyArray(x);
}

// A deferred result is the value at the time of the call: writing an operand afterwards (through
// a pointer asked for afterwards) copies it first, and borrowed storage is never written.
TEST_F(FusedTest, DeferredResultsKeepTheirOperandsValues) {
  use(arrays::Evaluation::Fused, 0);  // these small results deferred too
  const double data[4] = {1, 2, 3, 4};
  arrays::Array borrowed;
  borrowed.classId = ClassDouble;
  borrowed.rows = 1;
  borrowed.cols = 4;
  borrowed.re = arrays::borrowDoubles(data, 4);
  ArrayHandle b = arrays::adopt(std::move(borrowed), arrays::Lifetime::Temporary);
  ArrayHandle own = mxCreateDoubleMatrix(1, 4, 0);
  std::copy(data, data + 4, mxGetPr(own));
  ArrayHandle difference = mclMinus(own, b);
  ArrayHandle scaled = mclTimes(b, mlfScalar(2));
  mxGetPr(own)[0] = 100;
  mxGetPr(b)[1] = 100;  // the borrowed array gets storage of its own
  std::string zeros = "class 1 1x4 real:";
  for (int k = 0; k < 4; ++k) zeros += " " + bits(0.0);
  EXPECT_EQ(contents(difference), zeros);
  EXPECT_EQ(mxGetPr(scaled)[1], 4);
  EXPECT_EQ(data[1], 2);
  EXPECT_EQ(mxGetPr(b)[1], 100);
  mxDestroyArray(own);
}

// Errors belong to the call that makes them, deferred operands or not.
TEST_F(FusedTest, ErrorsAreRaisedByTheCallThatMakesThem) {
  ArrayHandle a = mxCreateDoubleMatrix(1, 600, 0), b = mxCreateDoubleMatrix(600, 1, 0);
  ArrayHandle deferred = mlfExp(mclMinus(a, mlfScalar(1)));
  auto errorOf = [](auto f) -> std::string {
    try {
      f();
    } catch (const arrays::Error& e) {
      return e.id();
    }
    return "none";
  };
  ArrayHandle gone = mxCreateDoubleMatrix(1, 600, 0);
  mxDestroyArray(gone);
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* id;
  } cases[] = {
      {"sizes", [&] { mclTimes(deferred, b); }, "sizeMismatch"},
      {"uninitialized", [&] { mclMinus(deferred, mclGetUninitializedArray()); },
       "uninitializedOperand"},
      {"destroyed", [&] { mlfAbs(mclMinus(deferred, gone)); }, "invalidHandle"},
      {"complex atan2", [&] { mlfAtan2(mlfExp(mclMtimes(mclInitializeComplex(0, 1), a)), a); },
       "badOperand"},
      {"divisor", [&] { mclMrdivide(deferred, deferred); }, "sizeMismatch"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf(c.call), c.id) << c.name;
  arrays::testing::setAllocationLimit(1000);
  EXPECT_EQ(errorOf([&] { mlfFloor(deferred); }), "outOfMemory");  // as if computed at once
  arrays::testing::setAllocationLimit(std::numeric_limits<std::size_t>::max());
  mxDestroyArray(a);
  mxDestroyArray(b);
}

// The vectorised kernels against the C library, in both evaluations: floor exactly, the others
// to within a few units in the last place, Inf and NaN where the library has them.
TEST_F(FusedTest, KernelsFollowTheCLibrary) {
  std::vector<double> x = {0.0,    -0.0,  1.0,   -1.0,   INFINITY, -INFINITY, NAN,
                           1e-310, -3.75, 700.0, -800.0, 1e300,    2.5,       -0.5};
  for (int k = 0; k < 200; ++k) x.push_back(-20 + 0.2 * k + 1e-3 * k * k);
  std::size_t n = x.size();
  auto ulps = [](double got, double want) {
    if (std::isnan(want)) return std::isnan(got) ? 0.0 : INFINITY;
    if (got == want) return 0.0;
    return std::fabs(got - want) / (std::nextafter(std::fabs(want), INFINITY) - std::fabs(want));
  };
  for (auto mode : {arrays::Evaluation::Eager, arrays::Evaluation::Fused}) {
    use(mode, standard);
    ArrayHandle h = mxCreateDoubleMatrix(1, n, 0);
    std::copy(x.begin(), x.end(), mxGetPr(h));
    ArrayHandle y = mclMinus(mlfScalar(0.25), h);
    ArrayHandle z = mclTimes(mclInitializeComplex(0, 1), h);  // exactly +-0 + x i
    const double* ex = mxGetPr(mlfExp(h));
    const double* fl = mxGetPr(mlfFloor(h));
    const double* at = mxGetPr(mlfAtan2(h, y));
    const double* ezRe = mxGetPr(mlfExp(z));
    const double* ezIm = mxGetPi(mlfExp(z));
    for (std::size_t k = 0; k < n; ++k) {
      SCOPED_TRACE(x[k]);
      EXPECT_LE(ulps(ex[k], std::exp(x[k])), 2);
      EXPECT_EQ(bits(fl[k]), bits(std::floor(x[k])));
      EXPECT_LE(ulps(at[k], std::atan2(x[k], 0.25 - x[k])), 2);
      EXPECT_LE(ulps(ezRe[k], std::cos(x[k])), 4);
      EXPECT_LE(ulps(ezIm[k], std::sin(x[k])), 4);
    }
  }
}

// The truth tests read 128 elements at a time, then four, then one: a single element that
// decides the answer is found wherever it lies, stored or as a difference made on the way
// (x - floor(x) too), for real and complex values, with every instruction set.
TEST_F(FusedTest, TruthTestsFindTheOneElementThatDecides) {
  const std::size_t lengths[] = {1, 3, 4, 5, 9, 127, 128, 129, 131, 132, 135, 260, 1003};
  // n elements of `fill`, but element `at` (none if at >= n) is re + im*i.
  auto row = [](std::size_t n, double fill, std::size_t at, double re, double im, bool complex) {
    ArrayHandle h = mxCreateDoubleMatrix(1, n, complex ? 1 : 0);
    for (std::size_t k = 0; k < n; ++k) mxGetPr(h)[k] = fill;
    if (at < n) {
      mxGetPr(h)[at] = re;
      if (complex) mxGetPi(h)[at] = im;
    }
    return h;
  };
  auto check = [&](const std::string& set) {
    for (std::size_t n : lengths) {
      for (std::size_t at = 0; at < n; at += n < 300 || at >= 890 ? 1 : 7) {
        for (bool c : {false, true}) {
          SCOPED_TRACE(set + ": element " + std::to_string(at) + " of " + std::to_string(n) +
                       (c ? ", complex" : ""));
          mlfEnterNewContext(0, 0);
          // Decided by the imaginary part alone where there is one.
          EXPECT_TRUE(mlfTobool(mlfAny(row(n, 0.0, at, c ? 0.0 : -2.5, -2.5, c), nullptr)));
          EXPECT_FALSE(mlfTobool(row(n, 1.0, at, 0.0, 0.0, c)));
          EXPECT_FALSE(mlfTobool(mlfAny(row(n, 0.0, n, 0.0, 0.0, c), nullptr)));
          EXPECT_TRUE(mlfTobool(row(n, 1.0, n, 0.0, 0.0, c)));
          ArrayHandle x = row(n, 7.0, at, c ? 7.0 : 7.5, 0.5, c), y = row(n, 7.0, n, 0, 0, c);
          EXPECT_TRUE(mlfTobool(mlfAny(mclMinus(x, mlfFloor(x)), nullptr)));
          EXPECT_FALSE(mlfTobool(mlfAny(mclMinus(y, mlfFloor(y)), nullptr)));
          // x - floor(x) of one real array is tested in one pass: NaN and infinities are not
          // whole (Inf - Inf is NaN), and all() finds the one whole element among fractions.
          for (double odd : {double(NAN), -double(INFINITY), -0.25}) {
            ArrayHandle z = row(n, -3.0, at, odd, 0.0, c);
            EXPECT_TRUE(mlfTobool(mlfAny(mclMinus(z, mlfFloor(z)), nullptr))) << odd;
          }
          ArrayHandle f = row(n, 0.5, at, 1e300, 0.0, c), g = row(n, 0.5, n, 0, 0, c);
          EXPECT_FALSE(mlfTobool(mclMinus(f, mlfFloor(f))));
          EXPECT_TRUE(mlfTobool(mclMinus(g, mlfFloor(g))));
          // Not so for two arrays of the same values: y - floor(w) is 1 at one element.
          ArrayHandle w = row(n, 7.0, at, 6.5, 0.0, c);
          EXPECT_TRUE(mlfTobool(mlfAny(mclMinus(y, mlfFloor(w)), nullptr)));
          mlfRestorePreviousContext(0, 0);
        }
      }
    }
  };
  std::string chosen = arrays::kernels::instructionSet();
  for (const char* set : {"generic", "avx2", "avx512"}) {
    if (!arrays::kernels::useInstructionSet(set)) continue;
    for (auto mode : {arrays::Evaluation::Eager, arrays::Evaluation::Fused}) {
      use(mode, 0);
      check(std::string(set) + (mode == arrays::Evaluation::Eager ? ", eager" : ", deferred"));
    }
  }
  arrays::kernels::useInstructionSet(chosen.c_str());
}

// A sum of at most a group of values is added up without a kernel call: the same bits as each
// instruction set's leaf sum, for every count up to a group, with signed zeros (a sum of -0s is
// +0 both ways), infinities of both signs, NaN and sums that cancel.
TEST_F(FusedTest, ShortSumsGiveTheKernelsBits) {
  const std::vector<std::vector<double>> rows = {
      {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0},
      {-0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0},
      {1e16, 1.0, -1e16, 1.0, 0.1, -0.3, 1e-300, 2.5},
      {INFINITY, 1.0, -INFINITY, 3.0, NAN, -0.0, 4.0, 5.0},
      {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8},
      {1e308, 1e308, -1e308, 1e-310, -3.75, 0.125, 1e300, -1e300}};
  std::string chosen = arrays::kernels::instructionSet();
  for (const char* set : {"generic", "avx2", "avx512"}) {
    if (!arrays::kernels::useInstructionSet(set)) continue;
    for (const auto& row : rows) {
      for (std::size_t m = 0; m <= arrays::kernels::groupSize; ++m) {
        SCOPED_TRACE(std::string(set) + ": the first " + std::to_string(m) + " of a row from " +
                     std::to_string(row[0]));
        EXPECT_EQ(bits(arrays::kernels::shortLeafSum(row.data(), m)),
                  bits(arrays::kernels::leafSum(row.data(), m)));
      }
    }
  }
  arrays::kernels::useInstructionSet(chosen.c_str());
}

// A short sum read in place takes the shortcut of one leaf: the bits of a whole Summation's, for
// sums that are -0, overflow, cancel to NaN or carry one through.
TEST_F(FusedTest, OneLeafGivesTheBitsOfASummation) {
  const std::vector<std::vector<double>> rows = {
      {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0},
      {-0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0},
      {1e16, 1.0, -1e16, 1.0, 0.1, -0.3, 1e-300, 2.5},
      {-INFINITY, 1.0, 2.0, 3.0, -0.0, 4.0, 5.0, 6.0},
      {INFINITY, 1.0, -INFINITY, 3.0, NAN, -0.0, 4.0, 5.0},
      {-NAN, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0},
      {1e308, 1e308, -1e308, 1e-310, -3.75, 0.125, 1e300, -1e300},
      {-1e-310, -0.0, -1e-320, -0.0, -1e-310, -0.0, -0.0, -0.0}};
  std::string chosen = arrays::kernels::instructionSet();
  for (const char* set : {"generic", "avx2", "avx512"}) {
    if (!arrays::kernels::useInstructionSet(set)) continue;
    for (const auto& row : rows) {
      std::vector<double> longer;
      while (longer.size() < arrays::kernels::leafSize)
        longer.insert(longer.end(), row.begin(), row.end());
      for (std::size_t m : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{8},
                            std::size_t{9}, std::size_t{77}, arrays::kernels::leafSize}) {
        SCOPED_TRACE(std::string(set) + ": the first " + std::to_string(m) + " of a row from " +
                     std::to_string(row[0]));
        arrays::kernels::Summation whole;
        whole.add(longer.data(), m);
        EXPECT_EQ(bits(arrays::kernels::Summation::ofOneLeaf(longer.data(), m)),
                  bits(whole.total()));
      }
    }
  }
  arrays::kernels::useInstructionSet(chosen.c_str());
}

// Real scalars are computed on plain doubles, longer arrays by the kernels: the same bits, for
// every pair of values of the table, specials included.
TEST_F(FusedTest, ScalarOperationsGiveTheKernelsBits) {
  const std::vector<double> x = {0.0,    -0.0,  1.0,   -1.0, INFINITY, -INFINITY, NAN,
                                 1e-310, -3.75, 1e300, -2.5, 0.1,      3.0,       1e-300};
  const std::size_t n = x.size();
  using Binary = ArrayHandle (*)(ArrayHandle, ArrayHandle);
  using Unary = ArrayHandle (*)(ArrayHandle);
  const std::pair<const char*, Binary> binary[] = {{"minus", mclMinus},
                                                   {"times", mclTimes},
                                                   {"mrdivide", mclMrdivide},
                                                   {"mtimes", mclMtimes},
                                                   {"atan2", mlfAtan2}};
  const std::pair<const char*, Unary> unary[] = {{"floor", mlfFloor}, {"abs", mlfAbs},
                                                 {"conj", mlfConj},   {"real", mlfReal},
                                                 {"imag", mlfImag},   {"exp", mlfExp}};
  for (auto mode : {arrays::Evaluation::Eager, arrays::Evaluation::Fused}) {
    use(mode, standard);
    ArrayHandle row = mxCreateDoubleMatrix(1, n, 0);
    std::copy(x.begin(), x.end(), mxGetPr(row));
    for (auto [name, f] : unary) {
      const double* all = mxGetPr(f(row));
      for (std::size_t k = 0; k < n; ++k) {
        SCOPED_TRACE(std::string(name) + " of " + std::to_string(x[k]));
        EXPECT_EQ(bits(mxGetPr(f(mlfScalar(x[k])))[0]), bits(all[k]));
      }
    }
    for (std::size_t j = 0; j < n; ++j) {
      for (auto [name, f] : binary) {
        const double* all = mxGetPr(f(row, mlfScalar(x[j])));
        for (std::size_t k = 0; k < n; ++k) {
          SCOPED_TRACE(std::string(name) + " of " + std::to_string(x[k]) + " and " +
                       std::to_string(x[j]));
          EXPECT_EQ(bits(mxGetPr(f(mlfScalar(x[k]), mlfScalar(x[j])))[0]), bits(all[k]));
        }
      }
    }
    mxDestroyArray(row);
  }
}

// Complex scalars too: each operation of one element against the same operation on a row of
// such elements (the kernels), real and complex operands mixed, specials in either part.
TEST_F(FusedTest, ComplexScalarOperationsGiveTheKernelsBits) {
  const std::vector<double> re = {0.0, -0.0, 1.0,   -1.0, INFINITY, -INFINITY, NAN,
                                  3.0, 0.1,  1e300, -2.5, 1e-310,   -3.75,     0.5};
  const std::vector<double> im = {-0.0, 0.0,  -1.0,  2.0,      NAN,  1.0,    0.25,
                                  4.0,  -0.1, 1e300, INFINITY, -0.0, 1e-300, -7.5};
  const std::size_t n = re.size();
  using Binary = ArrayHandle (*)(ArrayHandle, ArrayHandle);
  using Unary = ArrayHandle (*)(ArrayHandle);
  const std::pair<const char*, Binary> binary[] = {
      {"minus", mclMinus}, {"times", mclTimes}, {"mtimes", mclMtimes}};
  const std::pair<const char*, Unary> unary[] = {{"floor", mlfFloor},
                                                 {"abs", mlfAbs},
                                                 {"conj", mlfConj},
                                                 {"real", mlfReal},
                                                 {"imag", mlfImag}};
  auto value = [](ArrayHandle h) {
    const double* i = mxGetPi(h);
    return bits(mxGetPr(h)[0]) + (i ? "," + bits(i[0]) : "");
  };
  auto element = [](ArrayHandle h, std::size_t k) {
    const double* i = mxGetPi(h);
    return bits(mxGetPr(h)[k]) + (i ? "," + bits(i[k]) : "");
  };
  for (auto mode : {arrays::Evaluation::Eager, arrays::Evaluation::Fused}) {
    use(mode, standard);
    ArrayHandle row = mxCreateDoubleMatrix(1, n, 1);
    std::copy(re.begin(), re.end(), mxGetPr(row));
    std::copy(im.begin(), im.end(), mxGetPi(row));
    ArrayHandle realRow = mxCreateDoubleMatrix(1, n, 0);
    std::copy(re.begin(), re.end(), mxGetPr(realRow));
    for (auto [name, f] : unary) {
      ArrayHandle all = f(row);
      for (std::size_t k = 0; k < n; ++k) {
        SCOPED_TRACE(std::string(name) + " of element " + std::to_string(k));
        EXPECT_EQ(value(f(mclInitializeComplex(re[k], im[k]))), element(all, k));
      }
    }
    // Complex by complex, complex by real and real by complex; and a complex dividend.
    for (std::size_t j = 0; j < n; ++j) {
      ArrayHandle zj = mclInitializeComplex(re[j], im[j]);
      for (auto [name, f] : binary) {
        ArrayHandle both = f(row, zj), first = f(row, mlfScalar(re[j])), second = f(realRow, zj);
        for (std::size_t k = 0; k < n; ++k) {
          SCOPED_TRACE(std::string(name) + " of elements " + std::to_string(k) + " and " +
                       std::to_string(j));
          ArrayHandle zk = mclInitializeComplex(re[k], im[k]);
          EXPECT_EQ(value(f(zk, zj)), element(both, k));
          EXPECT_EQ(value(f(zk, mlfScalar(re[j]))), element(first, k));
          EXPECT_EQ(value(f(mlfScalar(re[k]), zj)), element(second, k));
        }
      }
      ArrayHandle quotient = mclMrdivide(row, mlfScalar(re[j]));
      for (std::size_t k = 0; k < n; ++k) {
        SCOPED_TRACE("mrdivide of elements " + std::to_string(k) + " and " + std::to_string(j));
        EXPECT_EQ(value(mclMrdivide(mclInitializeComplex(re[k], im[k]), mlfScalar(re[j]))),
                  element(quotient, k));
      }
    }
    mxDestroyArray(realRow);
    mxDestroyArray(row);
  }
}

}  // namespace
