// ARP: the IPv4 instance of the neighbour table with its key hooks, entry
// constructor and operation sets, the building and sending of requests and
// replies, the receive handler with its answering, proxy and learning
// rules, the multicast mapping, device events, the entry ioctls and
// /proc/net/arp.
#include <orvex/arp.h>
#include <orvex/capability.h>
#include <orvex/dst.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/if_packet.h>
#include <orvex/inetdevice.h>
#include <orvex/ip_fib.h>
#include <orvex/jiffies.h>
#include <orvex/net_namespace.h>
#include <orvex/netns_ipv4.h>
#include <orvex/proc_fs.h>
#include <orvex/route.h>
#include <orvex/rtnetlink.h>
#include <orvex/seq_file.h>
#include <orvex/snmp.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

namespace {

u32 arp_key_hash(const void* key, const net_device* dev, u32* hash_rnd) {
    u32 k;
    memcpy(&k, key, 4);
    return (k ^ (u32)(unsigned long)dev) * hash_rnd[0];
}

bool arp_key_equal(const neighbour* n, const void* pkey) { return !memcmp(n->primary_key, pkey, 4); }

int arp_key_is_multicast(const void* pkey) {
    u8 b0 = *(const u8*)pkey;
    return (b0 & 0xf0) == 0xe0;
}

bool ipv4_multicast(u32 a) { return (((const u8*)&a)[0] & 0xf0) == 0xe0; }

void arp_send_solicitation(neighbour* neigh, skbuff* skb);
void arp_neigh_failure(neighbour* neigh, skbuff* skb);
int arp_neigh_init(neighbour* neigh);
void arp_proxy_replay(skbuff* skb);

const neighbour_ops arp_ops_direct = {2, nullptr, nullptr, neigh_output_direct, neigh_output_direct};
const neighbour_ops arp_ops_cached_header = {2, arp_send_solicitation, arp_neigh_failure, neigh_output_resolve,
                                             neigh_output_resolve};
const neighbour_ops arp_ops_resolving = {2, arp_send_solicitation, arp_neigh_failure, neigh_output_resolve,
                                         neigh_output_connected};

// ---- per-device settings as ARP reads them ----

int conf_all(const in_device* d, int idx) { return dev_net(d->dev)->ipv4.devconf_all->data[idx - 1]; }
int conf_max(const in_device* d, int idx) {
    int a = conf_all(d, idx), b = in_devconf(d, idx);
    return a > b ? a : b;
}
bool conf_either(const in_device* d, int idx) { return conf_all(d, idx) || in_devconf(d, idx); }
bool conf_both(const in_device* d, int idx) { return conf_all(d, idx) && in_devconf(d, idx); }

#define NET_MIB_ARPFILTER 10

void arp_filter_count(net* ns) {
    if (ns->inet.mib && ns->inet.mib->ext) ns->inet.mib->ext[NET_MIB_ARPFILTER]++;
}

// ---- the constructor and the operations ----

int arp_neigh_init(neighbour* neigh) {
    net_device* dev = neigh->dev;
    u32 addr;
    if (dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) memset(neigh->primary_key, 0, 4);
    memcpy(&addr, neigh->primary_key, 4);
    in_device* in_dev = __in_dev_get_rcu(dev);
    if (!in_dev) return -EINVAL;
    neigh->type = (u8)inet_dev_local_addr_type(dev_net(dev), dev, addr);
    auto* parms = (neighbour_params*)in_dev->arp_parms;
    if (parms) {
        neighbour_params* old = neigh->parms;
        refcount_inc(&parms->refcnt);
        neigh->parms = parms;
        neigh_parms_put(old);
    }
    if (!dev->hdr_ops) {
        neigh->nud_state = NUD_NOARP;
        neigh->ops = &arp_ops_direct;
        neigh->output = neigh_output_direct;
        return 0;
    }
    if (neigh->type == RTN_MULTICAST) {
        neigh->nud_state = NUD_NOARP;
        arp_multicast_hw_address(addr, neigh->ha, dev, 1);
    } else if (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) {
        neigh->nud_state = NUD_NOARP;
        memcpy(neigh->ha, dev->dev_addr, dev->addr_len);
    } else if (neigh->type == RTN_BROADCAST || (dev->flags & IFF_POINTOPOINT)) {
        neigh->nud_state = NUD_NOARP;
        memcpy(neigh->ha, dev->broadcast, dev->addr_len);
    }
    neigh->ops = dev->hdr_ops->cache ? &arp_ops_cached_header : &arp_ops_resolving;
    neigh->output = (neigh->nud_state & NUD_VALID) ? neigh->ops->connected_output : neigh->ops->output;
    return 0;
}

void arp_neigh_failure(neighbour*, skbuff* skb) {
    dst_record* dst = skb_dst(skb);
    if (dst && dst->ops && dst->ops->link_failure) dst->ops->link_failure(skb);
    kfree_skb_reason(skb, SKB_DROP_REASON_NEIGH_FAILED);
}

// The source address of a request by the device's announce mode.
u32 arp_request_source(in_device* in_dev, net_device* dev, u32 target, skbuff* skb) {
    u32 saddr = 0;
    if (skb && skb->net_offset && skb_network_header(skb) + 20 <= skb->tail) {
        u32 src;
        memcpy(&src, skb_network_header(skb) + 12, 4);
        bool local = inet_dev_local_addr_type(dev_net(dev), dev, src) == RTN_LOCAL;
        switch (conf_max(in_dev, IPV4_DEVCONF_ARP_ANNOUNCE)) {
        case 1:
            if (local && inet_on_link(in_dev, target, src)) saddr = src;
            break;
        case 2: break;
        default:
            if (local) saddr = src;
            break;
        }
    }
    return saddr ? saddr : inet_pick_source_addr(dev, target, RT_SCOPE_LINK);
}

void arp_send_solicitation(neighbour* neigh, skbuff* skb) {
    net_device* dev = neigh->dev;
    u32 target;
    memcpy(&target, neigh->primary_key, 4);
    rcu_read_lock();
    in_device* in_dev = __in_dev_get_rcu(dev);
    if (!in_dev) {
        rcu_read_unlock();
        return;
    }
    u32 saddr = arp_request_source(in_dev, dev, target, skb);
    rcu_read_unlock();
    int probes = atomic_read(&neigh->probes);
    u8 dst_ha[MAX_ADDR_LEN];
    const u8* dst_hw = nullptr;
    probes -= neigh_var(neigh->parms, NEIGH_VAR_UCAST_PROBES);
    if (probes < 0) {
        if (!(READ_ONCE(neigh->nud_state) & NUD_VALID))
            printk(KERN_DEBUG "ARP: trying to ucast probe in NUD_INVALID\n");
        neigh_ha_snapshot((char*)dst_ha, neigh, dev);
        dst_hw = dst_ha;
    } else {
        probes -= neigh_var(neigh->parms, NEIGH_VAR_APP_PROBES);
        if (probes < 0) {
            neigh_notify_app_probe(neigh);
            return;
        }
    }
    dst_record* dst = nullptr;
    if (skb && !(dev->private_flags & IFF_XMIT_DST_RELEASE)) dst = skb_dst(skb);
    arp_emit_with_route(ARPOP_REQUEST, ETH_P_ARP, target, dev, saddr, dst_hw, dev->dev_addr, nullptr, dst);
}

// ---- the answering rules ----

bool arp_should_ignore(in_device* in_dev, u32 sip, u32 tip) {
    net* ns = dev_net(in_dev->dev);
    int scope;
    switch (conf_max(in_dev, IPV4_DEVCONF_ARP_IGNORE)) {
    case 0: return false;
    case 1:
        sip = 0;
        scope = RT_SCOPE_HOST;
        break;
    case 2: scope = RT_SCOPE_HOST; break;
    case 3:
        sip = 0;
        scope = RT_SCOPE_LINK;
        in_dev = nullptr;
        break;
    case 4:
    case 5:
    case 6:
    case 7: return false;
    case 8: return true;
    default: return false;
    }
    return !inet_confirm_addr(ns, in_dev, sip, tip, scope);
}

bool arp_accept_new(in_device* in_dev, u32 sip) {
    net* ns = dev_net(in_dev->dev);
    switch (conf_max(in_dev, IPV4_DEVCONF_ARP_ACCEPT)) {
    case 0: return false;
    case 1: return true;
    case 2: return inet_confirm_addr(ns, in_dev, sip, 0, RT_SCOPE_LINK) != 0;
    default: return false;
    }
}

// A request whose reply would leave through another device is refused.
bool arp_filter_refuses(u32 sip, u32 tip, net_device* dev) {
    net* ns = dev_net(dev);
    ip_flow_key fl = {};
    fl.daddr = sip;
    fl.saddr = tip;
    rtable* rt = ip_route_output_flow(ns, &fl, nullptr);
    if (IS_ERR(rt)) return true;
    bool refused = rt->dst.dev != dev;
    if (refused) arp_filter_count(ns);
    ip_rt_put(rt);
    return refused;
}

// The medium rule of proxy ARP between two devices.
bool arp_proxy_medium_allows(in_device* in_dev, net_device* out_dev) {
    int imi = in_devconf(in_dev, IPV4_DEVCONF_MEDIUM_ID);
    if (imi == 0) return true;
    if (imi == -1) return false;
    in_device* out = __in_dev_get_rcu(out_dev);
    if (!out) return false;
    int omi = in_devconf(out, IPV4_DEVCONF_MEDIUM_ID);
    return omi != imi && omi != -1;
}

bool arp_proxy_wanted(in_device* in_dev, net_device* dev, rtable* rt) {
    if (rt->dst.dev == dev) return false;
    if (!conf_either(in_dev, IPV4_DEVCONF_PROXY_ARP)) return false;
    return arp_proxy_medium_allows(in_dev, rt->dst.dev);
}

bool arp_proxy_pvlan_wanted(in_device* in_dev, net_device* dev, rtable* rt, u32 sip, u32 tip) {
    if (rt->dst.dev != dev) return false;
    if (sip == tip) return false;
    return conf_either(in_dev, IPV4_DEVCONF_PROXY_ARP_PVLAN);
}

#define NEIGH_CB_PROXY_REPLAYED 0x2

int arp_handle_packet(net* ns, skbuff* skb) {
    net_device* dev = skb->dev;
    in_device* in_dev = __in_dev_get_rcu(dev);
    drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;
    if (!in_dev) {
        kfree_skb_reason(skb, reason);
        return 1;
    }
    arphdr* arp = arp_hdr(skb);
    u16 hrd = ntohs(arp->ar_hrd), pro = ntohs(arp->ar_pro), op = ntohs(arp->ar_op);
    bool ok;
    switch (dev->type) {
    case ARPHRD_AX25:
    case ARPHRD_NETROM: ok = pro == ETH_P_AX25_IP && hrd == dev->type; break;
    case ARPHRD_ETHER:
    case ARPHRD_IEEE802:
    case ARPHRD_FDDI: ok = (hrd == ARPHRD_ETHER || hrd == ARPHRD_IEEE802) && pro == ETH_P_IP; break;
    default: ok = pro == ETH_P_IP && hrd == dev->type; break;
    }
    if (!ok || (op != ARPOP_REQUEST && op != ARPOP_REPLY)) {
        kfree_skb_reason(skb, reason);
        return 1;
    }
    unsigned alen = dev->addr_len;
    u8* p = (u8*)(arp + 1);
    const u8* sha = p;
    p += alen;
    u32 sip, tip;
    memcpy(&sip, p, 4);
    p += 4;
    const u8* tha = p;
    p += alen;
    memcpy(&tip, p, 4);
    if (ipv4_multicast(tip) || (!conf_either(in_dev, IPV4_DEVCONF_ROUTE_LOCALNET) && ipv4_is_loopback(tip)) ||
        (sip == tip && conf_either(in_dev, IPV4_DEVCONF_DROP_GRATUITOUS_ARP))) {
        kfree_skb_reason(skb, reason);
        return 1;
    }
    if (dev->type == ARPHRD_DLCI) sha = dev->broadcast;

    // A duplicate-address probe for one of our addresses.
    if (sip == 0) {
        if (op == ARPOP_REQUEST && inet_dev_local_addr_type(ns, dev, tip) == RTN_LOCAL &&
            !arp_should_ignore(in_dev, sip, tip))
            arp_emit(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->dev_addr, sha);
        consume_skb(skb);
        return 0;
    }

    if (op == ARPOP_REQUEST && ip_route_input_packet(skb, tip, sip, 0, dev) == 0) {
        rtable* rt = skb_rtable(skb);
        if (rt->rt_type == RTN_LOCAL) {
            if (!arp_should_ignore(in_dev, sip, tip) &&
                !(conf_either(in_dev, IPV4_DEVCONF_ARPFILTER) && arp_filter_refuses(sip, tip, dev))) {
                neighbour* n = neigh_learn_stale(&arp_tbl, sha, &sip, dev);
                if (n) {
                    arp_emit(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->dev_addr, sha);
                    neigh_release_ref(n);
                }
            }
            consume_skb(skb);
            return 0;
        }
        if (rt->rt_type == RTN_UNICAST && in_devconf(in_dev, IPV4_DEVCONF_FORWARDING) &&
            (arp_proxy_wanted(in_dev, dev, rt) || arp_proxy_pvlan_wanted(in_dev, dev, rt, sip, tip) ||
             (rt->dst.dev != dev && pneigh_find(&arp_tbl, ns, &tip, dev)))) {
            neighbour* n = neigh_learn_stale(&arp_tbl, sha, &sip, dev);
            if (n) neigh_release_ref(n);
            auto* parms = (neighbour_params*)in_dev->arp_parms;
            if (!(NEIGH_CB(skb)->flags & NEIGH_CB_PROXY_REPLAYED) && skb->pkttype != PACKET_HOST && parms &&
                neigh_var(parms, NEIGH_VAR_PROXY_DELAY)) {
                neigh_proxy_queue_delayed(&arp_tbl, parms, skb);
                return 0;
            }
            arp_emit(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->dev_addr, sha);
            consume_skb(skb);
            return 0;
        }
    }

    // Learning from what was heard.
    neighbour* n = neigh_find_entry(&arp_tbl, &sip, dev);
    bool is_garp = false;
    bool accept_new = arp_accept_new(in_dev, sip);
    if (n || accept_new) {
        is_garp = sip == tip && (op == ARPOP_REQUEST || !memcmp(tha, sha, alen)) &&
                  inet_dev_local_addr_type(ns, dev, sip) == RTN_UNICAST;
    }
    if (!n && accept_new &&
        (is_garp || (op == ARPOP_REPLY && inet_dev_local_addr_type(ns, dev, sip) == RTN_UNICAST))) {
        n = neigh_create_entry(&arp_tbl, &sip, dev, true);
        if (IS_ERR(n)) n = nullptr;
    }
    if (n) {
        u8 state = (op == ARPOP_REPLY && skb->pkttype == PACKET_HOST) ? NUD_REACHABLE : NUD_STALE;
        bool override = is_garp ||
                        time_after(jiffies, n->updated + (unsigned long)neigh_var(n->parms, NEIGH_VAR_LOCKTIME));
        neigh_apply_update(n, sha, state, override ? NEIGH_UPDATE_F_OVERRIDE : 0, 0);
        neigh_release_ref(n);
    }
    consume_skb(skb);
    return 0;
}

void arp_proxy_replay(skbuff* skb) {
    NEIGH_CB(skb)->flags |= NEIGH_CB_PROXY_REPLAYED;
    rcu_read_lock();
    arp_handle_packet(dev_net(skb->dev), skb);
    rcu_read_unlock();
}

// ---- device events ----

int arp_device_event(notifier_entry*, unsigned long event, void* ptr) {
    net_device* dev = netdev_notifier_info_to_dev(ptr);
    switch (event) {
    case NETDEV_CHANGE: {
        auto* info = (netdev_notifier_change_info*)ptr;
        if (info->flags_changed & IFF_NOARP) neigh_flush_device_entries(&arp_tbl, dev);
        in_device* in_dev = __in_dev_get_rtnl(dev);
        bool evict = !in_dev || conf_both(in_dev, IPV4_DEVCONF_ARP_EVICT_NOCARRIER);
        if (evict && !netif_carrier_ok(dev)) neigh_device_carrier_lost(&arp_tbl, dev);
        break;
    }
    case NETDEV_CHANGEADDR:
        neigh_flush_device_entries(&arp_tbl, dev);
        ip_route_cache_invalidate(dev_net(dev));
        break;
    default: break;
    }
    return NOTIFY_DONE;
}

notifier_entry arp_netdev_notifier = {arp_device_event, nullptr, 0};

packet_handler arp_packet_handler = [] {
    packet_handler h{};
    h.type = htons(ETH_P_ARP);
    h.func = arp_packet_receive;
    return h;
}();

// ---- ioctls ----

int arp_ioctl_device(net* ns, arpreq* r, u32 ip, net_device** out) {
    *out = nullptr;
    if (r->arp_dev[0]) {
        net_device* dev = __dev_get_by_name(ns, r->arp_dev);
        if (!dev) return -ENODEV;
        if (!r->arp_ha.sa_family) r->arp_ha.sa_family = dev->type;
        if ((r->arp_flags & ATF_COM) && r->arp_ha.sa_family != dev->type) return -EINVAL;
        *out = dev;
        return 0;
    }
    if (r->arp_flags & ATF_PUBL) return 0;
    ip_flow_key fl = {};
    fl.daddr = ip;
    fl.scope = RT_SCOPE_LINK;
    rtable* rt = ip_route_output_flow(ns, &fl, nullptr);
    if (IS_ERR(rt)) return (int)PTR_ERR(rt);
    *out = rt->dst.dev;
    ip_rt_put(rt);
    return *out ? 0 : -EINVAL;
}

int arp_proxy_switch(net* ns, net_device* dev, int on) {
    if (!dev) {
        inet4_devconf* all = ns->ipv4.devconf_all;
        all->state[0] |= 1ul << (IPV4_DEVCONF_PROXY_ARP - 1);
        WRITE_ONCE(all->data[IPV4_DEVCONF_PROXY_ARP - 1], on);
        return 0;
    }
    in_device* in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev) return -ENXIO;
    __atomic_fetch_or(&in_dev->cnf.state[0], 1ul << (IPV4_DEVCONF_PROXY_ARP - 1), __ATOMIC_RELAXED);
    WRITE_ONCE(in_dev->cnf.data[IPV4_DEVCONF_PROXY_ARP - 1], on);
    return 0;
}

