// Extended attributes: handlers by name prefix, the permission rules of
// each namespace, the get, set, list and remove paths with their system
// calls, and the in-memory store.
#include <asm/ptrace.h>
#include <orvex/fs_calls.h>
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/filelock.h>
#include <orvex/fs.h>
#include <orvex/fsnotify.h>
#include <orvex/jhash.h>
#include <orvex/kernel.h>
#include <orvex/mm_types.h>
#include <orvex/mount.h>
#include <orvex/rcupdate.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

#include "namei.h"

// Serves extended attributes from the system call down to a store in memory. A call copies name
// and value from user space, finds its target path and passes through the permission and lease
// checks with the inode locked for changes; the name's prefix then picks a handler from the
// superblock's table. The two ACL names branch off to the ACL code before that. The handlers for
// in-memory inodes keep their entries in a hash table plus a list in insertion order, and entries
// that leave are freed after an RCU grace period because lookups take no lock.
static bool starts_with(const char* s, const char* prefix) { return !strncmp(s, prefix, strlen(prefix)); }

// Steps back from the suffix to the full name, so it works only on a pointer that
// xattr_resolve_handler advanced inside the whole string. Example: for "user.foo" the handler gets
// "foo", and 5 characters back is "user.foo" again.
const char* xattr_full_name(const xattr_prefix_handler* h, const char* name) {
    return name - strlen(h->prefix ? h->prefix : h->name);
}

// Finds the handler for *name and moves *name past the matched part; on error it returns an
// ERR_PTR and leaves *name alone. The first match in the null-terminated table wins.
static const xattr_prefix_handler* xattr_resolve_handler(inode* i, const char** name) {
    if (!(i->i_op_flags & INODE_OPF_HAS_XATTR) || !i->i_sb->s_xattr)
        return (const xattr_prefix_handler*)ERR_PTR(is_bad_inode(i) ? -EIO : -EOPNOTSUPP);
    for (const xattr_prefix_handler* const* hp = i->i_sb->s_xattr; *hp; hp++) {
        const xattr_prefix_handler* h = *hp;
        if (h->prefix) {
            if (!starts_with(*name, h->prefix)) continue;
            const char* rest = *name + strlen(h->prefix);
            // A prefix with nothing after it, such as "user.", names no attribute.
            if (!*rest) return (const xattr_prefix_handler*)ERR_PTR(-EINVAL);
            *name = rest;
            return h;
        }
        // A handler without a prefix serves one exact name, and *name then points at the
        // terminating NUL.
        if (h->name && !strcmp(*name, h->name)) {
            *name += strlen(h->name);
            return h;
        }
    }
    return (const xattr_prefix_handler*)ERR_PTR(-EOPNOTSUPP);
}

// These two names are refused by the raw get, set and remove functions; the system calls send them
// to the ACL functions instead.
static bool is_acl_name(const char* name) {
    return !strcmp(name, "system.posix_acl_access") || !strcmp(name, "system.posix_acl_default");
}

// Changes need a changeable inode whose owner and group the mount can show.
int xattr_may_write(mount_id_map* map, inode* i) {
    if (i->i_attr_flags & (INODE_FL_APPEND | INODE_FL_IMMUTABLE)) return -EPERM;
    // An id of (u32)-1 means that the owner or group has no mapping in this mount.
    if (make_vfsuid(map, i->i_sb->s_user_ns, i->i_owner) == (u32)-1 ||
        make_vfsgid(map, i->i_sb->s_user_ns, i->i_group) == (u32)-1)
        return -EPERM;
    return 0;
}

// Decides by namespace whether mask is allowed. Names outside the four known prefixes fall through
// to the ordinary inode permission.
static int xattr_permission_check(mount_id_map* map, inode* i, const char* name, int mask) {
    if (mask & ACC_WRITE) {
        int err = xattr_may_write(map, i);
        if (err) return err;
    }
    // No mode bits are checked for these two; a change still has to pass cap_check_setxattr or
    // cap_check_removexattr in the locked callers.
    if (starts_with(name, "security.") || starts_with(name, "system.")) return 0;
    if (starts_with(name, "trusted.")) {
        // An unprivileged reader is told that the attribute does not exist, while a writer is told
        // that it is not permitted.
        if (!capable(CAP_SYS_ADMIN)) return (mask & ACC_WRITE) ? -EPERM : -ENODATA;
        return 0;
    }
    if (starts_with(name, "user.")) {
        // The mask leaves out bit 0x4000, so regular files (0x8000) and sockets (0xC000) both give
        // 0x8000 and pass. A symlink (0xA000) stays 0xA000 and is refused, as are devices and
        // FIFOs; directories pass through the second test.
        if ((i->i_mode & 0xB000) != 0x8000 && !S_ISDIR(i->i_mode)) return (mask & ACC_WRITE) ? -EPERM : -ENODATA;
        // In a sticky directory, write permission is not enough to change attributes: the caller
        // must own it or have the capability.
        if (S_ISDIR(i->i_mode) && (i->i_mode & S_ISVTX) && (mask & ACC_WRITE) && !inode_owner_or_capable(map, i))
            return -EPERM;
    }
    return inode_permission(map, i, mask);
}

// Makes no permission check; vfs_getxattr is the checked way in. Returns the length of the value
// or a negative error.
int xattr_get_raw(dentry* d, inode* i, const char* name, void* buf, size_t size) {
    if (is_acl_name(name)) return -EOPNOTSUPP;
    const xattr_prefix_handler* h = xattr_resolve_handler(i, &name);
    if (IS_ERR(h)) return (int)PTR_ERR(h);
    if (!h->get) return -EOPNOTSUPP;
    return h->get(h, d, i, name, buf, size);
}

