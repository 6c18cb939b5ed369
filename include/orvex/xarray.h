// The XArray: an array of pointer-sized entries indexed by a 32-bit index,
// stored as a tree of 16-slot nodes.  Readers walk under RCU; writers hold
// the array's lock (on this single-processor system a raised preemption
// count, with interrupts or softirqs off for arrays that ask for it).
#pragma once

#include <orvex/compiler.h>
#include <orvex/err.h>
#include <orvex/gfp.h>
#include <orvex/list.h>
#include <orvex/rcupdate.h>
#include <orvex/spinlock.h>
#include <orvex/types.h>

// Maps 32-bit indices to pointers, small integers or reserved markers, told apart by the low two
// bits of each entry. Cursor operations (xas_) walk the node tree and remember their place, while
// the xa_ functions work from an index and wrap locking around the double-underscore forms. A
// cursor's node field doubles as its status, so errors and restarts travel in it and are read back
// with xas_error. Marks are kept per slot in each node and summed up for the whole array in its
// flags.
#define XA_CHUNK_SHIFT 4
#define XA_CHUNK_SIZE 16
// Each level uses four index bits: index 0x123 goes through slot 1 of a node with shift 8, slot 2
// at shift 4 and slot 3 at shift 0. A full 32-bit index needs eight levels.
#define XA_CHUNK_MASK 15
#define XA_MAX_MARKS 3

typedef unsigned int xa_mark_t;
#define XA_MARK_0 0u
#define XA_MARK_1 1u
#define XA_MARK_2 2u
// A filter for the find functions that accepts every present entry. It is not a mark: a node has
// marks 0 to 2, so this value must not reach the functions that set, clear or get one.
#define XA_PRESENT 8u
// Shares mark 0, so an array that tracks free indices cannot use XA_MARK_0 for its own purposes.
#define XA_FREE_MARK XA_MARK_0

#define XA_FLAGS_LOCK_IRQ 0x1u
#define XA_FLAGS_LOCK_BH 0x2u
#define XA_FLAGS_TRACK_FREE 0x4u
#define XA_FLAGS_ZERO_BUSY 0x8u
#define XA_FLAGS_ALLOC_WRAPPED 0x10u
#define XA_FLAGS_ACCOUNT 0x20u
// Marks 0, 1 and 2 take bits 25, 26 and 27 of the array's flags, clear of the configuration bits
// below them.
#define XA_FLAGS_MARK(m) (0x2000000u << (m))
#define XA_FLAGS_MARK_MASK (XA_FLAGS_MARK(0) | XA_FLAGS_MARK(1) | XA_FLAGS_MARK(2))
// The free mark is set from the start because every index of a new array is free.
#define XA_FLAGS_ALLOC (XA_FLAGS_TRACK_FREE | XA_FLAGS_MARK(XA_FREE_MARK))
// Treats index 0 as taken, which lets users of the array keep 0 to mean "no id".
#define XA_FLAGS_ALLOC1 (XA_FLAGS_ALLOC | XA_FLAGS_ZERO_BUSY)

struct xarray {
    u32 flags;
    // Null for an empty array, a tagged node pointer for a tree, or a lone entry at index 0 that
    // needs no node.
    void* head;
    // No storage except in a build that records lock holders.
    [[no_unique_address]] spinlock_t xa_lock;
};

#define XARRAY_INIT(flags) {flags, nullptr, {}}
#define DEFINE_XARRAY_FLAGS(name, flags) xarray name = XARRAY_INIT(flags)
#define DEFINE_XARRAY(name) DEFINE_XARRAY_FLAGS(name, 0)
#define DEFINE_XARRAY_ALLOC(name) DEFINE_XARRAY_FLAGS(name, XA_FLAGS_ALLOC)
#define DEFINE_XARRAY_ALLOC1(name) DEFINE_XARRAY_FLAGS(name, XA_FLAGS_ALLOC1)

