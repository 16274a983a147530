// The array runtime's semantics, through its C interface.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>
#include <optional>
#include <vector>

#include "platform/arrays/runtime.h"
#include "platform/arrays/testing.h"
#include "runtime/libmatlb.h"

namespace {

// Runs each test at a call boundary, so that whatever it makes is reclaimed and counted.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    guard.emplace();
    mclMexLibraryInit();
    live = arrays::liveCount();
    mark = arrays::beginCall();
    mlfEnterNewContext(0, 0);
  }
  void TearDown() override {
    arrays::endCall(mark, {});
    EXPECT_EQ(arrays::liveCount(), live);
    EXPECT_EQ(arrays::contextDepth(), 0u);
    guard.reset();
  }
  static ArrayHandle matrix(std::size_t rows, std::size_t cols, std::vector<double> re,
                            std::vector<double> im = {}) {
    ArrayHandle h = mxCreateDoubleMatrix(rows, cols, im.empty() ? 0 : 1);
    std::copy(re.begin(), re.end(), mxGetPr(h));
    if (!im.empty()) std::copy(im.begin(), im.end(), mxGetPi(h));
    return h;
  }
  static std::vector<double> reals(ArrayHandle h) {
    const double* p = mxGetPr(h);
    return std::vector<double>(p, p + mxGetM(h) * mxGetN(h));
  }
  // An array's first element, read in place as a host's view reads it (a held scalar where it
  // lies, without storing it).
  static double valueInPlace(ArrayHandle h) {
    const arrays::Array& a = arrays::deref(h, "test");
    return a.realData()[0];
  }
  static std::string errorOf(auto f) {
    try {
      f();
    } catch (const arrays::Error& e) {
      return e.id() + ": " + e.message();
    }
    return "no error";
  }
  std::optional<arrays::Guard> guard;
  std::size_t live = 0;
  arrays::CallMark mark;
};

TEST_F(RuntimeTest, ElementwiseOperationsExpandScalarsAndRefuseOtherSizes) {
  ArrayHandle a = matrix(1, 3, {1, 2, 3}), s = mlfScalar(10);
  EXPECT_EQ(reals(mclMinus(a, s)), (std::vector<double>{-9, -8, -7}));
  EXPECT_EQ(reals(mclTimes(s, a)), (std::vector<double>{10, 20, 30}));
  EXPECT_EQ(reals(mclMtimes(a, s)), (std::vector<double>{10, 20, 30}));
  EXPECT_EQ(reals(mclMrdivide(a, s)), (std::vector<double>{0.1, 0.2, 0.3}));
  ArrayHandle b = matrix(3, 1, {1, 2, 3});
  // Size errors name the operation in words and both sizes as the operands have them.
  ArrayHandle m23 = matrix(2, 3, std::vector<double>(6)), m21 = matrix(2, 1, {1, 2});
  struct Case {
    std::function<void()> call;
    const char* error;
  } mismatches[] = {
      {[&] { mclMinus(a, b); }, "subtraction: nonconformant arguments (1x3 and 3x1)"},
      {[&] { mclTimes(m23, a); }, "element-wise product: nonconformant arguments (2x3 and 1x3)"},
      {[&] { mclMtimes(m23, m21); }, "matrix product: nonconformant arguments (2x3 and 2x1)"},
      {[&] { mclMrdivide(a, b); }, "division: the divisor must be a scalar (1x3 and 3x1)"},
      {[&] { mlfAtan2(b, a); }, "atan2: nonconformant arguments (3x1 and 1x3)"},
      {[&] { mclGtBool(a, s); }, "comparison: the operands must be scalars (1x3 and 1x1)"},
  };
  std::size_t before = arrays::liveCount();
  for (const Case& c : mismatches) {
    EXPECT_EQ(errorOf(c.call), std::string("sizeMismatch: ") + c.error);
  }
  // A result's slot is taken before its operands are checked: a refused operation leaves no
  // array behind, and the slots it took serve the next results, one each.
  EXPECT_EQ(arrays::liveCount(), before);
  ArrayHandle d1 = mclMinus(a, s), d2 = mclTimes(s, s), d3 = mlfAbs(mlfScalar(-4));
  EXPECT_EQ(reals(d1), (std::vector<double>{-9, -8, -7}));
  EXPECT_EQ(reals(d2), (std::vector<double>{100}));
  EXPECT_EQ(reals(d3), (std::vector<double>{4}));
  EXPECT_EQ(arrays::liveCount(), before + 4);
  EXPECT_EQ(reals(mclMtimes(a, b)), (std::vector<double>{14}));  // a matrix product
  EXPECT_EQ(reals(mclMinus(matrix(0, 0, {}), s)).size(), 0u);
}

