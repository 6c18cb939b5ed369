// Inodes: allocation through the super block, the hash by (super block,
// number) or a file system's own key, the construction protocol, the link
// counts, and the release at the last reference with eviction or a place on
// the super block's LRU list.  inode_hash_lock guards the hash, the LRU and
// super-block lists; on this one-processor kernel it only disables
// preemption.  Inode memory is freed a grace period after eviction.
#include <orvex/blkdev.h>
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/cdev.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/filelock.h>
#include <orvex/fs.h>
#include <orvex/fsnotify.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/list_lru.h>
#include <orvex/mm_types.h>
#include <orvex/mmzone.h>
#include <orvex/moduleparam.h>
#include <orvex/pagemap.h>
#include <orvex/pipe_fs.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/shrinker.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/sysctl.h>
#include <orvex/uaccess.h>
#include <orvex/user_namespace.h>
#include <orvex/wait.h>

// Carries an inode from allocation to the release of its memory. A lookup miss hashes a fresh
// inode with INODE_NEW set and returns it to be filled; unlock_new_inode then wakes the lookups
// waiting for it, and discard_new_inode withdraws it. The last iput parks the inode on the LRU
// list or marks it INODE_FREEING and evicts it, an eviction that icache_prune_sb and evict_inodes
// also use. Sleepers on these states wait on the address of i_state_bits, so a change they wait
// for needs inode_wake_state.
DEFINE_SPINLOCK(inode_hash_lock);
// Both change under inode_hash_lock. The first covers inodes from initialization to
// __destroy_inode, the second those on an LRU list.
long icache_nr_inodes, icache_nr_unused;

static kmem_cache* inode_cachep;
static hlist_head* inode_hashtable;
static unsigned i_hash_shift;
static unsigned long i_hash_mask;
static unsigned long ihash_entries;

// Base 0 accepts decimal, octal and hexadecimal text. A value of 0 leaves the table size to
// inode_cache_init.
static int __init set_ihash_entries(char* str) {
    ihash_entries = simple_strtoul(str, nullptr, 0);
    return 1;
}
__setup("ihash_entries=", set_ihash_entries);

#define GOLDEN_RATIO_32 0x61C88647u

// Mixes the super block's address into the number, so that equal numbers on different file systems
// tend to land in different buckets. The last step folds higher bits into the index, and the mask
// keeps it inside the table. Insertion and lookup must pass the same value, or the inode is not
// found.
hlist_head* inode_hash_bucket(const super_block* sb, u64 v) {
    u32 t = (u32)v * (u32)(unsigned long)sb;
    u32 u = (u32)((GOLDEN_RATIO_32 + v) >> 5);
    u32 h = t ^ u;
    return &inode_hashtable[(h ^ ((h ^ GOLDEN_RATIO_32) >> i_hash_shift)) & i_hash_mask];
}

// Runs for each allocation and wipes the whole inode, so anything alloc_inode stored in the inode
// itself is lost. The list links must point to themselves, since list_empty on them is the test
// for not being on a list; a zero i_hash_link means unhashed.
void inode_init_once(inode* i) {
    memset(i, 0, sizeof(*i));
    INIT_LIST_HEAD(&i->i_lru_link);
    INIT_LIST_HEAD(&i->i_sb_link);
    INIT_LIST_HEAD(&i->i_io_link);
    INIT_LIST_HEAD(&i->i_wb_link);
    INIT_LIST_HEAD(&i->i_device_link);
    spin_lock_init(&i->i_state_lock);
}

void inode_cache_init() {
    // One bucket per 16 KiB of memory unless the boot option gives a count, with at least 16. The
    // count is rounded up to a power of two for the mask: 1 GiB gives 65536 buckets and 16 bits,
    // and a requested 100 becomes 128.
    unsigned long n = ihash_entries;
    if (!n) n = (totalram_pages() * PAGE_SIZE) / 16384;
    if (n < 16) n = 16;
    unsigned bits = 1;
    while ((1ul << bits) < n) bits++;
    i_hash_shift = bits;
    i_hash_mask = (1ul << bits) - 1;
    inode_hashtable = (hlist_head*)kzalloc(sizeof(hlist_head) << bits, GFP_KERNEL);
    inode_cachep = kmem_cache_create("inode_cache", sizeof(inode), 8, 0, nullptr);
    printk(KERN_INFO "Inode-cache hash table entries: %lu (order: %u, %lu bytes, linear)\n", 1ul << bits, 0u,
           (unsigned long)(sizeof(hlist_head) << bits));
}

// Opening an inode whose file system gave it no file operations.
int inode_no_open(inode*, file*) { return -ENXIO; }
static const file_ops no_open_fops = {.open = inode_no_open};
// Shared empty tables give a fresh inode non-null operation pointers until the file system
// installs its own.
static const inode_ops empty_iops = {};
static const mapping_operations empty_aops = {};

