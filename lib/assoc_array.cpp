// Associative arrays.  A terminal node (the node where the key's nibble
// slot holds no node or shortcut) may keep its leaves in any slot, so a
// lookup scans the whole terminal node.  Every change is an edit script:
// new metadata is built privately, then a few ordered stores publish it.
#include <orvex/assoc_array.h>
#include <orvex/bug.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/slab.h>
#include <orvex/string.h>

namespace {

constexpr int FAN_OUT = ASSOC_ARRAY_FAN_OUT;
constexpr int STEP = ASSOC_ARRAY_LEVEL_STEP;

// The low two bits of a pointer carry its kind: bit 0 clear is a leaf, 01 a node, 11 a shortcut.
// Null has bit 0 clear and so counts as a leaf, which is why null has to be told apart before the
// kind matters. Nodes and shortcuts need at least 4-byte alignment to leave room for the tag.
inline bool is_meta(const assoc_array_ptr* x) { return (unsigned long)x & 1ul; }
inline bool is_leaf(const assoc_array_ptr* x) { return !is_meta(x); }
inline bool is_shortcut(const assoc_array_ptr* x) { return ((unsigned long)x & 3ul) == 3ul; }
inline bool is_node(const assoc_array_ptr* x) { return ((unsigned long)x & 3ul) == 1ul; }
inline void* to_leaf(const assoc_array_ptr* x) { return (void*)x; }
inline assoc_array_node* to_node(const assoc_array_ptr* x) { return (assoc_array_node*)((unsigned long)x & ~3ul); }
inline assoc_array_shortcut* to_shortcut(const assoc_array_ptr* x) {
    return (assoc_array_shortcut*)((unsigned long)x & ~3ul);
}
inline assoc_array_ptr* leaf_ptr(const void* p) { return (assoc_array_ptr*)p; }
inline assoc_array_ptr* node_ptr(const assoc_array_node* p) { return (assoc_array_ptr*)((unsigned long)p | 1ul); }
inline assoc_array_ptr* shortcut_ptr(const assoc_array_shortcut* p) {
    return (assoc_array_ptr*)((unsigned long)p | 3ul);
}

// Level is a bit position in the whole key, and only its remainder within the chunk is used as the
// shift. With 32-bit chunks, level 36 reads the nibble at bit 4 of the chunk that holds key bits
// 32 to 63.
inline int nibble(unsigned long chunk, int level) {
    return (int)((chunk >> (level & ASSOC_ARRAY_KEY_CHUNK_MASK)) & ASSOC_ARRAY_FAN_MASK);
}
inline int key_nibble(const assoc_array_ops* ops, const void* key, int level) {
    return nibble(ops->get_key_chunk(key, level), level);
}
inline int leaf_nibble(const assoc_array_ops* ops, const assoc_array_ptr* leaf, int level) {
    return nibble(ops->get_object_key_chunk(to_leaf(leaf), level), level);
}
// Rounds up, so a level part way into a chunk still counts that chunk: with 32-bit chunks, 32
// gives 1 and 36 gives 2.
inline int chunks_for(int level) { return (level + ASSOC_ARRAY_KEY_CHUNK_MASK) / ASSOC_ARRAY_KEY_CHUNK_SIZE; }

enum walk_status { walk_empty, walk_found_terminal, walk_found_wrong_shortcut };

// The status tells which fields are filled: walk_found_terminal sets node, level and slot,
// walk_found_wrong_shortcut sets the last three, and walk_empty sets none.
struct walk_result {
    assoc_array_node* node;
    int level;
    int slot;
    assoc_array_shortcut* shortcut;
    int sc_level;  // the level at which the shortcut's comparison started
    // The exact key bit that differs, not rounded to a nibble boundary; insert_at_wrong_shortcut
    // does the rounding.
    int diff_level;
};

// Descends from the root to the key's terminal node or a shortcut that
// does not match it.
walk_status assoc_array_descend(const assoc_array* array, const assoc_array_ops* ops, const void* key,
                                walk_result* result) {
    // A walk may overlap a commit, so each link is loaded once and that one value is both tested
    // and followed; a second load could give a pointer of another kind.
    assoc_array_ptr* cursor = READ_ONCE(array->root);
    int level = 0;
    if (!cursor) return walk_empty;
    for (;;) {
        if (is_shortcut(cursor)) {
            assoc_array_shortcut* sc = to_shortcut(cursor);
            // A shortcut has to move the level forward, or the loop below would compare nothing.
            BUG_ON(sc->skip_to_level <= level);
            for (int bit = level; bit < sc->skip_to_level;) {
                int chunk = bit / ASSOC_ARRAY_KEY_CHUNK_SIZE;
                unsigned long dissim = ops->get_key_chunk(key, bit) ^ sc->index_key[chunk];
                int from = bit & ASSOC_ARRAY_KEY_CHUNK_MASK;
                // How many bits of this chunk, counted from its bit 0, lie below skip_to_level; a
                // result of a full chunk or more means no upper cut. With 32-bit chunks, level 8
                // and skip_to_level 40, the first pass compares bits 8 to 31 and the second, with
                // end 8, compares bits 32 to 39.
                int end = sc->skip_to_level - chunk * ASSOC_ARRAY_KEY_CHUNK_SIZE;
                // Bits below the starting level belong to nodes and shortcuts higher up and take
                // no part in this comparison.
                if (from) dissim &= ~0ul << from;
                if (end < ASSOC_ARRAY_KEY_CHUNK_SIZE) dissim &= (1ul << end) - 1;
                if (dissim) {
                    result->shortcut = sc;
                    result->sc_level = level;
                    // The lowest set bit is the first difference in key order. With 32-bit chunks,
                    // chunk 1 and dissim 0x50 give 32 + 4 = 36.
                    result->diff_level = chunk * ASSOC_ARRAY_KEY_CHUNK_SIZE + __builtin_ctzl(dissim);
                    return walk_found_wrong_shortcut;
                }
                bit = (chunk + 1) * ASSOC_ARRAY_KEY_CHUNK_SIZE;
            }
            level = sc->skip_to_level;
            cursor = READ_ONCE(sc->next_node);
            continue;
        }
        assoc_array_node* node = to_node(cursor);
        int slot = key_nibble(ops, key, level);
        assoc_array_ptr* ptr = READ_ONCE(node->slots[slot]);
        // The walk ends here whether or not a leaf sits in the slot. A leaf found here may belong
        // to another key, and the wanted one may be in another slot, so callers compare the whole
        // node.
        if (!ptr || is_leaf(ptr)) {
            result->node = node;
            result->level = level;
            result->slot = slot;
            return walk_found_terminal;
        }
        cursor = ptr;
        level += STEP;
    }
}

// The location that points at a metadata block: the root or a parent slot.
assoc_array_ptr** parent_slot_of(assoc_array* array, assoc_array_ptr* back_pointer, int parent_slot) {
    // A null back pointer marks the topmost block. The slot number means something only when the
    // parent is a node, as a shortcut has a single link downwards.
    if (!back_pointer) return &array->root;
    if (is_shortcut(back_pointer)) return &to_shortcut(back_pointer)->next_node;
    return &to_node(back_pointer)->slots[parent_slot];
}

// The node above a block, through any shortcut.
assoc_array_node* parent_node(assoc_array_ptr* back_pointer) {
    while (back_pointer && is_shortcut(back_pointer)) back_pointer = to_shortcut(back_pointer)->back_pointer;
    // Shortcuts carry no leaf count, so the climbs in commit and remove step from node to node;
    // null ends them.
    return back_pointer ? to_node(back_pointer) : nullptr;
}

assoc_array_edit* new_edit(assoc_array* array, const assoc_array_ops* ops) {
    // Zeroed memory matters: commit, discard and the RCU callback take a null pointer in the edit
    // as a step that is not wanted.
    assoc_array_edit* edit = (assoc_array_edit*)kzalloc(sizeof(*edit), GFP_KERNEL);
    if (edit) {
        edit->array = array;
        edit->ops = ops;
    }
    return edit;
}

assoc_array_node* new_node(assoc_array_edit* edit, int index) {
    assoc_array_node* node = (assoc_array_node*)kzalloc(sizeof(*node), GFP_KERNEL);
    // Recording the block in new_meta lets assoc_array_edit_discard free it. Each block of one
    // edit needs its own index, or the earlier one would be lost.
    if (node) edit->new_meta[index] = node_ptr(node);
    return node;
}

assoc_array_shortcut* new_shortcut(assoc_array_edit* edit, int index, int skip_to_level) {
    // The key chunks follow the struct in the same allocation. They are indexed from the start of
    // the key, not from the level where the shortcut begins.
    size_t n = (size_t)chunks_for(skip_to_level);
    assoc_array_shortcut* sc =
        (assoc_array_shortcut*)kzalloc(sizeof(*sc) + n * sizeof(unsigned long), GFP_KERNEL);
    if (sc) {
        sc->skip_to_level = skip_to_level;
        edit->new_meta[index] = shortcut_ptr(sc);
    }
    return sc;
}

// The shortcut's chunks of the key, bits at and beyond skip_to cleared.
void fill_shortcut_key(const assoc_array_ops* ops, assoc_array_shortcut* sc, const void* key) {
    int n = chunks_for(sc->skip_to_level);
    for (int i = 0; i < n; ++i) sc->index_key[i] = ops->get_key_chunk(key, i * ASSOC_ARRAY_KEY_CHUNK_SIZE);
    int rest = sc->skip_to_level & ASSOC_ARRAY_KEY_CHUNK_MASK;
    // The cut gives unused bits a fixed value. With 32-bit chunks and skip_to_level 36, two chunks
    // are stored and the second keeps its low 4 bits; at 32 the only chunk is full and nothing is
    // cut.
    if (rest) sc->index_key[n - 1] &= (1ul << rest) - 1;
}

// Takes tagged metadata only. A leaf passed here would be handed to kfree as if it were a node.
void free_meta(assoc_array_ptr* p) {
    if (is_shortcut(p))
        kfree(to_shortcut(p));
    else
        kfree(to_node(p));
}

// Frees every block of a subtree, and its leaves when ops are given.
void destroy_subtree(assoc_array_ptr* root, const assoc_array_ops* ops) {
    if (!root) return;
    if (is_leaf(root)) {
        // Null ops leave the leaves alone, for trees whose leaves live on elsewhere or are freed
        // by another path.
        if (ops) ops->free_object(to_leaf(root));
        return;
    }
    if (is_shortcut(root)) {
        destroy_subtree(to_shortcut(root)->next_node, ops);
    } else {
        for (assoc_array_ptr* p : to_node(root)->slots) destroy_subtree(p, ops);
    }
    // The block goes last because its links are read during the descent.
    free_meta(root);
}

// Collects the leaves of a subtree into out (at most max); the count.
int gather_leaves(assoc_array_ptr* root, assoc_array_ptr* skip, assoc_array_ptr** out, int n, int max) {
    if (!root) return n;
    if (is_leaf(root)) {
        // The skipped leaf is the one being removed. The running count n is passed through the
        // recursion, so each branch appends after the one before it.
        if (root != skip) {
            BUG_ON(n >= max);
            out[n++] = root;
        }
        return n;
    }
    if (is_shortcut(root)) return gather_leaves(to_shortcut(root)->next_node, skip, out, n, max);
    for (assoc_array_ptr* p : to_node(root)->slots) n = gather_leaves(p, skip, out, n, max);
    return n;
}

int walk_subtree(assoc_array_ptr* root, int (*iterator)(const void*, void*), void* data) {
    if (!root) return 0;
    if (is_leaf(root)) return iterator(to_leaf(root), data);
    if (is_shortcut(root)) return walk_subtree(READ_ONCE(to_shortcut(root)->next_node), iterator, data);
    // Iterating by reference makes READ_ONCE load the slot itself; a loop variable by value would
    // already hold a plain copy.
    for (assoc_array_ptr*& slot : to_node(root)->slots) {
        int ret = walk_subtree(READ_ONCE(slot), iterator, data);
        // The first nonzero result from the iterator stops the walk and reaches the caller
        // unchanged.
        if (ret) return ret;
    }
    return 0;
}

// Runs after a grace period, when no reader that began before the commit can still hold a pointer
// to the old blocks or the dead leaf.
void edit_free_rcu(rcu_head* head) {
    assoc_array_edit* edit = container_of(head, assoc_array_edit, rcu);
    if (edit->dead_leaf) edit->ops->free_object(to_leaf(edit->dead_leaf));
    for (assoc_array_ptr* m : edit->excised_meta)
        if (m) free_meta(m);
    // The separate ops pointer decides the fate of the leaves. It is null when the removed leaf is
    // already covered by dead_leaf, so that leaf is not freed twice.
    if (edit->excised_subtree) destroy_subtree(edit->excised_subtree, edit->ops_for_excised_subtree);
    kfree(edit);
}

// A full terminal node: a replacement node and a child node for the
// cluster of leaves that share a nibble, behind a new shortcut when every
// leaf and the new key share the node's nibble and the node holds no
// other metadata.
bool insert_into_full_node(assoc_array_edit* edit, const assoc_array_ops* ops, const void* key,
                           walk_result* result) {
    assoc_array* array = edit->array;
    assoc_array_node* node = result->node;
    int level = result->level;
    assoc_array_ptr* ptr_to_node = node_ptr(node);
    // This link still points at the old node. It is the one place commit has to switch to put the
    // new blocks into the tree.
    assoc_array_ptr** parent_loc = parent_slot_of(array, node->back_pointer, node->parent_slot);
    assoc_array_ptr* up = node->back_pointer;
    u8 up_slot = node->parent_slot;

    // The caller has found no free slot and no equal key, so each slot holds either metadata or a
    // leaf with a different key.
    bool has_meta = false;
    for (assoc_array_ptr* p : node->slots) has_meta |= p && is_meta(p);
    bool all_same = !has_meta;
    int new_nib = key_nibble(ops, key, level);
    for (assoc_array_ptr* p : node->slots)
        if (p && is_leaf(p) && leaf_nibble(ops, p, level) != new_nib) all_same = false;

    assoc_array_shortcut* sc = nullptr;
    if (all_same) {
        // Nothing separates them here: skip the levels every key shares.
        int diff = 1 << 30;
        for (assoc_array_ptr* p : node->slots) {
            int d = ops->diff_objects(to_leaf(p), key);
            if (d < diff) diff = d;
        }
        BUG_ON(diff < 0);
        // Rounds the first differing bit down to the start of its nibble: with a step of 4, a
        // difference at bit 22 gives 20, and the replacement node then tests bits 20 to 23.
        int skip_to = diff & ~ASSOC_ARRAY_LEVEL_STEP_MASK;
        // The keys were just found to share the nibble at this level, so the first difference must
        // lie at least one step further on.
        BUG_ON(skip_to < level + STEP);
        sc = new_shortcut(edit, 2, skip_to);
        if (!sc) return false;
        fill_shortcut_key(ops, sc, key);
        sc->back_pointer = up;
        sc->parent_slot = up_slot;
        // The replacement node will sit below the shortcut, so from here on nibbles are taken at
        // the deeper level.
        level = skip_to;
        new_nib = key_nibble(ops, key, level);
    }
    assoc_array_node* repl = new_node(edit, 0);
    assoc_array_node* child = new_node(edit, 1);
    // Nothing in the live tree has been touched yet. The caller discards the edit, which frees
    // whichever blocks were recorded.
    if (!repl || !child) return false;

    // The clustering nibble: the first leaf slot whose nibble comes again
    // among the later leaves or the new key.
    int nibs[FAN_OUT];
    // Metadata slots get -1, which no nibble can equal, so the searches and the placing loop pass
    // over them.
    for (int i = 0; i < FAN_OUT; ++i)
        nibs[i] = node->slots[i] && is_leaf(node->slots[i]) ? leaf_nibble(ops, node->slots[i], level) : -1;
    // A repeat must exist. A leaf's nibble does not name a slot that holds metadata, so the leaves
    // and the new key are one more than the nibble values left to them. With nibbles 3, 7, 3 in
    // the first slots and a new nibble 9, the cluster is 3.
    int cluster = -1;
    for (int i = 0; i < FAN_OUT && cluster < 0; ++i) {
        if (nibs[i] < 0) continue;
        if (nibs[i] == new_nib) cluster = nibs[i];
        for (int j = i + 1; j < FAN_OUT && cluster < 0; ++j)
            if (nibs[j] == nibs[i]) cluster = nibs[i];
    }
    BUG_ON(cluster < 0);

    if (sc) {
        repl->back_pointer = shortcut_ptr(sc);
        repl->parent_slot = 0;
        sc->next_node = node_ptr(repl);
    } else {
        repl->back_pointer = up;
        repl->parent_slot = up_slot;
    }
    // Metadata keeps its slot; its back pointer moves to the replacement.
    int nbp = 0;
    for (int i = 0; i < FAN_OUT; ++i) {
        assoc_array_ptr* p = node->slots[i];
        if (p && is_meta(p)) {
            repl->slots[i] = p;
            assoc_array_ptr** bp = is_shortcut(p) ? &to_shortcut(p)->back_pointer : &to_node(p)->back_pointer;
            // The block below is live and its back pointer still names the old node, so the change
            // is only noted here and made in commit. Its slot number stays the same and needs no
            // change.
            edit->set_backpointers[nbp++] = bp;
        }
    }
    edit->set_backpointers_to = node_ptr(repl);
    BUG_ON(repl->slots[cluster]);
    // The child has to be linked before the leaves are placed, since place takes the first free
    // slot and could otherwise use this one.
    repl->slots[cluster] = node_ptr(child);
    child->back_pointer = node_ptr(repl);
    child->parent_slot = (u8)cluster;

    int rfree = 0, cfree = 0;
    // Both nodes have room. The child takes at least two of the FAN_OUT + 1 leaves when there is
    // no metadata, so the others and the child's link fit the replacement. At least one leaf or
    // the new key stays outside the cluster, so the child holds at most FAN_OUT.
    auto place = [&](assoc_array_node* n, int& next_free, assoc_array_ptr* leaf) -> assoc_array_ptr** {
        while (n->slots[next_free]) ++next_free;
        BUG_ON(next_free >= FAN_OUT);
        n->slots[next_free] = leaf;
        return &n->slots[next_free];
    };
    for (int i = 0; i < FAN_OUT; ++i) {
        if (nibs[i] < 0) continue;
        if (nibs[i] == cluster) {
            place(child, cfree, node->slots[i]);
            child->nr_leaves_on_branch++;
        } else {
            place(repl, rfree, node->slots[i]);
        }
    }
    // The new leaf goes in through the edit's leaf store.
    assoc_array_node* target = new_nib == cluster ? child : repl;
    int& tfree = new_nib == cluster ? cfree : rfree;
    while (target->slots[tfree]) ++tfree;
    BUG_ON(tfree >= FAN_OUT);
    // The slot stays null in the private node until commit writes the leaf, but the counts below
    // already include it.
    edit->leaf_p = &target->slots[tfree];
    if (new_nib == cluster) child->nr_leaves_on_branch++;
    repl->nr_leaves_on_branch = node->nr_leaves_on_branch + 1;

    edit->set[0].ptr = parent_loc;
    edit->set[0].to = sc ? shortcut_ptr(sc) : node_ptr(repl);
    edit->excised_meta[0] = ptr_to_node;
    // The replacement already has its final count, so the adjustment starts with the node above
    // it.
    edit->adjust_count_on = parent_node(up);
    edit->adjust_count_by = 1;
    return true;
}

// A shortcut that the key leaves part way: split it at the first differing
// nibble into an upper shortcut, a node and a lower shortcut.
bool insert_at_wrong_shortcut(assoc_array_edit* edit, const assoc_array_ops* ops, const void* key,
                              walk_result* result) {
    assoc_array* array = edit->array;
    assoc_array_shortcut* sc = result->shortcut;
    int start = result->sc_level;
    // With a step of 4, start 8, skip_to_level 32 and a difference at bit 21, diff is 20: the
    // upper shortcut covers bits 8 to 19, the node tests 20 to 23 and the lower shortcut covers 24
    // to 31.
    int diff = result->diff_level & ~ASSOC_ARRAY_LEVEL_STEP_MASK;
    assoc_array_ptr** parent_loc = parent_slot_of(array, sc->back_pointer, sc->parent_slot);

    assoc_array_node* node = new_node(edit, 0);
    if (!node) return false;
    assoc_array_shortcut *upper = nullptr, *lower = nullptr;
    // When the keys part in the very first nibble there is nothing to skip above the node, and it
    // takes the shortcut's place directly.
    if (diff > start) {
        if (!(upper = new_shortcut(edit, 1, diff))) return false;
        memcpy(upper->index_key, sc->index_key, (size_t)chunks_for(diff) * sizeof(unsigned long));
        int rest = diff & ASSOC_ARRAY_KEY_CHUNK_MASK;
        if (rest) upper->index_key[chunks_for(diff) - 1] &= (1ul << rest) - 1;
        upper->back_pointer = sc->back_pointer;
        upper->parent_slot = sc->parent_slot;
        upper->next_node = node_ptr(node);
        node->back_pointer = shortcut_ptr(upper);
        node->parent_slot = 0;
    } else {
        node->back_pointer = sc->back_pointer;
        node->parent_slot = sc->parent_slot;
    }
    // The old branch's nibble comes from the shortcut's own key, which holds the bits shared by
    // everything below it.
    int old_nib = nibble(sc->index_key[diff / ASSOC_ARRAY_KEY_CHUNK_SIZE], diff);
    int new_nib = key_nibble(ops, key, diff);
    BUG_ON(old_nib == new_nib);
    assoc_array_ptr* below = sc->next_node;
    assoc_array_ptr** below_bp =
        is_shortcut(below) ? &to_shortcut(below)->back_pointer : &to_node(below)->back_pointer;
    u8* below_slot = is_shortcut(below) ? &to_shortcut(below)->parent_slot : &to_node(below)->parent_slot;
    // Levels remain to be skipped only if the old shortcut reached past the new node's nibble.
    // Otherwise the block below hangs straight from the node.
    if (sc->skip_to_level > diff + STEP) {
        if (!(lower = new_shortcut(edit, 2, sc->skip_to_level))) return false;
        memcpy(lower->index_key, sc->index_key, (size_t)chunks_for(sc->skip_to_level) * sizeof(unsigned long));
        lower->back_pointer = node_ptr(node);
        lower->parent_slot = (u8)old_nib;
        lower->next_node = below;
        node->slots[old_nib] = shortcut_ptr(lower);
        edit->set_backpointers_to = shortcut_ptr(lower);
        edit->set_parent_slot[0].to = 0;
    } else {
        node->slots[old_nib] = below;
        edit->set_backpointers_to = node_ptr(node);
        edit->set_parent_slot[0].to = (u8)old_nib;
    }
    // The block below is still in use by the old shortcut, so both its back pointer and its slot
    // number wait for commit; a discarded edit leaves them as they were.
    edit->set_backpointers[0] = below_bp;
    edit->set_parent_slot[0].p = below_slot;
    // The lower part's leaves, plus the new one.
    assoc_array_ptr* p = below;
    while (is_shortcut(p)) p = to_shortcut(p)->next_node;
    node->nr_leaves_on_branch = to_node(p)->nr_leaves_on_branch + 1;
    edit->leaf_p = &node->slots[new_nib];
    edit->set[0].ptr = parent_loc;
    edit->set[0].to = upper ? shortcut_ptr(upper) : node_ptr(node);
    edit->excised_meta[0] = shortcut_ptr(sc);
    edit->adjust_count_on = parent_node(sc->back_pointer);
    edit->adjust_count_by = 1;
    return true;
}

}  // namespace

