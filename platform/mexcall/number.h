// Decimal literals, shared by the expression language and the numeric file reader.
#pragma once

#include <cstddef>
#include <string_view>

namespace mexcall {

// Length of the decimal literal at the start of `s`: digits with an optional fraction
// (`3`, `3.`, `3.25`, `.5`) and an optional exponent (`e-3`); 0 when there is none. A `.`
// followed by `*`, `/`, `^` or `'` is left alone: it starts an operator (`2.*x`, `1.'`).
std::size_t scanDecimal(std::string_view s);

// The value of a literal scanDecimal accepted; too large is Inf, too small 0.
double decimalValue(std::string_view literal);

}  // namespace mexcall
