// Work queues: items queued on a workqueue run in the worker threads of
// its pool; bottom-half pools run theirs from the tasklet softirqs.
#define pr_fmt(fmt) "workqueue: " fmt
#include <orvex/bug.h>
#include <orvex/completion.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/idr.h>
#include <orvex/interrupt.h>
#include <orvex/jiffies.h>
#include <orvex/kthread.h>
#include <orvex/mutex.h>
#include <orvex/rcupdate.h>
#include <orvex/signal.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/wait.h>
#include <orvex/workqueue.h>
#include <asm/time.h>
#include <orvex/device.h>
#include <orvex/init.h>
#include <orvex/kstrtox.h>
#include <orvex/moduleparam.h>
#include <orvex/string_helpers.h>
#include <orvex/sysfs.h>

// Runs queued items in pools of worker threads, or in softirqs for the bottom-half pools. Queueing
// sets the item's pending bit, picks the workqueue's link to a pool and puts the item on the
// pool's list, or on the link's waiting list when no active slot is free. Workers run the items,
// and pwq_item_done frees the slot, lets waiting items in and completes flushes, which track items
// by colour. A pool wakes another worker when none is running, a manager creates workers, and
// rescuers step in when creation stalls. Pool locks guard lists and counts; the mutexes guard
// links, attributes and membership.
struct pool_workqueue;

// One caller of a whole-workqueue flush, on its stack: the colour it waits
// for (-1 until it has one).
struct flush_waiter {
    list_head list;
    int flush_color;
    completion done;
};

namespace {

constexpr unsigned POOL_BH = 0x1;
// Set while one worker creates others, or while unbound_pool_put takes the pool apart; either way
// it keeps a second manager out.
constexpr unsigned POOL_MANAGER_ACTIVE = 0x2;
// The pool's workers are not counted as running, so waiting items wake further workers regardless
// of how many are busy.
constexpr unsigned POOL_DISASSOCIATED = 0x4;

constexpr unsigned WORKER_DIE = 0x2;
constexpr unsigned WORKER_IDLE = 0x4;
constexpr unsigned WORKER_PREP = 0x8;
constexpr unsigned WORKER_CPU_INTENSIVE = 0x40;
constexpr unsigned WORKER_UNBOUND = 0x80;
constexpr unsigned WORKER_REBOUND = 0x100;
// A worker with one or more of these flags is left out of the pool's nr_running. Change them
// through kworker_flags_set and kworker_flags_clear while attached, as these adjust the count when
// the first flag comes or the last one goes.
constexpr unsigned WORKER_NOT_RUNNING = WORKER_PREP | WORKER_CPU_INTENSIVE | WORKER_UNBOUND | WORKER_REBOUND;

// Five minutes without work before a surplus worker may be stopped.
constexpr unsigned long IDLE_WORKER_TIMEOUT = 300 * HZ;
constexpr int MAX_IDLE_WORKERS_RATIO = 4;

struct kworker_pool;
struct workqueue_struct_impl;

struct kworker {
    list_head entry;  // idle list or busy list
    // These three fields tell what the worker is running; they are set and cleared under the pool
    // lock, and find_worker_executing_work uses them to keep one item from running twice at once.
    work_item* current_work;
    work_func_t current_func;
    pool_workqueue* current_pwq;
    unsigned long current_at;
    u64 current_at_ns;  // the task's CPU time when the item started
    int current_color;
    // Set between the two scheduler hooks, so that a worker which blocks is taken off the running
    // count once and put back once.
    int sleeping;
    work_func_t last_func;
    // Items given to this worker alone: the one it is about to run, the barriers behind it, and
    // repeats of an item it is already running.
    list_head scheduled;
    // Null for the worker of a bottom-half pool, which runs in the softirq and has no thread.
    task_struct* task;
    kworker_pool* pool;
    list_head node;
    unsigned long last_active;
    unsigned int flags;
    int id;
    char desc[32];
    workqueue_struct* rescue_wq;  // rescuers only
};

struct kworker_pool {
    spinlock_t lock;
    int cpu;
    int node;
    int id;
    unsigned int flags;
    int nice;
    // When the pool last made progress, in jiffies: set as an item starts a batch and when an
    // empty list gets its first item. The state dump shows the age as "hung".
    unsigned long watchdog_ts;
    // Workers busy and not flagged in WORKER_NOT_RUNNING. Together with the worklist it decides
    // whether to wake another worker.
    int nr_running;
    list_head worklist;
    int nr_workers;
    int nr_idle;
    list_head idle_list;
    list_head busy_list;
    kworker* manager;
    list_head workers;
    ida worker_ida;
    kworker* bh_worker;
    wheel_timer idle_timer;
    work_item idle_cull_work;
    wheel_timer mayday_timer;
    // Unbound pools are shared by attributes and counted.
    pool_attrs attrs;
    int refcnt;
    list_head hash_node;
};

}  // namespace

struct pool_workqueue {
    // A link ties one workqueue to one pool. Apart from its place on the workqueue's list, its
    // fields change under the lock of this pool.
    kworker_pool* pool;
    workqueue_struct* wq;
    int work_color;
    int flush_color;
    // One base reference for the owner, one for each item queued through the link, and one while
    // it is on a mayday list. The last put releases the link from a separate thread.
    int refcnt;
    // Unfinished items by the colour they were queued with, whether running, pending or still
    // waiting for a slot; a flush waits for one of these to reach zero.
    int nr_in_flight[WORK_NR_COLORS];
    // Holds back the items of an ordered workqueue's new link until the older links have finished
    // theirs.
    bool plugged;
    int nr_active;
    list_head inactive_works;
    list_head pending_node;  // on a node_active_limit waiting list
    list_head pwqs_node;
    list_head mayday_node;
    // Where the rescuer stopped in the pool's pending list; never runs.
    work_item mayday_cursor;
    kthread_work_item release_work;
} __aligned(256);

// The active items of an unbound workqueue on one node, shared by its
// links there; links that found no slot wait in order.  Changed with
// interrupts off, which excludes everyone on this one processor.
struct node_active_limit {
    int max;
    atomic_t nr;
    list_head pending_pwqs;
};

struct workqueue_struct {
    list_head pwqs;
    list_head list;
    mutex wq_mutex;
    // New items get work_color, while flush_color is the oldest colour still being waited for. The
    // two are equal when no flush is under way.
    int work_color;
    int flush_color;
    // Links with items of the flush colour left, plus one while flush_colours_prepare is still
    // counting.
    atomic_t nr_pwqs_to_flush;
    flush_waiter* first_flusher;
    list_head flusher_queue;
    list_head flusher_overflow;
    list_head maydays;
    kworker* rescuer;
    // Several tasks may drain at once; the flag that refuses new items is dropped by the last of
    // them.
    int nr_drainers;
    int max_active;
    int min_active;
    // The saved limits are those asked for, and max_active and min_active those in force;
    // workqueue_limits_apply copies one pair to the other.
    int saved_max_active;
    int saved_min_active;
    pool_attrs* unbound_attrs;
    device* wq_dev;
    unsigned int flags;
    // The fallback link of an unbound workqueue, covering its whole CPU mask; null for the other
    // kinds.
    pool_workqueue* dfl_pwq;
    pool_workqueue* cpu_pwq;  // the link items queued on CPU 0 go to
    // Unbound only: node 0, and pools without a node.
    node_active_limit* node_nr_active[2];
    char name[WQ_NAME_LEN];
};

workqueue_struct* system_wq;
workqueue_struct* system_percpu_wq;
workqueue_struct* system_highpri_wq;
workqueue_struct* system_long_wq;
workqueue_struct* system_unbound_wq;
workqueue_struct* system_dfl_wq;
workqueue_struct* system_freezable_wq;
workqueue_struct* system_power_efficient_wq;
workqueue_struct* system_freezable_power_efficient_wq;
workqueue_struct* system_bh_wq;
workqueue_struct* system_bh_highpri_wq;

