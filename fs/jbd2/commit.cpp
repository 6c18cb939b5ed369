// Transaction commit: the running transaction is locked, its revoke
// records, descriptor blocks with the copies of its metadata buffers and
// finally its commit block are written to the log with the cache flushes
// that order them, and its buffers go to checkpointing.
#include <orvex/bio.h>
#include <orvex/blkdev.h>
#include <orvex/bug.h>
#include <orvex/crc.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/jbd2.h>
#include <orvex/jiffies.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/time.h>
#include <orvex/timekeeping.h>
#include <orvex/wait.h>

#include "jbd2_internal.h"

void jbd2_log_write_end_io(buffer_head* bh, int uptodate) {
    if (uptodate) set_buffer_uptodate(bh);
    else clear_buffer_uptodate(bh);
    // Temporary buffers (not in the device's cache) point back at the
    // buffer whose copy they carry.
    buffer_head* home = !bh->b_host_folio ? (buffer_head*)bh->b_fs_private : nullptr;
    if (home) {
        __clear_bit(BH_Shadow, &home->b_state);
        wake_up_var(&home->b_state);
    }
    unlock_buffer(bh);
}

int jbd2_log_next_block(jbd2_journal* j, u64* retp) {
    spin_lock(&j->j_state_lock);
    BUG_ON(j->j_free <= 1);
    unsigned long blocknr = j->j_head++;
    if (j->j_head == j->j_last) j->j_head = j->j_first;
    j->j_free--;
    spin_unlock(&j->j_state_lock);
    return jbd2_journal_bmap(j, blocknr, retp);
}

buffer_head* jbd2_descriptor_buffer_get(jbd2_transaction* t, int type) {
    jbd2_journal* j = t->t_journal;
    u64 blocknr;
    if (jbd2_log_next_block(j, &blocknr)) return nullptr;
    buffer_head* bh = bdev_getblk(j->j_dev, blocknr, j->j_blocksize, GFP_NOFS);
    if (!bh) return nullptr;
    atomic_inc(&t->t_outstanding_credits);
    lock_buffer(bh);
    memset(bh->b_bytes, 0, j->j_blocksize);
    u8* d = (u8*)bh->b_bytes;
    jbd2_put32(d, JBD2_MAGIC_NUMBER);
    jbd2_put32(d + 4, (u32)type);
    jbd2_put32(d + 8, t->t_tid);
    set_buffer_uptodate(bh);
    unlock_buffer(bh);
    return bh;
}

// Builds the temporary buffer that carries the logged copy of a metadata
// buffer; returns whether the copy was escaped.
// The caller holds the list lock and passes the new head and a spare
// block-sized copy (used only when the data must be escaped).
static bool jbd2_log_buffer_prepare(jbd2_transaction* t, jbd2_journal_head* jh, buffer_head** out, u64 blocknr,
                                    buffer_head* nbh, char** spare) {
    jbd2_journal* j = t->t_journal;
    buffer_head* home = jh2bh(jh);
    BUG_ON(!test_bit(BH_JBDDirty, &home->b_state));
    atomic_set(&nbh->b_refs, 1);
    bool escape = false;
    char* data;
    if (jh->b_frozen_data) {
        data = jh->b_frozen_data;
        if (jbd2_get32(data) == JBD2_MAGIC_NUMBER) {
            jbd2_put32(data, 0);
            escape = true;
        }
    } else {
        if (jh->b_triggers && jh->b_triggers->t_frozen)
            jh->b_triggers->t_frozen(jh->b_triggers, home, home->b_bytes, home->b_size);
        data = home->b_bytes;
        if (jbd2_get32(data) == JBD2_MAGIC_NUMBER && *spare) {
            char* copy = *spare;
            *spare = nullptr;
            memcpy(copy, home->b_bytes, home->b_size);
            jh->b_frozen_data = copy;
            jh->b_frozen_triggers = jh->b_triggers;
            jbd2_put32(copy, 0);
            data = copy;
            escape = true;
        }
    }
    nbh->b_bytes = data;
    nbh->b_size = (u32)j->j_blocksize;
    nbh->b_device = j->j_dev;
    nbh->b_blocknr = blocknr;
    nbh->b_fs_private = home;
    set_buffer_mapped(nbh);
    set_buffer_dirty(nbh);
    __jbd2_buffer_file(jh, t, BJ_Shadow);
    __set_bit(BH_Shadow, &home->b_state);
    *out = nbh;
    return escape;
}

