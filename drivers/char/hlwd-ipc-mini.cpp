// The request device "hlwd-ipc-mini": one user program at a time writes
// raw requests for the co-processor firmware and reads back their 32-byte
// replies.  Each request gets a tag of its own, and a read returns only a
// reply to one of this device's outstanding requests.
#include <asm/mini_ipc.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/init.h>
#include <orvex/miscdevice.h>
#include <orvex/mutex.h>
#include <orvex/printk.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

namespace {

constexpr unsigned kMaxOutstanding = 64;

unsigned long ipc_open_bit;

// The rings must not be entered by two callers at once (a descriptor
// shared after fork): one lock around every send and receive.
DEFINE_MUTEX(ipc_lock);
u32 outstanding[kMaxOutstanding];
unsigned outstanding_count;

bool take_outstanding(u32 tag) {
    for (unsigned k = 0; k < outstanding_count; k++) {
        if (outstanding[k] != tag) continue;
        memmove(&outstanding[k], &outstanding[k + 1], (outstanding_count - k - 1) * sizeof(u32));
        outstanding_count--;
        return true;
    }
    return false;
}

int ipc_open(inode* i, file* f) {
    if (__atomic_fetch_or(&ipc_open_bit, 1ul, __ATOMIC_ACQUIRE) & 1) return -EBUSY;
    return nonseekable_open(i, f);
}

int ipc_release(inode*, file*) {
    {
        mutex_guard g(&ipc_lock);
        outstanding_count = 0;  // replies still due belong to nobody now
    }
    __atomic_fetch_and(&ipc_open_bit, ~1ul, __ATOMIC_RELEASE);
    return 0;
}

long ipc_write(file*, user_ptr<const char> buf, size_t len, s64* ppos) {
    u32 req[8];
    if (len < 8 || len > 32 || *ppos) return -EINVAL;
    if (copy_from_user(req, buf, len)) return -EFAULT;
    u32 n = req[1];
    if (n > MINI_IPC_MAX_ARGS || len != (n + 2) * 4) return -EINVAL;
    mutex_guard g(&ipc_lock);
    if (outstanding_count == kMaxOutstanding) return -EBUSY;
    u32 tag = mini_ipc_tag_take();
    int err = mini_ipc_send(req[0], tag, (int)n, &req[2]);
    if (err) return err;
    outstanding[outstanding_count++] = tag;
    return (long)len;
}

long ipc_read(file*, user_ptr<char> buf, size_t len, s64* ppos) {
    mini_ipc_entry reply;
    if (len != sizeof(reply) || *ppos) return -EINVAL;
    {
        mutex_guard g(&ipc_lock);
        for (;;) {
            int err = mini_ipc_recv(&reply, 3);
            if (err) {
                printk(KERN_ERR "ipc_read: ipc_receive_mini failed with: %d\n", err);
                return -EIO;
            }
            if (take_outstanding(reply.tag)) break;
            printk(KERN_WARNING "hlwd-ipc-mini: dropping a reply with tag %u, no request of ours\n", reply.tag);
        }
    }
    return copy_to_user(buf, &reply, sizeof(reply)) ? -EFAULT : (long)sizeof(reply);
}

long ipc_ioctl(file*, unsigned, user_ptr<void>) { return -ENODEV; }

const file_ops ipc_fops = {
    .read = ipc_read,
    .write = ipc_write,
    .ioctl = ipc_ioctl,
    .open = ipc_open,
    .release = ipc_release,
};

miscdevice ipc_misc = {
    .minor = MISC_DYNAMIC_MINOR,
    .name = "hlwd-ipc-mini",
    .fops = &ipc_fops,
    .mode = 0600,  // raw firmware requests: the administrator's only
};

int ipc_init() {
    printk(KERN_INFO "Hollywood IPC (MINI) char driver version 0.1\n");
    return misc_register(&ipc_misc);
}
device_initcall(ipc_init);

}  // namespace

const miscdevice* hlwd_ipc_mini_device() { return &ipc_misc; }
