// The vmap area allocator: the augmented free tree against a brute-force
// model of the free space, the lazy areas and their purge, the size pools
// with their decay and the "vmap-node" shrinker.
//
// The cases on the global space use windows in the user half of the
// address space: the free space covers it, and nothing else asks for
// ranges there, so each window is the case's alone.
#include <orvex/err.h>
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/jiffies.h>
#include <orvex/kstrtox.h>
#include <orvex/kthread.h>
#include <orvex/timer.h>
#include <orvex/ktest.h>
#include <orvex/mm_types.h>
#include <orvex/irqflags.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/shrinker.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

#include "../fs/sysfs/sysfs_ktest.h"
#include "vmap_area.h"

namespace {

struct span {
    unsigned long s, e;
};

// Pseudo-random numbers from a fixed seed, so that a failing step repeats.
struct xorshift {
    u32 x;
    u32 next() {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    }
    u32 below(u32 n) { return next() % n; }
};

// The free space as a sorted array of disjoint, merged spans.
struct free_model {
    static constexpr unsigned MAX = 2048;
    span r[MAX];
    unsigned n;

    void init(unsigned long s, unsigned long e) {
        r[0] = {s, e};
        n = 1;
    }
    // [s, e) lies inside one span.
    bool take(unsigned long s, unsigned long e) {
        for (unsigned i = 0; i < n; i++) {
            if (s < r[i].s || e > r[i].e) continue;
            span old = r[i];
            if (old.s == s && old.e == e) {
                memmove(&r[i], &r[i + 1], (n - i - 1) * sizeof(span));
                n--;
            } else if (old.s == s) {
                r[i].s = e;
            } else if (old.e == e) {
                r[i].e = s;
            } else {
                if (n == MAX) return false;
                memmove(&r[i + 1], &r[i], (n - i) * sizeof(span));
                n++;
                r[i] = {old.s, s};
                r[i + 1] = {e, old.e};
            }
            return true;
        }
        return false;
    }
    bool give(unsigned long s, unsigned long e) {
        unsigned i = 0;
        while (i < n && r[i].s < s) i++;
        if ((i < n && r[i].s < e) || (i > 0 && r[i - 1].e > s)) return false;  // overlap
        bool prev = i > 0 && r[i - 1].e == s, next = i < n && r[i].s == e;
        if (prev && next) {
            r[i - 1].e = r[i].e;
            memmove(&r[i], &r[i + 1], (n - i - 1) * sizeof(span));
            n--;
        } else if (prev) {
            r[i - 1].e = e;
        } else if (next) {
            r[i].s = s;
        } else {
            if (n == MAX) return false;
            memmove(&r[i + 1], &r[i], (n - i) * sizeof(span));
            n++;
            r[i] = {s, e};
        }
        return true;
    }
};

// The place of size bytes at the alignment in span f above lo, by the
// allocator's rule: the lowest aligned address at or above both.
bool span_fit(const span& f, unsigned long lo, unsigned long size, unsigned long align, unsigned long* c) {
    unsigned long base = f.s > lo ? f.s : lo;
    unsigned long a = (base + align - 1) & ~(align - 1);
    if (a < base || a + size < a || a + size > f.e) return false;
    *c = a;
    return true;
}

// What the model expects of a request: the lowest exact fit, and the
// lowest span whose part above vstart holds the search length (which
// fits whatever its alignment).  Without a fit the address is ~0.
struct expectation {
    unsigned long exact, sure;
};

expectation model_expect(const free_model& m, unsigned long size, unsigned long align, unsigned long vstart,
                         unsigned long vend) {
    unsigned long length = (align > PAGE_SIZE && vend - vstart != size) ? size + align - 1 : size;
    expectation x = {~0ul, ~0ul};
    for (unsigned i = 0; i < m.n; i++) {
        unsigned long c;
        if (x.exact == ~0ul && span_fit(m.r[i], vstart, size, align, &c)) x.exact = c;
        unsigned long base = m.r[i].s > vstart ? m.r[i].s : vstart;
        if (x.sure == ~0ul && m.r[i].e > base && m.r[i].e - base >= length && span_fit(m.r[i], vstart, size, align, &c))
            x.sure = c;
    }
    return x;
}

bool model_holds(const free_model& m, unsigned long s, unsigned long e) {
    for (unsigned i = 0; i < m.n; i++)
        if (m.r[i].s <= s && e <= m.r[i].e) return true;
    return false;
}

// Red-black shape, parent links and every node's largest free size below;
// the black height, or -1.
int check_subtree(rb_tree_node* n, rb_tree_node* parent, const char** why) {
    if (!n) return 1;
    vmap_area* va = rb_entry(n, vmap_area, rb_node);
    if (rb_parent(n) != parent) return *why = "parent link", -1;
    if (rb_is_red(n) && ((n->rb_left && rb_is_red(n->rb_left)) || (n->rb_right && rb_is_red(n->rb_right))))
        return *why = "red node with a red child", -1;
    int l = check_subtree(n->rb_left, n, why);
    int r = check_subtree(n->rb_right, n, why);
    if (l < 0 || r < 0) return -1;
    if (l != r) return *why = "black heights differ", -1;
    unsigned long m = va->va_end - va->va_start;
    if (n->rb_left) m = max(m, rb_entry(n->rb_left, vmap_area, rb_node)->subtree_max_size);
    if (n->rb_right) m = max(m, rb_entry(n->rb_right, vmap_area, rb_node)->subtree_max_size);
    if (va->subtree_max_size != m) return *why = "largest free size of a subtree", -1;
    return l + rb_is_black(n);
}

// The tree, its list and the model hold the same spans, in order.
bool tree_matches(vmap_area_tree* t, const free_model& m, unsigned step) {
    const char* why = nullptr;
    if (check_subtree(t->root.rb_node, nullptr, &why) < 0) {
        ktest_diag("step %u: %s", step, why);
        return false;
    }
    rb_tree_node* n = rb_first(&t->root);
    unsigned i = 0;
    vmap_area* va;
    list_for_each_entry(va, &t->head, list) {
        if (n != &va->rb_node || i >= m.n || va->va_start != m.r[i].s || va->va_end != m.r[i].e) {
            ktest_diag("step %u: free area %u is 0x%lx-0x%lx, the model's 0x%lx-0x%lx", step, i, va->va_start,
                       va->va_end, i < m.n ? m.r[i].s : 0ul, i < m.n ? m.r[i].e : 0ul);
            return false;
        }
        n = rb_next(n);
        i++;
    }
    if (n || i != m.n) {
        ktest_diag("step %u: %u free areas listed, %u in the model", step, i, m.n);
        return false;
    }
    return true;
}

vmap_area* new_record(unsigned long s, unsigned long e) {
    vmap_area* va = (vmap_area*)kmem_cache_alloc_noprof(vmap_area_cachep, GFP_KERNEL | __GFP_ZERO);
    if (va) {
        va->va_start = s;
        va->va_end = e;
    }
    return va;
}

void tree_empty(vmap_area_tree* t) {
    vmap_area *va, *next;
    list_for_each_entry_safe(va, next, &t->head, list) kmem_cache_free(vmap_area_cachep, va);
    vmap_area_tree_init(t);
}

// A private free tree made of the given spans, with the model beside it.
bool tree_of(vmap_area_tree* t, free_model* m, const span* spans, unsigned n) {
    vmap_area_tree_init(t);
    m->n = 0;
    for (unsigned i = 0; i < n; i++) {
        vmap_area* va = new_record(spans[i].s, spans[i].e);
        if (!va || !free_tree_merge(t, va) || !m->give(spans[i].s, spans[i].e)) return false;
    }
    return true;
}

free_model tree_model;
span tree_live[1024];

}  // namespace

