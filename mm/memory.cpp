// User page tables and page faults: table allocation, entry writes with
// the hash-table flush, zapping and fork copies of ranges, the anonymous
// fault paths, write-protect faults with copy-on-write, and the anonymous
// reverse map.
#include <asm/mmu.h>
#include <asm/mmu_context.h>
#include <asm/traps.h>
#include <orvex/bitops.h>
#include <orvex/bug.h>
#include <orvex/extable.h>
#include <orvex/gfp.h>
#include <orvex/mm.h>
#include <orvex/mm_area.h>
#include <orvex/mmzone.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <asm/io.h>
#include "mm_internal.h"
#include "swap_state.h"
#include <orvex/panic.h>
#include <orvex/jiffies.h>

// ---- page tables ----

static void mm_counter_add(mm_struct* mm, int counter, long n) { mm->rss_stat[counter] += n; }

// The resident counter a mapped page belongs to.
static int mm_counter_of(const page* p) {
    if (page_is_anon(p)) return MM_ANONPAGES;
    page_cache_mapping* m = (page_cache_mapping*)p->mapping;
    return m && mapping_is_shmem(m) ? MM_SHMEMPAGES : MM_FILEPAGES;
}

static pte_t* pte_table_of(pgd_t pde) { return (pte_t*)__va(pde & 0xfffff000); }
static bool pgd_has_table(pgd_t pde) { return pde >= PAGE_SIZE; }

pte_t* pte_offset_lookup(mm_struct* mm, unsigned long addr) {
    pgd_t pde = mm->pgd[addr >> PGDIR_SHIFT];
    if (!pgd_has_table(pde)) return nullptr;
    return pte_table_of(pde) + ((addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1));
}

pte_t* pte_table_alloc() { return (pte_t*)pte_fragment_alloc_page(false); }

// Installs a table in an empty directory slot; a table that lost the race
// goes back.  The slot holds a table afterwards either way.
void pte_table_install(mm_struct* mm, pgd_t* pde, pte_t** table) {
    spinlock_guard g(&mm->page_table_lock);
    if (!*pde) {
        *pde = __pa(*table);
        mm->pgtables_bytes += PAGE_SIZE;
        *table = nullptr;
    }
}

pte_t* pte_alloc_lookup(mm_struct* mm, unsigned long addr) {
    pgd_t* pde = &mm->pgd[addr >> PGDIR_SHIFT];
    if (!*pde) {
        pte_t* t = pte_table_alloc();
        if (!t) return nullptr;
        pte_table_install(mm, pde, &t);
        if (t) pte_fragment_free_page(t, false);
    }
    return pte_offset_lookup(mm, addr);
}

// Every change of a user entry drops the hash copy and the translation
// the processor may still hold.
void mm_pte_write(mm_struct* mm, unsigned long addr, pte_t* ptep, pte_t entry) {
    if (*ptep & _PAGE_HASHPTE) hash_flush_pte_range(mm->context.id, addr & PAGE_MASK, ptep, 1);
    *ptep = entry & ~(pte_t)_PAGE_HASHPTE;
}

static void pte_preload(mm_struct* mm, unsigned long addr) { mmu_cache_preload_pte(mm->context.id, mm->pgd, addr); }

// The zero page may be mapped where nothing can ever write through the
// entry: a copy-on-write mapping, an area that can never be written, or an
// I/O area whose writes go to pfn_mkwrite.
bool zero_page_insert_allowed(vm_area_struct* area) {
    if (area_is_cow(area->vm_flags)) return true;
    if (!(area->vm_flags & (VM_WRITE | VM_MAYWRITE))) return true;
    return (area->vm_flags & VM_IO) && area->vm_ops && area->vm_ops->pfn_mkwrite;
}

pte_t* pte_lookup_alloc_locked(mm_struct* mm, unsigned long addr, spinlock_t** ptl) {
    if (!pte_alloc_lookup(mm, addr)) return nullptr;
    return pte_map_and_lock(mm, &mm->pgd[addr >> PGDIR_SHIFT], addr, ptl);
}

namespace {

int insert_page_check(vm_area_struct* area, page* p) {
    folio* f = page_folio(p);
    if (!folio_ref_count(f)) return -EINVAL;
    if (page_to_pfn(p) == zero_page_pfn) return zero_page_insert_allowed(area) ? 0 : -EINVAL;
    if (page_is_anon(p) || page_has_type(p)) return -EINVAL;
    folio_clear_dcache_clean(f);
    return 0;
}

// Called with the table locked.
int insert_page_locked(vm_area_struct* area, unsigned long addr, pte_t* ptep, page* p) {
    mm_struct* mm = area->vm_mm;
    if (!pte_none(*ptep)) return -EBUSY;
    pte_t e = (pte_t)page_to_phys(p) | area->vm_page_prot;
    if (page_to_pfn(p) == zero_page_pfn) {
        e |= _PAGE_SPECIAL;
    } else {
        get_page(p);
        rmap_add_file(p, 1, area);
        mm_counter_add(mm, mm_counter_of(p), 1);
    }
    mm_pte_write(mm, addr, ptep, e);
    return 0;
}

void area_make_mixed(vm_area_struct* area) {
    if (!(area->vm_flags & VM_MIXEDMAP)) __atomic_fetch_or(&area->vm_flags, VM_MIXEDMAP, __ATOMIC_RELAXED);
}

}  // namespace

// One kernel page into a user area, with a reference of its own: 0,
// -EFAULT outside the area, -EINVAL for a page that may not be mapped,
// -ENOMEM without a table, -EBUSY over an entry.
int vma_map_single_page(vm_area_struct* area, unsigned long addr, page* p) {
    if (addr < area->vm_start || addr >= area->vm_end) return -EFAULT;
    area_make_mixed(area);
    if (int err = insert_page_check(area, p)) return err;
    spinlock_t* ptl;
    pte_t* ptep = pte_lookup_alloc_locked(area->vm_mm, addr, &ptl);
    if (!ptep) return -ENOMEM;
    int err = insert_page_locked(area, addr, ptep, p);
    pte_unmap_unlock(ptep, ptl);
    return err;
}

// Several pages from addr on, at most eight per hold of the table lock;
// *count returns how many were not mapped.
int vma_map_pages(vm_area_struct* area, unsigned long addr, page** pages, unsigned long* count) {
    unsigned long n = *count;
    if (addr < area->vm_start || n > (area->vm_end - addr) >> PAGE_SHIFT) return -EFAULT;
    area_make_mixed(area);
    unsigned long done = 0;
    int err = 0;
    while (done < n && !err) {
        unsigned long at = addr + (done << PAGE_SHIFT);
        spinlock_t* ptl;
        pte_t* ptep = pte_lookup_alloc_locked(area->vm_mm, at, &ptl);
        if (!ptep) {
            err = -ENOMEM;
            break;
        }
        unsigned long table_left = PTRS_PER_PTE - ((at >> PAGE_SHIFT) & (PTRS_PER_PTE - 1));
        for (unsigned k = 0; k < 8 && k < table_left && done < n; k++, done++, ptep++, at += PAGE_SIZE) {
            if ((err = insert_page_check(area, pages[done])) || (err = insert_page_locked(area, at, ptep, pages[done])))
                break;
        }
        pte_unmap_unlock(ptep, ptl);
    }
    *count = n - done;
    return err;
}

// ---- freeing page tables ----

// Frees the tables of the directory slots of [addr, end) that lie wholly
// inside [floor, ceiling) (a ceiling of 0 is the top): no area can use
// them any more.  The tables go after the gather's flush and a grace
// period, for lock-free walkers.
void free_dir_range(tlb_gather* tlb, unsigned long addr, unsigned long end, unsigned long floor,
                    unsigned long ceiling) {
    mm_struct* mm = tlb->mm;
    constexpr unsigned long kSlot = 1ul << PGDIR_SHIFT;
    addr &= ~(kSlot - 1);
    if (addr < floor) {
        addr += kSlot;
        if (!addr) return;
    }
    if (ceiling) {
        ceiling &= ~(kSlot - 1);
        if (!ceiling) return;
    }
    if (end - 1 > ceiling - 1) end -= kSlot;
    if (addr > end - 1) return;
    tlb->page_size = PAGE_SIZE;
    // Most slots of a teardown's range are empty: they are stepped over
    // sixteen, then eight at a time.
    pgd_t* pde = &mm->pgd[addr >> PGDIR_SHIFT];
    pgd_t* const last = &mm->pgd[(end - 1) >> PGDIR_SHIFT];
    for (; pde <= last; pde++) {
        while (pde + 16 <= last && !((pde[0] | pde[1] | pde[2] | pde[3] | pde[4] | pde[5] | pde[6] | pde[7]) |
                                     (pde[8] | pde[9] | pde[10] | pde[11] | pde[12] | pde[13] | pde[14] | pde[15])))
            pde += 16;
        while (pde + 8 <= last &&
               !(pde[0] | pde[1] | pde[2] | pde[3] | pde[4] | pde[5] | pde[6] | pde[7]))
            pde += 8;
        pgd_t v = READ_ONCE(*pde);
        if (!v) continue;
        addr = (unsigned long)(pde - mm->pgd) << PGDIR_SHIFT;
        if (v & (PAGE_SIZE - 1)) {
            dir_entry_clear_bad(pde);
        } else if (pgd_has_table(v)) {
            {
                spinlock_guard g(&mm->page_table_lock);
                WRITE_ONCE(*pde, 0);
                mm->pgtables_bytes -= PAGE_SIZE;
            }
            tlb_gather_note_range(tlb, addr, kSlot);
            tlb->flags |= TLB_GATHER_TABLES_FREED;
            tlb_gather_add_table(tlb, pte_table_of(v));
        }
    }
}

