// Formatted output and buffered streams over file descriptors.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

struct FILE {
    int fd;
    int flags;  // 1 read, 2 write, 4 end of file, 8 error, 16 unbuffered
    // For output, len counts the bytes waiting to be written. For input, len is the number of
    // bytes read and pos the next to return, so the buffer is used up when they are equal.
    int len, pos;
    int error;  // the error number of the first failed read or write
    char buf[BUFSIZ];
};

// The second number holds the flags: stdin reads, stdout writes, and stderr writes unbuffered.
// These three are static and must never reach free, which fclose takes care of.
static FILE std_streams[3] = {{0, 1, 0, 0, 0, {}}, {1, 2, 0, 0, 0, {}}, {2, 2 | 16, 0, 0, 0, {}}};

// Sets the stream's error indicator, keeping the first failure's number.
static void stream_failed(FILE* f, int error) {
    // A zero error number is replaced by EIO, because ferror returns this number and it must not
    // look like success.
    if (!(f->flags & 8)) f->error = error ? error : EIO;
    f->flags |= 8;
}
FILE* stdin = &std_streams[0];
FILE* stdout = &std_streams[1];
FILE* stderr = &std_streams[2];

namespace {
// The output end of the formatter: a bounded buffer or a stream.
struct sink {
    char* buf;
    // len counts every character produced, including those that did not fit, which is how
    // vsnprintf can report the full length.
    size_t cap, len;
    FILE* f;
    // Without a stream, the test keeps the last byte of buf for the terminator. With cap 0 or 1
    // nothing is stored at all.
    void put(char c) {
        if (f) fputc(c, f);
        else if (len + 1 < cap) buf[len] = c;
        len++;
    }
    void puts(const char* s, size_t n) {
        while (n--) put(*s++);
    }
};

// A negative n writes nothing, so callers can pass width minus length without checking it.
void pad(sink& o, int n, char c) {
    while (n-- > 0) o.put(c);
}

void format(sink& o, const char* fmt, va_list ap) {
    for (; *fmt; fmt++) {
        if (*fmt != '%') {
            o.put(*fmt);
            continue;
        }
        bool left = false, zero = false, plus = false, space = false, alt = false;
        for (;; fmt++) {
            // Looks one character ahead, so fmt stays on the last character consumed until the
            // flags are done. The step after the loop then lands on the width.
            char c = fmt[1];
            if (c == '-') left = true;
            else if (c == '0') zero = true;
            else if (c == '+') plus = true;
            else if (c == ' ') space = true;
            else if (c == '#') alt = true;
            else break;
        }
        fmt++;
        int width = 0, prec = -1;
        if (*fmt == '*') {
            width = va_arg(ap, int);
            // A negative width passed through '*' means left alignment with its absolute value.
            if (width < 0) left = true, width = -width;
            fmt++;
        } else {
            while (*fmt >= '0' && *fmt <= '9') width = width * 10 + *fmt++ - '0';
        }
        if (*fmt == '.') {
            fmt++;
            // A dot without digits means precision 0. A negative precision from '*' acts as if
            // none was given, since the code below treats values under 0 that way.
            prec = 0;
            if (*fmt == '*') {
                prec = va_arg(ap, int);
                fmt++;
            } else {
                while (*fmt >= '0' && *fmt <= '9') prec = prec * 10 + *fmt++ - '0';
            }
        }
        // 0 reads an int, 1 a long and 2 a long long. h needs nothing, as a short is promoted to
        // int when passed; z and t also read the int-sized argument.
        int lng = 0;
        while (*fmt == 'l' || *fmt == 'z' || *fmt == 'h' || *fmt == 'j' || *fmt == 't') {
            if (*fmt == 'l') lng++;
            else if (*fmt == 'j') lng = 2;
            fmt++;
        }
        char c = *fmt;
        // A format that ends within a conversion stops here, before fmt could step over the
        // terminator.
        if (!c) break;
        if (c == 's' || c == 'c' || c == '%') {
            char ch[1];
            const char* s;
            size_t n;
            if (c == 's') {
                s = va_arg(ap, const char*);
                if (!s) s = "(null)";
                // With a precision the string is read only that far, so it need not be terminated.
                n = prec >= 0 ? strnlen(s, prec) : strlen(s);
            } else {
                ch[0] = c == '%' ? '%' : (char)va_arg(ap, int);
                s = ch;
                n = 1;
            }
            if (!left) pad(o, width - (int)n, ' ');
            o.puts(s, n);
            if (left) pad(o, width - (int)n, ' ');
            continue;
        }
        unsigned long long v;
        bool neg = false;
        int base = 10;
        if (c == 'd' || c == 'i') {
            long long s = lng >= 2 ? va_arg(ap, long long) : lng ? va_arg(ap, long) : va_arg(ap, int);
            neg = s < 0;
            // Negating as unsigned also works for the smallest long long, whose positive value
            // does not fit the signed type.
            v = neg ? -(unsigned long long)s : s;
        } else if (c == 'u' || c == 'x' || c == 'X' || c == 'o') {
            v = lng >= 2 ? va_arg(ap, unsigned long long) : lng ? va_arg(ap, unsigned long) : va_arg(ap, unsigned);
            base = c == 'o' ? 8 : c == 'u' ? 10 : 16;
        } else if (c == 'p') {
            v = (uintptr_t)va_arg(ap, void*);
            base = 16;
            alt = true;
        } else {
            // An unknown conversion is printed as it stands and consumes no argument.
            o.put('%');
            o.put(c);
            continue;
        }
        // The longest case is a 64-bit value in octal, with 22 digits.
        char digits[24];
        int n = 0;
        const char* set = c == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
        // Produces the digits from the lowest up, to be printed backwards later. Testing at the
        // end gives zero its one digit.
        do {
            digits[n++] = set[v % base];
            v /= base;
        } while (v);
        // A zero printed with precision 0 has no digits at all.
        if (prec == 0 && n == 1 && digits[0] == '0') n = 0;
        int zeros = prec > n ? prec - n : 0;
        const char* prefix = neg ? "-" : plus ? "+" : space ? " " : "";
        if (alt && base == 16 && (n || c == 'p')) prefix = c == 'X' ? "0X" : "0x";
        // The octal form needs a leading 0, unless the precision or the number supplies it: 8
        // becomes "010", while 0 stays "0".
        if (alt && base == 8 && !zeros && (!n || digits[n - 1] != '0')) zeros = 1;
        int total = (int)strlen(prefix) + zeros + n;
        // Zero fill goes between prefix and digits, so it is counted as zeros and not as spaces.
        // For "%05d" and -42 total is 3, zeros becomes 2, and the result is "-0042". A precision
        // or left alignment switches it off.
        if (zero && !left && prec < 0) zeros += width - total, total = width;
        if (!left) pad(o, width - total, ' ');
        o.puts(prefix, strlen(prefix));
        pad(o, zeros, '0');
        while (n) o.put(digits[--n]);
        if (left) pad(o, width - total, ' ');
    }
}
}  // namespace

