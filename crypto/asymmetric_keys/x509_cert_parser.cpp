// The X.509 certificate parser: DER certificates into certificate records
// (names, identifiers, validity, public key, signature and its digest), the
// time values, and the self-signature check.
#include <orvex/asn1.h>
#include <orvex/asn1_decoder.h>
#include <orvex/bug.h>
#include <orvex/crypto/algapi.h>
#include <orvex/crypto/public_key.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/module.h>
#include <orvex/oid_registry.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/time.h>

// Parses a DER certificate into an x509_certificate_record. x509_parse_der runs a byte-coded
// grammar over the data; the decoder calls the action functions as fields are met, and they share
// facts through x509_decode_state, chiefly last_oid, which later actions read to learn what a
// value means. A second grammar decodes the authority key identifier after the main pass. Then the
// key and signature are copied, the body is hashed where needed, and a certificate that names
// itself as issuer is tried against its own key. The raw_ fields point into the caller's data and
// last only as long as it does.
struct x509_decode_state {
    x509_certificate_record* cert;
    // Start of the certificate; the name offsets below count from here.
    const u8* data;
    // Set by x509_note_OID and overwritten by the next identifier, so an action must read it
    // before another one is decoded.
    int last_oid;
    int sig_algo;  // the TBS signature algorithm OID
    int key_algo;
    const void* key;
    size_t key_size;
    // Covers the whole element with its tag and length, unlike the key pointer, which starts at
    // the contents.
    const void* params;
    size_t params_size;
    // The identifier extension is only noted during the main pass and decoded by the second
    // grammar afterwards.
    const void* raw_akid;
    size_t raw_akid_size;
    const void* akid_raw_issuer;
    size_t akid_raw_issuer_size;
    // This flag and key_seen mark the stretch of the certificate in which algorithm parameters
    // belong to the public key.
    bool subject_seen;
    bool key_seen;
    // Lengths of the name parts found so far. Zero means absent, and x509_name_text resets them so
    // the subject does not inherit parts of the issuer.
    u8 o_size, cn_size, email_size;
    u16 o_offset, cn_offset, email_offset;
};

// These values index x509_actions, so a change of order here needs the same change there.
enum {
    X_TBS, X_SIG_ALGO, X_SIGNATURE, X_SERIAL, X_TBS_SIG_ALGO, X_ISSUER, X_NOT_BEFORE, X_NOT_AFTER, X_SUBJECT, X_KEY,
    X_OID, X_PARAMS, X_NAME_SEGMENT, X_EXTENSION, X_NR_ACTS
};

// Gives an action the parameters the decoder passes: value points past the element's header and
// hdrlen allows a step back to its tag.
#define X509_ACTION(name) static int name(void* context, size_t hdrlen, unsigned char tag, const void* value, size_t vlen)

// An unknown identifier is not an error here; the action that reads it decides whether to ignore
// it or fail.
X509_ACTION(x509_note_OID) {
    x509_decode_state* ctx = (x509_decode_state*)context;
    ctx->last_oid = look_up_OID(value, vlen);
    return 0;
}

X509_ACTION(x509_note_tbs_certificate) {
    x509_decode_state* ctx = (x509_decode_state*)context;
    // The signature covers the tag and length bytes too, so the header is taken back in: hdrlen 4
    // and vlen 600 give 604 bytes.
    ctx->cert->tbs = (const u8*)value - hdrlen;
    ctx->cert->tbs_size = (unsigned)(vlen + hdrlen);
    return 0;
}

X509_ACTION(x509_note_serial) {
    x509_decode_state* ctx = (x509_decode_state*)context;
    ctx->cert->raw_serial = value;
    ctx->cert->raw_serial_size = (unsigned)vlen;
    return 0;
}

