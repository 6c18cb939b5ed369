// Generic radix arrays.
#include <orvex/genradix.h>
#include <orvex/slab.h>
#include <orvex/string.h>

namespace {

// Keeps bytes addressed by offset in a tree of 512-byte nodes that grows as offsets are used. The
// root word packs the top node's address with the tree's depth, so one atomic load gives a
// matching pair. Lookup and allocation take no lock: nodes are installed by compare-and-swap, and
// a thread that loses the race keeps its node for the next empty place.
static_assert(sizeof(radix_array_node) == GENRADIX_NODE_SIZE, "512-byte nodes");
static_assert(alignof(radix_array_node) <= 32, "kmalloc objects are 32-byte aligned");

// The 32-byte alignment leaves the low bits of a node's address zero, so three of them can carry a
// depth of 0 to 7.
inline radix_array_node* root_node(unsigned long word) { return (radix_array_node*)(word & ~7ul); }
inline unsigned int root_depth(unsigned long word) { return word & 7; }

// Bits of offset one tree of this depth covers.
inline unsigned int covered_bits(unsigned int depth) { return GENRADIX_NODE_SHIFT + GENRADIX_CHILD_SHIFT * depth; }
// From 32 bits up the shift is skipped, as shifting a 32-bit offset that far is undefined; such a
// tree covers every 32-bit offset.
inline bool fits(size_t offset, unsigned int depth) {
    unsigned int bits = covered_bits(depth);
    return bits >= 32 || (offset >> bits) == 0;
}

radix_array_node* take_node(radix_array_node** spare, gfp_t gfp) {
    radix_array_node* n = nullptr;
    if (spare && *spare) {
        n = *spare;
        *spare = nullptr;
        // The spare's old contents are unknown, while a new node must read as zero data or null
        // children.
        memset(n, 0, sizeof(*n));
        return n;
    }
    return (radix_array_node*)kzalloc(sizeof(radix_array_node), gfp);
}

void free_tree(radix_array_node* n, unsigned int depth) {
    if (!n) return;
    // Nodes at depth 0 hold data, so their bytes must not be followed as child pointers.
    if (depth)
        for (unsigned int i = 0; i < GENRADIX_CHILDREN; ++i) free_tree(n->children[i], depth - 1);
    kfree(n);
}

}  // namespace

void* radix_array_ptr(radix_array_root* root, size_t offset) {
    unsigned long word = __atomic_load_n(&root->word, __ATOMIC_ACQUIRE);
    radix_array_node* n = root_node(word);
    unsigned int level = root_depth(word);
    if (!fits(offset, level)) return nullptr;
    while (n && level) {
        --level;
        unsigned int shift = covered_bits(level);
        // Acquire pairs with the release in the installing exchange: whoever sees the child also
        // sees its zeroed contents.
        n = __atomic_load_n(&n->children[offset >> shift], __ATOMIC_ACQUIRE);
        offset &= ((size_t)1 << shift) - 1;
    }
    return n ? &n->data[offset] : nullptr;
}

void* radix_array_ptr_alloc(radix_array_root* root, size_t offset, radix_array_node** spare, gfp_t gfp) {
    radix_array_node* fresh = nullptr;  // a node kept from a lost race
    unsigned long word = __atomic_load_n(&root->word, __ATOMIC_ACQUIRE);
    // Grow at the top until the offset is covered.
    for (;;) {
        radix_array_node* top = root_node(word);
        unsigned int depth = root_depth(word);
        if (top && fits(offset, depth)) break;
        radix_array_node* n = fresh ? fresh : take_node(spare, gfp);
        fresh = nullptr;
        if (!n) return nullptr;
        unsigned long next;
        if (top) {
            // The old tree covers the lowest offsets, so it becomes child 0 of the new top.
            n->children[0] = top;
            next = (unsigned long)n | (depth + 1);
        } else {
            next = (unsigned long)n;
        }
        if (!__atomic_compare_exchange_n(&root->word, &word, next, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            // The failed exchange has reloaded word. The link to the old top is undone because
            // this node may next serve as a leaf, where it would show up as data.
            n->children[0] = nullptr;
            fresh = n;
        } else {
            word = next;
        }
    }
    radix_array_node* n = root_node(word);
    unsigned int level = root_depth(word);
    while (level) {
        --level;
        unsigned int shift = covered_bits(level);
        radix_array_node** slot = &n->children[offset >> shift];
        radix_array_node* child = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
        if (!child) {
            radix_array_node* c = fresh ? fresh : take_node(spare, gfp);
            fresh = nullptr;
            if (!c) return nullptr;
            if (__atomic_compare_exchange_n(slot, &child, c, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
                child = c;
            else
                fresh = c;  // someone else installed one: keep ours for the next level
        }
        n = child;
        offset &= ((size_t)1 << shift) - 1;
    }
    if (fresh) kfree(fresh);
    if (spare && *spare) {
        kfree(*spare);
        *spare = nullptr;
    }
    return &n->data[offset];
}

// The nodes are freed at once, so no lookup may still be running. The emptied root can be used
// again.
void radix_array_free(radix_array_root* root) {
    unsigned long word = __atomic_exchange_n(&root->word, 0ul, __ATOMIC_ACQ_REL);
    free_tree(root_node(word), root_depth(word));
}
