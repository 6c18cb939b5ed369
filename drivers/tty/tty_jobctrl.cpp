// Job control: the controlling terminal of a session and its foreground
// process group, the checks that stop background processes, the job-control
// ioctls, what a hangup or the session leader's exit sends, and the tty lock.
#include <orvex/capability.h>
#include <orvex/errno.h>
#include <orvex/fork.h>
#include <orvex/fs.h>
#include <orvex/pid.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/tty.h>
#include <orvex/uaccess.h>

extern "C" int pgrp_orphan_check(pid* pgrp, task_struct* ignored);
extern "C" bool current_pgrp_is_orphaned();

namespace {

constexpr unsigned kTiocsctty = 0x540e, kTiocnotty = 0x5422;
constexpr unsigned kTiocgpgrp = 0x40047477, kTiocspgrp = 0x80047476, kTiocgsid = 0x5429;

bool is_pty_master(const tty* t) {
    return t->driver->type == TTY_DRIVER_TYPE_PTY && t->driver->subtype == PTY_TYPE_MASTER;
}

tty* ctty_of(task_struct* t) { return (tty*)t->signal->tty; }

void put_pid_safe(pid* p) {
    if (p) put_pid(p);
}

// Makes the line the controlling terminal of the caller's session.
void tty_set_ctty(tty* t) {
    pid *old_pgrp, *old_session;
    {
        spinlock_irqsave_guard g(&t->ctrl.lock);
        old_pgrp = t->ctrl.pgrp;
        old_session = t->ctrl.session;
        t->ctrl.pgrp = pid_get(task_pid_ptr(current, PIDTYPE_PGID));
        t->ctrl.session = pid_get(task_pid_ptr(current, PIDTYPE_SID));
    }
    put_pid_safe(old_pgrp);
    put_pid_safe(old_session);
    unsigned long flags;
    task_sighand_lock(current, &flags);
    tty* old = ctty_of(current);
    pid* old_fg = current->signal->old_tty_pgrp;
    tty_ref_get(t);
    current->signal->tty = t;
    current->signal->old_tty_pgrp = nullptr;
    task_sighand_unlock(current, &flags);
    if (old) tty_kref_put(old);
    put_pid_safe(old_fg);
}

void session_clear_ctty_locked(pid* session) {
    if (!session) return;
    task_struct* p;
    do_each_pid_task(session, PIDTYPE_SID, p) tty_clear_ctty(p);
}

bool sig_blocked_or_ignored(int sig) {
    if (sigismember(&current->blocked, sig)) return true;
    return current->sighand->action[sig - 1].handler == SIG_IGN;
}

int tiocsctty(tty* t, file* f, int steal) {
    int ret = 0;
    tty_line_lock(t);
    unsigned long irq = tasklist_lock_irq();
    if (current->signal->leader && task_pid_ptr(current, PIDTYPE_SID) == t->ctrl.session) goto unlock;
    if (!current->signal->leader || current->signal->tty) {
        ret = -EPERM;
        goto unlock;
    }
    if (t->ctrl.session) {
        if (steal == 1 && capable(CAP_SYS_ADMIN)) {
            session_clear_ctty_locked(t->ctrl.session);
        } else {
            ret = -EPERM;
            goto unlock;
        }
    }
    if (!(f->mode & FM_READ) && !capable(CAP_SYS_ADMIN)) {
        ret = -EPERM;
        goto unlock;
    }
    tasklist_unlock_irq(irq);
    tty_set_ctty(t);
    tty_line_unlock(t);
    return 0;
unlock:
    tasklist_unlock_irq(irq);
    tty_line_unlock(t);
    return ret;
}

int tiocgpgrp(tty* t, tty* real, user_ptr<void> arg) {
    if (t == real && current->signal->tty != real) return -ENOTTY;
    pid* pg = tty_fg_group_get(real);
    int nr = pg ? pid_vnr(pg) : 0;
    put_pid_safe(pg);
    return put_user_u32((u32)nr, arg);
}

int tiocspgrp(tty* t, tty* real, user_ptr<void> arg) {
    int err = tty_bg_check(real);
    if (err == -EIO) return -ENOTTY;
    if (err) return err;
    int nr;
    if (copy_from_user(&nr, arg, sizeof(nr))) return -EFAULT;
    if (nr < 0) return -EINVAL;
    (void)t;
    spinlock_irqsave_guard g(&real->ctrl.lock);
    if (current->signal->tty != real || real->ctrl.session != task_pid_ptr(current, PIDTYPE_SID)) return -ENOTTY;
    pid* pg = pid_lookup_in_current_ns(nr);
    if (!pg) return -ESRCH;
    task_struct* member = pid_first_task(pg, PIDTYPE_PGID);
    if (!member) member = pid_first_task(pg, PIDTYPE_PID);
    if (!member) return -ESRCH;
    if (task_pid_ptr(member, PIDTYPE_SID) != task_pid_ptr(current, PIDTYPE_SID)) return -EPERM;
    pid* old = real->ctrl.pgrp;
    real->ctrl.pgrp = pid_get(pg);
    if (old) put_pid(old);
    return 0;
}

int tiocgsid(tty* t, tty* real, user_ptr<void> arg) {
    if (t == real && current->signal->tty != real) return -ENOTTY;
    pid* sid;
    {
        spinlock_irqsave_guard g(&real->ctrl.lock);
        sid = real->ctrl.session ? pid_get(real->ctrl.session) : nullptr;
    }
    if (!sid) return -ENOTTY;
    int nr = pid_vnr(sid);
    put_pid(sid);
    return put_user_u32((u32)nr, arg);
}

}  // namespace

