// The synchronous message-digest class: registration checks and defaults,
// keys, the partial-block buffering of block-only algorithms, and state
// export and import.  The digests themselves come from modules.
#include <orvex/bug.h>
#include <orvex/crypto/algapi.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/module.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/string.h>

// Runs a hash as init, updates, then finup or final, with the running state in the descriptor
// context; digest does it in one call. Block-only algorithms get their input through
// shash_finup_buffered, which keeps leftover bytes and their count at the context's tail, and
// export and import carry that tail along. Registration fills in absent callbacks and enlarges the
// sizes for the tail. A transform that requires a key starts out flagged as lacking one, and init,
// digest and the imports refuse it until setkey succeeds. The address of this default setkey also
// marks an algorithm without keys.
int shash_no_setkey(crypto_shash* tfm, const u8* key, unsigned keylen) { return -ENOSYS; }
EXPORT_SYMBOL(shash_no_setkey);

static bool shash_block_only(shash_alg_record* alg) { return alg->base.cra_flags & CRYPTO_AHASH_F_BLOCK_ONLY; }

// A key is required when the algorithm brings its own setkey and does not flag the key as
// optional. The pointer comparison works because registration replaces a null setkey with
// shash_no_setkey.
static bool shash_needs_key_rule(shash_alg_record* alg) {
    return alg->setkey != shash_no_setkey && !(alg->base.cra_flags & CRYPTO_F_OPTIONAL_KEY);
}

static void shash_set_needkey(crypto_shash* tfm) {
    if (shash_needs_key_rule(crypto_shash_alg(tfm))) tfm->base.crt_flags |= CRYPTO_TFM_NEED_KEY;
}

int crypto_shash_setkey(crypto_shash* tfm, const u8* key, unsigned keylen) {
    int err = crypto_shash_alg(tfm)->setkey(tfm, key, keylen);
    if (err) {
        // The failed call may have changed the key material, so the transform goes back to needing
        // a key even if an earlier one was accepted.
        shash_set_needkey(tfm);
        return err;
    }
    tfm->base.crt_flags &= ~CRYPTO_TFM_NEED_KEY;
    return 0;
}
EXPORT_SYMBOL(crypto_shash_setkey);

// The partial block and its length byte at the end of the descriptor context.
static u8* shash_buf(shash_descriptor* desc) {
    shash_alg_record* alg = crypto_shash_alg(desc->tfm);
    // With descsize 105 and a 64-byte block, the algorithm's own state takes bytes 0 to 39, the
    // partial block 40 to 103 and the length byte 104.
    return (u8*)shash_desc_ctx(desc) + alg->descsize - alg->base.cra_blocksize - 1;
}
static u8* shash_buflen(shash_descriptor* desc) {
    return (u8*)shash_desc_ctx(desc) + crypto_shash_alg(desc->tfm)->descsize - 1;
}

int crypto_shash_init(shash_descriptor* desc) {
    crypto_shash* tfm = desc->tfm;
    if (tfm->base.crt_flags & CRYPTO_TFM_NEED_KEY) return -ENOKEY;
    shash_alg_record* alg = crypto_shash_alg(tfm);
    // The context may hold old bytes, and a stale count would make the next update treat them as
    // buffered input.
    if (shash_block_only(alg)) *shash_buflen(desc) = 0;
    return alg->init(desc);
}
EXPORT_SYMBOL(crypto_shash_init);

