// Numeric text files, the `@FILE` arguments of mexcall.
#pragma once

#include <istream>
#include <string>
#include <string_view>

#include "platform/mexcall/value.h"

namespace mexcall {

// Reads one matrix, a row per line, its numbers separated by blanks or single commas. Blank
// lines and comments (from `#` or `%` to the end of the line) are skipped; no numbers at all
// is the 0x0 array. Every row must have as many numbers as the first. Throws InputError
// naming `name`, the line and the column of a fault.
Value readNumbers(std::istream& in, const std::string& name);

// One number of such a file, without blanks: real (`3`, `-2.5e-3`, `Inf`, `NaN`), imaginary
// (`4i`, `-2.5e-3j`) or complex (`3+4i`, `1e3-2j`). False when `token` is none of these.
bool parseNumber(std::string_view token, double& re, double& im);

}  // namespace mexcall
