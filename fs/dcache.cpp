// The directory-entry cache: entries named by parent and name, hashed for
// lookup, bound to inodes, kept on their super block's LRU list once unused
// and shrunk from there.  One lock (dcache_lock) guards the hash, the tree,
// the LRU lists and the reference counts; on this one-processor kernel it
// only disables preemption.
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/fsnotify.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/moduleparam.h>
#include <orvex/sprintf.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>

DEFINE_SPINLOCK(dcache_lock);
u32 dcache_rename_seq;
long dcache_nr_dentry, dcache_nr_unused, dcache_nr_negative;

static kmem_cache* dentry_cache;
static hlist_head* dentry_hashtable;
static unsigned d_hash_shift = 9;
static unsigned long dhash_entries;

static int __init set_dhash_entries(char* str) {
    dhash_entries = simple_strtoul(str, nullptr, 0);
    return 1;
}
__setup("dhash_entries=", set_dhash_entries);

// A long name: its own block, freed with the entry.
struct dentry_long_name {
    int refs;
    unsigned char name[];
};

static hlist_head* d_hash(const dentry* parent, u32 hash) {
    u32 h = hash + (u32)((unsigned long)parent >> 5);
    h = h * 0x9e370001u;
    return &dentry_hashtable[h >> (32 - d_hash_shift)];
}

void dcache_init() {
    unsigned long n = dhash_entries ? dhash_entries : 512;
    d_hash_shift = 1;
    while ((1ul << d_hash_shift) < n) d_hash_shift++;
    dentry_hashtable = (hlist_head*)kzalloc(sizeof(hlist_head) << d_hash_shift, GFP_KERNEL);
    dentry_cache = kmem_cache_create("dentry", sizeof(dentry), 8, 0, nullptr);
    printk(KERN_INFO "Dentry cache hash table entries: %lu (order: %u, %lu bytes, linear)\n",
           1ul << d_hash_shift, 0u, (unsigned long)(sizeof(hlist_head) << d_hash_shift));
}

unsigned dentry_type_for_inode(const inode* i) {
    if (!i) return DENTRY_MISS_TYPE;
    if (S_ISDIR(i->i_mode)) return i->i_ops && i->i_ops->lookup ? DENTRY_DIRECTORY_TYPE : DENTRY_AUTODIR_TYPE;
    if (S_ISREG(i->i_mode)) return DENTRY_REGULAR_TYPE;
    if (i->i_ops && i->i_ops->get_link) return DENTRY_SYMLINK_TYPE;
    return DENTRY_SPECIAL_TYPE;
}

static u32 d_ops_flags(const dentry_ops* ops) {
    u32 f = 0;
    if (!ops) return 0;
    if (ops->hash) f |= DENTRY_OP_HASH;
    if (ops->compare) f |= DENTRY_OP_COMPARE;
    if (ops->revalidate) f |= DENTRY_OP_REVALIDATE;
    if (ops->weak_revalidate) f |= DENTRY_OP_WEAK_REVALIDATE;
    if (ops->d_delete) f |= DENTRY_OP_DELETE;
    if (ops->prune) f |= DENTRY_OP_PRUNE;
    if (ops->real) f |= DENTRY_OP_REAL;
    return f;
}

void set_default_d_op(super_block* sb, const dentry_ops* ops) {
    sb->s_d_op = ops;
    sb->s_d_flags = (sb->s_d_flags & ~DENTRY_OP_MASK) | d_ops_flags(ops);
}

static void d_set_name(dentry* d, const hashed_name* name) {
    unsigned char* dst = d->d_short_name;
    if (name->len >= DENTRY_NAME_INLINE) {
        auto* ln = (dentry_long_name*)kmalloc(sizeof(dentry_long_name) + name->len + 1, GFP_KERNEL);
        if (!ln) return;
        ln->refs = 1;
        dst = ln->name;
    }
    memcpy(dst, name->name, name->len);
    dst[name->len] = 0;
    d->d_qname.name = dst;
    d->d_qname.len = name->len;
    d->d_qname.hash = name->hash;
}

static void d_free_name(dentry* d) {
    if (d->d_qname.name && d->d_qname.name != d->d_short_name)
        kfree((u8*)d->d_qname.name - offsetof(dentry_long_name, name));
}

