// Internet checksum routines.
#pragma once

#include <orvex/types.h>

extern "C" {
// The unfolded 32-bit one's-complement sum of a buffer added to `sum`.
u32 __csum_partial(const void* buf, int len, u32 sum);
u32 csum_copy_with_partial(const void* src, void* dst, int len);
u16 csum_ipv6_magic(const u32 saddr[4], const u32 daddr[4], u32 len, u8 proto, u32 sum);
}
