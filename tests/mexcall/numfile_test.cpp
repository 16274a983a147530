// Delimited numeric text: layouts, headers and column selection, faults with their line,
// column and field, and the bounds a hostile stream meets.
#include <cmath>
#include <limits>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/mexcall/numfile.h"

namespace mexcall {
namespace {

// Only the selector is parsed here, so a malformed one throws before any table text is read. The
// name data.csv is what the expected messages begin with.
std::vector<ColumnPick> picksOf(const std::string& selector) {
  return parseSelector(selector, "data.csv");
}

// An empty selector means no picks at all, and readTable then takes every column in file order.
Value read(const std::string& text, const std::string& selector = "", TableInfo* info = nullptr) {
  std::istringstream in(text);
  if (selector.empty()) return readTable(in, "data.csv", nullptr, info);
  std::vector<ColumnPick> picks = picksOf(selector);
  return readTable(in, "data.csv", &picks, info);
}

struct Layout {
  std::string text;
  std::size_t rows, cols;
  std::vector<double> re, im;  // column-major; im empty for a real matrix
};

// Values are compared exactly, and where the layout has no im the result must have none either.
// NaN can't pass here, as it is unequal to itself.
void expectLayout(const Layout& c, const std::string& selector = "") {
  SCOPED_TRACE(c.text + (selector.empty() ? "" : " :" + selector));
  Value v = read(c.text, selector);
  EXPECT_EQ(v.kind, Value::Kind::Double);
  EXPECT_EQ(v.rows, c.rows);
  EXPECT_EQ(v.cols, c.cols);
  EXPECT_EQ(v.re, c.re);
  EXPECT_EQ(v.im, c.im);
}

TEST(NumFile, ReadsOneRowPerLine) {
  const double inf = std::numeric_limits<double>::infinity();
  // Expected values run down the columns: the rows 1 2 3 and 4 5 6 become 1, 4, 2, 5, 3, 6. One
  // non-zero imaginary part gives the whole matrix an im of full size, so 3+4i -2.5e-3i over 1 2j
  // has re 3, 1, 0, 0 and im 4, 0, -2.5e-3, 2.
  const Layout cases[] = {
      {"1 2 3\n4 5 6\n", 2, 3, {1, 4, 2, 5, 3, 6}, {}},
      {"1,2,3\n", 1, 3, {1, 2, 3}, {}},
      {"1, 2 ,3\n", 1, 3, {1, 2, 3}, {}},
      {"  1   2\n", 1, 2, {1, 2}, {}},
      {"1\n2\n3", 3, 1, {1, 2, 3}, {}},  // no line end at the end
      {"# header\n\n1 2 % trailing comment\n   \n3 4 # more\n%end\n", 2, 2, {1, 3, 2, 4}, {}},
      {"-2.5e-3 .5 +7 1E2\n", 1, 4, {-2.5e-3, 0.5, 7, 100}, {}},
      {"Inf -inf\n", 1, 2, {inf, -inf}, {}},
      {"3+4i -2.5e-3i\n1 2j\n", 2, 2, {3, 1, 0, 0}, {4, 0, -2.5e-3, 2}},
      {"1e3-2j\n", 1, 1, {1000}, {-2}},
      {"0i 1\n", 1, 2, {0, 1}, {}},  // all-zero imaginary parts leave a real matrix
      {"", 0, 0, {}, {}},
      {"# nothing but comments\n\n", 0, 0, {}, {}},
  };
  for (const Layout& c : cases) expectLayout(c);
  Value nan = read("NaN nan\n");
  EXPECT_TRUE(std::isnan(nan.re[0]) && std::isnan(nan.re[1]));
}

TEST(NumFile, DelimitersQuotesLineEndsAndByteOrderMark) {
  // A tab outranks blanks, so 'a b', a tab and 'c' are two fields. Quotes keep delimiters, line
  // ends and comment signs inside a field. CR LF ends one line, not two, so the mixed case has
  // four rows. The byte-order mark before 1,2 is a literal of its own because its last hex escape
  // would otherwise swallow the digit 1.
  const Layout cases[] = {
      // The delimiter comes from the first line: comma, then tab, then semicolon, then blanks.
      {"1\t2\n3\t 4\n", 2, 2, {1, 3, 2, 4}, {}},
      {"1;2\n3 ; 4\n", 2, 2, {1, 3, 2, 4}, {}},
      {"a b\tc\n1\t2\n", 1, 2, {1, 2}, {}},
      // Quoted fields, as spreadsheets and Python's csv module write them.
      {"\"1.5\",\"-2\"\n", 1, 2, {1.5, -2}, {}},
      {"\"a, b\",\"say \"\"hi\"\"\"\n1,2\n", 1, 2, {1, 2}, {}},
      {"\"two\nlines\",x\n1,2\n", 1, 2, {1, 2}, {}},
      {"\"#1\",\"%2\"\n3,4\n", 1, 2, {3, 4}, {}},
      {"  \"3\"  ,4\n", 1, 2, {3, 4}, {}},
      // Line ends: CR LF, a lone CR (old Mac exports), mixed; a byte-order mark.
      {"1\r\n2\r\n", 2, 1, {1, 2}, {}},
      {"1 2\r3 4\r", 2, 2, {1, 3, 2, 4}, {}},
      {"1\r2\n3\r\n4", 4, 1, {1, 2, 3, 4}, {}},
      {"\xEF\xBB\xBF"
       "1,2\n",
       1,
       2,
       {1, 2},
       {}},
      {"\xEF\xBB\xBFt,a\r1,2\r", 1, 2, {1, 2}, {}},
  };
  for (const Layout& c : cases) expectLayout(c);
}

TEST(NumFile, HeaderOnlyOnTheFirstLine) {
  // One field that is not a number makes the first line with content a header; comments and blank
  // lines before it don't count. A header alone still fixes the width, so the result is 0 by 2
  // rather than 0 by 0.
  const Layout cases[] = {
      {"t,a,b\n0,1,2\n1,3,4\n", 2, 3, {0, 1, 1, 3, 2, 4}, {}},
      {"# made by a logger\n\nt a\n0 1\n", 1, 2, {0, 1}, {}},
      {"t,2,b\n5,6,7\n", 1, 3, {5, 6, 7}, {}},  // one field that is not a number is enough
      {",a,b\n0,1,2\n", 1, 3, {0, 1, 2}, {}},   // an unnamed index column
      {"t,a\n", 0, 2, {}, {}},                  // a header and no numbers
  };
  for (const Layout& c : cases) expectLayout(c);
  TableInfo info;
  read("t,a\n1,2\n", "", &info);
  EXPECT_TRUE(info.header);
  EXPECT_EQ(info.fileColumns, 2u);
  EXPECT_EQ(info.columnNames, (std::vector<std::string>{"t", "a"}));
}

TEST(NumFile, SelectsColumnsByNumberOrName) {
  const std::string csv = "t, a ,\"b, c\",\"2\"\n0,1,2,3\n1,4,5,6\n";
  // Output follows the order of the selector: 3,1 gives column 3 and then column 1, so 2, 5, 0, 1.
  // An imaginary part in a column left out has no effect, so column 1 of 1 2i over 3 4 is real.
  const std::pair<std::string, Layout> cases[] = {
      {"2", {csv, 2, 1, {1, 4}, {}}},           {"2,3", {csv, 2, 2, {1, 4, 2, 5}, {}}},
      {"3,1", {csv, 2, 2, {2, 5, 0, 1}, {}}},   {"a", {csv, 2, 1, {1, 4}, {}}},
      {" a ,t", {csv, 2, 2, {1, 4, 0, 1}, {}}}, {"\"b, c\"", {csv, 2, 1, {2, 5}, {}}},
      {"\"2\"", {csv, 2, 1, {3, 6}, {}}},  // quoted digits are a name; bare digits an index
      {"4", {csv, 2, 1, {3, 6}, {}}},           {"2", {"1 2i\n3 4\n", 2, 1, {0, 4}, {2, 0}}},
      {"1", {"1 2i\n3 4\n", 2, 1, {1, 3}, {}}}, {"1,2", {"t,a\n", 0, 2, {}, {}}},
  };
  for (const auto& [selector, layout] : cases) expectLayout(layout, selector);
  TableInfo info;
  read(csv, "a,1", &info);
  // These are one-based places in the file, in selector order; a column picked by number still
  // gets its header name.
  EXPECT_EQ(info.columns, (std::vector<std::size_t>{2, 1}));
  EXPECT_EQ(info.columnNames, (std::vector<std::string>{"a", "t"}));
}

// The selector is parsed inside the try as well, so its faults are caught like those of the table.
// The message is matched whole, position included.
void expectFault(const std::string& text, const std::string& selector, const std::string& what) {
  SCOPED_TRACE(text + " :" + selector);
  try {
    read(text, selector);
    ADD_FAILURE() << "no fault";
  } catch (const InputError& e) {
    EXPECT_EQ(e.where().file, "data.csv");
    EXPECT_EQ(std::string(e.what()), what);
  }
}

TEST(NumFile, FaultsNameFileLineColumnAndField) {
  const std::pair<std::string, std::string> cases[] = {
      {"1 2\n3\n", "data.csv:2:2: 1 field, but line 1 has 2"},
      {"1 2\n3 4 5\n", "data.csv:2:5: more fields than the 2 on line 1"},
      {"# c\n\n1 2 3\n\n3 4 x\n", "data.csv:5:5: field 3: bad number 'x'"},
      {"t,a,b\n1,2,3\n1,x,3\n", "data.csv:3:3: field 2 (a): bad number 'x'"},
      {"t,a\n1,2\nt,a\n", "data.csv:3:1: field 1 (t): bad number 't'"},  // a second header
      {"1 2\n3 + 4i\n", "data.csv:2:3: field 2: bad number '+'"},
      {"1,,2\n", "data.csv:1:3: field 2 is empty"},
      {",1\n", "data.csv:1:1: field 1 is empty"},
      {"1,\n", "data.csv:1:3: field 2 is empty"},
      {"t,a\n1,\n", "data.csv:2:3: field 2 (a) is empty"},
      {"1,2\n\"3\"x,4\n", "data.csv:2:4: field 1: text after the closing quote"},
      {"1,2\n3,\"4\n", "data.csv:2:3: field 2: the quote is not closed"},
      {"1 2\n3 \x01\n", "data.csv:2:3: field 2: bad number '?'"},
      {"t,h\xc3\xa9\n1,x\n", "data.csv:2:3: field 2 (h\xc3\xa9): bad number 'x'"},
  };
  for (const auto& [text, what] : cases) expectFault(text, "", what);
  // The length 11 is given because the constructor from a C string would stop at the NUL byte.
  expectFault(std::string("1 2\n3 4\0 5\n", 11), "",
              "data.csv:2:4: a NUL byte: this is not a text file");
}

TEST(NumFile, SelectorFaultsNameTheItem) {
  const std::string csv = "t,a,a\n0,1,2\n";
  // Two columns share the name a, so only their numbers can select them. A number too large for 64
  // bits is reported as 100000001 instead of wrapping round to a column that exists.
  const std::pair<std::string, std::string> cases[] = {
      {"x", "data.csv: no column is named 'x' (the header has: t, a, a)"},
      {"a", "data.csv: the header names columns 2 and 3 'a'; select one by number"},
      {"4", "data.csv: column 4 is out of range: the file has 3 columns"},
      {"99999999999999999999",
       "data.csv: column 100000001 is out of range: the file has 3 columns"},
      {"2,2", "data.csv: column 2 is selected twice"},
      {"t,1", "data.csv: column 1 is selected twice"},
  };
  for (const auto& [selector, what] : cases) expectFault(csv, selector, what);
  expectFault("1,2\n", "a",
              "data.csv: no header line, so no column is named 'a'; select columns by number");
  expectFault("", "1", "data.csv: column 1 is out of range: the file has 0 columns");

  // These selectors are wrong in themselves, so they fail in parseSelector with no table at all.
  for (const auto& [selector, what] : std::vector<std::pair<std::string, std::string>>{
           {"1,", "data.csv: column selector '1,': an empty item"},
           {",1", "data.csv: column selector ',1': an empty item"},
           {"0", "data.csv: column selector '0': columns count from 1"},
           {"\"a", "data.csv: column selector '\"a': a quoted name is not closed"},
           {"\"a\"b", "data.csv: column selector '\"a\"b': text after a quoted name"},
       }) {
    SCOPED_TRACE(selector);
    try {
      picksOf(selector);
      ADD_FAILURE() << "no fault";
    } catch (const InputError& e) {
      EXPECT_EQ(std::string(e.what()), what);
    }
  }
}

// An endless stream: `prefix`, then `unit` for ever. Counts the bytes handed out.
class Endless : public std::streambuf {
 public:
  // The unit must not be empty, as underflow divides by its size.
  Endless(std::string prefix, std::string unit)
      : prefix_(std::move(prefix)), unit_(std::move(unit)) {}
  // Counted by the block as it is handed over, so it may run ahead of what the reader has used.
  std::size_t given = 0;

