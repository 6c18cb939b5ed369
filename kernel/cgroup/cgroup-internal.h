// Control groups inside: hierarchies, cgroups, the cgroup sets tasks share,
// and what the core, the moves, the freezer, the statistics and the file
// systems share.
#pragma once

#include <orvex/cgroup.h>
#include <orvex/kernfs.h>
#include <orvex/list.h>
#include <orvex/mutex.h>
#include <orvex/ns_common.h>
#include <orvex/rwsem.h>
#include <orvex/spinlock.h>
#include <orvex/timer.h>
#include <orvex/types.h>
#include <orvex/workqueue.h>

struct seq_file;
struct user_namespace;
struct user_counts;

constexpr int CGROUP_MAX_HIERARCHIES = 16;
constexpr int CGROUP_LIMIT_MAX = 0x7fffffff;

// Root flags of a hierarchy.
enum : unsigned {
    CGRP_ROOT_NOPREFIX = 0x2,
    CGRP_ROOT_XATTR = 0x4,
    CGRP_ROOT_NS_DELEGATE = 0x8,
    CGRP_ROOT_FAVOR_DYNMODS = 0x10,
    CGRP_ROOT_CPUSET_V2_MODE = 0x10000,
    CGRP_ROOT_MEMORY_LOCAL_EVENTS = 0x20000,
    CGRP_ROOT_MEMORY_RECURSIVE_PROT = 0x40000,
    CGRP_ROOT_MEMORY_HUGETLB_ACCOUNTING = 0x80000,
    CGRP_ROOT_PIDS_LOCAL_EVENTS = 0x100000,
};

// State flags of a cgroup's own record, and the cgroup's flags.
enum : unsigned { CSS_NO_REF = 0x1, CSS_ONLINE = 0x2, CSS_RELEASED = 0x4, CSS_VISIBLE = 0x8 };
enum : unsigned { CGRP_NOTIFY_ON_RELEASE = 0x1, CGRP_CLONE_CHILDREN = 0x2, CGRP_FREEZE = 0x4, CGRP_FROZEN = 0x8 };

struct cgroup;
struct cgroup_hierarchy;

// A file whose changes pollers learn of, at most every 10 jiffies.
struct cgroup_notify_file {
    kernfs_node* kn;
    unsigned long notified_at;
    wheel_timer notify_timer;
};

struct cgroup_cpu_times {
    u64 utime, stime, sum_exec_runtime, ntime;
};

struct cgroup_stat_percpu {
    unsigned seq;
    cgroup_cpu_times bstat, last_bstat;
    cgroup_cpu_times subtree_bstat, last_subtree_bstat;
    cgroup_stat_percpu* updated_next;  // self while not queued
    cgroup* owner;
    cgroup* updated_children;
    cgroup* updated_sibling;
};

struct cgroup_freezer_state {
    int freeze_requested;
    int effective_freeze;
    int frozen_task_count;
    int frozen_descendant_count;
    unsigned freeze_time_seq;
    u64 freeze_start_ns;
    u64 frozen_ns;
};

struct cgroup_v1_idlist;

struct cgroup {
    // The cgroup's own state record.
    long refs;
    u64 serial_nr;
    unsigned self_flags;
    cgroup* parent;
    list_head children;
    list_head sibling;

    unsigned flags;
    int level;
    int depth_limit;
    int descendant_limit;
    int nr_descendants;
    int nr_dying_descendants;
    int nr_populated_csets;
    int nr_populated_domain_children;
    int nr_populated_threaded_children;
    int nr_threaded_children;
    int kill_generation;
    kernfs_node* kn;
    cgroup_notify_file procs_notify;
    cgroup_notify_file events_notify;
    list_head cset_links;
    cgroup* domain_cgroup;
    cgroup_freezer_state freezer;
    // Statistics.
    cgroup_cpu_times bstat, last_bstat, prev_cputime;
    cgroup_stat_percpu* rstat;
    // v1.
    list_head pidlists;
    mutex pidlist_mutex;
    work_struct release_agent_work;
    cgroup_hierarchy* root;
    work_struct release_work;
    cgroup** ancestors;  // by level; the last is the cgroup itself
};

