// Scatterlists over fake page frames: chunked tables and their failure
// path, page-run merging, whole-page lists, copies through the mapping
// iterator against a linear model, extraction from I/O iterators, and the
// big-integer export into a list.
#include <orvex/errno.h>
#include <orvex/mm.h>
#include <orvex/mpi.h>
#include <orvex/sched.h>
#include <orvex/uio.h>
#include <orvex/utility.h>

#define KERNEL_SHIMS_IMPL
#include "../kernel_shims.h"

// The list code built into this program, so that its page mapping uses the
// fake physical memory below.
#include "../../../lib/scatterlist.cpp"

// Runs the list code on 64 fake page frames: frames holds the bytes, page_records the matching
// page structures, and the allocator below hands out runs and counts them in frames_in_use.
// Because mem_map and mm_test_page_offset lead into these arrays, tests can name a page by index
// and look at its bytes directly. All of this state is shared, so each test calls setup_frames
// before anything else. Leaks show up as a nonzero frame count or a changed shim::live_objects.
constexpr int kFrames = 64;
// Page alignment makes the low 12 bits of an address equal to its offset in the frame, which the
// offset checks for kernel addresses depend on.
alignas(4096) static char frames[kFrames * 4096];
static page page_records[kFrames];
page* mem_map = page_records;
unsigned long mm_test_page_offset;

namespace {
bool frame_used[kFrames];
int frames_in_use;
// Failure injection for pages: -1 is off, 0 fails each call, and a positive n lets n calls through
// before failing. It is separate from shim::fail_after, which covers kmalloc.
int page_fail_after = -1;

void setup_frames() {
    // Has to be set before any conversion between a page and its address, since that mapping
    // starts from this value.
    mm_test_page_offset = (unsigned long)frames;
    memset(page_records, 0, sizeof(page_records));
    memset(frame_used, 0, sizeof(frame_used));
    frames_in_use = 0;
    page_fail_after = -1;
    shim::install_task();
}
}  // namespace

// The page allocator over the fake frames: aligned runs of 1 << order.
page* __alloc_pages_noprof(gfp_t, unsigned int order, int, nodemask_t*) {
    if (page_fail_after == 0) return nullptr;
    // The count drops before the search, so a call that finds no free run uses up one step as
    // well.
    if (page_fail_after > 0) --page_fail_after;
    int n = 1 << order;
    // First fit in steps of n, which keeps each run aligned to its own size: order 1 tries frames
    // 0, 2, 4 and so on.
    for (int f = 0; f + n <= kFrames; f += n) {
        bool free = true;
        for (int k = 0; k < n; ++k) free &= !frame_used[f + k];
        if (!free) continue;
        for (int k = 0; k < n; ++k) frame_used[f + k] = true;
        frames_in_use += n;
        return &page_records[f];
    }
    return nullptr;
}
void __free_pages(page* p, unsigned int order) {
    int f = (int)(p - page_records);
    for (int k = 0; k < (1 << order); ++k) {
        // Catches a double free, or a free with a larger order than the allocation had.
        CHECK(frame_used[f + k]);
        frame_used[f + k] = false;
    }
    frames_in_use -= 1 << order;
}
unsigned long get_free_pages_noprof(gfp_t gfp, unsigned int order) {
    page* p = __alloc_pages_noprof(gfp, order, -1, nullptr);
    return p ? (unsigned long)page_address(p) : 0;
}
void free_pages(unsigned long addr, unsigned int order) { __free_pages(virt_to_page((void*)addr), order); }

