// The kernels' entry points: each calls the kernel of the instruction set chosen for the process.
// Every set computes the same bits (kernels_body.h), so the choice changes only the speed.
#include "platform/arrays/kernels.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/arrays/kernels_table.h"

namespace arrays::kernels {
namespace {

// Routes each array kernel through one atomic pointer to a table of functions. The pointer starts
// null; the first call that needs it settles it from the CPU and ARRAYS_KERNELS, and later calls
// cost a load and an indirect call. A set's name becomes a table only here, where null means the
// name is unknown or this build or CPU cannot run it, and the default choice, the override and the
// public queries all rely on that answer. Each entry point loads the pointer afresh, so a switch
// takes effect from the next kernel call.
const Table* named(const char* name) {
  if (std::strcmp(name, "generic") == 0) return &generic::table;
#if ARRAYS_KERNEL_VARIANTS
  // Fills in the CPU data that __builtin_cpu_supports reads; repeating it is harmless.
  __builtin_cpu_init();
  if (std::strcmp(name, "avx2") == 0 && __builtin_cpu_supports("avx2") &&
      __builtin_cpu_supports("fma")) {  // the "avx2" set uses FMA too (kernels_avx2.cpp)
    return &avx2::table;
  }
  if (std::strcmp(name, "avx512") == 0 && __builtin_cpu_supports("avx512f")) {
    return &avx512::table;
  }
#endif
  return nullptr;
}

// Never null: the names are tried widest first and generic needs no CPU test. With AVX2 and FMA
// but no AVX-512F, "avx512" gives null and the avx2 table is returned.
const Table* widest() {
  for (const char* name : {"avx512", "avx2"}) {
    if (const Table* t = named(name)) return t;
  }
  return &generic::table;
}

// The widest set, or the one ARRAYS_KERNELS names when this CPU runs it; anything else in
// ARRAYS_KERNELS is reported once.
const Table* fromEnvironment() {
  const Table* best = widest();
  const char* text = std::getenv("ARRAYS_KERNELS");
  if (!text) return best;
  if (const Table* t = named(text)) return t;
  // "generic" is not tested here because named() always accepts it, so it has already returned.
  bool known = std::strcmp(text, "avx2") == 0 || std::strcmp(text, "avx512") == 0;
  if (known) {
    std::fprintf(stderr,
                 "warning: ARRAYS_KERNELS=%s needs instructions this build or CPU does not have; "
                 "using %s\n",
                 text, best->name);
  } else {
    std::fprintf(stderr,
                 "warning: ARRAYS_KERNELS must be generic, avx2 or avx512, not '%s'; using %s\n",
                 text, best->name);
  }
  return best;
}

// Constant-initialised, so a kernel called from another static initialiser finds null rather than
// garbage. Nothing ever stores null again.
std::atomic<const Table*> current{nullptr};

// The first choice, out of line: inlined, its guarded static made every kernel's entry save and
// restore six registers around what is otherwise one load and a jump.
[[gnu::noinline, gnu::cold]] const Table& chooseFirst() {
  // Threads racing here wait for one initialisation, so a warning is printed once.
  static const Table* const chosen = fromEnvironment();  // read once
  const Table* expected = nullptr;
  // Replaces only null: if another thread has meanwhile stored a set through useInstructionSet, a
  // plain store would undo it. The reload below then returns that set instead of this one.
  current.compare_exchange_strong(expected, chosen, std::memory_order_acq_rel);
  return *current.load(std::memory_order_acquire);
}

inline const Table& active() {
  const Table* t = current.load(std::memory_order_acquire);
  if (t) [[likely]]
    return *t;
  return chooseFirst();
}

}  // namespace

const char* instructionSet() {
  return active().name;
}

// Leaves the current choice alone and does not read the environment.
bool runsInstructionSet(const char* name) {
  return named(name) != nullptr;
}

bool useInstructionSet(const char* name) {
  const Table* t = named(name);
  if (!t) return false;
  // Must come before the store: once the pointer is set, chooseFirst() is not reached and a bad
  // ARRAYS_KERNELS would go unreported.
  active();  // the environment is still read once
  current.store(t, std::memory_order_release);
  return true;
}

void minus(const double* ar, const double* ai, const double* br, const double* bi, double* re,
           double* im, std::size_t n) {
  active().minus(ar, ai, br, bi, re, im, n);
}
void times(const double* ar, const double* ai, const double* br, const double* bi, double* re,
           double* im, std::size_t n, bool conjugateA, bool conjugateB) {
  active().times(ar, ai, br, bi, re, im, n, conjugateA, conjugateB);
}
void divide(const double* ar, const double* ai, const double* br, const double* bi, double* re,
            double* im, std::size_t n) {
  active().divide(ar, ai, br, bi, re, im, n);
}
// The steps array holds count entries, one or two, applied in order.
void scale(const double* xr, const double* xi, const Scaling* steps, int count, double* re,
           double* im, std::size_t n) {
  active().scale(xr, xi, steps, count, re, im, n);
}
void atan2(const double* y, const double* x, double* out, std::size_t n) {
  active().atan2(y, x, out, n);
}
void floor(const double* x, double* out, std::size_t n) {
  active().floor(x, out, n);
}
void negate(const double* x, double* out, std::size_t n) {
  active().negate(x, out, n);
}
void abs(const double* re, const double* im, double* out, std::size_t n) {
  active().abs(re, im, out, n);
}
void exp(const double* re, const double* im, double* outRe, double* outIm, std::size_t n) {
  active().exp(re, im, outRe, outIm, n);
}
void fill(double value, double* out, std::size_t n) {
  active().fill(value, out, n);
}
void widen(const char16_t* codes, double* out, std::size_t n) {
  active().widen(codes, out, n);
}
// The start is an index into the whole range, so blocks do not accumulate rounding: first 1, step
// 0.5 and start 8 give 1 + 8*0.5 = 5 as the first output.
void range(double first, double step, std::size_t start, double* out, std::size_t n) {
  active().range(first, step, start, out, n);
}
double leafSum(const double* p, std::size_t m) {
  return active().leafSum(p, m);
}
// Counts leaves, not elements: 3 leaves read 384 values and write 3 sums.
void leafSums(const double* p, std::size_t leaves, double* sums) {
  active().leafSums(p, leaves, sums);
}
void productLeafSums(const double* ar, const double* ai, const double* br, const double* bi,
                     bool conjugateA, bool conjugateB, std::size_t leaves, double* re, double* im) {
  active().productLeafSums(ar, ai, br, bi, conjugateA, conjugateB, leaves, re, im);
}
void expProductLeafSums(const double* ar, const Exponential& b, std::size_t leaves, double* re,
                        double* im) {
  active().expProductLeafSums(ar, b, leaves, re, im);
}
// Here n counts elements, unlike the leaves of expProductLeafSums.
void expProducts(const double* ar, const Exponential& b, std::size_t n, double* re, double* im) {
  active().expProducts(ar, b, n, re, im);
}
void products(const double* ar, const double* ai, const double* br, const double* bi,
              bool conjugateA, bool conjugateB, double* re, double* im, std::size_t m) {
  active().products(ar, ai, br, bi, conjugateA, conjugateB, re, im, m);
}
bool anyNonzero(const double* re, const double* im, std::size_t m) {
  return active().anyNonzero(re, im, m);
}
bool allNonzero(const double* re, const double* im, std::size_t m) {
  return active().allNonzero(re, im, m);
}
bool anyDifference(const double* ar, const double* ai, const double* br, const double* bi,
                   std::size_t m, bool zero) {
  return active().anyDifference(ar, ai, br, bi, m, zero);
}
// For 1.0 and 2.5 the differences are 0 and 0.5, so the answer is true for either value of zero.
bool anyFraction(const double* x, std::size_t m, bool zero) {
  return active().anyFraction(x, m, zero);
}

}  // namespace arrays::kernels
