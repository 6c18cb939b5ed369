// Guest-instruction figures of the page cache, measured with the time base
// (12 instructions per tick in the console model): a 4 KiB buffered read
// and write of a cached page on ramfs and tmpfs (from user mode, one
// system call each), the first touch of a cached file page through a
// shared mapping, and one readahead window of 128 KiB.
// Run by hand: ktest.py boot WIISIM BOOTPACK LOG manual_bench_pagecache
#include <asm/time.h>
#include <orvex/fs.h>
#include <orvex/init_fs.h>
#include <orvex/ktest.h>
#include <orvex/pagemap.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

#include "user_program.h"

#define USER_PROG(name, body)                                                  \
    extern "C" const u32 name[], name##_end[];                                 \
    __asm__(".section .rodata.ktest_user, \"a\"\n.balign 4\n"                  \
            ".globl " #name "\n" #name ":\n" body                              \
            ".globl " #name "_end\n" #name "_end:\n.previous\n")

// Opens the file named at 256(r31) read-write, then 1000 times reads
// (179) or writes (180) 4 KiB at offset 0 over the data page.
USER_PROG(bench_pc_pread,
          "  addi 3, 31, 256\n  li 4, 2\n  li 5, 0\n  li 0, 5\n  sc\n  mr 23, 3\n"
          "  li 20, 1000\n  mftb 21\n"
          "1: mr 3, 23\n  mr 4, 31\n  li 5, 4096\n  li 7, 0\n  li 8, 0\n  li 0, 179\n  sc\n  mr 24, 3\n"
          "  addic. 20, 20, -1\n  bne 1b\n"
          "  mftb 22\n  mr 3, 23\n  li 0, 6\n  sc\n  stw 21, 0(31)\n  stw 22, 4(31)\n  stw 24, 8(31)\n  trap\n");
USER_PROG(bench_pc_pwrite,
          "  addi 3, 31, 256\n  li 4, 2\n  li 5, 0\n  li 0, 5\n  sc\n  mr 23, 3\n"
          "  li 20, 1000\n  mftb 21\n"
          "1: mr 3, 23\n  mr 4, 31\n  li 5, 4096\n  li 7, 0\n  li 8, 0\n  li 0, 180\n  sc\n  mr 24, 3\n"
          "  addic. 20, 20, -1\n  bne 1b\n"
          "  mftb 22\n  mr 3, 23\n  li 0, 6\n  sc\n  stw 21, 0(31)\n  stw 22, 4(31)\n  stw 24, 8(31)\n  trap\n");
// Maps 1000 pages of the file shared and read-only, touches each once.
USER_PROG(bench_pc_fault,
          "  addi 3, 31, 256\n  li 4, 2\n  li 5, 0\n  li 0, 5\n  sc\n  mr 7, 3\n"
          "  li 3, 0\n  lis 4, 0x3e\n  ori 4, 4, 0x8000\n  li 5, 1\n  li 6, 1\n  li 8, 0\n  li 0, 90\n  sc\n  mr 25, 3\n"
          "  li 20, 1000\n  mftb 21\n"
          "1: lwz 24, 0(25)\n  addi 25, 25, 4096\n  addic. 20, 20, -1\n  bne 1b\n"
          "  mftb 22\n  stw 21, 0(31)\n  stw 22, 4(31)\n  stw 24, 8(31)\n  trap\n");

// Each program runs in an address space of its own, so that it can map.
static unsigned long per_iteration(const u32* b, const u32* e, const char* name, long* result) {
    ktest_user::own_address_space space;
    if (!space.mm()) return 0;
    static char d[512];
    memset(d, 0, sizeof(d));
    strcpy(d + 256, name);
    if (copy_to_user(user_ptr_from_addr<void>(ktest_user::kData), d, sizeof(d))) return 0;
    ktest_user::run_in_address_space(b, e);
    u32 got[3];
    if (copy_from_user(got, user_ptr_from_addr<const void>(ktest_user::kData), sizeof(got))) return 0;
    *result = (long)(s32)got[2];
    return (unsigned long)(got[1] - got[0]) * 12 / 1000;
}

static file* bench_file(const char* name, s64 size) {
    file* f = filp_open(name, O_CREAT | O_RDWR, 0644);
    if (IS_ERR(f)) return f;
    static char block[4096];
    memset(block, 'x', sizeof(block));
    for (s64 pos = 0; pos < size;) kernel_write(f, block, sizeof(block), &pos);
    return f;
}

KTEST(manual_bench_pagecache, instructions) {
    init_mkdir("/bench_tmp", 0755);
    KT_ASSERT(initfs_mount("tmpfs", "/bench_tmp", "tmpfs", 0, nullptr) == 0);
    const char* files[] = {"/bench_ram", "/bench_tmp/f"};
    for (const char* name : files) {
        file* f = bench_file(name, 1000 * 4096);
        KT_ASSERT(!IS_ERR(f));
        fput(f);
        long r;
        unsigned long n = per_iteration(bench_pc_pread, bench_pc_pread_end, name, &r);
        KT_CHECK_EQ(r, 4096l);
        ktest_diag("%s: 4 KiB buffered read hit: %lu instructions", name, n);
        n = per_iteration(bench_pc_pwrite, bench_pc_pwrite_end, name, &r);
        KT_CHECK_EQ(r, 4096l);
        ktest_diag("%s: 4 KiB buffered write into a cached page: %lu instructions", name, n);
        n = per_iteration(bench_pc_fault, bench_pc_fault_end, name, &r);
        KT_CHECK_EQ(r, 0x78787878l);
        ktest_diag("%s: first touch of a cached file page: %lu instructions", name, n);
    }
    // One 128 KiB window over a file with nothing cached (holes read as
    // zeros through the file's read operation).
    file* f = filp_open("/bench_ra", O_CREAT | O_RDWR, 0644);
    KT_ASSERT(!IS_ERR(f));
    KT_ASSERT(vfs_truncate(&f->path, 1 << 20) == 0);
    file_ra_state* ra = file_ra(f);
    ra->start = 0;
    ra->size = 32;
    ra->async_size = 0;
    readahead_request rq = readahead_request_of(f, 0);
    unsigned long t0 = get_tbl();
    readahead_window_read(&rq, ra);
    unsigned long t1 = get_tbl();
    KT_CHECK_EQ(f->mapping->nrpages, 32ul);
    ktest_diag("readahead window of 128 KiB: %lu instructions", (t1 - t0) * 12);
    fput(f);
}
