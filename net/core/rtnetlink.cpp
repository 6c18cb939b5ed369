// Routing netlink: the configuration lock, the handler table, the
// per-namespace routing socket with its dispatcher, the dump wrapper, the
// all-families dump, and replies and notifications.
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/errno.h>
#include <orvex/module.h>
#include <orvex/mutex.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/rtnetlink.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/sock.h>
#include <orvex/string.h>

#include "../netlink/af_netlink.h"
#include "dev_internal.h"
#include "net_core.h"

// Keeps a handler link for each family and message type and routes the requests that arrive on
// each namespace's routing socket. Registration changes links by copying them under the
// configuration lock, publishing the copy and freeing the old one after an RCU grace period. The
// dispatcher looks a link up under RCU, copies its fields and pins the owner module before leaving
// the read section. It then starts a dump, through a wrapper when locking or a split end is
// wanted, or calls doit, by default under the lock.
struct rtnl_handler_link {
    rtnl_doit_func doit;
    rtnl_dumpit_func dumpit;
    module* owner;
    unsigned flags;
    rcu_head rcu;
};

namespace {

DEFINE_MUTEX(rtnl_mutex);
// Guarded by rtnl_mutex: buffers queued while the lock is held are freed by rtnl_unlock_raw once
// it is dropped.
skbuff* defer_kfree_skb_list;
// Indexed by family, then by message type less RTM_BASE. A family's inner table is allocated at
// its first registration and stays until rtnl_unregister_family; removing one handler just empties
// its slot.
rtnl_handler_link** rtnl_msg_handlers[RTNL_FAMILY_MAX + 1];

int rtm_msgindex(int msgtype) {
    int idx = msgtype - RTM_BASE;
    BUG_ON(idx < 0 || idx >= RTM_NR_MSGTYPES);
    return idx;
}

// Call inside an RCU read section and use the link only there. A family above the maximum is
// looked up as family 0. The message type is not range-checked here.
rtnl_handler_link* rtnl_handler_lookup(int family, int msgtype) {
    if (family > RTNL_FAMILY_MAX) family = 0;
    rtnl_handler_link** tab = rtnl_msg_handlers[family];
    if (!tab) return nullptr;
    return rcu_dereference(tab[msgtype - RTM_BASE]);
}

void rtnl_link_free_rcu(rcu_head* h) { kfree(container_of(h, rtnl_handler_link, rcu)); }

int rtnl_register_one(module* owner, int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit,
                      unsigned flags) {
    BUG_ON(protocol < 0 || protocol > RTNL_FAMILY_MAX);
    int msgindex = rtm_msgindex(msgtype);
    rtnl_lock();
    rtnl_handler_link** tab = rtnl_msg_handlers[protocol];
    if (!tab) {
        tab = (rtnl_handler_link**)kzalloc(sizeof(void*) * RTM_NR_MSGTYPES, GFP_KERNEL);
        if (!tab) {
            rtnl_unlock();
            return -ENOBUFS;
        }
        rtnl_msg_handlers[protocol] = tab;
    }
    rtnl_handler_link* old = tab[msgindex];
    rtnl_handler_link* link = (rtnl_handler_link*)kzalloc(sizeof(*link), GFP_KERNEL);
    if (!link) {
        rtnl_unlock();
        return -ENOBUFS;
    }
    // Starting from a copy keeps what was registered earlier: a doit followed by a separate dumpit
    // registration yields one link with both. Readers of the old link never see it change.
    if (old) *link = *old;
    WARN_ON(link->owner && link->owner != owner);
    link->owner = owner;
    WARN_ON(doit && link->doit && link->doit != doit);
    if (doit) link->doit = doit;
    WARN_ON(dumpit && link->dumpit && link->dumpit != dumpit);
    if (dumpit) link->dumpit = dumpit;
    // Message types come in fours: new, delete, get, set. RTM_DELROUTE is 25, and (25 - 16) % 4 is
    // 1, so the flag fits only delete types.
    WARN_ON((flags & RTNL_FLAG_BULK_DEL_SUPPORTED) && (msgtype - RTM_BASE) % 4 != 1);
    link->flags |= flags;
    // Published after the link is completely filled, so a reader without the lock finds either the
    // old link or the finished new one.
    rcu_assign_pointer(tab[msgindex], link);
    rtnl_unlock();
    if (old) call_rcu(&old->rcu, rtnl_link_free_rcu);
    return 0;
}

// Removes doit and dumpit together, even if they were registered separately. An empty slot gives
// -ENOENT.
int rtnl_unregister_one(int protocol, int msgtype) {
    int msgindex = rtm_msgindex(msgtype);
    rtnl_lock();
    rtnl_handler_link** tab = rtnl_msg_handlers[protocol];
    rtnl_handler_link* link = tab ? tab[msgindex] : nullptr;
    if (tab) tab[msgindex] = nullptr;
    rtnl_unlock();
    if (link) call_rcu(&link->rcu, rtnl_link_free_rcu);
    return link ? 0 : -ENOENT;
}

}  // namespace

