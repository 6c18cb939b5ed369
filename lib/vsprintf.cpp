// The kernel's formatted output: vsnprintf and its wrappers.
//
// Decoding walks the format token by token: a literal run, one conversion,
// or a width or precision that comes from the next argument.  Every writer
// advances its position past the end of the buffer without storing, so
// the result is always the length of the complete output.
#include <orvex/bug.h>
#include <orvex/ctype.h>
#include <orvex/err.h>
#include <orvex/kernel.h>
#include <orvex/string.h>

#include "vsprintf_internal.h"

// Turns a format string and its arguments into text. vsnprintf loops over format_token_decode,
// which hands back one token at a time and keeps flags, width and precision in a format_spec; the
// cursor's state tells the loop which argument to fetch and which writer to call. A '*' suspends
// decoding: the loop stores the argument in the spec and the next decode call resumes behind it.
// Writers take and return the position, which may lie beyond end. The other print functions wrap
// vsnprintf, while decimal_to_text uses put_dec directly.
const char hex_asc[] = "0123456789abcdef";
const char hex_asc_upper[] = "0123456789ABCDEF";

namespace vsprintf_impl {

const format_spec default_dec_spec = {0, 10, -1, 0};
const format_spec default_dec02_spec = {ZEROPAD, 10, -1, 2};
const format_spec default_dec04_spec = {ZEROPAD, 10, -1, 4};
const format_spec default_flag_spec = {SPECIAL | SMALL, 16, -1, 0};
const format_spec default_str_spec = {0, 0, -1, -1};

namespace {

// The 100 two-digit pairs, low digit first: numbers are built backwards.
struct digit_pairs {
    char d[200];
    constexpr digit_pairs() : d() {
        for (int i = 0; i < 100; ++i) {
            // Pair 42 is stored as '2', '4'.
            d[2 * i] = (char)('0' + i % 10);
            d[2 * i + 1] = (char)('0' + i / 10);
        }
    }
};
constexpr digit_pairs decpair;

inline char* put_pair(char* buf, unsigned r) {
    buf[0] = decpair.d[2 * r];
    buf[1] = decpair.d[2 * r + 1];
    return buf + 2;
}

// r / 100 for r < 2^30, without a division.
inline unsigned div100(unsigned r) { return (unsigned)((r * (u64)0x28f5c29) >> 32); }

// Up to 8 digits of r < 10^8, without leading zeros.
char* put_dec_trunc8(char* buf, unsigned r) {
    unsigned q;
    // Two digits leave per step: 1234567 stores 76, 54 and 32 and reaches out_r with r = 1.
    if (r < 100) goto out_r;
    q = div100(r);
    buf = put_pair(buf, r - 100 * q);
    r = q;
    if (r < 100) goto out_r;
    q = div100(r);
    buf = put_pair(buf, r - 100 * q);
    r = q;
    if (r < 100) goto out_r;
    q = div100(r);
    buf = put_pair(buf, r - 100 * q);
    r = q;
out_r:
    buf = put_pair(buf, r);
    // For a single digit put_pair also stored a '0' behind it; stepping back drops that. r = 0
    // still yields one '0'.
    return buf - (r < 10);
}

// Exactly 4 digits of r < 10^4.
char* put_dec_full4(char* buf, unsigned r) {
    // 0x147b is 2^19 / 100 rounded up: 9999 gives 52424757 >> 19 = 99.
    unsigned q = (r * 0x147b) >> 19;  // r / 100
    buf = put_pair(buf, r - 100 * q);
    return put_pair(buf, q);
}

// Writes the low 4 decimal digits of x (< 2^32 / 2^... small enough) and
// returns x / 10000.
unsigned put_dec_helper4(char* buf, unsigned x) {
    // The multiplier is 2^43 / 10000 rounded up, so the shift leaves the quotient.
    unsigned q = (unsigned)((x * (u64)0x346dc5d7) >> 43);
    put_dec_full4(buf, x - q * 10000);
    return q;
}

// The decimal digits of n, backwards; returns the end.
char* put_dec(char* buf, unsigned long long n) {
    if (n < 100000000) return put_dec_trunc8(buf, (unsigned)n);
    // Base 2^16 pieces recombined in base 10^4 without 64-bit division.
    unsigned d1 = (unsigned)(n >> 16) & 0xffff;
    unsigned d2 = (unsigned)(n >> 32) & 0xffff;
    unsigned d3 = (unsigned)(n >> 48);
    // In groups of four digits 2^16 is 6 5536, 2^32 is 42 9496 7296 and 2^48 is 281 4749 7671
    // 0656. Each sum gathers one group from the pieces plus the carry from put_dec_helper4, lowest
    // group first.
    unsigned q = 656 * d3 + 7296 * d2 + 5536 * d1 + ((unsigned)n & 0xffff);
    q = put_dec_helper4(buf, q);
    q += 7671 * d3 + 9496 * d2 + 6 * d1;
    q = put_dec_helper4(buf + 4, q);
    q += 4749 * d3 + 42 * d2;
    q = put_dec_helper4(buf + 8, q);
    q += 281 * d3;
    buf += 12;
    // Twelve digits are stored by now. Without a remainder the top ones may be zeros: 100000000
    // has three to strip. The loop needs no lower limit because n >= 10^8 has a nonzero digit.
    if (q) return put_dec_trunc8(buf, q);
    while (buf[-1] == '0') --buf;
    return buf;
}

// Moves `len` bytes at buf right by `spaces`, keeping what fits, and fills
// the gap with spaces.
void move_right(char* buf, char* end, unsigned len, unsigned spaces) {
    if (buf >= end) return;
    size_t size = (size_t)(end - buf);
    // The gap alone fills the room, so none of the text survives.
    if (size <= spaces) {
        memset(buf, ' ', size);
        return;
    }
    if (len) {
        // With 5 bytes of room, 3 of text and 3 spaces, 2 text bytes are kept.
        if (len > size - spaces) len = (unsigned)(size - spaces);
        memmove(buf + spaces, buf, len);
    }
    memset(buf, ' ', spaces);
}

}  // namespace

char* number(char* buf, char* end, unsigned long long num, format_spec field) {
    // 24 bytes are enough: 64 bits take at most 22 octal or 20 decimal digits.
    char tmp[3 * sizeof(num)];
    char sign = 0;
    // SMALL is 0x20, the ASCII lower-case bit: 'A' | 0x20 is 'a', and the digits '0' to '9'
    // already have it set.
    char locase = (char)(field.flags & SMALL);
    int field_width = field.width;
    int precision = field.precision;
    bool is_zero = num == 0LL;
    // Zeros on the right would change the value, so left alignment cancels zero padding.
    if (field.flags & LEFT) field.flags &= ~ZEROPAD;
    bool need_pfx = (field.flags & SPECIAL) && field.base != 10;
    if (field.flags & SIGN) {
        if ((long long)num < 0) {
            sign = '-';
            // Unsigned negation also handles the most negative value, which has no positive signed
            // counterpart.
            num = 0ULL - num;
            field_width--;
        } else if (field.flags & PLUS) {
            sign = '+';
            field_width--;
        } else if (field.flags & SPACE) {
            sign = ' ';
            field_width--;
        }
    }
    // The prefix uses up width: two columns for 0x, one for octal, none for octal zero, which is
    // already a 0.
    if (need_pfx) {
        if (field.base == 16)
            field_width -= 2;
        else if (!is_zero)
            field_width--;
    }

    int i = 0;
    if (num < field.base) {
        tmp[i++] = hex_asc_upper[num] | locase;
    } else if (field.base != 10) {
        int mask = field.base - 1;
        // Bases other than 10 are taken as 16 or 8.
        int shift = field.base == 16 ? 4 : 3;
        do {
            tmp[i++] = hex_asc_upper[(u8)num & mask] | locase;
            num >>= shift;
        } while (num);
    } else {
        i = (int)(put_dec(tmp, num) - tmp);
    }

    // From here precision is the number of digits to print, at least i, and field_width is what
    // padding has to fill.
    if (i > precision) precision = i;
    field_width -= precision;
    if (!(field.flags & (ZEROPAD | LEFT)))
        while (--field_width >= 0) buf = put(buf, end, ' ');
    if (sign) buf = put(buf, end, sign);
    if (need_pfx) {
        if (field.base == 16 || !is_zero) buf = put(buf, end, '0');
        if (field.base == 16) buf = put(buf, end, (char)('X' | locase));
    }
    // Zero padding goes between prefix and digits: 0x1f at width 10 leaves 10 - 2 - 2 = 6 zeros,
    // printed as 0x0000001f. Without ZEROPAD the space loop above has used up the width, so
    // nothing is added here.
    if (!(field.flags & LEFT)) {
        char c = (field.flags & ZEROPAD) ? '0' : ' ';
        while (--field_width >= 0) buf = put(buf, end, c);
    }
    while (i <= --precision) buf = put(buf, end, '0');
    // The digits in one pass when they fit, else byte by byte.
    if (buf < end && end - buf >= i) {
        while (--i >= 0) *buf++ = tmp[i];
    } else {
        while (--i >= 0) buf = put(buf, end, tmp[i]);
    }
    while (--field_width >= 0) buf = put(buf, end, ' ');
    return buf;
}

// The width counts the prefix: size 4 gives 2 + 8 = 10 columns.
char* special_hex_number(char* buf, char* end, unsigned long long num, int size) {
    format_spec field = {SPECIAL | SMALL | ZEROPAD, 16, -1, 2 + 2 * size};
    return number(buf, end, num, field);
}

// The n characters before buf have already been written, perhaps beyond end. Right alignment moves
// them: "ab" at width 5 shifts by 3 and spaces fill the gap. A width of -1 returns at once.
char* widen_string(char* buf, int n, char* end, format_spec field) {
    if (n >= field.width) return buf;
    unsigned spaces = (unsigned)(field.width - n);
    if (!(field.flags & LEFT)) {
        move_right(buf - n, end, (unsigned)n, spaces);
        return buf + spaces;
    }
    while (spaces--) buf = put(buf, end, ' ');
    return buf;
}

char* string_nocheck(char* buf, char* end, const char* s, format_spec field) {
    int len = 0;
    int lim = field.precision;
    // A precision of -1 keeps lim negative, so the terminator ends the loop; 0 copies nothing.
    // With a positive precision, a string of at least that many bytes needs no terminator.
    while (lim--) {
        char c = *s++;
        if (!c) break;
        buf = put(buf, end, c);
        ++len;
    }
    return widen_string(buf, len, end, field);
}

char* error_string(char* buf, char* end, const char* s, format_spec field) {
    // With 4-byte pointers this allows 8 characters, just enough for "(efault)".
    if (field.precision == -1) field.precision = 2 * sizeof(void*);
    return string_nocheck(buf, end, s, field);
}

static const char* bad_pointer_text(const void* ptr) {
    if (!ptr) return "(null)";
    // Low addresses typically come from a member offset added to a null pointer, and the top range
    // from an error pointer used unchecked.
    if ((unsigned long)ptr < 4096 || IS_ERR_VALUE(ptr)) return "(efault)";
    return nullptr;
}

// On true the error text is written and *buf has moved, so the caller returns at once without
// reading through ptr.
bool check_pointer(char** buf, char* end, const void* ptr, format_spec field) {
    const char* err = bad_pointer_text(ptr);
    if (!err) return false;
    *buf = error_string(*buf, end, err, field);
    return true;
}

char* string(char* buf, char* end, const char* s, format_spec field) {
    if (check_pointer(&buf, end, s, field)) return buf;
    return string_nocheck(buf, end, s, field);
}

}  // namespace vsprintf_impl

