// Interrupt descriptors, both controllers' domains, handler requests and
// irq_work.
#include <asm/io.h>
#include <orvex/errno.h>
#include <orvex/irq.h>
#include <orvex/irq_work.h>
#include <orvex/irqdomain.h>
#include <orvex/irqflags.h>
#include <orvex/jiffies.h>
#include <orvex/ktest.h>
#include <orvex/module.h>
#include <orvex/sched.h>
#include <orvex/seq_buf.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

#include "log_watch.h"

// Exercises the interrupt core by requesting lines, dispatching them by hand and reading the
// descriptor state that results. Cases take lines from numbers allocated on the spot, from the
// Hollywood domain, each case there using a hardware line of its own, or from test_line, whose
// chip touches no hardware. Handlers and irq_work callbacks report through file-level counters, so
// a case that reads one clears it first. Where a handler thread must run, the case dispatches with
// interrupts off, checks what the dispatch itself left, then enables interrupts and calls
// schedule().
extern "C" irq_domain* flipper_pic_domain();
extern "C" irq_domain* hlwd_pic_domain();

KTEST(irq, descriptor_table) {
    KT_CHECK_EQ(irq_total_count(), 512u);
    for (unsigned int i = 0; i < 16; i++) KT_CHECK(irq_desc_lookup(i) != nullptr);
    // Three ways to fail: a count of zero, a wanted number 3 below the search start 5, and number
    // 3 being taken already.
    KT_CHECK_EQ(irq_desc_alloc_range(-1, 1, 0, 0, nullptr, nullptr), -EINVAL);
    KT_CHECK_EQ(irq_desc_alloc_range(3, 5, 1, 0, nullptr, nullptr), -EINVAL);
    KT_CHECK_EQ(irq_desc_alloc_range(3, 0, 1, 0, nullptr, nullptr), -EEXIST);
    // A wanted number of -1 means any free one from 1 up; the first 16 descriptors exist, so the
    // result cannot be below 16.
    int a = irq_desc_alloc_range(-1, 1, 1, 0, nullptr, nullptr);
    KT_CHECK(a >= 16);
    irq_desc* d = irq_desc_lookup((unsigned)a);
    KT_ASSERT(d);
    // A new descriptor starts disabled once, not requestable and on the placeholder chip, which is
    // why the request below gets -EINVAL until someone sets the line up.
    KT_CHECK_EQ(d->depth, 1u);
    KT_CHECK(d->settings & IRQ_NOREQUEST);
    KT_CHECK(d->irq_data.chip == &irq_chip_none);
    KT_CHECK_EQ(request_irq((unsigned)a, irq_default_primary, 0, "x", nullptr), -EINVAL);
    irq_desc_free_range((unsigned)a, 1);
    KT_CHECK(irq_desc_lookup((unsigned)a) == nullptr);
    KT_CHECK_EQ(irq_dispatch_number((unsigned)a), -EINVAL);
}

