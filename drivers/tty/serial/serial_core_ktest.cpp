// The serial core with a port of the test's own: line speeds, the
// set-serial rules for users and the administrator, the RS-485 record's
// clean-up and the wait for a modem-status change.
#include <orvex/capability.h>
#include <orvex/completion.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/fork.h>
#include <orvex/ktest.h>
#include <orvex/pid.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/string.h>

#include "serial_core.h"

namespace {

const char* kt_type(uart_hw_port*) { return "KT"; }
const uart_hw_ops kt_ops = {.type = kt_type};

void with_sys_admin(bool on) {
    cred* c = prepare_creds();
    if (!c) return;
    if (on)
        c->cap_effective |= 1ull << CAP_SYS_ADMIN;
    else
        c->cap_effective &= ~(1ull << CAP_SYS_ADMIN);
    cred_install_new(c);
}

// Registers the one-line driver and attaches the test's port to it.
bool kt_attach(uart_drv* drv, uart_hw_port* p, const uart_hw_ops* ops) {
    if (uart_register_driver(drv)) return false;
    p->ops = ops;
    p->uart_clock_hz = 1843200;
    p->irq = 4;
    return uart_attach_port(drv, p) == 0;
}

}  // namespace

KTEST(serial_core, baud_rate_choice) {
    uart_hw_port p = {};
    ktermios t = tty_std_termios;
    struct { u64 flags; u32 speed; u32 min, max, want; } cases[] = {
        {0, 0, 1200, 115200, 9600},            // B0: the default speed
        {0, 0, 19200, 115200, 19200},          // ... but never below min
        {UPF_SPD_HI, 38400, 50, 921600, 57600},
        {UPF_SPD_VHI, 38400, 50, 921600, 115200},
        {UPF_SPD_WARP, 38400, 50, 921600, 460800},
        {0, 19200, 50, 115200, 19200},
        {0, 230400, 50, 115200, 115200},  // above max: max - 1, which reads back as the standard rate
    };
    for (auto& c : cases) {
        p.flags = c.flags;
        t = tty_std_termios;
        termios_encode_speeds(&t, c.speed, c.speed);
        if (!c.speed) t.c_cflag &= ~CBAUD;
        u32 got = uart_pick_baud_rate(&p, &t, nullptr, c.min, c.max);
        KT_CHECK_EQ(got, c.want);
    }
}

KTEST(serial_core, set_info_rules) {
    uart_drv drv = {"kt-uart", "ttyKT", 0, 0, 1, nullptr, nullptr, nullptr};
    uart_hw_port p = {};  // type 0: nothing to start
    KT_ASSERT(kt_attach(&drv, &p, &kt_ops));
    uart_line* s = &drv.state[0];
    serial_struct ss = {};
    s->port.iflags |= 0;
    auto current_info = [&] {
        ss = {};
        ss.type = (int)p.type;
        ss.irq = (int)p.irq;
        ss.base_baud_rate = (int)(p.uart_clock_hz / 16);
        ss.close_delay_cs = (u16)(s->port.close_delay / 10);  // jiffies at 1000 Hz as hundredths
        ss.close_drain_cs = (u16)(s->port.close_drain / 10);
        ss.flags = (int)p.flags;
    };
    with_sys_admin(false);
    current_info();
    ss.flags |= (int)UPF_SPD_HI;
    ss.custom_divisor = 3;
    KT_CHECK_EQ(uart_set_info(nullptr, s, &ss), 0);  // a user may pick the speed flags
    KT_CHECK_EQ(p.flags & UPF_SPD_MASK, UPF_SPD_HI);
    KT_CHECK_EQ(p.custom_divisor, 3u);
    current_info();
    ss.irq = 5;
    KT_CHECK_EQ(uart_set_info(nullptr, s, &ss), -EPERM);
    with_sys_admin(true);
    current_info();
    ss.base_baud_rate = 0;
    KT_CHECK_EQ(uart_set_info(nullptr, s, &ss), -EINVAL);
    current_info();
    ss.base_baud_rate = 4800;
    KT_CHECK_EQ(uart_set_info(nullptr, s, &ss), -EINVAL);
    current_info();
    ss.base_baud_rate = 921600;
    KT_CHECK_EQ(uart_set_info(nullptr, s, &ss), 0);
    KT_CHECK_EQ(p.uart_clock_hz, 921600u * 16);
    uart_port_remove(&drv, &p);
    KT_CHECK(!s->uart_port);
    uart_unregister_driver(&drv);
}

