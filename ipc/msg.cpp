// System V message queues: typed messages in FIFO order, sent and received
// by type selection, with blocking senders and receivers and a direct
// hand-over of a new message to a waiting receiver.
#include <asm/barrier.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/ipc.h>
#include <orvex/kernel.h>
#include <orvex/pid.h>
#include <orvex/pid_namespace.h>
#include <orvex/sched.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/timekeeping.h>
#include <orvex/uaccess.h>
#include <orvex/user_namespace.h>

#define MSG_NOERROR 0x1000
#define MSG_EXCEPT 0x2000
#define MSG_COPY 0x4000
#define MSG_STAT 11
#define MSG_INFO 12
#define MSG_STAT_ANY 13
#define LONG_MAX_VALUE 0x7fffffffL

struct msg_segment {
    msg_segment* next;
};

struct msg_record {
    list_head m_list;
    long mtype;
    size_t size;
    msg_segment* next;
    void* security;
};

static constexpr size_t DATALEN_MSG = 4096 - sizeof(msg_record);
static constexpr size_t DATALEN_SEG = 4096 - sizeof(msg_segment);
static_assert(DATALEN_MSG == 4072 && DATALEN_SEG == 4092);

struct msg_queue_record {
    ipc_object_perm q_perm;
    s64 stime, rtime, ctime;
    unsigned long cbytes, qnum, qbytes;
    pid* lspid;
    pid* lrpid;
    list_head messages;
    list_head receivers;
    list_head senders;
};

enum msg_mode { SEARCH_ANY, SEARCH_EQUAL, SEARCH_NOTEQUAL, SEARCH_LESSEQUAL };

struct msg_receiver {
    list_head r_list;
    task_struct* task;
    int mode;
    long type;
    long max_size;
    msg_record* result;  // a message, or an error pointer; -EAGAIN while waiting
};

struct msg_sender {
    list_head list;
    task_struct* task;
    size_t size;
};

static ipc_id_table* msg_ids(ipc_namespace_record* ns) { return &ns->ids[IPC_MSG_IDS]; }
static msg_queue_record* msq_of(ipc_object_perm* p) { return container_of(p, msg_queue_record, q_perm); }

// The "msg_msg" size classes of first blocks (their user-copy window is
// the text after the record), made at boot.
static kmalloc_bucket_set* msg_buckets;

// ---- messages ----

static void msg_free(msg_record* m) {
    msg_segment* seg = m->next;
    kfree(m);
    while (seg) {
        msg_segment* next = seg->next;
        kfree(seg);
        seg = next;
    }
}

static msg_record* msg_load(user_ptr<const char> src, size_t len) {
    size_t alen = min(len, DATALEN_MSG);
    msg_record* m = (msg_record*)__kmalloc_buckets_node_noprof(msg_buckets, sizeof(msg_record) + alen,
                                                                GFP_KERNEL_ACCOUNT, -1);
    if (!m) return (msg_record*)ERR_PTR(-ENOMEM);
    m->next = nullptr;
    m->security = nullptr;
    if (copy_from_user(m + 1, src, alen)) {
        msg_free(m);
        return (msg_record*)ERR_PTR(-EFAULT);
    }
    len -= alen;
    src += alen;
    msg_segment** pseg = &m->next;
    while (len > 0) {
        alen = min(len, DATALEN_SEG);
        msg_segment* seg = (msg_segment*)kmalloc(sizeof(msg_segment) + alen, GFP_KERNEL_ACCOUNT);
        if (!seg) {
            msg_free(m);
            return (msg_record*)ERR_PTR(-ENOMEM);
        }
        seg->next = nullptr;
        *pseg = seg;
        if (copy_from_user(seg + 1, src, alen)) {
            msg_free(m);
            return (msg_record*)ERR_PTR(-EFAULT);
        }
        pseg = &seg->next;
        len -= alen;
        src += alen;
    }
    return m;
}

static int msg_store(user_ptr<char> dst, msg_record* m, size_t len) {
    size_t alen = min(len, DATALEN_MSG);
    if (copy_to_user(dst, m + 1, alen)) return -EFAULT;
    len -= alen;
    dst += alen;
    for (msg_segment* seg = m->next; seg && len; seg = seg->next) {
        alen = min(len, DATALEN_SEG);
        if (copy_to_user(dst, seg + 1, alen)) return -EFAULT;
        len -= alen;
        dst += alen;
    }
    return 0;
}

