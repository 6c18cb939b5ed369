// Raw RSA as the public-key cipher "rsa" (rsa-generic): DER public and
// private keys, the public operation m^e mod n and the private operation
// through the CRT values.  Its init call also registers the PKCS#1
// templates built on it.
#include <orvex/asn1.h>
#include <orvex/asn1_decoder.h>
#include <orvex/bug.h>
#include <orvex/crypto/algapi.h>
#include <orvex/kernel.h>
#include <orvex/printk.h>
#include <orvex/sprintf.h>
#include <orvex/crypto/rsa.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/module.h>
#include <orvex/mpi.h>
#include <orvex/scatterlist.h>
#include <orvex/slab.h>
#include <orvex/string.h>

// The numbers of one handle's key, owned by its context. A null pointer means not loaded; a public
// key fills only n and e.
struct rsa_key_numbers {
    MPI n, e, d, p, q, dp, dq, qinv;
};

// ---- key parsing ----

enum { RSA_ACT_N, RSA_ACT_E, RSA_ACT_D, RSA_ACT_P, RSA_ACT_Q, RSA_ACT_DP, RSA_ACT_DQ, RSA_ACT_QINV, RSA_NR_ACTS };

// Stores where one INTEGER lies in the encoded key, without copying it. The modulus must come
// first, because the length of each later value is checked against n_sz; empty values are refused.
// The order of ptrs and sizes must follow the RSA_ACT_ constants.
static int rsa_component(void* context, unsigned which, const void* value, size_t vlen) {
    rsa_key_fields* key = (rsa_key_fields*)context;
    if (!value || !vlen) return -EINVAL;
    if (which != RSA_ACT_N && (!key->n || vlen > key->n_sz)) return -EINVAL;
    const u8** ptrs[] = {&key->n, &key->e, &key->d, &key->p, &key->q, &key->dp, &key->dq, &key->qinv};
    size_t* sizes[] = {&key->n_sz, &key->e_sz, &key->d_sz, &key->p_sz, &key->q_sz, &key->dp_sz, &key->dq_sz,
                       &key->qinv_sz};
    *ptrs[which] = (const u8*)value;
    *sizes[which] = vlen;
    return 0;
}

// Wraps rsa_component in the signature the decoder calls, with the index fixed at compile time.
#define RSA_ACTION(idx, fn)                                                                  \
    static int fn(void* c, size_t hdrlen, unsigned char tag, const void* value, size_t vlen) { \
        return rsa_component(c, idx, value, vlen);                                            \
    }
RSA_ACTION(RSA_ACT_N, rsa_get_n)
RSA_ACTION(RSA_ACT_E, rsa_get_e)
RSA_ACTION(RSA_ACT_D, rsa_get_d)
RSA_ACTION(RSA_ACT_P, rsa_get_p)
RSA_ACTION(RSA_ACT_Q, rsa_get_q)
RSA_ACTION(RSA_ACT_DP, rsa_get_dp)
RSA_ACTION(RSA_ACT_DQ, rsa_get_dq)
RSA_ACTION(RSA_ACT_QINV, rsa_get_qinv)

static const asn1_action_t rsa_actions[RSA_NR_ACTS] = {rsa_get_n,  rsa_get_e,  rsa_get_d,  rsa_get_p,
                                                       rsa_get_q,  rsa_get_dp, rsa_get_dq, rsa_get_qinv};

// RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }
static const unsigned char rsapubkey_machine[] = {
    ASN1_OP_MATCH,     0x30,
    ASN1_OP_MATCH_ACT, ASN1_INT, RSA_ACT_N,
    ASN1_OP_MATCH_ACT, ASN1_INT, RSA_ACT_E,
    ASN1_OP_END_SEQ,
    ASN1_OP_COMPLETE,
};
// RSAPrivateKey ::= SEQUENCE { version INTEGER, modulus, publicExponent,
//   privateExponent, prime1, prime2, exponent1, exponent2, coefficient }
static const unsigned char rsaprivkey_machine[] = {
    ASN1_OP_MATCH,     0x30,
    ASN1_OP_MATCH,     ASN1_INT,
    ASN1_OP_MATCH_ACT, ASN1_INT, RSA_ACT_N,
    ASN1_OP_MATCH_ACT, ASN1_INT, RSA_ACT_E,
    ASN1_OP_MATCH_ACT, ASN1_INT, RSA_ACT_D,
    ASN1_OP_MATCH_ACT, ASN1_INT, RSA_ACT_P,
    ASN1_OP_MATCH_ACT, ASN1_INT, RSA_ACT_Q,
    ASN1_OP_MATCH_ACT, ASN1_INT, RSA_ACT_DP,
    ASN1_OP_MATCH_ACT, ASN1_INT, RSA_ACT_DQ,
    ASN1_OP_MATCH_ACT, ASN1_INT, RSA_ACT_QINV,
    ASN1_OP_END_SEQ,
    ASN1_OP_COMPLETE,
};
// Both grammars share one action table. The number after a tag in a machine is an index into it,
// so the table must keep the order of the enum.
static const asn1_grammar rsapubkey_grammar = {rsapubkey_machine, sizeof(rsapubkey_machine), rsa_actions};
static const asn1_grammar rsaprivkey_grammar = {rsaprivkey_machine, sizeof(rsaprivkey_machine), rsa_actions};

