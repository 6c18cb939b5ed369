// Maple tree: edge cases, structure checks and random operation streams
// against a flat reference model, in plain, RCU and allocation trees.
#include <orvex/maple_tree.h>
#include <orvex/utility.h>

#define KERNEL_SHIMS_IMPL
#include "../kernel_shims.h"

namespace {
// Makes a distinct fake entry for each tag. The shift keeps the low two bits clear, and the base
// keeps ptr(0) non-null, so tag 0 still counts as a present entry; ptr(1) is 0x30000004. The
// pointers are only compared, never dereferenced.
void* ptr(u32 tag) { return (void*)(0x30000000ul + ((unsigned long)tag << 2)); }
long live_base;
// Goes first in each test. The count of live objects is taken after maple_tree_init(), so whatever
// that call allocates is not mistaken for a leak in finish(). Setting fail_after to -1 and
// fail_nowait to false turns injected allocation failures off.
void setup() {
    shim::install_task();
    maple_tree_init();
    shim::fail_after = -1;
    shim::fail_nowait = false;
    live_base = shim::live_objects;
}
// Clears the tree and lets a grace period pass before counting, since nodes whose freeing is
// deferred would still count as live. The count must be back at the value from setup(), so any
// other tree used in the test has to be emptied first. A non-zero preempt count would mean a lock
// was left held.
void finish(maple_tree* mt) {
    mtree_clear(mt);
    shim::grace_period();
    CHECK_EQ(shim::live_objects, live_base);
    CHECK_EQ(shim::preempt_count(), 0);
}
// The root word carries tag bits in its low byte, which are masked off to get the node address.
// This and root_type() make sense only when the root is a node, not when an entry is stored in the
// root directly.
maple_node* root_node(maple_tree* mt) { return (maple_node*)((unsigned long)mt->root & ~0xfful); }
// The node type sits in bits 3 to 6 of the root word: a low byte of 0x18 gives type 3.
unsigned root_type(maple_tree* mt) { return ((unsigned long)mt->root >> 3) & 0xf; }
}  // namespace

TEST(maple, empty_and_root_entry) {
    setup();
    DEFINE_MTREE(mt);
    for (u32 i : {0u, 1u, 77u, 0xffffffffu}) CHECK(mtree_load(&mt, i) == nullptr);
    MTREE_CURSOR(mas, &mt, 5, 5);
    CHECK(mtree_cursor_walk(&mas) == nullptr);
    // A walk widens the cursor to the whole range around its index, here the full index space,
    // because nothing is stored.
    CHECK(mas.index == 0 && mas.last == 0xffffffffu);
    CHECK_EQ(mtree_store_at(&mt, 0, ptr(1), GFP_KERNEL), 0);
    // A lone entry at index 0 needs no node: the root word is the entry itself.
    CHECK(mt.root == ptr(1));
    CHECK(mtree_load(&mt, 0) == ptr(1));
    CHECK(mtree_load(&mt, 1) == nullptr);
    mtree_cursor_set_range(&mas, 0, 0);
    CHECK(mtree_cursor_walk(&mas) == ptr(1));
    CHECK(mas.index == 0 && mas.last == 0);
    mtree_cursor_set_range(&mas, 1, 1);
    CHECK(mtree_cursor_walk(&mas) == nullptr);
    CHECK(mas.index == 1 && mas.last == 0xffffffffu);
    // With a root entry, everything from 1 upwards is one empty range outside any node, which the
    // cursor reports as ma_none.
    CHECK_EQ(mas.status, ma_none);
    // A second range turns the root entry into a leaf.
    CHECK_EQ(mtree_store_span(&mt, 5, 9, ptr(2), GFP_KERNEL), 0);
    CHECK_EQ(mt_height(&mt), 1u);
    maple_node* leaf = root_node(&mt);
    // Each pivot is the last index of its slot's range, and a range starts one past the pivot
    // before it. Slot 2 therefore covers 5 to 9, because pivot 1 is 4.
    CHECK(leaf->mr64.slot[0] == ptr(1) && leaf->mr64.pivot[0] == 0);
    CHECK(leaf->mr64.slot[1] == nullptr && leaf->mr64.pivot[1] == 4);
    CHECK(leaf->mr64.slot[2] == ptr(2) && leaf->mr64.pivot[2] == 9);
    CHECK(leaf->mr64.slot[3] == nullptr && leaf->mr64.pivot[3] == 0xffffffffu);
    // Erasing F merges the empty ranges around it.
    CHECK(mtree_erase(&mt, 7) == ptr(2));
    mtree_cursor_set_range(&mas, 3, 3);
    CHECK(mtree_cursor_walk(&mas) == nullptr);
    // The ranges 1-4, 5-9 and 10-0xffffffff have become one, while index 0 keeps its entry and
    // bounds the range from below.
    CHECK(mas.index == 1 && mas.last == 0xffffffffu);
    CHECK_EQ(mt_validate(&mt), 0);
    finish(&mt);
}

