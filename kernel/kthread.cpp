// Kernel threads.  Every one is created by kthreadd and starts in
// kthread_entry, which sleeps until its creator wakes it.
#include <orvex/bug.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/kthread.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/jiffies.h>
#include <orvex/cpuhotplug.h>
#include <orvex/init.h>
#include <orvex/irqflags.h>
#include <orvex/mm_area.h>
#include <orvex/mutex.h>

// Creates, parks, stops and describes kernel threads, and builds work queues on top of them. A
// creator puts a request on a locked list and wakes kthreadd, which spawns the thread; the new
// thread takes over the kthread_info record, reports back through a completion and sleeps until
// woken. Flag bits in that record carry the stop and park requests, which the thread polls. A work
// queue is one such thread running items from a list under the queue's lock; delayed jobs wait on
// a second list until their timer moves them over.
void membarrier_track_current_mm(mm_struct* next);

extern "C" int spawn_kernel_thread(int (*fn)(void*), void* arg, const char* name, unsigned long flags);

task_struct* kthreadd_task;

namespace {

// One creation in flight. The done pointer decides who frees it: a killed creator and the
// answering side each swap it with null, and whoever finds null already there knows the other
// acted first. info and full_name belong to the request until the new thread takes them.
struct kthread_create_request {
    char* full_name;
    int (*threadfn)(void* data);
    void* data;
    int node;
    task_struct* result;
    completion* done;
    kthread_info* info;
    list_head list;
};

LIST_HEAD(kthread_create_list);
DEFINE_SPINLOCK(kthread_create_lock);
// Threads whose allowed CPUs follow a preferred mask or their node.
LIST_HEAD(kthread_affinity_list);
DEFINE_MUTEX(kthread_affinity_lock);

// The housekeeping CPUs: no processor is isolated on this machine.
const cpumask* housekeeping_cpus() { return cpu_possible_mask; }

// Allowed CPUs: the preferred mask, else the node's CPUs (the one node
// holds every CPU), else all, within the housekeeping CPUs.
void kthread_affinity_compute(kthread_info* k, cpumask* out) {
    const cpumask* want = k->preferred_affinity ? k->preferred_affinity : cpu_possible_mask;
    // A preferred mask with no usable CPU falls back to all of them: on a one-CPU machine, mask
    // 0x2 against 0x1 gives an empty result, so 0x1 is used.
    if (!cpumask_and(out, want, housekeeping_cpus())) cpumask_copy(out, housekeeping_cpus());
}

void kthread_affinity_set(task_struct* t, const cpumask* m) { WARN_ON_ONCE(set_cpus_allowed_ptr(t, m) < 0); }

// The node rule, applied when the thread starts.
void kthread_affine_node(kthread_info* k) {
    // Node -1 means no node was asked for, so hotplug has nothing to reapply and the thread stays
    // off the list.
    if (k->node != -1) {
        mutex_lock(&kthread_affinity_lock);
        WARN_ON_ONCE(!list_empty(&k->affinity_node));
        list_add_tail(&k->affinity_node, &kthread_affinity_list);
        mutex_unlock(&kthread_affinity_lock);
    }
    cpumask m;
    kthread_affinity_compute(k, &m);
    kthread_affinity_set(k->task, &m);
}

bool test_flag(kthread_info* k, int bit) { return __atomic_load_n(&k->flags, __ATOMIC_ACQUIRE) & (1ul << bit); }
void set_flag(kthread_info* k, int bit) { __atomic_fetch_or(&k->flags, 1ul << bit, __ATOMIC_SEQ_CST); }
void clear_flag(kthread_info* k, int bit) { __atomic_fetch_and(&k->flags, ~(1ul << bit), __ATOMIC_SEQ_CST); }

// Null for user tasks, and for kernel threads that have no record yet or whose record was
// released.
kthread_info* to_kthread(task_struct* t) {
    if (!(t->process_flags & PF_KTHREAD)) return nullptr;
    return (kthread_info*)t->worker_private;
}

void request_free(kthread_create_request* req) {
    kfree(req->full_name);
    kfree(req->info);
    kfree(req);
}

int kthread_entry(void* arg) {
    kthread_create_request* req = (kthread_create_request*)arg;
    // Claims the completion in one atomic step, so that a creator being killed at the same moment
    // either leaves the request to this thread or waits for the signal below.
    completion* done = __atomic_exchange_n(&req->done, nullptr, __ATOMIC_SEQ_CST);
    if (!done) {
        // The creator gave up.
        request_free(req);
        return -EINTR;
    }
    kthread_info* self = req->info;
    task_struct* me = current;
    self->task = me;
    self->full_name = req->full_name;
    self->threadfn = req->threadfn;
    self->data = req->data;
    self->node = req->node;
    me->worker_private = self;
    // However the thread ends, the exit path signals this completion.
    me->vfork_done = &self->exited;
    // The thread owns both now; clearing them keeps the creator's request_free from freeing them.
    req->info = nullptr;
    req->full_name = nullptr;
    __set_current_state(TASK_UNINTERRUPTIBLE);
    req->result = me;
    // Asleep before the creator can run and wake it.
    preempt_disable();
    // The creator may free the request as soon as this fires, so req is not touched afterwards.
    complete(done);
    schedule_with_preempt_held();
    preempt_enable();
    self->started = 1;
    if (!(me->process_flags & PF_NO_SETAFFINITY) && !self->preferred_affinity) kthread_affine_node(self);
    int ret = -EINTR;
    // A thread stopped before its first wake does not run threadfn and exits with -EINTR.
    if (!test_flag(self, KTHREAD_SHOULD_STOP)) {
        kthread_parkme();
        ret = self->threadfn(self->data);
    }
    return ret;  // the thread exits with it: the exit path records it
}

void create_kthread(kthread_create_request* req) {
    int pid = spawn_kernel_thread(kthread_entry, req, req->full_name, 0x611);
    // No thread exists to answer, so kthreadd plays its part: report the error, or free the
    // request if the creator has left.
    if (pid < 0) {
        completion* done = __atomic_exchange_n(&req->done, nullptr, __ATOMIC_SEQ_CST);
        if (!done) {
            request_free(req);
            return;
        }
        req->result = (task_struct*)ERR_PTR(pid);
        complete(done);
    }
}

task_struct* kthread_vcreate(int (*threadfn)(void*), void* data, int node, const char* namefmt, va_list args) {
    DECLARE_COMPLETION(done);
    kthread_create_request* req = (kthread_create_request*)kzalloc(sizeof(*req), GFP_KERNEL);
    if (!req) return (task_struct*)ERR_PTR(-ENOMEM);
    req->info = (kthread_info*)kzalloc(sizeof(kthread_info), GFP_KERNEL);
    req->full_name = kvasprintf(GFP_KERNEL, namefmt, args);
    if (!req->info || !req->full_name) {
        request_free(req);
        return (task_struct*)ERR_PTR(-ENOMEM);
    }
    init_completion(&req->info->parked);
    init_completion(&req->info->exited);
    INIT_LIST_HEAD(&req->info->affinity_node);
    req->info->cpu = -1;
    req->threadfn = threadfn;
    req->data = data;
    req->node = node;
    // done lives on this stack, so the function must not return while another thread still holds
    // the pointer.
    req->done = &done;
    spin_lock(&kthread_create_lock);
    list_add_tail(&req->list, &kthread_create_list);
    spin_unlock(&kthread_create_lock);
    if (kthreadd_task) wake_up_process(kthreadd_task);
    if (wait_for_completion_killable(&done)) {
        // kthreadd or the new thread frees the request once it sees this.
        if (__atomic_exchange_n(&req->done, nullptr, __ATOMIC_SEQ_CST)) return (task_struct*)ERR_PTR(-EINTR);
        // The swap found null: the other side already holds the completion and is about to signal
        // it, so this wait ignores signals.
        wait_for_completion(&done);
    }
    task_struct* result = req->result;
    request_free(req);
    return result;
}

}  // namespace

