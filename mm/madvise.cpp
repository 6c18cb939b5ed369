// Memory advice: read-ahead hints, fork and dump behaviour, dropping pages
// and prefaulting, applied area by area over the range.
#include <asm/ptrace.h>
#include <orvex/errno.h>
#include <orvex/mm_area.h>
#include <orvex/sched.h>


namespace {

enum : int {
    MADV_NORMAL = 0, MADV_RANDOM = 1, MADV_SEQUENTIAL = 2, MADV_WILLNEED = 3, MADV_DONTNEED = 4,
    MADV_FREE = 8, MADV_REMOVE = 9, MADV_DONTFORK = 10, MADV_DOFORK = 11, MADV_DONTDUMP = 16,
    MADV_DODUMP = 17, MADV_WIPEONFORK = 18, MADV_KEEPONFORK = 19, MADV_COLD = 20, MADV_PAGEOUT = 21,
    MADV_POPULATE_READ = 22, MADV_POPULATE_WRITE = 23, MADV_DONTNEED_LOCKED = 24,
};

bool advice_changes_flags(int advice) {
    switch (advice) {
    case MADV_NORMAL: case MADV_RANDOM: case MADV_SEQUENTIAL: case MADV_DONTFORK: case MADV_DOFORK:
    case MADV_DONTDUMP: case MADV_DODUMP: case MADV_WIPEONFORK: case MADV_KEEPONFORK: return true;
    default: return false;
    }
}

bool advice_valid(int advice) {
    if (advice_changes_flags(advice)) return true;
    switch (advice) {
    case MADV_WILLNEED: case MADV_DONTNEED: case MADV_FREE: case MADV_REMOVE: case MADV_COLD:
    case MADV_PAGEOUT: case MADV_POPULATE_READ: case MADV_POPULATE_WRITE: case MADV_DONTNEED_LOCKED: return true;
    default: return false;
    }
}

// The new flags for a flag advice, or an error.
long advised_flags(vm_area_struct* a, int advice) {
    unsigned long f = a->vm_flags;
    switch (advice) {
    case MADV_NORMAL: return f & ~(VM_SEQ_READ | VM_RAND_READ);
    case MADV_RANDOM: return (f & ~VM_SEQ_READ) | VM_RAND_READ;
    case MADV_SEQUENTIAL: return (f & ~VM_RAND_READ) | VM_SEQ_READ;
    case MADV_DONTFORK: return f | VM_DONTCOPY;
    case MADV_DOFORK:
        if (f & VM_SPECIAL) return -EINVAL;
        return f & ~VM_DONTCOPY;
    case MADV_DONTDUMP: return f | VM_DONTDUMP;
    case MADV_DODUMP:
        if ((f & (VM_SPECIAL | VM_DROPPABLE))) return -EINVAL;
        return f & ~VM_DONTDUMP;
    case MADV_WIPEONFORK:
        if (a->vm_file || (f & VM_SHARED) || a->vm_ops) return -EINVAL;
        return f | VM_WIPEONFORK;
    case MADV_KEEPONFORK:
        if (f & VM_DROPPABLE) return -EINVAL;
        return f & ~VM_WIPEONFORK;
    }
    return -EINVAL;
}

long advise_area(vm_area_struct* a, unsigned long start, unsigned long end, int advice) {
    if (advice_changes_flags(advice)) {
        long nf = advised_flags(a, advice);
        if (nf < 0) return nf;
        return vma_modify_set_flags(a, start, end, (unsigned long)nf);
    }
    switch (advice) {
    case MADV_DONTNEED:
    case MADV_DONTNEED_LOCKED:
    case MADV_FREE:
        if ((a->vm_flags & VM_PFNMAP) || (advice != MADV_DONTNEED_LOCKED && (a->vm_flags & VM_LOCKED)))
            return -EINVAL;
        if (advice == MADV_FREE && a->vm_ops) return -EINVAL;
        zap_page_range(a, start, end);
        return 0;
    case MADV_REMOVE:
        if (!(a->vm_flags & VM_SHARED) || !(a->vm_flags & VM_WRITE)) return -EACCES;
        return a->vm_file ? -EOPNOTSUPP : -EINVAL;
    default: return 0;  // will need, cold, page out: nothing is swapped or cached here
    }
}

}  // namespace

int madvise_apply(mm_struct* mm, unsigned long start, unsigned long len, int advice) {
    if (!advice_valid(advice)) return -EINVAL;
    if (start & ~PAGE_MASK) return -EINVAL;
    unsigned long end = start + PAGE_ALIGN(len);
    if (end < start || (len && PAGE_ALIGN(len) == 0)) return -EINVAL;
    if (end == start) return 0;
    if (advice == MADV_POPULATE_READ || advice == MADV_POPULATE_WRITE) {
        for (unsigned long a = start; a < end; a += PAGE_SIZE) {
            vm_area_struct* area = mm_fault_lock_area(mm, a, nullptr);
            if (!area) return -ENOMEM;
            unsigned r = area_fault_resolve(area, a, advice == MADV_POPULATE_WRITE ? FAULT_F_WRITE : 0, nullptr);
            if (!(r & (VM_FAULT_AGAIN | VM_FAULT_DONE_UNLOCKED))) up_read(&mm->mmap_lock);
            if (r & VM_FAULT_OOM) return -ENOMEM;
            if (r & VM_FAULT_ERROR_MASK) return -EFAULT;
        }
        return 0;
    }
    bool write = advice_changes_flags(advice);
    if (write ? down_write_killable(&mm->mmap_lock) : down_read_killable(&mm->mmap_lock)) return -EINTR;
    long err = 0;
    bool hole = false;
    for (unsigned long at = start; at < end;) {
        vm_area_struct* a = mm_area_find(mm, at);
        if (!a || a->vm_start >= end) {
            hole = true;
            break;
        }
        if (a->vm_start > at) hole = true, at = a->vm_start;
        unsigned long e = a->vm_end < end ? a->vm_end : end;
        err = advise_area(a, at, e, advice);
        if (err) break;
        at = e;
    }
    if (write)
        up_write(&mm->mmap_lock);
    else
        up_read(&mm->mmap_lock);
    return err ? (int)err : hole ? -ENOMEM : 0;
}

extern "C" long sys_madvise_entry(register_frame* regs) {
    mm_struct* mm = current->mm;
    if (!mm) return -ENOMEM;
    return madvise_apply(mm, regs->gpr[3], regs->gpr[4], (int)regs->gpr[5]);
}
