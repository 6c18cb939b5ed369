// I/O iterators over user buffers, user and kernel vectors and discards.
#include <orvex/errno.h>
#include <orvex/sched.h>
#include <orvex/uaccess.h>
#include <orvex/uio.h>

#define KERNEL_SHIMS_IMPL
#include "../kernel_shims.h"

// "User" bytes fault in the 64 bytes from shim::fault_from.
static void fault_window_set(unsigned long from) {
    shim::fault_from = from;
    shim::fault_to = from == ~0ul ? ~0ul : from + 64;
}
extern "C" unsigned long __arch_clear_user(void* addr, unsigned long n) {
    memset(addr, 0, n);
    return 0;
}
size_t user_range_prefault_readable(const char* p, size_t n) {
    unsigned long a = (unsigned long)p;
    return a + n <= shim::fault_from ? 0 : (a >= shim::fault_from ? n : a + n - shim::fault_from);  // faults from shim::fault_from on
}
size_t user_range_prefault_writable(char* p, size_t n) { return user_range_prefault_readable(p, n); }

namespace {
char a[16], b[16], c[16];
void reset() {
    shim::install_task();
    fault_window_set(~0ul);
    memset(a, 'a', sizeof(a));
    memset(b, 'b', sizeof(b));
    memset(c, 'c', sizeof(c));
}
}  // namespace

TEST(iov_iter, kvec_copy_and_boundaries) {
    reset();
    kvec v[3] = {{a, 4}, {b, 0}, {c, 6}};
    iov_iter it;
    iov_iter_kvec(&it, ITER_DEST, v, 3, 10);
    CHECK_EQ(iov_iter_single_seg_count(&it), 4u);
    const char src[] = "0123456789XYZ";
    CHECK_EQ(_copy_to_iter(src, 13, &it), 10u);  // more than count: count bytes
    CHECK(!memcmp(a, "0123", 4) && !memcmp(c, "456789", 6));
    CHECK_EQ(it.count, 0u);
    CHECK_EQ(_copy_to_iter(src, 5, &it), 0u);
    // Advancing to an element boundary leaves offset 0 on the next element.
    iov_iter_kvec(&it, ITER_DEST, v, 3, 10);
    iov_iter_advance(&it, 4);  // the empty element is passed over too
    CHECK_EQ(it.iov_offset, 0u);
    CHECK(it.kvec == &v[2]);
    CHECK_EQ(it.nr_segs, 1ul);
    iov_iter_revert(&it, 4);
    CHECK(it.kvec == &v[0] && it.iov_offset == 0 && it.count == 10);
    iov_iter_advance(&it, 7);
    CHECK(it.kvec == &v[2] && it.iov_offset == 3 && it.count == 3);
    iov_iter_revert(&it, 5);
    CHECK(it.kvec == &v[0] && it.iov_offset == 2 && it.count == 8);
    int w = shim::warnings;
    iov_iter_revert(&it, MAX_RW_COUNT + 1u);
    CHECK_EQ(shim::warnings, w + 1);
    CHECK_EQ(it.count, 8u);
}

TEST(iov_iter, direction_is_checked) {
    reset();
    kvec v[1] = {{a, 16}};
    iov_iter it;
    iov_iter_kvec(&it, ITER_SOURCE, v, 1, 16);
    char buf[16];
    int w = shim::warnings;
    CHECK_EQ(_copy_to_iter(buf, 4, &it), 0u);  // a source is not written into
    _copy_to_iter(buf, 4, &it);
    CHECK_EQ(shim::warnings, w + 1);
    CHECK_EQ(_copy_from_iter(buf, 16, &it), 16u);
    CHECK(!memcmp(buf, "aaaaaaaaaaaaaaaa", 16));
}

TEST(iov_iter, user_fault_stops_exactly) {
    reset();
    static char user[64];
    memset(user, 'u', sizeof(user));
    iovec v[2] = {{user, 8}, {user + 32, 16}};
    iov_iter it;
    iov_iter_init(&it, ITER_DEST, v, 2, 24);
    fault_window_set((unsigned long)(user + 36));
    char src[24];
    memset(src, 'x', sizeof(src));
    CHECK_EQ(_copy_to_iter(src, 24, &it), 12u);  // 8 + 4 up to the fault
    CHECK(it.iov == &v[1] && it.iov_offset == 4 && it.count == 12);
    fault_window_set(~0ul);
    CHECK_EQ(_copy_to_iter(src, 24, &it), 12u);  // the retry resumes at the faulting byte
    CHECK_EQ(it.count, 0u);
    // Advancing an empty vector iterator changes nothing.
    const iovec* at = it.iov;
    iov_iter_advance(&it, 5);
    CHECK(it.iov == at);
}