void* assoc_array_lookup(const assoc_array* array, const assoc_array_ops* ops, const void* index_key) {
    walk_result result;
    // A shortcut that does not match proves the key absent, because all leaves below it share the
    // bits it stores.
    if (assoc_array_descend(array, ops, index_key, &result) != walk_found_terminal) return nullptr;
    for (assoc_array_ptr*& slot : result.node->slots) {
        assoc_array_ptr* p = READ_ONCE(slot);
        // A removed leaf is freed after a grace period, so the caller must stay in an RCU read
        // section, or hold off edits, for as long as it uses the result.
        if (p && is_leaf(p) && ops->compare_object(to_leaf(p), index_key)) return to_leaf(p);
    }
    return nullptr;
}

int assoc_array_walk_all(const assoc_array* array, int (*iterator)(const void* leaf, void* iterator_data),
                         void* iterator_data) {
    return walk_subtree(READ_ONCE(array->root), iterator, iterator_data);
}

assoc_array_edit* assoc_array_add(assoc_array* array, const assoc_array_ops* ops, const void* index_key,
                                  void* object) {
    // Bit 0 tells leaves from metadata, so an object at an odd address could not be stored.
    BUG_ON((unsigned long)object & 1ul);
    // The edit returned at the end has not changed the tree. The caller must either commit it or
    // discard it, and must make no other edit in between, since it holds pointers into the live
    // tree.
    assoc_array_edit* edit = new_edit(array, ops);
    if (!edit) return (assoc_array_edit*)ERR_PTR(-ENOMEM);
    edit->leaf = leaf_ptr(object);
    walk_result result;
    bool ok = true;
    switch (assoc_array_descend(array, ops, index_key, &result)) {
    case walk_empty: {
        assoc_array_node* node = new_node(edit, 0);
        if (!(ok = node != nullptr)) break;
        node->nr_leaves_on_branch = 1;
        edit->leaf_p = &node->slots[0];
        edit->set[0].ptr = &array->root;
        edit->set[0].to = node_ptr(node);
        // The new node already counts its leaf, so adjust_count_on stays null and only the total
        // for the tree grows.
        edit->adjust_count_by = 1;
        break;
    }
    case walk_found_terminal: {
        assoc_array_node* node = result.node;
        // An object with this key is replaced; it dies with the edit.
        for (assoc_array_ptr*& slot : node->slots) {
            // The whole node is searched for an equal key before a free slot is taken; stopping at
            // an early gap could store the same key twice.
            if (slot && is_leaf(slot) && ops->compare_object(to_leaf(slot), index_key)) {
                edit->leaf_p = &slot;
                edit->dead_leaf = slot;
                return edit;
            }
        }
        for (assoc_array_ptr*& slot : node->slots) {
            if (!slot) {
                edit->leaf_p = &slot;
                // The node stays in place, so its own count is adjusted too, along with those
                // above it.
                edit->adjust_count_on = node;
                edit->adjust_count_by = 1;
                return edit;
            }
        }
        ok = insert_into_full_node(edit, ops, index_key, &result);
        break;
    }
    case walk_found_wrong_shortcut:
        ok = insert_at_wrong_shortcut(edit, ops, index_key, &result);
        break;
    }
    if (!ok) {
        // Only the private blocks and the edit are freed; the object remains with the caller.
        assoc_array_edit_discard(edit);
        return (assoc_array_edit*)ERR_PTR(-ENOMEM);
    }
    return edit;
}