TEST(maple, range_walks_and_find) {
    setup();
    DEFINE_MTREE(mt);
    CHECK_EQ(mtree_store_span(&mt, 10, 20, ptr(1), GFP_KERNEL), 0);
    CHECK(mtree_load(&mt, 9) == nullptr && mtree_load(&mt, 21) == nullptr);
    for (u32 i : {10u, 15u, 20u}) CHECK(mtree_load(&mt, i) == ptr(1));
    MTREE_CURSOR(mas, &mt, 15, 15);
    CHECK(mtree_cursor_walk(&mas) == ptr(1));
    CHECK(mas.index == 10 && mas.last == 20);
    mtree_cursor_set_range(&mas, 5, 5);
    CHECK(mtree_cursor_walk(&mas) == nullptr);
    CHECK(mas.index == 0 && mas.last == 9);
    u32 index = 0;
    // The last argument is an inclusive limit: the entry starting at 10 is not found with limit 5
    // but is with limit 10.
    CHECK(mtree_find_from(&mt, &index, 5) == nullptr);
    CHECK(mtree_find_from(&mt, &index, 10) == ptr(1));
    // A hit moves index one past the end of the found range, 20 + 1, so that the next call resumes
    // behind it.
    CHECK_EQ(index, 21u);
    index = 30;
    CHECK(mtree_find_from(&mt, &index, 20) == nullptr);
    // Whole index space: one leaf; storing NULL over it empties the tree.
    CHECK_EQ(mtree_store_span(&mt, 0, 0xffffffffu, ptr(2), GFP_KERNEL), 0);
    CHECK_EQ(mt_height(&mt), 1u);
    CHECK(mtree_load(&mt, 123456) == ptr(2));
    CHECK_EQ(mtree_store_span(&mt, 0, 0xffffffffu, nullptr, GFP_KERNEL), 0);
    CHECK(mt.root == nullptr);
    CHECK_EQ(mt_height(&mt), 0u);
    finish(&mt);
}

TEST(maple, insert_refuses_occupied) {
    setup();
    DEFINE_MTREE(mt);
    CHECK_EQ(mtree_insert(&mt, 50, ptr(1), GFP_KERNEL), 0);
    CHECK_EQ(mtree_insert(&mt, 50, ptr(2), GFP_KERNEL), -EEXIST);
    CHECK_EQ(mtree_insert_span(&mt, 40, 50, ptr(2), GFP_KERNEL), -EEXIST);  // half empty
    // Storing 40 to 49 now succeeds, which also shows that the refused insert of 40 to 50 left
    // nothing behind.
    CHECK_EQ(mtree_insert_span(&mt, 40, 49, ptr(2), GFP_KERNEL), 0);
    CHECK_EQ(mtree_insert_span(&mt, 60, 59, ptr(2), GFP_KERNEL), -EINVAL);
    // A reserved entry value is refused with exactly one warning, so the counter is compared with
    // its value from just before the call.
    int w = shim::warnings;
    CHECK_EQ(mtree_store_at(&mt, 70, XA_RETRY_ENTRY, GFP_KERNEL), -EINVAL);
    CHECK_EQ(shim::warnings, w + 1);
    CHECK_EQ(mt_validate(&mt), 0);
    finish(&mt);
}

TEST(maple, split_creates_root) {
    for (u32 alloc = 0; alloc < 2; ++alloc) {
        setup();
        maple_tree mt;
        mt_init_flags(&mt, alloc ? MT_FLAGS_ALLOC_RANGE : 0);
        // 32 ranges fill one leaf: entries at even indices, empty ones between.
        for (u32 i = 0; i < 16; ++i) CHECK_EQ(mtree_store_at(&mt, 2 * i, ptr(i + 1), GFP_KERNEL), 0);
        CHECK_EQ(mt_height(&mt), 1u);
        // Index 40 cuts the last empty range, 31 to 0xffffffff, into 31-39, 40 and 41-0xffffffff.
        // That makes 34 ranges, too many for one leaf, so the leaf splits under a new root.
        CHECK_EQ(mtree_store_at(&mt, 40, ptr(99), GFP_KERNEL), 0);
        CHECK_EQ(mt_height(&mt), 2u);
        // The node type of an inner root depends on the tree flags: 3 in an allocation tree, 2 in
        // a plain one.
        CHECK_EQ(root_type(&mt), alloc ? 3u : 2u);
        CHECK_EQ(mt_validate(&mt), 0);
        for (u32 i = 0; i < 16; ++i) CHECK(mtree_load(&mt, 2 * i) == ptr(i + 1));
        finish(&mt);
    }
}

TEST(maple, gap_search_edges) {
    setup();
    maple_tree mt;
    mt_init_flags(&mt, MT_FLAGS_ALLOC_RANGE);
    MTREE_CURSOR(mas, &mt, 0, 0);
    // Three bad requests: size zero, 102 indices out of the 101 in 0 to 100, and a minimum above
    // the maximum.
    CHECK_EQ(mtree_cursor_find_gap(&mas, 0, 100, 0), -EINVAL);
    CHECK_EQ(mtree_cursor_find_gap(&mas, 0, 100, 102), -EINVAL);
    CHECK_EQ(mtree_cursor_find_gap(&mas, 10, 5, 1), -EINVAL);
    CHECK_EQ(mtree_cursor_find_gap(&mas, 0, 100, 10), 0);
    // A gap search only places the cursor on the gap and stores nothing, so 0 to 100 is still free
    // for the store that follows.
    CHECK(mas.index == 0 && mas.last == 9);
    mtree_store_span(&mt, 0, 100, ptr(1), GFP_KERNEL);
    // The cursor still carries the result of its last search, and after a failed one the ma_error
    // state, so it is reset before each new search.
    mtree_cursor_reset(&mas);
    CHECK_EQ(mtree_cursor_find_gap(&mas, 0, 100, 1), -EBUSY);
    CHECK_EQ(mas.status, ma_error);
    mtree_cursor_reset(&mas);
    CHECK_EQ(mtree_cursor_find_gap(&mas, 50, 200, 20), 0);
    // 0 to 100 is taken, so the lowest 20 free indices within 50 to 200 start at 101. The reverse
    // search below takes the highest 20 instead, 181 to 200.
    CHECK(mas.index == 101 && mas.last == 120);
    mtree_cursor_reset(&mas);
    CHECK_EQ(mtree_cursor_find_gap_rev(&mas, 50, 200, 20), 0);
    CHECK(mas.index == 181 && mas.last == 200);
    u32 start;
    CHECK_EQ(mtree_alloc_span_low(&mt, &start, ptr(2), 10, 0, 1000, GFP_KERNEL), 0);
    // The low allocation takes 101 to 110, the first ten free indices; the high one takes the last
    // ten up to the limit, 991 to 1000.
    CHECK_EQ(start, 101u);
    CHECK_EQ(mtree_alloc_span_high(&mt, &start, ptr(3), 10, 0, 1000, GFP_KERNEL), 0);
    CHECK_EQ(start, 991u);
    // Allocation needs a tree with MT_FLAGS_ALLOC_RANGE; without it the call is refused rather
    // than searched slowly.
    DEFINE_MTREE(plain);
    CHECK_EQ(mtree_alloc_span_low(&plain, &start, ptr(2), 10, 0, 1000, GFP_KERNEL), -EINVAL);
    CHECK_EQ(mt_validate(&mt), 0);
    finish(&mt);
}

