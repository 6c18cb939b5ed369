// Processes and signals from user mode: fork, vfork, exit and wait4, a
// handler run on the user stack with its frame and sigreturn, blocked
// masks, and the identification calls, all through the 0xc00 vector.
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/pid.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/string.h>

#include "sched_test_util.h"
#include "user_program.h"

using ktest_user::kCode;
using ktest_user::kData;

#define USER_PROG(name, body)                                                  \
    extern "C" const u32 name[], name##_end[];                                 \
    __asm__(".section .rodata.ktest_user, \"a\"\n.balign 4\n"                  \
            ".globl " #name "\n" #name ":\n" body                              \
            ".globl " #name "_end\n" #name "_end:\n.previous\n")

// fork: the child exits with 259; the parent waits twice (the second wait
// has no child left); then vfork with a child that exits at once.
USER_PROG(prog_fork_wait,
          "  li 0, 2\n  sc\n"
          "  cmpwi 3, 0\n  bne 1f\n"
          "  li 3, 259\n  li 0, 1\n  sc\n"
          "1: stw 3, 0(31)\n"
          "  li 3, -1\n  addi 4, 31, 8\n  li 5, 0\n  li 6, 0\n  li 0, 114\n  sc\n"
          "  stw 3, 4(31)\n"
          "  li 3, -1\n  addi 4, 31, 12\n  li 5, 0\n  li 6, 0\n  li 0, 114\n  sc\n"
          "  stw 3, 16(31)\n  mfcr 4\n  stw 4, 20(31)\n"
          "  li 0, 189\n  sc\n"
          "  cmpwi 3, 0\n  bne 2f\n"
          "  li 3, 7\n  li 0, 1\n  sc\n"
          "2: stw 3, 24(31)\n"
          "  li 3, -1\n  addi 4, 31, 28\n  li 5, 0\n  li 6, 0\n  li 0, 114\n  sc\n"
          "  stw 3, 32(31)\n"
          "  trap\n");

KTEST(tasks_user, fork_exit_wait4) {
    u32* d = ktest_user::data();
    memset(d, 0, 64);
    ktest_user::run(prog_fork_wait, prog_fork_wait_end);
    KT_CHECK((int)d[0] > 1);                  // the child's pid
    KT_CHECK_EQ(d[1], d[0]);                  // reaped by wait4
    KT_CHECK_EQ(d[2], 0x300u);                // exit(259): only the low byte counts
    KT_CHECK_EQ(d[4], (u32)ECHILD);           // no child left
    KT_CHECK(d[5] & 0x10000000);              // reported as an error
    KT_CHECK((int)d[6] > (int)d[0]);          // the vfork child
    KT_CHECK_EQ(d[8], d[6]);
    KT_CHECK_EQ(d[7], 0x700u);
    task_struct* c;
    list_for_each_entry(c, &current->children, sibling) {  // each zombie reaped once
        KT_CHECK(c->pid != (int)d[0]);
        KT_CHECK(c->pid != (int)d[6]);
    }
}

// A real-time handler for SIGUSR1: it records its arguments and the stack,
// changes r20 (which sigreturn must give back), and returns through the
// trampoline.  Before the signal the program blocks it, sends it, reads
// the pending set and unblocks it; r20 and r31 are checked after.
USER_PROG(prog_handler,
          "  bl 1f\n"
          // handler: r3 sig, r4 info, r5 ucontext, r6 frame
          "  stw 3, 64(31)\n  stw 4, 68(31)\n  stw 5, 72(31)\n  stw 6, 76(31)\n  stw 1, 80(31)\n"
          "  lwz 7, 8(4)\n  stw 7, 84(31)\n"   // si_code
          "  lwz 7, 0(4)\n  stw 7, 88(31)\n"   // si_signo
          "  lwz 7, 48(5)\n  stw 7, 92(31)\n"  // uc_regs
          "  lwz 7, 96(31)\n  addi 7, 7, 1\n  stw 7, 96(31)\n"
          "  li 20, 0\n"
          "  blr\n"
          "1: mflr 9\n"
          // action at 200(31): handler, flags SA_SIGINFO|SA_RESTORER clear, restorer 0, mask 0
          "  stw 9, 200(31)\n  li 8, 4\n  stw 8, 204(31)\n  li 8, 0\n  stw 8, 208(31)\n"
          "  stw 8, 212(31)\n  stw 8, 216(31)\n"
          "  li 3, 10\n  addi 4, 31, 200\n  li 5, 0\n  li 6, 8\n  li 0, 173\n  sc\n  stw 3, 100(31)\n"
          // block SIGUSR1 (bit 9 of word 0)
          "  li 8, 0x200\n  stw 8, 224(31)\n  li 8, 0\n  stw 8, 228(31)\n"
          "  li 3, 0\n  addi 4, 31, 224\n  li 5, 0\n  li 6, 8\n  li 0, 174\n  sc\n"
          "  li 0, 20\n  sc\n  mr 21, 3\n"
          "  mr 3, 21\n  li 4, 10\n  li 0, 37\n  sc\n  stw 3, 104(31)\n"
          "  lwz 8, 96(31)\n  stw 8, 108(31)\n"  // not yet run while blocked
          "  addi 3, 31, 232\n  li 4, 8\n  li 0, 175\n  sc\n"
          "  lis 20, 0x1234\n  ori 20, 20, 0x5678\n"
          "  li 3, 1\n  addi 4, 31, 224\n  li 5, 0\n  li 6, 8\n  li 0, 174\n  sc\n"
          // the handler ran on the way out of that call
          "  stw 20, 112(31)\n  stw 3, 116(31)\n  stw 31, 120(31)\n  stw 1, 124(31)\n"
          "  trap\n");

KTEST(tasks_user, handler_frame_and_sigreturn) {
    u32* d = ktest_user::data();
    memset(d, 0, 256);
    ktest_user::run(prog_handler, prog_handler_end);
    unsigned long sp0 = kData + 4096 - 64;
    KT_CHECK_EQ(d[25], 0u);    // sigaction
    KT_CHECK_EQ(d[26], 0u);    // kill
    KT_CHECK_EQ(d[27], 0u);    // blocked: not delivered yet
    KT_CHECK_EQ(d[58] & 0x200, 0x200u);  // sigpending shows it
    KT_CHECK_EQ(d[24], 1u);    // ran once
    KT_CHECK_EQ(d[16], (u32)SIGUSR1);
    // The real-time frame: 1536 bytes rounded to 16 below the stack, the
    // information at 0, the ucontext at 128, the machine context at 320,
    // and the handler's stack 80 bytes below the frame.
    unsigned long frame = (sp0 - 1536) & ~15ul;
    KT_CHECK_EQ(d[19], frame);
    KT_CHECK_EQ(d[17], frame);
    KT_CHECK_EQ(d[18], frame + 128);
    KT_CHECK_EQ(d[23], frame + 320);
    KT_CHECK_EQ(d[20], frame - 80);
    KT_CHECK_EQ(d[22], (u32)SIGUSR1);
    KT_CHECK_EQ(d[21], 0u);                 // sent by kill: code 0
    const u32* tramp = (const u32*)((char*)d + (frame + 320 + 456 - kData));
    KT_CHECK_EQ(tramp[0], 0x380000acu);
    KT_CHECK_EQ(tramp[1], 0x44000002u);
    KT_CHECK_EQ(d[28], 0x12345678u);        // r20 given back by sigreturn
    KT_CHECK_EQ(d[29], 0u);                 // the unblocking call's result
    KT_CHECK_EQ(d[30], kData);
    KT_CHECK_EQ(d[31], sp0);
}

// The plain frame for a handler without SA_SIGINFO.
USER_PROG(prog_plain,
          "  bl 1f\n"
          "  stw 3, 64(31)\n  stw 4, 68(31)\n  stw 1, 72(31)\n  li 20, 0\n  blr\n"
          "1: mflr 9\n"
          "  stw 9, 200(31)\n  li 8, 0\n  stw 8, 204(31)\n  stw 8, 208(31)\n  stw 8, 212(31)\n  stw 8, 216(31)\n"
          "  li 3, 12\n  addi 4, 31, 200\n  li 5, 0\n  li 6, 8\n  li 0, 173\n  sc\n"
          "  li 0, 20\n  sc\n"
          "  lis 20, 0x0bad\n  ori 20, 20, 0xcafe\n"
          "  li 4, 12\n  li 0, 37\n  sc\n"
          "  stw 20, 76(31)\n  stw 1, 80(31)\n  trap\n");

KTEST(tasks_user, plain_frame) {
    u32* d = ktest_user::data();
    memset(d, 0, 256);
    ktest_user::run(prog_plain, prog_plain_end);
    unsigned long sp0 = kData + 4096 - 64;
    unsigned long frame = (sp0 - 1248) & ~15ul;
    KT_CHECK_EQ(d[16], (u32)SIGUSR2);
    KT_CHECK_EQ(d[17], frame);              // the sigcontext at the frame's start
    KT_CHECK_EQ(d[18], frame - 64);
    const u32* sc = (const u32*)((char*)d + (frame - kData));
    KT_CHECK_EQ(sc[4], (u32)SIGUSR2);
    KT_CHECK_EQ(sc[7], frame + 32);
    const u32* tramp = (const u32*)((char*)d + (frame + 32 + 456 - kData));
    KT_CHECK_EQ(tramp[0], 0x38000077u);
    KT_CHECK_EQ(tramp[1], 0x44000002u);
    KT_CHECK_EQ(d[19], 0x0badcafeu);
    KT_CHECK_EQ(d[20], sp0);
}

// A default action: the forked child takes SIGABRT (core-dump class) and
// the parent sees it killed by it; without a program format to write a
// dump, no core bit.
USER_PROG(prog_default_kill,
          "  li 0, 2\n  sc\n"
          "  cmpwi 3, 0\n  bne 1f\n"
          "  li 0, 20\n  sc\n  li 4, 6\n  li 0, 37\n  sc\n"
          "  li 3, 1\n  li 0, 1\n  sc\n"
          "1: stw 3, 0(31)\n"
          "  li 3, -1\n  addi 4, 31, 8\n  li 5, 0\n  li 6, 0\n  li 0, 114\n  sc\n"
          "  stw 3, 4(31)\n"
          "  trap\n");

KTEST(tasks_user, core_dump_signal_ends_the_child) {
    u32* d = ktest_user::data();
    memset(d, 0, 64);
    ktest_user::run(prog_default_kill, prog_default_kill_end);
    KT_CHECK_EQ(d[1], d[0]);
    KT_CHECK_EQ(d[2], 0x6u);  // SIGABRT, no dump written
}

// Job control: a spinning child is stopped, continued and killed; the
// parent sees each change through wait4.
USER_PROG(prog_job_control,
          "  li 0, 2\n  sc\n"
          "  cmpwi 3, 0\n  bne 1f\n"
          "0: b 0b\n"
          "1: mr 20, 3\n  stw 3, 0(31)\n"
          "  mr 3, 20\n  li 4, 19\n  li 0, 37\n  sc\n"
          "  mr 3, 20\n  addi 4, 31, 4\n  li 5, 2\n  li 6, 0\n  li 0, 114\n  sc\n  stw 3, 8(31)\n"
          "  mr 3, 20\n  li 4, 18\n  li 0, 37\n  sc\n"
          "  mr 3, 20\n  addi 4, 31, 12\n  li 5, 8\n  li 6, 0\n  li 0, 114\n  sc\n  stw 3, 16(31)\n"
          "  mr 3, 20\n  li 4, 9\n  li 0, 37\n  sc\n"
          "  mr 3, 20\n  addi 4, 31, 20\n  li 5, 0\n  li 6, 0\n  li 0, 114\n  sc\n  stw 3, 24(31)\n"
          "  trap\n");

KTEST(tasks_user, stop_continue_kill) {
    u32* d = ktest_user::data();
    memset(d, 0, 64);
    ktest_user::run(prog_job_control, prog_job_control_end);
    KT_CHECK_EQ(d[2], d[0]);
    KT_CHECK_EQ(d[1], 0x137fu);  // stopped by SIGSTOP
    KT_CHECK_EQ(d[4], d[0]);
    KT_CHECK_EQ(d[3], 0xffffu);  // continued
    KT_CHECK_EQ(d[6], d[0]);
    KT_CHECK_EQ(d[5], 9u);       // killed by SIGKILL
}

// Queued real-time signals keep every instance and its information;
// classic ones coalesce.  Both are taken with sigtimedwait and a zero
// timeout while blocked.
USER_PROG(prog_rt_queue,
          // block 40 (word 1 bit 7) and SIGUSR2 (word 0 bit 11)
          "  li 8, 0x800\n  stw 8, 224(31)\n  li 8, 0x80\n  stw 8, 228(31)\n"
          "  li 3, 0\n  addi 4, 31, 224\n  li 5, 0\n  li 6, 8\n  li 0, 174\n  sc\n"
          "  li 0, 20\n  sc\n  mr 23, 3\n"
          // information record at 256: code -1, value 77 at offset 20
          "  li 8, -1\n  stw 8, 264(31)\n  li 8, 77\n  stw 8, 276(31)\n"
          "  mr 3, 23\n  li 4, 40\n  addi 5, 31, 256\n  li 0, 177\n  sc\n  stw 3, 0(31)\n"
          "  mr 3, 23\n  li 4, 40\n  addi 5, 31, 256\n  li 0, 177\n  sc\n"
          "  mr 3, 23\n  li 4, 12\n  li 0, 37\n  sc\n"
          "  mr 3, 23\n  li 4, 12\n  li 0, 37\n  sc\n"
          // zero timeout at 240
          "  li 8, 0\n  stw 8, 240(31)\n  stw 8, 244(31)\n"
          "  li 20, 0\n"
          "1: addi 3, 31, 224\n  addi 4, 31, 512\n  addi 5, 31, 240\n  li 6, 8\n  li 0, 176\n  sc\n"
          "  slwi 9, 20, 2\n  addi 9, 9, 64\n  stwx 3, 31, 9\n"
          "  lwz 8, 520(31)\n  addi 9, 9, 32\n  stwx 8, 31, 9\n"
          "  lwz 8, 532(31)\n  addi 9, 9, 32\n  stwx 8, 31, 9\n"
          "  addi 20, 20, 1\n  cmpwi 20, 4\n  blt 1b\n"
          "  trap\n");

KTEST(tasks_user, realtime_queue_and_timed_wait) {
    u32* d = ktest_user::data();
    memset(d, 0, 1024);
    ktest_user::run(prog_rt_queue, prog_rt_queue_end);
    KT_CHECK_EQ(d[0], 0u);
    // Classic signals first (SIGUSR2 once), then two of 40 with their value.
    KT_CHECK_EQ(d[16], 12u);
    KT_CHECK_EQ(d[17], 40u);
    KT_CHECK_EQ(d[18], 40u);
    KT_CHECK_EQ(d[19], (u32)EAGAIN);
    KT_CHECK_EQ(d[25], (u32)SI_QUEUE);
    KT_CHECK_EQ(d[26], (u32)SI_QUEUE);
    KT_CHECK_EQ(d[33], 77u);
    KT_CHECK_EQ(d[34], 77u);
}

// A handler with SA_ONSTACK runs on the alternate stack; a stack below
// the minimum size is refused.
USER_PROG(prog_altstack,
          "  bl 1f\n  stw 1, 64(31)\n  blr\n"
          "1: mflr 24\n"
          // alternate stack record at 240: base kData+1024, flags 0, size 2047 then 2048
          "  addi 8, 31, 1024\n  stw 8, 240(31)\n  li 8, 0\n  stw 8, 244(31)\n  li 8, 2047\n  stw 8, 248(31)\n"
          "  addi 3, 31, 240\n  li 4, 0\n  li 0, 185\n  sc\n  stw 3, 0(31)\n"
          "  li 8, 2048\n  stw 8, 248(31)\n"
          "  addi 3, 31, 240\n  li 4, 0\n  li 0, 185\n  sc\n  stw 3, 4(31)\n"
          "  stw 24, 200(31)\n  lis 8, 0x0800\n  ori 8, 8, 4\n  stw 8, 204(31)\n  li 8, 0\n"
          "  stw 8, 208(31)\n  stw 8, 212(31)\n  stw 8, 216(31)\n"
          "  li 3, 10\n  addi 4, 31, 200\n  li 5, 0\n  li 6, 8\n  li 0, 173\n  sc\n"
          "  li 0, 20\n  sc\n  li 4, 10\n  li 0, 37\n  sc\n"
          "  trap\n");

KTEST(tasks_user, alternate_stack) {
    u32* d = ktest_user::data();
    memset(d, 0, 256);
    ktest_user::run(prog_altstack, prog_altstack_end);
    KT_CHECK_EQ(d[0], (u32)ENOMEM);
    KT_CHECK_EQ(d[1], 0u);
    unsigned long top = kData + 1024 + 2048;
    KT_CHECK_EQ(d[16], ((top - 1536) & ~15ul) - 80);
}

// capget: version 0 with no data only probes and gets the preferred
// version back; the boot credentials hold all 41 capabilities.
USER_PROG(prog_capget,
          "  li 8, 0\n  stw 8, 64(31)\n  stw 8, 68(31)\n"
          "  addi 3, 31, 64\n  li 4, 0\n  li 0, 183\n  sc\n  stw 3, 0(31)\n"
          "  addi 3, 31, 64\n  addi 4, 31, 96\n  li 0, 183\n  sc\n  stw 3, 4(31)\n"
          "  li 8, 0\n  stw 8, 64(31)\n"
          "  addi 3, 31, 64\n  addi 4, 31, 96\n  li 0, 183\n  sc\n  stw 3, 8(31)\n"
          "  trap\n");

KTEST(tasks_user, capget_versions) {
    u32* d = ktest_user::data();
    memset(d, 0, 256);
    ktest_user::run(prog_capget, prog_capget_end);
    KT_CHECK_EQ(d[0], 0u);
    KT_CHECK_EQ(d[16], 0x20080522u);
    KT_CHECK_EQ(d[1], 0u);
    KT_CHECK_EQ(d[24], 0xffffffffu);  // effective, capabilities 0-31
    KT_CHECK_EQ(d[27], 0x1ffu);       // effective, capabilities 32-40
    KT_CHECK_EQ(d[2], (u32)EINVAL);   // version 0 with data
}

// Tracing: the child asks to be traced and raises SIGUSR1, which stops it
// for its parent; the parent reads and rewrites the child's r20, lets it
// go on without the signal, and sees it exit with the new value.
USER_PROG(prog_ptrace,
          "  li 0, 2\n  sc\n"
          "  cmpwi 3, 0\n  bne 1f\n"
          "  li 3, 0\n  li 0, 26\n  sc\n"
          "  li 20, 0x55\n"
          "  li 0, 20\n  sc\n  li 4, 10\n  li 0, 37\n  sc\n"
          "  mr 3, 20\n  li 0, 1\n  sc\n"
          "1: mr 21, 3\n  stw 3, 0(31)\n"
          "  mr 3, 21\n  addi 4, 31, 4\n  li 5, 0\n  li 6, 0\n  li 0, 114\n  sc\n  stw 3, 8(31)\n"
          "  li 3, 3\n  mr 4, 21\n  li 5, 80\n  addi 6, 31, 12\n  li 0, 26\n  sc\n  stw 3, 16(31)\n"
          "  li 3, 6\n  mr 4, 21\n  li 5, 80\n  li 6, 0x66\n  li 0, 26\n  sc\n  stw 3, 20(31)\n"
          "  li 3, 7\n  mr 4, 21\n  li 5, 0\n  li 6, 0\n  li 0, 26\n  sc\n  stw 3, 24(31)\n"
          "  mr 3, 21\n  addi 4, 31, 28\n  li 5, 0\n  li 6, 0\n  li 0, 114\n  sc\n  stw 3, 32(31)\n"
          "  trap\n");

KTEST(tasks_user, traceme_peek_poke_cont) {
    u32* d = ktest_user::data();
    memset(d, 0, 64);
    ktest_user::run(prog_ptrace, prog_ptrace_end);
    KT_CHECK_EQ(d[2], d[0]);
    KT_CHECK_EQ(d[1], 0xa7fu);   // stopped for the tracer with SIGUSR1
    KT_CHECK_EQ(d[4], 0u);
    KT_CHECK_EQ(d[3], 0x55u);    // PEEKUSR of r20
    KT_CHECK_EQ(d[5], 0u);
    KT_CHECK_EQ(d[6], 0u);
    KT_CHECK_EQ(d[8], d[0]);
    KT_CHECK_EQ(d[7], 0x6600u);  // exit with the rewritten r20
}

// Restartable sequences: registration publishes the processor ids; a
// signal inside the registered critical section moves the program to the
// section's abort address (behind its signature word).
USER_PROG(prog_rseq,
          "  bl 1f\n  blr\n"
          "1: mflr 24\n"
          "  stw 24, 200(31)\n  li 8, 4\n  stw 8, 204(31)\n  li 8, 0\n  stw 8, 208(31)\n  stw 8, 212(31)\n"
          "  stw 8, 216(31)\n"
          "  li 3, 10\n  addi 4, 31, 200\n  li 5, 0\n  li 6, 8\n  li 0, 173\n  sc\n"
          "  lis 28, 0x5305\n  ori 28, 28, 0x3053\n"
          "  addi 3, 31, 512\n  li 4, 32\n  li 5, 0\n  mr 6, 28\n  li 0, 387\n  sc\n  stw 3, 0(31)\n"
          "  addi 3, 31, 512\n  li 4, 32\n  li 5, 0\n  mr 6, 28\n  li 0, 387\n  sc\n  stw 3, 4(31)\n"
          "  lwz 8, 512(31)\n  stw 8, 28(31)\n"
          "  bl 2f\n"
          "2: mflr 25\n"
          "  addi 26, 25, (3f-2b)\n  addi 27, 25, (4f-2b)\n"
          "  li 8, 0\n  stw 8, 576(31)\n  stw 8, 580(31)\n  stw 8, 584(31)\n  stw 26, 588(31)\n"
          "  stw 8, 592(31)\n  li 9, (4f-3f)\n  stw 9, 596(31)\n  stw 8, 600(31)\n  stw 27, 604(31)\n"
          "  li 0, 20\n  sc\n  mr 23, 3\n"
          "  addi 8, 31, 576\n  stw 8, 524(31)\n"
          "3: mr 3, 23\n  li 4, 10\n  li 0, 37\n  sc\n"
          "  li 8, 1\n  stw 8, 8(31)\n  b 5f\n"
          "  .long 0x53053053\n"
          "4: li 8, 2\n  stw 8, 12(31)\n"
          "5: lwz 8, 512(31)\n  stw 8, 16(31)\n  lwz 8, 524(31)\n  stw 8, 20(31)\n"
          "  addi 3, 31, 512\n  li 4, 32\n  li 5, 1\n  mr 6, 28\n  li 0, 387\n  sc\n  stw 3, 24(31)\n"
          "  trap\n");

KTEST(tasks_user, rseq_abort_on_signal) {
    u32* d = ktest_user::data();
    memset(d, 0, 1024);
    ktest_user::run(prog_rseq, prog_rseq_end);
    KT_CHECK_EQ(d[0], 0u);
    KT_CHECK_EQ(d[1], (u32)EBUSY);  // the same registration again
    KT_CHECK_EQ(d[7], 0u);          // start_cpu written on the way back
    KT_CHECK_EQ(d[2], 0u);          // the rest of the section never ran
    KT_CHECK_EQ(d[3], 2u);          // the abort path did
    KT_CHECK_EQ(d[5], 0u);          // descriptor pointer cleared
    KT_CHECK_EQ(d[6], 0u);          // unregistered
    KT_CHECK_EQ(current->rseq_state.kind, 0);
}

// Preemption inside the critical section moves the program to the abort
// address too: the section spins (bounded) while a kernel thread keeps the
// processor wanted, so the tick switches the program out and back in.
USER_PROG(prog_rseq_preempt,
          "  lis 28, 0x5305\n  ori 28, 28, 0x3053\n"
          "  addi 3, 31, 512\n  li 4, 32\n  li 5, 0\n  mr 6, 28\n  li 0, 387\n  sc\n  stw 3, 0(31)\n"
          "  bl 2f\n"
          "2: mflr 25\n"
          "  addi 26, 25, (3f-2b)\n  addi 27, 25, (4f-2b)\n"
          "  li 8, 0\n  stw 8, 576(31)\n  stw 8, 580(31)\n  stw 8, 584(31)\n  stw 26, 588(31)\n"
          "  stw 8, 592(31)\n  li 9, (4f-3f)\n  stw 9, 596(31)\n  stw 8, 600(31)\n  stw 27, 604(31)\n"
          "  lis 9, 0x0100\n"
          "  addi 8, 31, 576\n  stw 8, 524(31)\n"
          "3: addic. 9, 9, -1\n  bne 3b\n"
          "  li 8, 1\n  stw 8, 8(31)\n  b 5f\n"
          "  .long 0x53053053\n"
          "4: li 8, 2\n  stw 8, 12(31)\n  stw 9, 16(31)\n"
          "5: lwz 8, 524(31)\n  stw 8, 20(31)\n"
          "  addi 3, 31, 512\n  li 4, 32\n  li 5, 1\n  mr 6, 28\n  li 0, 387\n  sc\n  stw 3, 24(31)\n"
          "  trap\n");

namespace {
volatile bool rseq_spinner_stop, rseq_spinner_done;
int rseq_spinner(void*) {
    while (!rseq_spinner_stop) sched_yield_cpu();
    rseq_spinner_done = true;
    return 0;
}
bool rseq_spinner_ended() { return rseq_spinner_done; }
}  // namespace

KTEST(tasks_user, rseq_abort_on_preemption) {
    u32* d = ktest_user::data();
    memset(d, 0, 1024);
    rseq_spinner_stop = false;
    rseq_spinner_done = false;
    ktest_tick::start();
    KT_ASSERT(ktest_thread_start(rseq_spinner, nullptr, "rseq-spin") > 0);
    ktest_user::run(prog_rseq_preempt, prog_rseq_preempt_end);
    rseq_spinner_stop = true;
    ktest_yield_until(rseq_spinner_ended, 1000);
    ktest_tick::stop();
    KT_CHECK_EQ(d[0], 0u);
    KT_CHECK_EQ(d[2], 0u);      // the section never ran to its end
    KT_CHECK_EQ(d[3], 2u);      // the abort path did
    KT_CHECK(d[4] != 0);        // with iterations left
    KT_CHECK_EQ(d[5], 0u);      // descriptor pointer cleared
    KT_CHECK_EQ(d[6], 0u);      // unregistered
    KT_CHECK(rseq_spinner_done);
}

// User-space dispatch: with the selector byte at "block" a system call
// comes back as SIGSYS (code 2, the call's number in the information);
// the handler allows calls again and turns dispatch off.
USER_PROG(prog_dispatch,
          "  bl 1f\n"
          "  lwz 7, 8(4)\n  stw 7, 64(31)\n  lwz 7, 16(4)\n  stw 7, 68(31)\n"
          "  li 7, 0\n  stb 7, 300(31)\n  blr\n"
          "1: mflr 24\n"
          "  stw 24, 200(31)\n  li 8, 4\n  stw 8, 204(31)\n  li 8, 0\n  stw 8, 208(31)\n  stw 8, 212(31)\n"
          "  stw 8, 216(31)\n"
          "  li 3, 31\n  addi 4, 31, 200\n  li 5, 0\n  li 6, 8\n  li 0, 173\n  sc\n"
          "  li 8, 1\n  stb 8, 300(31)\n"
          "  li 3, 59\n  li 4, 1\n  li 5, 0\n  li 6, 0\n  addi 7, 31, 300\n  li 0, 171\n  sc\n  stw 3, 0(31)\n"
          "  li 3, 1234\n  li 0, 20\n  sc\n  stw 3, 4(31)\n"
          "  li 0, 20\n  sc\n  stw 3, 8(31)\n"
          "  li 3, 59\n  li 4, 0\n  li 5, 0\n  li 6, 0\n  li 7, 0\n  li 0, 171\n  sc\n  stw 3, 12(31)\n"
          "  trap\n");

KTEST(tasks_user, syscall_user_dispatch) {
    u32* d = ktest_user::data();
    memset(d, 0, 512);
    ktest_user::run(prog_dispatch, prog_dispatch_end);
    KT_CHECK_EQ(d[0], 0u);
    KT_CHECK_EQ(d[16], 2u);      // SIGSYS code: user dispatch
    KT_CHECK_EQ(d[17], 20u);     // the diverted call's number
    KT_CHECK_EQ(d[1], (u32)ENOSYS);  // the diverted call ran no handler
    KT_CHECK_EQ(d[2], (u32)task_tgid_vnr(current));  // allowed again
    KT_CHECK_EQ(d[3], 0u);
}

// A new pid namespace: its first process is pid 1 there; when it exits,
// the process it left spinning is killed and reaped with it.
USER_PROG(prog_pidns,
          "  lis 3, 0x2000\n  ori 3, 3, 17\n  li 4, 0\n  li 0, 120\n  sc\n"
          "  cmpwi 3, 0\n  bne 1f\n"
          "  li 0, 20\n  sc\n  stw 3, 4(31)\n"
          "  li 0, 2\n  sc\n  cmpwi 3, 0\n  bne 2f\n"
          "0: b 0b\n"
          "2: stw 3, 8(31)\n  li 3, 3\n  li 0, 1\n  sc\n"
          "1: stw 3, 0(31)\n"
          "  li 3, -1\n  addi 4, 31, 12\n  li 5, 0\n  li 6, 0\n  li 0, 114\n  sc\n  stw 3, 16(31)\n"
          "  trap\n");

KTEST(tasks_user, pid_namespace_init_takes_its_processes) {
    u32* d = ktest_user::data();
    memset(d, 0, 64);
    ktest_user::run(prog_pidns, prog_pidns_end);
    KT_CHECK((int)d[0] > 1);
    KT_CHECK_EQ(d[1], 1u);      // pid 1 in its own namespace
    KT_CHECK_EQ(d[2], 2u);      // its child is 2 there
    KT_CHECK_EQ(d[4], d[0]);
    KT_CHECK_EQ(d[3], 0x300u);
}

// Orphans go to init; waitid reports an exit; a thread group ends
// together with exit_group.
USER_PROG(prog_orphans,
          "  li 0, 2\n  sc\n  cmpwi 3, 0\n  bne 1f\n"
          // child: a grandchild that exits with 9, then exit(1)
          "  li 0, 2\n  sc\n  cmpwi 3, 0\n  bne 2f\n  li 3, 9\n  li 0, 1\n  sc\n"
          "2: li 3, 1\n  li 0, 1\n  sc\n"
          "1: li 3, -1\n  addi 4, 31, 0\n  li 5, 0\n  li 6, 0\n  li 0, 114\n  sc\n"
          "  li 3, -1\n  addi 4, 31, 4\n  li 5, 0\n  li 6, 0\n  li 0, 114\n  sc\n"
          // a child with a second thread that spins; exit_group(4)
          "  li 0, 2\n  sc\n  cmpwi 3, 0\n  bne 3f\n"
          "  lis 3, 1\n  ori 3, 3, 0x0900\n  li 4, 0\n  li 0, 120\n  sc\n"
          "  cmpwi 3, 0\n  bne 4f\n"
          "0: b 0b\n"
          "4: li 3, 4\n  li 0, 234\n  sc\n"
          "3: stw 3, 8(31)\n"
          // waitid(P_ALL, 0, info at 64, WEXITED)
          "  li 3, 0\n  li 4, 0\n  addi 5, 31, 64\n  li 6, 4\n  li 7, 0\n  li 0, 272\n  sc\n  stw 3, 12(31)\n"
          "  li 3, -1\n  addi 4, 31, 16\n  li 5, 0\n  li 6, 0\n  li 0, 114\n  sc\n  stw 3, 20(31)\n"
          "  trap\n");

KTEST(tasks_user, orphans_waitid_and_thread_groups) {
    u32* d = ktest_user::data();
    memset(d, 0, 256);
    ktest_user::run(prog_orphans, prog_orphans_end);
    // The child and its orphaned grandchild are both reaped here.
    KT_CHECK((d[0] == 0x100u && d[1] == 0x900u) || (d[0] == 0x900u && d[1] == 0x100u));
    KT_CHECK_EQ(d[3], 0u);
    KT_CHECK_EQ(d[16], (u32)SIGCHLD);  // waitid's record
    KT_CHECK_EQ(d[18], 1u);            // exited
    KT_CHECK_EQ(d[19], d[2]);
    KT_CHECK_EQ(d[21], 4u);            // exit_group(4) of the whole group
    KT_CHECK_EQ(d[5], (u32)ECHILD);
}
