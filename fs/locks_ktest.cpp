// Advisory locks: byte-range splitting, merging and conflicts between
// owners, deadlock detection with a waiting thread, the fcntl records and
// their errors, close and final-release cleanup, flock, and the listing.
#include <asm/ptrace.h>
#include <orvex/completion.h>
#include <orvex/errno.h>
#include <orvex/filelock.h>
#include <orvex/fs.h>
#include <orvex/ktest.h>
#include <orvex/pid.h>
#include <orvex/pid_namespace.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/seq_file.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

#include "../tests/ktest/sched_test_util.h"
#include "../tests/ktest/user_program.h"

extern "C" {
long sys_fcntl_entry(register_frame*);
long sys_fcntl64_entry(register_frame*);
long sys_flock_entry(register_frame*);
}

using ktest_user::call;

namespace {
void* const kOwnerA = (void*)0x1000;
void* const kOwnerB = (void*)0x2000;

file* open_rw(const char* name, unsigned flags = O_RDWR) {
    file* f = filp_open(name, O_CREAT | flags, 0644);
    return IS_ERR(f) ? nullptr : f;
}

void make_lock(file_lock* fl, file* f, void* owner, int type, s64 start, s64 end, u32 extra = 0) {
    locks_init_lock(fl);
    fl->c.file = f;
    fl->c.owner = owner;
    fl->c.pid = task_tgid_nr_ns(current, &init_pid_ns);
    fl->c.flags = FL_POSIX | extra;
    fl->c.type = (u8)type;
    fl->start = start;
    fl->end = end;
}

int set(file* f, void* owner, int type, s64 start, s64 end) {
    file_lock fl;
    make_lock(&fl, f, owner, type, start, end);
    return vfs_lock_file(f, F_SETLK, &fl, nullptr);
}

// The POSIX locks on f's inode as "type:start-end" words.
const char* posix_layout(file* f) {
    static char buf[256];
    buf[0] = 0;
    file_lock_ctx* ctx = (file_lock_ctx*)f->inode->i_lock_ctx;
    if (!ctx) return buf;
    file_lock* fl;
    list_for_each_entry(fl, &ctx->posix_list, c.list_link) {
        size_t n = strlen(buf);
        snprintf(buf + n, sizeof(buf) - n, "%s%c:%lld-%lld", n ? " " : "", fl->c.type == F_WRLCK ? 'W' : 'R',
                 (long long)fl->start, (long long)fl->end);
    }
    return buf;
}
}  // namespace

KTEST(locks, byte_ranges_split_merge_and_conflict) {
    file* f = open_rw("/locks_ranges");
    KT_ASSERT(f);
    KT_CHECK_EQ(set(f, kOwnerA, F_WRLCK, 0, 99), 0);
    KT_CHECK_EQ(set(f, kOwnerA, F_RDLCK, 50, 59), 0);
    KT_CHECK_STREQ(posix_layout(f), "W:0-49 R:50-59 W:60-99");
    // The split keeps start order, so a later request finds every lock it touches.
    KT_CHECK_EQ(set(f, kOwnerA, F_RDLCK, 10, 20), 0);
    KT_CHECK_STREQ(posix_layout(f), "W:0-9 R:10-20 W:21-49 R:50-59 W:60-99");
    KT_CHECK_EQ(set(f, kOwnerA, F_UNLCK, 0, OFFSET_MAX), 0);
    KT_CHECK_STREQ(posix_layout(f), "");

    KT_CHECK_EQ(set(f, kOwnerA, F_WRLCK, 0, 99), 0);
    KT_CHECK_EQ(set(f, kOwnerA, F_UNLCK, 10, 19), 0);
    KT_CHECK_STREQ(posix_layout(f), "W:0-9 W:20-99");
    KT_CHECK_EQ(set(f, kOwnerA, F_UNLCK, 0, OFFSET_MAX), 0);

    KT_CHECK_EQ(set(f, kOwnerA, F_RDLCK, 0, 9), 0);
    KT_CHECK_EQ(set(f, kOwnerA, F_RDLCK, 10, 19), 0);
    KT_CHECK_STREQ(posix_layout(f), "R:0-19");
    // Another owner: reads share, a write conflicts and is reported.
    KT_CHECK_EQ(set(f, kOwnerB, F_RDLCK, 5, 5), 0);
    file_lock q, conflict;
    make_lock(&q, f, kOwnerB, F_WRLCK, 15, 30);
    locks_init_lock(&conflict);
    KT_CHECK_EQ(vfs_lock_file(f, F_SETLK, &q, &conflict), -EAGAIN);
    KT_CHECK_EQ(conflict.start, 0);
    KT_CHECK_EQ(conflict.end, 19);
    KT_CHECK(conflict.c.owner == kOwnerA);
    make_lock(&q, f, kOwnerB, F_WRLCK, 20, 30);
    posix_test_lock(f, &q);
    KT_CHECK_EQ(q.c.type, F_UNLCK);
    // An unlock of nothing with "must exist" fails.
    make_lock(&q, f, kOwnerB, F_UNLCK, 100, 200, FL_EXISTS);
    KT_CHECK_EQ(vfs_lock_file(f, F_SETLK, &q, nullptr), -ENOENT);
    fput(f);  // the final release drops nothing of these owners
    f = open_rw("/locks_ranges");
    set(f, kOwnerA, F_UNLCK, 0, OFFSET_MAX);
    set(f, kOwnerB, F_UNLCK, 0, OFFSET_MAX);
    KT_CHECK_STREQ(posix_layout(f), "");
    fput(f);
}