// The areas [first, ...) up to end leave their reverse maps; the tables
// they covered are freed within [floor, ceiling).
void free_page_tables(tlb_gather* tlb, vm_area_struct* first, unsigned long end, unsigned long floor,
                      unsigned long ceiling) {
    if (WARN_ON_ONCE(ceiling && end > ceiling)) end = ceiling;
    if (tlb->flags & TLB_GATHER_PFNMAP) tlb_gather_flush(tlb);
    unsigned long start = first->vm_start;
    for (vm_area_struct* a = first; a && a->vm_start < end; a = a->vm_end ? mm_area_find(a->vm_mm, a->vm_end) : nullptr) {
        anon_vma_detach_area(a);
        if (a->vm_file) mapping_area_unlink(a);
    }
    free_dir_range(tlb, start, end, floor, ceiling);
}

// Directory slots of [start, end) whose 4 MiB no area touches any more.
void free_pgtables_range(mm_struct* mm, unsigned long start, unsigned long end) {
    vm_area_struct* prev;
    vm_area_struct* next = mm_area_find_with_prev(mm, start, &prev);
    if (next && next->vm_start < end) next = mm_area_find(mm, end);
    unsigned long floor = prev ? prev->vm_end : 0, ceiling = next ? next->vm_start : 0;
    tlb_gather g;
    tlb_gather_start(&g, mm);
    free_dir_range(&g, start, end, floor, ceiling);
    tlb_gather_finish(&g);
}

// ---- a kernel table under a directory entry ----

static DEFINE_SPINLOCK(kernel_table_lock);

int kernel_pte_table_populate(pgd_t* pde) {
    pte_t* t = (pte_t*)pte_fragment_alloc_page(true);
    if (!t) return -ENOMEM;
    {
        spinlock_guard g(&kernel_table_lock);
        if (!*pde) {
            *pde = __pa(t);
            t = nullptr;
        }
    }
    if (t) pte_fragment_free_page(t, true);
    return 0;
}

// ---- impossible entries ----

// At most 60 reports a minute; the rest are counted.
void bad_pte_report(vm_area_struct* area, unsigned long addr, pte_t entry, page* p) {
    static unsigned long resume, nr_shown, nr_unshown;
    if (nr_shown == 60) {
        if (time_before(jiffies, resume)) {
            nr_unshown++;
            return;
        }
        if (nr_unshown) {
            printk(KERN_ALERT "BUG: Bad page map: %lu messages suppressed\n", nr_unshown);
            nr_unshown = 0;
        }
        nr_shown = 0;
    }
    if (nr_shown++ == 0) resume = jiffies + 60000;
    pgd_t dir = area ? area->vm_mm->pgd[addr >> PGDIR_SHIFT] : 0;
    printk(KERN_ALERT "BUG: Bad page map in process %s  %s:%08llx", current->comm, "pte", (unsigned long long)entry);
    printk(KERN_CONT " pgd:%08llx p4d:%08llx pud:%08llx pmd:%08llx\n", (unsigned long long)dir,
           (unsigned long long)dir, (unsigned long long)dir, (unsigned long long)dir);
    if (p) dump_page(p, "bad page map");
    if (area) {
        printk(KERN_ALERT "addr:%px vm_flags:%08lx anon_vma:%px mapping:%px index:%lx\n", (void*)addr, area->vm_flags,
               (void*)area->anon, area->vm_file ? (void*)area->vm_file->mapping : nullptr,
               linear_page_index(area, addr));
        printk(KERN_ALERT "file:%pD fault:%ps mmap:%ps mmap_prepare: %ps read_folio:%ps\n", area->vm_file,
               area->vm_ops ? (void*)area->vm_ops->fault : nullptr,
               area->vm_file && area->vm_file->ops ? (void*)area->vm_file->ops->mmap : nullptr, nullptr,
               area->vm_file && area->vm_file->mapping && area->vm_file->mapping->a_ops
                   ? (void*)area->vm_file->mapping->a_ops->read_folio
                   : nullptr);
    }
    dump_stack();
    kernel_taint_set(TAINT_BAD_PAGE, false);
}

page* pte_to_normal_page(vm_area_struct* area, unsigned long addr, pte_t entry) {
    unsigned long pfn = entry >> PAGE_SHIFT;
    if (entry & _PAGE_SPECIAL) {
        if ((area && (area->vm_flags & (VM_PFNMAP | VM_MIXEDMAP))) || pfn == zero_page_pfn) return nullptr;
        bad_pte_report(area, addr, entry, nullptr);
        return nullptr;
    }
    if (!pfn_valid(pfn)) {
        bad_pte_report(area, addr, entry, nullptr);
        return nullptr;
    }
    return pfn_to_page(pfn);
}

folio* pte_to_normal_folio(vm_area_struct* area, unsigned long addr, pte_t entry) {
    page* p = pte_to_normal_page(area, addr, entry);
    return p ? page_folio(p) : nullptr;
}

// ---- zapping ----

// Entries of one folio from ptep on that map its consecutive pages with
// equal bits but for accessed and dirty.  Folios here are single pages
// unless the page cache made them larger.
unsigned folio_count_contiguous_ptes(folio* f, page* p, pte_t* ptep, pte_t e, unsigned max) {
    unsigned long left = folio_nr_pages(f) - (unsigned long)(p - &f->page_);
    unsigned n = 1;
    constexpr pte_t kIgnore = _PAGE_ACCESSED | _PAGE_DIRTY | _PAGE_HASHPTE;
    while (n < max && n < left) {
        pte_t x = ptep[n];
        if (!pte_present(x) || ((x ^ (e + ((pte_t)n << PAGE_SHIFT))) & ~kIgnore)) break;
        n++;
    }
    return n;
}

// Consecutive swap entries of one swap area from ptep on.
unsigned swap_pte_count_run(pte_t* ptep, pte_t e, unsigned max) {
    unsigned long w = pte_to_swap_word(e);
    unsigned n = 1;
    while (n < max) {
        unsigned long x = pte_to_swap_word(ptep[n]);
        if (swap_word_kind(x) != SWAP_KIND_SWAP || swap_word_type(x) != swap_word_type(w) ||
            swap_word_offset(x) != swap_word_offset(w) + n)
            break;
        n++;
    }
    return n;
}

namespace {


// One table's entries of [addr, end); false when the gather is full and
// must be flushed before going on.
bool zap_table(tlb_gather* tlb, vm_area_struct* area, pgd_t* pde, unsigned long& addr, unsigned long end,
               const zap_options* opts) {
    mm_struct* mm = area->vm_mm;
    bool skip_private = opts && opts->skip_private;
    bool drop_markers = opts && (opts->zap_flags & ZAP_DROP_MARKERS);
    long rss[NR_MM_COUNTERS] = {};
    bool full = false;
    spinlock_t* ptl;
    pte_t* ptep = pte_map_and_lock(mm, pde, addr, &ptl);
    if (!ptep) {
        addr = end;
        return true;
    }
    for (; addr < end && !full; addr += PAGE_SIZE, ptep++) {
        pte_t e = *ptep;
        if (pte_none(e)) continue;
        if (pte_present(e)) {
            page* p = pte_to_normal_page(area, addr, e);
            if (p && skip_private && page_is_anon(p)) continue;
            mm_pte_write(mm, addr, ptep, 0);
            tlb_gather_note_range(tlb, addr, PAGE_SIZE);
            if (!p) continue;
            folio* f = page_folio(p);
            if (!page_is_anon(p) && p->mapping) {
                if (e & _PAGE_DIRTY) folio_mark_dirty(f);
                if ((e & _PAGE_ACCESSED) && area_recency_hint(area)) folio_mark_accessed(f);
            }
            rss[mm_counter_of(p)]--;
            rmap_remove(p, 1, area);
            if (page_mapcount(p) < 0) bad_pte_report(area, addr, e, p);
            full = tlb_gather_add_pages(tlb, p, 1, false);
            continue;
        }
        unsigned long word = pte_to_swap_word(e);
        swap_kind k = swap_word_kind(word);
        if (k == SWAP_KIND_SWAP) {
            if (skip_private) continue;
            unsigned n = swap_pte_count_run(ptep, e, (unsigned)((end - addr) >> PAGE_SHIFT));
            rss[MM_SWAPENTS] -= n;
            swap_entries_release_range(word, n);
            for (unsigned i = 1; i < n; i++) mm_pte_write(mm, addr + i * PAGE_SIZE, ptep + i, 0);
            mm_pte_write(mm, addr, ptep, 0);
            tlb_gather_note_range(tlb, addr, (unsigned long)n * PAGE_SIZE);
            addr += (unsigned long)(n - 1) * PAGE_SIZE;
            ptep += n - 1;
            continue;
        } else if (swap_kind_is_migration(k)) {
            page* p = pfn_to_page(swap_word_offset(word) & 0xfffff);
            // An anonymous page being migrated has no mapping left.
            bool anon = page_is_anon(p) || !p->mapping;
            if (skip_private && anon) continue;
            rss[anon ? MM_ANONPAGES : mm_counter_of(p)]--;
        } else if (k == SWAP_KIND_MARKER) {
            unsigned long m = swap_word_offset(word);
            if (m & PTE_MARKER_UFFD_WP) {
                if (!area_is_anonymous(area) && !drop_markers) continue;
            } else if (m & PTE_MARKER_GUARD) {
                if (!drop_markers) continue;
            } else if (m & PTE_MARKER_POISONED) {
                if (skip_private) continue;
            }
        } else {
            printk(KERN_ERR "unrecognized swap entry 0x%lx\n", word);
            WARN_ON_ONCE(1);
        }
        mm_pte_write(mm, addr, ptep, 0);
        tlb_gather_note_range(tlb, addr, PAGE_SIZE);
    }
    for (int i = 0; i < NR_MM_COUNTERS; i++) mm->rss_stat[i] += rss[i];
    pte_unmap_unlock(ptep, ptl);
    if (full) tlb_gather_flush(tlb);
    return !full;
}

void hiwater_rss_update(mm_struct* mm) {
    unsigned long rss = mm_rss(mm);
    if (mm->hiwater_rss < rss) mm->hiwater_rss = rss;
}

}  // namespace

