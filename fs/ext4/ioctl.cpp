// The control commands of ext4's open files: inode flags and generation,
// extent-cache control, format migration, journal checkpoint, shutdown,
// the volume label, UUID and super-block tuning, and the rewrite of the
// primary and backup super blocks those changes go through.
#include <orvex/capability.h>
#include <orvex/errno.h>
#include <orvex/fileattr.h>
#include <orvex/fserror.h>
#include <orvex/jbd2.h>
#include <orvex/pagemap.h>
#include <orvex/blkdev.h>
#include <orvex/printk.h>
#include <orvex/random.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

#include "ext4.h"

namespace {

// Bits 16 to 29 of a command number carry the size of its argument, the usual ioctl encoding, so
// number and record layout must change together. 0x80286608 holds 0x28, the 40 bytes of
// new_group_rec; 0x40E8662D holds 0xE8, the 232 bytes of ext4_tune_sb; and 0xC0C0583B holds 0xC0,
// the 192-byte header that the mapping report reads first.
constexpr unsigned EXT4_IOC_GETVERSION = 0x40046603, EXT4_IOC_GETVERSION_OLD = 0x40047601;
constexpr unsigned EXT4_IOC_SETVERSION = 0x80046604, EXT4_IOC_SETVERSION_OLD = 0x80047602;
constexpr unsigned EXT4_IOC_GROUP_EXTEND = 0x80046607, EXT4_IOC_GROUP_ADD = 0x80286608;
constexpr unsigned EXT4_IOC_MIGRATE = 0x20006609, EXT4_IOC_ALLOC_DA_BLKS = 0x2000660C;
constexpr unsigned EXT4_IOC_MOVE_EXT = 0xC028660F, EXT4_IOC_RESIZE_FS = 0x80086610;
constexpr unsigned EXT4_IOC_SWAP_BOOT = 0x20006611, EXT4_IOC_PRECACHE_EXTENTS = 0x20006612;
constexpr unsigned EXT4_IOC_CLEAR_ES_CACHE = 0x20006628, EXT4_IOC_GETSTATE = 0x80046629;
constexpr unsigned EXT4_IOC_GET_ES_CACHE = 0xC020662A, EXT4_IOC_CHECKPOINT = 0x8004662B;
constexpr unsigned EXT4_IOC_GETFSUUID = 0x4008662C, EXT4_IOC_SETFSUUID = 0x8008662C;
constexpr unsigned EXT4_IOC_GET_TUNE_SB = 0x40E8662D, EXT4_IOC_SET_TUNE_SB = 0x80E8662E;
constexpr unsigned EXT4_IOC_SHUTDOWN = 0x4004587D, FITRIM = 0xC0185879, FS_IOC_GETFSMAP = 0xC0C0583B;
constexpr unsigned FS_IOC_GETFSLABEL = 0x41009431, FS_IOC_SETFSLABEL = 0x81009432;
// ext4_ioctl_entry looks here before its switch and answers -EOPNOTSUPP, so a caller can tell a
// recognised command that is not offered from an unknown number, which gets -ENOTTY. A number
// listed here can never reach a case of the switch.
constexpr unsigned kUnsupported[] = {0x400C6613, 0x80106614, 0x800C6615, 0xC0096616, 0xC0506617, 0xC0406618,
                                     0xC0406619, 0xC080661A, 0x4010661B, 0x80806685, 0xC0046686, 0xC0286687};

// The visible masks limit what a caller may read, the modifiable mask what a request may change.
// The two visible masks differ only in bit 0x20000000, which is not reported for regular files.
constexpr u32 EXT4_FL_USER_VISIBLE = 0x725BDFFF, EXT4_FL_USER_VISIBLE_REG = 0x525BDFFF;
constexpr u32 EXT4_FL_USER_MODIFIABLE = 0x624BC0FF;
// Bits of EXT4_FL_USER_MODIFIABLE that a regular file may carry, and the two that other
// non-directories may carry. The modifiable bits absent from the regular mask are 0x60030000, so
// only a directory can take those.
constexpr u32 EXT4_REG_FLMASK = 0x0248C0FF, EXT4_OTHER_FLMASK = 0xC0;

constexpr u32 EXT4_IOC_CHECKPOINT_FLAG_DISCARD = 0x1, EXT4_IOC_CHECKPOINT_FLAG_ZEROOUT = 0x2,
              EXT4_IOC_CHECKPOINT_FLAG_DRY_RUN = 0x4;

// Returns the subset of flags that suits the file type, and a directory keeps them all.
// ext4_file_attr_flags_set compares the result with its input and refuses the request on a
// difference, so an unsuitable bit is an error there and is not dropped silently.
u32 ext4_mask_flags(u16 mode, u32 flags) {
    if (S_ISDIR(mode)) return flags;
    if (S_ISREG(mode)) return flags & EXT4_REG_FLMASK;
    return flags & EXT4_OTHER_FLMASK;
}

bool owner_or_capable(inode* i) { return inode_owner_or_capable(&nop_mnt_idmap, i); }

long put_u32(user_ptr<void> arg, u32 v) { return copy_to_user(arg, &v, 4) ? -EFAULT : 0; }

// ---- the super-block rewrite ----

using sb_change_fn = void (*)(ext4_super_block* es, const void* arg);

// The checksum covers the record's contents, so this has to run after the last change to es and
// while its buffer is still locked.
void sb_csum_set(super_block* sb, ext4_super_block* es) {
    if (ext4_has_metadata_csum(sb)) es->s_checksum = cpu_to_le32(ext4_sb_checksum_compute(es));
}

// The change goes to the primary super block (through the journal, then
// written at once) and to every backup copy.
int ext4_update_superblocks_fn(super_block* sb, sb_change_fn fn, const void* arg) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    // The resizing bit serves as the lock between this rewrite and an online resize. The fetch-or
    // returns the previous flags: if the bit was already set, somebody else owns it, and the early
    // return must leave it alone. From here on, each exit goes through out, which clears it.
    if (__atomic_fetch_or(&sbi->s_ext4_flags, 1ul << EXT4_FLAGS_RESIZING, __ATOMIC_SEQ_CST) &
        (1ul << EXT4_FLAGS_RESIZING)) {
        ext4_msg(sb, KERN_ERR, "Can't modify superblock whileperforming online resize");
        return -EBUSY;
    }
    int err = 0;
    // Three credits cover the three blocks logged under this handle: the primary super block and
    // the first two backups. The loop ends the handle after the second backup, so no further block
    // is charged to it.
    handle_t* h = ext4_handle_begin(nullptr, sb, __LINE__, ext4_op_misc, 3, 0, 0);
    if (IS_ERR(h)) {
        err = (int)PTR_ERR(h);
        goto out;
    }
    {
        buffer_head* sbh = sbi->s_sbh;
        err = __ext4_journal_get_write_access(__func__, __LINE__, h, sb, sbh, 0);
        if (!err) {
            // The buffer lock keeps the change and its new checksum together for others who take
            // the same lock, such as the label and UUID reads below. The checksum is computed
            // after fn, since it has to cover the new contents.
            bh_lock(sbh);
            fn(sbi->s_es, arg);
            ext4_sb_update_checksum(sb);
            ext4_super_buffer_repair(sb);
            unlock_buffer(sbh);
            err = __ext4_handle_dirty_metadata(__func__, __LINE__, h, nullptr, sbh);
            // Logging alone would leave the home block to a later checkpoint; this writes it now
            // and waits, so success means that the primary block itself was written.
            if (!err) err = __sync_dirty_buffer(sbh, REQ_SYNC);
        }
        if (err) {
            ext4_report_errno_error(sb, __func__, __LINE__, err);
            ext4_msg(sb, KERN_ERR, "Failed to update primary superblock");
            goto stop;
        }
        int copies = 0;
        // Group 0 is left out because its copy is the primary one, handled above.
        for (u32 g = 1; g < sbi->s_groups_count && !err; g++) {
            if (!ext4_group_holds_sb_copy(sb, g)) continue;
            u64 block = ext4_group_first_block_no(sb, g);
            buffer_head* bh = ext4_meta_bread(sb, block, 0);
            if (IS_ERR(bh)) {
                err = (int)PTR_ERR(bh);
                ext4_report_errno_error(sb, __func__, __LINE__, err);
                break;
            }
            // h is null once the first two backups are done, and the journal calls are then
            // skipped. A buffer inside the handle needs write access before its bytes change.
            if (h) err = __ext4_journal_get_write_access(__func__, __LINE__, h, sb, bh, 0);
            if (!err) {
                bh_lock(bh);
                auto* es = (ext4_super_block*)bh->b_bytes;
                // A backup whose stored checksum does not match is left as it is: changing one
                // field and computing a new checksum would make damaged contents look valid. It is
                // not treated as an error, and the continue also passes over ++copies, so such a
                // block does not count towards the two logged ones.
                if (ext4_has_metadata_csum(sb) && es->s_checksum.get() != ext4_sb_checksum_compute(es)) {
                    unlock_buffer(bh);
                    ext4_msg(sb, KERN_ERR, "Invalid checksum for backup superblock %llu", (unsigned long long)block);
                    __brelse(bh);
                    continue;
                }
                fn(es, arg);
                sb_csum_set(sb, es);
                __atomic_fetch_or(&bh->b_state, BS_UPTODATE, __ATOMIC_SEQ_CST);
                unlock_buffer(bh);
                if (h) err = __ext4_handle_dirty_metadata(__func__, __LINE__, h, nullptr, bh);
                else __atomic_fetch_or(&bh->b_state, BS_DIRTY, __ATOMIC_SEQ_CST);
                if (!err) err = __sync_dirty_buffer(bh, REQ_SYNC);
            }
            if (err) ext4_report_errno_error(sb, __func__, __LINE__, err);
            __brelse(bh);
            // After the first two copies the rest are written directly.
            if (++copies == 2 && h) {
                int e2 = ext4_handle_end(__func__, __LINE__, h);
                h = nullptr;
                if (!err) err = e2;
            }
        }
    }
stop:
    // Reached with a live handle when the primary update failed, when the loop stopped early, or
    // when fewer than two backups were updated. The first error is kept over the one from ending
    // the handle.
    if (h) {
        int e2 = ext4_handle_end(__func__, __LINE__, h);
        if (!err) err = e2;
    }
out:
    __atomic_fetch_and(&sbi->s_ext4_flags, ~(1ul << EXT4_FLAGS_RESIZING), __ATOMIC_SEQ_CST);
    return err;
}

