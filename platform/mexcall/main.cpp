// mexcall: calls one function of a module from the command line and prints what it returns.
#include <unistd.h>

#if !defined(_WIN32)
#include <sys/auxv.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h.
#include <shellapi.h>
#endif

#include "platform/common/utf.h"
#include "platform/host/mexhost.h"
#include "platform/mexcall/argument.h"
#include "platform/mexcall/format.h"
#include "platform/mexcall/self.h"

namespace {

using mexcall::sizeText;
using mexcall::Value;

constexpr const char* kUsage =
    "usage: mexcall [--module PATH] [--nargout N] [--format short|long|json]\n"
    "               [--warnings on|off|error] [--each-column K] [--threads N] FUNCTION [ARG ...]\n"
    "       mexcall [--module PATH] --list\n"
    "       mexcall --help | --version\n";

constexpr const char* kHelp = R"(
Calls FUNCTION of a module with the ARGs and prints its outputs.

Options (before FUNCTION; everything after FUNCTION is an ARG):
  --module PATH      the module to load (default: the sinusfit module installed beside mexcall)
  --nargout N        how many outputs to ask for (default: the function's declared count)
  --format FORMAT    short (5 significant digits, the default), long (17) or json
  --warnings MODE    on (print them, the default), off (drop them) or error (the first one
                     ends the call as an error)
  --each-column K    call FUNCTION once for each column of ARG K (counting from 1), the other
                     ARGs the same each time; every output must be 1x1, and output N is
                     printed as one row ansN with an element per column
  --threads N        worker threads the runtime may use for one call, 1 to 1024
  --list             print the module's functions with their declared inputs and outputs
  --help             print this text
  --version          print the version

Each ARG is an expression giving a 2-D array:
  3  -2.5e-3  .5  Inf  NaN  pi  eps  2i  3+4i  i  j       numbers
  [1 2 3]  [1, 2; 3, 4]  [0:3, 10]  []                    matrices (blanks or commas
                                                          separate elements: [1 -2] is two)
  a:b  a:step:b                                           ranges
  + - .* ./ .^  (and * / ^ with scalars)  ' .'  ( )       arithmetic, transposes
  sin cos exp sqrt abs real imag conj floor round         functions of one argument
  'text'  ('' is a quote)                                 characters
  @FILE  @-                                               numbers from a file or from
                                                          standard input: a row per line
  @FILE:SEL  @-:SEL                                       the columns SEL selects

Files: fields separated by commas, tabs, semicolons or blanks (found from the first line),
quoted as in CSV ("..."); `#` and `%` start comments; a UTF-8 byte-order mark and LF, CR LF
or CR line ends are accepted (UTF-16 is not: save such a file as UTF-8). Infinities and NaNs
may be written in any case, signed: inf, -Infinity, NAN, nan(ind). The first line is a header
when one of its fields is not a number (a note says so when another field is one); a header
keeps its first 65,536 names. SEL is a comma-separated list of column numbers (from 1),
header names, or "NAMES" in double quotes: @sig.csv:2  @sig.csv:a,b  @sig.csv:'"x, y"'. An
argument that names an existing file reads it whole, colons and all.
Quote ARGs for the shell: mexcall sinusfit '3*cos(pi/4*(0:7)+0.5)' '0:7' 'pi/4'
Every channel of a CSV: mexcall --each-column 1 sinusfit @sig.csv:2,3 0:9999 '2*pi*50/1000'

Exit status: 0 success (warnings allowed), 1 the call raised an error, 2 bad usage, a bad
argument or a module that cannot be loaded, 3 the output could not be written.
)";

// The module's refusal of positions that are not whole numbers, and the note that follows it.
constexpr std::string_view kSampledSignal =
    "This demo function does not work with sampled signals!";
constexpr const char* kWholePositions =
    "positions must be whole sample indices (0, 1, 2, ...), not times; for times in seconds use "
    "sinusfit --time";

// Bad usage or a bad argument: exit status 2, the message and the usage text.
class BadUsage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Options {
  std::string module;
  int nargout = -1;  // -1: the declared count
  std::string format = "short";
  std::string warnings = "on";
  std::size_t eachColumn = 0;  // 0: one call
  int threads = 0;             // 0: the runtime's own choice
  bool list = false;
  bool help = false;
  bool version = false;
  std::vector<std::string> command;  // FUNCTION ARG...
};

// A decimal count from `low` to `high`, for the option `name`.
long long countOption(const std::string& name, const std::string& text, long long low,
                      long long high) {
  bool digits = !text.empty() && text.size() <= 10 &&
                std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  long long n = digits ? std::stoll(text) : -1;
  if (n < low || n > high)
    throw BadUsage(name + ": must be a whole number from " + std::to_string(low) + " to " +
                   std::to_string(high) + ", not '" + text + "'");
  return n;
}

Options parseOptions(int argc, char** argv) {
  Options o;
  CLI::App app("mexcall");
  app.set_help_flag();   // --help prints kHelp instead of the generated text
  app.prefix_command();  // stop at FUNCTION: ARGs such as -2.5e-3 are not options
  std::string nargout, eachColumn, threads;
  app.add_option("--module", o.module);
  app.add_option("--nargout", nargout);
  app.add_option("--format", o.format)->check(CLI::IsMember({"short", "long", "json"}));
  app.add_option("--warnings", o.warnings)->check(CLI::IsMember({"on", "off", "error"}));
  app.add_option("--each-column", eachColumn);
  app.add_option("--threads", threads);
  app.add_flag("--list", o.list);
  app.add_flag("-h,--help", o.help);
  app.add_flag("--version", o.version);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    throw BadUsage(e.what());
  }
  if (app.count("--nargout"))
    o.nargout = static_cast<int>(countOption("--nargout", nargout, 0, INT32_MAX));
  if (app.count("--each-column"))
    o.eachColumn = static_cast<std::size_t>(countOption("--each-column", eachColumn, 1, INT32_MAX));
  static_assert(mexhost::maxThreads == 1024, "the help text names the bound of --threads");
  if (app.count("--threads")) {
    bool digits =
        !threads.empty() && threads.size() <= 10 &&
        std::all_of(threads.begin(), threads.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || !mexhost::isThreadCount(std::stod(threads)))
      throw BadUsage("--threads: " + mexhost::threadCountRule() + ", not '" + threads + "'");
    o.threads = std::stoi(threads);
  }
  o.command = app.remaining();
  if (!o.command.empty() && o.command[0] == "--") o.command.erase(o.command.begin());
  return o;
}

