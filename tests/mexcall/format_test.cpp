// Output formatting: the short and long displays and the JSON objects.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/mexcall/format.h"

namespace mexcall {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Each case holds the whole text, name and final newline included. kShortDigits gives five
// significant digits, counted as %.*g does: 123456 has exponent 5, which is not below the
// precision, so it turns into 1.2346e+05, while -pi/2 stays -1.5708.
TEST(Format, Display) {
  struct Case {
    Value value;
    int digits;
    const char* text;
  };
  // A class the display has no layout for is still named by its id, so kind and classId are set by
  // hand.
  Value other;
  other.kind = Value::Kind::Other;
  other.classId = 3;
  // Matrix data runs down the columns: {1, 3, 20, 4} as 2 by 2 prints the rows 1 20 and 3 4. Cells
  // are padded to the widest one plus two blanks, so 1, -2 and 3.5 take five characters each.
  const Case cases[] = {
      {Value::scalar(3), kShortDigits, "x = 3\n"},
      {Value::scalar(-std::numbers::pi / 2), kShortDigits, "x = -1.5708\n"},
      {Value::scalar(-std::numbers::pi / 2), kLongDigits, "x = -1.5707963267948966\n"},
      {Value::scalar(1e-7), kShortDigits, "x = 1e-07\n"},
      {Value::scalar(123456), kShortDigits, "x = 1.2346e+05\n"},
      {Value::scalar(kNaN), kShortDigits, "x = NaN\n"},
      {Value::scalar(-kInf), kShortDigits, "x = -Inf\n"},
      {Value::scalar(3, -4), kShortDigits, "x = 3 - 4i\n"},
      {Value::scalar(0, 0.5), kShortDigits, "x = 0 + 0.5i\n"},
      {Value::complex(1, 1, {1}, {kNaN}), kShortDigits, "x = 1 + NaNi\n"},
      {Value::real(1, 3, {1, -2, 3.5}), kShortDigits, "x =\n    1   -2  3.5\n"},
      {Value::real(2, 2, {1, 3, 20, 4}), kShortDigits, "x =\n   1  20\n   3   4\n"},
      {Value::complex(2, 1, {1, -0.5}, {2, -1}), kShortDigits, "x =\n     1 + 2i\n  -0.5 - 1i\n"},
      {Value::real(0, 0, {}), kShortDigits, "x = [](0x0)\n"},
      {Value::real(1, 0, {}), kShortDigits, "x = [](1x0)\n"},
      {Value::text(1, 4, u"it's"), kShortDigits, "x = 'it's'\n"},
      {Value::text(1, 3, u"\u00e9\U0001F600"), kShortDigits, "x = '\u00e9\U0001F600'\n"},
      {Value::text(2, 2, u"acbd"), kShortDigits, "x =\n  'ab'\n  'cd'\n"},
      {Value::text(1, 0, u""), kShortDigits, "x = ''(1x0)\n"},
      {Value::uninitialized(), kShortDigits, "x = <uninitialized>\n"},
      {other, kShortDigits, "x = <unsupported class 3>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(formatValue("x", c.value, c.digits), c.text);
  }
}

// Seventeen significant digits tell any two doubles apart, so strtod must give the same value back
// with no tolerance. The list reaches from the smallest subnormal, 4.9e-324, to the largest finite
// double.
TEST(Format, LongDigitsReadBackExactly) {
  for (double x :
       {0.1, 1.0 / 3, std::numbers::pi, -2.939029836e-300, 4.9e-324, 1.7976931348623157e308}) {
    EXPECT_EQ(std::strtod(formatNumber(x, kLongDigits).c_str(), nullptr), x);
  }
}

TEST(Format, JsonValues) {
  // Text is compared whole, so key order and the point in 3.0 count too. JSON has no literal for
  // NaN or infinity, so they become strings. The size counts UTF-16 units: the accented letter is
  // one and the emoji two, hence [1,3]. A lone surrogate has no UTF-8 form and turns into U+FFFD.
  const std::pair<Value, const char*> cases[] = {
      {Value::scalar(3), R"({"class":"double","size":[1,1],"real":[3.0],"imag":null})"},
      {Value::complex(1, 2, {0.1, -1}, {2, 0}),
       R"({"class":"double","size":[1,2],"real":[0.1,-1.0],"imag":[2.0,0.0]})"},
      {Value::real(1, 3, {kNaN, kInf, -kInf}),
       R"({"class":"double","size":[1,3],"real":["NaN","Inf","-Inf"],"imag":null})"},
      {Value::real(0, 0, {}), R"({"class":"double","size":[0,0],"real":[],"imag":null})"},
      {Value::text(1, 3, u"\u00e9\U0001F600"),
       "{\"class\":\"char\",\"size\":[1,3],\"text\":\"\u00e9\U0001F600\"}"},
      {Value::text(1, 1, u"\xD800"), "{\"class\":\"char\",\"size\":[1,1],\"text\":\"\uFFFD\"}"},
      {Value::uninitialized(), R"({"class":"uninitialized"})"},
  };
  for (const auto& [value, json] : cases) {
    SCOPED_TRACE(json);
    EXPECT_EQ(dumpJson(toJson(value)), json);
  }
  // Every double comes back exactly.
  double third = 1.0 / 3;
  auto parsed = nlohmann::json::parse(dumpJson(toJson(Value::scalar(third))));
  EXPECT_EQ(parsed["real"][0].get<double>(), third);
}

TEST(Format, JsonReport) {
  CallReport ok;
  ok.function = "sinusfit";
  ok.nargout = 2;
  ok.outputs = {Value::scalar(3), Value::scalar(0.5)};
  ok.warnings = {"\"target\" does not contain an integral number of periods."};
  // On success the error key stays, as null, so a reader finds the same five keys as in the failed
  // report below.
  EXPECT_EQ(dumpJson(toJson(ok)),
            R"({"function":"sinusfit","nargout":2,"outputs":[)"
            R"({"class":"double","size":[1,1],"real":[3.0],"imag":null},)"
            R"({"class":"double","size":[1,1],"real":[0.5],"imag":null}],)"
            R"("warnings":["\"target\" does not contain an integral number of periods."],)"
            R"("error":null})");

