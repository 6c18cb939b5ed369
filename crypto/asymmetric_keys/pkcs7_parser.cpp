// The PKCS#7 / CMS SignedData parser: the content, the certificates carried
// along, and each signer info with its algorithms, authenticated attributes
// and signature.
#include <orvex/asn1.h>
#include <orvex/asn1_decoder.h>
#include <orvex/crypto/pkcs7.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/module.h>
#include <orvex/oid_registry.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>

// Decodes a BER-encoded signed message into a pkcs7_message_record by driving asn1_ber_decoder
// over the pkcs7_machine byte program. As the program matches elements it calls the actions, which
// share only the pkcs7_decode_state: one notes an OID or raw field and a later one acts on it, so
// the order of steps matters. Certificates and signer infos are built in that state and handed to
// the message when complete; pkcs7_parse frees what stayed behind. Content, message digest and
// attributes stay pointers into the input buffer, which must outlive the message.
struct pkcs7_decode_state {
    pkcs7_message_record* msg;
    // The signer info being filled. It belongs to this state until pkcs7_note_signed_info links it
    // into the message and allocates the next one.
    pkcs7_signer_info* sinfo;
    // Address of the last next pointer in the message's list, so signer infos are appended in
    // input order without walking the list.
    pkcs7_signer_info** ppsinfo;
    // Certificates parsed so far but not yet owned by the message; still non-empty at the end only
    // when decoding failed midway.
    x509_certificate_record* certs;
    x509_certificate_record** ppcerts;
    const u8* data;
    // Set by pkcs7_note_OID and read by the action that follows, so the OID has to be noted before
    // the action that depends on it.
    int last_oid;
    unsigned x509_index;
    unsigned sinfo_index;
    const void* raw_serial;
    unsigned raw_serial_size;
    unsigned raw_issuer_size;
    const void* raw_issuer;
    const void* raw_skid;
    unsigned raw_skid_size;
    // Follows from the signer info version: true makes pkcs7_note_signed_info build the key id
    // from raw_skid, false from raw_serial and raw_issuer.
    bool expect_skid;
};

// The values are operands in pkcs7_machine and also indexes into pkcs7_actions, so the order here
// and in that table must stay the same.
enum {
    P_CONTENT_TYPE, P_SD_VERSION, P_CERT_LIST, P_SI_VERSION, P_SKID, P_DIGEST_ALGO, P_AUTHATTRS_SET, P_PKEY_ALGO,
    P_SIGNATURE, P_SIGNED_INFO, P_INNER_TYPE, P_DATA, P_CERT, P_ISSUER, P_SERIAL, P_OID, P_AUTHATTR, P_NR_ACTS
};

// value points at the contents of the element and vlen counts them alone, so value - hdrlen is the
// first byte of its header.
#define PKCS7_ACTION(name) static int name(void* context, size_t hdrlen, unsigned char tag, const void* value, size_t vlen)

// Takes null because pkcs7_parse may come here after the allocation of a signer info failed.
static void pkcs7_free_signed_info(pkcs7_signer_info* sinfo) {
    if (!sinfo) return;
    pkey_signature_free(sinfo->sig);
    kfree(sinfo);
}

// Frees the lists and the record but not the content, which belongs to the caller. Null is
// accepted, so pkcs7_parse can use this on its early failures.
void pkcs7_release(pkcs7_message_record* pkcs7) {
    if (!pkcs7) return;
    while (pkcs7->certs) {
        x509_certificate_record* cert = pkcs7->certs;
        // The head moves on before the release, since cert->next cannot be read afterwards.
        pkcs7->certs = cert->next;
        x509_release(cert);
    }
    while (pkcs7->crl) {
        x509_certificate_record* cert = pkcs7->crl;
        pkcs7->crl = cert->next;
        x509_release(cert);
    }
    while (pkcs7->signed_infos) {
        pkcs7_signer_info* sinfo = pkcs7->signed_infos;
        pkcs7->signed_infos = sinfo->next;
        pkcs7_free_signed_info(sinfo);
    }
    kfree(pkcs7);
}
EXPORT_SYMBOL(pkcs7_release);

