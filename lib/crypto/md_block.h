// The buffering shared by the Merkle-Damgard hashes (SHA-1, SHA-224/256):
// whole blocks straight from the caller's data, the rest kept for later;
// the final padding with 0x80, zeros and the big-endian bit count.
#pragma once

#include <orvex/endian.h>
#include <orvex/string.h>
#include <orvex/types.h>

constexpr size_t MD_BLOCK_SIZE = 64;

template <typename State, typename Blocks>
void md_update(State* state, u64* bytecount, u8* buf, const u8* data, size_t len, Blocks blocks) {
    size_t partial = (size_t)(*bytecount % MD_BLOCK_SIZE);
    *bytecount += len;
    if (partial + len >= MD_BLOCK_SIZE) {
        if (partial) {
            size_t fill = MD_BLOCK_SIZE - partial;
            memcpy(buf + partial, data, fill);
            data += fill;
            len -= fill;
            blocks(state, buf, 1);
            partial = 0;
        }
        size_t n = len / MD_BLOCK_SIZE;
        blocks(state, data, n);
        data += n * MD_BLOCK_SIZE;
        len %= MD_BLOCK_SIZE;
    }
    if (len) memcpy(buf + partial, data, len);
}

// Pads and compresses the last block(s); the caller outputs the words.
template <typename State, typename Blocks>
void md_pad(State* state, u64 bytecount, u8* buf, Blocks blocks) {
    u64 bits = bytecount << 3;
    size_t partial = (size_t)(bytecount % MD_BLOCK_SIZE);
    buf[partial++] = 0x80;
    if (partial > MD_BLOCK_SIZE - 8) {
        memset(buf + partial, 0, MD_BLOCK_SIZE - partial);
        blocks(state, buf, 1);
        partial = 0;
    }
    memset(buf + partial, 0, MD_BLOCK_SIZE - 8 - partial);
    put_unaligned_be32((u32)(bits >> 32), buf + 56);
    put_unaligned_be32((u32)bits, buf + 60);
    blocks(state, buf, 1);
}
