// A loadable asynchronous digest module for the request-hash tests: two
// providers of "sha256" over the kernel's library SHA-256 that answer every
// update and finup with -115 (or -16 when the request may be backlogged)
// and complete them later, when the test calls sha256_async_kt_run.
//  - "sha256-async-kt": block-only; its update takes whole blocks and
//    reports the bytes it left, the framework keeps the partial block;
//  - "sha256-async-nofinup-kt": takes any length, has no finup (the
//    framework runs final after the update completes).
#define ORVEX_MODULE 1
#include <generated/utsrelease.h>
#include <orvex/crypto/algapi.h>
#include <orvex/crypto/sha2.h>
#include <orvex/errno.h>
#include <orvex/module.h>
#include <orvex/scatterlist.h>

MODULE_INFO(name, "sha256_async_mod");
MODULE_INFO(vermagic, UTS_RELEASE MODULE_VERMAGIC_SUFFIX);

extern module __this_module;

extern "C" {

enum { OP_UPDATE = 1, OP_FINUP, OP_FINAL };

struct async_ctx {
    sha256_ctx sha;
    ahash_request_record* next;  // in the list of requests to complete
    int op;
    bool backlogged;
};

static async_ctx* ctx_of(ahash_request_record* req) { return (async_ctx*)ahash_request_ctx(req); }

static ahash_request_record* pending_first;
static ahash_request_record** pending_last = &pending_first;
static bool block_only(ahash_request_record* req) {
    return req->tfm->base.alg->cra_flags & CRYPTO_AHASH_F_BLOCK_ONLY;
}

static void copy_bytes(void* to, const void* from, unsigned n) {
    volatile u8* d = (volatile u8*)to;
    const volatile u8* s = (const volatile u8*)from;
    for (unsigned i = 0; i < n; i++) d[i] = s[i];
}

static int queue_request(ahash_request_record* req, int op) {
    async_ctx* c = ctx_of(req);
    c->op = op;
    c->next = nullptr;
    c->backlogged = req->flags & CRYPTO_REQ_MAY_BACKLOG;
    *pending_last = req;
    pending_last = &c->next;
    return c->backlogged ? -EBUSY : -EINPROGRESS;
}

// Hashes the first n bytes of the request's data.
static void feed(ahash_request_record* req, unsigned n) {
    async_ctx* c = ctx_of(req);
    if (req->flags & CRYPTO_AHASH_REQ_VIRT) {
        __sha256_update(&c->sha.ctx, req->svirt, n);
        return;
    }
    u8 chunk[64];
    for (unsigned off = 0; off < n; off += 64) {
        unsigned k = n - off < 64 ? n - off : 64;
        memcpy_from_sglist(chunk, req->src, off, k);
        __sha256_update(&c->sha.ctx, chunk, k);
    }
}

// Completes the queued requests in order; the number completed.
int sha256_async_kt_run() {
    int done = 0;
    while (pending_first) {
        ahash_request_record* req = pending_first;
        async_ctx* c = ctx_of(req);
        pending_first = c->next;
        if (!pending_first) pending_last = &pending_first;
        // A backlogged request is first told that it is being processed.
        if (c->backlogged) req->complete(req->data, -EINPROGRESS);
        int result = 0;
        if (c->op == OP_UPDATE) {
            unsigned take = block_only(req) ? req->nbytes - req->nbytes % 64 : req->nbytes;
            feed(req, take);
            result = (int)(req->nbytes - take);
        } else if (c->op == OP_FINUP) {
            feed(req, req->nbytes);
            sha256_final(&c->sha, req->result);
        } else {
            sha256_final(&c->sha, req->result);
        }
        done++;
        req->complete(req->data, result);
    }
    return done;
}
EXPORT_SYMBOL(sha256_async_kt_run);

static int async_init(ahash_request_record* req) {
    sha256_init(&ctx_of(req)->sha);
    return 0;
}
static int async_update(ahash_request_record* req) { return queue_request(req, OP_UPDATE); }
static int async_finup(ahash_request_record* req) { return queue_request(req, OP_FINUP); }
static int async_final(ahash_request_record* req) { return queue_request(req, OP_FINAL); }
static int async_digest(ahash_request_record* req) {
    async_init(req);
    return queue_request(req, OP_FINUP);
}
static int async_export(ahash_request_record* req, void* out) {
    copy_bytes(out, &ctx_of(req)->sha, sizeof(sha256_ctx));
    return 0;
}
static int async_import(ahash_request_record* req, const void* in) {
    copy_bytes(&ctx_of(req)->sha, in, sizeof(sha256_ctx));
    return 0;
}

static ahash_alg_record async_algs[2];

static void set_name(char* to, const char* from) {
    unsigned i = 0;
    for (; from[i]; i++) to[i] = from[i];
    to[i] = 0;
}

__attribute__((section(".init.text"))) int sha256_async_mod_init() {
    for (int i = 0; i < 2; i++) {
        ahash_alg_record* a = &async_algs[i];
        a->init = async_init;
        a->update = async_update;
        a->digest = async_digest;
        a->export_state = async_export;
        a->import_state = async_import;
        a->digestsize = SHA256_DIGEST_SIZE;
        a->statesize = sizeof(sha256_ctx);
        set_name(a->base.cra_name, "sha256");
        a->base.cra_priority = 50;
        a->base.cra_blocksize = SHA256_BLOCK_SIZE;
        a->base.cra_reqsize = sizeof(async_ctx);
        a->base.cra_flags = CRYPTO_F_ASYNC | CRYPTO_AHASH_F_VIRT | CRYPTO_AHASH_F_NO_FALLBACK;
        a->base.cra_module = &__this_module;
    }
    set_name(async_algs[0].base.cra_driver_name, "sha256-async-kt");
    async_algs[0].finup = async_finup;
    async_algs[0].base.cra_flags |= CRYPTO_AHASH_F_BLOCK_ONLY;
    set_name(async_algs[1].base.cra_driver_name, "sha256-async-nofinup-kt");
    async_algs[1].final = async_final;
    return crypto_register_ahashes(async_algs, 2);
}

void sha256_async_mod_exit() { crypto_unregister_ahashes(async_algs, 2); }

}  // extern "C"

__attribute__((section(".gnu.linkonce.this_module"), used)) module __this_module = {
    .name = "sha256_async_mod",
    .init = sha256_async_mod_init,
    .exit = sha256_async_mod_exit,
};

__asm__(".section .plt,\"ax\",@nobits\n.section .init.plt,\"ax\",@nobits\n.previous\n");
