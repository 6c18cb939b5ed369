// User namespaces: id maps, the namespace chain capability checks walk,
// and the per-user counts charged along it.
#pragma once

#include <orvex/list.h>
#include <orvex/ns_common.h>
#include <orvex/rcupdate.h>
#include <orvex/sysctl.h>
#include <orvex/types.h>
#include <orvex/uidgid.h>
#include <orvex/workqueue.h>

struct cred;

struct id_map_extent {
    u32 inside_first;
    u32 outside_first;
    u32 count;
};

#define UID_GID_MAP_MAX_BASE_EXTENTS 5
#define UID_GID_MAP_MAX_EXTENTS 340

struct id_map {
    union {
        id_map_extent extent[UID_GID_MAP_MAX_BASE_EXTENTS];
        struct {
            id_map_extent* by_inside;
            id_map_extent* by_outside;
        };
    };
    u32 extent_count;
};

// Per-namespace object kinds and limit kinds of the user counts.
enum ucount_type {
    UCOUNT_USER_NAMESPACES,
    UCOUNT_PID_NAMESPACES,
    UCOUNT_UTS_NAMESPACES,
    UCOUNT_IPC_NAMESPACES,
    UCOUNT_NET_NAMESPACES,
    UCOUNT_MNT_NAMESPACES,
    UCOUNT_CGROUP_NAMESPACES,
    UCOUNT_TIME_NAMESPACES,
    UCOUNT_INOTIFY_INSTANCES,
    UCOUNT_INOTIFY_WATCHES,
    UCOUNT_COUNTS,
};
enum ucount_rlimit_type {
    UCOUNT_RLIMIT_NPROC,
    UCOUNT_RLIMIT_MSGQUEUE,
    UCOUNT_RLIMIT_SIGPENDING,
    UCOUNT_RLIMIT_MEMLOCK,
    UCOUNT_RLIMIT_COUNTS,
};

#define USERNS_SETGROUPS_ALLOWED 1u

struct user_counts;

struct user_namespace {
    id_map uid_map;
    id_map gid_map;
    id_map projid_map;
    user_namespace* parent;
    int level;
    kuid_t owner;
    kgid_t group;
    ns_common ns;
    unsigned long flags;
    bool parent_could_setfcap;
    list_head keyring_name_list;
    struct key_record* user_keyring_register;  // the per-user keyrings, made on first use
    rcu_head rcu;
    work_item free_work;
    user_counts* ucounts;
    long ucount_max[UCOUNT_COUNTS];
    long rlimit_max[UCOUNT_RLIMIT_COUNTS];
    sysctl_set sysctls;  // "user": the namespace's own maxima
    sysctl_table_head* sysctls_head;
};

// One record per (user namespace, uid).
struct user_counts {
    hlist_node node;
    user_namespace* ns;
    kuid_t uid;
    rcu_head rcu;
    atomic_t count;
    atomic_t ucount[UCOUNT_COUNTS];
    atomic_t rlimit[UCOUNT_RLIMIT_COUNTS];
};

extern user_namespace init_user_ns;
extern user_counts init_ucounts;
extern const struct ns_operations userns_operations;

static inline user_namespace* to_user_ns(ns_common* ns) { return container_of(ns, user_namespace, ns); }

extern "C" {
kuid_t make_kuid(user_namespace* ns, u32 uid);
kgid_t make_kgid(user_namespace* ns, u32 gid);
kprojid_t user_ns_map_project_id(user_namespace* ns, u32 projid);
u32 from_kuid(user_namespace* ns, kuid_t uid);
u32 from_kgid(user_namespace* ns, kgid_t gid);
u32 user_ns_unmap_project_id(user_namespace* ns, kprojid_t projid);
u32 id_map_down(id_map* map, u32 id);
u32 id_map_range_down(id_map* map, u32 id, u32 count);
u32 id_map_up(id_map* map, u32 id);
u32 id_map_range_up(id_map* map, u32 id, u32 count);

bool user_ns_is_ancestor(const user_namespace* ancestor, const user_namespace* ns);
bool current_in_userns(const user_namespace* ns);
bool user_ns_setgroups_permitted(user_namespace* ns);
int user_ns_create(cred* new_cred);
bool user_ns_sysctls_register(user_namespace* ns);
void user_ns_sysctls_unregister(user_namespace* ns);
int user_ns_unshare(unsigned long flags, cred** new_cred);
user_namespace* user_ns_get(user_namespace* ns);
void user_ns_put(user_namespace* ns);
void __put_user_ns(user_namespace* ns);

// Writes an id map from text (the body of the /proc "uid_map", "gid_map"
// and "projid_map" files); which is 0 uid, 1 gid, 2 project ids.  `opener`
// is the file opener's credentials.  Returns the length or an error.
long id_map_write_text(const cred* opener, user_namespace* ns, int which, const char* text, size_t len,
                       long long* pos);
long id_map_write(const cred* opener, user_namespace* ns, int which, user_ptr<const char> ubuf, size_t len,
                  long long* pos);
// Prints extent `index` of a map as the reader `viewer` sees it; false past
// the end.
bool id_map_show_line(user_namespace* ns, int which, const cred* viewer, u32 index, char* buf, size_t size);
long setgroups_write_text(user_namespace* ns, const char* text, size_t len, long long* pos);
const char* setgroups_show(user_namespace* ns);

user_counts* ucounts_get_or_alloc(user_namespace* ns, kuid_t uid);
user_counts* ucounts_lookup_get(user_namespace* ns, kuid_t uid);
bool ucounts_get(user_counts* uc);
void ucounts_put(user_counts* uc);
user_counts* ucounts_charge(user_namespace* ns, kuid_t uid, int kind);
void ucounts_uncharge(user_counts* uc, int kind);
long ucounts_rlimit_add(user_counts* uc, int kind, long n);
bool ucounts_rlimit_sub(user_counts* uc, int kind, long n);
long ucounts_rlimit_get(user_counts* uc, int kind, bool override);
void ucounts_rlimit_put(user_counts* uc, int kind);
bool ucounts_rlimit_over(user_counts* uc, int kind, unsigned long limit);
}

// The initial namespace's maps are the identity over 0..4294967294 and are
// never written, so its lookups give the id itself (4294967295, the
// invalid id, stays invalid) without a search.
static inline bool user_ns_maps_identity(const user_namespace* ns) { return ns == &init_user_ns; }

// An id as a namespace sees it, or the overflow id when it has no mapping
// there; in line, as the stat and ownership reports call it for every id.
static inline u32 from_kuid_munged(user_namespace* ns, kuid_t uid) {
    u32 u = user_ns_maps_identity(ns) ? uid : from_kuid(ns, uid);
    return u == (u32)-1 ? (u32)overflowuid : u;
}
static inline u32 from_kgid_munged(user_namespace* ns, kgid_t gid) {
    u32 g = user_ns_maps_identity(ns) ? gid : from_kgid(ns, gid);
    return g == (u32)-1 ? (u32)overflowgid : g;
}

