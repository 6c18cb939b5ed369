// Asymmetric keys: key identifiers, the public-key data and signatures that
// the "public_key" subtype works on, the key parsers of the "asymmetric"
// key type, X.509 certificate records and the trust checks of keyrings.
#pragma once

#include <orvex/key.h>
#include <orvex/list.h>
#include <orvex/types.h>

// Describes asymmetric keys and ties them to the generic key type through four payload words.
// Parsers, linked in a list, turn a key_preparsed blob into a key, and the subtype stored in the
// payload supplies the operations on it. Identifiers connect the parts: signatures carry up to
// three, asym_find_key searches a keyring by three, and the restrict functions judge a new key
// against a trusted one. X.509 records bring a public key, a signature and identifiers together
// for one certificate.
struct module;
struct seq_file;

// The bytes follow len in the same allocation and sizeof leaves them out: an id of 20 bytes takes
// 2 + 20 = 22. Assigning one struct to another copies no data bytes.
struct asymmetric_key_id {
    u16 len;
    u8 data[];
};

struct asymmetric_key_ids {
    asymmetric_key_id* id[3];
};

struct public_key_record {
    void* key;
    u32 keylen;
    int algo;  // the key algorithm's OID number
    void* params;
    u32 paramlen;
    bool key_is_private;
    const char* id_type;
    const char* pkey_algo;
    unsigned long key_eflags;
};
// Bit numbers for key_eflags, not masks: CA is 0, which as a mask would match nothing. CA with
// KEYCERTSIGN is (1 << 0) | (1 << 2) = 0x5.
#define KEY_EFLAG_CA 0
#define KEY_EFLAG_DIGITALSIG 1
#define KEY_EFLAG_KEYCERTSIGN 2

struct public_key_signature {
    asymmetric_key_id* auth_ids[3];
    u8* s;
    u8* m;
    u32 s_size;
    u32 m_size;
    bool m_free;
    bool algo_does_hash;
    const char* pkey_algo;
    const char* hash_algo;
    const char* encoding;
};

struct asymmetric_key_subtype {
    module* owner;
    const char* name;
    u16 name_len;
    void (*describe)(const key_record* key, seq_file* m);
    void (*destroy)(void* payload_crypto, void* payload_auth);
    int (*query)(const kernel_pkey_params* params, kernel_pkey_query* info);
    int (*eds_op)(kernel_pkey_params* params, const void* in, void* out);
    int (*verify_signature)(const key_record* key, const public_key_signature* sig);
};

struct asymmetric_key_parser {
    // The list node is embedded, so a registered parser must stay at its address while it is
    // linked.
    list_head link;
    module* owner;
    const char* name;
    int (*parse)(key_preparsed* prep);
};

// Payload words of an "asymmetric" key.
enum asymmetric_payload_bits { asym_crypto, asym_subtype, asym_key_ids, asym_auth };

extern key_type_record key_type_asymmetric;
extern asymmetric_key_subtype public_key_subtype;

// Reads payload word 1 and casts it unchecked, so it is valid only for keys of the asymmetric
// type.
static inline const asymmetric_key_subtype* asymmetric_key_subtype_of(const key_record* key) {
    return (const asymmetric_key_subtype*)key->payload.data[asym_subtype];
}
static inline const asymmetric_key_ids* asymmetric_key_ids_of(const key_record* key) {
    return (const asymmetric_key_ids*)key->payload.data[asym_key_ids];
}

// Lengths come in as size_t but the id's len is a u16, so a total above 65535 cannot be recorded.
asymmetric_key_id* asym_id_make(const void* val_1, size_t len_1, const void* val_2, size_t len_2);
bool asym_id_equal(const asymmetric_key_id* a, const asymmetric_key_id* b);
bool asym_id_tail_equal(const asymmetric_key_id* a, const asymmetric_key_id* b);
asymmetric_key_id* asym_id_from_hex(const char* id);
int asym_register_parser(asymmetric_key_parser* parser);
key_record* asym_find_key(key_record* keyring, const asymmetric_key_id* id_0, const asymmetric_key_id* id_1,
                          const asymmetric_key_id* id_2, bool partial);
int asym_key_verify(const key_record* key, const public_key_signature* sig);
int asym_restrict_key_or_keyring(key_record* dest_keyring, const key_type_record* type, const key_payload* payload,
                                 key_record* trusted);
int asym_restrict_key_or_keyring_chain(key_record* dest_keyring, const key_type_record* type,
                                       const key_payload* payload, key_record* trusted);

// Boot-time trust settings ("ca_keys=").
extern asymmetric_key_id* ca_keys_id;
extern bool ca_keys_builtin_only;

// The public-key subtype.
int pkey_choose_algorithm(const public_key_record* pkey, const char* encoding, const char* hash_algo, char* alg_name,
                          bool* sig, int op);
int pkey_verify_signature(const public_key_record* pkey, const public_key_signature* sig);
void pkey_signature_free(public_key_signature* sig);
void pkey_free(public_key_record* key);

// ---- X.509 ----
struct x509_certificate_record {
    // next and signer have the same type but are separate relations; a record reachable through
    // both must be released along only one.
    x509_certificate_record* next;
    x509_certificate_record* signer;
    public_key_record* pub;
    public_key_signature* sig;
    char* issuer;
    char* subject;
    asymmetric_key_id* id;
    asymmetric_key_id* skid;
    s64 valid_from;
    s64 valid_to;
    const void* tbs;
    unsigned tbs_size;
    // Two 4-byte sizes meet here between pointers, which avoids padding on a 64-bit build; the
    // size therefore comes before its pointer in some pairs and after it in others.
    unsigned raw_sig_size;
    const void* raw_sig;
    const void* raw_serial;
    unsigned raw_serial_size;
    unsigned raw_issuer_size;
    const void* raw_issuer;
    const void* raw_subject;
    unsigned raw_subject_size;
    unsigned raw_skid_size;
    const void* raw_skid;
    unsigned index;
    bool seen;
    bool verified;
    bool self_signed;
    bool unsupported_sig;
};

x509_certificate_record* x509_parse_der(const void* data, size_t datalen);
void x509_release(x509_certificate_record* cert);
// The tag matters because X.509 writes dates in two forms: in UTCTime a two-digit year 49 means
// 2049 and 50 means 1950, while GeneralizedTime has four digits.
int x509_time_decode(s64* t, size_t hdrlen, unsigned char tag, const unsigned char* value, size_t vlen);
int x509_load_certificate_list(const u8 cert_list[], unsigned long list_size, key_record* keyring);
int x509_get_sig_params(x509_certificate_record* cert);
int x509_check_for_self_signed(x509_certificate_record* cert);
