// Softirqs: ten numbered deferred handlers run on interrupt exit, when
// bottom halves are re-enabled, or in the softirq thread; and tasklets,
// the two softirqs that run lists of small callbacks.
#define pr_fmt(fmt) "softirq: " fmt
#include <orvex/bug.h>
#include <orvex/interrupt.h>
#include <orvex/irqflags.h>
#include <orvex/jiffies.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/cpuhotplug.h>
#include <orvex/smpboot.h>
#include <orvex/workqueue.h>


extern "C" {
// Raising a vector sets its bit in a pending word, and softirq_run_pending turns the bits into
// handler calls, lowest number first. That function is reached from the outermost interrupt exit,
// from a bottom-half enable and from ksoftirqd, which takes over when the passes run out or a
// raise comes from plain task context. Bits raised through ktimers_raise wait in a second word
// once the ktimers thread exists. Tasklets are put on one of two lists and their vector is raised
// in the same interrupts-off section; the vector's handler later takes the whole list and walks
// it.
const char* const softirq_to_name[NR_SOFTIRQS] = {"HI",    "TIMER",    "NET_TX",  "NET_RX",
                                                 "BLOCK", "IRQ_POLL", "TASKLET", "SCHED",
                                                 "HRTIMER", "RCU"};
unsigned int softirq_run_count[NR_SOFTIRQS];
task_struct* ksoftirqd;
task_struct* ktimers;
extern bool force_irqthreads;
}
void sched_make_fifo_low(task_struct* p);

namespace {

softirq_handler_t softirq_vec[NR_SOFTIRQS];
// Bit n: vector n pending.  Changed only with interrupts off.
u32 pending_word;

bool reschedule_due() { return test_thread_flag(TIF_NEED_RESCHED); }

}  // namespace

extern "C" {

// Passing null removes the handler; a bit pending for such a vector is cleared and skipped by
// softirq_run_pending.
void softirq_open(unsigned int nr, softirq_handler_t handler) { softirq_vec[nr] = handler; }

u32 softirq_pending() { return READ_ONCE(pending_word); }

// A plain read-modify-write: with interrupts on, a bit raised by an interrupt between the load and
// the store would be lost. Vector 5 sets 0x20.
void softirq_mark_pending(unsigned int nr) { pending_word |= 1u << nr; }

void ksoftirqd_wake() {
    if (ksoftirqd) wake_up_process(ksoftirqd);
}

void softirq_raise_irqoff(unsigned int nr) {
    softirq_mark_pending(nr);
    // Inside an interrupt or a bottom-half section the exit path serves it.
    if (!(preempt_count() & INTERRUPT_CONTEXT_MASK)) ksoftirqd_wake();
}

void softirq_raise(unsigned int nr) {
    unsigned long flags;
    local_irq_save(flags);
    softirq_raise_irqoff(nr);
    local_irq_restore(flags);
}

// In threaded-interrupt mode the timer vectors collect here for "ktimers".
namespace {
u32 ktimers_pending;
}
// Until the ktimers thread exists the bits go to the ordinary word, so ktimers_pending becomes
// nonzero only when there is a thread to wake.
void ktimers_raise(unsigned int nr) {
    if (ktimers)
        ktimers_pending |= 1u << nr;
    else
        softirq_mark_pending(nr);
}

// Must be entered with interrupts off and returns with them off, though the handlers run with them
// on.
void softirq_run_pending(bool in_thread) {
    (void)in_thread;
    unsigned long end = jiffies + 2;
    int restarts = 10;
    task_struct* tsk = current;
    unsigned long reclaim = tsk->process_flags & PF_MEMALLOC;
    // The flag belongs to the task that happens to be running, so handlers must not inherit it;
    // the OR at the end restores it only if it was set.
    tsk->process_flags &= ~PF_MEMALLOC;
    u32 pending = pending_word;
    // While this count is raised, the exit of an interrupt taken during a handler does not start a
    // nested run; the bits it raised wait for the next pass.
    preempt_count_add(SOFTIRQ_OFFSET);
    for (;;) {
        // Cleared before interrupts come on, so a bit raised from here on, even for a vector of
        // this batch, survives for the next pass.
        pending_word = 0;
        local_irq_enable();
        while (pending) {
            unsigned nr = __builtin_ctz(pending);
            // Drops the lowest set bit: 0b1010 gives vector 1 and leaves 0b1000 for vector 3.
            pending &= pending - 1;
            softirq_handler_t h = softirq_vec[nr];
            if (!h) continue;
            softirq_run_count[nr]++;
            int before = preempt_count();
            h();
            int after = preempt_count();
            if (after != before) {
                pr_err("huh, entered softirq %u %s %p with preempt_count %08x, exited with %08x?\n", nr,
                       softirq_to_name[nr], (void*)h, before, after);
                *preempt_count_ptr() = before;
            }
        }
        local_irq_disable();
        pending = pending_word;
        if (!pending) break;
        // The count drops before it is tested: 9 after the first pass, 0 after the tenth, so at
        // most ten passes run. Bits still set stay in pending_word for ksoftirqd.
        if (time_before(jiffies, end) && !reschedule_due() && --restarts) continue;
        ksoftirqd_wake();
        break;
    }
    preempt_count_sub(SOFTIRQ_OFFSET);
    WARN_ON_ONCE(preempt_count() & INTERRUPT_CONTEXT_MASK);
    tsk->process_flags |= reclaim;
}

void softirq_entry() { softirq_run_pending(false); }

void __local_bh_enable_ip(unsigned long, unsigned int cnt) {
    WARN_ON_ONCE(in_hardirq());
    // Keep one preemption level until the softirqs have run.
    preempt_count_sub((int)cnt - 1);
    // Inside an outer bottom-half section or interrupt the masked count is still nonzero, and the
    // bits are left for the outer exit.
    if (!(preempt_count() & INTERRUPT_CONTEXT_MASK) && softirq_pending()) {
        unsigned long flags;
        local_irq_save(flags);
        // An interrupt may have served the bits between the first look and the disabling, so the
        // word is read again.
        if (softirq_pending()) softirq_call_on_irq_stack();
        local_irq_restore(flags);
    }
    preempt_enable();
}

void local_bh_enable_no_run() {
    WARN_ON_ONCE(in_hardirq());
    preempt_count_sub(SOFTIRQ_DISABLE_OFFSET);
}

void irq_enter_context() { preempt_count_add(HARDIRQ_OFFSET); }

void irq_leave_and_run_softirqs() {
    preempt_count_sub(HARDIRQ_OFFSET);
    if (!(preempt_count() & INTERRUPT_CONTEXT_MASK) && softirq_pending()) {
        // Threaded mode leaves the handlers to ksoftirqd, but until that thread exists they still
        // have to run here.
        if (force_irqthreads && ksoftirqd)
            ksoftirqd_wake();
        else
            softirq_call_on_irq_stack();
    }
    // The mask leaves out the softirq count: this only wakes a thread, so it need not wait for a
    // bottom-half section to end.
    if (force_irqthreads && ktimers_pending && !(preempt_count() & (HARDIRQ_MASK | NMI_MASK)))
        wake_up_process(ktimers);
}

void irq_leave_context() { irq_leave_and_run_softirqs(); }

}  // extern "C"

