// Moving and resizing mappings (mremap) and syncing them (msync).  A move
// copies no page: the page-table entries themselves are carried over to
// the new address, and the committed-memory charge moves with the area.
#include <asm/ptrace.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/mm_area.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/vma.h>

namespace {
// Changes the address or length of a mapping, and writes shared file mappings back to their files.
// sys_mremap_entry packs the registers into one remap_request, mremap_apply validates it and takes
// mmap_lock for writing, and the helpers pass that request along, updating its area, lengths and
// new_addr. remap_check_area must run before any helper that reads type or delta. Growth in place
// is tried before a move; a move copies the area record, carries the entries over with
// page_tables_move and then unmaps the old range. Addresses and negative error codes share one
// unsigned long result, told apart by err_addr.
constexpr unsigned long kTableSpan = 1ul << PGDIR_SHIFT;
constexpr unsigned long kTableMask = ~(kTableSpan - 1);

// The top 4095 values stand for negative error codes. -12 cast to unsigned long falls among them,
// while a page-aligned address cannot: with 4 KiB pages the highest page starts at -4096.
bool err_addr(unsigned long v) { return v >= (unsigned long)-4095; }

// With MREMAP_DONTUNMAP alone new_addr is a hint that remap_pick_new_address may replace; with
// MREMAP_FIXED the target range is cleared first.
bool implies_new_addr(const remap_request* r) { return r->flags & (MREMAP_FIXED | MREMAP_DONTUNMAP); }

// For an address in a hole, mm_area_find can return the next area above it; the start test turns
// that case into null.
vm_area_struct* area_holding(mm_struct* mm, unsigned long addr) {
    vm_area_struct* a = mm_area_find(mm, addr);
    return a && a->vm_start <= addr ? a : nullptr;
}

// An address already on a boundary moves on to the next one, so a step is not empty while addr is
// below end. In the topmost table the sum wraps to 0, and the test of b then falls back to end.
unsigned long next_table_boundary(unsigned long addr, unsigned long end) {
    unsigned long b = (addr + kTableSpan) & kTableMask;
    return b && b < end ? b : end;
}

// Takes what keeps reverse-map walkers from seeing a page in neither place.
void rmap_locks_take(vm_area_struct* a) {
    // The file lock comes before the anon lock, and rmap_locks_drop releases them in reverse. Both
    // calls need the same area, so that each lock taken is also released.
    if (a->vm_file) down_write(&a->vm_file->mapping->i_mmap_rwsem);
    if (a->anon) down_write(&a->anon->root->rwsem);
}

void rmap_locks_drop(vm_area_struct* a) {
    if (a->anon) up_write(&a->anon->root->rwsem);
    if (a->vm_file) up_write(&a->vm_file->mapping->i_mmap_rwsem);
}
}  // namespace

// Tells whether a walk may start below addr, at the table boundary. Outside the stack case addr
// must be the start of its area and nothing may be mapped between the boundary and that start, or
// a neighbour's entries would be moved too. A stack area that itself reaches down to the boundary
// passes at once.
bool page_tables_can_align_down(const page_table_move_request* req, vm_area_struct* area, unsigned long addr,
                                unsigned long mask) {
    unsigned long masked = addr & mask;
    if (!req->for_stack && area->vm_start != addr) return false;
    if (req->for_stack && masked >= area->vm_start) return true;
    return !mm_area_find_intersection(area->vm_mm, masked, area->vm_start);
}

