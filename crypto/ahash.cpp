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

// Floor that ahash_init_transform applies to every transform's request size, so a request context
// is never smaller than this, however little the algorithm asks for.
#define AHASH_MIN_REQSIZE 393u

static int ahash_no_setkey(crypto_ahash*, const u8*, unsigned);

// For an shash-backed transform the whole context is one pointer to the inner shash, which is why
// ahash_extsize asks for just sizeof(crypto_shash*). It holds that pointer only when using_shash
// is set.
static crypto_shash** ahash_inner(crypto_ahash* tfm) { return (crypto_shash**)crypto_tfm_ctx(&tfm->base); }
static ahash_alg_record* ahash_alg(crypto_ahash* tfm) { return container_of(tfm->base.alg, ahash_alg_record, base); }
// Binds the descriptor at the start of the request context to the inner hash. Init, digest and
// both imports come through here; update, finup and export cast the context directly and so depend
// on one of those having run on the request first.
static shash_descriptor* ahash_desc(ahash_request_record* req) {
    shash_descriptor* desc = (shash_descriptor*)ahash_request_ctx(req);
    desc->tfm = *ahash_inner(req->tfm);
    return desc;
}

// Having a key is decided by comparing the setkey pointer with the default stub. For ahash records
// this relies on ahash_registration_prep having replaced a null setkey with ahash_no_setkey; on a
// record not yet prepared, a null pointer would count as having one.
bool crypto_hash_alg_has_setkey(crypto_algorithm* alg) {
    if (alg->cra_type == &crypto_shash_type) return container_of(alg, shash_alg_record, base)->setkey != shash_no_setkey;
    return container_of(alg, ahash_alg_record, base)->setkey != ahash_no_setkey;
}
EXPORT_SYMBOL(crypto_hash_alg_has_setkey);

// ---- native algorithms ----

#define AHASH_MAX_SYNC_REQSIZE 489u

// Besides failing the call, this function's address is the marker for an unkeyed algorithm:
// has_setkey, transform setup and crypto_ahash_setkey all compare against it.
static int ahash_no_setkey(crypto_ahash*, const u8*, unsigned) { return -ENOSYS; }
static int ahash_no_export(ahash_request_record*, void*) { return -ENOSYS; }
static int ahash_no_import(ahash_request_record*, const void*) { return -ENOSYS; }

// Validates an algorithm record and fills in its defaults in place before it is registered. A zero
// statesize is refused, and a declared request size must at least hold the state; a request size
// of zero is let through, since init_tfm may set it later.
static int ahash_registration_prep(ahash_alg_record* alg) {
    crypto_algorithm* base = &alg->base;
    if (!alg->statesize) return -EINVAL;
    if (base->cra_reqsize && base->cra_reqsize < alg->statesize) return -EINVAL;
    bool async = base->cra_flags & CRYPTO_F_ASYNC;
    if (!async && base->cra_reqsize > AHASH_MAX_SYNC_REQSIZE) return -EINVAL;
    if ((base->cra_flags & CRYPTO_F_NEED_FALLBACK) && (base->cra_flags & CRYPTO_AHASH_F_NO_FALLBACK)) return -EINVAL;
    if (alg->digestsize > HASH_MAX_DIGESTSIZE || base->cra_alignmask) return -EINVAL;
    base->cra_flags &= ~CRYPTO_F_TYPE_MASK;
    base->cra_type = &crypto_ahash_type;
    base->cra_flags |= CRYPTO_F_TYPE_AHASH;
    // A fallback is needed unless the algorithm is synchronous and takes virtual addresses itself,
    // or has opted out. An asynchronous algorithm gets the flag even when it declares
    // CRYPTO_AHASH_F_VIRT.
    if (!(((base->cra_flags & CRYPTO_AHASH_F_VIRT) && !async) || (base->cra_flags & CRYPTO_AHASH_F_NO_FALLBACK)))
        base->cra_flags |= CRYPTO_F_NEED_FALLBACK;
    if (!alg->setkey) alg->setkey = ahash_no_setkey;
    // Block-only algorithms process whole blocks and leave the partial block to this layer. Both
    // sizes grow by one block plus a length byte: a 64-byte block adds 65 bytes. The algorithm's
    // own export and import know nothing of that tail, so they can double as the core variants.
    if (base->cra_flags & CRYPTO_AHASH_F_BLOCK_ONLY) {
        if (!alg->finup) return -EINVAL;
        base->cra_reqsize += base->cra_blocksize + 1;
        alg->statesize += base->cra_blocksize + 1;
        if (!alg->export_core) alg->export_core = alg->export_state;
        if (!alg->import_core) alg->import_core = alg->import_state;
    } else if (!alg->export_core || !alg->import_core) {
        alg->export_core = ahash_no_export;
        alg->import_core = ahash_no_import;
        base->cra_flags |= CRYPTO_AHASH_F_NO_EXPORT_CORE;
    }
    return 0;
}

