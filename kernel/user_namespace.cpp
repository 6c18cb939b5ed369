// User namespaces: id maps and their lookups, creation, references and the
// map and "setgroups" file bodies.
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/key.h>
#include <orvex/mm_types.h>
#include <orvex/mount.h>
#include <orvex/ctype.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/mutex.h>
#include <orvex/workqueue.h>
#include <orvex/nsproxy.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/sort.h>
#include <orvex/spinlock.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>
#include <orvex/user_namespace.h>

// Translates ids between a user namespace and the kernel's own ids, and creates, joins and frees
// those namespaces. Lookups go through map_find, which reads the extent count first and then the
// inline extents or the sorted arrays; id_map_write_text fills them in the opposite order under
// user_ns_state_mutex, and a map once written is refused a second write. user_ns_create charges
// the parent, builds the namespace and moves the new credentials into it. A child holds a
// reference on its parent, so the last put queues work that frees the namespace and climbs through
// ancestors whose count drops to zero.
int overflowuid = 65534;
int overflowgid = 65534;

static user_namespace* user_ns_ns_owner(ns_common* ns);
static ns_common* user_ns_ns_get(task_struct* t);
static void user_ns_ns_put(ns_common* ns);
static int user_ns_ns_install(setns_request* set, ns_common* ns);
static ns_common* user_ns_ns_get_parent(ns_common* ns);

const ns_operations userns_operations = {"user", "", user_ns_ns_get, user_ns_ns_put, user_ns_ns_install,
                                         user_ns_ns_owner, user_ns_ns_get_parent};

// One extent mapping ids 0 to 4294967294 to themselves: the last id is 0 + 4294967295 - 1. The id
// 4294967295 stays unmapped, which leaves it free to be the "no mapping" result of the lookups.
#define IDENTITY_MAP {{{{0, 0, 4294967295u}}}, 1}

// The root of the hierarchy, with no parent and level 0. user_ns_get and user_ns_put skip the
// count for it, so it is not freed, and walks up the parents end here.
user_namespace init_user_ns = {
    IDENTITY_MAP,
    IDENTITY_MAP,
    IDENTITY_MAP,
    nullptr,
    0,
    GLOBAL_ROOT_UID,
    GLOBAL_ROOT_GID,
    NS_COMMON_INIT(init_user_ns.ns, clone_new_user_ns, &userns_operations, PROC_USER_INIT_INO, 3),
    USERNS_SETGROUPS_ALLOWED,
    false,
    LIST_HEAD_INIT(init_user_ns.keyring_name_list),
    nullptr,
    {},
    {},
    nullptr,
    {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff,
     0x7fffffff, 0x7fffffff},
    {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff},
    {},  // sysctls: made with the namespace's tables at start-up
    nullptr,
};

// Serialises map writers, "setgroups" writers and readers of the flag.
DEFINE_MUTEX(user_ns_state_mutex);
// Null until the first user_ns_create makes the cache; the free path needs it too, and can rely on
// it because a namespace to free came out of it.
static kmem_cache* user_ns_cachep;

// ---- lookups ----

static id_map_extent* map_find(id_map* map, u32 id, u32 count, bool down) {
    // The count is read once and before the extents. The writer stores it last, so a reader that
    // sees a non-zero count also finds the extents behind it; a count of zero matches nothing.
    u32 extents = READ_ONCE(map->extent_count);
    barrier();
    u32 last = id + count - 1;
    if (extents <= UID_GID_MAP_MAX_BASE_EXTENTS) {
        for (u32 i = 0; i < extents; i++) {
            id_map_extent* e = &map->extent[i];
            u32 first = down ? e->inside_first : e->outside_first;
            u32 end = first + e->count - 1;
            // Both ends of the range must lie in this one extent. With first 1000 and end 1009, id
            // 1005 and count 5 end at 1009 and match; count 6 ends at 1010 and does not, even if a
            // neighbouring extent holds 1010.
            if (id >= first && id <= end && last >= first && last <= end) return e;
        }
        return nullptr;
    }
    // Larger maps keep two copies of the same extents, each sorted by the side that is searched,
    // so that both directions can use a binary search.
    id_map_extent* arr = down ? map->by_inside : map->by_outside;
    u32 lo = 0, hi = extents;
    while (lo < hi) {
        u32 mid = lo + (hi - lo) / 2;
        id_map_extent* e = &arr[mid];
        u32 first = down ? e->inside_first : e->outside_first;
        u32 end = first + e->count - 1;
        if (id >= first && id <= end && last >= first && last <= end) return e;
        // Extents do not overlap, so a range beginning below this one can match only to the left.
        // A range that straddles a boundary ends with lo equal to hi and is reported as unmapped.
        if (id < first || last < first) hi = mid;
        else lo = mid + 1;
    }
    return nullptr;
}

