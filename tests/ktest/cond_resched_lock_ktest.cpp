// Dropping a held lock for a wanted reschedule: only when the lock is the
// one preemption level held and a reschedule is pending; the lock is held
// again on return either way.
#include <orvex/ktest.h>
#include <orvex/rwlock.h>
#include <orvex/sched.h>
#include <asm/asm-offsets.h>

namespace {
DEFINE_SPINLOCK(test_spin);
DEFINE_RWLOCK(test_rw);

struct cond_resched_case {
    bool want_resched;
    bool extra_level;  // a second preemption level held around the lock
    int dropped;
};
constexpr cond_resched_case cases[] = {
    {true, false, 1},
    {false, false, 0},
    {true, true, 0},
    {false, true, 0},
};

void prepare(const cond_resched_case& c) {
    if (c.extra_level) preempt_disable();
    if (c.want_resched) set_tsk_thread_flag(current, TIF_NEED_RESCHED);
}
void finish(const cond_resched_case& c) {
    clear_tsk_thread_flag(current, TIF_NEED_RESCHED);
    if (c.extra_level) preempt_enable();
}
}  // namespace

KTEST(cond_resched_lock, spin_lock_dropped_only_when_alone_and_wanted) {
    local_irq_enable();
    for (const auto& c : cases) {
        int count = preempt_count();
        prepare(c);
        spin_lock(&test_spin);
        KT_CHECK_EQ(__cond_resched_lock(&test_spin), c.dropped);
        KT_CHECK(spin_debug_held(&test_spin.rlock));
        spin_unlock(&test_spin);
        finish(c);
        KT_CHECK_EQ(preempt_count(), count);
    }
}

KTEST(cond_resched_lock, rwlock_write_dropped_only_when_alone_and_wanted) {
    local_irq_enable();
    for (const auto& c : cases) {
        int count = preempt_count();
        prepare(c);
        write_lock(&test_rw);
        KT_CHECK_EQ(__cond_resched_rwlock_write(&test_rw), c.dropped);
        KT_CHECK(rwlock_write_held(&test_rw));
        write_unlock(&test_rw);
        finish(c);
        KT_CHECK_EQ(preempt_count(), count);
    }
}

KTEST(cond_resched_lock, readers_share_and_writer_waits_for_none) {
    unsigned long bugs = spin_bug_count;
    read_lock(&test_rw);
    read_lock(&test_rw);
    read_unlock(&test_rw);
    read_unlock(&test_rw);
    write_lock(&test_rw);
    write_unlock(&test_rw);
    KT_CHECK_EQ(spin_bug_count, bugs);
}
