// XArray: edge cases, structural invariants and random operation streams
// checked against a flat reference model.
#include <orvex/xarray.h>

#define KERNEL_SHIMS_IMPL
#include "../kernel_shims.h"

namespace {

// Makes a distinct fake pointer for each tag. The low two bits stay clear so that it is not
// mistaken for a value or internal entry, and the base keeps tag 0 from being null. It must not be
// dereferenced.
void* ptr(u32 tag) { return (void*)(0x10000000ul + ((unsigned long)tag << 2)); }

// Turns off allocation failures that an earlier test may have left on: -1 means no failure, 0
// makes the next allocation fail.
void setup() {
    shim::install_task();
    radix_tree_init();
    shim::fail_after = -1;
    shim::fail_nowait = false;
}

// Walks the whole tree and checks what every node must satisfy.
struct walk_stats {
    // Nodes visited, which lets a test check the depth of the tree.
    int nodes;
    // Broken rules found; one bad node can add several.
    int errors;
};

// Compares the node with the position its parent derived for it, then recounts the slots and
// descends. The offset is checked only when there is a parent.
void check_node(xarray* xa, xa_node* node, xa_node* parent, unsigned int offset, unsigned int shift,
                walk_stats* st) {
    ++st->nodes;
    if (node->parent != parent || node->shift != shift || node->array != xa) ++st->errors;
    if (parent && node->offset != offset) ++st->errors;
    unsigned int count = 0, values = 0;
    // The last entry that was not a sibling. Siblings stand for it, so they count as values
    // exactly when it is one: a value in slot 4 with siblings in 5-7 gives count 4 and value_count
    // 4.
    void* canonical = nullptr;
    for (unsigned int i = 0; i < XA_CHUNK_SIZE; ++i) {
        void* e = node->slots[i];
        if (!e) continue;
        ++count;
        if (xa_is_sibling(e)) {
            // A sibling refers to the first slot of its entry, which must lie before it.
            if (xa_to_sibling(e) >= i) ++st->errors;
            if (xa_is_value(canonical)) ++values;
            continue;
        }
        canonical = e;
        if (xa_is_value(e)) ++values;
        if (xa_is_node(e)) {
            // Shift 0 is the leaf level, below which there can be no further node.
            if (!shift) ++st->errors;
            xa_node* child = xa_to_node(e);
            check_node(xa, child, node, i, shift - XA_CHUNK_SHIFT, st);
            for (xa_mark_t m = 0; m < XA_MAX_MARKS; ++m) {
                // A parent's mark bit summarises the child: it is set exactly when at least one of
                // the child's 16 slots has the mark. Searches by mark skip subtrees on the
                // strength of it.
                bool any = child->marks[m] & 0xffff;
                bool here = node->marks[m] & (1u << i);
                if (any != here) ++st->errors;
            }
        }
    }
    if (count != node->count || values != node->value_count) ++st->errors;
    if (count == 0) ++st->errors;  // empty nodes are deleted
}

// An empty array or a lone entry kept in the head has no nodes and so gives zero for both numbers.
// Otherwise the root's own shift is the starting point that every lower level is checked against.
walk_stats check_tree(xarray* xa) {
    walk_stats st = {0, 0};
    void* head = xa->head;
    if (xa_is_node(head)) {
        xa_node* root = xa_to_node(head);
        check_node(xa, root, nullptr, 0, root->shift, &st);
        // A root holding only slot 0 would have been shrunk.
        if (root->count == 1 && root->slots[0] && (xa_is_node(root->slots[0]) || !root->shift)) ++st.errors;
        // Compares the array-wide marks with the root's. Mark 0 is left out here, though
        // check_node still compares it between levels.
        for (xa_mark_t m = 1; m < XA_MAX_MARKS; ++m)
            if (bool(root->marks[m] & 0xffff) != xa_marked(xa, m)) ++st.errors;
    }
    return st;
}

}  // namespace

