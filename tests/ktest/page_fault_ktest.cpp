// User-mode storage faults that no page table can serve: the messages they
// print and their rate limit (a user program must not flood the log).
#include <orvex/irqflags.h>
#include <asm/traps.h>
#include <orvex/console.h>
#include <orvex/ktest.h>
#include <orvex/sched.h>
#include <orvex/string.h>

extern "C" void data_storage_exception(register_frame* regs);

// A console that counts the lines holding a text while armed.
static const char* pf_watch;
static unsigned pf_seen;
static void pf_console_write(console*, const char* text, unsigned len) {
    if (!pf_watch) return;
    size_t n = strlen(pf_watch);
    for (unsigned i = 0; i + n <= len; i++)
        if (!memcmp(text + i, pf_watch, n)) pf_seen++;
}
// Enabled from the start: it must print whichever console is /dev/console.
static console pf_console = {.name = "ktest-pf", .write = pf_console_write, .flags = CON_ENABLED};

static unsigned user_store_faults(unsigned long addr, unsigned times, const char* watch) {
    pf_seen = 0;
    pf_watch = watch;
    for (unsigned i = 0; i < times; i++) {
        register_frame r{};
        r.msr = MSR_USER;
        r.nip = 0x10000000;
        r.trap_number = 0x300;
        r.dar = addr;
        r.dsisr = 0x42000000;  // no translation, store
        data_storage_exception(&r);
    }
    pf_watch = nullptr;
    return pf_seen;
}

KTEST(page_fault, user_messages_are_rate_limited) {
    static bool registered;
    if (!registered) console_add_driver(&pf_console);
    registered = true;
    mm_struct* saved_mm = current->mm;
    current->mm = nullptr;
    unsigned long flags;
    local_irq_save(flags);
    // Both messages share one limiter of 10 per 5 s, and this case is the
    // first to use it.
    KT_CHECK_EQ(user_store_faults(0x10000000, 1, "Page fault in user mode with faulthandler_disabled()=0"), 1u);
    // 0xffffffff is no exploit attempt, only a bad address.
    KT_CHECK_EQ(user_store_faults(0xffffffff, 1, "User access of kernel address"), 0u);
    unsigned kernel_addr = user_store_faults(0xc0000000, 12, "User access of kernel address");
    KT_CHECK(kernel_addr >= 1);
    KT_CHECK(kernel_addr <= 10);
    KT_CHECK(user_store_faults(0x10000000, 12, "Page fault in user mode") < 12);
    // The signal's diagnostic line has a limiter of its own.
    KT_CHECK(user_store_faults(0x10000000, 12, ": segfault (11) at 10000000") < 12);
    local_irq_restore(flags);
    current->mm = saved_mm;
}
