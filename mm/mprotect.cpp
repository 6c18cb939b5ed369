// Protection changes: mprotect splits and merges the areas of a range
// and rewrites their present entries in place, so that no fault is needed
// to apply the new rights; stale translations go in one flush at the end.
#include <asm/ptrace.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/mm.h>
#include <orvex/mm_area.h>
#include <orvex/pagemap.h>
#include <orvex/sched.h>

namespace {
constexpr unsigned long kProtGrowsDown = 0x01000000, kProtGrowsUp = 0x02000000;
// Bits an entry keeps when its protection changes: frame, hash copy,
// dirty, accessed and the raw-frame mark.
constexpr pte_t kKeptBits = 0xfffff982;
constexpr unsigned long kReadImpliesExec = 0x400000;
constexpr unsigned long kProtRead = 1, kProtExec = 4;

// A locked private area made writable copies its pages at once rather
// than at the next write.
bool populate_after_change(unsigned long oldflags, unsigned long newflags) {
    return (newflags & (VM_LOCKED | VM_WRITE | VM_SHARED)) == (VM_LOCKED | VM_WRITE) &&
           !(oldflags & (VM_WRITE | VM_SHARED));
}

bool page_anon_exclusive(page* p) { return p && ((unsigned long)p->mapping & 1) && test_page_flag(p, PG_owner_2); }

// Only an area that may write has entries to make writable at once; of
// those, shared areas that note the first write of a clean page (dirty
// accounting and the file's own write notification) wait for the fault.
bool area_may_upgrade(vm_area_struct* a) {
    if (!(a->vm_flags & VM_WRITE)) return false;
    return !(a->vm_flags & VM_SHARED) || !vma_write_notify_needed(a);
}
}  // namespace

bool vma_write_notify_needed(vm_area_struct* a) {
    if ((a->vm_flags & (VM_WRITE | VM_SHARED)) != (VM_WRITE | VM_SHARED)) return false;
    if (a->vm_ops && (a->vm_ops->page_mkwrite || a->vm_ops->pfn_mkwrite)) return true;
    if (a->vm_flags & VM_PFNMAP) return false;
    // Written pages of a file that is written back are counted dirty when
    // the write is noticed.
    return a->vm_file && a->vm_file->mapping && mapping_can_writeback(a->vm_file->mapping);
}

long protection_change_range(tlb_gather* tlb, vm_area_struct* area, unsigned long start, unsigned long end,
                             unsigned cflags) {
    BUG_ON((cflags & (PROT_CHANGE_WP | PROT_CHANGE_WP_RESOLVE)) == (PROT_CHANGE_WP | PROT_CHANGE_WP_RESOLVE));
    BUG_ON(cflags & PROT_CHANGE_NUMA);
    BUG_ON(end <= start);
    mm_struct* mm = area->vm_mm;
    if (!(tlb->flags & TLB_GATHER_FULL_MM)) {
        if (area->vm_flags & VM_EXEC) tlb->flags |= TLB_GATHER_EXEC;
        if (area->vm_flags & (VM_PFNMAP | VM_MIXEDMAP)) tlb->flags |= TLB_GATHER_PFNMAP;
    }
    bool shared = area->vm_flags & VM_SHARED;
    pte_t prot = area->vm_page_prot & ~kKeptBits;
    long changed = 0;
    for (unsigned long addr = start; addr < end;) {
        unsigned long next = ((addr >> PGDIR_SHIFT) + 1) << PGDIR_SHIFT;
        if (!next || next > end) next = end;
        pgd_t* de = &mm->pgd[addr >> PGDIR_SHIFT];
        spinlock_t* ptl;
        pte_t* first = *de ? pte_map_and_lock(mm, de, addr, &ptl) : nullptr;
        if (!first) {
            addr = next;
            continue;
        }
        if (tlb->page_size != PAGE_SIZE) {
            if (tlb->page_size && !(tlb->flags & TLB_GATHER_FULL_MM)) tlb_gather_flush(tlb);
            tlb->page_size = PAGE_SIZE;
        }
        pte_t* ptep = first;
        for (; addr < next; addr += PAGE_SIZE, ptep++) {
            pte_t old = *ptep;
            if (pte_none(old)) continue;
            if (pte_present(old)) {
                pte_t n = (old & kKeptBits) | prot;
                if ((cflags & PROT_CHANGE_TRY_WRITABLE) && !(n & _PAGE_RW) && !(old & _PAGE_SPECIAL)) {
                    bool up;
                    if (!(area->vm_flags & VM_WRITE)) {
                        WARN_ON_ONCE(1);
                        up = false;
                    } else if (shared) {
                        up = old & _PAGE_DIRTY;
                    } else {
                        up = page_anon_exclusive(pte_to_normal_page(area, addr, old));
                    }
                    if (up) n |= _PAGE_RW | _PAGE_READ;
                }
                if (pte_same(n, old)) continue;
                mm_pte_write(mm, addr, ptep, n);
                tlb_gather_note_range(tlb, addr, PAGE_SIZE);
                changed++;
                continue;
            }
            // Markers and swap-style entries keep their meaning; only a
            // marker without poison or guard flags goes on a resolve request.
            unsigned type = (old >> 3) & 0x1f;
            if (type == 31 && !((old >> 8) & 0x6) && (cflags & PROT_CHANGE_WP_RESOLVE)) {
                mm_pte_write(mm, addr, ptep, 0);
                changed++;
            }
        }
        pte_unmap_unlock(first, ptl);
    }
    return changed;
}