// Copies exactly 16 bytes whatever the text length, so arg must point at a full 16-byte array
// padded with zeroes; ext4_ioc_label builds one.
void set_label_fn(ext4_super_block* es, const void* arg) { memcpy(es->s_volume_name, arg, 16); }
void set_uuid_fn(ext4_super_block* es, const void* arg) { memcpy(es->s_uuid, arg, 16); }

// ---- commands ----

long ext4_ioc_setversion(file* f, user_ptr<void> arg) {
    inode* i = f->inode;
    if (!owner_or_capable(i)) return -EPERM;
    if (ext4_has_metadata_csum(i->i_sb)) {
        ext4_warning(i->i_sb, "Setting inode version is not supported with metadata_csum enabled.");
        return -ENOTTY;
    }
    long err = mnt_want_write_file(f);
    if (err) return err;
    u32 gen;
    if (copy_from_user(&gen, arg, 4)) {
        mnt_drop_write_file(f);
        return -EFAULT;
    }
    // The user copy is done before the inode lock and the handle are taken, so a page fault on the
    // argument cannot occur while either is held.
    inode_lock(i);
    handle_t* h = ext4_handle_begin_inode(i, __LINE__, ext4_op_inode, 1, 0);
    if (IS_ERR(h)) {
        err = PTR_ERR(h);
    } else {
        inode_set_ctime_current(i);
        i->i_version_counter++;
        i->i_gen = gen;
        err = ext4_mark_inode_dirty(h, i);
        int e2 = ext4_handle_end(__func__, __LINE__, h);
        if (!err) err = e2;
    }
    inode_unlock(i);
    mnt_drop_write_file(f);
    return err;
}

// Builds a private bit set for user space: the values 1, 2, 4 and 8 belong to this command's
// interface and are independent of the numbering of the in-memory states. A precached inode that
// is also new reports 3.
long ext4_ioc_getstate(inode* i, user_ptr<void> arg) {
    u32 state = 0;
    if (ext4_test_inode_state(i, EXT4_STATE_EXT_PRECACHED)) state |= 1;
    if (ext4_test_inode_state(i, EXT4_STATE_NEW)) state |= 2;
    if (ext4_test_inode_state(i, EXT4_STATE_NEWENTRY)) state |= 4;
    if (ext4_test_inode_state(i, EXT4_STATE_DA_ALLOC_CLOSE)) state |= 8;
    return put_u32(arg, state);
}

// Validation runs to the end before the dry-run exit, so a dry run tells whether the flags and the
// device would be accepted without touching the journal.
long ext4_ioc_checkpoint(file* f, user_ptr<void> arg) {
    super_block* sb = f->inode->i_sb;
    jbd2_journal* j = EXT4_SB(sb)->s_journal;
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    u32 flags;
    if (copy_from_user(&flags, arg, 4)) return -EFAULT;
    // The three known flags add up to 7, so a larger value has an unknown bit. Discard and
    // zero-out exclude each other: 1 and 2 are accepted, 3 and 7 are not, and 5 is a dry run of a
    // discard.
    if (flags > 7 || ((flags & EXT4_IOC_CHECKPOINT_FLAG_DISCARD) && (flags & EXT4_IOC_CHECKPOINT_FLAG_ZEROOUT)))
        return -EINVAL;
    if (!j) return -ENODEV;
    if ((flags & EXT4_IOC_CHECKPOINT_FLAG_DISCARD) && !bdev_max_discard_sectors(j->j_dev)) return -EOPNOTSUPP;
    if (flags & EXT4_IOC_CHECKPOINT_FLAG_DRY_RUN) return 0;
    if (flags & EXT4_IOC_CHECKPOINT_FLAG_ZEROOUT)
        ext4_msg(sb, KERN_INFO, "warning: checkpointing journal with EXT4_IOC_CHECKPOINT_FLAG_ZEROOUT can be slow");
    // New journal updates are held off for the whole flush, otherwise running writers could keep
    // adding to the log being emptied. The unblock must follow on success and failure alike, which
    // is why err is returned only after it.
    jbd2_updates_block(j);
    int err = jbd2_flush_log(j, flags & (EXT4_IOC_CHECKPOINT_FLAG_DISCARD | EXT4_IOC_CHECKPOINT_FLAG_ZEROOUT));
    jbd2_updates_unblock(j);
    return err;
}

}  // namespace

// Stops every change to the volume: mode 0 after freezing the device and
// writing what is cached, 1 after a journal commit, 2 at once.
int ext4_force_shutdown(super_block* sb, u32 mode) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    if (mode > 2) return -EINVAL;
    // A repeated request succeeds without doing anything, so the journal is not aborted a second
    // time.
    if (ext4_fs_is_shut_down(sb)) return 0;
    ext4_msg(sb, KERN_ALERT, "shut down requested (%d)", (int)mode);
    if (mode == 0) {
        // The freeze takes the super block's locks and writes everything
        // out; the stop holds from before the thaw lets changes in again.
        auto* bd = (bdev*)sb->s_bdev;
        int err = bdev_freeze(bd);
        if (err) return err;
        __atomic_fetch_or(&sbi->s_ext4_flags, 1ul << EXT4_FLAGS_SHUTDOWN, __ATOMIC_SEQ_CST);
        bdev_thaw(bd);
    } else {
        // The commit has to come before the flag and the abort, since an aborted journal takes no
        // more commits. Mode 2 skips it, so whatever the running transaction holds is dropped.
        // Without a journal, modes 1 and 2 do the same thing.
        if (mode == 1 && sbi->s_journal) jbd2_commit_force(sbi->s_journal);
        __atomic_fetch_or(&sbi->s_ext4_flags, 1ul << EXT4_FLAGS_SHUTDOWN, __ATOMIC_SEQ_CST);
        if (sbi->s_journal) jbd2_abort_journal(sbi->s_journal, -ESHUTDOWN);
    }
    sbi->s_mount_opt &= ~EXT4_MOUNT_DISCARD;
    fserror_report(sb, nullptr, FSERR_SHUTDOWN, 0, 0, -ESHUTDOWN, GFP_KERNEL);
    return 0;
}

