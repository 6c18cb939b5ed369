// Cluster chains of an inode: walking them with a small cache of
// contiguous runs, mapping file blocks to volume blocks, and appending.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/slab.h>

#include "fat.h"

namespace {

// Once nr_caches reaches this cap, fat_cache_record overwrites the entry at the tail of the list
// instead of allocating.
constexpr int FAT_MAX_CACHE = 8;

// One run: file clusters fcluster to fcluster + nr_contig lie at volume clusters dcluster to
// dcluster + nr_contig. With fcluster 10, nr_contig 3 and dcluster 200, file clusters 10 to 13 are
// at 200 to 203; nr_contig 0 is a run of one cluster.
struct fat_cache_entry {
    list_head cache_list;
    int nr_contig;  // further clusters that follow contiguously
    int fcluster;   // file cluster index
    int dcluster;   // volume cluster
};

// A walker's private copy of a run, so that fat_get_cluster can read the FAT without holding
// cache_lru_lock. The id lets fat_cache_record tell whether the cache was dropped since the copy
// was made.
struct fat_cache_cursor {
    u32 id;
    int nr_contig;
    int fcluster;
    int dcluster;
};

constexpr u32 FAT_CACHE_VALID = 0;  // the id of a cursor that is always valid

kmem_cache* fat_cache_cachep;

inline int fat_max_cache(inode*) { return FAT_MAX_CACHE; }

fat_cache_entry* fat_cache_alloc() {
    auto* c = (fat_cache_entry*)kmem_cache_alloc(fat_cache_cachep, GFP_NOFS);
    // A self-linked head counts as empty, which is how fat_cache_record tells a fresh entry from
    // one already in the list.
    if (c) INIT_LIST_HEAD(&c->cache_list);
    return c;
}
void fat_cache_free(fat_cache_entry* c) {
    BUG_ON(!list_empty(&c->cache_list));
    kmem_cache_free(fat_cache_cachep, c);
}

void fat_cache_update_lru(inode* i, fat_cache_entry* c) {
    fat_inode_info* fi = MSDOS_I(i);
    if (fi->cache_lru.next != &c->cache_list) list_move(&c->cache_list, &fi->cache_lru);
}

// Picks the run that starts closest at or below fclus and returns the offset into it, or -1 with
// the outputs untouched. For the run 10 to 13 at 200, cluster 12 gives offset 2 and the pair 12,
// 202; cluster 20 gives offset 3 and 13, 203, from where the caller walks on.
int fat_cache_lookup(inode* i, int fclus, fat_cache_cursor* cid, int* cached_fclus, int* cached_dclus) {
    static const fat_cache_entry nohit = {{nullptr, nullptr}, 0, 0, 0};
    fat_inode_info* fi = MSDOS_I(i);
    const fat_cache_entry* hit = &nohit;
    int offset = -1;
    spin_lock(&fi->cache_lru_lock);
    fat_cache_entry* p;
    list_for_each_entry(p, &fi->cache_lru, cache_list) {
        // The start of 0 in nohit means a run must begin above 0 to count. That fits
        // fat_get_cluster, which answers cluster 0 before the lookup and records runs from cluster
        // 1 on.
        if (p->fcluster <= fclus && hit->fcluster < p->fcluster) {
            hit = p;
            // A run that ends short of fclus is kept as the best so far while the search goes on;
            // one that covers fclus ends it.
            if ((hit->fcluster + hit->nr_contig) < fclus) {
                offset = hit->nr_contig;
            } else {
                offset = fclus - hit->fcluster;
                break;
            }
        }
    }
    if (hit != &nohit) {
        fat_cache_update_lru(i, (fat_cache_entry*)hit);
        // Copied under the lock, so a later fat_cache_drop_all makes this id differ from the
        // inode's.
        cid->id = fi->cache_valid_id;
        cid->nr_contig = hit->nr_contig;
        cid->fcluster = hit->fcluster;
        cid->dcluster = hit->dcluster;
        *cached_fclus = cid->fcluster + offset;
        *cached_dclus = cid->dcluster + offset;
    }
    spin_unlock(&fi->cache_lru_lock);
    return offset;
}

// Needs cache_lru_lock held. Two runs with the same file start must have the same volume start and
// may differ only in length; the longer one is kept.
fat_cache_entry* fat_cache_merge(inode* i, fat_cache_cursor* n) {
    fat_inode_info* fi = MSDOS_I(i);
    fat_cache_entry* p;
    list_for_each_entry(p, &fi->cache_lru, cache_list) {
        if (p->fcluster == n->fcluster) {
            BUG_ON(p->dcluster != n->dcluster);
            if (n->nr_contig > p->nr_contig) p->nr_contig = n->nr_contig;
            return p;
        }
    }
    return nullptr;
}

void fat_cache_record(inode* i, fat_cache_cursor* n) {
    fat_inode_info* fi = MSDOS_I(i);
    // The dummy cursor of a walk that met the chain's end before its first step holds no run.
    if (n->fcluster == -1) return;
    spin_lock(&fi->cache_lru_lock);
    // The cursor came from a lookup and the cache was dropped since, so its run may no longer be
    // true.
    if (n->id != FAT_CACHE_VALID && n->id != fi->cache_valid_id) goto out;
    {
        fat_cache_entry* c = fat_cache_merge(i, n);
        if (!c) {
            if (fi->nr_caches < fat_max_cache(i)) {
                // The place is counted before the lock is released for the allocation, which may
                // sleep; otherwise several recorders at once could pass the cap together.
                fi->nr_caches++;
                spin_unlock(&fi->cache_lru_lock);
                fat_cache_entry* tmp = fat_cache_alloc();
                if (!tmp) {
                    // Without memory the run just stays uncached: the count is taken back and no
                    // error is reported.
                    spin_lock(&fi->cache_lru_lock);
                    fi->nr_caches--;
                    spin_unlock(&fi->cache_lru_lock);
                    return;
                }
                spin_lock(&fi->cache_lru_lock);
                // Another thread may have recorded the same run while the lock was released; then
                // the new entry is given up.
                c = fat_cache_merge(i, n);
                if (c) {
                    fi->nr_caches--;
                    list_del_init(&tmp->cache_list);
                    fat_cache_free(tmp);
                    goto out_update_lru;
                }
                c = tmp;
            } else {
                // The tail is the entry unused for longest; it stays linked and is refilled in
                // place.
                list_head* p = fi->cache_lru.prev;
                c = list_entry(p, fat_cache_entry, cache_list);
            }
            c->fcluster = n->fcluster;
            c->dcluster = n->dcluster;
            c->nr_contig = n->nr_contig;
        }
    out_update_lru:
        if (list_empty(&c->cache_list)) list_add(&c->cache_list, &fi->cache_lru);
        else fat_cache_update_lru(i, c);
    }
out:
    spin_unlock(&fi->cache_lru_lock);
}

void cache_init(fat_cache_cursor* cid, int fclus, int dclus) {
    cid->id = FAT_CACHE_VALID;
    cid->fcluster = fclus;
    cid->dcluster = dclus;
    cid->nr_contig = 0;
}

// Counts the next cluster before testing it, so after false the caller must restart the cursor
// with cache_init. For a run at 200 with nr_contig 0, 201 gives true; if 300 follows, 202 is
// expected and the result is false.
bool cache_contiguous(fat_cache_cursor* cid, int dclus) {
    cid->nr_contig++;
    return (cid->dcluster + cid->nr_contig) == dclus;
}

}  // namespace

