// Hangup: every open file of a line is detached (it gets the hung-up
// operations), the discipline is closed and the driver told.
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/pid.h>
#include <orvex/tty.h>

namespace {

long hung_up_read(io_cb*, iov_iter*) { return 0; }
long hung_up_write(io_cb*, iov_iter*) { return -EIO; }
u32 hung_up_poll(file*, poll_table*) { return 0x15d; }
long hung_up_ioctl(file*, unsigned cmd, unsigned long) { return cmd == 0x80047476 ? -ENOTTY : -EIO; }
int hung_up_fasync(int, file*, int) { return -ENOTTY; }

void hangup_work_fn(work_item* w) { tty_hangup_now(container_of(w, tty, hangup_work_item)); }

}  // namespace

extern "C" {

const file_ops tty_hung_up_fops = {
    .read_iter = hung_up_read,
    .write_iter = hung_up_write,
    .poll = hung_up_poll,
    .ioctl = hung_up_ioctl,
    .compat_ioctl = hung_up_ioctl,
    .release = tty_release,
    .fasync = hung_up_fasync,
};

bool tty_file_hung_up(const file* f) { return f->ops == &tty_hung_up_fops; }

// Closes the discipline; readers and writers see the line as hung up.
void ldisc_hangup_line(tty* t, bool recreate) {
    tty_ldisc_instance* ld = tty_ldisc_ref(t);
    if (ld) {
        if (ld->ops->flush_buffer) ld->ops->flush_buffer(t);
        if (ld->ops->hangup) ld->ops->hangup(t);
        tty_ldisc_deref(ld);
    }
    wake_up_interruptible_all(&t->read_wait);
    wake_up_interruptible_all(&t->write_wait);
    if (ldisc_lock_line(t, TTY_LDISC_LOCK_TIMEOUT)) return;
    if (tty_flag(t, TTY_LDISC_OPEN)) ldisc_close_instance(t, t->ldisc);
    if (recreate) ldisc_open_instance(t, t->ldisc);
    ldisc_unlock_line(t);
}

void tty_hangup_line(tty* t, bool session_exit) {
    file* redirected = tty_console_redirect_take(t);
    mutex_lock(&t->tty_lock_mutex);
    if (tty_flag(t, TTY_HUPPED)) {
        mutex_unlock(&t->tty_lock_mutex);
        if (redirected) fput(redirected);
        return;
    }
    tty_flag_set(t, TTY_HUPPING);
    bool console = false;
    int closed = 0;
    {
        spinlock_guard g(&t->files_lock);
        tty_file_record* r;
        list_for_each_entry(r, &t->tty_file_list, list) {
            file* f = r->file;
            if (f->ops == &console_file_ops) {
                console = true;
                continue;
            }
            if (f->ops != &tty_file_ops) continue;
            closed++;
            f->ops = &tty_hung_up_fops;
        }
    }
    int refs = tty_hangup_signal_session(t, session_exit);
    while (refs-- > 0) tty_kref_put(t);
    ldisc_hangup_line(t, console);
    {
        spinlock_irqsave_guard g(&t->ctrl.lock);
        tty_flag_clear(t, TTY_THROTTLED);
        tty_flag_clear(t, TTY_DO_WRITE_WAKEUP);
        if (t->ctrl.session) put_pid(t->ctrl.session);
        if (t->ctrl.pgrp) put_pid(t->ctrl.pgrp);
        t->ctrl.session = t->ctrl.pgrp = nullptr;
        t->ctrl.pktstatus = 0;
    }
    // With /dev/console still open the driver stays up: it only loses the
    // files that were hung up.
    if (console) {
        if (t->ops->close)
            while (closed-- > 0) t->ops->close(t, nullptr);
    } else if (t->ops->hangup) {
        t->ops->hangup(t);
    }
    tty_flag_set(t, TTY_HUPPED);
    tty_flag_clear(t, TTY_HUPPING);
    mutex_unlock(&t->tty_lock_mutex);
    if (redirected) fput(redirected);
}

void tty_hangup_now(tty* t) { tty_hangup_line(t, false); }
void tty_hangup_now_session(tty* t) { tty_hangup_line(t, true); }

void tty_hangup(tty* t) {
    INIT_WORK(&t->hangup_work_item, hangup_work_fn);
    schedule_work(&t->hangup_work_item);
}

}
