// The argument language of mexcall: each argument is an expression that evaluates to a
// 2-D array. Evaluation is pure arithmetic on values; nothing read can run anything.
//
//   expr    := range
//   range   := sum [ ':' sum [ ':' sum ] ]          a:b  a:step:b
//   sum     := product { ('+' | '-') product }
//   product := unary { ('*' | '/' | '.*' | './') unary }
//   unary   := ('-' | '+') unary | power
//   power   := postfix { ('.^' | '^') ['-' | '+'] postfix }   left-associative
//   postfix := primary { "'" | ".'" }
//   primary := number | name | name '(' expr ')' | '(' expr ')' | '[' rows ']' | 'text'
//
// Names: pi, eps, Inf, inf, NaN, nan, and i, j (the imaginary unit); a number may carry the
// suffix i or j (`2i`, `1.5e3j`). Functions of one argument: sin cos exp sqrt abs real imag
// conj floor round. `*` and `/` need a scalar on one side (`/` a scalar divisor).
//
// Inside brackets (and not inside parentheses there), blanks between the end of a value and
// the start of another separate elements, like a comma: `[1 2]`, `[a' b']`, `[1 (2)]`. A `+`
// or `-` after blanks starts a new element only when a non-blank follows it directly: `[1 -2]`
// is two elements, `[1 - 2]` and `[1-2]` are one. A quote after blanks opens text, a quote
// right after a value transposes it. A `;` or a newline ends a row.
#pragma once

#include <string_view>

#include "platform/mexcall/value.h"

namespace mexcall {

// Evaluates one expression. Throws InputError with the 1-based column of the fault. With
// `ranges`, a whole expression a:b or a:step:b whose every element is a + k*step, as the
// range's own arithmetic computes it (whole-number bounds and step, for one), comes back as a
// range (Value::range, its elements not stored); otherwise every value is stored.
Value evaluate(std::string_view text, bool ranges = false);

}  // namespace mexcall
