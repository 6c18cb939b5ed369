// System V semaphore sets: lists of operations applied all or none,
// sleeping until they can be, with time-outs and per-process undo
// adjustments applied at exit.
#include <asm/barrier.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/hrtimer.h>
#include <orvex/ipc.h>
#include <orvex/kernel.h>
#include <orvex/nsproxy.h>
#include <orvex/ktime.h>
#include <orvex/pid.h>
#include <orvex/pid_namespace.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/timekeeping.h>
#include <orvex/uaccess.h>
#include <orvex/user_namespace.h>

// Runs arrays of counters on which a task can submit several operations that take effect together
// or not at all. A request is tried under the set's lock; if it cannot proceed it is queued from
// the sleeper's own stack, and whichever task next changes a value retries the queues, stores a
// result in the request and wakes its owner. Undo records sit on both a process list and a set
// list, and are changed with the set's lock taken outside the list's lock. RCU keeps sets and undo
// records readable between lookup and locking, so each path checks validity again once it has the
// lock.
#define SEM_UNDO 0x1000
#define SEMVMX 32767
#define GETPID 11
#define GETVAL 12
#define GETALL 13
#define GETNCNT 14
#define GETZCNT 15
#define SETVAL 16
#define SETALL 17
#define SEM_STAT 18
#define SEM_INFO 19
#define SEM_STAT_ANY 20
// Up to this many operations fit in a stack buffer of 64 * 6 = 384 bytes, which spares the common
// call an allocation.
#define SEMOPM_FAST 64
#define SEMMSL_FAST 256

struct sembuf_user {
    u16 sem_num;
    s16 sem_op;
    s16 sem_flg;
};
static_assert(sizeof(sembuf_user) == 6);

// One semaphore. Its two queues hold only single-operation requests: those that change the value,
// and those that wait for zero. The otime is kept here per semaphore, and sem_latest_otime takes
// the newest one.
struct sem_entry {
    int semval;
    pid* sempid;
    spinlock_t lock;
    list_head pending_alter;
    list_head pending_const;
    s64 otime;
};

struct sem_array_record {
    ipc_object_perm sem_perm;
    s64 ctime;
    // Set-wide queue of changing requests. It holds multi-operation ones and, while complex_count
    // is nonzero, the single-operation ones too, so that all of them are tried in order of
    // arrival.
    list_head pending_alter;
    list_head pending_const;
    list_head undo_list;
    int nsems;
    // Number of queued multi-operation requests, of either kind. It must match the queues exactly,
    // because zero is what allows sem_unlock to hand single-operation requests back to their
    // semaphores.
    int complex_count;
    int use_global_lock;
    sem_entry sems[];
};

// One per group of tasks that share undo state; refcnt counts those tasks, and the last one to
// exit applies the adjustments.
struct sem_undo_list {
    refcount_t refcnt;
    spinlock_t lock;
    list_head list_proc;
};

// Adjustments of one undo list for one set. The record is linked from both sides, so removing the
// set and the exit of the process can each find it. Once the set is removed semid becomes -1,
// which tells a task still holding the pointer under RCU that the record is dead.
struct sem_undo {
    list_head list_proc;
    rcu_head rcu;
    sem_undo_list* ulp;
    list_head list_id;
    int semid;
    // Amount to add to each semaphore at exit, the negated sum of the undoable operations: taking
    // 2 leaves +2 here. Sized by the set's nsems.
    s16 semadj[];
};

// Lives on the stack of the sleeping task, so wakers may touch it only until they store a final
// status.
struct sem_request {
    list_head list;
    task_struct* sleeper;
    sem_undo* undo;
    pid* tgid;
    // Holds -EINTR while the request waits; any other value is the final result, and by then the
    // request is off its queue.
    int status;
    sembuf_user* sops;
    int nsops;
    // The operation that stopped the last attempt. GETNCNT and GETZCNT use it to decide which
    // semaphore a set-wide waiter counts for.
    sembuf_user* blocking;
    bool alter;
    bool dupsop;
};

static ipc_id_table* sem_ids(ipc_namespace_record* ns) { return &ns->ids[IPC_SEM_IDS]; }
static sem_array_record* sma_of(ipc_object_perm* p) { return container_of(p, sem_array_record, sem_perm); }

static void sem_set_pid(sem_entry* s, pid* p) {
    if (s->sempid == p) return;
    put_pid(s->sempid);
    s->sempid = pid_get(p);
}

// ---- locking ----
//
// Every operation takes the set-wide lock; releasing it while no
// multi-operation request waits puts the single-operation requests of the
// set-wide queue back on the queues of their semaphores.

static void sem_unmerge_queues(sem_array_record* sma) {
    // With no multi-operation request left, each entry on the set-wide queue has one operation, so
    // sops[0] names its semaphore. Moving to the tail keeps the order of arrival.
    if (sma->complex_count) return;
    sem_request *q, *t;
    list_for_each_entry_safe(q, t, &sma->pending_alter, list) {
        sem_entry* curr = &sma->sems[q->sops[0].sem_num];
        list_move_tail(&q->list, &curr->pending_alter);
    }
}

// Called when the first multi-operation request is about to queue. The set-wide queue is empty at
// that point, because each unlock with a zero complex_count has emptied it.
static void sem_merge_queues(sem_array_record* sma) {
    for (int i = 0; i < sma->nsems; i++) list_splice_init(&sma->sems[i].pending_alter, &sma->pending_alter);
}

static void sem_lock(sem_array_record* sma) { ipc_lock_object(&sma->sem_perm); }
static void sem_unlock(sem_array_record* sma) {
    sem_unmerge_queues(sma);
    ipc_unlock_object(&sma->sem_perm);
}

// ---- sets ----

static void sem_array_free_rcu(rcu_head* head) { kvfree(container_of(head, sem_array_record, sem_perm.rcu)); }