// Handles the algorithm named inside the signed body. RSA values are filled in first and replaced
// for the other families; an identifier outside the list ends the parse with -ENOPKG.
X509_ACTION(x509_note_sig_algo) {
    x509_decode_state* ctx = (x509_decode_state*)context;
    public_key_signature* sig = ctx->cert->sig;
    int oid = ctx->last_oid;
    sig->pkey_algo = "rsa";
    sig->encoding = "pkcs1";
    switch (oid) {
    case OID_sha1WithRSAEncryption: sig->hash_algo = "sha1"; break;
    case OID_sha256WithRSAEncryption: sig->hash_algo = "sha256"; break;
    case OID_sha384WithRSAEncryption: sig->hash_algo = "sha384"; break;
    case OID_sha512WithRSAEncryption: sig->hash_algo = "sha512"; break;
    case OID_sha224WithRSAEncryption: sig->hash_algo = "sha224"; break;
    case OID_id_rsassa_pkcs1_v1_5_with_sha3_256: sig->hash_algo = "sha3-256"; break;
    case OID_id_rsassa_pkcs1_v1_5_with_sha3_384: sig->hash_algo = "sha3-384"; break;
    case OID_id_rsassa_pkcs1_v1_5_with_sha3_512: sig->hash_algo = "sha3-512"; break;
    case OID_id_ecdsa_with_sha1:
    case OID_id_ecdsa_with_sha224:
    case OID_id_ecdsa_with_sha256:
    case OID_id_ecdsa_with_sha384:
    case OID_id_ecdsa_with_sha512:
    case OID_id_ecdsa_with_sha3_256:
    case OID_id_ecdsa_with_sha3_384:
    case OID_id_ecdsa_with_sha3_512: {
        static const struct {
            int oid;
            const char* hash;
        } ec[] = {{OID_id_ecdsa_with_sha1, "sha1"},         {OID_id_ecdsa_with_sha224, "sha224"},
                  {OID_id_ecdsa_with_sha256, "sha256"},     {OID_id_ecdsa_with_sha384, "sha384"},
                  {OID_id_ecdsa_with_sha512, "sha512"},     {OID_id_ecdsa_with_sha3_256, "sha3-256"},
                  {OID_id_ecdsa_with_sha3_384, "sha3-384"}, {OID_id_ecdsa_with_sha3_512, "sha3-512"}};
        for (auto& e : ec)
            if (e.oid == oid) sig->hash_algo = e.hash;
        // The identifier names the hash but no curve, so the plain name is stored;
        // pkey_verify_signature lets it match a key such as "ecdsa-nist-p256".
        sig->pkey_algo = "ecdsa";
        sig->encoding = "x962";
        break;
    }
    case OID_gost2012Signature256:
    case OID_gost2012Signature512:
        sig->pkey_algo = "ecrdsa";
        sig->encoding = "raw";
        sig->hash_algo = oid == OID_gost2012Signature256 ? "streebog256" : "streebog512";
        break;
    case OID_id_ml_dsa_44:
    case OID_id_ml_dsa_65:
    case OID_id_ml_dsa_87:
        sig->pkey_algo = oid == OID_id_ml_dsa_44 ? "mldsa44" : oid == OID_id_ml_dsa_65 ? "mldsa65" : "mldsa87";
        sig->encoding = "raw";
        sig->hash_algo = "none";
        // The algorithm takes the message itself, so x509_get_sig_params passes on the certificate
        // body instead of a digest.
        sig->algo_does_hash = true;
        break;
    default:
        return -ENOPKG;
    }
    ctx->sig_algo = oid;
    return 0;
}

X509_ACTION(x509_note_outer_sig_algo) {
    x509_decode_state* ctx = (x509_decode_state*)context;
    // The outer algorithm lies outside the signed bytes and could be altered without breaking the
    // signature, so it has to equal the one inside.
    if (ctx->last_oid != ctx->sig_algo) {
        pr_warn("X.509: signatureAlgorithm (%u) differs from tbsCertificate.signature (%u)\n", ctx->last_oid,
                ctx->sig_algo);
        return -EINVAL;
    }
    return 0;
}

X509_ACTION(x509_note_signature) {
    x509_decode_state* ctx = (x509_decode_state*)context;
    const char* algo = ctx->cert->sig->pkey_algo;
    if (!strcmp(algo, "rsa") || !strcmp(algo, "ecrdsa") || !strcmp(algo, "ecdsa") || !strncmp(algo, "mldsa", 5)) {
        // A BIT STRING starts with the count of unused bits, which must be 0 here. Dropping that
        // byte turns 257 bytes into the 256 of a 2048-bit RSA signature.
        if (vlen < 1 || *(const u8*)value != 0) return -EBADMSG;
        value = (const u8*)value + 1;
        vlen--;
    }
    ctx->cert->raw_sig = value;
    ctx->cert->raw_sig_size = (unsigned)vlen;
    return 0;
}

// Stores just position and length; the text is put together once the whole name has been read. If
// an attribute occurs twice in a name, the later one replaces the earlier.
X509_ACTION(x509_extract_name_segment) {
    x509_decode_state* ctx = (x509_decode_state*)context;
    u16 offset = (u16)((const u8*)value - ctx->data);
    switch (ctx->last_oid) {
    case OID_commonName:
        ctx->cn_size = (u8)vlen;
        ctx->cn_offset = offset;
        break;
    case OID_organizationName:
        ctx->o_size = (u8)vlen;
        ctx->o_offset = offset;
        break;
    case OID_email_address:
        ctx->email_size = (u8)vlen;
        ctx->email_offset = offset;
        break;
    default: break;
    }
    return 0;
}

