// The raw user copy and clear at their edges: every alignment of source
// and destination, lengths 0-300, faults at every byte before an unmapped
// page, canaries around the destination, and destinations that must never
// see dcbz (memory outside the linear map, uncached memory).
#include <asm/mmu.h>
#include <asm/uaccess.h>
#include <orvex/ktest.h>
#include <orvex/mm_area.h>
#include <orvex/uaccess.h>
#include <orvex/string.h>
#include "log_watch.h"
#include "user_program.h"

namespace {

constexpr unsigned kPage = 4096, kMaxLen = 300, kGuard = 64;
// Pages of the tests' own, each followed by an unmapped page.
constexpr unsigned long kSrcVa = 0xfd000000, kDstVa = 0xfd002000, kUncachedVa = 0xfd004000;

alignas(4096) u8 src_page[kPage];
alignas(4096) u8 dst_page[kPage];
alignas(4096) u8 io_page[kPage];
// A destination in the linear map: guard, 32 alignments, the copy, guard.
alignas(32) u8 lin_buf[kGuard + 32 + kMaxLen + kGuard];
alignas(32) u8 lin_src[32 + kMaxLen];

// Source bytes never have the top bit set; canary bytes always do, and
// are never 0 (what a stray dcbz leaves).
inline u8 src_byte(unsigned i) { return (u8)(1 + (i * 7) % 127); }
inline u8 canary(unsigned i) { return (u8)(0x80 | ((i * 5 + 3) & 0x7f)); }

void fill_src(u8* p, unsigned n) {
    for (unsigned i = 0; i < n; i++) p[i] = src_byte(i);
}
void fill_canary(u8* p, unsigned n) {
    for (unsigned i = 0; i < n; i++) p[i] = canary(i);
}
struct mapped_pages {
    bool ok;
    mapped_pages() {
        ok = kernel_page_map(kSrcVa, __pa(src_page), _PAGE_KERNEL) == 0 &&
             kernel_page_map(kDstVa, __pa(dst_page), _PAGE_KERNEL) == 0;
    }
    ~mapped_pages() {
        kernel_page_unmap(kSrcVa);
        kernel_page_unmap(kDstVa);
    }
};

// What a line of dcbz could reach: the canary checked around a copy.
constexpr unsigned kNear = 40;

// Canary around [at, at + n) of buf, a copy into it, and its judgement:
// the first bytes up to the fault are the source's (from src_start), all
// others are still canary.
bool copy_judged(u8* buf, unsigned at, const u8* src, unsigned n, unsigned long expect_left, unsigned src_start) {
    unsigned lo = at - kNear, hi = at + n + kNear;
    fill_canary(buf + lo, hi - lo);
    unsigned long left = user_copy_raw(buf + at, src, n);
    if (left != expect_left) return false;
    unsigned copied = n - (unsigned)left;
    for (unsigned i = lo; i < hi; i++) {
        u8 want = (i >= at && i < at + copied) ? src_byte(src_start + i - at) : canary(i - lo);
        if (buf[i] != want) return false;
    }
    return true;
}

// For a copy of n bytes, the fault positions (bytes before the unmapped
// page) tried: the first and last line's edges and the middle, and for
// the dense lengths every byte of the first three lines and last line.
bool dense_length(unsigned n) { return n == 96 || n == 161 || n == 300; }
bool fault_position(unsigned before, unsigned n) {
    if (dense_length(n)) return before <= 100 || before + 40 >= n;
    return before <= 4 || (before >= 31 && before <= 33) || before == n / 2 || before + 4 >= n ||
           (before + 33 >= n && before + 31 <= n);
}
// The alignments tried with each: a few fixed ones and one that turns
// with the case (all 32 for the dense lengths).
bool alignment_tried(unsigned a, unsigned before, unsigned n) {
    return dense_length(n) || a == 0 || a == 1 || a == 3 || a == (n * 7 + before * 3) % 32;
}

}  // namespace