long user_pages_get_fast(unsigned long start, int nr, unsigned int, page** pages) {
    // Maps a user address to a frame by its page number modulo 64, so 0x10000000 lands on frame 0.
    // Consecutive user pages give consecutive frames, wrapping after the last. No reference is
    // taken and the call cannot fail.
    for (int k = 0; k < nr; k++) pages[k] = &page_records[((start >> 12) + k) % kFrames];
    return nr;
}
long user_pages_pin_fast(unsigned long start, int nr, unsigned int flags, page** pages) {
    return user_pages_get_fast(start, nr, flags, pages);
}
int unpinned;
void unpin_user_page(page*) { ++unpinned; }
void* __kvmalloc_node_noprof(size_t size, unsigned long, gfp_t gfp, int) { return __kmalloc_noprof(size, gfp); }
void kvfree(const void* p) { kfree(p); }
// Start equals end, so the vmalloc area is empty and kernel addresses are treated as directly
// mapped.
unsigned long vmalloc_area_start = 0xd0000000ul, vmalloc_area_end = 0xd0000000ul;
page* vmalloc_to_page(const void*) { return nullptr; }
extern "C" unsigned long __arch_clear_user(void* addr, unsigned long n) {
    memset(addr, 0, n);
    // The return value is the number of bytes left uncleared, so 0 means success.
    return 0;
}
size_t user_range_prefault_readable(const char*, size_t) { return 0; }
size_t user_range_prefault_writable(char*, size_t) { return 0; }

TEST(sg, table_chunks) {
    setup_frames();
    scatterlist_table t;
    // A table without entries is refused rather than left empty.
    CHECK_EQ(sg_table_alloc(&t, 0, GFP_KERNEL), -EINVAL);
    CHECK_EQ(sg_table_alloc(&t, 204, GFP_KERNEL), 0);
    CHECK_EQ(frames_in_use, 1);  // one whole page
    CHECK(sg_is_last(&t.sgl[203]));
    CHECK_EQ(sg_nents(t.sgl), 204);
    CHECK(sg_last(t.sgl, 204) == &t.sgl[203]);
    sg_table_free(&t);
    CHECK_EQ(frames_in_use, 0);
    CHECK(t.sgl == nullptr);

    // Baseline for small chunks, which come from kmalloc; full chunks are counted in
    // frames_in_use.
    long live = shim::live_objects;
    CHECK_EQ(sg_table_alloc(&t, 205, GFP_KERNEL), 0);
    CHECK_EQ(t.orig_nents, 205u);
    // One entry more than a page holds turns slot 203 into the chain link. The first chunk then
    // carries 203 entries and the second the other two: 203 + 2 = 205.
    CHECK(sg_is_chain(&t.sgl[203]));
    CHECK(!sg_is_last(&t.sgl[202]));
    scatterlist* second = sg_chain_ptr(&t.sgl[203]);
    CHECK(sg_is_last(&second[1]));
    CHECK_EQ(sg_nents(t.sgl), 205);
    // Stepping on from the last data entry jumps over the link, straight to the second chunk.
    CHECK(sg_entry_next(&t.sgl[202]) == second);
    CHECK(sg_last(t.sgl, 205) == &second[1]);
    CHECK_EQ(shim::live_objects, live + 1);  // the 2-entry chunk from kmalloc
    sg_table_free(&t);
    CHECK_EQ(shim::live_objects, live);
    CHECK_EQ(frames_in_use, 0);

    // The second chunk fails: counts of 204 so that the page chunk is freed.
    shim::fail_after = 0;
    // The first chunk is a full page from the page allocator, so the kmalloc failure hits the
    // second. Calling the inner function leaves the partial table in place, and the caller has to
    // free it.
    CHECK_EQ(__sg_table_alloc(&t, 300, SG_MAX_SINGLE_ALLOC, nullptr, 0, GFP_KERNEL, sg_kmalloc), -ENOMEM);
    shim::fail_after = -1;
    CHECK_EQ(t.orig_nents, 204u);
    CHECK_EQ(t.nents, 204u);
    sg_table_free(&t);
    CHECK_EQ(frames_in_use, 0);
    CHECK_EQ(shim::live_objects, live);
    // Through the public call the partial table is freed at once.
    shim::fail_after = 0;
    CHECK_EQ(sg_table_alloc(&t, 300, GFP_KERNEL), -ENOMEM);
    shim::fail_after = -1;
    CHECK_EQ(frames_in_use, 0);
}

