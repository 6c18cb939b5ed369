// Netlink sockets: the protocol table, port ids and automatic binding,
// multicast membership, unicast and broadcast delivery, kernel sockets and
// their request loop with acknowledgements, dumps, options and
// /proc/net/netlink.
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/filter.h>
#include <orvex/init.h>
#include <orvex/jhash.h>
#include <orvex/module.h>
#include <orvex/mutex.h>
#include <orvex/notifier.h>
#include <orvex/nsproxy.h>
#include <orvex/panic.h>
#include <orvex/pid.h>
#include <orvex/poll.h>
#include <orvex/printk.h>
#include <orvex/proc_fs.h>
#include <orvex/random.h>
#include <orvex/sched.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/sock.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>
#include <orvex/umh.h>
#include <orvex/user_namespace.h>

#include "af_netlink.h"

namespace {

// Carries messages between user sockets and kernel handlers through a table indexed by protocol
// number. A unicast looks its target up by namespace and port: a kernel socket's input hook runs
// at once in the sender's context, while a user socket has the buffer charged to its receive
// budget and queued. Group sends walk the protocol's subscriber list under the table lock. Long
// answers come from a dump callback stored in the requester's socket, which later receives resume
// as room appears. The table lock covers hashes, subscriber lists and group bitmaps; the socket's
// dump mutex covers the callback state.
netlink_protocol_entry* netlink_protocol_table;
// The table's lock: interrupts off, so delivery may run from any context.
DEFINE_SPINLOCK(nl_table_lock);
// Called from netlink_release for sockets bound to a nonzero port. Its callbacks may sleep, so the
// call is made with no spinlock held.
BLOCKING_NOTIFIER_HEAD(netlink_chain);

proto_record netlink_proto;  // "NETLINK", filled in at start-up

extern const socket_ops netlink_ops;

// The protocol's own flags are tested first, so a protocol that is open for this use needs no
// capability. Otherwise the caller needs CAP_NET_ADMIN in the user namespace that owns the
// socket's network namespace.
bool netlink_allowed(const socket* sock, unsigned flag) {
    return (netlink_protocol_table[sock->sk->sk_protocol].flags & flag) ||
           ns_capable(sock_net(sock->sk)->owner_ns, CAP_NET_ADMIN);
}

// ---- bound sockets ----

const rhashtable_config netlink_hash_params = {
    .key_len = sizeof(netlink_compare_arg),
    .key_offset = offsetof(netlink_sock_record, hash_key),
    .head_offset = offsetof(netlink_sock_record, hash_node),
    .automatic_shrinking = true,
    .hashfn = [](const void* key, u32, u32 seed) { return jenkins_hash_words((const u32*)key, 2, seed); },
};

// Expects nl_table_lock held and takes no reference, so the result must be held by the caller
// before the lock is dropped.
netlink_sock_record* __netlink_lookup(netlink_protocol_entry* t, u32 portid, net* ns) {
    netlink_compare_arg key;
    // The key is compared as plain bytes over its full size, so padding has to be zero here as it
    // is in the stored key.
    memset(&key, 0, sizeof key);
    key.ns = ns;
    key.portid = portid;
    return (netlink_sock_record*)rhashtable_lookup_fast(&t->hash, &key, netlink_hash_params);
}

// Returns the socket with a reference that the caller drops with sock_put. It is taken under the
// table lock because netlink_release unhashes under the same lock, and the socket could otherwise
// go away in between.
struct sock* netlink_lookup(net* ns, int protocol, u32 portid) {
    spinlock_irqsave_guard g(&nl_table_lock);
    netlink_sock_record* nlk = __netlink_lookup(&netlink_protocol_table[protocol], portid, ns);
    if (!nlk) return nullptr;
    sock_hold(&nlk->sk);
    return &nlk->sk;
}

// Gives the socket its port and makes it findable. The socket lock keeps two binds of one socket
// apart; the table lock keeps two sockets from taking one port in the same namespace. A bound
// socket gets 0 for the port it has and -EBUSY for another.
int netlink_insert(struct sock* sk, u32 portid) {
    netlink_sock_record* nlk = nlk_sk(sk);
    lock_sock_nested(sk, 0);
    int err;
    if (nlk->bound) {
        err = nlk->portid == portid ? 0 : -EBUSY;
    } else {
        spinlock_irqsave_guard g(&nl_table_lock);
        netlink_protocol_entry* t = &netlink_protocol_table[sk->sk_protocol];
        if (__netlink_lookup(t, portid, sock_net(sk))) {
            err = -EADDRINUSE;
        } else {
            nlk->portid = portid;
            memset(&nlk->hash_key, 0, sizeof nlk->hash_key);
            nlk->hash_key.ns = sock_net(sk);
            nlk->hash_key.portid = portid;
            // This reference belongs to the hash table and is dropped by netlink_release after
            // unhashing.
            sock_hold(sk);
            err = rhashtable_lookup_insert_fast(&t->hash, &nlk->hash_node, netlink_hash_params);
            if (err) {
                nlk->portid = 0;
                sock_put(sk);
                // -EBUSY already means "bound to another port" here, and netlink_autobind turns
                // that into success, so the table's own -EBUSY is reported as -EOVERFLOW.
                err = err == -EBUSY ? -EOVERFLOW : -EADDRINUSE;
            } else {
                // Kept apart from bound because a kernel socket is inserted at port 0: it has to
                // be unhashed on release although bound stays false.
                nlk->hashed = true;
                // Lookups may run without the socket lock once it is visible.
                WRITE_ONCE(nlk->bound, portid != 0);
            }
        }
    }
    release_sock(sk);
    return err;
}

// Tries the process id first, then a random negative number, then counts down until an insert
// succeeds. Read as u32, the negative numbers are 0x80000000 and up, away from ordinary process
// ids.
int netlink_autobind(socket* sock) {
    struct sock* sk = sock->sk;
    net* ns = sock_net(sk);
    s32 portid = task_tgid_vnr(current);
    s32 rover = -4096;
    bool first = true;
    for (;;) {
        bool taken;
        {
            spinlock_irqsave_guard g(&nl_table_lock);
            taken = __netlink_lookup(&netlink_protocol_table[sk->sk_protocol], (u32)portid, ns) != nullptr;
        }
        if (taken) {
            if (first) {
                first = false;
                // A draw of 5 gives 0x80000005, which is -2147483643 as s32.
                portid = (s32)(0x80000000u + __get_random_u32_below(0x7fffffffu - 4096));
            } else {
                portid--;
                if (portid > rover) portid = rover - 1;
            }
            // Keeps the search at or below -4097, which is port 0xffffefff as u32.
            if (portid > -4097) portid = -4097;
            continue;
        }
        int err = netlink_insert(sk, (u32)portid);
        // Another socket took the port between the lookup and the insert, so the search goes on.
        if (err == -EADDRINUSE) continue;
        // Another thread bound this same socket meanwhile. It has a port now, which is what the
        // caller wanted.
        if (err == -EBUSY) err = 0;
        return err;
    }
}

// ---- multicast membership ----

void netlink_update_listeners(netlink_protocol_entry* t) {
    // Each word stands for 32 groups: group 1 is bit 0 of word 0, group 33 is bit 0 of word 1. The
    // union over all subscribers is computed afresh, with nl_table_lock held by the caller to keep
    // the list and the bitmaps still.
    unsigned words = (t->groups + 31) / 32;
    for (unsigned i = 0; i < words; ++i) {
        unsigned long mask = 0;
        netlink_sock_record* nlk;
        // A socket that joined before the protocol gained groups may have a shorter bitmap, so the
        // index is checked against the socket's own size.
        list_for_each_entry(nlk, &t->mc_list, mc_link)
            if (i < (nlk->ngroups + 31) / 32) mask |= nlk->groups[i];
        t->listeners[i] = mask;
    }
}

// Keeps a socket on the protocol's list exactly while its count is nonzero. A change from 2 to 3
// just stores the number; a change from or to 0 also links or unlinks. Callers hold nl_table_lock,
// under which broadcasts walk this list.
void netlink_update_subscriptions(struct sock* sk, unsigned subscriptions) {
    netlink_sock_record* nlk = nlk_sk(sk);
    if (nlk->subscriptions && !subscriptions)
        list_del_init(&nlk->mc_link);
    else if (!nlk->subscriptions && subscriptions)
        list_add_tail(&nlk->mc_link, &netlink_protocol_table[sk->sk_protocol].mc_list);
    nlk->subscriptions = subscriptions;
}

// Grows the socket's bitmap to the protocol's current group count and leaves a large enough one
// alone. GFP_KERNEL may sleep, so the allocation happens with the lock dropped and the size is
// tested again afterwards.
int netlink_realloc_groups(struct sock* sk) {
    netlink_sock_record* nlk = nlk_sk(sk);
    unsigned groups;
    {
        spinlock_irqsave_guard g(&nl_table_lock);
        netlink_protocol_entry* t = &netlink_protocol_table[sk->sk_protocol];
        if (!t->registered) return -ENOENT;
        groups = t->groups;
        if (nlk->ngroups >= groups) return 0;
    }
    size_t bytes = ((groups + 31) / 32) * sizeof(unsigned long);
    unsigned long* n = (unsigned long*)kzalloc(bytes, GFP_KERNEL);
    if (!n) return -ENOMEM;
    spinlock_irqsave_guard g(&nl_table_lock);
    // Another thread grew the bitmap during the allocation; its result stays and this one is
    // freed.
    if (nlk->ngroups >= groups) {
        kfree(n);
        return 0;
    }
    if (nlk->groups) memcpy(n, nlk->groups, ((nlk->ngroups + 31) / 32) * sizeof(unsigned long));
    // Broadcasts read the bitmap under the lock held here, so none of them is still looking at the
    // old one.
    kfree(nlk->groups);
    nlk->groups = n;
    nlk->ngroups = groups;
    return 0;
}

// Adjusts the count by the difference, so repeating a join or leave changes nothing: with 3
// subscriptions, joining a group already held gives 3 - 1 + 1 = 3. The group must lie in
// 1..ngroups, which the callers check, and nl_table_lock must be held.
void netlink_update_socket_mc(netlink_sock_record* nlk, unsigned group, bool on) {
    unsigned long bit = 1ul << ((group - 1) % 32);
    unsigned long& w = nlk->groups[(group - 1) / 32];
    bool old = w & bit;
    unsigned subs = nlk->subscriptions - (old ? 1 : 0) + (on ? 1 : 0);
    if (on)
        w |= bit;
    else
        w &= ~bit;
    netlink_update_subscriptions(&nlk->sk, subs);
    netlink_update_listeners(&netlink_protocol_table[nlk->sk.sk_protocol]);
}

// Takes back bind hook calls made before a failure. The limit is exclusive, so the group whose
// hook failed is left out: with groups 0b1011 and a failure at index 3, groups 1 and 2 are
// unbound.
void netlink_undo_bind(int group, long unsigned groups, struct sock* sk) {
    netlink_sock_record* nlk = nlk_sk(sk);
    if (!nlk->netlink_unbind) return;
    for (int undo = 0; undo < group; undo++)
        if (groups & (1ul << undo)) nlk->netlink_unbind(sock_net(sk), undo + 1);
}

// ---- socket operations ----

void netlink_sock_destruct(struct sock* sk) {
    // Runs when the last reference has gone. Purging the queue gives back the receive charges,
    // which the check further down expects to be zero.
    netlink_sock_record* nlk = nlk_sk(sk);
    skb_queue_purge(&sk->sk_receive_queue);
    if (!sock_flag(sk, SOCK_DEAD)) {
        pr_err("Freeing alive netlink socket %p\n", sk);
        return;
    }
    WARN_ON(sk_rmem_alloc_get(sk));
    WARN_ON(refcount_read(&sk->sk_wmem_alloc));
    // netlink_release has freed the bitmap and cleared the pointer before it drops its references.
    WARN_ON(nlk->groups);
}

// Shared by user and kernel socket creation; port, module and hooks are filled in later by the
// callers. The list node, wait queue and dump lock have to be ready here because netlink_release
// uses them even on a socket that got no further.
int __netlink_create(net* ns, socket* sock, int protocol, int kern) {
    sock->ops = &netlink_ops;
    struct sock* sk = sk_alloc(ns, AF_NETLINK, GFP_KERNEL, &netlink_proto, kern);
    if (!sk) return -ENOMEM;
    sock_init_data(sock, sk);
    netlink_sock_record* nlk = nlk_sk(sk);
    mutex_init(&nlk->dump_lock);
    init_waitqueue_head(&nlk->wait);
    INIT_LIST_HEAD(&nlk->mc_link);
    sk->sk_destruct = netlink_sock_destruct;
    sk->sk_protocol = (u16)protocol;
    return 0;
}

int netlink_create(net* ns, socket* sock, int protocol, int kern) {
    sock->state = SS_UNCONNECTED;
    if (sock->type != SOCK_RAW && sock->type != SOCK_DGRAM) return -ESOCKTNOSUPPORT;
    if (protocol < 0 || protocol >= MAX_LINKS) return -EPROTONOSUPPORT;
    bool registered;
    {
        spinlock_irqsave_guard g(&nl_table_lock);
        registered = netlink_protocol_table[protocol].registered;
    }
    // Loading a module can sleep, so the table lock is dropped around it and the registration is
    // looked at again below, whether or not the load worked.
    if (!registered) request_module("net-pf-%d-proto-%d", AF_NETLINK, protocol);
    module* mod;
    int (*bind)(net*, int);
    void (*unbind)(net*, int);
    void (*release)(struct sock*, unsigned long*);
    {
        spinlock_irqsave_guard g(&nl_table_lock);
        netlink_protocol_entry* t = &netlink_protocol_table[protocol];
        // Registration is tested and the module pinned under one lock, so the protocol cannot be
        // unregistered in between. The socket keeps this reference until its release, so the hooks
        // copied below stay loaded.
        if (!t->registered || !try_module_get(t->module)) return -EPROTONOSUPPORT;
        mod = t->module;
        bind = t->bind;
        unbind = t->unbind;
        release = t->release;
    }
    int err = __netlink_create(ns, sock, protocol, kern);
    if (err < 0) {
        module_put(mod);
        return err;
    }
    sock_prot_inuse_add(ns, &netlink_proto, 1);
    netlink_sock_record* nlk = nlk_sk(sock->sk);
    nlk->module = mod;
    nlk->netlink_bind = bind;
    nlk->netlink_unbind = unbind;
    nlk->netlink_release = release;
    return 0;
}

// Winds up a dump, finished or abandoned. The done hook runs while the request buffer is still
// held. Both callers hold dump_lock and have seen cb_running set; clearing it here makes this
// happen once per dump.
void netlink_dump_finish(netlink_sock_record* nlk) {
    netlink_callback* cb = &nlk->cb;
    if (cb->done) cb->done(cb);
    module_put(cb->module);
    consume_skb(cb->skb);
    cb->skb = nullptr;
    nlk->cb_running = false;
}

// First makes the socket unreachable, then informs hooks and notifiers, and frees the bitmap near
// the end because the hooks still read it. A second call finds sock->sk null and returns 0.
int netlink_release(socket* sock) {
    struct sock* sk = sock->sk;
    if (!sk) return 0;
    netlink_sock_record* nlk = nlk_sk(sk);
    bool unhashed = false;
    {
        spinlock_irqsave_guard g(&nl_table_lock);
        // After this block neither a port lookup nor a broadcast finds the socket. A sender that
        // already holds a reference checks SOCK_DEAD before it sleeps.
        if (nlk->hashed) {
            rhashtable_remove_fast(&netlink_protocol_table[sk->sk_protocol].hash, &nlk->hash_node,
                                   netlink_hash_params);
            nlk->hashed = false;
            unhashed = true;
        }
        if (nlk->subscriptions) {
            netlink_update_subscriptions(sk, 0);
            netlink_update_listeners(&netlink_protocol_table[sk->sk_protocol]);
        }
    }
    if (sk->sk_protocol == NETLINK_GENERIC) genl_sk_destructing_begin();
    sock_set_flag(sk, SOCK_DEAD);
    sk->sk_socket = nullptr;
    sk->sk_wq = nullptr;
    if (nlk->netlink_release) nlk->netlink_release(sk, nlk->groups);
    if (nlk->netlink_unbind && nlk->groups) {
        // Bit i is group i + 1, so the hook hears of each group still joined.
        for (unsigned i = 0; i < nlk->ngroups; i++)
            if (nlk->groups[i / 32] & (1ul << (i % 32))) nlk->netlink_unbind(sock_net(sk), (int)i + 1);
    }
    if (sk->sk_protocol == NETLINK_GENERIC) genl_sk_destructing_end();
    sock->sk = nullptr;
    // Senders waiting for room wake, drop their reference and look the port up again, which gives
    // -ECONNREFUSED unless another socket has taken it.
    wake_up_interruptible_all(&nlk->wait);
    skb_queue_purge(&sk->sk_write_queue);
    if (nlk->portid && nlk->bound) {
        netlink_notify n = {sock_net(sk), nlk->portid, sk->sk_protocol};
        blocking_notifier_call_chain(&netlink_chain, NETLINK_URELEASE, &n);
    }
    {
        // An unfinished dump still holds its module and request buffer. The mutex waits for a
        // netlink_dump running in parallel before they are let go.
        mutex_guard g(&nlk->dump_lock);
        if (nlk->cb_running) netlink_dump_finish(nlk);
    }
    module_put(nlk->module);
    // Kernel sockets of one protocol, one for each network namespace that has it, share the table
    // entry. When the count reaches 0 the hooks are cleared and netlink_create refuses the
    // protocol until it is registered again.
    if (nlk->flags & NETLINK_F_KERNEL_SOCKET) {
        spinlock_irqsave_guard g(&nl_table_lock);
        netlink_protocol_entry* t = &netlink_protocol_table[sk->sk_protocol];
        BUG_ON(t->registered == 0);
        if (--t->registered == 0) {
            kfree(t->listeners);
            t->listeners = nullptr;
            t->module = nullptr;
            t->bind = nullptr;
            t->unbind = nullptr;
            t->release = nullptr;
            t->flags = 0;
        }
    }
    sock_prot_inuse_add(sock_net(sk), &netlink_proto, -1);
    kfree(nlk->groups);
    nlk->groups = nullptr;
    if (unhashed) sock_put(sk);  // the table's reference
    // Drops the creation reference. The memory stays until others, such as a sender in progress,
    // have dropped theirs.
    sock_put(sk);
    return 0;
}

int netlink_bind(socket* sock, sockaddr* addr, int addr_len) {
    struct sock* sk = sock->sk;
    net* ns = sock_net(sk);
    netlink_sock_record* nlk = nlk_sk(sk);
    sockaddr_nl* nladdr = (sockaddr_nl*)addr;
    if (addr_len < (int)sizeof(sockaddr_nl)) return -EINVAL;
    if (nladdr->nl_family != AF_NETLINK) return -EINVAL;
    unsigned long groups = nladdr->nl_groups;
    if (groups) {
        // Joining groups needs the right to receive; binding a port alone does not.
        if (!netlink_allowed(sock, NL_CFG_F_NONROOT_RECV)) return -EPERM;
        int err = netlink_realloc_groups(sk);
        if (err) return err;
    }
    // Bits beyond the socket's group count are dropped silently. With ngroups 8 the mask is 0xff;
    // with no bitmap yet, ngroups 0, it is 0.
    if (nlk->ngroups < 32) groups &= (1ul << nlk->ngroups) - 1;
    bool bound = READ_ONCE(nlk->bound);
    // Bind may be repeated to change groups, but a bound socket has to name the port it already
    // has; 0 is refused too.
    if (bound && nladdr->nl_pid != nlk->portid) return -EINVAL;
    // The hooks can refuse, so they run before the port is taken and the bitmap changed. They
    // number groups from 1.
    if (nlk->netlink_bind && groups) {
        for (int group = 0; group < (int)nlk->ngroups && group < 32; group++) {
            if (!(groups & (1ul << group))) continue;
            int err = nlk->netlink_bind(ns, group + 1);
            if (!err) continue;
            netlink_undo_bind(group, groups, sk);
            return err;
        }
    }
    if (!bound) {
        int err = nladdr->nl_pid ? netlink_insert(sk, nladdr->nl_pid) : netlink_autobind(sock);
        if (err) {
            netlink_undo_bind((int)nlk->ngroups, groups, sk);
            return err;
        }
    }
    // No groups are asked for and none are held in the first word, so nothing changes.
    if (!groups && (nlk->groups == nullptr || !(u32)nlk->groups[0])) return 0;
    spinlock_irqsave_guard g(&nl_table_lock);
    // Bind replaces the first word and leaves groups above 32 alone, so the count moves by the
    // difference. With 3 subscriptions, 2 of them in the first word, a new mask of 0x1 gives 3 + 1
    // - 2 = 2.
    unsigned old = nlk->groups ? (unsigned)__builtin_popcountl(nlk->groups[0]) : 0;
    netlink_update_subscriptions(sk, nlk->subscriptions + (unsigned)__builtin_popcountl(groups) - old);
    if (nlk->groups) nlk->groups[0] = groups;
    netlink_update_listeners(&netlink_protocol_table[sk->sk_protocol]);
    return 0;
}

// Stores the default destination for sends without an address. While connected, the socket also
// takes unicasts from dst_portid alone, as netlink_getsockbyportid enforces.
int netlink_connect(socket* sock, sockaddr* addr, int alen, int) {
    struct sock* sk = sock->sk;
    netlink_sock_record* nlk = nlk_sk(sk);
    sockaddr_nl* nladdr = (sockaddr_nl*)addr;
    // The family field is two bytes long, and AF_UNSPEC, which dissolves the connection, needs
    // nothing more.
    if (alen < 2) return -EINVAL;
    if (addr->sa_family == AF_UNSPEC) {
        sk->sk_state = 0;
        nlk->dst_portid = 0;
        nlk->dst_group = 0;
        return 0;
    }
    if (addr->sa_family != AF_NETLINK || alen < (int)sizeof(sockaddr_nl)) return -EINVAL;
    if ((nladdr->nl_groups || nladdr->nl_pid) && !netlink_allowed(sock, NL_CFG_F_NONROOT_SEND)) return -EPERM;
    int err = 0;
    if (!READ_ONCE(nlk->bound)) {
        err = netlink_autobind(sock);
    }
    if (err == 0) {
        sk->sk_state = NETLINK_CONNECTED;
        nlk->dst_portid = nladdr->nl_pid;
        // One group can be stored, that of the lowest bit set: a mask of 0x6 gives ctz 1 and so
        // group 2. ctz is undefined for 0, hence the test, and 0 stands for no group.
        nlk->dst_group = nladdr->nl_groups ? (u32)__builtin_ctz(nladdr->nl_groups) + 1 : 0;
    }
    return err;
}

int netlink_getname(socket* sock, sockaddr* addr, int peer) {
    struct sock* sk = sock->sk;
    netlink_sock_record* nlk = nlk_sk(sk);
    sockaddr_nl* nladdr = (sockaddr_nl*)addr;
    nladdr->nl_family = AF_NETLINK;
    nladdr->nl_pad = 0;
    if (peer) {
        nladdr->nl_pid = nlk->dst_portid;
        // Groups above 32 have no bit in the address mask and show as 0, which also keeps the
        // shift in range.
        nladdr->nl_groups = nlk->dst_group >= 1 && nlk->dst_group <= 32 ? 1u << (nlk->dst_group - 1) : 0;
    } else {
        spinlock_irqsave_guard g(&nl_table_lock);
        nladdr->nl_pid = nlk->portid;
        nladdr->nl_groups = nlk->groups ? (u32)nlk->groups[0] : 0;
    }
    return (int)sizeof(*nladdr);
}

int netlink_ioctl(socket*, unsigned, user_ptr<void>) { return -ENOIOCTLCMD; }

// Accounts for a message the receiver could not take. Each loss is counted in sk_drops, but a
// socket with NETLINK_F_RECV_NO_ENOBUFS gets neither the error nor the congested mark.
void netlink_overrun(struct sock* sk) {
    netlink_sock_record* nlk = nlk_sk(sk);
    if (!(nlk->flags & NETLINK_F_RECV_NO_ENOBUFS)) {
        // Bit 0 of state marks the socket congested, and delivery refuses new messages while it is
        // set. The atomic or returns the former value, so ENOBUFS is reported for the first loss
        // and not for those that follow.
        if (!__atomic_fetch_or(&nlk->state, 1ul, __ATOMIC_SEQ_CST)) sk_report_error(sk, ENOBUFS);
    }
    atomic_fetch_add(1, &sk->sk_drops);
}

// Congestion ends when the queue has been emptied, not at the first message read. Until then the
// bit stays set and waiting senders are left asleep.
void netlink_rcv_wake(struct sock* sk) {
    netlink_sock_record* nlk = nlk_sk(sk);
    if (skb_queue_empty_lockless(&sk->sk_receive_queue)) __atomic_and_fetch(&nlk->state, ~1ul, __ATOMIC_SEQ_CST);
    if (!(nlk->state & 1)) wake_up_interruptible(&nlk->wait);
}


int netlink_recvmsg(socket* sock, msghdr* msg, size_t len, int flags) {
    struct sock* sk = sock->sk;
    netlink_sock_record* nlk = nlk_sk(sk);
    if (flags & MSG_OOB) return -EOPNOTSUPP;
    int err;
    skbuff* skb = skb_recv_datagram(sk, (unsigned)flags, &err);
    if (!skb) return err;
    // The largest receive buffer seen so far, capped at 32512, is the size netlink_dump tries
    // first, so a reader with more room gets more per call.
    size_t max = len > 32512 ? 32512 : len;
    if (max > nlk->max_recvmsg_len) nlk->max_recvmsg_len = (u32)max;
    size_t copied = skb->len;
    if (len < copied) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, (int)copied);
    if (msg->msg_name) {
        sockaddr_nl* addr = (sockaddr_nl*)msg->msg_name;
        addr->nl_family = AF_NETLINK;
        addr->nl_pad = 0;
        addr->nl_pid = NETLINK_CB(skb).portid;
        u32 g = NETLINK_CB(skb).dst_group;
        addr->nl_groups = g >= 1 && g <= 32 ? 1u << (g - 1) : 0;
        msg->msg_namelen = (int)sizeof(*addr);
    }
    if (nlk->flags & NETLINK_F_RECV_PKTINFO) {
        u32 group = NETLINK_CB(skb).dst_group;
        put_cmsg(msg, SOL_NETLINK, 3, 4, &group);
    }
    if ((nlk->flags & NETLINK_F_LISTEN_ALL_NSID) && NETLINK_CB(skb).nsid_is_set) {
        int id = NETLINK_CB(skb).nsid;
        put_cmsg(msg, SOL_NETLINK, 8, 4, &id);
    }
    // The sender's ids travel as the kernel's; the receiver sees them as its
    // user and pid namespaces map them (the overflow ids when unmapped).
    scm_record scm{};
    scm.creds = NETLINK_CB(skb).creds;
    scm.creds.pid = scm_pid_seen_by_receiver(NETLINK_CB(skb).creds.pid);
    scm.creds.uid = from_kuid_munged(current_user_ns(), NETLINK_CB(skb).creds.uid);
    scm.creds.gid = from_kgid_munged(current_user_ns(), NETLINK_CB(skb).creds.gid);
    scm.have_creds = true;
    // With MSG_TRUNC requested the result is the full message length: a 100-byte buffer offered a
    // 400-byte message returns 400.
    if (flags & MSG_TRUNC) copied = skb->len;
    // Comes before the dump check below, because freeing the buffer gives back its charge and that
    // check looks at how much is still charged.
    skb_free_datagram(sk, skb);
    // Running dumps are fed from here, one more part whenever no more than half the budget is in
    // use. cb_running is read without the lock, and netlink_dump tests it again under dump_lock.
    if (READ_ONCE(nlk->cb_running) && sk_rmem_alloc_get(sk) <= sk->sk_rcvbuf / 2) {
        int ret = netlink_dump(sk, false);
        if (ret) sk_report_error(sk, -ret);
    }
    scm_recv(sock, msg, &scm, flags);
    netlink_rcv_wake(sk);
    return err ? err : (int)copied;
}