// The name text of a certificate: the common name, the organisation, or
// both when the one does not already contain the other.
static int x509_name_text(x509_decode_state* ctx, char** _name) {
    // A name that is already set would be leaked if it were overwritten.
    if (*_name) return -EINVAL;
    const char* name = "";
    size_t namesize = 0;
    const char* cn = (const char*)ctx->data + ctx->cn_offset;
    const char* o = (const char*)ctx->data + ctx->o_offset;
    char* buffer;
    // A name without any of the three parts becomes an empty string, not null, so later users need
    // no special case.
    if (!ctx->cn_size && !ctx->o_size && !ctx->email_size) {
        buffer = (char*)kmalloc(1, GFP_KERNEL);
        if (!buffer) return -ENOMEM;
        buffer[0] = 0;
        goto done;
    }
    if (ctx->cn_size && ctx->o_size) {
        // The common name stands alone if it starts with the organisation, or if the first seven
        // bytes agree. "Example Trust" and "Example Root" share "Example", so the result is
        // "Example Root".
        if ((ctx->cn_size >= ctx->o_size && !memcmp(cn, o, ctx->o_size)) ||
            (ctx->cn_size >= 7 && ctx->o_size >= 7 && !memcmp(cn, o, 7))) {
            name = cn;
            namesize = ctx->cn_size;
        } else {
            // Room for the organisation, a colon, a space, the common name and the final zero:
            // "Org" and "Root CA" give "Org: Root CA" in 3 + 2 + 7 + 1 = 13 bytes.
            buffer = (char*)kmalloc(ctx->o_size + 2 + ctx->cn_size + 1, GFP_KERNEL);
            if (!buffer) return -ENOMEM;
            memcpy(buffer, o, ctx->o_size);
            buffer[ctx->o_size] = ':';
            buffer[ctx->o_size + 1] = ' ';
            memcpy(buffer + ctx->o_size + 2, cn, ctx->cn_size);
            buffer[ctx->o_size + 2 + ctx->cn_size] = 0;
            goto done;
        }
    } else if (ctx->cn_size) {
        name = cn;
        namesize = ctx->cn_size;
    } else if (ctx->o_size) {
        name = o;
        namesize = ctx->o_size;
    } else {
        // The mail address is used only when both other parts are absent.
        name = (const char*)ctx->data + ctx->email_offset;
        namesize = ctx->email_size;
    }
    buffer = (char*)kmalloc(namesize + 1, GFP_KERNEL);
    if (!buffer) return -ENOMEM;
    memcpy(buffer, name, namesize);
    buffer[namesize] = 0;
done:
    *_name = buffer;
    // The same fields serve the issuer and then the subject, so they have to start again from
    // zero.
    ctx->cn_size = ctx->o_size = ctx->email_size = 0;
    return 0;
}

X509_ACTION(x509_note_issuer) {
    x509_decode_state* ctx = (x509_decode_state*)context;
    public_key_signature* sig = ctx->cert->sig;
    ctx->cert->raw_issuer = value;
    ctx->cert->raw_issuer_size = (unsigned)vlen;
    // Slot 2 identifies the signer by issuer name alone. Slots 0 and 1 are more exact, but are
    // filled only if the certificate has an authority key identifier.
    if (!sig->auth_ids[2]) {
        asymmetric_key_id* kid = asym_id_make(value, vlen, "", 0);
        if (IS_ERR(kid)) return (int)PTR_ERR(kid);
        sig->auth_ids[2] = kid;
    }
    return x509_name_text(ctx, &ctx->cert->issuer);
}

X509_ACTION(x509_note_subject) {
    x509_decode_state* ctx = (x509_decode_state*)context;
    ctx->cert->raw_subject = value;
    ctx->cert->raw_subject_size = (unsigned)vlen;
    // Set once the subject has been read; from here to the key bits, x509_note_params records what
    // it sees.
    ctx->subject_seen = true;
    return x509_name_text(ctx, &ctx->cert->subject);
}

X509_ACTION(x509_note_params) {
    x509_decode_state* ctx = (x509_decode_state*)context;
    // The grammar uses the same algorithm rule three times: in the signed body, for the public key
    // and after the body. Only the middle one describes the key.
    if (!ctx->subject_seen || ctx->key_seen) return 0;
    // The header is kept because the curve check below reads the tag and length.
    ctx->params = (const u8*)value - hdrlen;
    ctx->params_size = vlen + hdrlen;
    return 0;
}

