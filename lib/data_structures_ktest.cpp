// In-kernel cases of the data structures, with the kernel's own allocator,
// locks and preemption count.  Node frees that wait for RCU run after a
// grace period.
#include <orvex/bitmap.h>
#include <orvex/errno.h>
#include <orvex/idr.h>
#include <orvex/ktest.h>
#include <orvex/maple_tree.h>
#include <orvex/preempt.h>
#include <orvex/rbtree.h>
#include <orvex/xarray.h>

namespace {

// Exercises the tree, map, ID and bitmap code with small patterns whose results can be worked out
// by hand. The stored values are made-up pointers that are compared but never followed; they are
// distinct, not null, and have their two low bits clear, so they cannot be taken for specially
// marked entries. For example, tag(42) is 0x100000a8. Each case builds its own structure and takes
// it down again.
void* tag(u32 i) { return (void*)(0x10000000ul + ((unsigned long)i << 2)); }

struct item {
    rb_tree_node rb;
    u32 key;
};
// At file scope, so the 200 nodes do not take up kernel stack.
item items[200];

}  // namespace

KTEST(lib_ds, rbtree_order) {
    rb_tree_root root = RB_ROOT;
    for (u32 i = 0; i < 200; ++i) {
        // 37 and 200 share no factor, so the keys are 0 to 199, once each and out of order; i = 6
        // gives 222 % 200 = 22.
        items[i].key = (i * 37) % 200;
        rb_tree_node** link = &root.rb_node;
        rb_tree_node* parent = nullptr;
        while (*link) {
            parent = *link;
            // link ends at the empty child slot, which rb_link_node fills before rb_insert_color
            // rebalances.
            link = items[i].key < rb_entry(parent, item, rb)->key ? &parent->rb_left : &parent->rb_right;
        }
        rb_link_node(&items[i].rb, parent, link);
        rb_insert_color(&items[i].rb, &root);
    }
    u32 expect = 0;
    for (rb_tree_node* n = rb_first(&root); n; n = rb_next(n)) KT_CHECK_EQ(rb_entry(n, item, rb)->key, expect++);
    KT_CHECK_EQ(expect, 200u);
    // Erases in insertion order, 0, 37, 74 and so on, so inner nodes go as well as leaves.
    for (auto& it : items) rb_erase(&it.rb, &root);
    KT_CHECK(RB_EMPTY_ROOT(&root));
}

KTEST(lib_ds, xarray_store_find_erase) {
    radix_tree_init();
    int count = preempt_count();
    DEFINE_XARRAY(xa);
    // A store returns the entry it replaced, so null shows that the index was empty.
    for (u32 i = 0; i < 300; ++i) KT_CHECK(xa_store(&xa, i * 97, tag(i), GFP_KERNEL) == nullptr);
    for (u32 i = 0; i < 300; ++i) KT_CHECK(xa_load(&xa, i * 97) == tag(i));
    KT_CHECK(xa_load(&xa, 98) == nullptr);
    u32 index = 1;
    // The search starts at 1, passes over the gap and moves index to the entry found.
    KT_CHECK(xa_find(&xa, &index, 0xffffffffu, XA_PRESENT) == tag(1));
    KT_CHECK_EQ(index, 97u);
    for (u32 i = 0; i < 300; ++i) KT_CHECK(xa_erase(&xa, i * 97) == tag(i));
    KT_CHECK(xa_empty(&xa));
    // An unchanged count shows that the calls left preemption balanced.
    KT_CHECK_EQ(preempt_count(), count);
}

KTEST(lib_ds, maple_ranges) {
    maple_tree_init();
    maple_tree mt;
    // The flag makes the tree track its gaps, which the allocation below searches.
    mt_init_flags(&mt, MT_FLAGS_ALLOC_RANGE);
    for (u32 i = 0; i < 500; ++i) KT_CHECK_EQ(mtree_store_span(&mt, i * 10, i * 10 + 4, tag(i), GFP_KERNEL), 0);
    KT_CHECK_EQ(mt_validate(&mt), 0);
    // Entry 250 covers 2500 to 2504, so 2503 is inside it and 2506 is in the gap that follows.
    KT_CHECK(mtree_load(&mt, 2503) == tag(250));
    KT_CHECK(mtree_load(&mt, 2506) == nullptr);
    u32 start;
    // Asks for the lowest free span of 5; 0 to 4 is taken, so 5 to 9 is the first fit.
    KT_CHECK_EQ(mtree_alloc_span_low(&mt, &start, tag(9999), 5, 0, 0xffffffffu, GFP_KERNEL), 0);
    KT_CHECK_EQ(start, 5u);
    // Naming the first index removes the whole span. Erasing 20 to 24 joins the gaps around it
    // into 15 to 29.
    for (u32 i = 0; i < 500; i += 2) KT_CHECK(mtree_erase(&mt, i * 10) == tag(i));
    KT_CHECK_EQ(mt_validate(&mt), 0);
    mtree_clear(&mt);
    KT_CHECK(mtree_empty(&mt));
}

KTEST(lib_ds, idr_and_ida) {
    DEFINE_IDR(map);
    // An end of 0 means no upper limit. The lowest free ID is given out, which is why 42 comes
    // back after its removal.
    for (int i = 0; i < 100; ++i) KT_CHECK_EQ(idr_alloc(&map, tag((u32)i), 0, 0, GFP_KERNEL), i);
    KT_CHECK(idr_find(&map, 42) == tag(42));
    KT_CHECK(idr_remove(&map, 42) == tag(42));
    KT_CHECK_EQ(idr_alloc(&map, tag(1), 0, 0, GFP_KERNEL), 42);
    idr_destroy(&map);
    DEFINE_IDA(ida);
    for (int i = 0; i < 40; ++i) KT_CHECK_EQ(ida_alloc(&ida, GFP_KERNEL), i);
    ida_free(&ida, 3);
    KT_CHECK_EQ(ida_alloc(&ida, GFP_KERNEL), 3);
    ida_destroy(&ida);
    KT_CHECK(ida_is_empty(&ida));
}

KTEST(lib_ds, bitmap_ranges) {
    DECLARE_BITMAP(map, 64);
    // 0-15:2/4 sets the first 2 bits of every 4: 0, 1, 4, 5, 8, 9, 12 and 13. With bit 40 that
    // makes 9.
    KT_CHECK_EQ(bitmap_parse_ranges("0-15:2/4,40", map, 64), 0);
    KT_CHECK_EQ(bitmap_weight(map, 64), 9u);
    KT_CHECK_EQ(find_next_bit(map, 64, 16), 40ul);
}
