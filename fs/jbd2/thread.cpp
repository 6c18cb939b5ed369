// The commit thread of each journal, its timer, commit requests and waits,
// the statistics file /proc/fs/jbd2/<name>/info and the layer's start-up.
#include <orvex/bug.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/jbd2.h>
#include <orvex/jiffies.h>
#include <orvex/kthread.h>
#include <orvex/printk.h>
#include <orvex/proc_fs.h>
#include <orvex/sched.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "jbd2_internal.h"

// Runs a commit thread for each journal and lets other tasks ask it for a commit and wait for the
// outcome. A request stores a transaction id in j_commit_request and wakes the thread, which
// commits until j_commit_sequence matches and then wakes the waiters; an expired transaction takes
// the same path by way of the timer. These ids, the journal flags and the transaction pointers are
// guarded by j_state_lock, which is dropped before a sleep. Fast commits use the same flags to
// keep other commits out. The rest prints a snapshot of the statistics and sets up the slab
// caches.
static void commit_timeout(wheel_timer* t) {
    jbd2_journal* j = container_of(t, jbd2_journal, j_commit_timer);
    // The callback only wakes the thread. kjournald2 itself compares jiffies with t_expires, so an
    // early wake-up merely sends it back to sleep.
    wake_up_process(j->j_task);
}

// Each pass commits what is requested, or else sleeps and then turns an expired transaction into a
// request. JBD2_UNMOUNT is tested ahead of both, so the thread does not pick up a request still
// open when that flag goes up.
static int kjournald2(void* arg) {
    jbd2_journal* j = (jbd2_journal*)arg;
    timer_setup(&j->j_commit_timer, commit_timeout, 0);
    j->j_task = current;
    // Releases jbd2_commit_thread_start, which sleeps until j_task is set.
    wake_up_all(&j->j_wait_done_commit);
    spin_lock(&j->j_state_lock);
    while (!(j->j_flags & JBD2_UNMOUNT)) {
        if (j->j_commit_sequence != j->j_commit_request) {
            // The lock has to go first: timer_delete_sync waits for a running callback, and a
            // commit sleeps.
            spin_unlock(&j->j_state_lock);
            timer_delete_sync(&j->j_commit_timer);
            jbd2_commit_run(j);
            spin_lock(&j->j_state_lock);
            // Starts over instead of sleeping, since a new request or the unmount flag may have
            // come in while the lock was dropped.
            continue;
        }
        wake_up_all(&j->j_wait_done_commit);
        DEFINE_WAIT(wait);
        // Queueing ahead of the tests below keeps a wake-up from being lost between test and
        // sleep: it makes the task runnable again, and schedule() soon returns.
        prepare_to_wait(&j->j_wait_commit, &wait, TASK_INTERRUPTIBLE);
        jbd2_transaction* t = j->j_running_transaction;
        bool should_sleep = !(j->j_flags & JBD2_UNMOUNT) && j->j_commit_sequence == j->j_commit_request &&
                            (!t || time_before(jiffies, t->t_expires));
        if (should_sleep) {
            spin_unlock(&j->j_state_lock);
            schedule();
            spin_lock(&j->j_state_lock);
        }
        finish_wait(&j->j_wait_commit, &wait);
        // Read again because the lock was dropped while sleeping, and the running transaction may
        // have changed.
        t = j->j_running_transaction;
        // Expiry becomes an ordinary request that the next pass commits. The limit is inclusive:
        // with t_expires at 5000, a wake-up at jiffies 5000 already counts.
        if (t && time_after_eq(jiffies, t->t_expires)) j->j_commit_request = t->t_tid;
    }
    spin_unlock(&j->j_state_lock);
    // The timer must be gone before j_task is cleared, because commit_timeout hands j_task to
    // wake_up_process.
    timer_delete_sync(&j->j_commit_timer);
    j->j_task = nullptr;
    wake_up_all(&j->j_wait_done_commit);
    return 0;
}

