// ext4 messages, error reports and the errors policy: rate-limited
// messages with the device, the reporting function and line; errors are
// recorded in the mount record and then in the super block, and the
// "errors=" option decides whether the volume goes on, turns read-only or
// stops the system.
#include <orvex/blkdev.h>
#include <orvex/bug.h>
#include <orvex/crc.h>
#include <orvex/errno.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/timekeeping.h>

#include "ext4.h"

// Turns an error found anywhere in the file system into a message, a record and a reaction.
// Reporters return at once on a stopped volume, print if the rate limit allows, and then apply the
// policy whether or not they printed. The policy stores the error in the mount record under
// s_error_lock; ext4_super_fill_in later moves it into the super block, which is written directly
// or, from the work item, through the journal. Once the emergency read-only flag is set, further
// error reports end at their first test. Error codes are positive in the policy and the records.
extern "C" int system_state;

// Gives 0 while the volume runs, else the error an operation should fail with. Shutdown is tested
// first, so -EIO wins when both flags are set.
int ext4_fs_stopped_errno(const super_block* sb) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    if (sbi->s_ext4_flags & (1ul << EXT4_FLAGS_SHUTDOWN)) return -EIO;
    if (sbi->s_ext4_flags & (1ul << EXT4_FLAGS_EMERGENCY_RO)) return -EROFS;
    return 0;
}

static const char* sb_name(const super_block* sb) { return sb->s_id; }

// Works without a super block, and with one that has no mount record yet; the rate limit and the
// counter apply only when the record exists.
void ext4_log_msg(const super_block* sb, const char* prefix, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    // The va_format holds a pointer to args, which printk follows for %pV, so va_end may come only
    // after the print.
    va_format vaf = {fmt, &args};
    if (sb) {
        ext4_mount_info* sbi = EXT4_SB(sb);
        if (sbi) {
            atomic_inc(&sbi->s_msg_count);
            if (!___ratelimit(&sbi->s_msg_ratelimit_state, "EXT4-fs")) {
                va_end(args);
                return;
            }
        }
        printk("%sEXT4-fs (%s): %pV\n", prefix, sb_name(sb), &vaf);
    } else {
        printk("%sEXT4-fs: %pV\n", prefix, &vaf);
    }
    va_end(args);
}

void ext4_report_warning(super_block* sb, const char* function, unsigned line, const char* fmt, ...) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    // Counted before the rate limit, so the counter includes warnings that were never printed.
    atomic_inc(&sbi->s_warning_count);
    if (!___ratelimit(&sbi->s_warning_ratelimit_state, "EXT4-fs warning")) return;
    va_list args;
    va_start(args, fmt);
    va_format vaf = {fmt, &args};
    printk(KERN_WARNING "EXT4-fs warning (device %s): %s:%d: %pV\n", sb_name(sb), function, line, &vaf);
    va_end(args);
}

void ext4_report_inode_warning(inode* i, const char* function, unsigned line, const char* fmt, ...) {
    ext4_mount_info* sbi = EXT4_SB(i->i_sb);
    atomic_inc(&sbi->s_warning_count);
    if (!___ratelimit(&sbi->s_warning_ratelimit_state, "EXT4-fs warning")) return;
    va_list args;
    va_start(args, fmt);
    va_format vaf = {fmt, &args};
    printk(KERN_WARNING "EXT4-fs warning (device %s): %s:%d: inode #%llu: comm %s: %pV\n", sb_name(i->i_sb),
           function, line, (unsigned long long)i->i_number, current->comm, &vaf);
    va_end(args);
}

// ---- recording ----

