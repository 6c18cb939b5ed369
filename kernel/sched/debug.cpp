// Scheduler reports: the task dump, the scheduler debug dump and the
// per-task scheduling file.
#include "sched.h"

#include <generated/utsrelease.h>

#include <orvex/pid.h>
#include <orvex/printk.h>
#include <orvex/seq_file.h>
#include <orvex/signal.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/timekeeping.h>

// Prints the state of the scheduler to the kernel log and to a per-task seq_file. A walk over the
// tasks dumps the stack of those that match a filter, and a walk without a filter goes on to the
// full dump of clocks, tunables, queues and one row per task. The fair queue's tree and sums are
// copied to locals under the run queue lock and printed after the unlock. Task lists are walked
// inside RCU read sections. The per-task file shows switch counts as differences from marks that a
// reset stores in the task.
extern "C" void show_stack(task_struct* t, unsigned long* sp, const char* loglvl);
extern "C" void workqueue_print_worker_info(const char* log_lvl, task_struct* task);
extern unsigned int sysctl_sched_tunable_scaling;

unsigned int sysctl_sched_features = 0xdf1cbdf;
// Indexed by sysctl_sched_tunable_scaling modulo 3, so the value 1 prints as logarithmic.
static const char* const tunable_names[] = {"none", "logarithmic", "linear"};

// A nanosecond count as "quotient.remainder" of milliseconds, with the
// sign in front of negative values (also those between -1 ms and 0).
struct split_ns {
    // The text lives inside the object, so several temporaries can serve one printk call without
    // sharing a buffer; each lasts until the end of the full expression that made it. The longest
    // text is a sign, 13 digits, a point, 6 digits and the terminator, 22 bytes.
    char text[32];
    explicit split_ns(s64 ns) {
        // The sign is split off first because -500 divided by 1000000 is plain 0 and would lose
        // it. -1500000 prints as -1.500000 and -500 as -0.000500.
        u64 mag = ns < 0 ? (u64)-ns : (u64)ns;
        snprintf(text, sizeof(text), "%s%llu.%06lu", ns < 0 ? "-" : "", mag / 1000000,
                 (unsigned long)(mag % 1000000));
    }
};

void sched_split_ns(s64 ns, char* buf, size_t size) { snprintf(buf, size, "%s", split_ns(ns).text); }

// Maps the highest set state bit to a letter; no bit at all gives R. A value of 0x5 has its top
// bit at position 2, so 32 minus the leading zeros is 3 and the letter is T.
char task_state_letter(const task_struct* p) {
    static const char letters[] = "RSDTtXZPI";
    unsigned int state = READ_ONCE(p->__state);
    unsigned int v;
    if (state & (TASK_RTLOCK_WAIT | TASK_FROZEN))
        v = TASK_UNINTERRUPTIBLE;
    else if ((state & TASK_IDLE) == TASK_IDLE)
        v = 0x80;
    else
        v = (state | (unsigned)p->exit_state) & 0x7f;
    // __builtin_clz is undefined for 0, hence the test. The largest value, 0x80, gives 32 - 24 =
    // 8, the index of the last letter.
    int bit = v ? 32 - __builtin_clz(v) : 0;
    return letters[bit];
}

void task_dump_one(task_struct* p) {
    // Without a stack there is nothing for show_stack to walk, so the task is left out of the
    // dump.
    if (!p->stack) return;
    char letter = task_state_letter(p);
    printk(KERN_INFO "task:%-15.15s state:%c", p->comm, letter);
    if (!READ_ONCE(p->__state)) printk(KERN_CONT "  running task    ");
    // The parent can change or exit during the read; the read section keeps the task it points to
    // from being freed. RCU read sections nest, so a caller may already be inside one.
    rcu_read_lock();
    int ppid = p->real_parent ? p->real_parent->pid : 0;
    rcu_read_unlock();
    printk(KERN_CONT " stack:%-5lu pid:%-5d tgid:%-5d ppid:%-6d task_flags:0x%04lx flags:0x%08lx\n", 0ul, p->pid,
           p->tgid, ppid, p->process_flags, p->flags);
    workqueue_print_worker_info(KERN_INFO, p);
    show_stack(p, nullptr, KERN_INFO);
}

