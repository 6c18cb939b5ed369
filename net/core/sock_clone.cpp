// Stream-socket services: the clone of a listener for a new child, the
// backlog of a socket owned by its user, and the waits of stream senders
// and receivers.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/filter.h>
#include <orvex/interrupt.h>
#include <orvex/module.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/sock.h>
#include <orvex/string.h>
#include <orvex/wait.h>

#include "net_core.h"

namespace {
// Frees a clone that got no further than its filter: no destruct
// callback runs and nothing else was taken for it yet.
void sk_clone_discard(struct sock* newsk) {
    proto_record* prot = newsk->sk_prot;
    newsk->sk_filter = nullptr;
    newsk->sk_destruct = nullptr;
    spin_unlock(&newsk->sk_lock.slock);
    if (newsk->sk_net_refcnt) {
        sock_inuse_add(newsk->sk_net, -1);
        put_net(newsk->sk_net);
    }
    if (prot->slab)
        kmem_cache_free(prot->slab, newsk);
    else
        kfree(newsk);
    module_put(prot->owner);
}
}  // namespace

extern "C" struct sock* sk_clone_common(const struct sock* sk, gfp_t prio) {
    proto_record* prot = sk->sk_prot;
    struct sock* newsk = prot->slab ? (struct sock*)kmem_cache_alloc(prot->slab, prio & ~__GFP_ZERO)
                                    : (struct sock*)kmalloc(prot->obj_size, prio);
    if (!newsk) return nullptr;
    if (!try_module_get(prot->owner)) {
        if (prot->slab)
            kmem_cache_free(prot->slab, newsk);
        else
            kfree(newsk);
        return nullptr;
    }
    memcpy(newsk, sk, prot->obj_size);
    newsk->sk_prot_creator = prot;
    spin_lock_init(&newsk->sk_lock.slock);
    init_waitqueue_head(&newsk->sk_lock.wq);
    // The clone starts locked by the bottom-half path that made it.
    spin_lock(&newsk->sk_lock.slock);
    newsk->sk_lock.owned = 0;
    spin_lock_init(&newsk->sk_peer_lock);
    if (newsk->sk_net_refcnt) {
        get_net(newsk->sk_net);
        sock_inuse_add(newsk->sk_net, 1);
    }
    newsk->sk_dst_cache = nullptr;
    newsk->sk_dst_pending_confirm = 0;
    atomic_set(&newsk->sk_backlog.rmem_alloc, 0);
    newsk->sk_backlog.head = newsk->sk_backlog.tail = nullptr;
    newsk->sk_backlog.len = 0;
    atomic_set(&newsk->sk_omem_alloc, 0);
    refcount_set(&newsk->sk_wmem_alloc, 1);
    skb_queue_head_init(&newsk->sk_receive_queue);
    skb_queue_head_init(&newsk->sk_write_queue);
    skb_queue_head_init(&newsk->sk_error_queue);
    newsk->sk_send_head = nullptr;
    newsk->sk_forward_alloc = 0;
    newsk->sk_reserved_mem = 0;
    newsk->sk_wmem_queued = 0;
    newsk->sk_err = 0;
    newsk->sk_err_soft = 0;
    newsk->sk_reuseport_cb = nullptr;
    // The child filters as its listener: the listener's program, with a
    // reference and a charge of the child's own. A listener replacing its
    // filter meanwhile may leave none to share; the clone then fails.
    rcu_read_lock();
    auto* fp = (sock_filter_attachment*)rcu_dereference(sk->sk_filter);
    newsk->sk_filter = fp;
    if (fp && !sk_filter_share_charge(newsk, fp)) {
        rcu_read_unlock();
        sk_clone_discard(newsk);
        return nullptr;
    }
    rcu_read_unlock();
    newsk->sk_peer_pid = nullptr;
    newsk->sk_peer_cred = nullptr;
    newsk->sk_frag.page = nullptr;
    newsk->sk_frag.offset = newsk->sk_frag.size = 0;
    newsk->sk_socket = nullptr;
    newsk->sk_wq = nullptr;
    newsk->sk_user_data = nullptr;
    newsk->sk_flags &= ~((1ul << SOCK_DEAD) | (1ul << SOCK_DONE));
    atomic_set(&newsk->sk_drops, 0);
    // One reference for the caller, one for the tables that will hold it.
    refcount_set(&newsk->sk_refcnt, 2);
    newsk->sk_incoming_cpu = -1;
    newsk->sk_cookie = 0;
    if (prot->sockets_allocated) atomic_inc(prot->sockets_allocated);
    return newsk;
}

// Queues a segment on the backlog of a socket its user owns; refuses it
// beyond the limit (-ENOBUFS), and a buffer from the emergency reserves
// on a socket that may not use them (-ENOMEM).
extern "C" int sk_backlog_add(struct sock* sk, skbuff* skb, unsigned int limit) {
    unsigned qsize = sk->sk_backlog.len + atomic_read(&sk->sk_backlog.rmem_alloc);
    if (qsize > limit) return -ENOBUFS;
    if (skb->from_reserves && !sock_flag(sk, SOCK_MEMALLOC)) return -ENOMEM;
    skb->next = nullptr;
    if (!sk->sk_backlog.tail)
        sk->sk_backlog.head = skb;
    else
        sk->sk_backlog.tail->next = skb;
    sk->sk_backlog.tail = skb;
    sk->sk_backlog.len += skb->true_size;
    return 0;
}

// Processes the backlog while keeping ownership.
extern "C" void sk_backlog_process(struct sock* sk) {
    spin_lock_bh(&sk->sk_lock.slock);
    while (sk->sk_backlog.head) {
        skbuff* skb = sk->sk_backlog.head;
        sk->sk_backlog.head = sk->sk_backlog.tail = nullptr;
        spin_unlock_bh(&sk->sk_lock.slock);
        while (skb) {
            skbuff* next = skb->next;
            skb->next = nullptr;
            sk->sk_backlog_rcv(sk, skb);
            skb = next;
        }
        spin_lock_bh(&sk->sk_lock.slock);
    }
    sk->sk_backlog.len = 0;
    spin_unlock_bh(&sk->sk_lock.slock);
}

// Releases the lock and sleeps until cond holds for the socket, the time
// runs out or a signal comes; returns with the lock held.
extern "C" int sk_wait_event_for(struct sock* sk, long* timeo, bool (*cond)(struct sock*, void*), void* arg) {
    waitqueue_entry e;
    init_wait_entry(&e, 0);
    prepare_to_wait(&sk->sk_wq->wait, &e, TASK_INTERRUPTIBLE);
    bool done = cond(sk, arg);
    if (!done) {
        release_sock(sk);
        *timeo = schedule_timeout(*timeo);
        lock_sock_nested(sk, 0);
        done = cond(sk, arg);
    }
    finish_wait(&sk->sk_wq->wait, &e);
    return done;
}
