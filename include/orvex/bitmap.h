// Bitmaps: arrays of 32-bit words, bit i in word i / 32 at bit i % 32.  Bits
// at or past the size in the last word are don't-care.
#pragma once

#include <orvex/bitops.h>
#include <orvex/gfp.h>
#include <orvex/string.h>
#include <orvex/types.h>

// Handles sets of bits kept in arrays of 32-bit words, with every size given in bits. The inline
// functions forward to out-of-line ones or work on whole words with memset and memcpy, and a
// search reports that it found nothing with a result of at least the size. The mask here selects
// the valid bits of the last word: for n = 40 the shift is 24 and the mask 0xff, while for n = 32
// the outer modulo turns a shift by 32, which is undefined, into 0 and keeps all bits.
#define BITMAP_LAST_WORD_MASK(n) (~0ul >> ((32u - (n) % 32u) % 32u))
// Rounds up to whole words, so 33 bits take two. A bitmap declared this way inside a function
// starts with undefined contents and needs bitmap_zero or bitmap_fill first.
#define DECLARE_BITMAP(name, bits) unsigned long name[BITS_TO_LONGS(bits)]

bool __bitmap_equal(const unsigned long* a, const unsigned long* b, unsigned int n);
void bitmap_complement_words(unsigned long* dst, const unsigned long* src, unsigned int n);
bool __bitmap_and(unsigned long* dst, const unsigned long* a, const unsigned long* b, unsigned int n);
void __bitmap_or(unsigned long* dst, const unsigned long* a, const unsigned long* b, unsigned int n);
void bitmap_xor_words(unsigned long* dst, const unsigned long* a, const unsigned long* b, unsigned int n);
bool __bitmap_andnot(unsigned long* dst, const unsigned long* a, const unsigned long* b, unsigned int n);
bool __bitmap_intersects(const unsigned long* a, const unsigned long* b, unsigned int n);
bool __bitmap_subset(const unsigned long* a, const unsigned long* b, unsigned int n);
unsigned int __bitmap_weight(const unsigned long* map, unsigned int n);
void bitmap_shift_left_words(unsigned long* dst, const unsigned long* src, unsigned int shift, unsigned int n);
void __bitmap_set(unsigned long* map, unsigned int start, unsigned int len);
void __bitmap_clear(unsigned long* map, unsigned int start, unsigned int len);
size_t memweight(const void* buffer, size_t bytes);

unsigned long* bitmap_kmalloc(unsigned int n, gfp_t gfp);
unsigned long* bitmap_zalloc(unsigned int n, gfp_t gfp);
void bitmap_free(const unsigned long* map);

unsigned long _find_first_bit(const unsigned long* map, unsigned long size);
unsigned long bitmap_find_first_and_bit(const unsigned long* a, const unsigned long* b, unsigned long size);
unsigned long _find_first_zero_bit(const unsigned long* map, unsigned long size);
unsigned long _find_next_bit(const unsigned long* map, unsigned long size, unsigned long offset);
unsigned long _find_next_zero_bit(const unsigned long* map, unsigned long size, unsigned long offset);
unsigned long _find_next_bit_le(const void* map, unsigned long size, unsigned long offset);
unsigned long _find_next_zero_bit_le(const void* map, unsigned long size, unsigned long offset);
unsigned long _find_last_bit(const unsigned long* map, unsigned long size);

unsigned long bitmap_find_zero_area(const unsigned long* map, unsigned long size, unsigned long start,
                                    unsigned int count, unsigned long align_mask, unsigned long align_offset);

int bitmap_parse_hex_mask(const char* text, unsigned int length, unsigned long* map, unsigned int n);
int bitmap_parse_ranges(const char* text, unsigned long* map, unsigned int n);
int bitmap_mask_to_sysfs_buf(char* buffer, const unsigned long* map, unsigned int n, loff_t offset, size_t count);
int bitmap_list_to_sysfs_buf(char* buffer, const unsigned long* map, unsigned int n, loff_t offset, size_t count);

static inline unsigned long find_first_bit(const unsigned long* map, unsigned long size) {
    return _find_first_bit(map, size);
}
static inline unsigned long find_first_zero_bit(const unsigned long* map, unsigned long size) {
    return _find_first_zero_bit(map, size);
}
static inline unsigned long find_next_bit(const unsigned long* map, unsigned long size, unsigned long offset) {
    return _find_next_bit(map, size, offset);
}
static inline unsigned long find_next_zero_bit(const unsigned long* map, unsigned long size, unsigned long offset) {
    return _find_next_zero_bit(map, size, offset);
}
static inline unsigned long find_last_bit(const unsigned long* map, unsigned long size) {
    return _find_last_bit(map, size);
}
// Each step searches from the bit after the current one, so the body may clear the current bit.
// The map and size arguments are evaluated again on each round and should have no side effects.
// After a full run, bit is at least size.
#define for_each_set_bit(bit, map, size)                                         \
    for ((bit) = find_first_bit(map, size); (bit) < (size); (bit) = find_next_bit(map, size, (bit) + 1))

// Clears whole words at four bytes each: n = 40 clears 8 bytes, including bits 40 to 63. The
// buffer must therefore be sized in whole words.
static inline void bitmap_zero(unsigned long* map, unsigned int n) { memset(map, 0, BITS_TO_LONGS(n) * 4); }
// Also sets the bits past n in the last word, so code that reads the words directly has to apply
// BITMAP_LAST_WORD_MASK.
static inline void bitmap_fill(unsigned long* map, unsigned int n) { memset(map, 0xff, BITS_TO_LONGS(n) * 4); }
// Copies whole words, the bits past n included. The two maps must not overlap, because memcpy does
// not allow it.
static inline void bitmap_copy(unsigned long* dst, const unsigned long* src, unsigned int n) {
    memcpy(dst, src, BITS_TO_LONGS(n) * 4);
}
static inline bool bitmap_equal(const unsigned long* a, const unsigned long* b, unsigned int n) {
    return __bitmap_equal(a, b, n);
}
static inline unsigned int bitmap_weight(const unsigned long* map, unsigned int n) {
    return __bitmap_weight(map, n);
}
// True when the search for a set bit runs off the end. With n = 0 this holds, and so does
// bitmap_full: a map without bits is both empty and full.
static inline bool bitmap_empty(const unsigned long* map, unsigned int n) { return find_first_bit(map, n) >= n; }
static inline bool bitmap_full(const unsigned long* map, unsigned int n) {
    return find_first_zero_bit(map, n) >= n;
}
static inline void bitmap_set(unsigned long* map, unsigned int start, unsigned int len) {
    __bitmap_set(map, start, len);
}
static inline void bitmap_clear(unsigned long* map, unsigned int start, unsigned int len) {
    __bitmap_clear(map, start, len);
}