unsigned long page_tables_move(page_table_move_request* req) {
    if (!req->len) return 0;
    mm_struct* mm = req->old_area->vm_mm;
    unsigned long old = req->old_addr, to = req->new_addr;
    unsigned long old_end = req->old_end;
    // Whole tables line up when both ends share their offset in a table.
    if ((old & ~kTableMask) && (old & ~kTableMask) == (to & ~kTableMask) && ((old + kTableSpan) & kTableMask) < old_end &&
        page_tables_can_align_down(req, req->old_area, old, kTableMask) &&
        page_tables_can_align_down(req, req->new_area, to, kTableMask)) {
        // With a table span of 0x400000, old 0x7ff000 and to 0xbff000 share the offset 0x3ff000
        // and become 0x400000 and 0x800000. No other area owns the entries this adds below the old
        // start.
        old &= kTableMask;
        to &= kTableMask;
    }
    while (old < old_end) {
        // A step ends at the nearer table boundary of the two sides, so one source and one target
        // table serve all of it. With a span of 0x400000, old 0x3fe000 and to 0x7ff000, the source
        // table has 0x2000 bytes left and the target 0x1000: one page moves, and the next turn
        // starts at 0x3ff000 and 0x800000.
        unsigned long step = next_table_boundary(old, old_end) - old;
        unsigned long to_step = next_table_boundary(to, to + step) - to;
        if (to_step < step) step = to_step;
        pgd_t* ode = &mm->pgd[old >> PGDIR_SHIFT];
        if (!READ_ONCE(*ode)) {
            old += step;
            to += step;
            continue;
        }
        // The target table is allocated before the page-table spinlock is taken. On failure the
        // loop ends early, and the return value tells the caller how far it came.
        if (!pte_alloc_lookup(mm, to)) break;
        if (req->need_rmap_locks) rmap_locks_take(req->old_area);
        spinlock_t* ptl;
        pte_t* src = pte_map_and_lock(mm, ode, old, &ptl);
        pte_t* dst = src ? pte_map(&mm->pgd[to >> PGDIR_SHIFT], to, nullptr) : nullptr;
        if (!dst) {
            if (src) pte_unmap_unlock(src, ptl);
            if (req->need_rmap_locks) rmap_locks_drop(req->old_area);
            // A table could not be mapped. If the source directory entry is still set, the same
            // step is tried again; if it has gone, there is nothing left to move and the step is
            // skipped.
            if (READ_ONCE(*ode)) continue;
            old += step;
            to += step;
            continue;
        }
        // One page-table lock covers the space, so both tables are held.
        for (unsigned long i = 0; i < step >> PAGE_SHIFT; i++) {
            pte_t e = src[i];
            if (pte_none(e)) continue;
            // The source entry is cleared before the target is written, both under the lock, so
            // the page is not mapped at both addresses at once.
            mm_pte_write(mm, old + (i << PAGE_SHIFT), &src[i], 0);
            mm_pte_write(mm, to + (i << PAGE_SHIFT), &dst[i], e);
        }
        pte_unmap(dst);
        pte_unmap_unlock(src, ptl);
        if (req->need_rmap_locks) rmap_locks_drop(req->old_area);
        old += step;
        to += step;
    }
    // old_end - len is the real start, so this is the distance covered from there, without the
    // part added by rounding down. A complete walk gives len. If the first target table cannot be
    // had after rounding down, old is still below the real start, the difference is negative and 0
    // is reported.
    long moved = (long)(old + req->len) - (long)req->old_end;
    return moved > 0 ? (unsigned long)moved : 0;
}

