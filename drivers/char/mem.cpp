// The memory devices of major 1: physical memory, null, zero, full, the
// random devices and the kernel log.  One open routine for the major picks
// the real file operations by minor number.
#include <asm/mmu.h>
#include <asm/uaccess.h>
#include <orvex/capability.h>
#include <orvex/cdev.h>
#include <orvex/device.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/gfp.h>
#include <orvex/map_desc.h>
#include <orvex/init.h>
#include <orvex/memblock.h>
#include <orvex/mm_area.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/random.h>
#include <orvex/sched.h>
#include <orvex/splice.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>
#include <orvex/uio.h>

namespace {

constexpr unsigned kMemMajor = 1;
constexpr unsigned long kOpsUnsignedOffsets = 0x20;  // positions may look negative
constexpr u32 kChunk = 4096;

u32 devnum(unsigned major, unsigned minor) { return ((u32)major << 20) | minor; }

// ---- null, zero, full ----

s64 null_lseek(file* f, s64, int) { return f->pos = 0; }
long read_null(file*, user_ptr<char>, size_t, s64*) { return 0; }
long write_null(file*, user_ptr<const char>, size_t count, s64*) { return (long)count; }
long read_iter_null(io_cb*, iov_iter*) { return 0; }
long write_iter_null(io_cb*, iov_iter* from) {
    size_t count = iov_iter_count(from);
    iov_iter_advance(from, count);
    return (long)count;
}
// Every byte offered is taken, so the pipe drains as if it were read.
int null_splice_actor(pipe_info*, pipe_page_buf*, splice_run* run) { return (int)run->chunk; }
long splice_write_null(void* pipe, file* out, s64* pos, size_t len, unsigned flags) {
    return pipe_feed_file((pipe_info*)pipe, out, pos, len, flags, null_splice_actor);
}

long read_iter_zero(io_cb* cb, iov_iter* iter) {
    size_t written = 0;
    while (iov_iter_count(iter)) {
        size_t chunk = iov_iter_count(iter) < kChunk ? iov_iter_count(iter) : kChunk;
        size_t n = iov_iter_zero(chunk, iter);
        written += n;
        if (n < chunk) return written ? (long)written : -EFAULT;
        if (!iov_iter_count(iter)) break;
        if (signal_pending(current)) return written ? (long)written : -ERESTARTSYS;
        if ((cb->ki_flags & IOF_NOWAIT) && need_resched()) return written ? (long)written : -EAGAIN;
        cond_resched();
    }
    return (long)written;
}

long read_zero(file*, user_ptr<char> buf, size_t count, s64*) {
    size_t cleared = 0;
    while (count) {
        size_t chunk = count < kChunk ? count : kChunk;
        size_t left = clear_user(buf + cleared, chunk);
        cleared += chunk - left;
        if (left) return cleared ? (long)cleared : -EFAULT;
        count -= chunk;
        if (!count) break;
        if (signal_pending(current)) return cleared ? (long)cleared : -ERESTARTSYS;
        cond_resched();
    }
    return (long)cleared;
}

// Shared mappings of zero are a fresh shared-memory object; private ones
// plain anonymous memory.
int mmap_zero_prepare(map_desc* d) {
    if (d->vm_flags & VM_SHARED) return shmem_zero_setup_desc(d);
    d->vm_ops = nullptr;
    return 0;
}

long write_full(file*, user_ptr<const char>, size_t, s64*) { return -ENOSPC; }
long write_iter_full(io_cb*, iov_iter*) { return -ENOSPC; }

// ---- physical memory ----

// A physical range the kernel maps directly and that is RAM: the linear
// map has holes between the banks, which must never be touched.
bool direct_mapped(u64 p, size_t count) {
    if (p + count < p || p + count > lowmem_end_addr) return false;
    for (u64 a = p & ~(u64)(PAGE_SIZE - 1); a < p + count; a += PAGE_SIZE)
        if (!memblock_is_memory((phys_addr_t)a)) return false;
    return true;
}

long read_mem(file*, user_ptr<char> buf, size_t count, s64* ppos) {
    u64 p = (u64)*ppos;
    if (p >> 32) return 0;
    if (!direct_mapped(p, count)) return -EFAULT;
    char* bounce = (char*)__get_free_page(GFP_KERNEL);
    if (!bounce) return -ENOMEM;
    size_t done = 0;
    long err = 0;
    while (done < count) {
        size_t chunk = PAGE_SIZE - ((p + done) & (PAGE_SIZE - 1));
        if (chunk > count - done) chunk = count - done;
        memcpy(bounce, __va((unsigned long)(p + done)), chunk);
        if (copy_to_user(buf + done, bounce, chunk)) {
            err = -EFAULT;
            break;
        }
        done += chunk;
        if (fatal_signal_pending(current)) break;
        cond_resched();
    }
    free_page((unsigned long)bounce);
    if (err && !done) return err;
    if (err) return -EFAULT;
    *ppos += done;
    return (long)done;
}

long write_mem(file*, user_ptr<const char> buf, size_t count, s64* ppos) {
    u64 p = (u64)*ppos;
    if (p >> 32) return -EFBIG;
    if (!direct_mapped(p, count)) return -EFAULT;
    size_t done = 0;
    while (done < count) {
        size_t chunk = PAGE_SIZE - ((p + done) & (PAGE_SIZE - 1));
        if (chunk > count - done) chunk = count - done;
        size_t left = copy_from_user(__va((unsigned long)(p + done)), buf + done, chunk);
        done += chunk - left;
        if (left) {
            if (!done) return -EFAULT;
            break;
        }
        if (fatal_signal_pending(current)) break;
        cond_resched();
    }
    *ppos += done;
    return (long)done;
}

s64 memory_lseek(file* f, s64 offset, int whence) {
    inode* i = f->inode;
    inode_lock(i);
    s64 ret;
    switch (whence) {
    case SEEK_CUR: offset = file_pos_sum(offset, f->pos); [[fallthrough]];
    case SEEK_SET:
        // The top 4095 values would read as error numbers.
        if ((u64)offset >= (u64)-4095) {
            ret = -EOVERFLOW;
            break;
        }
        f->pos = offset;
        ret = f->pos;
        break;
    default: ret = -EINVAL;
    }
    inode_unlock(i);
    return ret;
}

int open_mem(inode*, file*) { return capable(CAP_SYS_RAWIO) ? 0 : -EPERM; }

// A mapping of physical memory maps the page frames from the file offset
// on: below 4 GB, without wrapping.  RAM is mapped cached like the kernel's
// own; anything else (device registers) uncached and guarded.
int mmap_mem_prepare(map_desc* d) {
    unsigned long pages = (d->end - d->start) >> PAGE_SHIFT;
    if (d->pgoff >= (1ul << 20) || d->pgoff + pages < d->pgoff || d->pgoff + pages > (1ul << 20)) return -EINVAL;
    if (!direct_mapped((u64)d->pgoff << PAGE_SHIFT, d->end - d->start))
        d->page_prot |= _PAGE_NO_CACHE | _PAGE_GUARDED;
    map_desc_action* a = &d->action;
    a->kind = MAP_ACTION_REMAP_FRAMES;
    a->start = d->start;
    a->size = d->end - d->start;
    a->pfn = d->pgoff;
    a->prot = d->page_prot;
    return 0;
}

const file_ops mem_fops = {
    .flags = kOpsUnsignedOffsets,
    .seek = memory_lseek,
    .read = read_mem,
    .write = write_mem,
    .open = open_mem,
    .mmap_setup = mmap_mem_prepare,
};

const file_ops null_fops = {
    .seek = null_lseek,
    .read = read_null,
    .write = write_null,
    .read_iter = read_iter_null,
    .write_iter = write_iter_null,
    .splice_write = splice_write_null,
};

const file_ops zero_fops = {
    .seek = null_lseek,
    .read = read_zero,
    .write = write_null,
    .read_iter = read_iter_zero,
    .write_iter = write_iter_null,
    .splice_write = splice_write_null,
    .mmap_setup = mmap_zero_prepare,
};

const file_ops full_fops = {
    .seek = null_lseek,
    .write = write_full,
    .read_iter = read_iter_zero,
    .write_iter = write_iter_full,
};

struct memdev {
    const char* name;
    const file_ops* fops;
    u32 fmode;
    u16 mode;
};

const memdev devlist[] = {
    [0] = {},
    [1] = {"mem", &mem_fops, 0, 0},
    [2] = {},
    [3] = {"null", &null_fops, FM_NOWAIT, 0666},
    [4] = {},
    [5] = {"zero", &zero_fops, FM_NOWAIT, 0666},
    [6] = {},
    [7] = {"full", &full_fops, 0, 0666},
    [8] = {"random", &random_fops, FM_NOWAIT, 0666},
    [9] = {"urandom", &urandom_fops, FM_NOWAIT, 0666},
    [10] = {},
    [11] = {"kmsg", &kmsg_fops, 0, 0644},
};
constexpr unsigned kMinors = sizeof(devlist) / sizeof(devlist[0]);

int memory_open(inode* i, file* f) {
    unsigned minor = i->i_devnum & ((1u << 20) - 1);
    if (minor >= kMinors || !devlist[minor].fops) return -ENXIO;
    const memdev* dev = &devlist[minor];
    f->ops = dev->fops;
    f->mode |= dev->fmode;
    return dev->fops->open ? dev->fops->open(i, f) : 0;
}

const file_ops memory_fops = {
    .seek = noop_llseek,
    .open = memory_open,
};

char* mem_devnode(const device* dev, u16* mode) {
    unsigned minor = dev->devt & ((1u << 20) - 1);
    if (mode && minor < kMinors && devlist[minor].mode) *mode = devlist[minor].mode;
    return nullptr;
}

device_class mem_class = {.name = "mem", .devnode = mem_devnode};

int chr_dev_init() {
    if (__register_chrdev(kMemMajor, 0, 256, "mem", &memory_fops))
        printk(KERN_ERR "unable to get major %d for memory devs\n", kMemMajor);
    int err = class_register(&mem_class);
    if (err) return err;
    for (unsigned minor = 1; minor < kMinors; minor++)
        if (devlist[minor].name)
            device_create(&mem_class, nullptr, devnum(kMemMajor, minor), nullptr, "%s", devlist[minor].name);
    return 0;
}
fs_initcall(chr_dev_init);

}  // namespace
