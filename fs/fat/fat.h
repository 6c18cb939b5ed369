// FAT: the volume, its allocation table, directories of 32-byte entries
// and inodes built from them; the long-name flavour "vfat".
#pragma once

#include <orvex/buffer_head.h>
#include <orvex/exportfs.h>
#include <orvex/pagemap.h>
#include <orvex/fs.h>
#include <orvex/list.h>
#include <orvex/mutex.h>
#include <orvex/nls.h>
#include <orvex/ratelimit.h>
#include <orvex/rwsem.h>
#include <orvex/spinlock.h>
#include <orvex/types.h>

#define MSDOS_SUPER_MAGIC 0x4d44
#define FAT_ROOT_INO 1
#define FAT_SB_NODIRATIME 0x800ul  // no access-time updates of directories
#define FAT_FSINFO_INO 2
#define FAT_MAX_DIR_ENTRIES 65536
#define FAT_MAX_DIR_SIZE (FAT_MAX_DIR_ENTRIES * 32)

#define S_IRUGO 0444
#define S_IWUGO 0222
#define S_IXUGO 0111

// Entry attributes.
#define ATTR_NONE 0
// Set for a read-only entry. fat_mode_of turns it into missing write bits, and fat_attrs_of builds
// it back from the mode where fat_ro_expressible allows that.
#define ATTR_RO 0x01
#define ATTR_HIDDEN 0x02
#define ATTR_SYS 0x04
#define ATTR_VOLUME 0x08
#define ATTR_DIR 0x10
#define ATTR_ARCH 0x20
// The attributes that a Unix mode cannot carry, 0x2e together. fat_save_attrs keeps these bits in
// i_attrs so that they survive being written back.
#define ATTR_UNUSED (ATTR_VOLUME | ATTR_ARCH | ATTR_SYS | ATTR_HIDDEN)
// All four bits at once, 0x0f, mark a long-name slot instead of a real entry, so compare the whole
// combination: a plain test for ATTR_VOLUME matches slots too.
#define ATTR_EXT (ATTR_RO | ATTR_HIDDEN | ATTR_SYS | ATTR_VOLUME)

// Bits of the lcase byte: the base or the extension of a short name is shown in lower case
// although it is stored in upper case.
#define CASE_LOWER_BASE 0x08
#define CASE_LOWER_EXT 0x10

#define DELETED_FLAG 0xe5
// True for a slot that was never used (first byte 0) or was deleted (0xe5). The argument is
// evaluated twice and must point to unsigned bytes: through a signed char 0xe5 reads as -27 and
// never equals DELETED_FLAG.
#define IS_FREE(n) (!*(n) || *(n) == DELETED_FLAG)
#define MSDOS_NAME 11
// Padded with spaces to MSDOS_NAME bytes, so it compares directly with the on-disk name field,
// which has no terminator.
#define MSDOS_DOT ".          "
#define MSDOS_DOTDOT "..         "

// End of chain, as every width reads it.
#define FAT_START_ENT 2
// A zero entry means a free cluster. This cannot clash with a link, since cluster numbers start at
// FAT_START_ENT.
#define FAT_ENT_FREE 0
#define FAT_ENT_EOF 0x0fffffff
#define BAD_FAT12 0xff7
#define BAD_FAT16 0xfff7
#define BAD_FAT32 0x0ffffff7
#define EOF_FAT12 0xfff
#define EOF_FAT16 0xffff
#define EOF_FAT32 0x0fffffff
// In each width the highest cluster limit lies below the bad mark, and that below the end mark:
// 0xff4, 0xff7 and 0xfff for FAT12. A link can therefore not be mistaken for a marker.
#define MAX_FAT12 0xff4
#define MAX_FAT16 0xfff4
#define MAX_FAT32 0x0ffffff6

#define FSINFO_SIG1 0x41615252
#define FSINFO_SIG2 0x61417272

// The FSINFO sector of FAT32 (little-endian words).
struct fat_fsinfo {
    u32 signature1;
    u32 reserved1[120];
    u32 signature2;
    u32 free_clusters;  // 0xFFFFFFFF: unknown
    u32 next_cluster;   // the next-free hint; 0xFFFFFFFF: unknown
    u32 reserved2[4];
} __attribute__((packed));
static_assert(__builtin_offsetof(fat_fsinfo, signature2) == 484 && __builtin_offsetof(fat_fsinfo, next_cluster) == 492);

