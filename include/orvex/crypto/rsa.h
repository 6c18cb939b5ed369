// RSA keys as the key parser sees them, and the PKCS#1 templates.
#pragma once

#include <orvex/types.h>

struct crypto_template_record;

// Pointers into DER key bytes, one per component, with their lengths.
struct rsa_key_fields {
    const u8 *n, *e, *d, *p, *q, *dp, *dq, *qinv;
    size_t n_sz, e_sz, d_sz, p_sz, q_sz, dp_sz, dq_sz, qinv_sz;
};

int rsa_decode_public_key(rsa_key_fields* key, const void* data, unsigned len);
int rsa_decode_private_key(rsa_key_fields* key, const void* data, unsigned len);

// DER DigestInfo prefixes by hash name; the last byte is the digest length.
struct rsa_hash_prefix {
    const char* name;
    const u8* data;
    unsigned size;
};
const rsa_hash_prefix* rsa_lookup_hash_prefix(const char* name);

extern crypto_template_record rsa_pkcs1pad_tmpl;
extern crypto_template_record rsa_pkcs1_tmpl;
