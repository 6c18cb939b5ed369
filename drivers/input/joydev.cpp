// The joystick device: joysticks and game pads as "js%d", read as 8-byte
// joystick events after a snapshot of the current state, with per-axis
// correction, remappable axis and button numbers and the 12-byte
// whole-state read.
#include <orvex/cdev.h>
#include <orvex/errno.h>
#include <orvex/fasync.h>
#include <orvex/fs.h>
#include <orvex/init.h>
#include <orvex/jiffies.h>
#include <orvex/poll.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

#include "input-core.h"

// Turns an input device's key and absolute-axis events into numbered, corrected joystick events
// for several readers at once. joydev_connect builds a joydev_node with the number maps and
// corrections; joydev_event translates an event through them and queues it in the ring of each
// joydev_reader on the node's list. A read first hands out a made-up snapshot, counted by the
// reader's startup, and then the ring; a ring that fills sends its reader back to the snapshot.
// The node's mutex guards opening, closing, ioctls and the exist flag, client_lock guards changes
// to the reader list, and buffer_lock guards one ring.
#define JOYDEV_MINOR_BASE 0
#define JOYDEV_MINORS 16
#define JOYDEV_BUFFER_SIZE 64
#define INPUT_MAJOR 13
#define ABS_MAX_AXES 64
#define KEY_MAP_SIZE (KEY_MAX - BTN_MISC + 1)

// Null unless a test sets it. joydev_legacy_read calls it between the buttons and the axes, with
// the event lock held and interrupts off, so it must not sleep.
void (*joydev_legacy_copy_hook)(input_dev* dev);

