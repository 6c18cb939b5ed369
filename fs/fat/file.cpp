// FAT files: page-cache reads and writes through the cluster map, growing
// with zero fill, truncation, preallocation, fsync, attribute changes and
// the file ioctls.
#include <orvex/bio.h>
#include <orvex/blkdev.h>
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/delay.h>
#include <orvex/direct-io.h>
#include <orvex/errno.h>
#include <orvex/fileattr.h>
#include <orvex/fsnotify.h>
#include <orvex/mm.h>
#include <orvex/migrate.h>
#include <orvex/mm_area.h>
#include <orvex/mpage.h>
#include <orvex/time.h>
#include <orvex/pagemap.h>
#include <orvex/sched.h>
#include <orvex/splice.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>
#include <orvex/writeback.h>

#include "fat.h"

// ---- block mapping ----

namespace {

// Claims one cluster and links it to the end of the file's chain. If the linking fails, the
// cluster is given back, since otherwise it would stay marked as used with no file owning it.
int fat_extend_by_cluster(inode* i) {
    int err, cluster;
    err = fat_claim_clusters(i, &cluster, 1);
    if (err) return err;
    err = fat_chain_add(i, cluster, 1);
    if (err) fat_free_clusters(i, cluster);
    return err;
}

// Maps file block iblock to a volume block; with create the block must be
// the next one past the initialised size, and a new cluster is claimed when
// it starts one.  *max_blocks returns the contiguous blocks mapped.
int fat_map_run(inode* i, u64 iblock, u64* phys, unsigned long* max_blocks, bool create, bool* is_new) {
    // A *max_blocks of zero on entry counts as a request for one block. On success without an
    // error it holds the length of the mapped run, and zero stands for a hole found without
    // create.
    super_block* sb = i->i_sb;
    fat_volume* v = MSDOS_SB(sb);
    unsigned long mapped_blocks;
    unsigned long want = *max_blocks ? *max_blocks : 1;
    int err, offset;
    if (is_new) *is_new = false;
    err = fat_map_sector(i, iblock, phys, &mapped_blocks, create, false);
    if (err) return err;
    if (*phys) {
        *max_blocks = min(want, mapped_blocks);
        return 0;
    }
    if (!create) {
        *max_blocks = 0;
        return 0;
    }
    // Growth is strictly sequential. With 512-byte blocks and mmu_private at 1536, only iblock 3
    // may be created here; any other unmapped block means the size and the chain disagree, and it
    // is refused rather than leaving a gap.
    if (iblock != (u64)(MSDOS_I(i)->mmu_private >> sb->s_blocksize_bits)) {
        fat_volume_error_report(sb, "corrupted file size (i_pos %lld, %lld)", (long long)MSDOS_I(i)->i_pos,
                     (long long)MSDOS_I(i)->mmu_private);
        return -EIO;
    }
    u64 last_block = iblock;
    // The mask gives the block's place in its cluster, which relies on sec_per_clus being a power
    // of two. With 4 blocks per cluster, iblock 6 gives offset 2.
    offset = (int)(iblock & (v->sec_per_clus - 1));
    if (!offset) {
        // The block starts a cluster: claim one unless preallocated.
        u64 alloc_blocks = (i->i_block_count << 9) >> sb->s_blocksize_bits;
        // i_block_count is in 512-byte units, so 16 of them are 8 blocks of 1024 bytes. Block 8
        // then needs a new cluster, while block 4 may start a cluster that fat_fallocate has
        // already added and which is simply put to use.
        if (iblock >= alloc_blocks) {
            err = fat_extend_by_cluster(i);
            if (err) return err;
        }
    }
    // A created run stops at the cluster's end, because just one cluster is certain to be there.
    // With 4 blocks per cluster, iblock 6 and want 8, give is 2 and mmu_private grows by two
    // blocks.
    unsigned long give = min<unsigned long>(want, v->sec_per_clus - offset);
    MSDOS_I(i)->mmu_private += (s64)give << sb->s_blocksize_bits;
    err = fat_map_sector(i, iblock, phys, &mapped_blocks, create, false);
    if (err) return err;
    if (!*phys) {
        fat_volume_error_report(sb, "invalid FAT chain (i_pos %lld, last_block %llu)", (long long)MSDOS_I(i)->i_pos,
                     (unsigned long long)last_block);
        return -EIO;
    }
    // The whole run counted into mmu_private must be mapped contiguously; a shorter mapping would
    // leave blocks counted as initialised that the caller never receives.
    BUG_ON(give != min(give, mapped_blocks));
    *max_blocks = give;
    if (is_new) *is_new = true;
    return 0;
}

}  // namespace

