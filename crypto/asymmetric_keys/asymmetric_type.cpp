// The "asymmetric" key type: key identifiers, the parser registry, the
// "id:", "ex:" and "dn:" search criteria, signing-key lookup, the
// "key_or_keyring" link restrictions, "ca_keys=" and the dispatch of the
// public-key operations to the key's subtype.
#include <orvex/bug.h>
#include <orvex/crypto/public_key.h>
#include <orvex/ctype.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kstrtox.h>
#include <orvex/module.h>
#include <orvex/moduleparam.h>
#include <orvex/printk.h>
#include <orvex/rwsem.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/string_helpers.h>

#include "system_keyring.h"

// Handles cryptographic keys that are found by identifier rather than by name. A payload blob is
// offered to the registered parsers under a shared rwsem, and the resulting key carries a subtype
// whose callbacks do the actual public-key work. Identifiers travel as hex text: asym_find_key
// writes a prefixed criterion, the keyring search hands it to the match preparse hook, and that
// turns it back into bytes for the compare functions. The link restrictions build on the same
// lookup to find the signer of a key being linked, then verify that key's signature with it.
static LIST_HEAD(asymmetric_key_parsers);
// Readers hold this while a parser runs, writers while the list changes, so the list cannot change
// under a parse in progress.
static DECLARE_RWSEM(asymmetric_key_parsers_sem);

asymmetric_key_id* ca_keys_id;
bool ca_keys_builtin_only;

// ---- identifiers ----

asymmetric_key_id* asym_id_make(const void* val_1, size_t len_1, const void* val_2, size_t len_2) {
    // The two parts are stored back to back in one allocation: parts of 3 and 5 bytes give len 8,
    // with the second part at offset 3. The caller owns the result and frees it with kfree.
    size_t len;
    if (__builtin_add_overflow(len_1, len_2, &len) || len >= 0xfffffffeu) return (asymmetric_key_id*)ERR_PTR(-EOVERFLOW);
    asymmetric_key_id* kid = (asymmetric_key_id*)kmalloc(sizeof(*kid) + len, GFP_KERNEL);
    if (!kid) return (asymmetric_key_id*)ERR_PTR(-ENOMEM);
    kid->len = (u16)len;
    // A part of length 0 is skipped, so its pointer may be null; memcpy must not be given a null
    // pointer even for zero bytes.
    if (len_1) memcpy(kid->data, val_1, len_1);
    if (len_2) memcpy(kid->data + len_1, val_2, len_2);
    return kid;
}
EXPORT_SYMBOL(asym_id_make);

bool asym_id_equal(const asymmetric_key_id* a, const asymmetric_key_id* b) {
    // A missing identifier equals nothing, not even another missing one. The signer checks in
    // asym_restrict_check pass possibly null identifiers and rely on this.
    if (!a || !b || a->len != b->len) return false;
    return !memcmp(a->data, b->data, a->len);
}
EXPORT_SYMBOL(asym_id_equal);

// Tests whether b is a suffix of a, so the argument order matters: the key's own identifier comes
// first. With a = 11 22 33 44 and b = 33 44 the comparison starts at offset 4 - 2 = 2 and
// succeeds.
bool asym_id_tail_equal(const asymmetric_key_id* a, const asymmetric_key_id* b) {
    if (!a || !b || a->len < b->len) return false;
    return !memcmp(a->data + a->len - b->len, b->data, b->len);
}
EXPORT_SYMBOL(asym_id_tail_equal);

// Tries only the first two identifiers of a key. The third is reached solely through the "dn:"
// criterion, so an "id:" or "ex:" search never matches on it.
static bool asym_ids_match(const asymmetric_key_ids* kids, const asymmetric_key_id* match_id,
                           bool (*match)(const asymmetric_key_id*, const asymmetric_key_id*)) {
    if (!kids || !match_id) return false;
    for (int i = 0; i < 2; i++)
        if (match(kids->id[i], match_id)) return true;
    return false;
}

