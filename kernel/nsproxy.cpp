// Namespace sets: shared by tasks until one asks for new namespaces at
// clone, unshare or setns.
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/ipc.h>
#include <orvex/mount.h>
#include <orvex/nsfs.h>
#include <orvex/net_namespace.h>
#include <orvex/nsproxy.h>
#include <orvex/pid.h>
#include <orvex/pid_namespace.h>
#include <orvex/pidfs.h>
#include <orvex/ptrace.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/time_namespace.h>
#include <orvex/user_namespace.h>
#include <orvex/utsname.h>

// Builds, shares and releases the sets of namespaces that tasks point to through task->nsproxy.
// Clone, unshare, exec and setns go through nsproxy_create_copies, which makes a private set with
// a count of one, and nsproxy_switch or the clone path then publishes it. A set carries two kinds
// of reference: its own count, and active references on some of its namespaces, taken only when
// the set is published. An unpublished set is therefore dropped with nsproxy_free, a published one
// with nsproxy_put. Setns collects its changes in a setns_request and commits them only after
// every install has succeeded.
#define clone_share_vm 0x00000100u
#define clone_share_sysvsem 0x00040000u

// The count starts at one and nsproxy_put does not free this static object, so it needs no cache
// behind it.
nsproxy init_nsproxy = {
    ATOMIC_INIT(1), &init_uts_ns, &ipc_ns_initial, nullptr, &init_pid_ns, &init_net, &init_time_ns, &init_time_ns, nullptr,
};

static kmem_cache* nsproxy_cachep;

// The count saturates instead of wrapping. If the old value, read as unsigned, is 0xc0000000 or
// more, which means a negative int, it is pinned at 0xc0000000, so an overflow cannot bring it
// round to zero and free a set still in use.
extern "C" void nsproxy_get(nsproxy* ns) {
    if ((unsigned)atomic_fetch_add(1, &ns->count) >= 0xc0000000u) atomic_set(&ns->count, (int)0xc0000000u);
}

// Gives up one reference on each namespace and then the memory, without looking at the count or
// the active references. Call it directly only for a set no task has ever pointed to; otherwise go
// through nsproxy_put.
extern "C" void nsproxy_free(nsproxy* ns) {
    uts_ns_put(ns->uts_ns);
    ipc_ns_put(ns->ipc_ns);
    mount_ns_put(ns->mnt_ns);
    put_pid_ns(ns->pid_ns_for_children);
    timens_put(ns->time_ns);
    timens_put(ns->time_ns_for_children);
    cgroup_ns_put(ns->cgroup_ns);
    if (ns->net_ns) put_net(ns->net_ns);
    kmem_cache_free(nsproxy_cachep, ns);
}

// Must cover the same namespaces as nsproxy_active_put_all. One kind added to a single side would
// leave its active count drifting, and sys_list_namespaces hides a namespace whose active count is
// zero.
static void nsproxy_active_get_all(nsproxy* ns) {
    ns_active_ref_take_chain(&ns->uts_ns->ns);
    ns_active_ref_take_chain(&ns->ipc_ns->ns);
    ns_active_ref_take_chain(&ns->pid_ns_for_children->ns);
    ns_active_ref_take_chain(&ns->net_ns->ns);
}
static void nsproxy_active_put_all(nsproxy* ns) {
    ns_active_ref_drop_chain(&ns->uts_ns->ns);
    ns_active_ref_drop_chain(&ns->ipc_ns->ns);
    ns_active_ref_drop_chain(&ns->pid_ns_for_children->ns);
    ns_active_ref_drop_chain(&ns->net_ns->ns);
}

// Accepts null. For the initial set the count only goes down and nothing is freed. For others the
// caller that sees the old value 1 held the last reference; the active references go first because
// dropping them still reads the namespaces that nsproxy_free lets go of.
extern "C" void nsproxy_put(nsproxy* ns) {
    if (!ns || ns == &init_nsproxy) {
        if (ns) atomic_fetch_add(-1, &ns->count);
        return;
    }
    if (atomic_fetch_add(-1, &ns->count) == 1) {
        nsproxy_active_put_all(ns);
        nsproxy_free(ns);
    }
}

