// The maple tree: a B-tree of non-overlapping ranges covering 0..0xFFFFFFFF,
// each holding one entry (possibly NULL).  Readers walk under RCU; writers
// hold the tree's lock (no storage on this system: a raised preemption
// count), unless the tree says an outside lock protects it.
#pragma once

#include <orvex/compiler.h>
#include <orvex/gfp.h>
#include <orvex/rcupdate.h>
#include <orvex/types.h>
#include <orvex/xarray.h>

#define MT_FLAGS_ALLOC_RANGE 0x1u
#define MT_FLAGS_USE_RCU 0x2u
#define MT_FLAGS_HEIGHT_OFFSET 2
#define MT_FLAGS_HEIGHT_MASK 0x7cu
#define MT_FLAGS_LOCK_MASK 0x300u
#define MT_FLAGS_LOCK_EXTERN 0x300u
#define MT_FLAGS_ALLOC_WRAPPED 0x800u
#define MAPLE_HEIGHT_MAX 31

struct maple_tree {
    u32 flags;
    void* root;
};

#define MTREE_INIT(flags) {(flags), nullptr}
#define DEFINE_MTREE(name) maple_tree name = MTREE_INIT(0)

static inline void mt_init_flags(maple_tree* mt, u32 flags) {
    mt->flags = flags;
    mt->root = nullptr;
}
static inline void mt_init(maple_tree* mt) { mt_init_flags(mt, 0); }
static inline unsigned int mt_height(const maple_tree* mt) {
    return (mt->flags & MT_FLAGS_HEIGHT_MASK) >> MT_FLAGS_HEIGHT_OFFSET;
}
static inline bool mt_in_rcu(const maple_tree* mt) { return mt->flags & MT_FLAGS_USE_RCU; }
static inline bool mt_is_alloc(const maple_tree* mt) { return mt->flags & MT_FLAGS_ALLOC_RANGE; }
static inline bool mtree_empty(const maple_tree* mt) { return mt->root == nullptr; }
static inline bool mt_external_lock(const maple_tree* mt) {
    return (mt->flags & MT_FLAGS_LOCK_MASK) == MT_FLAGS_LOCK_EXTERN;
}
static inline void mtree_lock(maple_tree* mt) {
    if (!mt_external_lock(mt)) preempt_disable();
}
static inline void mtree_unlock(maple_tree* mt) {
    if (!mt_external_lock(mt)) preempt_enable();
}

enum maple_type { maple_dense, maple_leaf_64, maple_range_64, maple_arange_64, maple_copy };

#define MAPLE_NODE_SLOTS 63
#define MAPLE_RANGE64_SLOTS 32
#define MAPLE_ARANGE64_SLOTS 21

// One 256-byte, 256-aligned slab object ("maple_node").
struct maple_node {
    unsigned long parent;  // tree | 1 for the root; parent | slot << 3 | 6; itself when dead
    union {
        struct {
            unsigned long pivot[MAPLE_RANGE64_SLOTS - 1];
            void* slot[MAPLE_RANGE64_SLOTS];
        } mr64;
        struct {
            unsigned long pivot[MAPLE_ARANGE64_SLOTS - 1];
            void* slot[MAPLE_ARANGE64_SLOTS];
            unsigned long gap[MAPLE_ARANGE64_SLOTS];
            u8 meta[4];  // data end, slot of the largest gap
        } ma64;
        void* slot[MAPLE_NODE_SLOTS];
        rcu_head rcu;
    };
};
static_assert(sizeof(maple_node) == 256, "maple nodes fill 256 bytes");

enum maple_status : u8 {
    ma_active = 0,
    ma_start = 1,
    ma_root = 2,
    ma_none = 3,
    ma_pause = 4,
    ma_overflow = 5,
    ma_underflow = 6,
    ma_error = 7,
};

enum store_type : u8 {
    wr_invalid = 0,
    wr_new_root = 1,
    wr_store_root = 2,
    wr_exact_fit = 3,
    wr_spanning_store = 4,
    wr_split_store = 5,
    wr_rebalance = 6,
    wr_append = 7,
    wr_node_store = 8,
    wr_slot_store = 9,
};

struct mtree_cursor {
    maple_tree* tree;
    u32 index;
    u32 last;
    void* node;  // encoded node, or an error entry in error status
    u32 min;
    u32 max;
    maple_node* prefill;  // spare nodes, linked through their parent word
    maple_node* single;
    u32 request;
    u8 status;
    u8 depth;
    u8 offset;
    u8 flags;  // bit 0: nodes preallocated for the next store
    u8 end;
    u8 store_kind;
};
typedef mtree_cursor ma_state;

#define MA_STATE_PREALLOC 0x1u
// The caller leaves the tree unchanged between this cursor's calls: the
// cursor keeps its leaf position (node, min, max, offset, end) and its next
// step within that leaf needs no walk from the root.
#define MA_STATE_KEEP_POSITION 0x2u

