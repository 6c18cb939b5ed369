// A vfat volume on the USB disk's first partition, written by the kernel
// in a boot of its own (tests/harness/CMakeLists.txt, ktest/sd_vfat): the
// host made it with mkfs.vfat and mcopy, and judges it afterwards with
// fsck.fat -n and mtype.
#include <orvex/blkdev.h>
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/init_fs.h>
#include <orvex/ktest.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

namespace {

constexpr u32 kSda1 = 8u << 20 | 1;
const char* const DEV = "/ktsda1";
const char* const MNT = "/ktsda1_mnt";

bool wait_disk() {
    for (int i = 0; i < 100; ++i) {
        if (bdev* bd = blkdev_get_no_open(kSda1, false)) {
            bdev_put_no_open(bd);
            return true;
        }
        msleep(50);
    }
    return false;
}

void settle() {
    task_work_run_all();
    fput_flush_delayed();
}

long write_file(const char* name, const char* text, size_t len) {
    file* f = filp_open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (IS_ERR(f)) return PTR_ERR(f);
    s64 pos = 0;
    long n = kernel_write(f, text, len, &pos);
    fput(f);
    return n;
}

long read_file(const char* name, char* buf, size_t size) {
    file* f = filp_open(name, O_RDONLY, 0);
    if (IS_ERR(f)) return PTR_ERR(f);
    s64 pos = 0;
    long n = kernel_read(f, buf, size - 1, &pos);
    fput(f);
    if (n >= 0) buf[n] = 0;
    return n;
}

}  // namespace

KTEST(manual_sd_vfat, kernel_writes_a_volume_fsck_accepts) {
    KT_ASSERT(wait_disk());
    init_mknod(DEV, S_IFBLK | 0600, kSda1);
    init_mkdir(MNT, 0755);
    KT_ASSERT(initfs_mount(DEV, MNT, "vfat", 0, nullptr) == 0);
    static char buf[256];
    // The host's file is there.
    KT_CHECK(read_file("/ktsda1_mnt/HELLO.TXT", buf, sizeof buf) > 0 && !strcmp(buf, "hello from the host\n"));
    // A directory with a long-named file, and a file of 200 KiB.
    KT_CHECK_EQ(init_mkdir("/ktsda1_mnt/Written by the kernel", 0755), 0);
    const char text[] = "written on sda1 by the kernel\n";
    KT_CHECK_EQ(write_file("/ktsda1_mnt/Written by the kernel/A long file name.txt", text, sizeof text - 1),
                (long)(sizeof text - 1));
    size_t big = 200 * 1024;
    char* data = (char*)kmalloc(big, GFP_KERNEL);
    KT_ASSERT(data);
    for (size_t i = 0; i < big; ++i) data[i] = (char)('a' + i % 26);
    KT_CHECK_EQ(write_file("/ktsda1_mnt/KERNEL.BIN", data, big), (long)big);
    kfree(data);
    settle();
    KT_CHECK_EQ(initfs_umount(MNT, 0), 0);
    settle();
    init_unlink(DEV);
}
