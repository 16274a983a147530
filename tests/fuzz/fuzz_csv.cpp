// The delimited-text reader on any bytes, with or without a column selector. The first byte
// is the selector's length (0: none), the selector follows, the rest is the file. A read
// gives a matrix as wide as the selection, or an InputError naming the file; selecting every
// column by number reads the same matrix as no selector.
#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>

#include "platform/mexcall/numfile.h"
#include "tests/fuzz/bytes.h"

namespace {

bool same(const mexcall::Value& a, const mexcall::Value& b) {
  auto equal = [](double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); };
  return a.rows == b.rows && a.cols == b.cols && a.re.size() == b.re.size() &&
         a.im.size() == b.im.size() && std::equal(a.re.begin(), a.re.end(), b.re.begin(), equal) &&
         std::equal(a.im.begin(), a.im.end(), b.im.begin(), equal);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  std::size_t selectorSize = bytes.empty() ? 0 : static_cast<unsigned char>(bytes[0]) % 32;
  std::string selector = bytes.substr(std::min<std::size_t>(1, bytes.size()), selectorSize);
  std::string text = bytes.size() > 1 + selectorSize ? bytes.substr(1 + selectorSize) : "";
  std::size_t lineEnds = static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }));

  std::vector<mexcall::ColumnPick> picks;
  if (!selector.empty()) {
    try {
      picks = mexcall::parseSelector(selector, "fuzz.csv");
      FUZZ_CHECK(!picks.empty());
    } catch (const mexcall::InputError& e) {
      FUZZ_CHECK(e.where().file == "fuzz.csv" && e.where().line == 0);
      return 0;
    }
  }
  std::istringstream in(text);
  mexcall::TableInfo info;
  try {
    mexcall::Value v = mexcall::readTable(in, "fuzz.csv", picks.empty() ? nullptr : &picks, &info);
    FUZZ_CHECK(v.kind == mexcall::Value::Kind::Double);
    FUZZ_CHECK(v.re.size() == v.numel());
    FUZZ_CHECK(v.im.empty() || v.im.size() == v.numel());
    FUZZ_CHECK(v.rows <= lineEnds + 1);
    FUZZ_CHECK(v.numel() == 0 || v.cols == info.columns.size());
    FUZZ_CHECK(picks.empty() || v.cols == picks.size());
    FUZZ_CHECK(info.columns.size() == info.columnNames.size());
    FUZZ_CHECK(info.note.empty() || (info.header && info.note.starts_with("fuzz.csv: line ")));
    if (picks.empty() && info.fileColumns > 0 && info.fileColumns <= 16) {
      std::string all;
      for (std::size_t c = 1; c <= info.fileColumns; ++c)
        all += (c > 1 ? "," : "") + std::to_string(c);
      std::vector<mexcall::ColumnPick> every = mexcall::parseSelector(all, "fuzz.csv");
      std::istringstream again(text);
      FUZZ_CHECK(same(mexcall::readTable(again, "fuzz.csv", &every), v));
    }
  } catch (const mexcall::InputError& e) {
    FUZZ_CHECK(e.where().file == "fuzz.csv");
    FUZZ_CHECK(e.where().line <= lineEnds + 1);
    FUZZ_CHECK(e.where().line == 0 || e.where().column >= 1);
  }
  return 0;
}
