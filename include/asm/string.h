// The processor's own memory routines beyond the common string.h set.
#pragma once

#include <orvex/types.h>

extern "C" {
void* memcpy_backward(void* dest, const void* src, size_t n);
void mem_fill_halfwords(void* dest, u16 value, size_t count);
void copy_page(void* dest, const void* src);
// Where memset may zero whole cache lines with dcbz: cacheable memory only.
extern unsigned long memset_line_zero_start, memset_line_zero_end;
}
