// Numeric text files: layout, comments, complex numbers and faults with line and column.
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/mexcall/numfile.h"

namespace mexcall {
namespace {

Value read(const std::string& text) {
  std::istringstream in(text);
  return readNumbers(in, "data.txt");
}

TEST(NumFile, ReadsOneRowPerLine) {
  struct Case {
    const char* text;
    std::size_t rows, cols;
    std::vector<double> re, im;  // column-major; im empty for a real matrix
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"1 2 3\n4 5 6\n", 2, 3, {1, 4, 2, 5, 3, 6}, {}},
      {"1,2,3\n", 1, 3, {1, 2, 3}, {}},
      {"1, 2 ,3\n", 1, 3, {1, 2, 3}, {}},
      {"\t1\t2\n", 1, 2, {1, 2}, {}},
      {"1\n2\n3", 3, 1, {1, 2, 3}, {}},  // no newline at the end
      {"1\r\n2\r\n", 2, 1, {1, 2}, {}},
      {"# header\n\n1 2 % trailing comment\n   \n3 4 # more\n%end\n", 2, 2, {1, 3, 2, 4}, {}},
      {"-2.5e-3 .5 +7 1E2\n", 1, 4, {-2.5e-3, 0.5, 7, 100}, {}},
      {"Inf -inf\n", 1, 2, {inf, -inf}, {}},
      {"3+4i -2.5e-3i\n1 2j\n", 2, 2, {3, 1, 0, 0}, {4, 0, -2.5e-3, 2}},
      {"1e3-2j\n", 1, 1, {1000}, {-2}},
      {"0i 1\n", 1, 2, {0, 1}, {}},  // all-zero imaginary parts leave a real matrix
      {"", 0, 0, {}, {}},
      {"# nothing but comments\n\n", 0, 0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Value v = read(c.text);
    EXPECT_EQ(v.kind, Value::Kind::Double);
    EXPECT_EQ(v.rows, c.rows);
    EXPECT_EQ(v.cols, c.cols);
    EXPECT_EQ(v.re, c.re);
    EXPECT_EQ(v.im, c.im);
  }
  Value nan = read("NaN nan\n");
  EXPECT_TRUE(std::isnan(nan.re[0]) && std::isnan(nan.re[1]));
}

TEST(NumFile, FaultsNameFileLineAndColumn) {
  struct Case {
    const char* text;
    std::size_t line, column;
    const char* detail;
  };
  const Case cases[] = {
      {"1 2\n3\n", 2, 2, "1 numbers, but line 1 has 2"},
      {"1 2\n3 4 5\n", 2, 5, "more numbers than the 2 on line 1"},
      {"# c\n\n1 2\n\n3 4 x\n", 5, 5, "bad number 'x'"},
      {"1 x 3\n", 1, 3, "bad number 'x'"},
      {"3 + 4i\n", 1, 3, "bad number '+'"},
      {"1,,2\n", 1, 3, "expected a number before ','"},
      {",1\n", 1, 1, "expected a number before ','"},
      {"1,\n", 1, 3, "expected a number after ','"},
      {"1 2;3 4\n", 1, 3, "bad number '2;3'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      read(c.text);
      ADD_FAILURE() << "no fault";
    } catch (const InputError& e) {
      EXPECT_EQ(e.where().file, "data.txt");
      EXPECT_EQ(e.where().line, c.line);
      EXPECT_EQ(e.where().column, c.column);
      EXPECT_EQ(e.detail(), c.detail);
      EXPECT_EQ(std::string(e.what()), "data.txt:" + std::to_string(c.line) + ":" +
                                           std::to_string(c.column) + ": " + c.detail);
    }
  }
}

TEST(NumFile, NumberTokens) {
  struct Case {
    const char* token;
    double re, im;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case good[] = {
      {"3", 3, 0},          {"-2.5e-3", -2.5e-3, 0},  {"+.5", 0.5, 0},
      {"4i", 0, 4},         {"-2.5e-3j", 0, -2.5e-3}, {"3+4i", 3, 4},
      {"1e3-2j", 1000, -2}, {"-Inf", -inf, 0},        {"Infi", 0, inf},
      {"1-Infj", 1, -inf},
  };
  for (const Case& c : good) {
    SCOPED_TRACE(c.token);
    double re = -1, im = -1;
    ASSERT_TRUE(parseNumber(c.token, re, im));
    EXPECT_EQ(re, c.re);
    EXPECT_EQ(im, c.im);
  }
  for (const char* bad :
       {"", "+", "i", "3+4", "3i+4", "1e", "--1", "3+-4i", "0x10", "1.2.3", "4ii", "Info", "1 2"}) {
    SCOPED_TRACE(bad);
    double re = 0, im = 0;
    EXPECT_FALSE(parseNumber(bad, re, im));
  }
}

}  // namespace
}  // namespace mexcall
