// System calls from a real user-mode program through the 0xc00 vector.
// The program runs on its own pages (mapped through a test page directory)
// with a separate kernel stack, and ends with a trap that brings the test
// back here through the non-local jump pair.
#include <asm/irqflags.h>
#include <asm/mmu.h>
#include <asm/processor.h>
#include <asm/traps.h>
#include <orvex/ktest.h>
#include <orvex/sched.h>
#include <orvex/string.h>

extern "C" {
unsigned long kernel_jump_save(unsigned long* area);
__noreturn void kernel_jump_to(unsigned long* area, unsigned long value);
void ktest_enter_user(unsigned long entry, unsigned long sp, unsigned long r31);
extern const u32 ktest_user_prog[], ktest_user_prog_end[];
}

// ktest_enter_user(entry r3, stack r4, data pointer r5): user mode at entry.
__asm__(".text\n"
        ".globl ktest_enter_user\n"
        "ktest_enter_user:\n"
        "  li 0, 0x1030\n"   // RI off while SRR0/SRR1 hold the target
        "  mtmsr 0\n"
        "  mtsrr0 3\n"
        "  lis 0, 0\n"
        "  ori 0, 0, 0xd032\n"
        "  mtsrr1 0\n"
        "  mr 1, 4\n"
        "  mr 31, 5\n"
        "  rfi\n");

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

static constexpr unsigned long kUserCode = 0x10000000, kUserData = 0x10001000;
alignas(4096) static u32 user_code[1024];
alignas(4096) static u32 user_data[1024];
alignas(4096) static pgd_t user_pgd[1024];
alignas(4096) static pte_t user_pte[1024];
static kernel_stack user_kstack;
static unsigned long jump_area[32];

// Slot 471 echoes its first argument in this test image, and records the
// frame it was given.
static register_frame seen_frame;
static unsigned long seen_marker;
extern "C" long sys_slot_471(register_frame* regs) {
    seen_frame = *regs;
    seen_marker = exception_frame_of(regs)->marker;
    return (long)regs->gpr[3];
}

static bool user_done(register_frame* regs) {
    kernel_jump_to(jump_area, 1);
}

KTEST(syscall_user, convention_through_the_vector) {
    memcpy(user_code, ktest_user_prog, (ktest_user_prog_end - ktest_user_prog) * 4);
    flush_icache_range((unsigned long)user_code, (unsigned long)user_code + sizeof(user_code));
    memset(user_data, 0xee, sizeof(user_data));
    memset(user_pgd, 0, sizeof(user_pgd));
    memset(user_pte, 0, sizeof(user_pte));
    user_pgd[kUserCode >> PGDIR_SHIFT] = __pa(user_pte);
    user_pte[(kUserCode >> PAGE_SHIFT) & 0x3ff] = __pa(user_code) | 0x315;
    user_pte[(kUserData >> PAGE_SHIFT) & 0x3ff] = __pa(user_data) | 0x595;

    task_struct* t = current;
    void* saved_stack = t->stack;
    unsigned long saved_pgdir = t->thread.pgdir_phys;
    t->stack = &user_kstack;
    t->thread.pgdir_phys = __pa(user_pgd);
    user_trap_hook = user_done;
    if (kernel_jump_save(jump_area) == 0)
        ktest_enter_user(kUserCode, kUserData + 4096 - 64, kUserData);
    local_irq_disable();
    user_trap_hook = nullptr;
    t->stack = saved_stack;
    t->thread.pgdir_phys = saved_pgdir;
    hash_flush_pte_range(0, kUserCode, &user_pte[(kUserCode >> PAGE_SHIFT) & 0x3ff], 2);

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
    KT_CHECK_EQ(seen_frame.gpr[31], kUserData);
    KT_CHECK(seen_frame.nip > kUserCode && seen_frame.nip < kUserCode + 4096);
}