// Gives the inode its starting state: one reference, which belongs to the caller, one link and no
// data. It is counted here, so each initialized inode has to pass through __destroy_inode to be
// taken off the count.
int inode_init_always_gfp(super_block* sb, inode* i, gfp_t gfp) {
    (void)gfp;
    i->i_sb = sb;
    // A super block without a block size gets 12 bits, that is 4096-byte blocks.
    i->i_block_bits = sb->s_blocksize_bits ? sb->s_blocksize_bits : 12;
    i->i_attr_flags = 0;
    i->i_state_bits = 0;
    i->i_futex_seq = 0;
    atomic_set(&i->i_refs, 1);
    i->i_op_flags = 0;
    if (sb->s_xattr) i->i_op_flags |= INODE_OPF_HAS_XATTR;
    if (sb->s_type && (sb->s_type->fs_flags & FST_MGTIME)) i->i_op_flags |= INODE_OPF_MULTIGRAIN;
    i->i_number = 0;
    i->i_ops = &empty_iops;
    i->i_nlink = 1;
    i->i_fops = &no_open_fops;
    i->i_owner = 0;
    i->i_group = 0;
    i->i_devnum = 0;
    i->i_size = 0;
    i->i_block_count = 0;
    i->i_tail_bytes = 0;
    i->i_write_hint = 0;
    i->i_gen = 0;
    atomic_set(&i->i_dio_users, 0);
    atomic_set(&i->i_writers, 0);
    atomic_set(&i->i_readers, 0);
    i->i_dirtied_at = 0;
    i->i_dirtied_time_at = 0;
    i->i_special = nullptr;
    i->i_notify_mask = 0;
    i->i_notify_marks = nullptr;
    i->i_fs_private = nullptr;
    i->i_lock_ctx = nullptr;
    i->i_xattrs = nullptr;
    i->i_alias_head.first = nullptr;
    i->i_acl_cache = ACL_CACHE_UNKNOWN;
    i->i_default_acl_cache = ACL_CACHE_UNKNOWN;
    init_rwsem(&i->i_rwsem);
    mapping_init(&i->i_own_mapping, i);
    i->i_own_mapping.a_ops = &empty_aops;
    if (sb->s_iflags & SBI_STABLE_WRITES) i->i_own_mapping.flags |= 0x80;
    // The pointer can be redirected to another mapping later. The LRU checks and eviction
    // therefore work on i_own_mapping, whose pages belong to this inode.
    i->i_mapping = &i->i_own_mapping;
    spinlock_guard g(&inode_hash_lock);
    icache_nr_inodes++;
    return 0;
}

// The alloc_inode method lets a file system embed the inode in a larger object of its own. The
// result is in no hash and on no list yet.
inode* inode_alloc_for_sb(super_block* sb) {
    inode* i;
    if (sb->s_op && sb->s_op->alloc_inode) {
        i = sb->s_op->alloc_inode(sb);
        if (!i) return nullptr;
        inode_init_once(i);
    } else {
        i = (inode*)kmem_cache_alloc(inode_cachep, GFP_KERNEL);
        if (!i) return nullptr;
        inode_init_once(i);
    }
    inode_init_always_gfp(sb, i, GFP_KERNEL);
    return i;
}

void inode_sb_list_add(inode* i) {
    spinlock_guard g(&inode_hash_lock);
    list_add(&i->i_sb_link, &i->i_sb->s_inodes);
}

// The inode is on the super block's list, where evict_inodes finds it, but not hashed. Unless it
// gets hashed, the default rule in iput evicts it at the last reference.
inode* new_inode(super_block* sb) {
    inode* i = inode_alloc_for_sb(sb);
    if (i) inode_sb_list_add(i);
    return i;
}

void free_inode_nonrcu(inode* i) { kmem_cache_free(inode_cachep, i); }

static void inode_free_rcu(rcu_head* h) {
    inode* i = container_of(h, inode, i_rcu);
    // By now i_fops holds the file system's free_inode function, stored there by inode_destroy;
    // null selects the common cache.
    auto free_fn = (void (*)(inode*))i->i_fops;
    if (free_fn)
        free_fn(i);
    else
        free_inode_nonrcu(i);
}

// Releases what hangs off the inode, but not the inode's memory, which is left to the caller.
void __destroy_inode(inode* i) {
    notify_inode_delete(i);
    lock_ctx_free(i);
    // The inode was added to s_remove_count when its link count fell to zero, and its destruction
    // takes it off again.
    if (!i->i_nlink) {
        WARN(atomic_read(&i->i_sb->s_remove_count) == 0, "WARNING: at fs/inode line 366\n");
        if (atomic_read(&i->i_sb->s_remove_count)) atomic_dec(&i->i_sb->s_remove_count);
    }
    forget_all_cached_acls(i);
    memfs_xattrs_free(i);
    spinlock_guard g(&inode_hash_lock);
    icache_nr_inodes--;
}

static void inode_destroy(inode* i) {
    BUG_ON(!list_empty(&i->i_lru_link));
    __destroy_inode(i);
    const super_ops* op = i->i_sb->s_op;
    if (op && op->destroy_inode) {
        op->destroy_inode(i);
        // A file system with destroy_inode but no free_inode releases the memory itself, so
        // nothing is left to defer.
        if (!op->free_inode) return;
    }
    // The field is no longer needed as an operations table and carries the free function through
    // the grace period, so that the callback need not reach through the super block.
    i->i_fops = (const file_ops*)(op ? op->free_inode : nullptr);
    call_rcu(&i->i_rcu, inode_free_rcu);
}

// A mapping that holds nothing, or one shadow entry, costs nothing to keep.
bool mapping_is_shrinkable(const page_cache_mapping* m) {
    void* head = READ_ONCE(m->pages.head);
    return !head || xa_is_value(head);
}

// ---- LRU ----

void inode_lru_add(inode* i, bool rotate) {
    if (atomic_read(&i->i_refs) || (i->i_state_bits & 0x11F2u)) return;
    if (!(i->i_sb->s_flags & SB_ACTIVE_BIT) || !mapping_is_shrinkable(&i->i_own_mapping)) return;
    if (list_empty(&i->i_lru_link)) {
        list_add_tail(&i->i_lru_link, &i->i_sb->s_inode_lru);
        i->i_sb->s_inode_lru_count++;
        icache_nr_unused++;
    } else if (rotate) {
        i->i_state_bits |= INODE_REFERENCED;
    }
}

void inode_lru_add_if_idle(inode* i) {
    spinlock_guard g(&inode_hash_lock);
    inode_lru_add(i, false);
}

// Called with inode_hash_lock held. An inode that is not listed is left alone, so the counters
// stay in step with the list.
void inode_lru_del(inode* i) {
    if (list_empty(&i->i_lru_link)) return;
    list_del_init(&i->i_lru_link);
    i->i_sb->s_inode_lru_count--;
    icache_nr_unused--;
}

// ---- numbers ----

