// The first floating-point instruction of a user program: the 0x800 vector
// loads the thread's FP state and returns through the fast exception
// return, which must hand every register back unchanged.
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
extern const u32 ktest_fp_prog[], ktest_fp_prog_end[];
}

// r0 and r3-r12 get known values, then one FP instruction (MSR FP is off,
// so it traps to 0x800), then the registers are stored at r31.
__asm__(".section .rodata.ktest_fp, \"a\"\n"
        ".balign 4\n"
        ".globl ktest_fp_prog\n"
        "ktest_fp_prog:\n"
        "  li 0, 100\n  li 3, 103\n  li 4, 104\n  li 5, 105\n  li 6, 106\n"
        "  li 7, 107\n  li 8, 108\n  li 9, 109\n  li 10, 110\n  li 11, 111\n  li 12, 112\n"
        "  fmr 1, 2\n"
        "  stw 0, 0(31)\n  stw 3, 12(31)\n  stw 4, 16(31)\n  stw 5, 20(31)\n  stw 6, 24(31)\n"
        "  stw 7, 28(31)\n  stw 8, 32(31)\n  stw 9, 36(31)\n  stw 10, 40(31)\n"
        "  stw 11, 44(31)\n  stw 12, 48(31)\n"
        "  trap\n"
        ".globl ktest_fp_prog_end\n"
        "ktest_fp_prog_end:\n"
        ".previous\n");

static constexpr unsigned long kUserCode = 0x10000000, kUserData = 0x10001000;
alignas(4096) static u32 fp_code[1024];
alignas(4096) static u32 fp_data[1024];
alignas(4096) static pgd_t fp_pgd[1024];
alignas(4096) static pte_t fp_pte[1024];
static kernel_stack fp_kstack;
static unsigned long fp_jump_area[32];

static bool fp_user_done(register_frame*) { kernel_jump_to(fp_jump_area, 1); }

KTEST(fp_unavailable, user_registers_survive_the_fpu_load) {
    memcpy(fp_code, ktest_fp_prog, (ktest_fp_prog_end - ktest_fp_prog) * 4);
    flush_icache_range((unsigned long)fp_code, (unsigned long)fp_code + sizeof(fp_code));
    memset(fp_data, 0xee, sizeof(fp_data));
    memset(fp_pgd, 0, sizeof(fp_pgd));
    memset(fp_pte, 0, sizeof(fp_pte));
    fp_pgd[kUserCode >> PGDIR_SHIFT] = __pa(fp_pte);
    fp_pte[(kUserCode >> PAGE_SHIFT) & 0x3ff] = __pa(fp_code) | 0x315;
    fp_pte[(kUserData >> PAGE_SHIFT) & 0x3ff] = __pa(fp_data) | 0x595;

    task_struct* t = current;
    void* saved_stack = t->stack;
    unsigned long saved_pgdir = t->thread.pgdir_phys;
    t->stack = &fp_kstack;
    t->thread.pgdir_phys = __pa(fp_pgd);
    user_trap_hook = fp_user_done;
    if (kernel_jump_save(fp_jump_area) == 0)
        ktest_enter_user(kUserCode, kUserData + 4096 - 64, kUserData);
    local_irq_disable();
    user_trap_hook = nullptr;
    t->stack = saved_stack;
    t->thread.pgdir_phys = saved_pgdir;
    hash_flush_pte_range(0, kUserCode, &fp_pte[(kUserCode >> PAGE_SHIFT) & 0x3ff], 2);

    KT_CHECK_EQ((unsigned long)fp_data[0], 100ul);
    for (unsigned r = 3; r <= 12; r++) KT_CHECK_EQ((unsigned long)fp_data[r], 100ul + r);
}
