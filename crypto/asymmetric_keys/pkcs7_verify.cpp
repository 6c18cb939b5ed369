// Checks of a PKCS#7 message: the digest of the content and of the
// authenticated attributes, each signer's signature with the key of its
// certificate, the chain of certificates inside the message, and the trust
// of that chain against a keyring.
#include <orvex/crypto/algapi.h>
#include <orvex/crypto/pkcs7.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/module.h>
#include <orvex/oid_registry.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>

// Verifies a parsed message in two stages that must run in order. pkcs7_check tests the content
// type against the usage, then digests the content for the signers, verifies a signature when the
// signer's certificate is in the message, and records proven issuer links in x509->signer.
// pkcs7_trust follows those links to find a key in the keyring that vouches for the chain. Both
// stages share the seen flags on the certificates and reset them before use. Success in the first
// stage alone does not mean that a signer is trusted.
static int pkcs7_digest(pkcs7_message_record* pkcs7, pkcs7_signer_info* sinfo) {
    public_key_signature* sig = sinfo->sig;
    if (!sinfo->authattrs && sig->algo_does_hash) {
        // The content is borrowed, so m_free is not set here, unlike for the buffer allocated
        // below.
        sig->m = (u8*)pkcs7->data;
        sig->m_size = (u32)pkcs7->data_len;
        return 0;
    }
    if (sig->m) return 0;
    if (!sig->hash_algo) return -ENOPKG;
    crypto_shash* tfm = crypto_alloc_shash(sig->hash_algo, 0, 0);
    // A missing hash becomes -ENOPKG, which lets pkcs7_check skip this signer and try the others.
    if (IS_ERR(tfm)) return PTR_ERR(tfm) == -ENOENT ? -ENOPKG : (int)PTR_ERR(tfm);
    unsigned digest_size = crypto_shash_digestsize(tfm);
    // The buffer first holds the digest and then a copy of the attributes, so it needs the larger
    // size: a 32-byte digest and 94 bytes of attributes take 94.
    unsigned size = digest_size > sinfo->authattrs_len ? digest_size : sinfo->authattrs_len;
    int ret = -ENOMEM;
    shash_descriptor* desc = (shash_descriptor*)kzalloc(
        sizeof(shash_descriptor) + CRYPTO_MINALIGN + crypto_shash_descsize(tfm), GFP_KERNEL);
    sig->m = (u8*)kmalloc(size, GFP_KERNEL);
    if (!desc || !sig->m) goto out;
    sig->m_free = true;
    sig->m_size = digest_size;
    desc->tfm = tfm;
    ret = crypto_shash_digest(desc, (const u8*)pkcs7->data, (unsigned)pkcs7->data_len, sig->m);
    if (ret < 0) goto out;
    if (sinfo->authattrs) {
        if (!sinfo->msgdigest) {
            pr_warn("PKCS7: Sig %u: No messageDigest\n", sinfo->index);
            ret = -EKEYREJECTED;
            goto out;
        }
        if (sinfo->msgdigest_len != digest_size) {
            pr_warn("PKCS7: Sig %u: Invalid digest size (%u)\n", sinfo->index, sinfo->msgdigest_len);
            ret = -EBADMSG;
            goto out;
        }
        // Must come before sig->m is reused for the attributes, since this is the only comparison
        // of the content with what was signed.
        if (memcmp(sig->m, sinfo->msgdigest, sinfo->msgdigest_len) != 0) {
            pr_warn("PKCS7: Sig %u: Message digest doesn't match\n", sinfo->index);
            ret = -EKEYREJECTED;
            goto out;
        }
        // The attributes are signed as a SET OF, not with their context tag.
        memcpy(sig->m, sinfo->authattrs, sinfo->authattrs_len);
        sig->m[0] = 0x31;
        if (sig->algo_does_hash) {
            sig->m_size = sinfo->authattrs_len;
            ret = 0;
            goto out;
        }
        u8 tag = 0x31;
        ret = crypto_shash_init(desc);
        // The replaced tag is hashed on its own and the rest is read from authattrs + 1, so the
        // digest can overwrite sig->m.
        if (!ret) ret = crypto_shash_update(desc, &tag, 1);
        if (!ret)
            ret = crypto_shash_finup(desc, (const u8*)sinfo->authattrs + 1, sinfo->authattrs_len - 1, sig->m);
        sig->m_size = digest_size;
    }
out:
    kfree(desc);
    crypto_free_shash(tfm);
    return ret;
}

