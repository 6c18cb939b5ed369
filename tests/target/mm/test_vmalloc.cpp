// vmalloc, vmap and the area allocator; the kernel mappings are real
// second mappings of the fake physical memory.
#include "mm_env.h"

#include <orvex/err.h>
#include <orvex/pgtable.h>
#include <orvex/uio.h>

// Checks virtual mappings from several sides: the returned address, the area record, the kernel
// page-table entry and the number of free pages. Whole areas come from vmalloc, vmap and
// ioremap_generic, while small vm_map_ram mappings share larger blocks. Freed address ranges may
// linger until a purge or flush, so tests that expect an address to be reused or a block to go
// away trigger that step first.
TEST(vmalloc, one_byte_maps_one_page_plus_guard) {
    mm_test_boot();
    unsigned long before = nr_free_pages();
    char* p = (char*)vmalloc(1);
    CHECK(p && is_vmalloc_addr(p) && IS_ALIGNED((unsigned long)p, PAGE_SIZE));
    vm_struct* vm = vmalloc_area_lookup(p);
    // The recorded size includes the guard page, so one byte gives two pages of address space but
    // only one page of memory.
    CHECK(vm && vm->size == 2 * PAGE_SIZE && vm->area_page_count == 1);
    CHECK(!(vm->flags & area_uninitialized) && (vm->flags & area_vmalloc));
    CHECK_EQ(kernel_page_entry((unsigned long)p + PAGE_SIZE), 0ul);  // guard never mapped
    CHECK_EQ(nr_free_pages(), before - 1);
    vfree(p);
    CHECK_EQ(nr_free_pages(), before);
    CHECK_EQ(kernel_page_entry((unsigned long)p) & _PAGE_PRESENT, 0ul);
}

TEST(vmalloc, contents_reach_the_pages) {
    mm_test_boot();
    const unsigned long size = 40 * PAGE_SIZE + 123;
    unsigned char* p = (unsigned char*)vzalloc(size);
    CHECK(p != nullptr);
    bool zero = true;
    for (unsigned long i = 0; i < size; i++) zero &= p[i] == 0;
    CHECK(zero);
    for (unsigned long i = 0; i < size; i++) p[i] = (unsigned char)(i * 7);
    for (unsigned long off = 0; off < size; off += PAGE_SIZE) {
        page* pg = vmalloc_to_page(p + off);
        CHECK(pg != nullptr);
        CHECK_EQ(*(unsigned char*)page_address(pg), (unsigned char)(off * 7));
    }
    vfree(p);
}

TEST(vmalloc, area_allocator_lowest_first_and_reuse) {
    mm_test_boot();
    // A 4 MiB window makes the expected addresses exact and the 16 MiB request further down
    // impossible.
    unsigned long lo = vmalloc_area_end - (8ul << 20), hi = vmalloc_area_end - (4ul << 20);
    vmap_area* a = alloc_vmap_area(8192, PAGE_SIZE, lo, hi, -1, GFP_KERNEL, 0, nullptr);
    vmap_area* b = alloc_vmap_area(8192, PAGE_SIZE, lo, hi, -1, GFP_KERNEL, 0, nullptr);
    CHECK(!IS_ERR(a) && !IS_ERR(b));
    CHECK_EQ(a->va_start, lo);
    CHECK_EQ(b->va_start, lo + 8192);
    unsigned long first = a->va_start;
    vmap_area_free_lazy(vmap_area_unlink(first));
    // A lazily freed range is not available again until it is purged, so this has to happen before
    // c is requested.
    CHECK(vmap_purge_lazy(0xfffffffful, 0, false));
    vmap_area* c = alloc_vmap_area(8192, PAGE_SIZE, lo, hi, -1, GFP_KERNEL, 0, nullptr);
    // c takes the hole left by a, not the space after b: the lowest fit wins.
    CHECK_EQ(c->va_start, first);
    // An aligned request skips the unaligned head of the free block.
    vmap_area* d = alloc_vmap_area(PAGE_SIZE, 64 << 10, lo + PAGE_SIZE * 5, hi, -1, GFP_KERNEL, 0, nullptr);
    // If lo lies on a 64 KiB boundary, this is lo + 65536.
    CHECK_EQ(d->va_start, ALIGN(lo + 16384, 64ul << 10));
    vmap_area* e = alloc_vmap_area(PAGE_SIZE, PAGE_SIZE, lo + 16384, hi, -1, GFP_KERNEL, 0, nullptr);
    CHECK_EQ(e->va_start, lo + 16384);  // the head stayed free
    // An alignment of 3 is not a power of two and gives -22; a valid request with no room in the
    // window gives -16.
    CHECK_EQ(PTR_ERR(alloc_vmap_area(8192, 3, lo, hi, -1, GFP_KERNEL, 0, nullptr)), -22l);
    log_clear();
    CHECK_EQ(PTR_ERR(alloc_vmap_area(16ul << 20, PAGE_SIZE, lo, hi, -1, GFP_KERNEL, 0, nullptr)), -16l);
    CHECK(log_contains("vmalloc_node_range for size 16777216 failed: Address range restricted to"));
    // a is left out because it was already unlinked and freed above; c now holds its addresses.
    vmap_area* all[] = {b, c, d, e};
    for (vmap_area* v : all) vmap_area_free_lazy(vmap_area_unlink(v->va_start));
    vmap_purge_lazy(0xfffffffful, 0, false);
}