extern "C" int kthreadd(void*) {
    task_struct* me = current;
    strscpy(me->comm, "kthreadd", sizeof(me->comm));
    // Every kernel thread copies these handlers: none takes a signal sent
    // from user space.
    signal_ignore_all(me);
    me->process_flags |= PF_NOFREEZE;
    kthreadd_task = me;
    for (;;) {
        // The state is set before the list is checked, so a wake-up that arrives between the check
        // and schedule() is not lost.
        set_current_state(TASK_INTERRUPTIBLE);
        if (list_empty(&kthread_create_list)) schedule();
        __set_current_state(TASK_RUNNING);
        spin_lock(&kthread_create_lock);
        while (!list_empty(&kthread_create_list)) {
            kthread_create_request* req = list_first_entry(&kthread_create_list, kthread_create_request, list);
            list_del_init(&req->list);
            spin_unlock(&kthread_create_lock);
            create_kthread(req);
            spin_lock(&kthread_create_lock);
        }
        spin_unlock(&kthread_create_lock);
    }
    return 0;
}

task_struct* kthread_create_on_node(int (*threadfn)(void*), void* data, int node, const char* namefmt, ...) {
    va_list args;
    va_start(args, namefmt);
    task_struct* t = kthread_vcreate(threadfn, data, node, namefmt, args);
    va_end(args);
    return t;
}

