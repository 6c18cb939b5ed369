// Exceptions taken in the running kernel: the decrementer, an external
// interrupt, user-copy faults through the exception table, the bug table.
#include <orvex/irqflags.h>
#include <asm/mmu.h>
#include <asm/processor.h>
#include <asm/syscall.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <asm/io.h>
#include <asm/udbg.h>
#include <orvex/bug.h>
#include <orvex/preempt.h>
#include <orvex/ktest.h>
#include <orvex/sched.h>
#include <orvex/console.h>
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
    // The hook stands in for the tick: the consoles' printing threads
    // finish first, so that nothing else waits to run meanwhile.
    console_flush_wait(1000, false);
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
    // Whole lines from a word-aligned source, from and to a page whose
    // successor is unmapped: the fault lands in the first or the second
    // line of a round, or in an odd first line; the count stays exact.
    static char lines[640] __attribute__((aligned(32)));
    for (unsigned i = 0; i < 4096; i++) page[i] = (char)(i * 7);
    static const struct {
        unsigned before, n;  // bytes mapped before the fault, bytes asked
    } cases[] = {{64, 512}, {96, 512}, {100, 512}, {288, 544}, {32, 96}, {448, 608}};
    for (auto& c : cases) {
        memset(lines, 0, sizeof lines);
        KT_CHECK_EQ(user_copy_raw(lines, (const void*)(va + 4096 - c.before), c.n), (unsigned long)(c.n - c.before));
        KT_CHECK_EQ(memcmp(lines, page + 4096 - c.before, c.before), 0);
        KT_CHECK_EQ(user_copy_raw((void*)(va + 4096 - c.before), lines, c.n), (unsigned long)(c.n - c.before));
    }
    kernel_page_unmap(va);
    KT_CHECK_EQ(user_copy_from_masked(dst, (const void*)0xc0000000, 4), 4ul);
}

KTEST(exceptions, warning_resumes) {
    int before = 1;
    WARN_ON(before == 1);
    KT_CHECK_EQ(before, 1);  // execution went on after the trap
}

// An external interrupt from the console's hardware: the EXI transfer-
// complete interrupt of the Gecko's channel, through the Flipper controller
// (line 4).  A test decoder stands in for the machine's one.
static volatile u8* flipper;
static volatile unsigned ext_seen;
static unsigned long ext_trap, ext_preempt;

static unsigned int test_get_irq() {
    u32 pending = in_be32(flipper) & in_be32(flipper + 4);
    if (!(pending & (1u << 4))) return 0;
    volatile u8* ch = (volatile u8*)ug_io_base;
    out_be32(ch, 0x8);  // acknowledge transfer complete, interrupt off, deselect
    out_be32(flipper, 1u << 4);
    ext_trap = irq_regs ? irq_regs->trap_number : 0;
    ext_preempt = preempt_count();
    ext_seen = ext_seen + 1;
    return 4;
}

KTEST(exceptions, external_interrupt_taken_and_returned) {
    KT_ASSERT(ug_io_base != nullptr);
    flipper = (volatile u8*)ioremap(0x0c003000, 8);
    KT_ASSERT(flipper != nullptr);
    ext_seen = 0;
    unsigned int (*saved_get_irq)() = machine_get_irq;
    u32 saved_mask = in_be32(flipper + 4);
    machine_get_irq = test_get_irq;
    out_be32(flipper + 4, 1u << 4);
    volatile u8* ch = (volatile u8*)ug_io_base;
    out_be32(ch, 0xd0 | 0x4);           // select the adapter, transfer-complete interrupt on
    out_be32(ch + 0x10, 0x90000000);
    out_be32(ch + 0x0c, 0x19);
    while (in_be32(ch + 0x0c) & 1) {
    }
    local_irq_enable();
    for (unsigned long spin = 0; !ext_seen && spin < 10000000; spin++) barrier();
    local_irq_disable();
    out_be32(flipper + 4, saved_mask);
    machine_get_irq = saved_get_irq;
    KT_CHECK_EQ(ext_seen, 1u);
    KT_CHECK_EQ(ext_trap, 0x500ul);
    KT_CHECK_EQ(ext_preempt & HARDIRQ_MASK, (unsigned long)HARDIRQ_OFFSET);
    KT_CHECK_EQ(preempt_count(), 0);
}

KTEST(udbg, setup_from_the_device_tree) {
    ug_udbg_init();
    KT_CHECK_EQ((unsigned long)ug_io_base, 0xfffe6814ul);  // channel 1, inside BAT 1
    KT_CHECK(udbg_putc == ug_putc);
    KT_CHECK_EQ(ug_poll_char(), -1);  // nothing typed
    char buf[4] = {'a', 'b', 'c', 0};
    KT_CHECK_EQ(early_debug_write(buf, 2), 2);
    KT_CHECK_EQ(early_debug_write(buf, 5), 3);
    early_debug_puts("\n");
}

// A later probe that finds no adapter leaves the hooks installed with no
// channel behind them: reads then answer "nothing" instead of touching
// address 0.
KTEST(udbg, reads_without_an_adapter) {
    volatile void* base = ug_io_base;
    ug_io_base = nullptr;
    int read = ug_read_char();
    int poll = ug_poll_char();
    ug_io_base = base;
    KT_CHECK_EQ(read, -1);
    KT_CHECK_EQ(poll, -1);
}
