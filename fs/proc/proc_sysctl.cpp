// The sysctl tree under /proc/sys: tables of entries registered under a
// path, kept in directories made on demand, shown as files whose reads
// and writes run the entries' value handlers; the "sysctl." settings of
// the command line are written into them once start-up is over.
#include <asm/setup.h>
#include <orvex/cmdline.h>
#include <orvex/completion.h>
#include <orvex/cred.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/poll.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>
#include <orvex/string_helpers.h>
#include <orvex/sysctl.h>
#include <orvex/uio.h>

#include "internal.h"

// One registered table, or one directory (whose table is its own entry).
struct sysctl_table_head {
    const ctl_table* table;
    unsigned count;
    // Raised under sysctl_lock while gone is still false, so once gone is set the count can only
    // fall; drop_registration relies on that when it waits for zero.
    int used;   // readers inside
    int refs;   // the registration plus one per inode made from it
    int nreg;   // the table; for a directory each thing registered below it
    // Points at a completion on the stack of drop_registration, set while that waits for used to
    // reach zero; finish_head signals it.
    completion* unregistering;
    bool gone;  // being removed: no new reader gets in
    struct sysctl_dir* parent;
    list_head inodes;
    int type;  // 1: a permanently empty directory
    // One node per table entry at the same index: nodes[k].entry is &table[k]. For a table they
    // lie directly behind the head in one allocation, for a directory this is its own node field.
    struct sysctl_entry_node* nodes;
    struct sysctl_set* set;  // the set it was registered in
    // A namespace table's links in the global tree; a links head owns its
    // table (type 2).
    sysctl_table_head* links;
};

// A name in a directory, kept in byte order.
struct sysctl_entry_node {
    // Starts out linked to itself, so list_del_init is harmless on a node that was not put in a
    // directory, as with the single node of a mount point's table.
    list_head link;
    sysctl_table_head* head;
    const ctl_table* entry;
};

// A directory is its own one-entry table: header.table points at entry, header.nodes at node, and
// entry.procname at the name stored behind the record. So it is registered in its parent by
// insert_head like any table. The header has to stay the first member, because head_put_locked
// frees the whole record through the header's address.
struct sysctl_dir {
    sysctl_table_head header;
    list_head names;
    sysctl_entry_node node;
    ctl_table entry;
    char name[];
};

// Guards the directory lists and the used, refs, nreg and gone fields of the heads. It is a
// spinlock, so it is let go around allocations, value handlers and the wait for readers, and what
// was looked up before must be held by a count or looked up again.
static DEFINE_SPINLOCK(sysctl_lock);
// Recognised by its address, not its content: head_init gives a head with this table type 1, which
// makes the directory it is registered in a permanently empty one.
static const ctl_table sysctl_empty_table[1] = {{"", nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr}};
static sysctl_root sysctl_table_root;
static sysctl_dir* sysctl_root_dir;

extern const inode_ops sysctl_dir_inode_ops, sysctl_file_inode_ops;
extern const file_ops sysctl_dir_file_ops, sysctl_file_ops;
extern const dentry_ops sysctl_dentry_ops;

// Valid only for a head that new_dir made. Callers test S_ISDIR on the entry's mode first, since a
// plain table's head has no sysctl_dir around it.
static sysctl_dir* dir_of(sysctl_table_head* h) { return container_of(h, sysctl_dir, header); }

// Needs the lock held. The name need not end at len, so a match also requires the entry's name to
// end there: "kern" with len 4 agrees with the first four bytes of "kernel", but p[4] is 'e' and
// it is passed over.
static sysctl_entry_node* find_name(sysctl_dir* dir, const char* name, unsigned len) {
    sysctl_entry_node* n;
    list_for_each_entry(n, &dir->names, link) {
        const char* p = n->entry->procname;
        // Heads being removed are skipped, so a name can be registered again while the old table
        // still waits for its readers.
        if (!n->head->gone && !strncmp(p, name, len) && !p[len]) return n;
    }
    return nullptr;
}

static void head_init(sysctl_table_head* h, const ctl_table* table, unsigned count, sysctl_entry_node* nodes) {
    h->table = table;
    h->count = count;
    h->used = 0;
    // This first reference belongs to the registration and is given back at the end of
    // drop_registration; the inodes add theirs in sysctl_fs_make_inode.
    h->refs = 1;
    h->nreg = 1;
    h->unregistering = nullptr;
    h->gone = false;
    h->parent = nullptr;
    INIT_LIST_HEAD(&h->inodes);
    h->type = table == sysctl_empty_table ? 1 : 0;
    h->nodes = nodes;
    for (unsigned k = 0; k < count; k++) {
        nodes[k].head = h;
        nodes[k].entry = &table[k];
        INIT_LIST_HEAD(&nodes[k].link);
    }
}

static sysctl_dir* new_dir(const char* name, unsigned len) {
    // The extra byte stays zero and ends the name, which is copied without a terminator because it
    // may be a piece of a longer path.
    sysctl_dir* d = (sysctl_dir*)kzalloc(sizeof(sysctl_dir) + len + 1, GFP_KERNEL);
    if (!d) return nullptr;
    memcpy(d->name, name, len);
    d->entry.procname = d->name;
    d->entry.mode = S_IFDIR | 0555;
    INIT_LIST_HEAD(&d->names);
    head_init(&d->header, &d->entry, 1, &d->node);
    return d;
}

// Needs the lock held. The head can outlive its registration: inodes still pointing at it keep
// refs above zero, and the last one evicted frees it.
static void head_put_locked(sysctl_table_head* h) {
    if (--h->refs) return;
    if (h->type == 2) kfree((void*)h->table);
    kfree(h);  // a directory's head is the start of its record
}

sysctl_set* sysctl_head_set(sysctl_table_head* head) { return head->set; }

// ---- the table check ----

static proc_handler* const handlers_with_data[] = {
    proc_dostring, proc_dobool, proc_dointvec, proc_douintvec, proc_dointvec_minmax, proc_douintvec_minmax,
    sysctl_handle_u8_minmax, proc_doulongvec_minmax, proc_dointvec_jiffies, proc_dointvec_msecs,
    sysctl_int_userhz_handler, sysctl_ulong_ms_handler,
};

