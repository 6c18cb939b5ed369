// pidfds: descriptors for a process (or, with the thread flag, one thread)
// on the pidfd file system, and taking a copy of another process's
// descriptor through one.
#include <asm/ptrace.h>
#include <orvex/errno.h>
#include <orvex/fdtable.h>
#include <orvex/fs.h>
#include <orvex/pid.h>
#include <orvex/pid_namespace.h>
#include <orvex/pidfs.h>
#include <orvex/ptrace.h>
#include <orvex/rwsem.h>
#include <orvex/sched.h>
#include <orvex/signal.h>

extern "C" int pidfd_create_for_pid(pid* p, unsigned flags, file** out) {
    if (!(flags & PIDFD_STALE)) {
        rcu_read_lock();
        task_struct* t = pid_first_task(p, PIDTYPE_PID);
        int err = !t ? -ESRCH : (!(flags & PIDFD_THREAD) && !pid_first_task(p, PIDTYPE_TGID)) ? -ENOENT : 0;
        rcu_read_unlock();
        if (err) return err;
    }
    int fd = get_unused_fd_flags(O_CLOEXEC);
    if (fd < 0) return fd;
    file* f = pidfs_open_file(p, (flags & ~PIDFD_STALE) | O_RDWR);
    if (IS_ERR(f)) {
        put_unused_fd((unsigned)fd);
        return (int)PTR_ERR(f);
    }
    *out = f;
    return fd;
}

extern "C" pid* pidfd_file_pid(int fd, unsigned* flags) {
    file* f = fget((unsigned)fd);
    if (!f) return (pid*)ERR_PTR(-EBADF);
    pid* p = pidfd_file_to_pid(f);
    if (!IS_ERR(p)) {
        pid_get(p);
        if (flags) *flags = f->open_flags;
    }
    fput(f);
    return p;
}

extern "C" task_struct* pidfd_resolve_task(int fd, unsigned* flags) {
    if (fd == PIDFD_SELF_THREAD || fd == PIDFD_SELF_THREAD_GROUP) {
        task_struct* t = fd == PIDFD_SELF_THREAD ? current : current->group_leader;
        get_task_struct(t);
        if (flags) *flags = fd == PIDFD_SELF_THREAD ? PIDFD_THREAD : 0;
        return t;
    }
    pid* p = pidfd_file_pid(fd, flags);
    if (IS_ERR(p)) return (task_struct*)p;
    task_struct* t = pid_get_task_ref(p, PIDTYPE_TGID);
    put_pid(p);
    return t ? t : (task_struct*)ERR_PTR(-ESRCH);
}

extern "C" long sys_pidfd_open(int nr, unsigned flags) {
    if (flags & ~(PIDFD_NONBLOCK | PIDFD_THREAD)) return -EINVAL;
    if (nr <= 0) return -EINVAL;
    pid* p = find_get_pid(nr);
    if (!p) return -ESRCH;
    file* f = nullptr;
    int fd = pidfd_create_for_pid(p, flags, &f);
    put_pid(p);
    if (fd >= 0) fd_install((unsigned)fd, f);
    return fd;
}

// The target's file at fd, with a reference. Taking another process's
// descriptors is as strong as attaching to it, so it needs the tracing
// right; the exec-update lock keeps an exec from changing the target's
// credentials between the check and the fetch.
static file* pidfd_fetch_file(task_struct* t, int fd) {
    process_signal_state* sig = t->signal;
    if (int err = down_read_killable(&sig->exec_update_lock)) return (file*)ERR_PTR(err);
    file* f;
    if (!ptrace_access_allowed(t, PTRACE_MODE_ATTACH_REALCREDS)) f = (file*)ERR_PTR(-EPERM);
    else if (t->process_flags & PF_EXITING) f = (file*)ERR_PTR(-ESRCH);
    else if (!(f = task_file_get_by_fd(t, (unsigned)fd))) f = (file*)ERR_PTR((t->process_flags & PF_EXITING) ? -ESRCH : -EBADF);
    up_read(&sig->exec_update_lock);
    return f;
}

extern "C" long sys_pidfd_getfd(int pidfd, int fd, unsigned flags) {
    if (flags) return -EINVAL;
    pid* p = pidfd_file_pid(pidfd, nullptr);
    if (IS_ERR(p)) return PTR_ERR(p);
    task_struct* t = pid_get_task_ref(p, PIDTYPE_TGID);
    put_pid(p);
    if (!t) return -ESRCH;
    file* f = pidfd_fetch_file(t, fd);
    put_task_struct(t);
    if (IS_ERR(f)) return PTR_ERR(f);
    int r = file_receive_fd(f, user_ptr<int>{}, O_CLOEXEC);
    fput(f);
    return r;
}

extern "C" long sys_pidfd_open_entry(register_frame* regs) { return sys_pidfd_open((int)regs->gpr[3], (unsigned)regs->gpr[4]); }
extern "C" long sys_pidfd_getfd_entry(register_frame* regs) {
    return sys_pidfd_getfd((int)regs->gpr[3], (int)regs->gpr[4], (unsigned)regs->gpr[5]);
}