u32 get_next_ino() {
    static u32 last_ino;
    u32 n = last_ino;
    // Zero is skipped on wrapping: 0xFFFFFFFF is followed by 1. Numbers can therefore repeat after
    // a full cycle.
    n = n == 0xFFFFFFFFu ? 1 : n + 1;
    last_ino = n;
    return n;
}

static DEFINE_SPINLOCK(iunique_lock);

// Returns a number above reserved that no live hashed inode of sb uses: with reserved 10 and a
// counter of 0, the first candidate is 11. The counter is shared by all super blocks, so the
// numbers of one are not consecutive. Nothing is hashed here; only the advanced counter keeps the
// next call from returning the same number.
u64 iunique(super_block* sb, u64 reserved) {
    static u64 counter;
    spinlock_guard g(&iunique_lock);
    for (;;) {
        if (counter <= reserved) counter = reserved + 1;
        u64 res = counter++;
        spinlock_guard h(&inode_hash_lock);
        if (!inode_find_by_number_locked(sb, res)) return res;
    }
}

// ---- hash ----

void __insert_inode_hash(inode* i, u64 hashval) {
    spinlock_guard g(&inode_hash_lock);
    hlist_add_head(&i->i_hash_link, inode_hash_bucket(i->i_sb, hashval));
}

// A null pprev is the mark that inode_unhashed tests, so calling this for an unhashed inode
// changes nothing.
void __remove_inode_hash(inode* i) {
    spinlock_guard g(&inode_hash_lock);
    if (i->i_hash_link.pprev) {
        hlist_del_init(&i->i_hash_link);
        i->i_hash_link.pprev = nullptr;
    }
}

static bool inode_unhashed(const inode* i) { return !i->i_hash_link.pprev; }

// Adds a reference only where one already exists. A count of zero may belong to an inode on the
// LRU list or one about to be evicted, and that case needs inode_hash_lock. A failed exchange
// reloads c, so the loop stops if the count falls to zero meanwhile.
bool inode_try_get_lockless(inode* i) {
    if (i->i_state_bits & (INODE_NEW | INODE_FREEING | INODE_WILL_FREE | INODE_CREATING)) return false;
    int c = atomic_read(&i->i_refs);
    while (c) {
        if (atomic_try_cmpxchg(&i->i_refs, &c, c + 1)) return true;
    }
    return false;
}

// A reference from zero takes the inode off its LRU list.
static void inode_get_locked(inode* i) {
    if (atomic_fetch_add(1, &i->i_refs) == 0) inode_lru_del(i);
}

// With inode_hash_lock held: sleeps once until the freeing inode leaves
// the hash, then returns with the lock held again.
static void inode_wait_freeing(inode* i) {
    if (inode_unhashed(i)) return;
    waitqueue_head* wq = __var_waitqueue(&i->i_state_bits);
    wait_bit_queue_entry e;
    init_wait_var_entry(&e, &i->i_state_bits, 0);
    // Queued while the lock is still held: __remove_inode_hash needs that lock, so the wakeup that
    // follows the removal cannot be missed.
    prepare_to_wait(wq, &e.wq_entry, TASK_UNINTERRUPTIBLE);
    spin_unlock(&inode_hash_lock);
    // Sleeping is not allowed inside an RCU read section, so it is left and entered again. Chain
    // pointers read before are stale afterwards, which is why inode_chain_search starts over.
    rcu_read_unlock();
    schedule();
    finish_wait(wq, &e.wq_entry);
    rcu_read_lock();
    spin_lock(&inode_hash_lock);
}

static void inode_wake_state(inode* i) { wake_up_var(&i->i_state_bits); }

// The caller must hold a reference, since the inode may be discarded by its builder during the
// wait.
static void inode_wait_new(inode* i) {
    wait_var_event(&i->i_state_bits, !(READ_ONCE(i->i_state_bits) & INODE_NEW));
    WARN(i->i_state_bits & INODE_NEW, "WARNING: at fs/inode line 546\n");
}

// Chain search with inode_hash_lock held; a match is counted (the new
// flag tells whether it is still in construction), a creating inode gives
// -ESTALE.
static inode* inode_chain_search(super_block* sb, hlist_head* head, bool (*match)(inode*, void*), void* key,
                                 bool* is_new) {
    for (;;) {
        inode* found = nullptr;
        bool again = false;
        for (hlist_node* n = head->first; n; n = n->next) {
            inode* i = container_of(n, inode, i_hash_link);
            if (i->i_sb != sb || !match(i, key)) continue;
            if (inode_try_get_lockless(i)) {
                *is_new = false;
                return i;
            }
            // An inode under eviction may still be writing its contents. Waiting for it to leave
            // the hash keeps the caller from building a second copy out of old data.
            if (i->i_state_bits & (INODE_FREEING | INODE_WILL_FREE)) {
                inode_wait_freeing(i);
                again = true;
                break;
            }
            if (i->i_state_bits & INODE_CREATING) return (inode*)ERR_PTR(-ESTALE);
            // Reached for an inode in construction or with a count of zero. The held lock makes a
            // reference from zero possible.
            inode_get_locked(i);
            *is_new = i->i_state_bits & INODE_NEW;
            found = i;
            break;
        }
        if (!again) return found;
    }
}

// Packs the callback and its argument into the single pointer that inode_chain_search hands to
// match.
struct test_key {
    int (*test)(inode*, void*);
    void* data;
};
static bool match_test(inode* i, void* k) {
    auto* t = (test_key*)k;
    return t->test(i, t->data);
}
static bool match_number(inode* i, void* k) { return i->i_number == *(u64*)k; }

inode* inode_find(super_block* sb, hlist_head* head, int (*test)(inode*, void*), void* data, bool* is_new) {
    test_key k = {test, data};
    return inode_chain_search(sb, head, match_test, &k, is_new);
}

inode* inode_find_by_number(super_block* sb, hlist_head* head, u64 ino, bool* is_new) {
    return inode_chain_search(sb, head, match_number, &ino, is_new);
}

