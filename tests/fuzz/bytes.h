// Reading a fuzzer's input as a sequence of choices: each read takes bytes from the front and
// gives 0 once the input runs out, so every input decodes to some case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fuzzing {

class Bytes {
 public:
  Bytes(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint32_t u32() {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v = v << 8 | byte();
    return v;
  }
  std::size_t below(std::size_t n) { return n ? u32() % n : 0; }  // 0 to n-1
  double real() {
    uint64_t bits = uint64_t{u32()} << 32 | u32();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }
  std::size_t left() const { return size_ - at_; }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// A check that holds for every input; a violation is a crash for the fuzzer to keep.
#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

}  // namespace fuzzing