namespace {
file* dl_file;
int dl_result;
completion dl_done;
int deadlock_waiter(void*) {
    file_lock fl;
    make_lock(&fl, dl_file, kOwnerA, F_WRLCK, 1, 1, FL_SLEEP);
    int err;
    while ((err = vfs_lock_file(dl_file, F_SETLKW, &fl, nullptr)) == FILE_LOCK_DEFERRED)
        if (wait_event_interruptible(fl.c.wait, !fl.c.waits_on)) break;
    locks_delete_block(&fl);
    dl_result = err;
    complete(&dl_done);
    return 0;
}
bool waiter_queued() {
    file_lock_ctx* ctx = (file_lock_ctx*)dl_file->inode->i_lock_ctx;
    file_lock* fl;
    list_for_each_entry(fl, &ctx->posix_list, c.list_link) if (!list_empty(&fl->c.waiters)) return true;
    return false;
}
}  // namespace

// A holds 0, waits for B's 1; B asking for 0 would wait for A: refused.
// B's unlock then lets A through.  The listing shows the waiter under B's lock.
KTEST(locks, deadlock_refused_and_waiter_woken) {
    dl_file = open_rw("/locks_deadlock");
    KT_ASSERT(dl_file);
    init_completion(&dl_done);
    KT_CHECK_EQ(set(dl_file, kOwnerA, F_WRLCK, 0, 0), 0);
    KT_CHECK_EQ(set(dl_file, kOwnerB, F_WRLCK, 1, 1), 0);
    ktest_thread_start(deadlock_waiter, nullptr, "lock-waiter");
    KT_ASSERT(ktest_yield_until(waiter_queued, 50));
    file_lock fl;
    make_lock(&fl, dl_file, kOwnerB, F_WRLCK, 0, 0, FL_SLEEP);
    KT_CHECK_EQ(vfs_lock_file(dl_file, F_SETLKW, &fl, nullptr), -EDEADLK);
    locks_delete_block(&fl);

    static char buf[512];
    seq_file m{};
    m.sf_buf = buf;
    m.sf_size = sizeof(buf);
    fd_locks_show(&m, dl_file, kOwnerB);
    buf[m.sf_count] = 0;
    char want[96];
    snprintf(want, sizeof(want), "lock:\t1: POSIX  ADVISORY  WRITE %d %02x:%02x:%llu 1 1\n",
             task_tgid_nr_ns(current, &init_pid_ns), dl_file->inode->i_sb->s_dev >> 20,
             dl_file->inode->i_sb->s_dev & 0xfffff, (unsigned long long)dl_file->inode->i_number);
    KT_CHECK_STREQ(buf, want);

    KT_CHECK_EQ(set(dl_file, kOwnerB, F_UNLCK, 0, OFFSET_MAX), 0);
    wait_for_completion(&dl_done);
    KT_CHECK_EQ(dl_result, 0);
    KT_CHECK_STREQ(posix_layout(dl_file), "W:0-1");
    set(dl_file, kOwnerA, F_UNLCK, 0, OFFSET_MAX);
    fput(dl_file);
}