// Takes no reference, so the result is valid only while the caller holds inode_hash_lock. Inodes
// under eviction are passed over rather than waited for.
inode* inode_find_by_number_locked(super_block* sb, u64 ino) {
    for (hlist_node* n = inode_hash_bucket(sb, ino)->first; n; n = n->next) {
        inode* i = container_of(n, inode, i_hash_link);
        if (i->i_sb == sb && i->i_number == ino && !(i->i_state_bits & (INODE_FREEING | INODE_WILL_FREE))) return i;
    }
    return nullptr;
}

// Waits out construction; null when the inode was dropped meanwhile.
static inode* inode_settle(inode* i, bool is_new) {
    if (!i || IS_ERR(i)) return i;
    if (is_new) inode_wait_new(i);
    // An inode that left the hash during the wait was discarded or dropped. Its reference is given
    // back, and -EAGAIN tells the caller to search again.
    if (inode_unhashed(i)) {
        iput(i);
        return (inode*)ERR_PTR(-EAGAIN);
    }
    return i;
}

// The inode may still be in construction; is_new reports this and the waiting is left to the
// caller. A match in INODE_CREATING state comes back as null, like a miss.
inode* inode_lookup_cb_nowait(super_block* sb, u64 hashval, int (*test)(inode*, void*), void* data, bool* is_new) {
    rcu_read_lock();
    spin_lock(&inode_hash_lock);
    inode* i = inode_find(sb, inode_hash_bucket(sb, hashval), test, data, is_new);
    spin_unlock(&inode_hash_lock);
    rcu_read_unlock();
    return IS_ERR(i) ? nullptr : i;
}

inode* ilookup5(super_block* sb, u64 hashval, int (*test)(inode*, void*), void* data) {
    for (;;) {
        bool is_new = false;
        inode* i = inode_settle(inode_lookup_cb_nowait(sb, hashval, test, data, &is_new), is_new);
        if (i != ERR_PTR(-EAGAIN)) return i;
    }
}

// Returns a referenced inode whose construction has finished, or null. An inode in INODE_CREATING
// state also counts as missing.
inode* ilookup(super_block* sb, u64 ino) {
    for (;;) {
        bool is_new = false;
        rcu_read_lock();
        spin_lock(&inode_hash_lock);
        inode* i = inode_find_by_number(sb, inode_hash_bucket(sb, ino), ino, &is_new);
        spin_unlock(&inode_hash_lock);
        rcu_read_unlock();
        if (IS_ERR(i)) return nullptr;
        i = inode_settle(i, is_new);
        if (i != ERR_PTR(-EAGAIN)) return i;
    }
}

// A fresh inode that never became visible goes back without eviction.
static void inode_discard_fresh(inode* i) {
    __destroy_inode(i);
    const super_ops* op = i->i_sb->s_op;
    if (op && op->destroy_inode) op->destroy_inode(i);
    // The common cache is used only when the file system has neither method; with both,
    // destroy_inode runs first and free_inode releases the memory.
    if (op && op->free_inode)
        op->free_inode(i);
    else if (!(op && op->destroy_inode))
        free_inode_nonrcu(i);
}

// Returns either a finished inode or a new one with INODE_NEW set, which the caller has to fill
// and then pass to unlock_new_inode or discard_new_inode. Until then, other lookups of the number
// sleep. Null means that the allocation failed.
inode* iget_locked(super_block* sb, u64 ino) {
    for (;;) {
        inode* old = ilookup(sb, ino);
        if (old) return old;
        inode* i = inode_alloc_for_sb(sb);
        if (!i) return nullptr;
        bool is_new = false;
        rcu_read_lock();
        spin_lock(&inode_hash_lock);
        // The allocation ran without the lock, so another caller may have hashed the same number
        // meanwhile. The second search decides the race, and the loser discards its own inode.
        old = inode_find_by_number(sb, inode_hash_bucket(sb, ino), ino, &is_new);
        if (!old) {
            i->i_number = ino;
            // Number and state are set before the lock is released, so a search that finds the
            // inode knows that it is unfinished.
            i->i_state_bits = INODE_NEW;
            hlist_add_head(&i->i_hash_link, inode_hash_bucket(sb, ino));
            list_add(&i->i_sb_link, &sb->s_inodes);
            spin_unlock(&inode_hash_lock);
            rcu_read_unlock();
            return i;
        }
        spin_unlock(&inode_hash_lock);
        rcu_read_unlock();
        inode_discard_fresh(i);
        if (IS_ERR(old)) continue;
        old = inode_settle(old, is_new);
        if (old != ERR_PTR(-EAGAIN)) return old;
    }
}

// Returns i when it was inserted, a referenced finished inode when one already matches, and null
// when set fails or the match is in INODE_CREATING state. Unless the result is i, the caller still
// owns i and has to dispose of it.
inode* inode_insert5(inode* i, u64 hashval, int (*test)(inode*, void*), int (*set)(inode*, void*), void* data) {
    hlist_head* head = inode_hash_bucket(i->i_sb, hashval);
    for (;;) {
        bool is_new = false;
        rcu_read_lock();
        spin_lock(&inode_hash_lock);
        inode* old = inode_find(i->i_sb, head, test, data, &is_new);
        if (old) {
            spin_unlock(&inode_hash_lock);
            rcu_read_unlock();
            if (IS_ERR(old)) return nullptr;
            old = inode_settle(old, is_new);
            if (old == ERR_PTR(-EAGAIN)) continue;
            return old;
        }
        // Runs under a spin lock, so set must not sleep. It has to store the key that test
        // compares before the inode becomes findable.
        if (set && set(i, data)) {
            spin_unlock(&inode_hash_lock);
            rcu_read_unlock();
            return nullptr;
        }
        i->i_state_bits |= INODE_NEW;
        hlist_add_head(&i->i_hash_link, head);
        // An inode from new_inode is on the list already, and adding it twice would corrupt the
        // list.
        if (list_empty(&i->i_sb_link)) list_add(&i->i_sb_link, &i->i_sb->s_inodes);
        spin_unlock(&inode_hash_lock);
        rcu_read_unlock();
        return i;
    }
}