TEST_F(RuntimeTest, ComplexArithmeticKeepsRealFactorsOutOfImaginaryParts) {
  ArrayHandle i = mclInitializeComplex(0, 1);
  ArrayHandle x = matrix(1, 2, {INFINITY, -2});
  ArrayHandle p = mclMtimes(i, x);  // i*Inf is (0*Inf) + Inf i with a true complex product
  EXPECT_EQ(mxGetPr(p)[1], -0.0);
  EXPECT_EQ(mxGetPi(p)[0], INFINITY);
  EXPECT_EQ(mxGetPi(p)[1], -2);
  ArrayHandle e = mlfExp(mclMtimes(i, mlfScalar(std::numbers::pi / 2)));
  EXPECT_NEAR(mxGetPr(e)[0], 0, 1e-16);
  EXPECT_EQ(mxGetPi(e)[0], 1);
  ArrayHandle q = mclMrdivide(matrix(1, 1, {1}, {1}), matrix(1, 1, {0}, {2}));
  EXPECT_DOUBLE_EQ(mxGetPr(q)[0], 0.5);
  EXPECT_DOUBLE_EQ(mxGetPi(q)[0], -0.5);
  mxDestroyArray(i);
}

TEST_F(RuntimeTest, CharactersTakePartByTheirCodes) {
  const char16_t ab[] = u"AB";
  ArrayHandle c = mxCreateString16(2, ab);
  EXPECT_EQ(reals(mclMinus(c, mlfScalar(64))), (std::vector<double>{1, 2}));
  EXPECT_TRUE(mxIsChar(c));
  mxDestroyArray(c);
}

