// A fresh network namespace with its loopback device up, for the IPv4
// ktests; with `local_as_received`, packets from the host's own 127.0.0.1
// that come in as from a device are taken (route_localnet, accept_local).
#pragma once

#include <orvex/delay.h>
#include <orvex/inetdevice.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/rtnetlink.h>
#include <orvex/socket.h>
#include <orvex/string.h>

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

// Whether the next datagram on s is `text`, waiting up to about wait_ms for
// lo's soft interrupt to deliver it.
inline bool ktest_dgram_got(socket* s, const char* text, int wait_ms) {
    char buf[32];
    for (int i = 0; i < wait_ms; i++) {
        msghdr r{};
        kvec rv = {buf, sizeof(buf)};
        int n = kernel_recvmsg(s, &r, &rv, 1, sizeof(buf), MSG_DONTWAIT);
        if (n >= 0) return n == (int)strlen(text) && !memcmp(buf, text, (size_t)n);
        msleep(1);
    }
    return false;
}
