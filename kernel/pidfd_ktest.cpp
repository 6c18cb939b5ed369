// pidfds of a child made with clone, and setns through them: the descriptor stored at the pidfd
// pointer, poll and waitid through it (blocking and not), signals through
// it and through a /proc process directory, and taking a copy of a
// descriptor of the child with and without the tracing right.
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/fdtable.h>
#include <orvex/fork.h>
#include <orvex/fs.h>
#include <orvex/ktest.h>
#include <orvex/nsproxy.h>
#include <orvex/pid.h>
#include <orvex/pid_namespace.h>
#include <orvex/pidfs.h>
#include <orvex/poll.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/user_namespace.h>
#include <orvex/utsname.h>

#include "../fs/proc/proc_ktest.h"
#include "../tests/ktest/sched_test_util.h"
#include "../tests/ktest/user_program.h"
#include <orvex/kernel_calls.h>
#include "../tests/ktest/user_call.h"

extern "C" {
long sys_pidfd_open(int nr, unsigned flags);
long sys_pidfd_getfd(int pidfd, int fd, unsigned flags);
long sys_close(unsigned fd);
}

namespace {
constexpr int kWexited = 4, kWnohang = 1, kPidfdType = 3;
volatile bool child_release, child_saw_kill;

// Runs until released or killed; it has no user program to return to.
int pidfd_child(void*) {
    while (!child_release && !fatal_signal_pending(current)) sched_yield_cpu();
    child_saw_kill = fatal_signal_pending(current);
    kernel_thread_exit(0);
}

u32 poll_of(int fd) {
    file* f = fget((unsigned)fd);
    u32 r = f ? f->ops->poll(f, nullptr) : ~0u;
    if (f) fput(f);
    return r;
}

// A child process whose pidfd lands in *slot (a user address).
long clone_with_pidfd(int* slot, u64 extra = 0) {
    clone_request r{};
    r.flags = clone_want_pidfd | clone_untraced | extra;
    r.exit_signal = SIGCHLD;
    r.pidfd = as_user_ptr(slot);
    r.fn = pidfd_child;
    return task_clone_start(&r);
}
}  // namespace

template <typename F> static void with_creds(F edit) {
    cred* c = prepare_creds();
    edit(c);
    cred_install_new(c);
}