// ---- delivery ----

skbuff* netlink_trim(skbuff* skb, gfp_t allocation) {
    // Receivers are charged true_size, so unused tail space eats their budget. It is trimmed once
    // it makes up half: with true_size 4096, 1500 spare bytes stay (3000 < 4096) and 3000 are cut.
    int delta = (int)(skb->end - skb->tail);
    if (delta * 2 < (int)skb->true_size) return skb;
    // Someone else holds this buffer too, so a clone is shrunk in its place. If cloning fails the
    // original goes on untrimmed, which costs budget but loses no message.
    if (skb_shared(skb)) {
        skbuff* nskb = skb_clone(skb, allocation);
        if (!nskb) return skb;
        consume_skb(skb);
        skb = nskb;
    }
    skb_shrink_area(skb, allocation);
    return skb;
}

// Charges the buffer to the receiver or waits for room. 0 means charged with both references kept;
// 1 means it waited, kept the buffer and dropped the socket, so the caller must look the port up
// again; a negative error means both were released.
int netlink_attachskb(struct sock* sk, skbuff* skb, long* timeo, struct sock* ssk) {
    netlink_sock_record* nlk = nlk_sk(sk);
    // Charging first and taking it back on failure keeps two senders from both using the same free
    // space. A socket with nothing charged takes a message of any size: with a budget of 1000, a
    // first one of 1500 passes and a further 100 are refused.
    int rmem = atomic_fetch_add((int)skb->true_size, &sk->sk_backlog.rmem_alloc) + (int)skb->true_size;
    if ((rmem == (int)skb->true_size || rmem <= sk->sk_rcvbuf) && !(nlk->state & 1)) {
        skb_set_owner_r_charged(skb, sk);
        return 0;
    }
    atomic_fetch_sub((int)skb->true_size, &sk->sk_backlog.rmem_alloc);
    if (!*timeo) {
        // The receiver is told of the loss when the kernel was the sender. A user sender gets
        // -EAGAIN and can try again itself.
        if (!ssk || (nlk_sk(ssk)->flags & NETLINK_F_KERNEL_SOCKET)) netlink_overrun(sk);
        sock_put(sk);
        kfree_skb(skb);
        return -EAGAIN;
    }
    waitqueue_entry e;
    init_wait_entry(&e, 0);
    // Joining the wait queue before testing the condition again means a wake-up between the two is
    // not missed.
    prepare_to_wait(&nlk->wait, &e, TASK_INTERRUPTIBLE);
    rmem = sk_rmem_alloc_get(sk);
    if (((rmem && rmem + (int)skb->true_size > sk->sk_rcvbuf) || (nlk->state & 1)) && !sock_flag(sk, SOCK_DEAD))
        *timeo = schedule_timeout(*timeo);
    finish_wait(&nlk->wait, &e);
    sock_put(sk);
    // A timeout needs no case of its own: *timeo is then 0, and the caller's next round ends in
    // -EAGAIN if there is still no room.
    if (signal_pending(current)) {
        kfree_skb(skb);
        return sock_intr_errno(*timeo);
    }
    return 1;
}