task_struct* kthread_run_on_node(int (*threadfn)(void*), void* data, int node, const char* name) {
    task_struct* t = kthread_create_on_node(threadfn, data, node, "%s", name);
    if (!IS_ERR(t)) wake_up_process(t);
    return t;
}

task_struct* kthread_create_for_cpu(int (*threadfn)(void*), void* data, unsigned int cpu, const char* namefmt) {
    // Passes cpu as the format's argument, so a name pattern such as "worker/%u" becomes
    // "worker/0" for CPU 0.
    task_struct* t = kthread_create_on_node(threadfn, data, 0, namefmt, cpu);
    if (IS_ERR(t)) return t;
    // Still asleep from its creation, the thread has not started, so the pinning is accepted and
    // kthread_entry later skips the node rule.
    kthread_pin_cpu(t, cpu);
    kthread_info* k = to_kthread(t);
    k->cpu = (int)cpu;
    return t;
}

kthread_info* kthread_info_of(task_struct* t) { return to_kthread(t); }

bool kthread_should_stop() { return test_flag(to_kthread(current), KTHREAD_SHOULD_STOP); }
bool kthread_should_park() { return test_flag(to_kthread(current), KTHREAD_SHOULD_PARK); }
bool kthread_should_stop_freezable(bool* was_frozen) {
    if (was_frozen) *was_frozen = false;
    return kthread_should_stop();
}

bool kthread_stop_or_park_pending() {
    kthread_info* k = to_kthread(current);
    return k && (__atomic_load_n(&k->flags, __ATOMIC_ACQUIRE) &
                 ((1ul << KTHREAD_SHOULD_STOP) | (1ul << KTHREAD_SHOULD_PARK)));
}

void kthread_parkme() {
    kthread_info* self = to_kthread(current);
    for (;;) {
        // State before flag: if a resume comes after the flag is read, its wake-up makes the task
        // runnable again and the schedule below does not sleep for good.
        set_current_state(TASK_PARKED);
        if (!test_flag(self, KTHREAD_SHOULD_PARK)) break;
        // Preemption stays off so the thread goes straight from the signal to sleep; kthread_park
        // then waits for it to leave the CPU.
        preempt_disable();
        complete(&self->parked);
        schedule_with_preempt_held();
        preempt_enable();
    }
    __set_current_state(TASK_RUNNING);
}

int kthread_park(task_struct* k) {
    kthread_info* kt = to_kthread(k);
    if (WARN_ON(k->process_flags & PF_EXITING)) return -ENOSYS;
    if (WARN_ON_ONCE(test_flag(kt, KTHREAD_SHOULD_PARK))) return -EBUSY;
    set_flag(kt, KTHREAD_SHOULD_PARK);
    // A thread parking itself cannot wait for its own signal; it only sets the flag and sleeps at
    // its next kthread_parkme.
    if (k != current) {
        wake_up_process(k);
        wait_for_completion(&kt->parked);
        WARN_ON_ONCE(!wait_task_off_cpu(k, TASK_PARKED));
    }
    return 0;
}