// Two hex digits make one byte, so "a1b2" becomes the two bytes a1 b2. Empty or odd-length text
// gives -EINVAL, as does a character that is not a hex digit. Failure is an ERR_PTR, never null,
// and the caller frees a good result.
asymmetric_key_id* asym_id_from_hex(const char* id) {
    size_t asciihexlen = strlen(id);
    if (!asciihexlen || (asciihexlen & 1)) return (asymmetric_key_id*)ERR_PTR(-EINVAL);
    asymmetric_key_id* match_id = (asymmetric_key_id*)kmalloc(sizeof(*match_id) + asciihexlen / 2, GFP_KERNEL);
    if (!match_id) return (asymmetric_key_id*)ERR_PTR(-ENOMEM);
    match_id->len = (u16)(asciihexlen / 2);
    if (hex2bin(match_id->data, id, asciihexlen / 2) < 0) {
        kfree(match_id);
        return (asymmetric_key_id*)ERR_PTR(-EINVAL);
    }
    return match_id;
}
EXPORT_SYMBOL(asym_id_from_hex);

// ---- searching ----

static bool asym_cmp_partial(const key_record* key, const key_match_data* match) {
    return asym_ids_match(asymmetric_key_ids_of(key), (const asymmetric_key_id*)match->preparsed, asym_id_tail_equal);
}
static bool asym_cmp_exact(const key_record* key, const key_match_data* match) {
    return asym_ids_match(asymmetric_key_ids_of(key), (const asymmetric_key_id*)match->preparsed, asym_id_equal);
}
static bool asym_cmp_dn(const key_record* key, const key_match_data* match) {
    const asymmetric_key_ids* kids = asymmetric_key_ids_of(key);
    return kids && asym_id_equal(kids->id[2], (const asymmetric_key_id*)match->preparsed);
}

// Chooses the compare function from the three-character prefix and parses the rest as hex. For
// example "ex:0a0b" selects the exact comparison against the bytes 0a 0b, while "id:0a0b" also
// accepts a longer identifier that ends in them.
static int asym_match_preparse(key_match_data* match) {
    const char* criterion = (const char*)match->raw_data;
    if (!criterion || !*criterion) return -EINVAL;
    bool (*cmp)(const key_record*, const key_match_data*) = nullptr;
    if (!strncmp(criterion, "id:", 3))
        cmp = asym_cmp_partial;
    else if (!strncmp(criterion, "ex:", 3))
        cmp = asym_cmp_exact;
    else if (!strncmp(criterion, "dn:", 3))
        cmp = asym_cmp_dn;
    // Without a known prefix the match data is left as the caller set it up, so the search goes by
    // description.
    if (!cmp) return 0;  // equality of descriptions
    asymmetric_key_id* id = asym_id_from_hex(criterion + 3);
    if (IS_ERR(id)) return (int)PTR_ERR(id);
    match->preparsed = id;
    match->cmp = cmp;
    // Identifiers are not part of the description a keyring is indexed by, so the search has to
    // visit the keys one by one and call cmp on them.
    match->lookup_type = KEYRING_SEARCH_LOOKUP_ITERATE;
    return 0;
}

// Frees the identifier that asym_match_preparse stored for the duration of the search.
static void asym_match_free(key_match_data* match) { kfree(match->preparsed); }

