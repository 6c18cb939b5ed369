// Socket diagnostics: the per-namespace kernel socket of netlink protocol
// 4, the request dispatcher with its per-family handler table, and the
// destroy events' work queue.
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/netlink.h>
#include <orvex/panic.h>
#include <orvex/rcupdate.h>
#include <orvex/sock.h>
#include <orvex/umh.h>
#include <orvex/workqueue.h>

// Answers netlink requests about sockets. Each namespace gets a kernel socket whose input passes
// requests to a dispatcher, which picks a handler from one shared table by the family byte of the
// request. An empty slot prompts a module load, both at dispatch and when a listener binds to a
// group. Initialisation creates the work queue before it registers the namespace hooks.
struct sock_diag_handler {
    module* owner;
    u8 family;
    int (*dump)(skbuff* skb, nlmsghdr* nlh);
    int (*get_info)(skbuff* skb, sock* sk);
    int (*destroy)(skbuff* skb, nlmsghdr* nlh);
};

namespace {

constexpr int AF_MAX = 46;
constexpr int NETLINK_SOCK_DIAG_PROTO = 4;
// No family registers a handler in this system: the table stays empty.
const sock_diag_handler* sock_diag_handlers[AF_MAX];
workqueue_struct* sock_diag_wq;

void sock_load_diag_module(int family) {
    // Family 2 asks for net-pf-16-proto-4-type-2.
    request_module("net-pf-%d-proto-%d-type-%d", 16, NETLINK_SOCK_DIAG_PROTO, family);
}

int sock_diag_dispatch(skbuff* skb, nlmsghdr* nlh, netlink_ext_ack*) {
    switch (nlh->nlmsg_type) {
    case 18:  // the old TCP request: its handler never exists here
        sock_load_diag_module(2);
        return -EOPNOTSUPP;
    case 20:
    case 21: {
        if (nlmsg_len(nlh) < 2) return -EINVAL;
        u8 family = *(const u8*)nlmsg_data(nlh);
        if (family >= AF_MAX) return -EINVAL;
        if (!READ_ONCE(sock_diag_handlers[family])) sock_load_diag_module(family);
        rcu_read_lock();
        // The slot is read again because the module load may have filled it.
        const sock_diag_handler* h = READ_ONCE(sock_diag_handlers[family]);
        rcu_read_unlock();
        if (!h) return -ENOENT;
        // A handler must supply dump, which is called unchecked, while destroy is optional.
        if (nlh->nlmsg_type == 20) return h->dump(skb, nlh);
        return h->destroy ? h->destroy(skb, nlh) : -EOPNOTSUPP;
    }
    default:
        return -EINVAL;
    }
}

void sock_diag_rcv(skbuff* skb) { netlink_run_requests(skb, sock_diag_dispatch); }

int sock_diag_bind(net*, int group) {
    // Groups 1 and 2 stand for family 2, groups 3 and 4 for family 10. Other groups load nothing,
    // and the bind succeeds in every case.
    int family = (group == 1 || group == 2) ? 2 : (group == 3 || group == 4) ? 10 : -1;
    if (family > 0 && !READ_ONCE(sock_diag_handlers[family])) sock_load_diag_module(family);
    return 0;
}

int diag_net_init(net* ns) {
    netlink_kernel_config cfg{};
    cfg.groups = 4;
    cfg.flags = NL_CFG_F_NONROOT_RECV;
    cfg.input = sock_diag_rcv;
    cfg.bind = sock_diag_bind;
    ns->nl.diag_sk = netlink_kernel_sock_create(ns, NETLINK_SOCK_DIAG_PROTO, nullptr, &cfg);
    return ns->nl.diag_sk ? 0 : -ENOMEM;
}

void diag_net_exit(net* ns) {
    netlink_kernel_sock_close(ns->nl.diag_sk);
    ns->nl.diag_sk = nullptr;
}

pernet_operations diag_net_ops = {{}, diag_net_init, diag_net_exit, nullptr};

int sock_diag_init() {
    sock_diag_wq = alloc_workqueue("sock_diag_events", 0, 0);
    if (!sock_diag_wq) panic("sock_diag: cannot create the sock_diag_events work queue\n");
    return register_pernet_subsys(&diag_net_ops);
}
device_initcall(sock_diag_init);

}  // namespace