namespace {

// The name on disk is 16 bytes and need not end in a zero, so the 17-byte buffer, cleared at the
// start, supplies the terminator when all 16 are used. The read path copies under the buffer lock,
// and to user space only after releasing it, because that copy may fault and sleep.
long ext4_ioc_label(file* f, unsigned cmd, user_ptr<void> arg) {
    super_block* sb = f->inode->i_sb;
    ext4_mount_info* sbi = EXT4_SB(sb);
    char label[17] = {};
    if (cmd == FS_IOC_GETFSLABEL) {
        bh_lock(sbi->s_sbh);
        memcpy(label, sbi->s_es->s_volume_name, 16);
        unlock_buffer(sbi->s_sbh);
        return copy_to_user(arg, label, 17) ? -EFAULT : 0;
    }
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    if (copy_from_user(label, arg, 17)) return -EFAULT;
    // No zero among 17 bytes means a name longer than 16 characters, which is refused and not cut
    // short. A name of exactly 16 passes, its zero being the seventeenth byte.
    if (strnlen(label, 17) == 17) return -EINVAL;
    char name[16] = {};
    // The length limit drops whatever the caller left after the terminator; the rest of name stays
    // zero, so no stray user bytes end up in the super block.
    memcpy(name, label, strnlen(label, 16));
    long err = mnt_want_write_file(f);
    if (err) return err;
    err = ext4_update_superblocks_fn(sb, set_label_fn, name);
    mnt_drop_write_file(f);
    return err;
}

// The argument is an 8-byte header, a length and a flags word that must be zero, followed by the
// 16 bytes of the UUID.
long ext4_ioc_uuid(file* f, unsigned cmd, user_ptr<void> arg) {
    super_block* sb = f->inode->i_sb;
    ext4_mount_info* sbi = EXT4_SB(sb);
    u32 hdr[2];
    if (cmd == EXT4_IOC_SETFSUUID) {
        if (!capable(CAP_SYS_ADMIN)) return -EPERM;
        // Where metadata checksums or group descriptor checksums are in use, their seed comes from
        // the UUID unless the volume stores a seed of its own. Without that stored seed a new UUID
        // would invalidate the checksums already on disk.
        if ((ext4_has_metadata_csum(sb) || ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_GDT_CSUM)) &&
            !ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_CSUM_SEED))
            return -EOPNOTSUPP;
        if (ext4_has_compat(sb, 0x0800)) return -EOPNOTSUPP;  // stable inode numbers
    }
    if (copy_from_user(hdr, arg, 8)) return -EFAULT;
    if (cmd == EXT4_IOC_GETFSUUID) {
        // Length 0 is a size query: only the length word is written back, as 16, and the caller
        // can ask again with enough room. A larger buffer, say 32, is accepted too and is told
        // that 16 bytes were filled.
        if (hdr[0] == 0) {
            hdr[0] = 16;
            return copy_to_user(arg, hdr, 4) ? -EFAULT : 0;
        }
        if (hdr[0] < 16 || hdr[1]) return -EINVAL;
        u8 uuid[16];
        bh_lock(sbi->s_sbh);
        memcpy(uuid, sbi->s_es->s_uuid, 16);
        unlock_buffer(sbi->s_sbh);
        hdr[0] = 16;
        if (copy_to_user(arg, hdr, 4) || copy_to_user(arg + 8, uuid, 16)) return -EFAULT;
        return 0;
    }
    // Setting is stricter than reading: the length must be exactly 16, so neither a short nor a
    // long value is accepted.
    if (hdr[0] != 16 || hdr[1]) return -EINVAL;
    u8 uuid[16];
    if (copy_from_user(uuid, arg + 8, 16)) return -EFAULT;
    long err = mnt_want_write_file(f);
    if (err) return err;
    err = ext4_update_superblocks_fn(sb, set_uuid_fn, uuid);
    mnt_drop_write_file(f);
    return err;
}

// The tuning record, in the processor's byte order.
struct ext4_tune_sb {
    u32 set_flags, checkinterval;
    u16 errors_behavior, mnt_count, max_mnt_count, raid_stride;
    u64 last_check_time, reserved_blocks, blocks_count;
    u32 default_mnt_opts, reserved_uid, reserved_gid, raid_stripe_width;
    u16 encoding, encoding_flags;
    u8 def_hash_alg, pad[3];
    u32 feature_compat, feature_incompat, feature_ro_compat;
    u32 set_feature_compat_mask, set_feature_incompat_mask, set_feature_ro_compat_mask;
    u32 clear_feature_compat_mask, clear_feature_incompat_mask, clear_feature_ro_compat_mask;
    u8 mount_opts[64];
    u8 reserved[68];
};
// Pins the layout user space relies on: 232 bytes is also the size encoded in both tuning
// commands. A field inserted before mount_opts would shift it from offset 100 and fail the build.
static_assert(sizeof(ext4_tune_sb) == 232 && offsetof(ext4_tune_sb, mount_opts) == 100);

constexpr u32 TUNE_ERRORS = 0x1, TUNE_MNT_COUNT = 0x2, TUNE_MAX_MNT_COUNT = 0x4, TUNE_CHECKINTERVAL = 0x8,
              TUNE_LAST_CHECK = 0x10, TUNE_RESERVED_BLOCKS = 0x20, TUNE_RESERVED_UID = 0x40,
              TUNE_RESERVED_GID = 0x80, TUNE_DEFAULT_MNT_OPTS = 0x100, TUNE_DEF_HASH = 0x200,
              TUNE_RAID_STRIDE = 0x400, TUNE_RAID_STRIPE = 0x800, TUNE_MOUNT_OPTS = 0x1000,
              TUNE_FEATURES = 0x2000, TUNE_EDIT_FEATURES = 0x4000, TUNE_FORCE_FSCK = 0x8000,
              TUNE_ENCODING = 0x10000, TUNE_ENCODING_FLAGS = 0x20000, TUNE_ALL = 0x3FFFF;
// The feature bits a set request may turn on. tune_get reports them in the mask fields, and
// ext4_ioc_tune refuses bits outside them.
constexpr u32 SET_COMPAT = 0x820, SET_INCOMPAT = 0x36440, SET_RO_COMPAT = 0xA062;

// The record is cleared first, so padding, the reserved tail and the clear masks go out as zeroes
// and not as stack contents. Because set_flags comes back as TUNE_ALL, which includes both
// TUNE_FEATURES and TUNE_EDIT_FEATURES, a set request has to choose its own flags: the record sent
// back unchanged is refused.
void tune_get(super_block* sb, ext4_tune_sb* t) {
    ext4_super_block* es = EXT4_SB(sb)->s_es;
    memset(t, 0, sizeof *t);
    t->set_flags = TUNE_ALL;
    t->checkinterval = es->s_checkinterval.get();
    t->errors_behavior = es->s_errors.get();
    t->mnt_count = es->s_mnt_count.get();
    t->max_mnt_count = es->s_max_mnt_count.get();
    t->raid_stride = es->s_raid_stride.get();
    t->last_check_time = es->s_lastcheck.get() | ((u64)es->s_lastcheck_hi << 32);
    t->reserved_blocks = ext4_r_blocks_count(es);
    t->blocks_count = ext4_sb_blocks_count(es);
    t->default_mnt_opts = es->s_default_mount_opts.get();
    // User and group ids are stored as two 16-bit halves. Id 70000 is 0x11170, so the low field
    // holds 0x1170 and the high field 1; tune_fn splits them the same way.
    t->reserved_uid = es->s_def_resuid.get() | ((u32)es->s_def_resuid_hi.get() << 16);
    t->reserved_gid = es->s_def_resgid.get() | ((u32)es->s_def_resgid_hi.get() << 16);
    t->raid_stripe_width = es->s_raid_stripe_width.get();
    t->encoding = es->s_encoding.get();
    t->encoding_flags = es->s_encoding_flags.get();
    t->def_hash_alg = es->s_def_hash_version;
    t->feature_compat = es->s_feature_compat.get();
    t->feature_incompat = es->s_feature_incompat.get();
    t->feature_ro_compat = es->s_feature_ro_compat.get();
    t->set_feature_compat_mask = SET_COMPAT;
    t->set_feature_incompat_mask = SET_INCOMPAT;
    t->set_feature_ro_compat_mask = SET_RO_COMPAT;
    memcpy(t->mount_opts, es->s_mount_opts, 64);
}

