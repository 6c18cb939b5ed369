// The /proc entry tree: entries made by name under a parent, kept in name
// order, found by lookup and listed by directory readers, and removed only
// after every caller inside their operations has left.
#include <orvex/errno.h>
#include <orvex/printk.h>
#include <orvex/proc_fs.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

extern "C" int proc_alloc_inum(unsigned int* inum);
extern "C" void proc_free_inum(unsigned int inum);

static DEFINE_SPINLOCK(proc_subdir_lock);

static int proc_entry_setattr(mount_id_map* idmap, dentry* d, attr_change* a);
static const inode_ops proc_file_inode_ops = {
    .setattr = proc_entry_setattr,
};

proc_dir_entry proc_root_entry = {
    .in_use = ATOMIC_INIT(0),
    .refcnt = REFCOUNT_INIT(1),
    .pde_openers = LIST_HEAD_INIT(proc_root_entry.pde_openers),
    .pde_unload_lock = __SPIN_LOCK_UNLOCKED(proc_root_entry.pde_unload_lock),
    .low_ino = 1,
    .nlink = 2,
    .children = LIST_HEAD_INIT(proc_root_entry.children),
    .mode = S_IFDIR | 0555,
    .flags = PROC_ENTRY_F_PERMANENT,
    .namelen = 5,
    .name = (char*)"/proc",
};

// Children are ordered shortest name first, then byte-wise.
static int name_cmp(const char* a, unsigned alen, const char* b, unsigned blen) {
    if (alen != blen) return alen < blen ? -1 : 1;
    return memcmp(a, b, alen);
}

// All decimal digits, no leading zero but "0" itself, small enough to be a
// process id: such names under the root belong to the process directories.
static bool proc_name_to_number(const char* name, size_t len) {
    if (!len || (name[0] == '0' && len > 1)) return false;
    unsigned long n = 0;
    for (size_t i = 0; i < len; i++) {
        if (name[i] < '0' || name[i] > '9' || n >= 429496728ul) return false;
        n = n * 10 + (unsigned)(name[i] - '0');
    }
    return true;
}

static proc_dir_entry* find_child(proc_dir_entry* dir, const char* name, unsigned len) {
    proc_dir_entry* de;
    list_for_each_entry(de, &dir->children, sibling) {
        int r = name_cmp(name, len, de->name, de->namelen);
        if (!r) return de;
        if (r < 0) break;
    }
    return nullptr;
}

// Splits "a/b/c" into the directory of "c" under *parent; false when a
// directory on the way is missing.
static bool proc_entry_resolve_path(const char** name, proc_dir_entry** parent) {
    proc_dir_entry* dir = *parent ? *parent : &proc_root_entry;
    const char* p = *name;
    for (const char* slash; (slash = strchr(p, '/'));) {
        proc_dir_entry* next = find_child(dir, p, (unsigned)(slash - p));
        if (!next) {
            printk(KERN_WARNING "WARNING: at fs/proc/generic.cpp: name '%s'\n", *name);
            return false;
        }
        dir = next;
        p = slash + 1;
    }
    *name = p;
    *parent = dir;
    return true;
}