static bool check_fail(const char* path, const ctl_table* e, const char* msg) {
    printk(KERN_ERR "sysctl table check failed: %s/%s %s\n", path, e->procname ? e->procname : "(null)", msg);
    return false;
}

// Goes on after a failure, so one attempt reports the bad entries of the whole table; a single
// failure makes register_head refuse all of it.
static bool sysctl_check_table(const char* path, const ctl_table* table, unsigned count) {
    bool ok = true;
    for (unsigned k = 0; k < count; k++) {
        const ctl_table* e = &table[k];
        if (!e->procname) ok = check_fail(path, e, "procname is null");
        bool data_handler = false;
        // The data, length and range checks apply to the handlers in the list alone; an entry with
        // another handler may leave data and maxlen empty.
        for (auto h : handlers_with_data) data_handler |= e->handler == h;
        if (data_handler) {
            if (!e->data) ok = check_fail(path, e, "No data");
            else if (!e->maxlen) ok = check_fail(path, e, "No maxlen");
            else if ((e->handler == proc_douintvec || e->handler == proc_douintvec_minmax) && e->maxlen != 4)
                ok = check_fail(path, e, "array not allowed");
            else if ((e->handler == sysctl_handle_u8_minmax || e->handler == proc_dobool) && e->maxlen != 1)
                ok = check_fail(path, e, "array not allowed");
            else if (e->handler == sysctl_handle_u8_minmax &&
                     ((e->extra1 && *(const unsigned*)e->extra1 > 255) || (e->extra2 && *(const unsigned*)e->extra2 > 255)))
                ok = check_fail(path, e, "range value too large for proc_dou8vec_minmax");
        }
        if (!e->handler) ok = check_fail(path, e, "No proc_handler");
        // The two masks leave octal 7111: the execute bits and the three special bits above the
        // permissions. So 0644 passes, while 0755 leaves 0111 and is refused.
        if (e->mode & 0xFE49 & 0xfff) {
            printk(KERN_ERR "sysctl table check failed: %s/%s bogus .mode 0%o\n", path, e->procname, e->mode);
            ok = false;
        }
    }
    return ok;
}

// ---- registration ----

// Byte order of two names; the first bytes mostly decide.
static int name_order(const char* a, const char* b) {
    // The bytes are compared as unsigned, as strcmp does, so both ways give one order. "net"
    // against "vm" gives 110 - 118 = -8 without a call.
    return (u8)a[0] != (u8)b[0] ? (int)(u8)a[0] - (int)(u8)b[0] : strcmp(a, b);
}

// Entered and left with the lock held; dir carries a registration of ours.
static int insert_head(sysctl_dir* dir, sysctl_table_head* h, const char* path) {
    // A directory marked as a mount point takes no entries until the mount point's own
    // registration is dropped.
    if (dir->header.type == 1) return -EROFS;
    if (h->type == 1) {
        // A directory can only become a mount point while its list is empty; names of tables still
        // being removed count as well.
        if (!list_empty(&dir->names)) return -EINVAL;
        dir->header.type = 1;
    }
    const char* prev = nullptr;
    for (unsigned k = 0; k < h->count && h->type != 1; k++) {
        const char* name = h->table[k].procname;
        // The names are kept sorted: the new one goes before the first
        // greater name, and a live entry of the same name refuses it.  The
        // search starts at the table's previous name, forwards when this
        // one sorts above it and backwards when below.
        int rel = prev ? strcmp(name, prev) : 0;
        prev = name;
        bool duplicate = false;
        list_head* before;  // the new entry goes in front of this one
        // For a table with the names b, d, c: b is searched from the start of the directory, d
        // onwards from b, and c backwards from d. A table that is already sorted therefore walks
        // the directory about once. A name equal to the one before it gives rel 0, restarts from
        // the front and meets its twin as a duplicate.
        if (rel < 0) {
            before = &h->nodes[k - 1].link;
            for (list_head* l = before->prev; l != &dir->names; l = l->prev) {
                sysctl_entry_node* pos = list_entry(l, sysctl_entry_node, link);
                int order = name_order(pos->entry->procname, name);
                if (order < 0) break;
                if (!order) {
                    if (!pos->head->gone) {
                        duplicate = true;
                        break;
                    }
                    // An entry of the same name that is being removed does not move the insertion
                    // point, so the new one lands behind it, just as in the forward search.
                    continue;
                }
                before = l;
            }
        } else {
            list_head* from = rel > 0 ? &h->nodes[k - 1].link : &dir->names;
            for (before = from->next; before != &dir->names; before = before->next) {
                sysctl_entry_node* pos = list_entry(before, sysctl_entry_node, link);
                int order = name_order(pos->entry->procname, name);
                if (order > 0) break;
                if (!order && !pos->head->gone) {
                    duplicate = true;
                    break;
                }
            }
        }
        if (duplicate) {
            printk(KERN_ERR "sysctl duplicate entry: %s/%s\n", path, name);
            // Takes back the table's names inserted so far, so a failed call leaves the directory
            // as it was and the caller can free the head.
            for (unsigned j = 0; j < k; j++) list_del_init(&h->nodes[j].link);
            return -EEXIST;
        }
        list_add_tail(&h->nodes[k].link, before);
    }
    // Everything registered in a directory holds one registration of it, which drop_registration
    // gives back when it moves up to the parent. This keeps the directory there as long as
    // something is below it.
    dir->header.nreg++;
    h->parent = dir;
    return 0;
}

static void drop_registration(sysctl_table_head* h);

