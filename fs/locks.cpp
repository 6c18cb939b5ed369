// Advisory locks: POSIX byte-range locks owned by a descriptor table,
// open-file-description locks owned by the open file, and whole-file flock
// locks.  Granted locks sit on their inode's context lists and on one global
// list; a request that must wait is queued behind the lock it conflicts
// with and sleeps on its own wait queue until it is woken to retry.
#include <asm/barrier.h>
#include <asm/ptrace.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/sysctl.h>
#include <orvex/notifier.h>
#include <orvex/jiffies.h>
#include <orvex/fasync.h>
#include <orvex/cred.h>
#include <orvex/capability.h>
#include <orvex/fdtable.h>
#include <orvex/filelock.h>
#include <orvex/fs.h>
#include <orvex/list.h>
#include <orvex/percpu-rwsem.h>
#include <orvex/pid.h>
#include <orvex/pid_namespace.h>
#include <orvex/printk.h>
#include <orvex/proc_fs.h>
#include <orvex/sched.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>
#include <orvex/wait.h>

// System calls are turned into records that begin with a lock_head, and these are applied to the
// lists of the inode's context. An apply step either grants, refuses, or queues the request and
// returns FILE_LOCK_DEFERRED; the caller then sleeps until waits_on clears and applies again,
// because a wake-up is an invitation to retry and not a grant. Locks nest in one order: file_rwsem
// for reading, the context's lock, then blocked_lock_lock for the waiting queues. Records taken
// off a list are gathered on a local dispose list and freed after the spin locks are dropped.
// Leases share the queues and lists but come from their own cache and are broken with deadlines.
static kmem_cache* file_lock_cache;
static kmem_cache* file_lock_ctx_cache;

// All granted locks, for the /proc listing.
static hlist_head file_lock_list;
// Waiting POSIX requests by owner, for the deadlock check.
#define BLOCKED_HASH_BITS 7
static hlist_head blocked_hash[1 << BLOCKED_HASH_BITS];
// Guards the waiters lists, the waits_on pointers and the hash above. It is the innermost lock, so
// it may be taken with a context's lock held but not the other way round.
static spinlock_t blocked_lock_lock = __SPIN_LOCK_UNLOCKED(blocked_lock_lock);
// Read by every lock change, written by the listing.
static percpu_rwsem file_rwsem;

#define MAX_DEADLK_ITERATIONS 10

static unsigned blocked_hash_of(const void* owner) {
    // The multiplication spreads the pointer's low 32 bits and the shift by 25 keeps the top
    // seven, so the index is 0 to 127 and fits the table.
    return (u32)((u32)(unsigned long)owner * 0x61c88647u) >> (32 - BLOCKED_HASH_BITS);
}

// Must run before any lock is requested. SLAB_PANIC and the explicit panic mean that later code
// need not check the caches or the semaphore.
void locks_init() {
    file_lock_cache = kmem_cache_create("file_lock_cache", sizeof(file_lock), 0, SLAB_PANIC, nullptr);
    file_lock_ctx_cache = kmem_cache_create("file_lock_ctx", sizeof(file_lock_ctx), 0, SLAB_PANIC, nullptr);
    if (percpu_rwsem_setup(&file_rwsem)) panic("file locks: no lock semaphore");
}

// ---- records ----

static void lock_head_init(lock_head* c) {
    // Each link starts out pointing at itself, which lets list_empty report "not queued" and lets
    // the unlink helpers run on a record that was never linked.
    INIT_LIST_HEAD(&c->list_link);
    INIT_HLIST_NODE(&c->hash_link);
    INIT_LIST_HEAD(&c->waiters);
    INIT_LIST_HEAD(&c->waiter_link);
    init_waitqueue_head(&c->wait);
}

// Prepares a record in the caller's own storage. It wipes everything first, so it must not be used
// on a record that is queued or still holds an owner reference.
void locks_init_lock(file_lock* fl) {
    memset(fl, 0, sizeof(*fl));
    lock_head_init(&fl->c);
}

// The allocation may sleep, so callers make it before taking a spin lock. Null means out of
// memory.
static file_lock* locks_alloc_lock() {
    file_lock* fl = (file_lock*)kmem_cache_zalloc(file_lock_cache, GFP_KERNEL);
    if (fl) lock_head_init(&fl->c);
    return fl;
}

void locks_release_private(file_lock* fl) {
    // A record still linked anywhere would leave dangling pointers in someone's list once its
    // storage goes, so that stops the kernel here.
    BUG_ON(fl->c.waits_on || !list_empty(&fl->c.waiters) || !list_empty(&fl->c.waiter_link) ||
           !list_empty(&fl->c.list_link) || !hlist_unhashed(&fl->c.hash_link));
    if (fl->fs_lock_ops) {
        if (fl->fs_lock_ops->release) fl->fs_lock_ops->release(fl);
        // Clearing each pointer after its hook has run makes a second release of the same record
        // do nothing.
        fl->fs_lock_ops = nullptr;
    }
    if (fl->owner_ops) {
        if (fl->owner_ops->put_owner) fl->owner_ops->put_owner(fl->c.owner);
        fl->owner_ops = nullptr;
    }
}

static void locks_free_lock(file_lock* fl) {
    if (!fl) return;
    locks_release_private(fl);
    kmem_cache_free(file_lock_cache, fl);
}

// Records hang here by the same link that held them on the context's list, so they must have been
// unlinked from there first. Runs without spin locks, since freeing calls the release hooks.
static void locks_dispose_list(list_head* dispose) {
    while (!list_empty(dispose)) {
        file_lock* fl = list_first_entry(dispose, file_lock, c.list_link);
        list_del_init(&fl->c.list_link);
        locks_free_lock(fl);
    }
}

// The conflict report: what the caller is told, without file-system data.
static void locks_copy_conflock(file_lock* to, const file_lock* from) {
    to->c.owner = from->c.owner;
    to->c.pid = from->c.pid;
    to->c.flags = from->c.flags;
    to->c.type = from->c.type;
    to->start = from->start;
    to->end = from->end;
    to->fs_lock_ops = nullptr;
    to->owner_ops = from->owner_ops;
    // The report takes its own reference on the owner, so whoever receives it must call
    // locks_release_private on it in the end.
    if (to->owner_ops && to->owner_ops->get_owner) to->owner_ops->get_owner(to->c.owner);
}

// Makes a lasting copy of a request. Queue links and waiters are not copied; where waiters have to
// follow, locks_move_blocks is called as well.
void locks_copy_lock(file_lock* to, const file_lock* from) {
    WARN_ON_ONCE(to->fs_lock_ops);
    locks_copy_conflock(to, from);
    to->c.file = from->c.file;
    // Set after locks_copy_conflock, which clears this field.
    to->fs_lock_ops = from->fs_lock_ops;
    if (from->fs_lock_ops && from->fs_lock_ops->copy) from->fs_lock_ops->copy(to, from);
}

// ---- the inode's context ----

static file_lock_ctx* lock_ctx_peek(inode* i) {
    if (!(READ_ONCE(i->i_op_flags) & INODE_OPF_HAS_LOCKS)) return nullptr;
    // Pairs with the write barrier in lock_ctx_get: whoever sees the flag also sees the pointer
    // and the initialised lists behind it.
    smp_rmb();
    return (file_lock_ctx*)READ_ONCE(i->i_lock_ctx);
}

// Returns the context, creating it on first need. An unlock does not create one, since without a
// context nothing is locked; null therefore means "nothing here" for F_UNLCK and "no memory" for
// the other types.
static file_lock_ctx* lock_ctx_get(inode* i, int type) {
    file_lock_ctx* ctx = lock_ctx_peek(i);
    if (ctx || type == F_UNLCK) return ctx;
    file_lock_ctx* fresh = (file_lock_ctx*)kmem_cache_zalloc(file_lock_ctx_cache, GFP_KERNEL);
    if (!fresh) return nullptr;
    spin_lock_init(&fresh->lock);
    INIT_LIST_HEAD(&fresh->flock_list);
    INIT_LIST_HEAD(&fresh->posix_list);
    INIT_LIST_HEAD(&fresh->lease_list);
    {
        spinlock_irqsave_guard g(&i->i_state_lock);
        // Two callers can both have found no context and allocated one. The test is repeated under
        // the inode's lock so that only one is published.
        if (!(i->i_op_flags & INODE_OPF_HAS_LOCKS)) {
            i->i_lock_ctx = fresh;
            // The pointer must be visible before the flag, because readers test the flag without a
            // lock.
            smp_wmb();
            i->i_op_flags |= INODE_OPF_HAS_LOCKS;
            return fresh;
        }
    }
    kmem_cache_free(file_lock_ctx_cache, fresh);  // another caller's context won
    return lock_ctx_peek(i);
}

static const char* const lock_list_names[] = {"FLOCK", "POSIX", "LEASE"};

static void lock_list_report(const char* list_name, list_head* list, file* only) {
    lock_head* c;
    list_for_each_entry(c, list, list_link) {
        if (only && c->file != only) continue;
        printk(KERN_WARNING "%s: fl_owner=%p fl_flags=0x%x fl_type=0x%x fl_pid=%u\n", list_name, c->owner, c->flags,
               c->type, c->pid);
    }
}

// For an inode whose context nobody else can reach any longer. Locks still on the lists are
// reported but not freed; the lists are expected to be empty by now.
void lock_ctx_free(inode* i) {
    file_lock_ctx* ctx = lock_ctx_peek(i);
    if (!ctx) return;
    list_head* lists[] = {&ctx->flock_list, &ctx->posix_list, &ctx->lease_list};
    if (!list_empty(lists[0]) || !list_empty(lists[1]) || !list_empty(lists[2])) {
        printk(KERN_WARNING "Leaked locks on dev=0x%x:0x%x ino=0x%llx:\n", i->i_sb->s_dev >> 20,
               i->i_sb->s_dev & 0xfffff, (unsigned long long)i->i_number);
        for (int k = 0; k < 3; k++) lock_list_report(lock_list_names[k], lists[k], nullptr);
    }
    i->i_op_flags &= ~INODE_OPF_HAS_LOCKS;
    i->i_lock_ctx = nullptr;
    kmem_cache_free(file_lock_ctx_cache, ctx);
}

