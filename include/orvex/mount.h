// The mount layer: mount namespaces, mount points, the tree locks and the
// services that attach, copy and detach mounts.
#pragma once

#include <orvex/user_ptr.h>
#include <orvex/fs.h>
#include <orvex/ns_common.h>
#include <orvex/wait.h>

// Describes mount namespaces and mount points and declares the operations that build, change and
// search the mount tree. To attach something, a caller locks a mount point, which fills in a
// mount_point_pin, hands that pin to the grafting or adding call, and then unlocks it. Copying and
// unmounting are steered by two separate sets of flag bits. Lock-free readers share one global
// sequence count with the writers and repeat their work when it has moved.
struct user_namespace;
struct setns_request;

struct mount_ns {
    ns_common ns;
    mount* root;
    rb_tree_root mounts;  // by unique id
    // This and the next field remember nodes of the tree above, so removing a node from the tree
    // must also update them if they refer to it.
    rb_tree_node* mnt_last_node;
    rb_tree_node* mnt_first_node;
    user_namespace* user_ns;
    void* ucounts;
    waitqueue_head poll;
    u64 seq_origin;
    u64 event;
    void* n_fsnotify_marks;  // the connector of the marks on this namespace
    u32 n_fsnotify_mask;
    list_head mnt_visible_mounts;
    u32 nr_mounts;
    u32 pending_mounts;
    atomic_t passive;
    u8 is_anon;
};
extern mount_ns init_mount_ns;
extern const ns_operations mntns_operations;

// A dentry that carries mounts.
struct mount_point {
    // Link in a hash chain; the chain is of the hlist kind, whose heads are a single pointer.
    hlist_node m_hash;
    dentry* m_dentry;
    list_head m_list;  // pins and mounts on it
};
struct mount_point_pin {
    // Links the pin into the mount point's m_list. While linked, the pin must stay at its address,
    // so it cannot be copied or go out of scope before it is unpinned or unlocked.
    list_head node;
    mount_point* mp;
    // Test for an error value before following this pointer.
    mount* parent;  // or an error value after a failed lock
};

// One pin can be on two lists at once, through the s_ and the m_ links, so taking it off one list
// leaves the other untouched.
struct kill_pin {
    waitqueue_head wait;
    int done;
    kill_pin* s_next;
    // Address of the pointer that leads to this pin: the list head for the first pin, the previous
    // pin's s_next for later ones. Unlinking can therefore store s_next through it without knowing
    // which list it is.
    kill_pin** s_pprev;
    kill_pin* m_next;
    kill_pin** m_pprev;
    void (*kill)(kill_pin* p);
};
void kill_pin_kill(kill_pin* p);
void mount_kill_pins(mount* m);
void sb_kill_pins(kill_pin** list);
void pin_insert(kill_pin* p, mount* m);
void pin_remove(kill_pin* p);

// Copy flags.
#define MCOPY_EXPIRE 0x1u
// The copy flags are single bits and can be combined: MCOPY_SLAVE | MCOPY_MAKE_SHARED is 0xa.
#define MCOPY_SLAVE 0x2u
#define MCOPY_UNBINDABLE 0x4u
#define MCOPY_MAKE_SHARED 0x8u
#define MCOPY_PRIVATE 0x10u
#define MCOPY_NS_FILE 0x20u
// Unmount-tree flags.
#define UT_SYNC 0x1u
#define UT_PROPAGATE 0x2u
#define UT_CONNECTED 0x4u
// Propagation types (user values).
#define MS_UNBINDABLE 0x20000u
// User programs pass these numbers, so they cannot be renumbered. Each is one bit, from bit 17 to
// bit 20.
#define MS_PRIVATE 0x40000u
#define MS_SLAVE 0x80000u
#define MS_SHARED 0x100000u

// Locks.
void mount_seq_lock();
void mount_seq_unlock();
// Writers of the mount hash, parents, mount points and flags: a lock with
// a sequence count that lock-free readers check.  The readers' two steps
// are in line: the path walk samples and checks the count on every pass.
struct mount_seqlock_t {
    // Keeps writers apart; readers look only at seq.
    spinlock_t lock;
    u32 seq;
};
// One count covers all mounts, so a change anywhere makes every reader then in progress start
// again.
extern mount_seqlock_t mount_seqlock;
// Waits until the count is even, as an odd one means that a writer is at work, and returns it for
// mount_seq_retry. A thread that has itself made the count odd would spin here forever.
static inline u32 mount_seq_begin() {
    u32 s;
    while ((s = READ_ONCE(mount_seqlock.seq)) & 1) barrier();
    // Keeps the reads of mount data that follow from being done before the count was sampled.
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    return s;
}
// True means that whatever was read since mount_seq_begin may be a mix of old and new and must be
// discarded. A reader that began at 6 retries on 7, a writer still active, and on 8, a writer
// finished.
static inline bool mount_seq_retry(u32 seq) {
    // Makes the earlier data reads complete before the count is read again; otherwise a change
    // could slip in unnoticed.
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    // Tests for inequality, not for greater, so a count that wraps from 0xfffffffe to 0 is still
    // seen as changed.
    return READ_ONCE(mount_seqlock.seq) != seq;
}
void mount_tree_lock();
void mount_tree_unlock();
void mount_tree_lock_read();
void mount_tree_unlock_read();

