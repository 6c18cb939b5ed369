// FAT volumes and inodes: the mount with its options and boot-sector
// checks, the super-block operations, inodes found by directory position
// and written back into their entries, and the page-cache I/O of files
// through the cluster map.
#include <orvex/bio.h>
#include <orvex/blkdev.h>
#include <orvex/bug.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/fs_parser.h>
#include <orvex/init.h>
#include <orvex/pagemap.h>
#include <orvex/random.h>
#include <orvex/sched.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/writeback.h>

#include "fat.h"

namespace {

// Slab cache that every fat_inode_info comes from; fat_inode_init creates it, and fat_alloc_inode
// and fat_free_inode are its two users here.
kmem_cache* fat_inode_cachep;
// Told apart by address, not by text: each release of an iocharset string first compares the
// pointer with this array and calls kfree only if they differ. A user who passes the same name as
// an option has a separate heap copy, and that one is freed.
char fat_default_iocharset[] = "iso8859-1";

struct fat_dos1_geometry {
    unsigned nr_sectors, sec_per_clus, dir_entries, media, fat_length;
};
const fat_dos1_geometry floppy_defaults[] = {
    {320, 1, 64, 0xFE, 1},
    {360, 1, 64, 0xFC, 2},
    {640, 2, 112, 0xFF, 1},
    {720, 2, 112, 0xFD, 2},
};

// The decoded boot-sector fields.
struct fat_boot_record {
    // The 16-bit and 32-bit layouts overlap from byte 0x24 on, so both sets of fields are filled
    // from the same bytes. Only the set that matches the FAT type means anything; fat_mount_volume
    // makes that choice.
    u16 fat_sector_size;
    u8 fat_sec_per_clus;
    u16 fat_reserved;
    u8 fat_fats;
    u16 fat_dir_entries;
    u16 fat_sectors;
    // Zero here together with a non-zero fat32_length is what marks a volume as FAT32.
    u16 fat_fat_length;
    u32 fat_total_sect;
    u8 fat16_state;
    u32 fat16_vol_id;
    u32 fat32_length;
    u32 fat32_root_cluster;
    u16 fat32_info_sector;
    u8 fat32_state;
    u32 fat32_vol_id;
};

inline bool fat_valid_media(u8 media) { return 0xf8 <= media || media == 0xf0; }
// The test for zero comes first because 0 & (0 - 1) is also 0. For 8 the mask gives 8 & 7 = 0,
// while 12 & 11 = 8 shows that 12 is not a power of two.
inline bool is_power_of_2(unsigned n) { return n && !(n & (n - 1)); }

// ---- the position hash ----

inline unsigned long fat_hash(s64 i_pos) { return ((u32)i_pos * 0x61C88647u) >> 24; }

void dir_hash_init(super_block* sb) {
    fat_volume* v = MSDOS_SB(sb);
    spin_lock_init(&v->dir_hash_lock);
    for (auto& h : v->dir_hashtable) INIT_HLIST_HEAD(&h);
}

void fat_hash_init(super_block* sb) {
    fat_volume* v = MSDOS_SB(sb);
    spin_lock_init(&v->inode_hash_lock);
    for (auto& h : v->inode_hashtable) INIT_HLIST_HEAD(&h);
}

}  // namespace

// Makes an inode findable by the place of its short entry, and a directory also by its first
// cluster when NFS export is on. i_logstart must be set before the call, since it selects the
// directory bucket. An inode that moves to another entry has to go through fat_unhash first,
// because a node can sit in one list only.
void fat_hash_at(inode* i, s64 i_pos) {
    fat_volume* v = MSDOS_SB(i->i_sb);
    // The root has no entry in any directory, so it gets no position and stays out of this table.
    if (i->i_number != FAT_ROOT_INO) {
        hlist_head* head = v->inode_hashtable + fat_hash(i_pos);
        spin_lock(&v->inode_hash_lock);
        // The position changes under the same lock that fat_store_entry holds when it compares the
        // position again, so a writer sees either the old place or the new one.
        MSDOS_I(i)->i_pos = i_pos;
        hlist_add_head(&MSDOS_I(i)->i_fat_hash, head);
        spin_unlock(&v->inode_hash_lock);
    }
    // Directories are found by their first cluster for file handles.
    if (S_ISDIR(i->i_mode) && v->options.nfs) {
        hlist_head* d_head = v->dir_hashtable + fat_hash(MSDOS_I(i)->i_logstart);
        spin_lock(&v->dir_hash_lock);
        hlist_add_head(&MSDOS_I(i)->i_dir_hash, d_head);
        spin_unlock(&v->dir_hash_lock);
    }
}

// Reverses fat_hash_at. Position 0 means the inode has no entry, so from here on fat_store_entry
// returns without writing. The nodes are reinitialised on removal, which makes the call harmless
// for an inode that was never hashed, such as one whose loading failed.
void fat_unhash(inode* i) {
    fat_volume* v = MSDOS_SB(i->i_sb);
    spin_lock(&v->inode_hash_lock);
    MSDOS_I(i)->i_pos = 0;
    hlist_del_init(&MSDOS_I(i)->i_fat_hash);
    spin_unlock(&v->inode_hash_lock);
    if (S_ISDIR(i->i_mode) && v->options.nfs) {
        spin_lock(&v->dir_hash_lock);
        hlist_del_init(&MSDOS_I(i)->i_dir_hash);
        spin_unlock(&v->dir_hash_lock);
    }
}

// Returns the cached inode for a position with a reference that the caller must drop, or null if
// there is none.
inode* fat_find_inode(super_block* sb, s64 i_pos) {
    fat_volume* v = MSDOS_SB(sb);
    hlist_head* head = v->inode_hashtable + fat_hash(i_pos);
    inode* found = nullptr;
    spin_lock(&v->inode_hash_lock);
    fat_inode_info* fi;
    hlist_for_each_entry(fi, head, i_fat_hash) {
        BUG_ON(fi->vfs_inode.i_sb != sb);
        if (fi->i_pos != i_pos) continue;
        // igrab refuses an inode that is already being freed. The search then goes on, because a
        // newer inode for the same position may stand further along the list.
        found = igrab(&fi->vfs_inode);
        if (found) break;
    }
    spin_unlock(&v->inode_hash_lock);
    return found;
}

