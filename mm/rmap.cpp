// The reverse map: which entries map a folio.  Page-cache folios are found
// through their file's interval tree of areas; anonymous folios through an
// anon_vma, whose tree holds chain links to every area that may map its
// pages.  Fork builds a hierarchy of anon_vmas so that a child's private
// copies are never searched in the parent.  Also the map counts, the
// mapped-page statistics and the walks of reclaim, writeback and
// migration.
#include <orvex/bitops.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/mm.h>
#include <orvex/mm_area.h>
#include <orvex/mmzone.h>
#include <orvex/pagemap.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/slab.h>

#include "swap_state.h"

extern kmem_cache* anon_vma_cachep;
extern kmem_cache* anon_vma_chain_cachep;

// ---- anon_vma life ----

namespace {

// Every field is set here: the record needs no zeroing first.
anon_vma* anon_vma_alloc() {
    anon_vma* av = (anon_vma*)kmem_cache_alloc(anon_vma_cachep, GFP_KERNEL);
    if (!av) return nullptr;
    av->root = av->parent = av;
    init_rwsem(&av->rwsem);
    av->refcount = 1;
    av->num_children = 0;
    av->num_active_vmas = 0;
    av->rb_root = RB_ROOT_CACHED;
    return av;
}

// A link's fields are all set when it is linked (chain_link, or the
// clone's own set-up and tree insert), so it is not zeroed first.
anon_vma_chain* chain_alloc() { return (anon_vma_chain*)kmem_cache_alloc(anon_vma_chain_cachep, GFP_KERNEL); }
void chain_free(anon_vma_chain* c) { kmem_cache_free(anon_vma_chain_cachep, c); }

void chain_link(vm_area_struct* area, anon_vma_chain* c, anon_vma* av) {
    c->vma = area;
    c->anon_vma = av;
    list_add(&c->same_vma, &area->anon_vma_chain);
    anon_itree_insert(c, &av->rb_root);
}

void root_lock(anon_vma* av) { down_write(&av->root->rwsem); }
void root_unlock(anon_vma* av) { up_write(&av->root->rwsem); }

bool mm_write_locked(mm_struct* mm) { return rwsem_is_locked(&mm->mmap_lock); }

}  // namespace

int anon_vma_attach_area(vm_area_struct* area) {
    mm_struct* mm = area->vm_mm;
    WARN_ON_ONCE(!rwsem_is_locked(&mm->mmap_lock));
    anon_vma_chain* c = chain_alloc();
    if (!c) return -ENOMEM;
    anon_vma* allocated = nullptr;
    anon_vma* av = vma_find_reusable_anon_vma(area);
    if (!av) {
        av = allocated = anon_vma_alloc();
        if (!av) {
            chain_free(c);
            return -ENOMEM;
        }
        av->num_children++;  // the root's link to itself
    }
    root_lock(av);
    {
        spinlock_guard g(&mm->page_table_lock);
        if (!area->anon) {
            area->anon = av;
            chain_link(area, c, av);
            av->num_active_vmas++;
            allocated = nullptr;
            c = nullptr;
        }
    }
    root_unlock(av);
    if (allocated) anon_vma_release(allocated);
    if (c) chain_free(c);
    return 0;
}

namespace {

// One new link per link of src, on `made` oldest first, not yet in any
// tree; none when memory runs out.
bool clone_links_make(vm_area_struct* dst, vm_area_struct* src, list_head* made) {
    INIT_LIST_HEAD(made);
    anon_vma_chain* sc;
    list_for_each_entry_reverse(sc, &src->anon_vma_chain, same_vma) {
        anon_vma_chain* c = chain_alloc();
        if (!c) {
            anon_vma_chain *x, *n;
            list_for_each_entry_safe(x, n, made, same_vma) chain_free(x);
            return false;
        }
        c->vma = dst;
        c->anon_vma = sc->anon_vma;
        list_add_tail(&c->same_vma, made);
    }
    return true;
}

// With the hierarchy's root locked: the links go into their anon_vmas'
// trees, oldest first, and onto dst's list in the source's newest-first
// order.
void clone_links_insert(vm_area_struct* dst, list_head* made, int operation) {
    anon_vma_chain* c;
    list_for_each_entry(c, made, same_vma) {
        anon_itree_insert(c, &c->anon_vma->rb_root);
        // A fork may take over an anon_vma no area uses any more that has
        // at most one child, instead of growing the hierarchy.
        anon_vma* av = c->anon_vma;
        if (operation == ANON_LINK_FORK && !dst->anon && av->num_children < 2 && av->num_active_vmas == 0) {
            dst->anon = av;
            av->num_active_vmas++;
        }
    }
    if (operation != ANON_LINK_FORK && dst->anon) dst->anon->num_active_vmas++;
    // Move the links, oldest last, onto the destination's list head first.
    while (!list_empty(made)) {
        anon_vma_chain* x = list_last_entry(made, anon_vma_chain, same_vma);
        list_del(&x->same_vma);
        list_add(&x->same_vma, &dst->anon_vma_chain);
    }
}

}  // namespace

