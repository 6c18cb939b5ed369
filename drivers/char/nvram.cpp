// The non-volatile memory device (misc minor 144) over the machine
// description's nvram hooks; a machine without them has no device.
#include <asm/machdep.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/init.h>
#include <orvex/miscdevice.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/uaccess.h>

namespace {

// Caps the kernel buffer a single transfer allocates. A longer request is cut to this size and
// gets a short count back, so the caller has to loop.
constexpr size_t kMaxChunk = 4096;
// Bits of nvram_open_mode. kExclusive is also the value kept in a file's private_data.
constexpr unsigned kExclusive = 1, kWriter = 2;

// Guards the open count and the mode bits, which must be tested and changed as one step.
DEFINE_SPINLOCK(nvram_state_lock);
int nvram_open_count;
unsigned nvram_open_mode;

long nvram_size() { return ppc_md.nvram_size ? ppc_md.nvram_size() : -ENODEV; }

s64 nvram_llseek(file* f, s64 offset, int whence) {
    long size = nvram_size();
    if (size < 0) return size;
    switch (whence) {
    case SEEK_SET: break;
    case SEEK_CUR: offset = file_pos_sum(offset, f->pos); break;
    case SEEK_END: offset = file_pos_sum(offset, size); break;
    default: return -EINVAL;
    }
    // A position equal to the size is allowed; a read or write there moves 0 bytes.
    if (offset < 0 || offset > size) return -EINVAL;
    return f->pos = offset;
}

// Up to a page from the position, never past the end, through the block
// hooks when the machine has them, else byte by byte.
// The bytes a transfer at the position may move: at most a page, never
// past the end (0 at or past it); negative without nvram.
long nvram_span(s64 pos, size_t count) {
    long size = nvram_size();
    if (size < 0) return size;
    if (pos >= size) return 0;
    if (count > kMaxChunk) count = kMaxChunk;
    // Compared as signed 64-bit values. With a size of 8192, a position of 8000 and a count of
    // 4096, 192 bytes are left, so the span is 192.
    return (s64)count > size - pos ? (long)(size - pos) : (long)count;
}

long nvram_read(file*, user_ptr<char> buf, size_t want, s64* ppos) {
    long span = nvram_span(*ppos, want);
    if (span <= 0) return span;
    size_t count = (size_t)span;
    char* tmp = (char*)kmalloc(count, GFP_KERNEL);
    if (!tmp) return -ENOMEM;
    // The block hook is handed ppos and may move it, so the old position is kept for a copy to the
    // user that fails.
    s64 start = *ppos;
    long ret;
    if (ppc_md.nvram_read) {
        ret = ppc_md.nvram_read(tmp, count, ppos);
    } else {
        // Without a block hook each byte is fetched by its own offset. A machine with neither read
        // hook reads as all 0xff.
        for (size_t k = 0; k < count; k++)
            tmp[k] = ppc_md.nvram_read_val ? (char)ppc_md.nvram_read_val((int)(*ppos + k)) : (char)0xff;
        *ppos += count;
        ret = (long)count;
    }
    // Only the bytes the hook reported are copied out. Its zero or negative result passes through
    // unchanged.
    if (ret > 0 && copy_to_user(buf, tmp, (size_t)ret)) {
        *ppos = start;
        ret = -EFAULT;
    }
    kfree(tmp);
    return ret;
}

long nvram_write(file*, user_ptr<const char> buf, size_t want, s64* ppos) {
    long span = nvram_span(*ppos, want);
    if (span <= 0) return span;
    size_t count = (size_t)span;
    char* tmp = (char*)kmalloc(count, GFP_KERNEL);
    if (!tmp) return -ENOMEM;
    long ret;
    // The whole chunk is fetched before a hook runs, so a faulting user buffer leaves both the
    // nvram and the position as they were.
    if (copy_from_user(tmp, buf, count)) {
        ret = -EFAULT;
    } else if (ppc_md.nvram_write) {
        ret = ppc_md.nvram_write(tmp, count, ppos);
    } else {
        if (ppc_md.nvram_write_val)
            for (size_t k = 0; k < count; k++) ppc_md.nvram_write_val((int)(*ppos + k), (unsigned char)tmp[k]);
        *ppos += count;
        ret = (long)count;
    }
    kfree(tmp);
    return ret;
}

long nvram_ioctl(file*, unsigned cmd, user_ptr<void>) {
    switch (cmd) {
    case 0xC0047040:
        printk(KERN_WARNING "nvram: Using obsolete PMAC_NVRAM_GET_OFFSET ioctl\n");
        return -EINVAL;
    case 0xC0047042: return -EINVAL;
    case 0x20007043:
        // A machine without a sync hook still gets 0.
        if (ppc_md.nvram_sync) ppc_md.nvram_sync();
        return 0;
    default: return -ENOTTY;
    }
}

int nvram_open(inode*, file* f) {
    spinlock_guard g(&nvram_state_lock);
    // O_EXCL needs that nobody else has the device open, and while such an open lasts every other
    // one fails. With one plain open standing, a second plain open passes and an O_EXCL open gets
    // -EBUSY.
    if ((nvram_open_count && (f->open_flags & O_EXCL)) || (nvram_open_mode & kExclusive)) return -EBUSY;
    // The open flags lose O_EXCL once open: the file remembers it.
    f->private_data = (void*)(unsigned long)((f->open_flags & O_EXCL) ? kExclusive : 0);
    if (f->open_flags & O_EXCL) nvram_open_mode |= kExclusive;
    if (f->mode & FM_WRITE) nvram_open_mode |= kWriter;
    nvram_open_count++;
    return 0;
}

int nvram_release(inode*, file* f) {
    spinlock_guard g(&nvram_state_lock);
    nvram_open_count--;
    if ((unsigned long)f->private_data & kExclusive) nvram_open_mode &= ~kExclusive;
    if (f->mode & FM_WRITE) nvram_open_mode &= ~kWriter;
    return 0;
}

const file_ops nvram_fops = {
    .seek = nvram_llseek,
    .read = nvram_read,
    .write = nvram_write,
    .ioctl = nvram_ioctl,
    .open = nvram_open,
    .release = nvram_release,
};

miscdevice nvram_misc = {.minor = NVRAM_MINOR, .name = "nvram", .fops = &nvram_fops};

}  // namespace

int nvram_module_init() {
    // The size hook is what decides that there is nvram; without it start-up ends with -ENODEV and
    // no device is registered.
    long size = nvram_size();
    if (size < 0) return (int)size;
    int ret = misc_register(&nvram_misc);
    if (ret) {
        printk(KERN_ERR "nvram: can't misc_register on minor=%d\n", NVRAM_MINOR);
        return ret;
    }
    printk(KERN_INFO "Non-volatile memory driver v1.3\n");
    return 0;
}
device_initcall(nvram_module_init);
