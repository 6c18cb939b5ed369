// ICMPv6: received messages checked and dispatched by type, echo requests
// answered, errors handed to the protocol that sent the offending packet
// and to raw sockets, errors sent on behalf of the stack with their rate
// limits, the conversion of errors to socket error numbers and the
// "net/ipv6/icmp" settings.
#include <orvex/checksum.h>
#include <orvex/dst.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/icmp.h>
#include <orvex/if_packet.h>
#include <orvex/interrupt.h>
#include <orvex/inet_sock.h>
#include <orvex/ipv6_route.h>
#include <orvex/ipv6_sock.h>
#include <orvex/jiffies.h>
#include <orvex/ndisc.h>
#include <orvex/net_namespace.h>
#include <orvex/net_sysctl.h>
#include <orvex/netdevice.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/skbuff.h>
#include <orvex/slab.h>
#include <orvex/snmp.h>
#include <orvex/string.h>
#include <orvex/sysctl.h>

namespace {

// This keeps a whole error within IPv6's minimum MTU of 1280 bytes: 1280 less the 40-byte IPv6
// header and the 8-byte ICMPv6 header.
constexpr unsigned kMaxQuoted = 1280 - sizeof(ipv6hdr) - 8;  // 1232

net* skb_net6(const skbuff* skb) { return dev_net(skb->dev); }

// The sum covers the pseudo-header and len bytes of the message. Over a received message, whose
// own checksum field is included, an intact one gives 0, so icmp6_receive treats any other result
// as corruption.
u16 icmp6_csum(const ipv6hdr* h, const skbuff* skb, int off, int len) {
    u32 sum = skb_checksum(skb, off, len, 0);
    return csum_ipv6_magic(h->saddr.s6_addr32, h->daddr.s6_addr32, (u32)len, IPPROTO_ICMPV6, sum);
}

// The mask holds one bit per type in 32-bit words, and a set bit means the type is limited. Type
// 129 is word 4, bit 1.
bool type_rate_limited(net* ns, u8 type) {
    return (ns->ipv6.sysctl.icmpv6_ratemask[type / 32] >> (type % 32)) & 1;
}

// The one raw socket of family 10 every namespace sends its messages from.
struct sock* icmp6_sk;

// Whether a route leads to an anycast address of this host.
bool anycast_destination(const dst_record* dst, const in6_addr* daddr) {
    const ipv6_route_entry* rt = (const ipv6_route_entry*)dst;
    if (!rt) return false;
    // Besides routes flagged as anycast, this recognises the subnet-router address, which is the
    // route's prefix itself: for 2001:db8:1::/64 that is 2001:db8:1::. Prefixes of 127 and 128
    // bits are left out, as their first address can be an ordinary host, and so are routes through
    // a gateway.
    return (rt->flags & RTF_ANYCAST) || (rt->rt_dst_len < 127 && !(rt->flags & RTF_GATEWAY) &&
                                         ipv6_addr_equal(&rt->rt_dst, daddr));
}

// The per-destination limit: one message per "ratelimit" interval for
// each destination (the long-lived peer record's tokens), loopback output
// always passing; a pass takes from the global bucket too.
bool icmp6_peer_allow(net* ns, const ipv6_flow_key* fl6, dst_record* dst, bool apply) {
    // apply comes from icmp6_ratemask_allow. When it is false the message is not limited, so
    // neither the peer's tokens nor the global bucket is touched.
    if (!apply) return true;
    bool ok = true;
    int tmo = READ_ONCE(ns->ipv6.sysctl.icmpv6_time);
    // A "ratelimit" of 0 switches off only the per-destination part; the global credit below is
    // still taken.
    if (!(dst->dev && (dst->dev->flags & IFF_LOOPBACK)) && tmo) {
        ok = ipv6_peer_allow_every(ns, &fl6->daddr, tmo);
        if (!ok) icmp6_stats_add(ns, inet6_dev_peek(dst->dev), ICMP6_MIB_RATELIMITHOST, 1);
    }
    if (ok) icmp_global_credit_take(ns);
    return ok;
}

// What a message quotes: bytes of a packet from an offset (negative when
// the packet's data has moved past its network header), or a flat buffer.
struct icmp6_quote {
    const skbuff* skb;
    int offset;
    const u8* flat;
};

// Sends one ICMPv6 message from the control socket, which the caller has
// taken: the 8-byte header, then len bytes of the quote. Errors are not
// sent to anycast destinations unless the namespace allows it.
void icmp6_emit(struct sock* sk, net* ns, ipv6_flow_key* fl6, u8 hdr[8], icmp6_quote* q, int len, u8 tclass,
                bool apply, bool error) {
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    // A caller that set no interface gets the control socket's default one. The choice must
    // precede the route lookup, which takes the interface from the flow.
    if (!fl6->oif) fl6->oif = ipv6_addr_is_multicast(&fl6->daddr) ? np->mcast_oif : np->ucast_oif;
    fl6->flowlabel |= (u32)tclass << IPV6_TCLASS_SHIFT;
    dst_record* dst = ipv6_dst_lookup_flow(ns, sk, fl6, nullptr);
    // A failed lookup returns an error pointer and no route, so there is nothing to release here;
    // every path after this one must release dst.
    if (IS_ERR(dst)) {
        ip6_stats_add(ns, nullptr, IP6_MIB_OUTNOROUTES, 1);
        return;
    }
    if (!icmp6_peer_allow(ns, fl6, dst, apply) ||
        (error && !ns->ipv6.sysctl.icmpv6_error_anycast_as_unicast && anycast_destination(dst, &fl6->daddr))) {
        dst_release(dst);
        return;
    }
    ipv6_send_cookie ipc6{};
    ipc6.tclass = tclass;
    ipc6.dontfrag = -1;
    ipc6.mark = fl6->mark;
    if (ipv6_addr_is_multicast(&fl6->daddr))
        ipc6.hlimit = np->mcast_hops;
    else
        ipc6.hlimit = (s16)(np->hop_limit >= 0 ? np->hop_limit : ipv6_dst_hoplimit(dst));
    // The total length counts the 8-byte header, which is also given as the transport header
    // length, while icmp6_copy_frag supplies only the quoted bytes. MSG_DONTWAIT is needed because
    // the control socket is held with bottom halves off, where sleeping is not allowed.
    int err = ipv6_append_data(sk, icmp6_copy_frag, q, (size_t)len + 8, 8, &ipc6, fl6, (ipv6_route_entry*)dst,
                               MSG_DONTWAIT);
    if (err) {
        icmp6_stats_add(ns, inet6_dev_peek(dst->dev), ICMP6_MIB_OUTERRORS, 1);
        // Fragments queued before the failure must be dropped, since the socket is shared and they
        // would otherwise end up in the next message.
        ipv6_flush_pending_frames(sk);
    } else {
        icmp6_push_pending(sk, fl6, (const icmphdr*)hdr, len + 8);
    }
    dst_release(dst);
}

// The local unicast address a packet was sent to, if any.
bool local_destination(net* ns, const skbuff* skb, const in6_addr* daddr) {
    return !ipv6_addr_is_multicast(daddr) && ipv6_chk_addr(ns, daddr, skb->dev, 0);
}

// Expects skb->data at the ICMPv6 header with its 8 bytes linear, which icmp6_receive ensures by
// pushing back what it pulled. The packet stays the caller's: the return value only says whether
// to consume it or drop it, and for what reason.
int icmp6_answer_echo(skbuff* skb) {
    net* ns = skb_net6(skb);
    const ipv6hdr* h = ipv6_hdr(skb);
    bool anycast = anycast_destination(skb_dst(skb), &h->daddr);
    if (ipv6_addr_is_multicast(&h->daddr) && ns->ipv6.sysctl.icmpv6_echo_ignore_multicast)
        return SKB_DROP_REASON_NOT_SPECIFIED;
    if (anycast && ns->ipv6.sysctl.icmpv6_echo_ignore_anycast) return SKB_DROP_REASON_NOT_SPECIFIED;
    // A source left at zero lets the route lookup choose one, as happens for multicast requests
    // and for anycast ones unless the setting allows replying from the anycast address.
    in6_addr saddr{};
    if (local_destination(ns, skb, &h->daddr) || (anycast && ns->ipv6.sysctl.anycast_src_echo_reply))
        saddr = h->daddr;
    u8 hdr[8];
    memcpy(hdr, skb->data, 8);
    // Only the type changes here. The copied header keeps the identifier and sequence number by
    // which the requester matches the reply. 160 becomes 161, and 128 becomes 129.
    hdr[0] = hdr[0] == 160 ? 161 : 129;
    ipv6_flow_key fl6{};
    fl6.proto = IPPROTO_ICMPV6;
    fl6.daddr = h->saddr;
    fl6.saddr = saddr;
    if (ns->ipv6.sysctl.flowlabel_reflect & 4) fl6.flowlabel = ipv6_flowlabel_of(h);
    net_device* ref = skb->dev;
    if ((ref->flags & IFF_LOOPBACK) && skb_dst(skb) && skb_dst(skb)->dev) ref = skb_dst(skb)->dev;
    fl6.oif = ipv6_addr_loopback(&h->saddr) ? skb->dev->ifindex : ref->ifindex;
    fl6.type = hdr[0];
    if (ns->ipv6.sysctl.fwmark_reflect) fl6.mark = skb->mark;
    // The probe is settled before the control socket is taken, so this early return has nothing to
    // put back.
    if (hdr[0] == 161) {
        // The probe answer reads the request behind its header.
        skb_pull(skb, 8);
        bool answered = icmp_probe_answer(skb, (icmphdr*)hdr);
        skb_push(skb, 8);
        if (!answered) return SKB_DROP_REASON_NOT_SPECIFIED;
    }
    struct sock* sk = icmp6_ctl_sock_get(ns);
    bool apply = false;
    int reason = SKB_CONSUMED;
    // Both kinds of reply are limited under the mask bit of type 129, even when the message goes
    // out as 161. Requests received on a loopback device skip the check and leave apply false.
    if ((skb->dev->flags & IFF_LOOPBACK) || icmp6_ratemask_allow(ns, 129, &apply)) {
        // Offset 8 skips the request's own header, so the reply carries the request's body behind
        // the new header built in hdr.
        icmp6_quote q = {skb, 8, nullptr};
        icmp6_emit(sk, ns, &fl6, hdr, &q, (int)skb->len - 8, ipv6_tclass(h), apply, false);
    } else {
        reason = SKB_DROP_REASON_NOT_SPECIFIED;
    }
    icmp6_ctl_sock_put(sk);
    return reason;
}

}  // namespace