static int xattr_set_raw(dentry* d, inode* i, const char* name, const void* value, size_t size, int flags) {
    if (is_acl_name(name)) return -EOPNOTSUPP;
    const xattr_prefix_handler* h = xattr_resolve_handler(i, &name);
    if (IS_ERR(h)) return (int)PTR_ERR(h);
    if (!h->set) return -EOPNOTSUPP;
    if (!size && value) value = "";
    return h->set(h, d, i, name, value, size, flags);
}

long vfs_getxattr(mount_id_map* map, dentry* d, const char* name, void* buf, size_t size) {
    inode* i = d->d_inode_ref;
    int err = xattr_permission_check(map, i, name, ACC_READ);
    if (err) return err;
    return xattr_get_raw(d, i, name, buf, size);
}

// Removal is a set with a null value. The replace flag makes a missing attribute an error, which
// the in-memory store reports as -ENODATA.
int xattr_remove_raw(dentry* d, inode* i, const char* name) {
    if (is_acl_name(name)) return -EOPNOTSUPP;
    const xattr_prefix_handler* h = xattr_resolve_handler(i, &name);
    if (IS_ERR(h)) return (int)PTR_ERR(h);
    if (!h->set) return -EOPNOTSUPP;
    return h->set(h, d, i, name, nullptr, 0, XATTR_FLAG_REPLACE);
}

void xattr_notify_change(dentry* d) { fsnotify_change(d, FSN_ATTRIB); }

// Leases are broken without waiting: -EAGAIN hands the inode back.
int xattr_break_deleg(inode* i, inode** delegated) { return deleg_try_break(i, 0, delegated); }

// The change itself, after the checks: the caller holds the inode lock and has dealt with
// permissions and leases. A null value removes the attribute.
static int xattr_set_noperm(mount_id_map*, dentry* d, const char* name, const void* value, size_t size, int flags) {
    inode* i = d->d_inode_ref;
    // Cleared before the attempt, so it stays cleared even if the store then fails.
    if (starts_with(name, "security.")) i->i_attr_flags &= ~INODE_FL_NOSEC;
    if (!(i->i_op_flags & INODE_OPF_HAS_XATTR)) return is_bad_inode(i) ? -EIO : -EOPNOTSUPP;
    int err = value ? xattr_set_raw(d, i, name, value, size, flags) : xattr_remove_raw(d, i, name);
    // Keeps a handler's -EAGAIN from reaching the locked callers, where that code stands for a
    // lease that must be broken first.
    if (err == -EAGAIN) err = -EOPNOTSUPP;
    // Change time, dirty mark and notification follow only a change that took place.
    if (!err) {
        inode_set_ctime_current(i);
        mark_inode_dirty(i);
        xattr_notify_change(d);
    }
    return err;
}

// With the inode locked for writing.
static int xattr_set_locked(mount_id_map* map, dentry* d, const char* name, const void* value, size_t size,
                            int flags, inode** delegated) {
    inode* i = d->d_inode_ref;
    // Each step runs only if the one before succeeded. The lease is broken after the permission
    // checks, so a refused caller does not disturb its holder, and before the store, so the holder
    // does not miss the change.
    int err = xattr_permission_check(map, i, name, ACC_WRITE);
    if (!err) err = cap_check_setxattr(d, name);
    if (!err) err = xattr_break_deleg(i, delegated);
    if (!err) err = xattr_set_noperm(map, d, name, value, size, flags);
    return err;
}

// Same order of checks as xattr_set_locked, with the inode locked by the caller. On a lease
// conflict *delegated is set and nothing has been removed.
static int xattr_remove_locked(mount_id_map* map, dentry* d, const char* name, inode** delegated) {
    inode* i = d->d_inode_ref;
    int err = xattr_permission_check(map, i, name, ACC_WRITE);
    if (!err) err = cap_check_removexattr(map, d, name);
    if (!err) err = xattr_break_deleg(i, delegated);
    if (!err) err = xattr_set_noperm(map, d, name, nullptr, 0, XATTR_FLAG_REPLACE);
    return err;
}

// Sets an attribute and takes the inode lock itself, so the caller must not hold it. The value
// must not be null, as that would remove the attribute.
int vfs_setxattr(mount_id_map* map, dentry* d, const char* name, const void* value, size_t size, int flags) {
    inode* i = d->d_inode_ref;
    const void* stored = value;
    int err = 0;
    if (size && !strcmp(name, "security.capability")) {
        // The conversion may put a newly allocated value in stored and returns its length, which
        // replaces size for the rest of the call.
        int n = cap_convert_file_caps_for_write(map, d, &stored, size);
        if (n < 0) return n;
        size = (size_t)n;
    }
    for (;;) {
        inode* delegated = nullptr;
        inode_lock(i);
        err = xattr_set_locked(map, d, name, stored, size, flags, &delegated);
        inode_unlock(i);
        if (!delegated) break;
        // Waits for the lease holder without the inode lock, then starts over with all the checks,
        // since the inode may have changed in between.
        err = deleg_break_wait(&delegated);
        if (err) break;
    }
    // Only a converted value is ours to free; otherwise stored is still the caller's buffer.
    if (stored != value) kfree((void*)stored);
    return err;
}