// Long names.
#define FAT_LFN_LEN 255
// A name of 255 units needs 20 slots of 13 units (19 hold just 247), and the short entry that
// follows them makes 21.
#define MSDOS_SLOTS 21
// Room for 20 full slots and a terminator: 20 * 13 + 1 = 261 units, or 522 bytes. This exceeds
// FAT_LFN_LEN because the last slot is counted whole.
#define FAT_MAX_UNI_CHARS ((MSDOS_SLOTS - 1) * 13 + 1)
#define FAT_MAX_UNI_SIZE (FAT_MAX_UNI_CHARS * 2)
// Eight base characters, three of extension and the dot, each grown to the longest encoding of the
// character set, plus the terminating zero.
#define FAT_MAX_SHORT_SIZE ((8 + 3 + 1) * NLS_MAX_CHARSET_SIZE + 1)
#define LAST_LONG_ENTRY 0x40

// Readdir ioctls and file ioctls.
#define VFAT_IOCTL_READDIR_BOTH 0x42187201u
#define VFAT_IOCTL_READDIR_SHORT 0x42187202u
#define FAT_IOCTL_GET_ATTRIBUTES 0x40047210u
#define FAT_IOCTL_SET_ATTRIBUTES 0x80047211u
#define FAT_IOCTL_GET_VOLUME_ID 0x40047213u
#define FITRIM_IOCTL 0xc0185879u

// Error policies.
#define FAT_ERRORS_CONT 1
#define FAT_ERRORS_PANIC 2
#define FAT_ERRORS_RO 3

#define FAT_NFS_STALE_RW 1
#define FAT_NFS_NOSTALE_RO 2

// Short-name rules: display in the low byte, creation in the high byte.
#define VFAT_SFN_DISPLAY_LOWER 0x0001
// One display bit and one creation bit are combined in the shortname option: WIN95 display with
// WINNT creation is 0x0002 | 0x0200 = 0x0202.
#define VFAT_SFN_DISPLAY_WIN95 0x0002
#define VFAT_SFN_DISPLAY_WINNT 0x0004
#define VFAT_SFN_CREATE_WIN95 0x0100
#define VFAT_SFN_CREATE_WINNT 0x0200

// Option flags.
#define FATF_QUIET 0x8000
#define FATF_SHOWEXEC 0x4000
#define FATF_SYS_IMMUTABLE 0x2000
#define FATF_DOTSOK 0x1000
#define FATF_ISVFAT 0x0800
#define FATF_UTF8 0x0400
#define FATF_UNI_XLATE 0x0200
#define FATF_NUMTAIL 0x0100
#define FATF_FLUSH 0x0080
#define FATF_NOCASE 0x0040
#define FATF_USEFREE 0x0020
#define FATF_TZ_SET 0x0010
#define FATF_RODIR 0x0008
#define FATF_DISCARD 0x0004
#define FATF_DOS1XFLOPPY 0x0002
#define FATF_DEBUG 0x0001

struct fat_options {
    kuid_t fs_uid;
    kgid_t fs_gid;
    // Permission bits to take away, for files here and for directories in fs_dmask. They also
    // decide, in fat_ro_expressible, whether the mode can show the read-only attribute.
    u16 fs_fmask;
    u16 fs_dmask;
    u16 codepage;
    s32 time_offset;
    char* iocharset;
    u16 shortname;
    char name_check;
    u8 errors;
    u8 nfs;
    u16 allow_utime;
    u16 flags;
};

struct fat_ent_ops;
struct fsctx_param;
struct fs_param_spec;
struct fat_volume {
    u16 sec_per_clus;
    u16 cluster_bits;
    u32 cluster_size;
    u8 fats;
    u8 fat_bits;
    u16 fat_start;
    u32 fat_length;
    u32 dir_start;
    u16 dir_entries;
    // The block where cluster 2, the first data cluster, begins; fat_clus_to_blknr counts from
    // here.
    u32 data_start;
    // One past the highest valid cluster number, as fat_valid_entry tests it: with 100 here,
    // clusters 2 to 99 are valid.
    u32 max_cluster;
    u32 root_cluster;
    u32 fsinfo_sector;
    mutex fat_lock;
    mutex nfs_build_inode_lock;
    mutex s_lock;  // the namespace lock
    u32 prev_free;
    u32 free_clusters;
    u32 free_clus_valid;
    fat_options options;
    nls_charset* nls_disk;
    nls_charset* nls_io;
    const inode_ops* dir_ops;
    u32 dir_per_block;
    u32 dir_per_block_bits;
    u32 vol_id;
    int fatent_shift;
    const fat_ent_ops* fatent_ops;
    inode* fat_inode;
    inode* fsinfo_inode;
    ratelimit_state ratelimit;
    spinlock_t inode_hash_lock;
    hlist_head inode_hashtable[256];
    spinlock_t dir_hash_lock;
    hlist_head dir_hashtable[256];
    u32 dirty;
    rcu_head rcu;
};