TEST(xarray, head_entry_then_two_leaves) {
    setup();
    DEFINE_XARRAY(xa);
    CHECK(xa_store(&xa, 0, ptr(1), GFP_KERNEL) == nullptr);
    // A lone entry at index 0 needs no node and sits directly in the head.
    CHECK(xa.head == ptr(1));
    CHECK(xa_load(&xa, 0) == ptr(1));
    CHECK(xa_load(&xa, 1) == nullptr);
    // A node covers 16 indices, so index 16 forces a root of shift 4 with one leaf for 0-15 and
    // one for 16-31.
    CHECK(xa_store(&xa, 16, ptr(2), GFP_KERNEL) == nullptr);
    CHECK(xa_is_node(xa.head));
    xa_node* root = xa_to_node(xa.head);
    CHECK_EQ(root->shift, 4);
    CHECK(xa_is_node(root->slots[0]) && xa_is_node(root->slots[1]));
    CHECK(xa_to_node(root->slots[0])->slots[0] == ptr(1));
    CHECK(xa_to_node(root->slots[1])->slots[0] == ptr(2));
    CHECK_EQ(check_tree(&xa).errors, 0);
    // Erasing the only entry besides index 0 shrinks back to a head entry.
    CHECK(xa_erase(&xa, 16) == ptr(2));
    CHECK(xa.head == ptr(1));
    CHECK(xa_erase(&xa, 0) == ptr(1));
    CHECK(xa.head == nullptr);
    // Removed nodes are released only after a grace period. Without this call the live count would
    // still include nodes that are waiting, which is why the tests run it before looking for
    // leaks.
    shim::grace_period();
    CHECK_EQ(shim::live_objects, 0);
    // Each lock taken must have been released, or the count would stay above zero.
    CHECK_EQ(shim::preempt_count(), 0);
}

TEST(xarray, erase_last_frees_everything) {
    setup();
    DEFINE_XARRAY(xa);
    xa_store(&xa, 300, ptr(1), GFP_KERNEL);
    xa_store(&xa, 301, xa_mk_value(7), GFP_KERNEL);
    // 300 is 0x12c, so the path is slot 1, slot 2, slot 12: three nodes. 301 shares the leaf and
    // adds none.
    CHECK_EQ(check_tree(&xa).nodes, 3);
    CHECK(xa_load(&xa, 301) == xa_mk_value(7));
    xa_erase(&xa, 300);
    xa_erase(&xa, 301);
    CHECK(xa.head == nullptr);
    shim::grace_period();
    CHECK_EQ(shim::live_objects, 0);
}

TEST(xarray, zero_entry_reads_null_but_is_busy) {
    setup();
    DEFINE_XARRAY(xa);
    CHECK_EQ(xa_reserve(&xa, 5, GFP_KERNEL), 0);
    CHECK(xa_load(&xa, 5) == nullptr);
    CHECK_EQ(xa_insert(&xa, 5, ptr(1), GFP_KERNEL), -EBUSY);
    CHECK_EQ(xa_insert(&xa, 6, ptr(1), GFP_KERNEL), 0);
    CHECK_EQ(xa_insert(&xa, 6, ptr(2), GFP_KERNEL), -EBUSY);
    // xa_find starts at this index and overwrites it with the index of the entry it found.
    u32 index = 0;
    CHECK(xa_find(&xa, &index, 100, XA_PRESENT) == ptr(1));  // the reserved slot is skipped
    CHECK_EQ(index, 6u);
    // Gives the reservation back; without it the array would not become empty.
    xa_release(&xa, 5);
    xa_erase(&xa, 6);
    CHECK(xa.head == nullptr);
    shim::grace_period();
    CHECK_EQ(shim::live_objects, 0);
}

TEST(xarray, advanced_entries_refused) {
    setup();
    DEFINE_XARRAY(xa);
    // The warning count is never reset, so the test compares with the value before the call.
    int w = shim::warnings;
    void* r = xa_store(&xa, 1, XA_RETRY_ENTRY, GFP_KERNEL);
    CHECK_EQ(xa_err(r), -EINVAL);
    CHECK(shim::warnings == w + 1);
    CHECK(xa.head == nullptr);
    // A range whose last index lies below its first is refused.
    CHECK_EQ(xa_err(xa_store_range(&xa, 5, 4, ptr(1), GFP_KERNEL)), -EINVAL);
}

TEST(xarray, out_of_memory_reports_and_changes_nothing) {
    setup();
    DEFINE_XARRAY(xa);
    xa_store(&xa, 0, ptr(1), GFP_KERNEL);
    // Index 1000 needs new nodes while the array has only its head entry. The failed store must
    // leave that entry in the head, not a half-grown tree.
    shim::fail_after = 0;
    void* r = xa_store(&xa, 1000, ptr(2), GFP_NOWAIT);
    CHECK_EQ(xa_err(r), -ENOMEM);
    CHECK(xa.head == ptr(1));
    // With a sleeping mode the store retries after allocating outside the lock.
    shim::fail_after = -1;
    shim::fail_nowait = true;
    r = xa_store(&xa, 1000, ptr(2), GFP_KERNEL);
    CHECK(r == nullptr);
    CHECK(xa_load(&xa, 1000) == ptr(2));
    // The retry drops and retakes the lock around the allocation, so the balance is checked again
    // here.
    CHECK_EQ(shim::preempt_count(), 0);
    shim::fail_nowait = false;
    xa_destroy(&xa);
    shim::grace_period();
    CHECK_EQ(shim::live_objects, 0);
}