// Takes the inode lock itself and repeats after a broken lease in the same way as vfs_setxattr.
int vfs_removexattr(mount_id_map* map, dentry* d, const char* name) {
    inode* i = d->d_inode_ref;
    for (;;) {
        inode* delegated = nullptr;
        inode_lock(i);
        int err = xattr_remove_locked(map, d, name, &delegated);
        inode_unlock(i);
        if (!delegated) return err;
        err = deleg_break_wait(&delegated);
        if (err) return err;
    }
}

// Reads a value into *buf, which is enlarged when it is null or shorter than the value. The caller
// owns *buf and has to free it also after an error, because the second read can fail once the
// buffer is allocated.
long xattr_get_alloc(mount_id_map* map, dentry* d, const char* name, char** buf, size_t size, gfp_t gfp) {
    inode* i = d->d_inode_ref;
    int err = xattr_permission_check(map, i, name, ACC_READ);
    if (err) return err;
    const char* rest = name;
    const xattr_prefix_handler* h = xattr_resolve_handler(i, &rest);
    if (IS_ERR(h)) return PTR_ERR(h);
    if (!h->get) return -EOPNOTSUPP;
    // The first call has no buffer and only asks for the length; the second one fetches the value.
    int len = h->get(h, d, i, rest, nullptr, 0);
    if (len < 0) return len;
    if (!*buf || size < (size_t)len) {
        // One byte more than the value leaves a NUL behind it. If krealloc fails, the old buffer
        // is still valid and *buf still points to it.
        char* n = (char*)krealloc(*buf, (size_t)len + 1, gfp);
        if (!n) return -ENOMEM;
        memset(n, 0, (size_t)len + 1);
        *buf = n;
    }
    // The limit is the length found before, so a value that has grown since does not overrun the
    // buffer.
    return h->get(h, d, i, rest, *buf, (size_t)len);
}

long vfs_listxattr(dentry* d, char* list, size_t size) {
    inode* i = d->d_inode_ref;
    // A file system without a list operation reports an empty list, not an error.
    if (i->i_ops && i->i_ops->listxattr) return i->i_ops->listxattr(d, list, size);
    return 0;
}

// Adds one name with its NUL. With a null *buf it only counts, which lets the list functions
// measure and fill with the same loop.
static int xattr_list_put_name(char** buf, size_t* left, const char* name) {
    size_t len = strlen(name) + 1;
    if (*buf) {
        if (*left < len) return -ERANGE;
        memcpy(*buf, name, len);
        *buf += len;
    }
    *left -= len;
    return 0;
}

long generic_listxattr(dentry* d, char* list, size_t size) {
    // Without a buffer, left starts at the largest size_t and the bytes needed are what has been
    // taken off it. Example: "system.posix_acl_access" takes 23 + 1 = 24, so a 100-byte buffer
    // ends with left = 76 and returns 24.
    size_t left = size ? size : (size_t)-1;
    char* p = size ? list : nullptr;
    const xattr_prefix_handler* const* hp = d->d_super->s_xattr;
    for (; hp && *hp; hp++) {
        const xattr_prefix_handler* h = *hp;
        // Prefix handlers have no name of their own to list and are skipped; a list callback can
        // hide a named one.
        if (!h->name || (h->list && !h->list(d))) continue;
        int err = xattr_list_put_name(&p, &left, h->name);
        if (err) return err;
    }
    return size ? (long)(size - left) : (long)((size_t)-1 - left);
}

// ---- the in-memory store ----
// Entries are found through a table of buckets hashed by jhash of the name
// (made at the first insertion) and listed in insertion order.
#define SIMPLE_XATTR_BUCKETS 16

// Must not be run on a store in use, as it forgets the entries and the table.
void simple_xattrs_init(simple_xattrs* xs) {
    INIT_LIST_HEAD(&xs->head);
    xs->table = nullptr;
    xs->ready = true;
}

// The table must exist; callers check or create it first.
static hlist_head* simple_xattr_bucket(simple_xattrs* xs, const char* name) {
    return &xs->table[jhash(name, (u32)strlen(name), 0) % SIMPLE_XATTR_BUCKETS];
}

// Makes the bucket table if there is none, and may sleep. Nothing here guards against two callers
// at once, so changes to a store need to be serialised by the caller.
int simple_xattrs_table_get(simple_xattrs* xs) {
    if (xs->table) return 0;
    auto* t = (hlist_head*)kzalloc(sizeof(hlist_head) * SIMPLE_XATTR_BUCKETS, GFP_KERNEL_ACCOUNT);
    if (!t) return -ENOMEM;
    xs->table = t;
    return 0;
}

void simple_xattrs_table_destroy(simple_xattrs* xs) {
    if (!xs->table) return;
    // The table should be empty by now. An entry left in it brings a single warning, and the table
    // is freed all the same.
    for (int k = 0; k < SIMPLE_XATTR_BUCKETS; k++)
        if (xs->table[k].first) {
            WARN(1, "WARNING: at fs/xattr line 1756\n");
            break;
        }
    kfree(xs->table);
    xs->table = nullptr;
}

// Makes an entry with a copy of the value but no name yet. There are three results: null for a
// null value, an ERR_PTR on failure, else an entry that the caller owns.
simple_xattr* simple_xattr_make(const void* value, size_t size) {
    if (!value) return nullptr;
    // The bound also ensures that the length fits the 32-bit size field.
    if (size >= 4294967264u) return (simple_xattr*)ERR_PTR(-ENOMEM);
    simple_xattr* x = (simple_xattr*)kvmalloc(sizeof(*x) + size, GFP_KERNEL_ACCOUNT);
    if (!x) return (simple_xattr*)ERR_PTR(-ENOMEM);
    x->size = (u32)size;
    x->name = nullptr;
    // Null links mark the entry as not hashed, so hlist_del_init on it does nothing.
    x->hash_link.next = nullptr;
    x->hash_link.pprev = nullptr;
    memcpy(x->value, value, size);
    return x;
}

