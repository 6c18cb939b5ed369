// Radix tree, IDR and IDA: edge cases and random streams against models.
#include <orvex/idr.h>
#include <orvex/radix-tree.h>

#define KERNEL_SHIMS_IMPL
#include "../kernel_shims.h"

namespace {
// The shift keeps the two low bits clear, since the tree uses them to tell its own entries from
// items. ptr(1) is 0x20000004, and ptr(0) is still non-null. The addresses are made up and must
// not be dereferenced.
void* ptr(u32 tag) { return (void*)(0x20000000ul + ((unsigned long)tag << 2)); }
long live_base;  // the preload list keeps its nodes between tests
// The baseline is read after radix_tree_init, so objects made there do not count as leaks. Failure
// injection is reset here because an earlier test may have returned early.
void setup() {
    shim::install_task();
    radix_tree_init();
    live_base = shim::live_objects;
    // -1 turns injection off; 0 makes the next allocation fail.
    shim::fail_after = -1;
    shim::fail_nowait = false;
}
// Tree nodes are released only after a grace period, so live_objects is settled only once this has
// run.
void drain() { shim::grace_period(); }
}  // namespace

TEST(radix_tree, head_then_two_leaves) {
    setup();
    RADIX_TREE(root, GFP_KERNEL);
    CHECK_EQ(radix_tree_insert(&root, 0, ptr(1)), 0);
    // A lone item at index 0 sits directly in the head, with no node allocated.
    CHECK(root.head == ptr(1));
    // Nodes have 16 slots, so index 16 needs a second level: top slot 0 covers 0 to 15, and slot 1
    // covers 16 to 31.
    CHECK_EQ(radix_tree_insert(&root, 16, ptr(2)), 0);
    xa_node* top = xa_to_node(root.head);
    CHECK_EQ(top->shift, 4);
    CHECK(xa_is_node(top->slots[0]) && xa_is_node(top->slots[1]));
    CHECK_EQ(radix_tree_insert(&root, 16, ptr(3)), -EEXIST);
    CHECK(radix_tree_lookup(&root, 16) == ptr(2));
    CHECK(radix_tree_lookup(&root, 17) == nullptr);
    // Two levels reach only index 255, so this lookup must be rejected by range and not by masking
    // the index into a slot.
    CHECK(radix_tree_lookup(&root, 100000) == nullptr);
    void* results[4];
    CHECK_EQ(radix_tree_gang_lookup(&root, results, 0, 0), 0u);
    CHECK_EQ(radix_tree_gang_lookup(&root, results, 0, 4), 2u);
    CHECK(results[0] == ptr(1) && results[1] == ptr(2));
    CHECK(radix_tree_delete(&root, 16) == ptr(2));
    CHECK(root.head == ptr(1));  // shrunk back to the head
    CHECK(radix_tree_delete_item(&root, 0, ptr(9)) == nullptr);  // not the expected item
    CHECK(radix_tree_delete(&root, 0) == ptr(1));
    CHECK(root.head == nullptr);
    drain();
    CHECK_EQ(shim::live_objects, live_base);
}

TEST(radix_tree, tags) {
    setup();
    RADIX_TREE(root, GFP_KERNEL);
    // Items sit at multiples of 3 from 0 to 297, a hundred in total, so the indices between them
    // are known to be absent.
    for (u32 i = 0; i < 300; i += 3) radix_tree_insert(&root, i, ptr(i));
    radix_tree_tag_set(&root, 30, 1);
    radix_tree_tag_set(&root, 270, 1);
    CHECK(radix_tree_tagged(&root, 1));
    CHECK(!radix_tree_tagged(&root, 2));
    CHECK_EQ(radix_tree_tag_test(&root, 30, 1), 1);
    CHECK_EQ(radix_tree_tag_test(&root, 33, 1), 0);
    void* results[8];
    CHECK_EQ(radix_tree_gang_lookup_tag(&root, results, 0, 8, 1), 2u);
    CHECK(results[0] == ptr(30) && results[1] == ptr(270));
    // Starting at 31 passes over the tagged item at 30 and leaves just 270.
    CHECK_EQ(radix_tree_gang_lookup_tag(&root, results, 31, 8, 1), 1u);
    CHECK(radix_tree_tag_clear(&root, 31, 1) == nullptr);  // absent: no change
    CHECK(radix_tree_tag_clear(&root, 30, 1) == ptr(30));
    // Index 270 still carries the tag, so clearing 30 must not clear the mark at the root.
    CHECK(radix_tree_tagged(&root, 1));
    radix_tree_delete(&root, 270);  // deleting clears its tags
    CHECK(!radix_tree_tagged(&root, 1));
    // From 290 on, only 291, 294 and 297 remain.
    CHECK_EQ(radix_tree_gang_lookup(&root, results, 290, 8), 3u);
    for (u32 i = 0; i < 300; i += 3) radix_tree_delete(&root, i);
    CHECK(root.head == nullptr);
    drain();
    CHECK_EQ(shim::live_objects, live_base);
}