static int error_code(int error) {
    // Takes a positive errno and gives the small number stored in the super block: EUCLEAN becomes
    // 5. An errno without a number of its own becomes 1, so it still differs from 0, no error.
    switch (error) {
    case 0: return 0;
    case EIO: return 2;
    case ENOMEM: return 3;
    case EBADMSG: return 4;
    case EUCLEAN: return 5;
    case ENOSPC: return 6;
    case ENOKEY: return 7;
    case EROFS: return 8;
    case EFBIG: return 9;
    case EEXIST: return 10;
    case ERANGE: return 11;
    case EOVERFLOW: return 12;
    case EBUSY: return 13;
    case ENOTDIR: return 14;
    case ENOTEMPTY: return 15;
    case ESHUTDOWN: return 16;
    case EFAULT: return 17;
    default: return 1;
    }
}

// Keeps only the first and the last error in full and counts the rest. The func pointer is stored,
// not copied, and read later when the super block is filled in, so it must stay valid; a __func__
// string does.
void ext4_error_record(ext4_mount_info* sbi, int error, u32 ino, u64 block, const char* func, unsigned line) {
    // A caller without a specific code reports corruption.
    if (!error) error = EUCLEAN;
    spinlock_guard g(&sbi->s_error_lock);
    sbi->s_errors_to_add++;
    s64 now = ktime_get_real_seconds();
    sbi->s_last_error = {error, (int)line, ino, block, func, now};
    // A zero time marks the first slot as empty; once filled here it is not overwritten by later
    // errors.
    if (!sbi->s_first_error.time) sbi->s_first_error = sbi->s_last_error;
}

// 40-bit seconds: low word and high byte.
static void time_store(le32* lo, u8* hi, s64 t) {
    if (t < 0) t = 0;
    // Times that do not fit into 40 bits become the largest value instead of wrapping. A time of
    // 0x100000005 is stored as low word 5 and high byte 1.
    if (t >= (1ll << 40)) {
        *lo = cpu_to_le32(0xFFFFFFFFu);
        *hi = 0xFF;
        return;
    }
    *lo = cpu_to_le32((u32)t);
    *hi = (u8)(t >> 32);
}

// Brings the super block in memory up to date but writes nothing; the caller sends it to disk. It
// also consumes the pending error count, so whoever needs that count must read it first.
void ext4_super_fill_in(super_block* sb) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    ext4_super_block* es = sbi->s_es;
    // A read-only mount leaves the last write time alone.
    if (!(sb->s_flags & SB_RDONLY)) time_store(&es->s_wtime, &es->s_wtime_hi, ktime_get_real_seconds());
    bdev* bd = (bdev*)sb->s_bdev;
    u64 written = ext4_sectors_written(bd);
    // Sectors are 512 bytes, hence the half. With 1000 KB stored at mount and the device counter
    // gone from 2048 to 4096, the new total is 1000 + 1024 = 2024 KB.
    es->s_kbytes_written = cpu_to_le64(sbi->s_kbytes_written + (written - sbi->s_sectors_written_start) / 2);
    // The counter is in clusters, the disk field in blocks: 10 free clusters with s_cluster_bits 4
    // are 160 blocks.
    u64 free_blocks = (u64)sbi->s_freeclusters_counter << sbi->s_cluster_bits;
    es->s_free_blocks_count_lo = cpu_to_le32((u32)free_blocks);
    es->s_free_blocks_count_hi = cpu_to_le32((u32)(free_blocks >> 32));
    es->s_free_inodes_count = cpu_to_le32((u32)sbi->s_freeinodes_counter);
    // Tested without the lock; an error recorded just after this waits for the next call.
    if (sbi->s_errors_to_add) {
        spinlock_guard g(&sbi->s_error_lock);
        es->s_state = cpu_to_le16(es->s_state.get() | EXT4_ERROR_FS);
        auto copy = [&](const auto& rec, le32* time, u8* time_hi, u8* func, le32* line, le32* ino, le64* block,
                        u8* code) {
            time_store(time, time_hi, rec.time);
            memset(func, 0, 32);
            // A function name of 32 bytes or more fills the field without a terminator, so readers
            // must limit the length, as ext4_daily_error_report does.
            if (rec.func) memcpy(func, rec.func, strnlen(rec.func, 32));
            *line = cpu_to_le32((u32)rec.line);
            *ino = cpu_to_le32(rec.ino);
            *block = cpu_to_le64(rec.block);
            *code = (u8)error_code(rec.code);
        };
        // The first error on disk may come from an earlier mount and is kept as long as its time
        // is set; the last error is always replaced.
        if (!es->s_first_error_time.get() && !es->s_first_error_time_hi)
            copy(sbi->s_first_error, &es->s_first_error_time, &es->s_first_error_time_hi, es->s_first_error_func,
                 &es->s_first_error_line, &es->s_first_error_ino, &es->s_first_error_block,
                 &es->s_first_error_errcode);
        copy(sbi->s_last_error, &es->s_last_error_time, &es->s_last_error_time_hi, es->s_last_error_func,
             &es->s_last_error_line, &es->s_last_error_ino, &es->s_last_error_block, &es->s_last_error_errcode);
        // The periodic report starts when the count on disk leaves zero, so this test must come
        // before the addition below.
        if (!es->s_error_count.get() && sbi->s_err_report_sec)
            mod_timer(&sbi->s_err_report, jiffies + (unsigned long)sbi->s_err_report_sec * HZ);
        // Pending errors are added and the counter is cleared under the same lock, so none is lost
        // or counted twice: 3 on disk and 2 pending give 5.
        es->s_error_count = cpu_to_le32(es->s_error_count.get() + sbi->s_errors_to_add);
        sbi->s_errors_to_add = 0;
    }
    // Comes last, because the checksum covers the fields set above.
    ext4_sb_update_checksum(sb);
}

