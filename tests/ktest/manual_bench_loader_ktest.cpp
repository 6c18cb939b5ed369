// Guest-instruction figures of program loading, measured with the time
// base (12 instructions per tick in the console model): exec to the first
// instruction and a whole fork + exec + exit + wait of a small static
// program whose text segment is 64 KiB and of one whose text is 1 MiB (the
// segments are mapped from the file, so only the pages touched cost), and
// the page fault of a cached file page in a private executable mapping
// against an anonymous page.
// Run by hand: ktest.py boot WIISIM BOOTPACK LOG manual_bench_loader
#include <orvex/user_ptr.h>
#include <asm/time.h>
#include <orvex/binfmts.h>
#include <orvex/fork.h>
#include <orvex/fs.h>
#include <orvex/init_fs.h>
#include <orvex/ktest.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

#include "user_program.h"

extern "C" {
extern const u8 exec_first_image[], exec_first_image_end[];
long wait4_kernel(int upid, user_ptr<int> stat_addr, int options, void* ru);
}

namespace {

u32 be32(const u8* p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }
void put_be32(u8* p, u32 v) {
    p[0] = (u8)(v >> 24);
    p[1] = (u8)(v >> 16);
    p[2] = (u8)(v >> 8);
    p[3] = (u8)v;
}

// The first-instruction program with its executable segment grown to
// `text` bytes (zeros after its code), written to `name`.
bool write_program(const char* name, u32 text) {
    unsigned long len = exec_first_image_end - exec_first_image;
    u8* img = (u8*)kzalloc(len, GFP_KERNEL);
    if (!img) return false;
    memcpy(img, exec_first_image, len);
    u32 phoff = be32(img + 28);
    u32 phnum = (u32)(img[44] << 8 | img[45]);
    u32 end = 0;
    for (u32 i = 0; i < phnum; i++) {
        u8* ph = img + phoff + 32 * i;
        if (be32(ph) != 1 || !(be32(ph + 24) & 1)) continue;
        put_be32(ph + 16, text);
        put_be32(ph + 20, text);
        end = be32(ph + 4) + text;
    }
    file* f = filp_open(name, O_CREAT | O_TRUNC | O_RDWR, 0755);
    bool ok = !IS_ERR(f) && end;
    if (ok) {
        s64 pos = 0;
        ok = kernel_write(f, img, len, &pos) == (long)len;
        static u8 zeros[4096];
        while (ok && pos < (s64)end) {
            unsigned long n = min((unsigned long)((s64)end - pos), (unsigned long)sizeof(zeros));
            ok = kernel_write(f, zeros, n, &pos) == (long)n;
        }
    }
    if (!IS_ERR(f)) fput(f);
    kfree(img);
    return ok;
}

const char* bench_program;
u32 bench_exec_start;

int bench_exec_child(void*) {
    static const char* argv[] = {nullptr, "/bl/tb", nullptr};
    static const char* const envp[] = {nullptr};
    argv[0] = bench_program;
    bench_exec_start = (u32)get_tbl();
    int err = exec_kernel_program(bench_program, argv, envp);
    if (!err) return 0;
    kernel_thread_exit(1 << 8);
}

// The best of three runs: exec to the first instruction, and the whole
// spawn + exec + exit + wait.
bool measure_exec(const char* program, unsigned long* to_first, unsigned long* whole) {
    bench_program = program;
    *to_first = *whole = ~0ul;
    for (int run = 0; run < 3; run++) {
        u32 t0 = (u32)get_tbl();
        int pid = spawn_user_mode_thread(bench_exec_child, nullptr, SIGCHLD);
        if (pid <= 0) return false;
        int* st = (int*)ktest_user::map_data_for_kernel();
        long w = wait4_kernel(pid, as_user_ptr(st), 0, nullptr);
        ktest_user::unmap_data_for_kernel();
        u32 t1 = (u32)get_tbl();
        if (w != pid) return false;
        u32 tb[2] = {0, 0};
        file* f = filp_open("/bl/tb", O_RDONLY, 0);
        if (IS_ERR(f)) return false;
        s64 pos = 0;
        kernel_read(f, tb, 8, &pos);
        fput(f);
        unsigned long first = (unsigned long)(tb[1] - bench_exec_start) * 12;
        unsigned long all = (unsigned long)(t1 - t0) * 12;
        if (first < *to_first) *to_first = first;
        if (all < *whole) *whole = all;
    }
    return true;
}

}  // namespace

