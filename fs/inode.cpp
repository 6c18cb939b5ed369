// Inodes: allocation through the super block, the hash by (super block,
// number), the construction protocol, the link counts, the release at the
// last reference with eviction or a place on the super block's LRU list,
// timestamps and privilege stripping.
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/filelock.h>
#include <orvex/fs.h>
#include <orvex/pagemap.h>
#include <orvex/fsnotify.h>
#include <orvex/pipe_fs.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/moduleparam.h>
#include <orvex/sprintf.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/timekeeping.h>

#include <orvex/cdev.h>

DEFINE_SPINLOCK(inode_hash_lock);
long icache_nr_inodes, icache_nr_unused;

static kmem_cache* inode_cachep;
static hlist_head* inode_hashtable;
static unsigned i_hash_shift;
static unsigned long ihash_entries;

static int __init set_ihash_entries(char* str) {
    ihash_entries = simple_strtoul(str, nullptr, 0);
    return 1;
}
__setup("ihash_entries=", set_ihash_entries);

static hlist_head* i_hash(const super_block* sb, u64 hashval) {
    u32 h = (u32)hashval ^ (u32)(hashval >> 32) ^ (u32)((unsigned long)sb >> 4);
    h *= 0x9e370001u;
    return &inode_hashtable[h >> (32 - i_hash_shift)];
}

void inode_cache_init() {
    unsigned long n = ihash_entries ? ihash_entries : 512;
    i_hash_shift = 1;
    while ((1ul << i_hash_shift) < n) i_hash_shift++;
    inode_hashtable = (hlist_head*)kzalloc(sizeof(hlist_head) << i_hash_shift, GFP_KERNEL);
    inode_cachep = kmem_cache_create("inode_cache", sizeof(inode), 8, 0, nullptr);
    printk(KERN_INFO "Inode-cache hash table entries: %lu (order: %u, %lu bytes, linear)\n",
           1ul << i_hash_shift, 0u, (unsigned long)(sizeof(hlist_head) << i_hash_shift));
}

static void inode_init_always(super_block* sb, inode* i) {
    memset(i, 0, sizeof(*i));
    i->i_sb = sb;
    i->i_block_bits = sb->s_blocksize_bits ? sb->s_blocksize_bits : 12;
    i->i_attr_flags = 0;
    atomic_set(&i->i_refs, 1);
    spin_lock_init(&i->i_state_lock);
    init_rwsem(&i->i_rwsem);
    INIT_LIST_HEAD(&i->i_lru_link);
    INIT_LIST_HEAD(&i->i_sb_link);
    INIT_LIST_HEAD(&i->i_device_link);
    i->i_acl_cache = ACL_CACHE_UNKNOWN;
    i->i_default_acl_cache = ACL_CACHE_UNKNOWN;
    i->i_nlink = 1;
    mapping_init(&i->i_own_mapping, i);
    i->i_mapping = &i->i_own_mapping;
}

inode* inode_alloc_for_sb(super_block* sb) {
    inode* i = sb->s_op && sb->s_op->alloc_inode ? sb->s_op->alloc_inode(sb)
                                                  : (inode*)kmem_cache_alloc(inode_cachep, GFP_KERNEL);
    if (!i) return nullptr;
    inode_init_always(sb, i);
    spinlock_guard g(&inode_hash_lock);
    icache_nr_inodes++;
    return i;
}

void inode_sb_list_add(inode* i) {
    spinlock_guard g(&inode_hash_lock);
    list_add(&i->i_sb_link, &i->i_sb->s_inodes);
}

inode* new_inode(super_block* sb) {
    inode* i = inode_alloc_for_sb(sb);
    if (i) inode_sb_list_add(i);
    return i;
}

static void destroy_inode(inode* i) {
    forget_all_cached_acls(i);
    lock_ctx_free(i);
    notify_inode_delete(i);
    truncate_inode_pages_final(&i->i_own_mapping);
    {
        spinlock_guard g(&inode_hash_lock);
        icache_nr_inodes--;
    }
    const super_ops* op = i->i_sb->s_op;
    if (op && op->destroy_inode) {
        op->destroy_inode(i);
        return;
    }
    if (op && op->free_inode) {
        op->free_inode(i);
        return;
    }
    kmem_cache_free(inode_cachep, i);
}

// An inode whose page cache became empty may be reclaimed once no one
// holds it: put it on its super block's LRU list.
void inode_lru_add_if_idle(inode* i) {
    spinlock_guard g(&inode_hash_lock);
    if (atomic_read(&i->i_refs) || !list_empty(&i->i_lru_link) || (i->i_state_bits & (INODE_FREEING | INODE_WILL_FREE)))
        return;
    list_add_tail(&i->i_lru_link, &i->i_sb->s_inode_lru);
    i->i_sb->s_inode_lru_count++;
    icache_nr_unused++;
}

