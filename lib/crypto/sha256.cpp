// SHA-224 and SHA-256 (FIPS 180-4) and their HMAC forms (RFC 2104).
#include <orvex/bitops.h>
#include <orvex/crypto/sha2.h>
#include <orvex/endian.h>
#include <orvex/string.h>

#include "md_block.h"

namespace {

// Computes SHA-224 and SHA-256 with one engine; the two differ only in the starting state and in
// how many state words are written out. The public functions are thin wrappers that pass the right
// start value and digest size to the shared helpers, which hand sha256_blocks to the
// block-buffering code. A context goes through init, any number of updates and one final, which
// wipes it. For HMAC, a prepared key stores the states after the inner and outer pad blocks, and
// the final step runs the outer hash over the inner digest.
constexpr sha256_block_state sha224_iv = {
    {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939, 0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4}};
constexpr sha256_block_state sha256_iv = {
    {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19}};

// One constant for each round, used by K[i] in step with the schedule word W[i].
constexpr u32 K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// The message schedule of each block is computed into a 64-word array,
// which is wiped after the last block.
void sha256_blocks(sha256_block_state* state, const u8* data, size_t nblocks) {
    u32 W[64];
    while (nblocks--) {
        for (int i = 0; i < 16; ++i) W[i] = get_unaligned_be32(data + 4 * i);
        for (int i = 16; i < 64; ++i) {
            u32 s0 = ror32(W[i - 15], 7) ^ ror32(W[i - 15], 18) ^ (W[i - 15] >> 3);
            u32 s1 = ror32(W[i - 2], 17) ^ ror32(W[i - 2], 19) ^ (W[i - 2] >> 10);
            // Each new word depends on words 16, 15, 7 and 2 places back, so the array must be
            // filled in rising order. For i = 16 these are W[0], W[1], W[9] and W[14]. The sum
            // wraps modulo 2^32, as the standard asks.
            W[i] = W[i - 16] + s0 + W[i - 7] + s1;
        }
        u32 a = state->h[0], b = state->h[1], c = state->h[2], d = state->h[3];
        u32 e = state->h[4], f = state->h[5], g = state->h[6], h = state->h[7];
#pragma clang loop unroll_count(8)
        for (int i = 0; i < 64; ++i) {
            // The term g ^ (e & (f ^ g)) takes f where a bit of e is 1 and g where it is 0.
            u32 t1 = h + (ror32(e, 6) ^ ror32(e, 11) ^ ror32(e, 25)) + (g ^ (e & (f ^ g))) + K[i] + W[i];
            // The last term is the bitwise majority of a, b and c.
            u32 t2 = (ror32(a, 2) ^ ror32(a, 13) ^ ror32(a, 22)) + ((a & b) | (c & (a | b)));
            // The shift runs from h down to a because each line reads a variable the next one
            // overwrites. Both t1 and t2 are taken beforehand, from the old values.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // Adding the old state back chains this block to those before it.
        state->h[0] += a;
        state->h[1] += b;
        state->h[2] += c;
        state->h[3] += d;
        state->h[4] += e;
        state->h[5] += f;
        state->h[6] += g;
        state->h[7] += h;
        data += SHA256_BLOCK_SIZE;
    }
    // The schedule holds message words, and those of the padded key when called from prepare_key.
    memzero_explicit(W, sizeof(W));
}

void sha256_finish(__sha256_ctx* ctx, u8* out, size_t digest_size) {
    md_pad(&ctx->state, ctx->bytecount, ctx->buf, sha256_blocks);
    // Writes 28 / 4 = 7 words for SHA-224, leaving out h[7], and all 8 for SHA-256.
    for (size_t i = 0; i < digest_size / 4; ++i) put_unaligned_be32(ctx->state.h[i], out + 4 * i);
    memzero_explicit(ctx, sizeof(*ctx));
}

void start(__sha256_ctx* ctx, const sha256_block_state& iv) {
    ctx->state = iv;
    ctx->bytecount = 0;
}

// Reduces a raw key of any length to the two chaining states. The caller gives the iv and digest
// size of the same variant, since both the key hash and the pad blocks depend on them.
void prepare_key(__hmac_sha256_key* key, const u8* raw_key, size_t raw_key_len, const sha256_block_state& iv,
                 size_t digest_size) {
    u8 pad[SHA256_BLOCK_SIZE] = {};
    // A key of exactly 64 bytes is used as it is; only from 65 bytes on is it hashed first.
    if (raw_key_len > SHA256_BLOCK_SIZE) {
        __sha256_ctx ctx;
        start(&ctx, iv);
        __sha256_update(&ctx, raw_key, raw_key_len);
        // For SHA-224 this fills 28 bytes of pad, and the other 36 stay zero from the initialiser.
        sha256_finish(&ctx, pad, digest_size);
    } else {
        memcpy(pad, raw_key, raw_key_len);
    }
    for (u8& b : pad) b ^= 0x36;
    key->istate = iv;
    sha256_blocks(&key->istate, pad, 1);
    // Turns the inner pad into the outer without a second copy of the key: x ^ 0x36 ^ 0x36 ^ 0x5c
    // is x ^ 0x5c.
    for (u8& b : pad) b ^= 0x36 ^ 0x5c;
    key->ostate = iv;
    sha256_blocks(&key->ostate, pad, 1);
    memzero_explicit(pad, sizeof(pad));
}

void hmac_finish(__hmac_sha256_ctx* ctx, u8* out, size_t digest_size) {
    __sha256_ctx outer;
    // The inner digest goes straight into the outer context's block buffer, so no update call is
    // needed. Only sha_ctx is wiped here, which leaves ctx->ostate readable below.
    sha256_finish(&ctx->sha_ctx, outer.buf, digest_size);
    outer.state = ctx->ostate;
    // Counts the outer pad block and the digest in buf: 64 + 28 = 92 bytes for SHA-224, 96 for
    // SHA-256. The padding then starts right after the digest.
    outer.bytecount = SHA256_BLOCK_SIZE + digest_size;
    sha256_finish(&outer, out, digest_size);
    memzero_explicit(ctx, sizeof(*ctx));
}

}  // namespace

void __sha256_update(__sha256_ctx* ctx, const u8* data, size_t len) {
    md_update(&ctx->state, &ctx->bytecount, ctx->buf, data, len, sha256_blocks);
}

void sha224_init(sha224_ctx* ctx) { start(&ctx->ctx, sha224_iv); }
void sha256_init(sha256_ctx* ctx) { start(&ctx->ctx, sha256_iv); }
void sha224_final(sha224_ctx* ctx, u8 out[SHA224_DIGEST_SIZE]) { sha256_finish(&ctx->ctx, out, SHA224_DIGEST_SIZE); }
void sha256_final(sha256_ctx* ctx, u8 out[SHA256_DIGEST_SIZE]) { sha256_finish(&ctx->ctx, out, SHA256_DIGEST_SIZE); }

void sha224(const u8* data, size_t len, u8 out[SHA224_DIGEST_SIZE]) {
    sha224_ctx ctx;
    sha224_init(&ctx);
    sha224_update(&ctx, data, len);
    sha224_final(&ctx, out);
}

void sha256(const u8* data, size_t len, u8 out[SHA256_DIGEST_SIZE]) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, data, len);
    sha256_final(&ctx, out);
}