// The change function for a tuning request, called for the primary record and for each backup. It
// checks nothing, so ext4_ioc_tune must have validated the record, and it takes no checksum, which
// its caller does afterwards.
void tune_fn(ext4_super_block* es, const void* arg) {
    auto* t = (const ext4_tune_sb*)arg;
    u32 fl = t->set_flags;
    if (fl & TUNE_ERRORS) es->s_errors = cpu_to_le16(t->errors_behavior);
    if (fl & TUNE_MNT_COUNT) es->s_mnt_count = cpu_to_le16(t->mnt_count);
    if (fl & TUNE_MAX_MNT_COUNT) es->s_max_mnt_count = cpu_to_le16(t->max_mnt_count);
    if (fl & TUNE_CHECKINTERVAL) es->s_checkinterval = cpu_to_le32(t->checkinterval);
    if (fl & TUNE_LAST_CHECK) {
        es->s_lastcheck = cpu_to_le32((u32)t->last_check_time);
        // Only eight more bits are stored, so the time keeps 40 bits in all: 0x100000005 is stored
        // as 5 with a high byte of 1, and bits from 40 upwards are lost.
        es->s_lastcheck_hi = (u8)(t->last_check_time >> 32);
    }
    if (fl & TUNE_RESERVED_BLOCKS) {
        es->s_r_blocks_count_lo = cpu_to_le32((u32)t->reserved_blocks);
        es->s_r_blocks_count_hi = cpu_to_le32((u32)(t->reserved_blocks >> 32));
    }
    if (fl & TUNE_RESERVED_UID) {
        es->s_def_resuid = cpu_to_le16((u16)t->reserved_uid);
        es->s_def_resuid_hi = cpu_to_le16((u16)(t->reserved_uid >> 16));
    }
    if (fl & TUNE_RESERVED_GID) {
        es->s_def_resgid = cpu_to_le16((u16)t->reserved_gid);
        es->s_def_resgid_hi = cpu_to_le16((u16)(t->reserved_gid >> 16));
    }
    if (fl & TUNE_DEFAULT_MNT_OPTS) es->s_default_mount_opts = cpu_to_le32(t->default_mnt_opts);
    if (fl & TUNE_DEF_HASH) es->s_def_hash_version = t->def_hash_alg;
    if (fl & TUNE_RAID_STRIDE) es->s_raid_stride = cpu_to_le16(t->raid_stride);
    if (fl & TUNE_RAID_STRIPE) es->s_raid_stripe_width = cpu_to_le32(t->raid_stripe_width);
    if (fl & TUNE_ENCODING) es->s_encoding = cpu_to_le16(t->encoding);
    if (fl & TUNE_ENCODING_FLAGS) es->s_encoding_flags = cpu_to_le16(t->encoding_flags);
    if (fl & TUNE_MOUNT_OPTS) memcpy(es->s_mount_opts, t->mount_opts, 64);
    if (fl & TUNE_EDIT_FEATURES) {
        // The masks are ORed into the features of the copy at hand, so a backup keeps bits of its
        // own that the primary lacks. The clear masks are not applied here because ext4_ioc_tune
        // lets only zero ones through.
        es->s_feature_compat = cpu_to_le32(es->s_feature_compat.get() | t->set_feature_compat_mask);
        es->s_feature_incompat = cpu_to_le32(es->s_feature_incompat.get() | t->set_feature_incompat_mask);
        es->s_feature_ro_compat = cpu_to_le32(es->s_feature_ro_compat.get() | t->set_feature_ro_compat_mask);
    }
    if (fl & TUNE_FORCE_FSCK) es->s_state = cpu_to_le16(es->s_state.get() | 0x0002);
}

// Reading needs no privilege; setting needs CAP_SYS_ADMIN. All checks come before the first write,
// so a refused request leaves every copy of the super block unchanged.
long ext4_ioc_tune(file* f, unsigned cmd, user_ptr<void> arg) {
    super_block* sb = f->inode->i_sb;
    ext4_tune_sb t;
    if (cmd == EXT4_IOC_GET_TUNE_SB) {
        tune_get(sb, &t);
        return copy_to_user(arg, &t, sizeof t) ? -EFAULT : 0;
    }
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    if (copy_from_user(&t, arg, sizeof t)) return -EFAULT;
    // The mount options are a string inside a 64-byte field, so a zero must be among those bytes.
    // This is checked even when TUNE_MOUNT_OPTS is not set.
    if (!memchr(t.mount_opts, 0, 64)) return -E2BIG;
    if (t.set_flags & ~TUNE_ALL) return -EOPNOTSUPP;
    u64 blocks = ext4_sb_blocks_count(EXT4_SB(sb)->s_es);
    // Each limit applies only when its flag asks for the field. Reserved blocks may take at most
    // half the volume, rounded down: 500000 on a volume of 1000001 blocks. The two ways of stating
    // features, full words or masks, cannot be combined.
    if (((t.set_flags & TUNE_ERRORS) && t.errors_behavior > 3) ||
        ((t.set_flags & TUNE_RESERVED_BLOCKS) && t.reserved_blocks > blocks / 2) ||
        ((t.set_flags & TUNE_DEF_HASH) && t.def_hash_alg > 5) ||
        ((t.set_flags & TUNE_FEATURES) && (t.set_flags & TUNE_EDIT_FEATURES)))
        return -EINVAL;
    ext4_super_block* es = EXT4_SB(sb)->s_es;
    if (t.set_flags & TUNE_FEATURES) {
        // Wanted feature words become the masks to set; nothing may go.
        if ((es->s_feature_compat.get() & ~t.feature_compat) || (es->s_feature_incompat.get() & ~t.feature_incompat) ||
            (es->s_feature_ro_compat.get() & ~t.feature_ro_compat))
            return -EOPNOTSUPP;
        t.set_feature_compat_mask = t.feature_compat & ~es->s_feature_compat.get();
        t.set_feature_incompat_mask = t.feature_incompat & ~es->s_feature_incompat.get();
        t.set_feature_ro_compat_mask = t.feature_ro_compat & ~es->s_feature_ro_compat.get();
        t.clear_feature_compat_mask = t.clear_feature_incompat_mask = t.clear_feature_ro_compat_mask = 0;
        // From here a request with full feature words is handled as a mask request, so the block
        // below checks both forms and tune_fn needs to know only one.
        t.set_flags |= TUNE_EDIT_FEATURES;
    }
    if (t.set_flags & TUNE_EDIT_FEATURES) {
        if ((t.set_feature_compat_mask & ~SET_COMPAT) || (t.set_feature_incompat_mask & ~SET_INCOMPAT) ||
            (t.set_feature_ro_compat_mask & ~SET_RO_COMPAT) || t.clear_feature_compat_mask ||
            t.clear_feature_incompat_mask || t.clear_feature_ro_compat_mask)
            return -EOPNOTSUPP;
        // Case folding and encodings need the string tables this system
        // does not carry; the directory index needs a hash seed.
        if (t.set_feature_incompat_mask & 0x20000) return -EOPNOTSUPP;
    }
    if (t.set_flags & (TUNE_ENCODING | TUNE_ENCODING_FLAGS)) return -EINVAL;
    long err = mnt_want_write_file(f);
    if (err) return err;
    err = ext4_update_superblocks_fn(sb, tune_fn, &t);
    mnt_drop_write_file(f);
    // The mount keeps its own copy of the default hash version. It is updated only after the super
    // blocks were rewritten, so a failed request does not change what the running system uses.
    if (!err && (t.set_flags & TUNE_DEF_HASH)) EXT4_SB(sb)->s_def_hash_version = t.def_hash_alg;
    return err;
}

