// File-system change notification: the VFS reports changes through the
// hooks below; listeners (groups) place marks on inodes and super blocks
// and have matching events delivered to them.  An unwatched super block
// makes every hook two loads.
#pragma once

#include <orvex/fs.h>
#include <orvex/list.h>
#include <orvex/mutex.h>
#include <orvex/spinlock.h>
#include <orvex/types.h>
#include <orvex/wait.h>

struct dentry;
struct fasync_entry;
struct file;
struct hashed_name;
struct inode;
struct path;
struct super_block;

#define FSN_ACCESS 0x1u
#define FSN_MODIFY 0x2u
#define FSN_ATTRIB 0x4u
#define FSN_CLOSE_WRITE 0x8u
#define FSN_CLOSE_NOWRITE 0x10u
#define FSN_OPEN 0x20u
#define FSN_MOVED_FROM 0x40u
#define FSN_MOVED_TO 0x80u
#define FSN_CREATE 0x100u
#define FSN_DELETE 0x200u
#define FSN_DELETE_SELF 0x400u
#define FSN_MOVE_SELF 0x800u
#define FSN_OPEN_EXEC 0x1000u
#define FSN_UNMOUNT 0x2000u
#define FSN_OVERFLOW 0x4000u
#define FSN_ERROR 0x8000u
#define FSN_OPEN_PERM 0x10000u
#define FSN_ACCESS_PERM 0x20000u
#define FSN_OPEN_EXEC_PERM 0x40000u
#define FSN_PRE_ACCESS 0x100000u
#define FSN_MNT_ATTACH 0x1000000u
#define FSN_MNT_DETACH 0x2000000u
#define FSN_ON_CHILD 0x8000000u
#define FSN_RENAME 0x10000000u
#define FSN_DN_MULTISHOT 0x20000000u
#define FSN_ISDIR 0x40000000u

#define FSN_ALL_EVENTS 0x1317FFFFu
#define FSN_DIRENT_EVENTS 0x100003C0u
#define FSN_PERM_EVENTS 0x170000u
#define FSN_CHILD_EVENTS 0x17103Fu

// What an event's data is.
#define FSN_DATA_RANGE 1
#define FSN_DATA_PATH 2
#define FSN_DATA_INODE 3
#define FSN_DATA_DENTRY 4
#define FSN_DATA_MOUNT 5
#define FSN_DATA_ERROR 6
#define FSN_DATA_MOVED 7

// A dentry whose parent directory watches its children.
#define DENTRY_PARENT_WATCHED 0x2000u

// ---- groups and events ----

struct notify_group;
struct notify_mark;
struct notify_iter;

struct notify_event {
    list_head list;
};

struct notify_group_ops {
    int (*deliver_event)(notify_group* g, u32 mask, const void* data, int data_kind, inode* dir,
                         const hashed_name* name, u32 cookie, notify_iter* it);
    int (*deliver_inode_event)(notify_mark* mark, u32 mask, inode* i, inode* dir, const hashed_name* name, u32 cookie);
    void (*free_group_private)(notify_group* g);
    void (*mark_freeing)(notify_mark* mark, notify_group* g);
    void (*free_event)(notify_group* g, notify_event* e);
    void (*free_mark)(notify_mark* mark);
};

#define NOTIFY_GROUP_CHARGE 0x1u
#define NOTIFY_GROUP_DUPS 0x2u

struct notify_group {
    const notify_group_ops* ops;
    int refcount;
    list_head queue;
    spinlock_t queue_lock;
    waitqueue_head waitq;
    unsigned q_len;
    unsigned max_events;
    unsigned priority;
    bool shutdown;
    u32 flags;
    mutex mark_lock;
    unsigned saved_task_flags;
    int user_waits;
    list_head marks;
    fasync_entry* fasync;
    notify_event* overflow_event;
    void* private_data;  // the backend's
};

// ---- marks and connectors ----

#define NOTIFY_MARK_ALIVE 0x1u
#define NOTIFY_MARK_ATTACHED 0x2u
#define NOTIFY_MARK_EXCL_UNLINK 0x10u
#define NOTIFY_MARK_ONESHOT 0x20u
#define NOTIFY_MARK_IGNORE_SURV_MODIFY 0x100u
#define NOTIFY_MARK_NO_IREF 0x200u
#define NOTIFY_MARK_HAS_IGNORE_FLAGS 0x400u

#define NOTIFY_OBJ_INODE 0
#define NOTIFY_OBJ_MOUNT 1
#define NOTIFY_OBJ_SB 2
#define NOTIFY_OBJ_MNTNS 3
#define NOTIFY_OBJ_DETACHED 4

struct fsnotify_mark_connector;

struct notify_mark {
    u32 mask;
    int refcount;
    notify_group* group;
    list_head group_link;
    notify_mark* obj_next;  // the connector's list, in group order
    fsnotify_mark_connector* connector;
    u32 ignore_mask;
    u32 flags;
    spinlock_t lock;
    notify_mark* free_next;
};

