// The kept plan of the last prepared store is one for all trees, and trees
// under an outside lock are written with preemption on.  A task switched
// away while it takes its plan over must not come back to another task's:
// a data breakpoint on the plan's path stops the taking task in the middle
// of the copy, with a real-time thread waiting to keep a plan of its own.
#include <asm/processor.h>
#include <asm/switch_to.h>
#include <orvex/kthread.h>
#include <orvex/ktest.h>
#include <orvex/maple_tree.h>
#include <orvex/preempt.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/signal_types.h>

namespace {
void* tag(u32 v) { return (void*)(0x40000000ul + ((unsigned long)v << 2)); }

maple_tree theirs;
bool kept;

// Keeps a plan for an exact-fit store in another tree, then waits to be stopped.
int keep_another_plan(void*) {
    MTREE_CURSOR(mas, &theirs, 70, 70);
    mtree_cursor_store_kind(&mas, tag(999));
    WRITE_ONCE(kept, true);
    while (!kthread_should_stop()) schedule_timeout_uninterruptible(1);
    return 0;
}

// Reads of the eight bytes at addr (translated) stop in the breakpoint.
void watch_reads(unsigned long addr) {
    arch_hw_breakpoint bp{addr & ~7ul, 0x5, 8};
    current->thread.dabr = bp.address;
    current->thread.dabr_type = bp.type;
    current->thread.dabr_len = bp.len;
    breakpoint_set(&bp);
}

void unwatch() {
    current->thread.dabr = current->thread.dabr_type = current->thread.dabr_len = 0;
    arch_hw_breakpoint none{};
    breakpoint_set(&none);
}

// Fails the case and ends the run (no further runs).
#define RUN_ASSERT(expr)                                   \
    do {                                                   \
        kt->checks++;                                      \
        if (!(expr)) {                                     \
            ktest_fail(kt, __FILE__, __LINE__, #expr);     \
            return true;                                   \
        }                                                  \
    } while (0)

// One run of the race; false when the keeper ran before the take began
// (a tick between the wake-up and the store), so the breakpoint never
// stopped the copy and the run shows nothing.
bool race_once(ktest* kt) {
    maple_tree ours;
    mt_init_flags(&ours, MT_FLAGS_LOCK_EXTERN);
    mt_init_flags(&theirs, MT_FLAGS_LOCK_EXTERN);
    for (u32 i = 1; i <= 40; i++) {
        RUN_ASSERT(mtree_store_at(&ours, i * 2, tag(i), GFP_KERNEL) == 0);
        RUN_ASSERT(mtree_store_at(&theirs, i * 2, tag(100 + i), GFP_KERNEL) == 0);
    }
    kept = false;
    task_struct* keeper = kthread_create_on_node(keep_another_plan, nullptr, -1, "kt-keeper");
    RUN_ASSERT(!IS_ERR(keeper));
    sched_make_fifo_default(keeper);
    // An exact fit in our tree: the plan is kept and the store takes it.
    MTREE_CURSOR(mas, &ours, 30, 30);
    RUN_ASSERT(mtree_cursor_preallocate(&mas, tag(500), GFP_KERNEL) == 0);
    const unsigned long path = (unsigned long)maple_kept_path_address();
    watch_reads((path + 7) & ~7ul);  // a word only the copy of the path reads
    // The keeper becomes runnable and due, and runs at the next point
    // where this task may be switched away.
    preempt_disable();
    wake_up_process(keeper);
    preempt_enable_no_resched();
    mtree_cursor_store_prealloc(&mas, tag(500));
    const bool stopped = current->thread.dabr == 0;  // the breakpoint was hit
    if (!stopped) unwatch();
    current->thread.trap_nr = 0;
    sigdelset(&current->pending.signal, SIGTRAP);
    clear_tsk_thread_flag(current, TIF_SIGPENDING);
    kthread_stop(keeper);
    KT_CHECK(READ_ONCE(kept));
    KT_CHECK(mtree_load(&ours, 30) == tag(500));
    KT_CHECK(mtree_load(&theirs, 70) == tag(135));
    KT_CHECK(mtree_load(&theirs, 30) == tag(115));
    KT_CHECK_EQ(mt_validate(&ours), 0);
    KT_CHECK_EQ(mt_validate(&theirs), 0);
    mtree_clear(&ours);
    mtree_clear(&theirs);
    return stopped;
}
}  // namespace

KTEST(maple_kept_plan, a_switch_inside_the_take_keeps_the_takers_plan) {
    bool stopped = false;
    for (int run = 0; run < 5 && !stopped; run++) stopped = race_once(kt);
    KT_CHECK(stopped);
}
