// ktest: PKCS#7 signatures that openssl cms made of the test module, checked
// against a keyring holding the test authority (or the signer itself), with
// the usage rules, damaged data, carried content, a signing time outside the
// signer's validity and the empty built-in keyring.
#include <orvex/cred.h>
#include <orvex/crypto/algapi.h>
#include <orvex/crypto/pkcs7.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include <pkey_ktest_data.h>

#include "../../kernel/module/module_ktest.h"

extern "C" const char sha256_mod_image[], sha256_mod_image_end[];

namespace {

key_record* keyring_with(const u8* der, unsigned len) {
    const cred* c = current_cred();
    key_record* kr = keyring_alloc("ktest-pkcs7", c->fsuid, c->fsgid, c, KEY_POS_ALL | KEY_USR_ALL,
                                   KEY_ALLOC_NOT_IN_QUOTA, nullptr, nullptr);
    if (IS_ERR(kr)) return kr;
    key_ref_t k = key_add_or_update(make_key_ref(kr, true), "asymmetric", nullptr, der, len, KEY_POS_ALL | KEY_USR_ALL,
                                    KEY_ALLOC_NOT_IN_QUOTA);
    if (IS_ERR(k)) {
        key_put(kr);
        return (key_record*)k;
    }
    key_ref_put(k);
    return kr;
}

void drop(key_record* kr) {
    keyring_drop_all_links(kr);
    key_put(kr);
}

int verify(const void* data, size_t len, const u8* p7, unsigned p7len, key_record* kr, int usage) {
    return verify_pkcs7_signature(data, len, p7, p7len, kr, usage, nullptr, nullptr);
}

int content_len(void* ctx, const void* data, size_t len, size_t hdrlen) {
    *(size_t*)ctx = len;
    return 7;
}

}  // namespace

KTEST(pkcs7, openssl_signatures_of_the_module) {
    KT_ASSERT(ktest_module_load(sha256_mod_image, sha256_mod_image_end) == 0);
    key_record* ca = keyring_with(cert_ca, cert_ca_len);
    KT_ASSERT(!IS_ERR(ca));
    // Detached, no attributes: a module signature.
    KT_CHECK_EQ(verify(signed_data, signed_data_len, p7_noattr, p7_noattr_len, ca, VERIFYING_MODULE_SIGNATURE), 0);
    u8* copy = (u8*)kmalloc(signed_data_len, GFP_KERNEL);
    KT_ASSERT(copy);
    memcpy(copy, signed_data, signed_data_len);
    copy[signed_data_len / 2] ^= 0x20;
    KT_CHECK_EQ(verify(copy, signed_data_len, p7_noattr, p7_noattr_len, ca, VERIFYING_MODULE_SIGNATURE),
                -EKEYREJECTED);
    kfree(copy);
    // Without certificates the signer itself must be trusted.
    KT_CHECK_EQ(verify(signed_data, signed_data_len, p7_nocerts, p7_nocerts_len, ca, VERIFYING_MODULE_SIGNATURE),
                -ENOKEY);
    key_record* signer = keyring_with(cert_signer, cert_signer_len);
    KT_ASSERT(!IS_ERR(signer));
    KT_CHECK_EQ(
        verify(signed_data, signed_data_len, p7_nocerts, p7_nocerts_len, signer, VERIFYING_MODULE_SIGNATURE), 0);
    // A signer named by its key identifier is found only among trusted keys.
    KT_CHECK_EQ(verify(signed_data, signed_data_len, p7_keyid, p7_keyid_len, signer, VERIFYING_MODULE_SIGNATURE), 0);
    KT_CHECK_EQ(verify(signed_data, signed_data_len, p7_keyid, p7_keyid_len, ca, VERIFYING_MODULE_SIGNATURE),
                -ENOKEY);
    // Usages: attributes are refused for modules and required for firmware.
    ktest_log_text msgs[] = {ktest_log_record("PKCS7: Invalid module sig (has authattrs)"),
                             ktest_log_record("PKCS7: Invalid firmware sig (missing authattrs)"),
                             ktest_log_record("PKCS7: Message signed outside of X.509 validity window"),
                             ktest_log_record("PKCS#7 signature with non-detached data")};
    ktest_log_watch(msgs, 4);
    KT_CHECK_EQ(verify(signed_data, signed_data_len, p7_attrs, p7_attrs_len, ca, VERIFYING_MODULE_SIGNATURE),
                -EKEYREJECTED);
    KT_CHECK_EQ(verify(signed_data, signed_data_len, p7_noattr, p7_noattr_len, ca, VERIFYING_FIRMWARE_SIGNATURE),
                -EKEYREJECTED);
    KT_CHECK_EQ(verify(signed_data, signed_data_len, p7_attrs, p7_attrs_len, ca, VERIFYING_FIRMWARE_SIGNATURE), 0);
    KT_CHECK_EQ(verify(signed_data, signed_data_len, p7_attrs, p7_attrs_len, ca, 3), -EINVAL);
    // Signed today by a certificate valid from 2040.
    KT_CHECK_EQ(verify(signed_data, signed_data_len, p7_future_signer, p7_future_signer_len, ca,
                       VERIFYING_FIRMWARE_SIGNATURE),
                -EKEYREJECTED);
    // Carried content: given data as well is refused; alone it verifies and
    // the content reaches the callback.
    KT_CHECK_EQ(verify(signed_data, signed_data_len, p7_carried, p7_carried_len, ca, VERIFYING_MODULE_SIGNATURE),
                -EBADMSG);
    size_t seen = 0;
    KT_CHECK_EQ(verify_pkcs7_signature(nullptr, 0, p7_carried, p7_carried_len, ca, VERIFYING_MODULE_SIGNATURE,
                                       content_len, &seen),
                7);
    KT_CHECK_EQ(seen, (size_t)signed_data_len);
    ktest_log_unwatch();
    for (auto& m : msgs) KT_CHECK_EQ(m.seen, 1u);
    // The empty built-in keyring and the platform selector trust nothing.
    KT_CHECK_EQ(verify(signed_data, signed_data_len, p7_noattr, p7_noattr_len, nullptr, VERIFYING_MODULE_SIGNATURE),
                -ENOKEY);
    KT_CHECK_EQ(verify(signed_data, signed_data_len, p7_noattr, p7_noattr_len, VERIFY_USE_PLATFORM_KEYRING,
                       VERIFYING_MODULE_SIGNATURE),
                -ENOKEY);
    KT_CHECK_EQ(PTR_ERR(pkcs7_parse(p7_noattr, p7_noattr_len - 1)), -EBADMSG);
    drop(signer);
    drop(ca);
    KT_CHECK_EQ(module_unload("sha256_mod", 0), 0);
}