assoc_array_edit* assoc_array_remove(assoc_array* array, const assoc_array_ops* ops, const void* index_key) {
    walk_result result;
    if (assoc_array_descend(array, ops, index_key, &result) != walk_found_terminal) return nullptr;
    assoc_array_node* node = result.node;
    int slot = -1;
    for (int i = 0; i < FAN_OUT && slot < 0; ++i) {
        assoc_array_ptr* p = node->slots[i];
        if (p && is_leaf(p) && ops->compare_object(to_leaf(p), index_key)) slot = i;
    }
    // An absent key gives null, while a failed allocation gives an error pointer, so callers have
    // to tell the two apart.
    if (slot < 0) return nullptr;
    BUG_ON(array->nr_leaves_on_tree == 0);
    assoc_array_edit* edit = new_edit(array, ops);
    if (!edit) return (assoc_array_edit*)ERR_PTR(-ENOMEM);
    assoc_array_ptr* leaf = node->slots[slot];
    edit->dead_leaf = leaf;

    if (array->nr_leaves_on_tree == 1) {
        // The last leaf: the whole tree goes.
        edit->set[0].ptr = &array->root;
        edit->set[0].to = nullptr;
        // The ops for the subtree stay null here: the only leaf is freed through dead_leaf and the
        // walk frees just the metadata.
        edit->excised_subtree = array->root;
        return edit;
    }
    edit->set[0].ptr = &node->slots[slot];
    edit->set[0].to = nullptr;
    edit->adjust_count_on = node;
    edit->adjust_count_by = -1;

    // The count still includes the leaf being removed. With a fan-out of 16, a branch of 17 will
    // hold 16 and fits one node, while 18 does not.
    if (node->nr_leaves_on_branch > FAN_OUT + 1) return edit;
    // Climb while the branches above would fit one node too.
    assoc_array_node* collapse = node;
    for (;;) {
        assoc_array_node* up = parent_node(collapse->back_pointer);
        if (!up || up->nr_leaves_on_branch > FAN_OUT + 1) break;
        collapse = up;
    }
    bool has_meta = false;
    for (assoc_array_ptr* p : node->slots) has_meta |= p && is_meta(p);
    // A node with leaves only and no small enough parent has nothing to fold, so clearing the slot
    // is enough.
    if (collapse == node && !has_meta) return edit;

    assoc_array_node* fresh = new_node(edit, 0);
    if (!fresh) {
        // No block has been allocated besides the edit, so a plain kfree does the work of a
        // discard.
        kfree(edit);
        return (assoc_array_edit*)ERR_PTR(-ENOMEM);
    }
    // The leaves may land in any slots, because the fresh node has no metadata and is terminal for
    // whatever key reaches it.
    int n = gather_leaves(node_ptr(collapse), leaf, fresh->slots, 0, FAN_OUT);
    BUG_ON((unsigned long)n != collapse->nr_leaves_on_branch - 1);
    fresh->nr_leaves_on_branch = (unsigned long)n;
    fresh->back_pointer = collapse->back_pointer;
    fresh->parent_slot = collapse->parent_slot;
    // Replaces the slot clearing prepared above. The old branch is left whole for readers still
    // inside it and is swapped out with one store.
    edit->set[0].ptr = parent_slot_of(array, collapse->back_pointer, collapse->parent_slot);
    edit->set[0].to = node_ptr(fresh);
    edit->excised_subtree = node_ptr(collapse);
    edit->ops_for_excised_subtree = nullptr;  // its other leaves live on in the new node
    // The fresh node was given its final count, so the decrease applies from the node above it.
    edit->adjust_count_on = parent_node(collapse->back_pointer);
    return edit;
}