inode* iget5_locked(super_block* sb, u64 hashval, int (*test)(inode*, void*), int (*set)(inode*, void*), void* data) {
    if (inode* i = ilookup5(sb, hashval, test, data)) return i;
    inode* n = inode_alloc_for_sb(sb);
    if (!n) return nullptr;
    inode* r = inode_insert5(n, hashval, test, set, data);
    // Another inode won or the insertion was refused, so the fresh one was never visible and is
    // released.
    if (r != n) inode_discard_fresh(n);
    return r;
}

inode* iget5_locked_rcu(super_block* sb, u64 hashval, int (*test)(inode*, void*), int (*set)(inode*, void*),
                        void* data) {
    bool is_new = false;
    rcu_read_lock();
    inode* i = inode_find(sb, inode_hash_bucket(sb, hashval), test, data, &is_new);
    rcu_read_unlock();
    if (i && !IS_ERR(i)) {
        i = inode_settle(i, is_new);
        if (i != ERR_PTR(-EAGAIN)) return i;
    }
    return iget5_locked(sb, hashval, test, set, data);
}

// Hashes an inode whose number the caller has already set. Success returns 0 with INODE_NEW and
// INODE_CREATING set, and a number in use gives -EBUSY. An inode under eviction does not block its
// number.
int insert_inode_locked(inode* i) {
    super_block* sb = i->i_sb;
    hlist_head* head = inode_hash_bucket(sb, i->i_number);
    for (;;) {
        rcu_read_lock();
        spin_lock(&inode_hash_lock);
        inode* old = nullptr;
        for (hlist_node* n = head->first; n; n = n->next) {
            inode* o = container_of(n, inode, i_hash_link);
            if (o->i_sb != sb || o->i_number != i->i_number) continue;
            if (o->i_state_bits & (INODE_FREEING | INODE_WILL_FREE)) continue;
            old = o;
            break;
        }
        if (!old) {
            i->i_state_bits |= INODE_NEW | INODE_CREATING;
            hlist_add_head(&i->i_hash_link, head);
            spin_unlock(&inode_hash_lock);
            rcu_read_unlock();
            return 0;
        }
        // Another caller is still creating this number, so it is refused without waiting.
        if (old->i_state_bits & INODE_CREATING) {
            spin_unlock(&inode_hash_lock);
            rcu_read_unlock();
            return -EBUSY;
        }
        // The reference keeps the other inode's memory valid while this caller sleeps.
        inode_get_locked(old);
        bool is_new = old->i_state_bits & INODE_NEW;
        spin_unlock(&inode_hash_lock);
        rcu_read_unlock();
        if (is_new) inode_wait_new(old);
        // Read before iput, which may free the inode. If the other inode was discarded during the
        // wait, its number is free again and the search is repeated.
        bool hashed = !inode_unhashed(old);
        iput(old);
        if (hashed) return -EBUSY;
    }
}

int insert_inode_locked4(inode* i, u64 hashval, int (*test)(inode*, void*), void* data) {
    // Set before the inode is hashed, so that chain searches answer -ESTALE for it instead of
    // waiting.
    i->i_state_bits |= INODE_CREATING;
    inode* old = inode_insert5(i, hashval, test, nullptr, data);
    if (old == i) return 0;
    // A finished match comes back with a reference, which is not needed here; null also ends as
    // -EBUSY.
    if (old) iput(old);
    return -EBUSY;
}

// The inode must be completely filled before this call, because waiting lookups may use it as soon
// as the flags are cleared.
void unlock_new_inode(inode* i) {
    spinlock_guard g(&inode_hash_lock);
    WARN(!(i->i_state_bits & INODE_NEW), "WARNING: at fs/inode line 1212\n");
    i->i_state_bits &= ~(INODE_NEW | INODE_CREATING);
    inode_wake_state(i);
}

void discard_new_inode(inode* i) {
    {
        spinlock_guard g(&inode_hash_lock);
        WARN(!(i->i_state_bits & INODE_NEW), "WARNING: at fs/inode line 1227\n");
        // Waiters must not receive the unfilled inode: it leaves the hash
        // before they wake, so that they build their own.
        if (i->i_hash_link.pprev) {
            hlist_del_init(&i->i_hash_link);
            i->i_hash_link.pprev = nullptr;
        }
        i->i_state_bits &= ~INODE_NEW;
        inode_wake_state(i);
    }
    // With the default drop rule the unhashed inode is evicted here, once the waiters have given
    // back their references.
    iput(i);
}

// The first attempt covers an inode already in use. A count of zero is raised only under the lock
// and only when eviction has not begun; otherwise the result is null.
inode* igrab(inode* i) {
    if (inode_try_get_lockless(i)) return i;
    spinlock_guard g(&inode_hash_lock);
    if (i->i_state_bits & (INODE_FREEING | INODE_WILL_FREE)) return nullptr;
    inode_get_locked(i);
    return i;
}

// Only for callers that already hold a reference. Raising the count from zero would bypass the
// removal from the LRU list, hence the warning.
void ihold(inode* i) { WARN(atomic_fetch_add(1, &i->i_refs) == 0, "WARNING: at fs/inode line 1585\n"); }

// ---- eviction ----

void clear_inode(inode* i) {
    BUG_ON(i->i_own_mapping.nrpages);
    BUG_ON(!(i->i_state_bits & INODE_FREEING));
    BUG_ON(i->i_state_bits & INODE_CLEAR);
    BUG_ON(!list_empty(&i->i_wb_link));
    i->i_state_bits = INODE_FREEING | INODE_CLEAR;
}