// ---- queues ----

static void msg_queue_free_rcu(rcu_head* head) {
    kfree(container_of(head, msg_queue_record, q_perm.rcu));
}

static int msg_queue_create(ipc_namespace_record* ns, ipc_get_params* params) {
    msg_queue_record* q = (msg_queue_record*)kzalloc(sizeof(*q), GFP_KERNEL_ACCOUNT);
    if (!q) return -ENOMEM;
    q->q_perm.key = params->key;
    q->q_perm.mode = (u16)(params->flags & 0777);
    q->ctime = ktime_get_real_seconds();
    q->qbytes = (unsigned long)ns->msgmnb;
    INIT_LIST_HEAD(&q->messages);
    INIT_LIST_HEAD(&q->receivers);
    INIT_LIST_HEAD(&q->senders);
    int err = ipc_id_add(msg_ids(ns), &q->q_perm, ns->msgmni);
    if (err < 0) {
        ipc_ref_put(&q->q_perm, msg_queue_free_rcu);
        return err;
    }
    ipc_unlock_object(&q->q_perm);
    rcu_read_unlock();
    return q->q_perm.id;
}

static bool msg_fits(msg_queue_record* q, size_t size) {
    return size + q->cbytes <= q->qbytes && 1 + q->qnum <= q->qbytes;
}

static void msg_wake_senders(msg_queue_record* q, wake_queue_head* wq, bool kill) {
    msg_sender* first = nullptr;
    list_head* pos = q->senders.next;
    while (pos != &q->senders) {
        msg_sender* s = list_entry(pos, msg_sender, list);
        pos = pos->next;
        if (s == first) break;
        if (kill) {
            s->list.next = nullptr;
        } else if (msg_fits(q, s->size)) {
            // stays linked; it unlinks itself when it runs
        } else {
            if (!first) first = s;
            list_move_tail(&s->list, &q->senders);
            continue;
        }
        wake_queue_add_task(wq, s->task);
    }
}

static void msg_wake_receivers(msg_queue_record* q, long result, wake_queue_head* wq) {
    msg_receiver *r, *t;
    list_for_each_entry_safe(r, t, &q->receivers, r_list) {
        list_del_init(&r->r_list);
        wake_queue_add_task(wq, r->task);
        smp_store_release(&r->result, (msg_record*)ERR_PTR(result));
    }
}

static void msg_queue_remove(ipc_namespace_record* ns, ipc_object_perm* ipcp) {
    msg_queue_record* q = msq_of(ipcp);
    DEFINE_WAKE_Q(wq);
    msg_wake_receivers(q, -EIDRM, &wq);
    msg_wake_senders(q, &wq, true);
    INIT_LIST_HEAD(&q->senders);
    ipc_id_remove(msg_ids(ns), &q->q_perm);
    ipc_unlock_object(&q->q_perm);
    rcu_read_unlock();
    wake_queue_flush(&wq);
    msg_record *m, *t;
    list_for_each_entry_safe(m, t, &q->messages, m_list) {
        ns->msg_hdrs--;
        ns->msg_bytes -= m->size;
        msg_free(m);
    }
    put_pid(q->lspid);
    put_pid(q->lrpid);
    ipc_ref_put(&q->q_perm, msg_queue_free_rcu);
}

// ---- send ----

static bool msg_matches(const msg_record* m, int mode, long type) {
    switch (mode) {
    case SEARCH_ANY: return true;
    case SEARCH_LESSEQUAL: return m->mtype <= type;
    case SEARCH_EQUAL: return m->mtype == type;
    case SEARCH_NOTEQUAL: return m->mtype != type;
    }
    return false;
}

// Hands the message to the first waiting receiver that matches and can
// take it; receivers whose buffer is too small get -E2BIG.
static bool msg_hand_over(msg_queue_record* q, msg_record* m, wake_queue_head* wq) {
    msg_receiver *r, *t;
    list_for_each_entry_safe(r, t, &q->receivers, r_list) {
        if (!msg_matches(m, r->mode, r->type)) continue;
        list_del_init(&r->r_list);
        if (r->max_size < (long)m->size) {
            wake_queue_add_task(wq, r->task);
            smp_store_release(&r->result, (msg_record*)ERR_PTR(-E2BIG));
            continue;
        }
        put_pid(q->lrpid);
        q->lrpid = pid_get(task_pid(r->task));
        q->rtime = ktime_get_real_seconds();
        wake_queue_add_task(wq, r->task);
        smp_store_release(&r->result, m);
        return true;
    }
    return false;
}

