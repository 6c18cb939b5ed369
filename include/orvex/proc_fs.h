// The /proc file system: its entry tree and the inodes made from it.
#pragma once

#include <orvex/atomic.h>
#include <orvex/completion.h>
#include <orvex/fs.h>
#include <orvex/list.h>
#include <orvex/refcount.h>
#include <orvex/uidgid.h>
#include <orvex/seq_file.h>
#include <orvex/spinlock.h>

// Describes the /proc tree twice: as named entries linked parent to child, and as inodes that each
// point back to an entry. Creation calls take a name, mode, parent and either a table of
// operations or a show routine, and hand back the entry that later calls change or remove. From an
// open file's inode, PROC_I finds the wrapper, PDE the entry, and pde_data the creator's pointer.
// Two counters live in an entry: in_use tracks callers running its operations, while refcnt is
// kept apart from it.
struct pid;

// Flags of proc_entry_ops.
#define PROC_ENTRY_PERMANENT 0x1u

// The operations of a /proc regular file.
struct proc_entry_ops {
    // Takes the PROC_ENTRY_ bits without the F; the PROC_ENTRY_F_ bits belong to
    // proc_dir_entry::flags, and the two sets must not be mixed even though both use bit 0 for
    // permanent.
    unsigned int proc_flags;
    int (*proc_open)(inode* i, file* f);
    long (*proc_read)(file* f, user_ptr<char> buf, size_t count, s64* pos);
    long (*proc_read_iter)(io_cb* cb, iov_iter* it);
    long (*proc_write)(file* f, user_ptr<const char> buf, size_t count, s64* pos);
    s64 (*proc_lseek)(file* f, s64 offset, int whence);
    int (*proc_release)(inode* i, file* f);
    u32 (*proc_poll)(file* f, poll_table* pt);
    long (*proc_ioctl)(file* f, unsigned cmd, user_ptr<void> arg);
    int (*proc_mmap)(file* f, vm_area_struct* vma);
    unsigned long (*proc_get_unmapped_area)(file* f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                            unsigned long flags);
};

// Entry flags: bit 0 permanent, bit 1 iterator read, bit 3 seekable.
#define PROC_ENTRY_F_PERMANENT 0x1u
#define PROC_ENTRY_F_READ_ITER 0x2u
#define PROC_ENTRY_F_SEEKABLE 0x8u
// Bit 7 is the highest bit the u8 flags field can hold, so a flag above it would be lost on
// assignment.
#define PROC_ENTRY_F_RELOOKUP 0x80u

// Removal bias of the in-use count.
#define PDE_REMOVAL_BIAS ((int)0x80000000u)

struct proc_dir_entry {
    // With PDE_REMOVAL_BIAS added, a count of 3 becomes -2147483645: the sign marks the removal
    // while the low 31 bits still hold the 3 callers. The count equals the bias itself once the
    // last of them has left.
    atomic_t in_use;  // callers inside the operations; negative while removed
    refcount_t refcnt;
    list_head pde_openers;
    spinlock_t pde_unload_lock;
    completion* pde_unload_completion;
    const inode_ops* proc_iops;
    // Both pointers share one word and nothing in the union tells which is stored, so code must
    // know whether the entry is a regular file or a directory before it reads either.
    union {
        const proc_entry_ops* proc_ops;
        const file_ops* proc_dir_ops;
    };
    const seq_ops* seq_ops;
    int (*single_show)(seq_file*, void*);
    int (*write)(file* f, char* buf, size_t count);
    // Handed out unchanged by pde_data(); its type is known just to the code that created the
    // entry.
    void* data;
    // Goes with seq_ops: the size of the private state asked for at creation, 0 when there is
    // none.
    unsigned int state_size;
    unsigned int low_ino;
    u32 nlink;
    kuid_t uid;
    kgid_t gid;
    s64 size;
    proc_dir_entry* parent;
    // Head of the list that the child entries join through their sibling field; an insertion must
    // find its place by name to keep the order.
    list_head children;  // in name order
    list_head sibling;
    u16 mode;
    u8 flags;
    // One byte, so a name can have at most 255 characters.
    u8 namelen;
    char* name;
    // A flexible array adds nothing to sizeof, so an entry that keeps its name here needs that
    // much extra room in its allocation. Readers go through name, which works wherever the
    // characters are.
    char inline_name[];
};

// The in-memory inode of /proc.
struct proc_inode_info {
    struct pid* pid;
    unsigned int fd;
    void* op;
    proc_dir_entry* pde;
    void* sysctl;
    void* sysctl_entry;
    list_head sibling_inodes;
    const void* ns_ops;
    // Embedded rather than pointed to, so that PROC_I can step back from it to the enclosing
    // structure.
    inode vfs_inode;
};

