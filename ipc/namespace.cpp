// IPC namespaces: one table per object kind with the limits, made on clone
// and unshare with the flag 0x08000000, joined through setns, freed by a
// work item once the last user is gone; the per-namespace sysctls under
// "kernel" and the listings under /proc/sysvipc.
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/ipc.h>
#include <orvex/kernel.h>
#include <orvex/nsproxy.h>
#include <orvex/pid.h>
#include <orvex/pid_namespace.h>
#include <orvex/printk.h>
#include <orvex/proc_fs.h>
#include <orvex/sched.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/user_namespace.h>
#include <orvex/workqueue.h>

// Builds, shares and tears down the records that hold the semaphore, message and shared-memory
// tables of a namespace. A new record is charged to its owner, set up, given its sysctls and only
// then put in the namespace tree; the last put takes it out of the tree and leaves the freeing to
// a work item. Joining swaps a counted reference in the caller's nsproxy. The sysctl code binds
// one table template to the fields of each record, and the /proc listings walk one id table under
// its rwsem, locking one object at a time.
static ns_common* ipcns_get(task_struct* t);
static void ipcns_put(ns_common* ns);
static int ipcns_install(setns_request* set, ns_common* ns);
static user_namespace* ipcns_owner(ns_common* ns) { return to_ipc_ns(ns)->user_ns; }

const ns_operations ipcns_operations = {"ipc", "", ipcns_get, ipcns_put, ipcns_install, ipcns_owner, nullptr};

// Static storage, so it is never counted or freed: ipc_ns_get and ipc_ns_put both test
// ns_is_initial first and leave its count alone. Its limits are filled in later by
// ipc_ns_initial_setup.
ipc_namespace_record ipc_ns_initial = {
    .user_ns = &init_user_ns,
    .ns = NS_COMMON_INIT(ipc_ns_initial.ns, clone_new_ipc_ns, &ipcns_operations, PROC_IPC_INIT_INO, 1),
};

static int ipc_sysctls_register(ipc_namespace_record* ns);
static void ipc_sysctls_unregister(ipc_namespace_record* ns);

// Returns its argument so that callers can take the reference and store the pointer in one
// expression. The caller must already have a reason for the namespace to be alive, since a plain
// increment cannot revive a count of zero.
ipc_namespace_record* ipc_ns_get(ipc_namespace_record* ns) {
    if (!ns_is_initial(&ns->ns)) refcount_inc(&ns->ns.count);
    return ns;
}

// ---- freeing ----

static llist_head ipc_ns_free_list;
static void ipc_ns_free_work_fn(work_item*);
static work_item ipc_ns_free_work = {WORK_DATA_INIT, LIST_HEAD_INIT(ipc_ns_free_work.entry), ipc_ns_free_work_fn};

static void ipc_ns_free_work_fn(work_item*) {
    // Takes the whole list in one step, so puts that arrive during this pass start a new list and
    // schedule the work again.
    llist_node* n = llist_del_all(&ipc_ns_free_list);
    if (!n) return;
    // One grace period serves the whole batch. Each namespace left the tree before it was queued,
    // so after this wait no RCU reader that found it there earlier can still be using it.
    synchronize_rcu();
    while (n) {
        // The link lies inside the namespace that kfree releases below, so the successor has to be
        // read first.
        llist_node* next = n->next;
        ipc_namespace_record* ns = container_of(n, ipc_namespace_record, free_link);
        sem_ns_exit(ns);
        msg_ns_exit(ns);
        shm_ns_exit(ns);
        ipc_sysctls_unregister(ns);
        ucounts_uncharge(ns->ucounts, UCOUNT_IPC_NAMESPACES);
        user_ns_put(ns->user_ns);
        ns_common_release_inum(&ns->ns);
        kfree(ns);
        n = next;
    }
}

extern "C" void ipc_ns_put(ipc_namespace_record* ns) {
    if (!ns || ns_is_initial(&ns->ns) || !refcount_dec_and_test(&ns->ns.count)) return;
    // Out of the tree before being queued, so that the grace period in the work function covers
    // every reader that could have found it. The order must stay this way round.
    ns_tree_erase(&ns->ns);
    // llist_add returns true only when the list was empty, so the first put of a batch schedules
    // the work and later ones ride along with it. The teardown runs in the work item because it
    // waits for a grace period, which the caller of a put may not be able to do.
    if (llist_add(&ns->free_link, &ipc_ns_free_list)) schedule_work(&ipc_ns_free_work);
}

