// Handles and transactions: credits against the running transaction,
// nesting, the updates barrier; journal heads and the buffer lists of a
// transaction; write, create and dirty access to metadata buffers.
#include <orvex/bug.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/errseq.h>
#include <orvex/gfp.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/time.h>
#include <orvex/timekeeping.h>

#include "jbd2_internal.h"

// Lets tasks change metadata buffers as part of the journal's running transaction. A handle pays
// credits to join, installing a transaction if none runs, and returns unspent ones when it stops;
// t_updates counts the open handles. In between, a buffer gets a journal head, is claimed for
// writing or creation and is marked dirty, which spends a credit and moves it to the metadata
// list. A buffer still held by the committing transaction waits in b_next_transaction until it is
// refiled. j_state_lock guards transaction state and j_list_lock the buffer lists; the state lock
// is taken first.
jbd2_handle* jbd2_current_handle() { return (jbd2_handle*)current->journal_info; }

bool jbd2_tid_committed(jbd2_journal* j, u32 tid) { return !tid_gt(tid, j->j_commit_sequence); }

// A handle without a transaction counts as aborted too. That is its state after a restart that
// failed to join.
bool jbd2_handle_aborted(jbd2_handle* h) {
    return h->h_aborted || !h->h_transaction || jbd2_is_aborted(h->h_transaction->t_journal);
}

void jbd2_transaction_free(jbd2_transaction* t) { kmem_cache_free(jbd2_transaction_cache, t); }

// Holds back 32 blocks and what the committing transaction may still write. With 1000 blocks free
// and 200 credits outstanding, 768 are left; a negative result becomes 0.
unsigned long jbd2_log_space_left(jbd2_journal* j) {
    long free = (long)j->j_free - 32;
    if (j->j_committing_transaction) free -= atomic_read(&j->j_committing_transaction->t_outstanding_credits);
    return free < 0 ? 0 : (unsigned long)free;
}

// The caller holds j_state_lock and has seen no running transaction. Publishing the pointer comes
// last, when the fields are filled in.
static void jbd2_transaction_install(jbd2_journal* j, jbd2_transaction* t) {
    t->t_journal = j;
    t->t_state = T_RUNNING;
    t->t_start_time = (u64)ktime_get();
    t->t_tid = j->j_transaction_sequence++;
    t->t_expires = jiffies + j->j_commit_interval;
    atomic_set(&t->t_updates, 0);
    // Credits reserved on the journal are charged to every new transaction from the start, since a
    // reserved handle may join it at any time without a further check.
    atomic_set(&t->t_outstanding_credits, j->j_transaction_overhead_buffers + atomic_read(&j->j_reserved_credits));
    atomic_set(&t->t_outstanding_revokes, 0);
    atomic_set(&t->t_handle_count, 0);
    INIT_LIST_HEAD(&t->t_inode_list);
    t->t_max_wait = 0;
    t->t_start = jiffies;
    t->t_requested = 0;
    // Arms the timer that wakes the commit thread, rounded up so that it does not fire before
    // t_expires.
    j->j_commit_timer.expires = round_jiffies_up(t->t_expires);
    mod_timer(&j->j_commit_timer, j->j_commit_timer.expires);
    j->j_running_transaction = t;
}

// Waits (the state lock held, and dropped) until the running transaction
// is unlocked, asking for its commit when nobody has.
static void jbd2_transaction_wait_unlocked(jbd2_journal* j) {
    jbd2_transaction* t = j->j_running_transaction;
    // The id is what the wait compares, as the transaction itself may be gone after the unlock.
    u32 tid = t->t_tid;
    bool need_req = tid_gt(tid, j->j_commit_request);
    if (need_req) __jbd2_commit_request(j, tid);
    spin_unlock(&j->j_state_lock);
    wait_event(j->j_wait_transaction_locked,
               !j->j_running_transaction || j->j_running_transaction->t_tid != tid ||
                   j->j_running_transaction->t_state == T_RUNNING);
}

