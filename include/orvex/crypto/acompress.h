// Compression through the crypto API: the request class (acomp) and the
// synchronous class (scomp) that runs behind it.
#pragma once

#include <orvex/crypto/algapi.h>
#include <orvex/scatterlist.h>

extern "C" {

struct acomp_request_record;
struct crypto_acomp {
    int (*compress)(acomp_request_record* req);
    int (*decompress)(acomp_request_record* req);
    unsigned reqsize;
    crypto_transform base;
};

struct acomp_alg_record {
    int (*compress)(acomp_request_record* req);
    int (*decompress)(acomp_request_record* req);
    int (*init)(crypto_acomp* tfm);
    void (*exit)(crypto_acomp* tfm);
    crypto_algorithm base;
};

#define CRYPTO_ACOMP_REQ_SRC_VIRT 0x2u
#define CRYPTO_ACOMP_REQ_SRC_NONDMA 0x4u
#define CRYPTO_ACOMP_REQ_DST_VIRT 0x8u
#define CRYPTO_ACOMP_REQ_DST_NONDMA 0x10u
#define CRYPTO_ACOMP_REQ_ON_STACK 0x800u

struct acomp_request_record {
    void (*complete)(void* data, int err);
    void* data;
    crypto_acomp* tfm;
    u32 flags;
    union {
        scatterlist* src;
        const u8* svirt;
    };
    union {
        scatterlist* dst;
        u8* dvirt;
    };
    unsigned slen;
    unsigned dlen;
    scatterlist chain_src[1];
    scatterlist chain_dst[1];
    const u8* saved_svirt;
    u8* saved_dvirt;
    u32 saved_flags;
    void (*saved_complete)(void* data, int err);
    void* saved_data;
    alignas(CRYPTO_MINALIGN) u8 __ctx[];
};

struct scomp_streams;
struct crypto_scomp {
    crypto_transform base;
};
struct scomp_alg_record {
    int (*compress)(crypto_scomp* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen, void* ctx);
    int (*decompress)(crypto_scomp* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen, void* ctx);
    void* (*alloc_ctx)();
    void (*free_ctx)(void* ctx);
    scomp_streams* streams;
    crypto_algorithm base;
};

extern const crypto_type_frame crypto_acomp_type;
extern const crypto_type_frame crypto_scomp_type;

int scomp_class_register(scomp_alg_record* alg);
void scomp_class_unregister(scomp_alg_record* alg);
crypto_acomp* acomp_alloc_node(const char* name, u32 type, u32 mask, int node);
void crypto_free_acomp(crypto_acomp* tfm);
int crypto_has_acomp(const char* name, u32 type, u32 mask);
acomp_request_record* acomp_request_alloc(crypto_acomp* tfm, gfp_t gfp);
void acomp_request_free(acomp_request_record* req);
int acomp_compress(acomp_request_record* req);
int acomp_decompress(acomp_request_record* req);

static inline void acomp_request_set_callback(acomp_request_record* req, u32 flags, void (*cb)(void*, int),
                                              void* data) {
    req->complete = cb;
    req->data = data;
    req->flags = (req->flags & (CRYPTO_ACOMP_REQ_SRC_VIRT | CRYPTO_ACOMP_REQ_SRC_NONDMA | CRYPTO_ACOMP_REQ_DST_VIRT |
                                CRYPTO_ACOMP_REQ_DST_NONDMA | CRYPTO_ACOMP_REQ_ON_STACK)) |
                 flags;
}
static inline void acomp_request_set_params(acomp_request_record* req, scatterlist* src, scatterlist* dst,
                                            unsigned slen, unsigned dlen) {
    req->src = src;
    req->dst = dst;
    req->slen = slen;
    req->dlen = dlen;
    req->flags &= ~(CRYPTO_ACOMP_REQ_SRC_VIRT | CRYPTO_ACOMP_REQ_SRC_NONDMA | CRYPTO_ACOMP_REQ_DST_VIRT |
                    CRYPTO_ACOMP_REQ_DST_NONDMA);
}
static inline void acomp_request_set_src_nondma(acomp_request_record* req, const u8* src, unsigned slen) {
    req->svirt = src;
    req->slen = slen;
    req->flags |= CRYPTO_ACOMP_REQ_SRC_VIRT | CRYPTO_ACOMP_REQ_SRC_NONDMA;
}
static inline void acomp_request_set_dst_nondma(acomp_request_record* req, u8* dst, unsigned dlen) {
    req->dvirt = dst;
    req->dlen = dlen;
    req->flags |= CRYPTO_ACOMP_REQ_DST_VIRT | CRYPTO_ACOMP_REQ_DST_NONDMA;
}

}  // extern "C"