namespace {

// Pools: per-CPU normal and high, bottom-half normal and high; unbound
// pools come and go with the attributes in use.
kworker_pool pools[4];
constexpr int NR_POOLS = 4;
kworker_pool* const cpu_pool = &pools[0];
kworker_pool* const cpu_highpri_pool = &pools[1];
kworker_pool* const bh_pool = &pools[2];
kworker_pool* const bh_highpri_pool = &pools[3];
// Pools by id (read under RCU), and the unbound ones by attribute hash.
constexpr int kMaxPools = 64;
// An idle item remembers its last pool by this index rather than by pointer, so it cannot lead to
// a pool that was freed: the entry is null by then or names another pool.
kworker_pool* pool_ids[kMaxPools];
list_head unbound_pool_hash[64];

LIST_HEAD(workqueues);
// Held around the workqueue list, the unbound pool table and the making of links. It is taken
// before a workqueue's own mutex.
DEFINE_MUTEX(wq_pool_mutex);
// Guards which workers belong to a pool and the PF_WQ_WORKER flag. A worker takes it on its way
// out, so nobody may wait for a worker to exit while holding it.
DEFINE_MUTEX(wq_pool_attach_mutex);
// Guards every workqueue's mayday list; nests inside the pool locks.
DEFINE_SPINLOCK(wq_mayday_lock);
// False until the first workers exist. Before that items can be queued but not flushed.
bool workqueue_online;
#ifdef CONFIG_KTEST
bool wq_test_fail_creation;
#endif
unsigned long wq_cpu_intensive_thresh_us;
kthread_work_queue* pwq_release_worker;
kmem_cache* pwq_cache;

// ---- data word ----

unsigned long work_data(const work_item* w) { return __atomic_load_n(&w->data, __ATOMIC_ACQUIRE); }
void set_work_data(work_item* w, unsigned long d) { __atomic_store_n(&w->data, d, __ATOMIC_RELEASE); }
bool test_and_set_pending(work_item* w) {
    // An atomic step that settles who owns the item: the caller that gets false has set the bit
    // and is the one allowed to queue or change it.
    return __atomic_fetch_or(&w->data, WORK_STRUCT_PENDING, __ATOMIC_SEQ_CST) & WORK_STRUCT_PENDING;
}

pool_workqueue* work_pwq(const work_item* w) {
    // The word has two forms. While queued it holds the link's address with flags and colour in
    // the low 8 bits, which are free because links are aligned to 256; otherwise it holds a pool
    // number and a disable count.
    unsigned long d = work_data(w);
    return (d & WORK_STRUCT_PWQ) ? (pool_workqueue*)(d & ~0xfful) : nullptr;
}
int work_color(const work_item* w) { return (int)((work_data(w) >> WORK_STRUCT_COLOR_SHIFT) & 15); }

unsigned offq_disable(unsigned long d) { return (unsigned)((d >> WORK_OFFQ_DISABLE_SHIFT) & WORK_OFFQ_DISABLE_MAX); }
unsigned long offq_pool_id(unsigned long d) { return d >> WORK_OFFQ_POOL_SHIFT; }
// Builds the idle form of the word. The pending bit is not part of it, so storing the result also
// gives up the item unless the caller adds the bit.
unsigned long offq_word(unsigned long pool_id, unsigned disable, bool bh) {
    return (pool_id << WORK_OFFQ_POOL_SHIFT) | ((unsigned long)disable << WORK_OFFQ_DISABLE_SHIFT) |
           (bh ? WORK_OFFQ_BH : 0);
}

kworker_pool* work_pool_of(const work_item* w) {
    unsigned long d = work_data(w);
    // The pool of a queued item comes through its link, and that of an idle one from the table by
    // number. A number outside the table means no known pool and gives null.
    if (d & WORK_STRUCT_PWQ) return ((pool_workqueue*)(d & ~0xfful))->pool;
    unsigned long id = offq_pool_id(d);
    return id < kMaxPools ? READ_ONCE(pool_ids[id]) : nullptr;
}

void set_work_pwq(work_item* w, pool_workqueue* pwq, unsigned long extra) {
    set_work_data(w, (unsigned long)pwq | WORK_STRUCT_PWQ | WORK_STRUCT_PENDING | extra);
}

// Off the queue: names the pool, keeps the disable count.
void set_work_pool_and_clear_pending(work_item* w, kworker_pool* pool, unsigned disable) {
    // From this store on the item can be queued again, even while it runs. The release order makes
    // the changes before it visible to whoever takes the pending bit next.
    set_work_data(w, offq_word((unsigned long)pool->id, disable, pool->flags & POOL_BH));
}

// ---- workers ----

bool too_many_workers(kworker_pool* pool) {
    // A manager is about to go idle or to work, so it is counted as idle here. Of 10 workers with
    // 4 idle, (4 - 2) * 4 = 8 is at least the 6 busy ones and there are too many; with 3 idle, 4
    // against 7 keeps them.
    bool managing = pool->flags & POOL_MANAGER_ACTIVE;
    int nr_idle = pool->nr_idle + managing;
    int nr_busy = pool->nr_workers - nr_idle;
    return nr_idle > 2 && (nr_idle - 2) * MAX_IDLE_WORKERS_RATIO >= nr_busy;
}

bool need_more_worker(kworker_pool* pool) { return !list_empty(&pool->worklist) && !pool->nr_running; }
bool may_start_working(kworker_pool* pool) { return pool->nr_idle; }
// The calling worker is itself one of those running, hence at most 1 rather than 0. Workers of
// disassociated pools are not counted and go on until the list is empty.
bool keep_working(kworker_pool* pool) { return !list_empty(&pool->worklist) && pool->nr_running <= 1; }
bool need_to_create_worker(kworker_pool* pool) { return need_more_worker(pool) && !may_start_working(pool); }

void kworker_flags_set(kworker* w, unsigned f) {
    // The count changes just on the step from no such flag to some, so setting a second flag does
    // not take the worker off twice.
    if ((f & WORKER_NOT_RUNNING) && !(w->flags & WORKER_NOT_RUNNING)) w->pool->nr_running--;
    w->flags |= f;
}
void kworker_flags_clear(kworker* w, unsigned f) {
    unsigned old = w->flags;
    w->flags &= ~f;
    if ((f & WORKER_NOT_RUNNING) && (old & WORKER_NOT_RUNNING) && !(w->flags & WORKER_NOT_RUNNING))
        w->pool->nr_running++;
}

void kworker_enter_idle(kworker* w) {
    kworker_pool* pool = w->pool;
    if (WARN_ON_ONCE(w->flags & WORKER_IDLE)) return;
    w->flags |= WORKER_IDLE;
    pool->nr_idle++;
    w->last_active = jiffies;
    // Put at the front, where the next wake-up looks. The same few workers are thus reused and the
    // longest idle ones gather at the tail, where the cull takes them.
    list_add(&w->entry, &pool->idle_list);
    // The first surplus worker starts the timer; later ones leave it alone, as its function works
    // out the next expiry itself. Bottom-half pools have a single worker and nothing to cull.
    if (too_many_workers(pool) && !timer_pending(&pool->idle_timer) && !(pool->flags & POOL_BH)) {
        pool->idle_timer.expires = (u32)(jiffies + IDLE_WORKER_TIMEOUT);
        timer_start_global(&pool->idle_timer);
    }
}

void kworker_leave_idle(kworker* w) {
    kworker_pool* pool = w->pool;
    if (WARN_ON_ONCE(!(w->flags & WORKER_IDLE))) return;
    kworker_flags_clear(w, WORKER_IDLE);
    pool->nr_idle--;
    list_del_init(&w->entry);
}

kworker* first_idle_worker(kworker_pool* pool) {
    return list_empty(&pool->idle_list) ? nullptr : list_first_entry(&pool->idle_list, kworker, entry);
}

// Call with the pool lock held after an item was added or a worker stopped counting as running. It
// wakes at most one worker, and that one kicks the pool again as it starts its item.
bool kworker_pool_kick(kworker_pool* pool) {
    if (!need_more_worker(pool)) return false;
    if (pool->flags & POOL_BH) {
        softirq_raise(pool->nice < 0 ? HI_SOFTIRQ : TASKLET_SOFTIRQ);
        return true;
    }
    kworker* w = first_idle_worker(pool);
    // No idle worker is left. The item waits for a busy worker to finish or for the manager to
    // create one.
    if (!w) return false;
    wake_up_process(w->task);
    return true;
}

kworker* find_worker_executing_work(kworker_pool* pool, work_item* work) {
    kworker* w;
    // The function is compared as well, because an item may free its own memory while running and
    // the address may then hold a different item.
    list_for_each_entry(w, &pool->busy_list, entry) if (w->current_work == work &&
                                                        w->current_func == work->func) return w;
    return nullptr;
}

// Moves the item and the barriers linked behind it to `head`.
void kworker_move_linked(work_item* work, list_head* head, work_item** nextp) {
    work_item* n;
    for (work_item* w = work;; w = n) {
        n = list_entry(w->entry.next, work_item, entry);
        list_move_tail(&w->entry, head);
        // The linked flag says that the next entry belongs to this one. The walk ends at the first
        // entry without it, and nextp then gets whatever follows, which may be the list head seen
        // as an item.
        if (!(work_data(w) & WORK_STRUCT_LINKED)) break;
    }
    if (nextp) *nextp = n;
}

void kworker_name_format(char* buf, size_t size, kworker* w) {
    // Gives names such as kworker/0:1 for a per-CPU pool, with an H appended for negative nice,
    // kworker/u5:2 for worker 2 of unbound pool 5, and kworker/R- with the workqueue's name for a
    // rescuer.
    kworker_pool* pool = w->pool;
    if (w->rescue_wq)
        snprintf(buf, size, "kworker/R-%s", w->rescue_wq->name);
    else if (!pool)
        snprintf(buf, size, "kworker/dying");
    else if (pool->cpu >= 0)
        snprintf(buf, size, "kworker/%d:%d%s", pool->cpu, w->id, pool->nice < 0 ? "H" : "");
    else
        snprintf(buf, size, "kworker/u%d:%d", pool->id, w->id);
}

// The task flag the scheduler hooks and current_work test.
void kworker_set_wq_worker_flag(task_struct* t, bool on) {
    mutex_lock(&wq_pool_attach_mutex);
    if (on)
        t->process_flags |= PF_WQ_WORKER;
    else
        t->process_flags &= ~PF_WQ_WORKER;
    mutex_unlock(&wq_pool_attach_mutex);
}

kworker* kworker_alloc() {
    kworker* w = (kworker*)kzalloc(sizeof(kworker), GFP_KERNEL);
    if (!w) return nullptr;
    INIT_LIST_HEAD(&w->entry);
    INIT_LIST_HEAD(&w->scheduled);
    INIT_LIST_HEAD(&w->node);
    // Starts out as preparing, so the worker is not counted as running until it takes its first
    // item.
    w->flags = WORKER_PREP;
    // A value no item can have, meaning that the worker is not running anything.
    w->current_color = 0x7fffffff;
    return w;
}

void kworker_attach(kworker* w, kworker_pool* pool) {
    mutex_lock(&wq_pool_attach_mutex);
    // In a disassociated pool the worker carries WORKER_UNBOUND for as long as it is attached,
    // which keeps nr_running at zero there and lets each queued item wake another worker.
    if (pool->flags & POOL_DISASSOCIATED)
        w->flags |= WORKER_UNBOUND;
    else if (w->task)
        kthread_mark_per_cpu(w->task, pool->cpu);
    list_add_tail(&w->node, &pool->workers);
    w->pool = pool;
    mutex_unlock(&wq_pool_attach_mutex);
}

// Under the attach mutex.
void kworker_detach_locked(kworker* w) {
    list_del_init(&w->node);
    // With the pool cleared the name becomes kworker/dying. A rescuer goes through here too and is
    // attached to another pool later, so the flags that came from this pool are removed.
    w->pool = nullptr;
    w->flags &= ~(WORKER_UNBOUND | WORKER_REBOUND);
}

void kworker_detach(kworker* w) {
    mutex_lock(&wq_pool_attach_mutex);
    kworker_detach_locked(w);
    mutex_unlock(&wq_pool_attach_mutex);
}

// An idle worker leaves the counts for the list of those to stop (pool
// lock held).
void kworker_set_dying(kworker* w, list_head* cull) {
    kworker_pool* pool = w->pool;
    // The counts drop at once, so the loops that pick workers to stop see the new size. The extra
    // task reference keeps the task valid until workers_reap has stopped it.
    pool->nr_workers--;
    pool->nr_idle--;
    w->flags |= WORKER_DIE;
    list_move(&w->entry, cull);
    get_task_struct(w->task);
}

int kworker_thread_fn(void* arg);

// Creates a worker and adds it to the pool as idle, or returns null with nothing left behind. It
// sleeps and takes the pool lock itself, so the caller must not hold that lock.
kworker* kworker_create(kworker_pool* pool) {
    int id = ida_alloc(&pool->worker_ida, GFP_KERNEL);
    if (id < 0) {
        pr_err_once("Failed to allocate a worker ID: %pe\n", ERR_PTR(id));
        return nullptr;
    }
    kworker* w = kworker_alloc();
#ifdef CONFIG_KTEST
    if (w && wq_test_fail_creation) {
        kfree(w);
        w = nullptr;
    }
#endif
    if (!w) {
        pr_err_once("Failed to allocate a worker\n");
        ida_free(&pool->worker_ida, id);
        return nullptr;
    }
    w->id = id;
    w->pool = pool;
    // A bottom-half worker is a bare record without a thread; kworker_bh_run acts in its name.
    if (!(pool->flags & POOL_BH)) {
        char name[42];
        kworker_name_format(name, sizeof(name), w);
        task_struct* t = kthread_create_on_node(kworker_thread_fn, w, pool->node, "%s", name);
        if (IS_ERR(t)) {
            if (PTR_ERR(t) == -EINTR)
                pr_err("Interrupted when creating a worker thread \"%s\"\n", name);
            else
                pr_err_once("Failed to create a worker thread: %pe", t);
            ida_free(&pool->worker_ida, id);
            kfree(w);
            return nullptr;
        }
        kthread_pin_cpu(t, 0);
        set_user_nice(t, pool->nice);
        w->task = t;
    }
    kworker_attach(w, pool);
    spin_lock_irq(&pool->lock);
    pool->nr_workers++;
    // Made idle before the thread is woken: the thread begins by leaving idle and expects the flag
    // to be set. The thread waits for the pool lock until this is complete.
    kworker_enter_idle(w);
    if (w->task) wake_up_process(w->task);
    spin_unlock_irq(&pool->lock);
    return w;
}

void pwq_put(pool_workqueue* pwq);
void pwq_item_done(pool_workqueue* pwq, unsigned long work_data);
void unbound_pool_put(kworker_pool* pool);
bool pwq_wake_first_waiting(pool_workqueue* pwq, bool fill);
void workers_reap(list_head* dying);

// Runs one item. Called with the pool lock held, which is dropped around the item's function and
// taken again before returning.
void kworker_run_one(kworker* worker, work_item* work) {
    pool_workqueue* pwq = work_pwq(work);
    kworker_pool* pool = worker->pool;
    // The link and the data word are saved now. Once the pending bit is cleared the item may be
    // queued anew or freed by its own function, so it is not looked at after the call.
    unsigned long data = work_data(work);
    list_add(&worker->entry, &pool->busy_list);
    worker->current_work = work;
    worker->current_func = work->func;
    worker->current_pwq = pwq;
    worker->current_at = jiffies;
    worker->current_at_ns = worker->task ? worker->task->se.sum_exec_runtime : 0;
    worker->current_color = work_color(work);
    strscpy(worker->desc, pwq->wq->name, sizeof(worker->desc));
    list_del_init(&work->entry);
    // Such items may keep the processor long. Their worker leaves the running count at once, so
    // the kick below can start the next item beside it.
    if (pwq->wq->flags & WQ_CPU_HEAVY) kworker_flags_set(worker, WORKER_CPU_INTENSIVE);
    kworker_pool_kick(pool);
    // Pending is cleared before the function runs, not after. A request made while it runs
    // therefore queues the item once more instead of being lost.
    set_work_pool_and_clear_pending(work, pool, 0);
    spin_unlock_irq(&pool->lock);
    work_func_t fn = worker->current_func;
    fn(work);
    // The function must return with the same preemption state as it was called with; a leftover
    // count would break the sleeping this thread does next.
    if (worker->task && preempt_count()) {
        pr_err("BUG: workqueue leaked atomic, lock or RCU: %s[%d]\n     preempt=0x%08x lock=%d->%d RCU=%d->%d "
               "workfn=%ps\n",
               current->comm, current->pid, preempt_count(), 0, 0, 0, 0, (void*)fn);
        dump_stack();
    }
    spin_lock_irq(&pool->lock);
    // Undoes the flag whether it came from the workqueue or from kworker_tick, and counts the
    // worker as running again if no other flag is left.
    kworker_flags_clear(worker, WORKER_CPU_INTENSIVE);
    worker->last_func = worker->current_func;
    list_del_init(&worker->entry);
    worker->current_work = nullptr;
    worker->current_func = nullptr;
    worker->current_pwq = nullptr;
    worker->current_color = 0x7fffffff;
    // Uses the saved word, which still has the colour and the inactive flag the item was queued
    // with. It may drop the last reference, so the link is not touched after this.
    pwq_item_done(pwq, data);
}

void kworker_run_scheduled(kworker* worker) {
    bool first = true;
    // Checked anew after each item: while one runs, a flush may put a barrier on this list, and
    // another worker may hand over a repeat of the same item.
    while (!list_empty(&worker->scheduled)) {
        work_item* work = list_first_entry(&worker->scheduled, work_item, entry);
        if (first) {
            worker->pool->watchdog_ts = jiffies;
            first = false;
        }
        kworker_run_one(worker, work);
    }
}

void mayday_cursor_fn(work_item*) { BUG(); }

// Gives the item to the worker already running it, or to this one; a
// rescuer's cursor met here is dropped.
bool kworker_assign_item(work_item* work, kworker* worker, work_item** nextp) {
    kworker_pool* pool = worker->pool;
    // The cursor sits among real items in the pending list but has nothing to run, so it is
    // unlinked; the rescuer then starts again from the front of the list.
    if (unlikely(work->func == mayday_cursor_fn)) {
        if (nextp) *nextp = list_entry(work->entry.next, work_item, entry);
        list_del_init(&work->entry);
        return false;
    }
    // If the item is still running from an earlier queueing, the repeat goes to that same worker
    // and runs after it. This is what keeps an item from running on two workers of the pool at
    // once.
    kworker* collision = find_worker_executing_work(pool, work);
    if (collision) {
        kworker_move_linked(work, &collision->scheduled, nextp);
        return false;
    }
    kworker_move_linked(work, &worker->scheduled, nextp);
    return true;
}

constexpr unsigned long MAYDAY_INITIAL_TIMEOUT = HZ / 100;
constexpr unsigned long MAYDAY_INTERVAL = HZ / 10;
constexpr unsigned long CREATE_COOLDOWN = HZ;

// The pause between failed worker creations.  A kernel thread takes no
// signal: one left pending would end every interruptible pause at once (and
// make each creation fail as interrupted), so it is dropped first.
void create_cooldown() {
    if (signal_pending(current)) signal_flush_all(current);
    schedule_timeout_interruptible(CREATE_COOLDOWN);
}

// The manager makes workers while the pool starves; the mayday timer calls
// the rescuers meanwhile.
void maybe_create_worker(kworker_pool* pool) {
    for (;;) {
        // Creating a worker sleeps, so the lock is dropped, and the pool may change completely
        // meanwhile. That is why need_to_create_worker is asked again after each success.
        spin_unlock_irq(&pool->lock);
        mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INITIAL_TIMEOUT);
        while (!kworker_create(pool) && need_to_create_worker(pool)) create_cooldown();
        // Waits for a running timer function to end. That function takes the pool lock, so this
        // must come before the lock is taken again.
        timer_delete_sync(&pool->mayday_timer);
        spin_lock_irq(&pool->lock);
        if (!need_to_create_worker(pool)) break;
    }
}

bool manage_workers(kworker* worker) {
    kworker_pool* pool = worker->pool;
    // Another worker is already creating some. False tells the caller that the lock was held
    // throughout, so it can go on to work without testing again.
    if (pool->flags & POOL_MANAGER_ACTIVE) return false;
    pool->flags |= POOL_MANAGER_ACTIVE;
    pool->manager = worker;
    maybe_create_worker(pool);
    pool->manager = nullptr;
    pool->flags &= ~POOL_MANAGER_ACTIVE;
    return true;
}

int kworker_thread_fn(void* arg) {
    kworker* worker = (kworker*)arg;
    kworker_pool* pool = worker->pool;
    kworker_set_wq_worker_flag(current, true);
    for (;;) {
        spin_lock_irq(&pool->lock);
        // Set while the worker was idle, by the cull or by the end of its pool. The thread touches
        // the pool for the last time when it returns its id, and kthread_stop in workers_reap
        // waits for that.
        if (worker->flags & WORKER_DIE) {
            spin_unlock_irq(&pool->lock);
            kworker_set_wq_worker_flag(current, false);
            ida_free(&pool->worker_ida, worker->id);
            return 0;
        }
        kworker_leave_idle(worker);
    recheck:
        if (need_more_worker(pool)) {
            // The last idle worker becomes the manager before it starts to work, so that one stays
            // in reserve when this one blocks. The lock was dropped in between, hence the new
            // test.
            if (!may_start_working(pool) && manage_workers(worker)) goto recheck;
            WARN_ON_ONCE(!list_empty(&worker->scheduled));
            // From here on the worker counts as running, and the scheduler hooks and the tick act
            // on it.
            kworker_flags_clear(worker, WORKER_PREP | WORKER_REBOUND);
            do {
                work_item* work = list_first_entry(&pool->worklist, work_item, entry);
                if (kworker_assign_item(work, worker, nullptr)) kworker_run_scheduled(worker);
            } while (keep_working(pool));
            kworker_flags_set(worker, WORKER_PREP);
        }
        kworker_enter_idle(worker);
        // The state is set before the lock is dropped. A wake-up that comes between the unlock and
        // schedule then makes the task runnable again instead of being lost.
        __set_current_state(TASK_IDLE);
        spin_unlock_irq(&pool->lock);
        schedule();
    }
}

// ---- links and active slots ----

void pwq_get(pool_workqueue* pwq) { pwq->refcnt++; }

void pwq_release_fn(kthread_work_item* job) {
    // Runs on the release thread, since it takes mutexes and may wait for workers, while the last
    // put happens under a pool lock.
    pool_workqueue* pwq = container_of(job, pool_workqueue, release_work);
    workqueue_struct* wq = pwq->wq;
    kworker_pool* pool = pwq->pool;
    mutex_lock(&wq->wq_mutex);
    // A link made for attributes that were never applied was never listed
    // and frees nothing of its workqueue.
    bool listed = !list_empty(&pwq->pwqs_node);
    bool last = false;
    if (listed) {
        list_del_init(&pwq->pwqs_node);
        // The workqueue itself lives as long as it has a listed link. The one that empties the
        // list frees it below; destroy_workqueue relies on this.
        last = list_empty(&wq->pwqs);
    }
    // An ordered workqueue's new link waits until the old ones are gone.
    pool_workqueue* next = !listed || last ? nullptr : list_first_entry(&wq->pwqs, pool_workqueue, pwqs_node);
    if (next && next->plugged) {
        spin_lock_irq(&next->pool->lock);
        next->plugged = false;
        // The first call starts the oldest waiting item. If more are waiting and the limit is
        // reached, the second one fails and so puts the link on the node's waiting list, where
        // pwq_item_done will find it.
        if (pwq_wake_first_waiting(next, true)) {
            pwq_wake_first_waiting(next, false);
            kworker_pool_kick(next->pool);
        }
        spin_unlock_irq(&next->pool->lock);
    }
    mutex_unlock(&wq->wq_mutex);
    // The fixed pools stay for good. The workqueue's mutex is released first, because the pool
    // mutex comes before it in the locking order.
    if (pool->cpu < 0) {
        mutex_lock(&wq_pool_mutex);
        unbound_pool_put(pool);
        mutex_unlock(&wq_pool_mutex);
    }
    {
        // The waiting list is shared by links of several pools and is guarded by disabled
        // interrupts, not by one pool's lock.
        irq_save_guard g;
        list_del_init(&pwq->pending_node);
    }
    kmem_cache_free(pwq_cache, pwq);
    if (last) {
        for (auto* nna : wq->node_nr_active) kfree(nna);
        pool_attrs_free(wq->unbound_attrs);
        kfree(wq);
    }
}

// Call with the pool lock held. At zero the link is handed to the release thread, so the caller
// can still drop the lock inside the pool.
void pwq_put(pool_workqueue* pwq) {
    if (--pwq->refcnt) return;
    kthread_worker_enqueue(pwq_release_worker, &pwq->release_work);
}

void pwq_activate_item(pool_workqueue* pwq, work_item* work) {
    kworker_pool* pool = pwq->pool;
    // An empty list gives no progress to measure, so the age starts with this item rather than
    // with the last one that ran.
    if (list_empty(&pool->worklist)) pool->watchdog_ts = jiffies;
    kworker_move_linked(work, &pool->worklist, nullptr);
    // Clears the flag on the item alone. Barriers moved along with it keep theirs, because they
    // take no slot and must not give one back.
    __atomic_fetch_and(&work->data, ~WORK_STRUCT_INACTIVE, __ATOMIC_SEQ_CST);
}

node_active_limit* wq_node_nr_active(workqueue_struct* wq, int node) {
    if (!(wq->flags & WQ_UNBOUND)) return nullptr;
    // Index 0 is for pools on node 0 and index 1 for pools without a node. Other kinds of
    // workqueue count in the link itself and get null.
    return wq->node_nr_active[node == 0 ? 0 : 1];
}