int anon_vma_link_clone(vm_area_struct* dst, vm_area_struct* src, int operation) {
    WARN_ON_ONCE(!mm_write_locked(dst->vm_mm));
    if (!src->anon) return 0;
    list_head made;
    if (!clone_links_make(dst, src, &made)) {
        dst->anon = nullptr;
        return -ENOMEM;
    }
    root_lock(src->anon);
    clone_links_insert(dst, &made, operation);
    root_unlock(src->anon);
    return 0;
}

// The child's own anon_vma and its link are made before the parent's
// links are cloned, so that one hold of the hierarchy's lock covers the
// clone and the new link; a clone that reuses an anon_vma gives them back.
int anon_vma_link_fork(vm_area_struct* child, vm_area_struct* parent) {
    if (!parent->anon) return 0;
    WARN_ON_ONCE(!mm_write_locked(child->vm_mm));
    child->anon = nullptr;
    INIT_LIST_HEAD(&child->anon_vma_chain);
    anon_vma* av = anon_vma_alloc();
    anon_vma_chain* c = av ? chain_alloc() : nullptr;
    list_head made;
    if (!c || !clone_links_make(child, parent, &made)) {
        if (c) chain_free(c);
        if (av) anon_vma_release(av);
        return -ENOMEM;
    }
    root_lock(parent->anon);
    clone_links_insert(child, &made, ANON_LINK_FORK);
    bool reused = child->anon != nullptr;
    if (!reused) {
        av->num_active_vmas = 1;
        av->root = parent->anon->root;
        av->parent = parent->anon;
        __atomic_add_fetch(&av->root->refcount, 1, __ATOMIC_RELAXED);
        child->anon = av;
        chain_link(child, c, av);
        av->parent->num_children++;
    }
    root_unlock(parent->anon);
    if (reused) {
        chain_free(c);
        anon_vma_release(av);
    }
    return 0;
}

void anon_vma_detach_area(vm_area_struct* area) {
    if (list_empty(&area->anon_vma_chain)) {
        area->anon = nullptr;
        return;
    }
    anon_vma* first = list_first_entry(&area->anon_vma_chain, anon_vma_chain, same_vma)->anon_vma;
    root_lock(first);
    anon_vma_chain *c, *n;
    list_for_each_entry_safe(c, n, &area->anon_vma_chain, same_vma) {
        anon_vma* av = c->anon_vma;
        anon_itree_remove(c, &av->rb_root);
        // An emptied anon_vma is released below, outside the lock.
        if (RB_EMPTY_ROOT(&av->rb_root.rb_root)) {
            av->parent->num_children--;
            continue;
        }
        list_del(&c->same_vma);
        chain_free(c);
    }
    if (area->anon) area->anon->num_active_vmas--;
    area->anon = nullptr;
    root_unlock(first);
    // Newest first: children before their parents, the root last.
    list_for_each_entry_safe(c, n, &area->anon_vma_chain, same_vma) {
        anon_vma_release(c->anon_vma);
        list_del(&c->same_vma);
        chain_free(c);
    }
}

void anon_vma_release(anon_vma* av) {
    while (av && __atomic_sub_fetch(&av->refcount, 1, __ATOMIC_ACQ_REL) == 0) {
        anon_vma* root = av->root;
        // A reader that found this one through a folio may still hold the
        // root's lock: let it leave first.
        if (rwsem_is_locked(&root->rwsem)) {
            down_write(&root->rwsem);
            up_write(&root->rwsem);
        }
        kmem_cache_free(anon_vma_cachep, av);
        av = root == av ? nullptr : root;
    }
}

