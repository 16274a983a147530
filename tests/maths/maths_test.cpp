// sin, cos, exp, atan2 and hypot within one ulp of the correctly rounded results, on a table
// computed at high precision (make_table.py) and read at run time, so that no value is folded
// at compile time. Checked: this library's own functions; the array runtime's exp(i*x) =
// cos(x) + i*sin(x), exp, atan2 and abs of complex values with every instruction set this CPU
// runs, bit for bit the same as our own functions; and the C library's functions that
// mexcall's argument language calls (on Windows, our sin and cos in place of the C runtime's).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/arrays/kernels.h"
#include "platform/arrays/runtime.h"
#include "platform/math/trig.h"
#include "runtime/libmatlb.h"

namespace {

double fromBits(const std::string& hex) {
  uint64_t b = std::strtoull(hex.c_str(), nullptr, 16);
  double x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

// Distance in units in the last place: the number of doubles between a and b.
int64_t ulps(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) ? 0 : INT64_MAX;
  auto ordered = [](double d) {
    int64_t i;
    std::memcpy(&i, &d, sizeof i);
    return i < 0 ? INT64_MIN - i : i;
  };
  int64_t d = ordered(a) - ordered(b);
  return d < 0 ? -d : d;
}

struct Row {
  std::string function;
  std::vector<double> values;  // arguments, then the expected results
};

const std::vector<Row>& table() {
  static const std::vector<Row> rows = [] {
    std::vector<Row> out;
    std::ifstream in(MATHS_TABLE_PATH);
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      Row r;
      words >> r.function;
      for (std::string w; words >> w;) r.values.push_back(fromBits(w));
      out.push_back(r);
    }
    return out;
  }();
  return rows;
}

// The functions as these binaries call them, through pointers so that nothing is inlined.
double (*volatile cSin)(double) = ::sin;
double (*volatile cCos)(double) = ::cos;
double (*volatile cExp)(double) = ::exp;
double (*volatile cAtan2)(double, double) = ::atan2;
double (*volatile cHypot)(double, double) = ::hypot;

// The largest distance for each function and where it was; fails past one ulp.
struct Worst {
  std::map<std::string, std::pair<int64_t, double>> of;
  std::map<std::string, std::pair<int, int>> rounded;  // correctly rounded, of how many
  int64_t allowed = 1;
  void note(const std::string& name, double got, double want, double x) {
    auto& w = of[name];
    int64_t u = ulps(got, want);
    if (u > w.first) w = {u, x};
    auto& r = rounded[name];
    r.first += u == 0;
    ++r.second;
    EXPECT_LE(u, allowed) << name << "(" << x << "): " << got << " instead of " << want;
  }
  void print() const {
    for (const auto& [name, w] : of) {
      const auto& r = rounded.at(name);
      std::printf("  %-16s max %lld ulp%s, %d of %d correctly rounded\n", name.c_str(),
                  static_cast<long long>(w.first),
                  w.first ? (" at " + std::to_string(w.second)).c_str() : "", r.first, r.second);
    }
  }
};

TEST(Maths, TheTableCoversLargeArgumentsAndEveryFunction) {
  std::map<std::string, int> count;
  double largest = 0;
  for (const Row& r : table()) {
    ++count[r.function];
    if (r.function == "trig") largest = std::max(largest, std::fabs(r.values[0]));
  }
  EXPECT_GE(count["trig"], 1000);
  EXPECT_GE(count["exp"], 100);
  EXPECT_GE(count["atan2"], 100);
  EXPECT_GE(count["hypot"], 100);
  EXPECT_GT(largest, 1e300);
}

TEST(Maths, OwnFunctionsAreWithinOneUlpOfTheCorrectlyRoundedResult) {
  Worst worst;
  for (const Row& r : table()) {
    const std::vector<double>& v = r.values;
    if (r.function == "trig") {
      worst.note("own sin", sinusfit::math::sin(v[0]), v[1], v[0]);
      worst.note("own cos", sinusfit::math::cos(v[0]), v[2], v[0]);
    } else if (r.function == "exp") {
      worst.note("own exp", sinusfit::math::exp(v[0]), v[1], v[0]);
    } else if (r.function == "atan2") {
      worst.note("own atan2", sinusfit::math::atan2(v[0], v[1]), v[2], v[0]);
    } else if (r.function == "hypot") {
      worst.note("own hypot", sinusfit::math::hypot(v[0], v[1]), v[2], v[0]);
    }
  }
  worst.print();
}