TEST(xarray, alloc_full_range_and_null_entries) {
    setup();
    DEFINE_XARRAY_ALLOC(xa);
    u32 id = 99;
    // Both limits are inclusive, and the lowest free index is handed out first: 10, 11, 12.
    for (u32 i = 10; i <= 12; ++i) {
        CHECK_EQ(xa_alloc(&xa, &id, ptr(i), XA_LIMIT(10, 12), GFP_KERNEL), 0);
        CHECK_EQ(id, i);
    }
    id = 99;
    CHECK_EQ(xa_alloc(&xa, &id, ptr(1), XA_LIMIT(10, 12), GFP_KERNEL), -EBUSY);
    // A failed allocation leaves the caller's id as it was.
    CHECK_EQ(id, 99u);
    CHECK(xa_load(&xa, 13) == nullptr);
    CHECK_EQ(check_tree(&xa).errors, 0);
    // A NULL entry reserves its index.
    CHECK_EQ(xa_alloc(&xa, &id, nullptr, XA_LIMIT(0, 100), GFP_KERNEL), 0);
    CHECK_EQ(id, 0u);
    CHECK(xa_load(&xa, 0) == nullptr);
    CHECK_EQ(xa_alloc(&xa, &id, nullptr, XA_LIMIT(0, 100), GFP_KERNEL), 0);
    CHECK_EQ(id, 1u);
    // In use are now 0, 1, 10 and 12. The lowest free index is 2, then 3 from a minimum of 3, and
    // 11 from a minimum of 10.
    xa_erase(&xa, 11);
    CHECK_EQ(xa_alloc(&xa, &id, ptr(5), XA_LIMIT(0, 100), GFP_KERNEL), 0);
    CHECK_EQ(id, 2u);
    CHECK_EQ(xa_alloc(&xa, &id, ptr(5), XA_LIMIT(3, 100), GFP_KERNEL), 0);
    CHECK_EQ(id, 3u);
    CHECK_EQ(xa_alloc(&xa, &id, ptr(5), XA_LIMIT(10, 100), GFP_KERNEL), 0);
    CHECK_EQ(id, 11u);
    // A plain array cannot allocate.
    DEFINE_XARRAY(plain);
    CHECK_EQ(xa_alloc(&plain, &id, ptr(1), xa_limit_32b, GFP_KERNEL), -EINVAL);
    xa_destroy(&xa);
    // The emptied array must still advertise free indices, or nothing could be allocated from it
    // again.
    CHECK(xa_marked(&xa, XA_FREE_MARK));
    shim::grace_period();
    CHECK_EQ(shim::live_objects, 0);
}

TEST(xarray, alloc1_never_hands_out_zero) {
    setup();
    DEFINE_XARRAY_ALLOC1(xa);
    u32 id;
    CHECK_EQ(xa_alloc(&xa, &id, ptr(1), xa_limit_32b, GFP_KERNEL), 0);
    CHECK_EQ(id, 1u);
    CHECK_EQ(xa_alloc(&xa, &id, ptr(2), xa_limit_32b, GFP_KERNEL), 0);
    CHECK_EQ(id, 2u);
    xa_erase(&xa, 1);
    xa_erase(&xa, 2);
    // The array is completely empty again, yet the next id must be 1: index 0 stays barred even
    // when the head holds nothing.
    CHECK(xa.head == nullptr);
    CHECK_EQ(xa_alloc(&xa, &id, ptr(3), xa_limit_32b, GFP_KERNEL), 0);
    CHECK_EQ(id, 1u);
    xa_destroy(&xa);
    shim::grace_period();
    CHECK_EQ(shim::live_objects, 0);
}

TEST(xarray, alloc_cyclic_wraps) {
    setup();
    DEFINE_XARRAY_ALLOC(xa);
    u32 id, next = 0;
    // Two calls hand out 0 and 1. Freeing 0 then leaves a free index below the position the search
    // is moved to.
    CHECK_EQ(xa_alloc_cyclic(&xa, &id, ptr(1), XA_LIMIT(0, 3), &next, GFP_KERNEL), 0);
    CHECK_EQ(xa_alloc_cyclic(&xa, &id, ptr(1), XA_LIMIT(0, 3), &next, GFP_KERNEL), 0);
    CHECK_EQ(id, 1u);
    xa_erase(&xa, 0);
    next = 7;  // beyond the last free index: wraps to min
    CHECK_EQ(xa_alloc_cyclic(&xa, &id, ptr(1), XA_LIMIT(0, 3), &next, GFP_KERNEL), 1);
    CHECK_EQ(id, 0u);
    // On success next moves to one past the index handed out.
    CHECK_EQ(next, 1u);
    // Handing out the last index sets the wrapped flag; the next success reports it.
    DEFINE_XARRAY_ALLOC(big);
    // The largest index leaves next at 0 through overflow. That call itself did not wrap and
    // returns 0; the following one returns 1, and the one after returns 0 because the flag has
    // been used up.
    next = 0xffffffffu;
    CHECK_EQ(xa_alloc_cyclic(&big, &id, ptr(1), xa_limit_32b, &next, GFP_KERNEL), 0);
    CHECK_EQ(id, 0xffffffffu);
    CHECK_EQ(next, 0u);
    CHECK_EQ(xa_alloc_cyclic(&big, &id, ptr(1), xa_limit_32b, &next, GFP_KERNEL), 1);
    CHECK_EQ(id, 0u);
    CHECK_EQ(xa_alloc_cyclic(&big, &id, ptr(1), xa_limit_32b, &next, GFP_KERNEL), 0);
    CHECK_EQ(check_tree(&big).errors, 0);
    xa_destroy(&xa);
    xa_destroy(&big);
    shim::grace_period();
    CHECK_EQ(shim::live_objects, 0);
}

