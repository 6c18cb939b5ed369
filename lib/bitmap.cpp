// Bitmap operations, searches, zero-area search, allocation and text forms.
#include <orvex/bitmap.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/slab.h>

#include <orvex/bug.h>

namespace {

// Rounds up to whole words. The code below works with 32-bit words throughout.
inline unsigned int words(unsigned int n) { return BITS_TO_LONGS(n); }
inline unsigned long last_mask(unsigned int n) { return BITMAP_LAST_WORD_MASK(n); }

// Shared word scan: each word is XORed with invert (for zero searches) and
// masked to bits at or above the offset in the first word.
inline unsigned long find_bit(const unsigned long* a, const unsigned long* b, unsigned long size,
                              unsigned long offset, unsigned long invert) {
    // Checked before any word is read, so an empty map is never touched. The size also serves as
    // the result for nothing found.
    if (offset >= size) return size;
    unsigned long idx = offset / 32;
    unsigned long word = (a[idx] ^ invert) & (b ? b[idx] : ~0ul);
    // Drops the bits below the offset in the first word: offset 35 starts in word 1 with bits 0 to
    // 2 cleared.
    word &= ~0ul << (offset % 32);
    while (!word) {
        // Stops before reading a word past the end of the map.
        if ((idx + 1) * 32 >= size) return size;
        ++idx;
        word = (a[idx] ^ invert) & (b ? b[idx] : ~0ul);
    }
    unsigned long bit = idx * 32 + __ffs(word & (0ul - word));
    // The last word may have bits beyond size, and inversion turns zeros there into ones, so a hit
    // past the end counts as nothing found.
    return bit < size ? bit : size;
}

inline unsigned long swab32_word(unsigned long w) { return __builtin_bswap32((u32)w); }

unsigned long find_bit_le(const void* map, unsigned long size, unsigned long offset, unsigned long invert) {
    const unsigned long* a = (const unsigned long*)map;
    if (offset >= size) return size;
    unsigned long idx = offset / 32;
    // On a CPU that loads words big-endian, the swap puts byte 0 of the map in the low bits, so
    // bit n is found in byte n / 8 of memory.
    unsigned long word = (swab32_word(a[idx]) ^ invert) & (~0ul << (offset % 32));
    while (!word) {
        if ((idx + 1) * 32 >= size) return size;
        ++idx;
        word = swab32_word(a[idx]) ^ invert;
    }
    unsigned long bit = idx * 32 + __ffs(word);
    return bit < size ? bit : size;
}

}  // namespace

bool __bitmap_equal(const unsigned long* a, const unsigned long* b, unsigned int n) {
    unsigned int full = n / 32;
    for (unsigned int i = 0; i < full; ++i)
        if (a[i] != b[i]) return false;
    // Bits above n in the last word are ignored; two maps that differ only there are equal.
    if (n % 32 && ((a[full] ^ b[full]) & last_mask(n))) return false;
    return true;
}

void bitmap_complement_words(unsigned long* dst, const unsigned long* src, unsigned int n) {
    // Works on whole words, so bits beyond n in the last word are inverted as well. Users of the
    // result must mask them, as __bitmap_weight does.
    for (unsigned int i = 0; i < words(n); ++i) dst[i] = ~src[i];
}

bool __bitmap_and(unsigned long* dst, const unsigned long* a, const unsigned long* b, unsigned int n) {
    unsigned int full = n / 32;
    unsigned long any = 0;
    // One pass stores the result and gathers whether any bit is set. Each word is read before it
    // is written, so dst may be a or b.
    for (unsigned int i = 0; i < full; ++i) any |= (dst[i] = a[i] & b[i]);
    if (n % 32) any |= (dst[full] = a[full] & b[full] & last_mask(n));
    return any != 0;
}

void __bitmap_or(unsigned long* dst, const unsigned long* a, const unsigned long* b, unsigned int n) {
    for (unsigned int i = 0; i < words(n); ++i) dst[i] = a[i] | b[i];
}

