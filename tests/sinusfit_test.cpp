// sinusfit through the host: the worked cases, errors, warnings, output delivery, shapes,
// and a long-double reference on random signals.
#include <cmath>
#include <functional>
#include <numbers>
#include <random>

#include "tests/support.h"

using namespace testing_support;
using std::numbers::pi;

namespace {

// Tests compare these texts in full, so any change of wording in the module must be repeated here.
// The first accompanies a result as a warning, while the second ends the call as an error.
const std::string notIntegral = "\"target\" does not contain an integral number of periods.";
const std::string sampled = "This demo function does not work with sampled signals!";

// Both ends are included, so range(0, 7) gives eight positions; a `from` above `to` gives an empty
// vector.
std::vector<double> range(int from, int to) {
  std::vector<double> v;
  for (int k = from; k <= to; ++k) v.push_back(k);
  return v;
}

std::vector<double> sample(const std::vector<double>& s, std::function<double(double)> f) {
  std::vector<double> t;
  for (double x : s) t.push_back(f(x));
  return t;
}

// One period is 8 positions, so range(0, 7) covers exactly one and range(0, 9) covers 1.25. The
// tests rely on this to choose between a clean fit and one with the period warning.
double cosine(double s) {
  return 3 * std::cos(pi / 4 * s + 0.5);
}

class SinusfitTest : public ModuleTest {
 protected:
  SinusfitTest() : ModuleTest("sinusfit") {}
  // Both vectors go in as rows and both outputs are requested. Tests that need other shapes,
  // complex data or a different output count use call() directly.
  mexhost::CallResult fit(const std::vector<double>& t, const std::vector<double>& s, double w) {
    return call(2, {arrays.row(t), arrays.row(s), arrays.scalar(w)});
  }
};

TEST_F(SinusfitTest, WorkedCases) {
  struct Case {
    const char* name;
    std::vector<double> target, support;
    double frq, A, phi;
    bool warns;
  };
  auto s07 = range(0, 7), s09 = range(0, 9), s015 = range(0, 15), sNeg = range(-4, 3);
  // These make 3 and 5 full cycles in 16 samples, so the two components are orthogonal over s015
  // and the 0.7 cosine adds nothing to the fit at w3.
  double w3 = 2 * pi * 3 / 16, w5 = 2 * pi * 5 / 16;
  // Target and support are reversed together, which keeps each value with its position; only the
  // order of summation changes.
  auto reversed = [](std::vector<double> v) { return std::vector<double>(v.rbegin(), v.rend()); };
  // Expected values follow from A = 2|sum t*exp(-i*w*s)|/n, with phi the angle of that sum. For
  // "sine at pi/2" the terms at s = 1 and s = 3 are each -i, so the sum is -2i, A = 2*2/4 = 1 and
  // phi = -pi/2. The constant offset cancels in that sum, leaving 3 and 0.5, yet it still brings
  // the warning. The last two cases bracket the limit: a lone 1e-6 passes and 2e-6 warns.
  Case cases[] = {
      {"whole periods", sample(s07, cosine), s07, pi / 4, 3, 0.5, false},
      {"cosine at pi/2", {1, 0, -1, 0}, {0, 1, 2, 3}, pi / 2, 1, 0, false},
      {"sine at pi/2", {0, 1, 0, -1}, {0, 1, 2, 3}, pi / 2, 1, -pi / 2, false},
      {"not whole periods", sample(s09, cosine), s09, pi / 4, 2.939029836, 0.358484307, true},
      {"constant offset", sample(s07, [](double s) { return cosine(s) + 1; }), s07, pi / 4, 3, 0.5,
       true},
      {"two components",
       sample(s015, [&](double s) { return 1.5 * std::cos(w3 * s + 2) + 0.7 * std::cos(w5 * s); }),
       s015, w3, 1.5, 2, false},
      {"negative positions", sample(sNeg, cosine), sNeg, pi / 4, 3, 0.5, false},
      {"reversed pairs", reversed(sample(s07, cosine)), reversed(s07), pi / 4, 3, 0.5, false},
      {"tolerance is strict", {1e-6}, {0}, 1, 2e-6, 0, false},
      {"above the tolerance", {2e-6}, {0}, 1, 4e-6, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = fit(c.target, c.support, c.frq);
    ASSERT_TRUE(r.ok()) << r.error->message;
    ASSERT_EQ(r.outputs.size(), 2u);
    // The amplitude tolerance is relative because the cases run from 2e-6 to 3; a fixed 1e-9 would
    // be loose for the smallest.
    EXPECT_NEAR(scalarOf(r.outputs[0]), c.A, 1e-9 * c.A);
    EXPECT_NEAR(scalarOf(r.outputs[1]), c.phi, 1e-9);
    // Comparing the whole list also catches a repeated or unexpected warning.
    EXPECT_EQ(warningTexts(r),
              c.warns ? std::vector<std::string>{notIntegral} : std::vector<std::string>{});
  }
}

TEST_F(SinusfitTest, SineAtQuarterRateHasExactPhase) {
  auto r = fit({0, 1, 0, -1}, {0, 1, 2, 3}, pi / 2);
  ASSERT_TRUE(r.ok());
  // EXPECT_DOUBLE_EQ allows only four units in the last place, far tighter than the 1e-9 used for
  // the same signal in WorkedCases.
  EXPECT_DOUBLE_EQ(scalarOf(r.outputs[1]), -1.5707963267948966);
  EXPECT_TRUE(r.warnings.empty());
}

TEST_F(SinusfitTest, ComplexTargetCountsTheFactorTwo) {
  std::vector<std::complex<double>> z;
  // A single complex exponential correlates fully with the fit: the sum is 8*exp(0.5i), so the
  // amplitude is 2*8/8 = 2. A real cosine of amplitude 1 has only half its weight at this
  // frequency and would give 1.
  for (int s = 0; s < 8; ++s) z.push_back(std::exp(std::complex<double>(0, pi / 4 * s + 0.5)));
  auto r = call(2, {arrays.complex(1, 8, z), arrays.row(range(0, 7)), arrays.scalar(pi / 4)});
  ASSERT_TRUE(r.ok());
  EXPECT_NEAR(scalarOf(r.outputs[0]), 2, 1e-12);
  EXPECT_NEAR(scalarOf(r.outputs[1]), 0.5, 1e-12);
  EXPECT_TRUE(r.warnings.empty());
}

// The integer test has no tolerance, as 1 + 1e-9 is refused, and NaN and infinity count as
// fractional too. The 2x2 case catches a check that looks at the first column only.
TEST_F(SinusfitTest, FractionalPositionsAreRefusedWhateverTheirShape) {
  struct Case {
    std::size_t rows, cols;
    std::vector<double> support;
  } cases[] = {
      {1, 4, {0, 0.5, 1, 1.5}}, {1, 1, {1 + 1e-9}},
      {4, 1, {0, 1, 2, 3.25}},  {2, 2, {0, 1, 2, 3.5}},  // only the second column is fractional
      {1, 2, {0, NAN}},         {1, 2, {0, INFINITY}},
  };
  for (const Case& c : cases) {
    std::vector<double> t(c.support.size(), 1.0);
    auto r = call(2, {arrays.real(c.rows, c.cols, t), arrays.real(c.rows, c.cols, c.support),
                      arrays.scalar(1)});
    ASSERT_FALSE(r.ok()) << c.rows << "x" << c.cols;
    EXPECT_EQ(r.error->message, sampled);
    EXPECT_EQ(r.error->id, "error");
  }
}

TEST_F(SinusfitTest, ShapesGiveTheResultOfTheirColumns) {
  auto s = range(0, 7);
  auto t = sample(s, cosine);
  double reference[2];
  {
    // The 8x1 call sets the reference. The other shapes reuse the same data in the same storage
    // order, so flattening them by columns must give the same pairs.
    auto r = call(2, {arrays.real(8, 1, t), arrays.real(8, 1, s), arrays.scalar(pi / 4)});
    ASSERT_TRUE(r.ok());
    reference[0] = scalarOf(r.outputs[0]);
    reference[1] = scalarOf(r.outputs[1]);
  }
  struct Shape {
    std::size_t rows, cols;
  } shapes[] = {{1, 8}, {2, 4}, {4, 2}};
  for (Shape shape : shapes) {
    auto r = call(2, {arrays.real(shape.rows, shape.cols, t),
                      arrays.real(shape.rows, shape.cols, s), arrays.scalar(pi / 4)});
    ASSERT_TRUE(r.ok());
    EXPECT_DOUBLE_EQ(scalarOf(r.outputs[0]), reference[0]);
    EXPECT_DOUBLE_EQ(scalarOf(r.outputs[1]), reference[1]);
  }
  // A row target with a column support pairs the same elements.
  auto r = call(2, {arrays.real(1, 8, t), arrays.real(8, 1, s), arrays.scalar(pi / 4)});
  ASSERT_TRUE(r.ok());
  EXPECT_DOUBLE_EQ(scalarOf(r.outputs[0]), reference[0]);
}

// The module flattens its inputs to columns, so this guards against it reshaping or overwriting
// the caller's arrays in place. The values are compared exactly.
TEST_F(SinusfitTest, CallersArraysKeepTheirShapeAndValues) {
  auto s = range(0, 7);
  auto t = sample(s, cosine);
  ArrayHandle target = arrays.real(2, 4, t), support = arrays.real(2, 4, s);
  auto r = call(2, {target, support, arrays.scalar(pi / 4)});
  ASSERT_TRUE(r.ok());
  for (ArrayHandle h : {target, support}) {
    mexhost::ArrayView v = mexhost::view(h);
    EXPECT_EQ(v.rows, 2u);
    EXPECT_EQ(v.cols, 4u);
  }
  EXPECT_EQ(realsOf(target), t);
  EXPECT_EQ(realsOf(support), s);
}

TEST_F(SinusfitTest, OutputDeliveryFollowsTheRequestedCount) {
  auto s = range(0, 7);
  for (int nargout : {0, 1, 2}) {
    SCOPED_TRACE(nargout);
    auto r = call(nargout, {arrays.row(sample(s, cosine)), arrays.row(s), arrays.scalar(pi / 4)});
    ASSERT_TRUE(r.ok());
    // Requesting no outputs still delivers the amplitude, so 0 and 1 both expect one array.
    ASSERT_EQ(r.outputs.size(), nargout == 2 ? 2u : 1u);
    EXPECT_NEAR(scalarOf(r.outputs[0]), 3, 1e-12);
  }
}

TEST_F(SinusfitTest, ArgumentCountsOutputsFirst) {
  std::string outputs =
      "Run-time Error: File: sinusfit Line: 1 Column: 1 The function \"sinusfit\" was called "
      "with more than the declared number of outputs (2).";
  std::string inputs =
      "Run-time Error: File: sinusfit Line: 1 Column: 1 The function \"sinusfit\" was called "
      "with more than the declared number of inputs (3).";
  ArrayHandle x = arrays.scalar(0);
  struct Case {
    int nargout, nargin;
    // Where both counts are too high, as in {3, 4} and {4, 5}, the error about outputs must win.
    std::string error;
  } cases[] = {{3, 3, outputs}, {3, 4, outputs}, {4, 5, outputs}, {2, 4, inputs}, {0, 4, inputs}};
  for (const Case& c : cases) {
    // One handle fills every input position; `arrays` owns it once, so it is destroyed once.
    auto r = call(c.nargout, std::vector<ArrayHandle>(c.nargin, x));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->message, c.error);
  }
}

TEST_F(SinusfitTest, MissingInputsAreReportedInReadOrder) {
  auto s = range(0, 9);
  // Ten samples are 1.25 periods, which is why the two-input case expects the period warning
  // although the call then fails on "frq".
  ArrayHandle target = arrays.row(sample(s, cosine)), support = arrays.row(s);
  struct Case {
    std::vector<ArrayHandle> in;
    std::string name;
    std::vector<std::string> warnings;
  } cases[] = {
      {{}, "\"support\"", {}},
      {{target}, "\"support\"", {}},
      // With two inputs the integer test, flattening and the period test run first.
      {{target, support}, "\"frq\"", {notIntegral}},
  };
  for (const Case& c : cases) {
    auto r = call(2, c.in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->id, "undefinedArgument");
    EXPECT_NE(r.error->message.find(c.name), std::string::npos) << r.error->message;
    EXPECT_EQ(warningTexts(r), c.warnings);
  }
  auto r = call(2, {target, arrays.row({0, 0.5})});  // the integer test runs before "frq"
  EXPECT_EQ(r.error->message, sampled);
}

// The support is integral, so the call gets past the integer test and fails at the product. The
// message says 3x1 and 2x1, although rows were passed, because the inputs have been flattened by
// then.
TEST_F(SinusfitTest, MismatchedLengthsAreTheRuntimesSizeError) {
  auto r = fit({1, 2, 3}, {0, 1}, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->id, "sizeMismatch");
  EXPECT_EQ(r.error->message, "element-wise product: nonconformant arguments (3x1 and 2x1)");
}

TEST_F(SinusfitTest, EmptyTargetGivesNaNAmplitudeAndZeroPhase) {
  auto r = call(2, {arrays.real(0, 0, {}), arrays.real(0, 0, {}), arrays.scalar(1)});
  ASSERT_TRUE(r.ok()) << r.error->message;
  EXPECT_TRUE(std::isnan(scalarOf(r.outputs[0])));  // 2*|0|/0
  // The phase is the angle of a zero sum, and atan2(0, 0) is 0, so only the amplitude becomes NaN.
  EXPECT_EQ(scalarOf(r.outputs[1]), 0.0);
  EXPECT_TRUE(r.warnings.empty());
}

// Each round fails at two different stages before a good fit. TearDown then compares the live
// array count, so arrays leaked by the failed calls would also fail this test.
TEST_F(SinusfitTest, ErrorsLeaveTheModuleUsable) {
  auto s = range(0, 7);
  for (int round = 0; round < 3; ++round) {
    EXPECT_FALSE(fit({1, 2}, {0, 0.5}, 1).ok());
    EXPECT_FALSE(fit({1, 2, 3}, {0, 1}, 1).ok());
    auto r = fit(sample(s, cosine), s, pi / 4);
    ASSERT_TRUE(r.ok());
    EXPECT_NEAR(scalarOf(r.outputs[0]), 3, 1e-12);
  }
}

// A long-double evaluation of the same formulas, straight from their definition.
void reference(const std::vector<double>& t, const std::vector<double>& s, double w, long double& A,
               long double& phi) {
  long double re = 0, im = 0;
  for (std::size_t k = 0; k < t.size(); ++k) {
    // The cast comes before the product so that it is rounded in long double. At a position near
    // 50000 a double product could already be off by some 1e-12 radians.
    long double x = static_cast<long double>(s[k]) * w;
    re += t[k] * std::cos(x);
    // The minus sign comes from exp(-i*x); with it a target cos(x + phi) gives +phi rather than
    // -phi.
    im -= t[k] * std::sin(x);
  }
  A = 2 * std::hypot(re, im) / t.size();
  phi = std::atan2(im, re);
}

TEST_F(SinusfitTest, AgreesWithALongDoubleReference) {
  // The fixed seed makes a failure repeatable with the same standard library.
  std::mt19937_64 random(20261222);
  for (std::size_t n : {16u, 1000u, 100000u}) {
    std::uniform_real_distribution<double> unit(-1, 1);
    std::uniform_int_distribution<int> position(-50000, 50000);
    // The frequency lies between 0.05 and 1.05 and is not matched to whole periods, so a period
    // warning is possible and is not checked.
    double w = 0.05 + std::abs(unit(random));
    double amplitude = 1 + 5 * std::abs(unit(random)), phase = 3 * unit(random);
    std::vector<double> t(n), s(n);
    for (std::size_t k = 0; k < n; ++k) {
      // Positions are whole numbers, as the module requires, but may be negative, unordered or
      // repeated.
      s[k] = position(random);
      t[k] = amplitude * std::cos(w * s[k] + phase) + 0.1 * unit(random);
    }
    auto r = fit(t, s, w);
    ASSERT_TRUE(r.ok());
    long double A, phi;
    reference(t, s, w, A, phi);
    // The result is compared with the reference, not with `amplitude` and `phase`: noise and
    // incomplete periods keep the fit from recovering those exactly.
    EXPECT_NEAR(scalarOf(r.outputs[0]), A, 1e-12 * A) << n;
    EXPECT_NEAR(scalarOf(r.outputs[1]), phi, 1e-12 * std::abs(phi)) << n;
  }
}

}  // namespace