int fat_cache_init() {
    fat_cache_cachep = kmem_cache_create("fat_cache", sizeof(fat_cache_entry), 0, 0, nullptr);
    return fat_cache_cachep ? 0 : -ENOMEM;
}

void fat_cache_drop_all(inode* i) {
    fat_inode_info* fi = MSDOS_I(i);
    spin_lock(&fi->cache_lru_lock);
    while (!list_empty(&fi->cache_lru)) {
        fat_cache_entry* c = list_entry(fi->cache_lru.next, fat_cache_entry, cache_list);
        list_del_init(&c->cache_list);
        fi->nr_caches--;
        fat_cache_free(c);
    }
    fi->cache_valid_id++;
    // On wrap-around the reserved id is skipped: a lookup that copied it would yield a cursor that
    // no later drop could make stale.
    if (fi->cache_valid_id == FAT_CACHE_VALID) fi->cache_valid_id++;
    spin_unlock(&fi->cache_lru_lock);
}

// Walks the chain to file cluster number cluster. Returns 0 when it is reached, FAT_ENT_EOF when
// the chain ends earlier, with fclus and dclus then at its last cluster, or a negative error. The
// inode must have a start cluster.
int fat_get_cluster(inode* i, int cluster, int* fclus, int* dclus) {
    super_block* sb = i->i_sb;
    fat_volume* v = MSDOS_SB(sb);
    // A chain longer than the file size limit, or than the volume has
    // clusters, loops.
    const int limit = (int)min<s64>(sb->s_maxbytes >> v->cluster_bits, v->max_cluster);
    fat_ent_cursor fatent;
    fat_cache_cursor cid;
    int nr;
    BUG_ON(MSDOS_I(i)->i_start == 0);
    *fclus = 0;
    *dclus = (int)MSDOS_I(i)->i_start;
    if (!fat_valid_entry(v, (u32)*dclus)) {
        fat_volume_error_limited(sb, "%s: invalid start cluster (i_pos %lld, start %08x)", "fat_get_cluster",
                               (long long)MSDOS_I(i)->i_pos, MSDOS_I(i)->i_start);
        return -EIO;
    }
    if (cluster == 0) return 0;
    // On a miss the walk begins at the start cluster. The dummy cursor makes the first step
    // compare with -1 + 1 = 0, which is no data cluster, so a real run begins there.
    if (fat_cache_lookup(i, cluster, &cid, fclus, dclus) < 0) cache_init(&cid, -1, -1);
    fatent_init(&fatent);
    while (*fclus < cluster) {
        if (*fclus > limit) {
            fat_volume_error_limited(sb, "%s: detected the cluster chain loop (i_pos %lld)", "fat_get_cluster",
                                   (long long)MSDOS_I(i)->i_pos);
            nr = -EIO;
            goto out;
        }
        nr = fat_ent_read(i, &fatent, *dclus);
        if (nr < 0) goto out;
        else if (nr == FAT_ENT_FREE) {
            fat_volume_error_limited(sb, "%s: invalid cluster chain (i_pos %lld)", "fat_get_cluster",
                                   (long long)MSDOS_I(i)->i_pos);
            nr = -EIO;
            goto out;
        } else if (nr == FAT_ENT_EOF) {
            // The run up to the chain's end is worth keeping: the next append looks for that same
            // last cluster.
            fat_cache_record(i, &cid);
            goto out;
        }
        (*fclus)++;
        *dclus = nr;
        // A break in contiguity starts a new run, so just the last run of a walk is recorded. For
        // the chain 5, 6, 9 and cluster 2, the cursor goes from the dummy to file cluster 1 at 6,
        // then to file cluster 2 at 9.
        if (!cache_contiguous(&cid, *dclus)) cache_init(&cid, *fclus, *dclus);
    }
    nr = 0;
    fat_cache_record(i, &cid);
out:
    fat_ent_release(&fatent);
    return nr;
}