static int pkcs7_verify_sig_chain(pkcs7_message_record* pkcs7, pkcs7_signer_info* sinfo) {
    // The marks of the previous signer's walk would otherwise look like a loop.
    for (x509_certificate_record* p = pkcs7->certs; p; p = p->next) p->seen = false;
    x509_certificate_record* x509 = sinfo->signer;
    for (;;) {
        x509->seen = true;
        if (x509->self_signed) {
            // A certificate that is its own signer marks the root, where later walks stop.
            if (!x509->unsupported_sig) x509->signer = x509;
            return 0;
        }
        public_key_signature* sig = x509->sig;
        const asymmetric_key_id* auth0 = sig ? sig->auth_ids[0] : nullptr;
        const asymmetric_key_id* auth1 = sig ? sig->auth_ids[1] : nullptr;
        x509_certificate_record* p = nullptr;
        if (auth0) {
            for (p = pkcs7->certs; p; p = p->next)
                if (asym_id_equal(p->id, auth0)) break;
            // When both ids are given, the certificate found by the first must also match the
            // second.
            if (p && auth1 && !asym_id_equal(p->skid, auth1)) {
                pr_warn("PKCS7: Sig %u: X.509 chain contains auth-skid nonmatch (%u->%u)\n", sinfo->index,
                        x509->index, p->index);
                return -EKEYREJECTED;
            }
        } else if (auth1) {
            for (p = pkcs7->certs; p; p = p->next)
                if (p->skid && asym_id_equal(p->skid, auth1)) break;
        }
        // A missing issuer is no error: pkcs7_trust may still find it in the keyring.
        if (!p) return 0;
        // If A names B as issuer and B names A, the walk links A to B, then finds A already seen
        // and stops without linking B.
        if (p->seen) {
            pr_warn("PKCS7: Sig %u: X.509 chain contains loop\n", sinfo->index);
            return 0;
        }
        if (x509->unsupported_sig || !sig) return 0;
        int ret = pkey_verify_signature(p->pub, sig);
        if (ret < 0) return ret;
        // Set only after the issuer's key has verified the signature, so pkcs7_trust can follow
        // the link without checking it again.
        x509->signer = p;
        x509 = p;
    }
}

static int pkcs7_verify_one(pkcs7_message_record* pkcs7, pkcs7_signer_info* sinfo) {
    int ret = pkcs7_digest(pkcs7, sinfo);
    if (ret) return ret;
    x509_certificate_record* x509;
    for (x509 = pkcs7->certs; x509; x509 = x509->next)
        if (asym_id_equal(x509->id, sinfo->sig->auth_ids[0])) break;
    if (!x509) return 0;  // the signer is checked against the trusted keys
    sinfo->signer = x509;
    // Both ends of the validity period are allowed, and a signer without a signing time skips the
    // test.
    if ((sinfo->aa_set & PKCS7_AA_SIGNING_TIME) &&
        (sinfo->signing_time < x509->valid_from || sinfo->signing_time > x509->valid_to)) {
        pr_warn("PKCS7: Message signed outside of X.509 validity window\n");
        return -EKEYREJECTED;
    }
    ret = pkey_verify_signature(x509->pub, sinfo->sig);
    if (ret < 0) return ret;
    return pkcs7_verify_sig_chain(pkcs7, sinfo);
}

int pkcs7_check(pkcs7_message_record* pkcs7, int usage) {
    switch (usage) {
    case VERIFYING_MODULE_SIGNATURE:
        if (pkcs7->data_type != OID_data) {
            pr_warn("PKCS7: Invalid module sig (not pkcs7-data)\n");
            return -EKEYREJECTED;
        }
        if (pkcs7->have_authattrs) {
            pr_warn("PKCS7: Invalid module sig (has authattrs)\n");
            return -EKEYREJECTED;
        }
        break;
    case VERIFYING_FIRMWARE_SIGNATURE:
        if (pkcs7->data_type != OID_data) {
            pr_warn("PKCS7: Invalid firmware sig (not pkcs7-data)\n");
            return -EKEYREJECTED;
        }
        if (!pkcs7->have_authattrs) {
            pr_warn("PKCS7: Invalid firmware sig (missing authattrs)\n");
            return -EKEYREJECTED;
        }
        break;
    case VERIFYING_KEXEC_PE_SIGNATURE:
        // No test of have_authattrs is needed, as the parser refuses Authenticode signers without
        // attributes.
        if (pkcs7->data_type != OID_msIndirectData) {
            pr_warn("PKCS7: Invalid kexec sig (not Authenticode)\n");
            return -EKEYREJECTED;
        }
        break;
    case VERIFYING_UNSPECIFIED_SIGNATURE:
    case VERIFYING_UNSPECIFIED_SIGNATURE_2:
        if (pkcs7->data_type != OID_data) {
            pr_warn("PKCS7: Invalid unspecified sig (not pkcs7-data)\n");
            return -EKEYREJECTED;
        }
        break;
    default: return -EINVAL;
    }
    // Stays -ENOPKG until one signer passes. An unsupported signer followed by a good one gives 0;
    // any other error ends the check at once.
    int enopkg = -ENOPKG;
    for (pkcs7_signer_info* sinfo = pkcs7->signed_infos; sinfo; sinfo = sinfo->next) {
        int ret = pkcs7_verify_one(pkcs7, sinfo);
        if (ret < 0) {
            if (ret == -ENOPKG) {
                sinfo->unsupported_crypto = true;
                continue;
            }
            return ret;
        }
        enopkg = 0;
    }
    return enopkg;
}
EXPORT_SYMBOL(pkcs7_check);