int crypto_register_ahashes(ahash_alg_record* algs, int count) {
    for (int i = 0; i < count; i++) {
        int err = ahash_registration_prep(&algs[i]);
        if (!err) err = crypto_register_alg(&algs[i].base);
        // On failure the entries registered so far are taken back in reverse. If entry 2 fails,
        // entries 1 and 0 are unregistered and entry 2 is left alone, so the caller sees all or
        // nothing.
        if (err) {
            while (--i >= 0) crypto_unregister_alg(&algs[i].base);
            return err;
        }
    }
    return 0;
}
EXPORT_SYMBOL(crypto_register_ahashes);

void crypto_unregister_ahashes(ahash_alg_record* algs, int count) {
    for (int i = count - 1; i >= 0; --i) crypto_unregister_alg(&algs[i].base);
}
EXPORT_SYMBOL(crypto_unregister_ahashes);

int ahash_register_instance(crypto_template_record* tmpl, ahash_instance_record* inst) {
    // crypto_ahash_free_instance calls this pointer without a test, so an instance lacking it is
    // turned away before anything is registered.
    if (WARN_ON(!inst->free)) return -EINVAL;
    int err = ahash_registration_prep(&inst->alg);
    return err ? err : crypto_register_instance(tmpl, &inst->s.base);
}
EXPORT_SYMBOL(ahash_register_instance);

int crypto_grab_ahash(crypto_spawn_record* spawn, crypto_instance_record* inst, const char* name, u32 type,
                      u32 mask) {
    spawn->frontend = &crypto_ahash_type;
    return crypto_grab_spawn(spawn, inst, name, type, mask);
}
EXPORT_SYMBOL(crypto_grab_ahash);

// For instances whose context begins with a single spawn: the spawn lives inside the instance's
// memory, so it has to be dropped before the kfree.
void ahash_free_singlespawn_instance(ahash_instance_record* inst) {
    crypto_drop_spawn((crypto_spawn_record*)crypto_instance_ctx(&inst->s.base));
    kfree(inst);
}
EXPORT_SYMBOL(ahash_free_singlespawn_instance);

static void crypto_ahash_free_instance(crypto_instance_record* inst) {
    ahash_instance_record* ahash = container_of(&inst->alg, ahash_instance_record, alg.base);
    ahash->free(ahash);
}

static void ahash_exit_shash(crypto_transform* tfm) {
    crypto_shash* inner = *ahash_inner(container_of(tfm, crypto_ahash, base));
    crypto_free_shash(inner);
}

// Runs the algorithm's typed exit hook if there is one, otherwise the generic cra_exit, never
// both. The fallback is freed last; fb pointing back at the transform itself means there is none,
// and freeing it then would destroy the transform from within its own exit.
static void ahash_exit_native(crypto_transform* tfm) {
    crypto_ahash* hash = container_of(tfm, crypto_ahash, base);
    ahash_alg_record* alg = ahash_alg(hash);
    if (alg->exit_tfm)
        alg->exit_tfm(hash);
    else if (tfm->alg->cra_exit)
        tfm->alg->cra_exit(tfm);
    if (tfm->fb != tfm) crypto_free_ahash(container_of(tfm->fb, crypto_ahash, base));
}

