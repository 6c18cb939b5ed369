// Route support of protocol sockets (the cached route and the segmentation
// capabilities it brings), protocol timers that hold the socket, the
// loader of socket-diagnostics modules and the managed registration of
// network devices.
#include <orvex/bug.h>
#include <orvex/devres.h>
#include <orvex/dst.h>
#include <orvex/errno.h>
#include <orvex/netdevice.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/sock.h>
#include <orvex/timer.h>
#include <orvex/string.h>
#include <orvex/umh.h>

namespace {

// Keeps a socket's cached route and the limits taken from it, ties timers to the socket's
// lifetime, builds module names for diagnostics and manages network devices as device resources.
// Route changes meet in sk_dst_store, which swaps the cache, drops the old reference and forgets
// the transmit queue picked for the old route. The timer helpers keep one socket reference per
// pending timer. A managed device must be allocated by devm_alloc_netdev_mqs before
// netdev_register_managed accepts it.
constexpr u64 GSO_SOFTWARE = 0x0000000E401D0000ull;
// Covers bits 16 to 35, and GSO_SOFTWARE lies wholly inside, so clearing this mask also takes back
// what GSO_SOFTWARE added.
constexpr u64 GSO_MASK = 0x0000000FFFFF0000ull;
constexpr int MAX_TCP_HEADER = 288;

}  // namespace

extern "C" {

// Takes over the caller's reference to dst; a null dst just empties the cache.
void sk_dst_store(sock* sk, dst_record* dst) {
    sk->sk_tx_queue_mapping = 0xffff;
    sk->sk_dst_pending_confirm = 0;
    // The exchange hands each old pointer to exactly one caller, so two racing stores can't
    // release the same route twice.
    dst_record* old = __atomic_exchange_n(&sk->sk_dst_cache, dst, __ATOMIC_ACQ_REL);
    dst_release(old);
}

// Returns the cached route without adding a reference, so the pointer is good only while the cache
// keeps it. Only a route marked obsolete pays for the check callback.
dst_record* sk_dst_revalidate(sock* sk, u32 cookie) {
    dst_record* dst = sk->sk_dst_cache;
    if (!dst || !dst->obsolete) return dst;
    if (dst->ops->check(dst, cookie)) return dst;
    sk->sk_tx_queue_mapping = 0xffff;
    sk->sk_dst_pending_confirm = 0;
    sk->sk_dst_cache = nullptr;
    dst_release(dst);
    return nullptr;
}

dst_record* sk_dst_get_checked(sock* sk, u32 cookie) {
    rcu_read_lock();
    dst_record* dst = READ_ONCE(sk->sk_dst_cache);
    // Under RCU the route's memory is still there but its count may have reached zero; such a
    // route is treated as absent.
    if (dst && !dst_hold_safe(dst)) dst = nullptr;
    rcu_read_unlock();
    if (dst && dst->obsolete && !dst->ops->check(dst, cookie)) {
        // Two references go here: the store drops the cache's and the release drops the one taken
        // above. On success the caller owns the latter.
        sk_dst_store(sk, nullptr);
        dst_release(dst);
        return nullptr;
    }
    return dst;
}

void sk_adopt_route_caps(sock* sk, dst_record* dst) {
    rcu_read_lock();
    net_device* dev = dst->dev;
    bool tcp = sk->sk_protocol == 6 && sk->sk_type == 1;
    u64 caps = dev->features;
    if (tcp) caps |= NETIF_F_GSO;
    if (caps & NETIF_F_GSO) caps |= GSO_SOFTWARE;
    if (sk->sk_gso_disabled) caps &= ~GSO_MASK;
    sk->sk_gso_max_segs = 1;
    // Each segmentation type bit, moved up by 16, must be present in caps. Type 1 becomes 0x10000,
    // which GSO_SOFTWARE contains. With sk_gso_disabled that bit is gone, so sk_gso_max_segs stays
    // 1 and sk_gso_max_size keeps its earlier value.
    if ((((u64)(u32)sk->sk_gso_type << 16) & ~caps) == 0) {
        caps |= NETIF_F_SG | NETIF_F_HW_CSUM;
        bool v6 = sk->sk_family == 10;
        static const u8 mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        // An IPv4-mapped address (::ffff:a.b.c.d) travels as IPv4, so the device's IPv4 limit
        // applies.
        if (v6 && !memcmp(sk->sk_v6_daddr, mapped_prefix, 12)) v6 = false;
        unsigned int max = v6 ? dev->gso_max_size : dev->gso_ipv4_max_size;
        if (!tcp && max > 65536) max = 65536;
        // Leaves room for headers: 65536 gives 65536 - 289 = 65247.
        sk->sk_gso_max_size = max - (MAX_TCP_HEADER + 1);
        sk->sk_gso_max_segs = dev->gso_max_segs ? dev->gso_max_segs : 1;
    }
    sk->sk_route_caps = caps;
    rcu_read_unlock();
    // Comes last because the store gives away the reference to dst, whose device was read above.
    sk_dst_store(sk, dst);
}

bool sk_multicast_loopback_enabled(const sock* sk) {
    if (softnet_data.xmit_recursion) return false;
    if (!sk) return true;
    // The IPv4 and IPv6 loop-back switches belong to those families.
    return true;
}

void sk_arm_timer_hold(sock* sk, wheel_timer* timer, unsigned long expires) {
    // mod_timer returns 0 only if the timer was idle. Arming twice therefore takes one reference,
    // and a handler that fires has that one to drop.
    if (!mod_timer(timer, expires)) sock_hold(sk);
}

void sk_cancel_timer_put(sock* sk, wheel_timer* timer) {
    // Only a timer that was still pending gives its reference back here; otherwise the handler
    // owns it.
    if (timer_delete(timer)) sock_put(sk);
}

void sk_cancel_timer_put_sync(sock* sk, wheel_timer* timer) {
    if (timer_delete_sync(timer)) sock_put(sk);
}

int sock_diag_module_load(int family, int protocol) {
    if (!protocol) {
        if (!sock_family_registered(family)) return -ENOENT;
        // Family 10 asks for "net-pf-16-proto-4-type-10"; with protocol 6 the call below appends
        // "-6".
        return request_module("net-pf-%d-proto-%d-type-%d", 16, 4, family);
    }
    if (family == 2 && protocol <= 254) return -ENOENT;
    return request_module("net-pf-%d-proto-%d-type-%d-%d", 16, 4, family, protocol);
}

}  // extern "C"

