// The devpts file system as the pseudo-terminal driver sees it: an
// instance per mount with its own index space and the slave nodes in it.
#pragma once

#include <orvex/atomic.h>
#include <orvex/idr.h>
#include <orvex/types.h>
#include <orvex/uidgid.h>

struct dentry;
struct file;
struct inode;
struct mount;
struct super_block;
struct fs_context;
struct ctl_table;

#define DEVPTS_SUPER_MAGIC 0x1cd1
#define DEVPTS_DEFAULT_MODE 0600
#define DEVPTS_DEFAULT_PTMX_MODE 0000
#define NR_UNIX98_PTY_MAX (1 << 20)
#define UNIX98_PTY_SLAVE_MAJOR 136

struct devpts_mount_opts {
    u32 setuid;
    u32 setgid;
    kuid_t uid;
    kgid_t gid;
    u16 mode;
    u16 ptmxmode;
    u32 reserve;
    int max;
};

struct devpts_instance {
    ida allocated_ptys;
    devpts_mount_opts mount_opts;
    super_block* sb;
    inode* ptmx_inode;
};

// The limits shown as kernel/pty/{max,reserve,nr}.
extern int pty_limit, pty_reserve;
extern atomic_t pty_count;
extern const ctl_table pty_table[3];

devpts_instance* devpts_instance_of_ptmx(file* f);
void devpts_instance_release(devpts_instance* fsi);
int devpts_index_alloc(devpts_instance* fsi);
void devpts_index_free(devpts_instance* fsi, int idx);
dentry* devpts_slave_create(devpts_instance* fsi, int index, void* priv);
void* devpts_slave_data(dentry* d);
void devpts_slave_remove(dentry* d);
// The devpts mount that a master file reached its instance through, with
// a reference.
mount* devpts_mount_get(file* master, devpts_instance* fsi);