namespace {

bool remap_charge(remap_request* r) {
    if (!(r->area->vm_flags & VM_ACCOUNT)) return true;
    // A move that grows pays for the added pages alone, as the old range's charge travels along:
    // going from 4 pages to 10 charges 6. With MREMAP_DONTUNMAP both ranges stay mapped, so the
    // full new length is paid.
    unsigned long pages = ((r->flags & MREMAP_DONTUNMAP) ? r->new_len : r->delta) >> PAGE_SHIFT;
    if (vm_commit_charge(current->mm, (long)pages)) return false;
    r->charged = pages;
    return true;
}

void remap_uncharge(remap_request* r) {
    if (!r->charged) return;
    vm_unacct_pages((long)r->charged);
    // Clearing the count keeps a second call from giving the same pages back twice.
    r->charged = 0;
}

void remap_account_new(vm_area_struct* a, unsigned long bytes) {
    long pages = (long)(bytes >> PAGE_SHIFT);
    mm_account_area_pages(a->vm_mm, a->vm_flags, pages);
    if (a->vm_flags & VM_LOCKED) a->vm_mm->locked_vm += pages;
}

int remap_check_area(remap_request* r) {
    vm_area_struct* a = r->area;
    if (!a) return -EFAULT;
    mm_struct* mm = a->vm_mm;
    // delta is the size of the change without its sign; type holds the direction.
    r->delta = r->new_len > r->old_len ? r->new_len - r->old_len : r->old_len - r->new_len;
    r->type = r->new_len == r->old_len ? REMAP_NO_RESIZE : r->new_len < r->old_len ? REMAP_SHRINK : REMAP_EXPAND;
    if (!implies_new_addr(r)) {
        // Without a requested address the range is taken to stay put. mremap_apply computes the
        // prefault address from new_addr, so it has to be set even for growth in place.
        r->new_addr = r->old_addr;
        if (r->type != REMAP_EXPAND) return 0;
    }
    unsigned long old_len = r->old_len;
    // An old length of 0 leaves the old mapping alone and maps the same offsets a second time,
    // which is accepted for shared areas.
    if (!old_len && !(a->vm_flags & (VM_SHARED | VM_MAYSHARE))) {
        pr_warn_once("%s (%d): attempted to duplicate a private mapping with mremap.  This is not supported.\n",
                     current->comm, current->pid);
        return -EINVAL;
    }
    if ((r->flags & MREMAP_DONTUNMAP) && (a->vm_flags & (VM_DONTEXPAND | VM_PFNMAP))) return -EINVAL;
    // A shrink may cross area boundaries in the part it unmaps.
    if (r->type == REMAP_SHRINK) old_len = r->new_len;
    // Subtracting from vm_end avoids the sum old_addr + old_len, which could wrap. A range that
    // runs past its area is refused here.
    if (old_len > a->vm_end - r->old_addr) return -EFAULT;
    // Equal lengths stop here, and so does a shrink, whose old_len was just set to new_len. The
    // limits below concern growth.
    if (old_len == r->new_len) return 0;
    if (a->vm_flags & VM_LOCKED) r->populate_expand = true;
    unsigned long pgoff = a->vm_pgoff + ((r->old_addr - a->vm_start) >> PAGE_SHIFT);
    // Offsets count pages; if the sum wrapped, the end of the grown area would map offsets near 0.
    if (pgoff + (r->new_len >> PAGE_SHIFT) < pgoff) return -EINVAL;
    if (a->vm_flags & (VM_DONTEXPAND | VM_PFNMAP)) return -EFAULT;
    if (!mlock_future_allowed(mm, a->vm_flags & VM_LOCKED, r->delta)) return -EAGAIN;
    if (!mm_may_expand(mm, a->vm_flags, r->delta >> PAGE_SHIFT)) return -ENOMEM;
    return 0;
}

int remap_shrink_area(remap_request* r, bool release_lock) {
    mm_struct* mm = current->mm;
    int err = vma_unmap_range(mm, r->old_addr + r->new_len, r->old_len - r->new_len, nullptr, release_lock);
    if (err) return err;
    r->cursor_reload = true;
    if (release_lock) {
        // vma_unmap_range was asked to drop mmap_lock itself, so this keeps mremap_apply from
        // releasing it again. The area must not be used after this point.
        r->mmap_locked = false;
        return 0;
    }
    // The unmap may have split or replaced the record, so the area is looked up again.
    r->area = area_holding(mm, r->old_addr);
    return r->area ? 0 : -EFAULT;
}

int remap_pick_new_address(remap_request* r) {
    vm_area_struct* a = r->area;
    unsigned long map_flags = ((r->flags & MREMAP_FIXED) ? 0x10 : 0) | ((a->vm_flags & VM_MAYSHARE) ? 0x1 : 0);
    unsigned long hint = implies_new_addr(r) ? r->new_addr : 0;
    // The offset follows the moved part, not the area: with vm_pgoff 10 and old_addr two pages
    // above vm_start it is 12.
    unsigned long pgoff = a->vm_pgoff + ((r->old_addr - a->vm_start) >> PAGE_SHIFT);
    unsigned long addr = unmapped_area_get(a->vm_file, hint, r->new_len, pgoff, map_flags, a->vm_flags);
    if (err_addr(addr)) return (int)addr;
    r->new_addr = addr;
    return 0;
}

unsigned long remap_move_area(remap_request* r) {
    mm_struct* mm = current->mm;
    vm_area_struct* a = r->area;
    // Cutting a piece out of the middle of an area adds records, so room for two more is required
    // before anything changes.
    if (mm->map_count + 2 > max_map_count) return (unsigned long)-ENOMEM;
    // The driver is asked about both cuts up front, while refusing is still free of side effects.
    // An end that coincides with the area's own needs no cut.
    if (a->vm_ops && a->vm_ops->may_split) {
        int err = 0;
        if (a->vm_start != r->old_addr) err = a->vm_ops->may_split(a, r->old_addr);
        if (!err && a->vm_end != r->old_addr + r->old_len) err = a->vm_ops->may_split(a, r->old_addr + r->old_len);
        if (err) return (unsigned long)err;
    }
    if (!remap_charge(r)) return (unsigned long)-ENOMEM;
    unsigned long new_pgoff = a->vm_pgoff + ((r->old_addr - a->vm_start) >> PAGE_SHIFT);
    bool need_rmap_locks = false;
    vm_area_struct* src = a;
    vm_area_struct* n = vma_copy_for_move(&src, r->new_addr, r->new_len, new_pgoff, &need_rmap_locks);
    if (!n) {
        remap_uncharge(r);
        return (unsigned long)-ENOMEM;
    }
    // vma_copy_for_move can hand back a different source record through src; the old pointer is
    // not used after that.
    if (src != a) {
        r->area = a = src;
        r->cursor_reload = true;
    }
    page_table_move_request pm = {a, n, r->old_addr, r->old_addr + r->old_len, r->new_addr, r->old_len,
                                  need_rmap_locks, false};
    unsigned long moved = page_tables_move(&pm);
    int err = 0;
    if (moved < r->old_len)
        err = -ENOMEM;
    else if (a->vm_ops && a->vm_ops->mremap)
        err = a->vm_ops->mremap(n);
    if (err) {
        // Put back what moved, and remove the new area instead of the old.
        page_table_move_request back = {n, a, r->new_addr, r->new_addr + moved, r->old_addr, moved, true, false};
        page_tables_move(&back);
        r->area = a = n;
        r->old_addr = r->new_addr;
        r->old_len = r->new_len;
    }
    // The new area is counted even after a failed move, because it is then unmapped below like any
    // other mapped range.
    remap_account_new(n, r->new_len);
    if (!(r->flags & MREMAP_DONTUNMAP) || err) {
        unsigned long start = r->old_addr, end = r->old_addr + r->old_len;
        bool charge_moves = (a->vm_flags & VM_ACCOUNT) && !(r->flags & MREMAP_DONTUNMAP);
        // Recorded before the unmap, since VM_ACCOUNT is cleared on the whole area although one
        // range leaves. If pages 3 to 5 of a ten-page area move, the remaining pieces 0 to 2 and 6
        // to 9 get the flag back afterwards.
        bool piece_below = a->vm_start < start, piece_above = a->vm_end > end;
        // The charge went with the new area: the old range leaves uncharged.
        if (charge_moves) a->vm_flags &= ~VM_ACCOUNT;
        if (start != end && vma_unmap_range(mm, start, end - start)) {
            // The old range stays mapped: it keeps its own charge.
            if (charge_moves) {
                a->vm_flags |= VM_ACCOUNT;
                // Uncharging a negative count adds to the charge: 8 pages left behind give -8, and
                // 8 pages are charged again.
                vm_commit_uncharge(-(long)(r->old_len >> PAGE_SHIFT));
            }
        } else if (charge_moves) {
            if (piece_below)
                if (vm_area_struct* p = area_holding(mm, start - 1)) p->vm_flags |= VM_ACCOUNT;
            if (piece_above)
                if (vm_area_struct* p = area_holding(mm, end)) p->vm_flags |= VM_ACCOUNT;
        }
        // A failed move leaves nothing behind that needs the extra charge.
        if (err) remap_uncharge(r);
        r->cursor_reload = true;
        return err ? (unsigned long)err : r->new_addr;
    }
    // The old range stays, empty and no longer locked; its anonymous pages
    // went with the move, so later faults there start from zero.  Only that
    // range loses the lock: the rest of its area, and moved pages a merge
    // put into the same record, stay locked as the caller asked.  When the
    // area cannot be split the empty range stays locked rather than unlock
    // pages it does not hold.
    if (a->vm_flags & (VM_LOCKED | VM_LOCKONFAULT)) {
        vm_area_struct* res;
        if (!vma_modify_set_flags(a, r->old_addr, r->old_addr + r->old_len,
                                  a->vm_flags & ~(VM_LOCKED | VM_LOCKONFAULT), &res))
            a = res;
        r->cursor_reload = true;
    }
    // The anon link is cut only if the emptied range is the entire area. Otherwise the rest of the
    // record, or a merge with the new one, still needs it.
    if (n != a && a->vm_start == r->old_addr && a->vm_end == r->old_addr + r->old_len) anon_vma_detach_area(a);
    return r->new_addr;
}

unsigned long remap_to_new_address(remap_request* r) {
    mm_struct* mm = current->mm;
    if (r->flags & MREMAP_FIXED) {
        if (int err = vma_unmap_range(mm, r->new_addr, r->new_len)) return (unsigned long)err;
        r->cursor_reload = true;
        // Clearing the target may have changed the area records, so the source is looked up
        // afresh.
        r->area = area_holding(mm, r->old_addr);
        if (!r->area) return (unsigned long)-EFAULT;
    }
    if (r->type == REMAP_SHRINK) {
        if (int err = remap_shrink_area(r, false)) return (unsigned long)err;
        // The unmapped tail returned its own charge: what moves now is an
        // area of the new length, which costs nothing more and has nothing
        // to populate behind it.
        r->old_len = r->new_len;
        r->delta = 0;
    }
    // Both mappings remain, so the address space grows by the full old length, which
    // remap_check_area did not test for equal lengths.
    if ((r->flags & MREMAP_DONTUNMAP) && !mm_may_expand(mm, r->area->vm_flags, r->old_len >> PAGE_SHIFT))
        return (unsigned long)-ENOMEM;
    if (int err = remap_pick_new_address(r)) return (unsigned long)err;
    return remap_move_area(r);
}

// Expansion in place: the area ends where the old range ends and the
// space behind it is free.
bool remap_can_expand_in_place(remap_request* r) {
    vm_area_struct* a = r->area;
    unsigned long end = a->vm_end;
    // The area must end exactly where the old range ends, and the new end must not wrap.
    if (end != r->old_addr + r->old_len || end + r->delta < end) return false;
    if (mm_area_find_intersection(a->vm_mm, end, end + r->delta)) return false;
    // The enlarged range is put to unmapped_area_get at its present start; only whether it answers
    // with an error matters here.
    unsigned long got = unmapped_area_get(nullptr, a->vm_start, end + r->delta - a->vm_start, 0, 0x10, 0);
    return !err_addr(got);
}

unsigned long remap_expand(remap_request* r) {
    if (remap_can_expand_in_place(r)) {
        if (!remap_charge(r)) return (unsigned long)-ENOMEM;
        vm_area_struct* a = vma_extend_merge(r->area, r->delta);
        if (!a) {
            remap_uncharge(r);
            return (unsigned long)-ENOMEM;
        }
        r->area = a;
        // In place only the added bytes are new, whereas remap_move_area counts the full new
        // length and lets the unmap take the old one off.
        remap_account_new(a, r->delta);
        return r->old_addr;
    }
    if (!(r->flags & MREMAP_MAYMOVE)) return (unsigned long)-ENOMEM;
    if (int err = remap_pick_new_address(r)) return (unsigned long)err;
    return remap_move_area(r);
}

// A fixed move of equal lengths carries every area of the old range, and
// the holes between them, to the new place.
unsigned long remap_move_areas(remap_request* r) {
    mm_struct* mm = current->mm;
    unsigned long start = r->old_addr, end = r->old_addr + r->old_len;
    vm_area_struct* first = mm_area_find_intersection(mm, start, end);
    if (!first) return (unsigned long)-EFAULT;
    if (first->vm_start > start) return (unsigned long)-EFAULT;
    // True if no other area follows in the range. A file with a map_address operation is refused
    // when several areas would move.
    bool only = !(first->vm_end < end && mm_area_find_intersection(mm, first->vm_end, end));
    unsigned long result = 0;
    for (unsigned long at = start; at < end;) {
        vm_area_struct* a = mm_area_find_intersection(mm, at, end);
        if (!a) break;
        if (a->vm_file && a->vm_file->ops && a->vm_file->ops->map_address && !only)
            return (unsigned long)-EFAULT;
        // Each part keeps its distance from the start. Moving 0x10000-0x16000 to 0x50000 with
        // areas at 0x10000-0x12000 and 0x14000-0x18000 puts the first at 0x50000 and, clipped to
        // 0x14000-0x16000, the second at 0x54000.
        unsigned long s = max(a->vm_start, at), e = min(a->vm_end, end);
        remap_request part = *r;
        part.area = a;
        part.old_addr = s;
        part.old_len = part.new_len = e - s;
        part.new_addr = r->new_addr + (s - start);
        part.charged = 0;
        unsigned long got = (unsigned long)remap_check_area(&part);
        if (!got) got = remap_to_new_address(&part);
        // Parts moved earlier stay at their new address when a later one fails.
        if (err_addr(got)) return got;
        if (at == start || !result) result = got;
        if (part.populate_expand) r->populate_expand = true;
        at = e;
    }
    return result;
}
}  // namespace

