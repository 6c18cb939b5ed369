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

// ---- page tables ----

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

// One kernel page into a user area, with a reference of its own: 0,
// -EFAULT outside the area, -ENOMEM without a table, -EBUSY over a page.
int vma_map_single_page(vm_area_struct* area, unsigned long addr, page* p) {
    if (addr < area->vm_start || addr >= area->vm_end) return -EFAULT;
    mm_struct* mm = area->vm_mm;
    pte_t* ptep = pte_alloc_lookup(mm, addr);
    if (!ptep) return -ENOMEM;
    if (*ptep & _PAGE_PRESENT) return -EBUSY;
    get_page(p);
    mm_pte_write(mm, addr, ptep, (pte_t)page_to_phys(p) | area->vm_page_prot);
    return 0;
}

// Directory slots of [start, end) whose 4 MiB no area touches any more.
void free_pgtables_range(mm_struct* mm, unsigned long start, unsigned long end) {
    for (unsigned long slot = start >> PGDIR_SHIFT; slot <= ((end - 1) >> PGDIR_SHIFT); slot++) {
        pgd_t pde = mm->pgd[slot];
        if (!pgd_has_table(pde)) continue;
        unsigned long lo = slot << PGDIR_SHIFT, hi = lo + (1ul << PGDIR_SHIFT);
        if (mm_area_find_intersection(mm, lo, hi)) continue;
        pte_t* t = pte_table_of(pde);
        for (unsigned i = 0; i < PTRS_PER_PTE; i++)
            if (t[i] & _PAGE_HASHPTE) hash_flush_pte_range(mm->context.id, lo + i * PAGE_SIZE, &t[i], 1);
        mm->pgd[slot] = 0;
        mm->pgtables_bytes -= PAGE_SIZE;
        pte_fragment_free_page(t, false);
    }
}

page* pte_to_normal_page(vm_area_struct* area, unsigned long, pte_t entry) {
    unsigned long pfn = entry >> PAGE_SHIFT;
    if (entry & _PAGE_SPECIAL) return nullptr;
    if (!pfn_valid(pfn)) {
        printk(KERN_ALERT "BUG: Bad page map in process %s  %s:%08llx", current->comm, "pte",
               (unsigned long long)entry);
        return nullptr;
    }
    (void)area;
    return pfn_to_page(pfn);
}

// ---- zapping and copying ranges ----

static void mm_counter_add(mm_struct* mm, int counter, long n) { mm->rss_stat[counter] += n; }

void zap_page_range(vm_area_struct* area, unsigned long start, unsigned long end) {
    zap_options opts = {nullptr, 0, ZAP_DROP_MARKERS};
    zap_area_entries(area, start, end, &opts);
}

void zap_area_entries(vm_area_struct* area, unsigned long start, unsigned long end, const zap_options* opts) {
    mm_struct* mm = area->vm_mm;
    bool drop_markers = opts && (opts->zap_flags & ZAP_DROP_MARKERS);
    for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
        pte_t* ptep = pte_offset_lookup(mm, addr);
        if (!ptep) {
            addr = ((addr >> PGDIR_SHIFT) + 1) << PGDIR_SHIFT;
            if (!addr) break;
            addr -= PAGE_SIZE;
            continue;
        }
        spinlock_guard g(&mm->page_table_lock);
        pte_t e = *ptep;
        if (pte_none(e)) continue;
        if (pte_is_guard_marker(e) && !drop_markers) continue;
        mm_pte_write(mm, addr, ptep, 0);
        if (!pte_present(e)) continue;
        page* p = pte_to_normal_page(area, addr, e);
        if (!p) continue;
        bool anon = (unsigned long)p->mapping & 1;
        mm_counter_add(mm, anon ? MM_ANONPAGES : MM_FILEPAGES, -1);
        // A write through the mapping dirtied the cached page.
        if (!anon && (e & _PAGE_DIRTY) && p->mapping) folio_mark_dirty(page_folio(p));
        rmap_remove(p, 1, area);
        __free_page(p);
    }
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

