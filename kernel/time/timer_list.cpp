// The timer list report: the high-resolution timer bases with their
// pending timers, and the tick device.
#include <orvex/clockchips.h>
#include <orvex/errno.h>
#include <orvex/hrtimer.h>
#include <orvex/init.h>
#include <orvex/irqflags.h>
#include <orvex/printk.h>
#include <orvex/proc_fs.h>
#include <orvex/seq_file.h>
#include <orvex/seq_buf.h>
#include <orvex/sprintf.h>
#include <orvex/timekeeping.h>
#include <stdarg.h>

// The attribute has the compiler check the arguments from the third on against the format string
// in the second.
extern "C" void timer_list_printf(seq_buf* m, const char* fmt, ...) __printf(2, 3);

// The print functions below share this outlet: a buffer takes the text when m is set, and a null m
// sends it to the kernel log, cut to 159 characters per call.
extern "C" void timer_list_printf(seq_buf* m, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    if (m) {
        seq_buf_format_va(m, fmt, ap);
    } else {
        char line[160];
        vsnprintf(line, sizeof(line), fmt, ap);
        // KERN_CONT lets several calls build one line, and the fixed "%s" keeps a percent sign in
        // the finished text from being read as a format again.
        printk(KERN_CONT "%s", line);
    }
    va_end(ap);
}

namespace {
void print_header(seq_buf* m, ktime_t now) {
    timer_list_printf(m, "Timer List Version: v0.11\n");
    timer_list_printf(m, "HRTIMER_MAX_CLOCK_BASES: %d\n", 8);
    timer_list_printf(m, "now at %lld nsecs\n", (long long)now);
    timer_list_printf(m, "\n");
}

// Each pass walks from the head to the nth timer, copies it with interrupts off and prints the
// copy after the guard has ended. With three timers queued, passes 0 to 2 print, and pass 3 runs
// off the end and returns. The queue may change between passes, so the list is not one consistent
// snapshot.
void print_base(seq_buf* m, hrtimer_clock_queue* q, ktime_t now) {
    timer_list_printf(m, "  .base:       %p\n", q);
    timer_list_printf(m, "  .index:      %d\n", (int)q->index);
    timer_list_printf(m, "  .resolution: %u nsecs\n", 1000000u);
    timer_list_printf(m, "active timers:\n");
    for (int n = 0;; n++) {
        hrtimer copy;
        const hrtimer* found;
        {
            irq_save_guard g;
            timer_queue_linked_node* node = timerqueue_linked_first(&q->active);
            for (int i = 0; node && i < n; i++)
                node = node->node.next ? container_of(node->node.next, timer_queue_linked_node, node) : nullptr;
            if (!node) return;
            // Once the guard ends the timer may be gone, so found serves only as an address to
            // print; the timer's other values come from the copy.
            found = container_of(node, hrtimer, node);
            copy = *found;
        }
        // Expiry times are on the queue's own clock, so now is shifted before subtracting: with
        // now 1000, offset 500 and expiry 1800, 300 ns are left. A timer already due gives a
        // negative number.
        ktime_t base_now = now + q->offset;
        timer_list_printf(m, " #%d: <%p>, %ps", n, found, (void*)copy.function);
        timer_list_printf(m, ", S:%02x", copy.state);
        timer_list_printf(m, "\n");
        timer_list_printf(m, " # expires at %llu-%llu nsecs [in %lld to %lld nsecs]\n",
                          (unsigned long long)copy.expires_soft, (unsigned long long)copy.node.expires,
                          (long long)(copy.expires_soft - base_now), (long long)(copy.node.expires - base_now));
    }
}

void print_cpu(seq_buf* m, ktime_t now) {
    hrtimer_cpu_state* st = hrtimer_state();
    timer_list_printf(m, "cpu: %d\n", 0);
    // The eight queues match the figure that print_header reports, so the two must change
    // together.
    for (int i = 0; i < 8; i++) {
        timer_list_printf(m, " clock %d:\n", i);
        print_base(m, &st->queues[i], now);
    }
    timer_list_printf(m, "\n");
}

void print_tickdevice(seq_buf* m) {
    tick_device* td = tick_get_device();
    clockevent_device* dev = td->evtdev;
    timer_list_printf(m, "Tick Device: mode:     %d\n", td->mode);
    timer_list_printf(m, "Per CPU device: %d\n", 0);
    timer_list_printf(m, "Clock Event Device: ");
    // With no device bound the report ends here, before any field of dev is read.
    if (!dev) {
        timer_list_printf(m, "<NULL>\n");
        return;
    }
    timer_list_printf(m, "%s\n", dev->name);
    timer_list_printf(m, " max_delta_ns:   %llu\n", (unsigned long long)dev->max_delta_ns);
    timer_list_printf(m, " min_delta_ns:   %llu\n", (unsigned long long)dev->min_delta_ns);
    timer_list_printf(m, " mult:           %u\n", dev->mult);
    timer_list_printf(m, " shift:          %u\n", dev->shift);
    timer_list_printf(m, " mode:           %d\n", dev->state);
    timer_list_printf(m, " next_event:     %lld nsecs\n", (long long)dev->next_event);
    timer_list_printf(m, " set_next_event: %ps\n", (void*)dev->set_next_event);
    if (dev->state_shutdown) timer_list_printf(m, " shutdown:       %ps\n", (void*)dev->state_shutdown);
    if (dev->state_periodic) timer_list_printf(m, " periodic:       %ps\n", (void*)dev->state_periodic);
    if (dev->state_oneshot) timer_list_printf(m, " oneshot:        %ps\n", (void*)dev->state_oneshot);
    if (dev->state_oneshot_stopped)
        timer_list_printf(m, " oneshot stopped: %ps\n", (void*)dev->state_oneshot_stopped);
    if (dev->tick_resume_hook) timer_list_printf(m, " resume:         %ps\n", (void*)dev->tick_resume_hook);
    timer_list_printf(m, " event_handler:  %ps\n", (void*)dev->event_handler);
    timer_list_printf(m, "\n");
    timer_list_printf(m, " retries:        %lu\n", (unsigned long)dev->retries);
    timer_list_printf(m, "\n");
}
}