// Seeded allocations and frees of 1-64 pages with alignments up to 1 MiB,
// over the whole tree, sub-ranges, ranges starting below it or inside a
// page, and ranges exactly the request's size.  A request must get the
// model's lowest fit whenever that fit also holds the search length (then
// no shape of tree may answer otherwise); a lower fit that only its
// alignment lets in may be taken or passed over, but nothing above the
// lowest sure fit.  The tree's shape and largest sizes are checked after
// every step.
KTEST(vmap_free_tree, lowest_fit_matches_a_brute_force_model) {
    constexpr unsigned long BASE = 0x10000000, SIZE = 64ul << 20, TOP = BASE + SIZE;
    static const unsigned long aligns[] = {PAGE_SIZE, PAGE_SIZE, PAGE_SIZE, PAGE_SIZE, PAGE_SIZE, PAGE_SIZE,
                                           8192,      16384,     65536,     65536,     1ul << 20};
    free_model& m = tree_model;
    vmap_area_tree t;
    span whole = {BASE, TOP};
    KT_ASSERT(tree_of(&t, &m, &whole, 1));
    xorshift rng{0x5eed0105};
    unsigned nlive = 0, sure = 0, lucky = 0, passed = 0, misses = 0, step;
    bool ok = true;
    for (step = 0; step < 4000 && ok; step++) {
        if (nlive == 0 || (nlive < 1024 && rng.below(100) < 60)) {
            unsigned long pages = 1 + (rng.below(8) ? rng.below(8) : rng.below(64));
            unsigned long size = pages * PAGE_SIZE, align = aligns[rng.below(ARRAY_SIZE(aligns))];
            unsigned long vstart = BASE, vend = TOP;
            unsigned kind = rng.below(20);
            if (kind < 7) {  // a window
                vstart = BASE + rng.below(SIZE / PAGE_SIZE) * PAGE_SIZE + (rng.below(8) ? 0 : 0x123);
                vend = vstart + (1 + rng.below(2048)) * PAGE_SIZE;
            } else if (kind < 9) {  // exactly the request's size
                vstart = BASE + rng.below(SIZE / PAGE_SIZE) * PAGE_SIZE;
                vend = vstart + size;
            } else if (kind < 11) {  // from below the tree
                vstart = BASE - 16 * PAGE_SIZE;
                vend = BASE + rng.below(SIZE / PAGE_SIZE) * PAGE_SIZE;
            }
            expectation x = model_expect(m, size, align, vstart, vend);
            unsigned long addr = 0;
            int err = free_tree_alloc(&t, size, align, vstart, vend, &addr);
            if (x.exact == x.sure) {
                // One answer: the lowest fit, in the range or not.
                int want = x.exact == ~0ul ? -ENOENT : x.exact + size > vend ? -ERANGE : 0;
                ok = err == want && (err || addr == x.exact);
                sure++;
            } else if (!err) {
                ok = addr >= x.exact && addr <= x.sure && IS_ALIGNED(addr, align) && addr >= vstart &&
                     addr + size <= vend && model_holds(m, addr, addr + size);
                lucky += addr < x.sure;
                passed += addr == x.sure;
            } else {
                ok = (err == -ENOENT && x.sure == ~0ul) || (err == -ERANGE && (x.sure == ~0ul || x.sure + size > vend));
                misses++;
            }
            if (!ok) {
                ktest_diag("step %u: %lu bytes at %lu in 0x%lx-0x%lx: %d at 0x%lx, the model's lowest fit 0x%lx, "
                           "sure fit 0x%lx", step, size, align, vstart, vend, err, addr, x.exact, x.sure);
                break;
            }
            if (!err) {
                ok = m.take(addr, addr + size);
                tree_live[nlive++] = {addr, addr + size};
            }
        } else {
            unsigned i = rng.below(nlive);
            span a = tree_live[i];
            tree_live[i] = tree_live[--nlive];
            vmap_area* va = new_record(a.s, a.e);
            ok = va && free_tree_merge(&t, va) && m.give(a.s, a.e);
        }
        ok = ok && tree_matches(&t, m, step);
    }
    KT_CHECK(ok);
    KT_CHECK_EQ(step, 4000u);
    // Every request whose lowest fit holds the search length, and some
    // fits only alignment allows, were met.
    KT_CHECK(sure > 1000);
    KT_CHECK(lucky > 0);
    ktest_diag("vmap free tree: %u requests with one answer, %u taken below the sure fit, %u at it, %u refused; "
               "%u free areas at the end", sure, lucky, passed, misses, m.n);
    while (nlive) {
        span a = tree_live[--nlive];
        vmap_area* va = new_record(a.s, a.e);
        KT_ASSERT(va && free_tree_merge(&t, va) && m.give(a.s, a.e));
    }
    // Everything given back: one free area again.
    KT_CHECK(tree_matches(&t, m, step));
    KT_CHECK_EQ(m.n, 1u);
    tree_empty(&t);
}

