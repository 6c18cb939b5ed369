// The processor as a program sees it: both halves of the floating-point
// registers and the quantization registers belong to the process (across
// switches, handlers, fork and exec), and the faults a program raises come
// as their signals with the codes and addresses of the PowerPC convention,
// with the kernel's line for an unhandled one; a misaligned floating-point
// access completed by the kernel gives what the instruction gives; and no
// register holds a value of the kernel's after exec or a system call.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/klog.h>
#include <sys/wait.h>
#include <unistd.h>

#include "syscalls.h"
#include "utest.h"

// The programs are built for the FP unit: float code would use the FP
// registers, so the register checks below handle values only as their IEEE
// bit patterns, in integer code, and what these routines leave in the
// registers stays between calls.
// Paired-single instructions as words: psq_l/psq_st fN, 8N(r3) with GQR0
// (zero: two plain singles), psq_l f1 with GQR3 and a single element.
extern "C" {
void ps_put_all(const unsigned* pairs);  // f0-f31 = (pairs[2n], pairs[2n+1]), singles
void ps_get_all(unsigned* pairs);
void fp_touch();                      // any FP instruction: the unit goes live
void gqr3_write(unsigned v);
unsigned gqr3_read();
void gqr_read_all(unsigned* out);
void gqr3_load(const void* src, unsigned long long* out);  // f1.ps0 through GQR3, as a double
void trap_illegal();
void trap_privileged();
void trap_trap();
void trap_dcbz_l(void* line);
void trap_lwarx(const void* p);
void trap_fdiv(const unsigned long long* one_zero);
extern const unsigned trap_fdiv_at[];
}

__asm__(R"(
    .text
    .macro each_fpr op
    .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    .long \op | (\n << 21) | (3 << 16) | (8 * \n)
    .endr
    .endm
    .globl ps_put_all
ps_put_all:
    each_fpr 0xe0000000
    blr
    .globl ps_get_all
ps_get_all:
    each_fpr 0xf0000000
    blr
    .globl fp_touch
fp_touch:
    fmr 0, 0
    blr
    .globl gqr3_write
gqr3_write:
    mtspr 915, 3
    blr
    .globl gqr3_read
gqr3_read:
    mfspr 3, 915
    blr
    .globl gqr_read_all
gqr_read_all:
    .irp n, 0,1,2,3,4,5,6,7
    mfspr 5, 912 + \n
    stw 5, 4 * \n(3)
    .endr
    blr
    .globl gqr3_load
gqr3_load:
    .long 0xe023b000        # psq_l f1, 0(r3), W=1, GQR3
    stfd 1, 0(4)
    blr
    .globl trap_illegal
trap_illegal:
    .long 0
    blr
    .globl trap_privileged
trap_privileged:
    mfmsr 3
    blr
    .globl trap_trap
trap_trap:
    trap
    blr
    .globl trap_dcbz_l
trap_dcbz_l:
    .long 0x100007ec | (3 << 11)   # dcbz_l 0, r3
    blr
    .globl trap_lwarx
trap_lwarx:
    lwarx 4, 0, 3
    blr
    .globl trap_fdiv
trap_fdiv:
    mtfsb1 27               # FPSCR ZE: division by zero enabled
    lfd 1, 0(3)
    lfd 2, 8(3)
    .globl trap_fdiv_at
trap_fdiv_at:
    fdiv 3, 1, 2
    blr
)");

