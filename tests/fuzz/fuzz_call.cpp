// Calls through the host into sinusfit and angle with whatever the input describes: 0 to 5
// inputs, -1 to 4 requested outputs, empty, row, column and matrix shapes up to 4096 elements,
// real, complex, char, borrowed, size-only, uninitialized, null and destroyed inputs, and
// values from NaN and infinities through subnormals to fractional positions. Every call ends
// in outputs or a reported error (a UsageError for -1 outputs), and once the outputs are
// destroyed as many arrays are alive as before the call.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "platform/arrays/testing.h"
#include "platform/host/mexhost.h"
#include "tests/fuzz/bytes.h"

using fuzzing::Bytes;

namespace {

mexhost::Module& module() {
  static std::unique_ptr<mexhost::Module> m = mexhost::Module::load(SINUSFIT_MODULE_PATH);
  return *m;
}

double special(std::size_t k) {
  constexpr double values[] = {std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(),
                               0.0,
                               -0.0,
                               std::numeric_limits<double>::max(),
                               -std::numeric_limits<double>::max(),
                               std::numeric_limits<double>::denorm_min(),
                               std::numeric_limits<double>::min() / 3,
                               0.5,
                               -2.5,
                               1e-300,
                               9007199254740993.0,
                               1.0,
                               -1.0,
                               3.0};
  return values[k % (sizeof values / sizeof values[0])];
}

// Element values: from the input, whole positions, special values, a sinusoid, or whole
// positions with a few fractional ones.
std::vector<double> values(Bytes& in, std::size_t n) {
  std::vector<double> v(n);
  unsigned mode = in.byte() % 6;
  uint32_t seed = in.u32() | 1;
  auto random = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    return seed;
  };
  for (std::size_t k = 0; k < n; ++k) {
    switch (mode) {
      case 0:
        v[k] = in.left() >= 8 ? in.real() : special(random());
        break;
      case 1:
        v[k] = static_cast<double>(k) - static_cast<double>(n / 2);
        break;
      case 2:
        v[k] = special(random());
        break;
      case 3:
        v[k] = std::cos(0.37 * static_cast<double>(k) + 0.1);
        break;
      case 4:
        v[k] = static_cast<double>(k) + (random() % 16 == 0 ? 0.25 : 0.0);
        break;
      default:
        v[k] = random() % 7 == 0 ? special(random()) : static_cast<double>(random() % 1000);
        break;
    }
  }
  return v;
}

struct Inputs {
  std::vector<ArrayHandle> handles;
  std::vector<ArrayHandle> owned;  // destroyed after the call
  std::vector<std::unique_ptr<std::vector<double>>> borrowed;
  ~Inputs() {
    for (ArrayHandle h : owned) {
      if (arrays::isLive(h)) mexhost::destroyArray(h);
    }
  }
};