// A fragmented range with a single place to go: the areas below the lower
// bound, or cut by it, have the largest free sizes of the tree; 300
// one-page holes follow; one area of 24 pages lies at the end.  The
// descent enters the big areas, finds them cut, climbs back past them and
// lands on the one fit, for plain and for aligned requests.
KTEST(vmap_free_tree, the_one_fit_of_a_fragmented_range_is_found) {
    constexpr unsigned long B = 0x20000000, P = PAGE_SIZE;
    static span spans[304];
    unsigned n = 0;
    spans[n++] = {B - 4096 * P, B - 1024 * P};  // below the range
    spans[n++] = {B, B + 64 * P};               // cut by the range's start
    for (unsigned k = 0; k < 300; k++) spans[n++] = {B + (100 + 2 * k) * P, B + (101 + 2 * k) * P};
    spans[n++] = {B + 1024 * P, B + 1048 * P};  // the fit, 64 KiB-aligned
    free_model& m = tree_model;
    vmap_area_tree t;
    KT_ASSERT(tree_of(&t, &m, spans, n));
    KT_ASSERT(tree_matches(&t, m, 0));
    static const struct {
        unsigned long size, align;
    } requests[] = {{8 * P, P}, {2 * P, 65536}, {16 * P, P}};
    for (auto& r : requests) {
        unsigned long vstart = B + 60 * P, vend = B + 2000 * P, addr = 0;
        expectation x = model_expect(m, r.size, r.align, vstart, vend);
        KT_CHECK_EQ(x.exact, B + 1024 * P);
        KT_CHECK_EQ(free_tree_alloc(&t, r.size, r.align, vstart, vend, &addr), 0);
        KT_CHECK_EQ(addr, B + 1024 * P);
        m.take(addr, addr + r.size);
        KT_CHECK(tree_matches(&t, m, 1));
        vmap_area* va = new_record(addr, addr + r.size);
        KT_ASSERT(va && free_tree_merge(&t, va));
        m.give(addr, addr + r.size);
    }
    // 25 pages: nowhere in the range, though the area below holds them.
    unsigned long addr = 0;
    KT_CHECK_EQ(free_tree_alloc(&t, 25 * P, P, B + 60 * P, B + 2000 * P, &addr), -ENOENT);
    // The cut area still serves what fits above the bound.
    KT_CHECK_EQ(free_tree_alloc(&t, 4 * P, P, B + 60 * P, B + 2000 * P, &addr), 0);
    KT_CHECK_EQ(addr, B + 60 * P);
    tree_empty(&t);
}