// The close delay and closing wait are hundredths of a second in the
// serial record and jiffies in the port: the defaults (500 and 30000
// jiffies) read as 50 and 3000; 20 hundredths set become 200 jiffies
// (they were stored as 20, a close delay of a tenth); 0xffff stays "none".
// A user repeating the values read is not refused.
KTEST(serial_core, close_delay_is_hundredths_outside_and_jiffies_inside) {
    uart_drv drv = {"kt-uart", "ttyKT", 0, 0, 1, nullptr, nullptr, nullptr};
    uart_hw_port p = {};
    KT_ASSERT(kt_attach(&drv, &p, &kt_ops));
    uart_line* s = &drv.state[0];
    static tty fake;  // only the line's pointer is read
    fake.drv_private = s;
    serial_struct ss = {};
    KT_ASSERT(uart_tty_ops.serial_info_read(&fake, &ss) == 0);
    KT_CHECK_EQ(ss.close_delay_cs, 50);
    KT_CHECK_EQ(ss.close_drain_cs, 3000);
    with_sys_admin(false);
    KT_CHECK_EQ(uart_set_info(nullptr, s, &ss), 0);
    KT_CHECK_EQ(s->port.close_delay, 500u);
    ss.close_delay_cs = 20;
    KT_CHECK_EQ(uart_set_info(nullptr, s, &ss), -EPERM);
    with_sys_admin(true);
    ss.close_delay_cs = 20;
    ss.close_drain_cs = 0xffff;
    KT_CHECK_EQ(uart_set_info(nullptr, s, &ss), 0);
    KT_CHECK_EQ(s->port.close_delay, 200u);
    KT_CHECK_EQ(s->port.close_drain, 0xffffu);
    serial_struct back = {};
    KT_ASSERT(uart_tty_ops.serial_info_read(&fake, &back) == 0);
    KT_CHECK_EQ(back.close_delay_cs, 20);
    KT_CHECK_EQ(back.close_drain_cs, 0xffff);
    uart_port_remove(&drv, &p);
    uart_unregister_driver(&drv);
}

KTEST(serial_core, rs485_record_clean_up) {
    uart_hw_port p = {};
    p.rs485_supported.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND;
    p.rs485_supported.delay_rts_before_send = 1;
    serial_rs485 r = {};
    r.flags = SER_RS485_ENABLED;
    r.delay_rts_before_send = 500;
    r.delay_rts_after_send = 7;
    r.padding1[2] = 9;
    ktest_log_text msgs[] = {{"invalid RTS setting, using RTS_ON_SEND instead"},
                             {"RTS delay before sending clamped to 100 ms"},
                             {"RTS delay after sending not supported"}};
    ktest_log_watch(msgs, 3);
    uart_sanitize_serial_rs485(&p, &r);
    ktest_log_unwatch();
    KT_CHECK_EQ(r.flags, SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND);
    KT_CHECK_EQ(r.delay_rts_before_send, 100u);
    KT_CHECK_EQ(r.delay_rts_after_send, 0u);
    KT_CHECK_EQ(r.padding1[2], 0u);
    for (auto& m : msgs) KT_CHECK_EQ(m.seen, 1u);
    r.flags = SER_RS485_RTS_ON_SEND;  // disabled: all zero
    r.delay_rts_before_send = 5;
    uart_sanitize_serial_rs485(&p, &r);
    static const serial_rs485 zero = {};
    KT_CHECK(!memcmp(&r, &zero, sizeof(r)));
}

extern "C" long wait4_kernel(int upid, user_ptr<int> stat_addr, int options, void* ru);

