// Raw HID devices: "hidraw%d" gives programs whole input reports and takes
// output and feature reports, with ioctls for the report descriptor and the
// device's identity.
#include <orvex/cdev.h>
#include <orvex/errno.h>
#include <orvex/fasync.h>
#include <orvex/fs.h>
#include <orvex/hid.h>
#include <orvex/poll.h>
#include <orvex/printk.h>
#include <orvex/rwsem.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

// Gives each attached HID device a character-device node and each open file its own ring of input
// reports. hidraw_deliver copies a report into the rings and wakes sleepers, and hidraw_read takes
// it out; writes and report ioctls go directly to the transport. hidraw_minor_lock is held for
// writing by attach, detach, open and release, and for reading by write and ioctl, so the device
// cannot be detached under them. A node outlives its device while files are open, and is freed by
// detach or by the last release, whichever comes later. hidraw_setup has to run before
// hidraw_attach, which needs the major number and the class.
#define HIDRAW_MINORS 64
// Must stay a power of two, since ring positions wrap by a mask: (63 + 1) & 63 = 0. One slot stays
// empty to tell a full ring from an empty one, so a reader holds at most 63 reports.
#define HIDRAW_BUFFER_SIZE 64

// Once present is 0 the device is gone and hdev must not be followed. The node itself stays until
// open_count is 0 as well.
struct hidraw_node {
    unsigned minor;
    int present;
    int open_count;
    waitqueue_head wait;
    hid_dev* hdev;
    device* dev;
    list_head readers;
};

