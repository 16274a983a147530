/*
 * Builds array values, expands ranges, and words the errors for bad input. The factories store
 * sizes and elements without comparing them, so callers must pass matching counts. checkedCount
 * belongs before an allocation, since it throws an InputError whose text starts with the location.
 */
#include "platform/mexcall/value.h"

#include <algorithm>

#include "platform/common/utf.h"

namespace mexcall {

Value Value::real(std::size_t rows, std::size_t cols, std::vector<double> re) {
  Value v;
  v.rows = rows;
  v.cols = cols;
  v.re = std::move(re);
  return v;
}

void store(Value& v) {
  if (!v.range) return;
  v.re.resize(v.numel());
  // Multiplying from rangeFirst keeps rounding errors from adding up: first 2, step 3, 1x4 gives
  // 2, 5, 8, 11.
  for (std::size_t k = 0; k < v.re.size(); ++k)
    v.re[k] = v.rangeFirst + static_cast<double>(k) * v.rangeStep;
  v.range = false;
}

Value Value::complex(std::size_t rows, std::size_t cols, std::vector<double> re,
                     std::vector<double> im) {
  Value v = real(rows, cols, std::move(re));
  v.im = std::move(im);
  return v;
}

Value Value::scalar(double re, double im) {
  return im == 0 ? real(1, 1, {re}) : complex(1, 1, {re}, {im});
}

Value Value::text(std::size_t rows, std::size_t cols, std::u16string chars) {
  Value v;
  v.kind = Kind::Char;
  v.rows = rows;
  v.cols = cols;
  v.chars = std::move(chars);
  return v;
}

Value Value::uninitialized() {
  Value v;
  v.kind = Kind::Uninitialized;
  return v;
}

std::string sizeText(std::size_t rows, std::size_t cols) {
  return std::to_string(rows) + "x" + std::to_string(cols);
}

// A NaN imaginary element keeps the value complex; negative zeros count as zero.
void dropZeroImag(Value& v) {
  if (std::all_of(v.im.begin(), v.im.end(), [](double x) { return x == 0; })) v.im.clear();
}

static std::string locationText(const Location& where) {
  std::string s = where.file;
  if (!s.empty()) {
    if (where.line) s += ":" + std::to_string(where.line);
    if (where.column) s += ":" + std::to_string(where.column);
    return s + ": ";
  }
  // Without a file, a line number is ignored.
  return where.column ? "column " + std::to_string(where.column) + ": " : "";
}

// The base is initialized first, so `where` is read before it is moved from.
InputError::InputError(Location where, const std::string& detail)
    : std::runtime_error(locationText(where) + detail), where_(std::move(where)), detail_(detail) {}

std::size_t checkedCount(std::size_t rows, std::size_t cols, const Location& where) {
  // Dividing avoids a product that could wrap: for 3 rows the quotient is 33333333, so 33333334
  // columns are refused. Zero rows skip the division and give 0.
  if (rows != 0 && cols > kMaxElements / rows)
    throw InputError(where, "array of " + sizeText(rows, cols) + " is too large (limit " +
                                std::to_string(kMaxElements) + " elements)");
  return rows * cols;
}

std::size_t columnAt(std::string_view text, std::size_t offset) {
  // An offset past the end counts the whole text. In "éa", offset 2 gives column 2.
  offset = std::min(offset, text.size());
  // Count every byte that is not a UTF-8 continuation byte.
  return 1 + std::count_if(text.begin(), text.begin() + offset,
                           [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}

bool utf8ToUtf16(std::string_view in, std::u16string& out, std::size_t& badOffset) {
  out.clear();
  return utf::appendUtf16(out, in, badOffset);
}

std::string utf16ToUtf8(std::u16string_view in) {
  return utf::toUtf8(in);
}

}  // namespace mexcall
