// The kernels for AVX2 (without FMA: nothing is fused, as in every set).
#include "platform/arrays/kernels_prelude.h"
#if ARRAYS_KERNEL_VARIANTS
#pragma GCC target("avx2")
#define KERNELS_VARIANT avx2
#define KERNELS_NAME "avx2"
#define KERNELS_WIDTH 4
#define KERNELS_PARTS 2
#include "platform/arrays/kernels_body.h"
#endif
