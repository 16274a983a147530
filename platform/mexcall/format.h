// How mexcall prints values: a compact text display, or JSON.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/mexcall/value.h"

namespace mexcall {

inline constexpr int kShortDigits = 5;
inline constexpr int kLongDigits = 17;  // enough for every double to read back exactly

// One real number with `digits` significant digits (%g style): 3, -0.5, 1e-07, Inf, NaN.
std::string formatNumber(double x, int digits);
// A complex number as "3 - 4i".
std::string formatComplex(double re, double im, int digits);

// "NAME = VALUE\n" for a scalar, a one-row text, an empty or an uninitialized value;
// otherwise "NAME =\n" and one line per row, columns right-aligned.
std::string formatValue(std::string_view name, const Value& v, int digits);
// The same text written to `out` a cell at a time (the column width from a first pass over
// the values), so that printing holds no more than one cell's text, whatever the size.
void printValue(std::ostream& out, std::string_view name, const Value& v, int digits);

// {"class": "double", "size": [r, c], "real": [...], "imag": null | [...]}, column-major;
// NaN and infinities as the strings "NaN", "Inf", "-Inf". Text as {"class": "char",
// "size": [r, c], "text": "..."} (UTF-8, column-major); {"class": "uninitialized"}.
nlohmann::ordered_json toJson(const Value& v);

// What a call produced, as printed by --format json.
struct CallReport {
  std::string function;
  int nargout = 0;
  std::vector<Value> outputs;
  std::vector<std::string> warnings;
  std::optional<std::string> error;
};
nlohmann::ordered_json toJson(const CallReport& report);
// dumpJson(toJson(report)) with the members of the object `extra` added at the end, written to
// `out` a number at a time, so that printing holds no more than one number's text.
void printJson(std::ostream& out, const CallReport& report,
               const nlohmann::ordered_json& extra = nlohmann::ordered_json::object());

// One line of JSON; invalid UTF-8 in a message becomes U+FFFD.
std::string dumpJson(const nlohmann::ordered_json& j);

}  // namespace mexcall