int vsnprintf(char* buf, size_t n, const char* fmt, va_list ap) {
    sink o{buf, n, 0, nullptr};
    format(o, fmt, ap);
    // With n 5 and "abcdefg", len is 7, the buffer ends up as "abcd" and the result is 7. With n 0
    // nothing is written, so buf may be null.
    if (n) buf[o.len < n ? o.len : n - 1] = 0;
    return (int)o.len;
}

int snprintf(char* buf, size_t n, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = vsnprintf(buf, n, fmt, ap);
    va_end(ap);
    return r;
}

int sprintf(char* buf, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // The bound is too large to take effect in practice, so the caller must provide enough room.
    int r = vsnprintf(buf, (size_t)-1 / 2, fmt, ap);
    va_end(ap);
    return r;
}

int vfprintf(FILE* f, const char* fmt, va_list ap) {
    sink o{nullptr, 0, 0, f};
    format(o, fmt, ap);
    // An unbuffered stream still gathers characters in buf while formatting. This sends what no
    // newline has sent yet.
    if (f->flags & 16) fflush(f);
    return (int)o.len;
}

int fprintf(FILE* f, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = vfprintf(f, fmt, ap);
    va_end(ap);
    return r;
}

int printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = vfprintf(stdout, fmt, ap);
    va_end(ap);
    return r;
}

int dprintf(int fd, const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int r = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    // At most 511 bytes are written, as the last one in buf is the terminator. They bypass the
    // streams, so text still waiting in stdout can appear after them.
    write(fd, buf, r < (int)sizeof(buf) ? r : (int)sizeof(buf) - 1);
    return r;
}

int fflush(FILE* f) {
    if (!f) {
        fflush(stdout);
        return fflush(stderr);
    }
    // An input stream is left alone, because its len counts unread input that resetting would
    // lose.
    if (!(f->flags & 2)) return 0;
    int off = 0;
    while (off < f->len) {
        // A write may take only part of the data, so off advances by what was accepted and the
        // loop sends the rest.
        ssize_t n = write(f->fd, f->buf + off, f->len - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            stream_failed(f, n < 0 ? errno : EIO);
            // Dropping the unsent bytes makes room again, so later output does not run past the
            // buffer. The failure itself stays on record for ferror.
            f->len = 0;
            return EOF;
        }
        off += n;
    }
    f->len = 0;
    return 0;
}