TEST(iov_iter, ubuf_and_user_limit) {
    reset();
    static char user[32];
    iov_iter it;
    CHECK_EQ(import_ubuf(ITER_DEST, as_user_ptr<void>(user), 32, &it), 0);
    CHECK_EQ(it.nr_segs, 1ul);
    CHECK_EQ(import_ubuf(ITER_DEST, user_ptr_from_addr<void>(USER_ADDR_LIMIT - 4), 8, &it), -EFAULT);
    CHECK(it.ubuf == user);  // untouched
    CHECK_EQ(iov_iter_npages(&it, 16), 1 + (int)(((unsigned long)user % 4096 + 32) > 4096));
    CHECK_EQ(iov_iter_alignment(&it), ((unsigned long)user) | 32u);
    // A source range that runs past the user limit reads only what lies below it.
    iov_iter src;
    import_ubuf(ITER_SOURCE, as_user_ptr<void>(user), 32, &src);
    src.ubuf = (void*)(USER_ADDR_LIMIT - 8);  // pretend the buffer sits at the limit
    fault_window_set(USER_ADDR_LIMIT - 8);  // and cannot be read in this program
    char buf[32];
    CHECK_EQ(_copy_from_iter(buf, 32, &src), 0u);
}

TEST(iov_iter, discard_and_zero) {
    reset();
    iov_iter it;
    iov_iter_discard(&it, ITER_DEST, 100);
    char buf[150] = {};
    CHECK_EQ(_copy_to_iter(buf, 150, &it), 100u);
    CHECK_EQ(it.count, 0u);
    kvec v[2] = {{a, 3}, {b, 3}};
    iov_iter_kvec(&it, ITER_DEST, v, 2, 6);
    CHECK_EQ(iov_iter_zero(5, &it), 5u);
    CHECK(a[0] == 0 && a[2] == 0 && b[1] == 0 && b[2] == 'b');
}

TEST(iov_iter, queries_and_state) {
    reset();
    static char user[8192];
    iovec v[3] = {{user + 4090, 10}, {nullptr, 0}, {user + 5000, 4}};
    iov_iter it;
    iov_iter_init(&it, ITER_DEST, v, 3, 14);
    CHECK_EQ(iov_iter_single_seg_count(&it), 10u);
    unsigned long base = (unsigned long)user;
    CHECK_EQ(iov_iter_segment_gap_bits(&it), (base + 5000) | (base + 4100));
    iov_iter_state st;
    iov_iter_save_state(&it, &st);
    iov_iter_advance(&it, 12);
    iov_iter_state_restore(&it, &st);
    CHECK(it.iov == &v[0] && it.count == 14 && it.nr_segs == 3 && it.iov_offset == 0);
    // One element: the count, not the element length.
    iovec one[1] = {{user, 100}};
    iov_iter_init(&it, ITER_DEST, one, 1, 40);
    CHECK_EQ(iov_iter_single_seg_count(&it), 40u);
    fault_window_set(base + 20);
    CHECK_EQ(fault_in_iov_iter_readable(&it, 50), 30u);  // 10 beyond count + 20 not faulted in
    fault_window_set(~0ul);
    kvec k[1] = {{a, 4}};
    iov_iter_kvec(&it, ITER_DEST, k, 1, 4);
    int w = shim::warnings;
    CHECK_EQ(iov_iter_segment_gap_bits(&it), ~0ul);
    CHECK_EQ(shim::warnings, w + 1);
}