// Not our functions: glibc's cos is 8 ulp off at the table's closest approach to a multiple of
// pi/2 (5.3e255, where cos is 4.7e-19).
TEST(Maths, TheCLibraryFunctionsOfTheArgumentLanguageAreWithinEightUlp) {
  Worst worst;
  worst.allowed = 8;
  for (const Row& r : table()) {
    const std::vector<double>& v = r.values;
    if (r.function == "trig") {
      worst.note("sin", cSin(v[0]), v[1], v[0]);
      worst.note("cos", cCos(v[0]), v[2], v[0]);
    } else if (r.function == "exp") {
      worst.note("exp", cExp(v[0]), v[1], v[0]);
    } else if (r.function == "atan2") {
      worst.note("atan2", cAtan2(v[0], v[1]), v[2], v[0]);
    } else if (r.function == "hypot") {
      worst.note("hypot", cHypot(v[0], v[1]), v[2], v[0]);
    }
  }
  worst.print();
}

// Rows of the table as arrays: the runtime's functions over all of them at once.
struct Columns {
  std::vector<double> a, b, want1, want2;
};

Columns columns(const std::string& function) {
  Columns c;
  for (const Row& r : table()) {
    if (r.function != function) continue;
    const std::vector<double>& v = r.values;
    c.a.push_back(v[0]);
    if (function == "trig") {
      c.want1.push_back(v[1]);
      c.want2.push_back(v[2]);
    } else if (function == "exp") {
      c.want1.push_back(v[1]);
    } else {
      c.b.push_back(v[1]);
      c.want1.push_back(v[2]);
    }
  }
  return c;
}

ArrayHandle row(const std::vector<double>& re, const std::vector<double>* im) {
  ArrayHandle x = mxCreateDoubleMatrix(1, re.size(), im ? 1 : 0);
  for (std::size_t k = 0; k < re.size(); ++k) {
    mxGetPr(x)[k] = re[k];
    if (im) mxGetPi(x)[k] = (*im)[k];
  }
  return x;
}

// Every instruction set this build and CPU run, the others skipped with the reason.
class Kernels : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!arrays::kernels::runsInstructionSet(GetParam())) {
      GTEST_SKIP() << "this build or CPU does not run the " << GetParam() << " kernels";
    }
    previous_ = arrays::kernels::instructionSet();
    ASSERT_TRUE(arrays::kernels::useInstructionSet(GetParam()));
  }
  void TearDown() override {
    if (previous_) arrays::kernels::useInstructionSet(previous_);
  }
  const char* previous_ = nullptr;
};

TEST_P(Kernels, RuntimeFunctionsAreWithinOneUlpAndTheBitsOfOurOwn) {
  arrays::Guard guard;  // the test enters the runtime as a host does
  arrays::CallMark mark = arrays::beginCall();
  EXPECT_STREQ(arrays::kernels::instructionSet(), GetParam());
  Worst worst;
  auto same = [](const char* name, double got, double own, double x) {
    EXPECT_EQ(std::memcmp(&got, &own, sizeof got), 0)
        << name << "(" << x << "): the runtime gives " << got << ", our own function " << own;
  };
  Columns trig = columns("trig");
  std::vector<double> zeros(trig.a.size(), 0.0);
  ArrayHandle e = mlfExp(row(zeros, &trig.a));  // exp(i*x) = cos x + i sin x
  for (std::size_t k = 0; k < trig.a.size(); ++k) {
    double x = trig.a[k];
    worst.note("runtime cos", mxGetPr(e)[k], trig.want2[k], x);
    worst.note("runtime sin", mxGetPi(e)[k], trig.want1[k], x);
    same("cos", mxGetPr(e)[k], sinusfit::math::cos(x), x);
    same("sin", mxGetPi(e)[k], sinusfit::math::sin(x), x);
  }
  Columns ex = columns("exp");
  e = mlfExp(row(ex.a, nullptr));
  for (std::size_t k = 0; k < ex.a.size(); ++k) {
    worst.note("runtime exp", mxGetPr(e)[k], ex.want1[k], ex.a[k]);
    same("exp", mxGetPr(e)[k], sinusfit::math::exp(ex.a[k]), ex.a[k]);
  }
  Columns at = columns("atan2");
  e = mlfAtan2(row(at.a, nullptr), row(at.b, nullptr));
  for (std::size_t k = 0; k < at.a.size(); ++k) {
    worst.note("runtime atan2", mxGetPr(e)[k], at.want1[k], at.a[k]);
    same("atan2", mxGetPr(e)[k], sinusfit::math::atan2(at.a[k], at.b[k]), at.a[k]);
  }
  Columns hy = columns("hypot");
  e = mlfAbs(row(hy.a, &hy.b));
  for (std::size_t k = 0; k < hy.a.size(); ++k) {
    worst.note("runtime hypot", mxGetPr(e)[k], hy.want1[k], hy.a[k]);
    same("hypot", mxGetPr(e)[k], sinusfit::math::hypot(hy.a[k], hy.b[k]), hy.a[k]);
  }
  worst.print();
  arrays::endCall(mark, {});
}