extern "C" {

void rtnl_lock() { mutex_lock(&rtnl_mutex); }
int rtnl_trylock() { return mutex_trylock(&rtnl_mutex); }
bool rtnl_is_locked() { return mutex_is_locked(&rtnl_mutex); }
// Both variants turn an interrupted wait into -EINTR; the lock is held only when they return 0.
int rtnl_lock_intr() { return mutex_lock_interruptible(&rtnl_mutex) ? -EINTR : 0; }
int rtnl_lock_kill() { return mutex_lock_killable(&rtnl_mutex) ? -EINTR : 0; }

// Puts a chain already linked from first to last in front of the list: A-B added to X gives A-B-X.
// The caller must hold the configuration lock, as nothing here takes it.
void rtnl_defer_free(skbuff* first, skbuff* last) {
    if (!first || !last) return;
    last->next = defer_kfree_skb_list;
    defer_kfree_skb_list = first;
}

void rtnl_unlock_raw() {
    // The list is detached while the lock still protects it and freed after the unlock, so freeing
    // does not lengthen the time the lock is held.
    skbuff* head = defer_kfree_skb_list;
    defer_kfree_skb_list = nullptr;
    mutex_unlock(&rtnl_mutex);
    while (head) {
        skbuff* next = head->next;
        kfree_skb(head);
        head = next;
    }
}


int rtnl_register_handlers(const rtnl_handler_spec* specs, int n) {
    for (int i = 0; i < n; i++) {
        const rtnl_handler_spec* s = &specs[i];
        int err = rtnl_register_one(s->owner, s->family, s->msgtype, s->doit, s->dumpit, s->flags);
        if (err) {
            // Failure is fatal for a handler without an owner module. For a module, the entries
            // already registered are undone in reverse: a failure at index 2 removes 1, then 0.
            if (!s->owner) panic("Unable to register rtnetlink message handlers, %pS\n", specs);
            rtnl_unregister_handlers(specs, i);
            return err;
        }
    }
    return 0;
}

void rtnl_unregister_handlers(const rtnl_handler_spec* specs, int n) {
    for (int i = n - 1; i >= 0; i--) rtnl_unregister_one(specs[i].family, specs[i].msgtype);
}

void rtnl_unregister_family(int family) {
    BUG_ON(family < 0 || family > RTNL_FAMILY_MAX);
    rtnl_lock();
    rtnl_handler_link** tab = rtnl_msg_handlers[family];
    rtnl_msg_handlers[family] = nullptr;
    rtnl_unlock();
    if (!tab) return;
    // The table is unreachable for new lookups by now; waiting lets readers that fetched it
    // earlier finish before the links and the table are freed.
    synchronize_rcu();
    for (int i = 0; i < RTM_NR_MSGTYPES; i++) kfree(tab[i]);
    kfree(tab);
}

int rtnl_send_to_portid(skbuff* skb, net* ns, u32 pid) {
    int err = netlink_unicast(ns->nl.rtnl, skb, pid, 1);
    return err > 0 ? 0 : err;
}

int rtnl_send_notification(skbuff* skb, net* ns, u32 pid, u32 group, const nlmsghdr* nlh, unsigned flags) {
    struct sock* rtnl = ns->nl.rtnl;
    bool report = nlh && (nlh->nlmsg_flags & NLM_F_ECHO);
    int err = 0;
    if (group) {
        // The group send and the echo to the requester each use up one reference, so a message
        // that goes both ways needs a second.
        if (report) skb_ref(skb);
        NETLINK_CB(skb).dst_group = group;
        // When an echo follows, pid is excluded from the group send so that the requester does not
        // receive the message twice.
        err = netlink_group_send(rtnl, skb, report ? pid : 0, group, flags);
        // -ESRCH means that nobody listens to the group, which is no failure for a notification.
        if (err == -ESRCH || err > 0) err = 0;
    }
    if (report) {
        int err2 = netlink_unicast(rtnl, skb, pid, 1);
        if (!err && err2 < 0) err = err2;
    }
    return err;
}

}  // extern "C"

