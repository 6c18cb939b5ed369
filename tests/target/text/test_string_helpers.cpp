// Text helpers: words, sizes, escaping, hex.
#include <orvex/errno.h>
#include <orvex/string.h>
#include <orvex/string_helpers.h>

#include "../kernel_shims.h"

// Checks the text helpers against written-out strings, mostly by looping over tables of inputs and
// expected output. Trimming and replacing work in place on writable arrays, while the kstrdup
// forms return allocations that the test frees. The formatting and escaping tests check the
// returned length as well as the text, since callers size their buffers by it. The hex dump tests
// go from single lines to a whole dump, which is read back from the log kept by shim.
TEST(string_helpers, words_and_comparisons) {
    char s1[] = "  \t hello world \n ";
    CHECK_STREQ(strim(s1), "hello world");
    char empty[] = "";
    CHECK(strim(empty) == empty);
    CHECK_STREQ(skip_spaces("\v x"), "x");
    // One trailing newline is ignored on either side, as with text written by echo; a second one
    // counts as a difference.
    CHECK(sysfs_streq("abc", "abc\n"));
    CHECK(sysfs_streq("abc\n", "abc"));
    CHECK(!sysfs_streq("abc\n\n", "abc"));
    CHECK(!sysfs_streq("abc", "ab"));
    static const char* const modes[] = {"off", "on", nullptr, "late"};
    CHECK_EQ(__sysfs_match_string(modes, 4, "on\n"), 1);
    CHECK_EQ(__sysfs_match_string(modes, 4, "late"), -EINVAL);  // the null ends it
    // string_array_index compares exactly, so the newline that __sysfs_match_string accepted makes
    // this lookup fail.
    CHECK_EQ(string_array_index(modes, 2, "on\n"), -EINVAL);
    CHECK_EQ(string_array_index(modes, 2, "on"), 1);
    char path[] = "a/b/c";
    CHECK_STREQ(strreplace(path, '/', '!'), "a!b!c");
    char* dup = kstrdup_replace_char("x.y.z", '.', '_', 0);
    CHECK_STREQ(dup, "x_y_z");
    kfree(dup);
    char pad[6];
    // The buffer is filled to its exact size with no terminating NUL, so the result has to be
    // compared by length.
    memcpy_and_pad(pad, sizeof(pad), "ab", 2, '#');
    CHECK(!memcmp(pad, "ab####", 6));
    memcpy_and_pad(pad, 3, "wxyz", 4, '#');
    CHECK(!memcmp(pad, "wxy", 3));
}

TEST(string_helpers, format_size) {
    // The amount is size times blk, shown with three significant digits. 999999 bytes are 999.999
    // kB, which rounds to "1000 kB" without moving on to MB. The product of the two ~0ULL values
    // needs 128 bits, about 340 * 10^36, and has no unit name left.
    static const struct { u64 size, blk; unsigned units; const char* expect; } cases[] = {
        {1, 1000, STRING_UNITS_10, "1.00 kB"}, {1, 1024, STRING_UNITS_2, "1.00 KiB"},
        {999999, 1, STRING_UNITS_10, "1000 kB"}, {0, 4096, STRING_UNITS_2, "0 B"},
        {12345, 0, STRING_UNITS_10, "0 B"}, {5, 1, STRING_UNITS_10, "5.00 B"},
        {1536, 1, STRING_UNITS_2, "1.50 KiB"}, {123456789, 1, STRING_UNITS_10, "123 MB"},
        {123456789, 1, STRING_UNITS_10 | STRING_UNITS_NO_SPACE, "123MB"},
        {123456789, 1, STRING_UNITS_10 | STRING_UNITS_NO_BYTES, "123 M"},
        {1ULL << 40, 512, STRING_UNITS_2, "512 TiB"}, {~0ULL, ~0ULL, STRING_UNITS_10, "340 UNKB"},
        {10, 1000, STRING_UNITS_10, "10.0 kB"}, {2048, 4096, STRING_UNITS_2, "8.00 MiB"},
    };
    char buf[32];
    for (auto& c : cases) {
        int n = string_format_size(c.size, c.blk, c.units, buf, sizeof(buf));
        CHECK_STREQ(buf, c.expect);
        CHECK_EQ(n, (int)strlen(c.expect));
    }
}

