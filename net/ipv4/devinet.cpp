// Interface addresses: every device's IPv4 state (in_device) with its
// addresses and settings, primary and secondary addresses with promotion,
// lifetimes, the address event chain, the address requests of routing
// netlink, and the lookups that pick or confirm a local address.
#include <orvex/arp.h>
#include <orvex/net_sysctl.h>
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/uaccess.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/igmp.h>
#include <orvex/inet_sock.h>
#include <orvex/inetdevice.h>
#include <orvex/ip_fib.h>
#include <orvex/jhash.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/netlink.h>
#include <orvex/nlattr.h>
#include <orvex/notifier.h>
#include <orvex/printk.h>
#include <orvex/rtnetlink.h>
#include <orvex/skbuff.h>
#include <orvex/slab.h>
#include <orvex/sock.h>
#include <orvex/string.h>
#include <orvex/sysctl.h>
#include <orvex/workqueue.h>

// Keeps a list of IPv4 addresses and a table of settings for a device, and for a namespace a hash
// of its addresses by local address. Netlink requests, ioctls and device events prepare or pick an
// address record under the rtnl lock and end in one insert and one delete routine, which order the
// list, keep the hash in step, message listeners and run the notifier chain. Readers walk the
// lists under RCU, so records are freed after a grace period. A delayed work item expires
// addresses. Settings written through sysctl can reach devices, the route cache and netconf
// listeners.
extern net_device* blackhole_device;

extern "C" {
void fib_add_ifaddr(inet4_address* ifa);
void fib_del_ifaddr(inet4_address* ifa, inet4_address* iprim);
void fib_prefix_metric_change(inet4_address* ifa, u32 new_metric);
void rt_cache_flush(net* ns);
int devinet_conf_dev_add(in_device* in_dev);
void devinet_conf_dev_remove(in_device* in_dev);
int devinet_conf_net_add(net* ns);
void devinet_conf_net_remove(net* ns);
int ip_forward_sysctl_add(net* ns);
void ip_forward_sysctl_remove(net* ns);
void inet_conf_changed(net* ns, int newv, int oldv, int idx, int ifindex, const inet4_devconf* c);
void devinet_netconf_init();
void inet_af_ops_init();
}

namespace {

// Reports a missing rtnl lock but lets the caller go on. Each place that uses the macro has its
// own __warned flag, so one bad call path logs a single line there and does not hide a second one
// elsewhere.
#define ASSERT_RTNL_DEVINET()                                                                \
    do {                                                                                     \
        static bool __warned;                                                                \
        if (!rtnl_is_locked() && !__warned) {                                                \
            __warned = true;                                                                 \
            printk(KERN_ERR "RTNL: assertion failed at %s (%d)\n", "net/ipv4/devinet", __LINE__); \
        }                                                                                    \
    } while (0)

BLOCKING_NOTIFIER_HEAD(inet4_addr_chain);
// Callbacks here run before an address is linked and can refuse it with an error. Those on
// inet4_addr_chain hear of it when it is already in the list, or already out of it, and their
// result is not looked at.
BLOCKING_NOTIFIER_HEAD(inet4_addr_validator_chain);

// The compiled defaults of "all" and "default" (index - 1).
inet4_devconf compiled_devconf(bool dflt) {
    inet4_devconf c = {};
    c.data[IPV4_DEVCONF_ACCEPT_REDIRECTS - 1] = 1;
    c.data[IPV4_DEVCONF_SEND_REDIRECTS - 1] = 1;
    c.data[IPV4_DEVCONF_SECURE_REDIRECTS - 1] = 1;
    c.data[IPV4_DEVCONF_SHARED_MEDIA - 1] = 1;
    c.data[IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL - 1] = 10000;
    c.data[IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL - 1] = 1000;
    c.data[IPV4_DEVCONF_ARP_EVICT_NOCARRIER - 1] = 1;
    if (dflt) c.data[IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE - 1] = 1;
    return c;
}

constexpr unsigned IN4_ADDR_HSIZE_SHIFT = 8;
constexpr unsigned IN4_ADDR_HSIZE = 1u << IN4_ADDR_HSIZE_SHIFT;

// The product's top 8 bits select the bucket: shifting right by 32 - 8 = 24 leaves 0 to 255, which
// is the range of inet_addr_lst. The seed belongs to the namespace, so one address may fall into
// different buckets in two namespaces. Insertion and lookup must both go through this function.
u32 inet_addr_hash(const net* ns, u32 addr) {
    u32 val = jhash(&addr, 4, ns->hash_seed);
    return (val * 0x61C88647u) >> (32 - IN4_ADDR_HSIZE_SHIFT);
}

void inet_hash_insert(net* ns, inet4_address* ifa) {
    hlist_add_head(&ifa->hash, &ns->ipv4.inet_addr_lst[inet_addr_hash(ns, ifa->ifa_local)]);
}

// Tolerates a record that is not hashed, and leaves the node in the unhashed state, so a record
// taken out by a delete without destroy can be hashed again by the next insert.
void inet_hash_remove(inet4_address* ifa) {
    if (!hlist_unhashed(&ifa->hash)) hlist_del_init(&ifa->hash);
}

bool inet_ifa_match(u32 addr, const inet4_address* ifa) { return !((addr ^ ifa->ifa_address) & ifa->ifa_mask); }
bool ifa_same_subnet(const inet4_address* a, const inet4_address* b) {
    return a->ifa_mask == b->ifa_mask && inet_ifa_match(a->ifa_address, b);
}

void in_dev_free_rcu(rcu_head* h) { kfree(container_of(h, in_device, rcu_head_)); }

// Runs after the grace period, when no RCU reader can still follow ifa_dev through this record.
// The reference dropped here may be the last one on the in_device, which is why a destroyed
// in_device can outlive in_device_destroy until its addresses are gone.
void ifa_free_rcu(rcu_head* h) {
    inet4_address* ifa = container_of(h, inet4_address, rcu_head_);
    if (ifa->ifa_dev) in_device_put(ifa->ifa_dev);
    kfree(ifa);
}

// The record holds a reference on its in_device from the start, so even one that is never inserted
// must go through inet4_address_free and not plain kfree. The hash node starts unhashed and the
// list pointer null; linking is left to inet4_address_insert_nl.
inet4_address* inet4_address_new(in_device* in_dev) {
    inet4_address* ifa = (inet4_address*)kzalloc(sizeof(*ifa), GFP_KERNEL);
    if (!ifa) return nullptr;
    refcount_inc(&in_dev->refcnt);
    ifa->ifa_dev = in_dev;
    INIT_HLIST_NODE(&ifa->hash);
    return ifa;
}

void inet4_address_free(inet4_address* ifa) { call_rcu(&ifa->rcu_head_, ifa_free_rcu); }

// Converts a tick stamp, at 1000 ticks a second, to hundredths of a second after adding the fixed
// offset. A stamp of 700000 gives 1000000 * 100 / 1000 = 100000. The sum and product are 64 bits
// wide, so only the final result is cut to 32.
u32 clock_hundredths(unsigned long stamp) { return (u32)(((u64)stamp + 300000) * 100 / 1000); }

// ---- messages ----

// netnsid: the target namespace's id for a dump of another namespace,
// else -1.
int inet4_address_fill(skbuff* skb, inet4_address* ifa, u32 portid, u32 seq, int event, unsigned flags,
                       int netnsid = -1) {
    nlmsghdr* nlh = nlmsg_put(skb, portid, seq, event, sizeof(ifaddrmsg), (int)flags);
    if (!nlh) return -EMSGSIZE;
    ifaddrmsg* ifm = (ifaddrmsg*)nlmsg_data(nlh);
    ifm->ifa_family = 2;
    ifm->ifa_prefixlen = ifa->ifa_prefixlen;
    // The header has room for the low 8 flag bits only; the IFA_FLAGS attribute below carries all
    // 32.
    ifm->ifa_flags = (u8)ifa->ifa_flags;
    ifm->ifa_scope = ifa->ifa_scope;
    ifm->ifa_index = (u32)ifa->ifa_dev->dev->ifindex;
    u32 preferred = INFINITY_LIFE_TIME, valid = INFINITY_LIFE_TIME;
    // Lifetimes are stored as given at ifa_tstamp and reported as what is left now. With preferred
    // 60 and valid 100, after 70 seconds the message says 0 and 30. The comparison before each
    // subtraction stops the unsigned values from wrapping. An infinite value is passed on
    // unchanged.
    if (!(ifa->ifa_flags & IFA_F_PERMANENT)) {
        preferred = ifa->ifa_preferred_lft;
        valid = ifa->ifa_valid_lft;
        if (preferred != INFINITY_LIFE_TIME) {
            long tval = (long)((jiffies - ifa->ifa_tstamp) / 1000);
            preferred = preferred > (u32)tval ? preferred - (u32)tval : 0;
            if (valid != INFINITY_LIFE_TIME) valid = valid > (u32)tval ? valid - (u32)tval : 0;
        }
    }
    struct {
        u32 prefered, valid, cstamp, tstamp;
    } ci = {preferred, valid, clock_hundredths(ifa->ifa_cstamp), clock_hundredths(ifa->ifa_tstamp)};
    if ((netnsid >= 0 && nla_put_s32(skb, IFA_TARGET_NETNSID, netnsid)) ||
        (ifa->ifa_address && nla_put_u32(skb, IFA_ADDRESS, ifa->ifa_address)) ||
        (ifa->ifa_local && nla_put_u32(skb, IFA_LOCAL, ifa->ifa_local)) ||
        (ifa->ifa_broadcast && nla_put_u32(skb, IFA_BROADCAST, ifa->ifa_broadcast)) ||
        (ifa->ifa_label[0] && nla_put_string(skb, IFA_LABEL, ifa->ifa_label)) ||
        (ifa->ifa_proto && nla_put_u8(skb, IFA_PROTO, ifa->ifa_proto)) ||
        nla_put_u32(skb, IFA_FLAGS, ifa->ifa_flags) ||
        (ifa->ifa_rt_priority && nla_put_u32(skb, IFA_RT_PRIORITY, ifa->ifa_rt_priority)) ||
        nla_put(skb, IFA_CACHEINFO, 16, &ci)) {
        // A failed attribute takes the whole message back out of the buffer, so a dump keeps the
        // complete messages before it and can send this address again in the next buffer.
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, nlh);
    return 0;
}

void inet4_address_notify(int event, inet4_address* ifa, nlmsghdr* nlh, u32 portid) {
    net* ns = dev_net(ifa->ifa_dev->dev);
    u32 seq = nlh ? nlh->nlmsg_seq : 0;
    int err = -ENOBUFS;
    // The largest notification needs 96 bytes of payload: 8 for the header, 8 each for address,
    // local, broadcast, protocol, flags and priority, 20 for a full label and 20 for the cache
    // info. A new attribute in inet4_address_fill must still fit in 112, or the fill fails with
    // -EMSGSIZE and the warning below fires.
    skbuff* skb = nlmsg_new(112, GFP_KERNEL);
    if (skb) {
        err = inet4_address_fill(skb, ifa, portid, seq, event, 0);
        if (err < 0) {
            WARN_ON(err == -EMSGSIZE);
            kfree_skb(skb);
        } else {
            rtnl_send_notification(skb, ns, portid, RTNLGRP_IPV4_IFADDR, nlh, GFP_KERNEL);
            return;
        }
    }
    rtnl_mark_group_error(ns, RTNLGRP_IPV4_IFADDR, err);
}

// ---- insertion and deletion ----

void schedule_lifetime_check(net* ns, unsigned long delay) {
    // Moves an already pending check instead of queuing a second one. A delay of 0 makes the
    // worker look at the addresses right away and then choose its own next time, so this is called
    // whenever a lifetime is new or changed.
    mod_delayed_work_on(0, system_power_efficient_wq, &ns->ipv4.addr_chk_work, delay);
}

// Takes ownership of ifa: on every error, and for a zero local address, the record is freed, so
// the caller must not touch it after a failure. The caller fills in local, address, mask, scope
// and lifetimes first. A zero local address counts as success without inserting anything.
int inet4_address_insert_nl(inet4_address* ifa, nlmsghdr* nlh, u32 portid, netlink_ext_ack* extack) {
    ASSERT_RTNL_DEVINET();
    in_device* in_dev = ifa->ifa_dev;
    if (!ifa->ifa_local) {
        inet4_address_free(ifa);
        return 0;
    }
    // Whether an address is secondary is decided by the list below, not by the requester, and a
    // record put back after a delete may still carry the old answer.
    ifa->ifa_flags &= ~(IFA_F_SECONDARY | 0x95Eu);
    inet4_address** last_primary = &in_dev->ifa_list;
    inet4_address** ifap = &in_dev->ifa_list;
    for (inet4_address* ifa1 = *ifap; ifa1; ifap = &ifa1->ifa_next, ifa1 = *ifap) {
        if (!(ifa1->ifa_flags & IFA_F_SECONDARY) && ifa->ifa_scope <= ifa1->ifa_scope) last_primary = &ifa1->ifa_next;
        if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa)) {
            if (ifa1->ifa_local == ifa->ifa_local) {
                inet4_address_free(ifa);
                return -EEXIST;
            }
            if (ifa1->ifa_scope != ifa->ifa_scope) {
                NL_SET_ERR_MSG(extack, "ipv4: Invalid scope value");
                inet4_address_free(ifa);
                return -EINVAL;
            }
            ifa->ifa_flags |= IFA_F_SECONDARY;
        }
    }
    // The layout handed to the validator callbacks, which see the candidate before it is in the
    // list or the hash. A refusal therefore needs no undoing beyond freeing the record.
    struct {
        inet4_address* ifa;
        in_device* dev;
        netlink_ext_ack* extack;
    } ivi = {ifa, in_dev, extack};
    int ret = blocking_notifier_call_chain(&inet4_addr_validator_chain, NETDEV_UP, &ivi);
    ret = notifier_to_errno(ret);
    if (ret) {
        inet4_address_free(ifa);
        return ret;
    }
    if (!(ifa->ifa_flags & IFA_F_SECONDARY)) ifap = last_primary;
    // The new record points at its successor before it is published, so an RCU reader that meets
    // it can go on to the rest of the list.
    ifa->ifa_next = *ifap;
    rcu_assign_pointer(*ifap, ifa);
    inet_hash_insert(dev_net(in_dev->dev), ifa);
    schedule_lifetime_check(dev_net(in_dev->dev), 0);
    inet4_address_notify(RTM_NEWADDR, ifa, nlh, portid);
    blocking_notifier_call_chain(&inet4_addr_chain, NETDEV_UP, ifa);
    return 0;
}

