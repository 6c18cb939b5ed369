// ext4: the on-disk records of a volume (super block, group descriptors,
// inodes, directory entries), the per-mount record and the in-memory inode,
// and the routines the parts of the file system call in one another.
#pragma once

#include <orvex/atomic.h>
#include <orvex/atomic64.h>
#include <orvex/completion.h>
#include <orvex/kobject.h>
#include <orvex/buffer_head.h>
#include <orvex/endian.h>
#include <orvex/fs.h>
#include <orvex/jbd2.h>
#include <orvex/list.h>
#include <orvex/mutex.h>
#include <orvex/pagemap.h>
#include <orvex/percpu-rwsem.h>
#include <orvex/ratelimit.h>
#include <orvex/rbtree.h>
#include <orvex/rwlock.h>
#include <orvex/rwsem.h>
#include <orvex/spinlock.h>
#include <orvex/timer.h>
#include <orvex/types.h>
#include <orvex/workqueue.h>
#include <stddef.h>

// These types are only named, since the header uses them behind pointers or in extern
// declarations. A source file that looks inside one must include the header that defines it.
struct iomap_map_ops;
struct iomap_extent;
struct seq_file;

#define EXT4_SUPER_MAGIC 0xEF53
#define EXT4_MIN_BLOCK_SIZE 1024
// A directory entry stores its name length in one byte, so 255 is also the longest length the
// record can express. A longer limit would need another entry format.
#define EXT4_NAME_LEN 255
#define EXT4_ROOT_INO 2
#define EXT4_BOOT_LOADER_INO 5
#define EXT4_JOURNAL_INO 8
// Inode numbers below this one are kept for the file system itself, such as the three named above.
// This value and the inode size below it are the fixed ones of revision 0; a later revision
// records its own in s_first_ino and s_inode_size.
#define EXT4_GOOD_OLD_FIRST_INO 11
#define EXT4_GOOD_OLD_INODE_SIZE 128
#define EXT4_N_BLOCKS 15
// Logical block numbers are u32, so this is the largest there can be. Adding 1 to it wraps to 0,
// so a loop or an exclusive end that may reach it needs a wider type or an inclusive bound.
#define EXT4_MAX_LBLK 0xFFFFFFFFu
// Both end marks are the largest positive value of their width. A directory position is a signed
// file offset, and a mark with the top bit set would read as a negative one.
#define EXT4_HTREE_EOF_32BIT 0x7FFFFFFFll
#define EXT4_HTREE_EOF_64BIT 0x7FFFFFFFFFFFFFFFll
// The index code that says a hashed directory's index cannot be used.
#define ERR_BAD_DX_DIR (-4094)

// ---- super block (byte 1024 of the device) ----
struct ext4_super_block {
    le32 s_inodes_count;            // 0
    // This is the low half only. The high half, s_blocks_count_hi, counts just when the 64BIT
    // feature is set, so the total has to be read through ext4_sb_blocks_count and not from this
    // field alone.
    le32 s_blocks_count_lo;         // 4
    le32 s_r_blocks_count_lo;       // 8
    le32 s_free_blocks_count_lo;    // 12
    le32 s_free_inodes_count;       // 16
    // The block where group 0 begins. It is normally 1 with 1024-byte blocks, where the super
    // block fills block 1, and 0 with larger blocks, where the super block lies inside block 0.
    // Group arithmetic has to add it.
    le32 s_first_data_block;        // 20
    // Stored as a shift from the smallest size: the block size is 1024 << value, so 2 means 4096
    // bytes. s_log_cluster_size has the same base, so a value of 6 there means 65536 bytes, or 16
    // blocks of 4096 to a cluster.
    le32 s_log_block_size;          // 24
    le32 s_log_cluster_size;        // 28
    le32 s_blocks_per_group;        // 32
    le32 s_clusters_per_group;      // 36
    le32 s_inodes_per_group;        // 40
    le32 s_mtime;                   // 44
    le32 s_wtime;                   // 48
    le16 s_mnt_count;               // 52
    le16 s_max_mnt_count;           // 54
    le16 s_magic;                   // 56
    le16 s_state;                   // 58
    le16 s_errors;                  // 60
    le16 s_minor_rev_level;         // 62
    le32 s_lastcheck;               // 64
    le32 s_checkinterval;           // 68
    le32 s_creator_os;              // 72
    le32 s_rev_level;               // 76
    le16 s_def_resuid;              // 80
    le16 s_def_resgid;              // 82
    le32 s_first_ino;               // 84
    le16 s_inode_size;              // 88
    le16 s_block_group_nr;          // 90
    le32 s_feature_compat;          // 92
    le32 s_feature_incompat;        // 96
    le32 s_feature_ro_compat;       // 100
    u8 s_uuid[16];                  // 104
    char s_volume_name[16];         // 120
    char s_last_mounted[64];        // 136
    le32 s_algorithm_usage_bitmap;  // 200
    u8 s_prealloc_blocks;           // 204
    u8 s_prealloc_dir_blocks;       // 205
    le16 s_reserved_gdt_blocks;     // 206
    u8 s_journal_uuid[16];          // 208
    le32 s_journal_inum;            // 224
    le32 s_journal_dev;             // 228
    // Head of the on-disk chain of inodes that a mount must finish deleting or truncating after a
    // crash. The inodes on it are linked through i_dtime, and 0 ends the chain.
    le32 s_last_orphan;             // 232
    le32 s_hash_seed[4];            // 236
    u8 s_def_hash_version;          // 252
    u8 s_jnl_backup_type;           // 253
    // Bytes in a group descriptor, used when the 64BIT feature is set. Without that feature a
    // descriptor takes 32 bytes, and the fields from bg_block_bitmap_hi on have no place on disk.
    le16 s_desc_size;               // 254
    le32 s_default_mount_opts;      // 256
    le32 s_first_meta_bg;           // 260
    le32 s_mkfs_time;               // 264
    le32 s_jnl_blocks[17];          // 268
    le32 s_blocks_count_hi;         // 336
    le32 s_r_blocks_count_hi;       // 340
    le32 s_free_blocks_count_hi;    // 344
    le16 s_min_extra_isize;         // 348
    le16 s_want_extra_isize;        // 350
    le32 s_flags;                   // 352
    le16 s_raid_stride;             // 356
    le16 s_mmp_update_interval;     // 358
    le64 s_mmp_block;               // 360
    le32 s_raid_stripe_width;       // 368
    u8 s_log_groups_per_flex;       // 372
    u8 s_checksum_type;             // 373
    u8 s_encryption_level;          // 374
    u8 s_reserved_pad;              // 375
    le64 s_kbytes_written;          // 376
    le32 s_snapshot_inum;           // 384
    le32 s_snapshot_id;             // 388
    le64 s_snapshot_r_blocks_count; // 392
    le32 s_snapshot_list;           // 400
    // The error history that survives a remount: a count, the first error and the last one. The
    // first stays as it was recorded while later errors overwrite the last, so the original
    // trouble is not lost under what followed it.
    le32 s_error_count;             // 404
    le32 s_first_error_time;        // 408
    le32 s_first_error_ino;         // 412
    le64 s_first_error_block;       // 416
    u8 s_first_error_func[32];      // 424
    le32 s_first_error_line;        // 456
    le32 s_last_error_time;         // 460
    le32 s_last_error_ino;          // 464
    le32 s_last_error_line;         // 468
    le64 s_last_error_block;        // 472
    u8 s_last_error_func[32];       // 480
    u8 s_mount_opts[64];            // 512
    le32 s_usr_quota_inum;          // 576
    le32 s_grp_quota_inum;          // 580
    le32 s_overhead_clusters;       // 584
    le32 s_backup_bgs[2];           // 588
    u8 s_encrypt_algos[4];          // 596
    u8 s_encrypt_pw_salt[16];       // 600
    le32 s_lpf_ino;                 // 616
    le32 s_prj_quota_inum;          // 620
    // With the CSUM_SEED feature the seed of the metadata checksums is taken from here and not
    // worked out from s_uuid. The UUID can then change without making the checksums across the
    // volume stale.
    le32 s_checksum_seed;           // 624
    // Each of these _hi bytes widens a 32-bit count of seconds to 40 bits, as low | high << 32. A
    // high byte of 1 with a low word of 0 is 4294967296, the first second that 32 bits cannot
    // hold.
    u8 s_wtime_hi;                  // 628
    u8 s_mtime_hi;                  // 629
    u8 s_mkfs_time_hi;              // 630
    u8 s_lastcheck_hi;              // 631
    u8 s_first_error_time_hi;       // 632
    u8 s_last_error_time_hi;        // 633
    u8 s_first_error_errcode;       // 634
    u8 s_last_error_errcode;        // 635
    le16 s_encoding;                // 636
    le16 s_encoding_flags;          // 638
    le32 s_orphan_file_inum;        // 640
    le16 s_def_resuid_hi;           // 644
    le16 s_def_resgid_hi;           // 646
    // The array fills the gap exactly: 648 + 93 * 4 = 1020, so the checksum lands in the last four
    // bytes of the 1024. A new field has to be taken out of the front of this array, and the count
    // lowered by as many words.
    le32 s_reserved[93];            // 648
    // Covers the 1020 bytes before it. It therefore has to be computed after the last change to
    // any other field and before the buffer is written, or the next reader finds a mismatch.
    le32 s_checksum;                // 1020
};
// The record is laid over raw disk bytes, so a field that moved would read and write the wrong
// place with no error at run time. These checks at points along the record turn such a shift into
// a failed build.
static_assert(sizeof(ext4_super_block) == 1024);
static_assert(offsetof(ext4_super_block, s_desc_size) == 254 && offsetof(ext4_super_block, s_blocks_count_hi) == 336);
static_assert(offsetof(ext4_super_block, s_kbytes_written) == 376 && offsetof(ext4_super_block, s_error_count) == 404);
static_assert(offsetof(ext4_super_block, s_mount_opts) == 512 && offsetof(ext4_super_block, s_checksum_seed) == 624);
static_assert(offsetof(ext4_super_block, s_orphan_file_inum) == 640);

// Feature bits.
#define EXT4_FEATURE_COMPAT_HAS_JOURNAL 0x0004u
#define EXT4_FEATURE_COMPAT_RESIZE_INODE 0x0010u
#define EXT4_FEATURE_COMPAT_DIR_INDEX 0x0020u
#define EXT4_FEATURE_COMPAT_SPARSE_SUPER2 0x0200u
#define EXT4_FEATURE_COMPAT_FAST_COMMIT 0x0400u
#define EXT4_FEATURE_COMPAT_ORPHAN_FILE 0x1000u
// The three feature words differ in what an unknown bit means. An unknown bit in this one forbids
// mounting, an unknown ro_compat bit still allows a read-only mount, and an unknown compat bit can
// be ignored.
#define EXT4_FEATURE_INCOMPAT_COMPRESSION 0x0001u
#define EXT4_FEATURE_INCOMPAT_FILETYPE 0x0002u
#define EXT4_FEATURE_INCOMPAT_RECOVER 0x0004u
#define EXT4_FEATURE_INCOMPAT_JOURNAL_DEV 0x0008u
#define EXT4_FEATURE_INCOMPAT_META_BG 0x0010u
#define EXT4_FEATURE_INCOMPAT_EXTENTS 0x0040u
#define EXT4_FEATURE_INCOMPAT_64BIT 0x0080u
#define EXT4_FEATURE_INCOMPAT_MMP 0x0100u
#define EXT4_FEATURE_INCOMPAT_FLEX_BG 0x0200u
#define EXT4_FEATURE_INCOMPAT_EA_INODE 0x0400u
#define EXT4_FEATURE_INCOMPAT_CSUM_SEED 0x2000u
#define EXT4_FEATURE_INCOMPAT_LARGEDIR 0x4000u
#define EXT4_FEATURE_INCOMPAT_INLINE_DATA 0x8000u
#define EXT4_FEATURE_INCOMPAT_ENCRYPT 0x10000u
#define EXT4_FEATURE_INCOMPAT_CASEFOLD 0x20000u
// The union of the incompat bits named above except COMPRESSION (0x1) and JOURNAL_DEV (0x8). For
// instance the low byte 0xD6 is 0x2 + 0x4 + 0x10 + 0x40 + 0x80. A newly handled feature must be
// added here as well as given a name.
#define EXT4_FEATURE_INCOMPAT_SUPP 0x0003E7D6u
#define EXT4_FEATURE_RO_COMPAT_SPARSE_SUPER 0x0001u
#define EXT4_FEATURE_RO_COMPAT_LARGE_FILE 0x0002u
#define EXT4_FEATURE_RO_COMPAT_HUGE_FILE 0x0008u
#define EXT4_FEATURE_RO_COMPAT_GDT_CSUM 0x0010u
#define EXT4_FEATURE_RO_COMPAT_DIR_NLINK 0x0020u
#define EXT4_FEATURE_RO_COMPAT_EXTRA_ISIZE 0x0040u
#define EXT4_FEATURE_RO_COMPAT_QUOTA 0x0100u
#define EXT4_FEATURE_RO_COMPAT_BIGALLOC 0x0200u
#define EXT4_FEATURE_RO_COMPAT_METADATA_CSUM 0x0400u
#define EXT4_FEATURE_RO_COMPAT_READONLY 0x1000u
#define EXT4_FEATURE_RO_COMPAT_PROJECT 0x2000u
#define EXT4_FEATURE_RO_COMPAT_ORPHAN_PRESENT 0x10000u
// READONLY (0x1000) is left out of this mask, while two bits in it, 0x4 and 0x8000, have no name
// in the list above. The mask can therefore not be rebuilt by combining the named bits.
#define EXT4_FEATURE_RO_COMPAT_SUPP 0x0001A77Fu

// Super-block and mount states.
#define EXT4_VALID_FS 0x0001
#define EXT4_ERROR_FS 0x0002
#define EXT4_ORPHAN_FS 0x0004
#define EXT4_FC_REPLAY 0x0020

