// The request message-digest class: requests on scatter-gather tables or
// virtual addresses, run by an inner synchronous hash when the algorithm is
// an shash (tables are fed to it in chunks of at most one page), or by the
// algorithm's own routines.
#include <orvex/bug.h>
#include <orvex/crypto/algapi.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/mm.h>
#include <orvex/module.h>
#include <orvex/scatterlist.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#define AHASH_MIN_REQSIZE 393u

static crypto_shash** ahash_inner(crypto_ahash* tfm) { return (crypto_shash**)crypto_tfm_ctx(&tfm->base); }
static ahash_alg_record* ahash_alg(crypto_ahash* tfm) { return container_of(tfm->base.alg, ahash_alg_record, base); }
static shash_descriptor* ahash_desc(ahash_request_record* req) {
    shash_descriptor* desc = (shash_descriptor*)ahash_request_ctx(req);
    desc->tfm = *ahash_inner(req->tfm);
    return desc;
}

bool crypto_hash_alg_has_setkey(crypto_algorithm* alg) {
    if (alg->cra_type == &crypto_shash_type) return container_of(alg, shash_alg_record, base)->setkey != shash_no_setkey;
    return container_of(alg, ahash_alg_record, base)->setkey != nullptr;
}
EXPORT_SYMBOL(crypto_hash_alg_has_setkey);

static void ahash_exit_shash(crypto_transform* tfm) {
    crypto_shash* inner = *ahash_inner(container_of(tfm, crypto_ahash, base));
    crypto_free_shash(inner);
}

static void ahash_exit_native(crypto_transform* tfm) {
    crypto_ahash* hash = container_of(tfm, crypto_ahash, base);
    ahash_alg_record* alg = ahash_alg(hash);
    if (alg->exit_tfm)
        alg->exit_tfm(hash);
    else if (tfm->alg->cra_exit)
        tfm->alg->cra_exit(tfm);
}

static int ahash_init_transform(crypto_transform* tfm) {
    crypto_ahash* hash = container_of(tfm, crypto_ahash, base);
    crypto_algorithm* calg = tfm->alg;
    if (calg->cra_type == &crypto_shash_type) {
        if (!crypto_mod_get(calg)) return -EAGAIN;
        crypto_shash* inner = (crypto_shash*)crypto_create_tfm_node(calg, &crypto_shash_type, -1);
        if (IS_ERR(inner)) {
            crypto_mod_put(calg);
            return (int)PTR_ERR(inner);
        }
        *ahash_inner(hash) = inner;
        hash->using_shash = true;
        tfm->exit = ahash_exit_shash;
        tfm->crt_flags |= inner->base.crt_flags & CRYPTO_TFM_NEED_KEY;
        shash_alg_record* salg = crypto_shash_alg(inner);
        hash->statesize = salg->statesize;
        hash->reqsize = sizeof(shash_descriptor) + CRYPTO_MINALIGN + salg->descsize;
    } else {
        ahash_alg_record* alg = ahash_alg(hash);
        hash->statesize = alg->statesize;
        hash->reqsize = calg->cra_reqsize;
        if (alg->setkey && !(calg->cra_flags & CRYPTO_F_OPTIONAL_KEY)) tfm->crt_flags |= CRYPTO_TFM_NEED_KEY;
        tfm->exit = ahash_exit_native;
        int err = alg->init_tfm ? alg->init_tfm(hash) : calg->cra_init ? calg->cra_init(tfm) : 0;
        if (err) return err;
    }
    if (hash->reqsize < AHASH_MIN_REQSIZE) hash->reqsize = AHASH_MIN_REQSIZE;
    return 0;
}

static unsigned ahash_extsize(crypto_algorithm* alg) {
    return alg->cra_type == &crypto_shash_type ? sizeof(crypto_shash*) : crypto_alg_extsize(alg);
}

static void ahash_show(seq_file* m, crypto_algorithm* alg) {
    ahash_alg_record* a = container_of(alg, ahash_alg_record, base);
    seq_puts(m, "type         : ahash\n");
    seq_printf(m, "async        : %s\n", (alg->cra_flags & CRYPTO_F_ASYNC) ? "yes" : "no");
    seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
    seq_printf(m, "digestsize   : %u\n", a->digestsize);
}

const crypto_type_frame crypto_ahash_type = {
    nullptr, ahash_extsize, ahash_init_transform, ahash_show, nullptr, nullptr, nullptr, CRYPTO_F_TYPE_AHASH,
    ~CRYPTO_F_TYPE_MASK, 0xe, __builtin_offsetof(crypto_ahash, base), __builtin_offsetof(ahash_alg_record, base),
};

crypto_ahash* crypto_alloc_ahash_named(const char* name, u32 type, u32 mask) {
    return (crypto_ahash*)crypto_alloc_tfm_node(name, &crypto_ahash_type, type, mask, -1);
}

void crypto_free_ahash(crypto_ahash* tfm) {
    if (IS_ERR_OR_NULL(tfm)) return;
    crypto_destroy_tfm(tfm, &tfm->base);
}
EXPORT_SYMBOL(crypto_free_ahash);

ahash_request_record* ahash_request_alloc(crypto_ahash* tfm, gfp_t gfp) {
    ahash_request_record* req = (ahash_request_record*)kzalloc(sizeof(*req) + tfm->reqsize, gfp);
    if (req) req->tfm = tfm;
    return req;
}
EXPORT_SYMBOL(ahash_request_alloc);