// Overwrites the head without freeing anything, so it is for new or already emptied arrays.
static inline void xa_init_flags(xarray* xa, u32 flags) {
    xa->flags = flags;
    xa->head = nullptr;
    spin_lock_init(&xa->xa_lock);
}
static inline void xa_init(xarray* xa) { xa_init_flags(xa, 0); }

// The interior node, shared with the radix tree (slab cache "radix_tree_node").
struct radix_tree_node {
    u8 shift;        // index bits below this node
    u8 offset;       // slot number in the parent
    u8 count;        // non-NULL slots, siblings included
    u8 value_count;  // slots holding value entries
    radix_tree_node* parent;  // also links a cursor's spare nodes
    xarray* array;            // XA_RCU_FREE once handed to RCU
    // The two members share storage: a node must be off any private list before it is handed to
    // RCU, whose head overwrites the list pointers.
    union {
        list_head private_list;
        rcu_head rcu_head;
    };
    void* slots[XA_CHUNK_SIZE];
    // One word per mark, with one bit for each of the 16 slots.
    u32 marks[XA_MAX_MARKS];
};
typedef radix_tree_node xa_node;

#define XA_RCU_FREE ((xarray*)1)

// ---- Entry encoding ----
static inline void* xa_mk_value(unsigned long v) { return (void*)((v << 1) | 1); }
// xa_mk_value(5) stores 11, and 11 >> 1 gives 5 back. The encoding shifts out the top bit, so a
// value must fit in one bit less than an unsigned long.
static inline unsigned long xa_to_value(const void* entry) { return (unsigned long)entry >> 1; }
static inline bool xa_is_value(const void* entry) { return (unsigned long)entry & 1; }
// Internal entries end in binary 10 and values in 1, so a stored pointer must be at least 4-byte
// aligned to be taken for neither.
static inline void* xa_mk_internal(unsigned long v) { return (void*)((v << 2) | 2); }
static inline unsigned long xa_to_internal(const void* entry) { return (unsigned long)entry >> 2; }
static inline bool xa_is_internal(const void* entry) { return ((unsigned long)entry & 3) == 2; }
// Siblings, retry and zero entries are small numbers (the zero entry is 1030), while a node's
// address lies above 4096. Error entries pass this test too, so check xa_is_err first where one
// may turn up.
static inline bool xa_is_node(const void* entry) { return xa_is_internal(entry) && (unsigned long)entry > 4096; }
static inline xa_node* xa_to_node(const void* entry) { return (xa_node*)((unsigned long)entry - 2); }
static inline void* xa_mk_node(const xa_node* node) { return (void*)((unsigned long)node | 2); }
static inline void* xa_mk_sibling(unsigned int offset) { return xa_mk_internal(offset); }
static inline unsigned int xa_to_sibling(const void* entry) { return (unsigned int)xa_to_internal(entry); }
// An entry covering slots 4 to 7 sits in slot 4, and slots 5 to 7 hold the sibling entry 18, which
// is 4 << 2 | 2. A sibling refers to a lower slot, so 14 is the highest offset and the comparison
// can exclude 15.
static inline bool xa_is_sibling(const void* entry) {
    return xa_is_internal(entry) && (unsigned long)entry < (unsigned long)xa_mk_sibling(XA_CHUNK_SIZE - 1);
}
#define XA_RETRY_ENTRY xa_mk_internal(256)
#define XA_ZERO_ENTRY xa_mk_internal(257)
static inline bool xa_is_retry(const void* entry) { return entry == XA_RETRY_ENTRY; }
static inline bool xa_is_zero(const void* entry) { return entry == XA_ZERO_ENTRY; }
// True for siblings and the retry entry (1026), false for the zero entry (1030) and for nodes.
static inline bool xa_is_advanced(const void* entry) {
    return xa_is_internal(entry) && (unsigned long)entry <= (unsigned long)XA_RETRY_ENTRY;
}
static inline bool xa_is_err(const void* entry) {
    return xa_is_internal(entry) && (unsigned long)entry >= (unsigned long)xa_mk_internal(-4095);
}
// The cast to signed makes the shift keep the sign: -12 is encoded as -46, and -46 >> 2 gives -12.
// Anything that is not an error yields 0.
static inline int xa_err(const void* entry) { return xa_is_err(entry) ? (int)((long)entry >> 2) : 0; }
#define XA_ERROR(err) xa_mk_internal((unsigned long)(long)(err))