static int sem_array_create(ipc_namespace_record* ns, ipc_get_params* params) {
    int nsems = params->nsems;
    // Zero is accepted by semget when looking up an existing set, but a set cannot be created with
    // it.
    if (!nsems) return -EINVAL;
    // Limits semaphores across the whole namespace: with 100 in use and a limit of 104, a request
    // for 5 fails while one for 4 succeeds.
    if (ns->used_sems + nsems > ns->semmns) return -ENOSPC;
    size_t size;
    if (__builtin_mul_overflow((size_t)nsems, sizeof(sem_entry), &size) ||
        __builtin_add_overflow(size, sizeof(sem_array_record), &size))
        return -ENOMEM;
    sem_array_record* sma = (sem_array_record*)kvzalloc(size, GFP_KERNEL_ACCOUNT);
    if (!sma) return -ENOMEM;
    sma->sem_perm.mode = (u16)(params->flags & 0777);
    sma->sem_perm.key = params->key;
    for (int i = 0; i < nsems; i++) {
        INIT_LIST_HEAD(&sma->sems[i].pending_alter);
        INIT_LIST_HEAD(&sma->sems[i].pending_const);
        spin_lock_init(&sma->sems[i].lock);
    }
    sma->complex_count = 0;
    sma->use_global_lock = 10;
    INIT_LIST_HEAD(&sma->pending_alter);
    INIT_LIST_HEAD(&sma->pending_const);
    INIT_LIST_HEAD(&sma->undo_list);
    sma->nsems = nsems;
    sma->ctime = ktime_get_real_seconds();
    // The set can be found by others once this succeeds, so the queues and nsems are filled in
    // first. Success returns with the set locked inside an RCU read section, which is why both are
    // released below.
    int err = ipc_id_add(sem_ids(ns), &sma->sem_perm, ns->semmni);
    if (err < 0) {
        ipc_ref_put(&sma->sem_perm, sem_array_free_rcu);
        return err;
    }
    ns->used_sems += nsems;
    sem_unlock(sma);
    rcu_read_unlock();
    return sma->sem_perm.id;
}

// Asking for more semaphores than the existing set has is an error; asking for fewer, or for 0, is
// accepted.
static int sem_more_checks(ipc_object_perm* p, ipc_get_params* params) {
    return sma_of(p)->nsems < params->nsems ? -EINVAL : 0;
}

static const ipc_get_ops sem_get_ops = {sem_array_create, nullptr, sem_more_checks};

long ksys_semget(int key, int nsems, int flags) {
    ipc_namespace_record* ns = current_ipc_ns();
    if (nsems < 0 || nsems > ns->semmsl) return -EINVAL;
    ipc_get_params params{};
    params.key = key;
    params.flags = flags;
    params.nsems = nsems;
    return ipc_get(ns, sem_ids(ns), &sem_get_ops, &params);
}

// ---- trying a request ----

static int sem_request_try(sem_array_record* sma, sem_request* q) {
    sembuf_user* sops = q->sops;
    int nsops = q->nsops;
    sem_undo* un = q->undo;
    sembuf_user* sop;
    // A later operation may depend on an earlier one here, so they are applied one by one. With a
    // value of 1, the list -1 then 0 succeeds: the first brings the value to 0, which the second
    // then finds. Checking both against the starting value would make it wait.
    if (q->dupsop) {
        int i;
        for (i = 0; i < nsops; i++) {
            sop = &sops[i];
            sem_entry* curr = &sma->sems[sop->sem_num];
            int op = sop->sem_op;
            int result = curr->semval;
            if (!op && result) goto would_block;
            result += op;
            if (result < 0) goto would_block;
            if (result > SEMVMX) goto out_of_range;
            if (sop->sem_flg & SEM_UNDO) {
                int undo = un->semadj[sop->sem_num] - op;
                // The adjustment has to fit in 16 signed bits. If it is already -32768, an
                // undoable +1 would need -32769 and the request fails with -ERANGE.
                if (undo < -32768 || undo > 32767) goto out_of_range;
                un->semadj[sop->sem_num] = (s16)undo;
            }
            curr->semval = result;
        }
        // Pids are recorded only after the whole list has succeeded, so the rollback below has
        // none to restore.
        for (i = nsops - 1; i >= 0; i--) sem_set_pid(&sma->sems[sops[i].sem_num], q->tgid);
        return 0;
    out_of_range:
        q->blocking = nullptr;
        // Starts at the operation before the failing one, which itself stored nothing, and works
        // backwards. If the third operation fails, indexes 1 and 0 are reverted.
        for (i = (int)(sop - sops) - 1; i >= 0; i--) {
            sma->sems[sops[i].sem_num].semval -= sops[i].sem_op;
            if (sops[i].sem_flg & SEM_UNDO) un->semadj[sops[i].sem_num] += sops[i].sem_op;
        }
        return -ERANGE;
    would_block:
        q->blocking = sop;
        for (i = (int)(sop - sops) - 1; i >= 0; i--) {
            sma->sems[sops[i].sem_num].semval -= sops[i].sem_op;
            if (sops[i].sem_flg & SEM_UNDO) un->semadj[sops[i].sem_num] += sops[i].sem_op;
        }
        return (sop->sem_flg & IPC_NOWAIT) ? -EAGAIN : 1;
    }
    // No semaphore is used again after an operation has changed it, so all operations can be
    // checked against current values first. Nothing is written until the second loop, and an early
    // return needs no rollback.
    for (int i = 0; i < nsops; i++) {
        sop = &sops[i];
        sem_entry* curr = &sma->sems[sop->sem_num];
        int op = sop->sem_op;
        int result = curr->semval;
        if (!op && result) {
            q->blocking = sop;
            return (sop->sem_flg & IPC_NOWAIT) ? -EAGAIN : 1;
        }
        result += op;
        if (result < 0) {
            q->blocking = sop;
            return (sop->sem_flg & IPC_NOWAIT) ? -EAGAIN : 1;
        }
        if (result > SEMVMX) return -ERANGE;
        if (sop->sem_flg & SEM_UNDO) {
            int undo = un->semadj[sop->sem_num] - op;
            if (undo < -32768 || undo > 32767) return -ERANGE;
        }
    }
    for (int i = 0; i < nsops; i++) {
        sop = &sops[i];
        sem_entry* curr = &sma->sems[sop->sem_num];
        if (sop->sem_flg & SEM_UNDO) un->semadj[sop->sem_num] = (s16)(un->semadj[sop->sem_num] - sop->sem_op);
        curr->semval += sop->sem_op;
        sem_set_pid(curr, q->tgid);
    }
    return 0;
}

// ---- the wake-up pass ----

static void sem_wake_prepare(sem_request* q, int error, wake_queue_head* wq) {
    wake_queue_add_task(wq, q->sleeper);
    smp_store_release(&q->status, error);
}

