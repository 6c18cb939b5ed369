// Protocol sockets: protocol registration, allocation and generic
// defaults, the socket lock and its backlog, receive queueing, the default
// callbacks, release and destruction, and the per-namespace counters.
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/dst.h>
#include <orvex/errno.h>
#include <orvex/filter.h>
#include <orvex/init.h>
#include <orvex/fs.h>
#include <orvex/interrupt.h>
#include <orvex/module.h>
#include <orvex/mutex.h>
#include <orvex/pagemap.h>
#include <orvex/pid.h>
#include <orvex/poll.h>
#include <orvex/printk.h>
#include <orvex/proc_fs.h>
#include <orvex/seq_file.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/sock.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>
#include <orvex/user_namespace.h>

#include "net_core.h"

namespace {

// Creates protocol sockets, shares them between process context and softirq, and takes them apart.
// sk_alloc and sock_init_data build a socket; sk_refcnt counts its users, while sk_wmem_alloc,
// which starts at 1, keeps the memory until sk_free and the outstanding send charges are gone. The
// socket lock is a spinlock plus an owned flag: a process sets the flag and may then sleep, and
// softirq packets arriving meanwhile go to a backlog that release_sock drains. Registered
// protocols sit on one list, guarded by a mutex, which also feeds the protocols table in proc.
DEFINE_MUTEX(proto_list_mutex);
LIST_HEAD(proto_list);
// A bitmap of counter slots: bit n is set while a registered protocol uses prot_inuse[n].
// proto_list_mutex guards it.
u64 proto_inuse_idx;

// Final teardown, run when nothing can reach the socket any more. The protocol's destructor goes
// first, while the other fields are still valid, and the module reference goes last.
void sk_destroy_now(struct sock* sk) {
    if (sk->sk_destruct) sk->sk_destruct(sk);
    // The exchange takes the cached route out of the socket, so it can be released only once.
    dst_release(__atomic_exchange_n(&sk->sk_dst_cache, nullptr, __ATOMIC_ACQ_REL));
    if (sk->sk_filter) {
        sk_filter_drop_charge(sk, (sock_filter_attachment*)sk->sk_filter);
        sk->sk_filter = nullptr;
    }
    // The device layer stops stamping arrivals once no socket asks.
    sk_timestamp_disable(sk, (1ul << SOCK_TIMESTAMP) | (1ul << SOCK_TIMESTAMPING_RX_SOFTWARE));
    if (sk->sk_frag.page) {
        folio_put(page_folio(sk->sk_frag.page));
        sk->sk_frag.page = nullptr;
    }
    if (sk->sk_peer_pid) put_pid(sk->sk_peer_pid);
    if (sk->sk_peer_cred) cred_put_many(sk->sk_peer_cred, 1);
    // Both pointers are copied out because they are needed around and after the freeing of sk.
    net* ns = sk->sk_net;
    // The creator, not sk_prot, names the slab the object came from and the module that sk_alloc
    // pinned, so a socket whose sk_prot was replaced still goes back to the right place.
    proto_record* prot = sk->sk_prot_creator;
    if (ns && sk->sk_net_refcnt) put_net(ns);
    if (prot->slab)
        kmem_cache_free(prot->slab, sk);
    else
        kfree(sk);
    // prot may live in the module itself, so nothing may read it after this put.
    module_put(prot->owner);
}

void sk_destroy_rcu(rcu_head* h) { sk_destroy_now(container_of(h, sock, sk_rcu)); }

void sk_default_state_change(struct sock* sk) {
    socket_wait_record* wq = sk->sk_wq;
    if (wq && waitqueue_active(&wq->wait)) wake_up_interruptible_all(&wq->wait);
}

void sk_default_error_report(struct sock* sk) {
    socket_wait_record* wq = sk->sk_wq;
    if (wq && waitqueue_active(&wq->wait)) __wake_up(&wq->wait, TASK_INTERRUPTIBLE, 0, (void*)0x8ul);
    sk_async_notify(sk, 0, 4);
}

void sk_default_destruct(struct sock*) {}

// Entered and left with slock held. It returns once no one owns the socket, and the caller must
// set owned before it drops the lock.
void sk_lock_wait_owner(struct sock* sk) {
    for (;;) {
        waitqueue_entry e;
        init_wait_entry(&e, WQ_FLAG_EXCLUSIVE);
        // The entry joins the queue before slock is released. release_sock clears owned and wakes
        // under the same lock, so the wakeup cannot slip in between.
        prepare_to_wait(&sk->sk_lock.wq, &e, TASK_UNINTERRUPTIBLE);
        spin_unlock_bh(&sk->sk_lock.slock);
        schedule();
        spin_lock_bh(&sk->sk_lock.slock);
        finish_wait(&sk->sk_lock.wq, &e);
        // Another task may have taken the socket between the wakeup and the relock, so the flag is
        // tested again.
        if (!sk->sk_lock.owned) break;
    }
}

// Called by the owner with slock held and a non-empty backlog, and returns with slock held. The
// lock is dropped while packets are processed; owned stays set, so new arrivals go to the backlog
// and the outer loop picks them up.
void sk_backlog_drain(struct sock* sk) {
    skbuff* skb = sk->sk_backlog.head;
    do {
        sk->sk_backlog.head = sk->sk_backlog.tail = nullptr;
        spin_unlock_bh(&sk->sk_lock.slock);
        while (skb) {
            // The link is read first because the receive handler takes over the buffer and may
            // free it or queue it elsewhere.
            skbuff* next = skb->next;
            skb->next = nullptr;
            sk->sk_backlog_rcv(sk, skb);
            skb = next;
        }
        spin_lock_bh(&sk->sk_lock.slock);
    } while ((skb = sk->sk_backlog.head) != nullptr);
    // Cleared only at the very end, so sk_rcvqueues_over still counts the backlog bytes while the
    // drain is running.
    sk->sk_backlog.len = 0;
}

}  // namespace

