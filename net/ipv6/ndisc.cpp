// Neighbour discovery: the IPv6 neighbour table "ndisc_cache" (key, hash,
// entry constructor, defaults and operation sets), the building and
// sending of solicitations, advertisements and redirects, the option
// parser, the multicast mapping, the receive side of solicitations,
// advertisements, router solicitations, router advertisements and
// redirects, the device events and the parameter sysctl hook.
#include <orvex/checksum.h>
#include <orvex/dst.h>
#include <orvex/err.h>
#include <orvex/if_packet.h>
#include <orvex/errno.h>
#include <orvex/ipv6_route.h>
#include <orvex/jiffies.h>
#include <orvex/inet_sock.h>
#include <orvex/ipv6_sock.h>
#include <orvex/ndisc.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/notifier.h>
#include <orvex/printk.h>
#include <orvex/ratelimit.h>
#include <orvex/rcupdate.h>
#include <orvex/rtnetlink.h>
#include <orvex/sched.h>
#include <orvex/skbuff.h>
#include <orvex/socket.h>
#include <orvex/string.h>

extern "C" void inet6_link_message_send(int event, inet6_device* idev);

namespace {

u32 ndisc_hash(const void* pkey, const net_device* dev, u32* rnd) {
    u32 w[4];
    memcpy(w, pkey, 16);
    return (w[0] ^ (u32)((unsigned long)dev >> 4)) * rnd[0] + w[1] * rnd[1] + w[2] * rnd[2] + w[3] * rnd[3];
}

bool ndisc_key_eq(const neighbour* n, const void* pkey) { return !memcmp(n->primary_key, pkey, 16); }

int ndisc_is_multicast(const void* pkey) { return *(const u8*)pkey == 0xff; }

bool ndisc_allow_add(const net_device* dev, netlink_ext_ack*) {
    inet6_device* idev = inet6_dev_peek(dev);
    if (!idev || idev->conf.disable_ipv6) {
        printk(KERN_WARNING "IPv6 is disabled on this device\n");
        return false;
    }
    return true;
}

int ndisc_entry_init(neighbour* n);
void ndisc_entry_solicit(neighbour* n, skbuff* skb);
void ndisc_unresolved_report(neighbour* n, skbuff* skb);
int pndisc_constructor(pneigh_entry* n);
void pndisc_destructor(pneigh_entry* n);
void pndisc_redo(skbuff* skb);

const neighbour_ops ndisc_generic_ops = {10, ndisc_entry_solicit, ndisc_unresolved_report, neigh_output_resolve,
                                         neigh_output_connected};
const neighbour_ops ndisc_hh_ops = {10, ndisc_entry_solicit, ndisc_unresolved_report, neigh_output_resolve,
                                    neigh_output_resolve};
const neighbour_ops ndisc_direct_ops = {10, nullptr, nullptr, neigh_output_direct, neigh_output_direct};

inline const in6_addr* key_of(const neighbour* n) { return (const in6_addr*)n->primary_key; }

bool addr_is_solicited_node(const in6_addr* a) {
    return a->s6_addr32[0] == 0xff020000u && !a->s6_addr32[1] && a->s6_addr32[2] == 1u && a->s6_addr[12] == 0xff;
}

int ndisc_entry_init(neighbour* n) {
    net_device* dev = n->dev;
    inet6_device* idev = inet6_dev_peek(dev);
    if (!idev) return -EINVAL;
    const in6_addr* addr = key_of(n);
    bool mc = ipv6_addr_is_multicast(addr);
    if (idev->nd_params) {
        neighbour_params* old = n->parms;
        refcount_inc(&idev->nd_params->refcnt);
        n->parms = idev->nd_params;
        neigh_parms_put(old);
    }
    n->type = mc ? 5 : 1;
    if (!dev->hdr_ops) {
        n->nud_state = NUD_NOARP;
        n->ops = &ndisc_direct_ops;
        n->output = neigh_output_direct;
        return 0;
    }
    if (mc) {
        n->nud_state = NUD_NOARP;
        ndisc_mc_map(addr, n->ha, dev, 1);
    } else if (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) {
        n->nud_state = NUD_NOARP;
        memcpy(n->ha, dev->dev_addr, dev->addr_len);
        if (dev->flags & IFF_LOOPBACK) n->type = 2;
    } else if (dev->flags & IFF_POINTOPOINT) {
        n->nud_state = NUD_NOARP;
        memcpy(n->ha, dev->broadcast, dev->addr_len);
    }
    n->ops = dev->hdr_ops->cache ? &ndisc_hh_ops : &ndisc_generic_ops;
    n->output = (n->nud_state & NUD_VALID) ? n->ops->connected_output : n->ops->output;
    return 0;
}

int pndisc_constructor(pneigh_entry* n) {
    if (!n->dev) return -EINVAL;
    in6_addr maddr;
    ipv6_solicited_node_addr((const in6_addr*)n->key, &maddr);
    return mld_dev_join(n->dev, &maddr);
}

void pndisc_destructor(pneigh_entry* n) {
    if (!n->dev) return;
    in6_addr maddr;
    ipv6_solicited_node_addr((const in6_addr*)n->key, &maddr);
    mld_dev_leave(n->dev, &maddr);
}

void ndisc_entry_solicit(neighbour* n, skbuff* skb) {
    net_device* dev = n->dev;
    const in6_addr* target = key_of(n);
    const in6_addr* saddr = nullptr;
    if (skb && skb->net_offset &&
        ipv6_addr_is_local_flags(dev_net(dev), &ipv6_hdr(skb)->saddr, dev, 1, IFA_F_TENTATIVE | IFA_F_OPTIMISTIC))
        saddr = &ipv6_hdr(skb)->saddr;
    int probes = atomic_read(&n->probes);
    int ucast = neigh_var(n->parms, NEIGH_VAR_UCAST_PROBES);
    if (probes < ucast) {
        ndisc_solicit_send(dev, target, target, saddr, 0);
    } else if (probes - ucast < neigh_var(n->parms, NEIGH_VAR_APP_PROBES)) {
        neigh_notify_app_probe(n);
    } else {
        in6_addr mcaddr;
        ipv6_solicited_node_addr(target, &mcaddr);
        ndisc_solicit_send(dev, target, &mcaddr, saddr, 0);
    }
}

void ndisc_unresolved_report(neighbour*, skbuff* skb) {
    dst_record* dst = skb_dst(skb);
    if (dst && dst->ops && dst->ops->link_failure) dst->ops->link_failure(skb);
    kfree_skb_reason(skb, SKB_DROP_REASON_NEIGH_FAILED);
}

// ---- building messages ----

skbuff* ndisc_buffer_alloc(net_device* dev, int len) {
    unsigned hlen = ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
    unsigned tlen = dev->needed_tailroom;
    skbuff* skb = skb_alloc(hlen + sizeof(ipv6hdr) + (unsigned)len + tlen, GFP_ATOMIC);
    if (!skb) return nullptr;
    skb->proto = 0x86DD;
    skb->dev = dev;
    skb_reserve_head(skb, hlen + sizeof(ipv6hdr));
    skb_reset_transport_header(skb);
    if (struct sock* sk = dev_net(dev)->ipv6.ndisc_sk) skb_set_owner_w(skb, sk);
    return skb;
}

u8* ndisc_fill_addr_option(u8* opt, int type, const void* data, const net_device* dev) {
    int space = ndisc_opt_addr_space(dev);
    int pad = dev->type == 32 ? 2 : 0;
    opt[0] = (u8)type;
    opt[1] = (u8)(space >> 3);
    memset(opt + 2, 0, (size_t)pad);
    memcpy(opt + 2 + pad, data, dev->addr_len);
    int fill = space - 2 - pad - dev->addr_len;
    if (fill > 0) memset(opt + 2 + pad + dev->addr_len, 0, (size_t)fill);
    return opt + space;
}

nd_msg* nd_msg_put(skbuff* skb, u8 type, const in6_addr* target, u32 word) {
    nd_msg* msg = (nd_msg*)skb_put(skb, sizeof(nd_msg));
    memset(msg, 0, sizeof(*msg));
    msg->type = type;
    msg->word = word;
    if (target) msg->target = *target;
    return msg;
}

}  // namespace