// ---- trust ----

static void pkcs7_mark_verified(x509_certificate_record* from, x509_certificate_record* to) {
    // Marks the chain from the signer up to the matched certificate, so that signers handled later
    // can reuse the result.
    for (x509_certificate_record* p = from; p; p = p->signer) {
        p->verified = true;
        if (p == to || p->signer == p) break;
    }
    if (to) to->verified = true;
}

// Looks for a trusted key in three places: a certificate of the chain, the issuer of its last
// certificate, then the signer named by the message itself.
static int pkcs7_validate_trust_one(pkcs7_message_record* pkcs7, pkcs7_signer_info* sinfo, key_record* trust) {
    if (sinfo->unsupported_crypto) return -ENOPKG;
    public_key_signature* sig = sinfo->sig;
    x509_certificate_record* last = nullptr;
    x509_certificate_record* matched = nullptr;
    key_record* key = nullptr;
    for (x509_certificate_record* p = sinfo->signer; p; p = p->signer) {
        // Already visited for an earlier signer, so that outcome is reused: trusted if marked
        // verified, otherwise -ENOKEY.
        if (p->seen) {
            if (p->verified) {
                sinfo->signer->verified = true;
                return 0;
            }
            return -ENOKEY;
        }
        p->seen = true;
        // sig is the signature made by p: the message's own for the signer, the previous
        // certificate's after that. If A signed the message and B, A's issuer, is in the keyring,
        // B's key checks A's sig.
        key = asym_find_key(trust, p->id, p->skid, nullptr, false);
        if (!IS_ERR(key)) {
            matched = p;
            break;
        }
        if (PTR_ERR(key) == -ENOMEM) return -ENOMEM;
        key = nullptr;
        if (p->self_signed) return -ENOKEY;
        last = p;
        sig = p->sig;
        if (p->signer == p || !sig) break;
    }
    if (!matched) {
        if (last && last->sig && (last->sig->auth_ids[0] || last->sig->auth_ids[1])) {
            key = asym_find_key(trust, last->sig->auth_ids[0], last->sig->auth_ids[1], nullptr, false);
            if (!IS_ERR(key)) {
                sig = last->sig;
                matched = last;
            } else if (PTR_ERR(key) != -ENOKEY) {
                return (int)PTR_ERR(key);
            } else {
                key = nullptr;
            }
        }
        if (!key) {
            // Also covers a message without the signer's certificate, where the loop above did not
            // run.
            key = asym_find_key(trust, sinfo->sig->auth_ids[0], nullptr, nullptr, false);
            if (IS_ERR(key)) {
                int err = (int)PTR_ERR(key);
                return err == -ENOKEY ? -ENOKEY : err;
            }
            sig = sinfo->sig;
            matched = nullptr;
        }
    }
    int ret = asym_key_verify(key, sig);
    key_put(key);
    if (ret < 0) return ret == -ENOMEM ? ret : -EKEYREJECTED;
    pkcs7_mark_verified(sinfo->signer, matched);
    return 0;
}

int pkcs7_trust(pkcs7_message_record* pkcs7, key_record* trust_keyring) {
    int cached_ret = -ENOKEY;
    // pkcs7_check leaves its marks set. They are cleared once here and not per signer, because
    // they carry results between signers.
    for (x509_certificate_record* p = pkcs7->certs; p; p = p->next) p->seen = false;
    for (pkcs7_signer_info* sinfo = pkcs7->signed_infos; sinfo; sinfo = sinfo->next) {
        int ret = pkcs7_validate_trust_one(pkcs7, sinfo, trust_keyring);
        switch (ret) {
        case -ENOKEY: continue;
        case -ENOPKG:
            // A trusted signer outranks the other results and -ENOPKG outranks -ENOKEY, so
            // -ENOKEY, -ENOPKG and 0 in turn give 0.
            if (cached_ret == -ENOKEY) cached_ret = -ENOPKG;
            continue;
        case 0: cached_ret = 0; continue;
        default: return ret;
        }
    }
    return cached_ret;
}
EXPORT_SYMBOL(pkcs7_trust);