static proc_dir_entry* proc_entry_alloc(proc_dir_entry** parent, const char* name, u16 mode, u32 nlink) {
    const char* fn = name;
    spin_lock(&proc_subdir_lock);
    bool ok = proc_entry_resolve_path(&fn, parent);
    spin_unlock(&proc_subdir_lock);
    if (!ok) return nullptr;
    size_t len = strnlen(fn, 256);
    const char* bad = nullptr;
    if (!len) bad = "empty name";
    else if (len > 255) bad = "name too long";
    else if (!strcmp(fn, ".")) bad = "name '.'";
    else if (!strcmp(fn, "..")) bad = "name '..'";
    if (bad) {
        printk(KERN_WARNING "WARNING: at fs/proc/generic.cpp: %s\n", bad);
        return nullptr;
    }
    if (S_ISDIR((*parent)->mode) && !(*parent)->proc_iops) {
        printk(KERN_WARNING "WARNING: at fs/proc/generic.cpp: attempt to add to permanently empty directory\n");
        return nullptr;
    }
    if (*parent == &proc_root_entry && proc_name_to_number(fn, len)) {
        printk(KERN_WARNING "WARNING: at fs/proc/generic.cpp: create '/proc/%s' by hand\n", fn);
        return nullptr;
    }
    proc_dir_entry* de = (proc_dir_entry*)kzalloc(sizeof(*de) + len + 1, GFP_KERNEL);
    if (!de) return nullptr;
    de->name = de->inline_name;
    memcpy(de->name, fn, len + 1);
    de->namelen = (u8)len;
    de->mode = mode;
    de->nlink = nlink;
    de->parent = *parent;
    de->flags = (*parent)->flags & PROC_ENTRY_F_RELOOKUP;
    refcount_set(&de->refcnt, 1);
    INIT_LIST_HEAD(&de->children);
    INIT_LIST_HEAD(&de->pde_openers);
    spin_lock_init(&de->pde_unload_lock);
    if (S_ISDIR(mode)) {
        de->proc_iops = &proc_dir_inode_ops;
        de->proc_dir_ops = &proc_dir_file_ops;
    } else if (S_ISREG(mode)) {
        de->proc_iops = &proc_file_inode_ops;
    }
    return de;
}

static void proc_entry_free(proc_dir_entry* de) {
    if (de->low_ino) proc_free_inum(de->low_ino);
    if (S_ISLNK(de->mode)) kfree(de->data);
    kfree(de);
}

void proc_entry_put(proc_dir_entry* de) {
    if (refcount_dec_and_test(&de->refcnt)) proc_entry_free(de);
}

// Links the entry under its parent; a taken name is refused.
static proc_dir_entry* proc_entry_register(proc_dir_entry* dir, proc_dir_entry* de) {
    if (proc_alloc_inum(&de->low_ino)) {
        de->low_ino = 0;
        proc_entry_free(de);
        return nullptr;
    }
    spin_lock(&proc_subdir_lock);
    list_head* at = &dir->children;
    proc_dir_entry* e;
    list_for_each_entry(e, &dir->children, sibling) {
        int r = name_cmp(de->name, de->namelen, e->name, e->namelen);
        if (!r) {
            spin_unlock(&proc_subdir_lock);
            printk(KERN_WARNING "proc_dir_entry '%s/%s' already registered\n", dir->name, de->name);
            proc_entry_free(de);
            return nullptr;
        }
        if (r < 0) {
            at = &e->sibling;
            break;
        }
    }
    list_add_tail(&de->sibling, at);
    if (S_ISDIR(de->mode)) dir->nlink++;
    spin_unlock(&proc_subdir_lock);
    return de;
}

static void pde_set_flags(proc_dir_entry* de) {
    const proc_entry_ops* ops = de->proc_ops;
    if (!ops) return;
    if (ops->proc_flags & PROC_ENTRY_PERMANENT) de->flags |= PROC_ENTRY_F_PERMANENT;
    if (ops->proc_read_iter) de->flags |= PROC_ENTRY_F_READ_ITER;
    if (ops->proc_lseek) de->flags |= PROC_ENTRY_F_SEEKABLE;
}

// A regular file: the type added, 0444 for a mode without permissions.
static proc_dir_entry* proc_entry_alloc_file(const char* name, u16 mode, proc_dir_entry** parent) {
    if (!(mode & S_IFMT)) mode |= S_IFREG;
    if (!(mode & S_IALLUGO)) mode |= 0444;
    if (!S_ISREG(mode)) {
        printk(KERN_WARNING "WARNING: at fs/proc/generic.cpp: mode %o of '%s' is not a regular file\n", mode, name);
        return nullptr;
    }
    return proc_entry_alloc(parent, name, mode, 1);
}

proc_dir_entry* proc_create_data(const char* name, u16 mode, proc_dir_entry* parent, const proc_entry_ops* ops,
                                 void* data) {
    proc_dir_entry* de = proc_entry_alloc_file(name, mode, &parent);
    if (!de) return nullptr;
    de->proc_ops = ops;
    de->data = data;
    pde_set_flags(de);
    return proc_entry_register(parent, de);
}