// Runs the kernel side's handler directly in the sender's context and returns when it has
// finished, so permission checks made in the handler can look at the current task. Consumes the
// buffer and the socket reference.
int netlink_unicast_kernel(struct sock* sk, skbuff* skb, struct sock* ssk) {
    netlink_sock_record* nlk = nlk_sk(sk);
    int ret = -ECONNREFUSED;
    if (nlk->netlink_rcv) {
        // Read before the hook runs, because netlink_run_requests shortens the buffer as it works
        // through it.
        ret = (int)skb->len;
        skb_set_owner_r(skb, sk);
        NETLINK_CB(skb).sk = ssk;
        nlk->netlink_rcv(skb);
        consume_skb(skb);
    } else {
        kfree_skb(skb);
    }
    sock_put(sk);
    return ret;
}

// Returns the receiver with a reference, or an error pointer. A connected receiver appears absent
// to senders other than its peer port.
struct sock* netlink_getsockbyportid(struct sock* ssk, u32 portid) {
    struct sock* sk = netlink_lookup(sock_net(ssk), ssk->sk_protocol, portid);
    if (!sk) return (struct sock*)ERR_PTR(-ECONNREFUSED);
    netlink_sock_record* nlk = nlk_sk(sk);
    if (sk->sk_state == NETLINK_CONNECTED && nlk->dst_portid != nlk_sk(ssk)->portid) {
        sock_put(sk);
        return (struct sock*)ERR_PTR(-ECONNREFUSED);
    }
    return sk;
}