// The file-system mapping report: a 192-byte header (flags, counts, 48
// reserved bytes, low and high keys), then 64-byte records, in bytes.
struct fsmap_user {
    u32 fmr_device, fmr_flags;
    u64 fmr_physical, fmr_owner, fmr_offset, fmr_length, fmr_reserved[3];
};
struct fsmap_head_user {
    u32 fmh_iflags, fmh_oflags, fmh_count, fmh_entries;
    u64 fmh_reserved[6];
    fsmap_user fmh_keys[2];
};
static_assert(sizeof(fsmap_user) == 64 && sizeof(fsmap_head_user) == 192);

// State passed through the walk to getfsmap_format: where the records go, how many were stored,
// and the flags of the latest one, kept so that ext4_ioc_getfsmap can amend it without reading it
// back from user memory.
struct getfsmap_info {
    super_block* sb;
    user_ptr<fsmap_user> out;
    u32 n;
    u32 last_flags;
};

// Called for each record of the walk. The walk counts in blocks and the user record in bytes,
// hence the shifts: with 4096-byte blocks, block 100 becomes byte 409600. The count goes up only
// after the copy worked, and the index out + n advances by whole 64-byte records.
int getfsmap_format(const ext4_fsmap_head_rec* rec, void* arg) {
    auto* info = (getfsmap_info*)arg;
    unsigned bits = info->sb->s_blocksize_bits;
    fsmap_user u = {};
    u.fmr_device = rec->fmr_device;
    u.fmr_flags = rec->fmr_flags;
    u.fmr_physical = rec->fmr_physical << bits;
    u.fmr_owner = rec->fmr_owner;
    u.fmr_length = rec->fmr_length << bits;
    info->last_flags = u.fmr_flags;
    if (copy_to_user(info->out + info->n, &u, sizeof u)) return -EFAULT;
    info->n++;
    return 0;
}

long ext4_ioc_getfsmap(super_block* sb, user_ptr<void> arg) {
    fsmap_head_user h;
    if (copy_from_user(&h, arg, sizeof h)) return -EFAULT;
    // Reserved words must be zero, so that they can be given a meaning later without old callers
    // having passed stray values in them.
    for (u64 r : h.fmh_reserved)
        if (r) return -EINVAL;
    for (auto& k : h.fmh_keys)
        for (u64 r : k.fmr_reserved)
            if (r) return -EINVAL;
    // Offsets inside an owner are not supported as a search key: the low key must have 0, and the
    // high key either 0 or all ones, meaning no upper limit.
    if (h.fmh_keys[0].fmr_offset || (h.fmh_keys[1].fmr_offset && h.fmh_keys[1].fmr_offset != ~0ull)) return -EINVAL;
    ext4_fsmap_request req = {};
    req.fmh_iflags = h.fmh_iflags;
    req.fmh_count = h.fmh_count;
    unsigned bits = sb->s_blocksize_bits;
    for (int k = 0; k < 2; k++) {
        req.fmh_keys[k].fmr_device = h.fmh_keys[k].fmr_device;
        req.fmh_keys[k].fmr_flags = h.fmh_keys[k].fmr_flags;
        req.fmh_keys[k].fmr_owner = h.fmh_keys[k].fmr_owner;
        req.fmh_keys[k].fmr_physical = h.fmh_keys[k].fmr_physical >> bits;
        req.fmh_keys[k].fmr_length = h.fmh_keys[k].fmr_length >> bits;
    }
    // The records start right behind the 192-byte header in the caller's buffer. The walk is given
    // fmh_count as its limit.
    getfsmap_info info = {sb, user_ptr_cast<fsmap_user>(arg + sizeof h), 0, 0};
    int err = ext4_space_map_query(sb, &req, getfsmap_format, &info);
    if (err) return err;
    // The last record of a walk that reached the end says so.
    if (h.fmh_count && info.n && req.fmh_entries < h.fmh_count) {
        u32 flags = info.last_flags | 0x20;
        if (copy_to_user(user_ptr_cast<char>(info.out + info.n - 1) + 4, &flags, 4)) return -EFAULT;
    }
    h.fmh_entries = req.fmh_entries;
    h.fmh_oflags = req.fmh_oflags;
    // Only the first four words, flags and counts, are written back; the caller's keys stay as
    // they were.
    if (copy_to_user(arg, &h, 16)) return -EFAULT;
    return 0;
}

}  // namespace

// ---- resize and trim ----

namespace {

// After a resize the journal is flushed so that the new geometry is on
// disk before anything else uses it.
void resize_flush(super_block* sb) {
    jbd2_journal* j = EXT4_SB(sb)->s_journal;
    if (!j) return;
    __atomic_fetch_or(&EXT4_SB(sb)->s_mount_flags, 1ul << EXT4_MF_FC_INELIGIBLE, __ATOMIC_SEQ_CST);
    jbd2_updates_block(j);
    jbd2_flush_log(j, 0);
    jbd2_updates_unblock(j);
}

// The record of the group to add.
struct new_group_rec {
    u32 group, pad;
    u64 block_bitmap, inode_bitmap, inode_table;
    u32 blocks_count;
    u16 reserved_blocks, unused;
};
static_assert(sizeof(new_group_rec) == 40);

// One handler for three commands whose arguments differ in size: a 64-bit block count, the 40-byte
// group record, or a 32-bit block count. The argument is read before the resize begins, so a bad
// pointer needs no cleanup. Once ext4_resize_begin has succeeded, each path passes through
// ext4_resize_finish.
long ext4_ioc_resize(file* f, unsigned cmd, user_ptr<void> arg) {
    super_block* sb = f->inode->i_sb;
    u64 n = 0;
    new_group_rec g = {};
    if (cmd == EXT4_IOC_RESIZE_FS) {
        if (copy_from_user(&n, arg, 8)) return -EFAULT;
    } else if (cmd == EXT4_IOC_GROUP_ADD) {
        if (copy_from_user(&g, arg, sizeof g)) return -EFAULT;
    } else {
        u32 v;
        if (copy_from_user(&v, arg, 4)) return -EFAULT;
        n = v;
    }
    int err = ext4_resize_begin(sb);
    if (err) return err;
    if (cmd != EXT4_IOC_RESIZE_FS && ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_BIGALLOC)) {
        ext4_msg(sb, KERN_ERR, "Online resizing not supported with bigalloc");
        err = -EOPNOTSUPP;
        goto out;
    }
    err = (int)mnt_want_write_file(f);
    if (err) goto out;
    ext4_fc_disqualify(sb, EXT4_FC_REASON_RESIZE, nullptr);
    {
        // Remembered before the resize, because the comparison below shows whether groups were
        // added and where the new ones start. Growing from 10 groups to 14 registers lazy
        // inode-table setup from group 10, the first new one.
        u32 groups = EXT4_SB(sb)->s_groups_count;
        if (cmd == EXT4_IOC_RESIZE_FS)
            err = ext4_resize_fs(sb, n);
        else if (cmd == EXT4_IOC_GROUP_ADD)
            err = ext4_group_add(sb, g.group, g.block_bitmap, g.inode_bitmap, g.inode_table, g.blocks_count,
                                 g.reserved_blocks);
        else
            err = ext4_group_extend(sb, n);
        resize_flush(sb);
        if (EXT4_SB(sb)->s_groups_count > groups && ext4_gd_checksum_enabled(sb) &&
            test_opt(sb, EXT4_MOUNT_INIT_INODE_TABLE))
            ext4_li_register(sb, groups);
    }
    mnt_drop_write_file(f);
out:
    int e2 = ext4_resize_finish(sb);
    return err ? err : e2;
}

// The range is three 64-bit values: start, length and minimum extent length. The trim gets the
// length by address and the whole range is copied back, so the caller reads there how much was
// trimmed.
long ext4_ioc_fitrim(file* f, user_ptr<void> arg) {
    super_block* sb = f->inode->i_sb;
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    bdev* bd = (bdev*)sb->s_bdev;
    if (!bd || !bdev_max_discard_sectors(bd)) return -EOPNOTSUPP;
    // The volume has a journal but it is not loaded. Freed blocks could still be needed by a later
    // replay, so nothing may be discarded.
    if (ext4_has_compat(sb, EXT4_FEATURE_COMPAT_HAS_JOURNAL) && !EXT4_SB(sb)->s_journal) return -EROFS;
    u64 range[3];
    if (copy_from_user(range, arg, sizeof range)) return -EFAULT;
    int err = ext4_mb_trim_fs(sb, range[0], &range[1], range[2]);
    if (err) return err;
    return copy_to_user(arg, range, sizeof range) ? -EFAULT : 0;
}