void bitmap_xor_words(unsigned long* dst, const unsigned long* a, const unsigned long* b, unsigned int n) {
    for (unsigned int i = 0; i < words(n); ++i) dst[i] = a[i] ^ b[i];
}

bool __bitmap_andnot(unsigned long* dst, const unsigned long* a, const unsigned long* b, unsigned int n) {
    unsigned int full = n / 32;
    unsigned long any = 0;
    for (unsigned int i = 0; i < full; ++i) any |= (dst[i] = a[i] & ~b[i]);
    if (n % 32) any |= (dst[full] = a[full] & ~b[full] & last_mask(n));
    return any != 0;
}

bool __bitmap_intersects(const unsigned long* a, const unsigned long* b, unsigned int n) {
    unsigned int full = n / 32;
    for (unsigned int i = 0; i < full; ++i)
        if (a[i] & b[i]) return true;
    return n % 32 && (a[full] & b[full] & last_mask(n));
}

bool __bitmap_subset(const unsigned long* a, const unsigned long* b, unsigned int n) {
    unsigned int full = n / 32;
    for (unsigned int i = 0; i < full; ++i)
        if (a[i] & ~b[i]) return false;
    // An empty first map is a subset of anything, and so is one of zero length.
    return !(n % 32 && (a[full] & ~b[full] & last_mask(n)));
}

unsigned int __bitmap_weight(const unsigned long* map, unsigned int n) {
    unsigned int full = n / 32, w = 0;
    for (unsigned int i = 0; i < full; ++i) w += hweight32(map[i]);
    if (n % 32) w += hweight32(map[full] & last_mask(n));
    return w;
}

void bitmap_shift_left_words(unsigned long* dst, const unsigned long* src, unsigned int shift, unsigned int n) {
    // A shift of 35 over 64 bits gives off 1 and rem 3: word 1 becomes word 0 shifted left by 3,
    // and word 0 becomes 0.
    unsigned int lim = words(n), off = shift / 32, rem = shift % 32;
    if (off >= lim) {
        for (unsigned int i = 0; i < lim; ++i) dst[i] = 0;
        return;
    }
    // From the top down, so that dst may equal src.
    for (int k = (int)lim - 1; k >= (int)off; --k) {
        unsigned int from = (unsigned int)k - off;
        unsigned long upper = rem ? src[from] << rem : src[from];
        // With rem 0 this would shift by 32, which is undefined for a 32-bit word, so the lower
        // part is left out.
        unsigned long lower = (rem && from) ? src[from - 1] >> (32 - rem) : 0;
        dst[k] = upper | lower;
    }
    if (n % 32) dst[lim - 1] &= last_mask(n);
    // The low words are cleared last, because in an in-place shift they were sources for the loop
    // above.
    for (unsigned int i = 0; i < off; ++i) dst[i] = 0;
}

void __bitmap_set(unsigned long* map, unsigned int start, unsigned int len) {
    unsigned long* p = map + start / 32;
    const unsigned int size = start + len;
    // For start 30 and len 5, the first word gets its top 2 bits; 3 bits remain, and the next word
    // gets the mask 0x7. A zero len writes nothing.
    int bits_to_set = 32 - (int)(start % 32);
    unsigned long mask = ~0ul << (start % 32);
    while ((int)len - bits_to_set >= 0) {
        *p++ |= mask;
        len -= (unsigned int)bits_to_set;
        bits_to_set = 32;
        mask = ~0ul;
    }
    if (len) {
        // Combines with the start mask, so a run that begins and ends inside one word touches only
        // its own bits.
        mask &= last_mask(size);
        *p |= mask;
    }
}

void __bitmap_clear(unsigned long* map, unsigned int start, unsigned int len) {
    unsigned long* p = map + start / 32;
    const unsigned int size = start + len;
    int bits_to_clear = 32 - (int)(start % 32);
    unsigned long mask = ~0ul << (start % 32);
    // Walks the words just as __bitmap_set does, with the mask inverted on each store.
    while ((int)len - bits_to_clear >= 0) {
        *p++ &= ~mask;
        len -= (unsigned int)bits_to_clear;
        bits_to_clear = 32;
        mask = ~0ul;
    }
    if (len) {
        mask &= last_mask(size);
        *p &= ~mask;
    }
}

