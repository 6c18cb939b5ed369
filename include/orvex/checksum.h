// Internet checksum arithmetic: 32-bit partial sums kept unfolded, folded
// to 16 bits and complemented only at the end.
#pragma once

#include <asm/checksum.h>
#include <orvex/types.h>

static inline u32 csum_add(u32 a, u32 b) {
    u32 r = a + b;
    return r + (r < b);
}
static inline u32 csum_sub(u32 a, u32 b) { return csum_add(a, ~b); }
static inline u32 csum_shift(u32 sum, int offset) { return (offset & 1) ? (sum << 24 | sum >> 8) : sum; }
// Adds the sum of a piece that starts `offset` bytes into the range.
static inline u32 csum_block_add(u32 csum, u32 sum, int offset) { return csum_add(csum, csum_shift(sum, offset)); }
static inline u32 csum_block_sub(u32 csum, u32 sum, int offset) { return csum_block_add(csum, ~sum, offset); }
static inline u16 csum_fold(u32 s) {
    s = (s & 0xffff) + (s >> 16);
    s = (s & 0xffff) + (s >> 16);
    return (u16)~s;
}
static inline u32 csum_unfold(u16 v) { return v; }
static inline u32 csum_partial(const void* buf, int len, u32 sum) { return __csum_partial(buf, len, sum); }
// The pseudo-header sum; addresses in network order as they lie in memory.
static inline u32 csum_tcpudp_nofold(u32 saddr, u32 daddr, u32 len, u8 proto, u32 sum) {
    sum = csum_add(sum, saddr);
    sum = csum_add(sum, daddr);
    // The zero byte with the protocol and the length are two halfwords.
    sum = csum_add(sum, (u32)proto + len);
    return sum;
}
static inline u16 csum_tcpudp_magic(u32 saddr, u32 daddr, u32 len, u8 proto, u32 sum) {
    return csum_fold(csum_tcpudp_nofold(saddr, daddr, len, proto, sum));
}
// The checksum of an IPv4 header of ihl 32-bit words (0 when valid).
static inline u16 ip_fast_csum(const void* iph, unsigned int ihl) { return csum_fold(__csum_partial(iph, (int)ihl * 4, 0)); }
// Changes a stored checksum for a 32-bit or 16-bit field changing from `from` to `to`.
static inline void csum_replace4(u16* sum, u32 from, u32 to) {
    *sum = csum_fold(csum_add(csum_sub(~(u32)*sum, from), to));
}
static inline void csum_replace2(u16* sum, u16 from, u16 to) {
    u32 s = csum_add(csum_sub(~(u32)*sum & 0xffff, from), to);
    *sum = csum_fold(s);
}