struct fat_inode_info {
    spinlock_t cache_lru_lock;
    list_head cache_lru;
    int nr_caches;
    u32 cache_valid_id;
    s64 mmu_private;  // init_size: bytes allocated and initialised
    u32 i_start;
    u32 i_logstart;
    // Holds just what the mode cannot tell: the ATTR_UNUSED bits, and ATTR_RO only where
    // fat_ro_expressible is false. Read the full attributes through fat_attrs_of.
    u32 i_attrs;
    s64 i_pos;
    hlist_node i_fat_hash;
    hlist_node i_dir_hash;
    rw_semaphore truncate_lock;
    timespec64 i_crtime;
    mmb meta;  // directory and FAT blocks this inode owns
    // Embedded, not pointed to: MSDOS_I steps back from this member to the enclosing structure, so
    // it may be given only inodes that live inside a fat_inode_info.
    inode vfs_inode;
};

struct fat_entry_loc {
    s64 i_pos;
    s64 slot_off;
    int nr_slots;
    struct fat_dir_entry* de;
    buffer_head* bh;
};

// On-disk records (little-endian).
struct fat_dir_entry {
    u8 name[MSDOS_NAME];
    u8 attr;
    u8 lcase;
    u8 ctime_cs;
    u16 ctime;
    u16 cdate;
    u16 adate;
    // The upper 16 bits of the first cluster, with the lower ones in start. They count only on
    // FAT32; fat_get_start ignores them on the other widths.
    u16 starthi;
    u16 time, date, start;
    u32 size;
} __attribute__((packed));
static_assert(sizeof(fat_dir_entry) == 32);

// A slot overlays a fat_dir_entry. attr falls at offset 11 and start at offset 26 in both, so attr
// can be read before it is known which kind the record is.
struct fat_lfn_slot {
    u8 id;
    // The 13 UTF-16 units are split 5, 6 and 2 around the fixed fields. This part begins at the
    // odd offset 1, hence bytes and not u16: read the units with get_le16.
    u8 name0_4[10];
    u8 attr;
    u8 reserved;
    // The fat_checksum of the short name these slots belong to. A mismatch shows that the short
    // entry was changed without its long name.
    u8 alias_checksum;
    u8 name5_10[12];
    u16 start;
    u8 name11_12[4];
} __attribute__((packed));
static_assert(sizeof(fat_lfn_slot) == 32);

static inline void brelse(buffer_head* bh) {
    // A null buffer is accepted, so error paths can release one they never obtained.
    if (bh) __brelse(bh);
}

// Swaps the bytes unconditionally and is its own inverse, so the same call serves both directions:
// fat_get_start reads with it and fat_set_start writes with it.
static inline u16 le16(u16 v) { return __builtin_bswap16(v); }
static inline u32 le32(u32 v) { return __builtin_bswap32(v); }
// Builds the value byte by byte, so the pointer needs no alignment and the result does not depend
// on the host's byte order.
static inline u16 get_le16(const void* p) {
    const u8* b = (const u8*)p;
    return (u16)(b[0] | b[1] << 8);
}
static inline u32 get_le32(const void* p) {
    const u8* b = (const u8*)p;
    // Each byte is widened to u32 before the shift; as a plain int, a top byte of 0x80 or more
    // would be shifted into the sign bit.
    return (u32)b[0] | (u32)b[1] << 8 | (u32)b[2] << 16 | (u32)b[3] << 24;
}
static inline void put_le16(void* p, u16 v) {
    u8* b = (u8*)p;
    b[0] = (u8)v;
    b[1] = (u8)(v >> 8);
}
static inline void put_le32(void* p, u32 v) {
    u8* b = (u8*)p;
    b[0] = (u8)v;
    b[1] = (u8)(v >> 8);
    b[2] = (u8)(v >> 16);
    b[3] = (u8)(v >> 24);
}