u32 arpreq_ip(const arp_sockaddr& a) {
    u32 v;
    memcpy(&v, a.sa_data + 2, 4);
    return v;
}

int arp_req_set(net* ns, arpreq* r, u32 ip, u32 mask) {
    net_device* dev;
    int err = arp_ioctl_device(ns, r, ip, &dev);
    if (err) return err;
    if (r->arp_flags & ATF_PUBL) {
        if (!dev && (r->arp_flags & ATF_COM)) {
            dev = dev_find_by_hw_address(ns, r->arp_ha.sa_family, r->arp_ha.sa_data);
            if (!dev) return -ENODEV;
        }
        if (mask) return pneigh_add(&arp_tbl, ns, &ip, dev, 0, 0, true);
        return arp_proxy_switch(ns, dev, 1);
    }
    if (!dev) return -EINVAL;
    if (r->arp_ha.sa_family != dev->type) return -EINVAL;
    neighbour* n = neigh_find_entry(&arp_tbl, &ip, dev);
    if (!n) {
        n = neigh_create_entry(&arp_tbl, &ip, dev, true);
        if (IS_ERR(n)) return (int)PTR_ERR(n);
    }
    unsigned state = NUD_STALE;
    if (r->arp_flags & ATF_PERM) {
        r->arp_flags |= ATF_COM;
        state = NUD_PERMANENT;
    }
    err = neigh_apply_update(n, (r->arp_flags & ATF_COM) ? r->arp_ha.sa_data : nullptr, (u8)state,
                             NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0);
    neigh_release_ref(n);
    return err;
}