// Records.
mount* mount_alloc(const char* name);
void mount_setup(mount* m, dentry* root);
mount* mount_clone(mount* old, dentry* root, unsigned flags);
mount* vfs_create_mount(fs_context* fc);
mount* fc_mount(fs_context* fc);
void mount_make_shortterm(mount* m);
// Both halves of the key are needed: the same dentry can be visible through several mounts and
// carry a different child in each.
mount* mount_hash_lookup(mount* parent, dentry* d);
mount* mount_tree_next(mount* p, mount* root);
bool path_is_under_locked(const path* p, const path* ancestor);
void mount_set_mountpoint(mount* parent, mount_point* mp, mount* child);
void mount_hash_attach(mount* m);
void mount_attach(mount* m, mount* parent, mount_point* mp);
void mount_detach(mount* m, hlist_head* dentries);
void mount_reattach(mount* m, mount* parent, mount_point* mp);
int mount_point_get(dentry* d, mount_point_pin* pin);
bool mount_point_lookup(dentry* d, mount_point_pin* pin);
void mount_point_unpin(mount_point_pin* pin);
int mount_point_lock(const path* p, mount_point_pin* pin, bool beneath);
int mount_point_lock_exact(const path* p, mount_point_pin* pin, bool copy, unsigned copy_flags);
void mount_point_unlock(mount_point_pin* pin);
int mount_sb_prepare_ro(super_block* sb);
int mount_write_access_for_file(file* f);
// A mount without a parent points to itself, not to null. A walk towards the root must stop on
// this test, or it would loop on the topmost mount.
static inline bool mount_has_parent(const mount* m) { return m != m->mnt_parent; }
static inline bool mount_is_shared(const mount* m) { return m->mnt_prop & PROP_SHARED; }
// Read from the master pointer and not from mnt_prop, so a mount can be shared and a slave at the
// same time.
static inline bool mount_is_slave(const mount* m) { return m->mnt_master != nullptr; }
static inline bool mount_is_unbindable(const mount* m) { return m->mnt_prop & PROP_UNBINDABLE; }

// Attaching and detaching.
int mount_count_reserve(mount_ns* ns, mount* m);
int mount_graft(mount* m, mount_point_pin* pin);
int mount_attach_recursive(mount* source, mount* dest, mount_point* mp, bool moving);
int mount_add(mount* m, mount_point_pin* pin, u32 mnt_flags);
int mount_finish_automount(mount* m, const path* p);
// Takes the MCOPY_ bits, whereas mount_umount_tree below takes the UT_ bits; the values overlap,
// so a mix-up compiles silently.
mount* mount_copy_tree(mount* src, dentry* d, unsigned flags);
void mount_umount_tree(mount* m, unsigned how);
int mount_umount(path* p, int flags);
void mount_detach_all_at(dentry* d);
void mnt_set_expiry(mount* m, list_head* expiry_list);
void mark_mounts_for_expiry(list_head* list);
int may_umount_tree(mount* m);
int may_umount(mount* m);
void mount_dissolve_anon(mount* m);
bool mount_has_locked_children(mount* m, dentry* d);
void mount_lock_tree(mount* m);

// Propagation (fs/pnode.cpp).
u64 vfsmount_to_propagation_flags(const mount* m);
int mount_group_ids_give(mount* m, bool recursive);
void mount_group_ids_drop(mount* m, mount* stop);
void mount_change_propagation(mount* m, unsigned type);
int mount_propagate(mount* dest, mount_point* mp, mount* source, list_head* list);
void mount_propagate_umount(list_head* set);
void mount_bulk_make_private(list_head* set);
bool mount_propagation_busy(mount* m, int allowed);
void mount_propagate_unlock(mount* m);
int mount_dominating_group(mount* m, const path* root);
bool mount_propagation_would_overmount(const mount* from, const mount* to, const mount_point* mp);
void mount_group_id_release(mount* m);

// Namespaces.
mount_ns* mount_ns_alloc(user_namespace* user_ns, bool anon);
void mount_ns_get(mount_ns* ns);
void mount_ns_put(mount_ns* ns);
void mount_ns_release(mount_ns* ns);
// The flags are 64 bits wide because unsigned long has only 32 bits here and would cut off the
// upper ones.
mount_ns* mount_ns_copy(unsigned long long flags, mount_ns* ns, user_namespace* user_ns, task_fs_ctx* fs);
int mount_ns_install(setns_request* set, ns_common* ns);
void mount_ns_touch(mount_ns* ns);
void mount_ns_add(mount_ns* ns, mount* m);
void mount_ns_remove(mount* m);
bool mount_ns_is_current(const mount_ns* ns);
bool mount_ns_is_mounted(const mount* m);
bool mount_ns_anon_root(const mount* m);
bool mount_ns_anon_from_current(const mount_ns* ns);
bool mount_ns_loop(dentry* d);
bool mount_ns_check_tree_nsfs(mount* m);
mount_ns* current_mount_ns();
mount_ns* mount_ns_next(mount_ns* ns, bool previous);
mount* mount_find_id_at(mount_ns* ns, u64 id);
bool mount_allows_setid(const mount* m);
bool mount_ns_caller_chrooted();
bool path_reachable(mount* m, dentry* d, const path* root);
int mount_ns_create_from(const path* p, unsigned mode, mount_ns** out, mount* single);
extern u64 mount_event_counter;
extern int sysctl_mount_max;

// System-call level entries of the kernel.
int mount_path(const char* dev_name, const path* p, const char* type, unsigned long flags, void* data);
mount* clone_private_mount(const path* p);
dentry* mount_subtree(mount* m, const char* name);
// The name is still in user memory, as its type shows, while mount_subtree takes a kernel string.
file* mount_open_tree(int dfd, user_ptr<const char> name, unsigned flags);
int mount_move(const path* src, const path* to, bool beneath);

// The /proc mount tables (fs/proc_namespace.cpp).
extern const file_ops proc_mounts_operations;
extern const file_ops proc_mountinfo_operations;
extern const file_ops proc_mountstats_operations;
