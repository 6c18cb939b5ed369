// Guest-instruction figures of the mount core, measured in the kernel with
// the time base (12 instructions per tick in the console model): a tmpfs
// mount and unmount, a bind mount and unmount, a path walk that crosses a
// mount against one that does not, and a detached copy of a tree opened
// and closed.
// Run by hand: ktest.py boot WIISIM BOOTPACK LOG manual_bench_mounts
#include <asm/time.h>
#include <orvex/fs.h>
#include <orvex/init_fs.h>
#include <orvex/ktest.h>
#include <orvex/mount.h>
#include <orvex/string.h>

#include "../tests/ktest/user_program.h"

static unsigned long per_op(unsigned long t0, unsigned long t1, int n) { return (t1 - t0) * 12 / (unsigned long)n; }

KTEST(manual_bench_mounts, instructions) {
    KT_ASSERT(init_mkdir("/bench_mnt", 0755) == 0 && init_mkdir("/bench_src", 0755) == 0);
    KT_ASSERT(init_mkdir("/bench_src/d", 0755) == 0);
    const int n = 100;
    unsigned long t0 = get_tbl();
    for (int k = 0; k < n; k++) {
        initfs_mount("tmpfs", "/bench_mnt", "tmpfs", 0, nullptr);
        initfs_umount("/bench_mnt", 0);
    }
    unsigned long t1 = get_tbl();
    ktest_diag("tmpfs mount + unmount: %lu instructions", per_op(t0, t1, n));
    t0 = get_tbl();
    for (int k = 0; k < n; k++) {
        initfs_mount("/bench_src", "/bench_mnt", nullptr, 0x1000 /* bind */, nullptr);
        initfs_umount("/bench_mnt", 0);
    }
    t1 = get_tbl();
    ktest_diag("bind mount + unmount: %lu instructions", per_op(t0, t1, n));
    // Walks of two components: into a mount, and within one file system.
    KT_ASSERT(initfs_mount("/bench_src", "/bench_mnt", nullptr, 0x1000 /* bind */, nullptr) == 0);
    const char* walks[] = {"/bench_mnt/d", "/bench_src/d"};
    for (const char* w : walks) {
        path p;
        t0 = get_tbl();
        for (int k = 0; k < 10 * n; k++)
            if (!kern_path(w, PW_FOLLOW, &p)) path_put(&p);
        t1 = get_tbl();
        ktest_diag("walk of %s: %lu instructions", w, per_op(t0, t1, 10 * n));
    }
    initfs_umount("/bench_mnt", 0);
    char* src = (char*)ktest_user::map_data_for_kernel();
    strcpy(src, "/bench_src");
    t0 = get_tbl();
    for (int k = 0; k < n; k++) {
        file* f = mount_open_tree(AT_FDCWD, as_user_ptr<const char>(src), 0x1);
        if (!IS_ERR(f)) fput(f);
    }
    t1 = get_tbl();
    ktest_user::unmap_data_for_kernel();
    ktest_diag("detached copy opened and closed: %lu instructions", per_op(t0, t1, n));
    init_rmdir("/bench_src/d");
    init_rmdir("/bench_src");
    init_rmdir("/bench_mnt");
}
