// mexcall's arguments: files and standard input opened here, their text read by numfile.cpp
// and expressions evaluated by expr.cpp.
#include "platform/mexcall/argument.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <streambuf>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "platform/common/utf.h"
#include "platform/mexcall/expr.h"

namespace mexcall {
namespace {

namespace fs = std::filesystem;

// A UTF-8 file name as a path: on Windows through the wide form, so that every name opens.
fs::path filePath(const std::string& name) {
#if defined(_WIN32)
  return fs::path(utf::toWide(name));
#else
  return fs::path(name);
#endif
}

// The colon of a Windows drive ("C:\\data"), which is part of the name, not a selector's.
bool driveColon([[maybe_unused]] const std::string& path, [[maybe_unused]] std::size_t colon) {
#if defined(_WIN32)
  char d = colon == 1 ? path[0] : '\0';
  return (d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z');
#else
  return false;
#endif
}

// Standard input read straight from its descriptor. A failed read throws
// std::ios_base::failure, which the stream turns into its bad state (or lets through when
// asked), as a file stream does; the standard streams would report it as the end of the data.
class DescriptorInput : public std::streambuf {
 public:
  DescriptorInput() {
#if !defined(_WIN32)
    // A closed standard input would be reused by the next file opened; hold it with
    // /dev/null and fail the first read.
    if (fcntl(0, F_GETFD) == -1 && errno == EBADF) {
      closed_ = true;
      int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd > 0) close(fd);  // 0 was free, so fd is 0 unless it was taken meanwhile
    }
#endif
  }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (closed_) throw std::ios_base::failure("standard input is closed");
    long n;
    do {
#if defined(_WIN32)
      n = _read(0, buffer_, sizeof buffer_);
#else
      n = static_cast<long>(read(0, buffer_, sizeof buffer_));
#endif
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw std::ios_base::failure(std::strerror(errno));
    if (n == 0) return traits_type::eof();
    setg(buffer_, buffer_, buffer_ + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  char buffer_[64 * 1024];
  bool closed_ = false;
};

}  // namespace

bool readsStandardInput(std::string_view arg) {
  return arg == "@-" || arg.starts_with("@-:");
}

std::istream& standardInput() {
  static DescriptorInput buffer;
  static std::istream stream(&buffer);
  return stream;
}

Value readArgument(std::string_view arg, std::istream& standardInput, Origin* origin) {
  if (!arg.starts_with('@')) return evaluate(arg, true);  // a range goes to the host as one
  std::string path(arg.substr(1));
  std::optional<std::string> selector;
  std::error_code ec;
  bool standard = readsStandardInput(arg);
  if (path.starts_with("-:") || (!standard && !fs::exists(filePath(path), ec))) {
    if (std::size_t colon = path.rfind(':');
        colon != std::string::npos && !driveColon(path, colon)) {
      selector = path.substr(colon + 1);
      path.resize(colon);
    }
  }
  if (path.empty()) throw InputError({"", 0, 2}, "expected a file name after '@'");
  std::string name = standard ? "<stdin>" : path;
  std::vector<ColumnPick> picks;
  if (selector) {
    if (selector->empty()) throw InputError({name}, "no columns after ':'");
    picks = parseSelector(*selector, name);
  }
  Origin unused;
  Origin& o = origin ? *origin : unused;
  o.file = name;
  o.selected = selector.has_value();
  if (standard) return readTable(standardInput, name, selector ? &picks : nullptr, &o.table);
  if (fs::is_directory(filePath(path), ec)) throw InputError({path}, "is a directory");
  errno = 0;
  std::ifstream file(filePath(path), std::ios::binary);
  if (!file && errno == ENOMEM) throw std::bad_alloc();  // not a fault of the file
  if (!file) throw InputError({path}, std::string("cannot open: ") + std::strerror(errno));
  return readTable(file, path, selector ? &picks : nullptr, &o.table);
}

}  // namespace mexcall
