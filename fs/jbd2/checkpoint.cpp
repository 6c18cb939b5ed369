// Checkpointing: committed buffers are written to their home places, the
// transactions whose lists empty are freed and the log tail moves on.
#include <orvex/bio.h>
#include <orvex/blkdev.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/jbd2.h>
#include <orvex/jiffies.h>
#include <orvex/printk.h>
#include <orvex/sched.h>

#include "jbd2_internal.h"

// Moves committed buffers out of the journal's care so that log space can be reused. Transactions
// form a ring headed by j_checkpoint_transactions, and each keeps a ring of journal heads; both
// are changed under j_list_lock. Removing the last head of a finished transaction unlinks and
// frees that transaction, so every walker has to fetch its next pointer beforehand and stop using
// a transaction reported as freed. Writing goes through jbd2_checkpoint_run, which starts the
// writes in batches and then tries to move the log tail, while the cleaning and shrinking paths
// unlink heads without starting any I/O.
void __jbd2_transaction_drop(jbd2_journal* j, jbd2_transaction* t) {
    BUG_ON(t->t_state != T_FINISHED || t->t_buffers || t->t_forget || t->t_shadow_list || t->t_checkpoint_list ||
           atomic_read(&t->t_updates));
    BUG_ON(j->j_running_transaction == t || j->j_committing_transaction == t);
    if (t->t_cpnext) {
        t->t_cpnext->t_cpprev = t->t_cpprev;
        t->t_cpprev->t_cpnext = t->t_cpnext;
        // In a ring of one, t_cpnext is t itself, so the first step leaves the head on t and the
        // second empties the ring.
        if (j->j_checkpoint_transactions == t) j->j_checkpoint_transactions = t->t_cpnext;
        if (j->j_checkpoint_transactions == t) j->j_checkpoint_transactions = nullptr;
    }
    t->t_cpnext = t->t_cpprev = nullptr;
    // The saved shrink position may be the very transaction being dropped, so it is forgotten and
    // the next shrink starts at the head of the ring.
    j->j_shrink_transaction = nullptr;
}

void __jbd2_checkpoint_insert(jbd2_journal_head* jh, jbd2_transaction* t) {
    buffer_head* bh = jh2bh(jh);
    BUG_ON(!buffer_dirty(bh) && !test_bit(BH_JBDDirty, &bh->b_state));
    BUG_ON(jh->b_cp_transaction);
    // The list owns a reference of its own, which __jbd2_checkpoint_remove gives back.
    jh->b_jcount++;
    jh->b_cp_transaction = t;
    if (!t->t_checkpoint_list) {
        jh->b_cpnext = jh->b_cpprev = jh;
    } else {
        jh->b_cpnext = t->t_checkpoint_list;
        jh->b_cpprev = t->t_checkpoint_list->b_cpprev;
        jh->b_cpprev->b_cpnext = jh;
        jh->b_cpnext->b_cpprev = jh;
    }
    t->t_checkpoint_list = jh;
    t->t_journal->j_checkpoint_jh_count++;
}

// The list lock is held; the head reference of the list is dropped after
// it (the caller's own reference keeps the head alive).
int __jbd2_checkpoint_remove(jbd2_journal_head* jh) {
    jbd2_transaction* t = jh->b_cp_transaction;
    if (!t) return 0;
    jbd2_journal* j = t->t_journal;
    if (jh->b_cpnext == jh) {
        t->t_checkpoint_list = nullptr;
    } else {
        jh->b_cpprev->b_cpnext = jh->b_cpnext;
        jh->b_cpnext->b_cpprev = jh->b_cpprev;
        if (t->t_checkpoint_list == jh) t->t_checkpoint_list = jh->b_cpnext;
    }
    jh->b_cpnext = jh->b_cpprev = nullptr;
    jh->b_cp_transaction = nullptr;
    j->j_checkpoint_jh_count--;
    BUG_ON(jh->b_jcount <= 1 && test_bit(BH_JBD, &jh2bh(jh)->b_state) && false);
    jh->b_jcount--;
    if (!jh->b_jcount) {
        // The last reference, put with the list lock held: the put takes
        // only the buffer's own leaf lock and frees memory, and callers
        // walking the checkpoint lists rely on them not changing under
        // them (a dropped lock let another task unlink the walk's next
        // head).
        jh->b_jcount = 1;
        jbd2_head_put(jh);
    }
    // An empty list is not enough: a transaction that has not reached T_FINISHED stays in the
    // ring. After a return of 1 the caller must not touch it again.
    if (!t->t_checkpoint_list && t->t_state == T_FINISHED) {
        __jbd2_transaction_drop(j, t);
        jbd2_transaction_free(t);
        return 1;
    }
    return 0;
}

