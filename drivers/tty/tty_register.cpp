// Registering tty drivers under their character-device numbers, finding
// the driver of a device number, and opening and closing terminal files.
#include <orvex/capability.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/fasync.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/tty.h>
#include <orvex/vt.h>

#include <orvex/cdev.h>
#include <orvex/console.h>
#include <orvex/sprintf.h>
#include <orvex/sysfs.h>
#include <orvex/sysctl.h>
#include <orvex/device.h>
#include <orvex/panic.h>
#include <orvex/pid.h>

namespace {

constexpr unsigned kMinorBits = 20;
u32 devnum(unsigned major, unsigned minor) { return ((u32)major << kMinorBits) | minor; }

}  // namespace

extern "C" {

extern mutex tty_registry_mutex;
extern list_head tty_driver_list;

// The line's own lines in /proc/<pid>/fdinfo, when its driver has any.
static void tty_fdinfo_show(void* m, file* f) {
    auto* r = (tty_file_record*)f->private_data;
    tty* t = r ? r->line : nullptr;
    if (t && t->ops->show_fdinfo) t->ops->show_fdinfo(t, m);
}

const file_ops tty_file_ops = {
    .read_iter = tty_read,
    .write_iter = tty_write,
    .poll = tty_poll,
    .ioctl = tty_ioctl,
    .open = tty_open,
    .release = tty_release,
    .fasync = tty_fasync,
    .show_fdinfo = tty_fdinfo_show,
};

static int tty_line_cdev_add(tty_drv* d, unsigned index, unsigned count) {
    cdev* c = cdev_alloc();
    if (!c) return -ENOMEM;
    c->ops = &tty_file_ops;
    c->owner = d->owner;
    int err = cdev_add(c, devnum(d->major, d->first_minor + index), count);
    if (err) {
        cdev_del(c);
        return err;
    }
    d->cdevs[(d->flags & TTY_DRIVER_DYNAMIC_ALLOC) ? 0 : index] = c;
    return 0;
}

int tty_register_driver(tty_drv* d) {
    int err;
    if (!d->major) {
        u32 dev;
        err = alloc_chrdev_region(&dev, d->first_minor, d->num, d->name);
        if (err) return err;
        d->major = dev >> kMinorBits;
        d->first_minor = dev & ((1u << kMinorBits) - 1);
    } else {
        err = register_chrdev_region(devnum(d->major, d->first_minor), d->num, d->name);
        if (err) return err;
    }
    if (!(d->flags & TTY_DRIVER_CUSTOM_WORKQUEUE) && d->driver_name) {
        d->flip_queue = alloc_workqueue("%s-%s", WQ_UNBOUND | WQ_IN_SYSFS, 0, d->driver_name, d->name);
        if (!d->flip_queue) {
            err = -ENOMEM;
            goto release_region;
        }
        if (d->ports)
            for (unsigned i = 0; i < d->num; i++)
                if (d->ports[i] && !d->ports[i]->buf.flip_queue) port_link_flip_wq(d->ports[i], d->flip_queue);
    }
    if (d->flags & TTY_DRIVER_DYNAMIC_ALLOC) {
        err = tty_line_cdev_add(d, 0, d->num);
        if (err) goto destroy_wq;
    }
    mutex_lock(&tty_registry_mutex);
    list_add(&d->list, &tty_driver_list);
    mutex_unlock(&tty_registry_mutex);
    if (!(d->flags & TTY_DRIVER_DYNAMIC_DEV)) {
        for (unsigned i = 0; i < d->num; i++) {
            err = tty_line_cdev_add(d, i, 1);
            if (err) {
                while (i--) {
                    cdev_del(d->cdevs[i]);
                    d->cdevs[i] = nullptr;
                }
                mutex_lock(&tty_registry_mutex);
                list_del(&d->list);
                mutex_unlock(&tty_registry_mutex);
                if (d->flags & TTY_DRIVER_DYNAMIC_ALLOC) cdev_del(d->cdevs[0]);
                goto destroy_wq;
            }
        }
    }
    d->flags |= TTY_DRIVER_INSTALLED;
    return 0;
destroy_wq:
    if (d->flip_queue) destroy_workqueue(d->flip_queue);
    d->flip_queue = nullptr;
release_region:
    unregister_chrdev_region(devnum(d->major, d->first_minor), d->num);
    return err;
}

namespace {
void tty_device_release(device* dev) { kfree(dev); }
}  // namespace

device* tty_register_line_device(tty_drv* d, unsigned index, device* parent, void* drvdata,
                                 const attribute_group** groups) {
    if (index >= d->num) {
        pr_err("%s: Attempt to register invalid tty line number (%d)\n", d->name, (int)index);
        return (device*)ERR_PTR(-EINVAL);
    }
    char name[64];
    tty_make_line_name(d, (int)index, name);
    if (!d->line_devs) {
        d->line_devs = (device**)kzalloc(d->num * sizeof(device*), GFP_KERNEL);
        if (!d->line_devs) return (device*)ERR_PTR(-ENOMEM);
    }
    auto* dev = (device*)kzalloc(sizeof(device), GFP_KERNEL);
    if (!dev) return (device*)ERR_PTR(-ENOMEM);
    device_initialize(dev);
    dev->devt = devnum(d->major, d->first_minor + index);
    dev->dev_class = &tty_class;
    dev->parent = parent;
    dev->driver_data = drvdata;
    dev->release = tty_device_release;
    (void)groups;
    dev_set_name(dev, "%s", name);
    int err = device_add(dev);
    if (err) {
        put_device(dev);
        return (device*)ERR_PTR(err);
    }
    if (!(d->flags & TTY_DRIVER_DYNAMIC_ALLOC)) {
        if (d->termios) {
            kfree(d->termios[index]);
            d->termios[index] = nullptr;
        }
        err = tty_line_cdev_add(d, index, 1);
        if (err) {
            device_del(dev);
            put_device(dev);
            return (device*)ERR_PTR(err);
        }
    }
    d->line_devs[index] = dev;
    return dev;
}

device* tty_register_line_device_plain(tty_drv* d, unsigned index, device* parent) {
    return tty_register_line_device(d, index, parent, nullptr, nullptr);
}

void tty_unregister_device(tty_drv* d, unsigned index) {
    if (index >= d->num) return;
    device* dev = d->line_devs ? d->line_devs[index] : nullptr;
    if (dev) d->line_devs[index] = nullptr;
    if (dev) {
        device_del(dev);
        put_device(dev);
    }
    if (!(d->flags & TTY_DRIVER_DYNAMIC_ALLOC) && d->cdevs[index]) {
        cdev_del(d->cdevs[index]);
        d->cdevs[index] = nullptr;
    }
}

void tty_unregister_driver(tty_drv* d) {
    unregister_chrdev_region(devnum(d->major, d->first_minor), d->num);
    mutex_lock(&tty_registry_mutex);
    list_del(&d->list);
    mutex_unlock(&tty_registry_mutex);
    if (d->cdevs) {
        unsigned n = (d->flags & TTY_DRIVER_DYNAMIC_ALLOC) ? 1 : d->num;
        for (unsigned i = 0; i < n; i++) {
            if (d->cdevs[i]) cdev_del(d->cdevs[i]);
            d->cdevs[i] = nullptr;
        }
    }
    if (d->flip_queue) destroy_workqueue(d->flip_queue);
    d->flip_queue = nullptr;
}

// The driver whose range holds the number (newest first), with a reference;
// /dev/console is the line of the preferred console.
tty_drv* tty_find_driver(u32 dev, file* f, int* index) {
    tty_drv* d;
    if (dev == devnum(5, 1)) {
        console_take_lock();
        d = console_tty_driver(index);
        if (d) atomic_inc(&d->kref);
        console_release_lock();
        if (!d) return (tty_drv*)ERR_PTR(-ENODEV);
        if (!f) {
            tty_driver_kref_put(d);
            return (tty_drv*)ERR_PTR(-ENODEV);
        }
        // /dev/console never blocks in open.
        f->open_flags |= O_NONBLOCK;
        return d;
    }
    // /dev/tty0: the foreground virtual console.
    if (dev == devnum(4, 0) && vt_tty_driver) dev = devnum(4, (unsigned)vt_foreground + 1);
    list_for_each_entry(d, &tty_driver_list, list) {
        u32 base = devnum(d->major, d->first_minor);
        if (dev < base || dev >= base + d->num) continue;
        *index = (int)(dev - base);
        atomic_inc(&d->kref);
        return d;
    }
    return (tty_drv*)ERR_PTR(-ENODEV);
}

int tty_open_again(tty* t) {
    if (t->driver->type == TTY_DRIVER_TYPE_PTY && t->driver->subtype == PTY_TYPE_MASTER) return -EIO;
    if (!t->count) return -EAGAIN;
    if (tty_flag(t, TTY_EXCLUSIVE) && !capable(CAP_SYS_ADMIN)) return -EBUSY;
    // A hung-up line gets the discipline its termios names back.
    if (tty_ldisc_instance* ld = ldisc_ref_waiting(t)) {
        tty_ldisc_deref(ld);
    } else {
        int err = ldisc_lock_line(t, TTY_LDISC_LOCK_TIMEOUT);
        if (err) return err;
        if (!t->ldisc) err = ldisc_reinstall(t, t->termios.c_line);
        ldisc_unlock_line(t);
        if (err) return err;
    }
    t->count++;
    return 0;
}

int tty_open(inode* i, file* f) {
    u32 saved_flags = f->open_flags;
    nonseekable_open(i, f);
    for (;;) {
        int err = tty_file_alloc(f);
        if (err) return err;
        tty* t;
        tty_drv* d;
        int index = 0;
        if (i->i_devnum == devnum(5, 0)) {
            // /dev/tty: the caller's controlling terminal.
            t = tty_get_current();
            if (!t) {
                tty_file_free(f);
                return -ENXIO;
            }
            f->open_flags |= O_NONBLOCK;
            mutex_lock(&t->tty_lock_mutex);
            tty_kref_put(t);
            err = tty_open_again(t);
            if (err) {
                mutex_unlock(&t->tty_lock_mutex);
                t = (tty*)ERR_PTR(err);
            }
            goto opened;
        }
        mutex_lock(&tty_registry_mutex);
        d = tty_find_driver(i->i_devnum, f, &index);
        if (IS_ERR(d)) {
            mutex_unlock(&tty_registry_mutex);
            t = (tty*)d;
        } else {
            if (d->ops->lookup) t = d->ops->lookup(d, f, index);
            else t = (unsigned)index < d->num ? d->ttys[index] : (tty*)ERR_PTR(-EINVAL);
            if (!IS_ERR(t) && t) {
                tty_ref_get(t);
                mutex_unlock(&tty_registry_mutex);
                if (mutex_lock_interruptible(&t->tty_lock_mutex)) {
                    tty_kref_put(t);
                    t = (tty*)ERR_PTR(-ERESTARTSYS);
                } else {
                    tty_kref_put(t);
                    err = tty_open_again(t);
                    if (err) {
                        mutex_unlock(&t->tty_lock_mutex);
                        t = (tty*)ERR_PTR(err);
                    }
                }
            } else if (!IS_ERR(t)) {
                t = tty_init_dev(d, index);
                mutex_unlock(&tty_registry_mutex);
            } else {
                mutex_unlock(&tty_registry_mutex);
            }
            tty_driver_kref_put(d);
        }
    opened:
        if (IS_ERR(t)) {
            tty_file_free(f);
            err = PTR_ERR(t);
            if (err == -EAGAIN && !signal_pending(current)) {
                cond_resched();
                continue;
            }
            return err;
        }
        tty_file_link(t, f);
        err = t->ops->open ? t->ops->open(t, f) : -ENODEV;
        f->open_flags = saved_flags;
        if (err) {
            mutex_unlock(&t->tty_lock_mutex);
            tty_release(i, f);
            if (err == -ERESTARTSYS && !signal_pending(current)) {
                cond_resched();
                continue;
            }
            return err;
        }
        tty_flag_clear(t, TTY_HUPPED);
        u32 num = i->i_devnum;
        bool master = t->driver->type == TTY_DRIVER_TYPE_PTY && t->driver->subtype == PTY_TYPE_MASTER;
        if (!(f->open_flags & O_NOCTTY) && num != devnum(4, 0) && num != devnum(5, 1) && !master)
            tty_set_ctty_on_open(f, t);
        mutex_unlock(&t->tty_lock_mutex);
        return 0;
    }
}

// Lines whose identity does not match the driver's records are left alone.
static bool tty_release_checks_out(tty* t, int idx) {
    tty_drv* d = t->driver;
    if (idx < 0 || (unsigned)idx >= d->num) return false;
    if (d->flags & TTY_DRIVER_DEVPTS_MEM) return true;
    if (d->ttys[idx] != t) return false;
    if (d->other) {
        tty* o = t->link;
        if (!o || d->other->ttys[idx] != o || o->link != t) return false;
    }
    return true;
}

static bool wake_sleepers(tty* t) {
    bool woke = false;
    if (waitqueue_active(&t->read_wait)) {
        wake_up_interruptible(&t->read_wait);
        woke = true;
    }
    if (waitqueue_active(&t->write_wait)) {
        wake_up_interruptible(&t->write_wait);
        woke = true;
    }
    return woke;
}

static void clear_session_ctty(tty* t) {
    pid* session;
    {
        spinlock_irqsave_guard g(&t->ctrl.lock);
        session = t->ctrl.session ? pid_get(t->ctrl.session) : nullptr;
    }
    if (session) {
        tty_clear_session(session);
        put_pid(session);
    }
}

int tty_release(inode* i, file* f) {
    auto* r = (tty_file_record*)f->private_data;
    tty* t = r ? r->line : nullptr;
    if (!t) {
        u32 dev = i ? i->i_devnum : 0;
        pr_warn("(%d:%d): %s: NULL tty\n", (int)(dev >> 20), (int)(dev & 0xfffff), "tty_release");
        return 0;
    }
    mutex_lock(&t->tty_lock_mutex);
    tty_count_check(t, "tty_release");
    fasync_helper(-1, f, 0, (fasync_entry**)&t->fasync);
    int idx = t->index;
    // A pseudo-terminal master holds one count of its slave.
    tty* o = t->driver->type == TTY_DRIVER_TYPE_PTY && t->driver->subtype == PTY_TYPE_MASTER ? t->link : nullptr;
    if (!tty_release_checks_out(t, idx)) {
        mutex_unlock(&t->tty_lock_mutex);
        return 0;
    }
    if (t->ops->close && !r->closed_by_hangup) t->ops->close(t, f);
    if (o && o != t) mutex_lock(&o->tty_lock_mutex);
    else o = nullptr;
    // The last close waits for sleepers of the queues to leave, with a
    // growing time-out.
    long timeout = 0;
    bool warned = false;
    for (;;) {
        bool woke = false;
        if (t->count <= 1) woke |= wake_sleepers(t);
        if (o && o->count <= 1) woke |= wake_sleepers(o);
        if (!woke) break;
        if (!warned) {
            pr_warn("%s %s: read/write wait queue active!\n", tty_drv_name_of(t), t->name);
            warned = true;
        }
        schedule_timeout_killable(timeout);
        if (timeout < 120000) timeout = 2 * timeout + 1;
        else timeout = MAX_SCHEDULE_TIMEOUT;
    }
    if (o && --o->count < 0) {
        pr_warn("%s %s: bad slave count (%d)\n", tty_drv_name_of(t), t->name, o->count);
        o->count = 0;
    }
    if (--t->count < 0) {
        pr_warn("%s %s: bad tty->count (%d)\n", tty_drv_name_of(t), t->name, t->count);
        t->count = 0;
    }
    tty_file_free(f);
    bool final = t->count == 0 && (!o || o->count == 0);
    // No task keeps a line without users as its controlling terminal.
    if (!t->count) {
        clear_session_ctty(t);
        if (o) clear_session_ctty(o);
    }
    if (o) mutex_unlock(&o->tty_lock_mutex);
    mutex_unlock(&t->tty_lock_mutex);
    if (final) tty_release_line(t, idx);
    return 0;
}

const file_ops console_file_ops = {
    .read_iter = tty_read,
    .write_iter = tty_console_write,
    .poll = tty_poll,
    .ioctl = tty_ioctl,
    .open = tty_open,
    .release = tty_release,
    .fasync = tty_fasync,
};

// Console output goes to the file it is redirected to (TIOCCONS), if any.
static file* console_redirect;
static DEFINE_SPINLOCK(console_redirect_lock);

long tty_console_write(io_cb* cb, iov_iter* from) {
    file* to;
    {
        spinlock_guard g(&console_redirect_lock);
        to = console_redirect ? get_file(console_redirect) : nullptr;
    }
    if (!to) return tty_write(cb, from);
    io_cb other = *cb;
    other.ki_filp = to;
    long r = tty_write(&other, from);
    fput(to);
    return r;
}

file* tty_console_redirect_take(tty* t) {
    spinlock_guard g(&console_redirect_lock);
    file* f = console_redirect;
    if (!f || !f->private_data || ((tty_file_record*)f->private_data)->line != t) return nullptr;
    console_redirect = nullptr;
    return f;
}

int tty_console_redirect_set(tty* t, file* f) {
    bool master = t->driver->type == TTY_DRIVER_TYPE_PTY && t->driver->subtype == PTY_TYPE_MASTER;
    if (master) return -EINVAL;
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    if (f->ops == &console_file_ops) {
        file* old;
        {
            spinlock_guard g(&console_redirect_lock);
            old = console_redirect;
            console_redirect = nullptr;
        }
        if (old) fput(old);
        return 0;
    }
    if (f->ops != &tty_file_ops) return -ENOTTY;
    if (!(f->mode & FM_WRITE)) return -EBADF;
    if (!f->ops->write_iter) return -EINVAL;
    spinlock_guard g(&console_redirect_lock);
    if (console_redirect) return -EBUSY;
    console_redirect = get_file(f);
    return 0;
}

// dev/tty: whether TIOCSTI works for unprivileged callers, and whether
// disciplines may be loaded as modules on demand.
extern const ctl_table tty_table[2];
const ctl_table tty_table[2] = {
    {"legacy_tiocsti", &legacy_tiocsti, sizeof(bool), 0644, proc_dobool, nullptr, nullptr, nullptr},
    {"ldisc_autoload", &ldisc_autoload, sizeof(int), 0644, proc_dointvec_minmax, SYSCTL_ZERO, SYSCTL_ONE, nullptr},
};

// Class "tty": /dev/tty and the pseudo-terminal multiplexer are open to
// everyone.
static char* tty_devnode(const device* dev, u16* mode) {
    if (mode && (dev->devt == devnum(5, 0) || dev->devt == devnum(5, 2))) *mode = 0666;
    return nullptr;
}

device_class tty_class = {.name = "tty", .devnode = tty_devnode};

// "active" of the console device: the lines of the consoles that print,
// the preferred (first registered) one last.
static ssize_t console_active_show(device*, device_attribute*, char* buf) {
    constexpr int kMax = 16;
    console* cons[kMax];
    int n = 0;
    console_registry_lock();
    for (console* c = console_first(); c && n < kMax; c = console_next(c))
        if (c->device && (c->flags & CON_ENABLED) && (c->write || (c->flags & CON_NBCON))) cons[n++] = c;
    console_registry_unlock();
    ssize_t len = 0;
    console_take_lock();
    for (int i = n - 1; i >= 0; i--) {
        int index = 0;
        tty_drv* d = cons[i]->device(cons[i], &index);
        char name[64];
        if (d && !(d->major == 4 && index <= 0))
            tty_format_line_name(d, index, name);
        else
            snprintf(name, sizeof(name), "%s%d", cons[i]->name, cons[i]->index);
        len += sysfs_emit_at(buf, (int)len, "%s%c", name, i ? ' ' : '\n');
    }
    console_release_lock();
    return len;
}

static device_attribute console_active_attr = {{"active", 0444}, console_active_show, nullptr};
static sysfs_attribute* console_attrs[] = {&console_active_attr.attr, nullptr};
static sysfs_attr_group console_group = {nullptr, nullptr, nullptr, nullptr, console_attrs, nullptr};
static const sysfs_attr_group* console_groups[] = {&console_group, nullptr};
static device* console_device;

int tty_init() {
    if (class_register(&tty_class)) panic("Couldn't register the tty class\n");
    static cdev* tty_cdev;
    static cdev* console_cdev;
    tty_cdev = cdev_alloc();
    if (!tty_cdev || (tty_cdev->ops = &tty_file_ops, cdev_add(tty_cdev, devnum(5, 0), 1)) ||
        register_chrdev_region(devnum(5, 0), 1, "/dev/tty") < 0)
        panic("Couldn't register /dev/tty driver\n");
    device_create(&tty_class, nullptr, devnum(5, 0), nullptr, "tty");
    console_cdev = cdev_alloc();
    if (!console_cdev || (console_cdev->ops = &console_file_ops, cdev_add(console_cdev, devnum(5, 1), 1)) ||
        register_chrdev_region(devnum(5, 1), 1, "/dev/console") < 0)
        panic("Couldn't register /dev/console driver\n");
    console_device = device_create_with_groups(&tty_class, nullptr, devnum(5, 1), nullptr, console_groups, "console");
    if (IS_ERR(console_device)) console_device = nullptr;
    return 0;
}

extern "C" void console_active_notify() {
    if (console_device) sysfs_notify(&console_device->kobj, nullptr, "active");
}

}
