// The event device: a character device per input device through which
// programs read events as 16-byte records, inject events, query and change
// the device with ioctls, grab it and filter what they receive.
#include <orvex/capability.h>
#include <orvex/cdev.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fasync.h>
#include <orvex/fs.h>
#include <orvex/init.h>
#include <orvex/poll.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/timekeeping.h>
#include <orvex/uaccess.h>

#include "input-core.h"

// Minors from 64 to 95 form the range whose devices are numbered from zero in evdev_connect. A
// minor outside it is used unchanged in the device name.
#define EVDEV_MINOR_BASE 64
#define EVDEV_MINORS 32
// Lower bound for the queue length in records. It applies when the device's hinted events per
// packet times EVDEV_BUF_PACKETS gives less.
#define EVDEV_MIN_BUFFER_SIZE 64u
#define EVDEV_BUF_PACKETS 8
#define INPUT_MAJOR 13

namespace {
// The user event record: time, type, code, value (16 bytes, big-endian).
struct input_event_rec {
    u32 sec;
    u32 usec;
    u16 type;
    u16 code;
    s32 value;
};
// Read and write step through user buffers by this size, so a change of layout would alter what
// programs see.
static_assert(sizeof(input_event_rec) == 16);

// The enumerators match the index order used to pick a timestamp: 0 real, 1 monotonic, 2 boot
// time. A zeroed reader therefore starts on the real-time clock.
enum evdev_clock_type { EV_CLK_REAL = 0, EV_CLK_MONO, EV_CLK_BOOT, EV_CLK_MAX };

struct evdev_reader;

// State per input device, shared by its open files. The mutex covers open, exist and grab changes,
// while client_lock covers changes to the reader list. evdev_events takes neither: it reads grab
// and the list inside an RCU read section.
struct evdev_node {
    // Number of successful opens. Only the step from 0 to 1 opens the input device and only the
    // step back to 0 closes it.
    int open;
    input_binding handle;
    // Null when nobody has grabbed the device. When set, evdev_events delivers to this reader
    // alone.
    evdev_reader* grab;
    list_head client_list;
    spinlock_t client_lock;
    mutex mutex;
    device dev;
    cdev char_dev;
    // Cleared once by evdev_cleanup and never set again. From then on open, read, write and ioctl
    // fail with -ENODEV.
    bool exist;
};

// State per open file, built around a ring of records. Slots from tail up to packet_head can be
// read, and those from packet_head up to head belong to a packet whose report has not arrived yet.
// Equal head and tail mean empty, so at most bufsize - 1 records are held.
struct evdev_reader {
    unsigned int head;
    unsigned int tail;
    // Moves up to head only when a SYN_REPORT is queued, which keeps readers from seeing half a
    // packet.
    unsigned int packet_head;
    spinlock_t buffer_lock;
    waitqueue_head wait;
    fasync_entry* fasync;
    evdev_node* evdev;
    list_head node;
    int clk_type;
    bool revoked;
    // One bitmap per event type, null meaning nothing is filtered. Slot 0 is special: its bits
    // select whole event types rather than codes. The bitmaps are swapped and tested under
    // buffer_lock.
    u32* evmasks[EV_CNT];
    // Must be a power of two, because every index wraps with a mask of bufsize - 1.
    unsigned int bufsize;
    input_event_rec buffer[];
};

// Sizes in bits of the masks of each type (0: not maskable).
unsigned int evdev_get_mask_cnt(unsigned int type) {
    static const unsigned counts[EV_CNT] = {
        [EV_SYN] = EV_CNT, [EV_KEY] = KEY_CNT, [EV_REL] = REL_CNT, [EV_ABS] = ABS_CNT, [EV_MSC] = MSC_CNT,
        [EV_SW] = SW_CNT,  [EV_LED] = LED_CNT, [EV_SND] = SND_CNT, [EV_FF] = FF_CNT,
    };
    return type < EV_CNT ? counts[type] : 0;
}

// Tests the type bitmap first, then the bitmap for the type's codes. The caller holds buffer_lock,
// since the set-mask ioctl frees a replaced bitmap once it has released that lock.
bool __evdev_is_filtered(evdev_reader* client, unsigned int type, unsigned int code) {
    // Synchronisation events always pass; without them packet_head would not advance and the
    // reader would get nothing.
    if (type == EV_SYN || type >= EV_CNT) return false;
    u32* mask = client->evmasks[0];
    if (mask && !input_test_bit(type, mask)) return true;
    unsigned cnt = evdev_get_mask_cnt(type);
    // Codes the bitmap cannot describe are let through instead of being read past its end.
    if (!cnt || code >= cnt) return false;
    mask = client->evmasks[type];
    return mask && !input_test_bit(code, mask);
}

// Appends one record; the caller holds buffer_lock.
void __pass_event(evdev_reader* client, const input_event_rec* event) {
    client->buffer[client->head++] = *event;
    client->head &= client->bufsize - 1;
    // Head meeting tail would look like an empty queue, so older records are given up. With 64
    // slots, tail 10 and head 9, the event lands in slot 9, head becomes 10 and tail moves to 8,
    // where the SYN_DROPPED record is written.
    if (client->head == client->tail) {
        // Overflow: keep the newest record behind a "dropped" one.
        client->tail = (client->head - 2) & (client->bufsize - 1);
        input_event_rec* d = &client->buffer[client->tail];
        d->sec = event->sec;
        d->usec = event->usec;
        d->type = EV_SYN;
        d->code = SYN_DROPPED;
        d->value = 0;
        // The unread packets are gone, so nothing is readable until a report moves packet_head
        // past the dropped marker. If this very event is the report, the test below does so at
        // once.
        client->packet_head = client->tail;
    }
    if (event->type == EV_SYN && event->code == SYN_REPORT) {
        client->packet_head = client->head;
        kill_fasync(&client->fasync, SIGPOLL, POLL_IN);
    }
}

// Stamps the whole batch with one time from the reader's chosen clock, then filters and queues it
// under a single hold of buffer_lock.
void evdev_pass_values(evdev_reader* client, const input_val* vals, unsigned int count, const ktime_t* ev_time) {
    if (client->revoked) return;
    ktime_t t = ev_time[client->clk_type == EV_CLK_REAL ? 0 : client->clk_type == EV_CLK_MONO ? 1 : 2];
    input_event_rec event;
    // The timestamp is in nanoseconds: 1500002999 gives sec 1 and usec 500002, the remainder being
    // cut off, not rounded.
    event.sec = (u32)(t / 1000000000ll);
    event.usec = (u32)((t % 1000000000ll) / 1000);
    bool wakeup = false;
    {
        spinlock_guard g(&client->buffer_lock);
        for (const input_val* v = vals; v != vals + count; v++) {
            if (__evdev_is_filtered(client, v->type, v->code)) continue;
            if (v->type == EV_SYN && v->code == SYN_REPORT) {
                // When filters removed every event of a packet, its report is dropped too, so the
                // reader is not woken for an empty packet.
                if (client->packet_head == client->head) continue;  // nothing since the last report
                wakeup = true;
            }
            event.type = v->type;
            event.code = v->code;
            event.value = v->value;
            __pass_event(client, &event);
        }
    }
    // Wakes sleepers once per batch and after the lock is released, and only if a report was
    // queued, since without one there is nothing new to read.
    if (wakeup) __wake_up(&client->wait, TASK_INTERRUPTIBLE, 0, (void*)(unsigned long)(POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM));
}

unsigned int evdev_events(input_binding* handle, input_val* vals, unsigned int count) {
    evdev_node* evdev = (evdev_node*)handle->priv;
    ktime_t* ev_time = input_timestamps_get(handle->dev);
    // The read section spans the use of the reader, so evdev_ungrab and evdev_detach_client can
    // wait for it with synchronize_rcu before the reader goes away.
    rcu_read_lock();
    evdev_reader* client = rcu_dereference(evdev->grab);
    if (client) {
        evdev_pass_values(client, vals, count, ev_time);
    } else {
        list_for_each_entry(client, &evdev->client_list, node) evdev_pass_values(client, vals, count, ev_time);
    }
    rcu_read_unlock();
    return count;
}

int evdev_fasync(int fd, file* f, int on) {
    evdev_reader* client = (evdev_reader*)f->private_data;
    return fasync_helper(fd, f, on, &client->fasync);
}

// Called with the node's mutex held, which makes the test and the assignment one step. A second
// grab gives -EBUSY, even from the reader that already holds it.
int evdev_grab(evdev_node* evdev, evdev_reader* client) {
    if (evdev->grab) return -EBUSY;
    int error = input_device_grab(&evdev->handle);
    if (error) return error;
    // Published only after the input device accepted the grab, so a failure leaves delivery to all
    // readers unchanged.
    rcu_assign_pointer(evdev->grab, client);
    return 0;
}

// Gives -EINVAL if this reader does not hold the grab. Release and revoke call it without checking
// first and ignore that result.
int evdev_ungrab(evdev_node* evdev, evdev_reader* client) {
    if (evdev->grab != client) return -EINVAL;
    rcu_assign_pointer(evdev->grab, (evdev_reader*)nullptr);
    // An evdev_events call may have fetched the old pointer; wait for it to finish before the
    // device is ungrabbed.
    synchronize_rcu();
    input_device_ungrab(&evdev->handle);
    return 0;
}

void evdev_attach_client(evdev_node* evdev, evdev_reader* client) {
    spinlock_guard g(&evdev->client_lock);
    list_add_tail(&client->node, &evdev->client_list);
}

void evdev_detach_client(evdev_node* evdev, evdev_reader* client) {
    {
        spinlock_guard g(&evdev->client_lock);
        list_del(&client->node);
    }
    // A delivery in progress may still be using this reader. Callers free it right after this
    // returns, so the wait has to come first. It sleeps, hence it stands outside the spinlock.
    synchronize_rcu();
}

int evdev_open_device(evdev_node* evdev) {
    int retval = mutex_lock_interruptible(&evdev->mutex);
    if (retval) return retval;
    if (!evdev->exist) {
        retval = -ENODEV;
    } else if (!evdev->open++) {
        retval = input_open_device(&evdev->handle);
        // Take the count back on failure, otherwise the next open would skip opening the input
        // device.
        if (retval) evdev->open--;
    }
    mutex_unlock(&evdev->mutex);
    return retval;
}

void evdev_close_device(evdev_node* evdev) {
    mutex_lock(&evdev->mutex);
    // Once exist is false evdev_cleanup has already closed the input device, so the count is left
    // alone and the device is not closed twice.
    if (evdev->exist && !--evdev->open) input_close_device(&evdev->handle);
    mutex_unlock(&evdev->mutex);
}

// Signals and wakes every reader. evdev_cleanup clears exist beforehand, so a woken read sees the
// device as gone and returns -ENODEV instead of sleeping again.
void evdev_hangup(evdev_node* evdev) {
    spinlock_guard g(&evdev->client_lock);
    evdev_reader* client;
    list_for_each_entry(client, &evdev->client_list, node) {
        kill_fasync(&client->fasync, SIGPOLL, POLL_HUP);
        __wake_up(&client->wait, TASK_INTERRUPTIBLE, 0, (void*)(unsigned long)(POLLHUP | POLLERR));
    }
}

int evdev_release(inode*, file* f) {
    evdev_reader* client = (evdev_reader*)f->private_data;
    evdev_node* evdev = client->evdev;
    mutex_lock(&evdev->mutex);
    // A revoked reader is skipped because evdev_revoke already flushed what this file owned on the
    // device.
    if (evdev->exist && !client->revoked) input_device_flush(evdev->handle.dev, f);
    evdev_ungrab(evdev, client);
    mutex_unlock(&evdev->mutex);
    // The reader must be off the list, with deliveries finished, before its masks and memory are
    // freed below.
    evdev_detach_client(evdev, client);
    for (unsigned i = 0; i < EV_CNT; i++) kfree(client->evmasks[i]);
    kvfree(client);
    evdev_close_device(evdev);
    // Comes last because it may drop the final reference, upon which evdev_free releases the node.
    put_device(&evdev->dev);
    return 0;
}

// Rounds up to a power of two, as the index masks need. A hint of 60 gives 480 and then 512; a
// hint of 7 gives 56, which is raised to 64.
unsigned int evdev_compute_buffer_size(input_dev* dev) {
    unsigned n_events = dev->hint_events_per_packet * EVDEV_BUF_PACKETS;
    if (n_events < EVDEV_MIN_BUFFER_SIZE) n_events = EVDEV_MIN_BUFFER_SIZE;
    unsigned size = 1;
    while (size < n_events) size <<= 1;
    return size;
}

int evdev_open(inode* i, file* f) {
    evdev_node* evdev = container_of((cdev*)i->i_special, evdev_node, char_dev);
    unsigned bufsize = evdev_compute_buffer_size(evdev->handle.dev);
    if (bufsize > (1u << 20)) return -ENOMEM;
    // Zeroed memory supplies the starting state: empty ring, no masks, not revoked, real-time
    // clock.
    auto* client = (evdev_reader*)kzalloc(sizeof(evdev_reader) + bufsize * sizeof(input_event_rec), GFP_KERNEL);
    if (!client) return -ENOMEM;
    init_waitqueue_head(&client->wait);
    client->bufsize = bufsize;
    spin_lock_init(&client->buffer_lock);
    client->evdev = evdev;
    // Attached before the device is opened, so events that arrive as soon as it starts already
    // reach this reader.
    evdev_attach_client(evdev, client);
    int error = evdev_open_device(evdev);
    if (error) {
        evdev_detach_client(evdev, client);
        kvfree(client);
        return error;
    }
    // Keeps the node in memory while the file is open, even after the device is unplugged.
    // evdev_release drops this reference.
    get_device(&evdev->dev);
    f->private_data = client;
    stream_open(i, f);
    return 0;
}

// Injects whole records and returns the bytes consumed, leaving a partial record at the end: 40
// bytes give two records and a result of 32.
long evdev_write(file* f, user_ptr<const char> buffer, size_t count, s64*) {
    evdev_reader* client = (evdev_reader*)f->private_data;
    evdev_node* evdev = client->evdev;
    if (count != 0 && count < sizeof(input_event_rec)) return -EINVAL;
    long retval = mutex_lock_interruptible(&evdev->mutex);
    if (retval) return retval;
    if (!evdev->exist || client->revoked) {
        retval = -ENODEV;
        goto out;
    }
    // Bounds the time the mutex is held to 256 records per call; the caller sees a short write and
    // can go on from there.
    if (count > 4096) count = 4096;
    while (retval + sizeof(input_event_rec) <= count) {
        input_event_rec event;
        if (input_event_from_user(buffer + retval, &event)) {
            // The error replaces the byte count, although records before the bad one have already
            // been injected.
            retval = -EFAULT;
            goto out;
        }
        retval += sizeof(input_event_rec);
        input_inject_event(&evdev->handle, event.type, event.code, event.value);
    }
out:
    mutex_unlock(&evdev->mutex);
    return retval;
}

// Takes a single record under buffer_lock, so that evdev_read copies to user memory, which may
// fault and sleep, without holding a spinlock. Stopping at packet_head hides an unfinished packet.
bool evdev_fetch_next_event(evdev_reader* client, input_event_rec* event) {
    spinlock_irq_guard g(&client->buffer_lock);
    bool have = client->packet_head != client->tail;
    if (have) {
        *event = client->buffer[client->tail++];
        client->tail &= client->bufsize - 1;
    }
    return have;
}

long evdev_read(file* f, user_ptr<char> buffer, size_t count, s64*) {
    evdev_reader* client = (evdev_reader*)f->private_data;
    evdev_node* evdev = client->evdev;
    if (count != 0 && count < sizeof(input_event_rec)) return -EINVAL;
    // Loops because a wakeup promises nothing: another reader of the same file may have emptied
    // the queue. A non-blocking caller that loses this race gets -EAGAIN on the next pass.
    for (;;) {
        if (!evdev->exist || client->revoked) return -ENODEV;
        if (client->packet_head == client->tail && (f->open_flags & O_NONBLOCK)) return -EAGAIN;
        // A zero-length read only checks state: it reports a missing device or, if non-blocking,
        // an empty queue, and never sleeps.
        if (count == 0) break;
        size_t read = 0;
        input_event_rec event;
        while (read + sizeof(input_event_rec) <= count && evdev_fetch_next_event(client, &event)) {
            if (input_event_to_user(buffer + read, &event)) return -EFAULT;
            read += sizeof(input_event_rec);
        }
        if (read) return (long)read;
        if (!(f->open_flags & O_NONBLOCK)) {
            int error = wait_event_interruptible(
                client->wait, client->packet_head != client->tail || !evdev->exist || client->revoked);
            if (error) return error;
        }
    }
    return 0;
}

u32 evdev_poll(file* f, poll_table* wait) {
    evdev_reader* client = (evdev_reader*)f->private_data;
    evdev_node* evdev = client->evdev;
    poll_wait(f, &client->wait, wait);
    u32 mask = (evdev->exist && !client->revoked) ? POLLOUT | POLLWRNORM : POLLHUP | POLLERR;
    // Added even when the device is gone, so POLLIN may come together with POLLHUP.
    if (client->packet_head != client->tail) mask |= POLLIN | POLLRDNORM;
    return mask;
}

// Copies whole 32-bit words, cut to the caller's length, and returns the number of bytes copied.
// Ioctls built on it thus return a positive value on success.
long bits_to_user(const u32* bits, unsigned int maxbit, unsigned int maxlen, user_ptr<char> p) {
    unsigned len = INPUT_WORDS(maxbit + 1) * 4;
    if (len > maxlen) len = maxlen;
    return copy_to_user(p, bits, len) ? -EFAULT : (long)len;
}

long str_to_user(const char* str, unsigned int maxlen, user_ptr<char> p) {
    if (!str) return -ENOENT;
    unsigned len = (unsigned)strlen(str) + 1;
    // A short buffer cuts the string and then no terminating zero is copied; the returned length
    // includes the zero when it fits.
    if (len > maxlen) len = maxlen;
    return copy_to_user(p, str, len) ? -EFAULT : (long)len;
}

// Type 0 asks for the set of supported event types; the others ask for the codes supported within
// that type.
long handle_eviocgbit(input_dev* dev, unsigned int type, unsigned int size, user_ptr<char> p) {
    const u32* bits;
    unsigned len;
    switch (type) {
    case 0: bits = dev->evbit; len = EV_MAX; break;
    case EV_KEY: bits = dev->keybit; len = KEY_MAX; break;
    case EV_REL: bits = dev->relbit; len = REL_MAX; break;
    case EV_ABS: bits = dev->absbit; len = ABS_MAX; break;
    case EV_MSC: bits = dev->mscbit; len = MSC_MAX; break;
    case EV_LED: bits = dev->ledbit; len = LED_MAX; break;
    case EV_SND: bits = dev->sndbit; len = SND_MAX; break;
    case EV_FF: bits = dev->ffbit; len = FF_MAX; break;
    case EV_SW: bits = dev->swbit; len = SW_MAX; break;
    default: return -EINVAL;
    }
    return bits_to_user(bits, len, size, p);
}

// Removes every queued record of the type, keeping order, and drops
// reports that would end an empty batch.
void __evdev_flush_queue(evdev_reader* client, unsigned int type) {
    unsigned head = client->tail;
    client->packet_head = client->tail;
    bool is_report = false;
    // Compacts the ring in place: i reads each record while head marks where the next kept one
    // goes. Head never overtakes i, so no unread record is overwritten. The caller holds
    // buffer_lock.
    for (unsigned i = client->tail; i != client->head; i = (i + 1) & (client->bufsize - 1)) {
        input_event_rec* ev = &client->buffer[i];
        bool was_report = is_report;
        is_report = ev->type == EV_SYN && ev->code == SYN_REPORT;
        if (ev->type == type) continue;
        if (is_report && was_report) continue;
        if (head != i) client->buffer[head] = *ev;
        head = (head + 1) & (client->bufsize - 1);
        // packet_head is rebuilt along the way and ends just after the last report that was kept.
        if (is_report) client->packet_head = head;
    }
    client->head = head;
}

// Tells the reader that it has lost events. packet_head is not moved forward, so the marker
// becomes readable with the next report.
int evdev_queue_syn_dropped(evdev_reader* client) {
    ktime_t* ev_time = input_timestamps_get(client->evdev->handle.dev);
    ktime_t t = ev_time[client->clk_type == EV_CLK_REAL ? 0 : client->clk_type == EV_CLK_MONO ? 1 : 2];
    input_event_rec ev = {(u32)(t / 1000000000ll), (u32)((t % 1000000000ll) / 1000), EV_SYN, SYN_DROPPED, 0};
    spinlock_irq_guard g(&client->buffer_lock);
    client->buffer[client->head] = ev;
    client->head = (client->head + 1) & (client->bufsize - 1);
    if (client->head == client->tail) {
        // The marker filled the last free slot. Drop everything else and keep only the marker, at
        // head - 1.
        client->tail = (client->head - 1) & (client->bufsize - 1);
        client->packet_head = client->tail;
    }
    return 0;
}

// Returns the current key, LED, sound or switch state and removes queued events of that type,
// which the snapshot already covers. Otherwise the reader would apply old changes on top of newer
// state.
int evdev_handle_get_val(evdev_reader* client, input_dev* dev, unsigned int type, const u32* bits,
                         unsigned int maxbit, unsigned int maxlen, user_ptr<char> p) {
    unsigned words = INPUT_WORDS(maxbit + 1);
    u32* mem = (u32*)kmalloc(words * 4, GFP_KERNEL);
    if (!mem) return -ENOMEM;
    {
        // Holding buffer_lock across both steps keeps evdev_pass_values from queueing between the
        // copy and the removal. The copy goes to a kernel buffer because user memory must not be
        // touched under spinlocks.
        spinlock_irq_guard g(&dev->event_lock);
        spinlock_guard bg(&client->buffer_lock);
        memcpy(mem, bits, words * 4);
        __evdev_flush_queue(client, type);
    }
    long ret = bits_to_user(mem, maxbit, maxlen, p);
    // The events are already removed but the caller did not get the state that replaces them, so
    // mark the loss.
    if (ret < 0) evdev_queue_syn_dropped(client);
    kfree(mem);
    return (int)ret;
}

int evdev_set_clk_type(evdev_reader* client, unsigned int clkid) {
    int clk_type;
    switch (clkid) {
    case 0: clk_type = EV_CLK_REAL; break;
    case 1: clk_type = EV_CLK_MONO; break;
    case 7: clk_type = EV_CLK_BOOT; break;
    default: return -EINVAL;
    }
    if (client->clk_type != clk_type) {
        client->clk_type = clk_type;
        // Empty the queue and mark the change of clock.
        spinlock_irq_guard g(&client->buffer_lock);
        // Queued records carry times from the old clock and cannot be mixed with new ones. An
        // empty queue has lost nothing and needs no marker.
        if (client->head != client->tail) {
            client->packet_head = client->head = client->tail;
            ktime_t* ev_time = input_timestamps_get(client->evdev->handle.dev);
            ktime_t t = ev_time[clk_type == EV_CLK_REAL ? 0 : clk_type == EV_CLK_MONO ? 1 : 2];
            input_event_rec ev = {(u32)(t / 1000000000ll), (u32)((t % 1000000000ll) / 1000), EV_SYN, SYN_DROPPED,
                                  0};
            client->buffer[client->head] = ev;
            client->head = (client->head + 1) & (client->bufsize - 1);
            if (client->head == client->tail) {
                client->tail = (client->head - 1) & (client->bufsize - 1);
                client->packet_head = client->tail;
            }
        }
    }
    return 0;
}

// Permanently cuts this open file off; nothing clears the flag again. The flag is set before the
// wakeup so that a sleeping read finds it and returns -ENODEV.
int evdev_revoke(evdev_node* evdev, evdev_reader* client, file* f) {
    client->revoked = true;
    evdev_ungrab(evdev, client);
    input_device_flush(evdev->handle.dev, f);
    __wake_up(&client->wait, TASK_INTERRUPTIBLE, 0, (void*)(unsigned long)(POLLHUP | POLLERR));
    return 0;
}

struct input_mask_rec {
    u32 type;
    u32 codes_size;
    u64 codes_ptr;
};
static_assert(sizeof(input_mask_rec) == 16);

// Works in two stages: commands of fixed size are matched by their full number, the rest are taken
// apart below because their size is chosen by the caller. evdev_ioctl holds the node's mutex
// throughout.
long evdev_do_ioctl(file* f, unsigned int cmd, user_ptr<void> p, evdev_reader* client, evdev_node* evdev) {
    input_dev* dev = evdev->handle.dev;
    switch (cmd) {
    case 0x40044501: {  // version
        int v = 0x010001;
        return copy_to_user(p, &v, 4) ? -EFAULT : 0;
    }
    case 0x40084502:  // device id
        return copy_to_user(p, &dev->id, sizeof(input_id)) ? -EFAULT : 0;
    case 0x40084503: {  // repeat parameters
        if (!input_test_bit(EV_REP, dev->evbit)) return -ENOSYS;
        int rep[2] = {dev->rep[REP_DELAY], dev->rep[REP_PERIOD]};
        return copy_to_user(p, rep, sizeof(rep)) ? -EFAULT : 0;
    }
    case 0x80084503: {
        if (!input_test_bit(EV_REP, dev->evbit)) return -ENOSYS;
        int rep[2];
        if (copy_from_user(rep, p, sizeof(rep))) return -EFAULT;
        // The new values go in as ordinary EV_REP events instead of being stored in dev->rep
        // directly.
        input_inject_event(&evdev->handle, EV_REP, REP_DELAY, rep[0]);
        input_inject_event(&evdev->handle, EV_REP, REP_PERIOD, rep[1]);
        return 0;
    }
    // The argument is the effect number itself, not an address to read from. Grab and revoke also
    // use the argument's value directly.
    case 0x80044581:  // erase effect
        return input_ff_erase_effect(dev, (int)(long)user_ptr_addr(p), f);
    case 0x40044584: {  // effect count
        int i = input_test_bit(EV_FF, dev->evbit) && dev->ff ? dev->ff->max_effects : 0;
        return copy_to_user(p, &i, 4) ? -EFAULT : 0;
    }
    case 0x80044590:  // grab
        if (user_ptr_addr(p)) return evdev_grab(evdev, client);
        return evdev_ungrab(evdev, client);
    case 0x80044591:  // revoke
        if (user_ptr_addr(p)) return -EINVAL;
        return evdev_revoke(evdev, client, f);
    case 0x40104592: {  // get mask
        input_mask_rec mask;
        if (copy_from_user(&mask, p, sizeof(mask))) return -EFAULT;
        unsigned cnt = evdev_get_mask_cnt(mask.type);
        unsigned size = INPUT_WORDS(cnt) * 4;
        unsigned min = size < mask.codes_size ? size : mask.codes_size;
        u32 buf[INPUT_WORDS(KEY_CNT)];
        {
            spinlock_irq_guard g(&client->buffer_lock);
            // An unknown type has cnt 0, and testing it first keeps a type beyond EV_CNT from
            // indexing evmasks. Without a stored mask the answer is all ones, meaning everything
            // passes.
            if (cnt && client->evmasks[mask.type]) memcpy(buf, client->evmasks[mask.type], size);
            else memset(buf, 0xff, sizeof(buf));
        }
        user_ptr<char> codes = user_ptr_from_addr<char>((unsigned long)mask.codes_ptr);
        if (min && copy_to_user(codes, buf, min)) return -EFAULT;
        // Clears the rest of a larger user buffer in pieces of up to 64 bytes. With min 96 and
        // codes_size 200 it writes 64 and then 40.
        if (mask.codes_size > min) {
            static const char zeros[64] = {};
            for (unsigned off = min; off < mask.codes_size;) {
                unsigned n = mask.codes_size - off < 64 ? mask.codes_size - off : 64;
                if (copy_to_user(codes + off, zeros, n)) return -EFAULT;
                off += n;
            }
        }
        return 0;
    }
    case 0x80104593: {  // set mask
        input_mask_rec mask;
        if (copy_from_user(&mask, p, sizeof(mask))) return -EFAULT;
        unsigned cnt = evdev_get_mask_cnt(mask.type);
        // Types that cannot be masked are accepted and ignored, so the caller gets success without
        // any effect.
        if (!cnt) return 0;
        if (mask.codes_size % 4) return -EINVAL;
        unsigned size = INPUT_WORDS(cnt) * 4;
        // Zeroed, so codes beyond a short user mask count as cleared and are filtered out. Bytes
        // beyond the kernel's size are ignored.
        u32* m = (u32*)kzalloc(size, GFP_KERNEL);
        if (!m) return -ENOMEM;
        unsigned min = size < mask.codes_size ? size : mask.codes_size;
        if (copy_from_user(m, user_ptr_from_addr<void>(mask.codes_ptr), min)) {
            kfree(m);
            return -EFAULT;
        }
        u32* old;
        {
            spinlock_irq_guard g(&client->buffer_lock);
            old = client->evmasks[mask.type];
            client->evmasks[mask.type] = m;
        }
        // Masks are only used under buffer_lock, so after the swap nobody can still hold the old
        // one. A null old mask is fine for kfree.
        kfree(old);
        return 0;
    }
    case 0x800445a0: {  // set clock
        int i;
        if (copy_from_user(&i, p, 4)) return -EFAULT;
        return evdev_set_clk_type(client, (unsigned)i);
    }
    case 0x40084504: {  // get keycode
        u32 v[2];
        // Only the scancode, the first word, is read; the keycode is written back into the second
        // word at offset 4.
        if (copy_from_user(v, p, 4)) return -EFAULT;
        input_keymap_rec ke = {};
        ke.len = 4;
        memcpy(ke.scancode, &v[0], 4);
        int error = input_keycode_get(dev, &ke);
        if (error) return error;
        return copy_to_user(user_ptr_cast<char>(p) + 4, &ke.keycode, 4) ? -EFAULT : 0;
    }
    case 0x40284504: {  // get keymap entry
        input_keymap_rec ke;
        if (copy_from_user(&ke, p, sizeof(ke))) return -EFAULT;
        int error = input_keycode_get(dev, &ke);
        if (error) return error;
        return copy_to_user(p, &ke, sizeof(ke)) ? -EFAULT : 0;
    }
    case 0x80084504: {  // set keycode
        u32 v[2];
        if (copy_from_user(v, p, 8)) return -EFAULT;
        input_keymap_rec ke = {};
        ke.len = 4;
        memcpy(ke.scancode, &v[0], 4);
        ke.keycode = v[1];
        return input_keycode_set(dev, &ke);
    }
    case 0x80284504: {  // set keymap entry
        input_keymap_rec ke;
        if (copy_from_user(&ke, p, sizeof(ke))) return -EFAULT;
        // The length comes from the user and must fit the scancode array before the record is
        // passed on.
        if (ke.len > sizeof(ke.scancode)) return -EINVAL;
        return input_keycode_set(dev, &ke);
    }
    }
    // Splits the command into size, direction, group and number. For example 0x40044501 gives size
    // 4, direction 2, group 0x45 and number 1.
    unsigned size = (cmd >> 16) & 0x1fff;
    unsigned dir = cmd >> 29;
    if ((cmd & 0xff00) != 0x4500) return -EINVAL;
    unsigned nr = cmd & 0xff;
    if (dir == 2) {  // read from the kernel
        switch (nr) {
        case 0x06: return str_to_user(dev->name, size, user_ptr_cast<char>(p));
        case 0x07: return str_to_user(dev->phys, size, user_ptr_cast<char>(p));
        case 0x08: return str_to_user(dev->uniq, size, user_ptr_cast<char>(p));
        case 0x09: return bits_to_user(dev->propbit, INPUT_PROP_MAX, size, user_ptr_cast<char>(p));
        case 0x0a: {  // multitouch values
            input_mt_state* mt = dev->mt;
            int code;
            // The declared length must at least hold the axis code.
            if (size < 4) return -EINVAL;
            if (copy_from_user(&code, p, 4)) return -EFAULT;
            if (!mt || !input_is_mt_value(code)) return -EINVAL;
            // The first word of the buffer holds the axis code and the values follow it, one per
            // slot. A size of 20 leaves room for 4 slots; further slots are left out without an
            // error.
            unsigned max_slots = (size - 4) / 4;
            for (unsigned i = 0; i < (unsigned)mt->num_slots && i < max_slots; i++) {
                int value = mt->slots[i].abs[code - ABS_MT_FIRST];
                if (copy_to_user(user_ptr_cast<char>(p) + 4 + 4 * i, &value, 4)) return -EFAULT;
            }
            return 0;
        }
        case 0x18: return evdev_handle_get_val(client, dev, EV_KEY, dev->key, KEY_MAX, size, user_ptr_cast<char>(p));
        case 0x19: return evdev_handle_get_val(client, dev, EV_LED, dev->led, LED_MAX, size, user_ptr_cast<char>(p));
        case 0x1a: return evdev_handle_get_val(client, dev, EV_SND, dev->snd, SND_MAX, size, user_ptr_cast<char>(p));
        case 0x1b: return evdev_handle_get_val(client, dev, EV_SW, dev->sw, SW_MAX, size, user_ptr_cast<char>(p));
        }
        // The number carries the event type: 0x21 asks for the codes of type 1. Axis queries below
        // work likewise, with 0x41 meaning axis 1.
        if (nr >= 0x20 && nr < 0x20 + EV_CNT) return handle_eviocgbit(dev, nr - 0x20, size, user_ptr_cast<char>(p));
        if (nr >= 0x40 && nr < 0x40 + ABS_CNT) {
            if (!dev->absinfo) return -EINVAL;
            input_absinfo abs = dev->absinfo[nr - 0x40];
            // A caller with a shorter structure gets just the leading fields.
            unsigned n = size < sizeof(abs) ? size : (unsigned)sizeof(abs);
            return copy_to_user(p, &abs, n) ? -EFAULT : 0;
        }
    }
    if (dir == 4) {  // write to the kernel
        if (nr == 0x80) {  // upload effect
            ff_effect effect;
            int error = input_ff_effect_from_user(user_ptr_cast<const char>(p), size, &effect);
            if (error) return error;
            error = input_ff_upload_effect(dev, &effect, f);
            // The id at offset 2 is written back before the upload result is returned, so a new
            // effect's number reaches the caller.
            if (copy_to_user(user_ptr_cast<char>(p) + 2, &effect.id, 2)) return -EFAULT;
            return error;
        }
        if (nr >= 0xc0 && nr < 0xc0 + ABS_CNT) {
            unsigned t = nr - 0xc0;
            if (!dev->absinfo) return -EINVAL;
            if (t == ABS_MT_SLOT) return -EINVAL;
            input_absinfo abs;
            unsigned n = size < sizeof(abs) ? size : (unsigned)sizeof(abs);
            if (copy_from_user(&abs, p, n)) return -EFAULT;
            if (size < sizeof(abs)) abs.resolution = 0;
            spinlock_irq_guard g(&dev->event_lock);
            dev->absinfo[t] = abs;
            return 0;
        }
    }
    return -EINVAL;
}

// Runs each command under the node's mutex, after checking that the device exists and the reader
// is not revoked. Grab, ungrab and revoke rely on this to exclude one another.
long evdev_ioctl(file* f, unsigned cmd, user_ptr<void> arg) {
    evdev_reader* client = (evdev_reader*)f->private_data;
    evdev_node* evdev = client->evdev;
    long retval = mutex_lock_interruptible(&evdev->mutex);
    if (retval) return retval;
    if (!evdev->exist || client->revoked) retval = -ENODEV;
    else retval = evdev_do_ioctl(f, cmd, arg, client, evdev);
    mutex_unlock(&evdev->mutex);
    return retval;
}

const file_ops evdev_fops = {
    .read = evdev_read,
    .write = evdev_write,
    .poll = evdev_poll,
    .ioctl = evdev_ioctl,
    .open = evdev_open,
    .release = evdev_release,
    .fasync = evdev_fasync,
};

// Runs when the last reference to the node is dropped, which may be long after unplugging if a
// file stayed open. It also gives back the input device reference taken in evdev_connect.
void evdev_free(device* dev) {
    evdev_node* evdev = container_of(dev, evdev_node, dev);
    input_put_device(evdev->handle.dev);
    kfree(evdev);
}

static void evdev_cleanup_node(void* p);
void evdev_cleanup(evdev_node* evdev) {
    input_binding* handle = &evdev->handle;
    mutex_lock(&evdev->mutex);
    // Cleared first, under the mutex, so that no open, write or ioctl can start on the device
    // while the steps below take it down.
    evdev->exist = false;
    mutex_unlock(&evdev->mutex);
    evdev_hangup(evdev);
    // Files may still be open. Their later evdev_close_device calls do nothing because exist is
    // false, so the input device is closed here on their behalf.
    if (evdev->open) {
        input_device_flush(handle->dev, nullptr);
        input_close_device(handle);
    }
}
// Adapts evdev_cleanup to the untyped callback that input_node_add and input_node_remove take.
static void evdev_cleanup_node(void* p) { evdev_cleanup((evdev_node*)p); }

// Creates the node for a newly found input device. Each step that fails gives back what was taken
// before it.
int evdev_connect(input_listener* handler, input_dev* dev, const input_dev_match_id*) {
    int minor = input_minor_get(EVDEV_MINOR_BASE, EVDEV_MINORS, true);
    if (minor < 0) {
        pr_err("evdev: failed to reserve new minor: %d\n", minor);
        return minor;
    }
    auto* evdev = (evdev_node*)kzalloc(sizeof(evdev_node), GFP_KERNEL);
    if (!evdev) {
        input_minor_put((unsigned)minor);
        return -ENOMEM;
    }
    INIT_LIST_HEAD(&evdev->client_list);
    spin_lock_init(&evdev->client_lock);
    mutex_init(&evdev->mutex);
    evdev->exist = true;
    int dev_no = minor;
    // Minor 67 becomes event3, while a minor past the range, such as 300, becomes event300. The
    // two sets of names cannot clash, as the first ends at event31.
    if (dev_no < EVDEV_MINOR_BASE + EVDEV_MINORS) dev_no -= EVDEV_MINOR_BASE;
    dev_set_name(&evdev->dev, "event%d", dev_no);
    get_device(&dev->dev);
    evdev->handle.dev = dev;
    // Needs the name set just above, because the handle takes it from the device.
    evdev->handle.name = dev_name(&evdev->dev);
    evdev->handle.handler = handler;
    // Lets evdev_events and evdev_disconnect get from the handle back to the node.
    evdev->handle.priv = evdev;
    evdev->dev.devt = ((u32)INPUT_MAJOR << 20) | (u32)minor;
    evdev->dev.dev_class = &input_class;
    evdev->dev.parent = &dev->dev;
    evdev->dev.release = evdev_free;
    device_initialize(&evdev->dev);
    int error = input_node_add(&evdev->dev, &evdev->char_dev, &evdev_fops, &evdev->handle, evdev_cleanup_node, evdev);
    if (error) {
        // After device_initialize the node is reference counted, so it is released through
        // evdev_free, which also drops the input device reference, and not with a plain kfree.
        put_device(&evdev->dev);
        input_minor_put((unsigned)minor);
    }
    return error;
}

void evdev_disconnect(input_binding* handle) {
    evdev_node* evdev = (evdev_node*)handle->priv;
    input_node_remove(&evdev->dev, &evdev->char_dev, handle, evdev_cleanup_node, evdev);
}

const input_dev_match_id evdev_ids[] = {
    {.flags = INPUT_DEVICE_ID_MATCH_EVBIT},  // every device
    {},
};

// Ties the driver to the input core: connect and disconnect follow devices coming and going, and
// events receives their batches of values.
input_listener evdev_handler = {
    .events = evdev_events,
    .connect = evdev_connect,
    .disconnect = evdev_disconnect,
    .legacy_minors = true,
    .minor = EVDEV_MINOR_BASE,
    .name = "evdev",
    .id_table = evdev_ids,
};

int evdev_init() { return input_register_handler(&evdev_handler); }
}  // namespace

device_initcall(evdev_init);