// A write of the super block that failed before left its buffer marked:
// said once, and the copy in memory (the newer one) is taken as good.
void ext4_super_buffer_repair(super_block* sb) {
    buffer_head* sbh = EXT4_SB(sb)->s_sbh;
    if ((sbh->b_state & BS_WRITE_EIO) || !(sbh->b_state & BS_UPTODATE)) {
        ext4_msg(sb, KERN_ERR, "previous I/O error to superblock detected");
        // The old failure mark must go before the next write, or ext4_super_commit would take it
        // for a failure of that write.
        __atomic_fetch_and(&sbh->b_state, ~BS_WRITE_EIO, __ATOMIC_SEQ_CST);
        __atomic_fetch_or(&sbh->b_state, BS_UPTODATE, __ATOMIC_SEQ_CST);
    }
}

// Writes the super block directly and waits for it, without the journal. Gives -EINVAL without a
// buffer and -EIO when the buffer is unmapped or the write fails; by then the pending errors are
// already in the copy in memory, and a later write can still carry them.
int ext4_super_commit(super_block* sb) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    buffer_head* sbh = sbi->s_sbh;
    if (!sbh) return -EINVAL;
    ext4_super_fill_in(sb);
    bh_lock(sbh);
    if (!(sbh->b_state & BS_MAPPED)) {
        unlock_buffer(sbh);
        return -EIO;
    }
    ext4_super_buffer_repair(sb);
    // The extra reference keeps the buffer alive through the write, as the lock is given up before
    // it; both ways out below drop it.
    bh_get(sbh);
    __atomic_fetch_and(&sbh->b_state, ~BS_DIRTY, __ATOMIC_SEQ_CST);
    unlock_buffer(sbh);
    __atomic_fetch_or(&sbh->b_state, BS_DIRTY, __ATOMIC_SEQ_CST);
    // With barriers on, REQ_FUA makes the write complete only once the data is on stable storage,
    // not just in the drive's cache.
    int err = __sync_dirty_buffer(sbh, REQ_SYNC | (test_opt(sb, EXT4_MOUNT_BARRIER) ? REQ_FUA : 0));
    if (err || (sbh->b_state & BS_WRITE_EIO)) {
        ext4_msg(sb, KERN_ERR, "I/O error while writing superblock");
        // The copy in memory is still the newest, so the buffer is marked good again and the next
        // commit does not report this failure a second time.
        __atomic_fetch_and(&sbh->b_state, ~BS_WRITE_EIO, __ATOMIC_SEQ_CST);
        __atomic_fetch_or(&sbh->b_state, BS_UPTODATE, __ATOMIC_SEQ_CST);
        __brelse(sbh);
        return -EIO;
    }
    __brelse(sbh);
    return 0;
}

