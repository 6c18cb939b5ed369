// Process tracing: the access rules, attach, seize and traceme, the links
// between tracer and tracee, detach, and the tracer's memory access.
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/exec_state.h>
#include <orvex/fork.h>
#include <orvex/mm.h>
#include <orvex/mm_area.h>
#include <orvex/preempt.h>
#include <orvex/pid.h>
#include <orvex/printk.h>
#include <orvex/ptrace.h>
#include <orvex/signal.h>
#include <orvex/uaccess.h>
#include <orvex/user_namespace.h>
#include <orvex/string.h>
#include <orvex/slab.h>
#include <orvex/regset.h>

// ---- access ----

extern "C" int ptrace_access_check(task_struct* t, unsigned int mode) {
    bool fs = mode & PTRACE_MODE_FSCREDS, real = mode & PTRACE_MODE_REALCREDS;
    if (fs == real) {
        WARN(1, "denying ptrace access check without PTRACE_MODE_*CREDS\n");
        return -EPERM;
    }
    if (same_thread_group(t, current)) return 0;
    const cred* c = current_cred();
    kuid_t uid = fs ? c->fsuid : c->uid;
    kgid_t gid = fs ? c->fsgid : c->gid;
    unsigned opts = (mode & PTRACE_MODE_NOAUDIT) ? CAP_OPT_NOAUDIT : CAP_OPT_NONE;
    rcu_read_lock();
    const cred* tc = READ_ONCE(t->real_cred);
    bool ok = (uid == tc->euid && uid == tc->suid && uid == tc->uid && gid == tc->egid && gid == tc->sgid &&
               gid == tc->gid) ||
              cap_check_in_namespace(c, tc->user_ns, CAP_SYS_PTRACE, opts) == 0;
    rcu_read_unlock();
    if (!ok) return -EPERM;
    task_exec_state* es = t->exec_state;
    if (es && es->dumpable != SUID_DUMP_USER && cap_check_in_namespace(c, es->user_ns, CAP_SYS_PTRACE, opts))
        return -EPERM;
    // Same ids are not enough: a target holding capabilities the caller
    // lacks, or living in a namespace the caller has no power over, stays
    // out of reach.
    return cap_ptrace_access_check(t, mode) ? -EPERM : 0;
}

extern "C" bool ptrace_access_allowed(task_struct* t, unsigned int mode) {
    task_lock(t);
    bool ok = ptrace_access_check(t, mode) == 0;
    task_unlock(t);
    return ok;
}

// The address space of t with a user reference, for a reader that is
// its owner or passes the access check in `mode`; -ESRCH when t has none.
// An exec installs its new address space and credentials together under
// the exec-update lock: held here, the check never pairs the old
// program's credentials with the new program's memory.
extern "C" mm_struct* task_mm_access_checked(task_struct* t, unsigned int mode) {
    rw_semaphore* lock = &t->signal->exec_update_lock;
    if (int err = down_read_killable(lock)) return (mm_struct*)ERR_PTR(err);
    mm_struct* mm = task_mm_get_ref(t);
    if (!mm) {
        mm = (mm_struct*)ERR_PTR(-ESRCH);
    } else if (mm != current->mm && !ptrace_access_allowed(t, mode) &&
               !((mode & PTRACE_MODE_READ) && (capable(CAP_PERFMON) || capable(CAP_SYS_ADMIN)))) {
        mm_drop_user(mm);
        mm = (mm_struct*)ERR_PTR(-EACCES);
    }
    up_read(lock);
    return mm;
}

// ---- links ----

extern "C" void ptrace_link(task_struct* child, task_struct* tracer, const cred* c) {
    BUG_ON(!list_empty(&child->ptrace_entry));
    list_add(&child->ptrace_entry, &tracer->ptraced);
    child->parent = tracer;
    child->ptracer_cred = c ? get_cred(c) : nullptr;
}

// Links a new task to the tracer of `parent`: a seized child traps, an
// attached one gets SIGSTOP.
extern "C" void ptrace_link_child(task_struct* child, task_struct* parent, int) {
    child->ptrace = parent->ptrace;
    INIT_LIST_HEAD(&child->ptrace_entry);
    ptrace_link(child, parent->parent, parent->ptracer_cred);
    if (child->ptrace & PT_SEIZED) child->jobctl |= jc_trap_stop;
    else sigaddset(&child->pending.signal, SIGSTOP);
    set_tsk_thread_flag(child, TIF_SIGPENDING);
}