// ---- creation ----

static void ipc_ns_defaults(ipc_namespace_record* ns) {
    sem_ns_init(ns);
    msg_ns_init(ns);
    shm_ns_init(ns);
}

// Without the clone flag the old namespace is shared and gains a reference; with it the caller
// gets a new one with a count of 1. Failures come back as ERR_PTR values, never as null, and each
// failure path undoes exactly the steps taken so far.
ipc_namespace_record* ipc_ns_create(unsigned long flags, user_namespace* user_ns, ipc_namespace_record* old) {
    if (!(flags & clone_new_ipc_ns)) return ipc_ns_get(old);
    user_counts* uc;
    for (;;) {
        uc = ucounts_charge(user_ns, current_euid(), UCOUNT_IPC_NAMESPACES);
        if (uc) break;
        // A free pass still to run may give charges back.
        if (llist_empty(&ipc_ns_free_list) && !work_pending(&ipc_ns_free_work))
            return (ipc_namespace_record*)ERR_PTR(-ENOSPC);
        // Waits for the queued frees, which uncharge their owners, and then tries the charge
        // again. The loop ends with -ENOSPC once nothing is queued or pending that could lower the
        // count.
        flush_work(&ipc_ns_free_work);
    }
    ipc_namespace_record* ns = (ipc_namespace_record*)kzalloc(sizeof(*ns), GFP_KERNEL_ACCOUNT);
    if (!ns) {
        ucounts_uncharge(uc, UCOUNT_IPC_NAMESPACES);
        return (ipc_namespace_record*)ERR_PTR(-ENOMEM);
    }
    int err = ns_common_setup(&ns->ns, clone_new_ipc_ns, &ipcns_operations, 0);
    if (err) {
        kfree(ns);
        ucounts_uncharge(uc, UCOUNT_IPC_NAMESPACES);
        return (ipc_namespace_record*)ERR_PTR(err);
    }
    ns_common_assign_id(&ns->ns, 0);
    ns->ucounts = uc;
    ns->user_ns = user_ns_get(user_ns);
    ipc_ns_defaults(ns);
    // The sysctl tables point into this record, so they are registered after the limits have their
    // defaults. On failure the three tables are emptied before the owner, the inode number and the
    // memory are given back.
    if (ipc_sysctls_register(ns)) {
        sem_ns_exit(ns);
        msg_ns_exit(ns);
        shm_ns_exit(ns);
        user_ns_put(ns->user_ns);
        ns_common_release_inum(&ns->ns);
        kfree(ns);
        ucounts_uncharge(uc, UCOUNT_IPC_NAMESPACES);
        return (ipc_namespace_record*)ERR_PTR(-ENOMEM);
    }
    // Comes last because lookups can find the namespace from here on, so its limits, tables and
    // owner must already be in place.
    ns_tree_insert(&ns->ns);
    return ns;
}

extern "C" ipc_namespace_record* ipc_ns_copy(unsigned long flags, user_namespace* user_ns, ipc_namespace_record* old) {
    return ipc_ns_create(flags, user_ns, old);
}

// ---- the namespace file ----

static ns_common* ipcns_get(task_struct* t) {
    ipc_namespace_record* ns = nullptr;
    preempt_disable();
    // A task that has dropped its nsproxy, as an exiting one does, yields null instead of a
    // namespace.
    if (t->nsproxy) ns = ipc_ns_get(t->nsproxy->ipc_ns);
    preempt_enable();
    return ns ? &ns->ns : nullptr;
}

static void ipcns_put(ns_common* ns) { ipc_ns_put(to_ipc_ns(ns)); }

static int ipcns_install(setns_request* set, ns_common* ns) {
    ipc_namespace_record* target = to_ipc_ns(ns);
    const cred* c = set->cred ? set->cred : current_cred();
    // Two rights are needed: CAP_SYS_ADMIN over the owner of the target namespace, and the same
    // capability in the user namespace of the credentials being used. The second check returns
    // nonzero on refusal, so its sense is opposite to ns_capable.
    if (!ns_capable(target->user_ns, CAP_SYS_ADMIN) ||
        cap_check_in_namespace(c, c->user_ns, CAP_SYS_ADMIN, CAP_OPT_NONE))
        return -EPERM;
    // The new reference is taken before the old one is dropped. If the caller rejoins the
    // namespace it is already in, the count goes from 1 to 2 and back to 1 instead of touching
    // zero and queueing a free.
    ipc_ns_get(target);
    ipc_ns_put(set->nsproxy->ipc_ns);
    set->nsproxy->ipc_ns = target;
    return 0;
}

