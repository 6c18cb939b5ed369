// TTY ports: the part of a line that outlives the line object, with the
// open count, blocking open on carrier, the close sequence and hangup.
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/gfp.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/tty.h>

namespace {

constexpr unsigned kCloseNoWait = 65535;

bool iflag(tty_port* p, unsigned bit) { return (p->iflags >> bit) & 1; }
void iflag_set(tty_port* p, unsigned bit, bool on) {
    if (on) p->iflags |= 1ul << bit;
    else p->iflags &= ~(1ul << bit);
}

size_t default_receive(tty_port* port, const u8* cp, const u8* fp, size_t count) {
    tty* t = port->itty;
    if (!t) return 0;
    tty_ldisc_instance* ld = tty_ldisc_ref(t);
    if (!ld) return 0;
    size_t n = ldisc_deliver(ld, cp, fp, count);
    tty_ldisc_deref(ld);
    return n;
}

void default_lookahead(tty_port* port, const u8* cp, const u8* fp, size_t count) {
    tty* t = port->itty;
    if (!t) return;
    tty_ldisc_instance* ld = tty_ldisc_ref(t);
    if (!ld) return;
    if (ld->ops->lookahead_scan) ld->ops->lookahead_scan(t, cp, fp, count);
    tty_ldisc_deref(ld);
}

void default_wakeup(tty_port* port) {
    tty* t = tty_port_tty_get(port);
    if (!t) return;
    tty_output_wakeup(t);
    tty_kref_put(t);
}

const tty_port_client_ops default_client_ops = {default_receive, default_lookahead, default_wakeup};

void ldisc_flush(tty* t) {
    tty_ldisc_instance* ld = tty_ldisc_ref(t);
    flip_flush(t, ld);
    if (ld) tty_ldisc_deref(ld);
}

void sleep_interruptible(long j) {
    set_current_state(TASK_INTERRUPTIBLE);
    schedule_timeout(j);
    __set_current_state(TASK_RUNNING);
}

}  // namespace