// An aligned request in a block that starts unaligned takes the first
// boundary inside it and leaves the head free; a subtree too small for
// the request plus its alignment is passed over, unless the range is
// exactly the request's size.
KTEST(vmap_free_tree, aligned_requests_leave_the_unaligned_head_free) {
    constexpr unsigned long B = 0x30000000, P = PAGE_SIZE;
    span block = {B + 5 * P, B + 256 * P};
    free_model& m = tree_model;
    vmap_area_tree t;
    KT_ASSERT(tree_of(&t, &m, &block, 1));
    unsigned long addr = 0;
    KT_CHECK_EQ(free_tree_alloc(&t, P, 65536, B, B + 256 * P, &addr), 0);
    KT_CHECK_EQ(addr, B + 65536);
    m.take(addr, addr + P);
    KT_CHECK(tree_matches(&t, m, 0));
    KT_CHECK_EQ(m.r[0].s, B + 5 * P);  // the head
    KT_CHECK_EQ(m.r[0].e, B + 65536);
    // 16 pages at 64 KiB in [B + 128 pages, + 16 pages): the search length
    // is the size, and the block holds it.
    KT_CHECK_EQ(free_tree_alloc(&t, 16 * P, 65536, B + 128 * P, B + 144 * P, &addr), 0);
    KT_CHECK_EQ(addr, B + 128 * P);
    // Past the range's end: the lowest fit is refused, not another.
    KT_CHECK_EQ(free_tree_alloc(&t, 16 * P, P, B, B + 20 * P, &addr), -ERANGE);
    tree_empty(&t);

    // A one-page area at a 64 KiB boundary under a long area (the root):
    // a one-page request at 64 KiB skips the small subtree by the search
    // length (16 pages more than the request) and takes the long area's
    // first boundary; in a range of exactly one page the search length is
    // the size, and the small area is found.
    span pair[] = {{B + 100 * P, B + 200 * P}, {B + 32 * P, B + 33 * P}};
    KT_ASSERT(tree_of(&t, &m, pair, 2));
    KT_CHECK_EQ(free_tree_alloc(&t, P, 65536, B, B + 256 * P, &addr), 0);
    KT_CHECK_EQ(addr, B + 112 * P);
    KT_CHECK_EQ(free_tree_alloc(&t, P, 65536, B + 32 * P, B + 33 * P, &addr), 0);
    KT_CHECK_EQ(addr, B + 32 * P);
    tree_empty(&t);
}

namespace {

// The free area of the global space holding [s, e), or false.
bool global_free(unsigned long s, unsigned long e) {
    spinlock_irqsave_guard g(&free_area_lock);
    rb_tree_node* n = free_area_tree.root.rb_node;
    while (n) {
        vmap_area* va = rb_entry(n, vmap_area, rb_node);
        if (s < va->va_start) n = n->rb_left;
        else if (s >= va->va_end) n = n->rb_right;
        else return e <= va->va_end;
    }
    return false;
}

void purge_all() {
    mutex_guard g(&purge_mutex);
    vmap_purge_lazy(~0ul, 0, true);
}

void free_lazily(vmap_area* va) { vmap_area_free_lazy(vmap_area_unlink(va->va_start)); }

constexpr gfp_t NO_RECLAIM = GFP_NOWAIT | __GFP_NOWARN;

vmap_area* global_live[512];

}  // namespace

