// Journal set-up and teardown, the journal super block, the log tail,
// features and limits, aborts, flushing and wiping.
#include <orvex/bio.h>
#include <orvex/blkdev.h>
#include <orvex/bug.h>
#include <orvex/crc.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/errseq.h>
#include <orvex/gfp.h>
#include <orvex/jbd2.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/shrinker.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

#include "jbd2_internal.h"





// Builds a journal from its super block, opens it, moves its log tail, changes its features and
// takes it down again. Creation reads and checks the super block and leaves JBD2_ABORT set;
// jbd2_log_open then recovers the log, clears the flag and starts the commit thread. Super block
// writes go through jbd2_super_write, which needs the buffer locked and returns with it unlocked.
// Callers that move the tail or mark the log empty do so under j_checkpoint_mutex. An abort is a
// flag plus j_errno, and the error is also recorded in the super block.
static int journal_load_superblock(jbd2_journal* j) {
    buffer_head* bh = bdev_getblk(j->j_dev, j->j_blk_offset, j->j_blocksize, GFP_KERNEL);
    if (!bh || jbd2_bh_read(bh)) {
        brelse(bh);
        pr_err("%s: Cannot read journal superblock\n", "journal_load_superblock");
        return -EIO;
    }
    u8* sb = (u8*)bh->b_bytes;
    int err = -EINVAL;
    u32 type = jbd2_get32(sb + 4), maxlen = jbd2_get32(sb + JSB_MAXLEN), first = jbd2_get32(sb + JSB_FIRST);
    u32 incompat = jbd2_get32(sb + JSB_INCOMPAT), compat = jbd2_get32(sb + JSB_COMPAT);
    int n = 0;
    if (jbd2_get32(sb) != JBD2_MAGIC_NUMBER || jbd2_get32(sb + JSB_BLOCKSIZE) != (u32)j->j_blocksize) {
        pr_warn("JBD2: no valid journal superblock found\n");
        goto fail;
    }
    if (type != JBD2_SUPERBLOCK_V1 && type != JBD2_SUPERBLOCK_V2) {
        pr_warn("JBD2: unrecognised superblock format ID\n");
        goto fail;
    }
    // The super block may claim fewer blocks than the caller's area, but not more; a smaller
    // maxlen shrinks j_total_len further down.
    if (maxlen > j->j_total_len) {
        pr_warn("JBD2: journal file too short\n");
        goto fail;
    }
    if (!first || first >= j->j_total_len) {
        pr_warn("JBD2: Invalid start block of journal: %u\n", first);
        goto fail;
    }
    if (type == JBD2_SUPERBLOCK_V2) {
        if (jbd2_get32(sb + JSB_ROCOMPAT) || (incompat & ~JBD2_KNOWN_INCOMPAT)) {
            pr_warn("JBD2: Unrecognised features on journal\n");
            goto fail;
        }
        if (incompat & JBD2_FEATURE_INCOMPAT_FAST_COMMIT) {
            n = (int)jbd2_get32(sb + JSB_NUM_FC_BLKS);
            if (!n) n = JBD2_DEFAULT_FC_BLOCKS;
        }
        // The first half keeps the subtraction from wrapping. The log must still have
        // JBD2_MIN_JOURNAL_BLOCKS after the fast-commit area is taken off.
        if (maxlen < JBD2_MIN_JOURNAL_BLOCKS || maxlen - JBD2_MIN_JOURNAL_BLOCKS < (u32)n) {
            pr_err("JBD2: journal file too short %u,%d\n", maxlen, n);
            goto fail;
        }
        bool v2 = incompat & JBD2_FEATURE_INCOMPAT_CSUM_V2, v3 = incompat & JBD2_FEATURE_INCOMPAT_CSUM_V3;
        if (v2 && v3) {
            pr_err("JBD2: Can't enable checksumming v2 and v3 at the same time!\n");
            goto fail;
        }
        if ((v2 || v3) && (compat & JBD2_FEATURE_COMPAT_CHECKSUM)) {
            pr_err("JBD2: Can't enable checksumming v1 and v2/3 at the same time!\n");
            goto fail;
        }
        if (v2 || v3) {
            if (sb[JSB_CHECKSUM_TYPE] != JBD2_CRC32C_CHKSUM) {
                pr_err("JBD2: Unknown checksum type\n");
                goto fail;
            }
            if (jbd2_get32(sb + JSB_CHECKSUM) != jbd2_superblock_csum(sb)) {
                pr_err("JBD2: journal checksum error\n");
                err = -EFSBADCRC;
                goto fail;
            }
        }
    }
    // Nothing in j has changed up to here, so the failure path has only the buffer to release.
    // From now on that buffer belongs to the journal, and the feature tests below can read
    // j_superblock.
    j->j_sb_buffer = bh;
    j->j_superblock = sb;
    j->j_tail_sequence = jbd2_get32(sb + JSB_SEQUENCE);
    j->j_transaction_sequence = j->j_tail_sequence;
    j->j_tail = jbd2_get32(sb + JSB_START);
    j->j_first = first;
    j->j_errno = (int)jbd2_get32(sb + JSB_ERRNO);
    j->j_last = maxlen;
    if (maxlen < j->j_total_len) j->j_total_len = maxlen;
    if (jbd2_has_feature_csum23(j)) j->j_csum_seed = crc32c(0xFFFFFFFFu, sb + JSB_UUID, 16);
    if (n) {
        j->j_fc_last = maxlen;
        // The area is cut from the end: with maxlen 8192 and n 256, j_last becomes 7936 and
        // j_fc_first 7937.
        j->j_last = maxlen - n;
        j->j_fc_first = j->j_last + 1;
        j->j_fc_off = 0;
    }
    jbd2_transaction_limits_init(j);
    return 0;
fail:
    brelse(bh);
    return err;
}

