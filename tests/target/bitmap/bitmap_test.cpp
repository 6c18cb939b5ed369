// Bitmaps: word operations, searches against a bit-by-bit model, text forms.
#include <orvex/bitmap.h>
#include <orvex/errno.h>

#define KERNEL_SHIMS_IMPL
#include "../kernel_shims.h"

namespace {
// Each word holds 32 bits with bit 0 lowest, so index 33 reads bit 1 of m[1].
bool model_bit(const unsigned long* m, unsigned int i) { return (m[i / 32] >> (i % 32)) & 1; }
}  // namespace

TEST(bitmap, equal_ignores_bits_past_size) {
    shim::install_task();
    unsigned long a[2] = {0x12345678, 0x1}, b[2] = {0x12345678, 0x1 | (1ul << 8)};
    CHECK(__bitmap_equal(a, b, 33));  // differ only in bit 40
    // Size 41 covers bits 0 to 40, so the differing bit now counts.
    CHECK(!__bitmap_equal(a, b, 41));
}

TEST(bitmap, word_operations) {
    shim::install_task();
    // At size 40 only the low 8 bits of the second word belong to the map.
    unsigned long a[2] = {0xf0f0f0f0, 0xffffffff}, b[2] = {0x0ff00ff0, 0x0}, d[2];
    CHECK(__bitmap_and(d, a, b, 40));
    CHECK_EQ(d[0], 0x00f000f0ul);
    // b without b is empty, and the return value tells whether any bit is left in the result.
    CHECK(!__bitmap_andnot(d, b, b, 40));
    CHECK(__bitmap_intersects(a, b, 40));
    unsigned long sub[2] = {0x00f00000, 0x1};
    CHECK(__bitmap_subset(sub, a, 40));
    // b has bits 24 to 27 set (0x0f000000), which a lacks.
    CHECK(!__bitmap_subset(b, a, 40));
    // Word 0 gives 16 bits and word 1 gives 8. Its upper 24 set bits lie past the size and must
    // not be counted.
    CHECK_EQ(__bitmap_weight(a, 40), 16u + 8u);
    unsigned long src[3] = {0x80000001, 0x1, 0}, dst[3];
    // 33 is one whole word plus one bit: source bits 0, 31 and 32 move to 33, 64 and 65.
    bitmap_shift_left_words(dst, src, 33, 96);
    CHECK(dst[0] == 0 && dst[1] == 0x2 && dst[2] == 0x3);
    unsigned long m[3] = {0, 0, 0};
    // The arguments are start and length, so this sets bits 30 to 65: the tail of one word, a full
    // word and the head of a third.
    __bitmap_set(m, 30, 36);
    CHECK(m[0] == 0xc0000000 && m[1] == 0xffffffff && m[2] == 0x3);
    // Clears bits 31 to 63, leaving bit 30 below and bits 64 and 65 above as witnesses that the
    // neighbours survive.
    __bitmap_clear(m, 31, 33);
    CHECK(m[0] == 0x40000000 && m[1] == 0 && m[2] == 0x3);
    const u8 bytes[7] = {0xff, 0x01, 0x80, 0x03, 0x00, 0x07, 0x10};
    // Starting at bytes + 1 leaves out the 0xff, whose eight bits would show up in the sum.
    CHECK_EQ(memweight(bytes + 1, 6), 1u + 1 + 2 + 0 + 3 + 1);
}

TEST(bitmap, search_edges) {
    shim::install_task();
    unsigned long m[2] = {0, 0};
    // A search that finds nothing returns the size, so callers compare the result with the size
    // rather than with a negative value.
    CHECK_EQ(find_next_bit(m, 64, 64), 64ul);
    CHECK_EQ(find_last_bit(m, 64), 64ul);
    CHECK_EQ(find_last_bit(m, 0), 0ul);
    CHECK_EQ(find_first_bit(m, 50), 50ul);
    m[1] = 1ul << 20;  // bit 52, past a 50-bit size
    CHECK_EQ(find_first_bit(m, 50), 50ul);
    CHECK_EQ(find_last_bit(m, 53), 52ul);
    CHECK_EQ(find_first_zero_bit(m, 64), 0ul);
    // Little-endian on-disk form: bit 9 is bit 1 of byte 1.
    u8 le[8] = {0, 0x02, 0, 0, 0, 0, 0, 0x80};
    CHECK_EQ(_find_next_bit_le(le, 64, 0), 9ul);
    // Starting at 10 steps over bit 9, and the next set bit is the top bit of byte 7: 7 * 8 + 7 =
    // 63.
    CHECK_EQ(_find_next_bit_le(le, 64, 10), 63ul);
    u8 full[4] = {0xff, 0xfe, 0xff, 0xff};
    CHECK_EQ(_find_next_zero_bit_le(full, 32, 0), 8ul);
}

