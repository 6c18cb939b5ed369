// Pid namespaces: creation, references, the pid caches per level, the
// reboot command inside a namespace.
#include <orvex/user_ptr.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/nsproxy.h>
#include <orvex/pid.h>
#include <orvex/pid_namespace.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/sysctl.h>
#include <orvex/user_namespace.h>

extern "C" __noreturn void exit_current_task(long code);

static ns_common* pidns_get(task_struct* t);
static ns_common* pidns_for_children_get(task_struct* t);
static void pidns_put(ns_common* ns);
static int pidns_install(setns_request* set, ns_common* ns);
static user_namespace* pidns_owner(ns_common* ns);
static ns_common* pidns_get_parent(ns_common* ns);

const ns_operations pidns_operations = {"pid", "", pidns_get, pidns_put, pidns_install, pidns_owner, pidns_get_parent};
// Differs from the table above in its get: this one gives the namespace that new children will
// enter, which pidns_install can set apart from the task's own.
const ns_operations pidns_for_children_operations = {"pid_for_children", "pid", pidns_for_children_get, pidns_put,
                                                     pidns_install, pidns_owner, pidns_get_parent};

pid_namespace init_pid_ns = {
    {{}, 0, 0},
    {},
    PIDNS_ADDING,
    0,
    &init_task,
    nullptr,
    0,
    4096,
    nullptr,
    &init_user_ns,
    nullptr,
    0,
    NS_COMMON_INIT(init_pid_ns.ns, clone_new_pid_ns, &pidns_operations, PROC_PID_INIT_INO, 4),
    {},       // sysctls: made with the namespace's tables at start-up
    nullptr,
    {},
};

static kmem_cache* pid_ns_cachep;
// One cache per depth, shared by all namespaces at that depth and kept once made.
static kmem_cache* pid_caches[MAX_PID_NS_LEVEL + 1];

static kmem_cache* pid_cache_for_level(unsigned level) {
    if (pid_caches[level]) return pid_caches[level];
    char name[16];
    if (level == 0) snprintf(name, sizeof(name), "pid");
    else snprintf(name, sizeof(name), "pid_%u", level + 1);
    // The name must outlive the cache.
    char* kept = (char*)kmalloc(strlen(name) + 1, GFP_KERNEL);
    if (!kept) return nullptr;
    strcpy(kept, name);
    // A pid already has room for one upid, so level 2 adds two more for its three numbers.
    kmem_cache* c = kmem_cache_create(kept, sizeof(pid) + level * sizeof(upid), 0, SLAB_HWCACHE_ALIGN, nullptr);
    if (!c) {
        kfree(kept);
        return nullptr;
    }
    pid_caches[level] = c;
    return c;
}

// Sets up pid allocation of the initial namespace: its cache and the limit.
extern "C" void pid_idr_init() {
    // A limit outside 1024 to 32768 is pulled to the nearer end, so the default 4096 stays. The
    // global and the namespace's own field are set alike.
    init_pid_ns.pid_max = pid_max = min(max(pid_max, 1024), 32768);
    idr_init(&init_pid_ns.idr);
    init_pid_ns.pid_cache = pid_cache_for_level(0);
    ns_tree_insert(&init_pid_ns.ns);
}

// The initial namespace is static and not counted, here or in put_pid_ns.
extern "C" pid_namespace* get_pid_ns(pid_namespace* ns) {
    if (ns && !ns_is_initial(&ns->ns)) refcount_inc(&ns->ns.count);
    return ns;
}

// The last step waits for a grace period, so a reader under RCU that still has the namespace can
// also follow its user_ns until then.
static void free_pid_ns_rcu(rcu_head* head) {
    pid_namespace* ns = container_of(head, pid_namespace, rcu);
    ucounts_uncharge(ns->ucounts, UCOUNT_PID_NAMESPACES);
    user_ns_put(ns->user_ns);
    kmem_cache_free(pid_ns_cachep, ns);
}

