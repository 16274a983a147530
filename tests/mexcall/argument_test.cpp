// Reading arguments: files, standard input and expressions, and where mexcall finds itself.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/mexcall/argument.h"
#include "platform/mexcall/self.h"

namespace mexcall {
namespace {

TEST(Argument, ReadsFilesStandardInputAndExpressions) {
  std::istringstream input("1 2\n3 4\n");
  Origin origin;
  // Standard input is passed in as a stream, so a string stands in for it here.
  Value fromStdin = readArgument("@-", input, &origin);
  EXPECT_EQ(fromStdin.rows, 2u);
  // Values are stored column by column: the rows 1 2 and 3 4 become 1, 3, 2, 4.
  EXPECT_EQ(fromStdin.re, (std::vector<double>{1, 3, 2, 4}));
  EXPECT_EQ(origin.file, "<stdin>");
  // A column selector after "@-" still means standard input; other trailing text does not.
  EXPECT_TRUE(readsStandardInput("@-:2"));
  EXPECT_FALSE(readsStandardInput("@-x"));

  std::istringstream none;
  Value v = readArgument("[1 2]", none);
  EXPECT_EQ(v.re, (std::vector<double>{1, 2}));
  try {
    readArgument("@", none);
    // Reached only when nothing was thrown, so a call that wrongly succeeds fails the test.
    ADD_FAILURE() << "no fault";
  } catch (const InputError& e) {
    // Columns count from 1: '@' is column 1, and the fault lies just past it.
    EXPECT_EQ(e.where().column, 2u);
  }
  try {
    readArgument("@/nonexistent/file.txt", none);
    ADD_FAILURE() << "no fault";
  } catch (const InputError& e) {
    EXPECT_EQ(e.where().file, "/nonexistent/file.txt");
    EXPECT_EQ(std::string(e.what()),
              "/nonexistent/file.txt: cannot open: No such file or directory");
  }
}

// Without /proc/self/exe the folder comes from an absolute start path only, never from the
// current directory.
TEST(Argument, TheExecutableIsNeverLookedForInTheCurrentDirectory) {
#if defined(_WIN32)
  // The skip returns from the test, so none of the checks below run on Windows.
  GTEST_SKIP() << "Windows asks GetModuleFileNameW";
#endif
  EXPECT_EQ(executableFolder("/opt/x/bin/mexcall", "mexcall"), std::filesystem::path("/opt/x/bin"));
  EXPECT_EQ(executableFolder("", "/nonexistent/bin/mexcall"),
            std::filesystem::path("/nonexistent/bin"));
  // A relative path is refused even with a folder in it, since it would resolve against the
  // current directory.
  EXPECT_EQ(executableFolder("", "build/bin/mexcall"), std::nullopt);
  EXPECT_EQ(executableFolder("", "./mexcall"), std::nullopt);
  EXPECT_EQ(executableFolder("", nullptr), std::nullopt);
  // The first path must be absolute too.
  EXPECT_EQ(executableFolder("mexcall", nullptr), std::nullopt);
}

}  // namespace
}  // namespace mexcall
