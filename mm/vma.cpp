// Structural changes of an address space's area tree.  Every merge, split,
// expansion and shrink goes through one commit: the file's tree of areas
// and the anonymous interval trees lose the areas whose spans change,
// the spans change, and the trees get them back, under the file's and the
// anon_vma root's locks, so that reverse-map walkers never see a stale
// key.  Tree nodes are taken before anything changes, so a commit either
// happens whole or not at all.
#include <orvex/capability.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/err.h>
#include <orvex/fs.h>
#include <orvex/map_desc.h>
#include <orvex/mm.h>
#include <orvex/mutex.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/vma.h>

namespace {
// Flags that do not stop a merge: mergeable_flags ignores them, and the merge paths OR them into
// the kept area, so the mark survives on the whole merged span even if just one part had it.
constexpr unsigned long kSticky = VM_MAYBE_GUARD;
constexpr unsigned long kAccess = VM_READ | VM_WRITE | VM_EXEC;
// Set in a file mapping's flags while mm_lock_all_mappings holds its lock, so that a second area
// of the same file does not take the lock again.
constexpr unsigned long kMappingAllLocked = 1ul << 2;
constexpr unsigned long kReadImpliesExec = 0x400000;

// Stands in for an area's real operations once its close hook has run. All its hooks are null, so
// closing the area a second time does nothing.
const vm_area_operations closed_area_ops = {};

// Area ends are exclusive but tree ranges are inclusive, hence end - 1. An area that reaches the
// very top of the address space has end 0, which wraps here to the highest address as needed.
mtree_cursor area_cursor(mm_struct* mm, unsigned long start, unsigned long end) {
    MTREE_CURSOR(m, &mm->mm_mt, start, end - 1);
    return m;
}

// Nodes for one store, taken before the store so that it cannot fail.
int tree_prealloc(mtree_cursor* m, void* entry) { return mtree_cursor_preallocate(m, entry, GFP_KERNEL); }

// Uses up the nodes taken by tree_prealloc. It has no error to return, so callers may run it after
// areas have left the reverse-map trees.
void tree_store_prealloc(mtree_cursor* m, void* entry) {
    mtree_lock(m->tree);
    mtree_cursor_store_prealloc(m, entry);
    mtree_unlock(m->tree);
}

// A duplicate that took no references yet.
void area_dup_discard(vm_area_struct* a) {
    // Freeing an area with a file set would drop a file reference, and the duplicate has only
    // copied the pointer. Use this before get_file; after it, area_struct_free alone is right.
    a->vm_file = nullptr;
    area_struct_free(a);
}

// A 32-bit value of all ones means no limit and is widened to all ones in unsigned long, so that
// size comparisons against it pass. A task without a signal struct is unlimited too.
unsigned long rlimit_bytes(int which) {
    u32 v = current->signal ? current->signal->rlim[which].rlim_cur : ~0u;
    return v == ~0u ? ~0ul : v;
}

// The XOR leaves the bits that differ; the flags are mergeable if nothing but sticky bits remains.
bool mergeable_flags(unsigned long a, unsigned long b) { return !((a ^ b) & ~kSticky); }

// More than one link in the chain means that the area also hangs on anon_vmas besides its own, as
// happens after a fork. Sharing such an anon_vma with a neighbour would mix pages of different
// ancestry, so the merge checks refuse it.
bool forked_links(const vm_area_struct* a) { return a && a->anon && !list_is_singular(&a->anon_vma_chain); }

// Whether target may take the request's anon_vma (or keep its own).
bool anon_vma_fits(const vma_merge_request* r, const vm_area_struct* target) {
    // The target would adopt the request's anon_vma, so the areas that anon_vma comes from must be
    // unforked: middle when an existing area is modified, copied_from when one is moved. Either
    // may be null, which counts as unforked.
    if (!target->anon && r->anon) return !forked_links(r->middle) && !forked_links(r->copied_from);
    if (target->anon && !r->anon) return !forked_links(target);
    return target->anon == r->anon;
}

// Besides flags, file and anon_vma, the page offsets must run on. If prev has offset 0x10 and 4
// pages, the request must start at offset 0x14; otherwise one area could not describe both parts.
bool may_merge_prev(const vma_merge_request* r) {
    const vm_area_struct* p = r->prev;
    return p && p->vm_end == r->start && mergeable_flags(p->vm_flags, r->flags) && p->vm_file == r->file_ &&
           anon_vma_fits(r, p) && p->vm_pgoff + area_pages(p) == r->pgoff;
}

// Mirror of may_merge_prev. The offset just past the request must equal next's offset: a request
// at 0x14 of 2 pages fits a next at 0x16.
bool may_merge_next(const vma_merge_request* r, bool with_prev) {
    const vm_area_struct* n = r->next;
    if (!n || r->end != n->vm_start || !mergeable_flags(n->vm_flags, r->flags) || n->vm_file != r->file_ ||
        !anon_vma_fits(r, n) || r->pgoff + ((r->end - r->start) >> PAGE_SHIFT) != n->vm_pgoff)
        return false;
    // When prev merges as well, all three become one area with one anon_vma. Prev and next may
    // each fit a request without an anon_vma and still have different ones, so they are compared
    // with each other here.
    return !with_prev || !r->prev->anon || !n->anon || r->prev->anon == n->anon;
}

// An area whose close hook would not see its own end may not vanish in a merge.
bool may_remove(const vm_area_struct* a) { return !a->vm_ops || !a->vm_ops->close; }

vm_area_struct* area_before(mm_struct* mm, unsigned long addr) {
    vm_area_struct* prev;
    mm_area_find_with_prev(mm, addr, &prev);
    return prev;
}

// Needs the mapping's i_mmap_rwsem held for writing. Shared areas that may be written are counted
// in i_mmap_writable here and uncounted in file_unlink_locked; the plain file_itree_insert and
// file_itree_remove of a commit leave the count alone, since the area stays mapped.
void file_link_locked(vm_area_struct* a, page_cache_mapping* m) {
    file_itree_insert(a, &m->i_mmap);
    if ((a->vm_flags & (VM_SHARED | VM_MAYWRITE)) == (VM_SHARED | VM_MAYWRITE)) m->i_mmap_writable++;
}

void file_unlink_locked(vm_area_struct* a, page_cache_mapping* m) {
    // An empty node means the area is not in the tree. Together with the clear below, this makes a
    // second unlink harmless and keeps the writable count from dropping twice.
    if (RB_EMPTY_NODE(&a->shared_rb)) return;
    file_itree_remove(a, &m->i_mmap);
    RB_CLEAR_NODE(&a->shared_rb);
    if ((a->vm_flags & (VM_SHARED | VM_MAYWRITE)) == (VM_SHARED | VM_MAYWRITE)) m->i_mmap_writable--;
}

// Takes the area out of the interval tree of every anon_vma it is linked to, while its chain stays
// intact so that anon_trees_insert can put it back. The trees are keyed by the area's span, so
// this must come before vm_start, vm_end or vm_pgoff change. The root's lock must be held for
// writing.
void anon_trees_remove(vm_area_struct* a) {
    anon_vma_chain* c;
    list_for_each_entry(c, &a->anon_vma_chain, same_vma) anon_itree_remove(c, &c->anon_vma->rb_root);
}

void anon_trees_insert(vm_area_struct* a) {
    anon_vma_chain* c;
    list_for_each_entry(c, &a->anon_vma_chain, same_vma) anon_itree_insert(c, &c->anon_vma->rb_root);
}

void plan_for(vma_commit_plan* p, vm_area_struct* a) {
    p->area = a;
    p->file_ = a->vm_file;
    p->mapping = a->vm_file ? a->vm_file->mapping : nullptr;
    p->anon = a->anon;
}

// The batch covers [start, end) from first on, which may be null if the range holds no area.
// Zeroing it matters: nr_detached and the page counts stay 0 when nothing is gathered, and the
// later steps rely on that.
void batch_init(vma_unmap_batch* b, mm_struct* mm, vm_area_struct* first, unsigned long start, unsigned long end,
                list_head* unmap_list, bool release_lock) {
    *b = {};
    b->mm = mm;
    b->first = first;
    b->start = start;
    b->end = end;
    b->unmap_list = unmap_list;
    b->release_lock = release_lock;
    mt_init(&b->detached);
}

// Detached areas are stored under the indices 0 to nr_detached - 1 in address order. nr_detached
// is set at the end of a successful gather, so before that this visits nothing.
template <typename Fn>
void for_each_detached(vma_unmap_batch* b, Fn fn) {
    for (int i = 0; i < b->nr_detached; i++) fn((vm_area_struct*)mtree_load(&b->detached, (u32)i));
}
}  // namespace

