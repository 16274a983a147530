// Module files that are cut short or whose headers promise more than the file holds: the
// loader refuses them with a LoadError before the system loader maps them (a mapping past the
// end of a file kills the process at the first touch).
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/host/mexhost.h"
#include "platform/host/modulefile.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

Bytes readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::optional<std::string> check(const Bytes& b) {
  return mexhost::modulefile::check({b.data(), b.size()});
}

// Copies sit beside the module, where the whole copy finds its runtime; each goes when the
// test ends.
struct TempDir {
  fs::path folder = fs::path(SINUSFIT_MODULE_PATH).parent_path();
  std::string prefix = "modulefile_test_" + std::to_string(reinterpret_cast<uintptr_t>(this));
  std::vector<fs::path> written;
  ~TempDir() {
    std::error_code ec;
    for (const fs::path& p : written) fs::remove(p, ec);
  }
  std::string write(const std::string& name, const Bytes& b, std::size_t size) {
    fs::path file = folder / (prefix + "_" + name);
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(size));
    written.push_back(file);
    return file.string();
  }
};

void expectRefused(const std::string& file) {
  try {
    mexhost::Module::load(file);
    ADD_FAILURE() << file << " was loaded";
  } catch (const mexhost::LoadError& e) {
    std::string what = e.what();
    EXPECT_NE(what.find(file), std::string::npos) << what;
    EXPECT_NE(what.find("cannot be loaded"), std::string::npos) << what;
  }
}

uint32_t get32(const Bytes& b, std::size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
void put32(Bytes& b, std::size_t at, uint32_t v) {
  std::memcpy(b.data() + at, &v, 4);
}

TEST(ModuleFile, TheBuiltModuleIsSoundAndEveryCutOfItIsRefused) {
  const Bytes module = readAll(SINUSFIT_MODULE_PATH);
  ASSERT_GT(module.size(), 1000u);
  EXPECT_EQ(check(module), std::nullopt);
  for (std::size_t n = 0; n < module.size(); ++n) {
    EXPECT_NE(mexhost::modulefile::check({module.data(), n}), std::nullopt)
        << "cut at " << n << " of " << module.size();
  }
}

TEST(ModuleFile, TheLoaderRefusesCutFilesAndLoadsTheWholeCopy) {
  const Bytes module = readAll(SINUSFIT_MODULE_PATH);
  TempDir dir;
  // Cuts spread over the whole file, and the last bytes one by one.
  std::vector<std::size_t> cuts;
  for (std::size_t n = 0; n < module.size(); n += module.size() / 300 + 1) cuts.push_back(n);
  for (std::size_t n = module.size() - 16; n < module.size(); ++n) cuts.push_back(n);
  for (std::size_t n : cuts) {
    SCOPED_TRACE("cut at " + std::to_string(n));
    expectRefused(dir.write("cut" + std::to_string(n) + ".module", module, n));
  }
  std::size_t before = mexhost::liveArrays();
  {
    auto whole = mexhost::Module::load(dir.write("whole.module", module, module.size()));
    EXPECT_EQ(whole->functions().size(), 2u);
  }
  EXPECT_EQ(mexhost::liveArrays(), before);
}

// Headers that place a part of the file past its end, each in an otherwise sound copy.
TEST(ModuleFile, HeadersThatPromiseMoreThanTheFileHoldsAreRefused) {
  const Bytes module = readAll(SINUSFIT_MODULE_PATH);
  ASSERT_GT(module.size(), 0x200u);
  const bool elf = std::memcmp(module.data(),
                               "\x7f"
                               "ELF",
                               4) == 0;
  const bool wide = elf && module[4] == 2;
  const uint32_t beyond = static_cast<uint32_t>(module.size()) + 1;
  struct Case {
    const char* name;
    std::size_t at;  // a 32-bit field
    uint32_t value;
  };
  std::vector<Case> cases;
  if (elf) {
    std::size_t phoff = wide ? get32(module, 32) : get32(module, 28);
    cases = {
        {"program header table offset", wide ? 32u : 28u, beyond},
        {"section header table offset", wide ? 40u : 32u, beyond},
        {"first segment's offset", phoff + (wide ? 8 : 4), beyond},
        {"first segment's file size", phoff + (wide ? 32 : 16), beyond},
    };
  } else {
    std::size_t pe = get32(module, 0x3c);
    std::size_t optionalSize = module[pe + 20] | (module[pe + 21] << 8);
    std::size_t firstSection = pe + 24 + optionalSize;
    cases = {
        {"PE header offset", 0x3c, beyond},
        {"section count", pe + 4, get32(module, pe + 4) | 0xff0000u},  // 255 more sections
        {"size of headers", pe + 24 + 60, beyond},
        {"first section's file offset", firstSection + 20, beyond},
        {"first section's file size", firstSection + 16, beyond},
    };
  }
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bad = module;
    put32(bad, c.at, c.value);
    EXPECT_NE(check(bad), std::nullopt);
    expectRefused(dir.write("bad.module", bad, bad.size()));
  }
}

TEST(ModuleFile, FilesThatAreNoLibraryAreRefused) {
  Bytes elfHeader(64, 0);
  std::memcpy(elfHeader.data(),
              "\x7f"
              "ELF\x02\x01\x01",
              7);
  Bytes dosStub(64, 0);
  dosStub[0] = 'M';
  dosStub[1] = 'Z';
  const std::pair<const char*, Bytes> cases[] = {
      {"empty", {}},
      {"text", Bytes{'h', 'e', 'l', 'l', 'o', '\n'}},
      {"bare ELF header", elfHeader},
      {"bare DOS header", dosStub},
  };
  TempDir dir;
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    EXPECT_NE(check(bytes), std::nullopt);
    expectRefused(dir.write("file.module", bytes, bytes.size()));
  }
}

// Only a regular file is read, and anything else is refused at once: a FIFO without a writer
// would block an ordinary open, a directory has no bytes and a file of /proc no size.
TEST(ModuleFile, AnythingButARegularFileIsRefusedAtOnce) {
  TempDir dir;
  std::vector<std::pair<std::string, std::string>> cases = {
      {dir.folder.string(), "it is a directory"}};
#if !defined(_WIN32)
  fs::path fifo = dir.folder / (dir.prefix + "_fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  dir.written.push_back(fifo);
  cases.push_back({fifo.string(), "it is not a regular file"});
  cases.push_back({"/proc/self/maps", "it is not a regular file"});
  cases.push_back({"/dev/zero", "it is not a regular file"});
#endif
  for (const auto& [path, why] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(mexhost::modulefile::checkFile(path), why);
    try {
      mexhost::Module::load(path);
      ADD_FAILURE() << "loaded";
    } catch (const mexhost::LoadError& e) {
      EXPECT_EQ(std::string(e.what()), "module '" + path + "': cannot be loaded: " + why);
    }
  }
}

}  // namespace
