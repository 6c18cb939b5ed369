// I/O priorities: the validity and permission check, a task's effective
// priority, and the ioprio_set and ioprio_get system calls.
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/iocontext.h>
#include <orvex/pid.h>
#include <orvex/rcupdate.h>
#include <orvex/sched.h>
#include <orvex/uidgid.h>
#include <orvex/user_namespace.h>
#include <orvex/user_record.h>

// Checks, assigns and reports I/O priorities for a process, a process group or a user. Here the
// real-time class needs one of two capabilities, and class none is valid only with level 0. The
// set call validates its value first and then applies it to each matching task through
// ioprio_for_each; the get call uses the same walk to collect a result. The register-frame entries
// at the end only unpack arguments.
int ioprio_validate(int ioprio) {
    switch (ioprio_class_of((unsigned)ioprio)) {
    case IOPRIO_CLASS_RT:
        if (!capable(CAP_SYS_ADMIN) && !capable(CAP_SYS_NICE)) return -EPERM;
        return 0;
    case IOPRIO_CLASS_NONE: return ioprio_level_of((unsigned)ioprio) ? -EINVAL : 0;
    case IOPRIO_CLASS_BE:
    case IOPRIO_CLASS_IDLE: return 0;
    default: return -EINVAL;
    }
}

int ioprio_value_check(int prio) { return ioprio_validate(prio); }

int task_effective_ioprio(task_struct* t) {
    // A class set explicitly on the I/O context wins; otherwise class and level follow from the
    // scheduling policy and static priority.
    if (task_io_ctx* ioc = READ_ONCE(t->io_context))
        if (ioprio_class_of(ioc->ioprio) != IOPRIO_CLASS_NONE) return ioc->ioprio;
    unsigned cls;
    switch (t->policy) {
    case SCHED_IDLE: cls = IOPRIO_CLASS_IDLE; break;
    case SCHED_FIFO:
    case SCHED_RR:
    case SCHED_DEADLINE: cls = IOPRIO_CLASS_RT; break;
    default: cls = IOPRIO_CLASS_BE; break;
    }
    // Static priorities 100 to 139 map to levels 0 to 7 in steps of five: 120 gives 20 / 5 = 4.
    // From 140 on the level would be 8, reported as the invalid class.
    int level = (t->static_prio - 100) / 5;
    if (level < 0) level = 0;
    if (level > 7) return IOPRIO_PRIO_VALUE(IOPRIO_CLASS_INVALID, 0);
    return IOPRIO_PRIO_VALUE(cls, level);
}

// Visits the tasks of (which, who) inside an RCU read section until fn
// returns non-zero; -ESRCH when none matched, -EINVAL for a bad which.
template <typename F> static long ioprio_for_each(int which, int who, F fn) {
    long ret = -ESRCH;
    bool any = false;
    rcu_read_lock();
    switch (which) {
    case IOPRIO_WHO_PROCESS: {
        // In all three modes a who of 0 stands for the caller's own process, group or user.
        task_struct* p = who ? pid_find_task_current_ns(who) : current;
        if (p) {
            any = true;
            ret = fn(p);
        }
        break;
    }
    case IOPRIO_WHO_PGRP: {
        pid* pg = who ? pid_lookup_in_current_ns(who) : current->signal->pids[PIDTYPE_PGID];
        task_struct* p;
        do_each_pid_task(pg, PIDTYPE_PGID, p) {
            any = true;
            ret = fn(p);
            if (ret) break;
        }
        break;
    }
    case IOPRIO_WHO_USER: {
        kuid_t uid = who ? make_kuid(current_user_ns(), (u32)who) : current_uid();
        if (uid == INVALID_UID) break;
        user_record* u = nullptr;
        if (who) {
            // A uid without a record ends the search early and spares the scan over all tasks.
            u = user_record_find(uid);
            if (!u) break;
        }
        task_struct* p;
        list_for_each_entry(p, &init_task.tasks, tasks) {
            task_struct* t;
            bool stop = false;
            list_for_each_entry(t, &p->signal->thread_head, thread_node) {
                // A pid of 0 means that the task is not visible in the caller's pid namespace, so
                // it is skipped.
                if (READ_ONCE(t->real_cred)->uid != uid || !task_pid_vnr(t)) continue;
                any = true;
                ret = fn(t);
                if (ret) {
                    stop = true;
                    break;
                }
            }
            // The inner break leaves only the thread loop, so stop carries the decision out to the
            // process loop.
            if (stop) break;
        }
        user_record_put(u);
        break;
    }
    default: ret = -EINVAL; break;
    }
    rcu_read_unlock();
    if (ret == -EINVAL && which >= IOPRIO_WHO_PROCESS && which <= IOPRIO_WHO_USER) return ret;
    if (!any && ret != -EINVAL) return -ESRCH;
    return ret;
}

extern "C" long ioprio_set_syscall(int which, int who, int ioprio) {
    int err = ioprio_validate(ioprio);
    if (err) return err;
    if (which < IOPRIO_WHO_PROCESS || which > IOPRIO_WHO_USER) return -EINVAL;
    // The first failure ends the walk, and tasks already visited keep their new priority.
    return ioprio_for_each(which, who, [&](task_struct* t) -> long { return ioc_assign_task_priority(t, (unsigned)ioprio); });
}

extern "C" long ioprio_get_syscall(int which, int who) {
    if (which < IOPRIO_WHO_PROCESS || which > IOPRIO_WHO_USER) return -EINVAL;
    if (which == IOPRIO_WHO_PROCESS) {
        long v = -ESRCH;
        long r = ioprio_for_each(which, who, [&](task_struct* t) -> long {
            task_io_ctx* ioc = READ_ONCE(t->io_context);
            // For a single process the stored value is returned as it is, or 0 without an I/O
            // context; groups and users go by the effective priority instead.
            v = ioc ? ioc->ioprio : 0;
            return 0;
        });
        return r ? r : v;
    }
    long best = -1;
    long r = ioprio_for_each(which, who, [&](task_struct* t) -> long {
        // The u16 cast keeps p non-negative, which leaves -1 free to mean that nothing was seen
        // yet. Lower numbers are stronger, so the minimum wins.
        long p = (u16)task_effective_ioprio(t);
        if (best < 0 || p < best) best = p;
        return 0;
    });
    if (r) return r;
    return best;
}

#include <asm/ptrace.h>

extern "C" long sys_ioprio_set_entry(register_frame* regs) {
    return ioprio_set_syscall((int)regs->gpr[3], (int)regs->gpr[4], (int)regs->gpr[5]);
}
extern "C" long sys_ioprio_get_entry(register_frame* regs) { return ioprio_get_syscall((int)regs->gpr[3], (int)regs->gpr[4]); }