namespace {

int is_exec(const unsigned char* extension) {
    // Three extensions of three letters laid end to end, walked in steps of three until the
    // terminating zero. The extension in a directory entry has no terminator, so exactly three
    // bytes are compared: "COM" matches on the second step, "TXT" on none.
    static const unsigned char exe_extensions[] = "EXECOMBAT";
    for (const unsigned char* walk = exe_extensions; *walk; walk += 3)
        if (!strncmp((const char*)extension, (const char*)walk, 3)) return 1;
    return 0;
}

// A directory entry stores no size for a directory, so it is derived from the cluster chain.
// Asking for FAT_ENT_EOF walks to the last cluster and yields its index within the file: with
// three clusters of 4096 bytes fclus is 2 and the size becomes 3 << 12 = 12288. A start of 0 means
// no chain and leaves the size at 0.
int fat_calc_dir_size(inode* i) {
    fat_volume* v = MSDOS_SB(i->i_sb);
    int ret, fclus, dclus;
    i->i_size = 0;
    if (MSDOS_I(i)->i_start == 0) return 0;
    ret = fat_get_cluster(i, FAT_ENT_EOF, &fclus, &dclus);
    if (ret < 0) return ret;
    i->i_size = (s64)(fclus + 1) << v->cluster_bits;
    return 0;
}

// Rejects directories that cannot be real. The link count comes from the subdirectories found, and
// a proper directory holds at least "." and "..", hence 2. A start cluster of 0 or equal to the
// root's would make the tree loop back to the root. Needs i_start and the link count to be set
// already.
int fat_validate_dir(inode* dir) {
    super_block* sb = dir->i_sb;
    if (dir->i_nlink < 2) {
        fat_volume_error_report(sb, "corrupted directory (invalid entries)");
        return -EIO;
    }
    if (MSDOS_I(dir)->i_start == 0 || MSDOS_I(dir)->i_start == MSDOS_SB(sb)->root_cluster) {
        fat_volume_error_report(sb, "corrupted directory (invalid i_start)");
        return -EIO;
    }
    return 0;
}

// Fills an inode from its short entry.
int fat_load_inode(inode* i, fat_dir_entry* de) {
    fat_volume* v = MSDOS_SB(i->i_sb);
    int error;
    // No position yet: the inode becomes visible to lookups and to write-back only when
    // fat_hash_at gives it one, after loading has succeeded.
    MSDOS_I(i)->i_pos = 0;
    i->i_owner = v->options.fs_uid;
    i->i_group = v->options.fs_gid;
    inode_maybe_inc_iversion(i, true);
    i->i_gen = get_random_u32();
    if ((de->attr & ATTR_DIR) && !IS_FREE(de->name)) {
        // The lowest bit of the generation tells the kinds apart: even for a directory, odd for a
        // file.
        i->i_gen &= ~1u;
        i->i_mode = fat_mode_of(v, de->attr, S_IRWXUGO);
        i->i_ops = v->dir_ops;
        i->i_fops = &fat_dir_operations;
        MSDOS_I(i)->i_start = fat_get_start(v, de);
        MSDOS_I(i)->i_logstart = MSDOS_I(i)->i_start;
        // The order matters from here on: the size comes from the chain, then the subdirectories
        // are counted, and only then can fat_validate_dir judge the count.
        error = fat_calc_dir_size(i);
        if (error < 0) return error;
        MSDOS_I(i)->mmu_private = i->i_size;
        set_nlink(i, (u32)fat_subdir_count(i));
        error = fat_validate_dir(i);
        if (error < 0) return error;
    } else {
        i->i_gen |= 1;
        // With showexec, only names ending in EXE, COM or BAT keep the execute bits and the rest
        // start from 0666. Without the option every file starts from 0777. The name field is
        // padded to eight characters, so the extension begins at name + 8.
        i->i_mode = fat_mode_of(v, de->attr,
                                  ((v->options.flags & FATF_SHOWEXEC) && !is_exec(de->name + 8)) ? 0666 : S_IRWXUGO);
        MSDOS_I(i)->i_start = fat_get_start(v, de);
        MSDOS_I(i)->i_logstart = MSDOS_I(i)->i_start;
        i->i_size = le32(de->size);
        i->i_ops = &fat_file_inode_operations;
        i->i_fops = &fat_file_operations;
        i->i_mapping->a_ops = &fat_aops;
        // mmu_private is how far the file's data is initialised. Right after loading that is the
        // whole size; fat_evict_inode later compares the allocation with it.
        MSDOS_I(i)->mmu_private = i->i_size;
    }
    if (de->attr & ATTR_SYS) {
        if (v->options.flags & FATF_SYS_IMMUTABLE) i->i_attr_flags |= INODE_FL_IMMUTABLE;
    }
    fat_save_attrs(i, de->attr);
    // Counts 512-byte units of whole clusters. With 4096-byte clusters a size of 5000 rounds up to
    // 8192 and gives 16. The mask works because cluster sizes are powers of two.
    i->i_block_count = (u64)((i->i_size + (v->cluster_size - 1)) & ~((s64)v->cluster_size - 1)) >> 9;
    timespec64 mt;
    fat_time_to_unix(v, &mt, le16(de->time), le16(de->date), 0);
    inode_set_mtime_to_ts(i, mt);
    inode_set_ctime_to_ts(i, mt);
    // Only long-name volumes keep access and creation times in the entry; otherwise all the
    // inode's times are taken from the modification time.
    if (v->options.flags & FATF_ISVFAT) {
        timespec64 at;
        fat_time_to_unix(v, &at, 0, le16(de->adate), 0);
        inode_set_atime_to_ts(i, at);
        fat_time_to_unix(v, &MSDOS_I(i)->i_crtime, le16(de->ctime), le16(de->cdate), de->ctime_cs);
    } else {
        fat_stamp_times(i, &mt, 1);
    }
    return 0;
}

// Only the nostale_ro mode takes this mutex. It must be paired with fat_unlock_build_inode on
// every way out, and both test the same option, which stays fixed while the volume is mounted.
inline void fat_lock_build_inode(fat_volume* v) {
    if (v->options.nfs == FAT_NFS_NOSTALE_RO) mutex_lock(&v->nfs_build_inode_lock);
}
inline void fat_unlock_build_inode(fat_volume* v) {
    if (v->options.nfs == FAT_NFS_NOSTALE_RO) mutex_unlock(&v->nfs_build_inode_lock);
}

}  // namespace

// Returns the one inode for a short entry, from the position hash or newly built from de. The
// result is a referenced inode or an error pointer, never null. In nostale_ro mode the lookup and
// the insertion happen under one mutex, so a second caller for the same entry finds the inode that
// the first one built.
inode* fat_inode_for_entry(super_block* sb, fat_dir_entry* de, s64 i_pos) {
    fat_volume* v = MSDOS_SB(sb);
    inode* i;
    int err;
    fat_lock_build_inode(v);
    i = fat_find_inode(sb, i_pos);
    if (i) goto out;
    i = new_inode(sb);
    if (!i) {
        i = (inode*)ERR_PTR(-ENOMEM);
        goto out;
    }
    // FAT has no inode numbers on disk, so an unused one above the root's is made up; it lasts
    // only as long as the inode stays in memory.
    i->i_number = iunique(sb, FAT_ROOT_INO);
    i->i_version_counter = 2;  // the change counter starts at 1
    err = fat_load_inode(i, de);
    if (err) {
        // Never linked into the volume: its entry may name clusters of
        // another file, so eviction must not free them.
        make_bad_inode(i);
        iput(i);
        i = (inode*)ERR_PTR(err);
        goto out;
    }
    // Hashing comes last, so that no lookup can find a half-filled inode.
    fat_hash_at(i, i_pos);
    __insert_inode_hash(i, i->i_number);
out:
    fat_unlock_build_inode(v);
    return i;
}

// ---- writing an inode back into its entry ----

namespace {

// owner: the directory whose fsync must write the entry's block.
int fat_store_entry(inode* i, int wait, inode* owner) {
    super_block* sb = i->i_sb;
    fat_volume* v = MSDOS_SB(sb);
    buffer_head* bh;
    fat_dir_entry* raw_entry;
    s64 i_pos;
    u64 blocknr;
    int offset, err;
    // The root has no entry to write back.
    if (i->i_number == FAT_ROOT_INO) return 0;
    // An entry written now must not name clusters the disk's FAT does not
    // hold yet: a cut in between would leave a chain through free clusters.
    if (wait && v->fat_inode && i != v->fat_inode) {
        err = mmb_sync(&MSDOS_I(v->fat_inode)->meta);
        if (err) return err;
    }
retry:
    // Read without the lock, since reading the block below may sleep. The value is therefore only
    // provisional and is compared again under inode_hash_lock before anything is changed.
    i_pos = MSDOS_I(i)->i_pos;
    if (!i_pos) return 0;
    // A position is the block number shifted left with the slot in the low bits. With 512-byte
    // blocks there are 16 entries of 32 bytes in a block and the shift is 4, so position 35 is
    // block 2, slot 3.
    blocknr = (u64)i_pos >> v->dir_per_block_bits;
    offset = (int)(i_pos & (v->dir_per_block - 1));
    bh = fat_sb_bread(sb, blocknr);
    if (!bh) {
        fat_log(sb, KERN_ERR, "unable to read inode block for updating (i_pos %lld)", (long long)i_pos);
        return -EIO;
    }
    // The entry is changed with the block locked, so no write of it is in
    // flight: a write that failed (the medium going) leaves the block not
    // up to date, and such a block is not ours to change and dirty again.
    bh_lock(bh);
    if (!(READ_ONCE(bh->b_state) & BS_UPTODATE)) {
        unlock_buffer(bh);
        brelse(bh);
        return -EIO;
    }
    spin_lock(&v->inode_hash_lock);
    // The inode was moved or unhashed while the block was being read. Writing now would overwrite
    // an entry that may belong to another file, so everything is released and the new position is
    // tried; if that is 0, the retry ends with success.
    if (i_pos != MSDOS_I(i)->i_pos) {
        spin_unlock(&v->inode_hash_lock);
        unlock_buffer(bh);
        brelse(bh);
        goto retry;
    }
    raw_entry = &((fat_dir_entry*)bh->b_bytes)[offset];
    // On disk the size field of a directory is zero; its real length is known only from its chain.
    if (S_ISDIR(i->i_mode)) raw_entry->size = 0;
    else raw_entry->size = le32((u32)i->i_size);
    raw_entry->attr = fat_attrs_of(i);
    fat_set_start(raw_entry, MSDOS_I(i)->i_logstart);
    timespec64 mt = {i->i_modify_sec, (long)i->i_modify_nsec};
    u16 t, d;
    unix_to_fat_time(v, &mt, &t, &d, nullptr);
    raw_entry->time = le16(t);
    raw_entry->date = le16(d);
    if (v->options.flags & FATF_ISVFAT) {
        timespec64 at = {i->i_access_sec, (long)i->i_access_nsec};
        u16 at_t, ad;
        unix_to_fat_time(v, &at, &at_t, &ad, nullptr);
        raw_entry->adate = le16(ad);
        u16 ct, cd;
        unix_to_fat_time(v, &MSDOS_I(i)->i_crtime, &ct, &cd, &raw_entry->ctime_cs);
        raw_entry->ctime = le16(ct);
        raw_entry->cdate = le16(cd);
    }
    spin_unlock(&v->inode_hash_lock);
    // With an owner, the block is tied to that directory's metadata list, so an fsync of the
    // directory writes it. Without one it is merely dirty and goes out with ordinary write-back or
    // the sync below.
    if (owner) fat_mark_meta_dirty(bh, owner);
    else mark_buffer_dirty(bh);
    unlock_buffer(bh);
    err = 0;
    // Done after the buffer is unlocked, because sync_dirty_buffer takes the buffer lock itself.
    if (wait) err = sync_dirty_buffer(bh);
    brelse(bh);
    return err;
}

}  // namespace