TEST(iov_iter, import_vectors) {
    reset();
    static char user[64];
    static iovec uvec[1025];
    iovec inline_vec[8];
    iovec* iov = inline_vec;
    iov_iter it;
    CHECK_EQ(import_iovec(ITER_DEST, as_user_ptr<const iovec>(uvec), 1025, 8, &iov, &it), -EINVAL);
    // Two huge elements: the second is cut so the total stays at the limit.
    uvec[0] = {user, MAX_RW_COUNT};
    uvec[1] = {user, MAX_RW_COUNT};
    iov = inline_vec;
    CHECK_EQ(import_iovec(ITER_DEST, as_user_ptr<const iovec>(uvec), 2, 8, &iov, &it), (ssize_t)MAX_RW_COUNT);
    CHECK(iov == nullptr);  // the inline array: nothing to free
    CHECK_EQ(inline_vec[1].iov_len, 0u);
    // More than the inline count allocates; a bad range fails and frees.
    for (int k = 0; k < 10; ++k) uvec[k] = {user + k, 3};
    iov = inline_vec;
    CHECK_EQ(import_iovec(ITER_SOURCE, as_user_ptr<const iovec>(uvec), 10, 8, &iov, &it), 30);
    CHECK(iov != nullptr && iov != inline_vec);
    kfree(iov);
    uvec[4].iov_base = (void*)(USER_ADDR_LIMIT - 1);
    iov = inline_vec;
    CHECK_EQ(import_iovec(ITER_SOURCE, as_user_ptr<const iovec>(uvec), 10, 8, &iov, &it), -EFAULT);
    CHECK(iov == nullptr);
    uvec[4] = {user, (size_t)-5};
    iov = inline_vec;
    CHECK_EQ(import_iovec(ITER_SOURCE, as_user_ptr<const iovec>(uvec), 10, 8, &iov, &it), -EINVAL);
    CHECK_EQ(shim::live_objects, 0);
    // One element goes the user-buffer way.
    uvec[0] = {user, 17};
    iov = inline_vec;
    CHECK_EQ(import_iovec(ITER_DEST, as_user_ptr<const iovec>(uvec), 1, 8, &iov, &it), 17);
    CHECK(iter_is_ubuf(&it) && iov == nullptr);
}

// Fake page frames: frame k is the k-th 4 KiB of `frames`; frames 2-3 form
// an order-1 folio.
#include <orvex/mm_types.h>

alignas(4096) static char frames[4 * 4096];
static page page_records[4];
page* mem_map = page_records;
unsigned long mm_test_page_offset;

namespace {
void setup_frames() {
    mm_test_page_offset = (unsigned long)frames;
    memset(page_records, 0, sizeof(page_records));
    page_records[2].flags = 1ul << PG_head;
    page_records[3].flags = 1;  // order 1
    page_records[3].compound_info = (unsigned long)&page_records[2] | 1;
    for (int k = 0; k < 4; ++k) memset(frames + k * 4096, 'A' + k, 4096);
}
}  // namespace

TEST(iov_iter, page_segments) {
    reset();
    setup_frames();
    // One segment crossing from frame 0 into frame 1, another in frame 3.
    bio_vec bv[2] = {{&page_records[0], 200, 4000}, {&page_records[3], 10, 5}};
    iov_iter it;
    iov_iter_bvec(&it, ITER_SOURCE, bv, 2, 210);
    CHECK_EQ(iov_iter_npages(&it, 16), 3);
    CHECK_EQ(iov_iter_single_seg_count(&it), 200u);
    char buf[210];
    CHECK_EQ(_copy_from_iter(buf, 150, &it), 150u);
    CHECK(buf[0] == 'A' && buf[95] == 'A' && buf[96] == 'B' && buf[149] == 'B');
    CHECK(it.bvec == &bv[0] && it.iov_offset == 150);
    CHECK_EQ(_copy_from_iter(buf, 100, &it), 60u);
    CHECK(buf[49] == 'B' && buf[50] == 'D' && buf[59] == 'D');
    iov_iter_revert(&it, 20);
    CHECK(it.bvec == &bv[0] && it.iov_offset == 190 && it.count == 20);
    iov_iter_advance(&it, 15);
    CHECK(it.bvec == &bv[1] && it.iov_offset == 5);
}