// The move record: reserved, donor descriptor, start in this file, donor
// start, length and (out) the blocks moved.
struct move_extent_rec {
    u32 reserved, donor_fd;
    u64 orig_start, donor_start, len, moved_len;
};
static_assert(sizeof(move_extent_rec) == 40);

// Exchanges blocks between this file, which must be open for both reading and writing, and a donor
// open for writing on the same file system. The donor reference is held across the move and
// released on each path after it was obtained.
long ext4_ioc_move_ext(file* f, user_ptr<void> arg) {
    if ((f->mode & (FM_READ | FM_WRITE)) != (FM_READ | FM_WRITE)) return -EBADF;
    move_extent_rec me;
    if (copy_from_user(&me, arg, sizeof me)) return -EFAULT;
    // Clears whatever the caller left in the output field, so a move that fails early reports 0
    // blocks.
    me.moved_len = 0;
    fd_ref donor = fdget(me.donor_fd);
    file* df = donor.get();
    if (!df) return -EBADF;
    long err = 0;
    if (!(df->mode & FM_WRITE)) err = -EBADF;
    else if (df->inode->i_sb != f->inode->i_sb) err = -EXDEV;
    if (!err) err = mnt_want_write_file(f);
    if (!err) {
        ext4_fc_disqualify(f->inode->i_sb, EXT4_FC_REASON_MOVE_EXT, nullptr);
        err = ext4_defrag_move_range(f, df, me.orig_start, me.donor_start, me.len, &me.moved_len);
        mnt_drop_write_file(f);
        // The record goes back even when the move failed, since part of the range may have been
        // moved and the caller needs that number to go on. A failed copy replaces the move's own
        // error.
        if (copy_to_user(arg, &me, sizeof me)) err = -EFAULT;
    }
    fd_ref_put(donor);
    return err;
}

}  // namespace

// ---- the boot-loader inode ----

namespace {

// The fields the swap exchanges between the file and the boot-loader inode.
void swap_inode_data(inode* a, inode* b) {
    ext4_incore_inode *ea = EXT4_I(a), *eb = EXT4_I(b);
    auto swap = [](auto& x, auto& y) {
        auto t = x;
        x = y;
        y = t;
    };
    swap(a->i_version_counter, b->i_version_counter);
    swap(a->i_access_sec, b->i_access_sec);
    swap(a->i_access_nsec, b->i_access_nsec);
    swap(a->i_modify_sec, b->i_modify_sec);
    swap(a->i_modify_nsec, b->i_modify_nsec);
    for (int k = 0; k < EXT4_N_BLOCKS; k++) swap(ea->i_data[k], eb->i_data[k]);
    // These two flags describe how the block map is to be read, so they must travel with i_data;
    // other flags stay with their inode. If a uses extents and b does not, b has the extents flag
    // afterwards and a has lost it.
    constexpr unsigned long kMoved = EXT4_HUGE_FILE_FL | EXT4_EXTENTS_FL;
    unsigned long fa = ea->i_flags & kMoved, fb = eb->i_flags & kMoved;
    ea->i_flags = (ea->i_flags & ~kMoved) | fb;
    eb->i_flags = (eb->i_flags & ~kMoved) | fa;
    swap(ea->i_disksize, eb->i_disksize);
    // The cached extents still describe the blocks each inode had before. They are dropped for
    // both, so that later lookups go to the exchanged maps.
    ext4_es_remove(a, 0, EXT4_MAX_LBLK);
    ext4_es_remove(b, 0, EXT4_MAX_LBLK);
    s64 sa = i_size_read(a);
    i_size_write(a, i_size_read(b));
    i_size_write(b, sa);
}

// The node blocks of a's tree are stamped with seed_a, those of b's with
// seed_b: the checksum seeds of the inodes that take the trees (a seed
// depends on the inode's number and generation).
int restamp_trees(handle_t* h, inode* a, u32 seed_a, inode* b, u32 seed_b) {
    int na, nb;
    int err = ext4_ext_tree_node_count(a, &na);
    if (!err) err = ext4_ext_tree_node_count(b, &nb);
    // Trees that fit in the inodes have no separate node blocks, so there is nothing to stamp and
    // no extra credit is needed.
    if (err || !(na + nb)) return err;
    // One credit for each node block, besides the two the caller's handle started with: trees of 3
    // and 1 nodes ask for 6. A positive answer means the handle could not be extended in place. It
    // becomes an error here, since restarting the handle would split the swap over two
    // transactions.
    err = ext4_handle_ensure_credits(h, 2 + na + nb, 2 + na + nb, 0);
    if (err > 0) err = -ENOSPC;
    if (!err) err = ext4_ext_tree_restamp(h, a, seed_a);
    if (!err) err = ext4_ext_tree_restamp(h, b, seed_b);
    return err;
}

// Gives file i the contents of the boot-loader inode and the other way round, in one handle. Lock
// order: both inodes, both invalidate locks, the handle, then both data semaphores; they are
// released in the opposite order. The caller keeps its reference to boot.
long swap_inode_boot_loader(super_block* sb, inode* i, inode* boot) {
    lock_two_nondirectories(i, boot);
    ext4_incore_inode *ei = EXT4_I(i), *eb = EXT4_I(boot);
    long err = 0;
    // Tested with the inodes locked so that the answers still hold during the swap. A file with a
    // second link, swap use, encryption, journalled data or inline data cannot be exchanged this
    // way.
    if (i->i_nlink != 1 || !S_ISREG(i->i_mode) || (i->i_attr_flags & INODE_FL_SWAPFILE) ||
        (ei->i_flags & EXT4_ENCRYPT_FL) || (ext4_inode_data_journaling_mode(i) & EXT4_INODE_JOURNAL_DATA_MODE) ||
        ext4_test_inode_flag(i, EXT4_INLINE_DATA_FL)) {
        err = -EINVAL;
    } else if ((sb->s_flags & SB_RDONLY) || (ei->i_flags & (EXT4_APPEND_FL | EXT4_IMMUTABLE_FL)) ||
               !owner_or_capable(i) || !capable(CAP_SYS_ADMIN)) {
        err = -EPERM;
    }
    if (err) {
        unlock_two_nondirectories(i, boot);
        return err;
    }
    filemap_invalidate_lock_two(i->i_mapping, boot->i_mapping);
    // Cached pages belong to an inode, not to its blocks. Dirty ones have to be written while the
    // inode still maps its old blocks; after the swap the same write would land in the other
    // file's blocks.
    err = filemap_write_and_wait_range(i->i_mapping, 0, INT64_MAX);
    if (!err) err = filemap_write_and_wait_range(boot->i_mapping, 0, INT64_MAX);
    inode_dio_wait(i);
    inode_dio_wait(boot);
    truncate_inode_pages(i->i_mapping, 0);
    truncate_inode_pages(boot->i_mapping, 0);
    handle_t* h = err ? nullptr : ext4_handle_begin_inode(boot, __LINE__, ext4_op_move_extents, 2, 0);
    if (!err && IS_ERR(h)) err = -EINVAL;
    if (!err) {
        ext4_fc_disqualify(sb, EXT4_FC_REASON_SWAP_BOOT, h);
        ext4_double_down_write_data_sem(i, boot);
        // The inode was fetched with EXT4_IGET_BAD, so it may never have been set up. It gets size
        // 0 and an empty map of the format the volume uses, so that after the swap file i is an
        // empty regular file.
        if (is_bad_inode(boot) || !S_ISREG(boot->i_mode)) {
            // Made an empty regular file first.
            set_nlink(boot, 1);
            boot->i_owner = GLOBAL_ROOT_UID;
            boot->i_group = GLOBAL_ROOT_GID;
            eb->i_flags = 0;
            ext4_inode_vfs_flags_sync(boot);
            boot->i_version_counter = 1;
            i_size_write(boot, 0);
            eb->i_disksize = 0;
            boot->i_mode = S_IFREG;
            if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_EXTENTS)) {
                eb->i_flags |= EXT4_EXTENTS_FL;
                ext4_ext_tree_init(boot);
            } else {
                memset(eb->i_data, 0, sizeof(eb->i_data));
            }
        }
        // The new generations are chosen now but set only after the swap, because the seeds depend
        // on them. File i's tree goes to boot and so gets the seed of boot with gen_b, and boot's
        // tree the seed of i with gen_i.
        u32 gen_i = get_random_u32(), gen_b = get_random_u32();
        err = restamp_trees(h, i, ext4_inode_csum_seed(boot, gen_b), boot, ext4_inode_csum_seed(i, gen_i));
        if (err) {
            // Counting and credits come first: only a journal that failed
            // its access leaves a tree stamped in part, and it aborts.
            ext4_double_up_write_data_sem(i, boot);
            ext4_handle_end(__func__, __LINE__, h);
            goto out;
        }
        swap_inode_data(i, boot);
        inode_set_ctime_current(i);
        inode_set_ctime_current(boot);
        inode_maybe_inc_iversion(i, true);
        ext4_inode_generation_set(i, gen_i);
        ext4_inode_generation_set(boot, gen_b);
        ext4_discard_preallocations(i);
        ext4_double_up_write_data_sem(i, boot);
        // swap_inode_data leaves the block counts alone, so they are kept here and handed over one
        // at a time as the inode records are logged.
        u64 blocks_i = i->i_block_count, blocks_b = boot->i_block_count;
        // A record that cannot be written takes the swap back.
        auto undo = [&](inode* failed) {
            ext4_warning(sb, "couldn't mark inode #%llu dirty (err %d)", (unsigned long long)failed->i_number,
                         (int)err);
            ext4_double_down_write_data_sem(i, boot);
            // The trees have changed sides by now: what i holds goes back to boot and is stamped
            // with the seed boot carries at present. As in the forward direction, stamping comes
            // before the exchange.
            restamp_trees(h, i, EXT4_I(boot)->i_csum_seed, boot, EXT4_I(i)->i_csum_seed);
            swap_inode_data(i, boot);
            ext4_double_up_write_data_sem(i, boot);
            ext4_mark_inode_dirty(h, i);
        };
        // Three records in turn: i with its new map, boot with the map and count it took from i,
        // then i again with boot's count. The early failure points can still be undone, because
        // the old counts are in blocks_i and blocks_b.
        err = ext4_mark_inode_dirty(h, i);
        if (err) {
            undo(i);
        } else {
            boot->i_block_count = blocks_i;
            err = ext4_mark_inode_dirty(h, boot);
            if (err) {
                boot->i_block_count = blocks_b;
                undo(boot);
                ext4_mark_inode_dirty(h, boot);
            } else {
                i->i_block_count = blocks_b;
                err = ext4_mark_inode_dirty(h, i);
            }
        }
        int e2 = ext4_handle_end(__func__, __LINE__, h);
        if (!err) err = e2;
    }
