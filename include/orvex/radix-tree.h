// The radix tree: the older index interface over the XArray's root record
// and node format.  Tags are the XArray's marks under another name.  The
// root's flags word also carries the tree's own allocation flags (bits 4-24)
// and, for an ID map, the ID-map bit (tag 0 then means "free").
#pragma once

#include <orvex/xarray.h>

// Offers the older tree calls on top of the XArray: the root is the same type, so no conversion
// lies between the two interfaces. Lookups go by a 32-bit index, and walks use a radix_iter that
// the loop macros move from one run of slots to the next. The flags word of the root is shared
// between allocation flags, the ID-map bit and root tags, so code that writes it must leave the
// other parts alone.
typedef xarray radix_tree_root;

#define RADIX_TREE_MAP_SHIFT XA_CHUNK_SHIFT
#define RADIX_TREE_MAP_SIZE XA_CHUNK_SIZE
#define RADIX_TREE_MAP_MASK XA_CHUNK_MASK
#define RADIX_TREE_MAX_TAGS XA_MAX_MARKS
#define RADIX_TREE_RETRY XA_RETRY_ENTRY
#define RADIX_TREE_PRELOAD_SIZE 15

#define ROOT_IS_IDR XA_FLAGS_TRACK_FREE
#define ROOT_GFP_MASK 0x1fffff0u
// The first bit above ROOT_GFP_MASK, which ends at bit 24: tag 0 of the root is 1 << 25 =
// 0x2000000.
#define ROOT_TAG_SHIFT 25
#define IDR_FREE 0u

// The mask keeps stray bits of gfp from reading as the ID-map bit or as root tags. The values are
// positional and so depend on the field order of xarray.
#define RADIX_TREE_INIT(gfp) {(u32)(gfp) & ROOT_GFP_MASK, nullptr, {}}
#define RADIX_TREE(name, gfp) radix_tree_root name = RADIX_TREE_INIT(gfp)
// Overwrites head without freeing anything, so it is meant for a root that holds no nodes.
static inline void INIT_RADIX_TREE(radix_tree_root* root, gfp_t gfp) {
    root->flags = gfp & ROOT_GFP_MASK;
    root->head = nullptr;
}

static inline bool radix_tree_is_internal_node(const void* entry) { return xa_is_internal(entry); }
static inline bool radix_tree_empty(const radix_tree_root* root) { return root->head == nullptr; }

// A run of slots of one node (or the head) found by the iterator.
struct radix_iter {
    u32 index;
    u32 run_end;
    u32 tag_bits;
    radix_tree_node* node;
};

// The low four bits carry the tag number. Tag 0 would look like no tag at all, so
// RADIX_TREE_ITER_TAGGED says whether the number counts: 0x12 asks for tag 2, 0x10 for tag 0.
#define RADIX_TREE_ITER_TAG_MASK 0x0fu
#define RADIX_TREE_ITER_TAGGED 0x10u
#define RADIX_TREE_ITER_CONTIG 0x20u

// Leaves a null slot, which makes the loop macros fetch a run before the first pass. The start is
// kept in run_end, where the search picks up: start 40 gives index 0 and run_end 40. tag_bits and
// node hold nothing usable until a run has been found.
static inline void** radix_tree_iter_init(radix_iter* iter, u32 start) {
    iter->index = 0;
    iter->run_end = start;
    return nullptr;
}
// Makes the next step restart at the current index.
static inline void** radix_tree_iter_retry(radix_iter* iter) {
    // Pulls the end of the run back, so index 5 in a run ending at 8 gives run_end 5 and the
    // search looks at 5 again. The caller must store the returned null in its slot variable, or
    // the loop goes on with the stale slot.
    iter->run_end = iter->index;
    // Forgets the tagged slots still pending in the old run, since that run is about to be looked
    // up afresh.
    iter->tag_bits = 0;
    return nullptr;
}

int radix_tree_preload(gfp_t gfp);
int radix_tree_preload_when_sleepable(gfp_t gfp);
void idr_preload(gfp_t gfp);
// Balances the preemption disable that a preload leaves in force; the code between the two must
// not sleep.
static inline void radix_tree_preload_end() { preempt_enable(); }
static inline void idr_preload_end() { preempt_enable(); }

int radix_tree_insert(radix_tree_root* root, u32 index, void* item);
// The node and slot stored through nodep and slotp are what __radix_tree_replace takes, which
// saves a second descent.
void* __radix_tree_lookup(const radix_tree_root* root, u32 index, radix_tree_node** nodep, void*** slotp);
void* radix_tree_lookup(const radix_tree_root* root, u32 index);
void** radix_tree_lookup_slot(const radix_tree_root* root, u32 index);
void __radix_tree_replace(radix_tree_root* root, radix_tree_node* node, void** slot, void* item);
void radix_tree_replace_slot(radix_tree_root* root, void** slot, void* item);
void* radix_tree_delete_item(radix_tree_root* root, u32 index, void* item);
void* radix_tree_delete(radix_tree_root* root, u32 index);
void* radix_tree_tag_set(radix_tree_root* root, u32 index, unsigned int tag);
void* radix_tree_tag_clear(radix_tree_root* root, u32 index, unsigned int tag);
int radix_tree_tag_test(const radix_tree_root* root, u32 index, unsigned int tag);
static inline int radix_tree_tag_get(const radix_tree_root* root, u32 index, unsigned int tag) {
    return radix_tree_tag_test(root, index, tag);
}
bool radix_tree_tagged(const radix_tree_root* root, unsigned int tag);
unsigned int radix_tree_gang_lookup(const radix_tree_root* root, void** results, u32 first_index,
                                    unsigned int max_items);
unsigned int radix_tree_gang_lookup_tag(const radix_tree_root* root, void** results, u32 first_index,
                                        unsigned int max_items, unsigned int tag);
void** radix_tree_iter_next_run(const radix_tree_root* root, radix_iter* iter, unsigned int flags);
void** radix_tree_next_slot(void** slot, radix_iter* iter, unsigned int flags);
void radix_iter_replace_slot(radix_tree_root* root, const radix_iter* iter, void** slot, void* item);
void radix_iter_clear_tag(radix_tree_root* root, const radix_iter* iter, unsigned int tag);
void** idr_find_free_slot(radix_tree_root* root, radix_iter* iter, gfp_t gfp, u32 max);
void idr_destroy_tree(radix_tree_root* root);

// A null slot means the current run is used up, so the condition asks for another, and the loop
// ends when there is none.
#define radix_tree_for_each_slot(slot, root, iter, start)                       \
    for (slot = radix_tree_iter_init(iter, start); slot || (slot = radix_tree_iter_next_run(root, iter, 0)); \
         slot = radix_tree_next_slot(slot, iter, 0))
// The tag number goes just to the search for a run. Steps inside a run pass the tagged flag alone,
// because tag_bits already describes the slots of that tag.
#define radix_tree_for_each_tagged(slot, root, iter, start, tag)                \
    for (slot = radix_tree_iter_init(iter, start);                             \
         slot || (slot = radix_tree_iter_next_run(root, iter, RADIX_TREE_ITER_TAGGED | (tag))); \
         slot = radix_tree_next_slot(slot, iter, RADIX_TREE_ITER_TAGGED))