KTEST(pidfd, clone_poll_waitid_and_getfd) {
    u32* d = (u32*)ktest_user::map_data_for_kernel();
    memset(d, 0xff, 64);
    child_release = false;
    child_saw_kill = false;
    long me_fd = sys_pidfd_open(task_tgid_vnr(current), 0);  // open before the clone: the child has it too
    KT_ASSERT(me_fd >= 0);
    long child = clone_with_pidfd((int*)d);
    KT_ASSERT(child > 0);
    int pfd = (int)d[0];
    KT_ASSERT(pfd >= 0 && pfd != me_fd);
    file* pf = fget((unsigned)pfd);
    KT_ASSERT(pf);
    KT_CHECK(pidfd_file_to_pid(pf) == find_pid_ns((int)child, task_active_pid_ns(current)));
    fput(pf);
    KT_CHECK_EQ(poll_of(pfd), 0u);  // alive

    // waitid through it: nothing yet with no-hang; a non-blocking pidfd makes that -EAGAIN.
    void* info = d + 8;
    KT_CHECK_EQ(user_call(sys_waitid, kPidfdType, pfd, info, kWexited | kWnohang, nullptr), 0l);
    long nb = sys_pidfd_open((int)child, PIDFD_NONBLOCK);
    KT_ASSERT(nb >= 0);
    KT_CHECK_EQ(user_call(sys_waitid, kPidfdType, (int)nb, info, kWexited, nullptr), (long)-EAGAIN);
    KT_CHECK_EQ(user_call(sys_waitid, kPidfdType, -1, info, kWexited, nullptr), (long)-EINVAL);
    KT_CHECK_EQ(user_call(sys_waitid, kPidfdType, 900, info, kWexited, nullptr), (long)-EBADF);

    // A copy of the child's descriptor: the same file, close-on-exec.
    KT_CHECK_EQ(sys_pidfd_getfd(pfd, (int)me_fd, 1), (long)-EINVAL);
    KT_CHECK_EQ(sys_pidfd_getfd(900, (int)me_fd, 0), (long)-EBADF);
    KT_CHECK_EQ(sys_pidfd_getfd(pfd, 900, 0), (long)-EBADF);
    long copy = sys_pidfd_getfd(pfd, (int)me_fd, 0);
    KT_ASSERT(copy >= 0);
    file* a = fget((unsigned)copy);
    file* b = fget((unsigned)me_fd);
    KT_CHECK(a && a == b);
    if (a) fput(a);
    if (b) fput(b);
    sys_close((unsigned)copy);
    // Without the right to trace the child (another user, no capabilities): -EPERM.
    with_creds([](cred* c) {
        c->uid = c->euid = c->suid = c->fsuid = 1000;
        c->cap_permitted = c->cap_effective = c->cap_inheritable = c->cap_ambient = 0;
    });
    KT_CHECK_EQ(sys_pidfd_getfd(pfd, (int)me_fd, 0), (long)-EPERM);
    KT_CHECK_EQ(user_call(sys_pidfd_signal, pfd, 0, nullptr, 0), (long)-EPERM);
    get_cred(&init_cred);
    cred_install_new(&init_cred);

    // Signals through the pidfd and through the /proc directory of the child.
    KT_CHECK_EQ(user_call(sys_pidfd_signal, pfd, 0, nullptr, 0), 0l);
    KT_CHECK_EQ(user_call(sys_pidfd_signal, pfd, 0, nullptr, 3), (long)-EINVAL);
    KT_CHECK_EQ(user_call(sys_pidfd_signal, 900, 0, nullptr, 0), (long)-EBADF);
    KT_ASSERT(proc_kt::mount_proc());
    char path[24];
    snprintf(path, sizeof(path), "/proc/%ld", child);
    file* dir = filp_open(path, O_RDONLY | O_DIRECTORY, 0);
    KT_ASSERT(!IS_ERR(dir));
    int dfd = get_unused_fd_flags(0);
    KT_ASSERT(dfd >= 0);
    fd_install((unsigned)dfd, dir);
    KT_CHECK_EQ(user_call(sys_pidfd_signal, dfd, 0, nullptr, 0), 0l);
    KT_CHECK_EQ(sys_pidfd_getfd(dfd, (int)me_fd, 0), (long)-EBADF);  // not a pidfd
    KT_CHECK_EQ(user_call(sys_pidfd_signal, dfd, SIGKILL, nullptr, 0), 0l);
    sys_close((unsigned)dfd);

    // Exit makes the pidfd readable and the wait through it report the child.
    for (int i = 0; i < 2000 && !(poll_of(pfd) & POLLIN); i++) sched_yield_cpu();
    KT_CHECK(child_saw_kill);
    KT_CHECK_EQ(poll_of(pfd) & (POLLIN | POLLHUP), POLLIN);  // a zombie: still there
    memset(info, 0, 24);
    KT_CHECK_EQ(user_call(sys_waitid, kPidfdType, pfd, info, kWexited, nullptr), 0l);
    KT_CHECK_EQ(d[8], (u32)SIGCHLD);
    KT_CHECK_EQ(d[11], (u32)child);
    KT_CHECK_EQ(poll_of(pfd) & POLLHUP, POLLHUP);  // reaped
    KT_CHECK_EQ(user_call(sys_pidfd_signal, pfd, 0, nullptr, 0), (long)-ESRCH);
    KT_CHECK_EQ(sys_pidfd_getfd(pfd, (int)me_fd, 0), (long)-ESRCH);
    sys_close((unsigned)nb);
    sys_close((unsigned)pfd);
    sys_close((unsigned)me_fd);
    ktest_user::unmap_data_for_kernel();
}

// The pidfd pointer must be writable user memory; a failed clone leaves no
// descriptor behind.
KTEST(pidfd, clone_pointer_checks) {
    int before = get_unused_fd_flags(0);
    KT_ASSERT(before >= 0);
    put_unused_fd((unsigned)before);
    KT_CHECK_EQ(clone_with_pidfd((int*)0xc0000000), (long)-EFAULT);
    KT_CHECK_EQ(clone_with_pidfd(nullptr, clone_detached), (long)-EINVAL);
    int after = get_unused_fd_flags(0);
    KT_CHECK_EQ(after, before);
    put_unused_fd((unsigned)after);
}

