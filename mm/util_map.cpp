// Memory routines around address spaces and folios: locked-memory
// accounting, mapping entries for kernel callers, folio copies and
// comparisons, and the lock that keeps memory from going offline.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/mm_area.h>
#include <orvex/pagemap.h>
#include <orvex/rwsem.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/string.h>

unsigned long vm_map_user_range(file* f, unsigned long addr, unsigned long len, unsigned long prot,
                                unsigned long flags, unsigned long pgoff);

int locked_vm_account(mm_struct* mm, unsigned long pages, bool increase, task_struct* task, bool bypass) {
    if (!pages) return 0;
    if (increase) {
        unsigned long limit = task->signal ? task->signal->rlim[RLIMIT_MEMLOCK].rlim_cur : RLIM_INFINITY;
        if (!bypass && limit != RLIM_INFINITY && mm->locked_vm + pages > (limit >> PAGE_SHIFT)) return -ENOMEM;
        mm->locked_vm += pages;
        return 0;
    }
    WARN_ON_ONCE(pages > mm->locked_vm);
    mm->locked_vm -= pages > mm->locked_vm ? mm->locked_vm : pages;
    return 0;
}

unsigned long vm_map_user_range_bytes(file* f, unsigned long addr, unsigned long len, unsigned long prot,
                                      unsigned long flags, unsigned long offset) {
    unsigned long end;
    if ((offset & ~PAGE_MASK) || __builtin_add_overflow(offset, PAGE_ALIGN(len), &end)) return (unsigned long)-EINVAL;
    return vm_map_user_range(f, addr, len, prot, flags, offset >> PAGE_SHIFT);
}

void vma_replace_file(vm_area_struct* a, file* f) {
    file* old = a->vm_file;
    a->vm_file = get_file(f);
    if (old) fput(old);
}

// ---- folios ----

anon_vma* folio_anon_root(const folio* f) {
    unsigned long m = (unsigned long)READ_ONCE(f->page_.mapping);
    return (m & 3) == 1 ? (anon_vma*)(m - 1) : nullptr;
}

void folio_copy_pages(folio* dst, const folio* src) {
    unsigned long n = folio_nr_pages(src);
    for (unsigned long i = 0; i < n; i++) {
        memcpy(page_address(&dst->page_ + i), page_address(&src->page_ + i), PAGE_SIZE);
        cond_resched();
    }
}

// This processor reports no machine checks on a copy.
int folio_copy_pages_mc(folio* dst, const folio* src) {
    folio_copy_pages(dst, src);
    return 0;
}

int page_compare_contents(const page* a, const page* b) {
    const u32* x = (const u32*)page_address(a);
    const u32* y = (const u32*)page_address(b);
    for (unsigned i = 0; i < PAGE_SIZE / 4; i++)
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    return 0;
}

// Walkers of all memory hold it for reading; offlining would take it
// for writing.
static DECLARE_RWSEM(page_offline_rwsem);
void page_offline_freeze() { down_read(&page_offline_rwsem); }
void page_offline_thaw() { up_read(&page_offline_rwsem); }
