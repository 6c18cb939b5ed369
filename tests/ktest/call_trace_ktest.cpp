// The call trace across an exception frame: the frame after it whose
// return address is the link register saved in the exception frame is
// the interrupted function itself, so its line is left out.
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/switch_to.h>
#include <orvex/console.h>
#include <orvex/ktest.h>
#include <orvex/sched.h>
#include <orvex/string.h>

static const char* ct_watch;
static unsigned ct_seen;
static void ct_console_write(console*, const char* text, unsigned len) {
    if (!ct_watch) return;
    size_t n = strlen(ct_watch);
    for (unsigned i = 0; i + n <= len; i++)
        if (!memcmp(text + i, ct_watch, n)) ct_seen++;
}
// Enabled from the start: it must print whichever console is /dev/console.
static console ct_console = {.name = "ktest-ct", .write = ct_console_write, .flags = CON_ENABLED};

static kernel_stack ct_stack;

static unsigned trace_lines_with(task_struct* t, unsigned long sp, const char* text) {
    ct_seen = 0;
    ct_watch = text;
    print_call_trace(t, (unsigned long*)sp, "");
    ct_watch = nullptr;
    return ct_seen;
}

KTEST(call_trace, frame_after_an_exception) {
    console_add_driver(&ct_console);
    memset(&ct_stack, 0, sizeof(ct_stack));
    unsigned long base = (unsigned long)&ct_stack;
    // An exception frame, then the interrupted function's frame (its return
    // address is the saved LR), then its caller's.
    exception_frame* ef = (exception_frame*)(base + 0x1000);
    unsigned long* f1 = (unsigned long*)(base + 0x1100);
    unsigned long* f2 = (unsigned long*)(base + 0x1200);
    ef->back_chain = (unsigned long)f1;
    ef->lr_save = 0xc0001110;
    ef->marker = STACK_FRAME_REGS_MARKER;
    ef->regs.trap_number = 0x900;
    ef->regs.msr = 0x9032;
    ef->regs.nip = 0xc0003330;
    ef->regs.lr = 0xc0002220;
    f1[0] = (unsigned long)f2;
    f1[1] = 0xc0002220;
    f2[0] = 0;
    f2[1] = 0xc0004440;
    task_struct t{};
    t.stack = &ct_stack;
    KT_CHECK_EQ(trace_lines_with(&t, (unsigned long)ef, "] [c0001110] "), 1u);
    KT_CHECK_EQ(trace_lines_with(&t, (unsigned long)ef, "---- interrupt: 900 at "), 1u);
    KT_CHECK_EQ(trace_lines_with(&t, (unsigned long)ef, "] [c0002220] "), 0u);
    KT_CHECK_EQ(trace_lines_with(&t, (unsigned long)ef, "] [c0004440] "), 1u);
    KT_CHECK_EQ(trace_lines_with(&t, (unsigned long)ef, "(unreliable)"), 1u);
}