// Through alloc_vmap_area: two 8 KiB areas are adjacent, lowest first; a
// lazily freed area is not handed out again before the purge, and is the
// next one's after it; then a seeded sequence in sub-ranges of a window
// against the model, with purges at random points.  Exhaustion: -EBUSY
// and the range message, unless __GFP_NOWARN.
KTEST(vmap_area, allocations_follow_the_model_through_lazy_frees_and_purges) {
    constexpr unsigned long W = 0x40000000, WSIZE = 16ul << 20, P = PAGE_SIZE;
    purge_all();
    KT_ASSERT(global_free(W, W + WSIZE));
    vmap_area* a = alloc_vmap_area(2 * P, P, W, W + WSIZE, -1, GFP_KERNEL, 0, nullptr);
    vmap_area* b = alloc_vmap_area(2 * P, P, W, W + WSIZE, -1, GFP_KERNEL, 0, nullptr);
    KT_ASSERT(!IS_ERR(a) && !IS_ERR(b));
    KT_CHECK_EQ(a->va_start, W);
    KT_CHECK_EQ(b->va_start, W + 2 * P);
    free_lazily(a);
    vmap_area* c = alloc_vmap_area(2 * P, P, W, W + WSIZE, -1, NO_RECLAIM, 0, nullptr);
    KT_ASSERT(!IS_ERR(c));
    KT_CHECK_EQ(c->va_start, W + 4 * P);
    purge_all();
    vmap_area* d = alloc_vmap_area(2 * P, P, W, W + WSIZE, -1, NO_RECLAIM, 0, nullptr);
    KT_ASSERT(!IS_ERR(d));
    KT_CHECK_EQ(d->va_start, W);
    vmap_area* all[] = {b, c, d};
    for (vmap_area* v : all) free_lazily(v);
    purge_all();
    KT_CHECK(ktest_logs_record("vmalloc_node_range for size 16781312 failed: Address range restricted to 0x40000000 - 0x41000000",
                        [&] { KT_CHECK_EQ(PTR_ERR(alloc_vmap_area(WSIZE + P, P, W, W + WSIZE, -1, GFP_KERNEL, 0, nullptr)), -EBUSY); }));
    KT_CHECK(!ktest_logs("vmalloc_node_range for size", [&] {
        KT_CHECK_EQ(PTR_ERR(alloc_vmap_area(WSIZE + P, P, W, W + WSIZE, -1, GFP_KERNEL | __GFP_NOWARN, 0, nullptr)),
                    -EBUSY);
    }));

    free_model& m = tree_model;
    m.init(W, W + WSIZE);
    static span lazy[512];
    unsigned nlive = 0, nlazy = 0, step;
    xorshift rng{0x5eed0106};
    bool ok = true;
    for (step = 0; step < 600 && ok; step++) {
        unsigned r = rng.below(100);
        if (r < 8) {
            purge_all();
            for (unsigned i = 0; i < nlazy && ok; i++) ok = m.give(lazy[i].s, lazy[i].e);
            nlazy = 0;
        } else if (nlive == 0 || (nlive < 512 && r < 60)) {
            unsigned long size = (1 + rng.below(12)) * P;
            unsigned long vstart = W + rng.below(WSIZE / P / 2) * P, vend = vstart + (8 + rng.below(1024)) * P;
            if (vend > W + WSIZE) vend = W + WSIZE;
            expectation x = model_expect(m, size, P, vstart, vend);
            bool fits = x.exact != ~0ul && x.exact + size <= vend;
            vmap_area* va = alloc_vmap_area(size, P, vstart, vend, -1, NO_RECLAIM, 0, nullptr);
            ok = fits ? !IS_ERR(va) && va->va_start == x.exact && va->va_end == x.exact + size
                      : PTR_ERR(va) == -EBUSY;
            if (!ok) {
                ktest_diag("step %u: %lu bytes in 0x%lx-0x%lx: %ld, the model's 0x%lx", step, size, vstart, vend,
                           IS_ERR(va) ? PTR_ERR(va) : (long)va->va_start, x.exact);
                break;
            }
            if (fits) {
                ok = m.take(va->va_start, va->va_end);
                global_live[nlive++] = va;
            }
        } else {
            unsigned i = rng.below(nlive);
            vmap_area* va = global_live[i];
            global_live[i] = global_live[--nlive];
            lazy[nlazy++] = {va->va_start, va->va_end};
            free_lazily(va);
        }
    }
    KT_CHECK(ok);
    while (nlive) free_lazily(global_live[--nlive]);
    purge_all();
    KT_CHECK(global_free(W, W + WSIZE));
}

// Lazy frees totalling 8192 pages leave the drain alone; the 8193rd page
// queues it, once, and it gives everything back.
KTEST(vmap_area, the_lazy_limit_queues_one_drain) {
    constexpr unsigned long W = 0x48000000, P = PAGE_SIZE, BIG = 2048 * P;
    purge_all();
    KT_ASSERT(!work_pending(&drain_vmap_work));
    KT_CHECK_EQ(vmap_lazy_pages(), 0ul);
    vmap_area* areas[6];
    for (unsigned i = 0; i < 6; i++) {
        areas[i] = alloc_vmap_area(i < 4 ? BIG : P, P, W, W + 4 * BIG + 2 * P, -1, GFP_KERNEL, 0, nullptr);
        KT_ASSERT(!IS_ERR(areas[i]));
    }
    bool after_limit, after_one_more, after_two_more;
    {
        preempt_guard g;  // the drain cannot run meanwhile
        for (unsigned i = 0; i < 4; i++) free_lazily(areas[i]);
        after_limit = work_pending(&drain_vmap_work);
        free_lazily(areas[4]);
        after_one_more = work_pending(&drain_vmap_work);
        free_lazily(areas[5]);
        after_two_more = work_pending(&drain_vmap_work);
    }
    KT_CHECK(!after_limit);
    KT_CHECK(after_one_more);
    KT_CHECK(after_two_more);
    flush_work(&drain_vmap_work);
    KT_CHECK_EQ(vmap_lazy_pages(), 0ul);
    KT_CHECK(global_free(W, W + 4 * BIG + 2 * P));
}

