// IPv6 services every part of the stack uses: the classification of an
// address into type bits and scope, the address event chains, the final
// release of a device's IPv6 state, and IPv6 routes' place in the
// routing-notifier service.
#include <orvex/bug.h>
#include <orvex/err.h>
#include <orvex/ipv6.h>
#include <orvex/ipv6_route.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/notifier.h>
#include <orvex/printk.h>
#include <orvex/slab.h>

namespace {

// Places the scope above the low 16 type bits, so both travel in one word: link-local scope 2
// becomes 0x20000.
constexpr u32 scope_type(u32 scope) { return scope << 16; }

// The scope is the low four bits of the address's second byte. For ff02::1, w0 is 0xff020000, the
// scope is 2 and the result 0x20022. A scope without a class bit of its own, such as 8, keeps just
// its number: 0x80002.
u32 multicast_type(u32 w0) {
    u32 scope = (w0 >> 16) & 0xf;
    switch (scope) {
    case IPV6_ADDR_SCOPE_NODELOCAL: return scope_type(scope) | IPV6_ADDR_LOOPBACK | IPV6_ADDR_MULTICAST;
    case IPV6_ADDR_SCOPE_LINKLOCAL: return scope_type(scope) | IPV6_ADDR_LINKLOCAL | IPV6_ADDR_MULTICAST;
    case IPV6_ADDR_SCOPE_SITELOCAL: return scope_type(scope) | IPV6_ADDR_SITELOCAL | IPV6_ADDR_MULTICAST;
    default: return scope_type(scope) | IPV6_ADDR_MULTICAST;
    }
}

// Callbacks on the atomic chain must not sleep. The validator chain is a blocking one, so its
// callbacks may sleep and it has to be called from a context that allows that.
ATOMIC_NOTIFIER_HEAD(inet6addr_chain);
BLOCKING_NOTIFIER_HEAD(inet6addr_validator_chain);

void in6_dev_free_rcu(rcu_head* h) { kfree(container_of(h, inet6_device, rcu)); }

} // namespace

extern "C" u32 __ipv6_addr_type(const in6_addr* addr) {
    constexpr u32 global_unicast = scope_type(IPV6_ADDR_SCOPE_GLOBAL) | IPV6_ADDR_UNICAST;
    u32 w0 = in6_word(addr, 0);
    if (w0 < 0x20000000u) {
        if (w0 || in6_word(addr, 1)) return global_unicast;
        u32 w2 = in6_word(addr, 2);
        if (w2 == 0xffff) return scope_type(IPV6_ADDR_SCOPE_GLOBAL) | IPV6_ADDR_MAPPED;
        if (w2) return global_unicast;
        u32 w3 = in6_word(addr, 3);
        if (!w3) return IPV6_ADDR_ANY;
        if (w3 == 1) return scope_type(IPV6_ADDR_SCOPE_LINKLOCAL) | IPV6_ADDR_LOOPBACK | IPV6_ADDR_UNICAST;
        return global_unicast | IPV6_ADDR_COMPATv4;
    }
    if (w0 < 0xe0000000u) return global_unicast;
    if (w0 < 0xff000000u) {
        // The mask keeps ten bits, so fe80 through febf compare as link-local and fec0 through
        // feff as site-local. fd00 matches neither and stays global unicast.
        u32 top10 = w0 & 0xffc00000u;
        if (top10 == 0xfe800000u) return scope_type(IPV6_ADDR_SCOPE_LINKLOCAL) | IPV6_ADDR_LINKLOCAL | IPV6_ADDR_UNICAST;
        if (top10 == 0xfec00000u) return scope_type(IPV6_ADDR_SCOPE_SITELOCAL) | IPV6_ADDR_SITELOCAL | IPV6_ADDR_UNICAST;
        return global_unicast;
    }
    return multicast_type(w0);
}

extern "C" int register_inet6addr_notifier(notifier_entry* nb) { return atomic_notifier_add(&inet6addr_chain, nb); }
extern "C" int unregister_inet6addr_notifier(notifier_entry* nb) {
    return atomic_notifier_remove(&inet6addr_chain, nb);
}
extern "C" int inet6addr_chain_call(unsigned long event, void* address) {
    return atomic_notifier_invoke(&inet6addr_chain, event, address);
}
extern "C" int register_inet6addr_validator_notifier(notifier_entry* nb) {
    return blocking_notifier_chain_register(&inet6addr_validator_chain, nb);
}
extern "C" int unregister_inet6addr_validator_notifier(notifier_entry* nb) {
    return blocking_notifier_chain_unregister(&inet6addr_validator_chain, nb);
}
extern "C" int inet6addr_validator_chain_call(unsigned long event, void* validator) {
    return blocking_notifier_call_chain(&inet6addr_validator_chain, event, validator);
}

// Expects a state already taken apart: no addresses, no multicast state and no pending
// solicitation timer. The device reference is dropped in either case, but a state not marked dying
// is only reported and stays allocated. A dying one is freed after an RCU grace period, so readers
// that still hold the pointer can finish.
extern "C" void in6_dev_finish_destroy(inet6_device* idev) {
    WARN_ON(!list_empty(&idev->addresses));
    WARN_ON(idev->mld);
    WARN_ON(timer_pending(&idev->rs_retry_timer));
    if (idev->dev) dev_ref_put(idev->dev);
    if (!idev->dying) {
        printk(KERN_WARNING "Freeing alive inet6 device %p\n", idev);
        return;
    }
    call_rcu(&idev->rcu, in6_dev_free_rcu);
}

// ---- routing notifiers ----

namespace {

unsigned fib6_seq_read(net* ns) { return fib6_notifier_sequence(ns); }
int fib6_dump(net* ns, notifier_entry* nb, void* extack) {
    return fib6_notifier_replay(ns, nb, (netlink_ext_ack*)extack);
}
// Template for the per-namespace registration: family 10 with a sequence reader and a replay,
// through which a new listener can be given the existing routes.
const fib_notifier_family fib6_notifier_tmpl = {10, {}, fib6_seq_read, fib6_dump, nullptr, {}};

}  // namespace

// Needs ns->ipv6.rt6 to be allocated already, as the registered family is stored there for the
// exit function.
extern "C" int ipv6_route_notifier_init(net* ns) {
    fib_notifier_family* f = fib_notifier_family_add(&fib6_notifier_tmpl, ns);
    if (IS_ERR(f)) return (int)PTR_ERR(f);
    ns->ipv6.rt6->notifier_ops = f;
    return 0;
}

extern "C" void ipv6_route_notifier_exit(net* ns) {
    // The pointer is cleared before the family is removed. A null one, as left when registration
    // failed, is skipped.
    fib_notifier_family* f = ns->ipv6.rt6->notifier_ops;
    ns->ipv6.rt6->notifier_ops = nullptr;
    if (f) fib_notifier_family_remove(f);
}

extern "C" int ipv6_route_notify_one(notifier_entry* nb, unsigned long event, fib_notifier_info* info) {
    // The family is written into the caller's info, so callers need not set it themselves.
    info->family = 10;
    return fib_notify_one(nb, event, info);
}

extern "C" int ipv6_route_notify_all(net* ns, unsigned long event, fib_notifier_info* info) {
    info->family = 10;
    return fib_notify_chain_call(ns, event, info);
}