// Walks the path while holding one registration on the current directory, makes missing
// directories, then inserts the head in the last one. Empty path parts are skipped, so "" means
// the set's top directory. On failure it returns null, frees the head and leaves the table to the
// caller, also when links is true.
static sysctl_table_head* register_head(sysctl_set* set, const char* path, const ctl_table* table, unsigned count,
                                        bool links) {
    sysctl_table_head* h =
        (sysctl_table_head*)kzalloc(sizeof(sysctl_table_head) + count * sizeof(sysctl_entry_node), GFP_KERNEL);
    if (!h) return nullptr;
    head_init(h, table, count, (sysctl_entry_node*)(h + 1));
    // The table of a links head is built by make_links and has no handlers, so it skips the check.
    // The empty table skips it too, as its entry has no handler either.
    if (links) h->type = 2;
    else if (h->type != 1 && !sysctl_check_table(path, table, count)) {
        kfree(h);
        return nullptr;
    }
    h->set = set;
    spin_lock(&sysctl_lock);
    sysctl_dir* dir = set->dir;
    // Keeps the starting directory registered while the lock is dropped further down.
    dir->header.nreg++;
    int err = 0;
    for (const char* p = path; *p;) {
        const char* slash = strchr(p, '/');
        unsigned len = slash ? (unsigned)(slash - p) : (unsigned)strlen(p);
        if (len) {
            sysctl_entry_node* n = find_name(dir, p, len);
            sysctl_dir* sub = nullptr;
            if (n && !S_ISDIR(n->entry->mode)) {
                err = -ENOTDIR;
            } else if (n) {
                sub = dir_of(n->head);
            } else {
                spin_unlock(&sysctl_lock);
                sysctl_dir* made = new_dir(p, len);
                spin_lock(&sysctl_lock);
                // Looked up again because the lock was released for the allocation: another
                // registration may have made the same directory meanwhile, and then ours is thrown
                // away.
                n = find_name(dir, p, len);
                if (n) {
                    kfree(made);
                    sub = dir_of(n->head);
                } else if (!made) {
                    err = -ENOMEM;
                } else {
                    made->header.nreg = 0;  // the registration reference below counts it
                    made->header.set = set;
                    err = insert_head(dir, &made->header, path);
                    if (err) kfree(made);
                    else sub = made;
                }
            }
            if (err) {
                printk(KERN_ERR "sysctl could not get directory: %s %*.*s %ld\n", dir->name, (int)len, (int)len, p,
                       (long)err);
                spin_unlock(&sysctl_lock);
                drop_registration(&dir->header);
                kfree(h);
                return nullptr;
            }
            // The next directory is held before the current one is let go, so neither can vanish
            // in between. A directory just made goes from 0 to 1 here, and its parent stays alive
            // through the registration insert_head counted for it.
            sub->header.nreg++;
            spin_unlock(&sysctl_lock);
            drop_registration(&dir->header);
            spin_lock(&sysctl_lock);
            dir = sub;
        }
        p += len;
        if (*p) p++;
    }
    err = insert_head(dir, h, path);
    spin_unlock(&sysctl_lock);
    // Gives back the walk's own hold. After a successful insert the table's registration keeps the
    // directory; after a failed one, directories made just for this path are removed again from
    // the bottom up.
    drop_registration(&dir->header);
    if (err) {
        kfree(h);
        return nullptr;
    }
    return h;
}

// The directory at a path of a set, or null; with the lock held.
static sysctl_dir* find_dir_locked(sysctl_set* set, const char* path) {
    // An empty path gives the set's top directory; a missing part, or one that is not a directory,
    // ends the walk with null.
    sysctl_dir* dir = set->dir;
    for (const char* p = path; *p && dir;) {
        const char* slash = strchr(p, '/');
        unsigned len = slash ? (unsigned)(slash - p) : (unsigned)strlen(p);
        if (len) {
            sysctl_entry_node* n = find_name(dir, p, len);
            dir = n && S_ISDIR(n->entry->mode) ? dir_of(n->head) : nullptr;
        }
        p += len;
        if (*p) p++;
    }
    return dir;
}

// A namespace table shows in the global tree as one link per entry at the
// same path; each reader follows them into the set of its own namespace.
// The links of one root are shared by every namespace that registers the
// same names there.
static int make_links(sysctl_table_head* h, const char* path) {
    // Returns 0 with h->links set, or -ENOMEM. The first table with these names builds the links;
    // a later one with the same names finds them and adds a registration.
    sysctl_root* root = h->set->root;
    {
        spinlock_guard g(&sysctl_lock);
        sysctl_dir* dir = find_dir_locked(&sysctl_table_root.default_set, path);
        sysctl_table_head* shared = nullptr;
        unsigned k = 0;
        for (; dir && k < h->count; k++) {
            const char* name = h->table[k].procname;
            sysctl_entry_node* n = find_name(dir, name, strlen(name));
            // The links are shared only if every name is already a link of this same root and all
            // belong to one head, because a single nreg has to stand for the whole group.
            if (!n || !S_ISLNK(n->entry->mode) || n->entry->data != root || (shared && n->head != shared)) break;
            shared = n->head;
        }
        if (dir && shared && k == h->count) {
            // One count for each namespace table, so the links stay in the global tree until the
            // last of those tables is dropped.
            shared->nreg++;
            h->links = shared;
            return 0;
        }
    }
    size_t names = 0;
    for (unsigned k = 0; k < h->count; k++) names += strlen(h->table[k].procname) + 1;
    // Table and names share one allocation, so a single kfree releases both. The names are copied
    // because the links may outlive the table they were made from: another namespace can still
    // share them after this one's table is freed.
    ctl_table* t = (ctl_table*)kzalloc(h->count * sizeof(ctl_table) + names, GFP_KERNEL);
    if (!t) return -ENOMEM;
    char* name = (char*)(t + h->count);
    for (unsigned k = 0; k < h->count; k++) {
        strcpy(name, h->table[k].procname);
        t[k].procname = name;
        t[k].mode = S_IFLNK | 0777;
        // The link carries its root, from which follow_link_locked finds the reader's set; it is
        // also what tells links of different roots apart above.
        t[k].data = root;
        name += strlen(name) + 1;
    }
    h->links = register_head(&sysctl_table_root.default_set, path, t, h->count, true);
    if (!h->links) {
        // The table passes to the links head only when registering works, so here it is still ours
        // to free.
        kfree(t);
        return -ENOMEM;
    }
    return 0;
}

sysctl_table_head* sysctl_register_in_set(sysctl_set* set, const char* path, const ctl_table* table, unsigned count) {
    sysctl_table_head* h = register_head(set, path, table, count, false);
    // The default set is the global tree itself and needs no links, and a mount point has no names
    // to link. If the links cannot be made, the table is taken out of its set again, so the caller
    // sees either both or neither.
    if (h && set != &sysctl_table_root.default_set && h->type != 1 && make_links(h, path)) {
        drop_registration(h);
        return nullptr;
    }
    return h;
}

