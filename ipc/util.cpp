// The common core of the System V IPC objects: identifiers made of an
// index and a sequence number, lookup by key with the create and exclusive
// rules, permissions, the user-visible permission records, and the
// per-kind tables.
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/ipc.h>
#include <orvex/jhash.h>
#include <orvex/kernel.h>
#include <orvex/moduleparam.h>
#include <orvex/nsproxy.h>
#include <orvex/pid.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/user_namespace.h>

// These three change together: ipc_mni must equal 1 << ipc_mni_shift (32768 is 1 << 15, 16777216
// is 1 << 24), or the index would spill into the sequence bits of an identifier.
int ipc_mni = 32768;
int ipc_mni_shift = 15;
int ipc_min_cycle = 16;

static int ipcmni_extend_setup(char*) {
    ipc_mni = 16777216;
    ipc_mni_shift = 24;
    ipc_min_cycle = 256;
    printk(KERN_INFO "IPCMNI extended to %d.\n", ipc_mni);
    return 1;
}
__setup("ipcmni_extend", ipcmni_extend_setup);

// Keeps identifiers positive. With a shift of 15 the limit is 65535, so the largest identifier is
// (65534 << 15) + 32767 = 2147450879, which still fits an int; with a shift of 24 only 127
// sequence numbers remain.
static int ipc_seq_limit() { return 2147483647 >> ipc_mni_shift; }

static u32 ipc_key_hash(const void* data, u32 len, u32 seed) { return jhash(data, len, seed); }

static const rhashtable_config ipc_kht_params = {
    .key_len = sizeof(int),
    .key_offset = offsetof(ipc_object_perm, key),
    .head_offset = offsetof(ipc_object_perm, khtnode),
    .automatic_shrinking = true,
    .hashfn = ipc_key_hash,
};

ipc_namespace_record* current_ipc_ns() { return current->nsproxy->ipc_ns; }

// Returns a counted reference that the caller has to drop; going through the group leader gives
// every thread of a process the same pid.
pid* ipc_current_tgid_ref() { return pid_get(task_pid(current->group_leader)); }

void ipc_id_table_init(ipc_id_table* ids) {
    ids->in_use = 0;
    ids->seq = 0;
    init_rwsem(&ids->rwsem);
    rhashtable_init(&ids->key_ht, &ipc_kht_params);
    idr_init(&ids->ipcs_idr);
    ids->max_idx = -1;
    // Starting at -1 makes the first index, 0, count as an advance in ipc_id_add, so the sequence
    // stays 0 for the first object.
    ids->last_idx = -1;
}

void ipc_id_table_destroy(ipc_id_table* ids) {
    idr_destroy(&ids->ipcs_idr);
    rhashtable_destroy(&ids->key_ht);
}

// Publishes obj and returns its index with the object locked and the RCU read section open; the
// caller ends both. A negative result leaves neither held. The table's counters are plain fields,
// so the caller must hold ids->rwsem for writing, as ipc_get does around create.
int ipc_id_add(ipc_id_table* ids, ipc_object_perm* obj, int limit) {
    refcount_set(&obj->refcount, 1);
    if (ids->in_use >= min(limit, ipc_mni)) return -ENOSPC;
    spin_lock_init(&obj->lock);
    // Until the object is complete a lookup by identifier misses it (its
    // sequence is out of range) and one by index finds it removed.
    obj->deleted = true;
    obj->seq = 0xffff;
    obj->id = -1;
    // Cycling through more slots than are in use delays the reuse of an index: 4 objects give a
    // range of 16, 100 objects give 150, and ipc_mni caps it.
    int range = min(ipc_mni, max(ipc_min_cycle, ids->in_use * 3 / 2));
    int idx = idr_alloc_cyclic(&ids->ipcs_idr, obj, 0, range, GFP_KERNEL);
    if (idx < 0) return idx;
    rcu_read_lock();
    ipc_lock_object(obj);
    obj->uid = obj->cuid = current_euid();
    obj->gid = obj->cgid = current_egid();
    // An index not above the last one means the cycle wrapped, so the sequence moves on and a
    // reused index yields a new identifier: after index 15, index 0 with sequence 1 becomes 32768
    // instead of 0.
    if (idx <= ids->last_idx) {
        ids->seq++;
        if (ids->seq >= ipc_seq_limit()) ids->seq = 0;
    }
    ids->last_idx = idx;
    obj->seq = ids->seq;
    obj->id = (obj->seq << ipc_mni_shift) + idx;
    obj->deleted = false;
    if (obj->key != IPC_PRIVATE) {
        int err = rhashtable_insert_fast(&ids->key_ht, &obj->khtnode, ipc_kht_params);
        if (err) {
            idr_remove(&ids->ipcs_idr, (u32)idx);
            // A task that found the object by index may be waiting for its lock, and this mark
            // tells it the object is gone.
            obj->deleted = true;
            ipc_unlock_object(obj);
            rcu_read_unlock();
            return err;
        }
    }
    ids->in_use++;
    if (idx > ids->max_idx) ids->max_idx = idx;
    return idx;
}