TEST(iov_iter, page_copies_stay_in_the_folio) {
    reset();
    setup_frames();
    static char out[256];
    kvec v[1] = {{out, sizeof(out)}};
    iov_iter it;
    iov_iter_kvec(&it, ITER_DEST, v, 1, sizeof(out));
    int w = shim::warnings;
    CHECK_EQ(copy_page_to_iter(&page_records[0], 4000, 200, &it), 0u);  // past a single page
    CHECK_EQ(shim::warnings, w + 1);
    CHECK_EQ(copy_page_to_iter(&page_records[2], 4000, 200, &it), 200u);  // an order-1 folio
    CHECK(out[0] == 'C' && out[95] == 'C' && out[96] == 'D' && out[199] == 'D');
    CHECK_EQ(copy_page_to_iter(&page_records[3], 4000, 200, &it), 0u);  // runs past the folio
    const char src[8] = {'x', 'y', 'z', 'w', 'v', 'u', 't', 's'};
    kvec s[1] = {{(void*)src, 8}};
    iov_iter from;
    iov_iter_kvec(&from, ITER_SOURCE, s, 1, 8);
    CHECK_EQ(copy_page_from_iter(&page_records[1], 4092, 8, &from), 0u);  // frame 1 is a single page
    iov_iter_kvec(&from, ITER_SOURCE, s, 1, 8);
    CHECK_EQ(copy_page_from_iter(&page_records[2], 4092, 8, &from), 8u);
    CHECK(frames[2 * 4096 + 4095] == 'w' && frames[3 * 4096] == 'v');
}

#include <orvex/folio_queue.h>
#include <orvex/xarray.h>

TEST(iov_iter, folio_queue_walk_advance_revert) {
    reset();
    setup_frames();
    folio* single = (folio*)&page_records[0];
    folio* pair = (folio*)&page_records[2];
    static folio_queue first, second;
    memset(&first, 0, sizeof(first));
    memset(&second, 0, sizeof(second));
    first.next = &second;
    second.prev = &first;
    folioq_append(&first, single, 0);
    folioq_append(&first, pair, 1);
    folioq_append(&first, (folio*)&page_records[1], 0);
    char out[300];
    kvec v[1] = {{out, sizeof(out)}};
    iov_iter it;
    iov_iter_folio_queue(&it, ITER_SOURCE, &first, 0, 4000, 300);
    CHECK_EQ(iov_iter_single_seg_count(&it), 300u);
    CHECK_EQ(iov_iter_npages(&it, 16), 2);
    CHECK_EQ(_copy_from_iter(out, 300, &it), 300u);
    CHECK(out[0] == 'A' && out[95] == 'A' && out[96] == 'C' && out[299] == 'C');
    CHECK(it.folioq_slot == 1 && it.iov_offset == 204 && it.count == 0);
    (void)v;
    // Advancing to the exact end of a folio lands on the next slot.
    iov_iter_folio_queue(&it, ITER_DEST, &first, 1, 204, 9000);
    iov_iter_advance(&it, 8192 - 204);
    CHECK(it.folioq_slot == 2 && it.iov_offset == 0);
    iov_iter_revert(&it, 8192 - 204 + 10);
    CHECK(it.folioq == &first && it.folioq_slot == 1 && it.iov_offset == 194);
    // The last slot of a segment hands over to the next segment.
    for (unsigned k = 3; k < FOLIOQ_NR_SLOTS; k++) folioq_append(&first, single, 0);
    folioq_append(&second, (folio*)&page_records[1], 0);
    iov_iter_folio_queue(&it, ITER_SOURCE, &first, 30, 4090, 10);
    CHECK_EQ(_copy_from_iter(out, 10, &it), 10u);
    CHECK(out[5] == 'A' && out[6] == 'B' && out[9] == 'B');
    CHECK(it.folioq == &second && it.folioq_slot == 0 && it.iov_offset == 4);
    iov_iter_revert(&it, 10);
    CHECK(it.folioq == &first && it.folioq_slot == 30 && it.iov_offset == 4090);
    // A null folio ends the data.
    iov_iter_folio_queue(&it, ITER_SOURCE, &second, 0, 4000, 200);
    CHECK_EQ(_copy_from_iter(out, 200, &it), 96u);
}

TEST(iov_iter, xarray_range) {
    reset();
    setup_frames();
    radix_tree_init();
    static DEFINE_XARRAY(xa);
    CHECK(!xa_is_err(xa_store(&xa, 0, &page_records[0], GFP_KERNEL)));
    CHECK(!xa_is_err(xa_store(&xa, 1, &page_records[1], GFP_KERNEL)));
    CHECK(!xa_is_err(xa_store_range(&xa, 2, 3, &page_records[2], GFP_KERNEL)));
    static char out[8400];
    iov_iter it;
    iov_iter_over_xarray(&it, ITER_SOURCE, &xa, 4000, 8300);
    CHECK_EQ(iov_iter_npages(&it, 16), 4);
    CHECK_EQ(iov_iter_alignment(&it), 4000ul | 8300ul);
    CHECK_EQ(_copy_from_iter(out, sizeof(out), &it), 8300u);
    CHECK(out[0] == 'A' && out[96] == 'B' && out[4191] == 'B' && out[4192] == 'C' && out[8288] == 'D');
    CHECK(it.iov_offset == 8300 && it.count == 0);
    // Past the last folio nothing is copied.
    iov_iter_over_xarray(&it, ITER_SOURCE, &xa, 16380, 100);
    CHECK_EQ(_copy_from_iter(out, 100, &it), 4u);
    xa_destroy(&xa);
}