neighbour_table nd_tbl;

extern "C" void ipv6_solicited_node_addr(const in6_addr* addr, in6_addr* out) {
    memset(out, 0, sizeof(*out));
    out->s6_addr[0] = 0xff;
    out->s6_addr[1] = 0x02;
    out->s6_addr[11] = 1;
    out->s6_addr[12] = 0xff;
    memcpy(out->s6_addr + 13, addr->s6_addr + 13, 3);
}

extern "C" int ndisc_mc_map(const in6_addr* addr, u8* buf, net_device* dev, int dir) {
    switch (dev->type) {
    case 1:
    case 6:
    case 774:
        buf[0] = 0x33;
        buf[1] = 0x33;
        memcpy(buf + 2, addr->s6_addr + 12, 4);
        return 0;
    case 7: buf[0] = 0; return 0;
    case 32:
        buf[0] = 0;
        buf[1] = buf[2] = buf[3] = buf[4] = 0xff;
        buf[5] = (u8)(0x10 | (dev->broadcast[5] & 0xf));
        buf[6] = 0x60;
        buf[7] = 0x1b;
        buf[8] = dev->broadcast[8];
        buf[9] = dev->broadcast[9];
        memcpy(buf + 10, addr->s6_addr + 6, 10);
        return 0;
    case 778: {
        static const u8 zero4[4] = {};
        if (memcmp(dev->broadcast, zero4, 4)) {
            memcpy(buf, dev->broadcast, 4);
            return 0;
        }
        if (!addr->s6_addr32[0] && !addr->s6_addr32[1] && addr->s6_addr32[2] == 0x0000ffffu) {
            memcpy(buf, addr->s6_addr + 12, 4);
            return 0;
        }
        return -EINVAL;
    }
    default:
        if (dir) {
            memcpy(buf, dev->broadcast, dev->addr_len);
            return 0;
        }
        return -EINVAL;
    }
}

extern "C" dst_record* ipv6_icmp_entry_alloc(net_device* dev, ipv6_flow_key* fl6);

extern "C" void ndisc_send_skb(skbuff* skb, const in6_addr* daddr, const in6_addr* saddr) {
    net_device* dev = skb->dev;
    net* ns = dev_net(dev);
    u8 type = skb->data[0];
    if (!skb_dst(skb)) {
        ipv6_flow_key fl6;
        icmp6_flow_fill(&fl6, type, saddr, daddr, dev->ifindex);
        dst_record* dst = ipv6_icmp_entry_alloc(dev, &fl6);
        if (IS_ERR(dst)) {
            kfree_skb(skb);
            return;
        }
        skb_dst_set(skb, dst);
    }
    unsigned len = skb->len;
    u8* icmp = skb->data;
    put_unaligned_be16(0, icmp + 2);
    u16 c = csum_ipv6_magic(saddr->s6_addr32, daddr->s6_addr32, len, IPPROTO_ICMPV6, csum_partial(icmp, (int)len, 0));
    put_unaligned_be16(c, icmp + 2);
    inet6_device* idev = inet6_dev_peek(dev);
    skb_push(skb, sizeof(ipv6hdr));
    skb_reset_network_header(skb);
    ipv6hdr* h = ipv6_hdr(skb);
    u32 tclass = idev ? (u32)idev->conf.ndisc_tclass : 0;
    struct sock* sk = ns->ipv6.ndisc_sk;
    h->word0 = 0x60000000u | (tclass << 20);
    h->payload_len = (u16)len;
    h->nexthdr = IPPROTO_ICMPV6;
    h->hop_limit = sk ? (u8)inet6_sock_info_of(sk)->hop_limit : 255;
    h->saddr = *saddr;
    h->daddr = *daddr;
    skb->ignore_dont_frag = 1;
    ip6_stats_add(ns, idev, IP6_MIB_OUTREQUESTS, 1);
    int err = ipv6_local_out(ns, sk, skb);
    if (!err) {
        icmp6_msg_stats_add(ns, idev, 256 + type, 1);
        icmp6_stats_add(ns, idev, ICMP6_MIB_OUTMSGS, 1);
    }
}

extern "C" skbuff* ndisc_ns_create(net_device* dev, const in6_addr* target, const in6_addr* saddr, u64 nonce) {
    if (!saddr) return nullptr;
    bool inc_opt = dev->addr_len && !ipv6_addr_any(saddr);
    int len = (int)sizeof(nd_msg) + (inc_opt ? ndisc_opt_addr_space(dev) : 0) + (nonce ? 8 : 0);
    skbuff* skb = ndisc_buffer_alloc(dev, len);
    if (!skb) return nullptr;
    nd_msg_put(skb, NDISC_NEIGHBOUR_SOLICITATION, target, 0);
    if (inc_opt) ndisc_fill_addr_option((u8*)skb_put(skb, (unsigned)ndisc_opt_addr_space(dev)), ND_OPT_SOURCE_LL_ADDR,
                                        dev->dev_addr, dev);
    if (nonce) {
        u8* opt = (u8*)skb_put(skb, 8);
        opt[0] = ND_OPT_NONCE;
        opt[1] = 1;
        memcpy(opt + 2, &nonce, 6);  // the nonce's first six bytes in memory order
    }
    return skb;
}

