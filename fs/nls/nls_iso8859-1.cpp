// ISO 8859-1 (Latin-1): byte b is U+00bb; the default I/O character set.
#include <orvex/init.h>
#include <orvex/nls.h>

namespace {

// Builds the Latin-1 tables at compile time and registers them as a character set during start-up.
// Both conversion callbacks hand the one shared table to the common single-byte helpers, while the
// case maps are reached through the charset record. A zero in a case map means the byte has no
// counterpart.
struct latin1_maps {
    u16 char2uni[256];
    unsigned char page00[256];
    unsigned char lower[256], upper[256];
};
constexpr latin1_maps make_maps() {
    latin1_maps m{};
    for (int b = 0; b < 256; b++) {
        m.char2uni[b] = (u16)b;
        m.page00[b] = (unsigned char)b;
    }
    for (int b = 'A'; b <= 'Z'; b++) m.lower[b] = (unsigned char)(b + 0x20);
    // 0xD7 is the multiplication sign, not a letter, so its entry stays zero.
    for (int b = 0xC0; b <= 0xDE; b++)
        if (b != 0xD7) m.lower[b] = (unsigned char)(b + 0x20);
    for (int b = 'a'; b <= 'z'; b++) m.upper[b] = (unsigned char)(b - 0x20);
    // 0xDF and 0xFF stay zero: their capitals lie outside Latin-1.
    for (int b = 0xE0; b <= 0xFE; b++)
        if (b != 0xF7) m.upper[b] = (unsigned char)(b - 0x20);
    return m;
}
constexpr latin1_maps maps = make_maps();
struct page_index {
    const unsigned char* p[256];
};
constexpr page_index make_index() {
    page_index x{};
    x.p[0] = maps.page00;
    return x;
}
constexpr page_index index = make_index();
const nls_single_byte table = {maps.char2uni, index.p};

int uni2char(wchar_t16 uni, unsigned char* out, int boundlen) {
    return nls_single_uni2char(&table, uni, out, boundlen);
}
int char2uni(const unsigned char* raw, int boundlen, wchar_t16* uni) {
    return nls_single_char2uni(&table, raw, boundlen, uni);
}

nls_charset iso8859_1 = {"iso8859-1", nullptr, uni2char, char2uni, maps.lower, maps.upper, nullptr, nullptr};

int init_nls_iso8859_1() { return register_charset(&iso8859_1, nullptr); }

}  // namespace

fs_initcall(init_nls_iso8859_1);
