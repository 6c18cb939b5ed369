// Per-CPU reference counts through their states: per-CPU live, switching,
// atomic, dead and torn down, with the grace period under the test's
// control and a model count of the references held.
#include <orvex/errno.h>
#include <orvex/percpu-refcount.h>
#include <orvex/percpu.h>

#define KERNEL_SHIMS_IMPL
#include "../kernel_shims.h"

// The scheduler's wait queues, built into this program; sleeping lets the
// pending grace period end.
#include "../../../kernel/sched/wait.cpp"
void schedule() { shim::grace_period(); }
int default_wake_function(waitqueue_entry*, unsigned, int, void*) { return 1; }
extern "C" bool task_sigkill_pending(const task_struct*) { return false; }
void* pcpu_alloc_noprof(size_t size, size_t, bool, gfp_t gfp) { return __kmalloc_noprof(size, gfp); }
void free_percpu(void* p) { kfree(p); }

namespace {
int released;
void release(percpu_ref*) { ++released; }
int confirmed;
void confirm(percpu_ref*) { ++confirmed; }
void reset() {
    shim::install_task();
    shim::grace_period();
    released = confirmed = 0;
}
}  // namespace

TEST(percpu_ref, kill_releases_after_grace_period) {
    reset();
    percpu_ref ref;
    CHECK_EQ(percpu_ref_setup(&ref, release, 0, GFP_KERNEL), 0);
    CHECK_EQ(atomic_long_read(&ref.data->count), PERCPU_COUNT_BIAS + 1);
    CHECK(__ref_percpu_counter(&ref) != nullptr);
    CHECK(!percpu_ref_count_is_zero(&ref));
    // Gets and puts in per-CPU mode touch only the per-CPU counter.
    for (int i = 0; i < 5; ++i) percpu_ref_get_one(&ref);
    for (int i = 0; i < 3; ++i) percpu_ref_put_one(&ref);
    CHECK_EQ(*__ref_percpu_counter(&ref), 2ul);
    CHECK_EQ(atomic_long_read(&ref.data->count), PERCPU_COUNT_BIAS + 1);
    percpu_ref_kill_and_confirm(&ref, confirm);
    CHECK(ref.percpu_count_ptr & __PERCPU_REF_ATOMIC_DEAD);
    CHECK_EQ(confirmed, 0);
    shim::grace_period();
    CHECK_EQ(confirmed, 1);
    CHECK_EQ(released, 0);
    CHECK_EQ(atomic_long_read(&ref.data->count), 2ul);
    percpu_ref_put_one(&ref);
    CHECK(!percpu_ref_count_is_zero(&ref));
    percpu_ref_put_one(&ref);
    CHECK_EQ(released, 1);
    CHECK(percpu_ref_count_is_zero(&ref));
    CHECK_EQ(ref.percpu_count_ptr, (unsigned long)__PERCPU_REF_ATOMIC_DEAD);  // counter freed (no re-init)
    percpu_ref_teardown(&ref);
    CHECK(ref.data == nullptr);
    CHECK(percpu_ref_count_is_zero(&ref));
    CHECK_EQ(shim::task_record[0], 0);
}

TEST(percpu_ref, start_dead_revive_and_teardown_count) {
    reset();
    percpu_ref ref;
    CHECK_EQ(percpu_ref_setup(&ref, release, PERCPU_REF_INIT_DEAD, GFP_KERNEL), 0);
    CHECK_EQ(atomic_long_read(&ref.data->count), 0ul);
    CHECK_EQ(ref.percpu_count_ptr & 3, 3ul);
    CHECK(ref.data->allow_reinit);
    CHECK(percpu_ref_count_is_zero(&ref));
    percpu_ref_reinit_zero(&ref);  // back to per-CPU mode with one reference
    CHECK(__ref_percpu_counter(&ref) != nullptr);
    CHECK_EQ(atomic_long_read(&ref.data->count), PERCPU_COUNT_BIAS + 1);
    percpu_ref_get_one(&ref);
    percpu_ref_kill(&ref);
    shim::grace_period();
    CHECK_EQ(atomic_long_read(&ref.data->count), 1ul);
    CHECK(__ref_percpu_counter(&ref) == nullptr);
    CHECK((ref.percpu_count_ptr & ~3ul) != 0);  // kept: re-initialisation is allowed
    percpu_ref_teardown(&ref);
    CHECK_EQ(ref.percpu_count_ptr, (1ul << 2) | 3);
    CHECK(!percpu_ref_count_is_zero(&ref));
    CHECK_EQ(released, 0);
}