static inline bool xa_marked(const xarray* xa, xa_mark_t mark) { return xa->flags & XA_FLAGS_MARK(mark); }
static inline bool xa_empty(const xarray* xa) { return xa->head == nullptr; }

struct kmem_cache;

// The maximum comes first in the structure, so build limits with XA_LIMIT, which takes them low
// end first and swaps them.
struct xa_limit {
    u32 max;
    u32 min;
};
#define XA_LIMIT(lo, hi) (xa_limit{(hi), (lo)})
#define xa_limit_32b XA_LIMIT(0, 0xffffffffu)
#define xa_limit_31b XA_LIMIT(0, 0x7fffffffu)

// ---- Locking: the flags tell which interrupts the lock masks ----
static inline void xa_lock(xarray* xa) { spin_lock(&xa->xa_lock); }
static inline void xa_unlock(xarray* xa) { spin_unlock(&xa->xa_lock); }
static inline void xa_lock_bh(xarray* xa) { spin_lock_bh(&xa->xa_lock); }
static inline void xa_unlock_bh(xarray* xa) { spin_unlock_bh(&xa->xa_lock); }
static inline void xa_lock_irq(xarray* xa) { spin_lock_irq(&xa->xa_lock); }
static inline void xa_unlock_irq(xarray* xa) { spin_unlock_irq(&xa->xa_lock); }
#define xa_lock_irqsave(xa, flags) spin_lock_irqsave(&(xa)->xa_lock, flags)
#define xa_unlock_irqrestore(xa, flags) spin_unlock_irqrestore(&(xa)->xa_lock, flags)

// ---- Cursor ----
typedef void (*xa_update_node_t)(xa_node* node);

// A walk in progress. Shift and extra_slots give the size of the entry to store, and node with
// offset gives the place reached.
struct xa_cursor {
    xarray* xa;
    u32 index;
    u8 shift;
    u8 extra_slots;
    u8 offset;
    // A node, null, or a marker with its low two bits in use: 1 for bounds, 3 for restart, binary
    // 10 for an error. Node alignment keeps these apart.
    xa_node* node;
    xa_node* spare_nodes;
    xa_update_node_t update_callback;
    void* reclaim_list;
};
typedef xa_cursor xa_state;

#define XAS_BOUNDS ((xa_node*)1)
#define XAS_RESTART ((xa_node*)3)