int arp_req_get(net* ns, arpreq* r, u32 ip) {
    if (!r->arp_dev[0]) return -ENODEV;
    net_device* dev = __dev_get_by_name(ns, r->arp_dev);
    if (!dev) return -ENODEV;
    if (!r->arp_ha.sa_family) r->arp_ha.sa_family = dev->type;
    if ((r->arp_flags & ATF_COM) && r->arp_ha.sa_family != dev->type) return -EINVAL;
    neighbour* n = neigh_find_entry(&arp_tbl, &ip, dev);
    if (!n) return -ENXIO;
    int err = -ENXIO;
    if (!(READ_ONCE(n->nud_state) & NUD_NOARP)) {
        spin_lock_bh(&n->lock);
        unsigned len = dev->addr_len < 14 ? dev->addr_len : 14;
        memcpy(r->arp_ha.sa_data, n->ha, len);
        r->arp_flags = (n->nud_state & NUD_PERMANENT) ? ATF_PERM | ATF_COM : (n->nud_state & NUD_VALID) ? ATF_COM : 0;
        spin_unlock_bh(&n->lock);
        r->arp_ha.sa_family = dev->type;
        strscpy(r->arp_dev, dev->name, sizeof(r->arp_dev));
        err = 0;
    }
    neigh_release_ref(n);
    return err;
}

