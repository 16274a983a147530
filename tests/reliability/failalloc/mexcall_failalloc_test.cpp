// Whole mexcall runs, from the program's static initialisation to its exit, with each
// allocation of mexcall itself, the host, the runtime and the module made to fail in turn (the
// allocator replacement preloaded). Each run either gives exactly what it gives without a
// fault, or exits with status 1 or 2 and says "out of memory" on standard error: never a
// signal, an abort or another status (and under the sanitizers, no leak).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;  // the exit status, or -1 when a signal ended it
  int signal = 0;
  std::string out, err;
  std::size_t allocations = 0;
  bool failed = false;  // an allocation was made to fail
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs mexcall with `args`, failing allocation `failAt` (0: none).
Outcome mexcall(const std::vector<std::string>& args, std::size_t failAt, const fs::path& dir) {
  fs::path out = dir / "out", err = dir / "err", report = dir / "report";
  fs::remove(report);
  std::vector<std::string> env;
  std::string sanitizer = "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1";
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    if (v.starts_with("ASAN_OPTIONS=")) {
      sanitizer = v;
    } else if (!v.starts_with("LD_PRELOAD=") && !v.starts_with("FAILALLOC_")) {
      env.push_back(v);
    }
  }
  env.push_back("LD_PRELOAD=" FAILALLOC_PRELOAD);
  env.push_back("FAILALLOC_OBJECTS=MAIN:libmx.so:libmatlb.so:libmexhost.so:sinusfit.so");
  env.push_back("FAILALLOC_REPORT=" + report.string());
  env.push_back("FAILALLOC_FAIL=" + std::to_string(failAt));
  // The sanitizer's allocator sits after the preloaded replacement, which forwards to it.
  env.push_back(sanitizer + ":verify_asan_link_order=0");
  std::vector<char*> envp, argv;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> words{MEXCALL_PATH};
  words.insert(words.end(), args.begin(), args.end());
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Outcome r;
  pid_t pid;
  int wstatus = 0;
  if (posix_spawn(&pid, MEXCALL_PATH, &actions, nullptr, argv.data(), envp.data()) == 0 &&
      waitpid(pid, &wstatus, 0) == pid) {
    if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) r.signal = WTERMSIG(wstatus);
  }
  posix_spawn_file_actions_destroy(&actions);
  r.out = slurp(out);
  r.err = slurp(err);
  int failed = 0;
  if (FILE* f = std::fopen(report.c_str(), "r")) {
    if (std::fscanf(f, "%zu %d", &r.allocations, &failed) != 2) r.allocations = 0;
    std::fclose(f);
  }
  r.failed = failed != 0;
  return r;
}

struct Case {
  const char* name;
  std::vector<std::string> args;
  int status;  // without faults
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

fs::path numberFile() {
  fs::path p = fs::temp_directory_path() / ("failalloc-numbers-" + std::to_string(getpid()));
  std::ofstream(p) << "# two rows, one complex\n1, 2.5\n-3, 4i\n";
  return p;
}

const Case cases[] = {
    {"fit", {"sinusfit", "3*cos(pi/4*(0:7)+0.5)", "0:7", "pi/4"}, 0},
    {"warning_long", {"--format", "long", "sinusfit", "3*cos(pi/4*(0:9)+0.5)", "0:9", "pi/4"}, 0},
    {"json", {"--format", "json", "angle", "[1+1i; -1]"}, 0},
    {"module_error", {"sinusfit", "[0 1 0 -1]", "[0 0.5 1 1.5]", "pi/2"}, 1},
    {"bad_argument", {"sinusfit", "1", "[1 2] * [3 4]", "1"}, 2},
    {"list", {"--list"}, 0},
    {"number_file", {"angle", "@NUMBERS"}, 0},
};

class MexcallFailure : public ::testing::TestWithParam<Case> {};

TEST_P(MexcallFailure, EveryAllocationOfARun) {
  const Case& c = GetParam();
  fs::path dir = fs::temp_directory_path() /
                 ("failalloc-" + std::string(c.name) + "-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path numbers = numberFile();
  std::vector<std::string> args = c.args;
  for (auto& a : args) {
    if (a == "@NUMBERS") a = "@" + numbers.string();
  }
  Outcome expected = mexcall(args, 0, dir);
  ASSERT_EQ(expected.status, c.status) << expected.err;
  ASSERT_GT(expected.allocations, 0u) << "the preloaded replacement counted nothing";
  std::size_t absorbed = 0;
  for (std::size_t k = 1; k <= expected.allocations; ++k) {
    Outcome r = mexcall(args, k, dir);
    SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(expected.allocations) +
                 " failing");
    ASSERT_EQ(r.signal, 0) << r.err;
    EXPECT_TRUE(r.failed);
    if (r.status == expected.status && r.out == expected.out && r.err == expected.err) {
      ++absorbed;
      continue;
    }
    EXPECT_TRUE(r.status == 1 || r.status == 2) << "status " << r.status << ": " << r.err;
    // With --format json the error is in the object on standard output.
    EXPECT_NE((r.err + r.out).find("out of memory"), std::string::npos) << r.err << r.out;
    if (HasFailure()) break;
  }
  std::printf("allocation points: mexcall %-14s %zu (%zu absorbed without a change)\n", c.name,
              expected.allocations, absorbed);
  fs::remove_all(dir);
  fs::remove(numbers);
}

INSTANTIATE_TEST_SUITE_P(Runs, MexcallFailure, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
