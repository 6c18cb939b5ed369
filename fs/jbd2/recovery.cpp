// Recovery: the log left by an unclean stop is scanned, its revoke records
// collected and its committed transactions replayed onto the file-system
// device.
#include <orvex/bio.h>
#include <orvex/blkdev.h>
#include <orvex/bug.h>
#include <orvex/crc.h>
#include <orvex/errno.h>
#include <orvex/errseq.h>
#include <orvex/gfp.h>
#include <orvex/jbd2.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "jbd2_internal.h"

// The log is walked up to three times by one routine, jbd2_recovery_pass, steered by the pass
// constant. The scan finds where the valid log ends and counts revokes; the revoke pass fills the
// revoke table; the replay pass copies logged blocks home unless that table forbids it. The order
// is fixed, since each later pass relies on the end found by the scan, and replay on a complete
// table. jbd2_log_recover runs all three and then makes the result durable, while
// jbd2_log_skip_recovery runs the scan alone. Log blocks are read through jbd2_log_read_block,
// which also starts read-ahead.
enum { PASS_SCAN = 0, PASS_REVOKE = 1, PASS_REPLAY = 2 };

// Has to start zeroed: in end_transaction and head_block, 0 means that the scan has not settled
// the value yet. end_transaction is exclusive, so with 7, 8 and 9 committed it becomes 10.
// head_block is the log block just after the last accepted commit block.
struct recovery_info {
    u32 start_transaction;
    u32 end_transaction;
    unsigned long head_block;
    int nr_replays;
    int nr_revokes;
    int nr_revoke_hits;
};

// Starts reading the log blocks of the next 128 KiB that are neither up
// to date nor being read, eight buffers at a time.
static void log_read_ahead(jbd2_journal* j, unsigned int start) {
    constexpr int BATCH = 8;
    buffer_head* bufs[BATCH];
    int nbufs = 0;
    // With 4096-byte blocks this is a window of 32 blocks. It is cut at the log's length and does
    // not wrap to the log's start.
    unsigned int end = start + 131072 / j->j_blocksize;
    if (end > j->j_total_len) end = j->j_total_len;
    for (unsigned int next = start; next < end; next++) {
        u64 blocknr;
        if (jbd2_journal_bmap(j, next, &blocknr)) {
            pr_err("JBD2: bad block at offset %u\n", next);
            break;
        }
        buffer_head* bh = bdev_getblk(j->j_dev, blocknr, j->j_blocksize, GFP_KERNEL);
        if (!bh) break;
        // The block that triggered the read-ahead is itself in the window, and this test normally
        // drops it. A skipped buffer must give back the reference bdev_getblk took.
        if (buffer_uptodate(bh) || buffer_locked(bh)) {
            __brelse(bh);
            continue;
        }
        bufs[nbufs++] = bh;
        if (nbufs == BATCH) {
            __bh_read_batch(nbufs, bufs, REQ_RAHEAD, false);
            while (nbufs) __brelse(bufs[--nbufs]);
        }
    }
    if (nbufs) __bh_read_batch(nbufs, bufs, REQ_RAHEAD, false);
    while (nbufs) __brelse(bufs[--nbufs]);
}