// ---- waiting behind a lock ----

typedef bool (*lock_conflict_fn)(const lock_head* caller, const lock_head* existing);

// Waiters that were never hashed, such as flock requests, pass through unharmed because the init
// form of the delete accepts an unlinked node.
static void locks_delete_global_blocked(lock_head* waiter) { hlist_del_init(&waiter->hash_link); }

static void locks_unlink_block(lock_head* waiter) {
    locks_delete_global_blocked(waiter);
    list_del_init(&waiter->waiter_link);
}

// Wakes one request: unqueued first, its waits_on cleared last so that a
// sleeper seeing it clear may free the request.
static void lock_wake_one(lock_head* waiter) {
    locks_unlink_block(waiter);
    file_lock* fl = (file_lock*)waiter;
    // Leases wait in these queues too, and their records are not file_lock. The flag test
    // therefore comes before owner_ops is read through the cast. A notify hook replaces the
    // wake-up: the owner is told and retries by its own means.
    if ((waiter->flags & (FL_POSIX | FL_FLOCK)) && fl->owner_ops && fl->owner_ops->notify)
        fl->owner_ops->notify(fl);
    else
        wake_up(&waiter->wait);
    // Pairs with the acquire loads in the wait conditions and in locks_delete_block. The record
    // must not be touched after this store.
    smp_store_release(&waiter->waits_on, (lock_head*)nullptr);
}

static void locks_wake_up_blocks_locked(lock_head* blocker) {
    while (!list_empty(&blocker->waiters)) lock_wake_one(list_first_entry(&blocker->waiters, lock_head, waiter_link));
}

static void locks_wake_up_blocks(lock_head* blocker) {
    // The queue can be tested without blocked_lock_lock because callers hold the context's lock,
    // and new waiters are queued under that lock too.
    if (list_empty(&blocker->waiters)) return;
    spinlock_irqsave_guard g(&blocked_lock_lock);
    locks_wake_up_blocks_locked(blocker);
}

// Takes a request out of the queue it waits in; what waits behind it looks
// again, since the request may be freed as soon as it is out.  Blocked-lock
// spin lock held.
static int lock_head_unqueue(lock_head* c) {
    // This happens even when the request itself is no longer waiting, since others may have queued
    // behind it in the meantime.
    locks_wake_up_blocks_locked(c);
    // Already woken: nothing is left to undo, and -ENOENT tells the caller so.
    if (!c->waits_on) return -ENOENT;
    locks_unlink_block(c);
    smp_store_release(&c->waits_on, (lock_head*)nullptr);
    return 0;
}

// Must be called before a request's storage is given up, whether it was granted, refused or
// interrupted. Returns 0 if it was still queued.
int locks_delete_block(file_lock* waiter) {
    lock_head* c = &waiter->c;
    // The lock is skipped if nobody waits here and waits_on is clear. The acquire load ensures
    // that the waker has finished with the record.
    if (!smp_load_acquire(&c->waits_on) && list_empty(&c->waiters)) return -ENOENT;
    spinlock_irqsave_guard g(&blocked_lock_lock);
    return lock_head_unqueue(c);
}

// Queues `waiter` behind `blocker`, or behind a request already waiting
// there that it would conflict with, so that wake-ups come in order.
static void lock_wait_behind(lock_head* blocker, lock_head* waiter, lock_conflict_fn conflict) {
    // Walks down the tree until no queued request conflicts. Say a write lock on 0-9 is held and a
    // write request for 0-9 waits behind it: a new write request for 5-15 queues behind that
    // request and not behind the lock, so one release does not wake both. Needs blocked_lock_lock.
    for (;;) {
        lock_head* next = nullptr;
        lock_head* c;
        list_for_each_entry(c, &blocker->waiters, waiter_link) {
            if (conflict(c, waiter)) {
                next = c;
                break;
            }
        }
        if (!next) break;
        blocker = next;
    }
    waiter->waits_on = blocker;
    list_add_tail(&waiter->waiter_link, &blocker->waiters);
    // Waits behind a plain POSIX lock enter the hash that the deadlock check searches; waits
    // behind OFD, flock or lease records stay out of it.
    if ((blocker->flags & (FL_POSIX | FL_OFDLCK)) == FL_POSIX)
        hlist_add_head(&waiter->hash_link, &blocked_hash[blocked_hash_of(waiter->owner)]);
    // Whatever waited behind the new waiter must look again.
    locks_wake_up_blocks_locked(waiter);
}

// ---- granted locks ----

static void locks_insert_lock_ctx(lock_head* c, list_head* before) {
    c->list_cpu = 0;
    hlist_add_head(&c->hash_link, &file_lock_list);
    // Adds just in front of the given link. Passing a list's head therefore appends at the end,
    // and passing a lock's link places the new one before that lock.
    list_add_tail(&c->list_link, before);
}

// The waiters are woken while the context's lock is still held; they can look at the list again
// only once the caller drops it.
static void locks_unlink_lock_ctx(lock_head* c) {
    hlist_del_init(&c->hash_link);
    list_del_init(&c->list_link);
    locks_wake_up_blocks(c);
}

// Removes a granted lock but leaves freeing to the caller, who empties the dispose list after
// dropping the spin locks.
static void locks_delete_lock_ctx(lock_head* c, list_head* dispose) {
    locks_unlink_lock_ctx(c);
    list_add(&c->list_link, dispose);
}

// Takes the waiters of `from` over to `to` (a copy replacing it).
static void locks_move_blocks(lock_head* to, lock_head* from) {
    // Others can queue behind a request while it waits itself. Once it is granted, its lasting
    // copy has to inherit them, or they would keep pointing at the caller's temporary record.
    if (list_empty(&from->waiters)) return;
    spinlock_irqsave_guard g(&blocked_lock_lock);
    list_splice_init(&from->waiters, &to->waiters);
    lock_head* c;
    // The listing climbs through waits_on and the wake-up goes through the list, so both must name
    // the same blocker.
    list_for_each_entry(c, &to->waiters, waiter_link) c->waits_on = to;
}

// ---- byte-range locks ----

static inline bool same_owner(const lock_head* a, const lock_head* b) { return a->owner == b->owner; }

// Both ends are inclusive: 0-9 and 10-19 do not overlap, while 0-9 and 9-12 share byte 9.
static bool ranges_overlap(const file_lock* a, const file_lock* b) { return a->start <= b->end && b->start <= a->end; }

// Locks of one owner do not conflict with each other, so a process can convert or re-lock its own
// ranges. Between different owners, overlapping ranges conflict unless both are read locks.
static bool byte_locks_conflict(const lock_head* caller, const lock_head* existing) {
    const file_lock* a = (const file_lock*)caller;
    const file_lock* b = (const file_lock*)existing;
    if (!(existing->flags & FL_POSIX) || same_owner(caller, existing) || !ranges_overlap(a, b)) return false;
    return caller->type == F_WRLCK || existing->type == F_WRLCK;
}

static bool lock_is_expirable(file_lock* fl) { return fl->owner_ops && fl->owner_ops->expirable && fl->owner_ops->expirable(fl); }

// Takes no argument that names the lock, so the caller has to search the list again afterwards to
// see what changed.
static void lock_expire(file_lock* fl) {
    if (fl->owner_ops->expire) fl->owner_ops->expire();
}

// The lock at the root of whatever the owner of `block` is waiting behind.
static lock_head* what_owner_is_waiting_for(lock_head* block) {
    lock_head* c;
    // The hash maps an owner to its waiting requests. Null means that this owner waits for nothing
    // in the hash, which ends the deadlock walk.
    hlist_for_each_entry(c, &blocked_hash[blocked_hash_of(block->owner)], hash_link) {
        if (same_owner(c, block)) {
            while (c->waits_on) c = c->waits_on;
            return c;
        }
    }
    return nullptr;
}

// Follows owners from lock to lock. Suppose A waits for a lock of B, and B now asks for a range A
// holds: the walk starts at A's lock, finds A waiting, arrives at B's lock, and B is the caller,
// so waiting would not end.
static bool posix_locks_deadlock(lock_head* caller, lock_head* block) {
    // An open file can be shared by several tasks, so one of them waiting does not show that
    // another cannot unlock.
    if (caller->flags & FL_OFDLCK) return false;
    for (int i = 0; (block = what_owner_is_waiting_for(block)) != nullptr;) {
        // Bounds the walk under a spin lock. Eleven steps are examined and the twelfth gives up,
        // reported as no deadlock, so a longer cycle goes unnoticed.
        if (i++ > MAX_DEADLK_ITERATIONS) return false;
        if (same_owner(caller, block)) return true;
    }
    return false;
}