TEST(sg, lengths_and_whole_page_lists) {
    setup_frames();
    unsigned int n = 0;
    scatterlist* l = sgl_alloc(10000, GFP_KERNEL, &n);
    CHECK(l != nullptr);
    CHECK_EQ(n, 3u);
    // 10000 bytes are two full pages and 10000 - 8192 = 1808 in the third.
    CHECK(l[0].length == 4096 && l[1].length == 4096 && l[2].length == 1808);
    CHECK(sg_is_last(&l[2]));
    CHECK_EQ(sg_nents_for_len(l, 0), 0);
    CHECK_EQ(sg_nents_for_len(l, 4096), 1);
    // One byte past the first page already needs the second entry.
    CHECK_EQ(sg_nents_for_len(l, 4097), 2);
    CHECK_EQ(sg_nents_for_len(l, 10000), 3);
    // A length beyond the end of the list is an error, not a smaller count.
    CHECK_EQ(sg_nents_for_len(l, 10001), -EINVAL);
    CHECK_EQ(frames_in_use, 3);
    sgl_free(l);
    CHECK_EQ(frames_in_use, 0);
    // Blocks of order 1 hold 8192 bytes, so the one extra byte costs a fourth block: 4 blocks, 8
    // frames. The returned count leaves out the spare entry that sg_nents sees below.
    l = sgl_alloc_pages(3 * 8192 + 1, 1, true, GFP_KERNEL, &n);
    CHECK(l && n == 4);
    CHECK_EQ(frames_in_use, 8);
    CHECK_EQ(sg_nents(l), 5);  // the chainable spare
    // The order must match the allocation, or the wrong number of frames is released.
    sgl_free_pages(l, 1);
    CHECK_EQ(frames_in_use, 0);
    // A block failing part way frees what was taken.
    page_fail_after = 2;
    CHECK(sgl_alloc(5 * 4096, GFP_KERNEL, &n) == nullptr);
    CHECK_EQ(frames_in_use, 0);
    CHECK(sgl_alloc(0x100000000ull, GFP_KERNEL, &n) == nullptr);
}

TEST(sg, copies_match_a_linear_model) {
    setup_frames();
    // Six pieces across two chained arrays, with offsets inside and beyond
    // the first page and lengths that cross page ends.
    scatterlist first[4], rest[3];
    sg_init_table(first, 4);
    sg_init_table(rest, 3);
    struct piece { int frame; unsigned offset, length; };
    // Each piece is frame, offset, length. The second has one byte on each side of a page end, and
    // the third starts at 5000, which is byte 904 of frame 7. No two pieces overlap, so each can
    // be compared on its own later.
    const piece pieces[] = {{0, 100, 5000}, {4, 4095, 2}, {6, 5000, 3000}, {10, 0, 4096}, {12, 7, 9},
                            {14, 0, 12000}};
    scatterlist* slots[] = {&first[0], &first[1], &first[2], &rest[0], &rest[1], &rest[2]};
    size_t total = 0;
    for (int i = 0; i < 6; ++i) {
        sg_set_page(slots[i], &page_records[pieces[i].frame], pieces[i].length, pieces[i].offset);
        total += pieces[i].length;
    }
    // The link takes the last slot of first, which is why the slots above use just three of its
    // four entries.
    sg_chain(first, 4, rest);
    CHECK_EQ(sg_nents(first), 6);
    // Static because 120000 bytes are too much for a stack. The pieces add up to 24107 bytes, so
    // the largest skip still points inside model.
    static char model[40000], out[40000], in[40000];
    test_srandom(3);
    for (size_t i = 0; i < total; ++i) in[i] = (char)test_random();
    CHECK_EQ(sg_copy_from_buffer(first, 6, in, total), total);
    // The bytes landed where the pieces say.
    size_t pos = 0;
    bool placed = true;
    for (const piece& p : pieces) {
        // Frames lie next to each other in memory, so a piece that crosses pages can be compared
        // in one go.
        placed &= !memcmp(frames + p.frame * 4096 + p.offset, in + pos, p.length);
        pos += p.length;
    }
    CHECK(placed);
    memcpy(model, in, total);
    for (int round = 0; round < 200; ++round) {
        size_t skip = test_random() % (total + 100), len = test_random() % 9000;
        // A copy stops at the end of the list. With 24107 bytes in total, skip 24000 and len 500
        // must give 107, and a skip at or past the end gives 0.
        size_t expect = skip >= total ? 0 : (len < total - skip ? len : total - skip);
        memset(out, 0, sizeof(out));
        size_t got = sg_pcopy_to_buffer(first, 6, out, len, (long)skip);
        if (got != expect || memcmp(out, model + skip, expect)) {
            tap_diag("skip %u len %u: got %u", (unsigned)skip, (unsigned)len, (unsigned)got);
            CHECK(false);
            // Stops at the first mismatch, since later rounds would repeat it.
            break;
        }
        // Writes at random places keep the model in step.
        size_t wskip = test_random() % total, wlen = test_random() % 3000;
        for (size_t k = 0; k < wlen; ++k) in[k] = (char)test_random();
        size_t wrote = sg_pcopy_from_buffer(first, 6, in, wlen, (long)wskip);
        CHECK_EQ(wrote, wlen < total - wskip ? wlen : total - wskip);
        // Copies the count really written, so a write cut off at the end of the list changes the
        // model by the same amount.
        memcpy(model + wskip, in, wrote);
    }
    CHECK_EQ(sg_pcopy_to_buffer(first, 6, out, 10, (long)total + 1), 0u);
    CHECK_EQ(shim::task_record[0], 0);  // the mapping iterator left preemption as it found it
}