// Attaches a handle to the running transaction, retrying from the top after each sleep because
// anything may have changed without the lock. An ordinary handle must pass the barrier, the size
// limit, the log space and the reservation limit; a reserved one has its credits counted already
// and skips these. On an error the handle stays unattached, and the caller still owns it.
static int jbd2_handle_join(jbd2_handle* h, gfp_t gfp) {
    jbd2_journal* j = h->h_journal;
    jbd2_handle* rsv = h->h_rsv_handle;
    int c = h->h_total_credits, r = rsv ? rsv->h_total_credits : 0;
    int max_user = j->j_max_transaction_buffers - j->j_transaction_overhead_buffers;
    unsigned long begin = jiffies;
    jbd2_transaction* spare = nullptr;
    // Requests that could never fit fail here instead of waiting forever. With a maximum of 1000
    // and an overhead of 100, max_user is 900, so at most 450 credits may be reserved and 900
    // asked for in total.
    if (r > max_user / 2 || c + r > max_user) {
        pr_err("JBD2: %s wants too many credits credits:%d rsv_credits:%d max:%d\n", current->comm, c, r, max_user);
        WARN_ON(1);
        return -ENOSPC;
    }
alloc:
    if (!j->j_running_transaction && !spare) {
        // A caller that may not enter the file system cannot be handed an allocation failure here,
        // so the allocator has to keep trying.
        if (!(gfp & __GFP_FS)) gfp |= __GFP_NOFAIL;
        spare = (jbd2_transaction*)kmem_cache_zalloc(jbd2_transaction_cache, gfp);
        if (!spare) return -ENOMEM;
    }
repeat:
    spin_lock(&j->j_state_lock);
    BUG_ON(j->j_flags & JBD2_UNMOUNT);
    if (jbd2_is_aborted(j) || j->j_errno) {
        spin_unlock(&j->j_state_lock);
        // A spare left from an earlier pass has no other owner.
        if (spare) jbd2_transaction_free(spare);
        return -EROFS;
    }
    // Reserved handles pass the barrier: jbd2_updates_block waits for reservations to drain and
    // would never finish if they were held back.
    if (!h->h_reserved && j->j_barrier_count) {
        spin_unlock(&j->j_state_lock);
        wait_event(j->j_wait_transaction_locked, j->j_barrier_count == 0);
        goto repeat;
    }
    if (!j->j_running_transaction) {
        if (!spare) {
            spin_unlock(&j->j_state_lock);
            // The allocation may sleep, so it happens without the lock. Should another task
            // install a transaction meanwhile, the spare is freed at the end.
            goto alloc;
        }
        if (h->h_reserved || !j->j_barrier_count) {
            jbd2_transaction_install(j, spare);
            spare = nullptr;
        }
        spin_unlock(&j->j_state_lock);
        goto repeat;
    }
    jbd2_transaction* t = j->j_running_transaction;
    if (!h->h_reserved) {
        // A transaction on its way to commit takes no new ordinary handles, so this one waits for
        // the next.
        if (t->t_state != T_RUNNING) {
            WARN_ON_ONCE(t->t_state >= T_FLUSH);
            jbd2_transaction_wait_unlocked(j);
            goto repeat;
        }
        // Charged first and checked afterwards; each path that retries below must take the charge
        // back.
        int total = atomic_add_return(c + r, &t->t_outstanding_credits);
        if (total > j->j_max_transaction_buffers) {
            atomic_sub(c + r, &t->t_outstanding_credits);
            // Picks the wait that can help. With max_user 900 and 600 credits wanted, 400 reserved
            // credits would overfill even a fresh transaction, so the reservations must shrink.
            // With 200 reserved, a fresh one has room, and committing the current one is enough.
            if (atomic_read(&j->j_reserved_credits) + c + r > max_user) {
                spin_unlock(&j->j_state_lock);
                wait_event(j->j_wait_reserved, atomic_read(&j->j_reserved_credits) + c + r <= max_user);
            } else {
                jbd2_transaction_wait_unlocked(j);
            }
            goto repeat;
        }
        if (jbd2_log_space_left(j) < (unsigned long)j->j_max_transaction_buffers) {
            atomic_sub(c + r, &t->t_outstanding_credits);
            // The checkpoint mutex is a sleeping lock, so the spin lock is dropped before it is
            // taken.
            spin_unlock(&j->j_state_lock);
            mutex_lock(&j->j_checkpoint_mutex);
            __jbd2_log_wait_for_space(j);
            mutex_unlock(&j->j_checkpoint_mutex);
            goto repeat;
        }
        // Reservations together may take up at most half of max_user. Here both the reservation
        // and the transaction charge are undone before waiting.
        if (r > 0 && atomic_add_return(r, &j->j_reserved_credits) > max_user / 2) {
            atomic_sub(r, &j->j_reserved_credits);
            wake_up(&j->j_wait_reserved);
            atomic_sub(c + r, &t->t_outstanding_credits);
            spin_unlock(&j->j_state_lock);
            wait_event(j->j_wait_reserved, atomic_read(&j->j_reserved_credits) + r <= max_user / 2);
            goto repeat;
        }
    } else {
        // A reserved handle may still join a locked transaction. Only in the T_SWITCH state must
        // it wait for the next one.
        if (t->t_state == T_SWITCH) {
            spin_unlock(&j->j_state_lock);
            wait_event(j->j_wait_transaction_locked,
                       !j->j_running_transaction || j->j_running_transaction->t_state != T_SWITCH);
            goto repeat;
        }
        // The credits turn from a reservation into the handle's own. The transaction total stays
        // as it is, since it already included them.
        atomic_sub(c, &j->j_reserved_credits);
        wake_up(&j->j_wait_reserved);
        h->h_reserved = 0;
    }
    // Records the longest wait of a handle that began before this transaction did.
    if (time_after(t->t_start, begin)) {
        unsigned long w = t->t_start - begin;
        if (w > t->t_max_wait) t->t_max_wait = w;
    }
    h->h_transaction = t;
    h->h_requested_credits = c;
    h->h_revoke_credits_requested = h->h_revoke_credits;
    h->h_start_jiffies = jiffies;
    // Counted while the state lock is still held, so the transaction cannot change state between
    // the checks above and this update.
    atomic_inc(&t->t_updates);
    atomic_inc(&t->t_handle_count);
    spin_unlock(&j->j_state_lock);
    current->journal_info = h;
    if (spare) jbd2_transaction_free(spare);
    return 0;
}

static jbd2_handle* new_handle(int credits) {
    jbd2_handle* h = (jbd2_handle*)kmem_cache_zalloc(jbd2_handle_cache, GFP_NOFS);
    if (!h) return nullptr;
    h->h_total_credits = credits;
    h->h_ref = 1;
    return h;
}

// Opens a handle, or nests in the one the task already has. A nested call only raises h_ref and
// ignores the credits passed, so the outer handle must have asked for enough. Errors come back as
// error pointers, never as null.
jbd2_handle* jbd2_handle_start(jbd2_journal* j, int credits, int rsv_credits, int revoke_records, gfp_t gfp,
                               unsigned type, unsigned line) {
    if (!j) return (jbd2_handle*)ERR_PTR(-EROFS);
    jbd2_handle* cur = jbd2_current_handle();
    if (cur) {
        // One task cannot have handles on two journals at once.
        if (cur->h_transaction ? cur->h_transaction->t_journal != j : cur->h_journal != j) {
            WARN_ON(1);
            return (jbd2_handle*)ERR_PTR(-EINVAL);
        }
        cur->h_ref++;
        return cur;
    }
    // Revoke records are paid for in whole blocks: 300 records at 250 per block add 2 credits.
    credits += jbd2_div_up(revoke_records, j->j_revoke_records_per_block);
    jbd2_handle* h = new_handle(credits);
    if (!h) return (jbd2_handle*)ERR_PTR(-ENOMEM);
    h->h_journal = j;
    if (rsv_credits) {
        jbd2_handle* rsv = new_handle(rsv_credits);
        if (!rsv) {
            kmem_cache_free(jbd2_handle_cache, h);
            return (jbd2_handle*)ERR_PTR(-ENOMEM);
        }
        // The reserved handle gets its own object but does not join yet. jbd2_handle_join only
        // sets its credits aside, and jbd2_reserved_handle_start joins it later.
        rsv->h_reserved = 1;
        rsv->h_journal = j;
        h->h_rsv_handle = rsv;
    }
    h->h_revoke_credits = revoke_records;
    int err = jbd2_handle_join(h, gfp);
    if (err < 0) {
        if (h->h_rsv_handle) kmem_cache_free(jbd2_handle_cache, h->h_rsv_handle);
        kmem_cache_free(jbd2_handle_cache, h);
        return (jbd2_handle*)ERR_PTR(err);
    }
    h->h_type = type & 0xFF;
    h->h_line_no = line & 0xFFFF;
    return h;
}

jbd2_handle* jbd2_handle_start_basic(jbd2_journal* j, int credits) {
    return jbd2_handle_start(j, credits, 0, 0, GFP_NOFS, 0, 0);
}

// Gives a reservation back to the journal and, when t is given, to the transaction that was
// charged for it, then wakes tasks waiting for reserved credits.
static void unreserve_handle(jbd2_journal* j, jbd2_handle* rsv, jbd2_transaction* t) {
    WARN_ON(!rsv->h_reserved);
    atomic_sub(rsv->h_total_credits, &j->j_reserved_credits);
    if (t) atomic_sub(rsv->h_total_credits, &t->t_outstanding_credits);
    wake_up(&j->j_wait_reserved);
}