extern "C" {

void tty_signal_fg(tty* t, int sig) {
    pid* pgrp;
    {
        spinlock_irqsave_guard g(&t->ctrl.lock);
        pgrp = t->ctrl.pgrp ? pid_get(t->ctrl.pgrp) : nullptr;
    }
    if (!pgrp) return;
    signal_send_to_pgrp(pgrp, sig, 1);
    put_pid(pgrp);
}

void tty_line_lock(tty* t) {
    tty_ref_get(t);
    mutex_lock(&t->tty_lock_mutex);
}

int tty_line_lock_interruptible(tty* t) {
    tty_ref_get(t);
    if (mutex_lock_interruptible(&t->tty_lock_mutex)) {
        tty_kref_put(t);
        return -EINTR;
    }
    return 0;
}

void tty_line_unlock(tty* t) {
    mutex_unlock(&t->tty_lock_mutex);
    tty_kref_put(t);
}

void tty_line_lock_subclass(tty*) {}

void tty_partner_lock(tty* t) {
    if (t->link && t->link != t) tty_line_lock(t->link);
}

void tty_partner_unlock(tty* t) {
    if (t->link && t->link != t) tty_line_unlock(t->link);
}

tty* tty_get_current() {
    unsigned long flags;
    task_sighand_lock(current, &flags);
    tty* t = ctty_of(current);
    if (t) tty_ref_get(t);
    task_sighand_unlock(current, &flags);
    return t;
}

pid* tty_fg_group_get(tty* t) {
    spinlock_irqsave_guard g(&t->ctrl.lock);
    return t->ctrl.pgrp ? pid_get(t->ctrl.pgrp) : nullptr;
}

int tty_bg_check_sig(tty* t, int sig) {
    if (current->signal->tty != t) return 0;
    pid* pgrp = tty_fg_group_get(t);
    int ret = 0;
    if (!pgrp) {
        pr_warn("%s %s: sig=%d, tty->pgrp == NULL!\n", tty_drv_name_of(t), t->name, sig);
        return 0;
    }
    if (pgrp != task_pid_ptr(current, PIDTYPE_PGID)) {
        if (sig_blocked_or_ignored(sig)) {
            if (sig == SIGTTIN) ret = -EIO;
        } else if (current_pgrp_is_orphaned()) {
            ret = -EIO;
        } else {
            signal_send_to_pgrp(task_pid_ptr(current, PIDTYPE_PGID), sig, 1);
            set_tsk_thread_flag(current, TIF_SIGPENDING);
            ret = -ERESTARTSYS;
        }
    }
    put_pid(pgrp);
    return ret;
}

int tty_bg_check(tty* t) { return tty_bg_check_sig(t, SIGTTOU); }

void tty_set_ctty_on_open(file* f, tty* t) {
    unsigned long irq = tasklist_lock_irq();
    unsigned long flags;
    task_sighand_lock(current, &flags);
    bool take = current->signal->leader && !current->signal->tty && !t->ctrl.session && (f->mode & FM_READ);
    task_sighand_unlock(current, &flags);
    tasklist_unlock_irq(irq);
    if (take) tty_set_ctty(t);
}

void tty_clear_ctty(task_struct* task) {
    unsigned long flags;
    task_sighand_lock(task, &flags);
    tty* t = ctty_of(task);
    task->signal->tty = nullptr;
    task_sighand_unlock(task, &flags);
    if (t) tty_kref_put(t);
}

void tty_clear_session(pid* session) {
    unsigned long irq = tasklist_lock_irq();
    session_clear_ctty_locked(session);
    tasklist_unlock_irq(irq);
}

int tty_hangup_signal_session(tty* t, bool session_exit) {
    int refs = 0;
    pid* taken = nullptr;
    unsigned long irq = tasklist_lock_irq();
    pid* session = t->ctrl.session;
    task_struct* p;
    if (session) {
        do_each_pid_task(session, PIDTYPE_SID, p) {
            unsigned long flags;
            task_sighand_lock(p, &flags);
            if (p->signal->tty == t) {
                p->signal->tty = nullptr;
                refs++;
            }
            if (p->signal->leader) {
                signal_send_to_pid(task_pid_ptr(p, PIDTYPE_TGID), SIGHUP, 1);
                signal_send_to_pid(task_pid_ptr(p, PIDTYPE_TGID), SIGCONT, 1);
                pid* old = p->signal->old_tty_pgrp;
                {
                    spinlock_irqsave_guard g(&t->ctrl.lock);
                    if (t->ctrl.pgrp) {
                        p->signal->old_tty_pgrp = pid_get(t->ctrl.pgrp);
                        if (!taken) taken = pid_get(t->ctrl.pgrp);
                    } else {
                        p->signal->old_tty_pgrp = nullptr;
                    }
                }
                put_pid_safe(old);
            }
            task_sighand_unlock(p, &flags);
        }
    }
    tasklist_unlock_irq(irq);
    if (taken) {
        if (session_exit) signal_send_to_pgrp(taken, SIGHUP, 1);
        put_pid(taken);
    }
    return refs;
}

void tty_disassociate_ctty(int on_exit) {
    if (!current->signal->leader) return;
    tty* t = tty_get_current();
    if (t) {
        if (on_exit && !(t->driver->type == TTY_DRIVER_TYPE_PTY)) {
            tty_hangup_now_session(t);
        } else {
            pid* pg = tty_fg_group_get(t);
            if (pg) {
                signal_send_to_pgrp(pg, SIGHUP, on_exit);
                if (!on_exit) signal_send_to_pgrp(pg, SIGCONT, on_exit);
                put_pid(pg);
            }
        }
        tty_kref_put(t);
    } else if (on_exit) {
        unsigned long flags;
        task_sighand_lock(current, &flags);
        pid* old = current->signal->old_tty_pgrp;
        current->signal->old_tty_pgrp = nullptr;
        task_sighand_unlock(current, &flags);
        if (old) {
            signal_send_to_pgrp(old, SIGHUP, on_exit);
            signal_send_to_pgrp(old, SIGCONT, on_exit);
            put_pid(old);
        }
        return;
    }
    t = tty_get_current();
    if (t) {
        tty_line_lock(t);
        pid *pg, *sid;
        {
            spinlock_irqsave_guard g(&t->ctrl.lock);
            pg = t->ctrl.pgrp;
            sid = t->ctrl.session;
            t->ctrl.pgrp = t->ctrl.session = nullptr;
        }
        put_pid_safe(pg);
        put_pid_safe(sid);
        tty_line_unlock(t);
        tty_kref_put(t);
    }
    unsigned long flags;
    task_sighand_lock(current, &flags);
    pid* old = current->signal->old_tty_pgrp;
    current->signal->old_tty_pgrp = nullptr;
    task_sighand_unlock(current, &flags);
    put_pid_safe(old);
    tty_clear_session(task_pid_ptr(current, PIDTYPE_SID));
}

int tty_jobctl_ioctl(tty* t, tty* real, file* f, unsigned cmd, user_ptr<void> arg) {
    switch (cmd) {
    case kTiocsctty:
        return tiocsctty(real, f, (int)user_ptr_addr(arg));
    case kTiocnotty:
        if (current->signal->tty != t) return -ENOTTY;
        tty_disassociate_ctty(0);
        tty_clear_ctty(current);
        return 0;
    case kTiocgpgrp:
        return tiocgpgrp(is_pty_master(t) ? nullptr : t, real, arg);
    case kTiocspgrp:
        return tiocspgrp(t, real, arg);
    case kTiocgsid:
        return tiocgsid(is_pty_master(t) ? nullptr : t, real, arg);
    default:
        return -ENOIOCTLCMD;
    }
}

}  // extern "C"