// On success the caller owns one reference in *bhp and must release it; on failure *bhp is null
// and there is nothing to release. The offset counts blocks within the log and is mapped to a
// device block here.
int jbd2_log_read_block(buffer_head** bhp, jbd2_journal* j, unsigned int offset) {
    *bhp = nullptr;
    if (offset >= j->j_total_len) {
        pr_err("JBD2: corrupted journal superblock\n");
        return -EFSCORRUPTED;
    }
    u64 blocknr;
    int err = jbd2_journal_bmap(j, offset, &blocknr);
    if (err) {
        pr_err("JBD2: bad block at offset %u\n", offset);
        return err;
    }
    buffer_head* bh = bdev_getblk(j->j_dev, blocknr, j->j_blocksize, GFP_KERNEL);
    if (!bh) return -ENOMEM;
    if (!buffer_uptodate(bh)) {
        // Sampled before this call issues its own read, so that it tells an earlier request for
        // the block from a first one. Only a first request starts a new window, which keeps
        // sequential reading from issuing read-ahead for each block.
        bool requested = bh->b_state & BS_SUBMITTED;
        lock_buffer(bh);
        // Checked again under the lock, because another reader may have filled the buffer while
        // this one waited for it.
        if (buffer_uptodate(bh))
            unlock_buffer(bh);
        else
            __bh_read(bh, 0, false);
        if (!requested) log_read_ahead(j, offset);  // its failures only end the read-ahead
        wait_on_buffer(bh);
    }
    // The result of the read is not taken from __bh_read; a buffer still not up to date after the
    // wait is how a failed read shows.
    if (!buffer_uptodate(bh)) {
        pr_err("JBD2: Failed to read block at offset %u\n", offset);
        __brelse(bh);
        return -EIO;
    }
    *bhp = bh;
    return 0;
}

// j_last is exclusive, and the modulo lets a jump over many blocks wrap correctly. With j_first 1
// and j_last 100, block 100 becomes 1 and block 103 becomes 1 + 102 % 99 = 4.
static unsigned long wrap(jbd2_journal* j, unsigned long v) {
    return v >= j->j_last ? j->j_first + (v - j->j_first) % (j->j_last - j->j_first) : v;
}

// Offset 6 suits both tag layouts: the older one has a 16-bit checksum at 4 followed by 16-bit
// flags, and the v3 one has big-endian 32-bit flags at 4, whose low half lies at 6.
static int tag_flags(const u8* tag) { return jbd2_get16(tag + 6); }

static bool commit_block_ok(jbd2_journal* j, const u8* d) {
    return jbd2_get32(d + JCB_CHKSUM) == jbd2_commit_csum(j, d);
}