bool node_tryinc_active(node_active_limit* nna) {
    int max = READ_ONCE(nna->max);
    int old = atomic_read(&nna->nr);
    // A failed exchange loads the present value into old, so the test against the maximum is
    // repeated with it and the count cannot pass the limit.
    while (old < max)
        if (__atomic_compare_exchange_n(&nna->nr.counter, &old, old + 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            return true;
    return false;
}

// An active slot for the link (pool lock held): per-CPU links count
// against the workqueue's limit, unbound ones against their node's, in
// the order they started waiting; `fill` serves a waiting link.
bool pwq_claim_active(pool_workqueue* pwq, bool fill) {
    workqueue_struct* wq = pwq->wq;
    node_active_limit* nna = wq_node_nr_active(wq, pwq->pool->node);
    bool got;
    if (pwq->plugged) return false;
    if (!nna) {
        got = pwq->nr_active < wq->max_active;
    } else if (!list_empty(&pwq->pending_node) && !fill) {
        got = false;
    } else {
        got = node_tryinc_active(nna);
        if (!got) {
            if (list_empty(&pwq->pending_node)) list_add_tail(&pwq->pending_node, &nna->pending_pwqs);
            // Tried again now that the link is listed. A slot freed before that found no waiter to
            // hand it to, and the item could wait without anybody left to start it.
            got = node_tryinc_active(nna);
            if (got && !fill) list_del_init(&pwq->pending_node);
        }
    }
    if (got) pwq->nr_active++;
    return got;
}

bool pwq_wake_first_waiting(pool_workqueue* pwq, bool fill) {
    // False when nothing waits or no slot is free, and in both cases no slot has been taken. The
    // pool is not kicked here; the callers do that.
    if (list_empty(&pwq->inactive_works) || !pwq_claim_active(pwq, fill)) return false;
    pwq_activate_item(pwq, list_first_entry(&pwq->inactive_works, work_item, entry));
    return true;
}

// A node slot came free: the first waiting link with items gets it.  The
// other link's pool is locked inside the caller's; with interrupts off on
// one processor nobody can hold it in the other order.
void node_activate_pending(node_active_limit* nna, kworker_pool* caller_pool) {
    pool_workqueue* pwq;
    while (!list_empty(&nna->pending_pwqs)) {
        pwq = list_first_entry(&nna->pending_pwqs, pool_workqueue, pending_node);
        kworker_pool* pool = pwq->pool;
        if (pool != caller_pool) spin_lock(&pool->lock);
        // The waiting items were cancelled meanwhile. The link leaves the list and the next one is
        // tried, so the free slot is not spent on it.
        if (list_empty(&pwq->inactive_works)) {
            list_del_init(&pwq->pending_node);
            if (pool != caller_pool) spin_unlock(&pool->lock);
            continue;
        }
        if (pwq_claim_active(pwq, true)) {
            pwq_activate_item(pwq, list_first_entry(&pwq->inactive_works, work_item, entry));
            // One item per freed slot. A link that still has waiting items goes to the tail, so
            // the links of the node take turns.
            if (list_empty(&pwq->inactive_works))
                list_del_init(&pwq->pending_node);
            else
                list_move_tail(&pwq->pending_node, &nna->pending_pwqs);
            if (pool != caller_pool) kworker_pool_kick(pool);
        }
        if (pool != caller_pool) spin_unlock(&pool->lock);
        return;
    }
}

// The end of an item's life in its link, whether it ran or was taken off the queue. The pool lock
// is held, and the data word passed in must be the one from when it was queued.
void pwq_item_done(pool_workqueue* pwq, unsigned long data) {
    int color = (int)((data >> WORK_STRUCT_COLOR_SHIFT) & 15);
    // Barriers and items still waiting for a slot have the flag set; they were not counted as
    // active, so there is nothing to give back.
    if (!(data & WORK_STRUCT_INACTIVE)) {
        pwq->nr_active--;
        node_active_limit* nna = wq_node_nr_active(pwq->wq, pwq->pool->node);
        if (!nna) {
            pwq_wake_first_waiting(pwq, false);
        } else if (atomic_dec_return(&nna->nr) < READ_ONCE(nna->max) && !list_empty(&nna->pending_pwqs)) {
            node_activate_pending(nna, pwq->pool);
        }
        kworker_pool_kick(pwq->pool);
    }
    pwq->nr_in_flight[color]--;
    // The last item of the colour this link is being flushed for. When the last such link gets
    // here, the flusher at the head is woken.
    if (pwq->flush_color == color && !pwq->nr_in_flight[color]) {
        pwq->flush_color = -1;
        workqueue_struct* wq = pwq->wq;
        if (atomic_dec_and_test(&wq->nr_pwqs_to_flush) && wq->first_flusher) complete(&wq->first_flusher->done);
    }
    pwq_put(pwq);
}

void pwq_init(pool_workqueue* pwq, workqueue_struct* wq, kworker_pool* pool) {
    pwq->pool = pool;
    pwq->wq = wq;
    pwq->flush_color = -1;
    pwq->refcnt = 1;
    INIT_LIST_HEAD(&pwq->inactive_works);
    INIT_LIST_HEAD(&pwq->pending_node);
    INIT_LIST_HEAD(&pwq->pwqs_node);
    INIT_LIST_HEAD(&pwq->mayday_node);
    INIT_WORK(&pwq->mayday_cursor, mayday_cursor_fn);
    // Makes the cursor look like a queued item of this link, so that code walking the pool's list
    // can read a link from it like from the others.
    pwq->mayday_cursor.data = (unsigned long)pwq | WORK_STRUCT_PENDING | WORK_STRUCT_INACTIVE | WORK_STRUCT_PWQ;
    kthread_work_item_init(&pwq->release_work, pwq_release_fn);
}

pool_workqueue* alloc_pwq(workqueue_struct* wq, kworker_pool* pool) {
    pool_workqueue* pwq = (pool_workqueue*)kmem_cache_zalloc(pwq_cache, GFP_KERNEL);
    if (pwq) pwq_init(pwq, wq, pool);
    return pwq;
}

// ---- mayday and rescuers ----

// Calls the rescuer of the link's workqueue (pool lock and mayday lock held).
void pwq_send_mayday(pool_workqueue* pwq) {
    workqueue_struct* wq = pwq->wq;
    // The list entry holds a reference, so the link and its pool stay until the rescuer is done. A
    // link that is already listed is not added twice.
    if (!wq->rescuer || !list_empty(&pwq->mayday_node)) return;
    pwq_get(pwq);
    list_add_tail(&pwq->mayday_node, &wq->maydays);
    wake_up_process(wq->rescuer->task);
}

void pool_mayday_timer_fn(wheel_timer* t) {
    kworker_pool* pool = container_of(t, kworker_pool, mayday_timer);
    unsigned long flags;
    spin_lock_irqsave(&pool->lock, flags);
    spin_lock(&wq_mayday_lock);
    // Workers may have appeared since the timer was set. If not, each pending item calls for its
    // workqueue's rescuer, and those without one keep waiting for the manager.
    if (need_to_create_worker(pool)) {
        work_item* work;
        list_for_each_entry(work, &pool->worklist, entry) pwq_send_mayday(work_pwq(work));
    }
    spin_unlock(&wq_mayday_lock);
    spin_unlock_irqrestore(&pool->lock, flags);
    // Rearms itself each tenth of a second while creation goes on; maybe_create_worker deletes the
    // timer once a worker was made.
    mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INTERVAL);
}

// The next pending item of the link after the cursor, given to the
// rescuer, with the cursor placed right after it (pool lock held).
bool rescuer_assign_next(pool_workqueue* pwq, kworker* rescuer) {
    kworker_pool* pool = pwq->pool;
    work_item* cursor = &pwq->mayday_cursor;
    // Resumes behind the cursor when it is in the list, so items of other workqueues that were
    // passed before are not looked at again for each one found.
    list_head* pos = list_empty(&cursor->entry) ? pool->worklist.next : cursor->entry.next;
    while (pos != &pool->worklist) {
        work_item* work = list_entry(pos, work_item, entry);
        if (work == cursor || work_pwq(work) != pwq) {
            pos = pos->next;
            continue;
        }
        work_item* next;
        bool mine = kworker_assign_item(work, rescuer, &next);
        if (mine) {
            // Moving it in front of next puts the cursor right where the taken item and its
            // barriers were. When the cursor is next already, it stands there.
            if (next != cursor) list_move_tail(&cursor->entry, &next->entry);
            return true;
        }
        // The item went to a worker already running it, or was a cursor that got dropped; the
        // search goes on with what follows.
        pos = &next->entry;
    }
    return false;
}

constexpr int RESCUER_BATCH = 16;

// Serves one link called for help: its items run here while its pool
// cannot get a worker.
void rescuer_serve(kworker* rescuer, pool_workqueue* pwq) {
    workqueue_struct* wq = pwq->wq;
    kworker_pool* pool = pwq->pool;
    // The rescuer becomes a member of the pool for the time being, so its items find it like any
    // other worker. The link's reference keeps the pool in existence.
    kworker_attach(rescuer, pool);
    spin_lock_irq(&pool->lock);
    int count = 0;
    for (;;) {
        spin_lock(&wq_mayday_lock);
        bool others = !list_empty(&wq->maydays);
        spin_unlock(&wq_mayday_lock);
        // Stops when the link has nothing active or when the pool can help itself again. While a
        // manager is still at work the rescuer goes on, unless other links are calling.
        if (!pwq->nr_active ||
            !(need_to_create_worker(pool) || ((pool->flags & POOL_MANAGER_ACTIVE) && !others)))
            break;
        if (!rescuer_assign_next(pwq, rescuer)) break;
        kworker_run_scheduled(rescuer);
        // With others waiting, the turn ends after the 17th item, the first at which count exceeds
        // 16. The link calls for help again and so joins the end of the list.
        if (++count > RESCUER_BATCH && others && pwq->nr_active && need_to_create_worker(pool)) {
            spin_lock(&wq_mayday_lock);
            pwq_send_mayday(pwq);
            spin_unlock(&wq_mayday_lock);
            break;
        }
    }
    spin_lock(&wq_mayday_lock);
    // The cursor stays in place just when the link is listed again and will be resumed. Otherwise
    // it is removed, so that it does not outlive the rescue in the pool's list.
    if (list_empty(&pwq->mayday_node)) list_del_init(&pwq->mayday_cursor.entry);
    spin_unlock(&wq_mayday_lock);
    // The rescuer is leaving; if items remain, an idle worker has to be woken for them.
    kworker_pool_kick(pool);
    spin_unlock_irq(&pool->lock);
    kworker_detach(rescuer);
    spin_lock_irq(&pool->lock);
    // Drops the reference taken by pwq_send_mayday, after detaching, since the pool may go with
    // the link.
    pwq_put(pwq);
    spin_unlock_irq(&pool->lock);
}

int rescuer_thread_fn(void* arg) {
    kworker* rescuer = (kworker*)arg;
    workqueue_struct* wq = rescuer->rescue_wq;
    kworker_set_wq_worker_flag(current, true);
    for (;;) {
        // The state is set before the list is looked at, so a call for help that arrives after the
        // check makes the schedule below return at once.
        set_current_state(TASK_IDLE);
        // Read before the list is emptied. A stop request seen here is acted on after the calls
        // already listed were served; one that comes later is seen on the next round.
        bool should_stop = kthread_should_stop();
        spin_lock_irq(&wq_mayday_lock);
        while (!list_empty(&wq->maydays)) {
            pool_workqueue* pwq = list_first_entry(&wq->maydays, pool_workqueue, mayday_node);
            list_del_init(&pwq->mayday_node);
            spin_unlock_irq(&wq_mayday_lock);
            __set_current_state(TASK_RUNNING);
            rescuer_serve(rescuer, pwq);
            spin_lock_irq(&wq_mayday_lock);
        }
        spin_unlock_irq(&wq_mayday_lock);
        if (should_stop) {
            __set_current_state(TASK_RUNNING);
            kworker_set_wq_worker_flag(current, false);
            return 0;
        }
        schedule();
    }
}

int workqueue_rescuer_create(workqueue_struct* wq) {
    // Only workqueues that must get on when memory is short have a rescuer, made in advance
    // because a thread could not be created then. The others return success without one.
    if (!(wq->flags & WQ_MEM_RECLAIM)) return 0;
    kworker* rescuer = kworker_alloc();
    if (!rescuer) {
        pr_err("Failed to allocate a rescuer for wq \"%s\"\n", wq->name);
        return -ENOMEM;
    }
    rescuer->rescue_wq = wq;
    char name[42];
    kworker_name_format(name, sizeof(name), rescuer);
    task_struct* t = kthread_create(rescuer_thread_fn, rescuer, "%s", name);
    if (IS_ERR(t)) {
        pr_err("Failed to create a rescuer kthread for wq \"%s\": %pe", wq->name, t);
        kfree(rescuer);
        return (int)PTR_ERR(t);
    }
    rescuer->task = t;
    kthread_pin_cpu(t, 0);
    set_user_nice(t, -20);
    wq->rescuer = rescuer;
    wake_up_process(t);
    return 0;
}

// True when the caller is itself an item of this workqueue. Draining lets such items queue more,
// because the work already accepted may need them to finish.
bool is_chained_work(workqueue_struct* wq) {
    work_item* cur = current_work();
    if (!cur) return false;
    kworker* w = (kworker*)kthread_private_data(current);
    return w && w->current_pwq && w->current_pwq->wq == wq;
}

void queue_work_common(int, workqueue_struct* wq, work_item* work) {
    if (unlikely(wq->flags & WQ_OLD_NAME))
        pr_warn_once("work func %ps enqueued on deprecated workqueue. Use system_{percpu|dfl}_wq instead.\n",
                     (void*)work->func);
    // While draining or ending, requests from outside are dropped. The item goes back to its idle
    // form without the pending bit, so that it can be queued again later.
    if (unlikely(wq->flags & (WQ_TEARDOWN | WQ_DRAIN_RUNNING)) && !is_chained_work(wq)) {
        pr_warn_once("cannot queue %ps on wq %s\n", (void*)work->func, wq->name);
        kworker_pool* last = work_pool_of(work);
        unsigned long d = work_data(work);
        set_work_data(work, last ? offq_word((unsigned long)last->id, offq_disable(d), d & WORK_OFFQ_BH)
                                 : (d & ~WORK_STRUCT_PENDING));
        return;
    }
    pool_workqueue* pwq = wq->cpu_pwq;
    kworker_pool* pool = pwq->pool;
    // An item still running on another pool for this workqueue stays there.
    kworker_pool* last_pool = work_pool_of(work);
    // Workers of two pools do not see each other's running items. Queueing where the item still
    // runs keeps it from running twice at once; the lock of that pool is then kept as the one to
    // queue under.
    if (last_pool && last_pool != pool && !(wq->flags & WQ_STRICT_ORDER)) {
        spin_lock(&last_pool->lock);
        kworker* w = find_worker_executing_work(last_pool, work);
        if (w && w->current_pwq->wq == wq) {
            pwq = w->current_pwq;
            pool = last_pool;
        } else {
            spin_unlock(&last_pool->lock);
            spin_lock(&pool->lock);
        }
    } else {
        spin_lock(&pool->lock);
    }
    // The item is linked somewhere although its pending bit was free, for example because it was
    // initialised again while queued. Adding it would damage both lists.
    if (WARN_ON(!list_empty(&work->entry))) {
        spin_unlock(&pool->lock);
        return;
    }
    // The colour is noted in the count and in the data word together, so that pwq_item_done later
    // takes off exactly what was added here.
    pwq->nr_in_flight[pwq->work_color]++;
    unsigned long extra = (unsigned long)pwq->work_color << WORK_STRUCT_COLOR_SHIFT;
    pwq_get(pwq);
    // Items already waiting go first: a new one may take a slot just when none are in front of it,
    // which keeps the order of queueing.
    if (list_empty(&pwq->inactive_works) && pwq_claim_active(pwq, false)) {
        if (list_empty(&pool->worklist)) pool->watchdog_ts = jiffies;
        set_work_pwq(work, pwq, extra);
        list_add_tail(&work->entry, &pool->worklist);
        kworker_pool_kick(pool);
    } else {
        set_work_pwq(work, pwq, extra | WORK_STRUCT_INACTIVE);
        list_add_tail(&work->entry, &pwq->inactive_works);
    }
    spin_unlock(&pool->lock);
}

// Takes the pending bit: 1 when it was pending (and is now ours), 0 when
// it was idle (now ours), -EAGAIN to try again.
int work_steal_pending(work_item* work, bool is_dwork, unsigned long* flags) {
    local_irq_save(*flags);
    if (is_dwork) {
        delayed_work_item* dw = container_of(work, delayed_work_item, work);
        // The timer had not fired, so the item is on no list and the pending bit set for it now
        // belongs to the caller.
        if (timer_delete(&dw->timer)) return 1;
    }
    if (!test_and_set_pending(work)) return 0;
    kworker_pool* pool = work_pool_of(work);
    // Pending but with no pool to look in: somebody holds the bit without having queued the item
    // yet. Interrupts are enabled again before the retry so that the other side can finish.
    if (!pool) goto fail;
    spin_lock(&pool->lock);
    {
        pool_workqueue* pwq = work_pwq(work);
        // The word may have changed before the lock was taken. Only a link whose pool is the one
        // locked proves that the item is still on a list this lock guards.
        if (pwq && pwq->pool == pool) {
            unsigned long data = work_data(work);
            // A waiting item is first moved to the pending list with its barriers, which then run
            // there; left among the waiting items they would be taken for items that need a slot.
            if (data & WORK_STRUCT_INACTIVE) {
                // Its linked barriers stay behind in the pending list.
                kworker_move_linked(work, &pool->worklist, nullptr);
            }
            list_del_init(&work->entry);
            pwq_item_done(pwq, data);
            // Back to the idle form but with the pending bit kept, which is what the caller came
            // for. The saved word still lets pwq_item_done settle the counts.
            set_work_data(work, offq_word((unsigned long)pool->id, 0, pool->flags & POOL_BH) | WORK_STRUCT_PENDING);
            spin_unlock(&pool->lock);
            return 1;
        }
    }
    spin_unlock(&pool->lock);
fail:
    local_irq_restore(*flags);
    return -EAGAIN;
}

int work_grab_pending(work_item* work, bool is_dwork, unsigned long* flags) {
    int ret;
    while ((ret = work_steal_pending(work, is_dwork, flags)) < 0) barrier();
    return ret;
}

}  // namespace

// ---- queueing ----