// The map-block callback of FAT files: b_size asks for a run of blocks.
int fat_map_block(inode* i, u64 iblock, buffer_head* bh, int create) {
    super_block* sb = i->i_sb;
    unsigned long n = bh->b_size >> sb->s_blocksize_bits;
    u64 phys = 0;
    bool is_new;
    int err = fat_map_run(i, iblock, &phys, &n, create, &is_new);
    if (err) return err;
    // A hole without create ends here with the buffer left unmapped, which the caller must tell
    // apart from an error by looking at BS_MAPPED.
    if (!n) return 0;
    bh->b_device = (bdev*)sb->s_bdev;
    bh->b_blocknr = phys;
    // b_size shrinks to the run really mapped, so a caller that asked for more has to call again
    // for the rest.
    bh->b_size = (u32)(n << sb->s_blocksize_bits);
    bh->b_state |= BS_MAPPED;
    // Marks blocks that were just added to the file, whose old content on the medium is not file
    // data and must not show through.
    if (is_new) bh->b_state |= BS_NEW;
    return 0;
}

namespace {

// Maps from the allocated size, never creating (bmap).
int fat_map_block_ro(inode* i, u64 iblock, buffer_head* bh, int create) {
    // This lookup passes true as the last argument of fat_map_sector, unlike fat_map_run, and has
    // no way to allocate, so a create request is a programming error.
    BUG_ON(create);
    super_block* sb = i->i_sb;
    u64 phys = 0;
    unsigned long mapped;
    int err = fat_map_sector(i, iblock, &phys, &mapped, 0, true);
    if (err) return err;
    if (phys) {
        bh->b_device = (bdev*)sb->s_bdev;
        bh->b_blocknr = phys;
        bh->b_state |= BS_MAPPED;
    }
    return 0;
}

int fat_read_folio(file*, folio* f) { return mpage_read_folio(f, fat_map_block); }

void fat_readahead(void* rq) { mpage_readahead((readahead_request*)rq, fat_map_block); }

int fat_write_pages(page_cache_mapping* m, void* wbc) {
    return __mpage_writepages(m, (wb_control*)wbc, fat_map_block, nullptr);
}

}  // namespace

// Cleans up after a write that failed or fell short, where to is the end of the range it aimed
// for. With i_size 1000 and a failed write up to 5096, the cached pages and clusters past 1000 go;
// a write that ended inside the file changes nothing. The cached pages go before the clusters
// behind them are freed.
void fat_undo_short_write(page_cache_mapping* m, s64 to) {
    inode* i = m->host;
    if (to > i->i_size) {
        truncate_pagecache(i, i->i_size);
        fat_cut_to(i, i->i_size);
    }
}

namespace {

int fat_write_begin(io_cb* cb, page_cache_mapping* m, s64 pos, unsigned len, folio** out, void** fsdata) {
    // Passing mmu_private lets the helper zero the gap between the initialised size and pos before
    // the new data, as FAT has no way to record a hole.
    int err = block_cont_write_begin(cb, m, pos, len, out, fsdata, fat_map_block, &MSDOS_I(m->host)->mmu_private);
    if (err < 0) fat_undo_short_write(m, pos + len);
    return err;
}

int fat_write_end(io_cb* cb, page_cache_mapping* m, s64 pos, unsigned len, unsigned copied, folio* f, void* fsdata) {
    inode* i = m->host;
    int err = generic_write_end(cb, m, pos, len, copied, f, fsdata);
    // Covers errors and short copies alike: with len 4096 and 100 bytes accepted, 100 is below
    // len, and what was prepared past i_size is removed.
    if (err < (int)len) fat_undo_short_write(m, pos + len);
    // The stamp and the archive bit are set here only while that bit is clear, so a run of writes
    // does not dirty the inode at this point each time.
    if (err >= 0 && !(MSDOS_I(i)->i_attrs & ATTR_ARCH)) {
        timespec64 now = current_time(i);
        fat_stamp_times(i, &now, 2);
        MSDOS_I(i)->i_attrs |= ATTR_ARCH;
        mark_inode_dirty(i);
    }
    return err;
}

long fat_direct_io(io_cb* cb, iov_iter* it) {
    file* fl = cb->ki_filp;
    page_cache_mapping* m = fl->mapping;
    inode* i = m->host;
    size_t count = iov_iter_count(it);
    s64 offset = cb->ki_pos;
    bool write = it->data_source;
    // Blocks past the initialised size need zero fill first: the page
    // cache does that.
    if (write && offset + (s64)count > MSDOS_I(i)->mmu_private) return 0;
    long ret = __blockdev_direct_IO(cb, i, (bdev*)i->i_sb->s_bdev, it, fat_map_block, nullptr,
                                    DIO_LOCKING | DIO_SKIP_HOLES);
    // -EIOCBQUEUED means the transfer is still running, not that it failed; cutting the file then
    // would free blocks the device is still writing to.
    if (ret < 0 && ret != -EIOCBQUEUED && write) fat_undo_short_write(m, offset + (s64)count);
    return ret;
}

bool fat_release_folio(folio* f, gfp_t) { return folio_release_buffers(f); }

u64 fat_bmap(page_cache_mapping* m, u64 block) {
    // Held shared against fat_setattr, which holds the lock exclusively while it shortens the
    // chain, so the lookup does not walk clusters that are being freed.
    down_read(&MSDOS_I(m->host)->truncate_lock);
    u64 phys = generic_block_bmap(m, block, fat_map_block_ro);
    up_read(&MSDOS_I(m->host)->truncate_lock);
    return phys;
}

}  // namespace

