// The maple tree: node formats, reading, gap searches and writing.
//
// Writes are classified by store kind.  The kinds that stay inside one leaf
// rewrite that leaf (in place, or through a replacement node in RCU mode).
// Splits, rebalances and spanning stores rebuild the subtree of the lowest
// ancestor that can absorb the change: the ranges of that subtree, with the
// write applied, are streamed into fresh nodes level by level, the new
// subtree is published with one store, and the old nodes are marked dead
// and freed after a grace period.  Every node a write needs is obtained
// before the tree is touched.
#include <orvex/maple_tree.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include <orvex/bug.h>
#include <orvex/preempt.h>

u32 mtree_write_seq;

namespace {

kmem_cache* maple_node_cache;

inline void note_write() { WRITE_ONCE(mtree_write_seq, mtree_write_seq + 1); }

constexpr u8 kSlots[] = {63, 32, 32, 21, 3};
constexpr u8 kPivots[] = {0, 31, 31, 20, 3};
constexpr u8 kMinEnd[] = {31, 14, 14, 9, 1};
constexpr u32 kMax = 0xffffffffu;

// ---- Encodings ----
inline maple_node* to_node(const void* enc) { return (maple_node*)((unsigned long)enc & ~0xfful); }
inline maple_type type_of(const void* enc) { return (maple_type)(((unsigned long)enc >> 3) & 0xf); }
inline void* mk_node(const maple_node* node, maple_type type) {
    return (void*)((unsigned long)node | ((unsigned long)type << 3) | 4);
}
inline bool is_leaf(maple_type t) { return t < maple_range_64; }
inline bool root_is_node(const void* root) { return xa_is_node(root); }
inline void* root_to_enc(const void* root) { return (void*)((unsigned long)root & ~2ul); }
inline void* enc_to_root(const void* enc) { return (void*)((unsigned long)enc | 2); }

inline bool node_dead(const maple_node* node) { return READ_ONCE(node->parent) == (unsigned long)node; }
inline unsigned long* pivots_of(maple_node* n, maple_type t) {
    return t == maple_arange_64 ? n->ma64.pivot : n->mr64.pivot;
}
inline void** slots_of(maple_node* n, maple_type t) {
    if (t == maple_dense) return n->slot;
    return t == maple_arange_64 ? n->ma64.slot : n->mr64.slot;
}
inline maple_type internal_type(const maple_tree* mt) { return mt_is_alloc(mt) ? maple_arange_64 : maple_range_64; }

inline u8* meta_of(maple_node* n, maple_type t) {
    return t == maple_arange_64 ? n->ma64.meta : (u8*)&n->mr64.slot[MAPLE_RANGE64_SLOTS - 1];
}
inline void set_meta(maple_node* n, maple_type t, unsigned int end, unsigned int gap) {
    if (t != maple_arange_64 && end >= MAPLE_RANGE64_SLOTS - 1) return;  // the last slot is data
    u8* m = meta_of(n, t);
    m[0] = (u8)end;
    m[1] = (u8)gap;
}

// Index of the last used slot.
unsigned int data_end(maple_node* n, maple_type t, u32 max) {
    if (node_dead(n)) return 0;
    if (t == maple_arange_64) return meta_of(n, t)[0];
    if (t == maple_dense) return MAPLE_NODE_SLOTS - 1;
    unsigned long last = READ_ONCE(n->mr64.pivot[30]);
    if (!last) return meta_of(n, t)[0];
    return last == max ? 30 : 31;
}

inline void set_parent(maple_node* child, maple_node* parent, unsigned int slot) {
    WRITE_ONCE(child->parent, (unsigned long)parent | ((unsigned long)slot << 3) | 6);
}
inline maple_node* parent_of(const maple_node* n) { return (maple_node*)(n->parent & ~0xfful); }
inline unsigned int parent_slot(const maple_node* n) { return (n->parent >> 3) & 0x1f; }

inline void set_height(maple_tree* mt, unsigned int h) {
    BUG_ON(h > MAPLE_HEIGHT_MAX);
    mt->flags = (mt->flags & ~MT_FLAGS_HEIGHT_MASK) | (h << MT_FLAGS_HEIGHT_OFFSET);
}

void node_rcu_free(rcu_head* head) {
    maple_node* node = container_of(head, maple_node, rcu);
    kmem_cache_free(maple_node_cache, node);
}

// A replaced node: marked dead first, freed after readers are gone.
void node_retire(maple_tree* mt, maple_node* node) {
    WRITE_ONCE(node->parent, (unsigned long)node);
    if (mt_in_rcu(mt))
        call_rcu(&node->rcu, node_rcu_free);
    else
        kmem_cache_free(maple_node_cache, node);
}

// Retires a whole subtree, children before their parent.
void retire_subtree(maple_tree* mt, void* enc, u32 min, u32 max) {
    maple_node* node = to_node(enc);
    maple_type t = type_of(enc);
    if (!is_leaf(t)) {
        unsigned int end = data_end(node, t, max);
        void** slots = slots_of(node, t);
        unsigned long* piv = pivots_of(node, t);
        for (unsigned int i = 0; i <= end; ++i) {
            u32 lo = i ? (u32)piv[i - 1] + 1 : min;
            u32 hi = i < end ? (u32)piv[i] : max;
            if (slots[i]) retire_subtree(mt, slots[i], lo, hi);
        }
    }
    node_retire(mt, node);
}

// ---- Reading ----

struct range_at {
    void* entry;
    u32 start, last;
};

// Where index lies in a node covering [min, max].
// The pivots below end rise: a binary search finds the first one at or
// above index (end when there is none).
inline unsigned int slot_for(maple_node* n, maple_type t, u32 index, u32 max, unsigned int end) {
    unsigned long* piv = pivots_of(n, t);
    unsigned int lo = 0, hi = end;
    while (lo < hi) {
        unsigned int mid = (lo + hi) / 2;
        if (READ_ONCE(piv[mid]) < index)
            lo = mid + 1;
        else
            hi = mid;
    }
    (void)max;
    return lo;
}

inline void slot_range(maple_node* n, maple_type t, unsigned int i, unsigned int end, u32 min, u32 max, u32* lo,
                       u32* hi) {
    unsigned long* piv = pivots_of(n, t);
    *lo = i ? (u32)READ_ONCE(piv[i - 1]) + 1 : min;
    *hi = i < end ? (u32)READ_ONCE(piv[i]) : max;
}

// A leaf position: the range holding an index and the leaf slot it is in
// (leaf null when the tree is empty or a single root entry).
struct leaf_pos {
    maple_node* leaf;
    u32 min, max;
    unsigned int offset, end;
};

// Walks from the root to the range holding index; restarts on dead nodes.
// With pos, also where in its leaf the range lies.
range_at walk_index(maple_tree* mt, u32 index, leaf_pos* pos = nullptr) {
    for (;;) {
        void* root = READ_ONCE(mt->root);
        if (!root_is_node(root)) {
            if (pos) pos->leaf = nullptr;
            if (index == 0 && root) return {root, 0, 0};
            return {nullptr, root ? 1u : 0u, kMax};
        }
        void* enc = root_to_enc(root);
        u32 min = 0, max = kMax;
        bool restart = false;
        for (;;) {
            maple_node* n = to_node(enc);
            maple_type t = type_of(enc);
            unsigned int end = data_end(n, t, max);
            unsigned int i = slot_for(n, t, index, max, end);
            u32 lo, hi;
            slot_range(n, t, i, end, min, max, &lo, &hi);
            void* child = READ_ONCE(slots_of(n, t)[i]);
            if (node_dead(n)) {
                restart = true;
                break;
            }
            if (is_leaf(t)) {
                if (pos) *pos = {n, min, max, i, end};
                return {child, lo, hi};
            }
            min = lo;
            max = hi;
            enc = child;
        }
        if (!restart) break;
    }
    if (pos) pos->leaf = nullptr;
    return {nullptr, 0, kMax};
}

// The neighbouring range inside the same leaf, when the leaf holds one and
// is still live; false sends the caller back to a walk from the root.
bool leaf_step(leaf_pos* pos, bool forward, range_at* r) {
    maple_node* n = pos->leaf;
    if (!n || node_dead(n)) return false;
    if (forward ? pos->offset >= pos->end : pos->offset == 0) return false;
    unsigned int i = forward ? pos->offset + 1 : pos->offset - 1;
    slot_range(n, maple_leaf_64, i, pos->end, pos->min, pos->max, &r->start, &r->last);
    r->entry = READ_ONCE(n->mr64.slot[i]);
    if (node_dead(n)) return false;
    pos->offset = i;
    return true;
}

}  // namespace

void maple_tree_init() {
    if (maple_node_cache) return;
    cache_args args = {};
    args.align = sizeof(maple_node);
    maple_node_cache = __kmem_cache_create_args("maple_node", sizeof(maple_node), &args, 0);
}

void* mtree_load(maple_tree* mt, u32 index) {
    void* root = READ_ONCE(mt->root);
    if (!root_is_node(root)) {
        // Empty, or a single entry at index 0: no node to walk.
        void* entry = index == 0 ? root : nullptr;
        return xa_is_zero(entry) ? nullptr : entry;
    }
    rcu_read_lock();
    void* entry = walk_index(mt, index).entry;
    rcu_read_unlock();
    return xa_is_zero(entry) ? nullptr : entry;
}

