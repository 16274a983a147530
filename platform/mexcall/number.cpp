/*
 * Converting a literal takes two steps: scanDecimal measures it without reading a sign, then
 * decimalValue converts exactly that slice.
 */
#include "platform/mexcall/number.h"

#include <charconv>
#include <cstdlib>
#include <system_error>
#include <string>

namespace mexcall {

static bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

static std::size_t digitsAt(std::string_view s, std::size_t i) {
  std::size_t j = i;
  while (j < s.size() && isDigit(s[j])) ++j;
  return j - i;
}

std::size_t scanDecimal(std::string_view s) {
  std::size_t i = digitsAt(s, 0);
  if (i < s.size() && s[i] == '.') {
    // For `2.*x` this is true and frac is 0, so the length stays 1 and `.*` is left unread.
    bool opFollows = i + 1 < s.size() && std::string_view("*/^'").find(s[i + 1]) != s.npos;
    std::size_t frac = digitsAt(s, i + 1);
    if (i == 0 && frac == 0) return 0;
    if (!opFollows || frac > 0) i += 1 + frac;
  }
  if (i == 0) return 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    // The exponent counts only if it has digits: `2e+` gives 1, not 3.
    if (std::size_t n = digitsAt(s, j)) i = j + n;
  }
  return i;
}

double decimalValue(std::string_view literal) {
  double x = 0;
  auto [end, error] = std::from_chars(literal.data(), literal.data() + literal.size(), x);
  // On a range error from_chars leaves x at 0, which would be wrong for `1e999`.
  if (error == std::errc() && end == literal.data() + literal.size()) return x;
  // Out of range: strtod in the "C" locale (mexcall never changes it) overflows to
  // HUGE_VAL = Inf and underflows to 0 or a subnormal.
  std::string copy(literal);
  // strtod needs the terminating NUL that a view may lack.
  return std::strtod(copy.c_str(), nullptr);
}

}  // namespace mexcall
