// The USB Gecko adapter in a memory-card slot as a terminal line
// ("usbgeckocon<channel>", polled by a "kugtty" thread) and as the kernel
// console "usbgecko".  Every exchange is one 2-byte SPI transfer: a 16-bit
// command out, a 16-bit reply in.
#include <asm/udbg.h>
#include <orvex/bug.h>
#include <orvex/console.h>
#include <orvex/delay.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/kthread.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/spi.h>
#include <orvex/string.h>
#include <orvex/tty.h>

#include "usbgecko.h"

namespace {

// Serves up to three adapters, one per SPI controller number, each through its own channel record.
// Probing checks the adapter, stores its device pointer, prepares the exchange and then registers
// the port and the console; removal undoes this. Output goes byte by byte through putc_on, and
// input is fetched by a thread that the first open starts and that feeds the port's flip buffer.
// The channel's mutex guards the device pointer, the exchange, the user count and the poller
// pointer, so writers, threaded console output and the poller take turns. usbgecko_init has to run
// first, as probing needs its locks and driver.
constexpr unsigned kChannels = 3;
constexpr u16 kCmdIdentify = 0x9000, kCmdTxStatus = 0xc000, kCmdSend = 0xb000;
constexpr u16 kCmdRxStatus = 0xd000, kCmdReceive = 0xa000;
constexpr u16 kAdapterId = 0x0470, kReady = 0x0400, kValid = 0x0800;
constexpr int kCheckTries = 10;
constexpr unsigned kCheckPauseMs = 50;
constexpr unsigned kWriteRoom = 291;
constexpr unsigned kPushEvery = 34;
// The adapter is asked once whether it can take a byte.  The console drops
// a byte it is not ready for; a terminal writer, which may sleep, asks again
// after a tick, up to this many times, before it reports the bytes that went.
constexpr int kTxRounds = 20;

tty_drv* usbgecko_driver;
usbgecko_chan chans[kChannels];

usbgecko_chan* chan_of_tty(tty* t) { return (usbgecko_chan*)t->drv_private; }

// The bound adapter's prepared exchange when the channel's lock is held
// (ch given) and it belongs to this device, else none: a caller then builds
// a message of its own for each command.
usbgecko_exchange* exchange_of(usbgecko_chan* ch, spi_device* spi) {
    // ready is false before binding, after release and when the message could not be optimized, so
    // those cases also fall back to a message per command.
    return ch && ch->xchg.ready && ch->xchg.msg.spi == spi ? &ch->xchg : nullptr;
}

// An exchange over a message built for it, kept out of line so that the
// prepared exchange's callers stay short.
__attribute__((noinline)) u16 xfer16_unprepared(spi_device* spi, u16 cmd) {
    u16 reply = 0;
    usbgecko_xfer16(spi, cmd, &reply);
    return reply;
}

// One command exchange, over the prepared exchange x when there is one.
u16 xfer16_on(usbgecko_exchange* x, spi_device* spi, u16 cmd) {
    if (!x) return xfer16_unprepared(spi, cmd);
    x->out = cmd;
    // The result of spi_sync is not looked at. Clearing the reply first means that a transfer
    // which fails without filling it reads as 0, neither ready nor valid, and not as the previous
    // command's answer.
    x->in = 0;
    spi_sync(spi, &x->msg);
    return x->in;
}

// True means that the send command was issued; its reply is not examined. A writer that may sleep
// also pauses after its last failed query, so a stuck adapter costs it 20 one-tick sleeps before
// it gets false.
bool putc_on(usbgecko_exchange* x, spi_device* spi, u8 c, bool may_sleep) {
    for (int round = 0; round < kTxRounds; round++) {
        if (xfer16_on(x, spi, kCmdTxStatus) & kReady) {
            // The byte sits in bits 4 to 11 below the command: 'A' (0x41) goes out as 0xb000 |
            // 0x0410 = 0xb410.
            xfer16_on(x, spi, (u16)(kCmdSend | (c << 4)));
            return true;
        }
        if (!may_sleep) break;
        // An interruptible sleep would return at once with a signal pending and use up the rounds
        // without giving the adapter any time.
        schedule_timeout_uninterruptible(1);
    }
    return false;
}

// Console output is printed with the channel's lock held (the device lock).
bool usbgecko_putc_locked(usbgecko_chan* ch, spi_device* spi, u8 c, bool may_sleep) {
    // A null device, as after removal, gives false without any traffic.
    return spi && putc_on(exchange_of(ch, spi), spi, c, may_sleep);
}

// Returns 1 with *c set, or 0 with *c untouched when there is no device, nothing is waiting or the
// reply is not marked valid. With a channel given, its lock must be held, because the prepared
// exchange has a single pair of buffers.
int getc_on(usbgecko_chan* ch, spi_device* spi, u8* c) {
    if (!spi) return 0;
    usbgecko_exchange* x = exchange_of(ch, spi);
    if (!(xfer16_on(x, spi, kCmdRxStatus) & kReady)) return 0;
    u16 reply = xfer16_on(x, spi, kCmdReceive);
    // A reply of 0x0841 has the 0x0800 bit set and yields its low byte, 0x41.
    if (!(reply & kValid)) return 0;
    *c = (u8)reply;
    return 1;
}

// Returns the number of bytes sent, which is short of count when the adapter stops taking them.
// The lock is held over the sleeps in putc_on too, so a slow write delays console records on the
// channel, while the poller skips its turns.
ssize_t usbgecko_tty_write(tty* t, const u8* buf, size_t count) {
    usbgecko_chan* ch = chan_of_tty(t);
    if (!ch) return -ENODEV;
    size_t done = 0;
    mutex_lock(&ch->lock);
    if (spi_device* spi = ch->spi) {
        usbgecko_exchange* x = exchange_of(ch, spi);
        while (done < count && putc_on(x, spi, buf[done], true)) done++;
    }
    mutex_unlock(&ch->lock);
    // With nothing sent, a channel without a device gives -ENODEV, while a bound adapter that
    // refused the first byte gives 0.
    if (!done && count && !ch->spi) return -ENODEV;
    return (ssize_t)done;
}

// Writes are handed to the adapter before they return, so the room is a constant and no characters
// are ever reported as pending.
unsigned usbgecko_tty_write_room(tty*) { return kWriteRoom; }
unsigned usbgecko_tty_chars_in_buffer(tty*) { return 0; }

// Takes one byte a pass. While input flows it loops with hardly a pause; on an empty pass it
// pushes what it has gathered and sleeps a tick. A lock held elsewhere counts as an empty pass.
int usbgecko_poller(void* data) {
    auto* t = (tty*)data;
    sched_set_policy(current, SCHED_FIFO, 1, false);
    unsigned count = 0;
    while (!kthread_should_stop()) {
        usbgecko_chan* ch = chan_of_tty(t);
        u8 c = 0;
        int got = 0;
        // Close and removal stop this thread with the lock held: never wait
        // for it here.
        if (ch && mutex_trylock(&ch->lock)) {
            got = getc_on(ch, ch->spi, &c);
            mutex_unlock(&ch->lock);
        }
        // The state has to be set before schedule_timeout, which otherwise does not sleep. A stop
        // request that arrives just before this line is delayed by a tick at most, because both
        // sleeps have a timeout.
        set_current_state(TASK_INTERRUPTIBLE);
        tty_port* port = usbgecko_driver->ports[t->index];
        if (!got) {
            // A nonzero count means bytes were inserted since the last push. Without this push a
            // short burst would lie in the buffer until the 34th byte came.
            if (count) tty_flip_buffer_push(port);
            schedule_timeout(1);
            count = 0;
            __set_current_state(TASK_RUNNING);
            continue;
        }
        flip_buffer* fb = &port->buf;
        // The common case stores straight into the tail chunk. A chunk with flags keeps them
        // behind its data, at size + at: with a size of 256, the byte at 3 has its flag at 259.
        // used is raised after both are stored.
        flip_chunk* tail = fb->tail;
        if (tail && tail->used < tail->size) {
            u32 at = tail->used;
            tail->data()[at] = c;
            if (tail->flags) tail->data()[tail->size + at] = TTY_NORMAL;
            tail->used = at + 1;
        } else {
            u8 flag = TTY_NORMAL;
            __tty_insert_flip_string_flags(port, &c, &flag, false, 1);
        }
        // count runs from 0 to 33, so the push comes with the 34th byte in a row.
        if (count == kPushEvery - 1) {
            tty_flip_buffer_push(port);
            count = 0;
            // A stream of input must not keep the ordinary tasks (the
            // discipline's feeding work among them) off the processor.
            schedule_timeout(1);
        } else {
            count++;
        }
        __set_current_state(TASK_RUNNING);
    }
    return 0;
}

// One thread serves the channel however many opens there are; later opens only raise the user
// count. A failed open leaves the count as it was.
int usbgecko_tty_open(tty* t, file*) {
    if ((unsigned)t->index >= kChannels) return -ENODEV;
    usbgecko_chan* ch = &chans[t->index];
    mutex_lock(&ch->lock);
    if (!ch->spi) {
        mutex_unlock(&ch->lock);
        return -ENODEV;
    }
    // Init, the last close and removal leave an error pointer here, and so does a failed creation.
    // All of them read as no thread, so the next open tries again.
    if (IS_ERR_OR_NULL(ch->poller)) {
        task_struct* p = kthread_create_on_node(usbgecko_poller, t, -1, "kugtty");
        if (IS_ERR_OR_NULL(p)) {
            ch->poller = p ? p : (task_struct*)ERR_PTR(-ENOMEM);
            _dev_err(&ch->spi->dev, "error creating poller thread\n");
            mutex_unlock(&ch->lock);
            return -ENOMEM;
        }
        ch->poller = p;
        // The thread may run before drv_private is set below; it tests for a null channel and then
        // just sleeps a tick.
        wake_up_process(p);
    }
    t->drv_private = ch;
    ch->users++;
    mutex_unlock(&ch->lock);
    return 0;
}

void usbgecko_tty_close(tty* t, file*) {
    if ((unsigned)t->index >= kChannels) return;
    usbgecko_chan* ch = &chans[t->index];
    mutex_lock(&ch->lock);
    if (!ch->users) {
        WARN_ON_ONCE(1);
        mutex_unlock(&ch->lock);
        return;
    }
    if (!--ch->users) {
        // kthread_stop returns after the thread has left its loop, so nothing polls this tty when
        // its channel pointer is cleared.
        if (!IS_ERR_OR_NULL(ch->poller)) kthread_stop(ch->poller);
        ch->poller = (task_struct*)ERR_PTR(-EINVAL);
        t->drv_private = nullptr;
    }
    mutex_unlock(&ch->lock);
}

const tty_driver_ops usbgecko_tty_ops = {
    .open = usbgecko_tty_open,
    .close = usbgecko_tty_close,
    .write = usbgecko_tty_write,
    .write_room = usbgecko_tty_write_room,
    .chars_in_buffer = usbgecko_tty_chars_in_buffer,
};

// ---- console ----

// The adapter and its exchange are looked up once a record: the device
// lock keeps them bound while it is printed.
void usbgecko_con_thread_write(console* con, nbcon_write_context* w) {
    auto* ch = (usbgecko_chan*)con->data;
    spi_device* spi = ch->spi;
    if (!spi) return;
    usbgecko_exchange* x = exchange_of(ch, spi);
    for (unsigned i = 0; i < w->len; i++) {
        u8 c = (u8)w->outbuf[i];
        // "a\n" goes out as 'a', '\r', '\n'. A byte that is refused is lost and the loop goes on
        // with the next one, so a missing listener cannot stall the printing.
        if (c == '\n') putc_on(x, spi, '\r', false);
        putc_on(x, spi, c, false);
    }
}

// Emergencies, panics and shutdown cannot wait for the SPI path: they go
// through the platform's polled routines on the same adapter.
void usbgecko_con_atomic_write(console*, nbcon_write_context* w) {
    // Takes neither the lock nor the prepared exchange, so it can run even if the lock's holder
    // was stopped in the middle of a record.
    for (unsigned i = 0; i < w->len; i++) ug_putc(w->outbuf[i]);
}

// Returns what is waiting, up to len bytes, and 0 when there is nothing. It draws on the same
// input as the poller, so with the line open a byte goes to whichever asks first.
int usbgecko_con_read(console* con, char* buf, unsigned len) {
    auto* ch = (usbgecko_chan*)con->data;
    unsigned n = 0;
    mutex_lock(&ch->lock);
    while (n < len) {
        u8 c;
        if (!getc_on(ch, ch->spi, &c)) break;
        buf[n++] = (char)c;
    }
    mutex_unlock(&ch->lock);
    return (int)n;
}

// Console, terminal line and channel share one index, which is how the console leads to its line.
tty_drv* usbgecko_con_device(console* con, int* index) {
    *index = con->index;
    return usbgecko_driver;
}

// This is the channel's own mutex, which keeps a console record from mixing with a terminal write.
// The flags argument goes unused, as a mutex saves no interrupt state.
void usbgecko_con_lock_device(console* con, unsigned long*) {
    auto* ch = (usbgecko_chan*)con->data;
    mutex_lock(&ch->lock);
    migrate_disable();
}

void usbgecko_con_unlock_device(console* con, unsigned long) {
    auto* ch = (usbgecko_chan*)con->data;
    migrate_enable();
    mutex_unlock(&ch->lock);
}

console usbgecko_consoles[kChannels];

// Runs at each successful probe and rebuilds the record from scratch, which also brings back the
// CON_ENABLED flag that removal clears.
void usbgecko_console_init(unsigned i) {
    console* con = &usbgecko_consoles[i];
    *con = console{};
    strscpy(con->name, "usbgecko", sizeof(con->name));
    con->index = (s16)i;
    con->read = usbgecko_con_read;
    con->device = usbgecko_con_device;
    con->thread_write = usbgecko_con_thread_write;
    con->atomic_write = usbgecko_con_atomic_write;
    con->lock_device = usbgecko_con_lock_device;
    con->unlock_device = usbgecko_con_unlock_device;
    con->flags = CON_PRINTBUFFER | CON_ENABLED | CON_NBCON;
    con->data = &chans[i];
    INIT_LIST_HEAD(&con->list_link);
}

// ---- SPI driver ----

int usbgecko_probe(spi_device* spi) {
    int channel = spi->controller->controller_number;
    int cs = spi->cs_state[0];
    _dev_info(&spi->dev, "probing for channel %d, device %d\n", channel, cs);
    if (!usbgecko_check_adapter(spi)) {
        _dev_err(&spi->dev, "check_adapter() failed\n");
        return -ENODEV;
    }
    // The number indexes chans and the port table below, so it must lie in 0 to 2.
    if (channel < 0 || channel >= (int)kChannels) return -EINVAL;
    usbgecko_chan* ch = &chans[channel];
    tty_port* port = usbgecko_driver->ports[channel];
    // The port is made at the channel's first probe and outlives removal; a later probe reuses it,
    // and usbgecko_teardown frees it.
    if (!port) {
        _dev_info(&spi->dev, "initializing console on slot %c\n", 'A' + channel);
        port = (tty_port*)kzalloc(sizeof(tty_port), GFP_KERNEL);
        if (!port) return -ENOMEM;
        tty_port_init(port);
        port_link_device(port, usbgecko_driver, (unsigned)channel);
    }
    mutex_lock(&ch->lock);
    // Pointer and exchange change under one hold of the lock, so other users see both or neither.
    // The device reference is dropped by removal or by the failure path below.
    ch->spi = spi;
    get_device(&spi->dev);
    usbgecko_exchange_prepare(ch, spi);
    mutex_unlock(&ch->lock);
    device* dev = tty_port_register_device(port, usbgecko_driver, (unsigned)channel, &spi->dev);
    if (IS_ERR(dev)) {
        mutex_lock(&ch->lock);
        usbgecko_exchange_release(ch);
        ch->spi = nullptr;
        mutex_unlock(&ch->lock);
        put_device(&spi->dev);
        return PTR_ERR(dev);
    }
    _dev_info(&spi->dev, "USB Gecko detected in memcard slot-%c\n", 'A' + channel);
    spi_set_drvdata(spi, ch);
    usbgecko_console_init((unsigned)channel);
    // Comes last, because a console may be asked to print as soon as it is added.
    console_add_driver(&usbgecko_consoles[channel]);
    return 0;
}

void usbgecko_remove(spi_device* spi) {
    int channel = spi->controller->controller_number;
    if (channel < 0 || channel >= (int)kChannels) return;
    usbgecko_chan* ch = &chans[channel];
    mutex_lock(&ch->lock);
    spi_device* taken = ch->spi;
    // The thread pointer is taken over and replaced by an error pointer, so that a close running
    // later does not stop the same thread again.
    task_struct* poller = ch->poller;
    usbgecko_exchange_release(ch);
    ch->spi = nullptr;
    ch->poller = (task_struct*)ERR_PTR(-EINVAL);
    mutex_unlock(&ch->lock);
    console_registry_lock();
    usbgecko_consoles[channel].flags &= ~CON_ENABLED;
    console_registry_unlock();
    console_remove_driver(&usbgecko_consoles[channel]);
    _dev_info(&spi->dev, "removing device on channel %d, device %d\n", channel, spi->cs_state[0]);
    // The thread reads its tty in each pass, so it has to end before the hangup below.
    if (!IS_ERR_OR_NULL(poller)) kthread_stop(poller);
    tty_port* port = usbgecko_driver ? usbgecko_driver->ports[channel] : nullptr;
    if (port) {
        __tty_port_tty_hangup(port, false, true);
        port_unregister_device(port, usbgecko_driver, (unsigned)channel);
    }
    spi_set_drvdata(spi, nullptr);
    if (taken) put_device(&taken->dev);
    _dev_info(&spi->dev, "USB Gecko removed from memcard slot-%c\n", 'A' + channel);
}

const spi_id_entry usbgecko_ids[] = {{"exi-usb-gecko", 0}, {}};

spi_dev_driver usbgecko_spi_driver = {
    .id_table = usbgecko_ids,
    .probe = usbgecko_probe,
    .remove = usbgecko_remove,
    .driver = {.name = "usbgecko"},
};

// A null driver makes this a no-op. The ports are freed after the driver is unregistered, and the
// driver's reference goes last, because the port table is reached through it.
void usbgecko_teardown() {
    tty_drv* d = usbgecko_driver;
    usbgecko_driver = nullptr;
    if (!d) return;
    tty_unregister_driver(d);
    for (unsigned i = 0; i < kChannels; i++) {
        if (!d->ports[i]) continue;
        tty_port_destroy(d->ports[i]);
        kfree(d->ports[i]);
        d->ports[i] = nullptr;
    }
    tty_driver_kref_put(d);
}

}  // namespace

