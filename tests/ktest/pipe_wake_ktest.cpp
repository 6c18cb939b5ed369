// A write wakes the readers' queue only when the ring was empty before it,
// or on every write once the pipe has been polled.
#include <orvex/fasync.h>
#include <orvex/fs.h>
#include <orvex/ktest.h>
#include <orvex/pid.h>
#include <orvex/pipe_fs.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/wait.h>

namespace {
int reader_wakes;
int count_wake(waitqueue_entry*, unsigned, int, void*) {
    reader_wakes++;
    return 0;
}
}  // namespace

KTEST(pipe_wake, readers_woken_for_an_empty_ring_or_a_polled_pipe) {
    file* ends[2];
    KT_ASSERT(pipe_files_create(ends, 0) == 0);
    pipe_info* pipe = pipe_from_file(ends[0]);
    waitqueue_entry watcher;
    init_waitqueue_func_entry(&watcher, count_wake);
    add_wait_queue(&pipe->rd_wait, &watcher);
    reader_wakes = 0;
    s64 pos = 0;
    KT_CHECK_EQ(kernel_write(ends[1], "a", 1, &pos), 1l);
    KT_CHECK_EQ(reader_wakes, 1);  // the ring was empty
    KT_CHECK_EQ(kernel_write(ends[1], "b", 1, &pos), 1l);
    KT_CHECK_EQ(reader_wakes, 1);  // data was already there
    pipe->was_polled = true;
    KT_CHECK_EQ(kernel_write(ends[1], "c", 1, &pos), 1l);
    KT_CHECK_EQ(reader_wakes, 2);  // a poller sees every write
    remove_wait_queue(&pipe->rd_wait, &watcher);
    fput(ends[0]);
    fput(ends[1]);
}

namespace {
bool take_pending_sigpoll() {
    bool was = sigismember(&current->signal->shared_pending.signal, SIGPOLL);
    signal_set m = sigmask_of(SIGPOLL);
    unsigned long irq;
    task_sighand_lock(current, &irq);
    signal_flush_mask(current, &m, &current->signal->shared_pending);
    recalc_sigpending();
    task_sighand_unlock(current, &irq);
    return was;
}
}  // namespace

// Asynchronous readers hear of every write, whether or not the ring held
// data before it.
KTEST(pipe_wake, asynchronous_readers_notified_of_every_write) {
    file* ends[2];
    KT_ASSERT(pipe_files_create(ends, 0) == 0);
    pipe_info* pipe = pipe_from_file(ends[0]);
    signal_action saved = current->sighand->action[SIGPOLL - 1];
    current->sighand->action[SIGPOLL - 1].handler = 0x10000;  // the signal is wanted
    KT_ASSERT(file_setown(ends[0], task_tgid_vnr(current), true) == 0);
    KT_ASSERT(fasync_helper(3, ends[0], 1, &pipe->async_readers) >= 0);
    take_pending_sigpoll();
    s64 pos = 0;
    KT_CHECK_EQ(kernel_write(ends[1], "a", 1, &pos), 1l);
    KT_CHECK(take_pending_sigpoll());  // into an empty ring
    KT_CHECK_EQ(kernel_write(ends[1], "b", 1, &pos), 1l);
    KT_CHECK(take_pending_sigpoll());  // behind data already there
    fasync_helper(3, ends[0], 0, &pipe->async_readers);
    current->sighand->action[SIGPOLL - 1] = saved;
    fput(ends[0]);
    fput(ends[1]);
}