void kthread_resume_parked(task_struct* k) {
    kthread_info* kt = to_kthread(k);
    if (!test_flag(kt, KTHREAD_SHOULD_PARK)) return;
    // Cleared first, since the loop in kthread_parkme tests the bit again after waking and would
    // go back to sleep.
    clear_flag(kt, KTHREAD_SHOULD_PARK);
    task_wake_in_state(k, TASK_PARKED);
}

int kthread_stop(task_struct* k) {
    // The record is freed with the task, so this reference keeps kt readable until the exit code
    // is fetched.
    get_task_struct(k);
    kthread_info* kt = to_kthread(k);
    // Set before unparking, so that the thread sees the stop request when it leaves
    // kthread_parkme.
    set_flag(kt, KTHREAD_SHOULD_STOP);
    kthread_resume_parked(k);
    set_tsk_thread_flag(k, TIF_NOTIFY_SIGNAL);
    wake_up_process(k);
    wait_for_completion(&kt->exited);
    int ret = kt->result;
    put_task_struct(k);
    return ret;
}

// Also drops a reference the caller already held, so the caller must not use the task afterwards.
int kthread_stop_put(task_struct* k) {
    int ret = kthread_stop(k);
    put_task_struct(k);
    return ret;
}

// One processor: binding only records the CPU.
void kthread_pin_cpu(task_struct* k, unsigned int) {
    kthread_info* kt = to_kthread(k);
    if (WARN_ON(kt && kt->started)) return;
    k->process_flags |= PF_NO_SETAFFINITY;
}

void kthread_mark_per_cpu(task_struct* k, int cpu) {
    kthread_info* kt = to_kthread(k);
    if (!kt) return;
    WARN_ON_ONCE(!(k->process_flags & PF_NO_SETAFFINITY));
    if (cpu < 0) {
        clear_flag(kt, KTHREAD_IS_PER_CPU);
        return;
    }
    kt->cpu = cpu;
    set_flag(kt, KTHREAD_IS_PER_CPU);
}

bool task_kthread_flag0(task_struct* t) {
    kthread_info* kt = to_kthread(t);
    return kt && test_flag(kt, KTHREAD_IS_PER_CPU);
}

void* kthread_private_data(task_struct* t) {
    kthread_info* kt = to_kthread(t);
    return kt ? kt->data : nullptr;
}

void kthread_full_name(char* buf, size_t size, task_struct* t) {
    kthread_info* kt = to_kthread(t);
    memset(buf, 0, size);
    strscpy(buf, kt && kt->full_name ? kt->full_name : t->comm, size);
}

int kthread_fork_node() { return -1; }

// The data pointer of any task, read without faulting; null for tasks that
// are not kernel threads.
void* kthread_private_data_peek(task_struct* t) {
    if (!t || !(READ_ONCE(t->process_flags) & PF_KTHREAD)) return nullptr;
    kthread_info* kt = (kthread_info*)READ_ONCE(t->worker_private);
    return kt ? READ_ONCE(kt->data) : nullptr;
}

// One processor: a mask binding only marks the thread as not movable.
void kthread_pin_mask(task_struct* k, const void*) {
    if (!wait_task_off_cpu(k, TASK_UNINTERRUPTIBLE)) {
        WARN_ON(1);
        return;
    }
    k->process_flags |= PF_NO_SETAFFINITY;
}

// The affinity list must not keep a finished thread, or kthreads_online_cpu would follow its task
// pointer. The record itself stays, for kthread_stop to read the result.
void kthread_exit_record(kthread_info* k, int code) {
    k->result = code;
    if (!list_empty(&k->affinity_node)) {
        mutex_lock(&kthread_affinity_lock);
        list_del_init(&k->affinity_node);
        mutex_unlock(&kthread_affinity_lock);
    }
    kfree(k->preferred_affinity);
    k->preferred_affinity = nullptr;
}

// The record outlives the thread's exit: kthread_stop and the readers of
// the full name hold the task, not the thread, so it goes with the task.
void kthread_info_release(task_struct* t) {
    kthread_info* k = (kthread_info*)t->worker_private;
    if (!k) return;
    t->worker_private = nullptr;
    kfree(k->full_name);
    kfree(k);
}

