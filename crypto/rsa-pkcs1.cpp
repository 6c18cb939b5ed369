// The "pkcs1" template: RSA signatures with the PKCS#1 v1.5 encoding
// (block type 1: 0xff bytes, a zero, the DigestInfo prefix, the digest).
#include <orvex/bug.h>
#include <orvex/crypto/algapi.h>
#include <orvex/kernel.h>
#include <orvex/printk.h>
#include <orvex/sprintf.h>
#include <orvex/crypto/rsa.h>
#include <orvex/crypto/utils.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/module.h>
#include <orvex/scatterlist.h>
#include <orvex/slab.h>
#include <orvex/string.h>

// The last byte of each prefix table is the digest length. Sign and verify read it as data[size -
// 1] to check the digest they are given, so a new table must end with that byte. For sha256 it is
// 0x20, and only 32-byte digests are accepted.
static const u8 prefix_md5[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
static const u8 prefix_sha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
static const u8 prefix_rmd160[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x24,
                                   0x03, 0x02, 0x01, 0x05, 0x00, 0x04, 0x14};
// len_byte and dlen have to change together: in the uses below len_byte is dlen plus 17, such as
// 0x31 for 0x20.
#define SHA2_PREFIX(name, len_byte, id, dlen)                                                                \
    static const u8 name[] = {0x30, len_byte, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, \
                              0x02, id,       0x05, 0x00, 0x04, dlen};
SHA2_PREFIX(prefix_sha256, 0x31, 0x01, 0x20)
SHA2_PREFIX(prefix_sha384, 0x41, 0x02, 0x30)
SHA2_PREFIX(prefix_sha512, 0x51, 0x03, 0x40)
SHA2_PREFIX(prefix_sha224, 0x2d, 0x04, 0x1c)
SHA2_PREFIX(prefix_sha3_256, 0x31, 0x08, 0x20)
SHA2_PREFIX(prefix_sha3_384, 0x41, 0x09, 0x30)
SHA2_PREFIX(prefix_sha3_512, 0x51, 0x0a, 0x40)

static const rsa_hash_prefix rsa_hash_prefixes[] = {
    {"none", nullptr, 0},
    {"md5", prefix_md5, sizeof(prefix_md5)},
    {"sha1", prefix_sha1, sizeof(prefix_sha1)},
    {"rmd160", prefix_rmd160, sizeof(prefix_rmd160)},
    {"sha256", prefix_sha256, sizeof(prefix_sha256)},
    {"sha384", prefix_sha384, sizeof(prefix_sha384)},
    {"sha512", prefix_sha512, sizeof(prefix_sha512)},
    {"sha224", prefix_sha224, sizeof(prefix_sha224)},
    {"sha3-256", prefix_sha3_256, sizeof(prefix_sha3_256)},
    {"sha3-384", prefix_sha3_384, sizeof(prefix_sha3_384)},
    {"sha3-512", prefix_sha3_512, sizeof(prefix_sha3_512)},
};

// Compares names exactly and returns a pointer into the static table, so an instance can hold it
// for its whole life. An unknown name gives nullptr, while "none" gives a real entry of size 0;
// callers must test the pointer and not the size.
const rsa_hash_prefix* rsa_lookup_hash_prefix(const char* name) {
    for (const rsa_hash_prefix& p : rsa_hash_prefixes)
        if (!strcmp(p.name, name)) return &p;
    return nullptr;
}

// State of one handle. key_size is the modulus length in bytes, and 0 means that no usable key is
// set, which sign and verify refuse with -EINVAL.
struct rsassa_pkcs1_ctx {
    crypto_akcipher* child;
    unsigned key_size;
};

// State of one instance, shared by its handles: init_tfm creates each child from spawn, and
// hash_prefix is chosen once, in create.
struct rsassa_pkcs1_inst_ctx {
    crypto_akcipher_spawn spawn;
    const rsa_hash_prefix* hash_prefix;
};

static rsassa_pkcs1_ctx* pkcs1_ctx(crypto_sig* tfm) { return (rsassa_pkcs1_ctx*)crypto_sig_ctx(tfm); }
static const rsa_hash_prefix* pkcs1_prefix(crypto_sig* tfm) {
    return ((rsassa_pkcs1_inst_ctx*)sig_instance_ctx(sig_alg_instance(tfm)))->hash_prefix;
}

// Builds a block of k - 1 bytes in dst and runs the child's private operation on it in place. The
// leading zero byte of the encoding is left out, as it does not change the number. With k = 256
// and sha256 there are 202 bytes of 0xff from out[1], the zero at out[203], the 19-byte prefix
// from out[204] and the digest in out[223] to out[254]. Returns k or a negative error.
static int rsassa_pkcs1_sign(crypto_sig* tfm, const void* src, unsigned slen, void* dst, unsigned dlen) {
    rsassa_pkcs1_ctx* ctx = pkcs1_ctx(tfm);
    const rsa_hash_prefix* hash_prefix = pkcs1_prefix(tfm);
    unsigned k = ctx->key_size;
    if (!k) return -EINVAL;
    if (dlen < k) return -EOVERFLOW;
    if (hash_prefix->size && slen != hash_prefix->data[hash_prefix->size - 1]) return -EINVAL;
    // The 11 covers the omitted leading byte, the block type, the zero and eight bytes of 0xff, so
    // pad_len is at least 8 once this test has passed.
    if (slen + hash_prefix->size + 11 > k) return -EOVERFLOW;
    u8* out = (u8*)dst;
    unsigned pad_len = k - 3 - hash_prefix->size - slen;
    // The digest goes to its final place first, and by memmove, so that it survives when src
    // overlaps dst; writing the padding earlier could overwrite it.
    memmove(out + k - 1 - slen, src, slen);
    if (hash_prefix->size) memcpy(out + k - 1 - slen - hash_prefix->size, hash_prefix->data, hash_prefix->size);
    out[0] = 0x01;
    memset(out + 1, 0xff, pad_len);
    out[1 + pad_len] = 0x00;
    int err = akcipher_decrypt_flat(ctx->child, out, k - 1, out, k);
    if (err < 0) return err;
    unsigned len = (unsigned)err;
    // A result shorter than k is moved to the end and zeros fill the front, because a signature
    // has to be exactly k bytes. With len = 255 and k = 256 the bytes move up by one and out[0]
    // becomes 0.
    if (len < k) {
        memmove(out + k - len, out, len);
        memset(out, 0, k - len);
    }
    return (int)k;
}

// Recovers the block with the public operation and checks it from the front. Wrong lengths and a
// non-zero leading byte give -EINVAL, a malformed encoding gives -EBADMSG, and a well-formed block
// with another digest gives -EKEYREJECTED. Errors of the child are passed on.
static int rsassa_pkcs1_verify(crypto_sig* tfm, const void* src, unsigned slen, const void* digest, unsigned dlen) {
    rsassa_pkcs1_ctx* ctx = pkcs1_ctx(tfm);
    const rsa_hash_prefix* hash_prefix = pkcs1_prefix(tfm);
    unsigned k = ctx->key_size;
    if (!k || slen != k) return -EINVAL;
    if (hash_prefix->size && dlen != hash_prefix->data[hash_prefix->size - 1]) return -EINVAL;
    struct block {
        scatterlist sg;
        crypto_wait wait;
    };
    // One allocation holds the scatterlist and wait state, then the request with the child's
    // context, then k bytes of data. The extra 8 bytes pay for rounding req up to a multiple of 8,
    // which takes at most 7.
    size_t reqsize = sizeof(akcipher_request_record) + CRYPTO_MINALIGN + ctx->child->reqsize;
    u8* mem = (u8*)kzalloc(sizeof(block) + 8 + reqsize + k, GFP_KERNEL);
    if (!mem) return -ENOMEM;
    block* b = (block*)mem;
    akcipher_request_record* req = (akcipher_request_record*)(((uintptr_t)(b + 1) + 7) & ~(uintptr_t)7);
    u8* out_buf = (u8*)req + reqsize;
    // The operation runs in place, with one scatterlist as source and destination, so the caller's
    // const signature is copied first.
    memcpy(out_buf, src, slen);
    sg_init_one(&b->sg, out_buf, slen);
    crypto_init_wait(&b->wait);
    akcipher_request_set_tfm(req, ctx->child);
    akcipher_request_set_crypt(req, &b->sg, &b->sg, slen, slen);
    akcipher_request_set_callback(req, CRYPTO_REQ_MAY_SLEEP, crypto_req_done, &b->wait);
    int err = crypto_wait_req(crypto_akcipher_encrypt(req), &b->wait);
    if (err) goto out;
    {
        // The inner scope is there for the gotos: C++ does not allow a jump past the
        // initialisation of a variable that is still in scope at the label.
        unsigned dst_len = req->dst_len;
        err = -EINVAL;
        if (dst_len + 1 < k) goto out;
        u8* out = out_buf;
        // The child may return k bytes with a leading zero or k - 1 bytes without it. From here on
        // both look alike: out[0] is the block type and dst_len is k - 1.
        if (dst_len == k) {
            if (out[0] != 0x00) goto out;
            out++;
            dst_len--;
        }
        err = -EBADMSG;
        if (out[0] != 0x01) goto out;
        unsigned pos;
        for (pos = 1; pos < dst_len; pos++)
            if (out[pos] != 0xff) break;
        // pos is the index of the first byte that is not 0xff, counted from 1, so 9 means eight
        // padding bytes. The test against dst_len must come before the read of out[pos], since a
        // block without a terminator leaves pos at the end.
        if (pos < 9 || pos == dst_len || out[pos] != 0x00) goto out;
        pos++;
        if (dst_len - pos < hash_prefix->size) goto out;
        if (__crypto_memneq(out + pos, hash_prefix->data, hash_prefix->size)) goto out;
        pos += hash_prefix->size;
        err = -EKEYREJECTED;
        // The digest must fill the rest of the block exactly, so trailing bytes are refused;
        // comparing lengths first also keeps memcmp inside the buffer.
        if (dlen != dst_len - pos || memcmp(digest, out + pos, dlen)) goto out;
        err = 0;
    }
out:
    kfree_sensitive(mem);
    return err;
}

static unsigned rsassa_pkcs1_key_size(crypto_sig* tfm) { return pkcs1_ctx(tfm)->key_size * 8; }

static int rsassa_pkcs1_set_key(crypto_sig* tfm, const void* key, unsigned keylen, bool priv) {
    rsassa_pkcs1_ctx* ctx = pkcs1_ctx(tfm);
    // Cleared first so that a failed key change leaves the handle without a key instead of with an
    // old size.
    ctx->key_size = 0;
    int err = priv ? crypto_akcipher_set_priv_key(ctx->child, key, keylen)
                   : crypto_akcipher_set_pub_key(ctx->child, key, keylen);
    if (err) return err;
    unsigned len = crypto_akcipher_maxsize(ctx->child);
    if (len > 4096) return -ENOTSUPP;
    ctx->key_size = len;
    return 0;
}
static int rsassa_pkcs1_set_pub_key(crypto_sig* tfm, const void* key, unsigned keylen) {
    return rsassa_pkcs1_set_key(tfm, key, keylen, false);
}
static int rsassa_pkcs1_set_priv_key(crypto_sig* tfm, const void* key, unsigned keylen) {
    return rsassa_pkcs1_set_key(tfm, key, keylen, true);
}

static int rsassa_pkcs1_init_tfm(crypto_sig* tfm) {
    rsassa_pkcs1_inst_ctx* ictx = (rsassa_pkcs1_inst_ctx*)sig_instance_ctx(sig_alg_instance(tfm));
    crypto_akcipher* child = (crypto_akcipher*)crypto_spawn_tfm2(&ictx->spawn.base);
    if (IS_ERR(child)) return (int)PTR_ERR(child);
    pkcs1_ctx(tfm)->child = child;
    return 0;
}

static void rsassa_pkcs1_exit_tfm(crypto_sig* tfm) { crypto_free_akcipher(pkcs1_ctx(tfm)->child); }

static void rsassa_pkcs1_free(sig_instance_record* inst) {
    rsassa_pkcs1_inst_ctx* ictx = (rsassa_pkcs1_inst_ctx*)sig_instance_ctx(inst);
    crypto_drop_spawn(&ictx->spawn.base);
    kfree(inst);
}

// Makes an instance for a name such as "pkcs1(rsa,sha256)": tb[1] names the cipher and tb[2] the
// hash.
static int rsassa_pkcs1_create(crypto_template_record* tmpl, crypto_attr_header** tb) {
    u32 mask;
    int err = crypto_check_attr_type(tb, CRYPTO_F_TYPE_SIG, &mask);
    if (err) return err;
    sig_instance_record* inst =
        (sig_instance_record*)kzalloc(sizeof(*inst) + CRYPTO_MINALIGN + sizeof(rsassa_pkcs1_inst_ctx), GFP_KERNEL);
    if (!inst) return -ENOMEM;
    rsassa_pkcs1_inst_ctx* ictx = (rsassa_pkcs1_inst_ctx*)sig_instance_ctx(inst);
    err = akcipher_spawn_grab(&ictx->spawn, &inst->s.base, crypto_attr_alg_name(tb[1]), 0, mask);
    if (err) goto err_free;
    {
        crypto_algorithm* rsa_alg = crypto_spawn_akcipher_alg(&ictx->spawn);
        // This value stands for both a cipher other than "rsa" and an unknown hash name.
        err = -EINVAL;
        if (strcmp(rsa_alg->cra_name, "rsa")) goto err_free;
        const char* hash_name = crypto_attr_alg_name(tb[2]);
        if (IS_ERR(hash_name)) {
            err = (int)PTR_ERR(hash_name);
            goto err_free;
        }
        ictx->hash_prefix = rsa_lookup_hash_prefix(hash_name);
        if (!ictx->hash_prefix) goto err_free;
        err = -ENAMETOOLONG;
        crypto_algorithm* base = &inst->alg.base;
        // snprintf returns the length the whole name needs, so a result at or above the limit
        // means that the name was cut.
        if (snprintf(base->cra_name, CRYPTO_MAX_ALG_NAME, "pkcs1(%s,%s)", rsa_alg->cra_name, hash_name) >=
            CRYPTO_MAX_ALG_NAME)
            goto err_free;
        if (snprintf(base->cra_driver_name, CRYPTO_MAX_ALG_NAME, "pkcs1(%s,%s)", rsa_alg->cra_driver_name,
                     hash_name) >= CRYPTO_MAX_ALG_NAME)
            goto err_free;
        base->cra_priority = rsa_alg->cra_priority;
        base->cra_ctxsize = sizeof(rsassa_pkcs1_ctx);
        inst->alg.init = rsassa_pkcs1_init_tfm;
        inst->alg.exit = rsassa_pkcs1_exit_tfm;
        inst->alg.sign = rsassa_pkcs1_sign;
        inst->alg.verify = rsassa_pkcs1_verify;
        inst->alg.key_size = rsassa_pkcs1_key_size;
        inst->alg.set_pub_key = rsassa_pkcs1_set_pub_key;
        inst->alg.set_priv_key = rsassa_pkcs1_set_priv_key;
        inst->free = rsassa_pkcs1_free;
        err = sig_instance_register(tmpl, inst);
    }
    if (!err) return 0;
err_free:
    rsassa_pkcs1_free(inst);
    return err;
}

crypto_template_record rsa_pkcs1_tmpl = {{}, {}, {}, nullptr, {}, rsassa_pkcs1_create, "pkcs1"};