// Unlinks *ifap. Deleting a primary either takes the secondaries of its subnet along or, with
// promote_secondaries set for the device or for "all", makes the first of them the new primary.
// With destroy false the record stays with the caller, unlinked and unhashed, so that it can be
// changed and inserted again.
void inet4_address_delete_nl(in_device* in_dev, inet4_address** ifap, bool destroy, nlmsghdr* nlh, u32 portid) {
    ASSERT_RTNL_DEVINET();
    inet4_address* ifa1 = *ifap;
    inet4_address *promote = nullptr, *prev_prom = nullptr, *last_prim = in_dev->ifa_list;
    bool do_promote = in_devconf(in_dev, IPV4_DEVCONF_PROMOTE_SECONDARIES) ||
                      dev_net(in_dev->dev)->ipv4.devconf_all->data[IPV4_DEVCONF_PROMOTE_SECONDARIES - 1];
    // A dead in_device skips the scan, because in_device_destroy deletes each address in turn and
    // promoting one in between would announce an address that is about to go.
    if (!in_dev->dead && !(ifa1->ifa_flags & IFA_F_SECONDARY)) {
        inet4_address** ifap1 = &ifa1->ifa_next;
        inet4_address* ifa;
        while ((ifa = *ifap1) != nullptr) {
            if (!(ifa->ifa_flags & IFA_F_SECONDARY) && ifa1->ifa_scope <= ifa->ifa_scope) last_prim = ifa;
            if (!(ifa->ifa_flags & IFA_F_SECONDARY) || !ifa_same_subnet(ifa, ifa1)) {
                // prev_prom ends as the record just before the one to promote. It stays null when
                // the secondary directly follows the deleted primary; then the secondary is
                // already in the right place and is not moved.
                ifap1 = &ifa->ifa_next;
                prev_prom = ifa;
                continue;
            }
            if (!do_promote) {
                inet_hash_remove(ifa);
                *ifap1 = ifa->ifa_next;
                inet4_address_notify(RTM_DELADDR, ifa, nlh, portid);
                blocking_notifier_call_chain(&inet4_addr_chain, NETDEV_DOWN, ifa);
                inet4_address_free(ifa);
            } else {
                promote = ifa;
                break;
            }
        }
    }
    // Routes of the secondaries of this subnet go before the primary does.
    if (promote) {
        for (inet4_address* ifa = promote; ifa; ifa = ifa->ifa_next)
            if (ifa_same_subnet(ifa, ifa1)) fib_del_ifaddr(ifa, ifa1);
    }
    *ifap = ifa1->ifa_next;
    inet_hash_remove(ifa1);
    inet4_address_notify(RTM_DELADDR, ifa1, nlh, portid);
    blocking_notifier_call_chain(&inet4_addr_chain, NETDEV_DOWN, ifa1);
    if (promote) {
        // Taken before the move below overwrites promote->ifa_next. Take primaries A and B, B's
        // secondary b2, then A's secondaries a2 and a3. Deleting A makes a2 the one to promote and
        // moves it behind B, giving B, a2, b2, a3, while next_sec still leads to a3, whose routes
        // must be added again.
        inet4_address* next_sec = promote->ifa_next;
        if (prev_prom) {
            prev_prom->ifa_next = promote->ifa_next;
            promote->ifa_next = last_prim->ifa_next;
            last_prim->ifa_next = promote;
        }
        // Cleared before the message and the chain call, so that listeners and callbacks see the
        // address as a primary.
        promote->ifa_flags &= ~IFA_F_SECONDARY;
        inet4_address_notify(RTM_NEWADDR, promote, nlh, portid);
        blocking_notifier_call_chain(&inet4_addr_chain, NETDEV_UP, promote);
        for (inet4_address* ifa = next_sec; ifa; ifa = ifa->ifa_next)
            if (ifa_same_subnet(ifa, ifa1)) fib_add_ifaddr(ifa);
    }
    if (destroy) inet4_address_free(ifa1);
}

// Lifetimes are in seconds and count from now, so a renewal restarts both. Finite ones are capped
// at 2147483, because that many seconds in ticks, 2147483000, still fits below 2^31. An infinite
// valid lifetime marks the address permanent, which the worker skips. A preferred lifetime of 0
// makes it deprecated at once.
void inet4_address_set_lifetimes(inet4_address* ifa, u32 valid_lft, u32 prefered_lft) {
    ifa->ifa_flags &= ~(IFA_F_PERMANENT | IFA_F_DEPRECATED);
    unsigned long timeout = valid_lft == INFINITY_LIFE_TIME ? 0 : min<u32>(valid_lft, 2147483u);
    if (valid_lft == INFINITY_LIFE_TIME) ifa->ifa_flags |= IFA_F_PERMANENT;
    ifa->ifa_valid_lft = valid_lft == INFINITY_LIFE_TIME ? INFINITY_LIFE_TIME : (u32)timeout;
    if (prefered_lft != INFINITY_LIFE_TIME) {
        prefered_lft = min<u32>(prefered_lft, 2147483u);
        if (prefered_lft == 0) ifa->ifa_flags |= IFA_F_DEPRECATED;
    }
    ifa->ifa_preferred_lft = prefered_lft;
    ifa->ifa_tstamp = jiffies;
    // The creation stamp is set the first time only; renewals move ifa_tstamp alone.
    if (!ifa->ifa_cstamp) ifa->ifa_cstamp = ifa->ifa_tstamp;
}

// Deletes addresses whose valid lifetime has passed and marks those past the preferred one as
// deprecated. Each bucket is first scanned under RCU, and the rtnl lock is taken only for buckets
// where something is due, so an ordinary run does not hold up configuration. It then schedules
// itself again for the earliest coming deadline, or two minutes ahead if none is nearer.
void inet4_lifetime_worker(work_item* work) {
    delayed_work_item* dw = container_of(work, delayed_work_item, work);
    netns_ipv4* n4 = container_of(dw, netns_ipv4, addr_chk_work);
    net* ns = container_of(n4, net, ipv4);
    unsigned long now = jiffies;
    unsigned long next = (now + 120000 + 999) / 1000 * 1000;
    unsigned long exact_next = now + 120000;
    for (unsigned i = 0; i < IN4_ADDR_HSIZE; i++) {
        bool change_needed = false;
        rcu_read_lock();
        inet4_address* ifa;
        hlist_for_each_entry(ifa, &ns->ipv4.inet_addr_lst[i], hash) {
            if (ifa->ifa_flags & IFA_F_PERMANENT) continue;
            // The 20 extra ticks let a run that comes slightly early count the full second: 59985
            // ticks after the stamp, 60005 / 1000 is 60 and a 60 second lifetime is over. The
            // second pass must use the same formula, or the two would disagree on what is due.
            unsigned long age = (now - ifa->ifa_tstamp + 20) / 1000;
            if (ifa->ifa_valid_lft != INFINITY_LIFE_TIME && age >= ifa->ifa_valid_lft) {
                change_needed = true;
            } else if (ifa->ifa_preferred_lft == INFINITY_LIFE_TIME) {
                continue;
            } else if (age >= ifa->ifa_preferred_lft) {
                // The preferred time is over, so the next thing to happen to this address is the
                // end of its valid lifetime. Before that point, in the branch below, the preferred
                // deadline is the next one.
                unsigned long t = ifa->ifa_tstamp + ifa->ifa_valid_lft * 1000ul;
                if (time_before(t, exact_next)) exact_next = t;
                if (!(ifa->ifa_flags & IFA_F_DEPRECATED)) change_needed = true;
            } else {
                unsigned long t = ifa->ifa_tstamp + ifa->ifa_preferred_lft * 1000ul;
                if (time_before(t, exact_next)) exact_next = t;
            }
        }
        rcu_read_unlock();
        if (!change_needed) continue;
        // The bucket may have changed between dropping RCU and getting the lock, so the tests are
        // made again here. The hash gives only the record, while the delete needs the link that
        // points to it, hence the walk through the device's list.
        rtnl_lock();
        hlist_node* pos = ns->ipv4.inet_addr_lst[i].first;
        while (pos) {
            hlist_node* nx = pos->next;
            ifa = hlist_entry(pos, inet4_address, hash);
            pos = nx;
            if (ifa->ifa_flags & IFA_F_PERMANENT) continue;
            unsigned long age = (now - ifa->ifa_tstamp + 20) / 1000;
            if (ifa->ifa_valid_lft != INFINITY_LIFE_TIME && age >= ifa->ifa_valid_lft) {
                in_device* in_dev = ifa->ifa_dev;
                for (inet4_address** ifap = &in_dev->ifa_list; *ifap; ifap = &(*ifap)->ifa_next) {
                    if (*ifap == ifa) {
                        inet4_address_delete_nl(in_dev, ifap, true, nullptr, 0);
                        break;
                    }
                }
            } else if (ifa->ifa_preferred_lft != INFINITY_LIFE_TIME && age >= ifa->ifa_preferred_lft &&
                       !(ifa->ifa_flags & IFA_F_DEPRECATED)) {
                ifa->ifa_flags |= IFA_F_DEPRECATED;
                inet4_address_notify(RTM_NEWADDR, ifa, nullptr, 0);
            }
        }
        rtnl_unlock();
    }
    // A deadline is moved up to the next full second if that costs less than 250 ticks, so that
    // nearby deadlines share one run: 10800 becomes 11000, while 10500 stays. The line after keeps
    // at least 1000 ticks between runs, even when a deadline is already past.
    unsigned long next_sec = (exact_next + 999) / 1000 * 1000;
    next = time_before(next_sec, exact_next + 250) ? next_sec : exact_next;
    if (time_before(next, jiffies + 1000)) next = jiffies + 1000;
    schedule_lifetime_check(ns, next - jiffies);
}