anon_vma* folio_anon_vma_ref(folio* f) {
    preempt_guard g;
    if (!folio_test_anon(f) || !folio_mapped(f)) return nullptr;
    anon_vma* av = page_anon_vma(&f->page_);
    int v = __atomic_load_n(&av->refcount, __ATOMIC_RELAXED);
    do {
        if (!v) return nullptr;
    } while (!__atomic_compare_exchange_n(&av->refcount, &v, v + 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED));
    if (!folio_mapped(f)) {
        anon_vma_release(av);
        return nullptr;
    }
    return av;
}

anon_vma* folio_anon_vma_read_locked(folio* f, rmap_walk_ctl* rwc) {
    anon_vma* av;
    {
        preempt_guard g;
        if (!folio_test_anon(f) || !folio_mapped(f)) return nullptr;
        av = page_anon_vma(&f->page_);
        if (down_read_trylock(&av->root->rwsem)) {
            if (!folio_mapped(f)) {
                up_read(&av->root->rwsem);
                return nullptr;
            }
            return av;
        }
        if (rwc && rwc->try_lock) {
            rwc->contended = true;
            return nullptr;
        }
    }
    av = folio_anon_vma_ref(f);
    if (!av) return nullptr;
    down_read(&av->root->rwsem);
    if (__atomic_sub_fetch(&av->refcount, 1, __ATOMIC_ACQ_REL) == 0) {
        up_read(&av->root->rwsem);
        __atomic_add_fetch(&av->refcount, 1, __ATOMIC_RELAXED);
        anon_vma_release(av);
        return nullptr;
    }
    return av;
}

// ---- map counts ----

namespace {

void mapped_stat(bool anon, long d) { mod_node_page_state(NODE_DATA(0), anon ? NR_ANON_MAPPED : NR_FILE_MAPPED, d); }

bool area_mlockable(const vm_area_struct* a) { return (a->vm_flags & VM_LOCKED) && !(a->vm_flags & VM_SPECIAL); }

}  // namespace

void rmap_add_new_anon(page* p, vm_area_struct* area, unsigned long addr, bool exclusive) {
    if (!test_page_flag(p, PG_swapbacked) && !(area->vm_flags & VM_DROPPABLE)) set_page_flag(p, PG_swapbacked);
    BUG_ON(!area->anon);
    anon_vma* av = exclusive ? area->anon : area->anon->root;
    p->mapping = (void*)((unsigned long)av | 1);
    p->index = linear_page_index(area, addr);
    p->_mapcount = 0;
    if (exclusive) set_page_flag(p, PG_owner_2);
    mapped_stat(true, 1);
}

void rmap_add_new_anon_lru(page* p, vm_area_struct* area, unsigned long addr) {
    rmap_add_new_anon(p, area, addr, true);
    folio_add_lru_for_vma(page_folio(p), area);
}

void rmap_add_anon(page* p, unsigned n, vm_area_struct* area, unsigned long, bool exclusive) {
    for (unsigned i = 0; i < n; i++) {
        if (__atomic_add_fetch(&p[i]._mapcount, 1, __ATOMIC_RELAXED) == 0) mapped_stat(true, 1);
        if (exclusive) set_page_flag(&p[i], PG_owner_2);
    }
    if (area_mlockable(area)) folio_mlock(page_folio(p));
}

void rmap_add_file(page* p, unsigned n, vm_area_struct* area) {
    for (unsigned i = 0; i < n; i++)
        if (__atomic_add_fetch(&p[i]._mapcount, 1, __ATOMIC_RELAXED) == 0 && p[i].mapping) mapped_stat(false, 1);
    if (area_mlockable(area)) folio_mlock(page_folio(p));
}

void rmap_remove(page* p, unsigned n, vm_area_struct* area) {
    bool anon = page_is_anon(p);
    for (unsigned i = 0; i < n; i++) {
        page* q = &p[i];
        if (__atomic_sub_fetch(&q->_mapcount, 1, __ATOMIC_RELAXED) >= 0) continue;
        if (q->mapping) mapped_stat(anon, -1);
        // The anon_vma may go once no entry maps the page; page-cache
        // pages keep their mapping, the cache owns it.  The swap-backed
        // mark stays: it names the LRU list the folio sits on until freed.
        if (anon) {
            q->mapping = nullptr;
            clear_page_flag(q, PG_owner_2);
        }
    }
    if (area && (area->vm_flags & VM_LOCKED)) folio_munlock(area, page_folio(p));
}

void rmap_move_anon(page* p, vm_area_struct* area) {
    BUG_ON(!area->anon);
    WRITE_ONCE(p->mapping, (void*)((unsigned long)area->anon | 1));
    set_page_flag(p, PG_owner_2);
}

