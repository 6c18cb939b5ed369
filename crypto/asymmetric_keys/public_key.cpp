// The "public_key" subtype of asymmetric keys: chooses the crypto algorithm
// for a key, an encoding and a hash, loads the key into a signature or
// public-key cipher transform and verifies, signs, encrypts, decrypts or
// reports the key's sizes.
#include <orvex/bug.h>
#include <orvex/crypto/algapi.h>
#include <orvex/crypto/public_key.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/module.h>
#include <orvex/printk.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

// Turns a stored key plus an encoding, a hash and an operation into a crypto transform and runs
// it. pkey_choose_algorithm maps the request to an algorithm name and says whether a signature or
// a cipher transform fits. pkey_pack then builds the buffer that the set-key call reads, and the
// query, encrypt/decrypt/sign and verify routines load it, run the transform and release both. The
// packed buffer can hold a private key, so those routines drop it with kfree_sensitive. The
// subtype table at the end hands the routines to the asymmetric key type.
static void public_key_describe(const key_record* asymmetric_key, seq_file* m) {
    const public_key_record* key = (const public_key_record*)asymmetric_key->payload.data[asym_crypto];
    if (key) seq_printf(m, "%s.%s", key->id_type, key->pkey_algo);
}

// Accepts null, so a half-built certificate can be released with it. The key bytes may be private
// and are wiped as they are freed; the parameters get a plain kfree.
void pkey_free(public_key_record* key) {
    if (!key) return;
    kfree_sensitive(key->key);
    kfree(key->params);
    kfree(key);
}
EXPORT_SYMBOL(pkey_free);

void pkey_signature_free(public_key_signature* sig) {
    if (!sig) return;
    for (asymmetric_key_id* id : sig->auth_ids) kfree(id);
    kfree(sig->s);
    // m is borrowed while m_free is false, as when x509_get_sig_params points it at the
    // certificate body; freeing it then would release memory the signature does not own.
    if (sig->m_free) kfree(sig->m);
    kfree(sig);
}
EXPORT_SYMBOL(pkey_signature_free);

// Slot 0 owns the key record and slot 3 the signature that came with it. A key without a signature
// has null there, which pkey_signature_free accepts.
static void public_key_destroy(void* payload0, void* payload3) {
    pkey_free((public_key_record*)payload0);
    pkey_signature_free((public_key_signature*)payload3);
}

static bool name_in(const char* s, const char* const* list, unsigned n) {
    for (unsigned i = 0; i < n; i++)
        if (!strcmp(s, list[i])) return true;
    return false;
}