// Expects skb->data at the quoted IPv6 header, past the ICMPv6 one. The packet is not freed here;
// the returned reason tells the caller how to do that.
extern "C" int icmp6_deliver_error(skbuff* skb, u8 type, u8 code, u32 info) {
    net* ns = skb_net6(skb);
    if (!pskb_may_pull(skb, sizeof(ipv6hdr))) return SKB_DROP_REASON_PKT_TOO_SMALL;
    const ipv6hdr* inner = (const ipv6hdr*)skb->data;
    // The protocol is copied out because the later pull may move the packet's head and leave inner
    // pointing at old memory. ipv6_ext_skip then updates the copy to the protocol behind the
    // extension headers.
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
    // Handlers read the start of the quoted transport header directly, as icmp6_err_handler does
    // with its type byte, so 8 bytes of it must be linear before any of them runs.
    if (!pskb_may_pull(skb, (unsigned)inner_offset + 8)) {
        icmp6_stats_add(ns, inet6_dev_peek(skb->dev), ICMP6_MIB_INERRORS, 1);
        return SKB_DROP_REASON_PKT_TOO_SMALL;
    }
    if (nexthdr == IPPROTO_RAW) {
        icmp6_stats_add(ns, inet6_dev_peek(skb->dev), ICMP6_MIB_INERRORS, 1);
        return SKB_DROP_REASON_NOT_SPECIFIED;
    }
    const inet6_upper_proto* ipprot = READ_ONCE(inet6_upper_protos[nexthdr]);
    // The protocol's handler is optional, whereas raw sockets are offered the error whether or not
    // one exists.
    if (ipprot && ipprot->err_handler) ipprot->err_handler(skb, nullptr, type, code, inner_offset, info);
    raw6_err_dispatch(skb, nexthdr, type, code, inner_offset, info);
    return SKB_CONSUMED;
}