void zap_area_entries(tlb_gather* tlb, vm_area_struct* area, unsigned long start, unsigned long end,
                      const zap_options* opts) {
    mm_struct* mm = area->vm_mm;
    if (area->vm_flags & VM_EXEC) tlb->flags |= TLB_GATHER_EXEC;
    if (area->vm_flags & (VM_PFNMAP | VM_MIXEDMAP)) tlb->flags |= TLB_GATHER_PFNMAP;
    unsigned long addr = start;
    while (addr < end) {
        unsigned long slot_end = (addr + (1ul << PGDIR_SHIFT)) & ~((1ul << PGDIR_SHIFT) - 1);
        unsigned long stop = slot_end && slot_end < end ? slot_end : end;
        pgd_t* pde = &mm->pgd[addr >> PGDIR_SHIFT];
        if (!pgd_has_table(READ_ONCE(*pde))) {
            addr = stop;
            continue;
        }
        if (tlb->page_size != PAGE_SIZE) {
            if (tlb->page_size) tlb_gather_flush(tlb);
            tlb->page_size = PAGE_SIZE;
        }
        while (addr < stop) {
            zap_table(tlb, area, pde, addr, stop, opts);
            cond_resched();
        }
    }
}

void zap_area_span(tlb_gather* tlb, vm_area_struct* area, unsigned long start, unsigned long size,
                   const zap_options* opts) {
    hiwater_rss_update(area->vm_mm);
    if (!size) return;
    zap_area_entries(tlb, area, start, start + size, opts);
}

void vma_zap_range(vm_area_struct* area, unsigned long start, unsigned long size) {
    tlb_gather g;
    tlb_gather_start(&g, area->vm_mm);
    zap_area_span(&g, area, start, size, nullptr);
    tlb_gather_finish(&g);
}

void oom_zap_area(vm_area_struct* area) { vma_zap_range(area, area->vm_start, area->vm_end - area->vm_start); }

// One area of an unmap over its part of [start, end): private pages and
// markers go too.
void unmap_area(tlb_gather* tlb, vm_area_struct* a, unsigned long start, unsigned long end) {
    zap_options opts = {nullptr, 0, ZAP_DROP_MARKERS | ZAP_FULL_UNMAP};
    unsigned long s = max(start, a->vm_start), e = min(end, a->vm_end);
    zap_area_span(tlb, a, s, e - s, &opts);
}

// Every area from first through the areas below end, over [start, end).
void unmap_areas(tlb_gather* tlb, vm_area_struct* first, unsigned long start, unsigned long end) {
    if (!first) return;
    // Zapping leaves the tree as it is: the cursor steps from area to area.
    MA_STATE(mas, &first->vm_mm->mm_mt, first->vm_start, first->vm_start);
    mas.flags |= MA_STATE_KEEP_POSITION;
    mtree_cursor_find(&mas, ~0u);
    for (vm_area_struct* a = first; a && a->vm_start < end;
         a = a->vm_end ? (vm_area_struct*)mtree_cursor_find(&mas, ~0u) : nullptr)
        unmap_area(tlb, a, start, end);
}

void zap_page_range(vm_area_struct* area, unsigned long start, unsigned long end) {
    zap_options opts = {nullptr, 0, ZAP_DROP_MARKERS};
    tlb_gather g;
    tlb_gather_start(&g, area->vm_mm);
    zap_area_span(&g, area, start, end - start, &opts);
    tlb_gather_finish(&g);
}

// ---- the areas that map a file ----

void mapping_area_link(vm_area_struct* area) {
    page_cache_mapping* m = area->vm_file->mapping;
    down_write(&m->i_mmap_rwsem);
    file_itree_insert(area, &m->i_mmap);
    if ((area->vm_flags & (VM_SHARED | VM_MAYWRITE)) == (VM_SHARED | VM_MAYWRITE)) m->i_mmap_writable++;
    up_write(&m->i_mmap_rwsem);
}

void mapping_area_link_after(vm_area_struct* area, vm_area_struct* prev) {
    page_cache_mapping* m = area->vm_file->mapping;
    down_write(&m->i_mmap_rwsem);
    if (RB_EMPTY_NODE(&prev->shared_rb) || prev->vm_file != area->vm_file)
        file_itree_insert(area, &m->i_mmap);
    else
        file_itree_insert_after(area, prev, &m->i_mmap);
    if ((area->vm_flags & (VM_SHARED | VM_MAYWRITE)) == (VM_SHARED | VM_MAYWRITE)) m->i_mmap_writable++;
    up_write(&m->i_mmap_rwsem);
}

void mapping_area_unlink(vm_area_struct* area) {
    if (RB_EMPTY_NODE(&area->shared_rb)) return;
    page_cache_mapping* m = area->vm_file->mapping;
    down_write(&m->i_mmap_rwsem);
    file_itree_remove(area, &m->i_mmap);
    RB_CLEAR_NODE(&area->shared_rb);
    if ((area->vm_flags & (VM_SHARED | VM_MAYWRITE)) == (VM_SHARED | VM_MAYWRITE)) m->i_mmap_writable--;
    up_write(&m->i_mmap_rwsem);
}

// Zaps pages [first, last] of a file in every area that maps them, under
// the mapping's reverse-map lock.
static void mapping_areas_zap(page_cache_mapping* m, unsigned long first, unsigned long last,
                              const zap_options* opts) {
    down_read(&m->i_mmap_rwsem);
    for (vm_area_struct* a = file_itree_first(&m->i_mmap, first, last); a; a = file_itree_next(a, first, last)) {
        unsigned long a_first = a->vm_pgoff, a_last = area_last_index(a);
        unsigned long lo = max(first, a_first), hi = min(last, a_last);
        unsigned long start = a->vm_start + ((lo - a_first) << PAGE_SHIFT);
        tlb_gather g;
        tlb_gather_start(&g, a->vm_mm);
        zap_area_span(&g, a, start, (hi - lo + 1) << PAGE_SHIFT, opts);
        tlb_gather_finish(&g);
    }
    up_read(&m->i_mmap_rwsem);
}

void mapping_unmap_page_range(page_cache_mapping* m, unsigned long first, unsigned long nr, bool even_cows) {
    unsigned long last = first + nr - 1;
    if (last < first) last = ~0ul;
    zap_options opts = {nullptr, (u8)!even_cows, 0};
    if (RB_EMPTY_ROOT(&m->i_mmap.rb_root)) return;
    mapping_areas_zap(m, first, last, &opts);
}

void unmap_mapping_range(page_cache_mapping* m, s64 holebegin, s64 holelen, bool even_cows) {
    unsigned long first = (unsigned long)(holebegin >> PAGE_SHIFT);
    unsigned long nr = (unsigned long)((holelen + PAGE_SIZE - 1) >> PAGE_SHIFT);
    // A length of 0, or one past the last index, means to the end.
    if (!holelen || (u64)holebegin + (u64)holelen + PAGE_SIZE - 1 > ((u64)0xffffffff << PAGE_SHIFT))
        nr = ~0ul - first + 1;
    mapping_unmap_page_range(m, first, nr, even_cows);
}

void mapping_drop_folio_maps(folio* f) {
    page_cache_mapping* m = folio_mapping(f);
    if (!m || RB_EMPTY_ROOT(&m->i_mmap.rb_root)) return;
    zap_options opts = {f, 1, ZAP_DROP_MARKERS};
    mapping_areas_zap(m, folio_index(f), folio_next_index(f) - 1, &opts);
}

// A page entering an executable mapping reaches the instruction cache
// first, unless it was made coherent since its last write through the
// kernel's mapping.
static void exec_page_sync(vm_area_struct* area, page* p, unsigned long addr, pte_t e) {
    if (!(e & _PAGE_EXEC)) return;
    folio* f = page_folio(p);
    if (folio_test_dcache_clean(f)) return;
    user_page_icache_flush(area, p, addr & PAGE_MASK, PAGE_SIZE);
    folio_set_dcache_clean(f);
}