extern "C" {

// Message and buffers can live on the stack because spi_sync returns only when the transfer is
// over. 0x9000 goes out as 0x90, 0x00, and the bytes 0x04, 0x70 come back as 0x0470.
int usbgecko_xfer16(spi_device* spi, u16 cmd, u16* reply) {
    // The command goes out most significant byte first, as it lies in
    // memory on this big-endian processor.
    u8 out[2] = {(u8)(cmd >> 8), (u8)cmd}, in[2] = {0, 0};
    spi_xfer x = {};
    x.tx_data = out;
    x.rx_data = in;
    x.len = 2;
    spi_msg m;
    spi_msg_init(&m);
    spi_msg_add_tail(&x, &m);
    int err = spi_sync(spi, &m);
    *reply = (u16)(in[0] << 8 | in[1]);
    return err;
}

// The message points into the channel record, which therefore must not move. If optimizing fails,
// ready stays false and the channel still works, with a message built for each command.
void usbgecko_exchange_prepare(usbgecko_chan* ch, spi_device* spi) {
    usbgecko_exchange* x = &ch->xchg;
    x->xfer = spi_xfer{};
    x->xfer.tx_data = &x->out;
    x->xfer.rx_data = &x->in;
    x->xfer.len = 2;
    spi_msg_init(&x->msg);
    spi_msg_add_tail(&x->xfer, &x->msg);
    x->ready = !spi_optimize_message(spi, &x->msg);
}

void usbgecko_exchange_release(usbgecko_chan* ch) {
    if (ch->xchg.ready) spi_unoptimize_message(&ch->xchg.msg);
    ch->xchg.ready = false;
}

// Returns at the first match; otherwise ten tries with a 50 ms pause after each take about half a
// second. It sleeps, so it needs process context.
bool usbgecko_check_adapter(spi_device* spi) {
    u16 reply = 0;
    for (int i = 0; i < kCheckTries; i++) {
        usbgecko_xfer16(spi, kCmdIdentify, &reply);
        if (reply == kAdapterId) return true;
        msleep(kCheckPauseMs);
    }
    _dev_err(&spi->dev, "check failed, got 0x%04x from 0x9000\n", reply);
    return false;
}

// Passing no channel makes this and usbgecko_putc usable on a device that is not bound to one.
int usbgecko_getc(spi_device* spi, u8* c) { return getc_on(nullptr, spi, c); }

bool usbgecko_putc(spi_device* spi, u8 c) { return usbgecko_putc_locked(nullptr, spi, c, false); }

tty_drv* usbgecko_tty_driver() { return usbgecko_driver; }
console* usbgecko_console(unsigned channel) { return channel < kChannels ? &usbgecko_consoles[channel] : nullptr; }
usbgecko_chan* usbgecko_channel(unsigned channel) { return channel < kChannels ? &chans[channel] : nullptr; }

int usbgecko_init() {
    printk(KERN_INFO "%s - version %s\n", "Console and TTY driver for the USB Gecko adapter", "0.4");
    for (unsigned i = 0; i < kChannels; i++) {
        // Registering the SPI driver can probe at once, so the locks, the poller markers and
        // usbgecko_driver must all be in place before that call.
        mutex_init(&chans[i].lock);
        chans[i].poller = (task_struct*)ERR_PTR(-EINVAL);
    }
    tty_drv* d = __tty_alloc_driver(kChannels, nullptr, TTY_DRIVER_REAL_RAW | TTY_DRIVER_DYNAMIC_DEV);
    if (IS_ERR(d)) return PTR_ERR(d);
    d->name = "usbgeckocon";
    d->major = 4;
    // Channel i is minor 64 + i, so channel 1 is character device 4:65.
    d->first_minor = 64;
    d->type = 5;
    d->subtype = 0;
    d->default_termios = tty_std_termios;
    d->ops = &usbgecko_tty_ops;
    int err = tty_register_driver(d);
    if (err) {
        tty_driver_kref_put(d);
        return err;
    }
    usbgecko_driver = d;
    err = __spi_register_driver(nullptr, &usbgecko_spi_driver);
    if (err) {
        usbgecko_teardown();
        return err;
    }
    return 0;
}

}  // extern "C"
