// Internet checksums: one's-complement sums over big-endian halfwords.
#include <asm/checksum.h>
#include <asm/uaccess.h>

// Sums a buffer or an IPv6 pseudo-header in 32 bits, wrapping each carry back into bit 0. That
// keeps the total right for 16-bit one's-complement arithmetic even though whole words are added.
// __csum_partial returns the sum unfolded; csum_ipv6_magic takes such a sum, adds the header
// fields, and folds and inverts it.
static inline u32 add_carry(u32 sum, u32 v) {
    u32 r = sum + v;
    return r + (r < v);
}

extern "C" u32 __csum_partial(const void* buf, int len, u32 sum) {
    const u8* p = (const u8*)buf;
    // One halfword brings the pointer to a word boundary. An odd address skips the word loops and
    // is summed from byte pairs.
    if (len >= 2 && ((unsigned long)p & 1) == 0 && ((unsigned long)p & 2)) {
        sum = add_carry(sum, *(const u16*)p);
        p += 2;
        len -= 2;
    }
    if (((unsigned long)p & 1) == 0) {
        for (; len >= 16; len -= 16, p += 16) {
            const u32* w = (const u32*)p;
            sum = add_carry(sum, w[0]);
            sum = add_carry(sum, w[1]);
            sum = add_carry(sum, w[2]);
            sum = add_carry(sum, w[3]);
        }
        for (; len >= 4; len -= 4, p += 4) sum = add_carry(sum, *(const u32*)p);
    }
    for (; len >= 2; len -= 2, p += 2) sum = add_carry(sum, (u32)p[0] << 8 | p[1]);
    // A last odd byte counts as the high half of a halfword padded with zero.
    if (len) sum = add_carry(sum, (u32)p[0] << 8);
    return sum;
}

// Copies and sums; the sum starts at 0xffffffff so a successful result is
// never 0, and any fault returns 0.
extern "C" u32 csum_copy_with_partial(const void* src, void* dst, int len) {
    if (len > 0 && user_copy_raw(dst, src, len)) return 0;
    return __csum_partial(dst, len, 0xffffffffu);
}

static inline u16 csum_fold(u32 s) {
    // Adding the swapped halves carries the low half's overflow into the upper result: 0x80009000
    // gives 0x10011000, so 0x1001 is inverted to 0xeffe.
    u32 r = (s + ((s << 16) | (s >> 16))) >> 16;
    return (u16)~r;
}

extern "C" u16 csum_ipv6_magic(const u32 saddr[4], const u32 daddr[4], u32 len, u8 proto, u32 sum) {
    for (int i = 0; i < 4; i++) sum = add_carry(sum, saddr[i]);
    for (int i = 0; i < 4; i++) sum = add_carry(sum, daddr[i]);
    sum = add_carry(sum, len);
    sum = add_carry(sum, proto);
    return csum_fold(sum);
}