// The fcntl records: 32-bit and 64-bit, OFD locks, the open-mode checks,
// overflow of the 32-bit answer, and close releasing the caller's locks.
KTEST(locks, fcntl_records_and_close) {
    u8* d = (u8*)ktest_user::map_data_for_kernel();
    (void)d;
    auto rec32 = [](int type, int whence, s32 start, s32 len) {
        s16* h = (s16*)ktest_user::data();
        h[0] = (s16)type;
        h[1] = (s16)whence;
        s32* w = (s32*)ktest_user::data();
        w[1] = start;
        w[2] = len;
        w[3] = 0;
    };
    auto rec64 = [](int type, s64 start, s64 len) {
        memset(ktest_user::data(), 0, 32);
        s16* h = (s16*)ktest_user::data();
        h[0] = (s16)type;
        s64* q = (s64*)ktest_user::data();
        q[1] = start;
        q[2] = len;
    };
    const unsigned long u = ktest_user::kData;
    int fd = get_unused_fd_flags(0);
    file* f = open_rw("/locks_fcntl");
    fd_install((unsigned)fd, f);
    int wfd = get_unused_fd_flags(0);
    fd_install((unsigned)wfd, open_rw("/locks_fcntl", O_WRONLY));
    int fd2 = get_unused_fd_flags(0);
    fd_install((unsigned)fd2, open_rw("/locks_fcntl"));

    // Another owner's write lock to end of file is reported with length 0.
    KT_CHECK_EQ(set(f, kOwnerB, F_WRLCK, 100, OFFSET_MAX), 0);
    rec32(F_RDLCK, 0, 0, 0);
    KT_CHECK_EQ(call(sys_fcntl_entry, (unsigned long)wfd, F_GETLK, u), 0);  // write-only files may ask
    s32* w = (s32*)ktest_user::data();
    KT_CHECK_EQ(((s16*)w)[0], F_WRLCK);
    KT_CHECK_EQ(w[1], 100);
    KT_CHECK_EQ(w[2], 0);
    KT_CHECK_EQ(w[3], task_tgid_nr_ns(current, &init_pid_ns));
    rec32(F_WRLCK, 0, 100, 10);
    KT_CHECK_EQ(call(sys_fcntl_entry, (unsigned long)fd, F_SETLK, u), -EAGAIN);
    rec32(F_RDLCK, 0, 0, 10);
    KT_CHECK_EQ(call(sys_fcntl_entry, (unsigned long)wfd, F_SETLK, u), -EBADF);
    set(f, kOwnerB, F_UNLCK, 0, OFFSET_MAX);

    struct {
        int type, whence;
        s32 start, len;
        long want;
    } bad[] = {
        {3, 0, 0, 1, -EINVAL}, {F_RDLCK, 3, 0, 1, -EINVAL}, {F_RDLCK, 0, -1, 1, -EINVAL}, {F_RDLCK, 0, 5, -6, -EINVAL},
    };
    for (auto& b : bad) {
        rec32(b.type, b.whence, b.start, b.len);
        KT_CHECK_EQ(call(sys_fcntl_entry, (unsigned long)fd, F_SETLK, u), b.want);
    }
    // Slot 55 knows no OFD or 64-bit commands.
    KT_CHECK_EQ(call(sys_fcntl_entry, (unsigned long)fd, F_OFD_GETLK, u), -EINVAL);
    KT_CHECK_EQ(call(sys_fcntl_entry, (unsigned long)fd, F_GETLK64, u), -EINVAL);

    // A 32-bit query finding a lock at 2 GiB overflows; the 64-bit one answers.
    KT_CHECK_EQ(set(f, kOwnerB, F_WRLCK, 0x80000000ll, 0x80000000ll), 0);
    rec32(F_WRLCK, 0, 0, 0);
    KT_CHECK_EQ(call(sys_fcntl_entry, (unsigned long)fd, F_GETLK, u), -EOVERFLOW);
    rec64(F_WRLCK, 0, 0);
    KT_CHECK_EQ(call(sys_fcntl64_entry, (unsigned long)fd, F_GETLK64, u), 0);
    KT_CHECK_EQ(((s64*)ktest_user::data())[1], 0x80000000ll);
    KT_CHECK_EQ(((s64*)ktest_user::data())[2], 1);
    set(f, kOwnerB, F_UNLCK, 0, OFFSET_MAX);

    // OFD locks of two open files conflict; POSIX locks of one process do not.
    rec64(F_WRLCK, 0, 10);
    KT_CHECK_EQ(call(sys_fcntl64_entry, (unsigned long)fd, F_OFD_SETLK, u), 0);
    KT_CHECK_EQ(call(sys_fcntl64_entry, (unsigned long)fd2, F_OFD_SETLK, u), -EAGAIN);
    rec64(F_WRLCK, 0, 10);
    KT_CHECK_EQ(call(sys_fcntl64_entry, (unsigned long)fd2, F_OFD_GETLK, u), 0);
    KT_CHECK_EQ(((s32*)ktest_user::data())[6], -1);  // an OFD lock's pid
    rec64(F_UNLCK, 0, 0);
    KT_CHECK_EQ(call(sys_fcntl64_entry, (unsigned long)fd, F_OFD_SETLK, u), 0);
    rec32(F_WRLCK, 0, 0, 10);
    KT_CHECK_EQ(call(sys_fcntl_entry, (unsigned long)fd, F_SETLK, u), 0);
    KT_CHECK_EQ(call(sys_fcntl_entry, (unsigned long)fd2, F_SETLK, u), 0);
    KT_CHECK_STREQ(posix_layout(f), "W:0-9");

    // Closing any descriptor of the file releases the process's locks.
    close_fd((unsigned)wfd);
    KT_CHECK_STREQ(posix_layout(f), "");
    close_fd((unsigned)fd2);
    close_fd((unsigned)fd);
    ktest_user::unmap_data_for_kernel();
}