TEST(maple, cyclic_allocation_wraps) {
    setup();
    maple_tree mt;
    mt_init_flags(&mt, MT_FLAGS_ALLOC_RANGE);
    // Starting two below the wrap makes the calls hand out 0xfffffffe, 0xffffffff, 0 and 1. Taking
    // the last index sets the wrapped flag at once, but the return value 1 comes with the next
    // allocation, the first one from the bottom; the one after it returns 0 again.
    u32 start, next = 0xfffffffeu;
    CHECK_EQ(mtree_alloc_next_cyclic(&mt, &start, ptr(1), 0, 0xffffffffu, &next, GFP_KERNEL), 0);
    CHECK_EQ(start, 0xfffffffeu);
    CHECK_EQ(mtree_alloc_next_cyclic(&mt, &start, ptr(1), 0, 0xffffffffu, &next, GFP_KERNEL), 0);
    CHECK_EQ(start, 0xffffffffu);
    CHECK(mt.flags & MT_FLAGS_ALLOC_WRAPPED);
    CHECK_EQ(mtree_alloc_next_cyclic(&mt, &start, ptr(1), 0, 0xffffffffu, &next, GFP_KERNEL), 1);
    CHECK_EQ(start, 0u);
    CHECK_EQ(mtree_alloc_next_cyclic(&mt, &start, ptr(1), 0, 0xffffffffu, &next, GFP_KERNEL), 0);
    CHECK_EQ(start, 1u);
    CHECK_EQ(mt_validate(&mt), 0);
    finish(&mt);
}

// Out of nodes the tree is left as it was; a failed non-sleeping attempt
// is retried with the caller's sleeping mode, whether the tree's own lock
// or an outside one (the caller's, held across the retry) guards it.
TEST(maple, out_of_memory_leaves_tree_unchanged) {
    for (u32 flags : {0u, MT_FLAGS_LOCK_EXTERN, MT_FLAGS_LOCK_EXTERN | MT_FLAGS_ALLOC_RANGE}) {
        setup();
        maple_tree mt;
        mt_init_flags(&mt, flags);
        for (u32 i = 0; i < 40; ++i) mtree_store_at(&mt, i * 3, ptr(i + 1), GFP_KERNEL);
        // From here the next node allocation fails. The 40 entries at 0, 3, ... 117 must all
        // survive, though the refused store spans most of them.
        shim::fail_after = 0;
        CHECK_EQ(mtree_store_span(&mt, 1, 100, ptr(7), GFP_KERNEL), -ENOMEM);
        shim::fail_after = -1;
        for (u32 i = 0; i < 40; ++i) CHECK(mtree_load(&mt, i * 3) == ptr(i + 1));
        CHECK_EQ(mt_validate(&mt), 0);
        // Now only non-sleeping attempts fail. GFP_NOWAIT leaves no second mode to fall back to,
        // so the store fails, while the same store with GFP_KERNEL succeeds below. Index 50 is no
        // multiple of 3, so it is empty until then.
        shim::fail_nowait = true;
        CHECK_EQ(mtree_store_span(&mt, 1, 100, ptr(7), GFP_NOWAIT), -ENOMEM);
        CHECK(mtree_load(&mt, 50) == nullptr);
        CHECK_EQ(mtree_store_span(&mt, 1, 100, ptr(7), GFP_KERNEL), 0);
        CHECK(mtree_load(&mt, 50) == ptr(7));
        CHECK(mtree_erase(&mt, 50) == ptr(7));
        shim::fail_nowait = false;
        // The erase removed all of 1 to 100. Index 0 lies below that range, and 102 = 34 * 3 is
        // the first old entry above it, hence ptr(35).
        CHECK(mtree_load(&mt, 50) == nullptr && mtree_load(&mt, 0) == ptr(1) && mtree_load(&mt, 102) == ptr(35));
        CHECK_EQ(mt_validate(&mt), 0);
        CHECK_EQ(shim::preempt_count(), 0);
        finish(&mt);
    }
}