void sk_release_final(struct sock* sk) {
    // Balances the increment made by sk_alloc or sk_net_refcnt_upgrade; sockets without a
    // namespace reference were never counted.
    if (sk->sk_net_refcnt) sock_inuse_add(sk->sk_net, -1);
    // With SOCK_RCU_FREE, lookups under RCU may still be reading the socket, so the teardown waits
    // for a grace period.
    if (sock_flag(sk, SOCK_RCU_FREE))
        call_rcu(&sk->sk_rcu, sk_destroy_rcu);
    else
        sk_destroy_now(sk);
}

void sk_async_notify(struct sock* sk, int how, int band) {
    if (sock_flag(sk, SOCK_FASYNC)) sock_signal_async_waiters(sk->sk_wq, how, band);
}

void sk_default_write_space(struct sock* sk) {
    socket_wait_record* wq = sk->sk_wq;
    // Writers are woken only when at most half of the send buffer is in use. With sk_sndbuf at
    // 200000 that means 100000 or less, which avoids a wakeup for every small release.
    if ((refcount_read(&sk->sk_wmem_alloc) << 1) <= (unsigned)sk->sk_sndbuf) {
        if (wq && waitqueue_active(&wq->wait)) __wake_up_sync_key(&wq->wait, TASK_INTERRUPTIBLE, (void*)0x304ul);
        sk_async_notify(sk, 2, 2);
    }
}


// ---- protocol registration ----

extern "C" int proto_register(proto_record* prot, int alloc_slab) {
    // A protocol that accounts memory must also supply its limits and per-CPU counters. Both are
    // checked before anything is allocated, so these returns need no cleanup.
    if (prot->memory_allocated && !prot->sysctl_mem) {
        pr_err("sock: %s: missing sysctl_mem\n", prot->name);
        return -EINVAL;
    }
    if (prot->memory_allocated && !prot->per_cpu_fw_alloc) {
        pr_err("sock: %s: missing per_cpu_fw_alloc\n", prot->name);
        return -EINVAL;
    }
    if (alloc_slab) {
        prot->slab = kmem_cache_create(prot->name, prot->obj_size, 0, prot->slab_flags | SLAB_HWCACHE_ALIGN, nullptr);
        if (!prot->slab) {
            pr_crit("sock: %s: Can't create sock SLAB cache!\n", prot->name);
            return -ENOBUFS;
        }
    }
    mutex_guard g(&proto_list_mutex);
    // Picks the lowest clear bit: with slots 0 to 2 taken, the inverted map has bit 3 as its
    // lowest set bit. A full map is handled separately because counting the trailing zeros of 0 is
    // undefined.
    unsigned idx = proto_inuse_idx == ~0ull ? PROTO_INUSE_NR : (unsigned)__builtin_ctzll(~proto_inuse_idx);
    if (idx >= PROTO_INUSE_NR) {
        pr_err("sock: PROTO_INUSE_NR exhausted\n");
        // The cache was created before the slot search, so it has to be undone here.
        if (prot->slab) {
            kmem_cache_destroy(prot->slab);
            prot->slab = nullptr;
        }
        return -ENOSPC;
    }
    proto_inuse_idx |= 1ull << idx;
    prot->inuse_idx = idx;
    list_add(&prot->node, &proto_list);
    return 0;
}

