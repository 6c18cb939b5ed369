// Supplementary group lists and the getgroups/setgroups calls.
#include <orvex/kernel_calls.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/sysctl.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/sort.h>
#include <orvex/uaccess.h>
#include <orvex/user_namespace.h>

// Keeps supplementary groups as reference-counted, sorted arrays hung off a task's credentials.
// sys_setgroups allocates a list, fills and sorts it, then installs it through a new credential;
// membership tests binary-search it. The static empty list here is never handed to kfree.
group_list init_groups = {ATOMIC_INIT(2), 0};

// The caller owns the single reference and must fill gid[], which is left uninitialised. Null
// means either a bad count or no memory; a count of 0 is valid.
extern "C" group_list* groups_alloc(int count) {
    if (count < 0 || (unsigned)count > NGROUPS_MAX) return nullptr;
    group_list* g = (group_list*)kmalloc(sizeof(group_list) + sizeof(kgid_t) * count, GFP_KERNEL_ACCOUNT);
    if (!g) return nullptr;
    atomic_set(&g->usage, 1);
    g->ngroups = count;
    return g;
}

extern "C" void groups_free(group_list* g) {
    if (g != &init_groups) kfree(g);
}

static int gid_cmp(const void* a, const void* b) {
    kgid_t x = *(const kgid_t*)a, y = *(const kgid_t*)b;
    // Comparing instead of subtracting keeps large ids from wrapping to the wrong sign.
    return x < y ? -1 : x > y;
}

// Must run before a list is searched, since group_list_search relies on ascending order.
extern "C" void groups_sort(group_list* g) { sort(g->gid, g->ngroups, sizeof(kgid_t), gid_cmp, nullptr); }

extern "C" bool group_list_search(const group_list* g, kgid_t gid) {
    if (!g) return false;
    unsigned lo = 0, hi = g->ngroups;
    // The candidates are the half-open range [lo, hi). In {10, 20, 30}, searching 25 goes to lo =
    // 2, then hi = 2, and ends as not found.
    while (lo < hi) {
        unsigned mid = lo + (hi - lo) / 2;
        if (gid > g->gid[mid]) lo = mid + 1;
        else if (gid < g->gid[mid]) hi = mid;
        else return true;
    }
    return false;
}

extern "C" bool in_group_p(kgid_t gid) {
    const cred* c = current_cred();
    return gid == c->fsgid || group_list_search(c->group_info, gid);
}

extern "C" bool in_egroup_p(kgid_t gid) {
    const cred* c = current_cred();
    return gid == c->egid || group_list_search(c->group_info, gid);
}

extern "C" void group_list_set(cred* c, group_list* g) {
    put_group_info(c->group_info);
    // The credential takes its own reference; the caller keeps its own and must still drop it.
    get_group_info(g);
    c->group_info = g;
}

extern "C" int group_list_set_current(group_list* g) {
    cred* c = prepare_creds();
    if (!c) return -ENOMEM;
    group_list_set(c, g);
    return cred_install_new(c);
}

extern "C" bool setgroups_allowed() {
    user_namespace* ns = current_user_ns();
    return setid_capable(ns, CAP_SETGID) && (ns == &init_user_ns || user_ns_setgroups_permitted(ns));
}

extern "C" long sys_getgroups(int size, user_ptr<u32> list) {
    if (size < 0) return -EINVAL;
    const cred* c = current_cred();
    group_list* g = c->group_info;
    int n = g->ngroups;
    // Size 0 asks for the count without touching the buffer.
    if (size == 0) return n;
    if (size < n) return -EINVAL;
    if (!access_ok(list, n * sizeof(u32))) return -EFAULT;
    for (int i = 0; i < n; i++) {
        u32 v = from_kgid_munged(c->user_ns, g->gid[i]);
        if (copy_to_user(list + i, &v, 4)) return -EFAULT;
    }
    return n;
}

extern "C" long sys_setgroups(int size, user_ptr<const u32> list) {
    if (!setgroups_allowed()) return -EPERM;
    // The cast turns a negative size into a huge one, so -1 also fails here with -EINVAL instead
    // of as -ENOMEM from groups_alloc.
    if ((unsigned)size > NGROUPS_MAX) return -EINVAL;
    group_list* g = groups_alloc(size);
    if (!g) return -ENOMEM;
    user_namespace* ns = current_user_ns();
    long ret = 0;
    for (int i = 0; i < size; i++) {
        u32 v;
        if (copy_from_user(&v, list + i, 4)) {
            ret = -EFAULT;
            break;
        }
        kgid_t k = make_kgid(ns, v);
        if (!gid_valid(k)) {
            ret = -EINVAL;
            break;
        }
        g->gid[i] = k;
    }
    if (!ret) {
        // Sorting comes before installing, because lookups may search the list once it is
        // installed.
        groups_sort(g);
        ret = group_list_set_current(g);
    }
    // Drops the allocation's reference: after success the credential's keeps the list alive, after
    // failure this frees it.
    put_group_info(g);
    return ret;
}

static int ngroups_max_value = NGROUPS_MAX;
static const ctl_table groups_sysctl_table[] = {
    {"ngroups_max", &ngroups_max_value, sizeof(int), 0444, proc_dointvec, nullptr, nullptr, nullptr},
};
static int groups_sysctl_init() {
    sysctl_register_or_warn("kernel", groups_sysctl_table, "groups_sysctl_table", 1);
    return 0;
}
__define_initcall(groups_sysctl_init, 4);