unsigned long mremap_apply(remap_request* r) {
    r->old_len = PAGE_ALIGN(r->old_len);
    r->new_len = PAGE_ALIGN(r->new_len);
    if (r->flags & ~7ul) return (unsigned long)-EINVAL;
    if (r->old_addr & ~PAGE_MASK) return (unsigned long)-EINVAL;
    if (!r->new_len || r->new_len - 1 >= TASK_SIZE) return (unsigned long)-EINVAL;
    if (implies_new_addr(r)) {
        // new_len is at most TASK_SIZE after the check above, so this subtraction cannot wrap as
        // new_addr + new_len might.
        if (r->new_addr > TASK_SIZE - r->new_len || (r->new_addr & ~PAGE_MASK)) return (unsigned long)-EINVAL;
        if (!(r->flags & MREMAP_MAYMOVE)) return (unsigned long)-EINVAL;
        if ((r->flags & MREMAP_DONTUNMAP) && r->old_len != r->new_len) return (unsigned long)-EINVAL;
        // Both ranges exclude their end, so touching ones pass: old 0x10000 with length 0x3000 may
        // move to 0x13000.
        if (r->old_addr + r->old_len > r->new_addr && r->new_addr + r->new_len > r->old_addr)
            return (unsigned long)-EINVAL;
    }
    mm_struct* mm = current->mm;
    if (!mm) return (unsigned long)-EFAULT;
    if (down_write_killable(&mm->mmap_lock)) return (unsigned long)-EINTR;
    r->mmap_locked = true;
    unsigned long res;
    if (mm->map_count + 4 > max_map_count) {
        res = (unsigned long)-ENOMEM;
    } else if ((r->flags & MREMAP_FIXED) && r->old_len == r->new_len) {
        res = remap_move_areas(r);
    } else {
        r->area = area_holding(mm, r->old_addr);
        res = (unsigned long)remap_check_area(r);
        if (res) {
        } else if (implies_new_addr(r)) {
            res = remap_to_new_address(r);
        } else if (r->type == REMAP_SHRINK) {
            res = (unsigned long)remap_shrink_area(r, true);
            if (!res) res = r->old_addr;
        } else if (r->type == REMAP_EXPAND) {
            res = remap_expand(r);
        } else {
            res = r->old_addr;
        }
    }
    if (r->mmap_locked) up_write(&mm->mmap_lock);
    // Prefaulting runs after mmap_lock is dropped and covers the added tail alone: growing from
    // 0x2000 to 0x5000 bytes fills 0x3000 bytes from new_addr + 0x2000.
    if (!err_addr(res) && r->populate_expand && r->delta)
        mm_prefault_range(r->new_addr + r->old_len, r->delta, true);
    return res;
}