// Returns a key with a reference the caller must put, or an ERR_PTR. At least one identifier is
// required. The first one present drives the search, and id_2 is used only when both others are
// absent; in that case partial has no effect.
key_record* asym_find_key(key_record* keyring, const asymmetric_key_id* id_0, const asymmetric_key_id* id_1,
                          const asymmetric_key_id* id_2, bool partial) {
    const asymmetric_key_id* lookup = id_0 ? id_0 : id_1 ? id_1 : id_2;
    BUG_ON(!lookup);
    const char* prefix = (id_0 || id_1) ? (partial ? "id:" : "ex:") : "dn:";
    // Prefix, two hex digits per byte and the terminator: a 20-byte identifier needs 3 + 40 + 1 =
    // 44 bytes.
    char* req = (char*)kmalloc(3 + lookup->len * 2 + 1, GFP_KERNEL);
    if (!req) return (key_record*)ERR_PTR(-ENOMEM);
    memcpy(req, prefix, 3);
    char* p = bin2hex(req + 3, lookup->data, lookup->len);
    *p = 0;
    key_ref_t ref = keyring_find_key(make_key_ref(keyring, true), &key_type_asymmetric, req, true);
    kfree(req);
    if (IS_ERR(ref)) {
        long err = PTR_ERR(ref);
        // These search failures are folded into one "no such key" answer, so callers need not tell
        // them apart.
        if (err == -EACCES || err == -ENOTDIR || err == -EAGAIN) err = -ENOKEY;
        return (key_record*)ERR_PTR(err);
    }
    key_record* key = key_ref_to_ptr(ref);
    // The search used id_0 alone, which may have matched either of the key's first two
    // identifiers. When id_1 is given too it must equal the key's second one; a mismatch drops the
    // reference and gives -EKEYREJECTED without looking for another candidate.
    if (id_0 && id_1) {
        const asymmetric_key_ids* kids = asymmetric_key_ids_of(key);
        if (!kids || !kids->id[1] || !asym_id_equal(id_1, kids->id[1])) {
            key_put(key);
            return (key_record*)ERR_PTR(-EKEYREJECTED);
        }
    }
    return key;
}
EXPORT_SYMBOL(asym_find_key);

// ---- the key type ----

int asym_key_verify(const key_record* key, const public_key_signature* sig) {
    if (key->index_key.type != &key_type_asymmetric) return -EINVAL;
    const asymmetric_key_subtype* subtype = asymmetric_key_subtype_of(key);
    if (!subtype || !key->payload.data[asym_crypto]) return -EINVAL;
    if (!subtype->verify_signature) return -ENOTSUPP;
    return subtype->verify_signature(key, sig);
}
EXPORT_SYMBOL(asym_key_verify);

// Common gate for the query and the encrypt, decrypt and sign operations. Returns null with err
// set to -EINVAL when the key has no usable subtype or key material, and to -ENOTSUPP when the
// subtype lacks the wanted callback. On success err still holds -ENOTSUPP and must be ignored.
static const asymmetric_key_subtype* asym_checked_subtype(const key_record* key, bool eds, int* err) {
    const asymmetric_key_subtype* subtype = asymmetric_key_subtype_of(key);
    *err = -EINVAL;
    if (key->index_key.type != &key_type_asymmetric || !subtype || !key->payload.data[asym_crypto]) return nullptr;
    *err = -ENOTSUPP;
    if (eds ? !subtype->eds_op : !subtype->query) return nullptr;
    return subtype;
}

static int asym_query(const kernel_pkey_params* params, kernel_pkey_query* info) {
    int err;
    const asymmetric_key_subtype* subtype = asym_checked_subtype(params->key, false, &err);
    return subtype ? subtype->query(params, info) : err;
}

static int asym_eds_op(kernel_pkey_params* params, const void* in, void* out) {
    int err;
    const asymmetric_key_subtype* subtype = asym_checked_subtype(params->key, true, &err);
    return subtype ? subtype->eds_op(params, in, out) : err;
}

// Wraps the caller's buffers in a temporary signature: in is the signed digest and in2 the
// signature. Nothing is copied, so both must stay valid during the call; the fields not set here
// remain zero.
static int asym_verify_signature(kernel_pkey_params* params, const void* in, const void* in2) {
    public_key_signature sig = {};
    sig.s_size = params->in2_len;
    sig.m_size = params->in_len;
    sig.encoding = params->encoding;
    sig.hash_algo = params->hash_algo;
    sig.m = (u8*)in;
    sig.s = (u8*)in2;
    return asym_key_verify(params->key, &sig);
}

