// The pipe settings under /proc/sys/fs: the largest size an unprivileged
// user may set, and the per-user page limits that make new pipes small or
// refuse them.
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/ktest.h>
#include <orvex/pipe_fs.h>
#include <orvex/string.h>
#include <orvex/user_record.h>

#include "../../fs/proc/proc_ktest.h"

namespace {
using namespace proc_kt;

// The size of a new pipe, or the error of its creation.
long new_pipe_size() {
    file* ends[2];
    int err = pipe_files_create(ends, 0);
    if (err) return err;
    long size = pipe_from_file(ends[0])->usable_slots * 4096l;
    fput(ends[0]);
    fput(ends[1]);
    return size;
}

void unprivileged() {
    cred* c = prepare_creds();
    c->cap_effective = 0;
    cred_install_new(c);
}
void back_to_root() {
    get_cred(&init_cred);
    cred_install_new(&init_cred);
}
}  // namespace

KTEST(pipe_limits, sizes_and_user_pages) {
    KT_ASSERT(mount_proc());
    KT_CHECK(reads("/proc/sys/fs/pipe-max-size", "1048576\n"));
    KT_CHECK(reads("/proc/sys/fs/pipe-user-pages-soft", "16384\n"));
    KT_CHECK(reads("/proc/sys/fs/pipe-user-pages-hard", "0\n"));
    KT_CHECK_EQ(write_file("/proc/sys/fs/pipe-max-size", "0"), (long)-EINVAL);
    KT_CHECK_EQ(write_file("/proc/sys/fs/pipe-max-size", "5000"), 4l);
    KT_CHECK(reads("/proc/sys/fs/pipe-max-size", "8192\n"));
    KT_CHECK_EQ(new_pipe_size(), 65536l);  // the resource capability ignores it
    unprivileged();
    KT_CHECK_EQ(new_pipe_size(), 8192l);
    back_to_root();
    KT_CHECK_EQ(write_file("/proc/sys/fs/pipe-max-size", "1048576"), 7l);

    // The pages of open pipes count against their user.
    user_record* u = current_cred()->user;
    int before = atomic_read(&u->pipe_bufs);
    file* ends[2];
    KT_ASSERT(pipe_files_create(ends, 0) == 0);
    KT_CHECK_EQ(atomic_read(&u->pipe_bufs), before + 16);
    KT_CHECK_EQ(pipe_size_fcntl(ends[1], 0x407, 0x20000), 0x20000l);
    KT_CHECK_EQ(atomic_read(&u->pipe_bufs), before + 32);

    // Over the soft limit new pipes get two pages; over the hard limit an
    // unprivileged user gets none and cannot grow one.
    KT_CHECK_EQ(write_file("/proc/sys/fs/pipe-user-pages-soft", "1"), 1l);
    unprivileged();
    KT_CHECK_EQ(new_pipe_size(), 8192l);
    KT_CHECK_EQ(pipe_size_fcntl(ends[1], 0x407, 0x40000), (long)-EPERM);
    back_to_root();
    KT_CHECK_EQ(new_pipe_size(), 65536l);
    KT_CHECK_EQ(write_file("/proc/sys/fs/pipe-user-pages-soft", "16384"), 5l);
    KT_CHECK_EQ(write_file("/proc/sys/fs/pipe-user-pages-hard", "1"), 1l);
    unprivileged();
    KT_CHECK_EQ(new_pipe_size(), (long)-ENFILE);
    back_to_root();
    KT_CHECK_EQ(write_file("/proc/sys/fs/pipe-user-pages-hard", "0"), 1l);
    fput(ends[0]);
    fput(ends[1]);
    KT_CHECK_EQ(atomic_read(&u->pipe_bufs), before);
}
