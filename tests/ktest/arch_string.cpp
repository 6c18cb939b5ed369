// The processor's memory, string, user-copy and checksum routines against
// simple reference loops, over tables and random alignments and lengths.
// Also built as a target unit test (tests/target/arch_string).
#include <asm/cache.h>
#include <asm/checksum.h>
#include <asm/string.h>
#include <asm/uaccess.h>
#include <orvex/string.h>
#include <orvex/utility.h>
#include <orvex/ktest.h>

// Checks the routines by differential testing: most cases fill dst_buf with pseudo-random bytes,
// build the expected contents in ref_buf with a plain byte loop, run the routine on dst_buf and
// compare a span wider than the range written. A stray write beside the range therefore fails as
// surely as a missing one. The buffers and the generator are shared between cases, so a case
// refills what it compares. String and checksum cases use fixed inputs with known answers.
static u8 src_buf[600] __attribute__((aligned(32)));
static u8 dst_buf[600] __attribute__((aligned(32)));
static u8 ref_buf[600] __attribute__((aligned(32)));

// A small deterministic generator, so runs repeat exactly.
static u32 rnd_state = 1;
static void rnd_seed(u32 s) { rnd_state = s; }
static u32 rnd() {
    rnd_state = rnd_state * 1103515245u + 12345u;
    // The low bits of a power-of-two congruential generator have very short periods; dropping
    // eight of them keeps the callers' rnd() % 8 from cycling.
    return rnd_state >> 8;
}

static void fill_random(u8* p, size_t n) {
    for (size_t i = 0; i < n; i++) p[i] = (u8)rnd();
}
static bool same(const u8* a, const u8* b, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (a[i] != b[i]) return false;
    return true;
}

KTEST(arch_string, memset_all_alignments) {
    for (int off = 0; off < 8; off++)
        for (size_t n : {0u, 1u, 3u, 4u, 5u, 7u, 8u, 33u, 100u}) {
            fill_random(dst_buf, 200);
            for (int i = 0; i < 200; i++) ref_buf[i] = dst_buf[i];
            // Offset 7 plus length 100 ends at byte 107, so the 200 bytes compared include
            // untouched ones on both sides.
            for (size_t i = 0; i < n; i++) ref_buf[off + i] = 0xa5;
            // Only the low byte of the fill value counts: 0x1a5 must store 0xa5.
            KT_CHECK(memset(dst_buf + off, 0x1a5, n) == dst_buf + off);
            KT_CHECK(same(dst_buf, ref_buf, 200));
        }
}

// Zeroing of whole cache lines with dcbz inside the line-zero window: the
// words before the first line and after the last are the caller's too.
KTEST(arch_string, memset_zero_by_lines) {
    // The window is global state that other memset calls use too, so it is saved here and put back
    // at the end; in between it covers just dst_buf.
    unsigned long start = memset_line_zero_start, end = memset_line_zero_end;
    memset_line_zero_start = (unsigned long)dst_buf;
    memset_line_zero_end = (unsigned long)dst_buf + sizeof(dst_buf);
    rnd_seed(3);
    for (int off = 0; off < 40; off += 3)
        for (size_t n : {127u, 128u, 129u, 131u, 160u, 255u, 256u, 290u, 513u}) {
            fill_random(dst_buf, sizeof(dst_buf));
            for (size_t i = 0; i < sizeof(dst_buf); i++) ref_buf[i] = dst_buf[i];
            for (size_t i = 0; i < n; i++) ref_buf[off + i] = 0;
            // 0x100 has a zero low byte, so it must behave as a zero fill even though the int is
            // not 0. The furthest write ends at 39 + 513 = 552, inside the 600 bytes.
            KT_CHECK(memset(dst_buf + off, 0x100, n) == dst_buf + off);
            KT_CHECK(same(dst_buf, ref_buf, sizeof(dst_buf)));
        }
    memset_line_zero_start = start;
    memset_line_zero_end = end;
}

