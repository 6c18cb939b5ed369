// Guest-instruction figures of splicing, measured with the time base (12
// instructions per tick in the console model): 64 KiB moved from a cached
// file into a sink through the task's private pipe, from ramfs (its page
// cache's pages lent to the pipe) and from tmpfs (copied into fresh pages),
// against a plain 64 KiB kernel read of the same file.
// Run by hand: ktest.py boot WIISIM BOOTPACK LOG manual_bench_splice
#include <asm/time.h>
#include <orvex/fs.h>
#include <orvex/init_fs.h>
#include <orvex/ktest.h>
#include <orvex/slab.h>
#include <orvex/splice.h>
#include <orvex/string.h>
#include <orvex/uio.h>

namespace {
long sink_write(io_cb* cb, iov_iter* from) {
    size_t n = iov_iter_count(from);
    iov_iter_advance(from, n);
    cb->ki_pos += (s64)n;
    return (long)n;
}
const file_ops sink_fops = {.write_iter = sink_write};

constexpr int kRounds = 50;
constexpr size_t kSize = 64 * 1024;
}  // namespace

KTEST(manual_bench_splice, instructions) {
    init_mkdir("/bench_sp_ram", 0755);
    init_mkdir("/bench_sp_tmp", 0755);
    KT_ASSERT(initfs_mount("none", "/bench_sp_ram", "ramfs", 0, nullptr) == 0);
    KT_ASSERT(initfs_mount("tmpfs", "/bench_sp_tmp", "tmpfs", 0, nullptr) == 0);
    char* buf = (char*)kmalloc(kSize, GFP_KERNEL);
    KT_ASSERT(buf);
    memset(buf, 'x', kSize);
    path root;
    get_fs_root(current_fs_ctx(), &root);
    inode* si = new_inode(root.dentry->d_super);
    si->i_mode = S_IFREG | 0200;
    si->i_number = get_next_ino();
    file* sink = alloc_file_pseudo(si, root.mnt, "bench_sink", O_WRONLY, &sink_fops);
    path_put(&root);
    KT_ASSERT(!IS_ERR(sink));
    const char* files[] = {"/bench_sp_ram/f", "/bench_sp_tmp/f"};
    for (const char* name : files) {
        file* f = filp_open(name, O_CREAT | O_RDWR, 0644);
        KT_ASSERT(!IS_ERR(f));
        s64 pos = 0;
        KT_CHECK_EQ(kernel_write(f, buf, kSize, &pos), (long)kSize);
        unsigned long t0 = get_tbl();
        for (int i = 0; i < kRounds; i++) {
            s64 ipos = 0, opos = 0;
            KT_CHECK_EQ(do_splice_direct(f, &ipos, sink, &opos, kSize, 0), (long)kSize);
        }
        unsigned long t1 = get_tbl();
        for (int i = 0; i < kRounds; i++) {
            s64 rpos = 0;
            KT_CHECK_EQ(kernel_read(f, buf, kSize, &rpos), (long)kSize);
        }
        unsigned long t2 = get_tbl();

        ktest_diag("%s: 64 KiB spliced into a sink: %lu instructions", name, (t1 - t0) * 12 / kRounds);
        ktest_diag("%s: 64 KiB read into a kernel buffer: %lu instructions", name, (t2 - t1) * 12 / kRounds);
        fput(f);
    }
    fput(sink);
    kfree(buf);
    KT_CHECK_EQ(initfs_umount("/bench_sp_ram", 0x2), 0);
    KT_CHECK_EQ(initfs_umount("/bench_sp_tmp", 0x2), 0);
}