// Serves both update and finup: a null out keeps the remainder for later, a non-null one finishes
// the hash. For block-only algorithms the update callback returns how many bytes it left
// unprocessed, or a negative error.
static int shash_finup_buffered(shash_descriptor* desc, const u8* data, unsigned len, u8* out) {
    shash_alg_record* alg = crypto_shash_alg(desc->tfm);
    if (!shash_block_only(alg)) return out ? alg->finup(desc, data, len, out) : alg->update(desc, data, len);
    unsigned bs = alg->base.cra_blocksize;
    // With nz set to 1, one byte is held back from update, so a message ending on a block boundary
    // still leaves data for finup. Given a 64-byte block and 64 bytes of input, nz 1 buffers all
    // 64, while nz 0 sends them to update at once.
    unsigned nz = (alg->base.cra_flags & CRYPTO_AHASH_F_FINAL_NONZERO) ? 1 : 0;
    u8* buf = shash_buf(desc);
    u8* blenp = shash_buflen(desc);
    unsigned blen = *blenp;
    // With nothing buffered, such an algorithm gets the caller's data whole, however long, without
    // the block loop.
    if (!blen && out && (alg->base.cra_flags & CRYPTO_AHASH_F_FINUP_MAX)) goto finup;
    while (blen + len >= bs + nz) {
        int remain;
        if (blen) {
            // This is 0 when the buffer already holds a full block, which the held-back byte makes
            // possible; the block is then processed without taking new data.
            unsigned take = bs - blen;
            memcpy(buf + blen, data, take);
            data += take;
            len -= take;
            remain = alg->update(desc, buf, bs);
            if (remain < 0) return remain;
            blen = 0;
        } else {
            unsigned n = len - nz;
            remain = alg->update(desc, data, n);
            if (remain < 0) return remain;
            // Advances by what was consumed. For 64-byte blocks with nz 1, len 150 offers n = 149;
            // an update that takes two blocks returns 21, so data moves by 128 and len becomes 22,
            // the held-back byte included.
            data += n - (unsigned)remain;
            len -= n - (unsigned)remain;
        }
        *blenp = 0;
    }
    // The loop ended with blen + len below bs + nz, so the sum is at most bs and fits the buffer.
    // A finishing call with an empty buffer skips the copy and hands the caller's bytes straight
    // to finup.
    if (blen || !out) {
        memcpy(buf + blen, data, len);
        blen += len;
        *blenp = (u8)blen;
        if (!out) return 0;
        data = buf;
        len = blen;
    }
finup:
    return alg->finup(desc, data, len, out);
}

int crypto_shash_update(shash_descriptor* desc, const u8* data, unsigned len) {
    return shash_finup_buffered(desc, data, len, nullptr);
}
EXPORT_SYMBOL(crypto_shash_update);

int crypto_shash_finup(shash_descriptor* desc, const u8* data, unsigned len, u8* out) {
    int err = shash_finup_buffered(desc, data, len, out);
    // The state is wiped on failure too, so the descriptor needs a new init or import before it
    // can hash again.
    memzero_explicit(shash_desc_ctx(desc), crypto_shash_descsize(desc->tfm));
    return err;
}
EXPORT_SYMBOL(crypto_shash_finup);

int crypto_shash_final(shash_descriptor* desc, u8* out) { return crypto_shash_finup(desc, nullptr, 0, out); }
EXPORT_SYMBOL(crypto_shash_final);

int crypto_shash_digest(shash_descriptor* desc, const u8* data, unsigned len, u8* out) {
    crypto_shash* tfm = desc->tfm;
    if (tfm->base.crt_flags & CRYPTO_TFM_NEED_KEY) return -ENOKEY;
    int err = crypto_shash_alg(tfm)->digest(desc, data, len, out);
    memzero_explicit(shash_desc_ctx(desc), crypto_shash_descsize(tfm));
    return err;
}
EXPORT_SYMBOL(crypto_shash_digest);

int crypto_shash_export(shash_descriptor* desc, void* out) {
    shash_alg_record* alg = crypto_shash_alg(desc->tfm);
    unsigned ss = alg->statesize;
    if (shash_block_only(alg)) {
        unsigned bs = alg->base.cra_blocksize;
        // Block and count go to the end of out in the same layout as in the context. This comes
        // before the algorithm's own export, which returns directly, and ss then shrinks to the
        // algorithm's part alone.
        memcpy((u8*)out + ss - bs - 1, shash_buf(desc), bs + 1);
        ss -= bs + 1;
    }
    if (alg->export_state) return alg->export_state(desc, out);
    memcpy(out, shash_desc_ctx(desc), ss);
    return 0;
}
EXPORT_SYMBOL(crypto_shash_export);

// The state without the partial block of block-only algorithms.
int crypto_shash_export_core(shash_descriptor* desc, void* out) {
    shash_alg_record* alg = crypto_shash_alg(desc->tfm);
    if (alg->export_core) return alg->export_core(desc, out);
    unsigned ss = alg->statesize - (shash_block_only(alg) ? alg->base.cra_blocksize + 1 : 0);
    memcpy(out, shash_desc_ctx(desc), ss);
    return 0;
}
EXPORT_SYMBOL(crypto_shash_export_core);