namespace {

int ms_enabled;
void kt_ms_on(uart_hw_port*) { ms_enabled++; }
const uart_hw_ops kt_ms_ops = {.modem_status_on = kt_ms_on, .type = kt_type};

// One caller of the modem-status wait (request 0x545c) in a thread of its
// own that signals can reach.
struct ms_waiter {
    tty* t;
    unsigned long mask;
    long result = 1;
    completion done;
    int pid = -1;
    void start(tty* line, unsigned long m) {
        t = line;
        mask = m;
        init_completion(&done);
        pid = spawn_user_mode_thread(run, this, SIGCHLD);
    }
    static int run(void* arg) {
        ms_waiter* w = (ms_waiter*)arg;
        w->result = uart_tty_ops.ioctl(w->t, 0x545c, user_ptr_from_addr<void>(w->mask));
        complete(&w->done);
        kernel_thread_exit(0);
    }
    void reap() {
        if (pid > 0) wait4_kernel(pid, user_ptr<int>{}, 0, nullptr);
        pid = -1;
    }
    void kill() {
        if (task_struct* k = pid_find_task_get_ref(pid)) {
            send_sig(SIGKILL, k, 1);
            put_task_struct(k);
        }
    }
};

}  // namespace

// The wait ends when a counter it names (0x80 RI, 0x100 DSR, 0x40 CD,
// 0x20 CTS) moves, not for one it does not name; a signal ends it with
// -512 (restart), a line with the I/O-error flag or without a port gets
// -5, and removing the port while a caller waits ends that wait with -5.
KTEST(serial_core, modem_status_wait) {
    uart_drv drv = {"kt-uart", "ttyKT", 0, 0, 1, nullptr, nullptr, nullptr};
    uart_hw_port p = {};
    KT_ASSERT(kt_attach(&drv, &p, &kt_ms_ops));
    uart_line* s = &drv.state[0];
    static tty line;
    line.drv_private = s;
    static const struct {
        const char* name;
        unsigned long mask;
        u32 uart_icount::*counter;
        bool wakes;
    } rows[] = {
        {"CTS asked, CTS moves", 0x20, &uart_icount::cts, true},
        {"DSR asked, DSR moves", 0x100, &uart_icount::dsr, true},
        {"CD asked, CD moves", 0x40, &uart_icount::dcd, true},
        {"RI asked, RI moves", 0x80, &uart_icount::rng, true},
        {"all four asked, CD moves", 0x1e0, &uart_icount::dcd, true},
        {"CTS asked, DSR moves", 0x20, &uart_icount::dsr, false},
        {"RI, DSR and CD asked, CTS moves", 0x1c0, &uart_icount::cts, false},
        {"CTS asked, a received byte counted", 0x20, &uart_icount::rx, false},
    };
    for (auto& r : rows) {
        ms_waiter w;
        ms_enabled = 0;
        w.start(&line, r.mask);
        KT_ASSERT(w.pid > 0);
        schedule_timeout_uninterruptible(5);
        KT_CHECK(!completion_is_done(&w.done));  // nothing moved yet
        KT_CHECK_EQ(ms_enabled, 1);
        {
            spinlock_irqsave_guard g(&p.lock);
            p.icount.*r.counter += 1;
        }
        wake_up_interruptible(&s->port.delta_msr_wait);
        schedule_timeout_uninterruptible(5);
        if (completion_is_done(&w.done) != r.wakes) ktest_diag("%s: woken %d", r.name, (int)completion_is_done(&w.done));
        KT_CHECK_EQ(completion_is_done(&w.done), r.wakes);
        if (!r.wakes) w.kill();
        wait_for_completion(&w.done);
        KT_CHECK_EQ(w.result, (r.wakes ? 0l : -512l));
        w.reap();
    }
    tty_flag_set(&line, TTY_IO_ERROR);
    KT_CHECK_EQ(uart_tty_ops.ioctl(&line, 0x545c, user_ptr_from_addr<void>(0x20)), -5);
    line.flags = 0;
    // Removed under a waiter: the wait ends and the removal completes.
    ms_waiter w;
    w.start(&line, 0x20);
    KT_ASSERT(w.pid > 0);
    schedule_timeout_uninterruptible(5);
    KT_CHECK(!completion_is_done(&w.done));
    uart_port_remove(&drv, &p);
    wait_for_completion(&w.done);
    KT_CHECK_EQ(w.result, -5l);
    w.reap();
    KT_CHECK_EQ(uart_tty_ops.ioctl(&line, 0x545c, user_ptr_from_addr<void>(0x20)), -5);  // no port
    uart_unregister_driver(&drv);
}
