// The argument language: values, precedence, the bracket rules, ranges, text and faults.
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/mexcall/expr.h"

namespace mexcall {
namespace {

using Cx = std::complex<double>;
// Expected both for the names "Inf" and "-inf" and for a literal too large for a double: "1e400"
// must give infinity, not a fault.
constexpr double kInf = std::numeric_limits<double>::infinity();

// What a case must evaluate to. Elements run down the columns, so "[1, 2; 3, 4]" is written {1, 3,
// 2, 4}. A row that leaves out the last field also asserts that the result is real, because the
// flag defaults to false.
struct Expected {
  std::size_t rows, cols;
  std::vector<Cx> elements;  // column-major
  bool complex = false;      // whether the value keeps an imaginary part
};

// Picks the comparison by the expected number. NaN equals nothing, itself included, so it needs
// its own test. Infinities and whole numbers, zero among them, must match exactly: the difference
// of two infinities is NaN, and a relative tolerance around 0 would be 0. Anything else may differ
// by 1e-14 of its size, so 0.3 allows about 3e-15. The equality treats -0 and 0 as the same.
void expectSame(double actual, double expected) {
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual));
  } else if (std::isinf(expected) || expected == std::trunc(expected)) {
    EXPECT_EQ(actual, expected);
  } else {
    EXPECT_NEAR(actual, expected, 1e-14 * std::fabs(expected));
  }
}

// The fatal checks on kind and size come first because the loop indexes the value by the expected
// length. They return from this helper only, so a caller's loop goes on to its next case.
void expectValue(const Value& v, const Expected& e) {
  ASSERT_EQ(v.kind, Value::Kind::Double);
  ASSERT_EQ(v.rows, e.rows);
  ASSERT_EQ(v.cols, e.cols);
  ASSERT_EQ(v.re.size(), e.elements.size());
  // Checked apart from the elements, since the loop reads a missing imaginary part as 0 and could
  // not tell it from a stored zero.
  EXPECT_EQ(v.isComplex(), e.complex);
  for (std::size_t k = 0; k < e.elements.size(); ++k) {
    expectSame(v.re[k], e.elements[k].real());
    expectSame(v.isComplex() ? v.im[k] : 0.0, e.elements[k].imag());
  }
}