// Option word 1.
#define EXT4_MOUNT_NO_MBCACHE 0x1u
#define EXT4_MOUNT_GRPID 0x4u
#define EXT4_MOUNT_DEBUG 0x8u
#define EXT4_MOUNT_ERRORS_CONT 0x10u
#define EXT4_MOUNT_ERRORS_RO 0x20u
#define EXT4_MOUNT_ERRORS_PANIC 0x40u
// The three error policies are separate bits, 0x10 + 0x20 + 0x40 = 0x70. Changing the policy means
// clearing the whole mask first and then setting one bit, otherwise two policies stand at once.
#define EXT4_MOUNT_ERRORS_MASK 0x70u
#define EXT4_MOUNT_MINIX_DF 0x80u
#define EXT4_MOUNT_NOLOAD 0x100u
// The data mode is a two-bit number, not a set of flags: journal is 0x400, ordered 0x800 and
// writeback 0xC00, which has both bits. A plain test for the journal bit is also true in writeback
// mode, so mask the option word with this value and compare for equality.
#define EXT4_MOUNT_DATA_FLAGS 0xC00u
#define EXT4_MOUNT_JOURNAL_DATA 0x400u
#define EXT4_MOUNT_ORDERED_DATA 0x800u
#define EXT4_MOUNT_WRITEBACK_DATA 0xC00u
#define EXT4_MOUNT_NO_UID32 0x2000u
#define EXT4_MOUNT_XATTR_USER 0x4000u
#define EXT4_MOUNT_POSIX_ACL 0x8000u
#define EXT4_MOUNT_NO_AUTO_DA_ALLOC 0x10000u
#define EXT4_MOUNT_BARRIER 0x20000u
#define EXT4_MOUNT_DIOREAD_NOLOCK 0x400000u
#define EXT4_MOUNT_JOURNAL_CHECKSUM 0x800000u
#define EXT4_MOUNT_JOURNAL_ASYNC_COMMIT 0x1000000u
#define EXT4_MOUNT_WARN_ON_ERROR 0x2000000u
#define EXT4_MOUNT_NO_PREFETCH_BLOCK_BITMAPS 0x4000000u
#define EXT4_MOUNT_DELALLOC 0x8000000u
#define EXT4_MOUNT_DATA_ERR_ABORT 0x10000000u
#define EXT4_MOUNT_BLOCK_VALIDITY 0x20000000u
#define EXT4_MOUNT_DISCARD 0x40000000u
#define EXT4_MOUNT_INIT_INODE_TABLE 0x80000000u
// Option word 2.
#define EXT4_MOUNT2_EXPLICIT_DELALLOC 0x001u
#define EXT4_MOUNT2_STD_GROUP_SIZE 0x002u
#define EXT4_MOUNT2_HURD_COMPAT 0x004u
#define EXT4_MOUNT2_EXPLICIT_JOURNAL_CHECKSUM 0x008u
#define EXT4_MOUNT2_JOURNAL_FAST_COMMIT 0x010u
#define EXT4_MOUNT2_MB_OPTIMIZE_SCAN 0x080u
#define EXT4_MOUNT2_ABORT 0x100u

// File-system flag bits of the mount record.
#define EXT4_FLAGS_RESIZING 0
// These are bit numbers and not masks, here and in the mount-flag list below. Shutdown is 1ul <<
// 1, so 2 in the word. A constant of 0 used as a mask would select nothing.
#define EXT4_FLAGS_SHUTDOWN 1
#define EXT4_FLAGS_EMERGENCY_RO 3
// Mount-flag bits.
#define EXT4_MF_MNTDIR_SAMPLED 0
#define EXT4_MF_FC_INELIGIBLE 1
#define EXT4_MF_JOURNAL_DESTROY 2

// ---- group descriptor ----
struct ext4_group_desc {
    // A descriptor keeps the low parts of its numbers in the first 32 bytes and the high parts in
    // the second 32. Volumes with 32-byte descriptors have no high parts, and reading them there
    // would pick up the next group's descriptor.
    le32 bg_block_bitmap_lo;       // 0
    le32 bg_inode_bitmap_lo;       // 4
    le32 bg_inode_table_lo;        // 8
    le16 bg_free_blocks_count_lo;  // 12
    le16 bg_free_inodes_count_lo;  // 14
    le16 bg_used_dirs_count_lo;    // 16
    le16 bg_flags;                 // 18
    le32 bg_exclude_bitmap_lo;     // 20
    le16 bg_block_bitmap_csum_lo;  // 24
    le16 bg_inode_bitmap_csum_lo;  // 26
    le16 bg_itable_unused_lo;      // 28
    le16 bg_checksum;              // 30
    le32 bg_block_bitmap_hi;       // 32
    le32 bg_inode_bitmap_hi;       // 36
    le32 bg_inode_table_hi;        // 40
    le16 bg_free_blocks_count_hi;  // 44
    le16 bg_free_inodes_count_hi;  // 46
    le16 bg_used_dirs_count_hi;    // 48
    le16 bg_itable_unused_hi;      // 50
    le32 bg_exclude_bitmap_hi;     // 52
    le16 bg_block_bitmap_csum_hi;  // 56
    le16 bg_inode_bitmap_csum_hi;  // 58
    le32 bg_reserved;              // 60
};
static_assert(sizeof(ext4_group_desc) == 64);
// The UNINIT flags mark a group whose bitmap was never written to disk. The bytes at the bitmap's
// location mean nothing then, and the bitmap has to be built in memory instead, which is the job
// of the init hook in ext4_bitmap_kind.
#define EXT4_BG_INODE_UNINIT 0x0001
#define EXT4_BG_BLOCK_UNINIT 0x0002
#define EXT4_BG_INODE_ZEROED 0x0004
#define EXT4_MIN_DESC_SIZE 32
#define EXT4_MIN_DESC_SIZE_64BIT 64
#define EXT4_MAX_DESC_SIZE 1024
// The offsets just past the high halves of the two bitmap checksums: 56 + 2 = 58 and 58 + 2 = 60.
// A high half can be used only when the volume's descriptor size reaches its end; with 32-byte
// descriptors only the low 16 bits are kept.
#define EXT4_BG_BLOCK_BITMAP_CSUM_HI_END 58
#define EXT4_BG_INODE_BITMAP_CSUM_HI_END 60

// ---- inode ----
struct ext4_inode {
    le16 i_mode;           // 0x00
    le16 i_uid;            // 0x02
    // The low half of a 64-bit size, with i_size_high as the upper 32 bits. Both have to be
    // written together, or a file that crosses 4 GiB gets a size made of two different moments.
    le32 i_size_lo;        // 0x04
    le32 i_atime;          // 0x08
    le32 i_ctime;          // 0x0C
    le32 i_mtime;          // 0x10
    // The field has two uses. It is the deletion time of a freed inode, and while an inode is on
    // the on-disk orphan chain it holds the number of the next inode there.
    le32 i_dtime;          // 0x14
    le16 i_gid;            // 0x18
    le16 i_links_count;    // 0x1A
    le32 i_blocks_lo;      // 0x1C
    le32 i_flags;          // 0x20
    le32 i_version_lo;     // 0x24
    // These 60 bytes mean different things by inode kind: a block map, the root of an extent tree,
    // the target of a short symbolic link, or the start of inline data. Check the inode's flags
    // and mode before reading them one way.
    le32 i_block[EXT4_N_BLOCKS];  // 0x28
    le32 i_generation;     // 0x64
    le32 i_file_acl_lo;    // 0x68
    le32 i_size_high;      // 0x6C
    le32 i_obso_faddr;     // 0x70
    // Adds 16 bits to i_blocks_lo, for a 48-bit count. With EXT4_HUGE_FILE_FL set the count is in
    // file-system blocks and not in 512-byte sectors.
    le16 i_blocks_high;    // 0x74
    le16 i_file_acl_high;  // 0x76
    le16 i_uid_high;       // 0x78
    le16 i_gid_high;       // 0x7A
    le16 i_checksum_lo;    // 0x7C
    le16 i_reserved;       // 0x7E
    // Says how many bytes of the area past the first 128 are in use, and a field there may be
    // touched only if it fits. i_crtime ends at 148, so it needs at least 20; i_projid ends at 160
    // and needs 32. EXT4_FITS_IN_INODE below does this sum.
    le16 i_extra_isize;    // 0x80
    le16 i_checksum_hi;    // 0x82
    // The low two bits extend the seconds beyond 32 bits and the upper 30 hold the nanoseconds. An
    // inode without room for this word keeps whole seconds only.
    le32 i_ctime_extra;    // 0x84
    le32 i_mtime_extra;    // 0x88
    le32 i_atime_extra;    // 0x8C
    le32 i_crtime;         // 0x90
    le32 i_crtime_extra;   // 0x94
    le32 i_version_hi;     // 0x98
    le32 i_projid;         // 0x9C
};
// 128 bytes of the old inode plus 32 of the extra area give 160. An inode on disk may be larger
// than this struct, so step from one inode to the next by the volume's inode size and never by
// sizeof.
static_assert(sizeof(ext4_inode) == 160 && offsetof(ext4_inode, i_generation) == 0x64);
// A field of the extra area exists when its end lies inside 128 + extra size.
#define EXT4_FITS_IN_INODE(raw, extra, field) \
    (offsetof(ext4_inode, field) + sizeof(((ext4_inode*)nullptr)->field) <= EXT4_GOOD_OLD_INODE_SIZE + (extra))

// Inode flags.
#define EXT4_SYNC_FL 0x00000008u
#define EXT4_IMMUTABLE_FL 0x00000010u
#define EXT4_APPEND_FL 0x00000020u
#define EXT4_NOATIME_FL 0x00000080u
#define EXT4_ENCRYPT_FL 0x00000800u
#define EXT4_INDEX_FL 0x00001000u
#define EXT4_TOPDIR_FL 0x00020000u  // top of a directory hierarchy (Orlov)
#define EXT4_PROJINHERIT_FL 0x20000000u  // new inodes take the directory's project
#define EXT4_JOURNAL_DATA_FL 0x00004000u
#define EXT4_DIRSYNC_FL 0x00010000u
#define EXT4_HUGE_FILE_FL 0x00040000u
#define EXT4_EXTENTS_FL 0x00080000u
#define EXT4_VERITY_FL 0x00100000u
#define EXT4_EA_INODE_FL 0x00200000u
#define EXT4_INLINE_DATA_FL 0x10000000u
#define EXT4_CASEFOLD_FL 0x40000000u

// Inode state bits.
#define EXT4_STATE_NEW 0
// Bit numbers for i_state_flags, to be shifted before use: 12 stands for 0x1000. Unlike the
// EXT4_*_FL values above, which are masks and are stored in the inode on disk, these exist only in
// memory.
#define EXT4_STATE_XATTR 1
#define EXT4_STATE_NO_EXPAND 2
#define EXT4_STATE_DA_ALLOC_CLOSE 3  // write out the delayed blocks at close
#define EXT4_STATE_EXT_MIGRATE 4
#define EXT4_STATE_NEWENTRY 5  // linked into a directory, the entry not yet durable
#define EXT4_STATE_MAY_INLINE_DATA 6
#define EXT4_STATE_EXT_PRECACHED 7
#define EXT4_STATE_LUSTRE_EA_INODE 8  // an attribute inode of the old kind: one reference, no hash
#define EXT4_STATE_FC_COMMITTING 10
#define EXT4_STATE_FC_FLUSHING_DATA 11
#define EXT4_STATE_ORPHAN_FILE 12
#define EXT4_STATE_FC_REQUEUE 13

// Read flags of the inode reader.
#define EXT4_IGET_SPECIAL 0x1u
#define EXT4_IGET_HANDLE 0x2u
#define EXT4_IGET_BAD 0x4u
#define EXT4_IGET_EA_INODE 0x8u
#define EXT4_IGET_ORPHAN 0x10u  // an orphan: an attribute inode or any other

// ---- extent tree ----
struct ext4_extent_hdr {
    le16 eh_magic;
    // Entries in use, which may not exceed eh_max. A node of depth 0 holds leaf records and a
    // deeper one holds index records, so eh_depth must be looked at before the bytes after the
    // header are given a type.
    le16 eh_entries;
    le16 eh_max;
    le16 eh_depth;
    le32 eh_spare;
};
struct ext4_extent_leaf {
    le32 ee_block;
    // Carries both the length and the unwritten mark, so it must not be used as a count directly.
    // ext4_extent_true_len gives the length and ext4_extent_is_unwritten the mark.
    le16 ee_len;
    // The upper 16 bits of the block number, which makes 48 bits together with ee_pblock_lo.
    le16 ee_pblock_hi;
    le32 ee_pblock_lo;
};
struct ext4_extent_index {
    le32 ei_block;
    le32 ei_child_lo;
    le16 ei_child_hi;
    le16 ei_spare;
};
// Fits in what the 12-byte records leave over. A 4096-byte node has room for the header and 340
// records, 12 + 340 * 12 = 4092, and the last four bytes are this checksum. The root inside the
// inode has no tail, as the inode's own checksum covers it.
struct ext4_extent_tail {
    le32 et_checksum;
};
static_assert(sizeof(ext4_extent_hdr) == 12 && sizeof(ext4_extent_leaf) == 12 && sizeof(ext4_extent_index) == 12);
#define EXT4_EXT_MAGIC 0xF30A
#define EXT_INIT_MAX_LEN 32768u
// One less than the written limit, because a stored length of exactly 32768 already means a
// written extent of full size. The largest unwritten extent is stored as 32767 + 32768 = 65535,
// the last value 16 bits can hold.
#define EXT_UNWRITTEN_MAX_LEN (EXT_INIT_MAX_LEN - 1)
#define EXT4_MAX_EXTENT_DEPTH 5
// Lookup flags (sharing the word of the block-mapping flags).
#define EXT4_EX_NOFAIL 0x10000000u
#define EXT4_EX_FORCE_CACHE 0x20000000u
#define EXT4_EX_NOCACHE 0x40000000u

// The place of a tree walk within one node. A node holds either leaf or index records, hence the
// two typed pointers. They point into the node's bytes, so they go stale when the node's buffer is
// released or its records are shifted.
struct ext4_extent_path {
    u64 p_pblock;
    u16 p_height;
    u16 p_capacity;
    ext4_extent_leaf* p_ext;
    ext4_extent_index* p_idx;
    ext4_extent_hdr* p_hdr;
    buffer_head* p_buf;
};

