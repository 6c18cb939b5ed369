// Character-set tables: conversions between a legacy character set's
// bytes and UTF-16 units, their case maps, the registry of tables, and
// the UTF-8/UTF-16/UTF-32 conversions.
#pragma once

#include <orvex/types.h>

struct module;

typedef u16 wchar_t16;

struct nls_charset {
    const char* charset;
    const char* alias;
    int (*uni2char)(wchar_t16 uni, unsigned char* out, int boundlen);
    int (*char2uni)(const unsigned char* rawstring, int boundlen, wchar_t16* uni);
    const unsigned char* charset2lower;
    const unsigned char* charset2upper;
    module* owner;
    nls_charset* next;
};

// Byte order of UTF-16 strings: host, little-endian, big-endian.
enum utf16_endian { UTF16_HOST_ENDIAN = 0, UTF16_LITTLE_ENDIAN = 1, UTF16_BIG_ENDIAN = 2 };

#define NLS_MAX_CHARSET_SIZE 6
#define MAX_WCHAR_T 0xffff

int register_charset(nls_charset* nls, module* owner);
int unregister_nls(nls_charset* nls);
nls_charset* load_nls(const char* name);
nls_charset* load_nls_default();
void unload_nls(nls_charset* nls);
bool nls_is_default_table(const nls_charset* nls);

int utf8_to_utf32(const u8* s, int len, u32* pu);
int utf32_to_utf8(u32 u, u8* s, int maxlen);
int utf8s_to_utf16s(const u8* s, int len, utf16_endian endian, wchar_t16* pwcs, int maxlen);
int utf16s_to_utf8s(const wchar_t16* pwcs, int len, utf16_endian endian, u8* s, int maxlen);

// The lower- and upper-case byte of c; c itself where the map has none.
static inline unsigned char nls_tolower(const nls_charset* t, unsigned char c) {
    unsigned char r = t->charset2lower[c];
    return r ? r : c;
}
static inline unsigned char nls_toupper(const nls_charset* t, unsigned char c) {
    unsigned char r = t->charset2upper[c];
    return r ? r : c;
}
static inline bool nls_strnicmp_eq(const nls_charset* t, const unsigned char* a, const unsigned char* b, int len) {
    for (int i = 0; i < len; i++)
        if (nls_tolower(t, a[i]) != nls_tolower(t, b[i])) return false;
    return true;
}

// A single-byte table: byte -> unit, and unit pages (by high byte) of
// unit low byte -> byte; zero entries are unmapped.
struct nls_single_byte {
    const u16* char2uni;
    const unsigned char* const* page_uni2charset;
};
int nls_single_uni2char(const nls_single_byte* t, wchar_t16 uni, unsigned char* out, int boundlen);
int nls_single_char2uni(const nls_single_byte* t, const unsigned char* raw, int boundlen, wchar_t16* uni);
