// The discipline semaphore's time-outs and writer priority, switching a
// line's discipline with its fall-back chain, and the core ioctls that
// need no process: breaks, the device number, TIOCSTI, fasync, times.
#include <orvex/completion.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fasync.h>
#include <orvex/fs.h>
#include <orvex/jiffies.h>
#include <orvex/kthread.h>
#include <orvex/ktest.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/tty.h>
#include <orvex/time.h>
#include <orvex/uio.h>

#include "../../tests/ktest/user_program.h"

namespace {

ldisc_semaphore sem;
bool reader_got, writer_got;
DECLARE_COMPLETION(reader_done);
DECLARE_COMPLETION(writer_done);

int timed_reader(void*) {
    reader_got = ldsem_down_read(&sem, 3);
    if (reader_got) ldsem_up_read(&sem);
    complete(&reader_done);
    return 0;
}

int queued_reader(void*) {
    reader_got = ldsem_down_read(&sem, MAX_SCHEDULE_TIMEOUT);
    complete(&reader_done);
    return 0;
}

int timed_writer(void*) {
    writer_got = ldsem_down_write(&sem, 20);
    if (writer_got) ldsem_up_write(&sem);
    complete(&writer_done);
    return 0;
}

}  // namespace

KTEST(ldsem, reader_times_out_behind_a_writer) {
    ldsem_init(&sem);
    KT_ASSERT(ldsem_down_write(&sem, MAX_SCHEDULE_TIMEOUT));
    reinit_completion(&reader_done);
    reader_got = true;
    kthread_run_on_node(timed_reader, nullptr, -1, "kt-ldsem-r");
    wait_for_completion(&reader_done);
    KT_CHECK(!reader_got);
    KT_CHECK(!ldsem_down_read_trylock(&sem));  // the writer still holds it
    ldsem_up_write(&sem);
    KT_CHECK_EQ(atomic_read(&sem.count), 0);
    KT_CHECK(ldsem_down_read_trylock(&sem));
    ldsem_up_read(&sem);
}

// Readers queued behind a waiting writer are let in when it gives up.
KTEST(ldsem, readers_granted_when_the_writer_gives_up) {
    ldsem_init(&sem);
    KT_ASSERT(ldsem_down_read(&sem, MAX_SCHEDULE_TIMEOUT));
    reinit_completion(&reader_done);
    reinit_completion(&writer_done);
    reader_got = writer_got = false;
    kthread_run_on_node(timed_writer, nullptr, -1, "kt-ldsem-w");
    schedule_timeout_uninterruptible(2);
    KT_CHECK(!list_empty(&sem.write_wait));
    kthread_run_on_node(queued_reader, nullptr, -1, "kt-ldsem-q");
    schedule_timeout_uninterruptible(2);
    KT_CHECK(!reader_got);  // queued behind the writer
    wait_for_completion(&writer_done);
    KT_CHECK(!writer_got);
    wait_for_completion(&reader_done);
    KT_CHECK(reader_got);
    ldsem_up_read(&sem);
    ldsem_up_read(&sem);
    KT_CHECK_EQ(atomic_read(&sem.count), 0);
    KT_CHECK_EQ(sem.reader_waits, 0);
}