// `most` bounds the element count: the frequency, multiplied out against a whole column of
// positions, is kept small so that one call does not take a gigabyte.
ArrayHandle input(Bytes& in, Inputs& all, std::size_t most) {
  unsigned kind = in.byte() % 10;
  std::size_t rows = 1, cols = 1;
  std::size_t n = in.below(most + 1);
  switch (in.byte() % 6) {
    case 0:
      rows = cols = 0;
      break;
    case 1:
      cols = n;
      break;
    case 2:
      rows = n;
      break;
    case 3:
      rows = 1 + in.below(64);
      cols = n / rows;
      break;
    case 4:
      rows = 0;
      cols = n;
      break;
    default:
      break;  // a scalar
  }
  std::size_t count = rows * cols;
  ArrayHandle h = nullptr;
  switch (kind) {
    case 0:
    case 1:
      h = mexhost::makeReal(rows, cols, values(in, count).data());
      break;
    case 2: {
      auto re = values(in, count), im = values(in, count);
      h = mexhost::makeComplex(rows, cols, re.data(), im.data());
      break;
    }
    case 3: {
      std::vector<char16_t> text(count);
      for (std::size_t k = 0; k < count; ++k) text[k] = static_cast<char16_t>(in.byte() * 257);
      h = mexhost::makeChars(rows, cols, text.data());
      break;
    }
    case 4:
      return mexhost::makeUninitialized();
    case 5:
      return nullptr;
    case 6: {  // destroyed before the call
      h = mexhost::makeReal(1, 1, nullptr);
      mexhost::destroyArray(h);
      return h;
    }
    case 7: {
      all.borrowed.push_back(std::make_unique<std::vector<double>>(values(in, count)));
      h = mexhost::makeBorrowedReal(rows, cols, all.borrowed.back()->data());
      break;
    }
    case 8: {  // a size and no data, up to beyond 32 bits (as far as size_t goes)
      uint64_t large = std::min<uint64_t>(uint64_t{1} << (31 + in.byte() % 4), SIZE_MAX);
      h = arrays::testing::makeShapeOnly(in.byte() % 2 ? static_cast<std::size_t>(large) : rows,
                                         cols);
      break;
    }
    default: {  // the same array as the previous input, if it is not too large here
      ArrayHandle previous = all.handles.empty() ? nullptr : all.handles.back();
      if (!arrays::isLive(previous)) return previous;
      mexhost::ArrayView v = mexhost::view(previous);
      return v.rows * v.cols <= most ? previous : nullptr;
    }
  }
  all.owned.push_back(h);
  return h;
}

void touch(ArrayHandle h) {
  mexhost::ArrayView v = mexhost::view(h);
  volatile double sum = 0;
  std::size_t n = v.rows * v.cols;
  for (std::size_t k = 0; k < n && v.re; ++k) sum = sum + v.re[k] + (v.im ? v.im[k] : 0.0);
  for (std::size_t k = 0; k < n && v.chars; ++k) sum = sum + v.chars[k];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  arrays::Guard guard;  // the whole input is one entry into the runtime
  Bytes in(data, size);
  mexhost::Module& m = module();
  const char* function = in.byte() % 2 ? "angle" : "sinusfit";
  int32_t nargout = static_cast<int32_t>(in.byte() % 6) - 1;
  std::size_t nargin = in.byte() % 6;
  mexhost::setUninitializedReadUsesEmpty(in.byte() % 4 != 0);
  std::size_t start = mexhost::liveArrays();
  {
    Inputs inputs;
    for (std::size_t k = 0; k < nargin; ++k) {
      inputs.handles.push_back(input(in, inputs, k == 2 ? 64 : 4096));
    }
    std::size_t before = mexhost::liveArrays();
    if (nargout < 0) {
      bool refused = false;
      try {
        m.call(function, nargout, inputs.handles);
      } catch (const mexhost::UsageError&) {
        refused = true;
      }
      FUZZ_CHECK(refused);
    } else {
      mexhost::CallResult r = m.call(function, nargout, inputs.handles);
      if (r.ok()) {
        FUZZ_CHECK(r.outputs.size() == static_cast<std::size_t>(nargout < 1 ? 1 : nargout));
        for (ArrayHandle h : r.outputs) {
          FUZZ_CHECK(h != nullptr);
          touch(h);
        }
      } else {
        FUZZ_CHECK(r.outputs.empty());
        FUZZ_CHECK(!r.error->id.empty() && !r.error->message.empty());
      }
      for (const auto& w : r.warnings) FUZZ_CHECK(!w.id.empty() && !w.message.empty());
      for (ArrayHandle h : r.outputs) mexhost::destroyArray(h);
    }
    FUZZ_CHECK(mexhost::liveArrays() == before);
    FUZZ_CHECK(arrays::contextDepth() == 0);
  }
  FUZZ_CHECK(mexhost::liveArrays() == start);
  mexhost::setUninitializedReadUsesEmpty(true);
  return 0;
}