static inline u32 ext4_extent_true_len(const ext4_extent_leaf* e) {
    u32 l = e->ee_len.get();
    // The comparison is strict because 32768 itself is a written extent of full length. Stored
    // 32768 gives 32768, stored 32769 gives 1 (unwritten), and stored 5 gives 5.
    return l > EXT_INIT_MAX_LEN ? l - EXT_INIT_MAX_LEN : l;
}
static inline bool ext4_extent_is_unwritten(const ext4_extent_leaf* e) { return e->ee_len.get() > EXT_INIT_MAX_LEN; }
static inline u64 ext4_extent_pblock(const ext4_extent_leaf* e) {
    // The casts come before the shift, since moving a 16-bit value left by 32 in int arithmetic
    // would be undefined. With a high part of 1 and a low part of 0 the result is 4294967296.
    return (u64)e->ee_pblock_lo.get() | ((u64)e->ee_pblock_hi.get() << 32);
}
// An unwritten extent carries its length plus 32768; the length must be at
// least 1. Marking it written stores the plain length.
static inline void ext4_extent_set_unwritten(ext4_extent_leaf* e) {
    // Taking the true length first makes a second call harmless: 32773 becomes 5 and then 32773
    // again. The length may be at most 32767; a full written extent of 32768 would add up to
    // 65536, which is cut to 0 in 16 bits, so such an extent has to be split first.
    e->ee_len = cpu_to_le16((u16)(ext4_extent_true_len(e) + EXT_INIT_MAX_LEN));
}
// An extent that is already written keeps its value, so this can be called without testing the
// mark.
static inline void ext4_extent_set_written(ext4_extent_leaf* e) { e->ee_len = cpu_to_le16((u16)ext4_extent_true_len(e)); }
static inline void ext4_extent_pblock_store(ext4_extent_leaf* e, u64 pblk) {
    // Only 48 bits of the number are kept, 32 here and 16 in the next line. Anything above is
    // dropped without notice, so the block must be below 2^48.
    e->ee_pblock_lo = cpu_to_le32((u32)pblk);
    e->ee_pblock_hi = cpu_to_le16((u16)(pblk >> 32));
}
static inline void ext4_idx_pblock_store(ext4_extent_index* i, u64 pblk) {
    i->ei_child_lo = cpu_to_le32((u32)pblk);
    i->ei_child_hi = cpu_to_le16((u16)(pblk >> 32));
}
static inline u64 ext4_idx_pblock(const ext4_extent_index* i) {
    return (u64)i->ei_child_lo.get() | ((u64)i->ei_child_hi.get() << 32);
}
// Records start right behind the header. The header and both record kinds are 12 bytes each, as
// asserted above, so the same position serves for leaf and index nodes and only the pointer type
// differs.
static inline ext4_extent_leaf* EXT_FIRST_EXTENT(ext4_extent_hdr* h) { return (ext4_extent_leaf*)(h + 1); }
static inline ext4_extent_index* EXT_FIRST_INDEX(ext4_extent_hdr* h) { return (ext4_extent_index*)(h + 1); }
// With no entries the result is one record before the first, which is the header itself. Check
// eh_entries for zero before using this or EXT_LAST_INDEX.
static inline ext4_extent_leaf* EXT_LAST_EXTENT(ext4_extent_hdr* h) { return EXT_FIRST_EXTENT(h) + h->eh_entries.get() - 1; }
static inline ext4_extent_index* EXT_LAST_INDEX(ext4_extent_hdr* h) { return EXT_FIRST_INDEX(h) + h->eh_entries.get() - 1; }

// ---- extent-status cache ----
#define EXTENT_STATUS_WRITTEN 0x01u
#define EXTENT_STATUS_UNWRITTEN 0x02u
#define EXTENT_STATUS_DELAYED 0x04u
#define EXTENT_STATUS_HOLE 0x08u
// A usage mark that stands beside the type and is not part of ES_TYPE_MASK. Compare entries
// through ext4_es_type, or two equal extents look different because one of them was used lately.
#define EXTENT_STATUS_REFERENCED 0x10u
// 64 - 59 = 5 bits are left for the five status values above, and the block number gets the lower
// 59. Extents on disk hold 48-bit numbers, so a real block never runs into the status.
#define ES_SHIFT 59
#define ES_PBLK_MASK ((1ull << ES_SHIFT) - 1)
#define ES_TYPE_MASK (EXTENT_STATUS_WRITTEN | EXTENT_STATUS_UNWRITTEN | EXTENT_STATUS_DELAYED | EXTENT_STATUS_HOLE)

// One run of blocks with the same status. Status and block number share es_pblk, so assigning a
// bare block number to it wipes the status; read the two parts through the helpers below.
struct ext4_es_entry {
    rb_tree_node rb_node;
    u32 es_lblk;
    u32 es_len;
    u64 es_pblk;  // status in the top 5 bits
};
static inline unsigned ext4_es_status(const ext4_es_entry* e) { return (unsigned)(e->es_pblk >> ES_SHIFT); }
static inline unsigned ext4_es_type(const ext4_es_entry* e) { return ext4_es_status(e) & ES_TYPE_MASK; }
static inline u64 ext4_es_pblock(const ext4_es_entry* e) { return e->es_pblk & ES_PBLK_MASK; }
// The last block of the run, inclusive, so it stays correct at the very end of a file: start
// 0xFFFFFFF0 with length 0x10 wraps to 0 and then back to 0xFFFFFFFF. The length must be at least
// 1, since 0 would give the block before the start.
static inline u32 ext4_es_end(const ext4_es_entry* e) { return e->es_lblk + e->es_len - 1; }

// ---- block mapping ----
struct ext4_map_request {
    u64 m_pblk;
    // The logical start and the wanted length go in with the request. The length that comes back
    // may be shorter, as one answer describes one run, so a caller with a longer range loops and
    // advances by what it got.
    u32 m_lblk;
    u32 m_len;
    u32 m_flags;
    u64 m_seq;
};
// Result bits for m_flags. They overlap in value with the request flags below, for example 0x10 is
// MAPPED here and CONVERT there, and 0x100 is DELAYED here and CONVERT_UNWRITTEN there. Never pass
// one word where the other is expected.
#define EXT4_MAP_MAPPED 0x10u
#define EXT4_MAP_NEW 0x20u
#define EXT4_MAP_DELAYED 0x100u
#define EXT4_MAP_BOUNDARY 0x200u
#define EXT4_MAP_UNWRITTEN 0x800u
#define EXT4_MAP_QUERY_LAST_IN_LEAF 0x8000000u
// The mask of the bits that describe a block's state. QUERY_LAST_IN_LEAF is not in it, so
// filtering a result through the mask drops that bit.
#define EXT4_MAP_FLAGS (EXT4_MAP_MAPPED | EXT4_MAP_NEW | EXT4_MAP_DELAYED | EXT4_MAP_BOUNDARY | EXT4_MAP_UNWRITTEN)
#define EXT4_GET_BLOCKS_CREATE 0x0001u
#define EXT4_GET_BLOCKS_UNWRIT_EXT 0x0002u
#define EXT4_GET_BLOCKS_DELALLOC_RESERVE 0x0004u
#define EXT4_GET_BLOCKS_PRE_IO 0x0008u             // leave the touched extent unmerged
#define EXT4_GET_BLOCKS_CONVERT 0x0010u            // unwritten blocks become written (I/O done)
#define EXT4_GET_BLOCKS_METADATA_NOFAIL 0x0020u    // tree blocks may come from the reserve
#define EXT4_GET_BLOCKS_NO_NORMALIZE 0x0040u
#define EXT4_GET_BLOCKS_CONVERT_UNWRITTEN 0x0100u  // written blocks become unwritten
#define EXT4_GET_BLOCKS_ZERO 0x0200u
#define EXT4_GET_BLOCKS_IO_SUBMIT 0x0400u
#define EXT4_GET_BLOCKS_CACHED_NOWAIT 0x0800u
#define EXT4_GET_BLOCKS_QUERY_LAST_IN_LEAF 0x1000u

// ---- directories ----
struct ext4_dirent {
    // An inode number of 0 marks an entry that is not in use. Its rec_len still counts, because a
    // walk through the block needs it to reach the next entry.
    le32 inode;
    le16 rec_len;
    u8 name_len;
    u8 file_type;
    // The name is not ended by a zero byte; name_len gives its extent. The array shows the longest
    // case, while an entry on disk takes only the bytes its rec_len covers, so sizeof must not be
    // used to step or to copy.
    char name[EXT4_NAME_LEN];
};
// Shaped like an unused entry: the first word is where the inode number would be, followed by a
// record length of 12 and a name length of 0. Code that walks the block and knows nothing of
// checksums passes over it as free space.
struct ext4_dirent_tail {
    le32 det_reserved_zero1;
    le16 det_rec_len;
    u8 det_reserved_zero2;
    u8 det_reserved_ft;
    le32 det_checksum;
};
static_assert(sizeof(ext4_dirent_tail) == 12);
#define EXT4_FT_CHRDEV 3
// Stands in the file-type byte of the block tail and lies far above EXT4_FT_MAX, so it cannot be
// taken for the type of a real entry.
#define EXT4_FT_DIR_CSUM 0xDE
#define EXT4_FT_MAX 8

// Sits in the first block of a hashed directory, behind the dot entries, and describes the index
// that follows it. indirect_levels says how many index levels lie between the root and the entry
// blocks, so it must be checked against the limits below before a walk.
struct dx_root_header {
    le32 reserved_zero;
    u8 hash_version;
    u8 info_length;
    u8 indirect_levels;
    u8 unused_flags;
};
// Lies over the hash field of the first index entry, both being four bytes. Entry 0 therefore has
// no hash of its own and covers everything below the hash of entry 1, and a search by hash must
// begin at entry 1.
struct dx_header {
    le16 limit;
    le16 count;
};
struct dx_index_entry {
    le32 hash;
    le32 block;
};
// Eight bytes, the size of one index entry. Room for it is made by lowering the limit of the node
// by one entry, so with checksums on a node holds one entry less.
struct dx_tail {
    le32 dt_reserved;
    le32 dt_checksum;
};
// One step of a walk down the index. Both entry pointers point into the bytes of bh and can be
// used only as long as that buffer is held; a split of the node can move the entry that was being
// looked at.
struct dx_level {
    buffer_head* bh;
    dx_index_entry* entries;
    dx_index_entry* at;
};
// The greater depth belongs to volumes with the LARGEDIR feature and the smaller one to the
// others. An array of dx_level for a walk has to be sized for the greater.
#define EXT4_HTREE_LEVEL_COMPAT 2
#define EXT4_HTREE_LEVEL 3

// Hash versions.
#define DX_HASH_LEGACY 0
#define DX_HASH_HALF_MD4 1
#define DX_HASH_TEA 2
// Each unsigned variant is its signed partner plus 3: 0 and 3, 1 and 4, 2 and 5. They differ in
// whether name bytes above 127 count as negative, so the wrong one finds plain ASCII names and
// misses others.
#define DX_HASH_LEGACY_UNSIGNED 3
#define DX_HASH_HALF_MD4_UNSIGNED 4
#define DX_HASH_TEA_UNSIGNED 5
#define DX_HASH_SIPHASH 6
#define EXT2_FLAGS_SIGNED_HASH 0x0001
#define EXT2_FLAGS_UNSIGNED_HASH 0x0002

// Carries what the hash needs, the version and seed, along with its result. The seed is a borrowed
// pointer and must stay valid as long as the record is used. minor_hash orders names whose main
// hash is the same.
struct ext4_hash_info {
    u32 hash;
    u32 minor_hash;
    int hash_version;
    const u32* seed;
};
// A name with its hash, so that a lookup through several blocks hashes only once. The bytes are
// borrowed and measured by len, not by a closing zero.
struct ext4_lookup_name {
    const unsigned char* name;
    u32 len;
    ext4_hash_info hinfo;
};

// ---- the per-mount record ----
struct ext4_zone_set;
// Orphan file blocks end with this tail after their slots.
struct ext4_orphan_block_tail {
    le32 ot_magic;     // EXT4_ORPHAN_BLOCK_MAGIC
    le32 ot_checksum;  // over the block number and the slots
};
static_assert(sizeof(ext4_orphan_block_tail) == 8);

// One block of the orphan file: its buffer and its count of free slots.
struct ext4_orphan_block {
    // The free count is atomic, so a block can be skipped as full without taking a lock. The slots
    // are 4-byte inode numbers: a 4096-byte block holds (4096 - 8) / 4 = 1022 of them before the
    // tail.
    atomic_t ob_free;
    buffer_head* ob_bh;
};

// The orphan file of a mounted volume.
struct ext4_orphan_file_state {
    u32 of_blocks;             // blocks of the file
    // Kept here so that checking or stamping a block does not need the orphan file's inode each
    // time.
    u32 of_csum_seed;          // the file inode's checksum seed
    ext4_orphan_block* of_binfo;
};