bool queue_work_on(int cpu, workqueue_struct* wq, work_item* work) {
    // False means that the item was pending already or is disabled. A pending item will still
    // start after this call, so its function sees what the caller prepared before.
    unsigned long flags;
    bool ret = false;
    local_irq_save(flags);
    // Interrupts are off between taking the bit and queueing; on this processor an interrupt that
    // tried to cancel the item in between would retry forever.
    if (!test_and_set_pending(work)) {
        unsigned long d = work_data(work);
        // A disabled item gives the bit back and is not queued. The count exists only in the idle
        // form of the word, hence the test of the form first.
        if (!(d & WORK_STRUCT_PWQ) && offq_disable(d)) {
            __atomic_fetch_and(&work->data, ~WORK_STRUCT_PENDING, __ATOMIC_SEQ_CST);
        } else {
            queue_work_common(cpu, wq, work);
            ret = true;
        }
    }
    local_irq_restore(flags);
    return ret;
}

bool queue_work_on_node(int node, workqueue_struct* wq, work_item* work) {
    WARN_ON_ONCE(!(wq->flags & WQ_UNBOUND));
    return queue_work_on(node == 0 ? 0 : WORK_CPU_UNBOUND, wq, work);
}

work_item* current_work() {
    if (preempt_count() & 0xff0100) return nullptr;
    if (!(current->process_flags & PF_WQ_WORKER)) return nullptr;
    kworker* w = (kworker*)kthread_private_data(current);
    return w ? w->current_work : nullptr;
}

// Lets a running item describe itself in task listings. The text lasts until the worker starts its
// next item, which sets it to the workqueue's name.
void kworker_set_desc(const char* fmt, ...) {
    if (!(current->process_flags & PF_WQ_WORKER)) return;
    kworker* w = (kworker*)kthread_private_data(current);
    if (!w || !w->current_work) return;
    va_list args;
    va_start(args, fmt);
    vsnprintf(w->desc, sizeof(w->desc), fmt, args);
    va_end(args);
}

bool kworker_is_rescuer() {
    if (!(current->process_flags & PF_WQ_WORKER)) return false;
    kworker* w = (kworker*)kthread_private_data(current);
    return w && w->rescue_wq;
}

// The name shown for a task: a worker's name carries what it runs.
void kworker_task_comm(char* buf, size_t size, task_struct* task) {
    // A worker clears its flag under the attach mutex before its record
    // goes, so the record stays while the flag is seen under it.
    mutex_lock(&wq_pool_attach_mutex);
    kworker* w = (task->process_flags & PF_WQ_WORKER) ? (kworker*)kthread_private_data_peek(task) : nullptr;
    if (!w) {
        mutex_unlock(&wq_pool_attach_mutex);
        strscpy(buf, task->comm, size);
        return;
    }
    kworker_name_format(buf, size, w);
    size_t off = strlen(buf);
    if (w->desc[0] && off < size)
        scnprintf(buf + off, size - off, "%c%s", READ_ONCE(w->current_func) ? '+' : '-', w->desc);
    mutex_unlock(&wq_pool_attach_mutex);
}

// A worker task's queue, work function and description, for task dumps.
extern "C" void workqueue_print_worker_info(const char* log_lvl, task_struct* task) {
    if (!(task->process_flags & PF_WQ_WORKER)) return;
    // Read without a lock, for use in dumps where taking one could hang, so the fields may belong
    // to different moments.
    kworker* w = (kworker*)kthread_private_data_peek(task);
    if (!w) return;
    work_func_t fn = READ_ONCE(w->current_func);
    pool_workqueue* pwq = READ_ONCE(w->current_pwq);
    char name[WQ_NAME_LEN], desc[32];
    strscpy(name, pwq ? pwq->wq->name : "", sizeof(name));
    strscpy(desc, w->desc, sizeof(desc));
    if (!fn && !name[0] && !desc[0]) return;
    printk("%sWorkqueue: %s %ps", log_lvl, name, (void*)fn);
    if (strcmp(name, desc)) pr_cont(" (%s)", desc);
    pr_cont("\n");
}

unsigned int work_busy(work_item* work) {
    // The result is 1 for pending, 2 for running and 3 for both. It is a snapshot that may be out
    // of date on return, good for messages but not for deciding whether the item can be freed.
    unsigned int ret = work_pending(work) ? 1 : 0;
    kworker_pool* pool = work_pool_of(work);
    if (pool) {
        unsigned long flags;
        spin_lock_irqsave(&pool->lock, flags);
        if (find_worker_executing_work(pool, work)) ret |= 2;
        spin_unlock_irqrestore(&pool->lock, flags);
    }
    return ret;
}

// ---- culling idle workers ----

namespace {

kworker* last_idle_worker(kworker_pool* pool) { return list_last_entry(&pool->idle_list, kworker, entry); }

// Stops the dying workers of the list (detached, off the counts).
void workers_reap(list_head* dying) {
    while (!list_empty(dying)) {
        kworker* w = list_first_entry(dying, kworker, entry);
        list_del_init(&w->entry);
        task_struct* t = w->task;
        // The dying flag was set under the pool lock, so the woken thread leaves its loop.
        // kthread_stop_put waits for the exit, and just then may the record the thread uses be
        // freed.
        wake_up_process(t);
        kthread_stop_put(t);
        kfree(w);
    }
}

void pool_idle_timer_fn(wheel_timer* t) {
    kworker_pool* pool = container_of(t, kworker_pool, idle_timer);
    bool do_cull = false;
    unsigned long flags;
    spin_lock_irqsave(&pool->lock, flags);
    // The timer decides and does not stop anybody, because stopping a thread sleeps; that part is
    // left to a work item. The tail of the list is the longest idle worker, so if it is not due
    // none is.
    if (!work_pending(&pool->idle_cull_work) && too_many_workers(pool)) {
        kworker* w = last_idle_worker(pool);
        unsigned long expires = w->last_active + IDLE_WORKER_TIMEOUT;
        do_cull = !time_before(jiffies, expires);
        if (!do_cull) {
            pool->idle_timer.expires = (u32)expires;
            timer_start_global(&pool->idle_timer);
        }
    }
    spin_unlock_irqrestore(&pool->lock, flags);
    if (do_cull) queue_work(system_dfl_wq, &pool->idle_cull_work);
}

void pool_idle_cull_fn(work_item* work) {
    kworker_pool* pool = container_of(work, kworker_pool, idle_cull_work);
    LIST_HEAD(cull_list);
    mutex_lock(&wq_pool_attach_mutex);
    spin_lock_irq(&pool->lock);
    while (too_many_workers(pool)) {
        kworker* w = last_idle_worker(pool);
        unsigned long expires = w->last_active + IDLE_WORKER_TIMEOUT;
        // The tail is not due yet, so the timer is set for the moment it will be, five minutes
        // after it was last active.
        if (time_before(jiffies, expires)) {
            pool->idle_timer.expires = (u32)expires;
            timer_start_global(&pool->idle_timer);
            break;
        }
        kworker_set_dying(w, &cull_list);
    }
    spin_unlock_irq(&pool->lock);
    kworker* w;
    // Detached while the attach mutex is held, but stopped after it is released: an ending worker
    // takes that mutex itself to clear its task flag.
    list_for_each_entry(w, &cull_list, entry) kworker_detach_locked(w);
    mutex_unlock(&wq_pool_attach_mutex);
    workers_reap(&cull_list);
}

}  // namespace

// ---- scheduler hooks ----

void kworker_note_sleeping(task_struct* task) {
    // Called as a worker is about to block inside an item. Its place in the running count goes to
    // an idle worker, so one blocked item does not hold up those behind it.
    kworker* w = (kworker*)kthread_private_data(task);
    // A worker outside the running count has nothing to give up, and one already marked has done
    // so.
    if (!w || (w->flags & WORKER_NOT_RUNNING) || w->sleeping) return;
    kworker_pool* pool = w->pool;
    w->sleeping = 1;
    unsigned long flags;
    spin_lock_irqsave(&pool->lock, flags);
    pool->nr_running--;
    kworker_pool_kick(pool);
    spin_unlock_irqrestore(&pool->lock, flags);
}

void kworker_note_running(task_struct* task) {
    kworker* w = (kworker*)kthread_private_data(task);
    if (!w || !w->sleeping) return;
    unsigned long flags;
    local_irq_save(flags);
    // The flags may have changed during the sleep, so they are tested again before the count goes
    // up.
    if (!(w->flags & WORKER_NOT_RUNNING)) w->pool->nr_running++;
    local_irq_restore(flags);
    // The measurement for kworker_tick starts afresh after each sleep: it is about one long
    // stretch on the processor, not the total of an item.
    w->current_at_ns = task->se.sum_exec_runtime;
    w->sleeping = 0;
}

// An item that keeps the processor long leaves the running count, so that
// the pool may start the items behind it.
void kworker_tick(task_struct* task) {
    kworker* w = (kworker*)kthread_private_data(task);
    if (!w || !w->current_pwq || !w->pool) return;
    // The parameter is in microseconds and the run time in nanoseconds: 10000 becomes 10000000.
    // Zero switches the detection off.
    u64 thresh = (u64)READ_ONCE(wq_cpu_intensive_thresh_us) * 1000;
    if (!thresh || (w->flags & WORKER_NOT_RUNNING) || w->sleeping) return;
    if (task->se.sum_exec_runtime - w->current_at_ns < thresh) return;
    kworker_pool* pool = w->pool;
    unsigned long flags;
    spin_lock_irqsave(&pool->lock, flags);
    // The flag stays until the item ends, when kworker_run_one clears it, so an item is taken off
    // the running count once at most.
    kworker_flags_set(w, WORKER_CPU_INTENSIVE);
    kworker_pool_kick(pool);
    spin_unlock_irqrestore(&pool->lock, flags);
}

// ---- bottom-half pools ----

namespace {
void kworker_bh_run(kworker_pool* pool) {
    kworker* worker = pool->bh_worker;
    // A softirq must not keep the processor for long: a run ends after 10 rounds or about 2
    // jiffies, and the kick at the end raises the softirq again if items are left.
    unsigned long end = jiffies + 2;
    int nr_restarts = 10;
    spin_lock_irq(&pool->lock);
    if (!need_more_worker(pool)) {
        spin_unlock_irq(&pool->lock);
        return;
    }
    kworker_leave_idle(worker);
    kworker_flags_clear(worker, WORKER_PREP | WORKER_REBOUND);
    do {
        work_item* work = list_first_entry(&pool->worklist, work_item, entry);
        if (kworker_assign_item(work, worker, nullptr)) kworker_run_scheduled(worker);
    } while (keep_working(pool) && --nr_restarts && time_before(jiffies, end));
    kworker_flags_set(worker, WORKER_PREP);
    kworker_enter_idle(worker);
    kworker_pool_kick(pool);
    spin_unlock_irq(&pool->lock);
}
}  // namespace

void workqueue_softirq_run(bool high) {
    kworker_pool* pool = high ? bh_highpri_pool : bh_pool;
    // Until workqueue_full_init has set the worker nothing can run; items queued before that stay
    // on the list and are kicked there.
    if (pool->bh_worker) kworker_bh_run(pool);
}

// ---- flushing ----

namespace {

struct flush_barrier {
    // Lives on the stack of the waiting task, so that task must not return before the completion;
    // the item's function touches nothing after it.
    work_item work;
    completion done;
    task_struct* task;
};

void wq_barrier_func(work_item* work) { complete(&container_of(work, flush_barrier, work)->done); }

// Puts a barrier behind `target` (queued) or at the front of the worker
// running it.
void insert_wq_barrier(pool_workqueue* pwq, flush_barrier* barr, work_item* target, kworker* worker) {
    INIT_WORK(&barr->work, wq_barrier_func);
    init_completion(&barr->done);
    barr->task = current;
    unsigned long linked = 0;
    list_head* head;
    int color;
    // The target is running: the barrier goes to the front of that worker's own list and is the
    // next thing it runs. It takes the colour of the running item, so a flush of that colour
    // covers it too.
    if (worker) {
        head = worker->scheduled.next;
        color = worker->current_color;
    } else {
        unsigned long* bits = &target->data;
        head = target->entry.next;
        // If the target already had a barrier, the new one goes between them and takes over the
        // linked flag, which keeps the chain unbroken for kworker_move_linked.
        linked = *bits & WORK_STRUCT_LINKED;
        color = work_color(target);
        __atomic_fetch_or(bits, WORK_STRUCT_LINKED, __ATOMIC_SEQ_CST);
    }
    pwq->nr_in_flight[color]++;
    // Marked inactive because a barrier takes no slot: it must get through even when the workqueue
    // is at its limit.
    set_work_pwq(&barr->work, pwq,
                 linked | WORK_STRUCT_INACTIVE | ((unsigned long)color << WORK_STRUCT_COLOR_SHIFT));
    list_add_tail(&barr->work.entry, head);
    pwq_get(pwq);
}

// A task that reclaims memory, or a worker of a reclaim workqueue, must not
// wait for a workqueue that may need memory to make progress: said once,
// with a trace.
void check_flush_dependency(workqueue_struct* target, work_item* target_work) {
    // Waiting for a workqueue that has its own rescuer is fine, since that one can get on without
    // new memory.
    if (target->flags & WQ_MEM_RECLAIM) return;
    void* target_func = target_work ? (void*)target_work->func : nullptr;
    WARN_ONCE(current->process_flags & PF_MEMALLOC, "workqueue: PF_MEMALLOC task %d(%s) is flushing !WQ_MEM_RECLAIM %s:%ps",
              current->pid, current->comm, target->name, target_func);
    kworker* worker = (current->process_flags & PF_WQ_WORKER) ? (kworker*)kthread_private_data_peek(current) : nullptr;
    pool_workqueue* own = worker ? READ_ONCE(worker->current_pwq) : nullptr;
    WARN_ONCE(own && (own->wq->flags & (WQ_MEM_RECLAIM | WQ_OLD_STYLE)) == WQ_MEM_RECLAIM,
              "workqueue: WQ_MEM_RECLAIM %s:%ps is flushing !WQ_MEM_RECLAIM %s:%ps", own ? own->wq->name : "",
              own ? (void*)worker->current_func : nullptr, target->name, target_func);
}

bool start_flush_work(work_item* work, flush_barrier* barr, bool from_cancel = false) {
    kworker_pool* pool = work_pool_of(work);
    if (!pool) return false;
    spin_lock_irq(&pool->lock);
    pool_workqueue* pwq = work_pwq(work);
    kworker* worker = nullptr;
    if (pwq) {
        // The item moved on before the lock was taken, so it is no longer queued where the first
        // look found it.
        if (pwq->pool != pool) goto already_gone;
    } else {
        // Not queued, but perhaps still running in the pool it was last seen in; then the barrier
        // goes behind the running worker.
        worker = find_worker_executing_work(pool, work);
        if (!worker) goto already_gone;
        pwq = worker->current_pwq;
    }
    // A cancelled item is no longer queued and can at most be running, so the wait does not depend
    // on getting a new worker and the check is left out.
    if (!from_cancel) check_flush_dependency(pwq->wq, work);
    insert_wq_barrier(pwq, barr, work, worker);
    spin_unlock_irq(&pool->lock);
    return true;
already_gone:
    spin_unlock_irq(&pool->lock);
    return false;
}

// True when there was something to wait for. If the item is queued again meanwhile, the wait
// covers the queueing that was seen and not the later one.
bool __flush_work(work_item* work) {
    if (WARN_ON(!workqueue_online) || WARN_ON(!work->func)) return false;
    flush_barrier barr;
    if (!start_flush_work(work, &barr)) return false;
    wait_for_completion(&barr.done);
    return true;
}

}  // namespace

bool flush_work(work_item* work) { return __flush_work(work); }

namespace {

int next_color(int c) { return (c + 1) % WORK_NR_COLORS; }

}  // namespace

// Arms the links for a flush of flush_color and/or moves them to
// work_color (-1: leave that alone), with the workqueue mutex held.
// Returns whether some link has items of the flush colour to wait for.
bool flush_colours_prepare(workqueue_struct* wq, int flush_color, int work_color) {
    bool wait = false;
    if (flush_color >= 0) {
        WARN_ON_ONCE(atomic_read(&wq->nr_pwqs_to_flush));
        // Starts at 1, so that links finishing during the walk cannot bring it to zero early. With
        // two busy links it reaches 3, drops to 2 at the end of the walk, and their last items
        // take it to 0.
        atomic_set(&wq->nr_pwqs_to_flush, 1);
    }
    pool_workqueue* pwq;
    list_for_each_entry(pwq, &wq->pwqs, pwqs_node) {
        spin_lock_irq(&pwq->pool->lock);
        if (flush_color >= 0) {
            WARN_ON_ONCE(pwq->flush_color != -1);
            if (pwq->nr_in_flight[flush_color]) {
                pwq->flush_color = flush_color;
                atomic_inc(&wq->nr_pwqs_to_flush);
                wait = true;
            }
        }
        if (work_color >= 0) {
            // Links step through the colours one at a time along with the workqueue; a skipped
            // colour would let a flush miss items.
            WARN_ON_ONCE(work_color != next_color(pwq->work_color));
            pwq->work_color = work_color;
        }
        spin_unlock_irq(&pwq->pool->lock);
    }
    // No link is left to wait for, so the waiter at the head is completed here instead of by an
    // item.
    if (flush_color >= 0 && atomic_dec_and_test(&wq->nr_pwqs_to_flush)) complete(&wq->first_flusher->done);
    return wait;
}