namespace {

// The slot owns value, a heap copy, until a read or the release frees it.
struct hidraw_report {
    u8* value;
    unsigned len;
};

// State of one open file. put equal to take means empty; hidraw_deliver moves only put and
// hidraw_read only take. Once cut_off is set, read, write, ioctl and fasync answer -ENODEV and new
// reports pass this reader by.
struct hidraw_reader {
    hidraw_report ring[HIDRAW_BUFFER_SIZE];
    unsigned put, take;
    fasync_entry* fasync;
    hidraw_node* node;
    list_head link;
    mutex read_mutex;
    u8 cut_off;
};

u32 hidraw_major;
cdev hidraw_cdev;
device_class hidraw_class = {.name = "hidraw"};
hidraw_node* hidraw_minor_table[HIDRAW_MINORS];
DECLARE_RWSEM(hidraw_minor_lock);

unsigned file_minor(file* f) { return DEVT_MINOR(f->inode->i_devnum); }

int hidraw_open(inode*, file* f) {
    unsigned minor = file_minor(f);
    // Zeroed memory gives an empty ring with null slots, which lets hidraw_release call kfree on
    // all 64 of them.
    auto* r = (hidraw_reader*)kzalloc(sizeof(hidraw_reader), GFP_KERNEL);
    if (!r) return -ENOMEM;
    down_write(&hidraw_minor_lock);
    hidraw_node* node = minor < HIDRAW_MINORS ? hidraw_minor_table[minor] : nullptr;
    int err = 0;
    // A detached node stays in the table while old files hold it, so finding one is not enough:
    // new opens are refused.
    if (!node || !node->present) {
        err = -ENODEV;
        goto out;
    }
    // Only the first open powers the device and starts the transport. If that fails, the count is
    // taken back so that the next open tries again.
    if (!node->open_count++) {
        hid_dev* d = node->hdev;
        err = d->transport->power ? d->transport->power(d, 0x20) : 0;
        if (err < 0) {
            node->open_count--;
            goto out;
        }
        err = hid_hw_open(d);
        if (err < 0) {
            if (d->transport->power) d->transport->power(d, 2);
            node->open_count--;
            goto out;
        }
    }
    r->node = node;
    mutex_init(&r->read_mutex);
    list_add_tail(&r->link, &node->readers);
    f->private_data = r;
out:
    up_write(&hidraw_minor_lock);
    if (err) kfree(r);
    return err;
}

int hidraw_release(inode*, file* f) {
    auto* r = (hidraw_reader*)f->private_data;
    down_write(&hidraw_minor_lock);
    hidraw_node* node = r->node;
    {
        irq_save_guard g;
        list_del(&r->link);
    }
    for (unsigned i = 0; i < HIDRAW_BUFFER_SIZE; i++) kfree(r->ring[i].value);
    kfree(r);
    if (!--node->open_count) {
        // After a detach the transport has already been closed there, so only the node is left to
        // free. Otherwise the last file closes the transport here.
        if (!node->present) {
            hidraw_minor_table[node->minor] = nullptr;
            kfree(node);
        } else {
            hid_hw_close(node->hdev);
            if (node->hdev->transport->power) node->hdev->transport->power(node->hdev, 2);
        }
    }
    up_write(&hidraw_minor_lock);
    return 0;
}

long hidraw_read(file* f, user_ptr<char> buffer, size_t count, s64*) {
    auto* r = (hidraw_reader*)f->private_data;
    if (r->cut_off) return -ENODEV;
    mutex_lock(&r->read_mutex);
    long ret = 0;
    for (;;) {
        while (r->put == r->take) {
            // The node is checked only when the ring is empty, so reports that were buffered
            // before a detach can still be read.
            if (!r->node->present) {
                ret = -EIO;
                goto out;
            }
            if (f->open_flags & O_NONBLOCK) {
                ret = -EAGAIN;
                goto out;
            }
            // The mutex is released for the sleep so that other reads of the same file are not
            // held up. One of them may take the report first, which is why the ring is tested
            // again in a loop.
            mutex_unlock(&r->read_mutex);
            int err = wait_event_interruptible(r->node->wait, r->put != r->take || !r->node->present);
            mutex_lock(&r->read_mutex);
            if (err) {
                ret = -ERESTARTSYS;
                goto out;
            }
        }
        hidraw_report* rep = &r->ring[r->take];
        // A read returns one report at most. With an 8-byte buffer and a 16-byte report, 8 bytes
        // are returned and the rest is lost with the slot.
        size_t n = count < rep->len ? count : rep->len;
        if (n && copy_to_user(buffer, rep->value, n)) {
            // The slot has not been advanced yet, so the report stays for the next read.
            ret = -EFAULT;
            goto out;
        }
        kfree(rep->value);
        rep->value = nullptr;
        r->take = (r->take + 1) & (HIDRAW_BUFFER_SIZE - 1);
        if (n) {
            ret = (long)n;
            goto out;
        }
    }
out:
    mutex_unlock(&r->read_mutex);
    return ret;
}

// The first byte of the buffer is the report id, so at least 2 bytes are needed. Both callers hold
// hidraw_minor_lock, which keeps the node present throughout.
long hidraw_put_report(hidraw_reader* r, user_ptr<const char> buffer, size_t count, unsigned char type) {
    hidraw_node* node = r->node;
    if (!node || !node->present) return -ENODEV;
    hid_dev* d = node->hdev;
    if (count > HID_MAX_BUFFER_SIZE) {
        pr_warn("pid %d passed too large report\n", current->pid);
        return -EINVAL;
    }
    if (count < 2) {
        pr_warn("pid %d passed too short report\n", current->pid);
        return -EINVAL;
    }
    u8* buf = (u8*)kmalloc(count, GFP_KERNEL);
    if (!buf) return -ENOMEM;
    long ret;
    if (copy_from_user(buf, buffer, count)) {
        ret = -EFAULT;
    } else if (type == HID_OUTPUT_REPORT && !(d->quirks & HID_QUIRK_NO_OUTPUT_REPORTS_ON_INTR_EP) &&
               (ret = hid_hw_output_report(d, buf, count)) != -ENOSYS) {
    } else {
        // Taken by feature and input reports, by devices with the quirk, and by output reports
        // when the transport answers -ENOSYS. Any other result of the output call is final.
        ret = hid_hw_raw_request(d, buf[0], buf, count, type, HID_REQ_SET_REPORT);
    }
    kfree(buf);
    return ret;
}

long hidraw_fetch_report(hidraw_reader* r, user_ptr<char> buffer, size_t count, unsigned char type) {
    hidraw_node* node = r->node;
    if (!node || !node->present || !node->hdev->transport->raw_request) return -ENODEV;
    if (count < 2) {
        pr_warn("pid %d passed too short report\n", current->pid);
        return -EINVAL;
    }
    u8* buf = (u8*)kmalloc(count, GFP_KERNEL);
    if (!buf) return -ENOMEM;
    long ret;
    // Only the report id is read from the caller; the rest of the buffer is room for the answer.
    if (copy_from_user(buf, buffer, 1)) {
        ret = -EFAULT;
    } else {
        ret = hid_hw_raw_request(node->hdev, buf[0], buf, count, type, HID_REQ_GET_REPORT);
        if (ret >= 0) {
            size_t n = (size_t)ret < count ? (size_t)ret : count;
            ret = copy_to_user(buffer, buf, n) ? -EFAULT : (long)n;
        }
    }
    kfree(buf);
    return ret;
}

long hidraw_write(file* f, user_ptr<const char> buffer, size_t count, s64*) {
    auto* r = (hidraw_reader*)f->private_data;
    down_read(&hidraw_minor_lock);
    long ret = r->cut_off ? -ENODEV : hidraw_put_report(r, buffer, count, HID_OUTPUT_REPORT);
    up_read(&hidraw_minor_lock);
    return ret;
}

u32 hidraw_poll(file* f, poll_table* wait) {
    auto* r = (hidraw_reader*)f->private_data;
    poll_wait(f, &r->node->wait, wait);
    // Bits 0x41 are added only while a report waits, and 0x104 is set in either case. 0x18 joins
    // them once the device is detached or the file is cut off.
    u32 mask = r->put != r->take ? 0x145u : 0x104u;
    if (!r->node->present || r->cut_off) mask |= 0x18;
    return mask;
}

int hidraw_fasync(int fd, file* f, int on) {
    auto* r = (hidraw_reader*)f->private_data;
    if (r->cut_off) return -ENODEV;
    return fasync_helper(fd, f, on, &r->fasync);
}

// Returns the bytes copied, the closing zero included: "abc" gives 4 with a large buffer. With a
// size of 2 only "ab" is copied, without a closing zero.
long copy_text(const char* text, unsigned size, user_ptr<void> arg) {
    size_t len = strlen(text) + 1;
    if (len > size) len = size;
    return copy_to_user(arg, text, len) ? -EFAULT : (long)len;
}

long hidraw_ioctl(file* f, unsigned cmd, user_ptr<void> arg) {
    auto* r = (hidraw_reader*)f->private_data;
    user_ptr<void> p = arg;
    down_read(&hidraw_minor_lock);
    long ret;
    hidraw_node* node = r->node;
    // The command carries its number in bits 0 to 7 and its buffer size in bits 16 to 28:
    // 0x40044801 has number 1 and size 4.
    unsigned nr = cmd & 0xff, size = (cmd >> 16) & 0x1fff;
    if (!node || !node->present || r->cut_off) {
        ret = -ENODEV;
    } else if (((cmd >> 8) & 0xff) != 0x48) {
        ret = -EINVAL;
    } else if (nr < 1 || nr > 13) {
        ret = -ENOTTY;
    } else {
        hid_dev* d = node->hdev;
        switch (cmd) {
        case 0x40044801: ret = copy_to_user(p, &d->descriptor_size, 4) ? -EFAULT : 0; break;
        case 0x50044802: {
            u32 len;
            if (copy_from_user(&len, p, 4)) {
                ret = -EFAULT;
                break;
            }
            if (len >= HID_MAX_DESCRIPTOR_SIZE) {
                ret = -EINVAL;
                break;
            }
            // A longer request is cut to the real length. The bytes go behind the 4-byte length
            // word, which is not written back.
            if (len > d->descriptor_size) len = d->descriptor_size;
            ret = copy_to_user(user_ptr_cast<char>(p) + 4, d->descriptor, len) ? -EFAULT : 0;
            break;
        }
        case 0x40084803: {
            struct {
                u32 bustype;
                s16 vendor, product;
            } info = {d->bus, (s16)d->vendor, (s16)d->product};
            ret = copy_to_user(p, &info, sizeof info) ? -EFAULT : 0;
            break;
        }
        case 0x8004480d: {
            int v;
            if (copy_from_user(&v, p, 4)) ret = -EFAULT;
            else if (v) ret = -EINVAL;
            else {
                r->cut_off = 1;
                ret = 0;
            }
            break;
        }
        default:
            // These commands accept different buffer sizes, so the size bits are masked out before
            // matching: 0x40404804, with size 64, becomes 0x40004804.
            switch (cmd & ~(0x1fffu << 16)) {
            case 0x40004804: ret = copy_text(d->name, size, p); break;
            case 0x40004805: ret = copy_text(d->phys, size, p); break;
            case 0x40004808: ret = copy_text(d->uniq, size, p); break;
            case 0xc0004806: ret = hidraw_put_report(r, user_ptr_cast<const char>(p), size, HID_FEATURE_REPORT); break;
            case 0xc0004807: ret = hidraw_fetch_report(r, user_ptr_cast<char>(p), size, HID_FEATURE_REPORT); break;
            case 0xc0004809: ret = hidraw_put_report(r, user_ptr_cast<const char>(p), size, HID_INPUT_REPORT); break;
            case 0xc000480a: ret = hidraw_fetch_report(r, user_ptr_cast<char>(p), size, HID_INPUT_REPORT); break;
            case 0xc000480b: ret = hidraw_put_report(r, user_ptr_cast<const char>(p), size, HID_OUTPUT_REPORT); break;
            case 0xc000480c: ret = hidraw_fetch_report(r, user_ptr_cast<char>(p), size, HID_OUTPUT_REPORT); break;
            default: ret = -EINVAL;
            }
        }
    }
    up_read(&hidraw_minor_lock);
    return ret;
}

const file_ops hidraw_fops = {
    .read = hidraw_read,
    .write = hidraw_write,
    .poll = hidraw_poll,
    .ioctl = hidraw_ioctl,
    .open = hidraw_open,
    .release = hidraw_release,
    .fasync = hidraw_fasync,
};

}  // namespace

