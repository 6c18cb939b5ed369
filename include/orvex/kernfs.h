// Kernfs: an in-memory tree of named nodes (directories, files, symbolic
// links) whose files forward every call to their owner, presented to the
// VFS as a file system.  Sysfs is built on it.
#pragma once

#include <orvex/atomic.h>
#include <orvex/fs.h>
#include <orvex/idr.h>
#include <orvex/list.h>
#include <orvex/mutex.h>
#include <orvex/rbtree.h>
#include <orvex/rcupdate.h>
#include <orvex/rwsem.h>
#include <orvex/types.h>
#include <orvex/wait.h>

struct kernfs_node;
struct kernfs_hierarchy;
struct kernfs_file_handle;
struct seq_file;
struct poll_table;
struct vm_area_struct;

// Node flags: the type in the low four bits, then state.
#define KERNFS_DIR 0x1u
#define KERNFS_FILE 0x2u
#define KERNFS_LINK 0x4u
#define KERNFS_TYPE_MASK 0xfu
#define KERNFS_ACTIVATED 0x10u
#define KERNFS_NS 0x20u
#define KERNFS_HAS_SEQ_SHOW 0x40u
#define KERNFS_HAS_MMAP 0x80u
#define KERNFS_HIDDEN 0x200u
#define KERNFS_SUICIDAL 0x400u
#define KERNFS_SUICIDED 0x800u
#define KERNFS_EMPTY_DIR 0x1000u
#define KERNFS_HAS_RELEASE 0x2000u
#define KERNFS_REMOVING 0x4000u

// Hierarchy flags.
#define KERNFS_ROOT_CREATE_DEACTIVATED 0x1u
#define KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK 0x2u
#define KERNFS_ROOT_SUPPORT_EXPORTOP 0x4u
#define KERNFS_ROOT_SUPPORT_USER_XATTR 0x8u
#define KERNFS_ROOT_INVARIANT_PARENT 0x10u

// A deactivated node's active count holds this bias (INT_MIN + 1).
#define KN_DEACTIVATED_BIAS ((int)0x80000001)

// The owner's operations of a file node; every slot may be null.
struct kernfs_file_ops {
    int (*open)(kernfs_file_handle* of);
    void (*release)(kernfs_file_handle* of);
    int (*seq_show)(seq_file* sf, void* v);
    void* (*seq_start)(seq_file* sf, s64* pos);
    void* (*seq_next)(seq_file* sf, void* v, s64* pos);
    void (*seq_stop)(seq_file* sf, void* v);
    long (*read)(kernfs_file_handle* of, char* buf, size_t bytes, s64 off);
    size_t atomic_write_len;
    bool prealloc;
    long (*write)(kernfs_file_handle* of, char* buf, size_t bytes, s64 off);
    u32 (*poll)(kernfs_file_handle* of, poll_table* pt);
    int (*mmap)(kernfs_file_handle* of, vm_area_struct* vma);
    s64 (*llseek)(kernfs_file_handle* of, s64 offset, int whence);
};

// Owner, group, times and extended attributes of a node; they outlive
// its inodes.
struct kernfs_node_attrs {
    kuid_t ia_uid;
    kgid_t ia_gid;
    timespec64 ia_atime;
    timespec64 ia_mtime;
    timespec64 ia_ctime;
    simple_xattrs xattrs;
    atomic_t nr_user_xattrs;
    atomic_t user_xattr_size;
};

struct kernfs_open_set;

struct kernfs_elem_dir {
    unsigned long subdirs;
    rb_tree_root children;
    kernfs_hierarchy* root;
    unsigned long rev;
};
struct kernfs_elem_symlink {
    kernfs_node* target_kn;
};
struct kernfs_elem_attr {
    const kernfs_file_ops* ops;
    kernfs_open_set* open;
    s64 size;
    kernfs_node* notify_next;
};