u32 get_next_ino() {
    static u32 last_ino;
    u32 n = ++last_ino;
    if (!n) n = ++last_ino;
    return n;
}

void __insert_inode_hash(inode* i, u64 hashval) {
    spinlock_guard g(&inode_hash_lock);
    hlist_add_head(&i->i_hash_link, i_hash(i->i_sb, hashval));
}

void __remove_inode_hash(inode* i) {
    spinlock_guard g(&inode_hash_lock);
    if (i->i_hash_link.pprev) {
        hlist_del_init(&i->i_hash_link);
        i->i_hash_link.pprev = nullptr;
    }
}

static inode* find_inode_fast(super_block* sb, u64 ino) {
    for (hlist_node* n = i_hash(sb, ino)->first; n; n = n->next) {
        inode* i = container_of(n, inode, i_hash_link);
        if (i->i_sb != sb || i->i_number != ino) continue;
        if (i->i_state_bits & (INODE_FREEING | INODE_WILL_FREE)) continue;
        if (atomic_read(&i->i_refs) == 0 && !list_empty(&i->i_lru_link)) {
            list_del_init(&i->i_lru_link);
            sb->s_inode_lru_count--;
            icache_nr_unused--;
        }
        atomic_inc(&i->i_refs);
        return i;
    }
    return nullptr;
}

inode* ilookup(super_block* sb, u64 ino) {
    spinlock_guard g(&inode_hash_lock);
    return find_inode_fast(sb, ino);
}

inode* iget_locked(super_block* sb, u64 ino) {
    {
        spinlock_guard g(&inode_hash_lock);
        inode* old = find_inode_fast(sb, ino);
        if (old) return old;
    }
    inode* i = inode_alloc_for_sb(sb);
    if (!i) return nullptr;
    spinlock_guard g(&inode_hash_lock);
    inode* old = find_inode_fast(sb, ino);
    if (old) {
        icache_nr_inodes--;
        kmem_cache_free(inode_cachep, i);
        return old;
    }
    i->i_number = ino;
    i->i_state_bits = INODE_NEW;
    hlist_add_head(&i->i_hash_link, i_hash(sb, ino));
    list_add(&i->i_sb_link, &sb->s_inodes);
    return i;
}

int insert_inode_locked(inode* i) {
    spinlock_guard g(&inode_hash_lock);
    for (hlist_node* n = i_hash(i->i_sb, i->i_number)->first; n; n = n->next) {
        inode* o = container_of(n, inode, i_hash_link);
        if (o->i_sb == i->i_sb && o->i_number == i->i_number && !(o->i_state_bits & (INODE_FREEING | INODE_WILL_FREE)))
            return -EBUSY;
    }
    i->i_state_bits |= INODE_NEW | INODE_CREATING;
    hlist_add_head(&i->i_hash_link, i_hash(i->i_sb, i->i_number));
    return 0;
}

void unlock_new_inode(inode* i) {
    spinlock_guard g(&i->i_state_lock);
    i->i_state_bits &= ~(INODE_NEW | INODE_CREATING);
}

void discard_new_inode(inode* i) {
    unlock_new_inode(i);
    iput(i);
}

inode* igrab(inode* i) {
    spinlock_guard g(&inode_hash_lock);
    if (i->i_state_bits & (INODE_FREEING | INODE_WILL_FREE)) return nullptr;
    atomic_inc(&i->i_refs);
    return i;
}

void ihold(inode* i) {
    if (atomic_fetch_add(1, &i->i_refs) == 0) printk(KERN_WARNING "WARNING: at fs/inode line 1585: ihold of an unused inode\n");
}

void clear_inode(inode* i) {
    truncate_inode_pages_final(&i->i_own_mapping);
    i->i_state_bits = INODE_FREEING | INODE_CLEAR;
}

// Eviction: off every list, the file system's evict routine (or the page
// cache dropped and the inode cleared), out of the hash, freed.
static void evict(inode* i) {
    {
        spinlock_guard g(&inode_hash_lock);
        if (!list_empty(&i->i_lru_link)) {
            list_del_init(&i->i_lru_link);
            i->i_sb->s_inode_lru_count--;
            icache_nr_unused--;
        }
        list_del_init(&i->i_sb_link);
    }
    const super_ops* op = i->i_sb->s_op;
    if (op && op->evict_inode)
        op->evict_inode(i);
    else
        clear_inode(i);
    if (S_ISLNK(i->i_mode) && (i->i_op_flags & INODE_OPF_CACHED_LINK)) kfree(i->i_special);
    if (S_ISCHR(i->i_mode)) cdev_forget(i);
    __remove_inode_hash(i);
    destroy_inode(i);
}