// Starts in the restart state, so the first operation walks down from the head.
#define XA_CURSOR(name, array, idx) xa_cursor name = {(array), (idx), 0, 0, 0, XAS_RESTART, nullptr, nullptr, nullptr}
#define XA_STATE(name, array, idx) XA_CURSOR(name, array, idx)
static inline int xas_error(const xa_cursor* xas) { return xa_err(xas->node); }
static inline void xas_set_err(xa_cursor* xas, long err) { xas->node = (xa_node*)XA_ERROR(err); }
// Null counts as valid here, which is why xas_is_node tests for it separately before the node is
// used.
static inline bool xas_invalid(const xa_cursor* xas) { return (unsigned long)xas->node & 3; }
static inline bool xas_valid(const xa_cursor* xas) { return !xas_invalid(xas); }
static inline bool xas_is_node(const xa_cursor* xas) { return xas_valid(xas) && xas->node; }
static inline void xas_reset(xa_cursor* xas) { xas->node = XAS_RESTART; }
// Leaves shift and extra_slots alone, so a cursor set up for a larger entry keeps that size at the
// new index.
static inline void xas_set(xa_cursor* xas, u32 index) {
    xas->index = index;
    xas->node = XAS_RESTART;
}
// Order 32 is the whole index space: every slot of a top-level node.
static inline void xas_set_order(xa_cursor* xas, u32 index, unsigned int order) {
    // The general formula would give shift 32, above the topmost node's 28, so this case asks for
    // all 16 slots of that node.
    if (order >= 32) {
        xas->index = 0;
        xas->shift = 28;
        xas->extra_slots = XA_CHUNK_MASK;
    } else {
        // Index 100 with order 6 is rounded down to 64, with shift 4 and 3 extra slots: four slots
        // of 16 indices each, covering 64 to 127.
        xas->index = index & ~(u32)((1ull << order) - 1);
        xas->shift = (u8)(order - order % XA_CHUNK_SHIFT);
        xas->extra_slots = (u8)((1u << (order % XA_CHUNK_SHIFT)) - 1);
    }
    xas->node = XAS_RESTART;
}
static inline void xas_set_update(xa_cursor* xas, xa_update_node_t update) { xas->update_callback = update; }
// Zero entries are skipped; a retry entry restarts the walk.
static inline bool xas_retry(xa_cursor* xas, const void* entry) {
    // True tells the caller to skip this entry and carry on with its loop. A zero entry leaves the
    // cursor where it is; a retry entry means the node can no longer be relied on, so the next
    // step starts from the head.
    if (xa_is_zero(entry)) return true;
    if (!xa_is_retry(entry)) return false;
    xas_reset(xas);
    return true;
}

void* xas_load(xa_cursor* xas);
void* xas_store_entry(xa_cursor* xas, void* entry);
static inline void* xas_store(xa_cursor* xas, void* entry) { return xas_store_entry(xas, entry); }
void* xas_create_path(xa_cursor* xas, bool allow_root);
void* xas_find(xa_cursor* xas, u32 max);
void* xas_find_marked(xa_cursor* xas, u32 max, xa_mark_t mark);
void* xas_find_conflict(xa_cursor* xas);
void* xas_prev_entry(xa_cursor* xas);
void xas_pause(xa_cursor* xas);
bool xas_get_mark(const xa_cursor* xas, xa_mark_t mark);
void xas_set_mark(const xa_cursor* xas, xa_mark_t mark);
void xas_clear_mark(const xa_cursor* xas, xa_mark_t mark);
void xas_init_marks(const xa_cursor* xas);
int xas_get_order(const xa_cursor* xas);
bool xas_nomem(xa_cursor* xas, gfp_t gfp);
bool __xas_nomem(xa_cursor* xas, gfp_t gfp);
void xas_destroy(xa_cursor* xas);
void xas_split_alloc(xa_cursor* xas, void* entry, unsigned int order, gfp_t gfp);
void xas_try_split(xa_cursor* xas, void* entry, unsigned int order);
unsigned int xas_try_split_min_order(unsigned int order);

// ---- Normal interface ----
void* xa_load(xarray* xa, u32 index);
void* xa_store(xarray* xa, u32 index, void* entry, gfp_t gfp);
// The double-underscore forms are called with the array's lock held, as the inline wrappers below
// do.
void* __xa_store(xarray* xa, u32 index, void* entry, gfp_t gfp);
void* xa_erase(xarray* xa, u32 index);
void* __xa_erase(xarray* xa, u32 index);
void* __xa_cmpxchg(xarray* xa, u32 index, void* old, void* entry, gfp_t gfp);
int __xa_insert(xarray* xa, u32 index, void* entry, gfp_t gfp);
int __xa_alloc(xarray* xa, u32* id, void* entry, xa_limit limit, gfp_t gfp);
int __xa_alloc_cyclic(xarray* xa, u32* id, void* entry, xa_limit limit, u32* next, gfp_t gfp);
void* xa_store_range(xarray* xa, u32 first, u32 last, void* entry, gfp_t gfp);
// The index is both input and output: the search starts there and the index found is written back,
// which xa_for_each relies on. Null means no match up to max, inclusive.
void* xa_find(xarray* xa, u32* index, u32 max, xa_mark_t filter);
// Starts beyond *index, so a loop moves on from the entry it has just handled.
void* xa_find_after(xarray* xa, u32* index, u32 max, xa_mark_t filter);
bool xa_get_mark(xarray* xa, u32 index, xa_mark_t mark);
void xa_set_mark(xarray* xa, u32 index, xa_mark_t mark);
void __xa_set_mark(xarray* xa, u32 index, xa_mark_t mark);
void xa_clear_mark(xarray* xa, u32 index, xa_mark_t mark);
void __xa_clear_mark(xarray* xa, u32 index, xa_mark_t mark);
int xa_get_order(xarray* xa, u32 index);
void xa_destroy(xarray* xa);
void xa_delete_node(xa_node* node, xa_update_node_t update);

