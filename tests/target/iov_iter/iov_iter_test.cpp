// I/O iterators over user buffers, user and kernel vectors and discards.
#include <orvex/errno.h>
#include <orvex/uaccess.h>
#include <orvex/uio.h>

#include "../libshim/lib_shims.h"

namespace {
unsigned long fault_from = ~0ul;  // "user" bytes in [fault_from, fault_from + 64) fault
}
extern "C" unsigned long user_copy_raw(void* dst, const void* src, unsigned long n) {
    unsigned long done = 0;
    auto faults = [](unsigned long a) { return a >= fault_from && a - fault_from < 64; };
    while (done < n && !faults((unsigned long)src + done) && !faults((unsigned long)dst + done)) {
        ((char*)dst)[done] = ((const char*)src)[done];
        ++done;
    }
    return n - done;
}
extern "C" unsigned long __arch_clear_user(void* addr, unsigned long n) {
    memset(addr, 0, n);
    return 0;
}
size_t fault_in_readable(const char* p, size_t n) {
    unsigned long a = (unsigned long)p;
    return a + n <= fault_from ? 0 : (a >= fault_from ? n : a + n - fault_from);  // faults from fault_from on
}
size_t fault_in_writeable(char* p, size_t n) { return fault_in_readable(p, n); }

namespace {
char a[16], b[16], c[16];
void reset() {
    shim::install_task();
    fault_from = ~0ul;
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
    fault_from = (unsigned long)(user + 36);
    char src[24];
    memset(src, 'x', sizeof(src));
    CHECK_EQ(_copy_to_iter(src, 24, &it), 12u);  // 8 + 4 up to the fault
    CHECK(it.iov == &v[1] && it.iov_offset == 4 && it.count == 12);
    fault_from = ~0ul;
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
    CHECK_EQ(import_ubuf(ITER_DEST, user, 32, &it), 0);
    CHECK_EQ(it.nr_segs, 1ul);
    CHECK_EQ(import_ubuf(ITER_DEST, (void*)(USER_ADDR_LIMIT - 4), 8, &it), -EFAULT);
    CHECK(it.ubuf == user);  // untouched
    CHECK_EQ(iov_iter_npages(&it, 16), 1 + (int)(((unsigned long)user % 4096 + 32) > 4096));
    CHECK_EQ(iov_iter_alignment(&it), ((unsigned long)user) | 32u);
    // A source range that runs past the user limit reads only what lies below it.
    iov_iter src;
    import_ubuf(ITER_SOURCE, user, 32, &src);
    src.ubuf = (void*)(USER_ADDR_LIMIT - 8);  // pretend the buffer sits at the limit
    fault_from = USER_ADDR_LIMIT - 8;  // and cannot be read in this program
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
    fault_from = base + 20;
    CHECK_EQ(fault_in_iov_iter_readable(&it, 50), 30u);  // 10 beyond count + 20 not faulted in
    fault_from = ~0ul;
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
    CHECK_EQ(import_iovec(ITER_DEST, uvec, 1025, 8, &iov, &it), -EINVAL);
    // Two huge elements: the second is cut so the total stays at the limit.
    uvec[0] = {user, MAX_RW_COUNT};
    uvec[1] = {user, MAX_RW_COUNT};
    iov = inline_vec;
    CHECK_EQ(import_iovec(ITER_DEST, uvec, 2, 8, &iov, &it), (ssize_t)MAX_RW_COUNT);
    CHECK(iov == nullptr);  // the inline array: nothing to free
    CHECK_EQ(inline_vec[1].iov_len, 0u);
    // More than the inline count allocates; a bad range fails and frees.
    for (int k = 0; k < 10; ++k) uvec[k] = {user + k, 3};
    iov = inline_vec;
    CHECK_EQ(import_iovec(ITER_SOURCE, uvec, 10, 8, &iov, &it), 30);
    CHECK(iov != nullptr && iov != inline_vec);
    kfree(iov);
    uvec[4].iov_base = (void*)(USER_ADDR_LIMIT - 1);
    iov = inline_vec;
    CHECK_EQ(import_iovec(ITER_SOURCE, uvec, 10, 8, &iov, &it), -EFAULT);
    CHECK(iov == nullptr);
    uvec[4] = {user, (size_t)-5};
    iov = inline_vec;
    CHECK_EQ(import_iovec(ITER_SOURCE, uvec, 10, 8, &iov, &it), -EINVAL);
    CHECK_EQ(shim::live_objects, 0);
    // One element goes the user-buffer way.
    uvec[0] = {user, 17};
    iov = inline_vec;
    CHECK_EQ(import_iovec(ITER_DEST, uvec, 1, 8, &iov, &it), 17);
    CHECK(iter_is_ubuf(&it) && iov == nullptr);
}

// Fake page frames: frame k is the k-th 4 KiB of `frames`; frames 2-3 form
// an order-1 folio.
#include <orvex/mm_types.h>

alignas(4096) static char frames[4 * 4096];
static page page_records[4];
page* mem_map = page_records;
unsigned long mm_test_page_offset;
unsigned int folio_order_of(const page* p) { return PageHead(p) ? (unsigned int)(p[1].flags & 0xff) : 0; }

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
