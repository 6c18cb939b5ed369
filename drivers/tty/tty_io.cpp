// TTY drivers and lines: driver records, line names, creation of a line on
// first open with its n_tty discipline, and its teardown at the last close.
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/module.h>
#include <orvex/pid.h>
#include <orvex/printk.h>
#include <orvex/ratelimit.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/tty.h>

extern "C" {

// Builds drivers and lines and takes them apart by reference count. tty_init_dev allocates a line,
// has it installed, ties it to its port and sets up the discipline; it returns with tty_lock_mutex
// held and expects the caller to hold tty_registry_mutex. tty_release_line undoes this through
// tty_remove_line, and the last tty_kref_put queues tty_release_work, which also drops the
// references on the driver and its module. Settings outlive a line in the driver's termios slots
// unless the driver resets them.
const ktermios tty_std_termios = {
    ICRNL | IXON,
    OPOST | ONLCR,
    0xf | CSIZE | CREAD | HUPCL,
    lflag_echo_ke | ECHOE | ECHOK | ECHO | lflag_echo_ctl | ISIG | ICANON | IEXTEN,
    {3, 0x1c, 0x7f, 0x15, 4, 1, 0, 0, 0, 0, 0x17, 0x12, 0x1a, 0x11, 0x13, 0x16, 0x0f, 0, 0},
    0,
    38400,
    38400,
};

DEFINE_MUTEX(tty_registry_mutex);
LIST_HEAD(tty_driver_list);

// Failure comes back as an ERR_PTR, not as null. An unnumbered node has no index in its name and
// so may have just one line. Depending on the flags, ttys and termios or ports stay null, which
// later code has to test for.
tty_drv* __tty_alloc_driver(unsigned lines, module* owner, unsigned flags) {
    if (!lines || ((flags & TTY_DRIVER_UNNUMBERED_NODE) && lines > 1)) return (tty_drv*)ERR_PTR(-EINVAL);
    auto* d = (tty_drv*)kzalloc(sizeof(tty_drv), GFP_KERNEL);
    if (!d) return (tty_drv*)ERR_PTR(-ENOMEM);
    atomic_set(&d->kref, 1);
    d->num = lines;
    d->owner = owner;
    d->flags = flags;
    INIT_LIST_HEAD(&d->list);
    if (!(flags & TTY_DRIVER_DEVPTS_MEM)) {
        d->ttys = (tty**)kzalloc(lines * sizeof(tty*), GFP_KERNEL);
        d->termios = (ktermios**)kzalloc(lines * sizeof(ktermios*), GFP_KERNEL);
        if (!d->ttys || !d->termios) goto fail;
    }
    if (!(flags & TTY_DRIVER_DYNAMIC_ALLOC)) {
        d->ports = (tty_port**)kzalloc(lines * sizeof(tty_port*), GFP_KERNEL);
        d->cdevs = (cdev**)kzalloc(lines * sizeof(cdev*), GFP_KERNEL);
        if (!d->ports || !d->cdevs) goto fail;
    } else {
        d->cdevs = (cdev**)kzalloc(sizeof(cdev*), GFP_KERNEL);
        if (!d->cdevs) goto fail;
    }
    return d;
fail:
    // The driver was zeroed, so arrays not reached yet are null, which kfree accepts.
    kfree(d->ports);
    kfree(d->cdevs);
    kfree(d->ttys);
    kfree(d->termios);
    kfree(d);
    return (tty_drv*)ERR_PTR(-ENOMEM);
}

static void tty_destroy_driver(tty_drv* d) {
    kfree(d->line_devs);
    if (d->termios) {
        for (unsigned i = 0; i < d->num; i++) kfree(d->termios[i]);
    }
    kfree(d->ports);
    kfree(d->cdevs);
    kfree(d->ttys);
    kfree(d->termios);
    kfree(d);
}

void tty_driver_kref_put(tty_drv* d) {
    if (atomic_sub_return(1, &d->kref) == 0) tty_destroy_driver(d);
}

int tty_format_line_name(const tty_drv* d, int index, char* buf) {
    if (d->flags & TTY_DRIVER_UNNUMBERED_NODE) return snprintf(buf, 64, "%s", d->name);
    return snprintf(buf, 64, "%s%d", d->name, index + d->name_offset);
}

// Pseudo-terminal lines are named by a letter for each group of 16 and a
// hexadecimal digit; the slave side always uses the stem "tty".
void tty_make_line_name(const tty_drv* d, int index, char* buf) {
    if (d->type == TTY_DRIVER_TYPE_PTY) {
        // Index 35 with no offset is group 2, digit 3, so the slave is "ttyr3". The sixteen
        // letters wrap, so names repeat after 256 lines.
        int i = index + d->name_offset;
        snprintf(buf, 64, "%s%c%x", d->subtype == PTY_TYPE_SLAVE ? "tty" : d->name,
                 "pqrstuvwxyzabcde"[(i >> 4) & 15], i & 15);
    } else {
        tty_format_line_name(d, index, buf);
    }
}

const char* tty_display_name(const tty* t) { return t ? t->name : "NULL tty"; }
const char* tty_drv_name_of(const tty* t) {
    return t && t->driver && t->driver->driver_name ? t->driver->driver_name : "";
}

static void tty_termios_for_new_line(tty* t) {
    tty_drv* d = t->driver;
    int idx = t->index;
    if (!(d->flags & TTY_DRIVER_RESET_TERMIOS) && d->termios && d->termios[idx]) {
        t->termios = *d->termios[idx];
        // Saved settings return with the driver's default discipline number, not the one in use
        // when they were stashed.
        t->termios.c_line = d->default_termios.c_line;
    } else {
        t->termios = d->default_termios;
    }
    t->termios.c_ispeed = termios_input_rate(&t->termios);
    t->termios.c_ospeed = tty_termios_baud_rate(&t->termios);
}

static void tty_stash_termios(tty* t) {
    tty_drv* d = t->driver;
    if ((d->flags & TTY_DRIVER_RESET_TERMIOS) || !d->termios) return;
    ktermios*& slot = d->termios[t->index];
    // Failure is not reported: the slot stays null and the next line with this index starts from
    // the driver's defaults.
    if (!slot) slot = (ktermios*)kmalloc(sizeof(ktermios), GFP_KERNEL);
    if (slot) *slot = t->termios;
}

int tty_standard_install(tty_drv* d, tty* t) {
    tty_termios_for_new_line(t);
    // tty_release_work drops this reference, so an install method used in place of this one has to
    // take it too.
    atomic_inc(&d->kref);
    t->count++;
    d->ttys[t->index] = t;
    return 0;
}

void tty_ref_get(tty* t) { atomic_inc(&t->kref); }

u32 tty_line_devnum(const tty* t) {
    // Major 4, first minor 64 and index 3 give 0x400043.
    return (((u32)t->driver->major << 20) | (u32)t->driver->first_minor) + (u32)t->index;
}

void tty_free_line(tty* t) {
    ldisc_deinit_line(t);
    kfree(t->write_bounce);
    kfree(t);
}

tty* tty_alloc_line(tty_drv* d, int idx) {
    auto* t = (tty*)kzalloc(sizeof(tty), GFP_KERNEL);
    if (!t) return nullptr;
    atomic_set(&t->kref, 1);
    // Done first because it can fail: at this point a plain kfree undoes everything.
    if (ldisc_init_line(t)) {
        kfree(t);
        return nullptr;
    }
    ldsem_init(&t->ldisc_sem);
    mutex_init(&t->write_serial_lock);
    mutex_init(&t->tty_lock_mutex);
    mutex_init(&t->throttle_lock);
    init_rwsem(&t->termios_rwsem);
    mutex_init(&t->winsize_lock);
    spin_lock_init(&t->flow.lock);
    spin_lock_init(&t->ctrl.lock);
    spin_lock_init(&t->files_lock);
    init_waitqueue_head(&t->write_wait);
    init_waitqueue_head(&t->read_wait);
    INIT_WORK(&t->hangup_work_item, tty_hangup_work);
    INIT_WORK(&t->sak_work_item, tty_sak_work);
    INIT_LIST_HEAD(&t->tty_file_list);
    t->driver = d;
    t->ops = d->ops;
    t->index = idx;
    tty_make_line_name(d, idx, t->name);
    return t;
}

static void tty_remove_line(tty* t, int idx) {
    tty_drv* d = t->driver;
    if (t->ops && t->ops->shutdown) t->ops->shutdown(t);
    tty_stash_termios(t);
    if (t->ops && t->ops->remove)
        t->ops->remove(d, t);
    else
        d->ttys[idx] = nullptr;
    // A pseudo-terminal pair goes together.
    tty* pair[2] = {t, t->link};
    for (tty* l : pair) {
        if (l && l->port) {
            // The port forgets the line before its flip work is cancelled, and both come before
            // the references are dropped, so that input does not reach a line being freed.
            l->port->itty = nullptr;
            flip_cancel_work(l->port);
        }
    }
    tty_kref_put(t->link);
    tty_kref_put(t);
}

tty* tty_init_dev(tty_drv* d, int idx) {
    // Keeps the driver's code loaded for the life of the line. Once the line is installed,
    // tty_release_work gives this reference back.
    if (!try_module_get(d->owner)) return (tty*)ERR_PTR(-ENODEV);
    tty* t = tty_alloc_line(d, idx);
    if (!t) {
        module_put(d->owner);
        return (tty*)ERR_PTR(-ENOMEM);
    }
    mutex_lock(&t->tty_lock_mutex);
    int err = d->ops && d->ops->install ? d->ops->install(d, t) : tty_standard_install(d, t);
    if (err < 0) {
        mutex_unlock(&t->tty_lock_mutex);
        // Freed directly and not through tty_kref_put, whose queued release would also drop a
        // driver reference. The module reference is therefore returned by hand.
        tty_free_line(t);
        module_put(d->owner);
        return (tty*)ERR_PTR(err);
    }
    if (!t->port) t->port = d->ports ? d->ports[idx] : nullptr;
    if (!t->port) {
        pr_warn_ratelimited("%s: %s driver does not set tty->port. This would crash the kernel. Fix the driver!\n",
                            "tty_init_dev", d->name);
        err = -EINVAL;
        goto fail;
    }
    err = ldisc_lock_line(t, TTY_LDISC_LOCK_TIMEOUT);
    if (err) goto fail;
    t->port->itty = t;
    err = ldisc_setup_line(t, t->link);
    ldisc_unlock_line(t);
    if (err) {
        pr_info_ratelimited("%s %s: ldisc open failed (%d), clearing slot %d\n", tty_drv_name_of(t), t->name, err,
                            idx);
        goto fail;
    }
    return t;
fail:
    // The caller holds the registry mutex.
    mutex_unlock(&t->tty_lock_mutex);
    // The line is installed by now, so its release work will return the module reference; a
    // module_put here would be one too many.
    tty_remove_line(t, idx);
    return (tty*)ERR_PTR(err);
}

void tty_release_line(tty* t, int idx) {
    ldisc_release_line(t);
    // Queued work still uses the line, so it is waited for before the references go.
    // hangup_work_item must also be idle because tty_queue_release sets it up again for the final
    // teardown.
    flush_work(&t->sak_work_item);
    flush_work(&t->hangup_work_item);
    if (t->link) {
        flush_work(&t->link->sak_work_item);
        flush_work(&t->link->hangup_work_item);
    }
    mutex_lock(&tty_registry_mutex);
    tty_remove_line(t, idx);
    mutex_unlock(&tty_registry_mutex);
}

// The last reference can go in atomic context: the line is torn down on
// the system work queue.
static void tty_release_work(work_item* w) {
    tty* t = container_of(w, tty, hangup_work_item);
    tty_drv* d = t->driver;
    if (t->ops && t->ops->cleanup) t->ops->cleanup(t);
    // Read now because the next call may free d. The module is put after the driver's cleanup
    // method has run, since that code lives in it.
    module* owner = d->owner;
    tty_driver_kref_put(d);
    module_put(owner);
    {
        spinlock_guard g(&t->files_lock);
        list_del_init(&t->tty_file_list);
    }
    if (t->ctrl.pgrp) put_pid(t->ctrl.pgrp);
    if (t->ctrl.session) put_pid(t->ctrl.session);
    tty_free_line(t);
}

static void tty_queue_release(tty* t) {
    INIT_WORK(&t->hangup_work_item, tty_release_work);
    schedule_work(&t->hangup_work_item);
}

void tty_kref_put(tty* t) {
    if (t && atomic_sub_return(1, &t->kref) == 0) tty_queue_release(t);
}



}
