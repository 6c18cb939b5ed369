// DMA pools: block sizes and boundaries, the "pools" listing, refusals,
// a busy pool leaking its memory, and managed pools going with the device.
#include <orvex/dmapool.h>
#include <orvex/faux.h>
#include <orvex/gfp.h>
#include <orvex/irqflags.h>
#include <orvex/ktest.h>
#include <orvex/string.h>

#include "../fs/sysfs/sysfs_ktest.h"

namespace {
// Exercises the DMA pool allocator on a throwaway faux device whose coherent mask covers 32 bits.
// The first test walks a table of pool shapes, then checks the sysfs listing and the parameters
// that must be refused. The second destroys a pool with a block still out, then leaves a managed
// pool for the device to take down. Both tests turn interrupts on for their middle part and
// destroy the device last, since the pools and their listing belong to it.
device* pool_device(const char* name) {
    device* dev = faux_device_create(name, nullptr, nullptr);
    if (dev) dev->coherent_dma_mask = 0xffffffffull;
    return dev;
}
}  // namespace

KTEST(dmapool, blocks_boundaries_and_listing) {
    KT_ASSERT(ktest_mount_sysfs());
    // Coherent memory is given back with interrupts on, as drivers do.
    local_irq_enable();
    device* dev = pool_device("ktdmapool");
    KT_ASSERT(dev != nullptr);
    // In the last row, blocks of 96 bytes fit at 0 and 96, but a third at 192 would end at 288 and
    // cross the 256-byte boundary, so it starts at 256. With 4096-byte pages that makes 16
    // stretches of two blocks, the 32 in per_page.
    struct {
        size_t size, boundary;
        unsigned block, per_page;
        unsigned second_offset, third_offset;  // where the second and third blocks sit
    } cases[] = {
        {24, 0, 32, 128, 32, 64},
        {64, 256, 64, 64, 64, 128},
        {96, 256, 96, 32, 96, 256},
    };
    for (auto& c : cases) {
        dma_pool* pool = dma_pool_create("ktcase", dev, c.size, 0, c.boundary);
        KT_ASSERT(pool != nullptr);
        KT_CHECK_EQ(pool->size, c.block);
        dma_addr_t d0, d1, d2;
        char* b0 = (char*)dma_pool_alloc(pool, GFP_KERNEL, &d0);
        char* b1 = (char*)dma_pool_alloc(pool, GFP_KERNEL, &d1);
        char* b2 = (char*)dma_pool_alloc(pool, GFP_KERNEL | __GFP_ZERO, &d2);
        KT_ASSERT(b0 && b1 && b2);
        KT_CHECK_EQ((unsigned long)(b1 - b0), (unsigned long)c.second_offset);
        KT_CHECK_EQ((unsigned long)(b2 - b0), (unsigned long)c.third_offset);
        KT_CHECK_EQ(d1 - d0, (dma_addr_t)c.second_offset);
        KT_CHECK_EQ(b2[c.block - 1], 0);
        KT_CHECK_EQ(pool->nr_blocks, (size_t)c.per_page);
        // The block freed last is expected to be the next one handed out, at the same bus address.
        dma_pool_free(pool, b1, d1);
        dma_addr_t again;
        KT_CHECK(dma_pool_alloc(pool, GFP_KERNEL, &again) == b1);
        KT_CHECK_EQ(again, d1);
        dma_pool_free(pool, b0, d0);
        dma_pool_free(pool, b1, d1);
        dma_pool_free(pool, b2, d2);
        dma_pool_destroy(pool);
    }

    dma_pool* a = dma_pool_create("ktpool-a", dev, 24, 0, 0);
    dma_pool* b = dma_pool_create("ktpool-b", dev, 512, 64, 0);
    KT_ASSERT(a && b);
    dma_addr_t d;
    void* blk = dma_pool_alloc(a, GFP_KERNEL, &d);
    char buf[256];
    KT_CHECK(ktest_sysfs_read("/sys/devices/faux/ktdmapool/pools", buf, sizeof(buf)) > 0);
    // The newest pool is listed first. The numbers are blocks in use, blocks in total, block size
    // and pages: ktpool-a has one block out of a page of 128, while ktpool-b owns no page because
    // nothing was allocated from it.
    KT_CHECK_STREQ(buf, "poolinfo - 0.1\n"
                        "ktpool-b            0    0  512  0\n"
                        "ktpool-a            1  128   32  1\n");
    dma_pool_free(a, blk, d);
    dma_pool_destroy(a);
    dma_pool_destroy(b);
    // Once the last pool is destroyed the listing file itself must be gone, not just empty.
    KT_CHECK_EQ(ktest_sysfs_read("/sys/devices/faux/ktdmapool/pools", buf, sizeof(buf)), (long)-ENOENT);

    // Refusals: no device, an alignment that is no power of two, size 0,
    // a boundary below the size.
    KT_CHECK(!dma_pool_create("x", nullptr, 32, 0, 0));
    KT_CHECK(!dma_pool_create("x", dev, 32, 48, 0));
    KT_CHECK(!dma_pool_create("x", dev, 0, 0, 0));
    KT_CHECK(!dma_pool_create("x", dev, 128, 0, 64));
    dma_pool_destroy(nullptr);
    faux_device_destroy(dev);
    local_irq_disable();
}

KTEST(dmapool, busy_destroy_and_managed_pools) {
    KT_ASSERT(ktest_mount_sysfs());
    local_irq_enable();
    device* dev = pool_device("ktdmapool2");
    KT_ASSERT(dev != nullptr);
    dma_pool* pool = dma_pool_create("ktbusy", dev, 64, 0, 0);
    KT_ASSERT(pool != nullptr);
    dma_addr_t d;
    char* blk = (char*)dma_pool_alloc(pool, GFP_KERNEL, &d);
    KT_ASSERT(blk != nullptr);
    // The watch has to be set before the destroy, or the busy message would go by uncounted.
    ktest_log_text seen[] = {{"dma_pool_destroy ktbusy busy", 0}};
    ktest_log_watch(seen, 1);
    dma_pool_destroy(pool);
    ktest_log_unwatch();
    KT_CHECK_EQ(seen[0].seen, 1u);
    // The block's memory was not handed back: still writable as ours.
    memset(blk, 0x5a, 64);

    dma_pool* managed = dmam_pool_create("ktmanaged", dev, 32, 0, 0);
    KT_ASSERT(managed != nullptr);
    // One managed pool is destroyed by hand and a second of the same name is left to the device,
    // so both ways out are covered.
    dmam_pool_destroy(managed);
    managed = dmam_pool_create("ktmanaged", dev, 32, 0, 0);
    KT_ASSERT(managed != nullptr);
    char buf[256];
    KT_CHECK(ktest_sysfs_read("/sys/devices/faux/ktdmapool2/pools", buf, sizeof(buf)) > 0);
    faux_device_destroy(dev);  // the managed pool goes with it
    local_irq_disable();
}