// Leaves the super block write to a worker, so that callers such as ext4_report_group_error, which
// holds a group lock, do no I/O themselves.
void ext4_schedule_work(ext4_mount_info* sbi) { schedule_work(&sbi->s_sb_upd_work); }

// Prefers the journal, so that the super block update is ordered with other metadata. Without a
// journal, on a stopped or read-only volume, or when a journal step fails, it falls back to
// ext4_super_commit.
void ext4_super_update_work(work_item* w) {
    ext4_mount_info* sbi = container_of(w, ext4_mount_info, s_sb_upd_work);
    super_block* sb = sbi->s_sb;
    jbd2_journal* j = sbi->s_journal;
    if (!ext4_fs_stopped_errno(sb) && !(sb->s_flags & SB_RDONLY) && j) {
        // One credit is enough, since the super block's buffer is the only one changed.
        jbd2_handle* h = jbd2_handle_start(j, 1, 0, 0, GFP_NOFS, ext4_op_misc, __LINE__);
        if (!IS_ERR(h)) {
            // The journal must be told before the buffer changes, so that a commit under way can
            // keep the old contents.
            int err = jbd2_buffer_claim_write(h, sbi->s_sbh);
            bool added = false;
            if (!err) {
                // Read before ext4_super_fill_in, which sets the counter back to 0.
                added = READ_ONCE(sbi->s_errors_to_add) > 0;
                ext4_super_fill_in(sb);
                ext4_super_buffer_repair(sb);
                err = jbd2_journal_dirty_metadata(h, sbi->s_sbh);
            }
            // The handle is stopped on failure too, and before the fallback writes the same
            // buffer.
            jbd2_handle_stop(h);
            if (!err) {
                if (added) ext4_errors_notify(sbi);
                return;
            }
        }
    }
    ext4_super_commit(sb);
    ext4_errors_notify(sbi);
}

// After each commit: the super block goes to disk when it is old enough and
// enough was written since.
void ext4_maybe_update_super(super_block* sb) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    ext4_super_block* es = sbi->s_es;
    jbd2_journal* j = sbi->s_journal;
    // Nothing is scheduled on a stopped, read-only or not yet active volume, without a journal, or
    // while the journal is being unmounted.
    if (ext4_fs_stopped_errno(sb) || (sb->s_flags & SB_RDONLY) || !(sb->s_flags & SB_ACTIVE_BIT) || !j ||
        (j->j_flags & JBD2_UNMOUNT))
        return;
    s64 wtime = (s64)es->s_wtime.get() | ((s64)es->s_wtime_hi << 32);
    // A stored time in the future, after the clock was set back, gives a negative age and so
    // counts as recent.
    if (ktime_get_real_seconds() - wtime < (s64)sbi->s_sb_update_sec) return;
    u64 written = sbi->s_kbytes_written + (ext4_sectors_written((bdev*)sb->s_bdev) - sbi->s_sectors_written_start) / 2;
    // Both conditions have to hold. With 5000 KB stored, 5600 KB now and a limit of 512, the 600
    // KB written since schedule an update.
    if (written - es->s_kbytes_written.get() > sbi->s_sb_update_kb) ext4_schedule_work(sbi);
}

// ---- the policy ----