TEST(maple, copy_tree) {
    setup();
    DEFINE_MTREE(a);
    DEFINE_MTREE(b);
    for (u32 i = 0; i < 3000; i += 7) mtree_store_span(&a, i, i + 2, ptr(i), GFP_KERNEL);
    CHECK_EQ(mtree_copy_tree(&a, &b, GFP_KERNEL), 0);
    CHECK_EQ(mt_validate(&b), 0);
    for (u32 i = 0; i < 3000; ++i) CHECK(mtree_load(&a, i) == mtree_load(&b, i));
    CHECK_EQ(mtree_copy_tree(&a, &b, GFP_KERNEL), -EINVAL);  // not empty
    // finish() compares the count of live objects over both trees, so the copy must give up its
    // nodes before it is called.
    mtree_clear(&b);
    finish(&a);
}

TEST(maple, preallocated_store_cannot_fail) {
    setup();
    DEFINE_MTREE(mt);
    for (u32 i = 0; i < 200; ++i) mtree_store_at(&mt, i * 2, ptr(i + 1), GFP_KERNEL);
    // Even indices 0 to 398 hold entries. The range starts and ends on odd, empty indices, so it
    // swallows 102 to 300 and leaves 302 = 151 * 2, which is ptr(152), as the first survivor above
    // it.
    MTREE_CURSOR(mas, &mt, 101, 301);
    // One hold of the lock covers both calls, so the tree cannot change between setting nodes
    // aside and using them.
    mtree_lock(&mt);
    CHECK_EQ(mtree_cursor_preallocate(&mas, ptr(5), GFP_KERNEL), 0);
    // Any further allocation would now fail, so the store can only succeed with the nodes set
    // aside before.
    shim::fail_after = 0;
    mtree_cursor_store_prealloc(&mas, ptr(5));
    shim::fail_after = -1;
    mtree_unlock(&mt);
    CHECK(mtree_load(&mt, 200) == ptr(5) && mtree_load(&mt, 302) == ptr(152));
    CHECK_EQ(mt_validate(&mt), 0);
    finish(&mt);
}

