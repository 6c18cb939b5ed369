// Klists: removal under an iterator, waiting for removal, begin_at.
#include <orvex/klist.h>

#define KERNEL_SHIMS_IMPL
#include "../kernel_shims.h"

namespace {
// Last value given to set_current_state(). The waiting test expects it back at 0 once
// klist_remove_wait() has returned.
long state;
int wakeups, schedules;
klist_iter* pending_iter;  // what "another task" does while we sleep
}  // namespace
void set_current_state(long s) { state = s; }
int wake_up_process(task_struct*) {
    ++wakeups;
    return 1;
}
// Advances the parked iterator at most once, since the pointer is cleared. That step drops the
// iterator's hold on its node, which is what ends the wait in klist_remove_wait().
void schedule() {
    ++schedules;
    if (pending_iter) {
        klist_iter_advance(pending_iter);
        pending_iter = nullptr;
    }
}

namespace {
struct item {
    klist_node node;
    int value;
    int puts;
};
// Counts the final release of a node and frees nothing, because the items live on the test's
// stack.
void put_item(klist_node* n) { container_of(n, item, node)->puts++; }
}  // namespace

TEST(klist, remove_under_iterator) {
    shim::install_task();
    klist k;
    klist_setup(&k, nullptr, put_item);
    item a = {{}, 1, 0}, b = {{}, 2, 0}, c = {{}, 3, 0};
    klist_append(&a.node, &k);
    klist_append(&b.node, &k);
    klist_append(&c.node, &k);
    klist_iter it;
    klist_iter_begin(&k, &it);
    CHECK(klist_iter_advance(&it) == &a.node);
    CHECK(klist_iter_advance(&it) == &b.node);
    klist_remove_node(&b.node);  // dead but still linked
    CHECK(klist_node_in_list(&b.node));
    CHECK_EQ(b.puts, 0);
    CHECK(klist_iter_advance(&it) == &c.node);  // releases b on the way
    CHECK_EQ(b.puts, 1);
    CHECK(!klist_node_in_list(&b.node));
    CHECK(klist_iter_advance(&it) == nullptr);
    klist_iter_end(&it);
    // An iterator never returns a dead node.
    klist_remove_node(&a.node);
    klist_iter_begin(&k, &it);
    CHECK(klist_iter_advance(&it) == &c.node);
    CHECK(klist_iter_back(&it) == nullptr);
    klist_iter_end(&it);
    // Each lock taken along the way must have been given back, so both counts end where they
    // began.
    CHECK_EQ(shim::preempt_count(), 0);
    CHECK_EQ(shim::irq_disabled, 0);
}

TEST(klist, remove_wait_returns_after_iterator_moves) {
    shim::install_task();
    klist k;
    klist_setup(&k, nullptr, put_item);
    item a = {{}, 1, 0}, b = {{}, 2, 0};
    klist_append(&a.node, &k);
    klist_append(&b.node, &k);
    klist_iter it;
    klist_iter_begin(&k, &it);
    CHECK(klist_iter_advance(&it) == &a.node);
    pending_iter = &it;
    schedules = 0;
    klist_remove_wait(&a.node);
    CHECK_EQ(schedules, 1);  // slept until the iterator let go
    CHECK(!klist_node_in_list(&a.node));
    CHECK_EQ(state, 0);
    // The step made inside schedule() moved the iterator from a to b, so b is now held and must be
    // let go by klist_iter_end() before it can be removed without a sleep.
    CHECK(it.i_cur == &b.node);
    klist_iter_end(&it);
    schedules = 0;
    klist_remove_wait(&b.node);  // nobody holds it: no sleep
    CHECK_EQ(schedules, 0);
    CHECK(list_empty(&k.k_list));
}

TEST(klist, begin_at_dying_node) {
    shim::install_task();
    klist k;
    klist_setup(&k, nullptr, nullptr);
    item a = {{}, 1, 0};
    klist_append(&a.node, &k);
    // Forces the state of a node whose last reference is gone while it is still linked. The count
    // must go back to 1 before the node is used again.
    a.node.n_ref = 0;
    klist_iter it;
    klist_iter_begin_at(&k, &it, &a.node);
    CHECK(it.i_cur == nullptr);
    a.node.n_ref = 1;
    klist_iter_begin_at(&k, &it, &a.node);
    CHECK(it.i_cur == &a.node);
    // One reference belongs to the list and one to the iterator.
    CHECK_EQ(a.node.n_ref, 2);
    klist_iter_end(&it);
    klist_remove_node(&a.node);
    CHECK(list_empty(&k.k_list));
}
