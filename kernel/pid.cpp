// Pid records: allocation at every namespace level, task links, lookups
// and the numbers seen from a namespace.
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/nsproxy.h>
#include <orvex/pid.h>
#include <orvex/pidfs.h>
#include <orvex/pid_namespace.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/sysctl.h>
#include <orvex/user_namespace.h>

// pid_get and put_pid both skip this static record, so its count stays at 1 and it never reaches
// the cache's free.
pid init_struct_pid = {
    REFCOUNT_INIT(1), 0, nullptr, {}, 0, LIST_HEAD_INIT(init_struct_pid.wait_pidfd), LIST_HEAD_INIT(init_struct_pid.inodes), 0, nullptr, {}, {}, {{0, &init_pid_ns}},
};

int pid_max = 4096;
pid* cad_pid;
// Guards the number maps and pid_allocated of all namespaces together, since one pid changes
// several levels in one step.
static DEFINE_SPINLOCK(pidmap_lock);

extern "C" pid* pid_get(pid* p) {
    if (p && p != &init_struct_pid) refcount_inc(&p->count);
    return p;
}

// The namespace is read out of p before p is freed, and its reference, taken in pid_alloc, goes
// last because the cache pointer is read from it.
extern "C" void put_pid(pid* p) {
    if (!p || p == &init_struct_pid) return;
    if (refcount_dec_and_test(&p->count)) {
        pid_namespace* ns = p->numbers[p->level].ns;
        pidfs_attr_release(p);
        kmem_cache_free(ns->pid_cache, p);
        put_pid_ns(ns);
    }
}

static void delayed_put_pid(rcu_head* head) { put_pid(container_of(head, pid, rcu)); }

// Takes the numbers away at every level, then drops the reference set by pid_alloc only after a
// grace period. That is why find_get_pid may raise the count of a pid it has just looked up under
// RCU.
extern "C" void pid_free(pid* p) {
    unsigned long flags;
    pidfs_pid_leave(p);
    ns_active_ref_drop_chain(&p->numbers[p->level].ns->ns);
    spin_lock_irqsave(&pidmap_lock, flags);
    for (unsigned i = 0; i <= p->level; i++) {
        upid* u = &p->numbers[i];
        pid_namespace* ns = u->ns;
        // The counter holds the PIDNS_ADDING flag beside the count, so it compares as 1 or 2 only
        // once pid_ns_kill_all has cleared the flag.
        unsigned n = --ns->pid_allocated;
        // An ending namespace's init waits until only its own pids remain.
        if ((n == 1 || n == 2) && ns->child_reaper) wake_up_process(ns->child_reaper);
        if (n == PIDNS_ADDING) WARN_ON(ns->child_reaper);
        idr_remove(&ns->idr, u->nr);
    }
    spin_unlock_irqrestore(&pidmap_lock, flags);
    call_rcu(&p->rcu, delayed_put_pid);
}

// Frees what pid_detach and pid_change collected. Unused slots must be null, so the caller starts
// with a zeroed array.
extern "C" void pid_free_list(pid* pids[PIDTYPE_MAX]) {
    for (int t = PIDTYPE_MAX - 1; t >= 0; t--)
        if (pids[t]) pid_free(pids[t]);
}

