// mexcall end to end: runs the built executable (with the sinusfit module beside it) on a
// table of command lines and checks stdout, the exit status and the lines of stderr.
#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/sanitizer.h"

#if !defined(_WIN32)
extern char** environ;
#endif

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Paths from and to UTF-8, the same on every system (a narrow path on Windows would be ANSI).
fs::path fromUtf8(const std::string& text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}
std::string utf8(const fs::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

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

// A child that has not ended in this time is killed (status -1): a hang fails the test.
constexpr auto kRunLimit = std::chrono::seconds(120);

// Runs `program` (found on PATH) with `args`, `input` on its standard input, in the folder
// `cwd` (when not empty); stdout and stderr go to files so that neither pipe can fill up and
// stall the child. `stdoutPath`, when given, is opened as standard output instead (such as
// /dev/full). `stdinPath`, when given, is opened here and given as standard input instead
// ("" closes it). `peakKiB`, when given, receives the child's peak resident memory.
Outcome spawn(const std::string& program, const std::vector<std::string>& args,
              const std::string& input = "", const char* stdoutPath = nullptr,
              const std::string& cwd = "", const char* stdinPath = nullptr,
              long* peakKiB = nullptr) {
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
  // Windows runs only our own executables here, named by path; the other streams and the
  // peak memory are not used.
  (void)stdoutPath;
  (void)stdinPath;
  (void)peakKiB;
  const fs::path exe = fs::absolute(fromUtf8(program));
  std::wstring line = quoted(utf8(exe));
  for (const std::string& a : args) line += L" " + quoted(a);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inheritable(in, false);
  startup.hStdOutput = inheritable(out, true);
  startup.hStdError = inheritable(err, true);
  PROCESS_INFORMATION process{};
  const std::wstring folder = cwd.empty() ? std::wstring() : fromUtf8(cwd).wstring();
  if (CreateProcessW(exe.wstring().c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                     folder.empty() ? nullptr : folder.c_str(), &startup, &process)) {
    if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(kRunLimit.count() * 1000)) !=
        WAIT_OBJECT_0)
      TerminateProcess(process.hProcess, static_cast<UINT>(-1));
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
  int given = stdinPath && *stdinPath ? open(stdinPath, O_RDONLY) : -1;
  if (!stdinPath) {
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  } else if (given >= 0) {
    posix_spawn_file_actions_adddup2(&actions, given, 0);
  } else {
    posix_spawn_file_actions_addclose(&actions, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 1, stdoutPath ? stdoutPath : out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int wait = 0;
  struct rusage usage {};
  if (posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    auto deadline = std::chrono::steady_clock::now() + kRunLimit;
    pid_t ended = 0;
    while ((ended = wait4(pid, &wait, WNOHANG, &usage)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (ended == 0) {
      kill(pid, SIGKILL);
      ended = wait4(pid, &wait, 0, &usage);
    }
    if (ended == pid && WIFEXITED(wait)) run.status = WEXITSTATUS(wait);
    if (peakKiB) *peakKiB = usage.ru_maxrss;
  }
  posix_spawn_file_actions_destroy(&actions);
  if (given >= 0) close(given);
#endif
  run.out = slurp(out);
  run.err = slurp(err);
  fs::remove_all(dir);
  return run;
}

Outcome mexcall(const std::vector<std::string>& args, const std::string& input = "",
                const char* stdoutPath = nullptr) {
  return spawn(MEXCALL_PATH, args, input, stdoutPath);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

const std::string kUsageLine =
    "usage: mexcall [--module PATH] [--nargout N] [--format short|long|json]";
constexpr std::size_t kUsageLines = 4;

std::string longNumber(double x) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.17g", x);
  return buffer;
}

// After the module's refusal of positions that are not whole numbers.
const std::string kWholeNote =
    "note: positions must be whole sample indices (0, 1, 2, ...), not times; for times in "
    "seconds use sinusfit --time";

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
      {{"sinusfit", "[0 1 0 -1]", "[0 0.5 1 1.5]", "pi/2"},
       1,
       "",
       {"error: " + sampled, kWholeNote}},
      {{"--nargout", "1", "sinusfit", "[0 1 0 -1]", "0:3", "pi/2"}, 0, "ans1 = 1\n", {}},
      {{"angle", "[1+1i, -1, -2i]"}, 0, "ans1 =\n   0.7854   3.1416  -1.5708\n", {}},
      {{"angle", "[1+1i; -1]"}, 0, "ans1 =\n  0.7854\n  3.1416\n", {}},
      {{"--format", "long", "angle", "1+1i"},
       0,
       "ans1 = " + longNumber(std::atan2(1.0, 1.0)) + "\n",
       {}},
      {{"angle", "-2.5e-3"}, 0, "ans1 = 3.1416\n", {}},
      // Range counts are exact past 2^53 and near the largest double.
      {{"angle", "2^53:2^53+2"}, 0, "ans1 =\n  0  0  0\n", {}},
      {{"angle", "1e16:1e16"}, 0, "ans1 = 0\n", {}},
      {{"angle", "-1e308:1e308:1e308"},
       0,
       "ans1 =\n  3.1416       0       0\n",
       {}},  // ARGs may start with '-'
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
       {"mexcall: --nargout: must be a whole number from 0 to 2147483647, not '-1'", kUsageLine}},
      {{"--nargout", "", "angle", "1"},
       2,
       "",
       {"mexcall: --nargout: must be a whole number from 0 to 2147483647, not ''", kUsageLine}},
      {{"--nargout", "1x", "angle", "1"},
       2,
       "",
       {"mexcall: --nargout: must be a whole number from 0 to 2147483647, not '1x'", kUsageLine}},
      // --threads takes a decimal count from 1 to 1024.
      {{"--threads", "2", "angle", "-1"}, 0, "ans1 = 3.1416\n", {}},
      {{"--threads=1024", "angle", "1"}, 0, "ans1 = 0\n", {}},
      {{"--threads", "0", "angle", "1"},
       2,
       "",
       {"mexcall: --threads: must be a whole number from 1 to 1024, not '0'", kUsageLine}},
      {{"--threads", "1025", "angle", "1"},
       2,
       "",
       {"mexcall: --threads: must be a whole number from 1 to 1024, not '1025'", kUsageLine}},
      {{"--threads", "+4", "angle", "1"},
       2,
       "",
       {"mexcall: --threads: must be a whole number from 1 to 1024, not '+4'", kUsageLine}},
      {{"--threads", "", "angle", "1"},
       2,
       "",
       {"mexcall: --threads: must be a whole number from 1 to 1024, not ''", kUsageLine}},
      {{"--warnings", "loud", "angle", "1"},
       2,
       "",
       {"mexcall: --warnings: loud not in {on,off,error}", kUsageLine}},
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
       {"mexcall: argument 1: <stdin>:2:3: more fields than the 1 on line 1", kUsageLine},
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
      if (err.size() < kUsageLines) {
        ADD_FAILURE() << "no usage text: " << run.err;
        continue;
      }
      EXPECT_EQ(err[err.size() - kUsageLines], kUsageLine);
      expected.pop_back();
      err.resize(err.size() - kUsageLines);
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

// A folder of data files for one test, removed with it.
class DataFiles : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(_WIN32)
    static int folders = 0;
    dir_ = fs::temp_directory_path() / ("mexcall_data_" + std::to_string(GetCurrentProcessId()) +
                                        "_" + std::to_string(++folders));
    fs::create_directories(dir_);
#else
    std::string dirTemplate = (fs::temp_directory_path() / "mexcall_data_XXXXXX").string();
    dir_ = mkdtemp(dirTemplate.data());
#endif
  }
  void TearDown() override {
    fs::remove_all(dir_);
  }
  std::string write(const std::string& name, const std::string& text) {
    fs::path p = dir_ / fromUtf8(name);
    std::ofstream(p, std::ios::binary) << text;
    return utf8(p);
  }
  fs::path dir_;
};

// A command line (FILE in an argument or a message stands for a file's path) and what it gives.
struct DataCase {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::vector<std::string> err;  // the lines before the usage, if any
  std::string input = "";
};

std::string withFile(std::string text, const std::string& file) {
  if (std::size_t at = text.find("FILE"); at != std::string::npos) text.replace(at, 4, file);
  return text;
}

void runCases(const std::string& file, const std::vector<DataCase>& cases) {
  for (const DataCase& c : cases) {
    std::vector<std::string> args;
    std::string command = "mexcall";
    for (const std::string& a : c.args) {
      args.push_back(withFile(a, file));
      command += " '" + args.back() + "'";
    }
    SCOPED_TRACE(command);
    Outcome run = mexcall(args, c.input);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    std::vector<std::string> err = lines(run.err);
    if (c.status == 2 && err.size() >= kUsageLines) {
      EXPECT_EQ(err[err.size() - kUsageLines], kUsageLine);
      err.resize(err.size() - kUsageLines);
    }
    std::vector<std::string> expected;
    for (const std::string& e : c.err) expected.push_back(withFile(e, file));
    EXPECT_EQ(err, expected);
  }
}

// With frq 0 a fit gives A = 2|sum|/N and phi = 0 exactly, and warns unless the sum is 0:
// a sums to 0, b to 10, t to 6.
const std::string kChannels = "t,a,b\n0,1,1\n1,-1,2\n2,1,3\n3,-1,4\n";
const std::string kNotPeriodic = "\"target\" does not contain an integral number of periods.";

TEST_F(DataFiles, CsvColumnsBySelector) {
  std::string csv = write("sig.csv", kChannels);
  runCases(
      csv,
      {
          {{"sinusfit", "@FILE:b", "0:3", "0"},
           0,
           "ans1 = 5\nans2 = 0\n",
           {"warning: " + kNotPeriodic}},
          {{"sinusfit", "@FILE:2", "0:3", "0"}, 0, "ans1 = 0\nans2 = 0\n", {}},
          {{"angle", "@FILE:a,1"},
           0,
           "ans1 =\n       0       0\n  3.1416       0\n       0       0\n  3.1416       0\n",
           {}},
          {{"angle", "@-:a"}, 0, "ans1 =\n       0\n  3.1416\n       0\n  3.1416\n", {}, kChannels},
          {{"angle", "@FILE:c"},
           2,
           "",
           {"mexcall: argument 1: FILE: no column is named 'c' (the header has: t, a, b)"}},
          {{"angle", "@FILE:4"},
           2,
           "",
           {"mexcall: argument 1: FILE: column 4 is out of range: the file has 3 columns"}},
          {{"angle", "@FILE:a,2"},
           2,
           "",
           {"mexcall: argument 1: FILE: column 2 is selected twice"}},
          {{"angle", "@FILE:"}, 2, "", {"mexcall: argument 1: FILE: no columns after ':'"}},
      });
  std::string bad = write("bad.csv", "t,a\n0,1\n1,x\n");
  runCases(bad, {{{"angle", "@FILE:a"},
                  2,
                  "",
                  {"mexcall: argument 1: FILE:3:3: field 2 (a): bad number 'x'"}}});
  std::string none = (dir_ / "none.csv").string();
  runCases(none, {{{"angle", "@FILE:2"},
                   2,
                   "",
                   {"mexcall: argument 1: FILE: cannot open: No such file or directory"}}});
}

// A byte-order mark is skipped and a lone CR ends a line, as old exports write them.
TEST_F(DataFiles, ByteOrderMarkAndCarriageReturns) {
  runCases(write("mac.txt", "\xEF\xBB\xBF# exported\r1\r-1\r"),
           {{{"angle", "@FILE"}, 0, "ans1 =\n       0\n  3.1416\n", {}}});
  runCases(write("bom.csv", "\xEF\xBB\xBFt,a\r\n0,-1\r\n"),
           {{{"angle", "@FILE:a"}, 0, "ans1 = 3.1416\n", {}}});
}

// An argument that names an existing file reads it whole, colon and all.
TEST_F(DataFiles, AWholeFileNameWinsOverASelector) {
  std::string plain = write("x", "t,a\n1,-1\n");
#if !defined(_WIN32)  // a Windows file name holds no colon; there the drive's colon is the case
  std::string colon = write("x:2", "-1 1 -1\n");
  runCases(plain, {{{"angle", "@FILE:2"}, 0, "ans1 =\n  3.1416       0  3.1416\n", {}}});
  fs::remove(colon);
#endif
  runCases(plain, {{{"angle", "@FILE:2"}, 0, "ans1 = 3.1416\n", {}}});
}

TEST_F(DataFiles, EachColumnGathersOutputsIntoRows) {
  std::string csv = write("sig.csv", kChannels);
  std::string support = write("support.csv", "0,0\n1,0.5\n2,1\n3,1.5\n");
  std::string sampled = "This demo function does not work with sampled signals!";
  runCases(csv,
           {
               {{"--each-column", "1", "sinusfit", "@FILE:a,b", "0:3", "0"},
                0,
                "ans1 =\n  0  5\nans2 =\n  0  0\n",
                {"warning: column 2: " + kNotPeriodic}},
               {{"--each-column", "1", "--warnings", "off", "sinusfit", "@FILE:a,b,t", "0:3", "0"},
                0,
                "ans1 =\n  0  5  3\nans2 =\n  0  0  0\n",
                {}},
               {{"--each-column", "1", "--warnings", "error", "sinusfit", "@FILE:a,b", "0:3", "0"},
                1,
                "",
                {"error: column 2: " + kNotPeriodic}},
               {{"--each-column", "1", "angle", "[1 -1 -1i]"},
                0,
                "ans1 =\n        0   3.1416  -1.5708\n",
                {}},
               {{"--each-column", "1", "angle", "1:0"}, 0, "ans1 = [](1x0)\n", {}},  // no calls
               // --nargout 0 prints ans1, as a plain call does.
               {{"--each-column", "1", "--nargout", "0", "angle", "[1 -1]"},
                0,
                "ans1 =\n       0  3.1416\n",
                {}},
               {{"--each-column", "1", "angle", "[1 2; 3 4]"},
                2,
                "",
                {"mexcall: --each-column: output 1 of column 1 is 2x1; with --each-column every "
                 "output must be 1x1"}},
               {{"--each-column", "2", "angle", "1"},
                2,
                "",
                {"mexcall: --each-column 2: there is 1 ARG"}},
               {{"--each-column", "0", "angle", "1"},
                2,
                "",
                {"mexcall: --each-column: must be a whole number from 1 to 2147483647, not '0'"}},
           });
  // An error in one column stops the command and names that column.
  runCases(support, {{{"--each-column", "2", "sinusfit", "[1 -1 1 -1]", "@FILE", "0"},
                      1,
                      "",
                      {"error: column 2: " + sampled, kWholeNote}}});

  Outcome json = mexcall(
      {"--format", "json", "--each-column", "1", "sinusfit", "@" + csv + ":a,b,t", "0:3", "0"});
  ASSERT_EQ(json.status, 0) << json.err;
  auto j = nlohmann::json::parse(json.out);
  EXPECT_EQ(j["outputs"][0]["size"], nlohmann::json::parse("[1, 3]"));
  EXPECT_EQ(j["outputs"][0]["real"], nlohmann::json::parse("[0.0, 5.0, 3.0]"));
  EXPECT_EQ(j["warnings"], nlohmann::json({kNotPeriodic, kNotPeriodic}));
  EXPECT_EQ(j["warningColumns"], nlohmann::json::parse("[2, 3]"));
  EXPECT_TRUE(j["errorColumn"].is_null());

  Outcome failed = mexcall(
      {"--format", "json", "--each-column", "2", "sinusfit", "[1 -1 1 -1]", "@" + support, "0"});
  EXPECT_EQ(failed.status, 1);
  auto f = nlohmann::json::parse(failed.out);
  EXPECT_EQ(f["error"], sampled);
  EXPECT_EQ(f["errorColumn"], 2);
  EXPECT_EQ(f["outputs"].size(), 0u);
}

// Every channel of a CSV in one command: A and phi of each against the direct sum.
TEST_F(DataFiles, EachChannelMatchesTheDirectSum) {
  const double w = 2 * std::numbers::pi * 50 / 1000;
  const double amplitude[] = {1.5, 0.25}, phase[] = {0.6, -2.0};
  std::string text = "t,hum,ripple\n";
  std::vector<std::vector<double>> channel(2);
  for (int k = 0; k < 1000; ++k) {
    char row[128];
    double x = amplitude[0] * std::cos(w * k + phase[0]) + 0.1 * std::cos(3 * w * k);
    double y = amplitude[1] * std::cos(w * k + phase[1]) + 0.01;
    std::snprintf(row, sizeof row, "%.3f,%.17g,%.17g\n", k / 1000.0, x, y);
    text += row;
    channel[0].push_back(x);
    channel[1].push_back(y);
  }
  std::string csv = write("sig.csv", text);
  Outcome run = mexcall({"--format", "json", "--each-column", "1", "sinusfit",
                         "@" + csv + ":hum,ripple", "0:999", "2*pi*50/1000"});
  ASSERT_EQ(run.status, 0) << run.err;
  auto j = nlohmann::json::parse(run.out);
  for (int c = 0; c < 2; ++c) {
    std::complex<double> sum = 0;
    for (int k = 0; k < 1000; ++k) sum += channel[c][k] * std::exp(std::complex<double>(0, -w * k));
    EXPECT_NEAR(j["outputs"][0]["real"][c].get<double>(), 2 * std::abs(sum) / 1000, 1e-12);
    EXPECT_NEAR(j["outputs"][1]["real"][c].get<double>(), std::atan2(sum.imag(), sum.real()),
                1e-12);
  }
  EXPECT_EQ(j["warningColumns"], nlohmann::json::parse("[2]"));  // the ripple's offset
}

TEST_F(DataFiles, WarningsOnOffOrError) {
  std::string csv = write("sig.csv", kChannels);
  runCases(
      csv,
      {
          {{"--warnings", "on", "sinusfit", "@FILE:b", "0:3", "0"},
           0,
           "ans1 = 5\nans2 = 0\n",
           {"warning: " + kNotPeriodic}},
          {{"--warnings", "off", "sinusfit", "@FILE:b", "0:3", "0"}, 0, "ans1 = 5\nans2 = 0\n", {}},
          {{"--warnings", "error", "sinusfit", "@FILE:b", "0:3", "0"},
           1,
           "",
           {"error: " + kNotPeriodic}},
          {{"--warnings", "error", "sinusfit", "@FILE:a", "0:3", "0"},
           0,
           "ans1 = 0\nans2 = 0\n",
           {}},
      });
  for (std::string mode : {"off", "error"}) {
    SCOPED_TRACE(mode);
    Outcome run =
        mexcall({"--format", "json", "--warnings", mode, "sinusfit", "@" + csv + ":b", "0:3", "0"});
    auto j = nlohmann::json::parse(run.out);
    EXPECT_EQ(j["warnings"].size(), 0u);
    EXPECT_EQ(run.status, mode == "off" ? 0 : 1);
    EXPECT_EQ(j["error"], mode == "off" ? nlohmann::json() : nlohmann::json(kNotPeriodic));
    EXPECT_EQ(j["outputs"].size(), mode == "off" ? 2u : 0u);
    EXPECT_EQ(run.err, "");
  }
}

// A size fault names, after the runtime's message, each argument's size and origin.
TEST_F(DataFiles, SizeFaultsSayWhereEachArgumentCameFrom) {
  std::string csv = write("sig.csv", kChannels);
  Outcome whole = mexcall({"--warnings", "off", "sinusfit", "@" + csv, "0:3", "0"});
  EXPECT_EQ(whole.status, 1);
  std::vector<std::string> err = lines(whole.err);
  ASSERT_EQ(err.size(), 4u) << whole.err;
  EXPECT_TRUE(err[0].starts_with("error: ")) << err[0];
  EXPECT_EQ(err[1], "note: argument 1 is 4x3: " + csv);
  EXPECT_EQ(err[2], "note: argument 2 is 1x4: 0:3");
  EXPECT_EQ(err[3], "note: argument 3 is 1x1: 0");

  Outcome picked = mexcall({"--warnings", "off", "sinusfit", "@" + csv + ":a,b", "0:3", "0"});
  EXPECT_EQ(lines(picked.err).at(1), "note: argument 1 is 4x2: columns 2 (a) and 3 (b) of " + csv);
  Outcome swept = mexcall({"--each-column", "1", "sinusfit", "@" + csv + ":a,b", "0:4", "0"});
  EXPECT_EQ(swept.status, 1);
  err = lines(swept.err);
  ASSERT_GE(err.size(), 3u) << swept.err;
  EXPECT_TRUE(err[0].starts_with("error: column 1: ")) << err[0];
  EXPECT_EQ(err[1], "note: argument 1 is 4x1: column 2 (a) of " + csv);
  EXPECT_EQ(err[2], "note: argument 2 is 1x5: 0:4");
}

// Output that cannot be written is status 3, with the reason on standard error.
TEST(MexcallCli, AFullDiskIsAFailure) {
#if defined(_WIN32)
  GTEST_SKIP() << "needs /dev/full";
#endif
  const std::vector<std::string> commands[] = {
      {"angle", "1"}, {"--format", "json", "angle", "1:100000"}, {"--help"}, {"--list"}};
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    Outcome run = mexcall(args, "", "/dev/full");
    EXPECT_EQ(run.status, 3);
    EXPECT_NE(run.err.find("mexcall: could not write the output"), std::string::npos) << run.err;
  }
}