// Every item queued before the call has finished when it returns.  Each
// flusher takes the current colour (sixteen at most; later ones overflow
// until a colour is free); the first flusher waits for its colour's items
// and hands the role on to the next waiter, completing the colours that
// have no items left on the way.
void __flush_workqueue(workqueue_struct* wq) {
    if (WARN_ON(!workqueue_online)) return;
    flush_waiter self;
    INIT_LIST_HEAD(&self.list);
    self.flush_color = -1;
    init_completion(&self.done);
    mutex_lock(&wq->wq_mutex);
    check_flush_dependency(wq, nullptr);
    int next = next_color(wq->work_color);
    // Equal would mean that the colours are used up: the next one is still being waited for, and
    // new items in it would mix with old ones.
    if (next != wq->flush_color) {
        WARN_ON_ONCE(!list_empty(&wq->flusher_overflow));
        self.flush_color = wq->work_color;
        // Items queued from now on get the next colour, so they do not prolong this flush.
        wq->work_color = next;
        if (!wq->first_flusher) {
            WARN_ON_ONCE(wq->flush_color != self.flush_color);
            wq->first_flusher = &self;
            // Nothing of this colour is left. The flush is over without a wait, and both colours
            // meet again.
            if (!flush_colours_prepare(wq, wq->flush_color, wq->work_color)) {
                wq->flush_color = next;
                wq->first_flusher = nullptr;
                mutex_unlock(&wq->wq_mutex);
                return;
            }
        } else {
            WARN_ON_ONCE(wq->flush_color == self.flush_color);
            list_add_tail(&self.list, &wq->flusher_queue);
            // Just moves the links to the new colour; the wait for this flusher's colour is armed
            // when its turn comes.
            flush_colours_prepare(wq, -1, wq->work_color);
        }
    } else {
        list_add_tail(&self.list, &wq->flusher_overflow);
    }
    mutex_unlock(&wq->wq_mutex);
    wait_for_completion(&self.done);
    // Waiters that are not at the head were completed because their colour is done, so they can
    // leave without the mutex.
    if (READ_ONCE(wq->first_flusher) != &self) return;
    mutex_lock(&wq->wq_mutex);
    // Tested again under the mutex. A task handing on the role may have named this one for a
    // moment, found its colour empty and withdrawn it.
    if (wq->first_flusher != &self) {
        mutex_unlock(&wq->wq_mutex);
        return;
    }
    WRITE_ONCE(wq->first_flusher, nullptr);
    WARN_ON_ONCE(wq->flush_color != self.flush_color);
    for (;;) {
        flush_waiter *w, *tmp;
        // Flushers that came out of the overflow list share one colour, so several may be done at
        // once.
        list_for_each_entry_safe(w, tmp, &wq->flusher_queue, list) {
            if (w->flush_color != wq->flush_color) break;
            list_del_init(&w->list);
            complete(&w->done);
        }
        wq->flush_color = next_color(wq->flush_color);
        if (!list_empty(&wq->flusher_overflow)) {
            // A colour has just come free. Those who found none now share the current colour, and
            // the workqueue moves on to the next.
            list_for_each_entry(tmp, &wq->flusher_overflow, list) tmp->flush_color = wq->work_color;
            wq->work_color = next_color(wq->work_color);
            list_splice_tail_init(&wq->flusher_overflow, &wq->flusher_queue);
            flush_colours_prepare(wq, -1, wq->work_color);
        }
        if (list_empty(&wq->flusher_queue)) {
            WARN_ON_ONCE(wq->flush_color != wq->work_color);
            break;
        }
        w = list_first_entry(&wq->flusher_queue, flush_waiter, list);
        WARN_ON_ONCE(wq->flush_color != w->flush_color);
        list_del_init(&w->list);
        wq->first_flusher = w;
        // The new head has items to wait for and will carry on from here when they are done. If it
        // has none it was completed in the call, and the loop passes to the next colour.
        if (flush_colours_prepare(wq, wq->flush_color, -1)) break;
        wq->first_flusher = nullptr;
    }
    mutex_unlock(&wq->wq_mutex);
}

void drain_workqueue(workqueue_struct* wq) {
    mutex_lock(&wq->wq_mutex);
    if (!wq->nr_drainers++) wq->flags |= WQ_DRAIN_RUNNING;
    mutex_unlock(&wq->wq_mutex);
    unsigned int flush_cnt = 0;
    for (;;) {
        // One flush may not be enough, since items may queue further items of the same workqueue;
        // it is repeated until the links are seen empty.
        __flush_workqueue(wq);
        bool busy = false;
        mutex_lock(&wq->wq_mutex);
        pool_workqueue* pwq;
        list_for_each_entry(pwq, &wq->pwqs, pwqs_node) {
            spin_lock_irq(&pwq->pool->lock);
            if (pwq->nr_active || !list_empty(&pwq->inactive_works)) busy = true;
            spin_unlock_irq(&pwq->pool->lock);
        }
        // Leaves the loop with the mutex still held, which the lines after it rely on.
        if (!busy) break;
        mutex_unlock(&wq->wq_mutex);
        ++flush_cnt;
        // Reports at the 10th try and then at each 100th up to the 1000th, so an item that keeps
        // queueing itself is noticed without filling the log.
        if (flush_cnt == 10 || (flush_cnt % 100 == 0 && flush_cnt <= 1000))
            _printk(KERN_WARNING "workqueue %s: %s() isn't complete after %u tries\n", wq->name, "drain_workqueue",
                    flush_cnt);
    }
    if (!--wq->nr_drainers) wq->flags &= ~WQ_DRAIN_RUNNING;
    mutex_unlock(&wq->wq_mutex);
}

// ---- cancelling and disabling ----

namespace {

bool work_cancel_common(work_item* work, bool is_dwork, bool disable, unsigned long* flags) {
    // Interrupts are off from here until the caller restores them from flags.
    int ret = work_grab_pending(work, is_dwork, flags);
    unsigned long d = work_data(work);
    kworker_pool* pool = work_pool_of(work);
    unsigned count = offq_disable(d);
    if (disable) {
        // The count stays at its largest value instead of spilling into the neighbouring bits of
        // the word.
        if (count == WORK_OFFQ_DISABLE_MAX)
            pr_warn_once("work disable count overflowed\n");
        else
            count++;
    }
    // Writes a word without the pending bit, which ends the cancel. The pool number is kept,
    // because a later flush needs it to find a worker still running the item.
    set_work_data(work, offq_word(pool ? (unsigned long)pool->id : offq_pool_id(d), count, d & WORK_OFFQ_BH));
    return ret;
}

bool work_reenable(work_item* work) {
    unsigned long flags;
    // The pending bit serves as the lock for changing the disable count, whether or not the item
    // was queued.
    work_grab_pending(work, false, &flags);
    unsigned long d = work_data(work);
    unsigned count = offq_disable(d);
    if (!count)
        pr_warn_once("work disable count underflowed\n");
    else
        count--;
    set_work_data(work, offq_word(offq_pool_id(d), count, d & WORK_OFFQ_BH));
    local_irq_restore(flags);
    // True when the item can be queued again. Disabling nests: after two disables the first enable
    // returns false and the second one true.
    return !count;
}

bool work_cancel_sync_common(work_item* work, bool is_dwork, bool disable) {
    unsigned long flags;
    // The item is disabled during the wait even for a plain cancel. Otherwise an item that queues
    // itself could do so while its last run is being waited for.
    bool ret = work_cancel_common(work, is_dwork, true, &flags);
    local_irq_restore(flags);
    if (workqueue_online) {
        flush_barrier barr;
        if (start_flush_work(work, &barr, true)) {
            if (work_data(work) & WORK_OFFQ_BH) {
                while (!completion_is_done(&barr.done)) barrier();
            } else {
                wait_for_completion(&barr.done);
            }
        }
    }
    // A plain cancel takes its own disable back; one that was asked to disable leaves the count
    // raised for enable_work to lower.
    if (!disable) work_reenable(work);
    return ret;
}

}  // namespace

namespace {
bool cancel_nosync(work_item* work, bool is_dwork, bool disable) {
    unsigned long flags;
    bool ret = work_cancel_common(work, is_dwork, disable, &flags);
    local_irq_restore(flags);
    return ret;
}
}  // namespace

bool cancel_work(work_item* work) { return cancel_nosync(work, false, false); }
bool cancel_work_sync(work_item* work) { return work_cancel_sync_common(work, false, false); }
bool disable_work(work_item* work) { return cancel_nosync(work, false, true); }
bool disable_work_sync(work_item* work) { return work_cancel_sync_common(work, false, true); }
bool enable_work(work_item* work) { return work_reenable(work); }
bool cancel_delayed_work(delayed_work_item* dw) { return cancel_nosync(&dw->work, true, false); }
bool cancel_delayed_work_sync(delayed_work_item* dw) { return work_cancel_sync_common(&dw->work, true, false); }
bool disable_delayed_work(delayed_work_item* dw) { return cancel_nosync(&dw->work, true, true); }
bool disable_delayed_work_sync(delayed_work_item* dw) { return work_cancel_sync_common(&dw->work, true, true); }
bool enable_delayed_work(delayed_work_item* dw) { return work_reenable(&dw->work); }

// ---- delayed items ----

void delayed_work_timer_fn(wheel_timer* t) {
    // The pending bit was set when the timer was started, so the item can go straight to the queue
    // without claiming it.
    delayed_work_item* dw = container_of(t, delayed_work_item, timer);
    unsigned long flags;
    local_irq_save(flags);
    queue_work_common(dw->cpu, dw->wq, &dw->work);
    local_irq_restore(flags);
}

namespace {
void queue_delayed_common(int cpu, workqueue_struct* wq, delayed_work_item* dw, unsigned long delay) {
    WARN_ON_ONCE(dw->timer.function != delayed_work_timer_fn);
    WARN_ON_ONCE(timer_pending(&dw->timer));
    WARN_ON_ONCE(!list_empty(&dw->work.entry));
    // No delay means no timer: the item is queued at once and runs as soon as its pool allows.
    if (!delay) {
        queue_work_common(cpu, wq, &dw->work);
        return;
    }
    dw->wq = wq;
    dw->cpu = cpu;
    dw->timer.expires = (u32)(jiffies + delay);
    if (cpu == WORK_CPU_UNBOUND)
        timer_start_global(&dw->timer);
    else
        timer_start_on_cpu(&dw->timer, cpu);
}
}  // namespace

bool queue_delayed_work_on(int cpu, workqueue_struct* wq, delayed_work_item* dw, unsigned long delay) {
    unsigned long flags;
    bool ret = false;
    local_irq_save(flags);
    work_item* work = &dw->work;
    // Taking the bit also covers the time the timer runs, so a second request during the delay
    // returns false and does not move the expiry.
    if (!test_and_set_pending(work)) {
        unsigned long d = work_data(work);
        if (!(d & WORK_STRUCT_PWQ) && offq_disable(d)) {
            __atomic_fetch_and(&work->data, ~WORK_STRUCT_PENDING, __ATOMIC_SEQ_CST);
        } else {
            queue_delayed_common(cpu, wq, dw, delay);
            ret = true;
        }
    }
    local_irq_restore(flags);
    return ret;
}

bool mod_delayed_work_on(int cpu, workqueue_struct* wq, delayed_work_item* dw, unsigned long delay) {
    unsigned long flags;
    // Takes the item back from the timer or the queue and starts the delay anew. The result tells
    // whether it was pending before.
    int ret = work_grab_pending(&dw->work, true, &flags);
    if (!offq_disable(work_data(&dw->work)))
        queue_delayed_common(cpu, wq, dw, delay);
    else
        __atomic_fetch_and(&dw->work.data, ~WORK_STRUCT_PENDING, __ATOMIC_SEQ_CST);
    local_irq_restore(flags);
    return ret;
}

bool flush_delayed_work(delayed_work_item* dw) {
    unsigned long flags;
    local_irq_save(flags);
    // Does not wait out the delay: if the timer was still running, the item is queued now and then
    // flushed like any other.
    if (timer_delete(&dw->timer)) queue_work_common(dw->cpu, dw->wq, &dw->work);
    local_irq_restore(flags);
    return flush_work(&dw->work);
}

// ---- unbound attributes and pools ----

