// Network namespaces: the initial one, new ones for clone and unshare,
// the per-namespace subsystems run in registration order, destruction on
// the "netns" work queue, namespace files, and the ids by which one
// namespace names its peers (with their routing-netlink requests).
#include <orvex/alloc_mayfail.h>
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/init.h>
#include <orvex/key.h>
#include <orvex/kobject.h>
#include <orvex/mutex.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/nsfs.h>
#include <orvex/nsproxy.h>
#include <orvex/panic.h>
#include <orvex/pid.h>
#include <orvex/printk.h>
#include <orvex/random.h>
#include <orvex/rculist.h>
#include <orvex/rtnetlink.h>
#include <orvex/rwsem.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/sock.h>
#include <orvex/string.h>
#include <orvex/user_namespace.h>

// Creates, finds, numbers and destroys network namespaces. A new namespace is charged to its user,
// set up by the registered records in list order and only then linked on net_ns_list. When its
// last reference goes, __put_net queues it, and the cleanup work unlinks a batch, makes peers
// forget its ids, runs the records' exits in reverse and releases what it held. pernet_rwsem keeps
// the record list still while namespaces come and go, and net_list_rwsem guards the namespace list
// inside it. The netlink handlers at the end work on the per-namespace peer_ids table under
// nsid_lock.
static ns_common* netns_get(task_struct* t);
static void netns_put(ns_common* ns);
static int netns_install(setns_request* set, ns_common* ns);
static user_namespace* netns_owner(ns_common* ns) { return container_of(ns, net, ns)->owner_ns; }

// The address of this table is what marks a namespace file as a network one: get_net_ns_by_fd
// compares against it before turning the common part into a net.
const ns_operations net_ns_file_ops = {"net", "", netns_get, netns_put, netns_install, netns_owner, nullptr};

extern list_head net_ns_list;
// The initial namespace's key domain lives as long as it does.
key_domain_tag init_net_keys_domain = {REFCOUNT_INIT(1), false, {}};
net init_net = {
    .ns = NS_COMMON_INIT(init_net.ns, clone_new_net_ns, &net_ns_file_ops, PROC_NET_INIT_INO, 5),
    .owner_ns = &init_user_ns,
    .core = {4096, 131072, 1000, 1, 1, 0, 0, {}, {}, nullptr},
    .net_cookie = 1,
    .passive_refs = REFCOUNT_INIT(1),
    .list_link = {&net_ns_list, &net_ns_list},
    .exit_link = LIST_HEAD_INIT(init_net.exit_link),
    .keys_domain = &init_net_keys_domain,
    .peer_ids = IDR_INIT,
    .dev_list_seq = 1,
};

// The live namespaces; the initial one is on it from the start.
list_head net_ns_list = {&init_net.list_link, &init_net.list_link};