// The protocol leaves the list before its cache is destroyed, so a list walk cannot meet it half
// gone. Its sockets must all have been freed, since a cache must be empty when it is destroyed.
extern "C" void proto_unregister(proto_record* prot) {
    {
        mutex_guard g(&proto_list_mutex);
        if (prot->inuse_idx != PROTO_INUSE_NR) proto_inuse_idx &= ~(1ull << prot->inuse_idx);
        list_del(&prot->node);
    }
    if (prot->slab) {
        kmem_cache_destroy(prot->slab);
        prot->slab = nullptr;
    }
}

// fn runs with proto_list_mutex held, so it must not register or unregister a protocol, which
// would deadlock.
void proto_list_walk(void (*fn)(proto_record* prot, void* arg), void* arg) {
    mutex_guard g(&proto_list_mutex);
    proto_record* p;
    list_for_each_entry(p, &proto_list, node) fn(p, arg);
}

// ---- per-namespace counters ----

void sock_inuse_add(net* ns, int val) { __atomic_add_fetch(&ns->core.sock_inuse, val, __ATOMIC_RELAXED); }

extern "C" int sock_inuse_get(net* ns) { return __atomic_load_n(&ns->core.sock_inuse, __ATOMIC_RELAXED); }

extern "C" void sock_prot_inuse_add(net* ns, const proto_record* prot, int val) {
    // The bound check keeps a protocol without a valid slot from writing past the counter array.
    if (prot->inuse_idx < PROTO_INUSE_NR)
        __atomic_add_fetch(&ns->core.prot_inuse[prot->inuse_idx], val, __ATOMIC_RELAXED);
}

int sock_prot_inuse_get(net* ns, const proto_record* prot) {
    if (prot->inuse_idx >= PROTO_INUSE_NR) return 0;
    return __atomic_load_n(&ns->core.prot_inuse[prot->inuse_idx], __ATOMIC_RELAXED);
}

// ---- allocation ----

extern "C" struct sock* sk_alloc(net* ns, int family, gfp_t priority, proto_record* prot, int kern) {
    struct sock* sk;
    // The object is obj_size bytes, not sizeof(sock), because a protocol keeps its own fields
    // behind the common ones. It is cleared here by hand, which is why __GFP_ZERO is masked off
    // for the slab.
    if (prot->slab) {
        sk = (struct sock*)kmem_cache_alloc(prot->slab, priority & ~__GFP_ZERO);
        if (sk) memset(sk, 0, prot->obj_size);
    } else {
        sk = (struct sock*)kzalloc(prot->obj_size, priority);
    }
    if (!sk) return nullptr;
    // Pins the protocol's module for the life of the socket; sk_destroy_now gives the reference
    // back.
    if (!try_module_get(prot->owner)) {
        if (prot->slab)
            kmem_cache_free(prot->slab, sk);
        else
            kfree(sk);
        return nullptr;
    }
    sk->sk_family = (u16)family;
    sk->sk_prot = sk->sk_prot_creator = prot;
    sk->sk_kern_sock = kern ? 1 : 0;
    spin_lock_init(&sk->sk_lock.slock);
    init_waitqueue_head(&sk->sk_lock.wq);
    spin_lock_init(&sk->sk_peer_lock);
    // Kernel sockets hold the namespace passively: they must not keep it alive.
    sk->sk_net = get_net(ns);
    // sk_net_refcnt records whether a namespace reference is held, and the teardown relies on it
    // both for put_net and for the counter.
    if (!kern) {
        sk->sk_net_refcnt = 1;
        sock_inuse_add(ns, 1);
    } else {
        put_net(ns);
        sk->sk_net = ns;
    }
    // This 1 stands for the socket itself and is dropped by sk_free. Send memory is added on top,
    // so the object outlives sk_free while data is still charged to it.
    refcount_set(&sk->sk_wmem_alloc, 1);
    sk->sk_tx_queue_mapping = 0xffff;
    return sk;
}