static void ext4_apply_error_policy(super_block* sb, bool force_ro, int error, u32 ino, u64 block,
                                    const char* func, unsigned line) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    // A forced read-only turn overrides errors=continue.
    bool cont = !force_ro && test_opt(sb, EXT4_MOUNT_ERRORS_CONT);
    sbi->s_mount_state |= EXT4_ERROR_FS;
    if (test_opt(sb, EXT4_MOUNT_WARN_ON_ERROR)) WARN_ON_ONCE(1);
    // Callers have already returned if this flag was set, so it is true here only when another
    // error set it in the meantime; the journal is then not aborted again.
    bool emergency = sbi->s_ext4_flags & (1ul << EXT4_FLAGS_EMERGENCY_RO);
    // Aborting comes before the error is recorded, so no further transaction reaches the disk from
    // a volume that is about to stop.
    if (!cont && !emergency && sbi->s_journal) jbd2_abort_journal(sbi->s_journal, -error);
    // On a read-only device the error is neither recorded nor written; the reaction below still
    // applies.
    if (!bdev_read_only((bdev*)sb->s_bdev)) {
        ext4_error_record(sbi, error, ino, block, func, line);
        // The work item may use the journal only while that is alive. If it was aborted above, is
        // being destroyed or does not exist, the super block is written directly and at once.
        if (cont && sbi->s_journal && !(sbi->s_mount_flags & (1ul << EXT4_MF_JOURNAL_DESTROY)))
            schedule_work(&sbi->s_sb_upd_work);
        else
            ext4_super_commit(sb);
    }
    // System states 4 to 6 are halting, powering off and restarting.
    if (test_opt(sb, EXT4_MOUNT_ERRORS_PANIC) && system_state < 4)
        panic("EXT4-fs (device %s): panic forced after error\n", sb->s_id);
    if (emergency || cont) return;
    ext4_msg(sb, KERN_CRIT, "Remounting filesystem read-only");
    // Atomic, as other flags in the word may change at the same time. SB_RDONLY is not touched;
    // the volume refuses work through ext4_fs_stopped_errno, which now gives -EROFS.
    __atomic_fetch_or(&sbi->s_ext4_flags, 1ul << EXT4_FLAGS_EMERGENCY_RO, __ATOMIC_SEQ_CST);
}

void ext4_report_fs_error(super_block* sb, const char* function, unsigned line, bool force_ro, int error,
                          u64 block, const char* fmt, ...) {
    if (ext4_fs_stopped_errno(sb)) return;
    ext4_mount_info* sbi = EXT4_SB(sb);
    if (___ratelimit(&sbi->s_err_ratelimit_state, "EXT4-fs error")) {
        va_list args;
        va_start(args, fmt);
        va_format vaf = {fmt, &args};
        printk(KERN_CRIT "EXT4-fs error (device %s): %s:%d: comm %s: %pV\n", sb->s_id, function, line,
               current->comm, &vaf);
        va_end(args);
    }
    // This must stay outside the rate limit: a suppressed message still has to be recorded and
    // acted on. Inode 0 stands for no inode.
    ext4_apply_error_policy(sb, force_ro, error, 0, block, function, line);
}