TEST_F(RuntimeTest, ReductionsFollowTheirShapeRules) {
  ArrayHandle m = matrix(2, 3, {1, 2, 3, 4, 5, 6});
  ArrayHandle colSums = mlfSum(m, nullptr);
  EXPECT_EQ(mxGetM(colSums), 1u);
  EXPECT_EQ(reals(colSums), (std::vector<double>{3, 7, 11}));
  EXPECT_EQ(reals(mlfSum(matrix(1, 3, {1, 2, 3}), nullptr)), (std::vector<double>{6}));
  EXPECT_EQ(reals(mlfSum(matrix(0, 0, {}), nullptr)), (std::vector<double>{0}));
  EXPECT_EQ(reals(mlfSum(m, mlfScalar(2))), (std::vector<double>{9, 12}));
  // any without a dimension looks at every element, whatever the shape.
  struct Case {
    std::size_t rows, cols;
    std::vector<double> values;
    bool any;
  } cases[] = {{2, 2, {0, 0, 0, 0.5}, true},
               {2, 2, {0, 0, 0, 0}, false},
               {0, 0, {}, false},
               {1, 2, {0, NAN}, true},
               {3, 1, {0, 0, -0.0}, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(mlfTobool(mlfAny(matrix(c.rows, c.cols, c.values), nullptr)), c.any);
  }
}

TEST_F(RuntimeTest, PairwiseSumIsAccurate) {
  // Left to right, 1 + 1e-16 * 1e6 loses every small term; pairwise keeps most of them.
  std::vector<double> v(1 << 20, 1e-16);
  v[0] = 1;
  ArrayHandle s = mlfSum(matrix(v.size(), 1, v), nullptr);
  EXPECT_NEAR(reals(s)[0], 1 + 1e-16 * (v.size() - 1), 1e-14);
}

TEST_F(RuntimeTest, TruthOfArrays) {
  struct Case {
    std::size_t rows, cols;
    std::vector<double> values;
    bool truth;
  } cases[] = {{1, 1, {2}, true},        {1, 1, {0}, false}, {1, 3, {1, 2, 3}, true},
               {1, 3, {1, 0, 3}, false}, {0, 0, {}, false},  {1, 1, {NAN}, true}};
  for (const Case& c : cases) EXPECT_EQ(mlfTobool(matrix(c.rows, c.cols, c.values)), c.truth);
  EXPECT_TRUE(mlfTobool(matrix(1, 1, {0}, {1})));
  EXPECT_TRUE(mclGtBool(mlfScalar(2), mlfScalar(1)));
  ArrayHandle tolerance = mclInitializeDouble(1e-6);
  EXPECT_FALSE(mclGtBool(mlfScalar(1e-6), tolerance));  // strictly greater
  mxDestroyArray(tolerance);
}

TEST_F(RuntimeTest, LengthIsTheLargestDimensionAndMustFit32Bits) {
  EXPECT_EQ(mclLengthInt(matrix(3, 5, std::vector<double>(15))), 5);
  EXPECT_EQ(mclLengthInt(matrix(0, 7, {})), 0);
  ArrayHandle fits = arrays::testing::makeShapeOnly(1, std::numeric_limits<int32_t>::max());
  EXPECT_EQ(mclLengthInt(fits), std::numeric_limits<int32_t>::max());
  ArrayHandle over = arrays::testing::makeShapeOnly(std::size_t{1} << 31, 1);
  EXPECT_EQ(errorOf([&] { mclLengthInt(over); }),
            "lengthOverflow: mclLengthInt: the length 2147483648 does not fit in a 32-bit "
            "integer");
  EXPECT_EQ(errorOf([&] { mlfAbs(over); }).substr(0, 10), "badOperand");
  // Past 32 bits, sizes stay exact and every operation refuses what it cannot hold; none wraps
  // a count into a small one.
  if (sizeof(std::size_t) == 8) {
    std::size_t wide = static_cast<std::size_t>((uint64_t{1} << 32) + 1);
    ArrayHandle tall = arrays::testing::makeShapeOnly(wide, 1);
    EXPECT_EQ(mxGetM(tall), wide);
    EXPECT_EQ(mxGetN(tall), 1u);
    EXPECT_EQ(errorOf([&] { mclLengthInt(tall); }),
              "lengthOverflow: mclLengthInt: the length 4294967297 does not fit in a 32-bit "
              "integer");
    ArrayHandle one = mlfScalar(1);
    std::function<void()> refused[] = {
        [&] { mclMinus(tall, one); },   [&] { mclTimes(one, tall); },
        [&] { mclMtimes(tall, one); },  [&] { mclMrdivide(tall, one); },
        [&] { mlfExp(tall); },          [&] { mlfAtan2(tall, one); },
        [&] { mlfSum(tall, nullptr); }, [&] { mlfAny(tall, nullptr); },
        [&] { mlfTobool(tall); },       [&] { mclArrayRef1(tall, mlfCreateColonIndex()); },
        [&] { mclGtBool(tall, one); },
    };
    for (auto& call : refused) EXPECT_EQ(errorOf(call).substr(0, 10), "badOperand");
    mxDestroyArray(tall);
  }
  mxDestroyArray(fits);
  mxDestroyArray(over);
}

TEST_F(RuntimeTest, TheSharedValuesAreOneEachAndRefusedAsOperands) {
  struct Case {
    ArrayHandle (*make)();
    int32_t classId;
    const char* refusal;
  } cases[] = {
      {mclGetUninitializedArray, ClassUninitialized,
       "uninitializedOperand: mlfFloor: an operand is the uninitialized value"},
      {mlfCreateColonIndex, ClassColonIndex,
       "badOperand: mlfFloor: the colon index cannot be used as a value"},
  };
  for (const Case& c : cases) {
    std::size_t before = arrays::liveCount();
    ArrayHandle v = c.make();
    EXPECT_EQ(v, c.make());
    EXPECT_EQ(mxGetClassID(v), c.classId);
    mxDestroyArray(v);  // destroying it does nothing, and it is not counted as alive
    EXPECT_EQ(mxGetClassID(v), c.classId);
    EXPECT_EQ(arrays::liveCount(), before);
    EXPECT_EQ(errorOf([&] { mlfFloor(v); }), c.refusal);
  }
  // A variable holding the colon index gives it up without destroying it.
  ArrayHandle variable = nullptr;
  mlfAssign(&variable, mlfCreateColonIndex());
  mlfAssign(&variable, mlfScalar(1));
  EXPECT_EQ(mxGetClassID(mlfCreateColonIndex()), ClassColonIndex);
  mxDestroyArray(variable);
}

TEST_F(RuntimeTest, HandlesAreCheckedNotFollowed) {
  ArrayHandle h = mxCreateDoubleMatrix(1, 1, 0);
  mxDestroyArray(h);
  EXPECT_EQ(errorOf([&] { mxDestroyArray(h); }).substr(0, 13), "invalidHandle");
  EXPECT_EQ(errorOf([&] { mlfAbs(h); }).substr(0, 13), "invalidHandle");
  ArrayHandle garbage[] = {reinterpret_cast<ArrayHandle>(&h),
                           reinterpret_cast<ArrayHandle>(uintptr_t{0xdeadbeef})};
  for (ArrayHandle g : garbage)
    EXPECT_EQ(errorOf([&] { mxGetClassID(g); }).substr(0, 13), "invalidHandle");
}

TEST_F(RuntimeTest, CopiesShareStorageUntilWritten) {
  ArrayHandle a = matrix(1, 2, {1, 2});
  ArrayHandle slot = a;
  mclCopyArray(&slot);
  EXPECT_NE(slot, a);
  mxGetPr(slot)[0] = 5;  // writing the copy leaves the original alone
  EXPECT_EQ(reals(a), (std::vector<double>{1, 2}));
  EXPECT_EQ(reals(slot), (std::vector<double>{5, 2}));
  ArrayHandle none = nullptr;
  mclCopyArray(&none);
  EXPECT_EQ(none, nullptr);
  mxDestroyArray(slot);
  mxDestroyArray(a);
}

TEST_F(RuntimeTest, BorrowedStorageIsNeverWritten) {
  const double data[3] = {1, 2, 3};
  arrays::Array borrowed;
  borrowed.classId = ClassDouble;
  borrowed.rows = 1;
  borrowed.cols = 3;
  borrowed.re = arrays::borrowDoubles(data, 3);
  ArrayHandle h = arrays::adopt(std::move(borrowed), arrays::Lifetime::Owned);
  ArrayHandle column = mclArrayRef1(h, mlfCreateColonIndex());
  EXPECT_EQ(mxGetM(column), 3u);
  mxGetPr(h)[0] = 9;
  EXPECT_EQ(data[0], 1);
  mxDestroyArray(h);
}

TEST_F(RuntimeTest, ContextsReclaimTheirTemporariesButNotAssignedValues) {
  std::size_t before = arrays::liveCount();
  ArrayHandle kept = mclGetUninitializedArray();
  mlfEnterNewContext(0, 0);
  mlfAbs(mlfScalar(-1));
  mlfAssign(&kept, mlfScalar(7));
  mlfRestorePreviousContext(0, 0);
  EXPECT_EQ(arrays::liveCount(), before + 1);
  EXPECT_EQ(reals(kept), (std::vector<double>{7}));
  mlfAssign(&kept, mlfScalar(8));  // the old value goes with the assignment
  EXPECT_EQ(arrays::liveCount(), before + 1);
  mxDestroyArray(kept);
  EXPECT_EQ(errorOf([] {
              mlfRestorePreviousContext(0, 0);
              mlfRestorePreviousContext(0, 0);
            }),
            "contextMisuse: mlfRestorePreviousContext: no context is open");
  mlfEnterNewContext(0, 0);  // for TearDown's balance
}

TEST_F(RuntimeTest, DiagnosticsCarryTheirTexts) {
  const char16_t text[] = u"careful";
  ArrayHandle m = mclInitializeString(7, text);
  std::vector<std::string> seen;
  arrays::testing::SinkFunction sink([&](std::string_view id, std::string_view message) {
    seen.push_back(std::string(id) + ": " + std::string(message));
  });
  {
    arrays::Guard collecting(&sink, false);
    mlfNWarning(0, nullptr, m);
    EXPECT_TRUE(mclUninitWarning("x"));
    mclValidateOutputWarning("A", "f");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "warning: careful",
                      "uninitializedVariable: Variable \"x\" is used before it is initialized.",
                      "outputNotAssigned: Output \"A\" of \"f\" is not assigned a value."}));
  EXPECT_EQ(errorOf([&] { mlfError(m); }), "error: careful");
  EXPECT_EQ(errorOf([] { mclValidateError(1, "C"); }),
            "undefinedLocal: Undefined variable \"C\": it is used before it is assigned a value.");
  mxDestroyArray(m);
}