// User pages in this program: "user" address u is fake frame (u >> 12) % 4.
#include <orvex/mm.h>
namespace {
unsigned int last_gup_flags;
long fake_user_pages(unsigned long start, int nr, unsigned int flags, page** pages) {
    last_gup_flags = flags;
    for (int k = 0; k < nr; k++) pages[k] = &page_records[((start >> 12) + k) % 4];
    return nr;
}
}  // namespace
long user_pages_get_fast(unsigned long start, int nr, unsigned int flags, page** pages) {
    return fake_user_pages(start, nr, flags, pages);
}
long user_pages_pin_fast(unsigned long start, int nr, unsigned int flags, page** pages) {
    return fake_user_pages(start, nr, flags, pages);
}
void unpin_user_page(page*) {}
// Page arrays come from the shim's kmalloc; nothing here is vmalloc memory.
void* __kvmalloc_node_noprof(size_t size, unsigned long, gfp_t gfp, int) { return __kmalloc_noprof(size, gfp); }
void kvfree(const void* p) { kfree(p); }
unsigned long vmalloc_area_start = 0xd0000000ul, vmalloc_area_end = 0xd0000000ul;
page* vmalloc_to_page(const void*) { return nullptr; }

TEST(iov_iter, get_and_extract_pages) {
    reset();
    setup_frames();
    // A user buffer 100 bytes into a page, 8192 long, at most 2 pages.
    iov_iter it;
    CHECK_EQ(import_ubuf(ITER_DEST, user_ptr_from_addr<void>(0x10064), 8192, &it), 0);
    page* pages[4];
    size_t start;
    CHECK_EQ(iov_iter_get_pages2(&it, pages, ~0u, 2, &start), 8092);
    CHECK(start == 100 && pages[0] == &page_records[0] && pages[1] == &page_records[1]);
    CHECK(last_gup_flags & GUP_WRITE);
    CHECK(it.count == 100 && it.iov_offset == 8092);
    // Page segments: references taken, the current element only.
    page_records[0]._refcount = page_records[1]._refcount = 1;
    bio_vec bv[2] = {{&page_records[0], 4196, 4000}, {&page_records[3], 10, 512}};
    iov_iter_bvec(&it, ITER_SOURCE, bv, 2, 4206);
    CHECK_EQ(iov_iter_get_pages2(&it, pages, ~0u, 4, &start), 4196);
    CHECK(start == 4000 && pages[2] == &page_records[2]);
    CHECK(page_records[0]._refcount == 2 && page_records[1]._refcount == 2);
    CHECK(it.bvec == &bv[1] && it.iov_offset == 0);
    // Extraction from page segments stops where the next piece does not
    // start a page.
    iov_iter_bvec(&it, ITER_SOURCE, bv, 2, 4206);
    page** got = nullptr;
    CHECK_EQ(iov_iter_extract_pages(&it, &got, ~0u, 8, 0, &start), 4196);
    CHECK(got && start == 4000 && got[0] == &page_records[0] && got[2] == &page_records[2]);
    kvfree(got);
    CHECK(page_records[0]._refcount == 2);  // extraction takes no references
    // Kernel vectors map back through the direct mapping.
    kvec kv[2] = {{frames, 0}, {frames + 3 * 4096 + 8, 20}};
    iov_iter_kvec(&it, ITER_SOURCE, kv, 2, 20);
    got = pages;
    CHECK_EQ(iov_iter_extract_pages(&it, &got, ~0u, 4, 0, &start), 20);
    CHECK(start == 8 && pages[0] == &page_records[3] && it.count == 0);
    // A discard iterator has no pages.
    iov_iter_discard(&it, ITER_DEST, 100);
    got = pages;
    CHECK_EQ(iov_iter_get_pages_alloc2(&it, &got, ~0u, &start), -EFAULT);
    CHECK(got == nullptr);
}

