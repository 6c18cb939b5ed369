// Text helpers: words and comparisons, human-readable sizes, escaping and
// unescaping, hexadecimal conversion and dumps.
#include <orvex/bug.h>
#include <orvex/ctype.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/printk.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/string_helpers.h>

#include "lib_alloc.h"

// Apart from the two kstrdup routines, which return new memory, the code works on buffers the
// caller supplies. Escaping goes through escape_put, which counts each byte but stores it only
// while room is left, so string_escape_mem returns the full length however small the buffer is;
// kstrdup_hex_escaped relies on this to measure first and fill second. Unescaping tries one small
// parser per escape class until one accepts. Hex dumps are built a line at a time by
// hex_dump_line, which print_hex_dump calls with a stack buffer.
extern const char hex_asc[];

extern "C" {

// ---- words and comparisons ------------------------------------------------

char* skip_spaces(const char* s) {
    while (isspace(*s)) ++s;
    return (char*)s;
}

// Trailing blanks are cut in the buffer itself and the result points past the leading ones, so a
// caller that has to free the string must keep the original pointer.
char* strim(char* s) {
    size_t size = strlen(s);
    if (!size) return s;
    // For an all-blank string, end stops at s - 1 and the terminator lands on s[0], leaving an
    // empty string.
    char* end = s + size - 1;
    while (end >= s && isspace(*end)) end--;
    *(end + 1) = '\0';
    return skip_spaces(s);
}

// Ignores one trailing newline on either side: "on\n" equals "on", but "on\n\n" does not.
bool sysfs_streq(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    // The loop stops at the end of a or at the first difference, so equal characters here mean
    // that both strings ended.
    if (*a == *b) return true;
    if (*a == '\n' && a[1] == '\0' && *b == '\0') return true;
    if (*b == '\n' && b[1] == '\0' && *a == '\0') return true;
    return false;
}

// A null entry ends the search before n, so n may exceed the length of a null-terminated table.
int __sysfs_match_string(const char* const* array, size_t n, const char* s) {
    for (size_t i = 0; i < n; ++i) {
        if (!array[i]) break;
        if (sysfs_streq(array[i], s)) return (int)i;
    }
    return -EINVAL;
}

// Compares with strcmp, so unlike __sysfs_match_string it does not find "on" when given "on\n".
int string_array_index(const char* const* array, size_t n, const char* s) {
    for (size_t i = 0; i < n; ++i) {
        if (!array[i]) break;
        if (!strcmp(array[i], s)) return (int)i;
    }
    return -EINVAL;
}

// The walk steps past a character before testing for the end, so even a newc of 0 is applied up to
// the original terminator.
char* strreplace(char* s, int old, int newc) {
    for (char* p = s; *p; ++p)
        if (*p == (char)old) *p = (char)newc;
    return s;
}

char* kstrdup_replace_char(const char* s, int old, int newc, gfp_t gfp) {
    char* copy = kstrdup(s, gfp);
    if (copy) strreplace(copy, old, newc);
    return copy;
}

// Writes exactly dst_len bytes: a longer source is truncated, a shorter one is followed by pad
// bytes. No terminator is added.
void memcpy_and_pad(void* dst, size_t dst_len, const void* src, size_t count, int pad) {
    if (dst_len > count) {
        memcpy(dst, src, count);
        memset((char*)dst + count, pad, dst_len - count);
    } else {
        memcpy(dst, src, dst_len);
    }
}

// ---- sizes ----------------------------------------------------------------

int string_format_size(u64 size, u64 blk_size, unsigned int units, char* buf, int len) {
    static const char* const units_10[] = {"", "k", "M", "G", "T", "P", "E", "Z", "Y"};
    static const char* const units_2[] = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei", "Zi", "Yi"};
    static const unsigned rounding[] = {500, 50, 5};
    bool binary = units & STRING_UNITS_2;
    const char* const* names = binary ? units_2 : units_10;
    unsigned divisor = binary ? 1024 : 1000;
    unsigned i = 0;
    u32 remainder = 0;
    char tmp[8];
    tmp[0] = '\0';

    // Zero must skip the scaling below, whose digit-counting loop would never end on a value of 0.
    if (blk_size == 0) size = 0;
    if (size != 0) {
        // Both factors are brought below 2^32 so that their product fits in 64 bits; each division
        // moves the result up one unit.
        while (blk_size >> 32) {
            blk_size /= divisor;
            ++i;
        }
        while (size >> 32) {
            size /= divisor;
            ++i;
        }
        size *= blk_size;
        while (size >= divisor) {
            remainder = (u32)(size % divisor);
            size /= divisor;
            ++i;
        }
        u32 sf_cap = (u32)size;
        int j;
        // j becomes the number of decimals that gives three significant digits: two for 1 to 9,
        // one for 10 to 99, none from 100 up.
        for (j = 0; sf_cap * 10 < 1000; ++j) sf_cap *= 10;
        // The remainder becomes thousandths. For 1536 bytes in binary units, size is 1 and
        // remainder 512, which gives 500; rounding adds 5, and ".505" is cut to ".50", printing
        // "1.50 KiB".
        if (binary) remainder = (remainder * 1000) >> 10;
        remainder += rounding[j];
        // Rounding can reach a whole unit, which is carried into the integer part.
        if (remainder >= 1000) {
            remainder -= 1000;
            size += 1;
        }
        if (j) {
            snprintf(tmp, sizeof(tmp), ".%03u", remainder);
            tmp[j + 1] = '\0';
        }
    }
    const char* unit = i >= 9 ? "UNK" : names[i];
    return snprintf(buf, (size_t)len, "%u%s%s%s%s", (u32)size, tmp,
                    (units & STRING_UNITS_NO_SPACE) ? "" : " ", unit,
                    (units & STRING_UNITS_NO_BYTES) ? "" : "B");
}

// ---- unescaping -----------------------------------------------------------

}  // extern "C"