static inline fat_volume* MSDOS_SB(super_block* sb) { return (fat_volume*)sb->s_fs_info; }
static inline fat_inode_info* MSDOS_I(inode* i) { return container_of(i, fat_inode_info, vfs_inode); }
// Dirties a device buffer the inode owns (written at its fsync).
static inline void fat_mark_meta_dirty(buffer_head* bh, inode* owner) { mmb_mark_buffer_dirty(bh, &MSDOS_I(owner)->meta); }

static inline bool is_fat12(const fat_volume* v) { return v->fat_bits == 12; }
static inline bool is_fat16(const fat_volume* v) { return v->fat_bits == 16; }
static inline bool is_fat32(const fat_volume* v) { return v->fat_bits == 32; }

static inline u32 fat_clus_to_blknr(const fat_volume* v, u32 clus) {
    // Cluster 2 is the first one with data. With 8 sectors per cluster and data_start 1000,
    // cluster 5 gives 3 * 8 + 1000 = 1024. Clusters 0 and 1 would wrap around, so check the number
    // with fat_valid_entry first.
    return (u32)(clus - 2) * v->sec_per_clus + v->data_start;
}
static inline bool fat_valid_entry(const fat_volume* v, u32 entry) {
    // Turns down the free mark 0, the reserved 1 and, as max_cluster is an exclusive bound below
    // them, the bad and end marks.
    return entry >= 2 && entry < v->max_cluster;
}
static inline u32 fat_get_start(const fat_volume* v, const fat_dir_entry* de) {
    u32 c = le16(de->start);
    // A starthi of 0x0001 with a start of 0x0005 gives cluster 0x10005.
    if (is_fat32(v)) c |= (u32)le16(de->starthi) << 16;
    return c;
}
static inline void fat_set_start(fat_dir_entry* de, u32 clus) {
    de->start = le16((u16)clus);
    // Written for every width; FAT12 and FAT16 cluster numbers fit in 16 bits, so the upper half
    // is zero there.
    de->starthi = le16((u16)(clus >> 16));
}
// Tells whether clear write bits in the mode can stand for ATTR_RO. They can if the mask leaves at
// least one write bit: fs_fmask 0022 leaves 0200, so yes; 0222 leaves none, and every file would
// look read-only. Directories qualify only with FATF_RODIR. It reads i_mode, so the mode must be
// set before.
static inline int fat_ro_expressible(inode* i) {
    fat_volume* v = MSDOS_SB(i->i_sb);
    u16 mask;
    if (S_ISDIR(i->i_mode)) {
        if (!(v->options.flags & FATF_RODIR)) return 0;
        mask = ~v->options.fs_dmask;
    } else {
        mask = ~v->options.fs_fmask;
    }
    return (mask & 0222) != 0;
}
static inline u16 fat_mode_of(fat_volume* v, u8 attrs, u16 mode) {
    // ATTR_RO removes all write bits, except on a directory without FATF_RODIR, where it is
    // ignored. A read-only file with mode 0777 and fs_fmask 0022 ends as 0555; without the
    // attribute it would be 0755.
    if ((attrs & ATTR_RO) && !((attrs & ATTR_DIR) && !(v->options.flags & FATF_RODIR))) mode &= ~0222;
    if (attrs & ATTR_DIR) return (mode & ~v->options.fs_dmask) | S_IFDIR;
    return (mode & ~v->options.fs_fmask) | S_IFREG;
}
// The reverse of fat_mode_of and fat_save_attrs: saved bits come from i_attrs, the directory bit
// from the file type, and ATTR_RO from the absence of every write bit, if the mode can express it.
static inline u8 fat_attrs_of(inode* i) {
    u8 attrs = (u8)MSDOS_I(i)->i_attrs;
    if (S_ISDIR(i->i_mode)) attrs |= ATTR_DIR;
    if (fat_ro_expressible(i) && !(i->i_mode & 0222)) attrs |= ATTR_RO;
    return attrs;
}
static inline void fat_save_attrs(inode* i, u8 attrs) {
    // ATTR_RO is dropped where the mode will supply it; otherwise a stale copy would keep a file
    // read-only after chmod made it writable. Attributes 0x21 are saved as 0x20 with fs_fmask
    // 0022, but as 0x21 with 0222, where the mode has no room for the bit.
    if (fat_ro_expressible(i)) MSDOS_I(i)->i_attrs = attrs & ATTR_UNUSED;
    else MSDOS_I(i)->i_attrs = attrs & (ATTR_UNUSED | ATTR_RO);
}
static inline u8 fat_checksum(const u8* name) {
    u8 s = name[0];
    // Rotates the 8-bit sum right by one, then adds the next byte. From 0x41 ('A') and a space,
    // 0x20, comes 0xa0 + 0x20 = 0xc0. All 11 padded bytes count, and the cast discards the
    // carries.
    for (int i = 1; i < MSDOS_NAME; i++) s = (u8)((s << 7) + (s >> 1) + name[i]);
    return s;
}
static inline bool fat_inode_sync(inode* i) { return (i->i_sb->s_flags & SB_SYNCHRONOUS) || (i->i_attr_flags & INODE_FL_SYNC); }
// Wider than fat_inode_sync: it also holds when only directory changes were asked to be
// synchronous, by mount or by inode flag.
static inline bool fat_dir_sync(inode* i) {
    return fat_inode_sync(i) || (i->i_sb->s_flags & SB_DIRSYNC) || (i->i_attr_flags & INODE_FL_DIRSYNC);
}
// Changes of the inode's clusters are written at once: a synchronous inode,
// or a directory whose changes are synchronous.
static inline bool fat_needs_sync(inode* i) { return fat_inode_sync(i) || (S_ISDIR(i->i_mode) && fat_dir_sync(i)); }