extern "C" void ndisc_solicit_send(net_device* dev, const in6_addr* target, const in6_addr* daddr,
                                   const in6_addr* saddr, u64 nonce) {
    in6_addr own;
    if (!saddr) {
        if (ipv6_usable_linklocal(dev, &own, IFA_F_TENTATIVE | IFA_F_OPTIMISTIC)) return;
        saddr = &own;
    }
    skbuff* skb = ndisc_ns_create(dev, target, saddr, nonce);
    if (skb) ndisc_send_skb(skb, daddr, saddr);
}

extern "C" void ndisc_send_na(net_device* dev, const in6_addr* daddr, const in6_addr* target, bool router,
                              bool solicited, bool override, bool inc_opt) {
    net* ns = dev_net(dev);
    in6_addr src;
    inet6_address* ifp = inet6_addr_lookup(ns, target, dev, 1);
    if (ifp) {
        src = *target;
        if (ifp->flags & IFA_F_OPTIMISTIC) override = false;
        inet6_device* idev = ifp->owner_dev;
        if (idev && idev->conf.force_tllao) inc_opt = true;
        inet6_addr_release(ifp);
    } else if (ipv6_dev_get_saddr(ns, dev, daddr, ns->ipv6.ndisc_sk ? inet6_sock_info_of(ns->ipv6.ndisc_sk)->srcprefs : 0,
                                  &src)) {
        return;
    }
    if (!dev->addr_len) inc_opt = false;
    int len = (int)sizeof(nd_msg) + (inc_opt ? ndisc_opt_addr_space(dev) : 0);
    skbuff* skb = ndisc_buffer_alloc(dev, len);
    if (!skb) return;
    u32 flags = (router ? ND_NA_ROUTER : 0) | (solicited ? ND_NA_SOLICITED : 0) | (override ? ND_NA_OVERRIDE : 0);
    nd_msg_put(skb, NDISC_NEIGHBOUR_ADVERTISEMENT, target, flags);
    if (inc_opt) ndisc_fill_addr_option((u8*)skb_put(skb, (unsigned)ndisc_opt_addr_space(dev)), ND_OPT_TARGET_LL_ADDR,
                                        dev->dev_addr, dev);
    ndisc_send_skb(skb, daddr, &src);
}

extern "C" void ndisc_announce_all(net_device* dev) {
    inet6_device* idev = inet6_dev_hold_get(dev);
    if (!idev) return;
    in6_addr all_nodes{};
    all_nodes.s6_addr[0] = 0xff;
    all_nodes.s6_addr[1] = 0x02;
    all_nodes.s6_addr[15] = 1;
    // Collected first: sending may not run under the device's lock.
    in6_addr targets[16];
    int n = 0;
    spin_lock_bh(&idev->lock);
    inet6_address* ifp;
    list_for_each_entry(ifp, &idev->addresses, if_link) {
        if ((ifp->flags & IFA_F_TENTATIVE) && !(ifp->flags & IFA_F_OPTIMISTIC)) continue;
        if (n < 16) targets[n++] = ifp->address;
    }
    spin_unlock_bh(&idev->lock);
    bool router = idev->conf.forwarding;
    for (int i = 0; i < n; i++) ndisc_send_na(dev, &all_nodes, &targets[i], router, false, true, true);
    inet6_dev_release(idev);
}

extern "C" void ndisc_router_solicit_send(net_device* dev, const in6_addr* saddr, const in6_addr* daddr) {
    bool inc_opt = dev->addr_len != 0;
    int len = 8 + (inc_opt ? ndisc_opt_addr_space(dev) : 0);
    skbuff* skb = ndisc_buffer_alloc(dev, len);
    if (!skb) return;
    u8* p = (u8*)skb_put(skb, 8);
    memset(p, 0, 8);
    p[0] = NDISC_ROUTER_SOLICITATION;
    if (inc_opt)
        ndisc_fill_addr_option((u8*)skb_put(skb, (unsigned)ndisc_opt_addr_space(dev)), ND_OPT_SOURCE_LL_ADDR,
                               dev->dev_addr, dev);
    ndisc_send_skb(skb, daddr, saddr);
}

extern "C" void ndisc_redirect_send(skbuff* skb, const in6_addr* target) {
    net_device* dev = skb->dev;
    net* ns = dev_net(dev);
    const ipv6hdr* h = ipv6_hdr(skb);
    in6_addr saddr;
    if (ipv6_usable_linklocal(dev, &saddr, IFA_F_TENTATIVE | IFA_F_OPTIMISTIC)) return;
    if (!ipv6_addr_equal(&h->daddr, target) &&
        ipv6_addr_type(target) != (IPV6_ADDR_UNICAST | IPV6_ADDR_LINKLOCAL))
        return;
    ipv6_flow_key fl6;
    icmp6_flow_fill(&fl6, NDISC_REDIRECT, &saddr, &h->saddr, dev->ifindex);
    dst_record* dst = ip6_route_output_flags(ns, nullptr, &fl6, 0);
    if (dst->error || (((ipv6_route_entry*)dst)->flags & RTF_GATEWAY)) {
        dst_release(dst);
        return;
    }
    if (!ipv6_peer_allow(ns, &h->saddr)) {
        dst_release(dst);
        return;
    }
    u8 ha[MAX_ADDR_LEN];
    bool with_ha = false;
    int optlen = 0;
    if (dev->addr_len) {
        neighbour* n = neigh_find_entry(&nd_tbl, target, dev);
        if (!n) {
            dst_release(dst);
            return;
        }
        if (READ_ONCE(n->nud_state) & NUD_VALID) {
            neigh_ha_snapshot((char*)ha, n, dev);
            optlen += ndisc_opt_addr_space(dev);
            with_ha = true;
        }
        neigh_release_ref(n);
    }
    // The redirected packet, cut so that the message fits in 1280 bytes.
    int rd_len = 1280 - (int)sizeof(ipv6hdr) - 40 - optlen;
    if ((int)skb->len + 8 < rd_len) rd_len = (int)skb->len + 8;
    rd_len &= ~7;
    skbuff* buff = ndisc_buffer_alloc(dev, 40 + optlen + rd_len);
    if (!buff) {
        dst_release(dst);
        return;
    }
    u8* msg = (u8*)skb_put(buff, 40);
    memset(msg, 0, 40);
    msg[0] = NDISC_REDIRECT;
    memcpy(msg + 8, target->s6_addr, 16);
    memcpy(msg + 24, h->daddr.s6_addr, 16);
    if (with_ha) ndisc_fill_addr_option((u8*)skb_put(buff, (unsigned)optlen), ND_OPT_TARGET_LL_ADDR, ha, dev);
    if (rd_len) {
        u8* opt = (u8*)skb_put(buff, (unsigned)rd_len);
        memset(opt, 0, 8);
        opt[0] = ND_OPT_REDIRECT_HDR;
        opt[1] = (u8)(rd_len >> 3);
        if (skb_copy_bits(skb, (int)(skb_network_header(skb) - skb->data), opt + 8, rd_len - 8)) {
            kfree_skb(buff);
            dst_release(dst);
            return;
        }
    }
    skb_dst_set(buff, dst);
    ndisc_send_skb(buff, &h->saddr, &saddr);
}

