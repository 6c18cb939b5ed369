// ktest: X.509 certificates made by openssl as asymmetric keys: times,
// names, identifiers, damaged certificates, the certificate-list loader and
// the "key_or_keyring" restriction, before and after the "sha256" module.
#include <orvex/cred.h>
#include <orvex/crypto/algapi.h>
#include <orvex/crypto/public_key.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/random.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

#include <pkey_ktest_data.h>

#include "../../kernel/module/module_ktest.h"

// These tests feed openssl-made certificates to the parser, to the keyring code and to the
// certificate-list loader, and compare names, identifiers, error codes and log text with what is
// expected. Two helpers serve the keyring tests: one makes a keyring owned by the current
// credentials, the other adds DER bytes as an "asymmetric" key without a description, so the
// parser has to supply it. The restriction test depends on order: it starts with no "sha256"
// registered, loads the module from the image bounded by these two symbols, and drops every user
// of the digest before it unloads the module.
extern "C" const char sha256_mod_image[], sha256_mod_image_end[];

namespace {

// Keyrings made here stay outside the quota and start without a restriction. The caller owns the
// reference and gives it back with key_put, after dropping the links.
key_record* new_keyring(const char* name) {
    const cred* c = current_cred();
    return keyring_alloc(name, c->fsuid, c->fsgid, c, KEY_POS_ALL | KEY_USR_ALL, KEY_ALLOC_NOT_IN_QUOTA, nullptr,
                         nullptr);
}

// Returns either a key reference, which the caller must put, or an error pointer holding the
// parser's or the restriction's code. The tests compare that code directly.
key_ref_t add_cert(key_record* keyring, const u8* der, unsigned len) {
    return key_add_or_update(make_key_ref(keyring, true), "asymmetric", nullptr, der, len, KEY_POS_ALL | KEY_USR_ALL,
                             KEY_ALLOC_NOT_IN_QUOTA);
}

}  // namespace

// UTCTime (23) has two year digits: 49 means 2049, while 50 to 69 would fall before 1970, so 69 is
// refused. GeneralizedTime (24) is accepted only from 2050 on, hence the refusal of
// 20491231235959Z. Leap days follow the full rule: 2000 has one, 2100 and 2023 do not. Hour 24 and
// second 60 are allowed: 240101240060Z is 1704067200 + 86400 + 60 = 1704153660.
KTEST(x509_time, utc_and_generalized_edges) {
    struct {
        unsigned char tag;
        const char* text;
        // Zero cannot mark a refusal, because 700101000000Z decodes to exactly 0.
        s64 expect;  // -1: refused
    } cases[] = {
        {23, "491231235959Z", 2524607999}, {23, "700101000000Z", 0},           {23, "691231235959Z", -1},
        {24, "20491231235959Z", -1},      {24, "20500101000000Z", 2524608000}, {23, "000229000000Z", 951782400},
        {24, "21000229000000Z", -1},      {23, "240229120000Z", 1709208000},   {23, "230229120000Z", -1},
        {23, "241301000000Z", -1},        {23, "240101250000Z", -1},           {23, "2401010000000", -1},
        {23, "24010100000Z", -1},         {23, "24a101000000Z", -1},           {22, "240101000000Z", -1},
        {23, "240101240060Z", 1704153660},
    };
    for (auto& c : cases) {
        // Starts at a value that no case expects, so a decoder that returned 0 without storing a
        // time would be noticed.
        s64 t = 12345;
        int ret = x509_time_decode(&t, 2, c.tag, (const unsigned char*)c.text, strlen(c.text));
        if (c.expect < 0) {
            KT_CHECK_EQ(ret, -EBADMSG);
        } else {
            KT_CHECK_EQ(ret, 0);
            KT_CHECK_EQ(t, c.expect);
        }
    }
}