// Returns the outer id for the first id of the range, or 4294967295 when no single extent covers
// it. With inside 0, outside 100000 and count 65536, id 1000 gives 1000 - 0 + 100000 = 101000.
extern "C" u32 id_map_range_down(id_map* map, u32 id, u32 count) {
    id_map_extent* e = map_find(map, id, count, true);
    return e ? id - e->inside_first + e->outside_first : (u32)-1;
}
extern "C" u32 id_map_down(id_map* map, u32 id) { return id_map_range_down(map, id, 1); }
// The inverse of id_map_range_down, searching by the outer side: with the same extent, 101000
// gives 101000 - 100000 + 0 = 1000.
extern "C" u32 id_map_range_up(id_map* map, u32 id, u32 count) {
    id_map_extent* e = map_find(map, id, count, false);
    return e ? id - e->outside_first + e->inside_first : (u32)-1;
}
extern "C" u32 id_map_up(id_map* map, u32 id) { return id_map_range_up(map, id, 1); }

// A namespace that maps ids to themselves skips the lookup and returns the id as it came.
// Otherwise an id without a mapping comes back as 4294967295, which callers must test for.
extern "C" kuid_t make_kuid(user_namespace* ns, u32 uid) {
    return user_ns_maps_identity(ns) ? uid : id_map_down(&ns->uid_map, uid);
}
extern "C" kgid_t make_kgid(user_namespace* ns, u32 gid) {
    return user_ns_maps_identity(ns) ? gid : id_map_down(&ns->gid_map, gid);
}
extern "C" kprojid_t user_ns_map_project_id(user_namespace* ns, u32 p) { return id_map_down(&ns->projid_map, p); }
extern "C" u32 from_kuid(user_namespace* ns, kuid_t uid) {
    return user_ns_maps_identity(ns) ? uid : id_map_up(&ns->uid_map, uid);
}
extern "C" u32 from_kgid(user_namespace* ns, kgid_t gid) {
    return user_ns_maps_identity(ns) ? gid : id_map_up(&ns->gid_map, gid);
}
extern "C" u32 user_ns_unmap_project_id(user_namespace* ns, kprojid_t p) { return id_map_up(&ns->projid_map, p); }

// ---- relations ----

extern "C" bool user_ns_is_ancestor(const user_namespace* ancestor, const user_namespace* ns) {
    while (ns && ns->level > ancestor->level) ns = ns->parent;
    // The loop climbs until the level is no deeper than the ancestor's, so at equal level there is
    // one candidate left to compare. A namespace counts as its own ancestor, and a null one
    // matches nothing.
    return ns == ancestor;
}

extern "C" bool current_in_userns(const user_namespace* ns) { return user_ns_is_ancestor(ns, current_user_ns()); }

extern "C" bool user_ns_setgroups_permitted(user_namespace* ns) {
    // The mutex makes the map count and the flag one consistent pair: without it a "deny" or a gid
    // map written in between could give an answer that held at no moment.
    mutex_lock(&user_ns_state_mutex);
    bool ok = READ_ONCE(ns->gid_map.extent_count) && (ns->flags & USERNS_SETGROUPS_ALLOWED);
    mutex_unlock(&user_ns_state_mutex);
    return ok;
}

// ---- references ----

extern "C" user_namespace* user_ns_get(user_namespace* ns) {
    if (!ns_is_initial(&ns->ns)) refcount_inc(&ns->ns.count);
    return ns;
}

extern "C" void user_ns_put(user_namespace* ns) {
    // Accepts null. The last reference does not free here: __put_user_ns hands the namespace to a
    // work queue, so a caller need not be able to sleep.
    if (ns && !ns_is_initial(&ns->ns) && refcount_dec_and_test(&ns->ns.count)) __put_user_ns(ns);
}

