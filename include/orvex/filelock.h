// Advisory file locks: byte-range locks owned by a descriptor table (POSIX)
// or by an open file (open-file-description locks), and whole-file flock
// locks, kept in a per-inode context.
#pragma once

#include <orvex/list.h>
#include <orvex/spinlock.h>
#include <orvex/types.h>
#include <orvex/wait.h>

struct file;
struct inode;
struct seq_file;

#define F_RDLCK 0
#define F_WRLCK 1
#define F_UNLCK 2

#define F_GETLK 5
#define F_SETLK 6
#define F_SETLKW 7
#define F_GETLK64 12
#define F_SETLK64 13
#define F_SETLKW64 14
#define F_OFD_GETLK 36
#define F_OFD_SETLK 37
#define F_OFD_SETLKW 38
#define F_CANCELLK 0x405

#define FL_POSIX 0x1u
#define FL_FLOCK 0x2u
#define FL_DELEG 0x4u
#define FL_ACCESS 0x8u
#define FL_EXISTS 0x10u
#define FL_LEASE 0x20u
#define FL_CLOSE 0x40u
#define FL_SLEEP 0x80u
#define FL_DOWNGRADE_PENDING 0x100u
#define FL_UNLOCK_PENDING 0x200u
#define FL_OFDLCK 0x400u
#define FL_LAYOUT 0x800u

#define OFFSET_MAX 0x7fffffffffffffffll
// vfs_lock_file's answer for a request queued behind a conflicting lock.
#define FILE_LOCK_DEFERRED 1

// Marks an inode whose i_lock_ctx is set.
#define INODE_OPF_HAS_LOCKS 0x100u

struct lock_head {
    lock_head* waits_on;
    list_head list_link;
    hlist_node hash_link;
    list_head waiters;
    list_head waiter_link;
    void* owner;
    u32 flags;
    u8 type;
    s32 pid;
    s32 list_cpu;
    waitqueue_head wait;
    file* file;
};

struct file_lock;

// File-system hooks on a lock's private data.
struct file_lock_fs_ops {
    void (*copy)(file_lock* to, const file_lock* from);
    void (*release)(file_lock* fl);
};

// Operations of another lock service that owns a lock.
struct lock_owner_ops {
    void* (*get_owner)(void* owner);
    void (*put_owner)(void* owner);
    void (*notify)(file_lock* fl);
    bool (*expirable)(file_lock* fl);
    void (*expire)(void);
};

struct file_lock {
    lock_head c;
    s64 start;
    s64 end;
    const file_lock_fs_ops* fs_lock_ops;
    const lock_owner_ops* owner_ops;
    u8 fs_private[16];
};

struct file_lock_ctx {
    spinlock_t lock;
    list_head flock_list;
    list_head posix_list;
    list_head lease_list;
};

void locks_init();
void locks_init_lock(file_lock* fl);
void locks_copy_lock(file_lock* to, const file_lock* from);
void locks_release_private(file_lock* fl);
int locks_delete_block(file_lock* waiter);
void posix_test_lock(file* f, file_lock* fl);
int posix_lock_file(file* f, file_lock* fl, file_lock* conflock);
int vfs_lock_file(file* f, int cmd, file_lock* fl, file_lock* conflock);
int vfs_test_lock(file* f, file_lock* fl);
int vfs_cancel_lock(file* f, file_lock* fl);
int locks_lock_inode_wait(inode* i, file_lock* fl);

long fcntl_lock_query(file* f, unsigned cmd, void* urecord);
long fcntl_lock_set(unsigned fd, file* f, unsigned cmd, void* urecord);
// The same for the 64-bit entry, whose records are 32 bytes.
long fcntl_lock_query64(file* f, unsigned cmd, void* urecord);
long fcntl_lock_set64(unsigned fd, file* f, unsigned cmd, void* urecord);
void locks_proc_init();

// Close of a descriptor (owner: its table) and final release (owner: the file).
void byte_locks_drop_owner(file* f, void* owner);
void file_locks_drop_all(file* f);
void lock_ctx_free(inode* i);

// The lock lines of a descriptor's information file.
void fd_locks_show(seq_file* m, file* f, void* files);