// ---- in_device ----

void in_device_destroy(in_device* in_dev) {
    ASSERT_RTNL_DEVINET();
    net_device* dev = in_dev->dev;
    in_dev->dead = 1;
    inet_mc_dev_destroy(in_dev);
    while (in_dev->ifa_list) inet4_address_delete_nl(in_dev, &in_dev->ifa_list, true, nullptr, 0);
    WRITE_ONCE(dev->ip_ptr, nullptr);
    devinet_conf_dev_remove(in_dev);
    arp_device_params_release((neighbour_params*)in_dev->arp_parms);
    in_dev->arp_parms = nullptr;
    arp_device_down(dev);
    in_device_put(in_dev);
}

// Returns an ERR_PTR on failure, never null. The in_device starts with the namespace's current
// "default" settings and is published in dev->ip_ptr only when complete, so a reader that finds it
// sees its ARP parameters and settings in place.
in_device* in_device_create(net_device* dev) {
    ASSERT_RTNL_DEVINET();
    in_device* in_dev = (in_device*)kzalloc(sizeof(in_device), GFP_KERNEL);
    if (!in_dev) return (in_device*)ERR_PTR(-ENOMEM);
    net* ns = dev_net(dev);
    memcpy(in_dev->cnf.data, ns->ipv4.devconf_dflt->data, sizeof(in_dev->cnf.data));
    // The marks of settings that were explicitly set are copied too, so a setting marked in
    // "default" counts as set on the new device, and copy_default_to_devices leaves it alone.
    memcpy(in_dev->cnf.state, ns->ipv4.devconf_dflt->state, sizeof(in_dev->cnf.state));
    in_dev->dev = dev;
    dev_ref_get(dev);
    refcount_set(&in_dev->refcnt, 1);
    in_dev->arp_parms = arp_device_params_create(dev, dev != blackhole_device);
    if (!in_dev->arp_parms) {
        dev_ref_put(dev);
        kfree(in_dev);
        return (in_device*)ERR_PTR(-ENOMEM);
    }
    if (dev != blackhole_device) {
        int err = devinet_conf_dev_add(in_dev);
        if (err) {
            // From here the count and the device reference are in place, so in_device_put does the
            // cleanup; without the dead mark it would log an error and keep the memory.
            in_dev->dead = 1;
            arp_device_params_release((neighbour_params*)in_dev->arp_parms);
            in_device_put(in_dev);
            return (in_device*)ERR_PTR(err);
        }
    }
    inet_mc_dev_init(in_dev);
    rcu_assign_pointer(dev->ip_ptr, (void*)in_dev);
    // A device that is already up sends no further NETDEV_UP, so multicast is started here. This
    // happens when an MTU raised to 68 or more brings back the IPv4 state of a running device.
    if (dev->flags & IFF_UP) inet_mc_up(in_dev);
    return in_dev;
}

// Marks every setting of the device as set, so later writes to "default" no longer change it.
// Settings 1 to 32 use the low 32 bits of word 0, and setting 33 is bit 0 of word 1. The address
// requests call this, so a device follows "default" only until it is given an address.
void set_conf_all(in_device* in_dev) {
    in_dev->cnf.state[0] = ~0ul;
    in_dev->cnf.state[1] = 1;
}