int inode_just_drop(inode* i) {
    (void)i;
    return 1;
}

static int generic_drop_inode(inode* i) { return !i->i_nlink || !i->i_hash_link.pprev || (i->i_state_bits & INODE_DONT_CACHE); }

void iput(inode* i) {
    if (!i) return;
    if (atomic_fetch_add(-1, &i->i_refs) != 1) return;
    const super_ops* op = i->i_sb->s_op;
    int drop = op && op->drop_inode ? op->drop_inode(i) : generic_drop_inode(i);
    if (!drop && (i->i_sb->s_flags & (1ul << 30)) == 0 && i->i_nlink) {
        spinlock_guard g(&inode_hash_lock);
        i->i_state_bits |= INODE_REFERENCED;
        if (list_empty(&i->i_lru_link)) {
            list_add_tail(&i->i_lru_link, &i->i_sb->s_inode_lru);
            i->i_sb->s_inode_lru_count++;
            icache_nr_unused++;
        }
        return;
    }
    i->i_state_bits |= INODE_FREEING;
    evict(i);
}

// Frees up to nr unused inodes of the super block, oldest first, giving
// recently used ones a second pass.
long prune_icache_sb(super_block* sb, long nr) {
    long freed = 0;
    long budget = (long)sb->s_inode_lru_count * 2 + 1;
    while (freed < nr && budget-- > 0) {
        inode* victim = nullptr;
        {
            spinlock_guard g(&inode_hash_lock);
            if (list_empty(&sb->s_inode_lru)) break;
            inode* i = list_first_entry(&sb->s_inode_lru, inode, i_lru_link);
            if (atomic_read(&i->i_refs) || (i->i_state_bits & INODE_REFERENCED)) {
                i->i_state_bits &= ~INODE_REFERENCED;
                if (atomic_read(&i->i_refs)) {
                    list_del_init(&i->i_lru_link);
                    sb->s_inode_lru_count--;
                    icache_nr_unused--;
                } else {
                    list_move_tail(&i->i_lru_link, &sb->s_inode_lru);
                }
                continue;
            }
            list_del_init(&i->i_lru_link);
            sb->s_inode_lru_count--;
            icache_nr_unused--;
            i->i_state_bits |= INODE_FREEING;
            victim = i;
        }
        evict(victim);
        freed++;
    }
    return freed;
}

void evict_inodes(super_block* sb) {
    for (;;) {
        inode* victim = nullptr;
        {
            spinlock_guard g(&inode_hash_lock);
            inode* i;
            list_for_each_entry(i, &sb->s_inodes, i_sb_link) {
                if (atomic_read(&i->i_refs) == 0) {
                    victim = i;
                    break;
                }
            }
            if (!victim) return;
            if (!list_empty(&victim->i_lru_link)) {
                list_del_init(&victim->i_lru_link);
                sb->s_inode_lru_count--;
                icache_nr_unused--;
            }
            victim->i_state_bits |= INODE_FREEING;
        }
        evict(victim);
    }
}

void init_special_inode(inode* i, u16 mode, u32 dev) {
    i->i_mode = mode;
    if (S_ISCHR(mode)) {
        i->i_fops = &def_chr_fops;
        i->i_devnum = dev;
    } else if (S_ISBLK(mode)) {
        i->i_devnum = dev;
    } else if (S_ISFIFO(mode)) {
        i->i_fops = &pipefifo_fops;
    } else if (!S_ISSOCK(mode)) {
        printk(KERN_DEBUG "init_special_inode: bogus i_mode (%o) for inode %s:%llu\n", mode, i->i_sb->s_id,
               (unsigned long long)i->i_number);
    }
}

void set_nlink(inode* i, u32 n) { i->i_nlink = n; }
void inc_nlink(inode* i) { i->i_nlink++; }
void drop_nlink(inode* i) {
    if (i->i_nlink == 0) {
        printk(KERN_WARNING "WARNING: at fs/inode: drop_nlink of an inode without links\n");
        return;
    }
    i->i_nlink--;
}
void clear_nlink(inode* i) { i->i_nlink = 0; }

// Owner from the caller; the group from a set-group-id directory, whose
// flag new directories inherit.
void inode_init_owner(inode* i, const inode* dir, u16 mode) {
    i->i_owner = current_fsuid();
    if (dir && (dir->i_mode & S_ISGID)) {
        i->i_group = dir->i_group;
        if (S_ISDIR(mode)) mode |= S_ISGID;
    } else {
        i->i_group = current_cred()->fsgid;
    }
    i->i_mode = mode;
}