void netlink_queue_rcv(struct sock* sk, skbuff* skb) {
    skb_queue_tail(&sk->sk_receive_queue, skb);
    sk->sk_data_ready(sk);
}

// Does not wait as netlink_attachskb does, since the table lock is held. Returns -1 when there is
// no room and the caller keeps the buffer, 0 when queued, and 1 when queued with more than half of
// the budget in use.
int netlink_broadcast_deliver(struct sock* sk, skbuff* skb) {
    netlink_sock_record* nlk = nlk_sk(sk);
    int rmem = atomic_fetch_add((int)skb->true_size, &sk->sk_backlog.rmem_alloc) + (int)skb->true_size;
    if ((rmem == (int)skb->true_size || rmem <= sk->sk_rcvbuf) && !(nlk->state & 1)) {
        skb_set_owner_r_charged(skb, sk);
        netlink_queue_rcv(sk, skb);
        return rmem > (sk->sk_rcvbuf >> 1);
    }
    atomic_fetch_sub((int)skb->true_size, &sk->sk_backlog.rmem_alloc);
    return -1;
}

// Travels from listener to listener during one broadcast. skb is the sender's buffer and skb2 the
// copy being offered, which stays here for the next listener when one had no room. Once failure is
// set, the remaining eligible listeners are marked as having missed the message.
struct broadcast_state {
    struct sock* exclude_sk;
    net* ns;
    u32 portid;
    u32 group;
    int failure;
    int delivery_failure;
    int congested;
    int delivered;
    gfp_t allocation;
    skbuff* skb;
    skbuff* skb2;
    int (*filter)(struct sock* dsk, skbuff* skb, void* data);
    void* filter_data;
};

void do_one_broadcast(struct sock* sk, broadcast_state* p) {
    netlink_sock_record* nlk = nlk_sk(sk);
    if (p->exclude_sk == sk) return;
    // p->portid is a port to leave out, not a target. Group 0 wraps to the largest unsigned value
    // and fails the range test before the shift.
    if (nlk->portid == p->portid || p->group - 1 >= nlk->ngroups || !(nlk->groups[(p->group - 1) / 32] & (1ul << ((p->group - 1) % 32))))
        return;
    // A listener in another namespace hears this one only when it asked
    // for all namespaces, its namespace has an id for this one, and the
    // socket's opener may receive broadcasts here.
    int nsid = -1;
    if (sock_net(sk) != p->ns) {
        if (!(nlk->flags & NETLINK_F_LISTEN_ALL_NSID)) return;
        nsid = net_ns_peer_id(sock_net(sk), p->ns);
        if (nsid < 0) return;
        if (!sk->sk_socket || !sk->sk_socket->file ||
            !file_opener_has_capability(sk->sk_socket->file, p->ns->owner_ns, CAP_NET_BROADCAST))
            return;
    } else if (nlk->flags & NETLINK_F_LISTEN_ALL_NSID) {
        nsid = net_ns_peer_id(sock_net(sk), p->ns);
    }
    // A copy could not be made earlier. It is not tried again, but those who should have had the
    // message learn of the loss.
    if (p->failure) {
        netlink_overrun(sk);
        return;
    }
    sock_hold(sk);
    if (!p->skb2) {
        // While the buffer has a single holder a plain reference will do. That makes it shared, so
        // the next copy needed is a clone. Orphaning detaches the former owner before the listener
        // is charged.
        if (skb_shared(p->skb)) {
            p->skb2 = skb_clone(p->skb, p->allocation);
        } else {
            p->skb2 = skb_ref(p->skb);
            skb_orphan(p->skb2);
        }
    }
    if (!p->skb2) {
        netlink_overrun(sk);
        p->failure = 1;
        if (nlk->flags & NETLINK_F_BROADCAST_SEND_ERROR) p->delivery_failure = 1;
        goto out;
    }
    // A nonzero answer skips this listener, and the copy the filter was given is dropped instead
    // of being offered to the next one.
    if (p->filter && p->filter(sk, p->skb2, p->filter_data)) {
        kfree_skb(p->skb2);
        p->skb2 = nullptr;
        goto out;
    }
    if (sk_filter(sk, p->skb2)) {
        kfree_skb_reason(p->skb2, SKB_DROP_REASON_SOCKET_FILTER);
        p->skb2 = nullptr;
        goto out;
    }
    // The id under which the listener's namespace knows the sender's.
    NETLINK_CB(p->skb2).nsid = nsid;
    NETLINK_CB(p->skb2).nsid_is_set = nsid >= 0;
    {
        int val = netlink_broadcast_deliver(sk, p->skb2);
        // skb2 stays set here, so the next listener is offered the same copy, or
        // netlink_broadcast_filtered frees it at the end.
        if (val < 0) {
            netlink_overrun(sk);
            if (nlk->flags & NETLINK_F_BROADCAST_SEND_ERROR) p->delivery_failure = 1;
        } else {
            p->congested |= val;
            p->delivered = 1;
            p->skb2 = nullptr;
        }
    }
out:
    sock_put(sk);
}

}  // namespace

// Detaches the former owner before setting the new one, and installs sk_rbuf_uncharge to take the
// charge off when the buffer is released. true_size must therefore not change after charging.
void skb_set_owner_r_charged(skbuff* skb, struct sock* sk) {
    // The receive allocation is already charged by the caller.
    skb_orphan(skb);
    skb->sk = sk;
    skb->release_hook = sk_rbuf_uncharge;
}

// Sends to one port and consumes the buffer whatever the outcome. Returns the length of the
// message or a negative error.
extern "C" int netlink_unicast(struct sock* ssk, skbuff* skb, u32 portid, int nonblock) {
    // Softirq context cannot sleep, so trimming must not wait for memory there.
    skb = netlink_trim(skb, (preempt_count() & SOFTIRQ_MASK) ? GFP_ATOMIC : GFP_KERNEL);
    long timeo = sock_sndtimeo(ssk, nonblock);
    // The sender sees its whole length, whatever the receiver's filter
    // keeps of it or drops.
    const int len = (int)skb->len;
    for (;;) {
        struct sock* sk = netlink_getsockbyportid(ssk, portid);
        if (IS_ERR(sk)) {
            kfree_skb(skb);
            return (int)PTR_ERR(sk);
        }
        if (nlk_sk(sk)->flags & NETLINK_F_KERNEL_SOCKET) return netlink_unicast_kernel(sk, skb, ssk);
        if (sk_filter(sk, skb)) {
            kfree_skb_reason(skb, SKB_DROP_REASON_SOCKET_FILTER);
            sock_put(sk);
            return len;
        }
        int err = netlink_attachskb(sk, skb, &timeo, ssk);
        // The receiver may have closed during the wait, so the port is looked up afresh with what
        // remains of the timeout.
        if (err == 1) continue;
        if (err) return err;
        netlink_queue_rcv(sk, skb);
        sock_put(sk);
        return len;
    }
}

// Sends to a group and consumes the buffer, leaving out ssk and the socket at portid. Returns 0
// when at least one listener got the message and -ESRCH when none did. A listener with
// NETLINK_F_BROADCAST_SEND_ERROR that missed it turns the result into -ENOBUFS, even if others
// were served.
extern "C" int netlink_broadcast_filtered(struct sock* ssk, skbuff* skb, u32 portid, u32 group, unsigned allocation,
                                          int (*filter)(struct sock*, skbuff*, void*), void* filter_data) {
    skb = netlink_trim(skb, allocation);
    broadcast_state info{};
    info.exclude_sk = ssk;
    info.ns = sock_net(ssk);
    info.portid = portid;
    info.group = group;
    info.allocation = allocation;
    info.skb = skb;
    info.filter = filter;
    info.filter_data = filter_data;
    {
        spinlock_irqsave_guard g(&nl_table_lock);
        netlink_sock_record* nlk;
        list_for_each_entry(nlk, &netlink_protocol_table[ssk->sk_protocol].mc_list, mc_link) do_one_broadcast(&nlk->sk, &info);
    }
    consume_skb(skb);
    // Left over when the last listener offered the copy had no room.
    if (info.skb2) kfree_skb(info.skb2);
    if (info.delivery_failure) return -ENOBUFS;
    if (info.delivered) {
        // Some listener is past half its budget, so a sender that may sleep yields the processor
        // and gives readers a chance to catch up.
        if (info.congested && (allocation & __GFP_DIRECT_RECLAIM)) sched_yield_cpu();
        return 0;
    }
    return -ESRCH;
}