// Returns 0 when done, -EAGAIN for a conflict the caller will not wait for, -EDEADLK, -ENOLCK or
// -ENOMEM. On FILE_LOCK_DEFERRED the request itself sits in a queue, so it must stay alive until
// locks_delete_block. Merging may widen the request's range in place.
static int byte_lock_apply(inode* ino, file_lock* request, file_lock* conflock) {
    file_lock_ctx* ctx = lock_ctx_get(ino, request->c.type);
    if (!ctx) return request->c.type != F_UNLCK ? -ENOMEM : 0;
    file_lock *new_fl = nullptr, *new_fl2 = nullptr;
    if (!(request->c.flags & FL_ACCESS) &&
        (request->c.type != F_UNLCK || request->start != 0 || request->end != OFFSET_MAX)) {
        // Memory is taken up front because the work below runs under a spin lock: one record for
        // the new lock, one for a split. A failure is judged later, only if the record turns out
        // to be needed. Unlocking the whole file can neither add nor split, so it allocates
        // nothing.
        new_fl = locks_alloc_lock();
        new_fl2 = locks_alloc_lock();
    }
    list_head dispose;
    INIT_LIST_HEAD(&dispose);
    int error;
    for (;;) {
        percpu_down_read(&file_rwsem);
        spin_lock(&ctx->lock);
        file_lock* expirable = nullptr;
        if (request->c.type != F_UNLCK) {
            file_lock* fl;
            list_for_each_entry(fl, &ctx->posix_list, c.list_link) {
                if (!byte_locks_conflict(&request->c, &fl->c)) continue;
                if (lock_is_expirable(fl)) {
                    expirable = fl;
                    break;
                }
                // Filled in for a refusal and for a wait alike, so the caller can name the holder.
                if (conflock) locks_copy_conflock(conflock, fl);
                error = -EAGAIN;
                if (!(request->c.flags & FL_SLEEP)) goto out;
                error = -EDEADLK;
                {
                    spinlock_irqsave_guard g(&blocked_lock_lock);
                    // Requests queued behind this one are released first, so that the deadlock
                    // walk does not run through them; they will retry and find their place again.
                    locks_wake_up_blocks_locked(&request->c);
                    if (!posix_locks_deadlock(&request->c, &fl->c)) {
                        error = FILE_LOCK_DEFERRED;
                        // Queued with the context's lock still held, so the blocking lock cannot
                        // be released between the conflict test and the queueing, and no wake-up
                        // is lost.
                        lock_wait_behind(&fl->c, &request->c, byte_locks_conflict);
                    }
                }
                goto out;
            }
        }
        if (!expirable) break;
        // The expire hook runs without spin locks. The list may change meanwhile, so the whole
        // search starts over.
        spin_unlock(&ctx->lock);
        percpu_up_read(&file_rwsem);
        lock_expire(expirable);
    }
    error = 0;
    // A pure test ends here: no conflict was found, and nothing may be changed.
    if (request->c.flags & FL_ACCESS) goto out;
    {
        // The caller's own locks, which are kept together, in start order.
        file_lock *fl = nullptr, *tmp, *left = nullptr, *right = nullptr;
        bool added = false;
        file_lock* it;
        list_for_each_entry(it, &ctx->posix_list, c.list_link) {
            if (same_owner(&request->c, &it->c)) {
                fl = it;
                break;
            }
        }
        if (fl) {
            for (; &fl->c.list_link != &ctx->posix_list; fl = tmp) {
                // Fetched before the body runs, since the current lock may move to the dispose
                // list.
                tmp = list_next_entry(fl, c.list_link);
                if (!same_owner(&request->c, &fl->c)) break;
                if (request->c.type == fl->c.type) {
                    // Adjacent or overlapping locks of one type merge.
                    if (fl->end < request->start - 1) continue;
                    if (fl->start - 1 > request->end) break;
                    if (fl->start > request->start)
                        fl->start = request->start;
                    else
                        request->start = fl->start;
                    if (fl->end < request->end)
                        fl->end = request->end;
                    else
                        request->end = fl->end;
                    if (added) {
                        // A lock already stands for the request, and this one has been swallowed
                        // by it. With 0-9 and 20-29 held, asking for 10-19 first grows the former
                        // to 0-19, then takes in 29 as the end and drops the latter.
                        locks_delete_lock_ctx(&fl->c, &dispose);
                        continue;
                    }
                    // From here on the request is the granted lock itself, so further merging
                    // widens that lock in place.
                    request = fl;
                    added = true;
                } else {
                    // Locks of another type matter only where they really overlap; touching ones
                    // stay separate.
                    if (fl->end < request->start) continue;
                    if (fl->start > request->end) break;
                    // An unlock inserts nothing, so the first overlap counts as done. Covered
                    // locks are then deleted below, and the "nothing was locked" answer is
                    // skipped.
                    if (request->c.type == F_UNLCK) added = true;
                    if (fl->start < request->start) left = fl;
                    if (fl->end > request->end) {
                        right = fl;
                        // The owner's locks are in start order and do not overlap, so none after
                        // this one can touch the request.
                        break;
                    }
                    if (fl->start >= request->start) {
                        // Lies wholly inside the request: replaced by it.
                        if (added) {
                            locks_delete_lock_ctx(&fl->c, &dispose);
                            continue;
                        }
                        error = -ENOLCK;
                        // The list is still unchanged at this point, so failing for lack of memory
                        // leaves the owner's locks as they were.
                        if (!new_fl) goto out;
                        locks_copy_lock(new_fl, request);
                        locks_move_blocks(&new_fl->c, &request->c);
                        request = new_fl;
                        // The list owns the record now; clearing the pointer keeps the exit path
                        // from freeing it.
                        new_fl = nullptr;
                        // The new lock takes the old one's place before that is unlinked, which
                        // keeps the owner's locks together and sorted.
                        locks_insert_lock_ctx(&request->c, &fl->c.list_link);
                        locks_delete_lock_ctx(&fl->c, &dispose);
                        added = true;
                    }
                }
            }
        }
        // Where the walk stopped (the list's end when it ran out).
        list_head* pos = fl ? &fl->c.list_link : &ctx->posix_list;
        error = -ENOLCK;
        // A lock that sticks out on both sides must be split and needs the second record. Tested
        // before anything is modified, so the error leaves the list intact.
        if (right && left == right && !new_fl2) goto out;
        error = 0;
        if (!added) {
            if (request->c.type == F_UNLCK) {
                // A caller that sets FL_EXISTS wants to learn that its unlock had nothing to
                // remove; for others that is a success.
                if (request->c.flags & FL_EXISTS) error = -ENOENT;
                goto out;
            }
            if (!new_fl) {
                error = -ENOLCK;
                goto out;
            }
            locks_copy_lock(new_fl, request);
            locks_move_blocks(&new_fl->c, &request->c);
            locks_insert_lock_ctx(&new_fl->c, pos);
            request = new_fl;
            new_fl = nullptr;
        }
        if (right) {
            if (left == right) {
                // Split in two: the left part is a copy, placed before the
                // request's lock (when it has one) so the owner's locks stay
                // in start order for the next walk.
                left = new_fl2;
                new_fl2 = nullptr;
                locks_copy_lock(left, right);
                // An unlock has no record on the list to stand in front of, so the left part goes
                // before the right one. With a write lock on 0-99, unlocking 40-59 leaves 0-39 and
                // 60-99; a read lock there would stand between the two.
                list_head* before = request->c.type != F_UNLCK ? &request->c.list_link : &right->c.list_link;
                locks_insert_lock_ctx(&left->c, before);
            }
            // The right part ends beyond the request, so adding one cannot pass its end.
            right->start = request->end + 1;
            // Its range shrank, so waiters may no longer conflict. In a split they all hang on
            // this half; having retried, each queues behind whichever part still blocks it.
            locks_wake_up_blocks(&right->c);
        }
        if (left) {
            left->end = request->start - 1;
            locks_wake_up_blocks(&left->c);
        }
    }
out:
    spin_unlock(&ctx->lock);
    percpu_up_read(&file_rwsem);
    // Freed only after both locks are dropped. The unused spares are non-null here; a spare that
    // went onto the list was cleared.
    locks_free_lock(new_fl);
    locks_free_lock(new_fl2);
    locks_dispose_list(&dispose);
    return error;
}

int posix_lock_file(file* f, file_lock* fl, file_lock* conflock) { return byte_lock_apply(f->inode, fl, conflock); }

// Overwrites the request with the answer: type F_UNLCK if nothing stands in the way, otherwise a
// copy of the conflicting lock. The answer can be out of date as soon as the lock is dropped.
void posix_test_lock(file* f, file_lock* fl) {
    file_lock_ctx* ctx = lock_ctx_peek(f->inode);
    if (!ctx || list_empty(&ctx->posix_list)) {
        fl->c.type = F_UNLCK;
        return;
    }
    for (;;) {
        file_lock* found = nullptr;
        file_lock* expirable = nullptr;
        {
            spinlock_guard g(&ctx->lock);
            file_lock* cfl;
            list_for_each_entry(cfl, &ctx->posix_list, c.list_link) {
                if (fl->c.type == F_UNLCK) {
                    // A query of type F_UNLCK asks about the caller's own locks and needs one that
                    // covers the whole range: with 0-99 held, 10-19 is found and 90-109 is not.
                    if (same_owner(&fl->c, &cfl->c) && cfl->start <= fl->start && cfl->end >= fl->end) {
                        found = cfl;
                        break;
                    }
                    continue;
                }
                if (!byte_locks_conflict(&fl->c, &cfl->c)) continue;
                if (lock_is_expirable(cfl)) {
                    expirable = cfl;
                    break;
                }
                found = cfl;
                break;
            }
            if (!expirable) {
                if (found)
                    locks_copy_conflock(fl, found);
                else
                    fl->c.type = F_UNLCK;
                return;
            }
        }
        lock_expire(expirable);
    }
}

// A file system with its own lock method takes over completely. It is not handed conflock, which
// then stays as the caller left it.
int vfs_lock_file(file* f, int cmd, file_lock* fl, file_lock* conflock) {
    if (f->ops && f->ops->lock) return f->ops->lock(f, cmd, fl);
    return posix_lock_file(f, fl, conflock);
}