// The state shared by all users of one mount, reached through EXT4_SB. It groups fields by topic
// and not by lock: the free counters, the error record, the orphan list and the extent-status list
// each have a lock of their own, named next to or after them.
struct ext4_mount_info {
    // geometry
    u32 s_desc_size;
    u32 s_inodes_per_block;
    u32 s_blocks_per_group;
    u32 s_clusters_per_group;
    u32 s_inodes_per_group;
    u32 s_itb_per_group;
    u32 s_gdb_count;
    // The number of descriptors in one block, for example 4096 / 64 = 64. Group 130 is then in
    // descriptor block 130 / 64 = 2, at position 2.
    u32 s_desc_per_block;
    u32 s_groups_count;
    u32 s_blockfile_groups;
    u32 s_overhead;
    // The ratio is 1 << s_cluster_bits, and 1 with 0 bits where clusters are plain blocks. Counts
    // named for clusters must be shifted by the bits before they are compared with counts of
    // blocks.
    u32 s_cluster_ratio;
    u32 s_cluster_bits;
    // Block-mapped files have a lower size limit than extent files. With 4096-byte blocks and
    // 4-byte pointers the map reaches 12 + 1024 + 1024^2 + 1024^3 blocks, a little over 4 TiB.
    s64 s_bitmap_maxbytes;
    buffer_head* s_sbh;
    // Points at the super block inside the buffer s_sbh and is no copy. Changes through it are
    // changes to the buffer, and it must not be used once that buffer is released.
    ext4_super_block* s_es;
    buffer_head** s_group_desc;
    // options and state
    u32 s_mount_opt;
    u32 s_mount_opt2;
    unsigned long s_mount_flags;
    u32 s_def_mount_opt, s_def_mount_opt2;
    u64 s_sb_block;
    // Clusters held back from ordinary writes. Requests with mb_use_reserved may draw on them, so
    // the tree blocks that finish a conversion can still be had on a volume that looks full.
    atomic64_t s_resv_clusters;
    u32 s_resuid, s_resgid;
    u16 s_mount_state;
    u32 s_addr_per_block_bits, s_desc_per_block_bits;
    u32 s_inode_size, s_first_ino;
    u32 s_inode_readahead_blks;
    u32 s_hash_seed[4];
    int s_def_hash_version;
    int s_hash_unsigned;
    // Plain integers, not atomics. s_counters_lock below guards them, so related counts can change
    // as one step, and a bare += elsewhere could lose an update.
    s64 s_freeclusters_counter, s_freeinodes_counter, s_dirs_counter, s_dirtyclusters_counter;
    super_block* s_sb;
    jbd2_journal* s_journal;
    u32 s_commit_interval, s_max_batch_time, s_min_batch_time;
    u32 s_want_extra_isize;
    ext4_zone_set* s_system_blks;
    u32 s_stripe;
    u32 s_max_dir_size_kb;
    u32 s_sb_update_sec, s_sb_update_kb;
    // The device's sector count when the mount began. Subtracting it from the present count gives
    // what this mount wrote, and half of that, in kilobytes, is what adds to the s_kbytes_written
    // total from before.
    u64 s_sectors_written_start;
    u64 s_kbytes_written;
    u32 s_extent_max_zeroout_kb;
    u32 s_awu_min, s_awu_max;  // untorn direct writes in bytes; 0 without
    u32 s_log_groups_per_flex;
    u16 s_min_folio_order, s_max_folio_order;
    u32 s_csum_seed;
    ratelimit_state s_err_ratelimit_state, s_warning_ratelimit_state, s_msg_ratelimit_state;
    atomic_t s_warning_count, s_msg_count;
    u32 s_errors_to_add;
    spinlock_t s_error_lock;
    // Errors are gathered here under s_error_lock and reach the super block later through
    // s_sb_upd_work, since an error can strike where a write to disk is not possible. func keeps a
    // pointer and not a copy, so it must be given a string that lasts, such as __func__.
    struct {
        int code, line;
        u32 ino;
        u64 block;
        const char* func;
        s64 time;
    } s_first_error, s_last_error;
    work_item s_sb_upd_work;
    wheel_timer s_err_report;
    u32 s_err_report_sec;
    u32 s_journal_ioprio;
    unsigned long s_ext4_flags;
    percpu_rwsem s_writepages_rwsem;  // write-out shared, format and option switches exclusive
    u32 s_bdev_wb_err;
    spinlock_t s_bdev_wb_lock;
    // extent-status statistics
    s64 s_es_all, s_es_reclaimable;
    // inodes with reclaimable extent-status entries, and their shrinker
    list_head s_es_list;
    // The length of s_es_list. It changes together with the list under s_es_list_lock, or the
    // shrinker would scan for inodes that are not there.
    u32 s_es_nr_inode;
    spinlock_t s_es_list_lock;
    u64 s_es_avg_scan_ns, s_es_max_scan_ns;
    unsigned long s_es_avg_shrunk;
    struct shrinker* s_es_shrinker;
    u64 s_es_hits, s_es_misses;
    workqueue_struct* rsv_conversion_wq;
    inode* s_journal_inode;
    // The external journal's device, held for the mount.
    file* s_journal_bdev_file;
    // Fast commits: what changed since the last full commit, the log state,
    // statistics and, at mount, the replay state (fast_commit.cpp).
    struct ext4_fc_state* s_fc;
    // The orphans of this mount in memory, guarded by the mutex s_orphan_lock. It is a sleeping
    // lock, so it cannot be taken while a spinlock is held.
    list_head s_orphan;
    mutex s_orphan_lock;
    // The orphan file: its blocks (kept for the mount) and their free slots.
    ext4_orphan_file_state s_orphan_info;
    jbd2_buffer_trigger_type s_orphan_trigger;
    struct mbcache* ea_block_cache;  // attribute blocks by hash, for sharing
    struct mbcache* ea_inode_cache;  // attribute inodes by value hash, for sharing
    // An array of pointers to the counters and not of the counters themselves. When the volume
    // grows, the array can be replaced by a longer one while the counters stay where they are.
    // s_flex_groups_allocated is the number of places in it.
    struct ext4_flex_group_counts** s_flex_groups;
    u32 s_flex_groups_allocated;
    atomic_t s_lock_busy;
    char s_devname[32];
    // /sys/fs/ext4/<device> and /proc/fs/ext4/<device> (sysfs.cpp), the
    // lazy-init request, and the tunables those files show
    kobject s_kobj;
    // The kobject is embedded in this record, and others may hold references to it after it was
    // removed from sysfs. Teardown has to wait for this completion before it frees the record, or
    // the last reference would be dropped into freed memory.
    completion s_kobj_unregister;
    bool s_kobj_added;
    struct proc_dir_entry* s_proc;
    struct ext4_lazyinit_request* s_li_request;
    u32 s_li_wait_mult;
    u32 s_inode_goal, s_mb_stats, s_mb_max_to_scan, s_mb_min_to_scan, s_mb_order2_reqs, s_mb_stream_request;
    u32 s_mb_group_prealloc, s_mb_max_linear_groups, s_mb_best_avail_max_trim_order, s_mb_prefetch,
        s_mb_prefetch_limit;
    unsigned long s_last_trim_minblks;
    u64 s_sra_exceeded_retry_limit;
    // multi-mount protection (mmp.cpp)
    buffer_head* s_mmp_bh;
    struct task_struct* s_mmp_tsk;
    // the allocator (mballoc.cpp) and the free counters' lock
    struct ext4_mb_state* s_mb;
    spinlock_t s_counters_lock;
    mutex s_ialloc_lock;
#ifdef CONFIG_KTEST
    bool s_fail_old_entry_removal;  // the next rename's removal of the old name fails (in-kernel tests)
    bool s_fail_orphan_add;         // the next orphan-list addition fails (in-kernel tests)
    // The next write-out's allocation of delayed blocks waits there after
    // it found them delayed, before it locks the tree (in-kernel tests).
    struct ext4_mb_pa_hold* s_hold_delayed_writeout;
#endif
};

static inline ext4_mount_info* EXT4_SB(const super_block* sb) { return (ext4_mount_info*)sb->s_fs_info; }
static inline u64 ext4_sb_blocks_count(const ext4_super_block* es) {
    u64 lo = es->s_blocks_count_lo.get();
    // The high word counts only under the 64BIT feature, since without it those bytes have no
    // defined meaning. With the feature, a high word of 1 and a low word of 0 give 4294967296
    // blocks. Taking the raw record lets a mount call this before its own record is ready.
    if (es->s_feature_incompat.get() & EXT4_FEATURE_INCOMPAT_64BIT) lo |= (u64)es->s_blocks_count_hi.get() << 32;
    return lo;
}
static inline u64 ext4_r_blocks_count(const ext4_super_block* es) {
    u64 lo = es->s_r_blocks_count_lo.get();
    // The same rule as for the total count; leaving out the feature test would turn stray high
    // bytes into a huge reserve.
    if (es->s_feature_incompat.get() & EXT4_FEATURE_INCOMPAT_64BIT) lo |= (u64)es->s_r_blocks_count_hi.get() << 32;
    return lo;
}
static inline bool ext4_has_compat(const super_block* sb, u32 bit) {
    // The result becomes a bool, so if several bits are passed the answer is true when one of them
    // is set. Asking for all of them takes a separate call for each. s_es must be in place
    // already, and this holds for the two tests below as well.
    return EXT4_SB(sb)->s_es->s_feature_compat.get() & bit;
}
static inline bool ext4_has_incompat(const super_block* sb, u32 bit) {
    return EXT4_SB(sb)->s_es->s_feature_incompat.get() & bit;
}
static inline bool ext4_has_ro_compat(const super_block* sb, u32 bit) {
    return EXT4_SB(sb)->s_es->s_feature_ro_compat.get() & bit;
}
static inline bool ext4_has_metadata_csum(const super_block* sb) {
    return ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_METADATA_CSUM);
}
// Nonzero becomes true, so a high bit such as 0x80000000 is not lost. The test means something
// only for single bits; the data mode must be masked and compared instead.
static inline bool test_opt(const super_block* sb, u32 bit) { return EXT4_SB(sb)->s_mount_opt & bit; }
static inline bool test_opt2(const super_block* sb, u32 bit) { return EXT4_SB(sb)->s_mount_opt2 & bit; }
static inline u32 ext4_first_data_block(const super_block* sb) {
    return EXT4_SB(sb)->s_es->s_first_data_block.get();
}
static inline u64 ext4_group_first_block_no(const super_block* sb, u32 group) {
    // The cast widens before the multiplication: group 131072 with 32768 blocks each starts at
    // 2^32, which would come out as 0 in 32 bits. With 8192 blocks to a group and a first data
    // block of 1, group 3 starts at 24577.
    return (u64)group * EXT4_SB(sb)->s_blocks_per_group + ext4_first_data_block(sb);
}

// ---- the in-memory inode ----
struct ext4_incore_inode {
    // The in-memory copy of the inode's 60-byte block area, still in disk byte order. For an
    // extent file it is the root of the tree: a 12-byte header and 48 bytes for four records. A
    // deeper tree is needed from the fifth extent on.
    le32 i_data[EXT4_N_BLOCKS];
    u32 i_dtime;
    u64 i_file_acl;
    u32 i_block_group;
    u32 i_dir_start_lookup;
    unsigned long i_state_flags;
    unsigned long i_flags;
    rw_semaphore xattr_sem;
    list_head i_orphan;
    u32 i_orphan_idx;  // slot in the orphan file
    // The size as recorded on disk, which can lag behind the VFS size while delayed data is not
    // yet written. Raising it before the data is there would show stale blocks after a crash.
    s64 i_disksize;
    rw_semaphore i_data_sem;
    // Embedded and not pointed to, which is what lets EXT4_I get from the VFS inode back to this
    // record by subtraction. The two are allocated and freed as one.
    inode vfs_inode;
    struct jbd2_inode* jinode;
    timespec64 i_crtime;
    // Space promised to delayed writes but not yet given a place on disk. It is counted in
    // clusters, as the reserving and releasing calls are, so with 16 blocks to a cluster the first
    // delayed block of a cluster takes 1 and its neighbours add nothing.
    u32 i_reserved_data_blocks;
    u64 i_es_seq;
    u32 i_last_alloc_group;
    u16 i_extra_isize;
    // Where the inline data begins within the raw inode. 0 means none was found, which cannot be a
    // real place because the fixed fields come first.
    u16 i_inline_off;
    u16 i_inline_size;
    u32 i_sync_tid, i_datasync_tid;
    u32 i_csum_seed;
    u32 i_projid;
    // extent-status cache
    rb_tree_root i_es_tree;
    // Remembers one entry of i_es_tree to shorten the next lookup. It is a second pointer to the
    // same entry, so whoever frees or merges that entry has to clear or move it while holding the
    // tree's lock.
    ext4_es_entry* i_es_cache;
    u32 i_es_all_nr, i_es_shk_nr;
    u32 i_es_shrink_lblk;
    spinlock_t i_es_lock;
    list_head i_es_list;
    rb_tree_root i_pending_tree;  // clusters with pending reservations
    list_head i_rsv_conversion_list;  // write-out records waiting for conversion
    work_item i_rsv_conversion_work;
    // the allocator's preallocations of this file, by logical block
    rb_tree_root i_prealloc_tree;
    rwlock_t i_prealloc_lock;
    atomic_t i_prealloc_active;
    // fast commits: the inode's place in a queue, its create records, the
    // transaction it was last noted in, the changed logical range and the
    // snapshot a running fast commit took
    list_head i_fc_list;
    list_head i_fc_dilist;
    u32 i_fc_tid;
    u32 i_fc_lblk_start, i_fc_lblk_len;
    struct ext4_fc_snapshot* i_fc_snap;
    spinlock_t i_fc_lock;
};

static inline ext4_incore_inode* EXT4_I(const inode* i) {
    // Steps back from the embedded VFS inode to the start of the record around it. This is valid
    // only for inodes of this file system; for another one it would address foreign memory. A null
    // inode does not give null.
    return (ext4_incore_inode*)((char*)i - offsetof(ext4_incore_inode, vfs_inode));
}
static inline bool ext4_test_inode_flag(const inode* i, u32 fl) { return EXT4_I(i)->i_flags & fl; }
// A plain read with no ordering of its own. The answer can be outdated at once unless the caller
// holds a lock that keeps the bit still.
static inline bool ext4_test_inode_state(const inode* i, int bit) { return EXT4_I(i)->i_state_flags & (1ul << bit); }
// Changes to the inode reach the disk before the call that made them ends.
static inline bool ext4_inode_is_sync(const inode* i) {
    return (EXT4_I(i)->i_flags & EXT4_SYNC_FL) || (i->i_sb->s_flags & SB_SYNCHRONOUS);
}
static inline void ext4_set_inode_state(inode* i, int bit) {
    // Atomic because different tasks change different bits of this one word. A plain read, or and
    // store could write back an old value and undo a bit that another task had just set or
    // cleared.
    __atomic_fetch_or(&EXT4_I(i)->i_state_flags, 1ul << bit, __ATOMIC_SEQ_CST);
}
static inline void ext4_clear_inode_state(inode* i, int bit) {
    __atomic_fetch_and(&EXT4_I(i)->i_state_flags, ~(1ul << bit), __ATOMIC_SEQ_CST);
}
static inline bool ext4_fs_is_shut_down(const super_block* sb) {
    // The constant is a bit number, so it is shifted first: bit 1 is the mask 2.
    return EXT4_SB(sb)->s_ext4_flags & (1ul << EXT4_FLAGS_SHUTDOWN);
}
int ext4_fs_stopped_errno(const super_block* sb);
static inline bool ext4_inline_data_present(const inode* i) {
    // Both conditions are needed. The flag alone can be set on an inode whose data area has not
    // been located yet, and using an offset of 0 would read the inode's fixed fields as file data.
    return ext4_test_inode_flag(i, EXT4_INLINE_DATA_FL) && EXT4_I(i)->i_inline_off;
}

// Totals over the groups of one flex group, so that a search can compare whole flex groups without
// adding up descriptors. Each count is atomic on its own, but the three are not changed as one
// step and may disagree for a moment.
struct ext4_flex_group_counts {
    atomic64_t free_clusters;
    atomic_t free_inodes;
    atomic_t used_dirs;
};
int ext4_flex_groups_alloc(super_block* sb, u32 ngroup);
void ext4_flex_counts_release(ext4_mount_info* sbi);
bool ext4_group_trylock(super_block* sb, u32 group);
void ext4_group_lock_take(super_block* sb, u32 group);
void ext4_group_lock_release(super_block* sb, u32 group);
// The allocator's names for the same lock.
static inline void ext4_group_lock(super_block* sb, u32 group) { ext4_group_lock_take(sb, group); }
static inline void ext4_group_unlock(super_block* sb, u32 group) { ext4_group_lock_release(sb, group); }

// ---- errors and messages (errors.cpp) ----
__printf(3, 4) void ext4_log_msg(const super_block* sb, const char* prefix, const char* fmt, ...);
__printf(4, 5) void ext4_report_warning(super_block* sb, const char* function, unsigned line, const char* fmt, ...);
__printf(4, 5) void ext4_report_inode_warning(inode* i, const char* function, unsigned line, const char* fmt, ...);
// The numbers in __printf are the positions of the format and of its first argument, which let the
// compiler check the calls. Adding a parameter in front of fmt means raising both.
__printf(7, 8) void ext4_report_fs_error(super_block* sb, const char* function, unsigned line, bool force_ro,
                                         int error, u64 block, const char* fmt, ...);
// Here the block comes before the error, while ext4_report_fs_error takes the error before the
// block. Both are integers, so a swap compiles without a warning; the macros below pass them in
// the right order.
__printf(6, 7) void ext4_report_inode_error(inode* i, const char* function, unsigned line, u64 block, int error,
                                            const char* fmt, ...);
__printf(5, 6) void ext4_report_file_error(file* f, const char* function, unsigned line, u64 block,
                                           const char* fmt, ...);
void ext4_report_errno_error(super_block* sb, const char* function, unsigned line, int errno_);
__printf(7, 8) void ext4_report_group_error(const char* function, unsigned line, super_block* sb, u32 group,
                                            u64 ino, u64 block, const char* fmt, ...);