// Takes one number in ns and one in each ancestor, deepest first. The numbers are reserved with a
// null pointer, so lookups find nothing until idr_replace publishes the pid at all levels. set_tid
// starts at the deepest level too: with ns at level 2 and {7, 40}, level 2 gets 7, level 1 gets 40
// and level 0 picks a free number. Failure is an ERR_PTR, not null.
extern "C" pid* pid_alloc(pid_namespace* ns, const int* set_tid, unsigned set_tid_size) {
    if (set_tid_size > ns->level + 1) return (pid*)ERR_PTR(-EINVAL);
    pid* p = (pid*)kmem_cache_alloc(ns->pid_cache, GFP_KERNEL);
    if (!p) return (pid*)ERR_PTR(-ENOMEM);
    get_pid_ns(ns);
    p->level = ns->level;
    refcount_set(&p->count, 1);
    for (int t = 0; t < PIDTYPE_MAX; t++) p->tasks[t].first = nullptr;
    INIT_LIST_HEAD(&p->wait_pidfd);
    INIT_LIST_HEAD(&p->inodes);
    p->attr = 0;
    pidfs_pid_init(p);

    long err = 0;
    unsigned done = 0;  // levels allocated, counting from the deepest
    pid_namespace* tmp = ns;
    for (int i = ns->level; i >= 0; i--, tmp = tmp->parent) {
        int want = 0;
        if (set_tid_size) {
            want = set_tid[ns->level - i];
            err = -EINVAL;
            if (want < 1 || want >= tmp->pid_max) goto fail;
            err = -EPERM;
            if (!ns_capable(tmp->user_ns, CAP_CHECKPOINT_RESTORE) && !ns_capable(tmp->user_ns, CAP_SYS_ADMIN))
                goto fail;
            set_tid_size--;
        }
        unsigned long flags;
        int nr = -ENOMEM;
        // The map cannot sleep for memory under the lock, so -ENOMEM gets one more try with the
        // lock dropped in between. A full range is renamed below and is not retried.
        for (int attempt = 0; attempt < 2 && nr == -ENOMEM; attempt++) {
            spin_lock_irqsave(&pidmap_lock, flags);
            // With no pid counted, the cursor goes back to 0 so that the next one gets number 1.
            // An earlier first attempt that failed may have moved it on.
            if (tmp->pid_allocated == PIDNS_ADDING) tmp->idr.idr_next = 0;
            if (want) {
                // The range holds the single number want, so "no space" means that it is taken.
                nr = idr_alloc(&tmp->idr, nullptr, want, want + 1, GFP_ATOMIC);
                if (nr == -ENOSPC) nr = -EEXIST;
            } else {
                // Once the cursor has passed 300, a search that wraps at pid_max starts again at
                // 300 and not at 1, which keeps later processes off the low numbers.
                int min = tmp->idr.idr_next > 300 ? 300 : 1;
                nr = idr_alloc_cyclic(&tmp->idr, nullptr, min, tmp->pid_max, GFP_ATOMIC);
                if (nr == -ENOSPC) nr = -EAGAIN;
            }
            spin_unlock_irqrestore(&pidmap_lock, flags);
        }
        err = nr;
        if (nr < 0) goto fail;
        p->numbers[i].nr = nr;
        p->numbers[i].ns = tmp;
        done++;
        // The first process of a namespace becomes its init and must have number 1; a set_tid
        // asking for another number there fails.
        if (!tmp->child_reaper && nr != 1) {
            err = -EINVAL;
            goto fail;
        }
    }
    {
        unsigned long flags;
        spin_lock_irqsave(&pidmap_lock, flags);
        for (upid* u = p->numbers; u <= p->numbers + p->level; u++) {
            // A namespace whose init is exiting has lost the flag. All levels are checked before
            // the first is published, so a refusal here has only reserved numbers to give back.
            if (!(u->ns->pid_allocated & PIDNS_ADDING)) {
                spin_unlock_irqrestore(&pidmap_lock, flags);
                err = -ENOMEM;
                goto fail;
            }
        }
        for (upid* u = p->numbers + p->level; u >= p->numbers; u--) {
            idr_replace(&u->ns->idr, p, u->nr);
            u->ns->pid_allocated++;
        }
        spin_unlock_irqrestore(&pidmap_lock, flags);
    }
    if (pidfs_pid_enter(p)) {
        err = -ENOMEM;
        goto fail;
    }
    // Paired with the drop in pid_free. It comes last because the failure path does not undo it.
    ns_active_ref_take_chain(&ns->ns);
    return p;

fail: {
    unsigned long flags;
    spin_lock_irqsave(&pidmap_lock, flags);
    // Undoes only the levels reached: with ns at level 2 and done at 2, levels 2 and 1 are cleared
    // and level 0 is not touched.
    for (unsigned k = 0; k < done; k++) {
        upid* u = &p->numbers[ns->level - k];
        idr_remove(&u->ns->idr, u->nr);
    }
    spin_unlock_irqrestore(&pidmap_lock, flags);
    kmem_cache_free(ns->pid_cache, p);
    put_pid_ns(ns);
    return (pid*)ERR_PTR(err);
}
}

