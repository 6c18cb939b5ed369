// Runner, output and memory for target unit-test programs.  The emulator
// provides the user system-call interface the programs expect: write is 4, exit is 1.
#include "tap.h"

#include <stdarg.h>

// The linker defines these two names as the bounds of a section called tap_cases, so tap_run_all
// finds the cases of all linked objects without a registration call.
extern "C" const tap_case __start_tap_cases[];
extern "C" const tap_case __stop_tap_cases[];

namespace {

// The call number goes in r0 and the arguments in r3 to r5, with the result back in r3. The
// "memory" clobber makes the compiler store the bytes of buf before the trap, since it sees only
// an address.
long sys_write(int fd, const void* buf, size_t len) {
    register long r0 __asm__("r0") = 4;
    register long r3 __asm__("r3") = fd;
    register long r4 __asm__("r4") = (long)buf;
    register long r5 __asm__("r5") = (long)len;
    __asm__ volatile("sc" : "+r"(r0), "+r"(r3), "+r"(r4), "+r"(r5) : : "cr0", "memory");
    return r3;
}

// Minimal formatting for the runner's own diagnostics: %s %c %d %u %x %p %%
// with l/ll length modifiers.  Output is cut at the buffer's end.
struct out_buf {
    char data[512];
    size_t len = 0;
    void put(char c) { if (len < sizeof(data)) data[len++] = c; }
    void puts(const char* s) { while (*s) put(*s++); }
    void number(unsigned long long v, unsigned base, bool negative) {
        char tmp[24];
        int n = 0;
        // Digits come out lowest first and are put in reverse. The do loop makes zero print as
        // "0"; 24 places hold the 20 decimal digits of the largest 64-bit value.
        do { tmp[n++] = "0123456789abcdef"[v % base]; v /= base; } while (v);
        if (negative) put('-');
        while (n) put(tmp[--n]);
    }
};

void format(out_buf& out, const char* fmt, va_list ap) {
    for (; *fmt; ++fmt) {
        if (*fmt != '%') { out.put(*fmt); continue; }
        int longs = 0;
        while (*++fmt == 'l') ++longs;
        switch (*fmt) {
        case 's': { const char* s = va_arg(ap, const char*); out.puts(s ? s : "(null)"); break; }
        case 'c': out.put((char)va_arg(ap, int)); break;
        case 'd': {
            long long v = longs >= 2 ? va_arg(ap, long long) : longs ? va_arg(ap, long) : va_arg(ap, int);
            // Negating in unsigned arithmetic also works for the smallest long long, whose
            // positive value does not fit the signed type.
            out.number(v < 0 ? 0ull - (unsigned long long)v : (unsigned long long)v, 10, v < 0);
            break;
        }
        case 'u': case 'x': {
            unsigned long long v = longs >= 2 ? va_arg(ap, unsigned long long)
                                 : longs ? va_arg(ap, unsigned long) : va_arg(ap, unsigned);
            out.number(v, *fmt == 'x' ? 16 : 10, false);
            break;
        }
        case 'p': out.puts("0x"); out.number((uintptr_t)va_arg(ap, void*), 16, false); break;
        case '%': out.put('%'); break;
        // The format ended right after a '%'. Returning keeps the loop from stepping past the
        // terminator.
        case 0: return;
        default: out.put('%'); out.put(*fmt); break;
        }
    }
}

void print(const char* fmt, ...) {
    out_buf out;
    va_list ap;
    va_start(ap, fmt);
    format(out, fmt, ap);
    va_end(ap);
    tap_write(out.data, out.len);
}

bool current_failed;

// Power-of-two size classes from 16 bytes to 16 MiB over a static arena.
constexpr size_t kArenaSize = 48u << 20;
constexpr int kClasses = 21;
alignas(64) unsigned char arena[kArenaSize];
size_t arena_used;
// Counts whole class sizes, not the sizes asked for.
size_t in_use;
// Laid over the header of a freed block, so the free lists need no memory of their own.
struct free_block { free_block* next; };
free_block* free_lists[kClasses];
struct block_header { uint32_t cls; uint32_t pad[7]; };  // keeps 32-byte alignment

uint64_t rng_state = 0x9e3779b97f4a7c15ull;

}  // namespace

