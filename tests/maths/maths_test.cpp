// sin, cos, exp, atan2 and hypot on every platform within one ulp of glibc's results, on a table
// made on Linux (make_table.cpp) and read at run time, so that no value is folded at compile
// time. Checked: this library's own sin and cos, the functions these binaries call (on Windows,
// ours in place of the C runtime's), and the array runtime's exp(i*x) = cos(x) + i*sin(x).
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
  int64_t allowed = 1;
  void note(const std::string& name, double got, double want, double x) {
    auto& w = of[name];
    int64_t u = ulps(got, want);
    if (u > w.first) w = {u, x};
    EXPECT_LE(u, allowed) << name << "(" << x << "): " << got << " instead of " << want;
  }
  void print() const {
    for (const auto& [name, w] : of) {
      std::printf("  %-16s max %lld ulp%s\n", name.c_str(), static_cast<long long>(w.first),
                  w.first ? (" at " + std::to_string(w.second)).c_str() : "");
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

TEST(Maths, OwnAndPlatformFunctionsAgreeWithGlibcWithinOneUlp) {
  Worst worst;
  for (const Row& r : table()) {
    const std::vector<double>& v = r.values;
    if (r.function == "trig") {
      worst.note("own sin", sinusfit::math::sin(v[0]), v[1], v[0]);
      worst.note("own cos", sinusfit::math::cos(v[0]), v[2], v[0]);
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

TEST(Maths, TheRuntimesComplexExpAgreesWithGlibc) {
  std::vector<const Row*> trig;
  for (const Row& r : table())
    if (r.function == "trig") trig.push_back(&r);
  arrays::Guard guard;  // the test enters the runtime as a host does
  arrays::CallMark mark = arrays::beginCall();
  ArrayHandle z = mxCreateDoubleMatrix(1, trig.size(), 1);
  for (std::size_t k = 0; k < trig.size(); ++k) {
    mxGetPr(z)[k] = 0;
    mxGetPi(z)[k] = trig[k]->values[0];
  }
  ArrayHandle e = mlfExp(z);
  const double* re = mxGetPr(e);
  const double* im = mxGetPi(e);
  Worst worst;
#if defined(__x86_64__) && defined(__GLIBC__)
  worst.allowed = 4;  // the runtime's kernels call glibc's vector maths here, good to 4 ulp
#endif
  for (std::size_t k = 0; k < trig.size(); ++k) {
    worst.note("runtime cos", re[k], trig[k]->values[2], trig[k]->values[0]);
    worst.note("runtime sin", im[k], trig[k]->values[1], trig[k]->values[0]);
  }
  worst.print();
  arrays::endCall(mark, {});
}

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
}

}  // namespace