// A page that may be pinned (its count carries the pin bias) must stay
// exclusive: sharing it would let a copy-on-write break hide the pinned
// data from the pin holder.
int rmap_try_share_anon(page* p) {
    if (page_ref_count(p) >= 1024) return -EBUSY;
    __atomic_fetch_and(&p->flags, ~(1ul << PG_owner_2), __ATOMIC_RELAXED);
    return 0;
}

unsigned long area_address_of(const vm_area_struct* a, unsigned long index, unsigned long n) {
    if (index >= a->vm_pgoff) {
        unsigned long addr = a->vm_start + ((index - a->vm_pgoff) << PAGE_SHIFT);
        if (addr < a->vm_start || addr >= a->vm_end) return (unsigned long)-EFAULT;
        return addr;
    }
    if (index + n - 1 >= a->vm_pgoff) return a->vm_start;
    return (unsigned long)-EFAULT;
}

// ---- walks ----

namespace {

bool err_addr(unsigned long v) { return v >= (unsigned long)-4095; }

// Calls the per-area callback for each area of the tree over the folio's
// pages; false when the walk was stopped.
bool visit_areas(folio* f, rmap_walk_ctl* rwc, vm_area_struct* area) {
    unsigned long addr = area_address_of(area, folio_index(f), folio_nr_pages(f));
    if (err_addr(addr)) return true;
    if (rwc->invalid_vma && rwc->invalid_vma(area, rwc->arg)) return true;
    if (!rwc->rmap_one(f, area, addr, rwc->arg)) return false;
    return !(rwc->done && rwc->done(f));
}

void walk_anon(folio* f, rmap_walk_ctl* rwc, bool locked) {
    anon_vma* av;
    if (locked) {
        av = page_anon_vma(&f->page_);
    } else {
        av = rwc->anon_lock ? rwc->anon_lock(f, rwc) : folio_anon_vma_read_locked(f, rwc);
        if (!av) return;
    }
    unsigned long first = folio_index(f), last = first + folio_nr_pages(f) - 1;
    for (anon_vma_chain* c = anon_itree_first(&av->rb_root, first, last); c; c = anon_itree_next(c, first, last))
        if (!visit_areas(f, rwc, c->vma)) break;
    if (!locked) up_read(&av->root->rwsem);
}

void walk_file(folio* f, rmap_walk_ctl* rwc, bool locked) {
    page_cache_mapping* m = folio_mapping(f);
    if (!m) return;
    if (!locked) {
        if (rwc->try_lock) {
            if (!down_read_trylock(&m->i_mmap_rwsem)) {
                rwc->contended = true;
                return;
            }
        } else {
            down_read(&m->i_mmap_rwsem);
        }
    }
    unsigned long first = folio_index(f), last = first + folio_nr_pages(f) - 1;
    for (vm_area_struct* a = file_itree_first(&m->i_mmap, first, last); a; a = file_itree_next(a, first, last))
        if (!visit_areas(f, rwc, a)) break;
    if (!locked) up_read(&m->i_mmap_rwsem);
}

}  // namespace

void rmap_visit_folio(folio* f, rmap_walk_ctl* rwc) {
    if (folio_test_anon(f))
        walk_anon(f, rwc, false);
    else
        walk_file(f, rwc, false);
}

void rmap_visit_folio_locked(folio* f, rmap_walk_ctl* rwc) {
    if (folio_test_anon(f))
        walk_anon(f, rwc, true);
    else
        walk_file(f, rwc, true);
}

// ---- the mapped-page walk ----

namespace {

bool walk_entry_matches(const mapped_walk* w, pte_t e) {
    unsigned long pfn;
    if (pte_none(e)) return false;
    if (w->flags & MAPPED_WALK_MIGRATION) {
        unsigned long word = pte_to_swap_word(e);
        if (!swap_kind_is_migration(swap_word_kind(word))) return false;
        pfn = swap_word_offset(word);
    } else {
        if (!pte_present(e)) return false;
        pfn = e >> PAGE_SHIFT;
    }
    pfn &= 0xfffff;
    return pfn - (w->pfn & 0xfffff) < w->nr_pages;
}

void walk_release(mapped_walk* w) {
    if (w->pte) {
        if (w->ptl) spin_unlock(w->ptl);
        pte_unmap(w->pte);
    }
    w->pte = nullptr;
    w->ptl = nullptr;
}

// Takes the table lock of an entry found without it; false when the
// directory entry changed meanwhile (the table was replaced).
bool walk_lock(mapped_walk* w, pgd_t seen) {
    if (w->ptl) return true;
    spinlock_t* l = &w->vma->vm_mm->page_table_lock;
    spin_lock(l);
    if (READ_ONCE(*w->pmd) != seen) {
        spin_unlock(l);
        return false;
    }
    w->ptl = l;
    return true;
}

}  // namespace

