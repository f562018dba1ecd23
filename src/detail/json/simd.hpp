// SPDX-License-Identifier: Apache-2.0
#pragma once

// Whether the writer's SSE2 paths are built. TRELM_NO_SIMD builds the
// portable ones on x86-64 too (the `portable` preset), so that the path of
// other processors is tested where the SIMD one is the default.

#if defined(__SSE2__) && !defined(TRELM_NO_SIMD)
#define TRELM_SSE2 1
#include <emmintrin.h>
#endif
