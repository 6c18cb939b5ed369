// SysRq 'n' makes real-time user tasks normal but leaves kernel threads
// (known by their process flags) as they are.
#include <orvex/completion.h>
#include <orvex/err.h>
#include <orvex/kthread.h>
#include <orvex/ktest.h>
#include <orvex/sched.h>

namespace {
int idle_until_stopped(void*) {
    while (!kthread_should_stop()) schedule_timeout_interruptible(1);
    return 0;
}
}  // namespace

KTEST(sched_normalize, kernel_threads_keep_their_policy) {
    task_struct* k = kthread_run_on_node(idle_until_stopped, nullptr, -1, "kt_rt");
    KT_ASSERT(!IS_ERR(k));
    sched_make_fifo_default(k);
    KT_ASSERT(rt_task(k));
    sched_normalize_rt_tasks();
    KT_CHECK(rt_task(k));
    kthread_stop(k);
}
