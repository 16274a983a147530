// The element kernels of one instruction set, included once by each of kernels_generic.cpp,
// kernels_avx2.cpp and kernels_avx512.cpp after kernels_prelude.h and that file's target pragma;
// it includes nothing itself, so that everything below (and only that) is compiled for the
// instruction set. The same source for every set: each element goes through the same IEEE
// operations in the same order, so every set gives the same bits.
// NOLINT(build/header_guard): not a header of declarations.

namespace arrays::kernels::KERNELS_VARIANT {

namespace lanes = sinusfit::math::lanes;
// The elementary functions' vectors: KERNELS_PARTS vectors as wide as this set's registers
// (KERNELS_WIDTH doubles) side by side, so that none is lowered through memory and the
// processor has independent work while each waits on its results; a group is a whole number of
// them.
using Vector = lanes::Several<lanes::Doubles<KERNELS_WIDTH>, KERNELS_PARTS>;
inline constexpr std::size_t width = lanes::widthOf<Vector>;
static_assert(groupSize % width == 0);

namespace {

// f(i) for each i in [0, n), in groups of groupSize: the inner loop has a constant trip count,
// so it is vectorised whole, with no scalar remainder that would take another code path.
template <typename F>
inline __attribute__((always_inline)) void each(std::size_t n, F f) {
  for (std::size_t group = 0; group < n; group += arrays::kernels::groupSize) {
#pragma omp simd
    for (std::size_t lane = 0; lane < arrays::kernels::groupSize; ++lane) f(group + lane);
  }
}

// sin and cos of a vector, with the reductions of rare vectors out of line: a vector whose lanes
// need different reductions straddles the end of a range (or holds unordered positions), and
// lanes from 1.5 * 2^26 on are far beyond the positions of most signals. Each kernel that
// inlines sinCos then holds the common reductions alone, at the same speed, and these files
// compile faster under the sanitizers (clang's fuzzing build of kernels_generic.cpp: 650 s to
// 350 s). The mixed reduction stays inline for a vector of one register of 32 (AVX-512), where
// the sums around a sinCos stay in registers: a call, which may overwrite every vector register,
// made N = 1e5 3.5% slower when the leaves' sums took one such vector at a time; they take a
// pair now (Pair below), which runs as fast with it out of line.
struct LargeApart : lanes::RareReductions {
  template <typename D>
  __attribute__((noinline)) static lanes::Reduced<D> large(D x, lanes::WordsOf<D> large,
                                                           lanes::Reduced<D> r) {
    return lanes::RareReductions::large(x, large, r);
  }
};
struct RareApart : LargeApart {
  template <typename D>
  __attribute__((noinline)) static lanes::Reduced<D> mixed(D x, D n, lanes::WordsOf<D> far,
                                                           unsigned farLanes,
                                                           lanes::WordsOf<D> near,
                                                           unsigned nearLanes) {
    return lanes::RareReductions::mixed(x, n, far, farLanes, near, nearLanes);
  }
};
template <typename V>
using RareOf = std::conditional_t<V::parts == 1, LargeApart, RareApart>;
// The exact square in cos by a fused multiply-subtract where the set has one (the same bits).
#if KERNELS_WIDTH == 2
using Square = lanes::DekkerSquare;
#else
using Square = lanes::FusedSquare;
#endif
template <typename V>
inline __attribute__((always_inline)) void sinCosOf(const V& x, V& s, V& c) {
  lanes::sinCos<V, RareOf<V>, Square>(x, s, c);
}

// Four lanes of a sum; 16 lanes are four of these.
typedef double Lanes __attribute__((vector_size(32)));
typedef long long Mask __attribute__((vector_size(32)));  // a comparison of Lanes

inline __attribute__((always_inline)) void load(Lanes& v, const double* p) {
  __builtin_memcpy(&v, p, sizeof v);
}

// The 16 lanes pairwise: lane l + lane l+8, then l + l+4, l + l+2, l + l+1.
inline __attribute__((always_inline)) double combineLanes(const Lanes& l0, const Lanes& l1,
                                                          const Lanes& l2, const Lanes& l3) {
  Lanes low = l0 + l2, high = l1 + l3;
  Lanes four = low + high;
  return (four[0] + four[2]) + (four[1] + four[3]);
}

void minus(const double* __restrict ar, const double* __restrict ai, const double* __restrict br,
           const double* __restrict bi, double* __restrict re, double* __restrict im,
           std::size_t n) {
  each(n, [&](std::size_t i) { re[i] = ar[i] - br[i]; });
  if (ai && bi) {
    each(n, [&](std::size_t i) { im[i] = ai[i] - bi[i]; });
  } else if (ai) {
    each(n, [&](std::size_t i) { im[i] = ai[i] - 0.0; });
  } else if (bi) {
    each(n, [&](std::size_t i) { im[i] = 0.0 - bi[i]; });
  }
}

// Complex products leave out the missing imaginary parts, so that a real factor does not turn
// Inf into NaN through a phantom 0*Inf. A conjugated operand's imaginary parts are negated as
// they are read, exactly as if the conjugate had been stored.
template <bool negateA, bool negateB, typename Store>
inline __attribute__((always_inline)) void product(const double* __restrict ar,
                                                   const double* __restrict ai,
                                                   const double* __restrict br,
                                                   const double* __restrict bi, std::size_t n,
                                                   Store store) {
  auto a = [&](std::size_t i) { return negateA ? -ai[i] : ai[i]; };
  auto b = [&](std::size_t i) { return negateB ? -bi[i] : bi[i]; };
  if (ai && bi) {
    each(n, [&](std::size_t i) {
      double x, y;
      multiply<true, true>(ar[i], a(i), br[i], b(i), x, y);
      store(i, x, y);
    });
  } else if (ai) {
    each(n, [&](std::size_t i) {
      double x, y;
      multiply<true, false>(ar[i], a(i), br[i], 0.0, x, y);
      store(i, x, y);
    });
  } else if (bi) {
    each(n, [&](std::size_t i) {
      double x, y;
      multiply<false, true>(ar[i], 0.0, br[i], b(i), x, y);
      store(i, x, y);
    });
  } else {
    each(n, [&](std::size_t i) {
      double x, y = 0.0;
      multiply<false, false>(ar[i], 0.0, br[i], 0.0, x, y);
      store(i, x, y);
    });
  }
}

template <bool negateA, bool negateB>
inline __attribute__((always_inline)) void timesInto(
    const double* __restrict ar, const double* __restrict ai, const double* __restrict br,
    const double* __restrict bi, double* __restrict re, double* __restrict im, std::size_t n) {
  if (ai || bi) {
    product<negateA, negateB>(ar, ai, br, bi, n, [&](std::size_t i, double x, double y) {
      re[i] = x;
      im[i] = y;
    });
  } else {
    product<false, false>(ar, ai, br, bi, n, [&](std::size_t i, double x, double) { re[i] = x; });
  }
}

void times(const double* __restrict ar, const double* __restrict ai, const double* __restrict br,
           const double* __restrict bi, double* __restrict re, double* __restrict im, std::size_t n,
           bool conjugateA, bool conjugateB) {
  if (conjugateA && conjugateB) {
    timesInto<true, true>(ar, ai, br, bi, re, im, n);
  } else if (conjugateA) {
    timesInto<true, false>(ar, ai, br, bi, re, im, n);
  } else if (conjugateB) {
    timesInto<false, true>(ar, ai, br, bi, re, im, n);
  } else {
    timesInto<false, false>(ar, ai, br, bi, re, im, n);
  }
}

void products(const double* __restrict ar, const double* __restrict ai, const double* __restrict br,
              const double* __restrict bi, bool conjugateA, bool conjugateB, double* __restrict re,
              double* __restrict im, std::size_t m) {
  // One loop for each kind of operand, so that each is vectorised; the arithmetic is the same.
  if (ai && bi) {
#pragma omp simd
    for (std::size_t i = 0; i < m; ++i) {
      double a = conjugateA ? -ai[i] : ai[i];
      double b = conjugateB ? -bi[i] : bi[i];
      re[i] = ar[i] * br[i] - a * b;
      im[i] = ar[i] * b + a * br[i];
    }
  } else if (ai) {
#pragma omp simd
    for (std::size_t i = 0; i < m; ++i) {
      double a = conjugateA ? -ai[i] : ai[i];
      re[i] = ar[i] * br[i];
      im[i] = a * br[i];
    }
  } else if (bi) {
#pragma omp simd
    for (std::size_t i = 0; i < m; ++i) {
      double b = conjugateB ? -bi[i] : bi[i];
      re[i] = ar[i] * br[i];
      im[i] = ar[i] * b;
    }
  } else {
#pragma omp simd
    for (std::size_t i = 0; i < m; ++i) re[i] = ar[i] * br[i];
  }
}

// The leaf sums of the products: the lanes of leafSum, each fed its products as they are made,
// by multiply() four lanes at a time.
template <bool complexA, bool complexB, bool negateA, bool negateB>
inline __attribute__((always_inline)) void productLanes(const double* __restrict ar,
                                                        const double* __restrict ai,
                                                        const double* __restrict br,
                                                        const double* __restrict bi, std::size_t i,
                                                        Lanes& re, Lanes& im) {
  Lanes xr, yr, xi = {}, yi = {}, pr, pi;
  load(xr, ar + i);
  load(yr, br + i);
  if constexpr (complexA) {
    load(xi, ai + i);
    if constexpr (negateA) xi = -xi;
  }
  if constexpr (complexB) {
    load(yi, bi + i);
    if constexpr (negateB) yi = -yi;
  }
  multiply<complexA, complexB>(xr, xi, yr, yi, pr, pi);
  re += pr;
  if constexpr (complexA || complexB) im += pi;
}

template <bool complexA, bool complexB, bool negateA, bool negateB>
inline __attribute__((always_inline)) void productSums(const double* __restrict ar,
                                                       const double* __restrict ai,
                                                       const double* __restrict br,
                                                       const double* __restrict bi, double* sums) {
  Lanes r0 = {}, r1 = {}, r2 = {}, r3 = {}, i0 = {}, i1 = {}, i2 = {}, i3 = {};
  for (std::size_t k = 0; k < leafSize; k += 16) {
    productLanes<complexA, complexB, negateA, negateB>(ar, ai, br, bi, k, r0, i0);
    productLanes<complexA, complexB, negateA, negateB>(ar, ai, br, bi, k + 4, r1, i1);
    productLanes<complexA, complexB, negateA, negateB>(ar, ai, br, bi, k + 8, r2, i2);
    productLanes<complexA, complexB, negateA, negateB>(ar, ai, br, bi, k + 12, r3, i3);
  }
  sums[0] = combineLanes(r0, r1, r2, r3);
  sums[1] = combineLanes(i0, i1, i2, i3);
}

template <bool complexA, bool complexB>
inline __attribute__((always_inline)) void productSumsOf(const double* ar, const double* ai,
                                                         const double* br, const double* bi,
                                                         bool conjugateA, bool conjugateB,
                                                         double* sums) {
  if (conjugateA && conjugateB) {
    productSums<complexA, complexB, true, true>(ar, ai, br, bi, sums);
  } else if (conjugateA) {
    productSums<complexA, complexB, true, false>(ar, ai, br, bi, sums);
  } else if (conjugateB) {
    productSums<complexA, complexB, false, true>(ar, ai, br, bi, sums);
  } else {
    productSums<complexA, complexB, false, false>(ar, ai, br, bi, sums);
  }
}

void productLeafSums(const double* __restrict ar, const double* __restrict ai,
                     const double* __restrict br, const double* __restrict bi, bool conjugateA,
                     bool conjugateB, std::size_t leaves, double* __restrict re,
                     double* __restrict im) {
  for (std::size_t k = 0; k < leaves; ++k) {
    std::size_t at = k * leafSize;
    const double* xi = ai ? ai + at : nullptr;
    const double* yi = bi ? bi + at : nullptr;
    double sums[2];
    if (ai && bi) {
      productSumsOf<true, true>(ar + at, xi, br + at, yi, conjugateA, conjugateB, sums);
    } else if (ai) {
      productSumsOf<true, false>(ar + at, xi, br + at, yi, conjugateA, conjugateB, sums);
    } else if (bi) {
      productSumsOf<false, true>(ar + at, xi, br + at, yi, conjugateA, conjugateB, sums);
    } else {
      productSumsOf<false, false>(ar + at, xi, br + at, yi, conjugateA, conjugateB, sums);
    }
    re[k] = sums[0];
    im[k] = sums[1];
  }
}

template <bool complexValue, bool complexConstant, bool constantFirst, typename T>
inline __attribute__((always_inline)) void scaleStep(T& vr, T& vi, T cr, T ci) {
  T re{}, im{};  // zeros
  if constexpr (constantFirst) {
    multiply<complexConstant, complexValue>(cr, ci, vr, vi, re, im);
  } else {
    multiply<complexValue, complexConstant>(vr, vi, cr, ci, re, im);
  }
  vr = re;
  vi = im;
}

// One arrangement of scale(): bit 0 x complex; bits 1, 2 the first constant complex and first;
// bit 3 a second constant; bits 4, 5 the second constant complex and first.
template <int arrangement>
inline __attribute__((always_inline)) void scaleAs(const double* __restrict xr,
                                                   const double* __restrict xi,
                                                   const Scaling* steps, double* __restrict re,
                                                   double* __restrict im, std::size_t n) {
  constexpr bool xComplex = arrangement & 1, complex1 = arrangement & 2, first1 = arrangement & 4;
  constexpr bool two = arrangement & 8, complex2 = arrangement & 16;
  [[maybe_unused]] constexpr bool first2 = arrangement & 32;
  constexpr bool complexAfter1 = xComplex || complex1, complexAfter2 = complexAfter1 || complex2;
  const double c1r = steps[0].re, c1i = steps[0].im;
  const double c2r = two ? steps[1].re : 0.0, c2i = two ? steps[1].im : 0.0;
  each(n, [&](std::size_t i) {
    double vr = xr[i], vi = xComplex ? xi[i] : 0.0;
    scaleStep<xComplex, complex1, first1>(vr, vi, c1r, c1i);
    if constexpr (two) scaleStep<complexAfter1, complex2, first2>(vr, vi, c2r, c2i);
    re[i] = vr;
    if constexpr (complexAfter2) im[i] = vi;
  });
}

template <int... arrangements>
inline __attribute__((always_inline)) void scaleAny(int arrangement,
                                                    std::integer_sequence<int, arrangements...>,
                                                    const double* xr, const double* xi,
                                                    const Scaling* steps, double* re, double* im,
                                                    std::size_t n) {
  // Arrangements with one constant and second-constant bits set do not occur.
  (void)((arrangement == arrangements && ((arrangements & 8) || arrangements < 8) &&
          (scaleAs<arrangements>(xr, xi, steps, re, im, n), true)) ||
         ...);
}

void scale(const double* __restrict xr, const double* __restrict xi, const Scaling* steps,
           int count, double* __restrict re, double* __restrict im, std::size_t n) {
  int arrangement = arrangementOf(xi != nullptr, steps, count);
  scaleAny(arrangement, std::make_integer_sequence<int, 64>{}, xr, xi, steps, re, im, n);
}

// z of an exponential factor for elements [i, i + width): x itself, or the real x scaled as
// scaleAs<arrangement> scales it.
template <int arrangement>
inline __attribute__((always_inline)) void exponentOf(const Exponential& e, const Vector* c,
                                                      std::size_t i, Vector& zr, Vector& zi) {
  if constexpr (arrangement < 0) {
    zr = lanes::load<Vector>(e.xr + i);
    zi = lanes::load<Vector>(e.xi + i);
  } else {
    constexpr bool complex1 = arrangement & 2, first1 = arrangement & 4;
    constexpr bool two = arrangement & 8, complex2 = arrangement & 16, first2 = arrangement & 32;
    zr = lanes::load<Vector>(e.xr + i);
    zi = Vector{};
    scaleStep<false, complex1, first1>(zr, zi, c[0], c[1]);
    if constexpr (two) scaleStep<complex1, complex2, first2>(zr, zi, c[2], c[3]);
  }
}

// Two vectors as one of twice the lanes: the 16 lanes of a leaf's sum with AVX-512, computed
// together so that the processor has two independent chains of work in each stretch of code
// (one vector's sinCos at a time was 18% slower at N = 1e5, most of it waiting on results).
using Pair = lanes::Several<lanes::Doubles<KERNELS_WIDTH>, 2 * KERNELS_PARTS>;

// exponentOf for the elements [i, i + 2 * width) of a pair.
template <int arrangement>
inline __attribute__((always_inline)) void exponentOf(const Exponential& e, const Vector* c,
                                                      std::size_t i, Pair& zr, Pair& zi) {
  Vector r[2], m[2];
  exponentOf<arrangement>(e, c, i, r[0], m[0]);
  exponentOf<arrangement>(e, c, i + width, r[1], m[1]);
  for (int h = 0; h < 2; ++h) {
    for (int p = 0; p < KERNELS_PARTS; ++p) {
      zr.part[h * KERNELS_PARTS + p] = r[h].part[p];
      zi.part[h * KERNELS_PARTS + p] = m[h].part[p];
    }
  }
}

// The lanes of combineLanes from a leaf's sum in 16 lanes, two vectors of eight (a Pair with
// AVX-512).
template <typename P>
inline __attribute__((always_inline)) double combineVectors(const P& sum) {
  static_assert(P::parts == 2 && lanes::widthOf<P> == 16);
  double l[8];
  lanes::store(l, sum.part[0] + sum.part[1]);  // lane l + lane l+8
  double four[4];
  for (int j = 0; j < 4; ++j) four[j] = l[j] + l[j + 4];
  return (four[0] + four[2]) + (four[1] + four[3]);
}

// The products of a real a and exp(z) for the elements [i, i + the lanes of V) (a Vector or a
// Pair): with `real`, z may have a nonzero real part. Each exponential as exp() makes it (m = 1
// exactly where the real part is 0), each product as multiply() makes it.
template <bool negateB, int arrangement, bool real, typename V = Vector>
inline __attribute__((always_inline)) void productAt(const double* __restrict ar,
                                                     const Exponential& e, const Vector* c,
                                                     std::size_t i, V& pr, V& pi) {
  V zr, zi, s, cs;
  exponentOf<arrangement>(e, c, i, zr, zi);
  sinCosOf(zi, s, cs);
  if constexpr (real) {
    const V zero{};
    V m = lanes::select(lanes::equal(zr, zero), lanes::splat<V>(1.0), lanes::exp(zr));
    cs = m * cs;
    s = m * s;
  }
  V xr = lanes::load<V>(ar + i), xi{};
  if constexpr (negateB) s = -s;
  multiply<false, true>(xr, xi, cs, s, pr, pi);
}

// The products themselves, for n elements (whole groups), as products() makes them from the
// exponentials stored: for pieces that are not whole leaves.
template <bool negateB, int arrangement>
inline __attribute__((always_inline)) void storedProducts(const double* __restrict ar,
                                                          const Exponential& e, const Vector* c,
                                                          std::size_t n, double* __restrict re,
                                                          double* __restrict im) {
  auto at = [&]<typename V>(std::size_t i, V) __attribute__((always_inline)) {
    V zr, zi, pr, pi;
    exponentOf<arrangement>(e, c, i, zr, zi);
    if (lanes::any(~lanes::equal(zr, V{}))) {
      productAt<negateB, arrangement, true, V>(ar, e, c, i, pr, pi);
    } else {
      productAt<negateB, arrangement, false, V>(ar, e, c, i, pr, pi);
    }
    lanes::store(re + i, pr);
    lanes::store(im + i, pi);
  };
  std::size_t i = 0;
  if constexpr (KERNELS_PARTS == 1) {  // a pair at a time, as the leaves (AVX-512)
    for (; i + 2 * width <= n; i += 2 * width) at(i, Pair{});
  }
  for (; i < n; i += width) at(i, Vector{});
}

// Beyond the caches a leaf's test for real parts (leafProducts) reads its exponents in one burst
// after the long computation of the leaf before, which the hardware's prefetchers do not see
// coming: with every core busy at N = 1e8, a fifth of the time went waiting there. So for
// distant operands (Exponential::distant) each leaf's computation fetches the operands of the
// leaf after next, a line of each as it goes (fetched in a burst of their own, the fetches
// waited in turn). In the caches that would be instructions for nothing.
inline constexpr std::size_t fetchAhead = 2 * leafSize;
static_assert(width * sizeof(double) == 64, "a group of lanes is one cache line");

template <int arrangement>
inline __attribute__((always_inline)) void fetchLine(const double* __restrict ar,
                                                     const Exponential& e, std::size_t i) {
  __builtin_prefetch(e.xr + i + fetchAhead);
  if constexpr (arrangement < 0) __builtin_prefetch(e.xi + i + fetchAhead);
  __builtin_prefetch(ar + i + fetchAhead);
}

// One leaf of expProducts, in registers (the sets with 32 of them): with `real`, some z of the
// leaf has a nonzero real part (or is NaN). Each element's exponential as exp() makes it (m = 1
// exactly where the real part is 0), its product as multiply() makes it, fed to the lane of
// leafSum the element goes to; nothing but the two sums leaves the registers.
template <bool negateB, int arrangement, bool real, bool fetch = false>
inline __attribute__((always_inline)) void expProductLeaf(const double* __restrict ar,
                                                          const Exponential& e, const Vector* c,
                                                          std::size_t at, double& re, double& im) {
  Pair sumRe{}, sumIm{};
  for (std::size_t k = 0; k < leafSize; k += 2 * width) {
    if constexpr (fetch) {
      fetchLine<arrangement>(ar, e, at + k);
      fetchLine<arrangement>(ar, e, at + k + width);
    }
    Pair pr, pi;
    productAt<negateB, arrangement, real, Pair>(ar, e, c, at + k, pr, pi);
    sumRe = sumRe + pr;
    sumIm = sumIm + pi;
  }
  re = combineVectors(sumRe);
  im = combineVectors(sumIm);
}

// expProductLeaf for the sets with 16 registers, where making the exponential and the product
// in one go spills (and runs slower than storing them): the leaf's cos and sin go to buffers of
// one leaf on the stack, in the first-level cache, and are summed as productLeafSums sums them.
template <bool negateB, int arrangement, bool fetch>
inline __attribute__((always_inline)) void expProductStagedLeaf(const double* __restrict ar,
                                                                const Exponential& e,
                                                                const Vector* c, std::size_t at,
                                                                bool real, double& re, double& im) {
  alignas(64) double cosines[leafSize], sines[leafSize];
#pragma GCC unroll 2
  for (std::size_t k = 0; k < leafSize; k += width) {
    if constexpr (fetch) fetchLine<arrangement>(ar, e, at + k);
    Vector zr, zi, s, cs;
    exponentOf<arrangement>(e, c, at + k, zr, zi);
    sinCosOf(zi, s, cs);
    lanes::store(cosines + k, cs);
    lanes::store(sines + k, s);
  }
  if (real) {
    for (std::size_t k = 0; k < leafSize; k += width) {
      Vector zr, zi;
      exponentOf<arrangement>(e, c, at + k, zr, zi);
      const Vector zero{};
      Vector m = lanes::select(lanes::equal(zr, zero), lanes::splat<Vector>(1.0), lanes::exp(zr));
      lanes::store(cosines + k, m * lanes::load<Vector>(cosines + k));
      lanes::store(sines + k, m * lanes::load<Vector>(sines + k));
    }
  }
  double sums[2];
  productSums<false, true, false, negateB>(ar + at, nullptr, cosines, sines, sums);
  re = sums[0];
  im = sums[1];
}

template <bool negateB, int arrangement>
__attribute__((noinline)) void expProductRealLeaf(const double* __restrict ar, const Exponential& e,
                                                  const Vector* c, std::size_t at, double& re,
                                                  double& im) {
  expProductLeaf<negateB, arrangement, true>(ar, e, c, at, re, im);
}

// productLeafSums of a times exp(z), z as exponentOf makes it, leaf by leaf; a leaf whose real
// parts are all 0 needs no real exponential (1*v is v).
template <bool negateB, int arrangement>
inline __attribute__((always_inline)) void leafProducts(const double* __restrict ar,
                                                        const Exponential& e, const Vector* c,
                                                        std::size_t leaves, double* __restrict re,
                                                        double* __restrict im) {
  for (std::size_t leaf = 0; leaf < leaves; ++leaf) {
    std::size_t at = leaf * leafSize;
    const Vector zero{};
    auto nonzero = lanes::WordsOf<Vector>{};
    for (std::size_t k = 0; k < leafSize; k += width) {
      Vector zr, zi;
      exponentOf<arrangement>(e, c, at + k, zr, zi);
      nonzero = nonzero | ~lanes::equal(zr, zero);
    }
    bool fetch = e.distant && leaf + fetchAhead / leafSize < leaves;
    if constexpr (KERNELS_PARTS != 1) {
      bool real = lanes::any(nonzero);
      if (fetch) {
        expProductStagedLeaf<negateB, arrangement, true>(ar, e, c, at, real, re[leaf], im[leaf]);
      } else {
        expProductStagedLeaf<negateB, arrangement, false>(ar, e, c, at, real, re[leaf], im[leaf]);
      }
    } else if (lanes::any(nonzero)) {  // rare: no fetching ahead
      expProductRealLeaf<negateB, arrangement>(ar, e, c, at, re[leaf], im[leaf]);
    } else if (fetch) {
      expProductLeaf<negateB, arrangement, false, true>(ar, e, c, at, re[leaf], im[leaf]);
    } else {
      expProductLeaf<negateB, arrangement, false>(ar, e, c, at, re[leaf], im[leaf]);
    }
  }
}

// With `stored`, storedProducts of `leaves` elements; else leafProducts.
template <bool negateB, int arrangement, bool stored>
inline __attribute__((always_inline)) void exponentialProducts(const double* __restrict ar,
                                                               const Exponential& e,
                                                               std::size_t leaves,
                                                               double* __restrict re,
                                                               double* __restrict im) {
  static_assert(width == 8, "two vectors make the 16 lanes of a leaf's sum");
  Vector c[4] = {};
  if constexpr (arrangement >= 0) {
    for (int k = 0; k < e.count; ++k) {
      c[2 * k] = lanes::splat<Vector>(e.steps[k].re);
      c[2 * k + 1] = lanes::splat<Vector>(e.steps[k].im);
    }
  }
  if constexpr (stored) {
    storedProducts<negateB, arrangement>(ar, e, c, leaves, re, im);
  } else {
    leafProducts<negateB, arrangement>(ar, e, c, leaves, re, im);
  }
}

template <bool negateB, bool stored>
inline __attribute__((always_inline)) void expProductsOf(const double* ar, const Exponential& e,
                                                         std::size_t count, double* re,
                                                         double* im) {
  if (e.count == 0) return exponentialProducts<negateB, -1, stored>(ar, e, count, re, im);
  switch (arrangementOf(false, e.steps, e.count)) {
    case 14:
      return exponentialProducts<negateB, 14, stored>(ar, e, count, re, im);
    case 56:
      return exponentialProducts<negateB, 56, stored>(ar, e, count, re, im);
  }
}

// Each form instantiated here inlines the whole exponential, so only the forms that pay are: a
// real factor (the evaluator fuses no other, see Evaluator::exponentialFactor), conjugated or
// not.
template <bool stored>
inline __attribute__((always_inline)) void expProductsAny(const double* ar, const Exponential& b,
                                                          std::size_t count, double* re,
                                                          double* im) {
  b.conjugate ? expProductsOf<true, stored>(ar, b, count, re, im)
              : expProductsOf<false, stored>(ar, b, count, re, im);
}

void expProductLeafSums(const double* __restrict ar, const Exponential& b, std::size_t leaves,
                        double* __restrict re, double* __restrict im) {
  expProductsAny<false>(ar, b, leaves, re, im);
}

void expProducts(const double* __restrict ar, const Exponential& b, std::size_t n,
                 double* __restrict re, double* __restrict im) {
  expProductsAny<true>(ar, b, n, re, im);
}

void divide(const double* __restrict ar, const double* __restrict ai, const double* __restrict br,
            const double* __restrict bi, double* __restrict re, double* __restrict im,
            std::size_t n) {
  if (!bi) {
    each(n, [&](std::size_t i) { re[i] = ar[i] / br[i]; });
    if (ai) {
      each(n, [&](std::size_t i) { im[i] = ai[i] / br[i]; });
    }
    return;
  }
  // Smith's division: no overflow in c*c + d*d.
  each(n, [&](std::size_t i) {
    double a = ar[i], b = ai ? ai[i] : 0.0, c = br[i], d = bi[i];
    bool wide = std::fabs(c) >= std::fabs(d);
    double t = wide ? d / c : c / d;
    double den = wide ? c + d * t : c * t + d;
    re[i] = (wide ? a + b * t : a * t + b) / den;
    im[i] = (wide ? b - a * t : b * t - a) / den;
  });
}

void atan2(const double* __restrict y, const double* __restrict x, double* __restrict out,
           std::size_t n) {
  for (std::size_t i = 0; i < n; i += width) {
    lanes::store(out + i, lanes::atan2(lanes::load<Vector>(y + i), lanes::load<Vector>(x + i)));
  }
}

void floor(const double* __restrict x, double* __restrict out, std::size_t n) {
  each(n, [&](std::size_t i) { out[i] = std::floor(x[i]); });
}

void negate(const double* __restrict x, double* __restrict out, std::size_t n) {
  each(n, [&](std::size_t i) { out[i] = -x[i]; });
}

void abs(const double* __restrict re, const double* __restrict im, double* __restrict out,
         std::size_t n) {
  if (im) {
    for (std::size_t i = 0; i < n; i += width) {
      lanes::store(out + i, lanes::hypot(lanes::load<Vector>(re + i), lanes::load<Vector>(im + i)));
    }
  } else {
    each(n, [&](std::size_t i) { out[i] = std::fabs(re[i]); });
  }
}

// exp(x + iy) = m*cos(y) + i*m*sin(y) with m = exp(x), and m = 1 exactly where x is 0. A run whose
// real parts are all 0 (a purely imaginary argument) needs no real exponential: 1*v is v.
void exp(const double* __restrict re, const double* __restrict im, double* __restrict outRe,
         double* __restrict outIm, std::size_t n) {
  if (!im) {
    for (std::size_t i = 0; i < n; i += width) {
      lanes::store(outRe + i, lanes::exp(lanes::load<Vector>(re + i)));
    }
    return;
  }
  const Lanes none = {};
  Mask real = {};
  for (std::size_t i = 0; i < n; i += 4) {
    Lanes x;
    load(x, re + i);
    real |= x != none;
  }
  if ((real[0] | real[1] | real[2] | real[3]) == 0) {
    std::size_t i = 0;
    if constexpr (KERNELS_PARTS == 1) {  // a pair at a time, as the leaves (AVX-512)
      for (; i + 2 * width <= n; i += 2 * width) {
        Pair s, c;
        sinCosOf(lanes::load<Pair>(im + i), s, c);
        lanes::store(outRe + i, c);
        lanes::store(outIm + i, s);
      }
    }
#pragma GCC unroll 2
    for (; i < n; i += width) {
      Vector s, c;
      sinCosOf(lanes::load<Vector>(im + i), s, c);
      lanes::store(outRe + i, c);
      lanes::store(outIm + i, s);
    }
    return;
  }
  for (std::size_t i = 0; i < n; i += width) {
    Vector x = lanes::load<Vector>(re + i), s, c;
    sinCosOf(lanes::load<Vector>(im + i), s, c);
    Vector m = lanes::select(lanes::equal(x, lanes::splat<Vector>(0.0)), lanes::splat<Vector>(1.0),
                             lanes::exp(x));
    lanes::store(outRe + i, m * c);
    lanes::store(outIm + i, m * s);
  }
}

void fill(double value, double* __restrict out, std::size_t n) {
  each(n, [&](std::size_t i) { out[i] = value; });
}

void widen(const char16_t* __restrict codes, double* __restrict out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = codes[i];
}

// Each index is a double exactly (a range has fewer than 2^53 elements), and so is the sum of a
// group's first index and a lane's offset: no conversion of an integer in the loop.
void range(double first, double step, std::size_t start, double* __restrict out, std::size_t n) {
  static constexpr double offsets[groupSize] = {0, 1, 2, 3, 4, 5, 6, 7};
  static_assert(groupSize == 8);
  double k = static_cast<double>(start);
  for (std::size_t group = 0; group < n; group += groupSize, k += groupSize) {
#pragma omp simd
    for (std::size_t lane = 0; lane < groupSize; ++lane) {
      out[group + lane] = first + (k + offsets[lane]) * step;
    }
  }
}

namespace {

inline __attribute__((always_inline)) double wholeLeafSum(const double* __restrict p) {
  Lanes l0 = {}, l1 = {}, l2 = {}, l3 = {};
  for (std::size_t k = 0; k < leafSize; k += 16) {
    Lanes x0, x1, x2, x3;
    load(x0, p + k);
    load(x1, p + k + 4);
    load(x2, p + k + 8);
    load(x3, p + k + 12);
    l0 += x0, l1 += x1, l2 += x2, l3 += x3;
  }
  return combineLanes(l0, l1, l2, l3);
}

}  // namespace

double leafSum(const double* __restrict p, std::size_t m) {
  if (m == leafSize) return wholeLeafSum(p);
  // The same lanes as a whole leaf: whole rows of 16, then the rest into the first lanes.
  Lanes l0 = {}, l1 = {}, l2 = {}, l3 = {};
  std::size_t rows = m / 16 * 16;
  for (std::size_t k = 0; k < rows; k += 16) {
    Lanes x0, x1, x2, x3;
    load(x0, p + k);
    load(x1, p + k + 4);
    load(x2, p + k + 8);
    load(x3, p + k + 12);
    l0 += x0, l1 += x1, l2 += x2, l3 += x3;
  }
  double rest[16];
  for (std::size_t l = 0; l < 16; ++l) rest[l] = 0.0;
  for (std::size_t i = rows; i < m; ++i) rest[i - rows] = p[i];
  Lanes r0, r1, r2, r3;
  load(r0, rest);
  load(r1, rest + 4);
  load(r2, rest + 8);
  load(r3, rest + 12);
  l0 += r0, l1 += r1, l2 += r2, l3 += r3;
  return combineLanes(l0, l1, l2, l3);
}

void leafSums(const double* __restrict p, std::size_t leaves, double* __restrict sums) {
  for (std::size_t k = 0; k < leaves; ++k) sums[k] = wholeLeafSum(p + k * leafSize);
}

namespace {

// For a run of m elements: whether any hit(i) of the four lanes from i is set, 128 elements at
// a time (stopping at the first find), then four at a time, then the rest one by one (one(i)).
// The 128 are unrolled by eight: the loop's own count and branch were a third of a test.
template <typename Hit, typename One>
inline __attribute__((always_inline)) bool anyHit(std::size_t m, Hit hit, One one) {
  auto found = [](Mask h) { return (h[0] | h[1] | h[2] | h[3]) != 0; };
  std::size_t whole = m / 128 * 128, fours = m / 4 * 4;
  for (std::size_t k = 0; k < whole; k += 128) {
    Mask h = {};
#pragma GCC unroll 8
    for (std::size_t i = k; i < k + 128; i += 4) h |= hit(i);
    if (found(h)) return true;
  }
  Mask h = {};
  for (std::size_t i = whole; i < fours; i += 4) h |= hit(i);
  if (found(h)) return true;
  for (std::size_t i = fours; i < m; ++i) {
    if (one(i)) return true;
  }
  return false;
}

// Whether any (zero == false) or any element is zero (zero == true). NaN is nonzero.
template <bool zero, bool complex>
inline __attribute__((always_inline)) bool anyWhere(const double* __restrict re,
                                                    const double* __restrict im, std::size_t m) {
  const Lanes none = {};
  auto hit = [&](std::size_t i) {
    Lanes x;
    load(x, re + i);
    Mask nonzero = x != none;
    if constexpr (complex) {
      Lanes y;
      load(y, im + i);
      nonzero |= y != none;
    }
    return zero ? ~nonzero : nonzero;
  };
  auto one = [&](std::size_t i) {
    bool nonzero = re[i] != 0.0 || (complex && im[i] != 0.0);
    return nonzero != zero;
  };
  return anyHit(m, hit, one);
}

}  // namespace

// anyWhere over the difference a - b, made as minus() makes it.
template <bool zero, bool complexA, bool complexB>
inline __attribute__((always_inline)) bool anyDifferenceWhere(const double* __restrict ar,
                                                              const double* __restrict ai,
                                                              const double* __restrict br,
                                                              const double* __restrict bi,
                                                              std::size_t m) {
  const Lanes none = {};
  auto hit = [&](std::size_t i) {
    Lanes x, y;
    load(x, ar + i);
    load(y, br + i);
    Mask nonzero = (x - y) != none;
    if constexpr (complexA || complexB) {
      Lanes u = none, v = none;
      if constexpr (complexA) load(u, ai + i);
      if constexpr (complexB) load(v, bi + i);
      nonzero |= (u - v) != none;
    }
    return zero ? ~nonzero : nonzero;
  };
  auto one = [&](std::size_t i) {
    double im = (complexA ? ai[i] : 0.0) - (complexB ? bi[i] : 0.0);
    bool nonzero = ar[i] - br[i] != 0.0 || ((complexA || complexB) && im != 0.0);
    return nonzero != zero;
  };
  return anyHit(m, hit, one);
}

template <bool zero>
inline __attribute__((always_inline)) bool anyDifferenceOf(const double* ar, const double* ai,
                                                           const double* br, const double* bi,
                                                           std::size_t m) {
  if (ai && bi) return anyDifferenceWhere<zero, true, true>(ar, ai, br, bi, m);
  if (ai) return anyDifferenceWhere<zero, true, false>(ar, ai, br, bi, m);
  if (bi) return anyDifferenceWhere<zero, false, true>(ar, ai, br, bi, m);
  return anyDifferenceWhere<zero, false, false>(ar, ai, br, bi, m);
}

bool anyDifference(const double* __restrict ar, const double* __restrict ai,
                   const double* __restrict br, const double* __restrict bi, std::size_t m,
                   bool zero) {
  return zero ? anyDifferenceOf<true>(ar, ai, br, bi, m)
              : anyDifferenceOf<false>(ar, ai, br, bi, m);
}

// anyWhere over x - floor(x), made as minus() and floor() make them.
template <bool zero>
inline __attribute__((always_inline)) bool anyFractionWhere(const double* __restrict x,
                                                            std::size_t m) {
  const Lanes none = {};
  auto hit = [&](std::size_t i) {
    Lanes v, f;
    load(v, x + i);
    for (int j = 0; j < 4; ++j) f[j] = std::floor(v[j]);
    Mask nonzero = (v - f) != none;
    return zero ? ~nonzero : nonzero;
  };
  auto one = [&](std::size_t i) { return (x[i] - std::floor(x[i]) != 0.0) != zero; };
  return anyHit(m, hit, one);
}

bool anyFraction(const double* __restrict x, std::size_t m, bool zero) {
  return zero ? anyFractionWhere<true>(x, m) : anyFractionWhere<false>(x, m);
}

bool anyNonzero(const double* __restrict re, const double* __restrict im, std::size_t m) {
  return im ? anyWhere<false, true>(re, im, m) : anyWhere<false, false>(re, im, m);
}

bool allNonzero(const double* __restrict re, const double* __restrict im, std::size_t m) {
  return !(im ? anyWhere<true, true>(re, im, m) : anyWhere<true, false>(re, im, m));
}

}  // namespace

extern const Table table;
const Table table = {
    KERNELS_NAME,
    minus,
    times,
    divide,
    scale,
    atan2,
    floor,
    negate,
    abs,
    exp,
    fill,
    widen,
    range,
    leafSum,
    leafSums,
    productLeafSums,
    expProductLeafSums,
    expProducts,
    products,
    anyNonzero,
    allNonzero,
    anyDifference,
    anyFraction,
};

}  // namespace arrays::kernels::KERNELS_VARIANT