dentry* dentry_alloc_bare(super_block* sb, const hashed_name* name) {
    dentry* d = (dentry*)kmem_cache_zalloc(dentry_cache, GFP_KERNEL);
    if (!d) return nullptr;
    static const hashed_name slash = {0, 1, (const unsigned char*)"/"};
    d->d_short_name[DENTRY_NAME_INLINE - 1] = 0;
    d_set_name(d, name ? name : &slash);
    if (!d->d_qname.name) {
        kmem_cache_free(dentry_cache, d);
        return nullptr;
    }
    d->d_refs = 1;
    d->d_parent_dentry = d;
    d->d_super = sb;
    d->d_ops = sb ? sb->s_d_op : nullptr;
    d->d_flags = sb ? sb->s_d_flags : 0;
    INIT_LIST_HEAD(&d->d_lru_link);
    INIT_LIST_HEAD(&d->d_sibling);
    INIT_LIST_HEAD(&d->d_children_head);
    if (d->d_ops && d->d_ops->init && d->d_ops->init(d)) {
        d_free_name(d);
        kmem_cache_free(dentry_cache, d);
        return nullptr;
    }
    spinlock_guard g(&dcache_lock);
    dcache_nr_dentry++;
    return d;
}

dentry* dentry_alloc_anon(super_block* sb) { return dentry_alloc_bare(sb, nullptr); }

dentry* dentry_alloc_pseudo(super_block* sb, const hashed_name* name) {
    dentry* d = dentry_alloc_bare(sb, name);
    if (d) d->d_flags |= DENTRY_FREE_NOW;
    return d;
}

dentry* d_alloc(dentry* parent, const hashed_name* name) {
    dentry* d = dentry_alloc_bare(parent->d_super, name);
    if (!d) return nullptr;
    spinlock_guard g(&dcache_lock);
    parent->d_refs++;
    d->d_parent_dentry = parent;
    list_add(&d->d_sibling, &parent->d_children_head);
    return d;
}

dentry* d_alloc_name(dentry* parent, const char* name) {
    u64 hl = hashlen_string(parent, name);
    hashed_name q = {(u32)hl, (u32)(hl >> 32), (const unsigned char*)name};
    return d_alloc(parent, &q);
}

static void d_set_inode_locked(dentry* d, inode* i) {
    d->d_inode_ref = i;
    d->d_flags = (d->d_flags & ~DENTRY_TYPE_MASK) | dentry_type_for_inode(i);
    if (i) {
        hlist_add_head(&d->d_alias_slot, &i->i_alias_head);
        dentry_update_parent_watch(d);
    }
    d->d_change_seq += 2;
}

void d_instantiate(dentry* d, inode* i) {
    spinlock_guard g(&dcache_lock);
    d_set_inode_locked(d, i);
}

void d_instantiate_new(dentry* d, inode* i) {
    d_instantiate(d, i);
    unlock_new_inode(i);
}

dentry* d_make_root(inode* i) {
    if (!i) return nullptr;
    dentry* d = dentry_alloc_anon(i->i_sb);
    if (!d) {
        iput(i);
        return nullptr;
    }
    d_instantiate(d, i);
    return d;
}

static void __d_rehash(dentry* d) { hlist_add_head(&d->d_hash_link, d_hash(d->d_parent_dentry, d->d_qname.hash)); }

void d_rehash(dentry* d) {
    spinlock_guard g(&dcache_lock);
    if (d_unhashed(d)) __d_rehash(d);
}

void d_add(dentry* d, inode* i) {
    spinlock_guard g(&dcache_lock);
    if (i) d_set_inode_locked(d, i);
    if (d_unhashed(d)) __d_rehash(d);
}

dentry* d_make_persistent(dentry* d, inode* i) {
    spinlock_guard g(&dcache_lock);
    d_set_inode_locked(d, i);
    d->d_flags |= DENTRY_PERSISTENT;
    d->d_refs++;
    if (d_unhashed(d)) __d_rehash(d);
    return d;
}

void d_make_discardable(dentry* d) {
    bool drop = false;
    {
        spinlock_guard g(&dcache_lock);
        if (d->d_flags & DENTRY_PERSISTENT) {
            d->d_flags &= ~DENTRY_PERSISTENT;
            drop = true;
        }
    }
    if (drop) dput(d);
}