namespace {

const char* const affn_names[WQ_AFFN_NR_TYPES] = {"default", "cpu", "smt", "cache", "cache_shard", "numa", "system"};
constexpr unsigned long kPossibleCpus = 1ul;

int wq_affn_dfl = WQ_AFFN_CACHE_SHARD;
bool wq_power_efficient;
bool wq_debug_force_rr_cpu;
unsigned int wq_cache_shard_size = 8;
unsigned long wq_unbound_cpumask = kPossibleCpus;
// What was asked for through the bus file or the start-up option, kept beside the mask in force.
unsigned long wq_requested_unbound_cpumask = kPossibleCpus;
unsigned long wq_isolated_cpumask;
bool workqueue_topology_ready;
constexpr unsigned long kOnlineCpus = kPossibleCpus;

// The pods of one affinity scope.  This machine has one processor, so
// every scope has one pod holding CPU 0 (on node 0; no node for "system").
struct pod_type {
    int nr_pods;
    unsigned long pod_cpus[1];
    int pod_node[1];
    int cpu_pod[1];
};
pod_type wq_pod_types[WQ_AFFN_NR_TYPES];

// Builds the single pod of a scope; a type with nr_pods of 0 has not been set up yet.
void pod_type_build(pod_type* pt, int node) {
    pt->pod_cpus[0] = kPossibleCpus;
    pt->pod_node[0] = node;
    pt->cpu_pod[0] = 0;
    pt->nr_pods = 1;
}

// Standard attributes by priority: unbound, and ordered.
pool_attrs unbound_std_attrs[2];
pool_attrs ordered_wq_attrs[2];

void pool_init(kworker_pool* p, int cpu, int nice, unsigned flags) {
    spin_lock_init(&p->lock);
    p->cpu = cpu;
    p->node = -1;
    p->nice = nice;
    p->flags = flags;
    p->watchdog_ts = jiffies;
    p->refcnt = 1;
    INIT_LIST_HEAD(&p->worklist);
    INIT_LIST_HEAD(&p->idle_list);
    INIT_LIST_HEAD(&p->busy_list);
    INIT_LIST_HEAD(&p->workers);
    // An unhashed pool has an entry pointing to itself, so it can be unlinked without a test.
    INIT_LIST_HEAD(&p->hash_node);
    ida_init(&p->worker_ida);
    timer_setup(&p->idle_timer, pool_idle_timer_fn, TIMER_DEFERRABLE);
    INIT_WORK(&p->idle_cull_work, pool_idle_cull_fn);
    timer_setup(&p->mayday_timer, pool_mayday_timer_fn, 0);
}

int pool_id_assign(kworker_pool* p) {
    for (int id = 0; id < kMaxPools; id++) {
        // Takes the lowest free number. The limit of 64 pools comes from this table, whose index
        // is what idle items store.
        if (!pool_ids[id]) {
            p->id = id;
            WRITE_ONCE(pool_ids[id], p);
            return 0;
        }
    }
    return -ENOSPC;
}

u32 hash_mix(u32 h, u32 v) {
    h ^= v;
    h *= 0x9e3779b1u;
    return h ^ (h >> 15);
}

u32 attrs_hash(const pool_attrs* a) {
    u32 h = hash_mix(0, (u32)a->nice);
    h = hash_mix(h, a->affn_strict);
    h = hash_mix(h, (u32)a->pod_cpumask);
    // Hashes just what attrs_equal compares. Under strict affinity the plain mask does not count,
    // so including it would send equal attributes to different buckets.
    if (!a->affn_strict) h = hash_mix(h, (u32)a->cpumask);
    return h;
}

bool attrs_equal(const pool_attrs* a, const pool_attrs* b) {
    // The scope and the ordered flag are left out, so workqueues that differ in these alone share
    // a pool.
    if (a->nice != b->nice || a->affn_strict != b->affn_strict || a->pod_cpumask != b->pod_cpumask) return false;
    return a->affn_strict || a->cpumask == b->cpumask;
}

// The CPUs of CPU 0's pod in the attributes' scope that the attributes
// allow and that are online.
unsigned long pod_cpumask_calc(const pool_attrs* a) {
    int scope = a->affn_scope == WQ_AFFN_DFL ? wq_affn_dfl : a->affn_scope;
    BUG_ON(scope >= WQ_AFFN_NR_TYPES);
    const pod_type* pt = &wq_pod_types[scope];
    // Before the topology is known only the "system" scope has its pod, so the others fall back to
    // it.
    if (!pt->nr_pods) pt = &wq_pod_types[WQ_AFFN_SYSTEM];
    unsigned long pod = pt->pod_cpus[pt->cpu_pod[0]] & a->cpumask & kOnlineCpus;
    // If the pod and the allowed CPUs do not meet, the allowed ones are used, so the result is not
    // empty unless the mask was.
    return pod ? pod : a->cpumask;
}

// The node of the first NUMA pod meeting the mask; -1 before pods exist.
int pool_node_of(unsigned long pod_mask) {
    const pod_type* pt = &wq_pod_types[WQ_AFFN_NUMA];
    for (int i = 0; i < pt->nr_pods; i++)
        if (pt->pod_cpus[i] & pod_mask) return pt->pod_node[i];
    return -1;
}

// Node limits of an unbound workqueue from its default pool's pod: node 0
// gets its share of the limit in force, pools without a node all of it.
void node_limits_update(workqueue_struct* wq) {
    if (!(wq->flags & WQ_UNBOUND) || !wq->dfl_pwq) return;
    int max = wq->max_active, min = wq->min_active;
    // The limit for pools without a node is set even before the topology is known, since those
    // pools exist from the start.
    WRITE_ONCE(wq->node_nr_active[1]->max, max);
    if (!workqueue_topology_ready) return;
    unsigned long pod = wq->dfl_pwq->pool->attrs.pod_cpumask & kOnlineCpus;
    int total = __builtin_popcountl(pod);
    int lim = min;
    if (total) {
        int node_cpus = __builtin_popcountl(pod & wq_pod_types[WQ_AFFN_NUMA].pod_cpus[0]);
        // The share by CPUs, rounded up and then kept between the minimum and the maximum. With
        // max 256 and the one processor on node 0 it is (256 * 1 + 1 - 1) / 1 = 256.
        lim = (max * node_cpus + total - 1) / total;
        lim = lim < min ? min : lim > max ? max : lim;
    }
    WRITE_ONCE(wq->node_nr_active[0]->max, lim);
}

void pwq_link(workqueue_struct* wq, pool_workqueue* pwq) {
    // A new link starts with the colour in use, so flush_colours_prepare finds it in step with the
    // others. The workqueue's mutex must be held.
    pwq->work_color = wq->work_color;
    list_add_tail(&pwq->pwqs_node, &wq->pwqs);
}

// A link of `wq` to the shared pool of these attributes, under the pool
// mutex; null without memory or workers.
pool_workqueue* unbound_pool_get(workqueue_struct* wq, const pool_attrs* a) {
    // The multiplication spreads the 32-bit hash, and the shift by 26 keeps its top 6 bits, giving
    // 0 to 63 for the 64 lists.
    u32 bucket = (attrs_hash(a) * 0x61C88647u) >> 26;
    kworker_pool* pool = nullptr;
    kworker_pool* p;
    list_for_each_entry(p, &unbound_pool_hash[bucket], hash_node) {
        if (attrs_equal(&p->attrs, a)) {
            pool = p;
            pool->refcnt++;
            break;
        }
    }
    if (!pool) {
        pool = (kworker_pool*)kzalloc(sizeof(*pool), GFP_KERNEL);
        if (!pool) return nullptr;
        pool_init(pool, -1, a->nice, POOL_DISASSOCIATED);
        pool->node = pool_node_of(a->pod_cpumask);
        pool->attrs = *a;
        // Fields that attrs_equal does not compare are set to neutral values, so the pool does not
        // show those of whichever workqueue came first.
        pool->attrs.affn_scope = WQ_AFFN_NR_TYPES;
        pool->attrs.ordered = false;
        if (a->affn_strict) pool->attrs.cpumask = kPossibleCpus;
        if (pool_id_assign(pool)) {
            kfree(pool);
            return nullptr;
        }
        list_add(&pool->hash_node, &unbound_pool_hash[bucket]);
        // Before start-up is complete no thread can be made; workqueue_full_init gives such a pool
        // its first worker.
        if (workqueue_online && !kworker_create(pool)) {
            unbound_pool_put(pool);
            return nullptr;
        }
    }
    pool_workqueue* pwq = alloc_pwq(wq, pool);
    // The reference just taken belongs to the link. Without a link it must be returned, which
    // removes the pool again if it was new.
    if (!pwq) unbound_pool_put(pool);
    return pwq;
}

void pwq_get_locked(pool_workqueue* pwq) {
    spin_lock_irq(&pwq->pool->lock);
    pwq_get(pwq);
    spin_unlock_irq(&pwq->pool->lock);
}

void pwq_put_locked(pool_workqueue* pwq) {
    if (!pwq) return;
    spin_lock_irq(&pwq->pool->lock);
    pwq_put(pwq);
    spin_unlock_irq(&pwq->pool->lock);
}

// The links new attributes need, made before anything changes.
struct unbound_pwq_ctx {
    pool_workqueue* dfl_pwq;
    pool_workqueue* cpu_pwq;
    pool_attrs attrs;
};

void unbound_pwq_discard(unbound_pwq_ctx* ctx) {
    // These links were not put on the workqueue's list, so their release frees the links and pools
    // but leaves the workqueue alone.
    pwq_put_locked(ctx->cpu_pwq);
    pwq_put_locked(ctx->dfl_pwq);
}

// Under the pool mutex: 0, or -12 with nothing made.
int unbound_pwq_prepare(workqueue_struct* wq, const pool_attrs* attrs, unsigned long unbound_mask,
                        unbound_pwq_ctx* ctx) {
    BUG_ON(attrs->affn_scope >= WQ_AFFN_NR_TYPES);
    *ctx = {};
    pool_attrs next = *attrs;
    next.cpumask &= unbound_mask;
    // A mask that leaves nothing inside the allowed CPUs is replaced by all of those, so a
    // workqueue is not left without a processor.
    if (!next.cpumask) next.cpumask = unbound_mask;
    next.pod_cpumask = next.cpumask;
    ctx->dfl_pwq = unbound_pool_get(wq, &next);
    if (!ctx->dfl_pwq) return -ENOMEM;
    if (attrs->ordered) {
        // An ordered workqueue has a single link in both roles, because two pools could run its
        // items out of order. The second role needs its own reference, as both are dropped
        // separately.
        ctx->cpu_pwq = ctx->dfl_pwq;
        pwq_get(ctx->cpu_pwq);
    } else {
        next.pod_cpumask = pod_cpumask_calc(&next);
        ctx->cpu_pwq = unbound_pool_get(wq, &next);
        if (!ctx->cpu_pwq) {
            unbound_pwq_discard(ctx);
            return -ENOMEM;
        }
    }
    ctx->attrs = *attrs;
    ctx->attrs.cpumask &= kPossibleCpus;
    // An ordered workqueue's new links wait for the old ones to finish.
    if (attrs->ordered && !list_empty(&wq->pwqs)) ctx->dfl_pwq->plugged = true;
    return 0;
}

void unbound_pwq_commit(workqueue_struct* wq, unbound_pwq_ctx* ctx) {
    // The switch itself cannot fail. New items take the new links at once, while those already
    // queued finish on the old ones.
    mutex_lock(&wq->wq_mutex);
    *wq->unbound_attrs = ctx->attrs;
    pool_workqueue* old_dfl = wq->dfl_pwq;
    pool_workqueue* old_cpu = wq->cpu_pwq;
    pwq_link(wq, ctx->dfl_pwq);
    if (ctx->cpu_pwq != ctx->dfl_pwq) pwq_link(wq, ctx->cpu_pwq);
    wq->dfl_pwq = ctx->dfl_pwq;
    wq->cpu_pwq = ctx->cpu_pwq;
    node_limits_update(wq);
    mutex_unlock(&wq->wq_mutex);
    // Drops the base references of the old links after the mutex is released. Each link goes away
    // when its last item has finished.
    pwq_put_locked(old_cpu);
    pwq_put_locked(old_dfl);
}

// Applies attributes to an unbound workqueue, under the pool mutex.
int unbound_attrs_apply_locked(workqueue_struct* wq, const pool_attrs* attrs) {
    unbound_pwq_ctx ctx;
    int err = unbound_pwq_prepare(wq, attrs, wq_unbound_cpumask, &ctx);
    if (err) return err;
    unbound_pwq_commit(wq, &ctx);
    return 0;
}

// Re-chooses the CPU's link after a pod change (pool mutex held).
void unbound_pwq_update(workqueue_struct* wq) {
    if (!(wq->flags & WQ_UNBOUND) || wq->unbound_attrs->ordered) return;
    pool_attrs target = *wq->unbound_attrs;
    target.cpumask &= wq_unbound_cpumask;
    if (!target.cpumask) target.cpumask = wq_unbound_cpumask;
    target.pod_cpumask = pod_cpumask_calc(&target);
    pool_workqueue* old = wq->cpu_pwq;
    // The present pool already fits, which saves a new link and keeps the items where they are.
    if (old && attrs_equal(&old->pool->attrs, &target)) return;
    pool_workqueue* pwq = unbound_pool_get(wq, &target);
    if (!pwq) {
        pr_warn("allocation failed while updating CPU pod affinity of \"%s\"\n", wq->name);
        // Without memory the CPU uses the default link, which covers the whole mask and so works
        // for any pod. It gets one more reference for this second role.
        pwq = wq->dfl_pwq;
        pwq_get_locked(pwq);
    }
    mutex_lock(&wq->wq_mutex);
    if (pwq != wq->dfl_pwq) pwq_link(wq, pwq);
    wq->cpu_pwq = pwq;
    mutex_unlock(&wq->wq_mutex);
    pwq_put_locked(old);
}

void unbound_pool_put(kworker_pool* pool) {
    // Called with the pool mutex held, which also guards this count and the hash table.
    if (--pool->refcnt) return;
    WARN_ON(pool->cpu >= 0 || !list_empty(&pool->worklist));
    // Taken out of both tables first, so that neither an idle item nor a new workqueue can find
    // the pool while it is taken apart.
    WRITE_ONCE(pool_ids[pool->id], nullptr);
    list_del_init(&pool->hash_node);
    // Become the manager, so that no worker is made meanwhile.
    mutex_lock(&wq_pool_attach_mutex);
    spin_lock_irq(&pool->lock);
    // A manager may be creating a worker and needs the attach mutex for that, so both locks are
    // released while waiting for it to finish.
    while (pool->flags & POOL_MANAGER_ACTIVE) {
        spin_unlock_irq(&pool->lock);
        mutex_unlock(&wq_pool_attach_mutex);
        schedule_timeout_uninterruptible(1);
        mutex_lock(&wq_pool_attach_mutex);
        spin_lock_irq(&pool->lock);
    }
    pool->flags |= POOL_MANAGER_ACTIVE;
    LIST_HEAD(dying);
    while (!list_empty(&pool->idle_list)) {
        kworker_set_dying(list_first_entry(&pool->idle_list, kworker, entry), &dying);
    }
    WARN_ON(pool->nr_workers || pool->nr_idle);
    spin_unlock_irq(&pool->lock);
    kworker* w;
    list_for_each_entry(w, &dying, entry) kworker_detach_locked(w);
    mutex_unlock(&wq_pool_attach_mutex);
    workers_reap(&dying);
    // The workers are gone, but the idle timer and its work item may start each other. Both are
    // stopped, the timer first, before the memory goes.
    timer_delete_sync(&pool->idle_timer);
    cancel_work_sync(&pool->idle_cull_work);
    timer_delete_sync(&pool->mayday_timer);
    // Readers that fetched the pool from the id table under RCU may still be using it.
    synchronize_rcu();
    kfree(pool);
}

}  // namespace

pool_attrs* pool_attrs_alloc() {
    auto* a = (pool_attrs*)kzalloc(sizeof(pool_attrs), GFP_KERNEL);
    if (a) a->cpumask = kPossibleCpus;
    return a;
}

void pool_attrs_free(pool_attrs* attrs) { kfree(attrs); }

int unbound_attrs_apply(workqueue_struct* wq, const pool_attrs* attrs) {
    if (WARN_ON(!(wq->flags & WQ_UNBOUND))) return -EINVAL;
    mutex_lock(&wq_pool_mutex);
    int err = unbound_attrs_apply_locked(wq, attrs);
    mutex_unlock(&wq_pool_mutex);
    return err;
}

pool_attrs* workqueue_attrs_copy(workqueue_struct* wq) {
    // The copy belongs to the caller, who frees it with pool_attrs_free. Null means no memory or a
    // workqueue that is not unbound.
    if (!(wq->flags & WQ_UNBOUND)) return nullptr;
    pool_attrs* a = pool_attrs_alloc();
    if (!a) return nullptr;
    mutex_lock(&wq->wq_mutex);
    *a = *wq->unbound_attrs;
    mutex_unlock(&wq->wq_mutex);
    return a;
}

// ---- workqueues ----

namespace {

int clamp_active(int max_active, const char* name) {
    // A value in range passes unchanged; 0 and below become 1 and larger ones the maximum, with a
    // message each time.
    if (max_active >= 1 && max_active <= WQ_MAX_ACTIVE) return max_active;
    _printk(KERN_WARNING "workqueue: max_active %d requested for %s is out of range, clamping between %d and %d\n",
            max_active, name, 1, WQ_MAX_ACTIVE);
    return max_active < 1 ? 1 : WQ_MAX_ACTIVE;
}

// Puts the saved limits in force and lets waiting items in.
void workqueue_limits_apply(workqueue_struct* wq) {
    if (wq->saved_max_active == wq->max_active && wq->saved_min_active == wq->min_active) return;
    wq->max_active = wq->saved_max_active;
    wq->min_active = wq->saved_min_active;
    node_limits_update(wq);
    bool activated;
    // Each pass starts at most one waiting item per link, so a raised limit is shared out evenly,
    // and the passes end when no link gets any further.
    do {
        activated = false;
        pool_workqueue* pwq;
        list_for_each_entry(pwq, &wq->pwqs, pwqs_node) {
            spin_lock_irq(&pwq->pool->lock);
            activated |= pwq_wake_first_waiting(pwq, true);
            kworker_pool_kick(pwq->pool);
            spin_unlock_irq(&pwq->pool->lock);
        }
    } while (activated);
}

// A workqueue whose creation failed: the releases of the links it made
// and dropped touch it, so they finish first.
void workqueue_free_early(workqueue_struct* wq) {
    if (pwq_release_worker) kthread_work_queue_flush(pwq_release_worker);
    for (auto* nna : wq->node_nr_active) kfree(nna);
    pool_attrs_free(wq->unbound_attrs);
    kfree(wq);
}

int workqueue_sysfs_register(workqueue_struct* wq);
bool wq_sysfs_ready;

}  // namespace

// Builds a workqueue and its links, with a rescuer and a sysfs device where asked. Null on
// failure, with what was made so far released.
workqueue_struct* alloc_workqueue_noprof(const char* fmt, unsigned int flags, int max_active, ...) {
    // Bottom-half workqueues accept just the priority and per-CPU flags beside their own, and no
    // limit, since one softirq worker runs their items in turn.
    if ((flags & WQ_SOFTIRQ) && (WARN_ON(flags & ~(WQ_SOFTIRQ | WQ_HIGH_PRIO | WQ_PERCPU)) || WARN_ON(max_active)))
        return nullptr;
    // With the power setting on, such workqueues become unbound, so their items are not tied to
    // one processor.
    if ((flags & WQ_POWER_SAVE) && wq_power_efficient) flags = (flags & ~WQ_PERCPU) | WQ_UNBOUND;
    workqueue_struct* wq = (workqueue_struct*)kzalloc(sizeof(*wq), GFP_KERNEL);
    if (!wq) return nullptr;
    if (flags & WQ_UNBOUND) {
        wq->unbound_attrs = pool_attrs_alloc();
        if (!wq->unbound_attrs) {
            kfree(wq);
            return nullptr;
        }
    }
    va_list args;
    va_start(args, max_active);
    int len = vsnprintf(wq->name, sizeof(wq->name), fmt, args);
    va_end(args);
    if (len >= WQ_NAME_LEN) pr_warn_once("name exceeds WQ_NAME_LEN. Truncating to: %s\n", wq->name);
    if (!(flags & (WQ_PERCPU | WQ_UNBOUND))) {
        pr_warn_once("%s is using neither WQ_PERCPU or WQ_UNBOUND. Setting WQ_PERCPU.\n", wq->name);
        flags |= WQ_PERCPU;
    } else if ((flags & WQ_PERCPU) && (flags & WQ_UNBOUND)) {
        pr_warn_once("%s uses both WQ_PERCPU and WQ_UNBOUND. Dropped WQ_PERCPU, keeping WQ_UNBOUND.\n",
                     wq->name);
        flags &= ~WQ_PERCPU;
    }
    // Zero asks for the default limit. Bottom-half workqueues get the largest int, which in effect
    // means none.
    if (flags & WQ_SOFTIRQ)
        max_active = 0x7fffffff;
    else
        max_active = clamp_active(max_active ? max_active : WQ_DFL_ACTIVE, wq->name);
    wq->flags = flags;
    wq->max_active = wq->saved_max_active = max_active;
    // The minimum is 8 or the maximum if that is smaller: 256 gives 8, and 1 gives 1.
    wq->min_active = wq->saved_min_active = max_active < 8 ? max_active : 8;
    INIT_LIST_HEAD(&wq->pwqs);
    INIT_LIST_HEAD(&wq->list);
    mutex_init(&wq->wq_mutex);
    INIT_LIST_HEAD(&wq->flusher_queue);
    INIT_LIST_HEAD(&wq->flusher_overflow);
    INIT_LIST_HEAD(&wq->maydays);
    if (flags & WQ_UNBOUND) {
        for (auto*& nna : wq->node_nr_active) {
            nna = (node_active_limit*)kzalloc(sizeof(node_active_limit), GFP_KERNEL);
            if (!nna) {
                workqueue_free_early(wq);
                return nullptr;
            }
            // Until the pods are known a node gets the minimum, which
            // keeps an ordered workqueue to one item at a time.
            nna->max = wq->min_active;
            INIT_LIST_HEAD(&nna->pending_pwqs);
        }
    }
    mutex_lock(&wq_pool_mutex);
    int prio = (flags & WQ_HIGH_PRIO) ? 1 : 0;
    if (flags & WQ_UNBOUND) {
        int err = unbound_attrs_apply_locked(wq, (flags & WQ_STRICT_ORDER) ? &ordered_wq_attrs[prio]
                                                                           : &unbound_std_attrs[prio]);
        if (err) {
            mutex_unlock(&wq_pool_mutex);
            workqueue_free_early(wq);
            return nullptr;
        }
        if ((flags & WQ_STRICT_ORDER) && !list_is_singular(&wq->pwqs))
            WARN(1, "ordering guarantee broken for workqueue %s\n", wq->name);
    } else {
        kworker_pool* pool = (flags & WQ_SOFTIRQ) ? (prio ? bh_highpri_pool : bh_pool)
                             : prio               ? cpu_highpri_pool
                                                  : cpu_pool;
        pool_workqueue* pwq = alloc_pwq(wq, pool);
        if (!pwq) {
            mutex_unlock(&wq_pool_mutex);
            kfree(wq);
            return nullptr;
        }
        mutex_lock(&wq->wq_mutex);
        pwq_link(wq, pwq);
        wq->cpu_pwq = pwq;
        mutex_unlock(&wq->wq_mutex);
    }
    // On the list from here, so later changes of masks and scopes reach it; the pool mutex is
    // still held.
    list_add_tail(&wq->list, &workqueues);
    // Before start-up is complete workqueue_full_init makes the rescuer, going through the list
    // this was just added to.
    if (workqueue_online && workqueue_rescuer_create(wq)) {
        // Released first, because destroy_workqueue takes the same mutex.
        mutex_unlock(&wq_pool_mutex);
        destroy_workqueue(wq);
        return nullptr;
    }
    mutex_unlock(&wq_pool_mutex);
    if ((flags & WQ_IN_SYSFS) && wq_sysfs_ready && workqueue_sysfs_register(wq)) {
        destroy_workqueue(wq);
        return nullptr;
    }
    return wq;
}