// The whole report into a buffer (the /proc file's text).
extern "C" void timer_list_show_all(seq_buf* m) {
    // One clock reading serves the header and every timer line, so the remaining times agree with
    // the printed now.
    ktime_t now = ktime_get();
    print_header(m, now);
    print_cpu(m, now);
    print_tickdevice(m);
}

extern "C" void timer_list_dump_all() {
    ktime_t now = ktime_get();
    print_header(nullptr, now);
    print_cpu(nullptr, now);
    print_tickdevice(nullptr);
}

// ---- the /proc file ----
//
// Two passes over the CPUs (only CPU 0 here), each preceded by a position
// with no CPU: the header and the clock bases in the first, the tick
// devices in the second.  `now` is taken once per read from position 0.

namespace {
struct timer_list_iter {
    int cpu;
    bool second_pass;
    ktime_t now;
};

// Steps through (-1, first), (0, first), (-1, second), (0, second) and then null, which makes
// positions 0 to 3 valid.
timer_list_iter* timer_list_move(timer_list_iter* it) {
    if (it->cpu < 0) {
        it->cpu = 0;
        return it;
    }
    if (it->second_pass) return nullptr;
    it->cpu = -1;
    it->second_pass = true;
    return it;
}

void* timer_list_start(seq_file* m, s64* pos) {
    auto* it = (timer_list_iter*)m->sf_private;
    // A later start at a nonzero position keeps the earlier time, so a report read in pieces shows
    // one now throughout.
    if (!*pos) it->now = ktime_get();
    it->cpu = -1;
    it->second_pass = false;
    // The state is rebuilt by replaying the moves from the beginning: *pos 3 lands on the tick
    // device, and *pos 4 gets null, the end.
    for (s64 i = 0; i < *pos; i++)
        if (!timer_list_move(it)) return nullptr;
    return it;
}

void* timer_list_next(seq_file* m, void*, s64* pos) {
    (*pos)++;
    return timer_list_move((timer_list_iter*)m->sf_private);
}

void timer_list_stop(seq_file*, void*) {}

// One position's lines, formatted straight into the file's buffer.
int timer_list_show(seq_file* m, void* v) {
    auto* it = (timer_list_iter*)v;
    char* buf;
    size_t room = seq_buffer_tail(m, &buf);
    seq_buf sb;
    seq_buf_init(&sb, buf, room);
    if (!it->second_pass) {
        if (it->cpu < 0) print_header(&sb, it->now);
        else print_cpu(&sb, it->now);
    } else if (it->cpu >= 0) {
        print_tickdevice(&sb);
    }
    // -1 reports that the text did not fit, instead of committing a truncated section.
    seq_buffer_commit(m, seq_buf_has_overflowed(&sb) ? -1 : (int)sb.len);
    return 0;
}

const seq_ops timer_list_seq_ops = {timer_list_start, timer_list_stop, timer_list_next, timer_list_show};

int timer_list_proc_init() {
    if (!proc_create_seq_private("timer_list", 0400, nullptr, &timer_list_seq_ops, sizeof(timer_list_iter), nullptr))
        return -ENOMEM;
    return 0;
}
device_initcall(timer_list_proc_init);
}  // namespace
