// Reading mexcall's command-line arguments: `@FILE` and `@-` read a numeric file (numfile.h),
// anything else is an expression of the argument language (expr.h). This is the one place
// where mexcall opens a data file or reads standard input.
#pragma once

#include <istream>
#include <string>
#include <string_view>

#include "platform/mexcall/numfile.h"
#include "platform/mexcall/value.h"

namespace mexcall {

// Where an argument's value came from, for messages that name it.
struct Origin {
  std::string file;       // empty: the argument is an expression; "<stdin>" for standard input
  bool selected = false;  // columns were selected with `@FILE:SEL`
  TableInfo table;
};

// True for `@-` and `@-:SEL`, the arguments that read standard input.
bool readsStandardInput(std::string_view arg);

// Evaluates a command-line argument: `@FILE` reads a numeric file (readTable), `@-` reads
// `standardInput`, anything else is an expression. `@FILE:SEL` and `@-:SEL` read the columns
// SEL selects (parseSelector), except that an argument naming an existing file reads that
// file whole, so that names with colons still work. FILE is UTF-8, also on Windows. An
// expression that is a range comes back as one (see evaluate).
Value readArgument(std::string_view arg, std::istream& standardInput, Origin* origin = nullptr);

// The process's standard input as a stream that reports a failed read (a directory, a closed
// descriptor, an unreadable device) as an error of the stream, as a file stream does, instead
// of as the end of the data.
std::istream& standardInput();

}  // namespace mexcall