namespace {

// Returns the volume cluster, 0 for an inode without clusters, or a negative error. Zero is
// unambiguous, as FAT data clusters are numbered from 2.
int fat_bmap_cluster(inode* i, int cluster) {
    super_block* sb = i->i_sb;
    int fclus, dclus;
    if (MSDOS_I(i)->i_start == 0) return 0;
    int ret = fat_get_cluster(i, cluster, &fclus, &dclus);
    if (ret < 0) return ret;
    if (ret == FAT_ENT_EOF) {
        fat_volume_error_report(sb, "%s: request beyond EOF (i_pos %lld)", "fat_bmap_cluster", (long long)MSDOS_I(i)->i_pos);
        return -EIO;
    }
    return dclus;
}

}  // namespace

int fat_get_mapped_cluster(inode* i, u64 sector, u64 last_block, unsigned long* mapped_blocks, u64* bmap) {
    super_block* sb = i->i_sb;
    fat_volume* v = MSDOS_SB(sb);
    // With 4096-byte clusters and 512-byte blocks, sector 21 is in cluster 21 >> 3 = 2 at offset
    // 5, so 3 blocks can be mapped; a last_block of 23 cuts that to 2. The mask needs sec_per_clus
    // to be a power of two.
    int cluster = (int)(sector >> (v->cluster_bits - sb->s_blocksize_bits));
    int offset = (int)(sector & (v->sec_per_clus - 1));
    cluster = fat_bmap_cluster(i, cluster);
    if (cluster < 0) return cluster;
    if (cluster) {
        *bmap = fat_clus_to_blknr(v, (u32)cluster) + offset;
        *mapped_blocks = v->sec_per_clus - offset;
        if (*mapped_blocks > last_block - sector) *mapped_blocks = (unsigned long)(last_block - sector);
    }
    return 0;
}