long ksys_msgsnd(int id, user_ptr<const void> ubuf, long size, int flags) {
    ipc_namespace_record* ns = current_ipc_ns();
    s32 type;
    if (copy_from_user(&type, ubuf, sizeof(type))) return -EFAULT;
    if (size > ns->msgmax || size < 0 || id < 0 || type < 1) return -EINVAL;
    msg_record* m = msg_load(user_ptr_cast<const char>(ubuf) + sizeof(type), (size_t)size);
    if (IS_ERR(m)) return PTR_ERR(m);
    m->mtype = type;
    m->size = (size_t)size;
    DEFINE_WAKE_Q(wq);
    long err;
    rcu_read_lock();
    ipc_object_perm* p = ipc_lookup_id(msg_ids(ns), id);
    if (IS_ERR(p)) {
        err = PTR_ERR(p);
        rcu_read_unlock();
        msg_free(m);
        return err;
    }
    msg_queue_record* q = msq_of(p);
    ipc_lock_object(&q->q_perm);
    for (;;) {
        err = -EACCES;
        if (ipc_permission_check(ns, &q->q_perm, 0222)) goto out_unlock;
        err = -EIDRM;
        if (!ipc_valid_object(&q->q_perm)) goto out_unlock;
        if (msg_fits(q, m->size)) break;
        err = -EAGAIN;
        if (flags & IPC_NOWAIT) goto out_unlock;
        msg_sender s;
        s.task = current;
        s.size = m->size;
        list_add_tail(&s.list, &q->senders);
        __set_current_state(TASK_INTERRUPTIBLE);
        if (!ipc_ref_get_not_zero(&q->q_perm)) {
            list_del(&s.list);
            __set_current_state(TASK_RUNNING);
            err = -EIDRM;
            goto out_unlock;
        }
        ipc_unlock_object(&q->q_perm);
        rcu_read_unlock();
        schedule();
        rcu_read_lock();
        ipc_lock_object(&q->q_perm);
        ipc_ref_put(&q->q_perm, msg_queue_free_rcu);
        if (!ipc_valid_object(&q->q_perm)) {
            err = -EIDRM;
            goto out_unlock;
        }
        if (s.list.next) list_del(&s.list);
        if (signal_pending(current)) {
            err = -ERESTARTNOHAND;
            goto out_unlock;
        }
    }
    put_pid(q->lspid);
    q->lspid = ipc_current_tgid_ref();
    q->stime = ktime_get_real_seconds();
    if (!msg_hand_over(q, m, &wq)) {
        list_add_tail(&m->m_list, &q->messages);
        q->cbytes += m->size;
        q->qnum++;
        ns->msg_bytes += m->size;
        ns->msg_hdrs++;
    }
    m = nullptr;
    err = 0;
out_unlock:
    ipc_unlock_object(&q->q_perm);
    rcu_read_unlock();
    wake_queue_flush(&wq);
    if (m) msg_free(m);
    return err;
}

// ---- receive ----

static int msg_mode_of(long* type, int flags) {
    if (*type == 0) return SEARCH_ANY;
    if (*type < 0) {
        *type = *type == (long)0x80000000L ? LONG_MAX_VALUE : -*type;
        return SEARCH_LESSEQUAL;
    }
    return (flags & MSG_EXCEPT) ? SEARCH_NOTEQUAL : SEARCH_EQUAL;
}

static msg_record* msg_find(msg_queue_record* q, long type, int mode) {
    msg_record* found = nullptr;
    msg_record* m;
    list_for_each_entry(m, &q->messages, m_list) {
        if (!msg_matches(m, mode, type)) continue;
        if (mode != SEARCH_LESSEQUAL || m->mtype == 1) return m;
        found = m;
        type = m->mtype - 1;
    }
    return found;
}