// A device or a binary file is refused at its first bytes, not read whole.
TEST(MexcallCli, EndlessAndBinaryInputsAreRefusedEarly) {
  Outcome zero = mexcall({"angle", "@/dev/zero"});
  EXPECT_EQ(zero.status, 2);
  EXPECT_EQ(lines(zero.err).at(0),
            "mexcall: argument 1: /dev/zero:1:1: a NUL byte: this is not a text file");
  Outcome binary = mexcall({"angle", "@" MEXCALL_PATH});
  EXPECT_EQ(binary.status, 2);
  EXPECT_NE(binary.err.find(MEXCALL_PATH), std::string::npos);
}

// The examples' generators take --help as a request for help, not as a file name, and the
// three-phase CSV gives back each phase's amplitude and phase in one command.
TEST_F(DataFiles, ExampleGenerators) {
#if defined(_WIN32)
  GTEST_SKIP() << "runs the Python generators";
#endif
  for (const char* script : {"make_hum.py", "make_channels.py"}) {
    SCOPED_TRACE(script);
    Outcome help = spawn("python3", {(fs::path(EXAMPLES_DIR) / script).string(), "--help"}, "",
                         nullptr, dir_.string());
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_TRUE(help.out.starts_with("usage: ")) << help.out;
    EXPECT_TRUE(fs::is_empty(dir_));
  }
  std::string csv = (dir_ / "sig.csv").string();
  Outcome made = spawn("python3", {(fs::path(EXAMPLES_DIR) / "make_channels.py").string(), csv});
  ASSERT_EQ(made.status, 0) << made.err;
  Outcome run = mexcall({"--format", "json", "--each-column", "1", "sinusfit",
                         "@" + csv + ":L1,L2,L3", "0:9999", "2*pi*50/1000"});
  ASSERT_EQ(run.status, 0) << run.err;
  auto j = nlohmann::json::parse(run.out);
  const double amplitude[] = {1.5, 1.2, 0.9};
  const double phase[] = {0.6, 0.6 - 2 * std::numbers::pi / 3, 0.6 + 2 * std::numbers::pi / 3};
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(j["outputs"][0]["real"][c].get<double>(), amplitude[c], 0.01);
    EXPECT_NEAR(j["outputs"][1]["real"][c].get<double>(), phase[c], 0.01);
  }
}