// Turns a socket that holds its namespace passively into a counted one. The caller must know the
// namespace is still alive, and must not call this for a socket that already holds a reference.
extern "C" void sk_net_refcnt_upgrade(struct sock* sk) {
    WARN_ON_ONCE(sk->sk_net_refcnt);
    sk->sk_net_refcnt = 1;
    get_net(sk->sk_net);
    sock_inuse_add(sk->sk_net, 1);
}

extern "C" void sk_free(struct sock* sk) {
    // If send memory is still charged, this only drops the socket's own share, and the final
    // release is left to whoever brings the count to zero.
    if (refcount_dec_and_test(&sk->sk_wmem_alloc)) sk_release_final(sk);
}

// Sets the generic defaults and links the socket with its user-facing half, if there is one. It
// overwrites callbacks, limits and counters, so a protocol must install its own values after this
// call.
extern "C" void sock_init_data_uid(socket* sock, struct sock* sk, kuid_t uid) {
    skb_queue_head_init(&sk->sk_receive_queue);
    skb_queue_head_init(&sk->sk_write_queue);
    skb_queue_head_init(&sk->sk_error_queue);
    sk->sk_send_head = nullptr;
    sk->sk_rcvbuf = READ_ONCE(sysctl_rmem_default);
    sk->sk_sndbuf = READ_ONCE(sysctl_wmem_default);
    sk->sk_state = TCP_CLOSE;
    sk->sk_use_task_frag = 1;
    sock_set_flag(sk, SOCK_ZAPPED);
    if (sock) {
        sk->sk_type = (u16)sock->type;
        // The wait queue belongs to the socket structure, not to sk, so sk_generic_release has to
        // clear this pointer.
        sk->sk_wq = &sock->wq;
        sock->sk = sk;
        sk->sk_ino = SOCK_INODE(sock)->i_number;
    } else {
        sk->sk_wq = nullptr;
        sk->sk_ino = 0;
    }
    sk->sk_socket = sock;
    sk->sk_uid = uid;
    sk->sk_state_change = sk_default_state_change;
    sk->sk_data_ready = sk_default_data_ready;
    sk->sk_write_space = sk_default_write_space;
    sk->sk_error_report = sk_default_error_report;
    sk->sk_destruct = sk_default_destruct;
    sk->sk_peek_off = -1;
    sk->sk_peer_pid = nullptr;
    sk->sk_peer_cred = nullptr;
    sk->sk_rcvlowat = 1;
    sk->sk_rcvtimeo = MAX_SCHEDULE_TIMEOUT;
    sk->sk_sndtimeo = MAX_SCHEDULE_TIMEOUT;
    sk->sk_stamp = -1000000000ll;
    sk->sk_zckey = 0;
    sk->sk_napi_id = 0;
    sk->sk_ll_usec = READ_ONCE(sysctl_net_busy_read);
    sk->sk_max_pacing_rate = ~0u;
    sk->sk_pacing_rate = ~0u;
    sk->sk_pacing_shift = 10;
    sk->sk_incoming_cpu = -1;
    // The first user reference, separate from sk_wmem_alloc; sk_generic_release puts one.
    refcount_set(&sk->sk_refcnt, 1);
    atomic_set(&sk->sk_drops, 0);
}

extern "C" void sock_init_data(socket* sock, struct sock* sk) {
    // Without a user-facing socket there is no inode to take an owner from, so user 0 of the
    // namespace's owning user namespace is used. sk_net must already be set, as sk_alloc does.
    kuid_t uid = sock ? SOCK_INODE(sock)->i_owner : make_kuid(sock_net(sk)->owner_ns, 0);
    sock_init_data_uid(sock, sk, uid);
}