long ksys_msgrcv(int id, user_ptr<void> ubuf, long bufsz, long type, int flags) {
    ipc_namespace_record* ns = current_ipc_ns();
    if (id < 0 || bufsz < 0) return -EINVAL;
    if (flags & MSG_COPY) return ((flags & IPC_NOWAIT) && !(flags & MSG_EXCEPT)) ? -ENOSYS : -EINVAL;
    int mode = msg_mode_of(&type, flags);
    DEFINE_WAKE_Q(wq);
    rcu_read_lock();
    ipc_object_perm* p = ipc_lookup_id(msg_ids(ns), id);
    if (IS_ERR(p)) {
        rcu_read_unlock();
        return PTR_ERR(p);
    }
    msg_queue_record* q = msq_of(p);
    msg_record* msg;
    for (;;) {
        if (ipc_permission_check(ns, &q->q_perm, 0444)) {
            msg = (msg_record*)ERR_PTR(-EACCES);
            rcu_read_unlock();
            break;
        }
        ipc_lock_object(&q->q_perm);
        if (!ipc_valid_object(&q->q_perm)) {
            msg = (msg_record*)ERR_PTR(-EIDRM);
            ipc_unlock_object(&q->q_perm);
            rcu_read_unlock();
            break;
        }
        msg = msg_find(q, type, mode);
        if (msg) {
            if (bufsz < (long)msg->size && !(flags & MSG_NOERROR)) {
                msg = (msg_record*)ERR_PTR(-E2BIG);
            } else {
                list_del(&msg->m_list);
                q->qnum--;
                q->rtime = ktime_get_real_seconds();
                put_pid(q->lrpid);
                q->lrpid = ipc_current_tgid_ref();
                q->cbytes -= msg->size;
                ns->msg_bytes -= msg->size;
                ns->msg_hdrs--;
                msg_wake_senders(q, &wq, false);
            }
            ipc_unlock_object(&q->q_perm);
            rcu_read_unlock();
            break;
        }
        if (flags & IPC_NOWAIT) {
            msg = (msg_record*)ERR_PTR(-ENOMSG);
            ipc_unlock_object(&q->q_perm);
            rcu_read_unlock();
            break;
        }
        msg_receiver r;
        r.task = current;
        r.mode = mode;
        r.type = type;
        r.max_size = (flags & MSG_NOERROR) ? LONG_MAX_VALUE : bufsz;
        r.result = (msg_record*)ERR_PTR(-EAGAIN);
        list_add_tail(&r.r_list, &q->receivers);
        __set_current_state(TASK_INTERRUPTIBLE);
        ipc_unlock_object(&q->q_perm);
        rcu_read_unlock();
        schedule();
        // A sender that completed the hand-over touches nothing of ours
        // after it published the result; neither may we touch the queue.
        msg = smp_load_acquire(&r.result);
        if (msg != (msg_record*)ERR_PTR(-EAGAIN)) break;
        rcu_read_lock();
        ipc_lock_object(&q->q_perm);
        msg = READ_ONCE(r.result);
        if (msg != (msg_record*)ERR_PTR(-EAGAIN)) {
            ipc_unlock_object(&q->q_perm);
            rcu_read_unlock();
            break;
        }
        list_del(&r.r_list);
        if (signal_pending(current)) {
            msg = (msg_record*)ERR_PTR(-ERESTARTNOHAND);
            ipc_unlock_object(&q->q_perm);
            rcu_read_unlock();
            break;
        }
        ipc_unlock_object(&q->q_perm);
    }
    wake_queue_flush(&wq);
    if (IS_ERR(msg)) return PTR_ERR(msg);
    size_t n = min((size_t)bufsz, msg->size);
    s32 mtype = (s32)msg->mtype;
    long ret = (long)n;
    if (copy_to_user(ubuf, &mtype, sizeof(mtype)) || msg_store(user_ptr_cast<char>(ubuf) + sizeof(mtype), msg, n)) ret = -EFAULT;
    msg_free(msg);
    return ret;
}

// ---- control ----

struct msqid64_user {
    ipc64_perm_user perm;
    u32 stime_high, stime;
    u32 rtime_high, rtime;
    u32 ctime_high, ctime;
    u32 cbytes, qnum, qbytes;
    s32 lspid, lrpid;
    u32 unused[3];
};
static_assert(sizeof(msqid64_user) == 104);

struct msqid_old_user {
    ipc_old_perm_user perm;
    u32 first, last;
    u32 stime, rtime, ctime;
    u32 lcbytes, lqbytes;
    u16 cbytes, qnum, qbytes;
    u16 lspid, lrpid;
    u16 pad;
};
static_assert(sizeof(msqid_old_user) == 68);