int fault_install_ptes(fault_record* rec, page* p, unsigned long addr) {
    vm_area_struct* area = rec->area;
    mm_struct* mm = area->vm_mm;
    pte_t* ptep = pte_offset_lookup(mm, addr);
    if (!ptep) return -1;
    spinlock_guard g(&mm->page_table_lock);
    if (!pte_none(*ptep)) return 0;
    pte_t e = page_to_phys(p) | area->vm_page_prot;
    exec_page_sync(area, p, addr, e);
    rmap_add_file(p, 1, area);
    mm_counter_add(mm, mm_counter_of(p), 1);
    mm_pte_write(mm, addr, ptep, e);
    pte_preload(mm, addr);
    return 1;
}

// Fork: shared areas share their entries; private ones are write-protected
// on both sides and their pages lose the exclusive mark.  A page that may
// be pinned stays the parent's alone: the child gets a copy at once, so
// that a later copy-on-write break never takes the pinned page away from
// the parent.
static page* anon_folio_prealloc(mm_struct*, vm_area_struct*, unsigned long address, bool zeroed);

// One entry of the parent's table into the child's, under the parent's
// table lock; false to stop the table's walk: *err set, or *need_page
// when a possibly pinned page needs a copy page first (the caller
// allocates one outside the lock and comes back to the same entry).
static bool pte_entry_copy(vm_area_struct* dst, vm_area_struct* src, unsigned long addr, pte_t* sp, pte_t* dp,
                           bool cow, bool pinned_possible, page** prealloc, bool* need_page, int* err) {
    mm_struct *dmm = dst->vm_mm, *smm = src->vm_mm;
    pte_t e = *sp;
    if (!pte_present(e)) {
        unsigned long word = pte_to_swap_word(e);
        swap_kind k = swap_word_kind(word);
        if (k == SWAP_KIND_MARKER) {
            unsigned long keep = swap_word_offset(word) & (PTE_MARKER_POISONED | PTE_MARKER_GUARD);
            if (keep) *dp = swap_word_to_pte((unsigned long)SWP_TYPE_MARKER << 26 | keep, false);
        } else if (k == SWAP_KIND_SWAP) {
            // The copy holds its own slot reference, and neither side may
            // take the page as its own any more.
            if (swap_entry_dup(word)) {
                *err = -ENOMEM;
                return false;
            }
            if (e & PTE_SWP_EXCLUSIVE) {
                e &= ~(pte_t)PTE_SWP_EXCLUSIVE;
                *sp = e;
            }
            *dp = e & ~(pte_t)_PAGE_HASHPTE;
            dmm->rss_stat[MM_SWAPENTS]++;
            mm_swap_list_join(dmm);
        } else if (k != SWAP_KIND_NONE) {
            *dp = e & ~(pte_t)_PAGE_HASHPTE;
        }
        return true;
    }
    page* p = pte_to_normal_page(src, addr, e);
    if (p && page_is_anon(p) && cow && pinned_possible && test_page_flag(p, PG_owner_2) &&
        page_ref_count(p) >= 1024) {
        page* copy = *prealloc;
        if (!copy) {
            *need_page = true;
            return false;
        }
        copy_user_page(page_address(copy), page_address(p), addr, copy);
        set_page_flag(copy, PG_uptodate);
        rmap_add_new_anon_lru(copy, dst, addr);
        mm_counter_add(dmm, MM_ANONPAGES, 1);
        pte_t ne = page_to_phys(copy) | dst->vm_page_prot | _PAGE_DIRTY;
        if (dst->vm_flags & VM_WRITE) ne |= _PAGE_RW | _PAGE_READ;
        *dp = ne;
        *prealloc = nullptr;
        return true;
    }
    if (p) {
        get_page(p);
        if (page_is_anon(p)) {
            rmap_add_anon(p, 1, dst, addr, false);
            if (cow) clear_page_flag(p, PG_owner_2);
        } else {
            rmap_add_file(p, 1, dst);
        }
        mm_counter_add(dmm, mm_counter_of(p), 1);
    }
    if (cow && (e & _PAGE_RW)) {
        e &= ~(pte_t)_PAGE_RW;
        mm_pte_write(smm, addr, sp, e);
    }
    if (src->vm_flags & VM_SHARED) e &= ~(pte_t)_PAGE_DIRTY;
    *dp = e & ~(pte_t)(_PAGE_HASHPTE | _PAGE_ACCESSED);
    return true;
}

// The copy goes a directory slot at a time: the child's table is made
// first, then the parent's empty entries are stepped over without the
// lock.
int page_tables_copy(vm_area_struct* dst, vm_area_struct* src) {
    if (!(dst->vm_flags & (VM_PFNMAP | VM_MAYBE_GUARD | VM_UFFD_WP | VM_MIXEDMAP)) && !src->anon) return 0;
    mm_struct *dmm = dst->vm_mm, *smm = src->vm_mm;
    bool cow = area_is_cow(src->vm_flags);
    bool pinned_possible = test_bit(MMF_HAS_PINNED, &smm->flags);
    if (cow) {
        WARN_ON_ONCE(!rwsem_is_locked(&smm->mmap_lock));
        __atomic_add_fetch(&smm->write_protect_seq, 1, __ATOMIC_RELEASE);
    }
    int err = 0;
    page* prealloc = nullptr;
    unsigned long addr = src->vm_start;
    while (addr < src->vm_end) {
        unsigned long slot_end = (addr + (1ul << PGDIR_SHIFT)) & ~((1ul << PGDIR_SHIFT) - 1);
        unsigned long stop = slot_end && slot_end < src->vm_end ? slot_end : src->vm_end;
        pgd_t* spde = &smm->pgd[addr >> PGDIR_SHIFT];
        pgd_t v = READ_ONCE(*spde);
        if (!v) {
            addr = stop;
            continue;
        }
        // A slot with low bits set holds no table: reading through it would
        // take some other page for one.
        if (v & (PAGE_SIZE - 1)) {
            dir_entry_clear_bad(spde);
            addr = stop;
            continue;
        }
        // The child's table first, before any lock is held: making it may
        // sleep.
        if (!pte_alloc_lookup(dmm, addr)) {
            err = -ENOMEM;
            break;
        }
        pte_t* sp = pte_offset_lookup(smm, addr);
        if (!sp) {
            addr = stop;
            continue;
        }
        pte_t* const sp_end = sp + ((stop - addr) >> PAGE_SHIFT);
        while (sp < sp_end && pte_none(*sp)) sp++;
        addr = stop - ((unsigned long)(sp_end - sp) << PAGE_SHIFT);
        if (sp == sp_end) continue;
        pte_t* dp = pte_offset_lookup(dmm, addr);
        bool need_page = false, yield = false;
        {
            // Progress counts 1 per empty entry and 8 per copied one; every
            // 32 units the batch ends early when a reschedule is pending.
            unsigned progress = 0;
            spinlock_guard g(&smm->page_table_lock);
            while (sp < sp_end) {
                if (progress >= 32) {
                    progress = 0;
                    if (need_resched()) {
                        yield = true;
                        break;
                    }
                }
                if (pte_none(*sp)) {
                    // A run of empty entries is stepped over in one go, up
                    // to the next 32-unit check.
                    const pte_t* run = sp;
                    pte_t* run_end = (unsigned)(sp_end - sp) > 32 - progress ? sp + (32 - progress) : sp_end;
                    while (++sp < run_end && pte_none(*sp)) {
                    }
                    unsigned n = (unsigned)(sp - run);
                    progress += n;
                    dp += n;
                    addr += (unsigned long)n << PAGE_SHIFT;
                    continue;
                }
                progress += 8;
                if (!pte_entry_copy(dst, src, addr, sp, dp, cow, pinned_possible, &prealloc, &need_page, &err))
                    break;
                sp++;
                dp++;
                addr += PAGE_SIZE;
            }
        }
        if (err) break;
        if (yield) cond_resched();
        if (need_page) {
            // Outside the lock: allocate, then take the same entry again.
            prealloc = anon_folio_prealloc(dmm, dst, addr, false);
            if (!prealloc) {
                err = -ENOMEM;
                break;
            }
        }
    }
    if (prealloc) __free_page(prealloc);
    if (cow) __atomic_add_fetch(&smm->write_protect_seq, 1, __ATOMIC_RELEASE);
    return err;
}

// ---- faults ----

static unsigned mm_stable_check(mm_struct* mm) {
    return test_bit(MMF_UNSTABLE, &mm->flags) ? VM_FAULT_BUS_ERROR : 0;
}

static page* anon_folio_prealloc(mm_struct*, vm_area_struct*, unsigned long address, bool zeroed) {
    page* p = alloc_page(GFP_HIGHUSER_MOVABLE);
    if (p && zeroed) clear_user_page(page_address(p), address, p);
    return p;
}

page* anon_folio_alloc_zeroed(vm_area_struct* area, unsigned long address) {
    return anon_folio_prealloc(area->vm_mm, area, address, true);
}