const mapping_operations fat_aops = {
    .read_folio = fat_read_folio,
    .write_pages = fat_write_pages,
    .dirty_folio = block_dirty_folio,
    .readahead = fat_readahead,
    .write_begin = fat_write_begin,
    .write_end = fat_write_end,
    .invalidate_folio = block_invalidate_folio,
    .release_folio = fat_release_folio,
    .dirty_writeback_state = block_folio_dirty_writeback_state,
    .direct_io = fat_direct_io,
    .migrate_folio = buffer_migrate_folio,
    .range_uptodate = block_range_uptodate,
    .error_remove_folio = generic_error_remove_folio,
    .map_block = fat_bmap,
};

// ---- truncation ----

int fat_flush_now(super_block* sb, inode* i1, inode* i2) {
    // Does nothing unless the volume is mounted with the flush option. Otherwise i1, i2 and the
    // device flush follow in that order, each one only if the step before it succeeded, and either
    // inode may be null.
    if (!(MSDOS_SB(sb)->options.flags & FATF_FLUSH)) return 0;
    int ret = 0;
    if (i1) ret = write_inode_now(i1, 1);
    if (!ret && i2) ret = write_inode_now(i2, 1);
    if (!ret) ret = bdev_start_flush((bdev*)sb->s_bdev);
    return ret;
}

// Bit 1 of flags stamps the access time, bit 2 the modification and change times together; a null
// now means the current time. The root is skipped, as it has no directory entry to keep times in.
int fat_stamp_times(inode* i, timespec64* now, int flags) {
    fat_volume* v = MSDOS_SB(i->i_sb);
    if (i->i_number == FAT_ROOT_INO) return 0;
    timespec64 ts = now ? *now : current_time(i);
    if (flags & 1) {
        // Access times are dates: local midnight.
        s64 local = ts.tv_sec - fat_tz_offset(v);
        // Midnight is found in local time but stored as UTC. With ts 100000 and an offset of
        // -3600, local is 103600 and rem 17200, so 82800 is stored, which is 86400 in local time.
        s64 rem = local % 86400;
        inode_set_atime_to_ts(i, timespec64{ts.tv_sec - rem, 0});
    }
    if (flags & 2) {
        // FAT keeps write times in steps of two seconds. Rounding down now, 1001 to 1000, keeps
        // the time in memory equal to the one read back later.
        timespec64 mt = {ts.tv_sec & ~1LL, 0};
        inode_set_mtime_to_ts(i, mt);
        inode_set_ctime_to_ts(i, mt);
    }
    return 0;
}

int fat_touch_time(inode* i, int kind, int) {
    if (i->i_number == FAT_ROOT_INO) return 0;
    timespec64 now = current_time(i);
    fat_stamp_times(i, &now, kind == 0 ? 1 : 2);
    // With lazytime only the timestamps are marked dirty, which lets their write be put off;
    // otherwise the inode is queued for writing.
    if (i->i_sb->s_flags & SB_LAZYTIME) __mark_inode_dirty(i, INODE_DIRTY_TIME);
    else __mark_inode_dirty(i, INODE_DIRTY_SYNC);
    return 0;
}