static void sem_unlink_request(sem_array_record* sma, sem_request* q) {
    list_del(&q->list);
    if (q->nsops > 1) sma->complex_count--;
}

// Retries waiters for zero, on one semaphore's queue or on the set-wide one for -1. One pass is
// enough, since completing such a request changes no value. Requests that fail for good are also
// removed and woken, but only successes count for the return value.
static bool sem_wake_const_ops(sem_array_record* sma, int semnum, wake_queue_head* wq) {
    list_head* pending = semnum == -1 ? &sma->pending_const : &sma->sems[semnum].pending_const;
    bool completed = false;
    sem_request *q, *t;
    list_for_each_entry_safe(q, t, pending, list) {
        int error = sem_request_try(sma, q);
        if (error > 0) continue;
        sem_unlink_request(sma, q);
        sem_wake_prepare(q, error, wq);
        if (!error) completed = true;
    }
    return completed;
}

// With an operation list, only the semaphores it names can have reached zero, so only they are
// checked; without one, all are. The set-wide queue is tried once at the end, and only if some
// checked semaphore is at zero.
static bool sem_wakeup_zero(sem_array_record* sma, sembuf_user* sops, int nsops, wake_queue_head* wq) {
    bool got_zero = false, completed = false;
    if (sops) {
        for (int i = 0; i < nsops; i++) {
            int num = sops[i].sem_num;
            if (sma->sems[num].semval == 0) {
                got_zero = true;
                completed |= sem_wake_const_ops(sma, num, wq);
            }
        }
    } else {
        for (int i = 0; i < sma->nsems; i++) {
            if (sma->sems[i].semval == 0) {
                got_zero = true;
                completed |= sem_wake_const_ops(sma, i, wq);
            }
        }
    }
    if (got_zero) completed |= sem_wake_const_ops(sma, -1, wq);
    return completed;
}

static bool sem_update_queue(sem_array_record* sma, int semnum, wake_queue_head* wq) {
    list_head* pending = semnum == -1 ? &sma->pending_alter : &sma->sems[semnum].pending_alter;
    bool completed = false;
again:
    sem_request *q, *t;
    list_for_each_entry_safe(q, t, pending, list) {
        // The waiters on a single semaphore's queue all need to lower its value, so at zero none
        // of them can proceed.
        if (semnum != -1 && sma->sems[semnum].semval == 0) break;
        int error = sem_request_try(sma, q);
        if (error > 0) continue;
        sem_unlink_request(sma, q);
        bool restart = false;
        if (!error) {
            completed = true;
            // Applying this request may itself have brought a semaphore to zero, so waiters for
            // zero get their turn before any further changing request can move the value away
            // again.
            sem_wakeup_zero(sma, q->sops, q->nsops, wq);
            // A request skipped earlier may now be possible, so the walk starts over when the
            // set-wide queue is in use or several operations were applied. On one semaphore's
            // queue a completed request has only lowered the value, which cannot help those
            // skipped before it.
            restart = !list_empty(&sma->pending_alter) || q->nsops > 1;
        }
        sem_wake_prepare(q, error, wq);
        if (restart) goto again;
    }
    return completed;
}

static void sem_set_otime(sem_array_record* sma, sembuf_user* sops) {
    sma->sems[sops ? sops[0].sem_num : 0].otime = ktime_get_real_seconds();
}

// Run after values change, with the set locked. A null sops means any semaphore may have changed,
// as after SETVAL, SETALL or an exit. The caller passes otime as true if it performed operations
// itself; otherwise the time is updated only when some sleeper completed.
static void sem_wakeup_pass(sem_array_record* sma, sembuf_user* sops, int nsops, bool otime, wake_queue_head* wq) {
    otime |= sem_wakeup_zero(sma, sops, nsops, wq);
    if (!list_empty(&sma->pending_alter)) {
        otime |= sem_update_queue(sma, -1, wq);
    } else if (!sops) {
        for (int i = 0; i < sma->nsems; i++) otime |= sem_update_queue(sma, i, wq);
    } else {
        // Only a raised value can release a waiter on these queues, so operations that lower or
        // test a value are skipped.
        for (int i = 0; i < nsops; i++)
            if (sops[i].sem_op > 0) otime |= sem_update_queue(sma, sops[i].sem_num, wq);
    }
    if (otime) sem_set_otime(sma, sops);
}

// ---- undo records ----

static void sem_undo_free_rcu(rcu_head* head) { kfree(container_of(head, sem_undo, rcu)); }

// Made on first use, with the calling task as its one user. It allocates and may sleep, so
// semtimedop calls it before entering the RCU read section.
static sem_undo_list* sem_undo_list_get_or_alloc() {
    sem_undo_list* ulp = current->sysvsem_undo;
    if (ulp) return ulp;
    ulp = (sem_undo_list*)kzalloc(sizeof(*ulp), GFP_KERNEL_ACCOUNT);
    if (!ulp) return nullptr;
    spin_lock_init(&ulp->lock);
    refcount_set(&ulp->refcnt, 1);
    INIT_LIST_HEAD(&ulp->list_proc);
    current->sysvsem_undo = ulp;
    return ulp;
}

// The caller holds the list's lock.
static sem_undo* sem_undo_lookup(sem_undo_list* ulp, int semid) {
    sem_undo* un;
    list_for_each_entry(un, &ulp->list_proc, list_proc) {
        if (un->semid == semid) return un;
    }
    return nullptr;
}

static sem_undo* sem_undo_lookup_to_front(sem_undo_list* ulp, int semid) {
    sem_undo* un = sem_undo_lookup(ulp, semid);
    // Moves the hit to the front, so repeated operations on the same set find their record
    // quickly.
    if (un) list_move(&un->list_proc, &ulp->list_proc);
    return un;
}

