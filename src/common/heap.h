// SPDX-License-Identifier: MIT
#pragma once

// How the C library's allocator keeps memory, set once at the start of each tool. glibc raises the size
// from which it maps a block of its own each time such a block is freed (up to 32 MiB): after a large
// text was read and freed, tables of several MiB then come from the heap, and what is freed there stays
// resident. A signed check of 300,000 files peaked at 72 MiB that way, 62 MiB without. Fixed limits
// instead: a block of 1 MiB or more is mapped and given back when freed; the per-file buffers (128 KiB,
// the segments' 512 KiB) stay below and are reused; the heap's top is given back past 2 MiB.

// Sets those limits where the C library has them; does nothing elsewhere.
void bound_heap();