void mapped_walk_done(mapped_walk* w) { walk_release(w); }

bool mapped_walk_next(mapped_walk* w) {
    vm_area_struct* a = w->vma;
    mm_struct* mm = a->vm_mm;
    unsigned long end;
    if (w->nr_pages == 1) {
        end = w->address + PAGE_SIZE;
    } else {
        unsigned long last = area_address_of(a, w->pgoff + w->nr_pages - 1, 1);
        end = err_addr(last) ? a->vm_end : min(last + PAGE_SIZE, a->vm_end);
    }
    pgd_t seen = 0;
    bool resume = w->pte != nullptr;
    for (;;) {
        if (!resume) {
            w->pmd = &mm->pgd[w->address >> PGDIR_SHIFT];
            if (w->flags & MAPPED_WALK_SYNC) {
                seen = READ_ONCE(*w->pmd);
                w->pte = pte_map_and_lock(mm, w->pmd, w->address, &w->ptl);
            } else {
                w->pte = pte_map(w->pmd, w->address, &seen);
                w->ptl = nullptr;
            }
            if (!w->pte) {
                unsigned long next = (w->address + (1ul << PGDIR_SHIFT)) & ~((1ul << PGDIR_SHIFT) - 1);
                if (!next) {
                    w->address = ~0ul;
                    return false;
                }
                w->address = next;
                if (w->address >= end) return false;
                continue;
            }
            seen = READ_ONCE(*w->pmd);
            if (walk_entry_matches(w, READ_ONCE(*w->pte))) {
                if (!walk_lock(w, seen)) {
                    pte_unmap(w->pte);
                    w->pte = nullptr;
                    continue;
                }
                if (walk_entry_matches(w, *w->pte)) return true;
            }
        }
        resume = false;
        // The next entry.
        bool restart = false;
        for (;;) {
            w->address += PAGE_SIZE;
            if (w->address >= end || !w->address) {
                walk_release(w);
                return false;
            }
            if (!(w->address & ((1ul << PGDIR_SHIFT) - 1))) {
                walk_release(w);
                w->flags |= MAPPED_WALK_CROSSED;
                restart = true;
                break;
            }
            w->pte++;
            if (pte_none(READ_ONCE(*w->pte))) continue;
            if (!w->ptl && !walk_lock(w, READ_ONCE(*w->pmd))) {
                pte_unmap(w->pte);
                w->pte = nullptr;
                restart = true;
                break;
            }
            if (walk_entry_matches(w, *w->pte)) return true;
        }
        if (restart) continue;
    }
}

namespace {

mapped_walk walk_of(folio* f, vm_area_struct* a, unsigned long addr, unsigned flags) {
    mapped_walk w{};
    w.pfn = page_to_pfn(&f->page_);
    w.nr_pages = folio_nr_pages(f);
    w.pgoff = folio_index(f);
    w.vma = a;
    w.address = addr;
    w.flags = flags;
    return w;
}

// ---- referenced test ----

struct referenced_arg {
    int mapcount;
    int referenced;
    unsigned long vm_flags;
};

bool referenced_one(folio* f, vm_area_struct* a, unsigned long addr, void* argp) {
    referenced_arg* arg = (referenced_arg*)argp;
    mapped_walk w = walk_of(f, a, addr, 0);
    int referenced = 0, seen = 0;
    while (mapped_walk_next(&w)) {
        seen++;
        if (a->vm_flags & VM_LOCKED) {
            bool all = seen == (int)folio_nr_pages(f) && !(w.flags & MAPPED_WALK_CROSSED);
            if (all || folio_nr_pages(f) == 1) {
                mapped_walk_done(&w);
                folio_mlock(f);
                arg->vm_flags |= VM_LOCKED;
                return false;
            }
            continue;
        }
        mm_struct* mm = a->vm_mm;
        if (folio_test_anon(f) && test_page_flag(&f->page_, PG_swapbacked) && folio_nr_pages(f) == 1 &&
            folio_mapcount(f) <= 1 && (!atomic_read(&mm->mm_users) || test_bit(MMF_UNSTABLE, &mm->flags))) {
            // About to be freed with its address space.
            mapped_walk_done(&w);
            arg->referenced = -1;
            return false;
        }
        if (pte_clear_flush_young(a, w.address, w.pte)) referenced++;
        arg->mapcount--;
    }
    if (referenced) {
        arg->referenced++;
        arg->vm_flags |= a->vm_flags & ~VM_LOCKED;
    }
    return arg->mapcount > 0;
}

// Sequential and random read advice and no-reuse files keep no recency.
bool referenced_skip(vm_area_struct* a, void*) {
    if (a->vm_flags & (VM_SEQ_READ | VM_RAND_READ)) return true;
    return !area_recency_hint(a);
}

}  // namespace