int inet_add_loopback_address(net_device* dev, in_device* in_dev) {
    inet4_address* ifa = inet4_address_new(in_dev);
    if (!ifa) return -ENOMEM;
    ifa->ifa_local = ifa->ifa_address = ip4_hton(0x7f000001u);
    ifa->ifa_prefixlen = 8;
    ifa->ifa_mask = fib_prefix_mask(8);
    ifa->ifa_scope = RT_SCOPE_HOST;
    strscpy(ifa->ifa_label, dev->name, sizeof(ifa->ifa_label));
    inet4_address_set_lifetimes(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
    return inet4_address_insert_nl(ifa, nullptr, 0, nullptr);
}

// Ties the in_device to the life of its device. It is created at registration and destroyed at
// unregistration, but also destroyed when the MTU falls below 68 and created anew, without its
// former addresses, when the MTU is back at 68 or above. Only a failed creation is reported as an
// error.
int inet_device_event(notifier_entry*, unsigned long event, void* ptr) {
    net_device* dev = netdev_notifier_info_to_dev(ptr);
    in_device* in_dev = __in_dev_get_rtnl(dev);
    ASSERT_RTNL_DEVINET();
    if (!in_dev) {
        if (event == NETDEV_REGISTER || (event == NETDEV_CHANGEMTU && dev->mtu >= 68)) {
            in_dev = in_device_create(dev);
            if (IS_ERR(in_dev)) return notifier_from_errno((int)PTR_ERR(in_dev));
            if (dev->flags & IFF_LOOPBACK) {
                in_dev->cnf.data[IPV4_DEVCONF_NOXFRM - 1] = 1;
                in_dev->cnf.data[IPV4_DEVCONF_NOPOLICY - 1] = 1;
                // Marks both settings as set, so that a write to "default" does not undo them on
                // the loopback device.
                in_dev->cnf.state[0] |= (1ul << (IPV4_DEVCONF_NOXFRM - 1)) | (1ul << (IPV4_DEVCONF_NOPOLICY - 1));
            }
        }
        return NOTIFY_DONE;
    }
    switch (event) {
    case NETDEV_REGISTER:
        WRITE_ONCE(dev->ip_ptr, nullptr);
        break;
    case NETDEV_UP:
        if (dev->mtu < 68) break;
        if (dev->flags & IFF_LOOPBACK) inet_add_loopback_address(dev, in_dev);
        inet_mc_up(in_dev);
        break;
    case NETDEV_DOWN: inet_mc_down(in_dev); break;
    case NETDEV_PRE_TYPE_CHANGE: inet_mc_unmap(in_dev); break;
    case NETDEV_POST_TYPE_CHANGE: inet_mc_remap(in_dev); break;
    case NETDEV_CHANGEMTU:
        if (dev->mtu >= 68) break;
        [[fallthrough]];
    case NETDEV_UNREGISTER: in_device_destroy(in_dev); break;
    case NETDEV_CHANGENAME: {
        // The first address takes the bare device name as label. The others keep their suffix from
        // the colon on, or get ":" and their position if they had none.
        int n = 0;
        for (inet4_address* ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next, n++) {
            char old[16];
            memcpy(old, ifa->ifa_label, 16);
            const char* colon = strchr(old, ':');
            if (n == 0) {
                strscpy(ifa->ifa_label, dev->name, sizeof(ifa->ifa_label));
            } else {
                char suffix[16];
                if (colon) strscpy(suffix, colon, sizeof(suffix));
                else snprintf(suffix, sizeof(suffix), ":%d", n);
                size_t sl = strlen(suffix);
                size_t nl = strlen(dev->name);
                // A label holds 15 characters, and the name is shortened rather than the suffix,
                // which tells the addresses apart: "enp0s31f6abcd" with ":web" would need 17, so
                // 11 characters of the name are kept and the label is "enp0s31f6ab:web".
                if (nl + sl > 15) nl = 15 - sl;
                memcpy(ifa->ifa_label, dev->name, nl);
                memcpy(ifa->ifa_label + nl, suffix, sl + 1);
            }
            inet4_address_notify(RTM_NEWADDR, ifa, nullptr, 0);
        }
        // The sysctl directories carry the device name, so they are taken down and registered
        // again under the new one. The values live in in_dev->cnf and survive this.
        devinet_conf_dev_remove(in_dev);
        devinet_conf_dev_add(in_dev);
        if (in_dev->arp_parms) {
            neigh_parms_sysctl_remove((neighbour_params*)in_dev->arp_parms);
            neigh_parms_sysctl_add(dev, (neighbour_params*)in_dev->arp_parms, nullptr);
        }
        break;
    }
    // A changed hardware address is announced only if arp_notify is set for the device or for
    // "all"; an explicit NETDEV_NOTIFY_PEERS skips that test.
    case NETDEV_CHANGEADDR:
        if (!inet_devconf_any(dev, IPV4_DEVCONF_ARP_NOTIFY)) break;
        [[fallthrough]];
    case NETDEV_NOTIFY_PEERS:
        // Gratuitous requests announce every address of the device.
        for (inet4_address* ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next)
            arp_emit(ARPOP_REQUEST, ETH_P_ARP, ifa->ifa_local, dev, ifa->ifa_local, nullptr, dev->dev_addr, nullptr);
        break;
    default: break;
    }
    return NOTIFY_DONE;
}

notifier_entry ip_netdev_notifier = {inet_device_event, nullptr, 0};

// ---- routing netlink ----

nla_policy_entry ifa_policy[IFA_MAX + 1];

nla_policy_entry make(u8 type, u16 len = 0) {
    nla_policy_entry e{};
    e.type = type;
    e.len = len;
    return e;
}

void ifa_policy_init() {
    ifa_policy[IFA_ADDRESS] = make(NLA_U32);
    ifa_policy[IFA_LOCAL] = make(NLA_U32);
    // 15 characters leave room for the terminating zero in the 16-byte label.
    ifa_policy[IFA_LABEL] = make(NLA_STRING, 15);
    ifa_policy[IFA_BROADCAST] = make(NLA_U32);
    // Sets a lower bound instead of an exact size: inet_rtnl_newaddr reads the first two words
    // without a length check of its own, and a longer structure is still accepted.
    ifa_policy[IFA_CACHEINFO] = make(NLA_BINARY);
    ifa_policy[IFA_CACHEINFO].validation_type = NLA_VALIDATE_MIN;
    ifa_policy[IFA_CACHEINFO].min = 16;
    ifa_policy[IFA_FLAGS] = make(NLA_U32);
    ifa_policy[IFA_RT_PRIORITY] = make(NLA_U32);
    ifa_policy[IFA_TARGET_NETNSID] = make(NLA_S32);
    ifa_policy[IFA_PROTO] = make(NLA_U8);
}

struct addr_req {
    nlattr* tb[IFA_MAX + 1];
    ifaddrmsg* ifm;
};

// The header length is checked before anything behind it is read. The pointers in tb and ifm lead
// into the message itself, so the result is usable only while nlh is. Absent attributes are null.
int parse_addr_req(nlmsghdr* nlh, addr_req* r, netlink_ext_ack* extack) {
    memset(r, 0, sizeof(*r));
    if (nlh->nlmsg_len < (u32)NLMSG_LENGTH(sizeof(ifaddrmsg))) return -EINVAL;
    int err = __nla_parse(r->tb, IFA_MAX, nlmsg_attrdata(nlh, sizeof(ifaddrmsg)), nlmsg_attrlen(nlh, sizeof(ifaddrmsg)),
                          ifa_policy, NL_VALIDATE_LIBERAL, extack);
    if (err < 0) return err;
    r->ifm = (ifaddrmsg*)nlmsg_data(nlh);
    return 0;
}

// Adds an address or, with NLM_F_REPLACE, renews one that exists. Its handler entry is marked as
// unlocked, so it takes the rtnl lock itself, after the checks that need only the message. Errors
// found before that point return directly; later ones must leave through out.
int inet_rtnl_newaddr(skbuff* skb, nlmsghdr* nlh, netlink_ext_ack* extack) {
    net* ns = sock_net(skb->sk);
    addr_req r;
    int err = parse_addr_req(nlh, &r, extack);
    if (err < 0) return err;
    ifaddrmsg* ifm = r.ifm;
    nlattr** tb = r.tb;
    if (ifm->ifa_prefixlen > 32) {
        NL_SET_ERR_MSG(extack, "ipv4: Invalid prefix length");
        return -EINVAL;
    }
    if (!tb[IFA_LOCAL]) {
        NL_SET_ERR_MSG(extack, "ipv4: Local address is not supplied");
        return -EINVAL;
    }
    u32 valid_lft = INFINITY_LIFE_TIME, prefered_lft = INFINITY_LIFE_TIME;
    if (tb[IFA_CACHEINFO]) {
        const u32* ci = (const u32*)nla_data(tb[IFA_CACHEINFO]);
        prefered_lft = ci[0];
        valid_lft = ci[1];
        // An infinite lifetime is the largest u32, so this one comparison also refuses an infinite
        // preferred lifetime together with a finite valid one.
        if (!valid_lft || prefered_lft > valid_lft) {
            NL_SET_ERR_MSG(extack, "ipv4: address lifetime invalid");
            return -EINVAL;
        }
    }
    if (!nla_get_u32(tb[IFA_LOCAL])) return 0;
    rtnl_lock();
    err = 0;
    net_device* dev = __dev_get_by_index(ns, (int)ifm->ifa_index);
    in_device* in_dev = dev ? __in_dev_get_rtnl(dev) : nullptr;
    inet4_address* ifa = nullptr;
    if (!dev) {
        NL_SET_ERR_MSG(extack, "ipv4: Device not found");
        err = -ENODEV;
        goto out;
    }
    if (!in_dev || !(ifa = inet4_address_new(in_dev))) {
        err = -ENOBUFS;
        goto out;
    }
    set_conf_all(in_dev);
    ifa->ifa_prefixlen = ifm->ifa_prefixlen;
    ifa->ifa_mask = fib_prefix_mask(ifm->ifa_prefixlen);
    ifa->ifa_flags = tb[IFA_FLAGS] ? nla_get_u32(tb[IFA_FLAGS]) : ifm->ifa_flags;
    ifa->ifa_scope = ifm->ifa_scope;
    ifa->ifa_local = nla_get_u32(tb[IFA_LOCAL]);
    // The two differ on a point-to-point link, where ifa_address is the peer. Subnet matching uses
    // ifa_address, while the hash and the duplicate test use ifa_local.
    ifa->ifa_address = tb[IFA_ADDRESS] ? nla_get_u32(tb[IFA_ADDRESS]) : ifa->ifa_local;
    if (tb[IFA_BROADCAST]) ifa->ifa_broadcast = nla_get_u32(tb[IFA_BROADCAST]);
    if (tb[IFA_LABEL]) nla_strscpy(ifa->ifa_label, tb[IFA_LABEL], 16);
    else strscpy(ifa->ifa_label, dev->name, 16);
    if (tb[IFA_RT_PRIORITY]) ifa->ifa_rt_priority = nla_get_u32(tb[IFA_RT_PRIORITY]);
    if (tb[IFA_PROTO]) ifa->ifa_proto = nla_get_u8(tb[IFA_PROTO]);
    {
        inet4_address* existing = nullptr;
        // The same test for a duplicate as in inet4_address_insert_nl, made beforehand because a
        // match can mean a renewal here. The new record then serves only as a carrier of values:
        // its metric and protocol are read out before it is freed.
        for (inet4_address* i = in_dev->ifa_list; i; i = i->ifa_next) {
            if (i->ifa_mask == ifa->ifa_mask && inet_ifa_match(i->ifa_address, ifa) && i->ifa_local == ifa->ifa_local) {
                existing = i;
                break;
            }
        }
        if (!existing) {
            inet4_address_set_lifetimes(ifa, valid_lft, prefered_lft);
            if (ifa->ifa_flags & IFA_F_MCAUTOJOIN) {
                NL_SET_ERR_MSG(extack, "ipv4: Multicast auto join failed");
                inet4_address_free(ifa);
                err = -EOPNOTSUPP;
                goto out;
            }
            err = inet4_address_insert_nl(ifa, nlh, NETLINK_CB(skb).portid, extack);
            goto out;
        }
        u32 new_metric = ifa->ifa_rt_priority;
        u8 new_proto = ifa->ifa_proto;
        inet4_address_free(ifa);
        // An existing address is changed only if the request asks for replacement and does not
        // insist on being first.
        if ((nlh->nlmsg_flags & NLM_F_EXCL) || !(nlh->nlmsg_flags & NLM_F_REPLACE)) {
            NL_SET_ERR_MSG(extack, "ipv4: Address already assigned");
            err = -EEXIST;
            goto out;
        }
        ifa = existing;
        if (ifa->ifa_rt_priority != new_metric) {
            // Called while the record still holds the old metric, so that the routes carrying it
            // can be told from the new ones; the field is updated afterwards.
            fib_prefix_metric_change(ifa, new_metric);
            ifa->ifa_rt_priority = new_metric;
        }
        ifa->ifa_proto = new_proto;
        inet4_address_set_lifetimes(ifa, valid_lft, prefered_lft);
        schedule_lifetime_check(ns, 0);
        inet4_address_notify(RTM_NEWADDR, ifa, nlh, NETLINK_CB(skb).portid);
    }
out:
    rtnl_unlock();
    return err;
}

// Each attribute given narrows the choice, and the first address that passes them all is deleted.
// A request with no attributes therefore deletes the first address of the device. The walk ends
// with the deletion, because promotion may have rearranged the list behind ifap.
int inet_rtnl_deladdr(skbuff* skb, nlmsghdr* nlh, netlink_ext_ack* extack) {
    net* ns = sock_net(skb->sk);
    addr_req r;
    int err = parse_addr_req(nlh, &r, extack);
    if (err < 0) return err;
    rtnl_lock();
    err = -EADDRNOTAVAIL;
    in_device* in_dev = in_device_by_ifindex(ns, (int)r.ifm->ifa_index);
    if (!in_dev) {
        NL_SET_ERR_MSG(extack, "ipv4: Device not found");
        err = -ENODEV;
        goto out;
    }
    for (inet4_address** ifap = &in_dev->ifa_list; *ifap; ifap = &(*ifap)->ifa_next) {
        inet4_address* ifa = *ifap;
        if (r.tb[IFA_LOCAL] && ifa->ifa_local != nla_get_u32(r.tb[IFA_LOCAL])) continue;
        if (r.tb[IFA_LABEL] && nla_strcmp(r.tb[IFA_LABEL], ifa->ifa_label)) continue;
        if (r.tb[IFA_ADDRESS] && (r.ifm->ifa_prefixlen != ifa->ifa_prefixlen ||
                                  !inet_ifa_match(nla_get_u32(r.tb[IFA_ADDRESS]), ifa)))
            continue;
        inet4_address_delete_nl(in_dev, ifap, true, nlh, NETLINK_CB(skb).portid);
        err = 0;
        goto out;
    }
    NL_SET_ERR_MSG(extack, "ipv4: Address not found");
out:
    rtnl_unlock();
    return err;
}

// Fills one buffer per call and keeps its place in cb->args: the lowest device index still to
// visit, and the position within that device's list. A full buffer is returned by its length,
// which brings another call. The dump is over when a call finds no device left and returns 0. An
// error comes back only if not even one entry fitted.
int inet_addr_dump(skbuff* skb, netlink_dump_state* cb) {
    const nlmsghdr* nlh = cb->nlh;
    net* ns = sock_net(skb->sk);
    netlink_ext_ack* extack = cb->extack;
    int ifindex = 0, netnsid = -1;
    // The same walk lists the devices' addresses or their multicast groups.
    const bool multicast = nlh->nlmsg_type == RTM_GETMULTICAST;
    if (cb->strict_check) {
        if (nlh->nlmsg_len < (u32)NLMSG_LENGTH(sizeof(ifaddrmsg))) {
            NL_SET_ERR_MSG(extack, "ipv4: Invalid header for address dump request");
            return -EINVAL;
        }
        const ifaddrmsg* ifm = (const ifaddrmsg*)nlmsg_data(nlh);
        if (ifm->ifa_prefixlen || ifm->ifa_flags || ifm->ifa_scope) {
            NL_SET_ERR_MSG(extack, "ipv4: Invalid values in header for address dump request");
            return -EINVAL;
        }
        // Attributes other than the target namespace are refused, so a requester cannot take an
        // ignored filter for an applied one.
        nlattr* tb[IFA_MAX + 1] = {};
        int err = __nla_parse(tb, IFA_MAX, nlmsg_attrdata(nlh, sizeof(ifaddrmsg)),
                              nlmsg_attrlen(nlh, sizeof(ifaddrmsg)), ifa_policy, NL_VALIDATE_STRICT, extack);
        if (err < 0) return err;
        for (int i = 0; i <= IFA_MAX; i++) {
            if (!tb[i] || i == IFA_TARGET_NETNSID) continue;
            NL_SET_ERR_MSG(extack, "ipv4: Unsupported attribute in dump request");
            return -EINVAL;
        }
        // Another namespace by the id this one knows it under, for a
        // requester that administers it.
        if (tb[IFA_TARGET_NETNSID]) {
            netnsid = nla_get_s32(tb[IFA_TARGET_NETNSID]);
            net* tgt = net_ns_lookup_by_nsid(ns, netnsid);
            if (!tgt || !netlink_sender_ns_capable(cb->skb, tgt->owner_ns, CAP_NET_ADMIN)) {
                if (tgt) put_net(tgt);
                NL_SET_ERR_MSG(extack, "ipv4: Invalid target network namespace id");
                return -EINVAL;
            }
            ns = tgt;
        }
        ifindex = (int)ifm->ifa_index;
        if (ifindex && !__dev_get_by_index(ns, ifindex)) {
            // A netnsid of 0 or more means that ns was replaced by the looked-up namespace, whose
            // reference has to be dropped on each way out from here on.
            if (netnsid >= 0) put_net(ns);
            return -ENODEV;
        }
    }
    // Compared from call to call: if it changed, the messages carry NLM_F_DUMP_INTR, which tells
    // the reader that the listing may be inconsistent. Zero in prev_seq means there was no earlier
    // call, so a sum of 0 is replaced by another value.
    unsigned seq = (unsigned)atomic_read(&ns->ipv4.dev_addr_genid) + ns->dev_list_seq;
    cb->seq = seq ? seq : 0x80000000u;
    long s_idx = cb->args[0], s_ip = cb->args[1];
    int err = 0;
    rcu_read_lock();
    for (;;) {
        // Picks the lowest index not yet visited instead of following the list, so devices that
        // come or go between two calls cannot shift the place where the dump resumes.
        net_device* best = nullptr;
        net_device* d;
        for_each_netdev(ns, d) {
            if (d->ifindex >= s_idx && (!best || d->ifindex < best->ifindex)) best = d;
        }
        if (!best) break;
        if (ifindex && best->ifindex != ifindex) {
            s_idx = best->ifindex + 1;
            s_ip = 0;
            continue;
        }
        in_device* in_dev = __in_dev_get_rcu(best);
        long ip_idx = 0;
        unsigned fl = NLM_F_MULTI;
        if (cb->prev_seq && cb->seq != cb->prev_seq) fl |= NLM_F_DUMP_INTR;
        if (in_dev && multicast) {
            for (inet4_mc_group* im = rcu_dereference(in_dev->mc_list); im; im = rcu_dereference(im->next), ip_idx++) {
                if (ip_idx < s_ip) continue;
                err = inet_mc_fill(skb, best, im, RTM_GETMULTICAST, NETLINK_CB(cb->skb).portid, nlh->nlmsg_seq, fl);
                if (err < 0) break;
            }
        } else if (in_dev) {
            for (inet4_address* ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next, ip_idx++) {
                if (ip_idx < s_ip) continue;
                err = inet4_address_fill(skb, ifa, NETLINK_CB(cb->skb).portid, nlh->nlmsg_seq, RTM_NEWADDR, fl,
                                         netnsid);
                if (err < 0) break;
            }
        }
        if (err < 0) {
            // The entry at ip_idx did not fit and was cancelled, so the next call starts with
            // exactly this entry on the same device.
            s_ip = ip_idx;
            s_idx = best->ifindex;
            break;
        }
        s_idx = best->ifindex + 1;
        s_ip = 0;
    }
    rcu_read_unlock();
    if (netnsid >= 0) put_net(ns);
    cb->args[0] = s_idx;
    cb->args[1] = s_ip;
    cb->prev_seq = cb->seq;
    if (err < 0 && skb->len) return (int)skb->len;
    return err < 0 ? err : (int)skb->len;
}

// The request handlers take the rtnl lock themselves, and the dumps run under RCU without it,
// which is what the unlocked flags announce.
const rtnl_handler_spec devinet_handlers[] = {
    {nullptr, 2, RTM_NEWADDR, inet_rtnl_newaddr, nullptr, RTNL_FLAG_DOIT_UNLOCKED},
    {nullptr, 2, RTM_DELADDR, inet_rtnl_deladdr, nullptr, RTNL_FLAG_DOIT_UNLOCKED},
    {nullptr, 2, RTM_GETADDR, nullptr, inet_addr_dump, RTNL_FLAG_DUMP_UNLOCKED | RTNL_FLAG_DUMP_SPLIT_NLM_DONE},
    {nullptr, 2, RTM_GETMULTICAST, nullptr, inet_addr_dump, RTNL_FLAG_DUMP_UNLOCKED},
};

// ---- per namespace ----

int inet_addr_net_init(net* ns) {
    ns->ipv4.inet_addr_lst = (hlist_head*)kzalloc(sizeof(hlist_head) * IN4_ADDR_HSIZE, GFP_KERNEL);
    ns->ipv4.devconf_all = (inet4_devconf*)kzalloc(sizeof(inet4_devconf), GFP_KERNEL);
    ns->ipv4.devconf_dflt = (inet4_devconf*)kzalloc(sizeof(inet4_devconf), GFP_KERNEL);
    if (!ns->ipv4.inet_addr_lst || !ns->ipv4.devconf_all || !ns->ipv4.devconf_dflt) {
        kfree(ns->ipv4.inet_addr_lst);
        kfree(ns->ipv4.devconf_all);
        kfree(ns->ipv4.devconf_dflt);
        return -ENOMEM;
    }
    *ns->ipv4.devconf_all = compiled_devconf(false);
    *ns->ipv4.devconf_dflt = compiled_devconf(true);
    // A new namespace starts with the current settings of init_net, not the compiled ones. The
    // assignment copies init_net's sysctl pointers as well; devinet_conf_net_add overwrites them
    // for both tables before they are used, so it has to come after this.
    if (ns != &init_net) {
        *ns->ipv4.devconf_all = *init_net.ipv4.devconf_all;
        *ns->ipv4.devconf_dflt = *init_net.ipv4.devconf_dflt;
    }
    INIT_DELAYED_WORK(&ns->ipv4.addr_chk_work, inet4_lifetime_worker);
    if (devinet_conf_net_add(ns)) {
        kfree(ns->ipv4.inet_addr_lst);
        kfree(ns->ipv4.devconf_all);
        kfree(ns->ipv4.devconf_dflt);
        return -ENOMEM;
    }
    // Needs the registered "all" table, because the ip_forward entry borrows its context. Failure
    // here undoes the earlier steps in reverse.
    if (ip_forward_sysctl_add(ns)) {
        devinet_conf_net_remove(ns);
        kfree(ns->ipv4.inet_addr_lst);
        kfree(ns->ipv4.devconf_all);
        kfree(ns->ipv4.devconf_dflt);
        return -ENOMEM;
    }
    return 0;
}

// The worker is stopped first, since it reads the hash that is freed below and schedules itself
// again. ip_forward goes before "all", whose context it points to. The cleared hash pointer makes
// later lookups in inet4_address_lookup return null.
void devinet_net_exit(net* ns) {
    cancel_delayed_work_sync(&ns->ipv4.addr_chk_work);
    ip_forward_sysctl_remove(ns);
    devinet_conf_net_remove(ns);
    kfree(ns->ipv4.inet_addr_lst);
    kfree(ns->ipv4.devconf_all);
    kfree(ns->ipv4.devconf_dflt);
    ns->ipv4.inet_addr_lst = nullptr;
}

pernet_operations devinet_ops = {{}, inet_addr_net_init, devinet_net_exit, nullptr};

} // namespace