namespace {

// Whether the chain from first comes back to target: a damaged chain that
// loops into the clusters a cut keeps would have them freed with the rest.
bool fat_chain_reaches(inode* i, int first, int target) {
    fat_volume* v = MSDOS_SB(i->i_sb);
    fat_ent_cursor fatent;
    fatent_init(&fatent);
    bool found = false;
    int c = first;
    // Only entries in range are read: the freeing itself reports the others.
    for (u32 n = 0; n < v->max_cluster && c > 0 && fat_valid_entry(v, (u32)c); n++) {
        if (c == target) {
            found = true;
            break;
        }
        c = fat_ent_read(i, &fatent, c);
    }
    fat_ent_release(&fatent);
    return found;
}

// Keeps the first skip clusters of the chain and frees the rest; zero frees all of them. The
// directory entry is updated first, then the chain is ended at the last kept cluster, and only
// then is the tail freed, so nothing still in use leads to a free cluster.
int fat_free(inode* i, int skip) {
    super_block* sb = i->i_sb;
    int err, wait, free_start, i_start, i_logstart;
    if (MSDOS_I(i)->i_start == 0) return 0;
    // Cached positions in the chain may point into the part about to be freed, so they are dropped
    // before it changes.
    fat_cache_drop_all(i);
    wait = fat_dir_sync(i);
    i_start = free_start = (int)MSDOS_I(i)->i_start;
    i_logstart = (int)MSDOS_I(i)->i_logstart;
    if (!skip) {
        MSDOS_I(i)->i_start = 0;
        MSDOS_I(i)->i_logstart = 0;
    }
    MSDOS_I(i)->i_attrs |= ATTR_ARCH;
    timespec64 now = current_time(i);
    fat_stamp_times(i, &now, 2);
    if (wait) {
        err = fat_write_entry_sync(i);
        if (err) {
            // The entry on the medium may still name the old chain, so the inode gets its start
            // back and no cluster has been freed.
            MSDOS_I(i)->i_start = (u32)i_start;
            MSDOS_I(i)->i_logstart = (u32)i_logstart;
            return err;
        }
    } else {
        mark_inode_dirty(i);
    }
    if (skip) {
        fat_ent_cursor fatent;
        int ret, fclus, dclus;
        // Clusters count from 0, so with skip 3 the last one kept is number 2. If the chain ends
        // before it, there is no tail to free.
        ret = fat_get_cluster(i, skip - 1, &fclus, &dclus);
        if (ret < 0) return ret;
        else if (ret == FAT_ENT_EOF) return 0;
        fatent_init(&fatent);
        ret = fat_ent_read(i, &fatent, dclus);
        // The last kept cluster already ends the chain, so the length is right as it is.
        if (ret == FAT_ENT_EOF) {
            fat_ent_release(&fatent);
            return 0;
        } else if (ret == FAT_ENT_FREE || (ret > 0 && fat_chain_reaches(i, ret, dclus))) {
            // A free successor, or a tail that loops back into what stays.
            fat_volume_error_report(sb, "%s: invalid cluster chain (i_pos %lld)", "fat_free", (long long)MSDOS_I(i)->i_pos);
            ret = -EIO;
        } else if (ret > 0) {
            // ret still holds the first cluster of the tail, read before the end mark overwrites
            // the link to it. It becomes free_start below; a failed store replaces it with the
            // error, so the tail is not freed while still linked.
            err = fat_ent_store(i, &fatent, FAT_ENT_EOF, wait);
            if (err) ret = err;
        }
        fat_ent_release(&fatent);
        if (ret < 0) return ret;
        free_start = ret;
    }
    // Clusters turn into 512-byte units: with cluster_bits 12 and skip 3, 3 << 3 gives 24.
    i->i_block_count = (u64)skip << (MSDOS_SB(sb)->cluster_bits - 9);
    return fat_free_clusters(i, free_start);
}

}  // namespace

void fat_cut_to(inode* i, s64 offset) {
    fat_volume* v = MSDOS_SB(i->i_sb);
    const unsigned cluster_size = v->cluster_size;
    int nr_clusters;
    // The initialised size is only ever lowered here. Left above offset, it would make fat_map_run
    // expect the next new block past the cut.
    if (MSDOS_I(i)->mmu_private > offset) MSDOS_I(i)->mmu_private = offset;
    // Rounds up so that a partly used cluster stays: with 4096-byte clusters, offset 5000 keeps 2,
    // 4096 keeps 1 and 0 keeps none.
    nr_clusters = (int)((offset + (cluster_size - 1)) >> v->cluster_bits);
    fat_free(i, nr_clusters);
    fat_flush_now(i->i_sb, i, nullptr);
}