TEST(Expr, NumbersNamesAndArithmetic) {
  const double pi = std::numbers::pi;
  // Several rows pin down precedence. A power binds tighter than a leading minus, so "-2.^2" is
  // -(2^2) = -4, yet an exponent may carry its own sign, as in "2.^-1". Powers group from the
  // left: "2^3^2" is 8^2 = 64, not 2^9 = 512. One negative element under a root or fractional
  // power makes the whole array complex, as in "sqrt([4 -9])", while a result whose imaginary part
  // comes out zero, such as "i^2", is real again.
  const std::pair<const char*, Expected> cases[] = {
      {"3", {1, 1, {3}}},
      {"-2.5e-3", {1, 1, {-2.5e-3}}},
      {".5", {1, 1, {0.5}}},
      {"3.", {1, 1, {3}}},
      {"1E3", {1, 1, {1000}}},
      {"1e400", {1, 1, {kInf}}},
      {"Inf", {1, 1, {kInf}}},
      {"-inf", {1, 1, {-kInf}}},
      {"NaN", {1, 1, {std::nan("")}}},
      {"pi", {1, 1, {pi}}},
      {"2i", {1, 1, {Cx(0, 2)}, true}},
      {"1.5j", {1, 1, {Cx(0, 1.5)}, true}},
      {"3+4i", {1, 1, {Cx(3, 4)}, true}},
      {"3 - 4j", {1, 1, {Cx(3, -4)}, true}},
      {"2*i", {1, 1, {Cx(0, 2)}, true}},
      {"1+2*3", {1, 1, {7}}},
      {"(1+2)*3", {1, 1, {9}}},
      {"1-2-3", {1, 1, {-4}}},
      {"8/2/2", {1, 1, {2}}},
      {"-2.^2", {1, 1, {-4}}},
      {"2.^-1", {1, 1, {0.5}}},
      {"2^3^2", {1, 1, {64}}},
      {"--3", {1, 1, {3}}},
      {"[1 2 3] + 1", {1, 3, {2, 3, 4}}},
      {"2 ./ [1 2 4]", {1, 3, {2, 1, 0.5}}},
      {"[1 2] .* [3 4]", {1, 2, {3, 8}}},
      {"[1 2] * 2", {1, 2, {2, 4}}},
      {"[2 4] / 2", {1, 2, {1, 2}}},
      {"[1 2 3] .^ 2", {1, 3, {1, 4, 9}}},
      {"Inf * 2", {1, 1, {kInf}}},
      {"(1+2i)*(3-1i)", {1, 1, {Cx(5, 5)}, true}},
      {"(1+2i) - 2i", {1, 1, {1}}},  // a zero imaginary part is dropped
      {"i^2", {1, 1, {-1}}},
      {"(2i).^2", {1, 1, {-4}}},
      {"(-8).^(1/3)", {1, 1, {std::pow(Cx(-8), 1.0 / 3)}, true}},
      {"[4 -9].^0.5", {1, 2, {2, std::pow(Cx(-9), 0.5)}, true}},
      {"sqrt(-4)", {1, 1, {Cx(0, 2)}, true}},
      {"sqrt([4 -9])", {1, 2, {2, Cx(0, 3)}, true}},
      {"sqrt(2i)", {1, 1, {Cx(1, 1)}, true}},
      {"abs(3+4i)", {1, 1, {5}}},
      {"abs([-1 2])", {1, 2, {1, 2}}},
      {"real(3+4i)", {1, 1, {3}}},
      {"imag(3+4i)", {1, 1, {4}}},
      {"conj(3+4i)", {1, 1, {Cx(3, -4)}, true}},
      {"floor(2.5-1.5i)", {1, 1, {Cx(2, -2)}, true}},
      {"round([-2.5 2.5 0.4])", {1, 3, {-3, 3, 0}}},
      {"exp(1)", {1, 1, {std::exp(1.0)}}},
      {"exp(i*pi/2)", {1, 1, {std::exp(Cx(0, pi / 2))}, true}},
      {"cos(pi)", {1, 1, {-1}}},
      {"sin(pi/6)", {1, 1, {std::sin(pi / 6)}}},
      {"sin(1i)", {1, 1, {std::sin(Cx(0, 1))}, true}},
      {"3*cos(pi/4*(0:1)+0.5)", {1, 2, {3 * std::cos(0.5), 3 * std::cos(pi / 4 + 0.5)}}},
  };
  // The trace adds the expression to each failure message, as the checks themselves sit in a
  // shared helper and would not show which row failed.
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    expectValue(evaluate(text), expected);
  }
}

