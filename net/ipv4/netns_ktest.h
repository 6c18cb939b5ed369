// A fresh network namespace with its loopback device up, for the IPv4
// ktests; with `local_as_received`, packets from the host's own 127.0.0.1
// that come in as from a device are taken (route_localnet, accept_local).
#pragma once

#include <orvex/inetdevice.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/rtnetlink.h>

inline net* ktest_netns_with_lo_up(bool local_as_received = false) {
    net* ns = net_ns_for_new_task(0x40000000, init_net.owner_ns, &init_net);
    if (IS_ERR(ns)) return nullptr;
    rtnl_lock();
    int err = dev_open(ns->loopback_dev, nullptr);
    if (!err && local_as_received) {
        in_device* in = __in_dev_get_rtnl(ns->loopback_dev);
        in->cnf.data[IPV4_DEVCONF_ROUTE_LOCALNET - 1] = 1;
        in->cnf.data[IPV4_DEVCONF_ACCEPT_LOCAL - 1] = 1;
    }
    rtnl_unlock();
    if (err) {
        put_net(ns);
        return nullptr;
    }
    return ns;
}