// Returns once the thread has set j_task, so the timer callback has a task to wake before a
// transaction can arm it. A failed creation gives the negative error from the pointer.
int jbd2_commit_thread_start(jbd2_journal* j) {
    task_struct* t = kthread_create_on_node(kjournald2, j, -1, "jbd2/%s", j->j_devname);
    if (IS_ERR(t)) return (int)PTR_ERR(t);
    wake_up_process(t);
    wait_event(j->j_wait_done_commit, j->j_task != nullptr);
    return 0;
}

// Sets the flag under the lock, then sleeps until the thread has cleared j_task. With no thread
// running the loop is skipped and only the flag stays behind.
void jbd2_commit_thread_stop(jbd2_journal* j) {
    spin_lock(&j->j_state_lock);
    j->j_flags |= JBD2_UNMOUNT;
    while (j->j_task) {
        spin_unlock(&j->j_state_lock);
        wake_up(&j->j_wait_commit);
        wait_event(j->j_wait_done_commit, j->j_task == nullptr);
        spin_lock(&j->j_state_lock);
    }
    spin_unlock(&j->j_state_lock);
}

// The caller holds j_state_lock. Returns 1 only when this call recorded the request: with
// transaction 8 running and request 7, asking for 8 gives 1 and asking again gives 0. An id at or
// behind the last request gives a quiet 0; a later one that is not running gives the warning.
int __jbd2_commit_request(jbd2_journal* j, u32 tid) {
    if (j->j_commit_request == tid) return 0;
    if (j->j_running_transaction && j->j_running_transaction->t_tid == tid) {
        j->j_commit_request = tid;
        j->j_running_transaction->t_requested = jiffies;
        wake_up(&j->j_wait_commit);
        return 1;
    }
    if (!tid_geq(j->j_commit_request, tid))
        WARN_ONCE(1, "JBD2: bad log_start_commit: %u %u %u %u\n", j->j_commit_request, j->j_commit_sequence, tid,
                  j->j_running_transaction ? j->j_running_transaction->t_tid : 0);
    return 0;
}

int jbd2_commit_request(jbd2_journal* j, u32 tid) {
    spin_lock(&j->j_state_lock);
    int r = __jbd2_commit_request(j, tid);
    spin_unlock(&j->j_state_lock);
    return r;
}

// Returns true when there is a transaction to wait for, with its id in ptid if that is given. The
// running one is preferred and gets requested; a committing one needs no request.
bool jbd2_commit_start_current(jbd2_journal* j, u32* ptid) {
    bool ret = false;
    spin_lock(&j->j_state_lock);
    if (j->j_running_transaction) {
        u32 tid = j->j_running_transaction->t_tid;
        // The result is ignored, as 0 here means that the commit was already requested.
        __jbd2_commit_request(j, tid);
        if (ptid) *ptid = tid;
        ret = true;
    } else if (j->j_committing_transaction) {
        if (ptid) *ptid = j->j_committing_transaction->t_tid;
        ret = true;
    }
    spin_unlock(&j->j_state_lock);
    return ret;
}

// Sleeps until j_commit_sequence reaches tid. It records no request, so callers make one first. An
// aborted journal gives -EIO even for a tid that committed long ago.
int jbd2_commit_wait(jbd2_journal* j, u32 tid) {
    spin_lock(&j->j_state_lock);
    while (tid_gt(tid, j->j_commit_sequence)) {
        spin_unlock(&j->j_state_lock);
        wake_up(&j->j_wait_commit);
        // A cleared j_task also ends the wait, as no thread is left to advance the sequence.
        wait_event(j->j_wait_done_commit, !tid_gt(tid, j->j_commit_sequence) || !j->j_task);
        spin_lock(&j->j_state_lock);
        if (!j->j_task && tid_gt(tid, j->j_commit_sequence)) break;
    }
    spin_unlock(&j->j_state_lock);
    return jbd2_is_aborted(j) ? -EIO : 0;
}