TEST(percpu_ref, atomic_mode_and_return_to_percpu) {
    reset();
    percpu_ref ref;
    CHECK_EQ(percpu_ref_setup(&ref, release, PERCPU_REF_INIT_ATOMIC, GFP_KERNEL), 0);
    CHECK_EQ(atomic_long_read(&ref.data->count), 1ul);
    CHECK((ref.percpu_count_ptr & ~3ul) != 0 && __ref_percpu_counter(&ref) == nullptr);
    percpu_ref_get_one(&ref);
    CHECK_EQ(atomic_long_read(&ref.data->count), 2ul);
    percpu_ref_return_to_percpu(&ref);
    CHECK(__ref_percpu_counter(&ref) != nullptr);
    CHECK_EQ(atomic_long_read(&ref.data->count), PERCPU_COUNT_BIAS + 2);
    percpu_ref_put_one(&ref);
    CHECK_EQ(*__ref_percpu_counter(&ref), ~0ul);  // the per-CPU counter may go below zero
    percpu_ref_kill(&ref);
    shim::grace_period();
    CHECK_EQ(released, 1);
    percpu_ref_teardown(&ref);
}

TEST(percpu_ref, warnings) {
    reset();
    percpu_ref ref;
    CHECK_EQ(percpu_ref_setup(&ref, release, 0, GFP_KERNEL), 0);
    percpu_ref_get_one(&ref);
    percpu_ref_kill(&ref);
    shim::grace_period();
    int before = shim::warnings;
    percpu_ref_kill(&ref);  // again: "called more than once", once
    CHECK_EQ(shim::warnings, before + 1);
    CHECK(strstr(shim::last_warning, "called more than once") != nullptr);
    percpu_ref_teardown(&ref);

    // A switch that finds the count at zero or below: the one-time warning
    // and the underflow message.
    reset();
    CHECK_EQ(percpu_ref_setup(&ref, release, 0, GFP_KERNEL), 0);
    percpu_ref_put_one(&ref);  // the initial reference
    percpu_ref_put_one(&ref);  // one too many
    percpu_ref_kill(&ref);
    before = shim::warnings;
    shim::grace_period();
    CHECK_EQ(shim::warnings, before + 1);
    CHECK(strstr(shim::last_printk, "percpu_ref") != nullptr);
    percpu_ref_teardown(&ref);

    // Out of memory: no counter, no shared data.
    shim::fail_after = 1;
    CHECK_EQ(percpu_ref_setup(&ref, release, 0, GFP_KERNEL), -ENOMEM);
    shim::fail_after = -1;
    CHECK_EQ(ref.percpu_count_ptr, 0ul);
}

TEST(percpu_ref, switch_waits_for_the_one_in_progress) {
    reset();
    percpu_ref ref;
    CHECK_EQ(percpu_ref_setup(&ref, release, PERCPU_REF_ALLOW_REINIT, GFP_KERNEL), 0);
    percpu_ref_get_one(&ref);
    percpu_ref_kill_and_confirm(&ref, confirm);
    CHECK(ref.data->confirm_switch != nullptr);
    // Reviving while the kill's switch is pending sleeps until it is done.
    percpu_ref_revive(&ref);
    CHECK_EQ(confirmed, 1);
    CHECK(__ref_percpu_counter(&ref) != nullptr);
    CHECK_EQ(released, 0);
    // The kill drops the reference the revive took; ours remains.
    percpu_ref_kill(&ref);
    shim::grace_period();
    CHECK_EQ(released, 0);
    CHECK_EQ(atomic_long_read(&ref.data->count), 1ul);
    percpu_ref_put_one(&ref);
    CHECK_EQ(released, 1);
    percpu_ref_teardown(&ref);
}