// Ends the handle's part in its transaction and settles the credits, but keeps the handle object
// so that it can be stopped or restarted.
static void jbd2_handle_detach(jbd2_handle* h) {
    jbd2_transaction* t = h->h_transaction;
    jbd2_journal* j = t->t_journal;
    BUG_ON(jbd2_current_handle() != h);
    BUG_ON(atomic_read(&t->t_updates) <= 0);
    current->journal_info = nullptr;
    int n = h->h_revoke_credits_requested - h->h_revoke_credits;
    if (n > 0) {
        int per = j->j_revoke_records_per_block;
        WARN_ON_ONCE(jbd2_div_up(n, per) > h->h_total_credits);
        int v = atomic_fetch_add(n, &t->t_outstanding_revokes);
        // Only revoke blocks newly begun stay charged. At 250 records per block, with 200 recorded
        // so far and 100 more from this handle, the total goes from 1 block to 2, and one credit
        // stays behind. From 100 to 200 records nothing more is kept.
        h->h_total_credits -= jbd2_div_up(v + n, per) - jbd2_div_up(v, per);
    }
    // Returns unspent credits only. Those used by jbd2_journal_dirty_metadata have left
    // h_total_credits and stay charged to the transaction.
    atomic_sub(h->h_total_credits, &t->t_outstanding_credits);
    if (h->h_rsv_handle) unreserve_handle(j, h->h_rsv_handle, t);
    // The last step on purpose: once t_updates is zero the commit may go on, and t must not be
    // touched again.
    if (atomic_dec_and_test(&t->t_updates)) wake_up(&j->j_wait_updates);
}

static void free_handle(jbd2_handle* h) {
    if (h->h_rsv_handle) kmem_cache_free(jbd2_handle_cache, h->h_rsv_handle);
    kmem_cache_free(jbd2_handle_cache, h);
}

// Drops one nesting level, and the last one closes the handle. A synchronous handle requests a
// commit and, unless the task runs with PF_MEMALLOC, waits for it.
int jbd2_handle_stop(jbd2_handle* h) {
    jbd2_transaction* t = h->h_transaction;
    int err = 0;
    if (--h->h_ref > 0) return jbd2_handle_aborted(h) ? -EIO : 0;
    // No transaction is left after a failed restart, so there is nothing to settle and only the
    // memory is freed.
    if (!t) {
        if (jbd2_current_handle() == h) current->journal_info = nullptr;
        free_handle(h);
        return 0;
    }
    jbd2_journal* j = t->t_journal;
    if (jbd2_handle_aborted(h)) err = -EIO;
    u32 tid = t->t_tid;
    bool wait = false;
    // Gives other tasks a chance to join before a synchronous commit. The delay is skipped when
    // the same task was also the last synchronous writer, as then nobody else seems to be writing.
    if (h->h_sync && j->j_last_sync_writer != current->pid && j->j_max_batch_time) {
        j->j_last_sync_writer = current->pid;
        u64 tt = j->j_average_commit_time;
        if (tt < 1000ull * j->j_min_batch_time) tt = 1000ull * j->j_min_batch_time;
        if (tt > 1000ull * j->j_max_batch_time) tt = 1000ull * j->j_max_batch_time;
        u64 ran = (u64)ktime_get() - t->t_start_time;
        if (ran < tt) {
            // Sleeps for the rest of the usual commit time, kept within the batch limits. With an
            // average of 20 ms, a maximum of 15000 microseconds and 4.2 ms already run, 10.8 ms
            // remain, which gives 11 ticks. The added 1 makes even a tiny remainder sleep.
            unsigned long jf = (unsigned long)((tt - ran) / 1000000 + 1);
            set_current_state(TASK_UNINTERRUPTIBLE);
            schedule_timeout(jf);
        }
    }
    if (h->h_sync) t->t_synchronous_commit = 1;
    if (h->h_sync || time_after_eq(jiffies, t->t_expires)) {
        // Done before the detach, while this handle's update still keeps t alive.
        jbd2_commit_request(j, tid);
        if (h->h_sync && !(current->process_flags & PF_MEMALLOC)) wait = true;
    }
    jbd2_handle_detach(h);
    // Comes after the detach, as the commit cannot finish while this handle is counted in
    // t_updates. Only j and the saved tid are used from here on.
    if (wait) err = jbd2_commit_wait(j, tid);
    free_handle(h);
    return err;
}

// Credits left for buffers once the blocks for the requested revoke records are set aside: 12
// credits and 300 records at 250 per block leave 10. The handle must have a transaction.
int jbd2_handle_buffer_credits(const jbd2_handle* h) {
    return h->h_total_credits -
           jbd2_div_up(h->h_revoke_credits_requested, h->h_transaction->t_journal->j_revoke_records_per_block);
}

// Tries to grow the handle without sleeping for room. Returns 0 on success and 1 when the
// transaction is full or no longer running; the handle is then unchanged, and the caller may
// restart it instead.
int jbd2_handle_extend(jbd2_handle* h, int credits, int revoke_records) {
    if (jbd2_handle_aborted(h)) return -EROFS;
    jbd2_transaction* t = h->h_transaction;
    jbd2_journal* j = t->t_journal;
    int ret = 1;
    spin_lock(&j->j_state_lock);
    if (t->t_state == T_RUNNING) {
        int per = j->j_revoke_records_per_block;
        // Pays only for additional revoke blocks. At 250 per block and 200 records requested, 40
        // more cost nothing and 100 more cost one credit.
        credits += jbd2_div_up(h->h_revoke_credits_requested + revoke_records, per) -
                   jbd2_div_up(h->h_revoke_credits_requested, per);
        int total = atomic_add_return(credits, &t->t_outstanding_credits);
        if (total > j->j_max_transaction_buffers) {
            atomic_sub(credits, &t->t_outstanding_credits);
        } else {
            h->h_total_credits += credits;
            h->h_requested_credits += credits;
            h->h_revoke_credits += revoke_records;
            h->h_revoke_credits_requested += revoke_records;
            ret = 0;
        }
    }
    spin_unlock(&j->j_state_lock);
    return ret;
}

// Leaves the current transaction, asks for its commit and joins a later one with fresh credits.
// Changes made before and after may therefore commit separately. If the join fails, the handle has
// no transaction and must still be stopped.
int jbd2_handle_restart(jbd2_handle* h, int credits, int revoke_records, gfp_t gfp) {
    if (jbd2_handle_aborted(h)) return 0;
    jbd2_transaction* t = h->h_transaction;
    jbd2_journal* j = t->t_journal;
    u32 tid = t->t_tid;
    jbd2_handle_detach(h);
    h->h_transaction = nullptr;
    spin_lock(&j->j_state_lock);
    if (tid_gt(tid, j->j_commit_request)) __jbd2_commit_request(j, tid);
    spin_unlock(&j->j_state_lock);
    // The detach already settled the old credits, so these values replace them and are not added.
    h->h_total_credits = credits + jbd2_div_up(revoke_records, j->j_revoke_records_per_block);
    h->h_revoke_credits = revoke_records;
    h->h_journal = j;
    return jbd2_handle_join(h, gfp);
}

