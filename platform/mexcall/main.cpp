// mexcall: calls one function of a module from the command line and prints what it returns.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "platform/host/mexhost.h"
#include "platform/mexcall/expr.h"
#include "platform/mexcall/format.h"

namespace {

using mexcall::Value;

constexpr const char* kUsage =
    "usage: mexcall [--module PATH] [--nargout N] [--format short|long|json] FUNCTION [ARG ...]\n"
    "       mexcall [--module PATH] --list\n"
    "       mexcall --help | --version\n";

constexpr const char* kHelp = R"(
Calls FUNCTION of a module with the ARGs and prints its outputs.

Options (before FUNCTION; everything after FUNCTION is an ARG):
  --module PATH    the module to load (default: the sinusfit module installed beside mexcall)
  --nargout N      how many outputs to ask for (default: the function's declared count)
  --format FORMAT  short (5 significant digits, the default), long (17) or json
  --list           print the module's functions with their declared inputs and outputs
  --help           print this text
  --version        print the version

Each ARG is an expression giving a 2-D array:
  3  -2.5e-3  .5  Inf  NaN  pi  eps  2i  3+4i  i  j       numbers
  [1 2 3]  [1, 2; 3, 4]  [0:3, 10]  []                    matrices (blanks or commas
                                                          separate elements: [1 -2] is two)
  a:b  a:step:b                                           ranges
  + - .* ./ .^  (and * / ^ with scalars)  ' .'  ( )       arithmetic, transposes
  sin cos exp sqrt abs real imag conj floor round         functions of one argument
  'text'  ('' is a quote)                                 characters
  @FILE  @-                                               numbers from a file or stdin,
                                                          one row per line
Quote ARGs for the shell: mexcall sinusfit '3*cos(pi/4*(0:7)+0.5)' '0:7' 'pi/4'

Exit status: 0 success (warnings allowed), 1 the call raised an error, 2 bad usage or a bad
argument.
)";

// Bad usage or a bad argument: exit status 2, the message and the usage text.
class BadUsage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Options {
  std::string module;
  int nargout = -1;  // -1: the declared count
  std::string format = "short";
  bool list = false;
  bool help = false;
  bool version = false;
  std::vector<std::string> command;  // FUNCTION ARG...
};

Options parseOptions(int argc, char** argv) {
  Options o;
  CLI::App app("mexcall");
  app.set_help_flag();   // --help prints kHelp instead of the generated text
  app.prefix_command();  // stop at FUNCTION: ARGs such as -2.5e-3 are not options
  app.add_option("--module", o.module);
  app.add_option("--nargout", o.nargout)
      ->check(CLI::Validator(
          [](const std::string& n) { return n.starts_with('-') ? "must not be negative" : ""; },
          "N"));
  app.add_option("--format", o.format)->check(CLI::IsMember({"short", "long", "json"}));
  app.add_flag("--list", o.list);
  app.add_flag("-h,--help", o.help);
  app.add_flag("--version", o.version);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    throw BadUsage(e.what());
  }
  o.command = app.remaining();
  if (!o.command.empty() && o.command[0] == "--") o.command.erase(o.command.begin());
  return o;
}

// The sinusfit module beside the executable: in the build tree or the install tree.
std::string defaultModule() {
  std::error_code ec;
  std::filesystem::path bin = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  const std::filesystem::path candidates[] = {
      bin / "../lib/sinusfit.so", bin / ".." / MEXCALL_INSTALL_LIBDIR / "sinusfit/sinusfit.so"};
  for (const auto& path : candidates)
    if (std::filesystem::exists(path, ec)) return path.lexically_normal().string();
  throw BadUsage("no sinusfit module beside mexcall (looked for " +
                 candidates[0].lexically_normal().string() + " and " +
                 candidates[1].lexically_normal().string() + "); name one with --module PATH");
}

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