// The caller's undo record for the set; called and returning inside an
// RCU read section, without the set's lock.
static sem_undo* sem_undo_find_alloc(ipc_namespace_record* ns, int semid) {
    sem_undo_list* ulp = current->sysvsem_undo;
    spin_lock(&ulp->lock);
    sem_undo* un = sem_undo_lookup_to_front(ulp, semid);
    spin_unlock(&ulp->lock);
    if (un) return un;
    ipc_object_perm* p = ipc_lookup_id(sem_ids(ns), semid);
    if (IS_ERR(p)) return (sem_undo*)p;
    sem_array_record* sma = sma_of(p);
    // The reference keeps the set's memory in place while the RCU read section is left, which is
    // necessary because the allocation below may sleep.
    if (!ipc_ref_get_not_zero(&sma->sem_perm)) return (sem_undo*)ERR_PTR(-EIDRM);
    int nsems = sma->nsems;
    rcu_read_unlock();
    sem_undo* fresh = (sem_undo*)kzalloc(sizeof(sem_undo) + sizeof(s16) * (size_t)nsems, GFP_KERNEL_ACCOUNT);
    rcu_read_lock();
    if (!fresh) {
        ipc_ref_put(&sma->sem_perm, sem_array_free_rcu);
        return (sem_undo*)ERR_PTR(-ENOMEM);
    }
    sem_lock(sma);
    // The set may have been removed during the allocation. Linking a record to it then would leave
    // the record behind, since removal has already walked undo_list.
    if (!ipc_valid_object(&sma->sem_perm)) {
        sem_unlock(sma);
        ipc_ref_put(&sma->sem_perm, sem_array_free_rcu);
        kfree(fresh);
        return (sem_undo*)ERR_PTR(-EIDRM);
    }
    spin_lock(&ulp->lock);
    // Another task sharing this undo list may have added a record for the same set in the
    // meantime. Two records would split the adjustments, so the existing one wins and the new one
    // is freed.
    un = sem_undo_lookup(ulp, semid);
    if (un) {
        kfree(fresh);
    } else {
        fresh->ulp = ulp;
        fresh->semid = semid;
        list_add(&fresh->list_proc, &ulp->list_proc);
        list_add(&fresh->list_id, &sma->undo_list);
        un = fresh;
    }
    spin_unlock(&ulp->lock);
    sem_unlock(sma);
    ipc_ref_put(&sma->sem_perm, sem_array_free_rcu);
    return un;
}

// ---- semtimedop ----

long ksys_semtimedop(int semid, user_ptr<const void> usops, unsigned nsops, const timespec64* timeout) {
    ipc_namespace_record* ns = current_ipc_ns();
    // The second test catches counts that turn negative in the cast: 0x80000000 would pass the
    // first comparison as a negative number.
    if ((int)nsops > ns->semopm || nsops > 0x7fffffffu) return -E2BIG;
    if (nsops < 1) return -EINVAL;
    sembuf_user fast[SEMOPM_FAST];
    sembuf_user* sops = fast;
    if (nsops > SEMOPM_FAST) {
        sops = (sembuf_user*)kvmalloc_array(nsops, sizeof(*sops), GFP_KERNEL);
        if (!sops) return -ENOMEM;
    }
    long error;
    ktime_t expires = 0;
    sem_undo* un = nullptr;
    bool undos = false, alter = false, dupsop = false;
    int max = 0;
    unsigned long dup = 0;
    if (copy_from_user(sops, usops, nsops * sizeof(*sops))) {
        error = -EFAULT;
        goto out_free;
    }
    if (semid < 0) {
        error = -EINVAL;
        goto out_free;
    }
    if (timeout) {
        if (timeout->tv_sec < 0 || timeout->tv_nsec < 0 || timeout->tv_nsec >= 1000000000L) {
            error = -EINVAL;
            goto out_free;
        }
        // The relative time-out is turned into an absolute time once, so going round the sleep
        // loop again does not extend the wait. Very long time-outs saturate instead of wrapping.
        expires = ktime_add_saturating(ktime_get(), (ktime_t)timespec64_to_ns(timeout));
    }
    for (unsigned i = 0; i < nsops; i++) {
        sembuf_user* sop = &sops[i];
        // A 32-bit filter for semaphores already changed by an earlier operation. Numbers 1 and 33
        // share a bit, so a false hit is possible, but it merely selects the one-by-one path,
        // which gives the same result. An operation that tests for zero does not set its bit.
        unsigned long mask = 1ul << (sop->sem_num % 32);
        if (sop->sem_num >= max) max = sop->sem_num;
        if (sop->sem_flg & SEM_UNDO) undos = true;
        if (dup & mask) dupsop = true;
        if (sop->sem_op != 0) {
            alter = true;
            dup |= mask;
        }
    }
    if (undos && !sem_undo_list_get_or_alloc()) {
        error = -ENOMEM;
        goto out_free;
    }
    // Held without a break from finding the undo record to locking the set, so that a record freed
    // by a concurrent removal can still be read for the check of semid below.
    rcu_read_lock();
    if (undos) {
        un = sem_undo_find_alloc(ns, semid);
        if (IS_ERR(un)) {
            error = PTR_ERR(un);
            rcu_read_unlock();
            goto out_free;
        }
    }
    {
        bool timed_out = false;
        sem_request queue;
        DEFINE_WAKE_Q(wq);
        ipc_object_perm* p = ipc_lookup_id(sem_ids(ns), semid);
        if (IS_ERR(p)) {
            rcu_read_unlock();
            error = PTR_ERR(p);
            goto out_free;
        }
        sem_array_record* sma = sma_of(p);
        // max is the highest semaphore number used, so a set of 4 accepts at most 3. Later code
        // indexes sems and semadj without further checks.
        if (max >= sma->nsems) {
            rcu_read_unlock();
            error = -EFBIG;
            goto out_free;
        }
        if (ipc_permission_check(ns, &sma->sem_perm, alter ? 0222 : 0444)) {
            rcu_read_unlock();
            error = -EACCES;
            goto out_free;
        }
        sem_lock(sma);
        // Removal may have happened between the lookup and the lock. A semid of -1 marks an undo
        // record whose set is gone, and adjustments written to it would be lost.
        if (!ipc_valid_object(&sma->sem_perm) || (un && un->semid == -1)) {
            error = -EIDRM;
            goto out_unlock;
        }
        queue.sops = sops;
        queue.nsops = (int)nsops;
        queue.undo = un;
        queue.tgid = task_pid(current->group_leader);
        queue.alter = alter;
        queue.dupsop = dupsop;
        queue.blocking = nullptr;
        error = sem_request_try(sma, &queue);
        if (error == 0) {
            if (alter)
                sem_wakeup_pass(sma, sops, (int)nsops, true, &wq);
            else
                sem_set_otime(sma, sops);
            // Wake-ups are sent after the lock is dropped, so the woken tasks do not run straight
            // into it.
            sem_unlock(sma);
            rcu_read_unlock();
            wake_queue_flush(&wq);
            goto out_free;
        }
        if (error < 0) goto out_unlock;
        if (nsops == 1) {
            sem_entry* curr = &sma->sems[sops->sem_num];
            if (alter) {
                // While multi-operation requests wait, a single changing operation joins them on
                // the set-wide queue to keep its place in line; otherwise it waits on its own
                // semaphore, where fewer wake-ups have to look at it.
                if (sma->complex_count)
                    list_add_tail(&queue.list, &sma->pending_alter);
                else
                    list_add_tail(&queue.list, &curr->pending_alter);
            } else {
                list_add_tail(&queue.list, &curr->pending_const);
            }
        } else {
            // The first multi-operation request moves the single-operation ones already waiting
            // onto the set-wide queue, ahead of itself. This must precede the increment, which
            // later arrivals use to choose their queue.
            if (!sma->complex_count) sem_merge_queues(sma);
            list_add_tail(&queue.list, alter ? &sma->pending_alter : &sma->pending_const);
            sma->complex_count++;
        }
        do {
            // The status and the task state are both set before the lock is released. A waker can
            // act as soon as it gets the lock, so setting either one later could overwrite its
            // result or lose its wake-up.
            WRITE_ONCE(queue.status, -EINTR);
            queue.sleeper = current;
            __set_current_state(TASK_INTERRUPTIBLE);
            sem_unlock(sma);
            rcu_read_unlock();
            if (timeout)
                timed_out = !sleep_until_hrtime_range(&expires, current->timer_slack_ns, HRTIMER_MODE_ABS);
            else
                schedule();
            // Pairs with the release store in sem_wake_prepare. A final status means the waker has
            // already unlinked the request, so the result can be returned without taking the lock.
            error = smp_load_acquire(&queue.status);
            if (error != -EINTR) goto out_free;
            rcu_read_lock();
            sem_lock(sma);
            if (!ipc_valid_object(&sma->sem_perm)) goto out_unlock;
            // A waker may have finished the request after the unlocked read, so the status is read
            // again under the lock. A completed operation thus wins over a signal or time-out that
            // arrived at the same moment.
            error = READ_ONCE(queue.status);
            if (error != -EINTR) goto out_unlock;
            if (timed_out) error = -EAGAIN;
        } while (error == -EINTR && !signal_pending(current));
        // Reached on a time-out or signal, with the request still queued. It has to come off
        // before this stack frame goes away.
        sem_unlink_request(sma, &queue);
    out_unlock:
        sem_unlock(sma);
        rcu_read_unlock();
    }
out_free:
    if (sops != fast) kvfree(sops);
    return error;
}

