// A write wakes the readers' queue only when the ring was empty before it,
// or on every write once the pipe has been polled.
#include <orvex/fs.h>
#include <orvex/ktest.h>
#include <orvex/pipe_fs.h>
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