// The three entry points differ only in waiting and in ownership of the block: this one lets the
// caller decide whether to wait, the next one waits, and fat_fill_entry leaves the block to an
// fsync of dir.
int fat_write_entry(inode* i, int wait) { return fat_store_entry(i, wait, nullptr); }
int fat_write_entry_sync(inode* i) { return fat_write_entry(i, 1); }
int fat_fill_entry(inode* i, inode* dir) { return fat_store_entry(i, 0, dir); }

namespace {

// The FSINFO inode has no directory entry; it stands for the free-cluster counters, so writing it
// means flushing those under s_lock. Any other inode goes to its entry, and the call waits only
// for an integrity sync (WB_SYNC_ALL). A null control block counts as no wait.
int fat_write_inode(inode* i, void* arg) {
    auto* wbc = (wb_control*)arg;
    int err;
    if (i->i_number == FAT_FSINFO_INO) {
        super_block* sb = i->i_sb;
        mutex_lock(&MSDOS_SB(sb)->s_lock);
        err = fat_clusters_flush(sb);
        mutex_unlock(&MSDOS_SB(sb)->s_lock);
    } else {
        err = fat_write_entry(i, wbc && wbc->sync_mode == WB_SYNC_ALL);
    }
    return err;
}

// Last step in an inode's life. Depending on its state it frees the whole chain, trims surplus
// clusters or writes nothing, and then drops the cached state. fat_unhash has to stay at the end:
// it sets the position to 0, and an earlier call would turn the entry write above into a silent
// no-op.
void fat_evict_inode(inode* i) {
    truncate_inode_pages_final(&i->i_own_mapping);
    // An inode that failed to load, or one of a read-only volume, goes
    // without a write: looking at a damaged card must not change it.
    if (is_bad_inode(i) || (i->i_sb->s_flags & SB_RDONLY)) {
        // Nothing goes back to the volume.
    } else if (!i->i_nlink) {
        // The last link is gone, so the data is unreachable and the whole chain is released.
        i->i_size = 0;
        fat_cut_to(i, 0);
    } else if (i->i_number > FAT_FSINFO_INO) {
        fat_volume* v = MSDOS_SB(i->i_sb);
        mmb_sync(&MSDOS_I(i)->meta);
        // Clusters preallocated beyond the initialised size go back.
        s64 alloc = (s64)i->i_block_count << 9;
        // The initialised length rounded up to whole clusters. With 4096-byte clusters, 5000
        // initialised bytes give 8192; if i_block_count is 32, alloc is 16384, and the two
        // clusters beyond 8192 are cut off and the entry is written again.
        s64 used = (MSDOS_I(i)->mmu_private + v->cluster_size - 1) & ~((s64)v->cluster_size - 1);
        if (S_ISREG(i->i_mode) && alloc > used) {
            fat_cut_to(i, MSDOS_I(i)->mmu_private);
            int err = fat_write_entry(i, fat_inode_sync(i));
            if (err)
                fat_log(i->i_sb, KERN_WARNING,
                        "Failed to update on disk inode for unused fallocated blocks, inode could be corrupted. "
                        "Please run fsck");
        }
    }
    mmb_invalidate(&MSDOS_I(i)->meta);
    clear_inode(i);
    fat_cache_drop_all(i);
    fat_unhash(i);
}

inode* fat_alloc_inode(super_block*) {
    // GFP_NOFS keeps memory reclaim from calling back into the filesystem while the caller may
    // hold filesystem locks.
    fat_inode_info* ei = (fat_inode_info*)kmem_cache_alloc(fat_inode_cachep, GFP_NOFS);
    if (!ei) return nullptr;
    // Clears only the members placed before vfs_inode; the embedded inode is left as the allocator
    // returned it. A new member that relies on starting at zero must therefore stand before
    // vfs_inode.
    memset(ei, 0, offsetof(fat_inode_info, vfs_inode));
    spin_lock_init(&ei->cache_lru_lock);
    INIT_LIST_HEAD(&ei->cache_lru);
    ei->cache_valid_id = 1;
    INIT_HLIST_NODE(&ei->i_fat_hash);
    INIT_HLIST_NODE(&ei->i_dir_hash);
    init_rwsem(&ei->truncate_lock);
    mmb_init(&ei->meta, &ei->vfs_inode.i_own_mapping);
    return &ei->vfs_inode;
}

void fat_free_inode(inode* i) { kmem_cache_free(fat_inode_cachep, MSDOS_I(i)); }

// Sets or clears the dirty flag in the boot sector, which tells the next mount whether this one
// ended properly. A read-only volume is left alone unless force is given, as fat_volume_remount
// does while SB_RDONLY is still set. The write is waited for, so the flag is on its way to the
// medium before later changes are.
void fat_set_dirty_bit(super_block* sb, unsigned set, unsigned force) {
    fat_volume* v = MSDOS_SB(sb);
    if ((sb->s_flags & SB_RDONLY) && !force) return;
    if (v->dirty) {
        // The volume was dirty when mounted: leave the bit for fsck.
        if (set)
            fat_log(sb, KERN_WARNING, "Volume was not properly unmounted. Some data may be corrupt. Please run fsck.");
        return;
    }
    buffer_head* bh = fat_sb_bread(sb, 0);
    if (!bh) {
        fat_log(sb, KERN_ERR, "unable to read boot sector to mark fs as dirty");
        return;
    }
    u8* b = (u8*)bh->b_bytes;
    // The state byte lies at 0x41 in the FAT32 boot sector and at 0x25 in the FAT12/16 one. Only
    // bit 0 is touched; the other bits are kept.
    u8* state = is_fat32(v) ? b + 0x41 : b + 0x25;
    if (set) *state |= 0x01;
    else *state &= (u8)~0x01;
    mark_buffer_dirty(bh);
    sync_dirty_buffer(bh);
    brelse(bh);
}

// Runs after an RCU grace period, when no lockless reader can still be using the volume or its
// character tables.
void fat_free_rcu(rcu_head* head) {
    fat_volume* v = container_of(head, fat_volume, rcu);
    unload_nls(v->nls_disk);
    unload_nls(v->nls_io);
    if (v->options.iocharset != fat_default_iocharset) kfree(v->options.iocharset);
    kfree(v);
}

void fat_release_volume(super_block* sb) {
    fat_volume* v = MSDOS_SB(sb);
    // The flag is cleared first, while the volume is still complete. The two internal inodes
    // follow, because their eviction reads the volume through the super-block, and only then is
    // the memory handed to RCU.
    fat_set_dirty_bit(sb, 0, 0);
    iput(v->fsinfo_inode);
    iput(v->fat_inode);
    call_rcu(&v->rcu, fat_free_rcu);
}

int fat_volume_statfs(dentry* d, statfs_result* buf) {
    super_block* sb = d->d_super;
    fat_volume* v = MSDOS_SB(sb);
    u32 dev = sb->s_dev;
    // The stored count is used only if it is known and trusted, which straight after mounting
    // requires the usefree option. Otherwise the FAT is scanned, so the first statfs on a large
    // volume can be slow.
    if (v->free_clusters == (u32)-1 || !v->free_clus_valid) {
        int err = fat_count_free(sb);
        if (err) return err;
    }
    buf->f_type = MSDOS_SUPER_MAGIC;
    buf->f_bsize = (s32)v->cluster_size;
    // Cluster numbers start at FAT_START_ENT, so the number of data clusters is max_cluster less
    // that offset.
    buf->f_blocks = v->max_cluster - FAT_START_ENT;
    buf->f_bfree = v->free_clusters;
    buf->f_bavail = v->free_clusters;
    u32 major = dev >> 20, minor = dev & 0xfffff;
    // Packs the device number with the low eight bits of the minor at the bottom, the major from
    // bit 8 and the rest of the minor from bit 20. Major 8, minor 1 gives 0x801.
    buf->f_fsid[0] = (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
    buf->f_fsid[1] = 0;
    buf->f_namelen = (v->options.flags & FATF_ISVFAT) ? FAT_LFN_LEN * NLS_MAX_CHARSET_SIZE : 12 * NLS_MAX_CHARSET_SIZE;
    return 0;
}

// Prints the options in force in the syntax that the parser accepts, so the output can be used for
// another mount. Values at their default are mostly left out.
int fat_list_options(seq_file* m, dentry* root) {
    fat_volume* v = MSDOS_SB(root->d_super);
    fat_options* opts = &v->options;
    bool isvfat = opts->flags & FATF_ISVFAT;
    if (opts->fs_uid) seq_printf(m, ",uid=%u", opts->fs_uid);
    if (opts->fs_gid) seq_printf(m, ",gid=%u", opts->fs_gid);
    seq_printf(m, ",fmask=%04o", opts->fs_fmask);
    seq_printf(m, ",dmask=%04o", opts->fs_dmask);
    if (opts->allow_utime) seq_printf(m, ",allow_utime=%04o", opts->allow_utime);
    // The table is loaded under a name such as "cp437"; skipping two characters leaves the number
    // that the codepage option takes.
    if (v->nls_disk) seq_printf(m, ",codepage=%s", &v->nls_disk->charset[2]);
    if (isvfat) {
        if (v->nls_io) seq_printf(m, ",iocharset=%s", v->nls_io->charset);
        switch (opts->shortname) {
        case VFAT_SFN_DISPLAY_WIN95 | VFAT_SFN_CREATE_WIN95: seq_puts(m, ",shortname=win95"); break;
        case VFAT_SFN_DISPLAY_WINNT | VFAT_SFN_CREATE_WINNT: seq_puts(m, ",shortname=winnt"); break;
        case VFAT_SFN_DISPLAY_WINNT | VFAT_SFN_CREATE_WIN95: seq_puts(m, ",shortname=mixed"); break;
        case VFAT_SFN_DISPLAY_LOWER | VFAT_SFN_CREATE_WIN95: seq_puts(m, ",shortname=lower"); break;
        default: seq_puts(m, ",shortname=unknown"); break;
        }
    }
    if (opts->name_check != 'n') seq_printf(m, ",check=%c", opts->name_check);
    if (opts->flags & FATF_USEFREE) seq_puts(m, ",usefree");
    if (opts->flags & FATF_QUIET) seq_puts(m, ",quiet");
    if (opts->flags & FATF_SHOWEXEC) seq_puts(m, ",showexec");
    if (opts->flags & FATF_SYS_IMMUTABLE) seq_puts(m, ",sys_immutable");
    if (!isvfat) {
        if (opts->flags & FATF_DOTSOK) seq_puts(m, ",dotsOK=yes");
        if (opts->flags & FATF_NOCASE) seq_puts(m, ",nocase");
    } else {
        if (opts->flags & FATF_UTF8) seq_puts(m, ",utf8");
        if (opts->flags & FATF_UNI_XLATE) seq_puts(m, ",uni_xlate");
        // The flag has the opposite sense of the option: numeric tails are on by default, and the
        // option shows up when the flag is clear.
        if (!(opts->flags & FATF_NUMTAIL)) seq_puts(m, ",nonumtail");
        if (opts->flags & FATF_RODIR) seq_puts(m, ",rodir");
    }
    if (opts->flags & FATF_FLUSH) seq_puts(m, ",flush");
    if (opts->flags & FATF_TZ_SET) {
        // tz=UTC is stored as an offset of 0, so a time_offset=0 also comes back as tz=UTC; both
        // mean the same.
        if (opts->time_offset) seq_printf(m, ",time_offset=%d", opts->time_offset);
        else seq_puts(m, ",tz=UTC");
    }
    if (opts->errors == FAT_ERRORS_CONT) seq_puts(m, ",errors=continue");
    else if (opts->errors == FAT_ERRORS_PANIC) seq_puts(m, ",errors=panic");
    else seq_puts(m, ",errors=remount-ro");
    if (opts->nfs == FAT_NFS_NOSTALE_RO) seq_puts(m, ",nfs=nostale_ro");
    else if (opts->nfs) seq_puts(m, ",nfs=stale_rw");
    if (opts->flags & FATF_DISCARD) seq_puts(m, ",discard");
    if (opts->flags & FATF_DOS1XFLOPPY) seq_puts(m, ",dos1xfloppy");
    return 0;
}

const super_ops fat_sops = {
    .alloc_inode = fat_alloc_inode,
    .free_inode = fat_free_inode,
    .write_inode = fat_write_inode,
    .evict_inode = fat_evict_inode,
    .put_super = fat_release_volume,
    .statfs = fat_volume_statfs,
    .show_options = fat_list_options,
};

// ---- mount ----

bool fat_bpb_is_zero(const u8* b) {
    // Covers the parameter-block bytes 0x0B to 0x1B, both included. A single non-zero byte means
    // the sector does carry parameters.
    for (int k = 0x0B; k <= 0x1B; k++)
        if (b[k]) return false;
    return true;
}

// Decodes the fields and checks those that later arithmetic depends on, such as divisors and shift
// counts. A failure is -EINVAL, which lets fat_mount_volume try the DOS 1.x defaults; on success
// bpb is ready for use. With silent set, nothing is logged, as suits a probe for the filesystem
// type.
int fat_read_bpb(super_block* sb, const u8* b, int silent, fat_boot_record* bpb) {
    int error = -EINVAL;
    memset(bpb, 0, sizeof(*bpb));
    bpb->fat_sector_size = get_le16(b + 0x0B);
    bpb->fat_sec_per_clus = b[0x0D];
    bpb->fat_reserved = get_le16(b + 0x0E);
    bpb->fat_fats = b[0x10];
    bpb->fat_dir_entries = get_le16(b + 0x11);
    bpb->fat_sectors = get_le16(b + 0x13);
    bpb->fat_fat_length = get_le16(b + 0x16);
    bpb->fat_total_sect = get_le32(b + 0x20);
    bpb->fat16_state = b[0x25];
    bpb->fat16_vol_id = get_le32(b + 0x27);
    bpb->fat32_length = get_le32(b + 0x24);
    bpb->fat32_root_cluster = get_le32(b + 0x2C);
    bpb->fat32_info_sector = get_le16(b + 0x30);
    bpb->fat32_state = b[0x41];
    bpb->fat32_vol_id = get_le32(b + 0x43);
    u8 media = b[0x15];
    if (!bpb->fat_reserved) {
        if (!silent) fat_log(sb, KERN_ERR, "bogus number of reserved sectors");
        goto out;
    }
    if (!bpb->fat_fats) {
        if (!silent) fat_log(sb, KERN_ERR, "bogus number of FAT structure");
        goto out;
    }
    if (!fat_valid_media(media)) {
        if (!silent) fat_log(sb, KERN_ERR, "invalid media value (0x%02x)", media);
        goto out;
    }
    // Zero fails the power-of-two test, so the accepted sizes are exactly 512, 1024, 2048 and
    // 4096.
    if (!is_power_of_2(bpb->fat_sector_size) || bpb->fat_sector_size < 512 || bpb->fat_sector_size > 4096) {
        if (!silent) fat_log(sb, KERN_ERR, "bogus logical sector size %u", (unsigned)bpb->fat_sector_size);
        goto out;
    }
    if (!is_power_of_2(bpb->fat_sec_per_clus)) {
        if (!silent) fat_log(sb, KERN_ERR, "bogus sectors per cluster %u", (unsigned)bpb->fat_sec_per_clus);
        goto out;
    }
    if (bpb->fat_fat_length == 0 && bpb->fat32_length == 0) {
        if (!silent) fat_log(sb, KERN_ERR, "bogus number of FAT sectors");
        goto out;
    }
    error = 0;
out:
    return error;
}

// Fallback for floppies without a parameter block, used only with the dos1xfloppy option. It
// demands a jump instruction at the start, an empty parameter area and a device size from the
// table, so that an arbitrary sector is not taken for a volume. A 720-sector disk gets 2 sectors
// per cluster, 112 root entries and 2-sector FATs.
int fat_read_static_bpb(super_block* sb, const u8* b, int silent, fat_boot_record* bpb) {
    static const char* notdos1x = "This doesn't look like a DOS 1.x volume";
    if (b[0] != 0xEB || b[2] != 0x90) {
        if (!silent) fat_log(sb, KERN_ERR, "%s; no bootstrapping code", notdos1x);
        return -EINVAL;
    }
    if (!fat_bpb_is_zero(b)) {
        if (!silent) fat_log(sb, KERN_ERR, "%s; DOS 2.x BPB is non-zero", notdos1x);
        return -EINVAL;
    }
    u64 bd_sects = bdev_nr_sectors((bdev*)sb->s_bdev);
    const fat_dos1_geometry* fdefaults = nullptr;
    for (const auto& f : floppy_defaults)
        if (f.nr_sectors == bd_sects) fdefaults = &f;
    if (!fdefaults) {
        if (!silent)
            fat_log(sb, KERN_WARNING,
                    "This looks like a DOS 1.x volume, but isn't a recognized floppy size (%llu sectors)",
                    (unsigned long long)bd_sects);
        return -EINVAL;
    }
    if (!silent) fat_log(sb, KERN_INFO, "This looks like a DOS 1.x volume; assuming default BPB values");
    memset(bpb, 0, sizeof(*bpb));
    bpb->fat_sector_size = 512;
    bpb->fat_sec_per_clus = (u8)fdefaults->sec_per_clus;
    bpb->fat_reserved = 1;
    bpb->fat_fats = 2;
    bpb->fat_dir_entries = (u16)fdefaults->dir_entries;
    bpb->fat_sectors = (u16)fdefaults->nr_sectors;
    bpb->fat_fat_length = (u16)fdefaults->fat_length;
    return 0;
}

// Builds the root inode from the volume rather than from an entry. On FAT32 the root is an
// ordinary cluster chain; on FAT12/16 it is a fixed area sized by dir_entries, marked by a start
// cluster of 0.
int fat_read_root(inode* i) {
    fat_volume* v = MSDOS_SB(i->i_sb);
    int error;
    MSDOS_I(i)->i_pos = 0;
    i->i_owner = v->options.fs_uid;
    i->i_group = v->options.fs_gid;
    inode_maybe_inc_iversion(i, true);
    i->i_gen = 0;
    i->i_mode = fat_mode_of(v, ATTR_DIR, S_IRWXUGO);
    i->i_ops = v->dir_ops;
    i->i_fops = &fat_dir_operations;
    if (is_fat32(v)) {
        MSDOS_I(i)->i_start = v->root_cluster;
        error = fat_calc_dir_size(i);
        if (error < 0) return error;
    } else {
        MSDOS_I(i)->i_start = 0;
        i->i_size = (s64)v->dir_entries * (s64)sizeof(fat_dir_entry);
    }
    i->i_block_count = (u64)((i->i_size + (v->cluster_size - 1)) & ~((s64)v->cluster_size - 1)) >> 9;
    MSDOS_I(i)->i_logstart = 0;
    MSDOS_I(i)->mmu_private = i->i_size;
    fat_save_attrs(i, ATTR_DIR);
    inode_set_mtime_to_ts(i, timespec64{0, 0});
    inode_set_atime_to_ts(i, timespec64{0, 0});
    inode_set_ctime_to_ts(i, timespec64{0, 0});
    // The root holds no "." and ".." entries, so the two links that other directories get from
    // them are added here.
    set_nlink(i, (u32)fat_subdir_count(i) + 2);
    return 0;
}

}  // namespace

// Mounts a volume: takes over the options, decodes the boot sector, derives the layout, then loads
// the character tables and creates the inodes. Failures end at out_invalid when the medium does
// not look like FAT and at out_fail otherwise. setup is the caller's hook to adapt the super-block
// to its name format.
int fat_mount_volume(super_block* sb, fs_context* fc, void (*setup)(super_block*)) {
    fat_options* opts = (fat_options*)fc->fs_private;
    int silent = (fc->sb_flags & SB_SILENT) != 0;
    inode *root_inode = nullptr, *fat_inode = nullptr, *fsinfo_inode = nullptr;
    buffer_head* bh;
    fat_boot_record bpb;
    fat_volume* v;
    unsigned logical_sector_size;
    u32 total_sectors, total_clusters, fat_clusters, rootdir_sectors;
    int error;
    char buf[50];

    v = (fat_volume*)kzalloc(sizeof(fat_volume), GFP_KERNEL);
    if (!v) return -ENOMEM;
    sb->s_fs_info = v;
    sb->s_flags |= FAT_SB_NODIRATIME;
    sb->s_magic = MSDOS_SUPER_MAGIC;
    sb->s_maxbytes = 0xffffffffLL;
    sb->s_op = &fat_sops;
    sb->s_export_op = &fat_export_ops;
    sb->s_time_gran = 1;
    mutex_init(&v->nfs_build_inode_lock);
    mutex_init(&v->s_lock);
    ratelimit_state_init(&v->ratelimit, 5000, 10);

    if (!strcmp(opts->iocharset, "utf8"))
        fat_log(sb, KERN_WARNING,
                "utf8 is not a recommended IO charset for FAT filesystems, filesystem will be case sensitive!");
    // No allow_utime was given, so it follows the directory mask: whoever may write, group or
    // others, may also set times. A dmask of 0002 gives ~0002 & 0022 = 0020, the group only.
    if (opts->allow_utime == (u16)-1) opts->allow_utime = ~opts->fs_dmask & 0022;
    // The two ways of showing names exclude each other, and uni_xlate wins.
    if (opts->flags & FATF_UNI_XLATE) opts->flags &= ~FATF_UTF8;
    // Handles of this mode are built on the place of the directory entry, which holds good only
    // while nothing moves, so the volume is forced to read-only.
    if (opts->nfs == FAT_NFS_NOSTALE_RO) {
        sb->s_flags |= SB_RDONLY;
        sb->s_export_op = &fat_export_ops_nostale;
    }
    // A structure copy, so both sides point to the same iocharset string for a moment. Clearing
    // the context's pointer below keeps fat_free_context from freeing it a second time.
    v->options = *opts;
    opts->iocharset = nullptr;  // the volume owns it now
    // Has to run before the root inode is read, since fat_read_root copies v->dir_ops and nothing
    // else in this function sets it.
    setup(sb);

    error = -EIO;
    if (!sb_min_blocksize(sb, 512)) {
        fat_log(sb, KERN_ERR, "unable to set blocksize");
        error = -EINVAL;
        goto out_fail;
    }
    bh = fat_sb_bread(sb, 0);
    if (!bh) {
        fat_log(sb, KERN_ERR, "unable to read boot sector");
        goto out_fail;
    }
    error = fat_read_bpb(sb, (const u8*)bh->b_bytes, silent, &bpb);
    if (error == -EINVAL && (v->options.flags & FATF_DOS1XFLOPPY))
        error = fat_read_static_bpb(sb, (const u8*)bh->b_bytes, silent, &bpb);
    // Released before the block size may change; everything needed from it is already in bpb.
    brelse(bh);
    if (error == -EINVAL) goto out_invalid;
    else if (error) goto out_fail;

    logical_sector_size = bpb.fat_sector_size;
    v->sec_per_clus = bpb.fat_sec_per_clus;
    // error is 0 after the successful decoding, so it must be set again, or the jumps to out_fail
    // below would report a successful mount.
    error = -EIO;
    if (logical_sector_size < sb->s_blocksize) {
        fat_log(sb, KERN_ERR, "logical sector size too small for device (logical sector size = %u)",
                logical_sector_size);
        goto out_fail;
    }
    // The device was opened with its smallest block size. All later block numbers count logical
    // sectors, so the block size is raised to match, and the boot sector is read once more to
    // prove that blocks of that size can be read.
    if (logical_sector_size > sb->s_blocksize) {
        if (!sb_set_blocksize(sb, (int)logical_sector_size)) {
            fat_log(sb, KERN_ERR, "unable to set blocksize %u", logical_sector_size);
            goto out_fail;
        }
        buffer_head* bh_resize = fat_sb_bread(sb, 0);
        if (!bh_resize) {
            fat_log(sb, KERN_ERR, "unable to read boot sector (logical sector size = %lu)", sb->s_blocksize);
            goto out_fail;
        }
        brelse(bh_resize);
    }

    v->cluster_size = (u32)sb->s_blocksize * v->sec_per_clus;
    // Counting trailing zeros is a base-2 logarithm here, because both factors were checked to be
    // powers of two: 8 sectors of 512 bytes give 4096 and 12 bits.
    v->cluster_bits = (u16)__builtin_ctz(v->cluster_size);
    v->fats = bpb.fat_fats;
    v->fat_bits = 0;
    v->fat_start = bpb.fat_reserved;
    v->fat_length = bpb.fat_fat_length;
    v->root_cluster = 0;
    // All ones means that the number of free clusters is not known; fat_volume_statfs then counts
    // them.
    v->free_clusters = (u32)-1;
    v->prev_free = FAT_START_ENT;
    {
        // 1980-01-01 00:00:00 and 2107-12-31 23:59:58, local times.
        timespec64 ts;
        fat_time_to_unix(v, &ts, 0, (0 << 9) | (1 << 5) | 1, 0);
        sb->s_time_min = ts.tv_sec;
        fat_time_to_unix(v, &ts, (23 << 11) | (59 << 5) | 29, (127 << 9) | (12 << 5) | 31, 0);
        sb->s_time_max = ts.tv_sec;
    }
    // FAT32 shows itself by a zero 16-bit FAT length. For the others fat_bits stays 0 until the
    // number of clusters is known, because that number decides between 12 and 16 bits.
    if (!v->fat_length && bpb.fat32_length) {
        v->fat_bits = 32;
        v->fat_length = bpb.fat32_length;
        v->root_cluster = bpb.fat32_root_cluster;
        v->fsinfo_sector = bpb.fat32_info_sector;
        if (v->fsinfo_sector == 0) v->fsinfo_sector = 1;
        buffer_head* fsinfo_bh = fat_sb_bread(sb, v->fsinfo_sector);
        if (!fsinfo_bh) {
            fat_log(sb, KERN_ERR, "bread failed, FSINFO block (sector = %lu)", (unsigned long)v->fsinfo_sector);
            goto out_fail;
        }
        const auto* fsinfo = (const fat_fsinfo*)fsinfo_bh->b_bytes;
        if (le32(fsinfo->signature1) != FSINFO_SIG1 || le32(fsinfo->signature2) != FSINFO_SIG2) {
            fat_log(sb, KERN_WARNING, "Invalid FSINFO signature: 0x%08x, 0x%08x (sector = %lu)", le32(fsinfo->signature1),
                    le32(fsinfo->signature2), (unsigned long)v->fsinfo_sector);
        } else {
            // The free count is read in any case but is relied on only with usefree, since it can
            // be stale after an unclean shutdown. A bad signature is not fatal: the count stays
            // unknown and the search starts at the first cluster.
            if (v->options.flags & FATF_USEFREE) v->free_clus_valid = 1;
            v->free_clusters = le32(fsinfo->free_clusters);
            v->prev_free = le32(fsinfo->next_cluster);
        }
        brelse(fsinfo_bh);
    }
    v->vol_id = is_fat32(v) ? bpb.fat32_vol_id : bpb.fat16_vol_id;
    v->dir_per_block = (u32)(sb->s_blocksize / sizeof(fat_dir_entry));
    v->dir_per_block_bits = (u32)__builtin_ctz(v->dir_per_block);
    v->dir_start = v->fat_start + v->fats * v->fat_length;
    v->dir_entries = bpb.fat_dir_entries;
    // The root area must fill whole blocks, for instance a multiple of 16 entries with 512-byte
    // blocks; otherwise the data area would not begin on a block boundary.
    if (v->dir_entries & (v->dir_per_block - 1)) {
        if (!silent) fat_log(sb, KERN_ERR, "bogus number of directory entries (%u)", v->dir_entries);
        goto out_invalid;
    }
    // Example for a 1.44 MB floppy: 1 reserved sector and two FATs of 9 put dir_start at 19, and
    // 224 entries of 32 bytes take 14 sectors, so data_start is 33. With 2880 sectors and one
    // sector per cluster, 2847 clusters remain, which makes it FAT12.
    rootdir_sectors = (u32)(v->dir_entries * sizeof(fat_dir_entry) / sb->s_blocksize);
    v->data_start = v->dir_start + rootdir_sectors;
    total_sectors = bpb.fat_sectors;
    // The 16-bit field is zero on volumes too large for it, and the 32-bit one then holds the
    // size.
    if (total_sectors == 0) total_sectors = bpb.fat_total_sect;
    if (total_sectors < v->data_start) {
        if (!silent)
            fat_log(sb, KERN_ERR, "data area starts beyond volume (%lu > %u)", (unsigned long)v->data_start,
                    total_sectors);
        goto out_invalid;
    }
    total_clusters = (total_sectors - v->data_start) / v->sec_per_clus;
    if (!is_fat32(v)) v->fat_bits = (total_clusters > MAX_FAT12) ? 16 : 12;
    v->dirty = is_fat32(v) ? (bpb.fat32_state & 0x01) : (bpb.fat16_state & 0x01);
    // A 12-bit entry may straddle two sectors, so the bits of the whole FAT are divided at once.
    // Nine sectors of 512 bytes hold 3072 entries; rounding down per sector would give only 341 *
    // 9 = 3069.
    if (is_fat12(v)) fat_clusters = (u32)((u64)sb->s_blocksize * v->fat_length * 8 / 12);
    else fat_clusters = (u32)(((u64)sb->s_blocksize * 8 / v->fat_bits) * v->fat_length);
    // The data area can be larger than the FAT is able to describe, and clusters without an entry
    // cannot be used, so the smaller number counts.
    total_clusters = min(total_clusters, fat_clusters - FAT_START_ENT);
    {
        u32 max_count = is_fat32(v) ? MAX_FAT32 : is_fat16(v) ? MAX_FAT16 : MAX_FAT12;
        if (total_clusters > max_count) {
            if (!silent) fat_log(sb, KERN_ERR, "count of clusters too big (%u)", total_clusters);
            goto out_invalid;
        }
    }
    v->max_cluster = total_clusters + FAT_START_ENT;
    // Both values come from the medium and are only hints. An impossible free count is turned back
    // into unknown, and the search start is folded into the valid cluster range.
    if (v->free_clusters != (u32)-1 && v->free_clusters > total_clusters) v->free_clusters = (u32)-1;
    v->prev_free %= v->max_cluster;
    if (v->prev_free < FAT_START_ENT) v->prev_free = FAT_START_ENT;

    // The hash tables and their locks must be ready before the first inode exists, because
    // evicting any inode, also on the error path, goes through fat_unhash.
    fat_hash_init(sb);
    dir_hash_init(sb);
    fat_ent_setup(sb);

    error = -EINVAL;
    snprintf(buf, sizeof(buf), "cp%d", v->options.codepage);
    v->nls_disk = load_nls(buf);
    if (!v->nls_disk) {
        fat_log(sb, KERN_ERR, "codepage %s not found", buf);
        goto out_fail;
    }
    if (v->options.flags & FATF_ISVFAT) {
        v->nls_io = load_nls(v->options.iocharset);
        if (!v->nls_io) {
            fat_log(sb, KERN_ERR, "IO charset %s not found", v->options.iocharset);
            goto out_fail;
        }
    }

    error = -ENOMEM;
    fat_inode = new_inode(sb);
    if (!fat_inode) goto out_fail;
    // Carries the dirty blocks of the FAT itself on its metadata list; fat_store_entry syncs that
    // list before it writes an entry and waits for it.
    v->fat_inode = fat_inode;
    fsinfo_inode = new_inode(sb);
    if (!fsinfo_inode) goto out_fail;
    fsinfo_inode->i_number = FAT_FSINFO_INO;
    v->fsinfo_inode = fsinfo_inode;
    // Puts the number into the inode hash, where iunique looks, so that no file is given the
    // number reserved for FSINFO.
    __insert_inode_hash(fsinfo_inode, FAT_FSINFO_INO);

    root_inode = new_inode(sb);
    if (!root_inode) goto out_fail;
    root_inode->i_number = FAT_ROOT_INO;
    root_inode->i_version_counter = 2;
    error = fat_read_root(root_inode);
    if (error < 0) {
        // Dropped here because out_fail handles only the other two inodes, and its eviction still
        // needs the volume that out_fail frees.
        iput(root_inode);
        goto out_fail;
    }
    error = -ENOMEM;
    __insert_inode_hash(root_inode, FAT_ROOT_INO);
    // Position 0 is ignored for the root; the call matters only for NFS, where it enters the root
    // among the directories under first cluster 0.
    fat_hash_at(root_inode, 0);
    sb->s_root = d_make_root(root_inode);
    if (!sb->s_root) {
        fat_log(sb, KERN_ERR, "get root inode failed");
        goto out_fail;
    }
    if ((v->options.flags & FATF_DISCARD) && !bdev_max_discard_sectors((bdev*)sb->s_bdev))
        fat_log(sb, KERN_WARNING, "mounting with \"discard\" option, but the device does not support discard");
    // Last step, so a mount that fails earlier leaves the boot sector unchanged. The flag stays
    // set on the medium until the volume is released or remounted read-only.
    fat_set_dirty_bit(sb, 1, 0);
    return 0;

out_invalid:
    error = -EINVAL;
    if (!silent) fat_log(sb, KERN_INFO, "Can't find a valid FAT filesystem");
out_fail:
    // The inodes go first, since their eviction uses the volume; the tables, the option string and
    // the volume itself follow.
    iput(fsinfo_inode);
    iput(fat_inode);
    unload_nls(v->nls_io);
    unload_nls(v->nls_disk);
    if (v->options.iocharset != fat_default_iocharset) kfree(v->options.iocharset);
    sb->s_fs_info = nullptr;
    kfree(v);
    return error;
}

// ---- mount options ----

namespace {

// The codes that fs_parse returns for a matched option. They are never negative, so
// fat_parse_option can tell them from errors by the sign.
enum {
    Opt_check, Opt_uid, Opt_gid, Opt_umask, Opt_dmask, Opt_fmask, Opt_allow_utime, Opt_codepage, Opt_usefree,
    Opt_nocase, Opt_quiet, Opt_showexec, Opt_debug, Opt_immutable, Opt_dots, Opt_dotsOK, Opt_charset,
    Opt_shortname, Opt_utf8, Opt_utf8_bool, Opt_uni_xl, Opt_uni_xl_bool, Opt_nonumtail, Opt_nonumtail_bool,
    Opt_obsolete, Opt_flush, Opt_tz, Opt_rodir, Opt_err_cont, Opt_err_panic, Opt_err_ro, Opt_discard, Opt_nfs,
    Opt_nfs_enum, Opt_time_offset, Opt_dos1xfloppy, Opt_errors,
};

const constant_table fat_param_check[] = {
    {"relaxed", 'r'}, {"r", 'r'}, {"strict", 's'}, {"s", 's'}, {"normal", 'n'}, {"n", 'n'}, {nullptr, 0},
};
const constant_table fat_param_tz[] = {{"UTC", 0}, {nullptr, 0}};
const constant_table fat_param_errors[] = {
    {"continue", FAT_ERRORS_CONT}, {"panic", FAT_ERRORS_PANIC}, {"remount-ro", FAT_ERRORS_RO}, {nullptr, 0},
};
const constant_table fat_param_nfs[] = {
    {"stale_rw", FAT_NFS_STALE_RW}, {"nostale_ro", FAT_NFS_NOSTALE_RO}, {nullptr, 0},
};
// Only the names matter, so that old mount lines still parse; the values are not looked at.
const constant_table fat_param_conv[] = {
    {"binary", 0}, {"b", 0}, {"text", 0}, {"t", 0}, {"auto", 0}, {"a", 0}, {nullptr, 0},
};
const constant_table vfat_param_shortname[] = {
    {"lower", VFAT_SFN_DISPLAY_LOWER | VFAT_SFN_CREATE_WIN95},
    {"win95", VFAT_SFN_DISPLAY_WIN95 | VFAT_SFN_CREATE_WIN95},
    {"winnt", VFAT_SFN_DISPLAY_WINNT | VFAT_SFN_CREATE_WINNT},
    {"mixed", VFAT_SFN_DISPLAY_WINNT | VFAT_SFN_CREATE_WIN95},
    {nullptr, 0},
};

// The last argument is the number base: mode masks are always read as octal, so umask=22 and
// umask=022 both mean 0022. Base 0 in the next macro lets the prefix decide, with decimal as the
// normal case.
#define fsparam_u32oct_row(NAME, OPT) fsparam_row(NAME, fs_param_is_u32, OPT, 0, 8)
#define fsparam_u32base0(NAME, OPT) fsparam_row(NAME, fs_param_is_u32, OPT, 0, 0)
// Retired options all map to Opt_obsolete: their values are still checked for form, then a message
// is logged and the mount goes on.
#define fsparam_deprecated(NAME, CHECK, DATA) fsparam_row(NAME, CHECK, Opt_obsolete, FSP_DEPRECATED, DATA)

// "nfs" is listed twice on purpose: the bare word matches the flag row and "nfs=..." the enum row.
// The boolean options in the next table are built the same way.
const fs_param_spec fat_param_spec[] = {
    fsparam_enum("check", Opt_check, fat_param_check),
    fsparam_uid("uid", Opt_uid),
    fsparam_gid("gid", Opt_gid),
    fsparam_u32oct_row("umask", Opt_umask),
    fsparam_u32oct_row("dmask", Opt_dmask),
    fsparam_u32oct_row("fmask", Opt_fmask),
    fsparam_u32oct_row("allow_utime", Opt_allow_utime),
    fsparam_u32base0("codepage", Opt_codepage),
    fsparam_flag("usefree", Opt_usefree),
    fsparam_flag("nocase", Opt_nocase),
    fsparam_flag("quiet", Opt_quiet),
    fsparam_flag("showexec", Opt_showexec),
    fsparam_flag("debug", Opt_debug),
    fsparam_flag("sys_immutable", Opt_immutable),
    fsparam_flag("flush", Opt_flush),
    fsparam_enum("tz", Opt_tz, fat_param_tz),
    fsparam_s32("time_offset", Opt_time_offset),
    fsparam_enum("errors", Opt_errors, fat_param_errors),
    fsparam_flag("discard", Opt_discard),
    fsparam_flag("nfs", Opt_nfs),
    fsparam_enum("nfs", Opt_nfs_enum, fat_param_nfs),
    fsparam_flag("dos1xfloppy", Opt_dos1xfloppy),
    fsparam_deprecated("conv", fs_param_is_enum, fat_param_conv),
    fsparam_deprecated("fat", fs_param_is_u32, nullptr),
    fsparam_deprecated("blocksize", fs_param_is_u32, nullptr),
    fsparam_deprecated("cvf_format", fs_param_is_string, nullptr),
    fsparam_deprecated("cvf_options", fs_param_is_string, nullptr),
    fsparam_deprecated("posix", nullptr, nullptr),
    fsparam_end,
};

const fs_param_spec vfat_param_spec[] = {
    fsparam_string("iocharset", Opt_charset),
    fsparam_enum("shortname", Opt_shortname, vfat_param_shortname),
    fsparam_flag("utf8", Opt_utf8),
    fsparam_bool("utf8", Opt_utf8_bool),
    fsparam_flag("uni_xlate", Opt_uni_xl),
    fsparam_bool("uni_xlate", Opt_uni_xl_bool),
    fsparam_flag("nonumtail", Opt_nonumtail),
    fsparam_bool("nonumtail", Opt_nonumtail_bool),
    fsparam_flag("rodir", Opt_rodir),
    fsparam_end,
};

}  // namespace

// The common table first, then the long-name one.
const fs_param_spec* const fat_param_tables[2] = {fat_param_spec, vfat_param_spec};

int fat_parse_option(fs_context* fc, fsctx_param* param, bool is_vfat) {
    fat_options* opts = (fat_options*)fc->fs_private;
    fsctx_parse_result result;
    int opt;
    // Options of a reconfigure do not change anything.
    if (fc->purpose == FSCTX_FOR_RECONFIGURE) return 0;
    opt = fs_parse(fc, fat_param_spec, param, &result);
    // The long-name table is consulted only if the common one does not know the key. A known key
    // with a bad value keeps its own error.
    if (opt == -ENOPARAM && is_vfat) opt = fs_parse(fc, vfat_param_spec, param, &result);
    if (opt < 0) return opt;
    switch (opt) {
    case Opt_check: opts->name_check = (char)result.uint_32; break;
    case Opt_usefree: opts->flags |= FATF_USEFREE; break;
    case Opt_nocase:
        // Without long names this is a flag of its own; with them it is expressed as the win95 way
        // of showing and creating short names.
        if (!is_vfat) opts->flags |= FATF_NOCASE;
        else opts->shortname = VFAT_SFN_DISPLAY_WIN95 | VFAT_SFN_CREATE_WIN95;
        break;
    case Opt_quiet: opts->flags |= FATF_QUIET; break;
    case Opt_showexec: opts->flags |= FATF_SHOWEXEC; break;
    case Opt_debug: opts->flags |= FATF_DEBUG; break;
    case Opt_immutable: opts->flags |= FATF_SYS_IMMUTABLE; break;
    case Opt_uid: opts->fs_uid = result.uid; break;
    case Opt_gid: opts->fs_gid = result.gid; break;
    // umask sets both masks, so options act in the order given: a later fmask or dmask replaces
    // its half, and a later umask overrides both.
    case Opt_umask: opts->fs_fmask = opts->fs_dmask = (u16)result.uint_32; break;
    case Opt_dmask: opts->fs_dmask = (u16)result.uint_32; break;
    case Opt_fmask: opts->fs_fmask = (u16)result.uint_32; break;
    // Only the write bits of group and others have a meaning here, so all others are dropped; 0777
    // becomes 0022.
    case Opt_allow_utime: opts->allow_utime = (u16)(result.uint_32 & 0022); break;
    case Opt_codepage: opts->codepage = (u16)result.uint_32; break;
    case Opt_flush: opts->flags |= FATF_FLUSH; break;
    case Opt_time_offset:
        // The offset is in minutes and is limited to one day either way, that is -1440 to 1440.
        if (result.int_32 < -24 * 60 || result.int_32 > 24 * 60) return -EINVAL;
        opts->flags |= FATF_TZ_SET;
        opts->time_offset = result.int_32;
        break;
    case Opt_tz:
        opts->flags |= FATF_TZ_SET;
        opts->time_offset = 0;
        break;
    case Opt_errors: opts->errors = (u8)result.uint_32; break;
    case Opt_nfs: opts->nfs = FAT_NFS_STALE_RW; break;
    case Opt_nfs_enum: opts->nfs = (u8)result.uint_32; break;
    case Opt_dos1xfloppy: opts->flags |= FATF_DOS1XFLOPPY; break;
    case Opt_obsolete:
        printk(KERN_INFO "FAT-fs: \"%s\" option is obsolete, not supported now\n", param->key);
        break;
    case Opt_charset:
        // The option may be given more than once, so an earlier string is freed first. The new one
        // is taken from param, whose pointer is cleared so that the parser does not free it too.
        if (opts->iocharset != fat_default_iocharset) kfree(opts->iocharset);
        opts->iocharset = param->string;
        param->string = nullptr;
        break;
    case Opt_shortname: opts->shortname = (u16)result.uint_32; break;
    case Opt_utf8: opts->flags |= FATF_UTF8; break;
    case Opt_utf8_bool:
        if (result.boolean) opts->flags |= FATF_UTF8;
        else opts->flags &= ~FATF_UTF8;
        break;
    case Opt_uni_xl: opts->flags |= FATF_UNI_XLATE; break;
    case Opt_uni_xl_bool:
        if (result.boolean) opts->flags |= FATF_UNI_XLATE;
        else opts->flags &= ~FATF_UNI_XLATE;
        break;
    case Opt_nonumtail: opts->flags &= ~FATF_NUMTAIL; break;
    case Opt_nonumtail_bool:
        if (result.boolean) opts->flags &= ~FATF_NUMTAIL;
        else opts->flags |= FATF_NUMTAIL;
        break;
    case Opt_rodir: opts->flags |= FATF_RODIR; break;
    case Opt_discard: opts->flags |= FATF_DISCARD; break;
    default: return -EINVAL;
    }
    return 0;
}

// Only a switch between read-only and writable has an effect. Pending data is synced before the
// dirty flag is cleared, so the flag never claims a clean volume while writes are outstanding.
int fat_volume_remount(fs_context* fc) {
    super_block* sb = fc->root->d_super;
    fc->sb_flags |= FAT_SB_NODIRATIME;
    sync_filesystem(sb);
    bool new_rdonly = fc->sb_flags & SB_RDONLY;
    if (new_rdonly != (bool)(sb->s_flags & SB_RDONLY)) {
        // sb->s_flags still holds the old state here. Going read-only therefore needs no force,
        // while going writable does, or fat_set_dirty_bit would return at once.
        if (new_rdonly) fat_set_dirty_bit(sb, 0, 0);
        else fat_set_dirty_bit(sb, 1, 1);
    }
    return 0;
}

// After a mount has taken the options over, iocharset is null and kfree ignores it; if no mount
// took place, the string is still owned here and is freed.
void fat_free_context(fs_context* fc) {
    fat_options* opts = (fat_options*)fc->fs_private;
    if (!opts) return;
    if (opts->iocharset != fat_default_iocharset) kfree(opts->iocharset);
    kfree(opts);
}

// The defaults of a new mount: the mounting task's ids and umask, code
// page 437, the built-in I/O character set.
int fat_init_fs_context(fs_context* fc, bool is_vfat) {
    fat_options* opts = (fat_options*)kzalloc(sizeof(*opts), GFP_KERNEL);
    if (!opts) return -ENOMEM;
    opts->fs_uid = current_uid();
    opts->fs_gid = current_cred()->gid;
    opts->fs_fmask = opts->fs_dmask = (u16)current_fs_ctx()->umask;
    // Marks allow_utime as not given. The real default depends on the final dmask, so
    // fat_mount_volume works it out once all options are parsed.
    opts->allow_utime = (u16)-1;
    opts->codepage = 437;
    opts->iocharset = fat_default_iocharset;
    opts->shortname = is_vfat ? (VFAT_SFN_DISPLAY_WINNT | VFAT_SFN_CREATE_WIN95) : 0;
    opts->name_check = 'n';
    opts->errors = FAT_ERRORS_RO;
    opts->nfs = 0;
    opts->flags = (is_vfat ? FATF_ISVFAT : 0) | FATF_NUMTAIL;
    fc->fs_private = opts;
    return 0;
}

// Compares addresses, so it answers whether the string is the built-in one that must not be freed,
// not whether the name is equal.
bool fat_iocharset_is_default(const char* s) { return s == fat_default_iocharset; }

// Must succeed before the first mount, since every inode is allocated from this cache.
int fat_inode_init() {
    fat_inode_cachep = kmem_cache_create("fat_inode_cache", sizeof(fat_inode_info), 8, 0, nullptr);
    if (!fat_inode_cachep) return -ENOMEM;
    return fat_cache_init();
}
