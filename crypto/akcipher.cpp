// The public-key cipher and signature classes: their frames, registration
// defaults and the flat-buffer requests that run one operation and wait.
#include <orvex/bug.h>
#include <orvex/crypto/algapi.h>
#include <orvex/kernel.h>
#include <orvex/printk.h>
#include <orvex/sprintf.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/module.h>
#include <orvex/scatterlist.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/string.h>

// ---- akcipher ----

static void crypto_akcipher_exit_tfm(crypto_transform* tfm) {
    crypto_akcipher* akcipher = container_of(tfm, crypto_akcipher, base);
    crypto_akcipher_alg(akcipher)->exit(akcipher);
}

static int crypto_akcipher_init_tfm(crypto_transform* tfm) {
    crypto_akcipher* akcipher = container_of(tfm, crypto_akcipher, base);
    akcipher_alg_record* alg = crypto_akcipher_alg(akcipher);
    if (alg->exit) tfm->exit = crypto_akcipher_exit_tfm;
    return alg->init ? alg->init(akcipher) : 0;
}

static void crypto_akcipher_free_instance(crypto_instance_record* inst) {
    akcipher_instance_record* akcipher = container_of(&inst->alg, akcipher_instance_record, alg.base);
    akcipher->free(akcipher);
}

static void crypto_akcipher_show(seq_file* m, crypto_algorithm* alg) { seq_puts(m, "type         : akcipher\n"); }

const crypto_type_frame crypto_akcipher_type = {
    nullptr, crypto_alg_extsize, crypto_akcipher_init_tfm, crypto_akcipher_show, nullptr, crypto_akcipher_free_instance,
    nullptr, CRYPTO_F_TYPE_AKCIPHER, ~CRYPTO_F_TYPE_MASK, 0xe, __builtin_offsetof(crypto_akcipher, base),
    __builtin_offsetof(akcipher_alg_record, base),
};

static int akcipher_default_op(akcipher_request_record* req) { return -ENOSYS; }
static int akcipher_default_set_key(crypto_akcipher* tfm, const void* key, unsigned keylen) { return -ENOSYS; }

static void akcipher_prepare_alg(akcipher_alg_record* alg) {
    if (!alg->encrypt) alg->encrypt = akcipher_default_op;
    if (!alg->decrypt) alg->decrypt = akcipher_default_op;
    if (!alg->set_priv_key) alg->set_priv_key = akcipher_default_set_key;
    alg->base.cra_type = &crypto_akcipher_type;
    alg->base.cra_flags = (alg->base.cra_flags & ~CRYPTO_F_TYPE_MASK) | CRYPTO_F_TYPE_AKCIPHER;
}

int akcipher_class_register(akcipher_alg_record* alg) {
    akcipher_prepare_alg(alg);
    return crypto_register_alg(&alg->base);
}
EXPORT_SYMBOL(akcipher_class_register);

void akcipher_class_unregister(akcipher_alg_record* alg) { crypto_unregister_alg(&alg->base); }
EXPORT_SYMBOL(akcipher_class_unregister);

int akcipher_instance_register(crypto_template_record* tmpl, akcipher_instance_record* inst) {
    if (WARN_ON(!inst->free)) return -EINVAL;
    akcipher_prepare_alg(&inst->alg);
    return crypto_register_instance(tmpl, &inst->s.base);
}
EXPORT_SYMBOL(akcipher_instance_register);

int akcipher_spawn_grab(crypto_akcipher_spawn* spawn, crypto_instance_record* inst, const char* name, u32 type,
                        u32 mask) {
    spawn->base.frontend = &crypto_akcipher_type;
    return crypto_grab_spawn(&spawn->base, inst, name, type, mask);
}
EXPORT_SYMBOL(akcipher_spawn_grab);

crypto_akcipher* akcipher_alloc_named(const char* name, u32 type, u32 mask) {
    return (crypto_akcipher*)crypto_alloc_tfm_node(name, &crypto_akcipher_type, type, mask, -1);
}
EXPORT_SYMBOL(akcipher_alloc_named);

void crypto_free_akcipher(crypto_akcipher* tfm) {
    if (IS_ERR_OR_NULL(tfm)) return;
    crypto_destroy_tfm(tfm, &tfm->base);
}
EXPORT_SYMBOL(crypto_free_akcipher);

// One request on a flat copy of the source, used as source and destination.
static int akcipher_flat_request(crypto_akcipher* tfm, const void* src, unsigned slen, void* dst, unsigned dlen,
                                 bool encrypt, unsigned* produced) {
    unsigned m = slen > dlen ? slen : dlen;
    size_t size;
    if (__builtin_add_overflow(sizeof(akcipher_request_record) + CRYPTO_MINALIGN, (size_t)tfm->reqsize, &size) ||
        __builtin_add_overflow(size, (size_t)m, &size))
        return -EOVERFLOW;
    struct flat_block {
        scatterlist sg;
        crypto_wait wait;
    };
    size_t total;
    if (__builtin_add_overflow(size, sizeof(flat_block), &total)) return -EOVERFLOW;
    u8* mem = (u8*)kzalloc(total, GFP_KERNEL);
    if (!mem) return -ENOMEM;
    flat_block* fb = (flat_block*)mem;
    akcipher_request_record* req = (akcipher_request_record*)(((uintptr_t)(fb + 1) + 7) & ~(uintptr_t)7);
    u8* buf = (u8*)akcipher_request_ctx(req) + tfm->reqsize;
    memcpy(buf, src, slen);
    sg_init_one(&fb->sg, buf, m);
    crypto_init_wait(&fb->wait);
    akcipher_request_set_tfm(req, tfm);
    akcipher_request_set_crypt(req, &fb->sg, &fb->sg, slen, dlen);
    akcipher_request_set_callback(req, CRYPTO_REQ_MAY_SLEEP, crypto_req_done, &fb->wait);
    int err = encrypt ? crypto_akcipher_encrypt(req) : crypto_akcipher_decrypt(req);
    err = crypto_wait_req(err, &fb->wait);
    memcpy(dst, buf, dlen);
    *produced = req->dst_len;
    kfree_sensitive(mem);
    return err;
}