static void name_journal(jbd2_journal* j, const char* fmt, ...) __printf(2, 3);
static void name_journal(jbd2_journal* j, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(j->j_devname, sizeof(j->j_devname), fmt, ap);
    va_end(ap);
    for (char* p = j->j_devname; *p; p++)
        if (*p == '/') *p = '!';
}

static unsigned jbd2_shrink_count(shrinker* s, shrink_control*) {
    jbd2_journal* j = (jbd2_journal*)s->private_data;
    return (unsigned)j->j_checkpoint_jh_count;
}

static unsigned jbd2_shrink_scan(shrinker* s, shrink_control* sc) {
    jbd2_journal* j = (jbd2_journal*)s->private_data;
    unsigned long n = sc->nr_to_scan;
    return (unsigned)jbd2_checkpoint_shrink(j, &n);
}

jbd2_journal* jbd2_journal_create(bdev* jdev, bdev* fsdev, u64 start, int len, int blocksize) {
    jbd2_journal* j = (jbd2_journal*)kzalloc(sizeof(*j), GFP_KERNEL);
    if (!j) return (jbd2_journal*)ERR_PTR(-ENOMEM);
    j->j_dev = jdev;
    j->j_fs_dev = fsdev;
    j->j_blk_offset = start;
    j->j_total_len = (unsigned)len;
    j->j_blocksize = blocksize;
    // Takes the device's present error state as the starting point, so only write-back errors from
    // now on count against this journal.
    errseq_check_advance(jbd2_dev_wb_err(fsdev), &j->j_fs_dev_wb_err);
    int err = journal_load_superblock(j);
    if (err) {
        kfree(j);
        return (jbd2_journal*)ERR_PTR(err);
    }
    init_waitqueue_head(&j->j_wait_transaction_locked);
    init_waitqueue_head(&j->j_wait_done_commit);
    init_waitqueue_head(&j->j_wait_commit);
    init_waitqueue_head(&j->j_wait_updates);
    init_waitqueue_head(&j->j_wait_reserved);
    init_waitqueue_head(&j->j_fc_wait);
    mutex_init(&j->j_abort_mutex);
    mutex_init(&j->j_barrier);
    mutex_init(&j->j_checkpoint_mutex);
    spin_lock_init(&j->j_state_lock);
    spin_lock_init(&j->j_list_lock);
    spin_lock_init(&j->j_revoke_lock);
    spin_lock_init(&j->j_history_lock);
    atomic_set(&j->j_reserved_credits, 0);
    j->j_commit_interval = 5 * HZ;
    j->j_min_batch_time = 0;
    j->j_max_batch_time = 15000;
    // The journal starts out as aborted; jbd2_log_open clears this once recovery has succeeded.
    j->j_flags = JBD2_ABORT;
    err = jbd2_revoke_init(j, 256);
    // One slot per tag at the smallest tag size of 8 bytes: a 4096-byte block gives 512 slots,
    // more than one descriptor holds.
    j->j_wbufsize = j->j_blocksize / 8;
    // A failed jbd2_revoke_init leaves j_wbuf null, which skips the shrinker too and leads to the
    // shared clean-up below.
    j->j_wbuf = err ? nullptr : (buffer_head**)kzalloc(j->j_wbufsize * sizeof(buffer_head*), GFP_KERNEL);
    if (j->j_wbuf) {
        j->j_shrinker = shrinker_alloc(0, "jbd2-journal:(%u:%u)", (unsigned)(jdev->bd_dev >> 20),
                                       (unsigned)(jdev->bd_dev & 0xFFFFF));
        if (j->j_shrinker) {
            j->j_shrinker->count_objects = jbd2_shrink_count;
            j->j_shrinker->scan_objects = jbd2_shrink_scan;
            j->j_shrinker->private_data = j;
            shrinker_register(j->j_shrinker);
        }
    }
    if (!j->j_wbuf || !j->j_shrinker) {
        kfree(j->j_wbuf);
        // err still holds the result of jbd2_revoke_init, so the revoke state is destroyed only if
        // it was set up.
        if (!err) jbd2_revoke_destroy(j);
        brelse(j->j_sb_buffer);
        kfree(j);
        return (jbd2_journal*)ERR_PTR(-ENOMEM);
    }
    return j;
}