// Returns a set with a count of one and no active references, or an ERR_PTR, never null. Each copy
// helper is handed the flags and the old namespace of t, and its result becomes the new set's own
// reference. The set is not attached to t; the caller does that or frees it.
extern "C" nsproxy* nsproxy_create_copies(unsigned long long flags, task_struct* t, user_namespace* user_ns,
                                          task_fs_ctx* fs) {
    // The cache is created on first use, and a failure here shows up as -ENOMEM, to be tried again
    // at the next call.
    if (!nsproxy_cachep) nsproxy_cachep = kmem_cache_create("nsproxy", sizeof(nsproxy), 0, 0, nullptr);
    nsproxy* n = nsproxy_cachep ? (nsproxy*)kmem_cache_zalloc(nsproxy_cachep, GFP_KERNEL) : nullptr;
    if (!n) return (nsproxy*)ERR_PTR(-ENOMEM);
    atomic_set(&n->count, 1);
    nsproxy* old = t->nsproxy;
    // Where unsigned long has 32 bits this drops the upper half of flags, so a bit such as 1 << 37
    // reaches only mount_ns_copy, which is given the full value.
    unsigned long f = (unsigned long)flags;
    long err;
    // Each copy is undone, newest first, when a later one fails.
    n->mnt_ns = mount_ns_copy(flags, old->mnt_ns, user_ns, fs);
    if (IS_ERR(n->mnt_ns)) {
        err = PTR_ERR(n->mnt_ns);
        goto free_proxy;
    }
    n->uts_ns = uts_ns_copy(f, user_ns, old->uts_ns);
    if (IS_ERR(n->uts_ns)) {
        err = PTR_ERR(n->uts_ns);
        goto put_mnt;
    }
    n->ipc_ns = ipc_ns_copy(f, user_ns, old->ipc_ns);
    if (IS_ERR(n->ipc_ns)) {
        err = PTR_ERR(n->ipc_ns);
        goto put_uts;
    }
    n->pid_ns_for_children = pid_ns_copy(f, user_ns, old->pid_ns_for_children);
    if (IS_ERR(n->pid_ns_for_children)) {
        err = PTR_ERR(n->pid_ns_for_children);
        goto put_ipc;
    }
    n->cgroup_ns = cgroup_ns_copy(f, user_ns, old->cgroup_ns);
    if (IS_ERR(n->cgroup_ns)) {
        err = PTR_ERR(n->cgroup_ns);
        goto put_pid;
    }
    n->net_ns = net_ns_for_new_task(f, user_ns, old->net_ns);
    if (IS_ERR(n->net_ns)) {
        err = PTR_ERR(n->net_ns);
        goto put_cgroup;
    }
    n->time_ns_for_children = timens_copy(f, user_ns, old->time_ns_for_children);
    if (IS_ERR(n->time_ns_for_children)) {
        err = PTR_ERR(n->time_ns_for_children);
        goto put_net_ns;
    }
    // The task's own time namespace is carried over whatever the flags say; only the one for
    // children can be new. Callers that want the task to move into it call timens_on_fork
    // afterwards. It is taken last because no error path below releases it.
    n->time_ns = timens_get_ref(old->time_ns);
    return n;

// The labels fall through. If ipc_ns_copy fails, for example, control enters at put_uts and
// releases the UTS and mount namespaces, then the memory; the failed field holds an error pointer
// and is not put.
put_net_ns:
    put_net(n->net_ns);
put_cgroup:
    cgroup_ns_put(n->cgroup_ns);
put_pid:
    put_pid_ns(n->pid_ns_for_children);
put_ipc:
    ipc_ns_put(n->ipc_ns);
put_uts:
    uts_ns_put(n->uts_ns);
put_mnt:
    mount_ns_put(n->mnt_ns);
free_proxy:
    kmem_cache_free(nsproxy_cachep, n);
    return (nsproxy*)ERR_PTR(err);
}

