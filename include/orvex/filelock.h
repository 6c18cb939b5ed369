// Advisory file locks: byte-range locks owned by a descriptor table (POSIX)
// or by an open file (open-file-description locks), and whole-file flock
// locks, kept in a per-inode context.
#pragma once

#include <orvex/fs.h>
#include <orvex/list.h>
#include <orvex/spinlock.h>
#include <orvex/types.h>
#include <orvex/user_ptr.h>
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
#define FL_IGN_DIR_CREATE 0x2000u
#define FL_IGN_DIR_DELETE 0x4000u
#define FL_IGN_DIR_RENAME 0x8000u

#define F_SETLEASE 0x400
#define F_GETLEASE 0x401
#define F_GETDELEG 0x40f
#define F_SETDELEG 0x410

// What a lease break is for.
#define LEASE_BREAK_LEASE 0x1u
#define LEASE_BREAK_DELEG 0x2u
#define LEASE_BREAK_LAYOUT 0x4u
#define LEASE_BREAK_NONBLOCK 0x8u
#define LEASE_BREAK_OPEN_RDONLY 0x10u
#define LEASE_BREAK_DIR_CREATE 0x20u
#define LEASE_BREAK_DIR_DELETE 0x40u
#define LEASE_BREAK_DIR_RENAME 0x80u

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

struct fasync_entry;
struct file_lease;

// The lease manager's operations, in slot order.
struct lease_owner_ops {
    bool (*on_break)(file_lease* fl);
    int (*on_change)(file_lease* fl, int type, list_head* dispose);
    void (*on_setup)(file_lease* fl, void** priv);
    bool (*breaker_owns)(file_lease* fl);
    int (*open_conflict)(file* f, int type);
    bool (*breaker_timed_out)(file_lease* fl);
};

// A lease or delegation: its holder is told (SIGPOLL) before a conflicting
// open or change, and given a bounded time to let go.
struct file_lease {
    lock_head c;
    fasync_entry* async_entry;
    unsigned long unlock_deadline;     // tick a pending unlock is forced at; 0: none
    unsigned long downgrade_deadline;  // tick a pending downgrade is forced at; 0: none
    const lease_owner_ops* owner_ops;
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

long fcntl_lock_query(file* f, unsigned cmd, user_ptr<void> urecord);
long fcntl_lock_set(unsigned fd, file* f, unsigned cmd, user_ptr<void> urecord);
// The same for the 64-bit entry, whose records are 32 bytes.
long fcntl_lock_query64(file* f, unsigned cmd, user_ptr<void> urecord);
long fcntl_lock_set64(unsigned fd, file* f, unsigned cmd, user_ptr<void> urecord);
void locks_proc_init();

void leases_init();
int generic_setlease(file* f, int type, void** lease, void** priv);
int file_lease_set(file* f, int type, file_lease** lease, void** priv);
int fcntl_lease_add(unsigned fd, file* f, int type, u32 flavour);
long fcntl_lease_command(unsigned fd, file* f, unsigned cmd, unsigned long arg);
int lease_change_type(file_lease* fl, int type, list_head* dispose);
int lease_open_conflict(file* f, int type);
void lease_expire_due(inode* i, list_head* dispose);
int __break_lease(inode* i, unsigned flags);
bool inode_has_leases(inode* i);

// Called before an open (with its flags) or a change of the file: a
// conflicting lease is broken first; a non-blocking open does not wait
// for the holder to let go.
static inline int break_lease(inode* i, unsigned open_flags) {
    if (!inode_has_leases(i)) return 0;
    return __break_lease(i, LEASE_BREAK_LEASE | ((open_flags & 3) == 0 ? LEASE_BREAK_OPEN_RDONLY : 0) |
                                ((open_flags & O_NONBLOCK) ? LEASE_BREAK_NONBLOCK : 0));
}

// Close of a descriptor (owner: its table) and final release (owner: the file).
void byte_locks_drop_owner(file* f, void* owner);
void file_locks_drop_all(file* f);
void lock_ctx_free(inode* i);

// The lock lines of a descriptor's information file.
void fd_locks_show(seq_file* m, file* f, void* files);