void ahash_request_free(ahash_request_record* req) { kfree_sensitive(req); }
EXPORT_SYMBOL(ahash_request_free);

int crypto_ahash_setkey(crypto_ahash* tfm, const u8* key, unsigned keylen) {
    int err;
    if (tfm->using_shash) {
        crypto_shash* inner = *ahash_inner(tfm);
        err = crypto_shash_setkey(inner, key, keylen);
        tfm->base.crt_flags = (tfm->base.crt_flags & ~CRYPTO_TFM_NEED_KEY) | (inner->base.crt_flags & CRYPTO_TFM_NEED_KEY);
        return err;
    }
    ahash_alg_record* alg = ahash_alg(tfm);
    err = alg->setkey ? alg->setkey(tfm, key, keylen) : -ENOSYS;
    if (err) {
        if (alg->setkey && !(tfm->base.alg->cra_flags & CRYPTO_F_OPTIONAL_KEY)) tfm->base.crt_flags |= CRYPTO_TFM_NEED_KEY;
        return err;
    }
    tfm->base.crt_flags &= ~CRYPTO_TFM_NEED_KEY;
    return 0;
}
EXPORT_SYMBOL(crypto_ahash_setkey);

// Feeds the request's data to the inner hash: a virtual source as one
// chunk, a table entry by entry in chunks of at most one page; the result
// goes with the last chunk when finishing.
static int ahash_shash_walk(ahash_request_record* req, shash_descriptor* desc, bool finish) {
    unsigned left = req->nbytes;
    if (req->flags & CRYPTO_AHASH_REQ_VIRT || !left) {
        const u8* p = (req->flags & CRYPTO_AHASH_REQ_VIRT) ? req->svirt : nullptr;
        return finish ? crypto_shash_finup(desc, p, left, req->result) : crypto_shash_update(desc, p, left);
    }
    for (scatterlist* sg = req->src; sg && left; sg = sg_next(sg)) {
        unsigned off = sg->offset, len = sg->length < left ? sg->length : left;
        while (len) {
            unsigned in_page = PAGE_SIZE - off % PAGE_SIZE;
            unsigned n = len < in_page ? len : in_page;
            const u8* p = (const u8*)page_address(sg_page(sg)) + off;
            left -= n;
            len -= n;
            off += n;
            int err = (finish && !left) ? crypto_shash_finup(desc, p, n, req->result) : crypto_shash_update(desc, p, n);
            if (err) return err;
        }
    }
    return 0;
}

int crypto_ahash_init(ahash_request_record* req) {
    crypto_ahash* tfm = req->tfm;
    if (tfm->using_shash) return crypto_shash_init(ahash_desc(req));
    if (tfm->base.crt_flags & CRYPTO_TFM_NEED_KEY) return -ENOKEY;
    return ahash_alg(tfm)->init(req);
}
EXPORT_SYMBOL(crypto_ahash_init);

int crypto_ahash_update(ahash_request_record* req) {
    crypto_ahash* tfm = req->tfm;
    if (tfm->using_shash) return ahash_shash_walk(req, (shash_descriptor*)ahash_request_ctx(req), false);
    return ahash_alg(tfm)->update(req);
}
EXPORT_SYMBOL(crypto_ahash_update);

int crypto_ahash_finup(ahash_request_record* req) {
    crypto_ahash* tfm = req->tfm;
    if (tfm->using_shash) return ahash_shash_walk(req, (shash_descriptor*)ahash_request_ctx(req), true);
    ahash_alg_record* alg = ahash_alg(tfm);
    if (alg->finup) return alg->finup(req);
    int err = alg->update(req);
    return err ? err : alg->final(req);
}
EXPORT_SYMBOL(crypto_ahash_finup);

int crypto_ahash_digest(ahash_request_record* req) {
    crypto_ahash* tfm = req->tfm;
    if (tfm->using_shash) {
        shash_descriptor* desc = ahash_desc(req);
        if (req->flags & CRYPTO_AHASH_REQ_VIRT) return crypto_shash_digest(desc, req->svirt, req->nbytes, req->result);
        if (req->nbytes && req->nbytes <= req->src->length)
            return crypto_shash_digest(desc, (const u8*)page_address(sg_page(req->src)) + req->src->offset,
                                       req->nbytes, req->result);
        int err = crypto_shash_init(desc);
        return err ? err : ahash_shash_walk(req, desc, true);
    }
    if (tfm->base.crt_flags & CRYPTO_TFM_NEED_KEY) return -ENOKEY;
    return ahash_alg(tfm)->digest(req);
}
EXPORT_SYMBOL(crypto_ahash_digest);

int crypto_ahash_export(ahash_request_record* req, void* out) {
    if (req->tfm->using_shash) return crypto_shash_export((shash_descriptor*)ahash_request_ctx(req), out);
    ahash_alg_record* alg = ahash_alg(req->tfm);
    return alg->export_state ? alg->export_state(req, out) : -ENOSYS;
}
EXPORT_SYMBOL(crypto_ahash_export);

int crypto_ahash_import(ahash_request_record* req, const void* in) {
    if (req->tfm->using_shash) return crypto_shash_import(ahash_desc(req), in);
    if (req->tfm->base.crt_flags & CRYPTO_TFM_NEED_KEY) return -ENOKEY;
    ahash_alg_record* alg = ahash_alg(req->tfm);
    return alg->import_state ? alg->import_state(req, in) : -ENOSYS;
}
EXPORT_SYMBOL(crypto_ahash_import);