// Freeing sleeps (the sysctls go with readers drained), and the last
// reference may go in a grace-period callback: it runs from a work item.
static void free_pid_ns_work(work_item* w) {
    pid_namespace* ns = container_of(w, pid_namespace, free_work);
    // Read now, because ns may be freed at any time after call_rcu.
    pid_namespace* parent = ns->parent;
    pidns_sysctls_unregister(ns);
    ns_tree_erase(&ns->ns);
    idr_destroy(&ns->idr);
    ns_common_release_inum(&ns->ns);
    call_rcu(&ns->rcu, free_pid_ns_rcu);
    // If this was the parent's last reference, it queues a work item of its own, so a deep chain
    // unwinds step by step and not by recursion.
    put_pid_ns(parent);
}

extern "C" void put_pid_ns(pid_namespace* ns) {
    if (ns && !ns_is_initial(&ns->ns) && refcount_dec_and_test(&ns->ns.count)) {
        INIT_WORK(&ns->free_work, free_pid_ns_work);
        queue_work(system_percpu_wq, &ns->free_work);
    }
}

// A namespace counts as its own ancestor. From level 3 to an ancestor at level 1 the walk takes
// two steps, then compares.
extern "C" bool pid_ns_is_ancestor(pid_namespace* ns, pid_namespace* ancestor) {
    if (ancestor->level > ns->level) return false;
    while (ns->level > ancestor->level) ns = ns->parent;
    return ns == ancestor;
}

static pid_namespace* create_pid_namespace(user_namespace* user_ns, pid_namespace* parent) {
    if (!user_ns_is_ancestor(parent->user_ns, user_ns)) return (pid_namespace*)ERR_PTR(-EINVAL);
    unsigned level = parent->level + 1;
    // Also keeps the index into pid_caches within its MAX_PID_NS_LEVEL + 1 slots.
    if (level > MAX_PID_NS_LEVEL) return (pid_namespace*)ERR_PTR(-ENOSPC);
    user_counts* uc = ucounts_charge(user_ns, current_euid(), UCOUNT_PID_NAMESPACES);
    if (!uc) return (pid_namespace*)ERR_PTR(-ENOSPC);
    if (!pid_ns_cachep) pid_ns_cachep = kmem_cache_create("pid_namespace", sizeof(pid_namespace), 0, 0, nullptr);
    // Zeroed memory matters: a null child_reaper makes pid_alloc insist on number 1 for the first
    // process, and a zero reboot means that no command was given.
    pid_namespace* ns = pid_ns_cachep ? (pid_namespace*)kmem_cache_zalloc(pid_ns_cachep, GFP_KERNEL) : nullptr;
    long err = -ENOMEM;
    if (!ns) goto out_uc;
    idr_init(&ns->idr);
    ns->pid_cache = pid_cache_for_level(level);
    if (!ns->pid_cache) goto out_free;
    err = ns_common_setup(&ns->ns, clone_new_pid_ns, &pidns_operations, 0);
    if (err) goto out_free;
    ns_common_assign_id(&ns->ns, 0);
    // The limit is not inherited from the parent, but pid_alloc still applies each ancestor's own
    // limit at that ancestor's level.
    ns->pid_max = 32768;
    ns->level = level;
    ns->parent = get_pid_ns(parent);
    ns->user_ns = user_ns_get(user_ns);
    ns->ucounts = uc;
    // Comes after user_ns is set, which the permission and ownership callbacks read. On failure
    // the references and the inode number are given back here, since out_free does not cover them.
    err = pidns_sysctls_register(ns);
    if (err) {
        user_ns_put(ns->user_ns);
        put_pid_ns(ns->parent);
        ns_common_release_inum(&ns->ns);
        goto out_free;
    }
    // Without this flag pid_alloc refuses the namespace.
    ns->pid_allocated = PIDNS_ADDING;
    for (pid_namespace* a = parent; a; a = a->parent)
        ns->memfd_noexec_scope = max(ns->memfd_noexec_scope, a->memfd_noexec_scope);
    // Inserted last, so a walk of the tree meets only a finished namespace.
    ns_tree_insert(&ns->ns);
    return ns;
out_free:
    idr_destroy(&ns->idr);
    kmem_cache_free(pid_ns_cachep, ns);
out_uc:
    ucounts_uncharge(uc, UCOUNT_PID_NAMESPACES);
    return (pid_namespace*)ERR_PTR(err);
}

