// A user task created with a start function: the function runs in the
// kernel, then the task goes to user mode through the exit work, so work
// flagged by the function is done before the first user instruction.
#include <orvex/irqflags.h>
#include <asm/mmu.h>
#include <asm/processor.h>
#include <asm/switch_to.h>
#include <asm/traps.h>
#include <orvex/ktest.h>
#include <orvex/sched.h>
#include <orvex/string.h>

extern "C" void program_start(register_frame* regs, unsigned long entry, unsigned long sp);

static constexpr unsigned long kUserCode = 0x10000000, kUserStack = 0x10001000;
alignas(4096) static u32 us_code[1024];
alignas(4096) static u32 us_data[1024];
alignas(4096) static pgd_t us_pgd[1024];
alignas(4096) static pte_t us_pte[1024];
static task_struct us_task;
static kernel_stack us_kstack;
static volatile bool us_reached_user;
static volatile unsigned long us_flags_in_user;
static volatile int us_dirty_reg;  // the first register of the user's trap frame that is not clean, or -1
static task_struct* us_boot;

static int us_start_fn(void*) {
    program_start(current->thread.regs, kUserCode, kUserStack + 4096 - 64);
    set_tsk_thread_flag(current, TIF_NOTIFY_RESUME);
    return 0;
}

// The user program's trap: note what the task looked like in user mode and
// go back to the boot thread for good.
static bool us_trap(register_frame* regs) {
    us_flags_in_user = READ_ONCE(current->flags);
    // What the program found at its first instruction: r1 its stack, every
    // other register zero (none of the start function's or the switch's).
    us_dirty_reg = -1;
    for (int i = 31; i >= 0; i--)
        if (i != 1 && regs->gpr[i]) us_dirty_reg = i;
    if (us_dirty_reg < 0 && (regs->ctr || regs->xer || regs->lr || regs->ccr)) us_dirty_reg = 32;
    us_reached_user = true;
    task_switch(&us_task, us_boot);
    return true;
}

KTEST(user_start, exit_work_before_the_first_user_instruction) {
    us_code[0] = 0x7fe00008;  // trap
    flush_icache_range((unsigned long)us_code, (unsigned long)us_code + 4);
    memset(us_pgd, 0, sizeof(us_pgd));
    memset(us_pte, 0, sizeof(us_pte));
    us_pgd[kUserCode >> PGDIR_SHIFT] = __pa(us_pte);
    us_pte[(kUserCode >> PAGE_SHIFT) & 0x3ff] = __pa(us_code) | 0x315;
    us_pte[(kUserStack >> PAGE_SHIFT) & 0x3ff] = __pa(us_data) | 0x595;

    us_boot = current;
    memset(&us_task, 0, sizeof(us_task));
    us_task.preempt_count = 2;  // as the switch routine hands it over
    us_task.stack = &us_kstack;
    us_kstack.words[0] = STACK_END_MAGIC;  // its interrupt return looks at it
    us_task.pid = 3;
    us_task.thread.pgdir_phys = __pa(us_pgd);
    kernel_clone_args args{};
    args.fn = us_start_fn;
    KT_ASSERT(thread_copy(&us_task, &args) == 0);
    user_trap_hook = us_trap;
    local_irq_disable();
    task_switch(us_boot, &us_task);
    user_trap_hook = nullptr;
    hash_flush_pte_range(0, kUserCode, &us_pte[(kUserCode >> PAGE_SHIFT) & 0x3ff], 2);

    KT_CHECK(us_reached_user);
    KT_CHECK(current == us_boot);
    KT_CHECK_EQ(us_flags_in_user & TIF_NOTIFY_RESUME, 0ul);
    KT_CHECK_EQ(us_flags_in_user & TIF_RESTOREALL, 0ul);
    KT_CHECK_EQ(us_dirty_reg, -1);
    local_irq_enable();
}
