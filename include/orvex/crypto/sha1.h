// SHA-1 and HMAC-SHA1, called directly (no algorithm registry, no allocation).
#pragma once

#include <orvex/types.h>

// Hashes data in one call or piecewise as init, any number of updates, then final; the HMAC form
// runs the same steps from a prepared key.
#define SHA1_DIGEST_SIZE 20
#define SHA1_BLOCK_SIZE 64

struct sha1_block_state {
    u32 h[5];
};

struct sha1_ctx {
    sha1_block_state state;
    // Also gives the fill of buf, which has no field of its own: after 100 bytes, 100 % 64 = 36
    // are waiting.
    u64 bytecount;
    u8 buf[SHA1_BLOCK_SIZE];
};

struct hmac_sha1_key {
    sha1_block_state istate, ostate;
};

struct hmac_sha1_ctx {
    sha1_ctx sha_ctx;
    // Kept here because hmac_sha1_final gets no key.
    sha1_block_state ostate;
};

void sha1_init(sha1_ctx* ctx);
void sha1_update(sha1_ctx* ctx, const u8* data, size_t len);
void sha1_final(sha1_ctx* ctx, u8 out[SHA1_DIGEST_SIZE]);
void sha1(const u8* data, size_t len, u8 out[SHA1_DIGEST_SIZE]);

void hmac_sha1_preparekey(hmac_sha1_key* key, const u8* raw_key, size_t raw_key_len);
void hmac_sha1_init(hmac_sha1_ctx* ctx, const hmac_sha1_key* key);
static inline void hmac_sha1_update(hmac_sha1_ctx* ctx, const u8* data, size_t len) {
    sha1_update(&ctx->sha_ctx, data, len);
}
void hmac_sha1_final(hmac_sha1_ctx* ctx, u8 out[SHA1_DIGEST_SIZE]);
void hmac_sha1(const hmac_sha1_key* key, const u8* data, size_t len, u8 out[SHA1_DIGEST_SIZE]);