namespace {

bool is_exceed_eof(inode* i, u64 sector, u64* last_block, int create) {
    super_block* sb = i->i_sb;
    const unsigned long blocksize = sb->s_blocksize;
    const unsigned char blocksize_bits = sb->s_blocksize_bits;
    *last_block = (u64)(i_size_read(i) + (blocksize - 1)) >> blocksize_bits;
    // Sizes round up to blocks: 513 bytes in 512-byte blocks give a last_block of 2, so sectors 0
    // and 1 are inside.
    if (sector >= *last_block) {
        if (!create) return true;
        // Allocation goes no further than the initialised size.
        *last_block = (u64)(MSDOS_I(i)->mmu_private + (blocksize - 1)) >> blocksize_bits;
        if (sector >= *last_block) return true;
    }
    return false;
}

}  // namespace

// Returns 0 with *phys left at 0 when the sector has no block, so callers must test *phys as well
// as the result.
int fat_map_sector(inode* i, u64 sector, u64* phys, unsigned long* mapped_blocks, int create, bool from_bmap) {
    fat_volume* v = MSDOS_SB(i->i_sb);
    u64 last_block;
    *phys = 0;
    *mapped_blocks = 0;
    // The root of a volume that is not FAT32 is a fixed area with no cluster chain, so it is
    // mapped directly, one block at a time.
    if (!is_fat32(v) && i->i_number == FAT_ROOT_INO) {
        if (sector < (v->dir_entries >> v->dir_per_block_bits)) {
            *phys = sector + v->dir_start;
            *mapped_blocks = 1;
        }
        return 0;
    }
    if (!from_bmap) {
        if (is_exceed_eof(i, sector, &last_block, create)) return 0;
    } else {
        // Here the bound is the allocated space, not the file size. i_block_count is in units of
        // 512 bytes: with 4096-byte blocks, 9 units round up to (9 + 7) >> 3 = 2 blocks.
        last_block = (i->i_block_count + (1u << (i->i_sb->s_blocksize_bits - 9)) - 1) >>
                     (i->i_sb->s_blocksize_bits - 9);
        if (sector >= last_block) return 0;
    }
    return fat_get_mapped_cluster(i, sector, last_block, mapped_blocks, phys);
}

int fat_chain_add(inode* i, int new_dclus, int nr_cluster) {
    super_block* sb = i->i_sb;
    fat_volume* v = MSDOS_SB(sb);
    int ret, new_fclus, last = 0;
    if (MSDOS_I(i)->i_start) {
        int fclus, dclus;
        // Asking for FAT_ENT_EOF as the index sends the walk to the end of the chain, which leaves
        // the last cluster in fclus and dclus.
        ret = fat_get_cluster(i, FAT_ENT_EOF, &fclus, &dclus);
        if (ret < 0) return ret;
        new_fclus = fclus + 1;
        last = dclus;
    } else {
        new_fclus = 0;
    }
    if (last) {
        fat_ent_cursor fatent;
        fatent_init(&fatent);
        // The read sets the cursor on the last cluster's FAT entry, which the store below then
        // points at the new clusters.
        ret = fat_ent_read(i, &fatent, last);
        if (ret >= 0) {
            int wait = fat_needs_sync(i);
            ret = fat_ent_store(i, &fatent, new_dclus, wait);
            fat_ent_release(&fatent);
        }
        if (ret < 0) return ret;
    } else {
        // The first clusters of an empty inode have no predecessor to link from; the inode itself
        // names them.
        MSDOS_I(i)->i_start = (u32)new_dclus;
        MSDOS_I(i)->i_logstart = (u32)new_dclus;
        if (S_ISDIR(i->i_mode) && fat_dir_sync(i)) {
            ret = fat_write_entry_sync(i);
            if (ret) return ret;
        } else {
            mark_inode_dirty(i);
        }
    }
    // new_fclus equals the number of clusters before the append, so it must match the block count:
    // 5 clusters of 4096 bytes are 40 units, and 40 >> 3 = 5. On a mismatch the cached runs are
    // dropped, as they may be what misled the walk.
    if (new_fclus != (int)(i->i_block_count >> (v->cluster_bits - 9))) {
        fat_volume_error_limited(sb, "clusters badly computed (%d != %llu)", new_fclus,
                               (unsigned long long)(i->i_block_count >> (v->cluster_bits - 9)));
        fat_cache_drop_all(i);
    }
    i->i_block_count += (u64)nr_cluster << (v->cluster_bits - 9);
    return 0;
}