jbd2_journal* jbd2_journal_create_on_device(bdev* jdev, bdev* fsdev, u64 start, int len, int blocksize) {
    jbd2_journal* j = jbd2_journal_create(jdev, fsdev, start, len, blocksize);
    if (IS_ERR(j)) return j;
    name_journal(j, "%pg", jdev);
    jbd2_stats_proc_create(j);
    return j;
}

jbd2_journal* jbd2_journal_init_inode(inode* i) {
    u64 block = 0;
    // Block 0 of the file holds the super block, so its mapping becomes j_blk_offset; a zero
    // result means a hole and is refused.
    int err = inode_map_block(i, &block);
    if (err || !block) {
        pr_err("%s: Cannot locate journal superblock\n", "jbd2_journal_init_inode");
        return (jbd2_journal*)ERR_PTR(err ? err : -EINVAL);
    }
    bdev* bd = (bdev*)i->i_sb->s_bdev;
    int blocksize = 1 << i->i_sb->s_blocksize_bits;
    jbd2_journal* j = jbd2_journal_create(bd, bd, block, (int)(i->i_size >> i->i_sb->s_blocksize_bits), blocksize);
    if (IS_ERR(j)) return j;
    // On success the journal takes over the inode reference, which jbd2_journal_teardown drops
    // with iput; on failure it stays with the caller.
    j->j_inode = i;
    name_journal(j, "%pg-%llu", bd, (unsigned long long)i->i_number);
    jbd2_stats_proc_create(j);
    return j;
}

// A callback is preferred to the inode's own mapping. A journal with neither lies in one piece on
// its device, so its blocks simply follow j_blk_offset.
int jbd2_journal_bmap(jbd2_journal* j, unsigned long blocknr, u64* retp) {
    if (j->j_bmap || j->j_inode) {
        u64 b = blocknr;
        int err = j->j_bmap ? j->j_bmap(j, &b) : inode_map_block(j->j_inode, &b);
        if (err || !b) {
            pr_alert("%s: journal block not found at offset %lu on %s\n", "jbd2_journal_bmap", blocknr,
                     j->j_devname);
            jbd2_abort_journal(j, err ? err : -EFSCORRUPTED);
            return -EIO;
        }
        *retp = b;
        return 0;
    }
    *retp = j->j_blk_offset + blocknr;
    return 0;
}

// Call with j_sb_buffer locked. It is unlocked on return: directly if the buffer is unmapped,
// otherwise through jbd2_end_buffer_sync.
int jbd2_super_write(jbd2_journal* j, u32 write_flags) {
    buffer_head* bh = j->j_sb_buffer;
    if (!buffer_mapped(bh)) {
        unlock_buffer(bh);
        return -EIO;
    }
    write_flags |= JBD2_REQ_FLAGS;
    if (!(j->j_flags & JBD2_BARRIER)) write_flags &= ~(REQ_PREFLUSH | REQ_FUA);
    // An earlier failed write cleared the up-to-date bit, but the copy in memory is still the
    // newest, so the bit is set again before the next attempt.
    if (buffer_write_io_error(bh)) {
        pr_err("JBD2: previous I/O error detected for journal superblock update for %s.\n", j->j_devname);
        clear_buffer_write_io_error(bh);
        set_buffer_uptodate(bh);
    }
    if (jbd2_has_feature_csum23(j)) jbd2_put32(j->j_superblock + JSB_CHECKSUM, jbd2_superblock_csum(j->j_superblock));
    get_bh(bh);
    jbd2_bh_submit(REQ_OP_WRITE | write_flags, bh, jbd2_end_buffer_sync);
    wait_on_buffer(bh);
    put_bh(bh);
    if (buffer_write_io_error(bh)) {
        clear_buffer_write_io_error(bh);
        set_buffer_uptodate(bh);
        pr_err("JBD2: I/O error when updating journal superblock for %s.\n", j->j_devname);
        // When the write comes from jbd2_abort_journal itself, the flag is already set and this
        // test prevents a second entry, which would hang on j_abort_mutex.
        if (!jbd2_is_aborted(j)) jbd2_abort_journal(j, -EIO);
        return -EIO;
    }
    return 0;
}

