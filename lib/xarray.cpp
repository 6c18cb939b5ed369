// The XArray: walking, growing, storing, marks, searches and ID allocation.
#include <orvex/slab.h>
#include <orvex/xarray.h>

#include <orvex/bug.h>

namespace {

// Lookups run under RCU without the array lock while writers publish with WRITE_ONCE, so the head
// has to be read exactly once per look; a second read could see a different entry.
inline void* head_of(const xarray* xa) { return READ_ONCE(xa->head); }
inline void* slot_of(const xa_node* node, unsigned int offset) { return READ_ONCE(node->slots[offset]); }
inline bool track_free(const xarray* xa) { return xa->flags & XA_FLAGS_TRACK_FREE; }
inline bool zero_busy(const xarray* xa) { return xa->flags & XA_FLAGS_ZERO_BUSY; }
// A mark flag on the array acts as one level above the root: it summarises the whole tree, or is
// the mark of index 0 itself when the head holds a plain entry.
inline void mark_flag_set(xarray* xa, xa_mark_t mark) { xa->flags |= XA_FLAGS_MARK(mark); }
inline void mark_flag_clear(xarray* xa, xa_mark_t mark) { xa->flags &= ~XA_FLAGS_MARK(mark); }
// Zero entries hold a slot without carrying data. The store and erase paths hand them back as
// null, so a caller can't tell a reserved index from an empty one.
inline void* zero_to_null(void* entry) { return xa_is_zero(entry) ? nullptr : entry; }

inline bool node_get_mark(const xa_node* node, unsigned int offset, xa_mark_t mark) {
    return node->marks[mark] & (1u << offset);
}
// Both return whether the bit was set before.
inline bool node_set_mark(xa_node* node, unsigned int offset, xa_mark_t mark) {
    // The old value is what lets xas_set_mark and xas_clear_mark stop their climb early.
    bool was = node_get_mark(node, offset, mark);
    node->marks[mark] |= 1u << offset;
    return was;
}
inline bool node_clear_mark(xa_node* node, unsigned int offset, xa_mark_t mark) {
    bool was = node_get_mark(node, offset, mark);
    node->marks[mark] &= ~(1u << offset);
    return was;
}
inline bool node_any_mark(const xa_node* node, xa_mark_t mark) { return node->marks[mark] & 0xffffu; }
inline void node_mark_all(xa_node* node, xa_mark_t mark) { node->marks[mark] = 0xffffu; }

// Lowest set bit of the node's mark word at or after offset; 16 if none.
inline unsigned int next_marked(const xa_node* node, xa_mark_t mark, unsigned int offset) {
    if (offset >= XA_CHUNK_SIZE) return XA_CHUNK_SIZE;
    // Bits below offset are masked off before counting. With bits 1 and 4 set and offset 2, the
    // mask leaves bit 4 and the result is 4.
    u32 bits = node->marks[mark] & 0xffffu & ~((1u << offset) - 1);
    return bits ? (unsigned int)__builtin_ctz(bits) : XA_CHUNK_SIZE;
}

// The largest index a head entry can reach.
inline u64 max_index(const void* entry) {
    // A plain entry or null in the head covers index 0 alone.
    if (!xa_is_node(entry)) return 0;
    // Computed in 64 bits because a root at shift 28 gives 16 << 28, which is 2^32 and would
    // overflow a u32. A node at shift 4 gives 255.
    return ((u64)XA_CHUNK_SIZE << xa_to_node(entry)->shift) - 1;
}

// The top level of a 32-bit index space.
constexpr unsigned int kTopShift = 28;

inline unsigned int offset_in(u32 index, const xa_node* node) { return (index >> node->shift) & XA_CHUNK_MASK; }

// The callback runs after a node's counts or slots change, so the cursor's owner can keep its own
// bookkeeping on nodes.
inline void update(xa_cursor* xas, xa_node* node) {
    if (xas->update_callback) xas->update_callback(node);
}

// Marks the cursor as outside the tree and returns null so that callers can write it as a single
// return. A cursor in this state still has a usable index: xas_create_path can grow the tree to
// it.
void* set_bounds(xa_cursor* xas) {
    xas->node = XAS_BOUNDS;
    return nullptr;
}

// Hands a node that readers may still see to RCU.
void node_free(xa_node* node) {
    // The slots are left in place because a reader may still be walking them; the memory is
    // released after a grace period. The counts and the array field tell lock holders that the
    // node is gone.
    node->count = 0;
    node->value_count = 0;
    node->array = XA_RCU_FREE;
    call_rcu(&node->rcu_head, radix_tree_node_rcu_free);
}

// Steps one level down and leaves the cursor on the canonical slot, not on the sibling that the
// index maps to. For an entry over slots 4 to 7 and index 6, the offset ends as 4 while the index
// stays 6.
void* descend(xa_cursor* xas, xa_node* node) {
    unsigned int offset = offset_in(xas->index, node);
    void* entry = slot_of(node, offset);
    while (xa_is_sibling(entry)) {
        offset = xa_to_sibling(entry);
        entry = slot_of(node, offset);
        // The index belongs to the sibling's slot, so following the canonical slot's child would
        // lead to a subtree for other indices. This shows that the slots changed between two
        // reads, and the reader has to start again.
        if (node->shift && xa_is_node(entry)) entry = XA_RETRY_ENTRY;
    }
    xas->node = node;
    xas->offset = (u8)offset;
    return entry;
}

// Reads the current position again without a walk, which is valid as long as the cursor's node is
// still in use. A null node means that the cursor is on the head.
void* reload(xa_cursor* xas) {
    xa_node* node = xas->node;
    if (!node) return head_of(xas->xa);
    unsigned int offset = xas->offset;
    void* entry = slot_of(node, offset);
    if (xa_is_sibling(entry)) entry = slot_of(node, xa_to_sibling(entry));
    return entry;
}

// Gives the entry a walk begins from. A valid cursor resumes where it stands, an error yields
// null, and otherwise the head is used if the tree is tall enough for the index.
void* start(xa_cursor* xas) {
    if (xas_valid(xas)) return reload(xas);
    if (xas_error(xas)) return nullptr;
    void* entry = head_of(xas->xa);
    if (!xa_is_node(entry)) {
        // A head that is not a node can answer for index 0 and nothing else.
        if (xas->index) return set_bounds(xas);
    } else if ((xas->index >> xa_to_node(entry)->shift) > XA_CHUNK_MASK) {
        return set_bounds(xas);
    }
    xas->node = nullptr;
    return entry;
}

// Highest index the cursor's range touches (for growing the tree).
// A range that starts at 0 counts one more so that it never lives in the head.
u64 cursor_max(const xa_cursor* xas) {
    u64 max = xas->index;
    if (xas->shift || xas->extra_slots) {
        // An order-4 range at index 0 has shift 4 and no extra slots, so mask and max are both 15
        // and the result becomes 16. That exceeds the 15 a leaf root reaches, so a shift-4 root is
        // built and the entry sits in its slot 0.
        u64 mask = (((u64)xas->extra_slots + 1) << xas->shift) - 1;
        max |= mask;
        if (mask == max) ++max;
    }
    return max;
}

// Takes a node from the cursor's spare list, or tries a non-blocking allocation since the array
// lock is held. A null return leaves -ENOMEM in the cursor for xas_nomem to act on. The parent is
// the cursor's current node, so that must be right before the call.
xa_node* node_alloc(xa_cursor* xas, unsigned int shift) {
    xa_node* parent = xas->node;
    xa_node* node = xas->spare_nodes;
    if (node) {
        // Spare nodes are chained through their parent fields, which is why the real parent is
        // written further down.
        xas->spare_nodes = node->parent;
    } else {
        gfp_t gfp = GFP_NOWAIT;
        if (xas->xa->flags & XA_FLAGS_ACCOUNT) gfp |= __GFP_ACCOUNT;
        node = (xa_node*)kmem_cache_alloc(radix_tree_node_cachep, gfp);
        if (!node) {
            xas_set_err(xas, -ENOMEM);
            return nullptr;
        }
    }
    if (parent) {
        node->offset = xas->offset;
        // The parent's count goes up here, before the caller has put the node into the slot.
        parent->count++;
        update(xas, parent);
    }
    node->shift = (u8)shift;
    node->count = 0;
    node->value_count = 0;
    node->parent = parent;
    node->array = xas->xa;
    return node;
}

// Adds root levels until the cursor's range fits; returns the shift the
// walk down starts from, or -ENOMEM.
int expand(xa_cursor* xas, void* head) {
    xarray* xa = xas->xa;
    xa_node* node = nullptr;
    unsigned int shift = 0;
    u64 max = cursor_max(xas);

    if (!head) {
        // An empty array needs no nodes yet; the walk down creates them. For max 100 the shift
        // rises to 4, as 100 >> 4 is 6, and 8 is returned, so the first node is made at shift 4.
        // The cap on shift keeps the top level at 28.
        if (max == 0) return 0;
        while (shift < kTopShift && (max >> shift) >= XA_CHUNK_SIZE) shift += XA_CHUNK_SHIFT;
        return (int)(shift + XA_CHUNK_SHIFT);
    } else if (xa_is_node(head)) {
        node = xa_to_node(head);
        shift = node->shift + XA_CHUNK_SHIFT;
    }
    // New roots have no parent; with a node left here, node_alloc would hook the new one under it
    // and raise its count.
    xas->node = nullptr;

    // One level is put above the old head per turn. If a leaf root covering 0 to 15 must reach
    // 300, nodes at shift 4 (up to 255) and shift 8 (up to 4095) are added, and 12 is returned.
    while (shift <= kTopShift && max > max_index(head)) {
        node = node_alloc(xas, shift);
        if (!node) return -ENOMEM;
        node->count = 1;
        if (xa_is_value(head)) node->value_count = 1;
        node->slots[0] = head;
        for (xa_mark_t mark = 0; mark < XA_MAX_MARKS; ++mark) {
            // Slots 1 to 15 of the new root cover indices that nothing uses, so they start free.
            // Slot 0 takes over the state of the old tree: if that had no free index, its bit is
            // cleared, and the array flag is set again because the new slots are free.
            if (track_free(xa) && mark == XA_FREE_MARK) {
                node_mark_all(node, XA_FREE_MARK);
                if (!xa_marked(xa, XA_FREE_MARK)) {
                    node_clear_mark(node, 0, XA_FREE_MARK);
                    mark_flag_set(xa, XA_FREE_MARK);
                }
            } else if (xa_marked(xa, mark)) {
                node_set_mark(node, 0, mark);
            }
        }
        // The old root is linked upwards before the new one is published, so a walk that comes
        // down through the new head can climb back.
        if (xa_is_node(head)) {
            xa_to_node(head)->offset = 0;
            WRITE_ONCE(xa_to_node(head)->parent, node);
        }
        head = xa_mk_node(node);
        WRITE_ONCE(xa->head, head);
        update(xas, node);
        shift += XA_CHUNK_SHIFT;
    }
    xas->node = node;
    return (int)shift;
}

// Frees a detached subtree without recursion, children before their parent, using parent and
// offset to find the way back up. The caller must have replaced the slot or head that pointed to
// top.
void free_subtree(xa_cursor* xas, xa_node* top) {
    unsigned int offset = 0;
    xa_node* node = top;
    for (;;) {
        void* entry = node->slots[offset];
        if (node->shift && xa_is_node(entry)) {
            node = xa_to_node(entry);
            offset = 0;
            continue;
        }
        // A reader still inside this node must not take an old entry for a current one; the retry
        // entry sends it back to the head.
        if (entry) WRITE_ONCE(node->slots[offset], XA_RETRY_ENTRY);
        ++offset;
        while (offset == XA_CHUNK_SIZE) {
            xa_node* parent = node->parent;
            // Parent and offset are taken before the node is handed over for freeing. The inner
            // loop repeats when the node was in its parent's last slot, so several finished levels
            // can be closed in a row.
            offset = node->offset + 1u;
            node->count = 0;
            node->value_count = 0;
            update(xas, node);
            node_free(node);
            if (node == top) return;
            node = parent;
        }
    }
}

// Lowers the tree while the root has a single used slot and that is slot 0. Each turn moves that
// slot's entry into the head and frees the old root.
void shrink(xa_cursor* xas) {
    xarray* xa = xas->xa;
    xa_node* node = xas->node;
    for (;;) {
        if (node->count != 1) break;
        void* entry = node->slots[0];
        if (!entry) break;
        // An entry in a higher node spans many indices, but an entry in the head covers index 0
        // alone, so moving it up would lose the rest of its range.
        if (!xa_is_node(entry) && node->shift) break;
        // In a zero-busy array an empty head already counts as index 0 in use, so the placeholder
        // is no longer needed.
        if (xa_is_zero(entry) && zero_busy(xa)) entry = nullptr;
        // The cursor must not keep pointing at the node about to be freed.
        xas->node = XAS_BOUNDS;
        WRITE_ONCE(xa->head, entry);
        // The flag now has to describe what slot 0 held. The free slots that kept it set go away
        // with this node.
        if (track_free(xa) && !node_get_mark(node, 0, XA_FREE_MARK)) mark_flag_clear(xa, XA_FREE_MARK);
        node->count = 0;
        node->value_count = 0;
        // Readers still in the old root must reload a plain entry from the head, where later
        // stores will land. A child node stays valid in its new place, so its slot is left alone.
        if (!xa_is_node(entry)) WRITE_ONCE(node->slots[0], XA_RETRY_ENTRY);
        update(xas, node);
        node_free(node);
        if (!xa_is_node(entry)) break;
        node = xa_to_node(entry);
        WRITE_ONCE(node->parent, nullptr);
    }
}

// Removes the cursor's node if it is empty, then climbs as long as the parent becomes empty too.
// The cursor ends on the lowest node that is kept, or out of bounds when the whole tree goes.
void delete_empty_nodes(xa_cursor* xas) {
    xa_node* node = xas->node;
    for (;;) {
        if (node->count) break;
        xa_node* parent = node->parent;
        xas->offset = node->offset;
        xas->node = parent;
        if (!parent) {
            WRITE_ONCE(xas->xa->head, nullptr);
            xas->node = XAS_BOUNDS;
            node_free(node);
            return;
        }
        WRITE_ONCE(parent->slots[xas->offset], nullptr);
        parent->count--;
        node_free(node);
        node = parent;
        update(xas, node);
    }
    // Having reached the root, the tree may now be taller than its content needs.
    if (!node->parent) shrink(xas);
}

// Applies the changes one store has summed up. Sibling slots are counted like any used slot, so
// erasing a four-slot entry passes a count of -4. Nodes can become empty only when the count
// drops, hence the test before the cleanup.
void apply_counts(xa_cursor* xas, xa_node* node, int count, int values) {
    if (!node || (!count && !values)) return;
    node->count = (u8)(node->count + count);
    node->value_count = (u8)(node->value_count + values);
    update(xas, node);
    if (count < 0) delete_empty_nodes(xas);
}

// Moves marks found on the sibling slots of a multi-index store to its
// canonical slot.
void squash_marks(const xa_cursor* xas) {
    unsigned int limit = xas->offset + xas->extra_slots + 1u;
    // Selects the sibling slots alone. For offset 4 with 3 extra slots, limit is 8 and the mask is
    // 0xe0, which is slots 5 to 7.
    u32 sib_bits = (u32)(((1ull << limit) - 1) & ~((1ull << (xas->offset + 1u)) - 1));
    for (xa_mark_t mark = 0; mark < XA_MAX_MARKS; ++mark) {
        if (!(xas->node->marks[mark] & sib_bits)) continue;
        xas->node->marks[mark] &= ~sib_bits;
        xas->node->marks[mark] |= 1u << xas->offset;
    }
}

// Puts the index at the start of the given slot of the current node.
inline void move_index(xa_cursor* xas, unsigned int offset) {
    unsigned int shift = xas->node->shift;
    // The base is kept in 64 bits and offset may be 16, which puts the index at the start of the
    // next node's range. At the very end of the index space the result wraps to 0.
    u64 base = xas->index & ~(((u64)XA_CHUNK_SIZE << shift) - 1);
    xas->index = (u32)(base + ((u64)offset << shift));
}

inline void next_offset(xa_cursor* xas) {
    unsigned int offset = ++xas->offset;
    move_index(xas, offset);
}

}  // namespace

