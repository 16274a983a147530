#include "platform/mexcall/format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace mexcall {

std::string formatNumber(double x, int digits) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Inf" : "-Inf";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*g", digits, x);
  return buffer;
}

std::string formatComplex(double re, double im, int digits) {
  bool minus = std::signbit(im) && !std::isnan(im);
  return formatNumber(re, digits) + (minus ? " - " : " + ") + formatNumber(std::fabs(im), digits) +
         "i";
}

static std::string rowText(const Value& v, std::size_t r) {
  std::u16string row;
  for (std::size_t c = 0; c < v.cols; ++c) row += v.chars[r + c * v.rows];
  return "'" + utf16ToUtf8(row) + "'";
}

static std::string cellText(const Value& v, std::size_t k, int digits) {
  return v.isComplex() ? formatComplex(v.re[k], v.im[k], digits) : formatNumber(v.re[k], digits);
}

// The value on one line, or nothing when it needs a line per row.
static std::optional<std::string> inlineText(const Value& v, int digits) {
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

std::string formatValue(std::string_view name, const Value& v, int digits) {
  std::string out(name);
  if (auto text = inlineText(v, digits)) return out + " = " + *text + "\n";
  out += " =\n";
  if (v.kind == Value::Kind::Char) {
    for (std::size_t r = 0; r < v.rows; ++r) out += "  " + rowText(v, r) + "\n";
    return out;
  }
  std::vector<std::string> cells(v.numel());
  std::size_t width = 0;
  for (std::size_t k = 0; k < cells.size(); ++k) {
    cells[k] = cellText(v, k, digits);
    width = std::max(width, cells[k].size());
  }
  for (std::size_t r = 0; r < v.rows; ++r) {
    for (std::size_t c = 0; c < v.cols; ++c) {
      const std::string& cell = cells[r + c * v.rows];
      out += std::string(2 + width - cell.size(), ' ') + cell;
    }
    out += "\n";
  }
  return out;
}

static nlohmann::ordered_json jsonNumber(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Inf" : "-Inf";
  return x;
}

static nlohmann::ordered_json jsonNumbers(const std::vector<double>& xs) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (double x : xs) array.push_back(jsonNumber(x));
  return array;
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

std::string dumpJson(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace mexcall
