// The "pkcs1pad" template: RSA encryption with the PKCS#1 v1.5 padding
// (block type 2: random non-zero bytes, a zero, the message).
#include <orvex/bug.h>
#include <orvex/crypto/algapi.h>
#include <orvex/kernel.h>
#include <orvex/printk.h>
#include <orvex/sprintf.h>
#include <orvex/crypto/rsa.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/module.h>
#include <orvex/random.h>
#include <orvex/scatterlist.h>
#include <orvex/slab.h>
#include <orvex/string.h>

struct pkcs1pad_ctx {
    crypto_akcipher* child;
    unsigned key_size;
};

struct pkcs1pad_inst_ctx {
    crypto_akcipher_spawn spawn;
};

// Scratch data in the context area of the caller's request, with the child's request behind it.
// Encryption owns in_buf and decryption owns out_buf, each until the matching complete function
// frees it.
struct pkcs1pad_request {
    scatterlist in_sg[2];
    scatterlist out_sg[1];
    u8* in_buf;
    u8* out_buf;
};

static pkcs1pad_request* pkcs1pad_req(akcipher_request_record* req) {
    return (pkcs1pad_request*)akcipher_request_ctx(req);
}
// Rounds the address behind the scratch data up to CRYPTO_MINALIGN. The complete functions call
// this again to find the same child request, so the result must depend on req alone.
static akcipher_request_record* pkcs1pad_child_req(akcipher_request_record* req) {
    uintptr_t p = (uintptr_t)(pkcs1pad_req(req) + 1);
    return (akcipher_request_record*)((p + CRYPTO_MINALIGN - 1) & ~(uintptr_t)(CRYPTO_MINALIGN - 1));
}

// The size is asked for only after the child has accepted the key, and key_size stays 0 on each
// error path, which makes encrypt and decrypt return -EINVAL.
static int pkcs1pad_set_key(crypto_akcipher* tfm, const void* key, unsigned keylen, bool priv) {
    pkcs1pad_ctx* ctx = (pkcs1pad_ctx*)akcipher_tfm_ctx(tfm);
    ctx->key_size = 0;
    int err = priv ? crypto_akcipher_set_priv_key(ctx->child, key, keylen)
                   : crypto_akcipher_set_pub_key(ctx->child, key, keylen);
    if (err) return err;
    unsigned len = crypto_akcipher_maxsize(ctx->child);
    if (len > 4096) return -ENOTSUPP;
    ctx->key_size = len;
    return 0;
}
static int pkcs1pad_set_pub_key(crypto_akcipher* tfm, const void* key, unsigned keylen) {
    return pkcs1pad_set_key(tfm, key, keylen, false);
}
static int pkcs1pad_set_priv_key(crypto_akcipher* tfm, const void* key, unsigned keylen) {
    return pkcs1pad_set_key(tfm, key, keylen, true);
}

static unsigned pkcs1pad_get_max_size(crypto_akcipher* tfm) {
    return ((pkcs1pad_ctx*)akcipher_tfm_ctx(tfm))->key_size;
}

// Second half of encryption, called directly when the child finishes at once and from the callback
// otherwise. It brings the ciphertext to k bytes and releases in_buf.
static int pkcs1pad_encrypt_complete(akcipher_request_record* req, int err) {
    pkcs1pad_ctx* ctx = (pkcs1pad_ctx*)akcipher_tfm_ctx(req->tfm);
    pkcs1pad_request* rctx = pkcs1pad_req(req);
    unsigned k = ctx->key_size;
    if (!err) {
        unsigned len = pkcs1pad_child_req(req)->dst_len;
        if (len < k) {
            // GFP_ATOMIC because this can run in the completion callback, where sleeping may not
            // be allowed.
            u8* out_buf = (u8*)kzalloc(k, GFP_ATOMIC);
            if (!out_buf) {
                err = -ENOMEM;
            } else {
                // The short result is read to the end of a zeroed buffer and the whole buffer is
                // written back, so the missing high-order bytes become leading zeros.
                sg_copy_to_buffer(req->dst, (unsigned)sg_nents_for_len(req->dst, len), out_buf + k - len, len);
                sg_copy_from_buffer(req->dst, (unsigned)sg_nents_for_len(req->dst, k), out_buf, k);
                kfree_sensitive(out_buf);
            }
        }
    }
    req->dst_len = k;
    kfree(rctx->in_buf);
    rctx->in_buf = nullptr;
    return err;
}

static void pkcs1pad_encrypt_done(void* data, int err) {
    akcipher_request_record* req = (akcipher_request_record*)data;
    // Here -EINPROGRESS only reports that a queued request has started. The child still needs
    // in_buf, so nothing may be freed or completed yet.
    if (err == -EINPROGRESS) return;
    akcipher_request_complete(req, pkcs1pad_encrypt_complete(req, err));
}