struct msginfo_user {
    s32 msgpool, msgmap, msgmax, msgmnb, msgmni, msgssz, msgtql;
    u16 msgseg;
    u16 pad;
};
static_assert(sizeof(msginfo_user) == 32);

static u16 fit16(unsigned long v) { return v > 65535 ? 65535 : (u16)v; }

static long msgctl_stat(ipc_namespace_record* ns, int id, int cmd, user_ptr<void> ubuf, int version) {
    msqid64_user out{};
    rcu_read_lock();
    ipc_object_perm* p = (cmd == IPC_STAT) ? ipc_lookup_id(msg_ids(ns), id) : ipc_lookup_index(msg_ids(ns), id);
    if (IS_ERR(p)) {
        rcu_read_unlock();
        return PTR_ERR(p);
    }
    msg_queue_record* q = msq_of(p);
    if (cmd != MSG_STAT_ANY && ipc_permission_check(ns, &q->q_perm, 0444)) {
        rcu_read_unlock();
        return -EACCES;
    }
    ipc_lock_object(&q->q_perm);
    if (!ipc_valid_object(&q->q_perm)) {
        ipc_unlock_object(&q->q_perm);
        rcu_read_unlock();
        return -EIDRM;
    }
    ipc_perm_to_user(&q->q_perm, &out.perm);
    out.stime_high = (u32)((u64)q->stime >> 32);
    out.stime = (u32)q->stime;
    out.rtime_high = (u32)((u64)q->rtime >> 32);
    out.rtime = (u32)q->rtime;
    out.ctime_high = (u32)((u64)q->ctime >> 32);
    out.ctime = (u32)q->ctime;
    out.cbytes = (u32)q->cbytes;
    out.qnum = (u32)q->qnum;
    out.qbytes = (u32)q->qbytes;
    out.lspid = pid_vnr(q->lspid);
    out.lrpid = pid_vnr(q->lrpid);
    int ident = q->q_perm.id;
    ipc_unlock_object(&q->q_perm);
    rcu_read_unlock();
    if (version == IPC_64) {
        if (copy_to_user(ubuf, &out, sizeof(out))) return -EFAULT;
    } else {
        msqid_old_user old{};
        ipc_old_perm_user op;
        op.key = out.perm.key;
        op.uid = out.perm.uid;
        op.gid = out.perm.gid;
        op.cuid = out.perm.cuid;
        op.cgid = out.perm.cgid;
        op.mode = out.perm.mode;
        op.seq = (u16)out.perm.seq;
        op.pad = 0;
        old.perm = op;
        old.stime = out.stime;
        old.rtime = out.rtime;
        old.ctime = out.ctime;
        old.lcbytes = out.cbytes;
        old.lqbytes = out.qbytes;
        old.cbytes = fit16(out.cbytes);
        old.qnum = fit16(out.qnum);
        old.qbytes = fit16(out.qbytes);
        old.lspid = (u16)out.lspid;
        old.lrpid = (u16)out.lrpid;
        if (copy_to_user(ubuf, &old, sizeof(old))) return -EFAULT;
    }
    return cmd == IPC_STAT ? 0 : ident;
}

static long msgctl_info(ipc_namespace_record* ns, int cmd, user_ptr<void> ubuf) {
    msginfo_user info{};
    info.msgmni = ns->msgmni;
    info.msgmax = ns->msgmax;
    info.msgmnb = ns->msgmnb;
    info.msgssz = 16;
    info.msgseg = 65535;
    ipc_id_table* ids = msg_ids(ns);
    down_read(&ids->rwsem);
    if (cmd == MSG_INFO) {
        info.msgpool = ids->in_use;
        info.msgmap = (s32)(u32)ns->msg_hdrs;
        info.msgtql = (s32)(u32)ns->msg_bytes;
    } else {
        info.msgpool = 512000;
        info.msgmap = 16384;
        info.msgtql = 16384;
    }
    int max_idx = ipc_max_idx_result(ids);
    up_read(&ids->rwsem);
    if (copy_to_user(ubuf, &info, sizeof(info))) return -EFAULT;
    return max_idx;
}