sysctl_table_head* register_sysctl_sz(const char* path, const ctl_table* table, unsigned count) {
    return register_head(&sysctl_table_root.default_set, path, table, count, false);
}

sysctl_table_head* sysctl_register_mount_point(const char* path) {
    return register_head(&sysctl_table_root.default_set, path, sysctl_empty_table, 1, false);
}

// A namespace's set; its tables are found through it, the global tree
// shows only the default set's.
int sysctl_set_init(sysctl_set* set, sysctl_root* root, bool (*is_seen)(sysctl_set*)) {
    set->is_seen = is_seen;
    set->root = root;
    // A set's top directory has an empty name and no parent; the missing parent is how
    // drop_registration and follow_link_locked know they have reached the top.
    set->dir = new_dir("", 0);
    if (!set->dir) return -ENOMEM;
    set->dir->header.set = set;
    return 0;
}

void sysctl_set_release(sysctl_set* set) {
    if (!set->dir) return;
    // The tables must be unregistered first: dropping the last of them also removes the
    // directories made for them, which leaves this list empty.
    WARN_ON(!list_empty(&set->dir->names));
    kfree(set->dir);
    set->dir = nullptr;
}

// Sets up the set and registers a private copy of the template, after bind has adapted it to its
// owner. On success the copy and the set live until sysctl_unregister_copy; on failure both are
// released here and null is returned.
sysctl_table_head* sysctl_register_copy(sysctl_set* set, sysctl_root* root, bool (*is_seen)(sysctl_set*),
                                        const char* path, const ctl_table* tmpl, unsigned count,
                                        void (*bind)(ctl_table* copy, void* owner), void* owner) {
    if (sysctl_set_init(set, root, is_seen)) return nullptr;
    ctl_table* t = (ctl_table*)kmemdup(tmpl, count * sizeof(ctl_table), GFP_KERNEL);
    if (t) {
        bind(t, owner);
        if (sysctl_table_head* h = sysctl_register_in_set(set, path, t, count)) return h;
        kfree(t);
    }
    sysctl_set_release(set);
    return nullptr;
}

void sysctl_unregister_copy(sysctl_set* set, sysctl_table_head* head) {
    // Read first, because unregistering may free the head. The copy itself is freed last, since
    // readers still inside use its entries until unregister_sysctl_table returns.
    const ctl_table* t = head->table;
    unregister_sysctl_table(head);
    sysctl_set_release(set);
    kfree((void*)t);
}

void sysctl_register_or_warn(const char* path, const ctl_table* table, const char* table_name, unsigned count) {
    if (!register_sysctl_sz(path, table, count))
        printk(KERN_ERR "failed when register_sysctl_sz %s to %s\n", table_name, path);
}

// Drops one registration; the last takes the head's names out of its
// directory once no reader is inside, then the directory's turn comes.
static void drop_registration(sysctl_table_head* h) {
    // Climbs from the head to its directories: each removed head takes its registration off the
    // parent, and the climb ends at the first directory that still has others. Dropping the sole
    // table below "fs/epoll" removes "epoll", then "fs" too if nothing else is in it. It may
    // sleep, so it must be called without the lock, and not from a handler of the same table,
    // which would wait for itself.
    while (h) {
        spin_lock(&sysctl_lock);
        if (--h->nreg > 0) {
            spin_unlock(&sysctl_lock);
            return;
        }
        sysctl_dir* parent = h->parent;
        if (!parent) {  // the root stays
            h->nreg = 1;
            spin_unlock(&sysctl_lock);
            return;
        }
        if (h->links) {
            sysctl_table_head* links = h->links;
            h->links = nullptr;
            spin_unlock(&sysctl_lock);
            // The links go first, while the table can still be read, so the global tree stops
            // offering names before their target goes. The call takes the lock itself, hence the
            // release around it. A links head has no links of its own, so this recursion is one
            // level deep.
            drop_registration(links);
            spin_lock(&sysctl_lock);
        }
        // From here grab_head fails and find_name passes the names over, so no new reader can
        // raise used during the wait.
        h->gone = true;
        if (h->used) {
            completion c;
            init_completion(&c);
            h->unregistering = &c;
            spin_unlock(&sysctl_lock);
            wait_for_completion(&c);
        } else {
            spin_unlock(&sysctl_lock);
        }
        proc_invalidate_inode_list(&h->inodes, &sysctl_lock);
        spin_lock(&sysctl_lock);
        // The directory stops being a mount point and can take entries again.
        if (h->type == 1 && h->table == sysctl_empty_table) parent->header.type = 0;
        for (unsigned k = 0; k < h->count; k++) list_del_init(&h->nodes[k].link);
        // May free the head, which is why parent was read earlier. The parent is still there, as
        // this head's registration of it is dropped only in the next round.
        head_put_locked(h);
        spin_unlock(&sysctl_lock);
        h = &parent->header;
    }
}

void unregister_sysctl_table(sysctl_table_head* head) {
    if (head) drop_registration(head);
}

void sysctl_poll_notify(sysctl_poll* poll) {
    // The count changes before the wake-up, so a woken poller already sees a number different from
    // the one it stored.
    atomic_inc(&poll->event);
    wake_up_interruptible(&poll->wait);
}

// ---- the file system side ----

static sysctl_table_head* head_of(inode* i) {
    // An inode without a head stands for the top directory: /proc/sys itself is made through
    // proc_mkdir and not by sysctl_fs_make_inode, which sets the pointer.
    sysctl_table_head* h = (sysctl_table_head*)PROC_I(i)->sysctl;
    return h ? h : &sysctl_root_dir->header;
}
static const ctl_table* entry_of(inode* i) {
    // Gives just the pointer. The entry may be read only between grab_head and finish_head,
    // because its table can be freed once the head is unregistered.
    const ctl_table* e = (const ctl_table*)PROC_I(i)->sysctl_entry;
    return e ? e : &sysctl_root_dir->entry;
}

