// ICMPv6: received messages checked and dispatched by type, echo requests
// answered, errors handed to the protocol that sent the offending packet
// and to raw sockets, errors sent on behalf of the stack with their rate
// limits, the conversion of errors to socket error numbers and the
// "net/ipv6/icmp" settings.
#include <orvex/checksum.h>
#include <orvex/dst.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/if_packet.h>
#include <orvex/ipv6_route.h>
#include <orvex/ipv6_sock.h>
#include <orvex/jiffies.h>
#include <orvex/ndisc.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/skbuff.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/sysctl.h>

extern "C" {
int echo_sock_deliver_reply(skbuff* skb);
void echo_sock_deliver_error(skbuff* skb, int offset, u32 info);
}

namespace {

constexpr unsigned kMaxQuoted = 1280 - sizeof(ipv6hdr) - 8;  // 1232

net* skb_net6(const skbuff* skb) { return dev_net(skb->dev); }

u16 icmp6_csum(const ipv6hdr* h, const skbuff* skb, int off, int len) {
    u32 sum = skb_checksum(skb, off, len, 0);
    return csum_ipv6_magic(h->saddr.s6_addr32, h->daddr.s6_addr32, (u32)len, IPPROTO_ICMPV6, sum);
}

bool type_rate_limited(net* ns, u8 type) {
    if (type > 127) return false;
    return (ns->ipv6.sysctl.icmpv6_ratemask[type / 32] >> (type % 32)) & 1;
}

// The per-destination limit: one message per "ratelimit" interval for
// each destination, loopback output always passing.
struct peer_stamp {
    in6_addr addr;
    unsigned long last;
};
constexpr int kPeerSlots = 64;
peer_stamp peer_stamps[kPeerSlots];
DEFINE_SPINLOCK(peer_lock);

bool icmp6_peer_allow(net* ns, u8 type, const ipv6_flow_key* fl6, dst_record* dst) {
    if (!type_rate_limited(ns, type)) return true;
    if (dst->dev && (dst->dev->flags & IFF_LOOPBACK)) return true;
    int tmo = ns->ipv6.sysctl.icmpv6_time;
    if (!tmo) return true;
    u32 h = fl6->daddr.s6_addr32[0] ^ fl6->daddr.s6_addr32[1] ^ fl6->daddr.s6_addr32[2] ^ fl6->daddr.s6_addr32[3];
    h ^= h >> 16;
    peer_stamp* p = &peer_stamps[h % kPeerSlots];
    bool ok;
    spin_lock_bh(&peer_lock);
    if (!ipv6_addr_equal(&p->addr, &fl6->daddr) || time_after_eq(jiffies, p->last + (unsigned long)tmo)) {
        p->addr = fl6->daddr;
        p->last = jiffies;
        ok = true;
    } else {
        ok = false;
    }
    spin_unlock_bh(&peer_lock);
    if (!ok) icmp6_stats_add(ns, inet6_dev_peek(dst->dev), ICMP6_MIB_RATELIMITHOST, 1);
    return ok;
}

// Builds and sends one ICMPv6 message: the 8-byte header, then len bytes
// of src from off.
void icmp6_emit(net* ns, ipv6_flow_key* fl6, const u8 hdr[8], const skbuff* src, int off, int len, int hlimit,
                u8 tclass, bool limit, u8 type) {
    dst_record* dst = ipv6_dst_lookup_flow(ns, nullptr, fl6, nullptr);
    if (IS_ERR(dst)) return;
    if (limit && !icmp6_peer_allow(ns, type, fl6, dst)) {
        dst_release(dst);
        return;
    }
    inet6_device* idev = inet6_dev_peek(dst->dev);
    if (hlimit < 0) hlimit = ipv6_addr_is_multicast(&fl6->daddr) ? 1 : ipv6_dst_hoplimit(dst);
    unsigned hh = ((dst->dev->hard_header_len + dst->dev->needed_headroom) & ~15u) + 16;
    skbuff* skb = skb_alloc(hh + sizeof(ipv6hdr) + 8 + (unsigned)len, GFP_ATOMIC);
    if (!skb) {
        icmp6_stats_add(ns, idev, ICMP6_MIB_OUTERRORS, 1);
        dst_release(dst);
        return;
    }
    skb_reserve_head(skb, hh + sizeof(ipv6hdr));
    u8* p = (u8*)skb_put(skb, 8 + (unsigned)len);
    skb_reset_transport_header(skb);
    memcpy(p, hdr, 8);
    p[2] = p[3] = 0;
    int pre = off < 0 ? (-off < len ? -off : len) : 0;
    if (pre) memcpy(p + 8, src->data + off, (size_t)pre);  // headers already pulled
    if (len - pre && skb_copy_bits(src, off + pre, p + 8 + pre, len - pre)) {
        kfree_skb(skb);
        dst_release(dst);
        return;
    }
    u32 sum = csum_partial(p, 8 + len, 0);
    u16 c = csum_ipv6_magic(fl6->saddr.s6_addr32, fl6->daddr.s6_addr32, (u32)(8 + len), IPPROTO_ICMPV6, sum);
    put_unaligned_be16(c, p + 2);
    skb_push(skb, sizeof(ipv6hdr));
    skb_reset_network_header(skb);
    ipv6hdr* h = ipv6_hdr(skb);
    h->word0 = 0x60000000u | ((u32)tclass << 20) | (fl6->flowlabel & IPV6_FLOWLABEL_MASK);
    h->nexthdr = IPPROTO_ICMPV6;
    h->hop_limit = (u8)hlimit;
    h->saddr = fl6->saddr;
    h->daddr = fl6->daddr;
    skb->mark = fl6->mark;
    skb->ignore_dont_frag = 1;
    skb_dst_set(skb, dst);
    skb->dev = dst->dev;
    ip6_stats_add(ns, idev, IP6_MIB_OUTREQUESTS, 1);
    icmp6_msg_stats_add(ns, idev, 256 + hdr[0], 1);
    icmp6_stats_add(ns, idev, ICMP6_MIB_OUTMSGS, 1);
    int err = ipv6_local_out(ns, nullptr, skb);
    if (err > 0) err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
    if (err) icmp6_stats_add(ns, idev, ICMP6_MIB_OUTERRORS, 1);
}

// The local unicast (or anycast) address a packet was sent to, if any.
bool local_destination(net* ns, const skbuff* skb, const in6_addr* daddr) {
    return !ipv6_addr_is_multicast(daddr) && ipv6_chk_addr(ns, daddr, skb->dev, 0);
}

bool icmp6_answer_echo(skbuff* skb) {
    net* ns = skb_net6(skb);
    const ipv6hdr* h = ipv6_hdr(skb);
    in6_addr saddr{};
    if (ipv6_addr_is_multicast(&h->daddr) && ns->ipv6.sysctl.icmpv6_echo_ignore_multicast) return false;
    if (local_destination(ns, skb, &h->daddr)) saddr = h->daddr;
    u8 hdr[8];
    memcpy(hdr, skb->data, 8);
    hdr[0] = hdr[0] == 160 ? 161 : 129;
    hdr[1] = 0;
    ipv6_flow_key fl6{};
    fl6.proto = IPPROTO_ICMPV6;
    fl6.daddr = h->saddr;
    fl6.saddr = saddr;
    if (ns->ipv6.sysctl.flowlabel_reflect & 4) fl6.flowlabel = ipv6_flowlabel_of(h);
    fl6.oif = ipv6_addr_loopback(&h->saddr) || ipv6_addr_needs_scope(&h->saddr) ? skb->dev->ifindex : 0;
    fl6.type = hdr[0];
    if (ns->ipv6.sysctl.fwmark_reflect) fl6.mark = skb->mark;
    int len = (int)skb->len - 8;
    icmp6_emit(ns, &fl6, hdr, skb, 8, len, -1, ipv6_tclass(h), !(skb->dev->flags & IFF_LOOPBACK), 129);
    return true;
}

}  // namespace

