// Switching a swap device off first brings back everything kept on it.
// Address spaces that ever held swap entries sit on one list; each is
// walked for entries of the device, which are faulted back in through the
// usual swap-in path.  Folios left in the swap cache alone (read ahead or
// advised, never mapped again) then give their slots up.
#include <orvex/kernel.h>
#include <orvex/mm_area.h>
#include <orvex/pagemap.h>
#include <orvex/rwsem.h>
#include <orvex/sched.h>
#include <orvex/spinlock.h>

#include "swap_state.h"

static DEFINE_SPINLOCK(swap_mm_lock);
static LIST_HEAD(swap_mm_list);

void mm_swap_list_join(mm_struct* mm) {
    if (!list_empty(&mm->mmlist)) return;
    spinlock_guard g(&swap_mm_lock);
    if (list_empty(&mm->mmlist)) list_add_tail(&mm->mmlist, &swap_mm_list);
}

void mm_swap_list_leave(mm_struct* mm) {
    if (list_empty(&mm->mmlist)) return;
    spinlock_guard g(&swap_mm_lock);
    list_del_init(&mm->mmlist);
}

namespace {

bool entry_on_device(pte_t* ptep, int type) {
    if (!ptep) return false;
    pte_t e = READ_ONCE(*ptep);
    if (pte_none(e) || pte_present(e)) return false;
    unsigned long word = pte_to_swap_word(e);
    return swap_word_kind(word) == SWAP_KIND_SWAP && (int)swp_type(word) == type;
}

// A fault may find the folio locked or the entry changing under it: it is
// repeated a few times before the device is reported busy.
int unuse_address(vm_area_struct* a, unsigned long addr, int type) {
    for (int tries = 0; tries < 4; tries++) {
        unsigned r = area_fault_resolve(a, addr, FAULT_F_REMOTE, nullptr);
        if (r & VM_FAULT_OOM) return -ENOMEM;
        if (r & VM_FAULT_ERROR_MASK) return -EIO;
        if (!entry_on_device(pte_offset_lookup(a->vm_mm, addr), type)) return 0;
    }
    return -EBUSY;
}

int unuse_mm(mm_struct* mm, int type) {
    int err = 0;
    down_read(&mm->mmap_lock);
    for (vm_area_struct* a = mm_area_find(mm, 0); a && !err; a = mm_area_find(mm, a->vm_end)) {
        // Swap entries live only in anonymous memory.
        if (!a->anon) continue;
        for (unsigned long addr = a->vm_start; addr < a->vm_end && !err; addr += PAGE_SIZE) {
            if (!pte_offset_lookup(mm, addr)) {
                // No table: on to the next directory slot.
                unsigned long next = (addr | ((1ul << PGDIR_SHIFT) - 1)) + 1;
                if (!next) break;
                addr = next - PAGE_SIZE;
                continue;
            }
            if (entry_on_device(pte_offset_lookup(mm, addr), type)) err = unuse_address(a, addr, type);
            if (fatal_signal_pending(current)) err = -EINTR;
            cond_resched();
        }
    }
    up_read(&mm->mmap_lock);
    return err;
}

}  // namespace

int swap_unuse_anon(int type) {
    int err = 0;
    mm_struct* prev = nullptr;
    spin_lock(&swap_mm_lock);
    for (list_head* p = swap_mm_list.next; p != &swap_mm_list && !err; p = p->next) {
        mm_struct* mm = list_entry(p, mm_struct, mmlist);
        // A user reference keeps the space (and its place on the list)
        // while the lock is dropped.
        if (!atomic_inc_not_zero(&mm->mm_users)) continue;
        spin_unlock(&swap_mm_lock);
        if (prev) mm_drop_user(prev);
        prev = mm;
        err = unuse_mm(mm, type);
        spin_lock(&swap_mm_lock);
    }
    spin_unlock(&swap_mm_lock);
    if (prev) mm_drop_user(prev);
    return err;
}