KTEST(arch_string, memcpy_and_memmove) {
    rnd_seed(1);
    for (int round = 0; round < 300; round++) {
        // Source and destination offsets are drawn separately, so equal and differing alignments
        // both occur; n may be 0.
        size_t n = rnd() % 200, so = rnd() % 8, d = rnd() % 8;
        fill_random(src_buf, 300);
        fill_random(dst_buf, 300);
        for (int i = 0; i < 300; i++) ref_buf[i] = dst_buf[i];
        for (size_t i = 0; i < n; i++) ref_buf[d + i] = src_buf[so + i];
        KT_CHECK(memcpy(dst_buf + d, src_buf + so, n) == dst_buf + d);
        KT_CHECK(same(dst_buf, ref_buf, 300));
    }
    // Overlapping moves both ways.
    for (int shift : {1, 3, 8, -1, -5, -8})
        for (size_t n : {0u, 5u, 9u, 64u, 131u}) {
            fill_random(dst_buf, 300);
            for (int i = 0; i < 300; i++) ref_buf[i] = dst_buf[i];
            // Starting 100 bytes in leaves room for negative shifts: the moves touch bytes 92 to
            // 238 at most.
            u8* s = dst_buf + 100;
            u8 tmp[200];
            for (size_t i = 0; i < n; i++) tmp[i] = s[i];
            // Expected bytes come from a snapshot taken before the move, so the overlap cannot
            // affect them.
            for (size_t i = 0; i < n; i++) ref_buf[100 + shift + i] = tmp[i];
            KT_CHECK(memmove(s + shift, s, n) == s + shift);
            KT_CHECK(same(dst_buf, ref_buf, 300));
        }
}

KTEST(arch_string, strlen_strncmp_memchr_memcmp) {
    static char str[64] __attribute__((aligned(4)));
    for (int start = 0; start < 4; start++)
        for (int len = 0; len < 20; len++) {
            for (int i = 0; i < 64; i++) str[i] = (char)(0x41 + (i % 26));
            str[start + len] = 0;
            KT_CHECK_EQ(strlen(str + start), (size_t)len);
        }
    // Guards against a false hit in word-at-a-time zero tests: the big-endian word 01 00 00 44
    // minus 0x01010101 borrows into its top byte, and a careless test would then report length 0.
    str[0] = 1; str[1] = 0; str[2] = 0;  // a 0x01 byte before the terminator
    KT_CHECK_EQ(strlen(str), 1u);
    KT_CHECK_EQ(strncmp("abc", "abd", 0), 0);
    KT_CHECK_EQ(strncmp("abc", "abd", 2), 0);
    KT_CHECK(strncmp("abc", "abd", 3) < 0);
    // Signed chars would give -1 - 1 = -2 here instead of 254.
    KT_CHECK_EQ(strncmp("ab\xff", "ab\x01", 3), 0xff - 0x01);  // unsigned bytes
    KT_CHECK_EQ(strncmp("ab", "ab", 10), 0);
    KT_CHECK(strncmp("ab", "abc", 10) < 0);
    const char* hay = "hello world";
    KT_CHECK(memchr(hay, 'o', 11) == hay + 4);
    KT_CHECK(memchr(hay, 'z', 11) == nullptr);
    // The 'd' is at index 10, just outside a length of 10.
    KT_CHECK(memchr(hay, 'd', 10) == nullptr);
    KT_CHECK_EQ(memcmp("abcdefgh", "abcdefgh", 8), 0);
    // The exact values matter, not just the sign: a difference inside a full four-byte word gives
    // 1 or -1, while one in the trailing bytes gives the byte difference, as 'g' - 'a' = 6 below.
    KT_CHECK_EQ(memcmp("abcdxfgh", "abcdafgh", 8), 1);
    KT_CHECK_EQ(memcmp("abcdafgh", "abcdxfgh", 8), -1);
    KT_CHECK_EQ(memcmp("abcdef", "abcdeg", 6), 'f' - 'g');
    KT_CHECK_EQ(memcmp("abcdefg", "abcdefa", 7), 'g' - 'a');
}

