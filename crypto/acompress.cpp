// Compression classes: requests on scatter-gather tables or virtual
// addresses (acomp), synchronous compressors with one working context
// (scomp), and the bridge that runs an scomp algorithm behind an acomp
// transform, staging split sources in a shared scratch page.
#include <orvex/crypto/acompress.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/interrupt.h>
#include <orvex/mm.h>
#include <orvex/module.h>
#include <orvex/mutex.h>
#include <orvex/pagemap.h>
#include <orvex/scatterlist.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/string.h>

// One working context per algorithm (one processor).
struct scomp_streams {
    void* ctx;
};

static DEFINE_MUTEX(scomp_lock);
static u8* scomp_scratch;
static unsigned scomp_scratch_users;

// ---- scomp ----

static void crypto_scomp_show(seq_file* m, crypto_algorithm* alg) { seq_puts(m, "type         : scomp\n"); }

static void crypto_scomp_destroy(crypto_algorithm* alg) {
    scomp_alg_record* scomp = container_of(alg, scomp_alg_record, base);
    if (!scomp->streams) return;
    if (scomp->streams->ctx) scomp->free_ctx(scomp->streams->ctx);
    kfree(scomp->streams);
    scomp->streams = nullptr;
}

static int scomp_init_transform(crypto_transform* tfm) {
    scomp_alg_record* alg = container_of(tfm->alg, scomp_alg_record, base);
    mutex_guard guard(&scomp_lock);
    if (!alg->streams) {
        scomp_streams* s = (scomp_streams*)kzalloc(sizeof(*s), GFP_KERNEL);
        if (!s) return -ENOMEM;
        void* ctx = alg->alloc_ctx();
        if (IS_ERR(ctx)) {
            kfree(s);
            return (int)PTR_ERR(ctx);
        }
        s->ctx = ctx;
        alg->streams = s;
    }
    if (scomp_scratch_users++ == 0) {
        scomp_scratch = (u8*)kmalloc(PAGE_SIZE, GFP_KERNEL);
        if (!scomp_scratch) {
            scomp_scratch_users--;
            return -ENOMEM;
        }
    }
    return 0;
}

static void scomp_release_scratch() {
    mutex_guard guard(&scomp_lock);
    if (--scomp_scratch_users == 0) {
        kfree(scomp_scratch);
        scomp_scratch = nullptr;
    }
}

const crypto_type_frame crypto_scomp_type = {
    nullptr, crypto_alg_extsize, scomp_init_transform, crypto_scomp_show, nullptr, nullptr, crypto_scomp_destroy,
    CRYPTO_F_TYPE_SCOMP, ~CRYPTO_F_TYPE_MASK, 0xf, 0, __builtin_offsetof(scomp_alg_record, base),
};

int scomp_class_register(scomp_alg_record* alg) {
    alg->base.cra_flags &= ~CRYPTO_F_TYPE_MASK;
    alg->base.cra_type = &crypto_scomp_type;
    alg->base.cra_flags |= CRYPTO_F_TYPE_SCOMP | 0x40000u;
    return crypto_register_alg(&alg->base);
}
EXPORT_SYMBOL(scomp_class_register);

void scomp_class_unregister(scomp_alg_record* alg) { crypto_unregister_alg(&alg->base); }
EXPORT_SYMBOL(scomp_class_unregister);

// The memory of a table's first entry (all memory is directly mapped).
static u8* sg_first_address(scatterlist* sg) { return (u8*)page_address(sg_page(sg)) + sg->offset; }

static int scomp_acomp_bridge(acomp_request_record* req, bool compress) {
    crypto_scomp* scomp = *(crypto_scomp**)crypto_tfm_ctx(&req->tfm->base);
    scomp_alg_record* alg = container_of(scomp->base.alg, scomp_alg_record, base);
    if (!req->src || !req->slen || !req->dst || !req->dlen) return -EINVAL;
    u8* dst;
    if (req->flags & CRYPTO_ACOMP_REQ_DST_VIRT) {
        dst = req->dvirt;
    } else {
        if (req->dlen > req->dst->length) return -ENOSYS;
        dst = sg_first_address(req->dst);
    }
    bh_guard bh;
    const u8* src;
    if (req->flags & CRYPTO_ACOMP_REQ_SRC_VIRT) {
        src = req->svirt;
    } else if (req->slen <= req->src->length) {
        src = sg_first_address(req->src);
    } else {
        // A split source is staged in the scratch page, which holds one page.
        if (req->slen > PAGE_SIZE || !scomp_scratch) return -EINVAL;
        memcpy_from_sglist(scomp_scratch, req->src, 0, req->slen);
        src = scomp_scratch;
    }
    unsigned dlen = req->dlen;
    void* ctx = alg->streams->ctx;
    int ret = compress ? alg->compress(scomp, src, req->slen, dst, &dlen, ctx)
                       : alg->decompress(scomp, src, req->slen, dst, &dlen, ctx);
    if (ret) return ret;
    req->dlen = dlen;
    if (!(req->flags & CRYPTO_ACOMP_REQ_DST_VIRT)) {
        page* base = sg_page(req->dst);
        unsigned off = req->dst->offset;
        unsigned n = (off % PAGE_SIZE + dlen + PAGE_SIZE - 1) / PAGE_SIZE;
        for (unsigned i = 0; i < n; i++) folio_clear_dcache_clean(page_folio(base + off / PAGE_SIZE + i));
    }
    return 0;
}