// ---- commits ----

void vma_commit_prepare(vma_commit_plan* p) {
    if (p->file_) {
        down_write(&p->mapping->i_mmap_rwsem);
        // The new half of a split enters the file's tree under the same hold of the lock in which
        // the old area shrinks, so no walker of the file can see a gap between them. Its anon
        // links were already made by vma_split.
        if (p->insert && p->insert->vm_file) file_link_locked(p->insert, p->insert->vm_file->mapping);
    }
    if (p->anon) {
        down_write(&p->anon->root->rwsem);
        anon_trees_remove(p->area);
        if (p->adj_next) anon_trees_remove(p->adj_next);
    }
    if (p->file_) {
        // The node is deliberately not cleared after the removal: vma_commit_complete makes the
        // same RB_EMPTY_NODE test to put back just those areas that were linked before.
        if (!RB_EMPTY_NODE(&p->area->shared_rb)) file_itree_remove(p->area, &p->mapping->i_mmap);
        if (p->adj_next && !RB_EMPTY_NODE(&p->adj_next->shared_rb))
            file_itree_remove(p->adj_next, &p->mapping->i_mmap);
    }
}

// Closes the commit: reinserts areas under their new keys, unlinks removed ones, stores an
// inserted one, and drops the locks in reverse order. Just vma_split passes a cursor in store;
// merges and shrinks have done their tree store already and pass null.
void vma_commit_complete(vma_commit_plan* p, mtree_cursor* store, mm_struct* mm) {
    if (p->file_) {
        if (p->adj_next && !RB_EMPTY_NODE(&p->adj_next->shared_rb))
            file_itree_insert(p->adj_next, &p->mapping->i_mmap);
        if (!RB_EMPTY_NODE(&p->area->shared_rb)) file_itree_insert(p->area, &p->mapping->i_mmap);
    }
    if (p->file_ && p->remove) {
        file_unlink_locked(p->remove, p->mapping);
        if (p->remove2) file_unlink_locked(p->remove2, p->mapping);
    } else if (p->insert) {
        // The new half overwrites its part of the old area's range, and the remaining part of the
        // tree still names the old area. Hence a split needs a single store.
        tree_store_prealloc(store, p->insert);
        mm->map_count++;
    }
    if (p->anon) {
        anon_trees_insert(p->area);
        if (p->adj_next) anon_trees_insert(p->adj_next);
        up_write(&p->anon->root->rwsem);
    }
    if (p->file_) up_write(&p->mapping->i_mmap_rwsem);
    vm_area_struct* removed[2] = {p->remove, p->remove2};
    // Removed areas are freed after the locks are released. By now the area tree names the kept
    // area over their range, and the file's tree no longer holds them.
    for (vm_area_struct* r : removed) {
        if (!r) continue;
        mm->map_count--;
        if (!p->remove2) WARN_ON_ONCE(p->area->vm_end < r->vm_end);
        // Its links go; its pages now belong to the kept area's anon_vma.
        area_struct_free(r);
    }
}

// Applies a merge that the caller has fully worked out in r: final span, offset, target and the
// adjust and remove marks. It fails just with -ENOMEM and before any area is touched, so the
// caller has no spans to restore, only its own request and a duplicated anon_vma.
int vma_commit_merge(vma_merge_request* r) {
    vm_area_struct* a;
    vm_area_struct* entry;
    unsigned long ts, te;
    // Next grows downwards into the tail of middle. With middle [0x1000,0x5000) and next
    // [0x5000,0x8000), changing [0x3000,0x5000) arrives as r->start 0x1000 and r->end 0x3000.
    // Middle is the area resized to that span, while the tree gets next stored over
    // [0x3000,0x8000).
    if (r->adjust_next_start) {
        a = r->middle;
        entry = r->next;
        ts = r->end;
        te = r->next->vm_end;
    } else {
        a = entry = r->target;
        ts = r->start;
        te = r->end;
    }
    vma_commit_plan plan = {};
    plan_for(&plan, a);
    if (r->remove_middle) plan.remove = r->middle;
    // The first free slot is used, because vma_commit_complete looks at remove2 for file unlinking
    // just when remove is set.
    if (r->remove_next) (plan.remove ? plan.remove2 : plan.remove) = r->next;
    if (r->adjust_middle_start) plan.adj_next = r->middle;
    if (r->adjust_next_start) plan.adj_next = r->next;
    // The resized area may have no anon_vma while the adjusted neighbour has one. The neighbour's
    // keys change too, so its root must be locked and its tree entries moved.
    if (!plan.anon && plan.adj_next) plan.anon = plan.adj_next->anon;
    mtree_cursor m = area_cursor(r->mm, ts, te);
    if (tree_prealloc(&m, entry)) return -ENOMEM;
    vma_commit_prepare(&plan);
    a->vm_start = r->start;
    a->vm_end = r->end;
    a->vm_pgoff = r->pgoff;
    if (r->adjust_middle_start) {
        // Middle loses its head to prev. If middle is [0x2000,0x6000) and r->end is 0x4000, its
        // offset rises by 2 pages and its start becomes 0x4000. The offset is computed first
        // because it needs the old start.
        r->middle->vm_pgoff += (r->end - r->middle->vm_start) >> PAGE_SHIFT;
        r->middle->vm_start = r->end;
    } else if (r->adjust_next_start) {
        // Next gains pages in front, so its offset falls. With next starting at 0x5000 and r->end
        // 0x3000, an offset of 9 becomes 7. Again the old start is needed, so the offset goes
        // first.
        r->next->vm_pgoff -= (r->next->vm_start - r->end) >> PAGE_SHIFT;
        r->next->vm_start = r->end;
    }
    tree_store_prealloc(&m, entry);
    vma_commit_complete(&plan, nullptr, r->mm);
    return 0;
}