KTEST(irq, domains_of_both_controllers) {
    irq_domain* fl = flipper_pic_domain();
    irq_domain* hw = hlwd_pic_domain();
    KT_ASSERT(fl && hw);
    KT_CHECK(irq_get_default_domain() == fl);
    KT_CHECK_STREQ(fl->name, ":hollywood:processor-interface@c003000:pic0");
    // The cascade line: Flipper 14, chained, not requestable.
    unsigned int cascade = irq_find_mapping(fl, 14);
    KT_ASSERT(cascade != 0);
    irq_desc* cd = irq_desc_lookup(cascade);
    // A chained line carries this shared marker action instead of one made by a request.
    KT_CHECK(cd->action == &irq_chained_action);
    KT_CHECK(!(cd->settings & IRQ_PROC_LISTED));
    KT_CHECK(cd->state & DATA_STARTED);
    // A Hollywood line nothing uses (11, the Starlet's GPIO interrupt):
    // mapped once, level, masked until requested.
    unsigned int v = irq_create_mapping(hw, 11);
    KT_ASSERT(v != 0);
    // Mapping is idempotent: a second call for the same hardware line finds the number handed out
    // before.
    KT_CHECK_EQ(irq_create_mapping(hw, 11), v);
    irq_desc* d = irq_desc_lookup(v);
    KT_CHECK_EQ(d->irq_data.hwirq, 11u);
    KT_CHECK(d->irq_data.domain == hw);
    KT_CHECK_STREQ(d->irq_data.chip->name, "hlwd-pic");
    KT_CHECK(d->state & DATA_LEVEL);
    KT_CHECK(d->state & DATA_MASKED);
    KT_CHECK(!(d->settings & IRQ_NOREQUEST));
    KT_CHECK(irq_desc_lookup(irq_find_mapping(fl, 1)) == nullptr || irq_find_mapping(fl, 1) != v);
    KT_CHECK_EQ(irq_create_mapping(hw, 32), 0u);  // beyond the domain
    irq_spec specifier = {};
    u32 h;
    unsigned int t;
    // With three cells the first is skipped, the second is the line and the low four bits of the
    // third are the trigger: 0x14 & 0xf = 4, level high.
    specifier.count = 3;
    specifier.cells[1] = 7;
    specifier.cells[2] = 0x14;
    KT_CHECK_EQ(irq_spec_translate_two_or_three(&specifier, &h, &t), 0);
    KT_CHECK_EQ(h, 7u);
    KT_CHECK_EQ(t, 4u);
    specifier.count = 4;
    KT_CHECK_EQ(irq_spec_translate_two_or_three(&specifier, &h, &t), -EINVAL);
}

namespace {
int handler_runs;
// Claims every event and ignores its cookie, so many actions can share it and be told apart by
// cookie alone.
irqreturn_t count_handler(int, void*) {
    handler_runs++;
    return IRQ_CLAIMED;
}
}

KTEST(irq, request_share_and_free) {
    irq_domain* hw = hlwd_pic_domain();
    unsigned int v = irq_create_mapping(hw, 20);
    KT_ASSERT(v);
    // Only the addresses matter: they are the cookies by which free_irq picks one sharer's action.
    static int a, b;
    irq_trigger_record(irq_data_of_irq(v), IRQ_TYPE_LEVEL_HIGH);  // as a device-tree mapping does
    KT_CHECK_EQ(request_irq(v, count_handler, IRQ_REQ_SHARED, "first", &a), 0);
    irq_desc* d = irq_desc_lookup(v);
    KT_CHECK(!(d->state & DATA_MASKED));
    KT_CHECK(d->settings & IRQ_PROC_LISTED);
    // Sharing needs one trigger for all: the edge type clashes with the recorded level type. The
    // next request names no type, so it goes along with the recorded one and is accepted.
    KT_CHECK_EQ(request_irq(v, count_handler, IRQ_REQ_SHARED | IRQ_TYPE_EDGE_RISING, "second", &b), -EBUSY);
    KT_CHECK_EQ(request_irq(v, count_handler, IRQ_REQ_SHARED, "second", &b), 0);
    KT_CHECK_EQ(request_irq(v, count_handler, 0, "third", nullptr), -EBUSY);
    // Disable nesting.
    irq_disable_and_wait(v);
    // Disables are counted: two calls bring the depth to 2, the first enable to 1 with the line
    // still off, and only the second to 0.
    irq_disable_and_wait(v);
    enable_irq(v);
    KT_CHECK_EQ(d->depth, 1u);
    enable_irq(v);
    KT_CHECK_EQ(d->depth, 0u);
    KT_CHECK(free_irq(v, &b) != nullptr);
    // The name passed to the request comes back from the free. This was the last action, so the
    // line is masked again, while d stays valid because the mapping remains.
    KT_CHECK_STREQ((const char*)free_irq(v, &a), "first");
    KT_CHECK(free_irq(v, &a) == nullptr);  // already free
    KT_CHECK(d->state & DATA_MASKED);
    KT_CHECK(!(d->settings & IRQ_PROC_LISTED));
}

KTEST(irq, free_from_interrupt_context_refused) {
    unsigned int v = irq_create_mapping(hlwd_pic_domain(), 21);
    static int c;
    KT_ASSERT(request_irq(v, count_handler, 0, "held", &c) == 0);
    // Raising the hard-interrupt part of the preempt count makes free_irq believe it runs in a
    // handler. It has to be lowered again before the real free at the end, which would be refused
    // too.
    preempt_count_add(HARDIRQ_OFFSET);
    const void* r = free_irq(v, &c);
    preempt_count_sub(HARDIRQ_OFFSET);
    KT_CHECK(r == nullptr);
    KT_CHECK(irq_desc_lookup(v)->action != nullptr);
    KT_CHECK_STREQ((const char*)free_irq(v, &c), "held");
}