namespace {

constexpr u32 kSpace = 2500;
// The model: flat[i] is the entry expected at index i, null for none. Nothing is ever stored at
// kSpace or above. random_stream() fills it and check_against_model() reads it.
void* flat[kSpace];

// Compares several ways of reading the tree with flat: single loads, a walk by ranges, searches in
// both directions, and lookups of neighbours. It takes a run of equal entries as one range, which
// holds because each store uses an entry of its own. Most mismatches are printed and end the
// check, so one fault does not flood the output.
void check_against_model(maple_tree* mt) {
    CHECK_EQ(mt_validate(mt), 0);
    for (u32 i = 0; i < kSpace; ++i) {
        void* got = mtree_load(mt, i);
        if (got != flat[i]) {
            tap_diag("index %u: got %p want %p", i, got, flat[i]);
            CHECK(got == flat[i]);
            return;
        }
    }
    CHECK(mtree_load(mt, 0xffffffffu) == nullptr);
    // Walking by ranges covers the model exactly; empty ranges are maximal.
    MTREE_CURSOR(mas, mt, 0, 0);
    void* entry = mtree_cursor_walk(&mas);
    for (;;) {
        // The last range reaches 0xffffffff, far past the model, so loops over it are also bounded
        // by kSpace.
        u32 lo = mas.index, hi = mas.last;
        for (u32 i = lo; i <= hi && i < kSpace; ++i) CHECK(flat[i] == entry);
        if (!entry) {
            // An empty range must have a present entry on each side, unless it touches index 0 or
            // the end of the model; otherwise two empty ranges were left unmerged.
            CHECK(lo == 0 || flat[lo - 1]);
            CHECK(hi >= kSpace - 1 || flat[hi + 1]);
        }
        // Stop at the top of the index space, where no further range exists.
        if (hi == 0xffffffffu) break;
        entry = mtree_cursor_next_range(&mas, 0xffffffffu);
    }
    // Present entries in order, then backwards.
    u32 index = 0;
    u32 i = 0;
    // index is the resume point and becomes 0 if a range ended at 0xffffffff; going on from there
    // would start over. In the loop, i first skips empty indices and then the found range: for an
    // entry on 10 to 20, i stops at 10, index is 21, and i moves on to 21.
    for (void* e = mtree_find_from(mt, &index, 0xffffffffu); e;
         e = index ? mtree_find_from(mt, &index, 0xffffffffu) : nullptr) {
        while (i < kSpace && !flat[i]) ++i;
        CHECK(i < kSpace && flat[i] == e);
        while (i < kSpace && flat[i] == e && i < index) ++i;
    }
    MTREE_CURSOR(back, mt, kSpace - 1, kSpace - 1);
    unsigned n = 0;
    for (void* e = mtree_cursor_find_back(&back, 0); e; e = mtree_cursor_find_back(&back, 0)) {
        CHECK(flat[back.index] == e);
        ++n;
    }
    CHECK(n > 0 || !flat[0]);
    // The first entry at or above each index, and the one before it.
    void* next = nullptr;
    // before[j] is the last present entry strictly below j. The extra element lets the lookups
    // also start at kSpace, just past the model.
    void* before[kSpace + 1];
    void* last_seen = nullptr;
    for (u32 j = 0; j <= kSpace; ++j) {
        before[j] = last_seen;
        if (j < kSpace && flat[j]) last_seen = flat[j];
    }
    // Going downwards lets next carry the first present entry at or above j without a new scan for
    // each index.
    for (u32 j = kSpace + 1; j-- > 0;) {
        if (j < kSpace && flat[j]) next = flat[j];
        // Starts as a value that is never expected, so a call that leaves prev unwritten is
        // caught.
        void* prev = reinterpret_cast<void*>(1);
        void* got = mtree_find_first_with_prev(mt, j, &prev);
        // When one range holds both j and j - 1 there is no separate entry before j, and null is
        // expected. With an entry on 10 to 20, index 15 gives null, 10 gives whatever lies below
        // 10, and 21 gives the entry itself.
        bool holds_both = j > 0 && j < kSpace && flat[j] && flat[j] == flat[j - 1];
        void* want_prev = holds_both ? nullptr : before[j];
        if (mtree_find_first(mt, j) != next || got != next || prev != want_prev) {
            tap_diag("index %u: first %p/%p prev %p want %p/%p", j, mtree_find_first(mt, j), got, prev, next,
                     want_prev);
            CHECK(got == next && prev == want_prev);
            return;
        }
    }
    // The neighbours of the range holding each index.
    for (u32 j = 0; j < kSpace; ++j) {
        // s and e grow to the ends of the run holding j, whether it is present or empty. With A on
        // 10 to 20 and B on 30 to 35, index 25 gives the run 21 to 29 and the neighbours A and B;
        // index 12 also gives B as the next one.
        u32 s = j, e = j;
        while (s > 0 && flat[s - 1] == flat[j]) --s;
        while (e + 1 < kSpace && flat[e + 1] == flat[j]) ++e;
        void* want_next = nullptr;
        for (u32 k = e + 1; k < kSpace && !want_next; ++k) want_next = flat[k];
        void *p, *n;
        mtree_find_neighbours(mt, j, &p, &n);
        if (p != before[s] || n != want_next) {
            tap_diag("index %u: neighbours %p/%p want %p/%p", j, p, n, before[s], want_next);
            CHECK(p == before[s] && n == want_next);
            return;
        }
    }
}

// Applies the same random operations to a tree and to flat, comparing results as it goes. The seed
// fixes the whole run, so adding, removing or reordering a test_random() call changes every step
// after it.
void random_stream(u32 flags, u64 seed, int steps) {
    setup();
    maple_tree mt;
    mt_init_flags(&mt, flags);
    memset(flat, 0, sizeof(flat));
    test_srandom(seed);
    for (int step = 0; step < steps; ++step) {
        u32 a = test_random() % kSpace;
        // Mostly short ranges, with about one in eight up to 400 indices long so that stores also
        // span several nodes. b is inclusive and is clipped to the end of the model.
        u32 len = (test_random() % 8 == 0) ? test_random() % 400 : test_random() % 6;
        u32 b = a + len >= kSpace ? kSpace - 1 : a + len;
        switch (test_random() % 6) {
        case 0:
        case 1:
        case 2: {
            // About one store in five writes null, which clears the range. ptr(step) is used by no
            // other step, so equal neighbours in flat belong to one range.
            void* e = (test_random() % 5) ? ptr(step) : nullptr;
            CHECK_EQ(mtree_store_span(&mt, a, b, e, GFP_KERNEL), 0);
            for (u32 i = a; i <= b; ++i) flat[i] = e;
            break;
        }
        case 3: {
            bool empty = true;
            for (u32 i = a; i <= b; ++i) empty &= !flat[i];
            // An insert is all or nothing: one occupied index in the range refuses it, and the
            // model then stays as it was.
            CHECK_EQ(mtree_insert_span(&mt, a, b, ptr(step), GFP_KERNEL), empty ? 0 : -EEXIST);
            if (empty)
                for (u32 i = a; i <= b; ++i) flat[i] = ptr(step);
            break;
        }
        case 4: {
            void* old = mtree_erase(&mt, a);
            CHECK(old == flat[a]);
            if (old) {
                // The whole range holding a goes; ranges are where equal entries run.
                MTREE_CURSOR(mas, &mt, a, a);
                // The walk comes after the erase, so the cursor covers the merged empty range. The
                // empty neighbours in it are already null in flat, so clearing them again changes
                // nothing.
                mtree_cursor_walk(&mas);
                for (u32 i = mas.index; i <= mas.last && i < kSpace; ++i) flat[i] = nullptr;
            }
            break;
        }
        case 5:
            CHECK(mtree_load(&mt, a) == flat[a]);
            break;
        }
        if (step % 500 == 499) {
            check_against_model(&mt);
            // Lets nodes retired so far be freed during the run instead of only in finish().
            shim::grace_period();
        }
    }
    check_against_model(&mt);
    finish(&mt);
}

}  // namespace

TEST(maple, random_stream_plain) { random_stream(0, 11, 6000); }
TEST(maple, random_stream_rcu) { random_stream(MT_FLAGS_USE_RCU, 12, 6000); }
TEST(maple, random_stream_alloc_tree) { random_stream(MT_FLAGS_ALLOC_RANGE, 13, 6000); }

