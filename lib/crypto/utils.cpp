// Constant-time comparison and byte-wise XOR.
#include <orvex/crypto/utils.h>
#include <orvex/endian.h>

// Compares and XORs byte regions a 32-bit word at a time, then finishes the tail in smaller steps.
// The comparison collects all differences in neq and has no early exit, so its running time
// follows size and not the contents; it returns 0 for equal or empty regions.
unsigned long __crypto_memneq(const void* a, const void* b, size_t size) {
    const u8* p = (const u8*)a;
    const u8* q = (const u8*)b;
    unsigned long neq = 0;
    // Words are read byte-wise so unaligned regions cost the same as aligned ones.
    if (size == 16) {
        for (int i = 0; i < 16; i += 4) neq |= get_unaligned_le32(p + i) ^ get_unaligned_le32(q + i);
        return neq;
    }
    for (; size >= 4; size -= 4, p += 4, q += 4) neq |= get_unaligned_le32(p) ^ get_unaligned_le32(q);
    for (; size; --size) neq |= (unsigned long)(*p++ ^ *q++);
    return neq;
}

// A length of 7 takes one word, one pair and one byte. Sources are read before each store, so dst
// may be either source.
void __crypto_xor(u8* dst, const u8* src1, const u8* src2, unsigned int len) {
    for (; len >= 4; len -= 4, dst += 4, src1 += 4, src2 += 4)
        put_unaligned_le32(get_unaligned_le32(src1) ^ get_unaligned_le32(src2), dst);
    if (len >= 2) {
        dst[0] = src1[0] ^ src2[0];
        dst[1] = src1[1] ^ src2[1];
        dst += 2, src1 += 2, src2 += 2, len -= 2;
    }
    if (len) *dst = *src1 ^ *src2;
}