// Walks to the entry for the index and leaves the cursor on its slot. The result may be a node if
// the cursor's order is larger than what is stored there, and may be a retry or zero entry that
// the caller has to handle.
void* xas_load(xa_cursor* xas) {
    void* entry = start(xas);
    while (xa_is_node(entry)) {
        xa_node* node = xa_to_node(entry);
        // The cursor asks for a larger block than this node divides, so the node as a whole is the
        // answer.
        if (xas->shift > node->shift) break;
        entry = descend(xas, node);
        if (node->shift == 0) break;
    }
    return entry;
}

// Builds the path down to the cursor's order and returns what is in the slot now. Needs the array
// lock. On an allocation failure the error is in the cursor, and the nodes already linked stay for
// the next attempt to use.
void* xas_create_path(xa_cursor* xas, bool allow_root) {
    xarray* xa = xas->xa;
    xa_node* node = xas->node;
    unsigned int order = xas->shift;
    void* entry;
    void** slot;
    int shift;

    if ((unsigned long)node <= (unsigned long)XAS_RESTART) {  // at the head, bounds or restart
        entry = xa->head;
        xas->node = nullptr;
        if (!entry && zero_busy(xa)) {
            // Index 0 of a zero-busy array is never free.
            entry = XA_ZERO_ENTRY;
            // With the flag cleared, expand treats slot 0 of the new root as taken and then sets
            // the flag again for the remaining slots.
            if (track_free(xa)) mark_flag_clear(xa, XA_FREE_MARK);
        }
        shift = expand(xas, entry);
        if (shift < 0) return nullptr;
        // Node and zero entries may not sit directly in the head. Raising the shift by one level
        // makes the loop below create a leaf node even for index 0.
        if (!shift && !allow_root) shift = XA_CHUNK_SHIFT;
        entry = xa->head;
        slot = &xa->head;
    } else {
        if (xas_error(xas)) return nullptr;
        unsigned int offset = xas->offset;
        shift = node->shift;
        entry = node->slots[offset];
        slot = &node->slots[offset];
    }

    while (shift > (int)order) {
        shift -= XA_CHUNK_SHIFT;
        if (!entry) {
            node = node_alloc(xas, (unsigned int)shift);
            if (!node) break;
            // All slots of a new node are free, and they must be marked before the node is
            // published.
            if (track_free(xa)) node_mark_all(node, XA_FREE_MARK);
            WRITE_ONCE(*slot, xa_mk_node(node));
        } else if (xa_is_node(entry)) {
            node = xa_to_node(entry);
        } else {
            // A larger entry already covers this index. The walk stops on it, and a store will
            // replace it as a whole.
            break;
        }
        entry = descend(xas, node);
        slot = &node->slots[xas->offset];
    }
    return entry;
}

