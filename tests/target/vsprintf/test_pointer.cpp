// The "%p" extensions.  IPv6 and UUID texts are judged by Python's
// ipaddress and uuid modules (net_uuid_cases.inc, made by
// tests/target/data/gen_net_uuid_cases.py).
#include <orvex/err.h>
#include <orvex/ioport.h>
#include <orvex/notifier.h>
#include <orvex/siphash.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

#include "../kernel_shims.h"

namespace {

#include "net_uuid_cases.inc"

// Shared by the tests below and overwritten by each fmt1 call. The longest text here, 191
// characters from "%100ph", must fit, because a cut text would fail its comparison.
char buf[256];

// Returns the shared buffer, so the result holds only until the next call; two results cannot be
// compared with each other. The format may carry literal text but must take exactly one pointer
// argument.
const char* fmt1(const char* fmt, const void* p) {
    snprintf(buf, sizeof(buf), fmt, p);
    return buf;
}

}  // namespace

// The first half needs a hash key that has not been filled yet. The test sets the seeded flag and
// does not put it back, so the unseeded checks have to come first.
TEST(pointer, hashing_follows_the_key) {
    shim::install_task();
    void* p = (void*)0x12345678;
    // Before the random generator is seeded there is no key.
    CHECK_STREQ(fmt1("%p", p), "(ptrval)");
    CHECK_STREQ(fmt1("[%12p]", p), "[(ptrval)]");  // always width 8
    CHECK_STREQ(fmt1("%p", nullptr), "00000000");
    // Error pointers, like null, bypass the hash and print as plain hex even without a key: -5 is
    // 0xfffffffb in 32 bits.
    CHECK_STREQ(fmt1("%p", ERR_PTR(-5)), "fffffffb");
    vsprintf_hash_pointers_init();
    CHECK_STREQ(fmt1("%p", p), "(ptrval)");
    // The generator becomes seeded: the waiting callback fills the key.
    shim::random_seeded = true;
    // Stands in for the random generator announcing that it is ready. Until the callback has run,
    // "%p" keeps printing the placeholder.
    for (notifier_entry* r = shim::random_waiters; r; r = r->next) r->notifier_call(r, 0, nullptr);
    siphash_key_t key;
    // Rebuilds the key the callback should have received, every byte being random_fill, so the
    // expected hash can be computed here independently.
    memset(&key, shim::random_fill, sizeof(key));
    char expect[16];
    snprintf(expect, sizeof(expect), "%08x", (unsigned)siphash_one_u32(0x12345678, &key));
    CHECK_STREQ(fmt1("%p", p), expect);
    // Shows that the key does not happen to hash this address to itself; otherwise the check above
    // would also pass for an unhashed pointer.
    CHECK(strcmp(expect, "12345678") != 0);
    CHECK_STREQ(fmt1("%px", p), "12345678");
    CHECK_STREQ(fmt1("%pe", p), expect);  // not an error pointer: hashed
    CHECK_STREQ(fmt1("%pjunk", p), expect);  // unknown letters are skipped
    snprintf(buf, sizeof(buf), "%p%s", p, "Q");
    // Eight hex digits plus "Q". The skipping of unknown letters stops at the next '%', so the
    // "%s" after the pointer still takes its own argument.
    CHECK_EQ(strlen(buf), 9u);
}

// Covers the settings of kptr_restrict: 2 prints zeros, while 1 prints the address only if the
// capability is granted. In a hard interrupt setting 1 yields an error text instead of an answer.
TEST(pointer, restricted) {
    shim::install_task();
    void* p = (void*)0x1000;
    kptr_restrict = 2;
    CHECK_STREQ(fmt1("%pK", p), "00000000");
    kptr_restrict = 1;
    shim::caps_granted = 1;
    CHECK_STREQ(fmt1("%pK", p), "00001000");
    shim::caps_granted = 0;
    CHECK_STREQ(fmt1("%pK", p), "00000000");
    shim::task_record[0] = 0x10000;  // in a hard interrupt
    CHECK_STREQ(fmt1("%pK", p), "pK-error");
    shim::task_record[0] = 0;
    // These are globals shared with other tests, so the unrestricted setting and the granted
    // capability are put back.
    kptr_restrict = 0;
    shim::caps_granted = 1;
}

