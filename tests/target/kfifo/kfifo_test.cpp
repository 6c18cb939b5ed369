// Byte and record FIFOs against a model queue, with counters that wrap,
// the record-length limit, DMA descriptions and user copies that fault.
#include <orvex/bug.h>
#define KERNEL_SHIMS_IMPL
#include "../kernel_shims.h"

#include <orvex/errno.h>
#include <orvex/scatterlist.h>

// The FIFO code built into this program, so that its page lookups use the
// fake physical memory below.
#include "../../../lib/kfifo.cpp"

alignas(4096) static u8 frames[4 * 4096];
static page page_records[4];
page* mem_map = page_records;
unsigned long mm_test_page_offset = (unsigned long)frames;
void* __kmalloc_node_noprof(size_t size, gfp_t gfp, int) { return __kmalloc_noprof(size, gfp); }

TEST(kfifo, sizes) {
    kfifo f;
    CHECK_EQ(__kfifo_alloc_node(&f, 5, 1, GFP_KERNEL, -1), 0);
    CHECK_EQ(f.mask, 7u);
    __kfifo_free(&f);
    CHECK(f.data == nullptr && f.mask == 0 && f.esize == 0);
    CHECK_EQ(__kfifo_alloc_node(&f, 1, 1, GFP_KERNEL, -1), -EINVAL);
    CHECK_EQ(f.mask, 0u);
    CHECK_EQ(__kfifo_alloc_node(&f, 0, 4, GFP_KERNEL, -1), -EINVAL);
    CHECK_EQ(__kfifo_alloc_node(&f, 1u << 30, 8, GFP_KERNEL, -1), -ENOMEM);  // the byte size overflows
    CHECK(f.data == nullptr && f.mask == 0);
    shim::fail_after = 0;
    CHECK_EQ(__kfifo_alloc_node(&f, 16, 1, GFP_KERNEL, -1), -ENOMEM);
    shim::fail_after = -1;
    CHECK_EQ(f.mask, 0u);
    u8 buf[100];
    CHECK_EQ(kfifo_init_buffer(&f, buf, 100, 4), 0);
    CHECK_EQ(f.mask, 15u);
    CHECK_EQ(kfifo_init_buffer(&f, buf, 3, 4), -EINVAL);
    CHECK_EQ(kfifo_init_buffer(&f, buf, 7, 4), -EINVAL);
}

TEST(kfifo, elements_match_a_model_across_counter_wrap) {
    kfifo f;
    CHECK_EQ(__kfifo_alloc_node(&f, 64, 4, GFP_KERNEL, -1), 0);
    f.in = f.out = 0xffffff00u;  // near the wrap of the counters
    u32 model[64];
    unsigned head = 0, count = 0;
    u32 next = 1;
    test_srandom(104);
    for (int round = 0; round < 5000; ++round) {
        u32 tmp[80];
        unsigned n = test_random() % 80;
        if (test_random() & 1) {
            for (unsigned k = 0; k < n; ++k) tmp[k] = next + k;
            unsigned put = __kfifo_in(&f, tmp, n);
            CHECK_EQ(put, n < 64 - count ? n : 64 - count);
            for (unsigned k = 0; k < put; ++k) model[(head + count + k) % 64] = next + k;
            count += put;
            next += put;
        } else {
            unsigned peek = kfifo_out_peek_elems(&f, tmp, n);
            u32 again[80];
            unsigned got = __kfifo_out(&f, again, n);
            CHECK_EQ(got, n < count ? n : count);
            CHECK_EQ(peek, got);
            bool ok = !memcmp(tmp, again, got * 4);
            for (unsigned k = 0; k < got; ++k) ok &= again[k] == model[(head + k) % 64];
            CHECK(ok);
            head = (head + got) % 64;
            count -= got;
        }
        CHECK_EQ(__kfifo_used(&f), count);
    }
    CHECK(f.in < 0xffffff00u);  // the counters did wrap
    __kfifo_free(&f);
}