namespace {

// Owns the packet and returns 0 on every path. Echo replies and the two MLD types are passed on
// together with the packet and return at once; the other types leave a reason in reason, and the
// packet is freed at the end accordingly.
int icmp6_receive(skbuff* skb) {
    net* ns = skb_net6(skb);
    net_device* dev = skb->dev;
    if ((dev->flags & IFF_LOOPBACK) && skb_dst(skb) && skb_dst(skb)->dev) dev = skb_dst(skb)->dev;
    inet6_device* idev = inet6_dev_peek(dev);
    icmp6_stats_add(ns, idev, ICMP6_MIB_INMSGS, 1);
    const ipv6hdr* h = ipv6_hdr(skb);
    drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;
    // A checksum already verified, or one still to be filled in for a local packet, is accepted.
    // In any other state the sum is computed here over the whole message, before the header is
    // pulled off.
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
    // After the pull skb->data is at the message body, so the header lies 8 bytes in front of it.
    // Type, code and info are copied now because later pulls may move the buffer.
    const u8* ih = skb->data - 8;
    u8 type = ih[0], code = ih[1];
    u32 info = get_unaligned_be32(ih + 4);
    icmp6_msg_stats_add(ns, idev, type, 1);
    switch (type) {
    case 128:
    case 160:
        // An ignored request keeps the initial reason and is dropped without an answer. Probe
        // requests (160) need their own setting as well as the general one.
        if (!ns->ipv6.sysctl.icmpv6_echo_ignore_all && (type == 128 || READ_ONCE(ns->inet.icmp.echo_enable_probe))) {
            // Handlers of informational messages expect the ICMPv6 header at skb->data, so it is
            // pushed back for them. Errors are delivered without this, with data at the quoted
            // packet.
            skb_push(skb, 8);
            reason = (drop_reason)icmp6_answer_echo(skb);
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
        // Types below 128 are errors by definition, so an unknown one is still delivered to the
        // upper protocol. Unknown informational types are dropped.
        if (type < 128) reason = (drop_reason)icmp6_deliver_error(skb, type, code, info);
        break;
    }
    if (reason == SKB_CONSUMED)
        consume_skb(skb);
    else
        kfree_skb_reason(skb, reason);
    return 0;
}

// Reached from icmp6_deliver_error when the offending packet was itself ICMPv6; offset leads to
// its header behind the quoted IPv6 headers. Only a quoted echo request (128) has a socket to
// notify.
int icmp6_err_handler(skbuff* skb, void*, u8 type, u8, int offset, u32 info) {
    net* ns = skb_net6(skb);
    // info was read into host order, while the path MTU update takes the value in network order.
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
// The rows point into init_net and serve as a pattern for every namespace. A new row must also
// refer to a field inside struct net, because icmp6_sysctl_table_init moves all data pointers
// alike. The 256 of "ratemask" counts bits, one for each value of a u8 type.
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
    // The field's offset within init_net is applied to ns, so for init_net itself the pointers
    // stay as they are. out must have room for icmp_table_size entries.
    for (unsigned i = 0; i < icmp_table_size; i++) out[i].data = (char*)ns + ((char*)out[i].data - (char*)&init_net);
    return icmp_table_size;
}

namespace {

// One namespace's registered table. The entries live in the same allocation as the list node, so
// the node must outlast the registration.
struct icmp_sysctl {
    ctl_table entries[icmp_table_size];
    sysctl_table_head* head;
    net* ns;
    icmp_sysctl* next;
};

// The registered tables by namespace.
icmp_sysctl* icmp_tables;
// Guards icmp_tables and the next links.
DEFINE_SPINLOCK(icmp_tables_lock);

void icmp_tables_add(net* ns, icmp_sysctl* t) {
    t->ns = ns;
    spin_lock(&icmp_tables_lock);
    t->next = icmp_tables;
    icmp_tables = t;
    spin_unlock(&icmp_tables_lock);
}

// Unlinks the node under the lock and hands it to the caller, who must free it; null if the
// namespace has none. Walking by the address of the link makes removing the first node no special
// case.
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
    t->head = net_sysctl_register(ns, "net/ipv6/icmp", t->entries, icmp_table_size);
    if (!t->head) {
        kfree(t);
        return -ENOMEM;
    }
    // The node is listed only once registration has succeeded, so icmp6_net_exit finds a valid
    // head in whatever it takes.
    icmp_tables_add(ns, t);
    return 0;
}

void icmp6_net_exit(net* ns) {
    icmp_sysctl* t = icmp_tables_take(ns);
    if (!t) return;
    // The table must be unregistered before the free, as its entries are part of t.
    unregister_sysctl_table(t->head);
    kfree(t);
}

pernet_operations icmp6_net_ops = {{}, icmp6_net_init, icmp6_net_exit, nullptr};

}  // namespace

// The flow of an ICMPv6 message this host sends for itself.
extern "C" void icmp6_flow_fill(ipv6_flow_key* fl6, u8 type, const in6_addr* saddr, const in6_addr* daddr, int oif) {
    // Clearing first leaves the code, mark and flow label at zero; a caller that needs them sets
    // them afterwards.
    memset(fl6, 0, sizeof(*fl6));
    fl6->proto = IPPROTO_ICMPV6;
    fl6->saddr = *saddr;
    fl6->daddr = *daddr;
    fl6->type = type;
    fl6->oif = oif;
}

// *err is always set: -EPROTO stays for type 4, for unknown types and for unknown codes of type 1.
// The return value is separate from it: type 1 code 4 gives -ECONNREFUSED and 1, code 0 gives
// -ENETUNREACH and 0.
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

// Every call must be paired with icmp6_ctl_sock_put, which turns bottom halves on again. The
// caller must not sleep in between. The socket works for ns only until the put, which returns it
// to init_net.
extern "C" struct sock* icmp6_ctl_sock_get(net* ns) {
    local_bh_disable();
    icmp6_sk->sk_net = ns;
    return icmp6_sk;
}

extern "C" void icmp6_ctl_sock_put(struct sock* sk) {
    sk->sk_net = &init_net;
    local_bh_enable();
}

// A true *apply means the global bucket was only checked. The credit is taken later by
// icmp6_peer_allow, so a message refused by the per-destination limit does not use it up.
extern "C" bool icmp6_ratemask_allow(net* ns, u8 type, bool* apply) {
    *apply = false;
    if (!type_rate_limited(ns, type)) return true;
    if (icmp_global_credit_check(ns)) {
        *apply = true;
        return true;
    }
    ICMP_INC_STATS(ns, ICMP_MIB_RATELIMITGLOBAL);
    return false;
}

namespace {

// Copies len bytes of a quote from pos; their sum.
u32 quote_copy(const icmp6_quote* q, int pos, u8* to, int len) {
    if (q->flat) {
        memcpy(to, q->flat + pos, (size_t)len);
        return csum_partial(to, len, 0);
    }
    // Bytes in front of the packet's data (headers already pulled) are
    // still in its head.
    int pre = pos < 0 ? (-pos < len ? -pos : len) : 0;
    // With pos -40 and len 100, 40 bytes come from in front of data and the other 60 from offset
    // 0. The second sum is joined at offset 40, since a block starting at an odd offset has its
    // bytes swapped in the sum.
    if (pre) memcpy(to, q->skb->data + pos, (size_t)pre);
    u32 csum = csum_partial(to, pre, 0);
    if (len > pre) csum = csum_block_add(csum, skb_copy_and_csum_bits(q->skb, pos + pre, to + pre, len - pre), pre);
    return csum;
}

}  // namespace

// The callback ipv6_append_data uses to fill each fragment: offset counts from the start of the
// quote, and the sum is added to skb->csum so that the checksum needs no second pass over the
// data.
extern "C" int icmp6_copy_frag(void* from, char* to, int offset, int len, int odd, skbuff* skb) {
    const icmp6_quote* q = (const icmp6_quote*)from;
    skb->csum = csum_block_add(skb->csum, quote_copy(q, q->offset + offset, (u8*)to, len), odd);
    return 0;
}

namespace {

constexpr unsigned kExtQuoted = 128;  // the quoted datagram in front of an extension
constexpr unsigned kExtRoom = icmp_ext_iio_room(16);

// RFC 4884 with the RFC 5837 interface information object: the quoted part
// cut or zero-padded to 128 bytes, then the extension naming the incoming
// interface. Its length; 0 when there is nothing to say (a plain error).
unsigned icmp6_ext_iio(net* ns, const skbuff* skb, int start, u8* out) {
    int iif = IP6CB(skb)->iif;
    // Without an incoming interface or with the setting off, 0 tells icmp6_send to keep its
    // ordinary quote.
    if (!(ns->ipv6.sysctl.icmpv6_errors_extension_mask & 1) || !iif) return 0;
    memset(out, 0, kExtQuoted + kExtRoom);
    int have = (int)skb->len - start;
    // A 60-byte packet is copied whole and followed by 68 zeros from the memset, so the extension
    // starts at byte 128 in either case.
    int take = have < (int)kExtQuoted ? have : (int)kExtQuoted;
    icmp6_quote q = {skb, start, nullptr};
    quote_copy(&q, start, out, take);
    // The device is looked up without taking a reference, so the read lock must be held until the
    // extension has been built from it.
    rcu_read_lock();
    net_device* dev = __dev_get_by_index(ns, iif);
    in6_addr global = {};
    bool have_global = false;
    inet6_device* idev = dev ? inet6_dev_peek(dev) : nullptr;
    if (idev) {
        spin_lock_bh(&idev->lock);
        inet6_address* ifp;
        list_for_each_entry(ifp, &idev->addresses, if_link) {
            // The first global address that has passed duplicate detection is reported; one still
            // tentative or found duplicate is not yet this host's to use.
            if (ifp->scope == IFA_GLOBAL && !(ifp->flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED))) {
                global = ifp->address;
                have_global = true;
                break;
            }
        }
        spin_unlock_bh(&idev->lock);
    }
    icmp_iio_addr addr = {2, 16, &global};
    unsigned ext_len = icmp_ext_iio_build(out + kExtQuoted, iif, dev, have_global ? &addr : nullptr);
    rcu_read_unlock();
    return kExtQuoted + ext_len;
}

}  // namespace

