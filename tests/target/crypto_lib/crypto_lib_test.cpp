// Library CRCs and hashes against outside implementations (fixtures.h and
// digests.bin from zlib, binascii, hashlib, hmac and openssl), plus the
// published check values.
#define KERNEL_SHIMS_IMPL
#include "../kernel_shims.h"

#include <orvex/crc.h>
#include <orvex/crypto/blake2s.h>
#include <orvex/crypto/chacha.h>
#include <orvex/crypto/sha1.h>
#include <orvex/crypto/sha2.h>
#include <orvex/crypto/utils.h>
#include <orvex/endian.h>
#include <orvex/utility.h>

#include "fixtures.h"

extern "C" const u8 fixture_digests[], fixture_data[];

namespace {

const u8 check[] = "123456789";

// One record per entry of kLengths, for the prefix of fixture_data of that length. All members are
// byte arrays, so there is no padding and no alignment need; the CRCs are stored big-endian.
struct record {
    u8 crc32_le[4], crc32c[4], crc32_be[4], crc16[2], itu[2], crc7[4];
    u8 sha1[20], sha224[28], sha256[32], blake2s[32], hmac1[20], hmac224[28], hmac256[32];
};
// 20 bytes of CRCs plus 192 of digests. A size change would make expected() read from the wrong
// offset for i > 0.
static_assert(sizeof(record) == 212);

const record& expected(unsigned i) { return ((const record*)fixture_digests)[i]; }

bool same(const u8* a, const u8* b, size_t n) { return !memcmp(a, b, n); }

}  // namespace

TEST(crc, check_values) {
    // The 32-bit CRC functions don't invert anything themselves: the caller seeds with all ones
    // and flips the result to get the published value.
    CHECK_EQ(crc32_le(~0u, check, 9) ^ ~0u, 0xCBF43926u);
    CHECK_EQ(crc32c(~0u, check, 9) ^ ~0u, 0xE3069283u);
    CHECK_EQ(crc32_be(~0u, check, 9) ^ ~0u, 0xFC891918u);
    CHECK_EQ(crc16(0, check, 9), 0xBB3D);
    CHECK_EQ(crc_itu_t(0, check, 9), 0x31C3);
    const u8 cmd0[5] = {0x40, 0, 0, 0, 0};
    // The seven CRC bits sit in the upper part of the byte, leaving bit 0 for the end bit of an SD
    // command: 0x94 | 1 = 0x95.
    CHECK_EQ(crc7_mmc(0, cmd0, 5), 0x94);
    CHECK_EQ(crc7_mmc(0, cmd0, 5) | 1, 0x95);
    CHECK_EQ(crc_itu_t_table[0], 0);
    CHECK_EQ(crc_itu_t_table[1], 0x1021);
    // A zero length returns the seed unchanged.
    CHECK_EQ(crc32c(0x12345678, check, 0), 0x12345678u);
    CHECK_EQ(crc7_mmc(0x42, check, 0), 0x42);
}

TEST(crc, every_prefix_matches_reference) {
    int bad = 0;
    for (unsigned i = 0; i < kLengthCount; ++i) {
        unsigned n = kLengths[i];
        const record& r = expected(i);
        // Neither side applies the final inversion: the records hold the raw register value,
        // unlike the check values above.
        bad += crc32_le(~0u, fixture_data, n) != get_unaligned_be32(r.crc32_le);
        bad += crc32c(~0u, fixture_data, n) != get_unaligned_be32(r.crc32c);
        bad += crc32_be(~0u, fixture_data, n) != get_unaligned_be32(r.crc32_be);
        bad += crc16(0, fixture_data, n) != get_unaligned_be16(r.crc16);
        bad += crc_itu_t(0, fixture_data, n) != get_unaligned_be16(r.itu);
        bad += crc7_mmc(0, fixture_data, n) != r.crc7[0];
    }
    CHECK_EQ(bad, 0);
}

TEST(crc, split_buffers_chain) {
    // Feeding one call's result in as the next call's seed must equal a single pass. Cuts at 0 and
    // 4096 leave one part empty, and 1, 7 and 4095 make the second part start at an odd offset.
    for (unsigned cut : {0u, 1u, 7u, 100u, 4095u, 4096u}) {
        CHECK_EQ(crc32c(crc32c(~0u, fixture_data, cut), fixture_data + cut, 4096 - cut), crc32c(~0u, fixture_data, 4096));
        CHECK_EQ(crc32_be(crc32_be(1, fixture_data, cut), fixture_data + cut, 4096 - cut), crc32_be(1, fixture_data, 4096));
        CHECK_EQ(crc16(crc16(0xffff, fixture_data, cut), fixture_data + cut, 4096 - cut), crc16(0xffff, fixture_data, 4096));
    }
}

TEST(sha, published_vectors) {
    u8 d[32];
    sha256((const u8*)"", 0, d);
    const u8 empty256[] = {0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4, 0xc8, 0x99, 0x6f, 0xb9, 0x24,
                           0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b, 0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};
    CHECK(same(d, empty256, 32));
    sha1((const u8*)"abc", 3, d);
    const u8 abc1[] = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                       0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
    CHECK(same(d, abc1, 20));
}