// Puts the block type, random padding and a zero in front of the message, k - 1 bytes in total.
// With k = 256 and a 245-byte message, ps_end is 9: in_buf[0] is the type, in_buf[1] to in_buf[8]
// are random and in_buf[9] is the zero, so 10 + 245 = 255 bytes go to the child.
static int pkcs1pad_encrypt(akcipher_request_record* req) {
    pkcs1pad_ctx* ctx = (pkcs1pad_ctx*)akcipher_tfm_ctx(req->tfm);
    pkcs1pad_request* rctx = pkcs1pad_req(req);
    unsigned k = ctx->key_size;
    if (!k) return -EINVAL;
    if (req->src_len + 11 > k) return -EOVERFLOW;
    if (req->dst_len < k) {
        // The caller learns the size it has to provide from dst_len.
        req->dst_len = k;
        return -EOVERFLOW;
    }
    unsigned ps_end = k - req->src_len - 2;
    rctx->in_buf = (u8*)kmalloc(ps_end + 1, GFP_KERNEL);
    if (!rctx->in_buf) return -ENOMEM;
    rctx->in_buf[0] = 0x02;
    for (unsigned i = 1; i < ps_end; i++) {
        u8 b;
        // Zero is drawn again, since decryption takes the first zero byte as the end of the
        // padding.
        do b = get_random_u8();
        while (!b);
        rctx->in_buf[i] = b;
    }
    rctx->in_buf[ps_end] = 0x00;
    sg_init_table(rctx->in_sg, 2);
    sg_set_buf(&rctx->in_sg[0], rctx->in_buf, ps_end + 1);
    // The message is not copied: the second entry links to the caller's list, and the child reads
    // padding and message as one input. Both in_buf and req->src must therefore stay in place
    // until the child has finished.
    sg_chain(rctx->in_sg, 2, req->src);
    akcipher_request_record* child = pkcs1pad_child_req(req);
    akcipher_request_set_tfm(child, ctx->child);
    akcipher_request_set_callback(child, req->flags, pkcs1pad_encrypt_done, req);
    akcipher_request_set_crypt(child, rctx->in_sg, req->dst, k - 1, req->dst_len);
    int err = crypto_akcipher_encrypt(child);
    // With these codes the callback does the second half; completing here as well would free
    // in_buf while the child may still read it.
    if (err == -EINPROGRESS || err == -EBUSY) return err;
    return pkcs1pad_encrypt_complete(req, err);
}

// Checks the decrypted block and copies out the message. With k = 256 and a 100-byte message,
// dst_len is 255 without the leading zero, the padding ends at index 153, the zero is at 154 and
// the message starts at 155.
static int pkcs1pad_decrypt_complete(akcipher_request_record* req, int err) {
    pkcs1pad_ctx* ctx = (pkcs1pad_ctx*)akcipher_tfm_ctx(req->tfm);
    pkcs1pad_request* rctx = pkcs1pad_req(req);
    unsigned k = ctx->key_size;
    if (err) goto done;
    {
        err = -EINVAL;
        unsigned dst_len = pkcs1pad_child_req(req)->dst_len;
        if (dst_len + 1 < k) goto done;
        u8* out = rctx->out_buf;
        if (dst_len == k) {
            if (out[0] != 0x00) goto done;
            out++;
            dst_len--;
        }
        if (out[0] != 0x02) goto done;
        unsigned pos;
        for (pos = 1; pos < dst_len; pos++)
            if (out[pos] == 0x00) break;
        // The padding starts at index 1, so pos below 9 means fewer than eight bytes, and pos ==
        // dst_len means that no zero was found. A zero in the very last byte is accepted and gives
        // an empty message.
        if (pos < 9 || pos == dst_len) goto done;
        pos++;
        err = 0;
        // When the destination is too small nothing is copied, but dst_len still receives the full
        // message length. The comparison must come before that assignment, which overwrites the
        // caller's size.
        if (req->dst_len < dst_len - pos) err = -EOVERFLOW;
        req->dst_len = dst_len - pos;
        if (!err)
            sg_copy_from_buffer(req->dst, (unsigned)sg_nents_for_len(req->dst, req->dst_len), out + pos, req->dst_len);
    }
done:
    // The buffer holds the plaintext, so it is wiped as it is freed, on the error paths too.
    kfree_sensitive(rctx->out_buf);
    rctx->out_buf = nullptr;
    return err;
}

static void pkcs1pad_decrypt_done(void* data, int err) {
    akcipher_request_record* req = (akcipher_request_record*)data;
    if (err == -EINPROGRESS) return;
    akcipher_request_complete(req, pkcs1pad_decrypt_complete(req, err));
}