// Each pass starts again from the sequence and block in the superblock. Errors that make the walk
// itself unreliable return at once, whereas a bad data block during replay is only noted in
// success, so that the remaining blocks are still restored.
static int jbd2_recovery_pass(jbd2_journal* j, recovery_info* info, int pass) {
    u8* sb = j->j_superblock;
    u32 next_commit_id = jbd2_get32(sb + JSB_SEQUENCE);
    unsigned long next_log_block = jbd2_get32(sb + JSB_START);
    unsigned long head_block = next_log_block;
    int tag_bytes = jbd2_tag_size(j);
    bool csum23 = jbd2_has_feature_csum23(j);
    bool csum_v1 = jbd2_has_compat(j, JBD2_FEATURE_COMPAT_CHECKSUM);
    bool b64 = jbd2_has_incompat(j, JBD2_FEATURE_INCOMPAT_64BIT);
    // With checksums v2 or v3, the last 4 bytes of descriptor and revoke blocks hold the checksum
    // and cannot hold tags or records.
    int tail = csum23 ? 4 : 0;
    int success = 0;
    // Running sum for the older checksum scheme, taken over a transaction's descriptor and data
    // blocks and compared at its commit block.
    u32 crc32_sum = 0xFFFFFFFFu;
    // Set when the scan meets a bad descriptor or revoke checksum. Whether that is damage or just
    // leftovers of an earlier trip round the log can be told only from the time in the commit
    // block, so the verdict waits until then.
    bool need_check_commit_time = false;
    u64 last_trans_commit_time = 0;
    buffer_head* bh = nullptr;
    if (pass == PASS_SCAN) info->start_transaction = next_commit_id;

    for (;;) {
        // With an end of 10, transactions up to 9 are processed and the walk stops before reading
        // anything of 10.
        if (pass != PASS_SCAN && !tid_gt(info->end_transaction, next_commit_id)) break;
        unsigned long this_block = next_log_block;
        int err = jbd2_log_read_block(&bh, j, (unsigned)next_log_block);
        if (err) return err;
        next_log_block = wrap(j, next_log_block + 1);
        u8* d = (u8*)bh->b_bytes;
        // The usual end of the log: a block without the magic number, or one left from an earlier
        // trip and so carrying another sequence number.
        if (jbd2_get32(d) != JBD2_MAGIC_NUMBER || jbd2_get32(d + 8) != next_commit_id) {
            __brelse(bh);
            break;
        }
        u32 type = jbd2_get32(d + 4);
        if (type == JBD2_DESCRIPTOR_BLOCK) {
            if (!jbd2_descriptor_csum_ok(j, d)) {
                // After the scan there is no later verdict to wait for, and tags from a damaged
                // descriptor could send data to wrong blocks.
                if (pass != PASS_SCAN) {
                    pr_err("JBD2: Invalid checksum recovering block %lu in log\n", next_log_block);
                    __brelse(bh);
                    return -EFSBADCRC;
                }
                need_check_commit_time = true;
            }
            // Scan and revoke passes need only step over the data blocks, one for each tag. The
            // older checksum covers the data too, so in that case the scan has to read them.
            if (pass != PASS_REPLAY) {
                int n = jbd2_descriptor_count_tags(j, bh);
                if (pass == PASS_SCAN && csum_v1 && !info->end_transaction) {
                    crc32_sum = crc32_be(crc32_sum, d, j->j_blocksize);
                    for (int i = 0; i < n; i++) {
                        buffer_head* obh;
                        unsigned long io = next_log_block;
                        next_log_block = wrap(j, next_log_block + 1);
                        err = jbd2_log_read_block(&obh, j, (unsigned)io);
                        if (err) {
                            pr_err("JBD2: IO error %d recovering block %lu in log\n", err, io);
                            // The unread block is left out of the sum, and the comparison at the
                            // commit block decides about the transaction.
                            continue;
                        }
                        crc32_sum = crc32_be(crc32_sum, obh->b_bytes, j->j_blocksize);
                        __brelse(obh);
                    }
                } else {
                    next_log_block = wrap(j, next_log_block + n);
                }
                __brelse(bh);
                continue;
            }
            // Tags follow the 12-byte header of magic, type and sequence. With 4096-byte blocks
            // and a checksum tail they must end by byte 4092.
            int pos = 12, end = j->j_blocksize - tail;
            while (pos + tag_bytes <= end) {
                const u8* tag = d + pos;
                int flags = tag_flags(tag);
                unsigned long io = next_log_block;
                // Advanced before anything can fail or be skipped, because the next tag belongs to
                // the next log block whatever happens to this one.
                next_log_block = wrap(j, next_log_block + 1);
                buffer_head* obh;
                err = jbd2_log_read_block(&obh, j, (unsigned)io);
                if (err) {
                    success = err;
                    pr_err("JBD2: IO error %d recovering block %lu in log\n", err, io);
                } else {
                    u64 blocknr = jbd2_get32(tag);
                    if (b64) blocknr |= (u64)jbd2_get32(tag + 8) << 32;
                    // A block revoked by this or a later transaction may since have been reused
                    // for something the log does not hold, and an old copy would overwrite it.
                    if (jbd2_revoke_test(j, blocknr, next_commit_id)) {
                        info->nr_revoke_hits++;
                    } else if (csum23 &&
                               (jbd2_has_incompat(j, JBD2_FEATURE_INCOMPAT_CSUM_V3)
                                    ? jbd2_get32(tag + 12) != jbd2_block_tag_csum(j, next_commit_id, obh->b_bytes)
                                    : jbd2_get16(tag + 4) !=
                                          (u16)jbd2_block_tag_csum(j, next_commit_id, obh->b_bytes))) {
                        pr_err("JBD2: Invalid checksum recovering data block %llu in journal block %lu\n",
                               (unsigned long long)blocknr, io);
                        success = -EFSBADCRC;
                    } else {
                        // The old content need not be read from the device, since the whole block
                        // is overwritten below.
                        buffer_head* nbh = bdev_getblk(j->j_fs_dev, blocknr, j->j_blocksize, GFP_NOFS);
                        if (!nbh) {
                            pr_err("JBD2: Out of memory during recovery.\n");
                            __brelse(obh);
                            __brelse(bh);
                            return -ENOMEM;
                        }
                        lock_buffer(nbh);
                        memcpy(nbh->b_bytes, obh->b_bytes, j->j_blocksize);
                        // A data block that began with the magic number was logged with that word
                        // changed, so that it could not pass for a log header. The word is
                        // restored here.
                        if (flags & JBD2_FLAG_ESCAPE) jbd2_put32(nbh->b_bytes, JBD2_MAGIC_NUMBER);
                        set_buffer_uptodate(nbh);
                        // Replay only dirties the buffer; the write happens in the sync_blockdev
                        // call of jbd2_log_recover.
                        mark_buffer_dirty(nbh);
                        unlock_buffer(nbh);
                        info->nr_replays++;
                        __brelse(nbh);
                    }
                    __brelse(obh);
                }
                pos += tag_bytes;
                // A tag without the same-UUID flag is followed by a 16-byte UUID. With 8-byte
                // tags, a first tag at 12 then puts the second at 36, and a third at 44 if the
                // second has the flag.
                if (!(flags & JBD2_FLAG_SAME_UUID)) pos += 16;
                if (flags & JBD2_FLAG_LAST_TAG) break;
            }
            __brelse(bh);
            continue;
        }
        if (type == JBD2_COMMIT_BLOCK) {
            // The scan has already judged the commit blocks, so later passes only count them.
            if (pass != PASS_SCAN) {
                next_commit_id++;
                __brelse(bh);
                continue;
            }
            u64 commit_time = jbd2_get64(d + JCB_SEC);
            if (need_check_commit_time) {
                __brelse(bh);
                // Commit times should not go back along the log. If the last good commit was at
                // 500, a time of 520 means that a current transaction is damaged, while 300 marks
                // old blocks and simply ends the log.
                if (commit_time >= last_trans_commit_time) {
                    pr_err("JBD2: Invalid checksum found in transaction %u\n", next_commit_id);
                    return -EFSBADCRC;
                }
                // Stale blocks of an older cycle.
                break;
            }
            bool chksum_err = false;
            if (csum_v1) {
                // An end already set here means that an earlier transaction failed its checksum
                // under asynchronous commit and yet another commit follows it. The earlier one is
                // recorded as failed and the walk stops.
                if (info->end_transaction) {
                    j->j_failed_commit = info->end_transaction;
                    __brelse(bh);
                    break;
                }
                // Accepted are a matching sum of the expected type and size, or all three fields
                // zero, as in a commit block written without a checksum.
                bool ok = (crc32_sum == jbd2_get32(d + JCB_CHKSUM) && d[JCB_CHKSUM_TYPE] == JBD2_CRC32_CHKSUM &&
                           d[JCB_CHKSUM_SIZE] == JBD2_CRC32_CHKSUM_SIZE) ||
                          (d[JCB_CHKSUM_TYPE] == 0 && d[JCB_CHKSUM_SIZE] == 0 && jbd2_get32(d + JCB_CHKSUM) == 0);
                if (ok) crc32_sum = 0xFFFFFFFFu;
                else chksum_err = true;
            } else if (csum23 && !commit_block_ok(j, d)) {
                // Second try with only the first 64 bytes and zeroes after them: a commit block
                // whose head reached the disk but whose remainder did not is still accepted.
                // Without memory for the copy, the block counts as failed.
                u8* tmp = (u8*)kzalloc(j->j_blocksize, GFP_NOFS);
                if (tmp) {
                    memcpy(tmp, d, 64);
                    if (commit_block_ok(j, tmp))
                        pr_notice("JBD2: Find incomplete commit block in transaction %u block %lu\n",
                                  next_commit_id, next_log_block);
                    else chksum_err = true;
                    kfree(tmp);
                } else {
                    chksum_err = true;
                }
            }
            if (chksum_err) {
                // A bad checksum with an older time is again a leftover, so the log ends here
                // without a failed commit being recorded.
                if (commit_time < last_trans_commit_time) {
                    __brelse(bh);
                    break;
                }
                // The end is exclusive, so the failed transaction itself is not replayed. With
                // asynchronous commit the walk goes on, to find out whether more commits follow.
                info->end_transaction = next_commit_id;
                info->head_block = head_block;
                if (!jbd2_has_incompat(j, JBD2_FEATURE_INCOMPAT_ASYNC_COMMIT)) {
                    j->j_failed_commit = next_commit_id;
                    __brelse(bh);
                    break;
                }
            }
            // Only a commit block moves the id on. A transaction cut off before its commit block
            // therefore stays equal to the end and is not replayed.
            next_commit_id++;
            last_trans_commit_time = commit_time;
            head_block = next_log_block;
            __brelse(bh);
            (void)this_block;
            continue;
        }
        if (type == JBD2_REVOKE_BLOCK) {
            if (pass == PASS_SCAN && !jbd2_descriptor_csum_ok(j, d)) need_check_commit_time = true;
            if (pass != PASS_REPLAY) {
                u32 count = jbd2_get32(d + JRB_COUNT);
                int rsize = b64 ? 8 : 4;
                // The count is in bytes and includes the header, so it can be neither below the
                // first record's offset nor reach into the checksum tail.
                if (count > (u32)(j->j_blocksize - tail) || count < JRB_RECORDS) {
                    __brelse(bh);
                    return -EINVAL;
                }
                if (pass == PASS_SCAN) {
                    // Used later to size the hash table: 40 bytes of records are 5 revokes at 8
                    // bytes each, or 10 at 4.
                    info->nr_revokes += (int)(count - JRB_RECORDS) / rsize;
                } else {
                    for (u32 off = JRB_RECORDS; off + rsize <= count; off += rsize) {
                        u64 b = rsize == 8 ? jbd2_get64(d + off) : jbd2_get32(d + off);
                        err = jbd2_revoke_set(j, b, next_commit_id);
                        if (err) {
                            __brelse(bh);
                            return err;
                        }
                    }
                }
            }
            __brelse(bh);
            continue;
        }
        __brelse(bh);
        break;
    }

    if (pass == PASS_SCAN) {
        // Keeps an end already set by a failed checksum; otherwise the end is the first id without
        // an accepted commit block.
        if (!info->end_transaction) info->end_transaction = next_commit_id;
        // Likewise keeps the head saved at the failed transaction, so that new log blocks start
        // right after the last good commit.
        if (!info->head_block) info->head_block = head_block;
    } else if (info->end_transaction != next_commit_id) {
        pr_err("JBD2: recovery pass %d ended at transaction %u, expected %u\n", pass, next_commit_id,
               info->end_transaction);
        // A later pass that stops elsewhere than the scan did has missed committed transactions,
        // which must not pass as success.
        if (!success) success = -EIO;
    }
    // The fast-commit area: its blocks go to the file system's callback, in
    // order, in the scan and the replay pass.
    if (pass != PASS_REVOKE && j->j_fc_replay_callback && j->j_fc_last &&
        (jbd2_get32(j->j_superblock + JSB_INCOMPAT) & JBD2_FEATURE_INCOMPAT_FAST_COMMIT)) {
        for (unsigned long b = j->j_fc_first; b < j->j_fc_last; b++) {
            buffer_head* fbh = nullptr;
            int err = jbd2_log_read_block(&fbh, j, (unsigned)b);
            if (err) {
                if (!success) success = err;
                break;
            }
            // A negative result is an error, 0 means that no further blocks are wanted, and a
            // positive one asks for the next block. The block index given is relative to the start
            // of the area.
            int r = j->j_fc_replay_callback(j, fbh, pass, (int)(b - j->j_fc_first), info->end_transaction);
            __brelse(fbh);
            if (r < 0) {
                if (!success) success = r;
                break;
            }
            if (r == 0) break;
        }
    }
    return success;
}

