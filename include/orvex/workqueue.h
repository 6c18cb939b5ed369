// Work items and work queues: deferred work run by worker threads.
#pragma once

#include <orvex/list.h>
#include <orvex/timer.h>
#include <orvex/types.h>

struct task_struct;
struct work_item;
typedef void (*work_func_t)(work_item* work);

// The data word: pending, inactive, names-a-link and linked bits; then
// the link's address and colour, or (off queue) the bottom-half flag, the
// disable count and the id of the pool that last ran the item.
#define WORK_STRUCT_PENDING 0x1ul
#define WORK_STRUCT_INACTIVE 0x2ul
#define WORK_STRUCT_PWQ 0x4ul
#define WORK_STRUCT_LINKED 0x8ul
#define WORK_STRUCT_COLOR_SHIFT 4
#define WORK_OFFQ_BH 0x10ul
#define WORK_OFFQ_DISABLE_SHIFT 5
#define WORK_OFFQ_DISABLE_MAX 0xffffu
#define WORK_OFFQ_POOL_SHIFT 21
#define WORK_OFFQ_POOL_NONE 2047ul
#define WORK_DATA_INIT (WORK_OFFQ_POOL_NONE << WORK_OFFQ_POOL_SHIFT)
#define WORK_NR_COLORS 16

struct work_item {
    unsigned long data;
    list_head entry;
    work_func_t func;
};
typedef work_item work_struct;

struct workqueue_struct;
typedef workqueue_struct workqueue;

#define WORK_CPU_UNBOUND 1

static inline void INIT_WORK(work_item* work, work_func_t func) {
    work->data = WORK_DATA_INIT;
    INIT_LIST_HEAD(&work->entry);
    work->func = func;
}

// Workqueue flags.
#define WQ_SOFTIRQ 0x1
#define WQ_UNBOUND 0x2
#define WQ_FREEZE_OK 0x4
#define WQ_MEM_RECLAIM 0x8
#define WQ_HIGH_PRIO 0x10
#define WQ_CPU_HEAVY 0x20
#define WQ_IN_SYSFS 0x40
#define WQ_POWER_SAVE 0x80
#define WQ_PERCPU 0x100
#define WQ_TEARDOWN 0x8000
#define WQ_DRAIN_RUNNING 0x10000
#define WQ_STRICT_ORDER 0x20000
#define WQ_OLD_STYLE 0x40000
#define WQ_OLD_NAME 0x80000
#define WQ_MAX_ACTIVE 2048
#define WQ_DFL_ACTIVE 1024
#define WQ_NAME_LEN 32

extern workqueue_struct* system_wq;
extern workqueue_struct* system_percpu_wq;
extern workqueue_struct* system_highpri_wq;
extern workqueue_struct* system_long_wq;
extern workqueue_struct* system_unbound_wq;
extern workqueue_struct* system_dfl_wq;
extern workqueue_struct* system_freezable_wq;
extern workqueue_struct* system_power_efficient_wq;
extern workqueue_struct* system_freezable_power_efficient_wq;
extern workqueue_struct* system_bh_wq;
extern workqueue_struct* system_bh_highpri_wq;

