// Associative arrays: an RCU-readable radix tree over index keys of any
// length, cut into 32-bit chunks and 4-bit levels.  Changes are prepared
// as edit scripts (all memory allocated up front) and committed with
// ordered pointer stores; what they replace is freed after a grace period.
#pragma once

#include <orvex/rcupdate.h>
#include <orvex/types.h>

// Lookups and walks descend from the root through tagged pointers, passing 16-slot nodes and
// shortcuts that jump over levels. Add and remove hand back an edit recording the pointer,
// back-pointer and count changes; the caller then passes it to assoc_array_edit_commit, or drops
// it with assoc_array_edit_discard. The ops table supplies key chunks, comparison and freeing, so
// the tree needs no knowledge of the objects' layout.
#define ASSOC_ARRAY_FAN_OUT 16
#define ASSOC_ARRAY_FAN_MASK (ASSOC_ARRAY_FAN_OUT - 1)
// Bits of key used per level: 1 << 4 gives the fan-out of 16, and a 32-bit chunk serves 32 / 4 = 8
// levels. Change these constants together.
#define ASSOC_ARRAY_LEVEL_STEP 4
#define ASSOC_ARRAY_LEVEL_STEP_MASK (ASSOC_ARRAY_LEVEL_STEP - 1)
#define ASSOC_ARRAY_KEY_CHUNK_SIZE 32
#define ASSOC_ARRAY_KEY_CHUNK_MASK (ASSOC_ARRAY_KEY_CHUNK_SIZE - 1)

// The tag takes the two low address bits, so leaves, nodes and shortcuts need at least 4-byte
// alignment and the tag must come off before a dereference.
struct assoc_array_ptr;  // tagged: 00 leaf, 01 node, 11 shortcut

struct assoc_array {
    assoc_array_ptr* root;
    unsigned long nr_leaves_on_tree;
};

struct assoc_array_ops {
    unsigned long (*get_key_chunk)(const void* index_key, int level);
    unsigned long (*get_object_key_chunk)(const void* object, int level);
    bool (*compare_object)(const void* object, const void* index_key);
    int (*diff_objects)(const void* object, const void* index_key);
    void (*free_object)(void* object);
};

struct assoc_array_node {
    assoc_array_ptr* back_pointer;
    u8 parent_slot;
    assoc_array_ptr* slots[ASSOC_ARRAY_FAN_OUT];
    unsigned long nr_leaves_on_branch;
};

struct assoc_array_shortcut {
    assoc_array_ptr* back_pointer;
    u8 parent_slot;
    int skip_to_level;
    assoc_array_ptr* next_node;
    // A flexible array that sizeof leaves out: an allocation must add one word for each key chunk
    // stored.
    unsigned long index_key[];
};

struct assoc_array_edit {
    rcu_head rcu;
    assoc_array* array;
    const assoc_array_ops* ops;
    const assoc_array_ops* ops_for_excised_subtree;
    assoc_array_ptr* leaf;
    assoc_array_ptr** leaf_p;
    assoc_array_ptr* dead_leaf;
    assoc_array_ptr* new_meta[3];
    assoc_array_ptr* excised_meta[1];
    assoc_array_ptr* excised_subtree;
    // Addresses of up to sixteen back pointers, one per slot of a node, which all receive the
    // single value in set_backpointers_to.
    assoc_array_ptr** set_backpointers[ASSOC_ARRAY_FAN_OUT];
    assoc_array_ptr* set_backpointers_to;
    assoc_array_node* adjust_count_on;
    long adjust_count_by;
    struct {
        assoc_array_ptr** ptr;
        assoc_array_ptr* to;
    } set[2];
    struct {
        u8* p;
        u8 to;
    } set_parent_slot[1];
    u8 segment_cache[ASSOC_ARRAY_FAN_OUT + 1];
};

// Frees nothing, so calling it on an array that still holds leaves would lose them.
static inline void assoc_array_init(assoc_array* array) {
    array->root = nullptr;
    array->nr_leaves_on_tree = 0;
}

void* assoc_array_lookup(const assoc_array* array, const assoc_array_ops* ops, const void* index_key);
int assoc_array_walk_all(const assoc_array* array, int (*iterator)(const void* leaf, void* iterator_data),
                         void* iterator_data);
assoc_array_edit* assoc_array_add(assoc_array* array, const assoc_array_ops* ops, const void* index_key,
                                  void* object);
assoc_array_edit* assoc_array_remove(assoc_array* array, const assoc_array_ops* ops, const void* index_key);
assoc_array_edit* assoc_array_remove_all(assoc_array* array, const assoc_array_ops* ops);
void assoc_array_edit_commit(assoc_array_edit* edit);
void assoc_array_edit_discard(assoc_array_edit* edit);
int assoc_array_collect(assoc_array* array, const assoc_array_ops* ops,
                        bool (*iterator)(void* object, void* iterator_data), void* iterator_data);
void assoc_array_free_all(assoc_array* array, const assoc_array_ops* ops);
