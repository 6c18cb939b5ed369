// Generic radix arrays: a byte offset maps to storage in 512-byte nodes.  The
// root word is the top node's address with the depth in its low 3 bits.
#pragma once

#include <orvex/gfp.h>
#include <orvex/types.h>

#define GENRADIX_NODE_SIZE 512u
#define GENRADIX_NODE_SHIFT 9
#define GENRADIX_CHILD_SHIFT 7
#define GENRADIX_CHILDREN 128u

struct radix_array_node {
    union {
        radix_array_node* children[GENRADIX_CHILDREN];
        u8 data[GENRADIX_NODE_SIZE];
    };
};

struct radix_array_root {
    unsigned long word;
};

#define RADIX_ARRAY_INIT {0}

void* radix_array_ptr(radix_array_root* root, size_t offset);
void* radix_array_ptr_alloc(radix_array_root* root, size_t offset, radix_array_node** spare, gfp_t gfp);
void radix_array_free(radix_array_root* root);