// Clears the entries of [start, end) of an area that map page-cache pages
// (and, with cows, private copies too); returns whether one was dirty.
static bool zap_file_range(vm_area_struct* area, unsigned long start, unsigned long end, bool cows,
                           bool protect_only) {
    mm_struct* mm = area->vm_mm;
    bool dirty = false;
    for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
        pte_t* ptep = pte_offset_lookup(mm, addr);
        if (!ptep) {
            addr = (((addr >> PGDIR_SHIFT) + 1) << PGDIR_SHIFT) - PAGE_SIZE;
            if (addr + PAGE_SIZE == 0) break;
            continue;
        }
        spinlock_guard g(&mm->page_table_lock);
        pte_t e = *ptep;
        if (pte_none(e) || !pte_present(e)) continue;
        page* p = pte_to_normal_page(area, addr, e);
        if (!p) continue;
        bool anon = (unsigned long)p->mapping & 1;
        if (anon && !cows) continue;
        if (protect_only) {
            if (anon || !(e & (_PAGE_DIRTY | _PAGE_RW))) continue;
            dirty |= (e & _PAGE_DIRTY) != 0;
            pte_update_flags_and_flush(area, addr, ptep, e & ~(pte_t)(_PAGE_DIRTY | _PAGE_RW));
            continue;
        }
        mm_pte_write(mm, addr, ptep, 0);
        mm_counter_add(mm, anon ? MM_ANONPAGES : MM_FILEPAGES, -1);
        if (!anon && (e & _PAGE_DIRTY) && p->mapping) folio_mark_dirty(page_folio(p));
        rmap_remove(p, 1, area);
        __free_page(p);
    }
    return dirty;
}

// Walks the areas mapping file pages [first, last] and applies the zap.
static bool mapping_areas_zap(page_cache_mapping* m, unsigned long first, unsigned long last, bool cows,
                              bool protect_only) {
    bool dirty = false;
    down_read(&m->i_mmap_rwsem);
    for (vm_area_struct* a = file_itree_first(&m->i_mmap, first, last); a; a = file_itree_next(a, first, last)) {
        unsigned long a_first = a->vm_pgoff, a_last = area_last_index(a);
        unsigned long lo = max(first, a_first), hi = min(last, a_last);
        unsigned long start = a->vm_start + ((lo - a_first) << PAGE_SHIFT);
        unsigned long end = a->vm_start + ((hi - a_first + 1) << PAGE_SHIFT);
        dirty |= zap_file_range(a, start, end, cows && !(a->vm_flags & VM_SHARED), protect_only);
    }
    up_read(&m->i_mmap_rwsem);
    return dirty;
}

void unmap_mapping_range(page_cache_mapping* m, s64 holebegin, s64 holelen, bool even_cows) {
    if (RB_EMPTY_ROOT(&m->i_mmap.rb_root)) return;
    unsigned long first = (unsigned long)(holebegin >> PAGE_SHIFT);
    unsigned long last = holelen ? (unsigned long)((holebegin + holelen - 1) >> PAGE_SHIFT) : 0xfffffffful;
    if (last < first) return;
    mapping_areas_zap(m, first, last, even_cows, false);
}

void mapping_drop_folio_maps(folio* f) {
    page_cache_mapping* m = folio_mapping(f);
    if (!m || RB_EMPTY_ROOT(&m->i_mmap.rb_root)) return;
    mapping_areas_zap(m, folio_index(f), folio_next_index(f) - 1, false, false);
}

int fault_install_ptes(fault_record* rec, page* p, unsigned long addr) {
    vm_area_struct* area = rec->area;
    mm_struct* mm = area->vm_mm;
    pte_t* ptep = pte_offset_lookup(mm, addr);
    if (!ptep) return -1;
    spinlock_guard g(&mm->page_table_lock);
    if (!pte_none(*ptep)) return 0;
    pte_t e = page_to_phys(p) | area->vm_page_prot;
    rmap_add_file(p, 1, area);
    mm_counter_add(mm, MM_FILEPAGES, 1);
    mm_pte_write(mm, addr, ptep, e);
    pte_preload(mm, addr);
    return 1;
}