// Sets up a new transform in one of two modes. An shash is wrapped by creating an inner transform
// and recording using_shash, which the request operations test first; a native algorithm gets its
// sizes, its fallback and its own init hook.
static int ahash_init_transform(crypto_transform* tfm) {
    crypto_ahash* hash = container_of(tfm, crypto_ahash, base);
    crypto_algorithm* calg = tfm->alg;
    if (calg->cra_type == &crypto_shash_type) {
        // The inner transform needs its own module reference on the algorithm, apart from the one
        // held for the outer transform. It is given back here if creation fails; otherwise freeing
        // the inner hash releases it.
        if (!crypto_mod_get(calg)) return -EAGAIN;
        crypto_shash* inner = (crypto_shash*)crypto_create_tfm_node(calg, &crypto_shash_type, -1);
        if (IS_ERR(inner)) {
            crypto_mod_put(calg);
            return (int)PTR_ERR(inner);
        }
        *ahash_inner(hash) = inner;
        hash->using_shash = true;
        tfm->exit = ahash_exit_shash;
        // The key requirement is mirrored from the inner hash, so the outer flags tell the truth
        // before any key is set. crypto_ahash_setkey keeps the two in step afterwards.
        tfm->crt_flags |= inner->base.crt_flags & CRYPTO_TFM_NEED_KEY;
        shash_alg_record* salg = crypto_shash_alg(inner);
        hash->statesize = salg->statesize;
        // The request context must hold the descriptor and the inner hash's state behind it, with
        // room for alignment.
        hash->reqsize = sizeof(shash_descriptor) + CRYPTO_MINALIGN + salg->descsize;
    } else {
        ahash_alg_record* alg = ahash_alg(hash);
        hash->statesize = alg->statesize;
        hash->reqsize = calg->cra_reqsize;
        // The fallback is looked up by the same algorithm name but must accept virtual addresses,
        // the one thing it is used for. It is allocated before the init hook, so the hook can
        // already rely on it, and every later failure has to free it.
        if (calg->cra_flags & CRYPTO_F_NEED_FALLBACK) {
            crypto_ahash* fb = crypto_alloc_ahash_named(calg->cra_name, CRYPTO_AHASH_F_VIRT, 0x8040080u);
            if (IS_ERR(fb)) return (int)PTR_ERR(fb);
            tfm->fb = &fb->base;
        }
        if (alg->setkey != ahash_no_setkey && !(calg->cra_flags & CRYPTO_F_OPTIONAL_KEY))
            tfm->crt_flags |= CRYPTO_TFM_NEED_KEY;
        tfm->exit = ahash_exit_native;
        int err = alg->init_tfm ? alg->init_tfm(hash) : calg->cra_init ? calg->cra_init(tfm) : 0;
        // The init hook may have raised reqsize past what registration checked, so the synchronous
        // limit is enforced again here on the final value.
        if (!err && !(calg->cra_flags & CRYPTO_F_ASYNC) && hash->reqsize > AHASH_MAX_SYNC_REQSIZE) {
            if (alg->exit_tfm) alg->exit_tfm(hash);
            err = -EINVAL;
        }
        if (err) {
            if (tfm->fb != tfm) crypto_free_ahash(container_of(tfm->fb, crypto_ahash, base));
            return err;
        }
    }
    // Raising the size is harmless to the partial-block buffer, because its position is counted
    // back from the end of tfm->reqsize and not from the size the algorithm declared.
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
    nullptr, ahash_extsize, ahash_init_transform, ahash_show, nullptr, crypto_ahash_free_instance, nullptr,
    CRYPTO_F_TYPE_AHASH,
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

// The request header and the algorithm's context are one zeroed allocation, sized from
// tfm->reqsize at this moment. The request therefore fits this transform and should not be moved
// to one with a larger reqsize. Returns null when memory is short.
ahash_request_record* ahash_request_alloc(crypto_ahash* tfm, gfp_t gfp) {
    ahash_request_record* req = (ahash_request_record*)kzalloc(sizeof(*req) + tfm->reqsize, gfp);
    if (req) req->tfm = tfm;
    return req;
}
EXPORT_SYMBOL(ahash_request_alloc);

// The context can hold hash state and buffered message bytes, so the memory is wiped before it is
// released.
void ahash_request_free(ahash_request_record* req) { kfree_sensitive(req); }
EXPORT_SYMBOL(ahash_request_free);

int crypto_ahash_setkey(crypto_ahash* tfm, const u8* key, unsigned keylen) {
    int err;
    if (tfm->using_shash) {
        crypto_shash* inner = *ahash_inner(tfm);
        err = crypto_shash_setkey(inner, key, keylen);
        // The inner flag is copied whether or not setting the key worked, so a rejected key leaves
        // the outer transform demanding a key exactly when the inner one does.
        tfm->base.crt_flags = (tfm->base.crt_flags & ~CRYPTO_TFM_NEED_KEY) | (inner->base.crt_flags & CRYPTO_TFM_NEED_KEY);
        return err;
    }
    ahash_alg_record* alg = ahash_alg(tfm);
    err = alg->setkey(tfm, key, keylen);
    // The fallback must carry the same key, or requests diverted to it would give a different
    // digest. If it rejects the key the whole call fails and, for an algorithm that requires a
    // key, the transform is marked as unkeyed again, even though the algorithm itself accepted it.
    if (!err && tfm->base.fb != &tfm->base)
        err = crypto_ahash_setkey(container_of(tfm->base.fb, crypto_ahash, base), key, keylen);
    if (err) {
        if (alg->setkey != ahash_no_setkey && !(tfm->base.alg->cra_flags & CRYPTO_F_OPTIONAL_KEY))
            tfm->base.crt_flags |= CRYPTO_TFM_NEED_KEY;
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
    // An empty request also takes this path, since the loop below would never run and the
    // finishing call would be lost. With nothing to read, a null pointer and zero length go to the
    // inner hash.
    if (req->flags & CRYPTO_AHASH_REQ_VIRT || !left) {
        const u8* p = (req->flags & CRYPTO_AHASH_REQ_VIRT) ? req->svirt : nullptr;
        return finish ? crypto_shash_finup(desc, p, left, req->result) : crypto_shash_update(desc, p, left);
    }
    for (scatterlist* sg = req->src; sg && left; sg = sg_next(sg)) {
        unsigned off = sg->offset, len = sg->length < left ? sg->length : left;
        while (len) {
            // Chunks stop at page boundaries. With 4096-byte pages, an entry at offset 4000 with
            // 300 bytes left goes out as 96 bytes and then 204.
            unsigned in_page = PAGE_SIZE - off % PAGE_SIZE;
            unsigned n = len < in_page ? len : in_page;
            const u8* p = (const u8*)page_address(sg_page(sg)) + off;
            left -= n;
            len -= n;
            off += n;
            // left has already been reduced by this chunk, so zero means it is the last one, and
            // finup both absorbs it and writes the result.
            int err = (finish && !left) ? crypto_shash_finup(desc, p, n, req->result) : crypto_shash_update(desc, p, n);
            if (err) return err;
        }
    }
    return 0;
}

// The partial block of a block-only native algorithm and its length byte,
// at the end of the request context.
static bool ahash_block_only(crypto_ahash* tfm) { return tfm->base.alg->cra_flags & CRYPTO_AHASH_F_BLOCK_ONLY; }
// The length byte is the last byte of the context and the block buffer lies directly before it.
// With a reqsize of 393 and a 64-byte block, the length is at offset 392 and the buffer at 328 to
// 391. Export and import copy the two as one run of bytes, so they must stay adjacent.
static u8* ahash_buflen(ahash_request_record* req) { return (u8*)ahash_request_ctx(req) + req->tfm->reqsize - 1; }
static u8* ahash_buf(ahash_request_record* req) {
    return ahash_buflen(req) - req->tfm->base.alg->cra_blocksize;
}

static void ahash_copy_in(ahash_request_record* req, u8* to, unsigned from, unsigned n) {
    if (req->flags & CRYPTO_AHASH_REQ_VIRT)
        memcpy(to, req->svirt + from, n);
    else
        memcpy_from_sglist(to, req->src, from, n);
}

// Checks common to the native operations; a request whose data is a
// virtual address for an algorithm that cannot take one runs on the
// fallback (1), else 0 or an error.
static int ahash_native_check(ahash_request_record* req, bool keyed) {
    crypto_ahash* tfm = req->tfm;
    crypto_algorithm* alg = tfm->base.alg;
    // An asynchronous algorithm could still be using the request after the caller's stack frame is
    // gone, so a request on the stack is refused.
    if ((req->flags & CRYPTO_REQ_ON_STACK) && (alg->cra_flags & CRYPTO_F_ASYNC)) return -EAGAIN;
    // Only digest is checked for a key here, because it starts a hash by itself. Update and finup
    // continue a state that came from init or import, which make the same check.
    if (keyed && (tfm->base.crt_flags & CRYPTO_TFM_NEED_KEY)) return -ENOKEY;
    if ((req->flags & CRYPTO_AHASH_REQ_VIRT) && !(alg->cra_flags & CRYPTO_AHASH_F_VIRT)) {
        // The fallback route carries the state through a stack buffer of HASH_MAX_STATESIZE bytes,
        // so a larger state cannot take it. Neither can a transform without a fallback or an
        // algorithm without core export.
        if (tfm->statesize > HASH_MAX_STATESIZE || tfm->base.fb == &tfm->base ||
            (alg->cra_flags & CRYPTO_AHASH_F_NO_EXPORT_CORE))
            return -ENOSYS;
        return 1;
    }
    return 0;
}

// Update and finup continue the state already in the request; digest starts afresh, so it needs no
// earlier init and no state moved to the fallback.
enum ahash_op { AHASH_UPDATE, AHASH_FINUP, AHASH_DIGEST };

static int ahash_native_op(ahash_request_record* req, ahash_op op);

// The operation on the fallback, with the state moved across for updates.
static int ahash_on_fallback(ahash_request_record* req, ahash_op op) {
    crypto_ahash* fb = container_of(req->tfm->base.fb, crypto_ahash, base);
    // The caller may be in a context that cannot sleep, hence the atomic allocation. The
    // sub-request lives on the heap, so the on-stack flag is dropped from its copied flags. No
    // table is copied over, since just virtual-address requests are sent here.
    ahash_request_record* sub = ahash_request_alloc(fb, GFP_ATOMIC);
    if (!sub) return -ENOMEM;
    sub->flags = req->flags & ~CRYPTO_REQ_ON_STACK;
    sub->svirt = req->svirt;
    sub->result = req->result;
    sub->nbytes = req->nbytes;
    u8 state[HASH_MAX_STATESIZE];
    int err = 0;
    if (op != AHASH_DIGEST) {
        err = crypto_ahash_export(req, state);
        if (!err) err = crypto_ahash_import(sub, state);
    }
    if (!err) err = op == AHASH_DIGEST ? crypto_ahash_digest(sub) : op == AHASH_FINUP ? crypto_ahash_finup(sub)
                                                                                       : crypto_ahash_update(sub);
    // After an update the advanced state must return to the original request, where the next
    // operation will look for it. After finup or digest the result has been written and there is
    // no state to carry back.
    if (!err && op == AHASH_UPDATE) {
        err = crypto_ahash_export(sub, state);
        if (!err) err = crypto_ahash_import(req, state);
    }
    ahash_request_free(sub);
    return err;
}

// ---- completions the framework finishes ----
//
// An asynchronous algorithm answers -115 (in progress) or -16 (queued) and
// calls the request's completion later. Where the framework has work left
// after the algorithm (the partial block of a block-only update, the final
// step after an update), it redirects the completion to itself, keeping the
// caller's; the caller's completion runs once that work is done.

static bool ahash_queued(int err) { return err == -EINPROGRESS || err == -EBUSY; }

// There is a single set of saved fields, so a redirect must be undone before another is made. The
// request itself becomes the callback data, which is how the done functions find it.
static void ahash_redirect(ahash_request_record* req, void (*fn)(void*, int)) {
    req->saved_complete = req->complete;
    req->saved_data = req->data;
    req->complete = fn;
    req->data = req;
}

static void ahash_unredirect(ahash_request_record* req) {
    req->complete = req->saved_complete;
    req->data = req->saved_data;
}

static void ahash_call_complete(ahash_request_record* req, int err) {
    if (req->complete) req->complete(req->data, err);
}

// A -115 from a queued request now being processed goes to the caller as it
// is; anything else is the end of the algorithm's step (1 then: finish).
static bool ahash_completion_step(ahash_request_record* req, int err) {
    // The algorithm's step has ended and the remaining work runs in its completion callback, where
    // sleeping may not be allowed, so the permission to sleep is withdrawn.
    if (err != -EINPROGRESS) {
        req->flags &= ~CRYPTO_REQ_MAY_SLEEP;
        return true;
    }
    if (req->saved_complete) req->saved_complete(req->saved_data, err);
    return false;
}

// Puts the buffered bytes in front of the request's data, through the
// request's own two-entry table (it must outlive an asynchronous call).
static void ahash_prepend_buffer(ahash_request_record* req) {
    u8* buf = ahash_buf(req);
    unsigned blen = *ahash_buflen(req), n = req->nbytes;
    bool virt = req->flags & CRYPTO_AHASH_REQ_VIRT;
    // The request is about to be rewritten to describe buffer plus data; the caller's own
    // description is kept for ahash_restore_request, which every path after this must reach.
    req->saved_src = req->src;
    req->saved_nbytes = n;
    req->saved_flags = req->flags;
    sg_init_table(req->sg_head, 2);
    sg_set_buf(&req->sg_head[0], buf, blen);
    if (virt)
        sg_set_buf(&req->sg_head[1], req->svirt, n);
    else
        sg_chain(req->sg_head, 2, req->src);
    // An empty buffer is skipped instead of being passed as a zero-length first entry: the list
    // then starts at the second entry for a virtual address, or is simply the caller's table.
    req->src = blen ? req->sg_head : virt ? &req->sg_head[1] : req->saved_src;
    req->flags &= ~CRYPTO_AHASH_REQ_VIRT;
    req->nbytes = blen + n;
}

static void ahash_restore_request(ahash_request_record* req) {
    req->src = req->saved_src;
    req->nbytes = req->saved_nbytes;
    // Only the virtual-address bit is put back. Other flags keep their present value, so a sleep
    // permission cleared during completion stays cleared.
    req->flags = (req->flags & ~CRYPTO_AHASH_REQ_VIRT) | (req->saved_flags & CRYPTO_AHASH_REQ_VIRT);
}

// After a block-only update: the unprocessed tail the algorithm reports
// (the last bytes of the data) becomes the buffered partial block.
static int ahash_update_finish(ahash_request_record* req, int ret) {
    crypto_ahash* tfm = req->tfm;
    unsigned bs = tfm->base.alg->cra_blocksize;
    unsigned nz = (tfm->base.alg->cra_flags & CRYPTO_AHASH_F_FINAL_NONZERO) ? 1 : 0;
    if (ret >= 0) {
        // ret counts the bytes the algorithm left over. For algorithms that need a non-empty final
        // step, the byte held back from nbytes is added again: with 127 bytes passed and 63 left,
        // total is 128, tail is 64, and bytes 64 to 127 are buffered.
        unsigned total = req->nbytes + nz, tail = (unsigned)ret + nz;
        u8 tmp[HASH_MAX_STATESIZE];
        if ((unsigned)ret >= bs || tail > total || tail > bs || tail > sizeof(tmp)) {
            ret = -EINVAL;  // more left over than a partial block
        } else {
            // The tail goes through tmp because the source table may begin with the very buffer
            // being written; copying straight across could overwrite bytes not yet read.
            memcpy_from_sglist(tmp, req->src, total - tail, tail);
            memcpy(ahash_buf(req), tmp, tail);
            *ahash_buflen(req) = (u8)tail;
            ret = 0;
        }
    }
    ahash_restore_request(req);
    return ret;
}

static int ahash_finup_finish(ahash_request_record* req, int ret) {
    // A finished hash leaves no partial block. On error the length byte is kept as it was.
    if (!ret) *ahash_buflen(req) = 0;
    ahash_restore_request(req);
    return ret;
}

static void ahash_update_done(void* data, int err) {
    ahash_request_record* req = (ahash_request_record*)data;
    if (!ahash_completion_step(req, err)) return;
    // The caller's completion has to be back in place before it is invoked, or this function would
    // call itself. The finishing work is evaluated as an argument, so the request is fully
    // restored by the time the caller's code sees it.
    ahash_unredirect(req);
    ahash_call_complete(req, ahash_update_finish(req, err));
}

static void ahash_finup_done(void* data, int err) {
    ahash_request_record* req = (ahash_request_record*)data;
    if (!ahash_completion_step(req, err)) return;
    ahash_unredirect(req);
    ahash_call_complete(req, ahash_finup_finish(req, err));
}

// Finup of an algorithm without one: the final step follows the update.
static void ahash_update_then_final_done(void* data, int err) {
    ahash_request_record* req = (ahash_request_record*)data;
    if (!ahash_completion_step(req, err)) return;
    ahash_unredirect(req);
    // The redirect is already undone, so if the final step is queued in turn, the algorithm calls
    // the caller's completion directly and nothing more is done here.
    if (!err) err = ahash_alg(req->tfm)->final(req);
    if (!ahash_queued(err)) ahash_call_complete(req, err);
}

static int ahash_native_op(ahash_request_record* req, ahash_op op) {
    crypto_ahash* tfm = req->tfm;
    ahash_alg_record* alg = ahash_alg(tfm);
    int check = ahash_native_check(req, op == AHASH_DIGEST);
    if (check < 0) return check;
    if (check > 0) return ahash_on_fallback(req, op);
    if (op == AHASH_DIGEST) return alg->digest(req);
    int ret;
    if (!ahash_block_only(tfm)) {
        if (op == AHASH_UPDATE) return alg->update(req);
        if (alg->finup) return alg->finup(req);
        // Redirected before the update starts, because an asynchronous algorithm may complete
        // before the call returns. Once it answers that it is queued, the request belongs to the
        // completion path and is not touched here again.
        ahash_redirect(req, ahash_update_then_final_done);
        ret = alg->update(req);
        if (ahash_queued(ret)) return ret;
        ahash_unredirect(req);
        return ret ? ret : alg->final(req);
    }
    unsigned bs = tfm->base.alg->cra_blocksize;
    unsigned nz = (tfm->base.alg->cra_flags & CRYPTO_AHASH_F_FINAL_NONZERO) ? 1 : 0;
    u8* blenp = ahash_buflen(req);
    unsigned blen = *blenp, n = req->nbytes;
    // Too little for a block is just buffered. With a 64-byte block, 60 buffered bytes plus 4 new
    // ones go to the algorithm at once normally, but stay buffered when the final step must not be
    // empty, since then 65 bytes are needed.
    if (op == AHASH_UPDATE && blen + n < bs + nz) {
        ahash_copy_in(req, ahash_buf(req) + blen, 0, n);
        *blenp = (u8)(blen + n);
        return 0;
    }
    ahash_prepend_buffer(req);
    if (op == AHASH_FINUP) {
        ahash_redirect(req, ahash_finup_done);
        ret = alg->finup(req);
        if (ahash_queued(ret)) return ret;
        ahash_unredirect(req);
        return ahash_finup_finish(req, ret);
    }
    // Hides the last byte from the algorithm so that it cannot consume everything. The test above
    // guarantees at least one full block remains after this, and ahash_update_finish puts the byte
    // into the buffer.
    req->nbytes -= nz;
    ahash_redirect(req, ahash_update_done);
    ret = alg->update(req);
    if (ahash_queued(ret)) return ret;
    ahash_unredirect(req);
    return ahash_update_finish(req, ret);
}

int crypto_ahash_init(ahash_request_record* req) {
    crypto_ahash* tfm = req->tfm;
    if (tfm->using_shash) return crypto_shash_init(ahash_desc(req));
    if ((req->flags & CRYPTO_REQ_ON_STACK) && (tfm->base.alg->cra_flags & CRYPTO_F_ASYNC)) return -EAGAIN;
    if (tfm->base.crt_flags & CRYPTO_TFM_NEED_KEY) return -ENOKEY;
    // Empties the partial block, so bytes left from an earlier message in the same request cannot
    // enter the new one.
    if (ahash_block_only(tfm)) *ahash_buflen(req) = 0;
    return ahash_alg(tfm)->init(req);
}
EXPORT_SYMBOL(crypto_ahash_init);

int crypto_ahash_update(ahash_request_record* req) {
    crypto_ahash* tfm = req->tfm;
    // The descriptor was bound by init or import, so it is used as it stands.
    if (tfm->using_shash) return ahash_shash_walk(req, (shash_descriptor*)ahash_request_ctx(req), false);
    return ahash_native_op(req, AHASH_UPDATE);
}
EXPORT_SYMBOL(crypto_ahash_update);

int crypto_ahash_finup(ahash_request_record* req) {
    crypto_ahash* tfm = req->tfm;
    if (tfm->using_shash) return ahash_shash_walk(req, (shash_descriptor*)ahash_request_ctx(req), true);
    return ahash_native_op(req, AHASH_FINUP);
}
EXPORT_SYMBOL(crypto_ahash_finup);

int crypto_ahash_digest(ahash_request_record* req) {
    crypto_ahash* tfm = req->tfm;
    if (tfm->using_shash) {
        shash_descriptor* desc = ahash_desc(req);
        if (req->flags & CRYPTO_AHASH_REQ_VIRT) return crypto_shash_digest(desc, req->svirt, req->nbytes, req->result);
        // Data lying wholly within the first entry is hashed in one call, without the init and the
        // walk. The length is tested first, so an empty request never looks at src, which may then
        // be null.
        if (req->nbytes && req->nbytes <= req->src->length)
            return crypto_shash_digest(desc, (const u8*)page_address(sg_page(req->src)) + req->src->offset,
                                       req->nbytes, req->result);
        int err = crypto_shash_init(desc);
        return err ? err : ahash_shash_walk(req, desc, true);
    }
    return ahash_native_op(req, AHASH_DIGEST);
}
EXPORT_SYMBOL(crypto_ahash_digest);

int crypto_ahash_export(ahash_request_record* req, void* out) {
    crypto_ahash* tfm = req->tfm;
    if (tfm->using_shash) return crypto_shash_export((shash_descriptor*)ahash_request_ctx(req), out);
    ahash_alg_record* alg = ahash_alg(tfm);
    if (ahash_block_only(tfm)) {
        unsigned bs = tfm->base.alg->cra_blocksize;
        // The buffer and its length byte go at the very end of the exported state, behind the
        // algorithm's own part. With a statesize of 105 and a 64-byte block, the bytes are at 40
        // to 103 and the length at 104.
        memcpy((u8*)out + tfm->statesize - bs - 1, ahash_buf(req), bs + 1);
    }
    return alg->export_state ? alg->export_state(req, out) : -ENOSYS;
}

int crypto_ahash_export_core(ahash_request_record* req, void* out) {
    if (req->tfm->using_shash) return crypto_shash_export_core((shash_descriptor*)ahash_request_ctx(req), out);
    return ahash_alg(req->tfm)->export_core(req, out);
}
EXPORT_SYMBOL(crypto_ahash_export_core);

int crypto_ahash_import_core(ahash_request_record* req, const void* in) {
    crypto_ahash* tfm = req->tfm;
    if (tfm->using_shash) return crypto_shash_import_core(ahash_desc(req), in);
    if (tfm->base.crt_flags & CRYPTO_TFM_NEED_KEY) return -ENOKEY;
    // The core state carries no partial block, so the buffer starts out empty and any bytes beyond
    // the last full block must be supplied again by the caller.
    if (ahash_block_only(tfm)) *ahash_buflen(req) = 0;
    return ahash_alg(tfm)->import_core(req, in);
}
EXPORT_SYMBOL(crypto_ahash_import_core);
EXPORT_SYMBOL(crypto_ahash_export);

int crypto_ahash_import(ahash_request_record* req, const void* in) {
    crypto_ahash* tfm = req->tfm;
    if (tfm->using_shash) return crypto_shash_import(ahash_desc(req), in);
    if (tfm->base.crt_flags & CRYPTO_TFM_NEED_KEY) return -ENOKEY;
    ahash_alg_record* alg = ahash_alg(tfm);
    if (ahash_block_only(tfm)) {
        unsigned bs = tfm->base.alg->cra_blocksize;
        const u8* tail = (const u8*)in + tfm->statesize - bs - 1;
        *ahash_buflen(req) = 0;
        // The length comes from imported data and later decides how much is read from the buffer,
        // so a value above the block size is refused: for 64-byte blocks, 64 passes and 65 does
        // not. The length was zeroed beforehand, so a refused import leaves an empty buffer.
        if (tail[bs] >= bs + 1) return -EOVERFLOW;
        memcpy(ahash_buf(req), tail, bs + 1);
    }
    return alg->import_state ? alg->import_state(req, in) : -ENOSYS;
}
EXPORT_SYMBOL(crypto_ahash_import);