KTEST(locks, flock_whole_file) {
    int a = get_unused_fd_flags(0), b;
    fd_install((unsigned)a, open_rw("/locks_flock"));
    b = get_unused_fd_flags(0);
    fd_install((unsigned)b, open_rw("/locks_flock"));
    KT_CHECK_EQ(call(sys_flock_entry, (unsigned long)a, 0x20), 0);  // the removed mandatory kind
    KT_CHECK_EQ(call(sys_flock_entry, (unsigned long)a, 3), -EINVAL);
    KT_CHECK_EQ(call(sys_flock_entry, 999, 2), -EBADF);
    KT_CHECK_EQ(call(sys_flock_entry, (unsigned long)a, 1), 0);
    KT_CHECK_EQ(call(sys_flock_entry, (unsigned long)b, 1 | 4), 0);  // shared with shared
    KT_CHECK_EQ(call(sys_flock_entry, (unsigned long)b, 2 | 4), -EAGAIN);
    KT_CHECK_EQ(call(sys_flock_entry, (unsigned long)b, 8), 0);
    KT_CHECK_EQ(call(sys_flock_entry, (unsigned long)a, 2 | 4), 0);  // conversion
    KT_CHECK_EQ(call(sys_flock_entry, (unsigned long)b, 1 | 4), -EAGAIN);
    close_fd((unsigned)a);  // the last reference: the lock goes with the file
    KT_CHECK_EQ(call(sys_flock_entry, (unsigned long)b, 2 | 4), 0);
    close_fd((unsigned)b);
}