proc_dir_entry* proc_create(const char* name, u16 mode, proc_dir_entry* parent, const proc_entry_ops* ops) {
    return proc_create_data(name, mode, parent, ops, nullptr);
}

proc_dir_entry* _proc_mkdir(const char* name, u16 mode, proc_dir_entry* parent, void* data, bool force_lookup) {
    if (!(mode & S_IALLUGO)) mode |= 0555;
    proc_dir_entry* de = proc_entry_alloc(&parent, name, S_IFDIR | mode, 2);
    if (!de) return nullptr;
    de->data = data;
    if (force_lookup) de->flags |= PROC_ENTRY_F_RELOOKUP;
    return proc_entry_register(parent, de);
}

proc_dir_entry* proc_mkdir_with_data(const char* name, u16 mode, proc_dir_entry* parent, void* data) {
    return _proc_mkdir(name, mode, parent, data, false);
}

// A permanently empty directory for another file system to mount on.
proc_dir_entry* proc_mkdir_mount_point(const char* name) {
    proc_dir_entry* parent = nullptr;
    proc_dir_entry* de = proc_entry_alloc(&parent, name, S_IFDIR | 0555, 2);
    if (!de) return nullptr;
    de->proc_iops = nullptr;
    de->proc_dir_ops = nullptr;
    return proc_entry_register(parent, de);
}

proc_dir_entry* proc_mkdir_mode(const char* name, u16 mode, proc_dir_entry* parent) {
    return proc_mkdir_with_data(name, mode, parent, nullptr);
}

proc_dir_entry* proc_mkdir(const char* name, proc_dir_entry* parent) { return proc_mkdir_with_data(name, 0, parent, nullptr); }

proc_dir_entry* proc_symlink(const char* name, proc_dir_entry* parent, const char* dest) {
    proc_dir_entry* de = proc_entry_alloc(&parent, name, S_IFLNK | 0777, 1);
    if (!de) return nullptr;
    size_t len = strlen(dest);
    char* target = (char*)kmalloc(len + 1, GFP_KERNEL);
    if (!target) {
        proc_entry_free(de);
        return nullptr;
    }
    memcpy(target, dest, len + 1);
    de->data = target;
    de->size = (s64)len;
    de->proc_iops = &proc_link_inode_ops;
    return proc_entry_register(parent, de);
}

static int proc_seq_file_open(inode* i, file* f) {
    proc_dir_entry* de = PDE(i);
    if (de->state_size) return seq_open_private_status(f, de->seq_ops, (int)de->state_size);
    return seq_open(f, de->seq_ops);
}

static int proc_seq_file_release(inode* i, file* f) {
    if (PDE(i)->state_size) return seq_release_freeing_private(i, f);
    return seq_release(i, f);
}

static const proc_entry_ops proc_seq_file_ops = {
    .proc_open = proc_seq_file_open,
    .proc_read_iter = seq_read_iter,
    .proc_lseek = seq_lseek,
    .proc_release = proc_seq_file_release,
};

proc_dir_entry* proc_create_seq_private(const char* name, u16 mode, proc_dir_entry* parent, const seq_ops* ops,
                                        unsigned int state_size, void* data) {
    proc_dir_entry* de = proc_entry_alloc_file(name, mode, &parent);
    if (!de) return nullptr;
    de->proc_ops = &proc_seq_file_ops;
    de->seq_ops = ops;
    de->state_size = state_size;
    de->data = data;
    pde_set_flags(de);
    return proc_entry_register(parent, de);
}

static int proc_single_file_open(inode* i, file* f) { return single_open(f, PDE(i)->single_show, pde_data(i)); }

static const proc_entry_ops proc_single_file_ops = {
    .proc_open = proc_single_file_open,
    .proc_read_iter = seq_read_iter,
    .proc_lseek = seq_lseek,
    .proc_release = single_release,
};

