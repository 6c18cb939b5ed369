// A tmpfs inode's block count under charges and uncharges from several
// tasks at once: every charge given back leaves it where it was, however
// the tasks are preempted in between.
#include <orvex/delay.h>
#include <orvex/err.h>
#include <orvex/fs.h>
#include <orvex/jiffies.h>
#include <orvex/time.h>
#include <orvex/kthread.h>
#include <orvex/ktest.h>
#include <orvex/pagemap.h>

#include "shmem.h"

namespace {

// Long enough for the tasks to be switched a few hundred times.
constexpr unsigned long kRaceMs = 400;
constexpr int kTasks = 3;
inode* kt_inode;
int kt_finished, kt_refused;
unsigned long kt_end;
long kt_rounds;

int charge_and_give_back(void*) {
    long rounds = 0;
    for (; time_is_after_jiffies(READ_ONCE(kt_end)); rounds++) {
        if (shmem_blocks_charge(kt_inode, 1)) {
            __atomic_add_fetch(&kt_refused, 1, __ATOMIC_RELAXED);
            continue;
        }
        shmem_blocks_uncharge(kt_inode, 1);
    }
    __atomic_add_fetch(&kt_rounds, rounds, __ATOMIC_RELAXED);
    __atomic_add_fetch(&kt_finished, 1, __ATOMIC_RELAXED);
    return 0;
}

}  // namespace

// The unmended count was a plain 64-bit add and subtract: a task
// preempted between the load and the store of one lost the other tasks'
// changes, and the inode was evicted with a count left (a kernel
// warning). Unmended, this case left the count 48 blocks off.
KTEST(shmem_blocks, racing_charges_leave_the_count_unchanged) {
    file* f = shmem_kernel_file_setup("kt_blocks", PAGE_SIZE, 0);
    KT_ASSERT(!IS_ERR(f));
    kt_inode = f->inode;
    const u64 before = kt_inode->i_block_count;
    kt_finished = kt_refused = 0;
    kt_rounds = 0;
    kt_end = jiffies + msecs_to_jiffies(kRaceMs);
    for (int t = 0; t < kTasks; t++)
        KT_ASSERT(!IS_ERR(kthread_run_on_node(charge_and_give_back, nullptr, -1, "kt_blocks")));
    for (int i = 0; i < 60000 && READ_ONCE(kt_finished) < kTasks; i++) msleep(1);
    KT_ASSERT(READ_ONCE(kt_finished) == kTasks);
    ktest_diag("%ld rounds, %d refused charges; block count %llu, was %llu", kt_rounds, kt_refused,
               kt_inode->i_block_count, before);
    KT_CHECK_EQ(kt_inode->i_block_count, before);
    // Evicted with its count at 0: no warning.
    ktest_log_text warn = {"WARNING: mm/shmem.cpp", 0};
    ktest_log_watch(&warn, 1);
    fput(f);
    ktest_log_unwatch();
    KT_CHECK_EQ(warn.seen, 0u);
}