// The sinusfit module beside the executable: in the build tree or the install tree.
#if defined(_WIN32)
// On Windows the module and every DLL sit beside the executable, built or installed.
std::string defaultModule() {
  std::error_code ec;
  std::wstring self(32768, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  std::filesystem::path path = std::filesystem::path(self).parent_path() / L"sinusfit.dll";
  if (std::filesystem::exists(path, ec)) return utf::fromWide(path.wstring());
  throw BadUsage("no sinusfit module beside mexcall (looked for " + utf::fromWide(path.wstring()) +
                 "); name one with --module PATH");
}
#else
std::string defaultModule() {
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  const char* execName = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  std::optional<std::filesystem::path> bin = mexcall::executableFolder(exe, execName);
  if (!bin)
    throw BadUsage(std::string("cannot find the sinusfit module beside mexcall: /proc/self/exe "
                               "cannot be read and mexcall was started as '") +
                   (execName ? execName : "") +
                   "', not by an absolute path; name the module with --module PATH");
  const std::filesystem::path candidates[] = {
      *bin / "../lib/sinusfit.so", *bin / ".." / MEXCALL_INSTALL_LIBDIR / "sinusfit/sinusfit.so"};
  for (const auto& path : candidates)
    if (std::filesystem::exists(path, ec)) return path.lexically_normal().string();
  throw BadUsage("no sinusfit module beside mexcall (looked for " +
                 candidates[0].lexically_normal().string() + " and " +
                 candidates[1].lexically_normal().string() + "); name one with --module PATH");
}
#endif

void printList(const mexhost::Module& module, bool json) {
  if (json) {
    nlohmann::ordered_json j{{"module", module.path()},
                             {"functions", nlohmann::ordered_json::array()}};
    for (const auto& f : module.functions())
      j["functions"].push_back(
          {{"name", f.name}, {"inputs", f.maxInputs}, {"outputs", f.maxOutputs}});
    std::cout << mexcall::dumpJson(j) << "\n";
    return;
  }
  int width = 8;
  for (const auto& f : module.functions()) width = std::max(width, static_cast<int>(f.name.size()));
  std::printf("%-*s  INPUTS  OUTPUTS\n", width, "FUNCTION");
  for (const auto& f : module.functions())
    std::printf("%-*s  %6d  %7d\n", width, f.name.c_str(), f.maxInputs, f.maxOutputs);
}

std::string functionNames(const mexhost::Module& module) {
  std::string names;
  for (const auto& f : module.functions()) names += (names.empty() ? "" : ", ") + f.name;
  return names;
}

// The argument once more with a caret under `column`, for a fault inside an expression.
std::string pointAt(std::string arg, std::size_t column) {
  for (char& c : arg)
    if (c == '\n' || c == '\t') c = ' ';
  return "\n  " + arg + "\n  " + std::string(column ? column - 1 : 0, ' ') + "^";
}

struct Argument {
  std::string text;
  Value value;
  mexcall::Origin origin;
};

std::vector<Argument> readArguments(const std::vector<std::string>& args) {
  std::vector<Argument> values;
  bool stdinUsed = false;
  for (std::size_t k = 0; k < args.size(); ++k) {
    std::string where = "argument " + std::to_string(k + 1) + ": ";
    if (mexcall::readsStandardInput(args[k]) && std::exchange(stdinUsed, true))
      throw BadUsage(where + "standard input ('@-') can be read only once");
    try {
      Argument a{args[k], {}, {}};
      a.value = mexcall::readArgument(args[k], mexcall::standardInput(), &a.origin);
      if (!a.origin.table.note.empty()) std::cerr << "note: " << a.origin.table.note << "\n";
      values.push_back(std::move(a));
    } catch (const mexcall::InputError& e) {
      bool inText = e.where().file.empty() && e.where().column > 0;
      std::string hint = args[k].starts_with("--") ? " (options go before FUNCTION)" : "";
      throw BadUsage(where + e.what() + hint + (inText ? pointAt(args[k], e.where().column) : ""));
    }
  }
  return values;
}

// "columns 2 (a) and 3 (b) of sig.csv", "sig.csv", "column 1 of <stdin>", "0:9999".
std::string originText(const Argument& a, std::size_t onlyColumn) {
  const mexcall::Origin& o = a.origin;
  if (o.file.empty()) return a.text.size() > 40 ? a.text.substr(0, 37) + "..." : a.text;
  std::vector<std::string> columns;
  for (std::size_t k = 0; k < o.table.columns.size(); ++k) {
    if (onlyColumn && k + 1 != onlyColumn) continue;
    std::string c = std::to_string(o.table.columns[k]);
    if (!o.table.columnNames[k].empty()) c += " (" + o.table.columnNames[k] + ")";
    columns.push_back(c);
  }
  if (!o.selected && !onlyColumn) return o.file;
  std::string list;
  for (std::size_t k = 0; k < columns.size(); ++k)
    list += (k == 0 ? "" : k + 1 == columns.size() ? " and " : ", ") + columns[k];
  return (columns.size() == 1 ? "column " : "columns ") + list + " of " + o.file;
}

// The elements of a value, or of one of its columns, without a copy.
struct ValueView {
  bool text = false;
  std::size_t rows = 0, cols = 0;
  const double* re = nullptr;
  const double* im = nullptr;  // null: real
  const char16_t* chars = nullptr;
};

ValueView viewOf(const Value& v) {
  ValueView view;
  view.text = v.kind == Value::Kind::Char;
  view.rows = v.rows;
  view.cols = v.cols;
  view.re = v.re.data();
  view.im = v.isComplex() ? v.im.data() : nullptr;
  view.chars = v.chars.data();
  return view;
}

ValueView columnOf(const Value& v, std::size_t c) {
  ValueView column = viewOf(v);
  column.cols = 1;
  if (v.rows == 0) return column;  // no element to point at
  std::size_t at = c * v.rows;
  if (column.text) {
    column.chars += at;
  } else {
    column.re += at;
  }
  if (column.im) column.im += at;
  return column;
}

ArrayHandle toArray(const ValueView& v) {
  static const double kNoDouble = 0;
  static const char16_t kNoChar = 0;
  std::size_t n = v.rows * v.cols;
  if (v.text) return mexhost::makeChars(v.rows, v.cols, n ? v.chars : &kNoChar);
  const double* re = n ? v.re : &kNoDouble;
  if (v.im) return mexhost::makeComplex(v.rows, v.cols, re, v.im);
  return mexhost::makeReal(v.rows, v.cols, re);
}

ArrayHandle toArray(const Value& v) {
  if (v.range) return mexhost::makeRange(v.rangeFirst, v.rangeStep, v.cols);
  return toArray(viewOf(v));
}

// Column `c` of `v` as an array.
ArrayHandle columnArray(const Value& v, std::size_t c) {
  return toArray(columnOf(v, c));
}

Value fromArray(ArrayHandle array) {
  if (!array) return Value::uninitialized();
  mexhost::ArrayView a = mexhost::view(array);
  std::size_t n = a.rows * a.cols;
  if (a.classId == ClassDouble) {
    Value v = Value::real(a.rows, a.cols,
                          n ? std::vector<double>(a.re, a.re + n) : std::vector<double>{});
    if (a.im && n) v.im.assign(a.im, a.im + n);
    return v;
  }
  if (a.classId == ClassChar)
    return Value::text(a.rows, a.cols, n ? std::u16string(a.chars, n) : std::u16string());
  if (a.classId == ClassUninitialized) return Value::uninitialized();
  Value other;
  other.kind = Value::Kind::Other;
  other.classId = a.classId;
  return other;
}

// What the calls gave, with the column of each warning and of the error in --each-column.
struct Outcome {
  mexcall::CallReport report;
  std::vector<std::size_t> warningColumns;
  std::size_t errorColumn = 0;
  std::string errorId;
};

// Applies --warnings to one call's warnings; true when the first one became the error.
bool takeWarnings(const mexhost::CallResult& result, const std::string& mode, std::size_t column,
                  Outcome& out) {
  if (mode == "off") return false;
  if (mode == "error" && !result.warnings.empty()) {
    out.report.error = result.warnings[0].message;
    out.errorId = result.warnings[0].id;
    out.errorColumn = column;
    return true;
  }
  for (const auto& w : result.warnings) {
    out.report.warnings.push_back(w.message);
    out.warningColumns.push_back(column);
  }
  return false;
}

// The one step after each call: its outputs kept in `outputs` (so that they are destroyed
// however this ends), --warnings applied, and the error taken. True when the call succeeded.
bool takeResult(mexhost::CallResult& result, const Options& o, std::size_t column, Outcome& out,
                mexhost::OwnedArrays& outputs) {
  outputs = mexhost::OwnedArrays(std::move(result.outputs));  // kept without a copy that could fail
  if (takeWarnings(result, o.warnings, column, out)) return false;
  if (!result.error) return true;
  out.report.error = result.error->message;
  out.errorId = result.error->id;
  out.errorColumn = column;
  return false;
}

Outcome callOnce(mexhost::Module& module, const Options& o, int nargout,
                 std::span<const ArrayHandle> inputs) {
  Outcome out;
  mexhost::CallResult result = module.call(o.command[0], nargout, inputs);
  mexhost::OwnedArrays outputs;
  if (!takeResult(result, o, 0, out, outputs)) return out;
  for (ArrayHandle a : outputs.handles()) out.report.outputs.push_back(fromArray(a));
  return out;
}

// --each-column: a call per column of argument `k` (0-based), each output gathered into a row.
// With --nargout 0 the first output is gathered as a plain call prints it, unless no column
// assigns it.
Outcome callEachColumn(mexhost::Module& module, const Options& o, int nargout,
                       std::span<const ArrayHandle> given, const Value& swept) {
  std::vector<ArrayHandle> inputs(given.begin(), given.end());
  Outcome out;
  std::vector<std::vector<Value>> rows(static_cast<std::size_t>(std::max(nargout, 1)));
  bool optional = nargout == 0;  // output 1 may stay unassigned in every column
  std::size_t k = o.eachColumn - 1;
  for (std::size_t c = 0; c < swept.cols; ++c) {
    mexhost::OwnedArray column(columnArray(swept, c));
    inputs[k] = column.get();
    mexhost::CallResult result = module.call(o.command[0], nargout, inputs);
    mexhost::OwnedArrays outputs;
    if (!takeResult(result, o, c + 1, out, outputs)) return out;
    for (std::size_t j = 0; j < rows.size(); ++j) {
      Value v = j < outputs.size() ? fromArray(outputs[j]) : Value::uninitialized();
      bool scalar = (v.kind == Value::Kind::Double || v.kind == Value::Kind::Char) && v.isScalar();
      if (optional && v.kind == Value::Kind::Uninitialized && rows[j].empty()) {
        if (c + 1 == swept.cols) rows.clear();  // assigned in no column: nothing to print
        continue;
      }
      if (rows[j].size() != c)
        throw BadUsage("--each-column: output " + std::to_string(j + 1) +
                       " is assigned in column " + std::to_string(c + 1) + " but not in column 1");
      if (!scalar)
        throw BadUsage("--each-column: output " + std::to_string(j + 1) + " of column " +
                       std::to_string(c + 1) + " is " +
                       (v.kind == Value::Kind::Uninitialized ? "not assigned" : sizeText(v)) +
                       "; with --each-column every output must be 1x1");
      if (!rows[j].empty() && rows[j][0].kind != v.kind)
        throw BadUsage("--each-column: output " + std::to_string(j + 1) +
                       " is text in one column and a number in another");
      rows[j].push_back(std::move(v));
    }
  }
  for (const auto& row : rows) {
    std::size_t n = row.size();
    if (!row.empty() && row[0].kind == Value::Kind::Char) {
      std::u16string text;
      for (const Value& v : row) text += v.chars;
      out.report.outputs.push_back(Value::text(1, n, std::move(text)));
      continue;
    }
    Value gathered = Value::complex(1, n, std::vector<double>(n), std::vector<double>(n));
    for (std::size_t c = 0; c < n; ++c) {
      gathered.re[c] = row[c].re[0];
      gathered.im[c] = row[c].isComplex() ? row[c].im[0] : 0;
    }
    mexcall::dropZeroImag(gathered);
    out.report.outputs.push_back(std::move(gathered));
  }
  return out;
}

// Prints what the calls gave; returns the exit status.
int report(Outcome& r, const Options& o, const std::vector<Argument>& args) {
  if (r.report.error) r.report.outputs.clear();
  bool each = o.eachColumn > 0;
  if (o.format == "json") {
    nlohmann::ordered_json extra = nlohmann::ordered_json::object();
    if (each) {
      extra["warningColumns"] = r.warningColumns;
      extra["errorColumn"] = r.report.error ? nlohmann::ordered_json(r.errorColumn) : nullptr;
    }
    mexcall::printJson(std::cout, r.report, extra);
    std::cout << "\n";
    return r.report.error ? 1 : 0;
  }
  auto column = [&](std::size_t c) { return each ? "column " + std::to_string(c) + ": " : ""; };
  int digits = o.format == "long" ? mexcall::kLongDigits : mexcall::kShortDigits;
  for (std::size_t k = 0; k < r.report.warnings.size(); ++k)
    std::cerr << "warning: " << column(r.warningColumns[k]) << r.report.warnings[k] << "\n";
  for (std::size_t k = 0; k < r.report.outputs.size(); ++k)
    mexcall::printValue(std::cout, "ans" + std::to_string(k + 1), r.report.outputs[k], digits);
  if (!r.report.error) return 0;
  std::cerr << "error: " << column(r.errorColumn) << *r.report.error << "\n";
  // Positions that are not whole numbers: most often times where sample indices belong.
  if (*r.report.error == kSampledSignal) std::cerr << "note: " << kWholePositions << "\n";
  // A size fault: the sizes of the arguments, and where each came from.
  if (r.errorId == "sizeMismatch") {
    for (std::size_t k = 0; k < args.size(); ++k) {
      bool swept = each && k + 1 == o.eachColumn;
      std::string size = swept ? sizeText(args[k].value.rows, 1) : sizeText(args[k].value);
      std::cerr << "note: argument " << k + 1 << " is " << size << ": "
                << originText(args[k], swept ? r.errorColumn : 0) << "\n";
    }
  }
  return 1;
}

int run(const Options& o) {
  if (o.help) {
    std::cout << kUsage << kHelp;
    return 0;
  }
  if (o.version) {
    std::cout << "mexcall " MEXCALL_VERSION "\n";
    return 0;
  }
  if (o.list && !o.command.empty()) throw BadUsage("--list takes no FUNCTION");
  if (!o.list && o.command.empty()) throw BadUsage("no FUNCTION given");
  if (!o.list && o.command[0].starts_with('-'))
    throw BadUsage("unknown option '" + o.command[0] + "'");
  std::size_t argCount = o.list ? 0 : o.command.size() - 1;
  if (o.eachColumn > argCount)
    throw BadUsage("--each-column " + std::to_string(o.eachColumn) + ": there " +
                   (argCount == 1 ? "is 1 ARG" : "are " + std::to_string(argCount) + " ARGs"));
  if (o.threads) mexhost::setThreads(o.threads);

  std::unique_ptr<mexhost::Module> module;
  module = mexhost::Module::load(o.module.empty() ? defaultModule() : o.module);
  if (o.list) {
    printList(*module, o.format == "json");
    return 0;
  }
  const std::string& name = o.command[0];
  const mexhost::FunctionInfo* info = module->find(name);
  if (!info)
    throw BadUsage("unknown function '" + name + "'; the module has: " + functionNames(*module));
  std::vector<Argument> args = readArguments({o.command.begin() + 1, o.command.end()});

  mexhost::OwnedArrays inputs;  // destroyed before the module, which outlives every array
  inputs.reserve(args.size());  // no allocation between making an array and keeping it
  for (const Argument& a : args) inputs.push_back(toArray(a.value));
  if (o.eachColumn) mexcall::store(args[o.eachColumn - 1].value);  // its columns are read
  int nargout = o.nargout >= 0 ? o.nargout : std::max(info->maxOutputs, 0);
  Outcome r = o.eachColumn ? callEachColumn(*module, o, nargout, inputs.handles(),
                                            args[o.eachColumn - 1].value)
                           : callOnce(*module, o, nargout, inputs.handles());
  r.report.function = name;
  r.report.nargout = nargout;
  return report(r, o, args);
}

// Standard output is flushed before the exit status is decided: output that could not be
// written (a full disk, a closed descriptor) is a failure of its own.
int finish(int status) {
  errno = 0;
  std::cout.flush();
  bool flushed = std::fflush(stdout) == 0;
  int error = errno;
  if (flushed && std::cout && !std::ferror(stdout)) return status;
  std::cerr << "mexcall: could not write the output"
            << (error ? std::string(": ") + std::strerror(error) : std::string()) << "\n";
  return 3;
}

// Running out of memory where no handler can catch it (in the static objects of the option
// library, in a destructor) ends the program as it does anywhere else: the message and
// status 1. Installed before any static object of the program is made.
[[noreturn]] void onTerminate() {
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
      static const char text[] = "mexcall: out of memory\n";
      [[maybe_unused]] ssize_t written = write(2, text, sizeof text - 1);
      std::_Exit(1);
    } catch (...) {
    }
  }
  std::abort();
}
__attribute__((constructor(101))) void installTerminateHandler() {
  std::set_terminate(onTerminate);
}