TEST(kfifo, records) {
    kfifo f;
    CHECK_EQ(__kfifo_alloc_node(&f, 1024, 1, GFP_KERNEL, -1), 0);
    f.in = f.out = 1000;  // headers and records wrap the buffer's end
    u8 rec[300], out[300];
    for (int i = 0; i < 300; ++i) rec[i] = (u8)i;
    CHECK_EQ(__kfifo_max_r(300, 1), 255u);
    CHECK_EQ(__kfifo_max_r(300, 2), 300u);
    CHECK_EQ(__kfifo_max_r(70000, 2), 65535u);
    // A record longer than its header can say is refused whole.
    CHECK_EQ(__kfifo_in_r(&f, rec, 256, 1), 0u);
    CHECK_EQ(__kfifo_used(&f), 0u);
    CHECK_EQ(__kfifo_in_r(&f, rec, 255, 1), 255u);
    CHECK_EQ(__kfifo_len_r(&f, 1), 255u);
    CHECK_EQ(__kfifo_out_r(&f, out, 300, 1), 255u);
    CHECK(!memcmp(out, rec, 255));
    // A short destination gets the start; the whole record is consumed.
    CHECK_EQ(__kfifo_in_r(&f, rec, 20, 2), 20u);
    CHECK_EQ(__kfifo_in_r(&f, rec + 50, 7, 2), 7u);
    CHECK_EQ(__kfifo_out_r(&f, out, 10, 2), 10u);
    CHECK(!memcmp(out, rec, 10));
    CHECK_EQ(__kfifo_len_r(&f, 2), 7u);
    __kfifo_skip_r(&f, 2);
    CHECK_EQ(__kfifo_used(&f), 0u);
    CHECK_EQ(__kfifo_out_r(&f, out, 10, 2), 0u);
    // Full: a record and its header must fit the free space.
    unsigned stored = 0;
    while (__kfifo_in_r(&f, rec, 100, 1)) stored += 101;
    CHECK_EQ(stored, 1010u);
    CHECK_EQ(__kfifo_in_r(&f, rec, 100, 1), 0u);
    CHECK_EQ(__kfifo_in_r(&f, rec, 12, 1), 12u);
    CHECK_EQ(__kfifo_used(&f), 1023u);
    __kfifo_free(&f);
}

TEST(kfifo, dma_descriptions) {
    kfifo f;
    CHECK_EQ(kfifo_init_buffer(&f, frames + 4096, 4096, 1), 0);
    f.in = f.out = 4090;
    scatterlist sg[2];
    sg_init_table(sg, 2);
    // Space for a 20-byte record after its 2-byte header: 4 bytes to the
    // end of the buffer, then 16 from its start.
    CHECK_EQ(kfifo_dma_in_prepare_rec(&f, sg, 2, 20, 2, 0x1000), 2u);
    CHECK(sg_page(&sg[0]) == &page_records[1] && sg[0].offset == 4092 && sg[0].length == 4);
    CHECK(sg_page(&sg[1]) == &page_records[1] && sg[1].offset == 0 && sg[1].length == 16);
    CHECK(sg[0].dma_address == 0x1000 + 4092 && sg[0].dma_length == 4);
    CHECK(sg[1].dma_address == 0x1000 && sg[1].dma_length == 16);
    sg_init_table(sg, 2);
    CHECK_EQ(kfifo_dma_in_prepare_rec(&f, sg, 1, 20, 2, DMA_MAPPING_ERROR), 1u);
    CHECK_EQ(sg[0].dma_address, 0u);
    CHECK_EQ(kfifo_dma_in_prepare_rec(&f, sg, 2, 5000, 2, DMA_MAPPING_ERROR), 0u);
    CHECK_EQ(kfifo_dma_out_prepare_rec(&f, sg, 2, 10, 1, DMA_MAPPING_ERROR), 0u);  // nothing to read
    const u8 data[30] = {1};
    __kfifo_in_r(&f, data, 30, 1);
    CHECK_EQ(kfifo_dma_out_prepare_rec(&f, sg, 2, 30, 1, DMA_MAPPING_ERROR), 2u);
}

TEST(kfifo, user_copies) {
    kfifo f;
    CHECK_EQ(__kfifo_alloc_node(&f, 16, 4, GFP_KERNEL, -1), 0);
    f.in = f.out = 12;  // copies split after 4 elements
    static u32 user[16];
    for (int i = 0; i < 16; ++i) user[i] = 100 + (u32)i;
    unsigned int copied = 0;
    CHECK_EQ(kfifo_copy_from_user_at(&f, as_user_ptr((const void*)user), 10, f.in, &copied), 0);
    CHECK_EQ(copied, 40u);
    f.in += 10;
    static u32 back[16];
    CHECK_EQ(kfifo_copy_to_user_at(&f, as_user_ptr((void*)back), 10, f.out, &copied), 0);
    CHECK(!memcmp(back, user, 40));
    // A fault inside the first part: the second is not tried.
    shim::fault_from = (unsigned long)&back[2] + 1;
    shim::fault_to = shim::fault_from + 4;
    CHECK_EQ(kfifo_copy_to_user_at(&f, as_user_ptr((void*)back), 10, f.out, &copied), 8);  // ceil((7 + 24) / 4)
    CHECK_EQ(copied, 8u);
    // A fault in the second part.
    shim::fault_from = (unsigned long)&back[6];
    shim::fault_to = shim::fault_from + 4;
    CHECK_EQ(kfifo_copy_to_user_at(&f, as_user_ptr((void*)back), 10, f.out, &copied), 4);
    CHECK_EQ(copied, 24u);
    shim::fault_from = shim::fault_to = ~0ul;
    __kfifo_free(&f);
}