// Runs at the key's BIT STRING. last_oid still holds the key algorithm, since the parameters after
// it are matched without updating that field, even when they are an identifier themselves.
X509_ACTION(x509_extract_key_data) {
    x509_decode_state* ctx = (x509_decode_state*)context;
    public_key_record* pub = ctx->cert->pub;
    ctx->key_algo = ctx->last_oid;
    ctx->key_seen = true;
    switch (ctx->last_oid) {
    case OID_rsaEncryption: pub->pkey_algo = "rsa"; break;
    case OID_gost2012PKey256:
    case OID_gost2012PKey512: pub->pkey_algo = "ecrdsa"; break;
    case OID_id_ml_dsa_44: pub->pkey_algo = "mldsa44"; break;
    case OID_id_ml_dsa_65: pub->pkey_algo = "mldsa65"; break;
    case OID_id_ml_dsa_87: pub->pkey_algo = "mldsa87"; break;
    case OID_id_ecPublicKey: {
        const u8* p = (const u8*)ctx->params;
        // The parameters must be exactly one identifier with a one-byte length. For P-256 they
        // take 10 bytes, so p[1] must be 8, and the lookup gets the 8 bytes from p + 2.
        if (!p || ctx->params_size < 2 || p[0] != ASN1_OID || p[1] != ctx->params_size - 2) return -EBADMSG;
        switch (look_up_OID(p + 2, ctx->params_size - 2)) {
        case OID_id_ansip192r1: pub->pkey_algo = "ecdsa-nist-p192"; break;
        case OID_id_prime256v1: pub->pkey_algo = "ecdsa-nist-p256"; break;
        case OID_id_secp384r1: pub->pkey_algo = "ecdsa-nist-p384"; break;
        case OID_id_secp521r1: pub->pkey_algo = "ecdsa-nist-p521"; break;
        default: return -ENOPKG;
        }
        break;
    }
    default: return -ENOPKG;
    }
    // As with the signature, the leading count of unused bits must be 0 and is not part of the
    // key.
    if (vlen < 1 || *(const u8*)value != 0) return -EBADMSG;
    ctx->key = (const u8*)value + 1;
    ctx->key_size = vlen - 1;
    return 0;
}

X509_ACTION(x509_process_extension) {
    x509_decode_state* ctx = (x509_decode_state*)context;
    const u8* v = (const u8*)value;
    switch (ctx->last_oid) {
    case OID_subjectKeyIdentifier: {
        // A second subject key identifier is refused, which also keeps the first one from being
        // leaked.
        if (ctx->cert->skid || vlen < 3) return -EBADMSG;
        // The value is an OCTET STRING inside the extension's own one. A 20-byte identifier gives
        // vlen 22 and v[1] 20.
        if (v[0] != ASN1_OTS || v[1] != vlen - 2) return -EBADMSG;
        ctx->cert->raw_skid = v + 2;
        ctx->cert->raw_skid_size = (unsigned)(vlen - 2);
        asymmetric_key_id* kid = asym_id_make(v + 2, vlen - 2, "", 0);
        if (IS_ERR(kid)) return (int)PTR_ERR(kid);
        ctx->cert->skid = kid;
        return 0;
    }
    case OID_keyUsage:
        // v[1] is the length, v[2] the number of unused bits, at most 7, and v[3] the first byte
        // of flags.
        if (vlen < 4 || v[0] != ASN1_BTS || v[2] > 7) return -EBADMSG;
        if (v[3] & 0x80) ctx->cert->pub->key_eflags |= 1ul << KEY_EFLAG_DIGITALSIG;
        // Certificate signing is bit 5 counted from the top, thus mask 0x04. With one flag byte it
        // exists only if at most two bits are unused; with two, the first byte is full. The bytes
        // 03 02 01 06 pass: length 2, one unused bit, and 0x06 contains 0x04.
        if (((v[1] == 2 && v[2] <= 2) || (v[1] == 3 && vlen > 4)) && (v[3] & 0x04))
            ctx->cert->pub->key_eflags |= 1ul << KEY_EFLAG_KEYCERTSIGN;
        return 0;
    case OID_authorityKeyIdentifier:
        ctx->raw_akid = v;
        ctx->raw_akid_size = vlen;
        return 0;
    case OID_basicConstraints:
        if (vlen < 2 || v[0] != (ASN1_CONS_BIT | ASN1_SEQ) || v[1] != vlen - 2) return -EBADMSG;
        if (vlen == 2) return 0;  // not a certificate authority
        // The shortest authority certificate is 30 03 01 01 ff, five bytes. More may follow, such
        // as a path length, but a first element other than a true boolean is malformed.
        if (vlen < 5 || v[2] != ASN1_BOOL || v[3] != 1 || v[4] != 0xff) return -EBADMSG;
        ctx->cert->pub->key_eflags |= 1ul << KEY_EFLAG_CA;
        return 0;
    default: return 0;
    }
}

static int x509_note_time(x509_decode_state* ctx, s64* t, size_t hdrlen, unsigned char tag, const void* value,
                          size_t vlen) {
    return x509_time_decode(t, hdrlen, tag, (const unsigned char*)value, vlen);
}
X509_ACTION(x509_note_not_before) {
    x509_decode_state* ctx = (x509_decode_state*)context;
    return x509_note_time(ctx, &ctx->cert->valid_from, hdrlen, tag, value, vlen);
}
X509_ACTION(x509_note_not_after) {
    x509_decode_state* ctx = (x509_decode_state*)context;
    return x509_note_time(ctx, &ctx->cert->valid_to, hdrlen, tag, value, vlen);
}