void __d_drop(dentry* d) {
    if (!d_unhashed(d)) {
        hlist_del_init(&d->d_hash_link);
        d->d_hash_link.pprev = nullptr;
        d->d_change_seq += 2;
    }
}

void d_drop(dentry* d) {
    spinlock_guard g(&dcache_lock);
    __d_drop(d);
}

static bool d_same_name(const dentry* d, const dentry* parent, const hashed_name* name) {
    if (d->d_qname.len != name->len) return false;
    if (parent->d_flags & DENTRY_OP_COMPARE)
        return parent->d_ops->compare(d, d->d_qname.len, (const char*)d->d_qname.name, name) == 0;
    return memcmp(d->d_qname.name, name->name, name->len) == 0;
}

static dentry* __d_lookup(const dentry* parent, const hashed_name* name) {
    hlist_head* b = d_hash(parent, name->hash);
    for (hlist_node* n = b->first; n; n = n->next) {
        dentry* d = container_of(n, dentry, d_hash_link);
        if (d->d_qname.hash != name->hash || d->d_parent_dentry != parent) continue;
        if (d->d_flags & DENTRY_KILLED) continue;
        if (!d_same_name(d, parent, name)) continue;
        if (d->d_refs == 0 && (d->d_flags & DENTRY_ON_LRU)) d->d_flags |= DENTRY_REFERENCED;
        d->d_refs++;
        return d;
    }
    return nullptr;
}

dentry* dcache_find_locked(const dentry* parent, const hashed_name* name) {
    spinlock_guard g(&dcache_lock);
    return __d_lookup(parent, name);
}

dentry* d_lookup(const dentry* parent, const hashed_name* name) { return dcache_find_locked(parent, name); }

dentry* dcache_hash_and_lookup(dentry* dir, hashed_name* name) {
    name->hash = full_name_hash(dir, (const char*)name->name, name->len);
    if (dir->d_flags & DENTRY_OP_HASH) {
        int err = dir->d_ops->hash(dir, name);
        if (err < 0) return (dentry*)ERR_PTR(err);
    }
    return d_lookup(dir, name);
}

dentry* dget(dentry* d) {
    if (d) {
        spinlock_guard g(&dcache_lock);
        d->d_refs++;
    }
    return d;
}

dentry* dget_parent(dentry* d) {
    spinlock_guard g(&dcache_lock);
    dentry* p = d->d_parent_dentry;
    p->d_refs++;
    return p;
}

static void d_lru_del(dentry* d) {
    if (d->d_flags & DENTRY_ON_LRU) {
        list_del_init(&d->d_lru_link);
        d->d_flags &= ~(DENTRY_ON_LRU | DENTRY_ON_SHRINK_LIST);
        dcache_nr_unused--;
        if (d->d_super) d->d_super->s_dentry_lru_count--;
    }
}

// Takes a dead entry out of the tree and frees it; returns the parent,
// whose reference the entry held.  Called with dcache_lock held; drops it
// around the inode release.
static dentry* dentry_kill(dentry* d) {
    d->d_flags |= DENTRY_KILLED;
    d->d_refs = -128;
    __d_drop(d);
    d_lru_del(d);
    list_del_init(&d->d_sibling);
    dentry* parent = IS_ROOT(d) ? nullptr : d->d_parent_dentry;
    inode* i = d->d_inode_ref;
    if (i) {
        hlist_del_init(&d->d_alias_slot);
        d->d_inode_ref = nullptr;
    } else {
        if (!(d->d_flags & DENTRY_FREE_NOW)) {}
    }
    dcache_nr_dentry--;
    spin_unlock(&dcache_lock);
    if (d->d_flags & DENTRY_OP_PRUNE) d->d_ops->prune(d);
    if (i) {
        if (d->d_ops && d->d_ops->iput)
            d->d_ops->iput(d, i);
        else
            iput(i);
    }
    if (d->d_ops && d->d_ops->release) d->d_ops->release(d);
    d_free_name(d);
    kmem_cache_free(dentry_cache, d);
    spin_lock(&dcache_lock);
    return parent;
}

// Whether an unused entry is worth keeping.
static bool d_retain(dentry* d) {
    if (d_unhashed(d)) return false;
    if (d->d_flags & (DENTRY_DONT_CACHE | DENTRY_FREE_NOW)) return false;
    if ((d->d_flags & DENTRY_OP_DELETE) && d->d_ops->d_delete(d)) return false;
    if (d->d_inode_ref && (d->d_inode_ref->i_state_bits & INODE_DONT_CACHE)) return false;
    return true;
}