// Calls fn for the idle task and every thread of every process.
template <typename F>
static void for_each_task(F fn) {
    // The idle task is the head of the list, and list_for_each_entry skips its head, so it is
    // passed to fn by hand. Both callers hold the RCU read lock across the whole walk.
    fn(&init_task);
    task_struct* g;
    list_for_each_entry(g, &init_task.tasks, tasks) {
        // No signal structure means no thread list, so the task itself is reported.
        if (!g->signal) {
            fn(g);
            continue;
        }
        task_struct* t;
        list_for_each_entry(t, &g->signal->thread_head, thread_node) fn(t);
    }
}

// A filter of 0 selects every task and adds the scheduler dump. Otherwise a task needs one bit in
// common with the filter. When the filter is exactly TASK_UNINTERRUPTIBLE, tasks that also carry
// TASK_NOLOAD are left out, which keeps idle waiters from hiding the blocked tasks.
void sched_print_task_states(unsigned int filter) {
    rcu_read_lock();
    for_each_task([filter](task_struct* p) {
        unsigned int state = READ_ONCE(p->__state);
        if (!filter || ((state & filter) && !(filter == TASK_UNINTERRUPTIBLE && (state & TASK_NOLOAD))))
            task_dump_one(p);
    });
    rcu_read_unlock();
    if (!filter) sched_debug_dump();
}

// Index of the top set bit of the magnitude: 1024 and -1024 both give 10, 1 gives 0. Zero gives
// -1, since __builtin_clzll has no defined result for it.
static int highest_bit(s64 v) {
    u64 m = v < 0 ? (u64)-v : (u64)v;
    return m ? 63 - __builtin_clzll(m) : -1;
}

// Returns the average but also moves zero_vruntime and sum_w_vruntime to it, so it is called with
// the run queue locked.
u64 fair_avg_vruntime(cfs_rq* cfs);