// Gives dst the anon_vma and links of src before a merge hands src's pages to dst, so that the
// reverse map still finds those pages. Nothing happens if src has none or dst already has one.
// *dup is set just when links were really added, which tells the caller what to undo.
int vma_dup_anon_vma(vm_area_struct* dst, vm_area_struct* src, bool* dup) {
    if (!src->anon || dst->anon) return 0;
    dst->anon = src->anon;
    int err = anon_vma_link_clone(dst, src, ANON_LINK_SPLIT);
    if (!err && dup) *dup = true;
    return err;
}

// ---- merging ----

int vma_expand_over(vma_merge_request* r) {
    vm_area_struct* t = r->target;
    bool remove_next = r->next && r->next != t && r->end == r->next->vm_end;
    bool dup = false;
    int err = 0;
    if (remove_next) err = vma_dup_anon_vma(t, r->next, &dup);
    if (!err && r->copied_from) err = vma_dup_anon_vma(t, r->copied_from, &dup);
    if (err) return err;
    // Collected before the commit, which frees next.
    unsigned long sticky = (t->vm_flags | r->flags | (remove_next ? r->next->vm_flags : 0)) & kSticky;
    r->remove_next = remove_next;
    if (vma_commit_merge(r)) {
        if (dup) anon_vma_detach_area(t);
        // With give_up_on_oom the state stays at no merge, so running out of memory looks to the
        // caller like an ordinary refusal.
        if (!r->give_up_on_oom) r->state = VMA_MERGE_ERROR_NOMEM;
        return -ENOMEM;
    }
    t->vm_flags |= sticky;
    return 0;
}

// Tries to cover a range that holds no area yet by growing prev, next or both joined. Returns the
// kept area, or null; r->state then tells a plain refusal from lack of memory. Start, end and
// pgoff of r may have been changed even on null, so a request should not be reused after a
// failure.
vm_area_struct* vma_merge_new(vma_merge_request* r) {
    r->state = VMA_MERGE_NOMERGE;
    if ((r->flags & VM_SPECIAL) || (!r->prev && !r->next)) return nullptr;
    bool left = may_merge_prev(r);
    bool right = !r->expand_only && may_merge_next(r, left);
    unsigned long end = r->end;
    r->target = nullptr;
    if (right) {
        r->end = r->next->vm_end;
        r->target = r->next;
    }
    if (left) {
        r->start = r->prev->vm_start;
        r->target = r->prev;
        r->pgoff = r->prev->vm_pgoff;
        // Joining all three would remove next, whose close hook would be missed. Fall back to
        // growing prev over just the requested range and leave next in place.
        if (right && !may_remove(r->next)) r->end = end;
    }
    if (!r->target || vma_expand_over(r)) return nullptr;
    r->state = VMA_MERGE_SUCCESS;
    return r->target;
}

// Makes [start, end) inside middle ready for new attributes: merges it into a neighbour if
// possible, otherwise splits it off. On a merge the returned area already has the wanted flags and
// may be larger than the range. Otherwise the return is middle, cut to exactly the range and with
// its old flags, which the caller must update. Errors come back as ERR_PTR.
vm_area_struct* vma_modify_range(vma_merge_request* r) {
    vm_area_struct* mid = r->middle;
    const unsigned long start = r->start, end = r->end, pgoff = r->pgoff;
    bool left_side = start == mid->vm_start, right_side = end == mid->vm_end;
    r->state = VMA_MERGE_NOMERGE;
    // A range strictly inside middle touches neither neighbour, so just a range that starts or
    // ends with middle can merge.
    if (!(r->flags & VM_SPECIAL) && (left_side || right_side)) {
        bool merge_left = left_side && may_merge_prev(r);
        bool merge_right = false;
        r->next = right_side && mid->vm_end ? mm_area_find(r->mm, mid->vm_end) : nullptr;
        if (r->next) merge_right = may_merge_next(r, merge_left);
        bool remove_middle = left_side && right_side;
        // If the range is all of middle, a merge makes middle vanish, which its close hook may
        // forbid.
        if ((merge_left || merge_right) && !(remove_middle && !may_remove(mid))) {
            bool merge_both = merge_left && merge_right;
            // Only next's removal is refused here, so the merge with prev still goes ahead.
            if (merge_both && !may_remove(r->next)) merge_both = merge_right = false;
            r->remove_next = merge_both;
            r->remove_middle = remove_middle;
            unsigned long sticky = r->flags & kSticky;
            if (merge_right) {
                sticky |= r->next->vm_flags & kSticky;
                r->target = r->next;
            }
            if (merge_left) {
                sticky |= r->prev->vm_flags & kSticky;
                r->target = r->prev;
            }
            bool dup = false;
            vm_area_struct* dup_into;
            int err;
            if (merge_both) {
                r->start = r->prev->vm_start;
                r->end = r->next->vm_end;
                r->pgoff = r->prev->vm_pgoff;
                dup_into = r->prev;
                // Prev needs an anon_vma only if it has none. The merge checks have made sure that
                // next and middle do not conflict, so whichever has one can supply it; next is
                // asked first.
                err = vma_dup_anon_vma(r->prev, r->next->anon ? r->next : mid, &dup);
            } else if (merge_left) {
                r->start = r->prev->vm_start;
                r->pgoff = r->prev->vm_pgoff;
                if (!remove_middle) r->adjust_middle_start = 1;
                dup_into = r->prev;
                err = vma_dup_anon_vma(r->prev, mid, &dup);
            } else {
                unsigned long pages = (end - start) >> PAGE_SHIFT;
                if (remove_middle) {
                    r->end = r->next->vm_end;
                    // Next's start moves down over the whole of middle. With next at offset 0x20
                    // and middle of 4 pages, the joined area begins at offset 0x1c.
                    r->pgoff = r->next->vm_pgoff - pages;
                } else {
                    // Here r is rewritten to describe what is left of middle, not the merged area:
                    // it keeps its start and ends where the range begins. vma_commit_merge derives
                    // next's new start from r->end.
                    r->adjust_next_start = 1;
                    r->start = mid->vm_start;
                    r->end = start;
                    r->pgoff = mid->vm_pgoff;
                }
                dup_into = r->next;
                err = vma_dup_anon_vma(r->next, mid, &dup);
            }
            if (!err) err = vma_commit_merge(r);
            if (!err) {
                r->target->vm_flags |= sticky;
                r->state = VMA_MERGE_SUCCESS;
                return r->target;
            }
            if (dup) anon_vma_detach_area(dup_into);
            // The request goes back to the caller's range and the marks are cleared, since with
            // give_up_on_oom control falls through to the splits below.
            r->start = start;
            r->end = end;
            r->pgoff = pgoff;
            r->adjust_middle_start = r->adjust_next_start = r->remove_middle = r->remove_next = 0;
            if (!r->give_up_on_oom) {
                r->state = VMA_MERGE_ERROR_NOMEM;
                return (vm_area_struct*)ERR_PTR(-ENOMEM);
            }
        }
    }
    // No merge: split the range off as an area of its own.
    if (mid->vm_start < start) {
        // vma_split does not check the area limit itself, so each split is preceded by its own
        // check. If the second one fails, the first split stays: two adjacent areas with unchanged
        // attributes, which map the same as before.
        if (r->mm->map_count >= max_map_count) return (vm_area_struct*)ERR_PTR(-ENOMEM);
        // The new area takes the lower part, so middle keeps the part from start on. The split at
        // end then gives the upper part away, and middle is left as exactly the range.
        if (int err = vma_split(mid, start, true)) return (vm_area_struct*)ERR_PTR(err);
    }
    if (end < mid->vm_end) {
        if (r->mm->map_count >= max_map_count) return (vm_area_struct*)ERR_PTR(-ENOMEM);
        if (int err = vma_split(mid, end, false)) return (vm_area_struct*)ERR_PTR(err);
    }
    return mid;
}