// Returns 0 with nothing to wait for, 1 after a successful wait, or a negative error. A task with
// an open handle skips the running transaction, because its own handle would hold up that commit
// forever, and waits for the committing one if there is one.
static int __jbd2_commit_force(jbd2_journal* j) {
    jbd2_transaction* t = nullptr;
    bool need_request = false;
    spin_lock(&j->j_state_lock);
    if (j->j_running_transaction && !jbd2_current_handle()) {
        t = j->j_running_transaction;
        need_request = tid_gt(t->t_tid, j->j_commit_request);
    } else if (j->j_committing_transaction) {
        t = j->j_committing_transaction;
    }
    if (!t) {
        spin_unlock(&j->j_state_lock);
        return 0;
    }
    // The id is copied under the lock since the transaction may be freed once the lock is dropped.
    u32 tid = t->t_tid;
    if (need_request) __jbd2_commit_request(j, tid);
    spin_unlock(&j->j_state_lock);
    int err = jbd2_commit_wait(j, tid);
    return err ? err : 1;
}

int jbd2_commit_force(jbd2_journal* j) {
    BUG_ON(jbd2_current_handle());
    int r = __jbd2_commit_force(j);
    return r > 0 ? 0 : r;
}

// False covers both cases: nothing to wait for, and a failed commit.
bool jbd2_commit_force_nested(jbd2_journal* j) { return __jbd2_commit_force(j) > 0; }

// Requests the commit if needed and waits for it. A tid that is neither running nor committing
// gives 0 at once, without a look at the abort state.
int jbd2_commit_complete(jbd2_journal* j, u32 tid) {
    bool wait = false;
    spin_lock(&j->j_state_lock);
    if (j->j_running_transaction && j->j_running_transaction->t_tid == tid) {
        if (j->j_commit_request != tid) __jbd2_commit_request(j, tid);
        wait = true;
    } else if (j->j_committing_transaction && j->j_committing_transaction->t_tid == tid) {
        wait = true;
    }
    spin_unlock(&j->j_state_lock);
    return wait ? jbd2_commit_wait(j, tid) : 0;
}

// Tells whether the commit of tid has a device flush still to come, so that a caller may rely on
// it instead of sending its own.
bool jbd2_commit_sends_flush(jbd2_journal* j, u32 tid) {
    bool ret = false;
    if (!(j->j_flags & JBD2_BARRIER)) return false;
    spin_lock(&j->j_state_lock);
    if (!tid_gt(tid, j->j_commit_sequence)) goto out;
    if (j->j_committing_transaction && j->j_committing_transaction->t_tid == tid) {
        jbd2_transaction* t = j->j_committing_transaction;
        // With the file system on a separate device, only the data flush helps, and only if it was
        // asked for and has not been reached. On a shared device the journal flush serves both.
        if (j->j_fs_dev != j->j_dev) ret = t->t_need_data_flush && t->t_state < T_COMMIT_DFLUSH;
        else ret = t->t_state < T_COMMIT_JFLUSH;
        goto out;
    }
    if (j->j_running_transaction && j->j_running_transaction->t_tid == tid) {
        // The transaction is still open, so asking now is early enough for its commit to include
        // the data flush.
        j->j_running_transaction->t_need_data_flush = 1;
        ret = true;
        goto out;
    }
    WARN_ON_ONCE(1);
out:
    spin_unlock(&j->j_state_lock);
    return ret;
}

// ---- the fast-commit area ----

