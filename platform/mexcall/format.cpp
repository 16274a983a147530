/*
 * Renders a Value as readable text or as JSON, and a CallReport as JSON. For text, printValue
 * first asks for a one-line form and otherwise writes quoted character rows or a right-aligned
 * grid; formatValue captures the same output in a string. JSON has two routes that must stay in
 * step: toJson builds a tree, while printJson streams the same members in the same order so that a
 * large numeric array never exists as a tree. Both routes spell numbers through jsonNumber.
 * Elements are stored column by column, so row r, column c is at r + c * rows.
 */
#include "platform/mexcall/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>
#include <utility>

namespace mexcall {

std::string formatNumber(double x, int digits) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Inf" : "-Inf";
  char buffer[64];  // %.*g, without the C library's locale and at a fraction of its time
  auto end = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::general, digits);
  return std::string(buffer, end.ptr);
}

// The sign of the imaginary part becomes the separator, so its magnitude is printed: 1 and -2 give
// "1 - 2i". A negative zero also gives " - ", while a NaN takes " + " whatever its sign bit.
std::string formatComplex(double re, double im, int digits) {
  bool minus = std::signbit(im) && !std::isnan(im);
  return formatNumber(re, digits) + (minus ? " - " : " + ") + formatNumber(std::fabs(im), digits) +
         "i";
}

namespace {

// The row is gathered before conversion because a surrogate pair occupies two columns. In a 2-by-3
// text, row 1 takes elements 1, 3 and 5.
std::string rowText(const Value& v, std::size_t r) {
  std::u16string row;
  for (std::size_t c = 0; c < v.cols; ++c) row += v.chars[r + c * v.rows];
  return "'" + utf16ToUtf8(row) + "'";
}

std::string cellText(const Value& v, std::size_t k, int digits) {
  return v.isComplex() ? formatComplex(v.re[k], v.im[k], digits) : formatNumber(v.re[k], digits);
}

// The value on one line, or nothing when it needs a line per row.
std::optional<std::string> inlineText(const Value& v, int digits) {
  // Emptiness is tested before shape, so a 1-by-0 text shows its size instead of bare quotes. A
  // numeric row with several elements goes to the grid.
  switch (v.kind) {
    case Value::Kind::Uninitialized:
      return "<uninitialized>";
    case Value::Kind::Other:
      return "<unsupported class " + std::to_string(v.classId) + ">";
    case Value::Kind::Char:
      if (v.numel() == 0) return "''(" + sizeText(v) + ")";
      if (v.rows == 1) return rowText(v, 0);
      return std::nullopt;
    case Value::Kind::Double:
      if (v.numel() == 0) return "[](" + sizeText(v) + ")";
      if (v.isScalar()) return cellText(v, 0, digits);
      return std::nullopt;
  }
  return std::nullopt;
}

// Text gathered into a buffer of a fixed size and written to a stream a buffer at a time.
class Buffered {
 public:
  explicit Buffered(std::ostream& out) : out_(out) { text_.reserve(kSize); }
  // Whatever is still buffered reaches the stream here, so the object must be gone, or flushed,
  // before anything else writes to that stream.
  ~Buffered() { flush(); }
  Buffered(const Buffered&) = delete;
  Buffered& operator=(const Buffered&) = delete;
  void add(std::string_view s) {
    // A piece longer than kSize is still accepted whole; the string then grows past its
    // reservation until the next flush.
    if (text_.size() + s.size() > kSize) flush();
    text_ += s;
  }
  void flush() {
    out_.write(text_.data(), static_cast<std::streamsize>(text_.size()));
    text_.clear();
  }

 private:
  static constexpr std::size_t kSize = 64 * 1024;
  std::ostream& out_;
  std::string text_;
};

// JSON has no literal for NaN or the infinities, and the library would write them as null, so they
// become strings.
nlohmann::ordered_json jsonNumber(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Inf" : "-Inf";
  return x;
}

nlohmann::ordered_json jsonNumbers(const std::vector<double>& xs) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (double x : xs) array.push_back(jsonNumber(x));
  return array;
}

// Numbers as toJson writes them, one at a time.
void printNumbers(std::ostream& out, const std::vector<double>& xs) {
  Buffered text(out);
  text.add("[");
  for (std::size_t k = 0; k < xs.size(); ++k) {
    if (k) text.add(",");
    text.add(dumpJson(jsonNumber(xs[k])));
  }
  text.add("]");
}