// Joins the running transaction with credits set aside earlier. On any failure the handle is
// disposed of here, and the caller must not use it again.
int jbd2_reserved_handle_start(jbd2_handle* h, unsigned type, unsigned line) {
    jbd2_journal* j = h->h_journal;
    if (WARN_ON(!h->h_reserved)) {
        jbd2_handle_stop(h);
        return -EIO;
    }
    if (WARN_ON(jbd2_current_handle())) {
        jbd2_reserved_handle_discard(h);
        return -EIO;
    }
    int err = jbd2_handle_join(h, GFP_NOFS);
    if (err < 0) {
        h->h_journal = j;
        // A failed join returns before h_reserved is cleared, so the reservation is still whole
        // and can be given back.
        jbd2_reserved_handle_discard(h);
        return err;
    }
    h->h_type = type & 0xFF;
    h->h_line_no = line & 0xFFFF;
    return 0;
}

void jbd2_reserved_handle_discard(jbd2_handle* h) {
    jbd2_journal* j = h->h_journal;
    spin_lock(&j->j_state_lock);
    // The state lock keeps the running transaction in place while its charge is lowered. Without
    // one, only the journal's total changes.
    unreserve_handle(j, h, j->j_running_transaction);
    spin_unlock(&j->j_state_lock);
    kmem_cache_free(jbd2_handle_cache, h);
}

// Waits until no handle is open on the running transaction. New handles can still join unless a
// barrier is up.
void jbd2_updates_wait(jbd2_journal* j) {
    jbd2_transaction* t = j->j_running_transaction;
    if (!t) return;
    wait_event(j->j_wait_updates, atomic_read(&t->t_updates) == 0);
}

// The order matters: raising the count stops new ordinary handles, then the reservations drain,
// then the open handles finish. A task that calls this with a handle of its own open would wait
// for itself.
void jbd2_updates_block(jbd2_journal* j) {
    spin_lock(&j->j_state_lock);
    ++j->j_barrier_count;
    spin_unlock(&j->j_state_lock);
    wait_event(j->j_wait_reserved, atomic_read(&j->j_reserved_credits) == 0);
    jbd2_updates_wait(j);
    // Lets one blocker at a time proceed. The mutex stays held until jbd2_updates_unblock, so the
    // same task has to make that call.
    mutex_lock(&j->j_barrier);
}

void jbd2_updates_unblock(jbd2_journal* j) {
    BUG_ON(!j->j_barrier_count);
    mutex_unlock(&j->j_barrier);
    spin_lock(&j->j_state_lock);
    --j->j_barrier_count;
    spin_unlock(&j->j_state_lock);
    // Handles stopped by the barrier sleep on this queue in jbd2_handle_join and test the count
    // again.
    wake_up_all(&j->j_wait_transaction_locked);
}

// ---- journal heads ----

jbd2_journal_head* jbd2_head_attach(buffer_head* bh) {
    jbd2_journal_head* nh = nullptr;
    for (;;) {
        spin_lock(&bh->b_ring_lock);
        if (test_bit(BH_JBD, &bh->b_state)) {
            jbd2_journal_head* jh = bh2jh(bh);
            jh->b_jcount++;
            spin_unlock(&bh->b_ring_lock);
            if (nh) kmem_cache_free(jbd2_journal_head_cache, nh);
            return jh;
        }
        if (nh) {
            nh->b_bh = bh;
            nh->b_jcount = 1;
            bh->b_fs_private = nh;
            __set_bit(BH_JBD, &bh->b_state);
            // The head holds its own reference to the buffer, which jbd2_head_put drops together
            // with the head.
            get_bh(bh);
            spin_unlock(&bh->b_ring_lock);
            return nh;
        }
        spin_unlock(&bh->b_ring_lock);
        nh = (jbd2_journal_head*)kmem_cache_zalloc(jbd2_journal_head_cache, GFP_NOFS);
        if (!nh) {
            // At most 10 messages every 5 seconds.
            static unsigned long window;
            static int printed;
            if (time_after(jiffies, window + 5 * HZ)) {
                window = jiffies;
                printed = 0;
            }
            if (printed++ < 10) pr_notice("ENOMEM in %s, retrying.\n", "journal_alloc_journal_head");
            nh = (jbd2_journal_head*)kmem_cache_zalloc(jbd2_journal_head_cache, GFP_NOFS | __GFP_NOFAIL);
        }
    }
}

// Takes a reference only if a head exists and returns null otherwise. A result that is not null
// needs a jbd2_head_put.
jbd2_journal_head* jbd2_head_grab(buffer_head* bh) {
    jbd2_journal_head* jh = nullptr;
    spin_lock(&bh->b_ring_lock);
    if (test_bit(BH_JBD, &bh->b_state)) {
        jh = bh2jh(bh);
        jh->b_jcount++;
    }
    spin_unlock(&bh->b_ring_lock);
    return jh;
}

// The last reference unhooks the head from the buffer and frees it. By then it must belong to no
// transaction, checkpoint or list. The buffer's reference goes last, as the buffer is still used
// up to that point.
void jbd2_head_put(jbd2_journal_head* jh) {
    buffer_head* bh = jh2bh(jh);
    spin_lock(&bh->b_ring_lock);
    BUG_ON(jh->b_jcount <= 0);
    if (--jh->b_jcount) {
        spin_unlock(&bh->b_ring_lock);
        return;
    }
    BUG_ON(jh->b_transaction || jh->b_next_transaction || jh->b_cp_transaction || jh->b_jlist != BJ_None);
    __clear_bit(BH_JBD, &bh->b_state);
    bh->b_fs_private = nullptr;
    spin_unlock(&bh->b_ring_lock);
    if (jh->b_frozen_data) {
        pr_warn("%s: freeing b_frozen_data\n", "journal_release_journal_head");
        kfree(jh->b_frozen_data);
    }
    kmem_cache_free(jbd2_journal_head_cache, jh);
    __brelse(bh);
}

// ---- transaction buffer lists ----

static jbd2_journal_head** list_of(jbd2_transaction* t, int jlist) {
    switch (jlist) {
    case BJ_Metadata: return &t->t_buffers;
    case BJ_Forget: return &t->t_forget;
    case BJ_Shadow: return &t->t_shadow_list;
    case BJ_Reserved: return &t->t_reserved_list;
    // BJ_None has no list; the callers turn that case away before using the result.
    default: return nullptr;
    }
}

// Appends to a circular list whose pointer names the oldest entry, so the new head goes just
// before the first one. A single entry points to itself both ways.
static void blist_add(jbd2_journal_head** list, jbd2_journal_head* jh) {
    if (!*list) {
        jh->b_tnext = jh->b_tprev = jh;
        *list = jh;
    } else {
        jbd2_journal_head* first = *list;
        jbd2_journal_head* last = first->b_tprev;
        jh->b_tprev = last;
        jh->b_tnext = first;
        last->b_tnext = first->b_tprev = jh;
    }
}