// The caller gets a reference of its own in either case. A new namespace can only be made directly
// below the one the task lives in, so a task whose children already go elsewhere gets -EINVAL.
extern "C" pid_namespace* pid_ns_copy(unsigned long flags, user_namespace* user_ns, pid_namespace* old) {
    if (!(flags & clone_new_pid_ns)) return get_pid_ns(old);
    if (task_active_pid_ns(current) != old) return (pid_namespace*)ERR_PTR(-EINVAL);
    return create_pid_namespace(user_ns, old);
}

extern "C" long wait4_kernel(int upid, user_ptr<int> stat_addr, int options, struct rusage_record* ru);

// Run by the exiting init of a namespace: every other process of it is
// killed and reaped.
extern "C" void pid_ns_kill_all(pid_namespace* ns) {
    preempt_disable();
    // Done before the kill loop, so that pid_alloc refuses new pids that the loop might already
    // have passed.
    ns->pid_allocated &= ~PIDNS_ADDING;
    preempt_enable();
    unsigned long irq;
    task_sighand_lock(current, &irq);
    // With SIGCHLD ignored, children that exit from here on are reaped without a wait.
    current->sighand->action[SIGCHLD - 1].handler = SIG_IGN;
    task_sighand_unlock(current, &irq);
    rcu_read_lock();
    // Starts at 2 because number 1 is the init that is running this.
    for (int nr = 2; nr < ns->pid_max; nr++) {
        task_struct* t = pid_ns_find_task(nr, ns);
        if (t && !fatal_signal_pending(t)) send_sig(SIGKILL, t, 1);
    }
    rcu_read_unlock();
    do {
        // The pending flag is cleared before each wait, otherwise a signal would interrupt wait4
        // again and again. The loop ends when no child is left.
        clear_tsk_thread_flag(current, TIF_SIGPENDING | TIF_NOTIFY_SIGNAL);
    } while (wait4_kernel(-1, user_ptr<int>{}, 0x40000000, nullptr) != -ECHILD);
    // Tasks that are not its children (threads of other processes) still
    // hold pids until they are released.
    unsigned own = thread_group_leader(current) ? 1 : 2;
    // A leader leaves only its own pid. When another thread runs this, the leader's pid is held as
    // well, which makes two. pid_free wakes the init at either count, so the loop compares again
    // after waking.
    for (;;) {
        // The state is set before the count is read, so a wake-up from pid_free that falls between
        // the check and schedule() is not lost.
        set_current_state(TASK_INTERRUPTIBLE);
        if (READ_ONCE(ns->pid_allocated) == own) break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
    // The parent outside then sees init as ended by the signal that pid_ns_reboot stored.
    if (ns->reboot) current->signal->group_exit_code = ns->reboot;
}

// Returns 0 only for the initial namespace, where nothing is done, and -EINVAL for an unknown
// command. Otherwise it records a signal, kills the namespace's init and ends the caller without
// returning; pid_ns_kill_all later turns the record into the exit code.
extern "C" int pid_ns_reboot(pid_namespace* ns, unsigned int cmd) {
    if (ns == &init_pid_ns) return 0;
    switch (cmd) {
    case 0x01234567u:
    case 0xA1B2C3D4u:
        ns->reboot = SIGHUP;
        break;
    case 0x4321FEDCu:
    case 0xCDEF0123u:
        ns->reboot = SIGINT;
        break;
    default:
        return -EINVAL;
    }
    if (ns->child_reaper) send_sig(SIGKILL, ns->child_reaper, 1);
    exit_current_task(0);
}

// Null for a task whose pid is already detached; otherwise the reference is for the caller to drop
// through pidns_put.
static ns_common* pidns_get(task_struct* t) {
    rcu_read_lock();
    pid_namespace* ns = task_active_pid_ns(t);
    if (ns) get_pid_ns(ns);
    rcu_read_unlock();
    return ns ? &ns->ns : nullptr;
}

static ns_common* pidns_for_children_get(task_struct* t) {
    pid_namespace* ns = nullptr;
    preempt_disable();
    if (t->nsproxy) {
        ns = t->nsproxy->pid_ns_for_children;
        get_pid_ns(ns);
    }
    preempt_enable();
    return ns ? &ns->ns : nullptr;
}

static void pidns_put(ns_common* ns) { put_pid_ns(to_pid_ns(ns)); }

// Changes only where later children go; the caller keeps its own pid and namespace.
static int pidns_install(setns_request* set, ns_common* ns) {
    pid_namespace* target = to_pid_ns(ns);
    pid_namespace* active = task_active_pid_ns(current);
    // CAP_SYS_ADMIN is needed twice: over the target's owner, and in the caller's own user
    // namespace, taken from the prepared credentials if there are any.
    if (!ns_capable(target->user_ns, CAP_SYS_ADMIN) ||
        cap_check_in_namespace(set->cred ? set->cred : current_cred(), set->cred ? set->cred->user_ns : current_user_ns(),
                               CAP_SYS_ADMIN, CAP_OPT_NONE))
        return -EPERM;
    // Movement is only downwards: the target must be the active namespace or one below it.
    if (!pid_ns_is_ancestor(target, active)) return -EINVAL;
    put_pid_ns(set->nsproxy->pid_ns_for_children);
    set->nsproxy->pid_ns_for_children = get_pid_ns(target);
    return 0;
}

static user_namespace* pidns_owner(ns_common* ns) { return to_pid_ns(ns)->user_ns; }

static ns_common* pidns_get_parent(ns_common* ns) {
    pid_namespace* parent = to_pid_ns(ns)->parent;
    // The parent is shown only if it lies at or below the caller's own namespace, so a process
    // cannot reach out of its own tree. The initial namespace has no parent and fails the same
    // way.
    if (!parent || !pid_ns_is_ancestor(parent, task_active_pid_ns(current))) return (ns_common*)ERR_PTR(-EPERM);
    return &get_pid_ns(parent)->ns;
}

// ---- "vm/memfd_noexec": the exec policy of memory files in the caller's
// namespace, never below what an ancestor enforces ----

static int memfd_noexec_sysctl(const ctl_table* table, int write, void* buffer, size_t* lenp, s64* ppos) {
    pid_namespace* ns = task_active_pid_ns(current);
    if (write && !ns_capable(ns->user_ns, CAP_SYS_ADMIN)) return -EPERM;
    int floor = 0;
    for (pid_namespace* a = ns->parent; a; a = a->parent) floor = max(floor, a->memfd_noexec_scope);
    // An ancestor may have been tightened after this namespace was made. With an own value of 0
    // and an ancestor at 1, a read gives 1 and writing 0 is refused.
    int value = max(floor, ns->memfd_noexec_scope);
    ctl_table t = *table;
    t.data = &value;
    t.extra1 = &floor;
    int r = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
    if (write && !r) WRITE_ONCE(ns->memfd_noexec_scope, value);
    return r;
}

static const ctl_table pid_ns_ctl_table_vm[] = {
    {"memfd_noexec", nullptr, sizeof(int), 0644, memfd_noexec_sysctl, nullptr, SYSCTL_TWO, nullptr},
};

// ---- "kernel/pid_max": each namespace's own limit ----

static sysctl_set* pid_set_lookup(sysctl_root*) { return &task_active_pid_ns(current)->sysctls; }
// Both this and the lookup go by the current task's namespace, so one path shows each task its own
// pid_max.
static bool pid_set_is_seen(sysctl_set* set) { return set == &task_active_pid_ns(current)->sysctls; }
static pid_namespace* pid_ns_of_head(sysctl_table_head* head) {
    return container_of(sysctl_head_set(head), pid_namespace, sysctls);
}

// The owner bits for the namespace's administrator or its root user, the
// group bits for its root group, otherwise only reading.
static int pid_set_permissions(sysctl_table_head* head, const ctl_table* e) {
    user_namespace* user_ns = pid_ns_of_head(head)->user_ns;
    kuid_t root_uid = make_kuid(user_ns, 0);
    kgid_t root_gid = make_kgid(user_ns, 0);
    int bits;
    if (ns_capable_noaudit(user_ns, CAP_SYS_ADMIN) || (uid_valid(root_uid) && current_euid() == root_uid))
        bits = (e->mode >> 6) & 7;
    else if (gid_valid(root_gid) && in_egroup_p(root_gid))
        bits = (e->mode >> 3) & 7;
    else
        bits = e->mode & 4;
    // The same bits go into all three places, so the result does not depend on which class the
    // caller is matched to. For mode 0644 an administrator gets 0666 and others 0444.
    return (bits << 6) | (bits << 3) | bits;
}

static void pid_set_ownership(sysctl_table_head* head, kuid_t* uid, kgid_t* gid) {
    user_namespace* user_ns = pid_ns_of_head(head)->user_ns;
    kuid_t root_uid = make_kuid(user_ns, 0);
    kgid_t root_gid = make_kgid(user_ns, 0);
    // An id with no mapping leaves the caller's default owner in place.
    if (uid_valid(root_uid)) *uid = root_uid;
    if (gid_valid(root_gid)) *gid = root_gid;
}

static sysctl_root pid_set_root = {{}, pid_set_lookup, pid_set_ownership, pid_set_permissions};

// With the floor at 301, pid_alloc's search from 300 still has one number to offer.
static const int pid_max_floor = 301, pid_max_ceiling = 32768;
static const ctl_table pid_table[] = {
    {"pid_max", nullptr, sizeof(int), 0644, proc_dointvec_minmax, (void*)&pid_max_floor, (void*)&pid_max_ceiling,
     nullptr},
};

// Points the copied entry at this namespace's own field, so a write takes effect in the next
// pid_alloc.
static void pid_table_bind(ctl_table* t, void* ns) { t[0].data = &((pid_namespace*)ns)->pid_max; }

extern "C" int pidns_sysctls_register(pid_namespace* ns) {
    // This clamp stops at 1024, while a later write through the table may go down to 301.
    ns->pid_max = min(max(ns->pid_max, 1024), 32768);
    ns->sysctls_head =
        sysctl_register_copy(&ns->sysctls, &pid_set_root, pid_set_is_seen, "kernel", pid_table, 1, pid_table_bind, ns);
    return ns->sysctls_head ? 0 : -ENOMEM;
}

extern "C" void pidns_sysctls_unregister(pid_namespace* ns) {
    if (ns->sysctls_head) sysctl_unregister_copy(&ns->sysctls, ns->sysctls_head);
    // Cleared so that a second call finds nothing to remove.
    ns->sysctls_head = nullptr;
}

static int pid_namespaces_sysctl_init() {
    // The initial namespace does not pass through create_pid_namespace, so its table is registered
    // here; a failure is only logged.
    if (pidns_sysctls_register(&init_pid_ns)) printk(KERN_ERR "pid namespace: no sysctls\n");
    sysctl_register_or_warn("vm", pid_ns_ctl_table_vm, "pid_ns_ctl_table_vm", 1);
    return 0;
}
__define_initcall(pid_namespaces_sysctl_init, 4);
