// The kernels for the baseline instruction set (SSE2 on x86), on every platform.
#include "platform/arrays/kernels_prelude.h"
#define KERNELS_VARIANT generic
#define KERNELS_NAME "generic"
#define KERNELS_WIDTH 2
#define KERNELS_PARTS 4
#include "platform/arrays/kernels_body.h"