namespace {

int fat_grow_zeroed(inode* i, s64 size) {
    int err = inode_extend_by_empty_write(i, size);
    if (err) return err;
    timespec64 now = current_time(i);
    fat_stamp_times(i, &now, 2);
    mark_inode_dirty(i);
    // A file or volume mounted for synchronous updates must have the growth on the medium before
    // the call returns; otherwise normal writeback handles it.
    if (fat_inode_sync(i)) {
        s64 start = MSDOS_I(i)->mmu_private;
        err = filemap_fdatawrite_range(i->i_mapping, start, size - 1);
        // Later steps put their result in e, so that the first failure is the one returned. The
        // inode is still written after an earlier failure, but the wait for the data is skipped.
        int e = mmb_sync(&MSDOS_I(i)->meta);
        if (!err) err = e;
        e = write_inode_now(i, 1);
        if (!err) err = e;
        if (!err) err = filemap_fdatawait_range(i->i_mapping, start, size - 1);
        e = filemap_check_errors(i->i_mapping);
        if (!err) err = e;
    }
    return err;
}

// Checks whether FAT can hold a mode and trims it to what the mount mask allows. With mask 022 on
// a 0644 file, 0666 becomes 0644, while 0600 fails because it drops read bits that FAT cannot
// record.
int fat_sanitize_mode(const fat_volume* v, inode* i, u16* mode_ptr) {
    u16 mask, perm;
    if (S_ISREG(i->i_mode)) mask = v->options.fs_fmask;
    else mask = v->options.fs_dmask;
    perm = *mode_ptr & ~(S_IFMT | mask);
    // FAT keeps no read or execute bits of its own.
    if ((perm & 0555) != (i->i_mode & 0555)) return -EPERM;
    // Where the read-only attribute can be used, the write bits must be all those the mask allows
    // or none, since one attribute stands for them all. Elsewhere they cannot be taken away.
    if (fat_ro_expressible(i)) {
        if ((perm & 0222) && ((perm & 0222) != (0222 & ~mask))) return -EPERM;
    } else {
        if ((perm & 0222) != (0222 & ~mask)) return -EPERM;
    }
    *mode_ptr &= S_IFMT | perm;
    return 0;
}

// Returns 1 when a caller who is not the owner may set times under the allow_utime mount option.
// With 020, a group member shifts it to 2 and passes; others test 020 itself and fail. The owner
// gets 0 and is left to the ordinary checks.
int fat_allow_set_time(fat_volume* v, inode* i) {
    u16 allow_utime = v->options.allow_utime;
    if (current_fsuid() != i->i_owner) {
        if (in_group_p(i->i_group)) allow_utime >>= 3;
        if (allow_utime & 2) return 1;
    }
    return 0;
}

}  // namespace

int fat_setattr(mount_id_map* idmap, dentry* d, attr_change* a) {
    fat_volume* v = MSDOS_SB(d->d_super);
    inode* i = d_inode(d);
    unsigned ia_valid;
    int error;
    const unsigned TIMES_SET_FLAGS = AV_MTIME_SET | AV_ATIME_SET | AV_TIMES_SET;
    if (a->valid & TIMES_SET_FLAGS) {
        if (fat_allow_set_time(v, i)) a->valid &= ~TIMES_SET_FLAGS;
    }
    error = setattr_prepare(idmap, d, a);
    a->valid = a->valid;
    // With the quiet option a refused change is reported as success, but it is still not applied.
    if (error) {
        if (v->options.flags & FATF_QUIET) error = 0;
        goto out;
    }
    if (a->valid & AV_SIZE) {
        // Direct transfers already running rely on the current block mapping, so they must finish
        // before the size changes.
        inode_dio_wait(i);
        // Growing is finished here and AV_SIZE cleared, so the shrinking branch below does not run
        // as well. An equal size does go on to that branch, where clusters preallocated past the
        // end are freed.
        if (a->size > i->i_size) {
            error = fat_grow_zeroed(i, a->size);
            if (error || a->valid == AV_SIZE) goto out;
            a->valid &= ~AV_SIZE;
        }
    }
    // FAT stores no owner, so the only uid and gid accepted are those given to the whole volume at
    // mount, and mode bits beyond file type and permissions are refused.
    if (((a->valid & AV_UID) && a->uid != v->options.fs_uid) ||
        ((a->valid & AV_GID) && a->gid != v->options.fs_gid) ||
        ((a->valid & AV_MODE) && (a->mode & ~(S_IFREG | S_IFLNK | S_IFDIR | S_IRWXUGO)))) {
        error = (v->options.flags & FATF_QUIET) ? 0 : -EPERM;
        goto out;
    }
    if (error) {
        if (v->options.flags & FATF_QUIET) error = 0;
        goto out;
    }
    // A mode FAT cannot keep is dropped without an error.
    if (a->valid & AV_MODE) {
        if (fat_sanitize_mode(v, i, &a->mode) < 0) a->valid &= ~AV_MODE;
    }
    if (a->valid & AV_SIZE) {
        // Zeroes the rest of the last block kept, so that old bytes past the new end do not
        // reappear if the file grows again.
        error = block_truncate_page(i->i_mapping, a->size, fat_map_block);
        if (error) goto out;
        // Keeps fat_bmap out while the size and chain change. The size and page cache are cut
        // first, so no cached page still maps a cluster once fat_cut_to frees it.
        down_write(&MSDOS_I(i)->truncate_lock);
        truncate_setsize(i, a->size);
        fat_cut_to(i, a->size);
        up_write(&MSDOS_I(i)->truncate_lock);
    }
    if (a->valid & AV_ATIME) fat_stamp_times(i, &a->atime, 1);
    if (a->valid & AV_MTIME) fat_stamp_times(i, &a->mtime, 2);
    // The times were stored above in the rounded form FAT can keep; clearing the flags stops
    // setattr_copy from overwriting them with the exact values.
    a->valid &= ~(AV_ATIME | AV_MTIME | AV_CTIME);
    ia_valid = a->valid;
    setattr_copy(idmap, i, a);
    (void)ia_valid;
    mark_inode_dirty(i);
out:
    return error;
}