static void free_maps(user_namespace* ns) {
    id_map* maps[] = {&ns->uid_map, &ns->gid_map, &ns->projid_map};
    for (id_map* m : maps) {
        // Small maps live inside the namespace, and their storage is no pointer to free. Just the
        // counts beyond the inline limit mean that id_map_write_text left two allocated arrays
        // here.
        if (m->extent_count > UID_GID_MAP_MAX_BASE_EXTENTS) {
            kfree(m->by_inside);
            kfree(m->by_outside);
        }
    }
}

static void user_ns_free_rcu(rcu_head* head) {
    user_namespace* ns = container_of(head, user_namespace, rcu);
    kmem_cache_free(user_ns_cachep, ns);
}

// Frees the namespace and every ancestor whose last reference it held;
// runs from the work queue (freeing sleeps).
static void user_ns_free_work(work_item* work) {
    user_namespace* ns = container_of(work, user_namespace, free_work);
    while (ns) {
        // The parent and the charge are read first, because the namespace may be gone as soon as
        // call_rcu has it.
        user_namespace* parent = ns->parent;
        user_counts* uc = ns->ucounts;
        // Taken out of the tree before anything is torn down, so that a new lookup does not meet a
        // half-freed namespace; the memory itself waits for readers already under RCU.
        ns_tree_erase(&ns->ns);
        key_free_user_ns(ns);
        free_maps(ns);
        user_ns_sysctls_unregister(ns);
        ns_common_release_inum(&ns->ns);
        call_rcu(&ns->rcu, user_ns_free_rcu);
        if (uc) ucounts_uncharge(uc, UCOUNT_USER_NAMESPACES);
        ns = nullptr;
        // Drops the reference the child held on its parent. The loop replaces recursion, so a deep
        // chain of namespaces that end together uses no extra stack; the initial namespace ends
        // the climb.
        if (parent && !ns_is_initial(&parent->ns) && refcount_dec_and_test(&parent->ns.count)) ns = parent;
    }
}

extern "C" void __put_user_ns(user_namespace* ns) {
    INIT_WORK(&ns->free_work, user_ns_free_work);
    queue_work(system_percpu_wq, &ns->free_work);
}

// ---- the "user" sysctls: each namespace's maxima of the user counts ----

static_assert(sizeof(long) == sizeof(int), "the maxima are read and written as integers");

// The set is chosen by the caller's namespace at each lookup, so the same "user" entry names show
// different values to tasks in different namespaces.
static sysctl_set* user_set_lookup(sysctl_root*) { return &current_user_ns()->sysctls; }
static bool user_set_is_seen(sysctl_set* set) { return set == &current_user_ns()->sysctls; }

// With the resource capability in the namespace a caller gets the entry's
// owner bits, otherwise only reading.
static int user_set_permissions(sysctl_table_head* head, const ctl_table* e) {
    user_namespace* ns = container_of(sysctl_head_set(head), user_namespace, sysctls);
    // For mode 0644 the capability gives (0644 >> 6) & 7 = 6 and without it 0644 & 4 = 4. The next
    // line copies the bits to owner, group and others, giving 0666 or 0444, so the result no
    // longer depends on who owns the entry.
    int bits = ns_capable_noaudit(ns, CAP_SYS_RESOURCE) ? (e->mode >> 6) & 7 : e->mode & 4;
    return (bits << 6) | (bits << 3) | bits;
}

static sysctl_root user_set_root = {{}, user_set_lookup, nullptr, user_set_permissions};

#define UCOUNT_ENTRY(name) {name, nullptr, sizeof(int), 0644, proc_dointvec_minmax, SYSCTL_ZERO, SYSCTL_INT_MAX, nullptr}
static const ctl_table user_table[UCOUNT_COUNTS] = {
    UCOUNT_ENTRY("max_user_namespaces"),   UCOUNT_ENTRY("max_pid_namespaces"),
    UCOUNT_ENTRY("max_uts_namespaces"),    UCOUNT_ENTRY("max_ipc_namespaces"),
    UCOUNT_ENTRY("max_net_namespaces"),    UCOUNT_ENTRY("max_mnt_namespaces"),
    UCOUNT_ENTRY("max_cgroup_namespaces"), UCOUNT_ENTRY("max_time_namespaces"),
    UCOUNT_ENTRY("max_inotify_instances"), UCOUNT_ENTRY("max_inotify_watches"),
};