 protected:
  // End of file is never returned, so a reader that does not stop by itself would not finish.
  int_type underflow() override {
    // The prefix goes out alone in the first block. Later blocks hold a whole number of units, so
    // that the pattern runs on from block to block: for a unit of 6 bytes, 65536 is cut to 65532.
    buffer_ = prefix_.empty() ? std::string(64 * 1024 / unit_.size() * unit_.size(), ' ') : prefix_;
    if (prefix_.empty())
      for (std::size_t k = 0; k < buffer_.size(); ++k) buffer_[k] = unit_[k % unit_.size()];
    prefix_.clear();
    given += buffer_.size();
    // The pointers refer to buffer_, so they hold until the next call assigns it anew.
    setg(buffer_.data(), buffer_.data(), buffer_.data() + buffer_.size());
    return traits_type::to_int_type(buffer_[0]);
  }

 private:
  std::string prefix_, unit_, buffer_;
};

// A stream is read as far as its first fault and no further: a device, a binary file or a
// producer that never stops costs a bounded amount of reading and memory.
TEST(NumFile, HostileStreamsStopAtTheFirstFault) {
  struct Case {
    std::string prefix, unit, what;
  };
  const Case cases[] = {
      {"", std::string(1, '\0'), "data.csv:1:1: a NUL byte: this is not a text file"},
      {"1\n2\n", "x",
       "data.csv:3:1: field 1: more than 4096 bytes, too long for a number or a name"},
      {"", "7", "data.csv:1:1: field 1: more than 4096 bytes, too long for a number or a name"},
      {"t,a\n1,2\n", "1,x\n", "data.csv:3:3: field 2 (a): bad number 'x'"},
      {"1 2\n", "3 4 5\n", "data.csv:2:5: more fields than the 2 on line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Endless source(c.prefix, c.unit);
    std::istream in(&source);
    try {
      readTable(in, "data.csv");
      ADD_FAILURE() << "no fault";
    } catch (const InputError& e) {
      EXPECT_EQ(std::string(e.what()), c.what);
    }
    // Four blocks of 64 KiB leave room for reading ahead, while a reader that went on after its
    // fault would pass the limit.
    EXPECT_LE(source.given, 256u * 1024);
  }
  // A token of exactly the limit is still read (and is a number).
  Value longest = read(std::string(kMaxFieldBytes - 1, '0') + "7\n");
  // The zeros and the final 7 make exactly kMaxFieldBytes characters, and leading zeros leave the
  // value 7.
  EXPECT_EQ(longest.re, std::vector<double>{7});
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
      {"1-Infj", 1, -inf},  {"INF", inf, 0},          {"-Infinity", -inf, 0},
      {"+inf", inf, 0},     {"infinityi", 0, inf},    {"2-INFINITYj", 2, -inf},
  };
  for (const Case& c : good) {
    SCOPED_TRACE(c.token);
    // Starting from -1 shows that both results are written: a bare 3 must set im to 0, not leave
    // it.
    double re = -1, im = -1;
    ASSERT_TRUE(parseNumber(c.token, re, im));
    EXPECT_EQ(re, c.re);
    EXPECT_EQ(im, c.im);
  }
  // Every spelling of NaN: any case, a sign, a payload of letters, digits and '_'.
  for (const char* nan : {"NaN", "nan", "NAN", "-nan", "+NaN", "nan(ind)", "NaN(0x7ff8_1)", "nan()",
                          "1+nanj", "nan(1)i"}) {
    SCOPED_TRACE(nan);
    double re = 0, im = 0;
    ASSERT_TRUE(parseNumber(nan, re, im));
    EXPECT_TRUE(std::isnan(re) || std::isnan(im));
  }
  // The whole token must be used up, so Info and 1 2 fail in spite of a good beginning. The real
  // part comes first, hence 3i+4 is refused, and 0x10 is refused although strtod would take it. A
  // NaN payload must be closed and hold no minus.
  for (const char* bad : {"",      "+",     "i",        "3+4",  "3i+4", "1e",       "--1",
                          "3+-4i", "0x10",  "1.2.3",    "4ii",  "Info", "1 2",      "infinit",
                          "nan(",  "nan(1", "nan(a-b)", "nana", "in",   "infinityy"}) {
    SCOPED_TRACE(bad);
    double re = 0, im = 0;
    EXPECT_FALSE(parseNumber(bad, re, im));
  }
}

}  // namespace
}  // namespace mexcall