// ---- managed registration ----

namespace {

struct netdev_devres {
    net_device* ndev;
};

void netdev_devres_free(device*, void* res) { free_netdev(((netdev_devres*)res)->ndev); }
void devm_unregister_netdev(device*, void* res) { unregister_netdev(((netdev_devres*)res)->ndev); }
int netdev_devres_same(device*, void* res, void* data) { return ((netdev_devres*)res)->ndev == data; }

}  // namespace

extern "C" net_device* devm_alloc_netdev_mqs(device* dev, int sizeof_priv, const char* name, unsigned char assign,
                                             void (*setup)(net_device*), unsigned int txqs, unsigned int rxqs) {
    netdev_devres* dr =
        (netdev_devres*)__devres_alloc_node(netdev_devres_free, sizeof(*dr), GFP_KERNEL, -1, "netdev_devres_free");
    if (!dr) return nullptr;
    dr->ndev = alloc_netdev_mqs(sizeof_priv, name, assign, setup, txqs, rxqs);
    if (!dr->ndev) {
        devres_free(dr);
        return nullptr;
    }
    // netdev_register_managed later files its resource under this parent, so the parent must stay
    // the same until then.
    dr->ndev->dev.parent = dev;
    devres_add(dev, dr);
    return dr->ndev;
}

extern "C" int netdev_register_managed(device* dev, net_device* ndev) {
    if (!devres_find(dev, netdev_devres_free, netdev_devres_same, ndev)) {
        WARN_ONCE(1, "netdev_register_managed: %s was not allocated as a managed device\n", ndev->name);
        return -EINVAL;
    }
    // Allocated before registering, so nothing can fail once the device is live. Being added after
    // the allocation's resource, it is released first: unregister, then free.
    netdev_devres* dr = (netdev_devres*)__devres_alloc_node(devm_unregister_netdev, sizeof(*dr), GFP_KERNEL, -1,
                                                            "devm_unregister_netdev");
    if (!dr) return -ENOMEM;
    int err = register_netdev(ndev);
    if (err) {
        devres_free(dr);
        return err;
    }
    dr->ndev = ndev;
    devres_add(ndev->dev.parent, dr);
    return 0;
}