KTEST(x509_parse, names_identifiers_and_refusals) {
    x509_certificate_record* leaf = x509_parse_der(cert_leaf, cert_leaf_len);
    KT_ASSERT(!IS_ERR(leaf));
    // Organisation and common name are joined with ": ". The issuer below has only its common
    // name, and the corp certificate also shows the common name alone because both names begin
    // with the same 7 bytes.
    KT_CHECK_STREQ(leaf->subject, "Example Ltd: Signing Key");
    KT_CHECK_STREQ(leaf->issuer, "Orvex Test CA");  // CN starts with O
    KT_CHECK_STREQ(leaf->pub->pkey_algo, "rsa");
    KT_CHECK_EQ(leaf->raw_skid_size, 20u);
    KT_CHECK(leaf->sig->auth_ids[1] && leaf->sig->auth_ids[1]->len == 20);
    // The issuer is another certificate, so the leaf must not count as self-signed even though no
    // signature has been checked here.
    KT_CHECK(!leaf->self_signed);
    KT_CHECK(leaf->pub->key_eflags & (1ul << KEY_EFLAG_DIGITALSIG));
    x509_release(leaf);
    x509_certificate_record* corp = x509_parse_der(cert_corp, cert_corp_len);
    KT_ASSERT(!IS_ERR(corp));
    KT_CHECK_STREQ(corp->subject, "Example Key");  // equal first 7 bytes
    x509_release(corp);
    x509_certificate_record* ca = x509_parse_der(cert_ca, cert_ca_len);
    KT_ASSERT(!IS_ERR(ca));
    KT_CHECK(ca->pub->key_eflags & (1ul << KEY_EFLAG_CA));
    KT_CHECK(ca->pub->key_eflags & (1ul << KEY_EFLAG_KEYCERTSIGN));
    KT_CHECK(ca->valid_to > ca->valid_from);
    x509_release(ca);
    // The inner and outer algorithm fields must agree. The mismatch has to give -EINVAL and
    // exactly one log record, so the watch covers just this one parse.
    ktest_log_text msg[] = {ktest_log_record("X.509: signatureAlgorithm (14) differs from tbsCertificate.signature (12)")};
    ktest_log_watch(msg, 1);
    KT_CHECK_EQ(PTR_ERR(x509_parse_der(cert_ca_outer_algo_changed, cert_ca_outer_algo_changed_len)), -EINVAL);
    ktest_log_unwatch();
    KT_CHECK_EQ(msg[0].seen, 1u);
    // With the last byte cut off, the outer length runs past the data, which counts as a malformed
    // message and not as an unsupported one.
    KT_CHECK_EQ(PTR_ERR(x509_parse_der(cert_ca, cert_ca_len - 1)), -EBADMSG);
}

// A fixed seed makes the 1000 mutations the same on each run, so a failure can be repeated. Either
// outcome is fine for a single mutation, since a flipped bit in a name may still leave a usable
// key.
KTEST(x509_parse, seeded_mutations_give_errors_or_keys) {
    key_record* kr = new_keyring("ktest-x509-fuzz");
    KT_ASSERT(!IS_ERR(kr));
    u8* copy = (u8*)kmalloc(cert_leaf_len, GFP_KERNEL);
    KT_ASSERT(copy);
    u32 seed = 1000;
    unsigned keys = 0, errors = 0;
    for (int i = 0; i < 1000; i++) {
        memcpy(copy, cert_leaf, cert_leaf_len);
        seed = seed * 1103515245u + 12345u;
        unsigned pos = (seed >> 8) % cert_leaf_len;
        seed = seed * 1103515245u + 12345u;
        // The "| 1" keeps the mask from being zero, so the copy always differs from the original
        // in exactly one byte.
        copy[pos] ^= (u8)((seed >> 16) | 1);
        key_ref_t k = add_cert(kr, copy, cert_leaf_len);
        if (IS_ERR(k)) {
            errors++;
        } else {
            keys++;
            // Only the reference returned by the add is dropped; the keyring keeps its own link
            // until the links are dropped at the end.
            key_ref_put(k);
        }
    }
    ktest_diag("1000 mutations: %u keys, %u errors", keys, errors);
    KT_CHECK_EQ(keys + errors, 1000u);
    KT_CHECK(errors > 0);
    kfree(copy);
    keyring_drop_all_links(kr);
    key_put(kr);
}

