#include <orvex/delay.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/kthread.h>
#include <orvex/ktest.h>
#include <orvex/mm_area.h>
#include <orvex/uaccess.h>
#include <orvex/sched.h>
#include <orvex/string.h>
#include <orvex/rcupdate.h>
#include <orvex/sprintf.h>
#include <orvex/workqueue.h>

#include "../fs/sysfs/sysfs_ktest.h"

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
// Ends through the exit call instead of returning.
extern "C" __noreturn void kernel_thread_exit(long code);
int exit_call_fn(void*) {
    while (!kthread_should_stop()) msleep(1);
    kernel_thread_exit(17);
}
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

// However a thread ends, its exit code reaches the one stopping it.
KTEST(kthread, stop_waits_for_a_thread_that_calls_exit) {
    task_struct* t = kthread_run_on_node(exit_call_fn, nullptr, -1, "ktest-exitcall");
    KT_ASSERT(!IS_ERR(t));
    get_task_struct(t);  // the thread ends on its own: its record must outlive it
    msleep(2);
    KT_CHECK_EQ(kthread_stop_put(t), 17);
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

namespace {

struct adopt_state {
    mm_struct* mm;
    unsigned long addr;
    u32 seen;
    bool had_mm;
    bool has_mm_after;
    int count_inside;
    completion done;
};

int adopt_fn(void* data) {
    adopt_state* st = (adopt_state*)data;
    kthread_adopt_mm(st->mm);
    st->had_mm = current->mm == st->mm && current->active_mm == st->mm;
    st->count_inside = atomic_read(&st->mm->mm_count);
    if (copy_from_user(&st->seen, user_ptr_from_addr<const void>(st->addr), sizeof(st->seen))) st->seen = 0;
    kthread_drop_mm(st->mm);
    st->has_mm_after = current->mm != nullptr;
    complete(&st->done);
    return 0;
}

}  // namespace

// A kernel thread reads user memory of a space it adopted, holding the
// space while it works there and letting go of it afterwards.
KTEST(kthread, adopted_address_space_reads_user_memory) {
    mm_struct* saved = current->mm;
    mm_struct* mm = mm_allocate();
    KT_ASSERT(mm);
    mm_use(mm);
    unsigned long a = vm_map_user_range(nullptr, 0, PAGE_SIZE, 3, 0x22, 0);
    u32 v = 0x5eed1234;
    bool wrote = a < TASK_SIZE && copy_to_user(user_ptr_from_addr<void>(a), &v, sizeof(v)) == 0;
    mm_use(saved);
    KT_ASSERT(wrote);
    adopt_state st = {};
    st.mm = mm;
    st.addr = a;
    init_completion(&st.done);
    int before = atomic_read(&mm->mm_count);
    task_struct* t = kthread_run_on_node(adopt_fn, &st, -1, "ktest-adopt");
    KT_ASSERT(!IS_ERR(t));
    wait_for_completion(&st.done);
    KT_CHECK(st.had_mm);
    KT_CHECK_EQ(st.count_inside, before + 1);
    KT_CHECK_EQ(st.seen, 0x5eed1234u);
    KT_CHECK(!st.has_mm_after);
    KT_CHECK_EQ(atomic_read(&mm->mm_count), before);
    mm_drop_user(mm);
}

namespace {
struct borrow_state {
    mm_struct* active;
    int count_inside;
    completion done;
    mm_struct* mm;
};
int borrow_fn(void* data) {
    borrow_state* st = (borrow_state*)data;
    st->active = current->active_mm;
    st->count_inside = atomic_read(&st->mm->mm_count);
    complete(&st->done);
    return 0;
}
}  // namespace

// A kernel thread that runs after a task with an address space borrows
// that space (a lazy reference), and the reference is given back once a
// task with a space of its own runs again.
KTEST(kthread, kernel_thread_borrows_the_space_it_follows) {
    mm_struct* saved = current->mm;
    mm_struct* mm = mm_allocate();
    KT_ASSERT(mm);
    mm_use(mm);
    borrow_state st = {};
    st.mm = mm;
    init_completion(&st.done);
    int before = atomic_read(&mm->mm_count);
    task_struct* t = kthread_run_on_node(borrow_fn, &st, -1, "ktest-borrow");
    bool started = !IS_ERR(t);
    if (started) wait_for_completion(&st.done);
    int after = atomic_read(&mm->mm_count);
    mm_use(saved);
    mm_drop_user(mm);
    KT_ASSERT(started);
    KT_CHECK(st.active == mm);
    KT_CHECK_EQ(st.count_inside, before + 1);
    KT_CHECK_EQ(after, before);
}

// A preferred CPU mask is taken only before the thread first runs.
KTEST(kthread, preferred_cpus_only_before_start) {
    loop_state st = {};
    init_completion(&st.started);
    task_struct* t = kthread_create(loop_fn, &st, "ktest-prefer");
    KT_ASSERT(!IS_ERR(t));
    cpumask m = {};
    cpumask_set_cpu(0, &m);
    KT_CHECK_EQ(kthread_prefer_cpus(t, &m), 0);
    KT_CHECK(kthread_info_of(t)->preferred_affinity != nullptr);
    wake_up_process(t);
    wait_for_completion(&st.started);
    KT_CHECK(cpumask_test_cpu(0, &t->cpus_mask));
    KT_CHECK_EQ(kthread_prefer_cpus(t, &m), -EINVAL);
    KT_CHECK_EQ(kthread_stop(t), 42);
}

namespace {

// Objects in use in a cache, through its sysfs file.
long cache_objects(const char* cache) {
    char path[64], buf[128], target[32];
    // A mergeable cache's name is a link to the directory of its geometry.
    snprintf(path, sizeof(path), "/sys/kernel/slab/%s", cache);
    if (ktest_sysfs_readlink(path, target, sizeof(target)) > 0) cache = target;
    snprintf(path, sizeof(path), "/sys/kernel/slab/%s/objects", cache);
    if (ktest_sysfs_read(path, buf, sizeof(buf)) <= 0) return -1;
    return simple_strtol(buf, nullptr, 10);
}

// The task records, the kernel threads' records (96 bytes) and their full
// names (32 bytes).
const char* const counted_caches[] = {"task_struct", "kmalloc-96", "kmalloc-32"};
constexpr int kCounted = sizeof(counted_caches) / sizeof(counted_caches[0]);

void count_caches(long* out) {
    for (int i = 0; i < kCounted; i++) out[i] = cache_objects(counted_caches[i]);
}

}  // namespace

// Stopped threads and destroyed rescuers leave nothing behind: their task
// records, and with them their kernel-thread records and full names, go
// once the last reference is dropped after a grace period.
KTEST(kthread, stopped_threads_and_rescuers_free_their_records) {
    static_assert(sizeof(kthread_info) > 64 && sizeof(kthread_info) <= 96);
    long before[kCounted], after[kCounted];
    count_caches(before);  // the first reads make the files' inodes
    rcu_barrier();
    count_caches(before);
    for (int i = 0; i < kCounted; i++) {
        if (before[i] <= 0) ktest_diag("%s: no count", counted_caches[i]);
        KT_ASSERT(before[i] > 0);
    }
    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; round++) {
        loop_state st = {};
        init_completion(&st.started);
        task_struct* run = kthread_create(loop_fn, &st, "ktest-freed-%d", round);
        KT_ASSERT(!IS_ERR(run));
        wake_up_process(run);
        wait_for_completion(&st.started);
        KT_CHECK_EQ(kthread_stop(run), 42);
        task_struct* never = kthread_create(never_fn, nullptr, "ktest-never-run-%d", round);
        KT_ASSERT(!IS_ERR(never));
        KT_CHECK_EQ(kthread_stop(never), -EINTR);
        // A reclaim workqueue has a rescuer, "kworker/R-" and its name.
        workqueue_struct* wq = alloc_workqueue("ktest_rescued_%d", WQ_MEM_RECLAIM, 1, round);
        KT_ASSERT(wq);
        destroy_workqueue(wq);
    }
    // The dead threads' last switches and the grace periods after their
    // release.
    msleep(10);
    rcu_barrier();
    count_caches(after);
    for (int i = 0; i < kCounted; i++) {
        if (after[i] != before[i]) ktest_diag("%s: %ld objects, %ld before\n", counted_caches[i], after[i], before[i]);
        KT_CHECK_EQ(after[i], before[i]);
    }
}