int jbd2_checkpoint_try_remove(jbd2_journal_head* jh) {
    buffer_head* bh = jh2bh(jh);
    if (jh->b_transaction || buffer_locked(bh) || buffer_dirty(bh)) return -EBUSY;
    return __jbd2_checkpoint_remove(jh);
}

// Returns 1 when there is no new tail to move to, which callers treat as neither progress nor
// failure.
int jbd2_log_tail_cleanup(jbd2_journal* j) {
    if (jbd2_is_aborted(j)) return -EIO;
    u32 tid;
    unsigned long block;
    if (!jbd2_log_tail_get(j, &tid, &block)) return 1;
    if (WARN_ON_ONCE(!block)) {
        jbd2_abort_journal(j, -EFSCORRUPTED);
        return -EFSCORRUPTED;
    }
    // Home writes may still sit in the device's cache. They must be durable before the log gives
    // up its copies, or a power loss could take both.
    if (j->j_flags & JBD2_BARRIER) blkdev_issue_flush(j->j_fs_dev);
    return __jbd2_log_tail_update(j, tid, block);
}

// Starts writing the batch under one plug; the checkpoint waits for each
// buffer when it meets it locked on the list again.
static void submit_batch(jbd2_journal* j, int* nr) {
    blk_plug_record plug;
    blk_start_plug(&plug);
    for (int i = 0; i < *nr; i++) write_dirty_buffer(j->j_chkpt_bhs[i], JBD2_REQ_FLAGS);
    blk_finish_plug(&plug);
    // Drops the references that jbd2_checkpoint_run took when it queued the buffers.
    for (int i = 0; i < *nr; i++) {
        __brelse(j->j_chkpt_bhs[i]);
        j->j_chkpt_bhs[i] = nullptr;
    }
    *nr = 0;
}

