#include <orvex/interrupt.h>
#include <orvex/irqflags.h>
#include <orvex/completion.h>
#include <orvex/ktest.h>
#include <orvex/sched.h>

namespace {

unsigned runs;
unsigned inline_runs;  // passes run by the bottom-half enable of the case
bool enabling;
bool reraise;
int count_in_handler;

void counting_handler() {
    runs++;
    // A bottom-half enable serves with one preemption level held; the
    // softirq thread and an interrupt's exit hold none.
    if (enabling && current != ksoftirqd && (preempt_count() & 0xffff) == SOFTIRQ_OFFSET + 1) inline_runs++;
    count_in_handler = preempt_count();
    if (reraise) softirq_raise(IRQ_POLL_SOFTIRQ);
}

void leaking_handler() {
    runs++;
    preempt_disable();
}

// Installs a test handler on the unused vector and removes it afterwards.
struct test_vector {
    explicit test_vector(softirq_handler_t h) {
        runs = inline_runs = 0;
        reraise = false;
        softirq_open(IRQ_POLL_SOFTIRQ, h);
    }
    ~test_vector() { softirq_open(IRQ_POLL_SOFTIRQ, nullptr); }
};

// Starts just after a tick with nothing waiting to run, so that neither the
// time limit nor a due reschedule ends a run of passes before its count.
void quiet_start() {
    schedule_timeout_uninterruptible(1);
    while (test_thread_flag(TIF_NEED_RESCHED)) schedule();
}

}  // namespace

KTEST(softirq, runs_when_bottom_halves_come_back) {
    test_vector v(counting_handler);
    local_bh_disable();
    softirq_raise(IRQ_POLL_SOFTIRQ);
    KT_CHECK_EQ(runs, 0u);
    KT_CHECK(softirq_pending() & (1u << IRQ_POLL_SOFTIRQ));
    local_bh_enable();
    KT_CHECK_EQ(runs, 1u);
    // Served with the softirq count raised and one preemption level held.
    KT_CHECK_EQ(count_in_handler & 0xffff, SOFTIRQ_OFFSET + 1);
    KT_CHECK_EQ(preempt_count(), 0);
    KT_CHECK_EQ(softirq_pending() & (1u << IRQ_POLL_SOFTIRQ), 0u);
}

KTEST(softirq, runs_on_interrupt_exit_not_inside) {
    test_vector v(counting_handler);
    unsigned long flags;
    local_irq_save(flags);
    irq_enter_context();
    softirq_raise_irqoff(IRQ_POLL_SOFTIRQ);
    KT_CHECK_EQ(runs, 0u);
    irq_leave_context();
    KT_CHECK_EQ(runs, 1u);
    KT_CHECK_EQ(count_in_handler & 0xffff00, SOFTIRQ_OFFSET);
    KT_CHECK_EQ(preempt_count(), 0);
    local_irq_restore(flags);
}

KTEST(softirq, nested_interrupt_exit_defers_to_outer) {
    test_vector v(counting_handler);
    unsigned long flags;
    local_irq_save(flags);
    irq_enter_context();
    irq_enter_context();
    softirq_raise_irqoff(IRQ_POLL_SOFTIRQ);
    irq_leave_context();
    KT_CHECK_EQ(runs, 0u);
    irq_leave_context();
    KT_CHECK_EQ(runs, 1u);
    local_irq_restore(flags);
}

KTEST(softirq, reraise_stops_after_ten_passes) {
    test_vector v(counting_handler);
    reraise = true;
    quiet_start();
    local_bh_disable();
    softirq_raise(IRQ_POLL_SOFTIRQ);
    enabling = true;
    local_bh_enable();
    enabling = false;
    // Only the passes of this enable are counted: a wake-up that preempts
    // this thread lets the softirq thread take over at once, and the exit of
    // an interrupt taken when this thread runs again serves pending ones too.
    KT_CHECK_EQ(inline_runs, 10u);
    // Left for the softirq thread.
    KT_CHECK(softirq_pending() & (1u << IRQ_POLL_SOFTIRQ));
    reraise = false;
    unsigned before = runs;
    local_bh_disable();
    local_bh_enable();
    // One more pass, here or in the thread, and nothing is left.
    KT_CHECK_EQ(runs, before + 1);
    KT_CHECK_EQ(softirq_pending() & (1u << IRQ_POLL_SOFTIRQ), 0u);
}

KTEST(softirq, unbalanced_handler_count_is_restored) {
    test_vector v(leaking_handler);
    local_bh_disable();
    softirq_raise(IRQ_POLL_SOFTIRQ);
    local_bh_enable();
    KT_CHECK_EQ(runs, 1u);
    KT_CHECK_EQ(preempt_count(), 0);
}

namespace {
unsigned tasklet_runs;
unsigned long tasklet_data_seen;
void tasklet_cb(tasklet*) { tasklet_runs++; }
void tasklet_fn(unsigned long data) {
    tasklet_runs++;
    tasklet_data_seen = data;
}
}  // namespace

KTEST(tasklet, runs_once_per_schedule) {
    tasklet t;
    tasklet_setup(&t, tasklet_cb);
    tasklet_runs = 0;
    local_bh_disable();
    tasklet_schedule(&t);
    tasklet_schedule(&t);  // already scheduled: no second run
    local_bh_enable();
    KT_CHECK_EQ(tasklet_runs, 1u);
    KT_CHECK_EQ(t.state, 0ul);
    tasklet_hi_schedule(&t);
    local_bh_disable();
    local_bh_enable();
    KT_CHECK_EQ(tasklet_runs, 2u);
}

KTEST(tasklet, disabled_is_retried_until_enabled) {
    tasklet t;
    tasklet_init(&t, tasklet_fn, 0x1234);
    tasklet_runs = 0;
    tasklet_disable(&t);
    local_bh_disable();
    tasklet_schedule(&t);
    local_bh_enable();
    KT_CHECK_EQ(tasklet_runs, 0u);
    KT_CHECK(softirq_pending() & (1u << TASKLET_SOFTIRQ));
    local_bh_disable();
    local_bh_enable();
    KT_CHECK_EQ(tasklet_runs, 0u);
    tasklet_enable(&t);
    local_bh_disable();
    local_bh_enable();
    KT_CHECK_EQ(tasklet_runs, 1u);
    KT_CHECK_EQ(tasklet_data_seen, 0x1234ul);
}

KTEST(tasklet, kill_runs_a_scheduled_tasklet_first) {
    tasklet t;
    tasklet_setup(&t, tasklet_cb);
    tasklet_runs = 0;
    local_bh_disable();
    tasklet_schedule(&t);
    local_bh_enable_no_run();
    KT_CHECK_EQ(tasklet_runs, 0u);
    tasklet_kill(&t);
    KT_CHECK_EQ(tasklet_runs, 1u);
    KT_CHECK_EQ(t.state, 0ul);
}

namespace {
completion* thread_done;
void completing_handler() {
    runs++;
    if (thread_done) complete(thread_done);
}
}  // namespace

KTEST(softirq, raised_from_a_task_runs_in_ksoftirqd) {
    KT_ASSERT(ksoftirqd);
    DECLARE_COMPLETION(done);
    thread_done = &done;
    test_vector v(completing_handler);
    softirq_raise(IRQ_POLL_SOFTIRQ);
    wait_for_completion(&done);
    thread_done = nullptr;
    KT_CHECK_EQ(runs, 1u);
    KT_CHECK_STREQ(ksoftirqd->comm, "ksoftirqd/0");
}