// An unknown OID is only logged, with its offset from the start of the message, and leaves OID__NR
// in last_oid. Whether that is an error is up to the code that reads last_oid.
PKCS7_ACTION(pkcs7_note_OID) {
    pkcs7_decode_state* ctx = (pkcs7_decode_state*)context;
    ctx->last_oid = look_up_OID(value, vlen);
    if (ctx->last_oid == OID__NR) {
        char buffer[50];
        sprint_oid(value, vlen, buffer, sizeof(buffer));
        printk("PKCS7: Unknown OID: [%lu] %s\n", (unsigned long)((const u8*)value - ctx->data), buffer);
    }
    return 0;
}

PKCS7_ACTION(pkcs7_check_content_type) {
    pkcs7_decode_state* ctx = (pkcs7_decode_state*)context;
    pkcs7_note_OID(context, hdrlen, tag, value, vlen);
    if (ctx->last_oid != OID_signed_data) {
        pr_warn("PKCS7: Only support pkcs7_signedData type\n");
        return -EINVAL;
    }
    return 0;
}

PKCS7_ACTION(pkcs7_note_signeddata_version) {
    pkcs7_decode_state* ctx = (pkcs7_decode_state*)context;
    // A version that is not exactly one byte long becomes 0 and is refused below. The encoding 02
    // 01 03 has vlen 1 and gives 3.
    unsigned version = vlen == 1 ? *(const u8*)value : 0;
    if (version != 1 && version != 3) {
        pr_warn("PKCS7: Unsupported SignedData version\n");
        return -EINVAL;
    }
    ctx->msg->version = (u8)version;
    return 0;
}

PKCS7_ACTION(pkcs7_note_inner_type) {
    pkcs7_decode_state* ctx = (pkcs7_decode_state*)context;
    pkcs7_note_OID(context, hdrlen, tag, value, vlen);
    if (ctx->last_oid != OID_data && ctx->last_oid != OID_msIndirectData) {
        pr_warn("PKCS7: Unsupported data type %d\n", ctx->last_oid);
        return -EINVAL;
    }
    // contentInfo precedes the signer infos in the program, so the attribute checks can rely on
    // data_type being set.
    ctx->msg->data_type = ctx->last_oid;
    return 0;
}

// Runs only if the message carries its content. For detached content data stays null, which is how
// pkcs7_attach_data and pkcs7_content tell the two cases apart.
PKCS7_ACTION(pkcs7_note_data) {
    pkcs7_decode_state* ctx = (pkcs7_decode_state*)context;
    ctx->msg->data = value;
    ctx->msg->data_len = vlen;
    ctx->msg->data_hdrlen = hdrlen;
    return 0;
}

PKCS7_ACTION(pkcs7_extract_cert) {
    pkcs7_decode_state* ctx = (pkcs7_decode_state*)context;
    if (tag != (ASN1_CONS_BIT | ASN1_SEQ)) return -EBADMSG;
    // The element with its header (an indefinite length also covers its
    // end-of-contents bytes).
    const u8* start = (const u8*)value - hdrlen;
    // With a 4-byte header and 784 bytes of contents, start lies 4 bytes before value and len is
    // 788.
    size_t len = vlen + hdrlen;
    if (start[1] == ASN1_INDEFINITE_LENGTH) len += 2;
    x509_certificate_record* x509 = x509_parse_der(start, len);
    if (IS_ERR(x509)) return (int)PTR_ERR(x509);
    x509->index = ++ctx->x509_index;
    *ctx->ppcerts = x509;
    ctx->ppcerts = &x509->next;
    return 0;
}