// The fields end up pointing into data, which must outlive their use. Clearing key first matters:
// rsa_component takes a non-null n as proof that the modulus was already seen.
int rsa_decode_public_key(rsa_key_fields* key, const void* data, unsigned len) {
    memset(key, 0, sizeof(*key));
    return asn1_ber_decoder(&rsapubkey_grammar, key, (const u8*)data, len);
}
EXPORT_SYMBOL(rsa_decode_public_key);

int rsa_decode_private_key(rsa_key_fields* key, const void* data, unsigned len) {
    memset(key, 0, sizeof(*key));
    return asn1_ber_decoder(&rsaprivkey_grammar, key, (const u8*)data, len);
}
EXPORT_SYMBOL(rsa_decode_private_key);

// ---- the algorithm ----

static rsa_key_numbers* rsa_ctx(crypto_akcipher* tfm) { return (rsa_key_numbers*)akcipher_tfm_ctx(tfm); }

// Sets each pointer to null after the release, so the function can run again on the same key and
// rsa_enc and rsa_dec can tell that no key is loaded.
static void rsa_free_key(rsa_key_numbers* key) {
    MPI* all[] = {&key->n, &key->e, &key->d, &key->p, &key->q, &key->dp, &key->dq, &key->qinv};
    for (MPI* m : all) {
        mpi_release(*m);
        *m = nullptr;
    }
}

// Counts whole 32-bit words and not significant bits. A 2047-bit modulus takes 64 words and passes
// as 2048, a 1000-bit one takes 32 words and passes as 1024, and 768 bits give 24 words and are
// refused.
static bool rsa_modulus_size_ok(MPI n) {
    unsigned bits = (unsigned)n->nlimbs * 32;
    return bits == 512 || bits == 1024 || bits == 1536 || bits == 2048 || bits == 3072 || bits == 4096;
}

// Drops the old key before decoding the new one, so a failure at any step leaves the handle
// without a key and not with a mixture. raw points into the caller's buffer and is used only
// during this call.
static int rsa_load_key(crypto_akcipher* tfm, const void* key, unsigned keylen, bool priv) {
    rsa_key_numbers* mpi_key = rsa_ctx(tfm);
    rsa_key_fields raw;
    rsa_free_key(mpi_key);
    int ret = priv ? rsa_decode_private_key(&raw, key, keylen) : rsa_decode_public_key(&raw, key, keylen);
    if (ret) return ret;
    struct {
        MPI* out;
        const u8* p;
        size_t len;
    } parts[] = {{&mpi_key->n, raw.n, raw.n_sz},    {&mpi_key->e, raw.e, raw.e_sz},
                 {&mpi_key->d, raw.d, raw.d_sz},    {&mpi_key->p, raw.p, raw.p_sz},
                 {&mpi_key->q, raw.q, raw.q_sz},    {&mpi_key->dp, raw.dp, raw.dp_sz},
                 {&mpi_key->dq, raw.dq, raw.dq_sz}, {&mpi_key->qinv, raw.qinv, raw.qinv_sz}};
    // n and e stand first in parts, so a public key simply stops after two entries.
    unsigned count = priv ? 8 : 2;
    for (unsigned i = 0; i < count; i++) {
        *parts[i].out = mpi_from_bytes(parts[i].p, parts[i].len);
        if (!*parts[i].out) {
            rsa_free_key(mpi_key);
            return -ENOMEM;
        }
    }
    if (!rsa_modulus_size_ok(mpi_key->n)) {
        rsa_free_key(mpi_key);
        return -EINVAL;
    }
    return 0;
}

static int rsa_load_public_key(crypto_akcipher* tfm, const void* key, unsigned keylen) {
    return rsa_load_key(tfm, key, keylen, false);
}
static int rsa_load_private_key(crypto_akcipher* tfm, const void* key, unsigned keylen) {
    return rsa_load_key(tfm, key, keylen, true);
}

// The length in bytes, at 4 per word: 64 words give 256. A key must be loaded, as n is read
// directly; the PKCS#1 templates ask only after a successful set.
static unsigned rsa_max_size(crypto_akcipher* tfm) { return (unsigned)rsa_ctx(tfm)->n->nlimbs * 4; }

// 1 < x < n - 1
static int rsa_input_in_range(rsa_key_numbers* key, MPI x) {
    // Returns 0 when x is in range, not a truth value. The refused values 0 and 1 are unchanged by
    // any positive exponent, and n - 1 by any odd one.
    MPI n1 = mpi_create(0);
    if (!n1) return -ENOMEM;
    int ret = mpi_subtract_small(n1, key->n, 1);
    if (!ret && (mpi_compare_small(x, 1) <= 0 || mpi_compare(x, n1) >= 0)) ret = -EINVAL;
    mpi_release(n1);
    return ret;
}