const char* ext4_error_text(super_block* sb, int errno_, char buf[16]);
void ext4_error_record(ext4_mount_info* sbi, int error, u32 ino, u64 block, const char* func, unsigned line);
void ext4_super_fill_in(super_block* sb);
int ext4_super_commit(super_block* sb);
void ext4_super_buffer_repair(super_block* sb);
void ext4_super_update_work(work_item* w);
void ext4_daily_error_report(wheel_timer* t);
void ext4_maybe_update_super(super_block* sb);
void ext4_errors_notify(ext4_mount_info* sbi);
void ext4_schedule_work(ext4_mount_info* sbi);
void ext4_sb_update_checksum(super_block* sb);
u32 ext4_sb_checksum_compute(const ext4_super_block* es);
void ext4_update_dynamic_rev(super_block* sb);
int ext4_fs_feature_check(super_block* sb, bool readonly);
// These are macros so that __func__ and __LINE__ name the place that found the error and not a
// helper. This form passes 0 for the error and the block; use ext4_error_err when the cause is
// known.
#define ext4_error(sb, ...) ext4_report_fs_error(sb, __func__, __LINE__, false, 0, 0, __VA_ARGS__)
#define ext4_error_err(sb, err, ...) ext4_report_fs_error(sb, __func__, __LINE__, false, err, 0, __VA_ARGS__)
#define ext4_error_inode(i, block, err, ...) ext4_report_inode_error(i, __func__, __LINE__, block, err, __VA_ARGS__)
#define ext4_error_file(f, block, ...) ext4_report_file_error(f, __func__, __LINE__, block, __VA_ARGS__)
#define ext4_warning(sb, ...) ext4_report_warning(sb, __func__, __LINE__, __VA_ARGS__)
#define ext4_warning_inode(i, ...) ext4_report_inode_warning(i, __func__, __LINE__, __VA_ARGS__)
#define ext4_msg(sb, level, ...) ext4_log_msg(sb, level, __VA_ARGS__)
#define EXT4_ERR_FS_CORRUPT 117

// Sectors written to the volume's device so far.
u64 ext4_sectors_written(bdev* bd);

// ---- metadata block reads (super.cpp) ----
buffer_head* ext4_meta_bread_flags(super_block* sb, u64 block, u32 op_flags, gfp_t gfp);
buffer_head* ext4_meta_bread(super_block* sb, u64 block, u32 op_flags);
buffer_head* ext4_meta_bread_pinned(super_block* sb, u64 block);
buffer_head* ext4_meta_bread_must(super_block* sb, u64 block);
void ext4_meta_readahead_pinned(super_block* sb, u64 block);
// The buffer must be locked for these three; one already up to date is
// only unlocked.
int ext4_bh_read_sync(buffer_head* bh, u32 op_flags, bio_end_io_t* end_io, bool simu_fail);
void ext4_bh_read_async(buffer_head* bh, u32 op_flags, bio_end_io_t* end_io, bool simu_fail);
void ext4_bh_read_submit(buffer_head* bh, u32 op_flags, bio_end_io_t* end_io, bool simu_fail);
// Locks the buffer and reads it, waiting or not; 0 or -EIO.
int ext4_bh_lock_and_read(buffer_head* bh, u32 op_flags, bool wait);
bool ext4_bh_uptodate_check(buffer_head* bh);

// ext4's own buffer state bits.
#define BS_EXT4_VERIFIED (BS_FS_PRIVATE_FIRST << 8)
// Private bits 8 and 9 of the buffer state, leaving the lower private bits to other users of the
// same word. Another bit added here must not meet those of the journal, which marks the same
// buffers.
#define BS_EXT4_BITMAP_UPTODATE (BS_FS_PRIVATE_FIRST << 9)
static inline bool buffer_verified(const buffer_head* bh) { return bh->b_state & BS_EXT4_VERIFIED; }
static inline void set_buffer_verified(buffer_head* bh) {
    // The state word also holds the lock and up-to-date bits, which other tasks change at the same
    // time, so the bit is set atomically.
    __atomic_fetch_or(&bh->b_state, BS_EXT4_VERIFIED, __ATOMIC_SEQ_CST);
}
static inline void clear_buffer_verified(buffer_head* bh) {
    __atomic_fetch_and(&bh->b_state, ~BS_EXT4_VERIFIED, __ATOMIC_SEQ_CST);
}

// ---- block groups (balloc.cpp) ----
ext4_group_desc* ext4_get_group_desc(super_block* sb, u32 group, buffer_head** bh);
// The descriptor readers take the super block as well because the volume's descriptor size decides
// whether a high half exists. Reading the fields directly would be wrong for one of the two sizes.
u64 ext4_gd_block_bitmap_loc(super_block* sb, const ext4_group_desc* gd);
u64 ext4_gd_inode_bitmap_loc(super_block* sb, const ext4_group_desc* gd);
u64 ext4_gd_inode_table_loc(super_block* sb, const ext4_group_desc* gd);
u32 ext4_gd_free_blocks(super_block* sb, const ext4_group_desc* gd);
u32 ext4_gd_free_inodes(super_block* sb, const ext4_group_desc* gd);
u32 ext4_gd_used_dirs(super_block* sb, const ext4_group_desc* gd);
u32 ext4_gd_itable_unused(super_block* sb, const ext4_group_desc* gd);
bool ext4_gd_checksum_enabled(super_block* sb);
u16 ext4_gd_checksum_compute(super_block* sb, u32 group, const ext4_group_desc* gd);
bool ext4_gd_checksum_ok(super_block* sb, u32 group, const ext4_group_desc* gd);
bool ext4_group_holds_sb_copy(super_block* sb, u32 group);
u32 ext4_group_desc_block_count(super_block* sb, u32 group);
u32 ext4_group_base_meta_blocks(super_block* sb, u32 group);
u32 ext4_group_cluster_count(super_block* sb, u32 group);
void ext4_block_to_group_and_offset(super_block* sb, u64 block, u32* group, u32* offset);
u32 ext4_block_group_of(super_block* sb, u64 block);
u64 ext4_desc_block_location(super_block* sb, u64 sb_block, u32 n);
bool ext4_check_descriptors(super_block* sb, u64 sb_block, u32* first_not_zeroed);
u64 ext4_free_clusters_count_all(super_block* sb);
u32 ext4_bitmap_zero_count(const u8* bitmap, u32 bytes);
buffer_head* ext4_block_bitmap_read_sync(super_block* sb, u32 group);
buffer_head* ext4_read_block_bitmap_nowait(super_block* sb, u32 group, bool ignore_locked);
int ext4_wait_block_bitmap(super_block* sb, u32 group, buffer_head* bh);
struct bio;
struct ext4_mb_group_state;
void ext4_bitmap_read_done(bio* b);
// What the shared bitmap reader needs to know of a bitmap kind: where it
// lives, the descriptor flag of a bitmap never written, how to build and
// check it, and its messages.
struct ext4_bitmap_kind {
    u64 (*location)(super_block* sb, const ext4_group_desc* gd);
    u16 uninit_flag;
    unsigned corrupt_flag;
    // The buffer and the group stay locked during this call, so two readers cannot build the same
    // bitmap at once. The hook therefore has to fill the buffer without taking either lock again.
    int (*init)(super_block* sb, buffer_head* bh, u32 group, ext4_group_desc* gd);  // buffer and group locked
    int (*validate)(super_block* sb, ext4_group_desc* gd, u32 group, buffer_head* bh);
    // The order of the values differs between the messages, as noted beside each. They are used as
    // printf formats through a pointer, where the compiler cannot check them, so a new kind must
    // keep to exactly this order.
    const char* msg_invalid;        // block, group
    const char* msg_no_buffer;      // group, block
    const char* msg_uninit_group0;
    const char* msg_cannot_read;    // group, block
    // The reading operations the reports are made in: the start of the
    // read and the wait for it.
    const char* start_function;
    const char* wait_function;
};
// Starting and waiting are separate so that the reads for several groups can be under way before
// the first is waited for. The wait must be given the same group and kind as the start, as its
// checks and messages depend on them.
buffer_head* ext4_bitmap_read_start(super_block* sb, u32 group, const ext4_bitmap_kind* kind, bool ignore_locked);
int ext4_bitmap_read_wait(super_block* sb, u32 group, const ext4_bitmap_kind* kind, buffer_head* bh);
buffer_head* ext4_bitmap_read(super_block* sb, u32 group, const ext4_bitmap_kind* kind);
// With sparse super blocks the copies are kept in groups 0 and 1 and in powers of 3, 5 and 7, so
// 3, 5, 7, 9, 25, 27 and 49 have one while 15 does not.
bool ext4_is_power_of_base(u32 n, u32 base);
u32 ext4_group_free_after_init(super_block* sb, u32 group, const ext4_group_desc* gd);
ext4_mb_group_state* ext4_group_info_lookup(super_block* sb, u32 group);
bool ext4_group_bbitmap_bad(super_block* sb, u32 group);
struct rw_semaphore;
rw_semaphore* ext4_group_alloc_sem(super_block* sb, u32 group);
int ext4_validate_block_bitmap(super_block* sb, ext4_group_desc* gd, u32 group, buffer_head* bh);
bool ext4_bbitmap_csum_ok(super_block* sb, const ext4_group_desc* gd, buffer_head* bh);
void ext4_group_desc_release(ext4_mount_info* sbi);
void ext4_group_flag_bitmap_bad(super_block* sb, u32 group, unsigned flags);
bool ext4_group_ibitmap_bad(super_block* sb, u32 group);
// These two are masks and can be combined into one flags argument, unlike the bit numbers used for
// the mount flags.
#define EXT4_GROUP_BBITMAP_CORRUPT 4u
#define EXT4_GROUP_IBITMAP_CORRUPT 8u
// Counts bits from the lowest bit of the first byte, so bit 13 is mask 0x20 in byte 1. Working
// byte by byte gives the disk's order on any processor. There is no range check; the caller keeps
// bit inside the bitmap.
static inline bool ext4_le_bit_test(const u8* map, u32 bit) { return map[bit >> 3] & (1u << (bit & 7)); }
// Not atomic: two tasks setting bits of the same byte could lose one of them, so callers need a
// lock over the bitmap.
static inline void ext4_le_bit_set(u8* map, u32 bit) { map[bit >> 3] |= (u8)(1u << (bit & 7)); }

// ---- system zone (block_validity.cpp) ----
int ext4_system_zone_init();
void ext4_system_zone_exit();
int ext4_system_zone_build(super_block* sb);
void ext4_system_zone_free(super_block* sb);
bool ext4_block_range_valid(super_block* sb, const inode* i, u64 first, u32 count);
static inline bool ext4_inode_blocks_valid(const inode* i, u64 first, u32 count) {
    return ext4_block_range_valid(i->i_sb, i, first, count);
}
int ext4_blockref_check(const char* function, unsigned line, inode* i, const le32* p, u32 count);

// ---- journal wrappers (ext4_jbd2.cpp) ----
typedef jbd2_handle handle_t;
#define EXT4_NOJOURNAL_MAX_REF_COUNT 4096ul
// Write access to an orphan-file block: its checksum is set when the
// transaction commits.
#define EXT4_JTR_ORPHAN_FILE 2
// Without a journal, a handle is not a pointer but a small nesting count cast to one, kept below
// 4096, where no real object lies. Null also counts as no journal. Code must ask this before it
// looks inside a handle.
static inline bool ext4_handle_valid(const handle_t* h) { return (unsigned long)h >= EXT4_NOJOURNAL_MAX_REF_COUNT; }
enum {
    ext4_op_misc = 0, ext4_op_inode, ext4_op_write_page, ext4_op_map_blocks, ext4_op_dir, ext4_op_truncate,
    ext4_op_quota, ext4_op_resize, ext4_op_migrate, ext4_op_move_extents, ext4_op_xattr, ext4_op_ext_convert,
};
int ext4_journal_check_start(super_block* sb);
// The credits say how many metadata blocks the handle may change, so they have to cover the worst
// case before the work starts. rsv_credits sets aside room for a later handle, started with
// ext4_handle_begin_reserved, and revoke_credits is for freed metadata blocks.
handle_t* ext4_handle_begin(inode* i, super_block* sb, unsigned line, int type, int credits, int rsv_credits,
                            int revoke_credits);
int ext4_handle_end(const char* caller, unsigned line, handle_t* h);
int ext4_inode_data_journaling_mode(const inode* i);
handle_t* ext4_handle_begin_inode(inode* i, unsigned line, int type, int credits, int revoke_credits);
handle_t* ext4_handle_begin_reserved(handle_t* h, unsigned line, int type);
bool ext4_handle_is_aborted(handle_t* h);
int ext4_handle_buffer_credits(handle_t* h);
int ext4_handle_ensure_credits(handle_t* h, int check_cred, int extend_cred, int revoke_cred);
void ext4_handle_abort_report(const char* caller, unsigned line, const char* err_fn, buffer_head* bh, handle_t* h,
                              int err);
// Has to come before the first change to the buffer's bytes, because the journal may need the old
// contents for the transaction that is still committing. __ext4_handle_dirty_metadata follows
// after the change. The create variant is for new blocks, whose old contents nobody needs.
int __ext4_journal_get_write_access(const char* caller, unsigned line, handle_t* h, super_block* sb,
                                    buffer_head* bh, int trigger_type);
int __ext4_journal_get_create_access(const char* caller, unsigned line, handle_t* h, super_block* sb,
                                     buffer_head* bh, int trigger_type);
int __ext4_handle_dirty_metadata(const char* caller, unsigned line, handle_t* h, inode* i, buffer_head* bh);
// For a metadata block that is being freed. The journal must learn that older logged copies are
// void, or a replay could write them over the block after it was given to a file.
int __ext4_forget(const char* caller, unsigned line, handle_t* h, bool is_metadata, inode* i, buffer_head* bh,
                  u64 block);
void ext4_fsync_trans_note(handle_t* h, inode* i, bool datasync);
int ext4_ext_index_credits(inode* i, int nrextents);
#define EXT4_INODE_JOURNAL_DATA_MODE 1
#define EXT4_INODE_ORDERED_DATA_MODE 2
#define EXT4_INODE_WRITEBACK_DATA_MODE 4
// Whether the inode's data goes through the journal (attribute inodes,
// data=journal).
static inline bool ext4_data_is_journalled(const inode* i) {
    return ext4_inode_data_journaling_mode(i) == EXT4_INODE_JOURNAL_DATA_MODE;
}