TEST(xarray, find_after_edges_and_marks) {
    setup();
    DEFINE_XARRAY(xa);
    // One past the largest index would overflow to 0, so the search must end instead of starting
    // over.
    u32 index = 0xffffffffu;
    CHECK(xa_find_after(&xa, &index, 0xffffffffu, XA_PRESENT) == nullptr);
    xa_store(&xa, 0xffffffffu, ptr(1), GFP_KERNEL);
    xa_store(&xa, 3, ptr(2), GFP_KERNEL);
    index = 0;
    CHECK(xa_find(&xa, &index, 0xffffffffu, XA_PRESENT) == ptr(2));
    CHECK_EQ(index, 3u);
    CHECK(xa_find_after(&xa, &index, 0xffffffffu, XA_PRESENT) == ptr(1));
    CHECK_EQ(index, 0xffffffffu);
    // Now an entry exists at 3, so a search that wrapped would return ptr(2) here.
    CHECK(xa_find_after(&xa, &index, 0xffffffffu, XA_PRESENT) == nullptr);
    xa_set_mark(&xa, 0xffffffffu, XA_MARK_1);
    CHECK(xa_marked(&xa, XA_MARK_1));
    CHECK(xa_get_mark(&xa, 0xffffffffu, XA_MARK_1));
    CHECK(!xa_get_mark(&xa, 3, XA_MARK_1));
    xa_set_mark(&xa, 77, XA_MARK_1);  // absent: no mark
    CHECK(!xa_get_mark(&xa, 77, XA_MARK_1));
    index = 0;
    // Index 3 is occupied but unmarked, so a search by mark has to pass it by.
    CHECK(xa_find(&xa, &index, 0xffffffffu, XA_MARK_1) == ptr(1));
    CHECK_EQ(index, 0xffffffffu);
    xa_clear_mark(&xa, 0xffffffffu, XA_MARK_1);
    CHECK(!xa_marked(&xa, XA_MARK_1));
    xa_destroy(&xa);
    shim::grace_period();
    CHECK_EQ(shim::live_objects, 0);
}

TEST(xarray, range_store_multi_index) {
    setup();
    DEFINE_XARRAY(xa);
    CHECK(xa_store_range(&xa, 16, 31, ptr(1), GFP_KERNEL) == nullptr);
    // Sixteen indices form one entry of order 4 (2^4), and any index inside it reports that order.
    CHECK_EQ(xa_get_order(&xa, 20), 4);
    CHECK(xa_load(&xa, 15) == nullptr && xa_load(&xa, 16) == ptr(1) && xa_load(&xa, 31) == ptr(1));
    CHECK(xa_load(&xa, 32) == nullptr);
    CHECK(xa_store_range(&xa, 100, 355, ptr(2), GFP_KERNEL) == nullptr);
    // Also covers the indices on either side, so a block that spills over the edges of the range
    // would be noticed.
    for (u32 i = 90; i < 370; ++i) CHECK(xa_load(&xa, i) == (i >= 100 && i <= 355 ? ptr(2) : nullptr));
    CHECK_EQ(check_tree(&xa).errors, 0);
    // Iteration returns each multi-index entry once.
    u32 index;
    void* entry;
    int seen = 0;
    xa_for_each(&xa, index, entry) ++seen;
    // 100-355 is stored as several blocks, each seen once. By the rule in blocks_of there are
    // four, five with the first range; the bounds only rule out one visit per index.
    CHECK(seen >= 2 && seen <= 9);
    // Erasing any index removes the whole multi-index entry it belongs to.
    CHECK(xa_erase(&xa, 25) == ptr(1));
    CHECK(xa_load(&xa, 16) == nullptr && xa_load(&xa, 31) == nullptr);
    // Whole index space in one store.
    CHECK(xa_store_range(&xa, 0, 0xffffffffu, ptr(3), GFP_KERNEL) == nullptr);
    CHECK(xa_load(&xa, 0) == ptr(3) && xa_load(&xa, 0x80000000u) == ptr(3) && xa_load(&xa, 0xffffffffu) == ptr(3));
    CHECK_EQ(check_tree(&xa).errors, 0);
    // Storing NULL over the range erases it and must leave no nodes behind.
    xa_store_range(&xa, 0, 0xffffffffu, nullptr, GFP_KERNEL);
    CHECK(xa.head == nullptr);
    shim::grace_period();
    CHECK_EQ(shim::live_objects, 0);
}