extern "C" {

void tty_port_init(tty_port* port) {
    memset(port, 0, sizeof(*port));
    flip_init(port);
    init_waitqueue_head(&port->open_wait);
    init_waitqueue_head(&port->delta_msr_wait);
    mutex_init(&port->mutex);
    mutex_init(&port->buffer_lock);
    spin_lock_init(&port->lock);
    port->close_delay = 500;
    port->close_drain = 30000;
    port->client_hooks = &default_client_ops;
    atomic_set(&port->kref, 1);
}

void tty_port_destroy(tty_port* port) {
    flip_cancel_work(port);
    flip_free_all(port);
    port->buf.flip_queue = nullptr;
}

void tty_port_put(tty_port* port) {
    if (!port || atomic_sub_return(1, &port->kref)) return;
    if (port->itty) {
        pr_warn("tty port: last reference dropped while a line still uses it\n");
        return;
    }
    kfree(port->tx_buffer);
    tty_port_destroy(port);
    if (port->ops && port->ops->destruct) port->ops->destruct(port);
    else kfree(port);
}

void port_link_device(tty_port* port, tty_drv* d, unsigned index) {
    if (index >= d->num) {
        pr_warn("%s: port index %u out of range\n", d->name, index);
        return;
    }
    d->ports[index] = port;
}

int port_install(tty_port* port, tty_drv* d, tty* t) {
    t->port = port;
    if (!port->buf.flip_queue) port_link_flip_wq(port, d->flip_queue);
    return tty_standard_install(d, t);
}

tty* tty_port_tty_get(tty_port* port) {
    spinlock_irqsave_guard g(&port->lock);
    tty* t = port->tty;
    if (t) tty_ref_get(t);
    return t;
}

void port_tty_set(tty_port* port, tty* t) {
    tty* old;
    {
        spinlock_irqsave_guard g(&port->lock);
        old = port->tty;
        if (t) tty_ref_get(t);
        port->tty = t;
    }
    tty_kref_put(old);
}

void tty_port_tty_wakeup(tty_port* port) { port->client_hooks->writer_wakeup(port); }

bool port_carrier_raised(tty_port* port) {
    return !port->ops || !port->ops->carrier_present || port->ops->carrier_present(port);
}
void port_raise_dtr_rts(tty_port* port) {
    if (port->ops && port->ops->modem_lines_set) port->ops->modem_lines_set(port, true);
}
void port_lower_dtr_rts(tty_port* port) {
    if (port->ops && port->ops->modem_lines_set) port->ops->modem_lines_set(port, false);
}

int tty_port_open(tty_port* port, tty* t, file* f) {
    {
        spinlock_irqsave_guard g(&port->lock);
        port->count++;
    }
    port_tty_set(port, t);
    mutex_lock(&port->mutex);
    if (!iflag(port, TTY_PORT_INITIALIZED)) {
        tty_flag_clear(t, TTY_IO_ERROR);
        if (port->ops && port->ops->activate) {
            int r = port->ops->activate(port, t);
            if (r) {
                mutex_unlock(&port->mutex);
                return r;
            }
        }
        iflag_set(port, TTY_PORT_INITIALIZED, true);
    }
    mutex_unlock(&port->mutex);

    if (tty_flag(t, TTY_IO_ERROR)) {
        iflag_set(port, TTY_PORT_ACTIVE, true);
        return 0;
    }
    if (!f || (f->open_flags & O_NONBLOCK)) {
        if (t->termios.c_cflag & CBAUD) port_raise_dtr_rts(port);
        iflag_set(port, TTY_PORT_ACTIVE, true);
        return 0;
    }
    bool do_clocal = t->termios.c_cflag & CLOCAL;
    {
        spinlock_irqsave_guard g(&port->lock);
        port->count--;
        port->opens_waiting++;
    }
    int retval = 0;
    waitqueue_entry w;
    init_wait_entry(&w, 0);
    for (;;) {
        if ((t->termios.c_cflag & CBAUD) && iflag(port, TTY_PORT_INITIALIZED)) port_raise_dtr_rts(port);
        prepare_to_wait(&port->open_wait, &w, TASK_INTERRUPTIBLE);
        if (tty_flag(t, TTY_HUPPED) || !iflag(port, TTY_PORT_INITIALIZED)) {
            retval = (port->flags & TTY_PORT_HUPNOTIFY_EAGAIN) ? -EAGAIN : -ERESTARTSYS;
            break;
        }
        if (do_clocal || port_carrier_raised(port)) break;
        if (signal_pending(current)) {
            retval = -ERESTARTSYS;
            break;
        }
        mutex_unlock(&t->tty_lock_mutex);
        schedule();
        mutex_lock(&t->tty_lock_mutex);
    }
    finish_wait(&port->open_wait, &w);
    {
        spinlock_irqsave_guard g(&port->lock);
        if (!tty_flag(t, TTY_HUPPED)) port->count++;
        port->opens_waiting--;
    }
    if (!retval) iflag_set(port, TTY_PORT_ACTIVE, true);
    return retval;
}

int tty_port_close_start(tty_port* port, tty* t, file*) {
    if (tty_flag(t, TTY_HUPPED)) return 0;
    {
        spinlock_irqsave_guard g(&port->lock);
        if (t->count == 1 && port->count != 1) {
            pr_warn("%s %s: %s: tty->count = 1 port count = %d\n", tty_drv_name_of(t), t->name,
                    "tty_port_close_start", port->count);
            port->count = 1;
        }
        if (--port->count < 0) {
            pr_warn("%s %s: %s: bad port count (%d)\n", tty_drv_name_of(t), t->name, "tty_port_close_start",
                    port->count);
            port->count = 0;
        }
        if (port->count) return 0;
    }
    t->closing = true;
    if (iflag(port, TTY_PORT_INITIALIZED)) {
        if (t->flow.tco_stopped) tty_drv_flush_output(t);
        if (port->close_drain != kCloseNoWait) tty_wait_drained(t, port->close_drain);
        if (port->drain_time) {
            u32 bps = tty_termios_baud_rate(&t->termios);
            long j = bps <= 1200 ? 2000 : (long)(port->drain_time * 10000 / bps);
            if (j < 100) j = 100;
            sleep_interruptible(j);
        }
    }
    ldisc_flush(t);
    return 1;
}

void port_shutdown(tty_port* port, tty* t) {
    mutex_lock(&port->mutex);
    if (!port->console && iflag(port, TTY_PORT_INITIALIZED)) {
        iflag_set(port, TTY_PORT_INITIALIZED, false);
        if (t && (t->termios.c_cflag & HUPCL)) port_lower_dtr_rts(port);
        if (port->ops && port->ops->shutdown) port->ops->shutdown(port);
    }
    mutex_unlock(&port->mutex);
}

void port_close_end(tty_port* port, tty* t) {
    ldisc_flush(t);
    t->closing = false;
    if (port->opens_waiting) {
        if (port->close_delay) sleep_interruptible(port->close_delay);
        wake_up_interruptible(&port->open_wait);
    }
    iflag_set(port, TTY_PORT_ACTIVE, false);
}

void tty_port_close(tty_port* port, tty* t, file* f) {
    if (tty_port_close_start(port, t, f) == 0) return;
    port_shutdown(port, t);
    if (!port->console) tty_flag_set(t, TTY_IO_ERROR);
    port_close_end(port, t);
    port_tty_set(port, nullptr);
}

void tty_port_hangup(tty_port* port) {
    tty* t;
    {
        spinlock_irqsave_guard g(&port->lock);
        port->count = 0;
        t = port->tty;
        if (t) tty_flag_set(t, TTY_IO_ERROR);
        port->tty = nullptr;
    }
    iflag_set(port, TTY_PORT_ACTIVE, false);
    port_shutdown(port, t);
    tty_kref_put(t);
    wake_up_interruptible(&port->open_wait);
    wake_up_interruptible(&port->delta_msr_wait);
}

device* port_register_device_groups(tty_port* port, tty_drv* d, unsigned index, device* parent, void* drvdata,
                                    const attribute_group** groups) {
    port_link_device(port, d, index);
    return tty_register_line_device(d, index, parent, drvdata, groups);
}

device* tty_port_register_device(tty_port* port, tty_drv* d, unsigned index, device* parent) {
    return port_register_device_groups(port, d, index, parent, nullptr, nullptr);
}

void port_unregister_device(tty_port*, tty_drv* d, unsigned index) { tty_unregister_device(d, index); }

void __tty_port_tty_hangup(tty_port* port, bool check_clocal, bool async) {
    tty* t = tty_port_tty_get(port);
    if (!t) return;
    if (!check_clocal || !(t->termios.c_cflag & CLOCAL)) {
        if (async)
            tty_hangup(t);
        else
            tty_hangup_now(t);
    }
    tty_kref_put(t);
}

}