int vfs_test_lock(file* f, file_lock* fl) {
    // The answer is written over the record, and ops pointers already set there would be lost
    // without their release hooks.
    WARN_ON_ONCE(fl->fs_lock_ops || fl->owner_ops);
    WARN_ON_ONCE(f != fl->c.file);
    if (f->ops && f->ops->lock) {
        int r = f->ops->lock(f, F_GETLK, fl);
        // A query does not wait, so a deferred answer has no meaning here and is turned into an
        // error.
        if (r == FILE_LOCK_DEFERRED) {
            WARN_ON_ONCE(1);
            return -EIO;
        }
        return r;
    }
    posix_test_lock(f, fl);
    return 0;
}

int vfs_cancel_lock(file* f, file_lock* fl) {
    if (f->ops && f->ops->lock) return f->ops->lock(f, F_CANCELLK, fl);
    return 0;
}

// Waking means only that the blocker changed, so the lock is requested anew and may be deferred
// again behind another holder. A signal ends the loop with the wait's error.
static int lock_request_wait(file* f, int cmd, file_lock* fl) {
    int error;
    for (;;) {
        error = vfs_lock_file(f, cmd, fl, nullptr);
        if (error != FILE_LOCK_DEFERRED) break;
        error = wait_event_interruptible(fl->c.wait, !smp_load_acquire(&fl->c.waits_on));
        if (error) break;
    }
    // After a signal the request can still be queued. The caller frees it next, and
    // locks_release_private stops the kernel on a queued record.
    locks_delete_block(fl);
    return error;
}

// ---- flock locks ----

static bool whole_locks_conflict(const lock_head* caller, const lock_head* existing) {
    // Compares open files and not processes: two opens of one file conflict even within a task,
    // while duplicated descriptors share one lock.
    if (!(existing->flags & FL_FLOCK) || caller->file == existing->file) return false;
    return caller->type == F_WRLCK || existing->type == F_WRLCK;
}

static int whole_lock_apply(inode* ino, file_lock* request) {
    file_lock_ctx* ctx = lock_ctx_get(ino, request->c.type);
    if (!ctx) {
        if (request->c.type != F_UNLCK) return -ENOMEM;
        return (request->c.flags & FL_EXISTS) ? -ENOENT : 0;
    }
    file_lock* new_fl = nullptr;
    if (!(request->c.flags & FL_ACCESS) && request->c.type != F_UNLCK) {
        new_fl = locks_alloc_lock();
        if (!new_fl) return -ENOMEM;
    }
    list_head dispose;
    INIT_LIST_HEAD(&dispose);
    int error = 0;
    bool found = false;
    percpu_down_read(&file_rwsem);
    spin_lock(&ctx->lock);
    if (!(request->c.flags & FL_ACCESS)) {
        file_lock* fl;
        list_for_each_entry(fl, &ctx->flock_list, c.list_link) {
            if (request->c.file != fl->c.file) continue;
            // The same lock is held already, so the call succeeds without touching the list.
            if (request->c.type == fl->c.type) goto out;
            found = true;
            // The old lock is not restored if the new type is refused: going from shared to
            // exclusive without waiting, while another file holds a shared lock, returns -EAGAIN
            // and leaves this file with no lock.
            locks_delete_lock_ctx(&fl->c, &dispose);  // a conversion drops the old lock first
            break;
        }
    }
    if (request->c.type == F_UNLCK) {
        if ((request->c.flags & FL_EXISTS) && !found) error = -ENOENT;
        goto out;
    }
    {
        file_lock* fl;
        list_for_each_entry(fl, &ctx->flock_list, c.list_link) {
            if (!whole_locks_conflict(&request->c, &fl->c)) continue;
            error = -EAGAIN;
            if (!(request->c.flags & FL_SLEEP)) goto out;
            error = FILE_LOCK_DEFERRED;
            spinlock_irqsave_guard g(&blocked_lock_lock);
            lock_wait_behind(&fl->c, &request->c, whole_locks_conflict);
            // Leaving the block releases blocked_lock_lock before the context's lock is dropped at
            // the label.
            goto out;
        }
    }
    // A pure test has allocated no record, so it must stop before the copy below.
    if (request->c.flags & FL_ACCESS) goto out;
    locks_copy_lock(new_fl, request);
    locks_move_blocks(&new_fl->c, &request->c);
    // Whole-file locks need no order, so the new one is appended at the end.
    locks_insert_lock_ctx(&new_fl->c, &ctx->flock_list);
    new_fl = nullptr;
    error = 0;
out:
    spin_unlock(&ctx->lock);
    percpu_up_read(&file_rwsem);
    locks_free_lock(new_fl);
    locks_dispose_list(&dispose);
    return error;
}

// Apply and wait in one call for either kind of lock, without consulting the file's own methods.
// The flags must contain FL_POSIX or FL_FLOCK; anything else stops the kernel.
int locks_lock_inode_wait(inode* i, file_lock* fl) {
    int error;
    for (;;) {
        if (fl->c.flags & FL_POSIX)
            error = byte_lock_apply(i, fl, nullptr);
        else if (fl->c.flags & FL_FLOCK)
            error = whole_lock_apply(i, fl);
        else
            BUG();
        if (error != FILE_LOCK_DEFERRED) break;
        error = wait_event_interruptible(fl->c.wait, !smp_load_acquire(&fl->c.waits_on));
        if (error) break;
    }
    locks_delete_block(fl);
    return error;
}

#define LOCK_SH 1
#define LOCK_EX 2
#define LOCK_NB 4
#define LOCK_UN 8
#define LOCK_MAND 0x20

extern "C" long sys_flock_entry(register_frame* regs) {
    unsigned fd = (unsigned)regs->gpr[3];
    unsigned cmd = (unsigned)regs->gpr[4];
    if (cmd & LOCK_MAND) {
        // The old mandatory mode is accepted and does nothing. The flag keeps later calls from
        // filling the log.
        static bool warned;
        if (!warned)
            printk(KERN_WARNING "%s(%d): Attempt to set a LOCK_MAND lock via flock(2). This support has been removed "
                                "and the request ignored.\n",
                   current->comm, task_pid_nr_ns(current, nullptr));
        warned = true;
        return 0;
    }
    int type;
    switch (cmd & ~LOCK_NB) {
    case LOCK_SH: type = F_RDLCK; break;
    case LOCK_EX: type = F_WRLCK; break;
    case LOCK_UN: type = F_UNLCK; break;
    default: return -EINVAL;
    }
    fd_ref r = fdget(fd);
    file* f = r.get();
    if (!f) return -EBADF;
    long error = -EBADF;
    // Unlocking works on any open file. Locking needs a file open for reading or writing, but the
    // mode need not match: an exclusive lock on a read-only file is allowed.
    if (type == F_UNLCK || (f->mode & (FM_READ | FM_WRITE))) {
        // The record can live on the stack because a granted lock is a copy, and the wait loop
        // takes this one out of its queue before returning.
        file_lock fl;
        locks_init_lock(&fl);
        fl.c.file = f;
        fl.c.owner = f;
        fl.c.pid = task_tgid_nr_ns(current, &init_pid_ns);
        fl.c.flags = FL_FLOCK | ((cmd & LOCK_NB) ? 0 : FL_SLEEP);
        fl.c.type = (u8)type;
        fl.start = 0;
        fl.end = OFFSET_MAX;
        if (f->ops && f->ops->flock)
            error = f->ops->flock(f, (cmd & LOCK_NB) ? F_SETLK : F_SETLKW, &fl);
        else
            error = locks_lock_inode_wait(f->inode, &fl);
        locks_release_private(&fl);
    }
    fd_ref_put(r);
    return error;
}

// ---- fcntl ----

struct flock {
    s16 type, whence;
    s32 start, len, pid;
};
// The holes that 8-byte alignment would leave are named as fields, so that a reply can set them to
// zero.
struct flock64 {
    s16 type, whence;
    u32 pad;
    s64 start, len;
    s32 pid;
    u32 pad2;
};
// User programs share these layouts: 2+2+4+4+4 bytes make 16, and 2+2+4+8+8+4+4 make 32.
static_assert(sizeof(flock) == 16 && sizeof(flock64) == 32);

// Both user layouts are widened into this one, so the checks and conversions below exist once.
struct user_lock_range {
    int type, whence;
    s64 start, len;
    int pid;
};

static bool lock_record_is_64(unsigned cmd) {
    return cmd == F_GETLK64 || cmd == F_SETLK64 || cmd == F_SETLKW64;
}

// The wide entry uses the 32-byte record for every command; the other does so only for the three
// commands made for it.
static int lock_record_read(unsigned cmd, bool wide, user_ptr<const void> u, user_lock_range* r) {
    if (wide || lock_record_is_64(cmd)) {
        flock64 k;
        if (copy_from_user(&k, u, sizeof(k))) return -EFAULT;
        *r = {k.type, k.whence, k.start, k.len, k.pid};
    } else {
        flock k;
        if (copy_from_user(&k, u, sizeof(k))) return -EFAULT;
        *r = {k.type, k.whence, k.start, k.len, k.pid};
    }
    return 0;
}

// Turns a position and length into an inclusive range. Owner and flags are set for a plain POSIX
// lock; callers change both for an OFD command.
static int user_lock_to_record(file* f, const user_lock_range* r, file_lock* fl) {
    s64 base;
    switch (r->whence) {
    case 0: base = 0; break;
    case 1: base = f->pos; break;
    case 2: base = f->inode->i_size; break;
    default: return -EINVAL;
    }
    // The sum is tested by subtraction, since computing it first could already overflow.
    if (r->start > 0 && base > OFFSET_MAX - r->start) return -EOVERFLOW;
    s64 start = base + r->start;
    if (start < 0) return -EINVAL;
    s64 end;
    if (r->len > 0) {
        // A start of 100 and a length of 10 give 100-109. The check uses the length minus one, so
        // a range may end exactly at OFFSET_MAX.
        if (r->len - 1 > OFFSET_MAX - start) return -EOVERFLOW;
        end = start + r->len - 1;
    } else if (r->len < 0) {
        // A negative length reaches back from the start: 100 with -10 gives 90-99. The end is
        // computed before the start is moved.
        end = start - 1;
        start += r->len;
        if (start < 0) return -EINVAL;
    } else {
        // Length zero means up to the end of the file, however far it grows.
        end = OFFSET_MAX;
    }
    // The unsigned cast refuses negative types along with the large ones.
    if ((unsigned)r->type > F_UNLCK) return -EINVAL;
    fl->start = start;
    fl->end = end;
    // The descriptor table is the owner, so tasks that share the table share their POSIX locks.
    fl->c.owner = current->files;
    fl->c.pid = task_tgid_nr_ns(current, &init_pid_ns);
    fl->c.file = f;
    fl->c.flags = FL_POSIX;
    fl->fs_lock_ops = nullptr;
    fl->owner_ops = nullptr;
    fl->c.type = (u8)r->type;
    return 0;
}