// Points the copied entries at this namespace's own maxima by position, so the order of user_table
// must follow the order of the UCOUNT_ indices.
static void user_table_bind(ctl_table* t, void* owner) {
    for (int i = 0; i < UCOUNT_COUNTS; i++) t[i].data = &((user_namespace*)owner)->ucount_max[i];
}

extern "C" bool user_ns_sysctls_register(user_namespace* ns) {
    ns->sysctls_head = sysctl_register_copy(&ns->sysctls, &user_set_root, user_set_is_seen, "user", user_table,
                                            UCOUNT_COUNTS, user_table_bind, ns);
    return ns->sysctls_head;
}

extern "C" void user_ns_sysctls_unregister(user_namespace* ns) {
    // The head is null when registration failed or was undone already, which makes a second call
    // harmless; it is cleared afterwards for that reason.
    if (ns->sysctls_head) sysctl_unregister_copy(&ns->sysctls, ns->sysctls_head);
    ns->sysctls_head = nullptr;
}

static int user_namespace_sysctl_init() {
    if (!user_ns_sysctls_register(&init_user_ns)) printk(KERN_ERR "user namespace: no sysctls\n");
    return 0;
}
__define_initcall(user_namespace_sysctl_init, 4);

// ---- creation ----

// The creator's soft limits bound everything charged inside the new
// namespace: raising a limit there cannot lift the count above them.
static void creator_rlimits_bound(user_namespace* ns) {
    static constexpr struct {
        int kind, resource;
    } bounds[] = {{UCOUNT_RLIMIT_NPROC, RLIMIT_NPROC},
                  {UCOUNT_RLIMIT_MSGQUEUE, RLIMIT_MSGQUEUE},
                  {UCOUNT_RLIMIT_SIGPENDING, RLIMIT_SIGPENDING},
                  {UCOUNT_RLIMIT_MEMLOCK, RLIMIT_MEMLOCK}};
    // The limits are read from the current task and stored as plain maxima, so a later change of
    // the creator's limits does not reach the namespace.
    const cred* c = current_cred();
    // Root of the initial namespace is not held to a process count.
    bool nproc_free = c->uid == GLOBAL_ROOT_UID && c->user_ns == &init_user_ns;
    for (const auto& b : bounds) {
        long v = (long)READ_ONCE(current->signal->rlim[b.resource].rlim_cur);
        if (b.kind == UCOUNT_RLIMIT_NPROC && nproc_free) v = -1;
        // An unlimited value turns negative in the signed type and becomes the largest int. Other
        // memory limits are shifted to pages: with a PAGE_SHIFT of 12, 65536 bytes become 16.
        if (v < 0) v = 0x7fffffff;
        // Locked memory is counted in pages.
        else if (b.kind == UCOUNT_RLIMIT_MEMLOCK) v >>= PAGE_SHIFT;
        ns->rlimit_max[b.kind] = v;
    }
}

