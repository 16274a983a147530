// The values mexcall reads from its arguments and prints from a call's outputs: 2-D,
// column-major arrays of doubles (real or complex) or of UTF-16 code units. Nothing here
// depends on the array runtime; the executable converts to and from host arrays.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mexcall {

// No value read or computed may hold more elements than this (800 MB of doubles).
inline constexpr std::size_t kMaxElements = 100'000'000;

struct Value {
  enum class Kind { Double, Char, Uninitialized, Other };
  Kind kind = Kind::Double;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<double> re;  // Double: rows*cols elements
  std::vector<double> im;  // Double: empty for a real array, else rows*cols elements
  std::u16string chars;    // Char: rows*cols code units
  int classId = 0;         // Other: the class the runtime reported
  // Double: a 1 x cols range whose element k is rangeFirst + k*rangeStep, held as those two
  // numbers (re empty) until store() computes its elements; the host gets it as a range too.
  bool range = false;
  double rangeFirst = 0;
  double rangeStep = 0;

  std::size_t numel() const { return rows * cols; }
  bool isComplex() const { return !im.empty(); }
  bool isScalar() const { return rows == 1 && cols == 1; }

  static Value real(std::size_t rows, std::size_t cols, std::vector<double> re);
  static Value complex(std::size_t rows, std::size_t cols, std::vector<double> re,
                       std::vector<double> im);
  static Value scalar(double re, double im = 0);
  static Value text(std::size_t rows, std::size_t cols, std::u16string chars);
  static Value uninitialized();
};

// A column-major rows x cols array (std::vector or std::u16string) as its cols x rows
// transpose, also column-major.
template <class Seq>
Seq transposed(const Seq& in, std::size_t rows, std::size_t cols) {
  Seq out(in.size(), typename Seq::value_type{});
  for (std::size_t c = 0; c < cols; ++c)
    for (std::size_t r = 0; r < rows; ++r) out[c + r * cols] = in[r + c * rows];
  return out;
}

// "2x3"
std::string sizeText(std::size_t rows, std::size_t cols);
inline std::string sizeText(const Value& v) {
  return sizeText(v.rows, v.cols);
}

// Computes a range's elements into re (first + k*step, as the runtime computes them); any
// other value is left as it is.
void store(Value& v);
inline Value stored(Value v) {
  store(v);
  return v;
}

// Drops an all-zero imaginary part, as arithmetic on complex values does.
void dropZeroImag(Value& v);

// Where an input fault is: a column in an argument, or a line and column in a file.
// `line` and `column` are 1-based; 0 means unknown.
struct Location {
  std::string file;  // empty: the argument text itself
  std::size_t line = 0;
  std::size_t column = 0;
};

// A fault in an argument or a numeric file. what() is "column 7: detail" or
// "FILE:3:5: detail".
class InputError : public std::runtime_error {
 public:
  InputError(Location where, const std::string& detail);
  const Location& where() const { return where_; }
  const std::string& detail() const { return detail_; }

 private:
  Location where_;
  std::string detail_;
};

// The element count rows*cols, or an InputError at `where` when it exceeds kMaxElements.
std::size_t checkedCount(std::size_t rows, std::size_t cols, const Location& where);

// 1-based column of byte `offset` in UTF-8 `text`, counting code points.
std::size_t columnAt(std::string_view text, std::size_t offset);

// UTF-8 to UTF-16. Returns false and sets `badOffset` at the first invalid byte.
bool utf8ToUtf16(std::string_view in, std::u16string& out, std::size_t& badOffset);
// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string utf16ToUtf8(std::u16string_view in);

}  // namespace mexcall