// A line's owner module is held while the line has a handler; a module
// on its way out takes no new handlers.
KTEST(irq, owner_module_held_by_handlers) {
    unsigned int v = irq_create_mapping(hlwd_pic_domain(), 28);
    KT_ASSERT(v);
    irq_desc* d = irq_desc_lookup(v);
    static module owner;
    static int c;
    owner.state = MODULE_STATE_LIVE;
    // One reference stands for the loaded module itself, so a single handler shows as 2 and none
    // as 1.
    owner.refcnt = 1;
    d->owner = &owner;
    KT_CHECK_EQ(request_irq(v, count_handler, 0, "kt-owned", &c), 0);
    KT_CHECK_EQ(owner.refcnt, 2);
    KT_CHECK_EQ(request_irq(v, count_handler, 0, "kt-again", &c), -EBUSY);
    KT_CHECK_EQ(owner.refcnt, 2);  // a refused request gives its hold back
    free_irq(v, &c);
    KT_CHECK_EQ(owner.refcnt, 1);
    owner.state = MODULE_STATE_GOING;
    KT_CHECK_EQ(request_irq(v, count_handler, 0, "kt-late", &c), -ENODEV);
    KT_CHECK_EQ(owner.refcnt, 1);
    // The descriptor outlives this case; left in place, the departing owner would make later
    // requests on the line fail with -ENODEV.
    d->owner = nullptr;
}

KTEST(irq, duration_threshold_in_64_bits) {
    extern u64 irqhandler_duration_threshold();
    KT_CHECK_EQ(irqhandler_duration_warn_setup("5000000"), 1);
    // The argument is stored times 1000. 5000000 fits in 32 bits, but its product 5000000000 is
    // above 4294967295, so a 32-bit multiplication would lose the top.
    KT_CHECK_EQ(irqhandler_duration_threshold(), 5000000000ull);
    KT_CHECK_EQ(irqhandler_duration_warn_setup("100000000"), 1);
    KT_CHECK_EQ(irqhandler_duration_threshold(), 100000000000ull);
}

namespace {
int work_order[4];
int work_runs;
// The callback receives only the irq_work pointer; container_of leads from it back to the tag that
// says which item ran.
struct tagged_work {
    irq_work w;
    int tag;
};
void record_work(irq_work* w) {
    // The bound keeps a surplus run from writing past the array; work_runs then stays at 4.
    if (work_runs < 4) work_order[work_runs++] = container_of(w, tagged_work, w)->tag;
}
}

KTEST(irq_work, queued_once_run_newest_first) {
    tagged_work a{IRQ_WORK_INIT(record_work), 0}, b{IRQ_WORK_INIT(record_work), 1}, c{IRQ_WORK_INIT(record_work), 2};
    work_runs = 0;
    KT_CHECK(irq_work_queue(&a.w));
    // Refused because a is still pending, so nothing may run the queue before interrupts are
    // enabled below. Each new item goes to the head, giving the run order c, b, a.
    KT_CHECK(!irq_work_queue(&a.w));
    KT_CHECK(irq_work_queue(&b.w));
    KT_CHECK(irq_work_queue(&c.w));
    local_irq_enable();
    // The counter changes in an interrupt; barrier() makes the compiler read it again on each
    // pass, and the limit turns a lost interrupt into a failed assertion rather than a hang.
    for (int i = 0; i < 100000 && work_runs < 3; i++) barrier();
    local_irq_disable();
    KT_ASSERT(work_runs == 3);
    KT_CHECK_EQ(work_order[0], 2);
    KT_CHECK_EQ(work_order[1], 1);
    KT_CHECK_EQ(work_order[2], 0);
    // The items live on this stack, so they must be finished with before it goes away. Item a runs
    // last, so waiting for it covers b and c.
    irq_work_wait_idle(&a.w);
    tagged_work lazy{IRQ_WORK_INIT_LAZY(record_work), 3};
    work_runs = 0;
    irq_work_queue(&lazy.w);
    // Lazy work waits for the timer tick, so two jiffies are let pass with interrupts on. The
    // unsigned difference stays right when jiffies wraps.
    unsigned long j = jiffies;
    local_irq_enable();
    while (jiffies - j < 2) barrier();
    local_irq_disable();
    KT_CHECK_EQ(work_runs, 1);
}

