// Formatted input (sscanf) and the old number parsers without error
// reporting that it uses.
#include <orvex/ctype.h>
#include <orvex/kstrtox.h>
#include <orvex/sprintf.h>
#include <orvex/string_helpers.h>

extern "C" {

// Parses integers from text without reporting errors and builds sscanf on top of that. The simple_
// functions all end in this length-limited unsigned parser; the signed ones strip a leading minus
// and negate the result. vsscanf_args walks format and input side by side, stores each conversion
// through the next pointer in args, and returns the number stored once the two disagree or one
// runs out. scan_atoi reads its field widths and char_set holds its bracket sets.
unsigned long long simple_text_to_u64_limited(const char* cp, char** endp, unsigned int base,
                                              size_t max_chars) {
    const char* start = cp;
    unsigned long long result = 0;
    cp = parse_base_prefix(cp, &base);
    // The base prefix counts against the limit. If it takes 2 characters and max_chars is 3, one
    // digit is parsed; with max_chars 2 nothing is converted, the result is 0 and endp lands just
    // past the limit.
    size_t prefix_chars = (size_t)(cp - start);
    if (prefix_chars < max_chars) {
        unsigned int rv = parse_uint_base_limited(cp, base, &result, max_chars - prefix_chars);
        // The return value carries an overflow flag beside the digit count, which must be masked
        // off before it moves the pointer.
        cp += rv & ~KSTRTOX_OVERFLOW;
    } else {
        cp = start + max_chars;
    }
    if (endp) *endp = (char*)cp;
    return result;
}

unsigned long long simple_text_to_u64(const char* cp, char** endp, unsigned int base) {
    return simple_text_to_u64_limited(cp, endp, base, 0x7fffffff);
}

long long simple_text_to_s64_limited(const char* cp, char** endp, unsigned int base, size_t max_chars) {
    // The minus sign uses up one character of the limit: "-12" with max_chars 2 gives -1.
    if (*cp == '-' && max_chars > 0)
        return -(long long)simple_text_to_u64_limited(cp + 1, endp, base, max_chars - 1);
    return (long long)simple_text_to_u64_limited(cp, endp, base, max_chars);
}

long long simple_text_to_s64(const char* cp, char** endp, unsigned int base) {
    return simple_text_to_s64_limited(cp, endp, base, 0x7fffffff);
}

unsigned long simple_strtoul(const char* cp, char** endp, unsigned int base) {
    return (unsigned long)simple_text_to_u64(cp, endp, base);
}

long simple_strtol(const char* cp, char** endp, unsigned int base) {
    if (*cp == '-') return -(long)simple_strtoul(cp + 1, endp, base);
    return (long)simple_strtoul(cp, endp, base);
}

}  // extern "C"

namespace {

// Moves the caller's pointer past the digits, so the format walk resumes at the character after
// the width.
int scan_atoi(const char** s) {
    unsigned i = 0;
    while (isdigit(**s)) {
        unsigned d = (unsigned)(*(*s)++ - '0');
        i = i > 0x7fffffffu / 10 ? 0x7fffffffu : i * 10 + d;
    }
    return (int)i;
}

// One bit per byte value: 'a' is 97, so word 3, bit 1. The u8 parameter keeps the word index
// within 0 to 7.
struct char_set {
    u32 bits[8];
    void set(u8 c) { bits[c / 32] |= 1u << (c % 32); }
    void clear(u8 c) { bits[c / 32] &= ~(1u << (c % 32)); }
    bool has(u8 c) const { return bits[c / 32] >> (c % 32) & 1; }
};

}  // namespace

