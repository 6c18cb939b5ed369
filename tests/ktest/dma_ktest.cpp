// The DMA mapping interface on the direct mapping, the atomic pool and
// per-device pools from reserved memory.
#include <orvex/device.h>
#include <orvex/devres.h>
#include <orvex/dma-mapping.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/irqflags.h>
#include <orvex/ktest.h>
#include <orvex/mm_area.h>
#include <orvex/mm_types.h>
#include <orvex/sched.h>
#include <orvex/uaccess.h>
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

// An address space of its own, with areas that buffers are mapped into.
struct user_space {
    mm_struct* saved = current->mm;
    mm_struct* mm = mm_allocate();
    user_space() { mm_use(mm); }
    ~user_space() {
        mm_use(saved);
        mm_drop_user(mm);
    }
    // A private read-write area of `pages` pages seen from page `offset`.
    vm_area_struct* area(unsigned long pages, unsigned long offset) {
        unsigned long a = vm_map_user_range(nullptr, 0, pages * PAGE_SIZE, 3, 0x22, 0);
        vm_area_struct* v = mm_area_find(mm, a);
        if (v) v->vm_pgoff = offset;
        return v;
    }
};

u32 user_word(unsigned long addr) {
    u32 v = 0;
    return copy_from_user(&v, user_ptr_from_addr<const void>(addr), 4) ? 0xfa17fa17 : v;
}