extern "C" u64 irq_stats_sum();

KTEST(irq, proc_interrupts_report) {
    unsigned int v = irq_create_mapping(hlwd_pic_domain(), 22);
    static int c;
    KT_ASSERT(request_irq(v, count_handler, 0, "ktest-line", &c) == 0);
    // Static, to keep 4 KiB off the kernel stack.
    static char buf[4096];
    seq_buf s;
    seq_buf_init(&s, buf, sizeof(buf));
    irq_proc_interrupts_show(&s);
    const char* text = seq_buf_str(&s);
    // Comparing with the start of the text demands that the header comes first, not merely that it
    // occurs.
    KT_CHECK(strstr(text, "            CPU0       \n") == text);
    // The expected row shows a count of 0, since the line never fires here, and 22 as the hardware
    // line next to the Linux number v.
    char line[96];
    // The chip column is as wide as the longest chip name ("flipper-pic").
    snprintf(line, sizeof(line), "%4u:          0  hlwd-pic    %4u Level     ktest-line\n", v, 22u);
    KT_CHECK(strstr(text, line) != nullptr);
    KT_CHECK(strstr(text, "chained-irq") == nullptr);  // the cascade is not listed
    KT_CHECK(strstr(text, " LOC:") != nullptr);
    KT_CHECK(strstr(text, "  Local timer interrupts for timer event device\n") != nullptr);
    KT_CHECK(strstr(text, " NMI:") != nullptr);
    unsigned long j = jiffies;
    local_irq_enable();
    while (jiffies - j < 2) barrier();
    local_irq_disable();
    KT_CHECK(irq_stats_sum() > 0);  // the tick counts
    free_irq(v, &c);
}

namespace {
// Volatile because the test polls it while the handler thread changes it.
volatile int thread_runs;
irqreturn_t thread_handler(int, void*) {
    thread_runs = thread_runs + 1;
    return IRQ_CLAIMED;
}
}

KTEST(irq, threaded_handler_one_shot) {
    irq_domain* hw = hlwd_pic_domain();
    unsigned int v = irq_create_mapping(hw, 23);
    KT_ASSERT(v);
    static int c;
    // A thread function without a hard handler needs one-shot.
    KT_CHECK_EQ(request_threaded_irq(v, nullptr, thread_handler, 0, "t", &c), -EINVAL);
    KT_ASSERT(request_threaded_irq(v, nullptr, thread_handler, IRQ_REQ_ONESHOT, "kt-thread", &c) == 0);
    irq_desc* d = irq_desc_lookup(v);
    irq_action* a = d->action;
    KT_ASSERT(a && a->thread);
    char name[32];
    // If v were 40, "irq/40-kt-thread" would have 16 characters and be cut to "irq/40-kt-threa",
    // so the expected name is cut the same way.
    snprintf(name, sizeof(name), "irq/%u-kt-thread", v);
    name[15] = 0;  // a task name holds 15 characters
    KT_CHECK_STREQ(a->thread->comm, name);
    // One event: the line stays masked until the thread has run.
    thread_runs = 0;
    // Interrupts stay off across the dispatch and the two checks, so the thread cannot run and
    // unmask the line before its masked state has been seen.
    local_irq_disable();
    irq_dispatch_desc(d);
    KT_CHECK(d->state & DATA_MASKED);
    KT_CHECK(d->oneshot_pending != 0);
    local_irq_enable();
    for (int i = 0; i < 100 && !thread_runs; i++) schedule();
    // thread_runs changes inside the handler, before the line is unmasked. Waiting for the thread
    // to finish the event is what makes the checks below reliable.
    synchronize_irq(v);
    local_irq_disable();
    KT_CHECK_EQ(thread_runs, 1);
    KT_CHECK(!(d->state & DATA_MASKED));
    KT_CHECK_EQ(d->oneshot_pending, 0u);
    KT_CHECK_STREQ((const char*)free_irq(v, &c), "kt-thread");
}

