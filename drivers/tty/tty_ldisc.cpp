// Line disciplines: the registry, instances on lines, switching a line to
// another discipline with its fall-back chain, and the discipline's part
// in hangup, creation and release of a line.
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/jiffies.h>
#include <orvex/module.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/tty.h>
#include <orvex/umh.h>

namespace {

ssize_t n_null_read(tty*, file*, u8*, size_t, void**, unsigned long) { return -EOPNOTSUPP; }
ssize_t n_null_write(tty*, file*, const u8*, size_t) { return -EOPNOTSUPP; }

const tty_ldisc n_null_ops = {.name = "n_null", .num = N_NULL, .read = n_null_read, .write = n_null_write};

DEFINE_SPINLOCK(tty_ldisc_table_lock);

const tty_ldisc* ldisc_lookup_pinned(int num) {
    spinlock_irqsave_guard g(&tty_ldisc_table_lock);
    const tty_ldisc* ops = tty_ldisc_table[num];
    if (!ops) return (const tty_ldisc*)ERR_PTR(-EINVAL);
    if (!try_module_get(ops->owner)) return (const tty_ldisc*)ERR_PTR(-EAGAIN);
    return ops;
}

// The common step of creation, switch and fall-back: the instance becomes
// the line's and is opened.
int ldisc_install(tty* t, tty_ldisc_instance* ld) {
    t->ldisc = ld;
    down_write(&t->termios_rwsem);
    t->termios.c_line = ld->ops->num;
    up_write(&t->termios_rwsem);
    t->ldisc_private = nullptr;
    t->receive_space = 0;
    return ldisc_open_instance(t, ld);
}

// Gets and installs a fresh instance of num; an instance that fails to
// open is dropped again and the line left without one.
bool ldisc_try_restore(tty* t, int num) {
    tty_ldisc_instance* ld = ldisc_instance_get(t, num);
    if (IS_ERR(ld)) return false;
    if (ldisc_install(t, ld) == 0) return true;
    ldisc_instance_put(ld);
    t->ldisc = nullptr;
    return false;
}

void ldisc_kill(tty* t) {
    if (!t->ldisc) return;
    ldisc_detach(t);
}

}  // namespace

