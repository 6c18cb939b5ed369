// What the wrapper's services expect of the rest of the wrapper, for the
// test program: hook tables, link symbols, a console that records, and a
// halt that returns to the test.
#pragma once

#include "ops.h"
#include "tap.h"

#define BOOT_BLOB(sym)                                              \
    extern "C" const u8 fixture_##sym[], fixture_##sym##_end[];     \
    static inline size_t sym##_size() { return size_t(fixture_##sym##_end - fixture_##sym); }
BOOT_BLOB(payload)
BOOT_BLOB(named_gz)
BOOT_BLOB(plain_gz)
BOOT_BLOB(truncated_gz)
BOOT_BLOB(no_trailer_gz)
BOOT_BLOB(bad_crc_gz)
BOOT_BLOB(bad_len_gz)
BOOT_BLOB(corrupt_gz)
BOOT_BLOB(wii_dtb)
#undef BOOT_BLOB

// Everything printed since the last console_reset().
const char* console_text();
void console_reset();
bool console_has(const char* text);

// A fresh heap of `size` bytes for the allocator under test.
void fresh_heap(unsigned long size = 4u << 20);

// Runs fn; true when it halted through exit().
bool halts(void (*fn)());

// The wrapper's own area [_bootpack_start, heap_end) in this program.
extern "C" char wrapper_area[64 * 1024];