// Frees at once, so it is only for entries that no reader can have seen. Null and error pointers
// are ignored, which spares callers a check.
void simple_xattr_free(simple_xattr* x) {
    if (IS_ERR_OR_NULL(x)) return;
    kfree(x->name);
    kvfree(x);
}

static void simple_xattr_free_rcu(rcu_head* h) { simple_xattr_free(container_of(h, simple_xattr, rcu)); }

// Lock-free readers may still see an entry that left the store.
void simple_xattr_free_deferred(simple_xattr* x) {
    if (!IS_ERR_OR_NULL(x)) call_rcu(&x->rcu, simple_xattr_free_rcu);
}

// The accounted cost of an entry: value, name without its NUL, and a fixed 40. Example: "user.foo"
// with 10 bytes costs 10 + 8 + 40 = 58.
size_t simple_xattr_space(const char* name, size_t size) { return size + strlen(name) + 40; }

int simple_xattr_charge(simple_xattr_limits* lim, const char* name, size_t size) {
    size_t space = simple_xattr_space(name, size);
    // The fetch-and-add returns the count before the addition: the 128th entry sees 127 and
    // passes, the 129th sees 128 and is refused. The total may reach exactly 131072 bytes.
    if (atomic_fetch_add(1, &lim->count) >= 128 || atomic_fetch_add((int)space, &lim->bytes) + (long)space > 131072) {
        atomic_fetch_add(-1, &lim->count);
        atomic_fetch_add(-(int)space, &lim->bytes);
        return -ENOSPC;
    }
    return 0;
}

// Must get the same name and size as the charge, as the amount is worked out again from them.
static void simple_xattr_uncharge(simple_xattr_limits* lim, const char* name, size_t size) {
    atomic_fetch_add(-1, &lim->count);
    atomic_fetch_add(-(int)simple_xattr_space(name, size), &lim->bytes);
}

// The result is valid only inside an RCU read section, as in simple_xattr_find, or while changes
// to the store are kept out.
static simple_xattr* simple_xattr_lookup(simple_xattrs* xs, const char* name) {
    if (!xs->table) return nullptr;
    simple_xattr* x;
    hlist_for_each_entry(x, simple_xattr_bucket(xs, name), hash_link) if (!strcmp(x->name, name)) return x;
    return nullptr;
}

// Returns the length of the value. With a null buf that is all it does; a buffer that is too small
// gives -ERANGE and nothing is copied.
int simple_xattr_find(simple_xattrs* xs, const char* name, void* buf, size_t size) {
    if (!xs->ready || !xs->table) return -ENODATA;
    // The read section also covers the copy, because a removed entry is freed only after the
    // readers present at that time have finished.
    rcu_read_lock();
    simple_xattr* x = simple_xattr_lookup(xs, name);
    int ret = -ENODATA;
    if (x) {
        ret = (int)x->size;
        if (buf) {
            if (x->size > size)
                ret = -ERANGE;
            else
                memcpy(buf, x->value, x->size);
        }
    }
    rcu_read_unlock();
    return ret;
}

// Stores, replaces or (without a value) removes an entry; the entry that
// left the store is returned for the caller to free.
simple_xattr* simple_xattr_store(simple_xattrs* xs, const char* name, const void* value, size_t size, int flags) {
    if (!xs->ready) simple_xattrs_init(xs);
    if (!xs->table) {
        // Without a table there is nothing to remove, so none is allocated: an error if the entry
        // had to exist, otherwise success.
        if (!value) return (flags & XATTR_FLAG_REPLACE) ? (simple_xattr*)ERR_PTR(-ENODATA) : nullptr;
        if (simple_xattrs_table_get(xs)) return (simple_xattr*)ERR_PTR(-ENOMEM);
    }
    simple_xattr* n = nullptr;
    if (value) {
        // The new entry is complete before the store is touched, so running out of memory leaves
        // the old value in place.
        n = simple_xattr_make(value, size);
        if (IS_ERR(n)) return n;
        n->name = kstrdup(name, GFP_KERNEL_ACCOUNT);
        if (!n->name) {
            kvfree(n);
            return (simple_xattr*)ERR_PTR(-ENOMEM);
        }
    }
    simple_xattr* old = simple_xattr_lookup(xs, name);
    if (old) {
        // The flags are checked once the lookup is done; the unused new entry was never linked and
        // can be freed directly. It is null when removing, which simple_xattr_free accepts.
        if (flags & XATTR_FLAG_CREATE) {
            simple_xattr_free(n);
            return (simple_xattr*)ERR_PTR(-EEXIST);
        }
        hlist_del_init(&old->hash_link);
        if (n) {
            hlist_add_head(&n->hash_link, simple_xattr_bucket(xs, name));
            // The new entry takes over the old one's place in the list, so replacing a value does
            // not change the listing order.
            list_replace(&old->list, &n->list);
        } else {
            list_del(&old->list);
        }
        return old;
    }
    if (flags & XATTR_FLAG_REPLACE) {
        simple_xattr_free(n);
        return (simple_xattr*)ERR_PTR(-ENODATA);
    }
    if (n) {
        hlist_add_head(&n->hash_link, simple_xattr_bucket(xs, name));
        list_add_tail(&n->list, &xs->head);
    }
    return nullptr;
}