extern "C" int icmp6_deliver_error(skbuff* skb, u8 type, u8 code, u32 info) {
    net* ns = skb_net6(skb);
    if (!pskb_may_pull(skb, sizeof(ipv6hdr))) return SKB_DROP_REASON_PKT_TOO_SMALL;
    const ipv6hdr* inner = (const ipv6hdr*)skb->data;
    u8 nexthdr = inner->nexthdr;
    int inner_offset;
    if (ipv6_is_ext_header(nexthdr)) {
        inner_offset = ipv6_ext_skip(skb, sizeof(ipv6hdr), &nexthdr);
        if (inner_offset < 0) {
            icmp6_stats_add(ns, inet6_dev_peek(skb->dev), ICMP6_MIB_INERRORS, 1);
            return SKB_DROP_REASON_IPV6_BAD_EXTHDR;
        }
    } else {
        inner_offset = sizeof(ipv6hdr);
    }
    if (!pskb_may_pull(skb, (unsigned)inner_offset + 8)) {
        icmp6_stats_add(ns, inet6_dev_peek(skb->dev), ICMP6_MIB_INERRORS, 1);
        return SKB_DROP_REASON_PKT_TOO_SMALL;
    }
    if (nexthdr == IPPROTO_RAW) {
        icmp6_stats_add(ns, inet6_dev_peek(skb->dev), ICMP6_MIB_INERRORS, 1);
        return SKB_DROP_REASON_NOT_SPECIFIED;
    }
    const inet6_upper_proto* ipprot = READ_ONCE(inet6_upper_protos[nexthdr]);
    if (ipprot && ipprot->err_handler) ipprot->err_handler(skb, nullptr, type, code, inner_offset, info);
    raw6_err_dispatch(skb, nexthdr, type, code, inner_offset, info);
    return SKB_CONSUMED;
}