// Puts the finished list in front of the message's own: the last next pointer takes the old head,
// then the new head moves over. With no certificates ppcerts still points at ctx->certs, so the
// old list passes through unchanged.
PKCS7_ACTION(pkcs7_note_certificate_list) {
    pkcs7_decode_state* ctx = (pkcs7_decode_state*)context;
    *ctx->ppcerts = ctx->msg->certs;
    ctx->msg->certs = ctx->certs;
    // Clearing the head gives up ownership; otherwise pkcs7_parse would free certificates that the
    // message still holds.
    ctx->certs = nullptr;
    ctx->ppcerts = &ctx->certs;
    return 0;
}

// Pairs the signer's version with the one stored from SignedData: 1 goes with 1 and 3 with 3,
// while a 3 inside a version 1 message gives -EBADMSG.
PKCS7_ACTION(pkcs7_note_signerinfo_version) {
    pkcs7_decode_state* ctx = (pkcs7_decode_state*)context;
    unsigned version = vlen == 1 ? *(const u8*)value : 0;
    switch (version) {
    case 1:
        if (ctx->msg->version != 1) goto mismatch;
        ctx->expect_skid = false;
        return 0;
    case 3:
        if (ctx->msg->version == 1) goto mismatch;
        ctx->expect_skid = true;
        return 0;
    default:
        pr_warn("PKCS7: Unsupported SignerInfo version\n");
        return -EINVAL;
    }
mismatch:
    pr_warn("PKCS7: SignedData-SignerInfo version mismatch\n");
    return -EBADMSG;
}

// Only remembered here; issuer and serial are joined into one key id once the whole signer info
// has been read.
PKCS7_ACTION(pkcs7_sig_note_issuer) {
    pkcs7_decode_state* ctx = (pkcs7_decode_state*)context;
    ctx->raw_issuer = value;
    ctx->raw_issuer_size = (unsigned)vlen;
    return 0;
}

PKCS7_ACTION(pkcs7_sig_note_serial) {
    pkcs7_decode_state* ctx = (pkcs7_decode_state*)context;
    ctx->raw_serial = value;
    ctx->raw_serial_size = (unsigned)vlen;
    return 0;
}

PKCS7_ACTION(pkcs7_sig_note_skid) {
    pkcs7_decode_state* ctx = (pkcs7_decode_state*)context;
    ctx->raw_skid = value;
    ctx->raw_skid_size = (unsigned)vlen;
    return 0;
}

// Maps last_oid, just noted from the AlgorithmIdentifier, to the hash name that pkcs7_digest later
// gives to crypto_alloc_shash.
PKCS7_ACTION(pkcs7_sig_note_digest_algo) {
    pkcs7_decode_state* ctx = (pkcs7_decode_state*)context;
    static const struct {
        int oid;
        const char* name;
    } hashes[] = {
        {OID_sha1, "sha1"},          {OID_sha256, "sha256"},     {OID_sha384, "sha384"},
        {OID_sha512, "sha512"},      {OID_sha224, "sha224"},     {OID_sha3_256, "sha3-256"},
        {OID_sha3_384, "sha3-384"},  {OID_sha3_512, "sha3-512"}, {OID_gost2012Digest256, "streebog256"},
        {OID_gost2012Digest512, "streebog512"}, {OID_sm3, "sm3"},
    };
    for (auto& h : hashes) {
        if (h.oid == ctx->last_oid) {
            ctx->sinfo->sig->hash_algo = h.name;
            return 0;
        }
    }
    printk("Unsupported digest algo: %u\n", ctx->last_oid);
    return -ENOPKG;
}