TEST(sg, miter_flags_and_cache_flag) {
    setup_frames();
    scatterlist sg[1];
    sg_init_table(sg, 1);
    sg_set_page(sg, &page_records[3], 4096, 0);
    page_records[3].flags |= 1ul << PG_arch_1;
    sg_miter_state m;
    int warnings = shim::warnings;
    // With no direction flag the iterator warns once but still walks the list.
    sg_miter_start(&m, sg, 1, 0);
    CHECK_EQ(shim::warnings, warnings + 1);
    CHECK(sg_miter_next(&m));
    CHECK_EQ(m.length, 4096u);
    CHECK(!sg_miter_next(&m));
    sg_miter_stop(&m);
    CHECK(page_records[3].flags & (1ul << PG_arch_1));  // only writes clear it
    sg_miter_start(&m, sg, 1, SG_MITER_TO_SG | SG_MITER_ATOMIC);
    CHECK(sg_miter_next(&m));
    // Atomic mode holds preemption off while a page is mapped; the stop below must undo it.
    CHECK_EQ(shim::task_record[0], 1);
    // Reporting fewer bytes than offered makes the next step resume inside the page: 4096 - 100 =
    // 3996 bytes remain.
    m.consumed = 100;
    CHECK(sg_miter_next(&m));  // the rest of the same page
    CHECK_EQ(m.length, 3996u);
    sg_miter_stop(&m);
    CHECK_EQ(shim::task_record[0], 0);
    CHECK(!(page_records[3].flags & (1ul << PG_arch_1)));
}

