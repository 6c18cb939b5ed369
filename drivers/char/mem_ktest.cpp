// The memory devices through their nodes: which minors open, null, zero and
// full, physical memory at and past the 4 GiB line, the kernel log and the
// random devices.
#include <asm/mmu.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/init_fs.h>
#include <orvex/ktest.h>
#include <orvex/string.h>

#include "random_internal.h"

namespace {

u32 mem_dev(unsigned minor) { return (1u << 20) | minor; }

// A node for 1:minor, opened and removed again.
struct mem_node {
    file* f;
    explicit mem_node(unsigned minor, unsigned flags = O_RDWR) {
        init_unlink("/ktmem");
        f = init_mknod("/ktmem", S_IFCHR | 0600, mem_dev(minor)) ? (file*)ERR_PTR(-EEXIST)
                                                                  : filp_open("/ktmem", flags, 0);
    }
    ~mem_node() {
        if (!IS_ERR(f)) filp_close(f, nullptr);
        init_unlink("/ktmem");
    }
    bool ok() const { return !IS_ERR(f); }
};

// The devices keep plain read and write slots beside their iterator
// slots, which kernel reads and writes refuse; go through the iterators.
long iter_read(file* f, void* buf, size_t n, s64* pos) {
    kvec kv = {buf, n};
    iov_iter it;
    iov_iter_kvec(&it, ITER_DEST, &kv, 1, n);
    return vfs_iter_read_pos(f, &it, pos, 0);
}
long iter_write(file* f, const void* buf, size_t n, s64* pos) {
    kvec kv = {(void*)buf, n};
    iov_iter it;
    iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, n);
    return vfs_iter_write_pos(f, &it, pos, 0);
}

}  // namespace

KTEST(mem, minor_table) {
    struct { unsigned minor; bool opens; } cases[] = {
        {0, false}, {1, true}, {2, false}, {3, true},  {4, false}, {5, true},   {6, false},
        {7, true},  {8, true}, {9, true},  {10, false}, {11, true}, {12, false}, {200, false},
    };
    for (auto& c : cases) {
        mem_node n(c.minor);
        KT_CHECK_EQ(n.ok(), c.opens);
        if (!c.opens) KT_CHECK_EQ(PTR_ERR(n.f), -ENXIO);
    }
    mem_node null(3);
    KT_ASSERT(null.ok());
    KT_CHECK(null.f->mode & FM_NOWAIT);
    mem_node full(7);
    KT_ASSERT(full.ok());
    KT_CHECK(!(full.f->mode & FM_NOWAIT));
}

KTEST(mem, null_zero_full) {
    static char buf[10000];
    mem_node null(3);
    KT_ASSERT(null.ok());
    s64 pos = 0;
    KT_CHECK_EQ(iter_write(null.f, "abc", 3, &pos), 3);
    KT_CHECK_EQ(iter_read(null.f, buf, sizeof(buf), &pos), 0);
    KT_CHECK_EQ(kernel_read(null.f, buf, sizeof(buf), &pos), -EINVAL);
    KT_CHECK_EQ(vfs_llseek(null.f, 1234, SEEK_SET), 0);
    KT_CHECK_EQ(null.f->pos, 0);

    mem_node zero(5);
    KT_ASSERT(zero.ok());
    memset(buf, 0x55, sizeof(buf));
    pos = 0;
    KT_CHECK_EQ(iter_read(zero.f, buf, sizeof(buf), &pos), 10000);
    bool all_zero = true;
    for (char c : buf) all_zero &= c == 0;
    KT_CHECK(all_zero);
    KT_CHECK_EQ(iter_write(zero.f, buf, 100, &pos), 100);

    mem_node full(7);
    KT_ASSERT(full.ok());
    memset(buf, 0x55, 64);
    KT_CHECK_EQ(iter_write(full.f, "x", 1, &pos), -ENOSPC);
    KT_CHECK_EQ(iter_read(full.f, buf, 64, &pos), 64);
    KT_CHECK_EQ(buf[0] | buf[63], 0);
    KT_CHECK_EQ(vfs_llseek(full.f, 99, SEEK_SET), 0);
}

// Physical memory: the 4 GiB line, a hole between the banks, and seeks
// (the contents are read from user mode in the device's user test).
KTEST(mem, physical_memory_edges) {
    mem_node mem(1);
    KT_ASSERT(mem.ok());
    char buf[16];
    s64 pos = 1ll << 32;
    KT_CHECK_EQ(mem.f->ops->read(mem.f, as_user_ptr<char>(buf), sizeof(buf), &pos), 0);
    KT_CHECK_EQ(mem.f->ops->write(mem.f, as_user_ptr<const char>(buf), sizeof(buf), &pos), -EFBIG);
    pos = 0x02000000;  // between MEM1 and MEM2
    KT_CHECK_EQ(mem.f->ops->read(mem.f, as_user_ptr<char>(buf), sizeof(buf), &pos), -EFAULT);
    pos = 0x100;  // a kernel buffer is no user destination
    KT_CHECK_EQ(mem.f->ops->read(mem.f, as_user_ptr<char>(buf), sizeof(buf), &pos), -EFAULT);
    KT_CHECK_EQ(pos, 0x100);
    KT_CHECK_EQ(vfs_llseek(mem.f, 0x1000, SEEK_SET), 0x1000);
    KT_CHECK_EQ(vfs_llseek(mem.f, 0x10, SEEK_CUR), 0x1010);
    KT_CHECK_EQ(vfs_llseek(mem.f, 0, SEEK_END), -EINVAL);
    KT_CHECK_EQ(vfs_llseek(mem.f, -1, SEEK_SET), -EOVERFLOW);
    KT_CHECK_EQ(vfs_llseek(mem.f, -4096, SEEK_SET), -4096);  // stored, though it looks negative
}

KTEST(mem, kmsg_and_random_nodes) {
    mem_node kmsg(11);
    KT_ASSERT(kmsg.ok());
    KT_CHECK_EQ(vfs_llseek(kmsg.f, 0, SEEK_END), 0);
    KT_CHECK_EQ(vfs_llseek(kmsg.f, 1, SEEK_END), -ESPIPE);
    if (crng_state_level != CRNG_READY) entropy_credit(256);
    s64 pos = 0;
    mem_node urandom(9);
    KT_ASSERT(urandom.ok());
    u8 a[48], b[48];
    KT_CHECK_EQ(kernel_read(urandom.f, a, sizeof(a), &pos), 48);
    KT_CHECK_EQ(kernel_read(urandom.f, b, sizeof(b), &pos), 48);
    KT_CHECK(memcmp(a, b, sizeof(a)) != 0);
    KT_CHECK_EQ(kernel_write(urandom.f, a, sizeof(a), &pos), 48);
    mem_node random(8, O_RDONLY | O_NONBLOCK);
    KT_ASSERT(random.ok());
    KT_CHECK_EQ(kernel_read(random.f, a, 8, &pos), 8);
    KT_CHECK_EQ(random.f->ops->ioctl(random.f, 0x12345678, user_ptr_from_addr<void>(0)), -EINVAL);
}