// Works on credentials that are not yet in use. On success they own the new namespace and hold its
// first reference; on failure they are unchanged and the charge is given back at the end.
extern "C" int user_ns_create(cred* new_cred) {
    user_namespace* parent = new_cred->user_ns;
    kuid_t owner = new_cred->euid;
    kgid_t group = new_cred->egid;
    // Bounds the nesting: a parent at level 32 may still have a child at level 33, which can have
    // none. This keeps the walks over parents short.
    if (parent->level > 32) return -ENOSPC;
    // Charged before anything is built, so that a namespace over the limit costs no allocation.
    // From here on a failure must pass through the label that uncharges.
    user_counts* uc = ucounts_charge(parent, owner, UCOUNT_USER_NAMESPACES);
    if (!uc) return -ENOSPC;
    int ret = -EPERM;
    // A jailed task would hold CAP_SYS_CHROOT in the new namespace and
    // could climb out of its root.
    if (mount_ns_caller_chrooted()) goto fail;
    // The creator must have an id in the parent on both sides; otherwise the new namespace would
    // have an owner that its parent cannot name.
    if (id_map_up(&parent->uid_map, owner) == (u32)-1 || id_map_up(&parent->gid_map, group) == (u32)-1) goto fail;
    if (!user_ns_cachep) user_ns_cachep = kmem_cache_create("user_namespace", sizeof(user_namespace), 0, 0, nullptr);
    {
        ret = -ENOMEM;
        user_namespace* ns = user_ns_cachep ? (user_namespace*)kmem_cache_zalloc(user_ns_cachep, GFP_KERNEL) : nullptr;
        if (!ns) goto fail;
        // Recorded now, because the capabilities are replaced by the full set below.
        // id_map_root_permitted needs to know later what the creator could do in the parent.
        ns->parent_could_setfcap = cap_raised(new_cred->cap_effective, CAP_SETFCAP);
        ret = ns_common_setup(&ns->ns, clone_new_user_ns, &userns_operations, 0);
        if (ret) {
            kmem_cache_free(user_ns_cachep, ns);
            goto fail;
        }
        ns_common_assign_id(&ns->ns, 0);
        for (int i = 0; i < UCOUNT_COUNTS; i++) ns->ucount_max[i] = 0x7fffffff;
        creator_rlimits_bound(ns);
        ns->parent = user_ns_get(parent);
        ns->level = parent->level + 1;
        ns->owner = owner;
        ns->group = group;
        INIT_LIST_HEAD(&ns->keyring_name_list);
        // The setgroups state is inherited, so a child of a namespace that denies it starts out
        // denying it too. The mutex keeps this from racing with a "deny" being written to the
        // parent.
        mutex_lock(&user_ns_state_mutex);
        ns->flags = parent->flags;
        mutex_unlock(&user_ns_state_mutex);
        // The last step that can fail. It undoes by hand what was set up so far: the parent
        // reference, the number and the memory.
        if (!user_ns_sysctls_register(ns)) {
            user_ns_put(parent);
            ns_common_release_inum(&ns->ns);
            kmem_cache_free(user_ns_cachep, ns);
            ret = -ENOMEM;
            goto fail;
        }
        ns->ucounts = uc;
        // Made visible in the tree after its fields are filled in, since a lookup may find it from
        // this point.
        ns_tree_insert(&ns->ns);

        // The creator's credentials move into the new namespace with every
        // capability there.
        user_ns_put(new_cred->user_ns);
        new_cred->user_ns = ns;
        new_cred->securebits = 0;
        new_cred->cap_inheritable = CAP_EMPTY_SET;
        new_cred->cap_permitted = CAP_FULL_SET;
        new_cred->cap_effective = CAP_FULL_SET;
        new_cred->cap_ambient = CAP_EMPTY_SET;
        new_cred->cap_bset = CAP_FULL_SET;
        // Authority to build a key for a requester outside stays outside.
        key_put(new_cred->request_key_auth);
        new_cred->request_key_auth = nullptr;
        return 0;
    }
fail:
    ucounts_uncharge(uc, UCOUNT_USER_NAMESPACES);
    return ret;
}

extern "C" int user_ns_unshare(unsigned long flags, cred** new_cred) {
    if (!(flags & clone_new_user_ns)) return 0;
    cred* c = prepare_creds();
    if (!c) return -ENOMEM;
    // The caller gets the new credentials through the pointer only on success and must then commit
    // or discard them; without the flag the pointer is left untouched and the result is 0.
    int err = user_ns_create(c);
    if (err) {
        cred_discard_new(c);
        return err;
    }
    *new_cred = c;
    return 0;
}

// ---- namespace-file operations ----

static user_namespace* user_ns_ns_owner(ns_common* ns) { return to_user_ns(ns)->parent; }

static ns_common* user_ns_ns_get(task_struct* t) {
    // The RCU section keeps the task's credentials, and with them the namespace, alive until the
    // reference is taken.
    rcu_read_lock();
    user_namespace* ns = user_ns_get(t->real_cred->user_ns);
    rcu_read_unlock();
    return &ns->ns;
}

static void user_ns_ns_put(ns_common* ns) { user_ns_put(to_user_ns(ns)); }

