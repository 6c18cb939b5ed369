// Formatted output.  Every conversion is bounded by the destination size:
// text past the end is cut, and the result is always terminated.
#include "ops.h"

namespace {

constexpr int ZEROPAD = 1, SIGN = 2, PLUS = 4, SPACE = 8, LEFT = 16, SPECIAL = 32, LARGE = 64;

char sprint_buf[1024];

// Writes into [buf, end); counts what would have been written.
struct sink {
    char* p;
    char* end;
    void put(char c) {
        if (p < end) *p = c;
        p++;
    }
};

void number(sink& out, unsigned long long num, int base, int size, int precision, int type) {
    const char* digits = (type & LARGE) ? "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                        : "0123456789abcdefghijklmnopqrstuvwxyz";
    if (type & LEFT) type &= ~ZEROPAD;
    if (base < 2 || base > 36) return;
    char c = (type & ZEROPAD) ? '0' : ' ';
    char sign = 0;
    if (type & SIGN) {
        if ((long long)num < 0) {
            sign = '-';
            num = 0 - num;  // unsigned negation: defined for the most negative value too
            size--;
        } else if (type & PLUS) {
            sign = '+';
            size--;
        } else if (type & SPACE) {
            sign = ' ';
            size--;
        }
    }
    if (type & SPECIAL) {
        if (base == 16)
            size -= 2;
        else if (base == 8)
            size--;
    }
    char tmp[66];
    int i = 0;
    if (num == 0) tmp[i++] = '0';
    while (num != 0) {
        tmp[i++] = digits[num % unsigned(base)];
        num /= unsigned(base);
    }
    if (i > precision) precision = i;
    size -= precision;
    if (!(type & (ZEROPAD | LEFT)))
        while (size-- > 0) out.put(' ');
    if (sign) out.put(sign);
    if (type & SPECIAL) {
        if (base == 8) {
            out.put('0');
        } else if (base == 16) {
            out.put('0');
            out.put((type & LARGE) ? 'X' : 'x');
        }
    }
    if (!(type & LEFT))
        while (size-- > 0) out.put(c);
    while (i < precision--) out.put('0');
    while (i-- > 0) out.put(tmp[i]);
    while (size-- > 0) out.put(' ');
}

int skip_atoi(const char** s) {
    int i = 0;
    while (**s >= '0' && **s <= '9') i = i * 10 + *((*s)++) - '0';
    return i;
}

}  // namespace

extern "C" {

int vsnprintf(char* buf, size_t size, const char* fmt, va_list args) {
    sink out{buf, size ? buf + size - 1 : buf};
    for (; *fmt; ++fmt) {
        if (*fmt != '%') {
            out.put(*fmt);
            continue;
        }
        int flags = 0;
        for (;;) {
            ++fmt;
            if (*fmt == '-') flags |= LEFT;
            else if (*fmt == '+') flags |= PLUS;
            else if (*fmt == ' ') flags |= SPACE;
            else if (*fmt == '#') flags |= SPECIAL;
            else if (*fmt == '0') flags |= ZEROPAD;
            else break;
        }
        int field_width = -1;
        if (*fmt >= '0' && *fmt <= '9') {
            field_width = skip_atoi(&fmt);
        } else if (*fmt == '*') {
            ++fmt;
            field_width = va_arg(args, int);
            if (field_width < 0) {
                field_width = -field_width;
                flags |= LEFT;
            }
        }
        int precision = -1;
        if (*fmt == '.') {
            ++fmt;
            if (*fmt >= '0' && *fmt <= '9') {
                precision = skip_atoi(&fmt);
            } else if (*fmt == '*') {
                ++fmt;
                precision = va_arg(args, int);
            }
            if (precision < 0) precision = 0;
        }
        int qualifier = 0;
        if (*fmt == 'l' && fmt[1] == 'l') {
            qualifier = 'q';
            fmt += 2;
        } else if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'Z') {
            qualifier = *fmt == 'L' ? 'q' : *fmt;
            ++fmt;
        }

        int base = 10;
        switch (*fmt) {
        case 'c':
            if (!(flags & LEFT))
                while (--field_width > 0) out.put(' ');
            out.put(char(va_arg(args, int)));
            while (--field_width > 0) out.put(' ');
            continue;
        case 's': {
            const char* s = va_arg(args, const char*);
            if (!s) s = "<NULL>";
            int len = int(strnlen(s, precision < 0 ? ~size_t(0) >> 1 : size_t(precision)));
            if (!(flags & LEFT))
                while (len < field_width--) out.put(' ');
            for (int i = 0; i < len; ++i) out.put(s[i]);
            while (len < field_width--) out.put(' ');
            continue;
        }
        case 'p':
            if (field_width == -1) {
                field_width = 2 * sizeof(void*);
                flags |= ZEROPAD;
            }
            number(out, (unsigned long)va_arg(args, void*), 16, field_width, precision, flags);
            continue;
        case 'n':
            if (qualifier == 'l')
                *va_arg(args, long*) = long(out.p - buf);
            else if (qualifier == 'Z')
                *va_arg(args, size_t*) = size_t(out.p - buf);
            else
                *va_arg(args, int*) = int(out.p - buf);
            continue;
        case '%':
            out.put('%');
            continue;
        case 'o':
            base = 8;
            break;
        case 'X':
            flags |= LARGE;
            [[fallthrough]];
        case 'x':
            base = 16;
            break;
        case 'd':
        case 'i':
            flags |= SIGN;
            break;
        case 'u':
            break;
        default:
            out.put('%');
            if (*fmt)
                out.put(*fmt);
            else
                --fmt;
            continue;
        }
        unsigned long long num;
        if (qualifier == 'q') {
            num = va_arg(args, unsigned long long);
        } else if (qualifier == 'l') {
            num = va_arg(args, unsigned long);
            if (flags & SIGN) num = (long)num;
        } else if (qualifier == 'Z') {
            num = va_arg(args, size_t);
        } else if (qualifier == 'h') {
            num = (unsigned short)va_arg(args, int);
            if (flags & SIGN) num = (short)num;
        } else {
            num = va_arg(args, unsigned int);
            if (flags & SIGN) num = (int)num;
        }
        number(out, num, base, field_width, precision, flags);
    }
    if (size) *(out.p < out.end ? out.p : out.end) = '\0';
    return int(out.p - buf);
}

int snprintf(char* buf, size_t size, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(buf, size, fmt, args);
    va_end(args);
    return n;
}

// The classic unbounded interface, for callers that know their buffer:
// bounded only by the end of the address space.
int vsprintf(char* buf, const char* fmt, va_list args) {
    return vsnprintf(buf, ~uintptr_t(0) - uintptr_t(buf), fmt, args);
}

int sprintf(char* buf, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int n = vsprintf(buf, fmt, args);
    va_end(args);
    return n;
}

// Output longer than the buffer is cut to what fits.
int printf(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(sprint_buf, sizeof(sprint_buf), fmt, args);
    va_end(args);
    if (n > int(sizeof(sprint_buf)) - 1) n = sizeof(sprint_buf) - 1;
    if (console_ops.write) console_ops.write(sprint_buf, n);
    return n;
}

}  // extern "C"