void sched_debug_dump() {
    run_queue* rq = this_rq();
    // Interrupts stay off so that the clocks are read close together; a handler running in between
    // would show up as a difference between them.
    unsigned long f = arch_local_irq_save();
    u64 ktime = (u64)ktime_get(), sclk = sched_clock(), cclk = sched_clock();
    arch_local_irq_restore(f);
    const char* version = UTS_VERSION;
    // The precision ends the version text at its first space, so a string that starts with "#7
    // SMP" prints as #7.
    printk(KERN_CONT "Sched Debug Version: v0.11, %s %.*s\n", UTS_RELEASE, (int)strcspn(version, " "), version);
    printk(KERN_CONT "%-40s: %s\n", "ktime", split_ns((s64)ktime).text);
    printk(KERN_CONT "%-40s: %s\n", "sched_clk", split_ns((s64)sclk).text);
    printk(KERN_CONT "%-40s: %s\n", "cpu_clk", split_ns((s64)cclk).text);
    printk(KERN_CONT "%-40s: %lu\n", "jiffies", jiffies);
    printk(KERN_CONT "\nsysctl_sched\n");
    printk(KERN_CONT "  .%-40s: %s\n", "sysctl_sched_base_slice", split_ns((s64)sysctl_sched_base_slice).text);
    printk(KERN_CONT "  .%-40s: %u\n", "sysctl_sched_features", sysctl_sched_features);
    printk(KERN_CONT "  .%-40s: %d (%s)\n", "sysctl_sched_tunable_scaling", sysctl_sched_tunable_scaling,
           tunable_names[sysctl_sched_tunable_scaling % 3]);
    printk(KERN_CONT "\ncpu#%d\n", 0);
    printk(KERN_CONT "  .%-30s: %u\n", "nr_running", rq->nr_running);
    printk(KERN_CONT "  .%-30s: %llu\n", "nr_switches", rq->nr_switches);
    printk(KERN_CONT "  .%-30s: %d\n", "nr_uninterruptible", rq->nr_uninterruptible);
    // next_balance holds jiffies. The split merely places a point before the last six digits, so
    // 4294967 appears as 4.294967.
    printk(KERN_CONT "  .%-30s: %s\n", "next_balance", split_ns((s64)rq->next_balance).text);
    printk(KERN_CONT "  .%-30s: %d\n", "curr->pid", rq->curr->pid);
    printk(KERN_CONT "  .%-30s: %s\n", "clock", split_ns((s64)rq->clock).text);
    printk(KERN_CONT "  .%-30s: %s\n", "clock_task", split_ns((s64)rq->clock_task).text);
    printk(KERN_CONT "  .%-30s: %llu\n", "avg_idle", rq->avg_idle);
    printk(KERN_CONT "  .%-30s: %llu\n", "max_idle_balance_cost", rq->max_idle_balance_cost);
    // The fair queue, read with the run queue locked.
    rq_lock_state rf;
    // The tree and the sums are copied in one locked section so that they belong together; the
    // slow printing waits until the lock is dropped.
    sched_rq_lock_irqsave(rq, &rf);
    cfs_rq* cfs = &rq->cfs;
    // The tree is in deadline order, so these are the earliest and latest deadlines, not the
    // extremes of vruntime, and the spread printed below can be negative. The running entity is
    // not in the tree. An empty tree leaves -1 in each value, shown as -0.000001, with a spread of
    // 0.
    rb_tree_node* l = rb_first_cached(&cfs->timeline);
    rb_tree_node* r = rb_last(&cfs->timeline.rb_root);
    s64 left_dl = l ? (s64)rb_entry(l, fair_entity, tree_node)->deadline : -1;
    s64 left_v = l ? (s64)rb_entry(l, fair_entity, tree_node)->vruntime : -1;
    s64 right_v = r ? (s64)rb_entry(r, fair_entity, tree_node)->vruntime : -1;
    // Read before fair_avg_vruntime, which shifts both. With zero 1000, sum 2048, weight 1024 and
    // no fair task running, the report shows 1000 and 2048 beside an average of 1002.
    s64 zero = (s64)cfs->zero_vruntime, sum = cfs->sum_w_vruntime;
    u64 weight = cfs->sum_weight;
    s64 avg = (s64)fair_avg_vruntime(cfs);
    sched_rq_unlock_irqrestore(rq, &rf);
    printk(KERN_CONT "\ncfs_rq[%d]:\n", 0);
    printk(KERN_CONT "  .%-30s: %s\n", "left_deadline", split_ns(left_dl).text);
    printk(KERN_CONT "  .%-30s: %s\n", "left_vruntime", split_ns(left_v).text);
    printk(KERN_CONT "  .%-30s: %s\n", "zero_vruntime", split_ns(zero).text);
    printk(KERN_CONT "  .%-30s: %lld (%d bits)\n", "sum_w_vruntime", sum, highest_bit(sum));
    printk(KERN_CONT "  .%-30s: %llu\n", "sum_weight", weight);
    printk(KERN_CONT "  .%-30s: %u\n", "sum_shift", cfs->sum_shift);
    printk(KERN_CONT "  .%-30s: %s\n", "avg_vruntime", split_ns(avg).text);
    printk(KERN_CONT "  .%-30s: %s\n", "right_vruntime", split_ns(right_v).text);
    printk(KERN_CONT "  .%-30s: %s\n", "spread", split_ns(right_v - left_v).text);
    printk(KERN_CONT "  .%-30s: %d\n", "nr_queued", cfs->nr_entities);
    printk(KERN_CONT "  .%-30s: %d\n", "h_nr_runnable", cfs->h_nr_runnable);
    printk(KERN_CONT "  .%-30s: %d\n", "h_nr_queued", cfs->h_nr_queued);
    printk(KERN_CONT "  .%-30s: %d\n", "h_nr_idle", cfs->h_nr_idle);
    printk(KERN_CONT "  .%-30s: %ld\n", "load", (long)cfs->load.weight);
    printk(KERN_CONT "  .%-30s: %lu\n", "load_avg", cfs->avg.load_avg);
    printk(KERN_CONT "  .%-30s: %lu\n", "runnable_avg", cfs->avg.runnable_avg);
    printk(KERN_CONT "  .%-30s: %lu\n", "util_avg", cfs->avg.util_avg);
    printk(KERN_CONT "  .%-30s: %u\n", "util_est", cfs->avg.util_est);
    printk(KERN_CONT "  .%-30s: %ld\n", "removed.load_avg", (long)cfs->removed.load_avg);
    printk(KERN_CONT "  .%-30s: %ld\n", "removed.util_avg", (long)cfs->removed.util_avg);
    printk(KERN_CONT "  .%-30s: %ld\n", "removed.runnable_avg", (long)cfs->removed.runnable_avg);
    printk(KERN_CONT "\nrt_rq[%d]:\n", 0);
    printk(KERN_CONT "  .%-30s: %lu\n", "rt_nr_running", (unsigned long)rq->rt.rt_nr_running);
    printk(KERN_CONT "\ndl_rq[%d]:\n", 0);
    printk(KERN_CONT "  .%-30s: %lu\n", "dl_nr_running", (unsigned long)rq->dl.dl_nr_running);
    printk(KERN_CONT "  .%-30s: %lld\n", "dl_bw->bw", (long long)rq->root_dom->dl_bw.bw);
    printk(KERN_CONT "  .%-30s: %lld\n", "dl_bw->total_bw", (long long)rq->root_dom->dl_bw.total_bw);
    printk(KERN_CONT "\nrunnable tasks:\n");
    printk(KERN_CONT " S            task   PID       vruntime   eligible    deadline             slice          sum-exec      switches  prio         wait-time        sum-sleep       sum-block\n");
    printk(KERN_CONT "-------------------------------------------------------------------------------------------------------------------------------------------------------------------------\n");
    rcu_read_lock();
    for_each_task([rq](task_struct* p) {
        // Two characters and a terminator: a marker and the state letter. The current task is
        // shown as >R whatever its state field says, since it may already have set a sleeping
        // state.
        char st[3] = {' ', task_state_letter(p), 0};
        if (p == rq->curr) st[0] = '>', st[1] = 'R';
        // The average call above has just moved zero_vruntime to the queue's average, so a task at
        // or behind it counts as eligible. With zero at 1000, a vruntime of 990 gives E and 1005
        // gives N. The signed difference stays right when virtual time wraps.
        bool eligible = (s64)(p->se.vruntime - rq->cfs.zero_vruntime) <= 0;
        printk(KERN_CONT "%s %15s %5d %16s   %c   %16s %c %16s %16s %9lu   %5d ", st, p->comm, p->pid,
               split_ns((s64)p->se.vruntime).text, eligible ? 'E' : 'N', split_ns((s64)p->se.deadline).text,
               p->se.slice_from_user ? 'S' : ' ', split_ns((s64)p->se.slice).text,
               split_ns((s64)p->se.sum_exec_runtime).text, p->nvcsw + p->nivcsw, p->prio);
        // The wait, sleep and block columns are constant zeros that keep the row in line with the
        // heading.
        printk(KERN_CONT "%9lld.%06ld %9lld.%06ld %9lld.%06ld\n", 0ll, 0l, 0ll, 0l, 0ll, 0l);
    });
    rcu_read_unlock();
}