static void blist_del(jbd2_journal_head** list, jbd2_journal_head* jh) {
    if (*list == jh) {
        *list = jh->b_tnext;
        // The next entry being jh itself means it was the only one, and the list becomes empty.
        if (*list == jh) *list = nullptr;
    }
    jh->b_tprev->b_tnext = jh->b_tnext;
    jh->b_tnext->b_tprev = jh->b_tprev;
}

// Takes the head off its list but leaves b_transaction and the reference alone; those are up to
// the caller, who holds j_list_lock.
void __jbd2_buffer_unlink(jbd2_journal_head* jh) {
    jbd2_transaction* t = jh->b_transaction;
    buffer_head* bh = jh2bh(jh);
    if (jh->b_jlist == BJ_None) return;
    BUG_ON(!t);
    if (jh->b_jlist == BJ_Metadata) {
        t->t_nr_buffers--;
        BUG_ON(t->t_nr_buffers < 0);
    }
    blist_del(list_of(t, (int)jh->b_jlist), jh);
    jh->b_jlist = BJ_None;
    // Off the lists, a buffer with journalled changes goes to normal writeback as dirty. After an
    // abort the mark is just dropped, so changes that did not commit are not written in place.
    if (jbd2_is_aborted(t->t_journal)) {
        __clear_bit(BH_JBDDirty, &bh->b_state);
    } else if (__test_and_clear_bit(BH_JBDDirty, &bh->b_state)) {
        mark_buffer_dirty(bh);
    }
}

// Moves a head to a list of t, with j_list_lock held. The head must be free or already belong to
// t; moving between transactions is the job of __jbd2_buffer_refile.
void __jbd2_buffer_file(jbd2_journal_head* jh, jbd2_transaction* t, int jlist) {
    buffer_head* bh = jh2bh(jh);
    BUG_ON(jlist >= BJ_Types);
    BUG_ON(jh->b_transaction && jh->b_transaction != t);
    if (jh->b_transaction && jh->b_jlist == (unsigned)jlist) return;
    bool was_dirty = false;
    if (jlist == BJ_Metadata || jlist == BJ_Reserved || jlist == BJ_Shadow || jlist == BJ_Forget) {
        if (buffer_dirty(bh))
            pr_warn("JBD2: Spotted dirty metadata buffer (dev = %pg, blocknr = %llu). There's a risk of "
                    "filesystem corruption in case of system crash.\n",
                    bh->b_device, (unsigned long long)bh->b_blocknr);
        bool dirty = __test_and_clear_bit(BH_Dirty, &bh->b_state);
        // Cleared before the unlink, which would otherwise turn the mark into plain dirty and let
        // writeback write the buffer ahead of the journal. It is put back at the end as
        // journal-dirty.
        bool jdirty = __test_and_clear_bit(BH_JBDDirty, &bh->b_state);
        was_dirty = dirty || jdirty;
    }
    if (jh->b_transaction) __jbd2_buffer_unlink(jh);
    else jh->b_jcount++;  // the list's reference
    jh->b_transaction = t;
    if (jlist == BJ_None) {
        BUG_ON(jh->b_frozen_data);
        return;
    }
    blist_add(list_of(t, jlist), jh);
    if (jlist == BJ_Metadata) t->t_nr_buffers++;
    jh->b_jlist = (unsigned)jlist;
    if (was_dirty) __set_bit(BH_JBDDirty, &bh->b_state);
}

void jbd2_buffer_file(jbd2_journal_head* jh, jbd2_transaction* t, int jlist) {
    spin_lock(&t->t_journal->j_list_lock);
    __jbd2_buffer_file(jh, t, jlist);
    spin_unlock(&t->t_journal->j_list_lock);
}

// Leaves the list's reference behind: the caller must drop it, either by lowering b_jcount or
// through jbd2_head_put.
void __jbd2_buffer_unfile(jbd2_journal_head* jh) {
    BUG_ON(!jh->b_transaction || jh->b_next_transaction);
    __jbd2_buffer_unlink(jh);
    jh->b_transaction = nullptr;
}

// Called when a transaction is done with the buffer. Returns true if no other transaction wants
// it; the caller then drops the list's reference. Otherwise the head moves to the waiting
// transaction and the result is false.
bool __jbd2_buffer_refile(jbd2_journal_head* jh) {
    buffer_head* bh = jh2bh(jh);
    if (!jh->b_next_transaction) {
        __jbd2_buffer_unfile(jh);
        return true;
    }
    bool was_dirty = __test_and_clear_bit(BH_JBDDirty, &bh->b_state);
    __jbd2_buffer_unlink(jh);
    // The unlink turned journal-dirty into dirty; take it back.
    if (was_dirty) clear_buffer_dirty(bh);
    jh->b_transaction = jh->b_next_transaction;
    jh->b_next_transaction = nullptr;
    // A freed buffer only has to be forgotten. One already modified for the new transaction goes
    // to the metadata list, and one merely claimed stays reserved.
    int jlist = test_bit(BH_Freed, &bh->b_state) ? BJ_Forget : jh->b_modified ? BJ_Metadata : BJ_Reserved;
    // The list's reference moves with the head.
    jbd2_transaction* t = jh->b_transaction;
    // With no owner, __jbd2_buffer_file takes its path for a new head and raises b_jcount, which
    // balances the decrement here.
    jh->b_transaction = nullptr;
    jh->b_jcount--;
    __jbd2_buffer_file(jh, t, jlist);
    BUG_ON(t->t_state != T_RUNNING);
    // The mark was cleared above, so the filing could not carry it over.
    if (was_dirty) __set_bit(BH_JBDDirty, &bh->b_state);
    return false;
}

void jbd2_buffer_refile(jbd2_journal* j, jbd2_journal_head* jh) {
    spin_lock(&j->j_list_lock);
    bool drop = __jbd2_buffer_refile(jh);
    spin_unlock(&j->j_list_lock);
    // Dropped after the unlock, as this may free the head and needs other locks.
    if (drop) jbd2_head_put(jh);
}

// ---- buffer access ----

static void jbd2_freeze_jh_data(jbd2_journal_head* jh) {
    buffer_head* bh = jh2bh(jh);
    if (!buffer_uptodate(bh)) {
        pr_err("JBD2 unexpected failure: %s: %s;\n", "jbd2_freeze_jh_data", "buffer_uptodate(bh)");
        pr_err("Possible IO failure.\n\n");
    }
    if (jh->b_triggers && jh->b_triggers->t_frozen)
        jh->b_triggers->t_frozen(jh->b_triggers, bh, bh->b_bytes, bh->b_size);
    memcpy(jh->b_frozen_data, bh->b_bytes, bh->b_size);
    // The copy keeps the triggers it was made with, as b_triggers may be replaced for the next
    // transaction.
    jh->b_frozen_triggers = jh->b_triggers;
}