// The ECDSA OIDs also imply a hash, but hash_algo is not taken from them; it stays as set from the
// signer's digest algorithm.
PKCS7_ACTION(pkcs7_sig_note_pkey_algo) {
    pkcs7_decode_state* ctx = (pkcs7_decode_state*)context;
    public_key_signature* sig = ctx->sinfo->sig;
    switch (ctx->last_oid) {
    case OID_rsaEncryption:
        sig->pkey_algo = "rsa";
        sig->encoding = "pkcs1";
        return 0;
    case OID_id_ecdsa_with_sha1:
    case OID_id_ecdsa_with_sha224:
    case OID_id_ecdsa_with_sha256:
    case OID_id_ecdsa_with_sha384:
    case OID_id_ecdsa_with_sha512:
    case OID_id_ecdsa_with_sha3_256:
    case OID_id_ecdsa_with_sha3_384:
    case OID_id_ecdsa_with_sha3_512:
        sig->pkey_algo = "ecdsa";
        sig->encoding = "x962";
        return 0;
    case OID_gost2012PKey256:
    case OID_gost2012PKey512:
        sig->pkey_algo = "ecrdsa";
        sig->encoding = "raw";
        return 0;
    case OID_id_ml_dsa_44:
    case OID_id_ml_dsa_65:
    case OID_id_ml_dsa_87:
        sig->pkey_algo = ctx->last_oid == OID_id_ml_dsa_44 ? "mldsa44"
                         : ctx->last_oid == OID_id_ml_dsa_65 ? "mldsa65"
                                                              : "mldsa87";
        sig->encoding = "raw";
        // Such a key takes the whole message, so pkcs7_digest hands over the content or the
        // attributes themselves instead of a digest.
        sig->algo_does_hash = true;
        return 0;
    default:
        printk("Unsupported pkey algo: %u\n", ctx->last_oid);
        return -ENOPKG;
    }
}

static bool pkcs7_authenticode(const pkcs7_decode_state* ctx) { return ctx->msg->data_type == OID_msIndirectData; }

PKCS7_ACTION(pkcs7_sig_note_authenticated_attr) {
    pkcs7_decode_state* ctx = (pkcs7_decode_state*)context;
    pkcs7_signer_info* sinfo = ctx->sinfo;
    const u8* v = (const u8*)value;
    // Tests and sets the bit in one go, so a second attribute of the same type in one signer info
    // fails.
    auto once = [&](unsigned long bit) -> bool {
        if (sinfo->aa_set & bit) {
            pr_warn("PKCS7: Repeated/multivalue AuthAttrs not permitted\n");
            return false;
        }
        sinfo->aa_set |= bit;
        return true;
    };
    // The value is the contents of the attribute's SET: one element.
    if (vlen < 2 || v[1] > 0x7f || (size_t)v[1] + 2 != vlen) {
        if (ctx->last_oid == OID_contentType || ctx->last_oid == OID_messageDigest ||
            ctx->last_oid == OID_signingTime) {
            // Bytes left after the first element mean a second value. One 32-byte digest is 04 20
            // plus 32 bytes, so vlen is 34; two of them give 68, and 32 + 2 < 68 is refused.
            if (vlen >= 2 && v[1] <= 0x7f && (size_t)v[1] + 2 < vlen) {
                pr_warn("PKCS7: Repeated/multivalue AuthAttrs not permitted\n");
                return -EKEYREJECTED;
            }
            return -EBADMSG;
        }
        return 0;
    }
    switch (ctx->last_oid) {
    case OID_contentType: {
        if (!once(PKCS7_AA_CONTENT_TYPE)) return -EKEYREJECTED;
        // A value that is not an OID becomes OID__NR, which cannot equal data_type, as
        // pkcs7_note_inner_type admits only two known types.
        int content_type = v[0] == ASN1_OID ? look_up_OID(v + 2, vlen - 2) : OID__NR;
        if (content_type != ctx->msg->data_type) {
            pr_warn("PKCS7: Mismatch between global data type (%d) and sinfo %u (%d)\n", ctx->msg->data_type,
                    sinfo->index, content_type);
            return -EBADMSG;
        }
        return 0;
    }
    case OID_signingTime:
        if (!once(PKCS7_AA_SIGNING_TIME)) return -EKEYREJECTED;
        // The tag and length bytes make up the header length of 2. pkcs7_verify_one compares the
        // decoded time with the validity of the signer's certificate.
        return x509_time_decode(&sinfo->signing_time, 2, v[0], v + 2, vlen - 2);
    case OID_messageDigest:
        if (!once(PKCS7_AA_MESSAGE_DIGEST)) return -EKEYREJECTED;
        if (v[0] != ASN1_OTS) return -EBADMSG;
        sinfo->msgdigest = v + 2;
        sinfo->msgdigest_len = (unsigned)(vlen - 2);
        return 0;
    case OID_smimeCapabilites:
        if (!once(PKCS7_AA_SMIME_CAPS)) return -EKEYREJECTED;
        if (!pkcs7_authenticode(ctx)) {
            pr_warn("PKCS7: S/MIME Caps only allowed with Authenticode\n");
            return -EKEYREJECTED;
        }
        return 0;
    case OID_msSpOpusInfo:
    case OID_msStatementType:
        if (!once(ctx->last_oid == OID_msSpOpusInfo ? PKCS7_AA_MS_OPUS_INFO : PKCS7_AA_MS_STATEMENT_TYPE))
            return -EKEYREJECTED;
        if (!pkcs7_authenticode(ctx)) {
            pr_warn("PKCS7: Authenticode AuthAttrs only allowed with Authenticode\n");
            return -EKEYREJECTED;
        }
        return 0;
    default: return 0;
    }
}