// Starts the report's counts again from zero. The switch counts stay as
// they are for the process accounting and the waits on a task's switches;
// the report reads them against the marks taken here.
void sched_task_report_reset(task_struct* p) {
    // This count has no mark of its own and is cleared in place.
    p->se.nr_migrations = 0;
    WRITE_ONCE(p->report_nvcsw_base, READ_ONCE(p->nvcsw));
    WRITE_ONCE(p->report_nivcsw_base, READ_ONCE(p->nivcsw));
}

// The per-task scheduling file of /proc/<pid>/sched.
void sched_task_stats_show(task_struct* p, pid_namespace* ns, seq_file* m) {
    // A task without a signal structure is reported as a single thread.
    int threads = p->signal ? p->signal->nr_threads : 1;
    seq_printf(m, "%s (%d, #threads: %d)\n", p->comm, __task_pid_nr_ns(p, PIDTYPE_PID, ns), threads);
    seq_printf(m, "-------------------------------------------------------------------\n");
    seq_printf(m, "%-45s:%21s\n", "se.exec_start", split_ns((s64)p->se.exec_start).text);
    seq_printf(m, "%-45s:%21s\n", "se.vruntime", split_ns((s64)p->se.vruntime).text);
    seq_printf(m, "%-45s:%21s\n", "se.sum_exec_runtime", split_ns((s64)p->se.sum_exec_runtime).text);
    // A mark of 500 and a count of 507 give 7, and unsigned subtraction stays right across a wrap.
    // The total is built from the same two differences, so the three lines agree.
    unsigned long nv = READ_ONCE(p->nvcsw) - READ_ONCE(p->report_nvcsw_base);
    unsigned long niv = READ_ONCE(p->nivcsw) - READ_ONCE(p->report_nivcsw_base);
    seq_printf(m, "%-45s:%21llu\n", "se.nr_migrations", p->se.nr_migrations);
    seq_printf(m, "%-45s:%21lu\n", "nr_switches", nv + niv);
    seq_printf(m, "%-45s:%21lu\n", "nr_voluntary_switches", nv);
    seq_printf(m, "%-45s:%21lu\n", "nr_involuntary_switches", niv);
    seq_printf(m, "%-45s:%21lu\n", "se.load.weight", (unsigned long)p->se.load.weight);
    seq_printf(m, "%-45s:%21llu\n", "se.avg.load_sum", p->se.avg.load_sum);
    seq_printf(m, "%-45s:%21llu\n", "se.avg.runnable_sum", p->se.avg.runnable_sum);
    seq_printf(m, "%-45s:%21u\n", "se.avg.util_sum", p->se.avg.util_sum);
    seq_printf(m, "%-45s:%21lu\n", "se.avg.load_avg", p->se.avg.load_avg);
    seq_printf(m, "%-45s:%21lu\n", "se.avg.runnable_avg", p->se.avg.runnable_avg);
    seq_printf(m, "%-45s:%21lu\n", "se.avg.util_avg", p->se.avg.util_avg);
    seq_printf(m, "%-45s:%21llu\n", "se.avg.last_update_time", p->se.avg.last_update_time);
    // The top bit is kept out of the printed number, as the enqueue and dequeue paths of the fair
    // class do in their sums.
    seq_printf(m, "%-45s:%21u\n", "se.avg.util_est", p->se.avg.util_est & 0x7fffffffu);
    seq_printf(m, "%-45s:%21u\n", "policy", p->policy);
    seq_printf(m, "%-45s:%21d\n", "prio", p->prio);
    // Printed in plain nanoseconds, unlike the split values above: the default slice reads 700000.
    if (p->policy == SCHED_NORMAL || p->policy == SCHED_BATCH)
        seq_printf(m, "%-45s:%21llu\n", "se.slice", p->se.slice);
    if (p->policy == SCHED_DEADLINE) {
        seq_printf(m, "%-45s:%21lld\n", "dl.runtime", p->dl.runtime);
        seq_printf(m, "%-45s:%21llu\n", "dl.deadline", p->dl.deadline);
    }
    // Two readings in a row show what one clock read costs.
    u64 t0 = sched_clock(), t1 = sched_clock();
    seq_printf(m, "%-45s:%21llu\n", "clock-delta", t1 - t0);
}