namespace {

// Written to register and unregister records, read to create and destroy
// namespaces; taken before net_list_rwsem.
DECLARE_RWSEM(pernet_rwsem);
// Private data slots: ids from 3; new arrays have generic_slots_max pointers.
DEFINE_IDA(generic_slot_ids);
// Counted in pointers with the three header slots included, so 13 leaves room for ids 3 to 12.
// Registration raises it when an id lies beyond, for example to 14 for id 13, and it is not
// lowered when ids are freed.
unsigned generic_slots_max = 13;
// Written to link and unlink namespaces on net_ns_list.
DECLARE_RWSEM(net_list_rwsem);
// Set-up walks this list forwards and teardown backwards, so a record may rely on those before it
// both in init and in exit.
LIST_HEAD(pernet_records);
// Subsystem records go before the first device record.
list_head* pernet_first_device = &pernet_records;
kmem_cache* net_cachep;
workqueue_struct* net_ns_workqueue;
LLIST_HEAD(net_ns_cleanup_list);  // dead namespaces, by cleanup_link
LLIST_HEAD(net_ns_free_list);     // torn down, freed once no RCU callback can reach them
u64 net_cookie_next = 1;

// The caller's namespace; a task without a namespace set has the initial.
net* current_net() {
    nsproxy* ns = current->nsproxy;
    return ns && ns->net_ns ? ns->net_ns : &init_net;
}

bool net_current_may_mount() { return ns_capable(current_net()->owner_ns, CAP_SYS_ADMIN); }
// Takes a reference that net_drop_ns gives back; the initial-namespace callback below takes none.
void* net_grab_current_ns() { return get_net(current_net()); }
const void* net_initial_ns() { return &init_net; }
const void* net_netlink_ns(void* sk) { return sock_net((const sock*)sk); }
void net_drop_ns(void* tag) {
    if (tag) put_net((net*)tag);
}

// len counts pointers from the start of the array, header included, because the slots overlay the
// header that holds len and rcu. This is why usable ids start at 3.
net_generic_array* generic_alloc(unsigned len) {
    auto* g = (net_generic_array*)kzalloc(len * sizeof(void*), GFP_KERNEL);
    if (g) g->len = len;
    return g;
}

void** generic_slots(net* ns) { return (void**)ns->generic; }

// Stores data in slot id, growing the array (the old one freed after a
// grace period) when the slot lies beyond it.
int net_assign_generic(net* ns, unsigned id, void* data) {
    // A smaller id would overwrite the length and the RCU head that share the first three slots.
    BUG_ON(id < 3);
    net_generic_array* old = ns->generic;
    if (old && id < old->len) {
        WRITE_ONCE(generic_slots(ns)[id], data);
        return 0;
    }
    // For id 13 on an array of 13, generic_slots_max is already 14, so 14 pointers are allocated
    // and the 10 slots after the header are copied from the old array.
    unsigned len = generic_slots_max > id + 1 ? generic_slots_max : id + 1;
    net_generic_array* g = generic_alloc(len);
    if (!g) return -ENOMEM;
    if (old) memcpy((void**)g + 3, (void**)old + 3, (old->len - 3) * sizeof(void*));
    ((void**)g)[id] = data;
    // The new array is published only once the old slots and the new pointer are in it, so a
    // concurrent reader finds complete contents in whichever array it loads.
    WRITE_ONCE(ns->generic, g);
    if (old) kfree_rcu(old, rcu);
    return 0;
}

// Puts zeroed data in the record's slot before calling init, since init looks it up through
// net_generic. On failure the slot is cleared and the data freed here, so callers undo only the
// namespaces or records that came before. The id must already have been allocated by the
// registration.
int ops_init(const pernet_operations* ops, net* ns) {
    void* data = nullptr;
    if (ops->data_id) {
        data = kzalloc(ops->data_size, GFP_KERNEL);
        if (!data) return -ENOMEM;
        if (int err = net_assign_generic(ns, *ops->data_id, data)) {
            kfree(data);
            return err;
        }
    }
    int err = ops->init ? ops->init(ns) : 0;
    if (err && data) {
        generic_slots(ns)[*ops->data_id] = nullptr;
        kfree(data);
    }
    return err;
}

void ops_free(const pernet_operations* ops, net* ns) {
    if (!ops->data_id || !ns->generic || *ops->data_id >= ns->generic->len) return;
    kfree(generic_slots(ns)[*ops->data_id]);
    generic_slots(ns)[*ops->data_id] = nullptr;
}

// Tears down the given records (first to last, in this order) for every
// namespace of the batch (linked by exit_link): before_exit, a grace
// period, exit_with_rtnl with one device kill list, exit and exit_all,
// then the private data.
template <typename Each> void pernet_teardown(list_head* batch, Each each_record) {
    // each_record is called once per phase and applies the given function to the chosen records,
    // so a phase finishes for all of them before the next begins. The slots are freed in a last
    // pass of their own, because an exit may still read the data of another record.
    net* ns;
    bool rtnl = false;
    each_record([&](pernet_operations* ops) {
        if (ops->before_exit)
            list_for_each_entry(ns, batch, exit_link) ops->before_exit(ns);
        rtnl |= ops->exit_with_rtnl != nullptr;
    });
    // Readers that found a namespace or its objects before the before_exit calls are done after
    // this, so the later phases may take apart what those readers used.
    synchronize_rcu();
    // The routing lock is taken only when some record has work under it. Devices collected from
    // the whole batch are then unregistered in one go, before the lock is dropped and before any
    // exit runs.
    if (rtnl) {
        LIST_HEAD(kill);
        rtnl_lock();
        list_for_each_entry(ns, batch, exit_link) each_record([&](pernet_operations* ops) {
            if (ops->exit_with_rtnl) ops->exit_with_rtnl(ns, &kill);
        });
        unregister_netdevice_many(&kill);
        rtnl_unlock();
    }
    each_record([&](pernet_operations* ops) {
        if (ops->exit)
            list_for_each_entry(ns, batch, exit_link) ops->exit(ns);
        if (ops->exit_all) ops->exit_all(batch);
    });
    each_record([&](pernet_operations* ops) {
        list_for_each_entry(ns, batch, exit_link) ops_free(ops, ns);
    });
}

// The records before `stop` (all when none) torn down in reverse order,
// for every namespace of the batch (linked by exit_link).
void pernet_undo_batch(list_head* batch, pernet_operations* stop) {
    pernet_teardown(batch, [&](auto fn) {
        pernet_operations* ops;
        bool started = !stop;
        // With records A, B, C and stop at C, the walk meets C first, sets started and skips it,
        // then hands over B and A. C itself is left out because its failed ops_init has already
        // cleaned up after itself.
        list_for_each_entry_reverse(ops, &pernet_records, list) {
            if (!started) {
                if (ops == stop) started = true;
                continue;
            }
            fn(ops);
        }
    });
}

// One record torn down for the batch.
void pernet_undo_record(list_head* batch, pernet_operations* ops) {
    pernet_teardown(batch, [&](auto fn) { fn(ops); });
}

// Wraps a single namespace in a batch of its own through exit_link, which must not be on another
// list at the time. It is left as an empty list head afterwards.
void pernet_undo(net* ns, pernet_operations* stop) {
    list_head one;
    INIT_LIST_HEAD(&one);
    list_add_tail(&ns->exit_link, &one);
    pernet_undo_batch(&one, stop);
    list_del_init(&ns->exit_link);
}

int setup_net(net* ns) {
    pernet_operations* ops;
    list_for_each_entry(ops, &pernet_records, list) {
        // A record with neither init nor data has nothing to set up, yet its exit callbacks still
        // run if a later record fails.
        if (!ops->init && !ops->data_id) continue;
        int err = ops_init(ops, ns);
        if (err) {
            pernet_undo(ns, ops);
            return err;
        }
    }
    return 0;
}

void net_ns_cleanup(work_item*);
work_item net_ns_cleanup_work = {WORK_DATA_INIT, LIST_HEAD_INIT(net_ns_cleanup_work.entry), net_ns_cleanup};

// The record goes with its last passive reference; RCU callbacks queued
// while it was torn down may still reach it, so the cleanup work frees it
// after an RCU barrier.
void net_drop_passive(net* ns) {
    if (!refcount_dec_and_test(&ns->passive_refs)) return;
    kfree(ns->generic);
    ns->generic = nullptr;
    llist_add(&ns->free_link, &net_ns_free_list);
}

// Called after an RCU barrier. Records whose last passive reference is dropped later in the same
// cleanup run stay queued until the next run has passed its own barrier.
void net_free_queued() {
    llist_node* n = llist_del_all(&net_ns_free_list);
    while (n) {
        net* ns = container_of(n, net, free_link);
        // The link lies inside the record, so the next one is read before the record is freed.
        n = n->next;
        kmem_cache_free(net_cachep, ns);
    }
}

void net_keys_domain_drop(net* ns) {
    // The initial domain is a static object and must not go through the removal meant for
    // allocated ones.
    if (ns->keys_domain != &init_net_keys_domain) key_domain_remove(ns->keys_domain);
    ns->keys_domain = nullptr;
}

void net_ns_cleanup(work_item*) {
    LIST_HEAD(batch);
    // The list is pushed newest first: reversed, the batch keeps the order
    // in which the namespaces died.
    llist_node* n = llist_reverse_order(llist_del_all(&net_ns_cleanup_list));
    net *ns, *tmp;
    for (; n; n = n->next) {
        ns = container_of(n, net, cleanup_link);
        list_add_tail(&ns->exit_link, &batch);
    }
    // Held for reading until the exits are done, so no record can be registered or unregistered
    // while the batch is torn down.
    down_read(&pernet_rwsem);
    down_write(&net_list_rwsem);
    // Once off the list, the dying namespaces are no longer met by for_each_net, so the walk over
    // peers below sees only the survivors.
    list_for_each_entry(ns, &batch, exit_link) {
        list_del_rcu(&ns->list_link);
        ns->dying = true;
        ns_tree_erase(&ns->ns);
    }
    up_write(&net_list_rwsem);
    // Peers forget the ids they gave the dying namespaces.
    down_read(&net_list_rwsem);
    net* peer;
    for_each_net(peer) {
        list_for_each_entry(ns, &batch, exit_link) {
            int id = net_ns_peer_id(peer, ns);
            if (id < 0) continue;
            {
                // net_ns_peer_id takes nsid_lock itself, so it is called before this guard and the
                // lock is taken afresh for the removal. The notice goes out after the guard ends
                // because it allocates with GFP_KERNEL, which may sleep.
                spinlock_guard g(&peer->nsid_lock);
                idr_remove(&peer->peer_ids, (u32)id);
            }
            rtnl_net_notifyid(peer, RTM_DELNSID, id, 0, nullptr, GFP_KERNEL);
        }
    }
    up_read(&net_list_rwsem);
    list_for_each_entry(ns, &batch, exit_link) idr_destroy(&ns->peer_ids);
    pernet_undo_batch(&batch, nullptr);
    up_read(&pernet_rwsem);
    // Waits for callbacks queued before this point, including those the exits queued, which may
    // still reach namespace records.
    rcu_barrier();
    net_free_queued();
    // The safe form of the walk is needed because each entry is unlinked inside it. The passive
    // reference is dropped last, after the fields of the record have been used for the other
    // releases.
    list_for_each_entry_safe(ns, tmp, &batch, exit_link) {
        list_del(&ns->exit_link);
        ucounts_uncharge(ns->user_counts, UCOUNT_NET_NAMESPACES);
        net_keys_domain_drop(ns);
        user_ns_put(ns->owner_ns);
        ns_common_release_inum(&ns->ns);
        net_drop_passive(ns);
    }
}

}  // namespace