TEST(radix_tree, preload_serves_atomic_inserts) {
    setup();
    RADIX_TREE(root, GFP_ATOMIC);
    // Success returns with preemption disabled, so the filled list stays with this CPU until
    // radix_tree_preload_end.
    CHECK_EQ(radix_tree_preload(GFP_KERNEL), 0);
    CHECK_EQ(shim::preempt_count(), 1);
    shim::fail_after = 0;  // the tree's own allocations fail: the preload list is used
    // 5000 is 0x1388, four 4-bit digits, so the empty tree needs a path of four nodes, which must
    // come from the list.
    CHECK_EQ(radix_tree_insert(&root, 5000, ptr(1)), 0);
    shim::fail_after = -1;
    radix_tree_preload_end();
    CHECK_EQ(shim::preempt_count(), 0);
    CHECK(radix_tree_lookup(&root, 5000) == ptr(1));
    radix_tree_delete(&root, 5000);
    // The insert above took nodes from the list, so this preload has to allocate to refill it and
    // runs into the failure.
    shim::fail_after = 0;  // nothing can be allocated: -ENOMEM with preemption enabled
    CHECK_EQ(radix_tree_preload(GFP_KERNEL), -ENOMEM);
    CHECK_EQ(shim::preempt_count(), 0);
    shim::fail_after = -1;
    drain();
}

TEST(radix_tree, random_stream_matches_model) {
    setup();
    RADIX_TREE(root, GFP_KERNEL);
    static void* model[1024];
    memset(model, 0, sizeof(model));
    test_srandom(17);
    // The first 768 keys are dense, the rest lie 0x10000 apart and force a tall, sparse tree. The
    // mapping rises with k, which the gang lookup check needs: walking the model by k gives the
    // same order as walking the tree by index.
    auto index_of = [](u32 k) { return k < 768 ? k : 0x10000u * k; };
    for (int step = 0; step < 20000; ++step) {
        u32 k = test_random() % 1024, index = index_of(k);
        if (test_random() % 3) {
            int err = radix_tree_insert(&root, index, ptr(step));
            // A refused insert must keep the old item, so the model changes only when its slot was
            // empty. Since ptr(step) differs at each step, a stale or swapped item would show up.
            CHECK_EQ(err, model[k] ? -EEXIST : 0);
            if (!model[k]) model[k] = ptr(step);
        } else {
            CHECK(radix_tree_delete(&root, index) == model[k]);
            model[k] = nullptr;
        }
        if (step % 2000 == 0) {
            for (u32 j = 0; j < 1024; ++j) CHECK(radix_tree_lookup(&root, index_of(j)) == model[j]);
            void* results[16];
            u32 from = index_of(test_random() % 1024);
            // The start index may itself be empty; the lookup returns up to 16 items at or above
            // it, and the loop below collects the same set from the model.
            unsigned int got = radix_tree_gang_lookup(&root, results, from, 16);
            unsigned int want = 0;
            for (u32 j = 0; j < 1024 && want < 16; ++j)
                if (index_of(j) >= from && model[j]) CHECK(results[want++] == model[j]);
            CHECK_EQ(got, want);
            drain();
        }
    }
    // Deleting absent indices is harmless, so the whole key range is swept without consulting the
    // model.
    for (u32 j = 0; j < 1024; ++j) radix_tree_delete(&root, index_of(j));
    CHECK(root.head == nullptr);
    drain();
    CHECK_EQ(shim::live_objects, live_base);
}