// Runs after the attributes have been seen, and only if the optional set is present, so a null
// authattrs means that the signer has none.
PKCS7_ACTION(pkcs7_sig_note_set_of_authattrs) {
    pkcs7_decode_state* ctx = (pkcs7_decode_state*)context;
    pkcs7_signer_info* sinfo = ctx->sinfo;
    // With attributes present the signature covers them and not the content, so messageDigest is
    // needed to tie the content to the signature.
    unsigned long need = PKCS7_AA_CONTENT_TYPE | PKCS7_AA_MESSAGE_DIGEST;
    if ((sinfo->aa_set & need) != need) {
        pr_warn("PKCS7: Missing required AuthAttr\n");
        return -EBADMSG;
    }
    if (!pkcs7_authenticode(ctx) && (sinfo->aa_set & PKCS7_AA_MS_OPUS_INFO)) {
        pr_warn("PKCS7: Unexpected Authenticode AuthAttr\n");
        return -EBADMSG;
    }
    // The header is kept because the signature covers tag and length too. A 2-byte header and 92
    // bytes of contents give an authattrs_len of 94.
    sinfo->authattrs = (const u8*)value - hdrlen;
    sinfo->authattrs_len = (unsigned)(vlen + hdrlen);
    return 0;
}

PKCS7_ACTION(pkcs7_sig_note_signature) {
    pkcs7_decode_state* ctx = (pkcs7_decode_state*)context;
    ctx->sinfo->sig->s = (u8*)kmemdup(value, vlen, GFP_KERNEL);
    if (!ctx->sinfo->sig->s) return -ENOMEM;
    ctx->sinfo->sig->s_size = (u32)vlen;
    return 0;
}

// By now the fields of the signer have been read, so the key id can be built, the signer info
// appended and an empty one prepared for the next. One spare is thus left after the last signer,
// and pkcs7_parse frees it.
PKCS7_ACTION(pkcs7_note_signed_info) {
    pkcs7_decode_state* ctx = (pkcs7_decode_state*)context;
    pkcs7_signer_info* sinfo = ctx->sinfo;
    // Tested here because the action for the attribute set does not run at all when the set is
    // absent.
    if (pkcs7_authenticode(ctx) && !sinfo->authattrs) {
        pr_warn("PKCS7: Authenticode requires AuthAttrs\n");
        return -EBADMSG;
    }
    asymmetric_key_id* kid;
    if (ctx->expect_skid)
        kid = asym_id_make(ctx->raw_skid, ctx->raw_skid_size, "", 0);
    else
        kid = asym_id_make(ctx->raw_serial, ctx->raw_serial_size, ctx->raw_issuer, ctx->raw_issuer_size);
    // sinfo is not linked yet on this path, so it is freed through ctx->sinfo.
    if (IS_ERR(kid)) return (int)PTR_ERR(kid);
    sinfo->sig->auth_ids[0] = kid;
    sinfo->index = ++ctx->sinfo_index;
    *ctx->ppsinfo = sinfo;
    ctx->ppsinfo = &sinfo->next;
    // The message owns sinfo from here on. Overwriting ctx->sinfo, even with null after a failed
    // allocation, keeps the linked one from being freed twice.
    ctx->sinfo = (pkcs7_signer_info*)kzalloc(sizeof(pkcs7_signer_info), GFP_KERNEL);
    if (!ctx->sinfo) return -ENOMEM;
    ctx->sinfo->sig = (public_key_signature*)kzalloc(sizeof(public_key_signature), GFP_KERNEL);
    if (!ctx->sinfo->sig) return -ENOMEM;
    return 0;
}