int arp_req_delete(net* ns, arpreq* r, u32 ip, u32 mask) {
    if (r->arp_flags & ATF_PUBL) {
        net_device* dev = nullptr;
        if (r->arp_dev[0]) {
            dev = __dev_get_by_name(ns, r->arp_dev);
            if (!dev) return -ENODEV;
        }
        if (mask) return pneigh_remove(&arp_tbl, ns, &ip, dev);
        return arp_proxy_switch(ns, dev, 0);
    }
    net_device* dev;
    int err = arp_ioctl_device(ns, r, ip, &dev);
    if (err) return err;
    return arp_entry_invalidate(dev, ip, true);
}

// ---- /proc/net/arp ----

void* arp_seq_start(seq_file* seq, s64* pos) { return neigh_seq_begin(seq, pos, &arp_tbl, NEIGH_SEQ_SKIP_NOARP); }

void arp_format_hw(char* out, const u8* ha, unsigned len) {
    unsigned k = 0;
    if (len > 9) len = 9;
    for (unsigned j = 0; j < len; j++) {
        static const char hex[] = "0123456789abcdef";
        if (j) out[k++] = ':';
        out[k++] = hex[ha[j] >> 4];
        out[k++] = hex[ha[j] & 15];
    }
    out[k] = 0;
}