TEST(Expr, MatricesAndBlanksInBrackets) {
  // Empty operands differ by shape: "[]" and "[;]" are 0x0, "[1:0]" keeps its single row as 1x0,
  // and empties beside a value vanish, so "[[] 1 []]" is 1x1. One trailing comma is accepted. The
  // plain quote conjugates as it transposes, turning 1+2i into 1-2i, while ".'" leaves the sign
  // alone.
  const std::pair<const char*, Expected> cases[] = {
      {"[1 2 3]", {1, 3, {1, 2, 3}}},
      {"[1, 2; 3, 4]", {2, 2, {1, 3, 2, 4}}},
      {"[1 2\n3 4]", {2, 2, {1, 3, 2, 4}}},
      {"[0:3, 10]", {1, 5, {0, 1, 2, 3, 10}}},
      {"[]", {0, 0, {}}},
      {"[;]", {0, 0, {}}},
      {"[1:0]", {1, 0, {}}},
      {"[[] 1 []]", {1, 1, {1}}},
      {"[1, 2,]", {1, 2, {1, 2}}},
      {"[1 -2]", {1, 2, {1, -2}}},  // a sign right before a value starts an element
      {"[1 - 2]", {1, 1, {-1}}},    // blanks on both sides: subtraction
      {"[1 -  2]", {1, 1, {-1}}},
      {"[1-2]", {1, 1, {-1}}},
      {"[1- 2]", {1, 1, {-1}}},
      {"[1 +2]", {1, 2, {1, 2}}},
      {"[-1 -2]", {1, 2, {-1, -2}}},
      {"[(1 -2)]", {1, 1, {-1}}},  // inside parentheses blanks do not separate
      {"[1 (2)]", {1, 2, {1, 2}}},
      {"[1 * 2]", {1, 1, {2}}},
      {"[1 : 3]", {1, 3, {1, 2, 3}}},
      {"[2i 3]", {1, 2, {Cx(0, 2), 3}, true}},
      {"[[1 2]' [3 4]']", {2, 2, {1, 2, 3, 4}}},  // a quote right after a value transposes
      {"[[1;2] [3;4]]", {2, 2, {1, 2, 3, 4}}},
      {"[[1 2]; 3 4]", {2, 2, {1, 3, 2, 4}}},
      {"[1 2]'", {2, 1, {1, 2}}},
      {"[1+2i 3]'", {2, 1, {Cx(1, -2), 3}, true}},
      {"[1+2i 3].'", {2, 1, {Cx(1, 2), 3}, true}},
      {"[1 2; 3 4]'", {2, 2, {1, 2, 3, 4}}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    expectValue(evaluate(text), expected);
  }
}

TEST(Expr, RangesCountAndEnds) {
  // The end is a bound, not a promised element: "0:0.3:1" stops at 0.9 because 1.2 would pass 1. A
  // zero step, or one that points away from the end, gives an empty 1x0 value and no fault. An
  // infinite step is allowed and yields the start alone.
  const std::pair<const char*, Expected> cases[] = {
      {"0:3", {1, 4, {0, 1, 2, 3}}},
      {"-1:1", {1, 3, {-1, 0, 1}}},
      {"1:2+1", {1, 3, {1, 2, 3}}},  // the colon binds loosest
      {"5:-2:0", {1, 3, {5, 3, 1}}},
      {"1:0.5:3", {1, 5, {1, 1.5, 2, 2.5, 3}}},
      {"0.5:1:3.7", {1, 4, {0.5, 1.5, 2.5, 3.5}}},
      {"0:0.3:1", {1, 4, {0, 0.3, 0.6, 0.9}}},
      {"0:Inf:5", {1, 1, {0}}},
      {"2:2", {1, 1, {2}}},
      {"1:0", {1, 0, {}}},
      {"1:-1:2", {1, 0, {}}},
      {"1:0:5", {1, 0, {}}},
      {"(0:2)'", {3, 1, {0, 1, 2}}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    expectValue(evaluate(text), expected);
  }
}

// a:step:b with b written as a decimal multiple of step: the count is exact and the last
// element is b itself, whatever the rounding of the decimal operands.
TEST(Expr, FractionalRangesEndExactlyAtTheirEnd) {
  // The negative step checks that the end is matched when counting down as well.
  for (const char* step : {"0.1", "0.01", "0.2", "0.3", "0.7", "1e-3", "-0.1"}) {
    for (int n = 1; n <= 300; ++n) {
      double s = std::strtod(step, nullptr);
      char end[64];
      // Twelve digits round away the error of the product, giving the decimal a user would type.
      // For step 0.1 and n = 4, 3 * 0.1 is 0.30000000000000004 but prints as "0.3", so the text is
      // "0:0.1:0.3", which must have 4 elements.
      std::snprintf(end, sizeof end, "%.12g", (n - 1) * s);
      std::string text = std::string("0:") + step + ":" + end;
      SCOPED_TRACE(text);
      Value v = evaluate(text);
      // Fatal, because back() below needs at least one element.
      ASSERT_EQ(v.cols, static_cast<std::size_t>(n));
      // Compared exactly with the end as parsed from the text: in the 0.1 and n = 4 case the last
      // element must be 0.3, not 0.30000000000000004.
      EXPECT_EQ(v.re.back(), std::strtod(end, nullptr));
      for (std::size_t k = 0; k < v.re.size(); ++k) EXPECT_NEAR(v.re[k], k * s, 1e-12);
    }
  }
  Value tenths = evaluate("0:0.1:1");
  ASSERT_EQ(tenths.cols, 11u);
  EXPECT_EQ(tenths.re[10], 1.0);
  // The sum binds before the colon, so the end is 1e6+10 and the count is 10 / 0.5 + 1 = 21.
  Value big = evaluate("1e6:0.5:1e6+10");
  ASSERT_EQ(big.cols, 21u);
  EXPECT_EQ(big.re[20], 1e6 + 10);
}

// An argument a:b or a:step:b is held as a range when each element is a + k*step exactly as
// the range's arithmetic computes it, and stored otherwise; either way the elements are those
// of the stored value, bit for bit.
TEST(Expr, ArgumentRangesOnlyWhenEveryElementIsFirstPlusKTimesStep) {
  // The flag says whether the argument must be held as a range. "0:0.1:0.3" is stored because its
  // last element is 0.3 while 3 * 0.1 is slightly more; "0:0.1:1" stays a range because 10 * 0.1
  // rounds to exactly 1. For "-0:1:3" the formula gives -0 + 0*1 = +0 and loses the sign, whereas
  // with step -1 the product is -0 and the sign survives. Single elements, empty results and
  // anything wrapped in parentheses or brackets are stored too.
  const std::pair<const char*, bool> cases[] = {
      {"0:999", true},    {"0:2:10", true},      {"5:-1:0", true},
      {"1:0.5:3", true},  {"-2.5:0.25:1", true}, {"0:0.1:0.3", false},          // last clamped
      {"0:0.1:1", true},  {"-0:1:3", false},     {"-0:-1:-3", true},            // the sign of 0
      {"2:2", false},     {"1:0", false},        {"1e300:1e300:4e302", false},  // huge
      {"(0:3)", false},   {"[0:3]", false},      {"(0:3)'", false},
      {"0:999999", true},
  };
  for (const auto& [text, range] : cases) {
    SCOPED_TRACE(text);
    // The second argument permits a range as the result. Without it, as in the evaluation below,
    // the elements are stored, which gives the reference to compare with.
    Value v = evaluate(text, true);
    EXPECT_EQ(v.range, range);
    EXPECT_EQ(v.re.empty(), range || v.numel() == 0) << "a range stores no element";
    Value whole = evaluate(text);
    EXPECT_FALSE(whole.range);
    EXPECT_EQ(v.rows, whole.rows);
    EXPECT_EQ(v.cols, whole.cols);
    // Expands a range into its elements; the table also passes it values that are stored already.
    Value elements = stored(v);
    ASSERT_EQ(elements.re.size(), whole.re.size());
    for (std::size_t k = 0; k < whole.re.size(); ++k) {
      // Compares bytes because == would accept 0 for -0, the very difference the "-0" rows are
      // there to catch.
      ASSERT_EQ(std::memcmp(&elements.re[k], &whole.re[k], sizeof(double)), 0) << "element " << k;
    }
  }
}

// Counts are exact at every magnitude: endpoints past 2^53, where neighbouring doubles are
// more than a step apart, and near the largest double, where b - a overflows.
TEST(Expr, RangesWithHugeEndpoints) {
  const double p53 = 0x1p53;
  // Elements are the rounded values of a + k*step, so neighbours may repeat. Doubles near 1e15 are
  // 0.125 apart: steps of 0.3 land on 0.25 and 0.625, and 0.9 lies beyond the end at 0.875,
  // leaving three elements. In "-1e308:1e308:1e308" the span of 2e308 does not fit in a double,
  // yet the count must still be 3.
  const std::pair<const char*, Expected> cases[] = {
      {"2^53:2^53+2", {1, 3, {p53, p53, p53 + 2}}},  // 2^53+1 rounds to 2^53
      {"2^53+2:-1:2^53", {1, 3, {p53 + 2, p53, p53}}},
      {"-2^53-2:-2^53", {1, 3, {-p53 - 2, -p53, -p53}}},
      {"2^60:2^60", {1, 1, {0x1p60}}},
      {"1e16:1e16", {1, 1, {1e16}}},
      {"1e16:2:1e16+4", {1, 3, {1e16, 1e16 + 2, 1e16 + 4}}},
      {"1e308:1e308", {1, 1, {1e308}}},
      {"-1e308:1e308:1e308", {1, 3, {-1e308, 0, 1e308}}},
      {"1e308:-1e308:-1e308", {1, 3, {1e308, 0, -1e308}}},
      {"-1e308:0.5e308:1e308", {1, 5, {-1e308, -0.5e308, 0, 0.5e308, 1e308}}},
      {"-1.7e308:1.7e308:1.7e308", {1, 3, {-1.7e308, 0, 1.7e308}}},
      {"1e15:0.3:1e15+0.875", {1, 3, {1e15, 1e15 + 0.25, 1e15 + 0.625}}},
      {"1e300:1e299:1e300", {1, 1, {1e300}}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    Value v = evaluate(text);
    ASSERT_EQ(v.cols, expected.cols);
    // Exact equality rather than expectSame, whose relative tolerance would allow an error of
    // about 10 at 1e15+0.25.
    for (std::size_t k = 0; k < v.cols; ++k) EXPECT_EQ(v.re[k], expected.elements[k].real()) << k;
  }
  // The first has about 2e8 elements, past the limit of 100000000, and its span overflows as well.
  // The count must be refused even when it cannot be had from a plain b - a.
  for (const char* tooMany : {"-1e308:1e300:1e308", "0:2^53", "-2^60:2^60"}) {
    SCOPED_TRACE(tooMany);
    EXPECT_THROW(evaluate(tooMany), InputError);
  }
  EXPECT_THROW(evaluate("0:1e8"), InputError);  // one element past the limit
}

TEST(Expr, Text) {
  // Input is UTF-8 and the value holds UTF-16 code units, so the column count is in code units,
  // not characters. A doubled quote inside text stands for one quote, and pieces side by side in
  // brackets join into one row.
  const std::pair<const char*, std::u16string> rows[] = {
      {"'text'", u"text"},
      {"'it''s'", u"it's"},
      {"['ab' 'cd']", u"abcd"},
      {"['ab','c']", u"abc"},
      {"'h\u00e9llo'", u"h\u00e9llo"},
      {"'\U0001F600'", u"\U0001F600"},  // a surrogate pair: two code units
  };
  for (const auto& [text, chars] : rows) {
    SCOPED_TRACE(text);
    Value v = evaluate(text);
    ASSERT_EQ(v.kind, Value::Kind::Char);
    EXPECT_EQ(v.rows, 1u);
    EXPECT_EQ(v.cols, chars.size());
    EXPECT_EQ(v.chars, chars);
  }
  Value empty = evaluate("''");
  EXPECT_EQ(empty.kind, Value::Kind::Char);
  EXPECT_EQ(empty.numel(), 0u);
  Value block = evaluate("['ab'; 'cd']");
  EXPECT_EQ(block.rows, 2u);
  EXPECT_EQ(block.chars, u"acbd");  // column-major
  // Transposing a single row changes only the shape; the characters keep their order.
  Value column = evaluate("('abc')'");
  EXPECT_EQ(column.rows, 3u);
  EXPECT_EQ(column.chars, u"abc");
}

TEST(Expr, FaultsNameTheirColumn) {
  // Columns count from 1, and a fault at the end of the text lies one past its last character: "1
  // +" reports column 4. The text is a std::string because the nesting rows are built at run time.
  struct Case {
    std::string text;
    std::size_t column;
    const char* message;
  };
  // Syntax faults point at the offending token, while faults in operand sizes or types point at
  // the operator: "[1 2] + [1 2 3]" reports the plus at column 7, and a bad range bound reports
  // its first colon. The nesting limit is met at the 201st parenthesis, the 200th minus or the
  // 101st bracket.
  const Case cases[] = {
      {"", 1, "empty expression"},
      {"1 +", 4, "unexpected end of expression"},
      {"3 4", 3, "unexpected '4'"},
      {"1)", 2, "unexpected ')'"},
      {"1:2:3:4", 6, "unexpected ':'"},
      {"(1", 3, "expected ')'"},
      {"[1 2", 5, "expected ']'"},
      {"[,1]", 2, "expected a value before ','"},
      {"[1,,2]", 4, "expected a value before ','"},
      {"foo", 1, "unknown name 'foo'"},
      {"sin", 1, "'sin' needs an argument in parentheses"},
      {"[sin (1)]", 2, "'sin' needs an argument in parentheses"},
      {"sin(1, 2)", 6, "'sin' takes one argument"},
      {"2x", 1, "bad number '2x'"},
      {"1e", 1, "bad number '1e'"},
      {"'abc", 1, "text is not closed with a quote"},
      {"1 # 2", 3, "unexpected character '#'"},
      {"1 + \u00e9", 5, "unexpected character '\u00e9'"},
      {"1+@x", 3, "'@FILE' must be a whole argument"},
      {"'\xff'", 2, "invalid UTF-8"},
      {"[1 2] + [1 2 3]", 7, "'+' needs operands of the same size or a scalar, not 1x2 and 1x3"},
      {"[1 2] * [3 4]", 7, "'*' needs a scalar on one side, not 1x2 and 1x2"},
      {"1 / [1 2]", 3, "'/' needs a scalar divisor, not 1x2"},
      {"[1 2] ^ 2", 7, "'^' needs scalars"},
      {"[1 2; 3]", 7, "cannot put a 1x1 array below a 1x2 one"},
      {"[[1;2] 3]", 8, "cannot put a 1x1 array beside a 2x1 one"},
      {"[1 'a']", 4, "a matrix cannot mix text and numbers"},
      {"'a' + 1", 5, "'+' does not apply to text"},
      {"-'a'", 1, "'-' does not apply to text"},
      {"sqrt('a')", 1, "'sqrt' does not apply to text"},
      {"[1 2]:3", 6, "the start of a range must be a real scalar, not a 1x2 array"},
      {"1:2:'a'", 2, "the end of a range must be a real scalar, not text"},
      {"1:i", 2, "the end of a range must be a real scalar"},
      {"1:Inf", 2, "range bounds must be finite"},
      {"1:1e12", 2, "range has more than 100000000 elements"},
      {"0:1e-9:1", 2, "range has more than 100000000 elements"},
      // The grammar is checked before anything is computed: a fault at the end comes first.
      {"(1:1e12) +", 11, "unexpected end of expression"},
      {"[0:1e-9:1, 2", 13, "expected ']'"},
      {"sin(0:1e12) + foo", 15, "unknown name 'foo'"},
      {std::string(300, '(') + "1" + std::string(300, ')'), 201, "nested too deeply"},
      {std::string(300, '-') + "1", 200, "nested too deeply"},
      {std::string(300, '[') + "1" + std::string(300, ']'), 101, "nested too deeply"},
  };
  for (const Case& c : cases) {
    // Cut short because the nesting rows run to 601 characters.
    SCOPED_TRACE(c.text.substr(0, 40));
    try {
      evaluate(c.text);
      // Reached only when nothing was thrown. It is not fatal, so the remaining cases still run.
      ADD_FAILURE() << "no fault";
    } catch (const InputError& e) {
      EXPECT_EQ(e.where().column, c.column);
      // A substring match, so the detail may say more than the table does.
      EXPECT_NE(e.detail().find(c.message), std::string::npos) << e.detail();
      // The full text must be the column prefix followed by the detail, which keeps what() in step
      // with the two accessors.
      EXPECT_EQ(std::string(e.what()), "column " + std::to_string(c.column) + ": " + e.detail());
    }
  }
}

}  // namespace
}  // namespace mexcall
