// The die chain sees instruction breakpoints first: a watcher that takes
// the event over ends it, and the breakpoint costs the task no signal.
#include <orvex/ktest.h>
#include <orvex/notifier.h>
#include <orvex/once.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/string.h>

#include <asm/processor.h>
#include <asm/traps.h>
#include <orvex/panic.h>

#include "../../../kernel/module/module_ktest.h"

namespace {

constexpr int IABR = 1010;
int iabr_seen;
const char* iabr_name;

int watcher(notifier_entry*, unsigned long event, void* data) {
    if (event != DIE_IABR_MATCH) return NOTIFY_DONE;
    mtspr(IABR, 0);  // once
    iabr_seen++;
    iabr_name = ((die_args*)data)->str;
    return NOTIFY_STOP;
}
notifier_entry watch = {watcher, nullptr, 0};

__attribute__((noinline)) int watched(int x) {
    __asm__ volatile("" ::: "memory");
    return x + 1;
}

}  // namespace

KTEST(die_chain, a_watcher_takes_an_instruction_breakpoint_over) {
    KT_ASSERT(atomic_notifier_add(&die_chain, &watch) == 0);
    iabr_seen = 0;
    // Breakpoint enabled (0x2) on a translated address (0x1).
    mtspr(IABR, ((unsigned long)&watched & ~3ul) | 3);
    KT_CHECK_EQ(watched(1), 2);
    KT_CHECK_EQ(iabr_seen, 1);
    KT_CHECK(iabr_name && !strcmp(iabr_name, "iabr_match"));
    KT_CHECK(!sigismember(&current->pending.signal, SIGTRAP));
    KT_CHECK_EQ(watched(2), 3);
    KT_CHECK_EQ(iabr_seen, 1);
    atomic_notifier_remove(&die_chain, &watch);
}

namespace {

int oops_seen;
int busting_seen;   // oops_in_progress while the chain runs
int loglevel_seen;  // the console level while the chain runs
int oops_watcher(notifier_entry*, unsigned long event, void* data) {
    if (event != DIE_OOPS) return NOTIFY_DONE;
    oops_seen++;
    busting_seen = oops_in_progress;
    loglevel_seen = console_printk[0];
    return ((die_args*)data)->trapnr == 255 && ((die_args*)data)->signr == SIGSEGV ? NOTIFY_STOP : NOTIFY_DONE;
}
notifier_entry oops_watch = {oops_watcher, nullptr, 0};

}  // namespace

// An oops a watcher takes over leaves the task running, and still marks
// the kernel as having died (taint D).  The report is bracketed: the
// console turns verbose and spin-lock busting is on while it prints, lock
// debugging is off afterwards, and it ends with the end-of-trace line.  A
// boot of its own: the taint and the console level stay.
KTEST(manual_die_taint, an_oops_taken_over_still_taints_the_kernel) {
    KT_CHECK(!taint_test(TAINT_DIE));
    console_printk[0] = 4;  // quiet, so that the switch to verbose shows
    KT_ASSERT(atomic_notifier_add(&die_chain, &oops_watch) == 0);
    register_frame regs = {};
    regs.trap_number = 0x300;
    oops_seen = busting_seen = loglevel_seen = 0;
    const int busting_before = oops_in_progress;
    ktest_log_text lines[] = {{"Oops: ktest watched oops, sig: 11 [#1]"},
                              {"BE PAGE_SIZE=4K MMU=Hash  wii"},
                              {"---[ end trace 0000000000000000 ]---"}};
    ktest_log_watch(lines, 3);
    oops_die("ktest watched oops", &regs, SIGSEGV);
    ktest_log_unwatch();
    atomic_notifier_remove(&die_chain, &oops_watch);
    KT_CHECK_EQ(oops_seen, 1);
    KT_CHECK(taint_test(TAINT_DIE));
    KT_CHECK_EQ(busting_seen, busting_before + 1);
    KT_CHECK_EQ(oops_in_progress, busting_before);
    KT_CHECK_EQ(loglevel_seen, 15);
    KT_CHECK_EQ(console_printk[0], 15);
    KT_CHECK_EQ(debug_locks, 0);
    for (const auto& l : lines) {
        KT_CHECK_EQ(l.seen, 1u);
        if (l.seen != 1) ktest_diag("\"%s\" logged %u times", l.text, l.seen);
    }

    // A report nobody takes over lists the loaded modules before the
    // registers; signal 0 returns to the caller.
    KT_ASSERT(ktest_module_load(ktest_mod_image, ktest_mod_image_end) == 0);
    regs.gpr[1] = (unsigned long)__builtin_frame_address(0);
    regs.nip = (unsigned long)&watched;
    ktest_log_text reported[] = {{"Oops: ktest reported oops, sig: 0 [#2]"},
                                 {"Modules linked in: ktest_mod"},
                                 {"---[ end trace 0000000000000000 ]---"}};
    ktest_log_watch(reported, 3);
    oops_die("ktest reported oops", &regs, 0);
    ktest_log_unwatch();
    KT_CHECK_EQ(module_unload("ktest_mod", 0), 0);
    for (const auto& l : reported) {
        KT_CHECK_EQ(l.seen, 1u);
        if (l.seen != 1) ktest_diag("\"%s\" logged %u times", l.text, l.seen);
    }
}