proc_dir_entry* proc_create_single_data(const char* name, u16 mode, proc_dir_entry* parent,
                                        int (*show)(seq_file*, void*), void* data) {
    proc_dir_entry* de = proc_entry_alloc_file(name, mode, &parent);
    if (!de) return nullptr;
    de->proc_ops = &proc_single_file_ops;
    de->single_show = show;
    de->data = data;
    pde_set_flags(de);
    return proc_entry_register(parent, de);
}

void proc_set_size(proc_dir_entry* de, s64 size) { de->size = size; }
void proc_entry_make_permanent(proc_dir_entry* de) {
    if (de) de->flags |= PROC_ENTRY_F_PERMANENT;
}
void proc_entry_set_owner(proc_dir_entry* de, kuid_t uid, kgid_t gid) {
    de->uid = uid;
    de->gid = gid;
}

static void proc_unlink_and_drain(proc_dir_entry* de) {
    proc_entry_drain(de);
    proc_entry_put(de);
}

// Takes one entry, and with it every entry below it, out of the tree.
static int remove_entry(const char* name, proc_dir_entry* parent, bool subtree) {
    const char* fn = name;
    spin_lock(&proc_subdir_lock);
    if (!proc_entry_resolve_path(&fn, &parent)) {
        spin_unlock(&proc_subdir_lock);
        return -ENOENT;
    }
    proc_dir_entry* de = find_child(parent, fn, (unsigned)strlen(fn));
    if (!de) {
        spin_unlock(&proc_subdir_lock);
        printk(KERN_WARNING "WARNING: at fs/proc/generic.cpp: name '%s'\n", name);
        return -ENOENT;
    }
    if (pde_is_permanent(de)) {
        spin_unlock(&proc_subdir_lock);
        printk(KERN_WARNING "WARNING: at fs/proc/generic.cpp: removing permanent /proc entry '%s/%s'\n", parent->name,
               de->name);
        return -EINVAL;
    }
    // A directory that still holds entries stays whole: removing it would
    // strand its children.
    if (!subtree && !list_empty(&de->children)) {
        proc_dir_entry* first = list_first_entry(&de->children, proc_dir_entry, sibling);
        printk(KERN_WARNING "WARNING: at fs/proc/generic.cpp: %s: refusing to remove non-empty directory '%s/%s', "
               "which holds '%s'\n", "remove_proc_entry", parent->name, de->name, first->name);
        spin_unlock(&proc_subdir_lock);
        return -ENOTEMPTY;
    }
    list_del(&de->sibling);
    if (S_ISDIR(de->mode)) parent->nlink--;
    spin_unlock(&proc_subdir_lock);
    // Children first, deepest first.
    while (!list_empty(&de->children)) {
        proc_dir_entry* c = list_first_entry(&de->children, proc_dir_entry, sibling);
        remove_entry(c->name, de, true);
    }
    proc_unlink_and_drain(de);
    return 0;
}

void remove_proc_entry(const char* name, proc_dir_entry* parent) { remove_entry(name, parent, false); }
int remove_proc_subtree(const char* name, proc_dir_entry* parent) { return remove_entry(name, parent, true); }
void proc_remove(proc_dir_entry* de) {
    if (de) remove_entry(de->name, de->parent, true);
}

// Lookup and listing of an entry directory.
static int proc_entry_revalidate(inode*, const hashed_name*, dentry* d, unsigned flags) {
    if (flags & PW_RCU) return -ECHILD;
    return atomic_read(&PDE(d->d_inode_ref)->in_use) >= 0;
}
static int proc_entry_delete_dentry(const dentry* d) { return atomic_read(&PDE(d->d_inode_ref)->in_use) < 0; }
static const dentry_ops proc_entry_dentry_ops = {
    .revalidate = proc_entry_revalidate,
    .d_delete = proc_entry_delete_dentry,
};
static int proc_relookup_revalidate(inode*, const hashed_name*, dentry*, unsigned) { return 0; }
static int proc_relookup_delete(const dentry*) { return 1; }
static const dentry_ops proc_relookup_dentry_ops = {
    .revalidate = proc_relookup_revalidate,
    .d_delete = proc_relookup_delete,
};