workqueue_struct* alloc_workqueue_noprof(const char* fmt, unsigned int flags, int max_active, ...);
#define alloc_workqueue(fmt, flags, max_active, ...) alloc_workqueue_noprof(fmt, flags, max_active, ##__VA_ARGS__)
#define alloc_ordered_workqueue(fmt, flags, ...)                                                                 \
    alloc_workqueue_noprof(fmt, WQ_UNBOUND | WQ_STRICT_ORDER | (flags), 1, ##__VA_ARGS__)
void destroy_workqueue(workqueue_struct* wq);

// Attributes of unbound pools: workqueues with equal attributes share one
// pool.  CPU masks are one word (bit 0 = CPU 0).
struct pool_attrs {
    int nice;
    unsigned long cpumask;
    unsigned long pod_cpumask;
    bool affn_strict;
    int affn_scope;
    bool ordered;
};
// Affinity scopes; WQ_AFFN_NR_TYPES marks the attributes of a pool.
enum {
    WQ_AFFN_DFL,
    WQ_AFFN_CPU,
    WQ_AFFN_SMT,
    WQ_AFFN_CACHE,
    WQ_AFFN_CACHE_SHARD,
    WQ_AFFN_NUMA,
    WQ_AFFN_SYSTEM,
    WQ_AFFN_NR_TYPES,
};
pool_attrs* pool_attrs_alloc();
void pool_attrs_free(pool_attrs* attrs);
// Unbound workqueues only: moves the workqueue onto the pool of these
// attributes; 0, or -12 with nothing changed.
int unbound_attrs_apply(workqueue_struct* wq, const pool_attrs* attrs);
// A copy of an unbound workqueue's attributes (null for others or
// without memory), to free with pool_attrs_free.
pool_attrs* workqueue_attrs_copy(workqueue_struct* wq);
void workqueue_set_max_active(workqueue_struct* wq, int max_active);
void workqueue_raise_min_active(workqueue_struct* wq, int min_active);

bool queue_work_on(int cpu, workqueue_struct* wq, work_item* work);
bool queue_work_on_node(int node, workqueue_struct* wq, work_item* work);
static inline bool queue_work(workqueue_struct* wq, work_item* work) {
    return queue_work_on(WORK_CPU_UNBOUND, wq, work);
}
static inline bool schedule_work(work_item* work) { return queue_work(system_wq, work); }
bool flush_work(work_item* work);
void __flush_workqueue(workqueue_struct* wq);
void drain_workqueue(workqueue_struct* wq);
bool cancel_work_sync(work_item* work);
bool cancel_work(work_item* work);
bool disable_work(work_item* work);
bool disable_work_sync(work_item* work);
bool enable_work(work_item* work);
unsigned int work_busy(work_item* work);
work_item* current_work();
void kworker_set_desc(const char* fmt, ...) __printf(1, 2);
bool kworker_is_rescuer();
// The name shown for a task: a worker's thread name with "+" and what it
// runs, or "-" and its last description; other tasks' command names.
void kworker_task_comm(char* buf, size_t size, task_struct* task);
#ifdef CONFIG_KTEST
// Worker creation fails while set (the pools then call their rescuers).
void workqueue_test_fail_creation(bool fail);
#endif
int run_on_each_cpu_wait(work_func_t func);

static inline bool work_pending(const work_item* w) { return w->data & WORK_STRUCT_PENDING; }

// An item queued after a delay through a timer-wheel timer.
struct delayed_work_item {
    work_item work;
    wheel_timer timer;
    workqueue_struct* wq;
    int cpu;
};
typedef delayed_work_item delayed_work;

void delayed_work_timer_fn(wheel_timer* t);
static inline void INIT_DELAYED_WORK(delayed_work_item* dw, work_func_t func) {
    INIT_WORK(&dw->work, func);
    timer_setup(&dw->timer, delayed_work_timer_fn, TIMER_IRQSAFE);
    dw->wq = nullptr;
    dw->cpu = 0;
}
bool queue_delayed_work_on(int cpu, workqueue_struct* wq, delayed_work_item* dw, unsigned long delay);
bool mod_delayed_work_on(int cpu, workqueue_struct* wq, delayed_work_item* dw, unsigned long delay);
static inline bool queue_delayed_work(workqueue_struct* wq, delayed_work_item* dw, unsigned long delay) {
    return queue_delayed_work_on(WORK_CPU_UNBOUND, wq, dw, delay);
}
static inline bool schedule_delayed_work(delayed_work_item* dw, unsigned long delay) {
    return queue_delayed_work(system_wq, dw, delay);
}
bool flush_delayed_work(delayed_work_item* dw);
bool cancel_delayed_work(delayed_work_item* dw);
bool cancel_delayed_work_sync(delayed_work_item* dw);
bool disable_delayed_work(delayed_work_item* dw);
bool disable_delayed_work_sync(delayed_work_item* dw);
bool enable_delayed_work(delayed_work_item* dw);

// An item queued once an RCU grace period has passed.
#include <orvex/rcupdate.h>
struct rcu_work_item {
    work_item work;
    rcu_head rcu;
    workqueue_struct* wq;
};
bool workqueue_queue_after_rcu(workqueue_struct* wq, rcu_work_item* rw);

// Scheduler hooks for worker tasks.
struct task_struct;
void kworker_note_sleeping(task_struct* task);
void kworker_note_running(task_struct* task);
void kworker_tick(task_struct* task);
void workqueue_softirq_run(bool high);
void workqueue_early_init();
void workqueue_full_init();
// Pod types exist: workqueues re-choose their CPU links.
void workqueue_topology_init();
// Prints the busy workqueues and pools (the task-state dump).
void workqueue_show_state();