using namespace vsprintf_impl;

namespace {

// Zero doubles as the empty entry of the conversion table, so FORMAT_STATE_NONE must stay 0.
enum format_state : u8 {
    FORMAT_STATE_NONE = 0,  // literal text
    FORMAT_STATE_NUM,
    FORMAT_STATE_WIDTH,
    FORMAT_STATE_PRECISION,
    FORMAT_STATE_CHAR,
    FORMAT_STATE_STR,
    FORMAT_STATE_PTR,
    FORMAT_STATE_PERCENT_CHAR,
    FORMAT_STATE_INVALID,
};

// Passed by value and returned updated. A state of WIDTH or PRECISION also tells the next decode
// call where to resume; size counts bytes and matters for numbers.
struct format_cursor {
    const char* str;
    u8 state;
    u8 size;
};

// One entry per character: its state, number size, flags (for conversions)
// or doubled size (for qualifiers), and base.
struct conversion {
    u8 state;
    u8 size;
    u8 flags_or_double;
    u8 base;
};

struct conversion_table {
    conversion c[256];
    constexpr conversion_table() : c() {
        // Qualifiers have a size but no state: l is 4 bytes and ll 8, h is 2 and hh 1.
        c[(u8)'l'] = {0, 4, 8, 0};
        c[(u8)'h'] = {0, 2, 1, 0};
        c[(u8)'H'] = {0, 1, 0, 0};
        c[(u8)'L'] = {0, 8, 0, 0};
        c[(u8)'z'] = {0, 4, 0, 0};
        c[(u8)'t'] = {0, 4, 0, 0};
        c[(u8)'c'] = {FORMAT_STATE_CHAR, 0, 0, 0};
        c[(u8)'s'] = {FORMAT_STATE_STR, 0, 0, 0};
        c[(u8)'p'] = {FORMAT_STATE_PTR, 0, 0, 0};
        c[(u8)'%'] = {FORMAT_STATE_PERCENT_CHAR, 0, 0, 0};
        c[(u8)'o'] = {FORMAT_STATE_NUM, 0, 0, 8};
        c[(u8)'x'] = {FORMAT_STATE_NUM, 0, SMALL, 16};
        c[(u8)'X'] = {FORMAT_STATE_NUM, 0, 0, 16};
        c[(u8)'d'] = {FORMAT_STATE_NUM, 0, SIGN, 10};
        c[(u8)'i'] = {FORMAT_STATE_NUM, 0, SIGN, 10};
        c[(u8)'u'] = {FORMAT_STATE_NUM, 0, 0, 10};
    }
};
constexpr conversion_table conversions;

// Flag characters from ' ' to '0'.
constexpr u8 flag_chars[17] = {SPACE, 0, 0, SPECIAL, 0, 0, 0, 0, 0, 0, 0, PLUS, 0, LEFT, 0, 0, ZEROPAD};

// The first character must be a digit, since it is consumed before the test. Values saturate:
// 2147483648 yields 0x7fffffff, and further digits are still consumed.
int skip_atoi(const char** s) {
    unsigned i = 0;
    do {
        unsigned d = (unsigned)(*(*s)++ - '0');
        i = i > 0x7fffffffu / 10 ? 0x7fffffffu : i * 10 + d;
    } while (isdigit(**s));
    return i > 0x7fffffffu ? 0x7fffffff : (int)i;
}

// Negative widths are accepted because a '*' argument can ask for left alignment that way; the
// decoder turns the sign into LEFT.
void set_field_width(format_spec* field, int width) {
    field->width = width;
    if (WARN_ONCE(field->width != width || width > FIELD_WIDTH_MAX || width < -FIELD_WIDTH_MAX,
                  "field width %d out of range", width))
        field->width = clamp(width, -FIELD_WIDTH_MAX, FIELD_WIDTH_MAX);
}

// The s16 cast can wrap a large value, so the clamp starts from prec and not from the stored
// field. A negative argument becomes 0, not "none".
void set_precision(format_spec* field, int prec) {
    field->precision = (s16)prec;
    if (WARN_ONCE(prec > PRECISION_MAX, "precision %d too large", prec))
        field->precision = (s16)clamp(prec, 0, PRECISION_MAX);
    else if (prec < 0)
        field->precision = 0;
}

format_cursor format_token_decode(format_cursor fmt, format_spec* field) {
    const char* start = fmt.str;
    u8 c;

    // The last call stopped behind a '*' and vsnprintf has stored the argument since, so decoding
    // continues in mid-conversion. A width of -8 means 8, left aligned.
    if (fmt.state == FORMAT_STATE_WIDTH) {
        if (field->width < 0) {
            field->width = -field->width;
            field->flags |= LEFT;
        }
        fmt.state = FORMAT_STATE_NONE;
        goto precision;
    }
    if (fmt.state == FORMAT_STATE_PRECISION) {
        if (field->precision < 0) field->precision = 0;
        fmt.state = FORMAT_STATE_NONE;
        goto qualifier;
    }

    while (*fmt.str && *fmt.str != '%') ++fmt.str;
    // "ab%d" takes two calls: the first returns the run "ab" and leaves str at the '%', the second
    // starts there and decodes the conversion.
    if (fmt.str != start || !*fmt.str) {
        fmt.state = FORMAT_STATE_NONE;
        return fmt;
    }

    field->flags = 0;
    for (;;) {
        c = (u8)*++fmt.str;
        // The range test keeps the index inside the 17-entry table.
        if (c < ' ' || c > '0' || !flag_chars[c - ' ']) break;
        field->flags |= flag_chars[c - ' '];
    }

    field->width = -1;
    if (isdigit(*fmt.str)) {
        set_field_width(field, skip_atoi(&fmt.str));
    } else if (*fmt.str == '*') {
        fmt.state = FORMAT_STATE_WIDTH;
        ++fmt.str;
        return fmt;
    }

precision:
    field->precision = -1;
    if (*fmt.str == '.') {
        ++fmt.str;
        if (isdigit(*fmt.str)) {
            set_precision(field, skip_atoi(&fmt.str));
        } else if (*fmt.str == '*') {
            fmt.state = FORMAT_STATE_PRECISION;
            ++fmt.str;
            return fmt;
        }
    }

qualifier:
    fmt.state = FORMAT_STATE_NUM;
    fmt.size = sizeof(int);
    field->base = 10;
    c = (u8)*fmt.str;
    // A nonzero size marks a qualifier. In "%llx" the second l selects 8 bytes and both letters
    // are skipped. Reading str[1] stays inside the string, as the terminator has no size entry.
    if (conversions.c[c].size) {
        fmt.size = conversions.c[c].size;
        if ((u8)fmt.str[1] == c && conversions.c[c].flags_or_double) {
            fmt.size = conversions.c[c].flags_or_double;
            ++fmt.str;
        }
        ++fmt.str;
    }

    c = (u8)*fmt.str;
    const conversion& conv = conversions.c[c];
    // Also reached when the format ends inside a conversion, since the terminator has no state
    // either.
    if (!conv.state) {
        WARN_ONCE(1, "Please remove unsupported %%%c in format string\n", c);
        fmt.state = FORMAT_STATE_INVALID;
        return fmt;
    }
    fmt.state = conv.state;
    if (conv.state == FORMAT_STATE_NUM) {
        field->flags |= conv.flags_or_double;
        field->base = conv.base;
    }
    ++fmt.str;
    return fmt;
}

// Narrows the promoted argument, then widens it to the 64 bits number() works on. With size 1,
// 0x1ff gives 0xff unsigned and -1 signed, sign-extended so that number() sees a negative value.
unsigned long long convert_num_arg(unsigned int val, u8 size, format_spec field) {
    bool is_signed = field.flags & SIGN;
    switch (size) {
    case 1: return is_signed ? (unsigned long long)(long long)(s8)val : (u8)val;
    case 2: return is_signed ? (unsigned long long)(long long)(s16)val : (u16)val;
    default: return is_signed ? (unsigned long long)(long long)(s32)val : val;
    }
}

}  // namespace