// Makes the buffer part of the handle's transaction before it is changed. A free buffer is filed
// as reserved; one held by the committing transaction gets a frozen copy where the commit still
// needs the old contents, and then waits in b_next_transaction. Paths that had to drop the locks
// start again at repeat.
static int do_get_write_access(jbd2_handle* h, jbd2_journal_head* jh) {
    jbd2_transaction* t = h->h_transaction;
    jbd2_journal* j = t->t_journal;
    buffer_head* bh = jh2bh(jh);
    char* frozen = nullptr;
    int err = 0;
repeat:
    lock_buffer(bh);
    spin_lock(&j->j_list_lock);
    if (buffer_dirty(bh) && jh->b_transaction) {
        pr_warn("JBD2: Spotted dirty metadata buffer (dev = %pg, blocknr = %llu). There's a risk of filesystem "
                "corruption in case of system crash.\n",
                bh->b_device, (unsigned long long)bh->b_blocknr);
        // From here on the buffer may reach its place on disk only after the journal has it, so
        // plain dirty becomes journal-dirty.
        clear_buffer_dirty(bh);
        __set_bit(BH_JBDDirty, &bh->b_state);
    }
    if (jbd2_handle_aborted(h)) {
        spin_unlock(&j->j_list_lock);
        unlock_buffer(bh);
        err = -EROFS;
        goto out;
    }
    if (jh->b_transaction == t || jh->b_next_transaction == t) {
        spin_unlock(&j->j_list_lock);
        unlock_buffer(bh);
        goto done;
    }
    // A first claim by this transaction: clearing the flag makes the next
    // jbd2_journal_dirty_metadata charge a credit.
    jh->b_modified = 0;
    if (!jh->b_transaction) {
        if (WARN_ON_ONCE(jh->b_next_transaction)) {
            spin_unlock(&j->j_list_lock);
            unlock_buffer(bh);
            jbd2_abort_journal(j, -EINVAL);
            err = -EINVAL;
            goto out;
        }
        if (__test_and_clear_bit(BH_Dirty, &bh->b_state)) __set_bit(BH_JBDDirty, &bh->b_state);
        __jbd2_buffer_file(jh, t, BJ_Reserved);
        spin_unlock(&j->j_list_lock);
        unlock_buffer(bh);
        goto done;
    }
    unlock_buffer(bh);
    // The commit already has its own copy, so the live contents are free to change.
    if (jh->b_frozen_data) {
        if (WARN_ON_ONCE(jh->b_next_transaction)) {
            spin_unlock(&j->j_list_lock);
            jbd2_abort_journal(j, -EINVAL);
            err = -EINVAL;
            goto out;
        }
        goto attach_next;
    }
    // The previous owner can only be the committing transaction, with nobody else queued. Anything
    // else means broken state, and the journal is aborted.
    if (jh->b_transaction != j->j_committing_transaction || jh->b_next_transaction) {
        spin_unlock(&j->j_list_lock);
        WARN_ONCE(1, "JBD2: %s: assertion failure: b_next_transaction=%p b_transaction=%p "
                     "j_committing_transaction=%p\n",
                  j->j_devname, jh->b_next_transaction, jh->b_transaction, j->j_committing_transaction);
        jbd2_abort_journal(j, -EINVAL);
        err = -EINVAL;
        goto out;
    }
    if (test_bit(BH_Shadow, &bh->b_state)) {
        spin_unlock(&j->j_list_lock);
        // While BH_Shadow is set, the log write uses the live contents, so they must not change
        // until it is cleared.
        wait_var_event(&bh->b_state, !test_bit(BH_Shadow, &bh->b_state));
        goto repeat;
    }
    // On this list the buffer is yet to be logged, so the commit needs the old contents. On the
    // other lists no copy is made.
    if (jh->b_jlist == BJ_Metadata) {
        if (!frozen) {
            spin_unlock(&j->j_list_lock);
            // Allocated without the lock because it may sleep. The repeat checks everything again,
            // and a copy that turns out not to be needed is freed at the end.
            frozen = (char*)kmalloc(bh->b_size, GFP_NOFS | __GFP_NOFAIL);
            goto repeat;
        }
        jh->b_frozen_data = frozen;
        frozen = nullptr;
        jbd2_freeze_jh_data(jh);
    }
attach_next:
    jh->b_next_transaction = t;
    spin_unlock(&j->j_list_lock);
done:
    // The block is in use again, so an earlier revoke of it must not hold. Error paths skip this.
    jbd2_revoke_cancel(h, jh);
out:
    kfree(frozen);
    return err;
}

// To be called before each change of a metadata buffer. It holds a head reference only for its own
// duration; the transaction's list keeps the head afterwards.
int jbd2_buffer_claim_write(jbd2_handle* h, buffer_head* bh) {
    if (jbd2_handle_aborted(h)) return -EROFS;
    jbd2_journal* j = h->h_transaction->t_journal;
    // A writeback error on the file system device since the stored sample means that checkpointed
    // blocks may not have arrived, so the journal stops here.
    int werr = errseq_check(jbd2_dev_wb_err(j->j_fs_dev), j->j_fs_dev_wb_err);
    if (werr) {
        jbd2_abort_journal(j, werr);
        return -EIO;
    }
    jbd2_journal_head* jh = bh2jh(bh);
    // Shortcut for a buffer that this transaction already claimed. A dirty one takes the long way,
    // where the mark is converted.
    if (!buffer_dirty(bh) && test_bit(BH_JBD, &bh->b_state) && jh &&
        (jh->b_transaction == h->h_transaction || jh->b_next_transaction == h->h_transaction) && jh->b_bh == bh)
        return 0;
    jh = jbd2_head_attach(bh);
    int err = do_get_write_access(h, jh);
    jbd2_head_put(jh);
    return err;
}

// For a newly allocated block, whose old contents do not matter: no frozen copy is made and no
// writeback error is looked for. The caller holds the buffer lock.
int jbd2_buffer_claim_create(jbd2_handle* h, buffer_head* bh) {
    jbd2_journal_head* jh = jbd2_head_attach(bh);
    int err = 0;
    if (jbd2_handle_aborted(h)) {
        err = -EROFS;
        goto out;
    }
    {
        jbd2_transaction* t = h->h_transaction;
        jbd2_journal* j = t->t_journal;
        // A new block may be unowned, already in this transaction, or on the forget list of the
        // committing one. Any other state means the block is still in use, and the journal is
        // aborted.
        if (!(jh->b_transaction == nullptr || jh->b_transaction == t ||
              (jh->b_transaction == j->j_committing_transaction && jh->b_jlist == BJ_Forget)) ||
            jh->b_next_transaction) {
            jbd2_abort_journal(j, -EROFS);
            err = -EROFS;
            goto out;
        }
        if (WARN_ON_ONCE(!buffer_locked(bh))) {
            jbd2_abort_journal(j, -EINVAL);
            err = -EINVAL;
            goto out;
        }
        spin_lock(&j->j_list_lock);
        if (!jh->b_transaction) {
            // Dirtiness from the block's former use is dropped, so that old contents are not
            // written over the new.
            clear_buffer_dirty(bh);
            jh->b_modified = 0;
            __jbd2_buffer_file(jh, t, BJ_Reserved);
        } else if (jh->b_transaction == j->j_committing_transaction) {
            jh->b_modified = 0;
            jh->b_next_transaction = t;
        }
        spin_unlock(&j->j_list_lock);
        jbd2_revoke_cancel(h, jh);
    }
out:
    jbd2_head_put(jh);
    return err;
}