size_t memweight(const void* buffer, size_t bytes) {
    const u8* p = (const u8*)buffer;
    size_t ret = 0;
    // Counts single bytes until the pointer is aligned for word access. Ten bytes at an address
    // ending in 3 are counted as one byte, two words and one more byte.
    for (; bytes && ((uintptr)p % 4); --bytes, ++p) ret += hweight32(*p);
    size_t longs = bytes / 4;
    if (longs) {
        // The bit count passed on is an unsigned int, so the word count has to stay small enough
        // for the multiplication by 32.
        BUG_ON(longs >= 0x7fffffffu / 32);
        ret += __bitmap_weight((const unsigned long*)p, (unsigned int)(longs * 32));
        bytes -= longs * 4;
        p += longs * 4;
    }
    for (; bytes; --bytes, ++p) ret += hweight32(*p);
    return ret;
}

unsigned long* bitmap_kmalloc(unsigned int n, gfp_t gfp) {
    // The memory is not cleared unless gfp asks for it.
    return (unsigned long*)__kmalloc_noprof(words(n) * sizeof(unsigned long), gfp);
}
unsigned long* bitmap_zalloc(unsigned int n, gfp_t gfp) { return bitmap_kmalloc(n, gfp | __GFP_ZERO); }
void bitmap_free(const unsigned long* map) { kfree(map); }

unsigned long _find_first_bit(const unsigned long* map, unsigned long size) { return find_bit(map, nullptr, size, 0, 0); }
unsigned long bitmap_find_first_and_bit(const unsigned long* a, const unsigned long* b, unsigned long size) {
    return find_bit(a, b, size, 0, 0);
}
unsigned long _find_first_zero_bit(const unsigned long* map, unsigned long size) {
    return find_bit(map, nullptr, size, 0, ~0ul);
}
unsigned long _find_next_bit(const unsigned long* map, unsigned long size, unsigned long offset) {
    return find_bit(map, nullptr, size, offset, 0);
}
unsigned long _find_next_zero_bit(const unsigned long* map, unsigned long size, unsigned long offset) {
    return find_bit(map, nullptr, size, offset, ~0ul);
}
unsigned long _find_next_bit_le(const void* map, unsigned long size, unsigned long offset) {
    return find_bit_le(map, size, offset, 0);
}
unsigned long _find_next_zero_bit_le(const void* map, unsigned long size, unsigned long offset) {
    return find_bit_le(map, size, offset, ~0ul);
}

unsigned long _find_last_bit(const unsigned long* map, unsigned long size) {
    // Without this test, size - 1 would wrap and index far outside the map.
    if (!size) return size;
    unsigned long idx = (size - 1) / 32;
    // Only the top word needs a mask; the words below it lie wholly inside the map.
    unsigned long word = map[idx] & BITMAP_LAST_WORD_MASK(size);
    for (;;) {
        if (word) return idx * 32 + __fls(word);
        if (!idx) return size;
        word = map[--idx];
    }
}

unsigned long bitmap_find_zero_area(const unsigned long* map, unsigned long size, unsigned long start,
                                    unsigned int count, unsigned long align_mask, unsigned long align_offset) {
    for (;;) {
        unsigned long index = find_next_zero_bit(map, size, start);
        // Rounds index + align_offset up to a multiple of align_mask + 1, which must be a power of
        // two. With mask 7, index 5 becomes 8 at offset 0 and stays 5 at offset 3, since 5 + 3 is
        // already a multiple of 8.
        index = ((index + align_offset + align_mask) & ~align_mask) - align_offset;
        unsigned long end = index + count;
        // A result above size is how failure is reported, so callers compare with size.
        if (end > size) return end;
        unsigned long i = find_next_bit(map, end, index);
        if (i < end) {
            // No area covering the set bit can work, so the search resumes just after it and the
            // alignment is applied afresh.
            start = i + 1;
            continue;
        }
        return index;
    }
}

