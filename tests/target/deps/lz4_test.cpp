// LZ4's block decoder in its freestanding build: legacy frames made by
// lz4 -l (several 8 MiB blocks, two frames back to back) and damaged blocks.
#include <lz4.h>
#include <zlib.h>

#include <orvex/endian.h>
#include <orvex/kernel.h>
#include <orvex/string.h>

#include "blobs.h"
#include "fixtures.h"
#include "tap.h"

namespace {

constexpr u32 kLegacyMagic = 0x184c2102;
constexpr size_t kLegacyBlock = 8u << 20;  // uncompressed size of a full block

struct legacy_result {
    long length;  // negative on malformed input
    int frames;
    int blocks;
    const u8* last_block;
    size_t last_block_size;
};

// Legacy format: a magic word, then blocks, each a little-endian compressed
// size and the block; a magic word in place of a size starts a new frame.
legacy_result unlz4_legacy(const u8* in, size_t len, u8* out, size_t cap) {
    legacy_result r{0, 0, 0, nullptr, 0};
    size_t pos = 0, done = 0;
    while (pos < len) {
        if (len - pos < 4) return {-1, r.frames, r.blocks, nullptr, 0};
        u32 word = get_unaligned_le32(in + pos);
        pos += 4;
        if (word == kLegacyMagic) {
            ++r.frames;
            continue;
        }
        if (r.frames == 0 || word > len - pos || word > (u32)LZ4_compressBound(kLegacyBlock))
            return {-1, r.frames, r.blocks, nullptr, 0};
        int n = LZ4_decompress_safe((const char*)in + pos, (char*)out + done, (int)word,
                                    (int)min(cap - done, kLegacyBlock));
        if (n < 0) return {-1, r.frames, r.blocks, nullptr, 0};
        r.last_block = in + pos;
        r.last_block_size = word;
        done += (size_t)n;
        pos += word;
        ++r.blocks;
    }
    r.length = (long)done;
    return r;
}

size_t blocks_for(size_t n) { return (n + kLegacyBlock - 1) / kLegacyBlock; }

u8* big_output() {
    static u8* out;
    if (!out) out = (u8*)test_alloc(kBigLength + corpus_size());
    return out;
}

}  // namespace

TEST(lz4, legacy_frames_decode_to_the_originals) {
    u8* out = big_output();
    size_t total = kBigLength + corpus_size();
    legacy_result r = unlz4_legacy(fixture_stream_lz4, stream_lz4_size(), out, total);
    CHECK_EQ(r.length, (long)total);
    CHECK_EQ(r.frames, 2);
    CHECK(blocks_for(kBigLength) >= 2);
    CHECK_EQ((size_t)r.blocks, blocks_for(kBigLength) + blocks_for(corpus_size()));
    CHECK_EQ(crc32(0, out, (uInt)kBigLength), kBigCrc32);
    CHECK(memcmp(out + kBigLength, fixture_corpus, corpus_size()) == 0);

    // Without room for the whole output the decoder stops short.
    CHECK(unlz4_legacy(fixture_stream_lz4, stream_lz4_size(), out, total - 1).length < 0);
}

TEST(lz4, damaged_blocks_return_negative) {
    u8* out = big_output();
    legacy_result r = unlz4_legacy(fixture_stream_lz4, stream_lz4_size(), out, kBigLength + corpus_size());
    CHECK(r.last_block != nullptr);
    const char* block = (const char*)r.last_block;
    int size = (int)r.last_block_size, original = (int)corpus_size();
    CHECK_EQ(LZ4_decompress_safe(block, (char*)out, size, original), original);
    CHECK(LZ4_decompress_safe(block, (char*)out, size - 1, original) < 0);      // truncated
    CHECK(LZ4_decompress_safe(block, (char*)out, size, original - 1) < 0);      // output too small
    CHECK(LZ4_decompress_safe(block, (char*)out, size / 2, original) < 0);      // cut mid-sequence

    // Hand-made blocks: token (literal length << 4 | match length - 4),
    // literals, little-endian match offset.
    static const struct { const char* what; u8 bytes[12]; int len; int expect; } cases[] = {
        {"literals only", {0x50, 'h', 'e', 'l', 'l', 'o'}, 6, 5},
        {"match and last literals", {0x14, 'a', 0x01, 0x00, 0x50, 'b', 'c', 'd', 'e', 'f'}, 10, 14},
        {"offset before the output", {0x14, 'a', 0x05, 0x00, 0x50, 'b', 'c', 'd', 'e', 'f'}, 10, -1},
        {"literals past the input", {0xf0, 0x40, 'x'}, 3, -1},
        {"empty input", {0}, 0, -1},
    };
    for (const auto& c : cases) {
        char dst[64];
        int n = LZ4_decompress_safe((const char*)c.bytes, dst, c.len, sizeof(dst));
        if (c.expect < 0 ? n >= 0 : n != c.expect) tap_diag("%s: %d", c.what, n);
        CHECK(c.expect < 0 ? n < 0 : n == c.expect);
    }
}
