// The directory-entry cache: entries named by parent and name, hashed for
// lookup, bound to inodes, kept on their super block's LRU list once unused
// and shrunk from there.  One lock (dcache_lock) stands for the per-entry,
// per-bucket and alias locks; on this one-processor kernel it only disables
// preemption.  The change sequences and long-name counts are real, so that
// lock-free readers can validate what they saw.
#include <orvex/bug.h>
#include <orvex/completion.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/fsnotify.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/list_lru.h>
#include <orvex/mmzone.h>
#include <orvex/moduleparam.h>
#include <orvex/mount.h>
#include <orvex/printk.h>
#include <orvex/ratelimit.h>
#include <orvex/sched.h>
#include <orvex/shrinker.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/sysctl.h>
#include <orvex/wait.h>

// Allocates, finds, moves and frees name entries. A new entry starts unhashed with one reference,
// is given an inode or left negative, and becomes visible to lookups once hashed. Dropping the
// last reference either parks it on the LRU list or kills it; a killed child gives back the
// reference it held on its parent, so a kill can climb the tree. The count doubles as state:
// positive is in use, zero is unused, negative is dying. Pruning and subtree shrinking collect
// entries on a private list under the lock and kill them afterwards, because a kill may drop the
// lock.
DEFINE_SPINLOCK(dcache_lock);
// Odd while a move or a mountpoint marking is under way, even otherwise. Its writers hold
// dcache_lock, so code that already holds the lock sees it even unless it opened the bracket
// itself.
u32 dcache_rename_seq;
// The unused count covers entries on an LRU list and on private shrink lists alike. The negative
// count covers only entries without an inode that are on an LRU list and not claimed by a
// shrinker, so each change of list or inode has to adjust it.
long dcache_nr_dentry, dcache_nr_unused, dcache_nr_negative;
int dentry_negative_policy;
static unsigned long vfs_cache_pressure = 100, vfs_cache_pressure_denom = 100;

static kmem_cache* dentry_cache;
static hlist_head* dentry_hashtable;
// Number of low hash bits thrown away to get a bucket index; dcache_init sets it to match the
// table it allocates.
static unsigned d_hash_shift = 23;
static unsigned long dhash_entries;

// Base 0 lets the boot parameter be decimal, octal or hexadecimal. A value of 0, or text that does
// not parse, leaves the size to be worked out from memory.
static int __init set_dhash_entries(char* str) {
    dhash_entries = simple_strtoul(str, nullptr, 0);
    return 1;
}
__setup("dhash_entries=", set_dhash_entries);

// A name of 44 bytes or more: shared by reference between entries that
// moved onto it and name snapshots, freed a grace period after the last.
struct dentry_long_name {
    atomic_t refs;
    rcu_head rcu;
    unsigned char name[];
};

static dentry_long_name* long_name_of(const dentry* d) {
    // The pointer itself tells the two kinds apart: a short name points into the entry, a long one
    // just past the header of a shared block. Stepping back by the offset of the name recovers
    // that header, so d_qname.name must point at the first byte of the text.
    if (d->d_qname.name == d->d_short_name) return nullptr;
    return (dentry_long_name*)(d->d_qname.name - offsetof(dentry_long_name, name));
}

static void long_name_put(dentry_long_name* ln) {
    // The fetch returns the count before the decrement, so 1 means this was the last holder. The
    // free waits a grace period because a lock-free reader may still be comparing the text.
    if (ln && atomic_fetch_add(-1, &ln->refs) == 1) kfree_rcu(ln, rcu);
}

// Takes the top bits of the hash: with 1024 buckets the shift is 22, and hash 0xFFC00000 lands in
// bucket 1023.
static hlist_head* d_hash(u32 hash) { return &dentry_hashtable[hash >> d_hash_shift]; }

static void rename_seq_write_begin() { WRITE_ONCE(dcache_rename_seq, dcache_rename_seq + 1); }
static void rename_seq_write_end() { WRITE_ONCE(dcache_rename_seq, dcache_rename_seq + 1); }
// Spins past an odd value, so the returned sample is even and can be compared for equality after
// the search.
static u32 rename_seq_read_begin() {
    u32 s;
    while ((s = READ_ONCE(dcache_rename_seq)) & 1) barrier();
    return s;
}

// Must run before the first allocation or lookup, since it creates both the slab cache and the
// table. One bucket is planned per 8192 bytes of memory, with at least 16, rounded up to a power
// of two. With 1 GiB that is 131072 buckets: bits ends at 17 and the shift at 15.
void dcache_init() {
    unsigned long n = dhash_entries;
    if (!n) n = (totalram_pages() * PAGE_SIZE) / 8192;
    if (n < 16) n = 16;
    unsigned bits = 1;
    while ((1ul << bits) < n) bits++;
    d_hash_shift = 32 - bits;
    dentry_hashtable = (hlist_head*)kzalloc(sizeof(hlist_head) << bits, GFP_KERNEL);
    dentry_cache = kmem_cache_create("dentry", sizeof(dentry), 8, 0, nullptr);
    printk(KERN_INFO "Dentry cache hash table entries: %lu (order: %u, %lu bytes, linear)\n", 1ul << bits, 0u,
           (unsigned long)(sizeof(hlist_head) << bits));
}

// ---- records ----

unsigned dentry_type_for_inode(const inode* ci) {
    // The const is cast away because answers are remembered in the inode's operation flags, which
    // spares later calls the look through i_ops. A null inode gives the type of a negative entry.
    inode* i = (inode*)ci;
    if (!i) return DENTRY_MISS_TYPE;
    unsigned t;
    if (S_ISDIR(i->i_mode)) {
        // A directory whose operations have no lookup becomes an autodir; the positive answer is
        // cached, the negative one is tested afresh on the next call.
        if (!(i->i_op_flags & INODE_OPF_HAS_LOOKUP) && i->i_ops && i->i_ops->lookup)
            i->i_op_flags |= INODE_OPF_HAS_LOOKUP;
        t = (i->i_op_flags & INODE_OPF_HAS_LOOKUP) ? DENTRY_DIRECTORY_TYPE : DENTRY_AUTODIR_TYPE;
    } else if (i->i_op_flags & INODE_OPF_NO_FOLLOW) {
        t = S_ISREG(i->i_mode) ? DENTRY_REGULAR_TYPE : DENTRY_SPECIAL_TYPE;
    } else if (i->i_ops && i->i_ops->get_link) {
        t = DENTRY_SYMLINK_TYPE;
    } else {
        // Reached only when the inode has no get_link, so the flag lets the next call skip the
        // symlink test.
        i->i_op_flags |= INODE_OPF_NO_FOLLOW;
        t = S_ISREG(i->i_mode) ? DENTRY_REGULAR_TYPE : DENTRY_SPECIAL_TYPE;
    }
    if (i->i_attr_flags & INODE_FL_AUTOMOUNT) t |= DENTRY_NEEDS_AUTOMOUNT;
    return t;
}

