// The records of the virtual file system: open files, directory entries,
// inodes, super blocks and their operation tables.
#pragma once

#include <orvex/atomic.h>
#include <orvex/file_range.h>
#include <orvex/compiler.h>
#include <orvex/list.h>
#include <orvex/user_ptr.h>
#include <orvex/mutex.h>
#include <orvex/rwsem.h>
#include <orvex/spinlock.h>
#include <orvex/time64.h>
#include <orvex/types.h>
#include <orvex/uidgid.h>
#include <orvex/user_namespace.h>
#include <orvex/uio.h>
#include <orvex/xarray.h>
#include <orvex/llist.h>
#include <orvex/rbtree.h>
#include <orvex/rcupdate.h>
#include <orvex/workqueue.h>

struct cred;
struct dentry;
struct file;
struct inode;
struct mount;
struct super_block;
struct fs_type;
struct fs_context;
struct poll_table;
struct vm_area_struct;
struct map_desc;
struct task_struct;
struct shrink_control;

// File types and permission bits of i_mode.
#define S_IFMT 0170000
#define S_IFSOCK 0140000
#define S_IFLNK 0120000
#define S_IFREG 0100000
#define S_IFBLK 0060000
#define S_IFDIR 0040000
#define S_IFCHR 0020000
#define S_IFIFO 0010000
#define S_ISUID 04000
#define S_ISGID 02000
#define S_ISVTX 01000
#define S_IRWXUGO 0777
#define S_IALLUGO 07777
#define S_ISDIR(m) (((m) & S_IFMT) == S_IFDIR)
#define S_ISREG(m) (((m) & S_IFMT) == S_IFREG)
#define S_ISLNK(m) (((m) & S_IFMT) == S_IFLNK)
#define S_ISCHR(m) (((m) & S_IFMT) == S_IFCHR)
#define S_ISBLK(m) (((m) & S_IFMT) == S_IFBLK)
#define S_ISFIFO(m) (((m) & S_IFMT) == S_IFIFO)
#define S_ISSOCK(m) (((m) & S_IFMT) == S_IFSOCK)

// Open flags (the PowerPC values).
#define O_ACCMODE 00000003
#define O_RDONLY 00000000
#define O_WRONLY 00000001
#define O_RDWR 00000002
#define O_CREAT 00000100
#define O_EXCL 00000200
#define O_NOCTTY 00000400
#define O_TRUNC 00001000
#define O_APPEND 00002000
#define O_NONBLOCK 00004000
#define O_DSYNC 00010000
#define FASYNC 00020000
#define O_DIRECTORY 0x4000
#define O_NOFOLLOW 0x8000
#define O_WIDE_OFFSET 0x10000
#define O_DIRECT 0x20000
#define O_NOATIME 01000000
#define O_CLOEXEC 02000000
#define __O_SYNC 04000000
#define O_SYNC (__O_SYNC | O_DSYNC)
#define O_PATH 010000000
#define __O_TMPFILE 020000000
#define O_TMPFILE (__O_TMPFILE | O_DIRECTORY)
#define O_EMPTY_OK 0x4000000       // an empty name opens the starting directory's file
#define O_REGULAR_ONLY 0x40000000  // the open walk refuses anything but a regular file

#define AT_FDCWD -100
#define AT_SYMLINK_NOFOLLOW 0x100
#define AT_REMOVEDIR 0x200
#define AT_EACCESS 0x200
#define AT_SYMLINK_FOLLOW 0x400
#define AT_NO_AUTOMOUNT 0x800
#define AT_EMPTY_PATH 0x1000
#define AT_STATX_SYNC_TYPE 0x6000
#define AT_RECURSIVE 0x8000

// Mode bits of an open file.
#define FM_READ 0x1u
#define FM_WRITE 0x2u
#define FM_SEEK 0x4u
#define FM_PREAD 0x8u
#define FM_PWRITE 0x10u
#define FM_EXEC_OPEN 0x20u
#define FM_WRITE_RESTRICTED 0x40u  // a block device opened with writes restricted
#define FM_CAN_ATOMIC_WRITE 0x80u
#define FM_PATH 0x4000u
#define FM_ATOMIC_POS 0x8000u
#define FM_WRITER 0x10000u
#define FM_CAN_READ 0x20000u
#define FM_CAN_WRITE 0x40000u
#define FM_OPENED 0x80000u
#define FM_CREATED 0x100000u
#define FM_STREAM 0x200000u
#define FM_CAN_DIRECT 0x400000u
#define FM_BACKING 0x1000000u
#define FM_NOTIFY_NONE 0x2000000u
#define FM_NOTIFY_NOPERM 0x4000000u
#define FM_NOWAIT 0x8000000u  // serves no-wait (IOF_NOWAIT) requests
#define FM_NEED_UNMOUNT 0x10000000u
#define FM_UNCOUNTED 0x20000000u

// Flags of an I/O control block.
// The low byte equals the per-call flags of the vector calls.
#define IOF_POLLED 0x1u
#define IOF_DSYNC 0x2u
#define IOF_SYNC 0x4u
#define IOF_NOWAIT 0x8u
#define IOF_APPEND 0x10u
#define IOF_ATOMIC 0x40u
#define IOF_UNCACHED 0x80u
#define IOF_NOSIGPIPE 0x100u
#define IOF_DIRECT 0x20000u
#define IOF_EVENTFD 0x10000u  // an asynchronous request signals an eventfd
#define IOF_WRITE 0x40000u    // an asynchronous write holds the write-freeze protection
#define IOF_AIO_RW 0x400000u  // a read or write of the aio interface

// Requests of a permission check.
#define ACC_EXEC 0x1
#define ACC_WRITE 0x2
#define ACC_READ 0x4
#define ACC_APPEND 0x8
#define ACC_ACCESS 0x10
#define ACC_OPEN 0x20
#define ACC_CHDIR 0x40
#define ACC_NOT_BLOCK 0x80

#define RW_COUNT_LIMIT 0x7ffff000L
#define PATH_MAX_BYTES 4096
#define MAX_LINK_FOLLOWS 40

// A counted mount and dentry.
struct path {
    mount* mnt;
    dentry* dentry;
};

// A name with its hash; len and hash are compared together.
struct hashed_name {
    u32 hash;
    u32 len;
    const unsigned char* name;
};

// Dentry flags.
#define DENTRY_OP_HASH 0x1u
#define DENTRY_OP_COMPARE 0x2u
#define DENTRY_OP_REVALIDATE 0x4u
#define DENTRY_OP_DELETE 0x8u
#define DENTRY_OP_PRUNE 0x10u
#define DENTRY_DISCONNECTED 0x20u
#define DENTRY_REFERENCED 0x40u
#define DENTRY_DONT_CACHE 0x80u
#define DENTRY_NO_MOUNT 0x100u
#define DENTRY_LOOKUP_WAITED 0x200u
#define DENTRY_ON_SHRINK_LIST 0x400u
#define DENTRY_OP_WEAK_REVALIDATE 0x800u
#define DENTRY_MOVED_ASIDE 0x1000u
#define DENTRY_KILLED 0x4000u
#define DENTRY_MOUNTED 0x8000u
#define DENTRY_NEEDS_AUTOMOUNT 0x10000u
#define DENTRY_MANAGED 0x20000u
#define DENTRY_ON_LRU 0x40000u
#define DENTRY_TYPE_MASK 0x380000u
#define DENTRY_MISS_TYPE 0u
#define DENTRY_DIRECTORY_TYPE 0x100000u
#define DENTRY_AUTODIR_TYPE 0x180000u
#define DENTRY_REGULAR_TYPE 0x200000u
#define DENTRY_SPECIAL_TYPE 0x280000u
#define DENTRY_SYMLINK_TYPE 0x300000u
#define DENTRY_OP_REAL 0x800000u
#define DENTRY_IN_LOOKUP 0x1000000u
#define DENTRY_CURSOR 0x2000000u
#define DENTRY_FREE_NOW 0x4000000u
#define DENTRY_PERSISTENT 0x8000000u
#define DENTRY_OP_MASK (DENTRY_OP_HASH | DENTRY_OP_COMPARE | DENTRY_OP_REVALIDATE | DENTRY_OP_DELETE | \
                        DENTRY_OP_PRUNE | DENTRY_OP_WEAK_REVALIDATE | DENTRY_OP_REAL)
#define DENTRY_NAME_INLINE 44
#define DCACHE_LOOKUP_BUCKETS 1024

struct dentry_ops {
    int (*revalidate)(inode* dir, const hashed_name* name, dentry* d, unsigned flags);
    int (*weak_revalidate)(dentry* d, unsigned flags);
    int (*hash)(const dentry* parent, hashed_name* name);
    int (*compare)(const dentry* d, unsigned len, const char* str, const hashed_name* name);
    int (*d_delete)(const dentry* d);
    int (*init)(dentry* d);
    void (*release)(dentry* d);
    void (*prune)(dentry* d);
    void (*iput)(dentry* d, inode* i);
    char* (*dname)(dentry* d, char* buf, int len);
    mount* (*automount)(path* p);
    int (*manage)(const path* p, bool rcu);
    dentry* (*real)(dentry* d, int kind);
    bool (*unalias_trylock)(const dentry* d);
    void (*unalias_unlock)(const dentry* d);
};

struct dentry {
    u32 d_flags;
    u32 d_change_seq;
    hlist_node d_hash_link;
    dentry* d_parent_dentry;
    hashed_name d_qname;
    inode* d_inode_ref;
    unsigned char d_short_name[DENTRY_NAME_INLINE];
    const dentry_ops* d_ops;
    super_block* d_super;
    unsigned long d_fs_time;
    void* d_fs_data;
    int d_refs;
    list_head d_lru_link;
    list_head d_sibling;
    list_head d_children_head;
    union {
        hlist_node d_alias_slot;  // alias, in-lookup hash link, kill waiters
        rcu_head d_rcu;           // the deferred free at the end
    };
    unsigned d_mounted;  // mounts whose mount point this is
};

static inline inode* d_inode(const dentry* d) { return d->d_inode_ref; }
static inline bool d_is_negative(const dentry* d) { return (d->d_flags & DENTRY_TYPE_MASK) == DENTRY_MISS_TYPE; }
static inline bool d_is_dir(const dentry* d) {
    u32 t = d->d_flags & DENTRY_TYPE_MASK;
    return t == DENTRY_DIRECTORY_TYPE || t == DENTRY_AUTODIR_TYPE;
}
static inline bool d_is_symlink(const dentry* d) { return (d->d_flags & DENTRY_TYPE_MASK) == DENTRY_SYMLINK_TYPE; }
static inline bool d_is_reg(const dentry* d) { return (d->d_flags & DENTRY_TYPE_MASK) == DENTRY_REGULAR_TYPE; }
static inline bool d_unhashed(const dentry* d) { return d->d_hash_link.pprev == nullptr; }
static inline bool IS_ROOT(const dentry* d) { return d->d_parent_dentry == d; }
static inline bool d_mountpoint(const dentry* d) { return d->d_flags & DENTRY_MOUNTED; }
static inline bool d_in_lookup(const dentry* d) { return d->d_flags & DENTRY_IN_LOOKUP; }

// A stable copy of a dentry's name: the characters inline, or a
// referenced long name.
struct dentry_name_snapshot {
    hashed_name name;
    unsigned char inline_name[DENTRY_NAME_INLINE];
};

