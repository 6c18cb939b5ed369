// Character-set tables and the Unicode conversions.
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/nls.h>
#include <orvex/string.h>

// Checks the cp437 and Latin-1 tables through loaded charset records, then the UTF-8, UTF-16 and
// UTF-32 conversions by direct calls. The first test loads its two charsets and unloads them at
// the end, while the second needs none. Both pin down exact error codes and counts, because these
// are how a caller tells malformed input from a lack of room.
KTEST(nls, built_in_tables_and_their_maps) {
    nls_charset* cp = load_nls("cp437");
    nls_charset* l1 = load_nls("iso8859-1");
    KT_ASSERT(cp && l1);
    KT_CHECK(load_nls("koi8-x") == nullptr);  // no module provides it
    KT_CHECK(load_nls_default() == l1);
    struct {
        nls_charset* t;
        unsigned char byte;
        u16 uni;
    } conv[] = {
        {cp, 0x41, 0x0041}, {cp, 0x80, 0x00c7}, {cp, 0x9e, 0x20a7}, {cp, 0x9f, 0x0192}, {cp, 0xe0, 0x03b1},
        {cp, 0xfb, 0x221a}, {cp, 0xff, 0x00a0}, {cp, 0xb0, 0x2591}, {l1, 0xe9, 0x00e9}, {l1, 0x7f, 0x007f},
    };
    // Byte and character must be each other's inverse: cp437 0x80 gives U+00C7, and U+00C7 gives
    // 0x80 back.
    for (auto& c : conv) {
        wchar_t16 u = 0;
        unsigned char b = 0;
        KT_CHECK_EQ(c.t->char2uni(&c.byte, 1, &u), 1);
        KT_CHECK_EQ(u, c.uni);
        KT_CHECK_EQ(c.t->uni2char(c.uni, &b, 1), 1);
        KT_CHECK_EQ(b, c.byte);
    }
    unsigned char b;
    KT_CHECK_EQ(cp->uni2char(0x20ac, &b, 1), -EINVAL);
    KT_CHECK_EQ(l1->uni2char(0x20ac, &b, 1), -EINVAL);
    KT_CHECK_EQ(cp->uni2char(0x41, &b, 0), -ENAMETOOLONG);
    wchar_t16 u;
    unsigned char zero = 0;
    // Byte 0 is refused rather than converted to U+0000.
    KT_CHECK_EQ(cp->char2uni(&zero, 1, &u), -EINVAL);
    // Case maps: cp437 pairs beyond ASCII, and holes that map to nothing.
    KT_CHECK_EQ(nls_tolower(cp, 0x80), 0x87);
    KT_CHECK_EQ(nls_toupper(cp, 0x87), 0x80);
    // A byte without a counterpart comes back unchanged, not as the table's zero.
    KT_CHECK_EQ(nls_toupper(cp, 0x83), 0x83);
    KT_CHECK_EQ(nls_tolower(l1, 0xc0), 0xe0);
    KT_CHECK_EQ(nls_tolower(l1, 0xd7), 0xd7);
    KT_CHECK_EQ(nls_toupper(l1, 0xff), 0xff);
    KT_CHECK_EQ(nls_toupper(l1, 'q'), 'Q');
    unload_nls(cp);
    unload_nls(l1);
}

KTEST(nls, utf8_and_utf16) {
    u32 v;
    // These two bytes would decode to 0, which fits in one byte, so the longer form is rejected.
    static const u8 overlong[] = {0xc0, 0x80};
    KT_CHECK_EQ(utf8_to_utf32(overlong, 2, &v), -EILSEQ);
    static const u8 euro[] = {0xe2, 0x82, 0xac};
    KT_CHECK_EQ(utf8_to_utf32(euro, 3, &v), 3);
    KT_CHECK_EQ(v, 0x20acu);
    // A sequence cut short gets a different code from a malformed one.
    KT_CHECK_EQ(utf8_to_utf32(euro, 2, &v), -EOVERFLOW);
    // Would decode to 0xD800, a surrogate, which UTF-8 may not carry.
    static const u8 surrogate[] = {0xed, 0xa0, 0x80};
    KT_CHECK_EQ(utf8_to_utf32(surrogate, 3, &v), -EILSEQ);
    u8 out[8];
    KT_CHECK_EQ(utf32_to_utf8(0x1f600, out, 4), 4);
    KT_CHECK_EQ(out[0], 0xf0);
    KT_CHECK_EQ(utf32_to_utf8(0x1f600, out, 3), -EOVERFLOW);
    KT_CHECK_EQ(utf32_to_utf8(0x110000, out, 8), -EILSEQ);
    KT_CHECK_EQ(utf32_to_utf8(0x41, nullptr, 8), 0);
    // A 4-byte sequence needs two units: one unit of room takes nothing.
    static const u8 grin[] = {0xf0, 0x9f, 0x98, 0x80};
    wchar_t16 units[4];
    KT_CHECK_EQ(utf8s_to_utf16s(grin, 4, UTF16_HOST_ENDIAN, units, 1), 0);
    KT_CHECK_EQ(utf8s_to_utf16s(grin, 4, UTF16_HOST_ENDIAN, units, 4), 2);
    // 0x1F600 - 0x10000 = 0xF600; the top ten bits, 0x3D, give 0xD83D and the low ten, 0x200, give
    // 0xDE00.
    KT_CHECK_EQ(units[0], 0xd83d);
    KT_CHECK_EQ(units[1], 0xde00);
    KT_CHECK_EQ(utf8s_to_utf16s(grin, 4, UTF16_LITTLE_ENDIAN, units, 4), 2);
    KT_CHECK_EQ(units[0], 0x3dd8);
    KT_CHECK_EQ(utf8s_to_utf16s(overlong, 2, UTF16_HOST_ENDIAN, units, 4), -EINVAL);
    // An unpaired high surrogate before 'A' leaves just 'A'.
    const wchar_t16 lone[] = {0xd800, 'A'};
    memset(out, 0, sizeof(out));
    KT_CHECK_EQ(utf16s_to_utf8s(lone, 2, UTF16_HOST_ENDIAN, out, 8), 1);
    KT_CHECK_EQ(out[0], 'A');
    // The pair takes four bytes, the stray low surrogate is dropped and 'B' takes one: five in
    // all.
    const wchar_t16 pair[] = {0xd83d, 0xde00, 0xdc00, 'B'};
    KT_CHECK_EQ(utf16s_to_utf8s(pair, 4, UTF16_HOST_ENDIAN, out, 8), 5);
    KT_CHECK_EQ(out[4], 'B');
    const wchar_t16 high_end[] = {'C', 0xd800};
    KT_CHECK_EQ(utf16s_to_utf8s(high_end, 2, UTF16_HOST_ENDIAN, out, 8), 1);
    KT_CHECK_EQ(utf16s_to_utf8s(pair, 4, UTF16_HOST_ENDIAN, out, 3), 0);  // no room for the pair
}