int fat_getattr(const path* p, stat_result* st, u32 mask, unsigned) {
    inode* i = d_inode(p->dentry);
    fat_volume* v = MSDOS_SB(i->i_sb);
    generic_fillattr(mask, i, st);
    st->blksize = v->cluster_size;
    // In this NFS mode the inode number reported is the position of the file's directory entry,
    // not the number in memory.
    if (v->options.nfs == FAT_NFS_NOSTALE_RO) st->ino = (u64)MSDOS_I(i)->i_pos;
    if ((v->options.flags & FATF_ISVFAT) && (mask & STATX_BTIME)) {
        st->result_mask |= STATX_BTIME;
        st->btime = MSDOS_I(i)->i_crtime;
    }
    return 0;
}

// ---- file operations ----

namespace {

// A name is reachable only through every entry before it in its folder: a
// block of the folder still in memory may hold the end mark on the medium
// (another new name's entries, this name's own long-name slots), and so on
// up to the root. Each folder's dirty blocks go out before the entry.
int fat_sync_folders_above(file* f) {
    dentry* d = dget_parent(f->path.dentry);
    int err = 0;
    for (;;) {
        inode* dir = d_inode(d);
        if (dir) err = mmb_sync(&MSDOS_I(dir)->meta);
        // Tested after the sync, so the root folder's own blocks are written before the walk ends.
        if (err || IS_ROOT(d)) break;
        // The parent is taken before the child is released, because the child's reference is what
        // keeps the way up valid.
        dentry* up = dget_parent(d);
        dput(d);
        d = up;
    }
    dput(d);
    return err;
}

}  // namespace

int fat_file_fsync(file* f, s64 start, s64 end, int datasync) {
    inode* i = f->inode;
    super_block* sb = i->i_sb;
    mmb* fat_blocks = &MSDOS_I(MSDOS_SB(sb)->fat_inode)->meta;
    // Data first; then the FAT (held by the volume's FAT inode), so that no
    // entry written after it names a cluster the medium's FAT lacks; then
    // the folders the name is found through; the entry itself last.
    int err = file_write_and_wait_range(f, start, end);
    if (!err) err = mmb_sync(fat_blocks);
    if (!err && f->path.dentry) err = fat_sync_folders_above(f);
    if (!err) err = mmb_fsync_without_flush(f, &MSDOS_I(i)->meta, start, end, datasync);
    if (err) return err;
    // Goes over the FAT once more, for blocks dirtied since the first pass, before the device is
    // told to flush.
    err = mmb_sync(fat_blocks);
    if (err) return err;
    // The earlier steps may leave data in the device's write cache; this single flush makes all of
    // it durable, so it must come last.
    return blkdev_issue_flush((bdev*)sb->s_bdev);
}