// Inode state bits.
#define INODE_NEW 0x1u
#define INODE_SYNC 0x2u
#define INODE_LRU_ISOLATING 0x4u
#define INODE_DIRTY_SYNC 0x10u
#define INODE_DIRTY_DATASYNC 0x20u
#define INODE_DIRTY_PAGES 0x40u
#define INODE_WILL_FREE 0x80u
#define INODE_FREEING 0x100u
#define INODE_CLEAR 0x200u
#define INODE_REFERENCED 0x400u
#define INODE_LINKABLE 0x800u
#define INODE_DIRTY_TIME 0x1000u
#define INODE_CREATING 0x8000u
#define INODE_DONT_CACHE 0x10000u
#define INODE_SYNC_QUEUED 0x20000u
#define INODE_PINNING_WB 0x40000u
#define INODE_DIRTY_INODE (INODE_DIRTY_SYNC | INODE_DIRTY_DATASYNC)
#define INODE_DIRTY (INODE_DIRTY_INODE | INODE_DIRTY_PAGES)
#define INODE_DIRTY_ALL (INODE_DIRTY | INODE_DIRTY_TIME)
// Inode attribute flags.
#define INODE_FL_SYNC 0x1u
#define INODE_FL_NOATIME 0x2u
#define INODE_FL_APPEND 0x4u
#define INODE_FL_IMMUTABLE 0x8u
#define INODE_FL_DEAD 0x10u
#define INODE_FL_DIRSYNC 0x40u
#define INODE_FL_NOCMTIME 0x80u
#define INODE_FL_SWAPFILE 0x100u
#define INODE_FL_AUTOMOUNT 0x800u
#define INODE_FL_NOSEC 0x1000u
#define INODE_FL_NO_RESIZE 0x10000u
#define INODE_FL_KERNEL_FILE 0x20000u  // held by the kernel; not removable
#define INODE_FL_NODUMP 0x80000u
// Cached operation flags.
#define INODE_OPF_FASTPERM 0x1u
#define INODE_OPF_HAS_LOOKUP 0x2u
#define INODE_OPF_NO_FOLLOW 0x4u
#define INODE_OPF_DEFAULT_READLINK 0x10u
#define INODE_OPF_MULTIGRAIN 0x20u
#define INODE_OPF_CACHED_LINK 0x40u
#define INODE_OPF_FAST_EXEC 0x80u  // searches may skip the permission slot
#define INODE_OPF_HAS_XATTR 0x8u

// The page cache of one file (mm/filemap.cpp, orvex/pagemap.h).
struct mapping_operations;
struct page_cache_mapping {
    inode* host;
    xarray pages;
    rw_semaphore invalidate_lock;
    u32 gfp_mask;
    int i_mmap_writable;
    rb_tree_root_cached i_mmap;  // the areas that map the file, by page index
    unsigned long nrpages;
    unsigned long writeback_index;
    const mapping_operations* a_ops;
    unsigned long flags;
    u32 wb_err;
    rw_semaphore i_mmap_rwsem;
};

struct attr_change;
struct stat_result;
struct delayed_call {
    void (*fn)(void*);
    void* arg;
};
static inline void do_delayed_call(delayed_call* c) {
    if (c->fn) c->fn(c->arg);
    c->fn = nullptr;
}

struct mount_id_map;
// Slots that check access or create names get the id mapping of the mount
// the caller came through.
struct inode_ops {
    dentry* (*lookup)(inode* dir, dentry* d, unsigned flags);
    const char* (*get_link)(dentry* d, inode* i, delayed_call* done);
    int (*permission)(mount_id_map* idmap, inode* i, int mask);
    void* (*get_inode_acl)(inode* i, int type, bool rcu);
    int (*readlink)(dentry* d, user_ptr<char> buf, int len);
    int (*create)(mount_id_map* idmap, inode* dir, dentry* d, u16 mode, bool excl);
    int (*link)(dentry* old, inode* dir, dentry* d);
    int (*unlink)(inode* dir, dentry* d);
    int (*symlink)(mount_id_map* idmap, inode* dir, dentry* d, const char* target);
    int (*mkdir)(mount_id_map* idmap, inode* dir, dentry* d, u16 mode);
    int (*rmdir)(inode* dir, dentry* d);
    int (*mknod)(mount_id_map* idmap, inode* dir, dentry* d, u16 mode, u32 dev);
    int (*rename)(inode* old_dir, dentry* old_d, inode* new_dir, dentry* new_d, unsigned flags);
    int (*setattr)(mount_id_map* idmap, dentry* d, attr_change* a);
    int (*getattr)(const path* p, stat_result* st, u32 mask, unsigned flags);
    long (*listxattr)(dentry* d, char* list, size_t size);
    int (*fiemap)(inode* i, struct fiemap_info* info, u64 start, u64 len);
    int (*update_time)(inode* i, int kind, int flags);
    void (*flush_lazy_times)(inode* i);
    int (*atomic_open)(inode* dir, dentry* d, file* f, unsigned open_flags, u16 mode);
    int (*tmpfile)(mount_id_map* idmap, inode* dir, file* f, u16 mode);
    void* (*get_acl)(mount_id_map* idmap, dentry* d, int type);
    int (*set_acl)(mount_id_map* idmap, dentry* d, void* acl, int type);
    int (*fileattr_set)(dentry* d, void* fa);
    int (*fileattr_get)(dentry* d, void* fa);
    void* (*offset_ctx)(inode* i);
};

struct inode {
    u16 i_mode;
    u16 i_op_flags;
    u32 i_attr_flags;
    void* i_acl_cache;
    void* i_default_acl_cache;
    kuid_t i_owner;
    kgid_t i_group;
    const inode_ops* i_ops;
    super_block* i_sb;
    page_cache_mapping* i_mapping;
    u64 i_number;
    u32 i_nlink;
    u32 i_devnum;
    s64 i_size;
    s64 i_access_sec, i_modify_sec, i_change_sec;
    u32 i_access_nsec, i_modify_nsec, i_change_nsec;
    u32 i_gen;
    spinlock_t i_state_lock;
    u16 i_tail_bytes;
    u8 i_block_bits;
    u8 i_write_hint;
    u64 i_block_count;
    u32 i_state_bits;
    rw_semaphore i_rwsem;
    unsigned long i_dirtied_at;
    unsigned long i_dirtied_time_at;
    hlist_node i_hash_link;
    list_head i_io_link;
    list_head i_lru_link;
    list_head i_sb_link;
    list_head i_wb_link;
    union {
        hlist_head i_alias_head;
        rcu_head i_rcu;  // the deferred free at the end
    };
    u64 i_version_counter;
    u64 i_futex_seq;
    atomic_t i_refs;
    atomic_t i_dio_users;
    atomic_t i_writers;
    atomic_t i_readers;
    const struct file_ops* i_fops;
    void* i_lock_ctx;
    page_cache_mapping i_own_mapping;
    list_head i_device_link;
    union {
        void* i_special;  // symlink body, pipe, character device
        u32 i_dir_seq;    // directories: the add sequence of parallel lookups
    };
    void* i_xattrs;   // in-memory extended attributes
    void* i_fs_private;
    u32 i_notify_mask;  // the events its notification marks want
    struct fsnotify_mark_connector* i_notify_marks;
};

static inline bool inode_is_dir(const inode* i) { return S_ISDIR(i->i_mode); }

// Open-file operations.
struct dir_iter_context;
struct io_cb;
// file_ops flags
#define FOPS_BUF_NOWAIT 0x2ul        // non-blocking buffered writes
#define FOPS_SYNC_MMAP 0x4ul         // synchronous memory mappings
#define FOPS_UNSIGNED_OFFSET 0x20ul  // negative positions are valid
#define FOPS_UNCACHED 0x80ul         // uncached I/O requests
struct file_ops {
    void* owner;
    unsigned long flags;
    s64 (*seek)(file* f, s64 offset, int whence);
    long (*read)(file* f, user_ptr<char> buf, size_t count, s64* pos);
    long (*write)(file* f, user_ptr<const char> buf, size_t count, s64* pos);
    long (*read_iter)(io_cb* cb, iov_iter* it);
    long (*write_iter)(io_cb* cb, iov_iter* it);
    int (*iopoll)(io_cb* cb, void* batch, unsigned flags);
    int (*iterate)(file* f, dir_iter_context* ctx);
    u32 (*poll)(file* f, poll_table* pt);
    // arg is the caller's third argument: an address for most commands;
    // commands that take a number read it with user_ptr_addr(arg).
    long (*ioctl)(file* f, unsigned cmd, user_ptr<void> arg);
    long (*compat_ioctl)(file* f, unsigned cmd, user_ptr<void> arg);
    int (*mmap)(file* f, vm_area_struct* vma);
    int (*open)(inode* i, file* f);
    int (*flush)(file* f, void* owner_id);
    int (*release)(inode* i, file* f);
    int (*fsync)(file* f, s64 start, s64 end, int datasync);
    int (*fasync)(int fd, file* f, int on);
    int (*lock)(file* f, int cmd, void* fl);
    unsigned long (*map_address)(file* f, unsigned long addr, unsigned long len, unsigned long pgoff, unsigned long flags);
    int (*check_flags)(int flags);
    int (*flock)(file* f, int cmd, void* fl);
    long (*splice_write)(void* pipe, file* out, s64* pos, size_t len, unsigned flags);
    long (*splice_read)(file* in, s64* pos, void* pipe, size_t len, unsigned flags);
    void (*splice_eof)(file* f);
    int (*setlease)(file* f, int type, void** lease, void** priv);
    long (*fallocate)(file* f, int mode, s64 offset, s64 len);
    void (*show_fdinfo)(void* m, file* f);
    long (*copy_range)(file* in, s64 pos_in, file* out, s64 pos_out, size_t len, unsigned flags);
    s64 (*remap_range)(file* in, s64 pos_in, file* out, s64 pos_out, s64 len, unsigned flags);
    int (*fadvise)(file* f, s64 offset, s64 len, int advice);
    void* ring_cmd;
    void* ring_cmd_iopoll;
    int (*mmap_setup)(map_desc* desc);  // the mmap-prepare hook
};

// References of an open file: the stored value is references - 1.
struct file_ref {
    atomic_t refcnt;
};

// Clears a small record of whole words in line, a store a word: for the
// records of the hot paths this is cheaper than a call to the general fill.
template <typename Record>
static inline void fs_record_clear(Record* r) {
    static_assert(sizeof(Record) % sizeof(u32) == 0 && alignof(Record) >= alignof(u32));
    u32* w = reinterpret_cast<u32*>(r);
    for (unsigned k = 0; k < sizeof(Record) / sizeof(u32); k++) w[k] = 0;
}

struct file {
    u32 mode;
    const file_ops* ops;
    page_cache_mapping* mapping;
    void* private_data;
    inode* inode;
    u32 open_flags;
    u32 io_flags;
    const cred* cred;
    void* owner;
    path path;
    union {
        mutex pos_lock;
        u64 pipe_id;  // pipe files: the writer count seen at open
    };
    s64 pos;
    u32 wb_err_seen;
    u32 sb_err_seen;
    void* epoll_links;
    union {
        u32 ra_state[8];
        struct {
            file* next;
            void (*callback)(file*);
        } release_link;
    };
    file_ref ref;
};

static inline long file_count(file* f) { return (long)(u32)(atomic_read(&f->ref.refcnt) + 1); }

// An I/O request.
struct io_cb {
    file* ki_filp;
    s64 ki_pos;
    u32 ki_flags;
    void (*ki_complete)(io_cb* cb, long res);
    void* private_data;
};