// ---- callbacks ----

extern "C" void sk_default_data_ready(struct sock* sk) {
    // The read section covers the use of the wait record, since sk_generic_release may clear sk_wq
    // at the same time; the pointer is read once and tested.
    rcu_read_lock();
    socket_wait_record* wq = sk->sk_wq;
    if (wq && waitqueue_active(&wq->wait)) __wake_up_sync_key(&wq->wait, TASK_INTERRUPTIBLE, (void*)0xC3ul);
    sk_async_notify(sk, 1, 1);
    rcu_read_unlock();
}

extern "C" void sk_report_error(struct sock* sk, int err) {
    // The error is stored before the report, so a task woken by it finds the value.
    WRITE_ONCE(sk->sk_err, err);
    sk->sk_error_report(sk);
}

// ---- the socket lock ----

extern "C" void lock_sock_nested(struct sock* sk, int) {
    // The spinlock is held only long enough to set owned. After that the caller may sleep, and
    // softirq code that takes slock sees the flag and leaves the socket's state alone.
    spin_lock_bh(&sk->sk_lock.slock);
    if (sk->sk_lock.owned) sk_lock_wait_owner(sk);
    sk->sk_lock.owned = 1;
    spin_unlock_bh(&sk->sk_lock.slock);
}

extern "C" void release_sock(struct sock* sk) {
    spin_lock_bh(&sk->sk_lock.slock);
    // The backlog is emptied before owned is cleared, so queued packets are handled ahead of any
    // that arrive after the release.
    if (sk->sk_backlog.tail) sk_backlog_drain(sk);
    // The protocol's hook runs with slock held and the socket still owned, so it must not sleep.
    if (sk->sk_prot->release_cb) sk->sk_prot->release_cb(sk);
    sk->sk_lock.owned = 0;
    if (waitqueue_active(&sk->sk_lock.wq)) wake_up(&sk->sk_lock.wq);
    spin_unlock_bh(&sk->sk_lock.slock);
}

// Takes only the spin part when nobody owns the socket (true: the slow
// path was taken and the socket is owned; release it with release_sock).
extern "C" bool sock_lock_quick(struct sock* sk) {
    spin_lock_bh(&sk->sk_lock.slock);
    // On this fast path slock stays held and bottom halves stay off, so the caller must not sleep
    // until sock_unlock_quick.
    if (!sk->sk_lock.owned) return false;
    sk_lock_wait_owner(sk);
    sk->sk_lock.owned = 1;
    spin_unlock_bh(&sk->sk_lock.slock);
    return true;
}

// slow must be the value sock_lock_quick returned, since it tells which of the two locks is held.
extern "C" void sock_unlock_quick(struct sock* sk, bool slow) {
    if (slow)
        release_sock(sk);
    else
        spin_unlock_bh(&sk->sk_lock.slock);
}

extern "C" void sock_set_reuseport(struct sock* sk) {
    lock_sock_nested(sk, 0);
    sk->sk_reuseport = 1;
    release_sock(sk);
}

extern "C" void sock_no_linger(struct sock* sk) {
    lock_sock_nested(sk, 0);
    // The time is set to 0 along with the flag, so no earlier linger time stays in effect.
    sk->sk_lingertime = 0;
    sock_set_flag(sk, SOCK_LINGER);
    release_sock(sk);
}

extern "C" void sock_set_keepalive(struct sock* sk) {
    lock_sock_nested(sk, 0);
    // The hook is optional. The flag is set after it, so the hook still sees the previous state of
    // SOCK_KEEPOPEN.
    if (sk->sk_prot->keepalive) sk->sk_prot->keepalive(sk, 1);
    sock_set_flag(sk, SOCK_KEEPOPEN);
    release_sock(sk);
}

// ---- receive queueing ----