namespace {

// The cursor walk, inside the caller's RCU read side; pos, when given,
// learns the leaf position.
void* cursor_walk(mtree_cursor* mas, leaf_pos* pos) {
    if (mas->status == ma_error) return nullptr;
    void* root = READ_ONCE(mas->tree->root);
    range_at r = walk_index(mas->tree, mas->index, pos);
    mas->index = r.start;
    mas->last = r.last;
    mas->min = 0;
    mas->max = kMax;
    if (!root_is_node(root)) {
        mas->status = (root && r.entry) ? ma_root : ma_none;
        mas->offset = MAPLE_NODE_SLOTS;
        mas->node = nullptr;
    } else {
        mas->status = ma_active;
        mas->node = root_to_enc(root);
    }
    return r.entry;
}

}  // namespace

void* mtree_cursor_walk(mtree_cursor* mas) {
    rcu_read_lock();
    void* entry = cursor_walk(mas, nullptr);
    rcu_read_unlock();
    return entry;
}

namespace {

inline bool present(const void* entry) { return entry && !xa_is_zero(entry); }

// The next range after the cursor's one, NULL ones included.  pos is the
// leaf position of the cursor's range, valid for one call (the caller
// holds the RCU read side across it): a neighbour in the same leaf needs
// no walk from the root.
bool step_next(mtree_cursor* mas, u32 max, void** entry, leaf_pos* pos) {
    if (mas->last >= max || mas->last == kMax) {
        mas->status = ma_overflow;
        return false;
    }
    range_at r;
    if (leaf_step(pos, true, &r)) {
        mas->index = r.start;
        mas->last = r.last;
        *entry = r.entry;
        return true;
    }
    mas->index = mas->last + 1;
    *entry = cursor_walk(mas, pos);
    if (mas->status != ma_active && mas->status != ma_root) mas->status = ma_active;
    return true;
}

bool step_prev(mtree_cursor* mas, u32 min, void** entry, leaf_pos* pos) {
    if (mas->index <= min || mas->index == 0) {
        mas->status = ma_underflow;
        return false;
    }
    range_at r;
    if (leaf_step(pos, false, &r)) {
        mas->index = r.start;
        mas->last = r.last;
        *entry = r.entry;
        return true;
    }
    mas->index = mas->index - 1;
    *entry = cursor_walk(mas, pos);
    if (mas->status != ma_active && mas->status != ma_root) mas->status = ma_active;
    return true;
}

// A cursor that keeps its position carries it from call to call.
inline leaf_pos kept_pos(const mtree_cursor* mas) {
    leaf_pos pos = {};
    if ((mas->flags & MA_STATE_KEEP_POSITION) && mas->status == ma_active && mas->node &&
        type_of(mas->node) == maple_leaf_64)
        pos = {to_node(mas->node), mas->min, mas->max, mas->offset, mas->end};
    return pos;
}

inline void keep_pos(mtree_cursor* mas, const leaf_pos& pos) {
    if (!(mas->flags & MA_STATE_KEEP_POSITION) || !pos.leaf || mas->status != ma_active) return;
    mas->node = mk_node(pos.leaf, maple_leaf_64);
    mas->min = pos.min;
    mas->max = pos.max;
    mas->offset = (u8)pos.offset;
    mas->end = (u8)pos.end;
}

void* cursor_find(mtree_cursor* mas, u32 max, leaf_pos& pos) {
    void* entry = nullptr;
    switch (mas->status) {
    case ma_error:
        return nullptr;
    case ma_start:
        if (max < mas->index) return nullptr;
        entry = cursor_walk(mas, &pos);
        if (present(entry)) {
            mas->status = ma_active;
            return entry;
        }
        if (mas->status == ma_root) {
            mas->status = ma_none;
            mas->index = 1;
            mas->last = kMax;
            return nullptr;
        }
        if (max == mas->index) return nullptr;
        break;
    case ma_underflow:
        if (max <= mas->index) {
            mas->status = ma_overflow;
            return nullptr;
        }
        break;
    default:
        if (max <= mas->last) return nullptr;
        break;
    }
    while (step_next(mas, max, &entry, &pos)) {
        if (mas->index > max) {
            mas->status = ma_overflow;
            return nullptr;
        }
        if (present(entry)) return entry;
    }
    return nullptr;
}

void* cursor_find_back(mtree_cursor* mas, u32 min, leaf_pos& pos) {
    void* entry = nullptr;
    if (mas->status == ma_error) return nullptr;
    if (mas->status == ma_start) {
        if (min > mas->index) return nullptr;
        entry = cursor_walk(mas, &pos);
        if (present(entry)) {
            mas->status = ma_active;
            return entry;
        }
    } else if (min >= mas->index) {
        return nullptr;
    }
    while (step_prev(mas, min, &entry, &pos)) {
        if (mas->last < min) {
            mas->status = ma_underflow;
            return nullptr;
        }
        if (present(entry)) return entry;
    }
    return nullptr;
}

}  // namespace

namespace {

// The next present entry of a kept leaf position, found in that leaf; NULL
// when the leaf holds none up to max (the general path takes over).
void* kept_leaf_next(mtree_cursor* mas, u32 max) {
    maple_node* n = to_node(mas->node);
    if (node_dead(n) || mas->last >= max) return nullptr;
    unsigned long* piv = n->mr64.pivot;
    void** slots = n->mr64.slot;
    unsigned int end = mas->end;
    u32 lo = mas->last + 1;
    for (unsigned int i = mas->offset + 1; i <= end && lo <= max; ++i) {
        u32 hi = i < end ? (u32)piv[i] : mas->max;
        void* e = slots[i];
        if (present(e)) {
            mas->index = lo;
            mas->last = hi;
            mas->offset = (u8)i;
            return e;
        }
        lo = hi + 1;
    }
    return nullptr;
}

inline bool kept_leaf(const mtree_cursor* mas) {
    return (mas->flags & MA_STATE_KEEP_POSITION) && mas->status == ma_active && mas->node &&
           type_of(mas->node) == maple_leaf_64;
}

}  // namespace

void* mtree_cursor_find(mtree_cursor* mas, u32 max) {
    if (kept_leaf(mas))
        if (void* e = kept_leaf_next(mas, max)) return e;
    rcu_read_lock();
    leaf_pos pos = kept_pos(mas);
    void* entry = cursor_find(mas, max, pos);
    keep_pos(mas, pos);
    rcu_read_unlock();
    return entry;
}

void* mtree_cursor_next_range(mtree_cursor* mas, u32 max) {
    void* entry = nullptr;
    if (mas->status == ma_error) return nullptr;
    if (mas->status == ma_start) {
        entry = mtree_cursor_walk(mas);
        mas->status = ma_active;
        return entry;
    }
    if (max <= mas->last) return nullptr;
    leaf_pos pos = {};
    rcu_read_lock();
    bool stepped = step_next(mas, max, &entry, &pos);
    rcu_read_unlock();
    return stepped ? entry : nullptr;
}

void* mtree_cursor_find_back(mtree_cursor* mas, u32 min) {
    rcu_read_lock();
    leaf_pos pos = kept_pos(mas);
    void* entry = cursor_find_back(mas, min, pos);
    keep_pos(mas, pos);
    rcu_read_unlock();
    return entry;
}

void* mtree_cursor_prev(mtree_cursor* mas, u32 min) {
    rcu_read_lock();
    leaf_pos pos = {};
    if (mas->status == ma_start) cursor_walk(mas, &pos);
    void* entry = nullptr;
    void* found = nullptr;
    while (step_prev(mas, min, &entry, &pos)) {
        if (mas->last < min) {
            mas->status = ma_underflow;
            break;
        }
        if (present(entry)) {
            found = entry;
            break;
        }
    }
    rcu_read_unlock();
    return found;
}

void* mtree_cursor_prev_range(mtree_cursor* mas, u32 min) {
    if (mas->status == ma_error) return nullptr;
    if (mas->status == ma_start) mtree_cursor_walk(mas);
    void* entry = nullptr;
    leaf_pos pos = {};
    rcu_read_lock();
    bool stepped = step_prev(mas, min, &entry, &pos);
    rcu_read_unlock();
    return stepped ? entry : nullptr;
}

void* mtree_find_from(maple_tree* mt, u32* index, u32 max) {
    if (max < *index) return nullptr;
    MTREE_CURSOR(mas, mt, *index, *index);
    void* entry = mtree_cursor_find(&mas, max);
    if (entry) *index = mas.last + 1;
    return entry;
}

namespace {

// The nearest present entry beside a leaf position, looked for inside that
// leaf only: false when the leaf ends first (the caller walks again).
bool leaf_present(leaf_pos pos, bool forward, void** entry) {
    range_at r;
    while (leaf_step(&pos, forward, &r))
        if (present(r.entry)) {
            *entry = r.entry;
            return true;
        }
    return false;
}

}  // namespace

void* mtree_find_first(maple_tree* mt, u32 index) {
    rcu_read_lock();
    leaf_pos pos;
    range_at r = walk_index(mt, index, &pos);
    void* entry = r.entry;
    bool found = present(entry) || (pos.leaf && leaf_present(pos, true, &entry));
    if (pos.leaf && pos.max == kMax && !found) {
        entry = nullptr;  // nothing above index at all
        found = true;
    }
    rcu_read_unlock();
    if (found) return entry;
    MTREE_CURSOR(mas, mt, index, index);
    return mtree_cursor_find(&mas, kMax);
}