void ipc_id_remove(ipc_id_table* ids, ipc_object_perm* obj) {
    int idx = ipcid_to_idx(obj->id);
    idr_remove(&ids->ipcs_idr, (u32)idx);
    if (obj->key != IPC_PRIVATE) rhashtable_remove_fast(&ids->key_ht, &obj->khtnode, ipc_kht_params);
    ids->in_use--;
    obj->deleted = true;
    if (idx == ids->max_idx) {
        // Only removing the highest index moves the maximum; the scan goes down to the next used
        // slot and ends at -1 if the table is empty.
        int i = idx - 1;
        while (i >= 0 && !idr_find(&ids->ipcs_idr, (u32)i)) i--;
        ids->max_idx = i;
    }
}

void ipc_key_make_private(ipc_id_table* ids, ipc_object_perm* obj) {
    if (obj->key == IPC_PRIVATE) return;
    // Unhash before changing the key, since the hash table finds the bucket from it. The
    // identifier keeps working, and ipc_id_remove later skips the hash step because the key is
    // private.
    rhashtable_remove_fast(&ids->key_ht, &obj->khtnode, ipc_kht_params);
    obj->key = IPC_PRIVATE;
}

ipc_object_perm* ipc_lookup_index(ipc_id_table* ids, int id) {
    ipc_object_perm* obj = (ipc_object_perm*)idr_find(&ids->ipcs_idr, (u32)ipcid_to_idx(id));
    return obj ? obj : (ipc_object_perm*)ERR_PTR(-EINVAL);
}

ipc_object_perm* ipc_lookup_id(ipc_id_table* ids, int id) {
    ipc_object_perm* obj = ipc_lookup_index(ids, id);
    if (IS_ERR(obj)) return obj;
    // Rejects a stale identifier whose slot was reused: with a shift of 15, identifier 5 has
    // sequence 0, but the slot's new object may be 32773, with sequence 1.
    if (ipcid_to_seqx(id) != obj->seq) return (ipc_object_perm*)ERR_PTR(-EINVAL);
    return obj;
}

// Folds the user, group and other bits of flag into one request, then tests it against a single
// class of the mode; an owner is never judged by the group or other bits. A group member asking
// 0600 of mode 0640 requests 6, is granted 4, and needs CAP_IPC_OWNER for the missing 2.
int ipc_permission_check(ipc_namespace_record* ns, ipc_object_perm* obj, int flag) {
    int requested = (flag >> 6 | flag >> 3 | flag) & 7;
    int granted = obj->mode;
    kuid_t euid = current_euid();
    if (euid == obj->cuid || euid == obj->uid)
        granted >>= 6;
    else if (in_group_p(obj->cgid) || in_group_p(obj->gid))
        granted >>= 3;
    if ((requested & ~granted & 7) && !ns_capable(ns->user_ns, CAP_IPC_OWNER)) return -1;
    return 0;
}

int ipc_get(ipc_namespace_record* ns, ipc_id_table* ids, const ipc_get_ops* ops, ipc_get_params* params) {
    int err;
    // Held across both lookup and create, so two callers with the same new key cannot each create
    // an object.
    down_write(&ids->rwsem);
    if (params->key == IPC_PRIVATE) {
        err = ops->create(ns, params);
        up_write(&ids->rwsem);
        return err;
    }
    rcu_read_lock();
    ipc_object_perm* obj = (ipc_object_perm*)rhashtable_lookup_fast(&ids->key_ht, &params->key, ipc_kht_params);
    if (!obj) {
        rcu_read_unlock();
        err = (params->flags & IPC_CREAT) ? ops->create(ns, params) : -ENOENT;
    } else {
        ipc_lock_object(obj);
        if ((params->flags & (IPC_CREAT | IPC_EXCL)) == (IPC_CREAT | IPC_EXCL)) {
            err = -EEXIST;
        } else {
            err = ops->more_checks ? ops->more_checks(obj, params) : 0;
            if (!err && ipc_permission_check(ns, obj, params->flags)) err = -EACCES;
            if (!err && ops->associate) err = ops->associate(obj, params->flags);
            if (!err) err = obj->id;
        }
        ipc_unlock_object(obj);
        rcu_read_unlock();
    }
    up_write(&ids->rwsem);
    return err;
}

