// The module-file check on any bytes: it reads nothing outside them, and whatever it calls
// sound is at least a whole header of its format. Whether a prefix of a file is refused says
// nothing in general, but the empty file always is.
#include <cstring>
#include <string>

#include "platform/host/modulefile.h"
#include "tests/fuzz/bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  auto fault = mexhost::modulefile::check({data, size});
  if (!fault) {
    bool elf = size >= 52 && std::memcmp(data,
                                         "\x7f"
                                         "ELF",
                                         4) == 0;
    bool pe = size >= 64 && data[0] == 'M' && data[1] == 'Z';
    FUZZ_CHECK(elf || pe);
  } else {
    FUZZ_CHECK(!fault->empty());
  }
  FUZZ_CHECK(mexhost::modulefile::check({data, 0}).has_value());
  return 0;
}