namespace {

// Each unescape parser moves both cursors on success and leaves both untouched on failure, so
// string_unescape can offer the same text to the next one.
bool unescape_space(char** src, char** dst) {
    char c;
    switch (**src) {
    case 'n': c = '\n'; break;
    case 'r': c = '\r'; break;
    case 't': c = '\t'; break;
    case 'v': c = '\v'; break;
    case 'f': c = '\f'; break;
    default: return false;
    }
    **dst = c;
    *dst += 1;
    *src += 1;
    return true;
}

// Takes up to three digits, but adds another only while num is below 32, since 31 * 8 + 7 = 255 is
// the largest byte. "\101" gives 65, while "\400" gives 32 followed by a literal '0'.
bool unescape_octal(char** src, char** dst) {
    char* p = *src;
    if (!isodigit(*p)) return false;
    u8 num = (u8)(*p++ - '0');
    while (num < 32 && isodigit(*p) && p - *src < 3) num = (u8)(num * 8 + (*p++ - '0'));
    **dst = (char)num;
    *dst += 1;
    *src = p;
    return true;
}

// Needs one hex digit and takes at most two. A NUL after the 'x' is not a digit, so the parser
// does not read beyond the string's end.
bool unescape_hex(char** src, char** dst) {
    char* p = *src;
    if (*p++ != 'x') return false;
    int digit = hex_to_bin((u8)*p++);
    if (digit < 0) return false;
    u8 num = (u8)digit;
    digit = hex_to_bin((u8)*p);
    if (digit >= 0) {
        ++p;
        num = (u8)(num * 16 + digit);
    }
    **dst = (char)num;
    *dst += 1;
    *src = p;
    return true;
}

bool unescape_special(char** src, char** dst) {
    char c;
    switch (**src) {
    case '"': c = '"'; break;
    case '\\': c = '\\'; break;
    case 'a': c = '\a'; break;
    case 'e': c = '\x1b'; break;
    default: return false;
    }
    **dst = c;
    *dst += 1;
    *src += 1;
    return true;
}

// Advances even when nothing is stored, so the final position measures the whole output.
inline char* escape_put(char* p, char* end, char c) {
    if (p < end) *p = c;
    return p + 1;
}

char* escape_pair(char* p, char* end, char c) {
    p = escape_put(p, end, '\\');
    return escape_put(p, end, c);
}

bool escape_space(u8 c, char** dst, char* end) {
    char to;
    switch (c) {
    case '\n': to = 'n'; break;
    case '\r': to = 'r'; break;
    case '\t': to = 't'; break;
    case '\v': to = 'v'; break;
    case '\f': to = 'f'; break;
    default: return false;
    }
    *dst = escape_pair(*dst, end, to);
    return true;
}

bool escape_special(u8 c, char** dst, char* end) {
    char to;
    switch (c) {
    case '\\': to = '\\'; break;
    case '\a': to = 'a'; break;
    case '\x1b': to = 'e'; break;
    case '"': to = '"'; break;
    default: return false;
    }
    *dst = escape_pair(*dst, end, to);
    return true;
}

// Always emits three digits, so a digit that follows in the text is not absorbed when
// unescape_octal reads it back.
char* escape_octal(u8 c, char* p, char* end) {
    p = escape_put(p, end, '\\');
    p = escape_put(p, end, (char)('0' + ((c >> 6) & 7)));
    p = escape_put(p, end, (char)('0' + ((c >> 3) & 7)));
    return escape_put(p, end, (char)('0' + (c & 7)));
}

char* escape_hex(u8 c, char* p, char* end) {
    p = escape_put(p, end, '\\');
    p = escape_put(p, end, 'x');
    p = escape_put(p, end, hex_asc[c >> 4]);
    return escape_put(p, end, hex_asc[c & 0xf]);
}

}  // namespace