struct fsnotify_mark_connector {
    u8 type;
    u8 prio;
    u16 flags;
    void* object;
    notify_mark* marks;
    list_head sb_link;  // inode connectors: the super block's list
    spinlock_t lock;
    fsnotify_mark_connector* free_next;
};

struct notify_sb_info {
    fsnotify_mark_connector* sb_marks;
    list_head inode_conns;
    int watched[3];
};

// ---- the dispatcher and its hooks ----

int fsnotify(u32 mask, const void* data, int data_kind, inode* dir, const hashed_name* name, inode* i, u32 cookie);
int __fsnotify_parent(dentry* d, u32 mask, const void* data, int data_kind);
u32 notify_next_cookie();
// Whether any group watches an object of the super block: the first test
// of every hook, in line so that callers skip the hooks when nobody
// listens.
static inline bool notify_sb_watched(const super_block* sb) {
    const notify_sb_info* info = sb ? READ_ONCE(sb->s_notify_info) : nullptr;
    return info && READ_ONCE(info->watched[0]);
}

// Events on an object, reported to its parent directory when it watches.
int fsnotify_parent_path(dentry* d, u32 mask, const void* data, int data_kind);
void file_notify(file* f, u32 mask);
void fsnotify_inode(inode* i, u32 mask);
void fsnotify_name(u32 mask, const void* data, int data_kind, inode* dir, const hashed_name* name, u32 cookie);

// The VFS's events.
void open_notify(file* f);
void fsnotify_access(file* f);
void fsnotify_modify(file* f);
void fsnotify_close(file* f);
void fsnotify_change(dentry* d, u32 mask);
void fsnotify_create(inode* dir, dentry* d);
void fsnotify_mkdir(inode* dir, dentry* d);
void fsnotify_link(inode* dir, inode* i, dentry* new_d);
void fsnotify_unlink(inode* dir, dentry* d, inode* victim, const hashed_name* name);
void fsnotify_rmdir(inode* dir, inode* victim, const hashed_name* name);
void fsnotify_move(inode* old_dir, inode* new_dir, const hashed_name* old_name, bool is_dir, inode* target,
                   dentry* moved);
void fsnotify_inode_removed(inode* i);

void notify_inode_delete(inode* i);
void notify_sb_delete(super_block* sb);
void notify_sb_free(super_block* sb);
void dentry_update_parent_watch(dentry* d);

// Directory notification through fcntl, and its end at close.
int dnotify_arm(int fd, file* f, unsigned long arg);
void dnotify_close_file(file* f, void* owner);

// ---- services for backends ----

notify_group* notify_group_alloc(const notify_group_ops* ops, u32 flags);
void notify_group_get(notify_group* g);
void notify_group_put(notify_group* g);
void notify_group_stop_queueing(notify_group* g);
void notify_group_destroy(notify_group* g);
int notify_group_fasync(int fd, file* f, int on);
typedef int (*notify_merge_fn)(notify_group* g, notify_event* e);
typedef void (*notify_insert_fn)(notify_group* g, notify_event* e);
int notify_queue_insert(notify_group* g, notify_event* e, notify_merge_fn merge, notify_insert_fn insert);
notify_event* notify_queue_peek(notify_group* g);
notify_event* notify_queue_take_first(notify_group* g);
void notify_queue_remove(notify_group* g, notify_event* e);
void notify_queue_flush(notify_group* g);
void notify_event_destroy(notify_group* g, notify_event* e);

void notify_group_lock(notify_group* g);
void notify_group_unlock(notify_group* g);
void notify_group_assert_locked(notify_group* g);

void notify_mark_init(notify_mark* mark, notify_group* g);
int notify_mark_add_locked(notify_mark* mark, void* object, int type);
notify_mark* notify_find_mark(void* object, int type, notify_group* g);
void notify_mark_get(notify_mark* mark);
void notify_mark_put(notify_mark* mark);
void notify_mark_change_mask(notify_mark* mark, u32 set, u32 clear);
void notify_conn_recalc_mask(fsnotify_mark_connector* conn);
void notify_mark_detach(notify_mark* mark);
void notify_mark_free(notify_mark* mark);
void notify_mark_destroy(notify_mark* mark, notify_group* g);
void notify_clear_marks_by_group(notify_group* g, int type);
void notify_destroy_object_marks(fsnotify_mark_connector** connp);

// A mount event's data (kind FSN_DATA_MOUNT): the namespace and the
// mount's 64-bit id.
struct mount_ns;
struct mount;
struct notify_mount_record {
    mount_ns* ns;
    u64 mnt_id;
};
// Attach (FSN_MNT_ATTACH), detach (FSN_MNT_DETACH) or both for a mount
// of a watched namespace.
void notify_mount_event(u32 mask, mount_ns* ns, mount* m);
// The marks of a mount or namespace that goes away.
void notify_mount_delete(mount* m);
void notify_mntns_delete(mount_ns* ns);
notify_mark* notify_first_mark(fsnotify_mark_connector** connp);
notify_mark* notify_next_mark(notify_mark* mark);
void notify_wait_marks_destroyed();
void notify_set_children_watched(inode* i);
void fsnotify_init();