static unsigned fault_ensure_anon_vma(vm_area_struct* area) {
    return area->anon || !anon_vma_attach_area(area) ? 0 : VM_FAULT_OOM;
}

static bool fault_entry_moved(fault_record* rec) {
    if (rec->flags & FAULT_F_PTE_SNAPSHOT) return !pte_same(*rec->pte, rec->orig_pte);
    return !pte_none(*rec->pte);
}

static unsigned fault_anonymous(fault_record* rec) {
    vm_area_struct* area = rec->area;
    mm_struct* mm = area->vm_mm;
    if (area->vm_flags & VM_SHARED) return VM_FAULT_BUS_ERROR;
    // The entry is known when the table was there; else the table comes now.
    if (!rec->pte) {
        if (!pte_alloc_lookup(mm, rec->address)) return VM_FAULT_OOM;
        rec->pte = pte_offset_lookup(mm, rec->address);
    }
    if (!(rec->flags & FAULT_F_WRITE)) {
        spinlock_guard g(&mm->page_table_lock);
        if (fault_entry_moved(rec)) return 0;
        unsigned bad = mm_stable_check(mm);
        if (bad) return bad;
        mm_pte_write(mm, rec->address, rec->pte, (zero_page_pfn << PAGE_SHIFT) | area->vm_page_prot | _PAGE_SPECIAL);
        pte_preload(mm, rec->address);
        return 0;
    }
    if (fault_ensure_anon_vma(area)) return VM_FAULT_OOM;
    page* p = anon_folio_alloc_zeroed(area, rec->address);
    if (!p) return VM_FAULT_OOM;
    set_page_flag(p, PG_uptodate);
    {
        spinlock_guard g(&mm->page_table_lock);
        unsigned bad = fault_entry_moved(rec) ? 0 : mm_stable_check(mm);
        if (!fault_entry_moved(rec) && !bad) {
            rmap_add_new_anon_lru(p, area, rec->address);
            pte_t e = page_to_phys(p) | area->vm_page_prot;
            if (area->vm_flags & VM_WRITE) e |= _PAGE_DIRTY | _PAGE_RW | _PAGE_READ;
            mm_pte_write(mm, rec->address, rec->pte, e);
            pte_preload(mm, rec->address);
            mm_counter_add(mm, MM_ANONPAGES, 1);
            return 0;
        }
        clear_page_flag(p, PG_uptodate);
        __free_page(p);
        return bad;
    }
}

// Called with the table lock held: writes the entry as read back with
// accessed, dirty and (for a writable area) write.
static void fault_reuse_pte(fault_record* rec) {
    vm_area_struct* area = rec->area;
    pte_t e = rec->orig_pte | _PAGE_ACCESSED | _PAGE_DIRTY;
    if (area->vm_flags & VM_WRITE) e |= _PAGE_RW | _PAGE_READ;
    if (pte_update_flags_and_flush(area, rec->address, rec->pte, e)) pte_preload(area->vm_mm, rec->address);
    count_vm_events(PGREUSE, 1);
}

// ---- write notification of shared mappings ----

// After a mkwrite callback: the entry is made writable in place when it is
// still the one the fault saw.
unsigned fault_mkwrite_complete(fault_record* rec) {
    vm_area_struct* area = rec->area;
    mm_struct* mm = area->vm_mm;
    WARN_ON_ONCE(!(area->vm_flags & (VM_SHARED | VM_MAYSHARE)));
    spinlock_guard g(&mm->page_table_lock);
    rec->pte = pte_offset_lookup(mm, rec->address);
    if (!rec->pte || !pte_same(*rec->pte, rec->orig_pte)) return VM_FAULT_PTE_INSTALLED;
    fault_reuse_pte(rec);
    return 0;
}

unsigned fault_notify_mkwrite(fault_record* rec, folio* f) {
    vm_area_struct* area = rec->area;
    unsigned saved = rec->flags;
    rec->flags = FAULT_F_WRITE | FAULT_F_MKWRITE;
    // A file in use as swap must not change under the swap code.
    if (area->vm_file && area->vm_file->inode && (area->vm_file->inode->i_attr_flags & INODE_FL_SWAPFILE)) {
        rec->flags = saved;
        return VM_FAULT_BUS_ERROR;
    }
    unsigned r = area->vm_ops->page_mkwrite(rec);
    rec->flags = saved;
    if (r & 0xb73) return r;
    folio_lock(f);
    if (!folio_mapping(f)) {
        // Truncated meanwhile: the fault is repeated.
        folio_unlock(f);
        return 0;
    }
    return r | VM_FAULT_PAGE_LOCKED;
}

unsigned fault_shared_dirtied(fault_record* rec) {
    vm_area_struct* area = rec->area;
    folio* f = page_folio(rec->page_);
    bool has_mkwrite = area->vm_ops && area->vm_ops->page_mkwrite;
    bool dirtied = folio_mark_dirty(f);
    page_cache_mapping* m = folio_mapping(f);
    folio_unlock(f);
    if (!has_mkwrite && area->vm_file) file_update_time(area->vm_file);
    if (!(dirtied || has_mkwrite) || !m) return 0;
    // The writer is throttled without the mmap lock when the fault may be
    // repeated; the file is kept meanwhile.
    file* pinned = nullptr;
    if ((rec->flags & (FAULT_F_RETRY_OK | FAULT_F_RETRIED | FAULT_F_NOWAIT)) == FAULT_F_RETRY_OK && area->vm_file) {
        pinned = get_file(area->vm_file);
        up_read(&area->vm_mm->mmap_lock);
    }
    balance_dirty_pages_ratelimited(m);
    if (!pinned) return 0;
    fput(pinned);
    return VM_FAULT_DONE_UNLOCKED;
}

// The copy of a write-protect fault, with the table lock released; `old`
// carries an extra reference of the caller's.  References are dropped
// through the folio, which leaves its LRU list when it is the last.
static unsigned fault_cow_copy(fault_record* rec, page* old) {
    vm_area_struct* area = rec->area;
    mm_struct* mm = area->vm_mm;
    if (fault_ensure_anon_vma(area)) {
        if (old) folio_put(page_folio(old));
        return VM_FAULT_OOM;
    }
    bool zero = (rec->orig_pte >> PAGE_SHIFT) == zero_page_pfn;
    page* np = anon_folio_prealloc(mm, area, rec->address, zero || !old);
    if (!np) {
        if (old) folio_put(page_folio(old));
        return VM_FAULT_OOM;
    }
    if (old) copy_user_page(page_address(np), page_address(old), rec->address, np);
    set_page_flag(np, PG_uptodate);
    page* drop = np;
    {
        spinlock_guard g(&mm->page_table_lock);
        if (pte_same(*rec->pte, rec->orig_pte)) {
            if (!old) {
                mm_counter_add(mm, MM_ANONPAGES, 1);
            } else if (!page_is_anon(old)) {
                mm_counter_add(mm, mm_counter_of(old), -1);
                mm_counter_add(mm, MM_ANONPAGES, 1);
            }
            pte_t e = page_to_phys(np) | area->vm_page_prot;
            if (rec->flags & FAULT_F_WRITE) {
                e |= _PAGE_DIRTY;
                if (area->vm_flags & VM_WRITE) e |= _PAGE_RW | _PAGE_READ;
            }
            rmap_add_new_anon_lru(np, area, rec->address);
            mm_pte_write(mm, rec->address, rec->pte, e);
            pte_preload(mm, rec->address);
            // The old page leaves the reverse map only once no entry of
            // this address space points at it.
            if (old) rmap_remove(old, 1, area);
            drop = old;
        }
    }
    if (drop == np) clear_page_flag(np, PG_uptodate);
    // A swapped-in page replaced by its copy keeps no slot for nothing.
    if (old && drop == old) swap_cache_drop_if_unmapped(page_folio(old));
    if (drop) folio_put(page_folio(drop));
    if (old) folio_put(page_folio(old));
    return 0;
}

// Write (or unshare) fault on a present entry that is not writable, under
// the table lock.  True when the entry was reused in place; otherwise
// *copy_from holds a reference to the page to copy (null for the zero page
// and raw frames).
static bool fault_write_protect(fault_record* rec, page** copy_from) {
    vm_area_struct* area = rec->area;
    page* p = pte_to_normal_page(area, rec->address, rec->orig_pte);
    *copy_from = nullptr;
    bool anon = p && ((unsigned long)p->mapping & 1);
    // A reference held by this CPU's LRU batches is not another user.
    if (anon && !test_page_flag(p, PG_owner_2) && page_ref_count(p) > 1 && !folio_test_lru(page_folio(p)))
        lru_flush_local_batches();
    if (anon && (test_page_flag(p, PG_owner_2) || page_ref_count(p) == 1)) {
        rmap_move_anon(p, area);
        if (!(rec->flags & FAULT_F_UNSHARE)) fault_reuse_pte(rec);
        return true;
    }
    if (p) get_page(p);
    *copy_from = p;
    return false;
}