int hidraw_minor_of(const hid_dev* d) { return d->hidraw ? (int)d->hidraw->minor : -1; }

int hidraw_attach(hid_dev* d) {
    auto* node = (hidraw_node*)kzalloc(sizeof(hidraw_node), GFP_KERNEL);
    if (!node) return -ENOMEM;
    down_write(&hidraw_minor_lock);
    unsigned minor;
    for (minor = 0; minor < HIDRAW_MINORS && hidraw_minor_table[minor]; minor++) {
    }
    if (minor == HIDRAW_MINORS) {
        up_write(&hidraw_minor_lock);
        kfree(node);
        return -EINVAL;
    }
    // The node is visible in the table before it is filled in. That works because hidraw_open
    // needs the lock held here.
    hidraw_minor_table[minor] = node;
    device* dev = device_create(&hidraw_class, &d->dev, hidraw_major | minor, nullptr, "%s%d", "hidraw", minor);
    if (IS_ERR(dev)) {
        hidraw_minor_table[minor] = nullptr;
        up_write(&hidraw_minor_lock);
        kfree(node);
        return (int)PTR_ERR(dev);
    }
    node->dev = dev;
    init_waitqueue_head(&node->wait);
    INIT_LIST_HEAD(&node->readers);
    node->hdev = d;
    node->minor = minor;
    node->present = 1;
    d->hidraw = node;
    up_write(&hidraw_minor_lock);
    return 0;
}