// ---- options ----

namespace {

bool is_useropt(u8 type) {
    return type == ND_OPT_PREFIX_INFO || type == ND_OPT_RDNSS || type == ND_OPT_DNSSL || type == ND_OPT_6CO ||
           type == ND_OPT_CAPTIVE_PORTAL || type == ND_OPT_PREF64;
}

}  // namespace

extern "C" ndisc_options* ndisc_options_parse(net_device*, u8* opt, int opt_len, ndisc_options* ndopts) {
    if (!opt || opt_len < 0 || !ndopts) return nullptr;
    memset(ndopts, 0, sizeof(*ndopts));
    nd_opt_hdr* nd_opt = (nd_opt_hdr*)opt;
    while (opt_len) {
        if (opt_len < (int)sizeof(nd_opt_hdr)) return nullptr;
        int l = nd_opt->nd_opt_len << 3;
        if (opt_len < l || l == 0) return nullptr;
        u8 type = nd_opt->nd_opt_type;
        switch (type) {
        case ND_OPT_SOURCE_LL_ADDR:
        case ND_OPT_TARGET_LL_ADDR:
        case ND_OPT_MTU:
        case ND_OPT_NONCE:
        case ND_OPT_REDIRECT_HDR:
            if (!ndopts->nd_opt_array[type]) ndopts->nd_opt_array[type] = nd_opt;
            break;
        case ND_OPT_PREFIX_INFO:
            ndopts->nd_opts_pi_end = nd_opt;
            if (!ndopts->nd_opt_array[type]) ndopts->nd_opt_array[type] = nd_opt;
            break;
        default: break;
        }
        if (is_useropt(type)) {
            ndopts->nd_useropts_end = nd_opt;
            if (!ndopts->nd_useropts) ndopts->nd_useropts = nd_opt;
        }
        opt_len -= l;
        nd_opt = (nd_opt_hdr*)((u8*)nd_opt + l);
    }
    return ndopts;
}

extern "C" u8* ndisc_option_lladdr(nd_opt_hdr* p, net_device* dev) {
    u8* lladdr = (u8*)(p + 1);
    int lladdrlen = p->nd_opt_len << 3;
    if (lladdrlen != ndisc_opt_addr_space(dev)) return nullptr;
    return lladdr + (dev->type == 32 ? 2 : 0);
}

extern "C" void ndisc_entry_update(net_device*, neighbour* n, const u8* lladdr, u8 new_state, u32 flags, u8,
                                   ndisc_options*) {
    neigh_apply_update(n, lladdr, new_state, flags, 0);
}

// ---- receiving ----