extern "C" void ptrace_unlink(task_struct* child) {
    BUG_ON(!child->ptrace);
    // A step the tracer asked for goes with it, by whatever path the link
    // ends: a former tracee left with the trace bits would die of the next
    // trap.  The frame of a task that has exited may be gone already.
    if (!child->exit_state) single_step_disable(child);
    // The exit trap (0x40) is the tracer's step: it goes with the tracer.
    __atomic_and_fetch(&child->syscall_work, ~0x4cul, __ATOMIC_RELAXED);
    child->parent = child->real_parent;
    list_del_init(&child->ptrace_entry);
    const cred* old = child->ptracer_cred;
    child->ptracer_cred = nullptr;
    if (old) cred_put(old);
    unsigned long irq;
    if (!task_sighand_lock(child, &irq)) {
        child->ptrace = 0;
        return;
    }
    child->ptrace = 0;
    child->jobctl &= ~(jc_trap_mask | jc_trapping);
    if (!(child->process_flags & PF_EXITING) &&
        ((child->signal->flags & SIGNAL_STOP_STOPPED) || child->signal->group_stop_count))
        child->jobctl |= jc_stop_pending;
    if (child->jobctl & (jc_stop_pending | jc_traced)) {
        child->jobctl &= ~jc_traced;
        signal_wake_task(child, __TASK_TRACED);
    }
    task_sighand_unlock(child, &irq);
}

extern "C" bool ptrace_detach_one(task_struct* tracer, task_struct* p) {
    ptrace_unlink(p);
    if (p->exit_state != EXIT_ZOMBIE) return false;
    bool dead = !thread_group_leader(p);
    if (!dead && list_is_singular(&p->signal->thread_head)) {
        if (p->real_parent->signal != tracer->signal) {
            dead = signal_notify_parent_exit(p, p->exit_signal);
        } else {
            signal_action* a = &tracer->sighand->action[SIGCHLD - 1];
            if (a->handler == SIG_IGN || (a->flags & SA_NOCLDWAIT) || p->signal->autoreap) {
                parent_wait_wake(p, tracer);
                dead = true;
            }
        }
    }
    if (dead) p->exit_state = EXIT_DEAD;
    return dead;
}

extern "C" void ptrace_exit_tracer(task_struct* tracer, list_head* dead) {
    task_struct *p, *n;
    list_for_each_entry_safe(p, n, &tracer->ptraced, ptrace_entry) {
        if (p->ptrace & (PTRACE_O_EXITKILL << PT_OPT_FLAG_SHIFT)) signal_send_to_task_info(SIGKILL, SEND_PRIVATE, p);
        if (ptrace_detach_one(tracer, p)) list_add(&p->ptrace_entry, dead);
    }
}

// The tracer's view of its tracee's memory: allowed while the tracee is
// dumpable, or when the credentials the tracer attached with could reach
// it anyway (a later set-id exec of the tracee does not widen it).
extern "C" int ptrace_access_memory(task_struct* t, unsigned long addr, void* buf, int len, unsigned int flags) {
    if (len <= 0) return 0;
    mm_struct* mm;
    bool allowed;
    {
        preempt_guard g;
        mm = READ_ONCE(t->mm);
        if (!mm || (t->process_flags & PF_KTHREAD) || !atomic_inc_not_zero(&mm->mm_users)) return 0;
        task_exec_state* es = t->exec_state;
        allowed = t->ptrace && t->parent == current &&
                  ((es && es->dumpable == SUID_DUMP_USER) ||
                   ptracer_has_capability(t, es ? es->user_ns : &init_user_ns));
    }
    long n = allowed ? remote_mm_access(mm, addr, buf, (size_t)len, flags) : 0;
    mm_drop_user(mm);
    return (int)n;
}

// Events reported to the tracer by a new task's creator.
extern "C" void ptrace_event_report_pid(int event, pid* p) {
    task_struct* me = current;
    if (me->ptrace & (1u << (event + PT_OPT_FLAG_SHIFT))) {
        rcu_read_lock();
        unsigned long msg = pid_nr_ns(p, task_active_pid_ns(me->parent));
        rcu_read_unlock();
        ptrace_report_event((event << 8) | SIGTRAP, msg);
    } else if (event == PTRACE_EVENT_EXEC && (me->ptrace & (PT_PTRACED | PT_SEIZED)) == PT_PTRACED) {
        send_sig(SIGTRAP, me, 0);
    }
}

// ---- the system call ----