// Works on the first transaction of the ring. The caller holds j_checkpoint_mutex, which is
// released during a wait for a commit, so other checkpoint work may have happened by the time this
// returns.
int jbd2_checkpoint_run(jbd2_journal* j) {
    int result = jbd2_log_tail_cleanup(j);
    if (result <= 0) return result;
    result = 0;
    int batch = 0;
    spin_lock(&j->j_list_lock);
    jbd2_transaction* t = j->j_checkpoint_transactions;
    if (!t) goto out;
    {
        // The list lock is dropped in several places below, and the address of a freed transaction
        // can be used again. The pointer alone would not prove that t is still the same one, so
        // the id is compared too.
        u32 tid = t->t_tid;
    restart:
        while (j->j_checkpoint_transactions == t && t->t_tid == tid && t->t_checkpoint_list) {
            jbd2_journal_head* jh = t->t_checkpoint_list;
            buffer_head* bh = jh2bh(jh);
            if (jh->b_transaction) {
                jbd2_transaction* owner = jh->b_transaction;
                // Copied under the lock, since the owner may be gone once it is dropped.
                u32 otid = owner->t_tid;
                t->t_chp_forced_waits++;
                spin_unlock(&j->j_list_lock);
                if (j->j_flags & JBD2_UNMOUNT)
                    pr_err("JBD2: %s: Waiting for Godot: block %llu\n", j->j_devname,
                           (unsigned long long)bh->b_blocknr);
                submit_batch(j, &batch);
                jbd2_commit_request(j, otid);
                // Keeping the mutex through this sleep would block anyone who needs it, including
                // the commit being waited for if it does.
                mutex_unlock(&j->j_checkpoint_mutex);
                jbd2_commit_wait(j, otid);
                mutex_lock(&j->j_checkpoint_mutex);
                spin_lock(&j->j_list_lock);
                if (j->j_checkpoint_transactions != t) break;
                goto restart;
            }
            if (!trylock_buffer(bh)) {
                // The buffer reference keeps bh valid through the sleep. The journal head has no
                // such hold and may be gone, so the loop starts over from the list.
                get_bh(bh);
                spin_unlock(&j->j_list_lock);
                wait_on_buffer(bh);
                __brelse(bh);
                submit_batch(j, &batch);
                spin_lock(&j->j_list_lock);
                goto restart;
            }
            if (!buffer_dirty(bh)) {
                unlock_buffer(bh);
                // An extra reference keeps jh alive through the removal, so that the final put can
                // come after the list lock is dropped.
                jh->b_jcount++;
                bool freed = __jbd2_checkpoint_remove(jh);
                spin_unlock(&j->j_list_lock);
                jbd2_head_put(jh);
                spin_lock(&j->j_list_lock);
                if (freed) break;
                continue;
            }
            // Unlocked again because write_dirty_buffer takes the buffer lock itself.
            unlock_buffer(bh);
            get_bh(bh);
            BUG_ON(test_bit(BH_JWrite, &bh->b_state));
            j->j_chkpt_bhs[batch++] = bh;
            // The buffer stays on the list and just the head moves on, so a later round meets it
            // again and removes it once it is clean. With dirty buffers A, B and C, the head is
            // back at A after C; that matches the first batch entry, and the three go out
            // together.
            t->t_checkpoint_list = jh->b_cpnext;
            if (batch == JBD2_NR_BATCH || jh2bh(t->t_checkpoint_list) == j->j_chkpt_bhs[0]) {
                spin_unlock(&j->j_list_lock);
                submit_batch(j, &batch);
                spin_lock(&j->j_list_lock);
            }
        }
        if (batch) {
            spin_unlock(&j->j_list_lock);
            submit_batch(j, &batch);
            spin_lock(&j->j_list_lock);
            // The buffers just submitted are still listed, so another round waits for them and
            // takes them off.
            if (j->j_checkpoint_transactions == t && t->t_tid == tid && t->t_checkpoint_list) goto restart;
        }
    }
out:
    spin_unlock(&j->j_list_lock);
    int r = jbd2_log_tail_cleanup(j);
    if (r < 0) result = r;
    return result < 0 ? result : 0;
}

// Needs j_checkpoint_mutex held on entry and holds it again on return. The return does not promise
// space: an aborted journal ends the wait too, so the caller has to check.
void __jbd2_log_wait_for_space(jbd2_journal* j) {
    int n = j->j_max_transaction_buffers;
    for (;;) {
        spin_lock(&j->j_state_lock);
        unsigned long space = jbd2_log_space_left(j);
        if (space >= (unsigned long)n || jbd2_is_aborted(j)) {
            spin_unlock(&j->j_state_lock);
            return;
        }
        bool ring = j->j_checkpoint_transactions != nullptr;
        u32 ctid = j->j_committing_transaction ? j->j_committing_transaction->t_tid : 0;
        bool committing = j->j_committing_transaction != nullptr;
        spin_unlock(&j->j_state_lock);
        // Tries the ways to gain space in order: checkpoint, move the tail, wait for the running
        // commit. Results are not kept, because the next pass measures the space again.
        if (ring) {
            jbd2_checkpoint_run(j);
        } else if (jbd2_log_tail_cleanup(j) <= 0) {
        } else if (committing) {
            mutex_unlock(&j->j_checkpoint_mutex);
            jbd2_commit_wait(j, ctid);
            mutex_lock(&j->j_checkpoint_mutex);
        } else {
            pr_err("%s: needed %d blocks and only had %d space available\n", "__jbd2_log_wait_for_space", n,
                   (int)space);
            pr_err("%s: no way to get more journal space in %s\n", "__jbd2_log_wait_for_space", j->j_devname);
            WARN_ON(1);
            // The abort is what ends the loop on its next pass.
            jbd2_abort_journal(j, -ENOSPC);
        }
    }
}