TEST(idr, alloc_edges) {
    setup();
    DEFINE_IDR(map);
    // An end of 0 means no upper limit. Otherwise end is exclusive, so the range 9 to 10 below
    // holds the single ID 9 and is full after one allocation.
    CHECK_EQ(idr_alloc(&map, ptr(1), 5, 0, GFP_KERNEL), 5);
    CHECK_EQ(idr_alloc(&map, ptr(2), 9, 10, GFP_KERNEL), 9);
    CHECK_EQ(idr_alloc(&map, ptr(3), 9, 10, GFP_KERNEL), -ENOSPC);
    int w = shim::warnings;
    // A negative start is a caller error: it warns once and returns -EINVAL, unlike a full range,
    // which fails quietly with -ENOSPC.
    CHECK_EQ(idr_alloc(&map, ptr(3), -1, 10, GFP_KERNEL), -EINVAL);
    CHECK_EQ(shim::warnings, w + 1);
    CHECK(idr_find(&map, 5) == ptr(1));
    CHECK(idr_find(&map, 6) == nullptr);
    // ID 6 is an empty slot inside the tree and 1000 lies beyond its range; replace reports both
    // as -ENOENT and creates nothing.
    CHECK(idr_replace(&map, ptr(7), 6) == ERR_PTR(-ENOENT));
    CHECK(idr_replace(&map, ptr(7), 1000) == ERR_PTR(-ENOENT));
    CHECK(idr_replace(&map, ptr(7), 5) == ptr(1));
    CHECK(idr_find(&map, 5) == ptr(7));
    CHECK(idr_remove(&map, 5) == ptr(7));
    CHECK(idr_remove(&map, 5) == nullptr);
    CHECK_EQ(idr_alloc(&map, ptr(8), 0, 0, GFP_KERNEL), 0);
    CHECK_EQ(idr_alloc(&map, nullptr, 0, 0, GFP_KERNEL), 1);  // NULL still takes the ID
    // Getting 2 here proves that ID 1 is taken, which idr_find could not show because it returns
    // null for a stored NULL too.
    CHECK_EQ(idr_alloc(&map, ptr(8), 0, 0, GFP_KERNEL), 2);
    idr_destroy(&map);
    CHECK(idr_is_empty(&map));
    drain();
    CHECK_EQ(shim::live_objects, live_base);
}

TEST(idr, base_one_never_gives_zero) {
    setup();
    idr map;
    idr_init_base(&map, 1);
    // A start below the base is raised to it, so 0 stays free to mean "no ID".
    CHECK_EQ(idr_alloc(&map, ptr(1), 0, 0, GFP_KERNEL), 1);
    CHECK_EQ(idr_alloc(&map, ptr(2), 0, 0, GFP_KERNEL), 2);
    CHECK(idr_find(&map, 1) == ptr(1));
    // The search may also start below the base; the ID found is written back through the pointer.
    int id = 0;
    CHECK(idr_get_next(&map, &id) == ptr(1));
    CHECK_EQ(id, 1);
    idr_destroy(&map);
    drain();
}

TEST(idr, cyclic) {
    setup();
    DEFINE_IDR(map);
    for (int i = 0; i < 4; ++i) CHECK_EQ(idr_alloc_cyclic(&map, ptr(i), 0, 4, GFP_KERNEL), i);
    // The failed call leaves the cursor at 4. Once ID 1 is removed, the next call finds nothing
    // from 4 on, wraps to start and returns 1, moving the cursor to 2.
    CHECK_EQ(idr_alloc_cyclic(&map, ptr(9), 0, 4, GFP_KERNEL), -ENOSPC);
    idr_remove(&map, 1);
    CHECK_EQ(idr_alloc_cyclic(&map, ptr(9), 0, 4, GFP_KERNEL), 1);
    idr_remove(&map, 3);
    idr_remove(&map, 0);
    CHECK_EQ(idr_alloc_cyclic(&map, ptr(9), 0, 4, GFP_KERNEL), 3);  // next is 2 -> 3 is free
    // The cursor is 4 again, equal to end, so the search wraps and takes the free ID 0.
    CHECK_EQ(idr_alloc_cyclic(&map, ptr(9), 0, 4, GFP_KERNEL), 0);
    idr_destroy(&map);
    drain();
}

TEST(idr, find_free_slot_edges) {
    setup();
    DEFINE_IDR(map);
    radix_iter iter;
    radix_tree_iter_init(&iter, 0);
    // The last argument is an inclusive maximum, so 0 permits index 0 alone.
    void** slot = idr_find_free_slot(&map.idr_rt, &iter, GFP_KERNEL, 0);
    CHECK(!IS_ERR(slot));
    CHECK_EQ(iter.index, 0u);
    CHECK_EQ(iter.run_end, 1u);
    CHECK_EQ(idr_alloc(&map, ptr(1), 0, 1, GFP_KERNEL), 0);
    radix_tree_iter_init(&iter, 0);
    // With ID 0 taken, going on would mean growing the tree past the maximum. The error comes back
    // encoded in the slot pointer, hence the IS_ERR test above.
    CHECK(idr_find_free_slot(&map.idr_rt, &iter, GFP_KERNEL, 0) == (void**)ERR_PTR(-ENOSPC));
    idr_destroy(&map);
    drain();
    CHECK_EQ(shim::live_objects, live_base);
}

namespace {
// Callback for idr_for_each. The ID is added before the entry is judged, so the entry that stops
// the walk is part of the sum; a nonzero return ends the walk and becomes its result.
int sum_ids(int id, void* p, void* data) {
    *(int*)data += id;
    return p == ptr(0xdead) ? 7 : 0;
}
}  // namespace