// Sysfs directories of network devices are tagged by namespace.
const kobject_ns_type_ops net_ns_type_operations = {
    KOBJ_NS_TYPE_NET, net_current_may_mount, net_grab_current_ns, net_netlink_ns, net_initial_ns, net_drop_ns,
};

extern "C" {

void net_ns_list_lock() { down_read(&net_list_rwsem); }
void net_ns_list_unlock() { up_read(&net_list_rwsem); }

static int register_pernet_locked(pernet_operations* ops, list_head* before);

static int register_pernet_record(pernet_operations* ops, list_head* before) {
    // An id pointer and a data size come together or not at all; with just one of them the record
    // is refused before anything is changed.
    if (WARN_ON(!ops->data_id != !ops->data_size)) return -EINVAL;
    down_write(&pernet_rwsem);
    int err = register_pernet_locked(ops, before);
    up_write(&pernet_rwsem);
    return err;
}

// Needs pernet_rwsem held for writing. That keeps namespaces from being created or destroyed, so
// those gathered on the done list stay valid after net_list_rwsem is released.
static int register_pernet_locked(pernet_operations* ops, list_head* before) {
    if (ops->data_id) {
        int id = ida_alloc_range(&generic_slot_ids, 3, ~0u, GFP_KERNEL);
        if (id < 0) return id;
        *ops->data_id = (unsigned)id;
        // Raised before any namespace is given its slot, so arrays that have to grow take the new
        // length at once.
        if (generic_slots_max < (unsigned)id + 1) generic_slots_max = (unsigned)id + 1;
    }
    list_add_tail(&ops->list, before);
    if (!ops->init && !ops->data_id) return 0;
    LIST_HEAD(done);
    int err = 0;
    down_read(&net_list_rwsem);
    net* ns;
    for_each_net(ns) {
        if ((err = ops_init(ops, ns))) break;
        // Only namespaces whose init succeeded are added, so a failure at the third of five undoes
        // the first two; the third was cleaned up by ops_init.
        list_add_tail(&ns->exit_link, &done);
    }
    up_read(&net_list_rwsem);
    if (err) {
        list_del(&ops->list);
        pernet_undo_record(&done, ops);
    }
    net* n2;
    list_for_each_entry_safe(ns, n2, &done, exit_link) list_del_init(&ns->exit_link);
    if (err && ops->data_id) ida_free(&generic_slot_ids, *ops->data_id);
    return err;
}

int register_pernet_subsys(pernet_operations* ops) { return register_pernet_record(ops, pernet_first_device); }

int register_pernet_device(pernet_operations* ops) {
    int err = register_pernet_record(ops, &pernet_records);
    // Only the first device record moves the marker. Later ones go to the tail behind it, while
    // subsystems keep being inserted just in front of it.
    if (!err && pernet_first_device == &pernet_records) pernet_first_device = &ops->list;
    return err;
}

void unregister_pernet_subsys(pernet_operations* ops) {
    down_write(&pernet_rwsem);
    // If this was the first device record, the marker passes to the next one, or to the list head
    // when none is left. Otherwise it would point at an unlinked record and later subsystems would
    // be inserted there.
    if (pernet_first_device == &ops->list) pernet_first_device = ops->list.next;
    list_del(&ops->list);
    LIST_HEAD(batch);
    net* ns;
    down_read(&net_list_rwsem);
    for_each_net(ns) list_add_tail(&ns->exit_link, &batch);
    up_read(&net_list_rwsem);
    pernet_undo_record(&batch, ops);
    net* n2;
    list_for_each_entry_safe(ns, n2, &batch, exit_link) list_del_init(&ns->exit_link);
    // The id is given back only after the data in that slot is gone from the namespaces, since the
    // next record to register may get the same id.
    if (ops->data_id) ida_free(&generic_slot_ids, *ops->data_id);
    up_write(&pernet_rwsem);
}

void unregister_pernet_device(pernet_operations* ops) { unregister_pernet_subsys(ops); }

// The initial namespace is never freed.
void __put_net(net* ns) {
    if (ns == &init_net) {
        pr_warn("net: the initial network namespace lost its last reference\n");
        return;
    }
    // Only the push onto an empty list queues the work: later ones join
    // the batch it will take.
    if (llist_add(&ns->cleanup_link, &net_ns_cleanup_list)) queue_work(net_ns_workqueue ? net_ns_workqueue : system_wq, &net_ns_cleanup_work);
}

// Without the flag the caller just gets another reference to old. Otherwise it gets a new
// namespace or an error pointer: -ENOSPC when the user's count cannot be charged, -ENOMEM, the
// error of a record's init, or that of an interrupted wait for the lock. Each failure gives back
// the charge.
net* net_ns_for_new_task(unsigned long flags, user_namespace* owner, net* old) {
    if (!(flags & clone_new_net_ns)) return get_net(old);
    user_counts* uc = ucounts_charge(owner, current_euid(), UCOUNT_NET_NAMESPACES);
    if (!uc) return (net*)ERR_PTR(-ENOSPC);
    if (!net_cachep) {
        ucounts_uncharge(uc, UCOUNT_NET_NAMESPACES);
        return (net*)ERR_PTR(-ENOMEM);
    }
    net* ns = (net*)kmem_cache_zalloc(net_cachep, GFP_KERNEL);
    if (!ns) {
        ucounts_uncharge(uc, UCOUNT_NET_NAMESPACES);
        return (net*)ERR_PTR(-ENOMEM);
    }
    ns->keys_domain = (key_domain_tag*)kzalloc(sizeof(key_domain_tag), GFP_KERNEL);
    int err = ns->keys_domain ? ns_common_setup(&ns->ns, clone_new_net_ns, &net_ns_file_ops, 0) : -ENOMEM;
    if (err) {
        kfree(ns->keys_domain);
        kmem_cache_free(net_cachep, ns);
        ucounts_uncharge(uc, UCOUNT_NET_NAMESPACES);
        return (net*)ERR_PTR(err);
    }
    refcount_set(&ns->keys_domain->usage, 1);
    refcount_set(&ns->passive_refs, 1);
    ns->dev_list_seq = 1;
    ns->hash_seed = get_random_u32();
    ns->owner_ns = user_ns_get(owner);
    ns->user_counts = uc;
    idr_init(&ns->peer_ids);
    spin_lock_init(&ns->nsid_lock);
    INIT_LIST_HEAD(&ns->list_link);
    INIT_LIST_HEAD(&ns->exit_link);
    ns->core.sysctl_somaxconn = 4096;
    ns->core.sysctl_optmem_max = 131072;
    ns->core.txq_reselection = 1000;
    ns->core.sysctl_txrehash = 1;
    ns->core.sysctl_tstamp_allow_data = 1;
    // Held from before the set-up until the namespace is linked. A record being registered
    // therefore either is on the list that setup_net walks or finds the namespace on net_ns_list,
    // and so initialises it exactly once.
    err = down_read_killable(&pernet_rwsem);
    if (!err) {
        // The set-up allocates under the routing lock, which the set-ups
        // that fail and the cleanup of dead namespaces need: it fails
        // rather than waits for the out-of-memory killer.
        alloc_mayfail_scope mayfail;
        ns->generic = generic_alloc(generic_slots_max);
        err = ns->generic ? 0 : -ENOMEM;
        ns_common_assign_id(&ns->ns, 0);
        ns->net_cookie = ++net_cookie_next;
        if (!err) err = setup_net(ns);
        if (!err) {
            // Linked only after a complete set-up, so walkers of the list do not meet a half-built
            // namespace.
            down_write(&net_list_rwsem);
            list_add_tail_rcu(&ns->list_link, &net_ns_list);
            ns_tree_insert(&ns->ns);
            up_write(&net_list_rwsem);
        }
        up_read(&pernet_rwsem);
    }
    if (err) {
        ns_common_release_inum(&ns->ns);
        net_keys_domain_drop(ns);
        user_ns_put(ns->owner_ns);
        ucounts_uncharge(uc, UCOUNT_NET_NAMESPACES);
        // Never seen by anyone: freed at once.
        kfree(ns->generic);
        kmem_cache_free(net_cachep, ns);
        return (net*)ERR_PTR(err);
    }
    return ns;
}

net* get_net_ns_by_fd(int fd) {
    file* f = fget((unsigned)fd);
    if (!f) return (net*)ERR_PTR(-EBADF);
    net* res = (net*)ERR_PTR(-EINVAL);
    if (file_is_ns_file(f)) {
        ns_common* ns = (ns_common*)f->inode->i_fs_private;
        // Files of other namespace kinds carry an ns_common too, and container_of would give a
        // wrong pointer for them; they are refused with -EINVAL.
        if (ns->ops == &net_ns_file_ops) res = get_net(container_of(ns, net, ns));
    }
    fput(f);
    return res;
}

// Returns a referenced namespace. -ESRCH stands both for an unknown pid and for a task that has no
// namespace set.
net* get_net_ns_by_pid(int nr) {
    task_struct* t = pid_find_task_get_ref(nr);
    if (!t) return (net*)ERR_PTR(-ESRCH);
    net* res = (net*)ERR_PTR(-ESRCH);
    {
        preempt_guard g;
        nsproxy* nsp = READ_ONCE(t->nsproxy);
        if (nsp && nsp->net_ns) res = get_net(nsp->net_ns);
    }
    put_task_struct(t);
    return res;
}

// Searches the whole table, as it is indexed by id and not by peer, and returns -1 when ns has no
// id for peer. It takes nsid_lock, so callers must not hold it.
int net_ns_peer_id(net* ns, net* peer) {
    spinlock_guard g(&ns->nsid_lock);
    net* p;
    int id;
    for (id = 0; (p = (net*)idr_get_next(&ns->peer_ids, &id)) != nullptr; id++)
        if (p == peer) return id;
    return -1;
}

net* net_ns_lookup_by_nsid(net* ns, int id) {
    if (id < 0) return nullptr;
    spinlock_guard g(&ns->nsid_lock);
    net* peer = (net*)idr_find(&ns->peer_ids, (u32)id);
    // The reference is tried under nsid_lock. Cleanup removes the id under that same lock before
    // it releases the record, so a peer found here still exists, but its count may already be zero
    // and the result is then null.
    return peer ? maybe_get_net(peer) : nullptr;
}

// Returns the id already given to peer, or allocates the lowest free one from 0 and announces it.
// The result is negative when ns is dying, peer has no references left or the allocation fails.
// gfp governs only the notice, as the id is allocated under a spinlock.
int net_ns_assign_nsid(net* ns, net* peer, unsigned gfp) {
    if (ns->dying || !refcount_read(&peer->count)) return -1;
    int id = net_ns_peer_id(ns, peer);
    if (id >= 0) return id;
    {
        spinlock_guard g(&ns->nsid_lock);
        id = idr_alloc(&ns->peer_ids, peer, 0, 0, GFP_ATOMIC);
    }
    if (id >= 0) rtnl_net_notifyid(ns, RTM_NEWNSID, id, 0, nullptr, gfp);
    return id;
}

// Yields the ids that root of the owning user namespace has in the kernel's view, or 0 for a null
// ns. An id without a mapping leaves the caller's value untouched, so callers should set a default
// first.
void net_ns_root_ids(const net* ns, kuid_t* uid, kgid_t* gid) {
    kuid_t u = 0;
    kgid_t g = 0;
    if (ns) {
        u = make_kuid(ns->owner_ns, 0);
        g = make_kgid(ns->owner_ns, 0);
    }
    if (uid_valid(u)) *uid = u;
    if (gid_valid(g)) *gid = g;
}

}  // extern "C"

