// The built-in trusted keyring ".builtin_trusted_keys", filled at boot from
// the certificate list the build compiled in, and the "builtin_trusted"
// restriction that vouches for keys signed by one of its keys.
#include <orvex/cred.h>
#include <orvex/crypto/pkcs7.h>
#include <orvex/crypto/public_key.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/module.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/sched.h>

#include "system_keyring.h"

// Keeps one keyring of compiled-in certificates and judges new keys and PKCS#7 messages against
// it. A device initcall creates the ring and a late initcall, which runs afterwards, loads the
// certificates into it, so the two levels must keep that order. builtin_trust_check then vets a
// key by the signature it carries, and verify_pkcs7_signature parses a message, has
// verify_pkcs7_message check it and releases it. The pointer is null until the first initcall has
// run, and both checks answer -ENOKEY in that state.
static key_record* builtin_trusted_keys;

// The list, its total length and the length of a leading part that is not
// loaded (system_certificates.S, made by the build).
extern "C" const u8 system_certificate_list[];
extern "C" const u32 system_certificate_list_size;
extern "C" const u32 module_cert_size;

key_record* builtin_trusted_keyring() { return builtin_trusted_keys; }

// Returns 0 only if a key in the built-in ring verifies the signature carried in the new key's
// payload.
int builtin_trust_check(key_record* dest_keyring, const key_type_record* type,
                                     const key_payload* payload, key_record* restriction_key) {
    if (!builtin_trusted_keys) return -ENOKEY;
    if (type != &key_type_asymmetric) return -EOPNOTSUPP;
    const public_key_signature* sig = (const public_key_signature*)payload->data[asym_auth];
    if (!sig) return -ENOPKG;
    // With no identifier of the signer there is nothing to search the ring for.
    if (!sig->auth_ids[0] && !sig->auth_ids[1] && !sig->auth_ids[2]) return -ENOKEY;
    // When ca_keys_id is set, the signer's key identifier must end in it; otherwise the key is
    // refused before any search.
    if (ca_keys_id && !asym_id_tail_equal(sig->auth_ids[1], ca_keys_id)) return -EPERM;
    key_record* key = asym_find_key(builtin_trusted_keys, sig->auth_ids[0], sig->auth_ids[1], sig->auth_ids[2], false);
    if (IS_ERR(key)) return -ENOKEY;
    int ret;
    if (ca_keys_builtin_only && !key_flag(key, KEY_FLAG_BUILTIN))
        ret = -ENOKEY;
    else
        ret = asym_key_verify(key, sig);
    // The lookup returned a reference, which must be dropped whether or not the signature
    // verified.
    key_put(key);
    return ret;
}

static int system_trusted_keyring_init() {
    pr_notice("Initialise system trusted keyrings\n");
    // The possessor gets all rights except changing attributes; the user gets view, read and
    // search, so nobody gains write access through the user bits.
    builtin_trusted_keys = keyring_alloc(".builtin_trusted_keys", GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, current_cred(),
                                         (KEY_POS_ALL & ~KEY_POS_SETATTR) | KEY_USR_VIEW | KEY_USR_READ |
                                             KEY_USR_SEARCH,
                                         KEY_ALLOC_NOT_IN_QUOTA, nullptr, nullptr);
    if (IS_ERR(builtin_trusted_keys)) panic("Can't allocate builtin trusted keyring\n");
    return 0;
}
device_initcall(system_trusted_keyring_init);

static int load_system_certificate_list() {
    pr_notice("Loading compiled-in X.509 certificates\n");
    // With a list of 3000 bytes and a leading part of 1000, the 2000 bytes from offset 1000 are
    // loaded.
    return x509_load_certificate_list(system_certificate_list + module_cert_size,
                                      system_certificate_list_size - module_cert_size, builtin_trusted_keys);
}
late_initcall(load_system_certificate_list);

// ---- signature checks of the system ----

int verify_pkcs7_message(const void* data, size_t len, pkcs7_message_record* pkcs7, key_record* trusted_keys,
                         int usage, int (*view_content)(void*, const void*, size_t, size_t), void* ctx) {
    // Detached content is attached to the message before the check. A message that already carries
    // content is refused, as it would be unclear which of the two was signed.
    if (data) {
        if (pkcs7->data) {
            pr_err("PKCS#7 signature with non-detached data\n");
            return -EBADMSG;
        }
        pkcs7->data = data;
        pkcs7->data_len = len;
    }
    int ret = pkcs7_check(pkcs7, usage);
    if (ret < 0) return ret;
    // Both null and the secondary marker select the built-in ring. These markers are not real
    // keyrings, so they must be replaced or refused before pkcs7_trust gets the pointer.
    if (!trusted_keys || trusted_keys == VERIFY_USE_SECONDARY_KEYRING)
        trusted_keys = builtin_trusted_keys;
    else if (trusted_keys == VERIFY_USE_PLATFORM_KEYRING)
        return -ENOKEY;
    if (!trusted_keys) return -ENOKEY;
    ret = pkcs7_trust(pkcs7, trusted_keys);
    if (ret < 0) return ret;
    if (view_content) {
        const void* content;
        size_t clen, hdrlen;
        ret = pkcs7_content(pkcs7, &content, &clen, &hdrlen);
        if (ret < 0) return ret;
        // Runs only after the signature and the trust check have passed; its result becomes the
        // caller's result.
        return view_content(ctx, content, clen, hdrlen);
    }
    return 0;
}
EXPORT_SYMBOL(verify_pkcs7_message);

int verify_pkcs7_signature(const void* data, size_t len, const void* raw_pkcs7, size_t pkcs7_len,
                           key_record* trusted_keys, int usage, int (*view_content)(void*, const void*, size_t, size_t),
                           void* ctx) {
    pkcs7_message_record* pkcs7 = pkcs7_parse(raw_pkcs7, pkcs7_len);
    if (IS_ERR(pkcs7)) return (int)PTR_ERR(pkcs7);
    int ret = verify_pkcs7_message(data, len, pkcs7, trusted_keys, usage, view_content, ctx);
    pkcs7_release(pkcs7);
    return ret;
}
EXPORT_SYMBOL(verify_pkcs7_signature);
