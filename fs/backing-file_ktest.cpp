// Backing files: opening them, passing reads and writes on with the
// stacking file system's credentials, asynchronous requests completed at
// once or later, splice reads and the refusals.
#include <orvex/backing-file.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/init_fs.h>
#include <orvex/ktest.h>
#include <orvex/mm_area.h>
#include <orvex/pipe_fs.h>
#include <orvex/sched.h>
#include <orvex/string.h>
#include <orvex/uio.h>
#include <orvex/workqueue.h>

namespace {
// A lower file that records what it ran with, and queues asynchronous
// requests when asked to.
const cred* lower_cred;
int lower_calls;
bool lower_queues;
io_cb* lower_queued;
long lower_rw(io_cb* cb, iov_iter* it) {
    lower_calls++;
    lower_cred = current_cred();
    if (cb->ki_complete && lower_queues) {
        lower_queued = cb;
        return -EIOCBQUEUED;
    }
    size_t n = iov_iter_count(it);
    iov_iter_advance(it, n);
    cb->ki_pos += (s64)n;
    return (long)n;
}
const file_ops lower_fops = {.seek = generic_file_llseek, .read_iter = lower_rw, .write_iter = lower_rw};

int accessed, end_writes, completions;
long end_write_res, completion_res;
void on_accessed(file*) { accessed++; }
void on_end_write(io_cb*, long res) { end_writes++, end_write_res = res; }
void on_complete(io_cb*, long res) { completions++, completion_res = res; }

void reset() { lower_calls = accessed = end_writes = completions = 0, lower_cred = nullptr, lower_queued = nullptr; }
}  // namespace