static void asym_describe(const key_record* key, seq_file* m) {
    const asymmetric_key_subtype* subtype = asymmetric_key_subtype_of(key);
    const asymmetric_key_ids* kids = asymmetric_key_ids_of(key);
    seq_puts(m, key->index_key.description);
    if (!subtype) return;
    seq_puts(m, ": ");
    subtype->describe(key, m);
    if (kids && kids->id[1]) {
        const asymmetric_key_id* kid = kids->id[1];
        // Shows only the last four bytes of the second identifier, or all of it if shorter. Four
        // bytes make eight hex digits, which with the terminator fill hex exactly.
        unsigned n = kid->len < 4 ? kid->len : 4;
        char hex[9];
        *bin2hex(hex, kid->data + kid->len - n, n) = 0;
        seq_putc(m, ' ');
        seq_puts(m, hex);
    }
    seq_puts(m, " [");
    seq_putc(m, ']');
}

static void asym_free_kids(asymmetric_key_ids* kids) {
    if (!kids) return;
    for (asymmetric_key_id* id : kids->id) kfree(id);
    kfree(kids);
}

static void asym_release_payload(void* payload[4]) {
    const asymmetric_key_subtype* subtype = (const asymmetric_key_subtype*)payload[asym_subtype];
    if (subtype) {
        // The subtype's destroy runs before the module reference is dropped, because its code may
        // live in that module and could be unloaded afterwards.
        subtype->destroy(payload[asym_crypto], payload[asym_auth]);
        module_put(subtype->owner);
    }
    asym_free_kids((asymmetric_key_ids*)payload[asym_key_ids]);
}

static void asym_free_preparse(key_preparsed* prep) {
    asym_release_payload(prep->payload.data);
    kfree(prep->description);
}

// Empties the key's payload slots before anything is freed, so the key never points at released
// memory.
static void asym_destroy(key_record* key) {
    void* data[4];
    for (int i = 0; i < 4; i++) {
        data[i] = key->payload.data[i];
        key->payload.data[i] = nullptr;
    }
    asym_release_payload(data);
}

static int asym_preparse(key_preparsed* prep) {
    if (prep->datalen == 0) return -EINVAL;
    // -EBADMSG means "not my format" and passes the blob to the next parser. Any other result,
    // success or error, ends the loop and is returned. If no parser recognises the blob, or none
    // is registered, -EBADMSG is what the caller gets.
    int ret = -EBADMSG;
    down_read(&asymmetric_key_parsers_sem);
    asymmetric_key_parser* parser;
    list_for_each_entry(parser, &asymmetric_key_parsers, link) {
        ret = parser->parse(prep);
        if (ret != -EBADMSG) break;
    }
    up_read(&asymmetric_key_parsers_sem);
    return ret;
}

// Names must be unique; a duplicate gives -EEXIST and leaves the list unchanged. The parser is
// linked in, not copied, so it must outlive its registration. Parsers are tried in registration
// order.
int asym_register_parser(asymmetric_key_parser* parser) {
    down_write(&asymmetric_key_parsers_sem);
    asymmetric_key_parser* cursor;
    list_for_each_entry(cursor, &asymmetric_key_parsers, link) {
        if (!strcmp(cursor->name, parser->name)) {
            pr_err("Asymmetric key parser '%s' already registered\n", parser->name);
            up_write(&asymmetric_key_parsers_sem);
            return -EEXIST;
        }
    }
    list_add_tail(&parser->link, &asymmetric_key_parsers);
    pr_notice("Asymmetric key parser '%s' registered\n", parser->name);
    up_write(&asymmetric_key_parsers_sem);
    return 0;
}
EXPORT_SYMBOL(asym_register_parser);

// ---- link restrictions ----

