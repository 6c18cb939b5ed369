// The processor's own memory routines beyond the common string.h set.
#pragma once

#include <orvex/types.h>

extern "C" {
void* memcpy_backward(void* dest, const void* src, size_t n);
void mem_fill_halfwords(void* dest, u16 value, size_t count);
void copy_page(void* dest, const void* src);
}