TEST(string_helpers, unescape) {
    // An octal escape stops before it would exceed a byte: "\777" becomes 077 (0x3f) followed by a
    // plain 7. Escapes that are malformed or not enabled by the flags stay as written, backslash
    // included.
    static const struct { const char* in; unsigned flags; const char* out; int len; } cases[] = {
        {"\\x4", UNESCAPE_HEX, "\x04", 1}, {"\\777", UNESCAPE_OCTAL, "\x3f" "7", 2},
        {"\\101\\x41", UNESCAPE_ANY, "AA", 2}, {"a\\tb", UNESCAPE_SPACE, "a\tb", 3},
        {"a\\tb", UNESCAPE_HEX, "a\\tb", 4}, {"\\xg", UNESCAPE_HEX, "\\xg", 3},
        {"\\\"\\\\\\a\\e", UNESCAPE_SPECIAL, "\"\\\a\x1b", 4}, {"end\\", UNESCAPE_ANY, "end\\", 4},
        {"\\n\\r\\v\\f", UNESCAPE_SPACE, "\n\r\v\f", 4},
    };
    for (auto& c : cases) {
        char src[32], dst[32];
        strcpy(src, c.in);
        int n = string_unescape(src, dst, 0, c.flags);
        CHECK_EQ(n, c.len);
        // The extra byte compared is the terminating NUL.
        CHECK(!memcmp(dst, c.out, (size_t)c.len + 1));
    }
    char src[] = "abcdef", dst[8];
    CHECK_EQ(string_unescape(src, dst, 4, UNESCAPE_ANY), 3);  // size counts the NUL
    CHECK_STREQ(dst, "abc");
}

TEST(string_helpers, escape) {
    // The length is explicit because an input may contain a NUL. Without ESCAPE_APPEND, the only
    // string narrows escaping to its characters; with it, they are escaped in addition, so "b"
    // becomes \x62 although it is printable ASCII.
    static const struct { const char* in; size_t n; unsigned flags; const char* only; const char* out; } cases[] = {
        {"a\tb\n", 4, ESCAPE_SPACE, nullptr, "a\\tb\\n"},
        {"\"\\\a\x1b", 4, ESCAPE_SPECIAL, nullptr, "\\\"\\\\\\a\\e"},
        {"a\0b", 3, ESCAPE_NULL, nullptr, "a\\0b"},
        {"\x01\xff", 2, ESCAPE_OCTAL, nullptr, "\\001\\377"},
        {"\x01\xff", 2, ESCAPE_HEX, nullptr, "\\x01\\xff"},
        {"a\x01\xe9", 3, ESCAPE_HEX | ESCAPE_NP, nullptr, "a\\x01\xe9"},  // Latin-1 letters print
        {"a\x01\xe9", 3, ESCAPE_HEX | ESCAPE_NA, nullptr, "a\x01\\xe9"},
        {"a\x01\xa0", 3, ESCAPE_OCTAL | ESCAPE_NAP, nullptr, "a\\001\\240"},
        {"ab\ncd", 5, ESCAPE_HEX, "\n", "ab\\x0acd"},
        {"abc", 3, ESCAPE_HEX | ESCAPE_NAP | ESCAPE_APPEND, "b", "a\\x62c"},
    };
    for (auto& c : cases) {
        char out[64];
        int n = string_escape_mem(c.in, c.n, out, sizeof(out), c.flags, c.only);
        CHECK_EQ(n, (int)strlen(c.out));
        // The returned length does not count a NUL, so the test terminates the text itself before
        // comparing it.
        out[n] = 0;
        CHECK_STREQ(out, c.out);
    }
    // Measuring with a size of 0 writes nothing.
    char guard = 'g';
    CHECK_EQ(string_escape_mem("\x01\x02", 2, &guard, 0, ESCAPE_OCTAL, nullptr), 8);
    CHECK_EQ(guard, 'g');
    char* e = kstrdup_hex_escaped("a\"b\\c\n", 0);
    CHECK_STREQ(e, "a\\x22b\\x5cc\\x0a");
    kfree(e);
    CHECK(!kstrdup_hex_escaped(nullptr, 0));
}