struct cgroup_hierarchy {
    kernfs_hierarchy* kf_root;
    int hierarchy_id;
    unsigned flags;
    int nr_cgrps;
    list_head root_list;
    char release_agent_path[4096];
    char name[64];
    bool dying;
    long refs;  // v1: mounts being set up, which an unmount must not destroy under
    cgroup cgrp;  // the root cgroup
};

struct task_cgroup_set;

struct cgroup_set_link {
    task_cgroup_set* cset;
    cgroup* cgrp;
    list_head cset_link;  // in the cgroup's list of sets
    list_head cgrp_link;  // in the set's list of links
};

struct task_cgroup_set {
    long refcount;
    task_cgroup_set* domain_set;
    list_head tasks;
    list_head mg_tasks;
    list_head dying_tasks;
    list_head task_iters;  // walks standing in this set (cgroup_task_iter)
    list_head threaded_csets;
    list_head threaded_csets_node;
    list_head cgrp_links;
    cgroup* default_cgroup;
    // Migration.
    cgroup* mg_src_cgrp;
    cgroup* mg_dst_cgrp;
    task_cgroup_set* mg_dst_cset;
    list_head mg_src_preload_node;
    list_head mg_dst_preload_node;
    list_head mg_node;
    bool dead;
    list_head hlist;
};

struct cgroup_namespace {
    ns_common ns;
    user_namespace* user_ns;
    user_counts* ucounts;
    task_cgroup_set* root_cset;
};


// An interface file: its name, where it appears, the notification record
// it fills, and its handlers.
enum : unsigned {
    CFTYPE_ONLY_ON_ROOT = 0x1,
    CFTYPE_NOT_ON_ROOT = 0x2,
    CFTYPE_NS_DELEGATABLE = 0x4,
    CFTYPE_WORLD_WRITABLE = 0x10,
    CFTYPE_DEBUG = 0x20,
    CFTYPE_DFL_ONLY = 0x10000,
    CFTYPE_V1_ONLY = 0x20000,
};
struct kernfs_file_handle;
struct cgroup_file_type {
    const char* name;
    unsigned flags;
    size_t notify_offset;  // of a cgroup_notify_file in cgroup, or 0
    int (*seq_show)(seq_file* sf, cgroup* c);
    long (*write)(kernfs_file_handle* of, char* buf, size_t n);
    u64 (*read_u64)(cgroup* c);
    int (*write_u64)(cgroup* c, u64 v);
};

// The per-open context of an interface file: the opener's cgroup
// namespace and rights.
struct cred;
struct cgroup_file_ctx {
    cgroup_namespace* ns;
    const cred* opener;
};

extern cgroup_hierarchy cgrp_dfl_root;
extern task_cgroup_set initial_cgroup_set;
extern cgroup_namespace init_cgroup_ns;
extern mutex cgroup_tree_mutex;
extern spinlock_t css_set_lock;
extern list_head cgroup_roots;
extern bool cgrp_dfl_visible;
extern workqueue_struct* cgroup_offline_wq;
extern workqueue_struct* cgroup_release_wq;
extern workqueue_struct* cgroup_free_wq;
extern workqueue_struct* cgroup_pidlist_destroy_wq;
extern rw_semaphore cgroup_threadgroup_rwsem;
extern bool cgroup_favordynmods_used;

static inline bool cgroup_on_dfl(const cgroup* c) { return c->root == &cgrp_dfl_root; }
static inline bool cgroup_is_dead(const cgroup* c) { return !(c->self_flags & CSS_ONLINE); }
static inline bool cgroup_is_threaded(const cgroup* c) { return c->domain_cgroup != c; }
static inline cgroup* cgroup_parent(const cgroup* c) { return c->parent; }
bool cgroup_is_populated(const cgroup* c);
bool cgroup_is_valid_domain(const cgroup* c);
bool cgroup_is_thread_root(const cgroup* c);
bool cgroup_is_descendant(const cgroup* c, const cgroup* ancestor);
int cgroup_task_count(const cgroup* c);

