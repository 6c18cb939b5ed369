// Guest-instruction figures of the file paths, measured from user mode with
// the time base (12 instructions per tick in the console model): stat of a
// cached three-component path, open + close of a cached file, and a 4 KiB
// positional read of a cached file.
// Run by hand: ktest.py boot WIISIM BOOTPACK LOG manual_bench_vfs
#include <orvex/fs.h>
#include <orvex/ktest.h>
#include <orvex/string.h>

#include "user_program.h"

#define USER_PROG(name, body)                                                  \
    extern "C" const u32 name[], name##_end[];                                 \
    __asm__(".section .rodata.ktest_user, \"a\"\n.balign 4\n"                  \
            ".globl " #name "\n" #name ":\n" body                              \
            ".globl " #name "_end\n" #name "_end:\n.previous\n")

// The path is at 256(r31); the stat record goes to 1024(r31).
USER_PROG(bench_stat,
          "  li 20, 1000\n  mftb 21\n"
          "1: addi 3, 31, 256\n  addi 4, 31, 1024\n  li 0, 195\n  sc\n  addic. 20, 20, -1\n  bne 1b\n"
          "  mftb 22\n  stw 21, 0(31)\n  stw 22, 4(31)\n  stw 3, 8(31)\n  trap\n");

USER_PROG(bench_open_close,
          "  li 20, 1000\n  mftb 21\n"
          "1: addi 3, 31, 256\n  li 4, 0\n  li 5, 0\n  li 0, 5\n  sc\n  li 0, 6\n  sc\n  addic. 20, 20, -1\n  bne 1b\n"
          "  mftb 22\n  stw 21, 0(31)\n  stw 22, 4(31)\n  stw 3, 8(31)\n  trap\n");

// Opens the file, then reads its 4 KiB over the data page itself.
USER_PROG(bench_pread,
          "  addi 3, 31, 256\n  li 4, 0\n  li 5, 0\n  li 0, 5\n  sc\n  mr 23, 3\n"
          "  li 20, 1000\n  mftb 21\n"
          "1: mr 3, 23\n  mr 4, 31\n  li 5, 4096\n  li 7, 0\n  li 8, 0\n  li 0, 179\n  sc\n  mr 24, 3\n"
          "  addic. 20, 20, -1\n  bne 1b\n"
          "  mftb 22\n  mr 3, 23\n  li 0, 6\n  sc\n  stw 21, 0(31)\n  stw 22, 4(31)\n  stw 24, 8(31)\n  trap\n");

USER_PROG(bench_null,
          "  li 20, 1000\n  mftb 21\n"
          "1: li 0, 20\n  sc\n  addic. 20, 20, -1\n  bne 1b\n"
          "  mftb 22\n  stw 21, 0(31)\n  stw 22, 4(31)\n  trap\n");

static unsigned long per_iteration(const u32* b, const u32* e, long* result) {
    u32* d = ktest_user::data();
    memset(d, 0, 4096);
    strcpy((char*)d + 256, "/bd/be/bf");
    ktest_user::run(b, e);
    *result = (long)(s32)d[2];
    return (unsigned long)(d[1] - d[0]) * 12 / 1000;
}

KTEST(manual_bench_vfs, instructions) {
    path parent;
    static const char* const dirs[] = {"/bd", "/bd/be"};
    for (const char* name : dirs) {
        dentry* d = kernel_path_create_start(AT_FDCWD, name, &parent, PW_DIRECTORY);
        KT_ASSERT(!IS_ERR(d));
        vfs_mkdir(mnt_idmap_of(parent.mnt), parent.dentry->d_inode_ref, d, 0755);
        path_create_done(&parent, d);
    }
    file* f = filp_open("/bd/be/bf", O_CREAT | O_RDWR, 0644);
    KT_ASSERT(!IS_ERR(f));
    static char block[4096];
    memset(block, 'x', sizeof(block));
    s64 pos = 0;
    KT_CHECK_EQ(kernel_write(f, block, sizeof(block), &pos), 4096l);
    fput(f);
    long r;
    ktest_diag("getpid round trip: %lu instructions", per_iteration(bench_null, bench_null_end, &r));
    unsigned long n = per_iteration(bench_stat, bench_stat_end, &r);
    KT_CHECK_EQ(r, 0l);
    ktest_diag("stat64 of a cached 3-component path: %lu instructions", n);
    n = per_iteration(bench_open_close, bench_open_close_end, &r);
    KT_CHECK_EQ(r, 0l);
    ktest_diag("open + close of a cached file: %lu instructions", n);
    n = per_iteration(bench_pread, bench_pread_end, &r);
    KT_CHECK_EQ(r, 4096l);
    ktest_diag("pread of 4 KiB from a cached file: %lu instructions", n);
}