// ---- namespace files ----

extern "C" ns_common* get_net_ns(ns_common* ns) {
    net* n = container_of(ns, net, ns);
    if (READ_ONCE(n->dying) || !net_ns_try_get(n)) return (ns_common*)ERR_PTR(-EINVAL);
    return &n->ns;
}

static ns_common* netns_get(task_struct* t) {
    net* ns = nullptr;
    preempt_guard g;
    nsproxy* nsp = READ_ONCE(t->nsproxy);
    if (nsp && nsp->net_ns) ns = get_net(nsp->net_ns);
    return ns ? &ns->ns : nullptr;
}

static void netns_put(ns_common* ns) { put_net(container_of(ns, net, ns)); }

static int netns_install(setns_request* set, ns_common* ns) {
    net* target = container_of(ns, net, ns);
    const cred* c = set->cred ? set->cred : current_cred();
    // Two rights are needed: the current task must be capable over the namespace's owner, and the
    // credentials being installed must be capable in their own user namespace.
    if (!ns_capable(target->owner_ns, CAP_SYS_ADMIN) ||
        cap_check_in_namespace(c, c->user_ns, CAP_SYS_ADMIN, CAP_OPT_NONE))
        return -EPERM;
    // Taken before the old one is put, so that installing the namespace already in the set cannot
    // drop its last reference in between.
    get_net(target);
    put_net(set->nsproxy->net_ns);
    set->nsproxy->net_ns = target;
    return 0;
}