static void submit_log_buffer(buffer_head* bh) {
    lock_buffer(bh);
    clear_buffer_dirty(bh);
    set_buffer_uptodate(bh);
    jbd2_bh_submit(REQ_OP_WRITE | JBD2_REQ_FLAGS, bh, jbd2_log_write_end_io);
}

static int jbd2_commit_record_submit(jbd2_journal* j, jbd2_transaction* t, buffer_head** cbh, u32 crc32_sum) {
    *cbh = nullptr;
    if (jbd2_is_aborted(j)) return 0;
    buffer_head* bh = jbd2_descriptor_buffer_get(t, JBD2_COMMIT_BLOCK);
    if (!bh) return 1;
    u8* d = (u8*)bh->b_bytes;
    timespec64 now;
    ktime_get_coarse_real_ts64(&now);
    jbd2_put64(d + JCB_SEC, (u64)now.tv_sec);
    jbd2_put32(d + JCB_NSEC, (u32)now.tv_nsec);
    if (jbd2_has_compat(j, JBD2_FEATURE_COMPAT_CHECKSUM)) {
        d[JCB_CHKSUM_TYPE] = JBD2_CRC32_CHKSUM;
        d[JCB_CHKSUM_SIZE] = JBD2_CRC32_CHKSUM_SIZE;
        jbd2_put32(d + JCB_CHKSUM, crc32_sum);
    }
    if (jbd2_has_feature_csum23(j)) jbd2_put32(d + JCB_CHKSUM, jbd2_commit_csum(j, d));
    lock_buffer(bh);
    clear_buffer_dirty(bh);
    set_buffer_uptodate(bh);
    u32 opf = REQ_OP_WRITE | JBD2_REQ_FLAGS;
    if ((j->j_flags & JBD2_BARRIER) && !jbd2_has_incompat(j, JBD2_FEATURE_INCOMPAT_ASYNC_COMMIT))
        opf |= REQ_PREFLUSH | REQ_FUA;
    jbd2_bh_submit(opf, bh, jbd2_end_buffer_sync);
    *cbh = bh;
    return 0;
}

static int wait_commit_record(buffer_head* bh) {
    clear_buffer_dirty(bh);
    wait_on_buffer(bh);
    int ret = buffer_uptodate(bh) ? 0 : -EIO;
    __brelse(bh);
    return ret;
}

// A full commit makes the fast commits of its transaction obsolete. A
// replay (ours, or the host's e2fsck, which then refuses the whole log)
// must never meet the area's head of a transaction whose commit block it
// finds, nor miss that head while it does not find the commit block. No
// order of two block writes gives both, so one write of the super block
// does it: the transaction is logged where a scan from the old tail does
// not reach it, and the super block then names it as the log's tail with
// the fast-commit feature off. That needs the older transactions no more:
// the buffers of theirs that this one does not log are written home while
// it is locked. Then the area's first block is zeroed and the feature set
// again.

// The area's first block, zeroed on disk.
int jbd2_fc_area_reset(jbd2_journal* j) {
    u64 phys;
    int err = jbd2_journal_bmap(j, j->j_fc_first, &phys);
    if (err) return err;
    buffer_head* bh = bdev_getblk(j->j_dev, phys, j->j_blocksize, GFP_NOFS);
    if (!bh) return -ENOMEM;
    lock_buffer(bh);
    memset(bh->b_bytes, 0, bh->b_size);
    set_buffer_uptodate(bh);
    unlock_buffer(bh);
    mark_buffer_dirty(bh);
    err = __sync_dirty_buffer(bh, REQ_SYNC | REQ_META | ((j->j_flags & JBD2_BARRIER) ? REQ_FUA : 0));
    __brelse(bh);
    return err;
}