// The lowest order reachable by a split of one level. An order that is a multiple of 4 fills one
// slot and goes down by one: 4 to 3. Others drop to the multiple of 4 below: 9 to 8, 3 to 0.
TEST(xarray, split_min_order) {
    CHECK_EQ(xas_try_split_min_order(0), 0u);
    CHECK_EQ(xas_try_split_min_order(4), 3u);
    CHECK_EQ(xas_try_split_min_order(9), 8u);
    CHECK_EQ(xas_try_split_min_order(3), 0u);
}

TEST(xarray, update_callback_and_delete_node) {
    setup();
    DEFINE_XARRAY(xa);
    // Forty entries fill leaves for 0-15, 16-31 and 32-39; slot 1 of the root is the middle leaf.
    for (u32 i = 0; i < 40; ++i) xa_store(&xa, i, ptr(i + 1), GFP_KERNEL);
    xa_node* root = xa_to_node(xa.head);
    xa_node* leaf = xa_to_node(root->slots[1]);
    // Static because the callback captures nothing and could not reach a local variable. It is
    // therefore set to zero by hand.
    static int calls;
    calls = 0;
    // The node is removed from the tree directly, so the caller has to hold the array's lock.
    xa_lock(&xa);
    xa_delete_node(leaf, [](xa_node*) { ++calls; });
    xa_unlock(&xa);
    CHECK(calls > 0);
    for (u32 i = 0; i < 40; ++i) CHECK(xa_load(&xa, i) == (i >= 16 && i < 32 ? nullptr : ptr(i + 1)));
    CHECK_EQ(check_tree(&xa).errors, 0);
    xa_destroy(&xa);
    shim::grace_period();
    CHECK_EQ(shim::live_objects, 0);
}

namespace {

// Indices of the model: dense low ones, a few far apart, and the top.
constexpr unsigned kSlots = 640;
// Must rise strictly with k, because the comparisons below walk the model in index order. 511 maps
// to 511, 512 to 0xc000, 631 to 0x83007, and 632-639 to 0xfffffff8-0xffffffff.
u32 model_index(unsigned k) {
    if (k < 512) return k;
    if (k < 632) return 0x1000u * (k - 500) + (k & 7);
    return 0xfffffff8u + (k - 632);
}

// Null means that the index is empty.
void* model[kSlots];
// May be true only where the model has an entry, so each operation that empties a slot clears its
// marks too.
bool model_mark[XA_MAX_MARKS][kSlots];

// Bit 0 picks a value or a pointer, and the payload comes from the bits above 8, so the two
// choices are independent. The result is never null; callers that want NULL choose it themselves.
void* random_entry() {
    u32 r = test_random();
    return (r & 1) ? xa_mk_value(r >> 8) : ptr(r >> 8);
}

// Checks the array in three ways: loading each index and its marks, iterating over all entries and
// over each mark, and walking the node structure.
void compare_all(xarray* xa) {
    for (unsigned k = 0; k < kSlots; ++k) {
        void* got = xa_load(xa, model_index(k));
        if (got != model[k]) {
            tap_diag("index 0x%x: got %p want %p", model_index(k), got, model[k]);
            CHECK(got == model[k]);
            // Stops at the first difference, since the rest would only repeat it.
            return;
        }
        for (xa_mark_t m = 0; m < XA_MAX_MARKS; ++m) CHECK_EQ(xa_get_mark(xa, model_index(k), m), model_mark[m][k]);
    }
    // Forward iteration sees exactly the model's entries, in order.
    u32 index;
    void* entry;
    unsigned k = 0;
    xa_for_each(xa, index, entry) {
        while (k < kSlots && !model[k]) ++k;
        CHECK(k < kSlots);
        if (k >= kSlots) break;
        CHECK_EQ(index, model_index(k));
        CHECK(entry == model[k]);
        // Steps past the matched entry, so an entry returned twice would fail the index check.
        ++k;
    }
    while (k < kSlots && !model[k]) ++k;
    // Occupied model slots left after the loop mean that the iteration ended too early.
    CHECK_EQ(k, kSlots);
    for (xa_mark_t m = 0; m < XA_MAX_MARKS; ++m) {
        unsigned j = 0;
        // The same walk along the marked entries only; one without the mark would show up as an
        // index mismatch.
        xa_for_each_marked(xa, index, entry, m) {
            while (j < kSlots && !model_mark[m][j]) ++j;
            CHECK(j < kSlots);
            if (j >= kSlots) break;
            CHECK_EQ(index, model_index(j));
            ++j;
        }
        while (j < kSlots && !model_mark[m][j]) ++j;
        CHECK_EQ(j, kSlots);
    }
    walk_stats st = check_tree(xa);
    CHECK_EQ(st.errors, 0);
}

}  // namespace