// ---- FAT entries (fatent.cpp) ----
struct fat_ent_cursor {
    int entry;
    union {
        // Two byte pointers, because a 12-bit entry spans two bytes that may lie in different
        // blocks. Entry 341 starts at byte 341 + 170 = 511, so with 512-byte blocks its second
        // byte is in the next one; this is also why bhs has two places.
        u8* ent12_p[2];
        u16* ent16_p;
        u32* ent32_p;
    } u;
    int nr_bhs;
    buffer_head* bhs[2];
    inode* fat_inode;
};
// Must come before the first fat_ent_release, which trusts nr_bhs and would otherwise release
// stray pointers.
static inline void fatent_init(fat_ent_cursor* fe) {
    fe->nr_bhs = 0;
    fe->entry = 0;
    fe->u.ent32_p = nullptr;
    fe->bhs[0] = fe->bhs[1] = nullptr;
    fe->fat_inode = nullptr;
}
// Moves the cursor but keeps its buffers, so fat_ent_release is still due at the end. The entry
// pointer is cleared because it belonged to the previous entry.
static inline void fatent_set_entry(fat_ent_cursor* fe, int entry) {
    fe->entry = entry;
    fe->u.ent32_p = nullptr;
}
// Drops the buffers and resets the count, so a second call releases nothing. entry and fat_inode
// stay as they were.
static inline void fat_ent_release(fat_ent_cursor* fe) {
    for (int i = 0; i < fe->nr_bhs; i++) brelse(fe->bhs[i]);
    fe->u.ent32_p = nullptr;
    fe->bhs[0] = fe->bhs[1] = nullptr;
    fe->nr_bhs = 0;
}
void fat_ent_setup(super_block* sb);
int fat_ent_read(inode* i, fat_ent_cursor* fe, int entry);
int fat_ent_store(inode* i, fat_ent_cursor* fe, int new_val, int wait);
int fat_claim_clusters(inode* i, int* cluster, int nr_cluster);
int fat_free_clusters(inode* i, int cluster);
int fat_count_free(super_block* sb);
int fat_clusters_flush(super_block* sb);
void fat_fsinfo_touch(super_block* sb);
int fat_trim_free_space(inode* i, u64* start, u64* len, u64 minlen);

// ---- cluster cache and mapping (cache.cpp) ----
void fat_cache_drop_all(inode* i);
int fat_get_cluster(inode* i, int cluster, int* fclus, int* dclus);
int fat_get_mapped_cluster(inode* i, u64 sector, u64 last_block, unsigned long* mapped_blocks, u64* bmap);
int fat_map_sector(inode* i, u64 sector, u64* phys, unsigned long* mapped_blocks, int create, bool from_bmap);
int fat_chain_add(inode* i, int new_dclus, int nr_cluster);
int fat_cache_init();