// Fork: shared areas share their entries; private ones are write-protected
// on both sides and their pages lose the exclusive mark.
int copy_page_range(vm_area_struct* dst, vm_area_struct* src) {
    mm_struct *dmm = dst->vm_mm, *smm = src->vm_mm;
    bool cow = area_is_cow(src->vm_flags);
    smm->write_protect_seq++;
    for (unsigned long addr = src->vm_start; addr < src->vm_end; addr += PAGE_SIZE) {
        pte_t* sp = pte_offset_lookup(smm, addr);
        if (!sp) {
            addr = (((addr >> PGDIR_SHIFT) + 1) << PGDIR_SHIFT) - PAGE_SIZE;
            if (addr + PAGE_SIZE == 0) break;
            continue;
        }
        pte_t e = *sp;
        if (pte_none(e)) continue;
        pte_t* dp = pte_alloc_lookup(dmm, addr);
        if (!dp) {
            smm->write_protect_seq++;
            return -ENOMEM;
        }
        spinlock_guard g(&smm->page_table_lock);
        e = *sp;
        page* p = pte_present(e) ? pte_to_normal_page(src, addr, e) : nullptr;
        if (p) {
            get_page(p);
            if (page_is_anon(p))
                rmap_add_anon(p, 1, dst, addr, false);
            else
                rmap_add_file(p, 1, dst);
            mm_counter_add(dmm, ((unsigned long)p->mapping & 1) ? MM_ANONPAGES : MM_FILEPAGES, 1);
            if (cow) {
                clear_page_flag(p, PG_owner_2);
                if (e & _PAGE_RW) {
                    e &= ~(pte_t)_PAGE_RW;
                    mm_pte_write(smm, addr, sp, e);
                }
            }
        }
        *dp = e & ~(pte_t)_PAGE_HASHPTE;
    }
    smm->write_protect_seq++;
    return 0;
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
    if (!pte_alloc_lookup(mm, rec->address)) return VM_FAULT_OOM;
    rec->pte = pte_offset_lookup(mm, rec->address);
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
            rmap_add_new_anon(p, area, rec->address);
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
}

// The copy of a write-protect fault, with the table lock released; `old`
// carries an extra reference of the caller's.
static unsigned fault_cow_copy(fault_record* rec, page* old) {
    vm_area_struct* area = rec->area;
    mm_struct* mm = area->vm_mm;
    if (fault_ensure_anon_vma(area)) {
        if (old) __free_page(old);
        return VM_FAULT_OOM;
    }
    bool zero = (rec->orig_pte >> PAGE_SHIFT) == zero_page_pfn;
    page* np = anon_folio_prealloc(mm, area, rec->address, zero || !old);
    if (!np) {
        if (old) __free_page(old);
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
            } else if (!((unsigned long)old->mapping & 1)) {
                mm_counter_add(mm, MM_FILEPAGES, -1);
                mm_counter_add(mm, MM_ANONPAGES, 1);
            }
            pte_t e = page_to_phys(np) | area->vm_page_prot;
            if (rec->flags & FAULT_F_WRITE) {
                e |= _PAGE_DIRTY;
                if (area->vm_flags & VM_WRITE) e |= _PAGE_RW | _PAGE_READ;
            }
            rmap_add_new_anon(np, area, rec->address);
            mm_pte_write(mm, rec->address, rec->pte, e);
            pte_preload(mm, rec->address);
            // The old page leaves the reverse map only once no entry of
            // this address space points at it.
            if (old) rmap_remove(old, 1, area);
            drop = old;
        }
    }
    if (drop == np) clear_page_flag(np, PG_uptodate);
    if (drop) __free_page(drop);
    if (old) __free_page(old);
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
    if (area->vm_flags & (VM_SHARED | VM_MAYSHARE)) {
        if (p && !((unsigned long)p->mapping & 1) && p->mapping) folio_mark_dirty(page_folio(p));
        fault_reuse_pte(rec);
        return true;
    }
    if (p && ((unsigned long)p->mapping & 1) && (test_page_flag(p, PG_owner_2) || page_ref_count(p) == 1)) {
        rmap_move_anon(p, area);
        if (!(rec->flags & FAULT_F_UNSHARE)) fault_reuse_pte(rec);
        return true;
    }
    if (p) get_page(p);
    *copy_from = p;
    return false;
}