// ---- tasklets ----

namespace {

struct tasklet_list {
    tasklet* head;
    // Address of the pointer the next append fills: head when the list is empty, otherwise the
    // next field of the last tasklet. Appending therefore needs no walk and keeps queueing order.
    tasklet** tail;
};
tasklet_list tasklet_normal = {nullptr, &tasklet_normal.head};
tasklet_list tasklet_high = {nullptr, &tasklet_high.head};

void tasklet_append(tasklet_list* tl, tasklet* t) {
    t->next = nullptr;
    *tl->tail = t;
    tl->tail = &t->next;
}

void tasklet_queue(tasklet_list* tl, tasklet* t, unsigned nr) {
    unsigned long flags;
    local_irq_save(flags);
    tasklet_append(tl, t);
    softirq_raise_irqoff(nr);
    local_irq_restore(flags);
}

bool tasklet_clear_sched(tasklet* t) {
    return __atomic_fetch_and(&t->state, ~(1ul << TASKLET_STATE_SCHED), __ATOMIC_SEQ_CST) &
           (1ul << TASKLET_STATE_SCHED);
}

void tasklet_action_common(tasklet_list* tl, unsigned nr) {
    workqueue_softirq_run(nr == HI_SOFTIRQ);
    // The whole list is detached with interrupts off; tasklets queued from now on go to the
    // emptied list and wait for another pass.
    local_irq_disable();
    tasklet* list = tl->head;
    tl->head = nullptr;
    tl->tail = &tl->head;
    local_irq_enable();
    while (list) {
        tasklet* t = list;
        // Advanced first, because tasklet_append, or a callback that schedules t again, overwrites
        // t->next.
        list = list->next;
        if (atomic_read(&t->count)) {
            // Disabled: kept for the next pass.
            local_irq_disable();
            tasklet_append(tl, t);
            // Marking without a wake-up is enough, since softirq_run_pending rereads the word
            // after this pass. The SCHED bit stays set because the tasklet is still queued.
            softirq_mark_pending(nr);
            local_irq_enable();
            continue;
        }
        // The bit is cleared before the callback runs, so the callback can schedule its own
        // tasklet again.
        if (!tasklet_clear_sched(t)) {
            WARN_ONCE(true, "tasklet SCHED state not set: %s %pS\n", t->use_callback ? "callback" : "func",
                      t->use_callback ? (void*)t->callback : (void*)t->func);
            continue;
        }
        if (t->use_callback)
            t->callback(t);
        else
            t->func(t->data);
    }
}

void tasklet_action() { tasklet_action_common(&tasklet_normal, TASKLET_SOFTIRQ); }
void tasklet_hi_action() { tasklet_action_common(&tasklet_high, HI_SOFTIRQ); }

}  // namespace

