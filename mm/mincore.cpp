// Page residency: mincore reports one byte per page, 1 when the page is
// resident.  Pages of files ask the file's page cache, which keeps nothing
// for an area here: their unmapped pages read as not resident.
#include <asm/ptrace.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/mm_area.h>
#include <orvex/sched.h>
#include <orvex/uaccess.h>

namespace {
// Areas with operations but no file show nothing of themselves: all 1s.
bool mincore_may_look(vm_area_struct* a) { return !a->vm_ops || a->vm_file; }

void mincore_page_cache(unsigned long start, unsigned long end, vm_area_struct*, u8* out) {
    for (unsigned long a = start; a < end; a += PAGE_SIZE) *out++ = 0;
}

// Residency of [start, end) of one area into out.
void mincore_walk(vm_area_struct* area, unsigned long start, unsigned long end, u8* out) {
    mm_struct* mm = area->vm_mm;
    for (unsigned long a = start; a < end; a += PAGE_SIZE, out++) {
        pte_t* ptep = pte_offset_lookup(mm, a);
        pte_t e = ptep ? *ptep : 0;
        if (pte_none(e))
            mincore_page_cache(a, a + PAGE_SIZE, area, out);
        else
            *out = pte_present(e) ? 1 : 0;
    }
}
}  // namespace

extern "C" long sys_mincore_entry(register_frame* regs) {
    unsigned long start = regs->gpr[3], len = regs->gpr[4], vec = regs->gpr[5];
    if (start & ~PAGE_MASK) return -EINVAL;
    if (len > TASK_SIZE || start > TASK_SIZE - len) return -ENOMEM;
    unsigned long pages = (len + PAGE_SIZE - 1) >> PAGE_SHIFT;
    if (vec > TASK_SIZE || pages > TASK_SIZE - vec) return -EFAULT;
    mm_struct* mm = current->mm;
    if (!mm) return -ENOMEM;
    u8* bounce = (u8*)__get_free_page(GFP_USER);
    if (!bounce) return -EAGAIN;
    long err = 0;
    while (pages) {
        down_read(&mm->mmap_lock);
        vm_area_struct* a = mm_area_find(mm, start);
        if (!a || a->vm_start > start) {
            up_read(&mm->mmap_lock);
            err = -ENOMEM;
            break;
        }
        unsigned long chunk = pages < 4096 ? pages : 4096;
        unsigned long end = start + chunk * PAGE_SIZE;
        if (end > a->vm_end || end < start) end = a->vm_end;
        unsigned long n = (end - start + PAGE_SIZE - 1) >> PAGE_SHIFT;
        if (mincore_may_look(a))
            mincore_walk(a, start, end, bounce);
        else
            for (unsigned long i = 0; i < n; i++) bounce[i] = 1;
        up_read(&mm->mmap_lock);
        if (copy_to_user((void*)vec, bounce, n)) {
            err = -EFAULT;
            break;
        }
        vec += n;
        start += n * PAGE_SIZE;
        pages -= n;
    }
    free_page((unsigned long)bounce);
    return err;
}
