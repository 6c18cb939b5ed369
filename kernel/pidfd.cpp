// pidfd_open: a descriptor for a process (or, with the thread flag, one
// thread) on the pidfd file system.
#include <asm/ptrace.h>
#include <orvex/errno.h>
#include <orvex/fdtable.h>
#include <orvex/fs.h>
#include <orvex/pid.h>
#include <orvex/pid_namespace.h>
#include <orvex/pidfs.h>
#include <orvex/sched.h>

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

extern "C" long sys_pidfd_open_entry(register_frame* regs) { return sys_pidfd_open((int)regs->gpr[3], (unsigned)regs->gpr[4]); }