KTEST(pkcs7, without_the_digest_the_check_is_unsupported) {
    key_record* ca = keyring_with(cert_ca, cert_ca_len);
    KT_ASSERT(!IS_ERR(ca));
    KT_CHECK_EQ(verify(signed_data, signed_data_len, p7_noattr, p7_noattr_len, ca, VERIFYING_MODULE_SIGNATURE),
                -ENOPKG);
    drop(ca);
}

// Damaged messages made from openssl's: a changed signature byte fails the
// signature check (with the error of the step that sees it), a repeated authenticated attribute is refused by the parser,
// and certificates that issued each other end the chain walk (logged)
// without failing it: trust then depends on the keyring alone.
KTEST(pkcs7, changed_signature_repeated_attribute_and_chain_loop) {
    KT_ASSERT(ktest_module_load(sha256_mod_image, sha256_mod_image_end) == 0);
    key_record* ca = keyring_with(cert_ca, cert_ca_len);
    KT_ASSERT(!IS_ERR(ca));
    ktest_log_text msgs[] = {ktest_log_record("PKCS7: Repeated/multivalue AuthAttrs not permitted"),
                             ktest_log_record("PKCS7: Sig 1: X.509 chain contains loop")};
    ktest_log_watch(msgs, 2);
    KT_CHECK_EQ(verify(signed_data, signed_data_len, p7_noattr, p7_noattr_len, ca, VERIFYING_MODULE_SIGNATURE), 0);
    // A changed signature byte: the public operation's result has a first
    // byte other than 0, or a 0 then a byte other than 0x01.
    KT_CHECK_EQ(verify(signed_data, signed_data_len, p7_sig_first_byte, p7_sig_first_byte_len, ca,
                       VERIFYING_MODULE_SIGNATURE),
                -EINVAL);
    KT_CHECK_EQ(verify(signed_data, signed_data_len, p7_sig_padding_byte, p7_sig_padding_byte_len, ca,
                       VERIFYING_MODULE_SIGNATURE),
                -EBADMSG);
    KT_CHECK_EQ(PTR_ERR(pkcs7_parse(p7_attr_repeated, p7_attr_repeated_len)), -EKEYREJECTED);
    KT_CHECK_EQ(verify(signed_data, signed_data_len, p7_attr_repeated, p7_attr_repeated_len, ca,
                       VERIFYING_FIRMWARE_SIGNATURE),
                -EKEYREJECTED);
    KT_CHECK_EQ(msgs[0].seen, 2u);
    // The loop: untrusted against the authority, trusted through "Loop Y".
    KT_CHECK_EQ(verify(signed_data, signed_data_len, p7_chain_loop, p7_chain_loop_len, ca, VERIFYING_MODULE_SIGNATURE),
                -ENOKEY);
    key_record* loop = keyring_with(cert_loop_y, cert_loop_y_len);
    KT_ASSERT(!IS_ERR(loop));
    KT_CHECK_EQ(
        verify(signed_data, signed_data_len, p7_chain_loop, p7_chain_loop_len, loop, VERIFYING_MODULE_SIGNATURE), 0);
    KT_CHECK_EQ(msgs[1].seen, 2u);
    ktest_log_unwatch();
    drop(loop);
    drop(ca);
    KT_CHECK_EQ(module_unload("sha256_mod", 0), 0);
}