namespace {
vma_merge_request modify_request(vm_area_struct* prev, vm_area_struct* a, unsigned long start, unsigned long end,
                                 unsigned long flags) {
    vma_merge_request r = {};
    r.mm = a->vm_mm;
    r.prev = prev;
    r.middle = a;
    r.start = start;
    r.end = end;
    // The offset of the range's first page, not of the area's. For an area at 0x1000 with offset
    // 5, a range from 0x3000 gets offset 7.
    r.pgoff = a->vm_pgoff + ((start - a->vm_start) >> PAGE_SHIFT);
    r.flags = flags;
    r.file_ = a->vm_file;
    r.anon = a->anon;
    return r;
}
}  // namespace

// Changes the flags of [start, end) within a, merging or splitting as needed. On success *result
// is the area that now holds the range; on failure it is a and no counter has moved.
int vma_modify_set_flags(vm_area_struct* a, unsigned long start, unsigned long end, unsigned long newflags,
                         vm_area_struct** result) {
    if (result) *result = a;
    unsigned long oldflags = a->vm_flags;
    if (newflags == oldflags) return 0;
    mm_struct* mm = a->vm_mm;
    vma_merge_request r = modify_request(area_before(mm, a->vm_start), a, start, end, newflags);
    vm_area_struct* res = vma_modify_range(&r);
    if (IS_ERR(res)) return (int)PTR_ERR(res);
    long n = (long)((end - start) >> PAGE_SHIFT);
    // The pages move from the class of the old flags to that of the new ones. This waits until the
    // area change can no longer fail, so no error path has to reverse it.
    mm_account_area_pages(mm, oldflags, -n);
    mm_account_area_pages(mm, newflags, n);
    if ((oldflags ^ newflags) & VM_LOCKED) mm->locked_vm += (newflags & VM_LOCKED) ? n : -n;
    // A merge target already has these flags, and perhaps sticky ones besides, which a plain
    // assignment would erase.
    if (r.state != VMA_MERGE_SUCCESS) {
        res->vm_flags = newflags;
        area_update_page_prot(res);
    }
    if (result) *result = res;
    return 0;
}

vm_area_struct* vma_modify_keep_flags(vm_area_struct* prev, vm_area_struct* a, unsigned long start,
                                      unsigned long end) {
    vma_merge_request r = modify_request(prev, a, start, end, a->vm_flags);
    return vma_modify_range(&r);
}

// Treats the added delta bytes as a new range right behind a, with a as prev, so that the normal
// merge grows a and may also close the gap to next. Returns null if nothing merged; a is then
// unchanged.
vm_area_struct* vma_extend_merge(vm_area_struct* a, unsigned long delta) {
    vma_merge_request r = {};
    r.mm = a->vm_mm;
    r.prev = a;
    // An end of 0 means the range reaches the top of the address space, where no area can follow.
    r.next = a->vm_end + delta ? mm_area_find(a->vm_mm, a->vm_end) : nullptr;
    r.start = a->vm_end;
    r.end = a->vm_end + delta;
    r.pgoff = a->vm_pgoff + area_pages(a);
    r.flags = a->vm_flags;
    r.file_ = a->vm_file;
    r.anon = a->anon;
    return vma_merge_new(&r);
}

// ---- splitting and shrinking ----

int vma_split(vm_area_struct* a, unsigned long addr, bool new_below) {
    mm_struct* mm = a->vm_mm;
    WARN_ON_ONCE(addr <= a->vm_start || addr >= a->vm_end);
    if (a->vm_ops && a->vm_ops->may_split) {
        if (int err = a->vm_ops->may_split(a, addr)) return err;
    }
    vm_area_struct* n = area_struct_dup(a);
    if (!n) return -ENOMEM;
    if (new_below) {
        n->vm_end = addr;
    } else {
        n->vm_start = addr;
        n->vm_pgoff += (addr - a->vm_start) >> PAGE_SHIFT;
    }
    mtree_cursor m = area_cursor(mm, n->vm_start, n->vm_end);
    if (tree_prealloc(&m, n)) {
        area_dup_discard(n);
        return -ENOMEM;
    }
    // The last step that can fail. File reference and open hook come after it, so both error paths
    // can simply discard the duplicate.
    if (int err = anon_vma_link_clone(n, a, ANON_LINK_SPLIT)) {
        mtree_cursor_release(&m);
        area_dup_discard(n);
        return err;
    }
    if (n->vm_file) get_file(n->vm_file);
    if (n->vm_ops && n->vm_ops->open) n->vm_ops->open(n);
    vma_commit_plan plan = {};
    plan_for(&plan, a);
    plan.insert = n;
    vma_commit_prepare(&plan);
    if (new_below) {
        a->vm_start = addr;
        // a's start has just been overwritten, so the old one is read from n. Splitting
        // [0x1000,0x5000) with offset 0x10 at 0x3000 leaves a with offset 0x12.
        a->vm_pgoff += (addr - n->vm_start) >> PAGE_SHIFT;
    } else {
        a->vm_end = addr;
    }
    vma_commit_complete(&plan, &m, mm);
    return 0;
}

// Cuts pages off one end of an area; moving both ends at once triggers the warning, because just
// one gap is cleared in the tree. The caller passes the offset that fits the new start. The page
// tables and page counters are not touched here.
int vma_shrink_to(vm_area_struct* a, unsigned long start, unsigned long end, unsigned long pgoff) {
    WARN_ON_ONCE(a->vm_start != start && a->vm_end != end);
    mtree_cursor m = a->vm_start < start ? area_cursor(a->vm_mm, a->vm_start, start)
                                         : area_cursor(a->vm_mm, end, a->vm_end);
    // Storing null also needs tree nodes, as clearing part of an entry can split it. They are
    // taken while backing out is still free.
    if (tree_prealloc(&m, nullptr)) return -ENOMEM;
    vma_commit_plan plan = {};
    plan_for(&plan, a);
    vma_commit_prepare(&plan);
    tree_store_prealloc(&m, nullptr);
    a->vm_start = start;
    a->vm_end = end;
    a->vm_pgoff = pgoff;
    vma_commit_complete(&plan, nullptr, a->vm_mm);
    return 0;
}