std::vector<Value> readArguments(const std::vector<std::string>& args) {
  std::vector<Value> values;
  bool stdinUsed = false;
  for (std::size_t k = 0; k < args.size(); ++k) {
    std::string where = "argument " + std::to_string(k + 1) + ": ";
    if (args[k] == "@-" && std::exchange(stdinUsed, true))
      throw BadUsage(where + "standard input ('@-') can be read only once");
    try {
      values.push_back(mexcall::readArgument(args[k], std::cin));
    } catch (const mexcall::InputError& e) {
      bool inText = e.where().file.empty() && e.where().column > 0;
      std::string hint = args[k].starts_with("--") ? " (options go before FUNCTION)" : "";
      throw BadUsage(where + e.what() + hint + (inText ? pointAt(args[k], e.where().column) : ""));
    }
  }
  return values;
}

// Host arrays this program made or was handed, destroyed together.
struct Arrays {
  std::vector<ArrayHandle> handles;
  Arrays() = default;
  Arrays(const Arrays&) = delete;
  Arrays& operator=(const Arrays&) = delete;
  ~Arrays() {
    for (ArrayHandle a : handles) mexhost::destroyArray(a);
  }
};

ArrayHandle toArray(const Value& v) {
  static const double kNoDouble = 0;
  static const char16_t kNoChar = 0;
  if (v.kind == Value::Kind::Char)
    return mexhost::makeChars(v.rows, v.cols, v.chars.empty() ? &kNoChar : v.chars.data());
  const double* re = v.re.empty() ? &kNoDouble : v.re.data();
  if (v.isComplex()) return mexhost::makeComplex(v.rows, v.cols, re, v.im.data());
  return mexhost::makeReal(v.rows, v.cols, re);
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

// Prints what the call gave; returns the exit status.
int report(mexcall::CallReport& r, const std::string& format) {
  if (r.error) r.outputs.clear();
  if (format == "json") {
    std::cout << mexcall::dumpJson(mexcall::toJson(r)) << "\n";
    return r.error ? 1 : 0;
  }
  int digits = format == "long" ? mexcall::kLongDigits : mexcall::kShortDigits;
  for (const auto& w : r.warnings) std::cerr << "warning: " << w << "\n";
  for (std::size_t k = 0; k < r.outputs.size(); ++k)
    std::cout << mexcall::formatValue("ans" + std::to_string(k + 1), r.outputs[k], digits);
  if (r.error) std::cerr << "error: " << *r.error << "\n";
  return r.error ? 1 : 0;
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
  std::vector<Value> values = readArguments({o.command.begin() + 1, o.command.end()});

  Arrays inputs, outputs;  // destroyed before the module, which outlives every array
  for (const Value& v : values) inputs.handles.push_back(toArray(v));
  mexcall::CallReport r;
  r.function = name;
  r.nargout = o.nargout >= 0 ? o.nargout : std::max(info->maxOutputs, 0);
  mexhost::CallResult result = module->call(name, r.nargout, inputs.handles);
  outputs.handles = result.outputs;
  for (ArrayHandle a : result.outputs) r.outputs.push_back(fromArray(a));
  for (const auto& w : result.warnings) r.warnings.push_back(w.message);
  if (result.error) r.error = result.error->message;
  return report(r, o.format);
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

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(parseOptions(argc, argv));
  } catch (const BadUsage& e) {
    std::cerr << "mexcall: " << e.what() << "\n" << kUsage;
    return 2;
  } catch (const mexhost::LoadError& e) {  // a module that cannot be used is a usage fault
    std::cerr << "mexcall: " << e.what() << "\n";
    return 2;
  } catch (const mexhost::UsageError& e) {
    std::cerr << "mexcall: " << e.what() << "\n";
    return 2;
  } catch (const std::bad_alloc&) {
    std::cerr << "mexcall: out of memory\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "mexcall: " << e.what() << "\n";
    return 1;
  }
}