namespace {
irqreturn_t never_mine(int, void*) { return IRQ_UNCLAIMED; }
}

KTEST(irq, spurious_line_disabled_after_a_window) {
    ktest_log_text seen[] = {{"Disabling IRQ #", 0}, {"nobody cared", 0}};
    unsigned int v = irq_create_mapping(hlwd_pic_domain(), 24);
    static int c;
    KT_ASSERT(request_irq(v, never_mine, 0, "nobody", &c) == 0);
    irq_desc* d = irq_desc_lookup(v);
    // The watch counts matches in seen, which is on this stack, so it must be ended before the
    // case returns.
    ktest_log_watch(seen, 2);
    // 99900 unhandled events in a window of 100000 keep the line.
    for (int i = 0; i < 100000; i++) {
        // The first 100 of 100000 calls are claimed, leaving 99900 unclaimed. The loop ends
        // exactly with the window, so the next loop starts a fresh one and its 100000 unclaimed
        // events are judged alone.
        spurious_note_result(d, i < 100 ? IRQ_CLAIMED : IRQ_UNCLAIMED);
    }
    KT_CHECK(!(d->core_state & IRQS_SPURIOUS_OFF));
    KT_CHECK_EQ(seen[0].seen, 0u);
    // A full window of unhandled events disables it and reports it once.
    for (int i = 0; i < 100000; i++) spurious_note_result(d, IRQ_UNCLAIMED);
    KT_CHECK(d->core_state & IRQS_SPURIOUS_OFF);
    KT_CHECK(d->state & DATA_DISABLED);
    KT_CHECK_EQ(seen[0].seen, 1u);
    KT_CHECK_EQ(seen[1].seen, 1u);
    ktest_log_unwatch();
    free_irq(v, &c);
}

namespace {
volatile int dying_runs;
irqreturn_t dying_thread(int, void*) {
    dying_runs = dying_runs + 1;
    // Does not return, so the code that normally follows a thread function, unmasking included, is
    // never reached; the exit path has to do that work.
    kernel_thread_exit(0);
}
}

// A handler thread that dies inside its function leaves the one-shot line
// unmasked and owes nothing to those who wait for its threads.
KTEST(irq, dying_handler_thread_settles_its_line) {
    unsigned int v = irq_create_mapping(hlwd_pic_domain(), 27);
    KT_ASSERT(v);
    // Static because the action, and with it this cookie, stays on the line after the case ends.
    static int c;
    KT_ASSERT(request_threaded_irq(v, nullptr, dying_thread, IRQ_REQ_ONESHOT, "kt-dying", &c) == 0);
    irq_desc* d = irq_desc_lookup(v);
    task_struct* t = d->action->thread;
    ktest_log_text seen[] = {{"is an active IRQ thread", 0}};
    ktest_log_watch(seen, 1);
    dying_runs = 0;
    local_irq_disable();
    irq_dispatch_desc(d);
    KT_CHECK(d->state & DATA_MASKED);
    local_irq_enable();
    // Waits for the message and not for dying_runs, which is already set before the thread begins
    // to exit.
    for (int i = 0; i < 200 && !seen[0].seen; i++) schedule();
    ktest_log_unwatch();
    KT_CHECK_EQ(dying_runs, 1);
    KT_CHECK_EQ(seen[0].seen, 1u);
    KT_CHECK(t->process_flags & PF_EXITING);
    KT_CHECK(!(d->state & DATA_MASKED));
    KT_CHECK_EQ(d->oneshot_pending, 0u);
    KT_CHECK_EQ(atomic_read(&d->active_threads), 0);
    // The line keeps its action: the dead thread cannot be stopped.
}

