// timerfd from user mode: nothing to read before the first expiry, a poll
// woken by it, missed periods counted by a later read, the setting read
// back, disarming, and the argument checks.
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/timekeeping.h>
#include <orvex/timerfd.h>
#include <orvex/ktest.h>
#include <orvex/string.h>

#include "user_program.h"

#define USER_PROG(name, body)                                                  \
    extern "C" const u32 name[], name##_end[];                                 \
    __asm__(".section .rodata.ktest_user, \"a\"\n.balign 4\n"                  \
            ".globl " #name "\n" #name ":\n" body                              \
            ".globl " #name "_end\n" #name "_end:\n.previous\n")

// The setting at 520: a 1 ms period starting in 1 ms (lis 9,0xf; ori 0x4240
// = 1000000 ns); the sleep at 560: 6 ms.
#define TIMERFD_PROG_BODY(clock)                                                                         \
    "  li 3, " clock "\n  li 4, 0x800\n  li 0, 306\n  sc\n  mr 20, 3\n  stw 3, 0(31)\n"              \
    "  mr 3, 20\n  addi 4, 31, 512\n  li 5, 8\n  li 0, 3\n  sc\n  stw 3, 4(31)\n"                    \
    "  li 9, 0\n  lis 10, 0xf\n  ori 10, 10, 0x4240\n"                                               \
    "  stw 9, 520(31)\n  stw 10, 524(31)\n  stw 9, 528(31)\n  stw 10, 532(31)\n"                     \
    "  mr 3, 20\n  li 4, 0\n  addi 5, 31, 520\n  li 6, 0\n  li 0, 311\n  sc\n  stw 3, 8(31)\n"       \
    "  stw 20, 600(31)\n  li 9, 1\n  sth 9, 604(31)\n"                                               \
    "  addi 3, 31, 600\n  li 4, 1\n  li 5, 100\n  li 0, 167\n  sc\n  stw 3, 12(31)\n"                \
    "  li 9, 0\n  stw 9, 560(31)\n  lis 10, 0x5b\n  ori 10, 10, 0x8d80\n  stw 10, 564(31)\n"         \
    "  addi 3, 31, 560\n  li 4, 0\n  li 0, 162\n  sc\n"                                              \
    "  mr 3, 20\n  addi 4, 31, 512\n  li 5, 8\n  li 0, 3\n  sc\n  stw 3, 16(31)\n"                   \
    "  mr 3, 20\n  addi 4, 31, 540\n  li 0, 312\n  sc\n  stw 3, 20(31)\n"                            \
    "  li 9, 0\n  stw 9, 520(31)\n  stw 9, 524(31)\n  stw 9, 528(31)\n  stw 9, 532(31)\n"            \
    "  mr 3, 20\n  li 4, 0\n  addi 5, 31, 520\n  li 6, 0\n  li 0, 311\n  sc\n  stw 3, 24(31)\n"      \
    "  mr 3, 20\n  addi 4, 31, 512\n  li 5, 8\n  li 0, 3\n  sc\n  stw 3, 28(31)\n"                   \
    "  mr 3, 20\n  addi 4, 31, 580\n  li 5, 4\n  li 0, 3\n  sc\n  stw 3, 32(31)\n"                   \
    "  li 3, 1\n  li 4, 1\n  li 0, 306\n  sc\n  stw 3, 36(31)\n"                                     \
    "  li 3, 5\n  li 4, 0\n  li 0, 306\n  sc\n  stw 3, 40(31)\n"                                     \
    "  mr 3, 20\n  li 4, 4\n  addi 5, 31, 520\n  li 6, 0\n  li 0, 311\n  sc\n  stw 3, 44(31)\n"      \
    "  mr 3, 20\n  li 0, 6\n  sc\n"                                                                  \
    "  trap\n"
// Monotonic, and the boot-time alarm clock on its alarm timer.
USER_PROG(prog_timerfd, TIMERFD_PROG_BODY("1"));
USER_PROG(prog_timerfd_alarm, TIMERFD_PROG_BODY("9"));

static void timerfd_program_checks(struct ktest* kt, const u32* begin, const u32* end) {
    u32* d = ktest_user::data();
    memset(d, 0, 4096);
    ktest_user::run(begin, end);
    KT_CHECK((int)d[0] >= 0);
    KT_CHECK_EQ(d[1], (u32)EAGAIN);  // not expired yet
    KT_CHECK_EQ(d[2], 0u);
    KT_CHECK_EQ(d[3], 1u);  // poll woken by the expiry
    KT_CHECK_EQ(d[4], 8u);
    u64 ticks = (u64)d[128] << 32 | d[129];
    ktest_diag("expirations read after 6 ms of a 1 ms period: %llu", (unsigned long long)ticks);
    KT_CHECK(ticks >= 5 && ticks <= 9);
    KT_CHECK_EQ(d[5], 0u);
    KT_CHECK_EQ(d[135], 0u);          // interval seconds (the setting read back at 540)
    KT_CHECK_EQ(d[136], 1000000u);    // interval nanoseconds
    KT_CHECK(d[138] <= 1000000u);     // time to the next expiry
    KT_CHECK_EQ(d[6], 0u);            // disarmed
    KT_CHECK_EQ(d[7], (u32)EAGAIN);   // nothing counted after disarming
    KT_CHECK_EQ(d[8], (u32)EINVAL);   // 4-byte read
    KT_CHECK_EQ(d[9], (u32)EINVAL);   // unknown creation flag
    KT_CHECK_EQ(d[10], (u32)EINVAL);  // unknown clock
    KT_CHECK_EQ(d[11], (u32)EINVAL);  // settime flag 4
}

KTEST(timerfd_user, expiry_poll_missed_periods_and_checks) {
    timerfd_program_checks(kt, prog_timerfd, prog_timerfd_end);
}

KTEST(timerfd_user, alarm_clock_timer) { timerfd_program_checks(kt, prog_timerfd_alarm, prog_timerfd_alarm_end); }

extern "C" {
long sys_timerfd_create_entry(register_frame* regs);
long sys_timerfd_settime64_entry(register_frame* regs);
int timekeeping_shift_realtime(const timespec64* offset);
int do_settimeofday64(const timespec64* ts);
}

// An absolute real-time timer that asked to be cancelled reads -ECANCELED
// once after the clock is set, and after a resume whose clock moved.
KTEST(timerfd_user, cancel_on_clock_set_and_resume) {
    s64* page = (s64*)ktest_user::map_data_for_kernel();
    long fd = ktest_user::call(sys_timerfd_create_entry, 0, 0x800);
    KT_ASSERT(fd >= 0);
    file* f = fget((unsigned)fd);
    KT_ASSERT(f);
    auto read_result = [&]() {
        u64 v;
        s64 pos = 0;
        return kernel_read(f, &v, 8, &pos);
    };
    timespec64 start;
    ktime_get_real_ts64(&start);
    for (int round = 0; round < 2; round++) {
        timespec64 now;
        ktime_get_real_ts64(&now);
        page[0] = page[1] = page[3] = 0;
        page[2] = now.tv_sec + 1000;
        // A new setting hears of the earlier clock setting once more.
        long set = round ? -ECANCELED : 0;
        KT_CHECK_EQ(ktest_user::call(sys_timerfd_settime64_entry, (unsigned long)fd, 3, ktest_user::kData, 0), set);
        if (round) KT_CHECK_EQ(ktest_user::call(sys_timerfd_settime64_entry, (unsigned long)fd, 3, ktest_user::kData, 0), 0l);
        KT_CHECK_EQ(read_result(), (long)-EAGAIN);
        if (round == 0) {
            timespec64 later = {now.tv_sec + 5, now.tv_nsec};
            KT_CHECK_EQ(do_settimeofday64(&later), 0);
        } else {
            timespec64 step = {5, 0};
            KT_CHECK_EQ(timekeeping_shift_realtime(&step), 0);
            KT_CHECK_EQ(read_result(), (long)-EAGAIN);  // nobody told yet
            timerfd_on_resume();  // the check runs from a work item
        }
        long r = read_result();
        for (int i = 0; i < 50 && r == -EAGAIN; i++) {
            msleep(1);
            r = read_result();
        }
        KT_CHECK_EQ(r, (long)-ECANCELED);
        KT_CHECK_EQ(read_result(), (long)-EAGAIN);
    }
    fput(f);
    close_fd((unsigned)fd);
    do_settimeofday64(&start);
    ktest_user::unmap_data_for_kernel();
}