// The last reference frees the in_device only after in_device_destroy, or a failed creation, has
// marked it dead. If it is still alive, the count was dropped once too often; the memory is then
// kept, because dev->ip_ptr may still lead to it. The device reference is given back at once, the
// structure itself after a grace period.
extern "C" void in_device_put(in_device* idev) {
    if (!refcount_dec_and_test(&idev->refcnt)) return;
    if (!idev->dead) {
        printk(KERN_ERR "Freeing alive in_device %p\n", idev);
        return;
    }
    WARN_ON(idev->ifa_list);
    dev_ref_put(idev->dev);
    call_rcu(&idev->rcu_head_, in_dev_free_rcu);
}

// Linking the same entry twice would overwrite its next pointer and could turn the chain into a
// loop, so a duplicate is refused with -EEXIST.
extern "C" int register_inetaddr_notifier(notifier_entry* nb) {
    for (notifier_entry* e = inet4_addr_chain.head; e; e = e->next) {
        if (e == nb) {
            printk(KERN_WARNING "notifier callback %ps already registered\n", (void*)nb->notifier_call);
            return -EEXIST;
        }
    }
    return blocking_notifier_chain_register(&inet4_addr_chain, nb);
}

extern "C" int unregister_inetaddr_notifier(notifier_entry* nb) {
    return blocking_notifier_chain_unregister(&inet4_addr_chain, nb);
}

// Takes no reference, so the result is usable only as long as the caller holds the rtnl lock or an
// RCU read section.
extern "C" in_device* in_device_by_ifindex(net* ns, int ifindex) {
    net_device* dev = __dev_get_by_index(ns, ifindex);
    return dev ? __in_dev_get_rcu(dev) : nullptr;
}

extern "C" inet4_address* inet4_address_by_prefix(in_device* in_dev, u32 prefix, u32 mask) {
    for (inet4_address* ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next)
        if (ifa->ifa_mask == mask && inet_ifa_match(prefix, ifa)) return ifa;
    return nullptr;
}

// Finds the first address with this local address on any device of the namespace; peer addresses
// are not hashed. The record is borrowed, so the caller needs RCU or the rtnl lock. Null also
// covers a namespace whose hash is not allocated.
extern "C" inet4_address* inet4_address_lookup(net* ns, u32 addr) {
    if (!ns->ipv4.inet_addr_lst) return nullptr;
    inet4_address* ifa;
    hlist_for_each_entry(ifa, &ns->ipv4.inet_addr_lst[inet_addr_hash(ns, addr)], hash) {
        if (ifa->ifa_local == addr) return ifa;
    }
    return nullptr;
}

extern "C" int inet_on_link(in_device* in_dev, u32 a, u32 b) {
    for (inet4_address* ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
        if (inet_ifa_match(a, ifa)) {
            if (!b || inet_ifa_match(b, ifa)) return 1;
        }
    }
    return 0;
}

extern "C" net_device* __ip_dev_find(net* ns, u32 addr, bool devref) {
    net_device* result = nullptr;
    rcu_read_lock();
    inet4_address* ifa = inet4_address_lookup(ns, addr);
    if (ifa) {
        result = ifa->ifa_dev->dev;
    } else {
        fib_route_table* local = fib_table_get(ns, RT_TABLE_LOCAL);
        ip_flow_key fl = {};
        fl.daddr = addr;
        fib_lookup_result res;
        if (local && !fib_trie_lookup(local, &fl, &res, FIB_LOOKUP_NOREF) && res.type == RTN_LOCAL)
            result = res.nhc->nhc_dev;
    }
    if (result && devref) dev_ref_get(result);
    rcu_read_unlock();
    return result;
}

// The setting counts as on if either "all" or the device has it on, and for settings with levels
// the higher one wins. idx starts at 1. A device without IPv4 state contributes 0.
extern "C" int inet_devconf_any(const net_device* dev, int idx) {
    const in_device* in_dev = __in_dev_get_rcu(dev);
    int all = dev_net(dev)->ipv4.devconf_all ? dev_net(dev)->ipv4.devconf_all->data[idx - 1] : 0;
    int own = in_dev ? in_devconf(in_dev, idx) : 0;
    return max(all, own);
}

extern "C" bool inet_ignore_routes_with_linkdown(const net_device* dev) {
    return inet_devconf_any(dev, IPV4_DEVCONF_IGNORE_ROUTES_WITH_LINKDOWN) != 0;
}

extern "C" u32 inet_pick_source_addr(const net_device* dev, u32 dst, int scope) {
    u32 addr = 0;
    int localnet_scope = inet_devconf_any(dev, IPV4_DEVCONF_ROUTE_LOCALNET) ? RT_SCOPE_LINK : RT_SCOPE_HOST;
    rcu_read_lock();
    in_device* in_dev = __in_dev_get_rcu(dev);
    if (in_dev) {
        for (inet4_address* ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
            if (ifa->ifa_flags & IFA_F_SECONDARY) continue;
            if (min<int>(ifa->ifa_scope, localnet_scope) > scope) continue;
            if (!dst || inet_ifa_match(dst, ifa)) {
                addr = ifa->ifa_local;
                break;
            }
            if (!addr) addr = ifa->ifa_local;
        }
    }
    if (!addr) {
        net_device* d;
        for_each_netdev(dev_net(dev), d) {
            in_device* id = __in_dev_get_rcu(d);
            if (!id) continue;
            for (inet4_address* ifa = id->ifa_list; ifa; ifa = ifa->ifa_next) {
                if (ifa->ifa_flags & IFA_F_SECONDARY) continue;
                // A link-scope address means something only on its own link, so it is not lent to
                // traffic of another device.
                if (ifa->ifa_scope != RT_SCOPE_LINK && ifa->ifa_scope <= scope) {
                    addr = ifa->ifa_local;
                    break;
                }
            }
            if (addr) break;
        }
    }
    rcu_read_unlock();
    return addr;
}

extern "C" int inet_classful_prefix_len(u32 addr) {
    u32 h = ip4_ntoh(addr);
    if (addr == 0 || addr == 0xffffffffu) return 0;
    if (!(h & 0x80000000u)) return 8;
    if ((h & 0xc0000000u) == 0x80000000u) return 16;
    if ((h & 0xe0000000u) == 0xc0000000u) return 24;
    if ((h & 0xf0000000u) == 0xe0000000u) return -1;
    return 32;
}

// The order matters: the namespace state must exist before the device notifier, because
// in_device_create copies the namespace's defaults, and the policy must be filled in before
// requests can arrive.
extern "C" void devinet_init() {
    ifa_policy_init();
    register_pernet_subsys(&devinet_ops);
    register_netdevice_notifier(&ip_netdev_notifier);
    rtnl_register_handlers(devinet_handlers, ARRAY_SIZE(devinet_handlers));
    devinet_netconf_init();
    inet_af_ops_init();
}