TEST(bitmap, random_searches_match_model) {
    shim::install_task();
    test_srandom(3);
    unsigned long m[8], o[8];
    for (int round = 0; round < 300; ++round) {
        for (int i = 0; i < 8; ++i) {
            // ANDing two draws makes set bits sparse and ORing makes clear bits sparse, so both
            // searches have to cross longer runs.
            m[i] = test_random() & test_random();
            o[i] = test_random() | test_random();
        }
        // The size reaches 256, all eight words, and may be 0. The offset may lie past the size,
        // in which case the model loop doesn't run and the expected answer stays the size.
        unsigned int size = test_random() % 257, off = test_random() % 260;
        unsigned long want = size;
        for (unsigned int i = off; i < size; ++i)
            if (model_bit(m, i)) { want = i; break; }
        CHECK_EQ(find_next_bit(m, size, off), want);
        want = size;
        for (unsigned int i = off; i < size; ++i)
            if (!model_bit(o, i)) { want = i; break; }
        CHECK_EQ(find_next_zero_bit(o, size, off), want);
        want = size;
        // The test comes before the decrement, so the unsigned index visits size - 1 down to 0 and
        // a size of 0 runs no step.
        for (unsigned int i = size; i-- > 0;)
            if (model_bit(m, i)) { want = i; break; }
        CHECK_EQ(find_last_bit(m, size), want);
        want = size;
        for (unsigned int i = 0; i < size; ++i)
            if (model_bit(m, i) && model_bit(o, i)) { want = i; break; }
        CHECK_EQ(bitmap_find_first_and_bit(m, o, size), want);
        unsigned int w = 0;
        for (unsigned int i = 0; i < size; ++i) w += model_bit(m, i);
        CHECK_EQ(bitmap_weight(m, size), w);
    }
}

TEST(bitmap, zero_area) {
    shim::install_task();
    unsigned long m[2] = {0x3, 0};
    // Bits 0 and 1 are taken. Bit 2 is free, but mask 3 asks for a multiple of 4, so the area
    // starts at 4.
    CHECK_EQ(bitmap_find_zero_area(m, 64, 0, 4, 3, 0), 4ul);
    // The clear runs are 2 to 3, 9 to 15 and 24 upwards. The middle one is 7 bits long, too short
    // for the 8-bit request.
    m[0] = 0x00ff01f3;
    CHECK_EQ(bitmap_find_zero_area(m, 64, 0, 8, 7, 0), 24ul);
    CHECK_EQ(bitmap_find_zero_area(m, 64, 0, 4, 3, 1), 11ul);  // index + 1 aligned to 4
    CHECK_EQ(bitmap_find_zero_area(m, 64, 0, 3, 0, 0), 9ul);
    // Failure is recognised by a start too high for the area to fit: here anything above 22.
    CHECK(bitmap_find_zero_area(m, 30, 0, 8, 7, 0) > 30 - 8);  // nothing fits
}