// Indexed by position with the P_ values, so a misplaced entry would run the wrong action without
// a compile error.
static const asn1_action_t pkcs7_actions[P_NR_ACTS] = {
    pkcs7_check_content_type,  pkcs7_note_signeddata_version, pkcs7_note_certificate_list,
    pkcs7_note_signerinfo_version, pkcs7_sig_note_skid,       pkcs7_sig_note_digest_algo,
    pkcs7_sig_note_set_of_authattrs, pkcs7_sig_note_pkey_algo, pkcs7_sig_note_signature,
    pkcs7_note_signed_info,    pkcs7_note_inner_type,         pkcs7_note_data,
    pkcs7_extract_cert,        pkcs7_sig_note_issuer,         pkcs7_sig_note_serial,
    pkcs7_note_OID,            pkcs7_sig_note_authenticated_attr,
};

// ContentInfo ::= SEQUENCE { contentType OID, [0] SignedData OPTIONAL }
// SignedData ::= SEQUENCE { version, digestAlgorithms SET, contentInfo
//   SEQUENCE { OID, [0] content OPTIONAL }, [0] certificates OPTIONAL, [1]
//   crls OPTIONAL, signerInfos SET OF SignerInfo }
// SignerInfo ::= SEQUENCE { version, sid (issuerAndSerialNumber or [0]
//   subjectKeyIdentifier), digestAlgorithm, [0] authenticatedAttributes
//   OPTIONAL, digestEncryptionAlgorithm, encryptedDigest OCTET STRING, [1]
//   unauthenticatedAttributes OPTIONAL }
static const unsigned char pkcs7_machine[] = {
    /*   0 */ ASN1_OP_MATCH, 0x30,
    /*   2 */ ASN1_OP_MATCH_ACT, ASN1_OID, P_CONTENT_TYPE,
    /*   5 */ ASN1_OP_MATCH_JUMP_OR_SKIP, 0xa0, 10,
    /*   8 */ ASN1_OP_END_SEQ,
    /*   9 */ ASN1_OP_COMPLETE,
    // SignedData
    /*  10 */ ASN1_OP_MATCH, 0x30,
    /*  12 */ ASN1_OP_MATCH_ACT, ASN1_INT, P_SD_VERSION,
    /*  15 */ ASN1_OP_MATCH_ANY,
    /*  16 */ ASN1_OP_MATCH_JUMP, 0x30, 68,
    /*  19 */ ASN1_OP_MATCH_JUMP_OR_SKIP, 0xa0, 80,
    /*  22 */ ASN1_OP_MAYBE_ACT, P_CERT_LIST,
    /*  24 */ ASN1_OP_MATCH_JUMP_OR_SKIP, 0xa1, 103,
    /*  27 */ ASN1_OP_MATCH, 0x31,
    // SignerInfo
    /*  29 */ ASN1_OP_MATCH, 0x30,
    /*  31 */ ASN1_OP_MATCH_ACT, ASN1_INT, P_SI_VERSION,
    /*  34 */ ASN1_OP_MATCH_JUMP_OR_SKIP, 0x30, 85,
    /*  37 */ ASN1_OP_MATCH_ACT_OR_SKIP, 0x80, P_SKID,
    /*  40 */ ASN1_OP_MATCH_JUMP, 0x30, 107,
    /*  43 */ ASN1_OP_ACT, P_DIGEST_ALGO,
    /*  45 */ ASN1_OP_MATCH_JUMP_OR_SKIP, 0xa0, 92,
    /*  48 */ ASN1_OP_MAYBE_ACT, P_AUTHATTRS_SET,
    /*  50 */ ASN1_OP_MATCH_JUMP, 0x30, 107,
    /*  53 */ ASN1_OP_ACT, P_PKEY_ALGO,
    /*  55 */ ASN1_OP_MATCH_ACT, ASN1_OTS, P_SIGNATURE,
    /*  58 */ ASN1_OP_MATCH_JUMP_OR_SKIP, 0xa1, 103,
    /*  61 */ ASN1_OP_END_SEQ_ACT, P_SIGNED_INFO,
    /*  63 */ ASN1_OP_END_SET_OF, 29,
    /*  65 */ ASN1_OP_END_SEQ,
    /*  66 */ ASN1_OP_END_SEQ,
    /*  67 */ ASN1_OP_RETURN,
    // contentInfo
    /*  68 */ ASN1_OP_MATCH_ACT, ASN1_OID, P_INNER_TYPE,
    /*  71 */ ASN1_OP_MATCH_JUMP_OR_SKIP, 0xa0, 76,
    /*  74 */ ASN1_OP_END_SEQ,
    /*  75 */ ASN1_OP_RETURN,
    /*  76 */ ASN1_OP_MATCH_ANY_ACT, P_DATA,
    /*  78 */ ASN1_OP_END_SEQ,
    /*  79 */ ASN1_OP_RETURN,
    // [0] certificates
    /*  80 */ ASN1_OP_MATCH_ANY_ACT, P_CERT,
    /*  82 */ ASN1_OP_END_SET_OF, 80,
    /*  84 */ ASN1_OP_RETURN,
    // issuerAndSerialNumber
    /*  85 */ ASN1_OP_MATCH_ANY_ACT, P_ISSUER,
    /*  87 */ ASN1_OP_MATCH_ACT, ASN1_INT, P_SERIAL,
    /*  90 */ ASN1_OP_END_SEQ,
    /*  91 */ ASN1_OP_RETURN,
    // [0] authenticatedAttributes: SEQUENCE { OID, SET OF ANY }
    /*  92 */ ASN1_OP_MATCH, 0x30,
    /*  94 */ ASN1_OP_MATCH_ACT, ASN1_OID, P_OID,
    /*  97 */ ASN1_OP_MATCH_ANY_ACT, P_AUTHATTR,
    /*  99 */ ASN1_OP_END_SEQ,
    /* 100 */ ASN1_OP_END_SET_OF, 92,
    /* 102 */ ASN1_OP_RETURN,
    // a set passed over
    /* 103 */ ASN1_OP_MATCH_ANY,
    /* 104 */ ASN1_OP_END_SET_OF, 103,
    /* 106 */ ASN1_OP_RETURN,
    // AlgorithmIdentifier
    /* 107 */ ASN1_OP_MATCH_ACT, ASN1_OID, P_OID,
    /* 110 */ ASN1_OP_MATCH_ANY_OR_SKIP,
    /* 111 */ ASN1_OP_END_SEQ,
    /* 112 */ ASN1_OP_RETURN,
};
// Jump targets in the table are absolute byte offsets, so an added or removed byte shifts the ones
// behind it; this catches a change of length.
static_assert(sizeof(pkcs7_machine) == 113);
static const asn1_grammar pkcs7_grammar = {pkcs7_machine, sizeof(pkcs7_machine), pkcs7_actions};