// ---- "net/ipv4/conf/%s" ----

namespace {

struct devconf_entry {
    const char* name;
    int idx;
};
// The order of the directory.
const devconf_entry devconf_order[IPV4_DEVCONF_MAX] = {
    {"forwarding", IPV4_DEVCONF_FORWARDING},
    {"mc_forwarding", IPV4_DEVCONF_MC_FORWARDING},
    {"bc_forwarding", IPV4_DEVCONF_BC_FORWARDING},
    {"accept_redirects", IPV4_DEVCONF_ACCEPT_REDIRECTS},
    {"secure_redirects", IPV4_DEVCONF_SECURE_REDIRECTS},
    {"shared_media", IPV4_DEVCONF_SHARED_MEDIA},
    {"rp_filter", IPV4_DEVCONF_RP_FILTER},
    {"send_redirects", IPV4_DEVCONF_SEND_REDIRECTS},
    {"accept_source_route", IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE},
    {"accept_local", IPV4_DEVCONF_ACCEPT_LOCAL},
    {"src_valid_mark", IPV4_DEVCONF_SRC_VMARK},
    {"proxy_arp", IPV4_DEVCONF_PROXY_ARP},
    {"medium_id", IPV4_DEVCONF_MEDIUM_ID},
    {"bootp_relay", IPV4_DEVCONF_BOOTP_RELAY},
    {"log_martians", IPV4_DEVCONF_LOG_MARTIANS},
    {"tag", IPV4_DEVCONF_TAG},
    {"arp_filter", IPV4_DEVCONF_ARPFILTER},
    {"arp_announce", IPV4_DEVCONF_ARP_ANNOUNCE},
    {"arp_ignore", IPV4_DEVCONF_ARP_IGNORE},
    {"arp_accept", IPV4_DEVCONF_ARP_ACCEPT},
    {"arp_notify", IPV4_DEVCONF_ARP_NOTIFY},
    {"arp_evict_nocarrier", IPV4_DEVCONF_ARP_EVICT_NOCARRIER},
    {"proxy_arp_pvlan", IPV4_DEVCONF_PROXY_ARP_PVLAN},
    {"force_igmp_version", IPV4_DEVCONF_FORCE_IGMP_VERSION},
    {"igmpv2_unsolicited_report_interval", IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL},
    {"igmpv3_unsolicited_report_interval", IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL},
    {"ignore_routes_with_linkdown", IPV4_DEVCONF_IGNORE_ROUTES_WITH_LINKDOWN},
    {"drop_gratuitous_arp", IPV4_DEVCONF_DROP_GRATUITOUS_ARP},
    {"disable_xfrm", IPV4_DEVCONF_NOXFRM},
    {"disable_policy", IPV4_DEVCONF_NOPOLICY},
    {"promote_secondaries", IPV4_DEVCONF_PROMOTE_SECONDARIES},
    {"route_localnet", IPV4_DEVCONF_ROUTE_LOCALNET},
    {"drop_unicast_in_l2_multicast", IPV4_DEVCONF_DROP_UNICAST_IN_L2_MULTICAST},
};

// What each entry of a copied table knows besides its value.
struct devconf_ctx {
    inet4_devconf* cnf;
    net* ns;
    int ifindex;  // -1 all, -2 default
};

// Recovers the setting's number from where its data points, so data must point into the table
// named by the context. An entry for data[11] yields 12.
int entry_index(const ctl_table* t) {
    const devconf_ctx* c = (const devconf_ctx*)t->extra2;
    return (int)((int*)t->data - c->cnf->data) + 1;
}

// Gives the new default to each device that has no explicit value for it. The mark for setting idx
// is bit (idx - 1) % 32 of word (idx - 1) / 32, so setting 33 is bit 0 of word 1. The caller holds
// the rtnl lock.
void copy_default_to_devices(net* ns, int idx) {
    int v = ns->ipv4.devconf_dflt->data[idx - 1];
    net_device* d;
    for_each_netdev(ns, d) {
        in_device* id = __in_dev_get_rtnl(d);
        if (id && !(id->cnf.state[(idx - 1) / 32] & (1ul << ((idx - 1) % 32)))) id->cnf.data[idx - 1] = v;
    }
}

int inet_conf_proc_handler(const ctl_table* t, int write, void* buffer, size_t* lenp, s64* ppos) {
    // Read before proc_dointvec overwrites the value in place; inet_conf_changed needs both to
    // tell whether anything changed.
    int old = *(int*)t->data;
    int ret = proc_dointvec(t, write, buffer, lenp, ppos);
    if (!write || ret) return ret;
    const devconf_ctx* c = (const devconf_ctx*)t->extra2;
    int idx = entry_index(t);
    int newv = *(int*)t->data;
    if (idx != IPV4_DEVCONF_NOXFRM && idx != IPV4_DEVCONF_NOPOLICY && idx != IPV4_DEVCONF_PROMOTE_SECONDARIES &&
        idx != IPV4_DEVCONF_DROP_UNICAST_IN_L2_MULTICAST)
        c->cnf->state[(idx - 1) / 32] |= 1ul << ((idx - 1) % 32);
    if (c->ifindex == -2) {
        rtnl_lock();
        copy_default_to_devices(c->ns, idx);
        rtnl_unlock();
    }
    inet_conf_changed(c->ns, newv, old, idx, c->ifindex, c->cnf);
    return 0;
}

// Serves "forwarding" in each directory and also ip_forward. Writing "all" sets every device and
// "default", and turns accept_redirects of "all" to the opposite. Writing "default" affects only
// devices created later, so the route cache is left alone. Writing a device marks its value as
// set. Writing the value already in place does nothing.
int inet_forward_proc_handler(const ctl_table* t, int write, void* buffer, size_t* lenp, s64* ppos) {
    const devconf_ctx* c = (const devconf_ctx*)t->extra2;
    // The file mode alone does not decide: a writer needs CAP_NET_ADMIN in the user namespace that
    // owns this network namespace.
    if (write && !ns_capable(c->ns->owner_ns, CAP_NET_ADMIN)) return -EPERM;
    int old = *(int*)t->data;
    int ret = proc_dointvec(t, write, buffer, lenp, ppos);
    if (!write || ret) return ret;
    int newv = *(int*)t->data;
    if (newv == old) return 0;
    net* ns = c->ns;
    rtnl_lock();
    if (c->ifindex == -1) {
        ns->ipv4.devconf_all->data[IPV4_DEVCONF_ACCEPT_REDIRECTS - 1] = !newv;
        ns->ipv4.devconf_dflt->data[IPV4_DEVCONF_FORWARDING - 1] = newv;
        net_device* d;
        for_each_netdev(ns, d) {
            in_device* id = __in_dev_get_rtnl(d);
            if (id) id->cnf.data[IPV4_DEVCONF_FORWARDING - 1] = newv;
        }
    } else if (c->ifindex != -2) {
        c->cnf->state[0] |= 1ul << (IPV4_DEVCONF_FORWARDING - 1);
    }
    rtnl_unlock();
    if (c->ifindex != -2) rt_cache_flush(ns);
    return 0;
}

// Entries and context share one allocation, since each entry's extra2 points at ctx. It may be
// freed only after the table is unregistered.
struct devconf_table {
    ctl_table entries[IPV4_DEVCONF_MAX];
    devconf_ctx ctx;
};

// Builds one directory whose entries point straight into cnf, so cnf must outlive the
// registration. The caller stores the returned head in cnf->sysctl; the table goes into
// cnf->sysctl_tbl for the later free. Null means failure, with nothing left allocated.
sysctl_table_head* inet_conf_sysctl_add(net* ns, const char* name, inet4_devconf* cnf, int ifindex) {
    cnf->sysctl_tbl = nullptr;
    // A 15-character device name needs 14 + 15 + 1 = 30 bytes.
    char path[32];
    if (snprintf(path, sizeof(path), "net/ipv4/conf/%s", name) >= (int)sizeof(path)) return nullptr;
    devconf_table* t = (devconf_table*)kzalloc(sizeof(devconf_table), GFP_KERNEL);
    if (!t) return nullptr;
    t->ctx = {cnf, ns, ifindex};
    for (int i = 0; i < IPV4_DEVCONF_MAX; i++) {
        const devconf_entry& e = devconf_order[i];
        ctl_table& c = t->entries[i];
        c.procname = e.name;
        c.data = &cnf->data[e.idx - 1];
        c.maxlen = sizeof(int);
        c.mode = e.idx == IPV4_DEVCONF_MC_FORWARDING ? 0444 : 0644;
        c.handler = e.idx == IPV4_DEVCONF_FORWARDING ? inet_forward_proc_handler : inet_conf_proc_handler;
        c.extra2 = &t->ctx;
    }
    sysctl_table_head* h = net_sysctl_register(ns, path, t->entries, IPV4_DEVCONF_MAX);
    if (!h) kfree(t);
    else cnf->sysctl_tbl = t;
    return h;
}

void inet_conf_sysctl_remove(inet4_devconf* cnf) {
    // A null head means the directory was not registered or is already gone, which makes repeated
    // removal harmless and lets the error paths call this without knowing how far they got.
    if (!cnf->sysctl) return;
    unregister_sysctl_table(cnf->sysctl);
    kfree(cnf->sysctl_tbl);
    cnf->sysctl = nullptr;
    cnf->sysctl_tbl = nullptr;
}

} // namespace

extern "C" int devinet_conf_dev_add(in_device* in_dev) {
    net_device* dev = in_dev->dev;
    // A device with one of these names would collide with the namespace's own directories, so its
    // IPv4 state is not created.
    if (!strcmp(dev->name, "default") || !strcmp(dev->name, "all")) return -EINVAL;
    in_dev->cnf.sysctl = inet_conf_sysctl_add(dev_net(dev), dev->name, &in_dev->cnf, dev->ifindex);
    return in_dev->cnf.sysctl ? 0 : -ENOMEM;
}

extern "C" void devinet_conf_dev_remove(in_device* in_dev) {
    inet_conf_sysctl_remove(&in_dev->cnf);
}

extern "C" int devinet_conf_net_add(net* ns) {
    ns->ipv4.devconf_all->sysctl = inet_conf_sysctl_add(ns, "all", ns->ipv4.devconf_all, -1);
    ns->ipv4.devconf_dflt->sysctl = inet_conf_sysctl_add(ns, "default", ns->ipv4.devconf_dflt, -2);
    if (!ns->ipv4.devconf_all->sysctl || !ns->ipv4.devconf_dflt->sysctl) {
        inet_conf_sysctl_remove(ns->ipv4.devconf_all);
        inet_conf_sysctl_remove(ns->ipv4.devconf_dflt);
        return -ENOMEM;
    }
    return 0;
}

extern "C" void devinet_conf_net_remove(net* ns) {
    inet_conf_sysctl_remove(ns->ipv4.devconf_all);
    inet_conf_sysctl_remove(ns->ipv4.devconf_dflt);
}

// "net/ipv4/ip_forward": the forwarding setting of "all".
extern "C" int ip_forward_sysctl_add(net* ns) {
    ctl_table* t = (ctl_table*)kzalloc(sizeof(ctl_table), GFP_KERNEL);
    if (!t) return -ENOMEM;
    inet4_devconf* all = ns->ipv4.devconf_all;
    t->procname = "ip_forward";
    t->data = &all->data[IPV4_DEVCONF_FORWARDING - 1];
    t->maxlen = sizeof(int);
    t->mode = 0644;
    t->handler = inet_forward_proc_handler;
    // The context of "all", whose ifindex of -1 makes the handler treat a write here like one to
    // conf/all/forwarding. It lives inside that table, so "all" is registered before this entry
    // and removed after it.
    t->extra2 = &((devconf_table*)all->sysctl_tbl)->ctx;
    ns->ipv4.forw_hdr = net_sysctl_register(ns, "net/ipv4", t, 1);
    if (!ns->ipv4.forw_hdr) {
        kfree(t);
        return -ENOMEM;
    }
    ns->ipv4.forw_tbl = t;
    return 0;
}

