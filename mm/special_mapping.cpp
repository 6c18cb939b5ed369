// Special mappings: areas the kernel maps itself (the VDSO text and data
// pages), served from a fixed array of pages or the owner's fault hook,
// never split or expanded.
#include <orvex/bug.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/mm_area.h>
#include <orvex/sched.h>

// Serves special mappings through one operations table whose handlers find the owner's descriptor
// in vm_private_data. mm_install_special_area sets that pointer and the table before it inserts
// the area; later calls go to the descriptor's hooks or its page array. The descriptor is kept by
// pointer, so it must outlive the areas that use it.
static void special_mapping_close(vm_area_struct* area) {
    auto* d = (const special_mapping_desc*)area->vm_private_data;
    if (d->close) d->close(d, area);
}

static int special_mapping_split(vm_area_struct*, unsigned long) { return -EINVAL; }

static int special_mapping_moved(vm_area_struct* area) {
    auto* d = (const special_mapping_desc*)area->vm_private_data;
    if (WARN_ON_ONCE(current->mm != area->vm_mm)) return -EFAULT;
    return d->mremap ? d->mremap(d, area) : 0;
}

static unsigned special_mapping_fault(fault_record* rec) {
    auto* d = (const special_mapping_desc*)rec->area->vm_private_data;
    if (d->fault) return d->fault(d, rec->area, rec);
    unsigned long n = rec->pgoff;
    page* const* pages = d->pages;
    // Steps instead of indexing, as the array's length is known only by its null end. With pages
    // A, B, null, offset 1 gives B, while 2 or 5 stops at the null and raises a bus error.
    for (; n && pages && *pages; n--) pages++;
    if (!pages || !*pages) return VM_FAULT_BUS_ERROR;
    // The reference goes with the page to the fault's caller.
    get_page(*pages);
    rec->page_ = *pages;
    return 0;
}

static const char* special_mapping_name(vm_area_struct* area) {
    return ((const special_mapping_desc*)area->vm_private_data)->name;
}

const vm_area_operations special_mapping_ops = {
    .close = special_mapping_close,
    .may_split = special_mapping_split,
    .mremap = special_mapping_moved,
    .name = special_mapping_name,
    .fault = special_mapping_fault,
};

bool area_is_special_mapping(const vm_area_struct* area, const special_mapping_desc* desc) {
    // vm_private_data means something else under other operations, so the pointer alone proves
    // nothing.
    return area->vm_private_data == desc && area->vm_ops == &special_mapping_ops;
}

vm_area_struct* mm_install_special_area(mm_struct* mm, unsigned long addr, unsigned long len,
                                        unsigned long flags, const special_mapping_desc* desc) {
    vm_area_struct* a = area_struct_alloc(mm);
    if (!a) return (vm_area_struct*)ERR_PTR(-ENOMEM);
    a->vm_start = addr;
    a->vm_end = addr + len;
    // The lock flags are masked last, so that they are dropped even when def_flags brings them in.
    a->vm_flags = (flags | mm->def_flags | VM_DONTEXPAND) & ~(VM_LOCKED | VM_LOCKONFAULT);
    a->vm_page_prot = vm_get_page_prot(a->vm_flags);
    a->vm_private_data = (void*)desc;
    a->vm_ops = &special_mapping_ops;
    int err = vma_insert_accounted(mm, a);
    if (err) {
        // The insert failed, so the area still belongs to this function.
        area_struct_free(a);
        return (vm_area_struct*)ERR_PTR(err);
    }
    mm_account_area_pages(mm, a->vm_flags, (long)(len >> PAGE_SHIFT));
    return a;
}
