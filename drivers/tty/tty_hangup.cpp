// Hangup: every open file of a line is detached (it gets the hung-up
// operations), the discipline is closed and the driver told. Also the
// secure-attention key, which kills every process using a line.
#include <orvex/capability.h>
#include <orvex/errno.h>
#include <orvex/fasync.h>
#include <orvex/fdtable.h>
#include <orvex/fork.h>
#include <orvex/fs.h>
#include <orvex/pid.h>
#include <orvex/printk.h>
#include <orvex/sprintf.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/tty.h>

namespace {

long hung_up_read(io_cb*, iov_iter*) { return 0; }
long hung_up_write(io_cb*, iov_iter*) { return -EIO; }
u32 hung_up_poll(file*, poll_table*) { return 0x15d; }
long hung_up_ioctl(file*, unsigned cmd, user_ptr<void>) { return cmd == 0x80047476 ? -ENOTTY : -EIO; }
int hung_up_fasync(int, file*, int) { return -ENOTTY; }

void sak_notice(tty* t, task_struct* p, const char* how) {
    pr_notice("%s %s: SAK: killed process %d (%s): %s\n", tty_drv_name_of(t), t->name, task_pid_vnr(p), p->comm,
              how);
}

void sak_kill(task_struct* p) { signal_deliver_info(SIGKILL, SEND_PRIVATE, p, PIDTYPE_TGID); }

struct sak_fd_search {
    tty* line;
    int fd;
};

int sak_fd_match(void* arg, file* f, unsigned fd) {
    auto* s = (sak_fd_search*)arg;
    if (f->ops->read_iter != tty_read || !f->private_data) return 0;
    if (((tty_file_record*)f->private_data)->line != s->line) return 0;
    s->fd = (int)fd;
    return 1;
}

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

void tty_hangup_line(tty* t, bool session_exit) {
    file* redirected = tty_console_redirect_take(t);
    mutex_lock(&t->tty_lock_mutex);
    if (tty_flag(t, TTY_HUPPED)) {
        mutex_unlock(&t->tty_lock_mutex);
        if (redirected) fput(redirected);
        return;
    }
    tty_flag_set(t, TTY_HUPPING);
    tty_count_check(t, "tty_hangup");
    bool console = false;
    int closed = 0;
    {
        spinlock_guard g(&t->files_lock);
        tty_file_record* r;
        list_for_each_entry(r, &t->tty_file_list, list) console |= r->file->ops->write_iter == tty_console_write;
        list_for_each_entry(r, &t->tty_file_list, list) {
            file* f = r->file;
            if (f->ops != &tty_file_ops) continue;
            closed++;
            fasync_helper(-1, f, 0, (fasync_entry**)&t->fasync);
            f->ops = &tty_hung_up_fops;
            // With /dev/console open the driver is closed for this file
            // below, once; its release must not close it again.
            r->closed_by_hangup = console;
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

void tty_hangup_work(work_item* w) { tty_hangup_now(container_of(w, tty, hangup_work_item)); }

void tty_hangup(tty* t) { schedule_work(&t->hangup_work_item); }

void tty_hangup_own() {
    if (tty* t = tty_get_current()) {
        tty_hangup_now(t);
        tty_kref_put(t);
    }
}

long sys_vhangup() {
    if (!capable(CAP_SYS_TTY_CONFIG)) return -EPERM;
    tty_hangup_own();
    return 0;
}

// Kills every process of the line's session, every process with the line
// as controlling terminal, and every process holding a file of it.
void tty_sak_kill(tty* t) {
    pid* session;
    {
        spinlock_irqsave_guard g(&t->ctrl.lock);
        session = t->ctrl.session ? pid_get(t->ctrl.session) : nullptr;
    }
    ldisc_flush_line(t);
    tty_drv_flush_output(t);
    unsigned long flags = tasklist_lock_irq();
    task_struct* p;
    if (session) {
        do_each_pid_task(session, PIDTYPE_SID, p) {
            sak_notice(t, p, "by session");
            sak_kill(p);
        }
    }
    task_struct* leader;
    list_for_each_entry(leader, &init_task.tasks, tasks) {
        list_for_each_entry(p, &leader->signal->thread_head, thread_node) {
            if ((tty*)p->signal->tty == t) {
                sak_notice(t, p, "by controlling tty");
                sak_kill(p);
                continue;
            }
            // With the task list locked and interrupts off nothing else
            // runs on this processor, so the table cannot go away.
            sak_fd_search s = {t, -1};
            if (p->files) fd_table_iterate(p->files, 0, sak_fd_match, &s);
            if (s.fd >= 0) {
                char how[24];
                snprintf(how, sizeof(how), "by fd#%d", s.fd);
                sak_notice(t, p, how);
                sak_kill(p);
            }
        }
    }
    tasklist_unlock_irq(flags);
    if (session) put_pid(session);
}

void tty_sak_work(work_item* w) { tty_sak_kill(container_of(w, tty, sak_work_item)); }

}
