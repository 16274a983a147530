// Delimited numeric text, the `@FILE` arguments of mexcall: plain number files and CSV.
//
// A file is read as a stream, one buffer at a time, and a fault stops the reading where it is
// found, so a hostile or endless input (a device, a binary file, a producer on a pipe) costs
// bounded memory and time: a field may hold at most kMaxFieldBytes bytes, a NUL byte is never
// text, and no more than kMaxElements numbers are kept.
//
// Layout:
//   - A UTF-8 byte-order mark at the start is skipped. Lines end with LF, CR LF or a lone CR.
//   - Blank lines are skipped; `#` or `%` outside quotes starts a comment to the end of the line.
//   - The delimiter is found on the first line that is not blank or a comment: a comma if it
//     has one (outside quotes), else a tab, else a semicolon, else runs of blanks. Blanks
//     around a field are not part of it.
//   - A field may be quoted as in RFC 4180: "..." holds delimiters, line ends and `""` for a
//     quote.
//   - That first line is a header when one of its fields is not a number; every other line
//     holds numbers only, real (`3`, `-2.5e-3`, `Inf`, `NaN`) or complex (`3+4i`, `2j`), as
//     many as the first line has fields. Infinities and NaNs are read as strtod, Python and
//     spreadsheets write them, in any case and with an optional sign: `inf`, `-Infinity`,
//     `NAN`, `nan(ind)`.
//   - UTF-16 text (a byte-order mark, or NUL bytes between ASCII ones) is refused by name.
#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mexcall/value.h"

namespace mexcall {

inline constexpr std::size_t kMaxFieldBytes = 4096;

// One item of a column selector: a 1-based column number or a header name.
struct ColumnPick {
  bool byName = false;
  std::size_t index = 0;  // 1-based, when !byName
  std::string name;       // blanks trimmed, when byName
};

// Parses SEL of `@FILE:SEL`: items separated by commas; digits are a column number, anything
// else a header name, and "NAME" in double quotes (`""` for a quote) a name that may hold
// commas. Throws InputError naming `file` for an empty item or a bad quote.
std::vector<ColumnPick> parseSelector(std::string_view selector, const std::string& file);

// What was read, for messages that name an argument's origin.
struct TableInfo {
  std::size_t fileColumns = 0;           // fields on each line
  bool header = false;                   // the first line was a header
  std::vector<std::size_t> columns;      // the columns kept, 1-based, in the order kept
  std::vector<std::string> columnNames;  // their header names ("" without a header)
  // A remark for the user, empty when none: a header line with a field that reads as a
  // number ("FILE: line 1 is read as a header (t, 1, 2)").
  std::string note;
};

// Reads the numbers of `in` as one matrix: a row per line, a column per field, or only the
// columns `picks` selects (in that order; null: every column). No lines of numbers is the
// 0xN (or 0x0) array. Throws InputError naming `name`, and the line, column and field of a
// fault; an unknown name, a column out of range or one selected twice names the item.
Value readTable(std::istream& in, const std::string& name,
                const std::vector<ColumnPick>* picks = nullptr, TableInfo* info = nullptr);

// readTable of every column.
inline Value readNumbers(std::istream& in, const std::string& name) {
  return readTable(in, name);
}

// One number of such a file, without blanks: real (`3`, `-2.5e-3`, `Inf`, `-infinity`,
// `NaN`, `nan(1)`), imaginary
// (`4i`, `-2.5e-3j`) or complex (`3+4i`, `1e3-2j`). False when `token` is none of these.
bool parseNumber(std::string_view token, double& re, double& im);

}  // namespace mexcall