void* mtree_find_first_with_prev(maple_tree* mt, u32 index, void** prev) {
    *prev = nullptr;
    if (!index) return mtree_find_first(mt, 0);
    rcu_read_lock();
    leaf_pos pos;
    range_at r = walk_index(mt, index - 1, &pos);
    void* entry = nullptr;
    bool done = false;
    if (present(r.entry) && r.last >= index) {
        entry = r.entry;  // one entry holds both index - 1 and index
        done = true;
    } else if (pos.leaf) {
        void* before = present(r.entry) ? r.entry : nullptr;
        bool have_before = before || leaf_present(pos, false, &before) || pos.min == 0;
        bool have_next = leaf_present(pos, true, &entry) || pos.max == kMax;
        if (have_before && have_next) {
            *prev = before;
            done = true;
        }
    }
    rcu_read_unlock();
    if (done) return entry;
    entry = nullptr;
    MTREE_CURSOR(mas, mt, index - 1, index - 1);
    mas.flags |= MA_STATE_KEEP_POSITION;
    void* p = mtree_cursor_find_back(&mas, 0);
    if (!p) return mtree_find_first(mt, index);
    if (mas.last >= index) return p;
    *prev = p;
    return mtree_cursor_find(&mas, kMax);
}

void mtree_find_neighbours(maple_tree* mt, u32 index, void** prev, void** next) {
    rcu_read_lock();
    leaf_pos pos;
    range_at r = walk_index(mt, index, &pos);
    *prev = *next = nullptr;
    bool have_prev = pos.leaf && (leaf_present(pos, false, prev) || pos.min == 0);
    bool have_next = pos.leaf && (leaf_present(pos, true, next) || pos.max == kMax);
    rcu_read_unlock();
    if (!have_prev) {
        *prev = nullptr;
        if (r.start > 0) {
            MTREE_CURSOR(mas, mt, r.start - 1, r.start - 1);
            *prev = mtree_cursor_find_back(&mas, 0);
        }
    }
    if (!have_next) *next = r.last < kMax ? mtree_find_first(mt, r.last + 1) : nullptr;
}

void mtree_cursor_pause(mtree_cursor* mas) {
    mas->status = ma_pause;
    mas->node = nullptr;
}

// ---- Gap searches ----

namespace {

struct gap_search {
    u32 lo, hi, size;
    bool high_first;
    u32 found;
};

// The largest gap below a child slot, as far as the node records it.
inline unsigned long child_gap(maple_node* n, maple_type t, unsigned int i) {
    return t == maple_arange_64 ? n->ma64.gap[i] : kMax;
}

bool search_gap(gap_search* gs, void* enc, u32 min, u32 max) {
    maple_node* n = to_node(enc);
    maple_type t = type_of(enc);
    unsigned int end = data_end(n, t, max);
    void** slots = slots_of(n, t);
    for (unsigned int k = 0; k <= end; ++k) {
        unsigned int i = gs->high_first ? end - k : k;
        u32 lo, hi;
        slot_range(n, t, i, end, min, max, &lo, &hi);
        if (hi < gs->lo || lo > gs->hi) continue;
        u32 clo = lo < gs->lo ? gs->lo : lo, chi = hi > gs->hi ? gs->hi : hi;
        if ((u64)chi - clo + 1 < gs->size) continue;
        if (is_leaf(t)) {
            if (slots[i]) continue;
            gs->found = gs->high_first ? chi - (gs->size - 1) : clo;
            return true;
        }
        if (child_gap(n, t, i) < gs->size) continue;
        if (search_gap(gs, slots[i], lo, hi)) return true;
    }
    return false;
}

int find_gap(mtree_cursor* mas, u32 min, u32 max, u32 size, bool high_first) {
    if (max < min || size == 0 || (u64)max - min + 1 < size) return -EINVAL;
    maple_tree* mt = mas->tree;
    void* root = READ_ONCE(mt->root);
    gap_search gs = {min, max, size, high_first, 0};
    bool ok;
    if (!root) {
        gs.found = high_first ? max - (size - 1) : min;
        ok = true;
    } else if (!root_is_node(root)) {
        // The root entry occupies index 0.
        if (gs.lo == 0) gs.lo = 1;
        ok = max != 0 && (u64)max - gs.lo + 1 >= size;
        if (ok) gs.found = high_first ? max - (size - 1) : gs.lo;
    } else {
        ok = search_gap(&gs, root_to_enc(root), 0, kMax);
    }
    if (!ok) {
        mas->status = ma_error;
        mas->node = XA_ERROR(-EBUSY);
        return -EBUSY;
    }
    mas->index = gs.found;
    mas->last = gs.found + size - 1;
    return 0;
}

}  // namespace

int mtree_cursor_find_gap(mtree_cursor* mas, u32 min, u32 max, u32 size) { return find_gap(mas, min, max, size, false); }
int mtree_cursor_find_gap_rev(mtree_cursor* mas, u32 min, u32 max, u32 size) {
    return find_gap(mas, min, max, size, true);
}

// ---- Writing ----

#ifdef CONFIG_KTEST
const maple_tree* maple_refuse_nodes_for;
unsigned long maple_refused_nodes;
#endif