TEST(idr, walks) {
    setup();
    DEFINE_IDR(map);
    int ids[] = {3, 17, 300, 301, 5000};
    // The range from id to id + 1 pins each exact ID. The list is ascending because the walk
    // further down compares against it in order.
    for (int id : ids) CHECK_EQ(idr_alloc(&map, ptr(id), id, id + 1, GFP_KERNEL), id);
    int sum = 0;
    CHECK_EQ(idr_for_each(&map, sum_ids, &sum), 0);
    CHECK_EQ(sum, 3 + 17 + 300 + 301 + 5000);
    idr_replace(&map, ptr(0xdead), 300);
    sum = 0;
    CHECK_EQ(idr_for_each(&map, sum_ids, &sum), 7);
    // The walk stops at 300, so 301 and 5000 are not visited and the sum is 320.
    CHECK_EQ(sum, 3 + 17 + 300);
    int id, n = 0;
    void* entry;
    idr_for_each_entry(&map, entry, id) {
        CHECK_EQ(id, ids[n]);
        ++n;
    }
    CHECK_EQ(n, 5);
    idr_destroy(&map);
    drain();
}

TEST(idr, random_stream_matches_model) {
    setup();
    DEFINE_IDR(map);
    static void* model[2048];
    memset(model, 0, sizeof(model));
    test_srandom(31);
    for (int step = 0; step < 15000; ++step) {
        // start is at most 1999 and the exclusive end at most 2047, so the 2048-entry model is
        // never overrun.
        int start = (int)(test_random() % 2000), end = start + 1 + (int)(test_random() % 48);
        switch (test_random() % 4) {
        case 0:
        case 1: {
            // The expected ID is the lowest free one in the range, or -ENOSPC when the model shows
            // none.
            int want = -ENOSPC;
            for (int i = start; i < end; ++i)
                if (!model[i]) { want = i; break; }
            int got = idr_alloc(&map, ptr(step), start, end, GFP_KERNEL);
            CHECK_EQ(got, want);
            if (got >= 0) model[got] = ptr(step);
            // Once map and model disagree, later mismatches would only be noise, so the test ends
            // here.
            if (got != want) return;
            break;
        }
        case 2:
            CHECK(idr_remove(&map, (u32)start) == model[start]);
            model[start] = nullptr;
            break;
        case 3:
            CHECK(idr_find(&map, (u32)start) == model[start]);
            break;
        }
    }
    int id = 0, n = 0;
    void* entry;
    idr_for_each_entry(&map, entry, id) {
        CHECK(entry == model[id]);
        ++n;
    }
    // The walk showed that each visited entry is right; equal counts show that none was skipped.
    int want = 0;
    for (auto* p : model) want += p != nullptr;
    CHECK_EQ(n, want);
    idr_destroy(&map);
    drain();
    CHECK_EQ(shim::live_objects, live_base);
}

TEST(ida, value_entry_then_bitmap) {
    setup();
    DEFINE_IDA(a);
    // A value entry keeps its bits in the pointer word itself. On this 32-bit target one bit marks
    // the entry, leaving 31 for IDs, so IDs 0 to 30 need no bitmap.
    for (int i = 0; i < 31; ++i) CHECK_EQ(ida_alloc_range(&a, 0, 100000, GFP_KERNEL), i);
    CHECK(xa_is_value(a.xa.head));
    CHECK_EQ(xa_to_value(a.xa.head), 0x7ffffffful);
    // The 32nd ID does not fit, so the entry is replaced by an allocated bitmap that must carry
    // over the 31 bits already set.
    CHECK_EQ(ida_alloc_range(&a, 0, 100000, GFP_KERNEL), 31);
    CHECK(!xa_is_value(a.xa.head) && !xa_is_internal(a.xa.head));
    ida_bitmap* bm = (ida_bitmap*)a.xa.head;
    CHECK_EQ(bm->bitmap[0], 0xfffffffful);
    // IDs are returned as int, so a minimum above 0x7fffffff can never be met. Like a maximum
    // below the minimum, it is reported as a full range.
    CHECK_EQ(ida_alloc_range(&a, 0x80000000u, 0xffffffffu, GFP_KERNEL), -ENOSPC);
    CHECK_EQ(ida_alloc_range(&a, 50, 40, GFP_KERNEL), -ENOSPC);
    // Each chunk covers 1024 IDs, so 5000 is bit 904 of chunk 4 and the array now needs nodes.
    CHECK_EQ(ida_alloc_range(&a, 5000, 5000, GFP_KERNEL), 5000);
    CHECK_EQ(ida_alloc_range(&a, 5000, 5000, GFP_KERNEL), -ENOSPC);
    CHECK_EQ(ida_find_first_range(&a, 10, 20), 10);
    CHECK_EQ(ida_find_first_range(&a, 40, 6000), -ENOENT);  // only the first present chunk
    // Starting at 1024 skips chunk 0; chunks 1 to 3 are absent, so chunk 4 is the first one
    // present.
    CHECK_EQ(ida_find_first_range(&a, 1024, 6000), 5000);
    CHECK_EQ(ida_find_first_range(&a, 0x80000000u, 1), -EINVAL);
    ida_destroy(&a);
    CHECK(ida_is_empty(&a));
    drain();
    CHECK_EQ(shim::live_objects, live_base);
}

