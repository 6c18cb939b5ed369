// UTS namespaces: the six system names, copied on clone and shared
// otherwise.
#include <generated/utsrelease.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/random.h>
#include <orvex/rwsem.h>
#include <orvex/nsproxy.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/sysctl.h>
#include <orvex/user_namespace.h>
#include <orvex/utsname.h>

// Gives each UTS namespace its own copy of the system names and lets tasks share, clone and join
// them. uts_ns_copy either takes a reference on the old namespace or duplicates its names under
// uts_sem, which also covers the sysctl handler. The sysctl table points at fields of the initial
// namespace, and the handler moves each access to the same field of the caller's namespace. The
// last uts_ns_put returns the charge, the owner reference and the number, and leaves the memory to
// RCU.
static ns_common* utsns_get(task_struct* t);
static void utsns_put(ns_common* ns);
static int utsns_install(setns_request* set, ns_common* ns);
static user_namespace* utsns_owner(ns_common* ns) { return to_uts_ns(ns)->user_ns; }

const ns_operations utsns_operations = {"uts", "", utsns_get, utsns_put, utsns_install, utsns_owner, nullptr};

uts_namespace init_uts_ns = {
    {UTS_SYSNAME, "(none)", UTS_RELEASE, UTS_VERSION, UTS_MACHINE, "(none)"},
    &init_user_ns,
    nullptr,
    NS_COMMON_INIT(init_uts_ns.ns, clone_new_uts_ns, &utsns_operations, PROC_UTS_INIT_INO, 2),
    {},
};

// Guards every read and write of the names.
DECLARE_RWSEM(uts_sem);
extern "C" void uts_read_lock() { down_read(&uts_sem); }
extern "C" void uts_read_unlock() { up_read(&uts_sem); }
extern "C" void uts_write_lock() { down_write(&uts_sem); }
extern "C" void uts_write_unlock() { up_write(&uts_sem); }

// Returns a pointer into the current task's namespace without a lock or a reference; a caller that
// reads or changes the names must hold uts_sem.
extern "C" new_utsname* utsname() { return &current->nsproxy->uts_ns->name; }

static kmem_cache* uts_ns_cachep;

extern "C" void uts_ns_get(uts_namespace* ns) {
    if (!ns_is_initial(&ns->ns)) refcount_inc(&ns->ns.count);
}

static void uts_free_rcu(rcu_head* head) { kmem_cache_free(uts_ns_cachep, container_of(head, uts_namespace, rcu)); }

extern "C" void uts_ns_put(uts_namespace* ns) {
    // Null and the initial namespace are ignored, the latter because uts_ns_get does not count it
    // either; both tests must stay in step.
    if (!ns || ns_is_initial(&ns->ns) || !refcount_dec_and_test(&ns->ns.count)) return;
    ns_tree_erase(&ns->ns);
    ucounts_uncharge(ns->ucounts, UCOUNT_UTS_NAMESPACES);
    user_ns_put(ns->user_ns);
    ns_common_release_inum(&ns->ns);
    call_rcu(&ns->rcu, uts_free_rcu);
}

// Always uses up one reference in the end: without the flag the one taken here goes back to the
// caller with the old namespace, and with it the reference is dropped on success and on failure
// alike. Errors come back as an ERR_PTR, not as null.
extern "C" uts_namespace* uts_ns_copy(unsigned long flags, user_namespace* user_ns, uts_namespace* old) {
    uts_ns_get(old);
    if (!(flags & clone_new_uts_ns)) return old;
    uts_namespace* ns;
    long err = -ENOSPC;
    user_counts* uc = ucounts_charge(user_ns, current_euid(), UCOUNT_UTS_NAMESPACES);
    if (!uc) goto out;
    if (!uts_ns_cachep) uts_ns_cachep = kmem_cache_create("uts_namespace", sizeof(uts_namespace), 0, 0, nullptr);
    err = -ENOMEM;
    ns = uts_ns_cachep ? (uts_namespace*)kmem_cache_zalloc(uts_ns_cachep, GFP_KERNEL) : nullptr;
    if (!ns) {
        ucounts_uncharge(uc, UCOUNT_UTS_NAMESPACES);
        goto out;
    }
    err = ns_common_setup(&ns->ns, clone_new_uts_ns, &utsns_operations, 0);
    if (err) {
        kmem_cache_free(uts_ns_cachep, ns);
        ucounts_uncharge(uc, UCOUNT_UTS_NAMESPACES);
        goto out;
    }
    ns_common_assign_id(&ns->ns, 0);
    ns->ucounts = uc;
    // Host and domain name may be changed meanwhile; the lock keeps the copy from mixing old and
    // new bytes.
    uts_read_lock();
    memcpy(&ns->name, &old->name, sizeof(ns->name));
    uts_read_unlock();
    ns->user_ns = user_ns_get(user_ns);
    ns_tree_insert(&ns->ns);
    uts_ns_put(old);
    return ns;
out:
    uts_ns_put(old);
    return (uts_namespace*)ERR_PTR(err);
}