// A gateway that destroys its caller's input is an error of the call like any other: status 1
// and the message, or a JSON object with "error", and the program ends normally.
TEST(MexcallCli, AGatewayThatBreaksTheProtocolIsAnError) {
  const std::string message = "the gateway destroyed input 1, which belongs to the caller";
  Outcome text = mexcall({"--module", HOSTILE_MODULE, "destroysInput", "1"});
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(lines(text.err), std::vector<std::string>{"error: " + message});
  Outcome json = mexcall({"--format", "json", "--module", HOSTILE_MODULE, "destroysInput", "1"});
  EXPECT_EQ(json.status, 1);
  ASSERT_FALSE(json.out.empty()) << json.err;
  EXPECT_EQ(nlohmann::json::parse(json.out)["error"], message);
  Outcome each =
      mexcall({"--each-column", "1", "--module", HOSTILE_MODULE, "destroysInput", "[1 2]"});
  EXPECT_EQ(each.status, 1);
  EXPECT_EQ(lines(each.err), std::vector<std::string>{"error: column 1: " + message});
  Outcome fixed =
      mexcall({"--each-column", "2", "--module", HOSTILE_MODULE, "destroysInput", "1", "[1 2]"});
  EXPECT_EQ(fixed.status, 1);  // the argument that is the same in every column
  EXPECT_EQ(lines(fixed.err), std::vector<std::string>{"error: column 1: " + message});
}