namespace {

neighbour* nd_lookup(const in6_addr* addr, net_device* dev, bool create) {
    neighbour* n = neigh_find_entry(&nd_tbl, addr, dev);
    if (n || !create) return n;
    n = neigh_create_entry(&nd_tbl, addr, dev, true);
    return IS_ERR(n) ? nullptr : n;
}

constinit const in6_addr all_nodes_addr = [] {
    in6_addr a{};
    a.s6_addr[0] = 0xff;
    a.s6_addr[1] = 0x02;
    a.s6_addr[15] = 1;
    return a;
}();

drop_reason ndisc_receive_ns(skbuff* skb) {
    nd_msg* msg = (nd_msg*)skb_transport_header(skb);
    const in6_addr* saddr = &ipv6_hdr(skb)->saddr;
    const in6_addr* daddr = &ipv6_hdr(skb)->daddr;
    net_device* dev = skb->dev;
    net* ns = dev_net(dev);
    if (skb->len < sizeof(nd_msg)) return SKB_DROP_REASON_PKT_TOO_SMALL;
    int ndoptlen = (int)skb->len - (int)sizeof(nd_msg);
    if (ipv6_addr_is_multicast(&msg->target)) return SKB_DROP_REASON_NOT_SPECIFIED;
    bool dad = ipv6_addr_any(saddr);
    if (dad && !addr_is_solicited_node(daddr)) return SKB_DROP_REASON_NOT_SPECIFIED;
    ndisc_options ndopts;
    if (!ndisc_options_parse(dev, msg->opt, ndoptlen, &ndopts)) return SKB_DROP_REASON_IPV6_NDISC_BAD_OPTIONS;
    u8* lladdr = nullptr;
    if (ndopts.nd_opts_src_lladdr) {
        lladdr = ndisc_option_lladdr(ndopts.nd_opts_src_lladdr, dev);
        if (!lladdr || dad) return SKB_DROP_REASON_NOT_SPECIFIED;
    }
    u64 nonce = 0;
    if (ndopts.nd_opts_nonce && ndopts.nd_opts_nonce->nd_opt_len == 1)
        memcpy(&nonce, (u8*)(ndopts.nd_opts_nonce + 1), 6);
    bool inc = ipv6_addr_is_multicast(daddr);
    inet6_address* ifp = inet6_addr_lookup(ns, &msg->target, dev, 1);
    inet6_device* idev;
    bool is_router;
    if (ifp) {
        if (ifp->flags & (IFA_F_TENTATIVE | IFA_F_OPTIMISTIC)) {
            if (dad) {
                if (nonce != 0 && ifp->dad_tag == nonce) {
                    // Our own probe looped back.
                    inet6_addr_release(ifp);
                    return SKB_DROP_REASON_NOT_SPECIFIED;
                }
                dad_conflict_detected(skb, ifp);
                inet6_addr_release(ifp);
                return SKB_DROP_REASON_NOT_SPECIFIED;
            }
            if (!(ifp->flags & IFA_F_OPTIMISTIC)) {
                inet6_addr_release(ifp);
                return SKB_DROP_REASON_NOT_SPECIFIED;
            }
        }
        idev = ifp->owner_dev;
        is_router = idev->conf.forwarding;
    } else {
        idev = inet6_dev_peek(dev);
        if (!idev) return SKB_DROP_REASON_NOT_SPECIFIED;
        pneigh_entry* pn = nullptr;
        bool proxied = false;
        if (idev->conf.forwarding && (idev->conf.proxy_ndp || ns->ipv6.devconf_all->proxy_ndp)) {
            pn = pneigh_find(&nd_tbl, ns, &msg->target, dev);
            proxied = pn != nullptr;
        }
        if (!proxied) return SKB_DROP_REASON_IPV6_NDISC_NS_OTHERHOST;
        is_router = pn->flags & NTF_ROUTER;
        if (skb->pkttype != PACKET_HOST && inc && !(NEIGH_CB(skb)->flags & LOCALLY_ENQUEUED) &&
            neigh_var(idev->nd_params ? idev->nd_params : &nd_tbl.parms, NEIGH_VAR_PROXY_DELAY) != 0) {
            skbuff* n = skb_clone(skb, GFP_ATOMIC);
            if (n) neigh_proxy_queue_delayed(&nd_tbl, idev->nd_params ? idev->nd_params : &nd_tbl.parms, n);
            return SKB_DROP_REASON_NOT_SPECIFIED;
        }
    }
    drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;
    if (dad) {
        ndisc_send_na(dev, &all_nodes_addr, &msg->target, is_router, false, ifp != nullptr, true);
    } else {
        if (inc)
            NEIGH_CACHE_STAT_INC(&nd_tbl, rcv_probes_mcast);
        else
            NEIGH_CACHE_STAT_INC(&nd_tbl, rcv_probes_ucast);
        neighbour* n = nd_lookup(saddr, dev, !inc || lladdr || !dev->addr_len);
        if (n)
            ndisc_entry_update(dev, n, lladdr, NUD_STALE, NEIGH_UPDATE_F_WEAK_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE,
                               NDISC_NEIGHBOUR_SOLICITATION, &ndopts);
        if (n || !dev->hdr_ops) {
            ndisc_send_na(dev, saddr, &msg->target, is_router, true, ifp != nullptr && inc, inc);
            reason = SKB_CONSUMED;
        }
        if (n) neigh_release_ref(n);
    }
    if (ifp) inet6_addr_release(ifp);
    return reason;
}

drop_reason ndisc_recv_na(skbuff* skb) {
    nd_msg* msg = (nd_msg*)skb_transport_header(skb);
    const in6_addr* saddr = &ipv6_hdr(skb)->saddr;
    const in6_addr* daddr = &ipv6_hdr(skb)->daddr;
    net_device* dev = skb->dev;
    net* ns = dev_net(dev);
    inet6_device* idev = inet6_dev_peek(dev);
    if (skb->len < sizeof(nd_msg)) return SKB_DROP_REASON_PKT_TOO_SMALL;
    int ndoptlen = (int)skb->len - (int)sizeof(nd_msg);
    if (ipv6_addr_is_multicast(&msg->target)) return SKB_DROP_REASON_NOT_SPECIFIED;
    u32 flags = msg->word;
    bool solicited = flags & ND_NA_SOLICITED;
    if (ipv6_addr_is_multicast(daddr) && solicited) return SKB_DROP_REASON_NOT_SPECIFIED;
    if (!solicited && idev && idev->conf.drop_unsolicited_na) return SKB_DROP_REASON_NOT_SPECIFIED;
    ndisc_options ndopts;
    if (!ndisc_options_parse(dev, msg->opt, ndoptlen, &ndopts)) return SKB_DROP_REASON_IPV6_NDISC_BAD_OPTIONS;
    u8* lladdr = nullptr;
    if (ndopts.nd_opts_tgt_lladdr) {
        lladdr = ndisc_option_lladdr(ndopts.nd_opts_tgt_lladdr, dev);
        if (!lladdr) return SKB_DROP_REASON_NOT_SPECIFIED;
    }
    inet6_address* ifp = inet6_addr_lookup(ns, &msg->target, dev, 1);
    if (ifp) {
        if (skb->pkttype != PACKET_LOOPBACK) {
            if (ifp->flags & IFA_F_TENTATIVE) {
                dad_conflict_detected(skb, ifp);
            } else if (net_ratelimit()) {
                u8 src_ll[6] = {};
                if (lladdr && dev->addr_len >= 6) memcpy(src_ll, lladdr, 6);
                printk(KERN_WARNING "ICMPv6: NA: %pM advertised our address %pI6c on %s!\n", src_ll, &ifp->address,
                       dev->name);
            }
        }
        inet6_addr_release(ifp);
        return SKB_DROP_REASON_NOT_SPECIFIED;
    }
    u8 new_state = solicited ? NUD_REACHABLE : NUD_STALE;
    neighbour* n = neigh_find_entry(&nd_tbl, &msg->target, dev);
    if (!n && lladdr && idev && idev->conf.forwarding) {
        int untracked = idev->conf.accept_untracked_na;
        if (untracked == 1 || (untracked == 2 && ipv6_chk_prefix(saddr, dev))) {
            n = nd_lookup(&msg->target, dev, true);
            new_state = NUD_STALE;
        }
    }
    if (!n) return SKB_DROP_REASON_NOT_SPECIFIED;
    drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;
    if (!(n->nud_state & NUD_FAILED)) {
        bool keep = lladdr && !memcmp(lladdr, dev->dev_addr, dev->addr_len) &&
                    ns->ipv6.devconf_all->forwarding && ns->ipv6.devconf_all->proxy_ndp &&
                    pneigh_find(&nd_tbl, ns, &msg->target, dev);
        if (!keep) {
            u32 uf = NEIGH_UPDATE_F_WEAK_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE_ISROUTER;
            if (flags & ND_NA_OVERRIDE) uf |= NEIGH_UPDATE_F_OVERRIDE;
            if (flags & ND_NA_ROUTER) uf |= NEIGH_UPDATE_F_ISROUTER;
            ndisc_entry_update(dev, n, lladdr, new_state, uf, NDISC_NEIGHBOUR_ADVERTISEMENT, &ndopts);
            reason = SKB_CONSUMED;
        }
    }
    neigh_release_ref(n);
    return reason;
}

drop_reason ndisc_recv_rs(skbuff* skb) {
    net_device* dev = skb->dev;
    const in6_addr* saddr = &ipv6_hdr(skb)->saddr;
    if (skb->len < 8) return SKB_DROP_REASON_PKT_TOO_SMALL;
    inet6_device* idev = inet6_dev_peek(dev);
    if (!idev) {
        if (net_ratelimit()) printk(KERN_ERR "ICMPv6: RS: can't find in6 device\n");
        return SKB_DROP_REASON_NOT_SPECIFIED;
    }
    if (!idev->conf.forwarding || ipv6_addr_any(saddr)) return SKB_DROP_REASON_NOT_SPECIFIED;
    ndisc_options ndopts;
    if (!ndisc_options_parse(dev, skb->data + 8, (int)skb->len - 8, &ndopts))
        return SKB_DROP_REASON_IPV6_NDISC_BAD_OPTIONS;
    u8* lladdr = nullptr;
    if (ndopts.nd_opts_src_lladdr) {
        lladdr = ndisc_option_lladdr(ndopts.nd_opts_src_lladdr, dev);
        if (!lladdr) return SKB_DROP_REASON_NOT_SPECIFIED;
    }
    neighbour* n = nd_lookup(saddr, dev, true);
    if (!n) return SKB_DROP_REASON_NOT_SPECIFIED;
    ndisc_entry_update(dev, n, lladdr, NUD_STALE,
                       NEIGH_UPDATE_F_WEAK_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE_ISROUTER,
                       NDISC_ROUTER_SOLICITATION, &ndopts);
    neigh_release_ref(n);
    return SKB_CONSUMED;
}

// The advertising router as this device's default router: its route is
// added, kept with a fresh lifetime, or deleted (lifetime 0 or a changed
// metric); the held route is left in *out.
drop_reason ra_default_router(skbuff* skb, inet6_device* idev, u32 lifetime, fib6_route** out) {
    net_device* dev = skb->dev;
    net* ns = dev_net(dev);
    const in6_addr* router = &ipv6_hdr(skb)->saddr;
    fib6_route* rt = ipv6_default_router_find(ns, router, dev);
    if (rt && (!lifetime || rt->metric != idev->conf.ra_defrtr_metric)) {
        fib6_route_delete(ns, rt, false);
        rt = nullptr;
    }
    if (!rt && lifetime) {
        rt = ipv6_default_router_add(ns, router, dev, 0, idev->conf.ra_defrtr_metric, lifetime);
        if (!rt) {
            if (net_ratelimit()) printk(KERN_ERR "ICMPv6: RA: %s failed to add default route\n", "ndisc_router_discovery");
            return SKB_DROP_REASON_NOT_SPECIFIED;
        }
    }
    if (!rt) return SKB_CONSUMED;
    neighbour* n = nd_lookup(router, dev, true);
    if (!n) {
        if (net_ratelimit())
            printk(KERN_ERR "ICMPv6: RA: %s got default router without neighbour\n", "ndisc_router_discovery");
        fib6_route_release(rt);
        return SKB_DROP_REASON_NOT_SPECIFIED;
    }
    n->flags |= NTF_ROUTER;
    neigh_release_ref(n);
    if ((rt->flags >> 27) & 3) {
        // This system advertises medium preference only.
        rt->flags &= ~(3u << 27);
        ipv6_route_notify_replace(ns, rt, nullptr);
    }
    fib6_route_table* t = rt->table;
    spin_lock_bh(&t->lock);
    rt->expires = jiffies + (unsigned long)lifetime * 1000;
    rt->flags |= RTF_EXPIRES;
    fib6_gc_list_add(rt);
    spin_unlock_bh(&t->lock);
    fib6_gc_force_start(ns);
    *out = rt;
    return SKB_CONSUMED;
}

// Router advertisements: the router's entry and the link parameters, the
// default route, prefixes, the MTU option and user options.
drop_reason ndisc_router_discovery(skbuff* skb) {
    net_device* dev = skb->dev;
    const ipv6hdr* h = ipv6_hdr(skb);
    if (!(ipv6_addr_type(&h->saddr) & IPV6_ADDR_LINKLOCAL)) return SKB_DROP_REASON_NOT_SPECIFIED;
    if (skb->len < sizeof(ra_msg)) return SKB_DROP_REASON_PKT_TOO_SMALL;
    if (skb->nd_node_type == 1) return SKB_DROP_REASON_NOT_SPECIFIED;
    inet6_device* idev = inet6_dev_peek(dev);
    if (!idev) {
        if (net_ratelimit()) printk(KERN_ERR "ICMPv6: RA: can't find inet6 device for %s\n", dev->name);
        return SKB_DROP_REASON_NOT_SPECIFIED;
    }
    ra_msg* ra = (ra_msg*)skb->data;
    ndisc_options ndopts;
    if (!ndisc_options_parse(dev, skb->data + sizeof(ra_msg), (int)skb->len - (int)sizeof(ra_msg), &ndopts))
        return SKB_DROP_REASON_IPV6_NDISC_BAD_OPTIONS;
    bool accept = idev->conf.forwarding ? idev->conf.accept_ra == 2 : idev->conf.accept_ra != 0;
    bool notify = false;
    fib6_route* defrtr = nullptr;
    if (accept && skb->nd_node_type != 2) {
        spin_lock_bh(&idev->lock);
        u32 old = idev->link_flags;
        if (idev->link_flags & IF6_RS_SENT) idev->link_flags |= IF6_RA_SEEN;
        idev->link_flags &= ~(IF6_RA_MANAGED | IF6_RA_OTHERCONF);
        if (ra->flags & 0x80) idev->link_flags |= IF6_RA_MANAGED;
        if (ra->flags & 0x40) idev->link_flags |= IF6_RA_OTHERCONF;
        notify = old != idev->link_flags;
        spin_unlock_bh(&idev->lock);
        u32 lifetime = ra->router_lifetime;
        bool own_source = ipv6_chk_addr(dev_net(dev), &h->saddr,
                                        (ipv6_addr_type(&h->saddr) & IPV6_ADDR_LINKLOCAL) ? dev : nullptr, 0);
        if (idev->conf.accept_ra_defrtr && !(lifetime && (int)lifetime < idev->conf.accept_ra_min_lft) &&
            (idev->conf.accept_ra_from_local || !own_source)) {
            drop_reason r = ra_default_router(skb, idev, lifetime, &defrtr);
            if (r != SKB_CONSUMED) {
                if (notify) inet6_link_message_send(RTM_NEWLINK, idev);
                return r;
            }
            if (ra->hop_limit && idev->conf.accept_ra_min_hop_limit < 256 &&
                ra->hop_limit >= idev->conf.accept_ra_min_hop_limit) {
                idev->conf.hop_limit = ra->hop_limit;
                if (defrtr) fib6_route_set_metric(defrtr, RTAX_HOPLIMIT, ra->hop_limit);
            }
        }
        neighbour_params* p = idev->nd_params;
        if (p) {
            u32 rtime = ra->retrans_timer;
            if (rtime && rtime < 2147483000u) {
                unsigned long t = rtime < 10 ? 10 : rtime;
                neigh_var_set(p, NEIGH_VAR_RETRANS_TIME, (int)t);
                idev->updated = jiffies;
                notify = true;
            }
            u32 reach = ra->reachable_time;
            if (reach && reach < 715827000u) {
                int t = reach < 100 ? 100 : (int)reach;
                if (t != neigh_var(p, NEIGH_VAR_BASE_REACHABLE_TIME)) {
                    neigh_var_set(p, NEIGH_VAR_BASE_REACHABLE_TIME, t);
                    neigh_var_set(p, NEIGH_VAR_GC_STALETIME, 3 * t);
                    p->reachable_time = (int)neigh_random_reach_time((unsigned long)t);
                    idev->updated = jiffies;
                    notify = true;
                }
            }
        }
    }
    neighbour* n = nd_lookup(&h->saddr, dev, true);
    if (n) {
        u8* lladdr = nullptr;
        if (ndopts.nd_opts_src_lladdr) {
            lladdr = ndisc_option_lladdr(ndopts.nd_opts_src_lladdr, dev);
            if (!lladdr) {
                neigh_release_ref(n);
                if (notify) inet6_link_message_send(RTM_NEWLINK, idev);
                return SKB_DROP_REASON_NOT_SPECIFIED;
            }
        }
        ndisc_entry_update(dev, n, lladdr, NUD_STALE,
                           NEIGH_UPDATE_F_WEAK_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE |
                               NEIGH_UPDATE_F_OVERRIDE_ISROUTER | NEIGH_UPDATE_F_ISROUTER,
                           NDISC_ROUTER_ADVERTISEMENT, &ndopts);
        neigh_release_ref(n);
    }
    if (accept && skb->nd_node_type != 2 && idev->conf.accept_ra_pinfo && ndopts.nd_opts_pi) {
        // Every prefix option, in order.
        for (nd_opt_hdr* p = ndopts.nd_opts_pi; p && p <= ndopts.nd_opts_pi_end;
             p = (nd_opt_hdr*)((u8*)p + (p->nd_opt_len << 3))) {
            if (p->nd_opt_type != ND_OPT_PREFIX_INFO) continue;
            addrconf_prefix_option(dev, (u8*)p, p->nd_opt_len << 3, ndopts.nd_opts_src_lladdr != nullptr);
        }
    }
    if (accept && skb->nd_node_type != 2 && idev->conf.accept_ra_mtu && ndopts.nd_opts_mtu) {
        u32 mtu = get_unaligned_be32((u8*)ndopts.nd_opts_mtu + 4);
        if (mtu != idev->last_ra_mtu) {
            idev->last_ra_mtu = mtu;
            notify = true;
        }
        if (mtu >= 1280 && mtu <= dev->mtu && (int)mtu != idev->conf.mtu) {
            if (defrtr) fib6_route_set_metric(defrtr, RTAX_MTU, mtu);
            ipv6_device_mtu_change(dev, mtu);
            idev->conf.mtu = (int)mtu;
        }
    }
    if (notify) inet6_link_message_send(RTM_NEWLINK, idev);
    if (defrtr) fib6_route_release(defrtr);
    return SKB_CONSUMED;
}

drop_reason ndisc_recv_redirect(skbuff* skb) {
    const ipv6hdr* h = ipv6_hdr(skb);
    if (skb->nd_node_type != 0 && skb->nd_node_type != 3) return SKB_DROP_REASON_NOT_SPECIFIED;
    if (!(ipv6_addr_type(&h->saddr) & IPV6_ADDR_LINKLOCAL)) return SKB_DROP_REASON_NOT_SPECIFIED;
    if (skb->len < 40) return SKB_DROP_REASON_PKT_TOO_SMALL;
    ndisc_options ndopts;
    if (!ndisc_options_parse(skb->dev, skb->data + 40, (int)skb->len - 40, &ndopts))
        return SKB_DROP_REASON_IPV6_NDISC_BAD_OPTIONS;
    nd_opt_hdr* rh = ndopts.nd_opts_rh;
    if (!rh) {
        ipv6_redirect_bare(skb, dev_net(skb->dev), skb->dev->ifindex);
        return SKB_DROP_REASON_NOT_SPECIFIED;
    }
    // The quoted packet behind the option's 8-byte head goes to its
    // protocol's error handler, which finds the route to change.
    u8* quoted = (u8*)rh + 8;
    if (quoted > skb_tail_pointer(skb) || !pskb_pull(skb, (unsigned)(quoted - skb->data)))
        return SKB_DROP_REASON_PKT_TOO_SMALL;
    return (drop_reason)icmp6_deliver_error(skb, NDISC_REDIRECT, 0, 0);
}

}  // namespace