static long ptrace_traceme() {
    task_struct* me = current;
    unsigned long irq = tasklist_lock_irq();
    long ret = -EPERM;
    if (!me->ptrace) {
        ret = cap_check_ptrace_traceme(me->real_parent);
        if (!ret && !(me->real_parent->process_flags & PF_EXITING)) {
            me->ptrace = PT_PTRACED;
            ptrace_link(me, me->real_parent, current_cred());
        }
    }
    tasklist_unlock_irq(irq);
    return ret;
}

static long ptrace_attach(task_struct* t, long request, unsigned long addr, unsigned long flags) {
    bool seize = request == PTRACE_SEIZE;
    unsigned int word = PT_PTRACED;
    if (seize) {
        if (addr || (flags & ~(unsigned long)PTRACE_O_MASK)) return -EIO;
        if (flags & PTRACE_O_SUSPEND_SECCOMP) return -EINVAL;
        word = (unsigned)(flags << PT_OPT_FLAG_SHIFT) | PT_SEIZED | PT_PTRACED;
    }
    if ((t->process_flags & PF_KTHREAD) || same_thread_group(t, current)) return -EPERM;
    // An exec of the target that has chosen its credentials holds the
    // guard until they are installed: the check below sees either the old
    // program's credentials with the exec still to notice the tracer, or
    // the new ones.
    mutex* guard = &t->signal->cred_guard_mutex;
    if (mutex_lock_interruptible(guard)) return -ERESTARTNOINTR;
    if (!ptrace_access_allowed(t, PTRACE_MODE_ATTACH_REALCREDS)) {
        mutex_unlock(guard);
        return -EPERM;
    }
    unsigned long irq = tasklist_lock_irq();
    if (t->exit_state || t->ptrace) {
        tasklist_unlock_irq(irq);
        mutex_unlock(guard);
        return -EPERM;
    }
    t->ptrace = word;
    INIT_LIST_HEAD(&t->ptrace_entry);
    ptrace_link(t, current, current_cred());
    unsigned long sirq;
    task_sighand_lock(t, &sirq);
    if (!seize) signal_send_locked(SIGSTOP, SEND_PRIVATE, t, PIDTYPE_PID);
    if ((t->jobctl & jc_stopped) && jobctl_set_pending(t, jc_trap_stop | jc_trapping)) {
        t->jobctl &= ~jc_stopped;
        signal_wake_task(t, __TASK_STOPPED);
    }
    task_sighand_unlock(t, &sirq);
    tasklist_unlock_irq(irq);
    mutex_unlock(guard);
    // The tracee reaches its tracer stop before the attach returns.
    while ((READ_ONCE(t->jobctl) & jc_trapping) && !fatal_signal_pending(current)) sched_yield_cpu();
    return 0;
}

// The tracee must be a stopped tracee of the caller; it is frozen there.
static int ptrace_check_attach(task_struct* t, bool ignore_state) {
    int ret = -ESRCH;
    preempt_disable();
    if (t->ptrace && t->parent == current) {
        if (ignore_state) {
            ret = 0;
        } else if (!(t->jobctl & jc_listening)) {
            unsigned long irq;
            if (task_sighand_lock(t, &irq)) {
                bool stale = t->exit_code == ((PTRACE_EVENT_EXEC << 8) | SIGTRAP) &&
                             t->ptrace_message != (unsigned long)task_pid_vnr(t);
                if ((t->jobctl & jc_traced) && !sigismember(&t->pending.signal, SIGKILL) && !stale) {
                    t->jobctl |= jc_tracer_frozen;
                    ret = 0;
                }
                task_sighand_unlock(t, &irq);
            }
        }
    }
    preempt_enable();
    if (!ret && !ignore_state) {
        for (int i = 0; i < 1000 && READ_ONCE(t->on_cpu); i++) sched_yield_cpu();
        if (WARN_ON_ONCE(READ_ONCE(t->on_cpu))) ret = -ESRCH;
    }
    return ret;
}

static void ptrace_unfreeze(task_struct* t) {
    unsigned long irq;
    if (!task_sighand_lock(t, &irq)) return;
    t->jobctl &= ~jc_tracer_frozen;
    if (sigismember(&t->pending.signal, SIGKILL)) {
        t->jobctl &= ~jc_traced;
        signal_wake_task(t, __TASK_TRACED);
    }
    task_sighand_unlock(t, &irq);
}