// A directory reader's callback and position.
typedef bool (*filldir_t)(dir_iter_context* ctx, const char* name, int len, s64 pos, u64 ino, unsigned type);
struct dir_iter_context {
    filldir_t actor;
    s64 pos;
    int space = 0;                // bytes left in the caller's buffer
    unsigned type_flags_ok = 0;   // type flags the actor understands
};
// A type flag: do not stop for pending signals.
#define FILLDIR_NOINTR 0x1000u
static inline bool dir_emit(dir_iter_context* ctx, const char* name, int len, u64 ino, unsigned type) {
    return ctx->actor(ctx, name, len, ctx->pos, ino, type);
}
#define DT_UNKNOWN 0
#define DT_FIFO 1
#define DT_CHR 2
#define DT_DIR 4
#define DT_BLK 6
#define DT_REG 8
#define DT_LNK 10
#define DT_SOCK 12
unsigned char fs_umode_to_ftype(u16 mode);
unsigned char fs_ftype_to_dtype(unsigned ftype);
unsigned char fs_umode_to_dtype(u16 mode);
bool is_bad_inode(const inode* i);
void make_bad_inode(inode* i);
void iget_failed(inode* i);

// Attributes as the stat calls see them.
#define STATX_TYPE 0x1u
#define STATX_MODE 0x2u
#define STATX_NLINK 0x4u
#define STATX_UID 0x8u
#define STATX_GID 0x10u
#define STATX_ATIME 0x20u
#define STATX_MTIME 0x40u
#define STATX_CTIME 0x80u
#define STATX_INO 0x100u
#define STATX_SIZE 0x200u
#define STATX_BLOCKS 0x400u
#define STATX_BASIC_STATS 0x7ffu
#define STATX_BTIME 0x800u
#define STATX_DIOALIGN 0x2000u
#define STATX_WRITE_ATOMIC 0x10000u
#define STATX__RESERVED 0x80000000u
struct stat_result {
    u32 result_mask;
    u16 mode;
    u32 nlink;
    u32 blksize;
    u64 attributes;
    u64 attributes_mask;
    u64 ino;
    u32 dev;
    u32 rdev;
    kuid_t uid;
    kgid_t gid;
    s64 size;
    timespec64 atime, mtime, ctime, btime;
    u64 blocks;
    u64 mnt_id;
    u64 change_cookie;
    u64 subvol;
    u32 dio_mem_align, dio_offset_align, dio_read_offset_align;
    u32 atomic_write_unit_min, atomic_write_unit_max, atomic_write_unit_max_opt, atomic_write_segments_max;
};
void fill_mg_cmtime(stat_result* st, u32 request_mask, inode* i);
void generic_fill_statx_attr(inode* i, stat_result* st);
void generic_fill_statx_atomic_writes(stat_result* st, u32 unit_min, u32 unit_max, u32 unit_max_opt);
// Bytes allocated to an inode: 512-byte blocks and a tail below 512.
void inode_add_bytes(inode* i, u64 bytes);
void inode_sub_bytes(inode* i, u64 bytes);
void inode_bytes_add_unlocked(inode* i, u64 bytes);
void inode_bytes_sub_unlocked(inode* i, u64 bytes);
void inode_set_bytes(inode* i, u64 bytes);
u64 inode_get_bytes(inode* i);
int stat_path_fill(const path* p, unsigned at_flags, stat_result* st, u32 mask);

// Attribute changes.
#define AV_MODE 0x1u
#define AV_UID 0x2u
#define AV_GID 0x4u
#define AV_SIZE 0x8u
#define AV_ATIME 0x10u
#define AV_MTIME 0x20u
#define AV_CTIME 0x40u
#define AV_ATIME_SET 0x80u
#define AV_MTIME_SET 0x100u
#define AV_FORCE 0x200u
#define AV_CTIME_SET 0x400u
#define AV_KILL_SUID 0x800u
#define AV_KILL_SGID 0x1000u
#define AV_FILE 0x2000u
#define AV_KILL_PRIV 0x4000u
#define AV_OPEN 0x8000u
#define AV_TIMES_SET 0x10000u
#define AV_TOUCH 0x20000u
#define AV_DELEG 0x40000u
struct attr_change {
    u32 valid;
    u16 mode;
    kuid_t uid;
    kgid_t gid;
    s64 size;
    timespec64 atime, mtime, ctime;
    file* file;
};

// File-system statistics; also the layout of the 64-bit user record.
struct statfs_result {
    u32 f_type;
    s32 f_bsize;
    u64 f_blocks;
    u64 f_bfree;
    u64 f_bavail;
    u64 f_files;
    u64 f_ffree;
    u32 f_fsid[2];
    u32 f_namelen;
    s32 f_frsize;
    u32 f_flags;
    u32 f_spare[4];
    u32 pad;
};
static_assert(sizeof(statfs_result) == 88);
int statfs_by_dentry(dentry* d, statfs_result* st);
int vfs_statfs(const path* p, statfs_result* st);

// Super blocks.
struct seq_file;
struct user_namespace;
struct module;
struct fsctx_param;
struct fs_param_spec;
struct kill_pin;
struct mount_ns;
struct mount_point;
struct super_ops {
    inode* (*alloc_inode)(super_block* sb);
    void (*destroy_inode)(inode* i);
    void (*free_inode)(inode* i);
    void (*dirty_inode)(inode* i, int flags);
    int (*write_inode)(inode* i, void* wbc);
    int (*drop_inode)(inode* i);
    void (*evict_inode)(inode* i);
    void (*put_super)(super_block* sb);
    int (*sync_fs)(super_block* sb, int wait);
    int (*freeze_super)(super_block* sb, unsigned who, const void* owner);
    int (*freeze_fs)(super_block* sb);
    int (*thaw_super)(super_block* sb, unsigned who, const void* owner);
    int (*unfreeze_fs)(super_block* sb);
    int (*statfs)(dentry* d, struct statfs_result* buf);
    void (*umount_begin)(super_block* sb);
    int (*show_options)(seq_file* m, dentry* root);
    int (*show_devname)(seq_file* m, dentry* root);
    int (*show_path)(seq_file* m, dentry* root);
    int (*show_stats)(seq_file* m, dentry* root);
    long (*cached_count)(super_block* sb, void* sc);
    long (*cached_free)(super_block* sb, void* sc);
    int (*device_gone)(super_block* sb, void* bdev);
    void (*shutdown)(super_block* sb);
    void (*error_hook)(super_block* sb, void* report);
};

struct super_block {
    list_head s_list;       // on the list of every super block
    list_head s_instances;  // on its file-system type's list
    u32 s_dev;
    u8 s_blocksize_bits;
    unsigned long s_blocksize;
    s64 s_maxbytes;
    fs_type* s_type;
    const super_ops* s_op;
    const void* s_qcop;
    const void* s_dquot_op;
    const void* s_export_op;
    unsigned long s_flags;
    u32 s_iflags;
    u32 s_wb_err;  // write-back errors of the whole file system (errseq)
    unsigned long s_magic;
    dentry* s_root;
    rw_semaphore s_umount;
    u32 s_notify_mask;
    struct notify_sb_info* s_notify_info;  // made by the first notification mark
    int s_count;      // passive references
    atomic_t s_active;  // active references
    list_head s_inodes;
    list_head s_inode_lru;
    list_head s_dentry_lru;
    list_head s_roots;  // roots made for file handles, linked through d_sibling
    unsigned long s_inode_lru_count;
    unsigned long s_dentry_lru_count;
    u32 s_time_gran;
    s64 s_time_min, s_time_max;
    const dentry_ops* s_d_op;
    u32 s_d_flags;
    const struct xattr_prefix_handler* const* s_xattr;
    mutex s_rename_mutex;
    mutex s_sync_lock;
    void* s_fs_info;
    char s_id[32];
    mount* s_mounts;        // the mounts of this super block
    void* s_bdev;
    file* s_bdev_file;
    void* s_bdi;
    u16 s_freeze_state;
    int s_freeze_kernel, s_freeze_user;
    const void* s_freeze_owner;
    rw_semaphore s_writers[3];  // "sb_writers", "sb_pagefaults", "sb_internal"
    user_namespace* s_user_ns;
    char* s_subtype;
    int s_readonly_remount;
    void* s_dio_done_wq;
    kill_pin* s_pins;
    atomic_t s_remove_count;   // inodes being removed
    atomic_t s_fserror_pending;
    u32 s_min_writeback_pages;
    list_head s_inodes_wb;
    spinlock_t s_inode_wblist_lock;
    struct shrinker* s_shrink;  // "sb-%s": the unused dentries, inodes and fs objects
    struct {
        rw_semaphore dqio_sem;
    } s_dquot;  // quota state
    rcu_head s_rcu;
    work_item s_destroy_work;
};
// Flags word: mount bits shared with the contexts, then the lifetime bits.
#define SB_RDONLY 0x1ul
#define SB_NOSUID 0x2ul
#define SB_NODEV 0x4ul
#define SB_SYNCHRONOUS 0x10ul
#define SB_NOEXEC 0x8ul
#define SB_SYNCHRONOUS 0x10ul
#define SB_MANDLOCK 0x40ul
#define SB_DIRSYNC 0x80ul
#define SB_NOATIME 0x400ul
#define SB_NODIRATIME 0x800ul
#define SB_SILENT 0x8000ul
#define SB_POSIXACL 0x10000ul
#define SB_DEAD_BIT 0x200000ul
#define SB_KERNMOUNT 0x400000ul
#define SB_I_VERSION 0x800000ul
#define SB_I_SKIP_SYNC 0x100u  // left out of the global syncs
#define SB_DYING_BIT 0x1000000ul
#define SB_LAZYTIME 0x2000000ul
#define SB_FORCE_BIT 0x8000000ul
#define SB_NOSEC_BIT 0x10000000ul
#define SB_BORN_BIT 0x20000000ul
#define SB_ACTIVE_BIT 0x40000000ul
#define SB_NOUSER 0x80000000ul
// Internal flags.
#define SBI_NOEXEC 0x2u
#define SBI_NODEV 0x4u
#define SBI_STABLE_WRITES 0x8u
#define SBI_USERNS_VISIBLE 0x10u
#define SBI_PERSB_BDI 0x200u
#define SBI_TS_EXPIRY_WARNED 0x400u
#define SBI_RETIRED 0x800u
#define SBI_NOUMASK 0x1000u  // the file system applies the umask itself
#define SBI_NOIDMAP 0x2000u
#define SBI_NO_DATA_INTEGRITY 0x8000u  // sync only nudges the flusher
// Freeze holders.
#define FRZ_KERNEL 0x1u
#define FRZ_USER 0x2u
#define FRZ_NEST 0x4u
#define FRZ_EXCL 0x8u

// File-system types and mount configurations.
struct fs_context_ops {
    void (*free)(fs_context* fc);
    int (*dup)(fs_context* fc, fs_context* src);
    int (*parse_param)(fs_context* fc, fsctx_param* param);
    int (*parse_monolithic)(fs_context* fc, void* data);
    int (*get_tree)(fs_context* fc);
    int (*reconfigure)(fs_context* fc);
};

// The message ring of a context that user space opened.
struct fsctx_log {
    atomic_t usage;
    u8 head, tail;
    u8 need_free;
    module* owner;
    char* buffer[8];
};
// Messages carry the prefix (the type name) and go to the log when there is one.
struct fsctx_log_ref {
    const char* prefix;
    fsctx_log* log;
};

