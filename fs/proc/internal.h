// What the parts of /proc share: the mount's settings, the rows of the
// per-process directories and the routines their files have in common.
#pragma once

#include <orvex/fs.h>
#include <orvex/proc_fs.h>
#include <orvex/seq_file.h>

struct cred;
struct pid;
struct pid_namespace;
struct task_struct;
struct mm_struct;

// One mounted instance (the super block's private record).
struct proc_mount_info {
    pid_namespace* pid_ns;
    kgid_t pid_gid;
    int hide_pid;  // 0 off, 1 noaccess, 2 invisible, 4 ptraceable
    int pidonly;
    const cred* mounter_cred;
    rcu_head rcu;  // the record is freed after a grace period
};

static inline proc_mount_info* proc_sb_info(const super_block* sb) { return (proc_mount_info*)sb->s_fs_info; }

enum { HIDEPID_OFF = 0, HIDEPID_NO_ACCESS = 1, HIDEPID_INVISIBLE = 2, HIDEPID_NOT_PTRACEABLE = 4 };

typedef int (*proc_show_fn)(seq_file* m, pid_namespace* ns, pid* p, task_struct* task);
typedef int (*proc_link_fn)(task_struct* task, path* out);
// Makes the entry d for task (arg: what the listing or lookup found); the
// lookup convention: null when d was used, another dentry, or an error.
typedef dentry* (*proc_instantiate_fn)(dentry* d, task_struct* task, const void* arg);

// A row of a per-process directory table.
struct proc_pid_row {
    const char* name;
    unsigned int len;
    u16 mode;
    const inode_ops* iops;
    const file_ops* fops;
    union {
        proc_show_fn show;
        proc_link_fn link;
    } u;
};

extern unsigned int proc_self_inum, proc_thread_self_inum;
extern const dentry_ops proc_pid_dentry_ops;
int proc_pid_node_dead(const dentry* d);
extern const inode_ops proc_pid_link_inode_ops;

// The task of a per-process inode, with a reference; null when gone.
task_struct* proc_node_task(inode* i);
void proc_task_file_owner(task_struct* task, u16 mode, kuid_t* uid, kgid_t* gid);
inode* proc_pid_inode_new(super_block* sb, task_struct* task, u16 mode);
void proc_pid_inode_refresh(task_struct* task, inode* i);
bool proc_emit_cached_entry(file* f, dir_iter_context* ctx, const char* name, unsigned len, proc_instantiate_fn inst,
                            task_struct* task, const void* arg);
bool proc_emit_dots(file* f, dir_iter_context* ctx);
// The tails of a link's readlink and get_link: err from finding the path,
// which is dropped afterwards.
int proc_readlink_path(int err, path* p, user_ptr<char> ubuf, int len);
const char* proc_jump_to_path(int err, path* p, delayed_call* done);
int proc_node_setattr(mount_id_map* idmap, dentry* d, attr_change* a);
bool proc_pid_visible(proc_mount_info* fsi, task_struct* task, int least);
// Asks the tracing-access rules about a task in `mode` holding its
// exec-update lock for reading, so that an exec of a set-user-id program
// cannot change the task's credentials between the answer and its use:
// 0 with the lock held (until proc_exec_unlock), the lock's error when
// interrupted, or `refused` with the lock released.
int proc_exec_lock_checked(task_struct* task, unsigned int mode, int refused);
void proc_exec_unlock(task_struct* task);
// A decimal name with no leading zero below `limit`, or -1.
long long proc_pid_name_number(const hashed_name* name, unsigned long long limit);

// A user reference on mm unless its users are gone; null then.
mm_struct* mm_get_users_of(mm_struct* mm);
// Absolute and relative seeks to any (unsigned) position.
s64 proc_mem_lseek(file* f, s64 offset, int whence);
// The address space of a task for one of its memory files, checked with
// the ptrace access `mode`; null when it has none, else counted (mmgrab).
mm_struct* proc_mem_attach(inode* i, unsigned int mode);
int proc_mem_file_open(inode* i, file* f, unsigned int mode);
int proc_mem_file_release(inode* i, file* f);

// Task status and statistics files.
int proc_task_status_show(seq_file* m, pid_namespace* ns, pid* p, task_struct* task);
int proc_tid_stat_show(seq_file* m, pid_namespace* ns, pid* p, task_struct* task);
int proc_tgid_stat_show(seq_file* m, pid_namespace* ns, pid* p, task_struct* task);
int proc_task_statm_show(seq_file* m, pid_namespace* ns, pid* p, task_struct* task);
// The name ps shows: a worker's with what it runs, a kernel thread's
// full name, else the command name; escaped for the status file.
void proc_task_comm_put(seq_file* m, task_struct* t, bool escape);

// Descriptor directories, namespace links, self links, memory maps.
extern const inode_ops proc_fd_inode_ops, proc_fdinfo_inode_ops;
extern const file_ops proc_fd_file_ops, proc_fdinfo_file_ops;
extern const inode_ops proc_ns_dir_inode_ops;
extern const file_ops proc_ns_dir_file_ops;
extern const inode_ops proc_map_files_inode_ops;
extern const file_ops proc_map_files_file_ops;
extern const file_ops proc_pid_maps_ops, proc_pid_smaps_ops, proc_pid_smaps_rollup_ops, proc_pagemap_ops,
    proc_clear_refs_ops;
int proc_fd_dir_permission(mount_id_map* idmap, inode* i, int mask);
int proc_self_create(super_block* sb);
int proc_thread_self_create(super_block* sb);
void proc_pid_rows_init();

void proc_invalidate_inode_list(list_head* inodes, spinlock_t* lock);
void proc_sys_init();
// One "sysctl." setting of the command line (or an old name of one).
int process_sysctl_arg(char* param, char* val);
void proc_tty_setup();

// The root directory's per-process half.
dentry* proc_process_lookup(inode* dir, dentry* d);
int proc_process_readdir(file* f, dir_iter_context* ctx);

// /proc/net and the per-process "net" directory (proc_net.cpp).
struct net;
struct dir_iter_context;
void proc_net_init();
net* proc_pid_net_of_dir(inode* dir);
dentry* proc_pid_net_lookup(inode* dir, dentry* d, unsigned flags);
int proc_pid_net_getattr(const path* p, stat_result* st, u32 mask, unsigned flags);
int proc_pid_net_iterate(file* f, dir_iter_context* ctx);