TEST(vmalloc, vrealloc_shrinks_grows_and_moves) {
    mm_test_boot();
    char* p = (char*)vmalloc(3 * PAGE_SIZE);
    memset(p, 'x', 3 * PAGE_SIZE);
    // PAGE_SIZE + 10 bytes still need two pages, so only the third is given up and the address
    // stays.
    CHECK(vrealloc(p, PAGE_SIZE + 10, 1, GFP_KERNEL, -1) == p);
    CHECK_EQ(vmalloc_area_lookup(p)->area_page_count, 2u);
    // Growing back to two pages fits in what the area still holds, so nothing moves.
    CHECK(vrealloc(p, 2 * PAGE_SIZE, 1, GFP_KERNEL, -1) == p);
    char* q = (char*)vrealloc(p, 5 * PAGE_SIZE, 1, GFP_KERNEL, -1);
    CHECK(q && q != p);
    bool same = true;
    // Only the first PAGE_SIZE + 10 bytes are compared, because the shrink gave up the rest. The
    // move also released p, so q alone is freed.
    for (unsigned long i = 0; i < PAGE_SIZE + 10; i++) same &= q[i] == 'x';
    CHECK(same);
    vfree(q);
}

TEST(vmalloc, vmap_keeps_callers_pages) {
    mm_test_boot();
    page* pages[3];
    for (auto& pg : pages) {
        pg = alloc_page(GFP_KERNEL);
        memset(page_address(pg), 0, PAGE_SIZE);
    }
    *(int*)page_address(pages[2]) = 42;
    int* v = (int*)vmap(pages, 3, 0, PAGE_KERNEL);
    CHECK(v != nullptr);
    // Index 2 * 4096 / 4 = 2048 is the first int of the third page, written above through the
    // page's own address.
    CHECK_EQ(v[2 * PAGE_SIZE / sizeof(int)], 42);
    vunmap(v);
    // vunmap removes the mapping but not the pages: the caller's reference remains and the caller
    // must free them.
    CHECK_EQ(page_ref_count(pages[0]), 1);
    for (auto* pg : pages) __free_pages(pg, 0);
    log_clear();
    CHECK(vmap(pages, 3, area_reset_perms, PAGE_KERNEL) == nullptr);
    vfree((void*)0x1234);  // not page aligned
    CHECK(log_contains("Trying to vfree() bad address"));
}

TEST(vmalloc, ioremap_offsets_and_alignment) {
    mm_test_boot();
    void* r = ioremap_generic(0x0d006c00, 0x40, PAGE_KERNEL_NCG);
    CHECK(r != nullptr);
    // The mapping starts at the page boundary 0x0d006000, and the offset 0xc00 is added back to
    // the returned address. The 0x40 bytes fit in that page, so with the guard the area is two
    // pages.
    CHECK_EQ((unsigned long)r & 0xfff, 0xc00ul);
    vm_struct* vm = vmalloc_area_lookup(r);
    CHECK(vm && (vm->flags & VM_IOREMAP) && vm->size == 2 * PAGE_SIZE);
    CHECK_EQ(kernel_page_entry((unsigned long)r & PAGE_MASK) & PAGE_MASK, 0x0d006000ul);
    // Takes the address as returned, offset included, and still finds the area.
    iounmap_generic(r);
    CHECK(vmalloc_area_lookup(r) == nullptr);
    iounmap_generic((void*)PAGE_OFFSET);  // not in the area: ignored
}