assoc_array_edit* assoc_array_remove_all(assoc_array* array, const assoc_array_ops* ops) {
    if (!array->root) return nullptr;
    assoc_array_edit* edit = new_edit(array, ops);
    if (!edit) return (assoc_array_edit*)ERR_PTR(-ENOMEM);
    edit->set[0].ptr = &array->root;
    edit->set[0].to = nullptr;
    edit->excised_subtree = array->root;
    // Here the leaves die with the tree, so the walk gets the ops and dead_leaf stays null.
    edit->ops_for_excised_subtree = ops;
    return edit;
}

void assoc_array_edit_commit(assoc_array_edit* edit) {
    // For an insert into a free slot or a replacement this store is itself the publication. For
    // new blocks it fills a private slot before anything links to them.
    if (edit->leaf_p) {
        __atomic_thread_fence(__ATOMIC_RELEASE);
        WRITE_ONCE(*edit->leaf_p, edit->leaf);
    }
    __atomic_thread_fence(__ATOMIC_RELEASE);
    if (edit->set_parent_slot[0].p) *edit->set_parent_slot[0].p = edit->set_parent_slot[0].to;
    __atomic_thread_fence(__ATOMIC_RELEASE);
    for (assoc_array_ptr** bp : edit->set_backpointers)
        if (bp) WRITE_ONCE(*bp, edit->set_backpointers_to);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    // Comes last, so the new blocks are complete and the blocks kept from the old tree point back
    // at them before a reader can arrive by the new link.
    for (auto& s : edit->set)
        if (s.ptr) WRITE_ONCE(*s.ptr, s.to);
    assoc_array* array = edit->array;
    if (!array->root) {
        array->nr_leaves_on_tree = 0;
    } else if (edit->adjust_count_by) {
        // The climb relies on the back pointers stored above. A negative step works through
        // unsigned wraparound: adding -1 converted to unsigned long subtracts one.
        for (assoc_array_node* n = edit->adjust_count_on; n; n = parent_node(n->back_pointer))
            n->nr_leaves_on_branch += (unsigned long)edit->adjust_count_by;
        array->nr_leaves_on_tree += (unsigned long)edit->adjust_count_by;
    }
    // From here the callback owns the edit, so the caller must not use it or discard it.
    call_rcu(&edit->rcu, edit_free_rcu);
}