int jbd2_log_recover(jbd2_journal* j) {
    u8* sb = j->j_superblock;
    // A start of 0 marks an empty log, so there is nothing to replay and only the next id and head
    // are set up.
    if (!jbd2_get32(sb + JSB_START)) {
        j->j_transaction_sequence = jbd2_get32(sb + JSB_SEQUENCE) + 1;
        j->j_head = jbd2_get32(sb + JSB_HEAD);
        return 0;
    }
    recovery_info info = {};
    int err = jbd2_recovery_pass(j, &info, PASS_SCAN);
    jbd2_revoke_table* big = nullptr;
    jbd2_revoke_table* saved = j->j_revoke;
    // Aims at about 8 revokes per bucket, with a power-of-two size capped at 1048576. For 10000
    // revokes, want is 1250 and the size becomes 2048.
    if (!err && info.nr_revokes > 4096) {
        int size = 1;
        int want = info.nr_revokes / 8;
        while (size < want && size < 1048576) size <<= 1;
        big = jbd2_revoke_table_alloc(size);
        if (!big) {
            pr_err("JBD2: failed to allocate revoke table for replay with %u entries. Journal replay may be "
                   "slow.\n",
                   (unsigned)info.nr_revokes);
            // Recovery still works with the regular table, only with longer chains to search.
            j->j_revoke = j->j_revoke_table[1];
        } else {
            j->j_revoke = big;
        }
    }
    if (!err) err = jbd2_recovery_pass(j, &info, PASS_REVOKE);
    if (!err) err = jbd2_recovery_pass(j, &info, PASS_REPLAY);
    // One id is skipped on purpose: blocks of an unfinished transaction 10 may still lie in the
    // log, and numbering from 11 keeps them from matching new ones.
    j->j_transaction_sequence = info.end_transaction + 1;
    j->j_head = info.head_block;
    // Has to come before the large table is freed, because jbd2_revoke_table_free stops on a table
    // that still holds records.
    jbd2_revoke_clear(j);
    if (big) {
        jbd2_revoke_table_free(big);
        j->j_revoke = j->j_revoke_table[1];
    } else {
        j->j_revoke = saved;
    }
    // Runs even after an error, to write out what was replayed. The steps below go on likewise,
    // and the first error is the one returned.
    int e2 = sync_blockdev(j->j_fs_dev);
    if (!err) err = e2;
    // Picks up write-back errors on the device since the last check, which may concern buffers
    // written before the sync above.
    e2 = errseq_check_advance(jbd2_dev_wb_err(j->j_fs_dev), &j->j_fs_dev_wb_err);
    if (!err) err = e2;
    // The writes may still sit in the device's volatile cache; the flush must follow the sync to
    // cover them.
    if (j->j_flags & JBD2_BARRIER) {
        e2 = blkdev_issue_flush(j->j_fs_dev);
        if (!err) err = e2;
    }
    return err;
}

// Replays nothing, but still needs the scan to find an id beyond those in the log, so that old
// blocks cannot match new transactions. If the scan fails, the id just moves on by one and writing
// restarts at the first log block.
int jbd2_log_skip_recovery(jbd2_journal* j) {
    recovery_info info = {};
    int err = jbd2_recovery_pass(j, &info, PASS_SCAN);
    if (err) {
        pr_err("JBD2: error %d scanning journal\n", err);
        j->j_transaction_sequence++;
        j->j_head = j->j_first;
    } else {
        j->j_transaction_sequence = info.end_transaction + 1;
        j->j_head = info.head_block;
    }
    j->j_tail = 0;
    return err;
}