namespace {

// Areas of the given page counts in a window, marked as node 0's, freed
// lazily and purged: into the pools, or the free tree past 256 pages.
bool pool_fill(unsigned long w, const unsigned* pages, unsigned n, span* out) {
    for (unsigned i = 0; i < n; i++) {
        vmap_area* va = alloc_vmap_area(pages[i] * PAGE_SIZE, PAGE_SIZE, w, w + (8ul << 20), -1, GFP_KERNEL, 0, nullptr);
        if (IS_ERR(va)) return false;
        out[i] = {va->va_start, va->va_end};
        va->flags |= 1ul << VMAP_NODE_SHIFT;
        free_lazily(va);
    }
    mutex_guard g(&purge_mutex);
    return vmap_purge_lazy(~0ul, 0, false);
}

unsigned long pool_len(unsigned pages) { return vmap_nodes[0].pool[pages - 1].len; }

}  // namespace

// Freed areas of a node wait in the pool of their size and serve the next
// request of that size; a partial decay gives a quarter of each pool (the
// longest waiting) back to the free tree, a full one all; a purge with
// full decay keeps its areas out of the pools.  (This processor's own
// areas carry no node, so the pools only fill here.)
KTEST(vmap_area, pools_serve_freed_sizes_and_decay_back) {
    constexpr unsigned long W = 0x50000000, P = PAGE_SIZE;
    vmap_node_state* vn = &vmap_nodes[0];
    purge_all();
    KT_ASSERT(global_free(W, W + (8ul << 20)));
    static const unsigned pages[] = {2, 2, 2, 2, 2, 2, 2, 2, 3, 257};
    span got[ARRAY_SIZE(pages)];
    KT_ASSERT(pool_fill(W, pages, ARRAY_SIZE(pages), got));
    KT_CHECK_EQ(pool_len(2), 8ul);
    KT_CHECK_EQ(pool_len(3), 1ul);
    for (unsigned i = 0; i < 9; i++) KT_CHECK(!global_free(got[i].s, got[i].e));
    KT_CHECK(global_free(got[9].s, got[9].e));  // too large for a pool
    // The last two-page area freed is the first reused; other sizes and
    // ranges that do not hold it find nothing.
    vmap_area* va = vmap_pool_take(vn, 2 * P, P, W, W + (8ul << 20));
    KT_ASSERT(va != nullptr);
    KT_CHECK_EQ(va->va_start, got[7].s);
    KT_CHECK_EQ(pool_len(2), 7ul);
    KT_CHECK(vmap_pool_take(vn, 4 * P, P, W, W + (8ul << 20)) == nullptr);
    KT_CHECK(vmap_pool_take(vn, 3 * P, P, W, got[8].s) == nullptr);
    // The next one waiting, got[6], at an alignment it does not have.
    KT_CHECK(vmap_pool_take(vn, 2 * P, (got[6].s & -got[6].s) << 1, W, W + (8ul << 20)) == nullptr);
    // Back to its pool.
    va->flags = 1ul << VMAP_NODE_SHIFT;
    vmap_area_free_lazy(va);
    {
        mutex_guard g(&purge_mutex);
        vmap_purge_lazy(~0ul, 0, false);
    }
    KT_CHECK_EQ(pool_len(2), 8ul);
    // A quarter of eight: the first two freed go back; one of one stays.
    vmap_pool_decay(vn, false);
    KT_CHECK_EQ(pool_len(2), 6ul);
    KT_CHECK_EQ(pool_len(3), 1ul);
    KT_CHECK(global_free(got[0].s, got[0].e));
    KT_CHECK(global_free(got[1].s, got[1].e));
    KT_CHECK(!global_free(got[2].s, got[2].e));
    vmap_pool_decay(vn, true);
    KT_CHECK_EQ(pool_len(2), 0ul);
    KT_CHECK_EQ(pool_len(3), 0ul);
    KT_CHECK(global_free(W, W + (8ul << 20)));
    // A purge with full decay sends node areas to the free tree.
    vmap_area* one = alloc_vmap_area(2 * P, P, W, W + (8ul << 20), -1, GFP_KERNEL, 0, nullptr);
    KT_ASSERT(!IS_ERR(one));
    one->flags |= 1ul << VMAP_NODE_SHIFT;
    free_lazily(one);
    purge_all();
    KT_CHECK_EQ(pool_len(2), 0ul);
    KT_CHECK(global_free(W, W + (8ul << 20)));
}