#if defined(_WIN32)
// The command line as Windows keeps it, in UTF-16, converted once to UTF-8: the `argv` of the
// C runtime is in the ANSI code page, which cannot hold most names and texts.
std::vector<std::string> commandLine() {
  int count = 0;
  LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!words) throw std::runtime_error("the command line cannot be read");
  std::vector<std::string> args;
  for (int k = 0; k < count; ++k) args.push_back(utf::fromWide(words[k]));
  LocalFree(words);
  return args;
}
#endif

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
  // The same bytes as everywhere: no CR added before each LF, none taken from input.
  for (FILE* f : {stdin, stdout, stderr}) _setmode(_fileno(f), _O_BINARY);
#else
  mexcall::standardInput();  // holds a closed standard input before any file can take it
#endif
  int status = 1;
  try {
#if defined(_WIN32)
    std::vector<std::string> args = commandLine();
    std::vector<char*> pointers;
    for (std::string& a : args) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    argc = static_cast<int>(args.size());
    argv = pointers.data();
#endif
    status = run(parseOptions(argc, argv));
  } catch (const BadUsage& e) {
    std::cerr << "mexcall: " << e.what() << "\n" << kUsage;
    status = 2;
  } catch (const mexhost::LoadError& e) {  // a module that cannot be used is a usage fault
    std::cerr << "mexcall: " << e.what() << "\n";
    status = 2;
  } catch (const mexhost::UsageError& e) {
    std::cerr << "mexcall: " << e.what() << "\n";
    status = 2;
  } catch (const std::bad_alloc&) {
    std::cerr << "mexcall: out of memory\n";
    status = 1;
  } catch (const std::exception& e) {
    std::cerr << "mexcall: " << e.what() << "\n";
    status = 1;
  }
  return finish(status);
}