// No fault, into the linear map: every pair of alignments for the lengths
// at the routine's stage edges, and for every length 0-300 the source
// alignments that matter beside each destination's (the four word offsets
// and one that turns).
KTEST(user_copy, all_alignments_and_lengths) {
    fill_src(lin_src, sizeof lin_src);
    static const unsigned edges[] = {0, 1, 2, 3, 4, 5, 7, 8, 31, 32, 33, 35, 63, 64, 65, 95, 96, 159, 160, 161, 192, 300};
    unsigned bad = 0;
    auto one = [&](unsigned sa, unsigned da, unsigned n) {
        if (!copy_judged(lin_buf, kGuard + da, lin_src + sa, n, 0, sa) && !bad++)
            ktest_diag("sa %u da %u n %u", sa, da, n);
    };
    for (unsigned sa = 0; sa < 32; sa++)
        for (unsigned da = 0; da < 32; da++)
            for (unsigned n : edges) one(sa, da, n);
    for (unsigned da = 0; da < 32; da++)
        for (unsigned n = 0; n <= kMaxLen; n++) {
            for (unsigned k = 0; k < 4; k++) one((da + k) % 32, da, n);
            one((da * 7 + n * 5) % 32, da, n);
        }
    KT_CHECK_EQ(bad, 0u);
}

// A source whose bytes end at an unmapped page, copied into the linear map
// (where the lines go through dcbz) and into a page outside it (as into
// user memory): exactly the mapped bytes arrive, every other destination
// byte stays as it was.
KTEST(user_copy, source_fault_leaves_the_rest) {
    mapped_pages m;
    KT_ASSERT(m.ok);
    fill_src(src_page, kPage);
    const u8* src_end = (const u8*)(kSrcVa + kPage);
    unsigned bad = 0, cases = 0;
    for (int into_linear = 1; into_linear >= 0; into_linear--) {
        u8* buf = into_linear ? lin_buf : (u8*)(kDstVa + kPage - sizeof lin_buf);
        for (unsigned n = 0; n <= kMaxLen; n++)
            for (unsigned before = 0; before <= n; before++) {
                if (!fault_position(before, n)) continue;
                for (unsigned da = 0; da < 32; da++) {
                    if (!alignment_tried(da, before, n)) continue;
                    cases++;
                    if (!copy_judged(buf, kGuard + da, src_end - before, n, n - before, kPage - before) && !bad++)
                        ktest_diag("%s da %u n %u before %u", into_linear ? "linear" : "mapped", da, n, before);
                }
            }
    }
    ktest_diag("%u cases", cases);
    KT_CHECK_EQ(bad, 0u);
}

// A destination that ends at an unmapped page: the count is exact, the
// bytes before the hole arrive and nothing before the destination changes.
KTEST(user_copy, destination_fault_is_exact) {
    mapped_pages m;
    KT_ASSERT(m.ok);
    fill_src(lin_src, sizeof lin_src);
    u8* page = (u8*)kDstVa;
    unsigned bad = 0;
    for (unsigned n = 0; n <= kMaxLen; n++)
        for (unsigned before = 0; before <= n; before++) {
            if (!fault_position(before, n)) continue;
            for (unsigned sa = 0; sa < 32; sa++) {
                if (!alignment_tried(sa, before, n)) continue;
                unsigned at = kPage - before, lo = at - kNear;
                fill_canary(page + lo, kNear + before);
                unsigned long left = user_copy_raw(page + at, lin_src + sa, n);
                bool ok = left == n - before;
                for (unsigned i = 0; i < kNear + before && ok; i++)
                    ok = page[lo + i] == (i < kNear ? canary(i) : src_byte(sa + i - kNear));
                if (!ok && !bad++) ktest_diag("sa %u n %u before %u: left %lu", sa, n, before, left);
            }
        }
    KT_CHECK_EQ(bad, 0u);
}

// Clearing up to an unmapped page: an exact count, and the bytes before
// the destination untouched.
KTEST(user_copy, clear_fault_is_exact) {
    mapped_pages m;
    KT_ASSERT(m.ok);
    u8* page = (u8*)kDstVa;
    unsigned bad = 0;
    for (unsigned n = 0; n <= kMaxLen; n++)
        for (unsigned before = 0; before <= n; before++) {
            if (!fault_position(before, n)) continue;
            unsigned at = kPage - before, lo = at - kNear;
            fill_canary(page + lo, kNear + before);
            unsigned long left = __arch_clear_user(page + at, n);
            bool ok = left == n - before;
            for (unsigned i = 0; i < kNear + before && ok; i++)
                ok = page[lo + i] == (i >= kNear && left != n ? 0 : canary(i));
            if (!ok && !bad++) ktest_diag("n %u before %u: left %lu", n, before, left);
        }
    KT_CHECK_EQ(bad, 0u);
}