// ---- new areas ----

int vma_link_new(mm_struct* mm, vm_area_struct* a) {
    mtree_cursor m = area_cursor(mm, a->vm_start, a->vm_end);
    if (tree_prealloc(&m, a)) return -ENOMEM;
    tree_store_prealloc(&m, a);
    if (a->vm_file) mapping_area_link(a);
    mm->map_count++;
    return 0;
}

// For areas built by kernel code: refuses an overlap, charges accounted memory and links the area.
// All failures give -ENOMEM, and the charge is returned if linking fails.
int vma_insert_accounted(mm_struct* mm, vm_area_struct* a) {
    if (mm_area_find_intersection(mm, a->vm_start, a->vm_end)) return -ENOMEM;
    long pages = (long)area_pages(a);
    if ((a->vm_flags & VM_ACCOUNT) && vm_commit_charge(mm, pages)) return -ENOMEM;
    if (area_is_anonymous(a)) {
        BUG_ON(a->anon);
        // Anonymous offsets follow the address, so neighbouring anonymous areas have running
        // offsets and can merge later. This is sound just while no page has been faulted in, hence
        // the check above.
        a->vm_pgoff = a->vm_start >> PAGE_SHIFT;
    }
    if (vma_link_new(mm, a)) {
        if (a->vm_flags & VM_ACCOUNT) vm_commit_uncharge(pages);
        return -ENOMEM;
    }
    return 0;
}

// Finds or makes the destination area for moving a's pages to addr. It merges with what lies
// around addr if it can, otherwise duplicates a. Null covers every failure, including a
// destination that is already occupied. Moving the page tables is left to the caller.
vm_area_struct* vma_copy_for_move(vm_area_struct** area, unsigned long addr, unsigned long len, unsigned long pgoff,
                                  bool* need_rmap_locks) {
    vm_area_struct* a = *area;
    mm_struct* mm = a->vm_mm;
    // Pages not faulted yet have no index to keep: a fresh one follows the address.
    if (area_is_anonymous(a) && !a->anon) pgoff = addr >> PAGE_SHIFT;
    if (mm_area_find_intersection(mm, addr, addr + len)) return nullptr;
    vma_merge_request r = {};
    r.mm = mm;
    r.next = mm_area_find_with_prev(mm, addr, &r.prev);
    r.start = addr;
    r.end = addr + len;
    r.pgoff = pgoff;
    r.flags = a->vm_flags;
    r.file_ = a->vm_file;
    r.anon = a->anon;
    // Lets the merge clone a's anon links into the target, and lets anon_vma_fits refuse when a's
    // chain is forked.
    r.copied_from = a;
    if (vm_area_struct* n = vma_merge_new(&r)) {
        if (a->vm_start >= n->vm_start && a->vm_start < n->vm_end) *area = n;
        *need_rmap_locks = n->vm_pgoff <= a->vm_pgoff;
        return n;
    }
    vm_area_struct* n = area_struct_dup(a);
    if (!n) return nullptr;
    n->vm_start = addr;
    n->vm_end = addr + len;
    n->vm_pgoff = pgoff;
    if (anon_vma_link_clone(n, a, ANON_LINK_MOVE)) {
        area_dup_discard(n);
        return nullptr;
    }
    if (n->vm_file) get_file(n->vm_file);
    if (n->vm_ops && n->vm_ops->open) n->vm_ops->open(n);
    if (vma_link_new(mm, n)) {
        // The file reference and the open hook are done by now, so undoing takes a close and a
        // full free, not area_dup_discard.
        vma_close_area(n);
        area_struct_free(n);
        return nullptr;
    }
    *need_rmap_locks = false;
    return n;
}

// ---- unmapping ----

int vma_unmap_gather(vma_unmap_batch* b) {
    mm_struct* mm = b->mm;
    vm_area_struct* a = b->first;
    if (a->vm_start < b->start) {
        // Splitting at both ends needs one area more than there is room for.
        if (b->end < a->vm_end && mm->map_count >= max_map_count) return -ENOMEM;
        if (int err = vma_split(a, b->start, true)) return err;
    }
    // No area lies between the start and the first one: its neighbours
    // in the tree are the areas before and (for an unmap of just it) after
    // the range.
    vm_area_struct* after;
    mtree_find_neighbours(&mm->mm_mt, a->vm_start, (void**)&b->prev, (void**)&after);
    b->tree_start = b->prev ? b->prev->vm_end : 0;
    int i = 0;
    bool split_end = false;
    for (; a && a->vm_start < b->end; a = a->vm_end < b->end ? mm_area_find(mm, a->vm_end) : nullptr) {
        if (a->vm_end > b->end) {
            if (int err = vma_split(a, b->end, false)) {
                mtree_clear(&b->detached);
                return err;
            }
            split_end = true;
        }
        if (mtree_store_at(&b->detached, (u32)i, a, GFP_KERNEL)) {
            mtree_clear(&b->detached);
            return -ENOMEM;
        }
        i++;
        unsigned long n = area_pages(a), f = a->vm_flags;
        b->nr_pages += n;
        if (f & VM_LOCKED) b->locked_pages += n;
        if (f & VM_ACCOUNT) b->nr_accounted += n;
        // Each area falls into at most one class. A private writable area is data even if
        // executable; a shared writable one counts in nr_pages alone.
        if ((f & (VM_WRITE | VM_EXEC | VM_GROWSDOWN)) == VM_EXEC)
            b->exec_pages += n;
        else if (f & VM_GROWSDOWN)
            b->stack_pages += n;
        else if ((f & (VM_WRITE | VM_SHARED | VM_GROWSDOWN)) == VM_WRITE)
            b->data_pages += n;
    }
    b->nr_detached = i;
    if (b->end >= TASK_SIZE)
        b->next = nullptr;
    else
        b->next = i == 1 && !split_end ? after : mm_area_find(mm, b->end);
    b->tree_end = b->next ? b->next->vm_start : 0;
    b->clear_tables_pending = true;
    return 0;
}