int crypto_shash_import_core(shash_descriptor* desc, const void* in) {
    crypto_shash* tfm = desc->tfm;
    if (tfm->base.crt_flags & CRYPTO_TFM_NEED_KEY) return -ENOKEY;
    shash_alg_record* alg = crypto_shash_alg(tfm);
    // The core form carries no partial block, so the buffer starts out empty instead of keeping
    // the count of an earlier hash.
    if (shash_block_only(alg)) *shash_buflen(desc) = 0;
    if (alg->import_core) return alg->import_core(desc, in);
    unsigned ss = alg->statesize - (shash_block_only(alg) ? alg->base.cra_blocksize + 1 : 0);
    memcpy(shash_desc_ctx(desc), in, ss);
    return 0;
}
EXPORT_SYMBOL(crypto_shash_import_core);

int crypto_shash_import(shash_descriptor* desc, const void* in) {
    crypto_shash* tfm = desc->tfm;
    if (tfm->base.crt_flags & CRYPTO_TFM_NEED_KEY) return -ENOKEY;
    shash_alg_record* alg = crypto_shash_alg(tfm);
    unsigned ss = alg->statesize;
    if (shash_block_only(alg)) {
        unsigned bs = alg->base.cra_blocksize;
        *shash_buflen(desc) = 0;
        const u8* tail = (const u8*)in + ss - bs - 1;
        // The count is later used as an index into the block buffer, so one beyond the block size
        // is refused: with 64-byte blocks, 0 to 64 pass and 65 fails. The descriptor's count was
        // set to 0 just before, so a refusal leaves the buffer empty.
        if (tail[bs] >= bs + 1) return -EOVERFLOW;
        memcpy(shash_buf(desc), tail, bs + 1);
        ss -= bs + 1;
    }
    if (alg->import_state) return alg->import_state(desc, in);
    memcpy(shash_desc_ctx(desc), in, ss);
    return 0;
}
EXPORT_SYMBOL(crypto_shash_import);

// ---- the class frame ----

static void crypto_shash_exit_tfm(crypto_transform* tfm) {
    crypto_shash* hash = container_of(tfm, crypto_shash, base);
    crypto_shash_alg(hash)->exit_tfm(hash);
}

static int shash_init_transform(crypto_transform* tfm) {
    crypto_shash* hash = container_of(tfm, crypto_shash, base);
    shash_alg_record* alg = crypto_shash_alg(hash);
    shash_set_needkey(hash);
    // The hook is installed only when the algorithm has an exit_tfm, which is why
    // crypto_shash_exit_tfm calls it without a check.
    if (alg->exit_tfm) tfm->exit = crypto_shash_exit_tfm;
    return alg->init_tfm ? alg->init_tfm(hash) : 0;
}

static void crypto_shash_show(seq_file* m, crypto_algorithm* alg) {
    shash_alg_record* salg = container_of(alg, shash_alg_record, base);
    seq_puts(m, "type         : shash\n");
    seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
    seq_printf(m, "digestsize   : %u\n", salg->digestsize);
}

static void crypto_shash_free_instance(crypto_instance_record* inst) {
    shash_instance_record* shash = container_of(&inst->alg, shash_instance_record, alg.base);
    // Called unchecked, because shash_register_instance refuses an instance without a free
    // routine.
    shash->free(shash);
}

const crypto_type_frame crypto_shash_type = {
    nullptr, crypto_alg_extsize, shash_init_transform, crypto_shash_show, nullptr, crypto_shash_free_instance, nullptr,
    CRYPTO_F_TYPE_SHASH, ~CRYPTO_F_TYPE_MASK, 0xf, 0, __builtin_offsetof(shash_alg_record, base),
};

crypto_shash* crypto_alloc_shash(const char* name, u32 type, u32 mask) {
    return (crypto_shash*)crypto_alloc_tfm_node(name, &crypto_shash_type, type, mask, -1);
}
EXPORT_SYMBOL(crypto_alloc_shash);

void crypto_free_shash(crypto_shash* tfm) {
    // Null and error pointers are accepted and ignored, so a failure path can pass on whatever it
    // holds.
    if (IS_ERR_OR_NULL(tfm)) return;
    crypto_destroy_tfm(tfm, &tfm->base);
}
EXPORT_SYMBOL(crypto_free_shash);

static int shash_default_finup(shash_descriptor* desc, const u8* data, unsigned len, u8* out) {
    shash_alg_record* alg = crypto_shash_alg(desc->tfm);
    int err = alg->update(desc, data, len);
    // Only a negative value is an error here, since update may return a count of bytes left over.
    return err < 0 ? err : alg->final(desc, out);
}

static int shash_default_digest(shash_descriptor* desc, const u8* data, unsigned len, u8* out) {
    shash_alg_record* alg = crypto_shash_alg(desc->tfm);
    int err = alg->init(desc);
    return err ? err : alg->finup(desc, data, len, out);
}