// Writes home the checkpointed buffers that t does not log. No handle
// runs while t is locked, so each holds its last committed contents.
static int write_untouched_checkpoints(jbd2_journal* j) {
    constexpr int BATCH = 16;
    for (bool wrote = false;; wrote = true) {
        buffer_head* bhs[BATCH];
        int n = 0;
        spin_lock(&j->j_list_lock);
        jbd2_transaction* first = j->j_checkpoint_transactions;
        for (jbd2_transaction* ct = first; ct && n < BATCH;) {
            jbd2_journal_head* jh = ct->t_checkpoint_list;
            if (jh) {
                do {
                    buffer_head* bh = jh2bh(jh);
                    if (!jh->b_transaction && (buffer_dirty(bh) || buffer_locked(bh))) {
                        get_bh(bh);
                        bhs[n++] = bh;
                    }
                    jh = jh->b_cpnext;
                } while (n < BATCH && jh != ct->t_checkpoint_list);
            }
            ct = ct->t_cpnext;
            if (ct == first) break;
        }
        spin_unlock(&j->j_list_lock);
        if (!n) {
            // The commit block's flush covers them when the log shares their device.
            bool flush = wrote && j->j_fs_dev != j->j_dev && (j->j_flags & JBD2_BARRIER);
            return flush ? blkdev_issue_flush(j->j_fs_dev) : 0;
        }
        for (int k = 0; k < n; k++) write_dirty_buffer(bhs[k], JBD2_REQ_FLAGS);
        int err = 0;
        for (int k = 0; k < n; k++) {
            wait_on_buffer(bhs[k]);
            if (!buffer_uptodate(bhs[k]) || buffer_dirty(bhs[k])) err = -EIO;
            __brelse(bhs[k]);
        }
        if (err) return err;
    }
}

// Skips one block of the log before t's first, so that a scan from the
// old tail stops there, and keeps t clear of the log's end (without the
// feature a scan wraps at the journal's end). With the state lock held;
// false when the log has no room for that.
static bool jbd2_fc_log_gap(jbd2_journal* j, jbd2_transaction* t) {
    int revokes = jbd2_revoke_records_pending(j);
    // At most a descriptor per buffer, the revoke blocks and the commit block.
    unsigned long blocks =
        2ul * t->t_nr_buffers + (unsigned long)jbd2_div_up(revokes, j->j_revoke_records_per_block) + 1;
    unsigned long start = j->j_head + 1 == j->j_last ? j->j_first : j->j_head + 1;
    if (start + blocks > j->j_last) start = j->j_first;
    unsigned long skip = start > j->j_head ? start - j->j_head : j->j_last - j->j_head + (start - j->j_first);
    if (start + blocks > j->j_last || j->j_free < skip + blocks + 32) return false;
    j->j_head = start;
    j->j_free -= skip;
    return true;
}

// t is on disk: one super block write names it as the log's tail with the
// fast-commit feature off, then the area's first block is zeroed and the
// feature announced again.
static int jbd2_fc_log_switch(jbd2_journal* j, jbd2_transaction* t) {
    mutex_lock(&j->j_checkpoint_mutex);
    u8* sb = j->j_superblock;
    u32 incompat = jbd2_get32(sb + JSB_INCOMPAT);
    lock_buffer(j->j_sb_buffer);
    jbd2_put32(sb + JSB_SEQUENCE, t->t_tid);
    jbd2_put32(sb + JSB_START, (u32)t->t_log_start);
    jbd2_put32(sb + JSB_INCOMPAT, incompat & ~JBD2_FEATURE_INCOMPAT_FAST_COMMIT);
    int err = jbd2_super_write(j, REQ_FUA);
    jbd2_put32(sb + JSB_INCOMPAT, incompat);
    if (!err) {
        spin_lock(&j->j_state_lock);
        unsigned long freed = t->t_log_start - j->j_tail;
        if (t->t_log_start < j->j_tail) freed += j->j_last - j->j_first;
        j->j_free += freed;
        j->j_tail = t->t_log_start;
        j->j_tail_sequence = t->t_tid;
        j->j_flags &= ~JBD2_FLUSHED;
        spin_unlock(&j->j_state_lock);
        err = jbd2_fc_area_reset(j);
    }
    if (!err) {
        lock_buffer(j->j_sb_buffer);
        err = jbd2_super_write(j, REQ_FUA);
    }
    mutex_unlock(&j->j_checkpoint_mutex);
    return err;
}