// Buffers of up to one group are taken again once freed: a new array's comes back zeroed in
// both parts, and a result's holds only what the operation wrote.
TEST_F(RuntimeTest, SmallBuffersTakenAgainHoldNothingOfTheirLastUse) {
  for (std::size_t n = 1; n <= 8; ++n) {
    SCOPED_TRACE(n);
    std::vector<double> sevens(n, 7.0);
    mxDestroyArray(matrix(1, n, sevens, sevens));
    ArrayHandle fresh = mxCreateDoubleMatrix(n, 1, 1);
    EXPECT_EQ(reals(fresh), std::vector<double>(n, 0.0));
    EXPECT_EQ(std::vector<double>(mxGetPi(fresh), mxGetPi(fresh) + n), std::vector<double>(n, 0.0));
    mxDestroyArray(fresh);
    mxDestroyArray(matrix(1, n, sevens, sevens));
    ArrayHandle floored = mlfFloor(matrix(1, n, std::vector<double>(n, 2.5)));
    EXPECT_EQ(reals(floored), std::vector<double>(n, 2.0));
    EXPECT_EQ(mxGetPi(floored), nullptr);
  }
}

// Results of up to one group of elements are held in their slots, without storage, until
// something writes them or reads them as an expression's leaf; every way a value travels keeps
// its bits.
TEST_F(RuntimeTest, HeldValuesTravelAsStoredValuesDo) {
  const double negativeZero = -0.0, nan = std::nan("");
  // Parts read in place, as a host's view reads them: nothing is stored on the way.
  auto parts = [](ArrayHandle h) {
    const arrays::Array& a = arrays::deref(h, "test");
    std::size_t n = a.count();
    std::vector<double> v(a.realData(), a.realData() + n);
    if (a.imagData()) v.insert(v.end(), a.imagData(), a.imagData() + n);
    return v;
  };
  auto held = [](ArrayHandle h) { return arrays::deref(h, "test").held; };
  ArrayHandle x = mlfScalar(negativeZero), z = mlfSum(matrix(1, 2, {1, 2}, {nan, -3}), nullptr);
  ArrayHandle storedGroup = matrix(1, 3, {1.5, negativeZero, nan}, {-2, 0.25, 7});
  ArrayHandle group = mclTimes(storedGroup, mlfScalar(1));  // the same bits, held
  ASSERT_TRUE(held(x) && held(z) && held(group));
  EXPECT_TRUE(std::signbit(valueInPlace(x)));
  EXPECT_TRUE(mxIsComplex(z));
  ASSERT_EQ(std::memcmp(parts(group).data(), parts(storedGroup).data(), 6 * sizeof(double)), 0);
  // A copy holds its own values: writing it (which stores it) leaves the original alone.
  ArrayHandle copy = group;
  mclCopyArray(&copy);
  ASSERT_TRUE(held(copy));
  mxGetPr(copy)[0] = 8;
  mxGetPi(copy)[2] = 9;
  EXPECT_FALSE(held(copy));
  EXPECT_EQ(valueInPlace(group), 1.5);
  EXPECT_EQ(parts(group)[5], 7);
  EXPECT_EQ(reals(copy)[0], 8);
  EXPECT_EQ(mxGetPi(copy)[2], 9);
  mxDestroyArray(copy);
  // Assigned, it outlives the context it was made in, and its old value goes with the next one.
  ArrayHandle kept = mclGetUninitializedArray();
  std::size_t before = arrays::liveCount();
  mlfEnterNewContext(0, 0);
  mlfAssign(&kept, mclMtimes(mlfScalar(2), z));
  mlfAssign(&kept, mclTimes(group, group));
  mlfRestorePreviousContext(0, 0);
  EXPECT_EQ(arrays::liveCount(), before + 1);
  EXPECT_TRUE(held(kept));
  EXPECT_EQ(parts(kept)[0], 1.5 * 1.5 - 4);
  mlfAssign(&kept, mlfScalar(1));
  EXPECT_EQ(arrays::liveCount(), before + 1);
  mxDestroyArray(kept);
  // Every operation on held values gives the bits of the same operation on them stored.
  ArrayHandle storedZ = matrix(1, 1, {3}, {nan});
  ArrayHandle y = mlfScalar(0.75), storedY = matrix(1, 1, {0.75});
  auto same = [&](ArrayHandle a, ArrayHandle b) {
    std::vector<double> av = parts(a), bv = parts(b);
    ASSERT_EQ(av.size(), bv.size());
    EXPECT_EQ(std::memcmp(av.data(), bv.data(), av.size() * sizeof(double)), 0);
  };
  ArrayHandle fresh[] = {z, y, group}, stored[] = {storedZ, storedY, storedGroup};
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    ArrayHandle a = fresh[k], b = stored[k];
    same(mlfReal(a), mlfReal(b));
    same(mlfImag(a), mlfImag(b));
    same(mlfConj(a), mlfConj(b));
    same(mlfAbs(a), mlfAbs(b));
    same(mlfExp(a), mlfExp(b));
    same(mlfFloor(a), mlfFloor(b));
    same(mclMinus(a, x), mclMinus(b, x));
    same(mclTimes(a, a), mclTimes(b, b));
    same(mclMrdivide(a, y), mclMrdivide(b, storedY));
    same(mlfSum(a, nullptr), mlfSum(b, nullptr));
    same(mclArrayRef1(a, mlfCreateColonIndex()), mclArrayRef1(b, mlfCreateColonIndex()));
    EXPECT_EQ(mlfTobool(a), mlfTobool(b));
    EXPECT_EQ(mlfTobool(mlfAny(a, nullptr)), mlfTobool(mlfAny(b, nullptr)));
    if (mxGetN(a) == 1) {
      EXPECT_EQ(mclGtBool(a, y), mclGtBool(b, storedY));
    }
    EXPECT_TRUE(held(a));
    // A deferred use, which stores it: the operand of an expression (a scalar spread over more
    // elements than a group; a group with deferral from 2 elements).
    arrays::setDeferralMinimum(2);
    ArrayHandle row = matrix(1, 20, std::vector<double>(20, 1.25));
    ArrayHandle other = mxGetN(a) == 1 ? row : storedGroup;
    same(mlfSum(mclTimes(other, a), nullptr), mlfSum(mclTimes(other, b), nullptr));
    arrays::setDeferralMinimum(9);
    // Summed down its columns, as a leaf read block by block.
    same(mlfAny(a, mlfScalar(1)), mlfAny(b, mlfScalar(1)));
  }
}

