// Uevents on netlink: one kernel socket per network namespace, the
// broadcast of built events and the re-broadcast of events that a
// privileged program injects.
#include <orvex/capability.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kobject.h>
#include <orvex/mutex.h>
#include <orvex/net_namespace.h>
#include <orvex/netlink.h>
#include <orvex/printk.h>
#include <orvex/skbuff.h>
#include <orvex/slab.h>
#include <orvex/sock.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/user_namespace.h>

struct uevent_ns_socket {
    list_head list;
    struct sock* sk;
};

// The sockets of namespaces owned by the initial user namespace: these
// receive every event that names no namespace.
LIST_HEAD(uevent_socket_list);
DEFINE_MUTEX(uevent_socket_lock);

namespace {

bool owned_by_initial_user_ns(const struct sock* sk) { return sock_net(sk)->owner_ns == &init_user_ns; }

int sent_or_unheard(int err) { return err == -ENOBUFS || err == -ESRCH ? 0 : err; }

skbuff* build_message(const char* action, const char* devpath, const uevent_env* env) {
    size_t len = uevent_message_write(nullptr, action, devpath, env);
    skbuff* skb = skb_alloc((unsigned)len, GFP_KERNEL);
    if (!skb) return nullptr;
    uevent_message_write((char*)skb_put(skb, (unsigned)len), action, devpath, env);
    NETLINK_CB(skb).dst_group = 1;
    NETLINK_CB(skb).portid = 0;
    return skb;
}

int broadcast_tagged(net* ns, const char* action, const char* devpath, const uevent_env* env) {
    uevent_ns_socket* ue = ns->nl.uevent_sock;
    if (!ue) return 0;
    skbuff* skb = build_message(action, devpath, env);
    if (!skb) return -ENOMEM;
    // Listeners of a namespace owned elsewhere see the event as coming from
    // that namespace's root.
    user_namespace* owner = sock_net(ue->sk)->owner_ns;
    if (owner != &init_user_ns) {
        kuid_t uid = make_kuid(owner, 0);
        kgid_t gid = make_kgid(owner, 0);
        if (uid_valid(uid)) NETLINK_CB(skb).creds.uid = uid;
        if (gid_valid(gid)) NETLINK_CB(skb).creds.gid = gid;
    }
    return sent_or_unheard(netlink_group_send(ue->sk, skb, 0, 1, GFP_KERNEL));
}

int broadcast_untagged(const char* action, const char* devpath, const uevent_env* env) {
    int ret = 0;
    skbuff* skb = nullptr;
    mutex_lock(&uevent_socket_lock);
    uevent_ns_socket* ue;
    list_for_each_entry(ue, &uevent_socket_list, list) {
        if (!netlink_has_listeners(ue->sk, 1)) continue;
        if (!skb) {
            skb = build_message(action, devpath, env);
            if (!skb) {
                ret = -ENOMEM;
                continue;
            }
        }
        ret = sent_or_unheard(netlink_group_send(ue->sk, skb_ref(skb), 0, 1, GFP_KERNEL));
    }
    mutex_unlock(&uevent_socket_lock);
    if (skb) consume_skb(skb);
    return ret;
}

int uevent_rebroadcast_user_message(skbuff* skb, nlmsghdr*, netlink_ext_ack* extack) {
    struct sock* usk = NETLINK_CB(skb).sk;
    if (!netlink_sender_ns_capable(skb, sock_net(usk)->owner_ns, CAP_SYS_ADMIN)) {
        NL_SET_ERR_MSG(extack, "missing CAP_SYS_ADMIN capability");
        return -EPERM;
    }
    char seqnum[29];
    int len = snprintf(seqnum, sizeof(seqnum), "SEQNUM=%llu", (unsigned long long)uevent_next_seqnum());
    unsigned suffix = (unsigned)len + 1;
    if (skb->len + suffix > UEVENT_BUFFER_SIZE) {
        NL_SET_ERR_MSG(extack, "uevent message too big");
        return -EINVAL;
    }
    skbuff* copy = skb_copy_expand(skb, 0, (int)suffix, GFP_KERNEL);
    if (!copy) return -ENOMEM;
    memcpy(skb_put(copy, suffix), seqnum, suffix);
    skb_pull(copy, NLMSG_HDRLEN);
    NETLINK_CB(copy).portid = 0;
    NETLINK_CB(copy).dst_group = 1;
    return sent_or_unheard(netlink_group_send(usk, copy, 0, 1, GFP_KERNEL));
}

void uevent_ns_socket_input(skbuff* skb) { netlink_run_requests(skb, uevent_rebroadcast_user_message); }

int uevent_ns_socket_create(net* ns) {
    uevent_ns_socket* ue = (uevent_ns_socket*)kzalloc(sizeof(*ue), GFP_KERNEL);
    if (!ue) return -ENOMEM;
    netlink_kernel_config cfg{};
    cfg.groups = 1;
    cfg.input = uevent_ns_socket_input;
    cfg.flags = NL_CFG_F_NONROOT_RECV;
    ue->sk = netlink_kernel_sock_create(ns, NETLINK_KOBJECT_UEVENT, nullptr, &cfg);
    if (!ue->sk) {
        pr_err("kobject_uevent: unable to create netlink socket!\n");
        kfree(ue);
        return -ENODEV;
    }
    ns->nl.uevent_sock = ue;
    if (owned_by_initial_user_ns(ue->sk)) {
        mutex_lock(&uevent_socket_lock);
        list_add_tail(&ue->list, &uevent_socket_list);
        mutex_unlock(&uevent_socket_lock);
    }
    return 0;
}

void uevent_ns_socket_destroy(net* ns) {
    uevent_ns_socket* ue = ns->nl.uevent_sock;
    if (owned_by_initial_user_ns(ue->sk)) {
        mutex_lock(&uevent_socket_lock);
        list_del(&ue->list);
        mutex_unlock(&uevent_socket_lock);
    }
    netlink_kernel_sock_close(ue->sk);
    ns->nl.uevent_sock = nullptr;
    kfree(ue);
}

pernet_operations uevent_net_ops = {.init = uevent_ns_socket_create, .exit = uevent_ns_socket_destroy};

int kobject_uevent_net_init() { return register_pernet_subsys(&uevent_net_ops); }

}  // namespace

int uevent_net_broadcast(const void* ns, const char* action, const char* devpath, const uevent_env* env) {
    if (ns) return broadcast_tagged((net*)ns, action, devpath, env);
    return broadcast_untagged(action, devpath, env);
}

// After the netlink family exists (postcore).
subsys_initcall(kobject_uevent_net_init);