task_cgroup_state* task_cgroups(task_struct* t);
task_cgroup_set* task_cset(task_struct* t);
cgroup* task_cgroup_on(task_struct* t, const cgroup_hierarchy* root);
cgroup* cset_cgroup_on(task_cgroup_set* cset, const cgroup_hierarchy* root);
void cgroup_get(cgroup* c);
void cgroup_put(cgroup* c);
void put_cset(task_cgroup_set* cset);
void get_cset(task_cgroup_set* cset);
task_cgroup_set* cgroup_set_find_or_create(task_cgroup_set* old, cgroup* target);
void cgroup_cset_move_task(task_struct* t, task_cgroup_set* from, task_cgroup_set* to, bool use_mg_tasks);

// Walks every task of a cgroup (threaded sets of a domain too when asked);
// fn returns false to stop.
void cgroup_for_each_task(cgroup* c, bool threaded, bool procs_only, bool (*fn)(task_struct*, void*), void* arg);
// The cgroup and its live descendants in pre-order; fn returns false to skip a subtree.
void cgroup_walk_pre(cgroup* c, bool (*fn)(cgroup*, void*), void* arg);

cgroup* cgroup_lock_live(kernfs_node* kn);
void cgroup_unlock_node(kernfs_node* kn);
cgroup* cgroup_of_kn(kernfs_node* kn);
void cgroup_notify(cgroup_notify_file* cfile);
int cgroup_path_ns(cgroup* c, char* buf, size_t len, cgroup_namespace* ns);
int cgroup_populate_files(cgroup* c, bool v1);

// Moves (cgroup_migrate.cpp).
int cgroup_move_tasks(cgroup* dst, task_struct* leader, bool threadgroup);
long cgroup_procs_file_write(kernfs_file_handle* of, char* buf, size_t n, bool threadgroup);
long cgroup_type_write(kernfs_file_handle* of, char* buf, size_t n);
task_struct* cgroup_move_start(char* buf, bool threadgroup, int* lock_mode);
void cgroup_move_finish(task_struct* t, int lock_mode);
int cgroup_attach_permission_check(cgroup* src, cgroup* dst, super_block* sb, bool threadgroup,
                                   cgroup_namespace* ns);

// Freezer (cgroup_freezer.cpp).
void cgroup_set_freeze(cgroup* c, bool freeze);
void cgroup_freezer_on_move(task_struct* t, cgroup* src, cgroup* dst);
void cgroup_freezer_inherit(cgroup* c, u64 now);
void cgroup_update_frozen(cgroup* c);
u64 cgroup_frozen_usec(cgroup* c);
void cgroup_freeze_task(task_struct* t, bool freeze);

// Statistics (cgroup_rstat.cpp).
int cgroup_stat_alloc(cgroup* c);
void cgroup_stat_free(cgroup* c);
void cgroup_stat_flush(cgroup* c);
int cgroup_cpu_stat_show(seq_file* sf, cgroup* c);

// File systems and namespaces (cgroup_fs.cpp).
bool cgroup_sb_is_dfl(const super_block* sb);
bool cgroup_sb_is_v1(const super_block* sb);
void cgroup_root_init(cgroup_hierarchy* root, cgroup** ancestors);
void cgroup_init_early();
int cgroup_add_files(cgroup* c, const struct cgroup_file_type* files, unsigned count);
int cgroup_mkdir(kernfs_node* parent_kn, const char* name, u16 mode);
int cgroup_rmdir(kernfs_node* kn);
int cgroup_v1_files_populate(cgroup* c);
void cgroup_v1_release_check(cgroup* c);
void cgroup_v1_pidlists_destroy(cgroup* c);
int cgroup_v1_hierarchy_link_sets(cgroup_hierarchy* root);
void cgroup_v1_hierarchy_unlink(cgroup_hierarchy* root);
// Frees an unlinked hierarchy once no removed cgroup of it is left.
void cgroup_v1_hierarchy_free(cgroup_hierarchy* root);
struct dentry;
int cgroup_v1_task_states(u64* counts, dentry* d);