void jbd2_super_record_errno(jbd2_journal* j) {
    lock_buffer(j->j_sb_buffer);
    // A shutdown is stored as 0, so the next load reads no error back into j_errno.
    int e = j->j_errno == -ESHUTDOWN ? 0 : j->j_errno;
    jbd2_put32(j->j_superblock + JSB_ERRNO, (u32)e);
    jbd2_super_write(j, REQ_FUA);
}

void jbd2_super_mark_empty(jbd2_journal* j, u32 write_flags) {
    u8* sb = j->j_superblock;
    lock_buffer(j->j_sb_buffer);
    // A start of zero already means an empty log, so no write is needed and the flags stay as they
    // are.
    if (!jbd2_get32(sb + JSB_START)) {
        unlock_buffer(j->j_sb_buffer);
        return;
    }
    jbd2_put32(sb + JSB_SEQUENCE, j->j_tail_sequence);
    jbd2_put32(sb + JSB_START, 0);
    jbd2_put32(sb + JSB_HEAD, (u32)j->j_head);
    bool fc = jbd2_has_incompat(j, JBD2_FEATURE_INCOMPAT_FAST_COMMIT);
    u32 inc = jbd2_get32(sb + JSB_INCOMPAT);
    // An empty log has no fast commits to replay, so the bit is left out on disk and put back in
    // memory right after the write.
    if (fc) jbd2_put32(sb + JSB_INCOMPAT, inc & ~JBD2_FEATURE_INCOMPAT_FAST_COMMIT);
    jbd2_super_write(j, write_flags);
    if (fc) jbd2_put32(sb + JSB_INCOMPAT, inc);
    spin_lock(&j->j_state_lock);
    j->j_flags |= JBD2_FLUSHED;
    spin_unlock(&j->j_state_lock);
}

int jbd2_super_update_tail(jbd2_journal* j, u32 tail_tid, unsigned long tail_block, u32 write_flags) {
    if (jbd2_is_aborted(j)) return -EIO;
    // If a block failed to reach the file system, the log may hold the only good copy, so the tail
    // must not move past it.
    int err = errseq_check_advance(jbd2_dev_wb_err(j->j_fs_dev), &j->j_fs_dev_wb_err);
    if (err) {
        jbd2_abort_journal(j, err);
        return -EIO;
    }
    lock_buffer(j->j_sb_buffer);
    jbd2_put32(j->j_superblock + JSB_SEQUENCE, tail_tid);
    jbd2_put32(j->j_superblock + JSB_START, (u32)tail_block);
    err = jbd2_super_write(j, write_flags);
    if (!err) {
        spin_lock(&j->j_state_lock);
        j->j_flags &= ~JBD2_FLUSHED;
        spin_unlock(&j->j_state_lock);
    }
    return err;
}

// Finds the oldest transaction the log must still keep: the checkpoint list first, then the
// committing one, then the running one. A running transaction and an idle journal both give
// j_head, since neither has blocks in the log yet. True means the tail can move forward.
bool jbd2_log_tail_get(jbd2_journal* j, u32* tid, unsigned long* block) {
    spin_lock(&j->j_state_lock);
    spin_lock(&j->j_list_lock);
    jbd2_transaction* t = j->j_checkpoint_transactions;
    if (t) {
        *tid = t->t_tid;
        *block = t->t_log_start;
    } else if ((t = j->j_committing_transaction)) {
        *tid = t->t_tid;
        *block = t->t_log_start;
    } else if ((t = j->j_running_transaction)) {
        *tid = t->t_tid;
        *block = j->j_head;
    } else {
        *tid = j->j_transaction_sequence;
        *block = j->j_head;
    }
    bool ret = tid_gt(*tid, j->j_tail_sequence);
    spin_unlock(&j->j_list_lock);
    spin_unlock(&j->j_state_lock);
    return ret;
}

int __jbd2_log_tail_update(jbd2_journal* j, u32 tid, unsigned long block) {
    // The disk goes first: until its super block points past the old blocks, recovery may still
    // start there, so j_free must not grow yet.
    int err = jbd2_super_update_tail(j, tid, block, REQ_FUA);
    if (err) return err;
    spin_lock(&j->j_state_lock);
    unsigned long freed = block - j->j_tail;
    // The log is a ring: with j_first 1, j_last 1024, tail 1000 and block 100, freed is -900 +
    // 1023 = 123, and the unsigned wrap cancels out.
    if (block < j->j_tail) freed += j->j_last - j->j_first;
    j->j_free += freed;
    j->j_tail_sequence = tid;
    j->j_tail = block;
    spin_unlock(&j->j_state_lock);
    return 0;
}