// Records that a claimed buffer was changed. The first call in a transaction spends one credit and
// later calls are free. Without a prior claim the result is -EUCLEAN or -EINVAL.
int jbd2_journal_dirty_metadata(jbd2_handle* h, buffer_head* bh) {
    if (jbd2_handle_aborted(h)) return -EROFS;
    if (!test_bit(BH_JBD, &bh->b_state)) return -EUCLEAN;
    jbd2_transaction* t = h->h_transaction;
    jbd2_journal* j = t->t_journal;
    jbd2_journal_head* jh = bh2jh(bh);
    int ret = 0;
    spin_lock(&j->j_list_lock);
    if (jh->b_transaction != t && jh->b_next_transaction != t) {
        spin_unlock(&j->j_list_lock);
        WARN_ONCE(1, "JBD2: %s: assertion failure: b_transaction=%p transaction=%p b_next_transaction=%p\n",
                  j->j_devname, jh->b_transaction, t, jh->b_next_transaction);
        return -EINVAL;
    }
    // Already charged to this transaction. If the transaction owns the buffer, it should then be
    // on the metadata list.
    if (jh->b_modified) {
        if (jh->b_transaction == t && jh->b_jlist != BJ_Metadata) {
            spin_unlock(&j->j_list_lock);
            WARN_ONCE(1, "JBD2: assertion failure: h_type=%u h_line_no=%u block_no=%llu jlist=%u\n", h->h_type,
                      h->h_line_no, (unsigned long long)bh->b_blocknr, jh->b_jlist);
            return -EINVAL;
        }
        spin_unlock(&j->j_list_lock);
        return 0;
    }
    {
        // Checks credits for buffers only, so blocks set aside for revoke records cannot be spent
        // here.
        if (jbd2_handle_buffer_credits(h) <= 0) {
            spin_unlock(&j->j_list_lock);
            WARN_ON_ONCE(1);
            return -ENOSPC;
        }
        jh->b_modified = 1;
        h->h_total_credits--;
    }
    if (jh->b_transaction == t && jh->b_jlist == BJ_Metadata) {
        if (jh->b_transaction != j->j_running_transaction) {
            pr_err("JBD2: %s: jh->b_transaction (%llu, %p, %u) != journal->j_running_transaction (%p, %u)\n",
                   j->j_devname, (unsigned long long)bh->b_blocknr, jh->b_transaction, jh->b_transaction->t_tid,
                   j->j_running_transaction, j->j_running_transaction ? j->j_running_transaction->t_tid : 0);
            ret = -EINVAL;
        }
        goto out;
    }
    __set_bit(BH_JBDDirty, &bh->b_state);
    if (jh->b_transaction != t) {
        // The commit still owns the buffer. b_modified is enough for now, as __jbd2_buffer_refile
        // will put it on the metadata list later.
        if (jh->b_transaction == j->j_committing_transaction && jh->b_next_transaction == t) goto out;
        pr_err("jbd2_journal_dirty_metadata: %s: bad jh for block %llu: transaction (%p, %u), "
               "jh->b_transaction (%p, %u), jh->b_next_transaction (%p, %u), jlist %u\n",
               j->j_devname, (unsigned long long)bh->b_blocknr, t, t->t_tid, jh->b_transaction,
               jh->b_transaction ? jh->b_transaction->t_tid : 0, jh->b_next_transaction,
               jh->b_next_transaction ? jh->b_next_transaction->t_tid : 0, jh->b_jlist);
        WARN_ON(1);
        ret = -EINVAL;
        goto out;
    }
    // A frozen copy belongs to a commit in progress, and a buffer owned by the running transaction
    // should have none.
    if (WARN_ON_ONCE(jh->b_frozen_data)) {
        ret = -EINVAL;
        goto out;
    }
    __jbd2_buffer_file(jh, t, BJ_Metadata);
out:
    spin_unlock(&j->j_list_lock);
    return ret;
}

// Drops a buffer whose block is being freed, so that its contents need not be written. It uses up
// the caller's buffer reference on each path past the abort check.
int jbd2_journal_forget(jbd2_handle* h, buffer_head* bh) {
    if (jbd2_handle_aborted(h)) return -EROFS;
    jbd2_transaction* t = h->h_transaction;
    jbd2_journal* j = t->t_journal;
    jbd2_journal_head* jh = jbd2_head_grab(bh);
    if (!jh) {
        __bforget(bh);
        return 0;
    }
    bool drop_reserve = false;
    bool was_modified = jh->b_modified;
    jh->b_modified = 0;
    spin_lock(&j->j_list_lock);
    if (jh->b_transaction == t) {
        BUG_ON(jh->b_frozen_data);
        clear_buffer_dirty(bh);
        __clear_bit(BH_JBDDirty, &bh->b_state);
        if (was_modified) drop_reserve = true;
        // An older transaction still has this block in a checkpoint, so the buffer stays on the
        // forget list instead of leaving the transaction.
        if (jh->b_cp_transaction) {
            __jbd2_buffer_file(jh, t, BJ_Forget);
        } else {
            __jbd2_buffer_unfile(jh);
            jh->b_jcount--;  // the list's reference (the grab still holds one)
        }
    } else if (jh->b_transaction) {
        // The committing transaction still needs the buffer. BH_Freed makes the later refile
        // choose the forget list.
        __set_bit(BH_Freed, &bh->b_state);
        if (!jh->b_next_transaction) {
            jh->b_next_transaction = t;
        } else {
            BUG_ON(jh->b_next_transaction != t);
            // This transaction had claimed and changed the buffer, so the credit spent was its
            // own. In the branch above, the change belonged to the commit and nothing is given
            // back.
            if (was_modified) drop_reserve = true;
        }
    } else if (jh->b_cp_transaction) {
        // A negative result means the buffer cannot leave its checkpoint yet, so this transaction
        // takes it along to be forgotten.
        if (jbd2_checkpoint_try_remove(jh) < 0) {
            clear_buffer_dirty(bh);
            __jbd2_buffer_file(jh, t, BJ_Forget);
        }
    }
    spin_unlock(&j->j_list_lock);
    __brelse(bh);
    jbd2_head_put(jh);
    // Returns the credit that jbd2_journal_dirty_metadata took, since the buffer will not be
    // logged.
    if (drop_reserve) h->h_total_credits++;
    return 0;
}

