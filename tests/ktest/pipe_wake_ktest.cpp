// A write wakes the readers' queue only when the ring was empty before it,
// or on every write once the pipe has been polled.
#include <orvex/completion.h>
#include <orvex/delay.h>
#include <orvex/fasync.h>
#include <orvex/fs.h>
#include <orvex/kthread.h>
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

namespace {
// Asynchronous users of one end of a new pipe, with the signal wanted by
// the current task; undone at the end.
struct async_end {
    file* ends[2];
    pipe_info* pipe = nullptr;
    fasync_entry** list = nullptr;
    int end = 0;
    signal_action saved;
    bool ready = false;
    explicit async_end(int which) : end(which) {
        if (pipe_files_create(ends, 0)) return;
        pipe = pipe_from_file(ends[0]);
        list = which == 0 ? &pipe->async_readers : &pipe->async_writers;
        saved = current->sighand->action[SIGPOLL - 1];
        current->sighand->action[SIGPOLL - 1].handler = 0x10000;
        ready = file_setown(ends[which], task_tgid_vnr(current), true) == 0 &&
                fasync_helper(3, ends[which], 1, list) >= 0;
        take_pending_sigpoll();
    }
    ~async_end() {
        if (!pipe) return;
        fasync_helper(3, ends[end], 0, list);
        current->sighand->action[SIGPOLL - 1] = saved;
        take_pending_sigpoll();
        fput(ends[0]);
        fput(ends[1]);
    }
};

struct blocked_writer {
    file* f;
    long written;
    completion done;
};
int blocked_writer_fn(void* data) {
    auto* w = (blocked_writer*)data;
    static char page[8192];
    s64 pos = 0;
    w->written = kernel_write(w->f, page, sizeof(page), &pos);
    complete(&w->done);
    return 0;
}
}  // namespace

// Asynchronous writers hear of every read, whether or not it made room in
// a full ring.
KTEST(pipe_wake, asynchronous_writers_notified_of_every_read) {
    async_end a(1);
    KT_ASSERT(a.ready);
    s64 pos = 0;
    char buf[4];
    KT_CHECK_EQ(kernel_write(a.ends[1], "abc", 3, &pos), 3l);
    KT_CHECK(!take_pending_sigpoll());
    KT_CHECK_EQ(kernel_read(a.ends[0], buf, 1, &pos), 1l);
    KT_CHECK(take_pending_sigpoll());  // the ring was far from full
    KT_CHECK_EQ(kernel_read(a.ends[0], buf, 2, &pos), 2l);
    KT_CHECK(take_pending_sigpoll());
}

// A writer that waits for room first tells the asynchronous readers, also
// when the ring held data before its write.
KTEST(pipe_wake, asynchronous_readers_told_while_a_writer_waits) {
    async_end a(0);
    KT_ASSERT(a.ready);
    static char page[4096];
    s64 pos = 0;
    for (int i = 0; i < 15; i++) KT_ASSERT(kernel_write(a.ends[1], page, sizeof(page), &pos) == 4096);
    take_pending_sigpoll();
    blocked_writer w = {a.ends[1], 0, {}};
    init_completion(&w.done);
    task_struct* t = kthread_run_on_node(blocked_writer_fn, &w, -1, "ktest-pipe-wr");
    KT_ASSERT(!IS_ERR(t));
    msleep(20);
    KT_CHECK_EQ(READ_ONCE(w.done.done_count), 0u);  // waiting for room
    KT_CHECK(take_pending_sigpoll());
    for (int i = 0; i < 4; i++) KT_CHECK_EQ(kernel_read(a.ends[0], page, sizeof(page), &pos), 4096l);
    wait_for_completion(&w.done);
    KT_CHECK_EQ(w.written, 8192l);
}

// A write of more than a page takes its pages before the mutex; the ones
// it did not use become the pipe's spare pages.
KTEST(pipe_wake, long_write_pages_taken_first_kept_as_spares) {
    file* ends[2];
    KT_ASSERT(pipe_files_create(ends, O_NONBLOCK) == 0);
    pipe_info* pipe = pipe_from_file(ends[0]);
    static char data[3 * 4096];
    s64 pos = 0;
    for (int i = 0; i < 15; i++) KT_ASSERT(kernel_write(ends[1], data, 4096, &pos) == 4096);
    KT_CHECK(!pipe->spare_pages[0] && !pipe->spare_pages[1]);
    // One slot left: one of the three pages is used, two are kept.
    KT_CHECK_EQ(kernel_write(ends[1], data, sizeof(data), &pos), 4096l);
    KT_CHECK(pipe->spare_pages[0] && pipe->spare_pages[1]);
    fput(ends[0]);
    fput(ends[1]);
}