namespace {
int wake_calls[2];
// Index 1 counts enables and index 0 disables; the comma expression counts the call and then
// reports success.
int kt_set_wake(irq_data*, unsigned int on) { return wake_calls[on ? 1 : 0]++, 0; }
void kt_nop(irq_data*) {}
irq_chip kt_chip = {.name = "kt-chip", .mask = kt_nop, .unmask = kt_nop, .set_wake = kt_set_wake};

// A line of its own on a chip that counts its wake-up calls; freed with
// the case.
struct test_line {
    // 0 means that the allocation failed; the search starts at 1, so no real line has that number.
    // Cases assert on it before use.
    unsigned int irq;
    test_line() {
        int a = irq_desc_alloc_range(-1, 1, 1, 0, nullptr, nullptr);
        irq = a > 0 ? (unsigned)a : 0;
        if (!irq) return;
        irq_set_chip_and_handler_name(irq, &kt_chip, handle_simple_irq, "kt");
        // New descriptors refuse requests, so that flag is cleared, and only after chip and flow
        // handler are in place.
        irq_modify_status(irq, IRQ_NOREQUEST, 0);
    }
    ~test_line() {
        // The descriptor goes away here, so a case must free its handlers before its test_line
        // leaves scope.
        if (irq) irq_desc_free_range(irq, 1);
    }
};
}  // namespace

// Wake-up enabling nests: the chip hears the first enable and the last
// disable; one disable too many is a warning.
KTEST(irq, wake_nesting) {
    test_line l;
    KT_ASSERT(l.irq);
    wake_calls[0] = wake_calls[1] = 0;
    irq_desc* d = irq_desc_lookup(l.irq);
    // The wake depth goes 0, 1, 2, 1, 0 over the four calls, and the chip is called only on 0 to 1
    // and on 1 to 0.
    KT_CHECK_EQ(irq_set_irq_wake(l.irq, 1), 0);
    KT_CHECK_EQ(irq_set_irq_wake(l.irq, 1), 0);
    KT_CHECK(d->state & DATA_WAKEUP);
    KT_CHECK_EQ(irq_set_irq_wake(l.irq, 0), 0);
    KT_CHECK_EQ(irq_set_irq_wake(l.irq, 0), 0);
    KT_CHECK(!(d->state & DATA_WAKEUP));
    ktest_log_text seen[] = {{"wake disable", 0}};
    ktest_log_watch(seen, 1);
    // The surplus disable still returns 0 and does not reach the chip, so wake_calls[0] stays at
    // 1.
    KT_CHECK_EQ(irq_set_irq_wake(l.irq, 0), 0);
    ktest_log_unwatch();
    KT_CHECK_EQ(wake_calls[1], 1);
    KT_CHECK_EQ(wake_calls[0], 1);
    KT_CHECK_EQ(seen[0].seen, 1u);
}

// Each one-shot sharer takes a bit of its own: 32 fit, the 33rd is refused.
KTEST(irq, one_shot_sharers_use_every_bit) {
    test_line l;
    KT_ASSERT(l.irq);
    static int cookies[33];
    u32 masks = 0;
    for (int i = 0; i < 32; i++) {
        KT_ASSERT(request_irq(l.irq, count_handler, IRQ_REQ_SHARED | IRQ_REQ_ONESHOT, "kt-bit", &cookies[i]) == 0);
        // New sharers are appended, so the action just added is the last in the list.
        irq_action* a = irq_desc_lookup(l.irq)->action;
        while (a->next) a = a->next;
        KT_CHECK(!(masks & a->thread_mask) && a->thread_mask);
        masks |= a->thread_mask;
    }
    // 32 masks, none zero and no two overlapping, can fill 32 bits only if each holds exactly one,
    // which leaves nothing for the next request.
    KT_CHECK_EQ(masks, 0xffffffffu);
    KT_CHECK_EQ(request_irq(l.irq, count_handler, IRQ_REQ_SHARED | IRQ_REQ_ONESHOT, "kt-bit", &cookies[32]), -EBUSY);
    for (int i = 0; i < 32; i++) free_irq(l.irq, &cookies[i]);
    KT_CHECK(irq_desc_lookup(l.irq)->action == nullptr);
}