int folio_referenced_count(folio* f, bool locked, unsigned long* vm_flags) {
    *vm_flags = 0;
    if (!folio_mapped(f) || (unsigned long)f->page_.mapping < 4) return 0;
    if (!locked && !folio_lock_try(f)) return 1;
    referenced_arg arg{folio_mapcount(f), 0, 0};
    rmap_walk_ctl rwc{};
    rwc.arg = &arg;
    rwc.try_lock = true;
    rwc.rmap_one = referenced_one;
    rwc.invalid_vma = referenced_skip;
    rmap_visit_folio(f, &rwc);
    *vm_flags = arg.vm_flags;
    if (!locked) folio_unlock(f);
    return rwc.contended ? -1 : arg.referenced;
}

// ---- write-protecting shared mappings ----

namespace {

bool mkclean_one(folio* f, vm_area_struct* a, unsigned long addr, void* argp) {
    int* cleaned = (int*)argp;
    mapped_walk w = walk_of(f, a, addr, MAPPED_WALK_SYNC);
    while (mapped_walk_next(&w)) {
        pte_t e = *w.pte;
        if (!pte_present(e) || !(e & (_PAGE_DIRTY | _PAGE_RW))) continue;
        pte_t old = pte_clear_flush(a, w.address, w.pte);
        mm_pte_write(a->vm_mm, w.address, w.pte, old & ~(pte_t)(_PAGE_DIRTY | _PAGE_RW));
        (*cleaned)++;
    }
    return true;
}

bool mkclean_skip(vm_area_struct* a, void*) { return !(a->vm_flags & VM_SHARED); }

}  // namespace

int folio_mkclean(folio* f) {
    BUG_ON(!folio_test_locked(f));
    if (!folio_mapped(f) || !folio_mapping(f)) return 0;
    int cleaned = 0;
    rmap_walk_ctl rwc{};
    rwc.arg = &cleaned;
    rwc.rmap_one = mkclean_one;
    rwc.invalid_vma = mkclean_skip;
    rmap_visit_folio(f, &rwc);
    return cleaned;
}

// ---- unmapping everywhere ----

void mm_rss_stat_changed_hook(mm_struct*, int) {}

