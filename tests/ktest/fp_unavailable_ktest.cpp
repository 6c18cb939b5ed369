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

// An enabled FP exception in user mode: the signal code comes from the
// FPSCR that the failing instruction left, so the live state is saved
// before it is read.
extern "C" const u32 ktest_fpx_prog[], ktest_fpx_prog_end[];
__asm__(".section .rodata.ktest_fpx, \"a\"\n"
        ".balign 4\n"
        ".globl ktest_fpx_prog\n"
        "ktest_fpx_prog:\n"
        "  lfd 2, 0(31)\n"   // 1.0, the first FP use loads the thread's state
        "  lfd 3, 8(31)\n"   // 0.0
        "  mtfsb1 27\n"      // zero-divide exceptions enabled
        "  fdiv 1, 2, 3\n"
        "  trap\n"
        ".globl ktest_fpx_prog_end\n"
        "ktest_fpx_prog_end:\n"
        ".previous\n");

static int fpx_calls;
static unsigned long fpx_code;
static bool fpx_hook(register_frame* regs) {
    if (!(regs->msr & 0x100000)) kernel_jump_to(fp_jump_area, 2);  // not the FP exception
    if (fpx_calls++ == 0) return false;                            // the handler's turn
    fpx_code = current->thread.trap_nr;  // the instruction ran again: done
    kernel_jump_to(fp_jump_area, 1);
}

KTEST(fp_unavailable, enabled_exception_code_from_the_live_fpscr) {
    memcpy(fp_code, ktest_fpx_prog, (ktest_fpx_prog_end - ktest_fpx_prog) * 4);
    flush_icache_range((unsigned long)fp_code, (unsigned long)fp_code + sizeof(fp_code));
    memset(fp_data, 0, sizeof(fp_data));
    fp_data[0] = 0x3ff00000;  // 1.0
    memset(fp_pgd, 0, sizeof(fp_pgd));
    memset(fp_pte, 0, sizeof(fp_pte));
    fp_pgd[kUserCode >> PGDIR_SHIFT] = __pa(fp_pte);
    fp_pte[(kUserCode >> PAGE_SHIFT) & 0x3ff] = __pa(fp_code) | 0x315;
    fp_pte[(kUserData >> PAGE_SHIFT) & 0x3ff] = __pa(fp_data) | 0x595;

    task_struct* t = current;
    void* saved_stack = t->stack;
    unsigned long saved_pgdir = t->thread.pgdir_phys;
    register_frame* saved_regs = t->thread.regs;
    t->stack = &fp_kstack;
    t->thread.pgdir_phys = __pa(fp_pgd);
    // The user frame sits at the top of the kernel stack.
    t->thread.regs = (register_frame*)((char*)&fp_kstack + THREAD_SIZE - INT_FRAME_SIZE + FRAME_REGS);
    t->thread.fpexc_mode = MSR_FE0 | MSR_FE1;  // precise FP exceptions
    t->thread.fpscr = 0;
    fpx_calls = 0;
    fpx_code = 0;
    user_trap_hook = fpx_hook;
    unsigned long how = kernel_jump_save(fp_jump_area);
    if (how == 0) ktest_enter_user(kUserCode, kUserData + 4096 - 64, kUserData);
    local_irq_disable();
    user_trap_hook = nullptr;
    t->stack = saved_stack;
    t->thread.pgdir_phys = saved_pgdir;
    t->thread.regs = saved_regs;
    t->thread.fpexc_mode = 0;
    t->thread.fpscr = 0;
    t->thread.trap_nr = 0;
    hash_flush_pte_range(0, kUserCode, &fp_pte[(kUserCode >> PAGE_SHIFT) & 0x3ff], 2);

    KT_CHECK_EQ(how, 1ul);
    KT_CHECK_EQ(fpx_code, 3ul);  // divide by zero
}
