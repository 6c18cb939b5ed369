// Shared-memory files: the per-inode state, the per-mount record and the
// mount options of tmpfs.
#pragma once

#include <orvex/fs.h>
#include <orvex/pagemap.h>
#include <orvex/time64.h>
#include <orvex/wait.h>

#define SHMEM_NO_COMMIT 0x1u
#define SHMEM_LOCKED 0x2u
#define SEAL_SEAL 0x01u
#define SEAL_SHRINK 0x02u
#define SEAL_GROW 0x04u
#define SEAL_WRITE 0x08u
#define SEAL_FUTURE_WRITE 0x10u
#define SEAL_EXEC 0x20u

// A running fallocate: the preallocated range so far and the pages of it
// that reclaim met (it does not swap them).
struct shmem_falloc_state {
    waitqueue_head* waitq;
    unsigned long start;
    unsigned long next;
    unsigned long nr_falloced;
    unsigned long nr_unswapped;
};

struct shmem_inode_record {
    u32 seals;
    u32 shm_flags;
    int alloced;
    int swapped;
    list_head swap_list_link;
    timespec64 birth_time;
    void* xattrs;
    u32 falloc_end;
    u32 attr_flags;
    int stop_eviction;
    shmem_falloc_state* falloc_run;
    spinlock_t lock;
    inode vfs_inode;
};
static inline shmem_inode_record* SHMEM_I(inode* i) { return container_of(i, shmem_inode_record, vfs_inode); }

#define SHMEM_SEEN_BLOCKS 0x1u
#define SHMEM_SEEN_INODES 0x2u
struct shmem_mount_options {
    u64 blocks;
    u64 inodes;
    u32 uid, gid;
    u16 mode;
    u32 seen;
    bool noswap;
};

struct shmem_sb_record {
    u32 max_blocks;
    s64 used_blocks;
    u32 max_inodes;
    u32 free_ispace;
    u16 mode;
    u32 uid, gid;
    bool noswap;
    u32 next_ino;
    u32 ino_batch;  // next number of this processor's batch (kernel-internal mounts)
    spinlock_t stat_lock;
    u8 uuid[16];
};

enum shmem_get_mode { SHMEM_GET_READ, SHMEM_GET_NOALLOC, SHMEM_GET_CACHE, SHMEM_GET_WRITE, SHMEM_GET_FALLOC };

int shmem_get_folio(inode* i, unsigned long index, folio** out, shmem_get_mode mode);
int shmem_get_folio_with_flags(inode* i, unsigned long index, folio** out, shmem_get_mode mode, gfp_t gfp,
                               fault_record* rec, unsigned* fault_ret);
int shmem_cache_insert(folio* f, page_cache_mapping* m, unsigned long index, void* expected, gfp_t gfp);
void shmem_truncate_range(inode* i, s64 lstart, s64 lend);
int shmem_blocks_charge(inode* i, long pages);
void shmem_blocks_uncharge(inode* i, long pages);
bool shmem_usage_recalc(inode* i, long da, long ds);
int shmem_inode_slot_take(super_block* sb, u64* number);
void shmem_inode_slot_return(super_block* sb, unsigned long extra);
inode* shmem_inode_create(mount_id_map* idmap, super_block* sb, const inode* dir, u16 mode, u32 dev, unsigned long area_flags, int* errp);
int shmem_init_fs_context(fs_context* fc);
int shmem_parse_monolithic(fs_context* fc, char* options);
bool vma_is_anon_shmem(const vm_area_struct* a);
void shmem_swap_list_unlink(inode* i);
struct user_counts;
// Locks a segment's pages in memory, or unlocks them (the caller then
// runs shmem_unlock_mapping); -ENOMEM when the lock is not allowed.
int shmem_lock(file* f, bool lock, user_counts* uc);
void shmem_unlock_mapping(page_cache_mapping* m);
bool vma_is_shmem(const vm_area_struct* a);
extern fs_type shmem_fs_type;