void jbd2_log_tail_update(jbd2_journal* j, u32 tid, unsigned long block) {
    mutex_lock(&j->j_checkpoint_mutex);
    // Tested under the mutex, as another caller may have moved the tail further in the meantime.
    if (tid_gt(tid, j->j_tail_sequence)) __jbd2_log_tail_update(j, tid, block);
    mutex_unlock(&j->j_checkpoint_mutex);
}

void jbd2_abort_journal(jbd2_journal* j, int err) {
    mutex_lock(&j->j_abort_mutex);
    spin_lock(&j->j_state_lock);
    if (jbd2_is_aborted(j)) {
        int old = j->j_errno;
        spin_unlock(&j->j_state_lock);
        // The first error is kept, except that a shutdown replaces an earlier one and so rewrites
        // the error on disk as 0.
        if (err == -ESHUTDOWN && old != -ESHUTDOWN) {
            j->j_errno = err;
            jbd2_super_record_errno(j);
        }
        mutex_unlock(&j->j_abort_mutex);
        return;
    }
    pr_err("Aborting journal on device %s.\n", j->j_devname);
    j->j_flags |= JBD2_ABORT;
    j->j_errno = err;
    if (j->j_running_transaction) __jbd2_commit_request(j, j->j_running_transaction->t_tid);
    // The super block write sleeps, so the spin lock is given up first; j_abort_mutex stays held
    // to keep a second abort from mixing in.
    spin_unlock(&j->j_state_lock);
    if (j->j_sb_buffer) jbd2_super_record_errno(j);
    mutex_unlock(&j->j_abort_mutex);
}

int jbd2_journal_error(jbd2_journal* j) { return jbd2_is_aborted(j) ? -EROFS : j->j_errno; }

int jbd2_journal_error_clear(jbd2_journal* j) {
    if (jbd2_is_aborted(j)) return -EROFS;
    j->j_errno = 0;
    return 0;
}

bool jbd2_features_in_use(jbd2_journal* j, u32 compat, u32 ro, u32 incompat) {
    if (!compat && !ro && !incompat) return true;
    if (!sb_is_v2(j)) return false;
    u8* sb = j->j_superblock;
    return (jbd2_get32(sb + JSB_COMPAT) & compat) == compat && (jbd2_get32(sb + JSB_ROCOMPAT) & ro) == ro &&
           (jbd2_get32(sb + JSB_INCOMPAT) & incompat) == incompat;
}

bool jbd2_features_supported(jbd2_journal* j, u32 compat, u32 ro, u32 incompat) {
    if (!compat && !ro && !incompat) return true;
    if (!sb_is_v2(j)) return false;
    return !(compat & ~JBD2_KNOWN_COMPAT) && !(ro & ~JBD2_KNOWN_ROCOMPAT) && !(incompat & ~JBD2_KNOWN_INCOMPAT);
}

// The log's format follows the super block's features: the next commit
// writes the super block before its commit block, so recovery never meets
// log blocks in a format the disk's super block does not announce.
static void super_write_at_next_commit(jbd2_journal* j) {
    spin_lock(&j->j_state_lock);
    // jbd2_super_mark_empty sets this same flag, and a successful jbd2_super_update_tail clears
    // it.
    j->j_flags |= JBD2_FLUSHED;
    spin_unlock(&j->j_state_lock);
}