extern "C" long sys_ptrace(long request, int pidnr, unsigned long addr, unsigned long data) {
    if (request == PTRACE_TRACEME) return ptrace_traceme();
    task_struct* t = pid_find_task_get_ref(pidnr);
    if (!t) return -ESRCH;
    long ret;
    if (request == PTRACE_ATTACH || request == PTRACE_SEIZE) {
        ret = ptrace_attach(t, request, addr, data);
    } else {
        ret = ptrace_check_attach(t, request == PTRACE_KILL || request == PTRACE_INTERRUPT);
        if (!ret) {
            ret = arch_trace_request(t, request, addr, data);
            if (ret || request != PTRACE_DETACH) ptrace_unfreeze(t);
        }
    }
    put_task_struct(t);
    return ret;
}

// ---- the requests every architecture shares ----

static long ptrace_resume(task_struct* t, long request, unsigned long data) {
    if (!valid_signal(data)) return -EIO;
    // Other threads (a filter synchronised by a sibling) set bits in the
    // same word: change only ours, atomically.
    if (request == PTRACE_SYSCALL) __atomic_or_fetch(&t->syscall_work, 0x4ul, __ATOMIC_RELAXED);
    else __atomic_and_fetch(&t->syscall_work, ~0x4ul, __ATOMIC_RELAXED);
    if (request == PTRACE_SINGLESTEP) single_step_enable(t);
    else if (request == PTRACE_SINGLEBLOCK) block_step_enable(t);
    else single_step_disable(t);
    t->exit_code = (int)data;
    unsigned long irq;
    if (task_sighand_lock(t, &irq)) {
        t->jobctl &= ~(jc_traced | jc_tracer_frozen);
        task_wake_in_state(t, __TASK_TRACED);
        task_sighand_unlock(t, &irq);
    }
    return 0;
}

// GETREGSET/SETREGSET: `addr` is the set's note type, `data` a user iovec
// {base, length}; the length comes back as the bytes moved.
static long ptrace_regset(task_struct* t, long request, unsigned long type, unsigned long data) {
    const user_regset_view* view = task_user_regset_view(t);
    const user_regset* rs = nullptr;
    for (unsigned i = 0; i < view->n; i++)
        if (view->regsets[i].core_note_type == type) rs = &view->regsets[i];
    if (!rs) return -EINVAL;
    u32 iov[2];
    if (copy_from_user(iov, user_ptr_from_addr<const void>(data), sizeof(iov))) return -EFAULT;
    unsigned full = rs->n * rs->size, size = iov[1] < full ? iov[1] : full;
    if (size % rs->size) return -EINVAL;
    void* buf = nullptr;
    long ret;
    if (request == PTRACE_GETREGSET) {
        int n = regset_fetch_alloc(t, rs, size, &buf);
        ret = n < 0 ? n : copy_to_user(user_ptr_from_addr<void>(iov[0]), buf, n) ? -EFAULT : 0;
        if (n >= 0) size = (unsigned)n;
    } else if (!rs->set) {
        ret = -EOPNOTSUPP;
    } else {
        buf = kmalloc(size ? size : 1, GFP_KERNEL);
        if (!buf) return -ENOMEM;
        ret = copy_from_user(buf, user_ptr_from_addr<const void>(iov[0]), size) ? -EFAULT : rs->set(t, rs, buf, size);
    }
    if (buf) kvfree(buf);
    if (!ret) {
        iov[1] = size;
        if (copy_to_user(user_ptr_from_addr<char>(data) + 4, &iov[1], 4)) ret = -EFAULT;
    }
    return ret;
}

// GET_SYSCALL_INFO: the kind of system-call stop, the instruction and stack
// pointers and the call's entry, exit or filter details; at most `size`
// bytes are copied, the answer is the record's full length.
static long ptrace_syscall_info(task_struct* t, unsigned long size, unsigned long data) {
    const register_frame* regs = t->thread.regs;
    if (!regs) return -EIO;
    u8 rec[88] = {};
    int kind = syscall_stop_kind(t);
    auto put32 = [&](unsigned off, u32 v) { memcpy(rec + off, &v, 4); };
    auto put64 = [&](unsigned off, u64 v) { memcpy(rec + off, &v, 8); };
    rec[0] = (u8)kind;
    put32(4, 0x14);  // the audit architecture number of 32-bit PowerPC
    put64(8, regs->nip);
    put64(16, regs->gpr[1]);
    unsigned len = 24;
    if (kind == 1 || kind == 3) {
        syscall_info_entry e;
        len = (unsigned)syscall_info_get_entry(regs, &e);
        memcpy(rec + 24, &e, sizeof(e));
        if (kind == 3) {
            put32(80, (u32)t->ptrace_message);
            len = 84;
        }
    } else if (kind == 2) {
        // A failed call has CR0[SO] set and its error number in r3.
        bool error = regs->ccr & 0x10000000;
        put64(24, error ? (u64)-(s64)regs->gpr[3] : (u64)regs->gpr[3]);
        rec[32] = error;
        len = 33;
    }
    unsigned n = size < len ? (unsigned)size : len;
    if (n && copy_to_user(user_ptr_from_addr<void>(data), rec, n)) return -EFAULT;
    return len;
}