#define FSCTX_NEED_FREE 0x8000u
#define FSCTX_GLOBAL 0x4000u
#define FSCTX_EXCLUSIVE 0x1000u
#define FSCTX_OLDAPI 0x0001u
enum { FSCTX_FOR_MOUNT = 0, FSCTX_FOR_SUBMOUNT = 1, FSCTX_FOR_RECONFIGURE = 2 };
enum {
    FSCTX_PHASE_CREATE_PARAMS,
    FSCTX_PHASE_CREATING,
    FSCTX_PHASE_AWAITING_MOUNT,
    FSCTX_PHASE_AWAITING_RECONF,
    FSCTX_PHASE_RECONF_PARAMS,
    FSCTX_PHASE_RECONFIGURING,
    FSCTX_PHASE_FAILED,
};
struct fs_context {
    const fs_context_ops* ops;
    mutex uapi_mutex;
    fs_type* fs_type;
    void* fs_private;
    void* sget_key;
    dentry* root;
    user_namespace* user_ns;
    void* net_ns;
    const cred* cred;
    fsctx_log_ref log;
    const char* source;
    void* security;
    void* s_fs_info;  // handed to the new super block by sget_fc
    unsigned long sb_flags;
    unsigned long sb_flags_mask;
    u32 s_iflags;
    u8 purpose;
    u8 phase;
    u16 state;
};
struct fs_type {
    const char* name;
    u32 fs_flags;
    int (*init_fs_context)(fs_context* fc);
    const fs_param_spec* parameters;
    void (*kill_sb)(super_block* sb);
    module* owner;
    fs_type* next;
    fs_type** pprev;  // null while the type is not registered
    list_head fs_supers;
};
#define FST_REQUIRES_DEV 0x1u
#define FST_BINARY_MOUNTDATA 0x2u
#define FST_HAS_SUBTYPE 0x4u
#define FST_USERNS_MOUNT 0x8u
#define FST_DISALLOW_NOTIFY_PERM 0x10u
#define FST_ALLOW_IDMAP 0x20u
#define FST_MGTIME 0x40u
#define FST_LBS 0x80u
#define FST_USERNS_VISIBLE 0x200u
#define FST_USERNS_ALLOW 0x400u
#define FST_RENAME_DOES_D_MOVE 0x8000u  // the file system moves dentries on rename itself

// Mounts.
#define MF_NOSUID 0x1u
#define MF_NODEV 0x2u
#define MF_NOEXEC 0x4u
#define MF_NOATIME 0x8u
#define MF_NODIRATIME 0x10u
#define MF_RELATIME 0x20u
#define MF_READONLY 0x40u
#define MF_NOSYMFOLLOW 0x80u
#define MF_SHRINKABLE 0x100u
#define MF_INTERNAL 0x4000u
#define MF_LOCK_ATIME 0x40000u
#define MF_LOCK_NOEXEC 0x80000u
#define MF_LOCK_NOSUID 0x100000u
#define MF_LOCK_NODEV 0x200000u
#define MF_LOCK_READONLY 0x400000u
#define MF_LOCKED 0x800000u
#define MF_DOOMED 0x1000000u
#define MF_SYNC_UMOUNT 0x2000000u
#define MF_UMOUNT 0x8000000u
#define MF_USER_SETTABLE_MASK 0xffu
#define MF_ATIME_MASK 0x38u
#define MF_COPY_MASK 0xfc7fbfffu
#define PROP_SHARED 0x1u
#define PROP_UNBINDABLE 0x2u
#define PROP_MARKED 0x4u
#define PROP_UMOUNT_CANDIDATE 0x8u
struct mount_id_map;
struct mount {
    hlist_node mnt_hash;
    mount* mnt_parent;
    dentry* mnt_mountpoint;
    dentry* mnt_root;  // the public view: root, super block, flags, id mapping
    super_block* mnt_sb;
    u32 mnt_flags;
    mount_id_map* mnt_idmap;
    union {
        rb_tree_node mnt_node;  // in the namespace's tree by unique id
        rcu_head mnt_rcu;
        llist_node mnt_llist;
    };
    int mnt_count;
    int mnt_writers;
    list_head mnt_mounts;  // children
    list_head mnt_child;
    mount* mnt_next_for_sb;
    unsigned long mnt_pprev_for_sb;  // bit 0: writers held
    const char* mnt_devname;
    list_head mnt_list;   // temporary sets
    list_head mnt_expire;
    list_head mnt_share;  // peer ring
    list_head mnt_slave_list;
    list_head mnt_slave;
    mount* mnt_master;
    mount_ns* mnt_ns;
    mount_point* mnt_mp;
    list_head mnt_mp_list;  // on the mount point; also the pending-unmount link
    void* mnt_fsnotify_marks;
    u32 mnt_fsnotify_mask;
    list_head mnt_notify;
    mount_ns* mnt_prev_ns;
    u32 mnt_prop;
    int mnt_id;
    u64 mnt_id_unique;
    int mnt_group_id;
    int mnt_expiry_mark;
    kill_pin* mnt_pins;
    list_head mnt_stuck_children;
    list_head mnt_visible;
    mount* overmount;
};
// The id mapping of a mount (fs/mnt_idmapping.cpp): extents {first on the
// mount side, lower_first below, count}, as in a user namespace's maps.
// nop_mnt_idmap is the identity, invalid_mnt_idmap maps every id to -1.
struct id_map_table {
    union {
        id_map_extent extent[UID_GID_MAP_MAX_BASE_EXTENTS];
        struct {
            id_map_extent* forward;  // sorted by first
            id_map_extent* reverse;  // sorted by lower_first
        };
    };
    u32 nr_extents;
};
struct mount_id_map {
    id_map_table uid_map;
    id_map_table gid_map;
    atomic_t count;
};
using mnt_idmap = mount_id_map;
extern mount_id_map nop_mnt_idmap, invalid_mnt_idmap;
typedef u32 vfsuid_t;
typedef u32 vfsgid_t;
vfsuid_t make_vfsuid(mount_id_map* map, user_namespace* fs_ns, kuid_t kuid);
vfsgid_t make_vfsgid(mount_id_map* map, user_namespace* fs_ns, kgid_t kgid);
kuid_t from_vfsuid(mount_id_map* map, user_namespace* fs_ns, vfsuid_t vuid);
kgid_t from_vfsgid(mount_id_map* map, user_namespace* fs_ns, vfsgid_t vgid);
bool vfsgid_in_group_p(vfsgid_t vgid);
mount_id_map* mount_id_map_alloc(user_namespace* ns);
mount_id_map* mount_id_map_get(mount_id_map* map);
void mnt_idmap_release(mount_id_map* map);
int mount_id_map_show(mount_id_map* map, seq_file* m, bool uid);
static inline mount_id_map* mnt_idmap_of(const mount* m) { return m ? m->mnt_idmap : &nop_mnt_idmap; }
// The mapping of the mount a file was opened through.
#define file_mnt_idmap(f) mnt_idmap_of((f)->path.mnt)
// An inode's owner and group as users of a mount see them; -1 when they
// do not map, which equals no caller.
// The mapping of an ordinary mount gives the ids unchanged, without a call.
static inline vfsuid_t inode_owner_mapped(mount_id_map* map, const inode* i) {
    return map == &nop_mnt_idmap ? i->i_owner : make_vfsuid(map, i->i_sb->s_user_ns, i->i_owner);
}
static inline vfsgid_t inode_group_mapped(mount_id_map* map, const inode* i) {
    return map == &nop_mnt_idmap ? i->i_group : make_vfsgid(map, i->i_sb->s_user_ns, i->i_group);
}
// The internal-mount marker of mnt_ns.
#define MNT_NS_INTERNAL ((mount_ns*)-22l)

// Page-cache operations of a mapping.
struct folio;
struct iov_iter;
struct mapping_operations {
    int (*read_folio)(file* f, folio* fo);
    int (*write_pages)(page_cache_mapping* m, void* wbc);
    bool (*dirty_folio)(page_cache_mapping* m, folio* fo);
    void (*readahead)(void* request);
    int (*write_begin)(io_cb* cb, page_cache_mapping* m, s64 pos, unsigned len, folio** out, void** fsdata);
    int (*write_end)(io_cb* cb, page_cache_mapping* m, s64 pos, unsigned len, unsigned copied, folio* fo,
                     void* fsdata);
    void (*invalidate_folio)(folio* fo, size_t offset, size_t len);
    bool (*release_folio)(folio* fo, gfp_t gfp);
    void (*folio_freed)(folio* fo);
    // Dirty and write-back state of a folio with private data, as the
    // file system sees it.
    void (*dirty_writeback_state)(folio* fo, bool* dirty, bool* writeback);
    long (*direct_io)(io_cb* cb, iov_iter* it);
    int (*migrate_folio)(page_cache_mapping* m, folio* dst, folio* src, int mode);
    int (*launder)(folio* fo);
    bool (*range_uptodate)(folio* fo, size_t from, size_t count);
    int (*error_remove_folio)(page_cache_mapping* m, folio* fo);
    u64 (*map_block)(page_cache_mapping* m, u64 block);  // file block to device block
    // Swap files: the extents of the file as a swap area, and their release.
    int (*swap_activate)(struct swap_device* area, file* f, unsigned long* span);
    void (*swap_deactivate)(file* f);
    // Swap pages read and written by the file system itself (areas whose
    // activation asked for it): the bytes done, -EIOCBQUEUED when the
    // request's completion runs later, or an error.
    long (*swap_rw)(io_cb* cb, struct iov_iter* iter);
};

// ---- services ----
// File records (fs/file_table.cpp).
file* file_alloc_empty(unsigned open_flags, const cred* c);
file* file_alloc_empty_uncounted(unsigned open_flags, const cred* c);
file* alloc_file_pseudo(inode* i, mount* m, const char* name, unsigned flags, const file_ops* fops);
file* alloc_file_pseudo_uncounted(inode* i, mount* m, const char* name, unsigned flags, const file_ops* fops);
int pseudo_path_alloc(const char* name, inode* i, mount* m, path* out);
file* file_clone_with_ops(file* base, unsigned flags, const file_ops* fops);
// References through a shared file pointer (fs/file_table.cpp).
file* file_get_rcu_once(file** slot);
file* file_get_rcu(file** slot);
file* file_get_active(file** slot);
void file_set_path_and_ops(file* f, const path* p, const file_ops* fops);
void fput(file* f);
// Drops a reference; a final release runs later, from a worker (for callers
// holding locks the release may need).
void fput_deferred(file* f);
void __fput_sync(file* f);
void fput_at_close_sync(file* f);
void fput_at_close(file* f);
void file_ref_inc(file* f);
bool file_ref_get(file_ref* r);
void fput_flush_delayed();
// The final release of a file that epoll instances watch.
void epoll_release_watched_file(file* f);
void eventpoll_init();
unsigned long files_max_get();
extern s64 nr_files;
static inline file* get_file(file* f) {
    file_ref_inc(f);
    return f;
}

// Descriptor tables (fs/file.cpp).
int get_unused_fd_flags(unsigned flags);
void put_unused_fd(unsigned fd);
void fd_install(unsigned fd, file* f);
int close_fd(unsigned fd);
file* fd_detach(unsigned fd);
file* fget(unsigned fd);
file* fget_raw(unsigned fd);
int fd_set_cloexec(unsigned fd, bool on);
int fd_get_cloexec(unsigned fd);
int fd_alloc_range(unsigned start, unsigned end, unsigned flags);
int fd_replace(unsigned fd, file* f, unsigned flags);
int fd_replace_received(unsigned fd, file* f, unsigned flags);
int file_receive_fd(file* f, user_ptr<int> ufd, unsigned flags);

// Light references: a file pointer and two flag bits.
struct fd_ref {
    unsigned long word;
    file* get() const { return (file*)(word & ~3ul); }
};
#define FDREF_PUT 0x1ul
#define FDREF_POS_UNLOCK 0x2ul
fd_ref fdget(unsigned fd);
fd_ref fd_light_get_any(unsigned fd);
fd_ref fd_get_with_pos_lock(unsigned fd);
void fd_ref_put(fd_ref r);
bool file_seek_needs_pos_lock(file* f);