static int scomp_acomp_compress(acomp_request_record* req) { return scomp_acomp_bridge(req, true); }
static int scomp_acomp_decompress(acomp_request_record* req) { return scomp_acomp_bridge(req, false); }

// ---- acomp ----

static void crypto_acomp_show(seq_file* m, crypto_algorithm* alg) { seq_puts(m, "type         : acomp\n"); }

static unsigned crypto_acomp_extsize(crypto_algorithm* alg) {
    unsigned extsize = crypto_alg_extsize(alg);
    if (alg->cra_type != &crypto_acomp_type) extsize += sizeof(crypto_scomp*);
    return extsize;
}

static void crypto_exit_scomp_ops(crypto_transform* tfm) {
    crypto_scomp* scomp = *(crypto_scomp**)crypto_tfm_ctx(tfm);
    crypto_destroy_tfm(scomp, &scomp->base);
    scomp_release_scratch();
}

static void crypto_acomp_exit_tfm(crypto_transform* tfm) {
    crypto_acomp* acomp = container_of(tfm, crypto_acomp, base);
    acomp_alg_record* alg = container_of(tfm->alg, acomp_alg_record, base);
    if (alg->exit) alg->exit(acomp);
    if (tfm->fb != tfm) crypto_free_acomp(container_of(tfm->fb, crypto_acomp, base));
}

static int acomp_init_transform(crypto_transform* tfm) {
    crypto_acomp* acomp = container_of(tfm, crypto_acomp, base);
    crypto_algorithm* calg = tfm->alg;
    if (calg->cra_type != &crypto_acomp_type) {
        if (!crypto_mod_get(calg)) return -EAGAIN;
        void* scomp = crypto_create_tfm_node(calg, &crypto_scomp_type, -1);
        if (IS_ERR(scomp)) {
            crypto_mod_put(calg);
            return (int)PTR_ERR(scomp);
        }
        *(crypto_scomp**)crypto_tfm_ctx(tfm) = (crypto_scomp*)scomp;
        tfm->exit = crypto_exit_scomp_ops;
        acomp->compress = scomp_acomp_compress;
        acomp->decompress = scomp_acomp_decompress;
        acomp->reqsize = 0;
        return 0;
    }
    acomp_alg_record* alg = container_of(calg, acomp_alg_record, base);
    if (calg->cra_flags & CRYPTO_F_ASYNC) {
        crypto_acomp* fb = acomp_alloc_node(calg->cra_name, 0, CRYPTO_F_ASYNC, -1);
        if (IS_ERR(fb)) return (int)PTR_ERR(fb);
        if (fb->reqsize) {
            crypto_free_acomp(fb);
            return -EINVAL;
        }
        tfm->fb = &fb->base;
    }
    acomp->compress = alg->compress;
    acomp->decompress = alg->decompress;
    acomp->reqsize = calg->cra_reqsize;
    tfm->exit = crypto_acomp_exit_tfm;
    int err = alg->init ? alg->init(acomp) : 0;
    if (err && tfm->fb != tfm) crypto_free_acomp(container_of(tfm->fb, crypto_acomp, base));
    return err;
}

const crypto_type_frame crypto_acomp_type = {
    nullptr, crypto_acomp_extsize, acomp_init_transform, crypto_acomp_show, nullptr, nullptr, nullptr,
    CRYPTO_F_TYPE_ACOMP, ~CRYPTO_F_TYPE_MASK, 0xe, __builtin_offsetof(crypto_acomp, base),
    __builtin_offsetof(acomp_alg_record, base),
};