// Stores or removes with accounting; a null lim means no limits. Returns 0 or a negative error,
// and frees the entry that was replaced.
int simple_xattr_update(simple_xattr_limits* lim, simple_xattrs* xs, const char* name, const void* value, size_t size,
                        int flags) {
    if (lim && value) {
        // Charged before the store, so during a replacement old and new both count: with 128
        // entries present even a replacement gives -ENOSPC.
        int err = simple_xattr_charge(lim, name, size);
        if (err) return err;
    }
    simple_xattr* old = simple_xattr_store(xs, name, value, size, flags);
    if (IS_ERR(old)) {
        if (lim && value) simple_xattr_uncharge(lim, name, size);
        return (int)PTR_ERR(old);
    }
    if (old) {
        // The old entry's charge is returned while its name and size can still be read, before it
        // is given up for freeing.
        if (lim) simple_xattr_uncharge(lim, old->name, old->size);
        simple_xattr_free_deferred(old);
    }
    return 0;
}

long simple_xattr_list_names(inode* i, simple_xattrs* xs, char* buf, size_t size) {
    size_t left = size ? size : (size_t)-1;
    char* p = size ? buf : nullptr;
    if (i) {
        // The ACL names come first in the list and use up part of the same space.
        long n = acl_list_names(i, p, size ? left : 0);
        if (n < 0) return n;
        if (p) p += n;
        left -= (size_t)n;
    }
    if (xs && xs->ready) {
        simple_xattr* x;
        list_for_each_entry(x, &xs->head, list) {
            // Trusted names are listed only to the privileged.
            if (starts_with(x->name, "trusted.") && !capable(CAP_SYS_ADMIN)) continue;
            int err = xattr_list_put_name(&p, &left, x->name);
            if (err) return err;
        }
    }
    // The bytes used, names and NULs together, or the bytes needed when size was 0.
    return size ? (long)(size - left) : (long)((size_t)-1 - left);
}

// Empties the store. The space of each entry is added to *freed_space, which the caller has to set
// beforehand; null skips the sum.
void simple_xattrs_free_all(simple_xattrs* xs, size_t* freed_space) {
    if (!xs->ready) return;
    while (!list_empty(&xs->head)) {
        simple_xattr* x = list_first_entry(&xs->head, simple_xattr, list);
        list_del(&x->list);
        hlist_del_init(&x->hash_link);
        // Has to come before the entry is handed over for freeing, as it reads the name.
        if (freed_space) *freed_space += simple_xattr_space(x->name, x->size);
        simple_xattr_free_deferred(x);
    }
    // Last, when the buckets are empty; otherwise the table would be reported as still in use.
    simple_xattrs_table_destroy(xs);
}

// ---- in-memory file systems ----
// Attributes of in-memory inodes live in a store hung on i_xattrs; the two
// ACL names are listed by the ACL code and never reach these handlers.
struct memfs_xattrs {
    simple_xattrs xs;
    // Counts only "user." entries; it starts at zero because the structure is allocated zeroed.
    simple_xattr_limits limits;
};

// Returns the inode's store, which is created on first use if make is set. With make a null result
// means out of memory, without it that no attribute was stored so far. Creation relies on the
// caller to keep out other writers.
static memfs_xattrs* memfs_store(inode* i, bool make) {
    auto* m = (memfs_xattrs*)READ_ONCE(i->i_xattrs);
    if (m || !make) return m;
    m = (memfs_xattrs*)kzalloc(sizeof(*m), GFP_KERNEL_ACCOUNT);
    if (!m) return nullptr;
    simple_xattrs_init(&m->xs);
    i->i_xattrs = m;
    return m;
}

// For an inode that nobody uses any more: the entries are freed after a grace period, but the
// store and its table at once.
void memfs_xattrs_free(inode* i) {
    memfs_xattrs* m = memfs_store(i, false);
    if (!m) return;
    i->i_xattrs = nullptr;
    simple_xattrs_free_all(&m->xs, nullptr);
    kfree(m);
}

static int memfs_xattr_get(const xattr_prefix_handler* h, dentry*, inode* i, const char* name, void* buf, size_t size) {
    memfs_xattrs* m = memfs_store(i, false);
    if (!m) return -ENODATA;
    // The store is keyed by the full name, so "user.x" and "trusted.x" can live side by side in
    // it.
    return simple_xattr_find(&m->xs, xattr_full_name(h, name), buf, size);
}

static int memfs_xattr_set(const xattr_prefix_handler* h, dentry*, inode* i, const char* name, const void* value,
                           size_t size, int flags) {
    // A removal does not create a store; with none present it fails only if the attribute had to
    // exist.
    memfs_xattrs* m = memfs_store(i, value != nullptr);
    if (!m) return value ? -ENOMEM : ((flags & XATTR_FLAG_REPLACE) ? -ENODATA : 0);
    const char* full = xattr_full_name(h, name);
    // Only the unprivileged namespace is limited.
    simple_xattr_limits* lim = starts_with(full, "user.") ? &m->limits : nullptr;
    return simple_xattr_update(lim, &m->xs, full, value, size, flags);
}

long memfs_listxattr(dentry* d, char* buf, size_t size) {
    inode* i = d->d_inode_ref;
    memfs_xattrs* m = memfs_store(i, false);
    // An inode without a store still lists its ACL names.
    return simple_xattr_list_names(i, m ? &m->xs : nullptr, buf, size);
}