// alg_name must have room for CRYPTO_MAX_ALG_NAME bytes. op is 0 to encrypt, 1 to decrypt, 2 to
// sign and 3 to verify. *sig is set to true for a signature transform and false for a cipher one.
// A combination the key does not take gives -EINVAL; an unknown key algorithm gives -ENOPKG, which
// the X.509 self-signature check treats as unsupported rather than bad.
int pkey_choose_algorithm(const public_key_record* pkey, const char* encoding, const char* hash_algo, char* alg_name,
                          bool* sig, int op) {
    int n;
    *sig = true;
    if (!encoding) return -EINVAL;
    if (!strcmp(pkey->pkey_algo, "rsa")) {
        if (!strcmp(encoding, "pkcs1")) {
            // The padding scheme depends on the operation: an "rsa" key encrypting gives
            // "pkcs1pad(rsa)", while signing with sha256 gives "pkcs1(rsa,sha256)".
            if (op == 0 || op == 1) {
                n = snprintf(alg_name, CRYPTO_MAX_ALG_NAME, "pkcs1pad(%s)", pkey->pkey_algo);
                *sig = false;
            } else {
                n = snprintf(alg_name, CRYPTO_MAX_ALG_NAME, "pkcs1(%s,%s)", pkey->pkey_algo,
                             hash_algo ? hash_algo : "none");
            }
        } else if (!strcmp(encoding, "raw")) {
            // Raw RSA has no padding in which a hash could be named, so a request that names one
            // is refused.
            if (hash_algo) return -EINVAL;
            *sig = false;
            n = snprintf(alg_name, CRYPTO_MAX_ALG_NAME, "%s", pkey->pkey_algo);
        } else {
            return -EINVAL;
        }
    } else if (!strncmp(pkey->pkey_algo, "ecdsa", 5)) {
        // The hash is only checked against this list and does not enter the name: "x962" with key
        // "ecdsa-nist-p256" gives "x962(ecdsa-nist-p256)".
        static const char* const hashes[] = {"sha1",     "sha224",   "sha256",  "sha384",
                                             "sha512",   "sha3-256", "sha3-384", "sha3-512"};
        if (strcmp(encoding, "x962") && strcmp(encoding, "p1363")) return -EINVAL;
        if (!hash_algo || !name_in(hash_algo, hashes, 8)) return -EINVAL;
        n = snprintf(alg_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", encoding, pkey->pkey_algo);
    } else if (!strcmp(pkey->pkey_algo, "ecrdsa")) {
        if (strcmp(encoding, "raw") || !hash_algo) return -EINVAL;
        if (strcmp(hash_algo, "streebog256") && strcmp(hash_algo, "streebog512")) return -EINVAL;
        n = snprintf(alg_name, CRYPTO_MAX_ALG_NAME, "%s", pkey->pkey_algo);
    } else if (!strcmp(pkey->pkey_algo, "mldsa44") || !strcmp(pkey->pkey_algo, "mldsa65") ||
               !strcmp(pkey->pkey_algo, "mldsa87")) {
        if (strcmp(encoding, "raw") || !hash_algo) return -EINVAL;
        if (strcmp(hash_algo, "none") && strcmp(hash_algo, "sha512")) return -EINVAL;
        n = snprintf(alg_name, CRYPTO_MAX_ALG_NAME, "%s", pkey->pkey_algo);
    } else {
        return -ENOPKG;
    }
    // snprintf returns the length it wanted to write, so a value at or above the limit means the
    // name was cut short and must not be looked up.
    return n >= CRYPTO_MAX_ALG_NAME ? -EINVAL : 0;
}
EXPORT_SYMBOL(pkey_choose_algorithm);

// Key bytes, the OID number and the parameters, as the set-key routines
// take them (the length passed is the key's alone).
static u8* pkey_pack(const public_key_record* pkey) {
    // With a 65-byte key and 10 bytes of parameters this is 83 bytes: key at 0, algorithm number
    // at 65, parameter length at 69, parameters at 73. The caller frees the buffer.
    u8* key = (u8*)kmalloc(pkey->keylen + 8 + pkey->paramlen, GFP_KERNEL);
    if (!key) return nullptr;
    memcpy(key, pkey->key, pkey->keylen);
    u8* p = key + pkey->keylen;
    // Both words are written high byte first, whatever the byte order of the machine.
    u32 words[2] = {(u32)pkey->algo, pkey->paramlen};
    for (u32 w : words) {
        p[0] = (u8)(w >> 24);
        p[1] = (u8)(w >> 16);
        p[2] = (u8)(w >> 8);
        p[3] = (u8)w;
        p += 4;
    }
    if (pkey->paramlen) memcpy(p, pkey->params, pkey->paramlen);
    return key;
}

// Asks for the algorithm as if to sign (op 2), so "pkcs1" leads to the signature branch and raw
// RSA to the cipher branch.
static int pkey_query(const kernel_pkey_params* params, kernel_pkey_query* info) {
    const public_key_record* pkey = (const public_key_record*)params->key->payload.data[asym_crypto];
    char alg_name[CRYPTO_MAX_ALG_NAME];
    bool issig;
    int ret = pkey_choose_algorithm(pkey, params->encoding, params->hash_algo, alg_name, &issig, 2);
    if (ret < 0) return ret;
    u8* key = pkey_pack(pkey);
    if (!key) return -ENOMEM;
    // Cleared only after the algorithm is accepted; an earlier error leaves the caller's structure
    // untouched.
    memset(info, 0, sizeof(*info));
    if (issig) {
        crypto_sig* sig = sig_alloc_named(alg_name, 0, 0);
        if (IS_ERR(sig)) {
            ret = (int)PTR_ERR(sig);
            goto out;
        }
        ret = pkey->key_is_private ? crypto_sig_set_privkey(sig, key, pkey->keylen)
                                   : crypto_sig_set_pubkey(sig, key, pkey->keylen);
        if (!ret) {
            unsigned len = crypto_sig_keysize(sig);
            info->key_size = len;
            info->max_sig_size = (u16)crypto_sig_maxsize(sig);
            info->max_data_size = (u16)crypto_sig_digestsize(sig);
            // Bits 0x8 and 0x1 are reported for public keys too, while 0x4 and 0x2 need the
            // private half.
            info->supported_ops = 0x8;
            if (pkey->key_is_private) info->supported_ops |= 0x4;
            // Encryption with this encoding would use the pkcs1pad transform, not this one, so its
            // limits are worked out from the key size in bits: 2048 gives 256 bytes.
            if (!strcmp(params->encoding, "pkcs1")) {
                info->max_enc_size = (u16)(len / 8);
                info->max_dec_size = (u16)(len / 8);
                info->supported_ops |= 0x1;
                if (pkey->key_is_private) info->supported_ops |= 0x2;
            }
        }
        crypto_free_sig(sig);
    } else {
        crypto_akcipher* tfm = akcipher_alloc_named(alg_name, 0, 0);
        if (IS_ERR(tfm)) {
            ret = (int)PTR_ERR(tfm);
            goto out;
        }
        ret = pkey->key_is_private ? crypto_akcipher_set_priv_key(tfm, key, pkey->keylen)
                                   : crypto_akcipher_set_pub_key(tfm, key, pkey->keylen);
        if (!ret) {
            unsigned len = crypto_akcipher_maxsize(tfm);
            // This transform reports its size in bytes, so it is turned into bits here: 256
            // becomes 2048.
            info->key_size = len * 8;
            info->max_sig_size = info->max_data_size = info->max_enc_size = info->max_dec_size = (u16)len;
            info->supported_ops = 0x1;
            if (pkey->key_is_private) info->supported_ops |= 0x2;
        }
        crypto_free_akcipher(tfm);
    }
out:
    kfree_sensitive(key);
    return ret;
}

// Returns a negative error, the result of crypto_sig_sign, or the transform's maximum size after a
// cipher operation that succeeded.
static int pkey_eds_op(kernel_pkey_params* params, const void* in, void* out) {
    const public_key_record* pkey = (const public_key_record*)params->key->payload.data[asym_crypto];
    char alg_name[CRYPTO_MAX_ALG_NAME];
    bool issig;
    int ret = pkey_choose_algorithm(pkey, params->encoding, params->hash_algo, alg_name, &issig, params->op);
    if (ret < 0) return ret;
    u8* key = pkey_pack(pkey);
    if (!key) return -ENOMEM;
    // Verification goes through pkey_verify_signature; reaching this point with op 3 is a caller
    // bug and stops the kernel.
    BUG_ON(params->op == 3);
    if (issig) {
        crypto_sig* sig = sig_alloc_named(alg_name, 0, 0);
        if (IS_ERR(sig)) {
            ret = (int)PTR_ERR(sig);
            goto out;
        }
        ret = pkey->key_is_private ? crypto_sig_set_privkey(sig, key, pkey->keylen)
                                   : crypto_sig_set_pubkey(sig, key, pkey->keylen);
        // ECDSA and the other signature-only keys arrive here whatever the operation, so a request
        // to encrypt with one ends in -EINVAL.
        if (!ret) ret = params->op == 2 ? crypto_sig_sign(sig, in, params->in_len, out, params->out_len) : -EINVAL;
        crypto_free_sig(sig);
    } else {
        crypto_akcipher* tfm = akcipher_alloc_named(alg_name, 0, 0);
        if (IS_ERR(tfm)) {
            ret = (int)PTR_ERR(tfm);
            goto out;
        }
        ret = pkey->key_is_private ? crypto_akcipher_set_priv_key(tfm, key, pkey->keylen)
                                   : crypto_akcipher_set_pub_key(tfm, key, pkey->keylen);
        if (!ret) {
            if (params->op == 0) {
                ret = akcipher_encrypt_flat(tfm, in, params->in_len, out, params->out_len);
                if (!ret) ret = (int)crypto_akcipher_maxsize(tfm);
            } else if (params->op == 1) {
                ret = akcipher_decrypt_flat(tfm, in, params->in_len, out, params->out_len);
                if (ret == 0) ret = (int)crypto_akcipher_maxsize(tfm);
            } else {
                ret = -EINVAL;
            }
        }
        crypto_free_akcipher(tfm);
    }
out:
    kfree_sensitive(key);
    return ret;
}

int pkey_verify_signature(const public_key_record* pkey, const public_key_signature* sig) {
    BUG_ON(!pkey || !sig || !sig->s);
    // The algorithms must agree, except that a signature naming plain "ecdsa" fits a key with a
    // curve, such as "ecdsa-nist-p384". A signature that names no algorithm skips the test.
    if (sig->pkey_algo && strcmp(pkey->pkey_algo, sig->pkey_algo) &&
        !(!strncmp(pkey->pkey_algo, "ecdsa-", 6) && !strcmp(sig->pkey_algo, "ecdsa")))
        return -EKEYREJECTED;
    char alg_name[CRYPTO_MAX_ALG_NAME];
    bool issig;
    int ret = pkey_choose_algorithm(pkey, sig->encoding, sig->hash_algo, alg_name, &issig, 3);
    if (ret < 0) return ret;
    crypto_sig* tfm = sig_alloc_named(alg_name, 0, 0);
    if (IS_ERR(tfm)) return (int)PTR_ERR(tfm);
    u8* key = pkey_pack(pkey);
    if (!key) {
        // The transform was allocated before the key buffer, so this exit has to free it.
        crypto_free_sig(tfm);
        return -ENOMEM;
    }
    ret = pkey->key_is_private ? crypto_sig_set_privkey(tfm, key, pkey->keylen)
                               : crypto_sig_set_pubkey(tfm, key, pkey->keylen);
    if (!ret) ret = crypto_sig_verify(tfm, sig->s, sig->s_size, sig->m, sig->m_size);
    kfree_sensitive(key);
    crypto_free_sig(tfm);
    // A positive result would slip past callers that test for ret < 0, so it is turned into an
    // error.
    if (WARN_ON(ret > 0)) ret = -EINVAL;
    return ret;
}
EXPORT_SYMBOL(pkey_verify_signature);

static int public_key_verify_signature_2(const key_record* key, const public_key_signature* sig) {
    return pkey_verify_signature((const public_key_record*)key->payload.data[asym_crypto], sig);
}

// The initialisers are positional and must follow the field order of the struct; 10 is the length
// of "public_key".
asymmetric_key_subtype public_key_subtype = {
    nullptr, "public_key", 10, public_key_describe, public_key_destroy, pkey_query, pkey_eds_op,
    public_key_verify_signature_2,
};