namespace {

int icmp6_receive(skbuff* skb) {
    net* ns = skb_net6(skb);
    net_device* dev = skb->dev;
    if ((dev->flags & IFF_LOOPBACK) && skb_dst(skb) && skb_dst(skb)->dev) dev = skb_dst(skb)->dev;
    inet6_device* idev = inet6_dev_peek(dev);
    icmp6_stats_add(ns, idev, ICMP6_MIB_INMSGS, 1);
    const ipv6hdr* h = ipv6_hdr(skb);
    drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;
    if (skb->ip_summed != CHECKSUM_UNNECESSARY && skb->ip_summed != CHECKSUM_PARTIAL) {
        if (icmp6_csum(h, skb, 0, (int)skb->len)) {
            icmp6_stats_add(ns, idev, ICMP6_MIB_CSUMERRORS, 1);
            icmp6_stats_add(ns, idev, ICMP6_MIB_INERRORS, 1);
            kfree_skb_reason(skb, SKB_DROP_REASON_ICMP_CSUM);
            return 0;
        }
    }
    if (!pskb_pull(skb, 8)) {
        icmp6_stats_add(ns, idev, ICMP6_MIB_INERRORS, 1);
        kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
        return 0;
    }
    const u8* ih = skb->data - 8;
    u8 type = ih[0], code = ih[1];
    u32 info = get_unaligned_be32(ih + 4);
    icmp6_msg_stats_add(ns, idev, type, 1);
    switch (type) {
    case 128:
        if (!ns->ipv6.sysctl.icmpv6_echo_ignore_all) {
            skb_push(skb, 8);
            if (icmp6_answer_echo(skb)) reason = SKB_CONSUMED;
        }
        break;
    case 129:
        skb_push(skb, 8);
        return echo_sock_deliver_reply(skb), 0;
    case 2:
        if (!pskb_may_pull(skb, sizeof(ipv6hdr))) {
            icmp6_stats_add(ns, idev, ICMP6_MIB_INERRORS, 1);
            break;
        }
        [[fallthrough]];
    case 1:
    case 3:
    case 4: reason = (drop_reason)icmp6_deliver_error(skb, type, code, info); break;
    case 130:
    case 131:
        skb_push(skb, 8);
        if (type == 130)
            mld_queue_query(skb);
        else
            mld_queue_report(skb);
        return 0;
    case 133:
    case 134:
    case 135:
    case 136:
    case 137:
        skb_push(skb, 8);
        reason = (drop_reason)ndisc_receive(skb);
        break;
    default:
        if (type < 128) reason = (drop_reason)icmp6_deliver_error(skb, type, code, info);
        break;
    }
    if (reason == SKB_CONSUMED)
        consume_skb(skb);
    else
        kfree_skb_reason(skb, reason);
    return 0;
}

int icmp6_err_handler(skbuff* skb, void*, u8 type, u8, int offset, u32 info) {
    net* ns = skb_net6(skb);
    if (type == 2) ipv6_update_pmtu(skb, ns, cpu_to_be32(info), skb->dev->ifindex, 0, 0);
    else if (type == 137) ipv6_redirect(skb, ns, skb->dev->ifindex, 0, 0);
    const u8* quoted = skb->data + offset;
    if (quoted[0] == 128) echo_sock_deliver_error(skb, offset, info);
    return 0;
}

const inet6_upper_proto icmpv6_proto = {icmp6_receive, icmp6_err_handler,
                                        INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL};

// ---- settings ----

#define I(name, field, size, handler, lo, hi) \
    {name, (void*)&init_net.ipv6.sysctl.field, size, 0644, handler, (void*)(lo), (void*)(hi), nullptr}
const unsigned u8_one_v = 1;
const ctl_table icmp_table_template[] = {
    I("ratelimit", icmpv6_time, 4, proc_dointvec, nullptr, nullptr),
    I("echo_ignore_all", icmpv6_echo_ignore_all, 1, sysctl_handle_u8_minmax, nullptr, nullptr),
    I("echo_ignore_multicast", icmpv6_echo_ignore_multicast, 1, sysctl_handle_u8_minmax, nullptr, nullptr),
    I("echo_ignore_anycast", icmpv6_echo_ignore_anycast, 1, sysctl_handle_u8_minmax, nullptr, nullptr),
    I("ratemask", icmpv6_ratemask_ptr, 256, sysctl_large_bitmap, nullptr, nullptr),
    I("error_anycast_as_unicast", icmpv6_error_anycast_as_unicast, 1, sysctl_handle_u8_minmax, SYSCTL_ZERO,
      &u8_one_v),
    I("errors_extension_mask", icmpv6_errors_extension_mask, 1, sysctl_handle_u8_minmax, SYSCTL_ZERO, &u8_one_v),
};
#undef I
constexpr unsigned icmp_table_size = sizeof(icmp_table_template) / sizeof(icmp_table_template[0]);

}  // namespace

