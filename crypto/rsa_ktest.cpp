// ktest: RSA and the PKCS#1 templates on keys, ciphertexts and signatures
// that openssl made at build time: openssl's signatures verify and the
// kernel's equal them byte for byte, openssl's ciphertext decrypts, the
// kernel's encryption round-trips, and the padding and size rules hold.
#include <orvex/crypto/algapi.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include <pkey_ktest_data.h>

namespace {

// A failure comes back as an error pointer and not as null, hence the IS_ERR checks in the tests.
crypto_akcipher* raw_rsa() { return akcipher_alloc_named("rsa", 0, 0); }

}  // namespace

// The size follows the number of 32-bit words: 2047 bits still need 64 words, so 256 bytes, and
// 1000 bits need 32 words, so 128. With 24 words, 768 bits are not among the accepted sizes.
KTEST(crypto_rsa, key_sizes_by_modulus_words) {
    crypto_akcipher* tfm = raw_rsa();
    KT_ASSERT(!IS_ERR(tfm));
    KT_CHECK_EQ(crypto_akcipher_set_pub_key(tfm, k2048_pub, k2048_pub_len), 0);
    KT_CHECK_EQ(crypto_akcipher_maxsize(tfm), 256u);
    KT_CHECK_EQ(crypto_akcipher_set_pub_key(tfm, k2047_pub, k2047_pub_len), 0);
    KT_CHECK_EQ(crypto_akcipher_maxsize(tfm), 256u);
    KT_CHECK_EQ(crypto_akcipher_set_pub_key(tfm, k1000_pub, k1000_pub_len), 0);
    KT_CHECK_EQ(crypto_akcipher_maxsize(tfm), 128u);
    KT_CHECK_EQ(crypto_akcipher_set_pub_key(tfm, k768_pub, k768_pub_len), -EINVAL);
    // An exponent longer than the modulus.
    u8 bad[] = {0x30, 0x0a, 0x02, 0x02, 0x00, 0xc1, 0x02, 0x04, 0x01, 0x00, 0x01, 0x01};
    // The modulus takes 2 bytes here and the exponent 4, so rsa_component stops the decoding.
    KT_CHECK_EQ(crypto_akcipher_set_pub_key(tfm, bad, sizeof(bad)), -EINVAL);
    u8 out[256];
    KT_CHECK_EQ(akcipher_encrypt_flat(tfm, msg100, 100, out, 256), -EINVAL);  // no key after a failed set
    crypto_free_akcipher(tfm);
}

// Tries the edges of the accepted range 1 < x < n - 1: the value 1 fails, 2 passes and n - 1
// fails.
KTEST(crypto_rsa, raw_payload_range) {
    crypto_akcipher* tfm = raw_rsa();
    KT_ASSERT(!IS_ERR(tfm));
    KT_ASSERT(crypto_akcipher_set_pub_key(tfm, k2048_pub, k2048_pub_len) == 0);
    u8 in[256] = {}, out[256];
    in[255] = 1;
    KT_CHECK_EQ(akcipher_encrypt_flat(tfm, in, 256, out, 256), -EINVAL);
    in[255] = 2;
    KT_CHECK_EQ(akcipher_encrypt_flat(tfm, in, 256, out, 256), 0);
    // n - 1: the modulus is the first INTEGER of the public key.
    const u8* n = k2048_pub + 9;  // 30 82 01 0a 02 82 01 01 00
    memcpy(in, n, 256);
    // The modulus is odd, so taking 1 from its last byte never needs a borrow.
    in[255] -= 1;
    KT_CHECK_EQ(akcipher_encrypt_flat(tfm, in, 256, out, 256), -EINVAL);
    crypto_free_akcipher(tfm);
}

KTEST(crypto_rsa, pkcs1pad_decrypts_openssl_and_round_trips) {
    crypto_akcipher* tfm = akcipher_alloc_named("pkcs1pad(rsa)", 0, 0);
    KT_ASSERT(!IS_ERR(tfm));
    KT_ASSERT(crypto_akcipher_set_priv_key(tfm, k2048_priv, k2048_priv_len) == 0);
    u8 out[256], ct[256], big[246] = {};
    int n = akcipher_decrypt_flat(tfm, k2048_ct_msg100, k2048_ct_msg100_len, out, sizeof(out));
    KT_CHECK_EQ(n, 100);
    KT_CHECK(!memcmp(out, msg100, 100));
    // 245 is the longest message for a 256-byte key, 256 - 11. It is all zeros, which also shows
    // that decryption stops at the first zero and keeps those that belong to the message.
    KT_CHECK_EQ(akcipher_encrypt_flat(tfm, big, 245, ct, 256), 0);
    KT_CHECK_EQ(akcipher_decrypt_flat(tfm, ct, 256, out, 256), 245);
    KT_CHECK_EQ(akcipher_encrypt_flat(tfm, big, 246, ct, 256), -EOVERFLOW);
    // The message would fit, but the destination is one byte shorter than the key.
    KT_CHECK_EQ(akcipher_encrypt_flat(tfm, big, 10, ct, 255), -EOVERFLOW);
    // A smaller destination gets the first bytes and the full length.
    KT_CHECK_EQ(akcipher_decrypt_flat(tfm, k2048_ct_msg100, 256, out, 50), -EOVERFLOW);
    crypto_free_akcipher(tfm);
}