namespace {

constexpr unsigned int kPath = MAPLE_HEIGHT_MAX + 1;

struct path_level {
    void* enc;
    u32 min, max;
    unsigned int offset, end;
};

// The write being applied: [index, last] gets entry.
struct mtree_write_state {
    maple_tree* mt;
    u32 index, last;
    void* entry;
    path_level path[kPath];
    unsigned int height;
};

unsigned int record_path(mtree_write_state* w, u32 index) {
    void* enc = root_to_enc(w->mt->root);
    u32 min = 0, max = kMax;
    unsigned int d = 0;
    for (;;) {
        maple_node* n = to_node(enc);
        maple_type t = type_of(enc);
        unsigned int end = data_end(n, t, max);
        unsigned int i = slot_for(n, t, index, max, end);
        w->path[d] = {enc, min, max, i, end};
        u32 lo, hi;
        slot_range(n, t, i, end, min, max, &lo, &hi);
        ++d;
        if (is_leaf(t)) break;
        enc = slots_of(n, t)[i];
        min = lo;
        max = hi;
    }
    return d;
}

// ---- Node supply ----

unsigned int spare_count(const mtree_cursor* mas) {
    unsigned int n = mas->single ? 1 : 0;
    for (maple_node* p = mas->prefill; p; p = (maple_node*)p->parent) ++n;
    return n;
}

bool obtain_nodes(mtree_cursor* mas, unsigned int count, gfp_t gfp) {
    while (spare_count(mas) < count) {
#ifdef CONFIG_KTEST
        if (maple_refuse_nodes_for == mas->tree && !(gfp & __GFP_NOFAIL)) {
            maple_refused_nodes++;
            return false;
        }
#endif
        maple_node* n = (maple_node*)kmem_cache_alloc(maple_node_cache, gfp);
        if (!n) return false;
        if (!mas->single) {
            mas->single = n;
        } else {
            n->parent = (unsigned long)mas->prefill;
            mas->prefill = n;
        }
    }
    return true;
}

maple_node* take_node(mtree_cursor* mas) {
    maple_node* n = mas->single;
    if (n) {
        mas->single = nullptr;
    } else {
        n = mas->prefill;
        if (WARN_ON(!n)) return nullptr;
        mas->prefill = (maple_node*)n->parent;
    }
    memset(n, 0, sizeof(*n));
    return n;
}

void release_nodes(mtree_cursor* mas) {
    if (mas->single) kmem_cache_free(maple_node_cache, mas->single);
    mas->single = nullptr;
    while (mas->prefill) {
        maple_node* n = mas->prefill;
        mas->prefill = (maple_node*)n->parent;
        kmem_cache_free(maple_node_cache, n);
    }
    mas->flags &= ~MA_STATE_PREALLOC;
}

// ---- Leaf content ----

struct content {
    unsigned int count;
    u32 pivot[MAPLE_RANGE64_SLOTS + 2];
    void* slot[MAPLE_RANGE64_SLOTS + 2];
};

// Where a write inside a leaf ends: offset_end, the first slot whose range
// reaches last, and the range around the write ([r_min, end_piv]).
struct leaf_span {
    unsigned int offset_end;
    u32 r_min, end_piv;
};

leaf_span leaf_span_of(const mtree_write_state* w, const path_level* lv) {
    maple_node* n = to_node(lv->enc);
    unsigned long* piv = n->mr64.pivot;
    unsigned int oe = lv->offset;
    while (oe < lv->end && piv[oe] < w->last) ++oe;
    return {oe, lv->offset ? (u32)piv[lv->offset - 1] + 1 : lv->min, oe < lv->end ? (u32)piv[oe] : lv->max};
}

// The number of ranges the leaf holds once the write is applied.
inline unsigned int count_with_write(const mtree_write_state* w, const path_level* lv, const leaf_span& sp) {
    return lv->end + 1 + (w->index > sp.r_min) + (w->last < sp.end_piv) - (sp.offset_end - lv->offset);
}

// The leaf's ranges with the write applied (the write lies inside the
// leaf): the slots before and after the write are copied as they are.
// With from, the slots before it (at most the write's offset) are left out
// of c: the caller keeps them where they are.
void leaf_with_write(const mtree_write_state* w, const path_level* lv, content* c, unsigned int from = 0) {
    maple_node* n = to_node(lv->enc);
    unsigned long* piv = n->mr64.pivot;
    void** slots = n->mr64.slot;
    leaf_span sp = leaf_span_of(w, lv);
    unsigned int end = lv->end, off = lv->offset, k = from;
    for (unsigned int i = from; i < off; ++i, ++k) {
        c->pivot[k] = (u32)piv[i];
        c->slot[k] = slots[i];
    }
    if (w->index > sp.r_min) {
        c->pivot[k] = w->index - 1;
        c->slot[k++] = slots[off];
    }
    c->pivot[k] = w->last;
    c->slot[k++] = w->entry;
    if (w->last < sp.end_piv) {
        c->pivot[k] = sp.end_piv;
        c->slot[k++] = slots[sp.offset_end];
    }
    for (unsigned int i = sp.offset_end + 1; i <= end; ++i, ++k) {
        c->pivot[k] = i < end ? (u32)piv[i] : lv->max;
        c->slot[k] = slots[i];
    }
    c->count = k;
}

// Writes content into a leaf whose last used slot was old_end (0 for a
// zeroed node): slots and pivots past a node's end are always clear, so
// only those the old content used, and the metadata word, are cleared.
// Slots before from already hold what c has there.
void fill_leaf(maple_node* n, const content* c, unsigned int old_end, unsigned int from = 0) {
    unsigned long* piv = n->mr64.pivot;
    void** slots = n->mr64.slot;
    for (unsigned int i = from; i < c->count; ++i) {
        WRITE_ONCE(slots[i], c->slot[i]);
        if (i < kPivots[maple_leaf_64]) WRITE_ONCE(piv[i], c->pivot[i]);
    }
    for (unsigned int i = c->count; i <= old_end && i < MAPLE_RANGE64_SLOTS; ++i) {
        if (i < kPivots[maple_leaf_64]) WRITE_ONCE(piv[i], 0);
        WRITE_ONCE(slots[i], nullptr);
    }
    if (c->count < MAPLE_RANGE64_SLOTS) WRITE_ONCE(slots[MAPLE_RANGE64_SLOTS - 1], nullptr);
    set_meta(n, maple_leaf_64, c->count - 1, 0);
}

// Largest gap of a node as its parent records it.
unsigned long node_gap(void* enc, u32 min, u32 max) {
    maple_node* n = to_node(enc);
    maple_type t = type_of(enc);
    unsigned int end = data_end(n, t, max);
    if (t == maple_arange_64) return n->ma64.gap[meta_of(n, t)[1]];
    unsigned long best = 0;
    void** slots = slots_of(n, t);
    for (unsigned int i = 0; i <= end; ++i) {
        if (slots[i]) continue;
        u32 lo, hi;
        slot_range(n, t, i, end, min, max, &lo, &hi);
        unsigned long g = (unsigned long)(hi - lo) + 1;
        if (g > best) best = g;
    }
    return best;
}

void recompute_gap_meta(maple_node* n, unsigned int end) {
    unsigned int best = 0;
    for (unsigned int i = 1; i <= end; ++i)
        if (n->ma64.gap[i] > n->ma64.gap[best]) best = i;
    n->ma64.meta[1] = (u8)best;
}

// After a change at path level d, the largest gaps of the ancestors.
void update_gaps(mtree_write_state* w, unsigned int d) {
    if (!mt_is_alloc(w->mt)) return;
    while (d > 0) {
        path_level* child = &w->path[d];
        path_level* parent = &w->path[d - 1];
        maple_node* p = to_node(parent->enc);
        unsigned long g = node_gap(child->enc, child->min, child->max);
        if (p->ma64.gap[parent->offset] == g) return;
        p->ma64.gap[parent->offset] = g;
        recompute_gap_meta(p, parent->end);
        --d;
    }
}

// Publishes a node that replaces the one at path level d.
void replace_at(mtree_write_state* w, unsigned int d, void* enc) {
    maple_node* n = to_node(enc);
    if (d == 0) {
        WRITE_ONCE(n->parent, (unsigned long)w->mt | 1);
        WRITE_ONCE(w->mt->root, enc_to_root(enc));
    } else {
        maple_node* p = to_node(w->path[d - 1].enc);
        set_parent(n, p, w->path[d - 1].offset);
        WRITE_ONCE(slots_of(p, type_of(w->path[d - 1].enc))[w->path[d - 1].offset], enc);
    }
    w->path[d].enc = enc;
}

// ---- Streaming subtree rebuild ----

struct range_source {
    // Depth-first walk over a subtree's leaf ranges.
    struct frame {
        void* enc;
        u32 min, max;
        unsigned int next, end;
    } stack[kPath];
    int depth;
};

void source_init(range_source* s, void* enc, u32 min, u32 max) {
    s->depth = 0;
    maple_node* n = to_node(enc);
    s->stack[0] = {enc, min, max, 0, data_end(n, type_of(enc), max)};
}

bool source_next(range_source* s, u32* lo, u32* hi, void** entry) {
    while (s->depth >= 0) {
        range_source::frame* f = &s->stack[s->depth];
        if (f->next > f->end) {
            --s->depth;
            continue;
        }
        maple_node* n = to_node(f->enc);
        maple_type t = type_of(f->enc);
        unsigned int i = f->next++;
        u32 a, b;
        slot_range(n, t, i, f->end, f->min, f->max, &a, &b);
        void* child = slots_of(n, t)[i];
        if (is_leaf(t)) {
            *lo = a;
            *hi = b;
            *entry = child;
            return true;
        }
        maple_node* cn = to_node(child);
        s->stack[++s->depth] = {child, a, b, 0, data_end(cn, type_of(child), b)};
    }
    return false;
}

struct level_build {
    maple_node* node;
    unsigned int used;  // entries in the current node
    unsigned int done;  // entries placed on this level
    unsigned int total, nodes, index;
    u32 node_min;
    unsigned long best_gap;
    unsigned int best_slot;
};

struct builder {
    mtree_write_state* w;
    mtree_cursor* mas;
    unsigned int levels;  // leaves are level 0
    level_build lv[kPath];
    void* top;
    unsigned long top_gap;
    u32 top_max;
};

void push(builder* b, unsigned int l, u32 end, void* entry, unsigned long gap);

void close_node(builder* b, unsigned int l, u32 end) {
    level_build* L = &b->lv[l];
    maple_type t = l == 0 ? maple_leaf_64 : internal_type(b->w->mt);
    maple_node* n = L->node;
    unsigned int last = L->used - 1;
    if (last < kPivots[t]) pivots_of(n, t)[last] = end;
    set_meta(n, t, last, L->best_slot);
    void* enc = mk_node(n, t);
    unsigned long gap = L->best_gap;
    L->node = nullptr;
    L->used = 0;
    L->index++;
    L->node_min = end + 1;
    L->best_gap = 0;
    L->best_slot = 0;
    if (l + 1 == b->levels) {
        b->top = enc;
        b->top_gap = gap;
        b->top_max = end;
        return;
    }
    push(b, l + 1, end, enc, gap);
}

void push(builder* b, unsigned int l, u32 end, void* entry, unsigned long gap) {
    level_build* L = &b->lv[l];
    maple_type t = l == 0 ? maple_leaf_64 : internal_type(b->w->mt);
    if (!L->node) L->node = take_node(b->mas);
    maple_node* n = L->node;
    unsigned int i = L->used++;
    if (i < kPivots[t]) pivots_of(n, t)[i] = end;
    slots_of(n, t)[i] = entry;
    if (l == 0) {
        if (!entry) {
            unsigned long g = (unsigned long)(end - (i ? (u32)pivots_of(n, t)[i - 1] + 1 : L->node_min)) + 1;
            if (g > L->best_gap) {
                L->best_gap = g;
                L->best_slot = i;
            }
        }
    } else {
        set_parent(to_node(entry), n, i);
        if (t == maple_arange_64) n->ma64.gap[i] = gap;
        if (i == 0 || gap > L->best_gap) {
            L->best_gap = gap;
            L->best_slot = i;
        }
    }
    L->done++;
    // Spread the level's entries evenly over its nodes.
    unsigned int boundary = (unsigned int)(((u64)(L->index + 1) * L->total) / L->nodes);
    if (L->done == boundary) close_node(b, l, end);
}

// Feeds the subtree's ranges with the write applied to fn.
template <typename Fn> void stream_with_write(const mtree_write_state* w, const path_level* top, Fn fn) {
    range_source src;
    source_init(&src, top->enc, top->min, top->max);
    u32 lo, hi;
    void* entry;
    bool written = false;
    while (source_next(&src, &lo, &hi, &entry)) {
        if (hi < w->index || lo > w->last) {
            if (lo > w->last && !written) {
                fn(w->last, w->entry);
                written = true;
            }
            fn(hi, entry);
            continue;
        }
        if (lo < w->index) fn(w->index - 1, entry);
        if (!written) {
            fn(w->last, w->entry);
            written = true;
        }
        if (hi > w->last) fn(hi, entry);
    }
    if (!written) fn(w->last, w->entry);
}

struct plan {
    unsigned int depth;  // path level being replaced
    unsigned int levels;
    unsigned int per_level[kPath];
    unsigned int nodes;
};

inline unsigned int ceil_div(unsigned int a, unsigned int b) { return (a + b - 1) / b; }

// Shapes `ranges` leaf entries into `levels` levels (0 = as many as needed);
// returns false when they do not end in one node.
bool shape(plan* p, const maple_tree* mt, unsigned int ranges, unsigned int levels, bool tight) {
    maple_type it = internal_type(mt);
    unsigned int leaf_fill = tight ? kSlots[maple_leaf_64] : kSlots[maple_leaf_64] * 3 / 4;
    unsigned int int_fill = tight ? kSlots[it] : kSlots[it] * 3 / 4;
    unsigned int count = ranges, l = 0;
    p->nodes = 0;
    for (;;) {
        unsigned int fill = l == 0 ? leaf_fill : int_fill;
        unsigned int cap = l == 0 ? kSlots[maple_leaf_64] : kSlots[it];
        unsigned int nodes = count <= cap ? 1 : ceil_div(count, fill);
        if (levels && l + 1 == levels) nodes = 1;
        if (nodes == 1 && count > cap) return false;
        p->per_level[l] = count;
        p->nodes += nodes;
        ++l;
        if (nodes == 1 && (!levels || l == levels)) break;
        if (levels && l >= levels) return false;
        if (l >= MAPLE_HEIGHT_MAX) return false;
        count = nodes;
    }
    p->levels = l;
    return true;
}

unsigned int count_ranges(const mtree_write_state* w, unsigned int d) {
    unsigned int n = 0;
    stream_with_write(w, &w->path[d], [&](u32, void*) { ++n; });
    return n;
}

// Finds the lowest path level whose subtree can absorb the write.  Out of
// line: its walk's buffer stays off the stack of the local restructure.
__noinline void make_plan(mtree_write_state* w, unsigned int start_depth, plan* p) {
    maple_type it = internal_type(w->mt);
    for (int d = (int)start_depth;; --d) {
        unsigned int ranges = count_ranges(w, (unsigned int)d);
        bool is_root = d == 0;
        unsigned int levels = is_root ? 0 : w->height - (unsigned int)d;
        if (shape(p, w->mt, ranges, levels, false) || shape(p, w->mt, ranges, levels, true)) {
            unsigned int top_entries = p->per_level[p->levels - 1];
            unsigned int min_entries = (p->levels == 1 ? kMinEnd[maple_leaf_64] : kMinEnd[it]) + 1u;
            if (is_root || top_entries >= min_entries) {
                p->depth = (unsigned int)d;
                return;
            }
        }
        BUG_ON(is_root);
    }
}

// Out of line, as is the root store: their buffers stay off the stack of
// the common stores.
__noinline void run_plan(mtree_write_state* w, mtree_cursor* mas, const plan* p) {
    builder b;
    b.w = w;
    b.mas = mas;
    b.levels = p->levels;
    b.top = nullptr;
    for (unsigned int l = 0; l < p->levels; ++l) {
        unsigned int total = p->per_level[l];
        unsigned int nodes = l + 1 < p->levels ? p->per_level[l + 1] : 1;
        b.lv[l] = {nullptr, 0, 0, total, nodes, 0, l == 0 ? w->path[p->depth].min : 0, 0, 0};
    }
    stream_with_write(w, &w->path[p->depth], [&](u32 end, void* entry) { push(&b, 0, end, entry, 0); });
    void* old = w->path[p->depth].enc;
    replace_at(w, p->depth, b.top);
    if (p->depth == 0) set_height(w->mt, p->levels);
    retire_subtree(w->mt, old, w->path[p->depth].min, w->path[p->depth].max);
    update_gaps(w, p->depth);
}

// ---- Local split and rebalance, level by level up the path ----

constexpr unsigned int kWide = 2 * MAPLE_RANGE64_SLOTS + 4;

struct wide_content {
    unsigned int count;
    u32 min;  // start of the first entry's range
    u32 pivot[kWide];
    void* slot[kWide];
    unsigned long gap[kWide];
};

void append(wide_content* wc, u32 end, void* entry, unsigned long gap) {
    wc->pivot[wc->count] = end;
    wc->slot[wc->count] = entry;
    wc->gap[wc->count] = gap;
    wc->count++;
}

// Appends entries [from, to] of a node covering [min, max].
void append_node(wide_content* wc, void* enc, u32 min, u32 max, unsigned int from, unsigned int to) {
    maple_node* n = to_node(enc);
    maple_type t = type_of(enc);
    unsigned int end = data_end(n, t, max);
    if (to > end) to = end;
    void** slots = slots_of(n, t);
    for (unsigned int i = from; i <= to && i <= end; ++i) {
        u32 lo, hi;
        slot_range(n, t, i, end, min, max, &lo, &hi);
        unsigned long g = t == maple_arange_64 ? n->ma64.gap[i] : 0;
        append(wc, hi, slots[i], g);
    }
}

// How many nodes an even spread of count entries needs.
inline unsigned int spread_nodes(unsigned int count, unsigned int cap) {
    if (count <= cap) return 1;
    if (count <= 2 * cap) return 2;
    return 3;
}

// Boundaries of the spread; a leaf avoids ending a node on an empty range.
void spread_bounds(const wide_content* wc, unsigned int k, unsigned int cap, bool leaf, unsigned int* bounds) {
    bounds[0] = 0;
    for (unsigned int j = 1; j < k; ++j) {
        unsigned int b = (unsigned int)(((u64)wc->count * j) / k);
        if (leaf && !wc->slot[b - 1]) {
            if (b - bounds[j - 1] < cap)
                ++b;
            else
                --b;
        }
        bounds[j] = b;
    }
    bounds[k] = wc->count;
}

// Builds one node from entries [a, b); returns it encoded.
void* build_node(mtree_cursor* mas, maple_tree* mt, const wide_content* wc, unsigned int a, unsigned int b,
                 bool leaf, unsigned long* gap_out) {
    maple_type t = leaf ? maple_leaf_64 : internal_type(mt);
    maple_node* n = take_node(mas);
    unsigned long* piv = pivots_of(n, t);
    void** slots = slots_of(n, t);
    unsigned long best = 0;
    unsigned int best_slot = 0;
    u32 start = a ? wc->pivot[a - 1] + 1 : wc->min;
    for (unsigned int i = a; i < b; ++i) {
        unsigned int k = i - a;
        if (k < kPivots[t]) piv[k] = wc->pivot[i];
        slots[k] = wc->slot[i];
        unsigned long g;
        if (leaf) {
            g = wc->slot[i] ? 0 : (unsigned long)(wc->pivot[i] - start) + 1;
        } else {
            g = wc->gap[i];
            set_parent(to_node(wc->slot[i]), n, k);
            if (t == maple_arange_64) n->ma64.gap[k] = g;
        }
        if (k == 0 || g > best) {
            best = g;
            best_slot = k;
        }
        start = wc->pivot[i] + 1;
    }
    set_meta(n, t, b - a - 1, leaf ? 0 : best_slot);
    *gap_out = best;
    return mk_node(n, t);
}

struct local_plan {
    unsigned int nodes;
};

// The nodes one level's spread makes (spread_nodes gives at most three).
struct spread_out {
    unsigned int count;
    u32 pivot[3];
    void* slot[3];
    unsigned long gap[3];
};

void spread_append(spread_out* so, u32 end, void* entry, unsigned long gap) {
    so->pivot[so->count] = end;
    so->slot[so->count] = entry;
    so->gap[so->count] = gap;
    so->count++;
}

// Puts the entries of a node covering [min, max] in front of wc's.
void prepend_node(wide_content* wc, void* enc, u32 min, u32 max) {
    unsigned int have = wc->count;
    unsigned int n = data_end(to_node(enc), type_of(enc), max) + 1;
    memmove(&wc->pivot[n], &wc->pivot[0], have * sizeof(wc->pivot[0]));
    memmove(&wc->slot[n], &wc->slot[0], have * sizeof(wc->slot[0]));
    memmove(&wc->gap[n], &wc->gap[0], have * sizeof(wc->gap[0]));
    wc->count = 0;
    append_node(wc, enc, min, max, 0, n - 1);
    wc->count = n + have;
    wc->min = min;
}

// Splits or joins from the leaf upwards.  With dry set only counts nodes,
// and leaves w as it is.
// A store may run deep in a system call with an interrupt still to come
// on the same stack: one level's entries are kept in a single buffer,
// joined and rebuilt in place.
void restructure(mtree_write_state* w, mtree_cursor* mas, const content* leaf_content, bool dry, local_plan* lp) {
    maple_tree* mt = w->mt;
    maple_type it = internal_type(mt);
    wide_content cur;
    int d = (int)w->height - 1;
    cur.count = 0;
    cur.min = w->path[d].min;
    for (unsigned int i = 0; i < leaf_content->count; ++i) append(&cur, leaf_content->pivot[i], leaf_content->slot[i], 0);
    // Old nodes replaced at this level: path offsets [lo, hi] in the parent.
    unsigned int lo = d > 0 ? w->path[d - 1].offset : 0, hi = lo;
    void* retire[2 * kPath + 2];
    unsigned int retire_count = 0;
    unsigned int height = w->height;
    lp->nodes = 0;
    retire[retire_count++] = w->path[d].enc;

    int leaf_d = d;
    for (;;) {
        bool leaf = d == leaf_d;
        unsigned int cap = leaf ? kSlots[maple_leaf_64] : kSlots[it];
        unsigned int min_entries = (leaf ? kMinEnd[maple_leaf_64] : kMinEnd[it]) + 1u;
        if (d > 0 && cur.count < min_entries) {
            // Join with the next child of the parent, or the previous for the last child.
            path_level* P = &w->path[d - 1];
            maple_node* pn = to_node(P->enc);
            maple_type pt = type_of(P->enc);
            if (P->end > 0) {
                unsigned int s = hi < P->end ? hi + 1 : lo - 1;
                u32 smin, smax;
                slot_range(pn, pt, s, P->end, P->min, P->max, &smin, &smax);
                void* sib = slots_of(pn, pt)[s];
                if (s < lo) {
                    prepend_node(&cur, sib, smin, smax);
                    lo = s;
                } else {
                    append_node(&cur, sib, smin, smax, 0, kSlots[maple_dense]);
                    hi = s;
                }
                retire[retire_count++] = sib;
            }
        }
        // A root node with a single child gives way to the child.
        if (d == 0 && !leaf && cur.count == 1) {
            if (!dry) {
                void* child = cur.slot[0];
                to_node(child)->parent = (unsigned long)mt | 1;
                WRITE_ONCE(mt->root, enc_to_root(child));
                set_height(mt, height - 1);
            }
            break;
        }
        unsigned int k = spread_nodes(cur.count, cap);
        lp->nodes += k;
        spread_out up;
        up.count = 0;
        u32 up_min = cur.min;
        if (!dry) {
            unsigned int bounds[4];
            spread_bounds(&cur, k, cap, leaf, bounds);
            for (unsigned int j = 0; j < k; ++j) {
                unsigned long g;
                void* enc = build_node(mas, mt, &cur, bounds[j], bounds[j + 1], leaf, &g);
                spread_append(&up, cur.pivot[bounds[j + 1] - 1], enc, g);
            }
        } else {
            for (unsigned int j = 0; j < k; ++j) spread_append(&up, 0, nullptr, 0);
        }
        if (d == 0) {
            if (k == 1) {
                if (!dry) {
                    void* enc = up.slot[0];
                    to_node(enc)->parent = (unsigned long)mt | 1;
                    WRITE_ONCE(mt->root, enc_to_root(enc));
                    set_height(mt, height);
                }
                break;
            }
            // A new root above the split halves.
            cur.count = 0;
            cur.min = up_min;
            for (unsigned int j = 0; j < up.count; ++j) append(&cur, up.pivot[j], up.slot[j], up.gap[j]);
            cur.pivot[cur.count - 1] = kMax;
            ++height;
            ++leaf_d;  // the loop's leaf test counts from the old leaf level
            if (!dry) {
                w->height++;
                for (int x = (int)w->height - 1; x > 0; --x) w->path[x] = w->path[x - 1];
            }
            d = 0;
            lo = hi = 0;
            continue;
        }
        path_level* P = &w->path[d - 1];
        if (k == 1 && lo == hi) {
            // One node replaces one: a single slot store publishes it.
            if (!dry) {
                maple_node* pn = to_node(P->enc);
                set_parent(to_node(up.slot[0]), pn, lo);
                WRITE_ONCE(slots_of(pn, type_of(P->enc))[lo], up.slot[0]);
                w->path[d].enc = up.slot[0];
                w->path[d].min = up_min;
                w->path[d].max = up.pivot[0];
                P->offset = lo;
                update_gaps(w, (unsigned int)d);
            }
            break;
        }
        // The parent is rebuilt with the new children in place of the old.
        cur.count = 0;
        cur.min = P->min;
        if (lo > 0) append_node(&cur, P->enc, P->min, P->max, 0, lo - 1);
        for (unsigned int j = 0; j < up.count; ++j) append(&cur, up.pivot[j], up.slot[j], up.gap[j]);
        if (hi < P->end) append_node(&cur, P->enc, P->min, P->max, hi + 1, P->end);
        if (cur.count > 0) cur.pivot[cur.count - 1] = P->max;
        retire[retire_count++] = P->enc;
        --d;
        lo = hi = d > 0 ? w->path[d - 1].offset : 0;
    }
    if (!dry)
        for (unsigned int i = 0; i < retire_count; ++i) node_retire(mt, to_node(retire[i]));
}

// ---- Store classification and execution ----

struct store_plan {
    store_type kind;
    unsigned int leaf;  // path level of the leaf
    content c;
    plan rebuild;
    unsigned int nodes;
};

bool local_kind(store_type kind) { return kind == wr_split_store || kind == wr_rebalance; }

// The classification of the last store a cursor was prepared for
// (mtree_cursor_preallocate), when it writes a leaf in place: the store
// itself takes it over while no tree was written since, instead of
// walking and classifying again.  Only stores of an entry that do not ask
// for the old one qualify: their classification depends on nothing else.
struct prepared_store {
    maple_tree* mt;
    u32 index, last;
    void* entry;
    u32 seq;
    store_type kind;
    unsigned int height;
    path_level path[kPath];
};
prepared_store last_prepared;

}  // namespace