// Stores an entry, or erases with null, and updates marks, counts and the tree's shape. Needs the
// array lock. If several old entries are overwritten, the one returned is the last that was met,
// not the first. Allocation failure shows in the cursor, not in the return value.
void* xas_store_entry(xa_cursor* xas, void* entry) {
    xa_node* node;
    void** slot = &xas->xa->head;
    void* first;
    int count = 0, values = 0;
    bool value = xa_is_value(entry);

    if (entry) {
        bool allow_root = !xa_is_node(entry) && !xa_is_zero(entry);
        first = xas_create_path(xas, allow_root);
    } else {
        first = xas_load(xas);
    }
    // This is either a failed path or an erase beyond the tree, where there is nothing to remove.
    if (xas_invalid(xas)) return first;
    node = xas->node;
    // The slot reached is coarser than the cursor's order, so it is written as one unit and extra
    // slots make no sense at this level.
    if (node && xas->shift < node->shift) xas->extra_slots = 0;
    // The same entry with extra slots still goes on, since the following slots may have to become
    // siblings.
    if (first == entry && !xas->extra_slots) return first;

    void* next = first;
    unsigned int offset = xas->offset;
    unsigned int max = xas->offset + xas->extra_slots;
    if (node) {
        slot = &node->slots[offset];
        if (xas->extra_slots) squash_marks(xas);
    }
    // Marks are reset while the cursor's node is sure to exist; apply_counts below may free it.
    if (!entry) xas_init_marks(xas);

    for (;;) {
        WRITE_ONCE(*slot, entry);
        // The slot was overwritten just before, so new readers can no longer enter the subtree
        // that is freed here.
        if (xa_is_node(next) && (!node || node->shift)) free_subtree(xas, xa_to_node(next));
        if (!node) break;
        // The difference is +1 when an empty slot is filled, -1 when a used one is emptied and 0
        // for a replacement.
        count += !next - !entry;
        // Siblings count as values if their canonical entry is one, so the test uses first and not
        // the slot's own content.
        values += !xa_is_value(first) - !value;
        if (entry) {
            if (offset == max) break;
            // After the canonical slot, the rest of the range is filled with siblings that point
            // back to it.
            if (!xa_is_sibling(entry)) entry = xa_mk_sibling(xas->offset);
        } else {
            if (offset == XA_CHUNK_MASK) break;
        }
        next = node->slots[++offset];
        if (!xa_is_sibling(next)) {
            // An erase runs past its range as long as it meets siblings of the entry just removed.
            // Erasing index 4 of an entry over slots 4 to 7 clears 5, 6 and 7 as well and stops at
            // slot 8.
            if (!entry && offset > max) break;
            first = next;
        }
        ++slot;
    }
    apply_counts(xas, node, count, values);
    return first;
}