TEST(ida, free_and_warnings) {
    setup();
    DEFINE_IDA(a);
    for (int i = 0; i < 40; ++i) ida_alloc_range(&a, 0, ~0u, GFP_KERNEL);
    for (int i = 0; i < 40; ++i) ida_free(&a, (unsigned)i);
    CHECK(ida_is_empty(&a));  // the last free dropped the bitmap
    // No drain is needed here: IDs below 1024 use a single entry at the head, so no tree node
    // waits for a grace period.
    CHECK_EQ(shim::live_objects, live_base);
    int w = shim::warnings;
    // Freeing an ID that is not allocated warns each time and changes nothing, whether or not the
    // array is empty.
    ida_free(&a, 7);
    ida_free(&a, 7);
    CHECK_EQ(shim::warnings, w + 2);
    CHECK_STREQ(shim::last_warning, "ida_free called for id=%d which is not allocated.\n");
    CHECK_EQ(shim::last_warning_arg, 7);
    ida_free(&a, 0x80000000u);  // ignored
    CHECK_EQ(shim::warnings, w + 2);
    // No continuation into the next chunk when min's chunk has only lower IDs.
    CHECK_EQ(ida_alloc_range(&a, 3, 3, GFP_KERNEL), 3);
    // 2000 belongs to chunk 1. The search from 10 finds chunk 0 present but holding only ID 3, so
    // it gives up, while the one from 1024 begins in chunk 1.
    CHECK_EQ(ida_alloc_range(&a, 2000, 2000, GFP_KERNEL), 2000);
    CHECK_EQ(ida_find_first_range(&a, 10, 5000), -ENOENT);
    CHECK_EQ(ida_find_first_range(&a, 1024, 5000), 2000);
    ida_destroy(&a);
    drain();
    CHECK_EQ(shim::live_objects, live_base);
}

TEST(ida, out_of_memory_then_sleeping_retry) {
    setup();
    DEFINE_IDA(a);
    // Fill the value entry to its last bit, so that the next ID cannot be had without a bitmap
    // allocation.
    for (int i = 0; i < 31; ++i) ida_alloc_range(&a, 0, ~0u, GFP_KERNEL);
    shim::fail_nowait = true;  // the non-sleeping bitmap allocation fails
    CHECK_EQ(ida_alloc_range(&a, 0, ~0u, GFP_KERNEL), 31);
    CHECK_EQ(ida_alloc_range(&a, 100000, ~0u, GFP_KERNEL), 100000);  // tree nodes after sleeping
    shim::fail_nowait = false;
    shim::fail_after = 0;
    // 200000 falls in a new chunk at bit 320, too high for a value entry, so memory is required
    // and now the sleeping allocation fails as well.
    CHECK_EQ(ida_alloc_range(&a, 200000, ~0u, GFP_KERNEL), -ENOMEM);
    shim::fail_after = -1;
    // The failure path must leave interrupts and preemption as it found them.
    CHECK_EQ(shim::irq_disabled, 0);
    CHECK_EQ(shim::preempt_count(), 0);
    ida_destroy(&a);
    drain();
    CHECK_EQ(shim::live_objects, live_base);
}

TEST(ida, random_stream_matches_model) {
    setup();
    DEFINE_IDA(a);
    static bool used[4096];
    memset(used, 0, sizeof(used));
    test_srandom(77);
    for (int step = 0; step < 20000; ++step) {
        // Here max is inclusive and at most 4094, so the model's 4096 flags suffice.
        unsigned int min = test_random() % 4000, max = min + test_random() % 96;
        if (test_random() % 3) {
            int want = -ENOSPC;
            for (unsigned int i = min; i <= max; ++i)
                if (!used[i]) { want = (int)i; break; }
            int got = ida_alloc_range(&a, min, max, GFP_KERNEL);
            CHECK_EQ(got, want);
            if (got >= 0) used[got] = true;
            if (got != want) {
                tap_diag("ida min %u max %u step %d", min, max, step);
                return;
            }
        } else if (used[min]) {
            ida_free(&a, min);
            used[min] = false;
        } else {
            int want = -ENOENT;
            // Only the first present chunk from min's chunk on is looked at.
            for (unsigned int i = min; i <= max; ++i)
                if (used[i]) { want = (int)i; break; }
            int got = ida_find_first_range(&a, min, max);
            // Compare only when the expected ID lies in min's own chunk. For a later chunk the
            // answer depends on whether min's chunk holds lower IDs, which this model scan does
            // not work out.
            if (want >= 0 && want / 1024 == (int)min / 1024) CHECK_EQ(got, want);
        }
    }
    CHECK_EQ(shim::irq_disabled, 0);
    ida_destroy(&a);
    drain();
    CHECK_EQ(shim::live_objects, live_base);
}

