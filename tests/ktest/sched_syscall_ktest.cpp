// The scheduling system calls as their handlers see a caller's registers,
// with user memory at the test's data page.
#include <asm/ptrace.h>
#include <orvex/completion.h>
#include <orvex/delay.h>
#include <orvex/kthread.h>
#include <orvex/ktest.h>
#include <orvex/mm_area.h>
#include <orvex/sched.h>
#include <orvex/string.h>

#include "../../kernel/sched/sched.h"
#include "user_program.h"

// Runs system call handlers directly in kernel context and checks their raw results, so errors
// appear as negative numbers such as -22 (EINVAL). The helper call() turns plain arguments into a
// register frame. Cases that pass memory map one page twice: u is the address given to the handler
// and k is the kernel's view of the same bytes, so a value stored through k is what the handler
// reads. The last case instead switches between two address spaces with a helper thread and
// compares the run queue's copy of the registration word.
u32* mm_membarrier_state(mm_struct* mm);  // the address space's registration word

extern "C" {
long sys_sched_get_priority_max(register_frame*);
long sys_sched_get_priority_min(register_frame*);
long sys_sched_setattr(register_frame*);
long sys_sched_getattr(register_frame*);
long sys_sched_getaffinity(register_frame*);
long sys_sched_setscheduler(register_frame*);
long sys_sched_getscheduler(register_frame*);
long sys_sched_rr_get_interval(register_frame*);
}

namespace {
// Places the arguments in gpr 3 to 6, where the PowerPC system call convention passes them.
// Omitted arguments and the rest of the frame are zero, so a case that leaves out a flags argument
// passes 0.
long call(long (*h)(register_frame*), unsigned long a0, unsigned long a1 = 0, unsigned long a2 = 0,
          unsigned long a3 = 0) {
    register_frame r{};
    r.gpr[3] = a0;
    r.gpr[4] = a1;
    r.gpr[5] = a2;
    r.gpr[6] = a3;
    return h(&r);
}
}  // namespace

KTEST(sched_syscall, priority_ranges) {
    // Policies 1 and 2 have the priority range 1 to 99, and the other known policies report 0 for
    // both ends. The values 4 and -1 name no policy, so both handlers must return -22.
    struct {
        int policy;
        long max, min;
    } cases[] = {{0, 0, 0}, {1, 99, 1}, {2, 99, 1}, {3, 0, 0}, {5, 0, 0}, {6, 0, 0}, {4, -22, -22}, {-1, -22, -22}};
    for (auto& c : cases) {
        KT_CHECK_EQ(call(sys_sched_get_priority_max, (unsigned long)c.policy), c.max);
        KT_CHECK_EQ(call(sys_sched_get_priority_min, (unsigned long)c.policy), c.min);
    }
}

KTEST(sched_syscall, attribute_record_sizes) {
    u8* u = (u8*)ktest_user::map_data_for_kernel();
    u32* k = ktest_user::data();
    memset(k, 0, 128);
    k[0] = 40;  // a size below the first version
    KT_CHECK_EQ(call(sys_sched_setattr, 0, (unsigned long)u, 0), -7);
    // The refusal with -7 (E2BIG) also writes the supported size back: k[0] went in as 40 and must
    // now read 56.
    KT_CHECK_EQ(k[0], 56u);
    memset(k, 0, 128);
    k[0] = 64;
    ((u8*)k)[60] = 1;  // non-zero bytes past the known record
    KT_CHECK_EQ(call(sys_sched_setattr, 0, (unsigned long)u, 0), -7);
    KT_CHECK_EQ(k[0], 56u);
    memset(k, 0, 128);
    // Bytes 56 to 63 lie past the known record. The call above failed because byte 60 was set; the
    // same size passes once they are all zero.
    k[0] = 64;  // a zero tail is accepted: policy normal, nice 0
    KT_CHECK_EQ(call(sys_sched_setattr, 0, (unsigned long)u, 0), 0);
    // The 0xff fill shows which words the handler writes. A 48-byte request covers words 0 to 11,
    // so k[12], at byte offset 48, must keep the fill.
    memset(k, 0xff, 128);
    KT_CHECK_EQ(call(sys_sched_getattr, 0, (unsigned long)u, 48, 0), 0);
    KT_CHECK_EQ(k[0], 48u);
    KT_CHECK_EQ(k[1], 0u);            // policy
    KT_CHECK_EQ(k[12], 0xffffffffu);  // clamp fields not written
    KT_CHECK_EQ(call(sys_sched_getattr, 0, (unsigned long)u, 40, 0), -22);
    KT_CHECK_EQ(call(sys_sched_setattr, 0, 0, 0), -22);
    ktest_user::unmap_data_for_kernel();
}

KTEST(sched_syscall, affinity_lengths) {
    u8* u = (u8*)ktest_user::map_data_for_kernel();
    u32* k = ktest_user::data();
    // The markers show how far the handler writes. Lengths 2 and 0 are refused; with 8 bytes
    // offered it returns 4, the bytes it stored, so k[0] holds the mask with CPU 0 set and k[1]
    // keeps its marker.
    k[0] = k[1] = 0xdeadbeef;
    KT_CHECK_EQ(call(sys_sched_getaffinity, 0, 2, (unsigned long)u), -22);
    KT_CHECK_EQ(call(sys_sched_getaffinity, 0, 0, (unsigned long)u), -22);
    KT_CHECK_EQ(call(sys_sched_getaffinity, 0, 8, (unsigned long)u), 4);
    KT_CHECK_EQ(k[0], 1u);
    KT_CHECK_EQ(k[1], 0xdeadbeefu);
    ktest_user::unmap_data_for_kernel();
}