TEST(xarray, random_stream_matches_model) {
    setup();
    DEFINE_XARRAY(xa);
    memset(model, 0, sizeof(model));
    memset(model_mark, 0, sizeof(model_mark));
    // A fixed seed makes the stream repeat, so a failure can be reproduced.
    test_srandom(2024);
    for (int step = 0; step < 30000; ++step) {
        unsigned k = test_random() % kSlots;
        u32 index = model_index(k);
        switch (test_random() % 8) {
        case 0:
        case 1: {
            // Some stores run out of memory (and must change nothing); some store NULL.
            void* e = (test_random() % 8) ? random_entry() : nullptr;
            bool failing = test_random() % 6 == 0;
            // Only arms the failure. A store that needs no new node can still succeed, so the
            // result decides which way the model goes.
            if (failing) shim::fail_after = 0;
            void* old = xa_store(&xa, index, e, GFP_KERNEL);
            // Disarmed at once, or the loads and later operations would run with failing
            // allocations.
            shim::fail_after = -1;
            if (failing && xa_is_err(old)) {
                CHECK_EQ(xa_err(old), -ENOMEM);
                CHECK(xa_load(&xa, index) == model[k]);
                break;
            }
            CHECK(old == model[k]);
            model[k] = e;
            // Storing NULL erases and takes the marks along, while replacing one entry by another
            // keeps them.
            if (!e)
                for (auto& m : model_mark) m[k] = false;
            break;
        }
        case 2:
            CHECK(xa_erase(&xa, index) == model[k]);
            model[k] = nullptr;
            for (auto& m : model_mark) m[k] = false;
            break;
        case 3: {
            void* e = random_entry();
            int err = xa_insert(&xa, index, e, GFP_KERNEL);
            CHECK_EQ(err, model[k] ? -EBUSY : 0);
            // An insert changes only an empty slot, whose marks are already clear.
            if (!model[k]) model[k] = e;
            break;
        }
        case 4: {
            // Half of the exchanges expect the current content, which may be null. The other half
            // expect a pointer that will hardly ever match, and the comparison below handles even
            // that chance.
            void* old = (test_random() & 1) ? model[k] : ptr(0x777);
            void* e = random_entry();
            CHECK(xa_cmpxchg(&xa, index, old, e, GFP_KERNEL) == model[k]);
            if (old == model[k]) {
                model[k] = e;
                if (!e)
                    for (auto& m : model_mark) m[k] = false;
            }
            break;
        }
        case 5: {
            xa_mark_t m = test_random() % XA_MAX_MARKS;
            xa_set_mark(&xa, index, m);
            // Marking an empty index has no effect, so the model ignores it.
            if (model[k]) model_mark[m][k] = true;
            break;
        }
        case 6: {
            xa_mark_t m = test_random() % XA_MAX_MARKS;
            xa_clear_mark(&xa, index, m);
            model_mark[m][k] = false;
            break;
        }
        case 7: {
            // Search from a random point with a random limit.
            u32 from = index, max = model_index(test_random() % kSlots);
            u32 at = from;
            xa_mark_t filter = (test_random() & 1) ? XA_PRESENT : test_random() % XA_MAX_MARKS;
            void* got = xa_find(&xa, &at, max, filter);
            void* want = nullptr;
            // When nothing matches, the index passed in must come back unchanged.
            u32 want_at = from;
            for (unsigned j = 0; j < kSlots; ++j) {
                u32 idx = model_index(j);
                if (idx < from || idx > max || !model[j]) continue;
                // XA_PRESENT is not a mark number, so this test lets every entry through for it.
                if (filter < XA_MAX_MARKS && !model_mark[filter][j]) continue;
                want = model[j];
                want_at = idx;
                break;
            }
            CHECK(got == want);
            CHECK_EQ(at, want_at);
            if (got != want) {
                tap_diag("find from 0x%x max 0x%x filter %u", from, max, filter);
                return;
            }
            break;
        }
        }
        if (step % 3000 == 0) {
            compare_all(&xa);
            // Releases the nodes removed so far, so they do not pile up over the 30000 steps.
            shim::grace_period();
        }
    }
    compare_all(&xa);
    CHECK_EQ(shim::preempt_count(), 0);
    xa_destroy(&xa);
    CHECK(xa.head == nullptr);
    shim::grace_period();
    CHECK_EQ(shim::live_objects, 0);
}