int kthread_prefer_cpus(task_struct* k, const cpumask* mask) {
    kthread_info* kt = to_kthread(k);
    if (!kt) return -EINVAL;
    WARN_ON_ONCE(kt->preferred_affinity);
    // Allowed only between creation and the first wake: after that kthread_entry has already
    // chosen between this mask and the node rule.
    if (!wait_task_off_cpu(k, TASK_UNINTERRUPTIBLE) || kt->started) {
        WARN_ON(1);
        return -EINVAL;
    }
    auto* pref = (cpumask*)kzalloc(sizeof(cpumask), GFP_KERNEL);
    if (!pref) return -ENOMEM;
    cpumask_copy(pref, mask);
    mutex_lock(&kthread_affinity_lock);
    kfree(kt->preferred_affinity);
    kt->preferred_affinity = pref;
    WARN_ON_ONCE(!list_empty(&kt->affinity_node));
    list_del(&kt->affinity_node);
    // Listed so that kthreads_online_cpu applies the mask again. kthread_entry skips the node rule
    // for threads with a preferred mask, so the thread is not added twice.
    list_add_tail(&kt->affinity_node, &kthread_affinity_list);
    cpumask m;
    kthread_affinity_compute(kt, &m);
    kthread_affinity_set(k, &m);
    mutex_unlock(&kthread_affinity_lock);
    return 0;
}

namespace {

// A processor came online: listed threads take their allowed CPUs again.
int kthreads_online_cpu(unsigned int) {
    int ret = 0;
    mutex_lock(&kthread_affinity_lock);
    kthread_info* k;
    list_for_each_entry(k, &kthread_affinity_list, affinity_node) {
        // A pinned thread has no place on this list; the error is remembered and the rest are
        // still updated.
        if (WARN_ON_ONCE((k->task->process_flags & PF_NO_SETAFFINITY) || test_flag(k, KTHREAD_IS_PER_CPU))) {
            ret = -EINVAL;
            continue;
        }
        if (!k->preferred_affinity && k->node == -1) continue;
        cpumask m;
        kthread_affinity_compute(k, &m);
        kthread_affinity_set(k->task, &m);
    }
    mutex_unlock(&kthread_affinity_lock);
    return ret;
}

int kthreads_hotplug_init() {
    int err = __cpuhp_setup_state(190, "kthreads:online", true, kthreads_online_cpu, nullptr, false);
    return err < 0 ? err : 0;
}
__define_initcall(kthreads_hotplug_init, 1);

}  // namespace

// ---- user address spaces in kernel threads ----

void kthread_adopt_mm(mm_struct* mm) {
    task_struct* t = current;
    if (WARN_ON_ONCE(!(t->process_flags & PF_KTHREAD)) || WARN_ON_ONCE(t->mm)) return;
    // Taken before the switch and dropped by kthread_drop_mm only after switching away, so the
    // address space is referenced for as long as it is loaded.
    mmgrab(mm);
    {
        irq_save_guard g;
        mm_use(mm);
    }
    membarrier_track_current_mm(mm);
}

// The space is left at once, the kernel's own directory loaded again: no
// lazy reference keeps a borrowed space alive here, so none may stay
// active after its reference is dropped.
void kthread_drop_mm(mm_struct* mm) {
    task_struct* t = current;
    if (WARN_ON_ONCE(!(t->process_flags & PF_KTHREAD)) || WARN_ON_ONCE(t->mm != mm)) return;
    {
        irq_save_guard g;
        mm_use(nullptr);
    }
    membarrier_track_current_mm(nullptr);
    mmdrop(mm);
}

// ---- kernel-thread work queues ----

void kthread_work_queue_init(kthread_work_queue* q, const char*, void*) {
    memset(q, 0, sizeof(*q));
    INIT_LIST_HEAD(&q->work_list);
    INIT_LIST_HEAD(&q->delayed_work_list);
}