// The position of each function must match its X_ value, because the grammar refers to actions by
// number.
static const asn1_action_t x509_actions[X_NR_ACTS] = {
    x509_note_tbs_certificate, x509_note_outer_sig_algo, x509_note_signature,   x509_note_serial,
    x509_note_sig_algo,        x509_note_issuer,         x509_note_not_before,  x509_note_not_after,
    x509_note_subject,         x509_extract_key_data,    x509_note_OID,         x509_note_params,
    x509_extract_name_segment, x509_process_extension,
};

// Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signature BIT STRING }
// TBSCertificate ::= SEQUENCE { [0] version OPTIONAL, serial INTEGER, signature
//   AlgorithmIdentifier, issuer Name, validity SEQUENCE { Time, Time }, subject
//   Name, SEQUENCE { AlgorithmIdentifier, BIT STRING }, [1] OPTIONAL, [2]
//   OPTIONAL, [3] SEQUENCE OF Extension OPTIONAL }
// Name ::= SEQUENCE OF SET OF SEQUENCE { OBJECT IDENTIFIER, ANY }
// Extension ::= SEQUENCE { OBJECT IDENTIFIER, BOOLEAN OPTIONAL, OCTET STRING }
static const unsigned char x509_machine[] = {
    /*   0 */ ASN1_OP_MATCH, 0x30,
    /*   2 */ ASN1_OP_MATCH_JUMP, 0x30, 17,
    /*   5 */ ASN1_OP_ACT, X_TBS,
    /*   7 */ ASN1_OP_MATCH_JUMP, 0x30, 63,
    /*  10 */ ASN1_OP_ACT, X_SIG_ALGO,
    /*  12 */ ASN1_OP_MATCH_ACT, ASN1_BTS, X_SIGNATURE,
    /*  15 */ ASN1_OP_END_SEQ,
    /*  16 */ ASN1_OP_COMPLETE,
    // TBSCertificate
    /*  17 */ ASN1_OP_MATCH_JUMP_OR_SKIP, 0xa0, 70,
    /*  20 */ ASN1_OP_MATCH_ACT, ASN1_INT, X_SERIAL,
    /*  23 */ ASN1_OP_MATCH_JUMP, 0x30, 63,
    /*  26 */ ASN1_OP_ACT, X_TBS_SIG_ALGO,
    /*  28 */ ASN1_OP_MATCH_JUMP, 0x30, 74,
    /*  31 */ ASN1_OP_ACT, X_ISSUER,
    /*  33 */ ASN1_OP_MATCH, 0x30,
    /*  35 */ ASN1_OP_MATCH_ANY_ACT, X_NOT_BEFORE,
    /*  37 */ ASN1_OP_MATCH_ANY_ACT, X_NOT_AFTER,
    /*  39 */ ASN1_OP_END_SEQ,
    /*  40 */ ASN1_OP_MATCH_JUMP, 0x30, 74,
    /*  43 */ ASN1_OP_ACT, X_SUBJECT,
    /*  45 */ ASN1_OP_MATCH, 0x30,
    /*  47 */ ASN1_OP_MATCH_JUMP, 0x30, 63,
    /*  50 */ ASN1_OP_MATCH_ACT, ASN1_BTS, X_KEY,
    /*  53 */ ASN1_OP_END_SEQ,
    /*  54 */ ASN1_OP_MATCH_OR_SKIP, 0x81,
    /*  56 */ ASN1_OP_MATCH_OR_SKIP, 0x82,
    /*  58 */ ASN1_OP_MATCH_JUMP_OR_SKIP, 0xa3, 89,
    /*  61 */ ASN1_OP_END_SEQ,
    /*  62 */ ASN1_OP_RETURN,
    // AlgorithmIdentifier
    /*  63 */ ASN1_OP_MATCH_ACT, ASN1_OID, X_OID,
    /*  66 */ ASN1_OP_MATCH_ANY_ACT_OR_SKIP, X_PARAMS,
    /*  68 */ ASN1_OP_END_SEQ,
    /*  69 */ ASN1_OP_RETURN,
    // [0] version
    /*  70 */ ASN1_OP_MATCH, ASN1_INT,
    /*  72 */ ASN1_OP_END_SEQ,
    /*  73 */ ASN1_OP_RETURN,
    // Name
    /*  74 */ ASN1_OP_MATCH, 0x31,
    /*  76 */ ASN1_OP_MATCH, 0x30,
    /*  78 */ ASN1_OP_MATCH_ACT, ASN1_OID, X_OID,
    /*  81 */ ASN1_OP_MATCH_ANY_ACT, X_NAME_SEGMENT,
    /*  83 */ ASN1_OP_END_SEQ,
    /*  84 */ ASN1_OP_END_SET_OF, 76,
    /*  86 */ ASN1_OP_END_SEQ_OF, 74,
    /*  88 */ ASN1_OP_RETURN,
    // [3] Extensions
    /*  89 */ ASN1_OP_MATCH, 0x30,
    /*  91 */ ASN1_OP_MATCH, 0x30,
    /*  93 */ ASN1_OP_MATCH_ACT, ASN1_OID, X_OID,
    /*  96 */ ASN1_OP_MATCH_OR_SKIP, ASN1_BOOL,
    /*  98 */ ASN1_OP_MATCH_ACT, ASN1_OTS, X_EXTENSION,
    /* 101 */ ASN1_OP_END_SEQ,
    /* 102 */ ASN1_OP_END_SEQ_OF, 91,
    /* 104 */ ASN1_OP_END_SEQ,
    /* 105 */ ASN1_OP_RETURN,
};
// Jump targets in the grammar are byte offsets, shown in its margin. Adding or removing an
// operation moves those behind it, so the targets need changing too; this check catches a changed
// length but not a wrong target.
static_assert(sizeof(x509_machine) == 106);
static const asn1_grammar x509_grammar = {x509_machine, sizeof(x509_machine), x509_actions};