extern "C" int netlink_group_send(struct sock* ssk, skbuff* skb, u32 portid, u32 group, unsigned allocation) {
    return netlink_broadcast_filtered(ssk, skb, portid, group, allocation, nullptr, nullptr);
}

// Tells the group and, with report set, the requester directly. Its port is left out of the group
// send so that it does not get the message twice.
extern "C" int netlink_notify_group(struct sock* sk, skbuff* skb, u32 portid, unsigned group, int report, unsigned flags) {
    int err = 0;
    if (group) {
        u32 exclude = report ? portid : 0;
        // Both sends consume the buffer, so a second reference is needed.
        if (report) skb_ref(skb);
        err = netlink_group_send(sk, skb, exclude, group, flags);
        // A group nobody listens to is no failure for the notifier.
        if (err == -ESRCH) err = 0;
    }
    if (report) {
        int err2 = netlink_unicast(sk, skb, portid, 1);
        if (!err) err = err2;
    }
    // A successful unicast returns the message length, which becomes 0 here.
    return err > 0 ? 0 : err;
}

// Lets a kernel sender skip building a message for a group without members. The answer can change
// as soon as the lock is dropped, so it is a hint and no guarantee.
extern "C" bool netlink_has_listeners(struct sock* sk, unsigned group) {
    BUG_ON(!(nlk_sk(sk)->flags & NETLINK_F_KERNEL_SOCKET));
    spinlock_irqsave_guard g(&nl_table_lock);
    netlink_protocol_entry* t = &netlink_protocol_table[sk->sk_protocol];
    if (!t->listeners || group - 1 >= t->groups) return false;
    return t->listeners[(group - 1) / 32] & (1ul << ((group - 1) % 32));
}

namespace {

int netlink_sendmsg(socket* sock, msghdr* msg, size_t len) {
    struct sock* sk = sock->sk;
    netlink_sock_record* nlk = nlk_sk(sk);
    if (msg->msg_flags & MSG_OOB) return -EOPNOTSUPP;
    if (len == 0) {
        static bool warned;
        if (!warned) {
            warned = true;
            pr_warn("Zero length message leads to an empty skb\n");
        }
        return -ENODATA;
    }
    scm_record scm{};
    int err = scm_parse_control_msgs(sock, msg, &scm, true);
    if (err < 0) return err;
    u32 dst_portid, dst_group;
    u32 cb_flags = 0;
    if (msg->msg_namelen) {
        sockaddr_nl* addr = (sockaddr_nl*)msg->msg_name;
        if (msg->msg_namelen < (int)sizeof(sockaddr_nl) || addr->nl_family != AF_NETLINK) return -EINVAL;
        dst_portid = addr->nl_pid;
        dst_group = addr->nl_groups ? (u32)__builtin_ctz(addr->nl_groups) + 1 : 0;
        if ((dst_group || dst_portid) && !netlink_allowed(sock, NL_CFG_F_NONROOT_SEND)) return -EPERM;
        // Marks a message sent with an explicit address. netlink_sender_ns_capable then does not
        // ask about the socket's opener.
        cb_flags |= NETLINK_SKB_DST;
    } else {
        dst_portid = nlk->dst_portid;
        dst_group = nlk->dst_group;
    }
    // Replies are addressed to the sender's port, so an unbound socket gets one now.
    if (!READ_ONCE(nlk->bound)) {
        err = netlink_autobind(sock);
        if (err) return err;
    }
    if ((long)len > sk->sk_sndbuf - 32) return -EMSGSIZE;
    skbuff* skb = skb_alloc((unsigned)len, GFP_KERNEL);
    if (!skb) return -ENOBUFS;
    NETLINK_CB(skb).portid = nlk->portid;
    NETLINK_CB(skb).dst_group = dst_group;
    NETLINK_CB(skb).creds = scm.creds;
    // The parsed ids are numbered as in the sender's namespaces. They are converted here, while
    // the current task is still the sender.
    NETLINK_CB(skb).creds.pid = scm_sender_pid_nr(&scm);
    NETLINK_CB(skb).creds.uid = make_kuid(current_user_ns(), scm.creds.uid);
    NETLINK_CB(skb).creds.gid = make_kgid(current_user_ns(), scm.creds.gid);
    NETLINK_CB(skb).flags = cb_flags;
    NETLINK_CB(skb).sk = nullptr;
    skb_put(skb, (unsigned)len);
    if (copy_from_iter(skb->data, len, &msg->msg_iter) != len) {
        kfree_skb(skb);
        return -EFAULT;
    }
    if (dst_group) {
        // The group send consumes one reference and the unicast below the other. The call returns
        // the unicast's result: with dst_portid 0 that goes to the kernel socket, and where the
        // protocol has none in this namespace the call ends in -ECONNREFUSED even though listeners
        // were served.
        skb_ref(skb);
        netlink_broadcast_filtered(sk, skb, dst_portid, dst_group, GFP_KERNEL, nullptr, nullptr);
    }
    err = netlink_unicast(sk, skb, dst_portid, msg->msg_flags & MSG_DONTWAIT);
    return err;
}

int netlink_setsockopt(socket* sock, int level, int optname, user_ptr<const void> optval, unsigned optlen, bool kernel) {
    struct sock* sk = sock->sk;
    netlink_sock_record* nlk = nlk_sk(sk);
    if (level != SOL_NETLINK) return -ENOPROTOOPT;
    unsigned val = 0;
    // A value shorter than 4 bytes is read as 0, which turns a flag off and makes a join or leave
    // fail with -EINVAL.
    if (optlen >= 4) {
        if (kernel)
            memcpy(&val, user_ptr_to_kernel_unchecked(optval), 4);
        else if (copy_from_user(&val, optval, 4))
            return -EFAULT;
    }
    auto flag = [&](unsigned f) {
        if (val)
            nlk->flags |= f;
        else
            nlk->flags &= ~f;
        return 0;
    };
    switch (optname) {
    case 3: return flag(NETLINK_F_RECV_PKTINFO);
    case 1:
    case 2: {
        if (!netlink_allowed(sock, NL_CFG_F_NONROOT_RECV)) return -EPERM;
        // The protocol may have gained groups since the bitmap was made, so it is grown before the
        // range test.
        int err = netlink_realloc_groups(sk);
        if (err) return err;
        if (!val || val - 1 >= nlk->ngroups) return -EINVAL;
        // The hook can refuse a join, so it is asked before the bit is set. For a leave it is told
        // after the bit is cleared. Both calls are made outside the spinlock.
        if (optname == 1 && nlk->netlink_bind) {
            err = nlk->netlink_bind(sock_net(sk), (int)val);
            if (err) return err;
        }
        {
            spinlock_irqsave_guard g(&nl_table_lock);
            netlink_update_socket_mc(nlk, val, optname == 1);
        }
        if (optname == 2 && nlk->netlink_unbind) nlk->netlink_unbind(sock_net(sk), (int)val);
        return 0;
    }
    case 4: return flag(NETLINK_F_BROADCAST_SEND_ERROR);
    case 5:
        if (val) {
            nlk->flags |= NETLINK_F_RECV_NO_ENOBUFS;
            // Overruns no longer mark the socket congested with this flag on, so an old mark is
            // cleared and blocked senders are woken.
            __atomic_and_fetch(&nlk->state, ~1ul, __ATOMIC_SEQ_CST);
            wake_up_interruptible(&nlk->wait);
        } else {
            nlk->flags &= ~NETLINK_F_RECV_NO_ENOBUFS;
        }
        return 0;
    case 8:
        if (!ns_capable(sock_net(sk)->owner_ns, CAP_NET_BROADCAST)) return -EPERM;
        return flag(NETLINK_F_LISTEN_ALL_NSID);
    case 10: return flag(NETLINK_F_CAP_ACK);
    case 11: return flag(NETLINK_F_EXT_ACK);
    case 12: return flag(NETLINK_F_STRICT_CHK);
    default: return -ENOPROTOOPT;
    }
}

int netlink_getsockopt(socket* sock, int level, int optname, user_ptr<char> optval, user_ptr<int> optlen) {
    struct sock* sk = sock->sk;
    netlink_sock_record* nlk = nlk_sk(sk);
    if (level != SOL_NETLINK) return -ENOPROTOOPT;
    int len;
    if (copy_from_user(&len, optlen, 4)) return -EFAULT;
    if (len < 0) return -EINVAL;
    unsigned f;
    switch (optname) {
    case 3: f = NETLINK_F_RECV_PKTINFO; break;
    case 4: f = NETLINK_F_BROADCAST_SEND_ERROR; break;
    case 5: f = NETLINK_F_RECV_NO_ENOBUFS; break;
    case 8: f = NETLINK_F_LISTEN_ALL_NSID; break;
    case 10: f = NETLINK_F_CAP_ACK; break;
    case 11: f = NETLINK_F_EXT_ACK; break;
    case 12: f = NETLINK_F_STRICT_CHK; break;
    case 9: {
        // Each word is read under the table lock and copied out after it:
        // a copy to user memory may fault and sleep.
        unsigned ngroups;
        int pos = 0;
        for (unsigned i = 0;; ++i, pos += 4) {
            u32 w = 0;
            {
                spinlock_irqsave_guard g(&nl_table_lock);
                ngroups = nlk->ngroups;
                // Stops at the end of the user's buffer or of the bitmap, whichever comes first.
                // ngroups is read before the test, so it is set even when nothing is copied.
                if (pos + 4 > len || i >= (ngroups + 31) / 32) break;
                w = (u32)nlk->groups[i];
            }
            if (copy_to_user(optval + pos, &w, 4)) return -EFAULT;
        }
        // Bytes needed, rounded up to 4-byte words: 33 groups give (33 + 7) / 8 = 5 and then 8.
        // This is reported even if the buffer was smaller, so a caller can learn the size and ask
        // again.
        int need = (int)(((ngroups + 7) / 8 + 3) & ~3u);
        if (copy_to_user(optlen, &need, 4)) return -EFAULT;
        return 0;
    }
    default: return -ENOPROTOOPT;
    }
    if (len < 4) return -EINVAL;
    int v = (nlk->flags & f) ? 1 : 0;
    len = 4;
    if (copy_to_user(optval, &v, 4) || copy_to_user(optlen, &len, 4)) return -EFAULT;
    return 0;
}

const socket_ops netlink_ops = {
    .family = AF_NETLINK,
    .owner = nullptr,
    .release = netlink_release,
    .bind = netlink_bind,
    .connect = netlink_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = netlink_getname,
    .poll = datagram_poll,
    .ioctl = netlink_ioctl,
    .listen = sock_no_listen,
    .shutdown = sock_no_shutdown,
    .setsockopt = netlink_setsockopt,
    .getsockopt = netlink_getsockopt,
    .sendmsg = netlink_sendmsg,
    .recvmsg = netlink_recvmsg,
    .mmap = sock_no_mmap,
};

const family_record netlink_family_ops = {AF_NETLINK, netlink_create, nullptr};

}  // namespace