TEST(sg, pages_merge_into_segments) {
    setup_frames();
    page* pages[8] = {&page_records[1], &page_records[2], &page_records[3], &page_records[7],
                      &page_records[8], &page_records[20], &page_records[21], &page_records[22]};
    scatterlist_table t;
    // The size is 200 short of eight pages: 100 bytes are skipped at the front of the first page,
    // and the last page ends 100 bytes early.
    CHECK_EQ(sg_table_from_pages_segment(&t, pages, 8, 100, 8 * 4096 - 200, 8192, GFP_KERNEL), 0);
    // Runs 1-3, 7-8, 20-22 with at most two pages per entry.
    const unsigned expect_frames[] = {1, 3, 7, 20, 22};
    // The first entry spans frames 1 and 2 less the offset. Frame 3 adjoins them but would pass
    // the 8192 limit, so it gets its own entry; 20 to 22 split in the same way.
    const unsigned expect_len[] = {8192 - 100, 4096, 8192, 8192, 4096 - 100};
    CHECK_EQ(t.orig_nents, 5u);
    scatterlist* sg;
    unsigned i;
    bool ok = true;
    for_each_sg(t.sgl, sg, t.orig_nents, i) {
        ok &= sg_page(sg) == &page_records[expect_frames[i]] && sg->length == expect_len[i];
        ok &= sg->offset == (i == 0 ? 100u : 0u);
    }
    CHECK(ok);
    CHECK(sg_is_last(sg_last(t.sgl, t.orig_nents)));
    sg_table_free(&t);
    int warnings = shim::warnings;
    // A segment limit smaller than a page cannot hold even one page and is refused with a warning.
    CHECK_EQ(sg_table_from_pages_segment(&t, pages, 8, 0, 4096, 100, GFP_KERNEL), -EINVAL);
    CHECK_EQ(shim::warnings, warnings + 1);

    // Appends: contiguous pages grow the last entry.
    scatterlist_append_table a = {};
    page* run1[2] = {&page_records[30], &page_records[31]};
    page* run2[2] = {&page_records[32], &page_records[40]};
    // The argument before the flags says how many pages are still to come: two after this call,
    // none after the next.
    CHECK_EQ(sg_append_table_add_pages(&a, run1, 2, 0, 8192, 1 << 20, 2, GFP_KERNEL), 0);
    CHECK_EQ(sg_append_table_add_pages(&a, run2, 2, 0, 8192, 1 << 20, 0, GFP_KERNEL), 0);
    CHECK_EQ(a.sgt.nents, 2u);
    // Frame 32 follows 31, so it extends entry 0 to three pages. Frame 40 is not adjacent and
    // opens entry 1.
    CHECK_EQ(a.sgt.sgl[0].length, 3u * 4096);
    CHECK(sg_page(&a.sgt.sgl[1]) == &page_records[40] && sg_is_last(&a.sgt.sgl[1]));
    // Appended data must begin at the start of a page, so an offset of 5 is refused.
    CHECK_EQ(sg_append_table_add_pages(&a, run2, 2, 5, 8192, 1 << 20, 0, GFP_KERNEL), -EINVAL);
    sg_append_table_free(&a);
    // An entry whose data ends inside its page takes no more pages: the
    // bytes after its end are not part of the data.
    scatterlist_append_table b = {};
    page* one[1] = {&page_records[33]};
    CHECK_EQ(sg_append_table_add_pages(&b, one, 1, 0, 100, 1 << 20, 1, GFP_KERNEL), 0);
    CHECK_EQ(sg_append_table_add_pages(&b, one, 1, 0, 4096, 1 << 20, 0, GFP_KERNEL), 0);
    CHECK_EQ(b.sgt.nents, 2u);
    CHECK_EQ(b.sgt.sgl[0].length, 100u);
    sg_append_table_free(&b);
}

