#include "platform/mexcall/value.h"

#include <algorithm>

namespace mexcall {

Value Value::real(std::size_t rows, std::size_t cols, std::vector<double> re) {
  Value v;
  v.rows = rows;
  v.cols = cols;
  v.re = std::move(re);
  return v;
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
  return where.column ? "column " + std::to_string(where.column) + ": " : "";
}

InputError::InputError(Location where, const std::string& detail)
    : std::runtime_error(locationText(where) + detail), where_(std::move(where)), detail_(detail) {}

std::size_t checkedCount(std::size_t rows, std::size_t cols, const Location& where) {
  if (rows != 0 && cols > kMaxElements / rows)
    throw InputError(where, "array of " + sizeText(rows, cols) + " is too large (limit " +
                                std::to_string(kMaxElements) + " elements)");
  return rows * cols;
}

std::size_t columnAt(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  // Count every byte that is not a UTF-8 continuation byte.
  return 1 + std::count_if(text.begin(), text.begin() + offset,
                           [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}

// Decodes one code point at `i`; returns 0 bytes used for an invalid sequence.
static std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& cp) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(i);
  std::size_t len = b < 0x80           ? 1
                    : (b >> 5) == 0x6  ? 2
                    : (b >> 4) == 0xE  ? 3
                    : (b >> 3) == 0x1E ? 4
                                       : 0;
  if (len == 0 || i + len > s.size()) return 0;
  cp = len == 1 ? b : b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  bool bad = cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF);
  return bad ? 0 : len;
}

bool utf8ToUtf16(std::string_view in, std::u16string& out, std::size_t& badOffset) {
  out.clear();
  for (std::size_t i = 0; i < in.size();) {
    char32_t cp = 0;
    std::size_t len = decodeUtf8(in, i, cp);
    if (len == 0) {
      badOffset = i;
      return false;
    }
    if (cp < 0x10000) {
      out += static_cast<char16_t>(cp);
    } else {
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
    i += len;
  }
  return true;
}

static void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string utf16ToUtf8(std::u16string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    char32_t c = in[i];
    bool high = c >= 0xD800 && c <= 0xDBFF;
    if (high && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (in[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    appendUtf8(out, c);
  }
  return out;
}

}  // namespace mexcall