// Uncached memory (screen and device memory are mapped so) takes copies
// and clears of whole pages without dcbz: no alignment fix-up, no warning.
KTEST(user_copy, uncached_destination) {
    fill_src(lin_src, sizeof lin_src);
    flush_dcache_range((unsigned long)io_page, (unsigned long)io_page + kPage);
    KT_ASSERT(kernel_page_map(kUncachedVa, __pa(io_page), _PAGE_KERNEL_NCG) == 0);
    ktest_log::log_watch log;
    u8* io = (u8*)kUncachedVa;
    static const struct {
        unsigned at, sa, n;
    } cases[] = {{0, 0, 4096}, {0, 4, 4096}, {0, 1, 300}, {32, 0, 256}, {5, 3, 300}, {64, 0, 64}, {4000, 0, 96}};
    for (auto& c : cases) {
        unsigned n = c.n;
        static u8 big[4096];
        for (unsigned i = 0; i < n; i++) big[i] = src_byte(c.sa + i);
        for (unsigned i = 0; i < kPage; i++) io[i] = canary(i);
        KT_CHECK_EQ(user_copy_raw(io + c.at, big, n), 0ul);
        bool ok = true;
        for (unsigned i = 0; i < kPage && ok; i++)
            ok = io[i] == (i >= c.at && i < c.at + n ? big[i - c.at] : canary(i));
        KT_CHECK(ok);
        KT_CHECK_EQ(__arch_clear_user(io + c.at, n), 0ul);
        for (unsigned i = 0; i < kPage && ok; i++) ok = io[i] == (i >= c.at && i < c.at + n ? 0 : canary(i));
        KT_CHECK(ok);
    }
    KT_CHECK_EQ(log.count("dcbz"), 0);
    kernel_page_unmap(kUncachedVa);
}

// A kernel dcbz that reaches uncached memory all the same is emulated: the
// line is cleared, once reported, and the machine goes on.
KTEST(user_copy, kernel_dcbz_on_uncached_is_emulated) {
    flush_dcache_range((unsigned long)io_page, (unsigned long)io_page + kPage);
    KT_ASSERT(kernel_page_map(kUncachedVa, __pa(io_page), _PAGE_KERNEL_NCG) == 0);
    ktest_log::log_watch log;
    u8* io = (u8*)kUncachedVa;
    for (unsigned i = 0; i < 128; i++) io[i] = canary(i);
    __asm__ __volatile__("dcbz 0, %0" ::"r"(io + 32 + 5) : "memory");
    bool ok = true;
    for (unsigned i = 0; i < 128; i++) ok = ok && io[i] == (i >= 32 && i < 64 ? 0 : canary(i));
    KT_CHECK(ok);
    KT_CHECK_EQ(log.count("dcbz on uncached memory at fd004025"), 1);
    kernel_page_unmap(kUncachedVa);
}

// The checked copy from user memory at the user limit: a range that runs
// past the limit copies what lies below it and stops there, the rest of
// the buffer zeroed; a source at or above the limit copies nothing.
KTEST(user_copy, checked_copy_stops_at_the_user_limit) {
    ktest_user::own_address_space space;
    KT_ASSERT(space.mm());
    const unsigned long top = TASK_SIZE - PAGE_SIZE;
    KT_ASSERT(vm_map_user_range(nullptr, top, PAGE_SIZE, 3, 0x32, 0) == top);
    u8 pattern[16];
    for (unsigned i = 0; i < sizeof pattern; i++) pattern[i] = src_byte(i);
    KT_ASSERT(copy_to_user(user_ptr_from_addr<void>(TASK_SIZE - 16), pattern, 16) == 0);
    const struct {
        unsigned long from;
        unsigned long n;
        unsigned long left;  // bytes not copied
    } cases[] = {{TASK_SIZE - 16, 16, 0}, {TASK_SIZE - 8, 16, 8}, {TASK_SIZE - 1, 300, 299},
                 {TASK_SIZE, 16, 16},     {0xfffffff0, 16, 16}};
    for (const auto& c : cases) {
        u8 buf[300];
        memset(buf, 0xee, sizeof buf);
        unsigned long left = _copy_from_user(buf, (const void*)c.from, c.n);
        unsigned long copied = c.n - c.left;
        bool ok = left == c.left && (!copied || !memcmp(buf, pattern + (c.from - (TASK_SIZE - 16)), copied));
        for (unsigned long i = copied; i < c.n; i++) ok = ok && buf[i] == 0;
        if (!ok) ktest_diag("from %#lx n %lu: %lu left", c.from, c.n, left);
        KT_CHECK(ok);
    }
}