// The leading null is the exact name, so this matches by prefix and generic_listxattr skips it;
// memfs_listxattr lists the stored names instead.
const xattr_prefix_handler memfs_user_xattr_handler = {nullptr, "user.", 0, nullptr, memfs_xattr_get, memfs_xattr_set};
static const xattr_prefix_handler memfs_trusted_handler = {nullptr, "trusted.", 0, nullptr, memfs_xattr_get,
                                                           memfs_xattr_set};
static const xattr_prefix_handler memfs_security_handler = {nullptr, "security.", 0, nullptr, memfs_xattr_get,
                                                            memfs_xattr_set};
// Searched in order up to the null at the end, which xattr_resolve_handler and generic_listxattr
// need in order to stop.
const xattr_prefix_handler* const memfs_xattr_handlers[] = {
    &acl_access_xattr_handler, &acl_default_xattr_handler, &memfs_user_xattr_handler, &memfs_trusted_handler,
    &memfs_security_handler, nullptr};

// ---- system calls ----
static long xattr_name_from_user(user_ptr<const char> uname, char* name) {
    // Room for one character over the limit tells a name that just fits from one that is too long:
    // the latter returns XATTR_NAME_LIMIT + 1. The caller's buffer must have that size.
    long len = strncpy_from_user(name, uname, XATTR_NAME_LIMIT + 1);
    if (len < 0) return len;
    if (len == 0 || len > XATTR_NAME_LIMIT) return -ERANGE;
    return 0;
}

// The object of a call: the open file fd for the calls on a descriptor
// (by_file), else a path from dfd (the final symlink followed unless lf
// lacks PW_FOLLOW), which a null path leaves unreadable (-EFAULT).
static long xattr_target(int dfd, user_ptr<const char> upath, unsigned lf, int fd, bool by_file, path* p) {
    if (by_file) {
        file* f = fget((unsigned)fd);
        if (!f) return -EBADF;
        *p = f->path;
        // The path gets its own reference before the file is released, so callers end with
        // path_put in both cases.
        path_get(p);
        fput(f);
        return 0;
    }
    long err = user_path_at(dfd, upath, lf, p);
    // A stale lookup is tried once more with revalidation, and that result stands.
    if (err == -ESTALE) err = user_path_at(dfd, upath, lf | PW_REVAL, p);
    return err;
}

static long setxattr_common(int dfd, user_ptr<const char> upath, unsigned lf, int fd, bool by_file, user_ptr<const char> uname, user_ptr<const void> uvalue,
                            size_t size, int flags) {
    char name[XATTR_NAME_LIMIT + 1];
    long err = xattr_name_from_user(uname, name);
    if (err) return err;
    if (flags & ~(XATTR_FLAG_CREATE | XATTR_FLAG_REPLACE)) return -EINVAL;
    // Checked before the allocation, so user space cannot ask for an arbitrarily large buffer.
    if (size > XATTR_VALUE_LIMIT) return -E2BIG;
    void* value = nullptr;
    if (size) {
        value = kvmalloc(size, GFP_KERNEL);
        if (!value) return -ENOMEM;
        if (copy_from_user(value, uvalue, size)) {
            kvfree(value);
            return -EFAULT;
        }
    }
    path p;
    err = xattr_target(dfd, upath, lf, fd, by_file, &p);
    if (!err) {
        // Write access to the mount is held around the change and dropped before the path
        // reference, which keeps the mount in place.
        err = mnt_want_write(p.mnt);
        if (!err) {
            mount_id_map* map = mnt_idmap_of(p.mnt);
            // With size 0 value is still null; vfs_setxattr gets a non-null pointer instead, as
            // null would remove the attribute rather than store an empty one.
            err = is_acl_name(name) ? acl_set_from_xattr_value(map, p.dentry, name, value, size)
                                    : vfs_setxattr(map, p.dentry, name, value ? value : "", size, flags);
            mnt_drop_write(p.mnt);
        }
        path_put(&p);
    }
    kvfree(value);
    return err;
}

static long getxattr_common(int dfd, user_ptr<const char> upath, unsigned lf, int fd, bool by_file, user_ptr<const char> uname, user_ptr<void> ubuf,
                            size_t size) {
    char name[XATTR_NAME_LIMIT + 1];
    long err = xattr_name_from_user(uname, name);
    if (err) return err;
    // The size asked for is kept from before the clipping, because the error at the end depends on
    // it. A size of 0 asks only for the length.
    size_t asked = size;
    if (size > XATTR_VALUE_LIMIT) size = XATTR_VALUE_LIMIT;
    void* kbuf = nullptr;
    if (size) {
        kbuf = kvmalloc(size, GFP_KERNEL | __GFP_ZERO);
        if (!kbuf) return -ENOMEM;
    }
    path p;
    err = xattr_target(dfd, upath, lf, fd, by_file, &p);
    if (!err) {
        if (!strcmp(name, "security.capability")) {
            void* v = nullptr;
            // File capabilities are read through their own function, which returns the length and
            // an allocated copy. The copy still has to be checked against the caller's size and is
            // freed here.
            err = cap_read_file_caps_xattr(mnt_idmap_of(p.mnt), p.dentry->d_inode_ref, "capability", &v, size != 0);
            if (err > 0 && size && (size_t)err > size) err = -ERANGE;
            if (err > 0 && size) memcpy(kbuf, v, (size_t)err);
            kfree(v);
        } else if (is_acl_name(name)) {
            err = acl_get_to_xattr_value(mnt_idmap_of(p.mnt), p.dentry, name, kbuf, size);
        } else {
            err = vfs_getxattr(mnt_idmap_of(p.mnt), p.dentry, name, kbuf, size);
        }
        path_put(&p);
    }
    if (err > 0 && size && copy_to_user(ubuf, kbuf, err)) err = -EFAULT;
    // When the largest permitted buffer was too small, a bigger one would not help, so the error
    // becomes -E2BIG instead of an invitation to retry.
    if (err == -ERANGE && asked >= XATTR_VALUE_LIMIT) err = -E2BIG;
    kvfree(kbuf);
    return err;
}