static int asym_restrict_check(key_record* dest_keyring, const key_type_record* type, const key_payload* payload,
                               key_record* trusted, bool check_dest) {
    if (!dest_keyring) return -ENOKEY;
    if (dest_keyring->index_key.type != &key_type_keyring) return -EOPNOTSUPP;
    if (!trusted && !check_dest) return -ENOKEY;
    if (type != &key_type_asymmetric) return -EOPNOTSUPP;
    const public_key_signature* sig = (const public_key_signature*)payload->data[asym_auth];
    if (!sig) return -ENOPKG;
    if (!sig->auth_ids[0] && !sig->auth_ids[1] && !sig->auth_ids[2]) return -ENOKEY;
    key_record* key = nullptr;
    if (trusted) {
        if (trusted->index_key.type == &key_type_keyring) {
            key = asym_find_key(trusted, sig->auth_ids[0], sig->auth_ids[1], sig->auth_ids[2], false);
            // Every lookup error counts as "no signer here", including -EKEYREJECTED, so the chain
            // variant can still go on to the destination keyring.
            if (IS_ERR(key)) key = nullptr;
        } else if (trusted->index_key.type == &key_type_asymmetric) {
            const asymmetric_key_ids* s = asymmetric_key_ids_of(trusted);
            const asymmetric_key_id* const* a = sig->auth_ids;
            bool signer = false;
            if (s) {
                // A single trusted key is compared directly, depending on what the signature
                // names. With only the third identifier, that one must match; with one of the
                // first two, it may match either of the key's first two; with both, the second
                // must match its counterpart and the first may match either.
                if (!a[0] && !a[1])
                    signer = asym_id_equal(a[2], s->id[2]);
                else if (!a[0] || !a[1]) {
                    const asymmetric_key_id* one = a[0] ? a[0] : a[1];
                    signer = asym_id_equal(one, s->id[0]) || asym_id_equal(one, s->id[1]);
                } else {
                    signer = asym_id_equal(a[1], s->id[1]) &&
                             (asym_id_equal(a[0], s->id[0]) || asym_id_equal(a[0], s->id[1]));
                }
            }
            // Takes an extra reference so that this path, like the keyring searches, leaves one
            // for the key_put below.
            if (signer) key = key_get(trusted);
        } else {
            return -EOPNOTSUPP;
        }
    }
    if (check_dest && !key) {
        key = asym_find_key(dest_keyring, sig->auth_ids[0], sig->auth_ids[1], sig->auth_ids[2], false);
        if (IS_ERR(key)) key = nullptr;
    }
    if (!key) return -ENOKEY;
    // Finding the signer is not enough: an expired or revoked key is refused before its signature
    // check is tried.
    int ret = key_validate(key);
    if (ret == 0) ret = asym_key_verify(key, sig);
    key_put(key);
    return ret;
}

int asym_restrict_key_or_keyring(key_record* dest_keyring, const key_type_record* type, const key_payload* payload,
                                 key_record* trusted) {
    return asym_restrict_check(dest_keyring, type, payload, trusted, false);
}
EXPORT_SYMBOL(asym_restrict_key_or_keyring);

int asym_restrict_key_or_keyring_chain(key_record* dest_keyring, const key_type_record* type,
                                       const key_payload* payload, key_record* trusted) {
    return asym_restrict_check(dest_keyring, type, payload, trusted, true);
}
EXPORT_SYMBOL(asym_restrict_key_or_keyring_chain);

// Takes over the caller's reference to key: it ends up in the restriction, or is dropped here if
// the allocation fails.
static keyring_restriction* asym_restriction_alloc(
    int (*check)(key_record*, const key_type_record*, const key_payload*, key_record*), key_record* key) {
    keyring_restriction* keyres = (keyring_restriction*)kzalloc(sizeof(*keyres), GFP_KERNEL);
    if (!keyres) {
        key_put(key);
        return (keyring_restriction*)ERR_PTR(-ENOMEM);
    }
    keyres->check = check;
    keyres->key = key;
    keyres->keytype = &key_type_asymmetric;
    return keyres;
}

