// The process-control reads (floating-point exception mode, unaligned
// access control) store their word through the checked user copy: each
// store passes the copy check once, a good address gets the word and a
// kernel address is refused.
#include <asm/asm-offsets.h>
#include <asm/switch_to.h>
#include <orvex/ktest.h>
#include <orvex/sched.h>

#include "../../../tests/ktest/user_program.h"

extern "C" unsigned long user_copy_checks;

KTEST(prctl_reads, words_go_through_the_checked_copy) {
    u32* seen = (u32*)ktest_user::map_data_for_kernel();
    KT_ASSERT(seen);
    unsigned long at = (unsigned long)seen;
    task_struct* t = current;
    unsigned long saved_align = t->thread.align_ctl, saved_fpexc = t->thread.fpexc_mode;
    t->thread.align_ctl = 2;
    t->thread.fpexc_mode = MSR_FE0;
    static const struct {
        int (*get)(task_struct*, unsigned long);
        u32 want;
    } reads[] = {{fpexc_mode_get, 2}, {unalign_ctl_get, 2}};
    for (const auto& r : reads) {
        ktest_user::data()[0] = 0xdeadbeef;
        unsigned long before = user_copy_checks;
        KT_CHECK_EQ(r.get(t, at), 0);
        KT_CHECK_EQ(user_copy_checks, before + 1);
        KT_CHECK_EQ(ktest_user::data()[0], r.want);
        before = user_copy_checks;
        KT_CHECK_EQ(r.get(t, 0xc0000000ul), -14);
        KT_CHECK_EQ(r.get(t, 0xafc00000ul - 3), -14);
        KT_CHECK_EQ(user_copy_checks, before + 2);
    }
    t->thread.align_ctl = saved_align;
    t->thread.fpexc_mode = saved_fpexc;
    ktest_user::unmap_data_for_kernel();
}