static int user_ns_ns_install(setns_request* set, ns_common* ns) {
    user_namespace* user_ns = to_user_ns(ns);
    cred* c = set->cred;
    // Joining one's own namespace, a threaded process or a chrooted
    // caller are refused; so is a namespace the caller does not own.
    if (user_ns == current_user_ns()) return -EINVAL;
    if (current->mm && current->signal && current->signal->nr_threads > 1) return -EINVAL;
    // The capability is tested in the target namespace, not in the caller's own. The full
    // capability sets given below hold for that namespace.
    if (!ns_capable(user_ns, CAP_SYS_ADMIN)) return -EPERM;
    if (!c) return -EINVAL;
    user_ns_put(c->user_ns);
    c->user_ns = user_ns_get(user_ns);
    c->securebits = 0;
    c->cap_inheritable = CAP_EMPTY_SET;
    c->cap_permitted = CAP_FULL_SET;
    c->cap_effective = CAP_FULL_SET;
    c->cap_ambient = CAP_EMPTY_SET;
    c->cap_bset = CAP_FULL_SET;
    return cred_refresh_ucounts(c);
}

static ns_common* user_ns_ns_get_parent(ns_common* ns) {
    user_namespace* owner = to_user_ns(ns)->parent;
    user_namespace* me = current_user_ns();
    if (!owner) return (ns_common*)ERR_PTR(-EPERM);
    // The caller's namespace must be the owner or one of its ancestors.
    if (!user_ns_is_ancestor(me, owner)) return (ns_common*)ERR_PTR(-EPERM);
    return &user_ns_get(owner)->ns;
}

// ---- map files ----

static id_map* map_of(user_namespace* ns, int which) {
    return which == 0 ? &ns->uid_map : which == 1 ? &ns->gid_map : &ns->projid_map;
}

static bool ranges_overlap(u32 a, u32 an, u32 b, u32 bn) {
    // Relies on counts of at least 1 and on ends that do not wrap, which id_map_write_text checks
    // first. For 0 with 10 and 9 with 5 the lasts are 9 and 13; 0 <= 13 and 9 <= 9, so they
    // overlap.
    u32 alast = a + an - 1, blast = b + bn - 1;
    return a <= blast && b <= alast;
}

static int cmp_inside(const void* a, const void* b) {
    u32 x = ((const id_map_extent*)a)->inside_first, y = ((const id_map_extent*)b)->inside_first;
    return x < y ? -1 : x > y;
}
static int cmp_outside(const void* a, const void* b) {
    u32 x = ((const id_map_extent*)a)->outside_first, y = ((const id_map_extent*)b)->outside_first;
    return x < y ? -1 : x > y;
}

// Reads an unsigned decimal number; false when there is none or it does
// not fit 32 bits.
static bool parse_u32(const char** p, u32* out) {
    const char* s = *p;
    while (*s == ' ' || *s == '\t') s++;
    if (!isdigit(*s)) return false;
    unsigned long long v = 0;
    while (isdigit(*s)) {
        v = v * 10 + (*s - '0');
        // Checked after each digit, so the 64-bit value cannot wrap however long the number is. On
        // failure neither the text position nor the output is changed.
        if (v > 0xffffffffull) return false;
        s++;
    }
    *p = s;
    *out = (u32)v;
    return true;
}

static bool cred_has_cap_over(const cred* c, user_namespace* ns, int cap) {
    return cap_check_in_namespace(c, ns, cap, CAP_OPT_NONE) == 0;
}

// Mapping the parent's root needs the right to set file capabilities.
static bool id_map_root_permitted(const cred* opener, user_namespace* ns, id_map_extent* extents, u32 n) {
    for (u32 i = 0; i < n; i++) {
        // Extents do not overlap, so at most one starts at 0 and the first one found decides. At
        // this point the outer ids are still those of the parent.
        if (extents[i].outside_first != 0) continue;
        if (opener->user_ns == ns) return ns->parent_could_setfcap;
        return cred_has_cap_over(opener, ns->parent, CAP_SETFCAP);
    }
    return true;
}

static bool id_map_write_permitted(const cred* opener, user_namespace* ns, int which, int cap_setid,
                                   id_map_extent* extents, u32 n) {
    user_namespace* parent = ns->parent;
    if (which == 0 && !id_map_root_permitted(opener, ns, extents, n)) return false;
    // The exception for unprivileged users: the owner may map one single id, provided that it is
    // the opener's own. For a gid, setgroups must have been denied first, since a task could
    // otherwise use it to drop a group that restricts it.
    if (n == 1 && extents[0].count == 1 && ns->owner == opener->euid) {
        if (which == 0 && id_map_down(&parent->uid_map, extents[0].outside_first) == opener->euid) return true;
        if (which == 1 && !(ns->flags & USERNS_SETGROUPS_ALLOWED) &&
            id_map_down(&parent->gid_map, extents[0].outside_first) == opener->egid)
            return true;
    }
    if (cap_setid < 0) return true;
    // Both the task writing now and the one that opened the file need the capability over the
    // parent, so passing an open file to a more privileged task gains nothing.
    return ns_capable(parent, cap_setid) && cred_has_cap_over(opener, parent, cap_setid);
}