KTEST(x509_keys, description_search_and_proc_text) {
    key_record* kr = new_keyring("ktest-x509");
    KT_ASSERT(!IS_ERR(kr));
    key_ref_t ref = add_cert(kr, cert_leaf, cert_leaf_len);
    KT_ASSERT(!IS_ERR(ref));
    key_record* k = key_ref_to_ptr(ref);
    char expect[128];
    // The certificate is parsed a second time just to get its raw subject key identifier, from
    // which the expected description is built: subject, ": ", then 40 lower-case hex digits for 20
    // bytes.
    x509_certificate_record* leaf = x509_parse_der(cert_leaf, cert_leaf_len);
    KT_ASSERT(!IS_ERR(leaf));
    int n = snprintf(expect, sizeof(expect), "Example Ltd: Signing Key: ");
    const u8* skid = (const u8*)leaf->raw_skid;
    for (unsigned i = 0; i < leaf->raw_skid_size; i++) n += snprintf(expect + n, sizeof(expect) - n, "%02x", skid[i]);
    KT_CHECK_STREQ(k->index_key.description, expect);
    // id: matches the tail of the subject key identifier, ex: only all of it.
    char crit[80];
    // The last byte is written in upper-case hex, so the search must compare values and not text.
    snprintf(crit, sizeof(crit), "id:%02x%02X", skid[18], skid[19]);
    key_ref_t f = keyring_find_key(make_key_ref(kr, true), &key_type_asymmetric, crit, true);
    KT_CHECK(!IS_ERR(f) && key_ref_to_ptr(f) == k);
    if (!IS_ERR(f)) key_ref_put(f);
    // The same two bytes that "id:" accepted must fail under "ex:", while the full 20 bytes, built
    // next, must succeed.
    snprintf(crit, sizeof(crit), "ex:%02x%02x", skid[18], skid[19]);
    KT_CHECK(IS_ERR(keyring_find_key(make_key_ref(kr, true), &key_type_asymmetric, crit, true)));
    n = snprintf(crit, sizeof(crit), "ex:");
    for (unsigned i = 0; i < 20; i++) n += snprintf(crit + n, sizeof(crit) - n, "%02x", skid[i]);
    f = keyring_find_key(make_key_ref(kr, true), &key_type_asymmetric, crit, true);
    KT_CHECK(!IS_ERR(f));
    if (!IS_ERR(f)) key_ref_put(f);
    // An odd number of digits and a character that is not hex are errors in the search text
    // itself, so they give -EINVAL and not a plain "not found".
    KT_CHECK_EQ(PTR_ERR(keyring_find_key(make_key_ref(kr, true), &key_type_asymmetric, "id:0a0", true)), -EINVAL);
    KT_CHECK_EQ(PTR_ERR(keyring_find_key(make_key_ref(kr, true), &key_type_asymmetric, "id:0g", true)), -EINVAL);
    x509_release(leaf);
    key_ref_put(ref);
    keyring_drop_all_links(kr);
    key_put(kr);
}

KTEST(x509_keys, certificate_list_loader) {
    key_record* kr = new_keyring("ktest-x509-list");
    KT_ASSERT(!IS_ERR(kr));
    // Two whole certificates are followed by 3 stray bytes. They begin like a certificate header
    // but are shorter than the 4 bytes the loader needs, so it must report them without reading
    // on.
    unsigned len = cert_ca_len + cert_leaf_len + 3;
    u8* list = (u8*)kmalloc(len, GFP_KERNEL);
    KT_ASSERT(list);
    memcpy(list, cert_ca, cert_ca_len);
    memcpy(list + cert_ca_len, cert_leaf, cert_leaf_len);
    memcpy(list + len - 3, "\x30\x82\x01", 3);
    ktest_log_text msgs[] = {{"Loaded X.509 cert 'Orvex Test CA: ", 0},  // the key identifiers follow
                             {"Loaded X.509 cert 'Example Ltd: Signing Key: ", 0},
                             ktest_log_record("Problem parsing in-kernel X.509 certificate list")};
    ktest_log_watch(msgs, 3);
    // The result is 0 despite the bad tail; only the log tells the difference. Both certificates
    // before the tail must already be loaded.
    KT_CHECK_EQ(x509_load_certificate_list(list, len, kr), 0);
    ktest_log_unwatch();
    for (auto& m : msgs) KT_CHECK_EQ(m.seen, 1u);
    kfree(list);
    keyring_drop_all_links(kr);
    key_put(kr);
}