TEST(radix_tree, top_index_and_failed_inserts_change_nothing) {
    setup();
    RADIX_TREE(root, GFP_KERNEL);
    // The highest index needs a tree of full height, eight levels of 4 bits. 0x7fffffff differs
    // from it only in the top digit, so a lookup that lost that digit would wrongly find the item.
    CHECK_EQ(radix_tree_insert(&root, 0xffffffffu, ptr(9)), 0);
    CHECK(radix_tree_lookup(&root, 0xffffffffu) == ptr(9));
    CHECK(radix_tree_lookup(&root, 0x7fffffffu) == nullptr);
    void* res[2];
    // Two items are asked for, but the walk must end at the top index and not wrap round to 0.
    CHECK_EQ(radix_tree_gang_lookup(&root, res, 0xffffffffu, 2), 1u);
    CHECK_EQ(radix_tree_insert(&root, 0, ptr(8)), 0);
    CHECK_EQ(radix_tree_gang_lookup(&root, res, 1, 2), 1u);
    CHECK(res[0] == ptr(9));
    CHECK(radix_tree_delete(&root, 0xffffffffu) == ptr(9));
    CHECK(radix_tree_delete(&root, 0) == ptr(8));
    CHECK(root.head == nullptr);
    drain();
    CHECK_EQ(shim::live_objects, live_base);
    // Random inserts that may run out of memory at any node: a failure leaves the tree as it was.
    static void* model[512];
    memset(model, 0, sizeof(model));
    test_srandom(5);
    // Keys from 256 up count down from the top index in steps of 0x1000. Neighbours share few
    // nodes, so inserts often allocate several and can fail partway down.
    auto index_of = [](u32 k) { return k < 256 ? k : 0xffffffffu - 0x1000u * (k - 256); };
    int failures = 0;
    for (int step = 0; step < 4000; ++step) {
        u32 k = test_random() % 512, index = index_of(k);
        if (test_random() % 3) {
            // Release nodes left by earlier deletes first, or their late freeing would upset the
            // live count compared after a failure.
            drain();
            long live = shim::live_objects;
            void* head = root.head;
            // The budget of 0 to 3 varies how deep in the path the failure strikes.
            shim::fail_after = (int)(test_random() % 4);
            int err = radix_tree_insert(&root, index, ptr(step));
            shim::fail_after = -1;
            // An occupied index already has its nodes, so -EEXIST is expected even when no memory
            // is available.
            if (model[k]) {
                CHECK_EQ(err, -EEXIST);
            } else if (err == -ENOMEM) {
                ++failures;
                // Nodes built before the failure must have been given back, and the root must
                // still point at the same head.
                drain();
                CHECK_EQ(shim::live_objects, live);
                CHECK(root.head == head);
            } else {
                CHECK_EQ(err, 0);
                model[k] = ptr(step);
            }
        } else {
            CHECK(radix_tree_delete(&root, index) == model[k]);
            model[k] = nullptr;
        }
        if (step % 500 == 0)
            for (u32 j = 0; j < 512; ++j) CHECK(radix_tree_lookup(&root, index_of(j)) == model[j]);
    }
    // Guards the test itself: with few failures the rollback checks above would hardly have run.
    CHECK(failures > 100);
    for (u32 j = 0; j < 512; ++j) CHECK(radix_tree_delete(&root, index_of(j)) == model[j]);
    CHECK(root.head == nullptr);
    drain();
    CHECK_EQ(shim::live_objects, live_base);
}