// sin and cos reduce each element by a method that depends on its magnitude (below 3215, below
// 3294197, below 1.5 * 2^26, beyond), and a vector of lanes may hold elements of each: every
// element must come out as it does alone, whatever its neighbours. A method used outside its
// range gives other bits (its products are no longer exact), so each mix is run in every
// position of a vector, next to the ends of each range.
TEST_P(Kernels, EachElementIsReducedAsItIsAlone) {
  arrays::Guard guard;
  arrays::CallMark mark = arrays::beginCall();
  const std::vector<double> kinds = {0.75,       3214.999,   3215.0,     -3215.001, 1e5 + 0.3,
                                     3294196.99, -3294197.0, 3294197.01, 5e7 + 0.7, 1e9 + 0.1,
                                     -0.0,       NAN,        INFINITY};
  std::vector<double> xs;
  for (std::size_t a = 0; a < kinds.size(); ++a) {  // each pair, in runs that shift by one
    for (std::size_t b = 0; b < kinds.size(); ++b) {
      for (int k = 0; k < 9; ++k) xs.push_back(k % 3 == 0 ? kinds[a] : kinds[b]);
    }
  }
  std::vector<double> zeros(xs.size(), 0.0);
  ArrayHandle e = mlfExp(row(zeros, &xs));
  for (std::size_t k = 0; k < xs.size(); ++k) {
    double c = sinusfit::math::cos(xs[k]), s = sinusfit::math::sin(xs[k]);
    EXPECT_EQ(std::memcmp(&mxGetPr(e)[k], &c, sizeof c), 0) << "cos(" << xs[k] << ") at " << k;
    EXPECT_EQ(std::memcmp(&mxGetPi(e)[k], &s, sizeof s), 0) << "sin(" << xs[k] << ") at " << k;
  }
  arrays::endCall(mark, {});
}

INSTANTIATE_TEST_SUITE_P(Maths, Kernels, ::testing::Values("generic", "avx2", "avx512"),
                         [](const auto& info) { return std::string(info.param); });

TEST(Maths, SpecialArguments) {
  const double inf = INFINITY;
  EXPECT_TRUE(std::isnan(sinusfit::math::sin(inf)));
  EXPECT_TRUE(std::isnan(sinusfit::math::cos(-inf)));
  EXPECT_TRUE(std::isnan(sinusfit::math::sin(NAN)));
  EXPECT_TRUE(std::signbit(sinusfit::math::sin(-0.0)));
  EXPECT_EQ(sinusfit::math::sin(-0.0), 0.0);
  EXPECT_EQ(sinusfit::math::cos(-0.0), 1.0);
  volatile double tiny = 1e-300;
  EXPECT_EQ(sinusfit::math::sin(tiny), tiny);
  EXPECT_EQ(sinusfit::math::cos(tiny), 1.0);
  EXPECT_EQ(sinusfit::math::exp(inf), inf);
  EXPECT_EQ(sinusfit::math::exp(-inf), 0.0);
  EXPECT_EQ(sinusfit::math::exp(1000.0), inf);
  EXPECT_TRUE(std::isnan(sinusfit::math::exp(NAN)));
  EXPECT_EQ(sinusfit::math::hypot(inf, NAN), inf);
  EXPECT_EQ(sinusfit::math::hypot(NAN, -inf), inf);
  EXPECT_TRUE(std::isnan(sinusfit::math::hypot(NAN, 1.0)));
  EXPECT_EQ(sinusfit::math::hypot(0.0, -0.0), 0.0);
  EXPECT_EQ(sinusfit::math::hypot(1e308, 1e308), std::sqrt(2.0) * 1e308);
  // atan2 at zeros and infinities, signs included.
  const double pi = 3.141592653589793;
  struct Case {
    double y, x, want;
  } cases[] = {{0.0, 0.0, 0.0},           {-0.0, 0.0, -0.0},    {0.0, -0.0, pi},
               {-0.0, -0.0, -pi},         {1.0, 0.0, pi / 2},   {-1.0, -0.0, -pi / 2},
               {0.0, -1.0, pi},           {-0.0, -1.0, -pi},    {inf, inf, pi / 4},
               {-inf, -inf, -3 * pi / 4}, {inf, -5.0, pi / 2},  {5.0, inf, 0.0},
               {-5.0, -inf, -pi},         {1e-300, 1e300, 0.0}, {1e300, 1e-300, pi / 2}};
  for (const Case& c : cases) {
    double got = sinusfit::math::atan2(c.y, c.x);
    EXPECT_EQ(got, c.want) << "atan2(" << c.y << ", " << c.x << ")";
    EXPECT_EQ(std::signbit(got), std::signbit(c.want)) << "atan2(" << c.y << ", " << c.x << ")";
  }
  EXPECT_TRUE(std::isnan(sinusfit::math::atan2(NAN, 1.0)));
  EXPECT_TRUE(std::isnan(sinusfit::math::atan2(1.0, NAN)));
}

}  // namespace