int mprotect_area_fixup(tlb_gather* tlb, vm_area_struct* area, vm_area_struct** prev, unsigned long start,
                        unsigned long end, unsigned long newflags) {
    unsigned long oldflags = area->vm_flags;
    if (newflags == oldflags) {
        *prev = area;
        return 0;
    }
    mm_struct* mm = area->vm_mm;
    unsigned long n = (end - start) >> PAGE_SHIFT;
    long charged = 0;
    if (newflags & VM_WRITE) {
        if (!mm_may_expand(mm, newflags, n) && mm_may_expand(mm, oldflags, n)) return -ENOMEM;
        // Private pages that become writable are promised now, once.
        if (!(oldflags & (VM_ACCOUNT | VM_WRITE | VM_HUGETLB | VM_SHARED | VM_NORESERVE))) {
            charged = (long)n;
            if (vm_commit_charge(mm, charged)) return -ENOMEM;
            newflags |= VM_ACCOUNT;
        }
    } else if ((newflags & VM_ACCOUNT) && area_is_anonymous(area) && !area->anon) {
        // Never written, so nothing needs the promise any more.
        newflags &= ~VM_ACCOUNT;
    }
    vm_area_struct* res;
    int err = vma_modify_set_flags(area, start, end, newflags, &res);
    if (err) {
        if (charged) vm_commit_uncharge(charged);
        return err;
    }
    if ((oldflags & VM_ACCOUNT) && !(newflags & VM_ACCOUNT)) vm_unacct_pages((long)n);
    *prev = res;
    protection_change_range(tlb, res, start, end, area_may_upgrade(res) ? PROT_CHANGE_TRY_WRITABLE : 0);
    return 0;
}

int mprotect_range(unsigned long start, unsigned long len, unsigned long prot) {
    mm_struct* mm = current->mm;
    bool rie = (prot & kProtRead) && (current->personality & kReadImpliesExec);
    unsigned long grows = prot & (kProtGrowsDown | kProtGrowsUp);
    if (grows == (kProtGrowsDown | kProtGrowsUp)) return -EINVAL;
    if (start & ~PAGE_MASK) return -EINVAL;
    if (!len) return 0;
    len = PAGE_ALIGN(len);
    unsigned long end = start + len;
    if (end <= start) return -ENOMEM;
    prot &= ~grows;
    if (prot > 15) return -EINVAL;
    if (!mm) return -ENOMEM;
    if (down_write_killable(&mm->mmap_lock)) return -EINTR;
    int err = 0;
    vm_area_struct* a = mm_area_find_intersection(mm, start, end);
    if (!a) {
        err = -ENOMEM;
    } else if (grows & kProtGrowsDown) {
        if (a->vm_start >= end) err = -ENOMEM;
        else if (!(a->vm_flags & VM_GROWSDOWN)) err = -EINVAL;
        else start = a->vm_start;
    } else if (a->vm_start > start) {
        err = -ENOMEM;
    } else if (grows & kProtGrowsUp) {
        err = -EINVAL;  // no area grows upwards on this machine
    }
    if (err) {
        up_write(&mm->mmap_lock);
        return err;
    }
    vm_area_struct* prev = a;
    tlb_gather tlb;
    tlb_gather_start(&tlb, mm);
    unsigned long at = start, pop_start = 0, pop_end = 0;
    while (a && a->vm_start < end) {
        if (a->vm_start > at) {
            err = -ENOMEM;
            break;
        }
        unsigned long p = prot;
        if (rie && (a->vm_flags & VM_MAYEXEC)) p |= kProtExec;
        unsigned long newflags = (p & 7) | (a->vm_flags & ~7ul);
        if ((newflags & ~(newflags >> 4)) & 7) {
            err = -EACCES;
            break;
        }
        if ((mm->flags & (1ul << MMF_HAS_MDWE)) && (newflags & VM_EXEC) &&
            ((newflags & VM_WRITE) || !(a->vm_flags & VM_EXEC))) {
            err = -EACCES;
            break;
        }
        unsigned long part_end = a->vm_end < end ? a->vm_end : end;
        if (a->vm_ops && a->vm_ops->mprotect && (err = a->vm_ops->mprotect(a, at, part_end, newflags))) break;
        unsigned long oldflags = a->vm_flags;
        if ((err = mprotect_area_fixup(&tlb, a, &prev, at, part_end, newflags))) break;
        if (populate_after_change(oldflags, newflags)) {
            if (!pop_end) pop_start = at;
            pop_end = part_end;
        }
        at = prev->vm_end;
        if (at >= end || !at) break;
        a = mm_area_find(mm, at);
    }
    tlb_gather_finish(&tlb);
    if (!err && at < end) err = -ENOMEM;
    up_write(&mm->mmap_lock);
    if (pop_end) mm_prefault_range(pop_start, pop_end - pop_start, true);
    return err;
}

extern "C" long sys_mprotect_entry(register_frame* regs) {
    return mprotect_range(regs->gpr[3], regs->gpr[4], regs->gpr[5]);
}
