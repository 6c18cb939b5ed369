// The allocation and string-duplication services the library calls.
#pragma once

#include <orvex/slab.h>


static inline void* lib_kmalloc(size_t size, gfp_t gfp) { return __kmalloc_noprof(size, gfp); }