int jbd2_features_set(jbd2_journal* j, u32 compat, u32 ro, u32 incompat) {
    if ((incompat & JBD2_FEATURE_INCOMPAT_FAST_COMMIT) && j->j_fc_last && !j->j_fc_wbuf) {
        // The area came with the journal: its buffer slots.
        j->j_fc_wbufsize = (int)(j->j_fc_last - j->j_fc_first);
        j->j_fc_wbuf = (buffer_head**)kzalloc(j->j_fc_wbufsize * sizeof(buffer_head*), GFP_KERNEL);
        if (!j->j_fc_wbuf) {
            pr_err("JBD2: Cannot enable fast commits.\n");
            return 0;
        }
    }
    if (jbd2_features_in_use(j, compat, ro, incompat)) return 1;
    if (!jbd2_features_supported(j, compat, ro, incompat)) return 0;
    // A request for version 2 checksums is turned into version 3, and version 3 drops version 1
    // from the request, because journal_load_superblock refuses a super block that has both.
    if (incompat & JBD2_FEATURE_INCOMPAT_CSUM_V2) incompat = (incompat & ~JBD2_FEATURE_INCOMPAT_CSUM_V2) |
                                                             JBD2_FEATURE_INCOMPAT_CSUM_V3;
    if ((incompat & JBD2_FEATURE_INCOMPAT_CSUM_V3) && (compat & JBD2_FEATURE_COMPAT_CHECKSUM))
        compat &= ~JBD2_FEATURE_COMPAT_CHECKSUM;
    if ((incompat & JBD2_FEATURE_INCOMPAT_FAST_COMMIT) && !j->j_fc_last) {
        u32 n = jbd2_get32(j->j_superblock + JSB_NUM_FC_BLKS);
        if (!n) n = JBD2_DEFAULT_FC_BLOCKS;
        if (j->j_last - n < JBD2_MIN_JOURNAL_BLOCKS) {
            pr_err("JBD2: Cannot enable fast commits.\n");
            return 0;
        }
        j->j_fc_wbuf = (buffer_head**)kzalloc(n * sizeof(buffer_head*), GFP_KERNEL);
        if (!j->j_fc_wbuf) {
            pr_err("JBD2: Cannot enable fast commits.\n");
            return 0;
        }
        j->j_fc_wbufsize = (int)n;
        // Cuts the area off the end of the log: j_last 8192 with 256 blocks leaves 7936. j_free is
        // then set to the whole shortened log, so the log must hold no live blocks at this point.
        j->j_fc_last = j->j_last;
        j->j_last -= n;
        j->j_fc_first = j->j_last + 1;
        j->j_fc_off = 0;
        j->j_free = j->j_last - j->j_first;
    }
    u8* sb = j->j_superblock;
    // A replay leaves the area as it found it: its head must be gone
    // before a super block announces the area again.
    bool fc_new = (incompat & JBD2_FEATURE_INCOMPAT_FAST_COMMIT) &&
                  !jbd2_has_incompat(j, JBD2_FEATURE_INCOMPAT_FAST_COMMIT);
    if (fc_new && jbd2_fc_area_reset(j)) {
        pr_err("JBD2: Cannot enable fast commits.\n");
        return 0;
    }
    lock_buffer(j->j_sb_buffer);
    // Both tests must read the old feature words, before the updates below change them.
    bool v3_new = (incompat & JBD2_FEATURE_INCOMPAT_CSUM_V3) && !jbd2_has_incompat(j, JBD2_FEATURE_INCOMPAT_CSUM_V3);
    bool v1_new = (compat & JBD2_FEATURE_COMPAT_CHECKSUM) && !jbd2_has_compat(j, JBD2_FEATURE_COMPAT_CHECKSUM);
    if (v3_new) {
        sb[JSB_CHECKSUM_TYPE] = JBD2_CRC32C_CHKSUM;
        jbd2_put32(sb + JSB_COMPAT, jbd2_get32(sb + JSB_COMPAT) & ~JBD2_FEATURE_COMPAT_CHECKSUM);
        j->j_csum_seed = crc32c(0xFFFFFFFFu, sb + JSB_UUID, 16);
    }
    if (v1_new)
        jbd2_put32(sb + JSB_INCOMPAT, jbd2_get32(sb + JSB_INCOMPAT) &
                                          ~(JBD2_FEATURE_INCOMPAT_CSUM_V2 | JBD2_FEATURE_INCOMPAT_CSUM_V3));
    jbd2_put32(sb + JSB_COMPAT, jbd2_get32(sb + JSB_COMPAT) | compat);
    jbd2_put32(sb + JSB_ROCOMPAT, jbd2_get32(sb + JSB_ROCOMPAT) | ro);
    jbd2_put32(sb + JSB_INCOMPAT, jbd2_get32(sb + JSB_INCOMPAT) | incompat);
    if (jbd2_has_feature_csum23(j)) jbd2_put32(sb + JSB_CHECKSUM, jbd2_superblock_csum(sb));
    unlock_buffer(j->j_sb_buffer);
    // Tag and revoke record sizes follow from the features, so the per-block capacities have to be
    // computed again.
    jbd2_transaction_limits_init(j);
    super_write_at_next_commit(j);
    return 1;
}

void jbd2_features_clear(jbd2_journal* j, u32 compat, u32 ro, u32 incompat) {
    u8* sb = j->j_superblock;
    lock_buffer(j->j_sb_buffer);
    jbd2_put32(sb + JSB_COMPAT, jbd2_get32(sb + JSB_COMPAT) & ~compat);
    jbd2_put32(sb + JSB_ROCOMPAT, jbd2_get32(sb + JSB_ROCOMPAT) & ~ro);
    jbd2_put32(sb + JSB_INCOMPAT, jbd2_get32(sb + JSB_INCOMPAT) & ~incompat);
    if (jbd2_has_feature_csum23(j)) jbd2_put32(sb + JSB_CHECKSUM, jbd2_superblock_csum(sb));
    unlock_buffer(j->j_sb_buffer);
    jbd2_transaction_limits_init(j);
    super_write_at_next_commit(j);
}

