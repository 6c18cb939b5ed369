// Stack dumps and the taint text they carry.
#include <orvex/ktest.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/version.h>
#include <orvex/workqueue.h>

KTEST(dump_stack, identity_lines_and_trace) {
    char ident[64], release[64];
    snprintf(ident, sizeof(ident), "CPU: 0 UID: 0 PID: %d Comm: %s ", current->pid, current->comm);
    // The release and the build number (the version up to its first blank).
    snprintf(release, sizeof(release), " %s %.*s PREEMPTLAZY \n", UTS_RELEASE, (int)strcspn(UTS_VERSION, " "),
             UTS_VERSION);
    ktest_log_text seen[] = {
        {ident, 0},
        {release, 0},
        {"Hardware name: ", 0},
        {"Call Trace:", 0},
    };
    ktest_log_watch(seen, 4);
    dump_stack();
    ktest_log_unwatch();
    for (auto& s : seen) KT_CHECK_EQ(s.seen, 1u);
}

KTEST(dump_stack, taint_text) {
    kernel_taint_set(TAINT_TEST, true);
    const char* t = taint_state_text();
    KT_CHECK(!strncmp(t, "Tainted: ", 9));
    KT_CHECK_EQ(strlen(t), 9u + TAINT_FLAGS_COUNT);
    KT_CHECK_EQ(t[9], 'G');
    KT_CHECK_EQ(t[9 + TAINT_TEST], 'N');
    KT_CHECK(strstr(taint_state_text_verbose(), "[N]=TEST") != nullptr);
    ktest_log_text seen[] = {{"[N]=TEST\n", 0}};
    ktest_log_watch(seen, 1);
    dump_stack();
    ktest_log_unwatch();
    KT_CHECK_EQ(seen[0].seen, 1u);
}

namespace {
unsigned dump_stack_kt_seen;
void dump_from_a_worker(work_item*) {
    ktest_log_text seen[] = {{"Workqueue: events dump_from_a_worker", 0}};
    ktest_log_watch(seen, 1);
    dump_stack();
    ktest_log_unwatch();
    dump_stack_kt_seen = seen[0].seen;
}
}  // namespace

// From a work item, the dump names the queue and the work function.
KTEST(dump_stack, workqueue_line_of_a_worker) {
    static work_item w;
    INIT_WORK(&w, dump_from_a_worker);
    dump_stack_kt_seen = 0;
    queue_work(system_wq, &w);
    flush_work(&w);
    KT_CHECK_EQ(dump_stack_kt_seen, 1u);
}