int akcipher_encrypt_flat(crypto_akcipher* tfm, const void* src, unsigned slen, void* dst, unsigned dlen) {
    unsigned produced;
    return akcipher_flat_request(tfm, src, slen, dst, dlen, true, &produced);
}
EXPORT_SYMBOL(akcipher_encrypt_flat);

int akcipher_decrypt_flat(crypto_akcipher* tfm, const void* src, unsigned slen, void* dst, unsigned dlen) {
    unsigned produced;
    int err = akcipher_flat_request(tfm, src, slen, dst, dlen, false, &produced);
    return err ? err : (int)produced;
}
EXPORT_SYMBOL(akcipher_decrypt_flat);

// ---- sig ----

static void crypto_sig_exit_tfm(crypto_transform* tfm) {
    crypto_sig* sig = container_of(tfm, crypto_sig, base);
    crypto_sig_alg(sig)->exit(sig);
}

static int crypto_sig_init_tfm(crypto_transform* tfm) {
    crypto_sig* sig = container_of(tfm, crypto_sig, base);
    sig_alg_record* alg = crypto_sig_alg(sig);
    if (alg->exit) tfm->exit = crypto_sig_exit_tfm;
    return alg->init ? alg->init(sig) : 0;
}

static void crypto_sig_free_instance(crypto_instance_record* inst) {
    sig_instance_record* sig = container_of(&inst->alg, sig_instance_record, alg.base);
    sig->free(sig);
}

static void crypto_sig_show(seq_file* m, crypto_algorithm* alg) { seq_puts(m, "type         : sig\n"); }

const crypto_type_frame crypto_sig_type = {
    nullptr, crypto_alg_extsize, crypto_sig_init_tfm, crypto_sig_show, nullptr, crypto_sig_free_instance, nullptr,
    CRYPTO_F_TYPE_SIG, ~CRYPTO_F_TYPE_MASK, 0xf, 0, __builtin_offsetof(sig_alg_record, base),
};

static int sig_default_sign(crypto_sig* tfm, const void* src, unsigned slen, void* dst, unsigned dlen) {
    return -ENOSYS;
}
static int sig_default_verify(crypto_sig* tfm, const void* src, unsigned slen, const void* dst, unsigned dlen) {
    return -ENOSYS;
}
static int sig_default_set_key(crypto_sig* tfm, const void* key, unsigned keylen) { return -ENOSYS; }
static unsigned sig_default_size(crypto_sig* tfm) { return (crypto_sig_keysize(tfm) + 7) / 8; }

static int sig_prepare_alg(sig_alg_record* alg) {
    if (!alg->set_pub_key || !alg->key_size) return -EINVAL;
    if (!alg->sign) alg->sign = sig_default_sign;
    if (!alg->verify) alg->verify = sig_default_verify;
    if (!alg->set_priv_key) alg->set_priv_key = sig_default_set_key;
    if (!alg->digest_size) alg->digest_size = sig_default_size;
    if (!alg->max_size) alg->max_size = sig_default_size;
    alg->base.cra_type = &crypto_sig_type;
    alg->base.cra_flags = (alg->base.cra_flags & ~CRYPTO_F_TYPE_MASK) | CRYPTO_F_TYPE_SIG;
    return 0;
}

int sig_class_register(sig_alg_record* alg) {
    int err = sig_prepare_alg(alg);
    return err ? err : crypto_register_alg(&alg->base);
}
EXPORT_SYMBOL(sig_class_register);

void sig_class_unregister(sig_alg_record* alg) { crypto_unregister_alg(&alg->base); }
EXPORT_SYMBOL(sig_class_unregister);

int sig_instance_register(crypto_template_record* tmpl, sig_instance_record* inst) {
    if (WARN_ON(!inst->free)) return -EINVAL;
    int err = sig_prepare_alg(&inst->alg);
    return err ? err : crypto_register_instance(tmpl, &inst->s.base);
}
EXPORT_SYMBOL(sig_instance_register);

crypto_sig* sig_alloc_named(const char* name, u32 type, u32 mask) {
    return (crypto_sig*)crypto_alloc_tfm_node(name, &crypto_sig_type, type, mask, -1);
}
EXPORT_SYMBOL(sig_alloc_named);

void crypto_free_sig(crypto_sig* tfm) {
    if (IS_ERR_OR_NULL(tfm)) return;
    crypto_destroy_tfm(tfm, &tfm->base);
}
EXPORT_SYMBOL(crypto_free_sig);