extern "C" void ip_forward_sysctl_remove(net* ns) {
    if (!ns->ipv4.forw_hdr) return;
    unregister_sysctl_table(ns->ipv4.forw_hdr);
    kfree(ns->ipv4.forw_tbl);
    ns->ipv4.forw_hdr = nullptr;
}

// ---- the plain forms of insertion and deletion ----

extern "C" int inet4_address_insert(inet4_address* ifa) {
    if (!ifa->ifa_local) {
        inet4_address_free(ifa);
        return 0;
    }
    return inet4_address_insert_nl(ifa, nullptr, 0, nullptr);
}

extern "C" void inet4_address_delete(in_device* in_dev, inet4_address** ifap, int destroy) {
    inet4_address_delete_nl(in_dev, ifap, destroy, nullptr, 0);
}

// ---- confirming a local address ----

namespace {

u32 inet_confirm_addr_dev(in_device* in_dev, u32 dst, u32 local, int scope) {
    int localnet_scope = inet_devconf_any(in_dev->dev, IPV4_DEVCONF_ROUTE_LOCALNET) ? RT_SCOPE_LINK : RT_SCOPE_HOST;
    u32 addr = 0;
    bool same = false;
    for (inet4_address* ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
        int min_scope = min<int>(ifa->ifa_scope, localnet_scope);
        if (!addr && (local == ifa->ifa_local || !local) && min_scope <= scope) {
            addr = ifa->ifa_local;
            if (same) break;
        }
        if (!same) {
            same = (!local || inet_ifa_match(local, ifa)) && (!dst || inet_ifa_match(dst, ifa));
            if (same && addr) {
                if (local || !dst) break;
                if (inet_ifa_match(addr, ifa)) break;
                if (min_scope <= scope) {
                    addr = ifa->ifa_local;
                    break;
                }
                // The subnet fits, but this entry's scope is too narrow and the candidate lies
                // outside the subnet, so the search goes on as if there had been no match.
                same = false;
            }
        }
    }
    return same ? addr : 0;
}

} // namespace

// With an in_device only that device is asked, and the caller protects it. Without one, the first
// device of the namespace that confirms an address decides.
extern "C" u32 inet_confirm_addr(net* ns, in_device* in_dev, u32 dst, u32 local, int scope) {
    if (in_dev) return inet_confirm_addr_dev(in_dev, dst, local, scope);
    u32 addr = 0;
    rcu_read_lock();
    net_device* dev;
    for_each_netdev(ns, dev) {
        in_device* id = __in_dev_get_rcu(dev);
        if (id && (addr = inet_confirm_addr_dev(id, dst, local, scope)) != 0) break;
    }
    rcu_read_unlock();
    return addr;
}

// ---- netconf ----