int arp_proc_show(seq_file* seq, void* v) {
    if (v == SEQ_HEADER_TOKEN) {
        seq_printf(seq, "IP address       HW type     Flags       HW address            Mask     Device\n");
        return 0;
    }
    auto* state = (neigh_seq_state*)seq->sf_private;
    char tbuf[16];
    if (state->flags & NEIGH_SEQ_IS_PNEIGH) {
        auto* pn = (pneigh_entry*)v;
        net_device* dev = pn->dev;
        snprintf(tbuf, sizeof(tbuf), "%pI4", pn->key);
        seq_printf(seq, "%-16s 0x%-10x0x%-10x%s     *        %s\n", tbuf, dev ? dev->type : 0, 0x0c,
                   "00:00:00:00:00:00", dev ? dev->name : "*");
        return 0;
    }
    auto* n = (neighbour*)v;
    net_device* dev = n->dev;
    char hbuf[3 * 9 + 1];
    spin_lock_bh(&n->lock);
    arp_format_hw(hbuf, n->ha, dev->addr_len);
    int flags = (n->nud_state & NUD_PERMANENT) ? ATF_PERM | ATF_COM : (n->nud_state & NUD_VALID) ? ATF_COM : 0;
    snprintf(tbuf, sizeof(tbuf), "%pI4", n->primary_key);
    seq_printf(seq, "%-16s 0x%-10x0x%-10x%-17s     *        %s\n", tbuf, dev->type, flags, hbuf, dev->name);
    spin_unlock_bh(&n->lock);
    return 0;
}