// The entry a link of the global tree stands for in the reader's set: the
// same name at the same directory path; null when that set has none.
// With the lock held.
static sysctl_entry_node* follow_link_locked(sysctl_dir* dir, sysctl_entry_node* link) {
    sysctl_root* root = (sysctl_root*)link->entry->data;
    sysctl_set* set = root->lookup ? root->lookup(root) : &root->default_set;
    if (!set || !set->dir) return nullptr;
    sysctl_dir* chain[16];
    unsigned depth = 0;
    // Collects the directories from the link upwards, then looks their names up from the top down:
    // for a link in net/ipv4/conf the chain is conf, ipv4, net, and the set is searched for net,
    // ipv4, conf. More than 16 levels count as not found.
    for (sysctl_dir* d = dir; d->header.parent; d = d->header.parent) {
        if (depth == 16) return nullptr;
        chain[depth++] = d;
    }
    sysctl_dir* target = set->dir;
    while (depth--) {
        sysctl_entry_node* n = find_name(target, chain[depth]->name, strlen(chain[depth]->name));
        if (!n || !S_ISDIR(n->entry->mode)) return nullptr;
        target = dir_of(n->head);
    }
    const char* name = link->entry->procname;
    return find_name(target, name, strlen(name));
}

// Returns ordinary entries as they are and null for a link without a target, so callers need no
// separate case for links.
static sysctl_entry_node* find_usable_locked(sysctl_dir* dir, sysctl_entry_node* n) {
    return n && S_ISLNK(n->entry->mode) ? follow_link_locked(dir, n) : n;
}

// The mode a caller is judged by: the set's root may adjust it.
static u16 entry_mode(sysctl_table_head* h, const ctl_table* e) {
    sysctl_root* root = h->set ? h->set->root : nullptr;
    return root && root->permissions ? (u16)root->permissions(h, e) : e->mode;
}

static int grab_head(sysctl_table_head* h) {
    spinlock_guard g(&sysctl_lock);
    // A successful call must be matched by finish_head; until then unregistering waits, and the
    // head, its table and the entries stay in place.
    if (h->gone) return -ENOENT;
    h->used++;
    return 0;
}

static void finish_head(sysctl_table_head* h) {
    spinlock_guard g(&sysctl_lock);
    // The last reader out wakes the one removing the table. This is done under the lock, where
    // drop_registration also sets the pointer, so the wake-up cannot be missed.
    if (--h->used == 0 && h->unregistering) complete(h->unregistering);
}

static inode* sysctl_fs_make_inode(super_block* sb, sysctl_table_head* h, const ctl_table* e) {
    inode* i = new_inode(sb);
    if (!i) return (inode*)ERR_PTR(-ENOMEM);
    i->i_number = get_next_ino();
    {
        spinlock_guard g(&sysctl_lock);
        // A caller's hold on the head does not rule this out: gone may be set while readers are
        // still inside. The check and the list insertion share one lock section, so no inode joins
        // a head after removal has begun.
        if (h->gone) {
            iput(i);
            return (inode*)ERR_PTR(-ENOENT);
        }
        proc_inode_info* pi = PROC_I(i);
        pi->sysctl = h;
        pi->sysctl_entry = (void*)e;
        list_add(&pi->sibling_inodes, &h->inodes);
        // Keeps the head's memory, not its registration: an inode still in use may outlast the
        // table, and its operations then find gone set.
        h->refs++;
    }
    simple_inode_init_ts(i);
    sysctl_root* root = h->set ? h->set->root : nullptr;
    if (root && root->set_ownership) root->set_ownership(h, &i->i_owner, &i->i_group);
    if (S_ISDIR(e->mode)) {
        i->i_mode = e->mode;
        i->i_ops = &sysctl_dir_inode_ops;
        i->i_fops = &sysctl_dir_file_ops;
        set_nlink(i, 2);
        // A mount point gets operations without a lookup, so no name can be found in it until
        // something is mounted there.
        if (dir_of(h)->header.type == 1) i->i_ops = &sysctl_file_inode_ops;
    } else {
        i->i_mode = S_IFREG | (e->mode & 0777);
        i->i_ops = &sysctl_file_inode_ops;
        i->i_fops = &sysctl_file_ops;
    }
    return i;
}

// An inode that goes away leaves its table head's list.
void proc_sysctl_evict_inode(inode* i) {
    proc_inode_info* pi = PROC_I(i);
    sysctl_table_head* h = (sysctl_table_head*)pi->sysctl;
    if (!h) return;
    spinlock_guard g(&sysctl_lock);
    list_del_init(&pi->sibling_inodes);
    pi->sysctl = nullptr;
    // This may be the last reference and free the head, so the inode is taken off the head's list
    // first.
    head_put_locked(h);
}

static sysctl_dir* dir_of_inode(inode* dir) {
    sysctl_table_head* h = head_of(dir);
    return h == &sysctl_root_dir->header ? sysctl_root_dir : dir_of(h);
}

static dentry* sysctl_fs_lookup(inode* dir, dentry* d, unsigned) {
    sysctl_table_head* h = head_of(dir);
    int err = grab_head(h);
    if (err) return (dentry*)ERR_PTR(err);
    sysctl_dir* sd = dir_of_inode(dir);
    sysctl_table_head* found = nullptr;
    const ctl_table* e = nullptr;
    {
        spinlock_guard g(&sysctl_lock);
        sysctl_entry_node* n = find_usable_locked(sd, find_name(sd, (const char*)d->d_qname.name, d->d_qname.len));
        if (n) {
            found = n->head;
            e = n->entry;
            // Taken in the same lock section as the search, so the entry cannot go away before the
            // inode is made. With a link, the found head belongs to the namespace's set and not to
            // the directory being searched, so it needs a hold of its own.
            found->used++;
        }
    }
    dentry* r = (dentry*)ERR_PTR(-ENOENT);
    if (found) {
        inode* i = sysctl_fs_make_inode(dir->i_sb, found, e);
        r = IS_ERR(i) ? (dentry*)i : d_splice_alias_ops(i, d, &sysctl_dentry_ops);
        finish_head(found);
    }
    finish_head(h);
    return r;
}

// Runs inside proc_emit_cached_entry, where sysctl_fs_iterate still holds the node's head, so the
// node can be read without the lock.
static dentry* sysctl_instantiate(dentry* d, task_struct*, const void* arg) {
    const sysctl_entry_node* n = (const sysctl_entry_node*)arg;
    inode* i = sysctl_fs_make_inode(d->d_super, n->head, n->entry);
    if (IS_ERR(i)) return (dentry*)i;
    return d_splice_alias_ops(i, d, &sysctl_dentry_ops);
}

