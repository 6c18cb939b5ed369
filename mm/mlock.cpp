// Locking pages in memory: mlock, mlock2, munlock, mlockall, munlockall.
// Locked areas have their pages faulted in; the page reclaim of this
// system never takes anonymous pages, so the area flag is what keeps them.
#include <asm/ptrace.h>
#include <orvex/capability.h>
#include <orvex/errno.h>
#include <orvex/mm_area.h>
#include <orvex/sched.h>
#include <orvex/signal.h>

bool mlock_permitted();

namespace {
constexpr unsigned long kLockMask = VM_LOCKED | VM_LOCKONFAULT;

unsigned long memlock_limit_pages() {
    u32 v = current->signal ? current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur : ~0u;
    return v == ~0u ? ~0ul : v >> PAGE_SHIFT;
}

int mlock_area_fixup(vm_area_struct* a, unsigned long start, unsigned long end, unsigned long newflags) {
    if (newflags == a->vm_flags || (a->vm_flags & (VM_SPECIAL | VM_DROPPABLE))) return 0;
    return vma_modify_set_flags(a, start, end, newflags);
}

unsigned long locked_pages_in(mm_struct* mm, unsigned long start, unsigned long end) {
    unsigned long n = 0;
    for (vm_area_struct* a = mm_area_find_intersection(mm, start, end); a && a->vm_start < end;
         a = mm_area_find(mm, a->vm_end)) {
        if (!(a->vm_flags & VM_LOCKED)) continue;
        unsigned long s = a->vm_start > start ? a->vm_start : start, e = a->vm_end < end ? a->vm_end : end;
        n += (e - s) >> PAGE_SHIFT;
        if (a->vm_end >= end) break;
    }
    return n;
}
}  // namespace

int mlock_range_set_flags(unsigned long start, unsigned long len, unsigned long lock_flags) {
    mm_struct* mm = current->mm;
    unsigned long end = start + len;
    if (end < start) return -EINVAL;
    if (!len) return 0;
    vm_area_struct* a = mm_area_find_intersection(mm, start, end);
    if (!a) return -ENOMEM;
    unsigned long at = start;
    while (at < end) {
        a = mm_area_find(mm, at);
        if (!a || a->vm_start > at) return -ENOMEM;
        unsigned long e = a->vm_end < end ? a->vm_end : end;
        int err = mlock_area_fixup(a, at, e, (a->vm_flags & ~kLockMask) | lock_flags);
        if (err) return err;
        at = e;
    }
    return 0;
}

int mlock_range_apply(unsigned long start, unsigned long len, unsigned long area_flags) {
    if (!mlock_permitted()) return -EPERM;
    len = PAGE_ALIGN(len + (start & ~PAGE_MASK));
    start &= PAGE_MASK;
    mm_struct* mm = current->mm;
    if (!mm) return -ENOMEM;
    if (down_write_killable(&mm->mmap_lock)) return -EINTR;
    unsigned long locked = (len >> PAGE_SHIFT) + mm->locked_vm, limit = memlock_limit_pages();
    if (locked > limit && !capable(CAP_IPC_LOCK)) {
        unsigned long end = start + len < start ? TASK_SIZE : start + len;
        locked -= locked_pages_in(mm, start, end);
        if (locked > limit) {
            up_write(&mm->mmap_lock);
            return -ENOMEM;
        }
    }
    int err = mlock_range_set_flags(start, len, area_flags);
    up_write(&mm->mmap_lock);
    if (err) return err;
    if (area_flags & VM_LOCKONFAULT) return 0;
    err = mm_prefault_range(start, start + len);
    return err == -EFAULT ? -ENOMEM : err == -ENOMEM ? -EAGAIN : err;
}

int mlockall_set_flags(unsigned long flags) {
    mm_struct* mm = current->mm;
    mm->def_flags &= ~kLockMask;
    if (flags & 2) {  // future
        mm->def_flags |= VM_LOCKED;
        if (flags & 4) mm->def_flags |= VM_LOCKONFAULT;
        if (!(flags & 1)) return 0;
    }
    unsigned long bits = 0;
    if (flags & 1) bits = (flags & 4) ? kLockMask : VM_LOCKED;
    // By address: an area changed may be merged into the one before it.
    for (unsigned long at = 0; vm_area_struct* a = mm_area_find(mm, at);) {
        at = a->vm_end;
        mlock_area_fixup(a, a->vm_start, at, (a->vm_flags & ~kLockMask) | bits);
        if (!at || at >= TASK_SIZE) break;
    }
    return 0;
}

extern "C" long sys_mlock_entry(register_frame* regs) { return mlock_range_apply(regs->gpr[3], regs->gpr[4], VM_LOCKED); }

extern "C" long sys_mlock2_entry(register_frame* regs) {
    unsigned long flags = regs->gpr[5];
    if (flags & ~1ul) return -EINVAL;
    return mlock_range_apply(regs->gpr[3], regs->gpr[4], flags ? kLockMask : VM_LOCKED);
}

extern "C" long sys_munlock_entry(register_frame* regs) {
    unsigned long start = regs->gpr[3], len = regs->gpr[4];
    len = PAGE_ALIGN(len + (start & ~PAGE_MASK));
    start &= PAGE_MASK;
    mm_struct* mm = current->mm;
    if (!mm) return -ENOMEM;
    if (down_write_killable(&mm->mmap_lock)) return -EINTR;
    int err = mlock_range_set_flags(start, len, 0);
    up_write(&mm->mmap_lock);
    return err;
}

extern "C" long sys_mlockall_entry(register_frame* regs) {
    unsigned long flags = regs->gpr[3];
    if (!flags || flags == 4 || (flags & ~7ul)) return -EINVAL;
    if (!mlock_permitted()) return -EPERM;
    mm_struct* mm = current->mm;
    if (!mm) return -ENOMEM;
    if (down_write_killable(&mm->mmap_lock)) return -EINTR;
    int err = 0;
    if ((flags & 1) && mm->total_vm > memlock_limit_pages() && !capable(CAP_IPC_LOCK))
        err = -ENOMEM;
    else
        mlockall_set_flags(flags);
    up_write(&mm->mmap_lock);
    if (!err && (flags & 1) && !(flags & 4)) {
        for (vm_area_struct* a = mm_area_find(mm, 0); a; a = mm_area_find(mm, a->vm_end)) {
            mm_prefault_range(a->vm_start, a->vm_end);
            if (a->vm_end >= TASK_SIZE) break;
        }
    }
    return err;
}

extern "C" long sys_munlockall_entry(register_frame*) {
    mm_struct* mm = current->mm;
    if (!mm) return 0;
    if (down_write_killable(&mm->mmap_lock)) return -EINTR;
    mlockall_set_flags(0);
    up_write(&mm->mmap_lock);
    return 0;
}