static long listxattr_common(int dfd, user_ptr<const char> upath, unsigned lf, int fd, bool by_file, user_ptr<char> ubuf, size_t size) {
    size_t asked = size;
    // Clipped like a value in getxattr_common, but with the limit for lists; a size of 0 returns
    // the length needed.
    if (size > XATTR_LIST_LIMIT) size = XATTR_LIST_LIMIT;
    char* kbuf = nullptr;
    if (size) {
        kbuf = (char*)kvmalloc(size, GFP_KERNEL | __GFP_ZERO);
        if (!kbuf) return -ENOMEM;
    }
    path p;
    long err = xattr_target(dfd, upath, lf, fd, by_file, &p);
    if (!err) {
        err = vfs_listxattr(p.dentry, kbuf, size);
        path_put(&p);
    }
    if (err > 0 && size && copy_to_user(ubuf, kbuf, err)) err = -EFAULT;
    if (err == -ERANGE && asked >= XATTR_LIST_LIMIT) err = -E2BIG;
    kvfree(kbuf);
    return err;
}

static long removexattr_common(int dfd, user_ptr<const char> upath, unsigned lf, int fd, bool by_file, user_ptr<const char> uname) {
    char name[XATTR_NAME_LIMIT + 1];
    long err = xattr_name_from_user(uname, name);
    if (err) return err;
    path p;
    err = xattr_target(dfd, upath, lf, fd, by_file, &p);
    if (!err) {
        err = mnt_want_write(p.mnt);
        if (!err) {
            mount_id_map* map = mnt_idmap_of(p.mnt);
            // ACL names have their own removal; for the others vfs_removexattr takes the inode
            // lock.
            err = is_acl_name(name) ? vfs_remove_acl(map, p.dentry, name) : vfs_removexattr(map, p.dentry, name);
            mnt_drop_write(p.mnt);
        }
        path_put(&p);
    }
    return err;
}

// The directory-relative calls: at-flags, then the path or (empty path)
// the descriptor itself.
static long xattr_at_target(int dfd, user_ptr<const char>& upath, unsigned at_flags, unsigned* lf, int* fd,
                            bool* by_file) {
    if (at_flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) return -EINVAL;
    *lf = (at_flags & AT_SYMLINK_NOFOLLOW) ? 0 : PW_FOLLOW;
    *fd = dfd;
    *by_file = false;
    // The descriptor itself is meant if the path is null or its first byte is NUL. A path that
    // cannot be read leaves by_file false, so the later lookup deals with it. A negative dfd such
    // as AT_FDCWD stays with the path lookup.
    if ((at_flags & AT_EMPTY_PATH) && dfd >= 0) {
        char c = 1;
        *by_file = !upath || (copy_from_user(&c, upath, 1) == 0 && c == 0);
    }
    return 0;
}

// The user record of setxattrat and getxattrat.
struct xattr_at_args {
    // A user address; the calls use its low 32 bits.
    u64 value;
    u32 size;
    u32 flags;
};
// The layout is shared with user space: 8 + 4 + 4 bytes without padding.
static_assert(sizeof(xattr_at_args) == 16);

static long xattr_at_args_copy(xattr_at_args* a, user_ptr<const void> uargs, size_t usize) {
    if (usize < sizeof(*a)) return -EINVAL;
    if (usize > PAGE_SIZE) return -E2BIG;
    if (copy_from_user(a, uargs, sizeof(*a))) return -EFAULT;
    // A longer record is accepted if the part unknown here is zero. Example: with usize 24, bytes
    // 16 to 23 are read one by one, and a non-zero one gives -E2BIG instead of being ignored.
    for (size_t off = sizeof(*a); off < usize; off++) {
        u8 c;
        if (copy_from_user(&c, user_ptr_cast<const u8>(uargs) + off, 1)) return -EFAULT;
        if (c) return -E2BIG;
    }
    return 0;
}

extern "C" long sys_setxattrat(int dfd, user_ptr<const char> upath, unsigned at_flags, user_ptr<const char> uname, user_ptr<const void> uargs,
                               size_t usize) {
    xattr_at_args a;
    long err = xattr_at_args_copy(&a, user_ptr_cast<const void>(uargs), usize);
    if (err) return err;
    unsigned lf;
    int fd;
    bool by_file;
    err = xattr_at_target(dfd, upath, at_flags, &lf, &fd, &by_file);
    if (err) return err;
    // The flags from the record are not checked here but in setxattr_common.
    return setxattr_common(dfd, upath, lf, fd, by_file, uname, user_ptr_from_addr<const void>((u32)a.value), a.size, (int)a.flags);
}