// The caller has set INODE_FREEING under the lock and taken the inode off the LRU list, so lookups
// can no longer gain a reference to it.
static void inode_evict(inode* i) {
    BUG_ON(!(i->i_state_bits & INODE_FREEING));
    BUG_ON(!list_empty(&i->i_lru_link));
    {
        spinlock_guard g(&inode_hash_lock);
        list_del_init(&i->i_sb_link);
    }
    // Off the device's lists under their own locks, so the device's
    // dirty-I/O state follows.
    inode_writeback_list_remove(i);
    sb_inode_wb_list_del(i);
    // icache_prune_sb may be dropping this inode's pages without the lock, and a sync may still be
    // running; both must end before the contents are torn down.
    wait_var_event(&i->i_state_bits, !(READ_ONCE(i->i_state_bits) & (INODE_LRU_ISOLATING | INODE_SYNC)));
    const super_ops* op = i->i_sb->s_op;
    if (op && op->evict_inode) {
        op->evict_inode(i);
    } else {
        truncate_inode_pages_final(&i->i_own_mapping);
        clear_inode(i);
    }
    if (S_ISLNK(i->i_mode) && (i->i_op_flags & INODE_OPF_CACHED_LINK)) kfree(i->i_special);
    if (S_ISCHR(i->i_mode)) cdev_forget(i);
    // The hash entry goes only after the contents are gone, so that a lookup of the same number
    // waits until then. The wakeup has to follow the removal, because inode_wait_freeing waits for
    // exactly that.
    __remove_inode_hash(i);
    inode_wake_state(i);
    BUG_ON(i->i_state_bits != (INODE_FREEING | INODE_CLEAR));
    inode_destroy(i);
}

// Usable as a drop_inode method by file systems whose unused inodes should not be cached; the
// nonzero result makes iput evict.
int inode_just_drop(inode*) { return 1; }

// Drops one reference, and accepts null. While others remain this is a plain decrement. The last
// one is dropped under inode_hash_lock, so that no lookup can revive the inode between the count
// reaching zero and the choice of caching or evicting it.
void iput(inode* i) {
    if (!i) return;
    for (;;) {
        int c = atomic_read(&i->i_refs);
        while (c > 1)
            if (atomic_try_cmpxchg(&i->i_refs, &c, c - 1)) return;
        // Postponed timestamps become ordinary dirty state while the reference is still held;
        // afterwards the count is examined afresh.
        if (i->i_nlink && (i->i_state_bits & INODE_DIRTY_TIME)) {
            if (i->i_ops && i->i_ops->flush_lazy_times) {
                i->i_ops->flush_lazy_times(i);
            } else {
                i->i_state_bits &= ~INODE_DIRTY_TIME;
                __mark_inode_dirty(i, INODE_DIRTY_SYNC);
            }
            continue;
        }
        spin_lock(&inode_hash_lock);
        // The flag may have been set before the lock was obtained, and it cannot be handled under
        // the spin lock.
        if (i->i_nlink && (i->i_state_bits & INODE_DIRTY_TIME)) {
            spin_unlock(&inode_hash_lock);
            continue;
        }
        // Another reference was taken in the meantime, so this was not the last one.
        if (atomic_fetch_add(-1, &i->i_refs) != 1) {
            spin_unlock(&inode_hash_lock);
            return;
        }
        break;
    }
    WARN(i->i_state_bits & INODE_NEW, "WARNING: at fs/inode line 1981\n");
    const super_ops* op = i->i_sb->s_op;
    // Without a method, an inode is dropped if it has no links or if no lookup could find it
    // again.
    int drop = op && op->drop_inode ? op->drop_inode(i) : (!i->i_nlink || inode_unhashed(i));
    if (!drop && !(i->i_state_bits & INODE_DONT_CACHE) && (i->i_sb->s_flags & SB_ACTIVE_BIT)) {
        inode_lru_add(i, true);
        spin_unlock(&inode_hash_lock);
        return;
    }
    if (!drop) {
        // The inode is still wanted on disk but may not stay cached, so it is written out first.
        // INODE_WILL_FREE makes lookups wait while the lock is released for the write.
        i->i_state_bits |= INODE_WILL_FREE;
        spin_unlock(&inode_hash_lock);
        write_inode_now(i, 1);
        spin_lock(&inode_hash_lock);
        WARN(i->i_state_bits & INODE_NEW, "WARNING: at fs/inode line 2012\n");
        i->i_state_bits &= ~INODE_WILL_FREE;
    }
    // Set before the lock is released; from here on a chain search waits for the inode instead of
    // reviving it.
    i->i_state_bits |= INODE_FREEING;
    inode_lru_del(i);
    spin_unlock(&inode_hash_lock);
    inode_evict(i);
}

// For callers that know another reference remains. It does not evict, so dropping the last one
// here would leave the inode behind, hence the warning.
void inode_put_not_last(inode* i) { WARN(atomic_fetch_add(-1, &i->i_refs) == 1, "WARNING: at fs/inode line 2081\n"); }

// Expects inodes marked INODE_FREEING and chained through i_lru_link. Each is unlinked first,
// because inode_evict requires that link to be empty.
static void inode_dispose_list(list_head* head) {
    while (!list_empty(head)) {
        inode* i = list_first_entry(head, inode, i_lru_link);
        list_del_init(&i->i_lru_link);
        inode_evict(i);
    }
}