bool inode_owner_or_capable(const inode* i) {
    if (current_fsuid() == i->i_owner) return true;
    return capable(CAP_FOWNER);
}

static timespec64 ts_trunc(timespec64 t, u32 gran) {
    if (gran <= 1) return t;
    if (gran >= 1000000000u) {
        t.tv_nsec = 0;
        return t;
    }
    t.tv_nsec -= t.tv_nsec % gran;
    return t;
}

timespec64 current_time(inode* i) {
    timespec64 now;
    ktime_get_real_ts64(&now);
    return ts_trunc(now, i->i_sb ? i->i_sb->s_time_gran : 1);
}

void inode_set_mtime_to_ts(inode* i, timespec64 ts) {
    i->i_modify_sec = ts.tv_sec;
    i->i_modify_nsec = (u32)ts.tv_nsec;
}
void inode_set_atime_to_ts(inode* i, timespec64 ts) {
    i->i_access_sec = ts.tv_sec;
    i->i_access_nsec = (u32)ts.tv_nsec;
}
void inode_set_ctime_to_ts(inode* i, timespec64 ts) {
    i->i_change_sec = ts.tv_sec;
    i->i_change_nsec = (u32)ts.tv_nsec;
}
timespec64 inode_set_ctime_current(inode* i) {
    timespec64 now = current_time(i);
    inode_set_ctime_to_ts(i, now);
    return now;
}
void simple_inode_init_ts(inode* i) {
    timespec64 now = current_time(i);
    inode_set_atime_to_ts(i, now);
    inode_set_mtime_to_ts(i, now);
    inode_set_ctime_to_ts(i, now);
}

void mark_inode_dirty(inode* i) {
    const super_ops* op = i->i_sb->s_op;
    if (op && op->dirty_inode) op->dirty_inode(i, INODE_DIRTY_SYNC);
    i->i_state_bits |= INODE_DIRTY_SYNC;
}

// Access times follow the relative rule: updated when older than the
// modification or change time, or a day old.
void touch_atime(const path* p) {
    inode* i = p->dentry->d_inode_ref;
    if (!i || (i->i_attr_flags & INODE_FL_NOATIME) || (p->mnt && (p->mnt->mnt_flags & MF_NOATIME))) return;
    if (i->i_sb->s_flags & (SB_NOATIME | SB_RDONLY)) return;
    timespec64 now = current_time(i);
    bool stale = i->i_access_sec < i->i_modify_sec ||
                 (i->i_access_sec == i->i_modify_sec && i->i_access_nsec <= i->i_modify_nsec) ||
                 i->i_access_sec < i->i_change_sec ||
                 (i->i_access_sec == i->i_change_sec && i->i_access_nsec <= i->i_change_nsec) ||
                 now.tv_sec - i->i_access_sec >= 24 * 60 * 60;
    if (!stale) return;
    inode_set_atime_to_ts(i, now);
    mark_inode_dirty(i);
}

int file_update_time(file* f) {
    inode* i = f->inode;
    if (i->i_attr_flags & INODE_FL_NOCMTIME) return 0;
    timespec64 now = current_time(i);
    bool changed = i->i_modify_sec != now.tv_sec || i->i_modify_nsec != (u32)now.tv_nsec ||
                   i->i_change_sec != now.tv_sec || i->i_change_nsec != (u32)now.tv_nsec;
    if (!changed) return 0;
    inode_set_mtime_to_ts(i, now);
    inode_set_ctime_to_ts(i, now);
    i->i_version_counter++;
    mark_inode_dirty(i);
    return 0;
}

// A write by someone without the set-id capability clears set-user-id,
// and set-group-id when group execution is allowed.
int file_remove_privs(file* f) {
    inode* i = f->inode;
    if (!S_ISREG(i->i_mode)) return 0;
    u32 kill = 0;
    if (i->i_mode & S_ISUID) kill |= AV_KILL_SUID;
    if ((i->i_mode & (S_ISGID | 0010)) == (S_ISGID | 0010)) kill |= AV_KILL_SGID;
    if (!kill || capable(CAP_FSETID)) return 0;
    attr_change a{};
    a.valid = kill | AV_FORCE;
    a.file = f;
    return notify_change(f->path.dentry, &a, nullptr);
}

void inode_lock(inode* i) { down_write(&i->i_rwsem); }
void inode_unlock(inode* i) { up_write(&i->i_rwsem); }
bool inode_trylock(inode* i) { return down_write_trylock(&i->i_rwsem); }
void inode_lock_shared(inode* i) { down_read(&i->i_rwsem); }
void inode_unlock_shared(inode* i) { up_read(&i->i_rwsem); }
void inode_lock_nested(inode* i, int) { down_write(&i->i_rwsem); }