// Takes only ciphertexts of exactly k bytes. The child writes to a private buffer and not to
// req->dst, because the padding has to be checked and removed before the caller gets the message.
static int pkcs1pad_decrypt(akcipher_request_record* req) {
    pkcs1pad_ctx* ctx = (pkcs1pad_ctx*)akcipher_tfm_ctx(req->tfm);
    pkcs1pad_request* rctx = pkcs1pad_req(req);
    unsigned k = ctx->key_size;
    if (!k || req->src_len != k) return -EINVAL;
    rctx->out_buf = (u8*)kmalloc(k, GFP_KERNEL);
    if (!rctx->out_buf) return -ENOMEM;
    sg_init_one(rctx->out_sg, rctx->out_buf, k);
    akcipher_request_record* child = pkcs1pad_child_req(req);
    akcipher_request_set_tfm(child, ctx->child);
    akcipher_request_set_callback(child, req->flags, pkcs1pad_decrypt_done, req);
    akcipher_request_set_crypt(child, req->src, rctx->out_sg, req->src_len, k);
    int err = crypto_akcipher_decrypt(child);
    if (err == -EINPROGRESS || err == -EBUSY) return err;
    return pkcs1pad_decrypt_complete(req, err);
}

static int pkcs1pad_init_tfm(crypto_akcipher* tfm) {
    akcipher_instance_record* inst = akcipher_alg_instance(tfm);
    pkcs1pad_inst_ctx* ictx = (pkcs1pad_inst_ctx*)akcipher_instance_ctx(inst);
    pkcs1pad_ctx* ctx = (pkcs1pad_ctx*)akcipher_tfm_ctx(tfm);
    crypto_akcipher* child = (crypto_akcipher*)crypto_spawn_tfm2(&ictx->spawn.base);
    if (IS_ERR(child)) return (int)PTR_ERR(child);
    ctx->child = child;
    // Room for the scratch data, the alignment loss in pkcs1pad_child_req, the child's request and
    // the child's own context. A new field in pkcs1pad_request is covered by the sizeof.
    tfm->reqsize = sizeof(pkcs1pad_request) + CRYPTO_MINALIGN + sizeof(akcipher_request_record) + child->reqsize;
    return 0;
}

static void pkcs1pad_exit_tfm(crypto_akcipher* tfm) {
    crypto_free_akcipher(((pkcs1pad_ctx*)akcipher_tfm_ctx(tfm))->child);
}

static void pkcs1pad_free(akcipher_instance_record* inst) {
    pkcs1pad_inst_ctx* ictx = (pkcs1pad_inst_ctx*)akcipher_instance_ctx(inst);
    crypto_drop_spawn(&ictx->spawn.base);
    kfree(inst);
}

// Makes an instance such as "pkcs1pad(rsa)" from the cipher named in tb[1]. No hash is involved,
// as the block carries only the message.
static int pkcs1pad_create(crypto_template_record* tmpl, crypto_attr_header** tb) {
    u32 mask;
    int err = crypto_check_attr_type(tb, CRYPTO_F_TYPE_AKCIPHER, &mask);
    if (err) return err;
    akcipher_instance_record* inst =
        (akcipher_instance_record*)kzalloc(sizeof(*inst) + CRYPTO_MINALIGN + sizeof(pkcs1pad_inst_ctx), GFP_KERNEL);
    if (!inst) return -ENOMEM;
    pkcs1pad_inst_ctx* ictx = (pkcs1pad_inst_ctx*)akcipher_instance_ctx(inst);
    err = akcipher_spawn_grab(&ictx->spawn, &inst->s.base, crypto_attr_alg_name(tb[1]), 0, mask);
    if (err) goto err_free;
    {
        crypto_algorithm* rsa_alg = crypto_spawn_akcipher_alg(&ictx->spawn);
        err = -EINVAL;
        if (strcmp(rsa_alg->cra_name, "rsa")) goto err_free;
        err = -ENAMETOOLONG;
        crypto_algorithm* base = &inst->alg.base;
        if (snprintf(base->cra_name, CRYPTO_MAX_ALG_NAME, "pkcs1pad(%s)", rsa_alg->cra_name) >= CRYPTO_MAX_ALG_NAME)
            goto err_free;
        if (snprintf(base->cra_driver_name, CRYPTO_MAX_ALG_NAME, "pkcs1pad(%s)", rsa_alg->cra_driver_name) >=
            CRYPTO_MAX_ALG_NAME)
            goto err_free;
        base->cra_priority = rsa_alg->cra_priority;
        // Must match the type that the handlers cast akcipher_tfm_ctx to.
        base->cra_ctxsize = sizeof(pkcs1pad_ctx);
        inst->alg.init = pkcs1pad_init_tfm;
        inst->alg.exit = pkcs1pad_exit_tfm;
        inst->alg.encrypt = pkcs1pad_encrypt;
        inst->alg.decrypt = pkcs1pad_decrypt;
        inst->alg.set_pub_key = pkcs1pad_set_pub_key;
        inst->alg.set_priv_key = pkcs1pad_set_priv_key;
        inst->alg.max_size = pkcs1pad_get_max_size;
        inst->free = pkcs1pad_free;
        err = akcipher_instance_register(tmpl, inst);
    }
    // After a successful registration the instance must stay allocated; only failures go on to the
    // label.
    if (!err) return 0;
err_free:
    pkcs1pad_free(inst);
    return err;
}

crypto_template_record rsa_pkcs1pad_tmpl = {{}, {}, {}, nullptr, {}, pkcs1pad_create, "pkcs1pad"};