#ifdef CONFIG_KTEST
const void* maple_kept_path_address() { return &last_prepared.path[0]; }
#endif

namespace {

bool in_place_kind(store_type kind) {
    return kind == wr_exact_fit || kind == wr_append || kind == wr_slot_store || kind == wr_node_store;
}

// The kept plan is one for all trees, and trees under an outside lock are
// written with preemption on: another task's keep must not land between
// the check and the copy, or a store would run on that task's path.
void prepared_keep(const mtree_write_state* w, const store_plan* sp) {
    preempt_guard g;
    last_prepared.mt = nullptr;
    if (!w->entry || sp->nodes || !in_place_kind(sp->kind)) return;
    last_prepared.index = w->index;
    last_prepared.last = w->last;
    last_prepared.entry = w->entry;
    last_prepared.seq = mtree_write_seq;
    last_prepared.kind = sp->kind;
    last_prepared.height = w->height;
    for (unsigned int d = 0; d < w->height; ++d) last_prepared.path[d] = w->path[d];
    last_prepared.mt = w->mt;
}

bool prepared_take(mtree_write_state* w, store_plan* sp) {
    preempt_guard g;
    prepared_store& p = last_prepared;
    if (p.mt != w->mt || p.index != w->index || p.last != w->last || p.entry != w->entry ||
        p.seq != mtree_write_seq)
        return false;
    p.mt = nullptr;
    w->height = p.height;
    for (unsigned int d = 0; d < p.height; ++d) w->path[d] = p.path[d];
    sp->kind = p.kind;
    sp->leaf = p.height - 1;
    sp->nodes = 0;
    return true;
}

// The range holding index, looked up in the leaf of pos when the leaf
// covers it, else by a walk that moves pos.
range_at lookup_near(maple_tree* mt, leaf_pos* pos, u32 index) {
    maple_node* n = pos->leaf;
    if (n && index >= pos->min && index <= pos->max && !node_dead(n)) {
        unsigned int i = slot_for(n, maple_leaf_64, index, pos->max, pos->end);
        range_at r;
        slot_range(n, maple_leaf_64, i, pos->end, pos->min, pos->max, &r.start, &r.last);
        r.entry = n->mr64.slot[i];
        pos->offset = i;
        return r;
    }
    return walk_index(mt, index, pos);
}

// Grows a NULL store over the empty ranges next to it; r is the range
// holding *index and pos its leaf position.
void merge_null_neighbours(maple_tree* mt, range_at r, leaf_pos pos, u32* index, u32* last) {
    if (!r.entry) {
        *index = r.start;
    } else if (*index == r.start && *index > 0) {
        leaf_pos before = pos;
        range_at p;
        if (!leaf_step(&before, false, &p)) p = walk_index(mt, *index - 1);
        if (!p.entry) *index = p.start;
    }
    if (r.last < *last) r = lookup_near(mt, &pos, *last);  // else r holds last too
    if (!r.entry) {
        *last = r.last;
    } else if (*last == r.last && *last < kMax) {
        range_at n;
        if (!leaf_step(&pos, true, &n)) n = walk_index(mt, *last + 1);
        if (!n.entry) *last = n.last;
    }
}

// The old entry at the write's start and, for a NULL store, the range
// grown over its empty neighbours: one walk from the root for both.
void prepare_write(mtree_write_state* w, void** old_out) {
    if (!old_out && w->entry) return;
    leaf_pos pos;
    range_at r = walk_index(w->mt, w->index, &pos);
    if (old_out) *old_out = r.entry;
    if (!w->entry) merge_null_neighbours(w->mt, r, pos, &w->index, &w->last);
}

void classify(mtree_write_state* w, store_plan* sp) {
    maple_tree* mt = w->mt;
    sp->nodes = 0;
    if (!root_is_node(mt->root)) {
        sp->kind = wr_store_root;
        bool in_root = w->index == 0 && w->last == 0 && w->entry && !xa_is_internal(w->entry);
        bool to_empty = !w->entry && (w->index == 0 || !mt->root);
        sp->nodes = (in_root || !w->entry || to_empty) ? 0 : 1;
        return;
    }
    w->height = record_path(w, w->index);
    unsigned int leaf = w->height - 1;
    sp->leaf = leaf;
    path_level* lv = &w->path[leaf];
    if (w->last > lv->max) {
        sp->kind = wr_spanning_store;
    } else if (w->index == 0 && w->last == kMax) {
        sp->kind = wr_new_root;
        sp->nodes = w->entry ? 1 : 0;
        return;
    } else {
        maple_node* n = to_node(lv->enc);
        u32 lo, hi;
        slot_range(n, maple_leaf_64, lv->offset, lv->end, lv->min, lv->max, &lo, &hi);
        if (lo == w->index && hi == w->last) {
            sp->kind = wr_exact_fit;
            return;
        }
        // The kind follows from the count; the new content is built only
        // when the store is carried out.
        unsigned int count = count_with_write(w, lv, leaf_span_of(w, lv));
        unsigned int new_end = count - 1;
        if (new_end < kMinEnd[maple_leaf_64] && leaf > 0) {
            sp->kind = wr_rebalance;
        } else if (count > kSlots[maple_leaf_64]) {
            sp->kind = wr_split_store;
        } else if (mt_in_rcu(mt)) {
            sp->kind = new_end == lv->end ? wr_slot_store : wr_node_store;
            sp->nodes = 1;  // a replacement leaf
            return;
        } else {
            sp->kind = lv->end == lv->offset ? wr_append : (new_end == lv->end ? wr_slot_store : wr_node_store);
            return;
        }
    }
    if (w->index == 0 && w->last == kMax) {
        sp->kind = wr_new_root;
        sp->nodes = w->entry ? 1 : 0;
        return;
    }
    if (local_kind(sp->kind)) {
        leaf_with_write(w, &w->path[leaf], &sp->c);
        local_plan lp;
        restructure(w, nullptr, &sp->c, true, &lp);
        sp->nodes = lp.nodes;
        return;
    }
    unsigned int start = leaf;
    if (sp->kind == wr_spanning_store) {
        // The lowest level whose range holds the whole write.
        while (start > 0 && w->path[start].max < w->last) --start;
    } else if (start > 0) {
        --start;
    }
    make_plan(w, start, &sp->rebuild);
    sp->nodes = sp->rebuild.nodes;
}

__noinline void store_root_kind(mtree_write_state* w, mtree_cursor* mas) {
    maple_tree* mt = w->mt;
    void* old = mt->root;
    if (!w->entry) {
        if (w->index == 0) WRITE_ONCE(mt->root, nullptr);
        return;
    }
    if (w->index == 0 && w->last == 0 && !xa_is_internal(w->entry)) {
        WRITE_ONCE(mt->root, w->entry);
        return;
    }
    maple_node* n = take_node(mas);
    content c;
    c.count = 0;
    if (old) {
        c.pivot[c.count] = 0;
        c.slot[c.count++] = old;
    }
    u32 first_free = old ? 1 : 0;
    if (w->index > first_free) {
        c.pivot[c.count] = w->index - 1;
        c.slot[c.count++] = nullptr;
    }
    c.pivot[c.count] = w->last;
    c.slot[c.count++] = w->entry;
    if (w->last != kMax) {
        c.pivot[c.count] = kMax;
        c.slot[c.count++] = nullptr;
    }
    // A store over index 0 replaces the old root entry.
    if (old && w->index == 0) {
        for (unsigned int i = 0; i + 1 < c.count; ++i) {
            c.pivot[i] = c.pivot[i + 1];
            c.slot[i] = c.slot[i + 1];
        }
        c.count--;
    }
    fill_leaf(n, &c, 0);
    void* enc = mk_node(n, maple_leaf_64);
    n->parent = (unsigned long)mt | 1;
    set_height(mt, 1);
    WRITE_ONCE(mt->root, enc_to_root(enc));
}

void execute(mtree_write_state* w, store_plan* sp, mtree_cursor* mas) {
    maple_tree* mt = w->mt;
    switch (sp->kind) {
    case wr_store_root:
        store_root_kind(w, mas);
        return;
    case wr_new_root: {
        void* old = mt->root;
        if (w->entry) {
            maple_node* n = take_node(mas);
            n->mr64.slot[0] = w->entry;
            n->mr64.pivot[0] = kMax;
            set_meta(n, maple_leaf_64, 0, 0);
            n->parent = (unsigned long)mt | 1;
            WRITE_ONCE(mt->root, enc_to_root(mk_node(n, maple_leaf_64)));
            set_height(mt, 1);
        } else {
            WRITE_ONCE(mt->root, nullptr);
            set_height(mt, 0);
        }
        if (root_is_node(old)) retire_subtree(mt, root_to_enc(old), 0, kMax);
        return;
    }
    case wr_exact_fit: {
        path_level* lv = &w->path[sp->leaf];
        maple_node* n = to_node(lv->enc);
        WRITE_ONCE(n->mr64.slot[lv->offset], w->entry);
        update_gaps(w, sp->leaf);
        return;
    }
    case wr_append:
    case wr_slot_store:
    case wr_node_store: {
        path_level* lv = &w->path[sp->leaf];
        if (mt_in_rcu(mt)) {
            leaf_with_write(w, lv, &sp->c);
            maple_node* n = take_node(mas);
            fill_leaf(n, &sp->c, 0);
            void* old = lv->enc;
            replace_at(w, sp->leaf, mk_node(n, maple_leaf_64));
            node_retire(mt, to_node(old));
        } else {
            // In place: the slots before the write stay as they are.
            leaf_with_write(w, lv, &sp->c, lv->offset);
            fill_leaf(to_node(lv->enc), &sp->c, lv->end, lv->offset);
        }
        lv->end = sp->c.count - 1;
        update_gaps(w, sp->leaf);
        return;
    }
    case wr_split_store:
    case wr_rebalance: {
        local_plan lp;
        restructure(w, mas, &sp->c, false, &lp);
        return;
    }
    case wr_spanning_store:
        run_plan(w, mas, &sp->rebuild);
        return;
    default:
        BUG_ON(true);
    }
}

bool refused_entry(const void* entry, unsigned long limit) {
    return xa_is_internal(entry) && (unsigned long)entry <= limit;
}

// One store attempt with the lock held; -ENOMEM when nodes were missing.
int store_locked(mtree_cursor* mas, void* entry, gfp_t gfp, void** old_out) {
    maple_tree* mt = mas->tree;
    mtree_write_state w;
    w.mt = mt;
    w.index = mas->index;
    w.last = mas->last;
    w.entry = entry;
    w.height = 0;
    store_plan sp;
    if (old_out || !prepared_take(&w, &sp)) {
        prepare_write(&w, old_out);
        classify(&w, &sp);
    }
    mas->store_kind = sp.kind;
    mas->request = sp.nodes;
    if (!obtain_nodes(mas, sp.nodes, gfp)) {
        mas->status = ma_error;
        mas->node = XA_ERROR(-ENOMEM);
        return -ENOMEM;
    }
    note_write();
    execute(&w, &sp, mas);
    mas->status = ma_start;
    return 0;
}

// Stores with non-sleeping allocation first, then (if allowed) allocates
// with the caller's mode and retries.  The tree's own lock is dropped for
// that allocation; an outside lock is the caller's, who may sleep under it
// when its mode allows sleeping, so it stays held (and the tree cannot
// change meanwhile).
int store_retry(mtree_cursor* mas, void* entry, gfp_t gfp, void** old_out) {
    for (;;) {
        u32 index = mas->index, last = mas->last;
        int err = store_locked(mas, entry, GFP_NOWAIT, old_out);
        if (err != -ENOMEM) {
            release_nodes(mas);
            return err;
        }
        mas->index = index;
        mas->last = last;
        maple_tree* mt = mas->tree;
        if (!gfpflags_allow_blocking(gfp)) {
            release_nodes(mas);
            return -ENOMEM;
        }
        unsigned int need = mas->request;
        mtree_unlock(mt);
        bool got = obtain_nodes(mas, need, gfp);
        mtree_lock(mt);
        if (!got) {
            release_nodes(mas);
            return -ENOMEM;
        }
        mtree_cursor_reset(mas);
    }
}

}  // namespace