extern "C" long sys_mremap_entry(register_frame* regs) {
    unsigned long* g = regs->gpr;
    // Zeroing matters: charged, populate_expand and mmap_locked are read on paths that do not set
    // them.
    remap_request r = {};
    r.old_addr = g[3];
    r.old_len = g[4];
    r.new_len = g[5];
    r.flags = g[6];
    r.new_addr = g[7];
    return (long)mremap_apply(&r);
}

// msync: flags 1 asynchronous, 2 invalidate, 4 synchronous.  Synchronous
// writes back the shared file areas of the range and waits; a hole makes
// the call fail after the rest was written.
extern "C" long sys_msync_entry(register_frame* regs) {
    constexpr unsigned long kAsync = 1, kInvalidate = 2, kSync = 4;
    unsigned long start = regs->gpr[3], len = regs->gpr[4], flags = regs->gpr[5];
    if (flags & ~7ul) return -EINVAL;
    if (start & ~PAGE_MASK) return -EINVAL;
    if ((flags & kAsync) && (flags & kSync)) return -EINVAL;
    unsigned long end = start + PAGE_ALIGN(len);
    if (end < start) return -ENOMEM;
    if (end == start) return 0;
    mm_struct* mm = current->mm;
    if (!mm) return -ENOMEM;
    if (down_read_killable(&mm->mmap_lock)) return -EINTR;
    int result = 0;
    vm_area_struct* a = mm_area_find(mm, start);
    for (;;) {
        if (!a) {
            result = -ENOMEM;
            break;
        }
        if (start < a->vm_start) {
            // A hole ends a purely asynchronous call at once. Otherwise the walk resumes at the
            // next area, and -ENOMEM is kept for the end.
            if (flags == kAsync || a->vm_start >= end) {
                result = -ENOMEM;
                break;
            }
            start = a->vm_start;
            result = -ENOMEM;
        }
        if ((flags & kInvalidate) && (a->vm_flags & VM_LOCKED)) {
            result = -EBUSY;
            break;
        }
        file* f = a->vm_file;
        unsigned long a_end = a->vm_end;
        if ((flags & kSync) && f && (a->vm_flags & VM_SHARED)) {
            // The byte range is inclusive at its end. With vm_start 0x10000, vm_pgoff 2, start
            // 0x11000 and end 0x13000, from is 0x3000 and to is 0x4fff.
            s64 from = (s64)((start - a->vm_start) + ((u64)a->vm_pgoff << PAGE_SHIFT));
            s64 to = from + (s64)(min(end, a_end) - start) - 1;
            // The extra reference keeps the file alive once mmap_lock is dropped, when another
            // thread may unmap the area. From then on a_end is used, not the area.
            get_file(f);
            up_read(&mm->mmap_lock);
            int err = vfs_fsync_range(f, from, to, 1);
            fput(f);
            if (err) return err;
            if (a_end >= end) return result;
            if (down_read_killable(&mm->mmap_lock)) return -EINTR;
            start = a_end;
            a = mm_area_find(mm, start);
            continue;
        }
        if (a_end >= end) break;
        start = a_end;
        a = mm_area_find(mm, start);
    }
    up_read(&mm->mmap_lock);
    return result;
}
