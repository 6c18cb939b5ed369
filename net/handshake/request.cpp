// Handshake requests: one per socket, kept in a system-wide table by the
// socket and, until an agent takes them, on their namespace's pending list.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/init.h>
#include <orvex/interrupt.h>
#include <orvex/mutex.h>
#include <orvex/net_namespace.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/sock.h>
#include <orvex/socket.h>
#include <orvex/sysinfo.h>

#include "internal.h"

namespace {

// Holds each request from queueing until its socket goes away. hs_request_queue enters it in the
// table, puts it on the pending list and announces it; hs_request_take hands it to an agent;
// hs_request_finish and hs_request_abort compete for the completed bit, and the winner drops the
// request's file reference. A completed request stays in the table until hs_sock_teardown frees it
// along with the socket. The table is shared by all namespaces, while the pending list, its count
// and its lock belong to one.
rhashtable hs_request_table;

// The key is the value of the sk pointer itself, which is why lookups pass the address of a
// pointer and sk must be set before insertion.
const rhashtable_config hs_request_table_params = {
    .key_len = sizeof(struct sock*),
    .key_offset = offsetof(hs_request, sk),
    .head_offset = offsetof(hs_request, table_link),
    .automatic_shrinking = true,
};

// The per-namespace states, found by their namespace.
struct hs_net_slot {
    list_head link;
    const net* ns;
    hs_net_state state;
};
LIST_HEAD(hs_net_slots);
DEFINE_SPINLOCK(hs_net_slots_lock);

// Returns the bit's previous value, so of several callers racing for one bit exactly one sees
// false and goes on.
bool test_and_set(unsigned long* flags, int bit) {
    return __atomic_fetch_or(flags, 1ul << bit, __ATOMIC_SEQ_CST) & (1ul << bit);
}

// Needs hn->lock held. A removed link points to itself, so list_empty on it means "not pending"; a
// second removal returns false and leaves the count alone.
bool remove_pending_locked(hs_net_state* hn, hs_request* req) {
    if (list_empty(&req->pending_link)) return false;
    hn->pending--;
    list_del_init(&req->pending_link);
    return true;
}

bool remove_pending(hs_net_state* hn, hs_request* req) {
    bh_guard bh;
    spinlock_guard g(&hn->lock);
    return remove_pending_locked(hn, req);
}

}  // namespace

// The result points into the slot and is used after the slot lock is released, so it is valid only
// until hs_net_stop frees that slot.
hs_net_state* hs_net_state_of(const net* ns) {
    spinlock_irqsave_guard g(&hs_net_slots_lock);
    hs_net_slot* s;
    list_for_each_entry(s, &hs_net_slots, link) if (s->ns == ns) return &s->state;
    return nullptr;
}

hs_request* hs_request_new(const hs_protocol* proto, gfp_t flags) {
    if (!proto || proto->handler_class != HANDSHAKE_HANDLER_CLASS_TLSHD || !proto->accept || !proto->done)
        return nullptr;
    size_t size = sizeof(hs_request) + proto->privsize;
    // If the sum wraps around, the size becomes the largest possible value, so the allocation
    // fails instead of giving a block too small for the private area.
    if (size < proto->privsize) size = ~(size_t)0;
    hs_request* req = (hs_request*)kzalloc(size, flags);
    if (!req) return nullptr;
    INIT_LIST_HEAD(&req->pending_link);
    req->proto = proto;
    return req;
}

hs_request* hs_request_find(const struct sock* sk) {
    return (hs_request*)rhashtable_lookup_fast(&hs_request_table, &sk, hs_request_table_params);
}

void hs_request_free(hs_request* req) {
    if (req->proto->destroy) req->proto->destroy(req);
    rhashtable_remove_fast(&hs_request_table, &req->table_link, hs_request_table_params);
    kfree(req);
}

// Runs in the socket's place of destructor while a request exists.
void hs_sock_teardown(struct sock* sk) {
    hs_request* req = hs_request_find(sk);
    if (!req) return;
    // Read before the free, because the pointer is stored in the request.
    void (*saved)(struct sock*) = req->saved_destruct;
    hs_request_free(req);
    if (saved) saved(sk);
}

// Takes ownership of req, so the caller must not free it even when an error comes back. The file
// reference taken here lasts until the request is completed or the queueing is undone.
int hs_request_queue(socket* sock, hs_request* req, gfp_t flags) {
    if (!sock || !sock->file || !sock->sk) {
        kfree(req);
        return -EINVAL;
    }
    struct sock* sk = sock->sk;
    net* ns = sock_net(sk);
    req->file = get_file(sock->file);
    req->sk = sk;
    req->saved_destruct = sk->sk_destruct;
    sk->sk_destruct = hs_sock_teardown;
    int err = -EOPNOTSUPP;
    bool in_table = false;
    hs_net_state* hn = hs_net_state_of(ns);
    if (!hn) goto out_err;
    err = -EAGAIN;
    // Read without the lock, so this is a cheap early refusal and the limit is approximate when
    // several callers queue at once.
    if (READ_ONCE(hn->pending) >= hn->pending_max) goto out_err;
    {
        bh_guard bh;
        spinlock_guard g(&hn->lock);
        err = -EOPNOTSUPP;
        if (hn->flags & (1ul << HS_NET_DRAINING)) goto out_err;
        err = -EBUSY;
        // The socket may still have an earlier request, even a completed one, and then the
        // insertion fails with -EBUSY. In that case saved_destruct already holds hs_sock_teardown,
        // so restoring it below leaves the earlier request's teardown in place.
        if (rhashtable_lookup_insert_fast(&hs_request_table, &req->table_link, hs_request_table_params)) goto out_err;
        in_table = true;
        if (WARN_ON_ONCE(!list_empty(&req->pending_link))) goto out_err;
        hn->pending++;
        list_add_tail(&req->pending_link, &hn->requests);
    }
    err = hs_announce(ns, req->proto, flags);
    if (!err) return 0;
    // A handler that took the request meanwhile owns it now.
    if (!remove_pending(hn, req)) return 0;
out_err:
    // Setting the bit claims the cleanup; if another path has completed the request, its file
    // reference is already accounted for there.
    if (test_and_set(&req->flags, HS_R_COMPLETED)) return err;
    sk->sk_destruct = req->saved_destruct;
    fput(req->file);
    if (in_table)
        hs_request_free(req);
    else
        kfree(req);
    return err;
}

