// The context switch between the boot thread and a new kernel thread, and
// the per-task process controls.
#include <orvex/irqflags.h>
#include <asm/switch_to.h>
#include <orvex/ktest.h>
#include <orvex/sched.h>
#include <orvex/string.h>

// Switches by hand between the boot thread and a worker task built in static storage, without
// going through the scheduler. The worker records what it sees in the static variables, and the
// boot side checks them after control returns. Interrupts are off across the switches, and boot
// must be set first because the worker switches back to it. The later cases check per-task
// controls and the initial user frame without switching.
static task_struct worker;
static kernel_stack worker_stack;
static volatile int worker_runs;
static task_struct* worker_saw_prev;
static task_struct* worker_current;
static unsigned long worker_sprg3;
static task_struct* boot;

static int worker_fn(void* arg) {
    for (;;) {
        worker_runs = worker_runs + *(int*)arg;
        worker_current = current;
        worker_sprg3 = mfspr(SPRN_SPRG3);
        local_irq_disable();
        // This call returns only when the boot side switches here again, so worker_saw_prev is
        // first set on the second entry.
        worker_saw_prev = task_switch(&worker, boot);
    }
    return 0;
}

KTEST(switch, kernel_thread_round_trip) {
    static int step = 5;
    boot = current;
    memset(&worker, 0, sizeof(worker));
    worker.preempt_count = 2;  // as the switch routine hands it over
    worker.stack = &worker_stack;
    worker_stack.words[0] = STACK_END_MAGIC;  // the switch looks at it
    worker.process_flags = PF_KTHREAD;
    worker.pid = 2;
    worker.thread.pgdir_phys = boot->thread.pgdir_phys;
    kernel_clone_args args{};
    args.fn = worker_fn;
    args.fn_arg = &step;
    KT_ASSERT(thread_copy(&worker, &args) == 0);
    unsigned long sp_before = (unsigned long)__builtin_frame_address(0);
    local_irq_disable();
    task_struct* prev = task_switch(boot, &worker);
    KT_CHECK(prev == &worker);
    KT_CHECK_EQ(worker_runs, 5);
    KT_CHECK(worker_current == &worker);
    // SPRG3 holds the physical address of the current task's thread state, which is its kernel
    // virtual address minus 0xc0000000.
    KT_CHECK_EQ(worker_sprg3, (unsigned long)&worker.thread - 0xc0000000ul);
    KT_CHECK(current == boot);
    KT_CHECK_EQ(mfspr(SPRN_SPRG3), (unsigned long)&boot->thread - 0xc0000000ul);
    prev = task_switch(boot, &worker);  // resumes inside the loop
    KT_CHECK(prev == &worker);
    // The second entry finishes the pending switch and goes round the loop once more, adding
    // another step: 5 + 5 = 10.
    KT_CHECK_EQ(worker_runs, 10);
    KT_CHECK(worker_saw_prev == boot);
    KT_CHECK_EQ((unsigned long)__builtin_frame_address(0), sp_before);
    KT_CHECK(stack_pointer_valid(worker.thread.ksp, &worker, 16));
    KT_CHECK(!stack_pointer_valid(worker.thread.ksp, boot, 16));
    KT_CHECK(!stack_pointer_valid(0x1000, &worker, 16));
    local_irq_enable();
}

// Task records are too big for the test's own stack.
static task_struct controls_task, controls_kthread;

KTEST(switch, process_controls) {
    task_struct& t = controls_task;
    register_frame r{};
    r.msr = MSR_USER;
    t.thread.regs = &r;
    KT_CHECK_EQ(fpexc_mode_set(&t, 4), -22);
    KT_CHECK_EQ(fpexc_mode_set(&t, 0x80), -22);
    KT_CHECK_EQ(fpexc_mode_set(&t, 3), 0);
    KT_CHECK_EQ(t.thread.fpexc_mode, (unsigned long)(MSR_FE0 | MSR_FE1));
    // Mode 1 is refused, while 2 sets MSR_LE in the saved user frame and 0 clears it.
    KT_CHECK_EQ(endian_set(&t, 1), -22);
    KT_CHECK_EQ(endian_set(&t, 2), 0);
    KT_CHECK(r.msr & MSR_LE);
    KT_CHECK_EQ(endian_set(&t, 0), 0);
    KT_CHECK(!(r.msr & MSR_LE));
    KT_CHECK_EQ(endian_get(&t, 0xafc00000), -14);
    task_struct& k = controls_kthread;
    KT_CHECK_EQ(endian_set(&k, 0), -22);  // no user frame
}

KTEST(switch, program_start_frame) {
    register_frame r;
    // The fill pattern makes registers that are never written visible, so the zeros expected in
    // gpr 31 and ccr prove they were cleared.
    memset(&r, 0x5a, sizeof(r));
    program_start(&r, 0x10000100, 0x7ffffff0);
    KT_CHECK_EQ(r.nip, 0x10000100ul);
    KT_CHECK_EQ(r.gpr[1], 0x7ffffff0ul);
    // 0xd032 is EE, PR, ME, IR, DR and RI: 0x8000 + 0x4000 + 0x1000 + 0x20 + 0x10 + 0x2. Floating
    // point starts disabled.
    KT_CHECK_EQ(r.msr, 0xd032ul);
    KT_CHECK_EQ(r.gpr[31], 0ul);
    KT_CHECK_EQ(r.ccr, 0ul);
    KT_CHECK(!(r.msr & MSR_FP));
}