// With inode_hash_lock held; may drop it to release pages (lru_walk_retry).
static lru_walk_answer inode_lru_isolate(inode* i, list_head* dispose) {
    // Not evictable at present, so it leaves the list; iput can add it again once it falls idle.
    if (atomic_read(&i->i_refs) || (i->i_state_bits & ~INODE_REFERENCED) ||
        !mapping_is_shrinkable(&i->i_own_mapping)) {
        inode_lru_del(i);
        return lru_walk_removed;
    }
    // A second chance: the mark is cleared and the inode moves to the tail, to be evicted at the
    // next encounter if it was not used in between.
    if (i->i_state_bits & INODE_REFERENCED) {
        i->i_state_bits &= ~INODE_REFERENCED;
        return lru_walk_rotate;
    }
    if (i->i_own_mapping.nrpages || i->i_own_mapping.pages.head) {
        // With the lock released, eviction by someone else could free the inode during the page
        // removal. inode_evict waits for this flag to clear.
        i->i_state_bits |= INODE_LRU_ISOLATING;
        spin_unlock(&inode_hash_lock);
        unsigned long dropped = invalidate_mapping_pages(&i->i_own_mapping, 0, ~0ul);
        (void)dropped;
        spin_lock(&inode_hash_lock);
        WARN(!(i->i_state_bits & INODE_LRU_ISOLATING), "WARNING: at fs/inode line 597\n");
        i->i_state_bits &= ~INODE_LRU_ISOLATING;
        inode_wake_state(i);
        return lru_walk_retry;
    }
    i->i_state_bits |= INODE_FREEING;
    list_del_init(&i->i_lru_link);
    i->i_sb->s_inode_lru_count--;
    icache_nr_unused--;
    // The LRU link now chains the inode into the private list. Eviction itself may sleep and is
    // left until the lock is released.
    list_add_tail(&i->i_lru_link, dispose);
    return lru_walk_removed;
}

// Scans from the oldest end until the budget or the list is used up, and returns how many inodes
// were evicted.
unsigned long icache_prune_sb(super_block* sb, shrink_control* sc) {
    LIST_HEAD(dispose);
    unsigned long freed = 0, nr = sc->nr_to_scan;
    {
        spinlock_guard g(&inode_hash_lock);
        while (nr && !list_empty(&sb->s_inode_lru)) {
            inode* i = list_first_entry(&sb->s_inode_lru, inode, i_lru_link);
            switch (inode_lru_isolate(i, &dispose)) {
                case lru_walk_rotate:
                    list_move_tail(&i->i_lru_link, &sb->s_inode_lru);
                    nr--;
                    break;
                // The lock was released and i may be gone, so it is not touched; the loop reads
                // the list head again. A retry costs no budget.
                case lru_walk_retry:
                    break;
                default:
                    if (i->i_state_bits & INODE_FREEING) freed++;
                    nr--;
                    break;
            }
        }
    }
    inode_dispose_list(&dispose);
    return freed;
}

// Evicts the super block's unreferenced inodes, cached or not. Those still referenced are skipped
// and stay on the list.
void evict_inodes(super_block* sb) {
    for (;;) {
        LIST_HEAD(dispose);
        bool again = false;
        {
            spinlock_guard g(&inode_hash_lock);
            inode *i, *n;
            list_for_each_entry_safe(i, n, &sb->s_inodes, i_sb_link) {
                if (atomic_read(&i->i_refs)) continue;
                if (i->i_state_bits & (INODE_NEW | INODE_FREEING | INODE_WILL_FREE)) continue;
                i->i_state_bits |= INODE_FREEING;
                inode_lru_del(i);
                list_add(&i->i_lru_link, &dispose);
                // Bounds the time under the lock: the inodes collected so far are evicted, then
                // the walk starts again from the head.
                if (need_resched()) {
                    again = true;
                    break;
                }
            }
        }
        inode_dispose_list(&dispose);
        if (!again) return;
        cond_resched();
    }
}

// ---- special files, link counts, flags ----

void init_special_inode(inode* i, u16 mode, u32 dev) {
    i->i_mode = mode;
    if (S_ISCHR(mode)) {
        i->i_fops = &char_device_default_fops;
        i->i_devnum = dev;
    } else if (S_ISBLK(mode)) {
        i->i_fops = &def_blk_fops;
        i->i_devnum = dev;
    } else if (S_ISFIFO(mode)) {
        i->i_fops = &pipefifo_fops;
    }
}

// s_remove_count covers inodes that have no links but still exist; __destroy_inode takes them off.
static void sb_unlinked_inc(inode* i) { atomic_inc(&i->i_sb->s_remove_count); }
static void sb_unlinked_dec(inode* i) {
    if (atomic_read(&i->i_sb->s_remove_count)) atomic_dec(&i->i_sb->s_remove_count);
}

void drop_nlink(inode* i) {
    if (WARN(i->i_nlink == 0, "WARNING: at fs/inode line 408\n")) return;
    if (--i->i_nlink == 0) sb_unlinked_inc(i);
}

void clear_nlink(inode* i) {
    if (i->i_nlink) {
        i->i_nlink = 0;
        sb_unlinked_inc(i);
    }
}

// Keeps s_remove_count in step with changes to and from zero: going from 0 to 2 lowers it, from 2
// to 3 leaves it, and from 3 to 0 raises it through clear_nlink.
void set_nlink(inode* i, u32 n) {
    if (!n) {
        clear_nlink(i);
        return;
    }
    if (i->i_nlink == 0) sb_unlinked_dec(i);
    i->i_nlink = n;
}

// Raising the count from zero brings back an unlinked inode, which is expected only with
// INODE_LINKABLE set.
void inc_nlink(inode* i) {
    if (i->i_nlink == 0) {
        WARN(!(i->i_state_bits & INODE_LINKABLE), "WARNING: at fs/inode line 465\n");
        sb_unlinked_dec(i);
    }
    i->i_nlink++;
}

bool inode_needs_sync(const inode* i) {
    if ((i->i_sb->s_flags & SB_SYNCHRONOUS) || (i->i_attr_flags & INODE_FL_SYNC)) return true;
    // The directory-only settings matter for directories alone.
    if (S_ISDIR(i->i_mode) && ((i->i_sb->s_flags & (SB_SYNCHRONOUS | SB_DIRSYNC)) || (i->i_attr_flags & INODE_FL_DIRSYNC)))
        return true;
    return false;
}

// Replaces the bits in mask and keeps the rest: old 1100, mask 0110 and flags 0010 in binary give
// 1010. A failed exchange reloads old, so concurrent changes to other bits are not lost.
void inode_set_flags(inode* i, u32 flags, u32 mask) {
    WARN_ONCE(flags & ~mask, "WARNING: at fs/inode line 2821\n");
    u32 old = __atomic_load_n(&i->i_attr_flags, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(&i->i_attr_flags, &old, (old & ~mask) | flags, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_RELAXED)) {
    }
}

