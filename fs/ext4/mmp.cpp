// Multi-mount protection: a volume that several machines can reach has an
// MMP block whose sequence its owner rewrites every few seconds. A mounter
// watches the block first and refuses a volume someone else keeps
// changing; the "kmmpd-<device>" thread then keeps the sequence moving
// and stops updating when it finds another writer. A clean unmount leaves
// the clean sequence.
#include <orvex/crc.h>
#include <orvex/errno.h>
#include <orvex/jiffies.h>
#include <orvex/kthread.h>
#include <orvex/random.h>
#include <orvex/sched.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/timekeeping.h>
#include <orvex/utsname.h>

#include "ext4.h"

namespace {

constexpr u32 EXT4_MMP_MAGIC = 0x004D4D50;
// Live sequences stop one below the fsck marker, so a counting owner never writes a value that
// reads as fsck or clean.
constexpr u32 EXT4_MMP_SEQ_CLEAN = 0xFF4D4D50, EXT4_MMP_SEQ_FSCK = 0xE24D4D50, EXT4_MMP_SEQ_MAX = 0xE24D4D4F;
constexpr u32 EXT4_MMP_MIN_CHECK_INTERVAL = 5, EXT4_MMP_MAX_CHECK_INTERVAL = 300;

// On-disk layout, little-endian and 1024 bytes long. The checksum is the last field, at offset
// 1020, and covers everything before it.
struct mmp_struct {
    le32 mmp_magic;
    le32 mmp_seq;
    le64 mmp_time;
    u8 mmp_nodename[64];
    u8 mmp_bdevname[32];
    le16 mmp_check_interval;
    le16 mmp_pad1;
    le32 mmp_pad2[226];
    le32 mmp_checksum;
};
static_assert(sizeof(mmp_struct) == 1024 && offsetof(mmp_struct, mmp_check_interval) == 112);

u32 ext4_mmp_csum(super_block* sb, const mmp_struct* m) {
    return crc32c(EXT4_SB(sb)->s_csum_seed, m, offsetof(mmp_struct, mmp_checksum));
}

// Writes the block synchronously without waiting for a freeze to end; the mount path uses it
// directly. The checksum is computed here, so callers just change fields and call. Any failure
// comes back as -EIO.
int ext4_mmp_block_write_unfrozen(super_block* sb, buffer_head* bh) {
    auto* m = (mmp_struct*)bh->b_bytes;
    if (ext4_has_metadata_csum(sb)) m->mmp_checksum = cpu_to_le32(ext4_mmp_csum(sb, m));
    bh_lock(bh);
    __atomic_fetch_or(&bh->b_state, BS_DIRTY, __ATOMIC_SEQ_CST);
    unlock_buffer(bh);
    int err = __sync_dirty_buffer(bh, REQ_SYNC | REQ_META);
    return err || !(bh->b_state & BS_UPTODATE) ? -EIO : 0;
}

// The variant for the running thread: sb_write_begin blocks while the filesystem is frozen, so a
// call can take very long. kmmpd starts its clock before the call and so counts that time.
int ext4_mmp_block_write(super_block* sb, buffer_head* bh) {
    sb_write_begin(sb);
    int err = ext4_mmp_block_write_unfrozen(sb, bh);
    sb_write_end(sb);
    return err;
}

// Reads and verifies the block. A null *bhp gets a new buffer reference, which the caller must
// release. On any error the reference is dropped and *bhp set to null, so callers must not touch
// the old buffer or pointers into it.
int read_mmp_block(super_block* sb, buffer_head** bhp, u64 block) {
    int err = 0;
    if (*bhp) {
        // Without this a buffer that is already up to date could satisfy the read from memory and
        // hide another node's write.
        __atomic_fetch_and(&(*bhp)->b_state, ~BS_UPTODATE, __ATOMIC_SEQ_CST);
    } else {
        *bhp = bdev_getblk((bdev*)sb->s_bdev, block, (unsigned)sb->s_blocksize, GFP_NOFS);
        if (!*bhp) err = -ENOMEM;
    }
    if (!err && ext4_bh_lock_and_read(*bhp, REQ_META, true)) err = -EIO;
    if (!err) {
        auto* m = (mmp_struct*)(*bhp)->b_bytes;
        if (m->mmp_magic.get() != EXT4_MMP_MAGIC) err = -EFSCORRUPTED;
        else if (ext4_has_metadata_csum(sb) && m->mmp_checksum.get() != ext4_mmp_csum(sb, m)) err = -EFSBADCRC;
    }
    if (err) {
        if (*bhp) __brelse(*bhp);
        *bhp = nullptr;
        ext4_warning(sb, "Error %d while reading MMP block %llu", err, (unsigned long long)block);
    }
    return err;
}

// The names are printed with fixed widths because the on-disk fields need not end in a zero byte.
void ext4_mmp_report(super_block* sb, const mmp_struct* m, const char* function, unsigned line, const char* text) {
    ext4_report_warning(sb, function, line, "%s", text);
    ext4_report_warning(sb, function, line,
                        "MMP failure info: last update time: %llu, last update node: %.*s, last update device: %.*s",
                        (unsigned long long)m->mmp_time.get(), 64, (const char*)m->mmp_nodename, 32,
                        (const char*)m->mmp_bdevname);
}

// A sequence uniform over the live values.
u32 mmp_new_seq() {
    for (;;) {
        u32 v = get_random_u32();
        // Reject the top part that would make low values likelier.
        if (v < 0xFFFFFFFFu - (0xFFFFFFFFu % (EXT4_MMP_SEQ_MAX + 1))) return v % (EXT4_MMP_SEQ_MAX + 1);
    }
}

// Sleeps up to ms milliseconds; false when woken by a signal first.
bool mmp_sleep(unsigned long ms) {
    unsigned long end = jiffies + ms * HZ / 1000;
    while (time_before(jiffies, end)) {
        if (signal_pending(current)) return false;
        schedule_timeout_interruptible((long)(end - jiffies));
    }
    return true;
}

int kmmpd(void* data) {
    super_block* sb = (super_block*)data;
    ext4_mount_info* sbi = EXT4_SB(sb);
    ext4_super_block* es = sbi->s_es;
    buffer_head* bh = sbi->s_mmp_bh;
    auto* m = (mmp_struct*)bh->b_bytes;
    u64 block = es->s_mmp_block.get();
    u32 interval = es->s_mmp_update_interval.get();
    // The check interval advertised to other nodes, in seconds: an update interval of 5 gives 10.
    u32 check = max(2 * interval, EXT4_MMP_MIN_CHECK_INTERVAL);
    u32 seq = 0, failed = 0;
    int retval = 0;
    m->mmp_check_interval = cpu_to_le16((u16)check);
    memcpy(m->mmp_nodename, utsname()->nodename, sizeof m->mmp_nodename);
    while (!kthread_should_stop() && !ext4_fs_stopped_errno(sb)) {
        if (!ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_MMP)) {
            ext4_warning(sb, "kmmpd being stopped since MMP feature has been disabled.");
            goto wait_to_exit;
        }
        // Wraps to 1, staying within the live range. The first round writes 1 over the sequence
        // chosen at mount.
        if (++seq > EXT4_MMP_SEQ_MAX) seq = 1;
        m->mmp_seq = cpu_to_le32(seq);
        m->mmp_time = cpu_to_le64((u64)ktime_get_real_seconds());
        unsigned long t = jiffies;
        retval = ext4_mmp_block_write(sb, bh);
        if (retval) {
            // Reports the 1st, 61st, 121st failure and so on, so a dead device doesn't flood the
            // log. The loop keeps trying after a failed write.
            if (failed % 60 == 0) ext4_report_fs_error(sb, __func__, __LINE__, false, -retval, 0, "Error writing to MMP block");
            failed++;
        }
        unsigned long span = interval * HZ;
        // Sleeps only for the rest of the interval: if the write took 2 of 5 seconds, 3 remain.
        if (jiffies - t < span) schedule_timeout_interruptible((long)(span - (jiffies - t)));
        unsigned long d = jiffies - t;
        // The round, write included, took longer than the advertised check interval, so another
        // node may have watched the block without seeing it change.
        if (d > check * HZ) {
            buffer_head* bh_check = nullptr;
            retval = read_mmp_block(sb, &bh_check, block);
            if (retval) {
                ext4_report_fs_error(sb, __func__, __LINE__, false, -retval, 0, "error reading MMP data: %d", retval);
                goto wait_to_exit;
            }
            auto* mc = (mmp_struct*)bh_check->b_bytes;
            if (mc->mmp_seq.get() != seq || memcmp(mc->mmp_nodename, m->mmp_nodename, sizeof m->mmp_nodename)) {
                ext4_mmp_report(sb, mc, __func__, __LINE__,
                                "Error while updating MMP info. The filesystem seems to have been multiply mounted.");
                ext4_report_fs_error(sb, __func__, __LINE__, false, EBUSY, 0, "abort");
                __brelse(bh_check);
                retval = -EBUSY;
                goto wait_to_exit;
            }
            __brelse(bh_check);
        }
        // Advertises twice the length of the last round, kept within 5 to 300 seconds: a 40 second
        // round gives 80. On a slow device, later mounters therefore wait longer. The value
        // reaches the disk with the next write.
        check = max(min((u32)(2 * d / HZ), EXT4_MMP_MAX_CHECK_INTERVAL), EXT4_MMP_MIN_CHECK_INTERVAL);
        m->mmp_check_interval = cpu_to_le16((u16)check);
    }
    // Unmounted: the block says nobody has the volume.
    m->mmp_seq = cpu_to_le32(EXT4_MMP_SEQ_CLEAN);
    m->mmp_time = cpu_to_le64((u64)ktime_get_real_seconds());
    retval = ext4_mmp_block_write(sb, bh);
wait_to_exit:
    // The thread may not end by itself, since s_mmp_tsk still points to it and ext4_mmp_stop will
    // pass it to kthread_stop.
    while (!kthread_should_stop()) {
        // The state is set before the stop flag is tested again; a wakeup arriving in between then
        // makes schedule return instead of being lost.
        set_current_state(TASK_INTERRUPTIBLE);
        if (!kthread_should_stop()) schedule();
        set_current_state(TASK_RUNNING);
    }
    return retval;
}