// ---- buffers of file folios (inode_block_cb.cpp) ----
bool ext4_bh_is_unmapped(const buffer_head* bh);
void ext4_bh_set_mapping(buffer_head* bh, super_block* sb, u64 block);
void ext4_bh_copy_map_flags(buffer_head* bh, u32 flags);
void ext4_bh_lock(buffer_head* bh);
void ext4_bh_wait_unlocked(buffer_head* bh);
void ext4_bh_release(buffer_head* bh);
int ext4_block_cb(inode* i, u64 block, buffer_head* bh, int create);
int ext4_block_cb_unwritten(inode* i, u64 block, buffer_head* bh, int create);
int ext4_delalloc_block_prep_cb(inode* i, u64 block, buffer_head* bh, int create);
int ext4_folio_blocks_prepare(handle_t* h, folio* f, s64 pos, unsigned len, block_map_callback cb);
// Calls fn on each buffer of the folio that overlaps [from, to), with the
// buffer's logical block; stops at the first nonzero answer.
template <typename Fn>
int ext4_folio_buffers_walk(inode* i, folio* f, size_t from, size_t to, Fn fn) {
    buffer_head* head = folio_buffers(f);
    // A folio without buffers counts as done, with the same 0 as a full walk. A caller that
    // depends on fn having run must attach buffers first.
    if (!head) return 0;
    // Number of the first block in the folio; the cast keeps offsets beyond 4 GiB whole. With
    // 4096-byte blocks a folio at 16384 starts with block 4.
    u64 block = (u64)folio_pos(f) >> i->i_sb->s_blocksize_bits;
    size_t start = 0;
    buffer_head* bh = head;
    do {
        size_t end = start + bh->b_size;
        // True for a buffer that is only partly inside the range, so fn must cut to the range
        // itself if it needs to. With 4096-byte buffers, [1000, 5000) reaches buffers 0 and 1. An
        // empty range in the middle of a buffer still meets that buffer; one on a block boundary
        // meets none.
        if (end > from && start < to) {
            int r = fn(bh, block);
            if (r) return r;
        }
        // Position and block number advance for skipped buffers too, or the number given to fn
        // would be wrong once from is past the first buffer.
        start = end;
        block++;
        // Read after fn has run, so fn must not free the buffers or take them out of their ring.
        // The loop ends when the ring closes or the range is behind it.
        bh = bh->b_ring_next;
    } while (bh != head && start < to);
    return 0;
}
// New buffers of [from, to) after a failed preparation: zeroed, and in
// journal-data mode logged as such.
void ext4_zero_new_buffers(handle_t* h, inode* i, folio* f, size_t from, size_t to);

// ---- files with journalled data (inode_journalled.cpp) ----
// The checked flag of a folio whose data may change behind the journal's
// back (file folios never sit in the swap cache, whose bit this is).
#define EXT4_PG_CHECKED PG_owner_priv_1
// References a pin for DMA adds to a folio.
#define EXT4_FOLIO_PIN_REFS 1024
static inline bool ext4_folio_test_checked(const folio* f) { return folio_test_flag(f, EXT4_PG_CHECKED); }
int ext4_folio_journal_buffers(handle_t* h, folio* f, size_t len);
int ext4_journalled_zero_new(handle_t* h, inode* i, folio* f, size_t from, size_t to);
int ext4_journalled_write_end(io_cb* cb, page_cache_mapping* m, s64 pos, unsigned len, unsigned copied, folio* f,
                              void* fsdata);
bool ext4_journalled_dirty_folio(page_cache_mapping* m, folio* f);
int ext4_journalled_invalidate(folio* f, size_t offset, size_t length);
void ext4_journalled_invalidate_folio(folio* f, size_t offset, size_t length);
struct wb_control;
int ext4_journalled_writeout(page_cache_mapping* m, wb_control* wbc);
void ext4_journalled_wait_tail(inode* i);
int ext4_journalled_commit_logged(inode* i);
int ext4_journalled_zero_range(inode* i, s64 from, size_t len);
// The write_begin cookie of a write that goes into the inode itself, and
// that of a delayed write whose begin moved the inline contents into
// delayed blocks of folio 0.
extern char ext4_inline_token, ext4_inline_delayed_token;
// The end of an ordinary or journalled write: the handle stops, and what
// the write allocated past the size for bytes it did not copy goes again.
int ext4_write_end_finish(handle_t* h, inode* i, s64 pos, unsigned len, unsigned copied, int err);
int ext4_da_reserve_clusters(inode* i, u32 n);
int ext4_da_reserve_hole(inode* i, u32 lblk, u32 n);

// ---- extent-status cache (extents_status.cpp) ----
int ext4_es_startup();
void ext4_es_tree_init(ext4_incore_inode* ei);
void ext4_es_insert(inode* i, u32 lblk, u32 len, u64 pblk, unsigned status, bool delalloc_reserve_used);
void ext4_es_cache_extent(inode* i, u32 lblk, u32 len, u64 pblk, unsigned status);
void ext4_es_remove(inode* i, u32 lblk, u32 len);
int ext4_es_insert_delayed(inode* i, u32 lblk, u32 len, bool first_allocated = false, bool last_allocated = false);
// The predicate picks the kind of entry by its status, and ext4_es_is_delayed has the fitting
// form. It should only look at the entry: calling back into the cache from it could run into the
// lock held for the search.
bool ext4_es_range_has(inode* i, int (*matching)(const ext4_es_entry*), u32 start, u32 end);
bool ext4_es_cluster_has(inode* i, int (*matching)(const ext4_es_entry*), u32 lblk);
bool ext4_pending_present(inode* i, u32 lblk);
void ext4_pending_remove(inode* i, u32 lblk);
void ext4_pending_tree_init(ext4_incore_inode* ei);
bool ext4_es_lookup_delayed(inode* i, u32 lblk);
void ext4_da_update_reserve_space(inode* i, u32 used, bool claim);
void ext4_da_release_space(inode* i, u32 to_free);
int ext4_es_lookup(inode* i, u32 lblk, u32* next_lblk, ext4_es_entry* es, u64* seq);
void ext4_es_find_range(inode* i, int (*matching)(const ext4_es_entry*), u32 lblk, u32 end, ext4_es_entry* es);
void ext4_es_forget_reclaimable(inode* i);
int ext4_es_shrinker_register(ext4_mount_info* sbi);
void ext4_es_shrinker_unregister(ext4_mount_info* sbi);
void ext4_es_stats_show(seq_file* m, super_block* sb);
int ext4_es_is_delayed(const ext4_es_entry* es);

// ---- extent tree (extents.cpp) ----
ext4_extent_path* ext4_find_extent(inode* i, u32 block, ext4_extent_path* path, unsigned flags);
void ext4_ext_path_free(ext4_extent_path* path);
int ext4_extent_check(const char* function, unsigned line, inode* i, ext4_extent_hdr* eh, int depth, u64 pblk,
                      u32 lblk);
int ext4_ext_check_inode(inode* i);
u32 ext4_extent_next_allocated(ext4_extent_path* path);
u32 ext4_extent_hole_note(inode* i, ext4_extent_path* path, u32 lblk);
u32 ext4_extent_next_leaf_start(ext4_extent_path* path);
int ext4_ext_search_left(inode* i, ext4_extent_path* path, u32* logical, u64* phys);
int ext4_ext_search_right(inode* i, ext4_extent_path* path, u32* logical, u64* phys, ext4_extent_leaf* ret,
                          unsigned flags);
int ext4_fiemap_range_clip(inode* i, u64 start, u64* len);
int ext4_clu_mapped(inode* i, u32 lclu);
int ext4_clu_alloc_state(inode* i, u32 lblk);
int ext4_ext_map_blocks(handle_t* h, inode* i, ext4_map_request* map, unsigned flags);
int ext4_ext_precache(inode* i);
// The node blocks of the inode's extent tree below its root (the caller
// holds the data lock); their checksums stamped with seed, as for another
// owner or generation, under h.
int ext4_ext_tree_node_count(inode* i, int* count);
int ext4_ext_tree_restamp(handle_t* h, inode* i, u32 seed);
int ext4_extent_fiemap(inode* i, fiemap_info* info, u64 start, u64 len);
// Meaningful only for an inode with the extents flag. In other inodes the same bytes are block
// pointers or inline data, and reading them as a header gives nonsense counts.
static inline ext4_extent_hdr* ext_inode_hdr(inode* i) { return (ext4_extent_hdr*)EXT4_I(i)->i_data; }
// 0 means that the records in the inode are the extents themselves. Each further level costs one
// more block read per lookup, and EXT4_MAX_EXTENT_DEPTH is the limit.
static inline int ext_depth(inode* i) { return ext_inode_hdr(i)->eh_depth.get(); }

// ---- inodes and block mapping (inode.cpp) ----
struct ext4_iloc {
    // The block of the inode table that holds the inode. It carries a reference that whoever
    // filled the record must see dropped, and inode numbers start at 1: with 256-byte inodes,
    // number 12 is at index 11 of its group, 2816 bytes in.
    buffer_head* bh;
    u32 offset;
    u32 block_group;
};
// Points into the buffer, so it is usable only while iloc's buffer is held, and changing it under
// a journal first needs write access to that buffer.
static inline ext4_inode* ext4_raw_inode(ext4_iloc* iloc) { return (ext4_inode*)(iloc->bh->b_bytes + iloc->offset); }
int __ext4_get_inode_loc(super_block* sb, u64 ino, inode* i, ext4_iloc* iloc, u64* ret_block);
int ext4_inode_locate_for_replay(super_block* sb, u64 ino, ext4_iloc* iloc);
int ext4_get_inode_loc(inode* i, ext4_iloc* iloc);
int ext4_get_inode_loc_noio(inode* i, ext4_iloc* iloc);
inode* __ext4_iget(super_block* sb, u64 ino, unsigned flags, const char* function, unsigned line);
#define ext4_iget(sb, ino, flags) __ext4_iget(sb, ino, flags, __func__, __LINE__)
u32 ext4_inode_csum(inode* i, const ext4_inode* raw, ext4_incore_inode* ei);
bool ext4_inode_csum_verify(inode* i, const ext4_inode* raw, ext4_incore_inode* ei);
int ext4_map_blocks(handle_t* h, inode* i, ext4_map_request* map, unsigned flags);
// The two halves of ext4_map_blocks: an answer from a cached extent, and a
// lookup in the tree or block map (the caller holds i_data_sem).
int ext4_map_from_es(ext4_map_request* map, const ext4_es_entry* es);
int ext4_map_query_blocks(handle_t* h, inode* i, ext4_map_request* map, unsigned flags);
buffer_head* ext4_getblk(handle_t* h, inode* i, u32 block, unsigned flags);
buffer_head* ext4_inode_block_read(handle_t* h, inode* i, u32 block, unsigned flags);
int ext4_block_read_batch(inode* i, u32 block, u32 count, bool wait, buffer_head** bhs);
bool ext4_symlink_target_inline(inode* i);
void ext4_select_aops(inode* i);
void ext4_inode_vfs_flags_sync(inode* i);
extern const iomap_map_ops ext4_block_report_map_ops;
extern const iomap_map_ops ext4_block_io_map_ops;
u64 ext4_block_number_query(page_cache_mapping* m, u64 block);
int ext4_dirty_inode_write(inode* i, void* wbc);

// ---- block I/O (readpage.cpp) ----
int ext4_read_one_folio(file* f, folio* fo);
void ext4_readahead_folios(void* rq);

// ---- directories (dir.cpp, namei.cpp, hash.cpp) ----
int __ext4fs_dirhash(const inode* dir, const char* name, int len, ext4_hash_info* hinfo);
u32 ext4_dirent_len_decode(u16 v, u32 blocksize);
u16 ext4_dirent_len_encode(u32 len, u32 blocksize);
// Eight bytes of header plus the name, rounded up to a multiple of 4: a name of 1 takes 12 bytes,
// one of 5 takes 16 and one of 255 takes 264. An entry whose record is longer has slack that a new
// entry may use.
static inline u32 ext4_dirent_min_len(u32 n) { return (n + 8 + 3) & ~3u; }
static inline ext4_dirent* ext4_dirent_next(ext4_dirent* de, u32 blocksize) {
    // Follows the stored length without checking it. A length of 0 would never advance and a large
    // one would leave the block, so run ext4_check_dir_entry on the entry first. The block size is
    // needed because 65536 does not fit in the 16-bit field.
    return (ext4_dirent*)((char*)de + ext4_dirent_len_decode(de->rec_len.get(), blocksize));
}
int ext4_dirent_validate(const char* function, unsigned line, inode* dir, file* f, ext4_dirent* de,
                         buffer_head* bh, char* buf, u32 size, u32 offset);
#define ext4_check_dir_entry(dir, f, de, bh, buf, size, offset) \
    ext4_dirent_validate(__func__, __LINE__, dir, f, de, bh, buf, size, offset)
int ext4_check_all_de(inode* dir, buffer_head* bh, char* buf, u32 size);
enum ext4_dirblock_kind { EITHER = 0, INDEX = 1, DIRENT = 2, DIRENT_HTREE = 3 };
buffer_head* ext4_dirblock_read(inode* dir, u32 block, ext4_dirblock_kind kind, const char* function, unsigned line);
bool ext4_dirblock_csum_verify(inode* dir, buffer_head* bh);
ext4_dirent_tail* ext4_dirblock_tail_locate(inode* dir, char* data);
bool ext4_dx_csum_verify(inode* dir, ext4_dirent* de);
unsigned char ext4_filetype_to_dtype(super_block* sb, u8 ft);
int ext4_htree_store_name(file* f, u32 hash, u32 minor_hash, ext4_dirent* de, const char* name, int len);
int ext4_htree_gather_names(file* dir_file, u32 start_hash, u32 start_minor_hash, u32* next_hash);
int ext4_htree_store_entry(file* dir_file, inode* dir, ext4_hash_info* hinfo, ext4_dirent* de, u32 start_hash,
                           u32 start_minor_hash);
bool ext4_dir_is_hashed(inode* dir);
buffer_head* __ext4_find_entry(inode* dir, ext4_lookup_name* fname, ext4_dirent** res_dir, int* has_inline);
buffer_head* ext4_dir_find_name(inode* dir, const char* name, u32 len, ext4_dirent** res_dir, int* has_inline);
dentry* ext4_lookup(inode* dir, dentry* d, unsigned flags);
dentry* ext4_get_parent(dentry* child);
extern const file_ops ext4_dir_file_ops;
extern const inode_ops ext4_dir_inode_ops;

// ---- files (file.cpp) and links (symlink.cpp) ----
extern const file_ops ext4_regular_file_ops;
extern const inode_ops ext4_regular_file_inode_ops;
extern const inode_ops ext4_special_inode_ops;
extern const inode_ops ext4_fast_symlink_inode_ops;
extern const inode_ops ext4_symlink_inode_ops;
extern const inode_ops ext4_encrypted_symlink_inode_ops;
int ext4_file_attributes_get(const path* p, stat_result* st, u32 mask, unsigned flags);
int ext4_attributes_get(const path* p, stat_result* st, u32 mask, unsigned flags);

// ---- services of the read-write side (mballoc.cpp, orphan.cpp, sysfs.cpp) ----
int ext4_mb_setup(super_block* sb);
void ext4_mb_release_committed(super_block* sb, jbd2_transaction* t);
void ext4_mb_teardown(super_block* sb);
int ext4_init_orphan_info(super_block* sb);
void ext4_orphan_info_release(super_block* sb);
void ext4_orphans_process(super_block* sb, ext4_super_block* es);
bool ext4_orphan_file_is_empty(super_block* sb);
void ext4_orphans_present_mark(super_block* sb);
int ext4_li_register(super_block* sb, u32 first_not_zeroed);
void ext4_li_unregister(super_block* sb);
int ext4_sysfs_setup();

