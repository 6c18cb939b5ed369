// RCU, SRCU and RCU-sync with real grace periods: callbacks wait for the
// readers before them, and the library's deferred node frees really free.
#include <orvex/completion.h>
#include <orvex/ktest.h>
#include <orvex/rcupdate.h>
#include <orvex/slab.h>
#include <orvex/srcu.h>
#include <orvex/xarray.h>

#include "sched_test_util.h"

u32 rcu_grace_period_sequence();

namespace {
rcu_head rh;
int cb_runs;
void count_cb(rcu_head*) { cb_runs++; }
void spin_ms(unsigned ms) {
    u64 until = sched_clock() + (u64)ms * 1000000;
    while (sched_clock() < until) barrier();
}
}  // namespace

// A callback queued inside a read-side section does not run while the
// section lasts, ticks or not; it runs after the section ends.
KTEST(rcu, callback_waits_for_the_reader) {
    cb_runs = 0;
    ktest_tick::start();
    rcu_read_lock();
    call_rcu(&rh, count_cb);
    spin_ms(5);
    int during = cb_runs;
    rcu_read_unlock();
    rcu_barrier();
    ktest_tick::stop();
    KT_CHECK_EQ(during, 0);
    KT_CHECK_EQ(cb_runs, 1);
}

// rcu_barrier returns after every callback queued before it, in order.
KTEST(rcu, barrier_runs_earlier_callbacks_in_order) {
    static rcu_head heads[8];
    static int order[8], n;
    n = 0;
    ktest_tick::start();
    for (int i = 0; i < 8; i++)
        call_rcu(&heads[i], [](rcu_head* h) { order[n++] = (int)(h - heads); });
    u32 seq = rcu_grace_period_sequence();
    synchronize_rcu();
    KT_CHECK(rcu_grace_period_sequence() - seq >= 2);
    rcu_barrier();
    ktest_tick::stop();
    KT_ASSERT(n == 8);
    for (int i = 0; i < 8; i++) KT_CHECK_EQ(order[i], i);
}

// Erased XArray nodes go back to their cache after the grace period: the
// next allocations from the cache hand the root node out again.
KTEST(rcu, xarray_nodes_freed_after_grace_period) {
    radix_tree_init();
    DEFINE_XARRAY(xa);
    for (u32 i = 0; i < 64; ++i) xa_store(&xa, i * 3, (void*)(0x1000 + 4 * (unsigned long)i), GFP_KERNEL);
    void* root = (void*)((unsigned long)xa.head - 2);
    for (u32 i = 0; i < 64; ++i) xa_erase(&xa, i * 3);
    KT_CHECK(xa_empty(&xa));
    ktest_tick::start();
    rcu_barrier();
    ktest_tick::stop();
    void* got[16];
    bool found = false;
    for (auto& g : got) {
        g = kmem_cache_alloc(radix_tree_node_cachep, GFP_KERNEL);
        if (g == root) found = true;
    }
    for (auto g : got) kmem_cache_free(radix_tree_node_cachep, g);
    KT_CHECK(found);
}

namespace {
srcu_domain ssp;
completion reader_in, reader_release, reader_out, sync_done;
bool synced;
int srcu_reader(void*) {
    int idx = srcu_read_lock(&ssp);
    complete(&reader_in);
    wait_for_completion(&reader_release);  // sleeps inside the section
    srcu_read_unlock(&ssp, idx);
    complete(&reader_out);
    return 0;
}
int srcu_syncer(void*) {
    synchronize_srcu(&ssp);
    synced = true;
    complete(&sync_done);
    return 0;
}
}  // namespace

// synchronize_srcu waits for a reader that sleeps inside its section.
KTEST(rcu, srcu_waits_for_a_sleeping_reader) {
    init_srcu_struct(&ssp);
    init_completion(&reader_in);
    init_completion(&reader_release);
    init_completion(&reader_out);
    init_completion(&sync_done);
    synced = false;
    ktest_tick::start();
    ktest_thread_start(srcu_reader, nullptr, "srcu-reader");
    wait_for_completion(&reader_in);
    ktest_thread_start(srcu_syncer, nullptr, "srcu-sync");
    spin_ms(3);
    ktest_yield_until([] { return false; }, 10);
    KT_CHECK(!synced);
    complete(&reader_release);
    wait_for_completion(&reader_out);
    wait_for_completion(&sync_done);
    KT_CHECK(synced);
    // A reader that starts after the grace period began does not hold it up.
    int idx = srcu_read_lock(&ssp);
    srcu_read_unlock(&ssp, idx);
    synchronize_srcu(&ssp);
    ktest_tick::stop();
    cleanup_srcu_struct(&ssp);
    KT_CHECK_EQ(ssp.srcu_idx & 1u, 0u);
}

// RCU-sync: a writer moves the record to "passed"; leaving it passes one
// more grace period before the record is idle again.
KTEST(rcu, rcu_sync_phases) {
    static rcu_sync_state rs;
    rcu_sync_setup(&rs);
    ktest_tick::start();
    rcu_sync_begin_update(&rs);
    KT_CHECK_EQ(rs.gp_state, 2);
    KT_CHECK(!rcu_sync_is_idle(&rs));
    rcu_sync_end_update(&rs);
    KT_CHECK_EQ(rs.gp_state, 3);
    rcu_barrier();
    KT_CHECK_EQ(rs.gp_state, 0);
    rcu_sync_teardown(&rs);
    ktest_tick::stop();
}