// toJson(v), with the numbers written one at a time.
void printValueJson(std::ostream& out, const Value& v) {
  if (v.kind != Value::Kind::Double) {
    out << dumpJson(toJson(v));
    return;
  }
  // These literals repeat the keys and order of the Double case in toJson; a change to one needs
  // the same change in the other.
  nlohmann::ordered_json size = {v.rows, v.cols};
  out << R"({"class":"double","size":)" << dumpJson(size) << R"(,"real":)";
  printNumbers(out, v.re);
  out << R"(,"imag":)";
  if (v.isComplex()) {
    printNumbers(out, v.im);
  } else {
    out << "null";
  }
  out << '}';
}

}  // namespace

// A numeric value must have its elements stored: one still held as a range has an empty re, which
// the cells index.
void printValue(std::ostream& out, std::string_view name, const Value& v, int digits) {
  out << name;
  if (auto text = inlineText(v, digits)) {
    out << " = " << *text << "\n";
    return;
  }
  out << " =\n";
  if (v.kind == Value::Kind::Char) {
    for (std::size_t r = 0; r < v.rows; ++r) out << "  " << rowText(v, r) << "\n";
    return;
  }
  // One width serves all columns. Cells are formatted once to measure and again to print, which
  // avoids keeping every string.
  std::size_t width = 0;
  for (std::size_t k = 0; k < v.numel(); ++k)
    width = std::max(width, cellText(v, k, digits).size());
  const std::string blanks(2 + width, ' ');
  Buffered text(out);
  for (std::size_t r = 0; r < v.rows; ++r) {
    for (std::size_t c = 0; c < v.cols; ++c) {
      std::string cell = cellText(v, r + c * v.rows, digits);
      // Cells "1" and "-10" give width 3 and so 4 and 2 blanks. Both passes must use the same
      // digits, or this subtraction could wrap.
      text.add(std::string_view(blanks).substr(0, 2 + width - cell.size()));
      text.add(cell);
    }
    text.add("\n");
  }
}

std::string formatValue(std::string_view name, const Value& v, int digits) {
  std::ostringstream out;
  printValue(out, name, v, digits);
  return std::move(out).str();
}

nlohmann::ordered_json toJson(const Value& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();  // see toJson(CallReport)
  switch (v.kind) {
    case Value::Kind::Uninitialized:
      j["class"] = "uninitialized";
      return j;
    case Value::Kind::Other:
      j["class"] = "unsupported";
      j["classId"] = v.classId;
      return j;
    case Value::Kind::Char:
      j["class"] = "char";
      j["size"] = {v.rows, v.cols};
      // Characters go out in storage order, not row by row: the rows 'ab' and 'cd' give "acbd",
      // which size lets a reader rearrange.
      j["text"] = utf16ToUtf8(v.chars);
      return j;
    case Value::Kind::Double:
      j["class"] = "double";
      j["size"] = {v.rows, v.cols};
      j["real"] = jsonNumbers(v.re);
      j["imag"] = v.isComplex() ? jsonNumbers(v.im) : nullptr;
      return j;
  }
  return j;
}

nlohmann::ordered_json toJson(const CallReport& report) {
  // Made an object at once: the library's first insertion into a null value marks it an
  // object before allocating one, so running out of memory there would destroy a null object.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["function"] = report.function;
  j["nargout"] = report.nargout;
  j["outputs"] = nlohmann::ordered_json::array();
  for (const Value& v : report.outputs) j["outputs"].push_back(toJson(v));
  j["warnings"] = report.warnings;
  j["error"] = report.error ? nlohmann::ordered_json(*report.error) : nullptr;
  return j;
}

void printJson(std::ostream& out, const CallReport& report, const nlohmann::ordered_json& extra) {
  // The members of toJson(report) in its order, the outputs streamed.
  out << R"({"function":)" << dumpJson(report.function) << R"(,"nargout":)" << report.nargout
      << R"(,"outputs":[)";
  for (std::size_t k = 0; k < report.outputs.size(); ++k) {
    if (k) out << ',';
    printValueJson(out, report.outputs[k]);
  }
  out << R"(],"warnings":)" << dumpJson(report.warnings) << R"(,"error":)"
      << (report.error ? dumpJson(*report.error) : "null");
  // Extra members follow the report's own without a check for duplicates, so a key such as "error"
  // would appear twice.
  for (const auto& [key, value] : extra.items())
    out << ',' << dumpJson(key) << ':' << dumpJson(value);
  out << '}';
}

std::string dumpJson(const nlohmann::ordered_json& j) {
  // Compact output with non-ASCII characters left as UTF-8. Invalid UTF-8 is replaced by U+FFFD,
  // where the library's default would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace mexcall