static unsigned fault_present(fault_record* rec) {
    mm_struct* mm = rec->area->vm_mm;
    page* old;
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
        if (fault_write_protect(rec, &old)) return 0;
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
        if (!raw) __free_page(p);
        if (!np) return VM_FAULT_OOM;
        set_page_flag(np, PG_uptodate);
        p = np;
        raw = false;
    }
    if (!pte_alloc_lookup(mm, rec->address)) {
        if (!raw) __free_page(p);
        return VM_FAULT_OOM;
    }
    rec->pte = pte_offset_lookup(mm, rec->address);
    spinlock_guard g(&mm->page_table_lock);
    if (fault_entry_moved(rec)) {
        if (!raw) __free_page(p);
        return VM_FAULT_PTE_INSTALLED;
    }
    pte_t e = page_to_phys(p) | area->vm_page_prot;
    if (write) {
        e |= _PAGE_DIRTY;
        if (area->vm_flags & VM_WRITE) e |= _PAGE_RW | _PAGE_READ;
    }
    if (cow) {
        rmap_add_new_anon(p, area, rec->address);
        mm_counter_add(mm, MM_ANONPAGES, 1);
    } else if (raw) {
        e |= _PAGE_SPECIAL;
    } else {
        rmap_add_file(p, 1, area);
        mm_counter_add(mm, MM_FILEPAGES, 1);
    }
    mm_pte_write(mm, rec->address, rec->pte, e);
    pte_preload(mm, rec->address);
    return 0;
}

// A read fault on a file area first maps what is cached around the
// address: a window of fault_around_pages, aligned, inside the area and
// inside the page table of the address.
static unsigned long fault_around_pages = 16;

static unsigned fault_around(fault_record* rec) {
    vm_area_struct* area = rec->area;
    if (!pte_alloc_lookup(area->vm_mm, rec->address)) return 0;
    unsigned long nr = fault_around_pages;
    unsigned long addr = rec->address & ~((nr << PAGE_SHIFT) - 1);
    unsigned long table = rec->address & ~((1ul << PGDIR_SHIFT) - 1);
    unsigned long start = max(max(addr, area->vm_start), table);
    unsigned long end = min(min(addr + (nr << PAGE_SHIFT), area->vm_end), table + (1ul << PGDIR_SHIFT));
    unsigned long first = area->vm_pgoff + ((start - area->vm_start) >> PAGE_SHIFT);
    unsigned long last = first + ((end - start) >> PAGE_SHIFT) - 1;
    return area->vm_ops->map_pages(rec, first, last);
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
    (void)area_recency_hint(area);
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
        if (missing) {
            if (area_is_anonymous(area))
                ret = fault_anonymous(&rec);
            else if (!area->vm_ops->fault)
                ret = VM_FAULT_BUS_ERROR;
            else if (!(flags & FAULT_F_WRITE) && area->vm_ops->map_pages &&
                     (fault_around(&rec) & VM_FAULT_PTE_INSTALLED))
                ret = 0;
            else if (!((ret = area->vm_ops->fault(&rec)) & 0xd73) && rec.page_)
                ret |= fault_finish(&rec, ret);
        } else if (pte_present(rec.orig_pte)) {
            ret = fault_present(&rec);
        } else if (pte_is_guard_marker(rec.orig_pte)) {
            ret = VM_FAULT_SEGV;
        } else {
            ret = VM_FAULT_BUS_ERROR;  // no swap on this system
        }
    }
    if (vflags & VM_DROPPABLE) ret &= ~VM_FAULT_OOM;
    if (ret & VM_FAULT_AGAIN) return ret;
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
    vm_area_struct* area = mm_area_find(mm, address);
    if (!area) {
        up_read(&mm->mmap_lock);
        return nullptr;
    }
    if (address >= area->vm_start) return area;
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

// Moves the entries of [from, from + len) to [to, to + len) within one
// address space, keeping the pages; the bytes moved.
unsigned long move_page_range(mm_struct* mm, unsigned long from, unsigned long to, unsigned long len) {
    bool down = to < from;
    for (unsigned long done = 0; done < len; done += PAGE_SIZE) {
        unsigned long off = down ? done : len - PAGE_SIZE - done;
        pte_t* src = pte_offset_lookup(mm, from + off);
        if (!src || pte_none(*src)) continue;
        pte_t* dst = pte_alloc_lookup(mm, to + off);
        if (!dst) return done;
        spinlock_guard g(&mm->page_table_lock);
        src = pte_offset_lookup(mm, from + off);
        pte_t e = *src;
        mm_pte_write(mm, from + off, src, 0);
        // Anonymous pages keep their index: the new area carries the offset.
        mm_pte_write(mm, to + off, dst, e);
    }
    return len;
}