namespace {

int fat_file_release(inode* i, file* f) {
    // Only a file opened for writing on a volume with the flush option is pushed out at close, and
    // each such close then also waits 100 ms.
    if ((f->mode & FM_WRITE) && (MSDOS_SB(i->i_sb)->options.flags & FATF_FLUSH)) {
        fat_flush_now(i->i_sb, i, nullptr);
        msleep(100);
    }
    return 0;
}

long fat_fallocate(file* f, int mode, s64 offset, s64 len) {
    inode* i = f->inode;
    super_block* sb = i->i_sb;
    fat_volume* v = MSDOS_SB(sb);
    int err = 0;
    if (mode & ~1) return -EOPNOTSUPP;
    if (!S_ISREG(i->i_mode)) return -EOPNOTSUPP;
    inode_lock(i);
    // Bit 1 of mode keeps the file size: clusters are added past the end without being zeroed, and
    // mmu_private stays put so that they do not count as initialised. Without the bit the file
    // really grows, filled with zeros.
    if (mode & 1) {
        s64 ondisksize = (s64)i->i_block_count << 9;
        if (offset + len <= ondisksize) goto out;
        // Counts only what is lacking, rounded up. With 8192 bytes allocated, 4096-byte clusters
        // and a wanted end of 10000, 1808 bytes are short and one cluster is added.
        int nr_cluster = (int)((offset + len - ondisksize + (v->cluster_size - 1)) >> v->cluster_bits);
        for (int k = 0; k < nr_cluster; k++) {
            err = fat_extend_by_cluster(i);
            if (err) break;
        }
    } else {
        if (offset + len <= i_size_read(i)) goto out;
        err = fat_grow_zeroed(i, offset + len);
    }
out:
    inode_unlock(i);
    return err;
}

unsigned fat_page_mkwrite_count;

unsigned fat_page_mkwrite(fault_record* rec) {
    // Faults on several processors may count at once, so the addition is atomic; relaxed order is
    // enough as no other data depends on it.
    __atomic_fetch_add(&fat_page_mkwrite_count, 1, __ATOMIC_RELAXED);
    return filemap_page_mkwrite(rec);
}

const vm_area_operations fat_file_vm_ops = {
    .fault = filemap_fault,
    .map_pages = filemap_map_pages,
    .page_mkwrite = fat_page_mkwrite,
};

int fat_file_mmap(file* f, vm_area_struct* area) {
    int r = generic_file_mmap(f, area);
    // Replaces the operations only after the generic setup has succeeded, so that write faults go
    // through the counting fat_page_mkwrite.
    if (!r) area->vm_ops = &fat_file_vm_ops;
    return r;
}

}  // namespace

// Stores through shared mappings reach the file system (tests read this).
unsigned fat_page_mkwrite_calls() { return __atomic_load_n(&fat_page_mkwrite_count, __ATOMIC_RELAXED); }

// ---- ioctls ----

namespace {

int fat_ioctl_set_attributes(file* f, user_ptr<u32> user_attr) {
    inode* i = f->inode;
    fat_volume* v = MSDOS_SB(i->i_sb);
    int is_dir = S_ISDIR(i->i_mode);
    u32 attr, oldattr;
    attr_change ia = {};
    int err = (int)(copy_from_user(&attr, user_attr, 4) ? -EFAULT : 0);
    if (err) return err;
    err = mnt_want_write_file(f);
    if (err) return err;
    inode_lock(i);
    oldattr = fat_attrs_of(i);
    // The caller cannot change the volume and directory bits: they are masked out of the request
    // and set again from the inode.
    attr &= 0xff & ~(ATTR_VOLUME | ATTR_DIR);
    attr |= (MSDOS_I(i)->i_attrs & ATTR_VOLUME) | (is_dir ? ATTR_DIR : 0);
    ia.valid = AV_MODE | AV_CTIME;
    if (is_dir) ia.mode = fat_mode_of(v, (u8)attr, S_IRWXUGO);
    else ia.mode = fat_mode_of(v, (u8)attr, S_IRUGO | S_IWUGO | (i->i_mode & S_IXUGO));
    // The root has no directory entry to store attributes in, so the only request accepted is the
    // one that leaves it a plain directory.
    if (i->i_number == FAT_ROOT_INO && attr != ATTR_DIR) {
        err = -EINVAL;
        goto out_unlock;
    }
    // Looks at the old and new attributes together, so both setting and clearing the system bit
    // need the capability when it stands for immutability.
    if ((v->options.flags & FATF_SYS_IMMUTABLE) && ((attr | oldattr) & ATTR_SYS) && !capable(CAP_IMMUTABLE_FILES)) {
        err = -EPERM;
        goto out_unlock;
    }
    {
        dentry* d = f->path.dentry;
        // The mode derived from the attributes goes through the usual checks first; if they refuse
        // it, neither the immutable flag nor the saved attributes change.
        err = fat_setattr(file_mnt_idmap(f), d, &ia);
        if (err) goto out_unlock;
        fsnotify_change(d, ia.valid);
    }
    if (v->options.flags & FATF_SYS_IMMUTABLE) {
        if (attr & ATTR_SYS) i->i_attr_flags |= INODE_FL_IMMUTABLE;
        else i->i_attr_flags &= ~INODE_FL_IMMUTABLE;
    }
    fat_save_attrs(i, (u8)attr);
    mark_inode_dirty(i);
out_unlock:
    inode_unlock(i);
    mnt_drop_write_file(f);
    return err;
}

// This layout is copied to and from user space as it is, so the order and width of its fields are
// part of the interface.
struct fstrim_range {
    u64 start, len, minlen;
};

int fat_ioctl_fitrim(inode* i, user_ptr<void> arg) {
    super_block* sb = i->i_sb;
    fstrim_range range;
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    if (!bdev_max_discard_sectors((bdev*)sb->s_bdev)) return -EOPNOTSUPP;
    if (copy_from_user(&range, arg, sizeof(range))) return -EFAULT;
    u64 gran = bdev_discard_granularity((bdev*)sb->s_bdev);
    // Free runs smaller than the device's discard unit cannot be discarded, so a smaller minimum
    // is raised to that unit.
    if (range.minlen < gran) range.minlen = gran;
    int err = fat_trim_free_space(i, &range.start, &range.len, range.minlen);
    if (err < 0) return err;
    // The whole range goes back to the caller, with whatever the trim left in start and len and
    // the minimum that was really used.
    if (copy_to_user(arg, &range, sizeof(range))) return -EFAULT;
    return 0;
}

}  // namespace

