// Kernel threads: created by kthreadd, stopped and parked on request.
#pragma once

#include <orvex/completion.h>
#include <orvex/compiler.h>
#include <orvex/list.h>
#include <orvex/spinlock.h>
#include <orvex/timer.h>
#include <orvex/types.h>

struct task_struct;
struct cpumask;

#define KTHREAD_IS_PER_CPU 0
#define KTHREAD_SHOULD_STOP 1
#define KTHREAD_SHOULD_PARK 2

struct kthread_info {
    unsigned long flags;
    int cpu;
    int node;
    int started;
    int result;
    int (*threadfn)(void* data);
    void* data;
    completion parked;
    completion exited;
    char* full_name;
    task_struct* task;
    // On the affinity list while its allowed CPUs follow its preferred
    // mask or its node.
    list_head affinity_node;
    cpumask* preferred_affinity;
};

task_struct* kthread_create_on_node(int (*threadfn)(void* data), void* data, int node, const char* namefmt, ...)
    __printf(4, 5);
#define kthread_create(fn, data, namefmt, ...) kthread_create_on_node(fn, data, -1, namefmt, ##__VA_ARGS__)
// Created and woken at once.
task_struct* kthread_run_on_node(int (*threadfn)(void* data), void* data, int node, const char* name);
task_struct* kthread_create_for_cpu(int (*threadfn)(void* data), void* data, unsigned int cpu, const char* namefmt);
bool kthread_should_stop();
bool kthread_should_park();
bool kthread_should_stop_freezable(bool* was_frozen);
bool kthread_stop_or_park_pending();
void kthread_parkme();
int kthread_park(task_struct* k);
void kthread_resume_parked(task_struct* k);
int kthread_stop(task_struct* k);
int kthread_stop_put(task_struct* k);
void kthread_pin_cpu(task_struct* k, unsigned int cpu);
void kthread_mark_per_cpu(task_struct* k, int cpu);
bool task_kthread_flag0(task_struct* t);
void* kthread_private_data(task_struct* t);
void kthread_full_name(char* buf, size_t size, task_struct* t);
int kthread_fork_node();
kthread_info* kthread_info_of(task_struct* t);
// Before the thread first runs: its allowed CPUs follow this mask (copied).
int kthread_prefer_cpus(task_struct* k, const cpumask* mask);
struct mm_struct;
// A kernel thread works in a user address space (the caller holds a user
// reference on it) and leaves it again.
void kthread_adopt_mm(mm_struct* mm);
void kthread_drop_mm(mm_struct* mm);

extern task_struct* kthreadd_task;

// A queue of jobs served by one kernel thread.
struct kthread_work_item;
typedef void (*kthread_work_fn)(kthread_work_item* work);

struct kthread_work_queue {
    unsigned int flags;
    spinlock_t lock;
    list_head work_list;
    list_head delayed_work_list;
    task_struct* task;
    kthread_work_item* current_work;
};

struct kthread_work_item {
    list_head node;
    kthread_work_fn func;
    kthread_work_queue* worker;
    int canceling;
};

static inline void kthread_work_item_init(kthread_work_item* w, kthread_work_fn fn) {
    INIT_LIST_HEAD(&w->node);
    w->func = fn;
    w->worker = nullptr;
    w->canceling = 0;
}

// A job queued after a delay through a timer-wheel timer.
struct kthread_delayed_job {
    kthread_work_item work;
    wheel_timer timer;
};
void kthread_job_timer_fn(wheel_timer* t);
static inline void kthread_delayed_job_init(kthread_delayed_job* dj, kthread_work_fn fn) {
    kthread_work_item_init(&dj->work, fn);
    timer_setup(&dj->timer, kthread_job_timer_fn, TIMER_IRQSAFE);
}
bool kthread_job_queue_delayed(kthread_work_queue* q, kthread_delayed_job* dj, unsigned long delay);
bool kthread_job_mod_delayed(kthread_work_queue* q, kthread_delayed_job* dj, unsigned long delay);
void* kthread_private_data_peek(task_struct* t);
void kthread_pin_mask(task_struct* k, const void* mask);
void kthread_exit_record(kthread_info* k, int code);
// Frees a kernel thread's record and full name with its task record.
void kthread_info_release(task_struct* t);

kthread_work_queue* kthread_work_queue_create(unsigned int flags, int node, const char* namefmt, ...) __printf(3, 4);
void kthread_work_queue_init(kthread_work_queue* q, const char* name, void* key);
int kthread_work_queue_fn(void* queue);
bool kthread_worker_enqueue(kthread_work_queue* q, kthread_work_item* w);
void kthread_job_flush(kthread_work_item* w);
void kthread_work_queue_flush(kthread_work_queue* q);
bool kthread_job_cancel_sync(kthread_work_item* w);
void kthread_work_queue_destroy(kthread_work_queue* q);