const seq_ops arp_seq_ops = {arp_seq_start, neigh_seq_end, neigh_seq_advance, arp_proc_show};

int arp_net_init(net* ns) {
    if (!proc_create_net_data("arp", 0444, ns->proc_net, &arp_seq_ops, sizeof(neigh_seq_state), nullptr))
        return -ENOMEM;
    return 0;
}
void arp_net_exit(net* ns) { remove_proc_entry("arp", ns->proc_net); }
pernet_operations arp_net_ops = {.init = arp_net_init, .exit = arp_net_exit};

}  // namespace

constinit neighbour_table arp_tbl = {
    .family = 2,
    .key_len = 4,
    .protocol = htons(ETH_P_IP),
    .hash = arp_key_hash,
    .key_eq = arp_key_equal,
    .constructor = arp_neigh_init,
    .proxy_redo = arp_proxy_replay,
    .is_multicast = arp_key_is_multicast,
    .id = "arp_cache",
    .parms = {.tbl = &arp_tbl,
              .reachable_time = 30000,
              .data = {3, 3, 0, 0, 1000, 30000, 5000, 5000, 60000, 180224, 64, 1000, 800, 1000}},
    .gc_interval = 30000,
    .gc_thresh1 = 128,
    .gc_thresh2 = 512,
    .gc_thresh3 = 1024,
};