namespace {

int ok_opens, ok_closes;
bool ok_fails;
int ok_open(tty*) {
    ok_opens++;
    return ok_fails ? -EIO : 0;
}
void ok_close(tty*) { ok_closes++; }
int bad_open(tty*) { return -EIO; }
const tty_ldisc kt_ok = {.name = "ktok", .num = 28, .open = ok_open, .close = ok_close};
const tty_ldisc kt_bad = {.name = "ktbad", .num = 29, .open = bad_open};
const tty_ldisc kt_edge = {.name = "ktedge", .num = 30};

ssize_t drop_write(tty*, const u8*, size_t n) { return n; }
unsigned big_room(tty*) { return 4096; }
int plain_open(tty*, file*) { return 0; }
int breaks[4], nbreaks;
int record_break(tty*, int state) {
    if (nbreaks < 4) breaks[nbreaks++] = state;
    return 0;
}
const tty_driver_ops kt_ops = {
    .open = plain_open, .write = drop_write, .write_room = big_room, .break_control = record_break};

struct kt_line {
    tty_drv* d;
    tty_port port;
    inode* ino;
    file* f;
    tty* t;
};

bool kt_line_open(kt_line* l, unsigned flags) {
    l->d = __tty_alloc_driver(1, nullptr, TTY_DRIVER_RESET_TERMIOS | flags);
    if (IS_ERR(l->d)) return false;
    l->d->name = "ktld";
    l->d->ops = &kt_ops;
    l->d->default_termios = tty_std_termios;
    tty_port_init(&l->port);
    l->d->ports[0] = &l->port;
    if (tty_register_driver(l->d)) return false;
    l->ino = (inode*)kzalloc(sizeof(inode), GFP_KERNEL);
    l->f = (file*)kzalloc(sizeof(file), GFP_KERNEL);
    l->ino->i_devnum = ((u32)l->d->major << 20) | l->d->first_minor;
    l->f->inode = l->ino;
    l->f->ops = &tty_file_ops;
    l->f->mode = FM_READ | FM_WRITE;
    if (tty_open(l->ino, l->f)) return false;
    l->t = ((tty_file_record*)l->f->private_data)->line;
    return true;
}

void kt_line_close(kt_line* l) {
    l->f->ops->release(l->ino, l->f);
    kfree(l->f);
    kfree(l->ino);
    tty_unregister_driver(l->d);
    tty_port_destroy(&l->port);
    tty_driver_kref_put(l->d);
}

int ldisc_num(tty* t) { return t->ldisc ? t->ldisc->ops->num : -1; }

// ioctl with a word in the data page (the argument is a user address).
long ioc(file* f, unsigned cmd, u32* value) {
    u32* u = (u32*)ktest_user::kData;
    u[0] = *value;
    long r = f->ops->ioctl(f, cmd, user_ptr_from_addr<void>(ktest_user::kData));
    *value = u[0];
    return r;
}

struct data_page {
    data_page() { ktest_user::map_data_for_kernel(); }
    ~data_page() { ktest_user::unmap_data_for_kernel(); }
};

}  // namespace

KTEST(tty_ldisc, switch_and_fall_back) {
    KT_CHECK_EQ(tty_register_ldisc(&kt_edge), 0);  // the last number
    tty_unregister_ldisc(&kt_edge);
    KT_ASSERT(tty_register_ldisc(&kt_ok) == 0);
    KT_ASSERT(tty_register_ldisc(&kt_bad) == 0);
    kt_line l;
    KT_ASSERT(kt_line_open(&l, 0));
    data_page dp;
    ok_opens = ok_closes = 0;
    ok_fails = false;
    u32 num = 28;
    KT_CHECK_EQ(ioc(l.f, 0x5423, &num), 0l);
    KT_CHECK_EQ(ldisc_num(l.t), 28);
    KT_CHECK_EQ(l.t->termios.c_line, 28);
    // The same discipline again: no close, no open.
    KT_CHECK_EQ(ldisc_switch(l.t, 28), 0);
    KT_CHECK_EQ(ok_opens, 1);
    KT_CHECK_EQ(ok_closes, 0);
    // A discipline that cannot open gives the old one back.
    KT_CHECK_EQ(ldisc_switch(l.t, 29), -EIO);
    KT_CHECK_EQ(ldisc_num(l.t), 28);
    KT_CHECK_EQ(ok_opens, 2);
    // When the old one fails to reopen too, the line falls back to n_tty.
    ok_fails = true;
    KT_CHECK_EQ(ldisc_switch(l.t, 29), -EIO);
    KT_CHECK_EQ(ldisc_num(l.t), N_TTY);
    KT_CHECK_EQ(l.t->termios.c_line, 0);
    KT_CHECK_EQ(ldisc_switch(l.t, 31), -EINVAL);
    KT_CHECK_EQ(ldisc_switch(l.t, 5), -EINVAL);  // nothing registered there
    u32 got = 99;
    KT_CHECK_EQ(ioc(l.f, 0x5424, &got), 0l);
    KT_CHECK_EQ(got, 0u);
    // A hangup without a console file leaves the line without discipline;
    // the next open brings back the one its termios names.
    tty_hangup_now(l.t);
    KT_CHECK(l.t->ldisc == nullptr);
    auto* f2 = (file*)kzalloc(sizeof(file), GFP_KERNEL);
    f2->inode = l.ino;
    f2->ops = &tty_file_ops;
    KT_ASSERT(tty_open(l.ino, f2) == 0);
    KT_CHECK_EQ(ldisc_num(l.t), N_TTY);
    tty_release(l.ino, f2);
    kfree(f2);
    kt_line_close(&l);
    tty_unregister_ldisc(&kt_ok);
    tty_unregister_ldisc(&kt_bad);
}

