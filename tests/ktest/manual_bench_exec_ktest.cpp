// Guest-instruction figure of an exec: from the kernel program runner's
// call in a fresh process to the first instruction of a small static
// program (12 instructions per time-base tick in the console model).
// Run by hand: ktest.py boot WIISIM BOOTPACK LOG manual_bench_exec
#include <orvex/user_ptr.h>
#include <asm/time.h>
#include <orvex/binfmts.h>
#include <orvex/fork.h>
#include <orvex/fs.h>
#include <orvex/ktest.h>
#include <orvex/sched.h>
#include <orvex/signal.h>

#include "user_program.h"

extern "C" {
extern const u8 exec_first_image[], exec_first_image_end[];
__noreturn void kernel_thread_exit(long code);
long wait4_kernel(int upid, user_ptr<int> stat_addr, int options, void* ru);
}

static u32 bench_exec_start;

static int bench_exec_child(void*) {
    static const char* const argv[] = {"/bx/first", "/bx/tb", nullptr};
    static const char* const envp[] = {nullptr};
    bench_exec_start = (u32)get_tbl();
    int err = exec_kernel_program("/bx/first", argv, envp);
    if (!err) return 0;
    kernel_thread_exit(1 << 8);
}

KTEST(manual_bench_exec, instructions) {
    path parent;
    dentry* d = kernel_path_create_start(AT_FDCWD, "/bx", &parent, PW_DIRECTORY);
    KT_ASSERT(!IS_ERR(d));
    vfs_mkdir(mnt_idmap_of(parent.mnt), parent.dentry->d_inode_ref, d, 0755);
    path_create_done(&parent, d);
    file* f = filp_open("/bx/first", O_CREAT | O_RDWR, 0755);
    KT_ASSERT(!IS_ERR(f));
    s64 pos = 0;
    kernel_write(f, exec_first_image, exec_first_image_end - exec_first_image, &pos);
    fput(f);
    unsigned long best = ~0ul;
    for (int run = 0; run < 3; run++) {
        int pid = spawn_user_mode_thread(bench_exec_child, nullptr, SIGCHLD);
        KT_ASSERT(pid > 0);
        int* st = (int*)ktest_user::map_data_for_kernel();
        KT_CHECK_EQ(wait4_kernel(pid, as_user_ptr(st), 0, nullptr), (long)pid);
        ktest_user::unmap_data_for_kernel();
        KT_CHECK_EQ(ktest_user::data()[0], 0u);
        u32 tb[2] = {0, 0};
        f = filp_open("/bx/tb", O_RDONLY, 0);
        KT_ASSERT(!IS_ERR(f));
        pos = 0;
        kernel_read(f, tb, 8, &pos);
        fput(f);
        unsigned long n = (unsigned long)(tb[1] - bench_exec_start) * 12;
        if (n < best) best = n;
    }
    ktest_diag("exec of a small static program to its first instruction: %lu instructions", best);
}