int mtree_cursor_store_kind(mtree_cursor* mas, void* entry) {
    mtree_write_state w;
    w.mt = mas->tree;
    w.index = mas->index;
    w.last = mas->last;
    w.entry = entry;
    w.height = 0;
    prepare_write(&w, nullptr);
    store_plan sp;
    classify(&w, &sp);
    prepared_keep(&w, &sp);
    mas->store_kind = sp.kind;
    mas->request = sp.nodes;
    return sp.kind;
}

int mtree_cursor_store_alloc(mtree_cursor* mas, void* entry, gfp_t gfp) {
    if (WARN_ON_ONCE(refused_entry(entry, 0x402))) return -EINVAL;
    return store_retry(mas, entry, gfp, nullptr);
}

void* mtree_cursor_store(mtree_cursor* mas, void* entry) {
    void* old = nullptr;
    bool pre = mas->flags & MA_STATE_PREALLOC;
    // An entry replacing another over exactly its range, at a kept
    // position: an exact fit, written in place; no gap changes.
    if (entry && kept_leaf(mas)) {
        maple_node* n = to_node(mas->node);
        void** slot = &n->mr64.slot[mas->offset];
        u32 lo, hi;
        slot_range(n, maple_leaf_64, mas->offset, mas->end, mas->min, mas->max, &lo, &hi);
        if (!node_dead(n) && *slot && lo == mas->index && hi == mas->last) {
            old = *slot;
            note_write();
            WRITE_ONCE(*slot, entry);
            mas->store_kind = wr_exact_fit;
            mas->request = 0;
            if (!pre) release_nodes(mas);
            return old;
        }
    }
    int err = store_locked(mas, entry, GFP_NOWAIT, &old);
    BUG_ON(err && pre);
    if (!pre) release_nodes(mas);
    return old;
}