static int sysctl_fs_iterate(file* f, dir_iter_context* ctx) {
    sysctl_table_head* h = head_of(f->inode);
    int err = grab_head(h);
    if (err) return err;
    sysctl_dir* sd = dir_of_inode(f->inode);
    if (proc_emit_dots(f, ctx)) {
        for (;;) {
            // The n-th usable name, held while emitting without the lock.
            sysctl_entry_node* n = nullptr;
            // Positions 0 and 1 are the two dot entries, so position 2 is the first live name and
            // position 4 the third. The lock is dropped for each name emitted, so the list is
            // counted again from its start every time and no list pointer has to survive in
            // between.
            s64 pos = 2;
            {
                spinlock_guard g(&sysctl_lock);
                sysctl_entry_node* it;
                bool reached = false;
                list_for_each_entry(it, &sd->names, link) {
                    if (it->head->gone) continue;
                    if (pos++ == ctx->pos) {
                        reached = true;
                        n = find_usable_locked(sd, it);
                        if (n && !n->head->gone) n->head->used++;
                        else n = nullptr;
                        break;
                    }
                }
                if (!reached) break;
            }
            if (!n) {  // a link with nothing behind it for this reader
                // The link still uses up a position, so the count stays the same whether or not
                // this reader can see behind it.
                ctx->pos++;
                continue;
            }
            const char* name = n->entry->procname;
            bool more = proc_emit_cached_entry(f, ctx, name, strlen(name), sysctl_instantiate, nullptr, n);
            finish_head(n->head);
            // The position is left alone when the buffer is full, so the next call begins with the
            // name that did not fit.
            if (!more) break;
            ctx->pos++;
        }
    }
    finish_head(h);
    return 0;
}

static int sysctl_test_perm(u16 mode, int op) {
    // Picks one group of three bits by effective ids, and root gets no bypass. With mode 0644,
    // root has 6 and may write; a member of the root group or anyone else has 4, so a write leaves
    // a bit over and gives -EACCES. With 0444 root cannot write either.
    if (current_euid() == GLOBAL_ROOT_UID) mode >>= 6;
    else if (in_egroup_p(GLOBAL_ROOT_GID)) mode >>= 3;
    return (op & ~mode & (ACC_READ | ACC_WRITE | ACC_EXEC)) ? -EACCES : 0;
}

static int sysctl_fs_permission(mount_id_map* idmap, inode* i, int mask) {
    if ((mask & ACC_EXEC) && S_ISREG(i->i_mode)) return -EACCES;
    sysctl_table_head* h = head_of(i);
    int err = grab_head(h);
    if (err) return err;
    // The top directory /proc/sys has no entry of its own to be judged by: writing is refused and
    // the rest is allowed.
    if (!PROC_I(i)->sysctl) err = (mask & ACC_WRITE) ? -EACCES : 0;
    else err = sysctl_test_perm(entry_mode(h, entry_of(i)), mask);
    finish_head(h);
    return err;
}

static int sysctl_fs_setattr(mount_id_map* idmap, dentry* d, attr_change* a) {
    // Owner and permissions come from the table and its root, so they cannot be changed through
    // the file; other attributes go through the usual checks.
    if (a->valid & (AV_MODE | AV_UID | AV_GID)) return -EPERM;
    int err = setattr_prepare(idmap, d, a);
    if (err) return err;
    setattr_copy(idmap, d->d_inode_ref, a);
    return 0;
}

static int sysctl_fs_getattr(const path* p, stat_result* st, u32 mask, unsigned) {
    inode* i = p->dentry->d_inode_ref;
    sysctl_table_head* h = head_of(i);
    int err = grab_head(h);
    if (err) return err;
    generic_fillattr(mask, i, st);
    // The permission bits are taken from the entry as it is now, not from the copy made when the
    // inode was created; the file type stays the inode's.
    st->mode = (st->mode & S_IFMT) | (entry_of(i)->mode & 0777);
    finish_head(h);
    return 0;
}

static long sysctl_fs_rw(io_cb* cb, iov_iter* it, int write) {
    inode* i = cb->ki_filp->inode;
    sysctl_table_head* h = head_of(i);
    const ctl_table* e = entry_of(i);
    int err = grab_head(h);
    if (err) return err;
    size_t count = iov_iter_count(it);
    long r;
    char* kbuf = nullptr;
    // Checked on every read and write and not just at open, so a file opened by one task and used
    // by another is judged by the task now using it.
    if (sysctl_test_perm(entry_mode(h, e), write ? ACC_WRITE : ACC_READ)) {
        r = -EPERM;
    } else if (!e->handler) {
        // Requests of 4 MiB (0x400000) or more are refused before the buffer is allocated, as its
        // size comes straight from the caller.
        r = -EINVAL;
    } else if (count >= 0x400000) {
        // One zeroed byte more than asked for, so written text reaches the handler with a
        // terminating NUL.
        r = -ENOMEM;
    } else if (!(kbuf = (char*)kzalloc(count + 1, GFP_KERNEL))) {
        r = -ENOMEM;
    } else if (write && copy_from_iter(kbuf, count, it) != count) {
        r = -EFAULT;
    } else {
        // Runs without the spinlock; the hold on the head keeps the entry in place. The handler
        // returns 0 or an error and leaves in count the bytes it produced or used, which becomes
        // the result of the call.
        r = e->handler(e, write, kbuf, &count, &cb->ki_pos);
        if (!r) {
            if (!write && copy_to_iter(kbuf, count, it) != count) r = -EFAULT;
            else r = (long)count;
        }
    }
    // On the early errors kbuf is still null, which kfree accepts.
    kfree(kbuf);
    finish_head(h);
    return r;
}

static long sysctl_fs_read(io_cb* cb, iov_iter* it) { return sysctl_fs_rw(cb, it, 0); }
static long sysctl_fs_write(io_cb* cb, iov_iter* it) { return sysctl_fs_rw(cb, it, 1); }