// A call that raises after making held values (temporaries, assigned and copied) leaves none of
// them behind at its boundary.
TEST_F(RuntimeTest, HeldValuesOfACallThatRaisesAreReclaimed) {
  std::size_t before = arrays::liveCount();
  arrays::CallMark call = arrays::beginCall();
  ArrayHandle message = mclInitializeString(4, u"stop");
  EXPECT_EQ(errorOf([&] {
              mlfEnterNewContext(0, 0);
              ArrayHandle v = mclGetUninitializedArray();
              mlfAssign(&v, mlfAbs(mlfScalar(-2)));
              ArrayHandle copy = v;
              mclCopyArray(&copy);
              if (mclGtBool(copy, mlfScalar(1))) mlfError(message);
            }),
            "error: stop");
  EXPECT_EQ(arrays::endCall(call, {}), 3u);  // the message, the variable and its copy
  EXPECT_EQ(arrays::liveCount(), before);
}

TEST_F(RuntimeTest, AllocationsThatCannotBeSatisfiedAreOutOfMemory) {
  arrays::testing::setAllocationLimit(1 << 20);
  EXPECT_EQ(errorOf([] { mxCreateDoubleMatrix(1000, 1000, 0); }), "outOfMemory: out of memory");
  // Small buffers freed just now wait to be taken again: the limit holds for them too, for new
  // arrays and for held values stored alike.
  for (std::size_t n = 1; n <= 8; ++n) mxDestroyArray(mxCreateDoubleMatrix(1, n, 1));
  ArrayHandle pair = matrix(1, 2, {0.5, 1.5});
  arrays::testing::setAllocationLimit(0);
  EXPECT_EQ(errorOf([] { mxCreateDoubleMatrix(1, 1, 0); }), "outOfMemory: out of memory");
  ArrayHandle held = mlfFloor(pair);  // a result of up to a group is held in its slot
  EXPECT_EQ(errorOf([&] { mxGetPr(held); }), "outOfMemory: out of memory");  // writing stores it
  EXPECT_EQ(valueInPlace(held), 0.0);
  arrays::testing::setAllocationLimit(8);  // one double, not two
  ArrayHandle one = mlfScalar(2.0);
  EXPECT_EQ(mxGetPr(one)[0], 2.0);
  EXPECT_EQ(errorOf([] { mxCreateDoubleMatrix(1, 2, 0); }), "outOfMemory: out of memory");
  EXPECT_EQ(errorOf([&] { mclMinus(matrix(2, 1, {1, 2}), one); }), "outOfMemory: out of memory");
  arrays::testing::setAllocationLimit(std::numeric_limits<std::size_t>::max());
  EXPECT_EQ(errorOf([] { mxCreateDoubleMatrix(std::size_t(-1), 2, 0); }).substr(0, 11),
            "outOfMemory");
}

}  // namespace

