// angle through the host: values, shapes, counts, missing and uninitialized input.
#include <cmath>
#include <numbers>

#include "tests/support.h"

using namespace testing_support;
using std::numbers::pi;

// Runs the module function angle through the inherited call(nargout, inputs) and checks what comes
// back: outputs, error and warnings. Expected phases are fractions of pi or come from std::atan2,
// so they don't depend on the module's own arithmetic. Tests that read outputs first assert ok(),
// because a failed call is expected to return none.
class AngleTest : public ModuleTest {
 protected:
  AngleTest() : ModuleTest("angle") {}
};

TEST_F(AngleTest, PhaseOfEachElementFromFirstPrinciples) {
  // The sign of a zero imaginary part picks the side of the branch cut: -1+0i gives pi, but -1-0i
  // gives -pi.
  struct Case {
    double re, im, expected;
  } cases[] = {
      {1, 1, pi / 4}, {-1, 0, pi}, {0, -2, -pi / 2}, {3, 0, 0}, {0, 0, 0}, {-1, -0.0, -pi},
  };
  for (const Case& c : cases) {
    auto r = call(1, {arrays.complex(1, 1, {{c.re, c.im}})});
    // The message is streamed only when the assertion fails, so r.error is not dereferenced after
    // a successful call.
    ASSERT_TRUE(r.ok()) << r.error->message;
    EXPECT_DOUBLE_EQ(scalarOf(r.outputs[0]), c.expected) << c.re << "+" << c.im << "i";
    EXPECT_EQ(r.reclaimed, 0u);
  }
}

TEST_F(AngleTest, KeepsTheShapeAndLeavesTheInputAlone) {
  std::vector<std::complex<double>> z = {{1, 2}, {-3, 4}, {5, -6}, {-7, -8}, {0, 9}, {10, 0}};
  ArrayHandle h = arrays.complex(2, 3, z);
  auto r = call(1, {h});
  ASSERT_TRUE(r.ok());
  mexhost::ArrayView v = mexhost::view(r.outputs[0]);
  ASSERT_EQ(v.rows, 2u);
  ASSERT_EQ(v.cols, 3u);
  EXPECT_EQ(v.im, nullptr);
  for (std::size_t k = 0; k < z.size(); ++k) {
    EXPECT_DOUBLE_EQ(v.re[k], std::atan2(z[k].imag(), z[k].real()));
  }
  mexhost::ArrayView in = mexhost::view(h);
  EXPECT_EQ(in.rows, 2u);
  // Spot checks after the call: z[1] is -3+4i and z[5] is 10+0i.
  EXPECT_EQ(in.re[1], -3);
  EXPECT_EQ(in.im[5], 0);
}

TEST_F(AngleTest, RealInputHasPhaseZeroOrPi) {
  auto r = call(1, {arrays.row({2, -2, 0})});
  ASSERT_TRUE(r.ok());
  // Compared exactly, without a tolerance: -2 must give +pi, as if its imaginary part were +0.
  EXPECT_EQ(realsOf(r.outputs[0]), (std::vector<double>{0, pi, 0}));
}

TEST_F(AngleTest, ArgumentCounts) {
  const std::string outputs =
      "Run-time Error: File: angle Line: 1 Column: 1 The function \"angle\" was called with "
      "more than the declared number of outputs (1).";
  const std::string inputs =
      "Run-time Error: File: angle Line: 1 Column: 1 The function \"angle\" was called with "
      "more than the declared number of inputs (1).";
  ArrayHandle x = arrays.scalar(1);
  struct Case {
    int nargout;
    std::vector<ArrayHandle> in;
    std::string error;
  } cases[] = {
      {2, {x}, outputs},
      {2, {x, x}, outputs},  // outputs are tested first
      {1, {x, x}, inputs},
      {0, {x, x}, inputs},
  };
  // With nargout 0 the output check passes, so two inputs still raise the input error.
  for (const Case& c : cases) {
    auto r = call(c.nargout, c.in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->message, c.error);
    EXPECT_EQ(r.error->id, "error");
    EXPECT_TRUE(r.outputs.empty());
  }
}

TEST_F(AngleTest, NoInputIsReportedByName) {
  auto r = call(1, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->id, "undefinedArgument");
  EXPECT_NE(r.error->message.find("\"h\""), std::string::npos) << r.error->message;
}

TEST_F(AngleTest, NoOutputRequestedStillDeliversTheFirst) {
  auto r = call(0, {arrays.scalar(-1)});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.outputs.size(), 1u);
  EXPECT_DOUBLE_EQ(scalarOf(r.outputs[0]), pi);
}

TEST_F(AngleTest, UninitializedInputWarnsOncePerRead) {
  auto r = call(1, {mexhost::makeUninitialized()});
  ASSERT_TRUE(r.ok()) << r.error->message;
  // The count follows how often h is read, so it changes if angle reads its input more or fewer
  // times.
  ASSERT_EQ(r.warnings.size(), 2u);
  for (const auto& w : r.warnings) {
    EXPECT_EQ(w.id, "uninitializedVariable");
    EXPECT_NE(w.message.find("\"h\""), std::string::npos);
  }
  mexhost::ArrayView v = mexhost::view(r.outputs[0]);  // both reads went on with []
  EXPECT_EQ(v.rows * v.cols, 0u);
}

TEST_F(AngleTest, UninitializedInputIsRefusedWhenReadsKeepTheValue) {
  mexhost::setUninitializedReadUsesEmpty(false);
  auto r = call(1, {mexhost::makeUninitialized()});
  // Restored before the assertions, since a failing ASSERT returns at once and would skip it.
  mexhost::setUninitializedReadUsesEmpty(true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->id, "uninitializedOperand");
  // The reads still warn before the operand is refused.
  EXPECT_EQ(r.warnings.size(), 2u);
}