// Only a regular file is read as a module; anything else is refused at once, without waiting
// (a FIFO with no writer would block an ordinary open for ever).
TEST_F(DataFiles, ModulesThatAreNoRegularFileAreRefusedAtOnce) {
  std::vector<std::pair<std::string, std::string>> cases = {{dir_.string(), "it is a directory"}};
#if !defined(_WIN32)
  std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  cases.push_back({fifo, "it is not a regular file"});
  cases.push_back({"/proc/self/maps", "it is not a regular file"});
  cases.push_back({"/dev/null", "it is not a regular file"});
#endif
  for (const auto& [path, why] : cases) {
    SCOPED_TRACE(path);
    Outcome run = mexcall({"--module", path, "--list"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(lines(run.err),
              std::vector<std::string>{"mexcall: module '" + path + "': cannot be loaded: " + why});
  }
}

// A failed read of standard input is an error, as for a file, not the end of the data.
TEST(MexcallCli, StandardInputThatCannotBeReadIsAnError) {
#if defined(_WIN32)
  GTEST_SKIP() << "POSIX descriptors";
#endif
  const std::string readError = "mexcall: argument 1: <stdin>: read error";
  // A directory; this process's memory, whose first page is not mapped; a closed descriptor.
  for (const char* in : {"/", "/proc/self/mem", ""}) {
    SCOPED_TRACE(in);
    Outcome run = spawn(MEXCALL_PATH, {"angle", "@-"}, "", nullptr, "", in);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(lines(run.err).at(0), readError);
  }
}

// Infinities and NaNs as other programs write them, and the note for a header that holds a
// number.
TEST_F(DataFiles, InfinitiesNaNsAndHeadersThatHoldNumbers) {
  runCases(write("special.csv", "INF,-Infinity,nan(ind),+NAN,inf\n1,-1,NaN(0x1),nan,-inf\n"),
           {{{"angle", "@FILE"},
             0,
             "ans1 =\n       0  3.1416     NaN     NaN       0\n       0  3.1416     NaN     NaN  "
             "3.1416\n",
             {}}});
  runCases(write("bad.csv", "1,2\ninfinite,2\n"),
           {{{"angle", "@FILE"},
             2,
             "",
             {"mexcall: argument 1: FILE:2:1: field 1: bad number 'infinite'"}}});
  std::string year = write("year.csv", "x,2019,b\n1,-1,1\n");
  for (std::string format : {"short", "json"}) {
    SCOPED_TRACE(format);
    Outcome run = mexcall({"--format", format, "angle", "@" + year + ":2"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(lines(run.err), std::vector<std::string>{
                                  "note: " + year + ": line 1 is read as a header (x, 2019, b)"});
  }
  Outcome plain = mexcall({"angle", "@" + write("names.csv", "t,a\n0,-1\n") + ":a"});
  EXPECT_EQ(plain.err, "");  // an ordinary header says nothing
}

// A header keeps its first 65,536 names; a name past them is to be selected by number.
TEST_F(DataFiles, NamesPastTheFirst65536AreSelectedByNumber) {
  std::string header, row;
  for (int k = 1; k <= 70000; ++k) {
    header += (k > 1 ? "," : "") + ("c" + std::to_string(k));
    row += k > 1 ? ",1" : "-1";
  }
  std::string csv = write("wide.csv", header + "\n" + row + "\n");
  runCases(csv, {{{"angle", "@FILE:c65536"}, 0, "ans1 = 0\n", {}},
                 {{"angle", "@FILE:c1"}, 0, "ans1 = 3.1416\n", {}},
                 {{"angle", "@FILE:c70000"},
                  2,
                  "",
                  {"mexcall: argument 1: FILE: no column is named 'c70000': only the first "
                   "65,536 names of the header are kept (of 70,000); select the column by "
                   "number"}},
                 {{"angle", "@FILE:70000"}, 0, "ans1 = 0\n", {}}});
}

// UTF-16 text is named as such, with what to do about it.
TEST_F(DataFiles, Utf16FilesAreRefusedByName) {
  const std::string refused =
      "mexcall: argument 1: FILE: this is UTF-16 text, which is not read here: save the file as "
      "UTF-8";
  const std::pair<const char*, std::string> files[] = {
      {"le.csv", std::string("\xFF\xFE"
                             "1\0,\0"
                             "2\0\n\0",
                             10)},
      {"be.csv", std::string("\xFE\xFF\0"
                             "1\0,\0"
                             "2\0\n",
                             10)},
      {"bare.csv", std::string("1\0,\0"
                               "2\0\n\0",
                               8)},
  };
  for (const auto& [name, bytes] : files)
    runCases(write(name, bytes), {{{"angle", "@FILE"}, 2, "", {refused}}});
}

// Printing holds a fixed buffer, not every element's text: the peak memory of printing ten
// million elements stays near that of the values themselves (four copies of 80 MB: the
// argument, its array, the result and its copy), in text and in JSON.
TEST(MexcallCli, PrintingALargeResultAddsLittleMemory) {
#if defined(_WIN32) || defined(UNDER_SANITIZER)
  GTEST_SKIP() << "needs the resident memory of a plain Linux child";
#endif
  for (std::string format : {"short", "json"}) {
    SCOPED_TRACE(format);
    long peakKiB = 0;
    Outcome run = spawn(MEXCALL_PATH, {"--format", format, "angle", "-(0:9999999)"}, "",
                        "/dev/null", "", nullptr, &peakKiB);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_LT(peakKiB, 480 * 1024) << "peak resident memory " << peakKiB / 1024 << " MiB";
  }
}

// The runtime's libraries (and on Windows the executables' DLLs) copied into `folder`, so that
// a module or an executable copied there finds them as it does in the build tree.
void copyRuntime(const fs::path& folder) {
  fs::create_directories(folder);
#if defined(_WIN32)
  const fs::path from = fs::path(MEXCALL_PATH).parent_path();
  const std::string suffix = ".dll";
#else
  const fs::path from = fs::path(MEXCALL_PATH).parent_path() / "../lib";
  const std::string suffix = ".so";
#endif
  for (const auto& entry : fs::directory_iterator(from))
    if (entry.is_regular_file() && entry.path().extension() == suffix)
      fs::copy_file(entry.path(), folder / entry.path().filename(),
                    fs::copy_options::overwrite_existing);
}

// Names and texts outside ASCII: an install under a user's folder finds its own module, and a
// module, a data file and a text argument under such names work, with the same output on
// every system (on Windows the command line is read as UTF-16 and files opened by wide paths).
TEST_F(DataFiles, NamesAndTextsOutsideAscii) {
  const fs::path home = dir_ / u8"Jörg";
#if defined(_WIN32)
  const fs::path bin = home, lib = home, moduleDir = home / u8"模块";
  const std::string exe = ".exe", module = "sinusfit.dll";
#else
  const fs::path bin = home / "bin", lib = home / "lib", moduleDir = home / u8"模块";
  const std::string exe = "", module = "sinusfit.so";
#endif
  copyRuntime(lib);
  copyRuntime(moduleDir);
  fs::create_directories(bin);
  fs::copy_file(fs::path(MEXCALL_PATH), bin / ("mexcall" + exe));
#if !defined(_WIN32)
  fs::permissions(bin / "mexcall", fs::perms::owner_exec, fs::perm_options::add);
#endif
  const fs::path data = dir_ / u8"日本";
  fs::create_directories(data);
  std::ofstream(data / "x.csv", std::ios::binary) << "t,a\n0,-1\n";
  const std::string table =
      "FUNCTION  INPUTS  OUTPUTS\nsinusfit       3        2\nangle          1        1\n";

  Outcome installed = spawn(utf8(bin / ("mexcall" + exe)), {"--list"});
  EXPECT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(installed.out, table);
  const std::string copy = utf8(moduleDir / module);
  Outcome listed = mexcall({"--module", copy, "--list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, table);
  Outcome read = mexcall({"--module", copy, "angle", "@" + utf8(data / "x.csv") + ":a"});
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out, "ans1 = 3.1416\n");
  Outcome text = mexcall({"--module", HOSTILE_MODULE, "deliversInput", "'\u00fc\u20ac\U0001F600'"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "ans1 = '\u00fc\u20ac\U0001F600'\n");
  Outcome json = mexcall({"--format", "json", "--module", HOSTILE_MODULE, "deliversInput",
                          "'\u00fc\u20ac\U0001F600'"});
  EXPECT_EQ(
      json.out,
      "{\"function\":\"deliversInput\",\"nargout\":1,\"outputs\":[{\"class\":\"char\","
      "\"size\":[1,4],\"text\":\"\u00fc\u20ac\U0001F600\"}],\"warnings\":[],\"error\":null}\n");
  Outcome missing = mexcall({"angle", "@" + utf8(data / u8"ö.csv")});
  EXPECT_EQ(lines(missing.err).at(0), "mexcall: argument 1: " + utf8(data / u8"ö.csv") +
                                          ": cannot open: No such file or directory");
}

}  // namespace