// Zaps the pages of the detached areas, takes the areas off the reverse map and frees their page
// tables. vma_map_region_core calls it early, and clearing clear_tables_pending stops
// vma_unmap_complete from doing it twice.
void vma_unmap_clear_tables(vma_unmap_batch* b) {
    mm_struct* mm = b->mm;
    tlb_gather g;
    tlb_gather_start(&g, mm);
    unsigned long rss = mm_rss(mm);
    // The zap lowers the resident size, so the peak is recorded first.
    if (mm->hiwater_rss < rss) mm->hiwater_rss = rss;
    zap_options opts = {nullptr, 0, ZAP_DROP_MARKERS | ZAP_FULL_UNMAP};
    for_each_detached(b, [&](vm_area_struct* a) {
        unsigned long s = max(b->start, a->vm_start), e = min(b->end, a->vm_end);
        zap_area_span(&g, a, s, e - s, &opts);
    });
    // Walkers of the reverse map must not find the areas once their
    // tables are gone.
    for_each_detached(b, [](vm_area_struct* a) {
        anon_vma_detach_area(a);
        if (a->vm_file) mapping_area_unlink(a);
    });
    if (g.flags & TLB_GATHER_PFNMAP) tlb_gather_flush(&g);
    // The table range is bounded by the neighbouring areas, not by the unmapped range, so that
    // tables spanning the empty gap around it can go while those the neighbours use stay.
    free_dir_range(&g, b->start, b->end, b->tree_start, b->tree_end);
    tlb_gather_finish(&g);
    b->clear_tables_pending = false;
}

// Finishes an unmap and cannot fail. The mm's tree must no longer name the detached areas, because
// they are freed here.
void vma_unmap_complete(vma_unmap_batch* b) {
    mm_struct* mm = b->mm;
    mm->map_count -= b->nr_detached;
    mm->locked_vm -= b->locked_pages;
    // map_count and locked_vm are changed while the lock is still exclusive. The slow teardown
    // then runs with the lock held for reading, which lets other readers in.
    if (b->release_lock) downgrade_write(&mm->mmap_lock);
    if (b->nr_pages) {
        if (b->clear_tables_pending) vma_unmap_clear_tables(b);
        mm->total_vm -= b->nr_pages;
        mm->exec_vm -= b->exec_pages;
        mm->stack_vm -= b->stack_pages;
        mm->data_vm -= b->data_pages;
        for_each_detached(b, [](vm_area_struct* a) { vma_remove_area(a); });
        // This is 0 when vma_map_region_core has passed the charge on to the new area.
        vm_commit_uncharge((long)b->nr_accounted);
    }
    if (b->release_lock) up_read(&mm->mmap_lock);
    mtree_clear(&b->detached);
}

// Gathers, clears the range in the tree, then completes. An error leaves the old mapping usable
// and mmap_lock held for writing even with release_lock set; on success with release_lock the lock
// has been released.
int vma_unmap_aligned(vm_area_struct* first, mm_struct* mm, unsigned long start, unsigned long end,
                      list_head* unmap_list, bool release_lock) {
    vma_unmap_batch b;
    batch_init(&b, mm, first, start, end, unmap_list, release_lock);
    if (int err = vma_unmap_gather(&b)) return err;
    if (mtree_store_span(&mm->mm_mt, start, end - 1, nullptr, GFP_KERNEL)) {
        mtree_clear(&b.detached);
        return -ENOMEM;
    }
    vma_unmap_complete(&b);
    return 0;
}

int vma_unmap_range(mm_struct* mm, unsigned long start, unsigned long len, list_head* unmap_list, bool release_lock) {
    // The subtraction cannot wrap because start has been checked against TASK_SIZE first. start +
    // len is never formed before the check, as it could overflow.
    if ((start & ~PAGE_MASK) || start > TASK_SIZE || len > TASK_SIZE - start) return -EINVAL;
    len = PAGE_ALIGN(len);
    // A length of 0 is an error, while a length of 1 is rounded up to a whole page.
    if (!len) return -EINVAL;
    unsigned long end = start + len;
    vm_area_struct* a = mm_area_find(mm, start);
    if (a && a->vm_start >= end) a = nullptr;
    if (!a) {
        // Nothing mapped counts as success, so release_lock is honoured here as well.
        if (release_lock) up_write(&mm->mmap_lock);
        return 0;
    }
    return vma_unmap_aligned(a, mm, start, end, unmap_list, release_lock);
}

void vma_close_area(vm_area_struct* a) {
    if (a->vm_ops && a->vm_ops->close) {
        a->vm_ops->close(a);
        // An area replaced by a new mapping is closed before the new one is set up and again on
        // its final removal; with the empty operations the hook runs just once.
        a->vm_ops = &closed_area_ops;
    }
}

void vma_remove_area(vm_area_struct* a) {
    vma_close_area(a);
    area_struct_free(a);
}

unsigned long vma_area_page_size(vm_area_struct* a) {
    if (a->vm_ops && a->vm_ops->pagesize) return a->vm_ops->pagesize(a);
    return PAGE_SIZE;
}

// ---- the area of a new mapping ----

namespace {
// An unmap batch that could not be completed: the old areas stay unless
// their tables are already gone, which leaves a hole.  The areas are freed
// only once the tree no longer names them, so the hole's store must not
// fail; were it to fail all the same, the areas are left to leak rather
// than freed under the tree.
void batch_abort(vma_unmap_batch* b) {
    if (!b->nr_detached) return;
    if (b->clear_tables_pending) {
        // Clears the list alone. The areas are still in the mm's tree and go on being mapped.
        mtree_clear(&b->detached);
        return;
    }
    int err = mtree_store_span(&b->mm->mm_mt, b->start, b->end - 1, nullptr, GFP_KERNEL | __GFP_NOFAIL);
    if (WARN_ON_ONCE(err)) {
        mtree_clear(&b->detached);
        return;
    }
    vma_unmap_complete(b);
}
}  // namespace

