// The scheduler's reports: scheduling while atomic, a reschedule request
// left waiting past the latency threshold, and the verbose domain build.
#include <orvex/cpumask.h>
#include <orvex/ktest.h>
#include <orvex/panic.h>
#include <orvex/preempt.h>
#include <orvex/sched.h>
#include <orvex/timekeeping.h>


// Calls the scheduler's reporting paths directly and compares what they print with expected log
// fragments. Each case keeps its texts in a local array, watches the log while the report is
// driven, ends the watch and then checks the seen fields. The latency and domain cases first turn
// on a global switch that enables their output, and turn it off again before checking.
extern "C" void sched_report_atomic_schedule(task_struct* prev);
extern "C" void sched_periodic_tick();
extern bool sched_latency_warn_on, sched_latency_warn_once, sched_debug_verbose;
extern int sysctl_resched_latency_warn_ms;
int balance_domains_build(const cpumask* map, void*, bool* built);
void balance_domains_lock();
void balance_domains_unlock();

KTEST(sched_reports, scheduling_while_atomic_report) {
    ktest_log_text texts[] = {{"BUG: scheduling while atomic: "}, {"Modules linked in:"}};
    ktest_log_watch(texts, 2);
    sched_report_atomic_schedule(current);
    ktest_log_unwatch();
    KT_CHECK_EQ(texts[0].seen, 1u);
    KT_CHECK_EQ(texts[1].seen, 1u);
    KT_CHECK(taint_test(TAINT_WARN));
}

KTEST(sched_reports, resched_latency_warning) {
    ktest_log_text texts[] = {{"need_resched set for > "}};
    sched_latency_warn_on = true;
    int saved_ms = sysctl_resched_latency_warn_ms;
    sysctl_resched_latency_warn_ms = 3;
    ktest_log_watch(texts, 1);
    {
        // Ticks that find the request still waiting, a millisecond apart.
        preempt_guard g;
        // The guard holds off preemption, so the request stays pending while the ticks below are
        // run by hand.
        set_tsk_thread_flag(current, TIF_NEED_RESCHED);
        // Eight ticks about 1 ms apart pass the 3 ms threshold with several to spare, yet seen
        // must end at 1.
        for (int i = 0; i < 8; i++) {
            ktime_t until = ktime_get() + 1000000;
            while (ktime_get() < until) barrier();
            sched_periodic_tick();
        }
    }
    ktest_log_unwatch();
    sched_latency_warn_on = false;
    sysctl_resched_latency_warn_ms = saved_ms;
    KT_CHECK_EQ(texts[0].seen, 1u);
}

KTEST(sched_reports, verbose_one_cpu_domain_build) {
    ktest_log_text texts[] = {{"CPU0 attaching NULL sched-domain."}, {"root domain span: 0"}};
    sched_debug_verbose = true;
    ktest_log_watch(texts, 2);
    cpumask one = {};
    cpumask_set_cpu(0, &one);
    // The build runs under the domains lock, with CPU 0 as the map's sole member.
    balance_domains_lock();
    KT_CHECK_EQ(balance_domains_build(&one, nullptr, nullptr), 0);
    balance_domains_unlock();
    ktest_log_unwatch();
    sched_debug_verbose = false;
    KT_CHECK_EQ(texts[0].seen, 1u);
    KT_CHECK_EQ(texts[1].seen, 1u);
}