extern "C" long sys_getxattrat(int dfd, user_ptr<const char> upath, unsigned at_flags, user_ptr<const char> uname, user_ptr<void> uargs,
                               size_t usize) {
    xattr_at_args a;
    long err = xattr_at_args_copy(&a, user_ptr_cast<const void>(uargs), usize);
    if (err) return err;
    // Reading takes no flags, so a non-zero field is refused.
    if (a.flags) return -EINVAL;
    unsigned lf;
    int fd;
    bool by_file;
    err = xattr_at_target(dfd, upath, at_flags, &lf, &fd, &by_file);
    if (err) return err;
    return getxattr_common(dfd, upath, lf, fd, by_file, uname, user_ptr_from_addr<void>((u32)a.value), a.size);
}

extern "C" long sys_listxattrat(int dfd, user_ptr<const char> upath, unsigned at_flags, user_ptr<char> ubuf, size_t size) {
    unsigned lf;
    int fd;
    bool by_file;
    long err = xattr_at_target(dfd, upath, at_flags, &lf, &fd, &by_file);
    if (err) return err;
    return listxattr_common(dfd, upath, lf, fd, by_file, ubuf, size);
}

extern "C" long sys_removexattrat(int dfd, user_ptr<const char> upath, unsigned at_flags, user_ptr<const char> uname) {
    unsigned lf;
    int fd;
    bool by_file;
    long err = xattr_at_target(dfd, upath, at_flags, &lf, &fd, &by_file);
    if (err) return err;
    return removexattr_common(dfd, upath, lf, fd, by_file, uname);
}

// Argument k of the system call, counted from 0: the arguments start at gpr[3], so A(5) is gpr[8].
#define A(k) (regs->gpr[3 + (k)])
extern "C" long sys_setxattrat_entry(register_frame* regs) {
    return sys_setxattrat((int)A(0), user_ptr_from_addr<const char>(A(1)), (unsigned)A(2), user_ptr_from_addr<const char>(A(3)), user_ptr_from_addr<const void>(A(4)),
                          (size_t)A(5));
}
extern "C" long sys_getxattrat_entry(register_frame* regs) {
    return sys_getxattrat((int)A(0), user_ptr_from_addr<const char>(A(1)), (unsigned)A(2), user_ptr_from_addr<const char>(A(3)), user_ptr_from_addr<void>(A(4)), (size_t)A(5));
}
extern "C" long sys_listxattrat_entry(register_frame* regs) {
    return sys_listxattrat((int)A(0), user_ptr_from_addr<const char>(A(1)), (unsigned)A(2), user_ptr_from_addr<char>(A(3)), (size_t)A(4));
}
extern "C" long sys_removexattrat_entry(register_frame* regs) {
    return sys_removexattrat((int)A(0), user_ptr_from_addr<const char>(A(1)), (unsigned)A(2), user_ptr_from_addr<const char>(A(3)));
}
#undef A

// The plain calls follow a final symlink, those with an l pass 0 to act on the link itself, and
// those with an f set by_file, so that the directory and the null path they pass are ignored.
extern "C" long sys_setxattr(user_ptr<const char> p, user_ptr<const char> n, user_ptr<const void> v, size_t s, int f) {
    return setxattr_common(AT_FDCWD, p, PW_FOLLOW, -1, false, n, v, s, f);
}
extern "C" long sys_lsetxattr(user_ptr<const char> p, user_ptr<const char> n, user_ptr<const void> v, size_t s, int f) {
    return setxattr_common(AT_FDCWD, p, 0, -1, false, n, v, s, f);
}
extern "C" long sys_fsetxattr(int fd, user_ptr<const char> n, user_ptr<const void> v, size_t s, int f) {
    return setxattr_common(AT_FDCWD, user_ptr<const char>{}, 0, fd, true, n, v, s, f);
}
extern "C" long sys_getxattr(user_ptr<const char> p, user_ptr<const char> n, user_ptr<void> v, size_t s) { return getxattr_common(AT_FDCWD, p, PW_FOLLOW, -1, false, n, v, s); }
extern "C" long sys_lgetxattr(user_ptr<const char> p, user_ptr<const char> n, user_ptr<void> v, size_t s) { return getxattr_common(AT_FDCWD, p, 0, -1, false, n, v, s); }
extern "C" long sys_fgetxattr(int fd, user_ptr<const char> n, user_ptr<void> v, size_t s) { return getxattr_common(AT_FDCWD, user_ptr<const char>{}, 0, fd, true, n, v, s); }
extern "C" long sys_listxattr(user_ptr<const char> p, user_ptr<char> l, size_t s) { return listxattr_common(AT_FDCWD, p, PW_FOLLOW, -1, false, l, s); }
extern "C" long sys_llistxattr(user_ptr<const char> p, user_ptr<char> l, size_t s) { return listxattr_common(AT_FDCWD, p, 0, -1, false, l, s); }
extern "C" long sys_flistxattr(int fd, user_ptr<char> l, size_t s) { return listxattr_common(AT_FDCWD, user_ptr<const char>{}, 0, fd, true, l, s); }
extern "C" long sys_removexattr(user_ptr<const char> p, user_ptr<const char> n) { return removexattr_common(AT_FDCWD, p, PW_FOLLOW, -1, false, n); }
extern "C" long sys_lremovexattr(user_ptr<const char> p, user_ptr<const char> n) { return removexattr_common(AT_FDCWD, p, 0, -1, false, n); }
extern "C" long sys_fremovexattr(int fd, user_ptr<const char> n) { return removexattr_common(AT_FDCWD, user_ptr<const char>{}, 0, fd, true, n); }