extern "C" {

// Returns the length without the terminator. src and dst may be the same buffer, because no step
// writes more bytes than it has consumed.
int string_unescape(char* src, char* dst, size_t size, unsigned int flags) {
    char* out = dst;
    // A size of 0 means no limit; otherwise the pre-decrement in the loop keeps one byte for the
    // terminator.
    if (!size) size = ~(size_t)0;
    while (*src && --size) {
        // An unrecognised escape is copied as two bytes, backslash and character, so decoding is
        // tried only with room for both.
        if (src[0] == '\\' && src[1] != '\0' && size > 1) {
            src++;
            size--;
            if ((flags & UNESCAPE_SPACE) && unescape_space(&src, &out)) continue;
            if ((flags & UNESCAPE_OCTAL) && unescape_octal(&src, &out)) continue;
            if ((flags & UNESCAPE_HEX) && unescape_hex(&src, &out)) continue;
            if ((flags & UNESCAPE_SPECIAL) && unescape_special(&src, &out)) continue;
            *out++ = '\\';
        }
        *out++ = *src++;
    }
    *out = '\0';
    return (int)(out - dst);
}

// Returns the length of the complete escaped output, which may exceed osz, and adds no terminator.
int string_escape_mem(const char* src, size_t isz, char* dst, size_t osz, unsigned int flags,
                      const char* only) {
    char* p = dst;
    char* end = p + osz;
    bool is_dict = only && *only;
    bool is_append = flags & ESCAPE_APPEND;
    while (isz--) {
        u8 c = (u8)*src++;
        // strchr also finds the terminator, so a NUL byte counts as listed whenever only is not
        // empty.
        bool in_dict = is_dict && strchr(only, c);
        // Without ESCAPE_APPEND the list restricts escaping to its own characters. With it, listed
        // characters skip the pass-through tests below and are escaped even if printable.
        if (is_dict && !is_append && !in_dict) goto pass;
        if (!(is_append && in_dict)) {
            if ((flags & ESCAPE_NAP) && isascii(c) && isprint(c)) goto pass;
            if ((flags & ESCAPE_NP) && isprint(c)) goto pass;
            if ((flags & ESCAPE_NA) && isascii(c)) goto pass;
        }
        if ((flags & ESCAPE_SPACE) && escape_space(c, &p, end)) continue;
        if ((flags & ESCAPE_SPECIAL) && escape_special(c, &p, end)) continue;
        if ((flags & ESCAPE_NULL) && c == 0) {
            p = escape_pair(p, end, '0');
            continue;
        }
        // Octal and hex accept every byte, so they come after the short forms, and octal wins when
        // both flags are set.
        if (flags & ESCAPE_OCTAL) {
            p = escape_octal(c, p, end);
            continue;
        }
        if (flags & ESCAPE_HEX) {
            p = escape_hex(c, p, end);
            continue;
        }
    pass:
        p = escape_put(p, end, (char)c);
    }
    return (int)(p - dst);
}

char* kstrdup_hex_escaped(const char* s, gfp_t gfp) {
    // Form feed, newline, carriage return, tab, vertical tab, bell, escape,
    // backslash and double quote become hex escapes.
    static const char only[] = "\f\n\r\t\v\a\x1b\\\"";
    if (!s) return nullptr;
    size_t slen = strlen(s);
    // The sizing pass has no room to write, so the null destination is not touched. "a\n" measures
    // 5: one plain byte and a four-byte hex escape.
    int len = string_escape_mem(s, slen, nullptr, 0, ESCAPE_HEX, only);
    char* out = (char*)lib_kmalloc((size_t)len + 1, gfp);
    if (!out) return nullptr;
    int written = string_escape_mem(s, slen, out, (size_t)len, ESCAPE_HEX, only);
    WARN_ON_ONCE(written != len);
    out[len] = '\0';
    return out;
}

// ---- hexadecimal ----------------------------------------------------------

int hex_to_bin(unsigned char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    // Setting bit 0x20 folds upper case to lower: 'A' (0x41) becomes 'a' (0x61).
    unsigned char lc = ch | 0x20;
    if (lc >= 'a' && lc <= 'f') return lc - 'a' + 10;
    return -1;
}

// Writes 2 * count characters without a terminator and returns the position after them, where the
// caller can add one.
char* bin2hex(char* dst, const void* src, size_t count) {
    const u8* s = (const u8*)src;
    while (count--) {
        *dst++ = hex_asc[*s >> 4];
        *dst++ = hex_asc[*s++ & 0xf];
    }
    return dst;
}

// Fails at the first bad digit, before reading further, so a short string is not overrun; bytes
// already decoded stay in dst.
int hex2bin(u8* dst, const char* src, size_t count) {
    while (count--) {
        int hi = hex_to_bin((u8)*src++);
        if (hi < 0) return -EINVAL;
        int lo = hex_to_bin((u8)*src++);
        if (lo < 0) return -EINVAL;
        *dst++ = (u8)(hi << 4 | lo);
    }
    return 0;
}

int hex_dump_line(const void* buf, size_t len, int rowsize, int groupsize, char* linebuf,
                  size_t linebuflen, bool ascii) {
    const u8* ptr = (const u8*)buf;
    size_t lx = 0;
    if (rowsize != 16 && rowsize != 32) rowsize = 16;
    if (len > (size_t)rowsize) len = (size_t)rowsize;
    if (groupsize != 1 && groupsize != 2 && groupsize != 4 && groupsize != 8) groupsize = 1;
    // A length that is no multiple of the group size falls back to single bytes, so no group reads
    // past the data.
    if (len % (size_t)groupsize) groupsize = 1;
    int ngroups = (int)len / groupsize;
    size_t ascii_column = (size_t)(rowsize * 2 + rowsize / groupsize + 1);

    if (!linebuflen) goto overflow1;
    if (!len) goto nil;

    if (groupsize > 1) {
        for (int j = 0; j < ngroups; ++j) {
            const u8* g = ptr + j * groupsize;
            const char* sep = j ? " " : "";
            int ret;
            if (groupsize == 8) {
                // Groups are assembled with the first byte most significant, so digits appear in
                // memory order on any processor.
                u64 v = 0;
                for (int b = 0; b < 8; ++b) v = v << 8 | g[b];
                ret = snprintf(linebuf + lx, linebuflen - lx, "%s%16.16llx", sep, (unsigned long long)v);
            } else if (groupsize == 4) {
                u32 v = (u32)g[0] << 24 | g[1] << 16 | g[2] << 8 | g[3];
                ret = snprintf(linebuf + lx, linebuflen - lx, "%s%8.8x", sep, v);
            } else {
                unsigned v = (unsigned)(g[0] << 8 | g[1]);
                ret = snprintf(linebuf + lx, linebuflen - lx, "%s%4.4x", sep, v);
            }
            if ((size_t)ret >= linebuflen - lx) goto overflow1;
            lx += (size_t)ret;
        }
    } else {
        size_t j;
        for (j = 0; j < len; ++j) {
            if (linebuflen < lx + 2) goto overflow2;
            linebuf[lx++] = hex_asc[ptr[j] >> 4];
            if (linebuflen < lx + 2) goto overflow2;
            linebuf[lx++] = hex_asc[ptr[j] & 0xf];
            if (linebuflen < lx + 2) goto overflow2;
            linebuf[lx++] = ' ';
        }
        if (j) lx--;
    }
    if (!ascii) goto nil;
    // Short lines are padded so the text column lines up; for 16 single bytes it starts at 32 + 16
    // + 1 = 49.
    while (lx < ascii_column) {
        if (linebuflen < lx + 2) goto overflow2;
        linebuf[lx++] = ' ';
    }
    for (size_t j = 0; j < len; ++j) {
        if (linebuflen < lx + 2) goto overflow2;
        u8 ch = ptr[j];
        linebuf[lx++] = (isascii(ch) && isprint(ch)) ? (char)ch : '.';
    }
nil:
    linebuf[lx] = '\0';
    return (int)lx;
overflow2:
    linebuf[lx++] = '\0';
overflow1:
    // Like snprintf, a truncated line reports the length it needed: 16 single bytes take 49 + 16 =
    // 65 with text, or 3 * 16 - 1 = 47 without.
    return ascii ? (int)(ascii_column + len) : (groupsize * 2 + 1) * ngroups - 1;
}

void print_hex_dump(const char* level, const char* prefix_str, int prefix_type, int rowsize,
                    int groupsize, const void* buf, size_t len, bool ascii) {
    const u8* ptr = (const u8*)buf;
    char linebuf[32 * 3 + 2 + 32 + 1];
    // Repeats hex_dump_line's own rule, because the loop steps by rowsize and would otherwise skip
    // or repeat bytes.
    if (rowsize != 16 && rowsize != 32) rowsize = 16;
    for (size_t i = 0; i < len; i += (size_t)rowsize) {
        size_t linelen = min(len - i, (size_t)rowsize);
        hex_dump_line(ptr + i, linelen, rowsize, groupsize, linebuf, sizeof(linebuf), ascii);
        switch (prefix_type) {
        case DUMP_PREFIX_ADDRESS: _printk("%s%s%p: %s\n", level, prefix_str, ptr + i, linebuf); break;
        case DUMP_PREFIX_OFFSET: _printk("%s%s%.8x: %s\n", level, prefix_str, (unsigned)i, linebuf); break;
        default: _printk("%s%s%s\n", level, prefix_str, linebuf); break;
        }
    }
}

}