// On entry t->nsproxy still names the parent's set. It is either shared, by taking a reference, or
// replaced; the old pointer is not put here, and on failure t->nsproxy is left unchanged.
extern "C" int nsproxy_copy_for_clone(unsigned long flags, task_struct* t) {
    nsproxy* old = t->nsproxy;
    rcu_read_lock();
    user_namespace* user_ns = READ_ONCE(t->cred)->user_ns;
    rcu_read_unlock();
    if (!(flags & (CLONE_NS_ALL & ~clone_new_user_ns))) {
        // With no new namespace asked for, sharing is enough unless the parent has a different
        // time namespace waiting for its children. Then a clone with its own address space needs
        // its own set, while one made with clone_share_vm keeps sharing.
        if ((flags & clone_share_vm) || old->time_ns == old->time_ns_for_children) {
            nsproxy_get(old);
            return 0;
        }
    } else {
        if (!ns_capable(user_ns, CAP_SYS_ADMIN)) return -EPERM;
        // Semaphore undo state shared with the parent belongs to the parent's IPC namespace, so it
        // cannot be combined with a new one.
        if ((flags & (clone_new_ipc_ns | clone_share_sysvsem)) == (clone_new_ipc_ns | clone_share_sysvsem)) return -EINVAL;
    }
    nsproxy* n = nsproxy_create_copies(flags, t, user_ns, t->fs);
    if (IS_ERR(n)) return (int)PTR_ERR(n);
    // A new process starts in the time namespace made for its parent's
    // children; a thread stays with its process.
    if (!(flags & clone_share_vm)) timens_on_fork(n, t);
    // The child is not running yet, so its pointer is set directly instead of through
    // nsproxy_switch, and the active references that nsproxy_switch would take are taken here.
    nsproxy_active_get_all(n);
    t->nsproxy = n;
    return 0;
}

// Success with *out null means no namespace other than perhaps the user namespace was asked for.
// Otherwise the caller owns the set in *out, which has no active references until nsproxy_switch
// installs it.
extern "C" int nsproxy_unshare(unsigned long flags, nsproxy** out, cred* new_cred, task_fs_ctx* new_fs) {
    *out = nullptr;
    if (!(flags & (CLONE_NS_ALL & ~clone_new_user_ns))) return 0;
    // When a user namespace is being unshared in the same call, the capability is checked against
    // the new one, and that one also owns the namespaces created.
    user_namespace* user_ns = new_cred ? new_cred->user_ns : current_user_ns();
    if (!ns_capable(user_ns, CAP_SYS_ADMIN)) return -EPERM;
    unsigned long long f = flags;
    // The bit 0x100000 is moved to bit 37, so 0x100000 becomes 0x2000000000. This is why the flags
    // are widened to 64 bits first.
    if (f & 0x100000ull) f = (f & ~0x100000ull) | (1ull << 37);
    nsproxy* n = nsproxy_create_copies(f, current, user_ns, new_fs ? new_fs : current->fs);
    if (IS_ERR(n)) return (int)PTR_ERR(n);
    *out = n;
    return 0;
}

// Takes over the caller's reference on fresh, and drops the one t held on its old set. The active
// references of fresh are taken before the old ones go, so a namespace found in both sets never
// falls to zero in between. A null fresh leaves the task with no set.
extern "C" void nsproxy_switch(task_struct* t, nsproxy* fresh) {
    if (fresh) nsproxy_active_get_all(fresh);
    preempt_disable();
    nsproxy* old = t->nsproxy;
    // The pointer changes with preemption off, matching setns_from_pid, which reads another task's
    // pointer and takes its reference under the same protection.
    t->nsproxy = fresh;
    preempt_enable();
    if (old) nsproxy_put(old);
}

extern "C" void nsproxy_release_of_task(task_struct* t) { nsproxy_switch(t, nullptr); }

