// The data path of a terminal file: the file's record of its line, reads
// through a small bounce buffer, writes in chunks under the write mutex,
// poll and the core ioctls, each with a line-discipline reference held.
#include <orvex/capability.h>
#include <orvex/fasync.h>
#include <orvex/pid.h>
#include <orvex/ratelimit.h>
#include <orvex/timekeeping.h>
#include <orvex/jiffies.h>
#include <orvex/time.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/signal_types.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/tty.h>
#include <orvex/uaccess.h>
#include <orvex/uio.h>

namespace {

// An open file leads to its line through the record in private_data, and the file operations start
// by following it. They then pin the discipline with ldisc_ref_waiting and drop it with
// tty_ldisc_deref, while the driver is reached through the line's ops. write_serial_lock orders
// writes and software-timed breaks, files_lock guards the list of records and winsize_lock the
// window size. tty_ioctl handles its own commands first, then offers the rest to job control, the
// driver and finally the discipline; from the first two, -ENOIOCTLCMD passes the command on.
constexpr size_t kReadBounce = 64;
constexpr size_t kWriteChunk = 2048;
constexpr size_t kWriteChunkNoSplit = 65536;
// The same mask that hung_up_poll returns, so a poller sees the same events whether the discipline
// is gone or the file itself has been hung up.
constexpr u32 kHungUpMask = 0x15d;

// Null when the file has no record, or when tty_file_alloc made one that tty_file_link has not yet
// tied to a line. Callers hand the result to tty_null_check before using it.
tty* file_tty(file* f) {
    auto* r = (tty_file_record*)f->private_data;
    return r ? r->line : nullptr;
}

// True means that the line is missing and the caller must give up. The warning splits the device
// number as tty_line_devnum builds it, with 20 low bits of minor and the major above; a file
// without an inode prints as (0:0).
bool tty_null_check(tty* t, file* f, const char* routine) {
    if (t) return false;
    u32 dev = f->inode ? f->inode->i_devnum : 0;
    pr_warn("(%d:%d): %s: NULL tty\n", (int)(dev >> 20), (int)(dev & 0xfffff), routine);
    return true;
}

// Access and modification times of a line's open inodes move in steps of
// eight seconds, so that a terminal's activity is not exposed finely.
void tty_time_touch(tty* t, bool modified) {
    s64 now = ktime_get_real_seconds();
    spinlock_guard g(&t->files_lock);
    tty_file_record* r;
    list_for_each_entry(r, &t->tty_file_list, list) {
        inode* i = r->file->inode;
        if (!i) continue;
        s64* stamp = modified ? &i->i_modify_sec : &i->i_access_sec;
        // The low three bits are ignored. With a stamp of 1003, a touch at 1007 changes nothing
        // because both lie in 1000 to 1007, while one at 1008 stores 1008 and clears the
        // nanoseconds.
        if ((*stamp ^ now) & ~7ll) {
            *stamp = now;
            (modified ? i->i_modify_nsec : i->i_access_nsec) = 0;
        }
    }
}

// The master side of a pseudo-terminal stands for its slave, whose window size and device number
// the ioctls use. Other lines, and a master without a link, stand for themselves.
tty* pair_real(tty* t) {
    return t->driver->type == TTY_DRIVER_TYPE_PTY && t->driver->subtype == PTY_TYPE_MASTER && t->link ? t->link : t;
}

// TIOCSTI: one byte pushed into the line's input as if typed.
int tiocsti(tty* t, user_ptr<void> arg) {
    if (!legacy_tiocsti && !capable(CAP_SYS_ADMIN)) return -EIO;
    tty* own = tty_get_current();
    bool other = own != t;
    // tty_get_current hands over a counted reference, so it is dropped as soon as the pointers
    // have been compared, ahead of the returns below.
    if (own) tty_kref_put(own);
    if (other && !capable(CAP_SYS_ADMIN)) return -EPERM;
    u8 ch;
    if (copy_from_user(&ch, arg, 1)) return -EFAULT;
    tty_ldisc_instance* ld = ldisc_ref_waiting(t);
    if (!ld) return -EIO;
    if (ld->ops->receive_chars) {
        // Held around the call so that the injected byte does not mix with input being delivered
        // from the port's flip buffer. With a discipline that takes no input the byte is dropped
        // and the call still returns 0.
        flip_lock_exclusive(t->port);
        ld->ops->receive_chars(t, &ch, nullptr, 1);
        flip_unlock_exclusive(t->port);
    }
    tty_ldisc_deref(ld);
    return 0;
}

// The first command sets the given bits, the second clears them and the third replaces the state:
// with v = 0x2 it sets 0x2 and clears 0xe004. Bits outside 0xe006 are dropped without an error.
int tiocmset_call(tty* t, unsigned cmd, user_ptr<void> arg) {
    if (!t->ops->tiocmset) return -ENOTTY;
    u32 v;
    if (copy_from_user(&v, arg, 4)) return -EFAULT;
    unsigned set = 0, clear = 0;
    if (cmd == 0x5416) set = v;
    else if (cmd == 0x5417) clear = v;
    else set = v, clear = ~v;
    return t->ops->tiocmset(t, set & 0xe006, clear & 0xe006);
}

int serial_info_get(tty* t, user_ptr<void> arg) {
    // Zeroed so that bytes the driver leaves unfilled reach user space as 0 and not as old stack
    // contents.
    u8 rec[60] = {};
    if (!t->ops->serial_info_read) return -ENOTTY;
    int r = t->ops->serial_info_read(t, rec);
    if (r) return r;
    return copy_to_user(arg, rec, sizeof(rec)) ? -EFAULT : 0;
}

int serial_info_set(tty* t, user_ptr<void> arg) {
    u8 rec[60];
    if (copy_from_user(rec, arg, sizeof(rec))) return -EFAULT;
    u32 flags;
    memcpy(&flags, rec + 16, 4);  // the flags word of the serial record
    if (flags & 0x8708) {
        // One static limit serves all lines, with at most ten warnings in five seconds. The
        // deprecated bits do not stop the call: the record goes on to the driver unchanged.
        static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
        if (__ratelimit(&rs))
            pr_warn("%s: '%s' is using deprecated serial flags (with no effect): %.8x\n", "tty_set_serial",
                    current->comm, flags & 0x8708);
    }
    if (!t->ops->serial_info_write) return -ENOTTY;
    return t->ops->serial_info_write(t, rec);
}

int counters_get(tty* t, user_ptr<void> arg) {
    u8 rec[80] = {};
    if (!t->ops->counters_read) return -ENOTTY;
    int r = t->ops->counters_read(t, rec);
    if (r) return r;
    return copy_to_user(arg, rec, sizeof(rec)) ? -EFAULT : 0;
}

}  // namespace

