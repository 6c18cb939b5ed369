// Pseudo-terminals: opening /dev/ptmx makes a master line and its slave,
// whose node lives in devpts. What one side writes is input of the other
// side's discipline; packet mode reports the slave's flow and flush events
// to the master's reader.
#include <orvex/cdev.h>
#include <orvex/cred.h>
#include <orvex/device.h>
#include <orvex/devpts_fs.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/init.h>
#include <orvex/panic.h>
#include <orvex/pid.h>
#include <orvex/printk.h>
#include <orvex/seq_file.h>
#include <orvex/signal.h>
#include <orvex/signal_types.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/device.h>
#include <orvex/tty.h>
#include <orvex/uaccess.h>

// Registers two linked tty drivers, master and slave, and the ptmx character device whose open
// builds a pair. ptm_device_open takes an index from a devpts instance, has tty_init_dev make the
// master, and gets the slave through pty_unix98_install; it then creates the slave's node. Written
// bytes go directly into the linked line's flip buffer, so no hardware or queue lies between the
// sides. The master's drv_private holds the devpts instance, the slave's holds its node's dentry,
// and devpts_mutex orders index allocation and node lookup against removal. Closing the master
// removes the node and hangs up the slave.
extern "C" mutex tty_registry_mutex;

namespace {

constexpr unsigned pty_other_closed = TTY_OTHER_CLOSED;
constexpr unsigned pty_lock_set = TTY_PTY_LOCK;
constexpr int kPtyFlipLimit = 8192;
constexpr unsigned kPtyDriverFlags = TTY_DRIVER_RESET_TERMIOS | TTY_DRIVER_REAL_RAW | TTY_DRIVER_DYNAMIC_DEV |
                                     TTY_DRIVER_DEVPTS_MEM | TTY_DRIVER_DYNAMIC_ALLOC |
                                     TTY_DRIVER_CUSTOM_WORKQUEUE;
constexpr unsigned kMajorMaster = 128, kMajorSlave = UNIX98_PTY_SLAVE_MAJOR;
// Major 5 in the bits from 20 up, minor 2 below them: the device number 5:2.
constexpr u32 kPtmxDev = (5u << 20) | 2;
constexpr u32 PARENB = 0x1000u;
constexpr u32 CS8 = 0x300u;
constexpr u8 kStartChar = 0x11, kStopChar = 0x13;

tty_drv* ptm_driver;
tty_drv* pts_driver;
file_ops ptmx_fops;
cdev ptmx_cdev;

// Index allocation, slave-node lookup and removal.
DEFINE_MUTEX(devpts_mutex);

bool is_master(const tty* t) { return t->driver->subtype == PTY_TYPE_MASTER; }

// A slave's count includes one hold that the pair's creation adds for the master, so 2 means one
// file is open. With two files the count is 3 and the close returns early, leaving the line
// usable. A line already marked TTY_IO_ERROR, as after a failed open, is also left alone. The
// master's close always runs through, even when its count is unexpected.
void pty_close(tty* t, file*) {
    if (is_master(t)) {
        if (t->count > 1) pr_warn("%s %s: master closed with count %d\n", tty_drv_name_of(t), t->name, t->count);
    } else {
        if (tty_flag(t, TTY_IO_ERROR) || t->count > 2) return;
    }
    tty_flag_set(t, TTY_IO_ERROR);
    wake_up_interruptible(&t->read_wait);
    wake_up_interruptible(&t->write_wait);
    {
        spinlock_irqsave_guard g(&t->ctrl.lock);
        t->ctrl.packet = false;
    }
    tty* o = t->link;
    if (!o) return;
    // The flag goes on the surviving side. A master whose slave has closed can recover, because
    // pty_open on the slave clears the master's flag again.
    tty_flag_set(o, pty_other_closed);
    wake_up_interruptible(&o->read_wait);
    wake_up_interruptible(&o->write_wait);
    if (is_master(t)) {
        // With both sides flagged, a later pty_open of either line fails with -EIO.
        tty_flag_set(t, pty_other_closed);
        mutex_lock(&devpts_mutex);
        if (o->drv_private) devpts_slave_remove((dentry*)o->drv_private);
        // Cleared under the mutex together with the removal, so the node is not removed twice and
        // pty_open_peer finds no dentry to open.
        o->drv_private = nullptr;
        mutex_unlock(&devpts_mutex);
        tty_hangup_now(o);
    }
}

void pty_unthrottle(tty* t) {
    tty_output_wakeup(t->link);
    // The line stays marked as throttled even after the other side's writers are woken; pty_open
    // sets the same flag, so this is a pty's normal state while open.
    tty_flag_set(t, TTY_THROTTLED);
}

// The bytes go straight into the other side's flip buffer, as far as its
// limit lets them.
ssize_t pty_write(tty* t, const u8* buf, size_t count) {
    tty* to = t->link;
    if (t->flow.stopped || !count || !to) return 0;
    size_t room = flip_space_avail(to->port);
    // A short count is a normal result, and 0 means stopped, unlinked or full. With an empty
    // buffer limited to 8192 bytes, a write of 10000 takes 8192 and the caller must offer the
    // remaining 1808 again.
    if (count > room) count = room;
    if (!count) return 0;
    return flip_insert_and_push(to->port, buf, count);
}

unsigned pty_write_room(tty* t) {
    if (t->flow.stopped || !t->link) return 0;
    return flip_space_avail(t->link->port);
}

void pty_flush_buffer(tty* t) {
    tty* to = t->link;
    if (!to) return;
    // Bytes this side has written wait in the other side's flip buffer, so that is the one to
    // empty.
    flip_flush(to, nullptr);
    if (to->ctrl.packet) {
        {
            spinlock_irqsave_guard g(&t->ctrl.lock);
            // Packet events are recorded on the line that caused them, under its own lock, while
            // the wakeup goes to the packet-mode reader on the linked line.
            t->ctrl.pktstatus |= TIOCPKT_FLUSHWRITE;
        }
        wake_up_interruptible(&to->read_wait);
    }
}

int pty_open(tty* t, file*) {
    if (!t || !t->link) return -ENODEV;
    // The lock flag is kept on the master, so a slave finds it through its link. A slave also
    // needs the master to be open exactly once. A refused open leaves TTY_IO_ERROR set, which
    // makes the slave's following pty_close return without touching the master.
    if (tty_flag(t, pty_other_closed) || tty_flag(t->link, pty_lock_set) ||
        (!is_master(t) && t->link->count != 1)) {
        tty_flag_set(t, TTY_IO_ERROR);
        return -EIO;
    }
    tty_flag_clear(t, TTY_IO_ERROR);
    tty_flag_clear(t->link, pty_other_closed);
    tty_flag_set(t, TTY_THROTTLED);
    return 0;
}

void pty_cleanup(tty* t) { tty_port_put(t->port); }

// The foreground group of a line, with a reference.
pid* pty_fg_pgrp(tty* t) {
    // The reference is taken under the lock so that the group stays valid after the lock is
    // dropped; the caller must put it.
    spinlock_irqsave_guard g(&t->ctrl.lock);
    return t->ctrl.pgrp ? pid_get(t->ctrl.pgrp) : nullptr;
}

int pty_resize(tty* t, tty_winsize* ws) {
    mutex_lock(&t->winsize_lock);
    // Setting an unchanged size sends no signal.
    if (memcmp(ws, &t->winsize, sizeof(*ws))) {
        pid* pgrp = pty_fg_pgrp(t);
        pid* rpgrp = pty_fg_pgrp(t->link);
        if (pgrp) signal_send_to_pgrp(pgrp, SIGWINCH, 1);
        // Both sides may have the same foreground group, which must get SIGWINCH only once.
        if (rpgrp && rpgrp != pgrp) signal_send_to_pgrp(rpgrp, SIGWINCH, 1);
        if (pgrp) put_pid(pgrp);
        if (rpgrp) put_pid(rpgrp);
        t->winsize = *ws;
        t->link->winsize = *ws;
    }
    mutex_unlock(&t->winsize_lock);
    return 0;
}

void pty_show_fdinfo(tty* t, void* m) { seq_printf((seq_file*)m, "tty-index:\t%d\n", t->index); }

// The slave's flow state and mode changes, as a master in packet mode
// sees them.
void pty_set_termios(tty* t, const ktermios* old) {
    tty* m = t->link;
    if (m && m->ctrl.packet) {
        bool extproc = (old->c_lflag | t->termios.c_lflag) & lflag_ext_proc;
        // Flow control counts as on only with IXON and the standard stop and start characters,
        // 0x13 and 0x11. Moving VSTOP to another key therefore reports TIOCPKT_NOSTOP, just as
        // clearing IXON does.
        auto flow = [](const ktermios* k) {
            return (k->c_iflag & IXON) && k->c_cc[VSTOP] == kStopChar && k->c_cc[VSTART] == kStartChar;
        };
        bool old_flow = flow(old), new_flow = flow(&t->termios);
        if (old_flow != new_flow || extproc) {
            {
                spinlock_irqsave_guard g(&t->ctrl.lock);
                if (old_flow != new_flow) {
                    // Both bits are cleared first, so a reader that missed an earlier change sees
                    // only the latest state.
                    t->ctrl.pktstatus &= ~(TIOCPKT_DOSTOP | TIOCPKT_NOSTOP);
                    t->ctrl.pktstatus |= new_flow ? TIOCPKT_DOSTOP : TIOCPKT_NOSTOP;
                }
                if (extproc) t->ctrl.pktstatus |= TIOCPKT_IOCTL;
            }
            wake_up_interruptible(&m->read_wait);
        }
    }
    // Applied with or without packet mode: whatever size or parity was asked for, the slave ends
    // up with 8 bits, no parity and the receiver enabled.
    t->termios.c_cflag &= ~(CSIZE | PARENB);
    t->termios.c_cflag |= CS8 | CREAD;
}

void pty_flow_report(tty* t, u8 clear, u8 set) {
    tty* m = t->link;
    if (!m || !m->ctrl.packet) return;
    {
        spinlock_irqsave_guard g(&t->ctrl.lock);
        // Clearing the opposite bit keeps stop and start from being pending together. A stop
        // followed by a start before the master reads leaves only TIOCPKT_START.
        t->ctrl.pktstatus = (t->ctrl.pktstatus & ~clear) | set;
    }
    wake_up_interruptible(&m->read_wait);
}

void pty_stop(tty* t) { pty_flow_report(t, TIOCPKT_START, TIOCPKT_STOP); }
void pty_start(tty* t) { pty_flow_report(t, TIOCPKT_STOP, TIOCPKT_START); }

int get_int(user_ptr<void> arg, int* v) { return copy_from_user(v, arg, sizeof(*v)) ? -EFAULT : 0; }

int pty_set_packet(tty* t, user_ptr<void> arg) {
    int on;
    if (get_int(arg, &on)) return -EFAULT;
    spinlock_irqsave_guard g(&t->ctrl.lock);
    if (on) {
        if (!t->ctrl.packet) {
            // Events gather on the slave's line, so old ones are dropped there when packet mode
            // goes from off to on. Asking for it again while it is on keeps pending events.
            t->link->ctrl.pktstatus = 0;
            t->ctrl.packet = true;
        }
    } else {
        t->ctrl.packet = false;
    }
    return 0;
}

// Reached only from the master's operations. Most commands take a user pointer, but TIOCSIG
// carries the signal number in the argument itself and signals the slave's foreground group.
int pty_unix98_ioctl(tty* t, unsigned cmd, user_ptr<void> arg) {
    int v;
    switch (cmd) {
    case 0x5420:  // TIOCPKT
        return pty_set_packet(t, arg);
    case 0x40045438:  // TIOCGPKT
        return put_user_u32(t->ctrl.packet, arg);
    case 0x80045431:  // TIOCSPTLCK
        if (get_int(arg, &v)) return -EFAULT;
        if (v) tty_flag_set(t, pty_lock_set);
        else tty_flag_clear(t, pty_lock_set);
        return 0;
    case 0x40045439:  // TIOCGPTLCK
        return put_user_u32(tty_flag(t, pty_lock_set), arg);
    case 0x40045430:  // TIOCGPTN
        return put_user_u32(t->index, arg);
    case 0x80045436:  // TIOCSIG
        if (user_ptr_addr(arg) != SIGINT && user_ptr_addr(arg) != SIGQUIT && user_ptr_addr(arg) != SIGTSTP)
            return -EINVAL;
        if (t->link) tty_signal_fg(t->link, (int)user_ptr_addr(arg));
        return 0;
    default:
        return -ENOIOCTLCMD;
    }
}

// Masters are reached only through /dev/ptmx.
tty* ptm_unix98_lookup(tty_drv*, file*, int) { return (tty*)ERR_PTR(-EIO); }

tty* pts_unix98_lookup(tty_drv*, file* f, int) {
    mutex_lock(&devpts_mutex);
    // The line comes from the opened node, not from its number, because separate devpts instances
    // can use the same index. The mutex keeps the lookup from overlapping the node's removal in
    // pty_close.
    tty* t = f ? (tty*)devpts_slave_data(f->path.dentry) : nullptr;
    mutex_unlock(&devpts_mutex);
    return t ? t : (tty*)ERR_PTR(-EIO);
}

tty_port* pty_port_alloc() {
    auto* p = (tty_port*)kmalloc(sizeof(tty_port), GFP_KERNEL);
    if (p) tty_port_init(p);
    return p;
}

// Only the master side makes pairs: its install creates the slave line.
int pty_unix98_install(tty_drv* d, tty* t) {
    if (!is_master(t)) return -EIO;
    tty_port* ports[2] = {pty_port_alloc(), pty_port_alloc()};
    tty* o = ports[0] && ports[1] ? tty_alloc_line(d->other, t->index) : nullptr;
    // Covers a failed port as well as a failed line; a port pointer may be null here.
    if (!o) {
        kfree(ports[0]);
        kfree(ports[1]);
        return -ENOMEM;
    }
    memset(&o->termios_lock_mask, 0, sizeof(o->termios_lock_mask));
    memset(&t->termios_lock_mask, 0, sizeof(t->termios_lock_mask));
    t->termios = d->default_termios;
    o->termios = d->other->default_termios;
    // Each line of the pair holds a reference on its own driver: this one is for the slave, the
    // one below for the master.
    atomic_inc(&d->other->kref);
    t->link = o;
    o->link = t;
    for (tty_port* p : ports) flip_set_limit(p, kPtyFlipLimit);
    o->port = ports[0];
    t->port = ports[1];
    o->port->itty = o;
    atomic_inc(&d->kref);
    // One count for the master's opening file and one on the slave as the master's hold. The first
    // slave file thus brings the slave to 2, the value pty_close tests against.
    t->count++;
    o->count++;
    return 0;
}

void pty_unix98_remove(tty_drv*, tty* t) {
    // Only the master's drv_private is the instance; the slave's is a dentry. It is still null if
    // creation failed before ptm_device_open stored it, and that function then gives back the
    // index and instance itself.
    auto* fsi = (devpts_instance*)(is_master(t) ? t->drv_private : t->link->drv_private);
    if (!fsi) return;
    devpts_index_free(fsi, t->index);
    devpts_instance_release(fsi);
}

const tty_driver_ops ptm_unix98_ops = {
    .lookup = ptm_unix98_lookup,
    .install = pty_unix98_install,
    .remove = pty_unix98_remove,
    .open = pty_open,
    .close = pty_close,
    .cleanup = pty_cleanup,
    .write = pty_write,
    .write_room = pty_write_room,
    .ioctl = pty_unix98_ioctl,
    .unthrottle = pty_unthrottle,
    .flush_buffer = pty_flush_buffer,
    .resize = pty_resize,
    .show_fdinfo = pty_show_fdinfo,
};

const tty_driver_ops pty_unix98_ops = {
    .lookup = pts_unix98_lookup,
    .install = pty_unix98_install,
    .remove = pty_unix98_remove,
    .open = pty_open,
    .close = pty_close,
    .cleanup = pty_cleanup,
    .write = pty_write,
    .write_room = pty_write_room,
    .termios_changed = pty_set_termios,
    .unthrottle = pty_unthrottle,
    .stop = pty_stop,
    .start = pty_start,
    .flush_buffer = pty_flush_buffer,
};

// A new master for the devpts instance that the opened ptmx node belongs
// to; the slave's node appears in that instance, locked until unlockpt.
int ptm_device_open(inode* i, file* f) {
    nonseekable_open(i, f);
    // The shared node raises no file-change notifications.
    f->mode = (f->mode & ~(FM_NOTIFY_NONE | FM_NOTIFY_NOPERM)) | FM_NOTIFY_NONE;
    int err = tty_file_alloc(f);
    if (err) return err;
    devpts_instance* fsi = devpts_instance_of_ptmx(f);
    if (IS_ERR(fsi)) {
        tty_file_free(f);
        return PTR_ERR(fsi);
    }
    mutex_lock(&devpts_mutex);
    int index = devpts_index_alloc(fsi);
    mutex_unlock(&devpts_mutex);
    if (index < 0) {
        devpts_instance_release(fsi);
        tty_file_free(f);
        return index;
    }
    // tty_init_dev expects its caller to hold this mutex, on its failure path too.
    mutex_lock(&tty_registry_mutex);
    tty* t = tty_init_dev(ptm_driver, index);
    mutex_unlock(&tty_registry_mutex);
    if (IS_ERR(t)) {
        devpts_index_free(fsi, index);
        devpts_instance_release(fsi);
        tty_file_free(f);
        return PTR_ERR(t);
    }
    // Set before the slave's node exists, so no open of the node can succeed before the master
    // unlocks it.
    tty_flag_set(t, pty_lock_set);
    // From here the index and instance belong to the line and go back through pty_unix98_remove.
    // Later failures therefore call tty_release instead of freeing them by hand.
    t->drv_private = fsi;
    tty_file_link(t, f);
    dentry* d = devpts_slave_create(fsi, index, t->link);
    if (IS_ERR(d)) {
        err = PTR_ERR(d);
    } else {
        t->link->drv_private = d;
        err = ptm_driver->ops->open(t, f);
    }
    // tty_init_dev returns the line locked; the lock is dropped before tty_release on the error
    // path.
    mutex_unlock(&t->tty_lock_mutex);
    if (err) tty_release(i, f);
    return err;
}

tty_drv* pty_driver_make(const char* driver_name, const char* name, int major, int subtype,
                         const tty_driver_ops* ops, const char* what) {
    tty_drv* d = __tty_alloc_driver(NR_UNIX98_PTY_MAX, nullptr, kPtyDriverFlags);
    if (IS_ERR(d)) panic("Couldn't allocate Unix98 %s driver", what);
    d->driver_name = driver_name;
    d->name = name;
    d->major = major;
    d->first_minor = 0;
    d->type = TTY_DRIVER_TYPE_PTY;
    d->subtype = subtype;
    d->default_termios = tty_std_termios;
    d->default_termios.c_cflag = 0xf | CS8 | CREAD;
    d->default_termios.c_ispeed = d->default_termios.c_ospeed = 38400;
    // The master starts raw, so what its program writes is not echoed, edited or translated on
    // that side. The slave keeps the standard modes and does this work.
    if (subtype == PTY_TYPE_MASTER) {
        d->default_termios.c_iflag = 0;
        d->default_termios.c_oflag = 0;
        d->default_termios.c_lflag = 0;
    }
    d->ops = ops;
    return d;
}

}  // namespace