extern "C" int ndisc_receive(skbuff* skb) {
    net_device* dev = skb->dev;
    inet6_device* idev = inet6_dev_peek(dev);
    if (!idev) return SKB_DROP_REASON_IPV6_NDISC_FRAG;
    if ((IP6CB(skb)->flags & IP6SKB_FRAGMENTED) && idev->conf.suppress_frag_ndisc) {
        if (net_ratelimit())
            printk(KERN_WARNING
                   "ICMPv6: Received fragmented ndisc packet. Carefully consider disabling suppress_frag_ndisc.\n");
        return SKB_DROP_REASON_IPV6_NDISC_FRAG;
    }
    if (skb_linearize(skb)) return SKB_DROP_REASON_NOMEM;
    skb_reset_transport_header(skb);
    const u8* msg = skb->data;
    if (ipv6_hdr(skb)->hop_limit != 255) return SKB_DROP_REASON_IPV6_NDISC_HOP_LIMIT;
    if (msg[1] != 0) return SKB_DROP_REASON_IPV6_NDISC_BAD_CODE;
    switch (msg[0]) {
    case NDISC_NEIGHBOUR_SOLICITATION:
        memset(NEIGH_CB(skb), 0, sizeof(neigh_proxy_cb));
        return ndisc_receive_ns(skb);
    case NDISC_NEIGHBOUR_ADVERTISEMENT: return ndisc_recv_na(skb);
    case NDISC_ROUTER_SOLICITATION: return ndisc_recv_rs(skb);
    case NDISC_ROUTER_ADVERTISEMENT: return ndisc_router_discovery(skb);
    case NDISC_REDIRECT: return ndisc_recv_redirect(skb);
    default: return SKB_DROP_REASON_NOT_SPECIFIED;
    }
}