// ---- sysctls ----

static sysctl_set* ipc_set_lookup(sysctl_root*) { return &current_ipc_ns()->sysctls; }
static bool ipc_set_is_seen(sysctl_set* set) { return set == &current_ipc_ns()->sysctls; }
// Each namespace embeds its own sysctl set, so the set's address is enough to get back to the
// namespace without a stored pointer.
static ipc_namespace_record* ipc_ns_of_head(sysctl_table_head* head) {
    return container_of(sysctl_head_set(head), ipc_namespace_record, sysctls);
}

// Files belong to id 0 of the owning user namespace, translated to global ids. Where that
// namespace has no mapping for 0, the global root ids stand in.
static void ipc_set_ownership(sysctl_table_head* head, kuid_t* uid, kgid_t* gid) {
    user_namespace* user_ns = ipc_ns_of_head(head)->user_ns;
    kuid_t root_uid = make_kuid(user_ns, 0);
    kgid_t root_gid = make_kgid(user_ns, 0);
    *uid = uid_valid(root_uid) ? root_uid : GLOBAL_ROOT_UID;
    *gid = gid_valid(root_gid) ? root_gid : GLOBAL_ROOT_GID;
}

// The namespace's root gets the owner bits, its root group the group bits,
// everyone else the other bits; those three bits hold for every class.
static int ipc_set_permissions(sysctl_table_head* head, const ctl_table* e) {
    kuid_t uid;
    kgid_t gid;
    ipc_set_ownership(head, &uid, &gid);
    int bits;
    if (current_euid() == uid)
        bits = (e->mode >> 6) & 7;
    else if (in_egroup_p(gid))
        bits = (e->mode >> 3) & 7;
    else
        bits = e->mode & 7;
    // Copying the chosen bits to all three classes makes the later mode check give the same answer
    // whichever class it picks. With mode 0644 the namespace's root gets 6, hence 0666, and a
    // stranger gets 4, hence 0444.
    return (bits << 6) | (bits << 3) | bits;
}

static sysctl_root ipc_set_root = {{}, ipc_set_lookup, ipc_set_ownership, ipc_set_permissions};

static int shm_rmid_forced_handler(const ctl_table* table, int write, void* buffer, size_t* lenp, s64* ppos) {
    int r = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    // Acts on the value now stored, not on a change, so writing 1 over 1 runs the orphan pass
    // again. Reads, failed writes and a write of 0 do not.
    if (write && !r && *(int*)table->data) {
        // The data pointer was bound to the shm_rmid_forced field by ipc_sysctl_bind, which is
        // what makes this step back to the namespace valid.
        ipc_namespace_record* ns = container_of((int*)table->data, ipc_namespace_record, shm_rmid_forced);
        shm_destroy_orphans(ns);
    }
    return r;
}

static int auto_msgmni_handler(const ctl_table* table, int write, void* buffer, size_t* lenp, s64* ppos) {
    int value = 0;
    // Works on a copy of the entry whose data is a local zero, so reads show 0 and a written value
    // is range checked and then forgotten. The registered entry has no data pointer of its own.
    ctl_table t = *table;
    t.data = &value;
    int r = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
    static bool warned;
    if (write && !r && !warned) {
        warned = true;
        printk(KERN_INFO "writing to auto_msgmni has no effect\n");
    }
    return r;
}

static int sem_limits_handler(const ctl_table* table, int write, void* buffer, size_t* lenp, s64* ppos) {
    int* v = (int*)table->data;
    // The fourth of the four integers is the limit on sets. It is saved because proc_dointvec
    // stores straight into the namespace; a value below 0 or above ipc_mni is put back afterwards.
    // The other three integers keep what was written even when -ERANGE is returned.
    int semmni_before = v[3];
    int r = proc_dointvec(table, write, buffer, lenp, ppos);
    if (write && !r && (v[3] < 0 || v[3] > ipc_mni)) {
        v[3] = semmni_before;
        return -ERANGE;
    }
    return r;
}