// The registered "vmap-node" shrinker counts the pooled areas (the empty
// marker when there are none) and its scan gives them all back, then asks
// reclaim to stop.
KTEST(vmap_area, the_shrinker_counts_and_frees_pooled_areas) {
    constexpr unsigned long W = 0x58000000;
    shrinker* s = vmap_node_shrinker;
    KT_ASSERT(s != nullptr);
    KT_CHECK(s->flags & SHRINKER_REGISTERED);
    KT_CHECK(s->count_objects == vmap_node_shrink_count);
    KT_CHECK(s->scan_objects == vmap_node_shrink_scan);
    purge_all();
    shrink_control sc = {GFP_KERNEL, 0, 128, 0};
    KT_CHECK_EQ(s->count_objects(s, &sc), SHRINK_EMPTY);
    static const unsigned pages[] = {1, 1, 4, 16, 256};
    span got[ARRAY_SIZE(pages)];
    KT_ASSERT(pool_fill(W, pages, ARRAY_SIZE(pages), got));
    KT_CHECK_EQ(s->count_objects(s, &sc), 5u);
    KT_CHECK_EQ(s->scan_objects(s, &sc), SHRINK_STOP);
    KT_CHECK_EQ(s->count_objects(s, &sc), SHRINK_EMPTY);
    KT_CHECK(global_free(W, W + (8ul << 20)));
}

// The range message draws on the kernel's shared printk limit: once other
// warnings have spent it, a failing request prints nothing more until the
// interval ends.  (Runs after the case that expects the message.)
KTEST(vmap_area, the_range_message_shares_the_printk_limit) {
    constexpr unsigned long W = 0x60000000, WSIZE = 1ul << 20;
    purge_all();
    KT_ASSERT(global_free(W, W + WSIZE));
    unsigned spent = 0;
    while (spent < 1000 && __printk_ratelimit("vmap_area_ktest")) spent++;
    KT_ASSERT(spent < 1000);
    KT_CHECK(!ktest_logs("vmalloc_node_range for size", [&] {
        KT_CHECK_EQ(PTR_ERR(alloc_vmap_area(WSIZE + PAGE_SIZE, PAGE_SIZE, W, W + WSIZE, -1, GFP_KERNEL, 0, nullptr)),
                    -EBUSY);
    }));
    KT_CHECK(global_free(W, W + WSIZE));
}

namespace {

constexpr unsigned long RACE_W = 0x68000000, RACE_WSIZE = 4ul << 20;
constexpr unsigned RACE_ALLOCATORS = 3;
int race_running, race_faults;

// Allocations of 1-8 pages and lazy frees in the shared window, up to
// eight live at a time, every area checked to be aligned and inside it.
int race_allocator(void* seed) {
    xorshift rng{(u32)(unsigned long)seed};
    vmap_area* live[8];
    unsigned n = 0;
    for (unsigned i = 0; i < 400; i++) {
        if (n < 8 && (n == 0 || rng.below(2))) {
            unsigned long size = (1 + rng.below(8)) * PAGE_SIZE;
            vmap_area* va = alloc_vmap_area(size, PAGE_SIZE, RACE_W, RACE_W + RACE_WSIZE, -1, GFP_KERNEL, 0, nullptr);
            if (IS_ERR(va) || va->va_start < RACE_W || va->va_end > RACE_W + RACE_WSIZE ||
                va->va_end - va->va_start != size) {
                __atomic_add_fetch(&race_faults, 1, __ATOMIC_SEQ_CST);
                break;
            }
            live[n++] = va;
        } else {
            unsigned k = rng.below(n);
            free_lazily(live[k]);
            live[k] = live[--n];
        }
        if (!rng.below(8)) cond_resched();
    }
    while (n) free_lazily(live[--n]);
    __atomic_sub_fetch(&race_running, 1, __ATOMIC_SEQ_CST);
    return 0;
}

// Purges, as the drain and the alias flush run them, until the
// allocators are done.
int race_purger(void*) {
    while (READ_ONCE(race_running) > 1) {
        purge_all();
        msleep(1);
    }
    __atomic_sub_fetch(&race_running, 1, __ATOMIC_SEQ_CST);
    return 0;
}

void* race_buffers[4];
void race_timer_frees(wheel_timer*) {
    for (void*& b : race_buffers) {
        vfree(b);
        b = nullptr;
    }
}

}  // namespace