void hmac_sha224_preparekey(hmac_sha224_key* key, const u8* raw_key, size_t raw_key_len) {
    prepare_key(&key->key, raw_key, raw_key_len, sha224_iv, SHA224_DIGEST_SIZE);
}
void hmac_sha256_preparekey(hmac_sha256_key* key, const u8* raw_key, size_t raw_key_len) {
    prepare_key(&key->key, raw_key, raw_key_len, sha256_iv, SHA256_DIGEST_SIZE);
}

void __hmac_sha256_init(__hmac_sha256_ctx* ctx, const __hmac_sha256_key* key) {
    ctx->sha_ctx.state = key->istate;
    // The inner pad block counts as hashed already. The key is only read, so one prepared key can
    // start many messages.
    ctx->sha_ctx.bytecount = SHA256_BLOCK_SIZE;
    ctx->ostate = key->ostate;
}

void hmac_sha224_final(hmac_sha224_ctx* ctx, u8 out[SHA224_DIGEST_SIZE]) { hmac_finish(&ctx->ctx, out, SHA224_DIGEST_SIZE); }
void hmac_sha256_final(hmac_sha256_ctx* ctx, u8 out[SHA256_DIGEST_SIZE]) { hmac_finish(&ctx->ctx, out, SHA256_DIGEST_SIZE); }

void hmac_sha224(const hmac_sha224_key* key, const u8* data, size_t len, u8 out[SHA224_DIGEST_SIZE]) {
    hmac_sha224_ctx ctx;
    hmac_sha224_init(&ctx, key);
    hmac_sha224_update(&ctx, data, len);
    hmac_sha224_final(&ctx, out);
}

void hmac_sha256(const hmac_sha256_key* key, const u8* data, size_t len, u8 out[SHA256_DIGEST_SIZE]) {
    hmac_sha256_ctx ctx;
    hmac_sha256_init(&ctx, key);
    hmac_sha256_update(&ctx, data, len);
    hmac_sha256_final(&ctx, out);
}

// For a key used once: the states are copied into ctx, so the prepared key can be wiped before
// returning.
void hmac_sha256_init_usingrawkey(hmac_sha256_ctx* ctx, const u8* raw_key, size_t raw_key_len) {
    __hmac_sha256_key key;
    prepare_key(&key, raw_key, raw_key_len, sha256_iv, SHA256_DIGEST_SIZE);
    __hmac_sha256_init(&ctx->ctx, &key);
    memzero_explicit(&key, sizeof(key));
}