int jbd2_fc_commit_begin(jbd2_journal* j, u32 tid) {
    // Claims the fast-commit area by setting JBD2_FAST_COMMIT_ONGOING; on success one of the two
    // end calls must follow. It needs at least one full commit behind it.
    if (jbd2_is_aborted(j)) return -EIO;
    if (!j->j_stats.ts_commits) return -EINVAL;
    spin_lock(&j->j_state_lock);
    if (!tid_gt(tid, j->j_commit_sequence)) {
        spin_unlock(&j->j_state_lock);
        return -EALREADY;
    }
    if (j->j_flags & (JBD2_FAST_COMMIT_ONGOING | JBD2_FULL_COMMIT_ONGOING)) {
        DEFINE_WAIT(wait);
        // Queued before the lock is dropped, so the wake-up from fc_end cannot slip by. After the
        // sleep the area is still not claimed, which is why the result is -EALREADY.
        prepare_to_wait(&j->j_fc_wait, &wait, TASK_UNINTERRUPTIBLE);
        spin_unlock(&j->j_state_lock);
        schedule();
        finish_wait(&j->j_fc_wait, &wait);
        return -EALREADY;
    }
    j->j_flags |= JBD2_FAST_COMMIT_ONGOING;
    spin_unlock(&j->j_state_lock);
    return 0;
}

// Both ways of ending a fast commit. The cleanup callback runs while the ongoing flag still keeps
// others out; a fallback then waits for the full commit of the running transaction, if there is
// one.
static int fc_end(jbd2_journal* j, bool fallback) {
    u32 tid = 0;
    if (fallback) {
        spin_lock(&j->j_state_lock);
        tid = j->j_running_transaction ? j->j_running_transaction->t_tid : 0;
        spin_unlock(&j->j_state_lock);
    }
    if (j->j_fc_cleanup_callback) j->j_fc_cleanup_callback(j, 0, tid);
    spin_lock(&j->j_state_lock);
    j->j_flags &= ~JBD2_FAST_COMMIT_ONGOING;
    // Set under the same lock hold that clears the fast flag, leaving no gap for another fast
    // commit to begin.
    if (fallback) j->j_flags |= JBD2_FULL_COMMIT_ONGOING;
    spin_unlock(&j->j_state_lock);
    wake_up(&j->j_fc_wait);
    return fallback && tid ? jbd2_commit_complete(j, tid) : 0;
}

int jbd2_fc_commit_end(jbd2_journal* j) { return fc_end(j, false); }
int jbd2_fc_commit_end_fallback(jbd2_journal* j) { return fc_end(j, true); }

int jbd2_fc_buffer_get(jbd2_journal* j, buffer_head** bh_out) {
    // The end is exclusive: with the area from 900 to 1000, offset 99 gives block 999 and offset
    // 100 is refused.
    if (j->j_fc_first + j->j_fc_off >= j->j_fc_last) return -EINVAL;
    unsigned long off = j->j_fc_off++;
    unsigned long blocknr = j->j_fc_first + off;
    u64 phys;
    int err = jbd2_journal_bmap(j, blocknr, &phys);
    if (err) return err;
    buffer_head* bh = bdev_getblk(j->j_dev, phys, j->j_blocksize, GFP_NOFS);
    if (!bh) return -ENOMEM;
    // The array keeps the reference from bdev_getblk; the wait or release function drops it, not
    // the caller.
    j->j_fc_wbuf[off] = bh;
    *bh_out = bh;
    return 0;
}

// Waits for the last count buffers, newest first: with j_fc_off 5 and count 2, slots 4 and 3.
// Finished slots are released and emptied.
int jbd2_fc_buffers_wait(jbd2_journal* j, int count) {
    for (int i = (int)j->j_fc_off - 1; i >= (int)j->j_fc_off - count && i >= 0; i--) {
        buffer_head* bh = j->j_fc_wbuf[i];
        if (!bh) continue;
        wait_on_buffer(bh);
        if (!buffer_uptodate(bh)) {
            // Moves the end back to just above the failed slot, so that jbd2_fc_buffers_release
            // starts at a filled one.
            j->j_fc_off = (unsigned long)i + 1;
            return -EIO;
        }
        __brelse(bh);
        j->j_fc_wbuf[i] = nullptr;
    }
    return 0;
}

