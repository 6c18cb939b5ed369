// The data path of a terminal file: the file's record of its line, reads
// through a small bounce buffer, writes in chunks under the write mutex,
// poll and the core ioctls, each with a line-discipline reference held.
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

constexpr size_t kReadBounce = 64;
constexpr size_t kWriteChunk = 2048;
constexpr size_t kWriteChunkNoSplit = 65536;
constexpr u32 kHungUpMask = 0x15d;

tty* file_tty(file* f) {
    auto* r = (tty_file_record*)f->private_data;
    return r ? r->line : nullptr;
}

bool tty_null_check(tty* t, file* f, const char* routine) {
    if (t) return false;
    u32 dev = f->inode ? f->inode->i_devnum : 0;
    pr_warn("(%d:%d): %s: NULL tty\n", (int)(dev >> 20), (int)(dev & 0xfffff), routine);
    return true;
}

// Waits for the discipline as a reader; none once the line is hung up.
tty_ldisc_instance* ldisc_ref_waiting(tty* t) {
    down_read(&t->ldisc_sem);
    if (!t->ldisc || !tty_flag(t, TTY_LDISC_OPEN)) {
        up_read(&t->ldisc_sem);
        return nullptr;
    }
    return t->ldisc;
}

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

}  // namespace

extern "C" {

int tty_file_alloc(file* f) {
    auto* r = (tty_file_record*)kmalloc(sizeof(tty_file_record), GFP_KERNEL);
    if (!r) return -ENOMEM;
    r->line = nullptr;
    r->file = f;
    INIT_LIST_HEAD(&r->list);
    f->private_data = r;
    return 0;
}

void tty_file_link(tty* t, file* f) {
    auto* r = (tty_file_record*)f->private_data;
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
            size_t want = count < kReadBounce ? count : kReadBounce;
            ssize_t n = ld->ops->read(t, f, bounce, want, &cookie, 0);
            if (!n) break;
            if (n < 0) {
                // A packet that did not fit loses what was read of it.
                if (n == -EOVERFLOW || !copied) ret = n;
                if (n == -EOVERFLOW) copied = 0;
                break;
            }
            size_t done = _copy_to_iter(bounce, n, to);
            copied += done;
            count -= done;
            if (done != (size_t)n) {
                ret = -EFAULT;
                count = 0;
            }
            if (!cookie) break;
        }
        memset(bounce, 0, sizeof(bounce));
        if (copied) ret = copied;
    }
    tty_ldisc_deref(ld);
    return ret;
}

long tty_write(io_cb* cb, iov_iter* from) {
    file* f = cb->ki_filp;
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
            size_t chunk = tty_flag(t, TTY_NO_WRITE_SPLIT) ? kWriteChunkNoSplit : kWriteChunk;
            if (chunk > count) chunk = count;
            if (t->write_bounce_size < chunk) {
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
                if ((size_t)n < size) iov_iter_revert(from, size - n);
                count -= (size_t)n < size ? n : size;
                if (!count) break;
                ret = -ERESTARTSYS;
                if (signal_pending(current)) break;
            }
            if (written) ret = written;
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

long tty_ioctl(file* f, unsigned cmd, unsigned long arg) {
    tty* t = file_tty(f);
    if (tty_null_check(t, f, "tty_ioctl")) return -EINVAL;
    tty* real = t->driver->type == TTY_DRIVER_TYPE_PTY && t->driver->subtype == PTY_TYPE_MASTER && t->link ? t->link : t;
    switch (cmd) {
    case 0x540c:
        tty_flag_set(t, TTY_EXCLUSIVE);
        return 0;
    case 0x540d:
        tty_flag_clear(t, TTY_EXCLUSIVE);
        return 0;
    case 0x40045440:
        return put_user_u32(tty_flag(t, TTY_EXCLUSIVE), arg);
    case 0x541d:
        return tty_console_redirect_set(t, f);
    case 0x5424: {
        tty_ldisc_instance* ld = ldisc_ref_waiting(t);
        if (!ld) return -EIO;
        int num = ld->ops->num;
        tty_ldisc_deref(ld);
        return put_user_u32(num, arg);
    }
    case 0x40087468: {
        mutex_lock(&real->winsize_lock);
        tty_winsize ws = real->winsize;
        mutex_unlock(&real->winsize_lock);
        return copy_to_user((void*)arg, &ws, sizeof(ws)) ? -EFAULT : 0;
    }
    case 0x80087467: {
        tty_winsize ws;
        if (copy_from_user(&ws, (const void*)arg, sizeof(ws))) return -EFAULT;
        if (real->ops->resize) return real->ops->resize(real, &ws);
        return tty_apply_winsize(real, &ws);
    }
    case 0x20005441:
        return pty_open_peer(f, t, (int)arg);
    case 0x2000741f:
        if (arg == 0 || arg == 2) {
            tty_ldisc_instance* ld = tty_ldisc_ref(t);
            flip_flush(t, ld);
            if (ld) tty_ldisc_deref(ld);
        }
        break;
    default:
        break;
    }
    {
        int r = tty_jobctl_ioctl(t, real, f, cmd, arg);
        if (r != -ENOIOCTLCMD) return r;
    }
    if (t->ops->ioctl) {
        int r = t->ops->ioctl(t, cmd, arg);
        if (r != -ENOIOCTLCMD) return r;
    }
    tty_ldisc_instance* ld = ldisc_ref_waiting(t);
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
    if (memcmp(ws, &t->winsize, sizeof(*ws))) {
        tty_signal_fg(t, SIGWINCH);
        t->winsize = *ws;
    }
    mutex_unlock(&t->winsize_lock);
    return 0;
}

}