// The task must already point to its pid for this type, since the list is found through that
// pointer; pid_change sets it first.
extern "C" void pid_attach(task_struct* t, int type) {
    pid* p = task_pid_ptr(t, type);
    hlist_add_head(&t->pid_links[type], &p->tasks[type]);
}

static bool pid_has_task(pid* p, int type) { return p->tasks[type].first != nullptr; }

// A thread has its own PIDTYPE_PID, while the other types sit in the signal struct shared by the
// whole process.
static void set_task_pid(task_struct* t, int type, pid* p) {
    if (type == PIDTYPE_PID) t->thread_pid = p;
    else t->signal->pids[type] = p;
}

// The old pid is handed back through pids only when no task of any type uses it. A process may be
// gone while its number still names a group or session, and then the pid must stay.
static void __change_pid(pid* pids[PIDTYPE_MAX], task_struct* t, int type, pid* fresh) {
    pid* old = task_pid_ptr(t, type);
    hlist_del_init(&t->pid_links[type]);
    set_task_pid(t, type, fresh);
    for (int tmp = PIDTYPE_MAX; --tmp >= 0;)
        if (pid_has_task(old, tmp)) return;
    WARN_ON(pids[type]);
    pids[type] = old;
}

extern "C" void pid_detach(pid* pids[PIDTYPE_MAX], task_struct* t, int type) { __change_pid(pids, t, type, nullptr); }

extern "C" void pid_change(pid* pids[PIDTYPE_MAX], task_struct* t, int type, pid* fresh) {
    __change_pid(pids, t, type, fresh);
    pid_attach(t, type);
}

// Puts fresh into the exact list position of old, so the list is never seen empty and the pid is
// not collected for freeing. old must be linked, because its pprev is written through.
extern "C" void pid_transfer(task_struct* old, task_struct* fresh, int type) {
    if (WARN_ON_ONCE(type == PIDTYPE_PID)) return;
    hlist_node* n = &old->pid_links[type];
    hlist_node* m = &fresh->pid_links[type];
    m->next = n->next;
    m->pprev = n->pprev;
    *m->pprev = m;
    if (m->next) m->next->pprev = &m->next;
    n->next = nullptr;
    n->pprev = nullptr;
}

// Both links are removed before either is added, as each node can sit in only one list. The number
// cached in the task is swapped too, to agree with the new thread_pid.
extern "C" void pid_exchange_thread(task_struct* left, task_struct* right) {
    pid* pl = left->thread_pid;
    pid* pr = right->thread_pid;
    hlist_del_init(&left->pid_links[PIDTYPE_PID]);
    hlist_del_init(&right->pid_links[PIDTYPE_PID]);
    left->thread_pid = pr;
    right->thread_pid = pl;
    hlist_add_head(&left->pid_links[PIDTYPE_PID], &pr->tasks[PIDTYPE_PID]);
    hlist_add_head(&right->pid_links[PIDTYPE_PID], &pl->tasks[PIDTYPE_PID]);
    int tmp = left->pid;
    left->pid = right->pid;
    right->pid = tmp;
}

// Takes no reference: the result holds only as long as the caller's RCU section or lock. A number
// still being set up by pid_alloc gives null.
extern "C" pid* find_pid_ns(int nr, pid_namespace* ns) { return nr > 0 ? (pid*)idr_find(&ns->idr, nr) : nullptr; }

extern "C" pid* pid_lookup_in_current_ns(int nr) { return find_pid_ns(nr, task_active_pid_ns(current)); }

// The search includes nr itself, so a caller walking all pids must pass the last number plus one.
extern "C" pid* pid_lookup_next_from(int nr, pid_namespace* ns) {
    int id = nr;
    return (pid*)idr_get_next(&ns->idr, &id);
}

extern "C" task_struct* pid_first_task(pid* p, int type) {
    if (!p) return nullptr;
    hlist_node* n = READ_ONCE(p->tasks[type].first);
    return n ? container_of(n, task_struct, pid_links[type]) : nullptr;
}