// Called with the group's lock held, and returns with it held. Unless errors=continue is set the
// lock is released in between, so the caller must not rely on group state it read before the call.
void ext4_report_group_error(const char* function, unsigned line, super_block* sb, u32 group, u64 ino, u64 block,
                             const char* fmt, ...) {
    if (ext4_fs_stopped_errno(sb)) return;
    ext4_mount_info* sbi = EXT4_SB(sb);
    if (___ratelimit(&sbi->s_err_ratelimit_state, "EXT4-fs error")) {
        va_list args;
        va_start(args, fmt);
        va_format vaf = {fmt, &args};
        printk(KERN_CRIT "EXT4-fs error (device %s): %s:%d: group %u, ", sb->s_id, function, line, group);
        // An inode or block of 0 is left out; the KERN_CONT pieces continue the line begun above.
        if (ino) printk(KERN_CONT "inode %llu: ", (unsigned long long)ino);
        if (block) printk(KERN_CONT "block %llu:", (unsigned long long)block);
        printk(KERN_CONT "%pV\n", &vaf);
        va_end(args);
    }
    // The continue case is handled here, because recording and scheduling need no sleep and the
    // lock can stay held.
    if (test_opt(sb, EXT4_MOUNT_ERRORS_CONT)) {
        if (test_opt(sb, EXT4_MOUNT_WARN_ON_ERROR)) WARN_ON_ONCE(1);
        sbi->s_mount_state |= EXT4_ERROR_FS;
        if (!bdev_read_only((bdev*)sb->s_bdev)) {
            ext4_error_record(sbi, EUCLEAN, (u32)ino, block, function, line);
            ext4_schedule_work(sbi);
        }
        return;
    }
    // The policy may write the super block and wait for it, which must not happen under the group
    // lock.
    ext4_group_unlock(sb, group);
    ext4_apply_error_policy(sb, false, EUCLEAN, (u32)ino, block, function, line);
    ext4_group_lock(sb, group);
}

void ext4_report_inode_error(inode* i, const char* function, unsigned line, u64 block, int error,
                             const char* fmt, ...) {
    super_block* sb = i->i_sb;
    if (ext4_fs_stopped_errno(sb)) return;
    ext4_mount_info* sbi = EXT4_SB(sb);
    if (___ratelimit(&sbi->s_err_ratelimit_state, "EXT4-fs error")) {
        va_list args;
        va_start(args, fmt);
        va_format vaf = {fmt, &args};
        if (block)
            printk(KERN_CRIT "EXT4-fs error (device %s): %s:%d: inode #%llu: block %llu: comm %s: %pV\n", sb->s_id,
                   function, line, (unsigned long long)i->i_number, (unsigned long long)block, current->comm, &vaf);
        else
            printk(KERN_CRIT "EXT4-fs error (device %s): %s:%d: inode #%llu: comm %s: %pV\n", sb->s_id, function,
                   line, (unsigned long long)i->i_number, current->comm, &vaf);
        va_end(args);
    }
    // An error of 0 is recorded as EUCLEAN. Inode numbers are 32 bits on disk, hence the cast.
    ext4_apply_error_policy(sb, false, error, (u32)i->i_number, block, function, line);
}

void ext4_report_file_error(file* f, const char* function, unsigned line, u64 block, const char* fmt, ...) {
    inode* i = f->inode;
    super_block* sb = i->i_sb;
    if (ext4_fs_stopped_errno(sb)) return;
    ext4_mount_info* sbi = EXT4_SB(sb);
    if (___ratelimit(&sbi->s_err_ratelimit_state, "EXT4-fs error")) {
        char buf[80];
        // The path is built inside buf, so it is valid only in this block. One that does not fit
        // into the 80 bytes gives an error pointer, and the message shows a placeholder instead.
        char* path = file_path(f, buf, sizeof(buf));
        if (IS_ERR_OR_NULL(path)) path = (char*)"(unknown)";
        va_list args;
        va_start(args, fmt);
        va_format vaf = {fmt, &args};
        if (block)
            printk(KERN_CRIT "EXT4-fs error (device %s): %s:%d: inode #%llu: block %llu: comm %s: path %s: %pV\n",
                   sb->s_id, function, line, (unsigned long long)i->i_number, (unsigned long long)block,
                   current->comm, path, &vaf);
        else
            printk(KERN_CRIT "EXT4-fs error (device %s): %s:%d: inode #%llu: comm %s: path %s: %pV\n", sb->s_id,
                   function, line, (unsigned long long)i->i_number, current->comm, path, &vaf);
        va_end(args);
    }
    ext4_apply_error_policy(sb, false, EUCLEAN, (u32)i->i_number, block, function, line);
}

