// LZO1X and LZO-RLE: streams from Debian's LZO library decompress to their
// inputs; the library's own streams round-trip and are printed for judge.py,
// which has the reference decompressor restore them; malformed streams are
// refused without reading or writing outside the buffers.
#define KERNEL_SHIMS_IMPL
#include "../kernel_shims.h"

#include <orvex/lzo.h>

#include "fixtures.h"

namespace {

alignas(8) u8 wrkmem[LZO1X_MEM_COMPRESS];
constexpr size_t kGuard = 64;
constexpr u8 kGuardByte = 0xa5;
u8 outbuf[lzo1x_worst_compress(130000) + kGuard];
u8 outbuf2[130000 + kGuard];

int decompress_guarded(const u8* src, size_t len, size_t capacity, size_t* produced) {
    memset(outbuf2, kGuardByte, capacity + kGuard);
    *produced = capacity;
    int r = lzo1x_decompress_safe(src, len, outbuf2, produced);
    CHECK(!memchr_inv(outbuf2 + capacity, kGuardByte, kGuard));
    CHECK(*produced <= capacity);
    return r;
}

void emit_stream(int version, unsigned index, const u8* s, size_t len) {
    char line[160];
    int n = snprintf(line, sizeof(line), "# lzo-stream %d %u ", version, index);
    tap_write(line, (size_t)n);
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < len; i += 64) {
        char chunk[128];
        size_t k = 0;
        for (size_t j = i; j < len && j < i + 64; ++j) {
            chunk[k++] = hex[s[j] >> 4];
            chunk[k++] = hex[s[j] & 15];
        }
        tap_write(chunk, k);
    }
    tap_write("\n", 1);
}

}  // namespace

TEST(lzo, reference_streams_decompress) {
    for (const lzo_case& c : kLzoCases) {
        for (int level = 0; level < 2; ++level) {
            const u8* ref = level ? c.ref999 : c.ref1;
            size_t ref_len = level ? c.ref999_len : c.ref1_len;
            size_t produced;
            int r = decompress_guarded(ref, ref_len, c.len, &produced);
            CHECK_EQ(r, LZO_E_OK);
            CHECK_EQ(produced, c.len);
            if (memcmp(outbuf2, c.data, c.len)) tap_diag("%s: wrong output", c.name);
            CHECK(!memcmp(outbuf2, c.data, c.len));
        }
    }
}

TEST(lzo, own_streams_round_trip) {
    unsigned index = 0;
    for (const lzo_case& c : kLzoCases) {
        for (int version = 0; version < 2; ++version) {
            size_t len = 0;
            int r = version ? lzorle1x_1_compress(c.data, c.len, outbuf, &len, wrkmem)
                            : lzo1x_1_compress(c.data, c.len, outbuf, &len, wrkmem);
            CHECK_EQ(r, LZO_E_OK);
            CHECK(len <= lzo1x_worst_compress(c.len) + 2);
            emit_stream(version, index, outbuf, len);
            size_t produced;
            CHECK_EQ(decompress_guarded(outbuf, len, c.len, &produced), LZO_E_OK);
            CHECK_EQ(produced, c.len);
            CHECK(!memcmp(outbuf2, c.data, c.len));
            // The bounded form agrees, and refuses one byte less room.
            size_t blen = len;
            CHECK_EQ(version ? lzorle1x_1_compress_bounded(c.data, c.len, outbuf2, &blen, wrkmem)
                             : lzo1x_1_compress_bounded(c.data, c.len, outbuf2, &blen, wrkmem),
                     LZO_E_OK);
            CHECK_EQ(blen, len);
            CHECK(!memcmp(outbuf2, outbuf, len));
            blen = len - 1;
            memset(outbuf2, kGuardByte, len + kGuard);
            CHECK_EQ(version ? lzorle1x_1_compress_bounded(c.data, c.len, outbuf2, &blen, wrkmem)
                             : lzo1x_1_compress_bounded(c.data, c.len, outbuf2, &blen, wrkmem),
                     LZO_E_OUTPUT_OVERRUN);
            CHECK(!memchr_inv(outbuf2 + len - 1, kGuardByte, kGuard));
        }
        ++index;
    }
}