struct kernfs_node {
    atomic_t count;
    atomic_t active;
    kernfs_node* parent;
    const char* name;
    rb_tree_node rb;
    const void* ns;
    u32 hash;
    u16 flags;
    u16 mode;
    union {
        kernfs_elem_dir dir;
        kernfs_elem_symlink symlink;
        kernfs_elem_attr attr;
    };
    u64 id;
    void* priv;
    kernfs_node_attrs* iattr;
    rcu_head rcu;
};

// The operations a hierarchy's owner offers for directories.
struct kernfs_dir_ops {
    int (*show_options)(seq_file* sf, kernfs_hierarchy* root);
    int (*mkdir)(kernfs_node* parent, const char* name, u16 mode);
    int (*rmdir)(kernfs_node* kn);
    int (*rename)(kernfs_node* kn, kernfs_node* new_parent, const char* new_name);
    int (*show_path)(seq_file* sf, kernfs_node* kn, kernfs_hierarchy* root);
};

struct kernfs_hierarchy {
    kernfs_node* kn;
    unsigned flags;
    idr ino_idr;
    u32 last_id_lowbits;
    u32 id_highbits;
    const kernfs_dir_ops* syscall_ops;
    list_head supers;
    waitqueue_head deactivate_waitq;
    rw_semaphore kernfs_rwsem;
    rw_semaphore kernfs_iattr_rwsem;
    rw_semaphore kernfs_supers_rwsem;
    rcu_head rcu;
    // Extended attributes live with each node's attribute record.
};

// The open files of one file node.
struct kernfs_open_set {
    rcu_head rcu_head_;
    atomic_t event;
    waitqueue_head poll;
    list_head files;
    unsigned nr_mmapped;
    unsigned nr_to_release;
};

// One open file of a file node.
struct kernfs_file_handle {
    kernfs_node* kn;
    file* filp;
    seq_file* seq_file_;
    void* priv;
    mutex mutex_;
    mutex prealloc_mutex;
    int event;
    list_head list;
    char* prealloc_buf;
    size_t atomic_write_len;
    bool mmapped;
    bool released;
    const void* vm_ops;
};

// A mounted super block of a hierarchy.
struct kernfs_mount_info {
    super_block* sb;
    kernfs_hierarchy* root;
    const void* ns;
    list_head node;
};

// What a file system hands kernfs to obtain a tree.
struct kernfs_mount_ctx {
    kernfs_hierarchy* root;
    void* ns_tag;
    unsigned long magic;
    bool new_sb_created;
};

static inline unsigned kernfs_type(const kernfs_node* kn) { return kn->flags & KERNFS_TYPE_MASK; }
static inline u32 kernfs_ino(const kernfs_node* kn) { return (u32)kn->id; }
static inline u32 kernfs_gen(const kernfs_node* kn) { return (u32)(kn->id >> 32); }
static inline bool kernfs_ns_enabled(const kernfs_node* kn) { return kn->flags & KERNFS_NS; }
// The 64-bit identifier of a namespace tag (it points at the namespace's
// common record); no tag is identifier 0.
u64 kernfs_tag_id(const void* ns);

// ---- nodes and tree (fs/kernfs/dir.cpp) ----
kernfs_hierarchy* kernfs_root_create(const kernfs_dir_ops* ops, unsigned flags, void* priv);
void kernfs_root_destroy(kernfs_hierarchy* root);
kernfs_node* kernfs_root_node(kernfs_hierarchy* root);
kernfs_hierarchy* kernfs_root_of(const kernfs_node* kn);
kernfs_node* kernfs_node_create(kernfs_node* parent, const char* name, u16 mode, kuid_t uid, kgid_t gid,
                                unsigned flags, const void* ns);
kernfs_node* kernfs_dir_create(kernfs_node* parent, const char* name, u16 mode, kuid_t uid, kgid_t gid,
                               void* priv, const void* ns);