// ---- removal ----

static void sem_array_remove(ipc_namespace_record* ns, ipc_object_perm* p) {
    sem_array_record* sma = sma_of(p);
    DEFINE_WAKE_Q(wq);
    sem_undo *un, *tu;
    list_for_each_entry_safe(un, tu, &sma->undo_list, list_id) {
        list_del(&un->list_id);
        spin_lock(&un->ulp->lock);
        // Marked before being unlinked and freed only after a grace period, because a task in
        // semtimedop may have found the record and be waiting for the set's lock.
        un->semid = -1;
        list_del(&un->list_proc);
        spin_unlock(&un->ulp->lock);
        call_rcu(&un->rcu, sem_undo_free_rcu);
    }
    sem_request *q, *tq;
    list_for_each_entry_safe(q, tq, &sma->pending_const, list) {
        sem_unlink_request(sma, q);
        sem_wake_prepare(q, -EIDRM, &wq);
    }
    list_for_each_entry_safe(q, tq, &sma->pending_alter, list) {
        sem_unlink_request(sma, q);
        sem_wake_prepare(q, -EIDRM, &wq);
    }
    for (int i = 0; i < sma->nsems; i++) {
        sem_entry* s = &sma->sems[i];
        list_for_each_entry_safe(q, tq, &s->pending_const, list) {
            sem_unlink_request(sma, q);
            sem_wake_prepare(q, -EIDRM, &wq);
        }
        list_for_each_entry_safe(q, tq, &s->pending_alter, list) {
            sem_unlink_request(sma, q);
            sem_wake_prepare(q, -EIDRM, &wq);
        }
        put_pid(s->sempid);
        s->sempid = nullptr;
    }
    // Invalidates the id while the lock is still held, so a task waiting for the lock sees the
    // removal when it rechecks the object.
    ipc_id_remove(sem_ids(ns), &sma->sem_perm);
    sem_unlock(sma);
    rcu_read_unlock();
    wake_queue_flush(&wq);
    // Reads nsems after unlocking, which the reference dropped on the next line still permits.
    ns->used_sems -= sma->nsems;
    ipc_ref_put(&sma->sem_perm, sem_array_free_rcu);
}

// ---- semctl ----

struct semid64_user {
    ipc64_perm_user perm;
    u32 otime_high, otime;
    u32 ctime_high, ctime;
    u32 nsems;
    u32 unused[3];
};
static_assert(sizeof(semid64_user) == 80);

struct semid_old_user {
    ipc_old_perm_user perm;
    u32 otime, ctime;
    u32 base, pending, pending_last, undo;
    u16 nsems;
    u16 pad;
};
static_assert(sizeof(semid_old_user) == 56);

struct seminfo_user {
    s32 semmap, semmni, semmns, semmnu, semmsl, semopm, semume, semusz, semvmx, semaem;
};
static_assert(sizeof(seminfo_user) == 40);

// Each semaphore records its own last operation time, so the time for the set is the largest of
// them, or 0 if none was ever used.
static s64 sem_latest_otime(sem_array_record* sma) {
    s64 t = 0;
    for (int i = 0; i < sma->nsems; i++) t = max(t, sma->sems[i].otime);
    return t;
}