static const ctl_table ipc_sysctl_template[] = {
    {"shmmax", nullptr, sizeof(unsigned long), 0644, proc_doulongvec_minmax, nullptr, nullptr, nullptr},
    {"shmall", nullptr, sizeof(unsigned long), 0644, proc_doulongvec_minmax, nullptr, nullptr, nullptr},
    {"shmmni", nullptr, sizeof(int), 0644, proc_dointvec_minmax, SYSCTL_ZERO, &ipc_mni, nullptr},
    {"shm_rmid_forced", nullptr, sizeof(int), 0644, shm_rmid_forced_handler, SYSCTL_ZERO, SYSCTL_ONE, nullptr},
    {"msgmax", nullptr, sizeof(int), 0644, proc_dointvec_minmax, SYSCTL_ZERO, SYSCTL_INT_MAX, nullptr},
    {"msgmni", nullptr, sizeof(int), 0644, proc_dointvec_minmax, SYSCTL_ZERO, &ipc_mni, nullptr},
    {"auto_msgmni", nullptr, sizeof(int), 0644, auto_msgmni_handler, SYSCTL_ZERO, SYSCTL_ONE, nullptr},
    {"msgmnb", nullptr, sizeof(int), 0644, proc_dointvec_minmax, SYSCTL_ZERO, SYSCTL_INT_MAX, nullptr},
    {"sem", nullptr, 4 * sizeof(int), 0644, sem_limits_handler, nullptr, nullptr, nullptr},
};
#define IPC_SYSCTLS (sizeof(ipc_sysctl_template) / sizeof(ipc_sysctl_template[0]))

// The indexes follow the order of ipc_sysctl_template, so a row added or moved there must be
// matched here. Row 6 is left unbound because auto_msgmni_handler supplies its own storage. Row 8
// covers four integers starting at semmsl, which therefore have to stay adjacent in the record.
static void ipc_sysctl_bind(ctl_table* t, void* owner) {
    ipc_namespace_record* ns = (ipc_namespace_record*)owner;
    t[0].data = &ns->shmmax;
    t[1].data = &ns->shmall;
    t[2].data = &ns->shmmni;
    t[3].data = &ns->shm_rmid_forced;
    t[4].data = &ns->msgmax;
    t[5].data = &ns->msgmni;
    t[7].data = &ns->msgmnb;
    t[8].data = &ns->semmsl;
}

static int ipc_sysctls_register(ipc_namespace_record* ns) {
    ns->sysctls_head = sysctl_register_copy(&ns->sysctls, &ipc_set_root, ipc_set_is_seen, "kernel",
                                            ipc_sysctl_template, IPC_SYSCTLS, ipc_sysctl_bind, ns);
    return ns->sysctls_head ? 0 : -ENOMEM;
}

static void ipc_sysctls_unregister(ipc_namespace_record* ns) {
    // The head is null if registration failed, as can happen for the initial namespace, where that
    // failure only logs a warning.
    if (ns->sysctls_head) sysctl_unregister_copy(&ns->sysctls, ns->sysctls_head);
    ns->sysctls_head = nullptr;
}

// ---- /proc/sysvipc ----

struct sysvipc_iter {
    ipc_namespace_record* ns;
    pid_namespace* pid_ns;
    int kind;
};

struct sysvipc_kind {
    const char* header;
    int (*show)(seq_file* s, ipc_object_perm* obj);
};

// Indexed by the kind stored at open, so the rows must keep the order of the IPC_SEM_IDS,
// IPC_MSG_IDS and IPC_SHM_IDS values.
static const sysvipc_kind sysvipc_kinds[3] = {
    {"       key      semid perms      nsems   uid   gid  cuid  cgid      otime      ctime\n",
     sysvipc_sem_proc_show},
    {"       key      msqid perms      cbytes       qnum lspid lrpid   uid   gid  cuid  cgid      stime      rtime      "
     "ctime\n",
     sysvipc_msg_proc_show},
    {"       key      shmid perms       size  cpid  lpid nattch   uid   gid  cuid  cgid      atime      dtime      ctime   "
     "     rss       swap\n",
     sysvipc_shm_proc_show},
};

pid_namespace* sysvipc_reader_pid_ns(seq_file* s) { return ((sysvipc_iter*)s->sf_private)->pid_ns; }
user_namespace* sysvipc_opener_user_ns(seq_file* s) { return s->sf_file->cred->user_ns; }

static ipc_id_table* sysvipc_ids(seq_file* s) {
    sysvipc_iter* it = (sysvipc_iter*)s->sf_private;
    return &it->ns->ids[it->kind];
}