// Authenticated attributes on all signer infos or on none.
static int pkcs7_check_authattrs(pkcs7_message_record* msg) {
    pkcs7_signer_info* sinfo = msg->signed_infos;
    // A message without signer infos is refused too, so a parsed message has at least one.
    if (!sinfo) goto inconsistent;
    // The first signer sets the rule for the rest, which lets pkcs7_check look at the single
    // have_authattrs flag.
    if (sinfo->authattrs) {
        msg->have_authattrs = true;
        for (; sinfo; sinfo = sinfo->next)
            if (!sinfo->authattrs) goto inconsistent;
    } else {
        for (; sinfo; sinfo = sinfo->next) {
            if (sinfo->authattrs) goto inconsistent;
            // pkcs7_digest passes the content through unhashed in this case, so the digest
            // algorithm named by the signer is not applied.
            if (sinfo->sig->algo_does_hash) sinfo->sig->hash_algo = "none";
        }
    }
    return 0;
inconsistent:
    pr_warn("PKCS7: Inconsistently supplied authAttrs\n");
    return -EINVAL;
}

// Returns a message that the caller releases with pkcs7_release, or an ERR_PTR; failure is never
// reported as null.
pkcs7_message_record* pkcs7_parse(const void* data, size_t datalen) {
    long ret = -ENOMEM;
    pkcs7_decode_state* ctx = (pkcs7_decode_state*)kzalloc(sizeof(*ctx), GFP_KERNEL);
    pkcs7_message_record* msg = nullptr;
    if (!ctx) return (pkcs7_message_record*)ERR_PTR(-ENOMEM);
    ctx->msg = msg = (pkcs7_message_record*)kzalloc(sizeof(*msg), GFP_KERNEL);
    if (!msg) goto out;
    ctx->sinfo = (pkcs7_signer_info*)kzalloc(sizeof(pkcs7_signer_info), GFP_KERNEL);
    if (!ctx->sinfo) goto out;
    ctx->sinfo->sig = (public_key_signature*)kzalloc(sizeof(public_key_signature), GFP_KERNEL);
    if (!ctx->sinfo->sig) goto out;
    ctx->data = (const u8*)data;
    // Both tail pointers must be set before decoding, as the first append writes through them.
    ctx->ppcerts = &ctx->certs;
    ctx->ppsinfo = &msg->signed_infos;
    ret = asn1_ber_decoder(&pkcs7_grammar, ctx, (const u8*)data, datalen);
    if (ret < 0) goto out;
    ret = pkcs7_check_authattrs(msg);
out:
    // Reached on success as well; the list is then empty, and only the spare signer info and the
    // state itself are left to free.
    while (ctx->certs) {
        x509_certificate_record* cert = ctx->certs;
        ctx->certs = cert->next;
        x509_release(cert);
    }
    pkcs7_free_signed_info(ctx->sinfo);
    kfree(ctx);
    if (ret < 0) {
        pkcs7_release(msg);
        return (pkcs7_message_record*)ERR_PTR(ret);
    }
    return msg;
}
EXPORT_SYMBOL(pkcs7_parse);

// Supplies detached content before pkcs7_check. Only the pointer is kept, so the buffer must stay
// valid while the message uses it; content already present is not replaced.
int pkcs7_attach_data(pkcs7_message_record* pkcs7, const void* data, size_t datalen) {
    if (pkcs7->data) {
        pr_warn("PKCS7: Data already supplied\n");
        return -EINVAL;
    }
    pkcs7->data = data;
    pkcs7->data_len = datalen;
    return 0;
}
EXPORT_SYMBOL(pkcs7_attach_data);

// Gives -ENODATA for detached content that was not attached. hdrlen may be null if the caller does
// not need it.
int pkcs7_content(const pkcs7_message_record* pkcs7, const void** data, size_t* len, size_t* hdrlen) {
    if (!pkcs7->data) return -ENODATA;
    *data = pkcs7->data;
    *len = pkcs7->data_len;
    if (hdrlen) *hdrlen = pkcs7->data_hdrlen;
    return 0;
}
EXPORT_SYMBOL(pkcs7_content);