TEST(vmalloc, vm_map_ram_shares_blocks) {
    mm_test_boot();
    page* pages[3];
    for (int i = 0; i < 3; i++) {
        pages[i] = alloc_page(GFP_KERNEL);
        *(unsigned*)page_address(pages[i]) = 0x1000u + i;
    }
    // Three pages take four of a block: 256 mappings fill one 4 MiB block.
    static unsigned long addr[257];
    for (int n = 0; n < 257; n++) {
        addr[n] = (unsigned long)vm_map_ram(pages, 3, -1);
        CHECK(addr[n] != 0);
    }
    CHECK(IS_ALIGNED(addr[0], 0x400000ul));
    bool packed = true;
    for (int n = 1; n < 256; n++) packed &= addr[n] == addr[0] + n * 4 * PAGE_SIZE;
    CHECK(packed);
    // Shifting by 22 gives the number of the 4 MiB block an address lies in.
    CHECK(addr[256] >> 22 != addr[0] >> 22);  // a new block
    // Index 2048 is byte 8192, the start of the third page; index 1024 in the next check is the
    // start of the second.
    CHECK_EQ(((unsigned*)addr[255])[2048], 0x1002u);
    CHECK_EQ(((unsigned*)addr[256])[1024], 0x1001u);
    // A block whose every page came back leaves; one with free pages and
    // nothing in use leaves at the flush, so the next mapping opens a block.
    for (int n = 0; n < 256; n++) vm_unmap_ram((void*)addr[n], 3);
    CHECK_EQ(kernel_page_entry(addr[0]) & _PAGE_PRESENT, 0ul);
    vm_unmap_ram((void*)addr[256], 3);
    void* before_flush = vm_map_ram(pages, 3, -1);
    // The four slots just freed at addr[256] are not reused before a flush, so the next mapping
    // takes the four after them.
    CHECK_EQ((unsigned long)before_flush, addr[256] + 4 * PAGE_SIZE);
    vm_unmap_ram(before_flush, 3);
    vmap_flush_lazy_aliases(~0ul, 0, false);
    void* again = vm_map_ram(pages, 3, -1);
    CHECK(IS_ALIGNED((unsigned long)again, 0x400000ul));
    vm_unmap_ram(again, 3);
    // More than 32 pages: an area of its own.
    static page* many[33];
    // One page repeated 33 times is enough, since only the number of pages decides that this gets
    // its own area.
    for (auto& p : many) p = pages[0];
    unsigned long big = (unsigned long)vm_map_ram(many, 33, -1);
    CHECK(big != 0);
    // Index 32 * 1024 is byte 131072, the start of the 33rd and last page.
    CHECK_EQ(((unsigned*)big)[32 * 1024], 0x1000u);
    vm_unmap_ram((void*)big, 33);
    // Flushes the lazily kept mappings before the pages behind them are freed.
    vmap_flush_lazy_aliases(~0ul, 0, true);
    for (page* p : pages) __free_page(p);
}

TEST(vmalloc, read_into_an_iterator) {
    mm_test_boot();
    unsigned char* p = (unsigned char*)vmalloc(3 * PAGE_SIZE);
    CHECK(p != nullptr);
    // Values run from 1 to 251 and are never 0, so real data cannot be mistaken for the zeroes
    // that fill unmapped parts.
    for (unsigned long i = 0; i < 3 * PAGE_SIZE; i++) p[i] = (unsigned char)(i % 251 + 1);
    page* pages[2] = {vmalloc_to_page(p), vmalloc_to_page(p + PAGE_SIZE)};
    unsigned char* ram = (unsigned char*)vm_map_ram(pages, 1, -1);  // one of two block pages used
    static unsigned char out[5 * PAGE_SIZE];
    // The 0xee fill exposes any write past the requested length.
    memset(out, 0xee, sizeof(out));
    kvec v = {out, sizeof(out)};
    iov_iter it;
    iov_iter_kvec(&it, ITER_DEST, &v, 1, sizeof(out));
    // From the middle of the second page, past the guard page.
    CHECK_EQ(vmalloc_read_into(&it, (const char*)p + PAGE_SIZE + 100, 3 * PAGE_SIZE), 3 * PAGE_SIZE);
    bool same = true, zeros = true;
    // The read starts 100 bytes into the second page, so 8192 - 100 = 8092 bytes of data are left.
    // The other 4196 of the 12288 requested lie past the data and arrive as zeroes, yet they count
    // in the return value.
    for (unsigned long i = 0; i < 2 * PAGE_SIZE - 100; i++) same &= out[i] == p[PAGE_SIZE + 100 + i];
    for (unsigned long i = 2 * PAGE_SIZE - 100; i < 3 * PAGE_SIZE; i++) zeros &= out[i] == 0;
    CHECK(same);
    CHECK(zeros);
    CHECK_EQ(out[3 * PAGE_SIZE], 0xee);
    // A block reads its handed-out pages only.
    iov_iter_kvec(&it, ITER_DEST, &v, 1, sizeof(out));
    // Only the first of the two pages was handed out, so the second reads as zeroes instead of
    // failing.
    CHECK_EQ(vmalloc_read_into(&it, (const char*)ram, 2 * PAGE_SIZE), 2 * PAGE_SIZE);
    CHECK(!memcmp(out, p, PAGE_SIZE));
    CHECK_EQ(out[PAGE_SIZE], 0);
    CHECK_EQ(out[2 * PAGE_SIZE - 1], 0);
    // The block mapping borrows pages owned by p, so it is removed before vfree releases them.
    vm_unmap_ram(ram, 1);
    vfree(p);
}