// A write to a shared area's read-only entry: the file is told (pfn_mkwrite
// for raw frames, page_mkwrite for pages) before the entry becomes
// writable, and a page is then dirtied.  `p` holds a reference.
static unsigned fault_write_shared(fault_record* rec, page* p) {
    vm_area_struct* area = rec->area;
    if (!p) {
        rec->flags |= FAULT_F_MKWRITE;
        unsigned r = area->vm_ops->pfn_mkwrite(rec);
        if (r & 0x973) return r;
        return fault_mkwrite_complete(rec);
    }
    folio* f = page_folio(p);
    rec->page_ = p;
    unsigned r;
    if (area->vm_ops && area->vm_ops->page_mkwrite) {
        r = fault_notify_mkwrite(rec, f);
        if (!r || (r & 0x973)) {
            folio_put(page_folio(p));
            return r;
        }
        unsigned c = fault_mkwrite_complete(rec);
        if (c & 0x973) {
            folio_unlock(f);
            folio_put(page_folio(p));
            return c;
        }
    } else {
        folio_lock(f);
    }
    r = fault_shared_dirtied(rec);
    folio_put(page_folio(p));
    return r;
}

static unsigned fault_present(fault_record* rec) {
    mm_struct* mm = rec->area->vm_mm;
    vm_area_struct* area = rec->area;
    page* old;
    page* shared = nullptr;
    {
        spinlock_guard g(&mm->page_table_lock);
        if (!pte_same(*rec->pte, rec->orig_pte)) return 0;
        if (!(rec->flags & (FAULT_F_WRITE | FAULT_F_UNSHARE)) || (rec->orig_pte & _PAGE_RW)) {
            pte_t e = rec->orig_pte | _PAGE_ACCESSED;
            if (rec->flags & FAULT_F_WRITE) e |= _PAGE_DIRTY;
            if (pte_update_flags_and_flush(rec->area, rec->address, rec->pte, e))
                pte_preload(mm, rec->address);
            else if ((rec->flags & FAULT_F_WRITE) && !(rec->flags & FAULT_F_RETRIED))
                hash_flush_one_page(mm->context.id, mm->pgd, rec->address);
            return 0;
        }
        if (area->vm_flags & (VM_SHARED | VM_MAYSHARE)) {
            shared = pte_to_normal_page(area, rec->address, rec->orig_pte);
            bool notify = area->vm_ops && (shared ? area->vm_ops->page_mkwrite : area->vm_ops->pfn_mkwrite);
            if (!notify) {
                fault_reuse_pte(rec);
                if (!shared) return 0;
            }
            if (shared) get_page(shared);
            else if (!notify) return 0;
        } else if (fault_write_protect(rec, &old)) {
            return 0;
        }
    }
    if (area->vm_flags & (VM_SHARED | VM_MAYSHARE)) {
        bool notify = area->vm_ops && (shared ? area->vm_ops->page_mkwrite : area->vm_ops->pfn_mkwrite);
        if (!notify) {
            folio_lock(page_folio(shared));
            rec->page_ = shared;
            unsigned r = fault_shared_dirtied(rec);
            folio_put(page_folio(shared));
            return r;
        }
        return fault_write_shared(rec, shared);
    }
    return fault_cow_copy(rec, old);
}

// Installs the page an area's fault operation found, or a private copy of
// it for a write to a private area.  Areas of raw frames and mixed maps get
// special entries: their pages come without a reference and none is kept.
static unsigned fault_finish_locked(fault_record* rec);

// A page the fault operation returned locked is unlocked once its entry is
// in place (or the fault gave up); a shared write marks it dirty first.
static unsigned fault_finish(fault_record* rec, unsigned fault_ret) {
    if (!(fault_ret & VM_FAULT_PAGE_LOCKED)) return fault_finish_locked(rec);
    folio* f = page_folio(rec->page_);
    if ((rec->flags & FAULT_F_WRITE) && (rec->area->vm_flags & VM_SHARED)) folio_mark_dirty(f);
    folio_get(f);
    unsigned r = fault_finish_locked(rec);
    folio_unlock(f);
    folio_put(f);
    return r;
}

static unsigned fault_finish_locked(fault_record* rec) {
    vm_area_struct* area = rec->area;
    mm_struct* mm = area->vm_mm;
    bool write = rec->flags & FAULT_F_WRITE;
    bool cow = write && !(area->vm_flags & VM_SHARED);
    bool raw = area->vm_flags & (VM_PFNMAP | VM_MIXEDMAP);
    page* p = rec->page_;
    if (cow) {
        page* np = fault_ensure_anon_vma(area) ? nullptr : anon_folio_prealloc(mm, area, rec->address, false);
        if (np) copy_user_page(page_address(np), page_address(p), rec->address, np);
        if (!raw) folio_put(page_folio(p));
        if (!np) return VM_FAULT_OOM;
        set_page_flag(np, PG_uptodate);
        p = np;
        raw = false;
    }
    if (!pte_alloc_lookup(mm, rec->address)) {
        if (!raw) folio_put(page_folio(p));
        return VM_FAULT_OOM;
    }
    rec->pte = pte_offset_lookup(mm, rec->address);
    spinlock_guard g(&mm->page_table_lock);
    if (fault_entry_moved(rec)) {
        if (!raw) folio_put(page_folio(p));
        return VM_FAULT_PTE_INSTALLED;
    }
    pte_t e = page_to_phys(p) | area->vm_page_prot;
    if (write) {
        e |= _PAGE_DIRTY;
        if (area->vm_flags & VM_WRITE) e |= _PAGE_RW | _PAGE_READ;
    }
    if (cow) {
        rmap_add_new_anon_lru(p, area, rec->address);
        mm_counter_add(mm, MM_ANONPAGES, 1);
    } else if (raw) {
        e |= _PAGE_SPECIAL;
    } else {
        rmap_add_file(p, 1, area);
        mm_counter_add(mm, mm_counter_of(p), 1);
    }
    if (!raw) exec_page_sync(area, p, rec->address, e);
    mm_pte_write(mm, rec->address, rec->pte, e);
    pte_preload(mm, rec->address);
    return 0;
}

// ---- swap-in and special entries ----

namespace {
constexpr gfp_t kSwapInGfp = 0x100cca;

// The mapping of a swapped-in page, with the table locked and the entry
// unchanged.  An exclusive page in a writable area is mapped writable at
// once, which satisfies a write fault.
void swap_in_install(fault_record* rec, folio* f, unsigned long word) {
    vm_area_struct* area = rec->area;
    mm_struct* mm = area->vm_mm;
    page* p = &f->page_;
    bool exclusive = (rec->orig_pte & PTE_SWP_EXCLUSIVE) || folio_ref_count(f) == 1;
    mm_counter_add(mm, MM_ANONPAGES, 1);
    mm_counter_add(mm, MM_SWAPENTS, -1);
    pte_t e = page_to_phys(p) | area->vm_page_prot;
    if (exclusive && (area->vm_flags & VM_WRITE)) {
        e |= _PAGE_RW | _PAGE_READ;
        if (rec->flags & FAULT_F_WRITE) {
            e |= _PAGE_DIRTY;
            rec->flags &= ~FAULT_F_WRITE;
        }
    }
    rec->orig_pte = e;
    if (!folio_test_anon(f))
        rmap_add_new_anon(p, area, rec->address, exclusive);
    else
        rmap_add_anon(p, 1, area, rec->address, exclusive);
    swap_entry_put_for_folio(f, word);
    mm_pte_write(mm, rec->address, rec->pte, e);
    pte_preload(mm, rec->address);
}

// A write-protect marker left by a user fault handler is cleared, so the
// fault repeats on a missing entry.
unsigned fault_marker(fault_record* rec, unsigned long marker) {
    if (marker & PTE_MARKER_POISONED) return VM_FAULT_POISONED;
    if (marker & PTE_MARKER_GUARD) return VM_FAULT_SEGV;
    if (!(marker & PTE_MARKER_UFFD_WP)) {
        WARN_ON_ONCE(1);
        return VM_FAULT_BUS_ERROR;
    }
    mm_struct* mm = rec->area->vm_mm;
    spinlock_guard g(&mm->page_table_lock);
    pte_t* ptep = pte_offset_lookup(mm, rec->address);
    if (ptep && pte_same(*ptep, rec->orig_pte)) mm_pte_write(mm, rec->address, ptep, 0);
    return 0;
}
}  // namespace