KTEST(sched_syscall, setscheduler_checks) {
    u8* u = (u8*)ktest_user::map_data_for_kernel();
    u32* k = ktest_user::data();
    k[0] = 0;
    KT_CHECK_EQ(call(sys_sched_setscheduler, 0, 1, (unsigned long)u), -22);  // FIFO needs a priority
    k[0] = 5;
    KT_CHECK_EQ(call(sys_sched_setscheduler, 0, 0, (unsigned long)u), -22);  // normal takes none
    KT_CHECK_EQ(call(sys_sched_setscheduler, 0, (unsigned long)-1, (unsigned long)u), -22);
    // The three refused calls must leave the caller's policy at 0.
    KT_CHECK_EQ(call(sys_sched_getscheduler, 0), 0);
    // A fair task with the base slice reports a round-robin interval of 0.
    KT_CHECK_EQ(call(sys_sched_rr_get_interval, 0, (unsigned long)u), 0);
    // k[0] still held 5 from the earlier priority, so reading 0 here proves that the interval was
    // written.
    KT_CHECK_EQ(k[0], 0u);
    KT_CHECK_EQ(k[1], 0u);
    ktest_user::unmap_data_for_kernel();
}

extern "C" long sys_membarrier(register_frame*);

KTEST(sched_syscall, membarrier_commands) {
    // The query returns a mask of supported commands, bits 0 to 9. That makes 0x400 the first
    // command outside it, refused below.
    KT_CHECK_EQ(call(sys_membarrier, 0), 0x3ff);
    KT_CHECK_EQ(call(sys_membarrier, 0x1), 0);
    KT_CHECK_EQ(call(sys_membarrier, 0x1, 1), -22);
    KT_CHECK_EQ(call(sys_membarrier, 0x400), -22);
    long regs = call(sys_membarrier, 0x200);
    // Command 0x8 needs the registration made by 0x10 and otherwise fails with -1 (EPERM).
    // Registration belongs to the address space and may already exist, so the failure is checked
    // only when 0x200 reports that bit clear.
    if (!(regs & 0x10)) KT_CHECK_EQ(call(sys_membarrier, 0x8), -1);
    KT_CHECK_EQ(call(sys_membarrier, 0x10), 0);
    KT_CHECK_EQ(call(sys_membarrier, 0x8), 0);
    KT_CHECK(call(sys_membarrier, 0x200) & 0x10);
    KT_CHECK_EQ(call(sys_membarrier, 0x80, 2), -22);
}

namespace {

// Shared by the test and its helper thread. It lives on the test's stack, so the test must wait
// for done before it returns.
struct barrier_switch_state {
    mm_struct* mm;
    u32 after_adopt, after_switch;
    completion adopted, go, done;
};

int barrier_switch_fn(void* data) {
    auto* st = (barrier_switch_state*)data;
    kthread_adopt_mm(st->mm);
    st->after_adopt = this_rq()->mm_barrier_state;
    // The test's thread runs in another space meanwhile; the switch back
    // into this one must copy its registrations again.
    complete(&st->adopted);
    wait_for_completion(&st->go);
    // Read before the address space is dropped, since the value has to be the one loaded by the
    // switch back into this thread.
    st->after_switch = this_rq()->mm_barrier_state;
    kthread_drop_mm(st->mm);
    complete(&st->done);
    return 0;
}

}  // namespace

// Switching into a task's address space copies the space's registrations
// to the run queue.
KTEST(sched_syscall, switch_copies_membarrier_registrations) {
    mm_struct* mm = mm_allocate();
    mm_struct* other = mm_allocate();
    KT_ASSERT(mm && other);
    __atomic_store_n(mm_membarrier_state(mm), 0x13u, __ATOMIC_RELAXED);
    mm_struct* saved = current->mm;
    mm_use(other);  // no registrations
    barrier_switch_state st = {};
    st.mm = mm;
    init_completion(&st.adopted);
    init_completion(&st.go);
    init_completion(&st.done);
    task_struct* t = kthread_run_on_node(barrier_switch_fn, &st, -1, "ktest-mb-switch");
    bool started = !IS_ERR(t);
    // Starts as a value that cannot pass for the expected 0 if the read below never happens.
    u32 in_other = ~0u;
    if (started) {
        wait_for_completion(&st.adopted);
        in_other = this_rq()->mm_barrier_state;
        complete(&st.go);
        wait_for_completion(&st.done);
    }
    // The test's thread goes back to its own address space before the temporary one is released,
    // and before an assertion can end the case.
    mm_use(saved);
    mm_drop_user(other);
    KT_ASSERT(started);
    KT_CHECK_EQ(st.after_adopt, 0x13u);
    KT_CHECK_EQ(in_other, 0u);
    KT_CHECK_EQ(st.after_switch, 0x13u);
    mm_drop_user(mm);
}