// A negative number has no place in the unsigned output, so a set sign becomes -EBADMSG.
static int rsa_write_result(akcipher_request_record* req, MPI r) {
    int sign;
    int ret = mpi_to_sgl(r, req->dst, req->dst_len, &sign);
    if (ret) return ret;
    return sign ? -EBADMSG : 0;
}

// Each step runs only while ret is 0, so the first error is kept and control still reaches the
// releases at the end.
static int rsa_enc(akcipher_request_record* req) {
    rsa_key_numbers* key = rsa_ctx(req->tfm);
    if (!key->n || !key->e) return -EINVAL;
    MPI m = mpi_from_sgl(req->src, req->src_len);
    if (!m) return -ENOMEM;
    MPI c = mpi_create(0);
    int ret = c ? 0 : -ENOMEM;
    if (!ret) ret = rsa_input_in_range(key, m);
    if (!ret) ret = mpi_mod_exp(c, m, key->e, key->n);
    if (!ret) ret = rsa_write_result(req, c);
    mpi_release(c);
    mpi_release(m);
    return ret;
}

static int rsa_dec(akcipher_request_record* req) {
    rsa_key_numbers* key = rsa_ctx(req->tfm);
    // d only shows that a private key is loaded; the computation below uses the CRT values
    // instead.
    if (!key->n || !key->d) return -EINVAL;
    MPI c = mpi_from_sgl(req->src, req->src_len);
    if (!c) return -ENOMEM;
    MPI m = mpi_create(0), m1 = mpi_create(0), m2 = mpi_create(0), h = mpi_create(0), t = mpi_create(0);
    int ret = (m && m1 && m2 && h && t) ? 0 : -ENOMEM;
    if (!ret) ret = rsa_input_in_range(key, c);
    if (!ret && (!key->p || !key->q || !key->dp || !key->dq || !key->qinv)) ret = -EINVAL;
    // Two exponentiations modulo p and q replace one modulo n, and their results are joined as m =
    // m2 + q * (qinv * (m1 - m2) mod p). For example, p = 11, q = 3, qinv = 4, m1 = 1 and m2 = 2
    // give t = -1, h = -4 mod 11 = 7 and m = 3 * 7 + 2 = 23.
    if (!ret) ret = mpi_mod_exp(m1, c, key->dp, key->p);
    if (!ret) ret = mpi_mod_exp(m2, c, key->dq, key->q);
    if (!ret) ret = mpi_difference(t, m1, m2);
    if (!ret) ret = mpi_product(h, t, key->qinv);
    // The difference is negative when m1 is below m2, so a floor remainder is needed to bring h
    // into 0 to p - 1; a remainder that kept the sign would give a negative h.
    if (!ret) ret = mpi_floor_remainder(h, h, key->p);
    if (!ret) ret = mpi_product(t, key->q, h);
    if (!ret) ret = mpi_sum(t, t, m2);
    // With a consistent key the sum is already below n, at most q * (p - 1) + q - 1.
    if (!ret) ret = mpi_floor_remainder(m, t, key->n);
    if (!ret) ret = rsa_write_result(req, m);
    MPI all[] = {m, m1, m2, h, t, c};
    for (MPI x : all) mpi_release(x);
    return ret;
}

static void rsa_exit_tfm(crypto_akcipher* tfm) { rsa_free_key(rsa_ctx(tfm)); }

// The initialisers are positional and must follow the field order of the record. The empty last
// one is the base, which rsa_init fills in before registering.
static akcipher_alg_record rsa_alg = {
    rsa_enc, rsa_dec, rsa_load_public_key, rsa_load_private_key, rsa_max_size, nullptr, rsa_exit_tfm, {},
};

static int rsa_init() {
    crypto_algorithm* base = &rsa_alg.base;
    strscpy(base->cra_name, "rsa", CRYPTO_MAX_ALG_NAME);
    strscpy(base->cra_driver_name, "rsa-generic", CRYPTO_MAX_ALG_NAME);
    base->cra_priority = 100;
    base->cra_ctxsize = sizeof(rsa_key_numbers);
    // The cipher is registered before the templates that are built on it. If a later step fails,
    // the earlier ones are undone in reverse order, so nothing stays half registered.
    int err = akcipher_class_register(&rsa_alg);
    if (err) return err;
    err = crypto_register_template(&rsa_pkcs1pad_tmpl);
    if (err) {
        akcipher_class_unregister(&rsa_alg);
        return err;
    }
    err = crypto_register_template(&rsa_pkcs1_tmpl);
    if (err) {
        crypto_unregister_template(&rsa_pkcs1pad_tmpl);
        akcipher_class_unregister(&rsa_alg);
    }
    return err;
}
device_initcall(rsa_init);