extern "C" long ptrace_generic_request(task_struct* t, long request, unsigned long addr, unsigned long data) {
    switch (request) {
    case PTRACE_PEEKTEXT:
    case PTRACE_PEEKDATA:
    case PTRACE_POKETEXT:
    case PTRACE_POKEDATA: {
        // A debugger reaches read-only text too: breakpoints land in a
        // private copy of the page, never in the file.
        bool poke = request == PTRACE_POKETEXT || request == PTRACE_POKEDATA;
        u32 word = poke ? (u32)data : 0;
        int n = ptrace_access_memory(t, addr, &word, 4, poke ? REMOTE_FORCE | REMOTE_WRITE : REMOTE_FORCE);
        if (n != 4) return -EIO;
        if (!poke) return copy_to_user(user_ptr_from_addr<void>(data), &word, 4) ? -EFAULT : 0;
        return 0;
    }
    case PTRACE_CONT:
    case PTRACE_SYSCALL:
    case PTRACE_SINGLESTEP:
    case PTRACE_SINGLEBLOCK:
        return ptrace_resume(t, request, data);
    case PTRACE_KILL:
        send_sig(SIGKILL, t, 1);
        return 0;
    case PTRACE_DETACH: {
        if (!valid_signal(data)) return -EIO;
        single_step_disable(t);
        unsigned long irq = tasklist_lock_irq();
        t->exit_code = (int)data;
        bool dead = ptrace_detach_one(current, t);
        tasklist_unlock_irq(irq);
        if (dead) task_release(t);
        return 0;
    }
    case PTRACE_SETOPTIONS:
        // As at seize: the filter suspension is known but not supported.
        if ((data & ~(unsigned long)PTRACE_O_MASK) || (data & PTRACE_O_SUSPEND_SECCOMP)) return -EINVAL;
        t->ptrace = (t->ptrace & ((1u << PT_OPT_FLAG_SHIFT) - 1 | PT_SEIZED)) | (unsigned)(data << PT_OPT_FLAG_SHIFT);
        return 0;
    case PTRACE_GETEVENTMSG:
        return copy_to_user(user_ptr_from_addr<void>(data), &t->ptrace_message, sizeof(u32)) ? -EFAULT : 0;
    case PTRACE_GETSIGINFO:
        if (!t->last_siginfo) return -EINVAL;
        return siginfo_copy_to_user(user_ptr_from_addr<void>(data), t->last_siginfo);
    case PTRACE_SETSIGINFO:
        if (!t->last_siginfo) return -EINVAL;
        return siginfo_copy_from_user(t->last_siginfo, user_ptr_from_addr<const void>(data));
    case PTRACE_GETREGSET:
    case PTRACE_SETREGSET:
        return ptrace_regset(t, request, addr, data);
    case PTRACE_GET_SYSCALL_INFO:
        return ptrace_syscall_info(t, addr, data);
    case PTRACE_INTERRUPT: {
        if (!(t->ptrace & PT_SEIZED)) return -EIO;
        unsigned long irq;
        if (task_sighand_lock(t, &irq)) {
            if (jobctl_set_pending(t, jc_trap_stop)) signal_wake_task(t, 0);
            task_sighand_unlock(t, &irq);
        }
        return 0;
    }
    case PTRACE_LISTEN: {
        if (!(t->ptrace & PT_SEIZED)) return -EIO;
        unsigned long irq;
        long ret = -EIO;
        if (task_sighand_lock(t, &irq)) {
            if (t->last_siginfo && ((t->last_siginfo->si_code >> 8) & 0xff) == 0x80) {
                t->jobctl |= jc_listening;
                if (t->jobctl & jc_trap_notify) signal_wake_task(t, __TASK_TRACED);
                ret = 0;
            }
            task_sighand_unlock(t, &irq);
        }
        return ret;
    }
    default:
        return -EIO;
    }
}
