// System calls from a real user-mode program through the 0xc00 vector.
// The program runs on its own pages (mapped through a test page directory)
// with a separate kernel stack, and ends with a trap that brings the test
// back here through the non-local jump pair.
#include <orvex/irqflags.h>
#include <asm/code-patching.h>
#include <asm/mmu.h>
#include <asm/syscall.h>
#include <asm/processor.h>
#include <asm/traps.h>
#include <orvex/ktest.h>
#include <orvex/sched.h>
#include <orvex/string.h>

#include "user_program.h"

extern "C" const u32 ktest_user_prog[], ktest_user_prog_end[];

// The user program: five calls, each result and CR stored at r31.
__asm__(".section .rodata.ktest_user, \"a\"\n"
        ".balign 4\n"
        ".globl ktest_user_prog\n"
        "ktest_user_prog:\n"
        "  lis 5, 0x1000\n  mtcrf 0x80, 5\n"   // SO set before the call: must not leak in
        "  li 3, 77\n  li 0, 471\n  sc\n  stw 3, 0(31)\n  mfcr 4\n  stw 4, 4(31)\n"
        "  li 3, -4095\n  li 0, 471\n  sc\n  stw 3, 8(31)\n  mfcr 4\n  stw 4, 12(31)\n"
        "  li 3, -4096\n  li 0, 471\n  sc\n  stw 3, 16(31)\n  mfcr 4\n  stw 4, 20(31)\n"
        "  li 0, 472\n  sc\n  stw 3, 24(31)\n  mfcr 4\n  stw 4, 28(31)\n"
        "  li 0, -1\n  sc\n  stw 3, 32(31)\n  mfcr 4\n  stw 4, 36(31)\n"
        "  trap\n"
        ".globl ktest_user_prog_end\n"
        "ktest_user_prog_end:\n"
        ".previous\n");

using ktest_user::kCode;
using ktest_user::kData;

// For the test, slot 471 echoes its first argument and records the frame
// it was given.
static register_frame seen_frame;
static unsigned long seen_marker;
static long echo_first_argument(register_frame* regs) {
    seen_frame = *regs;
    seen_marker = exception_frame_of(regs)->marker;
    return (long)regs->gpr[3];
}

// Puts a handler into a slot of the read-only table.
static void slot_set(unsigned nr, syscall_fn fn) {
    text_patch_bytes((void*)&sys_call_table[nr], &fn, sizeof(fn));
}

KTEST(syscall_user, convention_through_the_vector) {
    u32* user_data = ktest_user::data();
    memset(user_data, 0xee, 4096);
    syscall_fn saved = sys_call_table[471];
    slot_set(471, echo_first_argument);
    ktest_user::run(ktest_user_prog, ktest_user_prog_end);
    slot_set(471, saved);

    static const struct {
        unsigned long r3;
        bool so;
    } expect[] = {{77, false}, {4095, true}, {0xfffff000, false}, {38, true}, {38, true}};
    for (unsigned i = 0; i < ARRAY_SIZE(expect); i++) {
        KT_CHECK_EQ((unsigned long)user_data[2 * i], expect[i].r3);
        KT_CHECK_EQ((user_data[2 * i + 1] & 0x10000000) != 0, expect[i].so);
    }
    // The last frame slot 471 saw: the -4096 call.
    KT_CHECK_EQ(frame_trap(&seen_frame), 0xc00ul);
    KT_CHECK_EQ(seen_marker, (unsigned long)STACK_FRAME_REGS_MARKER);
    KT_CHECK_EQ(seen_frame.ccr & 0x10000000, 0ul);  // CR0[SO] clear on entry
    KT_CHECK_EQ(seen_frame.syscall_r3, (unsigned long)-4096);
    KT_CHECK_EQ(seen_frame.gpr[0], 471ul);
    KT_CHECK(seen_frame.msr & MSR_PR);
    KT_CHECK(seen_frame.msr & MSR_EE);
    KT_CHECK_EQ(seen_frame.gpr[31], kData);
    KT_CHECK(seen_frame.nip > kCode && seen_frame.nip < kCode + 4096);
}
