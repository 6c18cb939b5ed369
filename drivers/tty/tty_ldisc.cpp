// The line-discipline registry, instances and the line's discipline lock.
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/jiffies.h>
#include <orvex/sched.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/tty.h>

namespace {

ssize_t n_null_read(tty*, file*, u8*, size_t, void**, unsigned long) { return -EOPNOTSUPP; }
ssize_t n_null_write(tty*, file*, const u8*, size_t) { return -EOPNOTSUPP; }

const tty_ldisc n_null_ops = {.name = "n_null", .num = N_NULL, .read = n_null_read, .write = n_null_write};

DEFINE_SPINLOCK(tty_ldisc_table_lock);

}  // namespace

extern "C" {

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

tty_ldisc_instance* ldisc_instance_get(tty* t, int num) {
    if ((unsigned)num >= NR_LDISCS) return (tty_ldisc_instance*)ERR_PTR(-EINVAL);
    const tty_ldisc* ops;
    {
        spinlock_irqsave_guard g(&tty_ldisc_table_lock);
        ops = tty_ldisc_table[num];
    }
    if (!ops) return (tty_ldisc_instance*)ERR_PTR(-EINVAL);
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

// Ordinary operations hold the discipline as readers; the lock is the
// writer side, taken with a time-out so a stuck reader cannot hang a switch.
int ldisc_lock_line(tty* t, unsigned long timeout) {
    tty_flag_set(t, TTY_LDISC_CHANGING);
    wake_up_interruptible_all(&t->read_wait);
    wake_up_interruptible_all(&t->write_wait);
    unsigned long end = jiffies + timeout;
    while (!down_write_trylock(&t->ldisc_sem)) {
        if (time_after(jiffies, end)) {
            tty_flag_clear(t, TTY_LDISC_CHANGING);
            return -EBUSY;
        }
        schedule_timeout_uninterruptible(1);
    }
    tty_flag_set(t, TTY_LDISC_HALTED);
    return 0;
}

void ldisc_unlock_line(tty* t) {
    tty_flag_clear(t, TTY_LDISC_HALTED);
    tty_flag_clear(t, TTY_LDISC_CHANGING);
    up_write(&t->ldisc_sem);
}

tty_ldisc_instance* tty_ldisc_ref(tty* t) {
    if (!down_read_trylock(&t->ldisc_sem)) return nullptr;
    if (!t->ldisc || !tty_flag(t, TTY_LDISC_OPEN)) {
        up_read(&t->ldisc_sem);
        return nullptr;
    }
    return t->ldisc;
}

void tty_ldisc_deref(tty_ldisc_instance* ld) { up_read(&ld->line->ldisc_sem); }

}
