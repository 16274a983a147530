// The order of the module's calls into its runtime, as a recording runtime sees them.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/host/dynlib.h"
#include "frame/records.h"
#include "tests/recording/recorder.h"
#include "tests/support.h"

using namespace testing_support;
using Log = std::vector<std::string>;

namespace {

class RecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recorder::log().clear();
    recorder::enabled() = true;
    module = mexhost::Module::load(modulePath());
  }
  void TearDown() override { recorder::enabled() = false; }
  Log record(const char* name, int nargout, std::vector<ArrayHandle> in) {
    recorder::log().clear();
    auto r = module->call(name, nargout, in);
    arrays.adopt(r);
    Log entries = recorder::log();
    recorder::log().clear();
    return entries;
  }
  // Table switches are logged with addresses; tests that do not look at them drop them.
  static Log withoutTables(Log log) {
    std::erase_if(log, [](const std::string& e) { return e.starts_with("mclSetCurrentLocal"); });
    return log;
  }
  std::unique_ptr<mexhost::Module> module;
  Arrays arrays;
};

Log concat(std::initializer_list<Log> parts) {
  Log all;
  for (const Log& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

const Log angleBody = {
    "mclGetUninitializedArray",
    "mclCopyArray",
    "mxGetClassID",  // read for the real part
    "mxGetClassID",  // read for the imaginary part, before any arithmetic
    "mlfReal",
    "mclVe",
    "mlfImag",
    "mclVe",
    "mlfAtan2",
    "mlfAssign",
    "mxGetClassID",  // output check of p
    "mxDestroyArray",
};

TEST_F(RecordingTest, InitialisersMakeTheConstantsInOrder) {
  Log init = recorder::log();
  EXPECT_EQ(init, (Log{"mclMexLibraryInit", "mclInitializeString(134)", "mclInitializeString(133)",
                       "mclInitializeString(54)", "mclInitializeDouble", "mclInitializeString(56)",
                       "mclInitializeComplex", "mclInitializeDouble", "mclInitializeString(128)",
                       "mclInitializeString(127)"}));
  recorder::log().clear();
  module->terminate();
  EXPECT_EQ(recorder::log(), Log(9, "mxDestroyArray"));
  module->initialize();
}

TEST_F(RecordingTest, AngleGatewayAndBody) {
  Log log = record("angle", 1, {arrays.scalar(-1)});
  EXPECT_EQ(withoutTables(log), concat({{"mclGetUninitializedArray", "mlfEnterNewContext(0,1)"},
                                        angleBody,
                                        {"mlfRestorePreviousContext(0,1)"}}));
  auto tables = log;
  std::erase_if(tables, [](const std::string& e) { return !e.starts_with("mclSetCurrentLocal"); });
  ASSERT_EQ(tables.size(), 2u);
  // The body makes its table current and puts back the one it found.
  std::string set = tables[0].substr(tables[0].find('(') + 1);
  std::string table = set.substr(0, set.find(')')), before = set.substr(set.find("->") + 2);
  EXPECT_EQ(tables[1], "mclSetCurrentLocalFunctionTable(" + before + ")->" + table);
}

TEST_F(RecordingTest, AngleWithNoOutputRequestedSkipsTheOutputCheck) {
  Log log = withoutTables(record("angle", 0, {arrays.scalar(2)}));
  Log expected = concat({{"mclGetUninitializedArray", "mlfEnterNewContext(0,1)"},
                         angleBody,
                         {"mlfRestorePreviousContext(0,1)"}});
  expected.erase(expected.end() - 3);  // the output check reads no class
  EXPECT_EQ(log, expected);
}

TEST_F(RecordingTest, CountErrorsComeBeforeAnythingElse) {
  ArrayHandle x = arrays.scalar(1);
  EXPECT_EQ(record("angle", 2, {x, x}), (Log{"mlfError"}));
  EXPECT_EQ(record("angle", 1, {x, x}), (Log{"mlfError"}));
  EXPECT_EQ(record("sinusfit", 3, {x, x, x, x}), (Log{"mlfError"}));
}

TEST_F(RecordingTest, SinusfitBodyRunsItsStepsInOrder) {
  std::vector<double> s = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, t;
  for (double k : s) t.push_back(3 * std::cos(std::numbers::pi / 4 * k + 0.5));
  Log log = record("sinusfit", 1, {arrays.row(t), arrays.row(s), arrays.scalar(0.785)});
  Log expected = concat({
      {"mclGetUninitializedArray", "mclGetUninitializedArray", "mlfEnterNewContext(0,3)"},
      {"mclGetUninitializedArray", "mclGetUninitializedArray", "mclGetUninitializedArray",
       "mclGetUninitializedArray", "mclCopyArray", "mclCopyArray", "mclCopyArray"},
      // whole positions, on support as passed
      {"mxGetClassID", "mxGetClassID", "mlfFloor", "mclVe", "mclMinus", "mlfAny(x,null)", "mclVe",
       "mlfTobool"},
      // flatten target, then support
      {"mxGetClassID", "mlfCreateColonIndex", "mclArrayRef1", "mlfAssign"},
      {"mxGetClassID", "mlfCreateColonIndex", "mclArrayRef1", "mlfAssign"},
      // period test, with its warning
      {"mxGetClassID", "mlfSum(x,null)", "mclVe", "mlfAbs", "mclVe", "mclGtBool",
       "mlfNWarning(0,null)", "mclAssignAns"},
      // reference exponential
      {"mxGetClassID", "mxGetClassID", "mclMtimes", "mclMtimes", "mlfExp", "mlfAssign"},
      // correlation sum
      {"mxGetClassID", "mxGetClassID", "mlfConj", "mclVe", "mclTimes", "mlfSum(x,null)",
       "mlfAssign"},
      // amplitude
      {"mxGetClassID", "mxGetClassID", "mclLengthInt", "mlfScalar", "mlfAbs", "mclVe", "mclMtimes",
       "mclMrdivide", "mlfAssign"},
      // phase through angle
      {"mxGetClassID", "mlfEnterNewContext(0,1)"},
      angleBody,
      {"mlfRestorePreviousContext(0,1)", "mlfReturnValue", "mlfAssign"},
      // output checks: only A is requested
      {"mxGetClassID"},
      Log(6, "mxDestroyArray"),
      {"mlfRestorePreviousContext(0,3)", "mxDestroyArray"},  // phi was not requested
  });
  EXPECT_EQ(withoutTables(log), expected);

  // Tables: sinusfit's current for the body, angle's inside it, each put back in turn.
  Log tables = log;
  std::erase_if(tables, [](const std::string& e) { return !e.starts_with("mclSetCurrentLocal"); });
  ASSERT_EQ(tables.size(), 4u);
  auto arg = [](const std::string& e) {
    return e.substr(e.find('(') + 1, e.find(')') - e.find('(') - 1);
  };
  auto ret = [](const std::string& e) { return e.substr(e.find("->") + 2); };
  EXPECT_EQ(ret(tables[1]), arg(tables[0]));
  EXPECT_EQ(arg(tables[2]), arg(tables[0]));
  EXPECT_EQ(ret(tables[2]), arg(tables[1]));
  EXPECT_EQ(arg(tables[3]), ret(tables[0]));
}

TEST_F(RecordingTest, MissingFrqIsReportedAfterThePeriodTest) {
  Log log = withoutTables(record("sinusfit", 2, {arrays.row({1, 2}), arrays.row({0, 1})}));
  auto warned = std::find(log.begin(), log.end(), "mlfNWarning(0,null)");
  auto reported = std::find(log.begin(), log.end(), "mclValidateError(0,frq)");
  ASSERT_NE(warned, log.end());
  ASSERT_NE(reported, log.end());
  EXPECT_LT(warned, reported);
  EXPECT_EQ(std::count(log.begin(), log.end(), std::string("mclArrayRef1")), 2);
  EXPECT_EQ(log.back(), "mclValidateError(0,frq)");  // the error ends the call there
}

TEST_F(RecordingTest, UninitializedSupportWarnsAtEachRead) {
  // The two reads of the integer test go on with [], the index read with the value itself,
  // which flattening then refuses.
  Log log =
      record("sinusfit", 2, {arrays.row({1, -1}), mexhost::makeUninitialized(), arrays.scalar(1)});
  EXPECT_EQ(std::count(log.begin(), log.end(), std::string("mclUninitWarning(support)")), 3);
  EXPECT_EQ(log.back(), "mclArrayRef1");
}

TEST_F(RecordingTest, MexLibraryCallsTheRuntimeInitEachTime) {
  std::string why;
  void* library = mexhost::dynlib::open(modulePath(), false, why);  // loaded already
  ASSERT_NE(library, nullptr) << why;
  auto entry = reinterpret_cast<const LibraryInfo* (*)()>(
      mexhost::dynlib::symbol(library, "mexLibrary"));
  recorder::log().clear();
  const LibraryInfo* first = entry();
  const LibraryInfo* second = entry();
  EXPECT_EQ(first, second);
  EXPECT_EQ(recorder::log(), (Log{"mclMexLibraryInit", "mclMexLibraryInit"}));
  mexhost::dynlib::close(library);
}

}  // namespace