namespace {

// A device without axis records reads as 0 instead of being followed through a null pointer.
int input_abs_get_val(input_dev* dev, unsigned axis) { return dev->absinfo ? dev->absinfo[axis].value : 0; }

// Copied to user space as it stands, so the layout is fixed; the size check below would catch
// padding or a widened field.
struct js_event {
    u32 time;
    s16 value;
    u8 type;
    u8 number;
};
static_assert(sizeof(js_event) == 8);
#define JS_EVENT_BUTTON 0x01
#define JS_EVENT_AXIS 0x02
#define JS_EVENT_INIT 0x80

// One axis's correction, exchanged with user space byte for byte. coef[0] and coef[1] are the
// edges of the dead zone, coef[2] and coef[3] the slopes below and above it, scaled by 16384.
struct js_corr {
    s32 coef[8];
    s16 prec;
    u16 type;
};
static_assert(sizeof(js_corr) == 36);
#define JS_CORR_NONE 0
#define JS_CORR_BROKEN 1

struct JS_DATA_TYPE {
    s32 buttons, x, y;
};
// The settings behind ioctl commands 1 to 8, copied as single 4-byte fields, as one JS_DATA_TYPE
// or as the whole 40 bytes. They start zeroed, so joydev_legacy_read shifts by nothing until a
// caller sets JS_CORR.
struct JS_DATA_SAVE_TYPE {
    s32 JS_TIMEOUT, BUSY;
    s32 JS_EXPIRETIME, JS_TIMELIMIT;
    JS_DATA_TYPE JS_SAVE;
    JS_DATA_TYPE JS_CORR;
};
static_assert(sizeof(JS_DATA_SAVE_TYPE) == 40);

struct joydev_node {
    // Number of open files, changed under the mutex and only while exist is true. The first open
    // starts the input device and the last close stops it.
    int open;
    input_binding handle;
    waitqueue_head wait;
    list_head client_list;
    spinlock_t client_lock;
    mutex mutex;
    device dev;
    cdev char_dev;
    bool exist;
    // Indexed by axis number, not by axis code, as is abs below.
    js_corr corr[ABS_MAX_AXES];
    JS_DATA_SAVE_TYPE glue;
    int nabs, nkey;
    // keymap turns a key code less BTN_MISC into a button number, and keypam turns the number back
    // into the full code. absmap and abspam do the same for axes, without an offset.
    u16 keymap[KEY_MAP_SIZE];
    u16 keypam[KEY_MAP_SIZE];
    u8 absmap[ABS_CNT];
    u8 abspam[ABS_CNT];
    // Last corrected value of each axis number; serves the snapshot, the whole-state read and the
    // test for unchanged values.
    s16 abs[ABS_CNT];
};

struct joydev_reader {
    js_event buffer[JOYDEV_BUFFER_SIZE];
    // head is the next slot to write and tail the next to read; equal means empty, so the 64 slots
    // hold at most 63 waiting events.
    int head, tail;
    // How many snapshot entries this reader has had. Below nabs + nkey the snapshot is still
    // running; at that sum the ring is live.
    int startup;
    spinlock_t buffer_lock;
    fasync_entry* fasync;
    joydev_node* joydev;
    list_head node;
};

// Maps a raw axis value to -32767..32767. With edges 112 and 142 and slopes of 5534751, a raw 130
// lies in the dead zone and gives 0, while 200 gives (5534751 * 58) >> 14 = 19593. A correction
// type it does not know gives 0, which matters because user space can set the type.
int joydev_correct(int value, const js_corr* corr) {
    switch (corr->type) {
    case JS_CORR_NONE: break;
    case JS_CORR_BROKEN:
        value = value > corr->coef[0] ? (value < corr->coef[1] ? 0
                                                               : ((corr->coef[3] * (value - corr->coef[1])) >> 14))
                                      : ((corr->coef[2] * (value - corr->coef[0])) >> 14);
        break;
    default: return 0;
    }
    // The slopes can overshoot slightly: for a range of 0 to 255 with no flat zone, 255 computes
    // to 33026 and 0 to -32768, and both are cut to the limits here.
    return value < -32767 ? -32767 : value > 32767 ? 32767 : value;
}

// Queues one event for one reader and signals its asynchronous listeners.
void joydev_pass_event(joydev_reader* client, const js_event* event) {
    joydev_node* joydev = client->joydev;
    {
        spinlock_guard g(&client->buffer_lock);
        client->buffer[client->head] = *event;
        // During the snapshot head stays put, so the event just stored is overwritten by the next
        // one. Nothing is lost by that, because the snapshot entries still to come are read from
        // the current state.
        if (client->startup == joydev->nabs + joydev->nkey) {
            client->head = (client->head + 1) & (JOYDEV_BUFFER_SIZE - 1);
            // The ring has just become full, which looks the same as empty. Restarting the
            // snapshot drops the 63 or so stale events and gives the reader the present state
            // instead.
            if (client->tail == client->head) client->startup = 0;
        }
    }
    kill_fasync(&client->fasync, SIGPOLL, POLL_IN);
}

// Translates one input event and passes it to the readers. Types other than keys and axes are
// ignored.
void joydev_event(input_binding* handle, unsigned type, unsigned code, int value) {
    auto* joydev = (joydev_node*)handle->priv;
    js_event event;
    switch (type) {
    case EV_KEY:
        // Codes below BTN_MISC have no slot in keymap, and value 2 is autorepeat, which is no
        // change of a button.
        if (code < BTN_MISC || value == 2) return;
        event.type = JS_EVENT_BUTTON;
        event.number = (u8)joydev->keymap[code - BTN_MISC];
        event.value = (s16)value;
        break;
    case EV_ABS:
        event.type = JS_EVENT_AXIS;
        event.number = joydev->absmap[code];
        event.value = (s16)joydev_correct(value, &joydev->corr[event.number]);
        // Raw movement that corrects to the same value, such as jitter inside the dead zone, wakes
        // nobody.
        if (event.value == joydev->abs[event.number]) return;
        joydev->abs[event.number] = event.value;
        break;
    default: return;
    }
    event.time = (u32)jiffies;
    // The walk takes no client_lock; joydev_release and a failed joydev_open wait for it with
    // synchronize_rcu before they free a reader.
    rcu_read_lock();
    joydev_reader* client;
    list_for_each_entry(client, &joydev->client_list, node) joydev_pass_event(client, &event);
    rcu_read_unlock();
    wake_up_interruptible(&joydev->wait);
}

// Recomputes the stored axes from the device's raw values. Needed on the first open, since no
// events reached joydev_event while the device was closed.
void joydev_refresh_state(joydev_node* joydev) {
    input_dev* dev = joydev->handle.dev;
    for (int i = 0; i < joydev->nabs; i++) {
        int val = input_abs_get_val(dev, joydev->abspam[i]);
        joydev->abs[i] = (s16)joydev_correct(val, &joydev->corr[i]);
    }
}

// Counts one more open file, or fails with -ENODEV once the device is gone. If the input device
// refuses to open, the count is taken back so that the next open tries again.
int joydev_open_device(joydev_node* joydev) {
    int retval = mutex_lock_interruptible(&joydev->mutex);
    if (retval) return retval;
    if (!joydev->exist) {
        retval = -ENODEV;
    } else if (!joydev->open++) {
        retval = input_open_device(&joydev->handle);
        if (retval) joydev->open--;
        else joydev_refresh_state(joydev);
    }
    mutex_unlock(&joydev->mutex);
    return retval;
}

// After joydev_cleanup has cleared exist the count is left alone, because the cleanup closes the
// input device itself; closing here too would do it twice.
void joydev_close_device(joydev_node* joydev) {
    mutex_lock(&joydev->mutex);
    if (joydev->exist && !--joydev->open) input_close_device(&joydev->handle);
    mutex_unlock(&joydev->mutex);
}

// The reader joins the list before the device is opened, so a failed open has to take it off again
// and wait out any walk that may have seen it.
int joydev_open(inode* i, file* f) {
    joydev_node* joydev = container_of((cdev*)i->i_special, joydev_node, char_dev);
    auto* client = (joydev_reader*)kzalloc(sizeof(joydev_reader), GFP_KERNEL);
    if (!client) return -ENOMEM;
    spin_lock_init(&client->buffer_lock);
    client->joydev = joydev;
    {
        spinlock_guard g(&joydev->client_lock);
        list_add_tail(&client->node, &joydev->client_list);
    }
    int error = joydev_open_device(joydev);
    if (error) {
        {
            spinlock_guard g(&joydev->client_lock);
            list_del(&client->node);
        }
        // A joydev_event on another processor may still hold a pointer to this reader; it may be
        // freed only after such walks have ended.
        synchronize_rcu();
        kfree(client);
        return error;
    }
    f->private_data = client;
    stream_open(i, f);
    return 0;
}

// Unlinks, waits and frees the reader, then gives up its share of the device. The node pointer is
// fetched first because it lives in the freed record.
int joydev_release(inode*, file* f) {
    auto* client = (joydev_reader*)f->private_data;
    joydev_node* joydev = client->joydev;
    {
        spinlock_guard g(&joydev->client_lock);
        list_del(&client->node);
    }
    synchronize_rcu();
    kfree(client);
    joydev_close_device(joydev);
    return 0;
}

bool joydev_data_pending(joydev_reader* client) {
    joydev_node* joydev = client->joydev;
    return client->startup < joydev->nabs + joydev->nkey || client->head != client->tail;
}

// Takes the next event, from the snapshot while it lasts and from the ring after that; false means
// there is none. With 2 buttons and 2 axes, startup 0 and 1 give buttons 0 and 1, 2 and 3 give
// axes 0 and 1, and 4 switches to the ring.
bool joydev_next_event(joydev_reader* client, js_event* event) {
    joydev_node* joydev = client->joydev;
    spinlock_irq_guard g(&client->buffer_lock);
    if (client->startup < joydev->nabs + joydev->nkey) {
        event->time = (u32)jiffies;
        if (client->startup < joydev->nkey) {
            // The init flag lets a reader tell a snapshot entry from a real press or movement.
            event->type = JS_EVENT_BUTTON | JS_EVENT_INIT;
            event->number = (u8)client->startup;
            event->value = (s16)input_test_bit(joydev->keypam[event->number], joydev->handle.dev->key);
        } else {
            event->type = JS_EVENT_AXIS | JS_EVENT_INIT;
            event->number = (u8)(client->startup - joydev->nkey);
            event->value = joydev->abs[event->number];
        }
        client->startup++;
        return true;
    }
    if (client->head != client->tail) {
        *event = client->buffer[client->tail++];
        client->tail &= JOYDEV_BUFFER_SIZE - 1;
        return true;
    }
    return false;
}

// Takes buttons and the first two axes in one go. The event lock is taken before buffer_lock.
long joydev_legacy_read(joydev_reader* client, user_ptr<char> buf) {
    joydev_node* joydev = client->joydev;
    input_dev* input = joydev->handle.dev;
    JS_DATA_TYPE data;
    {
        // Under the device's event lock no event lands half-way: the
        // buttons and axes are of one moment.
        spinlock_irq_guard ev(&input->event_lock);
        data.buttons = 0;
        // The mask has 32 bits, so buttons numbered 32 and up do not appear in it.
        for (int i = 0; i < joydev->nkey && i < 32; i++)
            if (input_test_bit(joydev->keypam[i], input->key)) data.buttons |= 1 << i;
        if (joydev_legacy_copy_hook) joydev_legacy_copy_hook(input);
        // Scales -32767..32767 down to 1..255: -32767 gives -127 + 128 = 1, 0 gives 128, and 32767
        // gives 127 + 128 = 255.
        data.x = (joydev->abs[0] / 256 + 128) >> joydev->glue.JS_CORR.x;
        data.y = (joydev->abs[1] / 256 + 128) >> joydev->glue.JS_CORR.y;
        spinlock_guard g(&client->buffer_lock);
        // The caller now has the current state, so queued events are dropped; a later event read
        // begins with a fresh snapshot.
        client->startup = 0;
        client->tail = client->head;
    }
    // Copied after the locks are released, since touching user memory may fault and sleep.
    return copy_to_user(buf, &data, sizeof data) ? -EFAULT : (long)sizeof data;
}

// Hands out as many whole events as fit, sleeping only when there is none at the start. A 20-byte
// buffer receives up to two events, 16 bytes.
long joydev_read(file* f, user_ptr<char> buf, size_t count, s64*) {
    auto* client = (joydev_reader*)f->private_data;
    joydev_node* joydev = client->joydev;
    if (!joydev->exist) return -ENODEV;
    if (count < sizeof(js_event)) return -EINVAL;
    // Exactly 12 bytes selects the whole-state read, even though one event would fit; other sizes
    // from 8 up read events.
    if (count == sizeof(JS_DATA_TYPE)) return joydev_legacy_read(client, buf);
    if (!joydev_data_pending(client) && (f->open_flags & O_NONBLOCK)) return -EAGAIN;
    int retval = wait_event_interruptible(joydev->wait, !joydev->exist || joydev_data_pending(client));
    if (retval) return retval;
    // The wait also ends when the device goes away, so exist is tested again.
    if (!joydev->exist) return -ENODEV;
    size_t done = 0;
    js_event event;
    while (done + sizeof event <= count && joydev_next_event(client, &event)) {
        if (copy_to_user(buf + done, &event, sizeof event)) return -EFAULT;
        done += sizeof event;
    }
    return (long)done;
}

// Events still pending are reported along with the hang-up.
u32 joydev_poll(file* f, poll_table* wait) {
    auto* client = (joydev_reader*)f->private_data;
    joydev_node* joydev = client->joydev;
    poll_wait(f, &joydev->wait, wait);
    return (joydev_data_pending(client) ? POLLIN | POLLRDNORM : 0) | (joydev->exist ? 0 : POLLHUP | POLLERR);
}

int joydev_fasync(int fd, file* f, int on) {
    auto* client = (joydev_reader*)f->private_data;
    return fasync_helper(fd, f, on, &client->fasync);
}

// Installs a new axis order given as axis codes. It works on a copy, so a bad address or code
// leaves the old table whole.
int joydev_handle_JSIOCSAXMAP(joydev_node* joydev, user_ptr<void> argp, size_t len) {
    len = len < sizeof joydev->abspam ? len : sizeof joydev->abspam;
    u8 abspam[ABS_CNT];
    if (copy_from_user(abspam, argp, len)) return -EFAULT;
    for (int i = 0; i < joydev->nabs && (size_t)i < len; i++)
        if (abspam[i] > ABS_MAX) return -EINVAL;
    // A table shorter than nabs replaces only its first entries; the others keep their codes. The
    // reverse map is then rebuilt for the nabs axes in use.
    memcpy(joydev->abspam, abspam, len);
    for (int i = 0; i < joydev->nabs; i++) joydev->absmap[joydev->abspam[i]] = (u8)i;
    return 0;
}

// The button counterpart of joydev_handle_JSIOCSAXMAP, with 16-bit codes, so an odd length is
// refused. len is in bytes, hence the division by 2 when entries are checked.
int joydev_handle_JSIOCSBTNMAP(joydev_node* joydev, user_ptr<void> argp, size_t len) {
    if (len % sizeof(u16)) return -EINVAL;
    len = len < sizeof joydev->keypam ? len : sizeof joydev->keypam;
    auto* keypam = (u16*)kmalloc(len ? len : 1, GFP_KERNEL);
    if (!keypam) return -ENOMEM;
    int retval = 0;
    if (copy_from_user(keypam, argp, len)) {
        retval = -EFAULT;
        goto out;
    }
    for (int i = 0; i < joydev->nkey && (size_t)i < len / 2; i++)
        if (keypam[i] > KEY_MAX || keypam[i] < BTN_MISC) {
            retval = -EINVAL;
            goto out;
        }
    memcpy(joydev->keypam, keypam, len);
    for (int i = 0; i < joydev->nkey; i++) joydev->keymap[joydev->keypam[i] - BTN_MISC] = (u16)i;
out:
    kfree(keypam);
    return retval;
}

// Runs with the node's mutex held and the device present, as joydev_ioctl ensures. Commands of one
// fixed size are matched whole first; those whose number carries a buffer length come after.
long joydev_ioctl_common(joydev_node* joydev, unsigned cmd, user_ptr<void> argp) {
    input_dev* dev = joydev->handle.dev;
    switch (cmd) {
    case 1: return copy_from_user(&joydev->glue.JS_CORR, argp, sizeof(JS_DATA_TYPE)) ? -EFAULT : 0;
    case 2: return copy_to_user(argp, &joydev->glue.JS_CORR, sizeof(JS_DATA_TYPE)) ? -EFAULT : 0;
    case 3: return copy_from_user(&joydev->glue.JS_TIMEOUT, argp, 4) ? -EFAULT : 0;
    case 4: return copy_to_user(argp, &joydev->glue.JS_TIMEOUT, 4) ? -EFAULT : 0;
    case 5: return copy_from_user(&joydev->glue.JS_TIMELIMIT, argp, 4) ? -EFAULT : 0;
    case 6: return copy_to_user(argp, &joydev->glue.JS_TIMELIMIT, 4) ? -EFAULT : 0;
    case 7: return copy_to_user(argp, &joydev->glue, sizeof joydev->glue) ? -EFAULT : 0;
    case 8: return copy_from_user(&joydev->glue, argp, sizeof joydev->glue) ? -EFAULT : 0;
    case 0x40046a01: {
        u32 version = 0x00020100;
        return copy_to_user(argp, &version, 4) ? -EFAULT : 0;
    }
    case 0x40016a11: {
        u8 n = (u8)joydev->nabs;
        return copy_to_user(argp, &n, 1) ? -EFAULT : 0;
    }
    case 0x40016a12: {
        u8 n = (u8)joydev->nkey;
        return copy_to_user(argp, &n, 1) ? -EFAULT : 0;
    }
    case 0x80246a21: {
        // Copied to the stack first, so a failed copy leaves the corrections in use untouched.
        js_corr corr[ABS_MAX_AXES];
        size_t n = sizeof(js_corr) * (size_t)joydev->nabs;
        if (copy_from_user(corr, argp, n)) return -EFAULT;
        memcpy(joydev->corr, corr, n);
        // The stored axis values were made with the old corrections; without this, snapshots and
        // the unchanged test in joydev_event would use stale numbers.
        for (int i = 0; i < joydev->nabs; i++) {
            int val = input_abs_get_val(dev, joydev->abspam[i]);
            joydev->abs[i] = (s16)joydev_correct(val, &joydev->corr[i]);
        }
        return 0;
    }
    case 0x40246a22:
        return copy_to_user(argp, joydev->corr, sizeof(js_corr) * (size_t)joydev->nabs) ? -EFAULT : 0;
    }
    // The length sits in 13 bits starting at bit 16. For 0x80406a31 it is 0x40, or 64, and with
    // those bits cleared the command matches 0x80006a31.
    unsigned len = (cmd >> 16) & 0x1fff;
    switch (cmd & ~(0x1fffu << 16)) {
    case 0x80006a31: return joydev_handle_JSIOCSAXMAP(joydev, argp, len);
    case 0x40006a32: {
        len = len < sizeof joydev->abspam ? len : (unsigned)sizeof joydev->abspam;
        return copy_to_user(argp, joydev->abspam, len) ? -EFAULT : (long)len;
    }
    case 0x80006a33: return joydev_handle_JSIOCSBTNMAP(joydev, argp, len);
    case 0x40006a34: {
        len = len < sizeof joydev->keypam ? len : (unsigned)sizeof joydev->keypam;
        return copy_to_user(argp, joydev->keypam, len) ? -EFAULT : (long)len;
    }
    case 0x40006a13: {
        const char* name = dev->name;
        if (!name) return 0;
        // The length counts the terminating zero and is cut to the caller's buffer; the number of
        // bytes copied is returned.
        size_t n = strlen(name) + 1;
        if (n > len) n = len;
        return copy_to_user(argp, name, n) ? -EFAULT : (long)n;
    }
    }
    return -EINVAL;
}

long joydev_ioctl(file* f, unsigned cmd, user_ptr<void> arg) {
    auto* client = (joydev_reader*)f->private_data;
    joydev_node* joydev = client->joydev;
    long retval = mutex_lock_interruptible(&joydev->mutex);
    if (retval) return retval;
    retval = joydev->exist ? joydev_ioctl_common(joydev, cmd, arg) : -ENODEV;
    mutex_unlock(&joydev->mutex);
    return retval;
}

const file_ops joydev_fops = {
    .read = joydev_read,
    .poll = joydev_poll,
    .ioctl = joydev_ioctl,
    .open = joydev_open,
    .release = joydev_release,
    .fasync = joydev_fasync,
};

// Release callback of the embedded device: runs when its last reference goes, and drops the input
// device reference that joydev_connect took.
void joydev_free(device* dev) {
    joydev_node* joydev = container_of(dev, joydev_node, dev);
    input_put_device(joydev->handle.dev);
    kfree(joydev);
}

static void joydev_cleanup_node(void* p);
// Cuts the node off from its device: new opens fail, sleeping readers wake and see exist false,
// and asynchronous listeners get a hang-up signal. The order matters, since a reader woken before
// exist is cleared would go back to sleep.
void joydev_cleanup(joydev_node* joydev) {
    mutex_lock(&joydev->mutex);
    joydev->exist = false;
    mutex_unlock(&joydev->mutex);
    {
        spinlock_guard g(&joydev->client_lock);
        joydev_reader* client;
        list_for_each_entry(client, &joydev->client_list, node) kill_fasync(&client->fasync, SIGPOLL, POLL_HUP);
    }
    wake_up_interruptible(&joydev->wait);
    // With exist false neither opening nor closing a file changes the count any more, so it can be
    // read without the mutex.
    if (joydev->open) input_close_device(&joydev->handle);
}
static void joydev_cleanup_node(void* p) { joydev_cleanup((joydev_node*)p); }

// True only if the bitmap holds exactly the listed bits; one extra bit is enough to fail. words
// must not exceed the size of want.
bool bits_equal(const u32* a, const unsigned* set, unsigned n, unsigned words) {
    u32 want[INPUT_WORDS(KEY_CNT)] = {};
    for (unsigned i = 0; i < n; i++) input_set_bit(set[i], want);
    for (unsigned w = 0; w < words; w++)
        if (a[w] != want[w]) return false;
    return true;
}

// Absolute mice (a touchscreen or tablet with mouse buttons) are no joysticks.
bool joydev_dev_is_absolute_mouse(input_dev* dev) {
    // The sets must match exactly, so a device with a further axis or button still passes as a
    // possible joystick, as does one on bus type 0x16.
    static const unsigned ev1[] = {EV_SYN, EV_KEY, EV_ABS}, ev2[] = {EV_SYN, EV_KEY, EV_ABS, EV_MSC},
                          ev3[] = {EV_SYN, EV_KEY, EV_REL, EV_ABS, EV_MSC};
    static const unsigned abs[] = {ABS_X, ABS_Y}, keys[] = {272, 273, 274};
    bool ev = bits_equal(dev->evbit, ev1, 3, INPUT_WORDS(EV_CNT)) || bits_equal(dev->evbit, ev2, 4, INPUT_WORDS(EV_CNT)) ||
              bits_equal(dev->evbit, ev3, 5, INPUT_WORDS(EV_CNT));
    return ev && bits_equal(dev->absbit, abs, 2, INPUT_WORDS(ABS_CNT)) &&
           bits_equal(dev->keybit, keys, 3, INPUT_WORDS(KEY_CNT)) && dev->id.bustype != 0x16;
}

// Second filter, after the id table: returns false for devices that have a matching axis or key
// but should get no joystick node.
bool joydev_match(input_listener*, input_dev* dev) {
    if (input_test_bit(EV_KEY, dev->evbit) && (input_test_bit(330, dev->keybit) || input_test_bit(320, dev->keybit)))
        return false;
    // The property bit alone does not exclude a device; its vendor and product must also be in the
    // list.
    if (input_test_bit(6, dev->propbit)) {
        static const u16 motion[][2] = {{0x054c, 0x0268}, {0x054c, 0x05c4}, {0x054c, 0x09cc}, {0x054c, 0x0ba0},
                                        {0x20d6, 0xcb17}, {0x057e, 0x2009}, {0x057e, 0x200e}, {0x057e, 0x2006},
                                        {0x057e, 0x2007}};
        for (const auto& m : motion)
            if (dev->id.vendor == m[0] && dev->id.product == m[1]) return false;
    }
    return !joydev_dev_is_absolute_mouse(dev);
}

// Builds the node for one input device: reserves a minor, numbers the axes and buttons, works out
// default corrections and publishes the character device. The maps must be complete before
// input_node_add, after which events and opens can arrive.
int joydev_connect(input_listener* handler, input_dev* dev, const input_dev_match_id*) {
    int minor = input_minor_get(JOYDEV_MINOR_BASE, JOYDEV_MINORS, true);
    if (minor < 0) {
        pr_err("joydev: failed to reserve new minor: %d\n", minor);
        return minor;
    }
    auto* joydev = (joydev_node*)kzalloc(sizeof(joydev_node), GFP_KERNEL);
    if (!joydev) {
        input_minor_put((unsigned)minor);
        return -ENOMEM;
    }
    INIT_LIST_HEAD(&joydev->client_list);
    spin_lock_init(&joydev->client_lock);
    mutex_init(&joydev->mutex);
    init_waitqueue_head(&joydev->wait);
    joydev->exist = true;
    int dev_no = minor;
    if (dev_no < JOYDEV_MINOR_BASE + JOYDEV_MINORS) dev_no -= JOYDEV_MINOR_BASE;
    dev_set_name(&joydev->dev, "js%d", dev_no);
    // Balanced by input_put_device in joydev_free, so the input device outlives the node.
    get_device(&dev->dev);
    joydev->handle.dev = dev;
    joydev->handle.name = dev_name(&joydev->dev);
    joydev->handle.handler = handler;
    joydev->handle.priv = joydev;
    // Axes are numbered in order of their codes, without gaps: a device with only codes 0, 1 and 5
    // gets axes 0, 1 and 2.
    for (unsigned i = 0; i < ABS_CNT; i++)
        if (input_test_bit(i, dev->absbit)) {
            joydev->absmap[i] = (u8)joydev->nabs;
            joydev->abspam[joydev->nabs] = (u8)i;
            joydev->nabs++;
        }
    // Codes from BTN_JOYSTICK up are numbered first, so they get the lowest button numbers; the
    // codes between BTN_MISC and BTN_JOYSTICK follow in the second loop.
    for (unsigned i = BTN_JOYSTICK - BTN_MISC; i < KEY_MAX - BTN_MISC + 1; i++)
        if (input_test_bit(i + BTN_MISC, dev->keybit)) {
            joydev->keymap[i] = (u16)joydev->nkey;
            joydev->keypam[joydev->nkey] = (u16)(i + BTN_MISC);
            joydev->nkey++;
        }
    for (unsigned i = 0; i < BTN_JOYSTICK - BTN_MISC; i++)
        if (input_test_bit(i + BTN_MISC, dev->keybit)) {
            joydev->keymap[i] = (u16)joydev->nkey;
            joydev->keypam[joydev->nkey] = (u16)(i + BTN_MISC);
            joydev->nkey++;
        }
    for (int i = 0; i < joydev->nabs; i++) {
        unsigned j = joydev->abspam[i];
        js_corr* c = &joydev->corr[i];
        input_absinfo* a = dev->absinfo ? &dev->absinfo[j] : nullptr;
        // An axis without a range cannot be scaled and is passed on raw, apart from the clamp.
        if (!a || a->maximum == a->minimum) {
            c->type = JS_CORR_NONE;
            continue;
        }
        c->type = JS_CORR_BROKEN;
        c->prec = (s16)a->fuzz;
        // For 0 to 255 with a flat of 15, the centre is 127 and the dead zone runs from 112 to
        // 142. The half range is 127 - 30 = 97 and the slope (1 << 29) / 97 = 5534751, so full
        // deflection is reached at 239, before the end of the range.
        int t = (a->maximum + a->minimum) / 2;
        c->coef[0] = t - a->flat;
        c->coef[1] = t + a->flat;
        t = (a->maximum - a->minimum) / 2 - 2 * a->flat;
        // A zero half range would divide by zero; the slopes then stay 0 and the axis reads 0.
        if (t) {
            c->coef[2] = (1 << 29) / t;
            c->coef[3] = (1 << 29) / t;
        }
    }
    joydev->dev.devt = ((u32)INPUT_MAJOR << 20) | (u32)minor;
    joydev->dev.dev_class = &input_class;
    joydev->dev.parent = &dev->dev;
    joydev->dev.release = joydev_free;
    device_initialize(&joydev->dev);
    int error =
        input_node_add(&joydev->dev, &joydev->char_dev, &joydev_fops, &joydev->handle, joydev_cleanup_node, joydev);
    if (error) {
        // From device_initialize on, the node is freed through its reference count: this ends in
        // joydev_free, so joydev must not be touched afterwards.
        put_device(&joydev->dev);
        input_minor_put((unsigned)minor);
    }
    return error;
}

void joydev_disconnect(input_binding* handle) {
    auto* joydev = (joydev_node*)handle->priv;
    input_node_remove(&joydev->dev, &joydev->char_dev, handle, joydev_cleanup_node, joydev);
}

// Seven entries are filled in; the eighth stays zeroed and ends the table.
input_dev_match_id joydev_ids[8];

// One entry per axis or key, so a device needs only one of them to be considered. Must run before
// the handler is registered, as joydev_init does.
void joydev_fill_ids() {
    const unsigned abs_axes[] = {ABS_X, ABS_Z, 8, 6};
    const unsigned keys[] = {288, 304, 704};
    unsigned n = 0;
    for (unsigned a : abs_axes) {
        joydev_ids[n].flags = INPUT_DEVICE_ID_MATCH_EVBIT | INPUT_DEVICE_ID_MATCH_ABSBIT;
        input_set_bit(EV_ABS, joydev_ids[n].evbit);
        input_set_bit(a, joydev_ids[n].absbit);
        n++;
    }
    for (unsigned k : keys) {
        joydev_ids[n].flags = INPUT_DEVICE_ID_MATCH_EVBIT | INPUT_DEVICE_ID_MATCH_KEYBIT;
        input_set_bit(EV_KEY, joydev_ids[n].evbit);
        input_set_bit(k, joydev_ids[n].keybit);
        n++;
    }
}

input_listener joydev_handler = {
    .event = joydev_event,
    .match = joydev_match,
    .connect = joydev_connect,
    .disconnect = joydev_disconnect,
    .legacy_minors = true,
    .minor = JOYDEV_MINOR_BASE,
    .name = "joydev",
    .id_table = joydev_ids,
};

int joydev_init() {
    joydev_fill_ids();
    return input_register_handler(&joydev_handler);
}

}  // namespace

device_initcall(joydev_init);
