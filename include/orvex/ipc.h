// System V IPC: the permission header of every object, the per-kind
// identifier tables, the IPC namespace with its limits, and the entry
// points that process creation, exit and the namespace code call.
#pragma once

#include <orvex/idr.h>
#include <orvex/list.h>
#include <orvex/llist.h>
#include <orvex/ns_common.h>
#include <orvex/user_ptr.h>
#include <orvex/rcupdate.h>
#include <orvex/refcount.h>
#include <orvex/rhashtable.h>
#include <orvex/rwsem.h>
#include <orvex/spinlock.h>
#include <orvex/sysctl.h>
#include <orvex/types.h>
#include <orvex/uidgid.h>

struct task_struct;
struct user_namespace;
struct user_counts;
struct seq_file;

// Flags shared by the three kinds.
#define IPC_CREAT 0x200
#define IPC_EXCL 0x400
#define IPC_NOWAIT 0x800
#define IPC_PRIVATE 0

// Control commands shared by the three kinds.
#define IPC_RMID 0
#define IPC_SET 1
#define IPC_STAT 2
#define IPC_INFO 3
#define IPC_64 0x100

// The header every IPC object starts with.
struct ipc_object_perm {
    bool deleted;
    int id;
    int key;
    kuid_t uid, gid;
    kuid_t cuid, cgid;
    u16 mode;
    u16 seq;
    void* security;
    rhash_head khtnode;
    rcu_head rcu;
    refcount_t refcount;
    spinlock_t lock;  // the object lock
};

// One table of objects of a kind within a namespace.
struct ipc_id_table {
    int in_use;
    u16 seq;
    rw_semaphore rwsem;
    idr ipcs_idr;
    int max_idx;
    int last_idx;
    rhashtable key_ht;
};

enum { IPC_SEM_IDS = 0, IPC_MSG_IDS = 1, IPC_SHM_IDS = 2 };

struct ipc_namespace_record {
    ipc_id_table ids[3];
    int semmsl, semmns, semopm, semmni;
    int used_sems;
    int msgmax, msgmnb, msgmni;
    u64 msg_bytes;  // bytes queued in every queue
    u64 msg_hdrs;   // messages queued in every queue
    unsigned long shmmax, shmall, shm_tot;
    int shmmni;
    int shm_rmid_forced;
    sysctl_set sysctls;
    sysctl_table_head* sysctls_head;
    user_namespace* user_ns;
    user_counts* ucounts;
    ns_common ns;
    llist_node free_link;
};

extern ipc_namespace_record ipc_ns_initial;
extern const ns_operations ipcns_operations;

static inline ipc_namespace_record* to_ipc_ns(ns_common* ns) { return container_of(ns, ipc_namespace_record, ns); }

// The parameters of a get call.
struct ipc_get_params {
    int key;
    int flags;
    union {
        size_t size;  // shared memory
        int nsems;    // semaphores
    };
};

// The kind's part of a get call.
struct ipc_get_ops {
    int (*create)(ipc_namespace_record* ns, ipc_get_params* params);
    int (*associate)(ipc_object_perm* obj, int flags);
    int (*more_checks)(ipc_object_perm* obj, ipc_get_params* params);
};

// ---- identifiers and permissions ----
extern int ipc_mni;
extern int ipc_mni_shift;
extern int ipc_min_cycle;

static inline int ipcid_to_idx(int id) { return id & ((1 << ipc_mni_shift) - 1); }
static inline int ipcid_to_seqx(int id) { return id >> ipc_mni_shift; }

void ipc_id_table_init(ipc_id_table* ids);
void ipc_id_table_destroy(ipc_id_table* ids);
int ipc_id_add(ipc_id_table* ids, ipc_object_perm* obj, int limit);
void ipc_id_remove(ipc_id_table* ids, ipc_object_perm* obj);
void ipc_key_make_private(ipc_id_table* ids, ipc_object_perm* obj);
ipc_object_perm* ipc_lookup_index(ipc_id_table* ids, int id);
ipc_object_perm* ipc_lookup_id(ipc_id_table* ids, int id);
int ipc_get(ipc_namespace_record* ns, ipc_id_table* ids, const ipc_get_ops* ops, ipc_get_params* params);
int ipc_permission_check(ipc_namespace_record* ns, ipc_object_perm* obj, int flag);
ipc_object_perm* ipc_ctl_obtain_check(ipc_namespace_record* ns, ipc_id_table* ids, int id);
// The owner-checked object of an IPC_SET or IPC_RMID, with the table's
// rwsem held for writing and the RCU read lock taken; on error neither.
ipc_object_perm* ipc_ctl_obtain_down(ipc_namespace_record* ns, ipc_id_table* ids, int id);
int ipc_max_idx_result(ipc_id_table* ids);
bool ipc_ref_get_not_zero(ipc_object_perm* obj);
void ipc_ref_put(ipc_object_perm* obj, void (*free_fn)(rcu_head* head));
void ipc_ids_free_all(ipc_namespace_record* ns, ipc_id_table* ids,
                      void (*remove)(ipc_namespace_record* ns, ipc_object_perm* obj));