long fat_generic_ioctl(file* f, unsigned cmd, user_ptr<void> arg) {
    inode* i = f->inode;
    user_ptr<u32> user_attr = user_ptr_cast<u32>(arg);
    switch (cmd) {
    case FAT_IOCTL_GET_ATTRIBUTES: {
        // The shared lock keeps the read from falling in the middle of fat_ioctl_set_attributes;
        // the copy to user space, which may fault, waits until it is released.
        inode_lock_shared(i);
        u32 attr = fat_attrs_of(i);
        inode_unlock_shared(i);
        return copy_to_user(user_attr, &attr, 4) ? -EFAULT : 0;
    }
    case FAT_IOCTL_SET_ATTRIBUTES: return fat_ioctl_set_attributes(f, user_attr);
    case FAT_IOCTL_GET_VOLUME_ID: {
        u32 id = MSDOS_SB(i->i_sb)->vol_id;
        return copy_to_user(user_attr, &id, 4) ? -EFAULT : 0;
    }
    case FITRIM_IOCTL: return fat_ioctl_fitrim(i, arg);
    default: return -ENOTTY;
    }
}

const file_ops fat_file_operations = {
    .seek = generic_file_llseek,
    .read_iter = generic_file_read_iter,
    .write_iter = generic_cache_write_iter,
    .ioctl = fat_generic_ioctl,
    .mmap = fat_file_mmap,
    .release = fat_file_release,
    .fsync = fat_file_fsync,
    .splice_write = iter_file_splice_write,
    .splice_read = filemap_splice_read,
    .fallocate = fat_fallocate,
};

// Long names are looked up without case (unless check=strict).
int fat_fileattr_get(dentry* d, void* arg) {
    auto* fa = (fileattr_rec*)arg;
    inode* i = d_inode(d);
    fat_volume* v = MSDOS_SB(i->i_sb);
    u32 flags = 0, xflags = 0;
    if ((v->options.flags & FATF_ISVFAT) && v->options.name_check != 's') {
        flags |= 0x40000000u;
        xflags |= 0x40000u;
    }
    // Immutability is reported in both flag sets, since callers may read either one.
    if (i->i_attr_flags & INODE_FL_IMMUTABLE) {
        flags |= 0x10u;
        xflags |= 0x8u;
    }
    fileattr_fill_flags(fa, flags);
    // Set after the fill helper so that both fields end up with exactly the values built above,
    // whatever the helper derived from flags.
    fa->flags = flags;
    fa->xflags = xflags;
    return 0;
}

const inode_ops fat_file_inode_operations = {
    .setattr = fat_setattr,
    .getattr = fat_getattr,
    .update_time = fat_touch_time,
    .fileattr_get = fat_fileattr_get,
};
