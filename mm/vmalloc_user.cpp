// vmalloc memory made for user space, mapped into a user area.
#include <asm/ptrace.h>
#include <orvex/errno.h>
#include <orvex/mm_area.h>
#include <orvex/mm_types.h>
#include <orvex/vmalloc.h>

// The whole user area from page `pgoff` of a vmalloc area that allows it.
int remap_vmalloc_range(vm_area_struct* area, void* addr, unsigned long pgoff) {
    if (pgoff >= (1ul << 20)) return -EINVAL;
    unsigned long uaddr = area->vm_start, size = area->vm_end - area->vm_start;
    unsigned long kaddr = (unsigned long)addr + (pgoff << PAGE_SHIFT);
    if ((uaddr | kaddr | size) & ~PAGE_MASK) return -EINVAL;
    vm_struct* vm = vmalloc_area_lookup((void*)kaddr);
    if (!vm || !(vm->flags & (area_user | area_dma_coherent))) return -EINVAL;
    unsigned long end = (unsigned long)vm->addr + vm->size - ((vm->flags & area_no_guard) ? 0 : PAGE_SIZE);
    if (kaddr + size < kaddr || kaddr + size > end) return -EINVAL;
    for (unsigned long off = 0; off < size; off += PAGE_SIZE) {
        int ret = vma_map_single_page(area, uaddr + off, vmalloc_to_page((void*)(kaddr + off)));
        if (ret) return ret;
    }
    area->vm_flags |= VM_DONTEXPAND | VM_DONTDUMP;
    return 0;
}