KTEST(tty_ldisc, breaks_device_number_and_injected_input) {
    kt_line l;
    KT_ASSERT(kt_line_open(&l, TTY_DRIVER_HARDWARE_BREAK));
    data_page dp;
    nbreaks = 0;
    KT_CHECK_EQ(tty_ioctl(l.f, 0x5425, user_ptr_from_addr<void>(0)), 0l);
    KT_CHECK_EQ(tty_ioctl(l.f, 0x5425, user_ptr_from_addr<void>(3)), 0l);
    KT_CHECK_EQ(tty_ioctl(l.f, 0x2000741d, user_ptr_from_addr<void>(0)), 0l);
    KT_CHECK_EQ(tty_ioctl(l.f, 0x2000741d, user_ptr_from_addr<void>(1)), 0l);  // only 0 sends a break
    KT_CHECK_EQ(nbreaks, 3);
    KT_CHECK_EQ(breaks[0], 250);
    KT_CHECK_EQ(breaks[1], 300);
    KT_CHECK_EQ(breaks[2], 250);
    // TIOCGDEV in the portable encoding.
    u32 dev = 0;
    KT_CHECK_EQ(ioc(l.f, 0x40045432, &dev), 0l);
    KT_CHECK_EQ(dev, (u32)((l.d->major << 8) | (l.d->first_minor & 0xff)));
    // TIOCSTI pushes bytes into the input as if typed.
    for (char c : "ok\n") {
        u32 w = (u32)c << 24;  // the byte the argument points at
        if (c) KT_CHECK_EQ(ioc(l.f, 0x5412, &w), 0l);
    }
    char buf[8] = {};
    io_cb cb = {};
    cb.ki_filp = l.f;
    kvec v = {buf, sizeof(buf)};
    iov_iter it;
    iov_iter_kvec(&it, ITER_DEST, &v, 1, sizeof(buf));
    l.f->open_flags = O_NONBLOCK;
    l.ino->i_access_sec = -100;
    KT_CHECK_EQ(tty_read(&cb, &it), 3l);
    KT_CHECK(!memcmp(buf, "ok\n", 3));
    KT_CHECK(l.ino->i_access_sec >= 0);  // reads touch the access time
    kt_line_close(&l);

    // Without the hardware flag a break is on, a sleep, then off.
    KT_ASSERT(kt_line_open(&l, 0));
    nbreaks = 0;
    unsigned long start = jiffies;
    KT_CHECK_EQ(tty_send_break(l.t, 20), 0);
    KT_CHECK(jiffies - start >= msecs_to_jiffies(20));
    KT_CHECK_EQ(nbreaks, 2);
    KT_CHECK_EQ(breaks[0], -1);
    KT_CHECK_EQ(breaks[1], 0);
    kt_line_close(&l);
}

KTEST(tty_ldisc, fasync_owner_and_removal) {
    kt_line l;
    KT_ASSERT(kt_line_open(&l, 0));
    KT_CHECK_EQ(tty_fasync(3, l.f, 1), 0);
    KT_CHECK(l.t->fasync != nullptr);
    KT_CHECK(l.f->owner != nullptr);  // the caller owns the signal
    KT_CHECK_EQ(tty_fasync(3, l.f, 0), 1);
    KT_CHECK(l.t->fasync == nullptr);
    KT_CHECK_EQ(tty_fasync(3, l.f, 1), 0);
    // Release takes the file off the list.
    tty* t = l.t;
    tty_ref_get(t);
    kt_line_close(&l);
    KT_CHECK(t->fasync == nullptr);
    tty_kref_put(t);
}