namespace {
const char* const kLeaseFile = "/locks_lease";
int lease_open_result = 1;
completion lease_open_done;
int lease_breaking_opener(void*) {
    file* f = filp_open(kLeaseFile, O_WRONLY, 0);
    lease_open_result = IS_ERR(f) ? (int)PTR_ERR(f) : 0;
    if (!IS_ERR(f)) fput(f);
    complete(&lease_open_done);
    return 0;
}
file* lease_file;
bool breaker_queued() {
    file_lock_ctx* ctx = (file_lock_ctx*)lease_file->inode->i_lock_ctx;
    file_lease* fl;
    list_for_each_entry(fl, &ctx->lease_list, c.list_link) if (!list_empty(&fl->c.waiters)) return true;
    return false;
}
}  // namespace

// Leases: the argument checks, a read lease refused while the file is open
// for writing, and a conflicting open that tells the holder (SIGPOLL),
// waits, and proceeds once the holder lets go; a break that may not wait.
KTEST(locks, leases_break_on_conflicting_open) {
    int fd = get_unused_fd_flags(0);
    file* f = open_rw(kLeaseFile, O_RDONLY);
    KT_ASSERT(f);
    fd_install((unsigned)fd, f);
    lease_file = f;
    int dfd = get_unused_fd_flags(0);
    fd_install((unsigned)dfd, filp_open("/", O_RDONLY | O_DIRECTORY, 0));
    KT_CHECK_EQ(call(sys_fcntl_entry, (unsigned long)dfd, F_SETLEASE, F_RDLCK), -EINVAL);
    KT_CHECK_EQ(call(sys_fcntl_entry, (unsigned long)fd, F_GETLEASE), F_UNLCK);
    KT_CHECK_EQ(call(sys_fcntl_entry, (unsigned long)fd, F_SETLEASE, 3), -EINVAL);

    file* writer = open_rw(kLeaseFile, O_WRONLY);
    KT_CHECK_EQ(call(sys_fcntl_entry, (unsigned long)fd, F_SETLEASE, F_RDLCK), -EAGAIN);
    fput(writer);

    signal_set block{}, saved;
    sigaddset(&block, SIGPOLL);
    sigprocmask(0, &block, &saved);
    KT_CHECK_EQ(call(sys_fcntl_entry, (unsigned long)fd, F_SETLEASE, F_RDLCK), 0);
    KT_CHECK_EQ(call(sys_fcntl_entry, (unsigned long)fd, F_GETLEASE), F_RDLCK);
    // A reader does not conflict; a writer that may not wait is refused.
    KT_CHECK_EQ(__break_lease(f->inode, LEASE_BREAK_LEASE | LEASE_BREAK_OPEN_RDONLY), 0);
    KT_CHECK_EQ(__break_lease(f->inode, LEASE_BREAK_LEASE | LEASE_BREAK_NONBLOCK), -EAGAIN);
    KT_CHECK(sigismember(&current->signal->shared_pending.signal, SIGPOLL));  // told through its process
    KT_CHECK_EQ(call(sys_fcntl_entry, (unsigned long)fd, F_GETLEASE), F_UNLCK);  // an unlock is pending

    init_completion(&lease_open_done);
    ktest_thread_start(lease_breaking_opener, nullptr, "lease-breaker");
    KT_ASSERT(ktest_yield_until(breaker_queued, 50));
    KT_CHECK_EQ(lease_open_result, 1);  // still waiting
    KT_CHECK_EQ(call(sys_fcntl_entry, (unsigned long)fd, F_SETLEASE, F_UNLCK), 0);
    wait_for_completion(&lease_open_done);
    KT_CHECK_EQ(lease_open_result, 0);
    KT_CHECK_EQ(call(sys_fcntl_entry, (unsigned long)fd, F_GETLEASE), F_UNLCK);

    signal_info info{};
    int type;
    signal_set others;
    memset(&others, 0xff, sizeof(others));
    sigdelset(&others, SIGPOLL);
    signal_dequeue(&others, &info, &type);
    sigprocmask(2, &saved, nullptr);
    close_fd((unsigned)dfd);
    close_fd((unsigned)fd);
}