void assoc_array_edit_discard(assoc_array_edit* edit) {
    // Valid only before commit, as these blocks are then still private. Existing leaves and blocks
    // are not touched.
    for (assoc_array_ptr* m : edit->new_meta)
        if (m) free_meta(m);
    kfree(edit);
}

namespace {

struct collector {
    bool (*iterator)(void*, void*);
    void* data;
    // Tells a failed allocation from a subtree in which no leaf was kept, since both come back as
    // null.
    bool failed;
};

bool node_has_meta(const assoc_array_node* n) {
    for (assoc_array_ptr* p : n->slots)
        if (p && is_meta(p)) return true;
    return false;
}

// Leaves have no parent fields, so they are passed over.
void set_parent(assoc_array_ptr* child, assoc_array_ptr* back_pointer, u8 slot) {
    if (is_shortcut(child)) {
        to_shortcut(child)->back_pointer = back_pointer;
        to_shortcut(child)->parent_slot = slot;
    } else if (is_node(child)) {
        to_node(child)->back_pointer = back_pointer;
        to_node(child)->parent_slot = slot;
    }
}

// Copies a subtree keeping the leaves the iterator accepts; child nodes
// that fit are folded into their parent, empty branches dropped.  Null
// for an empty result (or on failure, with the collector marked).
assoc_array_ptr* collect_copy(collector* c, assoc_array_ptr* p) {
    if (!p || c->failed) return nullptr;
    // An accepted leaf is not copied: the old and the new tree point at the same object until the
    // old one is destroyed.
    if (is_leaf(p)) return c->iterator(to_leaf(p), c->data) ? p : nullptr;
    if (is_shortcut(p)) {
        assoc_array_shortcut* old = to_shortcut(p);
        size_t bytes = sizeof(*old) + (size_t)chunks_for(old->skip_to_level) * sizeof(unsigned long);
        assoc_array_shortcut* sc = (assoc_array_shortcut*)kmalloc(bytes, GFP_KERNEL);
        if (!sc) {
            c->failed = true;
            return nullptr;
        }
        // Copies the key chunks along with the struct. The old links come over too and are
        // replaced before the copy is used.
        memcpy(sc, old, bytes);
        assoc_array_ptr* next = collect_copy(c, old->next_node);
        if (!next) {
            kfree(sc);
            return nullptr;
        }
        assoc_array_node* n = to_node(next);
        if (is_node(next) && !node_has_meta(n) && n->nr_leaves_on_branch <= FAN_OUT) {
            // A node that only holds leaves can stand in the shortcut's place.
            kfree(sc);
            return next;
        }
        sc->next_node = next;
        set_parent(next, shortcut_ptr(sc), 0);
        return shortcut_ptr(sc);
    }
    assoc_array_node* old = to_node(p);
    assoc_array_node* n = (assoc_array_node*)kzalloc(sizeof(*n), GFP_KERNEL);
    if (!n) {
        c->failed = true;
        return nullptr;
    }
    for (int i = 0; i < FAN_OUT; ++i) {
        n->slots[i] = collect_copy(c, old->slots[i]);
        if (n->slots[i]) set_parent(n->slots[i], node_ptr(n), (u8)i);
    }
    if (c->failed) {
        destroy_subtree(node_ptr(n), nullptr);
        return nullptr;
    }
    // Fold child nodes of leaves only into the free slots (and their own).
    for (int i = 0; i < FAN_OUT; ++i) {
        assoc_array_ptr* q = n->slots[i];
        if (!q || !is_node(q) || node_has_meta(to_node(q))) continue;
        // Starts at one because the child's own slot becomes free once the child is dissolved.
        // With two empty slots, a child with up to three leaves fits.
        int free_slots = 1;
        for (assoc_array_ptr* r : n->slots) free_slots += !r;
        assoc_array_node* child = to_node(q);
        if ((int)child->nr_leaves_on_branch > free_slots) continue;
        // Has to be cleared before the leaves are placed, or the last one might find no room.
        n->slots[i] = nullptr;
        int next_free = 0;
        for (assoc_array_ptr* leaf : child->slots) {
            if (!leaf) continue;
            while (n->slots[next_free]) ++next_free;
            n->slots[next_free] = leaf;
        }
        kfree(child);
    }
    unsigned long count = 0;
    int occupied = 0, last = -1;
    for (int i = 0; i < FAN_OUT; ++i) {
        assoc_array_ptr* q = n->slots[i];
        if (!q) continue;
        ++occupied;
        last = i;
        if (is_leaf(q)) {
            ++count;
        } else {
            assoc_array_ptr* r = q;
            while (is_shortcut(r)) r = to_shortcut(r)->next_node;
            count += to_node(r)->nr_leaves_on_branch;
        }
    }
    n->nr_leaves_on_branch = count;
    if (!occupied) {
        kfree(n);
        return nullptr;
    }
    if (occupied == 1 && is_shortcut(n->slots[last])) {
        // A node holding only a shortcut: the shortcut takes its place.
        assoc_array_ptr* sc = n->slots[last];
        kfree(n);
        // The shortcut can start one level higher because its key is stored from bit 0, so it
        // already holds the nibble that the dropped node tested. The caller sets its new parent.
        return sc;
    }
    return node_ptr(n);
}

}  // namespace