// Walks down from j_fc_off and stops at the first empty slot.
void jbd2_fc_buffers_release(jbd2_journal* j) {
    for (int i = (int)j->j_fc_off - 1; i >= 0; i--) {
        buffer_head* bh = j->j_fc_wbuf[i];
        if (!bh) break;
        __brelse(bh);
        j->j_fc_wbuf[i] = nullptr;
    }
}

// ---- statistics ----

static proc_dir_entry* proc_jbd2_stats;

// A private copy of the figures for each open of the file, so printing needs no journal lock and
// the lines agree with each other.
struct jbd2_stats_reader {
    jbd2_stats stats;
    jbd2_journal* journal;
    u32 max_buffers;
    u64 avg_commit;
};

// The file has a single record. The value 1 is just a non-null token for it, and a later position
// ends the output.
static void* jbd2_seq_info_start(seq_file*, s64* pos) { return *pos ? nullptr : (void*)1; }
static void* jbd2_seq_info_next(seq_file*, void*, s64* pos) {
    ++*pos;
    return nullptr;
}
static void jbd2_seq_info_stop(seq_file*, void*) {}

static int jbd2_seq_info_show(seq_file* m, void*) {
    auto* r = (jbd2_stats_reader*)m->sf_private;
    jbd2_stats& c = r->stats;
    seq_printf(m, "%lu transactions (%lu requested), each up to %u blocks\n", (unsigned long)c.ts_commits,
               (unsigned long)c.ts_requested, (unsigned)r->max_buffers);
    // Without commits the averages below would divide by zero. Requested commits can be zero on
    // their own, hence the separate test for the request delay.
    if (!c.ts_commits) return 0;
    seq_printf(m, "average: \n  %ums waiting for transaction\n", c.ts_wait / c.ts_commits);
    seq_printf(m, "  %ums request delay\n", c.ts_requested ? c.ts_request_delay / c.ts_requested : 0);
    seq_printf(m, "  %ums running transaction\n", c.ts_running / c.ts_commits);
    seq_printf(m, "  %ums transaction was being locked\n", c.ts_locked / c.ts_commits);
    seq_printf(m, "  %ums flushing data (in ordered mode)\n", c.ts_flushing / c.ts_commits);
    seq_printf(m, "  %ums logging transaction\n", c.ts_logging / c.ts_commits);
    seq_printf(m, "  %lluus average transaction commit time\n", (unsigned long long)(r->avg_commit / 1000));
    seq_printf(m, "  %lu handles per transaction\n", (unsigned long)(c.ts_handle_count / c.ts_commits));
    seq_printf(m, "  %lu blocks per transaction\n", (unsigned long)(c.ts_blocks / c.ts_commits));
    seq_printf(m, "  %lu logged blocks per transaction\n", (unsigned long)(c.ts_blocks_logged / c.ts_commits));
    return 0;
}

static const seq_ops jbd2_seq_info_ops = {jbd2_seq_info_start, jbd2_seq_info_stop, jbd2_seq_info_next,
                                          jbd2_seq_info_show};

static int jbd2_seq_info_open(inode* i, file* f) {
    jbd2_journal* j = (jbd2_journal*)pde_data(i);
    auto* r = (jbd2_stats_reader*)kzalloc(sizeof(jbd2_stats_reader), GFP_KERNEL);
    if (!r) return -ENOMEM;
    spin_lock(&j->j_history_lock);
    r->stats = j->j_stats;
    r->max_buffers = (u32)j->j_max_transaction_buffers;
    r->avg_commit = j->j_average_commit_time;
    spin_unlock(&j->j_history_lock);
    r->journal = j;
    int err = seq_open(f, &jbd2_seq_info_ops);
    if (err) {
        kfree(r);
        return err;
    }
    ((seq_file*)f->private_data)->sf_private = r;
    return 0;
}