crypto_acomp* acomp_alloc_node(const char* name, u32 type, u32 mask, int node) {
    return (crypto_acomp*)crypto_alloc_tfm_node(name, &crypto_acomp_type, type, mask, node);
}
EXPORT_SYMBOL(acomp_alloc_node);

void crypto_free_acomp(crypto_acomp* tfm) {
    if (IS_ERR_OR_NULL(tfm)) return;
    crypto_destroy_tfm(tfm, &tfm->base);
}
EXPORT_SYMBOL(crypto_free_acomp);

int crypto_has_acomp(const char* name, u32 type, u32 mask) {
    return crypto_type_has_alg(name, &crypto_acomp_type, type, mask);
}
EXPORT_SYMBOL(crypto_has_acomp);

acomp_request_record* acomp_request_alloc(crypto_acomp* tfm, gfp_t gfp) {
    acomp_request_record* req = (acomp_request_record*)kzalloc(sizeof(*req) + tfm->reqsize, gfp);
    if (req) req->tfm = tfm;
    return req;
}
EXPORT_SYMBOL(acomp_request_alloc);

void acomp_request_free(acomp_request_record* req) { kfree_sensitive(req); }
EXPORT_SYMBOL(acomp_request_free);

static void acomp_restore_req(acomp_request_record* req) {
    req->svirt = req->saved_svirt;
    req->dvirt = req->saved_dvirt;
    req->flags = req->saved_flags;
    req->complete = req->saved_complete;
    req->data = req->saved_data;
}

static void acomp_rewritten_done(void* data, int err) {
    acomp_request_record* req = (acomp_request_record*)data;
    if (err == -EINPROGRESS) {
        req->saved_complete(req->saved_data, err);
        return;
    }
    acomp_restore_req(req);
    req->complete(req->data, err);
}

static int acomp_do_req(acomp_request_record* req, bool compress) {
    crypto_acomp* tfm = req->tfm;
    crypto_algorithm* alg = tfm->base.alg;
    if ((req->flags & CRYPTO_ACOMP_REQ_ON_STACK) && (alg->cra_flags & CRYPTO_F_ASYNC)) return -EAGAIN;
    int (*op)(acomp_request_record*) = compress ? tfm->compress : tfm->decompress;
    if ((alg->cra_flags & 0x40000u) || !(req->flags & (CRYPTO_ACOMP_REQ_SRC_VIRT | CRYPTO_ACOMP_REQ_DST_VIRT)))
        return op(req);
    req->saved_svirt = req->svirt;
    req->saved_dvirt = req->dvirt;
    req->saved_flags = req->flags;
    req->saved_complete = req->complete;
    req->saved_data = req->data;
    req->complete = acomp_rewritten_done;
    req->data = req;
    if ((req->flags & (CRYPTO_ACOMP_REQ_SRC_NONDMA | CRYPTO_ACOMP_REQ_DST_NONDMA)) && tfm->base.fb != &tfm->base) {
        crypto_acomp* fb = container_of(tfm->base.fb, crypto_acomp, base);
        acomp_request_record sub = {};
        sub.tfm = fb;
        sub.flags = req->saved_flags | CRYPTO_ACOMP_REQ_ON_STACK;
        sub.svirt = req->saved_svirt;
        sub.dvirt = req->saved_dvirt;
        sub.slen = req->slen;
        sub.dlen = req->dlen;
        int err = compress ? acomp_compress(&sub) : acomp_decompress(&sub);
        req->dlen = sub.dlen;
        acomp_restore_req(req);
        return err;
    }
    if (req->flags & CRYPTO_ACOMP_REQ_SRC_VIRT) {
        sg_init_one(req->chain_src, req->saved_svirt, req->slen);
        req->src = req->chain_src;
        req->flags &= ~(CRYPTO_ACOMP_REQ_SRC_VIRT | CRYPTO_ACOMP_REQ_SRC_NONDMA);
    }
    if (req->flags & CRYPTO_ACOMP_REQ_DST_VIRT) {
        sg_init_one(req->chain_dst, req->saved_dvirt, req->dlen);
        req->dst = req->chain_dst;
        req->flags &= ~(CRYPTO_ACOMP_REQ_DST_VIRT | CRYPTO_ACOMP_REQ_DST_NONDMA);
    }
    int err = op(req);
    if (err != -EINPROGRESS && err != -EBUSY) acomp_restore_req(req);
    return err;
}

int acomp_compress(acomp_request_record* req) { return acomp_do_req(req, true); }
EXPORT_SYMBOL(acomp_compress);
int acomp_decompress(acomp_request_record* req) { return acomp_do_req(req, false); }
EXPORT_SYMBOL(acomp_decompress);