unsigned fault_swap_entry(fault_record* rec) {
    vm_area_struct* area = rec->area;
    mm_struct* mm = area->vm_mm;
    rec->pte = nullptr;
    unsigned long word = pte_to_swap_word(rec->orig_pte);
    swap_kind kind = swap_word_kind(word);
    if (swap_kind_is_migration(kind)) {
        migration_wait_on_entry(mm, rec->pmd, rec->address);
        return 0;
    }
    if (kind == SWAP_KIND_MARKER) return fault_marker(rec, swap_word_offset(word));
    if (kind != SWAP_KIND_SWAP) {
        bad_pte_report(area, rec->address, rec->orig_pte, nullptr);
        return VM_FAULT_BUS_ERROR;
    }
    // Held so that the area cannot be switched off under the fault.
    swap_device* dev = get_swap_device(word);
    if (!dev) return 0;
    unsigned ret = 0;
    folio* f = swapcache_lookup_folio(word);
    if (f) {
        swap_readahead_note_hit(f, area, rec->address);
    } else {
        f = swap_readahead_for_fault(word, kSwapInGfp, rec);
        if (f) {
            ret = VM_FAULT_WAS_MAJOR;
            count_vm_events(PGMAJFAULT, 1);
        } else {
            spinlock_guard g(&mm->page_table_lock);
            pte_t* ptep = pte_offset_lookup(mm, rec->address);
            if (ptep && pte_same(*ptep, rec->orig_pte)) ret = VM_FAULT_OOM;
            release_swap_device(dev);
            return ret;
        }
    }
    unsigned lr = folio_lock_for_fault(f, rec);
    if (lr & VM_FAULT_AGAIN) {
        folio_put(f);
        release_swap_device(dev);
        return ret | lr;
    }
    bool installed = false;
    if (folio_test_flag(f, PG_swapcache) && f->page_.private_ == word) {
        if ((rec->flags & FAULT_F_WRITE) && !folio_test_lru(f)) lru_flush_local_batches();
        spinlock_guard g(&mm->page_table_lock);
        rec->pte = pte_offset_lookup(mm, rec->address);
        if (rec->pte && pte_same(*rec->pte, rec->orig_pte)) {
            if (!folio_test_uptodate(f)) {
                ret |= VM_FAULT_BUS_ERROR;
            } else {
                swap_in_install(rec, f, word);
                installed = true;
            }
        }
    }
    if (!installed) {
        if (folio_test_flag(f, PG_swapcache) && !folio_mapped(f) && !folio_release_swap_if_unused(f) &&
            folio_test_writeback(f))
            swap_orphans_note(word);
        folio_unlock(f);
        folio_put(f);
        release_swap_device(dev);
        return ret;
    }
    // The mapping keeps the fault's folio reference.  A synchronous device
    // gains nothing from a cached copy: the slot goes now.
    folio_release_swap_if_unused(f);
    folio_unlock(f);
    if (rec->flags & FAULT_F_WRITE) {
        unsigned wp = fault_present(rec);
        ret = (wp & VM_FAULT_ERROR_MASK) ? (wp & VM_FAULT_ERROR_MASK) : ret | wp;
    }
    release_swap_device(dev);
    return ret;
}

// A read fault on a file area first maps what is cached around the
// address: a window of fault_around_window pages, aligned, inside the area
// and inside the page table of the address.
static constexpr unsigned long fault_around_window = 16;

static unsigned fault_around(fault_record* rec) {
    vm_area_struct* area = rec->area;
    if (!pte_alloc_lookup(area->vm_mm, rec->address)) return VM_FAULT_OOM;
    unsigned long nr = fault_around_window;
    unsigned long addr = rec->address & ~((nr << PAGE_SHIFT) - 1);
    unsigned long table = rec->address & ~((1ul << PGDIR_SHIFT) - 1);
    unsigned long start = max(max(addr, area->vm_start), table);
    unsigned long end = min(min(addr + (nr << PAGE_SHIFT), area->vm_end), table + (1ul << PGDIR_SHIFT));
    unsigned long first = area->vm_pgoff + ((start - area->vm_start) >> PAGE_SHIFT);
    unsigned long last = first + ((end - start) >> PAGE_SHIFT) - 1;
    return area->vm_ops->map_pages(rec, first, last);
}

unsigned fault_call_handler(fault_record* rec) {
    vm_area_struct* area = rec->area;
    // The table exists before the folio lock is taken, so nothing is
    // allocated under it.
    if (!READ_ONCE(*rec->pmd) && !pte_alloc_lookup(area->vm_mm, rec->address)) return VM_FAULT_OOM;
    unsigned r = area->vm_ops->fault(rec);
    if ((r & 0x1d73) || !rec->page_) return r;
    if (!(r & VM_FAULT_PAGE_LOCKED)) {
        folio* f = page_folio(rec->page_);
        if (!folio_lock_try(f)) __folio_lock(f);
        r |= VM_FAULT_PAGE_LOCKED;
    }
    return r;
}

// A fault on a missing entry of an area with operations.
static unsigned fault_file(fault_record* rec) {
    vm_area_struct* area = rec->area;
    mm_struct* mm = area->vm_mm;
    if (!area->vm_ops->fault) {
        if (!pte_alloc_lookup(mm, rec->address)) return VM_FAULT_BUS_ERROR;
        spinlock_guard g(&mm->page_table_lock);
        pte_t* ptep = pte_offset_lookup(mm, rec->address);
        return ptep && !pte_none(*ptep) ? VM_FAULT_PTE_INSTALLED : VM_FAULT_BUS_ERROR;
    }
    bool write = rec->flags & FAULT_F_WRITE;
    if (!write && area->vm_ops->map_pages && fault_around_window >= 2) {
        unsigned r = fault_around(rec);
        if (r & VM_FAULT_OOM) return r;
        if (r & VM_FAULT_PTE_INSTALLED) return 0;
    }
    unsigned r = fault_call_handler(rec);
    if (r & 0xd73) return r;
    if (!write || !(area->vm_flags & VM_SHARED)) return r | fault_finish(rec, r);
    folio* f = page_folio(rec->page_);
    if (area->vm_ops->page_mkwrite) {
        folio_unlock(f);
        unsigned m = fault_notify_mkwrite(rec, f);
        if (!m || (m & 0x973)) {
            folio_put(f);
            return m;
        }
        r |= m;
    }
    // The mapping takes the fault's reference; the dirtying needs its own.
    folio_get(f);
    unsigned fin = fault_finish_locked(rec);
    if (fin & 0xd73) {
        folio_unlock(f);
        folio_put(f);
        return fin;
    }
    unsigned d = fault_shared_dirtied(rec);
    folio_put(f);
    return (r & ~VM_FAULT_PAGE_LOCKED) | fin | d;
}

bool area_recency_hint(const vm_area_struct* area) {
    if (area->vm_flags & (VM_SEQ_READ | VM_RAND_READ)) return false;
    return !(area->vm_file && (area->vm_file->mode & FMODE_NOREUSE));
}

unsigned area_fault_resolve(vm_area_struct* area, unsigned long address, unsigned flags, register_frame*) {
    __set_current_state(TASK_RUNNING);
    unsigned ret = 0;
    unsigned long vflags = area->vm_flags;
    if (!(flags & FAULT_F_UNSHARE)) {
        if ((flags & FAULT_F_WRITE) && !((vflags & VM_MAYWRITE) && ((vflags & VM_WRITE) || area_is_cow(vflags)))) {
            WARN_ON_ONCE(1);
            ret = VM_FAULT_SEGV;
        }
    } else {
        if (flags & FAULT_F_WRITE) {
            WARN_ON_ONCE(1);
            ret = VM_FAULT_SEGV;
        } else if (!area_is_cow(vflags)) {
            flags &= ~FAULT_F_UNSHARE;
        }
    }
    // The multi-generational LRU reads the hint while the fault adds folios.
    current->in_lru_fault = area_recency_hint(area);
    if (!ret) {
        fault_record rec{};
        rec.area = area;
        rec.gfp_mask = GFP_KERNEL;
        rec.pgoff = area->vm_pgoff + ((address - area->vm_start) >> PAGE_SHIFT);
        rec.address = address & PAGE_MASK;
        rec.real_address = address;
        rec.flags = flags;
        rec.pmd = rec.pud = &area->vm_mm->pgd[address >> PGDIR_SHIFT];
        pgd_t pde = *rec.pmd;
        bool missing = true;
        if (pde && !pgd_has_table(pde)) return 0;
        if (pde) {
            rec.pte = pte_offset_lookup(area->vm_mm, rec.address);
            rec.orig_pte = *rec.pte;
            rec.flags |= FAULT_F_PTE_SNAPSHOT;
            missing = pte_none(rec.orig_pte);
            if (missing) rec.flags &= ~FAULT_F_PTE_SNAPSHOT;
        }
        if (missing) ret = area_is_anonymous(area) ? fault_anonymous(&rec) : fault_file(&rec); else if (pte_present(rec.orig_pte)) {
            ret = fault_present(&rec);
        } else {
            ret = fault_swap_entry(&rec);
        }
    }
    current->in_lru_fault = false;
    if (vflags & VM_DROPPABLE) ret &= ~VM_FAULT_OOM;
    if (ret & VM_FAULT_AGAIN) return ret;
    count_vm_events(PGFAULT, 1);
    if (ret & VM_FAULT_ERROR_MASK) return ret;
    if ((ret & VM_FAULT_WAS_MAJOR) || (flags & FAULT_F_RETRIED))
        current->maj_flt++;
    else
        current->min_flt++;
    return ret;
}

// ---- finding the area of a fault ----

int area_expand_stack_locked(vm_area_struct* area, unsigned long addr);

static bool fault_may_sleep(register_frame* regs) {
    return !regs || user_mode(regs) || exception_table_lookup(regs->nip);
}