extern "C" long sys_setns(int fd, int flags);

namespace {
long open_fd(const char* name, unsigned flags) {
    file* f = filp_open(name, flags, 0);
    if (IS_ERR(f)) return PTR_ERR(f);
    int fd = get_unused_fd_flags(0);
    if (fd < 0) {
        fput(f);
        return fd;
    }
    fd_install((unsigned)fd, f);
    return fd;
}
}  // namespace

// setns through a pidfd joins only the kinds asked for; through a namespace
// file of /proc/self/ns the caller comes back; the flags and the rights are
// checked first.
KTEST(setns, pidfd_and_namespace_files) {
    KT_ASSERT(proc_kt::mount_proc());
    u32* d = (u32*)ktest_user::map_data_for_kernel();
    child_release = false;
    long child = clone_with_pidfd((int*)d, clone_new_uts_ns | clone_new_pid_ns);
    KT_ASSERT(child > 0);
    int pfd = (int)d[0];
    task_struct* t = pid_get_task_ref(find_pid_ns((int)child, task_active_pid_ns(current)), PIDTYPE_PID);
    KT_ASSERT(t);
    nsproxy* mine = current->nsproxy;
    uts_namespace* my_uts = mine->uts_ns;
    pid_namespace* my_pidns = mine->pid_ns_for_children;
    KT_CHECK(t->nsproxy->uts_ns != my_uts);
    long uts_fd = open_fd("/proc/self/ns/uts", O_RDONLY);
    long pid_fd = open_fd("/proc/self/ns/pid", O_RDONLY);
    long dir_fd = open_fd("/proc/self", O_RDONLY | O_DIRECTORY);
    KT_ASSERT(uts_fd >= 0 && pid_fd >= 0 && dir_fd >= 0);

    struct {
        int fd, flags;
        long result;
    } refused[] = {
        {900, 0, -EBADF},
        {(int)dir_fd, 0, -EINVAL},                // neither pidfd nor namespace file
        {pfd, 0, -EINVAL},                        // a pidfd needs kinds
        {pfd, 0x1, -EINVAL},                      // bits that are no kind
        {(int)uts_fd, clone_new_pid_ns, -EINVAL},  // a UTS file is no pid namespace
    };
    for (auto& r : refused) KT_CHECK_EQ(sys_setns(r.fd, r.flags), r.result);
    KT_CHECK(current->nsproxy == mine);

    // The child's UTS namespace only.
    KT_CHECK_EQ(sys_setns(pfd, clone_new_uts_ns), 0l);
    KT_CHECK(current->nsproxy->uts_ns == t->nsproxy->uts_ns);
    KT_CHECK(current->nsproxy->pid_ns_for_children == my_pidns);
    KT_CHECK(current->nsproxy->mnt_ns == mine->mnt_ns);
    // Its pid namespace for the caller's children; the caller's own stays.
    KT_CHECK_EQ(sys_setns(pfd, clone_new_pid_ns), 0l);
    KT_CHECK(current->nsproxy->pid_ns_for_children == task_active_pid_ns(t));
    KT_CHECK(task_active_pid_ns(current) == my_pidns);

    // Without the administrator capability: refused, nothing changes.
    nsproxy* before = current->nsproxy;
    with_creds([](cred* c) {
        c->uid = c->euid = c->suid = c->fsuid = 1000;
        c->cap_permitted = c->cap_effective = c->cap_inheritable = c->cap_ambient = 0;
    });
    KT_CHECK_EQ(sys_setns((int)uts_fd, 0), (long)-EPERM);
    KT_CHECK_EQ(sys_setns(pfd, clone_new_uts_ns), (long)-EPERM);
    get_cred(&init_cred);
    cred_install_new(&init_cred);
    KT_CHECK(current->nsproxy == before);

    // Back through the namespace files.
    KT_CHECK_EQ(sys_setns((int)uts_fd, 0), 0l);
    KT_CHECK_EQ(sys_setns((int)pid_fd, clone_new_pid_ns), 0l);
    KT_CHECK(current->nsproxy->uts_ns == my_uts);
    KT_CHECK(current->nsproxy->pid_ns_for_children == my_pidns);

    // A child in a user namespace of its own: joining it gives the caller
    // every capability there and none above it.
    long uchild = clone_with_pidfd((int*)d + 1, clone_new_user_ns);
    KT_ASSERT(uchild > 0);
    int ufd = (int)d[1];
    task_struct* u = pid_get_task_ref(find_pid_ns((int)uchild, task_active_pid_ns(current)), PIDTYPE_PID);
    KT_ASSERT(u);
    KT_CHECK_EQ(sys_setns(ufd, clone_new_user_ns), 0l);
    KT_CHECK(current_user_ns() == u->real_cred->user_ns);
    KT_CHECK(ns_capable(current_user_ns(), CAP_SYS_ADMIN));
    KT_CHECK(!ns_capable(&init_user_ns, CAP_SYS_ADMIN));
    KT_CHECK_EQ(sys_setns((int)uts_fd, 0), (long)-EPERM);  // owned by the user namespace above
    get_cred(&init_cred);
    cred_install_new(&init_cred);
    put_task_struct(u);

    put_task_struct(t);
    child_release = true;
    KT_CHECK_EQ(user_call(sys_waitid, kPidfdType, ufd, d + 8, kWexited, nullptr), 0l);
    sys_close((unsigned)ufd);
    memset(d + 8, 0, 24);
    KT_CHECK_EQ(user_call(sys_waitid, kPidfdType, pfd, d + 8, kWexited, nullptr), 0l);
    KT_CHECK_EQ(d[11], (u32)child);
    const long fds[] = {uts_fd, pid_fd, dir_fd, pfd};
    for (long fd : fds) sys_close((unsigned)fd);
    ktest_user::unmap_data_for_kernel();
}

