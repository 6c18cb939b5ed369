// Lock-less lists, the lightweight queue, run-once sites, generic radix
// arrays, LFSR113 and the crash flags.
#include <orvex/genradix.h>
#include <orvex/lfsr.h>
#include <orvex/llist.h>
#include <orvex/once.h>
#include <orvex/workqueue.h>

#define KERNEL_SHIMS_IMPL
#include "../kernel_shims.h"

// Core-kernel services the helpers call.
struct static_key {
    int enabled;
};
workqueue_struct* system_wq;
namespace {
work_item* queued;
int module_refs, verbose_calls, unblanks, log_wakeups, schedules;
}  // namespace
void static_key_switch_off(static_key* key) { key->enabled = 0; }
int static_key_enable_count(static_key* key) { return key->enabled; }
// Counts up here and down in module_put, so a balanced pair returns to zero.
void __module_get(module*) { ++module_refs; }
void module_put(module*) { --module_refs; }
bool queue_work_on(int, workqueue_struct*, work_item* work) {
    // Remembers the work without running it. The test can then look at the state while work is
    // pending and run it by hand.
    queued = work;
    return true;
}
void console_make_verbose() { ++verbose_calls; }
void console_unblank_all() { ++unblanks; }
void log_wake_up_readers() { ++log_wakeups; }
extern "C" void schedule() { ++schedules; }

namespace {
struct item {
    lwq_node q;
    int value;
};
// Goes from the list node inside the embedded queue node back to the item around it.
int value_of(llist_node* n) { return container_of(n, item, q.node)->value; }
}  // namespace

TEST(llist, reverse_pop_and_del_first_this) {
    shim::install_task();
    LLIST_HEAD(head);
    llist_node a, b, c;
    // Adding returns true when the list was empty before, which tells a producer that it is the
    // first.
    CHECK(llist_add(&a, &head));
    CHECK(!llist_add(&b, &head));
    llist_add(&c, &head);  // c, b, a
    // Removes the node only if it is at the front. With c in front, asking for b changes nothing.
    CHECK(!llist_del_first_this(&head, &b));
    CHECK(llist_del_first_this(&head, &c));
    CHECK(llist_pop_first(&head) == &b);
    llist_add(&b, &head);
    llist_add(&c, &head);
    // b and c went back on top of a, so the list was c, b, a; reversing it restores the order of
    // adding.
    llist_node* all = llist_reverse_order(llist_del_all(&head));
    CHECK(all == &a && a.next == &b && b.next == &c && !c.next);
    CHECK(llist_pop_first(&head) == nullptr);
}

TEST(lwq, arrival_order) {
    shim::install_task();
    lwq q;
    lwq_init(&q);
    item a{{}, 1}, b{{}, 2}, c{{}, 3};
    CHECK(lwq_enqueue(&a.q, &q));
    lwq_enqueue(&b.q, &q);
    lwq_enqueue(&c.q, &q);  // new list holds C, B, A
    // The first dequeue finds nothing ready, so it takes the whole new list and reverses it. That
    // is how the oldest item comes out first.
    CHECK_EQ(value_of(__lwq_dequeue(&q)), 1);
    CHECK_EQ(value_of(__lwq_dequeue(&q)), 2);
    CHECK_EQ(value_of(__lwq_dequeue(&q)), 3);
    CHECK(__lwq_dequeue(&q) == nullptr);
    CHECK_EQ(shim::preempt_count(), 0);
}

TEST(lwq, dequeue_all_appends_new_after_ready) {
    shim::install_task();
    lwq q;
    lwq_init(&q);
    item x{{}, 10}, y{{}, 11}, z{{}, 12}, a{{}, 1}, b{{}, 2}, c{{}, 3};
    lwq_enqueue(&x.q, &q);
    lwq_enqueue(&y.q, &q);
    lwq_enqueue(&z.q, &q);
    CHECK_EQ(value_of(__lwq_dequeue(&q)), 10);  // ready chain is now Y, Z
    lwq_enqueue(&a.q, &q);
    lwq_enqueue(&b.q, &q);
    lwq_enqueue(&c.q, &q);
    int expect[] = {11, 12, 1, 2, 3}, i = 0;
    // What was already ready comes first, then the newer items in arrival order: 11, 12, then 1,
    // 2, 3.
    for (llist_node* n = lwq_dequeue_all(&q); n; n = n->next) CHECK_EQ(value_of(n), expect[i++]);
    CHECK_EQ(i, 5);
    CHECK(lwq_empty(&q));
}

TEST(once, atomic_site_runs_once) {
    shim::install_task();
    static bool done;
    static static_key key = {1};
    int runs = 0;
    for (int pass = 0; pass < 3; ++pass) {
        // Carries the saved interrupt state from once_begin to once_finish; the two are paired
        // whenever begin returns true.
        unsigned long flags;
        if (once_begin(&done, &flags)) {
            ++runs;
            once_finish(&done, &key, &flags, nullptr);
        }
    }
    CHECK_EQ(runs, 1);
    CHECK_EQ(shim::preempt_count(), 0);
    CHECK_EQ(shim::irq_disabled, 0);
    CHECK(queued != nullptr);
    // The reference is held while the work is pending and dropped when the work runs.
    CHECK_EQ(module_refs, 1);
    queued->func(queued);  // the deferred work switches the key off
    CHECK_EQ(key.enabled, 0);
    CHECK_EQ(module_refs, 0);
    // The work item was heap memory and is freed by its own function, so queued must not be used
    // after this point.
    CHECK_EQ(shim::live_objects, 0);
    static bool done2;
    static static_key key2 = {1};
    CHECK(once_sleepable_begin(&done2));
    once_sleepable_finish(&done2, &key2, nullptr);
    CHECK(!once_sleepable_begin(&done2));
    // The sleepable form switches the key off at once, with no deferred work to run.
    CHECK_EQ(key2.enabled, 0);
}