extern "C" int __sock_queue_rcv_skb(struct sock* sk, skbuff* skb) {
    // The new buffer's own size is not counted, so with a limit of 1000 and 999 in use a buffer of
    // any size passes this test. On both error returns the buffer still belongs to the caller.
    if (atomic_read(&sk->sk_backlog.rmem_alloc) >= READ_ONCE(sk->sk_rcvbuf)) {
        atomic_fetch_add(1, &sk->sk_drops);
        return -ENOMEM;
    }
    if (!sk_rmem_schedule(sk, skb, (int)skb->true_size)) {
        atomic_fetch_add(1, &sk->sk_drops);
        return -ENOBUFS;
    }
    skb->dev = nullptr;
    skb_set_owner_r(skb, sk);
    // The buffer will wait in the queue beyond the current RCU section, so it needs a real
    // reference to its route.
    skb_dst_force(skb);
    {
        spinlock_irqsave_guard g(&sk->sk_receive_queue.lock);
        // The drop count is written before the buffer is queued, because a reader may take it away
        // as soon as the lock is released.
        if (sock_flag(sk, SOCK_RXQ_OVFL)) *(u32*)(skb->control_block + 44) = (u32)atomic_read(&sk->sk_drops);
        __skb_queue_tail(&sk->sk_receive_queue, skb);
    }
    // A socket marked dead has no one to wake, so the callback is skipped.
    if (!sock_flag(sk, SOCK_DEAD)) sk->sk_data_ready(sk);
    return 0;
}

// Returns 0 or a positive drop reason rather than an errno, and does not free a refused buffer;
// the caller does that with the reason.
extern "C" int sock_queue_rcv_skb_reason(struct sock* sk, skbuff* skb) {
    if (int reason = sk_filter_trim_cap(sk, skb, 1)) return reason;
    int err = __sock_queue_rcv_skb(sk, skb);
    if (err == -ENOMEM) return SKB_DROP_REASON_SOCKET_RCVBUFF;
    if (err == -ENOBUFS) return SKB_DROP_REASON_PROTO_MEM;
    return 0;
}

static bool sk_rcvqueues_over(const struct sock* sk) {
    // Adds what is queued and what waits in the backlog. With 150000 queued, 60000 in the backlog
    // and a limit of 200000 the sum is 210000, so the socket is over; exactly 200000 still passes.
    return (unsigned)atomic_read(&sk->sk_backlog.rmem_alloc) + sk->sk_backlog.len > (unsigned)READ_ONCE(sk->sk_rcvbuf);
}

// Softirq delivery to a protocol socket: at once when no user owns it,
// else onto the backlog, which its owner drains at release.
extern "C" int __sk_receive_skb(struct sock* sk, skbuff* skb, int nested, unsigned trim_cap, bool refcounted) {
    int rc = 0;
    int reason = sk_filter_trim_cap(sk, skb, trim_cap);
    if (!reason) {
        skb->dev = nullptr;
        if (sk_rcvqueues_over(sk)) reason = SKB_DROP_REASON_SOCKET_RCVBUFF;
    }
    if (!reason) {
        // The owned test and the move to the backlog share one slock section. Otherwise the owner
        // could drain and release in between, leaving the packet stranded.
        spin_lock_bh(&sk->sk_lock.slock);
        if (!sk->sk_lock.owned) {
            rc = sk->sk_backlog_rcv(sk, skb);
        } else if (skb->from_reserves && !sock_flag(sk, SOCK_MEMALLOC)) {
            // A buffer from the emergency reserves must not sit in a backlog, so it is refused
            // unless the socket is marked SOCK_MEMALLOC.
            reason = SKB_DROP_REASON_PFMEMALLOC;
        } else {
            skb_dst_force(skb);
            if (sk_backlog_add(sk, skb, (unsigned)sk->sk_rcvbuf)) reason = SKB_DROP_REASON_SOCKET_BACKLOG;
        }
        spin_unlock_bh(&sk->sk_lock.slock);
    }
    // The buffer is consumed on every path: handed to the protocol, put on the backlog, or freed
    // here. A drop still returns 0.
    if (reason) {
        atomic_fetch_add(1, &sk->sk_drops);
        kfree_skb_reason(skb, (drop_reason)reason);
    }
    // Must come last, as this may be the reference that keeps sk alive.
    if (refcounted) sock_put(sk);
    return rc;
}