void dput(dentry* d) {
    if (!d) return;
    spin_lock(&dcache_lock);
    while (d) {
        if (--d->d_refs > 0) break;
        if (d_retain(d)) {
            if (!(d->d_flags & DENTRY_ON_LRU)) {
                d->d_flags |= DENTRY_ON_LRU;
                list_add_tail(&d->d_lru_link, &d->d_super->s_dentry_lru);
                d->d_super->s_dentry_lru_count++;
                dcache_nr_unused++;
            } else {
                d->d_flags |= DENTRY_REFERENCED;
            }
            break;
        }
        dentry* parent = dentry_kill(d);
        d = parent;
    }
    spin_unlock(&dcache_lock);
}

// Kills one unused entry taken from an LRU list, and every parent that it
// leaves unused and unretained.
static void shrink_one(dentry* d) {
    d_lru_del(d);
    while (d) {
        dentry* parent = dentry_kill(d);
        d = parent;
        if (!d || --d->d_refs > 0) break;
        if (d_retain(d)) {
            d->d_refs = 0;
            if (!(d->d_flags & DENTRY_ON_LRU)) {
                d->d_flags |= DENTRY_ON_LRU;
                list_add_tail(&d->d_lru_link, &d->d_super->s_dentry_lru);
                d->d_super->s_dentry_lru_count++;
                dcache_nr_unused++;
            }
            break;
        }
    }
}

// Frees up to nr unused entries of the super block, oldest first; entries
// used again since they were queued get a second pass.  Returns the count.
long shrink_dcache_sb(super_block* sb, long nr) {
    long freed = 0;
    spinlock_guard g(&dcache_lock);
    long budget = (long)sb->s_dentry_lru_count * 2 + 1;
    while (freed < nr && budget-- > 0 && !list_empty(&sb->s_dentry_lru)) {
        dentry* d = list_first_entry(&sb->s_dentry_lru, dentry, d_lru_link);
        if (d->d_refs > 0) {  // in use again: off the list
            d_lru_del(d);
            continue;
        }
        if (d->d_flags & DENTRY_REFERENCED) {
            d->d_flags &= ~DENTRY_REFERENCED;
            list_move_tail(&d->d_lru_link, &sb->s_dentry_lru);
            continue;
        }
        shrink_one(d);
        freed++;
    }
    return freed;
}

// One unused leaf below p is freed; false when there is none.  Each kill
// drops the lock, so the walk starts over after it.
static bool shrink_pass(dentry* p) {
    dentry* c;
    list_for_each_entry(c, &p->d_children_head, d_sibling) {
        if (c->d_flags & DENTRY_CURSOR) continue;
        if (!list_empty(&c->d_children_head)) {
            if (shrink_pass(c)) return true;
            continue;
        }
        if (c->d_refs == 0) {
            shrink_one(c);
            return true;
        }
    }
    return false;
}

// Frees every unused entry below parent.
void shrink_dcache_parent(dentry* parent) {
    spinlock_guard g(&dcache_lock);
    while (shrink_pass(parent)) {}
}

// Removing a name: an entry only this caller uses loses its inode in
// place and stays as a negative entry; otherwise it is unhashed.
void d_delete(dentry* d) {
    inode* i = nullptr;
    // The last name of an inode going: its watchers hear of it first.
    if (inode* victim = d->d_inode_ref)
        if (victim->i_nlink == 0 || (victim->i_attr_flags & INODE_FL_DEAD)) fsnotify_inode_removed(victim);
    {
        spinlock_guard g(&dcache_lock);
        d->d_flags &= ~DENTRY_NO_MOUNT;
        if (d->d_refs == 1 && d->d_inode_ref) {
            i = d->d_inode_ref;
            hlist_del_init(&d->d_alias_slot);
            d->d_inode_ref = nullptr;
            d->d_flags &= ~DENTRY_TYPE_MASK;
            d->d_change_seq += 2;
        } else {
            __d_drop(d);
        }
    }
    if (i) {
        if (d->d_ops && d->d_ops->iput)
            d->d_ops->iput(d, i);
        else
            iput(i);
    }
}