int jbd2_log_open(jbd2_journal* j) {
    int err = jbd2_log_recover(j);
    if (err) {
        pr_warn("JBD2: journal recovery failed\n");
        return err;
    }
    // Recovery can return 0 and still have met a bad commit, which it leaves in j_failed_commit.
    if (j->j_failed_commit) {
        pr_err("JBD2: journal transaction %u on %s is corrupt.\n", j->j_failed_commit, j->j_devname);
        return -EFSCORRUPTED;
    }
    // Must come before the tail update below, since jbd2_super_update_tail returns -EIO on an
    // aborted journal.
    j->j_flags &= ~JBD2_ABORT;
    u8* sb = j->j_superblock;
    unsigned long first = jbd2_get32(sb + JSB_FIRST), last = jbd2_get32(sb + JSB_MAXLEN);
    // With a fast-commit area the log ends at j_last, not at the super block's maxlen.
    if (j->j_fc_last) last = j->j_last;
    if (first + JBD2_MIN_JOURNAL_BLOCKS > last + 1) {
        pr_err("JBD2: Journal too short (blocks %llu-%llu).\n", (unsigned long long)first,
               (unsigned long long)last);
        pr_warn("JBD2: journal reset failed\n");
        return -EINVAL;
    }
    j->j_first = first;
    j->j_last = last;
    // With JBD2_CYCLE_RECORD logging goes on from the position in j_head instead of the first
    // block; a head outside first to last - 1 falls back to first.
    if ((j->j_flags & JBD2_CYCLE_RECORD) && j->j_head) {
        if (j->j_head < first || j->j_head >= last) {
            pr_warn("JBD2: Incorrect Journal head block %lu, disable journal_cycle_record\n", j->j_head);
            j->j_head = first;
        }
    } else {
        j->j_head = first;
    }
    j->j_tail = j->j_head;
    j->j_free = last - first;
    j->j_tail_sequence = j->j_transaction_sequence;
    // Equal commit and request numbers mean that no commit is pending: with a next transaction id
    // of 50, both become 49.
    j->j_commit_sequence = j->j_transaction_sequence - 1;
    j->j_commit_request = j->j_commit_sequence;
    // This changes memory only, unless the tail update below writes it out. A user of fast commits
    // turns the bit on again with jbd2_features_set.
    jbd2_put32(sb + JSB_INCOMPAT, jbd2_get32(sb + JSB_INCOMPAT) & ~JBD2_FEATURE_INCOMPAT_FAST_COMMIT);
    // The super block already says the log is empty, so its update can wait for the next commit,
    // which the flag calls for.
    if (!jbd2_get32(sb + JSB_START)) {
        j->j_flags |= JBD2_FLUSHED;
    } else {
        mutex_lock(&j->j_checkpoint_mutex);
        err = jbd2_super_update_tail(j, j->j_tail_sequence, j->j_tail, REQ_FUA);
        mutex_unlock(&j->j_checkpoint_mutex);
        if (err) {
            pr_warn("JBD2: journal reset failed\n");
            return err;
        }
    }
    err = jbd2_commit_thread_start(j);
    if (err) {
        pr_warn("JBD2: journal reset failed\n");
        return err;
    }
    j->j_flags |= JBD2_LOADED;
    return 0;
}

