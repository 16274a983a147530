// The kernels of one instruction set, as a table: kernels.cpp picks one table for the process
// (the widest this CPU runs, or ARRAYS_KERNELS) and every kernel call goes through it.
#pragma once

#include "platform/arrays/kernels.h"

// Whether the AVX2 and AVX-512 sets are built beside the generic one: x86-64 with GCC (the
// 32-bit builds, i386 and the Windows DLL, and clang's fuzzing build have the generic set).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(_WIN32)
#define ARRAYS_KERNEL_VARIANTS 1
#else
#define ARRAYS_KERNEL_VARIANTS 0
#endif

namespace arrays::kernels {

struct Table {
  const char* name;
  decltype(&kernels::minus) minus;
  decltype(&kernels::times) times;
  decltype(&kernels::divide) divide;
  decltype(&kernels::scale) scale;
  decltype(&kernels::atan2) atan2;
  decltype(&kernels::floor) floor;
  decltype(&kernels::negate) negate;
  decltype(&kernels::abs) abs;
  decltype(&kernels::exp) exp;
  decltype(&kernels::fill) fill;
  decltype(&kernels::widen) widen;
  decltype(&kernels::range) range;
  decltype(&kernels::leafSum) leafSum;
  decltype(&kernels::leafSums) leafSums;
  decltype(&kernels::productLeafSums) productLeafSums;
  decltype(&kernels::expProductLeafSums) expProductLeafSums;
  decltype(&kernels::expProducts) expProducts;
  decltype(&kernels::products) products;
  decltype(&kernels::anyNonzero) anyNonzero;
  decltype(&kernels::allNonzero) allNonzero;
  decltype(&kernels::anyDifference) anyDifference;
  decltype(&kernels::anyFraction) anyFraction;
};

namespace generic {
extern const Table table;
}
namespace avx2 {
extern const Table table;  // only where ARRAYS_KERNEL_VARIANTS
}
namespace avx512 {
extern const Table table;  // only where ARRAYS_KERNEL_VARIANTS
}

}  // namespace arrays::kernels