TEST(idr, random_stream_with_failures_cyclic_and_replace) {
    setup();
    DEFINE_IDR(map);
    static void* model[2048];
    memset(model, 0, sizeof(model));
    test_srandom(41);
    // Mirrors idr_next, the cursor from which idr_alloc_cyclic continues.
    u32 next = 0;
    int failures = 0;
    for (int step = 0; step < 8000; ++step) {
        int start = (int)(test_random() % 2000), end = start + 1 + (int)(test_random() % 48);
        drain();
        long live = shim::live_objects;
        void* head = map.idr_rt.head;
        // The flags are saved along with the head, because a failed call could alter them without
        // moving the head.
        u32 flags = map.idr_rt.flags;
        shim::fail_after = (int)(test_random() % 4);
        // got stays 0 in the cases that do not allocate, which skips the checks after the switch.
        int got = 0, want = -ENOSPC;
        switch (test_random() % 5) {
        case 0:
            for (int i = start; i < end; ++i)
                if (!model[i]) { want = i; break; }
            got = idr_alloc(&map, ptr(step), start, end, GFP_KERNEL);
            break;
        case 1: {
            // Model of the cyclic search: first from the cursor to end, then, if that was full and
            // began above start, again from start. With cursor 120 and range 100 to 130 it tries
            // 120 to 129, then 100 to 129.
            int from = (int)next < start ? start : (int)next;
            for (int i = from; i < end; ++i)
                if (!model[i]) { want = i; break; }
            if (want < 0 && from > start)
                for (int i = start; i < end; ++i)
                    if (!model[i]) { want = i; break; }
            got = idr_alloc_cyclic(&map, ptr(step), start, end, GFP_KERNEL);
            // Only a successful allocation moves the cursor; the check below also runs after a
            // failure.
            if (got >= 0) next = (u32)got + 1;
            CHECK_EQ(map.idr_next, next);
            break;
        }
        case 2:
            CHECK(idr_remove(&map, (u32)start) == model[start]);
            model[start] = nullptr;
            break;
        case 3: {
            void* old = idr_replace(&map, ptr(step), (u32)start);
            // Replacing an unused ID gives -ENOENT as an error pointer, not null, and must not
            // create an entry.
            CHECK(old == (model[start] ? model[start] : ERR_PTR(-ENOENT)));
            if (model[start]) model[start] = ptr(step);
            break;
        }
        case 4: {
            int id = start, found = -1;
            for (int i = start; i < 2048 && found < 0; ++i)
                if (model[i]) found = i;
            // id is both input and output: the search includes the starting ID, and the ID found
            // is stored back.
            void* entry = idr_get_next(&map, &id);
            CHECK(entry == (found < 0 ? nullptr : model[found]));
            if (found >= 0) CHECK_EQ(id, found);
            break;
        }
        }
        // Switch injection off before checking, so that the following steps and the final sweep
        // are not affected.
        shim::fail_after = -1;
        if (got == -ENOMEM) {
            ++failures;
            drain();
            CHECK_EQ(shim::live_objects, live);
            CHECK(map.idr_rt.head == head);
            CHECK_EQ(map.idr_rt.flags, flags);
        } else if (got != 0) {
            CHECK_EQ(got, want);
            if (got >= 0) model[got] = ptr(step);
        }
    }
    CHECK(failures > 20);
    for (int i = 0; i < 2048; ++i) CHECK(idr_find(&map, (u32)i) == model[i]);
    for (int i = 0; i < 2048; ++i) idr_remove(&map, (u32)i);
    CHECK(idr_is_empty(&map));
    drain();
    CHECK_EQ(shim::live_objects, live_base);
}

TEST(idr, top_of_range_and_cyclic_wrap) {
    setup();
    DEFINE_IDR(map);
    CHECK_EQ(idr_alloc(&map, ptr(1), 0x7ffffffe, 0, GFP_KERNEL), 0x7ffffffe);
    // An end of 0 includes 0x7fffffff, the largest int. The next request must fail instead of
    // overflowing to a negative ID.
    CHECK_EQ(idr_alloc(&map, ptr(2), 0x7ffffffe, 0, GFP_KERNEL), 0x7fffffff);
    CHECK_EQ(idr_alloc(&map, ptr(3), 0x7ffffffe, 0, GFP_KERNEL), -ENOSPC);
    CHECK(idr_find(&map, 0x7fffffff) == ptr(2));
    CHECK_EQ(idr_alloc_cyclic(&map, ptr(4), 0x7ffffff0, 0, GFP_KERNEL), 0x7ffffff0);
    CHECK_EQ(idr_alloc_cyclic(&map, ptr(5), 0x7ffffff0, 0, GFP_KERNEL), 0x7ffffff1);
    // start lies above the cursor, so the search begins at 0x7ffffffe, finds both remaining IDs
    // taken and leaves the cursor at 0x7ffffff2.
    CHECK_EQ(idr_alloc_cyclic(&map, ptr(6), 0x7ffffffe, 0, GFP_KERNEL), -ENOSPC);
    idr_remove(&map, 0x7fffffff);
    CHECK_EQ(idr_alloc_cyclic(&map, ptr(6), 0x7ffffffe, 0, GFP_KERNEL), 0x7fffffff);
    CHECK_EQ(map.idr_next, 0x80000000u);  // negative as a signed ID: the next try starts at start
    // 0x7ffffff0 and 0x7ffffff1 are still held, so the search from start yields the third ID.
    CHECK_EQ(idr_alloc_cyclic(&map, ptr(7), 0x7ffffff0, 0, GFP_KERNEL), 0x7ffffff2);
    int id = 0x7ffffff3;
    CHECK(idr_get_next(&map, &id) == ptr(1));
    CHECK_EQ(id, 0x7ffffffe);
    idr_destroy(&map);
    drain();
    CHECK_EQ(shim::live_objects, live_base);
}