// Subtracts the offset of vfs_inode, with no check: the inode must be one embedded in a
// proc_inode_info, or the result points at unrelated memory. The const is cast away, so a caller
// with a const inode still gets a writable wrapper.
static inline proc_inode_info* PROC_I(const inode* i) { return container_of(const_cast<inode*>(i), proc_inode_info, vfs_inode); }
static inline proc_dir_entry* PDE(const inode* i) { return PROC_I(i)->pde; }
// Follows pde without a null test, so use it just on inodes that were made from an entry.
static inline void* pde_data(const inode* i) { return PDE(i)->data; }
static inline bool pde_is_permanent(const proc_dir_entry* pde) { return pde->flags & PROC_ENTRY_F_PERMANENT; }

extern proc_dir_entry proc_root_entry;
extern const file_ops proc_guard_iter_fops, proc_guard_read_fops;
extern const inode_ops proc_link_inode_ops;

extern "C" {
// C linkage rules out overloading, which is why the variants that take more or fewer arguments
// carry different names.
proc_dir_entry* proc_create_data(const char* name, u16 mode, proc_dir_entry* parent, const proc_entry_ops* ops,
                                 void* data);
proc_dir_entry* proc_create(const char* name, u16 mode, proc_dir_entry* parent, const proc_entry_ops* ops);
proc_dir_entry* proc_mkdir(const char* name, proc_dir_entry* parent);
proc_dir_entry* _proc_mkdir(const char* name, u16 mode, proc_dir_entry* parent, void* data, bool force_lookup);
proc_dir_entry* proc_mkdir_mount_point(const char* name);
void proc_entry_make_permanent(proc_dir_entry* de);
long proc_entry_simple_write(file* f, user_ptr<const char> ubuf, size_t count, s64* pos);
// The operations of ordinary /proc directories.
extern const inode_ops proc_dir_inode_ops;
extern const file_ops proc_dir_file_ops;
// Files of a network namespace's /proc/net tree (below ns->proc_net).
proc_dir_entry* proc_create_net_data(const char* name, u16 mode, proc_dir_entry* parent, const seq_ops* ops,
                                     unsigned state_size, void* data);
proc_dir_entry* proc_net_create_single_show(const char* name, u16 mode, proc_dir_entry* parent,
                                            int (*show)(seq_file*, void*), void* data);
dentry* proc_entry_lookup_child(inode* dir, dentry* d, proc_dir_entry* parent);
int proc_entry_list_children(file* f, dir_iter_context* ctx, proc_dir_entry* dir);
proc_dir_entry* proc_mkdir_mode(const char* name, u16 mode, proc_dir_entry* parent);
proc_dir_entry* proc_mkdir_with_data(const char* name, u16 mode, proc_dir_entry* parent, void* data);
proc_dir_entry* proc_symlink(const char* name, proc_dir_entry* parent, const char* dest);
proc_dir_entry* proc_create_single_data(const char* name, u16 mode, proc_dir_entry* parent,
                                        int (*show)(seq_file*, void*), void* data);
proc_dir_entry* proc_create_seq_private(const char* name, u16 mode, proc_dir_entry* parent, const seq_ops* ops,
                                        unsigned int state_size, void* data);
void proc_set_size(proc_dir_entry* de, s64 size);
void proc_entry_set_owner(proc_dir_entry* de, kuid_t uid, kgid_t gid);
void proc_remove(proc_dir_entry* de);
void remove_proc_entry(const char* name, proc_dir_entry* parent);
int remove_proc_subtree(const char* name, proc_dir_entry* parent);
void proc_entry_put(proc_dir_entry* pde);

inode* proc_inode_for_entry(super_block* sb, proc_dir_entry* de);
void proc_entry_drain(proc_dir_entry* de);
dentry* proc_dir_lookup(inode* dir, dentry* d, unsigned flags);
int proc_dir_iterate(file* f, dir_iter_context* ctx);
void proc_root_init();
// The file a terminal driver with a report of its own gets under
// /proc/tty/driver (none without a driver name or a proc_print routine).
struct tty_drv;
void tty_proc_add_driver(tty_drv* d);
void tty_proc_remove_driver(tty_drv* d);
// Drops the cached /proc entries of a pid that goes away.
void proc_pid_forget(struct pid* p);
int proc_mount_reconfigure(fs_context* fc);
}

// Passes a null data pointer; a show routine that needs private data has to be registered through
// proc_create_single_data instead.
static inline proc_dir_entry* proc_create_single(const char* name, u16 mode, proc_dir_entry* parent,
                                                 int (*show)(seq_file*, void*)) {
    return proc_create_single_data(name, mode, parent, show, nullptr);
}
// Asks for no private state (size 0) and no data; an iterator that needs either goes through
// proc_create_seq_private.
static inline proc_dir_entry* proc_create_seq(const char* name, u16 mode, proc_dir_entry* parent, const seq_ops* ops) {
    return proc_create_seq_private(name, mode, parent, ops, 0, nullptr);
}

// The pid of an open /proc process directory, or -EBADF for other files.
struct file;
struct pid;
// The error travels inside the pointer value, so a test for null does not catch it.
pid* proc_pidfd_pid(file* f);