int kthread_work_queue_fn(void* arg) {
    kthread_work_queue* q = (kthread_work_queue*)arg;
    WARN_ON(q->task && q->task != current);
    q->task = current;
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        // The stop check comes before the list, so items still queued at a stop are not run;
        // kthread_work_queue_destroy flushes first for that reason.
        if (kthread_should_stop()) {
            __set_current_state(TASK_RUNNING);
            unsigned long flags;
            spin_lock_irqsave(&q->lock, flags);
            q->task = nullptr;
            spin_unlock_irqrestore(&q->lock, flags);
            return 0;
        }
        unsigned long flags;
        spin_lock_irqsave(&q->lock, flags);
        kthread_work_item* w = nullptr;
        if (!list_empty(&q->work_list)) {
            w = list_first_entry(&q->work_list, kthread_work_item, node);
            // Off the list before it runs, so the function may queue its own item again.
            list_del_init(&w->node);
        }
        q->current_work = w;
        spin_unlock_irqrestore(&q->lock, flags);
        if (w) {
            __set_current_state(TASK_RUNNING);
            w->func(w);
        } else {
            schedule();
        }
    }
}

kthread_work_queue* kthread_work_queue_create(unsigned int flags, int node, const char* namefmt, ...) {
    kthread_work_queue* q = (kthread_work_queue*)kzalloc(sizeof(*q), GFP_KERNEL);
    if (!q) return (kthread_work_queue*)ERR_PTR(-ENOMEM);
    kthread_work_queue_init(q, "(worker)->lock", nullptr);
    va_list args;
    va_start(args, namefmt);
    task_struct* t = kthread_vcreate(kthread_work_queue_fn, q, node, namefmt, args);
    va_end(args);
    if (IS_ERR(t)) {
        kfree(q);
        return (kthread_work_queue*)t;
    }
    q->flags = flags;
    // The thread still sleeps, so the queue is complete before its function looks at it.
    q->task = t;
    wake_up_process(t);
    return q;
}

namespace {
void insert_work(kthread_work_queue* q, kthread_work_item* w, list_head* pos) {
    list_add_tail(&w->node, pos);
    w->worker = q;
    // A busy worker needs no wake-up: it looks at the list again before it sleeps. Callers hold
    // q->lock.
    if (!q->current_work && q->task) wake_up_process(q->task);
}
}  // namespace

bool kthread_worker_enqueue(kthread_work_queue* q, kthread_work_item* w) {
    unsigned long flags;
    bool ret = false;
    spin_lock_irqsave(&q->lock, flags);
    // A non-empty node means the item is already queued, which makes a second request a no-op; a
    // nonzero canceling count turns requests away.
    if (list_empty(&w->node) && !w->canceling) {
        WARN_ON_ONCE(w->worker && w->worker != q);
        insert_work(q, w, &q->work_list);
        ret = true;
    }
    spin_unlock_irqrestore(&q->lock, flags);
    return ret;
}

namespace {
// A marker item on the flusher's stack: once the worker reaches it, what stood before it has
// finished.
struct kthread_flush_job {
    kthread_work_item work;
    completion done;
};
void kthread_flush_fn(kthread_work_item* w) { complete(&container_of(w, kthread_flush_job, work)->done); }
}  // namespace

void kthread_job_flush(kthread_work_item* w) {
    kthread_flush_job fwork;
    kthread_work_item_init(&fwork.work, kthread_flush_fn);
    init_completion(&fwork.done);
    kthread_work_queue* q = w->worker;
    if (!q) return;
    unsigned long flags;
    spin_lock_irqsave(&q->lock, flags);
    bool noop = false;
    // With A, w, B queued, the marker goes directly after w and the worker runs A, w, marker, B.
    // If w is running instead, the marker goes to the front of the list and runs next. Otherwise
    // there is nothing to wait for.
    if (!list_empty(&w->node))
        insert_work(q, &fwork.work, w->node.next);
    else if (q->current_work == w)
        insert_work(q, &fwork.work, q->work_list.next);
    else
        noop = true;
    spin_unlock_irqrestore(&q->lock, flags);
    if (!noop) wait_for_completion(&fwork.done);
}

void kthread_work_queue_flush(kthread_work_queue* q) {
    kthread_flush_job fwork;
    kthread_work_item_init(&fwork.work, kthread_flush_fn);
    init_completion(&fwork.done);
    kthread_worker_enqueue(q, &fwork.work);
    wait_for_completion(&fwork.done);
}

