// Page tables under their directory entries: mapping a table, locking it
// after checking that its directory entry still holds it, clearing or
// aging one entry with the translation flush, and a corrupt entry.
#include <asm/mmu.h>
#include <orvex/mm_area.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>

pte_t* pte_map(pgd_t* dir_entry, unsigned long addr, pgd_t* dir_value_out) {
    rcu_read_lock();
    pgd_t v = READ_ONCE(*dir_entry);
    if (dir_value_out) *dir_value_out = v;
    if (v < PAGE_SIZE) {
        rcu_read_unlock();
        return nullptr;
    }
    if (v & (PAGE_SIZE - 1)) {
        dir_entry_clear_bad(dir_entry);
        rcu_read_unlock();
        return nullptr;
    }
    return (pte_t*)__va(v) + ((addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1));
}

void pte_unmap(pte_t*) { rcu_read_unlock(); }

pte_t* pte_map_nolock(mm_struct* mm, pgd_t* dir_entry, unsigned long addr, pgd_t* dir_value_out,
                      spinlock_t** lock_out) {
    *lock_out = &mm->page_table_lock;
    return pte_map(dir_entry, addr, dir_value_out);
}

pte_t* pte_map_and_lock(mm_struct* mm, pgd_t* dir_entry, unsigned long addr, spinlock_t** lock_out) {
    for (;;) {
        pgd_t seen;
        pte_t* ptep = pte_map(dir_entry, addr, &seen);
        if (!ptep) return nullptr;
        spin_lock(&mm->page_table_lock);
        if (READ_ONCE(*dir_entry) == seen) {
            *lock_out = &mm->page_table_lock;
            return ptep;
        }
        // The table was freed or replaced while we were not holding the lock.
        spin_unlock(&mm->page_table_lock);
        pte_unmap(ptep);
    }
}

void pte_unmap_unlock(pte_t* ptep, spinlock_t* lock) {
    spin_unlock(lock);
    pte_unmap(ptep);
}

void dir_entry_clear_bad(pgd_t* dir_entry) {
    printk(KERN_ERR "%s:%d: bad pgd %08lx.\n", "mm/pgtable-generic", 56, (unsigned long)*dir_entry);
    WRITE_ONCE(*dir_entry, 0);
}

pte_t pte_clear_flush(vm_area_struct* area, unsigned long addr, pte_t* ptep) {
    pte_t old = *ptep;
    mm_pte_write(area->vm_mm, addr, ptep, 0);
    return old & ~(pte_t)_PAGE_HASHPTE;
}

int pte_clear_flush_young(vm_area_struct* area, unsigned long addr, pte_t* ptep) {
    pte_t old = __atomic_fetch_and(ptep, ~(pte_t)_PAGE_ACCESSED, __ATOMIC_RELAXED);
    if (!(old & _PAGE_ACCESSED)) return 0;
    // The hash copy carries its own referenced bit: dropping it makes the
    // next access go through the table again and set the bit there.
    if (old & _PAGE_HASHPTE) hash_flush_pte_range(area->vm_mm->context.id, addr & PAGE_MASK, ptep, 1);
    return 1;
}