static keyring_restriction* asym_lookup_restriction(const char* restriction) {
    if (!strcmp(restriction, "builtin_trusted") || !strcmp(restriction, "builtin_and_secondary_trusted"))
        return asym_restriction_alloc(builtin_trust_check, nullptr);
    char* parse_buf = kstrndup(restriction, 4096, GFP_KERNEL);
    if (!parse_buf) return (keyring_restriction*)ERR_PTR(-ENOMEM);
    keyring_restriction* ret = (keyring_restriction*)ERR_PTR(-EINVAL);
    char* next = parse_buf;
    // strsep cuts the buffer in place and advances next, so parse_buf keeps the start for kfree.
    // "key_or_keyring:1234:chain" yields the method, then "1234", and leaves "chain" in next; any
    // other third part gives -EINVAL.
    char* restrict_method = strsep(&next, ":");
    if (!strcmp(restrict_method, "key_or_keyring") && next) {
        char* key_text = strsep(&next, ":");
        bool chain = false;
        bool ok = true;
        if (next) {
            if (!strcmp(next, "chain"))
                chain = true;
            else
                ok = false;
        }
        int serial;
        if (ok && kstrtoint(key_text, 0, &serial) == 0) {
            key_record* key = nullptr;
            // Serial 0 together with "chain" means no separate trusted key: key stays null and
            // only the destination keyring is searched for signers. Without "chain" even 0 goes
            // through key_lookup.
            if (serial || !chain) {
                key = key_lookup(serial);
                if (IS_ERR(key)) {
                    ret = (keyring_restriction*)key;
                    goto out;
                }
            }
            ret = asym_restriction_alloc(chain ? asym_restrict_key_or_keyring_chain : asym_restrict_key_or_keyring,
                                         key);
        }
    }
out:
    kfree(parse_buf);
    return ret;
}

// The initialisers are positional, so their order must follow the fields of key_type_record; the
// nulls hold the places of hooks this type does not provide.
key_type_record key_type_asymmetric = {
    "asymmetric",
    0,
    0,
    nullptr,
    asym_preparse,
    asym_free_preparse,
    generic_key_instantiate,
    nullptr,
    asym_match_preparse,
    asym_match_free,
    nullptr,
    asym_destroy,
    asym_describe,
    nullptr,
    nullptr,
    asym_lookup_restriction,
    asym_query,
    asym_eds_op,
    asym_verify_signature,
    {},
};
EXPORT_SYMBOL(key_type_asymmetric);

static int asymmetric_key_init() { return register_key_type(&key_type_asymmetric); }
device_initcall(asymmetric_key_init);

// "ca_keys=id:<hex>" names the one key a certificate's authority must be;
// "ca_keys=builtin" trusts only built-in keys.
static int ca_keys_setup(char* str) {
    if (!str) return 1;
    if (!strncmp(str, "id:", 3)) {
        size_t len = strlen(str);
        // Counts whole bytes after the prefix and accepts 1 to 10 of them. "id:abc" counts as one
        // byte and passes here, but asym_id_from_hex then refuses its odd length.
        size_t bytes = (len - 3) / 2;
        if (len < 3 || bytes < 1 || bytes > 10) {
            pr_err("ASYM: Missing or invalid ca_keys id\n");
            return 1;
        }
        asymmetric_key_id* p = asym_id_from_hex(str + 3);
        if (IS_ERR(p)) {
            pr_err("ASYM: Unparsable ca_keys id hex string\n");
            return 1;
        }
        ca_keys_id = p;
    } else if (!strcmp(str, "builtin")) {
        ca_keys_builtin_only = true;
    }
    // A __setup handler returns 1 to mark the option as consumed, which is why malformed values
    // return 1 as well after logging.
    return 1;
}
__setup("ca_keys=", ca_keys_setup);