extern "C" {

skbuff* arp_create(int type, int ptype, u32 dest_ip, net_device* dev, u32 src_ip, const u8* dest_hw,
                   const u8* src_hw, const u8* target_hw) {
    unsigned hlen = (((unsigned)dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
    unsigned tlen = dev->needed_tailroom;
    unsigned alen = arp_hdr_len(dev);
    skbuff* skb = skb_alloc(alen + hlen + tlen, GFP_ATOMIC);
    if (!skb) return nullptr;
    skb_reserve_head(skb, hlen);
    skb_reset_network_header(skb);
    auto* arp = (arphdr*)skb_put(skb, alen);
    skb->dev = dev;
    skb->proto = htons(ETH_P_ARP);
    if (!src_hw) src_hw = dev->dev_addr;
    if (!dest_hw) dest_hw = dev->broadcast;
    if (dev->hdr_ops && dev->hdr_ops->create &&
        dev->hdr_ops->create(skb, dev, (unsigned short)ptype, dest_hw, src_hw, skb->len) < 0) {
        kfree_skb(skb);
        return nullptr;
    }
    arp->ar_hrd = htons(dev->type);
    arp->ar_pro = htons(ETH_P_IP);
    arp->ar_hln = dev->addr_len;
    arp->ar_pln = 4;
    arp->ar_op = htons((u16)type);
    u8* p = (u8*)(arp + 1);
    memcpy(p, src_hw, dev->addr_len);
    p += dev->addr_len;
    memcpy(p, &src_ip, 4);
    p += 4;
    if (target_hw) memcpy(p, target_hw, dev->addr_len);
    else memset(p, 0, dev->addr_len);
    p += dev->addr_len;
    memcpy(p, &dest_ip, 4);
    return skb;
}

void arp_xmit(skbuff* skb) { __dev_queue_xmit(skb, nullptr); }

void arp_emit_with_route(int type, int ptype, u32 dest_ip, net_device* dev, u32 src_ip, const u8* dest_hw,
                         const u8* src_hw, const u8* target_hw, dst_record* dst) {
    if (dev->flags & IFF_NOARP) return;
    skbuff* skb = arp_create(type, ptype, dest_ip, dev, src_ip, dest_hw, src_hw, target_hw);
    if (!skb) return;
    if (dst) {
        dst_hold_ref(dst);
        skb_dst_set(skb, dst);
    }
    arp_xmit(skb);
}

void arp_emit(int type, int ptype, u32 dest_ip, net_device* dev, u32 src_ip, const u8* dest_hw, const u8* src_hw,
              const u8* target_hw) {
    arp_emit_with_route(type, ptype, dest_ip, dev, src_ip, dest_hw, src_hw, target_hw, nullptr);
}

int arp_multicast_hw_address(u32 addr, u8* haddr, const net_device* dev, int use_broadcast) {
    const u8* g = (const u8*)&addr;
    switch (dev->type) {
    case ARPHRD_ETHER:
    case ARPHRD_IEEE802:
    case ARPHRD_FDDI:
        haddr[0] = 0x01;
        haddr[1] = 0x00;
        haddr[2] = 0x5e;
        haddr[3] = g[1] & 0x7f;
        haddr[4] = g[2];
        haddr[5] = g[3];
        return 0;
    case ARPHRD_INFINIBAND: {
        const u8* b = dev->broadcast;
        static const u8 head[5] = {0x00, 0xff, 0xff, 0xff, 0xff};
        memcpy(haddr, head, 5);
        haddr[5] = 0x10 | (b[5] & 0x0f);
        haddr[6] = 0x40;
        haddr[7] = 0x1b;
        haddr[8] = b[8];
        haddr[9] = b[9];
        memset(haddr + 10, 0, 6);
        haddr[16] = g[0] & 0x0f;
        haddr[17] = g[1];
        haddr[18] = g[2];
        haddr[19] = g[3];
        return 0;
    }
    case ARPHRD_IPGRE:
        if (dev->broadcast[0] | dev->broadcast[1] | dev->broadcast[2] | dev->broadcast[3]) memcpy(haddr, dev->broadcast, 4);
        else memcpy(haddr, &addr, 4);
        return 0;
    default:
        if (use_broadcast) {
            memcpy(haddr, dev->broadcast, dev->addr_len);
            return 0;
        }
        return -EINVAL;
    }
}

int arp_entry_invalidate(net_device* dev, u32 ip, bool force) {
    neighbour* n = neigh_find_entry(&arp_tbl, &ip, dev);
    if (!n) return -ENXIO;
    if ((READ_ONCE(n->nud_state) & NUD_VALID) && !force) {
        neigh_release_ref(n);
        return 0;
    }
    int err = -ENXIO;
    if (READ_ONCE(n->nud_state) & ~NUD_NOARP)
        err = neigh_apply_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0);
    spin_lock_bh(&arp_tbl.lock);
    neigh_release_ref(n);
    neigh_try_remove(n);
    spin_unlock_bh(&arp_tbl.lock);
    return err;
}

void arp_device_down(net_device* dev) { neigh_device_down(&arp_tbl, dev); }

int arp_entry_request(net* ns, unsigned cmd, arpreq* r) {
    if (r->arp_pa.sa_family != 2) return -EPFNOSUPPORT;
    if (!(r->arp_flags & ATF_PUBL) && (r->arp_flags & (ATF_NETMASK | ATF_DONTPUB))) return -EINVAL;
    u32 ip = arpreq_ip(r->arp_pa);
    u32 mask = 0xffffffffu;
    if (!(r->arp_flags & ATF_NETMASK)) {
        memcpy(r->arp_netmask.sa_data + 2, &mask, 4);
    } else {
        mask = arpreq_ip(r->arp_netmask);
        if ((r->arp_flags & ATF_PUBL) && mask != 0 && mask != 0xffffffffu) return -EINVAL;
    }
    switch (cmd) {
    case SIOCGARP: {
        rcu_read_lock();
        int err = arp_req_get(ns, r, ip);
        rcu_read_unlock();
        return err;
    }
    case SIOCSARP: {
        rtnl_lock();
        int err = arp_req_set(ns, r, ip, mask);
        rtnl_unlock();
        return err;
    }
    case SIOCDARP: {
        rtnl_lock();
        int err = arp_req_delete(ns, r, ip, mask);
        rtnl_unlock();
        return err;
    }
    default: return -EINVAL;
    }
}

int arp_entry_ioctl(net* ns, unsigned cmd, user_ptr<void> user_req) {
    if (cmd != SIOCDARP && cmd != SIOCGARP && cmd != SIOCSARP) return -EINVAL;
    if (cmd != SIOCGARP && !ns_capable(ns->owner_ns, CAP_NET_ADMIN)) return -EPERM;
    arpreq r;
    if (copy_from_user(&r, user_req, sizeof(r))) return -EFAULT;
    int err = arp_entry_request(ns, cmd, &r);
    if (!err && cmd == SIOCGARP && copy_to_user(user_req, &r, sizeof(r))) return -EFAULT;
    return err;
}

int arp_packet_receive(skbuff* skb, net_device* dev, packet_handler*, net_device*) {
    if ((dev->flags & IFF_NOARP) || skb->pkttype == PACKET_OTHERHOST || skb->pkttype == PACKET_LOOPBACK) {
        kfree_skb(skb);
        return 0;
    }
    if (skb_shared(skb)) {
        skbuff* nskb = skb_clone(skb, GFP_ATOMIC);
        kfree_skb(skb);
        if (!nskb) return 1;
        skb = nskb;
    }
    unsigned need = arp_hdr_len(dev);
    if (skb->len < need) {
        kfree_skb_reason(skb, SKB_DROP_REASON_PKT_TOO_SMALL);
        return 1;
    }
    if (!pskb_may_pull(skb, need)) {
        kfree_skb_reason(skb, SKB_DROP_REASON_NOMEM);
        return 1;
    }
    arphdr* arp = arp_hdr(skb);
    if (arp->ar_hln != dev->addr_len || arp->ar_pln != 4) {
        kfree_skb(skb);
        return 1;
    }
    memset(skb->control_block, 0, sizeof(neigh_proxy_cb));
    return arp_handle_packet(dev_net(dev), skb);
}

neighbour_params* arp_device_params_create(net_device* dev, bool with_sysctl) {
    neighbour_params* p = neigh_parms_create(dev, &arp_tbl);
    if (!p) return nullptr;
    if (with_sysctl && neigh_parms_sysctl_add(dev, p, nullptr)) {
        neigh_parms_drop(&arp_tbl, p);
        return nullptr;
    }
    return p;
}

void arp_device_params_release(neighbour_params* p) {
    if (!p) return;
    neigh_parms_sysctl_remove(p);
    neigh_parms_drop(&arp_tbl, p);
}

int arp_init() {
    neigh_table_setup(NEIGH_ARP_TABLE, &arp_tbl);
    dev_add_pack(&arp_packet_handler);
    register_pernet_subsys(&arp_net_ops);
    neigh_parms_sysctl_add(nullptr, &arp_tbl.parms, nullptr);
    register_netdevice_notifier(&arp_netdev_notifier);
    return 0;
}

}  // extern "C"