extern "C" bool current_is_init_ns_admin() {
    return task_active_pid_ns(current) == &init_pid_ns && ns_capable_noaudit(&init_user_ns, CAP_SYS_ADMIN);
}

// At exec the time namespace for children becomes the task's own; with the
// two the same there is nothing to switch.
extern "C" int nsproxy_exec_time_switch() {
    nsproxy* cur = current->nsproxy;
    if (cur->time_ns == cur->time_ns_for_children) return 0;
    // Flags of zero ask for no new namespaces. The set may be shared with other tasks, so the time
    // namespace is changed on a copy and not in place.
    nsproxy* n = nsproxy_create_copies(0, current, current_user_ns(), current->fs);
    if (IS_ERR(n)) return (int)PTR_ERR(n);
    timens_on_fork(n, current);
    nsproxy_switch(current, n);
    return 0;
}

// ---- setns ----

// The clone flags of the namespace kinds, all but the user namespace's.
#define SETNS_PIDFD_FLAGS (CLONE_NS_ALL)

// What setns changes, built on a copy so that a failure leaves the caller
// as it was.
static int setns_prepare(setns_request* set, unsigned flags) {
    set->flags = flags;
    set->nsproxy = nsproxy_create_copies(0, current, current_user_ns(), current->fs);
    if (IS_ERR(set->nsproxy)) {
        int err = (int)PTR_ERR(set->nsproxy);
        // sys_setns calls setns_release after a failure too, and that must not be handed an error
        // pointer to free.
        set->nsproxy = nullptr;
        return err;
    }
    if (flags & clone_new_user_ns) {
        set->cred = prepare_creds();
        if (!set->cred) return -ENOMEM;
    }
    if (flags & clone_new_mount_ns) {
        // Joined with others, the mount namespace's root and working
        // directory wait on a copy until every install has succeeded.
        set->fs = (flags & ~clone_new_mount_ns) ? fs_struct_duplicate(current->fs) : current->fs;
        if (!set->fs) return -ENOMEM;
    }
    return 0;
}

// Runs after success and failure alike, and frees what setns_commit has not taken over. The set
// was never published, so nsproxy_free is right; nsproxy_put would drop active references nobody
// took.
static void setns_release(setns_request* set) {
    if (set->cred) cred_discard_new(set->cred);
    if (set->fs && set->fs != current->fs) task_fs_free(set->fs);
    if (set->nsproxy) nsproxy_free(set->nsproxy);
}

// Nothing here can fail, as the caller must not be left half moved. Credentials and set pass to
// current, and their pointers are cleared so that setns_release leaves them alone; a copied fs
// stays with the request and is freed there.
static void setns_commit(setns_request* set) {
    unsigned flags = set->flags;
    if (flags & clone_new_user_ns) {
        cred_install_new(set->cred);
        set->cred = nullptr;
    }
    if ((flags & clone_new_mount_ns) && set->fs != current->fs) {
        task_fs_set_root(current->fs, &set->fs->root);
        task_fs_set_cwd(current->fs, &set->fs->cwd);
    }
    // This and the semaphore undo step come before nsproxy_switch, while current still points to
    // its old set.
    if (flags & clone_new_time_ns) timens_commit(current, set->nsproxy->time_ns);
    if (flags & clone_new_ipc_ns) sem_undo_release_on_exit(current);
    nsproxy_switch(current, set->nsproxy);
    set->nsproxy = nullptr;
}

