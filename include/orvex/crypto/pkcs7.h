// PKCS#7 / CMS signed messages: parsing, signature checks and trust.
#pragma once

#include <orvex/crypto/public_key.h>

// Holds a parsed PKCS#7 message and declares the steps from raw bytes to a trust decision.
// pkcs7_parse yields a message record that heads two certificate lists and a list of these signer
// records. The attach, content, check and trust calls work on that record until pkcs7_release.
// verify_pkcs7_message takes a record already parsed, verify_pkcs7_signature the raw message
// bytes.
struct pkcs7_signer_info {
    pkcs7_signer_info* next;
    x509_certificate_record* signer;
    unsigned index;
    bool unsupported_crypto;
    const void* msgdigest;
    unsigned msgdigest_len;
    const void* authattrs;
    unsigned authattrs_len;
    unsigned long aa_set;
    s64 signing_time;
    public_key_signature* sig;
};
// Single bits, so one aa_set word can record several attributes: the first three together give
// 0x7.
#define PKCS7_AA_CONTENT_TYPE 0x1ul
#define PKCS7_AA_SIGNING_TIME 0x2ul
#define PKCS7_AA_MESSAGE_DIGEST 0x4ul
#define PKCS7_AA_SMIME_CAPS 0x8ul
#define PKCS7_AA_MS_OPUS_INFO 0x10ul
#define PKCS7_AA_MS_STATEMENT_TYPE 0x20ul

struct pkcs7_message_record {
    x509_certificate_record* certs;
    x509_certificate_record* crl;
    pkcs7_signer_info* signed_infos;
    u8 version;
    bool have_authattrs;
    int data_type;
    const void* data;
    size_t data_len;
    size_t data_hdrlen;
};

// The values jump from 2 to 5: a table indexed by them needs seven slots although there are five
// names.
enum key_being_used_for {
    VERIFYING_MODULE_SIGNATURE = 0,
    VERIFYING_FIRMWARE_SIGNATURE = 1,
    VERIFYING_KEXEC_PE_SIGNATURE = 2,
    VERIFYING_UNSPECIFIED_SIGNATURE = 5,
    VERIFYING_UNSPECIFIED_SIGNATURE_2 = 6,
};

pkcs7_message_record* pkcs7_parse(const void* data, size_t datalen);
void pkcs7_release(pkcs7_message_record* pkcs7);
int pkcs7_attach_data(pkcs7_message_record* pkcs7, const void* data, size_t datalen);
int pkcs7_content(const pkcs7_message_record* pkcs7, const void** data, size_t* len, size_t* hdrlen);
int pkcs7_check(pkcs7_message_record* pkcs7, int usage);
int pkcs7_trust(pkcs7_message_record* pkcs7, key_record* trust_keyring);

// Small integers cast to pointers, not real keyrings: compare trusted_keys with both before
// dereferencing it.
#define VERIFY_USE_SECONDARY_KEYRING ((key_record*)1ul)
#define VERIFY_USE_PLATFORM_KEYRING ((key_record*)2ul)
int verify_pkcs7_message(const void* data, size_t len, pkcs7_message_record* pkcs7, key_record* trusted_keys,
                         int usage, int (*view_content)(void* ctx, const void* data, size_t len, size_t asn1hdrlen),
                         void* ctx);
int verify_pkcs7_signature(const void* data, size_t len, const void* raw_pkcs7, size_t pkcs7_len,
                           key_record* trusted_keys, int usage,
                           int (*view_content)(void* ctx, const void* data, size_t len, size_t asn1hdrlen),
                           void* ctx);
