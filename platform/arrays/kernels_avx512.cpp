// The kernels for AVX-512F (whose one fused operation is the exact square in cos: nothing is
// contracted, as in every set).
#include "platform/arrays/kernels_prelude.h"
#if ARRAYS_KERNEL_VARIANTS
#pragma GCC target("avx512f")
#define KERNELS_VARIANT avx512
#define KERNELS_NAME "avx512"
#define KERNELS_WIDTH 8
#define KERNELS_PARTS 1
#include "platform/arrays/kernels_body.h"
#endif
