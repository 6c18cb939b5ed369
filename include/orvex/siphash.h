// SipHash-2-4: a keyed 64-bit hash with a 128-bit key.
#pragma once

#include <orvex/types.h>

struct siphash_key_t {
    u64 key[2];
};

u64 siphash_bytes(const void* data, size_t len, const siphash_key_t* key);
u64 siphash_one_u32(u32 a, const siphash_key_t* key);
u64 siphash_three_u32(u32 a, u32 b, u32 c, const siphash_key_t* key);
