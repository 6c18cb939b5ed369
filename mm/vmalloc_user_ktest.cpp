// vmalloc memory mapped into a user area: only areas made for it, inside
// their mapped pages.
#include <asm/mmu.h>
#include <asm/ptrace.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/mm_area.h>
#include <orvex/mm_types.h>
#include <orvex/vmalloc.h>

// Checks that remap_vmalloc_range refuses unsuitable requests, then follows one good mapping from
// page table entries to reference counts and back through the zap. The refusals run first, while
// nothing is mapped, so the entries and counts checked later come from the one successful call.
KTEST(mm_vmalloc_user, remap_into_a_user_area) {
    mm_struct* mm = mm_allocate();
    KT_ASSERT(mm != nullptr);
    vm_area_struct area{};
    area.vm_start = 0x10000000;
    area.vm_end = 0x10002000;
    area.vm_mm = mm;
    area.vm_page_prot = vm_get_page_prot(1);
    void* plain = vmalloc(2 * PAGE_SIZE);
    void* shared = vmalloc_node_range(2 * PAGE_SIZE, 1, vmalloc_area_start, vmalloc_area_end,
                                      GFP_KERNEL | __GFP_ZERO, PAGE_KERNEL, area_user, -1, nullptr);
    KT_ASSERT(plain && shared);
    KT_CHECK_EQ(remap_vmalloc_range(&area, plain, 0), -EINVAL);          // not made for user space
    // Starting at page 1, the two-page area would need bytes 0x1000 to 0x3000 of a buffer whose
    // mapped pages end at 0x2000.
    KT_CHECK_EQ(remap_vmalloc_range(&area, shared, 1), -EINVAL);         // runs past its pages
    // Refused before the shift by PAGE_SHIFT, which in a 32-bit long would wrap this offset to 0
    // and pass for the buffer's start.
    KT_CHECK_EQ(remap_vmalloc_range(&area, shared, 1ul << 20), -EINVAL);
    KT_CHECK_EQ(remap_vmalloc_range(&area, (char*)shared + 8, 0), -EINVAL);
    KT_CHECK_EQ(remap_vmalloc_range(&area, shared, 0), 0);
    KT_CHECK(area.vm_flags & VM_DONTEXPAND);
    for (unsigned long off = 0; off < 2 * PAGE_SIZE; off += PAGE_SIZE) {
        pte_t* ptep = pte_offset_lookup(mm, area.vm_start + off);
        KT_ASSERT(ptep && (*ptep & _PAGE_PRESENT));
        page* pg = vmalloc_to_page((char*)shared + off);
        KT_CHECK_EQ(*ptep & PAGE_MASK, (pte_t)page_to_phys(pg));
        KT_CHECK_EQ(page_ref_count(pg), 2);  // the mapping's reference
    }
    // The area lives on the stack and is never linked into mm here, so the test removes its
    // mappings itself, before dropping mm and freeing the pages.
    vma_zap_range(&area, area.vm_start, 2 * PAGE_SIZE);
    for (unsigned long off = 0; off < 2 * PAGE_SIZE; off += PAGE_SIZE) {
        KT_CHECK(!(*pte_offset_lookup(mm, area.vm_start + off) & _PAGE_PRESENT));
        KT_CHECK_EQ(page_ref_count(vmalloc_to_page((char*)shared + off)), 1);
    }
    mm_drop_user(mm);
    vfree(shared);
    vfree(plain);
}