static int sysctl_fs_open(inode* i, file* f) {
    sysctl_table_head* h = head_of(i);
    int err = grab_head(h);
    if (err) return err;
    const ctl_table* e = entry_of(i);
    // Remembers the event count as of the open, so a change between open and the first poll is
    // still reported.
    if (e->poll) f->private_data = (void*)(unsigned long)atomic_read(&e->poll->event);
    finish_head(h);
    return 0;
}

static u32 sysctl_fs_poll(file* f, poll_table* pt) {
    inode* i = f->inode;
    sysctl_table_head* h = head_of(i);
    if (grab_head(h)) return 0x18;
    const ctl_table* e = entry_of(i);
    u32 r = 0x145;
    if (e->handler && e->poll) {
        // Joins the wait queue before reading the count: a notification arriving in between then
        // either wakes the poller or shows up in the number read. With 3 stored at open and one
        // notification since, 4 differs from 3, is reported once and stored.
        poll_wait(f, &e->poll->wait, pt);
        unsigned long ev = (unsigned long)atomic_read(&e->poll->event);
        if (ev != (unsigned long)f->private_data) {
            f->private_data = (void*)ev;
            r = 0x4B;
        }
    }
    finish_head(h);
    return r;
}

static int sysctl_fs_revalidate(inode*, const hashed_name*, dentry* d, unsigned flags) {
    // The check takes a lock and reads the inode, so a lockless path walk is told to come back in
    // the ordinary mode.
    if (flags & PW_RCU) return -ECHILD;
    inode* i = d->d_inode_ref;
    if (!i) return 0;
    spinlock_guard g(&sysctl_lock);
    return !head_of(i)->gone;
}

static int sysctl_fs_delete(const dentry* d) {
    inode* i = d->d_inode_ref;
    if (!i) return 1;
    // A nonzero result tells the dentry cache not to keep the unused entry, so names of removed
    // tables do not linger.
    spinlock_guard g(&sysctl_lock);
    return head_of(i)->gone;
}

// Names of another namespace's tables never match: the same name can be
// registered in several sets, and a reader only finds those it sees.
static int sysctl_fs_compare(const dentry* d, unsigned len, const char* str, const hashed_name* name) {
    if (len != name->len || memcmp(str, name->name, len)) return 1;
    inode* i = READ_ONCE(d->d_inode_ref);
    if (!i) return 1;
    sysctl_table_head* h = head_of(i);
    // The lock is not held here, hence the single reads. A table being removed still matches by
    // name; sysctl_fs_revalidate then turns the dentry down.
    if (READ_ONCE(h->gone)) return 0;
    sysctl_set* set = h->set;
    // A set without is_seen, such as the default one, is visible to everybody.
    return set && set->is_seen && !set->is_seen(set);
}

const dentry_ops sysctl_dentry_ops = {
    .revalidate = sysctl_fs_revalidate,
    .compare = sysctl_fs_compare,
    .d_delete = sysctl_fs_delete,
};

const inode_ops sysctl_dir_inode_ops = {
    .lookup = sysctl_fs_lookup,
    .permission = sysctl_fs_permission,
    .setattr = sysctl_fs_setattr,
    .getattr = sysctl_fs_getattr,
};
// Used for values and also for mount point directories; it has no lookup.
const inode_ops sysctl_file_inode_ops = {
    .permission = sysctl_fs_permission,
    .setattr = sysctl_fs_setattr,
    .getattr = sysctl_fs_getattr,
};
const file_ops sysctl_dir_file_ops = {
    .seek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate = sysctl_fs_iterate,
};
const file_ops sysctl_file_ops = {
    .seek = default_llseek,
    .read_iter = sysctl_fs_read,
    .write_iter = sysctl_fs_write,
    .poll = sysctl_fs_poll,
    .open = sysctl_fs_open,
};

// ---- the command line ----

static const char* const sysctl_aliases[][2] = {
    {"hardlockup_all_cpu_backtrace", "kernel.hardlockup_all_cpu_backtrace"},
    {"hung_task_panic", "kernel.hung_task_panic"},
    {"numa_zonelist_order", "vm.numa_zonelist_order"},
    {"softlockup_all_cpu_backtrace", "kernel.softlockup_all_cpu_backtrace"},
};

// Maps an old plain parameter name to its dotted sysctl name, or gives null if it has none.
const char* sysctl_alias_lookup(const char* name) {
    for (auto& a : sysctl_aliases)
        if (!strcmp(a[0], name)) return a[1];
    return nullptr;
}

bool sysctl_name_has_alias(const char* name) {
    for (auto& a : sysctl_aliases)
        if (!strcmp(a[1], name)) return true;
    return false;
}

static mount* sysctl_args_mount;