TEST(string_helpers, hex) {
    CHECK_EQ(hex_to_bin('0'), 0);
    CHECK_EQ(hex_to_bin('F'), 15);
    CHECK_EQ(hex_to_bin('a'), 10);
    // 'g' and ':' directly follow the valid ranges, where an off-by-one in a range test would
    // show.
    CHECK_EQ(hex_to_bin('g'), -1);
    CHECK_EQ(hex_to_bin(':'), -1);
    char out[8];
    const u8 bytes[3] = {0xde, 0xad, 0x01};
    CHECK(bin2hex(out, bytes, 3) == out + 6);
    CHECK(!memcmp(out, "dead01", 6));
    u8 bin[3] = {};
    CHECK_EQ(hex2bin(bin, "C0ffee", 3), 0);
    CHECK(bin[0] == 0xc0 && bin[1] == 0xff && bin[2] == 0xee);
    CHECK_EQ(hex2bin(bin, "12zz34", 3), -EINVAL);
    // Decoding stops at the first bad pair but keeps the bytes already stored, so the output is
    // partial after an error.
    CHECK_EQ(bin[0], 0x12);
}

TEST(string_helpers, hex_dump_line) {
    u8 data[32];
    for (int i = 0; i < 32; ++i) data[i] = (u8)(0x40 + i);
    char line[200];
    // A length that is not a multiple of the group falls back to single bytes, as 3 with group 2
    // shows. A row of 13 is treated as 16, which also cuts the length of 40 down to one row.
    static const struct { size_t len; int row, group; bool ascii; const char* out; } cases[] = {
        {3, 16, 2, false, "40 41 42"},
        {4, 16, 2, false, "4041 4243"},
        {8, 16, 4, false, "40414243 44454647"},
        {8, 16, 8, false, "4041424344454647"},
        {4, 16, 1, true, "40 41 42 43                                      @ABC"},
        {4, 16, 4, true, "40414243                             @ABC"},
        {40, 13, 1, false, "40 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f"},
    };
    for (auto& c : cases) {
        int n = hex_dump_line(data, c.len, c.row, c.group, line, sizeof(line), c.ascii);
        CHECK_STREQ(line, c.out);
        CHECK_EQ(n, (int)strlen(c.out));
    }
    const u8 odd[2] = {0x7f, 0x20};
    hex_dump_line(odd, 2, 16, 1, line, sizeof(line), true);
    // The text column starts after a full row of hex, at 16 * 3 + 1 = 49, however few bytes are
    // dumped. 0x7f prints as a dot.
    CHECK_STREQ(line + 49, ". ");
    // Too small a line: the length the whole line needs.
    CHECK_EQ(hex_dump_line(data, 16, 16, 1, line, 10, false), 47);
    CHECK_EQ(hex_dump_line(data, 16, 16, 4, line, 10, true), 16 * 2 + 4 + 1 + 16);
    // Four bytes need 4 * 3 - 1 = 11 characters; with size 0 the call only measures.
    CHECK_EQ(hex_dump_line(data, 4, 16, 1, line, 0, false), 11);
}

TEST(string_helpers, print_hex_dump) {
    u8 data[20];
    for (int i = 0; i < 20; ++i) data[i] = (u8)i;
    shim::log_reset();
    print_hex_dump("<7>", "dump: ", DUMP_PREFIX_OFFSET, 16, 1, data, 20, false);
    CHECK_STREQ(shim::log_text,
                "<7>dump: 00000000: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n"
                "<7>dump: 00000010: 10 11 12 13\n");
    shim::log_reset();
    print_hex_dump("", "", DUMP_PREFIX_NONE, 32, 4, data, 8, true);
    // Just the hex part is matched, since the text column follows it on the same line.
    CHECK_EQ(shim::log_count("00010203 04050607"), 1);
}