bool xas_get_mark(const xa_cursor* xas, xa_mark_t mark) {
    if (xas_invalid(xas)) return false;
    if (!xas->node) return xa_marked(xas->xa, mark);
    return node_get_mark(xas->node, xas->offset, mark);
}

void xas_set_mark(const xa_cursor* xas, xa_mark_t mark) {
    if (xas_invalid(xas)) return;
    xa_node* node = xas->node;
    unsigned int offset = xas->offset;
    while (node) {
        // A bit that is already set implies that the levels above have it too, so the climb can
        // stop.
        if (node_set_mark(node, offset, mark)) return;
        offset = node->offset;
        node = node->parent;
    }
    if (!xa_marked(xas->xa, mark)) mark_flag_set(xas->xa, mark);
}

void xas_clear_mark(const xa_cursor* xas, xa_mark_t mark) {
    if (xas_invalid(xas)) return;
    xa_node* node = xas->node;
    unsigned int offset = xas->offset;
    while (node) {
        if (!node_clear_mark(node, offset, mark)) return;
        // Another slot in this node still carries the mark, so the parent's bit has to stay.
        if (node_any_mark(node, mark)) return;
        offset = node->offset;
        node = node->parent;
    }
    if (xa_marked(xas->xa, mark)) mark_flag_clear(xas->xa, mark);
}

// Gives a slot the marks of an empty one: free if the array tracks free slots, and no other mark.
void xas_init_marks(const xa_cursor* xas) {
    for (xa_mark_t mark = 0; mark < XA_MAX_MARKS; ++mark) {
        if (track_free(xas->xa) && mark == XA_FREE_MARK)
            xas_set_mark(xas, mark);
        else
            xas_clear_mark(xas, mark);
    }
}

// Returns the next present entry up to and including max, and remembers its place so that a
// repeated call continues after it. A fresh cursor also checks its starting index; a positioned
// one moves on first.
void* xas_find(xa_cursor* xas, u32 max) {
    if (xas_error(xas) || xas->node == XAS_BOUNDS) return nullptr;
    if (xas->index > max) return set_bounds(xas);

    if (!xas->node) {
        xas->index = 1;
        return set_bounds(xas);
    } else if (xas->node == XAS_RESTART) {
        void* entry = xas_load(xas);
        if (entry || !xas_is_node(xas)) return entry;
    } else if (!xas->node->shift && xas->offset != (xas->index & XA_CHUNK_MASK)) {
        // The load may have left the offset on the canonical slot while the index lies further
        // inside the entry. With offset 4 and index 6 this sets the offset to 6, and the search
        // goes on from 7.
        xas->offset = (u8)(((xas->index - 1) & XA_CHUNK_MASK) + 1);
    }

    next_offset(xas);
    while (xas->node && xas->index <= max) {
        // The node is used up, so the search continues with the slot after it in the parent. The
        // index was already moved there by next_offset.
        if (xas->offset == XA_CHUNK_SIZE) {
            xas->offset = (u8)(xas->node->offset + 1);
            xas->node = xas->node->parent;
            continue;
        }
        void* entry = slot_of(xas->node, xas->offset);
        if (xa_is_node(entry)) {
            xas->node = xa_to_node(entry);
            xas->offset = 0;
            continue;
        }
        if (entry && !xa_is_sibling(entry)) return entry;
        next_offset(xas);
    }
    // The end of the tree was reached; a null node would be read as standing on the head.
    if (!xas->node) xas->node = XAS_BOUNDS;
    return nullptr;
}

