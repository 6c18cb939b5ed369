// Exceptions taken in the running kernel: the decrementer, an external
// interrupt, user-copy faults through the exception table, the bug table.
#include <asm/irqflags.h>
#include <asm/mmu.h>
#include <asm/processor.h>
#include <asm/syscall.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <orvex/bug.h>
#include <orvex/ktest.h>
#include <orvex/sched.h>
#include <orvex/string.h>

static volatile unsigned long dec_seen;
static register_frame* dec_frame;
static unsigned long dec_trap, dec_marker, dec_msr;

static void dec_hook(register_frame* regs) {
    dec_frame = regs;
    dec_trap = regs->trap_number;
    dec_marker = exception_frame_of(regs)->marker;
    dec_msr = regs->msr;
    dec_seen = dec_seen + 1;
}

KTEST(exceptions, decrementer_taken_and_returned) {
    dec_seen = 0;
    timer_interrupt_hook = dec_hook;
    mtspr(SPRN_DEC, 2000);
    local_irq_enable();
    for (unsigned long spin = 0; !dec_seen && spin < 100000000; spin++) barrier();
    local_irq_disable();
    timer_interrupt_hook = nullptr;
    KT_ASSERT(dec_seen == 1);
    KT_CHECK_EQ(dec_trap, 0x900ul);
    KT_CHECK_EQ(dec_marker, (unsigned long)STACK_FRAME_REGS_MARKER);
    KT_CHECK(dec_msr & MSR_EE);
    KT_CHECK(!(dec_msr & MSR_PR));
    KT_CHECK_EQ(exception_frame_of(dec_frame)->marker, 0ul);  // cleared on the way out
}

KTEST(exceptions, user_copy_fault_fixup) {
    static char src[128], dst[128];
    for (int i = 0; i < 128; i++) src[i] = (char)i;
    KT_CHECK_EQ(user_copy_raw(dst, src, 100), 0ul);
    KT_CHECK_EQ(memcmp(dst, src, 100), 0);
    KT_CHECK_EQ(user_copy_raw(dst, (const void*)0x1000, 100), 100ul);
    KT_CHECK_EQ(user_copy_raw((void*)0x2000, src, 10), 10ul);
    KT_CHECK_EQ(__arch_clear_user((void*)0x3000, 200), 200ul);
    KT_CHECK_EQ(__arch_clear_user(dst, 64), 0ul);
    KT_CHECK_EQ(dst[63], 0);
    // A source whose second page is unmapped: only the first page's part copies.
    static char page[8192] __attribute__((aligned(4096)));
    unsigned long va = 0xfd000000;
    KT_ASSERT(kernel_page_map(va, __pa(page), _PAGE_KERNEL) == 0);
    KT_CHECK_EQ(user_copy_raw(dst, (const void*)(va + 4096 - 60), 100), 40ul);
    kernel_page_unmap(va);
    KT_CHECK_EQ(user_copy_from_masked(dst, (const void*)0xc0000000, 4), 4ul);
}

KTEST(exceptions, warning_resumes) {
    int before = 1;
    WARN_ON(before == 1);
    KT_CHECK_EQ(before, 1);  // execution went on after the trap
}