int jbd2_flush_log(jbd2_journal* j, unsigned erase_flags) {
    int err = 0;
    jbd2_transaction* t = nullptr;
    spin_lock(&j->j_state_lock);
    if (j->j_running_transaction) {
        t = j->j_running_transaction;
        __jbd2_commit_request(j, t->t_tid);
    } else if (j->j_committing_transaction) {
        t = j->j_committing_transaction;
    }
    // The id is copied under the lock because t may be freed once its commit is done; afterwards t
    // only tells whether there is something to wait for.
    u32 tid = t ? t->t_tid : 0;
    spin_unlock(&j->j_state_lock);
    if (t) jbd2_commit_wait(j, tid);
    while (!err && j->j_checkpoint_transactions) {
        mutex_lock(&j->j_checkpoint_mutex);
        err = jbd2_checkpoint_run(j);
        mutex_unlock(&j->j_checkpoint_mutex);
    }
    if (jbd2_is_aborted(j)) return -EIO;
    mutex_lock(&j->j_checkpoint_mutex);
    if (!err) {
        err = jbd2_log_tail_cleanup(j);
        if (err < 0) {
            mutex_unlock(&j->j_checkpoint_mutex);
            return err;
        }
        err = 0;
    }
    jbd2_super_mark_empty(j, REQ_FUA);
    if (erase_flags) {
        // 1 asks for a discard and 2 for zeroing. Other values, both bits together included, are
        // refused, though the flush has been done by then.
        if (erase_flags != 1 && erase_flags != 2) {
            err = -EINVAL;
        } else {
            u64 first = 0, last = 0;
            for (unsigned long b = jbd2_get32(j->j_superblock + JSB_FIRST); b < j->j_total_len && !err; b++) {
                u64 phys;
                err = jbd2_journal_bmap(j, b, &phys);
                if (err) {
                    pr_err("JBD2: bad block at offset %lu", b);
                    break;
                }
                if (!last) first = phys;
                last = phys + 1;
            }
            if (!err && last) {
                sector_t s = first * (j->j_blocksize >> 9), n = (last - first) * (j->j_blocksize >> 9);
                err = erase_flags == 1 ? blkdev_issue_discard(j->j_dev, s, n, GFP_NOFS)
                                       : blkdev_issue_zeroout(j->j_dev, s, n, GFP_NOFS, 0);
                if (err == -EOPNOTSUPP && erase_flags == 1) {
                } else if (err) {
                    pr_err("JBD2: (error %d) unable to wipe journal at physical blocks [%llu, %llu)", err,
                           (unsigned long long)first, (unsigned long long)last);
                }
                if (!err) err = blkdev_issue_flush(j->j_dev);
            }
        }
    }
    mutex_unlock(&j->j_checkpoint_mutex);
    return err;
}

int jbd2_log_wipe(jbd2_journal* j, int write) {
    // Dropping the log of a loaded journal could lose committed changes, so this must run before
    // jbd2_log_open.
    BUG_ON(j->j_flags & JBD2_LOADED);
    // j_tail still holds the start block read from the super block, and zero there means nothing
    // to recover.
    if (!j->j_tail) return 0;
    pr_warn("JBD2: %s recovery information on journal\n", write ? "Clearing" : "Ignoring");
    int err = jbd2_log_skip_recovery(j);
    if (write) {
        mutex_lock(&j->j_checkpoint_mutex);
        jbd2_super_mark_empty(j, REQ_FUA);
        mutex_unlock(&j->j_checkpoint_mutex);
    }
    return err;
}

int jbd2_journal_teardown(jbd2_journal* j) {
    int err = 0;
    // The thread must be gone before the last commit runs here, or both could commit at once.
    jbd2_commit_thread_stop(j);
    if (j->j_running_transaction) jbd2_commit_run(j);
    while (j->j_checkpoint_transactions) {
        mutex_lock(&j->j_checkpoint_mutex);
        err = jbd2_checkpoint_run(j);
        mutex_unlock(&j->j_checkpoint_mutex);
        // Leaves at the first error; otherwise the loop could spin on a transaction that can't be
        // written back.
        if (err) {
            jbd2_checkpoint_destroy(j);
            break;
        }
    }
    err = 0;
    if (!jbd2_is_aborted(j)) {
        // One last look at the file system's write-back errors: marking the log empty after a
        // failed write could give up the only good copy.
        int e = errseq_check_advance(jbd2_dev_wb_err(j->j_fs_dev), &j->j_fs_dev_wb_err);
        if (e) jbd2_abort_journal(j, e);
    }
    if (j->j_sb_buffer) {
        if (!jbd2_is_aborted(j)) {
            mutex_lock(&j->j_checkpoint_mutex);
            spin_lock(&j->j_state_lock);
            // The empty log gets a sequence number beyond the last one used, so old blocks left in
            // it don't pass for new ones.
            j->j_tail_sequence = ++j->j_transaction_sequence;
            spin_unlock(&j->j_state_lock);
            // With barriers on, the preflush makes the checkpointed blocks durable before the
            // super block declares the log empty.
            jbd2_super_mark_empty(j, REQ_PREFLUSH | REQ_FUA);
            mutex_unlock(&j->j_checkpoint_mutex);
        } else {
            // An aborted journal isn't marked empty, so its log stays on disk for the next
            // recovery.
            err = -EIO;
        }
        brelse(j->j_sb_buffer);
    }
    // The shrinker goes before j is freed, since its callbacks read j through private_data.
    shrinker_free(j->j_shrinker);
    jbd2_stats_proc_remove(j);
    if (j->j_inode) iput(j->j_inode);
    jbd2_revoke_destroy(j);
    kfree(j->j_fc_wbuf);
    kfree(j->j_wbuf);
    kfree(j);
    return err;
}