// ---- directories (dir.cpp) ----
int fat_find_by_name(inode* dir, const unsigned char* name, int name_len, fat_entry_loc* sinfo);
int fat_dir_is_empty(inode* dir);
int fat_subdir_count(inode* dir);
int fat_find_short_name(inode* dir, const unsigned char* name, fat_entry_loc* sinfo);
int fat_find_by_start(inode* dir, int i_logstart, fat_entry_loc* sinfo);
int fat_find_dotdot(inode* dir, buffer_head** bh, fat_dir_entry** de);
int fat_make_dir_cluster(inode* dir, timespec64* ts);
int fat_add_entries(inode* dir, void* slots, int nr_slots, fat_entry_loc* sinfo);
int fat_delete_entries(inode* dir, fat_entry_loc* sinfo);
extern const file_ops fat_dir_operations;

// ---- inodes and files (inode.cpp, file.cpp) ----
inode* fat_find_inode(super_block* sb, s64 i_pos);
inode* fat_inode_for_entry(super_block* sb, fat_dir_entry* de, s64 i_pos);
void fat_hash_at(inode* i, s64 i_pos);
void fat_unhash(inode* i);
int fat_write_entry_sync(inode* i);
int fat_write_entry(inode* i, int wait);
// Writes the inode into its entry's buffer now, dirtied for the directory's
// fsync, without waiting.
int fat_fill_entry(inode* i, inode* dir);
int fat_mount_volume(super_block* sb, fs_context* fc, void (*setup)(super_block*));
int fat_flush_now(super_block* sb, inode* i1, inode* i2);
int fat_map_block(inode* i, u64 iblock, buffer_head* bh, int create);
int fat_fileattr_get(dentry* d, void* fa);
void fat_cut_to(inode* i, s64 offset);
int fat_setattr(mount_id_map* idmap, dentry* d, attr_change* a);
int fat_getattr(const path* p, stat_result* st, u32 mask, unsigned flags);
int fat_touch_time(inode* i, int kind, int flags);
int fat_file_fsync(file* f, s64 start, s64 end, int datasync);
long fat_generic_ioctl(file* f, unsigned cmd, user_ptr<void> arg);
int fat_stamp_times(inode* i, timespec64* now, int flags);
extern const file_ops fat_file_operations;
extern const inode_ops fat_file_inode_operations;
extern const mapping_operations fat_aops;

// ---- volume services (misc.cpp) ----
__printf(3, 4) void fat_log(super_block* sb, const char* level, const char* fmt, ...);
__printf(3, 4) void fat_volume_error(super_block* sb, int report, const char* fmt, ...);
#define fat_volume_error_report(sb, fmt, ...) fat_volume_error(sb, 1, fmt, ##__VA_ARGS__)
// The rate limit only decides the report argument; fat_volume_error is called every time, even
// when the message is held back. sb is evaluated twice.
#define fat_volume_error_limited(sb, fmt, ...) fat_volume_error(sb, __ratelimit(&MSDOS_SB(sb)->ratelimit), fmt, ##__VA_ARGS__)
s64 fat_tz_offset(const fat_volume* v);
void fat_time_to_unix(fat_volume* v, timespec64* ts, u16 time, u16 date, u8 time_cs);
void unix_to_fat_time(fat_volume* v, timespec64* ts, u16* time, u16* date, u8* time_cs);
int fat_sync_bhs(buffer_head** bhs, int nr_bhs);
buffer_head* fat_sb_bread(super_block* sb, u64 block);
buffer_head* fat_sb_getblk(super_block* sb, u64 block);
int fat_uni_to_iocharset(super_block* sb, const wchar_t16* uni, unsigned char* buf, int size);

// ---- mount (inode.cpp) and the long-name flavour (namei_vfat.cpp) ----
int fat_init_fs_context(fs_context* fc, bool is_vfat);
int fat_parse_option(fs_context* fc, fsctx_param* param, bool is_vfat);
int fat_volume_remount(fs_context* fc);
void fat_free_context(fs_context* fc);
int fat_inode_init();
extern const fs_param_spec* const fat_param_tables[2];

// ---- file handles (nfs.cpp) ----
extern const export_ops fat_export_ops;
extern const export_ops fat_export_ops_nostale;