KTEST(backing_file, opening_and_passing_io_on) {
    init_mkdir("/kt_backing", 0755);  // may exist from an earlier run
    KT_ASSERT(initfs_mount("none", "/kt_backing", "ramfs", 0, nullptr) == 0);
    file* lower = filp_open("/kt_backing/real", O_CREAT | O_RDWR, 0644);
    KT_ASSERT(!IS_ERR(lower));
    s64 pos = 0;
    KT_CHECK_EQ(kernel_write(lower, "backing data", 12, &pos), 12l);
    fput(lower);
    // The user's file lives on another file system than the lower one.
    file* upper = filp_open("/kt_backing_upper", O_CREAT | O_RDWR, 0644);
    KT_ASSERT(!IS_ERR(upper));
    path real, shown, dir;
    KT_ASSERT(kern_path("/kt_backing/real", 0, &real) == 0);
    KT_ASSERT(kern_path("/kt_backing", 0, &shown) == 0);
    KT_ASSERT(kern_path("/", 0, &dir) == 0);
    cred* c = prepare_creds();
    KT_ASSERT(c);
    backing_io_ctx ctx = {c, on_accessed, on_end_write};

    // Opened on the real path, showing the user's.
    file* bf = backing_file_open(&shown, O_RDWR, &real, c);
    KT_ASSERT(!IS_ERR(bf));
    KT_CHECK(bf->mode & FM_BACKING);
    KT_CHECK(bf->path.dentry == real.dentry);
    KT_CHECK(backing_file_shown_path(bf)->dentry == shown.dentry);
    file* tmp = backing_tmpfile_open(&shown, O_RDWR, &dir, S_IFREG | 0600, c);
    KT_ASSERT(!IS_ERR(tmp));
    KT_CHECK(S_ISREG(tmp->inode->i_mode) && (tmp->mode & FM_BACKING));
    fput(tmp);

    // A splice read through the backing file fills the pipe from the real one.
    file* pf[2];
    KT_ASSERT(pipe_files_create(pf, 0) == 0);
    io_cb ucb;
    io_cb_init_sync(&ucb, upper);
    ucb.ki_pos = 8;
    reset();
    pipe_lock(pipe_from_file(pf[0]));
    KT_CHECK_EQ(backing_file_splice_read(bf, &ucb, pipe_from_file(pf[0]), 100, 0, &ctx), 4l);
    pipe_unlock(pipe_from_file(pf[0]));
    KT_CHECK_EQ(ucb.ki_pos, 12ll);
    KT_CHECK_EQ(accessed, 1);
    char buf[16] = {};
    s64 rpos = 0;
    KT_CHECK_EQ(kernel_read(pf[0], buf, sizeof(buf), &rpos), 4l);
    KT_CHECK(!memcmp(buf, "data", 4));
    fput(pf[0]);
    fput(pf[1]);
    fput(bf);

    // A lower file with its own operations, for what the requests ran with.
    bf = backing_file_alloc_empty(O_RDWR, c);
    KT_ASSERT(!IS_ERR(bf));
    path_get(&real);
    file_set_path_and_ops(bf, &real, &lower_fops);
    char data[8] = "abcdefg";
    kvec kv = {data, 7};
    iov_iter it;
    const cred* mine = current_cred();

    reset();
    iov_iter_kvec(&it, ITER_DEST, &kv, 1, 7);
    io_cb_init_sync(&ucb, upper);
    KT_CHECK_EQ(backing_file_read_iter(bf, &it, &ucb, 0, &ctx), 7l);
    KT_CHECK(lower_cred == c && current_cred() == mine);
    KT_CHECK_EQ(ucb.ki_pos, 7ll);
    KT_CHECK_EQ(accessed, 1);

    reset();
    iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, 0);  // nothing to move: nothing called
    KT_CHECK_EQ(backing_file_write_iter(bf, &it, &ucb, 0, &ctx), 0l);
    KT_CHECK(lower_calls == 0 && end_writes == 0 && accessed == 0);
    iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, 7);
    ucb.ki_flags |= IOF_DIRECT;  // no direct I/O below: refused before switching
    KT_CHECK_EQ(backing_file_write_iter(bf, &it, &ucb, 0, &ctx), (long)-EINVAL);
    KT_CHECK(lower_cred == nullptr);
    ucb.ki_flags &= ~IOF_DIRECT;
    KT_CHECK_EQ(backing_file_read_iter(upper, &it, &ucb, 0, &ctx), (long)-EIO);  // not a backing file

    // An asynchronous write the lower file completes at once is cleaned up
    // in the call; the caller's completion is not called.
    reset();
    ucb.ki_complete = on_complete;
    ucb.ki_pos = 100;
    KT_CHECK_EQ(backing_file_write_iter(bf, &it, &ucb, 0, &ctx), 7l);
    KT_CHECK(end_writes == 1 && end_write_res == 7 && completions == 0);
    KT_CHECK_EQ(ucb.ki_pos, 107ll);

    // Queued: the completion runs later, on the super block's queue.
    reset();
    lower_queues = true;
    iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, 7);
    KT_CHECK_EQ(backing_file_write_iter(bf, &it, &ucb, 0, &ctx), (long)-EIOCBQUEUED);
    KT_ASSERT(lower_queued);
    KT_CHECK(completions == 0 && end_writes == 0);
    lower_queued->ki_pos += 5;
    lower_queued->ki_complete(lower_queued, 5);
    __flush_workqueue((workqueue_struct*)upper->inode->i_sb->s_dio_done_wq);
    KT_CHECK(completions == 1 && completion_res == 5 && end_writes == 1);
    KT_CHECK_EQ(ucb.ki_pos, 112ll);
    // A queued read completes directly and leaves the clone's position.
    reset();
    iov_iter_kvec(&it, ITER_DEST, &kv, 1, 7);
    KT_CHECK_EQ(backing_file_read_iter(bf, &it, &ucb, 0, &ctx), (long)-EIOCBQUEUED);
    KT_ASSERT(lower_queued);
    lower_queued->ki_pos = 3;
    lower_queued->ki_complete(lower_queued, 3);
    KT_CHECK(completions == 1 && completion_res == 3 && end_writes == 0);
    KT_CHECK_EQ(ucb.ki_pos, 3ll);
    lower_queues = false;

    vm_area_struct area = {};
    area.vm_file = get_file(upper);
    KT_CHECK_EQ(backing_file_mmap(bf, &area, &ctx), -ENODEV);  // the lower file cannot be mapped
    fput(area.vm_file);

    fput(bf);
    cred_put(c);
    path_put(&real);
    path_put(&shown);
    path_put(&dir);
    fput(upper);
    init_unlink("/kt_backing_upper");
    KT_CHECK_EQ(initfs_umount("/kt_backing", 0x2), 0);
}