static long semctl_info(ipc_namespace_record* ns, int cmd, user_ptr<void> ubuf) {
    seminfo_user info{};
    info.semmni = ns->semmni;
    info.semmns = ns->semmns;
    info.semmsl = ns->semmsl;
    info.semopm = ns->semopm;
    info.semmap = 1024000000;
    info.semmnu = 1024000000;
    info.semume = 500;
    info.semvmx = SEMVMX;
    ipc_id_table* ids = sem_ids(ns);
    down_read(&ids->rwsem);
    // SEM_INFO reuses two fields for live counts: sets in semusz and semaphores in semaem.
    // IPC_INFO fills them with fixed values.
    if (cmd == SEM_INFO) {
        info.semusz = ids->in_use;
        info.semaem = ns->used_sems;
    } else {
        info.semusz = 20;
        info.semaem = 32767;
    }
    // The highest index lets a caller walk the sets with SEM_STAT, which takes an index where
    // IPC_STAT takes an id.
    int max_idx = ipc_max_idx_result(ids);
    up_read(&ids->rwsem);
    if (copy_to_user(ubuf, &info, sizeof(info))) return -EFAULT;
    return max_idx;
}

static long semctl_stat(ipc_namespace_record* ns, int semid, int cmd, user_ptr<void> ubuf, int version) {
    semid64_user out{};
    rcu_read_lock();
    ipc_object_perm* p = cmd == IPC_STAT ? ipc_lookup_id(sem_ids(ns), semid) : ipc_lookup_index(sem_ids(ns), semid);
    if (IS_ERR(p)) {
        rcu_read_unlock();
        return PTR_ERR(p);
    }
    sem_array_record* sma = sma_of(p);
    // SEM_STAT_ANY skips the read permission check; the other two commands need it.
    if (cmd != SEM_STAT_ANY && ipc_permission_check(ns, p, 0444)) {
        rcu_read_unlock();
        return -EACCES;
    }
    sem_lock(sma);
    if (!ipc_valid_object(p)) {
        sem_unlock(sma);
        rcu_read_unlock();
        return -EIDRM;
    }
    ipc_perm_to_user(p, &out.perm);
    s64 ot = sem_latest_otime(sma);
    // The 64-bit time is split over two 32-bit fields: 0x100000005 becomes 1 in the high half and
    // 5 in the low half.
    out.otime_high = (u32)((u64)ot >> 32);
    out.otime = (u32)ot;
    out.ctime_high = (u32)((u64)sma->ctime >> 32);
    out.ctime = (u32)sma->ctime;
    out.nsems = (u32)sma->nsems;
    int id = p->id;
    sem_unlock(sma);
    rcu_read_unlock();
    if (version == IPC_64) {
        if (copy_to_user(ubuf, &out, sizeof(out))) return -EFAULT;
    } else {
        semid_old_user old{};
        ipc_perm_to_old_user(p, &old.perm);
        old.otime = out.otime;
        old.ctime = out.ctime;
        old.nsems = (u16)out.nsems;
        // The permission record was taken under the lock above; take it
        // again only from the copy.
        old.perm.key = out.perm.key;
        old.perm.uid = out.perm.uid;
        old.perm.gid = out.perm.gid;
        old.perm.cuid = out.perm.cuid;
        old.perm.cgid = out.perm.cgid;
        old.perm.mode = out.perm.mode;
        old.perm.seq = (u16)out.perm.seq;
        if (copy_to_user(ubuf, &old, sizeof(old))) return -EFAULT;
    }
    // The index-based commands return the id of the set they found, so the caller can go on to use
    // it in other calls.
    return cmd == IPC_STAT ? 0 : id;
}

static bool sem_ncnt_warned;

static void sem_ncnt_warn(int cmd) {
    if (sem_ncnt_warned) return;
    sem_ncnt_warned = true;
    (void)cmd;
    printk(KERN_INFO
           "semctl(GETNCNT/GETZCNT) is since 3.16 Single Unix Specification compliant.\nThe task %s (%d) triggered "
           "the difference, watch for misbehavior.\n",
           current->comm, task_tgid_vnr(current));
}

// Requests on the semaphore's own queue all wait for a higher value and are simply counted. A
// set-wide request counts only if the operation that last stopped it lowers this semaphore, so a
// request naming several semaphores counts for one at a time.
static int sem_count_ncnt(sem_array_record* sma, int semnum) {
    int n = 0;
    sem_request* q;
    list_for_each_entry(q, &sma->sems[semnum].pending_alter, list) n++;
    list_for_each_entry(q, &sma->pending_alter, list) {
        if (q->blocking && q->blocking->sem_num == semnum && q->blocking->sem_op < 0) {
            n++;
            if (q->nsops > 1) sem_ncnt_warn(GETNCNT);
        }
    }
    return n;
}

static int sem_count_zcnt(sem_array_record* sma, int semnum) {
    int n = 0;
    sem_request* q;
    list_for_each_entry(q, &sma->sems[semnum].pending_const, list) n++;
    // Changing requests are searched as well, because a multi-operation request can change one
    // semaphore while being blocked on another's test for zero.
    list_head* queues[2] = {&sma->pending_alter, &sma->pending_const};
    for (list_head* h : queues) {
        list_for_each_entry(q, h, list) {
            if (q->blocking && q->blocking->sem_num == semnum && q->blocking->sem_op == 0) {
                n++;
                if (q->nsops > 1) sem_ncnt_warn(GETZCNT);
            }
        }
    }
    return n;
}

// Setting a value directly discards the adjustments recorded for it, so a later exit does not
// shift the new value. A negative semnum clears the whole set. The caller holds the set's lock.
static void sem_clear_adjustments(sem_array_record* sma, int semnum) {
    sem_undo* un;
    list_for_each_entry(un, &sma->undo_list, list_id) {
        if (semnum < 0)
            memset(un->semadj, 0, sizeof(s16) * (size_t)sma->nsems);
        else
            un->semadj[semnum] = 0;
    }
}

static long semctl_setval(ipc_namespace_record* ns, int semid, int semnum, int val) {
    if (val > SEMVMX || val < 0) return -ERANGE;
    rcu_read_lock();
    ipc_object_perm* p = ipc_lookup_id(sem_ids(ns), semid);
    if (IS_ERR(p)) {
        rcu_read_unlock();
        return PTR_ERR(p);
    }
    sem_array_record* sma = sma_of(p);
    if (semnum < 0 || semnum >= sma->nsems) {
        rcu_read_unlock();
        return -EINVAL;
    }
    if (ipc_permission_check(ns, p, 0222)) {
        rcu_read_unlock();
        return -EACCES;
    }
    sem_lock(sma);
    if (!ipc_valid_object(p)) {
        sem_unlock(sma);
        rcu_read_unlock();
        return -EIDRM;
    }
    DEFINE_WAKE_Q(wq);
    sem_clear_adjustments(sma, semnum);
    sma->sems[semnum].semval = val;
    pid* me = task_pid(current->group_leader);
    sem_set_pid(&sma->sems[semnum], me);
    sma->ctime = ktime_get_real_seconds();
    // Passes null, so all semaphores are examined, and false, so the operation time moves only if
    // a sleeper's request completes.
    sem_wakeup_pass(sma, nullptr, 0, false, &wq);
    sem_unlock(sma);
    rcu_read_unlock();
    wake_queue_flush(&wq);
    return 0;
}