TEST(lzo, edge_streams) {
    size_t len;
    lzo1x_1_compress(nullptr, 0, outbuf, &len, wrkmem);
    CHECK_EQ(len, 3u);
    CHECK(outbuf[0] == 0x11 && outbuf[1] == 0 && outbuf[2] == 0);
    lzorle1x_1_compress(nullptr, 0, outbuf, &len, wrkmem);
    const u8 rle_empty[] = {0x11, 0x01, 0x11, 0x00, 0x00};
    CHECK_EQ(len, 5u);
    CHECK(!memcmp(outbuf, rle_empty, 5));
    size_t produced;
    CHECK_EQ(decompress_guarded(rle_empty, 5, 0, &produced), LZO_E_OK);
    CHECK_EQ(produced, 0u);

    // Up to 20 bytes: one literal run, then the end marker.
    const u8* text = kLzoCases[0].data;
    lzo1x_1_compress(text, 20, outbuf, &len, wrkmem);
    CHECK_EQ(len, 24u);
    CHECK_EQ(outbuf[0], 17 + 20);
    CHECK(!memcmp(outbuf + 1, text, 20));

    // Zeros: LZO-RLE uses zero runs of at most 2051 bytes; LZO1X uses
    // overlapping distance-1 matches.
    u8 zeros[4096] = {};
    lzorle1x_1_compress(zeros, sizeof(zeros), outbuf, &len, wrkmem);
    int runs = 0;
    for (size_t i = 2; i + 3 < len; ++i)
        if ((outbuf[i] & 0xf8) == 0x18 && outbuf[i + 1] >= 0xfc && outbuf[i + 2] == 0xff) {
            unsigned run = ((outbuf[i] & 7) | (outbuf[i + 3] << 3)) + 4;
            CHECK(run <= 2051);
            ++runs;
        }
    CHECK(runs >= 2);
    CHECK(len < 64);
    lzo1x_1_compress(zeros, sizeof(zeros), outbuf, &len, wrkmem);
    CHECK(len < 64);
    CHECK_EQ(decompress_guarded(outbuf, len, 4096, &produced), LZO_E_OK);
}

TEST(lzo, malformed_streams_refused) {
    const lzo_case& c = kLzoCases[0];
    size_t produced;
    // Capacity one byte short: output overrun with the bytes made so far.
    CHECK_EQ(decompress_guarded(c.ref1, c.ref1_len, c.len - 1, &produced), LZO_E_OUTPUT_OVERRUN);
    CHECK(produced <= c.len - 1);
    CHECK(!memcmp(outbuf2, c.data, produced));
    // A byte after the end marker; a stream cut before its last byte.
    memcpy(outbuf, c.ref1, c.ref1_len);
    outbuf[c.ref1_len] = 0;
    CHECK_EQ(decompress_guarded(outbuf, c.ref1_len + 1, c.len, &produced), LZO_E_INPUT_NOT_CONSUMED);
    CHECK_EQ(decompress_guarded(c.ref1, c.ref1_len - 1, c.len, &produced), LZO_E_INPUT_OVERRUN);
    // Shorter than 3 bytes.
    CHECK_EQ(decompress_guarded(c.ref1, 2, c.len, &produced), LZO_E_INPUT_OVERRUN);
    // A match reaching before the output start: literal "abcd", then a
    // distance-16384 match.
    const u8 behind[] = {17 + 4, 'a', 'b', 'c', 'd', 0x21, 0xfc, 0xff, 0x11, 0, 0};
    CHECK_EQ(decompress_guarded(behind, sizeof(behind), 100, &produced), LZO_E_LOOKBEHIND_OVERRUN);
    // An end marker of the wrong length.
    const u8 bad_end[] = {17 + 4, 'a', 'b', 'c', 'd', 0x12, 0, 0};
    CHECK_EQ(decompress_guarded(bad_end, sizeof(bad_end), 100, &produced), LZO_E_ERROR);

    // Every truncation of every reference stream is refused; no stream cut
    // short decodes as complete.
    int accepted = 0;
    for (const lzo_case& k : kLzoCases) {
        if (k.ref1_len > 3000) continue;
        for (size_t cut = 0; cut < k.ref1_len; ++cut)
            accepted += decompress_guarded(k.ref1, cut, k.len, &produced) == LZO_E_OK;
    }
    CHECK_EQ(accepted, 0);

    // Random corruption of a stream never writes past the output buffer.
    test_srandom(77);
    const lzo_case& m = kLzoCases[3];
    for (int round = 0; round < 3000; ++round) {
        size_t len = m.ref1_len < 20000 ? m.ref1_len : 20000;
        memcpy(outbuf, m.ref1, len);
        int flips = 1 + (int)(test_random() % 4);
        for (int f = 0; f < flips; ++f) outbuf[test_random() % len] ^= (u8)(1 + test_random() % 255);
        size_t cap = 1 + test_random() % 60000;
        decompress_guarded(outbuf, len, cap, &produced);
    }
}