// Finds the next marked entry up to max. A null result has three meanings, told apart by the
// cursor: XAS_RESTART says nothing was found up to max, XAS_BOUNDS says the tree ended before max,
// and a real node says that the cursor stands on a free slot. __xa_alloc depends on this
// difference.
void* xas_find_marked(xa_cursor* xas, u32 max, xa_mark_t mark) {
    xarray* xa = xas->xa;
    bool free_search = track_free(xa) && mark == XA_FREE_MARK;
    bool advance = true;

    if (xas_error(xas)) return nullptr;
    if (xas->index > max) {
        xas->node = XAS_RESTART;
        return nullptr;
    }
    if (!xas->node) {  // on the head entry: index 0 is done
        xas->index = 1;
        if (1 > max) {
            xas->node = XAS_RESTART;
            return nullptr;
        }
        return set_bounds(xas);
    }
    if ((unsigned long)xas->node <= (unsigned long)XAS_RESTART) {
        void* entry = head_of(xa);
        if (!xa_is_node(entry)) {
            if (xas->index) return set_bounds(xas);
            xas->node = nullptr;
            // An empty head of a zero-busy array is busy, never free.
            bool marked = xa_marked(xa, mark) && !(free_search && zero_busy(xa) && !entry);
            if (marked) return entry;
            xas->index = 1;
            if (1 > max) {
                xas->node = XAS_RESTART;
                return nullptr;
            }
            return set_bounds(xas);
        }
        xa_node* root = xa_to_node(entry);
        if ((xas->index >> root->shift) > XA_CHUNK_MASK) return set_bounds(xas);
        xas->node = root;
        xas->offset = (u8)offset_in(xas->index, root);
        // The slot under the cursor has not been looked at yet, so the first search must include
        // it.
        advance = false;
    }

    for (;;) {
        xa_node* node = xas->node;
        u64 base = xas->index & ~(((u64)XA_CHUNK_SIZE << node->shift) - 1);
        unsigned int from = xas->offset;
        if (!advance) {
            void* here = slot_of(node, from);
            // Marks of a multi-index entry are kept on its canonical slot, so the search has to
            // step back to it.
            if (xa_is_sibling(here)) {
                from = xa_to_sibling(here);
                xas->offset = (u8)from;
                xas->index = (u32)(base + ((u64)from << node->shift));
            }
        } else {
            ++from;
        }
        unsigned int off = next_marked(node, mark, from);
        u64 start_index = base + ((u64)off << node->shift);
        // If the search stays on its slot, the index may lie in the middle of the slot's range and
        // was already checked against max. Only a move needs the new test.
        if (off != xas->offset || advance) {
            if (start_index > max) {
                xas->node = XAS_RESTART;
                return nullptr;
            }
        }
        advance = true;
        if (off == XA_CHUNK_SIZE) {
            if (!node->parent) {
                xas->index = (u32)start_index;
                return set_bounds(xas);
            }
            // Continue after this node's slot in the parent.
            xas->index = (u32)base;
            // The parent's offset is the slot just finished, and advance is true, so the next turn
            // looks from the slot behind it.
            xas->offset = node->offset;
            xas->node = node->parent;
            continue;
        }
        // Keeping the index when the slot did not change lets the next level start at the right
        // offset and not at its slot 0.
        if (off != xas->offset) xas->index = (u32)start_index;
        xas->offset = (u8)off;
        void* entry = slot_of(node, off);
        if (!entry) {
            // An empty slot with the free mark is the result itself; the cursor is left there for
            // the store that follows.
            if (free_search) return nullptr;
            continue;
        }
        if (xa_is_sibling(entry)) continue;
        if (!xa_is_node(entry)) return entry;
        xas->node = xa_to_node(entry);
        xas->offset = (u8)offset_in(xas->index, xas->node);
        advance = false;
    }
}

// The first present entry inside the cursor's range; the cursor is unchanged.
void* xas_find_conflict(xa_cursor* xas) {
    if (xas_error(xas)) return nullptr;
    u32 first = xas->index;
    u64 size = ((u64)xas->extra_slots + 1) << xas->shift;
    // The sum is taken in 64 bits because the range may be the whole index space of 2^32 entries.
    u32 last = (u32)(first + size - 1);
    // A cursor of its own keeps the search from moving the caller's position.
    XA_CURSOR(walk, xas->xa, first);
    void* entry;
    do {
        entry = xas_find(&walk, last);
    } while (xa_is_retry(entry) && (xas_reset(&walk), true));
    return entry;
}

void* xas_prev_entry(xa_cursor* xas) {
    xas->index--;
    xas->node = XAS_RESTART;
    return xas_load(xas);
}

// Prepares the cursor for dropping the lock: it forgets the node and moves the index behind the
// current entry. With index 4 on an entry over slots 4 to 7 of a leaf, the siblings are skipped
// and the walk resumes at 8.
void xas_pause(xa_cursor* xas) {
    xa_node* node = xas->node;
    if (xas_invalid(xas)) return;
    xas->node = XAS_RESTART;
    if (node) {
        unsigned int offset = xas->offset;
        while (++offset < XA_CHUNK_SIZE) {
            if (!xa_is_sibling(node->slots[offset])) break;
        }
        u64 index = xas->index & ~(((u64)1 << node->shift) - 1);
        index += (u64)(offset - xas->offset) << node->shift;
        xas->index = (u32)index;
        // The entry was the last in the index space. Without this the wrapped index would start
        // the walk again from 0.
        if (index > 0xffffffffull) xas->node = XAS_BOUNDS;
    } else {
        xas->index++;
        if (xas->index == 0) xas->node = XAS_BOUNDS;
    }
}

// Derives the order from the node's shift and the siblings behind the cursor. Three siblings in a
// shift-4 node add 2 and give order 6. The cursor must be on the canonical slot, as a load leaves
// it.
int xas_get_order(const xa_cursor* xas) {
    if (!xas->node) return 0;
    xa_node* node = xas->node;
    unsigned int sibs = 0;
    while (xas->offset + sibs + 1 < XA_CHUNK_SIZE) {
        void* entry = node->slots[xas->offset + sibs + 1];
        if (!xa_is_sibling(entry) || xa_to_sibling(entry) != xas->offset) break;
        ++sibs;
    }
    int order = node->shift;
    while (sibs) {
        ++order;
        sibs >>= 1;
    }
    return order;
}

// Gives the smallest order that one split step can reach using at most one new node. Order 9 goes
// down to 8 by dividing slots in the same node; order 8 fills a single slot, so the step needs a
// child and reaches 7.
unsigned int xas_try_split_min_order(unsigned int order) {
    if (order % XA_CHUNK_SHIFT == 0) return order == 0 ? 0 : order - 1;
    return order - order % XA_CHUNK_SHIFT;
}

// Frees spare nodes that were not used. They were never linked into the tree, so no grace period
// is needed.
void xas_destroy(xa_cursor* xas) {
    xa_node* node = xas->spare_nodes;
    while (node) {
        xa_node* next = node->parent;
        node->parent = nullptr;
        kmem_cache_free(radix_tree_node_cachep, node);
        node = next;
    }
    xas->spare_nodes = nullptr;
}