vm_area_struct* mm_fault_lock_area(mm_struct* mm, unsigned long address, register_frame* regs) {
    if (!down_read_trylock(&mm->mmap_lock)) {
        if (!fault_may_sleep(regs)) return nullptr;
        if (down_read_killable(&mm->mmap_lock)) return nullptr;
    }
    vm_area_struct* area = fault_area_cached(mm, address);
    if (area) return area;
    area = mm_area_find(mm, address);
    if (!area) {
        up_read(&mm->mmap_lock);
        return nullptr;
    }
    if (address >= area->vm_start) {
        fault_area_remember(mm, area);
        return area;
    }
    if (!(area->vm_flags & VM_GROWSDOWN)) {
        up_read(&mm->mmap_lock);
        return nullptr;
    }
    up_read(&mm->mmap_lock);
    if (!fault_may_sleep(regs)) {
        if (!down_write_trylock(&mm->mmap_lock)) return nullptr;
    } else if (down_write_killable(&mm->mmap_lock)) {
        return nullptr;
    }
    area = mm_area_find(mm, address);
    if (area && (address >= area->vm_start ||
                 ((area->vm_flags & VM_GROWSDOWN) && !area_expand_stack_locked(area, address)))) {
        downgrade_write(&mm->mmap_lock);
        return area;
    }
    up_write(&mm->mmap_lock);
    return nullptr;
}

// ---- raw frames in areas ----

int remap_pfn_range_raw(vm_area_struct* area, unsigned long addr, unsigned long pfn, unsigned long size,
                        unsigned long prot) {
    mm_struct* mm = area->vm_mm;
    if (WARN_ON_ONCE(addr & ~PAGE_MASK)) {
        vma_zap_range(area, addr, size);
        return -EINVAL;
    }
    unsigned long end = addr + PAGE_ALIGN(size);
    for (unsigned long at = addr; at < end;) {
        spinlock_t* ptl;
        pte_t* first = pte_lookup_alloc_locked(mm, at, &ptl);
        if (!first) {
            // A partly built mapping of raw frames is never left behind.
            vma_zap_range(area, addr, end - addr);
            return -ENOMEM;
        }
        unsigned long stop = ((at >> PGDIR_SHIFT) + 1) << PGDIR_SHIFT;
        if (!stop || stop > end) stop = end;
        pte_t* ptep = first;
        for (; at < stop; at += PAGE_SIZE, ptep++, pfn++) {
            BUG_ON(!pte_none(*ptep));
            mm_pte_write(mm, at, ptep, (pte_t)(pfn << PAGE_SHIFT) | prot | _PAGE_SPECIAL);
        }
        pte_unmap_unlock(first, ptl);
    }
    return 0;
}

int remap_pfn_range(vm_area_struct* area, unsigned long addr, unsigned long pfn, unsigned long size,
                    unsigned long prot) {
    // A private writable mapping of frames copies on write from them: the
    // frame is its offset, so the whole area must be mapped.
    if (area_is_cow(area->vm_flags)) {
        if (addr != area->vm_start || addr + PAGE_ALIGN(size) != area->vm_end) return -EINVAL;
        area->vm_pgoff = pfn;
    }
    area->vm_flags |= VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP;
    return remap_pfn_range_raw(area, addr, pfn, size, prot);
}

int iomap_first_frame(phys_addr_t start, unsigned long len, unsigned long pgoff, unsigned long nr_pages,
                      unsigned long* pfn) {
    if (start + len < start) return -EINVAL;
    len += start & ~PAGE_MASK;
    unsigned long pages = (len + PAGE_SIZE - 1) >> PAGE_SHIFT;
    if (pgoff > pages) return -EINVAL;
    if (nr_pages > pages - pgoff) return -EINVAL;
    *pfn = (start >> PAGE_SHIFT) + pgoff;
    return 0;
}

int vm_iomap_memory(vm_area_struct* area, phys_addr_t start, unsigned long len) {
    unsigned long pfn;
    if (int err = iomap_first_frame(start, len, area->vm_pgoff, area_pages(area), &pfn)) return err;
    return remap_pfn_range(area, area->vm_start, pfn, area->vm_end - area->vm_start, area->vm_page_prot);
}

unsigned vma_map_pfn_prot(vm_area_struct* area, unsigned long addr, unsigned long pfn, unsigned long prot) {
    bool pfnmap = area->vm_flags & VM_PFNMAP, mixed = area->vm_flags & VM_MIXEDMAP;
    BUG_ON(pfnmap == mixed);
    BUG_ON(pfnmap && area_is_cow(area->vm_flags));
    BUG_ON(mixed && pfn_valid(pfn));
    if (addr < area->vm_start || addr >= area->vm_end) return VM_FAULT_BUS_ERROR;
    mm_struct* mm = area->vm_mm;
    spinlock_t* ptl;
    pte_t* ptep = pte_lookup_alloc_locked(mm, addr, &ptl);
    if (!ptep) return VM_FAULT_OOM;
    if (pte_none(*ptep)) {
        mm_pte_write(mm, addr, ptep, (pte_t)(pfn << PAGE_SHIFT) | prot | _PAGE_SPECIAL);
        pte_preload(mm, addr);
    }
    pte_unmap_unlock(ptep, ptl);
    return VM_FAULT_PTE_INSTALLED;
}

int pte_range_visit(mm_struct* mm, unsigned long addr, unsigned long size, int (*fn)(pte_t*, unsigned long, void*),
                    void* data) {
    unsigned long end = addr + size;
    if (WARN_ON_ONCE(end <= addr)) return -EINVAL;
    bool kernel = mm->pgd == swapper_pg_dir;
    for (unsigned long at = addr; at < end;) {
        unsigned long next = ((at >> PGDIR_SHIFT) + 1) << PGDIR_SHIFT;
        if (!next || next > end) next = end;
        pgd_t* de = &mm->pgd[at >> PGDIR_SHIFT];
        pgd_t v = READ_ONCE(*de);
        if (!v) {
            at = next;
            continue;
        }
        if (WARN_ON_ONCE(v & (PAGE_SIZE - 1))) return -EINVAL;
        spinlock_t* ptl = nullptr;
        pte_t* first = kernel ? pte_table_of(v) + ((at >> PAGE_SHIFT) & (PTRS_PER_PTE - 1))
                              : pte_map_and_lock(mm, de, at, &ptl);
        if (!first) {
            at = next;
            continue;
        }
        int err = 0;
        pte_t* ptep = first;
        for (; at < next && !err; at += PAGE_SIZE, ptep++)
            if (!pte_none(*ptep)) err = fn(ptep, at, data);
        if (!kernel) pte_unmap_unlock(first, ptl);
        if (err) return err;
        at = next;
    }
    return 0;
}

int pfnmap_lookup_begin(pfnmap_lookup* l) {
    vm_area_struct* a = l->area;
    if (!(a->vm_flags & (VM_IO | VM_PFNMAP)) || l->address < a->vm_start || l->address >= a->vm_end) return -EINVAL;
    mm_struct* mm = a->vm_mm;
    pgd_t* de = &mm->pgd[l->address >> PGDIR_SHIFT];
    if (!pgd_has_table(READ_ONCE(*de))) return -EINVAL;
    l->ptep = pte_map_and_lock(mm, de, l->address, &l->ptl);
    if (!l->ptep) return -EINVAL;
    pte_t e = *l->ptep;
    if (!pte_present(e)) {
        pte_unmap_unlock(l->ptep, l->ptl);
        return -EINVAL;
    }
    l->pfn = e >> PAGE_SHIFT;
    l->prot = e & (PAGE_SIZE - 1) & ~(pte_t)_PAGE_HASHPTE;
    l->writable = e & _PAGE_RW;
    l->special = e & _PAGE_SPECIAL;
    return 0;
}

void pfnmap_lookup_end(pfnmap_lookup* l) { pte_unmap_unlock(l->ptep, l->ptl); }

int phys_area_access(vm_area_struct* area, unsigned long addr, void* buf, int len, int write) {
    unsigned long off = addr & ~PAGE_MASK;
    for (;;) {
        pfnmap_lookup l = {};
        l.area = area;
        l.address = addr;
        if (pfnmap_lookup_begin(&l)) return -EINVAL;
        unsigned long pfn = l.pfn, prot = l.prot;
        bool writable = l.writable;
        pfnmap_lookup_end(&l);
        if (write && !writable) return -EINVAL;
        void* m = ioremap_with_flags((phys_addr_t)pfn << PAGE_SHIFT, PAGE_ALIGN(off + len), prot);
        if (!m) return -ENOMEM;
        if (pfnmap_lookup_begin(&l)) {
            iounmap(m);
            return -EINVAL;
        }
        // The entry changed while the frame was being mapped: again.
        if (l.pfn != pfn || l.prot != prot || l.writable != writable) {
            pfnmap_lookup_end(&l);
            iounmap(m);
            continue;
        }
        if (write)
            _memcpy_toio((char*)m + off, buf, len);
        else
            _memcpy_fromio(buf, (char*)m + off, len);
        pfnmap_lookup_end(&l);
        iounmap(m);
        return len;
    }
}

void print_area_of_address(const char* prefix, unsigned long addr) {
    mm_struct* mm = current->mm;
    if (!mm || !down_read_trylock(&mm->mmap_lock)) return;
    vm_area_struct* a = mm_area_find(mm, addr);
    if (a && a->vm_start <= addr && a->vm_file)
        printk(KERN_CONT "%s%pD[%lx,%lx+%lx]", prefix, a->vm_file, a->vm_pgoff << PAGE_SHIFT, a->vm_start,
               a->vm_end - a->vm_start);
    up_read(&mm->mmap_lock);
}