// Detaches the protocol socket from the user's side. The protocol hooks run first, while sk_socket
// is still set; then the socket is marked dead and its back pointers are cleared, and the last
// step puts a reference. Packets or notices that still hold sk see SOCK_DEAD and skip their
// wakeups.
extern "C" int sk_generic_release(struct sock* sk) {
    if (sk->sk_prot->destroy) sk->sk_prot->destroy(sk);
    if (sk->sk_prot->unhash) sk->sk_prot->unhash(sk);
    {
        bh_guard g;
        sock_set_flag(sk, SOCK_DEAD);
        sk->sk_socket = nullptr;
        sk->sk_wq = nullptr;
        sk->sk_ino = 0;
    }
    sock_put(sk);
    return 0;
}

// ---- capability tests of the option code ----

extern "C" bool sockopt_capable_in_ns(user_namespace* ns, int cap) { return ns_capable(ns, cap); }

extern "C" bool sk_opener_ns_capable(const struct sock* sk, user_namespace* ns, int cap) {
    const socket* s = sk->sk_socket;
    // Both the credentials that opened the file and those of the current task must have the
    // capability, so handing a descriptor to a more privileged task grants nothing extra. A socket
    // without a file is judged by the current task alone.
    if (s && s->file && cap_check_in_namespace(s->file->cred, ns, cap, CAP_OPT_NONE) != 0) return false;
    return ns_capable(ns, cap);
}

extern "C" bool sk_capable(const struct sock* sk, int cap) { return sk_opener_ns_capable(sk, &init_user_ns, cap); }


// Cookies count up from 1 and are never reused.
extern "C" u64 sock_gen_cookie(struct sock* sk) {
    static u64 next_cookie;
    static DEFINE_SPINLOCK(cookie_lock);
    spinlock_irqsave_guard g(&cookie_lock);
    // A cookie is made on first request and then kept. 0 means none yet, which is why the counter
    // is raised before use.
    if (!sk->sk_cookie) sk->sk_cookie = ++next_cookie;
    return sk->sk_cookie;
}

// ---- operations a family does not offer ----

extern "C" int sock_no_socketpair(socket*, socket*) { return -EOPNOTSUPP; }
extern "C" int sock_no_accept(socket*, socket*, proto_accept_arg*) { return -EOPNOTSUPP; }
extern "C" int sock_no_listen(socket*, int) { return -EOPNOTSUPP; }
extern "C" int sock_no_shutdown(socket*, int) { return -EOPNOTSUPP; }
// This stub differs from its neighbours: -ENODEV is the error mmap gives for a file that cannot be
// mapped.
extern "C" int sock_no_mmap(file*, socket*, vm_area_struct*) { return -ENODEV; }
extern "C" int sock_no_bind(socket*, sockaddr*, int) { return -EOPNOTSUPP; }
extern "C" int sock_no_connect(socket*, sockaddr*, int, int) { return -EOPNOTSUPP; }
extern "C" int sock_no_getname(socket*, sockaddr*, int) { return -EOPNOTSUPP; }
extern "C" int sock_no_sendmsg(socket*, msghdr*, size_t) { return -EOPNOTSUPP; }
extern "C" int sock_no_recvmsg(socket*, msghdr*, size_t, int) { return -EOPNOTSUPP; }

extern "C" int sk_peek_offset_set(struct sock* sk, int val) {
    WRITE_ONCE(sk->sk_peek_off, val);
    return 0;
}

// The protocol's ioctl on a kernel int, stored at the user's pointer.
extern "C" int sk_ioctl_via_proto(struct sock* sk, unsigned cmd, user_ptr<void> arg) {
    if (!sk->sk_prot->ioctl) return -ENOIOCTLCMD;
    bool raw_inet = sk->sk_type == SOCK_RAW && (sk->sk_family == AF_INET || sk->sk_family == AF_INET6);
    int karg = 0;
    // These two commands read an int from the user before the call. A result of 0 or less is
    // final; a positive one clears karg and goes on to the common call below.
    if (!raw_inet && sk->sk_family == 35 && (cmd == 0x89EE || cmd == 0x89EF)) {
        if (copy_from_user(&karg, arg, sizeof(karg))) return -EFAULT;
        int r = sk->sk_prot->ioctl(sk, (int)cmd, &karg);
        if (r <= 0) return r;
        karg = 0;
    }
    int err = sk->sk_prot->ioctl(sk, (int)cmd, &karg);
    if (err) return err;
    // The value goes back to the user only when the protocol returned 0; any other result is
    // returned without touching arg.
    return copy_to_user(arg, &karg, sizeof(karg)) ? -EFAULT : 0;
}