// The locker's pid as the caller's pid namespace sees it (-1: an OFD lock).
static int lock_pid_seen_from(const file_lock* fl, pid_namespace* ns) {
    if (fl->c.flags & FL_OFDLCK) return -1;
    if (fl->c.pid <= 0 || ns == &init_pid_ns) return fl->c.pid;
    pid* p = find_pid_ns(fl->c.pid, &init_pid_ns);
    // Zero says the holder is gone or cannot be seen from this namespace; the listing leaves such
    // locks out.
    return p ? pid_nr_ns(p, ns) : 0;
}

static long lock_query(file* f, unsigned cmd, bool wide, user_ptr<void> u) {
    file_lock* fl = locks_alloc_lock();
    if (!fl) return -ENOMEM;
    user_lock_range r;
    long error = lock_record_read(cmd, wide, user_ptr_cast<const void>(u), &r);
    if (error) goto out;
    error = -EINVAL;
    // Asking with F_UNLCK, which reports a lock of one's own, is accepted for the OFD query only.
    if (r.type != F_RDLCK && r.type != F_WRLCK && !(cmd == F_OFD_GETLK && r.type == F_UNLCK)) goto out;
    error = user_lock_to_record(f, &r, fl);
    if (error) goto out;
    if (cmd == F_OFD_GETLK) {
        error = -EINVAL;
        if (r.pid != 0) goto out;
        fl->c.flags |= FL_OFDLCK;
        fl->c.owner = f;
    }
    error = vfs_test_lock(f, fl);
    if (error) goto out;
    r.type = fl->c.type;
    // With no conflict only the type changes, and the rest of the caller's record goes back as it
    // came.
    if (fl->c.type != F_UNLCK) {
        r.whence = 0;
        r.start = fl->start;
        // The reverse of the conversion on input: 90-99 becomes length 10, and an end of
        // OFFSET_MAX becomes 0.
        r.len = fl->end == OFFSET_MAX ? 0 : fl->end - fl->start + 1;
        r.pid = lock_pid_seen_from(fl, task_active_pid_ns(current));
    }
    if (wide || lock_record_is_64(cmd)) {
        // Both pad fields are written as zero, so no leftover stack bytes reach the user.
        flock64 k = {(s16)r.type, (s16)r.whence, 0, r.start, r.len, r.pid, 0};
        error = copy_to_user(u, &k, sizeof(k)) ? -EFAULT : 0;
    } else {
        // The short record cannot hold a position above 0x7fffffff. An end of OFFSET_MAX is still
        // fine because it is returned as length 0.
        if (fl->c.type != F_UNLCK && (fl->start > 0x7fffffff || (fl->end != OFFSET_MAX && fl->end > 0x7fffffff))) {
            error = -EOVERFLOW;
            goto out;
        }
        flock k = {(s16)r.type, (s16)r.whence, (s32)r.start, (s32)r.len, r.pid};
        error = copy_to_user(u, &k, sizeof(k)) ? -EFAULT : 0;
    }
out:
    // The record may have become a copy of another lock with a reference on its owner, which is
    // dropped here.
    locks_release_private(fl);
    kmem_cache_free(file_lock_cache, fl);
    return error;
}

static long lock_set(unsigned fd, file* f, unsigned cmd, bool wide, user_ptr<void> u) {
    file_lock* fl = locks_alloc_lock();
    if (!fl) return -ENOLCK;
    user_lock_range r;
    long error = lock_record_read(cmd, wide, user_ptr_cast<const void>(u), &r);
    if (error) goto out;
    error = user_lock_to_record(f, &r, fl);
    if (error) goto out;
    error = -EBADF;
    // Unlike flock, the file has to be open in the mode that matches the lock: reading for a read
    // lock, writing for a write lock.
    if (fl->c.type == F_RDLCK && !(f->mode & FM_READ)) goto out;
    if (fl->c.type == F_WRLCK && !(f->mode & FM_WRITE)) goto out;
    if (cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW) {
        error = -EINVAL;
        if (r.pid != 0) goto out;
        // From here the flag and the owner carry the difference, and the command is reduced to its
        // plain form. The locking code and a file system's lock method thus see just F_SETLK or
        // F_SETLKW.
        fl->c.flags |= FL_OFDLCK;
        fl->c.owner = f;
        cmd = cmd == F_OFD_SETLK ? F_SETLK : F_SETLKW;
    }
    if (cmd == F_SETLK64) cmd = F_SETLK;
    if (cmd == F_SETLKW64) cmd = F_SETLKW;
    // Without this flag a conflict returns -EAGAIN at once and the request is not queued.
    if (cmd == F_SETLKW) fl->c.flags |= FL_SLEEP;
    error = lock_request_wait(f, (int)cmd, fl);
    if (!error && fl->c.type != F_UNLCK && !(fl->c.flags & FL_OFDLCK)) {
        // A close that raced with the lock leaves nothing locked behind it.
        file* now = fget_raw(fd);
        // Only the pointer's value is compared afterwards, so the reference need not be kept.
        if (now) fput(now);
        // Another thread may have closed the descriptor, and dropped the owner's locks, just
        // before this one was granted. The drop is then repeated, for all of the owner's locks on
        // the file. OFD locks belong to the open file and are exempt.
        if (now != f) {
            byte_locks_drop_owner(f, current->files);
            error = -EBADF;
        }
    }
out:
    locks_release_private(fl);
    kmem_cache_free(file_lock_cache, fl);
    return error;
}

long fcntl_lock_query(file* f, unsigned cmd, user_ptr<void> u) { return lock_query(f, cmd, false, u); }
long fcntl_lock_set(unsigned fd, file* f, unsigned cmd, user_ptr<void> u) { return lock_set(fd, f, cmd, false, u); }

// The 64-bit entry: the same commands with the 32-byte record.
long fcntl_lock_query64(file* f, unsigned cmd, user_ptr<void> u) { return lock_query(f, cmd, true, u); }
long fcntl_lock_set64(unsigned fd, file* f, unsigned cmd, user_ptr<void> u) { return lock_set(fd, f, cmd, true, u); }

// ---- release ----

void byte_locks_drop_owner(file* f, void* owner) {
    file_lock_ctx* ctx = lock_ctx_peek(f->inode);
    if (!ctx || list_empty(&ctx->posix_list)) return;
    file_lock lock;
    locks_init_lock(&lock);
    // An unlock of the whole range allocates nothing in byte_lock_apply, so releasing does not
    // depend on free memory.
    lock.c.type = F_UNLCK;
    lock.c.flags = FL_POSIX | FL_CLOSE;
    lock.start = 0;
    lock.end = OFFSET_MAX;
    lock.c.owner = owner;
    lock.c.pid = task_tgid_nr_ns(current, &init_pid_ns);
    lock.c.file = f;
    // Goes through the general entry so that a file system with its own lock method hears of the
    // release as well.
    vfs_lock_file(f, F_SETLK, &lock, nullptr);
    locks_release_private(&lock);
}

static void leases_drop_file(file* f, file_lock_ctx* ctx);

// For an open file that is going away. Passing the file as owner releases its OFD locks; POSIX
// locks belong to a descriptor table and are dropped by a call with that table. Flock locks and
// leases follow.
void file_locks_drop_all(file* f) {
    file_lock_ctx* ctx = lock_ctx_peek(f->inode);
    if (!ctx) return;
    byte_locks_drop_owner(f, f);
    if (!list_empty(&ctx->flock_list)) {
        file_lock fl;
        locks_init_lock(&fl);
        fl.c.type = F_UNLCK;
        fl.c.flags = FL_FLOCK | FL_CLOSE;
        fl.c.owner = f;
        fl.c.file = f;
        fl.c.pid = task_tgid_nr_ns(current, &init_pid_ns);
        fl.start = 0;
        fl.end = OFFSET_MAX;
        if (f->ops && f->ops->flock)
            f->ops->flock(f, F_SETLKW, &fl);
        else
            whole_lock_apply(f->inode, &fl);
        locks_release_private(&fl);
    }
    leases_drop_file(f, ctx);
    spinlock_guard g(&ctx->lock);
    list_head* lists[] = {&ctx->flock_list, &ctx->posix_list, &ctx->lease_list};
    // Whatever still names this file after the releases above has leaked; it is logged but left on
    // the list.
    for (int k = 0; k < 3; k++) lock_list_report(lock_list_names[k], lists[k], f);
}

// ---- the listing ----