// With and without the digest module: signatures on certificates are
// checked only once "sha256" exists.
KTEST(x509_signed, restriction_and_self_signature_with_sha256) {
    // The -ENOPKG check below means something only if the digest is absent. CRYPTO_F_NOLOAD keeps
    // this query from bringing the module in.
    KT_CHECK(IS_ERR(crypto_alloc_shash("sha256", 0, CRYPTO_F_NOLOAD)));
    key_record* cas = new_keyring("ktest-x509-cas");
    key_record* dest = new_keyring("ktest-x509-dest");
    KT_ASSERT(!IS_ERR(cas) && !IS_ERR(dest));
    key_ref_t ca = add_cert(cas, cert_ca, cert_ca_len);
    KT_ASSERT(!IS_ERR(ca));
    char restriction[48];
    // The serial number names the authority, so the reference in ca is held until the end of the
    // test.
    snprintf(restriction, sizeof(restriction), "key_or_keyring:%d", key_serial(key_ref_to_ptr(ca)));
    KT_ASSERT(keyring_set_restriction(make_key_ref(dest, true), "asymmetric", restriction) == 0);
    // No digest: the leaf carries no signature.
    KT_CHECK_EQ(PTR_ERR(add_cert(dest, cert_leaf, cert_leaf_len)), -ENOPKG);
    KT_ASSERT(ktest_module_load(sha256_mod_image, sha256_mod_image_end) == 0);
    crypto_shash* h = crypto_alloc_shash("sha256", 0, 0);
    KT_ASSERT(!IS_ERR(h));
    // The handle only proves that the digest can be found. Keeping it would hold the module and
    // make the unload at the end fail.
    crypto_free_shash(h);
    // Now that the digest exists, a self-signed certificate is verified while it is parsed, so a
    // changed validity is rejected before any keyring is involved.
    KT_CHECK_EQ(PTR_ERR(x509_parse_der(cert_ca_validity_changed, cert_ca_validity_changed_len)), -EKEYREJECTED);
    x509_certificate_record* self = x509_parse_der(cert_ca, cert_ca_len);
    KT_ASSERT(!IS_ERR(self));
    KT_CHECK(self->self_signed);
    x509_release(self);
    key_ref_t leaf = add_cert(dest, cert_leaf, cert_leaf_len);
    KT_CHECK(!IS_ERR(leaf));
    if (!IS_ERR(leaf)) key_ref_put(leaf);
    // The two refusals differ: -ENOKEY means that no permitted key matches the signer,
    // -EKEYREJECTED that the signer was found but the signature does not fit the contents.
    KT_CHECK_EQ(PTR_ERR(add_cert(dest, cert_leaf2, cert_leaf2_len)), -ENOKEY);
    KT_CHECK_EQ(PTR_ERR(add_cert(dest, cert_leaf_validity_changed, cert_leaf_validity_changed_len)), -EKEYREJECTED);
    // A restriction naming the keyring of authorities, and the chain form.
    key_record* dest2 = new_keyring("ktest-x509-dest2");
    KT_ASSERT(!IS_ERR(dest2));
    snprintf(restriction, sizeof(restriction), "key_or_keyring:%d", key_serial(cas));
    KT_ASSERT(keyring_set_restriction(make_key_ref(dest2, true), "asymmetric", restriction) == 0);
    leaf = add_cert(dest2, cert_leaf, cert_leaf_len);
    KT_CHECK(!IS_ERR(leaf));
    if (!IS_ERR(leaf)) key_ref_put(leaf);
    key_record* chain = new_keyring("ktest-x509-chain");
    KT_ASSERT(!IS_ERR(chain));
    // The unknown last word is refused without leaving a restriction behind, so the valid form can
    // still be set on the same keyring.
    KT_CHECK_EQ(keyring_set_restriction(make_key_ref(chain, true), "asymmetric", "key_or_keyring:5:loop"), -EINVAL);
    KT_ASSERT(keyring_set_restriction(make_key_ref(chain, true), "asymmetric", "key_or_keyring:0:chain") == 0);
    // In the chain form with serial 0 only keys already in the keyring could vouch for the leaf,
    // and it is still empty.
    KT_CHECK_EQ(PTR_ERR(add_cert(chain, cert_leaf, cert_leaf_len)), -ENOKEY);
    key_record* dests[] = {dest, dest2, chain, cas};
    for (key_record* d : dests) {
        keyring_drop_all_links(d);
        key_put(d);
    }
    key_ref_put(ca);
    // Nothing holds the digest any more: the module goes again.
    KT_CHECK_EQ(module_unload("sha256_mod", 0), 0);
    KT_CHECK(IS_ERR(crypto_alloc_shash("sha256", 0, CRYPTO_F_NOLOAD)));
}
