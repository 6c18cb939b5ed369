// The common record every namespace embeds, the namespace ids and the
// ordered indexes in which every live namespace is found.
#pragma once

#include <orvex/atomic.h>
#include <orvex/list.h>
#include <orvex/rbtree.h>
#include <orvex/refcount.h>
#include <orvex/types.h>
#include <orvex/user_ptr.h>

struct ns_common;
struct task_struct;
struct setns_request;
struct user_namespace;

// The operations of a namespace type (slot order fixed).
struct ns_operations {
    const char* name;
    const char* real_ns_name;
    ns_common* (*get)(task_struct* task);
    void (*put)(ns_common* ns);
    int (*install)(setns_request* set, ns_common* ns);
    user_namespace* (*owner)(ns_common* ns);
    ns_common* (*get_parent)(ns_common* ns);
};

// One membership in an ordered index: tree node and list link.
struct ns_tree_link {
    rb_tree_node node;
    list_head entry;
};

// An index: tree by id plus a list in the same order.
struct ns_tree {
    rb_tree_root root;
    list_head list;
};

struct ns_common {
    refcount_t count;
    u32 ns_type;
    void* stashed;
    const ns_operations* ops;
    unsigned int inum;
    u64 ns_id;
    atomic_t active;
    ns_tree_link in_all;
    ns_tree_link in_type;
    ns_tree_link in_owner;
    ns_tree owned;
};

// The head every namespace starts with, by the name the file code uses.
using ns_common_rec = ns_common;

// Namespace ids up to this one belong to the static initial namespaces,
// which are never reference counted.
#define NS_LAST_INIT_ID 8
static inline bool ns_is_initial(const ns_common* ns) { return ns->ns_id && ns->ns_id <= NS_LAST_INIT_ID; }

// Clone flags of the namespace types.
#define clone_new_time_ns 0x00000080u
#define clone_new_mount_ns 0x00020000u
#define clone_new_cgroup_ns 0x02000000u
#define clone_new_uts_ns 0x04000000u
#define clone_new_ipc_ns 0x08000000u
#define clone_new_user_ns 0x10000000u
#define clone_new_pid_ns 0x20000000u
#define clone_new_net_ns 0x40000000u
#define CLONE_NS_ALL 0x7e020080u

// Inode numbers of the initial namespaces.
#define PROC_IPC_INIT_INO 0xEFFFFFFFu
#define PROC_UTS_INIT_INO 0xEFFFFFFEu
#define PROC_USER_INIT_INO 0xEFFFFFFDu
#define PROC_PID_INIT_INO 0xEFFFFFFCu
#define PROC_CGROUP_INIT_INO 0xEFFFFFFBu
#define PROC_TIME_INIT_INO 0xEFFFFFFAu
#define PROC_NET_INIT_INO 0xEFFFFFF9u
#define PROC_MNT_INIT_INO 0xEFFFFFF8u

// Static initialiser of the common part of an initial namespace.
#define NS_COMMON_INIT(var, type, ops_, ino, id)                                 \
    {REFCOUNT_INIT(1), (type), nullptr, (ops_), (ino), (id), ATOMIC_INIT(1),     \
     {{}, LIST_HEAD_INIT((var).in_all.entry)}, {{}, LIST_HEAD_INIT((var).in_type.entry)}, \
     {{}, LIST_HEAD_INIT((var).in_owner.entry)}, {{}, LIST_HEAD_INIT((var).owned.list)}}

extern "C" {
int ns_common_setup(ns_common* ns, u32 type, const ns_operations* ops, unsigned int inum);
void ns_common_assign_id(ns_common* ns, u64 id);
void ns_common_release_inum(ns_common* ns);
void ns_tree_insert(ns_common* ns);
void ns_tree_erase(ns_common* ns);
ns_common* ns_tree_lookup(u64 id, u32 type);
ns_common* ns_tree_lookup_in_type(u64 id, u32 type);
ns_common* ns_tree_adjacent(ns_common* ns, bool previous);
ns_common* ns_owner_common(ns_common* ns);
void ns_active_ref_take_chain(ns_common* ns);
void ns_active_ref_drop_chain(ns_common* ns);
void ns_tree_write_begin();
void ns_tree_write_end();
// A reference unless the count is already 0 (initial namespaces need none).
bool ns_ref_get_not_zero(ns_common* ns);
long sys_list_namespaces(user_ptr<const void> ureq, user_ptr<u64> ids, unsigned long count, unsigned int flags);
}