ipc_object_perm* ipc_ctl_obtain_check(ipc_namespace_record* ns, ipc_id_table* ids, int id) {
    ipc_object_perm* obj = ipc_lookup_id(ids, id);
    if (IS_ERR(obj)) return obj;
    kuid_t euid = current_euid();
    if (euid == obj->cuid || euid == obj->uid || ns_capable(ns->user_ns, CAP_SYS_ADMIN)) return obj;
    return (ipc_object_perm*)ERR_PTR(-EPERM);
}

// On success returns with ids->rwsem held for writing and the RCU read section open, both for the
// caller to release; the object itself is not locked. On an error both are already released.
ipc_object_perm* ipc_ctl_obtain_down(ipc_namespace_record* ns, ipc_id_table* ids, int id) {
    down_write(&ids->rwsem);
    rcu_read_lock();
    ipc_object_perm* p = ipc_ctl_obtain_check(ns, ids, id);
    if (IS_ERR(p)) {
        rcu_read_unlock();
        up_write(&ids->rwsem);
    }
    return p;
}

int ipc_max_idx_result(ipc_id_table* ids) {
    if (ids->in_use == ipc_mni) return ipc_mni - 1;
    return ids->max_idx < 0 ? 0 : ids->max_idx;
}

void ipc_perm_to_user(ipc_object_perm* obj, ipc64_perm_user* out) {
    user_namespace* ns = current_user_ns();
    *out = {};
    out->key = obj->key;
    out->uid = from_kuid_munged(ns, obj->uid);
    out->gid = from_kgid_munged(ns, obj->gid);
    out->cuid = from_kuid_munged(ns, obj->cuid);
    out->cgid = from_kgid_munged(ns, obj->cgid);
    out->mode = obj->mode;
    out->seq = obj->seq;
}

void ipc_perm_from_old_user(const ipc_old_perm_user* in, ipc64_perm_user* out) {
    out->uid = in->uid;
    out->gid = in->gid;
    out->mode = in->mode;
}

void ipc_perm_to_old_user(ipc_object_perm* obj, ipc_old_perm_user* out) {
    ipc64_perm_user p;
    ipc_perm_to_user(obj, &p);
    *out = {};
    out->key = p.key;
    out->uid = p.uid;
    out->gid = p.gid;
    out->cuid = p.cuid;
    out->cgid = p.cgid;
    out->mode = p.mode;
    out->seq = (u16)p.seq;
}

int ipc_perm_update(const ipc64_perm_user* in, ipc_object_perm* obj) {
    kuid_t uid = make_kuid(current_user_ns(), in->uid);
    kgid_t gid = make_kgid(current_user_ns(), in->gid);
    // Both ids are checked before the first store, so a failure leaves the object unchanged.
    if (!uid_valid(uid) || !gid_valid(gid)) return -EINVAL;
    obj->uid = uid;
    obj->gid = gid;
    obj->mode = (u16)((obj->mode & ~0777) | (in->mode & 0777));
    return 0;
}

int ipc_cmd_version(int* cmd) {
    if (*cmd & IPC_64) {
        *cmd &= ~IPC_64;
        return IPC_64;
    }
    return 0;
}

bool ipc_ref_get_not_zero(ipc_object_perm* obj) { return refcount_inc_not_zero(&obj->refcount); }

void ipc_ref_put(ipc_object_perm* obj, void (*free_fn)(rcu_head* head)) {
    // Freeing waits for a grace period, because readers that found the object under RCU may still
    // be looking at it.
    if (refcount_dec_and_test(&obj->refcount)) call_rcu(&obj->rcu, free_fn);
}

void ipc_ids_free_all(ipc_namespace_record* ns, ipc_id_table* ids,
                      void (*remove)(ipc_namespace_record* ns, ipc_object_perm* obj)) {
    down_write(&ids->rwsem);
    // Copied up front, because ipc_id_remove lowers ids->in_use and the loop bound must not shrink
    // as objects go.
    int in_use = ids->in_use;
    for (int total = 0, next = 0; total < in_use && next < ipc_mni; next++) {
        rcu_read_lock();
        ipc_object_perm* obj = (ipc_object_perm*)idr_find(&ids->ipcs_idr, (u32)next);
        if (!obj) {
            rcu_read_unlock();
            continue;
        }
        ipc_lock_object(obj);
        remove(ns, obj);  // unlocks the object and leaves the read section
        total++;
    }
    up_write(&ids->rwsem);
}