TEST(iov_iter, folio_queue_and_xarray_pages) {
    reset();
    setup_frames();
    static folio_queue fq;
    memset(&fq, 0, sizeof(fq));
    folioq_append(&fq, (folio*)&page_records[0], 0);
    folioq_append(&fq, (folio*)&page_records[2], 1);
    page_records[2]._refcount = 1;
    iov_iter it;
    iov_iter_folio_queue(&it, ITER_SOURCE, &fq, 0, 4000, 5000);
    page* pages[4];
    size_t start;
    CHECK_EQ(iov_iter_get_pages2(&it, pages, ~0u, 4, &start), 5000);
    CHECK(start == 4000 && pages[0] == &page_records[0] && pages[1] == &page_records[2] &&
          pages[2] == &page_records[3]);
    CHECK(it.folioq_slot == 1 && it.iov_offset == 4904 && it.count == 0);
    radix_tree_init();
    static DEFINE_XARRAY(xa);
    xa_store(&xa, 5, &page_records[1], GFP_KERNEL);
    xa_store_range(&xa, 6, 7, &page_records[2], GFP_KERNEL);
    page_records[2]._refcount = 1;
    iov_iter_over_xarray(&it, ITER_SOURCE, &xa, 5 * 4096 + 10, 3 * 4096);
    page** got = nullptr;
    CHECK_EQ(iov_iter_get_pages_alloc2(&it, &got, ~0u, &start), 3 * 4096 - 10);
    CHECK(got && start == 10 && got[0] == &page_records[1] && got[1] == &page_records[2] &&
          got[2] == &page_records[3]);
    CHECK_EQ(page_records[2]._refcount, 3);  // one folio reference per page
    kvfree(got);
    // Into page segments: the two pages of the folio make one element.
    iov_iter_over_xarray(&it, ITER_SOURCE, &xa, 5 * 4096 + 10, 3 * 4096 - 10);
    bio_vec bv[6];
    unsigned short used = 1;
    CHECK_EQ(iov_iter_extract_to_bvecs(&it, bv, ~0u, &used, 6, 0), 3 * 4096 - 10);
    CHECK_EQ(used, 3);
    CHECK(bv[1].bv_page == &page_records[1] && bv[1].bv_len == 4086 && bv[1].bv_offset == 10);
    CHECK(bv[2].bv_page == &page_records[2] && bv[2].bv_len == 8192 && bv[2].bv_offset == 0);
    xa_destroy(&xa);
}

namespace {
unsigned long cleaned_bytes;
}
extern "C" void clean_dcache_range(unsigned long start, unsigned long stop) { cleaned_bytes += stop - start; }

TEST(iov_iter, copies_without_faults_atomic_and_flushed) {
    reset();
    setup_frames();
    // A user destination that faults: the piece counts as not copied.
    iov_iter it;
    CHECK_EQ(import_ubuf(ITER_DEST, as_user_ptr<void>(a), 16, &it), 0);
    fault_window_set((unsigned long)a + 8);
    CHECK_EQ(copy_page_to_iter_without_faults(&page_records[1], 0, 16, &it), 0u);
    CHECK_EQ(it.count, 16u);  // the iterator did not move
    fault_window_set(~0ul);
    CHECK_EQ(copy_page_to_iter_without_faults(&page_records[1], 0, 16, &it), 16u);
    CHECK(a[0] == 'B' && a[15] == 'B');
    // Into a folio across its page boundary, page faults disabled meanwhile.
    kvec src[1] = {{b, 16}};
    iov_iter_kvec(&it, ITER_SOURCE, src, 1, 16);
    CHECK_EQ(copy_folio_from_iter_atomic((folio*)&page_records[2], 4090, 16, &it), 16u);
    CHECK(frames[2 * 4096 + 4090] == 'b' && frames[3 * 4096 + 9] == 'b' && frames[3 * 4096 + 10] == 'D');
    CHECK_EQ(current->pagefault_disabled, 0ul);
    // The cache-flushed copy pushes every byte it wrote.
    iov_iter_kvec(&it, ITER_SOURCE, src, 1, 16);
    cleaned_bytes = 0;
    CHECK_EQ(copy_from_iter_cache_flushed(c, 16, &it), 16u);
    CHECK(c[0] == 'b' && cleaned_bytes == 16);
}
