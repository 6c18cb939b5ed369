// The allocation and string-duplication services the library calls.
#pragma once

#include <orvex/slab.h>

char* kstrdup(const char* s, gfp_t gfp);
// Returns s itself when it lies in read-only kernel data, else a copy.
const char* kstrdup_const(const char* s, gfp_t gfp);
// Frees only what kstrdup_const copied.
void kfree_const(const void* x);

static inline void* lib_kmalloc(size_t size, gfp_t gfp) { return __kmalloc_noprof(size, gfp); }