namespace {

void rss_add(mm_struct* mm, int counter, long n) {
    mm->rss_stat[counter] += n;
    mm_rss_stat_changed_hook(mm, counter);
}

void hiwater_update(mm_struct* mm) {
    unsigned long rss = mm_rss(mm);
    if (mm->hiwater_rss < rss) mm->hiwater_rss = rss;
}

int file_counter(folio* f) {
    page_cache_mapping* m = folio_mapping(f);
    return m && mapping_is_shmem(m) ? MM_SHMEMPAGES : MM_FILEPAGES;
}

bool unmap_one(folio* f, vm_area_struct* a, unsigned long addr, void* argp) {
    unsigned flags = *(unsigned*)argp;
    mm_struct* mm = a->vm_mm;
    mapped_walk w = walk_of(f, a, addr, (flags & UNMAP_SYNC) ? MAPPED_WALK_SYNC : 0);
    while (mapped_walk_next(&w)) {
        if ((a->vm_flags & VM_LOCKED) && !(flags & UNMAP_IGNORE_MLOCK)) {
            mapped_walk_done(&w);
            folio_mlock(f);
            return false;
        }
        page* p = pfn_to_page(*w.pte >> PAGE_SHIFT);
        pte_t old = pte_clear_flush(a, w.address, w.pte);
        if (old & _PAGE_DIRTY) folio_mark_dirty(f);
        hiwater_update(mm);
        if (folio_test_anon(f)) {
            if (!test_page_flag(&f->page_, PG_swapbacked)) {
                // Lazily freed: written again, or held by someone else
                // (perhaps a pin), it stays.
                bool redirtied = folio_test_dirty(f) && !(a->vm_flags & VM_DROPPABLE);
                if (redirtied || folio_ref_count(f) != 1 + folio_mapcount(f)) {
                    mm_pte_write(mm, w.address, w.pte, old);
                    if (redirtied) set_page_flag(&f->page_, PG_swapbacked);
                    mapped_walk_done(&w);
                    return false;
                }
                rss_add(mm, MM_ANONPAGES, -1);
            } else {
                // Without a slot in the swap cache there is nowhere to keep
                // the data: the page stays mapped.
                if (WARN_ON_ONCE(!folio_test_flag(f, PG_swapcache))) {
                    mm_pte_write(mm, w.address, w.pte, old);
                    mapped_walk_done(&w);
                    return false;
                }
                unsigned long slot = f->page_.private_;
                bool exclusive = test_page_flag(p, PG_owner_2);
                if (swap_entry_dup_for_folio(f)) {
                    mm_pte_write(mm, w.address, w.pte, old);
                    mapped_walk_done(&w);
                    return false;
                }
                // A page that may be pinned cannot stop being exclusive.
                if (exclusive && rmap_try_share_anon(p)) {
                    swap_entry_put_for_folio(f, slot);
                    mm_pte_write(mm, w.address, w.pte, old);
                    mapped_walk_done(&w);
                    return false;
                }
                rss_add(mm, MM_ANONPAGES, -1);
                rss_add(mm, MM_SWAPENTS, 1);
                mm_swap_list_join(mm);
                mm_pte_write(mm, w.address, w.pte, swap_word_to_pte(slot, exclusive));
            }
        } else {
            rss_add(mm, file_counter(f), -1);
        }
        rmap_remove(p, 1, a);
        if (a->vm_flags & VM_LOCKED) mlock_batch_flush_local();
        folio_put(f);
    }
    return true;
}

bool unmapped_done(folio* f) { return !folio_mapped(f); }

}  // namespace

void folio_unmap_all(folio* f, unsigned flags) {
    rmap_walk_ctl rwc{};
    rwc.arg = &flags;
    rwc.rmap_one = unmap_one;
    rwc.done = unmapped_done;
    if (flags & UNMAP_RMAP_LOCKED)
        rmap_visit_folio_locked(f, &rwc);
    else
        rmap_visit_folio(f, &rwc);
}

namespace {

// Exec's stack while it is set up carries both read hints.
bool temporary_stack(vm_area_struct* a, void*) {
    return (a->vm_flags & (VM_GROWSDOWN | VM_SEQ_READ | VM_RAND_READ)) == (VM_GROWSDOWN | VM_SEQ_READ | VM_RAND_READ);
}

bool migrate_one(folio* f, vm_area_struct* a, unsigned long addr, void* argp) {
    unsigned flags = *(unsigned*)argp;
    mm_struct* mm = a->vm_mm;
    mapped_walk w = walk_of(f, a, addr, (flags & UNMAP_SYNC) ? MAPPED_WALK_SYNC : 0);
    while (mapped_walk_next(&w)) {
        page* p = pfn_to_page(*w.pte >> PAGE_SHIFT);
        pte_t old = pte_clear_flush(a, w.address, w.pte);
        if (old & _PAGE_DIRTY) folio_mark_dirty(f);
        hiwater_update(mm);
        bool exclusive = folio_test_anon(f) && test_page_flag(p, PG_owner_2);
        if (exclusive && rmap_try_share_anon(p)) {
            mm_pte_write(mm, w.address, w.pte, old);
            mapped_walk_done(&w);
            return false;
        }
        unsigned type = (old & _PAGE_RW) ? SWP_TYPE_MIGRATION_WRITE
                        : exclusive      ? SWP_TYPE_MIGRATION_READ_EXCLUSIVE
                                         : SWP_TYPE_MIGRATION_READ;
        unsigned long word = (unsigned long)type << 26 | page_to_pfn(p);
        mm_pte_write(mm, w.address, w.pte, swap_word_to_pte(word, false));
        rmap_remove(p, 1, a);
        if (a->vm_flags & VM_LOCKED) mlock_batch_flush_local();
        folio_put(f);
    }
    return true;
}

}  // namespace