extern "C" int pty_open_peer(file* master, tty* t, int flags) {
    if (t->driver != ptm_driver) return -EIO;
    // The descriptor is reserved first and installed last, so it never refers to a half-opened
    // file; each failure in between gives it back.
    int fd = get_unused_fd_flags(flags);
    if (fd < 0) return fd;
    mount* m = devpts_mount_get(master, (devpts_instance*)t->drv_private);
    if (IS_ERR(m)) {
        put_unused_fd(fd);
        return PTR_ERR(m);
    }
    file* f = nullptr;
    // The slave is opened by its dentry and the instance's mount, without looking up a path name.
    // If the node is gone, f stays null and the result is -ENOMEM.
    if (t->link->drv_private) {
        path p = {m, (dentry*)t->link->drv_private};
        f = dentry_open(&p, flags, current_cred());
    }
    mntput(m);
    if (IS_ERR_OR_NULL(f)) {
        put_unused_fd(fd);
        return f ? PTR_ERR(f) : -ENOMEM;
    }
    fd_install(fd, f);
    return fd;
}

static int pty_init() {
    ptm_driver = pty_driver_make("pty_master", "ptm", kMajorMaster, PTY_TYPE_MASTER, &ptm_unix98_ops, "ptm");
    pts_driver = pty_driver_make("pty_slave", "pts", kMajorSlave, PTY_TYPE_SLAVE, &pty_unix98_ops, "pts");
    // The drivers must point at each other before they are registered, since installing a master
    // creates its slave through d->other.
    ptm_driver->other = pts_driver;
    pts_driver->other = ptm_driver;
    if (tty_register_driver(ptm_driver)) panic("Couldn't register Unix98 ptm driver");
    if (tty_register_driver(pts_driver)) panic("Couldn't register Unix98 pts driver");
    // A copy of the general tty file operations with only open replaced, so after opening, a
    // master's file behaves like that of any other tty.
    ptmx_fops = tty_file_ops;
    ptmx_fops.open = ptm_device_open;
    cdev_init(&ptmx_cdev, &ptmx_fops);
    if (cdev_add(&ptmx_cdev, kPtmxDev, 1) || register_chrdev_region(kPtmxDev, 1, "/dev/ptmx") < 0)
        panic("Couldn't register /dev/ptmx driver");
    device_create(&tty_class, nullptr, kPtmxDev, nullptr, "ptmx");
    return 0;
}
device_initcall(pty_init);