TEST(ida, top_of_range_and_failures_change_nothing) {
    setup();
    DEFINE_IDA(a);
    // The maximum is cut to 0x7fffffff, so two IDs fit here and the third request fails.
    CHECK_EQ(ida_alloc_range(&a, 0x7ffffffeu, 0xffffffffu, GFP_KERNEL), 0x7ffffffe);
    CHECK_EQ(ida_alloc_range(&a, 0x7ffffffeu, 0xffffffffu, GFP_KERNEL), 0x7fffffff);
    CHECK_EQ(ida_alloc_range(&a, 0x7ffffffeu, 0xffffffffu, GFP_KERNEL), -ENOSPC);
    CHECK_EQ(ida_alloc_range(&a, 0x7fffffe0u, 0x7fffffffu, GFP_KERNEL), 0x7fffffe0);
    CHECK_EQ(ida_find_first_range(&a, 0x7fffffe1u, 0xffffffffu), 0x7ffffffe);
    // 0x7ffffc00 is bit 0 of the topmost chunk, which already holds the IDs allocated above in its
    // last bits.
    CHECK_EQ(ida_alloc_range(&a, 0x7ffffc00u, 0x7ffffc00u, GFP_KERNEL), 0x7ffffc00);
    ida_free(&a, 0x7fffffff);
    CHECK_EQ(ida_alloc_range(&a, 0x7ffffffeu, 0x7fffffffu, GFP_KERNEL), 0x7fffffff);
    ida_destroy(&a);
    drain();
    CHECK_EQ(shim::live_objects, live_base);
    // Random allocations in sparse chunks (new tree nodes, value entries growing into bitmaps)
    // while memory runs out at random points: a failure hands out nothing and leaks nothing.
    static bool used[64][128];
    memset(used, 0, sizeof(used));
    // Each c gets a chunk of its own, 37 chunks from the next: c = 1 starts at 37888. Offsets stay
    // below 128, so one row of the model never reaches into another chunk.
    auto id_of = [](u32 c, u32 off) { return c * 1024u * 37u + off; };
    test_srandom(123);
    int failures = 0;
    for (int step = 0; step < 6000; ++step) {
        // off + span is at most 70. Low offsets may live in a value entry while those from 31 up
        // need a bitmap, so both forms and the change between them occur.
        u32 c = test_random() % 64, off = test_random() % 64, span = test_random() % 8;
        if (test_random() % 2) {
            int want = -ENOSPC;
            for (u32 o = off; o <= off + span; ++o)
                if (!used[c][o]) { want = (int)id_of(c, o); break; }
            drain();
            shim::fail_after = (int)(test_random() % 3);
            // Half of the attempts also refuse non-sleeping allocations, which drives the retry
            // path.
            shim::fail_nowait = test_random() & 1;
            int got = ida_alloc_range(&a, id_of(c, off), id_of(c, off + span), GFP_KERNEL);
            shim::fail_after = -1;
            shim::fail_nowait = false;
            // Empty array nodes a failed store leaves are the array's to reclaim; the IDA's
            // own bitmaps must not leak (checked at the end, when every ID is freed).
            if (got == -ENOMEM) {
                ++failures;
                continue;
            }
            CHECK_EQ(got, want);
            // Subtracting the start of the row turns the returned ID back into its offset.
            if (got >= 0) used[c][(u32)got - id_of(c, 0)] = true;
        } else if (used[c][off]) {
            ida_free(&a, id_of(c, off));
            used[c][off] = false;
        }
        if (step % 500 == 0)
            for (u32 cc = 0; cc < 64; ++cc) {
                int first = -ENOENT;
                for (u32 o = 0; o < 128 && first < 0; ++o)
                    if (used[cc][o]) first = (int)id_of(cc, o);
                // Exact comparison is possible because the range stays within one chunk; a row
                // without IDs must give -ENOENT.
                CHECK_EQ(ida_find_first_range(&a, id_of(cc, 0), id_of(cc, 127)), first);
            }
    }
    CHECK(failures > 20);
    for (u32 cc = 0; cc < 64; ++cc)
        for (u32 o = 0; o < 128; ++o)
            if (used[cc][o]) ida_free(&a, id_of(cc, o));
    // Freeing each ID in the model empties the IDA only if failed allocations left no ID marked
    // behind.
    CHECK(ida_is_empty(&a));
    CHECK_EQ(shim::irq_disabled, 0);
    CHECK_EQ(shim::preempt_count(), 0);
    drain();
    CHECK_EQ(shim::live_objects, live_base);
}