void destroy_workqueue(workqueue_struct* wq) {
    // The device goes first, so that no store through its files can change the workqueue while it
    // ends.
    if (wq->wq_dev) {
        device_unregister(wq->wq_dev);
        wq->wq_dev = nullptr;
    }
    mutex_lock(&wq->wq_mutex);
    // From here on only items of the workqueue itself may add more, so the drain can come to an
    // end.
    wq->flags |= WQ_TEARDOWN;
    mutex_unlock(&wq->wq_mutex);
    drain_workqueue(wq);
    if (wq->rescuer) {
        kworker* rescuer = wq->rescuer;
        spin_lock_irq(&wq_mayday_lock);
        // Cleared under the mayday lock, after which pwq_send_mayday adds no more links. The
        // rescuer serves those already listed before it stops.
        wq->rescuer = nullptr;
        spin_unlock_irq(&wq_mayday_lock);
        kthread_stop(rescuer->task);
        kfree(rescuer);
    }
    mutex_lock(&wq_pool_mutex);
    mutex_lock(&wq->wq_mutex);
    pool_workqueue* pwq;
    list_for_each_entry(pwq, &wq->pwqs, pwqs_node) {
        spin_lock_irq(&pwq->pool->lock);
        // Something is still queued or running although the drain is over. The default link may
        // hold a second reference for its role as CPU link, so its count is not tested.
        bool busy = pwq->nr_active || !list_empty(&pwq->inactive_works) || (pwq != wq->dfl_pwq && pwq->refcnt > 1);
        for (int i = 0; i < WORK_NR_COLORS; i++) busy |= pwq->nr_in_flight[i] != 0;
        spin_unlock_irq(&pwq->pool->lock);
        if (busy) {
            _printk(KERN_WARNING "%s: %s has the following busy pwq\n", "destroy_workqueue", wq->name);
            _printk(KERN_INFO "  pwq %d: active=%d refcnt=%d\n", pwq->pool->id, pwq->nr_active, pwq->refcnt);
            mutex_unlock(&wq->wq_mutex);
            mutex_unlock(&wq_pool_mutex);
            // The workqueue stays allocated in this case, because the items left still point to
            // its links.
            return;
        }
    }
    list_del(&wq->list);
    mutex_unlock(&wq->wq_mutex);
    mutex_unlock(&wq_pool_mutex);
    pool_workqueue* cpu = wq->cpu_pwq;
    pool_workqueue* dfl = wq->dfl_pwq;
    wq->cpu_pwq = wq->dfl_pwq = nullptr;
    // Dropping the last base reference lets pwq_release_fn free the workqueue itself, so it must
    // not be touched after these two calls; a null link is ignored.
    pwq_put_locked(cpu);
    pwq_put_locked(dfl);
}

void workqueue_set_max_active(workqueue_struct* wq, int max_active) {
    if (WARN_ON(wq->flags & (WQ_SOFTIRQ | WQ_STRICT_ORDER))) return;
    max_active = clamp_active(max_active, wq->name);
    mutex_lock(&wq->wq_mutex);
    wq->saved_max_active = max_active;
    // The minimum may not exceed the maximum: lowering the latter from 256 to 4 takes a minimum of
    // 8 down to 4.
    if ((wq->flags & WQ_UNBOUND) && wq->saved_min_active > max_active) wq->saved_min_active = max_active;
    workqueue_limits_apply(wq);
    mutex_unlock(&wq->wq_mutex);
}

void workqueue_raise_min_active(workqueue_struct* wq, int min_active) {
    // For unbound workqueues that are not ordered; an ordered one depends on a limit of 1.
    if (WARN_ON((wq->flags & (WQ_UNBOUND | WQ_STRICT_ORDER | WQ_SOFTIRQ)) != WQ_UNBOUND)) return;
    mutex_lock(&wq->wq_mutex);
    wq->saved_min_active = min_active < 0 ? 0 : min_active > wq->saved_max_active ? wq->saved_max_active : min_active;
    workqueue_limits_apply(wq);
    mutex_unlock(&wq->wq_mutex);
}

// ---- items queued after a grace period ----

namespace {
void rcu_work_callback(rcu_head* rcu) {
    // The pending bit was taken by workqueue_queue_after_rcu, so the item is queued without
    // testing it again.
    rcu_work_item* rw = container_of(rcu, rcu_work_item, rcu);
    unsigned long flags;
    local_irq_save(flags);
    queue_work_common(WORK_CPU_UNBOUND, rw->wq, &rw->work);
    local_irq_restore(flags);
}
}  // namespace

bool workqueue_queue_after_rcu(workqueue_struct* wq, rcu_work_item* rw) {
    work_item* work = &rw->work;
    // The pending bit also guards the RCU head: until the item is queued and taken up, a second
    // call returns false and does not hand the same head to call_rcu twice.
    if (test_and_set_pending(work)) return false;
    unsigned long d = work_data(work);
    if (!(d & WORK_STRUCT_PWQ) && offq_disable(d)) {
        WARN_ON_ONCE(1);
        __atomic_fetch_and(&work->data, ~WORK_STRUCT_PENDING, __ATOMIC_SEQ_CST);
        return false;
    }
    rw->wq = wq;
    call_rcu(&rw->rcu, rcu_work_callback);
    return true;
}

int run_on_each_cpu_wait(work_func_t func) {
    // This machine has one processor, so one item queued on CPU 0 covers each CPU. It can be freed
    // after the flush because nobody else queues it.
    work_item* w = (work_item*)kmalloc(sizeof(work_item), GFP_KERNEL);
    if (!w) return -ENOMEM;
    INIT_WORK(w, func);
    queue_work_on(0, system_percpu_wq, w);
    flush_work(w);
    kfree(w);
    return 0;
}

#ifdef CONFIG_KTEST
void workqueue_test_fail_creation(bool fail) {
    WRITE_ONCE(wq_test_fail_creation, fail);
    if (fail) return;
    // Managers waiting out a failure try again at once.
    for (int id = 0; id < kMaxPools; id++) {
        kworker_pool* p = READ_ONCE(pool_ids[id]);
        if (!p) continue;
        spin_lock_irq(&p->lock);
        if (p->manager && p->manager->task) wake_up_process(p->manager->task);
        spin_unlock_irq(&p->lock);
    }
}
#endif

// ---- start-up ----

// "workqueue.unbound_cpus=": a CPU list ("0", "0-3", "0,2") that restricts
// the unbound mask; 0 when the list is malformed or names a CPU past the
// word.
unsigned long wq_cpulist_parse(const char* s) {
    unsigned long mask = 0;
    while (*s) {
        char* end;
        // A single number is a range from a to a. "0-3" sets bits 0 to 3 and gives 15; "0,2" gives
        // 5.
        unsigned long a = simple_strtoul(s, &end, 10), b = a;
        if (end == s) return 0;
        s = end;
        if (*s == '-') {
            b = simple_strtoul(s + 1, &end, 10);
            if (end == s + 1) return 0;
            s = end;
        }
        // Rejects ranges written backwards and numbers past the word, which could not be shifted
        // in.
        if (a > b || b >= 8 * sizeof(mask)) return 0;
        for (unsigned long c = a; c <= b; c++) mask |= 1ul << c;
        if (*s == ',') s++;
        else if (*s) return 0;
    }
    return mask;
}

unsigned long wq_unbound_cpus_option;

int wq_unbound_cpus_setup(char* str) {
    unsigned long m = wq_cpulist_parse(str);
    // A list that names no valid CPU keeps the default mask.
    if (!m) _printk(KERN_WARNING "workqueue.unbound_cpus: incorrect CPU range, using default\n");
    else wq_unbound_cpus_option = m;
    return 1;
}
__setup("workqueue.unbound_cpus=", wq_unbound_cpus_setup);

void workqueue_early_init() {
    // Sets up pools and the system workqueues before threads can be created. Items may be queued
    // from here on, but they wait until workqueue_full_init has made workers.
    if (wq_unbound_cpus_option) {
        // An option that shares no CPU with the mask is ignored, as it would leave unbound work
        // nowhere to run.
        if (!(wq_unbound_cpumask & wq_unbound_cpus_option))
            pr_warn("Restricting unbound_cpumask (%*pb) with %s (%*pb) leaves no CPU, ignoring\n", 32,
                    &wq_unbound_cpumask, "workqueue.unbound_cpus", 32, &wq_unbound_cpus_option);
        else
            wq_unbound_cpumask &= wq_unbound_cpus_option;
        wq_requested_unbound_cpumask = wq_unbound_cpumask;
    }
    // The alignment of 256 is required, not a matter of speed: the data word keeps flags and
    // colour in the low 8 bits of a link's address.
    pwq_cache = kmem_cache_create("pool_workqueue", sizeof(pool_workqueue), 256, 0, nullptr);
    // In the order of the pointers declared above: per-CPU normal and high, then bottom-half
    // normal and high. A nice of -20 marks the high ones.
    const struct {
        int cpu;
        int nice;
        unsigned flags;
    } setup[NR_POOLS] = {{0, 0, POOL_DISASSOCIATED},
                         {0, -20, POOL_DISASSOCIATED},
                         {0, 0, POOL_BH | POOL_DISASSOCIATED},
                         {0, -20, POOL_BH | POOL_DISASSOCIATED}};
    for (int i = 0; i < NR_POOLS; i++) {
        kworker_pool* p = &pools[i];
        pool_init(p, setup[i].cpu, setup[i].nice, setup[i].flags);
        p->attrs.nice = p->nice;
        p->attrs.cpumask = p->attrs.pod_cpumask = 1ul;
        p->attrs.affn_strict = true;
        BUG_ON(pool_id_assign(p));
    }
    for (auto& h : unbound_pool_hash) INIT_LIST_HEAD(&h);
    // Needed before the first unbound workqueue is made below, because the other scopes fall back
    // to this one.
    pod_type_build(&wq_pod_types[WQ_AFFN_SYSTEM], -1);
    for (int i = 0; i < 2; i++) {
        unbound_std_attrs[i] = pool_attrs{};
        unbound_std_attrs[i].nice = i ? -20 : 0;
        unbound_std_attrs[i].cpumask = kPossibleCpus;
        ordered_wq_attrs[i] = unbound_std_attrs[i];
        ordered_wq_attrs[i].ordered = true;
    }
    system_wq = alloc_workqueue("events", WQ_PERCPU, 0);
    system_percpu_wq = alloc_workqueue("events", WQ_PERCPU, 0);
    system_highpri_wq = alloc_workqueue("events_highpri", WQ_HIGH_PRIO | WQ_PERCPU, 0);
    system_long_wq = alloc_workqueue("events_long", WQ_PERCPU, 0);
    system_unbound_wq = alloc_workqueue("events_unbound", WQ_UNBOUND, WQ_MAX_ACTIVE);
    system_dfl_wq = alloc_workqueue("events_unbound", WQ_UNBOUND, WQ_MAX_ACTIVE);
    system_freezable_wq = alloc_workqueue("events_freezable", WQ_FREEZE_OK | WQ_PERCPU, 0);
    system_power_efficient_wq = alloc_workqueue("events_power_efficient", WQ_POWER_SAVE | WQ_PERCPU, 0);
    system_freezable_power_efficient_wq =
        alloc_workqueue("events_freezable_pwr_efficient", WQ_FREEZE_OK | WQ_POWER_SAVE | WQ_PERCPU, 0);
    system_bh_wq = alloc_workqueue("events_bh", WQ_SOFTIRQ | WQ_PERCPU, 0);
    system_bh_highpri_wq = alloc_workqueue("events_bh_highpri", WQ_SOFTIRQ | WQ_PERCPU | WQ_HIGH_PRIO, 0);
    BUG_ON(!system_wq || !system_percpu_wq || !system_highpri_wq || !system_long_wq || !system_unbound_wq ||
           !system_dfl_wq || !system_freezable_wq || !system_power_efficient_wq ||
           !system_freezable_power_efficient_wq || !system_bh_wq || !system_bh_highpri_wq);
}

void workqueue_full_init() {
    // Must exist before a link can lose its last reference, since pwq_put hands links to it.
    pwq_release_worker = kthread_work_queue_create(0, -1, "pool_workqueue_release");
    BUG_ON(IS_ERR(pwq_release_worker));
    if (!wq_cpu_intensive_thresh_us) {
        // A slow processor gets a longer threshold. For a loops_per_jiffy of 1000000, bogo is 2000
        // and the result 40000000 / 2000 = 20000 microseconds; from 4000 up it is 10000, and
        // 1000000 is the most.
        unsigned long bogo = loops_per_jiffy / 500000 * 1000;
        if (!bogo) bogo = 1;
        wq_cpu_intensive_thresh_us = bogo >= 4000 ? 10000 : (40000000 / bogo < 1000000 ? 40000000 / bogo : 1000000);
    }
    mutex_lock(&wq_pool_mutex);
    for (int i = 0; i < NR_POOLS; i++) {
        kworker_pool* p = &pools[i];
        p->node = 0;
        // The per-CPU thread pools are bound to the only processor.
        if (p->cpu >= 0 && !(p->flags & POOL_BH)) p->flags &= ~POOL_DISASSOCIATED;
        // The first worker of each fixed pool; without it nothing could run or become the manager,
        // so a failure stops the system.
        kworker* w = kworker_create(p);
        BUG_ON(!w);
        if (p->flags & POOL_BH) p->bh_worker = w;
    }
    // Pools that unbound workqueues made earlier have no worker yet.
    for (int id = NR_POOLS; id < kMaxPools; id++)
        if (pool_ids[id]) BUG_ON(!kworker_create(pool_ids[id]));
    workqueue_struct* wq;
    list_for_each_entry(wq, &workqueues, list) {
        if (workqueue_rescuer_create(wq)) pr_warn("failed to create early rescuer for %s", wq->name);
    }
    mutex_unlock(&wq_pool_mutex);
    workqueue_online = true;
    // Items queued before now.
    for (int id = 0; id < kMaxPools; id++) {
        kworker_pool* p = pool_ids[id];
        if (!p) continue;
        // No worker existed to be woken when those items were queued, so each pool is kicked once
        // now.
        spin_lock_irq(&p->lock);
        kworker_pool_kick(p);
        spin_unlock_irq(&p->lock);
    }
}

// ---- the "workqueue" bus ----