TEST(sg, extract_from_iterators) {
    setup_frames();
    scatterlist sgl[8];
    sg_init_table(sgl, 8);
    scatterlist_table t = {sgl, 0, 0};
    bio_vec bv[2] = {{&page_records[5], 300, 10}, {&page_records[9], 4096, 0}};
    iov_iter it;
    iov_iter_bvec(&it, ITER_SOURCE, bv, 2, 4396);
    iov_iter_advance(&it, 100);
    // The advance skipped 100 of the first 300 bytes. What remains there is 200 bytes at offset 10
    // + 100 = 110, and the other 800 come from frame 9.
    CHECK_EQ(extract_iter_to_sg(&it, 1000, &t, 8, 0), 1000);
    CHECK_EQ(t.nents, 2u);
    CHECK(sg_page(&sgl[0]) == &page_records[5] && sgl[0].offset == 110 && sgl[0].length == 200);
    CHECK(sg_page(&sgl[1]) == &page_records[9] && sgl[1].length == 800);
    CHECK_EQ(it.count, 4396u - 1100);

    kvec kv = {frames + 2 * 4096 + 4000, 5000};
    iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, 5000);
    // Extraction adds after the entries already counted, so the count is reset to reuse the array.
    t.nents = 0;
    CHECK_EQ(extract_iter_to_sg(&it, 5000, &t, 8, 0), 5000);
    // Starting at byte 4000 of frame 2, the 5000 bytes split into 96 + 4096 + 808.
    CHECK_EQ(t.nents, 3u);
    CHECK(sg_page(&sgl[0]) == &page_records[2] && sgl[0].offset == 4000 && sgl[0].length == 96);
    CHECK(sg_page(&sgl[2]) == &page_records[4] && sgl[2].length == 808);

    // User memory: one pinned page per entry, offset only on the first.
    static char ubuf_area[1];
    (void)ubuf_area;
    t.nents = 0;
    // Not an address in this program. It goes through the fake page lookup above, and the checks
    // look at offsets and lengths alone.
    iovec uv = {(void*)(0x10000000ul + 4000), 6000};
    iov_iter_init(&it, ITER_SOURCE, &uv, 1, 6000);
    CHECK_EQ(extract_iter_to_sg(&it, 6000, &t, 4, 0), 6000);
    CHECK_EQ(t.nents, 3u);
    CHECK(sgl[0].offset == 4000 && sgl[0].length == 96 && sgl[1].offset == 0 && sgl[1].length == 4096);

    CHECK_EQ(extract_iter_to_sg(&it, 0, &t, 4, 0), 0);
    iov_iter_discard(&it, ITER_DEST, 100);
    int warnings = shim::warnings;
    // A discard iterator has no memory behind it, so there are no pages to list.
    CHECK_EQ(extract_iter_to_sg(&it, 100, &t, 4, 0), -EIO);
    CHECK(strstr(shim::last_printk, "extract_iter_to_sg(6) unsupported") != nullptr);
    CHECK_EQ(shim::warnings, warnings + 1);
}

TEST(sg, big_integer_export) {
    setup_frames();
    const u8 bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};  // three limbs
    MPI a = mpi_from_bytes(bytes, sizeof(bytes));
    scatterlist sg[2];
    sg_init_table(sg, 2);
    // The first entry crosses a page end: two bytes in frame 50 and three in frame 51.
    sg_set_page(&sg[0], &page_records[50], 5, 4094);
    sg_set_page(&sg[1], &page_records[52], 100, 0);
    int sign = -1;
    // Room is judged by whole limbs: three limbs of 4 bytes need 12, so 11 is too small although
    // the value has nine bytes. The sign is stored even so.
    CHECK_EQ(mpi_to_sgl(a, sg, 11, &sign), -EOVERFLOW);
    CHECK_EQ(sign, 0);
    // The list has room for 5 + 100 = 105 bytes, fewer than the 200 asked for.
    CHECK_EQ(mpi_to_sgl(a, sg, 200, nullptr), -EINVAL);
    memset(frames + 50 * 4096, 0xee, 3 * 4096);
    CHECK_EQ(mpi_to_sgl(a, sg, 16, nullptr), 0);
    u8 out[16];
    CHECK_EQ(sg_copy_to_buffer(sg, 2, out, 16), 16u);
    // Big-endian, with seven zero bytes in front to fill the 16.
    const u8 expect[16] = {0, 0, 0, 0, 0, 0, 0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
    CHECK(!memcmp(out, expect, 16));
    // Of the 16 bytes, 5 go to the first entry and 11 to the second, so byte 11 of frame 52 must
    // keep its fill value.
    CHECK_EQ((u8)frames[52 * 4096 + 11], 0xee);
    MPI b = mpi_from_sgl(sg, 16);
    CHECK(b && mpi_compare(a, b) == 0);
    mpi_release(a);
    mpi_release(b);
}