out:
    filemap_invalidate_unlock_two(i->i_mapping, boot->i_mapping);
    unlock_two_nondirectories(i, boot);
    return err;
}

// The file must be open for writing. The reference from ext4_iget is dropped whether the swap
// worked or not, and the mount's write access is released on each path after it was taken.
long ext4_ioc_swap_boot(file* f) {
    if (!(f->mode & FM_WRITE)) return -EBADF;
    long err = mnt_want_write_file(f);
    if (err) return err;
    super_block* sb = f->inode->i_sb;
    inode* boot = ext4_iget(sb, EXT4_BOOT_LOADER_INO, EXT4_IGET_SPECIAL | EXT4_IGET_BAD);
    if (IS_ERR(boot)) {
        err = PTR_ERR(boot);
    } else {
        err = swap_inode_boot_loader(sb, f->inode, boot);
        iput(boot);
    }
    mnt_drop_write_file(f);
    return err;
}

}  // namespace

// ---- the extent-status cache as a mapping report ----

namespace {

// Accepts each cached entry, holes and delayed ones included, so ext4_es_find_range returns simply
// the next entry in the range.
int es_any(const ext4_es_entry*) { return 1; }

}  // namespace

// The cached extents of [start, start+len) as fiemap records: written,
// unwritten, delayed and hole entries as the cache holds them.
int ext4_es_cache_report(inode* i, fiemap_info* info, u64 start, u64 len) {
    if (ext4_test_inode_flag(i, EXT4_INLINE_DATA_FL)) {
        // The inode flag alone does not prove that data is stored inline, so that is checked under
        // xattr_sem. Inline data has no blocks, and the report is empty.
        down_read(&EXT4_I(i)->xattr_sem);
        bool inl = ext4_inline_data_present(i);
        up_read(&EXT4_I(i)->xattr_sem);
        if (inl) return 0;
    }
    int err = 0;
    // The precache request is served here and its bit removed, so that fiemap_prep does not see
    // it; the caller finds the bit cleared in the flags it gets back.
    if (info->flags & 0x4u) {
        inode_lock(i);
        err = ext4_ext_precache(i);
        inode_unlock(i);
        info->flags &= ~0x4u;
        if (err) return err;
    }
    err = fiemap_prep(i, info, start, &len, 0);
    if (!err) err = ext4_fiemap_range_clip(i, start, &len);
    if (err) return err;
    unsigned bits = i->i_sb->s_blocksize_bits;
    u32 first = (u32)(start >> bits);
    // The last block is the one holding the final byte: with 4096-byte blocks, start 6000 and
    // length 5000 give blocks 1 to 2. It is computed in 64 bits and limited before it is narrowed
    // to u32, or a large range would wrap to a small block number.
    u64 last64 = (start + len - 1) >> bits;
    u32 last = last64 > EXT4_MAX_LBLK - 1 ? EXT4_MAX_LBLK - 1 : (u32)last64;
    ext4_es_entry es;
    ext4_es_find_range(i, es_any, first, last, &es);
    while (es.es_len) {
        // The following entry is looked up before the current one is reported, because only then
        // is it known whether the current one is the last. A length of zero stands for no entry,
        // and the test end < last keeps end + 1 inside the range.
        ext4_es_entry next;
        u32 end = ext4_es_end(&es);
        next.es_len = 0;
        if (end < last) ext4_es_find_range(i, es_any, end + 1, last, &next);
        unsigned t = ext4_es_type(&es);
        u32 flags = 0;
        u64 phys = ext4_es_pblock(&es) << bits;
        if (t & EXTENT_STATUS_UNWRITTEN) flags |= 0x800u;
        if (t & EXTENT_STATUS_DELAYED) {
            flags |= FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN;
            // Delayed blocks have no place on disk yet and holes never had one, so the number
            // stored in the entry must not go out as an address.
            phys = 0;
        }
        if (t & EXTENT_STATUS_HOLE) {
            flags |= 0x08000000u;
            phys = 0;
        }
        if (!next.es_len) flags |= FIEMAP_EXTENT_LAST;
        int r = fiemap_fill_next_extent(info, (u64)es.es_lblk << bits, phys, (u64)es.es_len << bits, flags);
        if (r < 0) return r;
        // A result of 1 means the caller's array is full or the last record was delivered. Neither
        // is an error, and the records stored so far count.
        if (r == 1) break;
        es = next;
    }
    return 0;
}

namespace {

long ext4_ioc_get_es_cache(file* f, user_ptr<void> arg) {
    inode* i = f->inode;
    fiemap_request head;
    if (copy_from_user(&head, arg, sizeof head)) return -EFAULT;
    if (head.count > 0x4924924u) return -EINVAL;
    // The records follow the request header directly in user memory, hence the pointer one header
    // past arg.
    fiemap_info info = {head.flags, 0, head.count, user_ptr_cast<void>(user_ptr_cast<fiemap_request>(arg) + 1)};
    long err = ext4_es_cache_report(i, &info, head.start, head.length);
    // Flags and the number of mapped records are copied back even when the report failed, so the
    // caller sees how far it came.
    head.flags = info.flags;
    head.mapped = info.mapped;
    if (copy_to_user(arg, &head, sizeof head)) return -EFAULT;
    return err;
}

}  // namespace