static void lock_line_print(seq_file* m, const lock_head* c, s64 id, const char* prefix, int level, int pid) {
    // The cast also happens for leases, which are a different type. The range fields may be read
    // only under the FL_POSIX test further down.
    const file_lock* fl = (const file_lock*)c;
    seq_printf(m, "%lld: ", (long long)id);
    // The field widens by one per level, which indents the arrow: width 3 at level 1, 4 at level
    // 2.
    if (level > 0) seq_printf(m, "%*s", level - 1 + (int)strlen(prefix), prefix);
    if (c->flags & FL_POSIX) {
        seq_puts(m, (c->flags & FL_ACCESS) ? "ACCESS" : (c->flags & FL_OFDLCK) ? "OFDLCK" : "POSIX ");
        seq_printf(m, " %s ", c->file ? "ADVISORY " : "*NOINODE*");
    } else if (c->flags & FL_FLOCK) {
        seq_puts(m, "FLOCK  ADVISORY  ");
    } else if (c->flags & (FL_LEASE | FL_DELEG | FL_LAYOUT)) {
        seq_puts(m, (c->flags & FL_DELEG) ? "DELEG  " : "LEASE  ");
        seq_puts(m, (c->flags & (FL_UNLOCK_PENDING | FL_DOWNGRADE_PENDING)) ? "BREAKING  "
                    : c->file                                              ? "ACTIVE    "
                                                                           : "BREAKER   ");
    } else {
        seq_puts(m, "UNKNOWN UNKNOWN  ");
    }
    int type = c->type;
    if (c->flags & (FL_LEASE | FL_DELEG | FL_LAYOUT)) {
        // A lease that is being broken is shown with the type it has to change to, not the one it
        // still has.
        if (c->flags & FL_UNLOCK_PENDING) type = F_UNLCK;
        else if (c->flags & FL_DOWNGRADE_PENDING) type = F_RDLCK;
    }
    seq_printf(m, "%s ", type == F_WRLCK ? "WRITE" : type == F_RDLCK ? "READ" : "UNLCK");
    if (c->file) {
        inode* i = c->file->inode;
        u32 dev = i->i_sb->s_dev;
        seq_printf(m, "%d %02x:%02x:%llu ", pid, dev >> 20, dev & 0xfffff, (unsigned long long)i->i_number);
    } else {
        seq_printf(m, "%d <none>:0 ", pid);
    }
    if (c->flags & FL_POSIX) {
        if (fl->end == OFFSET_MAX)
            seq_printf(m, "%lld EOF\n", (long long)fl->start);
        else
            seq_printf(m, "%lld %lld\n", (long long)fl->start, (long long)fl->end);
    } else {
        seq_puts(m, "0 EOF\n");
    }
}

struct locks_iter {
    int cpu;
    s64 id;
};

static void* locks_start(seq_file* m, s64* pos) {
    locks_iter* it = (locks_iter*)m->sf_private;
    // Line numbers start at 1 and follow the position, so a read that resumes at position 5 prints
    // number 6.
    it->id = *pos + 1;
    // Held until locks_stop: the semaphore keeps out the code that changes locks, and the spin
    // lock keeps the waiting queues still while the tree is printed.
    percpu_down_write(&file_rwsem);
    spin_lock(&blocked_lock_lock);
    s64 n = *pos;
    // The position is a plain count from the head of the list. Locks that come or go between two
    // reads can shift it, so a lock may be repeated or missed.
    for (hlist_node* node = file_lock_list.first; node; node = node->next)
        if (n-- == 0) return node;
    return nullptr;
}

static void* locks_next(seq_file* m, void* v, s64* pos) {
    locks_iter* it = (locks_iter*)m->sf_private;
    it->id++;
    ++*pos;
    return ((hlist_node*)v)->next;
}

static void locks_stop(seq_file*, void*) {
    spin_unlock(&blocked_lock_lock);
    percpu_up_write(&file_rwsem);
}

static int locks_show(seq_file* m, void* v) {
    locks_iter* it = (locks_iter*)m->sf_private;
    lock_head* c = container_of((hlist_node*)v, lock_head, hash_link);
    pid_namespace* ns = task_active_pid_ns(current);
    int pid = lock_pid_seen_from((file_lock*)c, ns);
    // A holder the reader cannot see is skipped together with everything queued behind it; its
    // number is still used up.
    if (pid == 0) return 0;
    lock_line_print(m, c, it->id, "", 0, pid);
    // The waiting tree, depth first; a waiter's waits_on is its blocker.
    lock_head* node = list_empty(&c->waiters) ? nullptr : list_first_entry(&c->waiters, lock_head, waiter_link);
    int level = 1;
    while (node) {
        lock_line_print(m, node, it->id, "-> ", level, lock_pid_seen_from((file_lock*)node, ns));
        if (!list_empty(&node->waiters)) {
            node = list_first_entry(&node->waiters, lock_head, waiter_link);
            level++;
            continue;
        }
        // Goes to the next sibling, or climbs until there is one. If W1 and W2 wait for the lock
        // and W3 waits for W1, the order is W1 at level 1, W3 at level 2, W2 at level 1. Reaching
        // the lock itself ends the walk.
        while (node != c) {
            lock_head* blocker = node->waits_on;
            if (node->waiter_link.next != &blocker->waiters) {
                node = list_entry(node->waiter_link.next, lock_head, waiter_link);
                break;
            }
            node = blocker;
            level--;
        }
        if (node == c) break;
    }
    return 0;
}

static const seq_ops locks_seq_ops = {locks_start, locks_stop, locks_next, locks_show};

void locks_proc_init() { proc_create_seq_private("locks", 0, nullptr, &locks_seq_ops, sizeof(locks_iter), nullptr); }

// Lists the locks that came through one open file: those owned by the given descriptor table and
// those owned by the file itself. Requests that wait are not shown, as only the context's lock is
// held.
void fd_locks_show(seq_file* m, file* f, void* files) {
    file_lock_ctx* ctx = lock_ctx_peek(f->inode);
    if (!ctx) return;
    s64 id = 1;
    spinlock_guard g(&ctx->lock);
    list_head* lists[] = {&ctx->flock_list, &ctx->posix_list, &ctx->lease_list};
    for (auto* list : lists) {
        lock_head* c;
        list_for_each_entry(c, list, list_link) {
            if (c->file != f || (c->owner != files && c->owner != f)) continue;
            seq_puts(m, "lock:\t");
            lock_line_print(m, c, id++, "", 0, lock_pid_seen_from((file_lock*)c, task_active_pid_ns(current)));
        }
    }
}

// ---- leases ----

static kmem_cache* file_lease_cache;
// Consulted when a new lease is inserted; leases already granted keep working after it is set to
// zero.
static int leases_enable = 1;
// A value of zero or less gives breaks no deadline, so a breaker waits until the holder acts.
static int lease_break_time = 45;  // seconds
static srcu_notifier_head lease_notifier_chain;

// A const array at namespace scope would otherwise be private to this source; the declaration
// gives it external linkage.
extern const ctl_table locks_sysctls[2];
const ctl_table locks_sysctls[2] = {
    {"leases-enable", &leases_enable, sizeof(int), 0644, proc_dointvec, nullptr, nullptr},
    {"lease-break-time", &lease_break_time, sizeof(int), 0644, proc_dointvec, nullptr, nullptr},
};

void leases_init() {
    file_lease_cache = kmem_cache_create("file_lease_cache", sizeof(file_lease), 0, SLAB_PANIC, nullptr);
    srcu_notifier_init(&lease_notifier_chain);
}

// Looks without a lock, so the answer is a hint that can change at once.
bool inode_has_leases(inode* i) {
    file_lock_ctx* ctx = lock_ctx_peek(i);
    return ctx && !list_empty(&ctx->lease_list);
}

static inline bool lease_breaking(const file_lease* fl) {
    return fl->c.flags & (FL_UNLOCK_PENDING | FL_DOWNGRADE_PENDING);
}

// Zero stands for "no deadline", which is why it is tested first; time_after copes with the tick
// counter wrapping round.
static inline bool deadline_passed(unsigned long t) { return t && time_after(jiffies, t); }

// Needs the context's lock. Dropping to F_RDLCK settles a pending downgrade but leaves a pending
// unlock in force; F_UNLCK settles both and moves the lease to the dispose list for the caller to
// free.
int lease_change_type(file_lease* fl, int type, list_head* dispose) {
    if ((unsigned)type > F_UNLCK) return -EINVAL;
    if (type == F_UNLCK) {
        fl->c.flags &= ~(FL_UNLOCK_PENDING | FL_DOWNGRADE_PENDING);
        fl->unlock_deadline = fl->downgrade_deadline = 0;
    } else if (type == F_RDLCK) {
        fl->c.flags &= ~FL_DOWNGRADE_PENDING;
        fl->downgrade_deadline = 0;
    }
    fl->c.type = (u8)type;
    // The type is already changed here, so a breaker that retries is judged against the new one.
    locks_wake_up_blocks(&fl->c);
    if (type == F_UNLCK) {
        file* f = fl->c.file;
        // The lease's holder received the file's signals; that ends with the lease.
        if (file_owner* o = (file_owner*)f->owner) {
            __f_setown(f, nullptr, PIDTYPE_TGID, true);
            o->signum = 0;
        }
        fasync_helper(0, f, 0, &fl->async_entry);
        // Removing the entry should have cleared the pointer. If not, it is reported and dropped
        // so the record can go.
        if (fl->async_entry) {
            printk(KERN_ERR "locks_delete_lock: fasync == %p\n", fl->async_entry);
            fl->async_entry = nullptr;
        }
        locks_delete_lock_ctx(&fl->c, dispose);
    }
    return 0;
}

static bool lease_break_notify(file_lease* fl) {
    kill_fasync(&fl->async_entry, SIGPOLL, POLL_MSG);
    // False keeps the lease on the list until the holder gives it up or its deadline passes; true
    // would make __break_lease remove it at once.
    return false;
}

// The holder gets SIGPOLL through its own entry and owns the file's signals.
static void lease_setup(file_lease* fl, void** priv) {
    file* f = fl->c.file;
    int fd = (int)(long)*priv;
    // On the way in the private pointer holds the descriptor number; it is cleared to show that it
    // was used.
    if (fasync_helper(fd, f, 1, &fl->async_entry) >= 0) *priv = nullptr;
    __f_setown(f, task_pid_ptr(current, PIDTYPE_TGID), PIDTYPE_TGID, false);
}

