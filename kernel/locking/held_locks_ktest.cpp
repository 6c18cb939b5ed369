// The test image's hold record: a task that takes a mutex or rw semaphore
// it holds already is reported with the place of the first hold and of
// the second take; nested distinct locks and retakes after a release are
// not. The second takes below are interruptible with a signal pending, so
// that they give up instead of waiting on the task itself.
#include <orvex/errno.h>
#include <orvex/held_locks.h>
#include <orvex/ktest.h>
#include <orvex/mutex.h>
#include <orvex/rwsem.h>
#include <orvex/sched.h>

#include "../../tests/ktest/log_watch.h"

extern "C" {
__attribute__((noinline)) void held_locks_ktest_first_mutex(mutex* m) { mutex_lock(m); }
__attribute__((noinline)) int held_locks_ktest_again_mutex(mutex* m) { return mutex_lock_interruptible(m); }
__attribute__((noinline)) void held_locks_ktest_first_write(rw_semaphore* s) { down_write(s); }
__attribute__((noinline)) void held_locks_ktest_first_read(rw_semaphore* s) { down_read(s); }
__attribute__((noinline)) int held_locks_ktest_again_read(rw_semaphore* s) { return down_read_interruptible(s); }
}

namespace {
// Takes again with a signal pending: the take gives up with -EINTR.
template <class F> int with_signal_pending(F take) {
    set_tsk_thread_flag(current, TIF_SIGPENDING);
    int r = take();
    clear_tsk_thread_flag(current, TIF_SIGPENDING);
    return r;
}
}  // namespace

KTEST(held_locks, mutex_taken_twice_reports_both_places) {
    DEFINE_MUTEX(m);
    unsigned long before = held_lock_bug_count;
    // Each watch reads the log on its own.
    ktest_log::log_watch head, first, again;
    held_locks_ktest_first_mutex(&m);
    KT_CHECK_EQ(with_signal_pending([&] { return held_locks_ktest_again_mutex(&m); }), -EINTR);
    KT_CHECK_EQ(held_lock_bug_count, before + 1);
    KT_CHECK_EQ(head.count("BUG: sleeping lock taken twice: "), 1);
    KT_CHECK(strstr(head.last(), " takes mutex ") && strstr(head.last(), " it already holds"));
    KT_CHECK_EQ(first.count(" first taken (mutex) at held_locks_ktest_first_mutex+0x"), 1);
    KT_CHECK_EQ(again.count(" taken again at held_locks_ktest_again_mutex+0x"), 1);
    KT_CHECK(__mutex_owner(&m) == current);
    mutex_unlock(&m);
    KT_CHECK(!mutex_is_locked(&m));
}

KTEST(held_locks, rwsem_taken_twice_reports_both_places) {
    DECLARE_RWSEM(s);
    unsigned long before = held_lock_bug_count;
    {
        // Read after write: always waits on the task itself.
        ktest_log::log_watch head, first, again;
        held_locks_ktest_first_write(&s);
        KT_CHECK_EQ(with_signal_pending([&] { return held_locks_ktest_again_read(&s); }), -EINTR);
        KT_CHECK_EQ(head.count(" takes rwsem (read) "), 1);
        KT_CHECK_EQ(first.count(" first taken (rwsem (write)) at held_locks_ktest_first_write+0x"), 1);
        KT_CHECK_EQ(again.count(" taken again at held_locks_ktest_again_read+0x"), 1);
        up_write(&s);
    }
    ktest_log::log_watch first, again;
    // Read after read: granted here, reported all the same.
    held_locks_ktest_first_read(&s);
    KT_CHECK_EQ(held_locks_ktest_again_read(&s), 0);
    KT_CHECK_EQ(first.count(" first taken (rwsem (read)) at held_locks_ktest_first_read+0x"), 1);
    KT_CHECK_EQ(again.count(" taken again at held_locks_ktest_again_read+0x"), 1);
    up_read(&s);
    up_read(&s);
    KT_CHECK(!rwsem_is_locked(&s));
    KT_CHECK_EQ(held_lock_bug_count, before + 2);
}

KTEST(held_locks, distinct_locks_and_retakes_are_quiet) {
    DEFINE_MUTEX(a);
    DEFINE_MUTEX(b);
    DECLARE_RWSEM(s);
    unsigned long before = held_lock_bug_count;
    u8 depth = current->held_sleep_locks.depth;
    mutex_lock(&a);
    mutex_lock(&b);
    down_write(&s);
    KT_CHECK_EQ(current->held_sleep_locks.depth, depth + 3);
    downgrade_write(&s);
    up_read(&s);
    mutex_unlock(&a);
    mutex_unlock(&b);
    KT_CHECK_EQ(current->held_sleep_locks.depth, depth);
    for (int i = 0; i < 3; i++) {
        mutex_lock(&a);
        mutex_unlock(&a);
        down_read(&s);
        up_read(&s);
        down_write(&s);
        up_write(&s);
    }
    // A failed try takes nothing and reports nothing.
    KT_ASSERT(mutex_trylock(&a));
    KT_CHECK(!mutex_trylock(&a));
    mutex_unlock(&a);
    KT_CHECK_EQ(current->held_sleep_locks.depth, depth);
    KT_CHECK_EQ(held_lock_bug_count, before);
}