// Joins the namespaces of the process a pidfd names that flags ask for.
static int setns_from_pid(setns_request* set, pid* p, unsigned flags) {
    task_struct* t = pid_get_task_ref(p, PIDTYPE_PID);
    if (!t) return -ESRCH;
    int err = 0;
    nsproxy* theirs = nullptr;
    pid_namespace* pidns = nullptr;
    user_namespace* userns = nullptr;
    // Looking into another process's namespaces needs the right to inspect it with ptrace;
    // permission to join each one is left to the installs.
    if (!ptrace_access_allowed(t, PTRACE_MODE_READ_REALCREDS)) {
        err = -EPERM;
    } else {
        preempt_disable();
        theirs = t->nsproxy;
        if (theirs) nsproxy_get(theirs);
        preempt_enable();
        // A task that has been through nsproxy_release_of_task has no set left to join.
        if (!theirs) err = -ESRCH;
    }
    if (!err && (flags & clone_new_pid_ns)) {
        rcu_read_lock();
        // This is the pid namespace the target itself lives in, which can differ from the
        // pid_ns_for_children held in its set.
        pidns = task_active_pid_ns(t);
        if (pidns) get_pid_ns(pidns);
        rcu_read_unlock();
        if (!pidns) err = -ESRCH;
    }
    if (!err && (flags & clone_new_user_ns)) {
        rcu_read_lock();
        userns = user_ns_get(READ_ONCE(t->real_cred)->user_ns);
        rcu_read_unlock();
    }
    // The references taken above keep the namespaces alive from here on, even if the target exits.
    put_task_struct(t);
    // Installed in this order; the first failure ends it.
    if (!err && userns) err = userns_operations.install(set, &userns->ns);
    if (!err && (flags & clone_new_mount_ns)) err = theirs->mnt_ns->ns.ops->install(set, &theirs->mnt_ns->ns);
    if (!err && (flags & clone_new_uts_ns)) err = utsns_operations.install(set, &theirs->uts_ns->ns);
    if (!err && (flags & clone_new_ipc_ns)) err = ipcns_operations.install(set, &theirs->ipc_ns->ns);
    if (!err && (flags & clone_new_time_ns)) err = timens_operations.install(set, &theirs->time_ns->ns);
    if (!err && (flags & clone_new_cgroup_ns) && theirs->cgroup_ns)
        err = cgroupns_operations.install(set, cgroup_ns_common(theirs->cgroup_ns));
    if (!err && (flags & clone_new_net_ns)) err = net_ns_file_ops.install(set, &theirs->net_ns->ns);
    if (!err && (flags & ~(clone_new_user_ns | clone_new_mount_ns | clone_new_uts_ns | clone_new_ipc_ns | clone_new_pid_ns |
                           clone_new_time_ns | clone_new_cgroup_ns | clone_new_net_ns)) &&
        !ns_capable(current_user_ns(), CAP_SYS_ADMIN))
        err = -EPERM;
    if (!err && pidns) err = pidns_operations.install(set, &pidns->ns);
    if (userns) user_ns_put(userns);
    if (pidns) put_pid_ns(pidns);
    if (theirs) nsproxy_put(theirs);
    return err;
}

// A namespace file names one namespace, and flags may be zero or must equal its type: a UTS file
// with clone_new_ipc_ns gives -EINVAL. A pidfd needs at least one flag, and none outside
// SETNS_PIDFD_FLAGS.
extern "C" long sys_setns(int fd, int flags) {
    file* f = fget((unsigned)fd);
    if (!f) return -EBADF;
    unsigned want = (unsigned)flags;
    ns_common* ns = nullptr;
    pid* p = nullptr;
    long err = 0;
    if (file_is_ns_file(f)) {
        ns = (ns_common*)f->inode->i_fs_private;
        if (want && want != ns->ns_type) err = -EINVAL;
        // With flags of zero the type is taken from the file, so that setns_prepare and
        // setns_commit know which parts to copy and apply.
        want = ns->ns_type;
    } else if (!IS_ERR(p = pidfd_file_to_pid(f))) {
        if (!want || (want & ~SETNS_PIDFD_FLAGS)) err = -EINVAL;
    } else {
        err = -EINVAL;
    }
    if (!err) {
        setns_request set{};
        err = setns_prepare(&set, want);
        if (!err) err = ns ? ns->ops->install(&set, ns) : setns_from_pid(&set, p, want);
        if (!err) setns_commit(&set);
        setns_release(&set);
    }
    // The file is held until the end because ns and p were reached through it.
    fput(f);
    return err;
}