// Range allocation against a model of used indices.
TEST(maple, random_allocations_match_model) {
    setup();
    maple_tree mt;
    mt_init_flags(&mt, MT_FLAGS_ALLOC_RANGE | MT_FLAGS_USE_RCU);
    static bool used[4096];
    memset(used, 0, sizeof(used));
    test_srandom(21);
    for (int step = 0; step < 4000; ++step) {
        // Sizes 1 to 12 in windows of 1 to 500 indices, so some windows are smaller than the
        // request and must be refused.
        u32 size = 1 + test_random() % 12, min = test_random() % 3500, max = min + test_random() % 500;
        if (max > 4095) max = 4095;
        if (test_random() % 3) {
            bool high = test_random() & 1;
            long want = -1;
            // want stays -1 when the window is too small or has no free run. Otherwise it is the
            // exact start the tree must choose, as both searches are deterministic.
            if ((u64)max - min + 1 >= size) {
                if (!high) {
                    for (u32 s = min; s + size - 1 <= max && want < 0; ++s) {
                        bool ok = true;
                        for (u32 i = s; i < s + size && ok; ++i) ok = !used[i];
                        if (ok) want = s;
                    }
                } else {
                    // e is the last index of the candidate run. For size 4 in 10 to 20 with 18 in
                    // use, e = 20, 19 and 18 all hit 18; e = 17 fits and the start is 14.
                    for (u32 e = max; e >= min + size - 1 && want < 0; --e) {
                        bool ok = true;
                        for (u32 i = e - size + 1; i <= e && ok; ++i) ok = !used[i];
                        if (ok) want = e - size + 1;
                        // With min 0 and size 1 the loop condition holds for every e, so this
                        // keeps e from wrapping below zero.
                        if (e == 0) break;
                    }
                }
            }
            u32 start = 0;
            int err = high ? mtree_alloc_span_high(&mt, &start, ptr(step), size, min, max, GFP_KERNEL)
                           : mtree_alloc_span_low(&mt, &start, ptr(step), size, min, max, GFP_KERNEL);
            if (want < 0) {
                // -EINVAL is for a window smaller than the size, -EBUSY for one without a large
                // enough gap.
                CHECK(err == -EBUSY || err == -EINVAL);
            } else {
                CHECK_EQ(err, 0);
                CHECK_EQ(start, (u32)want);
                if (err || start != (u32)want) {
                    tap_diag("size %u min %u max %u high %d step %d", size, min, max, high, step);
                    break;
                }
                for (u32 i = start; i < start + size; ++i) used[i] = true;
            }
        } else {
            u32 at = test_random() % 4096;
            if (used[at]) {
                MTREE_CURSOR(mas, &mt, at, at);
                // The range is read before the erase, while the cursor still finds the entry's own
                // bounds and not those of a merged gap.
                mtree_cursor_walk(&mas);
                for (u32 i = mas.index; i <= mas.last; ++i) used[i] = false;
                mtree_erase(&mt, at);
            }
        }
        if (step % 500 == 0) CHECK_EQ(mt_validate(&mt), 0);
    }
    finish(&mt);
}

// Deep trees: many single entries stored in a scattered order, then erased.
TEST(maple, deep_tree_store_and_erase) {
    for (u32 flags : {0u, (u32)MT_FLAGS_USE_RCU, (u32)MT_FLAGS_ALLOC_RANGE}) {
        setup();
        maple_tree mt;
        mt_init_flags(&mt, flags);
        constexpr u32 kCount = 20000;
        for (u32 i = 0; i < kCount; ++i) {
            // 7919 shares no factor with 20000, so each k comes up exactly once, and far from the
            // one before: 0, 7919, 15838, 3757. The product stays below 2^32.
            u32 k = (i * 7919u) % kCount;  // a permutation
            CHECK_EQ(mtree_store_at(&mt, k * 2, ptr(k + 1), GFP_KERNEL), 0);
            if (i % 512 == 0) shim::grace_period();
        }
        CHECK(mt_height(&mt) >= 3);
        CHECK_EQ(mt_validate(&mt), 0);
        for (u32 k = 0; k < kCount; k += 97) CHECK(mtree_load(&mt, k * 2) == ptr(k + 1));
        // The same permutation with every second step erases half the entries, again scattered
        // over the tree.
        for (u32 i = 0; i < kCount; i += 2) {
            u32 k = (i * 7919u) % kCount;
            CHECK(mtree_erase(&mt, k * 2) == ptr(k + 1));
            if (i % 512 == 0) shim::grace_period();
        }
        CHECK_EQ(mt_validate(&mt), 0);
        u32 present = 0, index = 0;
        // The highest entry is at 39998, so index cannot wrap to 0 here and needs no check for it.
        for (void* e = mtree_find_from(&mt, &index, 0xffffffffu); e; e = mtree_find_from(&mt, &index, 0xffffffffu))
            ++present;
        CHECK_EQ(present, kCount / 2);
        shim::grace_period();
        finish(&mt);
    }
}

