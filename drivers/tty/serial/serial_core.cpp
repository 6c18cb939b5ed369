// The serial core: terminal lines over UART ports, a software transmit FIFO
// per line, modem lines, flow control, line speed, the serial-configuration
// requests and the /proc listing.  No UART of this console registers with
// it; it is there for drivers that do.
#include <orvex/capability.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/jiffies.h>
#include <orvex/ratelimit.h>
#include <orvex/bug.h>
#include <orvex/mm.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/time.h>
#include <orvex/uaccess.h>

#include "serial_base.h"
#include "serial_core.h"

namespace {

// Serializes uart_attach_port and uart_port_remove. Removal takes a line's port.mutex while
// holding it, so code that already holds port.mutex must not take this one.
DEFINE_MUTEX(port_mutex);
// Has to stay a power of two, because the FIFO indexes wrap by masking with size - 1.
constexpr unsigned kXmitSize = 4096;
// In milliseconds; the limit for both RS-485 RTS delays.
constexpr unsigned kRs485DelayMax = 100;
// A mark, not a time: it passes unconverted between the serial record and close_drain in both
// directions.
constexpr unsigned kClosingWaitNone = 0xffff;

// Valid once uart_install has stored the line in drv_private.
uart_line* line_of(tty* t) { return (uart_line*)t->drv_private; }

// A reference on the line's port while an operation uses it.
uart_hw_port* port_ref(uart_line* s) {
    // The count goes up before the pointer is read. In the reverse order a removal could see a
    // zero count and finish between the two steps, leaving the caller with a detached port.
    atomic_inc(&s->refcount);
    if (s->uart_port) return s->uart_port;
    // With no port, the count is taken back, and the wakeup covers a remover that saw this
    // short-lived reference.
    if (atomic_dec_and_test(&s->refcount)) wake_up(&s->remove_wait);
    return nullptr;
}

// Pairs with a port_ref that returned a port. The last user out wakes uart_port_remove, which
// sleeps until the count is zero, so the port must not be touched after this call.
void port_deref(uart_line* s) {
    if (atomic_dec_and_test(&s->refcount)) wake_up(&s->remove_wait);
}

// Unsigned subtraction and the mask handle wrapping. With size 4096, head 5 and tail 4090, 5 -
// 4090 masked with 4095 gives 11 bytes.
unsigned xmit_used(const uart_xmit& x) { return (x.head - x.tail) & (x.size - 1); }
// One slot stays empty so that head == tail can only mean an empty FIFO; 4096 slots hold at most
// 4095 bytes, and with 11 used there is room for 4084. A line without a buffer has no room, which
// keeps writers from storing through a null pointer.
unsigned xmit_room(const uart_xmit& x) { return x.buf ? x.size - 1 - xmit_used(x) : 0; }

// Bits are cleared before they are set, so a bit in both masks ends up set. The driver is called
// only when the value changes. While RS-485 is on, the new value is just remembered in mctrl, and
// uart_rs485_set writes it out when the mode is turned off.
void modem_lines_update(uart_hw_port* p, unsigned set, unsigned clear) {
    unsigned old = p->mctrl;
    p->mctrl = (old & ~clear) | set;
    if (old != p->mctrl && !(p->rs485.flags & SER_RS485_ENABLED) && p->ops->modem_lines_write)
        p->ops->modem_lines_write(p, p->mctrl);
}

// Callers hold p->lock. It does nothing on a dead port or while hardware or software flow control
// has stopped output; queued bytes then stay in the FIFO for a later start.
void tx_start(uart_line* s, uart_hw_port* p) {
    tty* t = s->port.tty;
    if ((p->flags & UPF_DEAD) || p->hw_stopped || (t && t->flow.stopped)) return;
    if (p->ops->tx_begin) p->ops->tx_begin(p);
}

// Takes p->lock itself after the driver call, so callers must not hold it. A null old means there
// are no earlier settings to compare with.
void line_apply_settings(tty* t, uart_line* s, const ktermios* old) {
    uart_hw_port* p = s->uart_port;
    if (!p || !p->ops->termios_changed) return;
    p->ops->termios_changed(p, &t->termios, old);
    spinlock_irqsave_guard g(&p->lock);
    if (t->termios.c_cflag & 0x80000000u)  // hardware flow control
        p->status |= UPSTAT_CTS_ENABLE;
    else
        p->status &= ~UPSTAT_CTS_ENABLE;
}

// Returns 0 when the UART runs, a negative error, or 1 when the line may stay open although no
// UART was started. The callers that open or configure a line turn 1 into success.
int line_startup(tty* t, uart_line* s) {
    uart_hw_port* p = s->uart_port;
    // Type 0 means that no UART has been identified. The tty is marked with TTY_IO_ERROR, which
    // makes the modem-line calls and most ioctls fail with -EIO, but the open itself can go on.
    if (!p || p->type == 0) {
        if (t) tty_flag_set(t, TTY_IO_ERROR);
        return 1;
    }
    // State 0 is for a running line and 3 for an idle one; the driver gets the new state and the
    // old one, and is called only on a real change.
    if (p->ops->pm && s->pm_state != 0) p->ops->pm(p, 0, s->pm_state);
    s->pm_state = 0;
    // The buffer survives a failed driver startup, so a later attempt can find one already here
    // and keep it.
    if (!s->xmit.buf) {
        s->xmit.buf = (u8*)kzalloc(kXmitSize, GFP_KERNEL);
        if (!s->xmit.buf) {
            if (t) tty_flag_set(t, TTY_IO_ERROR);
            return -ENOMEM;
        }
        s->xmit.size = kXmitSize;
        s->xmit.head = s->xmit.tail = 0;
    }
    int err = p->ops->startup ? p->ops->startup(p) : 0;
    if (err) {
        // An administrator gets 1 in place of the error, so the line can still be opened and its
        // wrong port or interrupt settings corrected.
        if (capable(CAP_SYS_ADMIN)) return 1;
        return err;
    }
    if (t) {
        // The settings go to the hardware before DTR and RTS rise, so the other end is not invited
        // to talk at the wrong speed. A rate of 0 leaves both lines as they are.
        line_apply_settings(t, s, nullptr);
        if (tty_termios_baud_rate(&t->termios)) modem_lines_update(p, TIOCM_DTR | TIOCM_RTS, 0);
        tty_flag_clear(t, TTY_IO_ERROR);
    }
    if (p->port_dev) serial_base_port_startup(p->port_dev);
    return 0;
}

// Undoes line_startup and throws away output still in the FIFO. It copes with a missing tty or
// port, and leaves the power state to uport_shutdown.
void line_shutdown(tty* t, uart_line* s) {
    uart_hw_port* p = s->uart_port;
    if (t) tty_flag_set(t, TTY_IO_ERROR);
    if (p) {
        if (p->port_dev) serial_base_port_shutdown(p->port_dev);
        // Without HUPCL the lines keep their state, so a modem is not told to hang up when the tty
        // closes.
        if (t && (t->termios.c_cflag & HUPCL)) modem_lines_update(p, 0, TIOCM_DTR | TIOCM_RTS);
        if (p->ops->shutdown) p->ops->shutdown(p);
    }
    kfree(s->xmit.buf);
    // The null pointer makes xmit_room report 0 and tells line_startup to allocate a new buffer.
    s->xmit.buf = nullptr;
}

// ---- tty port operations ----

bool uport_carrier(tty_port* port) {
    uart_line* s = container_of(port, uart_line, port);
    uart_hw_port* p = port_ref(s);
    // A line with no port claims to have carrier, so a caller waiting for carrier is not held up
    // by a port that has gone.
    if (!p) return true;
    if (p->ops->modem_status_on) p->ops->modem_status_on(p);
    // A driver that cannot read its modem lines counts as having no carrier.
    bool cd = p->ops->modem_lines_read && (p->ops->modem_lines_read(p) & TIOCM_CAR);
    port_deref(s);
    return cd;
}

void uport_modem_lines(tty_port* port, bool raise) {
    uart_line* s = container_of(port, uart_line, port);
    uart_hw_port* p = port_ref(s);
    if (!p) return;
    if (raise)
        modem_lines_update(p, TIOCM_DTR | TIOCM_RTS, 0);
    else
        modem_lines_update(p, 0, TIOCM_DTR | TIOCM_RTS);
    port_deref(s);
}

// Receiving stops before the line is torn down, and power goes down last because the earlier steps
// still talk to the hardware.
void uport_shutdown(tty_port* port) {
    uart_line* s = container_of(port, uart_line, port);
    if (!s->uart_port) {
        WARN(1, "detached port still initialized!\n");
        return;
    }
    if (s->uart_port->ops->rx_halt) s->uart_port->ops->rx_halt(s->uart_port);
    line_shutdown(port->tty, s);
    if (s->uart_port->ops->pm) s->uart_port->ops->pm(s->uart_port, 3, s->pm_state);
    // Recorded even without a pm operation, so the next line_startup sees an idle line.
    s->pm_state = 3;
}

// UPF_DEAD is set at the start of uart_port_remove, so opens that come during a removal fail with
// -ENXIO. A result of 1 from line_startup becomes success here.
int uport_activate(tty_port* port, tty* t) {
    uart_line* s = container_of(port, uart_line, port);
    uart_hw_port* p = s->uart_port;
    if (!p || (p->flags & UPF_DEAD)) return -ENXIO;
    int r = line_startup(t, s);
    if (r > 0) return 0;
    return r;
}

const tty_port_ops uart_port_ops = {
    .carrier_present = uport_carrier,
    .modem_lines_set = uport_modem_lines,
    .shutdown = uport_shutdown,
    .activate = uport_activate,
};

// ---- tty operations ----

int uart_install(tty_drv* d, tty* t) {
    auto* drv = (uart_drv*)d->drv_state;
    // The tty index selects the line, so tty number 2 uses state[2] whether or not a UART is
    // attached to it.
    t->drv_private = &drv->state[t->index];
    return tty_standard_install(d, t);
}

int uart_open(tty* t, file* f) {
    uart_line* s = line_of(t);
    int r = tty_port_open(&s->port, t, f);
    return r > 0 ? 0 : r;
}

void uart_close(tty* t, file* f) {
    uart_line* s = line_of(t);
    // Without a line only the open count is taken back; the port is found through the driver and
    // the index instead.
    if (!s) {
        auto* drv = (uart_drv*)t->driver->drv_state;
        tty_port* port = &drv->state[t->index].port;
        spinlock_irqsave_guard g(&port->lock);
        --port->count;
        return;
    }
    tty_port_close(&s->port, t, f);
}

// Copies as much as fits and returns that number, so a short count is normal: with 4090 of 4095
// bytes used, a write of 20 returns 5. It does not sleep for space, and returns 0 when the port is
// gone.
ssize_t uart_write(tty* t, const u8* buf, size_t count) {
    uart_line* s = line_of(t);
    uart_hw_port* p = port_ref(s);
    if (!p) return 0;
    size_t done = 0;
    {
        spinlock_irqsave_guard g(&p->lock);
        while (done < count && xmit_room(s->xmit)) {
            s->xmit.buf[s->xmit.head] = buf[done++];
            s->xmit.head = (s->xmit.head + 1) & (s->xmit.size - 1);
        }
        // Called even if nothing fitted, so that a full FIFO gets moving. The lock is still held,
        // which keeps the driver from seeing a half-updated head.
        tx_start(s, p);
    }
    port_deref(s);
    return (ssize_t)done;
}

// Queues one byte without starting the transmitter; uart_flush_chars does that after a run of
// bytes. Returns 0 if the FIFO is full or the port is gone, and the byte is then not stored.
int uart_put_one(tty* t, u8 c) {
    uart_line* s = line_of(t);
    uart_hw_port* p = port_ref(s);
    if (!p) return 0;
    int r = 0;
    {
        spinlock_irqsave_guard g(&p->lock);
        if (xmit_room(s->xmit)) {
            s->xmit.buf[s->xmit.head] = c;
            s->xmit.head = (s->xmit.head + 1) & (s->xmit.size - 1);
            r = 1;
        }
    }
    port_deref(s);
    return r;
}

void uart_flush_chars(tty* t) {
    uart_line* s = line_of(t);
    uart_hw_port* p = port_ref(s);
    if (!p) return;
    {
        spinlock_irqsave_guard g(&p->lock);
        tx_start(s, p);
    }
    port_deref(s);
}

// The answer is a snapshot: once the lock is dropped, other writers or the transmitter can change
// it.
unsigned uart_write_room(tty* t) {
    uart_line* s = line_of(t);
    uart_hw_port* p = port_ref(s);
    if (!p) return 0;
    unsigned r;
    {
        spinlock_irqsave_guard g(&p->lock);
        r = xmit_room(s->xmit);
    }
    port_deref(s);
    return r;
}

// Counts the software FIFO only. Bytes already handed to the hardware are what uart_drain_output
// waits for.
unsigned uart_chars_in_buffer(tty* t) {
    uart_line* s = line_of(t);
    uart_hw_port* p = port_ref(s);
    if (!p) return 0;
    unsigned r;
    {
        spinlock_irqsave_guard g(&p->lock);
        // The indexes can be left over from before a shutdown, so they count only while a buffer
        // exists.
        r = s->xmit.buf ? xmit_used(s->xmit) : 0;
    }
    port_deref(s);
    return r;
}

// Empties the software FIFO and lets the driver drop its own pending output under the same lock,
// so both agree that nothing is left.
void uart_flush_buffer(tty* t) {
    uart_line* s = line_of(t);
    uart_hw_port* p = port_ref(s);
    if (!p) return;
    {
        spinlock_irqsave_guard g(&p->lock);
        s->xmit.head = s->xmit.tail = 0;
        if (p->ops->flush_buffer) p->ops->flush_buffer(p);
    }
    port_deref(s);
    // Writers sleeping for room can now go on. The wakeup comes after the lock is released, since
    // a woken writer may call back into uart_write, which takes it.
    tty_port_tty_wakeup(&s->port);
}

// Sends a character ahead of the FIFO. A driver operation is called without the lock; otherwise
// the byte is left in x_char for the driver to pick up. There 0 means nothing pending, so passing
// 0 cancels a waiting character.
void uart_send_priority_char(tty* t, u8 c) {
    uart_line* s = line_of(t);
    uart_hw_port* p = port_ref(s);
    if (!p) return;
    if (p->ops->send_priority_char) {
        p->ops->send_priority_char(p, c);
    } else {
        spinlock_irqsave_guard g(&p->lock);
        p->x_char = c;
        if (c) tx_start(s, p);
    }
    port_deref(s);
}

// Asks the other end to pause or resume. Methods the UART handles itself, as shown in p->status,
// go to the driver; the rest are done here with RTS or the stop and start characters. With both
// kinds of flow control on and only UPSTAT_AUTORTS in status, the driver is called, RTS is left
// alone here and the VSTOP character is sent.
void uart_flow(tty* t, bool throttle) {
    uart_line* s = line_of(t);
    uart_hw_port* p = port_ref(s);
    if (!p) return;
    unsigned mask = UPSTAT_SYNC_FIFO;
    if (t->termios.c_iflag & 0x1000u /* IXOFF */) mask |= UPSTAT_AUTOXOFF;
    if (t->termios.c_cflag & 0x80000000u) mask |= UPSTAT_AUTORTS;
    if (p->status & mask) {
        if (throttle && p->ops->throttle) p->ops->throttle(p);
        if (!throttle && p->ops->unthrottle) p->ops->unthrottle(p);
        // Removes what the hardware takes care of, so the same request is not made twice.
        mask &= ~p->status;
    }
    if (mask & UPSTAT_AUTORTS) {
        spinlock_irqsave_guard g(&p->lock);
        modem_lines_update(p, throttle ? 0 : TIOCM_RTS, throttle ? TIOCM_RTS : 0);
    }
    // Outside the lock, because uart_send_priority_char may take it. That call also takes a second
    // reference on the line, which is fine as references are counted.
    if (mask & UPSTAT_AUTOXOFF) uart_send_priority_char(t, throttle ? t->termios.c_cc[VSTOP] : t->termios.c_cc[VSTART]);
    port_deref(s);
}

void uart_throttle(tty* t) { uart_flow(t, true); }
void uart_unthrottle(tty* t) { uart_flow(t, false); }

// Halts the transmitter but keeps the FIFO, so uart_start can carry on where output stopped.
void uart_stop(tty* t) {
    uart_line* s = line_of(t);
    uart_hw_port* p = port_ref(s);
    if (!p) return;
    {
        spinlock_irqsave_guard g(&p->lock);
        if (p->ops->tx_halt) p->ops->tx_halt(p);
    }
    port_deref(s);
}

void uart_start(tty* t) { uart_flush_chars(t); }

int uart_break_control(tty* t, int state) {
    uart_line* s = line_of(t);
    uart_hw_port* p = port_ref(s);
    if (!p) return -EIO;
    // A port of type 0 has no known hardware to act on, yet the request still succeeds.
    if (p->type && p->ops->break_control) p->ops->break_control(p, state);
    port_deref(s);
    return 0;
}

void uart_hangup(tty* t) {
    uart_line* s = line_of(t);
    tty_port* port = &s->port;
    // The port mutex keeps opens, closes and reconfiguration away while the line is taken apart.
    // Code that hangs up a tty must therefore not hold it.
    mutex_lock(&port->mutex);
    if (!s->uart_port) WARN(1, "hangup of detached port!\n");
    if (port->iflags & (1ul << TTY_PORT_ACTIVE)) {
        // Flushed first, so the shutdown has no stale output to wait for.
        uart_flush_buffer(t);
        port_shutdown(port, t);
        {
            spinlock_irqsave_guard g(&port->lock);
            // The open count drops to zero at once, however many opens there were.
            port->count = 0;
        }
        port->iflags &= ~(1ul << TTY_PORT_ACTIVE);
        port_tty_set(port, nullptr);
        // Wakes opens waiting on the line and callers waiting for a modem-status change, so that
        // they look at the line's state again.
        wake_up_interruptible(&port->open_wait);
        wake_up_interruptible(&port->delta_msr_wait);
    }
    mutex_unlock(&port->mutex);
}

void uart_ldisc_changed(tty* t) {
    uart_line* s = line_of(t);
    uart_hw_port* p = port_ref(s);
    if (!p) return;
    // The driver hears of a new line discipline only while the line is initialized; line_startup
    // hands it the settings anyway.
    if (p->ops->ldisc_changed && (s->port.iflags & (1ul << TTY_PORT_INITIALIZED))) p->ops->ldisc_changed(p, &t->termios);
    port_deref(s);
}

// Skips the hardware when nothing it depends on has changed. A change to or from rate 0 also moves
// the modem lines, rate 0 being the usual request to hang up.
void uart_termios_changed(tty* t, const ktermios* old) {
    uart_line* s = line_of(t);
    uart_hw_port* p = port_ref(s);
    if (!p) return;
    u32 iflag_mask = 0x1f;
    if (p->flags & UPF_SOFT_FLOW) iflag_mask |= 0xe00;
    // The start and stop characters matter only if the UART does software flow control itself.
    // With a null old the settings count as changed.
    bool same = old && t->termios.c_cflag == old->c_cflag && t->termios.c_ispeed == old->c_ispeed &&
                t->termios.c_ospeed == old->c_ospeed && !((t->termios.c_iflag ^ old->c_iflag) & iflag_mask) &&
                (!(p->flags & UPF_SOFT_FLOW) || (t->termios.c_cc[VSTART] == old->c_cc[VSTART] &&
                                                 t->termios.c_cc[VSTOP] == old->c_cc[VSTOP]));
    if (!same) {
        // Must come before the lock below is taken, because line_apply_settings takes the same
        // lock.
        line_apply_settings(t, s, old);
        // Without old settings both rates are equal, so neither modem-line case below applies.
        u32 now = tty_termios_baud_rate(&t->termios), was = old ? tty_termios_baud_rate(old) : now;
        spinlock_irqsave_guard g(&p->lock);
        if (was && !now) modem_lines_update(p, 0, TIOCM_DTR | TIOCM_RTS);
        if (!was && now) {
            unsigned set = TIOCM_DTR;
            // DTR comes back in either case. RTS stays low if hardware flow control is on and the
            // tty is throttled, since raising it would invite data the reader has no room for.
            if (!(t->termios.c_cflag & 0x80000000u) || !tty_flag(t, TTY_THROTTLED)) set |= TIOCM_RTS;
            modem_lines_update(p, set, 0);
        }
    }
    port_deref(s);
}

int uart_tiocmget(tty* t) {
    uart_line* s = line_of(t);
    uart_hw_port* p = port_ref(s);
    if (!p || tty_flag(t, TTY_IO_ERROR)) {
        // port_ref may have succeeded even though the tty is marked bad, so the reference is
        // returned on this path too.
        if (p) port_deref(s);
        return -EIO;
    }
    int r;
    {
        spinlock_irqsave_guard g(&p->lock);
        // mctrl holds the output lines as last set, and the driver adds the inputs it reads.
        // Without a read operation only the outputs are reported.
        r = (int)(p->mctrl | (p->ops->modem_lines_read ? p->ops->modem_lines_read(p) : 0));
    }
    port_deref(s);
    return r;
}

int uart_tiocmset(tty* t, unsigned set, unsigned clear) {
    uart_line* s = line_of(t);
    uart_hw_port* p = port_ref(s);
    if (!p || tty_flag(t, TTY_IO_ERROR)) {
        if (p) port_deref(s);
        return -EIO;
    }
    {
        spinlock_irqsave_guard g(&p->lock);
        modem_lines_update(p, set, clear);
    }
    port_deref(s);
    return 0;
}

// Copies into kernel memory, so out must have room for a whole uart_icount. The lock keeps the
// counters from changing halfway through the copy.
int uart_counters_read(tty* t, void* out) {
    uart_line* s = line_of(t);
    uart_hw_port* p = port_ref(s);
    if (!p) return -EIO;
    {
        spinlock_irqsave_guard g(&p->lock);
        memcpy(out, &p->icount, sizeof(p->icount));
    }
    port_deref(s);
    return 0;
}

// The port keeps its close delay and closing wait in jiffies; the serial
// record carries hundredths of a second.
static unsigned hundredths_of(unsigned j) { return jiffies_to_msecs(j) / 10; }
// The inverse of hundredths_of: 50 hundredths become 500 ms and then jiffies. Both directions can
// lose precision to rounding.
static unsigned jiffies_of_hundredths(unsigned cs) { return (unsigned)msecs_to_jiffies(cs * 10); }

// Fills the record that uart_set_info reads back. The record is zeroed first, so fields not set
// here do not carry old memory to the caller.
int uart_serial_info_read(tty* t, void* out) {
    uart_line* s = line_of(t);
    uart_hw_port* p = port_ref(s);
    if (!p) return -EIO;
    auto* ss = (serial_struct*)out;
    memset(ss, 0, sizeof(*ss));
    ss->type = (int)p->type;
    ss->line = (int)p->line;
    ss->port = (unsigned)p->iobase;
    ss->irq = (int)p->irq;
    ss->flags = (int)(p->flags & UPF_CHANGE_MASK);
    ss->tx_fifo_size = (int)p->fifosize;
    // The UART clock runs at 16 times the highest rate: 1843200 Hz is reported as 115200.
    // uart_set_info multiplies by 16 again.
    ss->base_baud_rate = (int)(p->uart_clock_hz / 16);
    ss->close_delay_cs = (u16)hundredths_of(s->port.close_delay);
    ss->close_drain_cs = (u16)(s->port.close_drain == kClosingWaitNone ? kClosingWaitNone : hundredths_of(s->port.close_drain));
    ss->custom_divisor = (int)p->custom_divisor;
    ss->hub6 = (int)p->hub6;
    ss->io_kind = p->iotype;
    ss->io_reg_shift = p->regshift;
    ss->io_mem_base = p->mapbase;
    port_deref(s);
    return 0;
}

int uart_serial_info_write(tty* t, void* in) { return uart_set_info(t, line_of(t), (serial_struct*)in); }

// Checks the user's RS-485 settings, adjusts them to what the port can do, applies them and copies
// the result back, so the caller sees what is really in force. Flags the port does not list are
// refused here, whereas the sanitizing step alone would silently drop them.
int uart_rs485_set(tty* t, uart_line* s, uart_hw_port* p, user_ptr<void> arg) {
    if (!(p->rs485_supported.flags & SER_RS485_ENABLED)) return -ENOTTY;
    serial_rs485 r;
    if (copy_from_user(&r, arg, sizeof(r))) return -EFAULT;
    u32 allowed = p->rs485_supported.flags | SER_RS485_LEGACY_FLAGS;
    if (r.flags & ~allowed) return -EINVAL;
    // Receive and destination addresses have a meaning only in addressing mode, and an address
    // without its flag is refused as well.
    if (((r.flags & SER_RS485_ADDR_RECV) || (r.flags & SER_RS485_ADDR_DEST)) && !(r.flags & SER_RS485_ADDRB))
        return -EINVAL;
    if (!(r.flags & SER_RS485_ADDR_RECV) && r.addr_recv) return -EINVAL;
    if (!(r.flags & SER_RS485_ADDR_DEST) && r.addr_dest) return -EINVAL;
    uart_sanitize_serial_rs485(p, &r);
    int err;
    {
        spinlock_irqsave_guard g(&p->lock);
        // Driver call and stored copy share one lock hold, so p->rs485 matches the hardware. If
        // the driver refuses, the old settings stay.
        err = p->rs485_config ? p->rs485_config(p, &t->termios, &r) : 0;
        if (!err) {
            p->rs485 = r;
            // modem_lines_update only remembered changes while RS-485 was on; this brings the real
            // lines up to date with mctrl.
            if (!(r.flags & SER_RS485_ENABLED) && p->ops->modem_lines_write) p->ops->modem_lines_write(p, p->mctrl);
        }
    }
    (void)s;
    if (err) return err;
    return copy_to_user(arg, &p->rs485, sizeof(p->rs485)) ? -EFAULT : 0;
}

// Sleeps until one of the modem-status counters named in mask (RI, DSR,
// CD, CTS) moves past the snapshot taken on entry.  A port being removed
// ends the wait: the removal waits for the reference this caller holds.
static int uart_wait_modem_status(uart_line* s, uart_hw_port* p, unsigned long mask) {
    uart_icount before, now;
    {
        spinlock_irqsave_guard g(&p->lock);
        // The snapshot and the switching on of status reporting share one lock hold, so a counter
        // that moves afterwards differs from before. Changes made earlier do not end the wait.
        before = p->icount;
        if (p->ops->modem_status_on) p->ops->modem_status_on(p);
    }
    auto moved = [&] {
        {
            spinlock_irqsave_guard g(&p->lock);
            now = p->icount;
        }
        // Counters are compared instead of line levels, so a line that changes and quickly returns
        // still ends the wait. If mask names none of the four lines, only a signal or a dead port
        // ends it.
        return ((mask & TIOCM_RNG) && now.rng != before.rng) || ((mask & TIOCM_DSR) && now.dsr != before.dsr) ||
               ((mask & TIOCM_CAR) && now.dcd != before.dcd) || ((mask & TIOCM_CTS) && now.cts != before.cts) ||
               (p->flags & UPF_DEAD);
    };
    int err = wait_event_interruptible(s->port.delta_msr_wait, moved());
    if (err) return -ERESTARTSYS;
    // A dead port gives -EIO even if a counter moved too.
    return (p->flags & UPF_DEAD) ? -EIO : 0;
}

int uart_ioctl(tty* t, unsigned cmd, user_ptr<void> arg) {
    uart_line* s = line_of(t);
    // Handled ahead of the TTY_IO_ERROR test, because a line with no identified UART carries that
    // flag and still has to be configurable.
    if (cmd == 0x5453) {  // configure
        if (!capable(CAP_SYS_ADMIN)) return -EPERM;
        if (mutex_lock_interruptible(&s->port.mutex)) return -ERESTARTSYS;
        int err = -EBUSY;
        uart_hw_port* p = s->uart_port;
        // Only the caller may have the line open, since it is shut down and started again
        // underneath its users; otherwise the answer is -EBUSY.
        if (p && s->port.count == 1) {
            line_shutdown(t, s);
            if (p->type && p->ops->port_release) p->ops->port_release(p);
            if (p->ops->port_configure) p->ops->port_configure(p, (p->flags & UPF_AUTO_IRQ) ? 3 : 1);
            err = line_startup(t, s);
            if (err > 0) err = 0;
        }
        mutex_unlock(&s->port.mutex);
        return err;
    }
    if (tty_flag(t, TTY_IO_ERROR)) return -EIO;
    uart_hw_port* p = port_ref(s);
    if (!p) return -EIO;
    // Tells the tty layer that the command was not handled here, unless a case or the driver sets
    // another result.
    int r = -ENOIOCTLCMD;
    switch (cmd) {
    case 0x545c:  // wait for a modem-status change
        // The argument is the mask of lines itself, not a pointer to one.
        r = uart_wait_modem_status(s, p, user_ptr_addr(arg));
        break;
    case 0x5459: {  // line status
        unsigned empty = p->ops->tx_drained ? p->ops->tx_drained(p) : 1;
        // Reports empty only when the hardware is drained, no priority character waits and the
        // FIFO is empty. Bytes held back by flow control do not count, as they are not about to be
        // sent.
        if (p->x_char || (xmit_used(s->xmit) && !t->flow.stopped && !p->hw_stopped)) empty = 0;
        r = put_user_u32(empty ? 1 : 0, arg);
        break;
    }
    case 0x542e:  // get RS-485
        if (!p->rs485_config) {
            r = -ENOTTY;
            break;
        }
        r = copy_to_user(arg, &p->rs485, sizeof(p->rs485)) ? -EFAULT : 0;
        break;
    case 0x542f:
        r = p->rs485_config ? uart_rs485_set(t, s, p, arg) : -ENOTTY;
        break;
    case 0x40285442:
        if (!p->iso7816_config) {
            r = -ENOTTY;
            break;
        }
        r = copy_to_user(arg, &p->iso7816, sizeof(p->iso7816)) ? -EFAULT : 0;
        break;
    case 0xc0285443: {
        if (!p->iso7816_config) {
            r = -ENOTTY;
            break;
        }
        serial_iso7816 iso;
        if (copy_from_user(&iso, arg, sizeof(iso))) {
            r = -EFAULT;
            break;
        }
        bool reserved = false;
        // Gathers the reserved words, and one that is not zero refuses the whole request before
        // the driver sees it.
        for (u32 v : iso.reserved) reserved |= v != 0;
        if (reserved) {
            r = -EINVAL;
            break;
        }
        {
            spinlock_irqsave_guard g(&p->lock);
            r = p->iso7816_config(p, &iso);
            // Stored only after the driver accepts, so the get request keeps showing the settings
            // in use.
            if (!r) p->iso7816 = iso;
        }
        if (!r && copy_to_user(arg, &p->iso7816, sizeof(p->iso7816))) r = -EFAULT;
        break;
    }
    default:
        if (p->ops->ioctl) r = p->ops->ioctl(p, cmd, arg);
        break;
    }
    port_deref(s);
    return r;
}

// Waits for the hardware transmitter to empty, polling with the timeout in jiffies. It gives up on
// a signal or at the time limit. A port without a known type, FIFO size or tx_drained operation is
// not waited for.
void uart_drain_output(tty* t, int timeout) {
    uart_line* s = line_of(t);
    uart_hw_port* p = port_ref(s);
    if (!p) return;
    if (p->type && p->fifosize && p->ops->tx_drained) {
        unsigned long frame_j = nsecs_to_jiffies(p->frame_time);
        // Polls about five times per character time, but sleeps at least one jiffy so that the
        // loop yields the CPU.
        unsigned long interval = frame_j / 5 ? frame_j / 5 : 1;
        unsigned long limit = (unsigned long)timeout;
        if (!(p->status & UPSTAT_CTS_ENABLE)) {
            // Without CTS flow control nothing outside can hold the FIFO back, so twice its
            // sending time plus a margin is enough. At about 1.04 ms per frame and 16 bytes, that
            // is 2 * (16.7 + 20), or roughly 73 ms, before rounding to jiffies.
            unsigned long cap = 2 * (nsecs_to_jiffies((u64)p->frame_time * p->fifosize) + msecs_to_jiffies(20));
            if (cap < 2) cap = 2;
            if (!limit || limit > cap) limit = cap;
        }
        // Keeps a single sleep from running past the limit. A limit of 0, possible only with CTS
        // flow control, means waiting until the transmitter is empty or a signal comes.
        if (limit && interval > limit) interval = limit;
        unsigned long end = jiffies + limit;
        while (!p->ops->tx_drained(p)) {
            schedule_timeout_interruptible((long)interval);
            if (signal_pending(current) || (limit && time_after(jiffies, end))) break;
        }
    }
    port_deref(s);
}

// Prints one row per line that has a port. Each port is held by a reference while its row is
// printed, so a removal waits for the row to end.
int uart_proc_print(void* m, tty_drv* d) {
    auto* drv = (uart_drv*)d->drv_state;
    auto* sf = (seq_file*)m;
    seq_printf(sf, "serinfo:1.0 driver%s%s revision:%s\n", "", "", "");
    for (unsigned i = 0; i < drv->nr; i++) {
        uart_line* s = &drv->state[i];
        uart_hw_port* p = port_ref(s);
        if (!p) continue;
        bool mmio = p->iotype >= 2;
        seq_printf(sf, "%u: uart:%s %s%08llX irq:%u", p->line, p->type && p->ops->type ? p->ops->type(p) : "unknown",
                   mmio ? "mmio:0x" : "port:", (unsigned long long)(mmio ? p->mapbase : p->iobase), p->irq);
        // Traffic counters and modem lines are shown only to an administrator and only for an
        // identified UART; others get just the first part of the row.
        if (p->type && capable(CAP_SYS_ADMIN)) {
            uart_icount& c = p->icount;
            seq_printf(sf, " tx:%u rx:%u", c.tx, c.rx);
            if (c.frame) seq_printf(sf, " fe:%u", c.frame);
            if (c.parity) seq_printf(sf, " pe:%u", c.parity);
            if (c.brk) seq_printf(sf, " brk:%u", c.brk);
            if (c.overrun) seq_printf(sf, " oe:%u", c.overrun);
            if (c.buffer_overrun) seq_printf(sf, " bo:%u", c.buffer_overrun);
            unsigned status = p->mctrl | (p->ops->modem_lines_read ? p->ops->modem_lines_read(p) : 0);
            static const struct { unsigned bit; const char* name; } lines[] = {
                {TIOCM_RTS, "RTS"}, {TIOCM_CTS, "CTS"}, {TIOCM_DTR, "DTR"},
                {TIOCM_DSR, "DSR"}, {TIOCM_CAR, "CD"},  {TIOCM_RNG, "RI"}};
            bool first = true;
            for (auto& l : lines)
                if (status & l.bit) {
                    // A space goes before the first name and a bar before later ones, for example
                    // " RTS|CTS|DTR".
                    seq_printf(sf, "%c%s", first ? ' ' : '|', l.name);
                    first = false;
                }
        }
        seq_printf(sf, "\n");
        port_deref(s);
    }
    return 0;
}

}  // namespace