// ---- kernel sockets ----

extern "C" struct sock* netlink_kernel_sock_create(net* ns, int unit, module* owner, const netlink_kernel_config* cfg) {
    // Before netlink_proto_init has built the table there is nothing to register with.
    if (!netlink_protocol_table || unit < 0 || unit >= MAX_LINKS) return nullptr;
    socket* sock;
    if (socket_create_bare(AF_NETLINK, SOCK_DGRAM, unit, &sock)) return nullptr;
    if (__netlink_create(ns, sock, unit, 1) < 0) {
        sock_release(sock);
        return nullptr;
    }
    struct sock* sk = sock->sk;
    unsigned groups = cfg && cfg->groups > 32 ? cfg->groups : 32;
    // Allocated before the table lock is taken because it may sleep, and freed again below if the
    // protocol already has a bitmap.
    unsigned long* listeners = (unsigned long*)kzalloc(((groups + 31) / 32) * sizeof(unsigned long), GFP_KERNEL);
    if (!listeners) {
        sock_release(sock);
        return nullptr;
    }
    // Unicasts to a kernel socket go straight to netlink_rcv and not through its queue, so there
    // is no reader to wake.
    sk->sk_data_ready = [](struct sock*) {};
    netlink_sock_record* nlk = nlk_sk(sk);
    if (cfg && cfg->input) nlk->netlink_rcv = cfg->input;
    nlk->flags |= NETLINK_F_KERNEL_SOCKET;
    // Port 0 is where messages without a destination port are looked up, separately in each
    // namespace.
    if (netlink_insert(sk, 0)) {
        kfree(listeners);
        sock_release(sock);
        return nullptr;
    }
    spinlock_irqsave_guard g(&nl_table_lock);
    netlink_protocol_entry* t = &netlink_protocol_table[unit];
    // The first kernel socket of a protocol sets the group count, module, flags and hooks. Later
    // ones, in other namespaces, raise the count and share these whatever their own cfg says;
    // input alone is taken from each cfg.
    if (!t->registered) {
        t->groups = groups;
        t->listeners = listeners;
        t->module = owner;
        t->bind = cfg ? cfg->bind : nullptr;
        t->unbind = cfg ? cfg->unbind : nullptr;
        t->release = cfg ? cfg->release : nullptr;
        t->flags = cfg ? cfg->flags : 0;
        t->registered = 1;
    } else {
        kfree(listeners);
        t->registered++;
    }
    nlk->netlink_bind = t->bind;
    nlk->netlink_unbind = t->unbind;
    nlk->netlink_release = t->release;
    return sk;
}

extern "C" void netlink_kernel_sock_close(struct sock* sk) {
    if (sk) sock_release(sk->sk_socket);
}

// Expects nl_table_lock held, which is why the allocation is GFP_ATOMIC. The bitmap is replaced
// when more words are needed: 33 to 60 groups stays at two words and changes the count alone.
// Member sockets' bitmaps grow later, in netlink_realloc_groups.
extern "C" int __netlink_grow_groups(struct sock* sk, unsigned groups) {
    netlink_protocol_entry* t = &netlink_protocol_table[sk->sk_protocol];
    if (t->registered < 1) return -ENOENT;
    if (groups < 32) groups = 32;
    if ((groups + 31) / 32 > (t->groups + 31) / 32) {
        unsigned long* n = (unsigned long*)kzalloc(((groups + 31) / 32) * sizeof(unsigned long), GFP_ATOMIC);
        if (!n) return -ENOMEM;
        memcpy(n, t->listeners, ((t->groups + 31) / 32) * sizeof(unsigned long));
        kfree(t->listeners);
        t->listeners = n;
    }
    t->groups = groups;
    return 0;
}

extern "C" int netlink_grow_groups(struct sock* sk, unsigned groups) {
    spinlock_irqsave_guard g(&nl_table_lock);
    return __netlink_grow_groups(sk, groups);
}

// Takes the group away from all its members without calling their unbind hooks.
extern "C" void netlink_clear_group_members(struct sock* ksk, unsigned group) {
    spinlock_irqsave_guard g(&nl_table_lock);
    netlink_protocol_entry* t = &netlink_protocol_table[ksk->sk_protocol];
    netlink_sock_record *nlk, *tmp;
    // The safe walk is needed because a socket that loses its last subscription is unlinked from
    // this list inside the loop.
    list_for_each_entry_safe(nlk, tmp, &t->mc_list, mc_link)
        if (group - 1 < nlk->ngroups) netlink_update_socket_mc(nlk, group, false);
}

// Every listener of the group in the kernel socket's namespace learns it
// missed messages; those that asked for no -ENOBUFS are spared that one.
extern "C" void netlink_set_group_error(struct sock* ssk, u32 group, int code) {
    // Either sign is accepted, and the error is reported to the sockets as a positive number.
    if (code < 0) code = -code;
    spinlock_irqsave_guard g(&nl_table_lock);
    netlink_sock_record* nlk;
    list_for_each_entry(nlk, &netlink_protocol_table[ssk->sk_protocol].mc_list, mc_link) {
        struct sock* sk = &nlk->sk;
        if (sk == ssk || sock_net(sk) != sock_net(ssk)) continue;
        if (group - 1 >= nlk->ngroups || !(nlk->groups[(group - 1) / 32] & (1ul << ((group - 1) % 32)))) continue;
        if (code == ENOBUFS && (nlk->flags & NETLINK_F_RECV_NO_ENOBUFS)) continue;
        sk_report_error(sk, code);
    }
}

// For callers that combine several steps under the table lock. The release turns interrupts on
// whatever their state was, so they must be on at the grab. Functions that take the lock
// themselves would deadlock in between; __netlink_grow_groups is the variant for use here.
extern "C" void netlink_table_grab() { spin_lock_irq(&nl_table_lock); }
extern "C" void netlink_table_ungrab() { spin_unlock_irq(&nl_table_lock); }

// ---- messages ----

extern "C" nlmsghdr* nlmsg_append_header(skbuff* skb, u32 portid, u32 seq, int type, int len, int flags) {
    // nlmsg_len leaves out the padding, while the buffer advances by the aligned size: a 5-byte
    // payload gives a length of 21 and takes 24 bytes. Room is not checked here but in nlmsg_put.
    int size = NLMSG_LENGTH(len);
    nlmsghdr* nlh = (nlmsghdr*)skb_put(skb, NLMSG_ALIGN((unsigned)size));
    nlh->nlmsg_type = (u16)type;
    nlh->nlmsg_len = (u32)size;
    nlh->nlmsg_flags = (u16)flags;
    nlh->nlmsg_pid = portid;
    nlh->nlmsg_seq = seq;
    // The padding reaches the reader along with the data, so it is cleared and does not carry old
    // memory contents.
    if (NLMSG_ALIGN((unsigned)size) - (unsigned)size)
        memset((u8*)nlmsg_data(nlh) + len, 0, NLMSG_ALIGN((unsigned)size) - (unsigned)size);
    return nlh;
}

// Returns null and leaves the buffer unchanged when the padded message does not fit, so the caller
// keeps what it wrote before.
extern "C" nlmsghdr* nlmsg_put(skbuff* skb, u32 portid, u32 seq, int type, int payload, int flags) {
    if ((int)skb_tailroom(skb) < nlmsg_total_size(payload)) return nullptr;
    return nlmsg_append_header(skb, portid, seq, type, payload, flags);
}

// Sets the length to cover what was appended behind the header, so it has to follow the last
// append.
extern "C" void nlmsg_end(skbuff* skb, nlmsghdr* nlh) { nlh->nlmsg_len = (u32)(skb_tail_pointer(skb) - (u8*)nlh); }

// Cuts the buffer back to where the message began and keeps earlier ones. Null, as a failed
// nlmsg_put returns it, is ignored.
extern "C" void nlmsg_cancel(skbuff* skb, nlmsghdr* nlh) {
    if (nlh) skb_trim(skb, (unsigned)((u8*)nlh - skb->data));
}

extern "C" skbuff* nlmsg_new(size_t payload, unsigned gfp) { return skb_alloc((unsigned)nlmsg_total_size((int)payload), gfp); }

// ---- permission checks ----

extern "C" bool netlink_sender_ns_capable(const skbuff* skb, user_namespace* ns, int cap) {
    // Asks two parties: the task running now and, for a message sent without an explicit address,
    // the opener of the sending socket. The current task is the sender while the kernel socket's
    // receive hook runs, so the check belongs there and not in deferred work.
    struct sock* sk = NETLINK_CB(skb).sk;
    bool sender_ok = (NETLINK_CB(skb).flags & NETLINK_SKB_DST) || !sk || sk_opener_ns_capable(sk, ns, cap);
    return sender_ok && ns_capable(ns, cap);
}

extern "C" bool netlink_capable(const skbuff* skb, int cap) { return netlink_sender_ns_capable(skb, &init_user_ns, cap); }

extern "C" bool netlink_sender_net_capable(const skbuff* skb, int cap) {
    struct sock* sk = NETLINK_CB(skb).sk;
    return netlink_sender_ns_capable(skb, sk ? sock_net(sk)->owner_ns : &init_user_ns, cap);
}

