// Every buffer size from 0 to past the full length: the return value is
// always the full length, the buffer holds the longest prefix that fits and
// a NUL, and not one byte past the given size changes.
#include <orvex/ioport.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/time64.h>

#include "../kernel_shims.h"

namespace {

// Holds the untruncated text that each shorter output is compared with, so a format used here must
// produce fewer than 512 characters.
char full[512];
char out[512 + 16];

// Formatting consumes the argument list. Working on a copy lets check_all_sizes pass the same list
// again for every size.
int print_at(char* dst, size_t size, const char* fmt, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(dst, size, fmt, copy);
    va_end(copy);
    return n;
}

// Returns the number of sizes at which the output broke one of the rules.
int check_all_sizes(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    // The full output is the reference, so these tests judge truncation only; a wrong but
    // consistent text would go unnoticed.
    int len = print_at(full, sizeof(full), fmt, args);
    int bad = 0;
    for (int size = 0; size <= len + 2; ++size) {
        memset(out, '#', sizeof(out));
        int n = print_at(out, (size_t)size, fmt, args);
        // Characters expected to survive: with len 5, size 3 keeps 2, size 8 keeps all 5, and size
        // 0 keeps none and has no room for the NUL.
        int kept = size ? (len < size ? len : size - 1) : 0;
        bool ok = n == len && !memcmp(out, full, (size_t)kept) && (!size || out[kept] == '\0');
        // Everything from the given size on must still be the filler; at size 0 that is the whole
        // buffer. Bytes between the NUL and the size are not checked.
        for (size_t i = (size_t)size; i < sizeof(out); ++i) ok = ok && out[i] == '#';
        // Counts each failing size but describes only the first three.
        if (!ok && ++bad < 4) tap_diag("  \"%s\" at size %d: returned %d of %d", fmt, size, n, len);
    }
    va_end(args);
    return bad;
}

}  // namespace

TEST(truncation, numbers_strings_and_chars) {
    CHECK_EQ(check_all_sizes("%d|%-6u|%+08d|%#x|%#o|%.5d", -12345, 42u, 7, 0xbeefu, 8u, 3), 0);
    CHECK_EQ(check_all_sizes("%llu %lld %#llx", ~0ULL, -9223372036854775807LL - 1, 0x1234567890abcdefULL), 0);
    // A negative width argument means left-justified, and a negative precision counts as 0, so
    // both paths are cut at every position as well.
    CHECK_EQ(check_all_sizes("%*d|%-*d|%.*s|%12s|%-12s|", -7, 5, 6, -3, 2, "xyz", "right", "left"), 0);
    CHECK_EQ(check_all_sizes("%5c|%-5c|%c%%", 'a', 'b', 'c'), 0);
    // The substitute texts for null and for a low address must obey width, precision and
    // truncation like real strings.
    CHECK_EQ(check_all_sizes("%10s|%.3s|%s", (const char*)nullptr, (const char*)nullptr, (const char*)16), 0);
}

TEST(truncation, pointer_extensions) {
    shim::install_task();
    const u8 mac[6] = {0, 0x1b, 0x2c, 0xaa, 0xbb, 0xcc};
    const u8 ip4[4] = {192, 168, 0, 1};
    const u8 ip6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    u8 uuid[16];
    for (int i = 0; i < 16; ++i) uuid[i] = (u8)(i * 17);
    CHECK_EQ(check_all_sizes("%pM %pMR %pI4 %pi4 %pI6 %pI6c %pU %pUL", mac, mac, ip4, ip4, ip6, ip6, uuid, uuid), 0);
    CHECK_EQ(check_all_sizes("%20pI4|%-20pM|%.5pU|", ip4, mac, uuid), 0);
    CHECK_EQ(check_all_sizes("%*ph|%*phC|%px|%pK|%12p", 5, uuid, 3, uuid, (void*)0x1234, (void*)0x1234, (void*)0x1234), 0);
    unsigned long map[2] = {0x8000000f, 0x5};
    const char text[] = "a\tb\"\\\x01";
    CHECK_EQ(check_all_sizes("%*pb|%*pbl|%*pE|%*pEh", 35, map, 35, map, 6, text, 6, text), 0);
    resource mem = {0xd0000000, 0xd0007fff, "regs", IORESOURCE_MEM | IORESOURCE_PREFETCH, 0, {}, {}, {}};
    u32 cc = 0x41424344;
    u64 n = 0x0123456789abcdefULL;
    // (void*)-12 is an error pointer and prints by name, so a symbolic text is cut at every length
    // too.
    CHECK_EQ(check_all_sizes("%pR|%pr|%p4cb|%pNF|%pe|%pS", &mem, &mem, &cc, &n, (void*)-12, (void*)0xc0001234), 0);
    time64_t t = 1234567890;
    unsigned long page = 0x80100009ul;
    gfp_t gfp = 0xcc0 | 0x100 | 0x80000000u;
    CHECK_EQ(check_all_sizes("%ptT|%ptTs|%pGp|%pGg|%10pks|", &t, &t, &page, &gfp, "str"), 0);
}