const tty_driver_ops uart_tty_ops = {
    .install = uart_install,
    .open = uart_open,
    .close = uart_close,
    .write = uart_write,
    .put_one = uart_put_one,
    .flush_chars = uart_flush_chars,
    .write_room = uart_write_room,
    .chars_in_buffer = uart_chars_in_buffer,
    .ioctl = uart_ioctl,
    .termios_changed = uart_termios_changed,
    .throttle = uart_throttle,
    .unthrottle = uart_unthrottle,
    .stop = uart_stop,
    .start = uart_start,
    .hangup = uart_hangup,
    .break_control = uart_break_control,
    .flush_buffer = uart_flush_buffer,
    .ldisc_changed = uart_ldisc_changed,
    .drain_output = uart_drain_output,
    .send_priority_char = uart_send_priority_char,
    .tiocmget = uart_tiocmget,
    .tiocmset = uart_tiocmset,
    .counters_read = uart_counters_read,
    .serial_info_read = uart_serial_info_read,
    .serial_info_write = uart_serial_info_write,
    .proc_print = uart_proc_print,
};

extern "C" {

// Creates the line array and the tty driver on top of it. The lines start without UARTs, which
// uart_attach_port adds later. On failure everything made so far is released and drv->state is
// null again, so the call can be repeated.
int uart_register_driver(uart_drv* drv) {
    // A set pointer means the driver is already registered; going on would lose the old array.
    BUG_ON(drv->state);
    drv->state = (uart_line*)kcalloc(drv->nr, sizeof(uart_line), GFP_KERNEL);
    if (!drv->state) return -ENOMEM;
    tty_drv* d = __tty_alloc_driver(drv->nr, nullptr, TTY_DRIVER_REAL_RAW | TTY_DRIVER_DYNAMIC_DEV);
    if (IS_ERR(d)) {
        kfree(drv->state);
        drv->state = nullptr;
        return PTR_ERR(d);
    }
    drv->tty_driver = d;
    d->driver_name = drv->driver_name;
    d->name = drv->dev_name;
    d->major = drv->major;
    d->first_minor = drv->minor;
    d->type = 2;
    d->subtype = 1;
    d->default_termios = tty_std_termios;
    d->default_termios.c_cflag = 0xcb0d;
    d->default_termios.c_ispeed = d->default_termios.c_ospeed = 9600;
    d->drv_state = drv;
    d->ops = &uart_tty_ops;
    // The lines must be ready before tty_register_driver, since ttys can be opened from then on.
    for (unsigned i = 0; i < drv->nr; i++) {
        uart_line* s = &drv->state[i];
        tty_port_init(&s->port);
        s->port.ops = &uart_port_ops;
        init_waitqueue_head(&s->remove_wait);
        // Idle, so the first line_startup asks the driver to power the port up.
        s->pm_state = 3;
        port_link_device(&s->port, d, i);
    }
    int err = tty_register_driver(d);
    if (!err) return 0;
    for (unsigned i = 0; i < drv->nr; i++) tty_port_destroy(&drv->state[i].port);
    tty_driver_kref_put(d);
    kfree(drv->state);
    drv->state = nullptr;
    drv->tty_driver = nullptr;
    return err;
}

// Ports have to be removed first, because an attached port points into the array freed here. The
// tty driver goes before the lines, so no new opens arrive while they are destroyed.
void uart_unregister_driver(uart_drv* drv) {
    tty_drv* d = drv->tty_driver;
    tty_unregister_driver(d);
    tty_driver_kref_put(d);
    for (unsigned i = 0; i < drv->nr; i++) tty_port_destroy(&drv->state[i].port);
    kfree(drv->state);
    drv->state = nullptr;
    drv->tty_driver = nullptr;
}

// Puts a UART on the line given by port->line and creates its tty device. A line number beyond the
// driver's range or a line already in use gives -EINVAL.
int uart_attach_port(uart_drv* drv, uart_hw_port* port) {
    if (port->line >= drv->nr) return -EINVAL;
    mutex_lock(&port_mutex);
    uart_line* s = &drv->state[port->line];
    int err = 0;
    if (s->uart_port) {
        err = -EINVAL;
    } else {
        // The lock must be usable before uart_port is set, because from then on port_ref hands the
        // port to operations that take it.
        spin_lock_init(&port->lock);
        port->state = s;
        s->uart_port = port;
        device* dev = tty_port_register_device(&s->port, drv->tty_driver, port->line, port->dev);
        if (IS_ERR(dev)) {
            // The line is free again for another attempt if the device cannot be created.
            s->uart_port = nullptr;
            err = PTR_ERR(dev);
        }
    }
    mutex_unlock(&port_mutex);
    return err;
}

// Detaches a UART in stages: refuse new use, hang up the tty, remove its device, release the
// hardware, then wait until the last operation has dropped its reference. It can sleep, so it must
// not be called from atomic context.
void uart_port_remove(uart_drv* drv, uart_hw_port* port) {
    uart_line* s = &drv->state[port->line];
    mutex_lock(&port_mutex);
    // Set first: from here on uport_activate refuses opens, tx_start sends nothing and
    // modem-status waits end.
    port->flags |= UPF_DEAD;
    mutex_lock(&s->port.mutex);
    if (s->uart_port != port) dev_alert(port->dev, "Removing wrong port: %p != %p\n", s->uart_port, port);
    // Released before the hangup, since uart_hangup takes this mutex itself and would deadlock.
    mutex_unlock(&s->port.mutex);
    if (s->uart_port) {
        tty* t = tty_port_tty_get(&s->port);
        if (t) {
            tty_hangup_now(t);
            tty_kref_put(t);
        }
        tty_unregister_device(drv->tty_driver, port->line);
        if (port->type && port->ops->port_release) port->ops->port_release(port);
        port->type = 0;
        wake_up_interruptible(&s->port.delta_msr_wait);  // modem-status waiters hold references
        wait_event(s->remove_wait, atomic_read(&s->refcount) == 0);
        // Cleared only after the count has reached zero, because operations keep using the pointer
        // they got from port_ref until they let go.
        s->uart_port = nullptr;
        port->state = nullptr;
    }
    if (port->port_dev) serial_base_port_device_remove(port->port_dev);
    port->port_dev = nullptr;
    mutex_unlock(&port_mutex);
}

void uart_write_wakeup(uart_hw_port* port) {
    // A detached port has a null state and so nobody to wake.
    if (port->state) tty_port_tty_wakeup(&port->state->port);
}

// Finds a rate within min and max, and may rewrite termios to match. An unsuitable rate is
// replaced by the old one if given, else by one just inside the nearer limit, and the second pass
// checks the replacement. With limits 1200 and 115200, a request for 300 without old settings is
// encoded as 1201.
u32 uart_pick_baud_rate(uart_hw_port* port, ktermios* termios, const ktermios* old, u32 min, u32 max) {
    u32 alt;
    switch (port->flags & UPF_SPD_MASK) {
    case UPF_SPD_HI: alt = 57600; break;
    case UPF_SPD_VHI: alt = 115200; break;
    case UPF_SPD_SHI: alt = 230400; break;
    case UPF_SPD_WARP: alt = 460800; break;
    default: alt = 38400; break;
    }
    for (int pass = 0; pass < 2; pass++) {
        u32 baud = tty_termios_baud_rate(termios);
        // The speed flags make 38400 stand for another rate; with UPF_SPD_VHI it yields 115200.
        // This holds only on the first pass, so a replacement rate is taken literally.
        if (pass == 0 && baud == 38400) baud = alt;
        // Rate 0 means hang up, yet the hardware still needs a usable divisor, so the result is
        // 9600 or min if that is higher.
        if (!baud) return min > 9600 ? min : 9600;
        if (baud >= min && baud <= max) return baud;
        termios->c_cflag &= ~CBAUD;
        if (old) {
            u32 ob = tty_termios_baud_rate(old);
            termios_encode_speeds(termios, ob, ob);
            // The old rate gets one try; cleared, it cannot be picked again.
            old = nullptr;
            continue;
        }
        u32 fix = baud < min ? min + 1 : max - 1;
        termios_encode_speeds(termios, fix, fix);
    }
    WARN(1, "uart_pick_baud_rate: no rate between %u and %u\n", min, max);
    return 0;
}

// Runs both RTS delays through the same checks: one the port does not support becomes 0, and one
// above the limit is cut, so 250 ms becomes 100. A warning is logged only when a value really
// changes.
void uart_sanitize_serial_rs485_delays(uart_hw_port* port, serial_rs485* r) {
    struct {
        u32* delay;
        bool supported;
        const char* unsupported;
        const char* clamped;
    } delays[] = {
        {&r->delay_rts_before_send, port->rs485_supported.delay_rts_before_send != 0,
         "%s (%u): RTS delay before sending not supported\n", "%s (%u): RTS delay before sending clamped to %u ms\n"},
        {&r->delay_rts_after_send, port->rs485_supported.delay_rts_after_send != 0,
         "%s (%u): RTS delay after sending not supported\n", "%s (%u): RTS delay after sending clamped to %u ms\n"},
    };
    // A port may have no device, and the messages then need another name.
    const char* name = port->dev ? dev_name(port->dev) : "uart";
    for (auto& d : delays) {
        if (!d.supported) {
            if (*d.delay) _dev_warn(port->dev, d.unsupported, name, port->line);
            *d.delay = 0;
        } else if (*d.delay > kRs485DelayMax) {
            *d.delay = kRs485DelayMax;
            _dev_warn(port->dev, d.clamped, name, port->line, kRs485DelayMax);
        }
    }
}

// Reduces an RS-485 request to something the port can do, changing r in place instead of failing.
// Turning the mode off clears the whole record.
void uart_sanitize_serial_rs485(uart_hw_port* port, serial_rs485* r) {
    u32 supported = port->rs485_supported.flags;
    if (!(r->flags & SER_RS485_ENABLED)) {
        memset(r, 0, sizeof(*r));
        return;
    }
    if (r->flags & SER_RS485_MODE_RS422) {
        // RS-422 has no direction switching, so the RTS and address flags are dropped and the RTS
        // checks below are skipped.
        r->flags &= SER_RS485_ENABLED | SER_RS485_MODE_RS422 | SER_RS485_TERMINATE_BUS;
        memset(r->padding0, 0, sizeof(r->padding0));
        memset(r->padding1, 0, sizeof(r->padding1));
        return;
    }
    r->flags &= supported;
    bool on = r->flags & SER_RS485_RTS_ON_SEND, after = r->flags & SER_RS485_RTS_AFTER_SEND;
    const char* name = port->dev ? dev_name(port->dev) : "uart";
    // RTS must have opposite levels while sending and afterwards, so exactly one flag may be set.
    // The test follows the masking: if only RTS_AFTER_SEND was asked for and the port supports
    // only RTS_ON_SEND, both are clear by now and RTS_ON_SEND is chosen.
    if (on == after) {
        if (supported & SER_RS485_RTS_ON_SEND) {
            r->flags = (r->flags | SER_RS485_RTS_ON_SEND) & ~SER_RS485_RTS_AFTER_SEND;
            _dev_warn(port->dev, "%s (%u): invalid RTS setting, using RTS_ON_SEND instead\n", name, port->line);
        } else {
            r->flags = (r->flags | SER_RS485_RTS_AFTER_SEND) & ~SER_RS485_RTS_ON_SEND;
            _dev_warn(port->dev, "%s (%u): invalid RTS setting, using RTS_AFTER_SEND instead\n", name, port->line);
        }
    }
    uart_sanitize_serial_rs485_delays(port, r);
    // The record is later copied back to the user, so the padding must not keep stray contents.
    memset(r->padding0, 0, sizeof(r->padding0));
    memset(r->padding1, 0, sizeof(r->padding1));
}

// Applies a serial record to the line. An administrator may change the port's resources, while
// others may change only the user flags and the divisor. The locks go termios_rwsem first, then
// the port mutex, and are released in reverse; t may be null, and then only the mutex is taken.
int uart_set_info(tty* t, uart_line* s, serial_struct* ss) {
    if (t) down_write(&t->termios_rwsem);
    mutex_lock(&s->port.mutex);
    uart_hw_port* p = s->uart_port;
    int err = 0;
    if (!p) {
        err = -EIO;
        goto out;
    }
    {
        unsigned close_delay = jiffies_of_hundredths(ss->close_delay_cs);
        unsigned closing_wait =
            ss->close_drain_cs == kClosingWaitNone ? kClosingWaitNone : jiffies_of_hundredths(ss->close_drain_cs);
        u32 new_clock = (u32)ss->base_baud_rate * 16;
        bool irq_change = false, port_change = false;
        if (!(p->flags & UPF_FIXED_PORT)) {
            // For a UPF_FIXED_PORT these stay false, so different addresses or interrupts in the
            // record are ignored there.
            irq_change = (unsigned)ss->irq != p->irq;
            port_change = ss->port != (unsigned)p->iobase || ss->io_mem_base != p->mapbase ||
                          ss->io_reg_shift != p->regshift || (unsigned)ss->hub6 != p->hub6 ||
                          ss->io_kind != p->iotype || (unsigned)ss->type != p->type;
            if (!ss->base_baud_rate) {
                err = -EINVAL;
                goto out;
            }
        }
        // Kept because p->flags is overwritten below, while the speed flags are compared with
        // their former value at the end.
        u64 old_flags = p->flags;
        u64 new_flags = (u64)(unsigned)ss->flags;
        unsigned old_divisor = p->custom_divisor;
        if (!capable(CAP_SYS_ADMIN)) {
            // An unprivileged caller can send back the record it read with only user flags or
            // divisor altered; another difference is refused before anything is changed. A FIFO
            // size of 0 means leave it alone, and flag bits outside UPF_CHANGE_MASK are not
            // compared.
            if (irq_change || port_change || new_clock != p->uart_clock_hz || close_delay != s->port.close_delay ||
                closing_wait != s->port.close_drain ||
                (ss->tx_fifo_size && (unsigned)ss->tx_fifo_size != p->fifosize) ||
                ((new_flags ^ old_flags) & ~UPF_USR_MASK & UPF_CHANGE_MASK)) {
                err = -EPERM;
                goto out;
            }
            p->flags = (p->flags & ~UPF_USR_MASK) | (new_flags & UPF_USR_MASK);
            p->custom_divisor = (unsigned)ss->custom_divisor;
        } else {
            // The driver can refuse the record before the common checks and before the port is
            // touched.
            if (p->ops->port_verify) {
                err = p->ops->port_verify(p, ss);
                if (err) goto out;
            }
            if (ss->irq < 0 || ss->irq >= 512 || (!(p->flags & UPF_FIXED_PORT) && ss->base_baud_rate < 9600)) {
                err = -EINVAL;
                goto out;
            }
            if (irq_change || port_change) {
                // Other users, including opens still waiting, would lose the UART underneath them,
                // so the change is refused.
                if (s->port.count + s->port.opens_waiting > 1) {
                    err = -EBUSY;
                    goto out;
                }
                line_shutdown(t, s);
            }
            if (port_change) {
                // Keeps the old addresses and type in case the new resources cannot be claimed.
                // The old ones are released first, as the new range may overlap them.
                uart_hw_port saved = *p;
                if (p->type && p->ops->port_release) p->ops->port_release(p);
                p->iobase = ss->port;
                p->mapbase = ss->io_mem_base;
                p->regshift = (u8)ss->io_reg_shift;
                p->hub6 = (unsigned)ss->hub6;
                p->iotype = ss->io_kind;
                p->type = (unsigned)ss->type;
                if (p->type && p->ops->port_request && p->ops->port_request(p)) {
                    p->iobase = saved.iobase;
                    p->mapbase = saved.mapbase;
                    p->regshift = saved.regshift;
                    p->hub6 = saved.hub6;
                    p->iotype = saved.iotype;
                    p->type = saved.type;
                    // The old resources have to be claimed again, and that can fail too. Type 0
                    // then marks the line as having no usable UART, so line_startup leaves the
                    // hardware alone.
                    if (p->type && p->ops->port_request && p->ops->port_request(p)) p->type = 0;
                    err = -EBUSY;
                    goto out;
                }
            }
            p->irq = (unsigned)ss->irq;
            if (!(p->flags & UPF_FIXED_PORT)) p->uart_clock_hz = new_clock;
            // Bits outside UPF_CHANGE_MASK keep their value whatever the record says.
            p->flags = (p->flags & ~UPF_CHANGE_MASK) | (new_flags & UPF_CHANGE_MASK);
            p->custom_divisor = (unsigned)ss->custom_divisor;
            s->port.close_delay = close_delay;
            s->port.close_drain = closing_wait;
            if (ss->tx_fifo_size) p->fifosize = (unsigned)ss->tx_fifo_size;
        }
        // With no identified UART there is nothing to start, but the new settings are kept.
        if (!p->type) goto out;
        if (s->port.iflags & (1ul << TTY_PORT_INITIALIZED)) {
            // The speed flags decide what 38400 means in uart_pick_baud_rate, and the divisor is
            // the caller's own, so a change in either has to reach the driver even though termios
            // is the same.
            if (((old_flags ^ p->flags) & UPF_SPD_MASK) || old_divisor != p->custom_divisor) {
                if (t) line_apply_settings(t, s, nullptr);
                if (p->flags & UPF_SPD_MASK)
                    printk_ratelimited(KERN_NOTICE "%s sets custom speed on %s. This is deprecated.\n", current->comm,
                                       t ? t->name : "?");
            }
        } else {
            int r = line_startup(t, s);
            if (r >= 0) {
                s->port.iflags |= 1ul << TTY_PORT_INITIALIZED;
                err = 0;
            } else {
                err = r;
            }
        }
    }
out:
    mutex_unlock(&s->port.mutex);
    if (t) up_write(&t->termios_rwsem);
    return err;
}

}  // extern "C"