// ---- descriptor updates (balloc.cpp) ----
void ext4_gd_set_free_blocks(super_block* sb, ext4_group_desc* gd, u32 n);
void ext4_gd_set_free_inodes(super_block* sb, ext4_group_desc* gd, u32 n);
void ext4_gd_set_used_dirs(super_block* sb, ext4_group_desc* gd, u32 n);
void ext4_gd_set_itable_unused(super_block* sb, ext4_group_desc* gd, u32 n);
void ext4_gd_checksum_update(super_block* sb, u32 group, ext4_group_desc* gd);
void ext4_bbitmap_csum_store(super_block* sb, ext4_group_desc* gd, buffer_head* bh);
void ext4_ibitmap_csum_store(super_block* sb, ext4_group_desc* gd, buffer_head* bh);
bool ext4_ibitmap_csum_ok(super_block* sb, const ext4_group_desc* gd, buffer_head* bh);

// ---- the allocator (mballoc.cpp) ----
#define EXT4_FREE_BLOCKS_METADATA 0x0001u
#define EXT4_FREE_BLOCKS_FORGET 0x0002u
// For ranges that begin or end inside a cluster. With 16 blocks to a cluster, blocks 20 to 40
// touch clusters 1 and 2 without filling them; these flags keep a cluster that other blocks still
// use from being freed.
#define EXT4_FREE_BLOCKS_NOFREE_FIRST_CLUSTER 0x0010u
#define EXT4_FREE_BLOCKS_NOFREE_LAST_CLUSTER 0x0020u
#define EXT4_FREE_BLOCKS_RERESERVE_CLUSTER 0x0040u
u64 ext4_new_blocks(handle_t* h, inode* i, u64 goal, u32* count, int* errp);
u64 ext4_meta_blocks_alloc(handle_t* h, inode* i, u64 goal, unsigned flags, u32* count, int* errp);
// Allocation request flags.
enum : u32 {
    // These values belong to the allocator's request only. Some have the same numbers as mapping
    // or freeing flags, so a caller has to translate its flags and cannot pass them on.
    mb_hint_merge = 0x0001,        // a shorter free extent at the goal will do
    mb_hint_first = 0x0008,        // the first free extent found
    mb_hint_data = 0x0020,         // file data
    mb_hint_no_prealloc = 0x0040,  // no widening, no preallocation
    mb_hint_group_alloc = 0x0080,  // served by the locality group
    mb_hint_goal_only = 0x0100,    // the goal or nothing
    mb_hint_try_goal = 0x0200,     // the goal is worth trying first
    mb_delalloc_reserved = 0x0400, // claimed by delayed allocation already
    mb_stream_alloc = 0x0800,      // start at the stream goal
    mb_use_root_blocks = 0x1000,   // may use the super-user's reserve
    mb_use_reserved = 0x2000,      // may use the reserved-clusters pool
    mb_strict_check = 0x4000,      // free counts checked under the group lock
};
#define EXT4_MB_DELALLOC_RESERVED mb_delalloc_reserved
// What the caller wants of the allocator; len becomes what it got.
struct ext4_alloc_request {
    inode* inode;
    u32 len;
    // The wanted block and its nearest allocated neighbours in the file, with their disk places in
    // physical_left and physical_right. They let the allocator continue a neighbour's run on disk
    // and keep a widened request from covering blocks that already exist.
    u32 logical, logical_left, logical_right;
    u64 goal;
    u64 physical_left, physical_right;
    u32 flags;
};
u64 ext4_mb_allocate_blocks(handle_t* h, ext4_alloc_request* ar, int* errp);
void ext4_discard_preallocations(inode* i);
int ext4_mb_group_counts(super_block* sb, u32 group, u32* free, u32* frags, u32* first, u32* counters, int orders);
u32 ext4_mb_index_count(super_block* sb, int kind, u32 order);
void ext4_mb_stats_print(seq_file* m, super_block* sb);
u32* ext4_mb_stats_switch(super_block* sb);
u64 ext4_new_blocks_flags(handle_t* h, inode* i, u64 goal, u32* count, int* errp, unsigned flags);
int ext4_free_clusters_claim(ext4_mount_info* sbi, s64 n, unsigned flags);
bool ext4_free_clusters_available(ext4_mount_info* sbi, s64 n, unsigned flags);
void ext4_dirty_clusters_sub(super_block* sb, s64 n);
int ext4_free_blocks(handle_t* h, inode* i, u64 block, u32 count, unsigned flags);
void ext4_counters_add(super_block* sb, s64 clusters, s64 inodes, s64 dirs);
void ext4_flex_counts_add(super_block* sb, u32 group, s64 clusters, int inodes, int dirs);
#ifdef CONFIG_KTEST
struct ext4_mb_pa_hold {
    // A signal for each direction: the held task reports on one completion that it has arrived and
    // waits on the other until the test lets it go on. This fixes the order of a race that could
    // otherwise not be repeated.
    completion held, go;
};
void ext4_mb_fail_next_allocation(super_block* sb, int err);
void ext4_mb_hold_next_inode_pa(super_block* sb, ext4_mb_pa_hold* hold);
int ext4_mb_buddy_check(super_block* sb, u32 group);
unsigned long ext4_mb_buddy_cache_pages(super_block* sb, bool drop_unused);
void ext4_mb_buddy_change(super_block* sb, u32 group, u32 first, u32 len, bool used);
int ext4_mb_buddy_bit(super_block* sb, u32 group, u32 cluster);
s32 ext4_mb_fragment_order_of(super_block* sb, u32 len);
u64 ext4_mb_criterion_hits(super_block* sb, int cr);
unsigned ext4_es_shrink_for_test(super_block* sb, unsigned n);
#endif
bool ext4_alloc_retry_check(super_block* sb, int* retries);
int ext4_mb_trim_fs(super_block* sb, u64 start, u64* len, u64 minlen);
int ext4_mb_grow_group_info(super_block* sb, u32 ngroups);
int ext4_mb_caches_create(void);
struct folio;
int ext4_mb_fill_cache_folio(folio* f, u8* copy, gfp_t gfp);
void ext4_mb_exit_caches(void);
// A run of clusters [start, start + len) of a group.
typedef int (*ext4_mb_range_fn)(super_block* sb, u32 group, u32 start, u32 len, void* priv);
int ext4_mb_query_free_range(super_block* sb, u32 group, u32 first, u32 last, ext4_mb_range_fn meta_fn,
                             ext4_mb_range_fn fn, void* priv);
int ext4_mb_add_new_group(super_block* sb, u32 group, ext4_group_desc* gd);
int ext4_group_add_blocks(handle_t* h, super_block* sb, u64 block, u32 count);
// online resize (resize.cpp)
u32 ext4_backup_groups_next(super_block* sb, u32* three, u32* five, u32* seven);
int ext4_resize_begin(super_block* sb);
int verify_reserved_gdb(super_block* sb, u32 end, buffer_head* primary);
int ext4_resize_finish(super_block* sb);
int ext4_group_extend(super_block* sb, u64 n);
int ext4_group_extend_no_check(super_block* sb, u64 o, u64 add);
int ext4_resize_fs(super_block* sb, u64 n);
int ext4_convert_meta_bg(super_block* sb, inode* resize);
int ext4_group_add(super_block* sb, u32 group, u64 block_bitmap, u64 inode_bitmap, u64 inode_table, u32 blocks_count,
                   u16 reserved_blocks);
int ext4_overhead_compute(super_block* sb);

// ---- inode allocation (ialloc.cpp) ----
inode* ext4_new_inode(mount_id_map* idmap, handle_t* h, inode* dir, u16 mode, const hashed_name* name, u32 goal);
inode* __ext4_new_inode(mount_id_map* idmap, handle_t* h, inode* dir, u16 mode, const hashed_name* name, u32 goal,
                        inode* owner, u32 i_flags);
int ext4_free_inode(handle_t* h, inode* i);

// ---- writing inodes and files (inode.cpp, extents.cpp) ----
int ext4_do_update_inode(handle_t* h, inode* i, ext4_iloc* iloc);
// First half of writing an inode: finds its block and gets journal write access, leaving the
// buffer in iloc. ext4_do_update_inode then fills in the raw inode, so it must not be called
// without this step.
int ext4_reserve_inode_write(handle_t* h, inode* i, ext4_iloc* iloc);
int ext4_inode_mark_dirty_journaled(handle_t* h, inode* i, const char* func, unsigned line);
#define ext4_mark_inode_dirty(h, i) ext4_inode_mark_dirty_journaled(h, i, __func__, __LINE__)
int ext4_write_inode(inode* i, void* wbc);
void ext4_dirty_inode(inode* i, int flags);
void ext4_evict_inode(inode* i);
int ext4_setattr(mount_id_map* idmap, dentry* d, attr_change* a);
int ext4_truncate(inode* i);
void ext4_failed_write_truncate(inode* i);
int ext4_ext_remove_space(inode* i, u32 start, u32 end);
void ext4_cluster_rereserve(inode* i, u32 lblk);
int ext4_ext_truncate(handle_t* h, inode* i);
int ext4_extent_credits_ensure(handle_t* h, inode* i, int check, int extend, int revoke);
unsigned ext4_free_flags_default(inode* i);
int ext4_ext_insert_extent(handle_t* h, inode* i, u32 lblk, u64 pblk, u32 len, bool unwritten);
#define EXT4_RANGE_WRITTEN 0
#define EXT4_RANGE_UNWRITTEN 1
#define EXT4_RANGE_REMOVE 2
int ext4_ext_change_range(handle_t* h, inode* i, u32 lblk, u32 len, int what);
long ext4_file_fallocate(file* f, int mode, s64 offset, s64 len);
int ext4_convert_unwritten_extents(handle_t* h, inode* i, s64 offset, s64 len);
int ext4_convert_unwritten_extents_atomic(handle_t* h, inode* i, s64 offset, s64 len);
bool ext4_file_wants_sync(file* f, inode* i);
int ext4_blocks_write_zeroes(inode* i, u32 lblk, u64 pblk, u32 len);
int ext4_ext_credits_one_extent(inode* i, int blocks, ext4_extent_path* path);
unsigned ext4_direct_io_alignment(inode* i);
int ext4_credits_for_chunk(inode* i, int blocks);
int ext4_credits_for_metadata(inode* i, int lblocks, int pextents);
int ext4_journal_page_blocks(inode* i);
handle_t* ext4_inode_handle_begin(inode* i, unsigned line, int type, int credits, int rsv_credits,
                                  int revoke_credits);
int ext4_credits_for_page_write(inode* i, int blocks);
int ext4_folio_zero_range(inode* i, s64 from, s64 to);
int ext4_block_zero_eof(inode* i, s64 from, s64 end);
int ext4_inode_ordered_record_attach(inode* i);
void ext4_delalloc_flush_start(inode* i);
bool ext4_disksize_raise(inode* i, s64 new_size);
bool ext4_write_sizes_raise(inode* i, s64 last);
void ext4_inode_release_state(inode* i);
int ext4_change_inode_journal_flag(inode* i, bool on);
int ext4_folio_fill(inode* i, folio* f);
int ext4_folio_io(inode* i, folio* f, size_t off, u64 pblk, unsigned nblocks, u32 op);
// Write-out through I/O end records (page_io.cpp): the record of one bio
// of file data, and the bio a write-out pass gathers.
struct ext4_write_submit;
// A range of a write-out that went into unwritten extents: converted to
// written once the bios that carry it complete.
struct ext4_io_end_vec {
    list_head list;
    s64 offset;
    u64 size;
};
#define EXT4_IO_END_UNWRITTEN 0x1u
#define EXT4_IO_END_FAILED 0x2u
struct ext4_io_end {
    list_head list;     // on the inode's conversion list
    // Set aside when the write starts, because the conversion runs after the I/O, when waiting for
    // journal space could block the commit that is itself waiting for this data.
    handle_t* handle;   // reserved for the conversion
    inode* inode;
    struct bio* bio;    // finished bios kept for the deferred completion
    unsigned flag;
    // The submitter's own reference keeps the record alive between two bios. Without it, a first
    // bio that finishes early would bring the count to zero and complete the record while the next
    // bio was still being built.
    atomic_t count;     // the submitter's reference and one for each bio
    list_head list_vec;
    ext4_write_submit* submit;  // the pass waiting for it, if one does
};
struct ext4_write_submit {
    wb_control* io_wbc;
    struct bio* io_bio;
    ext4_io_end* io_end;  // the record of the handle pass
    u64 io_next_block;  // the disk block that continues the bio
    // The pass counts itself for the same reason as above: otherwise io_done could fire between
    // two records. It gives up its share only after the last one is submitted, and then waits.
    atomic_t io_pending;  // records in flight, and one for the pass itself
    completion io_done;
};
int ext4_pageio_caches_create();
void ext4_pageio_caches_destroy();
int ext4_read_ctx_pool_create();
void ext4_read_ctx_pool_destroy();
// The token must be handed back unchanged to ext4_writepages_unlock by the same task, as it
// carries the state to be restored. Calls can then nest, with each unlock undoing just its own
// lock.
unsigned ext4_writepages_lock(super_block* sb);
void ext4_writepages_unlock(super_block* sb, unsigned token);
void ext4_io_submit_setup(ext4_write_submit* io, wb_control* wbc);
void ext4_io_flush_bio(ext4_write_submit* io);
int ext4_io_end_put(ext4_io_end* io);
ext4_io_end_vec* ext4_io_end_add_vec(ext4_io_end* io);
ext4_io_end_vec* ext4_io_end_last_vec(ext4_io_end* io);
int ext4_convert_unwritten_io_end_vec(handle_t* handle, ext4_io_end* io);
void ext4_rsv_conversion_run(work_item* w);
ext4_io_end* ext4_io_end_alloc(inode* i, gfp_t gfp);
ext4_io_end* ext4_io_submit_new_end(ext4_write_submit* io, inode* i);
void ext4_io_submit_wait(ext4_write_submit* io);
void ext4_folio_submit_write(ext4_write_submit* io, folio* f, size_t len);
// Write-out of dirty folios (page_writeout.cpp): the write_pages slot of
// every mapping table.
int ext4_write_pages(page_cache_mapping* m, void* arg);
// exchanging blocks between files (extents.cpp) and defragmentation (move_extent.cpp)
u32 ext4_swap_extents(handle_t* h, inode* i1, inode* i2, u32 start1, u32 start2, u32 count, bool unwritten,
                      int* errp);
int ext4_defrag_move_range(file* of, file* df, u64 orig_start, u64 donor_start, u64 len, u64* moved);
long ext4_collapse_range(file* f, s64 offset, s64 len);
void ext4_readdir_state_free(void* state);
long ext4_insert_range(file* f, s64 offset, s64 len);
void ext4_ext_tree_init(inode* i);
// File sync (fsync.cpp).
int ext4_sync_file(file* f, s64 start, s64 end, int datasync);
int ext4_sync_without_journal(file* f, s64 start, s64 end, int datasync, bool* needs_flush);
int ext4_journal_submit_data(jbd2_inode* ji);
int ext4_journal_finish_data(jbd2_inode* ji);
int ext4_orphan_add(handle_t* h, inode* i);
int ext4_orphan_del(handle_t* h, inode* i);
extern const mapping_operations ext4_delalloc_mapping_ops, ext4_ordered_mapping_ops, ext4_journalled_mapping_ops;
extern const struct vm_area_operations ext4_file_mapped_area_ops;