void inode_nohighmem(inode* i) { i->i_mapping->gfp_mask = 0x100CC0u; }

// The argument serves as input and result: the file block goes in and the mapped block comes out.
// It is unchanged on -EINVAL.
int inode_map_block(inode* i, u64* block) {
    const mapping_operations* a = i->i_mapping->a_ops;
    if (!a || !a->map_block) return -EINVAL;
    *block = a->map_block(i->i_mapping, *block);
    return 0;
}

// Either argument may be null, and equal arguments are locked once.
void lock_two_nondirectories(inode* a, inode* b) {
    if (a) WARN_ON_ONCE(S_ISDIR(a->i_mode));
    if (b) WARN_ON_ONCE(S_ISDIR(b->i_mode));
    if (!a || !b || a == b) {
        if (a) inode_lock(a);
        else if (b) inode_lock(b);
        return;
    }
    // Locking the lower address first gives all callers the same order, so two calls with swapped
    // arguments cannot deadlock.
    if (b < a) {
        inode* t = a;
        a = b;
        b = t;
    }
    inode_lock(a);
    inode_lock_nested(b, 1);
}

void unlock_two_nondirectories(inode* a, inode* b) {
    if (a) WARN_ON_ONCE(S_ISDIR(a->i_mode));
    if (b) WARN_ON_ONCE(S_ISDIR(b->i_mode));
    if (a) inode_unlock(a);
    if (b && b != a) inode_unlock(b);
}

bool inode_dio_finished(const inode* i) { return atomic_read(&i->i_dio_users) == 0; }
// This only waits for requests already counted; the caller has to keep new direct I/O from
// starting.
void inode_dio_wait(inode* i) { wait_var_event(&i->i_dio_users, inode_dio_finished(i)); }
int inode_dio_wait_interruptible(inode* i) {
    if (inode_dio_finished(i)) return 0;
    return (int)___wait_var_event(&i->i_dio_users, inode_dio_finished(i), TASK_INTERRUPTIBLE, 0, 0, schedule());
}

void inode_lock(inode* i) { down_write(&i->i_rwsem); }
void inode_unlock(inode* i) { up_write(&i->i_rwsem); }
bool inode_trylock(inode* i) { return down_write_trylock(&i->i_rwsem); }
void inode_lock_shared(inode* i) { down_read(&i->i_rwsem); }
void inode_unlock_shared(inode* i) { up_read(&i->i_rwsem); }
// The nesting level has no effect on the lock taken, so the order of locking is up to the caller.
void inode_lock_nested(inode* i, int) { down_write(&i->i_rwsem); }

// ---- reports and settings ----

// The mapping may be corrupt: every pointer in it is read without
// waiting for a fault.
void mapping_debug_print(const page_cache_mapping* m) {
    inode* host;
    const mapping_operations* a_ops;
    if (kernel_read_nofault(&host, &m->host, sizeof(host)) ||
        kernel_read_nofault(&a_ops, &m->a_ops, sizeof(a_ops))) {
        pr_warn("invalid mapping:%px\n", m);
        return;
    }
    if (!host) {
        pr_warn("aops:%ps\n", a_ops);
        return;
    }
    hlist_node* alias;
    u64 ino;
    if (kernel_read_nofault(&alias, &host->i_alias_head.first, sizeof(alias)) ||
        kernel_read_nofault(&ino, &host->i_number, sizeof(ino))) {
        pr_warn("aops:%ps invalid inode:%px\n", a_ops, host);
        return;
    }
    if (!alias) {
        pr_warn("aops:%ps ino:%llx\n", a_ops, (unsigned long long)ino);
        return;
    }
    // Only address arithmetic; the dentry itself is first read by the checked copies below.
    dentry* d = container_of(alias, dentry, d_alias_slot);
    dentry* parent;
    const unsigned char* nm;
    if (kernel_read_nofault(&parent, &d->d_parent_dentry, sizeof(parent)) ||
        kernel_read_nofault(&nm, &d->d_qname.name, sizeof(nm)) || !parent || !nm) {
        pr_warn("aops:%ps ino:%llx invalid dentry:%px\n", a_ops, (unsigned long long)ino, d);
        return;
    }
    char name[64];
    if (kernel_string_read_nofault(name, nm, sizeof(name)) < 0) strcpy(name, "<invalid>");
    pr_warn("aops:%ps ino:%llx dentry name(?):\"%s\"\n", a_ops, (unsigned long long)ino, name);
}

// Inodes that are not on an LRU list. The result is clamped so that it is never negative.
long inode_nr_in_use() {
    long n = icache_nr_inodes - icache_nr_unused;
    return n < 0 ? 0 : n;
}

static int inode_state_sysctl(const ctl_table* t, int write, void* buf, size_t* lenp, s64* ppos) {
    // A snapshot of the counters, with negative values shown as 0. The copied table points at it
    // because the registered one is constant and shared; its length decides whether two or all
    // seven values appear.
    long v[7] = {icache_nr_inodes < 0 ? 0 : icache_nr_inodes, icache_nr_unused < 0 ? 0 : icache_nr_unused, 0, 0, 0,
                 0, 0};
    ctl_table copy = *t;
    copy.data = v;
    return proc_doulongvec_minmax(&copy, write, buf, lenp, ppos);
}

static const ctl_table inodes_sysctls[] = {
    {"inode-nr", nullptr, 2 * sizeof(long), 0444, inode_state_sysctl, nullptr, nullptr, nullptr},
    {"inode-state", nullptr, 7 * sizeof(long), 0444, inode_state_sysctl, nullptr, nullptr, nullptr},
};

static int __init inode_sysctls_init() {
    // The 2 is the number of entries in inodes_sysctls and has to follow when the table changes.
    sysctl_register_or_warn("fs", inodes_sysctls, "inodes_sysctls", 2);
    return 0;
}
fs_initcall(inode_sysctls_init);