// The block read again still holds seq: -EBUSY when another node wrote it.
int mmp_still(super_block* sb, buffer_head** bhp, u64 block, u32 seq) {
    int err = read_mmp_block(sb, bhp, block);
    if (err) return err;
    auto* m = (mmp_struct*)(*bhp)->b_bytes;
    if (m->mmp_seq.get() == seq) return 0;
    ext4_mmp_report(sb, m, "ext4_multi_mount_protect", __LINE__, "Device is already active on another node.");
    return -EBUSY;
}

}  // namespace

void ext4_mmp_stop(super_block* sb) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    if (!sbi->s_mmp_tsk) return;
    // Waits for the thread to finish. It uses the buffer up to its last write, so the buffer can
    // be released only afterwards. Clearing the fields makes a repeated call return at once.
    kthread_stop(sbi->s_mmp_tsk);
    __brelse(sbi->s_mmp_bh);
    sbi->s_mmp_bh = nullptr;
    sbi->s_mmp_tsk = nullptr;
}

// Watches the block, claims it with a random sequence, then checks that the claim survived.
// Success hands the buffer to the mount info and starts kmmpd; failure releases it.
int ext4_multi_mount_protect(super_block* sb, u64 mmp_block) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    ext4_super_block* es = sbi->s_es;
    buffer_head* bh = nullptr;
    if (mmp_block < ext4_first_data_block(sb) || mmp_block >= ext4_sb_blocks_count(es)) {
        ext4_warning(sb, "Invalid MMP block in superblock");
        return -EINVAL;
    }
    int retval = read_mmp_block(sb, &bh, mmp_block);
    if (retval) return retval;
    auto* m = (mmp_struct*)bh->b_bytes;
    u32 interval = max((u32)es->s_mmp_update_interval.get(), EXT4_MMP_MIN_CHECK_INTERVAL);
    // Takes the largest of the local setting, 5 seconds and what the last owner advertised, so a
    // slow owner gets time to show itself.
    if (m->mmp_check_interval.get() > interval) interval = m->mmp_check_interval.get();
    u32 seq = m->mmp_seq.get(), wait = 0;
    if (seq == EXT4_MMP_SEQ_FSCK) {
        ext4_mmp_report(sb, m, __func__, __LINE__, "fsck is running on the filesystem");
        retval = -EBUSY;
        goto failed;
    }
    if (seq != EXT4_MMP_SEQ_CLEAN) {
        // Always longer than the interval: 5 gives 11 seconds, and 100 gives 160 because the
        // second term caps it. The warning doubles the figure since the same wait happens again
        // after the claim.
        wait = min(2 * interval + 1, interval + 60);
        if (wait > 20) ext4_warning(sb, "MMP interval %u higher than expected, please wait.\n", wait * 2);
        if (!mmp_sleep(wait * 1000ul)) {
            ext4_warning(sb, "MMP startup interrupted, failing mount\n");
            retval = -ETIMEDOUT;
            goto failed;
        }
        retval = mmp_still(sb, &bh, mmp_block, seq);
        if (retval) goto failed;
    }
    // Two nodes mounting at once will almost surely pick different values, so the one whose write
    // was overwritten sees a foreign sequence.
    seq = mmp_new_seq();
    m->mmp_seq = cpu_to_le32(seq);
    retval = ext4_mmp_block_write_unfrozen(sb, bh);
    if (retval) goto failed;
    // wait is still zero if the block was clean, so then the claim is read back without a pause.
    if (wait && !mmp_sleep(wait * 1000ul)) {
        ext4_warning(sb, "MMP startup interrupted, failing mount");
        retval = -ETIMEDOUT;
        goto failed;
    }
    retval = mmp_still(sb, &bh, mmp_block, seq);
    if (retval) goto failed;
    m = (mmp_struct*)bh->b_bytes;
    // Set before the thread is woken, because kmmpd takes its buffer from here at once. The device
    // name filled in below goes to disk with the thread's first write.
    sbi->s_mmp_bh = bh;
    memset(m->mmp_bdevname, 0, sizeof m->mmp_bdevname);
    snprintf((char*)m->mmp_bdevname, sizeof m->mmp_bdevname, "%s", sb->s_id);
    {
        task_struct* t = kthread_create(kmmpd, sb, "kmmpd-%.*s", 32, sb->s_id);
        if (IS_ERR(t)) {
            sbi->s_mmp_tsk = nullptr;
            sbi->s_mmp_bh = nullptr;
            ext4_warning(sb, "Unable to create kmmpd thread for %s.", sb->s_id);
            retval = -ENOMEM;
            goto failed;
        }
        sbi->s_mmp_tsk = t;
        wake_up_process(t);
    }
    return 0;
failed:
    if (bh) __brelse(bh);
    return retval;
}