int lease_open_conflict(file* f, int type) {
    inode* i = f->inode;
    // A read lease needs a file that nobody has open for writing.
    if (type == F_RDLCK) return atomic_read(&i->i_writers) > 0 ? -EAGAIN : 0;
    if (type != F_WRLCK) return 0;
    // The caller's own open is part of the counts. A read-only file expects no writer and one
    // reader, a writable one expects one writer and no reader; any other total means someone else
    // has the file open.
    int self_w = (f->mode & FM_WRITE) ? 1 : 0;
    int self_r = (f->mode & (FM_READ | FM_WRITE)) == FM_READ ? 1 : 0;
    if (atomic_read(&i->i_writers) != self_w || atomic_read(&i->i_readers) != self_r) return -EAGAIN;
    return 0;
}

static const lease_owner_ops lease_standard_ops = {
    .on_break = lease_break_notify,
    .on_change = lease_change_type,
    .on_setup = lease_setup,
    .breaker_owns = nullptr,
    .open_conflict = lease_open_conflict,
    .breaker_timed_out = nullptr,
};

// Errors come back as error pointers, not null. The file may be null, as it is for the record that
// stands for a breaker.
static file_lease* lease_alloc(file* f, int type, u32 flavour) {
    if ((unsigned)type > F_UNLCK) return (file_lease*)ERR_PTR(-EINVAL);
    file_lease* fl = (file_lease*)kmem_cache_zalloc(file_lease_cache, GFP_KERNEL);
    if (!fl) return (file_lease*)ERR_PTR(-ENOMEM);
    lock_head_init(&fl->c);
    fl->c.owner = f;
    fl->c.file = f;
    fl->c.pid = task_tgid_nr_ns(current, &init_pid_ns);
    fl->c.flags = flavour;
    fl->c.type = (u8)type;
    fl->owner_ops = &lease_standard_ops;
    return fl;
}

static void lease_free(file_lease* fl) {
    if (fl) kmem_cache_free(file_lease_cache, fl);
}

static void lease_dispose_list(list_head* dispose) {
    while (!list_empty(dispose)) {
        lock_head* c = list_first_entry(dispose, lock_head, list_link);
        list_del_init(&c->list_link);
        // The list can hold both kinds of record, and each must return to the cache it came from;
        // the flags tell them apart.
        if (c->flags & (FL_LEASE | FL_DELEG | FL_LAYOUT))
            lease_free((file_lease*)c);
        else
            locks_free_lock((file_lock*)c);
    }
}

// Run under the context's lock before leases are judged, so that one whose time is up does not
// count. Expired leases land on the caller's dispose list, hence the loop form that tolerates
// removal.
void lease_expire_due(inode* i, list_head* dispose) {
    file_lock_ctx* ctx = lock_ctx_peek(i);
    if (!ctx) return;
    file_lease *fl, *tmp;
    list_for_each_entry_safe(fl, tmp, &ctx->lease_list, c.list_link) {
        if (deadline_passed(fl->downgrade_deadline)) lease_change_type(fl, F_RDLCK, dispose);
        // An owner can veto the end of its lease through the hook; without a hook the deadline
        // alone decides.
        if (deadline_passed(fl->unlock_deadline) &&
            (!fl->owner_ops->breaker_timed_out || fl->owner_ops->breaker_timed_out(fl)))
            lease_change_type(fl, F_UNLCK, dispose);
    }
}

static int generic_delete_lease(file* f, void* owner) {
    file_lock_ctx* ctx = lock_ctx_peek(f->inode);
    if (!ctx) return -EAGAIN;
    list_head dispose;
    INIT_LIST_HEAD(&dispose);
    int error = -EAGAIN;
    percpu_down_read(&file_rwsem);
    spin_lock(&ctx->lock);
    file_lease* fl;
    list_for_each_entry(fl, &ctx->lease_list, c.list_link) {
        // Both file and owner have to match, as one file can carry leases of several owners. If
        // none matches, the result is -EAGAIN.
        if (fl->c.file == f && fl->c.owner == owner) {
            error = fl->owner_ops->on_change(fl, F_UNLCK, &dispose);
            break;
        }
    }
    spin_unlock(&ctx->lock);
    percpu_up_read(&file_rwsem);
    lease_dispose_list(&dispose);
    return error;
}

static int generic_add_lease(file* f, int type, file_lease** flp, void** priv) {
    inode* i = f->inode;
    file_lease* lease = *flp;
    // Done before the spin lock, because on_setup makes the holder the file's signal owner while
    // that lock is held.
    int error = file_f_owner_allocate(f);
    if (error) return error;
    file_lock_ctx* ctx = lock_ctx_get(i, type);
    if (!ctx) return -ENOMEM;
    bool deleg = lease->c.flags & FL_DELEG;
    // A delegation does not wait for a busy inode; the caller gets -EAGAIN and may try again.
    if (deleg && !inode_trylock(i)) return -EAGAIN;
    list_head dispose;
    INIT_LIST_HEAD(&dispose);
    file_lease* mine = nullptr;
    percpu_down_read(&file_rwsem);
    spin_lock(&ctx->lock);
    lease_expire_due(i, &dispose);
    error = lease->owner_ops->open_conflict(f, type);
    if (error) goto out;
    {
        error = -EAGAIN;
        file_lease* fl;
        list_for_each_entry(fl, &ctx->lease_list, c.list_link) {
            if (fl->c.file == f && fl->c.owner == lease->c.owner) {
                // The same file and owner ask again: that changes the existing lease, and the new
                // record stays with the caller.
                mine = fl;
                continue;
            }
            // A write lease tolerates no other lease. A lease being broken down to nothing has a
            // writer waiting for it, so no further lease may join and prolong that.
            if (type == F_WRLCK || (fl->c.flags & FL_UNLOCK_PENDING)) goto out;
        }
    }
    if (mine) {
        lease = mine;
        error = lease->owner_ops->on_change(lease, type, &dispose);
        if (error) goto out;
    } else {
        error = -EINVAL;
        if (!READ_ONCE(leases_enable)) goto out;
        locks_insert_lock_ctx(&lease->c, &ctx->lease_list);
        // The lease is made visible first and the open counts are read again afterwards. An opener
        // that counts itself before it looks for leases is thus seen here, or sees the lease, or
        // both.
        smp_mb();
        // An open that raced in takes precedence.
        error = lease->owner_ops->open_conflict(f, type);
        if (error) {
            // Only unlinked, not put up for disposal: the record still belongs to the caller, who
            // frees it.
            locks_unlink_lock_ctx(&lease->c);
            goto out;
        }
    }
    if (lease->owner_ops->on_setup) lease->owner_ops->on_setup(lease, priv);
out:
    spin_unlock(&ctx->lock);
    percpu_up_read(&file_rwsem);
    lease_dispose_list(&dispose);
    if (deleg) inode_unlock(i);
    // Clearing the caller's pointer hands the record to the list. After an error or a change to an
    // existing lease the pointer stays, and the caller frees the unused record.
    if (!error && !mine) *flp = nullptr;
    return error;
}

int generic_setlease(file* f, int type, void** lease, void** priv) {
    inode* i = f->inode;
    if (S_ISREG(i->i_mode)) {
        if ((unsigned)type > F_UNLCK) return -EINVAL;
    } else if (S_ISDIR(i->i_mode)) {
        // A directory can have a read lease but not a write lease.
        if (type != F_RDLCK && type != F_UNLCK) return -EINVAL;
    } else {
        return -EINVAL;
    }
    // The private pointer has two meanings: for an unlock it holds the owner to match, otherwise
    // the descriptor number for on_setup.
    if (type == F_UNLCK) return generic_delete_lease(f, *priv);
    file_lease* fl = *(file_lease**)lease;
    if (!fl->owner_ops->on_break) {
        WARN_ON_ONCE(1);
        return -ENOLCK;
    }
    return generic_add_lease(f, type, (file_lease**)lease, priv);
}

int file_lease_set(file* f, int type, file_lease** lease, void** priv) {
    // Listeners hear of a lease before the file system decides on it, so the request may still
    // fail afterwards.
    if (lease && type != F_UNLCK) srcu_notifier_invoke(&lease_notifier_chain, (unsigned long)type, lease);
    if (!f->ops || !f->ops->setlease) return -EINVAL;
    return f->ops->setlease(f, type, (void**)lease, priv);
}

static int lease_user_may_set(file* f) {
    // Leases are for the file's owner or a task with CAP_LEASE.
    if (current_fsuid() != f->inode->i_owner && !capable(CAP_LEASE)) return -EACCES;
    return 0;
}

int fcntl_lease_add(unsigned fd, file* f, int type, u32 flavour) {
    file_lease* fl = lease_alloc(f, type, flavour);
    if (IS_ERR(fl)) return (int)PTR_ERR(fl);
    void* priv = (void*)(long)fd;
    int error = file_lease_set(f, type, &fl, &priv);
    lease_free(fl);  // null when the lease list took it
    return error;
}

static long fcntl_lease_set(unsigned fd, file* f, int type, u32 flavour) {
    if (S_ISDIR(f->inode->i_mode)) return -EINVAL;
    int error = lease_user_may_set(f);
    if (error) return error;
    if (type == F_UNLCK) {
        void* owner = f;
        return file_lease_set(f, F_UNLCK, nullptr, &owner);
    }
    return fcntl_lease_add(fd, f, type, flavour);
}