namespace {

constexpr int RTM_NEWNETCONF = 80, RTM_GETNETCONF_ = 82, RTNLGRP_IPV4_NETCONF = 24;
enum { NETCONFA_UNSPEC, NETCONFA_IFINDEX, NETCONFA_FORWARDING, NETCONFA_RP_FILTER, NETCONFA_MC_FORWARDING,
       NETCONFA_PROXY_NEIGH, NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN, NETCONFA_INPUT, NETCONFA_BC_FORWARDING };
constexpr int NETCONFA_ALL = -1, NETCONFA_IFINDEX_ALL = -1, NETCONFA_IFINDEX_DEFAULT = -2;

int netconf_value(const inet4_devconf* c, int type) {
    switch (type) {
    case NETCONFA_FORWARDING: return c->data[IPV4_DEVCONF_FORWARDING - 1];
    case NETCONFA_RP_FILTER: return c->data[IPV4_DEVCONF_RP_FILTER - 1];
    case NETCONFA_MC_FORWARDING: return c->data[IPV4_DEVCONF_MC_FORWARDING - 1];
    case NETCONFA_BC_FORWARDING: return c->data[IPV4_DEVCONF_BC_FORWARDING - 1];
    case NETCONFA_PROXY_NEIGH: return c->data[IPV4_DEVCONF_PROXY_ARP - 1];
    case NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN: return c->data[IPV4_DEVCONF_IGNORE_ROUTES_WITH_LINKDOWN - 1];
    }
    return 0;
}

// Writes the index and then, if there is a record, either the one setting named by type or all six
// with NETCONFA_ALL. A null record gives a message with the index alone. On lack of room the
// message is cancelled whole.
int inet_netconf_fill(skbuff* skb, int ifindex, const inet4_devconf* c, u32 portid, u32 seq, int event,
                      unsigned flags, int type) {
    nlmsghdr* nlh = nlmsg_put(skb, portid, seq, event, 4, (int)flags);
    if (!nlh) return -EMSGSIZE;
    memset(nlmsg_data(nlh), 0, 4);
    *(u8*)nlmsg_data(nlh) = 2;
    if (nla_put_s32(skb, NETCONFA_IFINDEX, ifindex)) goto fail;
    if (c) {
        static const int order[] = {NETCONFA_FORWARDING, NETCONFA_RP_FILTER, NETCONFA_MC_FORWARDING,
                                    NETCONFA_BC_FORWARDING, NETCONFA_PROXY_NEIGH,
                                    NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN};
        for (int t : order) {
            if (type != NETCONFA_ALL && type != t) continue;
            if (nla_put_s32(skb, t, netconf_value(c, t))) goto fail;
        }
    }
    nlmsg_end(skb, nlh);
    return 0;
fail:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

void inet_netconf_notify(net* ns, int event, int type, int ifindex, const inet4_devconf* c) {
    // A complete message needs 60 bytes of payload: 4 for the padded family header, 8 for the
    // index and 6 * 8 for the settings.
    skbuff* skb = nlmsg_new(64, GFP_KERNEL);
    int err = -ENOBUFS;
    if (skb) {
        err = inet_netconf_fill(skb, ifindex, c, 0, 0, event, 0, type);
        if (err < 0) {
            kfree_skb(skb);
        } else {
            rtnl_send_notification(skb, ns, 0, RTNLGRP_IPV4_NETCONF, nullptr, GFP_KERNEL);
            return;
        }
    }
    rtnl_mark_group_error(ns, RTNLGRP_IPV4_NETCONF, err);
}

nla_policy_entry devconf_ipv4_policy[NETCONFA_BC_FORWARDING + 1];

// The result points into live state, so the caller holds the rtnl lock or RCU while using it. Null
// means that the device is missing or has no IPv4 state.
const inet4_devconf* netconf_record(net* ns, int ifindex) {
    if (ifindex == NETCONFA_IFINDEX_ALL) return ns->ipv4.devconf_all;
    if (ifindex == NETCONFA_IFINDEX_DEFAULT) return ns->ipv4.devconf_dflt;
    net_device* dev = __dev_get_by_index(ns, ifindex);
    in_device* id = dev ? __in_dev_get_rtnl(dev) : nullptr;
    return id ? &id->cnf : nullptr;
}

int inet_rtnl_getnetconf(skbuff* in_skb, nlmsghdr* nlh, netlink_ext_ack* extack) {
    net* ns = sock_net(in_skb->sk);
    nlattr* tb[NETCONFA_BC_FORWARDING + 1] = {};
    if (nlh->nlmsg_len < (u32)NLMSG_LENGTH(1)) {
        NL_SET_ERR_MSG(extack, "ipv4: Invalid header for netconf get request");
        return -EINVAL;
    }
    int err = __nla_parse(tb, NETCONFA_BC_FORWARDING, nlmsg_attrdata(nlh, 4), nlmsg_attrlen(nlh, 4),
                          devconf_ipv4_policy, NL_VALIDATE_LIBERAL, extack);
    if (err < 0) return err;
    if (netlink_strict_checking_on(in_skb)) {
        for (int i = 0; i <= NETCONFA_BC_FORWARDING; i++) {
            if (tb[i] && i != NETCONFA_IFINDEX) {
                NL_SET_ERR_MSG(extack, "ipv4: Unsupported attribute in netconf get request");
                return -EINVAL;
            }
        }
    }
    if (!tb[NETCONFA_IFINDEX]) return -EINVAL;
    int ifindex = nla_get_s32(tb[NETCONFA_IFINDEX]);
    rtnl_lock();
    const inet4_devconf* c = netconf_record(ns, ifindex);
    if (!c) {
        rtnl_unlock();
        return -ENODEV;
    }
    skbuff* skb = nlmsg_new(64, GFP_KERNEL);
    if (!skb) {
        rtnl_unlock();
        return -ENOBUFS;
    }
    // The values are copied into the reply under the lock, which is released before the reply is
    // sent.
    err = inet_netconf_fill(skb, ifindex, c, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, RTM_NEWNETCONF, 0,
                            NETCONFA_ALL);
    rtnl_unlock();
    if (err < 0) {
        kfree_skb(skb);
        return err;
    }
    return rtnl_send_to_portid(skb, ns, NETLINK_CB(in_skb).portid);
}

int inet_rtnl_dumpnetconf(skbuff* skb, netlink_dump_state* cb) {
    const nlmsghdr* nlh = cb->nlh;
    net* ns = sock_net(skb->sk);
    if (cb->strict_check) {
        if (nlh->nlmsg_len < (u32)NLMSG_LENGTH(4)) {
            NL_SET_ERR_MSG(cb->extack, "ipv4: Invalid header for netconf dump request");
            return -EINVAL;
        }
        if (nlmsg_attrlen(nlh, 4)) {
            NL_SET_ERR_MSG(cb->extack, "ipv4: Invalid data after header in netconf dump request");
            return -EINVAL;
        }
    }
    // Devices by index, then "all", then "default". A reader like the
    // other unlocked dumps: the all-families dump calls it with the
    // configuration lock held already.
    long next = cb->args[0];
    int err = 0;
    rcu_read_lock();
    for (;;) {
        // The cursor runs through device indexes, then -1 for "all", -2 for "default" and -3 for
        // finished. With devices 1 and 3 it goes 0, 2, 4, -1, -2, -3. It advances only after a
        // message has fitted, so the next call repeats the one that did not. -1 and -2 are also
        // the indexes netconf_record understands.
        if (next == -3) break;
        if (next >= 0) {
            net_device* best = nullptr;
            net_device* d;
            for_each_netdev(ns, d) {
                if (d->ifindex >= next && __in_dev_get_rcu(d) && (!best || d->ifindex < best->ifindex)) best = d;
            }
            if (best) {
                err = inet_netconf_fill(skb, best->ifindex, &__in_dev_get_rcu(best)->cnf, NETLINK_CB(cb->skb).portid,
                                        nlh->nlmsg_seq, RTM_NEWNETCONF, NLM_F_MULTI, NETCONFA_ALL);
                if (err < 0) break;
                next = best->ifindex + 1;
                continue;
            }
            next = -1;
        }
        err = inet_netconf_fill(skb, (int)next, netconf_record(ns, (int)next), NETLINK_CB(cb->skb).portid,
                                nlh->nlmsg_seq, RTM_NEWNETCONF, NLM_F_MULTI, NETCONFA_ALL);
        if (err < 0) break;
        next = next - 1;
    }
    rcu_read_unlock();
    cb->args[0] = next;
    if (err < 0) return skb->len ? (int)skb->len : err;
    return 0;
}

const rtnl_handler_spec netconf_handlers[] = {
    {nullptr, 2, RTM_GETNETCONF_, inet_rtnl_getnetconf, inet_rtnl_dumpnetconf,
     RTNL_FLAG_DOIT_UNLOCKED | RTNL_FLAG_DUMP_UNLOCKED},
};

} // namespace

// Called after a value has been stored. Settings with a netconf attribute are announced, and those
// that affect routing decisions flush the route cache; accept_local and route_localnet do so only
// when switched off. Writing the same value again has no effect, and settings not listed need no
// follow-up.
extern "C" void inet_conf_changed(net* ns, int newv, int oldv, int idx, int ifindex, const inet4_devconf* c) {
    if (newv == oldv) return;
    switch (idx) {
    case IPV4_DEVCONF_FORWARDING:
        inet_netconf_notify(ns, RTM_NEWNETCONF, NETCONFA_FORWARDING, ifindex, c);
        rt_cache_flush(ns);
        break;
    case IPV4_DEVCONF_PROXY_ARP: inet_netconf_notify(ns, RTM_NEWNETCONF, NETCONFA_PROXY_NEIGH, ifindex, c); break;
    case IPV4_DEVCONF_RP_FILTER: inet_netconf_notify(ns, RTM_NEWNETCONF, NETCONFA_RP_FILTER, ifindex, c); break;
    case IPV4_DEVCONF_IGNORE_ROUTES_WITH_LINKDOWN:
        inet_netconf_notify(ns, RTM_NEWNETCONF, NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN, ifindex, c);
        break;
    case IPV4_DEVCONF_NOXFRM:
    case IPV4_DEVCONF_NOPOLICY:
    case IPV4_DEVCONF_PROMOTE_SECONDARIES:
    case IPV4_DEVCONF_DROP_UNICAST_IN_L2_MULTICAST:
    case IPV4_DEVCONF_BC_FORWARDING: rt_cache_flush(ns); break;
    case IPV4_DEVCONF_ACCEPT_LOCAL:
    case IPV4_DEVCONF_ROUTE_LOCALNET:
        if (newv == 0) rt_cache_flush(ns);
        break;
    }
}

extern "C" void devinet_netconf_init() {
    devconf_ipv4_policy[NETCONFA_IFINDEX].type = NLA_S32;
    devconf_ipv4_policy[NETCONFA_FORWARDING].type = NLA_S32;
    devconf_ipv4_policy[NETCONFA_RP_FILTER].type = NLA_S32;
    devconf_ipv4_policy[NETCONFA_PROXY_NEIGH].type = NLA_S32;
    devconf_ipv4_policy[NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN].type = NLA_S32;
    rtnl_register_handlers(netconf_handlers, 1);
}

// ---- the address ioctls ----

namespace {

// The 32 bytes exchanged with the caller. sa holds an IPv4 socket address, with the family in
// bytes 0 and 1 and the address in bytes 4 to 7; the helpers below copy these with memcpy because
// a byte array promises no alignment. flags shares the same storage, so a flags request carries no
// address.
struct ifreq_u {
    char ifr_name[16];
    union {
        u8 sa[16];
        s16 flags;
    };
};

u16 sa_family_of(const u8* sa) {
    u16 f;
    memcpy(&f, sa, 2);
    return f;
}
u32 sa_addr_of(const u8* sa) {
    u32 a;
    memcpy(&a, sa + 4, 4);
    return a;
}
void sa_set(u8* sa, u32 addr) {
    memset(sa, 0, 16);
    u16 f = 2;
    memcpy(sa, &f, 2);
    memcpy(sa + 4, &addr, 4);
}

bool mask_contiguous(u32 mask) {
    u32 h = ip4_ntoh(mask);
    return !(~h & (~h + 1));
}

} // namespace

// In the accepted range the odd commands read and need no privilege, while the even ones change
// something and need CAP_NET_ADMIN. An address is chosen by its label, which may be an alias such
// as "eth0:1". Changes take the address out, alter it and insert it again, so that listeners, hash
// and routes follow. If the new insert fails, the address is gone.
extern "C" int inet_addr_ioctl(net* ns, unsigned cmd, user_ptr<void> arg) {
    if (cmd < 0x8914 || cmd > 0x891C) return -EINVAL;
    ifreq_u ifr;
    if (copy_from_user(&ifr, arg, sizeof(ifr))) return -EFAULT;
    ifr.ifr_name[15] = 0;
    char label[16];
    memcpy(label, ifr.ifr_name, 16);
    // The device is looked up by the part before the colon, while label keeps the full name for
    // matching addresses.
    char* colon = strchr(ifr.ifr_name, ':');
    if (colon) *colon = 0;
    u32 sin_addr = sa_addr_of(ifr.sa);
    bool tryaddrmatch = false;
    switch (cmd) {
    case 0x8915:
    case 0x8917:
    case 0x8919:
    case 0x891B: tryaddrmatch = sa_family_of(ifr.sa) == 2; break;
    case 0x8914:
        if (!ns_capable(ns->owner_ns, CAP_NET_ADMIN)) return -EPERM;
        break;
    default:
        if (!ns_capable(ns->owner_ns, CAP_NET_ADMIN)) return -EPERM;
        if (sa_family_of(ifr.sa) != 2) return -EINVAL;
        break;
    }
    rtnl_lock();
    int ret = -ENODEV;
    net_device* dev = __dev_get_by_name(ns, ifr.ifr_name);
    // The request goes back to the caller with its alias name whole.
    if (colon) *colon = ':';
    in_device* in_dev = dev ? __in_dev_get_rtnl(dev) : nullptr;
    inet4_address** ifap = nullptr;
    inet4_address* ifa = nullptr;
    if (!dev) goto done;
    if (in_dev) {
        // Several addresses can share one label. A reader that passes an IPv4 address in gets the
        // entry with that local address if there is one; otherwise the first entry with the label
        // is used.
        if (tryaddrmatch) {
            for (ifap = &in_dev->ifa_list; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next)
                if (!strcmp(label, ifa->ifa_label) && sin_addr == ifa->ifa_local) break;
        }
        if (!ifa) {
            for (ifap = &in_dev->ifa_list; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next)
                if (!strcmp(label, ifa->ifa_label)) break;
        }
    }
    ret = -EADDRNOTAVAIL;
    // Only setting an address, which may create the entry, and changing flags, which may concern
    // the device itself, can go on without a match.
    if (!ifa && cmd != 0x8916 && cmd != 0x8914) goto done;
    switch (cmd) {
    case 0x8915: sa_set(ifr.sa, ifa->ifa_local); goto rarok;
    case 0x8919: sa_set(ifr.sa, ifa->ifa_broadcast); goto rarok;
    case 0x8917: sa_set(ifr.sa, ifa->ifa_address); goto rarok;
    case 0x891B: sa_set(ifr.sa, ifa->ifa_mask); goto rarok;
    case 0x8914:
        if (colon) {
            ret = -EADDRNOTAVAIL;
            if (!ifa) break;
            ret = 0;
            // For an alias name, clearing IFF_UP deletes that one address and leaves the device
            // running; setting it changes nothing.
            if (!(ifr.flags & IFF_UP)) inet4_address_delete_nl(in_dev, ifap, true, nullptr, 0);
            break;
        }
        // Widened through u16, so a set top bit is not spread over the upper half of the flags.
        ret = dev_flags_change(dev, (unsigned)(u16)ifr.flags, nullptr);
        break;
    case 0x8916: {
        ret = -EINVAL;
        if (inet_classful_prefix_len(sin_addr) < 0) break;
        if (!ifa) {
            ret = -ENOBUFS;
            if (!in_dev) break;
            ifa = inet4_address_new(in_dev);
            if (!ifa) break;
            strscpy(ifa->ifa_label, colon ? label : dev->name, 16);
        } else {
            ret = 0;
            if (ifa->ifa_local == sin_addr) break;
            // The record is kept for reuse, so what belonged to the old address is reset. A new
            // address of 0 thus works as removal: the insert below frees the record and returns 0.
            inet4_address_delete_nl(in_dev, ifap, false, nullptr, 0);
            ifa->ifa_broadcast = 0;
            ifa->ifa_scope = 0;
        }
        ifa->ifa_address = ifa->ifa_local = sin_addr;
        if (!(dev->flags & IFF_POINTOPOINT)) {
            ifa->ifa_prefixlen = (u8)inet_classful_prefix_len(sin_addr);
            ifa->ifa_mask = fib_prefix_mask(ifa->ifa_prefixlen);
            if ((dev->flags & IFF_BROADCAST) && ifa->ifa_prefixlen < 31)
                ifa->ifa_broadcast = ifa->ifa_address | ~ifa->ifa_mask;
        } else {
            ifa->ifa_prefixlen = 32;
            ifa->ifa_mask = fib_prefix_mask(32);
        }
        inet4_address_set_lifetimes(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
        set_conf_all(in_dev);
        if (ipv4_is_loopback(sin_addr)) ifa->ifa_scope = RT_SCOPE_HOST;
        ret = inet4_address_insert_nl(ifa, nullptr, 0, nullptr);
        break;
    }
    case 0x891A:
        ret = 0;
        if (ifa->ifa_broadcast != sin_addr) {
            inet4_address_delete_nl(in_dev, ifap, false, nullptr, 0);
            ifa->ifa_broadcast = sin_addr;
            ret = inet4_address_insert_nl(ifa, nullptr, 0, nullptr);
        }
        break;
    case 0x8918:
        ret = 0;
        if (ifa->ifa_address == sin_addr) break;
        ret = -EINVAL;
        if (inet_classful_prefix_len(sin_addr) < 0) break;
        inet4_address_delete_nl(in_dev, ifap, false, nullptr, 0);
        ifa->ifa_address = sin_addr;
        ret = inet4_address_insert_nl(ifa, nullptr, 0, nullptr);
        break;
    case 0x891C: {
        ret = -EINVAL;
        if (!mask_contiguous(sin_addr)) break;
        ret = 0;
        if (ifa->ifa_mask == sin_addr) break;
        u32 old_mask = ifa->ifa_mask;
        inet4_address_delete_nl(in_dev, ifap, false, nullptr, 0);
        ifa->ifa_mask = sin_addr;
        // Counting bits gives the same result in either byte order, so the mask needs no
        // conversion; that they are contiguous was checked above.
        ifa->ifa_prefixlen = (u8)__builtin_popcount(sin_addr);
        if ((dev->flags & IFF_BROADCAST) && ifa->ifa_prefixlen < 31 &&
            ifa->ifa_broadcast == (ifa->ifa_local | ~old_mask))
            ifa->ifa_broadcast = ifa->ifa_local | ~sin_addr;
        ret = inet4_address_insert_nl(ifa, nullptr, 0, nullptr);
        break;
    }
    }
    goto done;
rarok:
    // Unlocked first, because copying to user memory may fault and wait, and the answer is already
    // complete in ifr.
    rtnl_unlock();
    return copy_to_user(arg, &ifr, sizeof(ifr)) ? -EFAULT : 0;
done:
    rtnl_unlock();
    return ret;
}

// Returns the bytes written, or with a null buffer the bytes needed. Each address takes size
// bytes, of which the first 32 are filled, hence the refusal of a smaller size. Only whole entries
// are written: with size 40 and len 100, two fit and 80 is returned. The caller holds the rtnl
// lock.
extern "C" int inet_ifconf_list(net_device* dev, user_ptr<char> ubuf, int len, int size) {
    in_device* in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev || size < 32) return 0;
    int done = 0;
    for_ifa(in_dev->ifa_list) {
        if (!ubuf) {
            done += size;
            continue;
        }
        if (len < size) break;
        struct {
            char name[16];
            sockaddr_in addr;
        } rec = {};
        memcpy(rec.name, ifa->ifa_label, sizeof(rec.name));
        rec.addr.sin_family = AF_INET;
        rec.addr.sin_addr = ifa->ifa_local;
        if (copy_to_user(ubuf, &rec, sizeof(rec))) return -EFAULT;
        ubuf += size;
        len -= size;
        done += size;
    }
    return done;
}