dentry* proc_entry_lookup_child(inode* dir, dentry* d, proc_dir_entry* parent) {
    spin_lock(&proc_subdir_lock);
    proc_dir_entry* de = find_child(parent, (const char*)d->d_qname.name, d->d_qname.len);
    if (de) refcount_inc(&de->refcnt);
    spin_unlock(&proc_subdir_lock);
    if (!de) return (dentry*)ERR_PTR(-ENOENT);
    inode* i = proc_inode_for_entry(dir->i_sb, de);
    if (!i) return (dentry*)ERR_PTR(-ENOMEM);
    const dentry_ops* ops = (de->flags & PROC_ENTRY_F_RELOOKUP) ? &proc_relookup_dentry_ops : &proc_entry_dentry_ops;
    return d_splice_alias_ops(i, d, ops);
}

dentry* proc_dir_lookup(inode* dir, dentry* d, unsigned) { return proc_entry_lookup_child(dir, d, PDE(dir)); }

static unsigned dtype(u16 mode) { return (mode >> 12) & 15; }

int proc_entry_list_children(file* f, dir_iter_context* ctx, proc_dir_entry* dir) {
    inode* i = f->inode;
    if (ctx->pos == 0) {
        if (!dir_emit(ctx, ".", 1, i->i_number, DT_DIR)) return 0;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        u64 up = dir->parent ? dir->parent->low_ino : i->i_number;
        if (!dir_emit(ctx, "..", 2, up, DT_DIR)) return 0;
        ctx->pos = 2;
    }
    // One child per step: the emit may fault in the reader's buffer, so it
    // runs without the lock, on a held entry.
    for (;;) {
        s64 n = 2;
        proc_dir_entry* found = nullptr;
        spin_lock(&proc_subdir_lock);
        proc_dir_entry* de;
        list_for_each_entry(de, &dir->children, sibling) {
            if (n++ == ctx->pos) {
                found = de;
                refcount_inc(&de->refcnt);
                break;
            }
        }
        spin_unlock(&proc_subdir_lock);
        if (!found) return 0;
        bool more = dir_emit(ctx, found->name, found->namelen, found->low_ino, dtype(found->mode));
        proc_entry_put(found);
        if (!more) return 0;
        ctx->pos++;
    }
}

int proc_dir_iterate(file* f, dir_iter_context* ctx) { return proc_entry_list_children(f, ctx, PDE(f->inode)); }

static int proc_entry_setattr(mount_id_map* idmap, dentry* d, attr_change* a) {
    inode* i = d->d_inode_ref;
    int err = setattr_prepare(idmap, d, a);
    if (err) return err;
    setattr_copy(idmap, i, a);
    proc_dir_entry* de = PDE(i);
    de->uid = i->i_owner;
    de->gid = i->i_group;
    de->mode = i->i_mode;
    return 0;
}

static int proc_entry_getattr(const path* p, stat_result* st, u32 mask, unsigned flags) {
    inode* i = p->dentry->d_inode_ref;
    proc_dir_entry* de = PDE(i);
    if (de && de->nlink) set_nlink(i, de->nlink);
    return simple_getattr(p, st, mask, flags);
}

// The write routine of files whose record carries one: the user's bytes
// as a NUL-terminated kernel string.
long proc_entry_simple_write(file* f, user_ptr<const char> ubuf, size_t count, s64*) {
    proc_dir_entry* de = PDE(f->inode);
    if (!de->write) return -EACCES;
    if (count == 0 || count > 4095) return -EINVAL;
    char* buf = (char*)kmalloc(count + 1, GFP_KERNEL);
    if (!buf) return -ENOMEM;
    if (copy_from_user(buf, ubuf, count)) {
        kfree(buf);
        return -EFAULT;
    }
    buf[count] = 0;
    int ret = de->write(f, buf, count);
    kfree(buf);
    return ret == 0 ? (long)count : ret;
}

const file_ops proc_dir_file_ops = {
    .seek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate = proc_dir_iterate,
};

const inode_ops proc_dir_inode_ops = {
    .lookup = proc_dir_lookup,
    .setattr = proc_entry_setattr,
    .getattr = proc_entry_getattr,
};