namespace {

void pndisc_redo(skbuff* skb) {
    skb_reset_transport_header(skb);
    ndisc_receive_ns(skb);
    kfree_skb(skb);
}

}  // namespace

// ---- device events ----

namespace {

bool evict_nocarrier(net_device* dev) {
    inet6_device* idev = inet6_dev_peek(dev);
    if (!idev) return true;
    return idev->conf.ndisc_evict_nocarrier && dev_net(dev)->ipv6.devconf_all->ndisc_evict_nocarrier;
}

bool notify_on_up(net_device* dev) {
    inet6_device* idev = inet6_dev_peek(dev);
    return (idev && idev->conf.ndisc_notify) || dev_net(dev)->ipv6.devconf_all->ndisc_notify;
}

int ndisc_dev_event(notifier_entry*, unsigned long event, void* ptr) {
    net_device* dev = netdev_notifier_info_to_dev(ptr);
    net* ns = dev_net(dev);
    switch (event) {
    case NETDEV_CHANGEADDR:
        neigh_flush_device_entries(&nd_tbl, dev);
        fib6_gc_run(0, ns, false);
        [[fallthrough]];
    case NETDEV_UP:
        if (notify_on_up(dev)) ndisc_announce_all(dev);
        break;
    case NETDEV_CHANGE:
        if (!netif_carrier_ok(dev) && evict_nocarrier(dev)) neigh_device_carrier_lost(&nd_tbl, dev);
        break;
    case NETDEV_DOWN:
        neigh_device_down(&nd_tbl, dev);
        fib6_gc_run(0, ns, false);
        break;
    case NETDEV_NOTIFY_PEERS: ndisc_announce_all(dev); break;
    default: break;
    }
    return NOTIFY_DONE;
}

notifier_entry ndisc_netdev_notifier = {ndisc_dev_event, nullptr, 0};

// The deprecation warning's state, one for the system.
char warn_comm[16];
int warn_count;
DEFINE_SPINLOCK(warn_lock);

void ndisc_warn_deprecated(const ctl_table* t, const net_device* dev) {
    const char* comm = current->comm;
    spin_lock(&warn_lock);
    bool warn = warn_count < 5 && strcmp(warn_comm, comm);
    if (warn) {
        strscpy(warn_comm, comm, sizeof(warn_comm));
        warn_count++;
    }
    spin_unlock(&warn_lock);
    if (!warn) return;
    const char* dname = dev ? dev->name : "default";
    printk(KERN_WARNING
           "ICMPv6: process `%s' is using deprecated sysctl (%s) net.ipv6.neigh.%s.%s - use "
           "net.ipv6.neigh.%s.%s_ms instead\n",
           comm, "syscall", dname, t->procname, dname, t->procname);
}

}  // namespace