kernfs_node* kernfs_empty_dir_create(kernfs_node* parent, const char* name);
int kernfs_node_link_in(kernfs_node* kn);
void kernfs_node_remove(kernfs_node* kn);
int kernfs_remove_child(kernfs_node* parent, const char* name, const void* ns);
bool kernfs_node_remove_own(kernfs_node* kn);
void kernfs_active_guard_drop(kernfs_node* kn);
void kernfs_active_guard_restore(kernfs_node* kn);
int kernfs_node_move(kernfs_node* kn, kernfs_node* new_parent, const char* new_name, const void* new_ns);
void kernfs_node_set_visible(kernfs_node* kn, bool show);
void kernfs_activate_subtree(kernfs_node* kn);
void kernfs_dir_enable_tags(kernfs_node* kn);
kernfs_node* kernfs_lookup_child_ref(kernfs_node* parent, const char* name, const void* ns);
kernfs_node* kernfs_node_by_id_ref(kernfs_hierarchy* root, u64 id);
kernfs_node* kernfs_parent_ref(kernfs_node* kn);
void kernfs_node_hold(kernfs_node* kn);
void kernfs_put(kernfs_node* kn);
kernfs_node* kernfs_active_get(kernfs_node* kn);
void kernfs_active_put(kernfs_node* kn);
bool kernfs_node_is_active(const kernfs_node* kn);
int kernfs_path_between(kernfs_node* to, kernfs_node* from, char* buf, size_t buflen);
u32 kernfs_child_hash(const char* name, const void* ns);
int kernfs_depth_between(const kernfs_node* from, const kernfs_node* to);

// ---- super block and inodes (fs/kernfs/mount.cpp, inode.cpp) ----
int kernfs_tree_obtain(fs_context* fc);
void kernfs_free_mount_info(fs_context* fc);
void kernfs_kill_super(super_block* sb);
kernfs_hierarchy* kernfs_root_of_super(super_block* sb);
const void* kernfs_super_ns_tag(super_block* sb);
kernfs_node* kernfs_node_of_dentry(dentry* d);
dentry* kernfs_node_to_dentry(kernfs_node* kn, super_block* sb);
inode* kernfs_inode_get(super_block* sb, kernfs_node* kn);
int kernfs_node_setattr(kernfs_node* kn, const attr_change* a);
kernfs_node_attrs* kernfs_node_attrs_get(kernfs_node* kn, bool alloc);
long kernfs_node_xattr_read(kernfs_node* kn, const char* name, void* value, size_t size);
int kernfs_node_xattr_write(kernfs_node* kn, const char* name, const void* value, size_t size, int flags);
int kernfs_encode_handle(kernfs_node* kn, u32* fh, int* max_len);
dentry* kernfs_decode_handle(super_block* sb, const u32* fh, int fh_len, int fh_type, bool parent);

// ---- open files and notification (fs/kernfs/file.cpp) ----
kernfs_node* kernfs_file_create(kernfs_node* parent, const char* name, u16 mode, kuid_t uid, kgid_t gid, s64 size,
                                const kernfs_file_ops* ops, void* priv, const void* ns);
void kernfs_node_notify_change(kernfs_node* kn);
void kernfs_open_drain(kernfs_node* kn);
bool kernfs_open_needs_drain(kernfs_node* kn);
u32 kernfs_poll_generic(kernfs_file_handle* of, poll_table* pt);
static inline kernfs_file_handle* kernfs_handle_of(seq_file* sf);
mutex* kernfs_open_file_mutex_of(kernfs_node* kn);

// ---- symbolic links (fs/kernfs/symlink.cpp) ----
kernfs_node* kernfs_link_create(kernfs_node* parent, const char* name, kernfs_node* target);
const char* kernfs_link_get_text(dentry* d, inode* i, delayed_call* done);

// Start-up: the node and attribute caches and the open-file mutexes.
void kernfs_init();

#include <orvex/seq_file.h>
static inline kernfs_file_handle* kernfs_handle_of(seq_file* sf) { return (kernfs_file_handle*)sf->sf_private; }