KTEST(arch_string, fill_halfwords_and_copy_page) {
    u16 h[7];
    // The count is in halfwords, so 7 fills 14 bytes and leaves an odd halfword after three whole
    // words.
    mem_fill_halfwords(h, 0xbeef, 7);
    for (u16 v : h) KT_CHECK_EQ(v, 0xbeef);
    // Static, because two pages would be a heavy load for a kernel stack.
    static u8 a[4096] __attribute__((aligned(32))), b[4096] __attribute__((aligned(32)));
    fill_random(a, 4096);
    copy_page(b, a);
    KT_CHECK(same(a, b, 4096));
}

KTEST(arch_string, user_copy_and_clear_mapped) {
    rnd_seed(7);
    for (int round = 0; round < 200; round++) {
        size_t n = rnd() % 400, so = rnd() % 32, d = rnd() % 32;
        fill_random(src_buf, 500);
        fill_random(dst_buf, 500);
        for (int i = 0; i < 500; i++) ref_buf[i] = dst_buf[i];
        for (size_t i = 0; i < n; i++) ref_buf[d + i] = src_buf[so + i];
        // A result of 0 means that no byte was left uncopied.
        KT_CHECK_EQ(user_copy_raw(dst_buf + d, src_buf + so, n), 0ul);
        KT_CHECK(same(dst_buf, ref_buf, 500));
        // Fresh random bytes, so that the clear has something to erase and its edges show.
        fill_random(dst_buf, 500);
        for (int i = 0; i < 500; i++) ref_buf[i] = dst_buf[i];
        for (size_t i = 0; i < n; i++) ref_buf[d + i] = 0;
        KT_CHECK_EQ(__arch_clear_user(dst_buf + d, n), 0ul);
        KT_CHECK(same(dst_buf, ref_buf, 500));
    }
}

static u16 fold(u32 s) {
    s = (s & 0xffff) + (s >> 16);
    // The first fold can carry again: 0xffffffff gives 0x1fffe, and only the second fold brings it
    // to 0xffff.
    s = (s & 0xffff) + (s >> 16);
    return (u16)~s;
}

KTEST(arch_string, checksums) {
    // An IPv4 header whose checksum field is 0 sums to the published 0xb861.
    static const u8 hdr[20] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                               0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
    KT_CHECK_EQ(fold(__csum_partial(hdr, 20, 0)), 0xb861);
    u8 odd[21];
    for (int i = 0; i < 20; i++) odd[1 + i] = hdr[i];
    KT_CHECK_EQ(fold(__csum_partial(odd + 1, 20, 0)), 0xb861);  // any alignment
    KT_CHECK_EQ(__csum_partial(hdr, 1, 0), 0x4500u);               // trailing byte << 8
    u8 out[32];
    // All ones is the other zero of ones' complement arithmetic, so a sum that starts there still
    // folds to the same checksum, as the next check shows.
    KT_CHECK_EQ(csum_copy_with_partial(hdr, out, 0), 0xffffffffu);
    KT_CHECK_EQ(fold(csum_copy_with_partial(hdr, out, 20)), 0xb861);
    KT_CHECK(same(out, hdr, 20));
}

// Whole lines from a line boundary: runs of eight lines and the lines
// left after them, and nothing outside the range.
KTEST(arch_string, zero_cache_lines_exact_range) {
    for (size_t off : {0u, 32u})
        for (size_t lines : {0u, 1u, 4u, 7u, 8u, 9u, 12u, 15u, 16u, 17u}) {
            fill_random(dst_buf, sizeof(dst_buf));
            for (size_t i = 0; i < sizeof(dst_buf); i++) ref_buf[i] = dst_buf[i];
            // With 32-byte lines the longest run ends at 32 + 17 * 32 = 576, leaving bytes after
            // it to prove nothing more was cleared.
            for (size_t i = 0; i < lines * L1_CACHE_BYTES; i++) ref_buf[off + i] = 0;
            zero_cache_lines(dst_buf + off, lines * L1_CACHE_BYTES);
            KT_CHECK(same(dst_buf, ref_buf, sizeof(dst_buf)));
        }
}
