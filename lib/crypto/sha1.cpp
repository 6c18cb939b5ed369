// SHA-1 (FIPS 180-4) and HMAC-SHA1 (RFC 2104) with a key prepared once.
#include <orvex/bitops.h>
#include <orvex/crypto/sha1.h>
#include <orvex/endian.h>
#include <orvex/string.h>

#include "md_block.h"

namespace {

// Hashes a byte stream to 20 bytes and builds the keyed form on the same compression function. A
// context carries the five state words, a byte count and a partial block; init sets the first two,
// update passes data on to sha1_blocks, and final pads, writes the digest big-endian and wipes the
// context, so a new init must come before reuse. A prepared key holds the states reached after the
// two pad blocks, so each message starts from there without the raw key.
constexpr sha1_block_state sha1_iv = {{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0}};

// The compression function, unrolled by the compiler; the sixteen-word
// window of the message schedule is kept in place.
void sha1_blocks(sha1_block_state* state, const u8* data, size_t nblocks) {
    u32 w[16];
    while (nblocks--) {
        u32 a = state->h[0], b = state->h[1], c = state->h[2], d = state->h[3], e = state->h[4];
#pragma clang loop unroll(full)
        for (int i = 0; i < 80; ++i) {
            u32 wi;
            if (i < 16) {
                wi = w[i] = get_unaligned_be32(data + 4 * i);
            } else {
                // The window keeps the last sixteen words at their index modulo 16, so i + 13
                // stands for i - 3. At i = 16 the slots read are 13, 8, 2 and 0, and slot 0 is
                // then overwritten, as its old word is not needed again.
                wi = rol32(w[(i + 13) & 15] ^ w[(i + 8) & 15] ^ w[(i + 2) & 15] ^ w[i & 15], 1);
                w[i & 15] = wi;
            }
            u32 f, k;
            if (i < 20) {
                // Takes the bit of c where b is 1 and the bit of d where b is 0.
                f = d ^ (b & (c ^ d));
                k = 0x5a827999;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ed9eba1;
            } else if (i < 60) {
                f = (b & c) | (d & (b | c));
                k = 0x8f1bbcdc;
            } else {
                f = b ^ c ^ d;
                k = 0xca62c1d6;
            }
            u32 t = rol32(a, 5) + f + e + k + wi;
            e = d;
            d = c;
            c = rol32(b, 30);
            b = a;
            a = t;
        }
        state->h[0] += a;
        state->h[1] += b;
        state->h[2] += c;
        state->h[3] += d;
        state->h[4] += e;
        data += SHA1_BLOCK_SIZE;
    }
    memzero_explicit(w, sizeof(w));
}

void sha1_finish(sha1_ctx* ctx, u8* out) {
    md_pad(&ctx->state, ctx->bytecount, ctx->buf, sha1_blocks);
    for (int i = 0; i < 5; ++i) put_unaligned_be32(ctx->state.h[i], out + 4 * i);
    memzero_explicit(ctx, sizeof(*ctx));
}

}  // namespace

void sha1_init(sha1_ctx* ctx) {
    ctx->state = sha1_iv;
    ctx->bytecount = 0;
}

void sha1_update(sha1_ctx* ctx, const u8* data, size_t len) {
    md_update(&ctx->state, &ctx->bytecount, ctx->buf, data, len, sha1_blocks);
}

void sha1_final(sha1_ctx* ctx, u8 out[SHA1_DIGEST_SIZE]) { sha1_finish(ctx, out); }

void sha1(const u8* data, size_t len, u8 out[SHA1_DIGEST_SIZE]) {
    sha1_ctx ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, data, len);
    sha1_final(&ctx, out);
}

void hmac_sha1_preparekey(hmac_sha1_key* key, const u8* raw_key, size_t raw_key_len) {
    // The zero fill counts: a key shorter than the block, or the 20-byte digest of a longer one,
    // must be followed by zeros.
    u8 pad[SHA1_BLOCK_SIZE] = {};
    if (raw_key_len > SHA1_BLOCK_SIZE)
        sha1(raw_key, raw_key_len, pad);
    else
        memcpy(pad, raw_key, raw_key_len);
    for (u8& b : pad) b ^= 0x36;
    key->istate = sha1_iv;
    sha1_blocks(&key->istate, pad, 1);
    // Swaps the inner pad for the outer in one pass: 0x36 ^ 0x5c is 0x6a, and 0x36 ^ 0x6a is 0x5c.
    for (u8& b : pad) b ^= 0x36 ^ 0x5c;
    key->ostate = sha1_iv;
    sha1_blocks(&key->ostate, pad, 1);
    memzero_explicit(pad, sizeof(pad));
}

void hmac_sha1_init(hmac_sha1_ctx* ctx, const hmac_sha1_key* key) {
    ctx->sha_ctx.state = key->istate;
    // The inner pad block is already in istate, so counting starts at 64; from zero, the length in
    // the padding would be 512 bits short.
    ctx->sha_ctx.bytecount = SHA1_BLOCK_SIZE;
    ctx->ostate = key->ostate;
}

void hmac_sha1_final(hmac_sha1_ctx* ctx, u8 out[SHA1_DIGEST_SIZE]) {
    // The outer hash: the inner digest as a one-block message after the
    // outer pad, so the bit count covers 64 + 20 bytes.
    sha1_ctx outer;
    // Wipes only sha_ctx, so ctx->ostate is still there for the outer hash.
    sha1_finish(&ctx->sha_ctx, outer.buf);
    outer.state = ctx->ostate;
    outer.bytecount = SHA1_BLOCK_SIZE + SHA1_DIGEST_SIZE;
    sha1_finish(&outer, out);
    memzero_explicit(ctx, sizeof(*ctx));
}

void hmac_sha1(const hmac_sha1_key* key, const u8* data, size_t len, u8 out[SHA1_DIGEST_SIZE]) {
    hmac_sha1_ctx ctx;
    hmac_sha1_init(&ctx, key);
    hmac_sha1_update(&ctx, data, len);
    hmac_sha1_final(&ctx, out);
}
