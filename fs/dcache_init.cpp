// Start-up of the VFS caches and the root file system.
#include <orvex/buffer_head.h>
#include <orvex/fs.h>
#include <orvex/pagemap.h>
#include <orvex/fdtable.h>
#include <orvex/fasync.h>
#include <orvex/filelock.h>
#include <orvex/fsnotify.h>
#include <orvex/sched.h>

#include <orvex/cdev.h>
#include "internal.h"

void vfs_caches_init() {
    dcache_init();
    inode_cache_init();
    files_init();
    fd_tables_init();
    chrdev_init();
    mnt_init();
    buffer_heads_init();
    eventpoll_init();
    locks_init();
    leases_init();
    fasync_init();
    fsnotify_init();
    shmem_init();
    extern fd_table init_files;
    if (!current->fs) {
        current->fs = &init_fs_ctx;
        init_fs_ctx.users++;
    }
    if (!current->files) {
        current->files = &init_files;
        init_files.users++;
    }
}