extern "C" void tap_write(const char* s, size_t len) {
    // A short write continues from where it stopped; a result of 0 ends the loop, which could
    // otherwise spin forever.
    while (len) {
        long n = sys_write(1, s, len);
        if (n <= 0) return;
        s += n;
        len -= (size_t)n;
    }
}

extern "C" void tap_diag(const char* fmt, ...) {
    out_buf out;
    out.puts("# ");
    va_list ap;
    va_start(ap, fmt);
    format(out, fmt, ap);
    va_end(ap);
    out.put('\n');
    tap_write(out.data, out.len);
}

extern "C" void tap_fail(const char* file, int line, const char* expr) {
    current_failed = true;
    print("# %s:%d: check failed: %s\n", file, line, expr);
}

extern "C" void* test_alloc(size_t size) {
    // The header is part of the block: 100 bytes need 132 and get the 256-byte class, and size 0
    // needs 32 and gets the 32-byte class. Above 16 MiB less the header no class fits, and the
    // result is null.
    size_t need = size + sizeof(block_header);
    int cls = 0;
    while (cls < kClasses && (size_t(16) << cls) < need) ++cls;
    if (cls == kClasses) return nullptr;
    block_header* h;
    // Blocks are neither split nor merged, so a freed block serves only its own class again. Its
    // old contents are not cleared.
    if (free_lists[cls]) {
        h = (block_header*)free_lists[cls];
        free_lists[cls] = free_lists[cls]->next;
    } else {
        size_t bytes = size_t(16) << cls;
        if (bytes < 32) bytes = 32;
        // Returns null when the arena is used up, even if other classes have free blocks.
        if (arena_used + bytes > kArenaSize) return nullptr;
        h = (block_header*)(arena + arena_used);
        arena_used += bytes;
    }
    h->cls = (uint32_t)cls;
    in_use += size_t(16) << cls;
    return h + 1;
}

extern "C" void test_free(void* p) {
    if (!p) return;
    block_header* h = (block_header*)p - 1;
    uint32_t cls = h->cls;  // the free-list link below overwrites the header
    in_use -= size_t(16) << cls;
    free_block* b = (free_block*)h;
    b->next = free_lists[cls];
    free_lists[cls] = b;
}

extern "C" size_t test_alloc_in_use() { return in_use; }

// A zero state would stay zero under shifts and xors, so seed 0 becomes 1. The same seed repeats
// the same stream.
extern "C" void test_srandom(uint64_t seed) { rng_state = seed ? seed : 1; }

extern "C" uint32_t test_random() {
    // xorshift64*
    rng_state ^= rng_state >> 12;
    rng_state ^= rng_state << 25;
    rng_state ^= rng_state >> 27;
    // The high half of the product is returned, as its bits are better mixed than the low ones.
    // The state itself is not multiplied.
    return (uint32_t)((rng_state * 0x2545f4914f6cdd1dull) >> 32);
}

extern "C" int tap_run_all() {
    const tap_case* begin = __start_tap_cases;
    const tap_case* end = __stop_tap_cases;
    int total = (int)(end - begin);
    int failed = 0;
    // The plan goes out first, so a run that dies in the middle is recognised by its missing
    // results.
    print("TAP version 13\n1..%d\n", total);
    for (int i = 0; i < total; ++i) {
        // tap_fail only sets this flag and the case runs on, so several failed checks still count
        // as one failed case.
        current_failed = false;
        begin[i].fn();
        if (current_failed) ++failed;
        print("%s %d - %s.%s\n", current_failed ? "not ok" : "ok", i + 1, begin[i].suite, begin[i].name);
    }
    print("# %d passed, %d failed\n", total - failed, failed);
    // Kept at 100 or below because an exit status holds only eight bits: 256 failures would
    // otherwise read as 0.
    return failed > 100 ? 100 : failed;
}
