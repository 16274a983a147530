// mexcall end to end: runs the built executable (with the sinusfit module beside it) on a
// table of command lines and checks stdout, the exit status and the lines of stderr.
#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cmath>
#include <complex>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#if !defined(_WIN32)
extern char** environ;
#endif

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

#if defined(_WIN32)
// One argument of a Windows command line, quoted so that the C runtime's parser gives it back.
std::wstring quoted(const std::string& arg) {
  std::wstring w(arg.size(), L'\0');
  w.resize(static_cast<std::size_t>(MultiByteToWideChar(
      CP_UTF8, 0, arg.data(), static_cast<int>(arg.size()), w.data(), static_cast<int>(w.size()))));
  std::wstring q = L"\"";
  std::size_t slashes = 0;
  for (wchar_t c : w) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    q.append(c == L'"' ? 2 * slashes + 1 : slashes, L'\\');
    slashes = 0;
    q += c;
  }
  q.append(2 * slashes, L'\\');
  return q + L"\"";
}

HANDLE inheritable(const fs::path& path, bool write) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return CreateFileW(path.wstring().c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                     write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}
#endif

// Runs mexcall with `args`, `input` on its standard input; stdout and stderr go to files so
// that neither pipe can fill up and stall the child.
Outcome mexcall(const std::vector<std::string>& args, const std::string& input = "") {
#if defined(_WIN32)
  static int runs = 0;
  const fs::path dir =
      fs::temp_directory_path() /
      ("mexcall_cli_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(++runs));
  fs::create_directories(dir);
#else
  std::string dirTemplate = (fs::temp_directory_path() / "mexcall_cli_XXXXXX").string();
  const fs::path dir = mkdtemp(dirTemplate.data());
#endif
  const fs::path in = dir / "in", out = dir / "out", err = dir / "err";
  std::ofstream(in, std::ios::binary) << input;

  Outcome run;
#if defined(_WIN32)
  const fs::path program = fs::absolute(MEXCALL_PATH);
  std::wstring line = quoted(program.string());
  for (const std::string& a : args) line += L" " + quoted(a);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inheritable(in, false);
  startup.hStdOutput = inheritable(out, true);
  startup.hStdError = inheritable(err, true);
  PROCESS_INFORMATION process{};
  if (CreateProcessW(program.wstring().c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                     nullptr, &startup, &process)) {
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    if (GetExitCodeProcess(process.hProcess, &code)) run.status = static_cast<int>(code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  for (HANDLE h : {startup.hStdInput, startup.hStdOutput, startup.hStdError}) CloseHandle(h);
#else
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> words{MEXCALL_PATH};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int wait = 0;
  if (posix_spawn(&pid, MEXCALL_PATH, &actions, nullptr, argv.data(), environ) == 0 &&
      waitpid(pid, &wait, 0) == pid && WIFEXITED(wait))
    run.status = WEXITSTATUS(wait);
  posix_spawn_file_actions_destroy(&actions);
#endif
  run.out = slurp(out);
  run.err = slurp(err);
  fs::remove_all(dir);
  return run;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

const std::string kUsageLine =
    "usage: mexcall [--module PATH] [--nargout N] [--format short|long|json] FUNCTION [ARG ...]";

std::string longNumber(double x) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.17g", x);
  return buffer;
}

struct Case {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::vector<std::string> err;  // stderr starts with these lines; a usage fault adds the usage
  std::string input = "";
};

TEST(MexcallCli, CommandTable) {
  const std::string notPeriodic =
      "warning: \"target\" does not contain an integral number of periods.";
  const std::string sampled = "This demo function does not work with sampled signals!";
  const std::string tooMany =
      "error: Run-time Error: File: sinusfit Line: 1 Column: 1 The "
      "function \"sinusfit\" was called with more than the declared "
      "number of ";
  const Case cases[] = {
      // The worked cases of sinusfit and angle.
      {{"sinusfit", "3*cos(pi/4*(0:7)+0.5)", "0:7", "pi/4"}, 0, "ans1 = 3\nans2 = 0.5\n", {}},
      {{"sinusfit", "3*cos(pi/4*(0:9)+0.5)", "0:9", "pi/4"},
       0,
       "ans1 = 2.939\nans2 = 0.35848\n",
       {notPeriodic}},
      {{"sinusfit", "[0 1 0 -1]", "[0 1 2 3]", "pi/2"}, 0, "ans1 = 1\nans2 = -1.5708\n", {}},
      {{"sinusfit", "[0 1 0 -1]", "[0 0.5 1 1.5]", "pi/2"}, 1, "", {"error: " + sampled}},
      {{"--nargout", "1", "sinusfit", "[0 1 0 -1]", "0:3", "pi/2"}, 0, "ans1 = 1\n", {}},
      {{"angle", "[1+1i, -1, -2i]"}, 0, "ans1 =\n   0.7854   3.1416  -1.5708\n", {}},
      {{"angle", "[1+1i; -1]"}, 0, "ans1 =\n  0.7854\n  3.1416\n", {}},
      {{"--format", "long", "angle", "1+1i"},
       0,
       "ans1 = " + longNumber(std::atan2(1.0, 1.0)) + "\n",
       {}},
      {{"angle", "-2.5e-3"}, 0, "ans1 = 3.1416\n", {}},  // ARGs may start with '-'
      {{"--", "angle", "-1"}, 0, "ans1 = 3.1416\n", {}},
      {{"angle", "@-"}, 0, "ans1 =\n       0  3.1416\n", {}, "# two samples\n1 -1\n"},
      // More inputs or outputs than declared reach the module, which refuses them.
      {{"--nargout", "3", "sinusfit", "1", "1", "1"}, 1, "", {tooMany + "outputs (2)."}},
      {{"sinusfit", "1", "2", "3", "4"}, 1, "", {tooMany + "inputs (3)."}},
      {{"--nargout", "2", "angle", "1"},
       1,
       "",
       {"error: Run-time Error: File: angle Line: 1 Column: 1 The function \"angle\" was called "
        "with more than the declared number of outputs (1)."}},
      // JSON: one object on stdout, also for an error; usage faults stay on stderr.
      {{"--format", "json", "sinusfit", "[0 1 0 -1]", "[0 0.5 1 1.5]", "pi/2"},
       1,
       R"({"function":"sinusfit","nargout":2,"outputs":[],"warnings":[],"error":")" + sampled +
           "\"}\n",
       {}},
      {{"--format=json", "angle", "[-1 1]"},
       0,
       R"({"function":"angle","nargout":1,"outputs":[{"class":"double","size":[1,2],"real":[)" +
           nlohmann::json(std::numbers::pi).dump() +
           R"(,0.0],"imag":null}],"warnings":[],"error":null})" + "\n",
       {}},
      {{"--format", "json", "nosuch"},
       2,
       "",
       {"mexcall: unknown function 'nosuch'; the module has: sinusfit, angle", kUsageLine}},
      // The table, help and version.
      {{"--list"},
       0,
       "FUNCTION  INPUTS  OUTPUTS\nsinusfit       3        2\nangle          1        1\n",
       {}},
      {{"--version"}, 0, "mexcall " MEXCALL_VERSION "\n", {}},
      // Usage faults and bad arguments: exit 2, the message, then the usage.
      {{}, 2, "", {"mexcall: no FUNCTION given", kUsageLine}},
      {{"nosuch", "1"},
       2,
       "",
       {"mexcall: unknown function 'nosuch'; the module has: sinusfit, angle", kUsageLine}},
      {{"--list", "angle"}, 2, "", {"mexcall: --list takes no FUNCTION", kUsageLine}},
      {{"--bogus", "angle", "1"}, 2, "", {"mexcall: unknown option '--bogus'", kUsageLine}},
      {{"--format", "xml", "angle", "1"},
       2,
       "",
       {"mexcall: --format: xml not in {short,long,json}", kUsageLine}},
      {{"--nargout", "-1", "angle", "1"},
       2,
       "",
       {"mexcall: --nargout: must not be negative", kUsageLine}},
      {{"sinusfit", "1", "0:0.5:", "1"},
       2,
       "",
       {"mexcall: argument 2: column 7: unexpected end of expression", "  0:0.5:", "        ^",
        kUsageLine}},
      {{"angle", "[1 2] * [3 4]"},
       2,
       "",
       {"mexcall: argument 1: column 7: '*' needs a scalar on one side, not 1x2 and 1x2; use "
        "'.*' for an element-wise product",
        "  [1 2] * [3 4]", "        ^", kUsageLine}},
      {{"angle", "@-"},
       2,
       "",
       {"mexcall: argument 1: <stdin>:2:3: more numbers than the 1 on line 1", kUsageLine},
       "1\n2 3\n"},
      {{"angle", "@-", "@-"},
       2,
       "",
       {"mexcall: argument 2: standard input ('@-') can be read only once", kUsageLine}},
      {{"angle", "@/nonexistent.txt"},
       2,
       "",
       {"mexcall: argument 1: /nonexistent.txt: cannot open: No such file or directory",
        kUsageLine}},
  };
  for (const Case& c : cases) {
    std::string command = "mexcall";
    for (const std::string& a : c.args) command += " '" + a + "'";
    SCOPED_TRACE(command);
    Outcome run = mexcall(c.args, c.input);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    std::vector<std::string> err = lines(run.err);
    std::vector<std::string> expected = c.err;
    if (c.status == 2) {  // the usage follows the message
      ASSERT_GE(err.size(), 3u);
      EXPECT_EQ(err[err.size() - 3], kUsageLine);
      expected.pop_back();
      err.resize(err.size() - 3);
    }
    EXPECT_EQ(err, expected);
  }
}

TEST(MexcallCli, HelpAndUnloadableModule) {
  Outcome help = mexcall({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(lines(help.out).at(0), kUsageLine);
  EXPECT_EQ(help.err, "");

  // A module that cannot be loaded is a usage fault reported with the loader's message.
  Outcome missing = mexcall({"--module", "/nonexistent/module.so", "angle", "1"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("/nonexistent/module.so"), std::string::npos) << missing.err;
}

// The amplitude and phase sinusfit reports, against the sum computed here.
TEST(MexcallCli, JsonFitMatchesTheDirectSum) {
  struct Fit {
    std::vector<std::string> args;
    std::vector<double> target, support;
    double frq;
    bool warns;
  };
  std::vector<double> s8, s10, t8, t10;
  for (int k = 0; k < 10; ++k) {
    double t = 3 * std::cos(std::numbers::pi / 4 * k + 0.5);
    (k < 8 ? s8 : s10).push_back(k);
    (k < 8 ? t8 : t10).push_back(t);
  }
  s10.insert(s10.begin(), s8.begin(), s8.end());
  t10.insert(t10.begin(), t8.begin(), t8.end());
  const Fit fits[] = {
      {{"3*cos(pi/4*(0:7)+0.5)", "0:7", "pi/4"}, t8, s8, std::numbers::pi / 4, false},
      {{"3*cos(pi/4*(0:9)+0.5)", "0:9", "pi/4"}, t10, s10, std::numbers::pi / 4, true},
      {{"[0 1 0 -1]", "[0 1 2 3]", "pi/2"},
       {0, 1, 0, -1},
       {0, 1, 2, 3},
       std::numbers::pi / 2,
       false},
  };
  for (const Fit& f : fits) {
    std::vector<std::string> args{"--format", "json", "sinusfit"};
    args.insert(args.end(), f.args.begin(), f.args.end());
    SCOPED_TRACE(f.args[0]);
    Outcome run = mexcall(args);
    ASSERT_EQ(run.status, 0) << run.err;
    auto j = nlohmann::json::parse(run.out);

    std::complex<double> c = 0;
    for (std::size_t k = 0; k < f.target.size(); ++k)
      c += f.target[k] * std::exp(std::complex<double>(0, -f.frq * f.support[k]));
    double amplitude = 2 * std::abs(c) / static_cast<double>(f.target.size());
    double phase = std::atan2(c.imag(), c.real());
    ASSERT_EQ(j["outputs"].size(), 2u);
    EXPECT_NEAR(j["outputs"][0]["real"][0].get<double>(), amplitude, 1e-12);
    EXPECT_NEAR(j["outputs"][1]["real"][0].get<double>(), phase, 1e-12);
    EXPECT_EQ(j["warnings"].size(), f.warns ? 1u : 0u);
    EXPECT_TRUE(j["error"].is_null());
  }
}

// The example signal: its generator's amplitude and phase come back from the file.
TEST(MexcallCli, ExampleSignal) {
  const fs::path signal = fs::path(EXAMPLES_DIR) / "hum.txt";
  Outcome run =
      mexcall({"--format", "json", "sinusfit", "@" + signal.string(), "0:999", "2*pi*50/1000"});
  ASSERT_EQ(run.status, 0) << run.err;
  auto j = nlohmann::json::parse(run.out);
  EXPECT_NEAR(j["outputs"][0]["real"][0].get<double>(), 1.5, 0.01);
  EXPECT_NEAR(j["outputs"][1]["real"][0].get<double>(), 0.6, 0.01);
}

}  // namespace
