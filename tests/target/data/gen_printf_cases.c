/*
 * Host program that produced tests/target/vsprintf/printf_cases.inc: the
 * host C library's printf is the reference for integer conversions.
 *   gcc -O0 -o /tmp/gen tests/target/data/gen_printf_cases.c && /tmp/gen \
 *       > tests/target/vsprintf/printf_cases.inc
 * Left out on purpose (the kernel differs): "%#x"/"%#o" of 0 and a zero
 * precision with the value 0 (the kernel always prints a digit), and the
 * zero flag together with a precision (the kernel still pads with zeros).
 */
#include <stdio.h>
#include <string.h>

static void emit(const char* fmt, char kind, unsigned long long v, const char* out) {
    printf("    {\"%s\", '%c', 0x%llxULL, \"%s\"},\n", fmt, kind, v, out);
}

int main(void) {
    static const char* int_fmts[] = {"%d", "%i", "%u", "%x", "%X", "%o", "%5d", "%-5d|", "%05d",
        "%+d", "% d", "%+5d", "%-+6d|", "%.3d", "%7.3d", "%-7.3d|", "%#x", "%#X", "%#o", "%#10x",
        "%#-10x|", "%#010x", "%08.3x", "%hhd", "%hhu", "%hd", "%hu", "%hx", "%ld", "%lu", "%lx",
        "%zu", "%zd", "%5u", "% 05d", "%-05d|", "%.1x", "%3.1o", "%+.4d", "%+05d"};
    static const int ivals[] = {0, 1, -1, 7, -7, 42, 255, 256, 4096, 99999, 100000000, -100000000,
        0x7fffffff, (int)0x80000000, 0x1ff, 0x18000, 123456789, -32768};
    static const char* ll_fmts[] = {"%lld", "%llu", "%llx", "%llX", "%llo", "%22lld", "%-22lld|",
        "%022llu", "%+lld", "%#llx", "%.20llu", "%Lu", "%Ld"};
    static const unsigned long long llvals[] = {0, 1, 99999999, 100000000, 4294967295ULL,
        4294967296ULL, 9999999999999999ULL, 10000000000000000ULL, 1234567890123456789ULL,
        0x7fffffffffffffffULL, 0x8000000000000000ULL, 0xffffffffffffffffULL, 0xfffffffffffffffeULL,
        18446744073709551ULL, 281474976710656ULL, 1000000000000ULL};
    char out[128];
    for (size_t f = 0; f < sizeof(int_fmts) / sizeof(int_fmts[0]); ++f) {
        for (size_t v = 0; v < sizeof(ivals) / sizeof(ivals[0]); ++v) {
            const char* fmt = int_fmts[f];
            int x = ivals[v];
            if (x == 0 && (strchr(fmt, '#') || strstr(fmt, ".0"))) continue;
            if (strstr(fmt, "%0") && strchr(fmt, '.')) continue;
            /* long and size_t are 32 bits on the target: drop l and z. */
            char host_fmt[32];
            size_t n = 0;
            for (const char* c = fmt; *c; ++c)
                if (*c != 'l' && *c != 'z') host_fmt[n++] = *c;
            host_fmt[n] = 0;
            snprintf(out, sizeof(out), host_fmt, x);
            emit(fmt, 'i', (unsigned long long)(unsigned)x, out);
        }
    }
    for (size_t f = 0; f < sizeof(ll_fmts) / sizeof(ll_fmts[0]); ++f) {
        for (size_t v = 0; v < sizeof(llvals) / sizeof(llvals[0]); ++v) {
            const char* fmt = ll_fmts[f];
            if (llvals[v] == 0 && strchr(fmt, '#')) continue;
            snprintf(out, sizeof(out), fmt, llvals[v]);
            emit(fmt, 'L', llvals[v], out);
        }
    }
    return 0;
}