extern "C" void icmp6_send(skbuff* skb, u8 type, u8 code, u32 info, const in6_addr* force_saddr) {
    if (!skb->dev) return;
    u8* nh = skb_network_header(skb);
    // The header is read directly below, so all of it must lie between the start of the buffer and
    // the end of the linear data.
    if (nh < skb->head || nh + sizeof(ipv6hdr) > skb_tail_pointer(skb)) return;
    if (!(IP6CB(skb)->flags & IP6SKB_SEG6)) srh_mark_icmp_invoking(skb, IP6CB(skb));
    net* ns = skb_net6(skb);
    const ipv6hdr* h = ipv6_hdr(skb);
    in6_addr saddr{};
    bool have_saddr = false;
    if (local_destination(ns, skb, &h->daddr) || ipv6_anycast_check_src(ns, skb->dev, &h->daddr)) {
        saddr = h->daddr;
        have_saddr = true;
    }
    // Packets sent to a group or not addressed to this host get no error, or one packet could draw
    // answers from many hosts. The exceptions are packet too big (2), which path MTU discovery
    // needs, and an unrecognised option whose top bits are 10. For these the source is left to the
    // route lookup.
    if (ipv6_addr_is_multicast(&h->daddr) || skb->pkttype != PACKET_HOST) {
        bool option_problem = type == 4 && code == 2 && (info < skb->len) && ((nh[info] & 0xC0) == 0x80);
        if (type != 2 && !option_problem) return;
        have_saddr = false;
    }
    u32 saddr_type = ipv6_addr_type(&h->saddr);
    int iif = 0;
    // A link-local source means nothing without its link, so the answer is tied to the interface
    // the packet came from. For other sources iif stays 0 and routing decides.
    if (saddr_type & IPV6_ADDR_LINKLOCAL) {
        net_device* ref = skb->dev;
        if ((ref->flags & IFF_LOOPBACK) && skb_dst(skb) && skb_dst(skb)->dev) ref = skb_dst(skb)->dev;
        iif = ref->ifindex;
    }
    // An unspecified or multicast source does not name a single host that could receive the error.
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
    // start is negative when the headers have been pulled: with data 40 bytes past the network
    // header it is -40, and len becomes skb->len + 40, so the quote still begins at the IPv6
    // header.
    int start = (int)(nh - skb->data);
    int len = (int)skb->len - start;
    if (len < (int)sizeof(ipv6hdr)) return;
    if (len > (int)kMaxQuoted) len = (int)kMaxQuoted;
    bool from_lo = skb->dev->flags & IFF_LOOPBACK;
    bool apply = false;
    // Covers the rate check as well as the sending. The control socket's own disable nests inside
    // it, so bottom halves come back on only at the last enable.
    local_bh_disable();
    if (!from_lo && !icmp6_ratemask_allow(ns, type, &apply)) {
        local_bh_enable();
        return;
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
    icmp6_quote q = {skb, start, nullptr};
    static u8 ext_buf[kExtQuoted + kExtRoom];
    // The first byte of info doubles as the RFC 4884 length. If it is already set, as by
    // ip6_err_gen_icmpv6_unreach, the quote carries its own extension and no second one is added.
    if ((type == 1 || type == 3) && !hdr[4]) {
        // Bottom halves are off: the buffer is this sender's alone.
        unsigned n = icmp6_ext_iio(ns, skb, start, ext_buf);
        if (n) {
            q = {nullptr, 0, ext_buf};
            len = (int)n;
            // The length is counted in 8-byte units, so the 128 quoted bytes are written as 16.
            hdr[4] = kExtQuoted / 8;
        }
    }
    struct sock* sk = icmp6_ctl_sock_get(ns);
    icmp6_emit(sk, ns, &fl6, hdr, &q, len, inet6_sock_info_of(sk)->tclass, apply, true);
    icmp6_ctl_sock_put(sk);
    local_bh_enable();
}

// Turns an IPv4 tunnel error into an ICMPv6 error for the sender of the inner packet, nhs being
// the bytes in front of the inner IPv6 header. Returns 1 if the packet is too short or cannot be
// duplicated, otherwise 0. The caller keeps skb.
extern "C" int ip6_err_gen_icmpv6_unreach(skbuff* skb, int nhs, int type, unsigned data_len) {
    if (!pskb_may_pull(skb, (unsigned)nhs + sizeof(ipv6hdr) + 8)) return 1;
    // RFC 4884: a quoted length the inner packet can give is kept.
    if (data_len < 128 || (data_len & 7) || skb->len < data_len) data_len = 0;
    // A clone shares its bytes with skb, so a real copy is needed when the quote is going to be
    // rearranged below.
    skbuff* skb2 = data_len ? skb_copy(skb, GFP_ATOMIC) : skb_clone(skb, GFP_ATOMIC);
    if (!skb2) return 1;
    // The control block was filled by another layer and would be misread as IPv6 data. The zeroed
    // iif also makes icmp6_ext_iio add nothing.
    memset(IP6CB(skb2), 0, sizeof(ipv6_skb_cb));
    skb_dst_drop(skb2);
    skb_pull(skb2, (unsigned)nhs);
    skb_reset_network_header(skb2);
    net* ns = dev_net(skb->dev);
    ipv6_route_entry* rt = ipv6_route_lookup_simple(ns, &ipv6_hdr(skb2)->saddr, nullptr, 0, skb, 0);
    // The device towards the inner source stands in for the receiving one, because icmp6_send
    // takes the namespace and the local address checks from skb->dev.
    if (rt && rt->dst.dev) skb2->dev = rt->dst.dev;
    in6_addr from;
    u32 v4src;
    // Byte 12 of the outer IPv4 header is its source address. In mapped form it becomes the
    // error's source, so the sender can see which IPv4 router reported the problem.
    memcpy(&v4src, skb_network_header(skb) + 12, 4);
    ipv6_addr_set_v4mapped(v4src, &from);
    u32 info = 0;
    if (data_len) {
        // The quote is exactly data_len bytes: the inner packet moved over
        // the outer headers, zeros behind it.
        skb_push(skb2, (unsigned)nhs);
        skb_reset_network_header(skb2);
        // With data_len 128 and nhs 20, 108 bytes move to the front and 20 zeros follow, so what
        // lies behind byte 128 keeps its place. info then carries 16 in its top byte.
        memmove(skb2->data, skb2->data + nhs, data_len - (unsigned)nhs);
        memset(skb2->data + data_len - nhs, 0, (size_t)nhs);
        info = (data_len / 8) << 24;
    }
    // IPv4 time exceeded (11) becomes hop limit exceeded; every other type is reported as address
    // unreachable.
    if (type == 11)
        icmp6_send(skb2, 3, 0, info, &from);
    else
        icmp6_send(skb2, 1, 3, info, &from);
    if (rt) dst_release(&rt->dst);
    kfree_skb(skb2);
    return 0;
}

extern "C" void icmp6_send_param_problem(skbuff* skb, u8 code, u32 pos) { icmp6_send(skb, 4, code, pos, nullptr); }

extern "C" int icmp6_init() {
    struct sock* sk = nullptr;
    int err = inet_ctl_sock_make(&sk, AF_INET6, SOCK_RAW, IPPROTO_ICMPV6, &init_net);
    if (err < 0) {
        pr_err("IPv6: Failed to initialize the ICMP6 control socket (err %d)\n", err);
        return err;
    }
    // Room for two 64 KiB messages with their overhead.
    sk->sk_sndbuf = 132992;
    // The socket is published before the protocol handler is registered, because a message can
    // arrive as soon as the handler is in the table and its answer needs the socket. The failure
    // labels undo the steps in reverse.
    icmp6_sk = sk;
    err = register_pernet_subsys(&icmp6_net_ops);
    if (err) goto out_sock;
    if (inet6_upper_proto_add(&icmpv6_proto, IPPROTO_ICMPV6) < 0) {
        pr_err("IPv6: Failed to register ICMP6 protocol\n");
        err = -EAGAIN;
        goto out_net;
    }
    return 0;
out_net:
    unregister_pernet_subsys(&icmp6_net_ops);
out_sock:
    sock_release(sk->sk_socket);
    icmp6_sk = nullptr;
    return err;
}

extern "C" void icmp6_cleanup() {
    // The handler goes first, so that no new message is dispatched here while the settings and the
    // socket are taken down.
    inet6_upper_proto_del(&icmpv6_proto, IPPROTO_ICMPV6);
    unregister_pernet_subsys(&icmp6_net_ops);
    sock_release(icmp6_sk->sk_socket);
    icmp6_sk = nullptr;
}