namespace {

// Returns true if the caller must repeat its operation with the node allocated here. In the other
// cases the spare nodes are released, and an error stays in the cursor. With drop_lock, a blocking
// allocation releases the array lock, so anything read under it before may have changed.
bool nomem(xa_cursor* xas, gfp_t gfp, bool drop_lock) {
    if (xas->node != (xa_node*)XA_ERROR(-ENOMEM)) {
        xas_destroy(xas);
        return false;
    }
    xarray* xa = xas->xa;
    if (xa->flags & XA_FLAGS_ACCOUNT) gfp |= __GFP_ACCOUNT;
    bool unlock = drop_lock && gfpflags_allow_blocking(gfp);
    // The lock is dropped in the form the array takes it.
    if (unlock) {
        if (xa->flags & XA_FLAGS_LOCK_IRQ)
            xa_unlock_irq(xa);
        else if (xa->flags & XA_FLAGS_LOCK_BH)
            xa_unlock_bh(xa);
        else
            xa_unlock(xa);
    }
    xa_node* node = (xa_node*)kmem_cache_alloc(radix_tree_node_cachep, gfp);
    if (unlock) {
        if (xa->flags & XA_FLAGS_LOCK_IRQ)
            xa_lock_irq(xa);
        else if (xa->flags & XA_FLAGS_LOCK_BH)
            xa_lock_bh(xa);
        else
            xa_lock(xa);
    }
    if (!node) {
        xas_destroy(xas);
        return false;
    }
    node->parent = xas->spare_nodes;
    xas->spare_nodes = node;
    // This clears the error and makes the retry walk from the head, since the tree may have
    // changed while it was unlocked.
    xas->node = XAS_RESTART;
    return true;
}

void* result(const xa_cursor* xas, void* curr) {
    // The error is already encoded as a pointer in the node field, so it can be returned as it is.
    if (xas_error(xas)) return xas->node;
    return curr;
}

}  // namespace

bool xas_nomem(xa_cursor* xas, gfp_t gfp) { return nomem(xas, gfp, false); }
bool __xas_nomem(xa_cursor* xas, gfp_t gfp) { return nomem(xas, gfp, true); }

void* xa_load(xarray* xa, u32 index) {
    XA_CURSOR(xas, xa, index);
    void* entry;
    rcu_read_lock();
    do {
        entry = xas_load(&xas);
        // A reserved index reads as empty, and the conversion comes before the retry check so that
        // the loop can end with null.
        if (xa_is_zero(entry)) entry = nullptr;
    } while (xas_retry(&xas, entry));
    rcu_read_unlock();
    return entry;
}

void* __xa_erase(xarray* xa, u32 index) {
    XA_CURSOR(xas, xa, index);
    return zero_to_null(xas_store_entry(&xas, nullptr));
}

void* xa_erase(xarray* xa, u32 index) {
    xa_lock(xa);
    void* entry = __xa_erase(xa, index);
    xa_unlock(xa);
    return entry;
}

// The caller holds the array lock, which may be dropped and taken again if gfp allows blocking.
// Returns the old entry or an encoded error.
void* __xa_store(xarray* xa, u32 index, void* entry, gfp_t gfp) {
    XA_CURSOR(xas, xa, index);
    void* curr;
    if (WARN_ON_ONCE(xa_is_advanced(entry))) return XA_ERROR(-EINVAL);
    // In an array that tracks free slots, storing null keeps the index reserved. Giving it up
    // takes __xa_erase.
    if (track_free(xa) && !entry) entry = XA_ZERO_ENTRY;
    do {
        curr = xas_store_entry(&xas, entry);
        if (track_free(xa)) xas_clear_mark(&xas, XA_FREE_MARK);
    } while (__xas_nomem(&xas, gfp));
    return result(&xas, zero_to_null(curr));
}

void* xa_store(xarray* xa, u32 index, void* entry, gfp_t gfp) {
    xa_lock(xa);
    void* curr = __xa_store(xa, index, entry, gfp);
    xa_unlock(xa);
    return curr;
}

void* __xa_cmpxchg(xarray* xa, u32 index, void* old, void* entry, gfp_t gfp) {
    XA_CURSOR(xas, xa, index);
    void* curr;
    if (WARN_ON_ONCE(xa_is_advanced(entry))) return XA_ERROR(-EINVAL);
    do {
        curr = xas_load(&xas);
        if (curr == old) {
            xas_store_entry(&xas, entry);
            // The free mark has to go only when an empty slot becomes used; a slot that was in use
            // does not carry it.
            if (track_free(xa) && entry && !curr) xas_clear_mark(&xas, XA_FREE_MARK);
        }
    } while (__xas_nomem(&xas, gfp));
    return result(&xas, zero_to_null(curr));
}

// Stores only if the index is empty, otherwise returns -EBUSY. A reserved index counts as used,
// since the test sees its zero entry.
int __xa_insert(xarray* xa, u32 index, void* entry, gfp_t gfp) {
    XA_CURSOR(xas, xa, index);
    if (WARN_ON_ONCE(xa_is_advanced(entry))) return -EINVAL;
    if (!entry) entry = XA_ZERO_ENTRY;
    do {
        void* curr = xas_load(&xas);
        if (!curr) {
            xas_store_entry(&xas, entry);
            if (track_free(xa)) xas_clear_mark(&xas, XA_FREE_MARK);
        } else {
            xas_set_err(&xas, -EBUSY);
        }
    } while (__xas_nomem(&xas, gfp));
    return xas_error(&xas);
}

// Claims the lowest free index between min and max, both included. A null entry reserves the
// index, so that later calls don't give it out again.
int __xa_alloc(xarray* xa, u32* id, void* entry, xa_limit limit, gfp_t gfp) {
    XA_CURSOR(xas, xa, 0);
    if (WARN_ON_ONCE(xa_is_advanced(entry))) return -EINVAL;
    if (WARN_ON_ONCE(!track_free(xa))) return -EINVAL;
    if (!entry) entry = XA_ZERO_ENTRY;
    do {
        // Set again on each pass, because the failed pass has moved the cursor.
        xas.index = limit.min;
        xas_find_marked(&xas, limit.max, XA_FREE_MARK);
        // Nothing was free up to max. An out-of-bounds cursor is fine here: the index lies past
        // the present tree, and the store will grow it.
        if (xas.node == XAS_RESTART)
            xas_set_err(&xas, -EBUSY);
        else
            *id = xas.index;
        // With an error in the cursor, this store and the mark change both return without touching
        // the tree.
        xas_store_entry(&xas, entry);
        xas_clear_mark(&xas, XA_FREE_MARK);
    } while (__xas_nomem(&xas, gfp));
    return xas_error(&xas);
}

// Searches from *next up to the limit first and then once more from the original minimum. Returns
// 1 instead of 0 when the numbering has wrapped, so callers must treat a negative value, not any
// nonzero one, as failure.
int __xa_alloc_cyclic(xarray* xa, u32* id, void* entry, xa_limit limit, u32* next, gfp_t gfp) {
    u32 min = limit.min;
    if (*next > limit.min) limit.min = *next;
    int ret = __xa_alloc(xa, id, entry, limit, gfp);
    // The last ID handed out was 0xffffffff, so *next became 0 and this call could not notice the
    // wrap by itself. The flag carries that news to the next success.
    if ((xa->flags & XA_FLAGS_ALLOC_WRAPPED) && ret == 0) {
        xa->flags &= ~XA_FLAGS_ALLOC_WRAPPED;
        ret = 1;
    }
    if (ret < 0 && limit.min > min) {
        limit.min = min;
        ret = __xa_alloc(xa, id, entry, limit, gfp);
        if (ret == 0) ret = 1;
    }
    if (ret >= 0) {
        *next = *id + 1;
        if (*next == 0) xa->flags |= XA_FLAGS_ALLOC_WRAPPED;
    }
    return ret;
}