// ---- AuthorityKeyIdentifier ----

enum { K_KID, K_SERIAL, K_ISSUER, K_NR_ACTS };

// Slot 1 holds the signer's key identifier, built in the same way as a certificate's skid so that
// the two can be compared.
X509_ACTION(x509_akid_note_kid) {
    x509_decode_state* ctx = (x509_decode_state*)context;
    public_key_signature* sig = ctx->cert->sig;
    if (sig->auth_ids[1]) return 0;
    asymmetric_key_id* kid = asym_id_make(value, vlen, "", 0);
    if (IS_ERR(kid)) return (int)PTR_ERR(kid);
    sig->auth_ids[1] = kid;
    return 0;
}

// Keeps the issuer for the serial action. The grammar places the names before the serial, so it is
// known by the time it is needed.
X509_ACTION(x509_akid_note_name) {
    x509_decode_state* ctx = (x509_decode_state*)context;
    ctx->akid_raw_issuer = value;
    ctx->akid_raw_issuer_size = vlen;
    return 0;
}

X509_ACTION(x509_akid_note_serial) {
    x509_decode_state* ctx = (x509_decode_state*)context;
    public_key_signature* sig = ctx->cert->sig;
    // A serial number is unique only within one issuer, so without the issuer's name it is dropped
    // and slot 0 stays empty.
    if (!ctx->akid_raw_issuer || sig->auth_ids[0]) return 0;
    // Serial first, then issuer, the same order as x509_parse_der uses for cert->id; a different
    // order would keep the two from matching.
    asymmetric_key_id* kid = asym_id_make(value, vlen, ctx->akid_raw_issuer, ctx->akid_raw_issuer_size);
    if (IS_ERR(kid)) return (int)PTR_ERR(kid);
    sig->auth_ids[0] = kid;
    return 0;
}

// Ordered by the K_ values, where the serial comes before the issuer, not by the order of
// decoding.
static const asn1_action_t akid_actions[K_NR_ACTS] = {x509_akid_note_kid, x509_akid_note_serial, x509_akid_note_name};

// AuthorityKeyIdentifier ::= SEQUENCE { [0] keyIdentifier OPTIONAL, [1]
//   GeneralNames OPTIONAL, [2] serial OPTIONAL }; of the general names only
// the directory name [4] is taken.
static const unsigned char akid_machine[] = {
    /*   0 */ ASN1_OP_MATCH, 0x30,
    /*   2 */ ASN1_OP_MATCH_ACT_OR_SKIP, 0x80, K_KID,
    /*   5 */ ASN1_OP_MATCH_JUMP_OR_SKIP, 0xa1, 13,
    /*   8 */ ASN1_OP_MATCH_ACT_OR_SKIP, 0x82, K_SERIAL,
    /*  11 */ ASN1_OP_END_SEQ,
    /*  12 */ ASN1_OP_COMPLETE,
    /*  13 */ ASN1_OP_MATCH_JUMP_OR_SKIP, 0xa4, 20,
    /*  16 */ ASN1_OP_COND_MATCH_ANY,
    /*  17 */ ASN1_OP_END_SEQ_OF, 13,
    /*  19 */ ASN1_OP_RETURN,
    /*  20 */ ASN1_OP_MATCH_ANY_ACT, K_ISSUER,
    /*  22 */ ASN1_OP_END_SEQ,
    /*  23 */ ASN1_OP_RETURN,
};
static_assert(sizeof(akid_machine) == 24);
static const asn1_grammar akid_grammar = {akid_machine, sizeof(akid_machine), akid_actions};

// ---- times ----

