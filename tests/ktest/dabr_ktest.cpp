// A data-address breakpoint hit: the breakpoint is cleared and the task
// gets SIGTRAP; a hit on a kernel access (a copy to a watched user buffer)
// is no kernel failure.
#include <orvex/irqflags.h>
#include <asm/processor.h>
#include <asm/switch_to.h>
#include <asm/traps.h>
#include <orvex/ktest.h>
#include <orvex/sched.h>

extern "C" void data_storage_exception(register_frame* regs);

static void watch(unsigned long addr) {
    arch_hw_breakpoint bp{addr & ~7ul, 0x6, 4};  // translated writes
    current->thread.dabr = bp.address;
    current->thread.dabr_type = bp.type;
    current->thread.dabr_len = bp.len;
    breakpoint_set(&bp);
}

KTEST(dabr, hit_from_a_user_frame_clears_the_breakpoint) {
    watch(0x10000000);
    register_frame r{};
    r.msr = MSR_USER;
    r.nip = 0x10000100;
    r.trap_number = 0x300;
    r.dar = 0x10000000;
    r.dsisr = 0x02400000;  // store, breakpoint match
    unsigned long flags;
    local_irq_save(flags);
    data_storage_exception(&r);
    local_irq_restore(flags);
    KT_CHECK_EQ(mfspr(SPRN_DABR), 0ul);
    KT_CHECK_EQ(current->thread.dabr, 0ul);
    KT_CHECK_EQ(current->thread.trap_nr, 4ul);
    current->thread.trap_nr = 0;
}

KTEST(dabr, hit_on_a_kernel_store_continues) {
    static volatile u32 watched;
    watch((unsigned long)&watched);
    watched = 0x1234;  // stops in the breakpoint, then completes
    KT_CHECK_EQ(watched, 0x1234u);
    KT_CHECK_EQ(mfspr(SPRN_DABR), 0ul);
    KT_CHECK_EQ(current->thread.dabr, 0ul);
    clear_tsk_thread_flag(current, TIF_SIGPENDING);
    current->thread.trap_nr = 0;
}