namespace {

// The largest aligned block that starts at first and ends by last.
void set_range(xa_cursor* xas, u32 first, u32 last) {
    unsigned int shift = 0;
    u32 sibs = last - first;
    bool partial = false;
    xas->index = first;
    // Goes up a level while the start is aligned and the range fills at least one slot there. For
    // 16 to 50 it ends at shift 4 with slot 1 and 2 extra slots.
    while ((first & XA_CHUNK_MASK) == 0 && shift < kTopShift) {
        if (sibs < XA_CHUNK_MASK) break;
        if (sibs == XA_CHUNK_MASK && partial) break;
        if ((sibs & XA_CHUNK_MASK) != XA_CHUNK_MASK) partial = true;
        shift += XA_CHUNK_SHIFT;
        sibs >>= XA_CHUNK_SHIFT;
        first >>= XA_CHUNK_SHIFT;
    }
    unsigned int offset = first & XA_CHUNK_MASK;
    if (offset + sibs > XA_CHUNK_MASK) sibs = XA_CHUNK_MASK - offset;
    // The last slot may reach beyond the range. In the example slots 1 to 3 would end at 63, so
    // one is dropped and 16 to 47 is stored; the next call covers 48 to 50.
    if (((((u64)first + sibs + 1) << shift) - 1) > last) sibs -= 1;
    xas->shift = (u8)shift;
    xas->extra_slots = (u8)sibs;
    xas->node = XAS_RESTART;
}

}  // namespace

// Covers first to last with as few blocks as set_range finds. If memory runs out, the lock is
// dropped, a node is allocated and the range is written again from first, so others may see a
// partly stored range.
void* xa_store_range(xarray* xa, u32 first, u32 last, void* entry, gfp_t gfp) {
    XA_CURSOR(xas, xa, 0);
    if (WARN_ON_ONCE(xa_is_internal(entry))) return XA_ERROR(-EINVAL);
    if (last < first) return XA_ERROR(-EINVAL);
    do {
        xa_lock(xa);
        if (entry) {
            // The order is the position of the lowest zero bit in last: 47 gives 4, the block 32
            // to 47. Building the path to this tail block first makes the tree tall enough for the
            // whole range.
            unsigned int order = last == 0xffffffffu ? 32 : (unsigned int)__builtin_ctz(~last);
            xas_set_order(&xas, last, order);
            xas_create_path(&xas, true);
            if (xas_error(&xas)) goto unlock;
        }
        {
            // Kept in 64 bits so that a range ending at 0xffffffff finishes; a u32 would wrap to 0
            // and start over.
            u64 next = first;
            do {
                set_range(&xas, (u32)next, last);
                xas_store_entry(&xas, entry);
                if (xas_error(&xas)) goto unlock;
                next += ((u64)xas.extra_slots + 1) << xas.shift;
            } while (next <= last);
        }
    unlock:
        xa_unlock(xa);
    } while (xas_nomem(&xas, gfp));
    return result(&xas, nullptr);
}

// A filter below XA_MAX_MARKS searches for that mark, and any other value for present entries. The
// index is written back only on a hit.
void* xa_find(xarray* xa, u32* indexp, u32 max, xa_mark_t filter) {
    XA_CURSOR(xas, xa, *indexp);
    void* entry;
    rcu_read_lock();
    do {
        if (filter < XA_MAX_MARKS)
            entry = xas_find_marked(&xas, max, filter);
        else
            entry = xas_find(&xas, max);
    } while (xas_retry(&xas, entry));
    rcu_read_unlock();
    if (entry) *indexp = xas.index;
    return entry;
}

void* xa_find_after(xarray* xa, u32* indexp, u32 max, xa_mark_t filter) {
    // No index follows the last one, and adding 1 would restart at 0.
    if (*indexp == 0xffffffffu) return nullptr;
    u32 first = *indexp + 1;
    XA_CURSOR(xas, xa, first);
    void* entry;
    rcu_read_lock();
    for (;;) {
        if (filter < XA_MAX_MARKS)
            entry = xas_find_marked(&xas, max, filter);
        else
            entry = xas_find(&xas, max);
        if (xas_invalid(&xas)) break;
        if (xas.node) {
            // Skip a multi-index entry that began before the start.
            u32 canonical = (u32)((xas.index & ~(((u64)XA_CHUNK_SIZE << xas.node->shift) - 1)) +
                                  ((u64)xas.offset << xas.node->shift));
            // The walk starts at first but can land inside an entry that the caller has already
            // seen. For an entry over 4 to 7 and a start of 5, the canonical index 4 is below 5,
            // so it is passed over.
            if (canonical < first) continue;
        }
        if (!xas_retry(&xas, entry)) break;
    }
    rcu_read_unlock();
    if (entry) *indexp = xas.index;
    return entry;
}

// A mark counts only if all parents carry it as well, which keeps the answer in line with what a
// marked search can reach.
bool xa_get_mark(xarray* xa, u32 index, xa_mark_t mark) {
    XA_CURSOR(xas, xa, index);
    rcu_read_lock();
    void* entry = xas_load(&xas);
    bool marked = entry && xas_get_mark(&xas, mark);
    if (xas.node && marked) {
        // Every level on the way down must carry the mark.
        for (xa_node* n = xas.node; n->parent; n = n->parent)
            if (!node_get_mark(n->parent, n->offset, mark)) marked = false;
    }
    rcu_read_unlock();
    return marked;
}

// The caller holds the array lock. Empty indices are skipped, as a mark without an entry would
// mislead later searches.
void __xa_set_mark(xarray* xa, u32 index, xa_mark_t mark) {
    XA_CURSOR(xas, xa, index);
    void* entry = xas_load(&xas);
    if (entry) xas_set_mark(&xas, mark);
}

void __xa_clear_mark(xarray* xa, u32 index, xa_mark_t mark) {
    XA_CURSOR(xas, xa, index);
    void* entry = xas_load(&xas);
    if (entry) xas_clear_mark(&xas, mark);
}

void xa_set_mark(xarray* xa, u32 index, xa_mark_t mark) {
    xa_lock(xa);
    __xa_set_mark(xa, index, mark);
    xa_unlock(xa);
}

void xa_clear_mark(xarray* xa, u32 index, xa_mark_t mark) {
    xa_lock(xa);
    __xa_clear_mark(xa, index, mark);
    xa_unlock(xa);
}