namespace {

// The single and the double of a whole number 1..2^23.
unsigned single_of(unsigned k) {
    int e = 31 - __builtin_clz(k);
    return ((127u + e) << 23) | ((k << (23 - e)) & 0x7fffffu);
}
unsigned long long double_of(unsigned k) {
    int e = 31 - __builtin_clz(k);
    return ((1023ull + e) << 52) | (((unsigned long long)k << (52 - e)) & 0xfffffffffffffull);
}

// Pattern `p` in f0-f31: pair n holds (p + n, p + 100 + n).
unsigned pattern_value(int p, int slot) { return (unsigned)(p + slot / 2 + (slot % 2) * 100); }
void pattern(unsigned* pairs, int p) {
    for (int n = 0; n < 64; n++) pairs[n] = single_of(pattern_value(p, n));
}

// The first register pair that differs from pattern p, or -1.
int pattern_mismatch(int p) {
    unsigned want[64], got[64];
    pattern(want, p);
    ps_get_all(got);
    for (int n = 0; n < 64; n++)
        if (got[n] != want[n]) return n;
    return -1;
}

bool all_zero_now() {
    unsigned got[64];
    ps_get_all(got);
    for (unsigned f : got)
        if (f) return false;
    return true;
}

int wait_exit(pid_t pid) {
    int st;
    if (pid <= 0 || waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

bool become(unsigned uid) { return uid == 0 || (__sys_setgid(uid) == 0 && __sys_setuid(uid) == 0); }

constexpr unsigned kNobody = 65534;
constexpr unsigned kUsers[] = {0, kNobody};
constexpr bool kBoth[] = {true, false};
// GQR3 with unsigned bytes for loads and stores (type 4, scale 0), and
// with signed halfwords (type 7).
constexpr unsigned kGqrU8 = 0x00040004, kGqrS16 = 0x00070007;
constexpr unsigned long long kSevenD = 0x401c000000000000, kMinusTwoD = 0xc000000000000000;
const unsigned char kSeven[4] = {7, 0, 0, 0};
const unsigned char kMinusTwo[4] = {0xff, 0xfe, 0, 0};

unsigned long long load3(const void* src) {
    unsigned long long d = 0;
    gqr3_load(src, &d);
    return d;
}

// ---- what an exec'd copy of this program checks (utest_run_self) ----

// "--fp-fresh UID": right after exec, as UID, the FP registers are all
// zero in both halves.  "--gqr-fresh UID": the quantization registers are
// their reset values (zero) in the saved copy and once the unit is live,
// and GQR3 loads a plain single.  "--gqr-cold 0": a GQR3 write before
// any FP use takes effect at the first one.
UTEST_SETUP(exec_checks) {
    char cmd[256];
    long n = utest_read_file("/proc/self/cmdline", cmd, sizeof(cmd) - 1);
    if (n <= 0) return;
    cmd[n] = 0;
    const char* opt = cmd + strlen(cmd) + 1;
    if (opt >= cmd + n) return;
    const char* arg = opt + strlen(opt) + 1;
    unsigned uid = arg < cmd + n ? (unsigned)atoi(arg) : 0;
    if (!strcmp(opt, "--fp-fresh")) {
        if (!become(uid)) _exit(10);
        _exit(all_zero_now() ? 0 : 1);
    }
    if (!strcmp(opt, "--gqr-fresh")) {
        if (!become(uid)) _exit(10);
        unsigned g[8];
        gqr_read_all(g);  // the unit is not live yet: the saved copy
        for (unsigned v : g)
            if (v) _exit(1);
        fp_touch();
        gqr_read_all(g);
        for (unsigned v : g)
            if (v) _exit(2);
        const unsigned one_and_a_half = 0x3fc00000;
        _exit(load3(&one_and_a_half) == 0x3ff8000000000000ull ? 0 : 3);
    }
    if (!strcmp(opt, "--gqr-cold")) {
        gqr3_write(kGqrU8);
        if (gqr3_read() != kGqrU8) _exit(1);
        if (load3(kSeven) != kSevenD) _exit(2);
        fp_touch();
        _exit(gqr3_read() == kGqrU8 ? 0 : 3);
    }
}

}  // namespace

// ---- both halves of the FP registers ----

// Another process, of this user or of another, runs paired-single code
// between every two steps of this one: each keeps its own registers, and
// neither sees the other's second halves.
UTEST(paired, halves_kept_across_switches) {
    for (unsigned uid : kUsers) {
        int to_child[2], to_parent[2];
        REQUIRE(pipe(to_child) == 0 && pipe(to_parent) == 0);
        unsigned a[64];
        pattern(a, 1);
        ps_put_all(a);
        pid_t pid = fork();
        if (pid == 0) {
            if (!become(uid)) _exit(10);
            unsigned b[64];
            pattern(b, 1000);
            char c;
            for (int round = 0; round < 5; round++) {
                if (read(to_child[0], &c, 1) != 1) _exit(11);
                ps_put_all(b);
                if (write(to_parent[1], &c, 1) != 1) _exit(12);
                if (read(to_child[0], &c, 1) != 1) _exit(11);
                if (pattern_mismatch(1000) >= 0) _exit(13);
                if (write(to_parent[1], &c, 1) != 1) _exit(12);
            }
            _exit(0);
        }
        REQUIRE(pid > 0);
        char c = 'x';
        int bad = -1;
        for (int round = 0; round < 10 && bad < 0; round++) {
            if (write(to_child[1], &c, 1) != 1 || read(to_parent[0], &c, 1) != 1) break;
            bad = pattern_mismatch(1);
        }
        if (bad >= 0) printf("# uid %u: f%d.ps%d differs\n", uid, bad / 2, bad % 2);
        CHECK(bad < 0);
        close(to_child[1]);
        CHECK(wait_exit(pid) == 0);
        close(to_child[0]);
        close(to_parent[0]);
        close(to_parent[1]);
    }
}

// A new program starts with zero registers, both halves, whatever the
// process that ran before it left in them.
UTEST(paired, exec_starts_with_zero_halves) {
    for (unsigned uid : kUsers) {
        unsigned a[64];
        pattern(a, 7);
        ps_put_all(a);
        CHECK(utest_run_self("--fp-fresh", (int)uid) == 0);
    }
}

// The child's registers are the parent's at the fork, whatever the parent
// loads after it.
UTEST(paired, fork_copies_both_halves) {
    int go[2];
    REQUIRE(pipe(go) == 0);
    unsigned a[64], b[64];
    pattern(a, 3);
    pattern(b, 300);
    ps_put_all(a);
    pid_t pid = fork();
    if (pid == 0) {
        char c;
        if (read(go[0], &c, 1) != 1) _exit(2);
        _exit(pattern_mismatch(3) < 0 ? 0 : 1);
    }
    REQUIRE(pid > 0);
    ps_put_all(b);
    CHECK(write(go[1], "x", 1) == 1);
    CHECK(wait_exit(pid) == 0);
    CHECK(pattern_mismatch(300) < 0);
}

namespace {
int handler_seen_ps1 = -2;   // first mismatch of the frame's second halves
int handler_seen_ps0 = -2;
// The machine context of a handler's frame: FP registers at 192, the
// second halves at 464, both as doubles.
void check_frame(const unsigned char* mc) {
    handler_seen_ps0 = handler_seen_ps1 = -1;
    for (int n = 0; n < 32; n++) {
        unsigned long long d0, d1;
        memcpy(&d0, mc + 192 + 8 * n, 8);
        memcpy(&d1, mc + 464 + 8 * n, 8);
        if (d0 != double_of(pattern_value(5, 2 * n)) && handler_seen_ps0 < 0) handler_seen_ps0 = n;
        if (d1 != double_of(pattern_value(5, 2 * n + 1)) && handler_seen_ps1 < 0) handler_seen_ps1 = n;
    }
}
void on_usr1_info(int, void*, void* uc) {
    unsigned mc;
    memcpy(&mc, (const unsigned char*)uc + 48, 4);
    check_frame((const unsigned char*)(unsigned long)mc);
    unsigned b[64];
    pattern(b, 2000);
    ps_put_all(b);
    // What the frame holds is what comes back: f6's second half.
    unsigned long long six = double_of(606);
    memcpy((unsigned char*)(unsigned long)mc + 464 + 8 * 6, &six, 8);
}
void on_usr1_plain(int) {
    unsigned b[64];
    pattern(b, 2000);
    ps_put_all(b);
}
}  // namespace

// A handler that uses paired singles itself: the frame carries both halves
// (the second at machine context + 464), and sigreturn brings them back.
UTEST(paired, halves_kept_across_a_handler) {
    for (bool info : kBoth) {
        struct sigaction sa = {};
        sa.sa_handler = info ? (sighandler_t)(void*)on_usr1_info : on_usr1_plain;
        sa.sa_flags = info ? SA_SIGINFO : 0;
        REQUIRE(sigaction(SIGUSR1, &sa, nullptr) == 0);
        unsigned a[64];
        pattern(a, 5);
        ps_put_all(a);
        raise(SIGUSR1);
        unsigned got[64];
        ps_get_all(got);
        if (info) {
            CHECK(handler_seen_ps0 == -1);
            CHECK(handler_seen_ps1 == -1);
            CHECK(got[2 * 6 + 1] == single_of(606));
            got[2 * 6 + 1] = a[2 * 6 + 1];
        }
        int bad = -1;
        for (int n = 0; n < 64 && bad < 0; n++)
            if (got[n] != a[n]) bad = n;
        if (bad >= 0) printf("# %s frame: f%d.ps%d differs\n", info ? "rt" : "plain", bad / 2, bad % 2);
        CHECK(bad < 0);
    }
}

// ---- the quantization registers ----

// Written while the unit is live: the live register, kept over a switch.
UTEST(gqr, write_with_the_unit_live) {
    fp_touch();
    gqr3_write(kGqrU8);
    CHECK(gqr3_read() == kGqrU8);
    CHECK(load3(kSeven) == kSevenD);
    __sys_sched_yield();
    usleep(1000);  // another task runs
    CHECK(gqr3_read() == kGqrU8);
    CHECK(load3(kSeven) == kSevenD);
}

// Written before the program's first FP instruction: the saved copy,
// which the unit takes when it goes live.
// (This process leaves another setting live.)
UTEST(gqr, write_with_the_unit_not_live) {
    fp_touch();
    gqr3_write(kGqrS16);
    CHECK(utest_run_self("--gqr-cold", 0) == 0);
}

// Two processes of two users with different GQR3 settings, alternating:
// each loads through its own.
UTEST(gqr, two_processes_of_two_users) {
    int to_child[2], to_parent[2];
    REQUIRE(pipe(to_child) == 0 && pipe(to_parent) == 0);
    fp_touch();
    gqr3_write(kGqrU8);
    pid_t pid = fork();
    if (pid == 0) {
        if (!become(kNobody)) _exit(10);
        if (gqr3_read() != kGqrU8) _exit(11);  // inherited
        gqr3_write(kGqrS16);
        char c;
        for (int round = 0; round < 5; round++) {
            if (read(to_child[0], &c, 1) != 1) _exit(12);
            if (load3(kMinusTwo) != kMinusTwoD || gqr3_read() != kGqrS16) _exit(13);
            if (write(to_parent[1], &c, 1) != 1) _exit(12);
        }
        _exit(0);
    }
    REQUIRE(pid > 0);
    char c = 'x';
    bool ok = true;
    for (int round = 0; round < 5 && ok; round++) {
        ok = write(to_child[1], &c, 1) == 1 && read(to_parent[0], &c, 1) == 1;
        ok = ok && load3(kSeven) == kSevenD && gqr3_read() == kGqrU8;
    }
    CHECK(ok);
    CHECK(wait_exit(pid) == 0);
}

UTEST(gqr, fork_copies_them) {
    for (bool live : kBoth) {
        if (live) fp_touch();
        gqr3_write(kGqrU8);
        pid_t pid = fork();
        if (pid == 0) _exit(gqr3_read() == kGqrU8 && load3(kSeven) == kSevenD ? 0 : 1);
        CHECK(wait_exit(pid) == 0);
        // Leaves the unit not live for the second round: a handler's return
        // reloads the state lazily.
        signal(SIGUSR2, [](int) {});
        raise(SIGUSR2);
    }
}

// A handler's return while another process's settings are live (this
// one's unit was given up at a switch) keeps this process's own.
UTEST(gqr, kept_across_a_handler_after_a_switch) {
    fp_touch();
    gqr3_write(kGqrU8);
    int done[2];
    REQUIRE(pipe(done) == 0);
    pid_t pid = fork();
    if (pid == 0) {
        fp_touch();
        gqr3_write(kGqrS16);
        _exit(write(done[1], "x", 1) == 1 ? 0 : 1);
    }
    char c;
    CHECK(read(done[0], &c, 1) == 1);  // the child ran: its settings are live
    CHECK(wait_exit(pid) == 0);
    signal(SIGUSR2, [](int) {});
    raise(SIGUSR2);
    CHECK(gqr3_read() == kGqrU8);
    CHECK(load3(kSeven) == kSevenD);
}

// A register move the kernel emulates while another process keeps its own
// setting live: a switch in the middle of the emulation must neither lose
// the write nor show the other process's value.  Many moves at each side
// so that switches land inside them.
UTEST(gqr, emulated_moves_against_switches) {
    pid_t pid = fork();
    if (pid == 0) {
        for (;;) {
            fp_touch();
            gqr3_write(kGqrS16);
            if (gqr3_read() != kGqrS16) _exit(1);
        }
    }
    REQUIRE(pid > 0);
    int bad = 0;
    for (unsigned i = 0; i < 40000 && !bad; i++) {
        unsigned v = kGqrU8 | (i & 0x3f) << 8;  // the store scale changes at each move
        fp_touch();
        gqr3_write(v);
        if (gqr3_read() != v) bad = 1 + (int)i;
    }
    if (bad) printf("# move %d read back another value\n", bad - 1);
    CHECK(bad == 0);
    kill(pid, SIGKILL);
    CHECK(wait_exit(pid) == 128 + SIGKILL);
}

// A new program starts with every quantization register at its reset
// value, zero, whatever this one (of another user, too) set.
UTEST(gqr, exec_resets_them) {
    for (unsigned uid : kUsers) {
        fp_touch();
        gqr3_write(kGqrU8);
        CHECK(utest_run_self("--gqr-fresh", (int)uid) == 0);
    }
}

// ---- the compiler's floating point ----

namespace {
unsigned bits_of(float f) {
    unsigned b;
    memcpy(&b, &f, 4);
    return b;
}
unsigned long long bits_of(double d) {
    unsigned long long b;
    memcpy(&b, &d, 8);
    return b;
}
}  // namespace

// Float code in these programs runs on the FP unit (conversions through
// fctiwz and the 2^52 bias): the IEEE results, rounded to nearest.
UTEST(fp, arithmetic_and_conversions) {
    volatile int seven = 7, minus3 = -3, int_min = -2147483647 - 1;
    volatile unsigned u_max = 4294967295u;
    volatile float f_m275 = -2.75f, f_one = 1.0f, f_three = 3.0f, f_15 = 1.5f, f_11 = 1.1f;
    volatile double d_3e9 = 3e9, d_01 = 0.1, d_02 = 0.2, d_03 = 0.3, d_big = 1e308, d_m0 = -0.0;
    CHECK(bits_of((float)seven) == 0x40e00000u);
    CHECK(bits_of((float)minus3) == 0xc0400000u);
    CHECK(bits_of((double)int_min) == 0xc1e0000000000000ull);
    CHECK(bits_of((double)u_max) == 0x41efffffffe00000ull);
    CHECK((int)f_m275 == -2);
    CHECK((unsigned)d_3e9 == 3000000000u);
    CHECK(bits_of((double)f_11) == 0x3ff19999a0000000ull);
    CHECK(bits_of((float)d_01) == 0x3dcccccdu);
    CHECK(bits_of(f_one / f_three) == 0x3eaaaaabu);
    CHECK(bits_of(f_15 * f_15) == 0x40100000u);
    CHECK(bits_of(d_01 + d_02) == 0x3fd3333333333334ull);
    CHECK(bits_of((double)(d_big * 10.0)) == 0x7ff0000000000000ull);
    CHECK(bits_of(d_02 - d_01) == 0x3fb999999999999aull);
    CHECK(d_01 + d_02 != d_03);
    CHECK(d_m0 == 0.0 && bits_of(d_m0 + 0.0) == 0);
    // Each product stored first: in one expression the compiler may fuse
    // a*b - a*b into a multiply-subtract, whose exact product gives -inf.
    volatile double inf = d_big * 10.0;
    volatile double nan = inf - inf;
    CHECK(bits_of((double)nan) == 0x7ff8000000000000ull);  // the default NaN
    CHECK(nan != nan);
    CHECK(!(nan < 1.0));
    CHECK(!(nan >= 1.0));
    CHECK(!(nan == nan));
}

// ---- faults raised from user mode ----

namespace {

unsigned char line_buf[64] __attribute__((aligned(32)));
unsigned long fault_data;  // a data address only the faulting child knows
const unsigned long long kOneZero[2] = {0x3ff0000000000000, 0};

// The uncached page of a device's registers (the co-processor mailbox's),
// mapped through /dev/mem; 0 when this process may not.
unsigned long uncached_page() {
    int fd = open("/dev/mem", O_RDONLY);
    if (fd < 0) return 0;
    long p = __sys_mmap(0, 4096, 1 /* read */, 1 /* shared */, fd, 0x0d800000);
    close(fd);
    return p > 0 || p < -4095 ? (unsigned long)p : 0;
}

struct fault_case {
    const char* name;
    int sig;
    int code;           // si_code as the PowerPC convention numbers it
    const char* text;   // the kernel's name of the signal
    const void* insn;   // the faulting instruction
    const void* data;   // si_addr when it is a data address known here
    bool data_addr;     // si_addr is the data address, else the instruction's
    void (*run)();      // raises it; returns only when nothing came
};

// Codes: SIGILL 1 illegal opcode, 5 privileged opcode; SIGTRAP 1
// breakpoint; SIGFPE 3 division by zero; SIGBUS 1 misaligned address, 3
// object error (an access the memory cannot take; its address is the
// child's own mapping).
const fault_case kFaults[] = {
    {"illegal", SIGILL, 1, "illegal instruction", (const void*)trap_illegal, nullptr, false, [] { trap_illegal(); }},
    {"privileged", SIGILL, 5, "illegal instruction", (const void*)trap_privileged, nullptr, false,
     [] { trap_privileged(); }},
    {"dcbz_l", SIGILL, 1, "illegal instruction", (const void*)trap_dcbz_l, nullptr, false,
     [] { trap_dcbz_l(line_buf); }},
    {"trap", SIGTRAP, 1, "unhandled trap", (const void*)trap_trap, nullptr, false, [] { trap_trap(); }},
    {"fdiv", SIGFPE, 3, "floating point exception", (const void*)trap_fdiv_at, nullptr, false,
     [] {
         __sys_process_control(12, 3);  // precise FP exceptions
         trap_fdiv(kOneZero);
     }},
    {"lwarx_misaligned", SIGBUS, 1, "bus error", (const void*)trap_lwarx, line_buf + 2, true,
     [] { trap_lwarx(line_buf + 2); }},
    {"lwarx_uncached", SIGBUS, 3, "bus error", (const void*)trap_lwarx, nullptr, true,
     [] {
         unsigned long p = uncached_page();
         if (!p) _exit(77);
         fault_data = p;
         trap_lwarx((const void*)p);
     }},
};

int report_fd = -1;
void on_fault(int, void* si, void*) {
    unsigned w[5];
    memcpy(w, si, 16);  // signal, errno, code, address
    w[4] = (unsigned)fault_data;
    ssize_t r = write(report_fd, w, sizeof(w));
    _exit(r == sizeof(w) ? 0 : 2);
}

// The mapping of the program's loadable segment that holds addr, from the
// program headers at the image base: file offset, start and size in pages.
bool mapping_of(unsigned long addr, unsigned long* offset, unsigned long* start, unsigned long* size) {
    const unsigned char* elf = (const unsigned char*)0x10000000;
    if (memcmp(elf, "\x7f" "ELF", 4)) return false;
    unsigned phoff, word[6];
    unsigned short phentsize, phnum;
    memcpy(&phoff, elf + 28, 4);
    memcpy(&phentsize, elf + 42, 2);
    memcpy(&phnum, elf + 44, 2);
    for (unsigned i = 0; i < phnum; i++) {
        memcpy(word, elf + phoff + i * phentsize, sizeof(word));  // type, offset, vaddr, paddr, filesz, memsz
        unsigned long s = word[2] & ~0xfffu, e = (word[2] + word[5] + 0xfff) & ~0xfffu;
        if (word[0] == 1 && addr >= s && addr < e) {
            *offset = word[1] & ~0xfffu;
            *start = s;
            *size = e - s;
            return true;
        }
    }
    return false;
}

}  // namespace

// Each fault with a handler, as root and as another user: the signal, its
// code and its address.
UTEST(traps, signal_code_and_address) {
    for (const fault_case& c : kFaults) {
        for (unsigned uid : kUsers) {
            if (uid == 0 && geteuid() != 0) continue;
            int p[2];
            REQUIRE(pipe(p) == 0);
            pid_t pid = fork();
            if (pid == 0) {
                close(p[0]);
                report_fd = p[1];
                if (uid && !become(uid)) _exit(10);
                struct sigaction sa = {};
                sa.sa_handler = (sighandler_t)(void*)on_fault;
                sa.sa_flags = SA_SIGINFO;
                sigaction(c.sig, &sa, nullptr);
                c.run();
                _exit(3);  // no signal came
            }
            close(p[1]);
            unsigned w[5] = {};
            long got = read(p[0], w, sizeof(w));
            close(p[0]);
            int st = wait_exit(pid);
            if (st == 77) continue;  // this user may not map the uncached page
            unsigned long want = (unsigned long)(c.data_addr ? c.data : c.insn);
            if (c.data_addr && !c.data) want = w[4];
            bool ok = got == (long)sizeof(w) && st == 0 && (int)w[0] == c.sig && (int)w[2] == c.code &&
                      want && w[3] == want;
            if (!ok)
                printf("# %s as %u: status %d, signal %u code %u addr %x (want %d %d %lx)\n", c.name, uid, st, w[0],
                       w[2], w[3], c.sig, c.code, want);
            CHECK(ok);
        }
    }
}

// Each fault unhandled: the kernel's line names the signal, the addresses,
// the code and the mapping of the instruction ("in processor[offset,start+size]").
UTEST(traps, unhandled_line_names_the_mapping) {
    if (geteuid() != 0) utest_skip("the kernel log needs privilege");
    for (const fault_case& c : kFaults) {
        pid_t pid = fork();
        if (pid == 0) {
            long lim[2] = {0, 0};
            __sys_setrlimit(4, lim);  // RLIMIT_CORE: no core file
            c.run();
            _exit(3);
        }
        int st = wait_exit(pid);
        if (st == 77) continue;
        CHECK(st == 128 + c.sig);
        unsigned long insn = (unsigned long)c.insn, offset = 0, start = 0, size = 0;
        REQUIRE(mapping_of(insn, &offset, &start, &size));
        char head[160], nip[40], tail[96];
        snprintf(head, sizeof(head), "processor[%d]: %s (%d) at ", pid, c.text, c.sig);
        snprintf(nip, sizeof(nip), " nip %lx lr ", insn);
        snprintf(tail, sizeof(tail), " code %x in processor[%lx,%lx+%lx]\n", c.code, offset, start, size);
        unsigned long want_at = (unsigned long)(c.data_addr ? c.data : c.insn);
        bool ok = false;
        static char log[1 << 16];
        int n = klogctl(SYSLOG_ACTION_READ_ALL, log, sizeof(log) - 1);
        char* at = n > 0 ? (log[n] = 0, strstr(log, head)) : nullptr;
        char* nl = at ? strchr(at, '\n') : nullptr;
        if (at && nl) {
            char* a = at + strlen(head);
            char* after;
            unsigned long shown = strtoul(a, &after, 16);
            char* code = strstr(after, " code ");
            ok = (want_at == 0 || shown == want_at) && !strncmp(after, nip, strlen(nip)) && code && code < nl &&
                 !strncmp(code, tail, strlen(tail));
        }
        if (!ok) {
            printf("# %s: want \"%s%lx%s...%s\"\n", c.name, head, want_at, nip, tail);
            utest_print_log_lines("processor[");
        }
        CHECK(ok);
    }
}

// ---- what the kernel leaves in a program's registers ----

namespace {

// The records of /test/regs-report (userland/tests/helpers/regs_report.S).
constexpr int kFirstWords = 36, kCallWords = 32, kCalls = 14;
constexpr int kSlotR0 = 0, kSlotR3 = 1, kSlotXer = 12, kSlotCr = 13;  // CTR is slot 11
constexpr int kCallGetuid = 2, kCallClose = 4, kCallRead = 5;
constexpr unsigned kEbadf = 9, kSo = 0x10000000;
const char* const kCallNames[kCalls] = {"getpid", "getppid", "getuid", "sched_yield", "close(-1)", "read(-1)",
                                        "write", "brk", "umask", "uname", "clock_gettime", "times",
                                        "getcwd", "open"};

const char* slot_name(int s) {
    static const char* const names[] = {"r0", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10",
                                        "r11", "r12", "ctr", "xer", "cr"};
    return names[s];
}

// The helper run as uid, exec'd by the C library's execve; what it wrote.
long regs_report(unsigned uid, unsigned char* out, long size) {
    int p[2];
    if (pipe(p)) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        if (!become(uid) || dup2(p[1], 1) != 1) _exit(10);
        char* argv[] = {(char*)"regs-report", nullptr};
        char* envp[] = {nullptr};
        execve("/test/regs-report", argv, envp);
        _exit(11);
    }
    close(p[1]);
    long got = 0, n;
    while (got < size && (n = read(p[0], out + got, size - got)) > 0) got += n;
    close(p[0]);
    return wait_exit(pid) == 0 ? got : -1;
}

}  // namespace

// At a program's first instruction every register but r1 is zero (r0 may
// still hold the number of the exec call), and CTR, XER, LR and CR too.
// After a call, r3 and CR0[SO] are its answer, the rest of CR is the
// program's own, and r0, r4-r12, CTR and XER hold either zero or what the
// program had in them: never a value of the kernel's.  /proc/self/syscall
// shows a read's unused arguments as the call before it left them.
UTEST(registers, none_of_the_kernels_after_exec_and_calls) {
    for (unsigned uid : kUsers) {
        static unsigned char out[4096];
        long got = regs_report(uid, out, sizeof(out) - 1);
        long records = (kFirstWords + kCalls * kCallWords) * 4;
        if (got <= records) printf("# uid %u: the helper wrote %ld bytes\n", uid, got);
        REQUIRE(got > records);
        unsigned w[kFirstWords + kCalls * kCallWords];
        memcpy(w, out, sizeof(w));
        int bad = 0;
        auto complain = [&](const char* when, const char* reg, unsigned got_v, unsigned before) {
            printf("# uid %u: %s: %s = %08x (before %08x)\n", uid, when, reg, got_v, before);
            bad++;
        };
        if (w[0] != 0 && w[0] != 11) complain("after exec", "r0", w[0], 0);
        if (!w[1]) complain("after exec", "r1", w[1], 0);
        static const char* const first[] = {"ctr", "xer", "lr", "cr"};
        for (int r = 2; r < kFirstWords; r++) {
            char name[8];
            snprintf(name, sizeof(name), "r%d", r);
            if (w[r]) complain("after exec", r < 32 ? name : first[r - 32], w[r], 0);
        }
        for (int k = 0; k < kCalls; k++) {
            const unsigned* before = w + kFirstWords + k * kCallWords;
            const unsigned* after = before + kCallWords / 2;
            for (int s = kSlotR0; s <= kSlotXer; s++)
                if (s != kSlotR3 && after[s] && after[s] != before[s])
                    complain(kCallNames[k], slot_name(s), after[s], before[s]);
            bool failed = k == kCallClose || k == kCallRead;
            unsigned want_cr = (before[kSlotCr] & ~kSo) | (failed ? kSo : 0);
            if (after[kSlotCr] != want_cr) complain(kCallNames[k], "cr", after[kSlotCr], before[kSlotCr]);
            if ((failed && after[kSlotR3] != kEbadf) || (k == kCallGetuid && after[kSlotR3] != uid))
                complain(kCallNames[k], "r3", after[kSlotR3], before[kSlotR3]);
        }
        // "nr a1 ... a6 sp pc": the read (3) of 255 bytes, r6-r8 as the open left them.
        out[got] = 0;
        const char* text = (const char*)out + records;
        unsigned long f[9] = {};
        char* at = (char*)text;
        for (int i = 0; i < 9; i++) f[i] = strtoul(at, &at, 0);
        bool args_ok = f[0] == 3 && f[3] == 255;
        for (int i = 4; i <= 6; i++) args_ok = args_ok && (f[i] == 0 || f[i] == 0x5a5a0002u + i);
        if (!args_ok) {
            printf("# uid %u: /proc/self/syscall: %s\n", uid, text);
            bad++;
        }
        CHECK(bad == 0);
    }
}

// ---- misaligned floating-point accesses ----

// fpx_NAME(in, out, ea, base): f0-f31 from in (as ps_put_all), one access
// of f5 at ea through r8 = ea - 3 (and r9 = 3 for the indexed forms), all
// registers to out (as ps_get_all) and r8 afterwards to *base.
extern "C" {
void fpx_lfs(const unsigned*, unsigned*, void*, unsigned long*);
void fpx_lfsx(const unsigned*, unsigned*, void*, unsigned long*);
void fpx_lfsu(const unsigned*, unsigned*, void*, unsigned long*);
void fpx_lfsux(const unsigned*, unsigned*, void*, unsigned long*);
void fpx_lfd(const unsigned*, unsigned*, void*, unsigned long*);
void fpx_stfs(const unsigned*, unsigned*, void*, unsigned long*);
void fpx_stfsx(const unsigned*, unsigned*, void*, unsigned long*);
void fpx_stfsu(const unsigned*, unsigned*, void*, unsigned long*);
void fpx_stfsux(const unsigned*, unsigned*, void*, unsigned long*);
void fpx_stfd(const unsigned*, unsigned*, void*, unsigned long*);
}

__asm__(R"asm(
    .text
    .macro fpx name, insn
    .globl fpx_\name
fpx_\name:
    each_fpr 0xe0000000
    addi 8, 5, -3
    li 9, 3
    \insn
    stw 8, 0(6)
    mr 3, 4
    each_fpr 0xf0000000
    blr
    .endm
    fpx lfs, "lfs 5, 3(8)"
    fpx lfsx, "lfsx 5, 8, 9"
    fpx lfsu, "lfsu 5, 3(8)"
    fpx lfsux, "lfsux 5, 8, 9"
    fpx lfd, "lfd 5, 3(8)"
    fpx stfs, "stfs 5, 3(8)"
    fpx stfsx, "stfsx 5, 8, 9"
    fpx stfsu, "stfsu 5, 3(8)"
    fpx stfsux, "stfsux 5, 8, 9"
    fpx stfd, "stfd 5, 3(8)"
)asm");

namespace {

// 7.0 as an IEEE single, in the compiler's own encoding of the literal.
constexpr unsigned kSevenSingle = __builtin_bit_cast(unsigned, 7.0f);

struct FpAccessRow {
    const char* name;
    void (*run)(const unsigned*, unsigned*, void*, unsigned long*);
    bool load, update;
    unsigned size;
};

const FpAccessRow kFpAccessRows[] = {
    {"lfs", fpx_lfs, true, false, 4},       {"lfsx", fpx_lfsx, true, false, 4},
    {"lfsu", fpx_lfsu, true, true, 4},      {"lfsux", fpx_lfsux, true, true, 4},
    {"lfd", fpx_lfd, true, false, 8},       {"stfs", fpx_stfs, false, false, 4},
    {"stfsx", fpx_stfsx, false, false, 4},  {"stfsu", fpx_stfsu, false, true, 4},
    {"stfsux", fpx_stfsux, false, true, 4}, {"stfd", fpx_stfd, false, false, 8},
};

// One row at ea: the registers after it, the memory at ea, r8 after it.
struct FpAccessResult {
    unsigned regs[64];
    unsigned char mem[8];
    unsigned long base;
};

FpAccessResult fp_access_at(const FpAccessRow& row, unsigned char* ea, unsigned single = kSevenSingle) {
    FpAccessResult r = {};
    unsigned in[64];
    pattern(in, 1);
    memset(ea, 0, 8);
    if (row.size == 4) memcpy(ea, &single, 4);
    else memcpy(ea, &kSevenD, 8);
    row.run(in, r.regs, ea, &r.base);
    memcpy(r.mem, ea, 8);
    return r;
}

// The failures of every row, misaligned (one byte off a word, so the kernel
// completes it) against aligned (the processor's own), and against the
// rules: a single load sets both halves of its register with paired
// singles on, a double load the first only; no other register changes;
// a store writes the first half (narrowed for a single); an update form
// leaves the address in its base register.
int fp_access_rows() {
    static unsigned char area[64] __attribute__((aligned(16)));
    int bad = 0;
    for (const FpAccessRow& row : kFpAccessRows) {
        FpAccessResult a = fp_access_at(row, area + 8);
        FpAccessResult m = fp_access_at(row, area + 33);
        unsigned want[64];
        pattern(want, 1);
        unsigned char want_mem[8] = {};
        if (row.load) {
            want[10] = kSevenSingle;
            if (row.size == 4) want[11] = kSevenSingle;
            memcpy(want_mem, row.size == 4 ? (const void*)&kSevenSingle : (const void*)&kSevenD, row.size);
        } else if (row.size == 4) {
            memcpy(want_mem, &want[10], 4);
        } else {
            unsigned long long d = double_of(pattern_value(1, 10));
            memcpy(want_mem, &d, 8);
        }
        const FpAccessResult* both[2] = {&a, &m};
        unsigned char* eas[2] = {area + 8, area + 33};
        for (int i = 0; i < 2; i++) {
            const FpAccessResult& r = *both[i];
            const char* how = i ? "misaligned" : "aligned";
            for (int n = 0; n < 64; n++)
                if (r.regs[n] != want[n]) {
                    printf("# uid %u, %s %s: f%d.ps%d = %08x, want %08x\n", getuid(), how, row.name, n / 2, n % 2,
                           r.regs[n], want[n]);
                    bad++;
                }
            if (memcmp(r.mem, want_mem, 8)) {
                printf("# uid %u, %s %s: memory differs\n", getuid(), how, row.name);
                bad++;
            }
            unsigned long want_base = (unsigned long)eas[i] - (row.update ? 0 : 3);
            if (r.base != want_base) {
                printf("# uid %u, %s %s: base %lx, want %lx\n", getuid(), how, row.name, r.base, want_base);
                bad++;
            }
        }
        // The widening of the edges of the single format (signed zero,
        // denormals, the largest, an infinity, a signalling and a quiet
        // NaN) as the processor does it.
        static const unsigned kEdges[] = {0x80000000, 0x00000001, 0x807fffff, 0x7f7fffff,
                                          0x7f800000, 0x7f800001, 0xffc00000};
        for (unsigned v : kEdges) {
            if (!row.load || row.size != 4) break;
            FpAccessResult ea = fp_access_at(row, area + 8, v), em = fp_access_at(row, area + 33, v);
            if (memcmp(ea.regs, em.regs, sizeof(ea.regs))) {
                printf("# uid %u, misaligned %s of %08x: registers differ from the aligned load's\n", getuid(),
                       row.name, v);
                bad++;
            }
        }
    }
    return bad;
}

}  // namespace

// Each misaligned single and double access, completed by the kernel, gives
// exactly what the instruction gives aligned, as root and as uid 65534.
UTEST(alignment, floating_point_accesses_as_the_instruction_gives) {
    for (unsigned uid : kUsers) {
        pid_t pid = fork();
        if (pid == 0) {
            if (!become(uid)) _exit(100);
            int bad = fp_access_rows();
            fflush(stdout);
            _exit(bad > 99 ? 99 : bad);
        }
        CHECK(wait_exit(pid) == 0);
    }
}