TEST(bitmap, parse_ranges) {
    shim::install_task();
    unsigned long m[2];
    struct {
        const char* text;
        int err;
        // Expected words, bits 0 to 31 and 32 to 63, compared only on success. For "0-15:2/4" the
        // first 2 bits of each group of 4 are set, giving 0x3333.
        unsigned long w0, w1;
    } cases[] = {
        {"0-3,8", 0, 0x10f, 0},
        {"0-15:2/4", 0, 0x3333, 0},
        {"N", 0, 0, 0x80000000},
        {"all", 0, 0xffffffff, 0xffffffff},
        {"ALL\n", 0, 0xffffffff, 0xffffffff},
        {" 1 , 33-34 ", 0, 0x2, 0x6},
        {"3-1", -EINVAL, 0, 0},
        {"64", -ERANGE, 0, 0},
        {"0-3:5/4", -EINVAL, 0, 0},
        {"0-3:1/0", -EINVAL, 0, 0},
        {"x", -EINVAL, 0, 0},
        {"5x", -EINVAL, 0, 0},
        {"99999999999", -EOVERFLOW, 0, 0},
        {"", 0, 0, 0},
    };
    for (auto& c : cases) {
        // Stale bits prove that the parser clears the map itself: the empty text must turn both
        // words to 0.
        m[0] = m[1] = 0xdeadbeef;
        int err = bitmap_parse_ranges(c.text, m, 64);
        CHECK_EQ(err, c.err);
        if (!c.err && !err) {
            CHECK_EQ(m[0], c.w0);
            CHECK_EQ(m[1], c.w1);
        }
        if (err != c.err) tap_diag("text \"%s\"", c.text);
    }
}

TEST(bitmap, parse_hex_mask) {
    shim::install_task();
    unsigned long m[2];
    // Chunks are 32 bits wide with the highest first, so "ff" lands in bits 32 to 39 and the last
    // chunk in word 0.
    CHECK_EQ(bitmap_parse_hex_mask("ff,00000001", 11, m, 40), 0);
    CHECK(m[0] == 1 && m[1] == 0xff);
    // 0x1ff needs 9 bits, but a 40-bit map has room for only 8 in its second word.
    CHECK_EQ(bitmap_parse_hex_mask("1ff,00000000", 12, m, 40), -EOVERFLOW);
    CHECK_EQ(bitmap_parse_hex_mask("123456789", 9, m, 40), -EOVERFLOW);
    CHECK_EQ(bitmap_parse_hex_mask("1,2,3", 5, m, 40), -EOVERFLOW);  // three chunks for two words
    CHECK_EQ(bitmap_parse_hex_mask("fg", 2, m, 40), -EINVAL);
    // Leftover bits in word 1 show that a one-chunk text still clears the upper part of the map.
    m[1] = 0xffff;
    CHECK_EQ(bitmap_parse_hex_mask("abc\nff", 6, m, 40), 0);  // ends at the newline
    CHECK(m[0] == 0xabc && (m[1] & 0xff) == 0);
    CHECK_EQ(bitmap_parse_hex_mask("ffffffff,ffffffff", 9, m, 40), 0);  // length limits the text
    CHECK(m[0] == 0xffffffff && (m[1] & 0xff) == 0);
}

TEST(bitmap, sysfs_forms) {
    shim::install_task();
    unsigned long m[2] = {0x0000010f, 0x3};
    char buf[64];
    memset(buf, 0, sizeof(buf));
    int n = bitmap_mask_to_sysfs_buf(buf, m, 40, 0, sizeof(buf));
    CHECK_STREQ(buf, "03,0000010f\n");
    // Two digits for the top 8 bits, a comma, eight digits and a newline make 12 characters, plus
    // the NUL.
    CHECK_EQ(n, 13);  // the terminating NUL counts
    memset(buf, 0, sizeof(buf));
    n = bitmap_list_to_sysfs_buf(buf, m, 40, 0, sizeof(buf));
    CHECK_STREQ(buf, "0-3,8,32-33\n");
    memset(buf, 0, sizeof(buf));
    // Offset 4 skips "0-3," and the count cuts the text after three bytes. The buffer is zeroed
    // beforehand so that it can be compared as a string.
    n = bitmap_list_to_sysfs_buf(buf, m, 40, 4, 3);
    CHECK_EQ(n, 3);
    CHECK_STREQ(buf, "8,3");
    CHECK_EQ(bitmap_list_to_sysfs_buf(buf, m, 40, 100, 3), 0);
    shim::fail_after = 0;
    CHECK_EQ(bitmap_list_to_sysfs_buf(buf, m, 40, 0, 3), -ENOMEM);
    // Allocation failure has to be switched off again before bitmap_zalloc below, which is
    // expected to succeed.
    shim::fail_after = -1;
    unsigned long* z = bitmap_zalloc(100, GFP_KERNEL);
    CHECK(z && bitmap_empty(z, 100));
    bitmap_free(z);
    CHECK_EQ(shim::live_objects, 0);
}
