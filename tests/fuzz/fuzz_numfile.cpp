// The numeric file reader on any bytes: a matrix with every row as long as the first, or an
// InputError naming the file and a line within it. The first token of the input goes to
// parseNumber on its own too.
#include <algorithm>
#include <sstream>
#include <string>

#include "platform/mexcall/numfile.h"
#include "tests/fuzz/bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  // A lone CR ends a line too (CR LF counts twice here, still a bound).
  std::size_t lines =
      1 + static_cast<std::size_t>(std::count_if(text.begin(), text.end(),
                                                 [](char c) { return c == '\n' || c == '\r'; }));
  std::istringstream in(text);
  try {
    mexcall::Value v = mexcall::readNumbers(in, "fuzz.txt");
    FUZZ_CHECK(v.kind == mexcall::Value::Kind::Double);
    FUZZ_CHECK(v.re.size() == v.numel());
    FUZZ_CHECK(v.im.empty() || v.im.size() == v.numel());
    FUZZ_CHECK(v.rows <= lines);
  } catch (const mexcall::InputError& e) {
    FUZZ_CHECK(e.where().file == "fuzz.txt");
    FUZZ_CHECK(e.where().line <= lines);
  }
  std::string token = text.substr(0, text.find_first_of(" \t\r\n,"));
  double re = 0, im = 0;
  if (mexcall::parseNumber(token, re, im)) FUZZ_CHECK(!token.empty());
  return 0;
}