static long msgctl_down(ipc_namespace_record* ns, int id, int cmd, user_ptr<void> ubuf, int version) {
    ipc64_perm_user perm{};
    unsigned long qbytes = 0;
    if (cmd == IPC_SET) {
        if (version == IPC_64) {
            msqid64_user in;
            if (copy_from_user(&in, ubuf, sizeof(in))) return -EFAULT;
            perm = in.perm;
            qbytes = in.qbytes;
        } else {
            msqid_old_user in;
            if (copy_from_user(&in, ubuf, sizeof(in))) return -EFAULT;
            ipc_perm_from_old_user(&in.perm, &perm);
            qbytes = in.qbytes ? in.qbytes : in.lqbytes;
        }
    }
    ipc_id_table* ids = msg_ids(ns);
    ipc_object_perm* p = ipc_ctl_obtain_down(ns, ids, id);
    if (IS_ERR(p)) return PTR_ERR(p);
    long err = 0;
    msg_queue_record* q = msq_of(p);
    ipc_lock_object(&q->q_perm);
    if (cmd == IPC_RMID) {
        msg_queue_remove(ns, &q->q_perm);
        up_write(&ids->rwsem);
        return 0;
    }
    DEFINE_WAKE_Q(wq);
    if (qbytes > (unsigned long)ns->msgmnb && !ns_capable(&init_user_ns, CAP_SYS_RESOURCE)) {
        err = -EPERM;
    } else if (!(err = ipc_perm_update(&perm, &q->q_perm))) {
        q->qbytes = qbytes;
        q->ctime = ktime_get_real_seconds();
        msg_wake_receivers(q, -EAGAIN, &wq);
        msg_wake_senders(q, &wq, false);
    }
    ipc_unlock_object(&q->q_perm);
    rcu_read_unlock();
    up_write(&ids->rwsem);
    wake_queue_flush(&wq);
    return err;
}

long ksys_msgctl(int id, int cmd, user_ptr<void> ubuf, int version) {
    ipc_namespace_record* ns = current_ipc_ns();
    if (id < 0 || cmd < 0) return -EINVAL;
    switch (cmd) {
    case IPC_INFO:
    case MSG_INFO: return msgctl_info(ns, cmd, ubuf);
    case IPC_STAT:
    case MSG_STAT:
    case MSG_STAT_ANY: return msgctl_stat(ns, id, cmd, ubuf, version);
    case IPC_RMID:
    case IPC_SET: return msgctl_down(ns, id, cmd, ubuf, version);
    default: return -EINVAL;
    }
}

static const ipc_get_ops msg_get_ops = {msg_queue_create, nullptr, nullptr};

long ksys_msgget(int key, int flags) {
    ipc_namespace_record* ns = current_ipc_ns();
    ipc_get_params params{};
    params.key = key;
    params.flags = flags;
    return ipc_get(ns, msg_ids(ns), &msg_get_ops, &params);
}

// ---- namespaces and /proc ----

void msg_ns_init(ipc_namespace_record* ns) {
    ns->msgmax = 8192;
    ns->msgmnb = 16384;
    ns->msgmni = 32000;
    ns->msg_bytes = 0;
    ns->msg_hdrs = 0;
    ipc_id_table_init(msg_ids(ns));
}

static int msg_buckets_init() {
    msg_buckets = kmalloc_buckets_create("msg_msg", 0, sizeof(msg_record), DATALEN_MSG, nullptr);
    return 0;
}
subsys_initcall(msg_buckets_init);

void msg_ns_exit(ipc_namespace_record* ns) {
    ipc_ids_free_all(ns, msg_ids(ns), msg_queue_remove);
    ipc_id_table_destroy(msg_ids(ns));
}

int sysvipc_msg_proc_show(seq_file* s, ipc_object_perm* p) {
    msg_queue_record* q = msq_of(p);
    pid_namespace* pns = sysvipc_reader_pid_ns(s);
    user_namespace* uns = sysvipc_opener_user_ns(s);
    seq_printf(s, "%10d %10d  %4o  %10lu %10lu %5u %5u %5u %5u %5u %5u %10llu %10llu %10llu\n", p->key, p->id, p->mode,
               q->cbytes, q->qnum, (unsigned)pid_nr_ns(q->lspid, pns), (unsigned)pid_nr_ns(q->lrpid, pns),
               from_kuid_munged(uns, p->uid), from_kgid_munged(uns, p->gid), from_kuid_munged(uns, p->cuid),
               from_kgid_munged(uns, p->cgid), (unsigned long long)q->stime, (unsigned long long)q->rtime,
               (unsigned long long)q->ctime);
    return 0;
}