void hidraw_detach(hid_dev* d) {
    down_write(&hidraw_minor_lock);
    hidraw_node* node = d->hidraw;
    if (node) {
        node->present = 0;
        if (node->open_count) {
            // Closes the transport on behalf of the files still open; their release sees present
            // at 0 and does not close it again. Sleeping reads then wake and return -EIO once
            // their ring is empty.
            hid_hw_close(d);
            wake_up_interruptible(&node->wait);
        }
        device_destroy(&hidraw_class, hidraw_major | node->minor);
        if (!node->open_count) {
            hidraw_minor_table[node->minor] = nullptr;
            kfree(node);
        }
        d->hidraw = nullptr;
    }
    up_write(&hidraw_minor_lock);
}

int hidraw_deliver(hid_dev* d, const u8* data, unsigned len) {
    hidraw_node* node = d->hidraw;
    if (!node) return 0;
    int ret = 0;
    {
        irq_save_guard g;
        hidraw_reader* r;
        list_for_each_entry(r, &node->readers, link) {
            if (r->cut_off) continue;
            unsigned next = (r->put + 1) & (HIDRAW_BUFFER_SIZE - 1);
            // A full ring drops the new report for this reader only; its older reports are kept,
            // and other readers still get theirs.
            if (next == r->take) continue;
            // Each reader gets its own copy because each read frees its slot. An empty report
            // still allocates one byte.
            u8* copy = (u8*)kmemdup(data, len ? len : 1, GFP_ATOMIC);
            if (!copy) {
                ret = -ENOMEM;
                break;
            }
            r->ring[r->put].value = copy;
            r->ring[r->put].len = len;
            r->put = next;
            kill_fasync(&r->fasync, SIGPOLL, POLL_IN);
        }
    }
    wake_up_interruptible(&node->wait);
    return ret;
}

// Each failure undoes the steps before it in reverse order, so nothing stays registered after an
// error.
int hidraw_setup() {
    int ret = alloc_chrdev_region(&hidraw_major, 0, HIDRAW_MINORS, "hidraw");
    if (ret < 0) {
        pr_warn("hid: can't get major number\n");
        return ret;
    }
    ret = class_register(&hidraw_class);
    if (ret) {
        unregister_chrdev_region(hidraw_major, HIDRAW_MINORS);
        return ret;
    }
    cdev_init(&hidraw_cdev, &hidraw_fops);
    ret = cdev_add(&hidraw_cdev, hidraw_major, HIDRAW_MINORS);
    if (ret) {
        class_unregister(&hidraw_class);
        unregister_chrdev_region(hidraw_major, HIDRAW_MINORS);
    }
    return ret;
}