static int lease_type_of(file* f, u32 flavour) {
    file_lock_ctx* ctx = lock_ctx_peek(f->inode);
    int type = F_UNLCK;
    if (!ctx || list_empty(&ctx->lease_list)) return type;
    list_head dispose;
    INIT_LIST_HEAD(&dispose);
    percpu_down_read(&file_rwsem);
    spin_lock(&ctx->lock);
    lease_expire_due(f->inode, &dispose);
    file_lease* fl;
    list_for_each_entry(fl, &ctx->lease_list, c.list_link) {
        if (fl->c.file != f || !(fl->c.flags & flavour)) continue;
        // While a break is pending this reports the type the holder has to go to, which is how a
        // signalled holder learns what is asked of it.
        type = (fl->c.flags & FL_UNLOCK_PENDING) ? F_UNLCK : (fl->c.flags & FL_DOWNGRADE_PENDING) ? F_RDLCK : fl->c.type;
        break;
    }
    spin_unlock(&ctx->lock);
    percpu_up_read(&file_rwsem);
    lease_dispose_list(&dispose);
    return type;
}

struct delegation_record {
    u32 flags;
    u16 type;
    u16 pad;
};

long fcntl_lease_command(unsigned fd, file* f, unsigned cmd, unsigned long arg) {
    switch (cmd) {
    case F_SETLEASE: return fcntl_lease_set(fd, f, (int)arg, FL_LEASE);
    case F_GETLEASE: return lease_type_of(f, FL_LEASE);
    case F_GETDELEG:
    case F_SETDELEG: {
        delegation_record d;
        user_ptr<delegation_record> ud = user_ptr_from_addr<delegation_record>(arg);
        if (copy_from_user(&d, ud, sizeof(d))) return -EFAULT;
        // Fields without a meaning must be zero; other values are refused and not ignored.
        if (d.flags || d.pad) return -EINVAL;
        if (cmd == F_SETDELEG) return fcntl_lease_set(fd, f, d.type, FL_DELEG);
        d.type = (u16)lease_type_of(f, FL_DELEG);
        return copy_to_user(ud, &d, sizeof(d)) ? -EFAULT : 0;
    }
    default: return -EINVAL;
    }
}

// ---- breaking leases ----

static bool leases_conflict(const lock_head* lc, const lock_head* bc) {
    const file_lease* lease = (const file_lease*)lc;
    const file_lease* breaker = (const file_lease*)bc;
    // The hook lets an owner exempt breaks it caused itself. The null test is needed because
    // breakers have no owner_ops, and lock_wait_behind compares queued breakers with this function
    // too.
    if (lease->owner_ops && lease->owner_ops->breaker_owns && lease->owner_ops->breaker_owns((file_lease*)lease))
        return false;
    // Layouts conflict only with layouts. A delegation break leaves plain leases alone, while a
    // lease break also hits delegations.
    if ((bc->flags & FL_LAYOUT) != (lc->flags & FL_LAYOUT)) return false;
    if ((bc->flags & FL_DELEG) && (lc->flags & FL_LEASE)) return false;
    (void)breaker;
    return bc->type == F_WRLCK || lc->type == F_WRLCK;
}

// A directory lease may say it ignores the kind of change being made.
static bool lease_ignores_break(const file_lease* fl, unsigned flags) {
    return ((flags & LEASE_BREAK_DIR_CREATE) && (fl->c.flags & FL_IGN_DIR_CREATE)) ||
           ((flags & LEASE_BREAK_DIR_DELETE) && (fl->c.flags & FL_IGN_DIR_DELETE)) ||
           ((flags & LEASE_BREAK_DIR_RENAME) && (fl->c.flags & FL_IGN_DIR_RENAME));
}

static bool lease_conflicts_with_breaker(file_lock_ctx* ctx, file_lease* breaker, unsigned flags) {
    file_lease* fl;
    list_for_each_entry(fl, &ctx->lease_list, c.list_link) {
        if (!lease_ignores_break(fl, flags) && leases_conflict(&fl->c, &breaker->c)) return true;
    }
    return false;
}

// Asks the holders of conflicting leases to give way and waits until none is left. Returns 0 then,
// -EAGAIN if the caller must not block, or the error of an interrupted wait.
int __break_lease(inode* i, unsigned flags) {
    u32 flavour = (flags & LEASE_BREAK_LEASE) ? FL_LEASE : (flags & LEASE_BREAK_DELEG) ? FL_DELEG
                  : (flags & LEASE_BREAK_LAYOUT)                                      ? FL_LAYOUT
                                                                                      : 0;
    if (!flavour) return -EINVAL;
    bool want_write = !(flags & LEASE_BREAK_OPEN_RDONLY);
    // The breaker is a lease record without a file. It is not put on the lease list; it serves for
    // comparing and as the thing that waits in a queue.
    file_lease* breaker = lease_alloc(nullptr, want_write ? F_WRLCK : F_RDLCK, flavour);
    if (IS_ERR(breaker)) return (int)PTR_ERR(breaker);
    breaker->c.owner = nullptr;
    breaker->owner_ops = nullptr;
    file_lock_ctx* ctx = lock_ctx_peek(i);
    if (!ctx) {
        WARN_ON_ONCE(1);
        lease_free(breaker);
        return 0;
    }
    list_head dispose;
    INIT_LIST_HEAD(&dispose);
    int error = 0;
    percpu_down_read(&file_rwsem);
    spin_lock(&ctx->lock);
    lease_expire_due(i, &dispose);
    if (lease_conflicts_with_breaker(ctx, breaker, flags)) {
        unsigned long deadline = 0;
        if (lease_break_time > 0) {
            deadline = jiffies + (unsigned long)lease_break_time * HZ;
            // Zero would mean "no deadline", so a sum that wraps round to exactly zero becomes
            // one.
            if (!deadline) deadline = 1;
        }
        file_lease *fl, *tmp;
        list_for_each_entry_safe(fl, tmp, &ctx->lease_list, c.list_link) {
            if (lease_ignores_break(fl, flags) || !leases_conflict(&fl->c, &breaker->c)) continue;
            if (want_write) {
                // A lease already under this break is neither signalled again nor given more time.
                // A writer does override a pending downgrade, since it needs the lease gone.
                if (fl->c.flags & FL_UNLOCK_PENDING) continue;
                fl->c.flags |= FL_UNLOCK_PENDING;
                fl->unlock_deadline = deadline;
            } else {
                // For a reader any pending break is enough, because both a downgrade and an unlock
                // let it in.
                if (lease_breaking(fl)) continue;
                fl->c.flags |= FL_DOWNGRADE_PENDING;
                fl->downgrade_deadline = deadline;
            }
            if (fl->owner_ops->on_break(fl)) locks_delete_lock_ctx(&fl->c, &dispose);
        }
        // The locks are dropped during the sleep, so conflicts are searched afresh each time
        // round; another lease may be in the way by then.
        while (lease_conflicts_with_breaker(ctx, breaker, flags)) {
            if (flags & LEASE_BREAK_NONBLOCK) {
                error = -EAGAIN;
                break;
            }
            file_lease* first = nullptr;
            list_for_each_entry(fl, &ctx->lease_list, c.list_link) {
                if (!lease_ignores_break(fl, flags) && leases_conflict(&fl->c, &breaker->c)) {
                    first = fl;
                    break;
                }
            }
            // Wait for the deadline of the break this lease is under (a
            // reading breaker waits for a downgrade); a deadline already
            // past is given a fresh full break time.
            unsigned long* due = (first->c.flags & FL_UNLOCK_PENDING) ? &first->unlock_deadline
                                                                     : &first->downgrade_deadline;
            long wait = MAX_SCHEDULE_TIMEOUT;
            if (*due) {
                if (time_after(*due, jiffies)) {
                    // Later breakers share the first one's deadline: with 45 seconds allowed, one
                    // that arrives 10 seconds after the first waits for the remaining 35.
                    wait = (long)(*due - jiffies);
                } else {
                    wait = (long)lease_break_time * HZ;
                    *due = jiffies + (unsigned long)wait;
                }
                if (wait < 1) wait = 1;
            }
            {
                spinlock_irqsave_guard g(&blocked_lock_lock);
                // Queued before the context's lock is dropped, so a lease given up from now on
                // wakes this breaker.
                lock_wait_behind(&first->c, &breaker->c, leases_conflict);
            }
            spin_unlock(&ctx->lock);
            percpu_up_read(&file_rwsem);
            // Freed before sleeping, with the locks released; the list is empty again for the next
            // round.
            lease_dispose_list(&dispose);
            long left = wait_event_interruptible_timeout(breaker->c.wait, !smp_load_acquire(&breaker->c.waits_on), wait);
            percpu_down_read(&file_rwsem);
            spin_lock(&ctx->lock);
            {
                spinlock_irqsave_guard g(&blocked_lock_lock);
                // After a timeout or a signal the breaker can still be queued. It must be out
                // before it is queued again or freed.
                lock_head_unqueue(&breaker->c);
            }
            if (left < 0) {
                error = (int)left;
                break;
            }
            // Time ran out, so leases past their deadline are changed by force and the loop looks
            // again.
            if (left == 0) lease_expire_due(i, &dispose);
        }
    }
    spin_unlock(&ctx->lock);
    percpu_up_read(&file_rwsem);
    lease_dispose_list(&dispose);
    lease_free(breaker);
    return error;
}

static void leases_drop_file(file* f, file_lock_ctx* ctx) {
    if (list_empty(&ctx->lease_list)) return;
    list_head dispose;
    INIT_LIST_HEAD(&dispose);
    percpu_down_read(&file_rwsem);
    spin_lock(&ctx->lock);
    file_lease *fl, *tmp;
    list_for_each_entry_safe(fl, tmp, &ctx->lease_list, c.list_link) {
        // Ends every lease of this file whoever the owner is. It calls the change directly,
        // without going through the owner's on_change hook.
        if (fl->c.file == f) lease_change_type(fl, F_UNLCK, &dispose);
    }
    spin_unlock(&ctx->lock);
    percpu_up_read(&file_rwsem);
    lease_dispose_list(&dispose);
}