// Shrinks one checkpoint list; returns whether the transaction was freed.
static bool shrink_list(jbd2_transaction* t, int mode, bool* stop) {
    jbd2_journal_head* jh = t->t_checkpoint_list;
    if (!jh) return false;
    // The end is fixed before anything is removed, because the list is a ring and its head moves
    // when the first entry goes.
    jbd2_journal_head* last = jh->b_cpprev;
    for (;;) {
        // Read before the removal, which may free jh.
        jbd2_journal_head* next = jh->b_cpnext;
        bool at_end = jh == last;
        int r;
        // Mode 0 removes heads whatever the state of their buffers, mode 1 gives up at the first
        // busy one and mode 2 skips busy ones.
        if (mode == 0) {
            r = __jbd2_checkpoint_remove(jh);
        } else {
            r = jbd2_checkpoint_try_remove(jh);
            if (r < 0) {
                if (mode == 1) {
                    *stop = true;
                    return false;
                }
                r = 0;
            }
        }
        // The transaction went with its last head, so nothing reached through it may be used any
        // more.
        if (r == 1) return true;
        if (at_end) return false;
        jh = next;
    }
}

void __jbd2_checkpoint_clean(jbd2_journal* j, int mode) {
    BUG_ON(mode == 2);
    jbd2_transaction* t = j->j_checkpoint_transactions;
    if (!t) return;
    jbd2_transaction* last = t->t_cpprev;
    for (;;) {
        // Both values are taken while t still exists, since shrink_list may free it.
        jbd2_transaction* next = t->t_cpnext;
        bool at_end = t == last;
        bool stop = false;
        // Ends at the first transaction that was not freed, so later ones are left alone even if
        // they could go.
        if (!shrink_list(t, mode, &stop) || stop) return;
        if (at_end || !j->j_checkpoint_transactions) return;
        t = next;
    }
}

// Unlinks the heads without writing their buffers. The loop ends when the ring is empty, so it
// counts on each transaction being finished and having heads to remove.
void jbd2_checkpoint_destroy(jbd2_journal* j) {
    for (;;) {
        spin_lock(&j->j_list_lock);
        if (!j->j_checkpoint_transactions) {
            spin_unlock(&j->j_list_lock);
            return;
        }
        __jbd2_checkpoint_clean(j, 0);
        spin_unlock(&j->j_list_lock);
    }
}

unsigned long jbd2_checkpoint_shrink(jbd2_journal* j, unsigned long* nr_to_scan) {
    unsigned long freed = 0;
    jbd2_transaction* t;
    do {
        spin_lock(&j->j_list_lock);
        // Resumes where the last call ran out of budget, or at the head of the ring if that
        // position was cleared.
        t = j->j_shrink_transaction ? j->j_shrink_transaction : j->j_checkpoint_transactions;
        if (!t) {
            spin_unlock(&j->j_list_lock);
            break;
        }
        jbd2_transaction* last = j->j_checkpoint_transactions->t_cpprev;
        jbd2_transaction* next = t;
        bool reached_end = false;
        do {
            t = next;
            next = t->t_cpnext;
            reached_end = t == last;
            // The drop in the counter tells how many heads went: from 10 to 7 is 3. Busy heads
            // cost no budget, and a list is finished before the budget is tested, so a budget of 2
            // can still free 3.
            unsigned long before = j->j_checkpoint_jh_count;
            bool stop = false;
            shrink_list(t, 2, &stop);
            unsigned long n = (unsigned long)(before - j->j_checkpoint_jh_count);
            freed += n;
            *nr_to_scan = *nr_to_scan > n ? *nr_to_scan - n : 0;
        } while (*nr_to_scan && !reached_end && j->j_checkpoint_transactions);
        // Set after the inner loop, because dropping a transaction there clears the position.
        j->j_shrink_transaction = reached_end || !j->j_checkpoint_transactions ? nullptr : next;
        spin_unlock(&j->j_list_lock);
        cond_resched();
    } while (*nr_to_scan && j->j_shrink_transaction);
    return freed;
}