bool kthread_job_cancel_sync(kthread_work_item* w) {
    kthread_work_queue* q = w->worker;
    if (!q) return false;
    unsigned long flags;
    spin_lock_irqsave(&q->lock, flags);
    bool ret = false;
    // The result is true only when a queued item was removed; one already running cannot be taken
    // back, just waited for.
    if (!list_empty(&w->node)) {
        list_del_init(&w->node);
        ret = true;
    }
    if (q->current_work == w) {
        // A count, since cancellers can overlap. While it is above zero the running function
        // cannot queue itself again during the flush, which needs the lock released.
        w->canceling++;
        spin_unlock_irqrestore(&q->lock, flags);
        kthread_job_flush(w);
        spin_lock_irqsave(&q->lock, flags);
        w->canceling--;
    }
    spin_unlock_irqrestore(&q->lock, flags);
    return ret;
}

void kthread_work_queue_destroy(kthread_work_queue* q) {
    // Read now, because the worker clears q->task when it stops.
    task_struct* t = q->task;
    if (WARN_ON(!t)) return;
    kthread_work_queue_flush(q);
    kthread_stop(t);
    WARN_ON(!list_empty(&q->delayed_work_list));
    WARN_ON(!list_empty(&q->work_list));
    kfree(q);
}

// ---- delayed jobs ----

void kthread_job_timer_fn(wheel_timer* t) {
    kthread_delayed_job* dj = container_of(t, kthread_delayed_job, timer);
    kthread_work_item* w = &dj->work;
    kthread_work_queue* q = w->worker;
    if (WARN_ON_ONCE(!q)) return;
    unsigned long flags;
    spin_lock_irqsave(&q->lock, flags);
    list_del_init(&w->node);
    // With a cancel or a change of delay in progress the item stays off both lists, leaving the
    // next step to that caller.
    if (!w->canceling) insert_work(q, w, &q->work_list);
    spin_unlock_irqrestore(&q->lock, flags);
}

namespace {
void queue_delayed_locked(kthread_work_queue* q, kthread_delayed_job* dj, unsigned long delay) {
    kthread_work_item* w = &dj->work;
    WARN_ON_ONCE(dj->timer.function != kthread_job_timer_fn);
    // No timer for a zero delay: the item goes straight to the work list.
    if (!delay) {
        insert_work(q, w, &q->work_list);
        return;
    }
    list_add(&w->node, &q->delayed_work_list);
    w->worker = q;
    dj->timer.expires = (u32)(jiffies + delay);
    timer_start_global(&dj->timer);
}
}  // namespace

bool kthread_job_queue_delayed(kthread_work_queue* q, kthread_delayed_job* dj, unsigned long delay) {
    unsigned long flags;
    bool ret = false;
    spin_lock_irqsave(&q->lock, flags);
    if (list_empty(&dj->work.node) && !dj->work.canceling) {
        queue_delayed_locked(q, dj, delay);
        ret = true;
    }
    spin_unlock_irqrestore(&q->lock, flags);
    return ret;
}

bool kthread_job_mod_delayed(kthread_work_queue* q, kthread_delayed_job* dj, unsigned long delay) {
    kthread_work_item* w = &dj->work;
    unsigned long flags;
    bool ret = false;
    spin_lock_irqsave(&q->lock, flags);
    if (!w->worker) goto queue;
    w->canceling++;
    // timer_delete_sync waits for a running handler, and kthread_job_timer_fn takes this lock, so
    // holding it here could deadlock; the raised count keeps others from queueing the item
    // meanwhile.
    spin_unlock_irqrestore(&q->lock, flags);
    timer_delete_sync(&dj->timer);
    spin_lock_irqsave(&q->lock, flags);
    w->canceling--;
    // Another canceller is still at work, so the item is not queued again; otherwise true means
    // that a pending item was replaced.
    if (w->canceling) {
        ret = true;
        goto out;
    }
    if (!list_empty(&w->node)) {
        list_del_init(&w->node);
        ret = true;
    }
queue:
    queue_delayed_locked(q, dj, delay);
out:
    spin_unlock_irqrestore(&q->lock, flags);
    return ret;
}
