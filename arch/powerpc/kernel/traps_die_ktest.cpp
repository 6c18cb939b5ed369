// The die chain sees instruction breakpoints first: a watcher that takes
// the event over ends it, and the breakpoint costs the task no signal.
#include <orvex/ktest.h>
#include <orvex/notifier.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/string.h>

#include <asm/processor.h>
#include <asm/traps.h>
#include <orvex/panic.h>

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
int oops_watcher(notifier_entry*, unsigned long event, void* data) {
    if (event != DIE_OOPS) return NOTIFY_DONE;
    oops_seen++;
    return ((die_args*)data)->trapnr == 255 && ((die_args*)data)->signr == SIGSEGV ? NOTIFY_STOP : NOTIFY_DONE;
}
notifier_entry oops_watch = {oops_watcher, nullptr, 0};

}  // namespace

// An oops a watcher takes over leaves the task running, and still marks
// the kernel as having died (taint D).  A boot of its own: the taint
// stays.
KTEST(manual_die_taint, an_oops_taken_over_still_taints_the_kernel) {
    KT_CHECK(!taint_test(TAINT_DIE));
    KT_ASSERT(atomic_notifier_add(&die_chain, &oops_watch) == 0);
    register_frame regs = {};
    regs.trap_number = 0x300;
    oops_seen = 0;
    oops_die("ktest watched oops", &regs, SIGSEGV);
    atomic_notifier_remove(&die_chain, &oops_watch);
    KT_CHECK_EQ(oops_seen, 1);
    KT_CHECK(taint_test(TAINT_DIE));
}