extern "C" long sys_unshare(unsigned long flags);

// unshare of the open-file table and of the root/working-directory record:
// a private copy when a child shares them, after which the two go apart.
KTEST(unshare, file_table_and_fs_record) {
    u32* d = (u32*)ktest_user::map_data_for_kernel();
    child_release = false;
    long child = clone_with_pidfd((int*)d, clone_share_files | clone_share_fs);
    KT_ASSERT(child > 0);
    int pfd = (int)d[0];
    task_struct* t = pid_get_task_ref(find_pid_ns((int)child, task_active_pid_ns(current)), PIDTYPE_PID);
    KT_ASSERT(t);
    KT_CHECK(t->files == current->files && t->fs == current->fs);
    int fs_users = current->fs->users;
    KT_CHECK_EQ(sys_unshare(clone_share_files | clone_share_fs), 0l);
    KT_CHECK(t->files != current->files);
    KT_CHECK(t->fs != current->fs);
    KT_CHECK_EQ(current->files->users, 1);
    KT_CHECK_EQ(current->fs->users, 1);
    KT_CHECK_EQ(t->fs->users, fs_users - 1);
    // The copy holds the descriptors that were open; new ones are its own.
    file* mine = fget((unsigned)pfd);
    KT_CHECK(mine != nullptr);
    if (mine) fput(mine);
    long fresh = sys_pidfd_open((int)child, 0);
    KT_ASSERT(fresh >= 0);
    file* theirs = task_file_get_by_fd(t, (unsigned)fresh);
    KT_CHECK(theirs == nullptr);
    if (theirs) fput(theirs);
    // Nothing shared left: nothing to copy.
    fd_table* before = current->files;
    KT_CHECK_EQ(sys_unshare(clone_share_files), 0l);
    KT_CHECK(current->files == before);
    put_task_struct(t);
    child_release = true;
    KT_CHECK_EQ(user_call(sys_waitid, kPidfdType, pfd, d + 8, kWexited, nullptr), 0l);
    sys_close((unsigned)fresh);
    sys_close((unsigned)pfd);
    ktest_user::unmap_data_for_kernel();
}