void d_invalidate(dentry* d) {
    d_drop(d);
    shrink_dcache_parent(d);
}

// Drops every hashed name of an inode from the cache (their subtrees too).
void d_invalidate_aliases(inode* i) {
    for (;;) {
        dentry* d = nullptr;
        {
            spinlock_guard g(&dcache_lock);
            for (hlist_node* n = i->i_alias_head.first; n; n = n->next) {
                dentry* a = container_of(n, dentry, d_alias_slot);
                if (!d_unhashed(a)) {
                    d = a;
                    d->d_refs++;
                    break;
                }
            }
        }
        if (!d) return;
        d_invalidate(d);
        dput(d);
    }
}

// Binds an inode found by a lookup to its entry: a directory that already
// has an entry elsewhere is moved here (one entry per directory).
dentry* d_splice_alias(inode* i, dentry* d) {
    if (IS_ERR(i)) return (dentry*)i;
    if (i && S_ISDIR(i->i_mode)) {
        spin_lock(&dcache_lock);
        hlist_node* n = i->i_alias_head.first;
        if (n) {
            dentry* alias = container_of(n, dentry, d_alias_slot);
            alias->d_refs++;
            spin_unlock(&dcache_lock);
            iput(i);
            d_move(alias, d);
            return alias;
        }
        spin_unlock(&dcache_lock);
    }
    d_add(d, i);
    return nullptr;
}

// The same for an entry whose operations are its own, not the super
// block's default.
dentry* d_splice_alias_ops(inode* i, dentry* d, const dentry_ops* ops) {
    d->d_ops = ops;
    d->d_flags = (d->d_flags & ~DENTRY_OP_MASK) | d_ops_flags(ops);
    return d_splice_alias(i, d);
}

static void swap_names(dentry* a, dentry* b) {
    hashed_name qa = a->d_qname, qb = b->d_qname;
    unsigned char sa[DENTRY_NAME_INLINE], sb[DENTRY_NAME_INLINE];
    memcpy(sa, a->d_short_name, sizeof(sa));
    memcpy(sb, b->d_short_name, sizeof(sb));
    memcpy(a->d_short_name, sb, sizeof(sb));
    memcpy(b->d_short_name, sa, sizeof(sa));
    a->d_qname = qb;
    b->d_qname = qa;
    if (qb.name == b->d_short_name) a->d_qname.name = a->d_short_name;
    if (qa.name == a->d_short_name) b->d_qname.name = b->d_short_name;
}

static void d_move_locked(dentry* d, dentry* target, bool exchange) {
    dcache_rename_seq++;
    __d_drop(d);
    __d_drop(target);
    dentry* old_parent = d->d_parent_dentry;
    dentry* new_parent = target->d_parent_dentry;
    swap_names(d, target);
    d->d_parent_dentry = new_parent;
    target->d_parent_dentry = old_parent;
    list_move(&d->d_sibling, &new_parent->d_children_head);
    list_move(&target->d_sibling, &old_parent->d_children_head);
    __d_rehash(d);
    if (exchange) __d_rehash(target);
    d->d_change_seq += 2;
    target->d_change_seq += 2;
    dcache_rename_seq++;
}

// Moves d to target's name and parent; target takes d's old place,
// unhashed.  Parent references follow the entries.
void d_move(dentry* d, dentry* target) {
    spinlock_guard g(&dcache_lock);
    d_move_locked(d, target, false);
}

void d_exchange(dentry* a, dentry* b) {
    spinlock_guard g(&dcache_lock);
    d_move_locked(a, b, true);
}

bool d_ancestor_of(const dentry* ancestor, const dentry* d) {
    spinlock_guard g(&dcache_lock);
    for (;;) {
        if (d == ancestor) return true;
        if (IS_ROOT(d)) return false;
        d = d->d_parent_dentry;
    }
}

// Unpins every persistent entry below root (the super block is going).
static void d_genocide_walk(dentry* p) {
    dentry* c;
    list_for_each_entry(c, &p->d_children_head, d_sibling) {
        d_genocide_walk(c);
        if (c->d_flags & DENTRY_PERSISTENT) {
            c->d_flags &= ~DENTRY_PERSISTENT;
            c->d_refs--;
        }
    }
}

void d_genocide(dentry* root) {
    spinlock_guard g(&dcache_lock);
    d_genocide_walk(root);
}