// The first object at index pos - 1 or above, locked; pos follows it.
static void* sysvipc_find(ipc_id_table* ids, s64* pos) {
    // Position 0 is the header, so index 0 sits at position 1. If the first object has index 3, a
    // search from position 1 sets the position to 4; the next step raises it to 5 and looks from
    // index 4 upwards.
    int idx = (int)(*pos - 1);
    rcu_read_lock();
    ipc_object_perm* obj = (ipc_object_perm*)idr_get_next(&ids->ipcs_idr, &idx);
    if (!obj) {
        rcu_read_unlock();
        return nullptr;
    }
    *pos = idx + 1;
    // On success the function returns with both the RCU read section and the object lock held;
    // sysvipc_release_obj drops them.
    ipc_lock_object(obj);
    return obj;
}

static void* sysvipc_start(seq_file* s, s64* pos) {
    ipc_id_table* ids = sysvipc_ids(s);
    // Taken before any early return because seq_file calls stop even when start returns null, and
    // stop releases it unconditionally. Between reads the rwsem is free, and the saved position is
    // enough to resume.
    down_read(&ids->rwsem);
    if (*pos < 0) return nullptr;
    if (*pos == 0) return SEQ_HEADER_TOKEN;
    return sysvipc_find(ids, pos);
}

static void sysvipc_release_obj(void* v) {
    if (v && v != SEQ_HEADER_TOKEN) {
        ipc_unlock_object((ipc_object_perm*)v);
        rcu_read_unlock();
    }
}

static void* sysvipc_next(seq_file* s, void* v, s64* pos) {
    // The previous object is released before the next is locked, so at most one object lock is
    // held at a time.
    sysvipc_release_obj(v);
    ++*pos;
    return sysvipc_find(sysvipc_ids(s), pos);
}

static void sysvipc_stop(seq_file* s, void* v) {
    sysvipc_release_obj(v);
    up_read(&sysvipc_ids(s)->rwsem);
}

static int sysvipc_show(seq_file* s, void* v) {
    const sysvipc_kind& k = sysvipc_kinds[((sysvipc_iter*)s->sf_private)->kind];
    if (v == SEQ_HEADER_TOKEN) {
        seq_puts(s, k.header);
        return 0;
    }
    return k.show(s, (ipc_object_perm*)v);
}

static const seq_ops sysvipc_seq_ops = {sysvipc_start, sysvipc_stop, sysvipc_next, sysvipc_show};

static int sysvipc_open(inode* i, file* f) {
    sysvipc_iter* it = (sysvipc_iter*)seq_open_private_area(f, &sysvipc_seq_ops, sizeof(sysvipc_iter));
    if (!it) return -ENOMEM;
    it->kind = (int)(long)pde_data(i);
    it->ns = ipc_ns_get(current_ipc_ns());
    it->pid_ns = get_pid_ns(task_active_pid_ns(current));
    return 0;
}

static int sysvipc_release(inode* i, file* f) {
    seq_file* s = (seq_file*)f->private_data;
    sysvipc_iter* it = (sysvipc_iter*)s->sf_private;
    // The references are dropped first, since the call below frees the iterator that holds the
    // pointers.
    ipc_ns_put(it->ns);
    put_pid_ns(it->pid_ns);
    return seq_release_freeing_private(i, f);
}

static const proc_entry_ops sysvipc_proc_ops = {
    .proc_flags = PROC_ENTRY_PERMANENT,
    .proc_open = sysvipc_open,
    .proc_read_iter = seq_read_iter,
    .proc_lseek = seq_lseek,
    .proc_release = sysvipc_release,
};

// ---- start-up ----

static int ipc_ns_initial_setup() {
    // Runs at the earliest initcall level, so the initial namespace has its limits and tables
    // before later start-up code can create objects in it. The sysctl and /proc parts wait for the
    // device level.
    ipc_ns_defaults(&ipc_ns_initial);
    ns_tree_insert(&ipc_ns_initial.ns);
    return 0;
}
pure_initcall(ipc_ns_initial_setup);

static int ipc_proc_and_sysctl_init() {
    if (ipc_sysctls_register(&ipc_ns_initial)) printk(KERN_WARNING "ipc sysctl registration failed\n");
    proc_dir_entry* dir = proc_mkdir("sysvipc", nullptr);
    if (dir) {
        proc_create_data("sem", 0444, dir, &sysvipc_proc_ops, (void*)(long)IPC_SEM_IDS);
        proc_create_data("msg", 0444, dir, &sysvipc_proc_ops, (void*)(long)IPC_MSG_IDS);
        proc_create_data("shm", 0444, dir, &sysvipc_proc_ops, (void*)(long)IPC_SHM_IDS);
    }
    return 0;
}
device_initcall(ipc_proc_and_sysctl_init);
