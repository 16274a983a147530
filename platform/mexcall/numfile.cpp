#include "platform/mexcall/numfile.h"

#include <cmath>
#include <limits>
#include <utility>

#include "platform/mexcall/number.h"

namespace mexcall {

static bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

// Reads an optionally signed real at `i`: a decimal literal, Inf or NaN.
static bool signedReal(std::string_view t, std::size_t& i, double& x) {
  double sign = 1;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) sign = t[i++] == '-' ? -1 : 1;
  std::string_view rest = t.substr(i);
  if (std::size_t len = scanDecimal(rest)) {
    x = sign * decimalValue(rest.substr(0, len));
    i += len;
    return true;
  }
  for (std::string_view word : {"Inf", "inf", "NaN", "nan"}) {
    if (rest.starts_with(word)) {
      x = word[0] == 'N' || word[0] == 'n' ? std::numeric_limits<double>::quiet_NaN()
                                           : sign * std::numeric_limits<double>::infinity();
      i += word.size();
      return true;
    }
  }
  return false;
}

static bool unitAt(std::string_view t, std::size_t& i) {
  bool unit = i < t.size() && (t[i] == 'i' || t[i] == 'j');
  if (unit) ++i;
  return unit;
}

bool parseNumber(std::string_view t, double& re, double& im) {
  std::size_t i = 0;
  re = im = 0;
  if (!signedReal(t, i, re)) return false;
  if (i == t.size()) return true;
  if (unitAt(t, i)) {
    std::swap(re, im);
    return i == t.size();
  }
  if (t[i] != '+' && t[i] != '-') return false;
  return signedReal(t, i, im) && unitAt(t, i) && i == t.size();
}

namespace {

// The numbers read so far, row-major, with the shape of the first row.
struct Rows {
  std::string name;
  std::vector<double> re, im;
  std::size_t rows = 0, cols = 0, firstLine = 0;

  [[noreturn]] void fail(std::size_t line, std::size_t column, const std::string& detail) const {
    throw InputError({name, line, column}, detail);
  }
  void readLine(std::string_view text, std::size_t line);
};

void Rows::readLine(std::string_view text, std::size_t line) {
  std::size_t count = 0, i = 0;
  bool afterComma = false;
  auto column = [&](std::size_t at) { return columnAt(text, at); };
  while (true) {
    while (i < text.size() && isBlank(text[i])) ++i;
    if (i == text.size()) {
      if (afterComma) fail(line, column(i), "expected a number after ','");
      break;
    }
    if (text[i] == ',') {
      if (count == 0 || afterComma) fail(line, column(i), "expected a number before ','");
      afterComma = true;
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && !isBlank(text[end]) && text[end] != ',') ++end;
    std::string_view token = text.substr(i, end - i);
    double x = 0, y = 0;
    if (!parseNumber(token, x, y)) fail(line, column(i), "bad number '" + std::string(token) + "'");
    if (rows > 0 && count == cols)
      fail(line, column(i),
           "more numbers than the " + std::to_string(cols) + " on line " +
               std::to_string(firstLine));
    if (re.size() == kMaxElements)
      fail(line, column(i), "more than " + std::to_string(kMaxElements) + " numbers");
    re.push_back(x);
    im.push_back(y);
    ++count;
    afterComma = false;
    i = end;
  }
  if (count == 0) return;
  if (rows == 0) {
    cols = count;
    firstLine = line;
  } else if (count != cols) {
    fail(line, column(text.size()),
         std::to_string(count) + " numbers, but line " + std::to_string(firstLine) + " has " +
             std::to_string(cols));
  }
  ++rows;
}

}  // namespace

Value readNumbers(std::istream& in, const std::string& name) {
  Rows rows;
  rows.name = name;
  std::string text;
  // A stream turns whatever its reading throws into its bad state, running out of memory
  // included: the exception is let through, and only a failure of the stream is a read error.
  std::ios::iostate mask = in.exceptions();
  in.exceptions(std::ios::badbit);
  try {
    for (std::size_t line = 1; std::getline(in, text); ++line) {
      std::string_view content(text);
      content = content.substr(0, content.find_first_of("#%"));
      rows.readLine(content, line);
    }
  } catch (const std::ios_base::failure&) {
    in.exceptions(mask);
    throw InputError({name}, "read error");
  } catch (...) {
    in.exceptions(mask);
    throw;
  }
  in.exceptions(mask);
  // Row-major rows x cols is column-major cols x rows: transpose it.
  Value v = Value::complex(rows.rows, rows.cols, transposed(rows.re, rows.cols, rows.rows),
                           transposed(rows.im, rows.cols, rows.rows));
  dropZeroImag(v);
  return v;
}

}  // namespace mexcall
