// Credentials: a task's identity for permission checks.  Records are
// immutable once installed; changes copy the current record with
// prepare_creds, edit the copy and install it with cred_install_new.
#pragma once

#include <orvex/atomic.h>
#include <orvex/capability.h>
#include <orvex/rcupdate.h>
#include <orvex/types.h>
#include <orvex/uidgid.h>

struct task_struct;
struct user_namespace;
struct user_counts;
struct user_record;
struct key_record;

// Supplementary groups, sorted ascending once published.
struct group_list {
    atomic_t usage;
    int ngroups;
    kgid_t gid[];
};

#define NGROUPS_MAX 65536

struct cred {
    atomic_t usage;
    kuid_t uid;
    kgid_t gid;
    kuid_t suid;
    kgid_t sgid;
    kuid_t euid;
    kgid_t egid;
    kuid_t fsuid;
    kgid_t fsgid;
    unsigned securebits;
    kernel_cap_t cap_inheritable;
    kernel_cap_t cap_permitted;
    kernel_cap_t cap_effective;
    kernel_cap_t cap_bset;
    kernel_cap_t cap_ambient;
    unsigned char jit_keyring;
    key_record* session_keyring;
    key_record* process_keyring;
    key_record* thread_keyring;
    key_record* request_key_auth;
    user_record* user;
    user_namespace* user_ns;
    user_counts* ucounts;
    group_list* group_info;
    // The first word doubles as the flag that allows freeing without
    // waiting for readers (non-zero).
    rcu_head rcu;
};

extern cred init_cred;
extern group_list init_groups;

extern "C" {
cred* prepare_creds();
int cred_install_new(cred* new_cred);
void cred_discard_new(cred* new_cred);
cred* prepare_kernel_cred(task_struct* task);
cred* cred_prepare_for_exec();
cred* cred_alloc_blank_record();
int cred_copy_for_clone(task_struct* task, unsigned long clone_flags);
int cred_refresh_ucounts(cred* new_cred);
const cred* get_task_cred(task_struct* task);
void cred_put_many(const cred* c, int n);
void __put_cred(cred* c);
void cred_release_of_task(task_struct* task);
int cred_fscmp(const cred* a, const cred* b);

// Supplementary groups.
group_list* groups_alloc(int count);
void groups_free(group_list* list);
void groups_sort(group_list* list);
bool group_list_search(const group_list* list, kgid_t gid);
bool in_group_p(kgid_t gid);
bool in_egroup_p(kgid_t gid);
void group_list_set(cred* c, group_list* list);
int group_list_set_current(group_list* list);
bool setgroups_allowed();

// True when the current task's effective user and group ids equal its
// real ones.
bool current_cred_effective_is_real();
// The effective user id of the current task.
unsigned int current_euid_get();
}

static inline void cred_put(const cred* c) { cred_put_many(c, 1); }
static inline const cred* get_cred(const cred* c) {
    atomic_fetch_add(1, &const_cast<cred*>(c)->usage);
    return c;
}
static inline void get_group_info(group_list* g) { atomic_fetch_add(1, &g->usage); }
static inline void put_group_info(group_list* g) {
    if (atomic_fetch_add(-1, &g->usage) == 1) groups_free(g);
}

// Runs the current task on other credentials until they are put back:
// returns the ones it had.
const cred* cred_override(const cred* c);
void cred_revert(const cred* old);

// The current task's effective (subjective) credentials.
#define current_cred() (current->cred)
#define current_real_cred() (current->real_cred)
#define current_user_ns() (current_cred()->user_ns)
#define current_uid() (current_cred()->uid)
#define current_euid() (current_cred()->euid)
#define current_fsuid() (current_cred()->fsuid)
#define current_fsgid() (current_cred()->fsgid)
#define current_gid() (current_cred()->gid)
#define current_egid() (current_cred()->egid)