KTEST(crypto_rsa, pkcs1pad_padding_needs_eight_bytes) {
    // Raw private operation on an encoding with seven padding bytes, then
    // the public operation gives the ciphertext pkcs1pad must refuse.
    crypto_akcipher* raw = raw_rsa();
    crypto_akcipher* pad = akcipher_alloc_named("pkcs1pad(rsa)", 0, 0);
    KT_ASSERT(!IS_ERR(raw) && !IS_ERR(pad));
    KT_ASSERT(crypto_akcipher_set_pub_key(raw, k2048_pub, k2048_pub_len) == 0);
    KT_ASSERT(crypto_akcipher_set_priv_key(pad, k2048_priv, k2048_priv_len) == 0);
    // Both sides of the limit are tried. Seven padding bytes put the zero at index 8 of the block
    // without its leading zero, below the required 9; eight put it at index 9 and leave a message
    // of 256 - 3 - 8 = 245 bytes.
    for (int padding = 7; padding <= 8; padding++) {
        u8 em[256], ct[256], out[256];
        memset(em, 'm', sizeof(em));
        em[0] = 0;
        em[1] = 2;
        memset(em + 2, 0x11, padding);
        em[2 + padding] = 0;
        // The raw cipher adds no padding, so this hand-made block reaches the decryption exactly
        // as built.
        KT_ASSERT(akcipher_encrypt_flat(raw, em, 256, ct, 256) == 0);
        int n = akcipher_decrypt_flat(pad, ct, 256, out, 256);
        KT_CHECK_EQ(n, padding == 7 ? -EINVAL : 256 - 3 - padding);
    }
    crypto_free_akcipher(raw);
    crypto_free_akcipher(pad);
}

KTEST(crypto_rsa, pkcs1_signatures_match_openssl) {
    crypto_sig* sig = sig_alloc_named("pkcs1(rsa,sha256)", 0, 0);
    KT_ASSERT(!IS_ERR(sig));
    KT_ASSERT(crypto_sig_set_privkey(sig, k2048_priv, k2048_priv_len) == 0);
    KT_CHECK_EQ(crypto_sig_keysize(sig), 2048u);
    KT_CHECK_EQ(crypto_sig_maxsize(sig), 256u);
    u8 s[256];
    KT_CHECK_EQ(crypto_sig_sign(sig, digest32, 32, s, 256), 256);
    // This encoding has no random part, so the same key and digest give the same signature and a
    // byte comparison is possible.
    KT_CHECK(!memcmp(s, k2048_sig_sha256, 256));
    KT_CHECK_EQ(crypto_sig_sign(sig, digest32, 31, s, 256), -EINVAL);
    KT_CHECK_EQ(crypto_sig_sign(sig, digest32, 32, s, 255), -EOVERFLOW);
    // The same handle changes from the private to the public key; setting a key replaces the
    // earlier one.
    KT_ASSERT(crypto_sig_set_pubkey(sig, k2048_pub, k2048_pub_len) == 0);
    KT_CHECK_EQ(crypto_sig_verify(sig, k2048_sig_sha256, 256, digest32, 32), 0);
    u8 d[32];
    memcpy(d, digest32, 32);
    // One changed bit leaves the padding and prefix intact, so only the final digest comparison
    // fails, with -EKEYREJECTED. The damaged encoding below fails earlier, with -EBADMSG.
    d[7] ^= 1;
    KT_CHECK_EQ(crypto_sig_verify(sig, k2048_sig_sha256, 256, d, 32), -EKEYREJECTED);
    KT_CHECK_EQ(crypto_sig_verify(sig, k2048_sig_badpad, 256, digest32, 32), -EBADMSG);
    KT_CHECK_EQ(crypto_sig_verify(sig, k2048_sig_sha256, 255, digest32, 32), -EINVAL);
    KT_CHECK_EQ(crypto_sig_verify(sig, k2048_sig_sha256, 256, digest32, 31), -EINVAL);
    // A 2047-bit key still has k = 256, so its signatures are 256 bytes long as well.
    KT_ASSERT(crypto_sig_set_pubkey(sig, k2047_pub, k2047_pub_len) == 0);
    KT_CHECK_EQ(crypto_sig_verify(sig, k2047_sig_sha256, 256, digest32, 32), 0);
    KT_ASSERT(crypto_sig_set_privkey(sig, k2047_priv, k2047_priv_len) == 0);
    KT_CHECK_EQ(crypto_sig_sign(sig, digest32, 32, s, 256), 256);
    KT_CHECK(!memcmp(s, k2047_sig_sha256, 256));
    crypto_free_sig(sig);
    // With "none" there is no prefix and no fixed digest length, so both 48 and 100 bytes are
    // signed as they are; only the room for the padding limits the input.
    crypto_sig* none = sig_alloc_named("pkcs1(rsa,none)", 0, 0);
    KT_ASSERT(!IS_ERR(none));
    KT_ASSERT(crypto_sig_set_privkey(none, k2048_priv, k2048_priv_len) == 0);
    KT_CHECK_EQ(crypto_sig_sign(none, msg100, 48, s, 256), 256);
    KT_CHECK(!memcmp(s, k2048_sig_none_msg48, 256));
    KT_CHECK_EQ(crypto_sig_sign(none, msg100, 100, s, 256), 256);
    crypto_free_sig(none);
}
