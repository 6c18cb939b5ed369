// The system-call table and the result convention of the exit path.
#include <orvex/irqflags.h>
#include <asm/syscall.h>
#include <orvex/ktest.h>
#include <orvex/sched.h>

static long ret_value;
static long fake_handler(register_frame*) { return ret_value; }

// Runs the exit conversion of one result on a user frame.
static void exit_with(register_frame* r, long result) {
    *r = register_frame{};
    r->msr = MSR_USER;
    r->trap_number = 0xc00;
    syscall_exit_finish(result, r, 0);
    mtmsr(MSR_KERNEL);  // the exit path leaves RI and EE clear for the restore
}

KTEST(syscall, unknown_numbers) {
    register_frame r{};
    r.msr = MSR_USER;
    r.trap_number = 0xc00;
    KT_CHECK_EQ(syscall_dispatch(&r, 472), -38l);
    KT_CHECK_EQ(syscall_dispatch(&r, 0xffffffff), -38l);
    KT_CHECK_EQ(syscall_dispatch(&r, 17), -38l);  // a slot without a handler
    mtmsr(MSR_KERNEL);
    KT_CHECK(sys_call_table[471] != nullptr);
}

KTEST(syscall, error_convention) {
    static const struct {
        long result;
        unsigned long r3;
        bool so;
    } cases[] = {
        {-38, 38, true}, {-4095, 4095, true}, {-4096, 0xfffff000, false},
        {-1, 1, true},   {0, 0, false},       {12345, 12345, false},
    };
    register_frame r;
    for (auto& c : cases) {
        exit_with(&r, c.result);
        KT_CHECK_EQ(r.gpr[3], c.r3);
        KT_CHECK_EQ((r.ccr & 0x10000000) != 0, c.so);
        KT_CHECK_EQ(r.syscall_result, (unsigned long)c.result);
    }
}

KTEST(syscall, no_error_flag) {
    register_frame r;
    set_tsk_thread_flag(current, TIF_NOERROR);
    exit_with(&r, -1);
    KT_CHECK_EQ(r.gpr[3], 0xfffffffful);
    KT_CHECK(!(r.ccr & 0x10000000));
    KT_CHECK(!(current->flags & TIF_NOERROR));  // gone for the next call
    exit_with(&r, -1);
    KT_CHECK(r.ccr & 0x10000000);
    (void)fake_handler;
}