int mtree_cursor_preallocate(mtree_cursor* mas, void* entry, gfp_t gfp) {
    mtree_cursor_store_kind(mas, entry);
    if (!obtain_nodes(mas, mas->request, gfp)) {
        release_nodes(mas);
        return -ENOMEM;
    }
    mas->flags |= MA_STATE_PREALLOC;
    return 0;
}

void mtree_cursor_store_prealloc(mtree_cursor* mas, void* entry) {
    int err = store_locked(mas, entry, GFP_NOWAIT, nullptr);
    BUG_ON(err);
    release_nodes(mas);
}

void mtree_cursor_release(mtree_cursor* mas) { release_nodes(mas); }

void* mtree_cursor_erase(mtree_cursor* mas) {
    range_at r = walk_index(mas->tree, mas->index);
    if (!r.entry) return nullptr;
    mas->index = r.start;
    mas->last = r.last;
    // Out of memory the range stays in the tree: report nothing erased, so the
    // caller does not free an entry the tree still hands out.
    if (store_retry(mas, nullptr, GFP_KERNEL, nullptr)) return nullptr;
    return r.entry;
}

int mtree_cursor_insert(mtree_cursor* mas, void* entry) {
    range_at r = walk_index(mas->tree, mas->index);
    if (r.entry || r.last < mas->last) return -EEXIST;
    return store_retry(mas, entry, GFP_NOWAIT, nullptr);
}

