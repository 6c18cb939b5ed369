// Running one start-up function: the blacklist, the debug report, and the
// repair of a preemption count or interrupt state left changed.
#include <orvex/bug.h>
#include <orvex/init.h>
#include <orvex/irqflags.h>
#include <orvex/ktest.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>

int initcall_blacklist(char* str);

namespace {
// The reports are debug-level lines; the console must let them through
// whatever level an earlier case left.
struct debug_lines_shown {
    int saved = console_printk[0];
    debug_lines_shown() { console_printk[0] = 10; }
    ~debug_lines_shown() { console_printk[0] = saved; }
};
}  // namespace

extern "C" {
static int ktest_initcall_runs;
int ktest_initcall_one() { return ++ktest_initcall_runs; }
int ktest_initcall_two() { return ++ktest_initcall_runs; }
int ktest_initcall_three() {
    ++ktest_initcall_runs;
    return 7;
}
int ktest_initcall_irqs_off() {
    local_irq_disable();
    return 0;
}
int ktest_initcall_preempt_left() {
    preempt_count_add(1);
    return 0;
}
}

// Cases run with interrupts masked; start-up functions run with them on.
KTEST(initcall, blacklist_skips_named_calls) {
    local_irq_enable();
    debug_lines_shown shown;
    // The option keeps pointers into its text, as into the command line.
    static char option[] = "ktest_initcall_one,ktest_initcall_two";
    ktest_log_text texts[] = {ktest_log_record("initcall ktest_initcall_one blacklisted"),
                              ktest_log_record("initcall ktest_initcall_two blacklisted")};
    ktest_log_watch(texts, 2);
    initcall_blacklist(option);
    ktest_initcall_runs = 0;
    KT_CHECK_EQ(initcall_run_one(ktest_initcall_one), -1);
    KT_CHECK_EQ(initcall_run_one(ktest_initcall_two), -1);
    KT_CHECK_EQ(initcall_run_one(ktest_initcall_three), 7);
    ktest_log_unwatch();
    KT_CHECK_EQ(ktest_initcall_runs, 1);
    KT_CHECK(initcall_is_blacklisted(ktest_initcall_one));
    KT_CHECK(!initcall_is_blacklisted(ktest_initcall_three));
    KT_CHECK_EQ(texts[0].seen, 1u);
    KT_CHECK_EQ(texts[1].seen, 1u);
    local_irq_disable();
}

KTEST(initcall, debug_brackets_each_call) {
    ktest_log_text texts[] = {{"calling  ktest_initcall_three+0x", 0},
                              {"initcall ktest_initcall_three+0x", 0},
                              {" returned 7 after ", 0}};
    local_irq_enable();
    debug_lines_shown shown;
    bool saved = initcall_debug;
    initcall_debug = true;
    ktest_log_watch(texts, 3);
    KT_CHECK_EQ(initcall_run_one(ktest_initcall_three), 7);
    ktest_log_unwatch();
    initcall_debug = saved;
    for (const auto& t : texts) KT_CHECK_EQ(t.seen, 1u);
    local_irq_disable();
}

// What a call leaves behind is put right before the next one runs.
KTEST(initcall, imbalance_repaired) {
    const struct {
        initcall_t fn;
        const char* note;
    } cases[] = {
        {ktest_initcall_irqs_off, "returned with disabled interrupts "},
        {ktest_initcall_preempt_left, "returned with preemption imbalance "},
    };
    local_irq_enable();
    for (const auto& c : cases) {
        ktest_log_text texts[] = {{c.note, 0}};
        int count = preempt_count();
        ktest_log_watch(texts, 1);
        KT_CHECK_EQ(initcall_run_one(c.fn), 0);
        ktest_log_unwatch();
        KT_CHECK(!irqs_disabled());
        KT_CHECK_EQ(preempt_count(), count);
        KT_CHECK_EQ(texts[0].seen, 1u);
    }
    local_irq_disable();
}