// Three allocators and a purger on one window, while a timer frees
// vmalloc buffers from softirq context: no area escapes the window or
// overlaps another, the softirq frees are carried out by their work, and
// afterwards the window is one free area again with nothing lazy.
KTEST(vmap_area, allocations_race_purges_and_softirq_frees) {
    purge_all();
    KT_ASSERT(global_free(RACE_W, RACE_W + RACE_WSIZE));
    for (void*& b : race_buffers) {
        b = vmalloc(3 * PAGE_SIZE);
        KT_ASSERT(b != nullptr);
    }
    void* first = race_buffers[0];
    wheel_timer t;
    timer_setup(&t, race_timer_frees, 0);
    race_faults = 0;
    race_running = RACE_ALLOCATORS + 1;
    bool overlap = ktest_logs("vmalloc bug", [&] {
        mod_timer(&t, jiffies + 2);
        for (unsigned i = 0; i < RACE_ALLOCATORS; i++)
            KT_CHECK(!IS_ERR(kthread_run_on_node(race_allocator, (void*)(unsigned long)(0x1234 + i * 977), -1,
                                                  "kt_vmap_race")));
        KT_CHECK(!IS_ERR(kthread_run_on_node(race_purger, nullptr, -1, "kt_vmap_purge")));
        for (int i = 0; i < 10000 && READ_ONCE(race_running); i++) msleep(1);
    });
    timer_delete_sync(&t);
    KT_CHECK(!overlap);
    KT_ASSERT(READ_ONCE(race_running) == 0);
    KT_CHECK_EQ(race_faults, 0);
    for (void* b : race_buffers) KT_CHECK(b == nullptr);
    for (int i = 0; i < 200 && vmalloc_area_lookup(first); i++) msleep(1);
    KT_CHECK(vmalloc_area_lookup(first) == nullptr);
    purge_all();
    KT_CHECK_EQ(vmap_lazy_pages(), 0ul);
    KT_CHECK(global_free(RACE_W, RACE_W + RACE_WSIZE));
}

namespace {

// Objects in use in the slabs of the "vmap_area" cache, which may be
// shared with the caches merged with it.
long vmap_records_in_use() {
    char link[64] = {}, name[96], buf[128];
    long v;
    if (!ktest_mount_sysfs()) return -1;
    // A merged cache's name is a link to the directory of the slabs.
    if (ktest_sysfs_readlink("/sys/kernel/slab/vmap_area", link, sizeof(link)) <= 0) strcpy(link, "vmap_area");
    snprintf(name, sizeof(name), "/sys/kernel/slab/%s/objects", link);
    long n = ktest_sysfs_read(name, buf, sizeof(buf));
    return n > 0 && !kstrtol(buf, 10, &v) ? v : -1;
}

}  // namespace

// Thousands of allocations, splits in the middle of free areas, lazy
// frees, purges and failed requests give every record back.
KTEST(vmap_area, records_come_back_after_loops) {
    constexpr unsigned long W = 0x70000000, WSIZE = 8ul << 20, P = PAGE_SIZE;
    purge_all();
    KT_ASSERT(global_free(W, W + WSIZE));
    long before = vmap_records_in_use();
    KT_ASSERT(before > 0);
    xorshift rng{0x7ec0};
    for (unsigned round = 0; round < 40; round++) {
        vmap_area* live[64];
        unsigned n = 0;
        for (unsigned i = 0; i < 64; i++) {
            // Starts inside free areas, so that most take a split.
            unsigned long vstart = W + rng.below(WSIZE / P / 2) * P;
            vmap_area* va = alloc_vmap_area((1 + rng.below(4)) * P, P, vstart, W + WSIZE, -1, GFP_KERNEL, 0, nullptr);
            if (!IS_ERR(va)) live[n++] = va;
        }
        KT_CHECK_EQ(PTR_ERR(alloc_vmap_area(WSIZE, P, W, W + WSIZE, -1, GFP_KERNEL | __GFP_NOWARN, 0, nullptr)),
                    -EBUSY);
        while (n) free_lazily(live[--n]);
        if (round % 4 == 3) purge_all();
    }
    purge_all();
    KT_CHECK(global_free(W, W + WSIZE));
    long after = vmap_records_in_use();
    ktest_diag("vmap_area records in use: %ld before, %ld after 2560 allocations", before, after);
    KT_CHECK(after >= 0 && after <= before + 8);
}


// An early registration, made before vmalloc_init has recorded where the
// area starts, still lands in the vmalloc area: above the directly
// mapped memory, aligned, past the registrations already made.
KTEST(vmap_area, early_registration_lands_in_the_vmalloc_area) {
    vm_struct first{}, second{};
    first.size = 3 * PAGE_SIZE;
    second.size = PAGE_SIZE;
    unsigned long saved_start = vmalloc_area_start, a, b;
    {
        // Nothing else may see the area without its start meanwhile.
        irq_save_guard g;
        vm_struct* saved_list = vmlist;
        vmlist = nullptr;
        vmalloc_area_start = 0;  // as before vmalloc_init
        vm_area_register_early(&first, 1ul << 20);
        vm_area_register_early(&second, PAGE_SIZE);
        a = (unsigned long)first.addr;
        b = (unsigned long)second.addr;
        vmlist = saved_list;
        vmalloc_area_start = saved_start;
    }
    KT_CHECK_EQ(a, saved_start);  // the area's start is 16 MiB aligned
    KT_CHECK_EQ(b, a + 3 * PAGE_SIZE);
}