// Random streams over the whole index space. Model slot k stands for a run of
// indices: single ones at both ends of the space and one wide run between, so
// stores touch 0 and 0xffffffff and span many nodes. Every return value is
// compared with the model, erase drops the maximal run of its entry (entries
// are unique per store), and some stores run out of memory part way through.
namespace {
constexpr u32 kEnd = 700;                 // single indices 0..kEnd-1 and the top kEnd
constexpr u32 kSlots = 2 * kEnd + 1;      // slot kEnd is the wide middle
// First index of slot k. Slots 0 to 699 are the indices 0 to 699, slot 700 runs from 700 to
// 0xfffffd43, and slots 701 to 1400 are the single indices from 0xfffffd44 to 0xffffffff. Together
// the slots cover the space without gaps or overlap.
u32 slot_lo(u32 k) { return k <= kEnd ? k : 0xffffffffu - (kSlots - 1 - k); }
// Last index of slot k; it differs from slot_lo() only for the wide slot kEnd.
u32 slot_hi(u32 k) { return k < kEnd ? k : 0xffffffffu - (kSlots - 1 - k); }
void* wide[kSlots];

// Checks the tree against wide and returns false at the first mismatch, so the caller can stop.
// Loading both ends of each slot matters for the wide one, where a wrong split would show at one
// end only.
bool check_wide(maple_tree* mt) {
    CHECK_EQ(mt_validate(mt), 0);
    if (mt_validate(mt)) return false;
    for (u32 k = 0; k < kSlots; ++k) {
        void* lo = mtree_load(mt, slot_lo(k));
        void* hi = mtree_load(mt, slot_hi(k));
        if (lo != wide[k] || hi != wide[k]) {
            tap_diag("slot %u [0x%x,0x%x]: got %p/%p want %p", k, slot_lo(k), slot_hi(k), lo, hi, wide[k]);
            CHECK(lo == wide[k] && hi == wide[k]);
            return false;
        }
    }
    // Range walk: each range is exactly the maximal run of its slots.
    MTREE_CURSOR(mas, mt, 0, 0);
    void* entry = mtree_cursor_walk(&mas);
    u32 k = 0;
    for (;;) {
        // k runs on to the last slot with the same entry, and the tree's range must start and end
        // exactly there. An unmerged or wrongly cut range fails even if its entry is right.
        u32 first = k;
        while (k + 1 < kSlots && wide[k + 1] == wide[first]) ++k;
        CHECK(entry == wide[first]);
        CHECK_EQ(mas.index, slot_lo(first));
        CHECK_EQ(mas.last, slot_hi(k));
        if (entry != wide[first] || mas.index != slot_lo(first) || mas.last != slot_hi(k)) {
            tap_diag("range from slot %u: got [0x%x,0x%x] %p", first, mas.index, mas.last, entry);
            return false;
        }
        if (mas.last == 0xffffffffu) break;
        ++k;
        entry = mtree_cursor_next_range(&mas, 0xffffffffu);
    }
    // The walk must have used up every slot by the time it reaches the top index.
    CHECK_EQ(k, kSlots - 1);
    return k == kSlots - 1;
}

void random_wide_stream(u32 flags, u64 seed, int steps) {
    setup();
    maple_tree mt;
    mt_init_flags(&mt, flags);
    memset(wide, 0, sizeof(wide));
    test_srandom(seed);
    for (int step = 1; step <= steps; ++step) {
        u32 a = test_random() % kSlots;
        u32 len = (test_random() % 6 == 0) ? test_random() % 500 : test_random() % 4;
        // One step in ten is pinned to an end of the space: either it starts at slot 0, or it
        // starts so that a + len is the last slot. With len 3, a is 1397 and the range ends at
        // 0xffffffff.
        if (test_random() % 10 == 0) a = (test_random() & 1) ? 0 : kSlots - 1 - len % kSlots;
        u32 b = a + len >= kSlots ? kSlots - 1 : a + len;
        u32 first = slot_lo(a), last = slot_hi(b);
        bool failing = test_random() % 8 == 0;
        // A value of 0, 1 or 2 moves the failure to a different point of the operation, so that
        // different stages have to be undone.
        if (failing) shim::fail_after = (int)(test_random() % 3);
        int err = 0;
        u32 op = test_random() % 5;
        switch (op) {
        case 0:
        case 1: {
            void* e = (test_random() % 5) ? ptr(step) : nullptr;
            err = mtree_store_span(&mt, first, last, e, GFP_KERNEL);
            if (!err)
                for (u32 i = a; i <= b; ++i) wide[i] = e;
            break;
        }
        case 2: {
            bool empty = true;
            for (u32 i = a; i <= b; ++i) empty &= !wide[i];
            err = mtree_insert_span(&mt, first, last, ptr(step), GFP_KERNEL);
            // Running out of memory may hide the answer about occupied slots; any other result
            // must match the model exactly.
            if (err != -ENOMEM) CHECK_EQ(err, empty ? 0 : -EEXIST);
            if (!err)
                for (u32 i = a; i <= b; ++i) wide[i] = ptr(step);
            // -EEXIST is a correct answer here, so it is cleared before the common check below,
            // which admits only -ENOMEM.
            if (err == -EEXIST) err = 0;
            break;
        }
        case 3: {
            // Either end of the slot may be hit; for the wide slot these are distant indices that
            // must name the same range.
            u32 at = (test_random() & 1) ? slot_lo(a) : slot_hi(a);
            void* old = mtree_erase(&mt, at);
            // Out of memory the range stays and nothing is reported erased.
            CHECK(old == wide[a] || (failing && !old));
            if (old) {
                u32 lo = a, hi = a;
                while (lo > 0 && wide[lo - 1] == old) --lo;
                while (hi + 1 < kSlots && wide[hi + 1] == old) ++hi;
                for (u32 i = lo; i <= hi; ++i) wide[i] = nullptr;
            }
            break;
        }
        case 4: {
            // Next present entry from a point, against the model.
            u32 index = (test_random() & 1) ? slot_lo(a) : slot_hi(a);
            // Slot a itself counts, from whichever end the search starts, because an entry covers
            // its slot completely.
            u32 want = a;
            while (want < kSlots && !wide[want]) ++want;
            void* got = mtree_find_from(&mt, &index, 0xffffffffu);
            CHECK(got == (want < kSlots ? wide[want] : nullptr));
            break;
        }
        }
        // Failures are switched off before the tree is checked and before the next step.
        shim::fail_after = -1;
        if (err) CHECK_EQ(err, -ENOMEM);
        if (err && !failing) tap_diag("step %d: unexpected %d", step, err);
        // A step with injected failures is checked at once, since a half-applied store would be
        // hard to trace back from a later check.
        if (step % 250 == 0 || failing) {
            if (!check_wide(&mt)) {
                tap_diag("after step %d: op %u over slots %u..%u, failing %d", step, op, a, b, failing);
                // Ends the whole run: once the tree and the model differ, later steps would only
                // report the same fault again.
                break;
            }
            shim::grace_period();
        }
    }
    check_wide(&mt);
    finish(&mt);
}
}  // namespace