// Null and very low addresses must be replaced by a text before an extension reads through them,
// whatever the extension.
TEST(pointer, bad_pointers_and_markers) {
    static const char* const fmts[] = {"%pM", "%pI4", "%pU", "%ph", "%pE", "%pks", "%pGp", "%pNF"};
    for (const char* f : fmts) {
        CHECK_STREQ(fmt1(f, nullptr), "(null)");
        CHECK_STREQ(fmt1(f, (void*)0x20), "(efault)");
    }
    // The markers need a readable address, since a bad pointer would be reported first and hide
    // the complaint about the letter.
    int x = 0;
    static const struct { const char* fmt; const char* expect; } markers[] = {
        {"%pC", "(%pC?)"}, {"%pI5", "(%pI?)"}, {"%pi7", "(%pi?)"}, {"%pGz", "(%pG?)"},
        {"%pN", "(%pN?)"}, {"%pOx", "(%pO?)"}, {"%pfx", "(%pf?)"}, {"%pkx", "(einval)"}, {"%p4x", "(%p4?)"}, {"%p4cx", "(%p4?)"},
    };
    for (auto& m : markers) CHECK_STREQ(fmt1(m.fmt, &x), m.expect);
    // The log is emptied first, so the count of 1 after two conversions shows that the warning is
    // given once and the marker each time. An earlier "%pA" in the same run would use the warning
    // up.
    shim::log_reset();
    CHECK_STREQ(fmt1("%pA", &x), "(%pA?)");
    CHECK_STREQ(fmt1("%pA", &x), "(%pA?)");
    CHECK_EQ(shim::log_count("Please remove %pA from non-Rust code"), 1);
    // Width applies to a marker too: six characters in a field of 10 leave four leading spaces.
    CHECK_STREQ(fmt1("%10pC|", &x), "    (%pC?)|");
}

TEST(pointer, ip_addresses) {
    const u8 v4[4] = {192, 168, 0, 1};
    CHECK_STREQ(fmt1("%pI4", v4), "192.168.0.1");
    CHECK_STREQ(fmt1("%pi4", v4), "192.168.000.001");
    // The letter l takes the address as little-endian, so the last byte in memory is printed
    // first.
    CHECK_STREQ(fmt1("%pI4l", v4), "1.0.168.192");
    CHECK_STREQ(fmt1("%pI4n", v4), "192.168.0.1");
    CHECK_STREQ(fmt1("[%-14pI4]", v4), "[192.168.0.1   ]");
    for (auto& c : ip6c_cases) {
        CHECK_STREQ(fmt1("%pI6c", c.addr), c.text);
    }
    const u8 a6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    CHECK_STREQ(fmt1("%pI6", a6), "2001:0db8:0000:0000:0000:0000:0000:0001");
    CHECK_STREQ(fmt1("%pi6", a6), "20010db8000000000000000000000001");
    const u8 mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 0, 1};
    CHECK_STREQ(fmt1("%pI6c", mapped), "::ffff:192.168.0.1");
    // ISATAP: the interface identifier's last word as a dotted quad.
    const u8 isatap[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0x5e, 0xfe, 10, 0, 0, 1};
    CHECK_STREQ(fmt1("%pI6c", isatap), "fe80::5efe:10.0.0.1");
    // Socket addresses (family, port and address in network order).
    struct { u16 family; u8 port[2]; u8 addr[4]; u8 pad[8]; } sin = {2, {0x1f, 0x90}, {10, 1, 2, 3}, {}};
    CHECK_STREQ(fmt1("%pIS", &sin), "10.1.2.3");
    CHECK_STREQ(fmt1("%pISp", &sin), "10.1.2.3:8080");
    // For family 10 the flow word sits at offset 4, the address at 8 and the scope at 24. The flow
    // bytes read 0xf0000012, and the expected 0x12 shows that the top four bits are masked off.
    struct { u16 family; u8 port[2]; u8 flow[4]; u8 addr[16]; u32 scope; } sin6 = {
        10, {0, 80}, {0xf0, 0, 0, 0x12}, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 3};
    CHECK_STREQ(fmt1("%pISc", &sin6), "2001:db8::1");
    // The letters after S may be combined: p adds the port and with it the brackets, c compresses,
    // f adds the flow after '/', s the scope after '%'.
    CHECK_STREQ(fmt1("%pISpcfs", &sin6), "[2001:db8::1]:80/0x12%3");
    // Only families 2 and 10 are used as valid ones here; 1 must be refused without printing any
    // address.
    sin.family = 1;
    CHECK_STREQ(fmt1("%pIS", &sin), "(einval)");
}