TEST(sha, every_prefix_matches_hashlib) {
    hmac_sha1_key k1;
    hmac_sha224_key k224;
    hmac_sha256_key k256;
    // The keys are prepared once and reused for all lengths, so computing a MAC must leave the
    // prepared key unchanged.
    hmac_sha1_preparekey(&k1, kHmacKey, sizeof(kHmacKey));
    hmac_sha224_preparekey(&k224, kHmacKey, sizeof(kHmacKey));
    hmac_sha256_preparekey(&k256, kHmacKey, sizeof(kHmacKey));
    int bad = 0;
    for (unsigned i = 0; i < kLengthCount; ++i) {
        unsigned n = kLengths[i];
        const record& r = expected(i);
        u8 d[32];
        sha1(fixture_data, n, d);
        bad += !same(d, r.sha1, 20);
        sha224(fixture_data, n, d);
        bad += !same(d, r.sha224, 28);
        sha256(fixture_data, n, d);
        bad += !same(d, r.sha256, 32);
        hmac_sha1(&k1, fixture_data, n, d);
        bad += !same(d, r.hmac1, 20);
        hmac_sha224(&k224, fixture_data, n, d);
        bad += !same(d, r.hmac224, 28);
        hmac_sha256(&k256, fixture_data, n, d);
        bad += !same(d, r.hmac256, 32);
    }
    CHECK_EQ(bad, 0);
}

TEST(sha, piecewise_updates_and_context_wipe) {
    // Updates of odd sizes (including 0) give the one-shot digest.
    sha256_ctx c;
    sha256_init(&c);
    unsigned pos = 0, step = 0;
    while (pos < 4096) {
        // Sizes run 1, 38, 75, 112, 149, 36 and so on, so pieces end at changing offsets within
        // the 64-byte block.
        unsigned n = (step * 37 + 1) % 150;
        if (n > 4096 - pos) n = 4096 - pos;
        sha256_update(&c, fixture_data + pos, 0);
        sha256_update(&c, fixture_data + pos, n);
        pos += n, ++step;
    }
    u8 d[32];
    sha256_final(&c, d);
    // Relies on the last entry of kLengths being 4096, the total fed in above.
    CHECK(same(d, expected(kLengthCount - 1).sha256, 32));
    // memchr_inv returns null when all bytes match, so this holds if the final step cleared the
    // whole context, buffered message bytes included.
    CHECK(!memchr_inv(&c, 0, sizeof(c)));

    sha1_ctx c1;
    sha1_init(&c1);
    for (unsigned p = 0; p < 4096; p += 64) sha1_update(&c1, fixture_data + p, 64);
    sha1_final(&c1, d);
    CHECK(same(d, expected(kLengthCount - 1).sha1, 20));
    CHECK(!memchr_inv(&c1, 0, sizeof(c1)));
}

TEST(sha, hmac_keys_around_block_size) {
    for (const hmac_key_case& kc : kHmacKeyCases) {
        // HMAC pads a key of up to 64 bytes with zeros and hashes a longer one first, so the key
        // length decides which path runs.
        const u8* key = fixture_data + 1000;
        u8 d[32];
        hmac_sha1_key k1;
        hmac_sha1_preparekey(&k1, key, kc.keylen);
        hmac_sha1(&k1, fixture_data, 100, d);
        CHECK(same(d, kc.sha1, 20));
        hmac_sha224_key k224;
        hmac_sha224_preparekey(&k224, key, kc.keylen);
        hmac_sha224(&k224, fixture_data, 100, d);
        CHECK(same(d, kc.sha224, 28));
        hmac_sha256_key k256;
        hmac_sha256_preparekey(&k256, key, kc.keylen);
        hmac_sha256(&k256, fixture_data, 100, d);
        CHECK(same(d, kc.sha256, 32));
        hmac_sha256_ctx ctx;
        hmac_sha256_init_usingrawkey(&ctx, key, kc.keylen);
        hmac_sha256_update(&ctx, fixture_data, 30);
        hmac_sha256_update(&ctx, fixture_data + 30, 70);
        hmac_sha256_final(&ctx, d);
        CHECK(same(d, kc.sha256, 32));
        CHECK(!memchr_inv(&ctx, 0, sizeof(ctx)));
    }
}

TEST(blake2s, every_prefix_matches_hashlib) {
    int bad = 0;
    for (unsigned i = 0; i < kLengthCount; ++i) {
        blake2s_state s;
        blake2s_init_param(&s, 32, nullptr, 0);
        blake2s_update(&s, fixture_data, kLengths[i]);
        u8 d[32];
        blake2s_final(&s, d);
        bad += !same(d, expected(i).blake2s, 32);
    }
    CHECK_EQ(bad, 0);
}