TEST(genradix, depth_growth_and_lookup) {
    shim::install_task();
    radix_array_root root = RADIX_ARRAY_INIT;
    CHECK(radix_array_ptr(&root, 0) == nullptr);
    u8* p0 = (u8*)radix_array_ptr_alloc(&root, 5, nullptr, GFP_KERNEL);
    CHECK(p0 != nullptr);
    *p0 = 0x5a;
    // The low three bits of the root word hold the tree depth and the rest is the node pointer,
    // hence the masks with 7 here.
    CHECK_EQ(root.word & 7, 0ul);
    // A leaf is 512 bytes, so offset 511 lies 511 - 5 = 506 bytes after p0 in the same leaf.
    CHECK(radix_array_ptr(&root, 511) == p0 + 506);
    CHECK(radix_array_ptr(&root, 512) == nullptr);  // depth 0 covers 0-511
    u8* p1 = (u8*)radix_array_ptr_alloc(&root, 512, nullptr, GFP_KERNEL);
    CHECK(p1 != nullptr);
    // Offset 512 is the first one outside the leaf, so the tree grows by one level on top.
    // Pointers handed out earlier stay valid.
    CHECK_EQ(root.word & 7, 1ul);
    radix_array_node* top = (radix_array_node*)(root.word & ~7ul);
    CHECK(top->children[0] == (radix_array_node*)(p0 - 5));  // the old leaf is child 0
    CHECK_EQ(*(u8*)radix_array_ptr(&root, 5), 0x5a);
    // Two levels reach 2^(9 + 14) = 8388608, which is too small for 40000000, so the depth goes to
    // 3.
    u8* far = (u8*)radix_array_ptr_alloc(&root, 40000000, nullptr, GFP_KERNEL);
    CHECK(far && radix_array_ptr(&root, 40000000) == far);
    CHECK_EQ(root.word & 7, 3ul);  // 2^(9 + 7 * 3) covers it
    // This offset is within reach of the tree but in the next leaf, which was not allocated.
    CHECK(radix_array_ptr(&root, 40000512) == nullptr);
    // A spare node is used first, and freed when left over.
    radix_array_node* spare = (radix_array_node*)kzalloc(sizeof(radix_array_node), GFP_KERNEL);
    // Offset 7 is in the existing first leaf, so the spare is not needed. The object count at the
    // end shows that it was freed.
    CHECK(radix_array_ptr_alloc(&root, 7, &spare, GFP_KERNEL) != nullptr);
    CHECK(spare == nullptr);
    shim::fail_after = 0;
    // Still below 2^30, so the tree need not grow, but the missing nodes cannot be allocated.
    CHECK(radix_array_ptr_alloc(&root, 80000000, nullptr, GFP_KERNEL) == nullptr);
    shim::fail_after = -1;
    radix_array_free(&root);
    CHECK_EQ(root.word, 0ul);
    CHECK_EQ(shim::live_objects, 0);
}

TEST(lfsr, sequence_and_seeding) {
    shim::install_task();
    rand_lfsr_state st = {2, 8, 16, 128};
    CHECK_EQ(rand_lfsr_next(&st), 0x180820u);
    CHECK_EQ(rand_lfsr_next(&st), 0x419c8u);
    CHECK_EQ(rand_lfsr_next(&st), 0x42200624u);
    rand_lfsr_state st2 = {0x12345678, 0x9abcdef0, 0x0fedcba9, 0x87654321};
    CHECK_EQ(rand_lfsr_next(&st2), 0x6d999391u);
    // A component whose state is zero would stay zero for good, so seeding has to avoid that.
    shim::random_fill = 0;  // all-zero randomness still seeds every component
    rand_lfsr_seed(&st);
    CHECK(st.s1 && st.s2 && st.s3 && st.s4);
}

TEST(crash_flags, lock_debug_and_oops) {
    shim::install_task();
    CHECK_EQ(lock_debug_switch_off(), 1);
    // Just the call that really switches debugging off returns 1 and makes the console verbose.
    CHECK_EQ(verbose_calls, 1);
    CHECK_EQ(lock_debug_switch_off(), 0);
    oops_progress_mark(1);
    oops_progress_mark(1);
    // Marks nest. After 1, 1, 0 one is still open, so log readers are not woken until the second
    // 0.
    oops_progress_mark(0);
    CHECK_EQ(log_wakeups, 0);
    oops_progress_mark(0);
    CHECK_EQ(log_wakeups, 1);
    CHECK_EQ(unblanks, 2);
    CHECK_EQ(oops_in_progress, 0);
}