// ---- Text forms ----

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = (char)(c | 0x20);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_separator(char c) { return is_space(c) || c == ','; }

// One decimal number or "N" (the last bit); advances *s.
int parse_number(const char** s, unsigned int n, unsigned int* out) {
    const char* p = *s;
    if (*p == 'N') {
        *out = n - 1;
        *s = p + 1;
        return 0;
    }
    if (*p < '0' || *p > '9') return -EINVAL;
    u64 v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (unsigned)(*p - '0');
        // Tested after each digit, so the 64-bit value itself cannot overflow. *s is moved only on
        // success.
        if (v > 0xffffffffull) return -EOVERFLOW;
        ++p;
    }
    *out = (unsigned int)v;
    *s = p;
    return 0;
}

bool region_end(char c) { return !c || c == '\n' || c == ',' || is_space(c); }

}  // namespace

int bitmap_parse_hex_mask(const char* text, unsigned int length, unsigned long* map, unsigned int n) {
    unsigned int len = 0;
    while (len < length && text[len] && text[len] != '\n') ++len;
    unsigned int chunks = words(n), chunk = 0;
    // Parses backwards because the last group is the lowest word: "1,f" over 64 bits gives word 0
    // the value 0xf and word 1 the value 1.
    int end = (int)len;  // exclusive end of the unparsed text
    for (;;) {
        while (end > 0 && is_separator(text[end - 1])) --end;
        if (end <= 0) break;
        if (chunk >= chunks) return -EOVERFLOW;
        unsigned long value = 0;
        int digits = 0;
        while (end > 0 && !is_separator(text[end - 1])) {
            int d = hex_digit(text[end - 1]);
            if (d < 0) return -EINVAL;
            if (digits == 8) return -EOVERFLOW;
            value |= (unsigned long)d << (4 * digits);
            ++digits;
            --end;
        }
        // Words are stored as they are parsed, so an error further left leaves the map partly
        // changed.
        map[chunk++] = value;
    }
    if (chunk < chunks) {
        // Missing leading groups count as zero, so empty text clears the map.
        bitmap_clear(map, chunk * 32, n - chunk * 32);
    } else if (n % 32 && (map[chunks - 1] & ~last_mask(n))) {
        return -EOVERFLOW;
    }
    return 0;
}

int bitmap_parse_ranges(const char* text, unsigned long* map, unsigned int n) {
    bitmap_zero(map, n);
    const char* p = text;
    for (;;) {
        while (*p && *p != '\n' && (is_space(*p) || *p == ',')) ++p;
        if (!*p || *p == '\n') return 0;
        unsigned int start, end, used, group;
        int err;
        // Accepts either case. The tests stop at the first mismatch, so they do not read past the
        // terminating NUL.
        if ((p[0] | 0x20) == 'a' && (p[1] | 0x20) == 'l' && (p[2] | 0x20) == 'l') {
            start = 0;
            end = n - 1;
            p += 3;
        } else {
            if ((err = parse_number(&p, n, &start))) return err;
            end = start;
            if (*p == '-') {
                ++p;
                if ((err = parse_number(&p, n, &end))) return err;
            }
        }
        // Without a pattern, the group is larger than the range can be, so the loop below sets it
        // in a single pass.
        used = group = end + 1;
        if (*p == ':') {
            ++p;
            if ((err = parse_number(&p, n, &used))) return err;
            if (*p != '/') return -EINVAL;
            ++p;
            if ((err = parse_number(&p, n, &group))) return err;
        }
        if (!region_end(*p)) return -EINVAL;
        if (start > end || group == 0 || used > group) return -EINVAL;
        // Checked before this region sets any bits, though regions parsed earlier stay set.
        if (end >= n) return -ERANGE;
        // For "0-8:2/4" the groups start at 0, 4 and 8 and set bits 0, 1, 4, 5 and 8; the minimum
        // cuts the last group to one bit. The 64-bit counter keeps the step from wrapping.
        for (u64 s = start; s <= end; s += group) {
            u64 len = min<u64>((u64)end - s + 1, used);
            bitmap_set(map, (unsigned int)s, (unsigned int)len);
        }
    }
}