// Marks each page of a buffer with its number.
void mark_pages(void* buf, unsigned int pages) {
    for (unsigned int i = 0; i < pages; i++) *(u32*)((char*)buf + i * PAGE_SIZE) = 0xd0a0000 + i;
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
    // Zeroed whole (two pages) as the uncached mapping reads it.
    unsigned nonzero = 0;
    for (unsigned i = 0; i < 8192; i++) nonzero += ((volatile unsigned char*)p)[i] != 0;
    KT_CHECK_EQ(nonzero, 0u);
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

KTEST(dma, buffers_mapped_into_user_space) {
    device d = test_device();
    user_space s;
    dma_addr_t h, hp;
    local_irq_enable();
    // A coherent buffer of 3 pages, seen from its second page: uncached
    // for a device that does not snoop the caches.
    void* p = dma_alloc_attrs(&d, 3 * PAGE_SIZE, &h, GFP_KERNEL, 0);
    KT_ASSERT(p);
    mark_pages(p, 3);
    vm_area_struct* a = s.area(2, 1);
    KT_ASSERT(a);
    KT_CHECK_EQ(dma_mmap_attrs(&d, a, p, h, 3 * PAGE_SIZE, 0), 0);
    KT_CHECK_EQ(a->vm_page_prot & 0x78ul, 0x28ul);
    KT_CHECK_EQ(user_word(a->vm_start), 0xd0a0001u);
    KT_CHECK_EQ(user_word(a->vm_start + PAGE_SIZE), 0xd0a0002u);
    // An area that reaches past the buffer, or starts at its end.
    KT_CHECK_EQ(dma_mmap_attrs(&d, s.area(2, 2), p, h, 3 * PAGE_SIZE, 0), -ENXIO);
    KT_CHECK_EQ(dma_mmap_attrs(&d, s.area(1, 3), p, h, 3 * PAGE_SIZE, 0), -ENXIO);
    // Streaming pages and the one-block non-contiguous form stay cached.
    page* pg = dma_alloc_pages(&d, 2 * PAGE_SIZE, &hp, DMA_DIR_BOTH, GFP_KERNEL);
    KT_ASSERT(pg);
    mark_pages(page_address(pg), 2);
    vm_area_struct* b = s.area(2, 0);
    unsigned long prot = b->vm_page_prot;
    KT_CHECK_EQ(dma_mmap_pages(&d, b, 2 * PAGE_SIZE, pg), 0);
    KT_CHECK_EQ(b->vm_page_prot, prot);
    KT_CHECK_EQ(user_word(b->vm_start + PAGE_SIZE), 0xd0a0001u);
    scatterlist_table* t = dma_alloc_noncontiguous(&d, PAGE_SIZE, DMA_DIR_BOTH, GFP_KERNEL, 0);
    KT_ASSERT(t);
    mark_pages(dma_vmap_noncontiguous(&d, PAGE_SIZE, t), 1);
    vm_area_struct* c = s.area(1, 0);
    KT_CHECK_EQ(dma_mmap_noncontiguous(&d, c, PAGE_SIZE, t), 0);
    KT_CHECK_EQ(user_word(c->vm_start), 0xd0a0000u);
    KT_CHECK_EQ(dma_mmap_noncontiguous(&d, s.area(2, 0), PAGE_SIZE, t), -ENXIO);
    vm_unmap_user_range(a->vm_start, 2 * PAGE_SIZE);
    vm_unmap_user_range(b->vm_start, 2 * PAGE_SIZE);
    vm_unmap_user_range(c->vm_start, PAGE_SIZE);
    dma_free_noncontiguous(&d, PAGE_SIZE, t, DMA_DIR_BOTH);
    dma_free_pages(&d, 2 * PAGE_SIZE, pg, hp, DMA_DIR_BOTH);
    dma_free_attrs(&d, 3 * PAGE_SIZE, p, h, 0);
    local_irq_disable();
}

KTEST(dma, reserved_pool_buffer_mapped_into_user_space) {
    page* region = alloc_pages(GFP_KERNEL, 4);
    KT_ASSERT(region);
    reserved_mem rmem = {"ktest-pool", page_to_phys(region), 16 * PAGE_SIZE, nullptr};
    device d = test_device();
    KT_ASSERT(reserved_pool_device_init(&rmem, &d) == 0);
    user_space s;
    dma_addr_t hp, h;
    void* p = dma_alloc_attrs(&d, 2 * PAGE_SIZE, &hp, GFP_KERNEL, 0);
    void* q = dma_alloc_attrs(&d, 2 * PAGE_SIZE, &h, GFP_KERNEL, 0);
    KT_ASSERT(p && q);
    mark_pages(q, 2);
    // The pool's own frames, not the page allocator's view of the address.
    vm_area_struct* a = s.area(1, 1);
    KT_CHECK_EQ(dma_mmap_attrs(&d, a, q, h, 2 * PAGE_SIZE, 0), 0);
    KT_CHECK_EQ(user_word(a->vm_start), 0xd0a0001u);
    KT_CHECK_EQ(dma_mmap_attrs(&d, s.area(2, 1), q, h, 2 * PAGE_SIZE, 0), -ENXIO);
    int ret = 0;
    KT_CHECK_EQ(dev_coherent_pool_mmap(&d, a, (char*)q + PAGE_SIZE, 16 * PAGE_SIZE, &ret), 0);  // past the pool
    // A second device shares the region's pool; one bound to another
    // region too keeps its first pool.  A full pool is final: no other
    // memory is tried.
    device e = test_device();
    KT_ASSERT(reserved_pool_device_init(&rmem, &e) == 0);
    KT_CHECK(e.dma_mem == d.dma_mem);
    page* other = alloc_pages(GFP_KERNEL, 0);
    KT_ASSERT(other);
    reserved_mem rmem2 = {"ktest-pool2", page_to_phys(other), PAGE_SIZE, nullptr};
    KT_ASSERT(reserved_pool_device_init(&rmem2, &e) == 0);
    KT_CHECK(e.dma_mem == d.dma_mem);
    dma_addr_t he;
    KT_CHECK(dma_alloc_attrs(&e, 12 * PAGE_SIZE, &he, GFP_KERNEL, 0) == nullptr);  // 16 pages with 4 taken
    void* r = dma_alloc_attrs(&e, 8 * PAGE_SIZE, &he, GFP_KERNEL, 0);
    KT_CHECK(r != nullptr);
    KT_CHECK(dma_alloc_attrs(&d, 8 * PAGE_SIZE, &he, GFP_KERNEL, 0) == nullptr);  // taken through the other device
    local_irq_enable();
    dma_free_attrs(&e, 8 * PAGE_SIZE, r, he, 0);
    local_irq_disable();
    reserved_pool_device_release(&rmem, &e);
    vm_unmap_user_range(a->vm_start, PAGE_SIZE);
    local_irq_enable();
    dma_free_attrs(&d, 2 * PAGE_SIZE, p, hp, 0);
    dma_free_attrs(&d, 2 * PAGE_SIZE, q, h, 0);
    local_irq_disable();
    reserved_pool_device_release(&rmem, &d);
}

KTEST(dma, managed_buffers_go_with_the_device) {
    device d = test_device();
    device_initialize(&d);
    dma_addr_t h, h2;
    local_irq_enable();
    void* p = dma_managed_alloc(&d, PAGE_SIZE, &h, GFP_KERNEL, 0);
    void* q = dma_managed_alloc(&d, PAGE_SIZE, &h2, GFP_KERNEL, 0);
    KT_ASSERT(p && q);
    KT_CHECK(vmalloc_area_lookup(p) != nullptr);
    dma_managed_free(&d, PAGE_SIZE, q, h2);
    KT_CHECK(vmalloc_area_lookup(q) == nullptr);
    KT_CHECK_EQ(devres_drain_device(&d), 1);
    KT_CHECK(vmalloc_area_lookup(p) == nullptr);
    // A buffer whose record is gone is still freed, with a warning.
    void* r = dma_alloc_attrs(&d, PAGE_SIZE, &h, GFP_KERNEL, 0);
    KT_ASSERT(r);
    dma_managed_free(&d, PAGE_SIZE, r, h);
    KT_CHECK(vmalloc_area_lookup(r) == nullptr);
    local_irq_disable();
}