// Maps [addr, addr + len) in the current mm, replacing what is there, and returns addr or a
// negative errno as unsigned long. Checks and charges come first, while the old areas can still be
// kept; then their tables are cleared, the range is merged or gets a new area, and the old areas
// are freed last.
unsigned long vma_map_region_core(file* f, unsigned long addr, unsigned long len, unsigned long flags,
                                  unsigned long pgoff, list_head* unmap_list) {
    mm_struct* mm = current->mm;
    unsigned long end = addr + len, pages = len >> PAGE_SHIFT;
    vma_unmap_batch b;
    vm_area_struct* prev;
    // One walk gives the neighbours, or the first area the range replaces.
    vm_area_struct* next = mm_area_find_with_prev(mm, addr, &prev);
    vm_area_struct* old = next && next->vm_start < end ? next : nullptr;
    batch_init(&b, mm, old, addr, end, unmap_list, false);
    if (old) {
        if (int err = vma_unmap_gather(&b)) return (unsigned long)err;
        prev = b.prev;
        next = b.next;
    }
    // The replaced pages leave with the old areas, so just the difference counts against the
    // limit.
    if (!mm_may_expand(mm, flags, pages - b.nr_pages)) {
        batch_abort(&b);
        return (unsigned long)-ENOMEM;
    }
    long charged = 0;
    if ((flags & (VM_WRITE | VM_SHARED | VM_NORESERVE)) == VM_WRITE) {
        // Only pages the old areas had not already paid for are charged. Mapping 8 pages over 3
        // accounted ones charges 5.
        charged = (long)(pages - b.nr_accounted);
        if (charged && vm_commit_charge(mm, charged)) {
            batch_abort(&b);
            return (unsigned long)-ENOMEM;
        }
        b.nr_accounted = 0;  // their charge moves to the new area
        flags |= VM_ACCOUNT;
    }
    if (b.nr_detached) {
        // The old tables must be gone before the new area is set up, since a file's mmap hook may
        // put entries into the same range at once. From here on a failure leaves a hole instead of
        // the old mapping.
        vma_unmap_clear_tables(&b);
        for_each_detached(&b, [](vm_area_struct* a) { vma_close_area(a); });
    }
    vm_area_struct* a = nullptr;
    // A prepare hook may change what the area is: it gets an area of its own.
    bool prepared = f && f->ops->mmap_setup;
    if ((prev || next) && !prepared) {
        vma_merge_request r = {};
        r.mm = mm;
        r.prev = prev;
        r.next = next;
        r.start = addr;
        r.end = end;
        r.pgoff = pgoff;
        r.flags = flags;
        r.file_ = f;
        a = vma_merge_new(&r);
    }
    if (!a) {
        int err = -ENOMEM;
        a = area_struct_alloc(mm);
        mtree_cursor m = area_cursor(mm, addr, end);
        if (a) {
            a->vm_start = addr;
            a->vm_end = end;
            a->vm_flags = flags;
            a->vm_pgoff = pgoff;
            a->vm_page_prot = vm_get_page_prot(flags);
            err = tree_prealloc(&m, a);
            if (!err && f) {
                a->vm_file = get_file(f);
                err = prepared ? vma_run_mmap_prepare(f, a) : f->ops->mmap(f, a);
                if (err) {
                    // The hook may have mapped some pages before it failed. They are removed while
                    // the area still has its file.
                    zap_page_range(a, a->vm_start, a->vm_end);
                    mapping_area_unlink(a);
                    fput(a->vm_file);
                    a->vm_file = nullptr;
                } else {
                    WARN_ON_ONCE(a->vm_start != addr);
                    // The hook may change the area's flags, and the accounting below must use what
                    // it left.
                    flags = a->vm_flags;
                }
            } else if (!err && (flags & VM_SHARED)) {
                // Shared anonymous memory is an unlinked shared-memory file.
                err = shmem_zero_setup(a);
            }
            if (err) mtree_cursor_release(&m);
        }
        if (err) {
            if (a) area_struct_free(a);
            if (charged) vm_commit_uncharge(charged);
            batch_abort(&b);
            return (unsigned long)err;
        }
        // This store replaces any old areas in the range. A merge has done the same through its
        // commit, so in both cases the old areas are out of the tree before vma_unmap_complete
        // frees them.
        tree_store_prealloc(&m, a);
        mm->map_count++;
        if (a->vm_file && RB_EMPTY_NODE(&a->shared_rb)) mapping_area_link(a);
    }
    if (b.nr_detached) vma_unmap_complete(&b);
    mm_account_area_pages(mm, flags, (long)pages);
    if (flags & VM_LOCKED) {
        // Special and droppable areas cannot be locked, so the lock flags are dropped and the
        // pages stay out of locked_vm.
        if ((flags & VM_SPECIAL) || (flags & VM_DROPPABLE))
            a->vm_flags &= ~(VM_LOCKED | VM_LOCKONFAULT);
        else
            mm->locked_vm += pages;
    }
    area_update_page_prot(a);
    // The first fault of a new mapping comes to this area.
    fault_area_remember(mm, a);
    return addr;
}

unsigned long vma_map_region(file* f, unsigned long addr, unsigned long len, unsigned long flags,
                             unsigned long pgoff, list_head* unmap_list) {
    mm_struct* mm = current->mm;
    // With this mm flag set, a mapping may not be writable and executable at once.
    if ((mm->flags & (1ul << MMF_HAS_MDWE)) && (flags & VM_EXEC) && (flags & VM_WRITE))
        return (unsigned long)-EACCES;
    page_cache_mapping* wm =
        f && (flags & (VM_SHARED | VM_MAYWRITE)) == (VM_SHARED | VM_MAYWRITE) ? f->mapping : nullptr;
    if (wm) {
        // A writer count held across the set-up keeps a write seal out.
        down_write(&wm->i_mmap_rwsem);
        // A negative count means that writable shared mappings of the file are denied.
        bool refused = wm->i_mmap_writable < 0;
        if (!refused) wm->i_mmap_writable++;
        up_write(&wm->i_mmap_rwsem);
        if (refused) return (unsigned long)-EPERM;
    }
    unsigned long r = vma_map_region_core(f, addr, len, flags, pgoff, unmap_list);
    if (wm) {
        down_write(&wm->i_mmap_rwsem);
        // Drops the temporary count alone. A new shared area has added its own in
        // file_link_locked; after a merge, the kept area's count covers the added range.
        wm->i_mmap_writable--;
        up_write(&wm->i_mmap_rwsem);
    }
    return r;
}

// ---- the heap and stacks ----

int vma_brk_extend(vm_area_struct* heap, unsigned long addr, unsigned long len, unsigned long flags) {
    mm_struct* mm = current->mm;
    flags |= VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | mm->def_flags | VM_ACCOUNT;
    if (current->personality & kReadImpliesExec) flags |= VM_EXEC;
    long pages = (long)(len >> PAGE_SHIFT);
    if (!mm_may_expand(mm, flags, pages) || mm->map_count > max_map_count) return -ENOMEM;
    if (vm_commit_charge(mm, pages)) return -ENOMEM;
    bool merged = false;
    if (heap && heap->vm_end == addr) {
        vma_merge_request r = {};
        r.mm = mm;
        r.prev = heap;
        r.start = addr;
        r.end = addr + len;
        // Offsets follow the address, so they run on from the heap. With 4 KiB pages, a heap at
        // 0x10000 of 4 pages has offset 0x10 and its extension at 0x14000 has 0x14.
        r.pgoff = addr >> PAGE_SHIFT;
        r.flags = flags;
        r.expand_only = 1;
        r.give_up_on_oom = 1;
        merged = vma_merge_new(&r) != nullptr;
        if (!merged && r.state == VMA_MERGE_ERROR_NOMEM) {
            vm_commit_uncharge(pages);
            return -ENOMEM;
        }
    }
    if (!merged) {
        vm_area_struct* a = area_struct_alloc(mm);
        if (!a) {
            vm_commit_uncharge(pages);
            return -ENOMEM;
        }
        a->vm_start = addr;
        a->vm_end = addr + len;
        a->vm_pgoff = addr >> PAGE_SHIFT;
        a->vm_flags = flags;
        a->vm_page_prot = vm_get_page_prot(flags);
        if (mtree_store_span(&mm->mm_mt, addr, addr + len - 1, a, GFP_KERNEL)) {
            area_struct_free(a);
            vm_commit_uncharge(pages);
            return -ENOMEM;
        }
        mm->map_count++;
    }
    mm->total_vm += pages;
    mm->data_vm += pages;
    if (flags & VM_LOCKED) mm->locked_vm += pages;
    return 0;
}

