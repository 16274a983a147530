// What every gateway and body does around its own statements: reading variables, settling
// outputs, filling gateway slots, and making the module's message texts.
#pragma once

#include <array>
#include <cstddef>

#include "frame/records.h"
#include "runtime/libmatlb.h"

// The kind of a variable, as handed to mclValidateError.
inline constexpr int32_t kindArgument = 0;
inline constexpr int32_t kindLocal = 1;

// A read of a variable: reports a null one, warns about an uninitialized one.
ArrayHandle validatedRead(ArrayHandle variable, const char* name, int32_t kind);
// The same for an array about to be indexed: it goes on with the variable itself.
ArrayHandle validatedIndexRead(ArrayHandle variable, const char* name, int32_t kind);
// Settles output `position` (1-based) of `function` at the end of a body.
void validateOutput(ArrayHandle* output, int32_t position, int32_t requestedOutputs,
                    const char* name, const char* function);

// Gateway slots: the host's first inputs, null for those not given.
void fillInputSlots(ArrayHandle* slots, int32_t declared, int32_t given, const ArrayHandle* inputs);
// Element 0 always; later outputs when requested, destroyed otherwise.
void deliverOutputs(ArrayHandle* slots, int32_t declared, int32_t requested, ArrayHandle* outputs);

// A message text kept whole in static data: exactly its 16-bit characters, no terminator.
template <std::size_t N>
consteval std::array<char16_t, N - 1> text16(const char16_t (&literal)[N]) {
  std::array<char16_t, N - 1> chars{};
  for (std::size_t i = 0; i + 1 < N; ++i) chars[i] = literal[i];
  return chars;
}

// One constant of a function module, a row of its table: the initialiser makes the rows in
// table order, the terminator destroys them in the reverse order.
enum class ConstantKind { String, Double, Complex };
struct ConstantRow {
  ArrayHandle* handle;  // where the module keeps it
  ConstantKind kind;
  const char16_t* text;  // String: its characters, `length` of them
  int32_t length;
  double re;  // Double, Complex
  double im;  // Complex
};

template <std::size_t N>
constexpr ConstantRow stringConstant(ArrayHandle* handle, const std::array<char16_t, N>& text) {
  return {handle, ConstantKind::String, text.data(), static_cast<int32_t>(N), 0.0, 0.0};
}
constexpr ConstantRow doubleConstant(ArrayHandle* handle, double value) {
  return {handle, ConstantKind::Double, nullptr, 0, value, 0.0};
}
constexpr ConstantRow complexConstant(ArrayHandle* handle, double re, double im) {
  return {handle, ConstantKind::Complex, nullptr, 0, re, im};
}

void makeConstants(const ConstantRow* rows, std::size_t count);     // first row first
void destroyConstants(const ConstantRow* rows, std::size_t count);  // last row first