// Takes a negative errno and gives a fixed text, or one built in buf, which then lives only as
// long as the caller's buffer: -22 becomes "error 22". With a null buf such codes give null.
const char* ext4_error_text(super_block* sb, int errno_, char buf[16]) {
    switch (errno_) {
    case -EUCLEAN: return "Corrupt filesystem";
    case -EBADMSG: return "Filesystem failed CRC";
    case -ENOMEM: return "Out of memory";
    case -EIO: return "IO failure";
    case -EROFS:
        // -EROFS has two causes: an aborted journal, also assumed when there is no super block to
        // ask, or a plain read-only volume.
        if (!sb || (EXT4_SB(sb)->s_journal && jbd2_is_aborted(EXT4_SB(sb)->s_journal))) return "Journal has aborted";
        return "Readonly filesystem";
    default:
        if (!buf) return nullptr;
        snprintf(buf, 16, "error %d", -errno_);
        return buf;
    }
}

void ext4_report_errno_error(super_block* sb, const char* function, unsigned line, int errno_) {
    if (ext4_fs_stopped_errno(sb)) return;
    // Being refused on a read-only mount outside a transaction is normal, and must not mark the
    // volume as damaged.
    if (errno_ == -EROFS && !jbd2_current_handle() && (sb->s_flags & SB_RDONLY)) return;
    ext4_mount_info* sbi = EXT4_SB(sb);
    if (___ratelimit(&sbi->s_err_ratelimit_state, "EXT4-fs error")) {
        char buf[16];
        printk(KERN_CRIT "EXT4-fs error (device %s) in %s:%d: %s\n", sb->s_id, function, line,
               ext4_error_text(sb, errno_, buf));
    }
    // Callers pass a negative errno, while the policy and the records use the positive one.
    ext4_apply_error_policy(sb, false, -errno_, 0, 0, function, line);
}

// Timer callback that repeats the recorded errors in the log. It reads the super block in memory,
// so errors still pending in the mount record do not appear yet.
void ext4_daily_error_report(wheel_timer* t) {
    ext4_mount_info* sbi = container_of(t, ext4_mount_info, s_err_report);
    super_block* sb = sbi->s_sb;
    ext4_super_block* es = sbi->s_es;
    if (es->s_error_count.get()) ext4_msg(sb, KERN_NOTICE, "error count since last fsck: %u", es->s_error_count.get());
    auto report = [&](const char* which, le32 time, u8 time_hi, const u8* func, le32 line, le32 ino, le64 block) {
        // A low time word of 0 counts as an empty record.
        if (!time.get()) return;
        // The precision of 32 stops the print at the end of the name field, which may have no
        // terminator.
        printk(KERN_NOTICE "EXT4-fs (%s): %s error at time %llu: %.*s:%d", sb->s_id, which,
               (unsigned long long)time.get() | ((unsigned long long)time_hi << 32), 32, (const char*)func,
               (int)line.get());
        if (ino.get()) printk(KERN_CONT ": inode %u", ino.get());
        if (block.get()) printk(KERN_CONT ": block %llu", (unsigned long long)block.get());
        printk(KERN_CONT "\n");
    };
    report("initial", es->s_first_error_time, es->s_first_error_time_hi, es->s_first_error_func,
           es->s_first_error_line, es->s_first_error_ino, es->s_first_error_block);
    report("last", es->s_last_error_time, es->s_last_error_time_hi, es->s_last_error_func, es->s_last_error_line,
           es->s_last_error_ino, es->s_last_error_block);
    // The timer fires once per arming, so it sets itself again; an interval of 0 ends the series.
    if (sbi->s_err_report_sec) mod_timer(&sbi->s_err_report, jiffies + (unsigned long)sbi->s_err_report_sec * HZ);
}

// ---- the super block's checksum and feature rules ----

u32 ext4_sb_checksum_compute(const ext4_super_block* es) {
    // Covers the bytes before s_checksum only, so storing the result does not change what it was
    // computed from.
    return crc32c(0xFFFFFFFFu, es, offsetof(ext4_super_block, s_checksum));
}