extern "C" task_struct* pid_ns_find_task(int nr, pid_namespace* ns) { return pid_first_task(find_pid_ns(nr, ns), PIDTYPE_PID); }

extern "C" task_struct* pid_find_task_current_ns(int nr) { return pid_ns_find_task(nr, task_active_pid_ns(current)); }

extern "C" task_struct* pid_find_task_get_ref(int nr) {
    rcu_read_lock();
    task_struct* t = pid_find_task_current_ns(nr);
    // The reference has to be taken before the RCU section ends, or the task could be freed in
    // between.
    if (t) refcount_inc(&t->usage);
    rcu_read_unlock();
    return t;
}

extern "C" pid* find_get_pid(int nr) {
    rcu_read_lock();
    pid* p = pid_get(pid_lookup_in_current_ns(nr));
    rcu_read_unlock();
    return p;
}

extern "C" pid* get_task_pid(task_struct* t, int type) {
    rcu_read_lock();
    pid* p = pid_get(task_pid_ptr(t, type));
    rcu_read_unlock();
    return p;
}

extern "C" task_struct* pid_get_task_ref(pid* p, int type) {
    rcu_read_lock();
    task_struct* t = pid_first_task(p, type);
    if (t) refcount_inc(&t->usage);
    rcu_read_unlock();
    return t;
}

// The level of ns selects the slot, and comparing the namespace rejects a sibling at the same
// depth. A pid made at level 2 has numbers for levels 0 to 2; a namespace that cannot see it gets
// 0.
extern "C" int pid_nr_ns(pid* p, pid_namespace* ns) {
    if (p && ns->level <= p->level) {
        upid* u = &p->numbers[ns->level];
        if (u->ns == ns) return u->nr;
    }
    return 0;
}

extern "C" int pid_vnr(pid* p) { return pid_nr_ns(p, task_active_pid_ns(current)); }

extern "C" int __task_pid_nr_ns(task_struct* t, int type, pid_namespace* ns) {
    rcu_read_lock();
    if (!ns) ns = task_active_pid_ns(current);
    int nr = 0;
    // PIDTYPE_PID is read from the task itself, so it needs no signal struct; the other types give
    // 0 without one.
    if (type == PIDTYPE_PID || t->signal) nr = pid_nr_ns(task_pid_ptr(t, type), ns);
    rcu_read_unlock();
    return nr;
}

// The deepest number belongs to the namespace the task lives in. Null after pid_detach has cleared
// thread_pid.
extern "C" pid_namespace* task_active_pid_ns(task_struct* t) {
    pid* p = t->thread_pid;
    return p ? p->numbers[p->level].ns : nullptr;
}

static DEFINE_SPINLOCK(cad_pid_lock);

// "kernel/cad_pid": the process the reboot key signals, by its number in
// the reader's or writer's namespace.
static int cad_pid_sysctl(const ctl_table* table, int write, void* buffer, size_t* lenp, s64* ppos) {
    int nr = pid_vnr(READ_ONCE(cad_pid));
    // The handler works on a copy of the entry that points to a local number, because cad_pid
    // holds a pid pointer and not an int.
    ctl_table t = *table;
    t.data = &nr;
    int r = proc_dointvec(&t, write, buffer, lenp, ppos);
    if (!write || r) return r;
    // The reference gained here passes to cad_pid. An unknown number leaves the old target in
    // place.
    pid* fresh = find_get_pid(nr);
    if (!fresh) return -ESRCH;
    pid* old;
    {
        // With the swap under a lock, two writers cannot both pick up the same old pid and drop it
        // twice.
        spinlock_guard g(&cad_pid_lock);
        old = cad_pid;
        WRITE_ONCE(cad_pid, fresh);
    }
    put_pid(old);
    return 0;
}

static const ctl_table pid_kern_table[] = {
    {"cad_pid", nullptr, sizeof(int), 0600, cad_pid_sysctl, nullptr, nullptr, nullptr},
};

static int pid_sysctl_init() {
    sysctl_register_or_warn("kernel", pid_kern_table, "pid_kern_table", 1);
    return 0;
}
__define_initcall(pid_sysctl_init, 4);