static int shash_no_export(shash_descriptor*, void*) { return -ENOSYS; }
static int shash_no_import(shash_descriptor*, const void*) { return -ENOSYS; }

// The checks both hash classes make.
static int hash_prepare_common(crypto_algorithm* base, unsigned digestsize) {
    if (digestsize > HASH_MAX_DIGESTSIZE || base->cra_alignmask) return -EINVAL;
    base->cra_flags &= ~CRYPTO_F_TYPE_MASK;
    return 0;
}

// Checks the record and completes it in place, so it has to run before crypto_register_alg
// publishes the algorithm.
static int shash_registration_prep(shash_alg_record* alg) {
    crypto_algorithm* base = &alg->base;
    // The negations reduce the pointers to booleans: both callbacks must be given, or neither.
    if (!alg->export_state != !alg->import_state) return -EINVAL;
    int err = hash_prepare_common(base, alg->digestsize);
    if (err) return err;
    base->cra_type = &crypto_shash_type;
    base->cra_flags |= CRYPTO_F_TYPE_SHASH | CRYPTO_AHASH_F_VIRT;
    if (!alg->finup) alg->finup = shash_default_finup;
    if (!alg->digest) alg->digest = shash_default_digest;
    // This default has to precede the enlargement below. A block-only algorithm with descsize 40,
    // a 64-byte block and neither statesize nor export_state gets statesize 40 here, and both
    // sizes then grow to 105.
    if (!alg->export_state && !alg->statesize) alg->statesize = alg->descsize;
    if (!alg->setkey) alg->setkey = shash_no_setkey;
    if (base->cra_flags & CRYPTO_AHASH_F_BLOCK_ONLY) {
        // The algorithm's own export does not cover the partial block, so it serves as the core
        // form as well. If it is null, the core functions copy the raw context instead.
        alg->export_core = alg->export_state;
        alg->import_core = alg->import_state;
        alg->descsize += base->cra_blocksize + 1;
        alg->statesize += base->cra_blocksize + 1;
    } else if (!alg->export_core || !alg->import_core) {
        alg->export_core = shash_no_export;
        alg->import_core = shash_no_import;
        base->cra_flags |= CRYPTO_AHASH_F_NO_EXPORT_CORE;
    }
    // Checked after the enlargement, so the limits cover the partial block and its length byte
    // too.
    if (alg->descsize > HASH_MAX_DESCSIZE || alg->statesize > HASH_MAX_STATESIZE) return -EINVAL;
    base->cra_reqsize = alg->descsize + sizeof(shash_descriptor);
    return 0;
}

int crypto_register_shashes(shash_alg_record* algs, int count) {
    for (int i = 0; i < count; i++) {
        int err = shash_registration_prep(&algs[i]);
        if (!err) err = crypto_register_alg(&algs[i].base);
        // Entry i itself did not register, so the unwinding starts at i - 1 and goes backwards,
        // leaving none of this call's entries registered.
        if (err) {
            while (--i >= 0) crypto_unregister_alg(&algs[i].base);
            return err;
        }
    }
    return 0;
}
EXPORT_SYMBOL(crypto_register_shashes);

void crypto_unregister_shashes(shash_alg_record* algs, int count) {
    for (int i = count - 1; i >= 0; --i) crypto_unregister_alg(&algs[i].base);
}
EXPORT_SYMBOL(crypto_unregister_shashes);

int shash_register_instance(crypto_template_record* tmpl, shash_instance_record* inst) {
    if (WARN_ON(!inst->free)) return -EINVAL;
    int err = shash_registration_prep(&inst->alg);
    return err ? err : crypto_register_instance(tmpl, &inst->s.base);
}
EXPORT_SYMBOL(shash_register_instance);

int crypto_grab_shash(crypto_spawn_record* spawn, crypto_instance_record* inst, const char* name, u32 type,
                      u32 mask) {
    spawn->frontend = &crypto_shash_type;
    return crypto_grab_spawn(spawn, inst, name, type, mask);
}
EXPORT_SYMBOL(crypto_grab_shash);

void shash_free_singlespawn_instance(shash_instance_record* inst) {
    // The instance context holds the spawn, so it is dropped before kfree gives that memory back.
    crypto_drop_spawn((crypto_spawn_record*)shash_instance_ctx(inst));
    kfree(inst);
}
EXPORT_SYMBOL(shash_free_singlespawn_instance);