#define MTREE_CURSOR(name, mt, first, end_)                                     \
    mtree_cursor name = {(mt), (first), (end_), nullptr, 0, 0xffffffffu, nullptr, nullptr, 0, ma_start, 0, 0, 0, 0, 0}
#define MA_STATE(name, mt, first, end_) MTREE_CURSOR(name, mt, first, end_)

static inline void mtree_cursor_reset(mtree_cursor* mas) {
    mas->status = ma_start;
    mas->node = nullptr;
}
static inline void mtree_cursor_set_range(mtree_cursor* mas, u32 start, u32 last) {
    mas->index = start;
    mas->last = last;
    mtree_cursor_reset(mas);
}
static inline bool mtree_cursor_is_err(const mtree_cursor* mas) { return mas->status == ma_error; }

// Counts the writes to every tree: a pointer found in a tree stays the
// answer for its range while the count is unchanged.
extern u32 mtree_write_seq;
static inline u32 mtree_writes() { return READ_ONCE(mtree_write_seq); }

// ---- Reading ----
void* mtree_load(maple_tree* mt, u32 index);
void* mtree_cursor_walk(mtree_cursor* mas);
void* mtree_cursor_find(mtree_cursor* mas, u32 max);
void* mtree_cursor_next_range(mtree_cursor* mas, u32 max);
void* mtree_cursor_find_back(mtree_cursor* mas, u32 min);
void* mtree_cursor_prev(mtree_cursor* mas, u32 min);
void* mtree_cursor_prev_range(mtree_cursor* mas, u32 min);
void* mtree_find_from(maple_tree* mt, u32* index, u32 max);
// The first present entry whose range ends at or above index.
void* mtree_find_first(maple_tree* mt, u32 index);
// The same, and in *prev the last present entry that ends below index, or
// NULL when the entry found also holds index - 1.
void* mtree_find_first_with_prev(maple_tree* mt, u32 index, void** prev);
// The present entries nearest below and above the range holding index.
void mtree_find_neighbours(maple_tree* mt, u32 index, void** prev, void** next);
void mtree_cursor_pause(mtree_cursor* mas);
int mtree_cursor_find_gap(mtree_cursor* mas, u32 min, u32 max, u32 size);
int mtree_cursor_find_gap_rev(mtree_cursor* mas, u32 min, u32 max, u32 size);

// ---- Writing ----
int mtree_insert(maple_tree* mt, u32 index, void* entry, gfp_t gfp);
int mtree_insert_span(maple_tree* mt, u32 first, u32 last, void* entry, gfp_t gfp);
int mtree_store_span(maple_tree* mt, u32 first, u32 last, void* entry, gfp_t gfp);
int mtree_store_at(maple_tree* mt, u32 index, void* entry, gfp_t gfp);
void* mtree_erase(maple_tree* mt, u32 index);
int mtree_cursor_store_kind(mtree_cursor* mas, void* entry);
int mtree_cursor_store_alloc(mtree_cursor* mas, void* entry, gfp_t gfp);
void* mtree_cursor_store(mtree_cursor* mas, void* entry);
int mtree_cursor_preallocate(mtree_cursor* mas, void* entry, gfp_t gfp);
void mtree_cursor_store_prealloc(mtree_cursor* mas, void* entry);
void mtree_cursor_release(mtree_cursor* mas);
void* mtree_cursor_erase(mtree_cursor* mas);
int mtree_cursor_insert(mtree_cursor* mas, void* entry);
int mtree_alloc_span_low(maple_tree* mt, u32* start, void* entry, u32 size, u32 min, u32 max, gfp_t gfp);
int mtree_alloc_span_high(maple_tree* mt, u32* start, void* entry, u32 size, u32 min, u32 max, gfp_t gfp);
int mtree_alloc_next_cyclic(maple_tree* mt, u32* start, void* entry, u32 range_lo, u32 range_hi, u32* next,
                            gfp_t gfp);
void mtree_clear(maple_tree* mt);
void mtree_clear_locked(maple_tree* mt);
int mtree_copy_tree(maple_tree* old_tree, maple_tree* new_tree, gfp_t gfp);

void maple_tree_init();
// Checks the tree's structure; returns the number of faults found.
int mt_validate(maple_tree* mt);

#define mt_for_each(mt, entry, index, maxv)                                      \
    for (entry = mtree_find_from(mt, &(index), maxv); entry; entry = (index) ? mtree_find_from(mt, &(index), maxv) : nullptr)

#ifdef CONFIG_KTEST
// In-kernel tests: node allocations for this tree that may fail, fail
// (counted in maple_refused_nodes); a __GFP_NOFAIL one still succeeds.
extern const maple_tree* maple_refuse_nodes_for;
extern unsigned long maple_refused_nodes;
// Where the plan kept for the last prepared store holds its path.
const void* maple_kept_path_address();
#endif