extern "C" bool netlink_strict_checking_on(const skbuff* skb) {
    struct sock* sk = NETLINK_CB(skb).sk;
    return sk && (nlk_sk(sk)->flags & NETLINK_F_STRICT_CHK);
}

extern "C" int netlink_register_notifier(notifier_block* nb) { return blocking_notifier_chain_register(&netlink_chain, nb); }
extern "C" int netlink_unregister_notifier(notifier_block* nb) {
    return blocking_notifier_chain_unregister(&netlink_chain, nb);
}

// ---- acknowledgements and the request loop ----

namespace {

// Must mirror netlink_ack_tlv_fill condition for condition, because the ack buffer is sized from
// it. A text of 10 characters takes 4 + 10 + 1 = 15, aligned to 16. The result is 0 unless the
// requester set NETLINK_F_EXT_ACK.
size_t ack_tlv_size(const netlink_sock_record* nlk, int err, const netlink_ext_ack* extack) {
    if (!extack || !(nlk->flags & NETLINK_F_EXT_ACK)) return 0;
    size_t tlvlen = 0;
    if (extack->_msg) tlvlen += NLA_ALIGN(4 + strlen(extack->_msg) + 1);
    if (extack->cookie_len) tlvlen += NLA_ALIGN(4 + extack->cookie_len);
    if (err) {
        if (extack->bad_attr) tlvlen += 8;
        if (extack->policy) tlvlen += (size_t)policy_dump_entry_size(extack->policy);
        if (extack->miss_type) tlvlen += 8;
        if (extack->miss_nest) tlvlen += 8;
    }
    return tlvlen;
}

// True for an address behind the header and before the message's end, where an offset from the
// header has a meaning for the requester.
bool nlmsg_check_in_payload(const nlmsghdr* nlh, const void* addr) {
    return (const u8*)addr >= (const u8*)nlh + NLMSG_HDRLEN && (const u8*)addr < (const u8*)nlh + nlh->nlmsg_len;
}

// Text and cookie go out with success too; the rest describes a failure. Offsets count from the
// start of the message header, so an attribute right behind the 16-byte header has offset 16.
void netlink_ack_tlv_fill(skbuff* skb, const nlmsghdr* nlh, int err, const netlink_ext_ack* extack) {
    if (extack->_msg) nla_put_string(skb, ack_attr_text, extack->_msg);
    if (extack->cookie_len) nla_put(skb, ack_attr_cookie, extack->cookie_len, extack->cookie);
    if (!err) return;
    if (extack->bad_attr) {
        if (nlmsg_check_in_payload(nlh, extack->bad_attr))
            nla_put_u32(skb, ack_attr_offset, (u32)((const u8*)extack->bad_attr - (const u8*)nlh));
        else
            WARN_ON_ONCE(1);
    }
    if (extack->policy) policy_dump_write_entry(skb, extack->policy, ack_attr_policy);
    if (extack->miss_type) nla_put_u32(skb, ack_attr_missing_type, extack->miss_type);
    if (extack->miss_nest) {
        if (nlmsg_check_in_payload(nlh, extack->miss_nest))
            nla_put_u32(skb, ack_attr_missing_nest, (u32)((const u8*)extack->miss_nest - (const u8*)nlh));
        else
            WARN_ON_ONCE(1);
    }
}

}  // namespace

extern "C" void netlink_send_ack(skbuff* in_skb, nlmsghdr* nlh, int err, const netlink_ext_ack* extack) {
    struct sock* ssk = NETLINK_CB(in_skb).sk;
    // Fetches the requester for its options. It may have closed already, in which case the
    // defaults apply.
    struct sock* rsk = netlink_lookup(sock_net(in_skb->sk), in_skb->sk->sk_protocol, NETLINK_CB(in_skb).portid);
    netlink_sock_record* nlk = rsk ? nlk_sk(rsk) : nullptr;
    (void)ssk;
    unsigned flags = 0;
    size_t payload = sizeof(nlmsgerr);
    // Success echoes just the request's header, as does a failure if the requester set
    // NETLINK_F_CAP_ACK. Otherwise the request's payload is returned as well: a request of length
    // 30 adds 14 bytes, padded to 16.
    if (err == 0 || (nlk && (nlk->flags & NETLINK_F_CAP_ACK)))
        flags |= NLM_F_CAPPED;
    else
        payload += NLMSG_ALIGN(nlh->nlmsg_len - NLMSG_HDRLEN);
    size_t tlvlen = nlk ? ack_tlv_size(nlk, err, extack) : 0;
    if (tlvlen) flags |= NLM_F_ACK_TLVS;
    if (rsk) sock_put(rsk);
    skbuff* skb = nlmsg_new(payload + tlvlen, GFP_KERNEL);
    nlmsghdr* rep = skb ? nlmsg_put(skb, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, NLMSG_ERROR, sizeof(nlmsgerr), (int)flags) : nullptr;
    if (!rep) {
        if (skb) kfree_skb(skb);
        // With no memory for the reply the requester would wait in vain, so the error is put on
        // its socket.
        struct sock* r = netlink_lookup(sock_net(in_skb->sk), in_skb->sk->sk_protocol, NETLINK_CB(in_skb).portid);
        if (r) {
            sk_report_error(r, ENOBUFS);
            sock_put(r);
        }
        return;
    }
    nlmsgerr* e = (nlmsgerr*)nlmsg_data(rep);
    e->error = err;
    memcpy(&e->msg, nlh, sizeof(*nlh));
    if (!(flags & NLM_F_CAPPED)) {
        size_t plen = nlh->nlmsg_len - NLMSG_HDRLEN;
        u8* p = (u8*)skb_put(skb, NLMSG_ALIGN((unsigned)plen));
        memcpy(p, nlmsg_data(nlh), plen);
        memset(p + plen, 0, NLMSG_ALIGN((unsigned)plen) - plen);
    }
    if (tlvlen) netlink_ack_tlv_fill(skb, nlh, err, extack);
    nlmsg_end(skb, rep);
    // Does not block, so a requester with a full queue cannot hold up the kernel side.
    netlink_unicast(in_skb->sk, skb, NETLINK_CB(in_skb).portid, 1);
}

// Works through the messages packed into one buffer. A length shorter than the header or longer
// than the remaining data ends the walk, and what is left is ignored.
extern "C" int netlink_run_requests(skbuff* skb, int (*cb)(skbuff*, nlmsghdr*, netlink_ext_ack*)) {
    while (skb->len >= (unsigned)NLMSG_HDRLEN) {
        netlink_ext_ack extack;
        memset(&extack, 0, sizeof(extack));
        nlmsghdr* nlh = (nlmsghdr*)skb->data;
        if (nlh->nlmsg_len < (u32)NLMSG_HDRLEN || skb->len < nlh->nlmsg_len) return 0;
        int err = 0;
        // Messages without the request flag or with a type below NLMSG_MIN_TYPE do not reach cb,
        // but are still acknowledged if they ask for it.
        if ((nlh->nlmsg_flags & NLM_F_REQUEST) && nlh->nlmsg_type >= NLMSG_MIN_TYPE) {
            err = cb(skb, nlh, &extack);
            // netlink_start_dump returns -EINTR once it has started a dump. The dump's own closing
            // message ends the answer, so no ack is sent.
            if (err == -EINTR) goto skip;
        }
        if ((nlh->nlmsg_flags & NLM_F_ACK) || err) netlink_send_ack(skb, nlh, err, &extack);
    skip: {
        // The last message may come without its padding: a length of 21 aligns to 24, and with 21
        // bytes left the step is cut to 21.
        unsigned msglen = NLMSG_ALIGN(nlh->nlmsg_len);
        if (msglen > skb->len) msglen = skb->len;
        skb_pull(skb, msglen);
    }
    }
    return 0;
}

// ---- dumps ----

int netlink_dump(struct sock* sk, bool lock_taken) {
    netlink_sock_record* nlk = nlk_sk(sk);
    // lock_taken says that the caller already holds dump_lock. The lock keeps two readers from
    // producing parts at once and netlink_release from winding the dump up in the middle of one.
    if (!lock_taken) mutex_lock(&nlk->dump_lock);
    int err = 0;
    netlink_callback* cb = &nlk->cb;
    skbuff* skb = nullptr;
    int rmem_before;
    if (!nlk->cb_running) {
        err = -EINVAL;
        goto out_unlock;
    }
    {
        unsigned alloc_min = cb->min_dump_alloc > 3840 ? cb->min_dump_alloc : 3840;
        unsigned alloc_size = alloc_min;
        // The larger size the reader has shown it can take is tried first, without a warning on
        // failure. The minimum is the fallback.
        if (nlk->max_recvmsg_len > alloc_min) {
            skb = skb_alloc(nlk->max_recvmsg_len, GFP_KERNEL | __GFP_NOWARN);
            if (skb) alloc_size = nlk->max_recvmsg_len;
        }
        if (!skb) skb = skb_alloc(alloc_size, GFP_KERNEL);
        if (!skb) {
            err = -ENOBUFS;
            goto out_unlock;
        }
        // Exactly the chosen size is usable.
        unsigned excess = skb_tailroom(skb) - alloc_size;
        skb_reserve_head(skb, excess);
    }
    rmem_before = atomic_fetch_add((int)skb->true_size, &sk->sk_backlog.rmem_alloc);
    // If nothing else is charged, a buffer of any size is accepted. Otherwise the dump pauses with
    // -ENOBUFS and keeps its state, so a later receive can carry on.
    if (rmem_before && (unsigned)(rmem_before + (int)skb->true_size) >= (unsigned)sk->sk_rcvbuf) {
        atomic_fetch_sub((int)skb->true_size, &sk->sk_backlog.rmem_alloc);
        kfree_skb(skb);
        err = -ENOBUFS;
        goto out_unlock;
    }
    skb_set_owner_r_charged(skb, sk);
    // The dump hook reports its texts here; the done message carries them.
    netlink_ext_ack extack;
    memset(&extack, 0, sizeof(extack));
    // dump_done_errno is positive while more is to come, 0 at the end and negative on failure. A
    // positive result leaves through a break, so the hook runs at most once per call.
    while (nlk->dump_done_errno > 0) {
        cb->extack = &extack;
        int before = (int)skb->len;
        nlk->dump_done_errno = cb->dump(skb, cb);
        cb->extack = nullptr;
        // A full buffer is no failure once something was written: -EMSGSIZE with 3000 bytes in it
        // becomes 3000 and the dump goes on. With nothing written it stays an error.
        if (nlk->dump_done_errno == -EMSGSIZE && skb->len) nlk->dump_done_errno = (int)skb->len;
        if (nlk->dump_done_errno > 0 && (int)skb->len == before) break;
        if (nlk->dump_done_errno > 0) break;
    }
    // Either more is to come, or the hook is done and the closing message does not fit. In the
    // second case the next call skips the loop, because dump_done_errno is no longer positive, and
    // writes just the closing message.
    if (nlk->dump_done_errno > 0 || skb_tailroom(skb) < (unsigned)nlmsg_total_size(4)) {
        netlink_queue_rcv(sk, skb);
        if (!lock_taken) mutex_unlock(&nlk->dump_lock);
        return 0;
    }
    {
        const size_t tlvlen = ack_tlv_size(nlk, nlk->dump_done_errno, &extack);
        nlmsghdr* nlh = nlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLMSG_DONE, 4,
                                  NLM_F_MULTI | cb->answer_flags);
        // The sequence changed between parts, so the reader is told that the answer may be
        // inconsistent. A prev_seq of 0 gives nothing to compare.
        if (cb->prev_seq && cb->seq != cb->prev_seq) nlh->nlmsg_flags |= NLM_F_DUMP_INTR;
        // The hook's result reaches the reader in the closing message; this function itself
        // returns 0 even for a dump that failed.
        memcpy(nlmsg_data(nlh), &nlk->dump_done_errno, 4);
        if (tlvlen) {
            nlh->nlmsg_flags |= NLM_F_ACK_TLVS;
            if (skb_tailroom(skb) >= tlvlen) netlink_ack_tlv_fill(skb, cb->nlh, nlk->dump_done_errno, &extack);
        }
        nlmsg_end(skb, nlh);
        netlink_queue_rcv(sk, skb);
    }
    // Has to follow the closing message, because it lets go of the request that cb->nlh points
    // into.
    netlink_dump_finish(nlk);
