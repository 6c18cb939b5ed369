// The DMA mapping interface on the direct mapping, the atomic pool and
// per-device pools from reserved memory.
#include <orvex/dma-mapping.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/irqflags.h>
#include <orvex/ktest.h>
#include <orvex/mm_types.h>
#include <orvex/scatterlist.h>
#include <orvex/vmalloc.h>

namespace {
u64 test_mask;
device test_device() {
    device d{};
    d.init_name = "ktest-dma";
    d.driver_name = "ktest";
    test_mask = 0xffffffff;
    d.dma_mask = &test_mask;
    d.coherent_dma_mask = 0xffffffff;
    return d;
}
}

KTEST(dma, masks) {
    device d = test_device();
    KT_CHECK_EQ(dma_set_mask(&d, (1ULL << 40) - 1), 0);
    KT_CHECK_EQ(*d.dma_mask, 0xffffffffull);
    KT_CHECK_EQ(dma_set_mask(&d, 0x00ffffff), -EIO);  // below the top of memory
    KT_CHECK_EQ(*d.dma_mask, 0xffffffffull);
    device none{};
    KT_CHECK_EQ(dma_set_mask(&none, 0xffffffff), -EIO);
}

KTEST(dma, streaming_mappings) {
    device d = test_device();
    static char buf[256] __attribute__((aligned(32)));
    phys_addr_t phys = __pa(buf);
    dma_addr_t a = dma_map_phys(&d, phys, sizeof(buf), DMA_DIR_TO_DEVICE, 0);
    KT_CHECK_EQ(a, (dma_addr_t)phys);
    dma_unmap_phys(&d, a, sizeof(buf), DMA_DIR_TO_DEVICE, 0);
    d.dma_offset = 0x1000;
    KT_CHECK_EQ(dma_map_phys(&d, phys, 16, DMA_DIR_BOTH, 0), (dma_addr_t)phys + 0x1000);
    KT_CHECK_EQ(dma_map_phys(&d, phys, 16, DMA_DIR_BOTH, DMA_ATTR_REFUSED), DMA_ADDR_INVALID);
    KT_CHECK_EQ(dma_map_page_attrs(&d, virt_to_page(buf), 0, 16, DMA_DIR_BOTH, DMA_ATTR_DEVICE_MEMORY),
                DMA_ADDR_INVALID);
    d.dma_offset = 0;
    // Beyond the streaming mask.
    *d.dma_mask = 0x00ffffff;
    KT_CHECK_EQ(dma_map_phys(&d, 0x00fffff0, 0x20, DMA_DIR_TO_DEVICE, 0), DMA_ADDR_INVALID);
    *d.dma_mask = 0xffffffff;
}

KTEST(dma, scatter_list_with_an_unreachable_entry) {
    device d = test_device();
    static char bufs[3][64] __attribute__((aligned(32)));
    scatterlist sg[3] = {};
    for (int i = 0; i < 3; i++) sg_set_buf(&sg[i], bufs[i], 64);
    sg[2].page_link |= SG_END;
    KT_CHECK_EQ(dma_map_sg_checked(&d, sg, 3, DMA_DIR_TO_DEVICE, 0), 3);
    KT_CHECK_EQ(sg[1].dma_address, (dma_addr_t)__pa(bufs[1]));
    KT_CHECK_EQ(sg[1].dma_length, 64u);
    dma_unmap_scatterlist(&d, sg, 3, DMA_DIR_TO_DEVICE, 0);
    // A limit that the third buffer lies beyond.
    u64 lo = __pa(bufs[0]) < __pa(bufs[2]) ? __pa(bufs[2]) - 1 : __pa(bufs[0]) - 1;
    d.bus_dma_limit = lo;
    int r = dma_map_sg_checked(&d, sg, 3, DMA_DIR_TO_DEVICE, 0);
    KT_CHECK(r == -EIO);
    KT_CHECK_EQ(dma_map_scatterlist(&d, sg, 3, DMA_DIR_TO_DEVICE, 0), 0u);
}

KTEST(dma, coherent_buffers) {
    device d = test_device();
    dma_addr_t h;
    // Blocking: remapped uncached in the kernel's virtual map.
    local_irq_enable();
    void* p = dma_alloc_attrs(&d, 5000, &h, GFP_KERNEL, 0);
    KT_ASSERT(p);
    KT_CHECK(is_vmalloc_addr(p));
    KT_CHECK_EQ(((unsigned char*)p)[4999], 0);
    vm_struct* area = vmalloc_area_lookup(p);
    KT_CHECK(area && (area->flags & area_dma_coherent));
    dma_free_attrs(&d, 5000, p, h, 0);
    // Not sleeping: from the atomic pool, 3 pages aligned to 4.
    void* q = dma_alloc_attrs(&d, 3 * 4096, &h, GFP_ATOMIC, 0);
    KT_ASSERT(q);
    KT_CHECK(dma_free_to_atomic_pool(q, 3 * 4096));
    q = dma_alloc_attrs(&d, 4096, &h, GFP_ATOMIC, 0);
    KT_ASSERT(q);
    // Freeing with interrupts off is refused: the buffer stays allocated.
    local_irq_disable();
    dma_free_attrs(&d, 4096, q, h, 0);
    local_irq_enable();
    KT_CHECK(dma_free_to_atomic_pool(q, 4096));
    local_irq_disable();
    KT_CHECK_EQ(atomic_pool_size_target(), (size_t)0x20000);
}

KTEST(dma, reserved_pool) {
    // 512 KiB as the "usb-dma" region, here from the page allocator.
    page* region = alloc_pages(GFP_KERNEL, 7);
    KT_ASSERT(region);
    reserved_mem rmem = {"usb-dma", page_to_phys(region), 0x80000, nullptr};
    device d = test_device();
    KT_ASSERT(reserved_pool_device_init(&rmem, &d) == 0);
    KT_ASSERT(d.dma_mem);
    dma_addr_t h;
    void* p;
    KT_CHECK_EQ(dev_coherent_pool_alloc(&d, 5000, &h, &p), 1);
    KT_ASSERT(p);
    KT_CHECK_EQ((h - rmem.base) % 8192, 0u);
    void* big;
    KT_CHECK_EQ(dev_coherent_pool_alloc(&d, 0x80001, &h, &big), 1);
    KT_CHECK(big == nullptr);
    KT_CHECK_EQ(dev_coherent_pool_release(&d, 1, p), 1);
    KT_CHECK_EQ(dev_coherent_pool_alloc(&d, 0x80000, &h, &big), 1);
    KT_CHECK(big != nullptr);
    dev_coherent_pool_release(&d, 7, big);
    // A device that cannot reach the whole region is not bound to it.
    device low = test_device();
    low.coherent_dma_mask = rmem.base + 0x3ffff;
    KT_CHECK_EQ(reserved_pool_device_init(&rmem, &low), -EINVAL);
    KT_CHECK(low.dma_mem == nullptr);
    reserved_pool_device_release(&rmem, &d);
    KT_CHECK(d.dma_mem == nullptr);
}