void ext4_sb_update_checksum(super_block* sb) {
    if (!ext4_has_metadata_csum(sb)) return;
    ext4_super_block* es = EXT4_SB(sb)->s_es;
    // Has to be repeated after every change to the super block, or the stored sum no longer
    // matches.
    es->s_checksum = cpu_to_le32(ext4_sb_checksum_compute(es));
}

void ext4_update_dynamic_rev(super_block* sb) {
    ext4_super_block* es = EXT4_SB(sb)->s_es;
    if (es->s_rev_level.get() != 0) return;
    ext4_warning(sb, "updating to rev %d because of new feature flag, running e2fsck is recommended", 1);
    // Revision 0 implies fixed values for these fields, while revision 1 reads them from disk.
    // They are filled with the implied values before the level is raised, so the layout stays as
    // it was.
    es->s_first_ino = cpu_to_le32(EXT4_GOOD_OLD_FIRST_INO);
    es->s_inode_size = cpu_to_le16(EXT4_GOOD_OLD_INODE_SIZE);
    es->s_rev_level = cpu_to_le32(1);
}

// Returns 1 if the volume can be mounted as asked, 0 if not. Unknown incompatible features refuse
// any mount; the read-only-compatible ones matter only for a writable mount, as they do not hinder
// reading.
int ext4_fs_feature_check(super_block* sb, bool readonly) {
    ext4_super_block* es = EXT4_SB(sb)->s_es;
    u32 incompat = es->s_feature_incompat.get(), ro = es->s_feature_ro_compat.get();
    if (incompat & ~EXT4_FEATURE_INCOMPAT_SUPP) {
        ext4_msg(sb, KERN_ERR, "Couldn't mount because of unsupported optional features (%x)",
                 incompat & ~EXT4_FEATURE_INCOMPAT_SUPP);
        return 0;
    }
    if (incompat & EXT4_FEATURE_INCOMPAT_CASEFOLD) {
        ext4_msg(sb, KERN_ERR, "Filesystem with casefold feature cannot be mounted without CONFIG_UNICODE");
        return 0;
    }
    if (readonly) return 1;
    if (ro & EXT4_FEATURE_RO_COMPAT_READONLY) {
        ext4_msg(sb, KERN_INFO, "filesystem is read-only");
        // The mount is not refused but turned read-only, which makes the remaining checks for
        // writing unnecessary.
        sb->s_flags |= SB_RDONLY;
        return 1;
    }
    if (ro & ~EXT4_FEATURE_RO_COMPAT_SUPP) {
        ext4_msg(sb, KERN_ERR, "couldn't mount RDWR because of unsupported optional features (%x)",
                 ro & ~EXT4_FEATURE_RO_COMPAT_SUPP);
        return 0;
    }
    // Bigalloc hands out space in clusters, and this is accepted only together with extent
    // mapping.
    if ((ro & EXT4_FEATURE_RO_COMPAT_BIGALLOC) && !(incompat & EXT4_FEATURE_INCOMPAT_EXTENTS)) {
        ext4_msg(sb, KERN_ERR, "Can't support bigalloc feature without extents feature\n");
        return 0;
    }
    // Clusters are counted from block 0, so a first data block other than 0 does not fit the
    // geometry.
    if ((ro & EXT4_FEATURE_RO_COMPAT_BIGALLOC) && es->s_first_data_block.get()) {
        ext4_msg(sb, KERN_WARNING, "bad geometry: bigalloc file system with non-zero first_data_block\n");
        return 0;
    }
    if (ro & (EXT4_FEATURE_RO_COMPAT_QUOTA | EXT4_FEATURE_RO_COMPAT_PROJECT)) {
        ext4_msg(sb, KERN_ERR, "The kernel was not built with CONFIG_QUOTA and CONFIG_QFMT_V2");
        return 0;
    }
    return 1;
}