// The text must be followed by a byte that is not a digit, because the last number is read up to
// the first other character; id_map_write stores a NUL there. The result is the length consumed or
// a negative error, with the map unchanged on error.
extern "C" long id_map_write_text(const cred* opener, user_namespace* ns, int which, const char* text, size_t len,
                                  long long* pos) {
    user_namespace* parent = ns->parent;
    if (!parent || (opener->user_ns != ns && opener->user_ns != parent)) return -EPERM;
    // A map must arrive in one write from the start of the file, as it can be set just once and a
    // partial one could not be completed.
    if (*pos != 0 || len >= 4096) return -EINVAL;
    int cap_setid = which == 0 ? CAP_SETUID : which == 1 ? CAP_SETGID : -1;
    id_map* map = map_of(ns, which);
    id_map* parent_map = map_of(parent, which);

    // The extents are gathered in a private array: the inline form for up
    // to five, the sorted arrays beyond.
    id_map_extent* ext = (id_map_extent*)kmalloc(sizeof(id_map_extent) * UID_GID_MAP_MAX_EXTENTS, GFP_KERNEL);
    if (!ext) return -ENOMEM;
    long ret = -EPERM;
    u32 n = 0;
    mutex_lock(&user_ns_state_mutex);
    if (map->extent_count) goto out;
    ret = -EPERM;
    if (cap_setid >= 0 && !cred_has_cap_over(opener, ns, CAP_SYS_ADMIN)) goto out;
    {
        ret = -EINVAL;
        const char* p = text;
        const char* end = text + len;
        while (p < end) {
            const char* nl = (const char*)memchr(p, '\n', end - p);
            const char* line_end = nl ? nl : end;
            id_map_extent e;
            const char* s = p;
            // Number parsing skips blanks and tabs but not newlines, and the test against line_end
            // keeps the fields on one line. An empty line has no digit and fails the whole write.
            if (!parse_u32(&s, &e.inside_first) || s >= line_end || !isspace(*s)) goto out;
            if (!parse_u32(&s, &e.outside_first) || s >= line_end || !isspace(*s)) goto out;
            if (!parse_u32(&s, &e.count) || s > line_end) goto out;
            while (s < line_end && isspace(*s)) s++;
            if (s != line_end) goto out;
            if (e.inside_first == 0xffffffffu || e.outside_first == 0xffffffffu || e.count == 0) goto out;
            // Keeps the last id below 4294967295. A first id of 4294967290 with count 5 sums to
            // 4294967295 and passes, its last id being 4294967294; count 6 is refused.
            if ((u64)e.inside_first + e.count > 0xffffffffull || (u64)e.outside_first + e.count > 0xffffffffull)
                goto out;
            for (u32 i = 0; i < n; i++) {
                if (ranges_overlap(ext[i].inside_first, ext[i].count, e.inside_first, e.count) ||
                    ranges_overlap(ext[i].outside_first, ext[i].count, e.outside_first, e.count))
                    goto out;
            }
            if (n == UID_GID_MAP_MAX_EXTENTS) goto out;
            ext[n++] = e;
            p = nl ? nl + 1 : end;
        }
        if (n == 0) goto out;
        ret = -EPERM;
        if (!id_map_write_permitted(opener, ns, which, cap_setid, ext, n)) goto out;
        // Turns the parent's ids into kernel ids, so that a lookup needs one step however deep the
        // nesting. Each range must lie in one extent of the parent's map, or the write fails
        // before the map is touched.
        for (u32 i = 0; i < n; i++) {
            u32 lower = id_map_range_down(parent_map, ext[i].outside_first, ext[i].count);
            if (lower == (u32)-1) goto out;
            ext[i].outside_first = lower;
        }
        if (n <= UID_GID_MAP_MAX_BASE_EXTENTS) {
            memcpy(map->extent, ext, n * sizeof(*ext));
        } else {
            ret = -ENOMEM;
            id_map_extent* outside = (id_map_extent*)kmalloc(n * sizeof(*ext), GFP_ATOMIC);
            if (!outside) goto out;
            sort(ext, n, sizeof(*ext), cmp_inside, nullptr);
            memcpy(outside, ext, n * sizeof(*ext));
            sort(outside, n, sizeof(*ext), cmp_outside, nullptr);
            map->by_inside = ext;
            map->by_outside = outside;
            // The map owns both arrays now; clearing the pointer keeps the common exit from
            // freeing the one in use.
            ext = nullptr;
        }
        // The count is the switch that makes the map visible, so it must be stored after the
        // extents; readers take no lock.
        barrier();
        WRITE_ONCE(map->extent_count, n);
        *pos = (long long)len;
        ret = (long)len;
    }
out:
    mutex_unlock(&user_ns_state_mutex);
    kfree(ext);
    return ret;
}