namespace {

int rtnl_dump_wrapper(skbuff* skb, netlink_callback* cb);

struct rtnl_dump_data {
    rtnl_dumpit_func dumpit;
    unsigned flags;
};

int rtnl_dump_all_families(skbuff* skb, netlink_callback* cb) {
    int idx;
    int s_idx = (int)cb->family;
    int type = cb->nlh->nlmsg_type - RTM_BASE;
    int ret = 0;
    // Zero marks the first call. Family 0 is skipped because its table is where this function
    // itself is registered.
    if (s_idx == 0) s_idx = 1;
    for (idx = 1; idx <= RTNL_FAMILY_MAX; idx++) {
        if (idx < s_idx || idx == AF_PACKET) continue;
        rtnl_handler_link** tab = rtnl_msg_handlers[idx];
        if (!tab || !tab[type] || !tab[type]->dumpit) continue;
        // The family where the last call stopped keeps its saved position; each later one starts
        // from cleared state. If family 10 filled the buffer, the next call resumes family 10 with
        // its args intact.
        if (idx > s_idx) {
            memset(cb->args, 0, sizeof(cb->args));
            cb->prev_seq = 0;
            cb->seq = 0;
        }
        ret = tab[type]->dumpit(skb, cb);
        if (ret) break;
    }
    // After the last family idx is RTNL_FAMILY_MAX + 1, so a further call visits no family and
    // returns 0, which ends the dump.
    cb->family = (u16)idx;
    return skb->len ? (int)skb->len : ret;
}

// The dump's private data holds the real handler.
int rtnl_dump_wrapper(skbuff* skb, netlink_callback* cb) {
    rtnl_dump_data* d = (rtnl_dump_data*)cb->data;
    if (!d->dumpit) return 0;
    bool lock = !(d->flags & RTNL_FLAG_DUMP_UNLOCKED);
    if (lock) rtnl_lock();
    int ret = d->dumpit(skb, cb);
    if (lock) rtnl_unlock();
    // Here the end of the dump gets a message of its own. If the handler returns 0 after writing
    // 200 bytes, 200 is returned and dumpit cleared; the next call then returns 0. -EMSGSIZE means
    // the buffer is full, so the length is returned and the dump goes on.
    if (d->flags & RTNL_FLAG_DUMP_SPLIT_NLM_DONE) {
        if (ret < 0 && ret != -EMSGSIZE) return ret;
        if (!ret) d->dumpit = nullptr;
        return (int)skb->len;
    }
    return ret;
}

int rtnl_dump_done(netlink_callback* cb) {
    kfree(cb->data);
    return 0;
}

int rtnl_dispatch_msg(skbuff* skb, nlmsghdr* nlh, netlink_ext_ack* extack) {
    net* ns = sock_net(skb->sk);
    int type = nlh->nlmsg_type;
    if (type > RTM_MAX) return -EOPNOTSUPP;
    if (nlmsg_len(nlh) < 1) return 0;
    // Routing requests begin with a one-byte address family, so a single payload byte is enough to
    // choose the table.
    int family = ((u8*)nlmsg_data(nlh))[0];
    // The low two bits give the operation: 0 new, 1 delete, 2 get, 3 set. RTM_GETROUTE is 26, and
    // 26 - 16 = 10 leaves 2. Only get requests pass without CAP_NET_ADMIN.
    int kind = (type - RTM_BASE) & 3;
    if (kind != 2 && !netlink_sender_ns_capable(skb, ns->owner_ns, CAP_NET_ADMIN)) return -EPERM;
    if (kind == 2 && (nlh->nlmsg_flags & NLM_F_DUMP)) {
        rtnl_dumpit_func dumpit = nullptr;
        unsigned flags = 0;
        module* owner = nullptr;
        rcu_read_lock();
        rtnl_handler_link* link = rtnl_handler_lookup(family, type);
        if (!link || !link->dumpit) {
            family = 0;
            link = rtnl_handler_lookup(0, type);
        }
        if (link && link->dumpit) {
            dumpit = link->dumpit;
            flags = link->flags;
            owner = link->owner;
        }
        // The module is pinned before the read section ends; after that the link may be freed, so
        // only the copied fields are used.
        bool ok = dumpit && try_module_get(owner);
        rcu_read_unlock();
        if (!dumpit) return -EOPNOTSUPP;
        if (!ok) return -EPROTONOSUPPORT;
        netlink_dump_control c{};
        c.min_dump_alloc = type == RTM_GETLINK ? rtnl_link_dump_min_alloc(ns, nlh) : 0;
        c.module = owner;
        c.flags = (int)flags;
        // A handler that needs neither the lock nor a split end is called directly. The others
        // need the wrapper, whose allocated data is freed by rtnl_dump_done once the dump owns it.
        if ((flags & RTNL_FLAG_DUMP_UNLOCKED) && !(flags & RTNL_FLAG_DUMP_SPLIT_NLM_DONE)) {
            c.dump = dumpit;
        } else {
            rtnl_dump_data* d = (rtnl_dump_data*)kmalloc(sizeof(*d), GFP_KERNEL);
            if (!d) {
                module_put(owner);
                return -ENOMEM;
            }
            *d = {dumpit, flags};
            c.data = d;
            c.dump = rtnl_dump_wrapper;
            c.done = rtnl_dump_done;
        }
        int err = netlink_start_dump(ns->nl.rtnl, skb, nlh, &c);
        // These refusals come before the dump owns its data.
        if (c.data && (err == -ECONNREFUSED || err == -EBUSY || err == -EPROTONOSUPPORT)) kfree(c.data);
        module_put(owner);
        return err;
    }
    rcu_read_lock();
    rtnl_handler_link* link = rtnl_handler_lookup(family, type);
    if (!link || !link->doit) {
        family = 0;
        link = rtnl_handler_lookup(0, type);
    }
    if (!link || !link->doit) {
        rcu_read_unlock();
        return -EOPNOTSUPP;
    }
    module* owner = link->owner;
    unsigned flags = link->flags;
    rtnl_doit_func doit = link->doit;
    bool ok = try_module_get(owner);
    rcu_read_unlock();
    if (!ok) return -EPROTONOSUPPORT;
    int err;
    // Refused before the handler runs, since a delete handler without bulk support may not look at
    // the flag.
    if (kind == 1 && (nlh->nlmsg_flags & NLM_F_BULK) && !(flags & RTNL_FLAG_BULK_DEL_SUPPORTED)) {
        NL_SET_ERR_MSG(extack, "Bulk delete is not supported");
        err = -EOPNOTSUPP;
    } else if (flags & RTNL_FLAG_DOIT_UNLOCKED) {
        err = doit(skb, nlh, extack);
    } else {
        rtnl_lock();
        rcu_read_lock();
        // The handler may have been replaced or removed while this request waited for the lock, so
        // it is looked up again, in the family chosen above. With the lock held it cannot change
        // before doit returns.
        link = rtnl_handler_lookup(family, type);
        doit = link ? link->doit : nullptr;
        rcu_read_unlock();
        err = doit ? doit(skb, nlh, extack) : -EOPNOTSUPP;
        rtnl_unlock();
    }
    module_put(owner);
    return err;
}

void rtnl_receive(skbuff* skb) { netlink_run_requests(skb, rtnl_dispatch_msg); }

// Joining either of these two multicast-routing groups needs CAP_NET_ADMIN in the namespace's
// owner; other groups are not restricted here.
int rtnl_group_bind_check(net* ns, int group) {
    if ((group == RTNLGRP_IPV4_MROUTE_R || group == RTNLGRP_IPV6_MROUTE_R) && !ns_capable(ns->owner_ns, CAP_NET_ADMIN))
        return -EPERM;
    return 0;
}

int rtnl_net_init(net* ns) {
    netlink_kernel_config cfg{};
    cfg.groups = RTNLGRP_MAX;
    cfg.input = rtnl_receive;
    cfg.flags = NL_CFG_F_NONROOT_RECV;
    cfg.bind = rtnl_group_bind_check;
    ns->nl.rtnl = netlink_kernel_sock_create(ns, NETLINK_ROUTE, nullptr, &cfg);
    return ns->nl.rtnl ? 0 : -ENOMEM;
}

void rtnl_net_exit(net* ns) {
    netlink_kernel_sock_close(ns->nl.rtnl);
    // Cleared so that a later rtnl_mark_group_error for this namespace finds no socket and does
    // nothing.
    ns->nl.rtnl = nullptr;
}

pernet_operations rtnetlink_net_ops = {{}, rtnl_net_init, rtnl_net_exit};

// Used when a family has no dump handler of its own, or family 0 is asked for. With flags 0 they
// run through the wrapper under the configuration lock, which keeps the handler tables unchanged
// while rtnl_dump_all_families walks them.
const rtnl_handler_spec rtnetlink_rtnl_msg_handlers[] = {
    {nullptr, 0, RTM_GETADDR, nullptr, rtnl_dump_all_families, 0},
    {nullptr, 0, RTM_GETROUTE, nullptr, rtnl_dump_all_families, 0},
    {nullptr, 0, RTM_GETNETCONF, nullptr, rtnl_dump_all_families, 0},
};

}  // namespace

extern "C" void rtnl_mark_group_error(net* ns, u32 group, int error) {
    struct sock* rtnl = ns->nl.rtnl;
    if (rtnl) netlink_set_group_error(rtnl, group, error);
}

void rtnetlink_init() {
    if (register_pernet_subsys(&rtnetlink_net_ops)) panic("rtnetlink_init: cannot initialize rtnetlink\n");
    // The result needs no check: these entries have no owner, so a failed registration panics
    // inside. The count must match the array above.
    rtnl_register_handlers(rtnetlink_rtnl_msg_handlers, 3);
    net_ns_rtnl_register();
}
