// SPDX-License-Identifier: MIT
#include "common/heap.h"

#include <stdlib.h>  // and with it the C library's name (__GLIBC__)

#if defined(__GLIBC__)
#include <malloc.h>
#endif

void bound_heap() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 2 << 20);
#endif
}