static long semctl_main(ipc_namespace_record* ns, int semid, int semnum, int cmd, user_ptr<void> uarg) {
    u16 fast[SEMMSL_FAST];
    u16* vals = fast;
    long err;
    rcu_read_lock();
    ipc_object_perm* p = ipc_lookup_id(sem_ids(ns), semid);
    if (IS_ERR(p)) {
        rcu_read_unlock();
        return PTR_ERR(p);
    }
    sem_array_record* sma = sma_of(p);
    int nsems = sma->nsems;
    if (ipc_permission_check(ns, p, cmd == SETALL ? 0222 : 0444)) {
        rcu_read_unlock();
        return -EACCES;
    }
    if (cmd == GETALL || cmd == SETALL) {
        // The set is held by a reference while the buffer is made and filled.
        if (!ipc_ref_get_not_zero(p)) {
            rcu_read_unlock();
            return -EIDRM;
        }
        // Allocating the buffer and copying from user memory can both sleep, so the RCU read
        // section is left here and the reference alone keeps the set.
        rcu_read_unlock();
        if (nsems > SEMMSL_FAST) {
            vals = (u16*)kvmalloc_array((size_t)nsems, sizeof(u16), GFP_KERNEL);
            if (!vals) {
                ipc_ref_put(p, sem_array_free_rcu);
                return -ENOMEM;
            }
        }
        if (cmd == SETALL) {
            err = copy_from_user(vals, uarg, (size_t)nsems * sizeof(u16)) ? -EFAULT : 0;
            // All values are checked before any is stored, so a bad one leaves the set unchanged.
            // The 16-bit type can hold up to 65535, while the limit is 32767.
            for (int i = 0; !err && i < nsems; i++)
                if (vals[i] > SEMVMX) err = -ERANGE;
            if (err) {
                ipc_ref_put(p, sem_array_free_rcu);
                goto out_free;
            }
        }
        rcu_read_lock();
        sem_lock(sma);
        // The reference is no longer needed once the RCU read section is entered again, even if
        // the set was removed meanwhile: its memory is freed only after a grace period, so the
        // validity check can still read it.
        ipc_ref_put(p, sem_array_free_rcu);
        if (!ipc_valid_object(p)) {
            err = -EIDRM;
            goto out_unlock;
        }
        if (cmd == GETALL) {
            // Values are copied to the buffer under the lock for a consistent snapshot, and go to
            // user memory only after unlocking, since that copy may fault and sleep.
            for (int i = 0; i < nsems; i++) vals[i] = (u16)sma->sems[i].semval;
            sem_unlock(sma);
            rcu_read_unlock();
            err = copy_to_user(uarg, vals, (size_t)nsems * sizeof(u16)) ? -EFAULT : 0;
            goto out_free;
        }
        DEFINE_WAKE_Q(wq);
        pid* me = task_pid(current->group_leader);
        for (int i = 0; i < nsems; i++) {
            sma->sems[i].semval = vals[i];
            sem_set_pid(&sma->sems[i], me);
        }
        sem_clear_adjustments(sma, -1);
        sma->ctime = ktime_get_real_seconds();
        sem_wakeup_pass(sma, nullptr, 0, false, &wq);
        sem_unlock(sma);
        rcu_read_unlock();
        wake_queue_flush(&wq);
        err = 0;
        goto out_free;
    }
    err = -EINVAL;
    if (semnum < 0 || semnum >= nsems) {
        rcu_read_unlock();
        return err;
    }
    sem_lock(sma);
    if (!ipc_valid_object(p)) {
        err = -EIDRM;
        goto out_unlock;
    }
    switch (cmd) {
    case GETVAL: err = sma->sems[semnum].semval; break;
    // The pid is translated for the caller's pid namespace.
    case GETPID: err = pid_vnr(sma->sems[semnum].sempid); break;
    case GETNCNT: err = sem_count_ncnt(sma, semnum); break;
    case GETZCNT: err = sem_count_zcnt(sma, semnum); break;
    }
out_unlock:
    sem_unlock(sma);
    rcu_read_unlock();
out_free:
    if (vals != fast) kvfree(vals);
    return err;
}

static long semctl_down(ipc_namespace_record* ns, int semid, int cmd, user_ptr<void> ubuf, int version) {
    ipc64_perm_user perm{};
    // User memory is read before any lock is taken, as the copy may sleep. IPC_RMID needs no input
    // and leaves perm zeroed.
    if (cmd == IPC_SET) {
        if (version == IPC_64) {
            semid64_user in;
            if (copy_from_user(&in, ubuf, sizeof(in))) return -EFAULT;
            perm = in.perm;
        } else {
            semid_old_user in;
            if (copy_from_user(&in, ubuf, sizeof(in))) return -EFAULT;
            ipc_perm_from_old_user(&in.perm, &perm);
        }
    }
    ipc_id_table* ids = sem_ids(ns);
    // On success this returns with the table's rwsem held for writing, inside an RCU read section.
    // On failure there is nothing to release here.
    ipc_object_perm* p = ipc_ctl_obtain_down(ns, ids, semid);
    if (IS_ERR(p)) return PTR_ERR(p);
    long err = 0;
    sem_array_record* sma = sma_of(p);
    sem_lock(sma);
    if (cmd == IPC_RMID) {
        // Drops the set's lock and the RCU read section itself, so only the other branch does so
        // explicitly. The rwsem is released for both below.
        sem_array_remove(ns, p);
    } else {
        err = ipc_perm_update(&perm, p);
        if (!err) sma->ctime = ktime_get_real_seconds();
        sem_unlock(sma);
        rcu_read_unlock();
    }
    up_write(&ids->rwsem);
    return err;
}