// The namespace's copy of the "net/ipv6/icmp" table, its data pointers
// moved to the namespace's settings.
extern "C" unsigned icmp6_sysctl_table_init(net* ns, ctl_table* out) {
    memcpy(out, icmp_table_template, sizeof(icmp_table_template));
    for (unsigned i = 0; i < icmp_table_size; i++) out[i].data = (char*)ns + ((char*)out[i].data - (char*)&init_net);
    return icmp_table_size;
}

namespace {

struct icmp_sysctl {
    ctl_table entries[icmp_table_size];
    sysctl_table_head* head;
    net* ns;
    icmp_sysctl* next;
};

// The registered tables by namespace.
icmp_sysctl* icmp_tables;
DEFINE_SPINLOCK(icmp_tables_lock);

void icmp_tables_add(net* ns, icmp_sysctl* t) {
    t->ns = ns;
    spin_lock(&icmp_tables_lock);
    t->next = icmp_tables;
    icmp_tables = t;
    spin_unlock(&icmp_tables_lock);
}

icmp_sysctl* icmp_tables_take(net* ns) {
    spin_lock(&icmp_tables_lock);
    for (icmp_sysctl** pp = &icmp_tables; *pp; pp = &(*pp)->next) {
        if ((*pp)->ns == ns) {
            icmp_sysctl* t = *pp;
            *pp = t->next;
            spin_unlock(&icmp_tables_lock);
            return t;
        }
    }
    spin_unlock(&icmp_tables_lock);
    return nullptr;
}

int icmp6_net_init(net* ns) {
    icmp_sysctl* t = (icmp_sysctl*)kzalloc(sizeof(icmp_sysctl), GFP_KERNEL);
    if (!t) return -ENOMEM;
    icmp6_sysctl_table_init(ns, t->entries);
    t->head = sysctl_register_in_set(&ns->ipv6.sysctls, "net/ipv6/icmp", t->entries, icmp_table_size);
    if (!t->head) {
        kfree(t);
        return -ENOMEM;
    }
    icmp_tables_add(ns, t);
    return 0;
}

void icmp6_net_exit(net* ns) {
    icmp_sysctl* t = icmp_tables_take(ns);
    if (!t) return;
    unregister_sysctl_table(t->head);
    kfree(t);
}

pernet_operations icmp6_net_ops = {{}, icmp6_net_init, icmp6_net_exit, nullptr};

}  // namespace

