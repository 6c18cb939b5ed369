// Moving and resizing mappings (mremap) and syncing them (msync).
#include <asm/ptrace.h>
#include <orvex/errno.h>
#include <orvex/mm_area.h>
#include <orvex/pagemap.h>
#include <orvex/sched.h>

unsigned long move_page_range(mm_struct* mm, unsigned long from, unsigned long to, unsigned long len);
int vma_insert_accounted(mm_struct* mm, vm_area_struct* a);

namespace {
constexpr unsigned long kMayMove = 1, kFixed = 2, kDontUnmap = 4;

bool err_addr(unsigned long v) { return v >= (unsigned long)-4095; }

// Copies the area's [old, old + len) to a new area at `to` of new_len
// bytes with the pages of the old range; the old range is unmapped unless
// kept.  The new address or an error.
unsigned long move_area(vm_area_struct* a, unsigned long old, unsigned long len, unsigned long to,
                        unsigned long new_len, bool keep_old) {
    mm_struct* mm = a->vm_mm;
    if (mm->map_count >= max_map_count - 3) return (unsigned long)-ENOMEM;
    vm_area_struct* n = area_struct_dup(a);
    if (!n) return (unsigned long)-ENOMEM;
    n->vm_start = to;
    n->vm_end = to + new_len;
    n->vm_pgoff = a->vm_pgoff + ((old - a->vm_start) >> PAGE_SHIFT);
    if (anon_vma_link_clone(n, a, ANON_LINK_MOVE)) {
        area_struct_free(n);
        return (unsigned long)-ENOMEM;
    }
    if (n->vm_file) {
        get_file(n->vm_file);
        mapping_area_link(n);
    }
    if (int err = vma_insert_accounted(mm, n)) {
        area_struct_free(n);
        return (unsigned long)err;
    }
    mm_account_area_pages(mm, n->vm_flags, (long)(new_len >> PAGE_SHIFT));
    if (!keep_old && move_page_range(mm, old, to, len) < len) return (unsigned long)-ENOMEM;
    if (n->vm_ops && n->vm_ops->mremap) {
        int err = n->vm_ops->mremap(n);
        if (err) return (unsigned long)err;
    }
    if (!keep_old) vma_unmap_range(mm, old, old + len);
    return to;
}
}  // namespace

unsigned long mm_remap(mm_struct* mm, unsigned long old, unsigned long old_len, unsigned long new_len,
                       unsigned long flags, unsigned long new_addr) {
    if (flags & ~(kMayMove | kFixed | kDontUnmap)) return (unsigned long)-EINVAL;
    if ((flags & (kFixed | kDontUnmap)) && !(flags & kMayMove)) return (unsigned long)-EINVAL;
    if (old & ~PAGE_MASK) return (unsigned long)-EINVAL;
    old_len = PAGE_ALIGN(old_len);
    new_len = PAGE_ALIGN(new_len);
    if (!new_len) return (unsigned long)-EINVAL;
    if ((flags & kDontUnmap) && old_len != new_len) return (unsigned long)-EINVAL;
    vm_area_struct* a = mm_area_find(mm, old);
    if (!a || a->vm_start > old) return (unsigned long)-EFAULT;
    if (old_len > a->vm_end - old) return (unsigned long)-EFAULT;
    if (new_len > old_len && (a->vm_flags & (VM_DONTEXPAND | VM_PFNMAP))) return (unsigned long)-EFAULT;
    if (flags & kFixed) {
        if (new_addr & ~PAGE_MASK) return (unsigned long)-EINVAL;
        if (new_addr >= TASK_SIZE || new_len > TASK_SIZE - new_addr) return (unsigned long)-EINVAL;
        if (new_addr < old + old_len && old < new_addr + new_len) return (unsigned long)-EINVAL;
        int err = vma_unmap_range(mm, new_addr, new_addr + new_len);
        if (err) return (unsigned long)err;
        if (old_len > new_len) {
            vma_unmap_range(mm, old + new_len, old + old_len);
            old_len = new_len;
        }
        a = mm_area_find(mm, old);
        return move_area(a, old, old_len, new_addr, new_len, flags & kDontUnmap);
    }
    if (new_len <= old_len && !(flags & kDontUnmap)) {
        if (new_len < old_len) {
            int err = vma_unmap_range(mm, old + new_len, old + old_len);
            if (err) return (unsigned long)err;
        }
        return old;
    }
    unsigned long grow = (new_len - old_len) >> PAGE_SHIFT;
    if (!(flags & kDontUnmap) && old + old_len == a->vm_end) {
        vm_area_struct* next = mm_area_find(mm, a->vm_end);
        if (old + new_len <= TASK_SIZE && old + new_len > old && (!next || next->vm_start >= old + new_len)) {
            if (!mm_may_expand(mm, a->vm_flags, grow)) return (unsigned long)-ENOMEM;
            area_span_set(a, a->vm_start, old + new_len, a->vm_pgoff);
            if (mtree_store_span(&mm->mm_mt, a->vm_start, a->vm_end - 1, a, GFP_KERNEL)) return (unsigned long)-ENOMEM;
            mm_account_area_pages(mm, a->vm_flags, (long)grow);
            if (a->vm_flags & VM_LOCKED) mm->locked_vm += grow;
            return old;
        }
    }
    if (!(flags & kMayMove)) return (unsigned long)-ENOMEM;
    if (!mm_may_expand(mm, a->vm_flags, grow)) return (unsigned long)-ENOMEM;
    unsigned long to = unmapped_area_get(a->vm_file, 0, new_len, 0, 0, a->vm_flags);
    if (err_addr(to)) return to;
    return move_area(a, old, old_len, to, new_len, flags & kDontUnmap);
}

extern "C" long sys_mremap_entry(register_frame* regs) {
    mm_struct* mm = current->mm;
    if (!mm) return -EFAULT;
    if (down_write_killable(&mm->mmap_lock)) return -EINTR;
    unsigned long* g = regs->gpr;
    unsigned long r = mm_remap(mm, g[3], g[4], g[5], g[6], g[7]);
    up_write(&mm->mmap_lock);
    return (long)r;
}

// msync: flags 1 asynchronous, 2 invalidate, 4 synchronous.  Anonymous
// memory has nothing to write back; the range must be mapped.
extern "C" long sys_msync_entry(register_frame* regs) {
    unsigned long start = regs->gpr[3], len = regs->gpr[4], flags = regs->gpr[5];
    if (flags & ~7ul) return -EINVAL;
    if ((flags & 1) && (flags & 4)) return -EINVAL;
    if (start & ~PAGE_MASK) return -EINVAL;
    len = PAGE_ALIGN(len);
    unsigned long end = start + len;
    if (end < start) return -ENOMEM;
    if (end == start) return 0;
    mm_struct* mm = current->mm;
    if (!mm) return -ENOMEM;
    if (down_read_killable(&mm->mmap_lock)) return -EINTR;
    int err = 0;
    for (unsigned long at = start; at < end;) {
        vm_area_struct* a = mm_area_find(mm, at);
        if (!a || a->vm_start >= end) {
            err = -ENOMEM;
            break;
        }
        if (a->vm_start > at) err = -ENOMEM;
        if ((flags & 2) && (a->vm_flags & VM_LOCKED)) {
            err = -EBUSY;
            break;
        }
        at = a->vm_end;
    }
    up_read(&mm->mmap_lock);
    return err;
}
