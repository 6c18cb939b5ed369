// Waiting for a page migration seen through a migration entry.
#include <orvex/mm.h>
#include <orvex/mm_area.h>
#include <orvex/pagemap.h>

// The entry is read again under the table lock; while it still names a
// page being migrated, the page's lock (held for the migration) is waited on.
void migration_wait_on_entry(mm_struct* mm, pgd_t* dir_entry, unsigned long addr) {
    spinlock_t* ptl;
    pte_t* ptep = pte_map_and_lock(mm, dir_entry, addr, &ptl);
    if (!ptep) return;
    unsigned long word = pte_to_swap_word(*ptep);
    if (!swap_kind_is_migration(swap_word_kind(word))) {
        pte_unmap_unlock(ptep, ptl);
        return;
    }
    folio* f = page_folio(pfn_to_page(swap_word_offset(word) & 0xfffff));
    bool held = folio_ref_try_get(f);
    pte_unmap_unlock(ptep, ptl);
    if (!held) return;
    folio_wait_locked(f);
    folio_put(f);
}
