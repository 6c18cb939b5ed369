// SHA-224 and SHA-256 with their HMAC forms, called directly.
#pragma once

#include <orvex/types.h>

// Offers two digests over one engine: thin typed wrappers for SHA-224 and SHA-256 all pass their
// data to __sha256_update. Each use runs init, updates, then the final of the same variant. HMAC
// adds a step before that, turning the raw key into two saved hash states that can start many
// messages.
#define SHA224_DIGEST_SIZE 28
#define SHA256_DIGEST_SIZE 32
#define SHA256_BLOCK_SIZE 64

struct sha256_block_state {
    // Eight words are kept for both variants: 8 * 4 = 32 bytes, of which a SHA-224 digest gives
    // out 28.
    u32 h[8];
};

// Shared by SHA-224 and SHA-256; they differ in initial words and output size.
struct __sha256_ctx {
    sha256_block_state state;
    u64 bytecount;
    u8 buf[SHA256_BLOCK_SIZE];
};
// Same layout as sha256_ctx but a distinct type, so the compiler rejects finishing a hash with the
// other variant's final.
struct sha224_ctx {
    __sha256_ctx ctx;
};
struct sha256_ctx {
    __sha256_ctx ctx;
};

struct __hmac_sha256_key {
    // Both are states rather than key bytes, so a key of any length takes 64 bytes here.
    sha256_block_state istate, ostate;
};
struct hmac_sha224_key {
    __hmac_sha256_key key;
};
struct hmac_sha256_key {
    __hmac_sha256_key key;
};

struct __hmac_sha256_ctx {
    __sha256_ctx sha_ctx;
    sha256_block_state ostate;
};
struct hmac_sha224_ctx {
    __hmac_sha256_ctx ctx;
};
struct hmac_sha256_ctx {
    __hmac_sha256_ctx ctx;
};

// C linkage: loadable digest modules call these.
extern "C" {
// Needs no variant argument, since the running state already carries the difference set at init.
void __sha256_update(__sha256_ctx* ctx, const u8* data, size_t len);
void sha256_init(sha256_ctx* ctx);
void sha256_final(sha256_ctx* ctx, u8 out[SHA256_DIGEST_SIZE]);
}

void sha224_init(sha224_ctx* ctx);
static inline void sha224_update(sha224_ctx* ctx, const u8* data, size_t len) { __sha256_update(&ctx->ctx, data, len); }
void sha224_final(sha224_ctx* ctx, u8 out[SHA224_DIGEST_SIZE]);
void sha224(const u8* data, size_t len, u8 out[SHA224_DIGEST_SIZE]);

static inline void sha256_update(sha256_ctx* ctx, const u8* data, size_t len) { __sha256_update(&ctx->ctx, data, len); }
void sha256(const u8* data, size_t len, u8 out[SHA256_DIGEST_SIZE]);

void hmac_sha224_preparekey(hmac_sha224_key* key, const u8* raw_key, size_t raw_key_len);
void hmac_sha256_preparekey(hmac_sha256_key* key, const u8* raw_key, size_t raw_key_len);
void __hmac_sha256_init(__hmac_sha256_ctx* ctx, const __hmac_sha256_key* key);
// One init serves both variants because the prepared key's states already derive from the right
// initial words.
static inline void hmac_sha224_init(hmac_sha224_ctx* ctx, const hmac_sha224_key* key) { __hmac_sha256_init(&ctx->ctx, &key->key); }
static inline void hmac_sha256_init(hmac_sha256_ctx* ctx, const hmac_sha256_key* key) { __hmac_sha256_init(&ctx->ctx, &key->key); }
static inline void hmac_sha224_update(hmac_sha224_ctx* ctx, const u8* data, size_t len) {
    __sha256_update(&ctx->ctx.sha_ctx, data, len);
}
static inline void hmac_sha256_update(hmac_sha256_ctx* ctx, const u8* data, size_t len) {
    __sha256_update(&ctx->ctx.sha_ctx, data, len);
}
void hmac_sha224_final(hmac_sha224_ctx* ctx, u8 out[SHA224_DIGEST_SIZE]);
void hmac_sha256_final(hmac_sha256_ctx* ctx, u8 out[SHA256_DIGEST_SIZE]);
void hmac_sha224(const hmac_sha224_key* key, const u8* data, size_t len, u8 out[SHA224_DIGEST_SIZE]);
void hmac_sha256(const hmac_sha256_key* key, const u8* data, size_t len, u8 out[SHA256_DIGEST_SIZE]);
// Starts straight from the raw key, sparing the caller a key struct; preparing the key once is
// cheaper when it signs many messages.
void hmac_sha256_init_usingrawkey(hmac_sha256_ctx* ctx, const u8* raw_key, size_t raw_key_len);
