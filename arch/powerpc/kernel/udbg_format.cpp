// A small bounded printf for the early console and the boot-time log
// fallback.  The kernel library's vsnprintf replaces it for the log once it
// is linked in; this one stays for code that runs before relocation.
#include <asm/udbg.h>
#include <orvex/string.h>

namespace {

// A bounded sink: len counts characters produced, not stored, so formatting goes on past the end
// and still yields the full length. With size 4 and "abcdef", buf receives a, b and c, and len
// ends at 6.
struct out_buf {
    char* buf;
    size_t size;
    size_t len;
    void put(char c) {
        if (len + 1 < size) buf[len] = c;
        len++;
    }
};

// Digits are produced lowest first into tmp and sent out in reverse; its 24 places hold the 20
// decimal digits of the largest 64-bit value. The sign goes before zero padding but after blanks:
// -42 in width 5 gives "-0042" with zero set, else two blanks and "-42".
void put_number(out_buf& o, unsigned long long v, unsigned base, bool upper, bool neg, int width,
                bool zero, bool left) {
    char tmp[24];
    int n = 0;
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // The test comes last so that the value 0 still yields one digit.
    do {
        tmp[n++] = digits[v % base];
        v /= base;
    } while (v);
    int total = n + (neg ? 1 : 0);
    if (!left && !zero)
        for (; total < width; ++total) o.put(' ');
    if (neg) o.put('-');
    if (!left && zero)
        for (; total < width; ++total) o.put('0');
    while (n) o.put(tmp[--n]);
    for (; total < width; ++total) o.put(' ');
}

}  // namespace

extern "C" int udbg_vsnprintf(char* buf, size_t size, const char* fmt, va_list ap) {
    out_buf o{buf, size, 0};
    for (const char* p = fmt; *p; ++p) {
        if (*p != '%') {
            o.put(*p);
            continue;
        }
        ++p;
        bool left = false, zero = false;
        // Flags may repeat and come in any order; #, blank and + are accepted but change nothing.
        for (;; ++p) {
            if (*p == '-') left = true;
            else if (*p == '0') zero = true;
            else if (*p == '#' || *p == ' ' || *p == '+') continue;
            else break;
        }
        // A prec of -1 means no limit, unlike the 0 that a bare dot gives.
        int width = 0, prec = -1;
        if (*p == '*') {
            width = va_arg(ap, int);
            ++p;
        }
        for (; *p >= '0' && *p <= '9'; ++p) width = width * 10 + (*p - '0');
        if (*p == '.') {
            prec = 0;
            ++p;
            if (*p == '*') {
                prec = va_arg(ap, int);
                ++p;
            }
            for (; *p >= '0' && *p <= '9'; ++p) prec = prec * 10 + (*p - '0');
        }
        int lng = 0;
        for (; *p == 'l' || *p == 'h' || *p == 'z'; ++p)
            if (*p == 'l') lng++;
        char c = *p;
        // A format that ends inside a conversion stops here, before the loop could step past its
        // terminator.
        if (!c) break;
        if (c == 'c') {
            o.put((char)va_arg(ap, int));
        } else if (c == 's') {
            const char* s = va_arg(ap, const char*);
            if (!s) s = "(null)";
            int n = 0;
            while (s[n] && (prec < 0 || n < prec)) n++;
            if (!left)
                for (int i = n; i < width; ++i) o.put(' ');
            for (int i = 0; i < n; ++i) o.put(s[i]);
            if (left)
                for (int i = n; i < width; ++i) o.put(' ');
        } else if (c == 'd' || c == 'i') {
            long long v = lng >= 2 ? va_arg(ap, long long) : (long long)va_arg(ap, long);
            // Negating in unsigned arithmetic keeps the most negative value defined, since its
            // magnitude 2^63 has no signed form.
            unsigned long long m = v < 0 ? 0ull - (unsigned long long)v : (unsigned long long)v;
            put_number(o, m, 10, false, v < 0, width, zero, left);
        } else if (c == 'u' || c == 'x' || c == 'X') {
            unsigned long long v =
                lng >= 2 ? va_arg(ap, unsigned long long) : (unsigned long long)va_arg(ap, unsigned long);
            put_number(o, v, c == 'u' ? 10 : 16, c == 'X', false, width, zero, left);
        } else if (c == 'p') {
            // Pointer extensions (%pS and friends) print the plain address.
            unsigned long v = (unsigned long)va_arg(ap, void*);
            while (p[1] >= 'A' && p[1] <= 'z' && ((p[1] >= 'A' && p[1] <= 'Z') || p[1] == 'x'))
                ++p;
            // Pointers get at least eight digits, zero-padded; width and flags from the format are
            // ignored.
            put_number(o, v, 16, false, false, 8, true, false);
        } else {
            // Prints the second % of %%, and also unknown letters, without taking an argument.
            o.put(c);
        }
    }
    // Terminates inside the buffer even after truncation; with size 0 nothing is written.
    if (size) buf[o.len < size ? o.len : size - 1] = '\0';
    return (int)o.len;
}