// ---- /proc/net/protocols ----

extern "C" int sock_prot_sockets_in_use(net* ns, const proto_record* prot) {
    int n = sock_prot_inuse_get(ns, prot);
    return n < 0 ? 0 : n;
}

namespace {

// Position 0 is the header line, represented by the list head itself, and position n is the nth
// protocol. The mutex stays held even when nullptr is returned, because proto_seq_stop unlocks it
// in every case.
void* proto_seq_start(seq_file* m, s64* pos) {
    mutex_lock(&proto_list_mutex);
    s64 i = 0;
    if (*pos == 0) return &proto_list;
    list_head* p;
    list_for_each(p, &proto_list) if (++i == *pos) return p;
    return nullptr;
}

void* proto_seq_next(seq_file*, void* v, s64* pos) {
    ++*pos;
    list_head* p = ((list_head*)v)->next;
    // Coming back to the list head means the end; returning it would print the header again.
    return p == &proto_list ? nullptr : p;
}

void proto_seq_stop(seq_file*, void*) { mutex_unlock(&proto_list_mutex); }

char yn(const void* p) { return p ? 'y' : 'n'; }

int proto_seq_show(seq_file* m, void* v) {
    if (v == &proto_list) {
        seq_printf(m, "%-9s %-4s %-8s %-6s %-5s %-7s %-4s %-10s %s", "protocol", "size", "sockets", "memory", "press",
                   "maxhdr", "slab", "module", "cl co di ac io in de sh ss gs se re bi br ha uh gp em\n");
        return 0;
    }
    proto_record* p = container_of((list_head*)v, proto_record, node);
    // The private area holds just the namespace pointer, matching the sizeof(net*) given to
    // proc_create_net_data.
    net* ns = *(net**)m->sf_private;
    // A protocol that keeps no memory count shows -1, and a count that is negative at the moment
    // shows 0.
    long mem = p->memory_allocated ? (*p->memory_allocated < 0 ? 0 : *p->memory_allocated) : -1;
    const char* press = p->memory_pressure ? (*p->memory_pressure ? "yes" : "no") : "NI";
    // The y and n columns follow the order of the two-letter codes in the header, 18 in each, so a
    // new column must be added in both places and in the format.
    seq_printf(m,
               "%-9s %4u %6d  %6ld   %-3s %6u   %-3s  %-10s %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c "
               "%2c %2c %2c %2c\n",
               p->name, p->obj_size, sock_prot_sockets_in_use(ns, p), mem, press, (unsigned)p->max_header,
               p->slab ? "yes" : "no", p->owner ? "module" : "kernel", yn((void*)p->close), yn((void*)p->connect),
               yn((void*)p->disconnect), yn((void*)p->accept), yn((void*)p->ioctl), yn((void*)p->init),
               yn((void*)p->destroy), yn((void*)p->shutdown), yn((void*)p->setsockopt), yn((void*)p->getsockopt),
               yn((void*)p->sendmsg), yn((void*)p->recvmsg), yn((void*)p->bind), yn((void*)p->backlog_rcv),
               yn((void*)p->hash), yn((void*)p->unhash), yn((void*)p->get_port),
               yn((void*)p->enter_memory_pressure));
    return 0;
}

// The initialisers go by position, with stop ahead of next.
const seq_ops proto_seq_ops = {proto_seq_start, proto_seq_stop, proto_seq_next, proto_seq_show};

int proto_proc_net_init(net* ns) {
    return proc_create_net_data("protocols", 0444, ns->proc_net, &proto_seq_ops, sizeof(net*), nullptr) ? 0 : -ENOMEM;
}
void proto_proc_net_exit(net* ns) { remove_proc_entry("protocols", ns->proc_net); }
pernet_operations proto_net_ops = {{}, proto_proc_net_init, proto_proc_net_exit};

}  // namespace

// Registering per-namespace operations creates the proc entry in the namespaces that exist now and
// in those made later.
static int proto_proc_init() { return register_pernet_subsys(&proto_net_ops); }
subsys_initcall(proto_proc_init);