// ---- namespace ids over routing netlink ----

namespace {

enum { NETNSA_NONE, NETNSA_NSID, NETNSA_PID, NETNSA_FD, NETNSA_TARGET_NSID, NETNSA_CURRENT_NSID, NETNSA_MAX = 5 };

// Indexed by the attribute numbers above, so both must keep the same order. Namespace ids are
// signed because a negative one means that none is assigned or, in a request, that any will do.
const nla_policy_entry rtnl_net_policy[NETNSA_MAX + 1] = {
    {},
    {NLA_S32, 0, 0, {}},
    {NLA_U32, 0, 0, {}},
    {NLA_U32, 0, 0, {}},
    {NLA_S32, 0, 0, {}},
    {NLA_S32, 0, 0, {}},
};

struct rtgenmsg {
    u8 rtgen_family;
};

// On lack of room the partly written message is cancelled, leaving the buffer as it was. The dump
// relies on this to send what fitted before and repeat the entry in the next buffer.
int rtnl_net_fill(skbuff* skb, u32 portid, u32 seq, int flags, int cmd, int nsid, int ref_nsid, bool add_ref) {
    nlmsghdr* nlh = nlmsg_put(skb, portid, seq, cmd, sizeof(rtgenmsg), flags);
    if (!nlh) return -EMSGSIZE;
    rtgenmsg* rth = (rtgenmsg*)nlmsg_data(nlh);
    rth->rtgen_family = 0;
    if (nla_put_s32(skb, NETNSA_NSID, nsid)) goto nla_put_failure;
    if (add_ref && nla_put_s32(skb, NETNSA_CURRENT_NSID, ref_nsid)) goto nla_put_failure;
    nlmsg_end(skb, nlh);
    return 0;
nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

// A pid wins over a descriptor when both are given. which is set before the lookup so that the
// caller can point its error at the attribute, and it stays untouched when neither is present. The
// caller must put the namespace returned.
net* peer_from_attrs(nlattr** tb, netlink_ext_ack* extack, nlattr** which) {
    if (tb[NETNSA_PID]) {
        *which = tb[NETNSA_PID];
        return get_net_ns_by_pid((int)nla_get_u32(tb[NETNSA_PID]));
    }
    if (tb[NETNSA_FD]) {
        *which = tb[NETNSA_FD];
        return get_net_ns_by_fd((int)nla_get_u32(tb[NETNSA_FD]));
    }
    NL_SET_ERR_MSG(extack, "Peer netns reference is missing");
    return (net*)ERR_PTR(-EINVAL);
}

int rtnl_net_newid(skbuff* skb, nlmsghdr* nlh, netlink_ext_ack* extack) {
    net* ns = sock_net(skb->sk);
    nlattr* tb[NETNSA_MAX + 1];
    int err = __nla_parse(tb, NETNSA_MAX, nlmsg_attrdata(nlh, sizeof(rtgenmsg)), nlmsg_attrlen(nlh, sizeof(rtgenmsg)),
                          rtnl_net_policy, NL_VALIDATE_LIBERAL, extack);
    if (err < 0) return err;
    if (!tb[NETNSA_NSID]) {
        NL_SET_ERR_MSG(extack, "nsid is missing");
        return -EINVAL;
    }
    int nsid = nla_get_s32(tb[NETNSA_NSID]);
    nlattr* nla = nullptr;
    net* peer = peer_from_attrs(tb, extack, &nla);
    if (IS_ERR(peer)) {
        if (nla) NL_SET_ERR_MSG_ATTR(extack, nla, "Peer netns reference is invalid");
        return (int)PTR_ERR(peer);
    }
    if (net_ns_peer_id(ns, peer) >= 0) {
        NL_SET_ERR_MSG(extack, "Peer netns already has a nsid assigned");
        put_net(peer);
        return -EEXIST;
    }
    {
        spinlock_guard g(&ns->nsid_lock);
        if (nsid >= 0) {
            // The range holds just the requested id: for 7 it is 7 up to but not including 8. If 7
            // is taken the allocator reports -ENOSPC, which is turned into -EEXIST below.
            err = idr_alloc(&ns->peer_ids, peer, nsid, nsid + 1, GFP_ATOMIC);
        } else {
            err = idr_alloc(&ns->peer_ids, peer, 0, 0, GFP_ATOMIC);
        }
    }
    if (err >= 0) {
        rtnl_net_notifyid(ns, RTM_NEWNSID, err, NETLINK_CB(skb).portid, nlh, GFP_KERNEL);
        err = 0;
    } else if (err == -ENOSPC && nsid >= 0) {
        err = -EEXIST;
        NL_SET_BAD_ATTR(extack, tb[NETNSA_NSID]);
        NL_SET_ERR_MSG(extack, "The specified nsid is already used");
    }
    // The table keeps a bare pointer without a reference; cleanup of the peer removes the entry.
    put_net(peer);
    return err;
}

int rtnl_net_getid(skbuff* skb, nlmsghdr* nlh, netlink_ext_ack* extack) {
    net* ns = sock_net(skb->sk);
    nlattr* tb[NETNSA_MAX + 1];
    bool strict = netlink_strict_checking_on(skb);
    if (nlh->nlmsg_len <= (u32)NLMSG_HDRLEN) {
        NL_SET_ERR_MSG(extack, "Invalid header length");
        return -EINVAL;
    }
    int err = __nla_parse(tb, NETNSA_MAX, nlmsg_attrdata(nlh, sizeof(rtgenmsg)), nlmsg_attrlen(nlh, sizeof(rtgenmsg)),
                          rtnl_net_policy, strict ? NL_VALIDATE_STRICT : NL_VALIDATE_LIBERAL, extack);
    if (err < 0) return err;
    if (strict && tb[NETNSA_CURRENT_NSID]) {
        NL_SET_ERR_MSG(extack, "Unsupported attribute in peer netns getid request");
        return -EINVAL;
    }
    net* peer;
    nlattr* nla = nullptr;
    if (tb[NETNSA_PID] || tb[NETNSA_FD]) {
        peer = peer_from_attrs(tb, extack, &nla);
    } else if (tb[NETNSA_NSID]) {
        nla = tb[NETNSA_NSID];
        peer = net_ns_lookup_by_nsid(ns, nla_get_s32(tb[NETNSA_NSID]));
        if (!peer) peer = (net*)ERR_PTR(-ENOENT);
    } else {
        NL_SET_ERR_MSG(extack, "Peer netns reference is missing");
        return -EINVAL;
    }
    if (IS_ERR(peer)) {
        NL_SET_ERR_MSG_ATTR(extack, nla, "Peer netns reference is invalid");
        return (int)PTR_ERR(peer);
    }
    net* target = ns;
    bool add_ref = false;
    int ref_nsid = 0;
    if (tb[NETNSA_TARGET_NSID]) {
        target = net_ns_lookup_by_nsid(ns, nla_get_s32(tb[NETNSA_TARGET_NSID]));
        // The sender needs CAP_NET_ADMIN over the target's owner. An unknown id and a missing
        // right give the same answer.
        if (!target || !netlink_sender_ns_capable(skb, target->owner_ns, CAP_NET_ADMIN)) {
            if (target) put_net(target);
            NL_SET_ERR_MSG_ATTR(extack, tb[NETNSA_TARGET_NSID], "Target netns reference is invalid");
            put_net(peer);
            return -EINVAL;
        }
        add_ref = true;
        // The reply then carries two ids for the peer: the one used by the target and the one used
        // by the requester's own namespace. Either is -1 when none is assigned.
        ref_nsid = net_ns_peer_id(ns, peer);
    }
    skbuff* msg = nlmsg_new(36, GFP_KERNEL);
    if (!msg) {
        err = -ENOMEM;
        goto out;
    }
    err = rtnl_net_fill(msg, NETLINK_CB(skb).portid, nlh->nlmsg_seq, 0, RTM_NEWNSID, net_ns_peer_id(target, peer),
                        ref_nsid, add_ref);
    if (err < 0) {
        kfree_skb(msg);
        goto out;
    }
    err = rtnl_send_to_portid(msg, ns, NETLINK_CB(skb).portid);
out:
    // add_ref is true only when target came from the lookup with a reference of its own; otherwise
    // target is ns, for which none was taken.
    if (add_ref) put_net(target);
    put_net(peer);
    return err;
}

int rtnl_net_dumpid(skbuff* skb, netlink_callback* cb) {
    net* ns = sock_net(skb->sk);
    int idx = 0, skip = (int)cb->args[0];
    net* peer;
    int id;
    spinlock_guard g(&ns->nsid_lock);
    for (id = 0; (peer = (net*)idr_get_next(&ns->peer_ids, &id)) != nullptr; id++) {
        // args[0] counts the entries already sent. If the third does not fit, idx goes from 2 to 3
        // and back to 2, and the next call skips two entries and starts with the third. A call
        // that adds nothing returns 0, which ends the dump.
        if (idx++ < skip) continue;
        if (rtnl_net_fill(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLM_F_MULTI, RTM_NEWNSID, id, 0,
                          false) < 0) {
            idx--;
            break;
        }
    }
    cb->args[0] = idx;
    return (int)skb->len;
}

// These handlers run without the routing lock, so the id table is protected by nsid_lock alone.
const rtnl_handler_spec net_ns_rtnl_msg_handlers[] = {
    {nullptr, 0, RTM_NEWNSID, rtnl_net_newid, nullptr, RTNL_FLAG_DOIT_UNLOCKED},
    {nullptr, 0, RTM_GETNSID, rtnl_net_getid, rtnl_net_dumpid, RTNL_FLAG_DOIT_UNLOCKED | RTNL_FLAG_DUMP_UNLOCKED},
};

}  // namespace

extern "C" void rtnl_net_notifyid(net* ns, int cmd, int id, u32 portid, nlmsghdr* nlh, unsigned gfp) {
    skbuff* msg = nlmsg_new(36, gfp);
    int err = -ENOMEM;
    if (msg) {
        err = rtnl_net_fill(msg, portid, nlh ? nlh->nlmsg_seq : 0, 0, cmd, id, 0, false);
        if (err < 0) {
            kfree_skb(msg);
        } else {
            rtnl_send_notification(msg, ns, portid, RTNLGRP_NSID, nlh, gfp);
            return;
        }
    }
    // Reached when the notice could not be built: listeners of the group get the error and so
    // learn that they missed a change.
    rtnl_mark_group_error(ns, RTNLGRP_NSID, err);
}

static int net_ns_init() {
    net_cachep = kmem_cache_create("net_namespace", sizeof(net), 32, SLAB_HWCACHE_ALIGN, nullptr);
    if (!net_cachep) panic("Could not create the net_namespace cache\n");
    net_ns_workqueue = alloc_ordered_workqueue("netns", WQ_MEM_RECLAIM);
    if (!net_ns_workqueue) panic("Could not create netns workq");
    // A record with a data slot registered before this call has already given the initial
    // namespace its array, which must then be kept.
    if (!init_net.generic && !(init_net.generic = generic_alloc(generic_slots_max)))
        panic("Could not allocate generic netns");
    spin_lock_init(&init_net.nsid_lock);
    ns_tree_insert(&init_net.ns);
    kobject_ns_register_type(&net_ns_type_operations);
    return 0;
}
arch_initcall(net_ns_init);

// Called once routing netlink exists.
void net_ns_rtnl_register() {
    if (rtnl_register_handlers(net_ns_rtnl_msg_handlers, 2)) panic("Could not register network namespace subsystems");
}