out_unlock:
    if (!lock_taken) mutex_unlock(&nlk->dump_lock);
    return err;
}

// Starts a dump on the requester's socket and produces the first part. Later parts come from
// netlink_recvmsg after this caller has returned, so the module and the request buffer, into which
// nlh points, get references of their own.
extern "C" int netlink_start_dump(struct sock* ssk, skbuff* skb, const nlmsghdr* nlh, netlink_dump_control* control) {
    skb_ref(skb);
    struct sock* sk = netlink_lookup(sock_net(ssk), ssk->sk_protocol, NETLINK_CB(skb).portid);
    if (!sk) {
        kfree_skb(skb);
        return -ECONNREFUSED;
    }
    netlink_sock_record* nlk = nlk_sk(sk);
    mutex_lock(&nlk->dump_lock);
    int ret;
    // The socket has room for one callback record, so a second dump is refused until the first has
    // ended.
    if (nlk->cb_running) {
        ret = -EBUSY;
        goto error_unlock;
    }
    if (!try_module_get(control->module)) {
        ret = -EPROTONOSUPPORT;
        goto error_unlock;
    }
    {
        netlink_callback* cb = &nlk->cb;
        memset(cb, 0, sizeof(*cb));
        cb->dump = control->dump;
        cb->done = control->done;
        cb->nlh = nlh;
        cb->data = control->data;
        cb->module = control->module;
        cb->min_dump_alloc = control->min_dump_alloc;
        cb->flags = control->flags;
        cb->skb = skb;
        cb->strict_check = nlk_sk(NETLINK_CB(skb).sk ? NETLINK_CB(skb).sk : sk)->flags & NETLINK_F_STRICT_CHK;
        // start can refuse before the dump counts as running. In that case done is not called, so
        // the hook has to clean up after itself. The caller's extack is attached for this one
        // call, since it need not outlive the request.
        if (control->start) {
            cb->extack = control->extack;
            ret = control->start(cb);
            cb->extack = nullptr;
            if (ret) {
                module_put(control->module);
                goto error_unlock;
            }
        }
    }
    nlk->cb_running = true;
    // A positive value gets the loop in netlink_dump to call the hook the first time; its results
    // then replace this one.
    nlk->dump_done_errno = 0x7fffffff;
    mutex_unlock(&nlk->dump_lock);
    ret = netlink_dump(sk, false);
    sock_put(sk);
    if (ret) return ret;
    return -EINTR;
error_unlock:
    sock_put(sk);
    mutex_unlock(&nlk->dump_lock);
    kfree_skb(skb);
    return ret;
}

// ---- /proc/net/netlink ----

namespace {

// netlink_seq_show reads the private data through a net**, so ns has to stay the first member.
struct nl_seq_iter {
    net* ns;
};

int netlink_seq_show(seq_file* m, void*) {
    net* ns = *(net**)m->sf_private;
    seq_puts(m, "sk               Eth Pid        Groups   Rmem     Wmem     Dump  Locks    Drops    Inode\n");
    // Sockets are collected under the table lock, printed outside it.
    struct row {
        void* sk;
        int proto;
        u32 portid;
        u32 groups;
        int rmem, wmem, dump, refs;
        u32 drops;
        u64 ino;
    };
    // Bounds the memory and the time spent with interrupts off. A protocol with 150 sockets in
    // this namespace is printed in batches of 64, 64 and 22.
    const int cap = 64;
    row* rows = (row*)kmalloc(sizeof(row) * cap, GFP_KERNEL);
    if (!rows) return -ENOMEM;
    for (int p = 0; p < MAX_LINKS; ++p) {
        rhashtable_iter it;
        rhashtable_walker_enter(&netlink_protocol_table[p].hash, &it);
        // A batch at a time: the walk stops when the rows are full, prints
        // them and goes on where it stopped.
        for (bool end = false; !end;) {
            int n = 0;
            {
                spinlock_irqsave_guard g(&nl_table_lock);
                rhashtable_walker_start(&it);
                // The row count is tested before the next socket is fetched, so none is taken from
                // the walk and then lost at the end of a batch.
                while (n < cap) {
                    void* v = rhashtable_walker_next(&it);
                    if (!v) {
                        end = true;
                        break;
                    }
                    if (IS_ERR(v)) continue;  // a resize: the walk goes on in the new table
                    netlink_sock_record* nlk = (netlink_sock_record*)v;
                    if (sock_net(&nlk->sk) != ns) continue;
                    struct sock* s = &nlk->sk;
                    // Values are copied out, so a socket that closes before the printing is not
                    // touched again. The reference count shown includes the one held by the hash.
                    rows[n++] = {s, p, nlk->portid, nlk->groups ? (u32)nlk->groups[0] : 0, sk_rmem_alloc_get(s),
                                 sk_wmem_alloc_get(s), nlk->cb_running ? 1 : 0, (int)refcount_read(&s->sk_refcnt),
                                 (u32)atomic_read(&s->sk_drops), s->sk_ino};
                }
                rhashtable_walker_stop(&it);
            }
            for (int i = 0; i < n; ++i)
                seq_printf(m, "%pK %-3d %-10u %08x %-8d %-8d %-5d %-8d %-8u %-8llu\n", rows[i].sk, rows[i].proto,
                           rows[i].portid, rows[i].groups, rows[i].rmem, rows[i].wmem, rows[i].dump, rows[i].refs,
                           rows[i].drops, (unsigned long long)rows[i].ino);
        }
        rhashtable_walker_exit(&it);
    }
    kfree(rows);
    return 0;
}

// The listing is a single record: position 0 yields the private data, one show call prints
// everything, and next ends the sequence.
void* nl_seq_start(seq_file* m, s64* pos) { return *pos ? nullptr : m->sf_private; }
void* nl_seq_next(seq_file*, void*, s64* pos) {
    ++*pos;
    return nullptr;
}
void nl_seq_stop(seq_file*, void*) {}
const seq_ops netlink_seq_ops = {nl_seq_start, nl_seq_stop, nl_seq_next, netlink_seq_show};

int netlink_net_init(net* ns) {
    if (!proc_create_net_data("netlink", 0, ns->proc_net, &netlink_seq_ops, sizeof(nl_seq_iter), nullptr))
        return -ENOMEM;
    return 0;
}
void netlink_net_exit(net* ns) { remove_proc_entry("netlink", ns->proc_net); }
pernet_operations netlink_net_ops = {{}, netlink_net_init, netlink_net_exit};

}  // namespace

// The table with its hashes and lists is complete before sock_register opens the family, so no
// socket call can meet a half-built entry. Without memory for them the system stops in a panic.
static int netlink_proto_init() {
    memcpy(netlink_proto.name, "NETLINK", 8);
    netlink_proto.obj_size = sizeof(netlink_sock_record);
    int err = proto_register(&netlink_proto, 0);
    if (err) return err;
    netlink_protocol_table = (netlink_protocol_entry*)kzalloc(sizeof(netlink_protocol_entry) * MAX_LINKS, GFP_KERNEL);
    if (!netlink_protocol_table) panic("netlink_init: Cannot allocate nl_table\n");
    for (int i = 0; i < MAX_LINKS; i++) {
        if (__rhashtable_init_noprof(&netlink_protocol_table[i].hash, &netlink_hash_params))
            panic("netlink_init: Cannot allocate nl_table\n");
        INIT_LIST_HEAD(&netlink_protocol_table[i].mc_list);
    }
    // No kernel socket registers this protocol, so its entry is filled by hand. The count of 1 set
    // here is not dropped when user sockets close, so the entry stays.
    netlink_protocol_entry* usersock = &netlink_protocol_table[NETLINK_USERSOCK];
    usersock->listeners = (unsigned long*)kzalloc(sizeof(unsigned long), GFP_KERNEL);
    if (!usersock->listeners) panic("netlink_add_usersock_entry: Cannot allocate listeners\n");
    usersock->groups = 32;
    // Sending to ports and groups needs no privilege here, while joining a group still asks for
    // CAP_NET_ADMIN.
    usersock->flags = NL_CFG_F_NONROOT_SEND;
    usersock->registered = 1;
    sock_register(&netlink_family_ops);
    register_pernet_subsys(&netlink_net_ops);
    genl_init();
    rtnetlink_init();
    return 0;
}
postcore_initcall(netlink_proto_init);