long ksys_semctl(int semid, int semnum, int cmd, unsigned long arg, int version) {
    ipc_namespace_record* ns = current_ipc_ns();
    if (semid < 0) return -EINVAL;
    // The argument is the caller's union of a value and an address.
    user_ptr<void> p = user_ptr_from_addr<void>(arg);
    switch (cmd) {
    case IPC_INFO:
    case SEM_INFO: return semctl_info(ns, cmd, p);
    case IPC_STAT:
    case SEM_STAT:
    case SEM_STAT_ANY: return semctl_stat(ns, semid, cmd, p, version);
    case GETALL:
    case GETVAL:
    case GETPID:
    case GETNCNT:
    case GETZCNT:
    case SETALL: return semctl_main(ns, semid, semnum, cmd, p);
    case SETVAL: return semctl_setval(ns, semid, semnum, (int)arg);
    case IPC_RMID:
    case IPC_SET: return semctl_down(ns, semid, cmd, p, version);
    default: return -EINVAL;
    }
}

// ---- fork and exit ----

extern "C" int sem_undo_share_on_fork(unsigned long clone_flags, task_struct* t) {
    INIT_LIST_HEAD(&t->sysvshm_list);
    // With this flag the child shares the parent's undo list, which is created now if there is
    // none, and adjustments wait for the last sharer to exit. Without it the child starts with no
    // list and the parent's adjustments stay with the parent.
    if (clone_flags & 0x40000ul) {
        sem_undo_list* ulp = sem_undo_list_get_or_alloc();
        if (!ulp) {
            t->sysvsem_undo = nullptr;
            return -ENOMEM;
        }
        refcount_inc(&ulp->refcnt);
        t->sysvsem_undo = ulp;
    } else {
        t->sysvsem_undo = nullptr;
    }
    return 0;
}
extern "C" int sem_undo_share(unsigned long clone_flags, task_struct* t) { return sem_undo_share_on_fork(clone_flags, t); }

extern "C" void sem_undo_release_on_exit(task_struct* t) {
    sem_undo_list* ulp = t->sysvsem_undo;
    if (!ulp) return;
    t->sysvsem_undo = nullptr;
    // Other tasks still share the list, so the adjustments stay pending until the last of them
    // gets here.
    if (!refcount_dec_and_test(&ulp->refcnt)) return;
    ipc_namespace_record* ns = t->nsproxy ? t->nsproxy->ipc_ns : current_ipc_ns();
    pid* tgid = task_pid(t->group_leader);
    for (;;) {
        // A removal of the set unlinks its record under the list's lock,
        // so every record seen here still belongs to a live set.
        spin_lock(&ulp->lock);
        sem_undo* un = list_empty(&ulp->list_proc) ? nullptr : list_first_entry(&ulp->list_proc, sem_undo, list_proc);
        // Only the id is carried out of the list's lock. The set's lock must be taken first and
        // the list's lock inside it, as in removal, so the list's lock is dropped here and the
        // record is looked up again later.
        int semid = un ? un->semid : -1;
        spin_unlock(&ulp->lock);
        if (!un) break;
        rcu_read_lock();
        ipc_object_perm* p = ipc_lookup_id(sem_ids(ns), semid);
        if (IS_ERR(p)) {
            rcu_read_unlock();
            continue;
        }
        sem_array_record* sma = sma_of(p);
        sem_lock(sma);
        if (!ipc_valid_object(p)) {
            sem_unlock(sma);
            rcu_read_unlock();
            continue;
        }
        spin_lock(&ulp->lock);
        // Removal may have taken the record off the list between the two locks. If it is still
        // there, holding the set's lock keeps it there until it is unlinked below.
        un = sem_undo_lookup(ulp, semid);
        spin_unlock(&ulp->lock);
        if (!un) {
            sem_unlock(sma);
            rcu_read_unlock();
            continue;
        }
        list_del(&un->list_id);
        spin_lock(&ulp->lock);
        list_del(&un->list_proc);
        spin_unlock(&ulp->lock);
        for (int i = 0; i < sma->nsems; i++) {
            sem_entry* s = &sma->sems[i];
            if (un->semadj[i]) {
                // The result is clamped to 0..SEMVMX rather than waiting, because an exiting task
                // cannot block on a semaphore. A value of 1 with an adjustment of -3 gives -2 and
                // is stored as 0.
                s->semval += un->semadj[i];
                if (s->semval < 0) s->semval = 0;
                if (s->semval > SEMVMX) s->semval = SEMVMX;
                sem_set_pid(s, tgid);
            }
        }
        DEFINE_WAKE_Q(wq);
        // The adjustments may have raised or zeroed any semaphore, so the full pass runs, and the
        // exit counts as an operation for the set's time.
        sem_wakeup_pass(sma, nullptr, 0, true, &wq);
        sem_unlock(sma);
        rcu_read_unlock();
        wake_queue_flush(&wq);
        // The freeing is deferred because other code may still hold the record under RCU.
        call_rcu(&un->rcu, sem_undo_free_rcu);
    }
    kfree(ulp);
}

// ---- namespaces and /proc ----

void sem_ns_init(ipc_namespace_record* ns) {
    ns->semmsl = 32000;
    ns->semmns = 1024000000;
    ns->semopm = 500;
    ns->semmni = 32000;
    ns->used_sems = 0;
    ipc_id_table_init(sem_ids(ns));
}

// Each remaining set goes through sem_array_remove, just as for IPC_RMID, before the table itself
// is destroyed.
void sem_ns_exit(ipc_namespace_record* ns) {
    ipc_ids_free_all(ns, sem_ids(ns), sem_array_remove);
    ipc_id_table_destroy(sem_ids(ns));
}

// Called with the set locked by the listing code, so the fields are consistent with each other.
// Owner ids are shown as the user namespace of the file's opener sees them, with the overflow id
// for those that have no mapping there.
int sysvipc_sem_proc_show(seq_file* s, ipc_object_perm* p) {
    sem_array_record* sma = sma_of(p);
    user_namespace* uns = sysvipc_opener_user_ns(s);
    seq_printf(s, "%10d %10d  %4o %10u %5u %5u %5u %5u %10llu %10llu\n", p->key, p->id, p->mode, (unsigned)sma->nsems,
               from_kuid_munged(uns, p->uid), from_kgid_munged(uns, p->gid), from_kuid_munged(uns, p->cuid),
               from_kgid_munged(uns, p->cgid), (unsigned long long)sem_latest_otime(sma),
               (unsigned long long)sma->ctime);
    return 0;
}