int ipc_cmd_version(int* cmd);
static inline void ipc_lock_object(ipc_object_perm* p) { spin_lock(&p->lock); }
static inline void ipc_unlock_object(ipc_object_perm* p) { spin_unlock(&p->lock); }
static inline bool ipc_valid_object(ipc_object_perm* p) { return !p->deleted; }

// The user-visible permission records (new 48 bytes, old 28 bytes), as
// the kernel reads and writes them.
struct ipc64_perm_user {
    s32 key;
    u32 uid, gid, cuid, cgid;
    u32 mode;
    u32 seq;
    u32 pad[5];
};
static_assert(sizeof(ipc64_perm_user) == 48);
struct ipc_old_perm_user {
    s32 key;
    u32 uid, gid, cuid, cgid;
    u32 mode;
    u16 seq;
    u16 pad;
};
static_assert(sizeof(ipc_old_perm_user) == 28);
void ipc_perm_to_user(ipc_object_perm* obj, ipc64_perm_user* out);
void ipc_perm_to_old_user(ipc_object_perm* obj, ipc_old_perm_user* out);
// The fields IPC_SET takes from an old-form request.
void ipc_perm_from_old_user(const ipc_old_perm_user* in, ipc64_perm_user* out);
int ipc_perm_update(const ipc64_perm_user* in, ipc_object_perm* obj);

// A reference on the current task's thread-group pid.
struct pid;
pid* ipc_current_tgid_ref();

// The namespace of the current task.
ipc_namespace_record* current_ipc_ns();

// ---- namespaces ----
ipc_namespace_record* ipc_ns_create(unsigned long flags, user_namespace* user_ns, ipc_namespace_record* old);
ipc_namespace_record* ipc_ns_get(ipc_namespace_record* ns);
extern "C" {
ipc_namespace_record* ipc_ns_copy(unsigned long flags, user_namespace* user_ns, ipc_namespace_record* old);
void ipc_ns_put(ipc_namespace_record* ns);
}

// ---- the kinds (ipc/msg.cpp, ipc/sem.cpp, ipc/shm.cpp) ----
void msg_ns_init(ipc_namespace_record* ns);
void msg_ns_exit(ipc_namespace_record* ns);
void sem_ns_init(ipc_namespace_record* ns);
void sem_ns_exit(ipc_namespace_record* ns);
void shm_ns_init(ipc_namespace_record* ns);
void shm_ns_exit(ipc_namespace_record* ns);
void shm_destroy_orphans(ipc_namespace_record* ns);
struct pid_namespace;
// The pid namespace of the reader of a /proc/sysvipc file.
pid_namespace* sysvipc_reader_pid_ns(seq_file* s);
// The user namespace of the credentials the /proc/sysvipc file was opened
// with: owners are shown as the opener sees them, whoever reads later.
user_namespace* sysvipc_opener_user_ns(seq_file* s);
int sysvipc_msg_proc_show(seq_file* s, ipc_object_perm* obj);
int sysvipc_sem_proc_show(seq_file* s, ipc_object_perm* obj);
int sysvipc_shm_proc_show(seq_file* s, ipc_object_perm* obj);

long ksys_msgget(int key, int flags);
long ksys_msgsnd(int id, user_ptr<const void> ubuf, long size, int flags);
long ksys_msgrcv(int id, user_ptr<void> ubuf, long size, long type, int flags);
long ksys_msgctl(int id, int cmd, user_ptr<void> ubuf, int version);
long ksys_semget(int key, int nsems, int flags);
struct timespec64;
long ksys_semtimedop(int id, user_ptr<const void> usops, unsigned nsops, const timespec64* timeout);
long ksys_semctl(int id, int semnum, int cmd, unsigned long arg, int version);
long ksys_shmget(int key, size_t size, int flags);
long ksys_shmctl(int id, int cmd, user_ptr<void> ubuf, int version);
long shm_detach(unsigned long addr);
long shm_attach(int id, unsigned long addr, int flags, unsigned long* result, unsigned long align);

// ---- process hooks ----
struct sem_undo_list;
extern "C" {
int sem_undo_share_on_fork(unsigned long clone_flags, task_struct* t);
void sem_undo_release_on_exit(task_struct* t);
void shm_exit_task(task_struct* t);
// The names process creation and exit call them by.
int sem_undo_share(unsigned long clone_flags, task_struct* t);
void shm_release_on_exit(task_struct* t);
}