static void set_state(jbd2_transaction* t, jbd2_transaction_state from, jbd2_transaction_state to) {
    BUG_ON(t->t_state != from);
    t->t_state = to;
}

void jbd2_commit_run(jbd2_journal* j) {
    jbd2_stats st = {};
    int err = 0;
    u32 crc32_sum = 0xFFFFFFFFu;
    bool csum_v1 = jbd2_has_compat(j, JBD2_FEATURE_COMPAT_CHECKSUM);
    bool csum23 = jbd2_has_feature_csum23(j);
    bool async = jbd2_has_incompat(j, JBD2_FEATURE_INCOMPAT_ASYNC_COMMIT);
    bool b64 = jbd2_has_incompat(j, JBD2_FEATURE_INCOMPAT_64BIT);
    int tag_bytes = jbd2_tag_size(j);

    if (j->j_flags & JBD2_FLUSHED) {
        mutex_lock(&j->j_checkpoint_mutex);
        jbd2_super_update_tail(j, j->j_tail_sequence, j->j_tail, 0);
        mutex_unlock(&j->j_checkpoint_mutex);
    }
    jbd2_transaction* t = j->j_running_transaction;
    BUG_ON(!t || t->t_state != T_RUNNING || j->j_committing_transaction);
    spin_lock(&j->j_state_lock);
    j->j_flags |= JBD2_FULL_COMMIT_ONGOING;
    while (j->j_flags & JBD2_FAST_COMMIT_ONGOING) {
        spin_unlock(&j->j_state_lock);
        wait_event(j->j_fc_wait, !(j->j_flags & JBD2_FAST_COMMIT_ONGOING));
        spin_lock(&j->j_state_lock);
    }
    // Blocks of the area written since the last full commit hold fast
    // commits of this transaction.
    bool fast_committed = j->j_fc_off > 0;
    j->j_fc_off = 0;
    t->t_state = T_LOCKED;
    spin_unlock(&j->j_state_lock);
    unsigned long locked_at = jiffies;
    st.ts_wait = (u32)t->t_max_wait;
    st.ts_request_delay = t->t_requested ? (u32)(locked_at - t->t_requested) : 0;
    st.ts_running = (u32)(locked_at - t->t_start);
    jbd2_updates_wait(j);
    spin_lock(&j->j_state_lock);
    set_state(t, T_LOCKED, T_SWITCH);
    spin_unlock(&j->j_state_lock);
    BUG_ON(atomic_read(&t->t_outstanding_credits) > j->j_max_transaction_buffers);

    // Buffers that were only claimed go back.
    while (t->t_reserved_list) {
        jbd2_journal_head* jh = t->t_reserved_list;
        if (jh->b_committed_data) {
        }
        jbd2_buffer_refile(j, jh);
    }
    spin_lock(&j->j_list_lock);
    __jbd2_checkpoint_clean(j, 1);
    spin_unlock(&j->j_list_lock);
    jbd2_revoke_clear_buffer_flags(j);
    jbd2_revoke_switch_table(j);
    atomic_sub(atomic_read(&j->j_reserved_credits), &t->t_outstanding_credits);
    // Fast commits of t: the log moves on to t in one step (jbd2_fc_log_switch).
    bool fc_switch = fast_committed && j->j_fc_last;
    if (fc_switch) {
        int e = write_untouched_checkpoints(j);
        if (e) {
            jbd2_abort_journal(j, e);
            fc_switch = false;
        }
    }

    unsigned long flushing_at = jiffies;
    st.ts_locked = (u32)(flushing_at - locked_at);
    spin_lock(&j->j_state_lock);
    set_state(t, T_SWITCH, T_FLUSH);
    j->j_committing_transaction = t;
    j->j_running_transaction = nullptr;
    u64 start_time = (u64)ktime_get();
    if (fc_switch) fc_switch = jbd2_fc_log_gap(j, t);
    t->t_log_start = j->j_head;
    spin_unlock(&j->j_state_lock);
    wake_up_all(&j->j_wait_transaction_locked);

    // Ordered data: start writing the inodes' pages.
    {
        int derr = 0;
        jbd2_inode* ji;
        spin_lock(&j->j_list_lock);
        list_for_each_entry(ji, &t->t_inode_list, i_list) {
            if (!(ji->i_flags & JI_WRITE_DATA)) continue;
            ji->i_flags |= JI_COMMIT_RUNNING;
            spin_unlock(&j->j_list_lock);
            int e = j->j_submit_inode_data_buffers ? j->j_submit_inode_data_buffers(ji) : 0;
            if (e && !derr) derr = e;
            spin_lock(&j->j_list_lock);
            BUG_ON(ji->i_transaction != t);
            ji->i_flags &= ~JI_COMMIT_RUNNING;
            wake_up_bit(&ji->i_flags, JI_COMMIT_RUNNING_BIT);
        }
        spin_unlock(&j->j_list_lock);
        if (derr) jbd2_abort_journal(j, derr);
    }

    // The log's blocks go out together; the waits below come after the plug.
    blk_plug_record plug;
    blk_start_plug(&plug);
    LIST_HEAD(log_bufs);
    LIST_HEAD(io_bufs);
    jbd2_revoke_write_records(t, &log_bufs);

    spin_lock(&j->j_state_lock);
    set_state(t, T_FLUSH, T_COMMIT);
    spin_unlock(&j->j_state_lock);
    unsigned long logging_at = jiffies;
    st.ts_flushing = (u32)(logging_at - flushing_at);
    st.ts_blocks = (u32)t->t_nr_buffers;
    BUG_ON(t->t_nr_buffers > atomic_read(&t->t_outstanding_credits));

    buffer_head* descriptor = nullptr;
    u8* tagp = nullptr;
    u8* last_tag = nullptr;
    int space_left = 0, bufs = 0;
    bool first_tag = false;
    int csum_size = csum23 ? 4 : 0;
    // Writes the descriptor and the copies it describes (list lock held).
    auto submit_descriptor = [&]() {
        if (descriptor) {
            jbd2_put16(last_tag + 6, (u16)(jbd2_get16(last_tag + 6) | JBD2_FLAG_LAST_TAG));
            jbd2_descriptor_csum_set(j, descriptor);
        }
        spin_unlock(&j->j_list_lock);
        for (int i = 0; i < bufs; i++) {
            if (csum_v1) crc32_sum = crc32_be(crc32_sum, j->j_wbuf[i]->b_bytes, j->j_blocksize);
            submit_log_buffer(j->j_wbuf[i]);
        }
        spin_lock(&j->j_list_lock);
        bufs = 0;
        descriptor = nullptr;
    };
    spin_lock(&j->j_list_lock);
    while (t->t_buffers) {
        jbd2_journal_head* jh = t->t_buffers;
        if (jbd2_is_aborted(j)) {
            buffer_head* hb = jh2bh(jh);
            __clear_bit(BH_JBDDirty, &hb->b_state);
            jbd2_buffer_trigger_type* trig = jh->b_frozen_data ? jh->b_frozen_triggers : jh->b_triggers;
            if (trig && trig->t_abort) trig->t_abort(trig, hb);
            bool drop = __jbd2_buffer_refile(jh);
            if (drop) {
                spin_unlock(&j->j_list_lock);
                jbd2_head_put(jh);
                spin_lock(&j->j_list_lock);
            }
            if (!t->t_buffers) submit_descriptor();
            continue;
        }
        if (!descriptor) {
            spin_unlock(&j->j_list_lock);
            descriptor = jbd2_descriptor_buffer_get(t, JBD2_DESCRIPTOR_BLOCK);
            spin_lock(&j->j_list_lock);
            if (!descriptor) {
                spin_unlock(&j->j_list_lock);
                jbd2_abort_journal(j, -EIO);
                spin_lock(&j->j_list_lock);
                continue;
            }
            tagp = (u8*)descriptor->b_bytes + 12;
            space_left = j->j_blocksize - 12;
            first_tag = true;
            __set_bit(BH_JWrite, &descriptor->b_state);
            set_buffer_dirty(descriptor);
            j->j_wbuf[bufs++] = descriptor;
            list_add_tail(&descriptor->b_meta_link, &log_bufs);
        }
        u64 blocknr;
        spin_unlock(&j->j_list_lock);
        err = jbd2_log_next_block(j, &blocknr);
        buffer_head* nbh = err ? nullptr : jbd2_alloc_bh(GFP_NOFS | __GFP_NOFAIL);
        char* spare = err ? nullptr : (char*)kmalloc(j->j_blocksize, GFP_NOFS | __GFP_NOFAIL);
        spin_lock(&j->j_list_lock);
        if (err) {
            spin_unlock(&j->j_list_lock);
            jbd2_abort_journal(j, err);
            spin_lock(&j->j_list_lock);
            continue;
        }
        if (t->t_buffers != jh) {
            // The list changed while unlocked: start over with its head.
            spin_unlock(&j->j_list_lock);
            jbd2_free_bh(nbh);
            kfree(spare);
            spin_lock(&j->j_list_lock);
            spin_lock(&j->j_state_lock);
            j->j_head = j->j_head == j->j_first ? j->j_last - 1 : j->j_head - 1;
            j->j_free++;
            spin_unlock(&j->j_state_lock);
            continue;
        }
        atomic_dec(&t->t_outstanding_credits);
        buffer_head* home = jh2bh(jh);
        get_bh(home);
        __set_bit(BH_JWrite, &home->b_state);
        buffer_head* tmp;
        bool escaped = jbd2_log_buffer_prepare(t, jh, &tmp, blocknr, nbh, &spare);
        if (spare) {
            spin_unlock(&j->j_list_lock);
            kfree(spare);
            spin_lock(&j->j_list_lock);
        }
        j->j_wbuf[bufs++] = tmp;
        list_add_tail(&tmp->b_meta_link, &io_bufs);
        u16 flags = (escaped ? JBD2_FLAG_ESCAPE : 0) | (first_tag ? 0 : JBD2_FLAG_SAME_UUID);
        jbd2_put32(tagp, (u32)home->b_blocknr);
        if (b64) jbd2_put32(tagp + 8, (u32)(home->b_blocknr >> 32));
        jbd2_put16(tagp + 6, flags);
        if (csum23) {
            u32 c = jbd2_block_tag_csum(j, t->t_tid, tmp->b_bytes);
            if (jbd2_has_incompat(j, JBD2_FEATURE_INCOMPAT_CSUM_V3)) jbd2_put32(tagp + 12, c);
            else jbd2_put16(tagp + 4, (u16)c);
        }
        last_tag = tagp;
        tagp += tag_bytes;
        space_left -= tag_bytes;
        if (first_tag) {
            memcpy(tagp, j->j_uuid, 16);
            tagp += 16;
            space_left -= 16;
            first_tag = false;
        }
        if (bufs == j->j_wbufsize || !t->t_buffers || space_left < tag_bytes + 16 + csum_size)
            submit_descriptor();
    }
    spin_unlock(&j->j_list_lock);
    blk_finish_plug(&plug);

    // Ordered data: wait for the pages, then hand the records on.
    {
        int derr = 0;
        jbd2_inode* ji;
        spin_lock(&j->j_list_lock);
        list_for_each_entry(ji, &t->t_inode_list, i_list) {
            if (!(ji->i_flags & JI_WAIT_DATA)) continue;
            ji->i_flags |= JI_COMMIT_RUNNING;
            spin_unlock(&j->j_list_lock);
            int e = j->j_finish_inode_data_buffers ? j->j_finish_inode_data_buffers(ji) : 0;
            if (e && !derr) derr = e;
            spin_lock(&j->j_list_lock);
            ji->i_flags &= ~JI_COMMIT_RUNNING;
            wake_up_bit(&ji->i_flags, JI_COMMIT_RUNNING_BIT);
        }
        while (!list_empty(&t->t_inode_list)) {
            ji = list_first_entry(&t->t_inode_list, jbd2_inode, i_list);
            list_del_init(&ji->i_list);
            if (ji->i_next_transaction) {
                ji->i_transaction = ji->i_next_transaction;
                ji->i_next_transaction = nullptr;
                list_add(&ji->i_list, &ji->i_transaction->t_inode_list);
            } else {
                ji->i_transaction = nullptr;
                ji->i_dirty_start = ji->i_dirty_end = 0;
            }
        }
        spin_unlock(&j->j_list_lock);
        if (derr) pr_warn("JBD2: Detected IO errors %d while flushing file data on %s\n", derr, j->j_devname);
    }

    {
        u32 tail_tid;
        unsigned long tail_block;
        bool update_tail = jbd2_log_tail_get(j, &tail_tid, &tail_block);
        if (update_tail) {
            unsigned long freed = tail_block - j->j_tail;
            if (tail_block < j->j_tail) freed += j->j_last - j->j_first;
            if (freed < (unsigned long)j->j_max_transaction_buffers) update_tail = false;
        }
        set_state(t, T_COMMIT, T_COMMIT_DFLUSH);
        if ((update_tail || t->t_need_data_flush) && j->j_fs_dev != j->j_dev && (j->j_flags & JBD2_BARRIER))
            blkdev_issue_flush(j->j_fs_dev);
        buffer_head* cbh = nullptr;
        if (async) {
            if (jbd2_commit_record_submit(j, t, &cbh, crc32_sum)) jbd2_abort_journal(j, -EIO);
        }
        // Temporary buffers, newest first.
        while (!list_empty(&io_bufs)) {
            buffer_head* bh = list_last_entry(&io_bufs, buffer_head, b_meta_link);
            wait_on_buffer(bh);
            if (!buffer_uptodate(bh)) err = -EIO;
            list_del_init(&bh->b_meta_link);
            st.ts_blocks_logged++;
            jbd2_free_bh(bh);
            spin_lock(&j->j_list_lock);
            jbd2_journal_head* jh = t->t_shadow_list->b_tprev;
            buffer_head* home = jh2bh(jh);
            __clear_bit(BH_JWrite, &home->b_state);
            BUG_ON(!test_bit(BH_JBDDirty, &home->b_state));
            __clear_bit(BH_Shadow, &home->b_state);
            wake_up_var(&home->b_state);
            __jbd2_buffer_file(jh, t, BJ_Forget);
            spin_unlock(&j->j_list_lock);
            __brelse(home);
        }
        BUG_ON(t->t_shadow_list);
        while (!list_empty(&log_bufs)) {
            buffer_head* bh = list_last_entry(&log_bufs, buffer_head, b_meta_link);
            wait_on_buffer(bh);
            if (!buffer_uptodate(bh)) err = -EIO;
            __clear_bit(BH_JWrite, &bh->b_state);
            list_del_init(&bh->b_meta_link);
            st.ts_blocks_logged++;
            __brelse(bh);
        }
        if (err) jbd2_abort_journal(j, err);
        set_state(t, T_COMMIT_DFLUSH, T_COMMIT_JFLUSH);
        if (!async) {
            if (jbd2_commit_record_submit(j, t, &cbh, crc32_sum)) jbd2_abort_journal(j, -EIO);
        }
        if (cbh) {
            int e = wait_commit_record(cbh);
            if (!e && fc_switch) e = jbd2_fc_log_switch(j, t);
            // Without room for the step: the head goes as soon as it can.
            else if (!e && fast_committed && j->j_fc_last) jbd2_fc_area_reset(j);
            if (e) err = e;
        }
        st.ts_blocks_logged++;
        if (async && (j->j_flags & JBD2_BARRIER)) blkdev_issue_flush(j->j_dev);
        if (err) jbd2_abort_journal(j, err);
        WARN_ON_ONCE(atomic_read(&t->t_outstanding_credits) < 0);
        if (update_tail && !fc_switch) jbd2_log_tail_update(j, tail_tid, tail_block);
    }
    BUG_ON(t->t_buffers || t->t_shadow_list || t->t_checkpoint_list);

    spin_lock(&j->j_list_lock);
    while (t->t_forget) {
        jbd2_journal_head* jh = t->t_forget;
        buffer_head* bh = jh2bh(jh);
        get_bh(bh);
        BUG_ON(jh->b_transaction != t);
        if (jh->b_frozen_data) {
            kfree(jh->b_frozen_data);
            jh->b_frozen_data = nullptr;
            jh->b_frozen_triggers = nullptr;
        }
        if (jh->b_cp_transaction) {
            jh->b_cp_transaction->t_chp_dropped++;
            jh->b_jcount++;
            __jbd2_checkpoint_remove(jh);
            jh->b_jcount--;
        }
        if (test_bit(BH_Freed, &bh->b_state) && !jh->b_next_transaction) {
            __clear_bit(BH_Freed, &bh->b_state);
            __clear_bit(BH_JBDDirty, &bh->b_state);
        }
        if (test_bit(BH_JBDDirty, &bh->b_state)) {
            __jbd2_checkpoint_insert(jh, t);
            if (jbd2_is_aborted(j)) __clear_bit(BH_JBDDirty, &bh->b_state);
        } else {
            BUG_ON(buffer_dirty(bh));
        }
        bool drop = __jbd2_buffer_refile(jh);
        spin_unlock(&j->j_list_lock);
        if (drop) jbd2_head_put(jh);
        __brelse(bh);
        spin_lock(&j->j_list_lock);
    }
    spin_unlock(&j->j_list_lock);
    // Into the checkpoint ring, newest last.
    spin_lock(&j->j_state_lock);
    spin_lock(&j->j_list_lock);
    if (!j->j_checkpoint_transactions) {
        j->j_checkpoint_transactions = t;
        t->t_cpnext = t->t_cpprev = t;
    } else {
        jbd2_transaction* first = j->j_checkpoint_transactions;
        t->t_cpnext = first;
        t->t_cpprev = first->t_cpprev;
        t->t_cpprev->t_cpnext = t;
        first->t_cpprev = t;
    }
    set_state(t, T_COMMIT_JFLUSH, T_COMMIT_CALLBACK);
    unsigned long end = jiffies;
    st.ts_logging = (u32)(end - logging_at);
    st.ts_handle_count = (u32)atomic_read(&t->t_handle_count);
    j->j_commit_sequence = t->t_tid;
    j->j_committing_transaction = nullptr;
    u64 commit_time = (u64)ktime_get() - start_time;
    j->j_average_commit_time = j->j_average_commit_time ? (commit_time + 3 * j->j_average_commit_time) / 4
                                                        : commit_time;
    spin_unlock(&j->j_list_lock);
    spin_unlock(&j->j_state_lock);
    if (j->j_commit_callback) j->j_commit_callback(j, t);
    if (j->j_fc_cleanup_callback) j->j_fc_cleanup_callback(j, 1, t->t_tid);
    spin_lock(&j->j_state_lock);
    j->j_flags &= ~(JBD2_FAST_COMMIT_ONGOING | JBD2_FULL_COMMIT_ONGOING);
    bool requested = t->t_requested != 0;
    t->t_state = T_FINISHED;
    spin_unlock(&j->j_state_lock);
    spin_lock(&j->j_list_lock);
    if (!t->t_checkpoint_list) {
        __jbd2_transaction_drop(j, t);
        jbd2_transaction_free(t);
    }
    spin_unlock(&j->j_list_lock);
    wake_up_all(&j->j_wait_done_commit);
    wake_up_all(&j->j_fc_wait);
    spin_lock(&j->j_history_lock);
    j->j_stats.ts_commits++;
    if (requested) j->j_stats.ts_requested++;
    j->j_stats.ts_wait += st.ts_wait;
    j->j_stats.ts_request_delay += st.ts_request_delay;
    j->j_stats.ts_running += st.ts_running;
    j->j_stats.ts_locked += st.ts_locked;
    j->j_stats.ts_flushing += st.ts_flushing;
    j->j_stats.ts_logging += st.ts_logging;
    j->j_stats.ts_handle_count += st.ts_handle_count;
    j->j_stats.ts_blocks += st.ts_blocks;
    j->j_stats.ts_blocks_logged += st.ts_blocks_logged;
    spin_unlock(&j->j_history_lock);
}