int x509_time_decode(s64* t, size_t hdrlen, unsigned char tag, const unsigned char* value, size_t vlen) {
    // February's 29 is replaced below once the year is known.
    static const unsigned char month_lengths[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const unsigned char* p = value;
    // Reads two digits and moves on without checking the end; the exact length tests below
    // guarantee the bytes are there.
    auto dec2bin = [&](unsigned& out) -> bool {
        if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9') return false;
        out = (unsigned)(p[0] - '0') * 10 + (unsigned)(p[1] - '0');
        p += 2;
        return true;
    };
    unsigned year, mon, day, hour, min, sec, hi;
    if (tag == ASN1_UNITIM) {
        // Two digits each for year, month, day, hour, minute and second, and a final Z, make 13
        // characters.
        if (vlen != 13) return -EBADMSG;
        if (!dec2bin(year)) return -EBADMSG;
        // Two-digit years cover 1950 to 2049: 49 becomes 2049 and 50 becomes 1950.
        year += year >= 50 ? 1900 : 2000;
    } else if (tag == ASN1_GENTIM) {
        if (vlen != 15) return -EBADMSG;
        if (!dec2bin(hi) || !dec2bin(year)) return -EBADMSG;
        year += hi * 100;
        // Dates in this range must use the two-digit form, so the same moment does not have two
        // accepted encodings.
        if (year >= 1950 && year <= 2049) return -EBADMSG;
    } else {
        return -EBADMSG;
    }
    if (!dec2bin(mon) || !dec2bin(day) || !dec2bin(hour) || !dec2bin(min) || !dec2bin(sec)) return -EBADMSG;
    if (*p != 'Z') return -EBADMSG;
    // Years before 1970 are refused, even those the two-digit form can express. The month is
    // checked here because it indexes the table next.
    if (year < 1970 || mon < 1 || mon > 12) return -EBADMSG;
    unsigned mon_len = month_lengths[mon - 1];
    if (mon == 2) {
        // 2000 is a leap year because 400 divides it; 2100 is not, because 100 does and 400 does
        // not.
        bool leap = (year % 4 == 0) && (year % 100 != 0 || year % 400 == 0);
        mon_len = leap ? 29 : 28;
    }
    // Hour 24 and second 60 are let through, which allows midnight at the end of a day and leap
    // seconds.
    if (day < 1 || day > mon_len || hour > 24 || min > 59 || sec > 60) return -EBADMSG;
    *t = mktime64(year, mon, day, hour, min, sec);
    return 0;
}

// ---- the certificate ----

void x509_release(x509_certificate_record* cert) {
    // x509_parse_der may come here with null or a partly filled record; fields not yet set are
    // null from kzalloc and harmless to free.
    if (!cert) return;
    pkey_free(cert->pub);
    pkey_signature_free(cert->sig);
    kfree(cert->issuer);
    kfree(cert->subject);
    kfree(cert->id);
    kfree(cert->skid);
    kfree(cert);
}

// Prepares cert->sig for verification: a copy of the signature, and either the digest of the body
// or the body itself. On failure, what was allocated stays in the record for x509_release.
int x509_get_sig_params(x509_certificate_record* cert) {
    public_key_signature* sig = cert->sig;
    sig->s = (u8*)kmemdup(cert->raw_sig, cert->raw_sig_size, GFP_KERNEL);
    if (!sig->s) return -ENOMEM;
    sig->s_size = cert->raw_sig_size;
    if (sig->algo_does_hash) {
        // Borrowed from the caller's certificate data. m_free stays false, so releasing the
        // signature leaves it alone.
        sig->m = (u8*)cert->tbs;
        sig->m_size = cert->tbs_size;
        return 0;
    }
    crypto_shash* tfm = crypto_alloc_shash(sig->hash_algo, 0, 0);
    if (IS_ERR(tfm)) {
        // A hash the kernel does not have is no parse error: the certificate is still returned,
        // marked so that the self-signature check does not try to verify it.
        if (PTR_ERR(tfm) == -ENOENT) {
            cert->unsupported_sig = true;
            return 0;
        }
        return (int)PTR_ERR(tfm);
    }
    // The descriptor is followed by working state whose size depends on the hash, so the size is
    // found at run time.
    unsigned desc_size = crypto_shash_descsize(tfm) + sizeof(shash_descriptor) + CRYPTO_MINALIGN;
    sig->m_size = crypto_shash_digestsize(tfm);
    // Preset so that failure of either allocation below falls through to the common exit with the
    // right error.
    int ret = -ENOMEM;
    sig->m = (u8*)kmalloc(sig->m_size, GFP_KERNEL);
    if (sig->m) {
        // Set as soon as the buffer exists, so it is freed later even if hashing fails.
        sig->m_free = true;
        shash_descriptor* desc = (shash_descriptor*)kzalloc(desc_size, GFP_KERNEL);
        if (desc) {
            desc->tfm = tfm;
            ret = crypto_shash_digest(desc, (const u8*)cert->tbs, cert->tbs_size, sig->m);
            kfree(desc);
        }
    }
    crypto_free_shash(tfm);
    return ret;
}

// Returning 0 does not mean self-signed; that is told by cert->self_signed. A negative result
// means that the certificate claims to be its own issuer but contradicts itself or fails
// verification.
int x509_check_for_self_signed(x509_certificate_record* cert) {
    public_key_signature* sig = cert->sig;
    if (cert->raw_subject_size != cert->raw_issuer_size ||
        memcmp(cert->raw_subject, cert->raw_issuer, cert->raw_issuer_size) != 0)
        return 0;
    // Equal names are not enough if the certificate also identifies its signer: a compares the key
    // identifiers, b the serial and issuer pairs.
    if (sig->auth_ids[0] || sig->auth_ids[1]) {
        bool a = asym_id_equal(cert->skid, sig->auth_ids[1]);
        bool b = asym_id_equal(cert->id, sig->auth_ids[0]);
        if (!a && !b) return 0;
        // If both identifiers are given, both must match. A matching key identifier with a
        // different serial is a contradiction and is rejected; with no serial given, the one match
        // is enough.
        if (((a && !b) || (b && !a)) && sig->auth_ids[0] && sig->auth_ids[1]) return -EKEYREJECTED;
    }
    if (cert->unsupported_sig) return 0;
    int ret = pkey_verify_signature(cert->pub, cert->sig);
    if (ret < 0) {
        // A key algorithm that is not available leaves the question open, so the certificate is
        // kept but not marked self-signed.
        if (ret == -ENOPKG) {
            cert->unsupported_sig = true;
            return 0;
        }
        return ret;
    }
    cert->self_signed = true;
    return 0;
}

// Returns a record to be released with x509_release, or an ERR_PTR but not null. The data must
// outlive the record's raw_ fields.
x509_certificate_record* x509_parse_der(const void* data, size_t datalen) {
    x509_certificate_record* cert = (x509_certificate_record*)kzalloc(sizeof(*cert), GFP_KERNEL);
    x509_decode_state* ctx = (x509_decode_state*)kzalloc(sizeof(*ctx), GFP_KERNEL);
    long ret = -ENOMEM;
    if (!cert || !ctx) goto error;
    cert->pub = (public_key_record*)kzalloc(sizeof(public_key_record), GFP_KERNEL);
    cert->sig = (public_key_signature*)kzalloc(sizeof(public_key_signature), GFP_KERNEL);
    if (!cert->pub || !cert->sig) goto error;
    ctx->cert = cert;
    ctx->data = (const u8*)data;
    ret = asn1_ber_decoder(&x509_grammar, ctx, (const u8*)data, datalen);
    if (ret < 0) goto error;
    // Must follow the main pass, which finds the extension. Its actions fill signer slots 0 and 1,
    // which the self-signature check reads.
    if (ctx->raw_akid) {
        ret = asn1_ber_decoder(&akid_grammar, ctx, (const u8*)ctx->raw_akid, ctx->raw_akid_size);
        if (ret < 0) {
            pr_warn("X.509: Couldn't decode AuthKeyIdentifier\n");
            goto error;
        }
    }
    ret = -ENOMEM;
    // The key and its parameters are copied, so the public key does not depend on the caller's
    // buffer.
    cert->pub->key = kmemdup(ctx->key, ctx->key_size, GFP_KERNEL);
    if (!cert->pub->key) goto error;
    cert->pub->keylen = (u32)ctx->key_size;
    if (ctx->params_size) {
        cert->pub->params = kmemdup(ctx->params, ctx->params_size, GFP_KERNEL);
        if (!cert->pub->params) goto error;
        cert->pub->paramlen = (u32)ctx->params_size;
    }
    cert->pub->algo = ctx->key_algo;
    ret = x509_get_sig_params(cert);
    if (ret < 0) goto error;
    {
        // Issuer and serial together identify the certificate. This has to be set before the
        // self-signature check, which compares it with signer slot 0.
        asymmetric_key_id* kid =
            asym_id_make(cert->raw_serial, cert->raw_serial_size, cert->raw_issuer, cert->raw_issuer_size);
        if (IS_ERR(kid)) {
            ret = PTR_ERR(kid);
            goto error;
        }
        cert->id = kid;
    }
    ret = x509_check_for_self_signed(cert);
    if (ret < 0) goto error;
    kfree(ctx);
    return cert;
error:
    // The decode state owns none of the memory it points to, so a plain kfree is enough; what the
    // actions allocated hangs off cert and goes with x509_release.
    kfree(ctx);
    x509_release(cert);
    return (x509_certificate_record*)ERR_PTR(ret);
}
EXPORT_SYMBOL(x509_parse_der);