TEST(blake2s, keyed_short_and_buffering) {
    for (const blake2s_case& bc : kBlake2sCases) {
        blake2s_state s;
        // BLAKE2s mixes the output and key lengths into its initial state, so a short digest isn't
        // a prefix of the 32-byte one and needs its own reference.
        blake2s_init_param(&s, bc.outlen, bc.key, bc.keylen);
        // Fed in two pieces to cross the kept-back last block.
        unsigned half = bc.len / 2;
        blake2s_update(&s, fixture_data, half);
        blake2s_update(&s, fixture_data + half, bc.len - half);
        u8 d[32] = {};
        blake2s_final(&s, d);
        CHECK(same(d, bc.digest, bc.outlen));
        CHECK(!memchr_inv(&s, 0, sizeof(s)));
    }
    // Exactly one block stays buffered until the final step.
    blake2s_state s;
    blake2s_init_param(&s, 32, nullptr, 0);
    blake2s_update(&s, fixture_data, 64);
    // The last block must be compressed with a final flag, so a full buffer waits until more input
    // or the final step shows which it is. t[0], the count of compressed bytes, is still 0.
    CHECK_EQ(s.buflen, 64u);
    CHECK_EQ(s.t[0], 0u);
}

TEST(chacha, keystream_matches_openssl) {
    for (const chacha_case& cc : kChachaCases) {
        u32 key[8];
        for (int i = 0; i < 8; ++i) key[i] = get_unaligned_le32(cc.key + 4 * i);
        chacha_state st;
        chacha_init(&st, key, cc.iv);
        // Words 12 and 13 are the block counter and the first nonce word; both come from the iv,
        // so they are saved after chacha_init.
        u32 counter = st.x[12], next_word = st.x[13];
        u8 block[64];
        for (int b = 0; b < 4; ++b) {
            chacha_keystream_block(&st, block, 20);
            CHECK(same(block, cc.stream + 64 * b, 64));
        }
        CHECK_EQ(st.x[12], counter + 4);
        CHECK_EQ(st.x[13], next_word);  // no carry into the nonce
    }
    // The block counter wraps without carrying into the nonce.
    chacha_state wrap = {}, zero = {};
    wrap.x[12] = 0xffffffff;
    wrap.x[13] = zero.x[13] = 7;
    u8 b1[64], b2[64];
    // The first block uses the last counter value and is overwritten; the second, with the counter
    // back at 0, must match the block made from zero.
    chacha_keystream_block(&wrap, b1, 20);
    chacha_keystream_block(&wrap, b1, 20);
    chacha_keystream_block(&zero, b2, 20);
    CHECK(same(b1, b2, 64));
    CHECK_EQ(wrap.x[13], 7u);
    // RFC 8439 section 2.3.2's block starts 10 f1 e7 e4.
    CHECK_EQ(kChachaCases[0].stream[0], 0x10);
    CHECK_EQ(kChachaCases[0].stream[3], 0xe4);
}

TEST(chacha, odd_round_count_warns_once) {
    chacha_state a = {}, b = {};
    for (int i = 0; i < 16; ++i) a.x[i] = b.x[i] = 0x01020304u * (u32)(i + 1);
    u8 out1[64], out2[64];
    int before = shim::log_count("WARNING");
    chacha_keystream_block(&a, out1, 8);
    chacha_keystream_block(&b, out2, 8);
    CHECK(same(out1, out2, 64));
    // Two calls with 8 rounds give one warning and still produce output. This needs the warning to
    // be unspent, so no earlier test may trigger it.
    CHECK_EQ(shim::log_count("WARNING") - before, 1);
    chacha_state c = {};
    // a and b have advanced their counters, so the starting state is built anew; a different round
    // count must then change the output.
    for (int i = 0; i < 16; ++i) c.x[i] = 0x01020304u * (u32)(i + 1);
    chacha_keystream_block(&c, out2, 12);
    CHECK(!same(out1, out2, 64));
}

TEST(utils, memneq_and_xor) {
    u8 a[40], b[40];
    for (int i = 0; i < 40; ++i) a[i] = b[i] = (u8)(i * 7);
    CHECK_EQ(__crypto_memneq(a, b, 16), 0ul);
    for (size_t n : {0, 1, 3, 4, 5, 16, 17, 39, 40}) CHECK_EQ(__crypto_memneq(a, b, n), 0ul);
    for (size_t pos : {0, 3, 15, 16, 38, 39}) {
        b[pos] ^= 0x10;
        CHECK(__crypto_memneq(a, b, 40) != 0);
        // The differing byte lies just past this length, so a comparison that read too far would
        // fail here.
        CHECK_EQ(__crypto_memneq(a, b, pos), 0ul);
        b[pos] ^= 0x10;
    }
    for (unsigned n = 0; n <= 11; ++n) {
        u8 d[12];
        memset(d, 0xee, sizeof(d));
        __crypto_xor(d, a + 1, b + 2, n);
        bool ok = true;
        // Bytes from n on must keep the 0xee filler; with n at most 11, d has at least one such
        // byte to catch a write too far.
        for (unsigned i = 0; i < 12; ++i) ok &= d[i] == (i < n ? (u8)(a[1 + i] ^ b[2 + i]) : 0xee);
        CHECK(ok);
    }
}