int xa_get_order(xarray* xa, u32 index) {
    XA_CURSOR(xas, xa, index);
    int order = 0;
    rcu_read_lock();
    void* entry;
    // A retry entry has no order of its own, so the walk starts again until it gets a stable
    // entry.
    do {
        entry = xas_load(&xas);
    } while (xa_is_retry(entry) && (xas_reset(&xas), true));
    if (entry) order = xas_get_order(&xas);
    rcu_read_unlock();
    return order;
}

void xa_destroy(xarray* xa) {
    XA_CURSOR(xas, xa, 0);
    unsigned long flags;
    xa_lock_irqsave(xa, flags);
    void* entry = xa->head;
    // The head is emptied before the nodes are freed, so new readers find an empty array.
    WRITE_ONCE(xa->head, nullptr);
    // A null node makes the mark reset act on the array's flags and not on a tree node.
    xas.node = nullptr;
    xas_init_marks(&xas);
    // The reset has just set the free flag, but index 0 of an empty zero-busy array is in use.
    if (zero_busy(xa)) mark_flag_clear(xa, XA_FREE_MARK);
    if (xa_is_node(entry)) free_subtree(&xas, xa_to_node(entry));
    xa_unlock_irqrestore(xa, flags);
}

// Removes a node by storing null over its slot in the parent, or over the head for a root. The
// cursor is set one level above the node, so that the load stops at the node and does not walk
// into it.
void xa_delete_node(xa_node* node, xa_update_node_t update_fn) {
    xa_cursor xas = {node->array, (u32)((u64)node->offset << (node->shift + XA_CHUNK_SHIFT)),
                     (u8)(node->shift + XA_CHUNK_SHIFT), 0, node->offset, node->parent, nullptr, update_fn,
                     nullptr};
    xas_store_entry(&xas, nullptr);
}

// ---- Splitting multi-index entries ----

void xas_split_alloc(xa_cursor* xas, void* entry, unsigned int order, gfp_t gfp) {
    unsigned int sibs = xas->extra_slots;
    // The new order still fits into the slots of the same level, so no nodes are needed.
    if (order < (unsigned int)xas->shift + XA_CHUNK_SHIFT) return;
    if (WARN_ON(order >= (unsigned int)xas->shift + 2 * XA_CHUNK_SHIFT)) {
        xas_set_err(xas, -ENOMEM);
        return;
    }
    if (xas->xa->flags & XA_FLAGS_ACCOUNT) gfp |= __GFP_ACCOUNT;
    // One node is needed for each slot the old entry fills. Splitting order 9 to order 5 takes 1
    // << 1 = 2 nodes, each with its slots laid out for order-5 entries.
    unsigned int nodes = 1u << (order % XA_CHUNK_SHIFT);
    for (unsigned int k = 0; k < nodes; ++k) {
        xa_node* node = (xa_node*)kmem_cache_alloc(radix_tree_node_cachep, gfp);
        if (!node) {
            // The spares collected so far are freed first, so a failed call leaves nothing behind
            // but the error.
            xas_destroy(xas);
            xas_set_err(xas, -ENOMEM);
            return;
        }
        node->array = xas->xa;
        for (unsigned int i = 0; i < XA_CHUNK_SIZE; ++i)
            node->slots[i] = (i & sibs) == 0 ? entry : xa_mk_sibling(i & ~sibs);
        node->parent = xas->spare_nodes;
        xas->spare_nodes = node;
    }
}

void xas_try_split(xa_cursor* xas, void* entry, unsigned int order) {
    void* curr = xas_load(xas);
    xa_node* node = xas->node;
    if (xas_invalid(xas) || !node || curr != entry) {
        if (!xas_error(xas)) xas_set_err(xas, -EINVAL);
        return;
    }
    unsigned int offset = xas->offset;
    // The old entry's marks are noted before any slot changes, so that they can be given to the
    // new pieces.
    u32 marks = 0;
    for (xa_mark_t m = 0; m < XA_MAX_MARKS; ++m)
        if (node_get_mark(node, offset, m)) marks |= 1u << m;
    unsigned int sibs = xas->extra_slots;

    if (xas->shift < node->shift) {
        // One level down: a new node holds the entry at the smaller order.
        if (order != node->shift || (unsigned int)xas->shift + XA_CHUNK_SHIFT < node->shift) {
            xas_set_err(xas, -EINVAL);
            return;
        }
        xa_node* child = xas->spare_nodes;
        if (child) {
            xas->spare_nodes = child->parent;
        } else {
            gfp_t gfp = GFP_NOWAIT;
            if (xas->xa->flags & XA_FLAGS_ACCOUNT) gfp |= __GFP_ACCOUNT;
            child = (xa_node*)kmem_cache_alloc(radix_tree_node_cachep, gfp);
            if (!child) {
                xas_set_err(xas, -ENOMEM);
                return;
            }
        }
        child->shift = (u8)(node->shift - XA_CHUNK_SHIFT);
        child->offset = (u8)offset;
        child->count = XA_CHUNK_SIZE;
        // Sibling slots count too, so a child full of values has 16 of them whatever the new order
        // is.
        child->value_count = xa_is_value(entry) ? XA_CHUNK_SIZE : 0;
        child->parent = node;
        child->array = xas->xa;
        for (unsigned int i = 0; i < XA_CHUNK_SIZE; ++i)
            child->slots[i] = (i & sibs) == 0 ? entry : xa_mk_sibling(i & ~sibs);
        for (xa_mark_t m = 0; m < XA_MAX_MARKS; ++m) child->marks[m] = (marks & (1u << m)) ? 0xffffu : 0;
        // The child is filled completely before it is published, so readers see either the old
        // entry or the finished node.
        WRITE_ONCE(node->slots[offset], xa_mk_node(child));
        // The slot now holds a node and no longer a value; its use count is unchanged.
        if (xa_is_value(entry)) node->value_count--;
        update(xas, child);
        update(xas, node);
        return;
    }
    // Within the node: each canonical slot of the new order gets the entry.
    unsigned int old_sibs = (1u << (order - node->shift)) - 1;
    // Slots that belonged to the old entry are rewritten in place, so the node's counts stay the
    // same. Going from order 3 at slot 8 to order 1 puts the entry in slots 8, 10, 12 and 14, with
    // slots 9, 11, 13 and 15 as their siblings.
    for (unsigned int i = 0; i <= old_sibs && offset + i < XA_CHUNK_SIZE; ++i) {
        unsigned int slot = offset + i;
        if ((i & sibs) == 0) {
            WRITE_ONCE(node->slots[slot], entry);
            for (xa_mark_t m = 0; m < XA_MAX_MARKS; ++m)
                if (marks & (1u << m)) node_set_mark(node, slot, m);
        } else {
            WRITE_ONCE(node->slots[slot], xa_mk_sibling(offset + (i & ~sibs)));
        }
    }
    update(xas, node);
}
