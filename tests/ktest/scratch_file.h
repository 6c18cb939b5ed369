// A scratch regular inode over the RAM test disk for the file-I/O suites:
// a disk of 256 KiB whose 1 KiB block n holds bytes (n * 16 + i), and an
// inode of 1 KiB blocks on the root file system whose page-cache
// operations the suite chooses.
#pragma once

#include <orvex/fs.h>
#include <orvex/pagemap.h>

#include "blk_testdisk.h"

struct scratch_base {
    testdisk* td;
    bdev* bd;
    inode* ino;
    const mapping_operations* saved_ops;
};

static inline bool scratch_base_open(scratch_base* s, const char* name, s64 size, const mapping_operations* aops) {
    testdisk_config cfg = testdisk_defaults(name, 512);
    cfg.single_copy = true;
    s->td = testdisk_create(&cfg);
    if (!s->td) return false;
    s->bd = testdisk_bdev(s->td);
    for (u32 i = 0; i < 512 * 512; i++) s->td->view[i] = (u8)((i >> 10) * 16 + i);
    path root;
    get_fs_root(current_fs_ctx(), &root);
    s->ino = new_inode(root.dentry->d_super);
    path_put(&root);
    s->ino->i_mode = S_IFREG | 0644;
    s->ino->i_block_bits = 10;
    s->ino->i_size = size;
    s->saved_ops = s->ino->i_mapping->a_ops;
    s->ino->i_mapping->a_ops = aops;
    return true;
}

static inline void scratch_base_close(scratch_base* s) {
    truncate_inode_pages_final(s->ino->i_mapping);
    s->ino->i_mapping->a_ops = s->saved_ops;
    s->ino->i_size = 0;
    iput(s->ino);
    testdisk_destroy(s->td);
}

static inline const u8* scratch_disk_block(const scratch_base* s, u64 n) { return s->td->view + n * 1024; }

static inline bool scratch_all_zero(const u8* p, size_t n) {
    for (size_t k = 0; k < n; k++)
        if (p[k]) return false;
    return true;
}