// Hands out the oldest request of the class. The extra file reference is taken under the lock
// because hs_request_abort must pass through the same lock before it drops the request's own
// reference.
hs_request* hs_request_take(net*, hs_net_state* hn, u32 handler_class) {
    bh_guard bh;
    spinlock_guard g(&hn->lock);
    hs_request* req;
    list_for_each_entry(req, &hn->requests, pending_link) {
        if (req->proto->handler_class != handler_class) continue;
        remove_pending_locked(hn, req);
        get_file(req->file);
        return req;
    }
    return nullptr;
}

void hs_request_finish(hs_request* req, int status, genl_info* info) {
    if (test_and_set(&req->flags, HS_R_COMPLETED)) return;
    req->proto->done(req, status, info);
    // This may be the last reference, and closing the socket frees req, so req must not be touched
    // afterwards unless the caller holds a reference of its own.
    fput(req->file);
}

// True means the request was stopped before completion and its done callback will not run. If an
// agent has already accepted it, the agent's later report finds the completed bit set and has no
// effect.
bool hs_request_abort(struct sock* sk) {
    hs_request* req = hs_request_find(sk);
    if (!req) return false;
    hs_net_state* hn = hs_net_state_of(sock_net(sk));
    if (hn) remove_pending(hn, req);
    if (test_and_set(&req->flags, HS_R_COMPLETED)) return false;
    fput(req->file);
    return true;
}

// ---- namespaces and start-up ----

namespace {

int hs_net_start(net* ns) {
    hs_net_slot* s = (hs_net_slot*)kzalloc(sizeof(*s), GFP_KERNEL);
    if (!s) return -ENOMEM;
    s->ns = ns;
    hs_net_state* hn = &s->state;
    spin_lock_init(&hn->lock);
    INIT_LIST_HEAD(&hn->requests);
    sysinfo_record si{};
    memory_totals_fill(&si);
    u64 limit = si.mem_unit ? (u64)si.totalram / (25ull * si.mem_unit) : 0;
    // The limit is clamped to 3 to 50. With totalram 1000000 and mem_unit 4096 the divisor is
    // 102400, which gives 9; with totalram 100000 the quotient is 0 and becomes 3, as it does for
    // a mem_unit of 0.
    hn->pending_max = limit < 3 ? 3 : limit > 50 ? 50 : (int)limit;
    spinlock_irqsave_guard g(&hs_net_slots_lock);
    list_add_tail(&s->link, &hs_net_slots);
    return 0;
}

void hs_net_stop(net* ns) {
    hs_net_slot* slot = nullptr;
    {
        spinlock_irqsave_guard g(&hs_net_slots_lock);
        hs_net_slot* s;
        list_for_each_entry(s, &hs_net_slots, link) if (s->ns == ns) slot = s;
    }
    if (!slot) return;
    hs_net_state* hn = &slot->state;
    LIST_HEAD(requests);
    {
        bh_guard bh;
        spinlock_guard g(&hn->lock);
        // Set under the lock that hs_request_queue holds when it tests the flag, so a request is
        // either on the list before this point or refused.
        hn->flags |= 1ul << HS_NET_DRAINING;
        hs_request* req;
        // The added reference keeps the file, and so the request, alive while the loop below
        // completes it outside the lock.
        list_for_each_entry(req, &hn->requests, pending_link) get_file(req->file);
        list_splice_init(&hn->requests, &requests);
        hn->pending = 0;
    }
    while (!list_empty(&requests)) {
        hs_request* req = list_first_entry(&requests, hs_request, pending_link);
        list_del_init(&req->pending_link);
        file* f = req->file;
        hs_request_finish(req, -ETIMEDOUT, nullptr);
        fput(f);
    }
    {
        spinlock_irqsave_guard g(&hs_net_slots_lock);
        list_del(&slot->link);
    }
    kfree(slot);
}

pernet_operations hs_net_ops = {.init = hs_net_start, .exit = hs_net_stop};

// Each step relies on the one before and failures undo them in reverse. Until the namespaces are
// registered last, hs_net_state_of finds nothing and accept commands get -EOPNOTSUPP.
int hs_subsystem_setup() {
    int err = rhashtable_init(&hs_request_table, &hs_request_table_params);
    if (err) {
        pr_warn("handshake: hash initialization failed (%d)\n", err);
        return err;
    }
    hs_family_prepare();
    err = genl_register_family(&handshake_nl_family);
    if (err) {
        pr_warn("handshake: netlink registration failed (%d)\n", err);
        rhashtable_destroy(&hs_request_table);
        return err;
    }
    err = register_pernet_subsys(&hs_net_ops);
    if (err) {
        pr_warn("handshake: pernet registration failed (%d)\n", err);
        genl_unregister_family(&handshake_nl_family);
        rhashtable_destroy(&hs_request_table);
    }
    return err;
}

}  // namespace

device_initcall(hs_subsystem_setup);