#define USER_PROG(name, body)                                                  \
    extern "C" const u32 name[], name##_end[];                                 \
    __asm__(".section .rodata.ktest_user, \"a\"\n.balign 4\n"                  \
            ".globl " #name "\n" #name ":\n" body                              \
            ".globl " #name "_end\n" #name "_end:\n.previous\n")

// Maps 1000 pages of the file named at 256(r31) private, readable and
// executable (as program text is), and reads each page once.
USER_PROG(bench_ld_file_fault,
          "  addi 3, 31, 256\n  li 4, 0\n  li 5, 0\n  li 0, 5\n  sc\n  mr 7, 3\n"
          "  li 3, 0\n  lis 4, 0x3e\n  ori 4, 4, 0x8000\n  li 5, 5\n  li 6, 2\n  li 8, 0\n  li 0, 90\n  sc\n  mr 25, 3\n"
          "  li 20, 1000\n  mftb 21\n"
          "1: lwz 24, 0(25)\n  addi 25, 25, 4096\n  addic. 20, 20, -1\n  bne 1b\n"
          "  mftb 22\n  stw 21, 0(31)\n  stw 22, 4(31)\n  stw 24, 8(31)\n  trap\n");
// Maps 1000 anonymous pages and writes each once.
USER_PROG(bench_ld_anon_fault,
          "  li 3, 0\n  lis 4, 0x3e\n  ori 4, 4, 0x8000\n  li 5, 3\n  li 6, 0x22\n  li 7, -1\n  li 8, 0\n  li 0, 90\n  sc\n"
          "  mr 25, 3\n  li 24, 0x5a\n"
          "  li 20, 1000\n  mftb 21\n"
          "1: stw 24, 0(25)\n  addi 25, 25, 4096\n  addic. 20, 20, -1\n  bne 1b\n"
          "  mftb 22\n  stw 21, 0(31)\n  stw 22, 4(31)\n  stw 24, 8(31)\n  trap\n");

namespace {
unsigned long per_page(const u32* b, const u32* e, const char* name, long* result) {
    ktest_user::own_address_space space;
    if (!space.mm()) return 0;
    static char d[512];
    memset(d, 0, sizeof(d));
    if (name) strcpy(d + 256, name);
    if (copy_to_user(user_ptr_from_addr<void>(ktest_user::kData), d, sizeof(d))) return 0;
    ktest_user::run_in_address_space(b, e);
    u32 got[3];
    if (copy_from_user(got, user_ptr_from_addr<const void>(ktest_user::kData), sizeof(got))) return 0;
    *result = (long)(s32)got[2];
    return (unsigned long)(got[1] - got[0]) * 12 / 1000;
}
}  // namespace

KTEST(manual_bench_loader, instructions) {
    init_mkdir("/bl", 0755);
    KT_ASSERT(write_program("/bl/small", 64 * 1024));
    KT_ASSERT(write_program("/bl/large", 1024 * 1024));
    unsigned long first_small, whole_small, first_large, whole_large;
    KT_ASSERT(measure_exec("/bl/small", &first_small, &whole_small));
    KT_ASSERT(measure_exec("/bl/large", &first_large, &whole_large));
    ktest_diag("exec of a 64 KiB static program to its first instruction: %lu instructions", first_small);
    ktest_diag("exec of a 1 MiB static program to its first instruction: %lu instructions", first_large);
    ktest_diag("fork + exec + exit + wait, 64 KiB program: %lu instructions", whole_small);
    ktest_diag("fork + exec + exit + wait, 1 MiB program: %lu instructions", whole_large);
    // The larger text costs only its page tables' reach, not its size: well
    // under the cost of copying 960 KiB more.
    KT_CHECK(first_large < first_small + first_small / 4);

    file* f = filp_open("/bl/text", O_CREAT | O_RDWR, 0644);
    KT_ASSERT(!IS_ERR(f));
    static char block[4096];
    memset(block, 'x', sizeof(block));
    for (s64 pos = 0; pos < 1000 * 4096;) kernel_write(f, block, sizeof(block), &pos);
    fput(f);
    long r;
    unsigned long file_fault = per_page(bench_ld_file_fault, bench_ld_file_fault_end, "/bl/text", &r);
    KT_CHECK_EQ(r, 0x78787878l);
    unsigned long anon_fault = per_page(bench_ld_anon_fault, bench_ld_anon_fault_end, nullptr, &r);
    KT_CHECK_EQ(r, 0x5al);
    ktest_diag("fault of a cached file page in a private executable mapping: %lu instructions", file_fault);
    ktest_diag("fault of an anonymous page (first write): %lu instructions", anon_fault);
}