static int jbd2_seq_info_release(inode* i, file* f) {
    // Freed first because seq_release frees the seq_file that holds this pointer.
    kfree(((seq_file*)f->private_data)->sf_private);
    return seq_release(i, f);
}

static const proc_entry_ops jbd2_info_proc_ops = {
    .proc_open = jbd2_seq_info_open,
    .proc_read_iter = seq_read_iter,
    .proc_lseek = seq_lseek,
    .proc_release = jbd2_seq_info_release,
};

void jbd2_stats_proc_create(jbd2_journal* j) {
    // Without the parent directory the journal simply has no statistics file.
    if (!proc_jbd2_stats) return;
    j->j_proc_entry = proc_mkdir(j->j_devname, proc_jbd2_stats);
    if (j->j_proc_entry) proc_create_data("info", 0444, j->j_proc_entry, &jbd2_info_proc_ops, j);
}

void jbd2_stats_proc_remove(jbd2_journal* j) {
    if (!j->j_proc_entry) return;
    remove_proc_entry("info", j->j_proc_entry);
    remove_proc_entry(j->j_devname, proc_jbd2_stats);
    j->j_proc_entry = nullptr;
}

// ---- caches and start-up ----

kmem_cache *jbd2_journal_head_cache, *jbd2_handle_cache, *jbd2_transaction_cache, *jbd2_revoke_record_cache,
    *jbd2_revoke_table_cache, *jbd2_inode_cache;


// Copes with a partly built set, as journal_init calls it when a creation fails. Emptied slots
// make a second call harmless.
void jbd2_caches_destroy() {
    kmem_cache** all[] = {&jbd2_revoke_record_cache, &jbd2_revoke_table_cache, &jbd2_journal_head_cache,
                          &jbd2_handle_cache,        &jbd2_inode_cache,        &jbd2_transaction_cache};
    for (auto c : all) {
        if (*c) kmem_cache_destroy(*c);
        *c = nullptr;
    }
}

static int journal_init() {
    // Each entry points at a global cache pointer, so one loop can create the caches and report a
    // failure with its own message.
    struct cache_spec {
        kmem_cache** slot;
        const char* name;
        unsigned size, align;
        unsigned long flags;
        const char* msg;
    } specs[] = {
        {&jbd2_revoke_record_cache, "jbd2_revoke_record_s", jbd2_revoke_record_size, 8, 0x4010,
         "JBD2: failed to create revoke_record cache\n"},
        {&jbd2_revoke_table_cache, "jbd2_revoke_table_s", jbd2_revoke_table_size, 4, 0x4000, "JBD2: failed to create revoke_table cache\n"},
        {&jbd2_journal_head_cache, "jbd2_journal_head", sizeof(jbd2_journal_head), 8, 0x4200,
         "JBD2: no memory for journal_head cache\n"},
        {&jbd2_handle_cache, "jbd2_journal_handle", sizeof(jbd2_handle), 4, 0x4000,
         "JBD2: failed to create handle cache\n"},
        {&jbd2_inode_cache, "jbd2_inode", sizeof(jbd2_inode), 4, 0, "JBD2: failed to create inode cache\n"},
        {&jbd2_transaction_cache, "jbd2_transaction_s", sizeof(jbd2_transaction), 8, 0x4010,
         "JBD2: failed to create transaction cache\n"},
    };
    for (auto& s : specs) {
        BUG_ON(*s.slot);
        *s.slot = kmem_cache_create(s.name, s.size, s.align, (slab_flags_t)s.flags, nullptr);
        if (!*s.slot) {
            pr_emerg("%s", s.msg);
            jbd2_caches_destroy();
            return -ENOMEM;
        }
    }
    proc_jbd2_stats = proc_mkdir("fs/jbd2", nullptr);
    return 0;
}
device_initcall(journal_init);