namespace {

// The guard is the only way in: it restores the sink and the in-call state however it is left,
// nests, and a call boundary without one is refused.
TEST(GuardTest, RestoresWhatItSetOnEveryExitAndIsRequired) {
  std::vector<std::string> outer, inner;
  arrays::testing::SinkFunction toOuter(
      [&](std::string_view, std::string_view m) { outer.emplace_back(m); });
  arrays::testing::SinkFunction toInner(
      [&](std::string_view, std::string_view m) { inner.emplace_back(m); });
  EXPECT_EQ(
      [] {
        try {
          arrays::beginCall();
        } catch (const arrays::Error& e) {
          return e.id();
        }
        return std::string("no error");
      }(),
      "contextMisuse");
  {
    arrays::Guard top(&toOuter, false);
    EXPECT_TRUE(arrays::guarded());
    try {
      arrays::Guard call(&toInner, true);
      EXPECT_TRUE(arrays::inCall());
      arrays::warn("warning", "inside");
      arrays::raise("error", "leaving by an error");
    } catch (const arrays::Error&) {
    }
    EXPECT_FALSE(arrays::inCall());
    {
      arrays::Guard plain;  // keeps the sink it finds
      arrays::warn("warning", "outside");
    }
  }
  EXPECT_FALSE(arrays::guarded());
  EXPECT_EQ(inner, (std::vector<std::string>{"inside"}));
  EXPECT_EQ(outer, (std::vector<std::string>{"outside"}));
}

}  // namespace
