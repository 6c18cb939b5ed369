// Flush dependencies: a worker of a reclaim workqueue, or a task reclaiming
// memory, that waits for a workqueue without a rescuer is told about it.
#include <orvex/ktest.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/workqueue.h>

namespace {
workqueue_struct* plain_wq;
work_item plain_work;
void plain_fn(work_item*) {}
void flushing_fn(work_item*) { __flush_workqueue(plain_wq); }
}  // namespace

KTEST(workqueue_flush_dep, reclaim_worker_flushing_a_plain_queue) {
    workqueue_struct* reclaim = alloc_workqueue("kt_reclaim", WQ_MEM_RECLAIM, 0);
    plain_wq = alloc_workqueue("kt_plain", 0, 0);
    KT_ASSERT(reclaim && plain_wq);
    ktest_log_text seen[] = {{"workqueue: WQ_MEM_RECLAIM kt_reclaim:flushing_fn is flushing !WQ_MEM_RECLAIM kt_plain:", 0}};
    ktest_log_watch(seen, 1);
    static work_item w;
    INIT_WORK(&w, flushing_fn);
    queue_work(reclaim, &w);
    flush_work(&w);
    ktest_log_unwatch();
    KT_CHECK_EQ(seen[0].seen, 1u);
    destroy_workqueue(reclaim);
    destroy_workqueue(plain_wq);
}

KTEST(workqueue_flush_dep, reclaiming_task_flushing_a_plain_item) {
    workqueue_struct* wq = alloc_workqueue("kt_plain2", 0, 0);
    KT_ASSERT(wq);
    INIT_WORK(&plain_work, plain_fn);
    queue_work(wq, &plain_work);
    ktest_log_text seen[] = {{" is flushing !WQ_MEM_RECLAIM kt_plain2:plain_fn", 0}};
    ktest_log_watch(seen, 1);
    current->process_flags |= PF_MEMALLOC;
    flush_work(&plain_work);
    current->process_flags &= ~PF_MEMALLOC;
    ktest_log_unwatch();
    // Said once: the item may already have run and need no waiting.
    KT_CHECK(seen[0].seen <= 1u);
    destroy_workqueue(wq);
}

unsigned long wq_cpulist_parse(const char* s);

// The CPU lists "workqueue.unbound_cpus=" takes.
KTEST(workqueue_flush_dep, unbound_cpus_lists) {
    KT_CHECK_EQ(wq_cpulist_parse("0"), 0x1ul);
    KT_CHECK_EQ(wq_cpulist_parse("0-3"), 0xful);
    KT_CHECK_EQ(wq_cpulist_parse("0,2-3"), 0xdul);
    KT_CHECK_EQ(wq_cpulist_parse("3-1"), 0ul);
    KT_CHECK_EQ(wq_cpulist_parse("x"), 0ul);
    KT_CHECK_EQ(wq_cpulist_parse("1,"), 0x2ul);
    KT_CHECK_EQ(wq_cpulist_parse("0-99"), 0ul);
}