// Dentries (fs/dcache.cpp).
dentry* dentry_alloc_bare(super_block* sb, const hashed_name* name);
dentry* dentry_alloc_anon(super_block* sb);
dentry* dentry_alloc_pseudo(super_block* sb, const hashed_name* name);
dentry* dentry_alloc_cursor(dentry* dir);
dentry* d_alloc(dentry* parent, const hashed_name* name);
dentry* d_alloc_name(dentry* parent, const char* name);
dentry* d_make_root(inode* i);
void d_instantiate(dentry* d, inode* i);
void d_instantiate_new(dentry* d, inode* i);
dentry* d_make_persistent(dentry* d, inode* i);
void d_make_discardable(dentry* d);
void d_add(dentry* d, inode* i);
void d_rehash(dentry* d);
void __d_drop(dentry* d);
void d_drop(dentry* d);
void d_delete(dentry* d);
dentry* dcache_find_lockfree(const dentry* parent, const hashed_name* name, u32* seq);
dentry* d_lookup(const dentry* parent, const hashed_name* name);
dentry* dcache_find_locked(const dentry* parent, const hashed_name* name);
u32 dentry_ops_flags(const dentry_ops* ops);
// Sets flag bits of an entry others may be looking at (a parallel lookup's
// waiters mark the same word, reference drops the LRU bits, mounts their
// own): every change of d_flags takes the lock.
void dentry_flags_set(dentry* d, u32 bits);
void dentry_flags_clear(dentry* d, u32 bits);
u32 d_parent_ino(dentry* d);
void take_dentry_name_snapshot(dentry_name_snapshot* s, dentry* d);
void release_dentry_name_snapshot(dentry_name_snapshot* s);
int d_mark_tmpfile_name(file* f, const hashed_name* name);
void d_mark_tmpfile(file* f, inode* i);
void d_tmpfile(file* f, inode* i);
void d_mark_dontcache(inode* i);
int dentry_set_mounted(dentry* d);
unsigned long vfs_pressure_ratio(unsigned long v);
extern int dentry_negative_policy;
dentry* d_alloc_parallel(dentry* parent, const hashed_name* name);
void __d_lookup_unhash_wake(dentry* d);
dentry* d_add_ci(dentry* d, inode* i, hashed_name* name);
dentry* d_obtain_alias(inode* i);
dentry* d_obtain_root(inode* i);
dentry* d_find_alias(inode* i);
dentry* d_find_any_alias(inode* i);
void dentry_exchange(dentry* a, dentry* b);
bool is_subdir(dentry* d, dentry* ancestor);
void dput_onto_list(dentry* d, list_head* list);
bool __move_to_shrink_list(dentry* d, list_head* list);
void shrink_dentry_list(list_head* list);
void d_prune_aliases(inode* i);
int path_has_submounts(const path* p);
void dcache_shrink_at_umount(super_block* sb);
unsigned long dcache_prune_sb(super_block* sb, shrink_control* sc);
// Visits start and everything below it; the callback answers 0 go on,
// 1 stop, 2 go on without restarting after a rename, 3 skip the children.
void dentry_walk(dentry* start, void* data, int (*cb)(void* data, dentry* d));
dentry* dcache_hash_and_lookup(dentry* dir, hashed_name* name);
dentry* d_splice_alias(inode* i, dentry* d);
dentry* d_splice_alias_ops(inode* i, dentry* d, const dentry_ops* ops);
void d_move(dentry* d, dentry* target);
void d_exchange(dentry* a, dentry* b);
dentry* dget(dentry* d);
dentry* dget_parent(dentry* d);
void dput(dentry* d);
void d_invalidate(dentry* d);
void d_invalidate_aliases(inode* i);
void shrink_dcache_sb(super_block* sb);
void shrink_dcache_parent(dentry* d);
unsigned dentry_type_for_inode(const inode* i);
void set_default_d_op(super_block* sb, const dentry_ops* ops);
extern long dcache_nr_dentry, dcache_nr_unused, dcache_nr_negative;

// Inodes (fs/inode.cpp).
inode* inode_alloc_for_sb(super_block* sb);
inode* new_inode(super_block* sb);
void inode_sb_list_add(inode* i);
inode* iget_locked(super_block* sb, u64 ino);
inode* ilookup(super_block* sb, u64 ino);
hlist_head* inode_hash_bucket(const super_block* sb, u64 v);
int inode_init_always_gfp(super_block* sb, inode* i, gfp_t gfp);
void inode_init_once(inode* i);
inode* iget5_locked(super_block* sb, u64 hashval, int (*test)(inode*, void*), int (*set)(inode*, void*), void* data);
inode* iget5_locked_rcu(super_block* sb, u64 hashval, int (*test)(inode*, void*), int (*set)(inode*, void*),
                        void* data);