// Condenses the operation table into entry flags, so that hot paths test one bit rather than
// follow d_ops. Operations such as iput, release, init and dname have no bit here; their callers
// test the pointers.
u32 dentry_ops_flags(const dentry_ops* ops) {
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

// The lock makes the read-modify-write whole: other code changes different bits of the same word
// under it.
void dentry_flags_set(dentry* d, u32 bits) {
    spinlock_guard g(&dcache_lock);
    d->d_flags |= bits;
}

void dentry_flags_clear(dentry* d, u32 bits) {
    spinlock_guard g(&dcache_lock);
    d->d_flags &= ~bits;
}

// New entries copy both values in dentry_alloc_bare, so entries allocated earlier keep the
// operations they had. Pointer and flags must change together, since code that sees an operation
// bit calls through d_ops without a null check.
void set_default_d_op(super_block* sb, const dentry_ops* ops) {
    sb->s_d_op = ops;
    sb->s_d_flags = (sb->s_d_flags & ~DENTRY_OP_MASK) | dentry_ops_flags(ops);
}

// Roots of a super block other than s_root (file-handle lookups).  Super
// blocks are zeroed at allocation: a null link is an empty list.
static list_head* sb_secondary_roots(super_block* sb) {
    // The head is set up on first use; callers go through here rather than touch s_roots directly.
    if (!sb->s_roots.next) INIT_LIST_HEAD(&sb->s_roots);
    return &sb->s_roots;
}

// Returns an entry with one reference, no inode, no hash chain and itself as parent, which is what
// IS_ROOT tests. A null name gives "/". Returns null if memory runs out or the file system's init
// refuses. It may sleep, so it is called without dcache_lock.
dentry* dentry_alloc_bare(super_block* sb, const hashed_name* name) {
    dentry* d = (dentry*)kmem_cache_zalloc(dentry_cache, GFP_KERNEL);
    if (!d) return nullptr;
    static const hashed_name slash = {0, 1, (const unsigned char*)"/"};
    if (!name) name = &slash;
    d->d_short_name[DENTRY_NAME_INLINE - 1] = 0;
    unsigned char* dst = d->d_short_name;
    // A length equal to DENTRY_NAME_INLINE already goes to a separate block, because the
    // terminating zero needs a byte too.
    if (name->len >= DENTRY_NAME_INLINE) {
        size_t size = sizeof(dentry_long_name) + (size_t)name->len + 1;
        // If the sum wraps, the largest possible size is requested instead of a small block that
        // the copy below would overrun.
        if (size < name->len) size = ~(size_t)0;
        auto* ln = (dentry_long_name*)kmalloc(size, GFP_KERNEL);
        if (!ln) {
            kmem_cache_free(dentry_cache, d);
            return nullptr;
        }
        atomic_set(&ln->refs, 1);
        dst = ln->name;
    }
    memcpy(dst, name->name, name->len);
    dst[name->len] = 0;
    // The text pointer is stored last in this triple and decides from now on whether the entry
    // counts as short-named or long-named.
    d->d_qname = {name->hash, name->len, dst};
    d->d_refs = 1;
    d->d_parent_dentry = d;
    d->d_super = sb;
    d->d_ops = sb ? sb->s_d_op : nullptr;
    d->d_flags = sb ? sb->s_d_flags : 0;
    INIT_LIST_HEAD(&d->d_lru_link);
    INIT_LIST_HEAD(&d->d_sibling);
    INIT_LIST_HEAD(&d->d_children_head);
    // A nonzero result from init undoes the allocation. Nobody else has seen the entry, so name
    // and entry are freed at once without a grace period, and because counting comes after this
    // point nothing has to be subtracted.
    if (d->d_ops && d->d_ops->init && d->d_ops->init(d)) {
        if (dentry_long_name* ln = long_name_of(d)) kfree(ln);
        kmem_cache_free(dentry_cache, d);
        return nullptr;
    }
    spinlock_guard g(&dcache_lock);
    dcache_nr_dentry++;
    return d;
}

dentry* dentry_alloc_anon(super_block* sb) { return dentry_alloc_bare(sb, nullptr); }

// A pseudo file with no name routine of its own file system reads as its
// name marked deleted ("/memfd:x (deleted)"): it has no place in any tree.
static const dentry_ops pseudo_dentry_ops = {.dname = pseudo_dname_deleted};

dentry* dentry_alloc_pseudo(super_block* sb, const hashed_name* name) {
    dentry* d = dentry_alloc_bare(sb, name);
    if (!d) return nullptr;
    // Pseudo entries are not found through the hash, so their memory may go as soon as the last
    // reference does, without a grace period.
    d->d_flags |= DENTRY_FREE_NOW;
    // Setting the pointer alone is enough: this table has only dname, for which dentry_ops_flags
    // has no bit.
    if (!d->d_ops) d->d_ops = &pseudo_dentry_ops;
    return d;
}

// Called with dcache_lock held. The child owns one reference on its parent, which
// dentry_kill_unused gives back; this keeps a parent alive as long as it has children. New
// children go to the front of the list.
static void d_attach_to_parent(dentry* parent, dentry* d) {
    parent->d_refs++;
    d->d_parent_dentry = parent;
    list_add(&d->d_sibling, &parent->d_children_head);
}

// Makes a placeholder that sits among a directory's children without being a name;
// dentry_walk_locked steps over entries with the cursor flag. Like a child it pins the directory
// until it is put.
dentry* dentry_alloc_cursor(dentry* dir) {
    dentry* d = dentry_alloc_anon(dir->d_super);
    if (!d) return nullptr;
    d->d_flags |= DENTRY_CURSOR | DENTRY_FREE_NOW;
    spinlock_guard g(&dcache_lock);
    d_attach_to_parent(dir, d);
    return d;
}

// The result is attached to its parent but not hashed, so lookups do not find it until d_add,
// d_rehash or the like inserts it.
dentry* d_alloc(dentry* parent, const hashed_name* name) {
    dentry* d = dentry_alloc_bare(parent->d_super, name);
    if (!d) return nullptr;
    spinlock_guard g(&dcache_lock);
    d_attach_to_parent(parent, d);
    return d;
}

dentry* d_alloc_name(dentry* parent, const char* name) {
    // The hash is in the low 32 bits and the length in the high 32: length 3 with hash 0x1234
    // comes as 0x0000000300001234.
    u64 hl = hashlen_string(parent, name);
    hashed_name q = {(u32)hl, (u32)(hl >> 32), (const unsigned char*)name};
    return d_alloc(parent, &q);
}

// With dcache_lock held: binds the inode, counting the entry out of the
// negative ones.
static void dentry_attach_inode(dentry* d, inode* i) {
    // Takes over the caller's inode reference; dentry_detach_inode gives it back later. The type
    // is computed before the change sequence opens, to keep the odd phase short.
    unsigned type = dentry_type_for_inode(i);
    if (d->d_flags & DENTRY_IN_LOOKUP) WARN(1, "WARNING: at fs/dcache line 2136\n");
    // Only entries on the LRU list and not claimed by a shrinker are in the negative count, so
    // only those are subtracted.
    if ((d->d_flags & (DENTRY_ON_LRU | DENTRY_ON_SHRINK_LIST)) == DENTRY_ON_LRU) dcache_nr_negative--;
    hlist_add_head(&d->d_alias_slot, &i->i_alias_head);
    // Odd from here to the second increment: a reader that sampled before or during the change
    // sees a different value afterwards and does not trust a mix of old type and new inode.
    d->d_change_seq++;
    d->d_inode_ref = i;
    d->d_flags = (d->d_flags & ~(DENTRY_TYPE_MASK | DENTRY_NEEDS_AUTOMOUNT)) | type;
    d->d_change_seq++;
    dentry_update_parent_watch(d);
}

// The entry must not have an inode yet. A null inode is accepted and leaves it negative. The inode
// reference passes to the entry.
void d_instantiate(dentry* d, inode* i) {
    BUG_ON(d->d_inode_ref);
    if (!i) return;
    spinlock_guard g(&dcache_lock);
    dentry_attach_inode(d, i);
}

void d_instantiate_new(dentry* d, inode* i) {
    BUG_ON(!d);
    BUG_ON(!i);
    {
        spinlock_guard g(&dcache_lock);
        dentry_attach_inode(d, i);
    }
    WARN_ON(!(i->i_state_bits & INODE_NEW));
    // Comes after the attach, so that whoever waits for the inode to lose its new state finds it
    // already bound to its entry.
    unlock_new_inode(i);
}

// Consumes the inode reference in either case: the root holds it on success, and iput drops it
// when the allocation fails. A null inode simply gives null, so a failed inode allocation can be
// passed straight in.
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

static void dentry_hash_insert(dentry* d) { hlist_add_head(&d->d_hash_link, d_hash(d->d_qname.hash)); }

void d_rehash(dentry* d) {
    spinlock_guard g(&dcache_lock);
    // Inserting an entry that is already on a chain would corrupt the chain, hence the test.
    if (d_unhashed(d)) dentry_hash_insert(d);
}

// Binds, hashes and pins in one locked step. The persistent flag stands for one extra reference,
// given back by d_make_discardable, d_genocide or the unmount walk, whichever clears the flag
// first. The caller's own reference is untouched and still has to be put.
dentry* d_make_persistent(dentry* d, inode* i) {
    WARN_ON(d->d_inode_ref);
    WARN_ON(!i);
    spinlock_guard g(&dcache_lock);
    if (i && !d->d_inode_ref) dentry_attach_inode(d, i);
    d->d_flags |= DENTRY_PERSISTENT;
    d->d_refs++;
    if (d_unhashed(d)) dentry_hash_insert(d);
    return d;
}

// Needs dcache_lock. The null pprev is what d_unhashed tests. Adding 2 keeps the sequence even but
// different, so a lock-free reader that found the entry beforehand fails its check.
void __d_drop(dentry* d) {
    if (d_unhashed(d)) return;
    hlist_del_init(&d->d_hash_link);
    d->d_hash_link.pprev = nullptr;
    d->d_change_seq += 2;
}

void d_drop(dentry* d) {
    spinlock_guard g(&dcache_lock);
    __d_drop(d);
}

// ---- lookup ----

static bool dentry_same_name(const dentry* d, const dentry* parent, const hashed_name* name) {
    // The parent's operations decide, since the directory sets the rule for names in it. The
    // compare operation returns 0 for a match; without one, length and bytes must be equal.
    if (parent->d_flags & DENTRY_OP_COMPARE)
        return parent->d_ops->compare(d, d->d_qname.len, (const char*)d->d_qname.name, name) == 0;
    return d->d_qname.len == name->len && memcmp(d->d_qname.name, name->name, name->len) == 0;
}

// The compare-slot form: the candidate's name is copied under its change
// sequence so that the slot sees a stable name.  Out of line, so that its
// name buffer and saved registers stay off the common search.
__attribute__((noinline)) static dentry* dcache_find_lockfree_cmp(const dentry* parent, const hashed_name* name, u32* seq) {
    for (hlist_node* n = READ_ONCE(d_hash(name->hash)->first); n; n = READ_ONCE(n->next)) {
        dentry* d = container_of(n, dentry, d_hash_link);
        if (d->d_parent_dentry != parent || d->d_qname.hash != name->hash || d_unhashed(d)) continue;
        unsigned char copy[256];
        unsigned len;
        u32 s;
        for (;;) {
            while ((s = READ_ONCE(d->d_change_seq)) & 1) barrier();
            len = READ_ONCE(d->d_qname.len);
            // Bounds the copy to 255 bytes plus the terminator, whatever length was read.
            if (len >= sizeof(copy)) len = sizeof(copy) - 1;
            memcpy(copy, d->d_qname.name, len);
            if (READ_ONCE(d->d_change_seq) == s) break;
        }
        copy[len] = 0;
        if (parent->d_ops->compare(d, len, (const char*)copy, name) == 0) {
            *seq = s;
            return d;
        }
    }
    return nullptr;
}

// Inside a read-side section: an uncounted entry and its change-sequence
// sample, which the caller checks before trusting what it read.
dentry* dcache_find_lockfree(const dentry* parent, const hashed_name* name, u32* seq) {
    if (parent->d_flags & DENTRY_OP_COMPARE) return dcache_find_lockfree_cmp(parent, name, seq);
    // Hash and length are compared as one 64-bit value, which rejects nearly all other entries
    // before the byte comparison.
    u64 want = ((u64)name->len << 32) | name->hash;
    for (hlist_node* n = READ_ONCE(d_hash(name->hash)->first); n; n = READ_ONCE(n->next)) {
        dentry* d = container_of(n, dentry, d_hash_link);
        // Sampled before parent and name are read; a change made after this point then shows up in
        // the caller's check. An odd sample is returned with its low bit cleared: 7 becomes 6, the
        // writer finishes at 8, and the comparison fails as it should. Dying entries are not
        // filtered out, so the caller must look at d_refs too.
        u32 s = READ_ONCE(d->d_change_seq);
        if (d->d_parent_dentry != parent) continue;
        if ((((u64)d->d_qname.len << 32) | d->d_qname.hash) != want) continue;
        if (memcmp(d->d_qname.name, name->name, name->len)) continue;
        if (d_unhashed(d)) continue;
        *seq = s & ~1u;
        return d;
    }
    return nullptr;
}

static dentry* __d_lookup(const dentry* parent, const hashed_name* name) {
    for (hlist_node* n = d_hash(name->hash)->first; n; n = n->next) {
        dentry* d = container_of(n, dentry, d_hash_link);
        if (d->d_qname.hash != name->hash) continue;
        // A negative count marks an entry being killed; taking a reference on it would not bring
        // it back.
        if (d->d_parent_dentry != parent || d_unhashed(d) || d->d_refs < 0) continue;
        if (!dentry_same_name(d, parent, name)) continue;
        // The entry may be on the LRU list and stays there; the next scan finds it in use and
        // takes it off.
        d->d_refs++;
        return d;
    }
    return nullptr;
}

dentry* dcache_find_locked(const dentry* parent, const hashed_name* name) {
    rcu_read_lock();
    spin_lock(&dcache_lock);
    dentry* d = __d_lookup(parent, name);
    spin_unlock(&dcache_lock);
    rcu_read_unlock();
    return d;
}

// A rename may move an entry between chains while it is searched: a miss
// during one is searched again.
dentry* d_lookup(const dentry* parent, const hashed_name* name) {
    for (;;) {
        u32 seq = rename_seq_read_begin();
        dentry* d = dcache_find_locked(parent, name);
        // A hit needs no check of the sequence because it was matched and referenced under the
        // lock; only a miss can be the false effect of a rename.
        if (d || READ_ONCE(dcache_rename_seq) == seq) return d;
    }
}

dentry* dcache_hash_and_lookup(dentry* dir, hashed_name* name) {
    // Overwrites the caller's hash. The file system's hash operation may then replace it, and its
    // negative return comes back as an error pointer, so the result can be null, an entry or an
    // error.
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

// Returns the parent with a reference, or the entry itself for a root. The first guess is read
// without the lock; the read-side section keeps its memory valid until the lock is taken.
dentry* dget_parent(dentry* d) {
    rcu_read_lock();
    u32 seq = READ_ONCE(d->d_change_seq);
    dentry* p = READ_ONCE(d->d_parent_dentry);
    {
        spinlock_guard g(&dcache_lock);
        // The guess holds only if the sequence is even and unchanged, meaning no move came between
        // the reads.
        if (p->d_refs > 0 && READ_ONCE(d->d_change_seq) == seq && !(seq & 1)) {
            p->d_refs++;
            rcu_read_unlock();
            return p;
        }
        p = d->d_parent_dentry;
        // Under the lock the parent cannot change, and the child's own reference keeps its count
        // above zero.
        BUG_ON(p->d_refs <= 0);
        p->d_refs++;
    }
    rcu_read_unlock();
    return p;
}

// Tries without the lock and repeats under it if the entry was changing. The number is cut to 32
// bits, and a parent without an inode gives 0.
u32 d_parent_ino(dentry* d) {
    rcu_read_lock();
    u32 seq = READ_ONCE(d->d_change_seq);
    inode* pi = READ_ONCE(d->d_parent_dentry)->d_inode_ref;
    u32 ino = pi ? (u32)pi->i_number : 0;
    if ((seq & 1) || READ_ONCE(d->d_change_seq) != seq) {
        spinlock_guard g(&dcache_lock);
        pi = d->d_parent_dentry->d_inode_ref;
        ino = pi ? (u32)pi->i_number : 0;
    }
    rcu_read_unlock();
    return ino;
}

// The snapshot survives a later rename: a long name is shared by taking a count on it, a short one
// is copied. It must be ended with release_dentry_name_snapshot, or the shared block is never
// freed.
void take_dentry_name_snapshot(dentry_name_snapshot* s, dentry* d) {
    spinlock_guard g(&dcache_lock);
    s->name.hash = d->d_qname.hash;
    s->name.len = d->d_qname.len;
    if (dentry_long_name* ln = long_name_of(d)) {
        atomic_inc(&ln->refs);
        s->name.name = ln->name;
    } else {
        memcpy(s->inline_name, d->d_short_name, DENTRY_NAME_INLINE);
        s->name.name = s->inline_name;
    }
}

void release_dentry_name_snapshot(dentry_name_snapshot* s) {
    // Only a pointer outside the inline buffer stands for a counted block, so a short snapshot
    // needs no work.
    if (s->name.name != s->inline_name)
        long_name_put((dentry_long_name*)(s->name.name - offsetof(dentry_long_name, name)));
}

// ---- temporary files, marks ----

int d_mark_tmpfile_name(file* f, const hashed_name* name) {
    dentry* d = f->path.dentry;
    // Rewriting the name in place is allowed only while the entry has a short name, no inode, no
    // hash chain and a real parent.
    if (long_name_of(d) || d->d_inode_ref || !d_unhashed(d) || IS_ROOT(d)) return -EINVAL;
    if (name->len >= DENTRY_NAME_INLINE) return -ENAMETOOLONG;
    spinlock_guard g(&dcache_lock);
    d->d_change_seq++;
    memcpy(d->d_short_name, name->name, name->len);
    d->d_short_name[name->len] = 0;
    d->d_qname.len = name->len;
    d->d_change_seq++;
    return 0;
}

void d_mark_tmpfile(file* f, inode* i) {
    dentry* d = f->path.dentry;
    BUG_ON(long_name_of(d) || d->d_inode_ref || !d_unhashed(d) || IS_ROOT(d));
    spinlock_guard g(&dcache_lock);
    d->d_change_seq++;
    // Names the file after its inode: number 42 gives "#42" with length 3. The longest result, a
    // 64-bit number of 20 digits plus the sign, has 21 characters.
    d->d_qname.len = (u32)snprintf((char*)d->d_short_name, DENTRY_NAME_INLINE, "#%llu", (unsigned long long)i->i_number);
    d->d_change_seq++;
}

void d_tmpfile(file* f, inode* i) {
    // The link count goes down first, so an inode created with one link has none and goes away
    // with its last reference. The name must be set before d_instantiate, because d_mark_tmpfile
    // insists on an entry without an inode.
    drop_nlink(i);
    mark_inode_dirty(i);
    d_mark_tmpfile(f, i);
    d_instantiate(f->path.dentry, i);
}

// Marks the present aliases so that dentry_retain lets them go at their last put, and marks the
// inode as well. Entries in use are not disturbed.
void d_mark_dontcache(inode* i) {
    spinlock_guard g(&dcache_lock);
    dentry* d;
    hlist_for_each_entry(d, &i->i_alias_head, d_alias_slot) d->d_flags |= DENTRY_DONT_CACHE;
    i->i_state_bits |= INODE_DONT_CACHE;
}

// Refuses with -ENOENT if the entry or an ancestor below the root is unhashed. This pairs with
// d_invalidate, which unhashes first and then looks for mountpoints: no new one can appear below
// it after that. An entry already marked gives -EBUSY. A root itself may be unhashed.
int dentry_set_mounted(dentry* d) {
    spinlock_guard g(&dcache_lock);
    rename_seq_write_begin();
    int ret = 0;
    for (dentry* p = d->d_parent_dentry; !IS_ROOT(p); p = p->d_parent_dentry)
        if (d_unhashed(p)) {
            ret = -ENOENT;
            break;
        }
    if (!ret) {
        if (!IS_ROOT(d) && d_unhashed(d))
            ret = -ENOENT;
        else if (d->d_flags & DENTRY_MOUNTED)
            ret = -EBUSY;
        else
            d->d_flags |= DENTRY_MOUNTED;
    }
    rename_seq_write_end();
    return ret;
}

unsigned long vfs_pressure_ratio(unsigned long v) {
    unsigned long p = vfs_cache_pressure, q = vfs_cache_pressure_denom;
    // Computes v * p / q in two parts, so that the full product v * p is not formed and cannot
    // overflow for large v. With v 250, p 150 and q 100: 150 * 2 + 150 * 50 / 100 = 375. The
    // sysctl minimum keeps q from becoming zero.
    return p * (v / q) + p * (v % q) / q;
}

// ---- release, LRU and shrinking ----

static void dentry_free_rcu(rcu_head* h) { kmem_cache_free(dentry_cache, container_of(h, dentry, d_rcu)); }

static void dentry_release_memory(dentry* d) {
    // By now the inode must be detached, the count negative and the entry on no list; anything
    // else means that someone can still reach this memory.
    WARN_ONCE(d->d_inode_ref, "dentry=%p d_flags=0x%x\n", d, d->d_flags);
    WARN_ONCE(d->d_refs >= 0, "dentry=%p d_flags=0x%x\n", d, d->d_flags);
    WARN_ONCE(d->d_flags & (DENTRY_ON_LRU | DENTRY_ON_SHRINK_LIST), "dentry=%p d_flags=0x%x\n", d, d->d_flags);
    dentry_long_name* ln = long_name_of(d);
    bool name_too = ln && atomic_fetch_add(-1, &ln->refs) == 1;
    // Entries with this flag skip the grace period, for the name block as well as for the entry.
    if ((d->d_flags & DENTRY_FREE_NOW)) {
        if (name_too) kfree(ln);
        kmem_cache_free(dentry_cache, d);
        return;
    }
    // Only the holder that dropped the last reference frees a shared long
    // name; readers may still see it until a grace period has passed.
    if (name_too) kfree_rcu(ln, rcu);
    call_rcu(&d->d_rcu, dentry_free_rcu);
}

// Adds at the tail, so the head is the entry unused the longest, where dcache_lru_walk starts.
// Parking adds no reference: a listed entry may have a count of zero.
static void dentry_lru_add(dentry* d) {
    WARN_ONCE(d->d_flags & (DENTRY_ON_LRU | DENTRY_ON_SHRINK_LIST), "dentry=%p d_flags=0x%x\n", d, d->d_flags);
    d->d_flags |= DENTRY_ON_LRU;
    dcache_nr_unused++;
    if (d_is_negative(d)) dcache_nr_negative++;
    list_add_tail(&d->d_lru_link, &d->d_super->s_dentry_lru);
    d->d_super->s_dentry_lru_count++;
}

static void dentry_lru_del(dentry* d) {
    // An entry claimed by a shrinker is linked on that shrinker's private list, so it must not be
    // unlinked or counted here.
    if ((d->d_flags & (DENTRY_ON_LRU | DENTRY_ON_SHRINK_LIST)) != DENTRY_ON_LRU) {
        WARN(1, "WARNING: at fs/dcache line 514\n");
        return;
    }
    d->d_flags &= ~DENTRY_ON_LRU;
    dcache_nr_unused--;
    if (d_is_negative(d)) dcache_nr_negative--;
    list_del_init(&d->d_lru_link);
    d->d_super->s_dentry_lru_count--;
}

// Off the super block's list onto a private one (list walks of shrinkers).
static void dentry_lru_to_shrink(dentry* d, list_head* list) {
    WARN_ONCE((d->d_flags & (DENTRY_ON_LRU | DENTRY_ON_SHRINK_LIST)) != DENTRY_ON_LRU, "dentry=%p d_flags=0x%x\n",
              d, d->d_flags);
    // The LRU flag stays set beside the shrink flag, and the entry remains in the unused count
    // until shrink_dentry_list_locked takes it off. The super block's count and the negative count
    // give it up now.
    d->d_flags |= DENTRY_ON_SHRINK_LIST;
    if (d_is_negative(d)) dcache_nr_negative--;
    list_move(&d->d_lru_link, list);
    d->d_super->s_dentry_lru_count--;
}

// Called with dcache_lock held. Returns false for an entry that is in use, dying or already
// claimed by another shrinker; the caller may not touch its list link then. Leaving the LRU list
// lowers the unused count and joining the private one raises it again, so an entry that was listed
// leaves that total unchanged.
bool __move_to_shrink_list(dentry* d, list_head* list) {
    if (d->d_refs != 0 || (d->d_flags & DENTRY_ON_SHRINK_LIST)) return false;
    if (d->d_flags & DENTRY_ON_LRU) dentry_lru_del(d);
    WARN_ONCE(d->d_flags & (DENTRY_ON_LRU | DENTRY_ON_SHRINK_LIST), "dentry=%p d_flags=0x%x\n", d, d->d_flags);
    list_add(&d->d_lru_link, list);
    d->d_flags |= DENTRY_ON_LRU | DENTRY_ON_SHRINK_LIST;
    dcache_nr_unused++;
    return true;
}

// With dcache_lock held: whether an unreferenced entry stays cached; a
// kept entry is on the LRU list afterwards.
static bool dentry_retain(dentry* d, bool locked) {
    if (d_unhashed(d)) return false;
    if (d->d_flags & DENTRY_DISCONNECTED) return false;
    if (d->d_flags & DENTRY_OP_DELETE) {
        // A nonzero answer from d_delete means the file system does not want the entry kept.
        if (!locked || d->d_ops->d_delete(d)) return false;
    }
    if (d->d_flags & DENTRY_DONT_CACHE) return false;
    // The first release puts the entry on the LRU list without the referenced bit. A release while
    // it is still listed sets the bit, which earns it one more round in dentry_lru_isolate.
    if (!(d->d_flags & DENTRY_ON_LRU)) {
        if (!locked) return false;
        dentry_lru_add(d);
    } else if (!(d->d_flags & DENTRY_REFERENCED)) {
        if (!locked) return false;
        d->d_flags |= DENTRY_REFERENCED;
    }
    return true;
}

// Both locks held (here: dcache_lock); dropped around the inode release
// and taken again before returning.
static void dentry_detach_inode(dentry* d) {
    inode* i = d->d_inode_ref;
    // The sequence is odd while type, inode pointer and alias link change, as in
    // dentry_attach_inode.
    d->d_change_seq++;
    d->d_flags &= ~(DENTRY_TYPE_MASK | DENTRY_NEEDS_AUTOMOUNT);
    d->d_inode_ref = nullptr;
    // Still on the LRU list but now without an inode, so it joins the negative count.
    if ((d->d_flags & (DENTRY_ON_LRU | DENTRY_ON_SHRINK_LIST)) == DENTRY_ON_LRU) dcache_nr_negative++;
    hlist_del_init(&d->d_alias_slot);
    d->d_change_seq++;
    // Releasing the inode may sleep. The entry itself survives the unlocked stretch because it is
    // either already marked dying or held by the caller's reference, but other state read before
    // the call may have changed.
    spin_unlock(&dcache_lock);
    if (!i->i_nlink) fsnotify_inode_removed(i);
    // A file system with its own iput operation takes over the inode reference and has to drop it.
    if (d->d_ops && d->d_ops->iput)
        d->d_ops->iput(d, i);
    else
        iput(i);
    spin_lock(&dcache_lock);
}

// Lives on the stack of a task waiting for a dying entry to be gone; the links form a list hanging
// off that entry.
struct dentry_kill_waiter {
    dentry_kill_waiter* next;
    completion done;
};

// Borrows the alias link as list head. That works because the alias link is cleared before the
// lock is first dropped in a kill, so whoever sees a negative count finds the field free.
static dentry_kill_waiter** kill_waiters(dentry* d) { return (dentry_kill_waiter**)&d->d_alias_slot.next; }

// Kills an unreferenced entry (dcache_lock held, and held again on
// return); returns its parent when the parent is left unreferenced.
static dentry* dentry_kill_unused(dentry* d) {
    // An entry referenced again since it was chosen is left alone.
    if (d->d_refs != 0) return nullptr;
    // From here on lookups pass the entry by and a second kill stops at the test above, even while
    // the lock is dropped below.
    d->d_refs = -128;
    // The prune operation runs before the entry leaves its hash chain and loses its inode, so it
    // can still see both.
    if (d->d_flags & DENTRY_OP_PRUNE) d->d_ops->prune(d);
    if ((d->d_flags & (DENTRY_ON_LRU | DENTRY_ON_SHRINK_LIST)) == DENTRY_ON_LRU) dentry_lru_del(d);
    __d_drop(d);
    if (d->d_inode_ref) dentry_detach_inode(d);
    dcache_nr_dentry--;
    if (d->d_ops && d->d_ops->release) {
        spin_unlock(&dcache_lock);
        d->d_ops->release(d);
        spin_lock(&dcache_lock);
    }
    // Read before the entry's memory may be released further down.
    dentry* parent = IS_ROOT(d) ? nullptr : d->d_parent_dentry;
    d->d_flags |= DENTRY_KILLED;
    dentry_kill_waiter* w = *kill_waiters(d);
    *kill_waiters(d) = nullptr;
    d->d_alias_slot.pprev = nullptr;
    // The next link is read before complete, since a woken task may leave the function whose stack
    // holds the waiter.
    while (w) {
        dentry_kill_waiter* next = w->next;
        complete(&w->done);
        w = next;
    }
    // The entry stays among its parent's children until now, which is how a tree walk can find a
    // dying entry and wait for it.
    list_del_init(&d->d_sibling);
    // An entry on a shrink list is still linked there; the owner of that list sees the killed flag
    // and releases the memory.
    if (!(d->d_flags & DENTRY_ON_SHRINK_LIST)) dentry_release_memory(d);
    if (!parent) return nullptr;
    // Gives back the reference taken in d_attach_to_parent. If it was the last one, the caller
    // decides whether the parent is kept or killed too.
    if (--parent->d_refs > 0) return nullptr;
    return parent;
}

static void dput_finish(dentry* d) {
    // Climbs towards the root: a parent whose last reference was the dead child is either kept on
    // the LRU list or killed in the next turn.
    while ((d = dentry_kill_unused(d)))
        if (dentry_retain(d, true)) break;
}

// The lock-free decrement is not available here: the locked path always
// runs.  Returns true when nothing more is to be done.
static bool dput_fast(dentry* d) {
    // A put without a matching reference is reported and otherwise ignored, so the count is not
    // driven into the values that mean dying.
    if (d->d_refs <= 0) {
        WARN_ONCE(1, "WARNING: at fs/dcache line 949\n");
        return true;
    }
    if (--d->d_refs > 0) return true;
    return dentry_retain(d, true);
}

// The caller's reference keeps the entry until the lock is held; killing
// it may release its inode, which can sleep (eviction reads bitmaps), so no
// read-side section is held across.
void dput(dentry* d) {
    if (!d) return;
    spin_lock(&dcache_lock);
    if (!dput_fast(d)) dput_finish(d);
    spin_unlock(&dcache_lock);
}

// Instead of killing the entry, leaves it on the caller's list, so that many can be collected and
// killed together by shrink_dentry_list. The entry must not be null.
void dput_onto_list(dentry* d, list_head* list) {
    spinlock_guard g(&dcache_lock);
    if (!dput_fast(d)) __move_to_shrink_list(d, list);
}

void d_make_discardable(dentry* d) {
    spin_lock(&dcache_lock);
    // Without the flag there is no extra reference to give back, so a second call does nothing.
    if (!(d->d_flags & DENTRY_PERSISTENT)) {
        spin_unlock(&dcache_lock);
        return;
    }
    d->d_flags &= ~DENTRY_PERSISTENT;
    if (!dput_fast(d)) dput_finish(d);
    spin_unlock(&dcache_lock);
}

static void shrink_dentry_list_locked(list_head* list) {
    // The list is looked at afresh in each turn because a kill may drop the lock. Taking from the
    // tail, while __move_to_shrink_list adds at the front, handles those entries in the order they
    // were collected.
    while (!list_empty(list)) {
        dentry* d = list_last_entry(list, dentry, d_lru_link);
        WARN_ONCE((d->d_flags & (DENTRY_ON_LRU | DENTRY_ON_SHRINK_LIST)) != (DENTRY_ON_LRU | DENTRY_ON_SHRINK_LIST),
                  "dentry=%p d_flags=0x%x\n", d, d->d_flags);
        list_del_init(&d->d_lru_link);
        d->d_flags &= ~(DENTRY_ON_LRU | DENTRY_ON_SHRINK_LIST);
        dcache_nr_unused--;
        // Someone else killed the entry while it was on this list; only its memory is left to
        // release.
        if (d->d_flags & DENTRY_KILLED) {
            dentry_release_memory(d);
            continue;
        }
        // An entry that has gained a reference is not killed and is merely off the list now; its
        // next put can park it again. Parents left without references are killed as well, with no
        // question to dentry_retain.
        while ((d = dentry_kill_unused(d))) {}
    }
}

void shrink_dentry_list(list_head* list) {
    spinlock_guard g(&dcache_lock);
    shrink_dentry_list_locked(list);
}

static lru_walk_answer dentry_lru_isolate(dentry* d, list_head* list) {
    // Lookups leave entries on the LRU list when they take a reference, so used ones are weeded
    // out here.
    if (d->d_refs) {
        dentry_lru_del(d);
        return lru_walk_removed;
    }
    // Second chance: the bit is cleared and the entry goes to the tail, so it is taken only if it
    // is not used again before the scan returns to it.
    if (d->d_flags & DENTRY_REFERENCED) {
        d->d_flags &= ~DENTRY_REFERENCED;
        return lru_walk_rotate;
    }
    dentry_lru_to_shrink(d, list);
    return lru_walk_removed;
}

// Claims entries whether used or not; shrink_dentry_list_locked later just unlinks the used ones.
static lru_walk_answer dentry_lru_isolate_all(dentry* d, list_head* list) {
    dentry_lru_to_shrink(d, list);
    return lru_walk_removed;
}

// Hands up to nr entries of the super block's LRU list, oldest first, to
// the isolate callback; returns how many it moved to the private list.
static unsigned long dcache_lru_walk(super_block* sb, lru_walk_answer (*isolate)(dentry*, list_head*),
                                     list_head* list, unsigned long nr) {
    unsigned long moved = 0;
    // The budget counts entries looked at, not entries moved. With nr 3 and a used, a recently
    // referenced and an idle entry at the head, all three are visited and 1 is returned.
    while (nr-- && !list_empty(&sb->s_dentry_lru)) {
        dentry* d = list_first_entry(&sb->s_dentry_lru, dentry, d_lru_link);
        bool listed = false;
        switch (isolate(d, list)) {
            case lru_walk_rotate:
                list_move_tail(&d->d_lru_link, &sb->s_dentry_lru);
                break;
            default:
                // Entries that were only taken off the LRU list, because they are in use, do not
                // count as moved.
                listed = d->d_flags & DENTRY_ON_SHRINK_LIST;
                break;
        }
        if (listed) moved++;
    }
    return moved;
}

unsigned long dcache_prune_sb(super_block* sb, shrink_control* sc) {
    LIST_HEAD(dispose);
    spinlock_guard g(&dcache_lock);
    unsigned long freed = dcache_lru_walk(sb, dentry_lru_isolate, &dispose, sc->nr_to_scan);
    shrink_dentry_list_locked(&dispose);
    return freed;
}

void shrink_dcache_sb(super_block* sb) {
    spinlock_guard g(&dcache_lock);
    // Works in batches of up to 1024 until the count is zero. Entries parked while a kill had the
    // lock dropped are caught by a later turn.
    while (sb->s_dentry_lru_count) {
        LIST_HEAD(dispose);
        dcache_lru_walk(sb, dentry_lru_isolate_all, &dispose, 1024);
        shrink_dentry_list_locked(&dispose);
    }
}

// ---- tree walks ----

enum d_walk_ret { D_WALK_CONTINUE = 0, D_WALK_QUIT = 1, D_WALK_NORETRY = 2, D_WALK_SKIP = 3 };

// Visits start and everything below it, parents before children.  The
// callbacks run with dcache_lock held and never drop it, so nothing moves
// or dies under the walk.
static void dentry_walk_locked(dentry* start, void* data, d_walk_ret (*cb)(void*, dentry*)) {
    // Goes depth first without recursion: dir and next are the whole position, and parent links
    // lead back up, so a deep tree costs no stack.
    u32 seq = rename_seq_read_begin();
    if (start->d_flags & DENTRY_CURSOR) return;
    d_walk_ret r = cb(data, start);
    if (r == D_WALK_QUIT || r == D_WALK_SKIP) return;
    dentry* dir = start;
    list_head* next = dir->d_children_head.next;
    for (;;) {
        // Descending replaces dir and next, and this same loop then runs over the child's
        // children.
        while (next != &dir->d_children_head) {
            dentry* d = container_of(next, dentry, d_sibling);
            next = next->next;
            if (d->d_flags & DENTRY_CURSOR) continue;
            r = cb(data, d);
            if (r == D_WALK_QUIT) return;
            if (r == D_WALK_SKIP) continue;
            if (!list_empty(&d->d_children_head)) {
                dir = d;
                next = d->d_children_head.next;
            }
        }
        if (dir == start) break;
        dentry* child = dir;
        dir = child->d_parent_dentry;
        if (READ_ONCE(dcache_rename_seq) != seq) return;
        // Resumes behind the subtree just finished, passing over siblings already killed.
        next = child->d_sibling.next;
        while (next != &dir->d_children_head && (container_of(next, dentry, d_sibling)->d_flags & DENTRY_KILLED))
            next = next->next;
    }
}

// The callback returns the values of d_walk_ret as integers. It runs with dcache_lock held, so it
// may neither sleep nor call functions that take the lock, such as dget or dput.
void dentry_walk(dentry* start, void* data, int (*cb)(void*, dentry*)) {
    spinlock_guard g(&dcache_lock);
    dentry_walk_locked(start, data, (d_walk_ret(*)(void*, dentry*))cb);
}

struct collect_data {
    dentry* start;
    // The first pass uses found and the second uses victim. They share storage, so victim is reset
    // before the second walk.
    union {
        long found;
        dentry* victim;
    };
    list_head dispose;
};

static d_walk_ret collect_after(collect_data* data) {
    // With nothing collected the walk goes on. Once something is on the list it may stop early for
    // a waiting task, because dcache_shrink_subtree kills what it has and walks again.
    if (list_empty(&data->dispose)) return D_WALK_CONTINUE;
    return need_resched() ? D_WALK_QUIT : D_WALK_NORETRY;
}

static d_walk_ret collect_unused(void* arg, dentry* d) {
    auto* data = (collect_data*)arg;
    if (d == data->start) return D_WALK_CONTINUE;
    // Counts unused and dying entries even when they cannot be moved because another shrinker has
    // them. A nonzero count with an empty list thus tells the caller that somebody else's work is
    // still pending.
    if (d->d_refs <= 0) {
        __move_to_shrink_list(d, &data->dispose);
        data->found++;
    }
    return collect_after(data);
}

static d_walk_ret collect_unused_umount(void* arg, dentry* d) {
    // The pin goes first, so an entry held only by it reaches zero and is collected in the same
    // visit. The starting entry loses its pin as well.
    if (d->d_flags & DENTRY_PERSISTENT) {
        d->d_flags &= ~DENTRY_PERSISTENT;
        d->d_refs--;
    }
    return collect_unused(arg, d);
}

static d_walk_ret collect_unused_victim(void* arg, dentry* d) {
    auto* data = (collect_data*)arg;
    if (d == data->start) return D_WALK_CONTINUE;
    if (d->d_refs <= 0) {
        // Unused but on another shrinker's list: the caller can kill it without touching that
        // list.
        if (!__move_to_shrink_list(d, &data->dispose) && d->d_refs == 0 && (d->d_flags & DENTRY_ON_SHRINK_LIST)) {
            data->victim = d;
            return D_WALK_QUIT;
        }
        // Already being killed by another task that has dropped the lock; the caller has to wait
        // for it.
        if (d->d_refs < 0 && !(d->d_flags & DENTRY_KILLED)) {
            data->victim = d;
            return D_WALK_QUIT;
        }
    }
    return collect_after(data);
}

static void dcache_shrink_subtree(dentry* parent, bool umount) {
    spinlock_guard g(&dcache_lock);
    for (;;) {
        collect_data data;
        data.start = parent;
        data.found = 0;
        INIT_LIST_HEAD(&data.dispose);
        dentry_walk_locked(parent, &data, umount ? collect_unused_umount : collect_unused);
        // Killing what was collected may drop the lock and may free parents for collection, so the
        // tree is walked again from the top.
        if (!list_empty(&data.dispose)) {
            shrink_dentry_list_locked(&data.dispose);
            continue;
        }
        // Nothing unused or dying is left below the parent; entries still in use stay.
        if (!data.found) break;
        data.victim = nullptr;
        dentry_walk_locked(parent, &data, collect_unused_victim);
        dentry_kill_waiter w;
        bool waiting = false;
        if (dentry* v = data.victim) {
            if (v->d_refs < 0) {
                // The waiter is queued under the lock that the killer needs before it completes
                // its waiters, so the wakeup cannot be missed. The sleep itself comes after the
                // lock is dropped.
                w.next = *kill_waiters(v);
                init_completion(&w.done);
                *kill_waiters(v) = &w;
                waiting = true;
            } else {
                // Another shrinker owns it: kill it here, its owner frees it.
                while ((v = dentry_kill_unused(v))) {}
            }
        }
        // The second walk may have collected entries before it met its victim; they are killed
        // before this task sleeps.
        shrink_dentry_list_locked(&data.dispose);
        if (waiting) {
            spin_unlock(&dcache_lock);
            wait_for_completion(&w.done);
            spin_lock(&dcache_lock);
        }
        if (!data.victim && !waiting) break;
    }
}

void shrink_dcache_parent(dentry* parent) { dcache_shrink_subtree(parent, false); }

static d_walk_ret find_mountpoint_below(void* arg, dentry* d) {
    if (d_mountpoint(d)) {
        // The reference keeps the entry alive after the walk's lock is dropped; d_invalidate puts
        // it.
        d->d_refs++;
        *(dentry**)arg = d;
        return D_WALK_QUIT;
    }
    return D_WALK_CONTINUE;
}

void d_invalidate(dentry* d) {
    {
        spinlock_guard g(&dcache_lock);
        if (d_unhashed(d)) return;
        // Unhashing first stops new lookups from finding the entry and makes dentry_set_mounted
        // fail below it. Only then can the subtree be emptied and its mounts removed without new
        // ones turning up.
        __d_drop(d);
        if (d_is_negative(d)) return;
    }
    shrink_dcache_parent(d);
    bool handled = false;
    for (;;) {
        dentry* victim = nullptr;
        {
            spinlock_guard g(&dcache_lock);
            dentry_walk_locked(d, &victim, find_mountpoint_below);
        }
        if (!victim) {
            // Mounts pinned their mountpoints during the first shrink, so once any were detached
            // the subtree is shrunk again.
            if (handled) shrink_dcache_parent(d);
            return;
        }
        mount_detach_all_at(victim);
        handled = true;
        dput(victim);
    }
}

// Drops every hashed name of an inode from the cache (their subtrees too).
void d_invalidate_aliases(inode* i) {
    for (;;) {
        dentry* d = nullptr;
        {
            spinlock_guard g(&dcache_lock);
            // Starts from the head each time, because d_invalidate runs without the lock and the
            // list may change. Progress is certain for an alias once it is unhashed, since the
            // search skips it.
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

void d_prune_aliases(inode* i) {
    LIST_HEAD(dispose);
    spinlock_guard g(&dcache_lock);
    dentry* d;
    hlist_for_each_entry(d, &i->i_alias_head, d_alias_slot) {
        // Moving an entry to the private list leaves its alias link alone, so the loop stays
        // valid; the kills, which do unlink aliases, wait until after it.
        if (!(d->d_flags & DENTRY_FREE_NOW)) __move_to_shrink_list(d, &dispose);
    }
    shrink_dentry_list_locked(&dispose);
}

struct check_mount {
    mount* mnt;
    int mounted;
};

static d_walk_ret path_check_mount(void* arg, dentry* d) {
    auto* info = (check_mount*)arg;
    if (!d_mountpoint(d)) return D_WALK_CONTINUE;
    mount* c;
    list_for_each_entry(c, &info->mnt->mnt_mounts, mnt_child) {
        // The mountpoint flag belongs to the entry, which several mounts may show. Only a child of
        // this very mount that is not being unmounted counts.
        if (c->mnt_mountpoint == d && !(c->mnt_flags & MF_SYNC_UMOUNT)) {
            info->mounted = 1;
            return D_WALK_QUIT;
        }
    }
    return D_WALK_CONTINUE;
}

int path_has_submounts(const path* p) {
    check_mount info = {p->mnt, 0};
    spinlock_guard g(&dcache_lock);
    dentry_walk_locked(p->dentry, &info, path_check_mount);
    return info.mounted;
}

static d_walk_ret dentry_umount_check(void* arg, dentry* d) {
    dentry* root = (dentry*)arg;
    // An entry with children is held by them, so only the leaves are judged. The root may keep the
    // one reference that shrink_dcache_one_tree is about to drop; any other survivor is reported
    // as still in use.
    if (!list_empty(&d->d_children_head)) return D_WALK_CONTINUE;
    if (d == root && d->d_refs == 1) return D_WALK_CONTINUE;
    inode* i = d->d_inode_ref;
    printk(KERN_ERR "BUG: Dentry %p{i=%llx,n=%s}  still in use (%d) [unmount of %s %s]\n", d,
           i ? (unsigned long long)i->i_number : 0ull, d->d_qname.name, d->d_refs, d->d_super->s_type->name,
           d->d_super->s_id);
    WARN_ON(1);
    return D_WALK_CONTINUE;
}

static void shrink_dcache_one_tree(dentry* root) {
    dcache_shrink_subtree(root, true);
    {
        spinlock_guard g(&dcache_lock);
        dentry_walk_locked(root, root, dentry_umount_check);
    }
    // Uses up one reference on the root. Unhashing first makes dentry_retain refuse it, so the put
    // kills the root rather than parking it on the LRU list.
    d_drop(root);
    dput(root);
}

void dcache_shrink_at_umount(super_block* sb) {
    WARN(!(READ_ONCE(sb->s_umount.count) & RWSEM_WRITER_LOCKED), "WARNING: at include/orvex/rwsem line 87\n");
    dentry* root = sb->s_root;
    // Cleared first, so the dying tree can no longer be reached through the super block.
    sb->s_root = nullptr;
    if (root) shrink_dcache_one_tree(root);
    list_head* roots = sb_secondary_roots(sb);
    for (;;) {
        spin_lock(&dcache_lock);
        if (list_empty(roots)) {
            spin_unlock(&dcache_lock);
            return;
        }
        dentry* d = list_first_entry(roots, dentry, d_sibling);
        if (d->d_refs >= 0) {
            // This is the reference that shrink_dcache_one_tree drops. Killing the root takes it
            // off the list through its sibling link.
            d->d_refs++;
            spin_unlock(&dcache_lock);
            shrink_dcache_one_tree(d);
            continue;
        }
        // The first root is being killed by another task: wait until it has left the list, then
        // look again.
        dentry_kill_waiter w;
        w.next = *kill_waiters(d);
        init_completion(&w.done);
        *kill_waiters(d) = &w;
        spin_unlock(&dcache_lock);
        wait_for_completion(&w.done);
    }
}

// Removing a name: an entry only this caller uses loses its inode in
// place and stays as a negative entry; otherwise it is unhashed.
void d_delete(dentry* d) {
    spinlock_guard g(&dcache_lock);
    if (d->d_refs == 1 && d->d_inode_ref) {
        // With the policy set, the name is unhashed too, so the emptied entry is not found again
        // as a negative one.
        if (dentry_negative_policy) __d_drop(d);
        // The name may be reused for something new, so the ban on mounting does not carry over.
        d->d_flags &= ~DENTRY_NO_MOUNT;
        dentry_detach_inode(d);
    } else {
        __d_drop(d);
    }
}

// ---- moving, splicing and parallel lookup ----

// The candidate's child on the way up from d, or null.
static dentry* dentry_ancestor(dentry* a, dentry* d) {
    // For a = /x and d = /x/y/z this returns y. An entry is not its own ancestor: a equal to d
    // gives null unless a lies further up.
    while (!IS_ROOT(d)) {
        if (d->d_parent_dentry == a) return d;
        d = d->d_parent_dentry;
    }
    return nullptr;
}

bool is_subdir(dentry* d, dentry* ancestor) {
    // An entry counts as lying below itself.
    if (d == ancestor) return true;
    spinlock_guard g(&dcache_lock);
    return dentry_ancestor(ancestor, d) != nullptr;
}

bool d_ancestor_of(const dentry* ancestor, const dentry* d) { return is_subdir((dentry*)d, (dentry*)ancestor); }

static hlist_head in_lookup_hashtable[DCACHE_LOOKUP_BUCKETS];

static hlist_head* in_lookup_hash(const dentry* parent, u32 hash) {
    // Parent and name hash are mixed, so equal names in different directories spread out. The
    // shift by 22 leaves ten bits, an index from 0 to 1023.
    u32 h = ((u32)((unsigned long)parent / 32) + hash) * 0x61C88647u;
    return &in_lookup_hashtable[h >> 22];
}

static u32* dir_add_seq(inode* dir) { return &dir->i_dir_seq; }

static u32 dir_add_begin(inode* dir) {
    u32* seq = dir_add_seq(dir);
    for (;;) {
        u32 n = READ_ONCE(*seq);
        // Waits for an even value and makes it odd in one atomic step, so a directory has one add
        // at a time. The even value is returned for dir_add_end, which stores it plus 2: 4 goes to
        // 5 and then to 6.
        if (!(n & 1) && __atomic_compare_exchange_n(seq, &n, n + 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            return n;
        barrier();
    }
}

static void dir_add_end(inode* dir, u32 n) { __atomic_store_n(dir_add_seq(dir), n + 2, __ATOMIC_RELEASE); }

static void dentry_lookup_unhash(dentry* d) {
    d->d_flags &= ~DENTRY_IN_LOOKUP;
    // The alias link serves the in-lookup table first and the inode's alias list later, so it must
    // be free before dentry_attach_inode uses it.
    hlist_del_init(&d->d_alias_slot);
    d->d_alias_slot.next = nullptr;
    d->d_alias_slot.pprev = nullptr;
}

static void dentry_wake_lookup_waiters(dentry* d) {
    // The flag is set by waiters before they sleep; without it nobody needs waking.
    if (d->d_flags & DENTRY_LOOKUP_WAITED) {
        d->d_flags &= ~DENTRY_LOOKUP_WAITED;
        wake_up_var(d);
    }
}

// Ends a parallel lookup that did not lead to an add, for instance when an existing alias was used
// instead. Does nothing if the lookup has already ended.
void __d_lookup_unhash_wake(dentry* d) {
    spinlock_guard g(&dcache_lock);
    if (!(d->d_flags & DENTRY_IN_LOOKUP)) return;
    dentry_lookup_unhash(d);
    dentry_wake_lookup_waiters(d);
}

// Lets one task look a name up while others asking for it wait. Returns either a referenced entry
// that is already in the cache or the new one still flagged DENTRY_IN_LOOKUP. In the second case
// the caller owns the lookup and must end it with d_add, d_splice_alias or __d_lookup_unhash_wake,
// or the waiters sleep on.
dentry* d_alloc_parallel(dentry* parent, const hashed_name* name) {
    dentry* n = dentry_alloc_bare(parent->d_super, name);
    if (!n) return (dentry*)ERR_PTR(-ENOMEM);
    inode* dir = parent->d_inode_ref;
    spin_lock(&dcache_lock);
    // The new entry is made ready before the search because allocation may sleep; if it turns out
    // not to be needed it is simply put.
    n->d_flags |= DENTRY_IN_LOOKUP | (parent->d_flags & DENTRY_DISCONNECTED);
    d_attach_to_parent(parent, n);
    spin_unlock(&dcache_lock);
    for (;;) {
        // Sampled before the hash search. A finished lookup moves its entry from the in-lookup
        // table to the hash, and without this sample both searches could miss it.
        u32 add_seq = READ_ONCE(*dir_add_seq(dir));
        u32 rseq = rename_seq_read_begin();
        rcu_read_lock();
        u32 dseq;
        spin_lock(&dcache_lock);
        dentry* hit = dcache_find_lockfree(parent, name, &dseq);
        if (hit) {
            if (hit->d_refs < 0) {
                spin_unlock(&dcache_lock);
                rcu_read_unlock();
                continue;
            }
            hit->d_refs++;
            bool stale = READ_ONCE(hit->d_change_seq) != dseq;
            spin_unlock(&dcache_lock);
            rcu_read_unlock();
            if (stale) {
                // The put takes dcache_lock itself, which is why the lock is dropped first.
                dput(hit);
                continue;
            }
            dput(n);
            return hit;
        }
        // A miss counts only if neither a rename nor an add in this directory overlapped the
        // search.
        if (READ_ONCE(dcache_rename_seq) != rseq || (add_seq & 1) || READ_ONCE(*dir_add_seq(dir)) != add_seq) {
            spin_unlock(&dcache_lock);
            rcu_read_unlock();
            continue;
        }
        hlist_head* b = in_lookup_hash(parent, name->hash);
        dentry* other = nullptr;
        for (hlist_node* p = b->first; p; p = p->next) {
            dentry* d = container_of(p, dentry, d_alias_slot);
            if (d->d_qname.hash == name->hash && d->d_parent_dentry == parent && dentry_same_name(d, parent, name)) {
                other = d;
                break;
            }
        }
        if (!other) {
            // Nobody else is looking this name up: publishing the new entry under the same lock
            // makes later callers find it and wait.
            hlist_add_head(&n->d_alias_slot, b);
            spin_unlock(&dcache_lock);
            rcu_read_unlock();
            return n;
        }
        rcu_read_unlock();
        if (other->d_refs < 0) {
            spin_unlock(&dcache_lock);
            continue;
        }
        // Keeps the other task's entry alive while this one sleeps.
        other->d_refs++;
        while (other->d_flags & DENTRY_IN_LOOKUP) {
            // Set under the lock before sleeping, so the finishing task knows that it has to wake
            // someone.
            other->d_flags |= DENTRY_LOOKUP_WAITED;
            spin_unlock(&dcache_lock);
            wait_var_event(other, !(READ_ONCE(other->d_flags) & DENTRY_IN_LOOKUP));
            spin_lock(&dcache_lock);
        }
        // The lookup may have failed, or the entry may have been renamed or unhashed since, so
        // parent, name and hashing are checked again. If they differ, the whole search starts
        // over.
        bool same = other->d_qname.hash == name->hash && other->d_parent_dentry == parent && !d_unhashed(other) &&
                    dentry_same_name(other, parent, name);
        spin_unlock(&dcache_lock);
        if (same) {
            dput(n);
            return other;
        }
        dput(other);
    }
}

// With dcache_lock held.  The dentry ends a parallel lookup when it was in
// one, inside the directory's add bracket.
static void dentry_add_locked(dentry* d, inode* i, const dentry_ops* ops) {
    inode* dir = nullptr;
    u32 n = 0;
    if (d->d_flags & DENTRY_IN_LOOKUP) {
        dir = d->d_parent_dentry->d_inode_ref;
        // From here to dir_add_end the directory's sequence is odd. The entry leaves the in-lookup
        // table and enters the hash inside this bracket, so d_alloc_parallel does not mistake the
        // gap for a missing name.
        n = dir_add_begin(dir);
        dentry_lookup_unhash(d);
    }
    if (ops) {
        WARN_ONCE(d->d_ops, "WARNING: at fs/dcache line 2083\n");
        WARN_ONCE(d->d_flags & DENTRY_OP_MASK, "WARNING: at fs/dcache line 2084\n");
        // Meant for an entry that has no operations yet, since the new flag bits are added to the
        // old ones and not put in their place.
        d->d_ops = ops;
        d->d_flags |= dentry_ops_flags(ops);
    }
    // A null inode leaves a hashed negative entry, which records that the name does not exist.
    // Binding before hashing means a lookup that finds the entry sees its final state.
    if (i) dentry_attach_inode(d, i);
    dentry_hash_insert(d);
    if (dir) {
        dir_add_end(dir, n);
        dentry_wake_lookup_waiters(d);
    }
}

void d_add(dentry* d, inode* i) {
    spinlock_guard g(&dcache_lock);
    dentry_add_locked(d, i, nullptr);
}

static void copy_name(dentry* d, dentry* target) {
    dentry_long_name* old = long_name_of(d);
    // The new block is counted before the old one is put, so the text stays alive even if both
    // entries already share it.
    if (dentry_long_name* ln = long_name_of(target)) {
        atomic_inc(&ln->refs);
        d->d_qname = target->d_qname;
    } else {
        memcpy(d->d_short_name, target->d_short_name, DENTRY_NAME_INLINE);
        d->d_qname = {target->d_qname.hash, target->d_qname.len, d->d_short_name};
    }
    long_name_put(old);
}

static void swap_names(dentry* a, dentry* b) {
    // Long blocks change owner by pointer, so their counts stay as they are. Short text lies
    // inside the entries and must be copied.
    bool la = long_name_of(a), lb = long_name_of(b);
    hashed_name qa = a->d_qname, qb = b->d_qname;
    if (la && lb) {
        a->d_qname.name = qb.name;
        b->d_qname.name = qa.name;
    } else if (la) {
        // Here a takes b's inline text, and b takes over a's block; the next case mirrors it. Hash
        // and length are swapped at the end for all cases.
        memcpy(a->d_short_name, b->d_short_name, DENTRY_NAME_INLINE);
        a->d_qname.name = a->d_short_name;
        b->d_qname.name = qa.name;
    } else if (lb) {
        memcpy(b->d_short_name, a->d_short_name, DENTRY_NAME_INLINE);
        b->d_qname.name = b->d_short_name;
        a->d_qname.name = qb.name;
    } else {
        unsigned char t[DENTRY_NAME_INLINE];
        memcpy(t, a->d_short_name, sizeof(t));
        memcpy(a->d_short_name, b->d_short_name, sizeof(t));
        memcpy(b->d_short_name, t, sizeof(t));
    }
    a->d_qname.hash = qb.hash;
    a->d_qname.len = qb.len;
    b->d_qname.hash = qa.hash;
    b->d_qname.len = qa.len;
}

// With dcache_lock held and the rename sequence open for writing.
static void dentry_move_locked(dentry* d, dentry* target, bool exchange) {
    if (!d->d_inode_ref) WARN(1, "WARNING: at fs/dcache line 3057\n");
    if (d == target) {
        WARN(1, "WARNING: at fs/dcache line 3058\n");
        return;
    }
    // Moving an entry below itself would cut the subtree off in a ring.
    BUG_ON(dentry_ancestor(d, target) != nullptr);
    dentry* old_parent = d->d_parent_dentry;
    dentry* p = dentry_ancestor(old_parent, target);
    if (IS_ROOT(d)) BUG_ON(p);
    else if (p) BUG_ON(p == d);
    inode* dir = nullptr;
    u32 n = 0;
    // The moved entry takes the name that target was being looked up for, so that lookup ends
    // here, inside the directory's add bracket.
    if (target->d_flags & DENTRY_IN_LOOKUP) {
        dir = target->d_parent_dentry->d_inode_ref;
        n = dir_add_begin(dir);
        dentry_lookup_unhash(target);
    }
    // Both sequences stay odd until parents, names and chains are settled, so a lock-free reader
    // cannot accept a half-moved entry.
    d->d_change_seq++;
    target->d_change_seq++;
    // Leaves the chain before the name changes, because the new hash generally selects another
    // bucket.
    if (!d_unhashed(d)) {
        hlist_del_init(&d->d_hash_link);
        d->d_hash_link.pprev = nullptr;
    }
    if (!d_unhashed(target)) {
        hlist_del_init(&target->d_hash_link);
        target->d_hash_link.pprev = nullptr;
    }
    dentry* new_parent = target->d_parent_dentry;
    bool was_root = IS_ROOT(d);
    d->d_parent_dentry = new_parent;
    if (!exchange) {
        copy_name(d, target);
        // The moved child now pins its new parent and releases the old one; a former root had no
        // parent to release. In an exchange each parent loses one child and gains one, so no count
        // changes.
        new_parent->d_refs++;
        if (!was_root && --old_parent->d_refs == 0) WARN(1, "WARNING: at fs/dcache line 3103\n");
    } else {
        target->d_parent_dentry = old_parent;
        swap_names(d, target);
        list_del_init(&target->d_sibling);
        list_add(&target->d_sibling, &old_parent->d_children_head);
        dentry_hash_insert(target);
        dentry_update_parent_watch(target);
    }
    list_del_init(&d->d_sibling);
    list_add(&d->d_sibling, &new_parent->d_children_head);
    dentry_hash_insert(d);
    dentry_update_parent_watch(d);
    target->d_change_seq++;
    d->d_change_seq++;
    if (dir) {
        dir_add_end(dir, n);
        dentry_wake_lookup_waiters(target);
    }
}

// Moves d to target's name and parent; target keeps its place, unhashed.
void d_move(dentry* d, dentry* target) {
    spinlock_guard g(&dcache_lock);
    rename_seq_write_begin();
    dentry_move_locked(d, target, false);
    rename_seq_write_end();
}

void dentry_exchange(dentry* a, dentry* b) {
    spinlock_guard g(&dcache_lock);
    WARN_ON(!a->d_inode_ref);
    WARN_ON(!b->d_inode_ref);
    WARN_ON(IS_ROOT(a));
    WARN_ON(IS_ROOT(b));
    // The bracket makes a concurrent d_lookup repeat a miss that may be due to an entry changing
    // chains.
    rename_seq_write_begin();
    dentry_move_locked(a, b, true);
    rename_seq_write_end();
}

void d_exchange(dentry* a, dentry* b) { dentry_exchange(a, b); }

static dentry* dentry_find_any_alias_locked(inode* i) {
    dentry* d;
    hlist_for_each_entry(d, &i->i_alias_head, d_alias_slot) {
        // An entry that is freed without a grace period is taken only while somebody still holds
        // it.
        if (!(d->d_flags & DENTRY_FREE_NOW) || d->d_refs > 0) {
            d->d_refs++;
            return d;
        }
    }
    return nullptr;
}

dentry* d_find_any_alias(inode* i) {
    spinlock_guard g(&dcache_lock);
    return dentry_find_any_alias_locked(i);
}

dentry* d_find_alias(inode* i) {
    spinlock_guard g(&dcache_lock);
    dentry* d;
    hlist_for_each_entry(d, &i->i_alias_head, d_alias_slot) {
        // A directory is accepted even when unhashed; another file needs an alias that lookups can
        // still find.
        if (S_ISDIR(i->i_mode) || !d_unhashed(d)) {
            d->d_refs++;
            return d;
        }
    }
    return nullptr;
}

// Uses up the caller's inode reference whether it returns an alias or an error. A null inode
// becomes -ESTALE and an error pointer is passed through.
static dentry* dentry_obtain_alias(inode* i, bool disconnected) {
    if (!i) return (dentry*)ERR_PTR(-ESTALE);
    if (IS_ERR(i)) return (dentry*)i;
    if (dentry* d = d_find_any_alias(i)) {
        iput(i);
        return d;
    }
    dentry* n = dentry_alloc_anon(i->i_sb);
    if (!n) {
        iput(i);
        return (dentry*)ERR_PTR(-ENOMEM);
    }
    spin_lock(&dcache_lock);
    // The allocation may sleep, so it runs without the lock; another task may have made an alias
    // meanwhile, and then the spare entry is put.
    if (dentry* d = dentry_find_any_alias_locked(i)) {
        spin_unlock(&dcache_lock);
        dput(n);
        iput(i);
        return d;
    }
    dentry_attach_inode(n, i);
    // A disconnected entry is not kept after its last put. The other kind is a root of its own and
    // goes on the super block's list, where dcache_shrink_at_umount finds it.
    if (disconnected)
        n->d_flags |= DENTRY_DISCONNECTED;
    else
        list_add(&n->d_sibling, sb_secondary_roots(i->i_sb));
    spin_unlock(&dcache_lock);
    return n;
}

dentry* d_obtain_alias(inode* i) { return dentry_obtain_alias(i, true); }
dentry* d_obtain_root(inode* i) { return dentry_obtain_alias(i, false); }

// Returns null when d itself was bound and hashed. Otherwise returns a referenced alias, moved to
// d's name and parent, which the caller must use instead of d, or an error. The inode reference is
// used up in each case except an error pointer passed in.
dentry* d_splice_alias_ops(inode* i, dentry* d, const dentry_ops* ops) {
    if (IS_ERR(i)) return (dentry*)i;
    BUG_ON(!d_unhashed(d));
    spin_lock(&dcache_lock);
    dentry* alias = nullptr;
    // A directory must not appear under two names, so an existing alias is moved rather than
    // joined by a second one.
    if (i && S_ISDIR(i->i_mode) && i->i_alias_head.first) alias = container_of(i->i_alias_head.first, dentry, d_alias_slot);
    if (!alias) {
        dentry_add_locked(d, i, ops);
        spin_unlock(&dcache_lock);
        return nullptr;
    }
    alias->d_refs++;
    rename_seq_write_begin();
    dentry* result = alias;
    // The directory found lies above the place where it was looked up; moving it there would close
    // a loop, so the lookup fails with -ELOOP.
    if (dentry_ancestor(alias, d)) {
        rename_seq_write_end();
        spin_unlock(&dcache_lock);
        dput(alias);
        pr_warn_ratelimited("VFS: Lookup of '%s' in %s %s would have caused loop\n", d->d_qname.name,
                            i->i_sb->s_type->name, i->i_sb->s_id);
        iput(i);
        return (dentry*)ERR_PTR(-ELOOP);
    }
    if (IS_ROOT(alias)) {
        // The sibling link may still be on the super block's list of secondary roots; the move
        // then links it under its new parent.
        if (!list_empty(&alias->d_sibling)) list_del_init(&alias->d_sibling);
        dentry_move_locked(alias, d, false);
        rename_seq_write_end();
        spin_unlock(&dcache_lock);
        iput(i);
        return alias;
    }
    dentry* old_parent = alias->d_parent_dentry;
    // The move takes away the alias's reference on its old parent. This one keeps the parent alive
    // until its directory lock is released.
    old_parent->d_refs++;
    bool locked_mutex = false, locked_dir = false;
    int err = 0;
    // Moving between directories needs the rename mutex and the old directory's lock. Only
    // trylocks are possible with a spinlock held, and a failure becomes -ESTALE. Within one
    // directory neither is taken.
    if (old_parent != d->d_parent_dentry) {
        locked_mutex = mutex_trylock(&i->i_sb->s_rename_mutex);
        if (!locked_mutex) err = -ESTALE;
        if (!err) {
            locked_dir = down_read_trylock(&old_parent->d_inode_ref->i_rwsem);
            if (!locked_dir) err = -ESTALE;
        }
    }
    if (!err) {
        if (alias->d_ops && alias->d_ops->unalias_trylock && !alias->d_ops->unalias_trylock(alias)) {
            err = -ESTALE;
        } else {
            dentry_move_locked(alias, d, false);
            if (alias->d_ops && alias->d_ops->unalias_unlock) alias->d_ops->unalias_unlock(alias);
        }
    }
    if (locked_dir) up_read(&old_parent->d_inode_ref->i_rwsem);
    if (locked_mutex) mutex_unlock(&i->i_sb->s_rename_mutex);
    rename_seq_write_end();
    spin_unlock(&dcache_lock);
    if (err) {
        dput(alias);
        result = (dentry*)ERR_PTR(err);
    }
    dput(old_parent);
    // The alias holds its own inode reference, so the one passed in is surplus.
    iput(i);
    return result;
}

dentry* d_splice_alias(inode* i, dentry* d) { return d_splice_alias_ops(i, d, nullptr); }

// Enters the inode under the spelling in name, which may differ from that of d. Uses up the inode
// reference and returns the entry to use in place of d, or an error.
dentry* d_add_ci(dentry* d, inode* i, hashed_name* name) {
    dentry* parent = d->d_parent_dentry;
    dentry* found = dcache_hash_and_lookup(parent, name);
    if (found) {
        iput(i);
        return found;
    }
    if (d->d_flags & DENTRY_IN_LOOKUP) {
        found = d_alloc_parallel(parent, name);
        // If the flag is gone, another task has finished this name and its result is returned.
        if (IS_ERR(found) || !(found->d_flags & DENTRY_IN_LOOKUP)) {
            iput(i);
            return found;
        }
    } else {
        found = d_alloc(parent, name);
        if (!found) {
            iput(i);
            return (dentry*)ERR_PTR(-ENOMEM);
        }
    }
    dentry* res = d_splice_alias(i, found);
    if (res) {
        // An alias was used instead, so found was not added: its waiters must be released before
        // it is put.
        __d_lookup_unhash_wake(found);
        dput(found);
        return res;
    }
    return found;
}

// Unpins every persistent entry below root (the super block is going).
static d_walk_ret unpin_persistent(void*, dentry* d) {
    if (d->d_flags & DENTRY_PERSISTENT) {
        d->d_flags &= ~DENTRY_PERSISTENT;
        // Only the count is lowered here; entries that reach zero are not listed or freed until a
        // later shrink of the tree collects them.
        d->d_refs--;
    }
    return D_WALK_CONTINUE;
}

void d_genocide(dentry* root) {
    spinlock_guard g(&dcache_lock);
    dentry_walk_locked(root, nullptr, unpin_persistent);
}

// ---- settings ----

static int dentry_state_sysctl(const ctl_table* t, int write, void* buf, size_t* lenp, s64* ppos) {
    long v[6] = {dcache_nr_dentry, dcache_nr_unused, 45, 0, dcache_nr_negative, 0};
    for (long& x : v)
        if (x < 0) x = 0;
    // The registered table is const and has no data pointer, so a copy is pointed at the values
    // gathered on the stack.
    ctl_table copy = *t;
    copy.data = v;
    return proc_doulongvec_minmax(&copy, write, buf, lenp, ppos);
}

// Lower limit for vfs_cache_pressure_denom, which vfs_pressure_ratio divides by.
static const unsigned long hundred = 100;
static const ctl_table vm_dcache_sysctls[] = {
    {"vfs_cache_pressure", &vfs_cache_pressure, sizeof(unsigned long), 0644, proc_doulongvec_minmax, nullptr, nullptr,
     nullptr},
    {"vfs_cache_pressure_denom", &vfs_cache_pressure_denom, sizeof(unsigned long), 0644, proc_doulongvec_minmax,
     (void*)&hundred, nullptr, nullptr},
};

static const ctl_table fs_dcache_sysctls[] = {
    {"dentry-state", nullptr, 6 * sizeof(long), 0444, dentry_state_sysctl, nullptr, nullptr, nullptr},
    {"dentry-negative", &dentry_negative_policy, sizeof(int), 0644, proc_dointvec_minmax, SYSCTL_ZERO, SYSCTL_ONE,
     nullptr},
};

static int __init dcache_sysctls_init() {
    // The last argument must equal the number of rows in the table.
    sysctl_register_or_warn("vm", vm_dcache_sysctls, "vm_dcache_sysctls", 2);
    sysctl_register_or_warn("fs", fs_dcache_sysctls, "fs_dcache_sysctls", 2);
    return 0;
}
fs_initcall(dcache_sysctls_init);