// Returns the entry found, so the swap took place if the result equals old; an error comes back as
// an entry for xa_err. This and the wrappers below take the plain lock whatever the array's flags
// say, so an array locked with interrupts or softirqs off needs the matching lock call around the
// double-underscore form.
static inline void* xa_cmpxchg(xarray* xa, u32 index, void* old, void* entry, gfp_t gfp) {
    xa_lock(xa);
    void* curr = __xa_cmpxchg(xa, index, old, entry, gfp);
    xa_unlock(xa);
    return curr;
}
static inline int xa_insert(xarray* xa, u32 index, void* entry, gfp_t gfp) {
    xa_lock(xa);
    int err = __xa_insert(xa, index, entry, gfp);
    xa_unlock(xa);
    return err;
}
static inline int xa_alloc(xarray* xa, u32* id, void* entry, xa_limit limit, gfp_t gfp) {
    xa_lock(xa);
    int err = __xa_alloc(xa, id, entry, limit, gfp);
    xa_unlock(xa);
    return err;
}
// The position in next is handed over under the array's lock, so callers sharing it must go
// through the same array.
static inline int xa_alloc_cyclic(xarray* xa, u32* id, void* entry, xa_limit limit, u32* next, gfp_t gfp) {
    xa_lock(xa);
    int err = __xa_alloc_cyclic(xa, id, entry, limit, next, gfp);
    xa_unlock(xa);
    return err;
}
// An occupied slot is left as it is and also gives 0, since the entry returned is no error. A 0
// therefore means the index is in use or reserved, not that this call reserved it.
static inline int xa_reserve(xarray* xa, u32 index, gfp_t gfp) {
    return xa_err(xa_cmpxchg(xa, index, nullptr, XA_ZERO_ENTRY, gfp));
}
// Removes just the placeholder: if a real entry has been stored since the reservation, the
// comparison fails and it stays.
static inline void xa_release(xarray* xa, u32 index) { xa_cmpxchg(xa, index, XA_ZERO_ENTRY, nullptr, 0); }

// Both ends are inclusive. The index must be a u32 variable, and the loop body must leave it alone
// because each step continues from it.
#define xa_for_each_range(xa, index, entry, start, last)                        \
    for (index = start, entry = xa_find(xa, &index, last, XA_PRESENT); entry;  \
         entry = xa_find_after(xa, &index, last, XA_PRESENT))
#define xa_for_each(xa, index, entry) xa_for_each_range(xa, index, entry, 0, 0xffffffffu)
#define xa_for_each_marked(xa, index, entry, filter)                            \
    for (index = 0, entry = xa_find(xa, &index, 0xffffffffu, filter); entry;  \
         entry = xa_find_after(xa, &index, 0xffffffffu, filter))

// Node cache and RCU freeing, owned by the radix tree.
extern kmem_cache* radix_tree_node_cachep;
// Must run before an array needs its first node, as nodes come from the cache above.
void radix_tree_init();
// Receives the rcu_head inside the node, not the node itself.
void radix_tree_node_rcu_free(rcu_head* head);