extern "C" {

void tasklet_setup(tasklet* t, void (*callback)(tasklet*)) {
    t->next = nullptr;
    t->state = 0;
    atomic_set(&t->count, 0);
    t->callback = callback;
    t->use_callback = true;
    t->data = 0;
}

void tasklet_init(tasklet* t, void (*func)(unsigned long), unsigned long data) {
    t->next = nullptr;
    t->state = 0;
    atomic_set(&t->count, 0);
    t->func = func;
    t->use_callback = false;
    t->data = data;
}

void __tasklet_schedule(tasklet* t) { tasklet_queue(&tasklet_normal, t, TASKLET_SOFTIRQ); }
void __tasklet_hi_schedule(tasklet* t) { tasklet_queue(&tasklet_high, t, HI_SOFTIRQ); }

void tasklet_kill(tasklet* t) {
    if (in_interrupt()) pr_notice("Attempt to kill tasklet from interrupt\n");
    // The scheduled bit is the lock: while another holder has it the
    // tasklet is queued, and serving the softirqs here runs it.
    while (__atomic_fetch_or(&t->state, 1ul << TASKLET_STATE_SCHED, __ATOMIC_SEQ_CST) &
           (1ul << TASKLET_STATE_SCHED)) {
        do {
            local_bh_disable();
            local_bh_enable();
        } while (READ_ONCE(t->state) & (1ul << TASKLET_STATE_SCHED));
    }
    // The fetch-or that ended the loop set the bit for this call; clearing it lets the tasklet be
    // scheduled again.
    tasklet_clear_sched(t);
}

namespace {

int ksoftirqd_should_run(unsigned int) { return softirq_pending() != 0; }

void run_ksoftirqd(unsigned int) {
    local_irq_disable();
    // An interrupt may have emptied the word since ksoftirqd_should_run looked, hence the second
    // check with interrupts off.
    if (softirq_pending()) softirq_run_pending(true);
    local_irq_enable();
    cond_resched();
}

percpu_thread_desc softirq_threads = {
    .store = &ksoftirqd,
    .list = {},
    .thread_should_run = ksoftirqd_should_run,
    .thread_fn = run_ksoftirqd,
    .create = nullptr,
    .setup = nullptr,
    .cleanup = nullptr,
    .park = nullptr,
    .unpark = nullptr,
    .selfparking = false,
    .thread_comm = "ksoftirqd/%u",
};

int ktimers_should_run(unsigned int) { return ktimers_pending != 0; }

void run_ktimers(unsigned int) {
    local_irq_disable();
    // Merging into the main word means this run also serves whatever else was pending there.
    pending_word |= ktimers_pending;
    ktimers_pending = 0;
    softirq_run_pending(false);
    local_irq_enable();
}

void ktimers_setup(unsigned int) { sched_make_fifo_low(current); }

percpu_thread_desc timer_threads = {
    .store = &ktimers,
    .list = {},
    .thread_should_run = ktimers_should_run,
    .thread_fn = run_ktimers,
    .create = nullptr,
    .setup = ktimers_setup,
    .cleanup = nullptr,
    .park = nullptr,
    .unpark = nullptr,
    .selfparking = false,
    .thread_comm = "ktimers/%u",
};

}  // namespace

void softirq_threads_init() {
    __cpuhp_setup_state(CPUHP_SOFTIRQ_DEAD, "softirq:dead", false, nullptr, nullptr, false);
    BUG_ON(percpu_thread_register(&softirq_threads));
    if (force_irqthreads) BUG_ON(percpu_thread_register(&timer_threads));
}

void softirq_init() {
    tasklet_normal = {nullptr, &tasklet_normal.head};
    tasklet_high = {nullptr, &tasklet_high.head};
    softirq_open(TASKLET_SOFTIRQ, tasklet_action);
    softirq_open(HI_SOFTIRQ, tasklet_hi_action);
}

}  // extern "C"