namespace {

struct text_buf {
    char* data;
    size_t len, cap;
    void put(char c) {
        // Keeps one byte for the terminating NUL and counts characters that do not fit, so a
        // buffer with null data and zero cap measures the text.
        if (len + 1 < cap) data[len] = c;
        ++len;
    }
    void put_dec(unsigned long v) {
        // A 32-bit value has at most ten digits; they are produced lowest first and then put out
        // in reverse.
        char tmp[12];
        int i = 0;
        do tmp[i++] = (char)('0' + v % 10); while (v /= 10);
        while (i) put(tmp[--i]);
    }
};

void format_mask(text_buf* out, const unsigned long* map, unsigned int n) {
    if (!n) return;
    int top = (int)words(n) - 1;
    for (int w = top; w >= 0; --w) {
        // The top word prints only the digits n needs: 36 set bits give "f,ffffffff".
        unsigned int bits = (w == top && n % 32) ? n % 32 : 32;
        unsigned long v = map[w] & (bits == 32 ? ~0ul : (1ul << bits) - 1);
        int digits = (int)(bits + 3) / 4;
        for (int d = digits - 1; d >= 0; --d) out->put("0123456789abcdef"[(v >> (4 * d)) & 15]);
        if (w) out->put(',');
    }
}

void format_list(text_buf* out, const unsigned long* map, unsigned int n) {
    bool first = true;
    unsigned long bit = find_first_bit(map, n);
    while (bit < n) {
        // The first clear bit after the run, or n if the run reaches the end; bits 0, 1, 2 and 5
        // print as "0-2,5".
        unsigned long stop = find_next_zero_bit(map, n, bit + 1);
        if (!first) out->put(',');
        first = false;
        out->put_dec(bit);
        if (stop - 1 > bit) {
            out->put('-');
            out->put_dec(stop - 1);
        }
        bit = find_next_bit(map, n, stop);
    }
}

// Formats into a fresh buffer, then copies the window [offset, offset+count).
int to_sysfs(char* buffer, const unsigned long* map, unsigned int n, loff_t offset, size_t count, bool list) {
    // The first pass only measures. The map must not change before the second pass, as the buffer
    // is sized from this one.
    text_buf probe = {nullptr, 0, 0};
    if (list)
        format_list(&probe, map, n);
    else
        format_mask(&probe, map, n);
    size_t size = probe.len + 2;  // newline and terminating NUL
    char* text = (char*)kmalloc(size, GFP_KERNEL);
    if (!text) return -ENOMEM;
    text_buf out = {text, 0, size};
    if (list)
        format_list(&out, map, n);
    else
        format_mask(&out, map, n);
    out.put('\n');
    text[out.len] = 0;
    // The terminating NUL is part of the window and is included in the returned count.
    size_t avail = out.len + 1;
    int copied = 0;
    // A negative offset, or one at or past the end, copies nothing and returns 0.
    if (offset >= 0 && (size_t)offset < avail) {
        copied = (int)min(count, avail - (size_t)offset);
        memcpy(buffer, text + offset, (size_t)copied);
    }
    kfree(text);
    return copied;
}

}  // namespace

int bitmap_mask_to_sysfs_buf(char* buffer, const unsigned long* map, unsigned int n, loff_t offset, size_t count) {
    return to_sysfs(buffer, map, n, offset, count, false);
}

int bitmap_list_to_sysfs_buf(char* buffer, const unsigned long* map, unsigned int n, loff_t offset, size_t count) {
    return to_sysfs(buffer, map, n, offset, count, true);
}