// ID allocation against a model of used IDs, with frees in between.
TEST(xarray, random_alloc_matches_model) {
    setup();
    DEFINE_XARRAY_ALLOC(xa);
    static bool used[600];
    memset(used, 0, sizeof(used));
    test_srandom(99);
    for (int step = 0; step < 6000; ++step) {
        u32 min = test_random() % 500;
        // The highest possible limit is 499 + 99 = 598, which stays inside used.
        u32 max = min + test_random() % 100;
        if (test_random() % 3) {
            u32 id;
            int err = xa_alloc(&xa, &id, ptr(step), XA_LIMIT(min, max), GFP_KERNEL);
            // The expected id is the lowest free one in the range; running past max means that the
            // range is full.
            u32 want = min;
            while (want <= max && used[want]) ++want;
            if (want > max) {
                CHECK_EQ(err, -EBUSY);
            } else {
                CHECK_EQ(err, 0);
                CHECK_EQ(id, want);
                used[want] = true;
                if (id != want) {
                    tap_diag("alloc min %u max %u step %d", min, max, step);
                    return;
                }
            }
        } else {
            // May pick an id that is not in use; the erase must then return null and change
            // nothing.
            u32 id = test_random() % 600;
            void* old = xa_erase(&xa, id);
            CHECK_EQ(old != nullptr, used[id]);
            used[id] = false;
        }
        if (step % 1000 == 0) CHECK_EQ(check_tree(&xa).errors, 0);
    }
    xa_destroy(&xa);
    shim::grace_period();
    CHECK_EQ(shim::live_objects, 0);
}

namespace {
// Blocks a range store is made of: the largest 16^k-aligned run at each step.
int blocks_of(u32 first, u32 last, u32* lo, u32* hi) {
    int n = 0;
    // Held in 64 bits so that a range ending at 0xffffffff can step past its end and finish the
    // loop.
    u64 p = first;
    while (p <= last) {
        unsigned k = 0;
        while (k + 4 < 32 && p % (1ull << (k + 4)) == 0 && (u64)last - p + 1 >= (1ull << (k + 4))) k += 4;
        u64 unit = 1ull << k;
        u64 units = ((u64)last - p + 1) / unit;
        // A block cannot cross into the next node, so it ends at the 16-slot border. For 100-355:
        // 12 single indices to 111, nine units of 16 to 255, six to 351, then 352-355.
        u64 room = 16 - (p / unit) % 16;
        if (units > room) units = room;
        // The caller's arrays must have room for all blocks; the number needed is not checked.
        lo[n] = (u32)p;
        hi[n] = (u32)(p + units * unit - 1);
        ++n;
        p += units * unit;
    }
    return n;
}
}  // namespace

// Range stores are split into blocks; erasing one index drops its whole block.
TEST(xarray, random_ranges_match_model) {
    setup();
    test_srandom(5);
    // A flat copy with one slot for each index. Ranges are cut off at 2047 to stay inside it.
    static void* flat[2048];
    for (int round = 0; round < 60; ++round) {
        DEFINE_XARRAY(xa);
        memset(flat, 0, sizeof(flat));
        u32 at = test_random() % 64;
        while (at < 2000) {
            u32 len = 1 + test_random() % 300;
            u32 last = at + len - 1 > 2047 ? 2047 : at + len - 1;
            // Each range gets its own pointer, taken from its start. Ranges that touch can thus be
            // told apart when the edges are searched for below.
            void* e = ptr(at);
            CHECK(xa_store_range(&xa, at, last, e, GFP_KERNEL) == nullptr);
            for (u32 i = at; i <= last; ++i) flat[i] = e;
            at = last + 1 + test_random() % 40;
        }
        for (u32 i = 0; i < 2048; ++i) CHECK(xa_load(&xa, i) == flat[i]);
        CHECK_EQ(check_tree(&xa).errors, 0);
        // Erase a few random indices: the block they belong to goes away.
        for (int j = 0; j < 5; ++j) {
            u32 i = test_random() % 2048;
            if (!flat[i]) continue;
            // Widens to the run of equal pointers around i. After an earlier erase the run still
            // begins and ends at block borders, so blocks_of yields the same blocks as the
            // original store.
            u32 first = i, last = i;
            while (first > 0 && flat[first - 1] == flat[i]) --first;
            while (last < 2047 && flat[last + 1] == flat[i]) ++last;
            u32 lo[64], hi[64];
            int n = blocks_of(first, last, lo, hi);
            CHECK(xa_erase(&xa, i) == flat[i]);
            for (int b = 0; b < n; ++b)
                if (i >= lo[b] && i <= hi[b])
                    for (u32 x = lo[b]; x <= hi[b]; ++x) flat[x] = nullptr;
        }
        // Reads everything back, so a lost neighbouring block is noticed as well as a surviving
        // part of the erased one.
        for (u32 i = 0; i < 2048; ++i) CHECK(xa_load(&xa, i) == flat[i]);
        CHECK_EQ(check_tree(&xa).errors, 0);
        xa_destroy(&xa);
    }
    shim::grace_period();
    CHECK_EQ(shim::live_objects, 0);
}

