// The kernels for AVX2 with FMA (whose one fused operation is the exact square in cos: nothing
// is contracted, as in every set).
#include "platform/arrays/kernels_prelude.h"
#if ARRAYS_KERNEL_VARIANTS
#pragma GCC target("avx2,fma")
#define KERNELS_VARIANT avx2
#define KERNELS_NAME "avx2"
#define KERNELS_WIDTH 4
#define KERNELS_PARTS 2
#include "platform/arrays/kernels_body.h"
#endif