int ext4_file_attr_flags_get(dentry* d, void* vfa) {
    inode* i = d_inode(d);
    u32 flags = (u32)EXT4_I(i)->i_flags & (S_ISREG(i->i_mode) ? EXT4_FL_USER_VISIBLE_REG : EXT4_FL_USER_VISIBLE);
    fileattr_fill_flags((fileattr_rec*)vfa, flags);
    return 0;
}

// Applies a request for the whole flag word. Ordinary bits change in one handle; the journal-data
// and extents bits are left out of that step and changed afterwards by their own conversions, so
// an error there can come after the ordinary bits have already been stored.
int ext4_file_attr_flags_set(dentry* d, void* vfa) {
    auto* fa = (fileattr_rec*)vfa;
    inode* i = d_inode(d);
    ext4_incore_inode* ei = EXT4_I(i);
    u32 flags = fa->flags;
    if (flags & ~EXT4_FL_USER_VISIBLE) return -EOPNOTSUPP;
    // Bits that can be read but not changed, 0x10101F00 in all, are dropped without an error, so a
    // caller may read the flags, alter one and send the whole word back.
    flags &= EXT4_FL_USER_MODIFIABLE;
    if (ext4_mask_flags(i->i_mode, flags) != flags) return -EOPNOTSUPP;
    u32 old = (u32)ei->i_flags;
    // While a file stays immutable its other flags cannot be changed. A request that removes the
    // immutable flag may alter others along with it.
    if ((old & EXT4_IMMUTABLE_FL) && (flags & EXT4_IMMUTABLE_FL) &&
        ((old ^ flags) & EXT4_FL_USER_MODIFIABLE & ~(EXT4_JOURNAL_DATA_FL | EXT4_EXTENTS_FL)))
        return -EPERM;
    if (fa->projid) return -EOPNOTSUPP;
    if (((old ^ flags) & EXT4_JOURNAL_DATA_FL) && !capable(CAP_SYS_RESOURCE)) return -EPERM;
    // A change of case folding ends in an error on each path here, so below this block the old and
    // the new value of that bit agree.
    if ((old ^ flags) & EXT4_CASEFOLD_FL) {
        if (!ext4_has_incompat(i->i_sb, 0x20000)) return -EOPNOTSUPP;
        if (!S_ISDIR(i->i_mode)) return -ENOTDIR;
        return -ENOTEMPTY;
    }
    // Writes accepted before the file becomes immutable are finished first: direct I/O is waited
    // for, then cached data is written out. On failure the flag is not set.
    if (S_ISREG(i->i_mode) && !(old & EXT4_IMMUTABLE_FL) && (flags & EXT4_IMMUTABLE_FL)) {
        inode_dio_wait(i);
        int err = (int)filemap_write_and_wait_range(i->i_mapping, 0, INT64_MAX);
        if (err) return err;
    }
    handle_t* h = ext4_handle_begin_inode(i, __LINE__, ext4_op_inode, 1, 0);
    if (IS_ERR(h)) return (int)PTR_ERR(h);
    if (((ei->i_flags & EXT4_SYNC_FL) || (i->i_sb->s_flags & SB_SYNCHRONOUS)) && ext4_handle_valid(h)) h->h_sync = 1;
    const u32 keep = EXT4_FL_USER_MODIFIABLE & ~(EXT4_JOURNAL_DATA_FL | EXT4_EXTENTS_FL);
    // Bits outside keep come from the current word, those inside it from the request. Journal-data
    // and extents are outside, so the stored word still describes the present format until the
    // conversions below have run.
    unsigned long nf = (ei->i_flags & ~(unsigned long)keep) | (flags & keep);
    __atomic_store_n(&ei->i_flags, nf, __ATOMIC_SEQ_CST);
    ext4_inode_vfs_flags_sync(i);
    inode_set_ctime_current(i);
    i->i_version_counter++;
    int err = ext4_mark_inode_dirty(h, i);
    int e2 = ext4_handle_end(__func__, __LINE__, h);
    if (!err) err = e2;
    // Done after the handle has ended and only if it succeeded. The journal mode comes first and
    // the format migration second, and a failure of the first skips the second.
    if (!err && ((old ^ flags) & EXT4_JOURNAL_DATA_FL))
        err = ext4_change_inode_journal_flag(i, (flags & EXT4_JOURNAL_DATA_FL) != 0);
    // The extents flag moves the file between its two mapping formats.
    if (!err && ((old ^ flags) & EXT4_EXTENTS_FL))
        err = (flags & EXT4_EXTENTS_FL) ? ext4_ext_migrate(i) : ext4_ind_migrate(i);
    return err;
}

// Entry point for the control commands: each case hands the raw user pointer to a handler, which
// checks permission and copies its argument itself. Commands that change the volume take write
// access to the mount in their handlers, not here.
long ext4_ioctl_entry(file* f, unsigned cmd, user_ptr<void> arg) {
    inode* i = f->inode;
    super_block* sb = i->i_sb;
    for (unsigned c : kUnsupported)
        if (c == cmd) return -EOPNOTSUPP;
    switch (cmd) {
    case EXT4_IOC_GETVERSION:
    case EXT4_IOC_GETVERSION_OLD: return put_u32(arg, i->i_gen);
    case EXT4_IOC_SETVERSION:
    case EXT4_IOC_SETVERSION_OLD: return ext4_ioc_setversion(f, arg);
    case EXT4_IOC_GETSTATE: return ext4_ioc_getstate(i, arg);
    case EXT4_IOC_CLEAR_ES_CACHE:
        if (!owner_or_capable(i)) return -EACCES;
        ext4_es_forget_reclaimable(i);
        return 0;
    case EXT4_IOC_PRECACHE_EXTENTS: {
        // A file mapped by indirect blocks has no extent tree to load, so the request counts as
        // done.
        if (!ext4_test_inode_flag(i, EXT4_EXTENTS_FL)) return 0;
        inode_lock_shared(i);
        int err = ext4_ext_precache(i);
        inode_unlock_shared(i);
        return err;
    }
    case EXT4_IOC_MIGRATE: {
        if (!owner_or_capable(i)) return -EACCES;
        long err = mnt_want_write_file(f);
        if (err) return err;
        inode_lock(i);
        // A fast commit cannot describe the format change, so the file system is marked before the
        // migration begins. The inode lock keeps writers out while the map is being rebuilt.
        ext4_fc_disqualify(i->i_sb, EXT4_FC_REASON_MIGRATE, nullptr);
        err = ext4_ext_migrate(i);
        inode_unlock(i);
        mnt_drop_write_file(f);
        return err;
    }
    case EXT4_IOC_ALLOC_DA_BLKS:
        if (!owner_or_capable(i)) return -EACCES;
        // The write-out allocates them; nothing waits for it.
        ext4_delalloc_flush_start(i);
        return 0;
    case EXT4_IOC_CHECKPOINT: return ext4_ioc_checkpoint(f, arg);
    case EXT4_IOC_SHUTDOWN: {
        if (!capable(CAP_SYS_ADMIN)) return -EPERM;
        u32 mode;
        if (copy_from_user(&mode, arg, 4)) return -EFAULT;
        return ext4_force_shutdown(sb, mode);
    }
    case FS_IOC_GETFSLABEL:
    case FS_IOC_SETFSLABEL: return ext4_ioc_label(f, cmd, arg);
    case EXT4_IOC_GETFSUUID:
    case EXT4_IOC_SETFSUUID: return ext4_ioc_uuid(f, cmd, arg);
    case EXT4_IOC_GET_TUNE_SB:
    case EXT4_IOC_SET_TUNE_SB: return ext4_ioc_tune(f, cmd, arg);
    case FS_IOC_GETFSMAP: return ext4_ioc_getfsmap(sb, arg);
    case EXT4_IOC_GROUP_EXTEND:
    case EXT4_IOC_GROUP_ADD:
    case EXT4_IOC_RESIZE_FS: return ext4_ioc_resize(f, cmd, arg);
    case FITRIM: return ext4_ioc_fitrim(f, arg);
    case EXT4_IOC_MOVE_EXT: return ext4_ioc_move_ext(f, arg);
    case EXT4_IOC_SWAP_BOOT: return ext4_ioc_swap_boot(f);
    case EXT4_IOC_GET_ES_CACHE: return ext4_ioc_get_es_cache(f, arg);
    }
    // The customary answer for a command that the file does not know.
    return -ENOTTY;
}