int mtree_store_span(maple_tree* mt, u32 first, u32 last, void* entry, gfp_t gfp) {
    if (last < first) return -EINVAL;
    if (WARN_ON_ONCE(refused_entry(entry, 0x402))) return -EINVAL;
    mtree_lock(mt);
    if (!first && !last && entry && !xa_is_internal(entry) && !root_is_node(mt->root)) {
        // Index 0 of a tree without nodes: the entry becomes the root.
        note_write();
        WRITE_ONCE(mt->root, entry);
        mtree_unlock(mt);
        return 0;
    }
    MTREE_CURSOR(mas, mt, first, last);
    int err = store_retry(&mas, entry, gfp, nullptr);
    mtree_unlock(mt);
    return err;
}

int mtree_store_at(maple_tree* mt, u32 index, void* entry, gfp_t gfp) {
    return mtree_store_span(mt, index, index, entry, gfp);
}

int mtree_insert_span(maple_tree* mt, u32 first, u32 last, void* entry, gfp_t gfp) {
    if (last < first) return -EINVAL;
    if (WARN_ON_ONCE(refused_entry(entry, 0x402))) return -EINVAL;
    MTREE_CURSOR(mas, mt, first, last);
    mtree_lock(mt);
    range_at r = walk_index(mt, first);
    int err;
    if (r.entry || r.last < last)
        err = -EEXIST;
    else
        err = store_retry(&mas, entry, gfp, nullptr);
    mtree_unlock(mt);
    return err;
}

int mtree_insert(maple_tree* mt, u32 index, void* entry, gfp_t gfp) {
    return mtree_insert_span(mt, index, index, entry, gfp);
}

void* mtree_erase(maple_tree* mt, u32 index) {
    MTREE_CURSOR(mas, mt, index, index);
    mtree_lock(mt);
    void* entry = mtree_cursor_erase(&mas);
    mtree_unlock(mt);
    return entry;
}

namespace {

int alloc_span(maple_tree* mt, u32* start, void* entry, u32 size, u32 min, u32 max, gfp_t gfp, bool high) {
    if (!mt_is_alloc(mt)) return -EINVAL;
    if (WARN_ON_ONCE(refused_entry(entry, 0xfff))) return -EINVAL;
    MTREE_CURSOR(mas, mt, 0, 0);
    mtree_lock(mt);
    int err = find_gap(&mas, min, max, size, high);
    if (!err) {
        *start = mas.index;
        mas.status = ma_start;
        err = store_retry(&mas, entry, gfp, nullptr);
    }
    mtree_unlock(mt);
    return err;
}

}  // namespace

int mtree_alloc_span_low(maple_tree* mt, u32* start, void* entry, u32 size, u32 min, u32 max, gfp_t gfp) {
    return alloc_span(mt, start, entry, size, min, max, gfp, false);
}

int mtree_alloc_span_high(maple_tree* mt, u32* start, void* entry, u32 size, u32 min, u32 max, gfp_t gfp) {
    return alloc_span(mt, start, entry, size, min, max, gfp, true);
}

int mtree_alloc_next_cyclic(maple_tree* mt, u32* start, void* entry, u32 range_lo, u32 range_hi, u32* next,
                            gfp_t gfp) {
    if (!mt_is_alloc(mt)) return -EINVAL;
    if (WARN_ON_ONCE(refused_entry(entry, 0xfff))) return -EINVAL;
    MTREE_CURSOR(mas, mt, 0, 0);
    mtree_lock(mt);
    u32 from = *next > range_lo ? *next : range_lo;
    int ret = from <= range_hi ? find_gap(&mas, from, range_hi, 1, false) : -EBUSY;
    if (ret == 0 && (mt->flags & MT_FLAGS_ALLOC_WRAPPED)) {
        mt->flags &= ~MT_FLAGS_ALLOC_WRAPPED;
        ret = 1;
    }
    if (ret < 0 && from > range_lo) {
        mas.status = ma_start;
        ret = find_gap(&mas, range_lo, range_hi, 1, false);
        if (ret == 0) ret = 1;
    }
    if (ret >= 0) {
        u32 index = mas.index;
        mas.last = index;
        mas.status = ma_start;
        int err = store_retry(&mas, entry, gfp, nullptr);
        if (err) {
            ret = err;
        } else {
            *start = index;
            *next = index + 1;
            if (index == kMax) mt->flags |= MT_FLAGS_ALLOC_WRAPPED;
        }
    }
    mtree_unlock(mt);
    return ret;
}

void mtree_clear_locked(maple_tree* mt) {
    void* root = mt->root;
    note_write();
    WRITE_ONCE(mt->root, nullptr);
    set_height(mt, 0);
    if (root_is_node(root)) retire_subtree(mt, root_to_enc(root), 0, kMax);
}

void mtree_clear(maple_tree* mt) {
    mtree_lock(mt);
    mtree_clear_locked(mt);
    mtree_unlock(mt);
}

namespace {

void* copy_subtree(void* enc, u32 min, u32 max, gfp_t gfp, bool* failed) {
    maple_node* old = to_node(enc);
    maple_type t = type_of(enc);
    maple_node* n = (maple_node*)kmem_cache_alloc(maple_node_cache, gfp);
    if (!n) {
        *failed = true;
        return nullptr;
    }
    memcpy(n, old, sizeof(*n));
    if (!is_leaf(t)) {
        unsigned int end = data_end(old, t, max);
        void** slots = slots_of(n, t);
        for (unsigned int i = 0; i <= end; ++i) {
            if (*failed) {
                slots[i] = nullptr;
                continue;
            }
            u32 lo, hi;
            slot_range(old, t, i, end, min, max, &lo, &hi);
            void* child = copy_subtree(slots[i], lo, hi, gfp, failed);
            slots[i] = child;
            if (child) set_parent(to_node(child), n, i);
        }
        for (unsigned int i = end + 1; i < kSlots[t]; ++i)
            if (i < kPivots[t] || t == maple_arange_64) slots[i] = nullptr;
    }
    return mk_node(n, t);
}

void free_copy(void* enc) {
    maple_node* n = to_node(enc);
    maple_type t = type_of(enc);
    if (!is_leaf(t)) {
        void** slots = slots_of(n, t);
        unsigned int limit = t == maple_arange_64 ? kSlots[t] : kSlots[t] - 1;  // the last word may be metadata
        for (unsigned int i = 0; i < limit; ++i)
            if (slots[i]) free_copy(slots[i]);
    }
    kmem_cache_free(maple_node_cache, n);
}

}  // namespace

int mtree_copy_tree(maple_tree* old_tree, maple_tree* new_tree, gfp_t gfp) {
    if (new_tree->root || (old_tree->flags & ~MT_FLAGS_HEIGHT_MASK) != (new_tree->flags & ~MT_FLAGS_HEIGHT_MASK))
        return -EINVAL;
    void* root = old_tree->root;
    note_write();
    if (!root_is_node(root)) {
        new_tree->root = root;
        return 0;
    }
    bool failed = false;
    void* enc = copy_subtree(root_to_enc(root), 0, kMax, gfp, &failed);
    if (failed) {
        if (enc) free_copy(enc);
        return -ENOMEM;
    }
    to_node(enc)->parent = (unsigned long)new_tree | 1;
    set_height(new_tree, mt_height(old_tree));
    WRITE_ONCE(new_tree->root, enc_to_root(enc));
    return 0;
}

// ---- Validation (used by the tests) ----

namespace {

int validate_node(maple_tree* mt, void* enc, u32 min, u32 max, unsigned int depth, unsigned int height,
                  void** last_entry, bool* have_last, unsigned long* gap_out) {
    int faults = 0;
    maple_node* n = to_node(enc);
    maple_type t = type_of(enc);
    if (node_dead(n)) return 1;
    unsigned int end = data_end(n, t, max);
    if (is_leaf(t) != (depth + 1 == height)) ++faults;  // leaves all at one depth
    void** slots = slots_of(n, t);
    u32 prev = min;
    unsigned long best = 0;
    for (unsigned int i = 0; i <= end; ++i) {
        u32 lo, hi;
        slot_range(n, t, i, end, min, max, &lo, &hi);
        if (i && lo != prev + 1) ++faults;
        if (lo > hi) ++faults;
        prev = hi;
        if (is_leaf(t)) {
            void* e = slots[i];
            if (!e && *have_last && !*last_entry) ++faults;  // adjacent empty ranges are merged
            *last_entry = e;
            *have_last = true;
            if (!e && (unsigned long)(hi - lo) + 1 > best) best = (unsigned long)(hi - lo) + 1;
        } else {
            void* child = slots[i];
            if (!child) {
                ++faults;
                continue;
            }
            maple_node* c = to_node(child);
            if (parent_of(c) != n || parent_slot(c) != i) ++faults;
            unsigned long g = 0;
            faults += validate_node(mt, child, lo, hi, depth + 1, height, last_entry, have_last, &g);
            if (t == maple_arange_64 && n->ma64.gap[i] != g) ++faults;
            if (g > best) best = g;
        }
    }
    if (prev != max) ++faults;
    *gap_out = best;
    return faults;
}

}  // namespace

int mt_validate(maple_tree* mt) {
    void* root = mt->root;
    if (!root_is_node(root)) return mt_height(mt) == 0 ? 0 : 1;
    void* enc = root_to_enc(root);
    if (to_node(enc)->parent != ((unsigned long)mt | 1)) return 1;
    void* last = nullptr;
    bool have = false;
    unsigned long gap;
    return validate_node(mt, enc, 0, kMax, 0, mt_height(mt), &last, &have, &gap);
}
