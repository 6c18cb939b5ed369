#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/kthread.h>
#include <orvex/ktest.h>
#include <orvex/sched.h>
#include <orvex/string.h>

namespace {
int runs;
struct loop_state {
    int parks;
    completion started;
};
int loop_fn(void* data) {
    runs++;
    loop_state* st = (loop_state*)data;
    int* parks = &st->parks;
    complete(&st->started);
    while (!kthread_should_stop()) {
        if (kthread_should_park()) {
            (*parks)++;
            kthread_parkme();
            continue;
        }
        set_current_state(TASK_INTERRUPTIBLE);
        if (!kthread_should_stop() && !kthread_should_park()) schedule();
        __set_current_state(TASK_RUNNING);
    }
    return 42;
}
int never_fn(void*) {
    runs++;
    return 0;
}
int job_runs;
void job_fn(kthread_work_item*) { job_runs++; }
}  // namespace

KTEST(kthread, create_run_park_and_stop) {
    loop_state st;
    st.parks = 0;
    init_completion(&st.started);
    int& parks = st.parks;
    runs = 0;
    task_struct* t = kthread_create(loop_fn, &st, "ktest-%d", 7);
    KT_ASSERT(!IS_ERR(t));
    KT_CHECK_STREQ(t->comm, "ktest-7");
    KT_CHECK_EQ(runs, 0);
    char name[32];
    kthread_full_name(name, sizeof(name), t);
    KT_CHECK_STREQ(name, "ktest-7");
    wake_up_process(t);
    wait_for_completion(&st.started);
    KT_CHECK_EQ(runs, 1);
    KT_CHECK_EQ(kthread_park(t), 0);
    KT_CHECK_EQ(parks, 1);
    KT_CHECK_EQ(task_state_read(t), (unsigned)TASK_PARKED);
    KT_CHECK_EQ(kthread_park(t), -EBUSY);
    kthread_resume_parked(t);
    KT_CHECK_EQ(kthread_stop(t), 42);
}

KTEST(kthread, stop_before_start_never_runs) {
    runs = 0;
    task_struct* t = kthread_create(never_fn, nullptr, "ktest-never");
    KT_ASSERT(!IS_ERR(t));
    KT_CHECK_EQ(kthread_stop(t), -EINTR);
    KT_CHECK_EQ(runs, 0);
}

KTEST(kthread, work_queue_runs_and_flushes_jobs) {
    kthread_work_queue* q = kthread_work_queue_create(0, -1, "ktest-worker");
    KT_ASSERT(!IS_ERR(q));
    kthread_work_item a, b;
    kthread_work_item_init(&a, job_fn);
    kthread_work_item_init(&b, job_fn);
    job_runs = 0;
    KT_CHECK(kthread_worker_enqueue(q, &a));
    KT_CHECK(kthread_worker_enqueue(q, &b));
    KT_CHECK(!kthread_worker_enqueue(q, &b));
    kthread_work_queue_flush(q);
    KT_CHECK_EQ(job_runs, 2);
    KT_CHECK(!kthread_job_cancel_sync(&a));
    kthread_work_queue_destroy(q);
}