// "threadirqs": a hard handler runs in its line's thread; one with a thread
// function too gets a second thread, one priority step lower.
KTEST(irq, forced_threading) {
    test_line l;
    KT_ASSERT(l.irq);
    static int c;
    bool was = force_irqthreads;
    // Has to be set before the request, because the handler is moved into a thread when the action
    // is set up, not when an event arrives.
    force_irqthreads = true;
    handler_runs = 0;
    KT_ASSERT(request_irq(l.irq, count_handler, 0, "kt-forced", &c) == 0);
    irq_desc* d = irq_desc_lookup(l.irq);
    irq_action* a = d->action;
    KT_CHECK(a->handler == irq_default_primary && a->thread_fn == count_handler);
    KT_CHECK(a->thread_flags & THREAD_FORCED);
    // The request passed no flags; the conversion adds one-shot so that the line stays masked
    // until the thread has run.
    KT_CHECK(a->flags & IRQ_REQ_ONESHOT);
    local_irq_disable();
    irq_dispatch_desc(d);
    KT_CHECK_EQ(handler_runs, 0);  // not in the interrupt
    local_irq_enable();
    for (int i = 0; i < 100 && !handler_runs; i++) schedule();
    synchronize_irq(l.irq);
    KT_CHECK_EQ(handler_runs, 1);
    free_irq(l.irq, &c);
    // With both functions given, count_handler moves to the main thread and thread_handler to the
    // thread of the secondary action.
    KT_ASSERT(request_threaded_irq(l.irq, count_handler, thread_handler, 0, "kt-both", &c) == 0);
    // The earlier action was freed, so the pointer must be read again from the descriptor.
    a = d->action;
    KT_ASSERT(a->secondary && a->secondary->thread && a->thread);
    char name[32];
    snprintf(name, sizeof(name), "irq/%u-s-kt-both", l.irq);
    name[15] = 0;
    KT_CHECK_STREQ(a->secondary->thread->comm, name);
    KT_CHECK_EQ(a->thread->rt_priority, 50u);
    KT_CHECK_EQ(a->secondary->thread->rt_priority, 49u);
    free_irq(l.irq, &c);
    force_irqthreads = was;
    local_irq_disable();
}

// A per-CPU-cookie line is shared only by actions on disjoint processors
// with cookies of their own; the others are refused with the message.
KTEST(irq, percpu_cookie_line_refuses_overlapping_affinities) {
    test_line l;
    KT_ASSERT(l.irq);
    irq_modify_status(l.irq, 0, IRQ_PERCPU_COOKIE);
    KT_ASSERT(irq_desc_lookup(l.irq)->settings & IRQ_PERCPU_COOKIE);
    // Processor masks: bit 0 is the first processor, bit 1 the second, so 1 & 2 = 0 makes them
    // disjoint.
    static const unsigned long cpu0 = 1, elsewhere = 2;
    static int a, b, c;
    ktest_log::log_watch log;
    char want[96];
    KT_CHECK_EQ(irq_request_percpu(l.irq, count_handler, IRQ_REQ_SHARED, "first", &a, &cpu0), 0);
    // Each row breaks one rule: the second has a new cookie but the same processor, the third a
    // free processor but the cookie already used by the first. Both produce the same message.
    struct {
        const char* name;
        void* cookie;
        const unsigned long* mask;
    } refused[] = {{"second", &b, &cpu0}, {"third", &a, &elsewhere}};
    for (auto& r : refused) {
        KT_CHECK_EQ(irq_request_percpu(l.irq, count_handler, IRQ_REQ_SHARED, r.name, r.cookie, r.mask), -EINVAL);
        snprintf(want, sizeof(want), "genirq: Overlapping affinities for %s (irq %u) on irqchip kt-chip.", r.name,
                 l.irq);
        KT_CHECK_EQ(log.count(want), 1);
    }
    KT_CHECK_EQ(irq_request_percpu(l.irq, count_handler, IRQ_REQ_SHARED, "fourth", &c, &elsewhere), 0);
    // Cookie &b is free, as the second request was refused, so it is the absent mask that gets
    // this one rejected.
    KT_CHECK_EQ(irq_request_percpu(l.irq, count_handler, IRQ_REQ_SHARED, "fifth", &b, nullptr), -EINVAL);
    KT_CHECK_STREQ((const char*)irq_free_percpu(l.irq, &c), "fourth");
    KT_CHECK_STREQ((const char*)irq_free_percpu(l.irq, &a), "first");
    KT_CHECK(!irq_desc_lookup(l.irq)->action);
}