extern "C" {

// While true, a process may push input into its own controlling terminal without CAP_SYS_ADMIN.
// When false, tiocsti answers -EIO to callers that lack it.
bool legacy_tiocsti = true;

// On 0 the caller holds the mutex and must end with tty_atomic_write_unlock. On an error it holds
// nothing: -EAGAIN if a non-blocking caller found the mutex taken, -ERESTARTSYS if a signal ended
// the wait.
int tty_atomic_write_lock(tty* t, bool nonblock) {
    if (!mutex_trylock(&t->write_serial_lock)) {
        if (nonblock) return -EAGAIN;
        if (mutex_lock_interruptible(&t->write_serial_lock)) return -ERESTARTSYS;
    }
    return 0;
}

void tty_atomic_write_unlock(tty* t) {
    mutex_unlock(&t->write_serial_lock);
    wake_up_interruptible(&t->write_wait);
}

// The line's count against the files open on it and the kernel's opens.
void tty_count_check(tty* t, const char* routine) {
    int files = 0;
    {
        spinlock_guard g(&t->files_lock);
        tty_file_record* r;
        list_for_each_entry(r, &t->tty_file_list, list) files++;
    }
    // A slave whose master side is open is expected to have one count that no file on its list
    // explains: two files plus the master match a count of 3.
    if (t->driver->type == TTY_DRIVER_TYPE_PTY && t->driver->subtype == PTY_TYPE_SLAVE && t->link && t->link->count)
        files++;
    int kopens = t->port && (t->port->iflags & (1ul << TTY_PORT_KOPENED)) ? 1 : 0;
    if (t->count != files + kopens)
        pr_warn("%s %s: %s: tty->count(%d) != (#fd's(%d) + #kopen's(%d))\n", tty_drv_name_of(t), t->name, routine,
                t->count, files, kopens);
}

// The new record belongs to no line yet. An open that fails before tty_file_link can still call
// tty_file_free, which sees the null line and leaves the list alone.
int tty_file_alloc(file* f) {
    auto* r = (tty_file_record*)kmalloc(sizeof(tty_file_record), GFP_KERNEL);
    if (!r) return -ENOMEM;
    r->line = nullptr;
    r->file = f;
    r->closed_by_hangup = false;
    INIT_LIST_HEAD(&r->list);
    f->private_data = r;
    return 0;
}

void tty_file_link(tty* t, file* f) {
    auto* r = (tty_file_record*)f->private_data;
    // Filled in before the record joins the list; tty_file_free takes a non-null line to mean that
    // the record is listed.
    r->line = t;
    spinlock_guard g(&t->files_lock);
    list_add(&r->list, &t->tty_file_list);
}

void tty_file_free(file* f) {
    auto* r = (tty_file_record*)f->private_data;
    if (!r) return;
    if (r->line) {
        spinlock_guard g(&r->line->files_lock);
        list_del(&r->list);
    }
    f->private_data = nullptr;
    kfree(r);
}

long tty_read(io_cb* cb, iov_iter* to) {
    file* f = cb->ki_filp;
    tty* t = file_tty(f);
    if (tty_null_check(t, f, "tty_read") || tty_flag(t, TTY_IO_ERROR)) return -EIO;
    tty_ldisc_instance* ld = ldisc_ref_waiting(t);
    // A line without a discipline reads as end of file, as a hung-up file does, while a write in
    // the same state fails with -EIO.
    if (!ld) return 0;
    long ret = -EIO;
    if (ld->ops->read) {
        u8 bounce[kReadBounce];
        void* cookie = nullptr;
        size_t copied = 0, count = iov_iter_count(to);
        ret = 0;
        // Passes go on while the discipline has more of the same line or
        // packet; once the caller's space is used up it is asked for 0
        // bytes so that it can finish.
        for (;;) {
            // With 100 bytes wanted and a longer line waiting, full passes ask for 64, then 36,
            // then 0.
            size_t want = count < kReadBounce ? count : kReadBounce;
            ssize_t n = ld->ops->read(t, f, bounce, want, &cookie, 0);
            if (!n) break;
            if (n < 0) {
                // A packet that did not fit loses what was read of it.
                if (n == -EOVERFLOW || !copied) ret = n;
                // Without this the code after the loop would return the byte count and hide the
                // error. Other errors that follow some progress do give way to the count.
                if (n == -EOVERFLOW) copied = 0;
                break;
            }
            size_t done = _copy_to_iter(bounce, n, to);
            copied += done;
            count -= done;
            if (done != (size_t)n) {
                ret = -EFAULT;
                // No space is left from here on, so further passes just let the discipline finish.
                // Bytes that did arrive are still returned in place of -EFAULT.
                count = 0;
            }
            if (!cookie) break;
        }
        memset(bounce, 0, sizeof(bounce));
        if (copied) {
            ret = copied;
            tty_time_touch(t, false);
        }
    }
    tty_ldisc_deref(ld);
    return ret;
}

long tty_write(io_cb* cb, iov_iter* from) { return tty_file_write(cb->ki_filp, from); }

// Copies the data into the line's shared write_bounce and passes it to the discipline under the
// write mutex, so the chunks of two calls do not interleave. Once something has been written its
// count is the result, even if a later chunk faults or fails.
long tty_file_write(file* f, iov_iter* from) {
    tty* t = file_tty(f);
    if (tty_null_check(t, f, "tty_write") || !t->ops->write || tty_flag(t, TTY_IO_ERROR)) return -EIO;
    if (!t->ops->write_room) pr_err("%s %s: missing write_room method\n", tty_drv_name_of(t), t->name);
    tty_ldisc_instance* ld = ldisc_ref_waiting(t);
    if (!ld) return -EIO;
    long ret = -EIO;
    if (ld->ops->write) {
        ret = tty_atomic_write_lock(t, f->open_flags & O_NONBLOCK);
        if (!ret) {
            size_t count = iov_iter_count(from);
            // A write of 5000 bytes normally goes down as 2048, 2048 and 904. A line flagged
            // against splitting gets it in one piece, though writes above 65536 bytes are cut
            // there too.
            size_t chunk = tty_flag(t, TTY_NO_WRITE_SPLIT) ? kWriteChunkNoSplit : kWriteChunk;
            if (chunk > count) chunk = count;
            if (t->write_bounce_size < chunk) {
                // The buffer grows on demand, with 1024 as the smallest size, and stays with the
                // line until tty_free_line. The old one is freed after the new one exists, so a
                // failed allocation leaves the line as it was.
                size_t size = chunk < 1024 ? 1024 : chunk;
                u8* nb = (u8*)kmalloc(size, GFP_KERNEL);
                if (!nb) {
                    tty_atomic_write_unlock(t);
                    tty_ldisc_deref(ld);
                    return -ENOMEM;
                }
                kfree(t->write_bounce);
                t->write_bounce = nb;
                t->write_bounce_size = size;
            }
            size_t written = 0;
            for (;;) {
                size_t size = count < chunk ? count : chunk;
                if (_copy_from_iter(t->write_bounce, size, from) != size) {
                    ret = -EFAULT;
                    break;
                }
                ssize_t n = ld->ops->write(t, f, t->write_bounce, size);
                if (n <= 0) {
                    ret = n;
                    iov_iter_revert(from, size);
                    break;
                }
                written += n;
                if ((size_t)n > size) break;
                // Bytes the discipline did not take go back to the iterator: if it accepts 500 of
                // 2048, the other 1548 are copied again in the next pass.
                if ((size_t)n < size) iov_iter_revert(from, size - n);
                count -= (size_t)n < size ? n : size;
                if (!count) break;
                // This value does not reach the caller after progress: written is positive here,
                // so a signal ends a long write with a short count.
                ret = -ERESTARTSYS;
                if (signal_pending(current)) break;
            }
            if (written) {
                ret = written;
                tty_time_touch(t, true);
            }
            tty_atomic_write_unlock(t);
        }
    }
    tty_ldisc_deref(ld);
    return ret;
}

u32 tty_poll(file* f, poll_table* pt) {
    tty* t = file_tty(f);
    if (tty_null_check(t, f, "tty_poll")) return 0;
    tty_ldisc_instance* ld = ldisc_ref_waiting(t);
    if (!ld) return kHungUpMask;
    u32 mask = ld->ops->poll ? ld->ops->poll(t, f, pt) : 0;
    tty_ldisc_deref(ld);
    return mask;
}

int tty_fasync(int fd, file* f, int on) {
    tty* t = file_tty(f);
    if (tty_null_check(t, f, "tty_fasync")) return 0;
    tty_line_lock(t);
    int r;
    if (tty_file_hung_up(f)) {
        r = -ENOTTY;
    } else {
        // __f_setown below needs the owner record. Allocating it first means that a failure leaves
        // the notification list untouched.
        if (on && !f->owner && (r = file_f_owner_allocate(f)) != 0) {
            tty_line_unlock(t);
            return r;
        }
        r = fasync_helper(fd, f, on, (fasync_entry**)&t->fasync);
        // A positive result means that a new entry was added. Enabling it a second time gives 0
        // and keeps the owner that was set before.
        if (r > 0 && on) {
            // SIGIO goes to the foreground group, or else to the caller.
            pid* pgrp = tty_fg_group_get(t);
            if (pgrp) {
                __f_setown(f, pgrp, PIDTYPE_PGID, true);
                put_pid(pgrp);
            } else {
                __f_setown(f, task_pid_ptr(current, PIDTYPE_TGID), PIDTYPE_TGID, true);
            }
            r = 0;
        }
    }
    tty_line_unlock(t);
    return r;
}

// Hardware that times its own break is given the duration. Otherwise break is switched on with -1,
// held by sleeping and switched off with 0, under the write mutex so that no writer's data falls
// into it. A signal shortens the sleep but the break is still ended, and the result is -EINTR. A
// driver's -EOPNOTSUPP counts as success.
int tty_send_break(tty* t, unsigned ms) {
    if (!t->ops->break_control) return 0;
    if (t->driver->flags & TTY_DRIVER_HARDWARE_BREAK) return t->ops->break_control(t, (int)ms);
    if (tty_atomic_write_lock(t, false)) return -EINTR;
    int r = t->ops->break_control(t, -1);
    if (!r) {
        schedule_timeout_interruptible(msecs_to_jiffies(ms));
        r = t->ops->break_control(t, 0);
    }
    if (r == -EOPNOTSUPP) r = 0;
    tty_atomic_write_unlock(t);
    if (signal_pending(current)) r = -EINTR;
    return r;
}

// A driver without a method for this gets the character as an ordinary write, under the write
// mutex. A stopped line is started for that one byte and stopped again, since otherwise the
// character would wait behind the stop.
int tty_send_priority_char(tty* t, u8 ch) {
    if (t->ops->send_priority_char) {
        down_read(&t->termios_rwsem);
        t->ops->send_priority_char(t, ch);
        up_read(&t->termios_rwsem);
        return 0;
    }
    if (tty_atomic_write_lock(t, false)) return -ERESTARTSYS;
    down_read(&t->termios_rwsem);
    bool was_stopped = t->flow.stopped;
    if (was_stopped) start_tty(t);
    t->ops->write(t, &ch, 1);
    if (was_stopped) stop_tty(t);
    up_read(&t->termios_rwsem);
    tty_atomic_write_unlock(t);
    return 0;
}

void tty_copy_fops(file_ops* fops) { *fops = tty_file_ops; }

long tty_ioctl(file* f, unsigned cmd, user_ptr<void> arg) {
    tty* t = file_tty(f);
    if (tty_null_check(t, f, "tty_ioctl")) return -EINVAL;
    tty* real = pair_real(t);
    // Commands that change the line's output wait for the job-control
    // check and, but for break off, for the output to drain.
    switch (cmd) {
    case 0x5423:
    case 0x5425:
    case 0x5427:
    case 0x5428:
    case 0x2000741d: {
        int r = tty_bg_check(t);
        if (r) return r;
        if (cmd != 0x5428) {
            tty_wait_drained(t, 0);
            // tty_wait_drained returns nothing, so an interrupted wait shows up only as a pending
            // signal. Without this test the command would act with output still queued.
            if (signal_pending(current)) return -EINTR;
        }
        break;
    }
    default:
        break;
    }
    switch (cmd) {
    case 0x540c:
        tty_flag_set(t, TTY_EXCLUSIVE);
        return 0;
    case 0x540d:
        tty_flag_clear(t, TTY_EXCLUSIVE);
        return 0;
    case 0x40045440:
        return put_user_u32(tty_flag(t, TTY_EXCLUSIVE), arg);
    case 0x5412:
        return tiocsti(t, arg);
    case 0x5415:
        if (!t->ops->tiocmget) return -ENOTTY;
        {
            int v = t->ops->tiocmget(t);
            return v < 0 ? v : put_user_u32((u32)v, arg);
        }
    case 0x5416:
    case 0x5417:
    case 0x5418:
        return tiocmset_call(t, cmd, arg);
    case 0x541d:
        // True for a linked master side, where pair_real gives the slave: console output cannot be
        // redirected to it.
        if (real != t) return -EINVAL;
        return tty_console_redirect_set(t, f);
    case 0x541e:
        return serial_info_get(t, arg);
    case 0x541f:
        return serial_info_set(t, arg);
    case 0x5423: {
        u32 num;
        if (copy_from_user(&num, arg, 4)) return -EFAULT;
        return ldisc_switch(t, (int)num);
    }
    case 0x5424: {
        tty_ldisc_instance* ld = ldisc_ref_waiting(t);
        if (!ld) return -EIO;
        // Read while the reference still pins the discipline; ld must not be used after the deref.
        int num = ld->ops->num;
        tty_ldisc_deref(ld);
        return put_user_u32(num, arg);
    }
    case 0x5425:
        // The argument counts tenths of a second: 3 gives 300 ms, and 0 gives 250 ms.
        return tty_send_break(t, user_ptr_addr(arg) ? (unsigned)user_ptr_addr(arg) * 100 : 250);
    case 0x5427:
        return t->ops->break_control ? t->ops->break_control(t, -1) : 0;
    case 0x5428:
        return t->ops->break_control ? t->ops->break_control(t, 0) : 0;
    case 0x5437:
        if (!capable(CAP_SYS_ADMIN)) return -EPERM;
        tty_hangup_now(t);
        return 0;
    case 0x545d:
        return counters_get(t, arg);
    case 0x2000741d:
        // A non-zero argument asks for the drain alone, which the first switch has already done.
        return user_ptr_addr(arg) ? 0 : tty_send_break(t, 250);
    case 0x40045432: {
        u32 dev = tty_line_devnum(real);
        u32 major = dev >> 20, minor = dev & 0xfffff;
        // Repacks the number for user space: the low eight minor bits, the major above them, and
        // the remaining minor bits from bit 20. Major 136 with minor 300 gives 0x2c, 0x8800 and
        // 0x100000, together 0x10882c.
        return put_user_u32((minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12), arg);
    }
    case 0x40087468: {
        mutex_lock(&real->winsize_lock);
        tty_winsize ws = real->winsize;
        mutex_unlock(&real->winsize_lock);
        return copy_to_user(arg, &ws, sizeof(ws)) ? -EFAULT : 0;
    }
    case 0x80087467: {
        tty_winsize ws;
        if (copy_from_user(&ws, arg, sizeof(ws))) return -EFAULT;
        if (real->ops->resize) return real->ops->resize(real, &ws);
        return tty_apply_winsize(real, &ws);
    }
    case 0x20005441:
        return pty_open_peer(f, t, (int)user_ptr_addr(arg));
    case 0x2000741f: {
        // The flip buffer holds what the foreground typed: a background
        // job is stopped before any of it is dropped.
        int bg = tty_bg_check(t);
        if (bg) return bg;
        // Selectors 0 and 2 include input. The command then goes on to the driver and the
        // discipline, whose ioctl handles the buffers further down.
        if (user_ptr_addr(arg) == 0 || user_ptr_addr(arg) == 2) ldisc_flush_line(t);
        goto driver_and_ldisc;
    }
    default:
        break;
    }
    {
        int r = tty_jobctl_ioctl(t, real, f, cmd, arg);
        if (r != -ENOIOCTLCMD) return r;
    }
driver_and_ldisc:
    if (t->ops->ioctl) {
        int r = t->ops->ioctl(t, cmd, arg);
        if (r != -ENOIOCTLCMD) return r;
    }
    tty_ldisc_instance* ld = ldisc_ref_waiting(t);
    // One command is answered with -ENOTTY and not -EIO, the same choice hung_up_ioctl makes.
    if (!ld) return cmd == 0x80047476 ? -ENOTTY : -EIO;
    long r = -EINVAL;
    if (ld->ops->ioctl) {
        r = ld->ops->ioctl(t, cmd, arg);
        if (r == -ENOIOCTLCMD) r = -ENOTTY;
    }
    tty_ldisc_deref(ld);
    return r;
}

int tty_apply_winsize(tty* t, tty_winsize* ws) {
    mutex_lock(&t->winsize_lock);
    // An unchanged size raises no signal. SIGWINCH goes out before the new size is stored, but
    // both happen under winsize_lock, so a process that reacts by asking for the size waits for
    // the lock and gets the new one.
    if (memcmp(ws, &t->winsize, sizeof(*ws))) {
        tty_signal_fg(t, SIGWINCH);
        t->winsize = *ws;
    }
    mutex_unlock(&t->winsize_lock);
    return 0;
}

}