// ---- directory entries (namei.cpp) ----
int __ext4_add_entry(handle_t* h, inode* dir, const char* name, u32 len, inode* i);
int ext4_dir_remove_name(handle_t* h, inode* dir, const char* name, u32 len);
int __ext4_link(inode* dir, inode* i, const char* name, u32 len, dentry* d);
int __ext4_unlink(inode* dir, const char* name, u32 len, inode* i, dentry* d);
void ext4_dir_index_flag_check(inode* dir);
int ext4_delete_entry(handle_t* h, inode* dir, ext4_dirent* de, buffer_head* bh);
u8 ext4_mode_to_filetype(super_block* sb, u16 mode);

// ---- extended attributes (xattr.cpp) ----
// The handler record of a name space: the VFS's prefix handler.
using ext4_xattr_handler_rec = xattr_prefix_handler;
extern const ext4_xattr_handler_rec* const ext4_xattr_handlers[];
long ext4_xattr_list(dentry* d, char* list, size_t size);
struct buffer_head;
void ext4_xattr_block_cache_add(mbcache* cache, buffer_head* bh);
mbcache* ext4_xattr_cache_create(void);
void ext4_xattr_cache_destroy(mbcache* cache);
// Attribute inodes whose references a caller drops once its handle ended.
struct ext4_ea_inode_list {
    // count is the number of pointers in use and room the number that fit behind the header. A
    // full list has to be replaced by a larger one, which is why ext4_xattr_delete_inode takes a
    // pointer to the caller's pointer.
    int count, room;
    inode* inodes[];
};
int ext4_xattr_delete_inode(handle_t* h, inode* i, ext4_ea_inode_list** list, int extra_credits);
void ext4_ea_inode_list_free(ext4_ea_inode_list* list);
void ext4_xattr_inode_forget(inode* ea_inode);
u32 ext4_xattr_entry_hash(const char* name, u32 name_len, const void* value, u32 size);
int ext4_sysfs_add_mount(super_block* sb);
// attributes by index and name (xattr.cpp) and the ACLs kept in them (acl.cpp)
// An attribute entry, in the inode's area or in an attribute block.
struct ext4_xattr_item {
    // The name follows the 16 bytes of the record without a closing zero, and entries are padded
    // to 4 bytes: a name of 5 gives 21 and so 24 in all. The next entry is found by that sum and
    // not by a stored length.
    u8 e_name_len;
    u8 e_name_index;
    le16 e_value_offs;
    // Not 0 when the value is too large to sit beside the entries and has an inode of its own.
    // e_value_offs then does not point at the value.
    le32 e_value_inum;
    le32 e_value_size;
    le32 e_hash;
    char e_name[];
};
static_assert(sizeof(ext4_xattr_item) == 16);
#define XATTR_CREATE 0x1
#define XATTR_REPLACE 0x2
// A value of that many zero bytes.
#define EXT4_ZERO_XATTR_VALUE ((const void*)-1)
// The name-space prefix is stored as this one-byte index and not as text, so a lookup needs both
// the index and the rest of the name. The values are on disk and cannot be renumbered.
#define EXT4_XATTR_INDEX_POSIX_ACL_ACCESS 2
#define EXT4_XATTR_INDEX_POSIX_ACL_DEFAULT 3
int ext4_xattr_value_get(inode* i, u8 index, const char* name, void* buf, size_t size);
int ext4_xattr_inode_area_get(inode* i, u8 index, const char* name, void* buf, size_t size);
int ext4_xattr_set_locked(handle_t* h, inode* i, u8 index, const char* name, const void* value, size_t size,
                          int flags);
int ext4_xattr_set(inode* i, u8 index, const char* name, const void* value, size_t size, int flags);
int ext4_xattr_set_in_handle(handle_t* h, inode* i, u8 index, const char* name, const void* value, size_t size,
                             int flags);
int ext4_xattr_credits_for_new(super_block* sb, size_t size);
// The credits of setting (or, with size 0, removing) an attribute of size bytes on i.
int ext4_xattr_credits_for_set(inode* i, size_t size, bool is_create, int* credits);
struct ext4_inode;
int ext4_xattr_ibody_check(inode* i, ext4_inode* raw);
int ext4_expand_extra_isize_ea(inode* i, int new_extra_isize, ext4_inode* raw, handle_t* h);
void ext4_extra_isize_try_grow(handle_t* h, inode* i, ext4_iloc* iloc);
posix_acl* ext4_acl_decode(const void* value, size_t size);
void* ext4_acl_encode(const posix_acl* acl, size_t* size);
void* ext4_acl_get(inode* i, int type, bool rcu);
int ext4_set_acl(mount_id_map* idmap, dentry* d, void* acl, int type);
int ext4_acl_set_in_handle(handle_t* h, inode* i, int type, posix_acl* acl, int xflags);
int ext4_acl_inherit(handle_t* h, inode* i, inode* dir);
// block-mapped files (indirect.cpp)
int ext4_ind_map_blocks(handle_t* h, inode* i, ext4_map_request* map, unsigned flags);
void ext4_ind_cut_tail(handle_t* h, inode* i);
int ext4_ind_punch_range(handle_t* h, inode* i, u32 start, u32 end);
int ext4_ind_credits_for_blocks(inode* i, int nrblocks);
int ext4_ind_truncate_credits(inode* i);
// format migration (migrate.cpp) and the control commands (ioctl.cpp)
int ext4_ext_migrate(inode* i);
int ext4_ind_migrate(inode* i);
long ext4_ioctl_entry(file* f, unsigned cmd, user_ptr<void> arg);
int ext4_es_cache_report(inode* i, fiemap_info* info, u64 start, u64 len);
// Takes the data semaphores of two inodes in one call, so that the order is settled in one place.
// Two tasks locking the same pair in opposite orders would each wait for the other forever.
// Release with ext4_double_up_write_data_sem.
void ext4_double_down_write_data_sem(inode* a, inode* b);
void ext4_inode_generation_reset(inode* i);
// The checksum seed of the inode's metadata were its generation gen.
u32 ext4_inode_csum_seed(inode* i, u32 gen);
void ext4_inode_generation_set(inode* i, u32 gen);
void ext4_double_up_write_data_sem(inode* a, inode* b);
int ext4_force_shutdown(super_block* sb, u32 mode);
void ext4_options_print(seq_file* m, super_block* sb, bool all);
int ext4_init_inode_table(super_block* sb, u32 group, bool barrier);
void ext4_sysfs_teardown();
int ext4_multi_mount_protect(super_block* sb, u64 mmp_block);
// inline data (inline.cpp)
int ext4_find_inline_data_nolock(inode* i, void* raw_inode);
int ext4_read_inline_data_buf(inode* i, char* buf, u32 len);
int ext4_read_inline_folio(inode* i, folio* f);
char* ext4_inline_link_target(inode* i);
int ext4_read_inline_dir(file* f, dir_iter_context* ctx);
buffer_head* ext4_inline_dir_lookup(inode* dir, const char* name, u32 len, ext4_dirent** res_dir);
bool empty_inline_dir(inode* dir);
int ext4_convert_inline_data(inode* i);
int ext4_inline_write_begin(inode* i, page_cache_mapping* m, s64 pos, unsigned len, folio** out);
int ext4_generic_write_inline_data(page_cache_mapping* m, inode* i, s64 pos, unsigned len, folio** out,
                                   void** fsdata, bool delayed);
int ext4_write_inline_data_end(inode* i, s64 pos, unsigned len, unsigned copied, folio* f);
int ext4_convert_inline_data_to_extent(page_cache_mapping* m, inode* i);
int ext4_inline_read_path(inode* i, folio* f);
// Sets the no-expand state for as long as the attribute lock is held, so the inline area is not
// moved meanwhile, and saves the earlier state in no_expand. The unlock needs that value, or it
// would clear a state that somebody else had set.
void ext4_inline_write_lock(inode* i, int* no_expand);
void ext4_inline_write_unlock(inode* i, int no_expand);
void ext4_inline_restore(handle_t* h, inode* i, const char* old, u32 size);
int ext4_inline_destroy(handle_t* h, inode* i);
int ext4_inline_dir_create(handle_t* h, inode* dir, inode* i);
int ext4_try_add_inline_entry(handle_t* h, inode* dir, const char* name, u32 len, inode* i);
u32 ext4_get_max_inline_size(inode* i);
int ext4_delete_inline_entry(handle_t* h, inode* dir, ext4_dirent* de, buffer_head* rb);
int ext4_inline_set_entry(handle_t* h, inode* dir, ext4_dirent* de, buffer_head* rb, inode* i);
int ext4_inline_dir_parent_record(handle_t* h, inode* dir, inode* parent);
int ext4_inlinedir_to_tree(file* f, inode* dir, ext4_hash_info* hinfo, u32 start_hash, u32 start_minor_hash,
                           int* has_inline);
u64* ext4_readdir_cookie(file* f);
int ext4_convert_inline_data_nolock(handle_t* h, inode* i, const char* old, u32 size, u32 n);
int ext4_inline_data_truncate(inode* i, int* has_inline);
int ext4_inline_mapping_report(inode* i, iomap_extent* m);
int ext4_create_inline_data(handle_t* h, inode* i, u32 len);
int ext4_update_inline_data(handle_t* h, inode* i, u32 len);
int ext4_inline_prepare(handle_t* h, inode* i, u32 len);
void ext4_write_inline_data_buf(inode* i, u8* raw, const char* buf, u32 pos, u32 len);
int ext4_find_dest_de(inode* dir, char* buf, u32 size, const char* name, u32 len, ext4_dirent** slot);
int ext4_add_dirent_to_inline(inode* dir, char* buf, u32 size, const char* name, u32 len, inode* i);
void ext4_inline_region_extend_last(char* buf, u32 old_size, u32 new_size);
int ext4_generic_delete_entry(inode* dir, ext4_dirent* de_del, char* buf, u32 size);
int ext4_handle_dirty_dirblock(handle_t* h, inode* dir, buffer_head* bh);
int ext4_handle_dirty_dx_node(handle_t* h, inode* dir, buffer_head* bh);
int ext4_dirblock_init_dots(handle_t* h, inode* i, buffer_head* bh, u32 parent_ino, const char* carried,
                            u32 carried_size);
// the space-map query (fsmap.cpp): physical and length in blocks
struct ext4_fsmap_head_rec {
    u32 fmr_device, fmr_flags;
    u64 fmr_physical, fmr_owner, fmr_offset, fmr_length;
};
struct ext4_fsmap_request {
    u32 fmh_iflags, fmh_oflags, fmh_count, fmh_entries;
    // The low and the high end of the query, in that order. A long answer is fetched in pieces by
    // putting the last record received into the low key of the next call.
    ext4_fsmap_head_rec fmh_keys[2];
};
using ext4_fsmap_format_fn = int (*)(const ext4_fsmap_head_rec* rec, void* arg);
int ext4_space_map_query(super_block* sb, ext4_fsmap_request* head, ext4_fsmap_format_fn fn, void* arg);
void ext4_mmp_stop(super_block* sb);
int ext4_file_attr_flags_get(dentry* d, void* fa);
int ext4_file_attr_flags_set(dentry* d, void* fa);
void ext4_sysfs_remove_mount(super_block* sb);
// fast commits (fast_commit.cpp)
enum {
    EXT4_FC_REASON_XATTR = 0, EXT4_FC_REASON_CROSS_RENAME, EXT4_FC_REASON_JOURNAL_FLAG_CHANGE,
    EXT4_FC_REASON_NOMEM, EXT4_FC_REASON_SWAP_BOOT, EXT4_FC_REASON_RESIZE, EXT4_FC_REASON_RENAME_DIR,
    EXT4_FC_REASON_FALLOC_RANGE, EXT4_FC_REASON_INODE_JOURNAL_DATA, EXT4_FC_REASON_ENCRYPTED_FILENAME,
    // The last name is the number of reasons, 13, and can size a table indexed by reason. New
    // reasons go in before it, so that it stays the count.
    EXT4_FC_REASON_MIGRATE, EXT4_FC_REASON_VERITY, EXT4_FC_REASON_MOVE_EXT, EXT4_FC_REASON_MAX
};
// The note calls record what a fast commit has to write in place of whole metadata blocks. They
// take the handle because a note belongs to its transaction; a change left without a note would be
// missing after a replay.
void ext4_fc_note_inode(handle_t* h, inode* i);
void ext4_fc_note_range(handle_t* h, inode* i, u32 start, u32 end);
void ext4_fc_note_create(handle_t* h, dentry* d);
void ext4_fc_note_link(handle_t* h, dentry* d);
void ext4_fc_note_unlink(handle_t* h, dentry* d);
void __ext4_fc_note_create(handle_t* h, inode* i, dentry* d);
void __ext4_fc_note_link(handle_t* h, inode* i, dentry* d);
void __ext4_fc_note_unlink(handle_t* h, inode* i, dentry* d);
// For changes that the notes cannot express, such as the reasons listed above. The transaction
// must then end in a full commit, so this has to be called while the handle that makes the change
// is still open.
void ext4_fc_disqualify(super_block* sb, int reason, handle_t* h);
int ext4_fc_run_commit(jbd2_journal* j, u32 tid);
void ext4_fc_inode_setup(inode* i);
void ext4_fc_forget_inode(inode* i);
int ext4_fc_register(super_block* sb, jbd2_journal* j);
void ext4_fc_unregister(ext4_mount_info* sbi);
int ext4_fc_stats_show(seq_file* m, void* v);
void ext4_fc_caches_destroy();
int ext4_fc_caches_create();
bool ext4_fc_region_excluded(super_block* sb, u64 block);
int ext4_fc_add_region(super_block* sb, u32 ino, u32 lblk, u64 pblk, u32 len, bool replaying);
void ext4_fc_replay_end(super_block* sb);
int ext4_mark_inode_used(super_block* sb, u32 ino);
buffer_head* ext4_read_inode_bitmap(super_block* sb, u32 group);
u64 ext4_sum_free_inodes(super_block* sb);
u64 ext4_sum_used_dirs(super_block* sb);
inode* ext4_orphan_get(super_block* sb, u32 ino);
int ext4_new_dir_first_block(handle_t* h, inode* dir, inode* i);
void ext4_mb_mark_bb(super_block* sb, u64 block, u32 len, bool state);
u64 ext4_mb_replay_new_blocks(ext4_alloc_request* ar, int* errp);
// replay operations of the extent tree (extents.cpp)
int ext4_ext_replay_update_ex(inode* i, u32 start, u32 len, u64 pblk, bool unwritten);
// A replay can be cut short by another crash and start again from the beginning, so the replay
// operations have to give the same result when they run a second time on blocks they have already
// changed.
void ext4_ext_replay_shrink_inode(inode* i, u32 end);
int ext4_ext_replay_set_iblocks(inode* i);
int ext4_ext_replay_free_blocks(inode* i);