TEST(maple, random_wide_stream_plain) { random_wide_stream(0, 31, 5000); }
TEST(maple, random_wide_stream_rcu) { random_wide_stream(MT_FLAGS_USE_RCU, 32, 5000); }
TEST(maple, random_wide_stream_alloc_tree) { random_wide_stream(MT_FLAGS_ALLOC_RANGE, 33, 5000); }

// A cursor that keeps its position steps through a tree of many leaves,
// forwards and backwards, returning every entry once and in order, with
// the range of each; a tree changed under it is walked again after a reset.
TEST(maple, kept_position_steps_through_every_leaf) {
    for (unsigned flags : {0u, (unsigned)MT_FLAGS_ALLOC_RANGE, (unsigned)MT_FLAGS_USE_RCU}) {
        setup();
        DEFINE_MTREE(mt);
        // The flags are set while the tree is still empty, before any node exists that depends on
        // them.
        mt.flags = flags;
        constexpr u32 kCount = 300;  // several leaves and two levels
        // Entry i covers five indices and is followed by five empty ones: 100-104 holds ptr(1),
        // 105-109 is empty, 110-114 holds ptr(2).
        for (u32 i = 0; i < kCount; i++) CHECK_EQ(mtree_store_span(&mt, 100 + 10 * i, 104 + 10 * i, ptr(i + 1), GFP_KERNEL), 0);
        CHECK(mt_height(&mt) >= 2);
        MTREE_CURSOR(mas, &mt, 0, 0);
        mas.flags |= MA_STATE_KEEP_POSITION;
        u32 seen = 0;
        for (void* e = mtree_cursor_find(&mas, ~0u); e; e = mtree_cursor_find(&mas, ~0u)) {
            CHECK(e == ptr(seen + 1));
            CHECK_EQ(mas.index, 100 + 10 * seen);
            CHECK_EQ(mas.last, 104 + 10 * seen);
            seen++;
        }
        CHECK_EQ(seen, kCount);
        MTREE_CURSOR(back, &mt, ~0u, ~0u);
        back.flags |= MA_STATE_KEEP_POSITION;
        for (void* e = mtree_cursor_find_back(&back, 0); e; e = mtree_cursor_find_back(&back, 0)) {
            // seen holds 300 from the forward pass and counts back down, so the backward pass must
            // return the same entries in reverse, ending at 0.
            seen--;
            CHECK(e == ptr(seen + 1));
            CHECK_EQ(back.index, 100 + 10 * seen);
        }
        CHECK_EQ(seen, 0u);
        // Each entry replaced at the kept position: in place, nothing else moves.
        MTREE_CURSOR(swap, &mt, 0, 0);
        swap.flags |= MA_STATE_KEEP_POSITION;
        for (void* e = mtree_cursor_find(&swap, ~0u); e; e = mtree_cursor_find(&swap, ~0u)) {
            u32 at = swap.index;
            // Storing over exactly the range just found returns the old entry and is classed as
            // wr_exact_fit. The cursor must stay usable, as the loop goes on searching from it.
            CHECK(mtree_cursor_store(&swap, ptr(1000 + (at - 100) / 10)) == e);
            CHECK_EQ(swap.store_kind, (u8)wr_exact_fit);
            CHECK_EQ(swap.index, at);
        }
        CHECK_EQ(mt_validate(&mt), 0);
        for (u32 i = 0; i < kCount; i++) {
            CHECK(mtree_load(&mt, 100 + 10 * i) == ptr(1000 + i));
            CHECK(mtree_load(&mt, 104 + 10 * i) == ptr(1000 + i));
            CHECK(mtree_load(&mt, 105 + 10 * i) == nullptr);
        }
        // Puts the original entries back, which the pass below expects.
        for (u32 i = 0; i < kCount; i++) CHECK_EQ(mtree_store_span(&mt, 100 + 10 * i, 104 + 10 * i, ptr(i + 1), GFP_KERNEL), 0);
        // Half-way, the tree changes: the reset cursor walks again.
        MTREE_CURSOR(mid, &mt, 0, 0);
        mid.flags |= MA_STATE_KEEP_POSITION;
        // After 150 entries the cursor rests on the range 1590 to 1594.
        for (u32 i = 0; i < 150; i++) CHECK(mtree_cursor_find(&mid, ~0u) == ptr(i + 1));
        for (u32 i = 150; i < kCount; i += 2) CHECK(mtree_erase(&mt, 100 + 10 * i) == ptr(i + 1));
        mtree_cursor_reset(&mid);
        // The reset drops the kept position, so the index is set by hand to 1595, one past the
        // last range returned; the new walk then neither repeats nor skips an entry. Of the rest
        // only those with odd i are left, since the even ones were erased.
        mid.index = mid.last + 1;
        for (u32 i = 151; i < kCount; i += 2) CHECK(mtree_cursor_find(&mid, ~0u) == ptr(i + 1));
        CHECK(mtree_cursor_find(&mid, ~0u) == nullptr);
        finish(&mt);
    }
}