// Handles one parameter: "sysctl.kernel.panic=5" gives the name "kernel.panic" and writes 5 to
// /sys/kernel/panic on a private proc mount. Parameters that are neither sysctl settings nor
// aliases return 0 untouched. Failures to open or write are logged and also return 0, so one bad
// setting does not stop the rest; a missing or empty value gives -EINVAL.
int process_sysctl_arg(char* param, char* val) {
    const char* name;
    if (!strncmp(param, "sysctl", 6)) {
        if (param[6] != '.' && param[6] != '/') return 0;
        name = param + 7;
    } else {
        name = sysctl_alias_lookup(param);
        if (!name) return 0;
    }
    if (!val || !*val) return -EINVAL;
    // Mounted at the first setting that needs it and kept for the following ones; do_sysctl_args
    // unmounts it.
    if (!sysctl_args_mount) {
        fs_type* t = fs_type_find("proc");
        if (!t) {
            printk(KERN_ERR "Failed to find procfs to set sysctl from command line\n");
            return 0;
        }
        mount* m = kern_mount_type(t, 0, "proc", nullptr);
        fs_type_put(t);
        if (IS_ERR(m)) {
            printk(KERN_ERR "Failed to mount procfs to set sysctl from command line\n");
            return 0;
        }
        sysctl_args_mount = m;
    }
    // "/sys/<name>" from the private mount's root, dots as slashes.
    size_t len = strlen(name) + 6;
    char* p = (char*)kmalloc(len, GFP_KERNEL);
    if (!p) panic("%s: Failed to allocate path for %s\n", "process_sysctl_arg", param);
    strcpy(p, "/sys/");
    strcat(p, name);
    // Starts behind the prefix, so only the name is rewritten; slashes already in it stay, and
    // both spellings lead to the same file.
    for (char* c = p + 5; *c; c++)
        if (*c == '.') *c = '/';
    path root = {sysctl_args_mount, sysctl_args_mount->mnt_root};
    path where;
    pathname* pn = pathname_from_kernel(p);
    int err = pathname_lookup(AT_FDCWD, pn, PW_FOLLOW, &where, &root);
    pathname_put(pn);
    file* f = err ? (file*)ERR_PTR(err) : dentry_open(&where, O_WRONLY, current_cred());
    // The lookup's hold on the path is returned whether or not the open worked, but only if the
    // lookup itself filled it in.
    if (!err) path_put(&where);
    if (IS_ERR(f)) {
        err = (int)PTR_ERR(f);
        if (err == -ENOENT)
            printk(KERN_ERR "Failed to set sysctl parameter '%s=%s': parameter not found\n", param, val);
        else if (err == -EACCES)
            printk(KERN_ERR "Failed to set sysctl parameter '%s=%s': permission denied (read-only?)\n", param, val);
        else
            printk(KERN_ERR "Error %pe opening proc file to set sysctl parameter '%s=%s'\n", ERR_PTR(err), param, val);
        kfree(p);
        return 0;
    }
    s64 pos = 0;
    long wlen = (long)strlen(val);
    long w = kernel_write(f, val, wlen, &pos);
    if (w == -EINVAL)
        printk(KERN_ERR "Failed to set sysctl parameter '%s=%s': invalid value\n", param, val);
    else if (w < 0)
        printk(KERN_ERR "Error %pe writing to proc file to set sysctl parameter '%s=%s'\n", ERR_PTR(w), param, val);
    else if (w != wlen)
        printk(KERN_ERR "Wrote only %ld bytes of %ld writing to proc file %s to set sysctl parameter '%s=%s\n", w,
               wlen, name, param, val);
    err = filp_close(f, nullptr);
    if (err) printk(KERN_ERR "Error %pe closing proc file to set sysctl parameter '%s=%s\n", ERR_PTR(err), param, val);
    kfree(p);
    return 0;
}

void do_sysctl_args() {
    // Works on a copy because next_arg cuts the string into pieces in place, and the boot command
    // line must stay whole for others.
    char* copy = kstrdup(boot_command_line, GFP_KERNEL);
    if (!copy) panic("%s: Failed to allocate copy of command line\n", "do_sysctl_args");
    for (char* args = skip_spaces(copy); *args;) {
        char *param, *val;
        args = next_arg(args, &param, &val);
        process_sysctl_arg(param, val);
        args = skip_spaces(args);
    }
    // The mount exists only if at least one setting got that far; clearing the pointer keeps a
    // later call from using the unmounted tree.
    if (sysctl_args_mount) kern_unmount_one(sysctl_args_mount);
    sysctl_args_mount = nullptr;
    kfree(copy);
}

// ---- start-up ----

extern const ctl_table printk_sysctls[], kern_panic_table[], epoll_sysctls[1], pty_table[3];
extern const ctl_table locks_sysctls[2], dnotify_sysctls[1], inotify_sysctls[3], coredump_sysctls[6], aio_sysctls[2];
extern const ctl_table random_table[], tty_table[2], namei_sysctls[4];
extern const ctl_table oops_sysctls[], module_sysctl_table[], sys_info_sysctls[];
extern const unsigned random_table_size;

// The entries of a table that ends with an empty entry.
static unsigned terminated_count(const ctl_table* t) {
    unsigned n = 0;
    while (t[n].procname) n++;
    return n;
}

void proc_sys_init() {
    // Has to come before any registration, since register_head starts from the set's top
    // directory. A failure shows as a null directory and is caught below.
    sysctl_set_init(&sysctl_table_root.default_set, &sysctl_table_root, nullptr);
    sysctl_root_dir = sysctl_table_root.default_set.dir;
    proc_dir_entry* sys = proc_mkdir("sys", nullptr);
    if (!sysctl_root_dir || !sys) return;
    // Hands /proc/sys over to the handlers above; its inode has no table head, which head_of turns
    // into the top directory.
    sys->proc_iops = &sysctl_dir_inode_ops;
    sys->proc_dir_ops = &sysctl_dir_file_ops;
    sys->nlink = 0;
    sysctl_register_or_warn("kernel", printk_sysctls, "printk_sysctls", terminated_count(printk_sysctls));
    sysctl_register_or_warn("kernel", kern_panic_table, "kern_panic_table", terminated_count(kern_panic_table));
    sysctl_register_or_warn("kernel", oops_sysctls, "oops_sysctls", terminated_count(oops_sysctls));
    sysctl_register_or_warn("kernel", sys_info_sysctls, "sys_info_sysctls", terminated_count(sys_info_sysctls));
    sysctl_register_or_warn("kernel", module_sysctl_table, "module_sysctl_table", terminated_count(module_sysctl_table));
    // Missing directories on a path are made on the way, so "kernel/random" needs no separate
    // registration, and several tables can share "kernel" as long as their names differ.
    sysctl_register_or_warn("kernel/random", random_table, "random_table", random_table_size);
    sysctl_register_or_warn("kernel/pty", pty_table, "pty_table", 3);
    sysctl_register_or_warn("dev/tty", tty_table, "tty_table", 2);
    sysctl_register_or_warn("fs/epoll", epoll_sysctls, "epoll_sysctls", 1);
    sysctl_register_or_warn("fs", aio_sysctls, "aio_sysctls", 2);
    sysctl_register_or_warn("fs", namei_sysctls, "namei_sysctls", 4);
    sysctl_register_or_warn("fs", locks_sysctls, "locks_sysctls", 2);
    sysctl_register_or_warn("fs", dnotify_sysctls, "dnotify_sysctls", 1);
    sysctl_register_or_warn("fs/inotify", inotify_sysctls, "inotify_sysctls", 3);
    sysctl_register_or_warn("kernel", coredump_sysctls, "coredump_sysctls", 6);
    // Leaves an empty directory for another file system to be mounted on; tables registered at
    // this path would get -EROFS from insert_head.
    sysctl_register_mount_point("fs/binfmt_misc");
}