  CallReport failed;
  failed.function = "angle";
  failed.nargout = 1;
  failed.error = "bad \xff byte";  // invalid UTF-8 in a message is replaced, not fatal
  EXPECT_EQ(dumpJson(toJson(failed)),
            "{\"function\":\"angle\",\"nargout\":1,\"outputs\":[],\"warnings\":[],"
            "\"error\":\"bad \uFFFD byte\"}");
}

// The numbers are the C library's %.*g, for every kind of double.
TEST(Format, NumbersAreThoseOfPrintf) {
  // The fixed seed gives the same values on every run, so a failure can be repeated.
  std::mt19937_64 bits(7);
  for (int k = 0; k < 200000; ++k) {
    uint64_t b = bits();
    double x = 0;
    std::memcpy(&x, &b, sizeof x);
    // Raw bit patterns are mostly of extreme size, so odd k makes plainer numbers: b >> 11 has at
    // most 53 bits, which a double holds exactly, scaled down by 2 to the power 1 to 79, less
    // 1000.
    if (k % 2) x = std::ldexp(static_cast<double>(b >> 11), -static_cast<int>(k % 80)) - 1e3;
    // Only finite values are compared: the display writes NaN and Inf where printf writes nan and
    // inf.
    if (std::isnan(x) || std::isinf(x)) continue;
    for (int digits : {kShortDigits, kLongDigits}) {
      char expected[64];
      std::snprintf(expected, sizeof expected, "%.*g", digits, x);
      ASSERT_EQ(formatNumber(x, digits), expected) << digits;
    }
  }
}

// Streamed output is the text and the JSON made whole.
TEST(Format, StreamedOutputIsTheWholeText) {
  CallReport report;
  report.function = "f";
  report.nargout = 4;
  report.outputs = {Value::complex(2, 2, {1, -2.5, kNaN, 1e-7}, {0, 3, -kInf, 0}),
                    Value::text(2, 2, u"ab\u00e9d"), Value::uninitialized(), Value::real(0, 3, {})};
  report.warnings = {"w \xff"};
  report.error = "e";
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();
  extra["warningColumns"] = {2};
  extra["errorColumn"] = nullptr;
  // The extra keys are added after the report's own and in the same order, because ordered_json
  // keeps insertion order and the texts are compared byte for byte.
  nlohmann::ordered_json whole = toJson(report);
  whole["warningColumns"] = extra["warningColumns"];
  whole["errorColumn"] = nullptr;
  std::ostringstream json;
  printJson(json, report, extra);
  EXPECT_EQ(json.str(), dumpJson(whole));
  for (const Value& v : report.outputs) {
    std::ostringstream text;
    printValue(text, "ans", v, kShortDigits);
    EXPECT_EQ(text.str(), formatValue("ans", v, kShortDigits));
  }
  // In a complex matrix whole cells are aligned: NaN - Infi has ten characters, so each cell takes
  // twelve and 1 + 0i gets six blanks before it.
  std::ostringstream text;
  printValue(text, "x", report.outputs[0], kShortDigits);
  EXPECT_EQ(text.str(), "x =\n      1 + 0i  NaN - Infi\n   -2.5 + 3i  1e-07 + 0i\n");
}

}  // namespace
}  // namespace mexcall