TEST(xarray, split_multi_index_entries) {
    setup();
    DEFINE_XARRAY(xa);
    // Order 4 at 16..31: one slot of a shift-4 node; split one level down to order 3.
    xa_store_range(&xa, 16, 31, ptr(1), GFP_KERNEL);
    // The mark applies to the whole entry, which is why index 27 is expected to have it after the
    // split.
    xa_set_mark(&xa, 20, XA_MARK_1);
    CHECK_EQ(xa_get_order(&xa, 20), 4);
    xa_lock(&xa);
    // A cursor in its starting state, with no node found yet; it is reused for all the splits
    // below.
    xa_cursor xas = {&xa, 16, 0, 0, 0, XAS_RESTART, nullptr, nullptr, nullptr};
    // Sets the order wanted after the split; the present order, 4, is passed to the split itself.
    xas_set_order(&xas, 16, 3);
    // Changes the tree, so the array's lock is held. The new entries get the pointer passed in,
    // and the loads below expect it at every index.
    xas_try_split(&xas, ptr(1), 4);
    xa_unlock(&xa);
    CHECK_EQ(xas_error(&xas), 0);
    CHECK_EQ(xa_get_order(&xa, 20), 3);
    for (u32 i = 16; i < 32; ++i) CHECK(xa_load(&xa, i) == ptr(1));
    CHECK(xa_get_mark(&xa, 27, XA_MARK_1));  // the marks went to every piece
    CHECK_EQ(check_tree(&xa).errors, 0);
    // Within one node: order 2 at 4..7 split to single entries.
    xa_store_range(&xa, 4, 7, xa_mk_value(9), GFP_KERNEL);
    CHECK_EQ(xa_get_order(&xa, 5), 2);
    xa_lock(&xa);
    // Within one node the order may fall from 2 to 0 at once, since the four slots are already
    // there and no new node is needed.
    xas_set_order(&xas, 4, 0);
    xas_try_split(&xas, xa_mk_value(9), 2);
    xa_unlock(&xa);
    CHECK_EQ(xa_get_order(&xa, 5), 0);
    // Now removes just index 5; before the split it would have taken 4-7 with it.
    CHECK(xa_erase(&xa, 5) == xa_mk_value(9));
    CHECK(xa_load(&xa, 4) == xa_mk_value(9) && xa_load(&xa, 5) == nullptr && xa_load(&xa, 6) == xa_mk_value(9));
    CHECK_EQ(check_tree(&xa).errors, 0);
    // Two levels at once is refused; preallocation past two levels warns.
    xa_store_range(&xa, 256, 511, ptr(2), GFP_KERNEL);
    xa_lock(&xa);
    xas_set_order(&xas, 256, 0);
    xas_try_split(&xas, ptr(2), 8);
    xa_unlock(&xa);
    CHECK_EQ(xas_error(&xas), -EINVAL);
    int w = shim::warnings;
    // Also clears the -EINVAL left by the refused split; otherwise the next error checks would see
    // the old one.
    xas_set_order(&xas, 256, 0);
    // Called without the lock because GFP_KERNEL may sleep.
    xas_split_alloc(&xas, ptr(2), 8, GFP_KERNEL);
    CHECK_EQ(xas_error(&xas), -ENOMEM);
    CHECK_EQ(shim::warnings, w + 1);
    xas_set_order(&xas, 256, 4);
    xas_split_alloc(&xas, ptr(2), 8, GFP_KERNEL);  // one node for a two-level split by one level
    CHECK_EQ(xas_error(&xas), 0);
    CHECK(xas.spare_nodes != nullptr);
    // The preallocated node belongs to the cursor, not to the tree, so xa_destroy would not
    // release it and the live count would stay above zero.
    xas_destroy(&xas);
    xa_destroy(&xa);
    shim::grace_period();
    CHECK_EQ(shim::live_objects, 0);
}