// A newline flushes stdout and unbuffered streams. Other streams wait for a full buffer, fflush or
// fclose.
int fputc(int c, FILE* f) {
    if (f->len == BUFSIZ && fflush(f)) return EOF;
    f->buf[f->len++] = (char)c;
    // A terminal's output appears line by line; stdout is buffered fully
    // only when it goes elsewhere, which costs a check per line.
    if (c == '\n' && (f->flags & 16 || f == stdout)) fflush(f);
    // The conversion keeps byte 0xff as 255, so it cannot be mistaken for EOF.
    return (unsigned char)c;
}

int fputs(const char* s, FILE* f) {
    while (*s) fputc(*s++, f);
    if (f->flags & 16) fflush(f);
    return 0;
}

int puts(const char* s) {
    fputs(s, stdout);
    return fputc('\n', stdout);
}

int putchar(int c) { return fputc(c, stdout); }

int fgetc(FILE* f) {
    if (f->pos == f->len) {
        // A prompt without a newline would otherwise still sit in the buffer while the program
        // waits for the answer.
        if (f == stdin) fflush(stdout);
        ssize_t n;
        do n = read(f->fd, f->buf, BUFSIZ);
        while (n < 0 && errno == EINTR);
        if (n <= 0) {
            // pos and len stay equal on both paths, so a later call tries to read again.
            if (n) stream_failed(f, errno);
            else f->flags |= 4;
            return EOF;
        }
        f->len = (int)n;
        f->pos = 0;
    }
    return (unsigned char)f->buf[f->pos++];
}

int getchar(void) { return fgetc(stdin); }

char* fgets(char* buf, int n, FILE* f) {
    int i = 0;
    // Leaves room for the terminator. The newline is kept in buf, which lets a caller tell a
    // complete line from one that was cut off.
    while (i + 1 < n) {
        int c = fgetc(f);
        if (c == EOF) break;
        buf[i++] = (char)c;
        if (c == '\n') break;
    }
    // Null means that nothing was read. A last line without a newline is still returned.
    if (!i) return nullptr;
    buf[i] = 0;
    return buf;
}

size_t fread(void* p, size_t size, size_t n, FILE* f) {
    unsigned char* d = (unsigned char*)p;
    size_t total = size * n, got = 0;
    while (got < total) {
        int c = fgetc(f);
        if (c == EOF) break;
        d[got++] = (unsigned char)c;
    }
    // Only whole items count: with size 4 and 10 bytes available the result is 2, although all 10
    // bytes were stored in p.
    return size ? got / size : 0;
}

size_t fwrite(const void* p, size_t size, size_t n, FILE* f) {
    const unsigned char* s = (const unsigned char*)p;
    size_t total = size * n;
    for (size_t i = 0; i < total; i++)
        if (fputc(s[i], f) == EOF) return size ? i / size : 0;
    // The bytes have been taken into the buffer but not necessarily written, so a write error may
    // show only at a later flush or in ferror.
    return n;
}

FILE* fdopen(int fd, const char* mode) {
    // The zeroed memory is what starts the stream with an empty buffer and no error.
    FILE* f = (FILE*)calloc(1, sizeof(FILE));
    if (!f) return nullptr;
    f->fd = fd;
    f->flags = mode[0] == 'r' ? (mode[1] == '+' ? 3 : 1) : (mode[1] == '+' ? 3 : 2);
    return f;
}

FILE* fopen(const char* path, const char* mode) {
    int flags = mode[0] == 'r' ? O_RDONLY : mode[0] == 'w' ? O_WRONLY | O_CREAT | O_TRUNC :
                O_WRONLY | O_CREAT | O_APPEND;
    // The low two bits hold the access mode. Only they are replaced, so "w+" still creates and
    // truncates.
    if (mode[1] == '+') flags = (flags & ~3) | O_RDWR;
    int fd = open(path, flags, 0666);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, mode);
    // Without a stream nobody else holds the descriptor, so it is closed here.
    if (!f) close(fd);
    return f;
}

int fclose(FILE* f) {
    // The flush has to come before the close, while the descriptor can still be written to. A
    // failure of either gives EOF, yet the stream is released in both cases.
    int r = fflush(f);
    if (close(f->fd) < 0) r = EOF;
    if (f != stdin && f != stdout && f != stderr) free(f);
    return r;
}

int fileno(FILE* f) { return f->fd; }
int feof(FILE* f) { return !!(f->flags & 4); }
// Returns the number of the first failure rather than just 1, so a caller can pass it to strerror.
int ferror(FILE* f) { return f->flags & 8 ? f->error : 0; }
// The old number stays in the error field but no longer shows, and the next failure replaces it.
void clearerr(FILE* f) { f->flags &= ~(4 | 8); }

void perror(const char* s) {
    // The strerror call is evaluated before fprintf starts, so a write that changes errno does not
    // affect the message.
    if (s && *s) fprintf(stderr, "%s: %s\n", s, strerror(errno));
    else fprintf(stderr, "%s\n", strerror(errno));
}