int assoc_array_collect(assoc_array* array, const assoc_array_ops* ops,
                        bool (*iterator)(void* object, void* iterator_data), void* iterator_data) {
    if (!array->root) return 0;
    assoc_array_edit* edit = new_edit(array, ops);
    if (!edit) return -ENOMEM;
    collector c = {iterator, iterator_data, false};
    assoc_array_ptr* fresh = collect_copy(&c, array->root);
    if (c.failed) {
        destroy_subtree(fresh, nullptr);
        kfree(edit);
        return -ENOMEM;
    }
    // The root may be a block that was lifted from further down, or a copied shortcut, so its
    // parent fields are reset to mark the top.
    if (fresh) set_parent(fresh, nullptr, 0);
    unsigned long total = 0;
    if (fresh) {
        assoc_array_ptr* r = fresh;
        if (is_leaf(r)) {
            total = 1;
        } else {
            while (is_shortcut(r)) r = to_shortcut(r)->next_node;
            total = to_node(r)->nr_leaves_on_branch;
        }
    }
    // The new tree is published whole; the old one, and every old leaf,
    // go after a grace period.
    edit->excised_subtree = array->root;
    // With ops set, free_object runs on each old leaf, accepted ones included. The iterator must
    // therefore see to it that a kept object outlives that call, for example by taking a
    // reference.
    edit->ops_for_excised_subtree = ops;
    WRITE_ONCE(array->root, fresh);
    array->nr_leaves_on_tree = total;
    call_rcu(&edit->rcu, edit_free_rcu);
    return 0;
}

// Frees at once, with no grace period, so no reader or pending edit may still be using the tree.
void assoc_array_free_all(assoc_array* array, const assoc_array_ops* ops) {
    destroy_subtree(array->root, ops);
    array->root = nullptr;
    array->nr_leaves_on_tree = 0;
}