inode* ilookup5(super_block* sb, u64 hashval, int (*test)(inode*, void*), void* data);
inode* inode_lookup_cb_nowait(super_block* sb, u64 hashval, int (*test)(inode*, void*), void* data, bool* is_new);
inode* inode_insert5(inode* i, u64 hashval, int (*test)(inode*, void*), int (*set)(inode*, void*), void* data);
int insert_inode_locked4(inode* i, u64 hashval, int (*test)(inode*, void*), void* data);
inode* inode_find(super_block* sb, hlist_head* head, int (*test)(inode*, void*), void* data, bool* is_new);
inode* inode_find_by_number(super_block* sb, hlist_head* head, u64 ino, bool* is_new);
inode* inode_find_by_number_locked(super_block* sb, u64 ino);
bool inode_try_get_lockless(inode* i);
u64 iunique(super_block* sb, u64 reserved);
int inode_no_open(inode* i, file* f);
void inode_set_flags(inode* i, u32 flags, u32 mask);
void inode_nohighmem(inode* i);
bool inode_needs_sync(const inode* i);
int inode_map_block(inode* i, u64* block);
void lock_two_nondirectories(inode* a, inode* b);
void unlock_two_nondirectories(inode* a, inode* b);
void inode_dio_wait(inode* i);
int inode_dio_wait_interruptible(inode* i);
bool inode_dio_finished(const inode* i);
long inode_nr_in_use();
void inode_put_not_last(inode* i);
void inode_lru_add(inode* i, bool rotate);
void inode_lru_del(inode* i);
unsigned long icache_prune_sb(super_block* sb, shrink_control* sc);
void __destroy_inode(inode* i);
void free_inode_nonrcu(inode* i);
bool mapping_is_shrinkable(const page_cache_mapping* m);
void mapping_debug_print(const page_cache_mapping* m);
void unlock_new_inode(inode* i);
void discard_new_inode(inode* i);
int insert_inode_locked(inode* i);
void __insert_inode_hash(inode* i, u64 hashval);
void __remove_inode_hash(inode* i);
inode* igrab(inode* i);
void ihold(inode* i);
void iput(inode* i);
u32 get_next_ino();
void init_special_inode(inode* i, u16 mode, u32 dev);
void set_nlink(inode* i, u32 n);
void inc_nlink(inode* i);
void drop_nlink(inode* i);
void clear_nlink(inode* i);
void clear_inode(inode* i);
int inode_just_drop(inode* i);
void evict_inodes(super_block* sb);
void inode_init_owner(mount_id_map* idmap, inode* i, const inode* dir, u16 mode);
bool inode_owner_or_capable(mount_id_map* idmap, const inode* i);
timespec64 current_time(inode* i);
timespec64 inode_set_ctime_current(inode* i);
// The stored change time, without marking it queried.
timespec64 inode_get_ctime(const inode* i);
void inode_set_mtime_to_ts(inode* i, timespec64 ts);
void inode_set_atime_to_ts(inode* i, timespec64 ts);
timespec64 inode_set_ctime_to_ts(inode* i, timespec64 ts);
timespec64 timestamp_truncate(timespec64 t, inode* i);
timespec64 inode_set_ctime_supplied(inode* i, timespec64 t);
int inode_update_time(inode* i, int kind, unsigned flags);
int inode_update_time_dirty(inode* i, int kind, unsigned flags);
bool access_time_due(const path* p, inode* i);
int file_modified(file* f);
int kiocb_modified(io_cb* cb);
int privs_to_remove(mount_id_map* map, dentry* d);
u32 setattr_should_drop_sgid(mount_id_map* map, const inode* i);
u32 setattr_should_drop_suidgid(mount_id_map* map, const inode* i);
int may_setattr_check(mount_id_map* map, inode* i, u32 valid);
bool in_group_or_capable(mount_id_map* map, const inode* i, u32 vgid);
u16 inode_mode_strip_sgid(mount_id_map* map, const inode* dir, u16 mode);
void simple_inode_init_ts(inode* i);
void mark_inode_dirty(inode* i);
// Dirty inodes and their writeback per backing device (fs/fs-writeback.cpp);
// reasons are the WB_REASON_* values of orvex/writeback.h.
void __mark_inode_dirty(inode* i, u32 flags);
static inline void mark_inode_dirty_sync(inode* i) { __mark_inode_dirty(i, INODE_DIRTY_SYNC); }
int write_inode_now(inode* i, int sync);
int sync_inode_metadata(inode* i, int wait);
void sync_inodes_sb(super_block* sb);
void sb_writeback_pages(super_block* sb, unsigned long nr, int reason);
void sb_writeback_all_dirty(super_block* sb, int reason);
void try_to_writeback_inodes_sb(super_block* sb, int reason);
void writeback_wake_flushers(int reason);
void inode_writeback_list_remove(inode* i);
void inode_wait_sync_clear(inode* i);
bool inode_flush_lazy_times(inode* i);
void sb_inode_wb_list_add(inode* i);
void sb_inode_wb_list_del(inode* i);
int sync_filesystem(super_block* sb);
// Flushes the volatile cache of the volume's device (none: 0).
int sync_flush_device(super_block* sb);
int super_setup_bdi_name(super_block* sb, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int super_setup_bdi(super_block* sb);
int sb_init_dio_done_wq(super_block* sb);
bool super_trylock_live_shared(super_block* sb);
void retire_super(super_block* sb);
void touch_atime(const path* p);
int file_update_time(file* f);
int file_remove_privs(file* f);
void inode_lock(inode* i);
static inline int inode_lock_killable(inode* i) { return down_write_killable(&i->i_rwsem); }
bool inode_trylock(inode* i);
void inode_unlock(inode* i);
void inode_lock_shared(inode* i);
void inode_unlock_shared(inode* i);
void inode_lock_nested(inode* i, int subclass);
extern long icache_nr_inodes, icache_nr_unused;

// Name hashing and path-name records (fs/namei.cpp).
u32 full_name_hash(const void* salt, const char* name, unsigned len);
u64 hashlen_string(const void* salt, const char* name);
struct pathname {
    const char* name;
    user_ptr<const char> uptr;  // the name's address in the caller, for audit
    int refcnt;
    int aname;
    bool small;  // a record of the common size, kept as the spare when released
    char inline_buf[];
};
pathname* pathname_from_user(user_ptr<const char> uname, int flags, int* empty);
pathname* pathname_from_user_plain(user_ptr<const char> uname);
pathname* pathname_from_user_at(user_ptr<const char> uname, int at_flags);
pathname* pathname_from_user_maybe_empty(user_ptr<const char> uname);
pathname* pathname_from_kernel(const char* kname);
void pathname_put(pathname* name);
// A mount reference then a dentry reference; dropped in the reverse order.
// In line: every path-taking call ends with a put.
mount* mntget(mount* m);
void mntput(mount* m);
static inline void path_get(const path* p) {
    mntget(p->mnt);
    dget(p->dentry);
}
static inline void path_put(const path* p) {
    dput(p->dentry);
    mntput(p->mnt);
}
static inline bool path_equal(const path* a, const path* b) { return a->mnt == b->mnt && a->dentry == b->dentry; }

// Walk flags.
#define PW_FOLLOW 0x1u
#define PW_DIRECTORY 0x2u
#define PW_AUTOMOUNT 0x4u
#define PW_EMPTY 0x8u
#define PW_DOWN 0x20u
#define PW_MOUNTPOINT 0x40u
#define PW_REVAL 0x80u
#define PW_RCU 0x100u
#define PW_OPEN 0x10000u
#define PW_CREATE 0x20000u
#define PW_EXCL 0x40000u
#define PW_RENAME_TARGET 0x80000u
#define PW_PARENT 0x400u
#define PW_NO_XDEV 0x4000000u
#define PW_BENEATH 0x8000000u
#define PW_NO_SYMLINKS 0x1000000u
#define PW_NO_MAGICLINKS 0x2000000u
#define PW_IN_ROOT 0x10000000u
#define PW_CACHED 0x200u
#define PW_LINKAT_EMPTY 0x10u

int pathname_lookup(int dfd, pathname* name, unsigned flags, path* out, const path* root);
int kern_path(const char* name, unsigned flags, path* out);
int user_path_at(int dfd, user_ptr<const char> uname, unsigned flags, path* out);
int vfs_path_lookup(dentry* d, mount* m, const char* name, unsigned flags, path* out);
dentry* kernel_path_create_start(int dfd, const char* name, path* parent, unsigned flags);
dentry* kernel_path_remove_start(const char* name, path* parent);
dentry* create_at_name_start(int dfd, pathname* name, path* parent, unsigned flags);
void path_create_done(path* parent, dentry* d);
static inline hashed_name hashed_name_of(const char* s, u32 len) { return {0, len, (const unsigned char*)s}; }
// Single names in a known directory: the hash is computed here.
int lookup_noperm_check(hashed_name* name, dentry* dir);
int lookup_one_check(hashed_name* name, dentry* dir);
dentry* try_lookup_noperm(hashed_name* name, dentry* dir);
dentry* lookup_noperm(hashed_name* name, dentry* dir);
dentry* lookup_one(hashed_name* name, dentry* dir);
dentry* lookup_one_unlocked(hashed_name* name, dentry* dir);
dentry* lookup_one_positive_unlocked(hashed_name* name, dentry* dir);
dentry* lookup_one_positive_killable(hashed_name* name, dentry* dir);
dentry* lookup_noperm_unlocked(hashed_name* name, dentry* dir);
dentry* lookup_noperm_positive_unlocked(hashed_name* name, dentry* dir);
dentry* dcache_lookup_revalidate(const hashed_name* name, dentry* dir, unsigned flags);
dentry* lookup_slow_locked(const hashed_name* name, dentry* dir, unsigned flags);
dentry* lookup_slow_shared(const hashed_name* name, dentry* dir, unsigned flags);
dentry* lookup_one_excl(const hashed_name* name, dentry* dir, unsigned flags);
// Locked lookups: the directory stays locked until end_dirop.
dentry* dirop_start(dentry* dir, const hashed_name* name, unsigned flags, bool killable);
dentry* dirop_start_plain(dentry* dir, const hashed_name* name, unsigned flags);
void end_dirop(dentry* d);
dentry* start_creating(dentry* parent, hashed_name* name);
dentry* start_creating_killable(dentry* parent, hashed_name* name);
dentry* start_creating_noperm(dentry* parent, hashed_name* name);
dentry* start_removing(dentry* parent, hashed_name* name);
dentry* start_removing_killable(dentry* parent, hashed_name* name);
dentry* start_removing_dentry(dentry* parent, dentry* child);
int follow_up(path* p);
int follow_down_one(path* p);
int mounts_follow_down(path* p, unsigned flags);
int path_to_pts_mount(path* p);
int inode_permission_checked(mount_id_map* idmap, inode* i, int mask);
int generic_permission(mount_id_map* idmap, inode* i, int mask);
bool open_dev_allowed(const path* p);

int vfs_create(mount_id_map* idmap, inode* dir, dentry* d, u16 mode, bool excl);
int vfs_mkdir(mount_id_map* idmap, inode* dir, dentry* d, u16 mode);
int vfs_mknod(mount_id_map* idmap, inode* dir, dentry* d, u16 mode, u32 dev);
int vfs_symlink(mount_id_map* idmap, inode* dir, dentry* d, const char* target);
int vfs_link(dentry* old, mount_id_map* idmap, inode* dir, dentry* d);
int vfs_unlink(mount_id_map* idmap, inode* dir, dentry* d);
int vfs_rmdir(mount_id_map* idmap, inode* dir, dentry* d);
int vfs_readlink(dentry* d, user_ptr<char> ubuf, int len);
const char* vfs_get_link(dentry* d, delayed_call* done);
// A get_link that names an object rather than a text: the walk goes on at
// p (held until done runs); its result is returned by get_link.
#define PATH_WALK_JUMPED ((const char*)1)
const char* path_walk_jump(delayed_call* done, const path* p);
int link_body_copy_out(user_ptr<char> ubuf, int len, const char* link, int linklen);
int page_readlink(dentry* d, char* buf, int len);
const char* page_get_link(dentry* d, inode* i, delayed_call* done);
int page_symlink_write(inode* i, const char* target, int len);
const char* page_get_link_raw(dentry* d, inode* i, delayed_call* done);
void page_put_link(void* folio);
extern const inode_ops page_symlink_inode_operations;
#define RENAME_FLAG_NOREPLACE 0x1u
#define RENAME_FLAG_EXCHANGE 0x2u
#define RENAME_FLAG_WHITEOUT 0x4u

// One rename: the starting routines fill the two children and hold a
// reference on the old parent; an inode whose delegation must be waited
// for is handed back through delegated.
struct rename_request {
    mount_id_map* idmap;  // of the mount both names are reached through
    dentry* old_parent;
    dentry* old_dentry;
    dentry* new_parent;
    dentry* new_dentry;
    inode** delegated;
    unsigned flags;
};
int vfs_rename(rename_request* rd);
int start_renaming(rename_request* rd, unsigned walk_flags, hashed_name* old_name, hashed_name* new_name);
int start_renaming_dentry(rename_request* rd, unsigned walk_flags, dentry* old_dentry, hashed_name* new_name);
int start_renaming_two_dentries(rename_request* rd, dentry* old_dentry, dentry* new_dentry);
void end_renaming(rename_request* rd);
bool sticky_denies(mount_id_map* idmap, inode* dir, inode* i);

// Opening files (fs/open.cpp).
int vfs_open_path(const path* p, file* f);
int vfs_open_path_handover(path* p, file* f);
int tmpfile_create_open(const path* parent, file* f, u16 mode);
file* kernel_tmpfile_open(const path* parent, u16 mode, unsigned oflags, const cred* c);
file* dentry_open(const path* p, unsigned flags, const cred* c);
file* kernel_file_open(const path* p, unsigned flags, const cred* c);
file* file_open_name(pathname* name, unsigned flags, u16 mode);
file* file_open_kernel_name(const char* name, unsigned flags, u16 mode);
file* file_open_under_root(const path* root, const char* name, unsigned flags, u16 mode);
// The short name kernel callers use for an open by kernel name.
static inline file* filp_open(const char* name, unsigned flags, u16 mode) {
    return file_open_kernel_name(name, flags, mode);
}
char* file_path(file* f, char* buf, int len);
// Backing files (fs/file_table.cpp): a file with the path users are shown
// kept beside its real one.
file* backing_file_alloc_empty(unsigned flags, const cred* c);
path* backing_file_shown_path(file* f);
void backing_file_set_shown_path(file* f, const path* p);
int file_open_finish(file* f, int (*open)(inode*, file*));
int file_write_access_get(inode* i);
void file_write_access_put(inode* i);
int file_flush_at_close(file* f, void* owner_id);
int filp_close(file* f, void* owner_id);
long open_at_flags(int dfd, const char* uname, unsigned flags, u16 mode);
int finish_open(file* f, dentry* d, int (*open)(inode*, file*));
int finish_no_open(file* f, dentry* d);
int generic_file_open(inode* i, file* f);
int nonseekable_open(inode* i, file* f);
int stream_open(inode* i, file* f);
int truncate_path(const path* p, s64 length);
int vfs_fallocate(file* f, int mode, s64 offset, s64 len);
// The short name kernel callers use for a truncation by path.
static inline int vfs_truncate(const path* p, s64 length) { return truncate_path(p, length); }
int truncate_file(file* f, s64 length, bool wide);
long access_check_at(int dfd, const char* uname, int mode, int flags);
int chroot_path(const path* p);
long chmod_path(const path* p, u16 mode);
long chmod_file(file* f, u16 mode);
long chown_path(const path* p, u32 user, u32 group);
long chown_file(file* f, u32 user, u32 group);
int vfs_utimes(const path* p, timespec64* times);
int truncate_dentry(dentry* d, s64 length, u32 time_attrs, file* f);
int notify_change(mount_id_map* idmap, dentry* d, attr_change* a, inode** delegated);
int setattr_prepare(mount_id_map* idmap, dentry* d, attr_change* a);
void setattr_copy(mount_id_map* idmap, inode* i, const attr_change* a);
int inode_newsize_ok(const inode* i, s64 offset);

// Extent maps (fs/ioctl.cpp). The user records, in the processor's
// big-endian order: the request header and the extents after it.
struct fiemap_request {
    u64 start;
    u64 length;
    u32 flags;     // in: requested; out: the unsupported ones on refusal
    u32 mapped;    // out
    u32 count;     // records after the header; 0 = only count
    u32 reserved;
};
struct fiemap_extent {
    u64 logical;
    u64 physical;
    u64 length;
    u64 reserved64[2];
    u32 flags;
    u32 reserved[3];
};
static_assert(sizeof(fiemap_request) == 32 && sizeof(fiemap_extent) == 56);
// The request being filled for user space.
struct fiemap_info {
    u32 flags;       // requested; on -EBADR the unsupported ones
    u32 mapped;      // records written so far
    u32 max;         // records the caller has room for; 0 = only count
    user_ptr<void> extents;  // the first record
};
#define FIEMAP_FLAG_SYNC 0x1u
#define FIEMAP_FLAG_XATTR 0x2u
#define FIEMAP_EXTENT_LAST 0x1u
#define FIEMAP_EXTENT_UNKNOWN 0x2u
#define FIEMAP_EXTENT_DELALLOC 0x4u
#define FIEMAP_EXTENT_ENCODED 0x8u
#define FIEMAP_EXTENT_DATA_ENCRYPTED 0x80u
#define FIEMAP_EXTENT_NOT_ALIGNED 0x100u
#define FIEMAP_EXTENT_DATA_INLINE 0x200u
#define FIEMAP_EXTENT_DATA_TAIL 0x400u
int fiemap_prep(inode* i, fiemap_info* info, u64 start, u64* len, u32 supported);
int fiemap_fill_next_extent(fiemap_info* info, u64 logical, u64 phys, u64 len, u32 flags);

// Reading and writing (fs/read_write.cpp).
long kernel_read(file* f, void* buf, size_t count, s64* pos);
long file_read_to_kbuf_nocheck(file* f, void* buf, size_t count, s64* pos);
long kernel_write(file* f, const void* buf, size_t count, s64* pos);
long __kernel_write(file* f, const void* buf, size_t count, s64* pos);
long kernel_write_iter(file* f, iov_iter* from, s64* pos);
long vfs_iter_read_pos(file* f, iov_iter* it, s64* pos, u32 flags);
long vfs_iter_write_pos(file* f, iov_iter* it, s64* pos, u32 flags);
long vfs_iocb_iter_read(file* f, io_cb* cb, iov_iter* it);
long vfs_iocb_iter_write(file* f, io_cb* cb, iov_iter* it);
long vfs_readv_iov(file* f, user_ptr<const iovec> v, unsigned long n, s64* pos, u32 flags);
long vfs_writev_iov(file* f, user_ptr<const iovec> v, unsigned long n, s64* pos, u32 flags);
s64 llseek_within_fixed_size(file* f, s64 offset, int whence, s64 size);
s64 llseek_set_end_only(file* f, s64 offset, int whence);
s64 generic_llseek_cookie(file* f, s64 offset, int whence, u64* cookie);
int generic_write_check_limits(file* f, s64 pos, s64* count);
int generic_write_checks_count(io_cb* cb, s64* count);
int generic_atomic_write_valid(io_cb* cb, iov_iter* it);
// The write freeze protection of a super block (fs/super.cpp); writes to
// regular files run inside it.
void sb_write_begin(super_block* sb);
void sb_write_end(super_block* sb);
// The same for stores through shared mappings of files.
void sb_start_pagefault(super_block* sb);
void sb_end_pagefault(super_block* sb);
static inline void file_write_begin(file* f) {
    if (S_ISREG(f->inode->i_mode)) sb_write_begin(f->inode->i_sb);
}
static inline void file_write_end(file* f) {
    if (S_ISREG(f->inode->i_mode)) sb_write_end(f->inode->i_sb);
}
long vfs_read_user(file* f, user_ptr<char> buf, size_t count, s64* pos);
long vfs_write_user(file* f, user_ptr<const char> buf, size_t count, s64* pos);
s64 vfs_llseek(file* f, s64 offset, int whence);
s64 generic_file_llseek(file* f, s64 offset, int whence);
s64 generic_file_llseek_size(file* f, s64 offset, int whence, s64 maxsize, s64 eof);
s64 default_llseek(file* f, s64 offset, int whence);
s64 noop_llseek(file* f, s64 offset, int whence);
s64 vfs_setpos(file* f, s64 offset, s64 maxsize);
int rw_verify_area(int write, file* f, const s64* ppos, size_t count);
long generic_write_checks(io_cb* cb, iov_iter* from);
static inline void io_cb_init_sync(io_cb* cb, file* f) {
    cb->ki_filp = f;
    cb->ki_pos = 0;
    cb->ki_flags = f->io_flags;
    cb->ki_complete = nullptr;
    cb->private_data = nullptr;
}
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
#define SEEK_DATA 3
#define SEEK_HOLE 4

// Directory reading (fs/readdir.cpp).
int iterate_dir(file* f, dir_iter_context* ctx);
int wrap_directory_iterator(file* f, dir_iter_context* ctx, int (*iter)(file*, dir_iter_context*));

// Status (fs/stat.cpp).
int vfs_getattr(const path* p, stat_result* st, u32 mask, unsigned flags);
int vfs_getattr_nosec(const path* p, stat_result* st, u32 mask, unsigned flags);
void generic_fillattr(u32 request_mask, inode* i, stat_result* st);

// Page-cache file I/O (mm/filemap.cpp).
long generic_file_read_iter(io_cb* cb, iov_iter* to);
long generic_cache_write_iter(io_cb* cb, iov_iter* from);
void truncate_setsize(inode* i, s64 newsize);
void truncate_inode_pages(page_cache_mapping* m, s64 start);
void mapping_init(page_cache_mapping* m, inode* host);
void inode_lru_add_if_idle(inode* i);
int vfs_fsync_range(file* f, s64 start, s64 end, int datasync);
int vfs_fsync(file* f, int datasync);
void sync_all_filesystems();
// Queues a sync of every file system from any context; nothing when memory is short.
void emergency_sync_schedule();
// Applies the per-call flags of a vector read or write (or an aio request)
// to a control block; 0 or the error of the first failed check.
int io_cb_set_rw_flags(io_cb* cb, u32 flags, int write);

// File-system types (fs/filesystems.cpp), super blocks (fs/super.cpp),
// contexts (fs/fs_context.cpp) and mounts (fs/namespace.cpp); the rest of
// the mount layer is in <orvex/mount.h>.
int register_filesystem(fs_type* t);
int unregister_filesystem(fs_type* t);
fs_type* fs_type_find(const char* name);
fs_type* fs_type_get(fs_type* t);
void fs_type_put(fs_type* t);
int list_bdev_fs_names(char* buf, size_t size);
super_block* sget_fc(fs_context* fc, bool (*test)(super_block*, fs_context*), int (*set)(super_block*, fs_context*));
int set_anon_super_fc(super_block* sb, fs_context* fc);
int set_anon_super(super_block* sb, void* data);
int get_anon_bdev(u32* out);
void free_anon_bdev(u32 dev);
int get_tree_nodev(fs_context* fc, int (*fill_super)(super_block*, fs_context*));
int get_tree_single(fs_context* fc, int (*fill_super)(super_block*, fs_context*));
int get_tree_keyed(fs_context* fc, int (*fill_super)(super_block*, fs_context*), void* key);
int vfs_get_tree(fs_context* fc);
// Super blocks on block devices: the source names the device.
int get_tree_bdev(fs_context* fc, int (*fill_super)(super_block*, fs_context*));
int get_tree_bdev_with_flags(fs_context* fc, int (*fill_super)(super_block*, fs_context*), unsigned flags);
int super_setup_bdev(super_block* sb, unsigned long sb_flags, fs_context* fc);
extern const struct bdev_holder_ops fs_holder_ops;
void kill_anon_super(super_block* sb);
void kill_litter_super(super_block* sb);
void kill_block_super(super_block* sb);
void deactivate_locked_super(super_block* sb);
void deactivate_super(super_block* sb);
// Freezing against writers, by holder (FRZ_*); thawing by the same holder.
int freeze_super(super_block* sb, unsigned who, const void* owner);
int thaw_super(super_block* sb, unsigned who, const void* owner);
// Calls f for every live super block with its s_umount held shared.
void super_iterate(void (*f)(super_block*, void*), void* arg);
// The live super block of a device number, s_umount held (exclusive or
// shared) and a passive reference taken; none when no such super block.
super_block* super_get_by_devnum(u32 dev, bool excl);
void super_unlock_put_shared(super_block* sb);
// The user's device number (major in bits 8-19, minor in bits 0-7 and
// 20-31) as the kernel's (major << 20 | minor).
static inline u32 user_dev_decode(u32 dev) {
    u32 major = (dev & 0xfff00) >> 8, minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
    return major << 20 | minor;
}
bool fc_mount_capable(fs_context* fc);
mount* kern_mount(fs_type* t);
mount* kern_mount_type(fs_type* t, unsigned long sb_flags, const char* source, void* data);
void kern_unmount_one(mount* m);
mount* mount_lookup_child(const path* p);
bool path_is_mountpoint(const path* p);
int mnt_want_write(mount* m);
void mnt_drop_write(mount* m);
int mnt_get_write_access(mount* m);
void mnt_put_write_access(mount* m);
int mnt_want_write_file(file* f);
void mnt_drop_write_file(file* f);
bool __mnt_is_readonly(const mount* m);
void vfs_caches_init();

// Per-task root and working directory (fs/fs_struct.cpp).
struct task_fs_ctx {
    int users;
    spinlock_t lock;
    u32 change_seq;
    int umask;
    int exec_pending;
    path root;
    path cwd;
};
task_fs_ctx* current_fs_ctx();
void task_fs_set_root(task_fs_ctx* fs, const path* p);
void task_fs_set_cwd(task_fs_ctx* fs, const path* p);
task_fs_ctx* fs_struct_duplicate(task_fs_ctx* old);
void task_fs_free(task_fs_ctx* fs);
void get_fs_root(task_fs_ctx* fs, path* root);
void get_fs_pwd(task_fs_ctx* fs, path* pwd);
extern task_fs_ctx init_fs_ctx;

// Character devices (fs/char_dev.cpp).
extern const file_ops char_device_default_fops;

// Simple in-memory file systems (fs/libfs.cpp).
extern const file_ops simple_dir_operations;
extern const inode_ops simple_dir_inode_operations;
extern const super_ops simple_sb_ops;
extern const mapping_operations ram_aops;
dentry* simple_dir_lookup(inode* dir, dentry* d, unsigned flags);
int simple_hard_link(dentry* old, inode* dir, dentry* d);
int simple_unlink(inode* dir, dentry* d);
int simple_rmdir(inode* dir, dentry* d);
int simple_dir_rename(inode* old_dir, dentry* old_d, inode* new_dir, dentry* new_d, unsigned flags);
int simple_empty(dentry* d);
int simple_setattr(mount_id_map* idmap, dentry* d, attr_change* a);
int simple_getattr(const path* p, stat_result* st, u32 mask, unsigned flags);
int simple_statfs(dentry* d, statfs_result* buf);
// Makes a directory inode permanently empty and read-only.
void inode_make_empty_dir(inode* i);

// Pseudo file systems: internal mounts that user space cannot mount, their
// root a directory of mode 040600 with inode number 1.
struct pseudo_fs_data {
    const super_ops* ops;  // null: simple_sb_ops
    const void* eops;      // export operations
    const struct xattr_prefix_handler* const* xattr;
    const dentry_ops* dops;
    unsigned long magic;
    unsigned s_d_flags;
};
// Sets fc up as a pseudo file system with `magic`; null when out of memory.
pseudo_fs_data* pseudo_fs_context_init(fs_context* fc, unsigned long magic);
int pseudo_fs_tree_get(fs_context* fc);
int dcache_dir_open(inode* i, file* f);
int dcache_dir_close(inode* i, file* f);
s64 dcache_dir_lseek(file* f, s64 offset, int whence);
int dcache_readdir(file* f, dir_iter_context* ctx);
long generic_read_dir(file* f, user_ptr<char> buf, size_t n, s64* pos);
int fsync_noop(file* f, s64 start, s64 end, int datasync);
int simple_rename_timestamp(inode* old_dir, dentry* old_d, inode* new_dir, dentry* new_d);
long simple_read_from_buffer(user_ptr<char> to, size_t count, s64* ppos, const void* from, size_t available);
int kbuf_read_at_pos(void* to, size_t count, s64* ppos, const void* from, size_t available);
// Stashed dentries: objects (namespaces, pids) opened as files on a shared
// pseudo mount keep their one live dentry in a slot of their own.
struct stash_operations {
    dentry* (*stash)(dentry** slot, dentry* d);
    void (*put_data)(void* data);
    int (*init_inode)(inode* i, void* data);
};
int path_from_stash(dentry** slot, mount* m, void* data, path* out);
dentry* stash_slot_store(dentry** slot, dentry* d);
void stash_slot_prune(dentry* d);
extern const inode_ops empty_dir_inode_ops;
extern const file_ops empty_dir_file_ops;
void inode_make_empty_dir(inode* i);
bool inode_is_empty_dir(const inode* i);
bool simple_entry_present(const dentry* d);
void simple_unlink_counts(inode* dir, dentry* d);
void simple_rmdir_counts(inode* dir, dentry* d);
long noop_direct_IO(io_cb* cb, iov_iter* it);
const char* simple_get_link(dentry* d, inode* i, delayed_call* done);
// Frees a link body made for one get_link (a delayed call).
void kfree_link(void* p);
int simple_getattr_pages(const path* p, stat_result* st, u32 mask, unsigned flags);
int fs_check_addressable(unsigned blocksize_bits, u64 blocks);
int simple_fsync_noflush(file* f, s64 start, s64 end, int datasync);
long simple_copy_in_at_pos(void* to, size_t available, s64* ppos, user_ptr<const char> from, size_t count);
dentry* simple_start_creating(dentry* parent, const char* name);
void simple_done_creating(dentry* d);
u64 inode_query_iversion(inode* i);
bool inode_maybe_inc_iversion(inode* i, bool force);
long direct_write_fallback(io_cb* cb, iov_iter* it, long direct_written, long buffered_written);
// File handles of inode number and generation (types 1, and 2 with the parent).
int generic_encode_ino32_fh(inode* i, u32* fh, int* max_len, inode* parent);
typedef inode* (*fh_get_inode)(super_block* sb, u64 ino, u32 gen);
dentry* generic_fh_to_dentry(super_block* sb, const u32* fh, int fh_len, int fh_type, fh_get_inode get_inode);
dentry* generic_fh_to_parent(super_block* sb, const u32* fh, int fh_len, int fh_type, fh_get_inode get_inode);
// Inodes of anonymous pseudo files: never on the super block's list and
// always "dirty", so writeback never queues them.
extern const mapping_operations anon_pseudo_aops;
inode* anon_pseudo_inode_alloc(super_block* sb);
// A static file table: rows of name, operations and mode, ended by a row
// whose name is ""; a null name skips its index.
struct simple_files_row {
    const char* name;
    const file_ops* ops;
    u16 mode;
};
int simple_fill_super(super_block* sb, unsigned long magic, const simple_files_row* files);
int simple_pin_fs(fs_type* type, mount** slot, int* count);
void simple_release_fs(mount** slot, int* count);
// Transaction files: a request written into a page, the reply read back.
#define SIMPLE_TRANSACTION_LIMIT 4092u
char* simple_transaction_get(file* f, user_ptr<const char> user_buf, size_t size);
void simple_transaction_reply_len(file* f, size_t n);
long simple_transaction_read(file* f, user_ptr<char> buf, size_t size, s64* pos);
int simple_transaction_release(inode* i, file* f);
// Directories whose entries keep a position of their own (inode slot
// offset_ctx), so that readers are not thrown by removals.
struct offset_dir_map {
    xarray map;
    u32 next_offset;
};
void offset_dir_map_init(offset_dir_map* m);
void offset_dir_map_destroy(offset_dir_map* m);
int dir_offset_assign(offset_dir_map* m, dentry* d);
void dir_offset_remove(offset_dir_map* m, dentry* d);
int dir_offset_replace(offset_dir_map* m, dentry* old_d, dentry* new_d);
int dir_offset_exchange(inode* old_dir, dentry* old_d, inode* new_dir, dentry* new_d);
s64 offset_dir_seek(file* f, s64 offset, int whence);
int offset_dir_read_entries(file* f, dir_iter_context* ctx);
extern const file_ops offset_dir_file_ops;
// Removal of a whole subtree; the callback sees every entry before it goes.
void simple_recursive_removal(dentry* d, void (*callback)(dentry*));
void locked_recursive_removal(dentry* d, void (*callback)(dentry*));
void simple_remove_by_name(dentry* parent, const char* name, void (*callback)(dentry*));
bool d_ancestor_of(const dentry* ancestor, const dentry* d);
char* d_path_under_root(const path* p, const path* root, char* buf, int buflen);
char* dentry_path_raw(dentry* d, char* buf, int buflen);
char* dentry_path_marked(dentry* d, char* buf, int buflen);
char* pseudo_dname_deleted(dentry* d, char* buf, int buflen);
char* pseudo_dentry_name_format(char* buf, int buflen, const char* fmt, ...) __printf(3, 4);

// Ramfs (fs/ramfs).
extern fs_type ramfs_fs_type;

// Extended attributes (fs/xattr.cpp).
#define XATTR_NAME_LIMIT 255
#define XATTR_VALUE_LIMIT 65536
#define XATTR_LIST_LIMIT 65536
#define XATTR_FLAG_CREATE 0x1
#define XATTR_FLAG_REPLACE 0x2
struct xattr_prefix_handler {
    const char* name;
    const char* prefix;
    int flags;
    bool (*list)(dentry* d);
    int (*get)(const xattr_prefix_handler* h, dentry* d, inode* i, const char* name, void* buf, size_t size);
    int (*set)(const xattr_prefix_handler* h, dentry* d, inode* i, const char* name, const void* value, size_t size,
               int flags);
};
// The id mapping is the one of the mount the dentry was reached through
// (&nop_mnt_idmap for the kernel's own callers).
long vfs_getxattr(mount_id_map* map, dentry* d, const char* name, void* buf, size_t size);
int vfs_setxattr(mount_id_map* map, dentry* d, const char* name, const void* value, size_t size, int flags);
int vfs_removexattr(mount_id_map* map, dentry* d, const char* name);
long vfs_listxattr(dentry* d, char* list, size_t size);
long generic_listxattr(dentry* d, char* list, size_t size);
int xattr_get_raw(dentry* d, inode* i, const char* name, void* buf, size_t size);
const char* xattr_full_name(const xattr_prefix_handler* h, const char* name);

// The in-memory attribute store of file systems without backing storage.
struct simple_xattr {
    hlist_node hash_link;
    list_head list;
    rcu_head rcu;
    char* name;
    u32 size;
    char value[];
};
struct simple_xattrs {
    list_head head;    // every entry, in insertion order
    hlist_head* table;  // made at the first insertion
    bool ready;
};
// Limits of owners that bound their attributes: 128 entries, 131072 bytes.
struct simple_xattr_limits {
    atomic_t count;
    atomic_t bytes;
};
void simple_xattrs_init(simple_xattrs* xs);
int simple_xattrs_table_get(simple_xattrs* xs);
void simple_xattrs_table_destroy(simple_xattrs* xs);
simple_xattr* simple_xattr_make(const void* value, size_t size);
void simple_xattr_free(simple_xattr* x);
void simple_xattr_free_deferred(simple_xattr* x);
size_t simple_xattr_space(const char* name, size_t size);
int simple_xattr_charge(simple_xattr_limits* lim, const char* name, size_t size);
int simple_xattr_find(simple_xattrs* xs, const char* name, void* buf, size_t size);
simple_xattr* simple_xattr_store(simple_xattrs* xs, const char* name, const void* value, size_t size, int flags);
int simple_xattr_update(simple_xattr_limits* lim, simple_xattrs* xs, const char* name, const void* value, size_t size,
                        int flags);
long simple_xattr_list_names(inode* i, simple_xattrs* xs, char* buf, size_t size);
void simple_xattrs_free_all(simple_xattrs* xs, size_t* freed_space);
int xattr_may_write(mount_id_map* map, inode* i);
int xattr_remove_raw(dentry* d, inode* i, const char* name);
int xattr_break_deleg(inode* i, inode** delegated);
void xattr_notify_change(dentry* d);
long xattr_get_alloc(mount_id_map* map, dentry* d, const char* name, char** buf, size_t size, gfp_t gfp);
// In-memory file systems keep attributes and ACLs in memory.
extern const xattr_prefix_handler* const memfs_xattr_handlers[];
// The "user." attributes of in-memory inodes, for pseudo file systems that keep them.
extern const xattr_prefix_handler memfs_user_xattr_handler;
extern const xattr_prefix_handler acl_access_xattr_handler, acl_default_xattr_handler;
long memfs_listxattr(dentry* d, char* buf, size_t size);
void memfs_xattrs_free(inode* i);

// Whole-file reading for kernel users (fs/kernel_read_file.cpp).
long file_read_into_kernel(file* f, s64 offset, void** buf, size_t size, size_t* file_size, int id);
long kernel_read_file_from_path(const char* name, s64 offset, void** buf, size_t size, size_t* file_size, int id);
long file_read_into_kernel_initns(const char* name, s64 offset, void** buf, size_t size, size_t* file_size, int id);

// POSIX ACLs (fs/posix_acl.cpp).
#define ACL_TAG_USER_OBJ 0x1
#define ACL_TAG_USER 0x2
#define ACL_TAG_GROUP_OBJ 0x4
#define ACL_TAG_GROUP 0x8
#define ACL_TAG_MASK 0x10
#define ACL_TAG_OTHER 0x20
#define ACL_KIND_ACCESS 0x8000
#define ACL_KIND_DEFAULT 0x4000
#define ACL_XATTR_VERSION 2
#define ACL_CACHE_UNKNOWN ((void*)-1l)
#define ACL_CACHE_NEVER ((void*)-3l)
// Granted to everybody, and no ACL can say otherwise: the first step of
// the generic check.
static inline bool inode_granted_to_all(const inode* i, int mask) {
    unsigned want = (unsigned)mask & (ACC_READ | ACC_WRITE | ACC_EXEC);
    if ((want * 0111 & ~(unsigned)i->i_mode) != 0) return false;
    void* cached = READ_ONCE(i->i_acl_cache);
    return !cached || cached == ACL_CACHE_NEVER || !(i->i_sb->s_flags & SB_POSIXACL);
}
// A request without write on an inode of the generic check that grants it
// to everybody is decided in line; the rest by the full check.
static inline int inode_permission(mount_id_map* idmap, inode* i, int mask) {
    if (!(mask & ACC_WRITE) && (i->i_op_flags & INODE_OPF_FASTPERM) && inode_granted_to_all(i, mask)) return 0;
    return inode_permission_checked(idmap, i, mask);
}
struct acl_entry {
    u16 tag;
    u16 perm;
    u32 id;
};
struct posix_acl {
    atomic_t refs;
    u32 count;
    void* rcu_next;
    acl_entry entries[];
};
posix_acl* posix_acl_alloc(unsigned count, gfp_t gfp);
void posix_acl_init(posix_acl* acl, unsigned count);
posix_acl* posix_acl_clone(const posix_acl* acl, gfp_t gfp);
void posix_acl_release(posix_acl* acl);
posix_acl* posix_acl_from_mode(u16 mode, gfp_t gfp);
int posix_acl_equiv_mode(const posix_acl* acl, u16* mode);
int acl_valid(const posix_acl* acl);
int acl_check_mask(mount_id_map* map, inode* i, const posix_acl* acl, int want);
void* posix_acl_to_xattr(const posix_acl* acl, size_t* size, gfp_t gfp);
posix_acl* posix_acl_from_xattr(const void* value, size_t size);
posix_acl* get_inode_acl(inode* i, int kind);
void set_cached_acl(inode* i, int kind, posix_acl* acl);
void forget_cached_acl(inode* i, int kind);
void forget_all_cached_acls(inode* i);
int acl_chmod_clone(posix_acl** acl, u16 mode);
int acl_create_masq(posix_acl* acl, u16* mode);
int acl_type_from_name(const char* name);
posix_acl* vfs_get_acl(mount_id_map* map, dentry* d, const char* name);
int vfs_set_acl(mount_id_map* map, dentry* d, const char* name, posix_acl* acl);
int vfs_remove_acl(mount_id_map* map, dentry* d, const char* name);
void* get_cached_acl_rcu(inode* i, int kind);
int posix_acl_chmod(mount_id_map* map, dentry* d, u16 mode);
int posix_acl_create(inode* dir, u16* mode, posix_acl** default_acl, posix_acl** acl);
int posix_acl_update_mode(mount_id_map* map, inode* i, u16* mode, posix_acl** acl);
long acl_get_to_xattr_value(mount_id_map* map, dentry* d, const char* name, void* buf, size_t size);
int acl_set_from_xattr_value(mount_id_map* map, dentry* d, const char* name, const void* value, size_t size);
long acl_list_names(inode* i, char* buf, size_t size);
int memfs_acl_set(mount_id_map* map, dentry* d, void* acl, int kind);
int memfs_acl_inherit(inode* dir, inode* i);