extern "C" int ndisc_param_sysctl_hook(const ctl_table* t, int write, void* buffer, size_t* lenp, s64* ppos) {
    net_device* dev = (net_device*)t->extra1;
    const char* name = t->procname;
    if (!strcmp(name, "retrans_time") || !strcmp(name, "base_reachable_time")) ndisc_warn_deprecated(t, dev);
    int ret;
    if (!strcmp(name, "retrans_time"))
        ret = neigh_sysctl_int(t, write, buffer, lenp, ppos);
    else if (!strcmp(name, "base_reachable_time"))
        ret = neigh_sysctl_jiffies(t, write, buffer, lenp, ppos);
    else if (!strcmp(name, "retrans_time_ms") || !strcmp(name, "base_reachable_time_ms"))
        ret = neigh_sysctl_ms_jiffies(t, write, buffer, lenp, ppos);
    else
        ret = -1;
    if (write && ret == 0 && dev) {
        inet6_device* idev = inet6_dev_peek(dev);
        neighbour_params* p = (neighbour_params*)t->extra2;
        if (idev && p) {
            if (!strncmp(name, "base_reachable_time", 19))
                p->reachable_time =
                    (int)neigh_random_reach_time((unsigned long)neigh_var(p, NEIGH_VAR_BASE_REACHABLE_TIME));
            WRITE_ONCE(idev->updated, jiffies);
            inet6_link_message_send(RTM_NEWLINK, idev);
        }
    }
    return ret;
}

// ---- the control socket of each namespace ----

extern "C" int ndisc_net_init(net* ns) {
    struct sock* sk;
    int err = inet_ctl_sock_make(&sk, AF_INET6, SOCK_RAW, IPPROTO_ICMPV6, ns);
    if (err < 0) {
        pr_err_ratelimited("ICMPv6: NDISC: Failed to initialize the control socket (err %d)\n", err);
        return err;
    }
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    np->hop_limit = 255;
    np->mc_loop = 0;
    ns->ipv6.ndisc_sk = sk;
    return 0;
}

extern "C" void ndisc_net_exit(net* ns) {
    struct sock* sk = ns->ipv6.ndisc_sk;
    ns->ipv6.ndisc_sk = nullptr;
    if (sk && sk->sk_socket) sock_release(sk->sk_socket);
}

namespace {
pernet_operations ndisc_net_ops = {{}, ndisc_net_init, ndisc_net_exit, nullptr};
}

extern "C" int ndisc_start() {
    int err = register_pernet_subsys(&ndisc_net_ops);
    if (err) return err;
    nd_tbl.family = 10;
    nd_tbl.key_len = 16;
    nd_tbl.protocol = 0x86DD;
    nd_tbl.hash = ndisc_hash;
    nd_tbl.key_eq = ndisc_key_eq;
    nd_tbl.constructor = ndisc_entry_init;
    nd_tbl.pconstructor = pndisc_constructor;
    nd_tbl.pdestructor = pndisc_destructor;
    nd_tbl.proxy_redo = pndisc_redo;
    nd_tbl.is_multicast = ndisc_is_multicast;
    nd_tbl.allow_add = ndisc_allow_add;
    nd_tbl.id = "ndisc_cache";
    neighbour_params* p = &nd_tbl.parms;
    p->reachable_time = 30000;
    p->data[NEIGH_VAR_MCAST_PROBES] = 3;
    p->data[NEIGH_VAR_UCAST_PROBES] = 3;
    p->data[NEIGH_VAR_APP_PROBES] = 0;
    p->data[NEIGH_VAR_MCAST_REPROBES] = 0;
    p->data[NEIGH_VAR_RETRANS_TIME] = 1000;
    p->data[NEIGH_VAR_BASE_REACHABLE_TIME] = 30000;
    p->data[NEIGH_VAR_DELAY_PROBE_TIME] = 5000;
    p->data[NEIGH_VAR_INTERVAL_PROBE_TIME_MS] = 5000;
    p->data[NEIGH_VAR_GC_STALETIME] = 60000;
    p->data[NEIGH_VAR_QUEUE_LEN_BYTES] = 180224;
    p->data[NEIGH_VAR_PROXY_QLEN] = 64;
    p->data[NEIGH_VAR_ANYCAST_DELAY] = 1000;
    p->data[NEIGH_VAR_PROXY_DELAY] = 800;
    p->data[NEIGH_VAR_LOCKTIME] = 0;
    nd_tbl.gc_interval = 30000;
    nd_tbl.gc_thresh1 = 128;
    nd_tbl.gc_thresh2 = 512;
    nd_tbl.gc_thresh3 = 1024;
    neigh_table_setup(NEIGH_ND_TABLE, &nd_tbl);
    err = neigh_parms_sysctl_add(nullptr, &nd_tbl.parms, ndisc_param_sysctl_hook);
    if (err) unregister_pernet_subsys(&ndisc_net_ops);
    return err;
}

extern "C" int ndisc_start_events() { return register_netdevice_notifier(&ndisc_netdev_notifier); }

extern "C" void ndisc_stop_events() { unregister_netdevice_notifier(&ndisc_netdev_notifier); }

// The table's default settings leave /proc/sys; the table itself, set up
// once in the neighbour layer's fixed slots, stays empty.
extern "C" void ndisc_cleanup() {
    neigh_parms_sysctl_remove(&nd_tbl.parms);
    unregister_pernet_subsys(&ndisc_net_ops);
}