extern "C" {

int ldisc_autoload = 1;

// n_tty and n_null are always present; other disciplines register here.
const tty_ldisc* tty_ldisc_table[NR_LDISCS] = {
    &n_tty_ops, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr,    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr,    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &n_null_ops, nullptr, nullptr,
    nullptr,
};

int tty_register_ldisc(const tty_ldisc* ld) {
    if ((unsigned)ld->num >= NR_LDISCS) return -EINVAL;
    spinlock_irqsave_guard g(&tty_ldisc_table_lock);
    tty_ldisc_table[ld->num] = ld;
    return 0;
}

void tty_unregister_ldisc(const tty_ldisc* ld) {
    if ((unsigned)ld->num >= NR_LDISCS) return;
    spinlock_irqsave_guard g(&tty_ldisc_table_lock);
    tty_ldisc_table[ld->num] = nullptr;
}

// A discipline not registered yet may come from a module, which only
// callers allowed to load modules get when autoloading is off.
tty_ldisc_instance* ldisc_instance_get(tty* t, int num) {
    if ((unsigned)num >= NR_LDISCS) return (tty_ldisc_instance*)ERR_PTR(-EINVAL);
    const tty_ldisc* ops = ldisc_lookup_pinned(num);
    if (IS_ERR(ops)) {
        if (!capable(CAP_SYS_MODULE) && !ldisc_autoload) return (tty_ldisc_instance*)ERR_PTR(-EPERM);
        request_module("tty-ldisc-%d", num);
        ops = ldisc_lookup_pinned(num);
        if (IS_ERR(ops)) return (tty_ldisc_instance*)ops;
    }
    auto* ld = (tty_ldisc_instance*)kmalloc(sizeof(tty_ldisc_instance), GFP_KERNEL | __GFP_NOFAIL);
    ld->ops = ops;
    ld->line = t;
    return ld;
}

void ldisc_instance_put(tty_ldisc_instance* ld) {
    if (!ld) {
        pr_warn("tty: put of a null discipline instance\n");
        return;
    }
    {
        spinlock_irqsave_guard g(&tty_ldisc_table_lock);
        module_put(ld->ops->owner);
    }
    kfree(ld);
}

int ldisc_open_instance(tty* t, tty_ldisc_instance* ld) {
    if (tty_flag(t, TTY_LDISC_OPEN)) pr_warn("%s %s: discipline already open\n", tty_drv_name_of(t), t->name);
    tty_flag_set(t, TTY_LDISC_OPEN);
    if (ld->ops->open) {
        int r = ld->ops->open(t);
        if (r) tty_flag_clear(t, TTY_LDISC_OPEN);
        return r;
    }
    return 0;
}

void ldisc_close_instance(tty* t, tty_ldisc_instance* ld) {
    if (!tty_flag(t, TTY_LDISC_OPEN)) pr_warn("%s %s: discipline not open\n", tty_drv_name_of(t), t->name);
    tty_flag_clear(t, TTY_LDISC_OPEN);
    if (ld->ops->close) ld->ops->close(t);
}

void ldisc_detach(tty* t) {
    tty_ldisc_instance* ld = t->ldisc;
    ldisc_close_instance(t, ld);
    ldisc_instance_put(ld);
    t->ldisc = nullptr;
}

// Ordinary operations hold the discipline as readers; the lock is the
// writer side, taken with a time-out so a stuck reader cannot hang a switch.
int ldisc_lock_line(tty* t, unsigned long timeout) {
    tty_flag_set(t, TTY_LDISC_CHANGING);
    wake_up_interruptible_all(&t->read_wait);
    wake_up_interruptible_all(&t->write_wait);
    if (!ldsem_down_write(&t->ldisc_sem, (long)timeout)) return -EBUSY;
    tty_flag_set(t, TTY_LDISC_HALTED);
    return 0;
}

void ldisc_unlock_line(tty* t) {
    tty_flag_clear(t, TTY_LDISC_HALTED);
    tty_flag_clear(t, TTY_LDISC_CHANGING);
    ldsem_up_write(&t->ldisc_sem);
}

tty_ldisc_instance* ldisc_ref_waiting(tty* t) {
    ldsem_down_read(&t->ldisc_sem, MAX_SCHEDULE_TIMEOUT);
    if (!t->ldisc) {
        ldsem_up_read(&t->ldisc_sem);
        return nullptr;
    }
    return t->ldisc;
}

tty_ldisc_instance* tty_ldisc_ref(tty* t) {
    if (!ldsem_down_read_trylock(&t->ldisc_sem)) return nullptr;
    if (!t->ldisc) {
        ldsem_up_read(&t->ldisc_sem);
        return nullptr;
    }
    return t->ldisc;
}

void tty_ldisc_deref(tty_ldisc_instance* ld) { ldsem_up_read(&ld->line->ldisc_sem); }

int ldisc_switch(tty* t, int num) {
    if ((unsigned)num >= NR_LDISCS) return -EINVAL;
    tty_ldisc_instance* fresh = ldisc_instance_get(t, num);
    if (IS_ERR(fresh)) return (int)PTR_ERR(fresh);
    tty_line_lock(t);
    int ret = ldisc_lock_line(t, TTY_LDISC_LOCK_TIMEOUT);
    if (ret) {
        ldisc_instance_put(fresh);
        tty_line_unlock(t);
        return ret;
    }
    tty_ldisc_instance* old = t->ldisc;
    int old_num = old ? old->ops->num : -1;
    if (!old || tty_flag(t, TTY_HUPPED)) {
        ret = -EIO;
    } else if (old_num == num) {
        ret = 0;
    } else if (t->ops->ldisc_allowed && (ret = t->ops->ldisc_allowed(t, num)) != 0) {
    } else {
        ldisc_close_instance(t, old);
        ret = ldisc_install(t, fresh);
        if (ret) {
            ldisc_instance_put(fresh);
            t->ldisc = nullptr;
            // The old discipline, then n_tty, then n_null.
            if (!ldisc_try_restore(t, old_num)) {
                pr_warn("Falling back ldisc for %s.\n", t->name);
                if (!ldisc_try_restore(t, N_TTY) && !ldisc_try_restore(t, N_NULL))
                    panic("Couldn't open N_NULL ldisc for %s.", t->name);
            }
        }
        fresh = nullptr;
        if (t->ldisc->ops->num != old_num && t->ops->ldisc_changed) {
            down_read(&t->termios_rwsem);
            t->ops->ldisc_changed(t);
            up_read(&t->termios_rwsem);
        }
        ldisc_unlock_line(t);
        if (t->port) flip_restart_work(t->port);
        ldisc_instance_put(old);
        tty_line_unlock(t);
        return ret;
    }
    ldisc_instance_put(fresh);
    ldisc_unlock_line(t);
    tty_line_unlock(t);
    return ret;
}

// With the discipline lock held: the line gets a fresh instance of num.
int ldisc_reinstall(tty* t, int num) {
    if ((unsigned)num >= NR_LDISCS) return -EINVAL;
    tty_ldisc_instance* ld = ldisc_instance_get(t, num);
    if (IS_ERR(ld)) {
        BUG_ON(num == N_TTY);
        return (int)PTR_ERR(ld);
    }
    if (t->ldisc) ldisc_detach(t);
    int r = ldisc_install(t, ld);
    if (r) {
        ldisc_instance_put(ld);
        t->ldisc = nullptr;
    }
    return r;
}

void ldisc_hangup_line(tty* t, bool recreate) {
    if (tty_ldisc_instance* ld = tty_ldisc_ref(t)) {
        if (ld->ops->flush_buffer) ld->ops->flush_buffer(t);
        if (t->ops->flush_buffer) t->ops->flush_buffer(t);
        if (tty_flag(t, TTY_DO_WRITE_WAKEUP) && ld->ops->writer_wakeup) ld->ops->writer_wakeup(t);
        if (ld->ops->hangup) ld->ops->hangup(t);
        tty_ldisc_deref(ld);
    }
    wake_up_interruptible_all(&t->write_wait);
    wake_up_interruptible_all(&t->read_wait);
    ldisc_lock_line(t, MAX_SCHEDULE_TIMEOUT);
    if (t->driver->flags & TTY_DRIVER_RESET_TERMIOS) {
        down_write(&t->termios_rwsem);
        t->termios = t->driver->default_termios;
        t->termios.c_ispeed = termios_input_rate(&t->termios);
        t->termios.c_ospeed = tty_termios_baud_rate(&t->termios);
        up_write(&t->termios_rwsem);
    }
    if (t->ldisc) {
        if (recreate) {
            if (ldisc_reinstall(t, t->termios.c_line) < 0 && ldisc_reinstall(t, N_TTY) < 0)
                WARN_ON(ldisc_reinstall(t, N_NULL) < 0);
        } else {
            // Later operations find no discipline and see a hung-up line.
            ldisc_kill(t);
        }
    }
    ldisc_unlock_line(t);
}

int ldisc_setup_line(tty* t, tty* linked) {
    int r = ldisc_open_instance(t, t->ldisc);
    if (r || !linked) return r;
    r = ldisc_open_instance(linked, linked->ldisc);
    if (r) ldisc_close_instance(t, t->ldisc);
    return r;
}

// The final close: both lines of a pair are write-locked, the one at the
// lower address first, and lose their disciplines.
void ldisc_release_line(tty* t) {
    tty* o = t->link;
    if (o == t) {
        WARN_ON(true);
        o = nullptr;
    }
    tty* first = o && o < t ? o : t;
    tty* second = o ? (first == t ? o : t) : nullptr;
    ldsem_down_write(&first->ldisc_sem, MAX_SCHEDULE_TIMEOUT);
    if (second) ldsem_down_write(&second->ldisc_sem, MAX_SCHEDULE_TIMEOUT);
    tty_flag_set(t, TTY_LDISC_HALTED);
    if (o) tty_flag_set(o, TTY_LDISC_HALTED);
    ldisc_kill(t);
    if (o) ldisc_kill(o);
    if (second) ldsem_up_write(&second->ldisc_sem);
    ldsem_up_write(&first->ldisc_sem);
}

int ldisc_init_line(tty* t) {
    tty_ldisc_instance* ld = ldisc_instance_get(t, N_TTY);
    if (IS_ERR(ld)) return (int)PTR_ERR(ld);
    t->ldisc = ld;
    return 0;
}

void ldisc_deinit_line(tty* t) {
    if (t->ldisc) ldisc_instance_put(t->ldisc);
    t->ldisc = nullptr;
}

void ldisc_flush_line(tty* t) {
    tty_ldisc_instance* ld = tty_ldisc_ref(t);
    flip_flush(t, ld);
    if (ld) tty_ldisc_deref(ld);
}

// /proc/tty/ldiscs
static void* ldiscs_start(seq_file*, s64* pos) { return *pos < NR_LDISCS ? (void*)(long)(*pos + 1) : nullptr; }
static void* ldiscs_next(seq_file*, void*, s64* pos) {
    ++*pos;
    return *pos < NR_LDISCS ? (void*)(long)(*pos + 1) : nullptr;
}
static void ldiscs_stop(seq_file*, void*) {}
static int ldiscs_show(seq_file* m, void* v) {
    int num = (int)(long)v - 1;
    const tty_ldisc* ops = ldisc_lookup_pinned(num);
    if (IS_ERR(ops)) return 0;
    seq_printf(m, "%-10s %2d\n", ops->name ? ops->name : "???", num);
    spinlock_irqsave_guard g(&tty_ldisc_table_lock);
    module_put(ops->owner);
    return 0;
}

const seq_ops tty_ldiscs_seq_ops = {ldiscs_start, ldiscs_stop, ldiscs_next, ldiscs_show};

}
