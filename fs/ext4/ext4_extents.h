// Routines the extent-tree files share: node access, entry changes and
// the lookups that tree changes build on.
#pragma once

#include "ext4.h"

int ext4_ext_get_access(handle_t* h, inode* i, ext4_extent_path* p);
int __ext4_ext_dirty(const char* function, unsigned line, handle_t* h, inode* i, ext4_extent_path* p);
#define ext4_ext_dirty(h, i, p) __ext4_ext_dirty(__func__, __LINE__, (h), (i), (p))
void ext4_ext_store(ext4_extent_leaf* e, u32 lblk, u64 pblk, u32 len, bool unwritten);
bool ext4_extent_mergeable(const ext4_extent_leaf* left, const ext4_extent_leaf* right);
int ext4_ext_try_to_merge_right(inode* i, ext4_extent_path* path, ext4_extent_leaf* ex);
void ext4_extent_try_merge(handle_t* h, inode* i, ext4_extent_path* path, ext4_extent_leaf* ex);
int ext4_ext_correct_indexes(handle_t* h, inode* i, ext4_extent_path* path);
int ext4_ext_insert(handle_t* h, inode* i, u32 lblk, u64 pblk, u32 len, bool unwritten, bool may_merge);
int ext4_ext_rm_idx(handle_t* h, inode* i, ext4_extent_path* path, int k);
int ext4_ext_try_shrink(handle_t* h, inode* i);
u64 ext4_extent_goal(inode* i, ext4_extent_path* path, u32 lblk);
bool ext4_ext_find_at(inode* i, u32 lblk, u32* s, u32* n, u64* p, bool* unwritten, int* err);
int ext4_ext_replace(handle_t* h, inode* i, u32 s, u32 ns, u64 np, u32 nn, bool nu);

// Splitting and converting (extents_convert.cpp).
int ext4_split_extent_at(handle_t* h, inode* i, u32 split, unsigned flags);
int ext4_split_extent(handle_t* h, inode* i, const ext4_map_request* map, unsigned flags);
int ext4_ext_convert_to_initialized(handle_t* h, inode* i, ext4_map_request* map, unsigned flags);

buffer_head* ext4_extent_block_read(const char* function, unsigned line, inode* i, ext4_extent_index* idx, int depth,
                                    unsigned flags);

// The cluster a removal may have to free once it knows whether an extent
// further left still uses it (bigalloc): none, free-later, or keep.
struct ext4_partial_cluster {
    u64 pclu;
    u32 lblk;
    enum { none, free_later, keep } state;
};
int ext4_extent_implied_cluster(super_block* sb, ext4_map_request* map, const ext4_extent_leaf* ex,
                                ext4_extent_path* path);
