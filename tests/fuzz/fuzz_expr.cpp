// The mexcall argument language on any text: a value, or an InputError whose column lies
// within the text (or just past its end). Nothing else may come out of it.
#include <string>
#include <string_view>

#include "platform/mexcall/expr.h"
#include "tests/fuzz/bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    mexcall::Value v = mexcall::evaluate(text);
    switch (v.kind) {
      case mexcall::Value::Kind::Double:
        FUZZ_CHECK(v.re.size() == v.numel());
        FUZZ_CHECK(v.im.empty() || v.im.size() == v.numel());
        break;
      case mexcall::Value::Kind::Char:
        FUZZ_CHECK(v.chars.size() == v.numel());
        break;
      default:
        break;
    }
    FUZZ_CHECK(v.numel() <= mexcall::kMaxElements);
    FUZZ_CHECK(!v.range);  // evaluate stores every value unless asked for ranges
  } catch (const mexcall::InputError& e) {
    FUZZ_CHECK(e.where().column <= size + 1);
    FUZZ_CHECK(!e.detail().empty());
  }
  return 0;
}