extern "C" {

int vsscanf_args(const char* buf, const char* fmt, va_list args) {
    const char* str = buf;
    int num = 0;

    while (*fmt) {
        // White space in the format matches any amount, including none.
        if (isspace(*fmt)) {
            fmt = skip_spaces(++fmt);
            str = skip_spaces(str);
        }
        if (*fmt != '%' && *fmt) {
            // The end of the input also counts as a mismatch, since *fmt is not NUL here, so str
            // cannot run past the terminator.
            if (*fmt++ != *str++) break;
            continue;
        }
        if (!*fmt) break;
        ++fmt;

        // A suppressed field skips one word of text.
        if (*fmt == '*') {
            if (!*str) break;
            // Drops the rest of the directive together with literals joined to it, up to white
            // space or the next '%'. A suppressed bracket set ends the scan.
            while (!isspace(*fmt) && *fmt != '%' && *fmt)
                if (*fmt++ == '[') return num;
            while (!isspace(*str) && *str) ++str;
            continue;
        }

        // -1 means that no width was given; an explicit width of 0 ends the scan.
        s16 field_width = -1;
        if (isdigit(*fmt)) {
            field_width = (s16)scan_atoi(&fmt);
            if (field_width <= 0) break;
        }

        int qualifier = -1;
        if (*fmt == 'h' || _tolower(*fmt) == 'l' || *fmt == 'z') {
            qualifier = *fmt++;
            // A doubled letter becomes a capital: hh turns into 'H' and ll into 'L', so a single L
            // in the format stores the same type as ll.
            if (qualifier == *fmt) {
                if (qualifier == 'h') {
                    qualifier = 'H';
                    ++fmt;
                } else if (qualifier == 'l') {
                    qualifier = 'L';
                    ++fmt;
                }
            }
        }
        if (!*fmt) break;

        // Handled before the end-of-input test, so %n still works once the text is used up. It
        // does not add to the returned count.
        if (*fmt == 'n') {
            *va_arg(args, int*) = (int)(str - buf);
            ++fmt;
            continue;
        }
        if (!*str) break;

        unsigned int base = 10;
        bool is_sign = false;
        switch (*fmt++) {
        case 'c': {
            char* s = va_arg(args, char*);
            // %c neither skips white space nor writes a NUL; with a width it copies up to that
            // many characters.
            if (field_width == -1) field_width = 1;
            do {
                *s++ = *str++;
            } while (--field_width > 0 && *str);
            ++num;
            continue;
        }
        case 's': {
            char* s = va_arg(args, char*);
            // The width does not include the NUL, so the destination needs width + 1 bytes.
            if (field_width == -1) field_width = 0x7fff;
            str = skip_spaces(str);
            while (*str && !isspace(*str) && field_width--) *s++ = *str++;
            *s = '\0';
            ++num;
            continue;
        }
        case '[': {
            char* s = va_arg(args, char*);
            // A bracket set must have a width, as nothing else would bound the copy.
            if (field_width == -1) return num;
            bool negate = *fmt == '^';
            if (negate) ++fmt;
            char_set set = {};
            bool empty = true;
            // The set runs to the first ']' and '-' has no special meaning: [a-z] matches 'a', '-'
            // and 'z'. A ']' placed first leaves the set empty and ends the scan.
            for (; *fmt && *fmt != ']'; ++fmt) {
                set.set((u8)*fmt);
                empty = false;
            }
            if (!*fmt || empty) return num;
            ++fmt;
            if (negate) {
                for (auto& w : set.bits) w = ~w;
                // Inverting the set would let it match the terminator and carry the copy past the
                // end of the text.
                set.clear(0);
            }
            // At least one character has to match; otherwise nothing is stored and the scan ends.
            if (!set.has((u8)*str)) return num;
            while (set.has((u8)*str) && field_width--) *s++ = *str++;
            *s = '\0';
            ++num;
            continue;
        }
        case 'o': base = 8; break;
        case 'x': case 'X': base = 16; break;
        // %i differs from %d just in base 0, which leaves the base to the number's prefix.
        case 'i': base = 0; [[fallthrough]];
        case 'd': is_sign = true; [[fallthrough]];
        case 'u': break;
        case '%':
            if (*str++ != '%') return num;
            continue;
        default: return num;
        }

        // Numbers: skip white space, require a digit of the base.
        str = skip_spaces(str);
        // The parsers return 0 when they find no digits, so the first digit is checked here. After
        // a minus sign the next character is checked instead, and a width of 1 leaves no room for
        // it.
        char digit = *str;
        if (is_sign && digit == '-') {
            if (field_width == 1) break;
            digit = str[1];
        }
        if (!digit || (base == 16 && !isxdigit(digit)) ||
            (base == 8 && (!isdigit(digit) || digit > '7')) ||
            ((base == 10 || base == 0) && !isdigit(digit)))
            break;

        char* next;
        size_t limit = field_width > 0 ? (size_t)field_width : 0x7fffffff;
        unsigned long long value;
        if (is_sign)
            value = (unsigned long long)simple_text_to_s64_limited(str, &next, base, limit);
        else
            value = simple_text_to_u64_limited(str, &next, base, limit);

        // The qualifier must match the caller's pointer type, as it decides how many bytes are
        // written. Negative values keep their low bits: -1 with hh stores 0xff.
        switch (qualifier) {
        case 'H': *va_arg(args, unsigned char*) = (unsigned char)value; break;
        case 'h': *va_arg(args, unsigned short*) = (unsigned short)value; break;
        case 'l': *va_arg(args, unsigned long*) = (unsigned long)value; break;
        case 'L': *va_arg(args, unsigned long long*) = value; break;
        case 'z': *va_arg(args, size_t*) = (size_t)value; break;
        default: *va_arg(args, unsigned int*) = (unsigned int)value; break;
        }
        ++num;
        str = next;
    }
    return num;
}

int sscanf(const char* buf, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int i = vsscanf_args(buf, fmt, args);
    va_end(args);
    return i;
}

}