namespace {

bus_type wq_subsys = {.name = "workqueue", .dev_name = "workqueue"};

workqueue_struct* dev_to_wq(device* dev) { return (workqueue_struct*)dev_get_drvdata(dev); }

ssize_t per_cpu_show(device* dev, device_attribute*, char* buf) {
    return sysfs_emit(buf, "%d\n", (dev_to_wq(dev)->flags & WQ_UNBOUND) ? 0 : 1);
}

ssize_t max_active_show(device* dev, device_attribute*, char* buf) {
    // Shows the limit that was asked for.
    return sysfs_emit(buf, "%d\n", dev_to_wq(dev)->saved_max_active);
}

ssize_t max_active_store(device* dev, device_attribute*, const char* buf, size_t count) {
    int v;
    // Values below 1 are an error here, while too large ones are cut down by
    // workqueue_set_max_active.
    if (kstrtoint(buf, 0, &v) || v < 1) return -EINVAL;
    workqueue_set_max_active(dev_to_wq(dev), v);
    return (ssize_t)count;
}

int scope_by_name(const char* name) {
    for (int i = 0; i < WQ_AFFN_NR_TYPES; i++)
        if (sysfs_streq(name, affn_names[i])) return i;
    return -EINVAL;
}

// Stores of unbound attributes: copy, change one field, apply.
ssize_t attrs_store(device* dev, const char* buf, size_t count, int (*change)(pool_attrs* a, const char* buf)) {
    workqueue_struct* wq = dev_to_wq(dev);
    // Held from the copy to the apply, so that two stores to different fields cannot overwrite
    // each other's change.
    mutex_lock(&wq_pool_mutex);
    pool_attrs* a = workqueue_attrs_copy(wq);
    int err = a ? change(a, buf) : -ENOMEM;
    if (!err) err = unbound_attrs_apply_locked(wq, a);
    mutex_unlock(&wq_pool_mutex);
    pool_attrs_free(a);
    return err ? err : (ssize_t)count;
}

ssize_t wq_attrs_show(device* dev, char* buf, int (*fmt)(const pool_attrs* a, char* buf)) {
    workqueue_struct* wq = dev_to_wq(dev);
    mutex_lock(&wq->wq_mutex);
    int n = fmt(wq->unbound_attrs, buf);
    mutex_unlock(&wq->wq_mutex);
    return n;
}

ssize_t nice_show(device* dev, device_attribute*, char* buf) {
    return wq_attrs_show(dev, buf, [](const pool_attrs* a, char* b) { return sysfs_emit(b, "%d\n", a->nice); });
}
ssize_t nice_store(device* dev, device_attribute*, const char* buf, size_t count) {
    return attrs_store(dev, buf, count, [](pool_attrs* a, const char* b) {
        int v;
        // The range of nice values; anything else leaves the workqueue as it is.
        if (kstrtoint(b, 0, &v) || v < -20 || v > 19) return -EINVAL;
        a->nice = v;
        return 0;
    });
}

// Masks are read as hexadecimal with or without a prefix, matching the way they are shown.
int cpumask_parse_word(const char* buf, unsigned long* mask) { return kstrtoul(buf, 16, mask); }

ssize_t cpumask_show(device* dev, device_attribute*, char* buf) {
    return wq_attrs_show(dev, buf, [](const pool_attrs* a, char* b) { return sysfs_emit(b, "%lx\n", a->cpumask); });
}
ssize_t cpumask_store(device* dev, device_attribute*, const char* buf, size_t count) {
    return attrs_store(dev, buf, count, [](pool_attrs* a, const char* b) { return cpumask_parse_word(b, &a->cpumask); });
}

ssize_t affinity_scope_show(device* dev, device_attribute*, char* buf) {
    return wq_attrs_show(dev, buf, [](const pool_attrs* a, char* b) {
        // The default scope is shown with what it stands for at present, such as "default
        // (cache_shard)".
        if (a->affn_scope == WQ_AFFN_DFL) return sysfs_emit(b, "%s (%s)\n", affn_names[0], affn_names[wq_affn_dfl]);
        return sysfs_emit(b, "%s\n", affn_names[a->affn_scope]);
    });
}
ssize_t affinity_scope_store(device* dev, device_attribute*, const char* buf, size_t count) {
    return attrs_store(dev, buf, count, [](pool_attrs* a, const char* b) {
        int scope = scope_by_name(b);
        if (scope < 0) return scope;
        a->affn_scope = scope;
        return 0;
    });
}

ssize_t affinity_strict_show(device* dev, device_attribute*, char* buf) {
    return wq_attrs_show(dev, buf, [](const pool_attrs* a, char* b) { return sysfs_emit(b, "%d\n", a->affn_strict); });
}
ssize_t affinity_strict_store(device* dev, device_attribute*, const char* buf, size_t count) {
    return attrs_store(dev, buf, count, [](pool_attrs* a, const char* b) {
        int v;
        if (kstrtoint(b, 0, &v)) return -EINVAL;
        a->affn_strict = v != 0;
        return 0;
    });
}

device_attribute wq_attr_per_cpu = {{"per_cpu", 0444}, per_cpu_show, nullptr};
device_attribute wq_attr_max_active = {{"max_active", 0644}, max_active_show, max_active_store};
device_attribute wq_attr_nice = {{"nice", 0644}, nice_show, nice_store};
device_attribute wq_attr_cpumask = {{"cpumask", 0644}, cpumask_show, cpumask_store};
device_attribute wq_attr_affinity_scope = {{"affinity_scope", 0644}, affinity_scope_show, affinity_scope_store};
device_attribute wq_attr_affinity_strict = {{"affinity_strict", 0644}, affinity_strict_show, affinity_strict_store};

sysfs_attribute* wq_common_attrs[] = {&wq_attr_per_cpu.attr, &wq_attr_max_active.attr, nullptr};
sysfs_attribute* wq_unbound_attrs[] = {&wq_attr_nice.attr, &wq_attr_cpumask.attr, &wq_attr_affinity_scope.attr,
                                       &wq_attr_affinity_strict.attr, nullptr};

u16 wq_common_visible(kobject* kobj, sysfs_attribute* attr, int) {
    workqueue_struct* wq = dev_to_wq(container_of(kobj, device, kobj));
    // The limit of bottom-half and ordered workqueues can be read but not written, as
    // workqueue_set_max_active refuses them.
    if (attr == &wq_attr_max_active.attr && (wq->flags & (WQ_SOFTIRQ | WQ_STRICT_ORDER))) return 0444;
    return attr->mode;
}
u16 wq_unbound_visible(kobject* kobj, sysfs_attribute* attr, int) {
    workqueue_struct* wq = dev_to_wq(container_of(kobj, device, kobj));
    // A mode of 0 hides the file, so the attributes of unbound pools appear for unbound workqueues
    // only.
    return (wq->flags & WQ_UNBOUND) ? attr->mode : 0;
}

const sysfs_attr_group wq_common_group = {.is_visible = wq_common_visible, .attrs = wq_common_attrs};
const sysfs_attr_group wq_unbound_group = {.is_visible = wq_unbound_visible, .attrs = wq_unbound_attrs};
const sysfs_attr_group* wq_groups[] = {&wq_common_group, &wq_unbound_group, nullptr};

void wq_device_release(device* dev) { kfree(dev); }

int workqueue_sysfs_register(workqueue_struct* wq) {
    auto* dev = (device*)kzalloc(sizeof(device), GFP_KERNEL);
    if (!dev) return -ENOMEM;
    device_initialize(dev);
    dev->bus = &wq_subsys;
    dev->release = wq_device_release;
    dev->groups = wq_groups;
    dev_set_drvdata(dev, wq);
    int err = dev_set_name(dev, "%s", wq->name);
    if (!err) err = device_add(dev);
    if (err) {
        // After device_initialize the memory belongs to the reference count, so it is given up
        // through put_device, which ends in wq_device_release.
        put_device(dev);
        return err;
    }
    wq->wq_dev = dev;
    return 0;
}

// Moves every unbound workqueue onto pools inside the new mask: all links
// are made first, so that a failure changes nothing.
int unbound_cpumask_apply(unsigned long mask) {
    auto eligible = [](workqueue_struct* w) { return (w->flags & WQ_UNBOUND) && !(w->flags & WQ_TEARDOWN); };
    int n = 0, i = 0, err = 0;
    workqueue_struct* wq;
    list_for_each_entry(wq, &workqueues, list) n += eligible(wq);
    // One context for each unbound workqueue, filled and committed in list order so that the index
    // matches. Asking for at least one keeps a null result meaning no memory.
    auto* ctxs = (unbound_pwq_ctx*)kcalloc(n ? n : 1, sizeof(unbound_pwq_ctx), GFP_KERNEL);
    if (!ctxs) return -ENOMEM;
    list_for_each_entry(wq, &workqueues, list) {
        if (!eligible(wq)) continue;
        err = unbound_pwq_prepare(wq, wq->unbound_attrs, mask, &ctxs[i]);
        if (err) break;
        i++;
    }
    if (err) {
        while (i--) unbound_pwq_discard(&ctxs[i]);
    } else {
        i = 0;
        list_for_each_entry(wq, &workqueues, list) if (eligible(wq)) unbound_pwq_commit(wq, &ctxs[i++]);
        mutex_lock(&wq_pool_attach_mutex);
        // Changed after the links were switched, so workqueues made later use the new mask.
        wq_unbound_cpumask = mask;
        mutex_unlock(&wq_pool_attach_mutex);
    }
    kfree(ctxs);
    return err;
}

ssize_t bus_cpumask_show(const bus_type*, char* buf) { return sysfs_emit(buf, "%lx\n", wq_unbound_cpumask); }
ssize_t bus_cpumask_store(const bus_type*, const char* buf, size_t count) {
    unsigned long mask;
    int err = cpumask_parse_word(buf, &mask);
    if (err) return err;
    // Bits of processors that do not exist are dropped silently; a mask with none left is refused.
    mask &= kPossibleCpus;
    if (!mask) return -EINVAL;
    mutex_lock(&wq_pool_mutex);
    if (mask != wq_unbound_cpumask) err = unbound_cpumask_apply(mask);
    // The request is recorded only if it took effect, so the two files do not drift apart on an
    // error.
    if (!err) wq_requested_unbound_cpumask = mask;
    mutex_unlock(&wq_pool_mutex);
    return err ? err : (ssize_t)count;
}
ssize_t bus_cpumask_requested_show(const bus_type*, char* buf) {
    return sysfs_emit(buf, "%lx\n", wq_requested_unbound_cpumask);
}
ssize_t bus_cpumask_isolated_show(const bus_type*, char* buf) {
    return sysfs_emit(buf, "%lx\n", wq_isolated_cpumask);
}

const bus_attr_record wq_bus_attrs[] = {
    {{"cpumask", 0644}, bus_cpumask_show, bus_cpumask_store},
    {{"cpumask_requested", 0444}, bus_cpumask_requested_show, nullptr},
    {{"cpumask_isolated", 0444}, bus_cpumask_isolated_show, nullptr},
};

int wq_sysfs_init() {
    int err = bus_register(&wq_subsys);
    for (const auto& a : wq_bus_attrs)
        if (!err) err = bus_file_create(&wq_subsys, &a);
    if (err) return err;
    // Workqueues made after this register their device themselves. The loop below catches up on
    // the earlier ones and skips those that have a device.
    wq_sysfs_ready = true;
    workqueue_struct* wq;
    mutex_lock(&wq_pool_mutex);
    list_for_each_entry(wq, &workqueues, list) if ((wq->flags & WQ_IN_SYSFS) && !wq->wq_dev) workqueue_sysfs_register(wq);
    mutex_unlock(&wq_pool_mutex);
    return 0;
}
__define_initcall(wq_sysfs_init, 1);

// ---- parameters ----

int default_affinity_scope_set(const char* val, const param_entry*) {
    int scope = scope_by_name(val);
    // Unknown names come back negative, and "default" itself is refused because it cannot stand
    // for itself.
    if (scope <= WQ_AFFN_DFL) return -EINVAL;
    mutex_lock(&wq_pool_mutex);
    wq_affn_dfl = scope;
    workqueue_struct* wq;
    // Workqueues with a scope of their own compute the same attributes as before and keep their
    // link.
    list_for_each_entry(wq, &workqueues, list) unbound_pwq_update(wq);
    mutex_unlock(&wq_pool_mutex);
    return 0;
}
int default_affinity_scope_get(char* buf, const param_entry*) {
    return scnprintf(buf, 4096, "%s\n", affn_names[wq_affn_dfl]);
}
const param_ops wq_affn_dfl_ops = {0, default_affinity_scope_set, default_affinity_scope_get, nullptr};

}  // namespace

define_param_entry(default_affinity_scope, "workqueue.default_affinity_scope", &wq_affn_dfl_ops, nullptr, 0644, -1, 0);
module_param_named_prefix("workqueue", debug_force_rr_cpu, wq_debug_force_rr_cpu, bool, 0644);
module_param_named_prefix("workqueue", cache_shard_size, wq_cache_shard_size, uint, 0444);
module_param_named_prefix("workqueue", power_efficient, wq_power_efficient, bool, 0444);
module_param_named_prefix("workqueue", cpu_intensive_thresh_us, wq_cpu_intensive_thresh_us, ulong, 0644);

// ---- start-up: pods ----

// Every pod type has one pod here, holding CPU 0 (on node 0, or no node
// for "system"), so no workqueue changes its CPU link once they exist.
void workqueue_topology_init() {
    if (!wq_cache_shard_size) {
        pr_warn("cache_shard_size must be > 0, setting to 1\n");
        wq_cache_shard_size = 1;
    }
    mutex_lock(&wq_pool_mutex);
    // The "system" type was built in workqueue_early_init and is not repeated.
    for (int scope = WQ_AFFN_CPU; scope < WQ_AFFN_SYSTEM; scope++) pod_type_build(&wq_pod_types[scope], 0);
    workqueue_topology_ready = true;
    workqueue_struct* wq;
    list_for_each_entry(wq, &workqueues, list) {
        if (!(wq->flags & WQ_UNBOUND)) continue;
        unbound_pwq_update(wq);
        mutex_lock(&wq->wq_mutex);
        // The share of node 0 can be computed now; until here its limit was the minimum. No item
        // is waiting on a change of link, so setting the number is enough.
        node_limits_update(wq);
        mutex_unlock(&wq->wq_mutex);
    }
    mutex_unlock(&wq_pool_mutex);
}

// ---- dumps of busy workqueues ----

namespace {

void pool_info_show(kworker_pool* pool) {
    pr_cont(" cpus=%*pbl", NR_CPUS, &pool->attrs.cpumask);
    if (pool->node != -1) pr_cont(" node=%d", pool->node);
    pr_cont(" flags=0x%x", pool->flags);
    if (pool->flags & POOL_BH)
        pr_cont(" bh%s", pool->nice < 0 ? "-hi" : "");
    else
        pr_cont(" nice=%d", pool->nice);
}

void worker_id_show(kworker* w) {
    if (w->pool->flags & POOL_BH)
        pr_cont("bh%s", w->pool->nice < 0 ? "-hi" : "");
    else
        pr_cont("%d%s", w->task ? w->task->pid : 0, w->rescue_wq ? "(RESCUER)" : "");
}

// Items of one list that belong to the link, runs of one function once.
void work_list_show(const char* title, list_head* head, pool_workqueue* pwq) {
    _printk(KERN_INFO "    %s:", title);
    const char* sep = "";
    work_func_t run_func = nullptr;
    long run = 0;
    // Prints the run gathered so far, as "3*function" for three in a row, and starts a new one.
    // Called when the function changes, before a barrier and at the end.
    auto flush_run = [&]() {
        if (!run) return;
        if (run > 1)
            pr_cont("%s %ld*%ps", sep, run, (void*)run_func);
        else
            pr_cont("%s %ps", sep, (void*)run_func);
        sep = ",";
        run = 0;
    };
    work_item* w;
    list_for_each_entry(w, head, entry) {
        // The pending list is shared by the workqueues of the pool, so items of other links are
        // skipped, and so is the rescuer's cursor.
        if (work_pwq(w) != pwq || w->func == mayday_cursor_fn) continue;
        if (w->func == wq_barrier_func) {
            flush_run();
            // A barrier is shown with the process id of the task waiting on it, which tells who is
            // stuck in a flush.
            task_struct* t = container_of(w, flush_barrier, work)->task;
            pr_cont("%s BAR(%d)", sep, t ? t->pid : 0);
            sep = ",";
            continue;
        }
        if (run && w->func != run_func) flush_run();
        run_func = w->func;
        run++;
    }
    flush_run();
    pr_cont("\n");
}

void pwq_show(pool_workqueue* pwq) {
    kworker_pool* pool = pwq->pool;
    _printk(KERN_INFO "  pwq %d:", pool->id);
    pool_info_show(pool);
    pr_cont(" active=%d refcnt=%d%s\n", pwq->nr_active, pwq->refcnt, list_empty(&pwq->mayday_node) ? "" : " MAYDAY");
    _printk(KERN_INFO "    in-flight:");
    const char* sep = "";
    kworker* w;
    list_for_each_entry(w, &pool->busy_list, entry) {
        if (w->current_pwq != pwq) continue;
        pr_cont("%s ", sep);
        worker_id_show(w);
        pr_cont(":%ps for %us", (void*)w->current_func, (unsigned)((jiffies - w->current_at) / HZ));
        sep = ",";
    }
    pr_cont("\n");
    work_list_show("pending", &pool->worklist, pwq);
    work_list_show("inactive", &pwq->inactive_works, pwq);
}

void workqueue_show_one(workqueue_struct* wq) {
    bool busy = false;
    pool_workqueue* pwq;
    // A quick look without locks to skip idle workqueues; each link is tested again under its
    // pool's lock before it is printed.
    list_for_each_entry(pwq, &wq->pwqs, pwqs_node) if (pwq->nr_active || !list_empty(&pwq->inactive_works)) busy = true;
    if (!busy) return;
    _printk(KERN_INFO "workqueue %s: flags=0x%x\n", wq->name, wq->flags);
    list_for_each_entry(pwq, &wq->pwqs, pwqs_node) {
        unsigned long flags;
        spin_lock_irqsave(&pwq->pool->lock, flags);
        if (pwq->nr_active || !list_empty(&pwq->inactive_works)) pwq_show(pwq);
        spin_unlock_irqrestore(&pwq->pool->lock, flags);
    }
}

}  // namespace

void workqueue_show_state() {
    _printk(KERN_INFO "Showing busy workqueues and worker pools:\n");
    workqueue_struct* wq;
    list_for_each_entry(wq, &workqueues, list) workqueue_show_one(wq);
    for (int id = 0; id < kMaxPools; id++) {
        kworker_pool* pool = READ_ONCE(pool_ids[id]);
        if (!pool) continue;
        unsigned long flags;
        spin_lock_irqsave(&pool->lock, flags);
        // All workers are idle, so the pool has nothing to show.
        if (pool->nr_workers == pool->nr_idle) {
            spin_unlock_irqrestore(&pool->lock, flags);
            continue;
        }
        _printk(KERN_INFO "pool %d:", pool->id);
        pool_info_show(pool);
        // Seconds since the pool last took up an item, or 0 when nothing is pending; a growing
        // number points to a stalled pool.
        unsigned long hung = list_empty(&pool->worklist) ? 0 : (jiffies - pool->watchdog_ts) / HZ;
        pr_cont(" hung=%lus workers=%d", hung, pool->nr_workers);
        if (pool->manager && pool->manager->task) pr_cont(" manager: %d", pool->manager->task->pid);
        bool first = true;
        kworker* w;
        list_for_each_entry(w, &pool->idle_list, entry) {
            pr_cont(" %s", first ? "idle: " : "");
            worker_id_show(w);
            first = false;
        }
        pr_cont("\n");
        spin_unlock_irqrestore(&pool->lock, flags);
    }
}
