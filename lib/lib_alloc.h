// The allocator and string-duplication services the library calls.  The
// declarations match the allocator's own header; until that header is in
// the tree they are repeated here.
#pragma once

#include <orvex/types.h>

void* __kmalloc_noprof(size_t size, gfp_t gfp_mask) __attribute__((malloc));
void* kmalloc_for_caller(size_t size, gfp_t gfp_mask, int node, unsigned long caller);
void kfree(const void* objp);
char* kstrdup(const char* s, gfp_t gfp);
const char* kstrdup_const(const char* s, gfp_t gfp);
void kfree_const(const void* x);

static inline void* lib_kmalloc(size_t size, gfp_t gfp) { return __kmalloc_noprof(size, gfp); }
