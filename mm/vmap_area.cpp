// The vmalloc space's area allocator: which ranges of kernel virtual space
// are free, which are in use, and which were freed but may still sit in
// the TLB (lazy areas), with the purge that flushes the last kind once per
// batch and gives them back.
//
// Free ranges live in an address-ordered red-black tree whose every node
// also holds the largest free size of its subtree: the lowest fitting range
// is found by one descent, however fragmented the space.
#include <asm/mmu.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/notifier.h>
#include <orvex/pgtable.h>
#include <orvex/shrinker.h>
#include <orvex/slab.h>

#include "mm_internal.h"
#include "vmap_area.h"

unsigned long vmalloc_area_start;
unsigned long vmalloc_area_end;

// Serialises purges, which may sleep: never taken in atomic context.
DEFINE_MUTEX(purge_mutex);
DEFINE_SPINLOCK(free_area_lock);
vmap_area_tree free_area_tree;
vmap_node_state vmap_nodes[nr_vmap_nodes];
kmem_cache* vmap_area_cachep;
work_item drain_vmap_work;
shrinker* vmap_node_shrinker;
BLOCKING_NOTIFIER_HEAD(vmap_notifier_chain);
vm_struct* vmlist;  // early registrations, sorted by address

namespace {

constexpr gfp_t GFP_RECLAIM_MASK = 0xbece0u;

bool vmap_initialized;
atomic_long_t lazy_pages;
// The spare record of the processor, for the left part of a split.
vmap_area* preload_slot;

inline vmap_area* va_of(rb_tree_node* n) { return rb_entry(n, vmap_area, rb_node); }
inline unsigned long va_size(const vmap_area* va) { return va->va_end - va->va_start; }
inline unsigned long subtree_max(rb_tree_node* n) { return n ? va_of(n)->subtree_max_size : 0; }

void overlap_warn(const vmap_area* va, const vmap_area* cur) {
    pr_warn("vmalloc bug: 0x%lx-0x%lx overlaps with 0x%lx-0x%lx\n", va->va_start, va->va_end, cur->va_start,
            cur->va_end);
}

// --- Trees ordered by address --------------------------------------------------

// Where va goes in the tree (null, reported, when it overlaps an area).
rb_tree_node** area_link(vmap_area_tree* t, const vmap_area* va, rb_tree_node** parent) {
    rb_tree_node** link = &t->root.rb_node;
    *parent = nullptr;
    while (*link) {
        vmap_area* cur = va_of(*link);
        *parent = *link;
        if (va->va_end <= cur->va_start) {
            link = &(*link)->rb_left;
        } else if (va->va_start >= cur->va_end) {
            link = &(*link)->rb_right;
        } else {
            overlap_warn(va, cur);
            return nullptr;
        }
    }
    return link;
}

// The list entry the area at link goes in front of: its in-order successor.
list_head* area_link_next(vmap_area_tree* t, rb_tree_node* parent, rb_tree_node** link) {
    if (!parent) return &t->head;
    list_head* p = &va_of(parent)->list;
    return link == &parent->rb_left ? p : p->next;
}

bool area_insert(vmap_area_tree* t, vmap_area* va) {
    rb_tree_node* parent;
    rb_tree_node** link = area_link(t, va, &parent);
    if (!link) return false;
    list_add_tail(&va->list, area_link_next(t, parent, link));
    rb_link_node(&va->rb_node, parent, link);
    rb_insert_color(&va->rb_node, &t->root);
    return true;
}

void area_erase(vmap_area_tree* t, vmap_area* va) {
    rb_erase(&va->rb_node, &t->root);
    RB_CLEAR_NODE(&va->rb_node);
    list_del_init(&va->list);
}

vmap_area* area_containing(vmap_area_tree* t, unsigned long addr) {
    rb_tree_node* n = t->root.rb_node;
    while (n) {
        vmap_area* va = va_of(n);
        if (addr < va->va_start) n = n->rb_left;
        else if (addr >= va->va_end) n = n->rb_right;
        else return va;
    }
    return nullptr;
}

// --- The free tree: each node keeps the largest free size of its subtree -------

unsigned long compute_subtree_max(vmap_area* va) {
    return max(va_size(va), max(subtree_max(va->rb_node.rb_left), subtree_max(va->rb_node.rb_right)));
}

// Recomputes from n up; stops where a value does not change, since the
// ancestors' values depend on it alone.
void augment_propagate(rb_tree_node* n, rb_tree_node* stop) {
    while (n != stop) {
        vmap_area* va = va_of(n);
        unsigned long m = compute_subtree_max(va);
        if (va->subtree_max_size == m) break;
        va->subtree_max_size = m;
        n = rb_parent(n);
    }
}
void augment_copy(rb_tree_node* o, rb_tree_node* n) { va_of(n)->subtree_max_size = va_of(o)->subtree_max_size; }
void augment_rotate(rb_tree_node* o, rb_tree_node* n) {
    va_of(n)->subtree_max_size = va_of(o)->subtree_max_size;
    va_of(o)->subtree_max_size = compute_subtree_max(va_of(o));
}
constexpr rb_augment_callbacks free_augment = {augment_propagate, augment_copy, augment_rotate};

void free_link(vmap_area_tree* t, vmap_area* va, rb_tree_node* parent, rb_tree_node** link) {
    list_add_tail(&va->list, area_link_next(t, parent, link));
    rb_link_node(&va->rb_node, parent, link);
    va->subtree_max_size = va_size(va);
    if (parent) augment_propagate(parent, nullptr);
    __rb_insert_augmented(&va->rb_node, &t->root, augment_rotate);
}

bool free_insert(vmap_area_tree* t, vmap_area* va) {
    rb_tree_node* parent;
    rb_tree_node** link = area_link(t, va, &parent);
    if (!link) return false;
    free_link(t, va, parent, link);
    return true;
}

void free_erase(vmap_area_tree* t, vmap_area* va) {
    rb_erase_augmented(&va->rb_node, &t->root, &free_augment);
    RB_CLEAR_NODE(&va->rb_node);
    list_del_init(&va->list);
}

// A free area changed size in place.
inline void free_resized(vmap_area* va) { augment_propagate(&va->rb_node, nullptr); }

// Where size bytes at the alignment go in va above the lower bound lo.
bool area_fits(const vmap_area* va, unsigned long lo, unsigned long size, unsigned long align,
               unsigned long* addr) {
    unsigned long base = max(va->va_start, lo);
    unsigned long c = ALIGN(base, align);
    // An alignment that wraps past the top lands below the base.
    if (c < base || c + size < c || c + size > va->va_end) return false;
    *addr = c;
    return true;
}

vmap_area* record_alloc(gfp_t gfp) { return (vmap_area*)kmem_cache_alloc_noprof(vmap_area_cachep, gfp); }
void record_free(vmap_area* va) { kmem_cache_free(vmap_area_cachep, va); }

// The spare record, taken before the free-tree lock so that the split
// under it does not have to allocate.
void preload_spare(gfp_t gfp) {
    if (READ_ONCE(preload_slot)) return;
    vmap_area* spare = record_alloc(gfp);
    if (!spare) return;
    vmap_area* none = nullptr;
    if (!__atomic_compare_exchange_n(&preload_slot, &none, spare, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
        record_free(spare);
}

// Cuts [addr, addr + size) out of the free area fa.
int free_clip(vmap_area_tree* t, vmap_area* fa, unsigned long addr, unsigned long size) {
    unsigned long end = addr + size;
    if (fa->va_start == addr && fa->va_end == end) {
        free_erase(t, fa);
        record_free(fa);
    } else if (fa->va_start == addr) {
        fa->va_start = end;
        free_resized(fa);
    } else if (fa->va_end == end) {
        fa->va_end = addr;
        free_resized(fa);
    } else {
        vmap_area* left = __atomic_exchange_n(&preload_slot, nullptr, __ATOMIC_ACQ_REL);
        if (!left) left = record_alloc(GFP_NOWAIT);
        if (!left) return -ENOMEM;
        left->va_start = fa->va_start;
        left->va_end = addr;
        left->flags = 0;
        fa->va_start = end;
        free_resized(fa);
        free_insert(t, left);
    }
    return 0;
}

}  // namespace

void vmap_area_tree_init(vmap_area_tree* t) {
    t->root = RB_ROOT;
    INIT_LIST_HEAD(&t->head);
}

// Descends to the lowest area that can hold the search length: left while
// the left subtree can and lies above the lower bound, then the node, then
// right; a dead end climbs to the first ancestor that fits, or whose right
// subtree can, raising the lower bound past that ancestor so that it is
// not entered twice.
vmap_area* free_tree_find_lowest(vmap_area_tree* t, unsigned long size, unsigned long align,
                                 unsigned long vstart, unsigned long vend) {
    // An aligned request is sure to fit any area of this length.
    unsigned long length = (align > PAGE_SIZE && vend - vstart != size) ? size + align - 1 : size;
    unsigned long lo = vstart, addr;
    rb_tree_node* node = t->root.rb_node;
    while (node) {
        vmap_area* va = va_of(node);
        if (node->rb_left && subtree_max(node->rb_left) >= length && lo < va->va_start) {
            node = node->rb_left;
            continue;
        }
        if (area_fits(va, lo, size, align, &addr)) return va;
        if (node->rb_right && subtree_max(node->rb_right) >= length) {
            node = node->rb_right;
            continue;
        }
        for (;;) {
            node = rb_parent(node);
            if (!node) return nullptr;
            va = va_of(node);
            if (area_fits(va, lo, size, align, &addr)) return va;
            if (node->rb_right && subtree_max(node->rb_right) >= length && lo <= va->va_start) {
                lo = va->va_start + 1;
                node = node->rb_right;
                break;
            }
        }
    }
    return nullptr;
}

int free_tree_alloc(vmap_area_tree* t, unsigned long size, unsigned long align, unsigned long vstart,
                    unsigned long vend, unsigned long* addr) {
    vmap_area* fa = free_tree_find_lowest(t, size, align, vstart, vend);
    if (!fa) return -ENOENT;
    unsigned long c;
    if (!area_fits(fa, vstart, size, align, &c)) return -ENOENT;
    if (c + size > vend) return -ERANGE;
    int err = free_clip(t, fa, c, size);
    if (!err) *addr = c;
    return err;
}

vmap_area* free_tree_merge(vmap_area_tree* t, vmap_area* va) {
    rb_tree_node* parent;
    rb_tree_node** link = area_link(t, va, &parent);
    if (!link) {
        record_free(va);
        return nullptr;
    }
    list_head* next_pos = area_link_next(t, parent, link);
    list_head* prev_pos = next_pos->prev;
    vmap_area* next = next_pos != &t->head ? list_entry(next_pos, vmap_area, list) : nullptr;
    vmap_area* prev = prev_pos != &t->head ? list_entry(prev_pos, vmap_area, list) : nullptr;
    bool join_next = next && next->va_start == va->va_end;
    bool join_prev = prev && prev->va_end == va->va_start;
    if (join_next && join_prev) {
        // The preceding area takes the range and the following one.
        prev->va_end = next->va_end;
        free_resized(prev);
        free_erase(t, next);
        record_free(next);
        record_free(va);
        return prev;
    }
    if (join_next) {
        next->va_start = va->va_start;
        free_resized(next);
        record_free(va);
        return next;
    }
    if (join_prev) {
        prev->va_end = va->va_end;
        free_resized(prev);
        record_free(va);
        return prev;
    }
    free_link(t, va, parent, link);
    return va;
}

// --- Nodes and their size pools ------------------------------------------------

namespace {

inline vmap_node_state* addr_to_node(unsigned long addr) {
    return &vmap_nodes[(addr / vmap_zone_size) % nr_vmap_nodes];
}

// The node an area's flags name, or none.
inline vmap_node_state* va_flags_node(const vmap_area* va) {
    unsigned long id = va->flags >> VMAP_NODE_SHIFT;
    return (id && id <= nr_vmap_nodes) ? &vmap_nodes[id - 1] : nullptr;
}

inline vmap_node_state* va_node(const vmap_area* va) {
    vmap_node_state* vn = va_flags_node(va);
    return vn ? vn : addr_to_node(va->va_start);
}

void merge_to_free_space(vmap_area* va) {
    spinlock_irqsave_guard g(&free_area_lock);
    free_tree_merge(&free_area_tree, va);
}

void pool_put(vmap_node_state* vn, vmap_area* va) {
    vmap_pool* p = &vn->pool[(va_size(va) >> PAGE_SHIFT) - 1];
    spinlock_irqsave_guard g(&vn->pool_lock);
    list_add(&va->list, &p->head);
    p->len++;
}

// Areas on the node's purge list go to their pools or the free tree.
void purge_vmap_node(vmap_node_state* vn) {
    unsigned long n = 0;
    vmap_area *va, *next;
    list_for_each_entry_safe(va, next, &vn->purge_list, list) {
        list_del_init(&va->list);
        RB_CLEAR_NODE(&va->rb_node);
        unsigned long pages = va_size(va) >> PAGE_SHIFT;
        __atomic_sub_fetch(&lazy_pages.counter, pages, __ATOMIC_SEQ_CST);
        vmap_node_state* home = va_flags_node(va);
        if (home && pages <= MAX_VA_SIZE_PAGES && !home->skip_populate) pool_put(home, va);
        else merge_to_free_space(va);
        n++;
    }
    vn->nr_purged = n;
}

void purge_vmap_node_work(work_item* w) { purge_vmap_node(container_of(w, vmap_node_state, purge_work)); }

void drain_vmap_area(work_item*) {
    mutex_guard g(&purge_mutex);
    vmap_purge_lazy(~0ul, 0, false);
}

}  // namespace

unsigned long vmap_lazy_pages() { return atomic_long_read(&lazy_pages); }

// The first pooled area of exactly size bytes, when it suits the request.
vmap_area* vmap_pool_take(vmap_node_state* vn, unsigned long size, unsigned long align, unsigned long vstart,
                          unsigned long vend) {
    unsigned long pages = size >> PAGE_SHIFT;
    if (!pages || pages > MAX_VA_SIZE_PAGES) return nullptr;
    vmap_pool* p = &vn->pool[pages - 1];
    spinlock_irqsave_guard g(&vn->pool_lock);
    vmap_area* va = list_first_entry_or_null(&p->head, vmap_area, list);
    if (!va || !IS_ALIGNED(va->va_start, align) || va->va_start < vstart || va->va_end > vend) return nullptr;
    list_del_init(&va->list);
    p->len--;
    return va;
}

// Each pool gives all (full) or a quarter of its areas, the longest
// pooled first, back to the free tree.
void vmap_pool_decay(vmap_node_state* vn, bool full) {
    for (vmap_pool& p : vn->pool) {
        LIST_HEAD(taken);
        unsigned long len;
        {
            spinlock_irqsave_guard g(&vn->pool_lock);
            if (list_empty(&p.head)) continue;
            list_splice_init(&p.head, &taken);
            len = p.len;
            p.len = 0;
        }
        unsigned long n = full ? len : len / 4;
        for (unsigned long i = 0; i < n && !list_empty(&taken); i++) {
            vmap_area* va = list_last_entry(&taken, vmap_area, list);
            list_del_init(&va->list);
            merge_to_free_space(va);
        }
        spinlock_irqsave_guard g(&vn->pool_lock);
        list_splice_tail_init(&taken, &p.head);
        p.len += len - n;
    }
}

unsigned vmap_node_shrink_count(shrinker*, shrink_control*) {
    unsigned long n = 0;
    for (vmap_node_state& vn : vmap_nodes)
        for (vmap_pool& p : vn.pool) n += READ_ONCE(p.len);
    return n ? (unsigned)n : SHRINK_EMPTY;
}

unsigned vmap_node_shrink_scan(shrinker*, shrink_control*) {
    mutex_guard g(&purge_mutex);
    for (vmap_node_state& vn : vmap_nodes) vmap_pool_decay(&vn, true);
    return SHRINK_STOP;
}

// --- Allocation, lazy free and purge -------------------------------------------

int vmap_notifier_register(notifier_entry* nb) { return blocking_notifier_chain_register(&vmap_notifier_chain, nb); }
int vmap_notifier_unregister(notifier_entry* nb) {
    return blocking_notifier_chain_unregister(&vmap_notifier_chain, nb);
}

vmap_area* alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart,
                           unsigned long vend, int, gfp_t gfp_mask, unsigned long va_flags,
                           vm_struct* vm) {
    if (!size || (size & ~PAGE_MASK) || !align || (align & (align - 1))) return (vmap_area*)ERR_PTR(-EINVAL);
    if (!vmap_initialized) return (vmap_area*)ERR_PTR(-EBUSY);
    gfp_t gfp = gfp_mask & GFP_RECLAIM_MASK;
    unsigned long addr = 0;
    vmap_area* va = nullptr;
    // The pools serve the whole vmalloc area, and only when there are
    // nodes to spread it over.
    if (nr_vmap_nodes > 1 && vstart == vmalloc_area_start && vend == vmalloc_area_end) {
        vmap_node_state* vn = &vmap_nodes[0];
        va = vmap_pool_take(vn, size, align, vstart, vend);
        if (va) {
            addr = va->va_start;
            va_flags |= (unsigned long)(vn - vmap_nodes + 1) << VMAP_NODE_SHIFT;
        }
    }
    if (!va) {
        va = record_alloc(gfp);
        if (!va) return (vmap_area*)ERR_PTR(-ENOMEM);
        bool purged = false;
        for (;;) {
            preload_spare(gfp);
            int err;
            {
                spinlock_irqsave_guard g(&free_area_lock);
                err = free_tree_alloc(&free_area_tree, size, align, vstart, vend, &addr);
            }
            if (!err) break;
            if (!(gfp_mask & __GFP_DIRECT_RECLAIM)) {
                record_free(va);
                return (vmap_area*)ERR_PTR(-EBUSY);
            }
            if (!purged) {
                purged = true;
                mutex_guard g(&purge_mutex);
                vmap_purge_fragmented_blocks();
                vmap_purge_lazy(~0ul, 0, true);
                continue;
            }
            // The space is exhausted: whoever holds areas they can spare
            // gives them back, and the search runs again after a new purge.
            unsigned long freed = 0;
            blocking_notifier_call_chain(&vmap_notifier_chain, 0, &freed);
            if (freed) {
                purged = false;
                continue;
            }
            // The printk limit shared by the kernel's warnings, so that the
            // printk_ratelimit sysctls govern this one too.
            if (!(gfp_mask & __GFP_NOWARN) && __printk_ratelimit(__func__))
                pr_warn("vmalloc_node_range for size %lu failed: Address range restricted to %#lx - %#lx\n",
                        size, vstart, vend);
            record_free(va);
            return (vmap_area*)ERR_PTR(-EBUSY);
        }
    }
    va->va_start = addr;
    va->va_end = addr + size;
    va->flags = va_flags;
    va->vm = vm;
    if (vm) {
        vm->addr = (void*)addr;
        vm->size = size;
    }
    INIT_LIST_HEAD(&va->list);
    vmap_node_state* vn = addr_to_node(addr);
    {
        spinlock_irqsave_guard g(&vn->busy_lock);
        area_insert(&vn->busy, va);
    }
    BUG_ON(!IS_ALIGNED(va->va_start, align) || va->va_start < vstart || va->va_end > vend);
    return va;
}

void vmap_area_free_lazy(vmap_area* va) {
    if (WARN_ON_ONCE(!list_empty(&va->list))) return;
    unsigned long now = __atomic_add_fetch(&lazy_pages.counter, va_size(va) >> PAGE_SHIFT, __ATOMIC_SEQ_CST);
    va->vm = nullptr;
    vmap_node_state* vn = va_node(va);
    {
        spinlock_irqsave_guard g(&vn->lazy_lock);
        area_insert(&vn->lazy, va);
    }
    // Before the work queues exist the next allocation failure purges.
    if (now > LAZY_MAX_PAGES && system_wq) schedule_work(&drain_vmap_work);
}

bool vmap_purge_lazy(unsigned long start, unsigned long end, bool full_pool_decay) {
    unsigned int marked = 0;
    for (vmap_node_state& vn : vmap_nodes) {
        if (full_pool_decay) vmap_pool_decay(&vn, true);
        spinlock_irqsave_guard g(&vn.lazy_lock);
        if (list_empty(&vn.lazy.head)) continue;
        start = min(start, list_first_entry(&vn.lazy.head, vmap_area, list)->va_start);
        end = max(end, list_last_entry(&vn.lazy.head, vmap_area, list)->va_end);
        list_splice_tail_init(&vn.lazy.head, &vn.purge_list);
        vn.lazy.root = RB_ROOT;
        // A full decay also keeps this batch out of the pools.
        vn.skip_populate = full_pool_decay;
        marked++;
    }
    if (!marked) return false;
    kernel_tlb_range_flush(start, end);
    bool queued = false;
    for (vmap_node_state& vn : vmap_nodes) {
        if (list_empty(&vn.purge_list)) continue;
        if (marked > 1 && system_wq) queued |= queue_work(system_wq, &vn.purge_work);
        else purge_vmap_node(&vn);
    }
    if (queued)
        for (vmap_node_state& vn : vmap_nodes) flush_work(&vn.purge_work);
    return true;
}

vm_struct* vmalloc_area_lookup(const void* addr) {
    unsigned long a = (unsigned long)addr;
    vmap_node_state* vn = addr_to_node(a);
    spinlock_irqsave_guard g(&vn->busy_lock);
    vmap_area* va = area_containing(&vn->busy, a);
    return va ? va->vm : nullptr;
}

vmap_area* vmap_area_unlink(unsigned long addr) {
    vmap_node_state* vn = addr_to_node(addr);
    spinlock_irqsave_guard g(&vn->busy_lock);
    vmap_area* va = area_containing(&vn->busy, addr);
    if (!va || va->va_start != addr) return nullptr;
    area_erase(&vn->busy, va);
    return va;
}

void vmap_area_busy_relink(vmap_area* va) {
    vmap_node_state* vn = addr_to_node(va->va_start);
    spinlock_irqsave_guard g(&vn->busy_lock);
    area_insert(&vn->busy, va);
}

// --- Start-up ------------------------------------------------------------------

void vm_area_add_early(vm_struct* vm) {
    vm_struct** p = &vmlist;
    for (; *p; p = &(*p)->next) {
        vm_struct* t = *p;
        if ((unsigned long)t->addr >= (unsigned long)vm->addr) {
            BUG_ON((unsigned long)t->addr < (unsigned long)vm->addr + vm->size);
            break;
        }
        BUG_ON((unsigned long)t->addr + t->size > (unsigned long)vm->addr);
    }
    vm->next = *p;
    *p = vm;
}

// Where the vmalloc area begins: 16 MiB above the directly mapped memory,
// on a 16 MiB boundary.  Known before vmalloc_init records it.
static unsigned long vmalloc_area_base() { return (linear_map_end + (16ul << 20)) & ~((16ul << 20) - 1); }

void vm_area_register_early(vm_struct* vm, size_t align) {
    unsigned long addr = ALIGN(vmalloc_area_base(), align);
    for (vm_struct* t = vmlist; t; t = t->next) {
        if ((unsigned long)t->addr - addr >= vm->size) break;
        addr = ALIGN((unsigned long)t->addr + t->size, align);
    }
    vm->addr = (void*)addr;
    vm_area_add_early(vm);
}

namespace {

// A free area [start, end) of the initial space.
void free_space_add(unsigned long start, unsigned long end) {
    vmap_area* f = record_alloc(GFP_NOWAIT | __GFP_ZERO);
    if (WARN_ON_ONCE(!f)) return;
    f->va_start = start;
    f->va_end = end;
    free_insert(&free_area_tree, f);
}

}  // namespace

__init void vmalloc_init() {
    vmalloc_area_start = vmalloc_area_base();
    vmalloc_area_end = ioremap_bot;
    vmap_area_cachep = kmem_cache_create("vmap_area", sizeof(vmap_area), 4, SLAB_PANIC, nullptr);
    vmap_area_tree_init(&free_area_tree);
    INIT_WORK(&drain_vmap_work, drain_vmap_area);
    vfree_deferred_init();
    for (vmap_node_state& vn : vmap_nodes) {
        spin_lock_init(&vn.busy_lock);
        spin_lock_init(&vn.lazy_lock);
        spin_lock_init(&vn.pool_lock);
        vmap_area_tree_init(&vn.busy);
        vmap_area_tree_init(&vn.lazy);
        for (vmap_pool& p : vn.pool) {
            INIT_LIST_HEAD(&p.head);
            p.len = 0;
        }
        INIT_LIST_HEAD(&vn.purge_list);
        INIT_WORK(&vn.purge_work, purge_vmap_node_work);
    }
    for (vm_struct* vm = vmlist; vm; vm = vm->next) {
        vmap_area* va = record_alloc(GFP_NOWAIT | __GFP_ZERO);
        if (WARN_ON_ONCE(!va)) continue;
        va->va_start = (unsigned long)vm->addr;
        va->va_end = va->va_start + vm->size;
        va->vm = vm;
        area_insert(&addr_to_node(va->va_start)->busy, va);
    }
    // The gaps between the early areas, from address 1 to the top.
    unsigned long prev_end = 1;
    for (vm_struct* vm = vmlist; vm; vm = vm->next) {
        unsigned long start = (unsigned long)vm->addr;
        if (start > prev_end) free_space_add(prev_end, start);
        prev_end = start + vm->size;
    }
    free_space_add(prev_end, 0xfffffffful);
    vmap_initialized = true;
    vmap_node_shrinker = shrinker_alloc(0, "vmap-node");
    if (!vmap_node_shrinker) {
        pr_err("Failed to allocate vmap-node shrinker!\n");
        return;
    }
    vmap_node_shrinker->count_objects = vmap_node_shrink_count;
    vmap_node_shrinker->scan_objects = vmap_node_shrink_scan;
    shrinker_register(vmap_node_shrinker);
}
