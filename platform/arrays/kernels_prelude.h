// What kernels_body.h needs, included by each instruction set's file before its target pragma,
// so that nothing from these headers is compiled for that set.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include "platform/arrays/kernels_table.h"
#include "platform/math/lanes.h"