// The flow of an ICMPv6 message this host sends for itself.
extern "C" void icmp6_flow_fill(ipv6_flow_key* fl6, u8 type, const in6_addr* saddr, const in6_addr* daddr, int oif) {
    memset(fl6, 0, sizeof(*fl6));
    fl6->proto = IPPROTO_ICMPV6;
    fl6->saddr = *saddr;
    fl6->daddr = *daddr;
    fl6->type = type;
    fl6->oif = oif;
}

extern "C" int icmp6_error_to_errno(u8 type, u8 code, int* err) {
    *err = -EPROTO;
    switch (type) {
    case 1:
        switch (code) {
        case 0: *err = -ENETUNREACH; return 0;
        case 1: *err = -EACCES; return 1;
        case 2:
        case 3: *err = -EHOSTUNREACH; return 0;
        case 4: *err = -ECONNREFUSED; return 1;
        case 5:
        case 6: *err = -EACCES; return 1;
        default: return 1;
        }
    case 2: *err = -EMSGSIZE; return 0;
    case 3: *err = -EHOSTUNREACH; return 0;
    case 4: return 1;
    default: return 0;
    }
}

extern "C" void icmp6_send(skbuff* skb, u8 type, u8 code, u32 info, const in6_addr* force_saddr) {
    if (!skb->dev) return;
    u8* nh = skb_network_header(skb);
    if (nh < skb->head || nh + sizeof(ipv6hdr) > skb_tail_pointer(skb)) return;
    if (!(IP6CB(skb)->flags & IP6SKB_SEG6)) srh_mark_icmp_invoking(skb, IP6CB(skb));
    net* ns = skb_net6(skb);
    const ipv6hdr* h = ipv6_hdr(skb);
    in6_addr saddr{};
    bool have_saddr = false;
    if (local_destination(ns, skb, &h->daddr)) {
        saddr = h->daddr;
        have_saddr = true;
    }
    if (ipv6_addr_is_multicast(&h->daddr) || skb->pkttype != PACKET_HOST) {
        bool option_problem = type == 4 && code == 2 && (info < skb->len) && ((nh[info] & 0xC0) == 0x80);
        if (type != 2 && !option_problem) return;
        have_saddr = false;
    }
    u32 saddr_type = ipv6_addr_type(&h->saddr);
    int iif = 0;
    if (saddr_type & IPV6_ADDR_LINKLOCAL) iif = skb->dev->ifindex;
    if (saddr_type == IPV6_ADDR_ANY || (saddr_type & IPV6_ADDR_MULTICAST)) return;
    // No error answers an error.
    if (type < 128) {
        u8 nexthdr = h->nexthdr;
        int off = ipv6_ext_skip(skb, (int)((u8*)&h[1] - skb->data), &nexthdr);
        if (off >= 0 && nexthdr == IPPROTO_ICMPV6) {
            u8 t;
            if (skb_copy_bits(skb, off, &t, 1) == 0) {
                if (t < 128) return;
            }
        }
    }
    ipv6_flow_key fl6{};
    fl6.proto = IPPROTO_ICMPV6;
    fl6.daddr = h->saddr;
    if (force_saddr)
        fl6.saddr = *force_saddr;
    else if (have_saddr)
        fl6.saddr = saddr;
    fl6.oif = iif;
    fl6.type = type;
    fl6.code = code;
    if (ns->ipv6.sysctl.fwmark_reflect) fl6.mark = skb->mark;
    u8 hdr[8] = {type, code, 0, 0};
    put_unaligned_be32(info, hdr + 4);
    int start = (int)(nh - skb->data);
    int len = (int)(skb_tail_pointer(skb) - nh) + (int)skb->data_len;
    if (len > (int)skb->len - start) len = (int)skb->len - start;
    if (len > (int)kMaxQuoted) len = (int)kMaxQuoted;
    if (len < 0) return;
    bool from_lo = skb->dev->flags & IFF_LOOPBACK;
    icmp6_emit(ns, &fl6, hdr, skb, start, len, -1, 0, !from_lo, type);
}

extern "C" void icmp6_send_param_problem(skbuff* skb, u8 code, u32 pos) { icmp6_send(skb, 4, code, pos, nullptr); }

extern "C" int icmp6_init() {
    int err = register_pernet_subsys(&icmp6_net_ops);
    if (err) return err;
    if (inet6_upper_proto_add(&icmpv6_proto, IPPROTO_ICMPV6) < 0) {
        pr_err("IPv6: Failed to register ICMP6 protocol\n");
        return -EAGAIN;
    }
    return 0;
}