TEST(pointer, uuid_mac_hex) {
    for (auto& c : uuid_cases) {
        CHECK_STREQ(fmt1("%pU", c.bytes), c.be);
        CHECK_STREQ(fmt1("%pUl", c.bytes), c.le);
    }
    const u8 u[16] = {0xab, 0xcd, 0xef, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    CHECK_STREQ(fmt1("%pUB", u), "ABCDEF01-0203-0405-0607-08090A0B0C0D");
    // The little-endian form swaps bytes inside the first three groups only: ab cd ef 01 becomes
    // 01EFCDAB and 02 03 becomes 0302, while the last eight bytes keep their order.
    CHECK_STREQ(fmt1("%pUL", u), "01EFCDAB-0302-0504-0607-08090A0B0C0D");
    const u8 mac[6] = {0x00, 0x1b, 0x2c, 0xaa, 0xbb, 0xcc};
    CHECK_STREQ(fmt1("%pM", mac), "00:1b:2c:aa:bb:cc");
    CHECK_STREQ(fmt1("%pMR", mac), "cc:bb:aa:2c:1b:00");
    CHECK_STREQ(fmt1("%pMF", mac), "00-1b-2c-aa-bb-cc");
    CHECK_STREQ(fmt1("%pMU", mac), "00:1B:2C:AA:BB:CC");
    CHECK_STREQ(fmt1("%pm", mac), "001b2caabbcc");
    CHECK_STREQ(fmt1("%pmR", mac), "ccbbaa2c1b00");
    u8 bytes[100];
    for (int i = 0; i < 100; ++i) bytes[i] = (u8)i;
    // The field width is the number of bytes to dump, not padding, and may be a literal or an
    // argument. C, D and N choose colon, dash or no separator in place of the space.
    snprintf(buf, sizeof(buf), "%4ph|%*phC|%*phD|%*phN", bytes, 3, bytes + 9, 2, bytes + 14, 2, bytes);
    CHECK_STREQ(buf, "00 01 02 03|09:0a:0b|0e-0f|0001");
    snprintf(buf, sizeof(buf), "[%*ph]", 0, bytes);
    CHECK_STREQ(buf, "[]");
    snprintf(buf, sizeof(buf), "%100ph", bytes);
    // A request for 100 bytes is clamped to 64: two digits each and 63 separators make 191
    // characters.
    CHECK_EQ(strlen(buf), 64u * 3 - 1);
    // Without a width a single byte is dumped; bytes[0x41] holds 0x41.
    snprintf(buf, sizeof(buf), "%ph", bytes + 0x41);
    CHECK_STREQ(buf, "41");
}

TEST(pointer, bitmaps_escapes_errors_flags) {
    // With 32-bit words the set bits are 0-3 and 31 in the first word, 32 and 34 in the second. A
    // 35-bit map leaves three bits for the top group, hence the single digit 5. A zero-bit list
    // prints nothing.
    unsigned long map[2] = {0x8000000f, 0x5};
    snprintf(buf, sizeof(buf), "%*pb|%*pbl|%*pbl", 35, map, 35, map, 0, map);
    CHECK_STREQ(buf, "5,8000000f|0-3,31-32,34|");
    snprintf(buf, sizeof(buf), "%*pb", 4, map);
    CHECK_STREQ(buf, "f");
    const char text[] = "a\tb\"\\\x01";
    // The width counts input bytes. By default the tab and the 0x01 byte are escaped while the
    // quote and backslash pass through; h turns each byte into hex, and c escapes the quote and
    // backslash but leaves the tab.
    snprintf(buf, sizeof(buf), "%*pE|%*pEh|%*pEc", 6, text, 2, text, 5, text);
    CHECK_STREQ(buf, "a\\tb\"\\\\001|\\x61\\x09|a\tb\\\"\\\\");
    snprintf(buf, sizeof(buf), "[%*pE]", 0, text);
    CHECK_STREQ(buf, "[]");
    CHECK_STREQ(fmt1("%pe", ERR_PTR(-12)), "-ENOMEM");
    CHECK_STREQ(fmt1("%pe", ERR_PTR(-517)), "-EPROBE_DEFER");
    // An error number without a known name falls back to decimal.
    CHECK_STREQ(fmt1("%pe", ERR_PTR(-41)), "-41");
    unsigned long page = 0x80000009ul | 0x100000;
    CHECK_STREQ(fmt1("%pGp", &page), "0x80100009(locked|uptodate|mlocked|zone=1)");
    // The zone is a field, not a flag, so it is printed even when it is zero.
    page = 0;
    CHECK_STREQ(fmt1("%pGp", &page), "0x0(zone=0)");
    // A combined mask such as GFP_KERNEL is named as a whole, then the remaining known bit, and
    // what has no name ends up as hex.
    gfp_t gfp = 0xcc0 | 0x100 | 0x80000000u;
    CHECK_STREQ(fmt1("%pGg", &gfp), "GFP_KERNEL|__GFP_ZERO|0x80000000");
    gfp = 0x820;
    CHECK_STREQ(fmt1("%pGg", &gfp), "GFP_ATOMIC");
    unsigned long vm = 0x1000073;
    CHECK_STREQ(fmt1("%pGv", &vm), "read|write|mayread|maywrite|mayexec|arch_1");
}

TEST(pointer, numbers_resources_nesting) {
    u64 n = 0x0123456789abcdefULL;
    CHECK_STREQ(fmt1("%pNF", &n), "0x0123456789abcdef");
    u32 phys = 0xd000;
    CHECK_STREQ(fmt1("%pa", &phys), "0x0000d000");
    u32 cc = 0x41424344;  // "ABCD" in memory order
    CHECK_STREQ(fmt1("%p4cb", &cc), "ABCD (0x41424344)");
    CHECK_STREQ(fmt1("%p4cl", &cc), "DCBA (0x41424344)");
    // The value is 0xc1424301. The top bit marks big-endian and is removed before the characters
    // are taken, so 0xc1 gives 'A'; the unprintable 0x01 becomes a dot.
    u32 legacy = 0x80000000u | 0x41424301;
    CHECK_STREQ(fmt1("%p4cc", &legacy), ".CBA big-endian (0xc1424301)");
    CHECK_STREQ(fmt1("%p4chR", &cc), "DCBA (0x41424344)");
    resource mem = {0xd0000000, 0xd0007fff, "regs", IORESOURCE_MEM | IORESOURCE_PREFETCH, 0, {}, {}, {}};
    CHECK_STREQ(fmt1("%pR", &mem), "[mem 0xd0000000-0xd0007fff pref]");
    CHECK_STREQ(fmt1("%pr", &mem), "[mem 0xd0000000-0xd0007fff flags 0x2200]");
    resource irq = {14, 14, "irq", IORESOURCE_IRQ | IORESOURCE_DISABLED, 0, {}, {}, {}};
    CHECK_STREQ(fmt1("%pR", &irq), "[irq 14 disabled]");
    // An unset resource has no meaningful address, so only its size is shown: 0xfff - 0 + 1 =
    // 0x1000.
    resource unset = {0, 0xfff, "x", IORESOURCE_IO | IORESOURCE_UNSET, 0, {}, {}, {}};
    CHECK_STREQ(fmt1("%pR", &unset), "[io  size 0x1000]");
    range r = {0x1000, 0x1fff};
    CHECK_STREQ(fmt1("%pra", &r), "[range 0x0000000000001000-0x0000000000001fff]");
    CHECK_STREQ(fmt1("%pS", (void*)0xc0001234), "sym_c0001234+0x0/0x10");
    CHECK_STREQ(fmt1("%ps", (void*)0xc0001234), "sym_c0001234");
    CHECK_STREQ(fmt1("%pSb", (void*)0xc0001234), "sym_c0001234+0x0/0x10 [id]");
    // A return address may lie just past the end of its caller, so "%pB" looks up the address
    // minus one: 0xc0001233.
    CHECK_STREQ(fmt1("%pB", (void*)0xc0001234), "sym_c0001233+0x0/0x10");
    CHECK_STREQ(fmt1("%6.2pks|", "abcdef"), "    ab|");
}

namespace {
int nested(char* out, size_t size, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    // The nested format points at args rather than copying it, so the list must stay open until
    // snprintf has returned.
    va_format vaf = {fmt, &args};
    int n = snprintf(out, size, "<%pV>", &vaf);
    va_end(args);
    return n;
}
}  // namespace

TEST(pointer, nested_format) {
    CHECK_EQ(nested(buf, sizeof(buf), "%d-%s", 5, "x"), 5);
    CHECK_STREQ(buf, "<5-x>");
    char small[4];
    // The return value counts the nested text and the closing '>' even though only three
    // characters fit.
    CHECK_EQ(nested(small, sizeof(small), "%d-%s", 5, "x"), 5);
    CHECK_STREQ(small, "<5-");
}

#include <orvex/time64.h>

namespace {
#include "time_cases.inc"
}

TEST(pointer, times) {
    for (auto& c : time_cases) {
        time64_t t = c.secs;
        CHECK_STREQ(fmt1("%ptT", &t), c.text);
        struct tm tm;
        // The day of the year and of the week do not appear in the text, so they are checked on
        // the converted structure.
        time64_to_tm(t, 0, &tm);
        CHECK_EQ(tm.tm_yday, c.yday);
        CHECK_EQ(tm.tm_wday, c.wday);
    }
    time64_t t = 1234567890;
    CHECK_STREQ(fmt1("%ptTd", &t), "2009-02-13");
    CHECK_STREQ(fmt1("%ptTt", &t), "23:31:30");
    CHECK_STREQ(fmt1("%ptTs", &t), "2009-02-13 23:31:30");
    // Month counts from 0 and year from 1900: 124 and 0 print as 2024-01. The letter r prints the
    // fields as stored, hence 0124-00.
    rtc_time rtc = {5, 4, 3, 2, 0, 124, 0, 0, 0};
    CHECK_STREQ(fmt1("%ptR", &rtc), "2024-01-02T03:04:05");
    CHECK_STREQ(fmt1("%ptRr", &rtc), "0124-00-02T03:04:05");
    CHECK_STREQ(fmt1("%ptRdr", &rtc), "0124-00-02");
    CHECK_STREQ(fmt1("%ptRts", &rtc), "03:04:05");
    timespec64 ts = {1234567890, 5000};
    CHECK_STREQ(fmt1("%ptS", &ts), "2009-02-13T23:31:30.000005000");
    CHECK_STREQ(fmt1("%ptSp", &ts), "1234567890.000005000");
    CHECK_STREQ(fmt1("%ptX", &ts), "(%pt?)");
    CHECK_STREQ(fmt1("%ptR", nullptr), "(null)");
}