extern "C" {

int vsnprintf(char* buf, size_t size, const char* fmt_str, va_list args) {
    if (WARN_ON_ONCE(size > 0x7fffffff)) return 0;

    char* str = buf;
    // A buffer that reaches the top of the address space ends there.  The
    // test is on integers: a wrapped pointer sum is undefined, and the
    // compiler drops a pointer comparison that could only see it.
    if ((uintptr)buf + size < (uintptr)buf) size = (size_t)(~(uintptr)0 - (uintptr)buf);
    char* end = buf + size;

    // Lives outside the loop because a conversion with '*' is spread over several decode calls.
    format_spec field = {0, 10, -1, -1};
    format_cursor fmt = {fmt_str, FORMAT_STATE_NONE, 0};
    while (*fmt.str) {
        const char* old = fmt.str;
        fmt = format_token_decode(fmt, &field);
        switch (fmt.state) {
        case FORMAT_STATE_NONE: {
            size_t n = (size_t)(fmt.str - old);
            if (str < end) memcpy(str, old, min(n, (size_t)(end - str)));
            str += n;
            continue;
        }
        case FORMAT_STATE_NUM: {
            unsigned long long num;
            // The argument must be fetched at the width it was passed with, or the following ones
            // would be read from the wrong place.
            if (fmt.size > sizeof(int))
                num = va_arg(args, long long);
            else
                num = convert_num_arg(va_arg(args, unsigned int), fmt.size, field);
            str = number(str, end, num, field);
            continue;
        }
        case FORMAT_STATE_WIDTH: set_field_width(&field, va_arg(args, int)); continue;
        case FORMAT_STATE_PRECISION: set_precision(&field, va_arg(args, int)); continue;
        case FORMAT_STATE_CHAR: {
            char c = (char)(unsigned char)va_arg(args, int);
            // The character itself takes one column: "%3c" gives two spaces. After right alignment
            // the width is used up, so the trailing loop adds nothing.
            if (!(field.flags & LEFT))
                while (--field.width > 0) str = put(str, end, ' ');
            str = put(str, end, c);
            while (--field.width > 0) str = put(str, end, ' ');
            continue;
        }
        case FORMAT_STATE_STR: str = string(str, end, va_arg(args, const char*), field); continue;
        case FORMAT_STATE_PTR:
            // fmt.str is just past the 'p'. The letters and digits behind it all count as part of
            // the extension and are skipped, whether used or not.
            str = pointer_extension(fmt.str, str, end, va_arg(args, void*), field);
            while (isalnum(*fmt.str)) ++fmt.str;
            continue;
        case FORMAT_STATE_PERCENT_CHAR: str = put(str, end, '%'); continue;
        default: goto out;  // the arguments can no longer be followed
        }
    }
out:
    // Size 0 stores nothing, so buf may be null when just the length is wanted. When output was
    // cut, the terminator takes the last byte.
    if (size > 0) {
        if (str < end)
            *str = '\0';
        else
            end[-1] = '\0';
    }
    if (WARN_ONCE((size_t)(str - buf) > 0x7fffffff, "vsnprintf output too long"))
        return 0x7fffffff;
    return (int)(str - buf);
}

// Returns the characters stored, not the full length: size 8 with 12 characters of output gives 7.
// Callers can therefore add results to an offset without passing the end of the buffer.
int vsnprintf_clamped(char* buf, size_t size, const char* fmt, va_list args) {
    if (size == 0) return 0;
    int i = vsnprintf(buf, size, fmt, args);
    if ((size_t)i < size) return i;
    return (int)size - 1;
}

int snprintf(char* buf, size_t size, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int i = vsnprintf(buf, size, fmt, args);
    va_end(args);
    return i;
}

int scnprintf(char* buf, size_t size, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int i = vsnprintf_clamped(buf, size, fmt, args);
    va_end(args);
    return i;
}

// Passes the largest size vsnprintf accepts, so the caller must provide enough room.
int vsprintf(char* buf, const char* fmt, va_list args) { return vsnprintf(buf, 0x7fffffff, fmt, args); }

int sprintf(char* buf, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int i = vsnprintf(buf, 0x7fffffff, fmt, args);
    va_end(args);
    return i;
}

// No terminator is written. 42 at width 5 becomes three spaces and "42" and returns 5; a result of
// 0 means that the digits or the width exceed size.
int decimal_to_text(char* buf, size_t size, unsigned long long num, unsigned width) {
    char tmp[sizeof(num) * 3];
    int len = (int)(put_dec(tmp, num) - tmp);
    if ((size_t)len > size || width > size) return 0;
    int idx = 0;
    for (; (unsigned)len + idx < width; ++idx) buf[idx] = ' ';
    for (int i = 0; i < len; ++i) buf[idx + i] = tmp[len - 1 - i];
    return len + idx;
}

}