void folio_migrate_unmap(folio* f, unsigned flags) {
    if (flags & ~(UNMAP_RMAP_LOCKED | UNMAP_SPLIT_BIG | UNMAP_SYNC | UNMAP_BATCH_FLUSH)) {
        WARN_ON_ONCE(1);
        return;
    }
    rmap_walk_ctl rwc{};
    rwc.arg = &flags;
    rwc.rmap_one = migrate_one;
    rwc.done = unmapped_done;
    if (folio_test_anon(f)) rwc.invalid_vma = temporary_stack;
    if (flags & UNMAP_RMAP_LOCKED)
        rmap_visit_folio_locked(f, &rwc);
    else
        rmap_visit_folio(f, &rwc);
}

namespace {

struct restore_arg {
    folio* src;
    folio* dst;
};

// Puts back the entries of one area: each migration entry of the old
// folio becomes a present entry of the folio the data now lives in (the
// old one again when the move failed), with the write right it had.
bool restore_one(folio* f, vm_area_struct* a, unsigned long addr, void* argp) {
    restore_arg* arg = (restore_arg*)argp;
    mm_struct* mm = a->vm_mm;
    mapped_walk w = walk_of(f, a, addr, MAPPED_WALK_SYNC | MAPPED_WALK_MIGRATION);
    while (mapped_walk_next(&w)) {
        unsigned long word = pte_to_swap_word(*w.pte);
        swap_kind kind = swap_word_kind(word);
        unsigned long idx = (swap_word_offset(word) & 0xfffff) - page_to_pfn(&arg->src->page_);
        page* p = folio_page(arg->dst, idx);
        pte_t e = page_to_phys(p) | (a->vm_page_prot & ~(pte_t)_PAGE_RW);
        if (kind == SWAP_KIND_MIGRATION_WRITE) e |= _PAGE_RW | _PAGE_DIRTY;
        folio_get(arg->dst);
        if (folio_test_anon(arg->dst))
            rmap_add_anon(p, 1, a, w.address, kind != SWAP_KIND_MIGRATION_READ);
        else
            rmap_add_file(p, 1, a);
        mm_pte_write(mm, w.address, w.pte, e);
    }
    return true;
}

// The old folio is unmapped by now, so the usual lock of its anon_vma
// (which gives up on an unmapped folio) does not serve: the migration holds
// a reference on the anon_vma and locks it directly.
anon_vma* restore_anon_lock(folio* f, rmap_walk_ctl*) {
    anon_vma* av = page_anon_vma(&f->page_);
    down_read(&av->root->rwsem);
    return av;
}

}  // namespace

void folio_migration_restore(folio* src, folio* dst) {
    restore_arg arg{src, dst};
    rmap_walk_ctl rwc{};
    rwc.arg = &arg;
    rwc.rmap_one = restore_one;
    if (folio_test_anon(src)) rwc.anon_lock = restore_anon_lock;
    rmap_visit_folio(src, &rwc);
}

// ---- changing an area's span ----

// Areas sit in interval trees keyed by their page range: a change of
// start, end or offset takes them out of the trees and puts them back,
// under the trees' locks so that walkers never see a stale key.
void area_span_set(vm_area_struct* a, unsigned long start, unsigned long end, unsigned long pgoff) {
    page_cache_mapping* m = a->vm_file && !RB_EMPTY_NODE(&a->shared_rb) ? a->vm_file->mapping : nullptr;
    anon_vma* first = list_empty(&a->anon_vma_chain)
                          ? nullptr
                          : list_first_entry(&a->anon_vma_chain, anon_vma_chain, same_vma)->anon_vma;
    if (m) {
        down_write(&m->i_mmap_rwsem);
        file_itree_remove(a, &m->i_mmap);
    }
    anon_vma_chain* c;
    if (first) {
        root_lock(first);
        list_for_each_entry(c, &a->anon_vma_chain, same_vma) anon_itree_remove(c, &c->anon_vma->rb_root);
    }
    a->vm_start = start;
    a->vm_end = end;
    a->vm_pgoff = pgoff;
    if (first) {
        list_for_each_entry(c, &a->anon_vma_chain, same_vma) anon_itree_insert(c, &c->anon_vma->rb_root);
        root_unlock(first);
    }
    if (m) {
        file_itree_insert(a, &m->i_mmap);
        up_write(&m->i_mmap_rwsem);
    }
}