// ---- the "kernel" name entries ----

// Each entry's data names a field of the initial namespace; the handler
// acts on the same field of the caller's own namespace.
static char* uts_field_of_caller(const ctl_table* table) {
    // The offset of the entry's field within the initial names is added to the caller's names:
    // "hostname" points at nodename there, so it reaches nodename here.
    return (char*)utsname() + ((char*)table->data - (char*)&init_uts_ns.name);
}

static int uts_name_sysctl(const ctl_table* table, int write, void* buffer, size_t* lenp, s64* ppos) {
    char local[__NEW_UTS_LEN + 1];
    ctl_table t = *table;
    t.data = local;
    // The names go through a local copy, so the lock is not held while proc_dostring moves data
    // from or to the caller, which may sleep. A failed write leaves the names as they were.
    uts_read_lock();
    memcpy(local, uts_field_of_caller(table), sizeof(local));
    uts_read_unlock();
    int r = proc_dostring(&t, write, buffer, lenp, ppos);
    if (write && !r) {
        random_mix_device_data(local, sizeof(local));
        uts_write_lock();
        memcpy(uts_field_of_caller(table), local, sizeof(local));
        uts_write_unlock();
        // Only the host and domain entries carry a poll record; the others are read-only and have
        // null here.
        if (table->poll) sysctl_poll_notify(table->poll);
    }
    return r;
}

static sysctl_poll uts_host_poll = {ATOMIC_INIT(0), __WAIT_QUEUE_HEAD_INITIALIZER(uts_host_poll.wait)};
static sysctl_poll uts_domain_poll = {ATOMIC_INIT(0), __WAIT_QUEUE_HEAD_INITIALIZER(uts_domain_poll.wait)};

#define UTS_ENTRY(procname, field, mode, poll) \
    {procname, init_uts_ns.name.field, sizeof(init_uts_ns.name.field), mode, uts_name_sysctl, nullptr, nullptr, poll}
static const ctl_table uts_kern_table[] = {
    UTS_ENTRY("arch", machine, 0444, nullptr),
    UTS_ENTRY("domainname", domainname, 0644, &uts_domain_poll),
    UTS_ENTRY("hostname", nodename, 0644, &uts_host_poll),
    UTS_ENTRY("osrelease", release, 0444, nullptr),
    UTS_ENTRY("ostype", sysname, 0444, nullptr),
    UTS_ENTRY("version", version, 0444, nullptr),
};

// 0: hostname, 1: domainname; the system calls that change them tell the
// entries' pollers too.
extern "C" void uts_sysctl_notify_pollers(int which) {
    sysctl_poll_notify(which == 0 ? &uts_host_poll : &uts_domain_poll);
}

static int utsname_sysctl_init() {
    sysctl_register_or_warn("kernel", uts_kern_table, "uts_kern_table", 6);
    return 0;
}
__define_initcall(utsname_sysctl_init, 6);

static ns_common* utsns_get(task_struct* t) {
    uts_namespace* ns = nullptr;
    preempt_disable();
    // A task may have no nsproxy any more; the result is then null and no reference is taken.
    if (t->nsproxy) {
        ns = t->nsproxy->uts_ns;
        uts_ns_get(ns);
    }
    preempt_enable();
    return ns ? &ns->ns : nullptr;
}

static void utsns_put(ns_common* ns) { uts_ns_put(to_uts_ns(ns)); }

static int utsns_install(setns_request* set, ns_common* ns) {
    uts_namespace* target = to_uts_ns(ns);
    const cred* c = set->cred ? set->cred : current_cred();
    // Two rights are needed: administration in the namespace that owns the target, and in the user
    // namespace of the credentials being installed.
    if (!ns_capable(target->user_ns, CAP_SYS_ADMIN) ||
        cap_check_in_namespace(c, c->user_ns, CAP_SYS_ADMIN, CAP_OPT_NONE))
        return -EPERM;
    // The new reference is taken before the old one is dropped, so joining the namespace already
    // in use cannot free it in between.
    uts_ns_get(target);
    uts_ns_put(set->nsproxy->uts_ns);
    set->nsproxy->uts_ns = target;
    return 0;
}

// The initial namespace is in the namespace tree from the start, like
// every namespace made later.
static int uts_ns_tree_init() {
    ns_tree_insert(&init_uts_ns.ns);
    return 0;
}
__define_initcall(uts_ns_tree_init, 4);