extern "C" long id_map_write(const cred* opener, user_namespace* ns, int which, user_ptr<const char> ubuf, size_t len,
                             long long* pos) {
    if (*pos != 0 || len >= 4096) return -EINVAL;
    char* buf = (char*)kmalloc(len + 1, GFP_KERNEL);
    if (!buf) return -ENOMEM;
    long ret;
    if (copy_from_user(buf, ubuf, len)) {
        ret = -EFAULT;
    } else {
        buf[len] = 0;
        ret = id_map_write_text(opener, ns, which, buf, len, pos);
    }
    kfree(buf);
    return ret;
}

extern "C" bool id_map_show_line(user_namespace* ns, int which, const cred* viewer, u32 index, char* buf,
                                 size_t size) {
    id_map* map = map_of(ns, which);
    u32 n = READ_ONCE(map->extent_count);
    if (index >= n) return false;
    barrier();
    id_map_extent* e = n <= UID_GID_MAP_MAX_BASE_EXTENTS ? &map->extent[index] : &map->by_inside[index];
    user_namespace* view = viewer->user_ns;
    // A viewer inside the namespace sees the outer ids as its parent names them, since its own
    // view would just repeat the inner ids. An id the viewer has no mapping for prints as
    // 4294967295.
    if (view == ns && ns->parent) view = ns->parent;
    u32 lower = id_map_up(map_of(view, which), e->outside_first);
    snprintf(buf, size, "%10u %10u %10u\n", e->inside_first, lower, e->count);
    return true;
}

extern "C" long setgroups_write_text(user_namespace* ns, const char* text, size_t len, long long* pos) {
    // Seven bytes plus the NUL fill the buffer. "allow" and a newline take 6, and trailing white
    // space is accepted as far as it fits.
    if (*pos != 0 || len > 7) return -EINVAL;
    char buf[8];
    memcpy(buf, text, len);
    buf[len] = 0;
    bool allow;
    const char* rest;
    if (!strncmp(buf, "allow", 5)) {
        allow = true;
        rest = buf + 5;
    } else if (!strncmp(buf, "deny", 4)) {
        allow = false;
        rest = buf + 4;
    } else {
        return -EINVAL;
    }
    while (*rest) {
        if (!isspace(*rest)) return -EINVAL;
        rest++;
    }
    long ret = (long)len;
    mutex_lock(&user_ns_state_mutex);
    // The flag goes one way: "allow" succeeds just when it is still set, and "deny" is refused
    // once a gid map exists, because the right to write that map may have depended on it.
    if (allow) {
        if (!(ns->flags & USERNS_SETGROUPS_ALLOWED)) ret = -EPERM;
    } else {
        if (ns->gid_map.extent_count) ret = -EPERM;
        else ns->flags &= ~USERNS_SETGROUPS_ALLOWED;
    }
    mutex_unlock(&user_ns_state_mutex);
    if (ret > 0) *pos = (long long)len;
    return ret;
}

extern "C" const char* setgroups_show(user_namespace* ns) {
    return (READ_ONCE(ns->flags) & USERNS_SETGROUPS_ALLOWED) ? "allow\n" : "deny\n";
}

// The initial user namespace is in the namespace tree from the start.
static int user_ns_tree_init() {
    ns_tree_insert(&init_user_ns.ns);
    return 0;
}
__define_initcall(user_ns_tree_init, 4);