// ---- folios of the page cache going away ----

// A buffer being dropped from the transaction that owns it: it waits on
// the forget list while a checkpoint still needs it, else it leaves the
// transaction. True when its folio may be freed.
static bool dispose_buffer(jbd2_journal_head* jh, jbd2_transaction* t) {
    buffer_head* bh = jh2bh(jh);
    // Both marks go first, so that filing on the forget list finds nothing to carry over.
    __clear_bit(BH_JBDDirty, &bh->b_state);
    clear_buffer_dirty(bh);
    if (jh->b_cp_transaction) {
        __jbd2_buffer_file(jh, t, BJ_Forget);
        return false;
    }
    if (jh->b_transaction) {
        __jbd2_buffer_unfile(jh);
        jh->b_jcount--;  // the list's reference (the caller's grab still holds one)
    }
    return true;
}

// Cuts the buffer off from its disk block. A journal-dirty buffer must not get here, as its change
// would be lost. The atomic operation leaves the other state bits as they are.
static void zap_buffer(buffer_head* bh) {
    BUG_ON(test_bit(BH_JBDDirty, &bh->b_state));
    __atomic_fetch_and(&bh->b_state, ~(BS_DIRTY | BS_MAPPED | BS_SUBMITTED | BS_NEW | BS_DELAYED | BS_UNWRITTEN),
                       __ATOMIC_SEQ_CST);
    bh->b_device = nullptr;
}

// The buffer locked: 1 when its folio may be freed, 0 when it must stay,
// -EBUSY when the committing transaction still writes it.
static int unmap_buffer(jbd2_journal* j, buffer_head* bh, bool partial) {
    jbd2_journal_head* jh = test_bit(BH_JBD, &bh->b_state) ? jbd2_head_grab(bh) : nullptr;
    if (!jh) {
        zap_buffer(bh);
        return 1;
    }
    bool may_free = true;
    // Both locks are needed, because the choice rests on which transaction is running or
    // committing as well as on the head's owner.
    spin_lock(&j->j_state_lock);
    spin_lock(&j->j_list_lock);
    jbd2_transaction* t = jh->b_transaction;
    if (!t) {
        if (jh->b_cp_transaction) {
            // A clean buffer is already in place on disk, so the checkpoint can let go of it. A
            // dirty one is handed to the running transaction, or else the committing one, to be
            // forgotten there.
            if (!buffer_dirty(bh)) {
                __jbd2_checkpoint_remove(jh);
            } else if (j->j_running_transaction) {
                may_free = dispose_buffer(jh, j->j_running_transaction);
            } else if (j->j_committing_transaction) {
                may_free = dispose_buffer(jh, j->j_committing_transaction);
            } else {
                __clear_bit(BH_JBDDirty, &bh->b_state);
                clear_buffer_dirty(bh);
                __jbd2_checkpoint_remove(jh);
            }
        }
    } else if (t == j->j_committing_transaction) {
        int ret = 0;
        if (partial) {
            // Only part of the folio goes, so the caller has to wait for the commit and try again.
            // A buffer without a device was cut off before.
            ret = bh->b_device ? -EBUSY : 0;
        } else {
            // The commit still logs it; the next transaction drops it.
            __set_bit(BH_Freed, &bh->b_state);
            if (j->j_running_transaction && test_bit(BH_JBDDirty, &bh->b_state))
                jh->b_next_transaction = j->j_running_transaction;
            jh->b_modified = 0;
        }
        spin_unlock(&j->j_list_lock);
        spin_unlock(&j->j_state_lock);
        jbd2_head_put(jh);
        return ret;
    } else {
        BUG_ON(t != j->j_running_transaction);
        may_free = dispose_buffer(jh, t);
    }
    jh->b_modified = 0;
    spin_unlock(&j->j_list_lock);
    spin_unlock(&j->j_state_lock);
    jbd2_head_put(jh);
    // Done even when the folio has to stay: the buffer loses its mapping, while its journal head
    // lives on.
    zap_buffer(bh);
    return may_free ? 1 : 0;
}

// Drops the buffers that lie wholly in the range. In a 4096-byte folio of 1024-byte blocks, offset
// 1500 and length 2596 touch the blocks at 2048 and 3072. The folio must be locked; -EBUSY comes
// from a partial range that meets the commit.
int jbd2_folio_invalidate(jbd2_journal* j, folio* f, size_t offset, size_t length) {
    BUG_ON(!folio_test_locked(f));
    size_t stop = offset + length;
    // The second test catches an offset plus length that wrapped around.
    BUG_ON(stop > folio_size(f) || stop < offset);
    buffer_head* head = folio_buffers(f);
    if (!head) return 0;
    bool partial = offset || length < folio_size(f);
    bool may_free = true;
    size_t start = 0;
    buffer_head* bh = head;
    do {
        buffer_head* next = bh->b_ring_next;
        size_t end = start + bh->b_size;
        if (end > stop) return 0;
        if (start >= offset) {
            lock_buffer(bh);
            int r = unmap_buffer(j, bh, partial);
            unlock_buffer(bh);
            if (r < 0) return r;
            may_free &= r == 1;
        }
        start = end;
        bh = next;
    } while (bh != head);
    // The buffers are freed only when the whole folio goes and no transaction kept one of them.
    if (!partial && may_free && folio_buffers(f)) folio_release_buffers(f);
    return 0;
}

// Frees the folio's buffers if the journal no longer needs any of them. Finished checkpoint
// entries are removed on the way, but buffers owned by a transaction are left alone.
bool jbd2_folio_try_release_buffers(jbd2_journal* j, folio* f) {
    BUG_ON(!folio_test_locked(f));
    buffer_head* head = folio_buffers(f);
    if (!head) return false;
    buffer_head* bh = head;
    do {
        jbd2_journal_head* jh = jbd2_head_grab(bh);
        if (jh) {
            spin_lock(&j->j_list_lock);
            if (!jh->b_transaction && !jh->b_next_transaction) jbd2_checkpoint_try_remove(jh);
            spin_unlock(&j->j_list_lock);
            jbd2_head_put(jh);
            // The flag surviving our put means that someone else still holds the head, so the
            // folio has to wait.
            if (test_bit(BH_JBD, &bh->b_state)) return false;
        }
        bh = bh->b_ring_next;
    } while (bh != head);
    return folio_release_buffers(f);
}

// Needs a journal head, so it comes after the buffer was claimed. The triggers are stored in the
// head and go away with it.
void jbd2_buffer_set_triggers(buffer_head* bh, jbd2_buffer_trigger_type* type) {
    jbd2_journal_head* jh = jbd2_head_grab(bh);
    if (WARN_ON_ONCE(!jh)) return;
    jh->b_triggers = type;
    jbd2_head_put(jh);
}