// Extends a stack area down to the page holding address. Returns 0 if the area already reaches
// that far.
int vma_grow_down(vm_area_struct* a, unsigned long address) {
    mm_struct* mm = a->vm_mm;
    if (!(a->vm_flags & VM_GROWSDOWN)) return -EFAULT;
    address &= PAGE_MASK;
    if (address < mmap_min_addr_effective) return -EPERM;
    vm_area_struct* prev = area_before(mm, a->vm_start);
    // The overlap test comes first, so the subtraction in the gap test cannot go below zero. The
    // gap is kept only towards an accessible area that is not itself a stack.
    if (prev && (prev->vm_end > address ||
                 (!(prev->vm_flags & VM_GROWSDOWN) && (prev->vm_flags & kAccess) &&
                  address - prev->vm_end < stack_guard_gap)))
        return -ENOMEM;
    if (address >= a->vm_start) return 0;
    mtree_cursor m = area_cursor(mm, address, a->vm_end);
    if (tree_prealloc(&m, a)) return -ENOMEM;
    // An anon_vma is needed before its root can be locked, and attaching one can fail, so this is
    // done before anything changes.
    if (int err = a->anon ? 0 : anon_vma_attach_area(a)) {
        mtree_cursor_release(&m);
        return err;
    }
    down_write(&a->anon->root->rwsem);
    unsigned long grow = (a->vm_start - address) >> PAGE_SHIFT;
    bool locked = a->vm_flags & VM_LOCKED;
    bool accounted = a->vm_flags & VM_ACCOUNT;
    int err = -ENOMEM;
    // The charge is the last condition on purpose: if an earlier one fails, nothing has been
    // charged and there is nothing to return. The offset test keeps vm_pgoff from going below zero
    // when it drops by grow.
    if (grow <= a->vm_pgoff && mm_may_expand(mm, a->vm_flags, grow) &&
        a->vm_end - address <= rlimit_bytes(RLIMIT_STACK) &&
        (!locked || mlock_future_allowed(mm, true, grow << PAGE_SHIFT)) &&
        (!accounted || !vm_commit_charge(mm, (long)grow))) {
        err = 0;
        if (locked) mm->locked_vm += grow;
        mm_account_area_pages(mm, a->vm_flags, (long)grow);
        // Start and offset are part of the tree keys, so the area leaves the anon trees for the
        // change. A full commit is not needed, as no other area changes.
        anon_trees_remove(a);
        a->vm_start = address;
        a->vm_pgoff -= grow;
        tree_store_prealloc(&m, a);
        anon_trees_insert(a);
    }
    up_write(&a->anon->root->rwsem);
    if (err) mtree_cursor_release(&m);
    return err;
}

// ---- locking every mapping of a space ----

namespace {
DEFINE_MUTEX(all_mappings_lock);

// The lowest bit of the root's node pointer is free because nodes are aligned, and it serves as
// the mark that this root is already locked. Returns true if the mark was not there before.
// Several areas can share a root, and taking its lock twice would deadlock.
bool anon_root_mark(anon_vma* root) {
    unsigned long* w = (unsigned long*)&root->rb_root.rb_root.rb_node;
    bool was = *w & 1;
    *w |= 1;
    return !was;
}

bool anon_root_unmark(anon_vma* root) {
    unsigned long* w = (unsigned long*)&root->rb_root.rb_root.rb_node;
    bool was = *w & 1;
    *w &= ~1ul;
    return was;
}

void lock_file_of(vm_area_struct* a) {
    page_cache_mapping* m = a->vm_file->mapping;
    if (m->flags & kMappingAllLocked) return;
    m->flags |= kMappingAllLocked;
    down_write(&m->i_mmap_rwsem);
}

void lock_anon_of(vm_area_struct* a) {
    anon_vma_chain* c;
    list_for_each_entry(c, &a->anon_vma_chain, same_vma) {
        anon_vma* root = c->anon_vma->root;
        if (anon_root_mark(root)) down_write(&root->rwsem);
    }
}
}  // namespace

// Locks every file mapping and anon root used by the mm. mmap_lock must be held throughout so that
// the set of areas stays the same until the unlock. On -EINTR everything taken here has been
// released, so the caller must not unlock again.
int mm_lock_all_mappings(mm_struct* mm) {
    BUG_ON(!rwsem_is_locked(&mm->mmap_lock));
    // Just one task at a time may collect all locks. Two of them taking shared mappings in
    // different orders could otherwise deadlock.
    mutex_lock(&all_mappings_lock);
    // All file locks are taken before the first anon lock, the same order as in
    // vma_commit_prepare.
    for (int pass = 0; pass < 2; pass++) {
        // An area ending at 0 reaches the top of the address space; going on from there would
        // start over at the first area.
        for (vm_area_struct* a = mm_area_find(mm, 0); a; a = a->vm_end ? mm_area_find(mm, a->vm_end) : nullptr) {
            if (signal_pending(current)) {
                mm_unlock_all_mappings(mm);
                return -EINTR;
            }
            if (pass == 0 && a->vm_file && a->vm_file->mapping) lock_file_of(a);
            if (pass == 1 && a->anon) lock_anon_of(a);
        }
    }
    return 0;
}

// Also cleans up after an interrupted mm_lock_all_mappings: the marks show which locks were really
// taken, and each is released once however many areas share it.
void mm_unlock_all_mappings(mm_struct* mm) {
    for (vm_area_struct* a = mm_area_find(mm, 0); a; a = a->vm_end ? mm_area_find(mm, a->vm_end) : nullptr) {
        anon_vma_chain* c;
        list_for_each_entry(c, &a->anon_vma_chain, same_vma) {
            anon_vma* root = c->anon_vma->root;
            if (anon_root_unmark(root)) up_write(&root->rwsem);
        }
        if (a->vm_file && a->vm_file->mapping) {
            page_cache_mapping* m = a->vm_file->mapping;
            if (m->flags & kMappingAllLocked) {
                m->flags &= ~kMappingAllLocked;
                up_write(&m->i_mmap_rwsem);
            }
        }
    }
    mutex_unlock(&all_mappings_lock);
}

// ---- batched removal from a file's tree ----

void file_unlink_batch_init(file_unlink_batch* b) { b->count = 0; }

// Unlinks all collected areas under one hold of the lock. It must run before any of them is freed
// and once more after the last add, as the batch may still hold some.
void file_unlink_batch_flush(file_unlink_batch* b) {
    if (!b->count) return;
    page_cache_mapping* m = b->areas[0]->vm_file->mapping;
    down_write(&m->i_mmap_rwsem);
    for (int i = 0; i < b->count; i++) file_unlink_locked(b->areas[i], m);
    up_write(&m->i_mmap_rwsem);
    b->count = 0;
}

void file_unlink_batch_add(file_unlink_batch* b, vm_area_struct* a) {
    if (!a->vm_file) return;
    // A batch holds at most 8 areas of one file, because the flush takes just the first area's
    // mapping lock. With 8 areas collected, a ninth flushes them and becomes the first of a new
    // batch.
    if (b->count && (a->vm_file != b->areas[0]->vm_file || b->count == 8)) file_unlink_batch_flush(b);
    b->areas[b->count++] = a;
}
