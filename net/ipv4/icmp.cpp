// ICMP for IPv4: receive and dispatch by type, received errors handed to
// raw sockets and to the quoted protocol, echo and timestamp answers, and
// errors sent for the rest of the IPv4 layer under a global and a
// per-peer rate limit.
#include <orvex/checksum.h>
#include <orvex/dst.h>
#include <orvex/errqueue.h>
#include <orvex/icmp.h>
#include <orvex/inet_sock.h>
#include <orvex/inetdevice.h>
#include <orvex/inetpeer.h>
#include <orvex/interrupt.h>
#include <orvex/ip.h>
#include <orvex/ip_fib.h>
#include <orvex/jiffies.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/printk.h>
#include <orvex/random.h>
#include <orvex/ipv6.h>
#include <orvex/route.h>
#include <orvex/skbuff.h>
#include <orvex/snmp.h>
#include <orvex/sock.h>
#include <orvex/socket.h>
#include <orvex/string.h>

// Receives ICMP, answers echo, timestamp and interface probes, and sends errors about packets
// other layers could not handle. Received messages are checked, stripped of their header and
// dispatched through a table indexed by type, whose handlers return 0 or a drop reason. Replies
// and errors fill an icmp_message and leave through one control socket, which is pointed at the
// right namespace between acquire and release with bottom halves off. The global gate runs before
// a route is known and the per-peer gate after it, and global credit is taken when both have
// passed.
const icmp_unreach_entry icmp_unreach_table[NR_ICMP_UNREACH + 1] = {
    {ENETUNREACH, false}, {EHOSTUNREACH, false}, {ENOPROTOOPT, true}, {ECONNREFUSED, true},
    {EMSGSIZE, false},    {EOPNOTSUPP, false},   {ENETUNREACH, true}, {EHOSTDOWN, true},
    {ENONET, true},       {ENETUNREACH, true},   {EHOSTUNREACH, true}, {ENETUNREACH, false},
    {EHOSTUNREACH, false}, {EHOSTUNREACH, true}, {EHOSTUNREACH, true}, {EHOSTUNREACH, true},
};

namespace {

constexpr drop_reason DROP_ICMP_CSUM = (drop_reason)95;

// What one outgoing message consists of, handed as an opaque pointer to the copy callback. It must
// stay valid until icmp_push_message returns.
struct icmp_message {
    icmphdr icmph;
    u32 times[3];
    skbuff* skb;
    // Start of the payload relative to skb->data. It is negative when an error quotes an IPv4
    // header that has already been pulled.
    int offset;
    int data_len;
    // 8 for a bare ICMP header, 20 when the three timestamps follow it.
    int head_len;
    // Room for 40 option bytes, the most an IPv4 header can carry.
    u8 replyopts[sizeof(ip_opts) + 40];
};

ip_opts* reply_opts(icmp_message* m) { return (ip_opts*)m->replyopts; }

// One raw socket serves every namespace; its sk_net changes for the length of each send.
struct sock* icmp_sk;

// Errors must not be answered with errors, and __icmp_send uses this to decide. The set equals the
// entries marked true in icmp_type_table, so the two have to change together.
bool icmp_is_error(int type) {
    return type == ICMP_DEST_UNREACH || type == ICMP_SOURCE_QUENCH || type == ICMP_REDIRECT ||
           type == ICMP_TIME_EXCEEDED || type == ICMP_PARAMETERPROB || type == 1 || type == 2 || type == 6 ||
           type == 7 || type == 9 || type == 10;
}

// Bottom halves stay off until the matching release, which keeps a softirq on this processor from
// borrowing the socket in the middle of a send.
struct sock* icmp_ctl_sock_acquire(net* ns) {
    local_bh_disable();
    icmp_sk->sk_net = ns;
    return icmp_sk;
}

// Points the socket back at init_net, so no reference to the borrowed namespace remains after the
// send.
void icmp_ctl_sock_release(struct sock* sk) {
    sk->sk_net = &init_net;
    local_bh_enable();
}

}  // namespace

// Token bucket shared by the namespace. This checks and refills but takes nothing;
// icmp_global_credit_take charges later, once the message has passed the peer limit as well.
extern "C" bool icmp_global_credit_check(net* ns) {
    netns_icmp* ic = &ns->inet.icmp;
    if (atomic_read(&ic->credit) > 0) return true;
    u32 now = (u32)jiffies;
    u32 old = READ_ONCE(ic->stamp);
    // Unsigned subtraction stays correct when the 32-bit time stamp wraps.
    u32 delta = now - old;
    // At most 1000 ticks count towards a refill, and no refill happens before 20 have passed. At
    // 10000 messages per second, 20 ticks add 10000 * 20 / 1000 = 200 credits.
    if (delta > 1000) delta = 1000;
    if (delta < 20) return false;
    int incr = (int)((u64)READ_ONCE(ic->msgs_per_sec) * delta / 1000);
    if (!incr) return false;
    // Moving the stamp decides who refills. A caller that loses the exchange adds nothing, so one
    // interval is not credited twice, yet its message still passes.
    if (__atomic_compare_exchange_n(&ic->stamp, &old, now, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
        int burst = READ_ONCE(ic->msgs_burst);
        int cur = atomic_read(&ic->credit);
        int want;
        // Credit may be taken concurrently, so the capped sum is retried until it applies to an
        // unchanged value; a failed exchange reloads cur.
        do {
            want = cur + incr;
            if (want > burst) want = burst;
        } while (!__atomic_compare_exchange_n(&ic->credit.counter, &cur, want, false, __ATOMIC_RELAXED,
                                              __ATOMIC_RELAXED));
    }
    return true;
}

// Charges 0, 1 or 2 credits at random, one on average, which keeps outsiders from reading the
// exact count off the limiter.
extern "C" void icmp_global_credit_take(net* ns) {
    u8 b;
    do {
        get_random_bytes(&b, 1);
    } while (!b);
    // Zero was rejected above, which leaves 255 values in three equal groups: 1 to 85 give 0, 86
    // to 170 give 1, 171 to 255 give 2.
    int take = ((int)b * 3) >> 8;
    atomic_fetch_sub(take, &ns->inet.icmp.credit);
}

namespace {

// First stage of rate limiting. The result says whether to go on; apply says whether the message
// is subject to limits, and tells the peer gate to check the destination and charge credit.
bool icmp_global_gate(net* ns, int type, int code, bool* apply) {
    *apply = false;
    if (type > NR_ICMP_TYPES) return true;
    // Path MTU discovery depends on this message, so it is exempt.
    if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED) return true;
    // One mask bit per type. The default 0x1818 sets bits 3, 4, 11 and 12, so an echo reply, type
    // 0, passes without a charge.
    if (!((READ_ONCE(ns->inet.icmp.ratemask) >> type) & 1)) return true;
    if (icmp_global_credit_check(ns)) {
        *apply = true;
        return true;
    }
    ICMP_INC_STATS(ns, ICMP_MIB_RATELIMITGLOBAL);
    return false;
}

// Second stage, run after the route lookup because it needs the output device and the final
// destination. Messages the first stage exempted pass at once.
bool icmp_peer_gate(net* ns, rtable* rt, ip_flow_key* fl, bool apply) {
    if (!apply) return true;
    bool ok = true;
    // The per-peer limit is skipped when it is set to zero, when the output device is loopback, or
    // when the namespace has no peer tree.
    if (READ_ONCE(ns->inet.icmp.ratelimit) && !(rt->dst.dev->flags & IFF_LOOPBACK) && ns->ipv4.peers) {
        inetpeer_addr a;
        inetpeer_set_addr_v4(&a, fl->daddr, 0);
        // The tree keeps the record; it is only read here, under RCU.
        rcu_read_lock();
        inet_peer* peer = inet_peer_find_create(ns->ipv4.peers, &a);
        ok = inet_peer_token_allow(peer, READ_ONCE(ns->inet.icmp.ratelimit));
        rcu_read_unlock();
        if (!ok) ICMP_INC_STATS(ns, ICMP_MIB_RATELIMITHOST);
    }
    // Charged last, so a message refused for its peer costs the namespace no global credit.
    if (ok) icmp_global_credit_take(ns);
    return ok;
}

// Copy callback for ip_datagram_append: copies a piece of the payload and adds its checksum to the
// buffer being built, so the data is read once.
int icmp_copy_checksum(void* from, char* to, int offset, int len, int odd, skbuff* skb) {
    icmp_message* m = (icmp_message*)from;
    // A negative position lies in front of skb->data. With m->offset -20 and a first piece of 548
    // bytes, 20 bytes come straight from the linear headers and the other 528 from packet offset 0
    // on.
    int pos = m->offset + offset;
    int done = 0;
    u32 csum = 0;
    if (pos < 0) {
        // Headers in front of the data (the quoted IPv4 header) are linear.
        done = min(-pos, len);
        memcpy(to, m->skb->data + pos, (size_t)done);
        csum = csum_partial(to, done, 0);
        pos += done;
    }
    if (len > done)
        csum = csum_block_add(csum, skb_copy_and_csum_bits(m->skb, pos, (u8*)to + done, len - done), done);
    // The odd argument tells whether this piece starts at an odd byte of the checksummed data, in
    // which case its sum has to be rotated before it is added.
    skb->csum = csum_block_add(skb->csum, csum, odd);
    return 0;
}

// Builds the datagram on the socket's write queue, completes the checksum and sends it. The caller
// must hold the control socket.
void icmp_push_message(struct sock* sk, icmp_message* m, ip_flow_key* fl, ip_send_cookie* ipc, rtable** rt) {
    if (ip_datagram_append(sk, fl, icmp_copy_checksum, m, m->data_len + m->head_len, m->head_len, ipc, rt,
                           MSG_DONTWAIT) < 0) {
        ICMP_INC_STATS(sock_net(sk), ICMP_MIB_OUTERRORS);
        // Drops whatever was queued before the failure, since the next message uses the same
        // socket.
        ip_datagram_flush_pending(sk);
        return;
    }
    skbuff* skb = skb_peek(&sk->sk_write_queue);
    if (!skb) return;
    u32 csum = 0;
    // The payload may be spread over several buffers, each with its own partial sum from the copy
    // callback.
    for (skbuff* s = skb; s != (skbuff*)&sk->sk_write_queue; s = s->next) csum = csum_add(csum, s->csum);
    // The checksum field counts as zero while the header is summed.
    m->icmph.checksum = 0;
    csum = csum_partial(&m->icmph, m->head_len == 20 ? 8 : 8, csum);
    if (m->head_len == 20) csum = csum_partial(m->times, 12, csum);
    m->icmph.checksum = csum_fold(csum);
    // The first head_len bytes of the first buffer were reserved for the header, which can be
    // written now that its checksum is known.
    u8* th = skb_transport_header(skb);
    memcpy(th, &m->icmph, 8);
    if (m->head_len == 20) memcpy(th + 8, m->times, 12);
    // The checksum is already complete, so the device must not compute one.
    skb->ip_summed = CHECKSUM_NONE;
    ip_datagram_push_pending(sk, fl);
}

// Sends an answer to the sender of skb. The reply's type, code and payload position must be set in
// m beforehand; options, addresses and service type are taken from the request.
void icmp_send_reply(icmp_message* m, skbuff* skb) {
    rtable* rt = skb_rtable(skb);
    net* ns = dev_net(rt->dst.dev);
    const iphdr* iph = ip_hdr(skb);
    u32 mark = READ_ONCE(ns->inet.fwmark_reflect) ? skb->mark : 0;
    // Done before the control socket is acquired, so this return has nothing to release.
    if (ip_options_echo_build(ns, reply_opts(m), skb, &IPCB(skb)->opt)) return;
    bool apply;
    local_bh_disable();
    if (!icmp_global_gate(ns, m->icmph.type, m->icmph.code, &apply)) {
        local_bh_enable();
        return;
    }
    local_bh_enable();
    struct sock* sk = icmp_ctl_sock_acquire(ns);
    m->icmph.checksum = 0;
    ip_send_cookie ipc{};
    ipc.tos = iph->tos;
    ipc.mark = mark;
    ipc.ttl = 0;
    u32 daddr = iph->saddr;
    ipc.addr = daddr;
    if (reply_opts(m)->optlen) {
        ipc.opt = reply_opts(m);
        // With a source route the packet first goes to the hop named in the option, so the route
        // is looked up for that address.
        if (ipc.opt->srr) daddr = reply_opts(m)->faddr;
    }
    inet_sk(sk)->tos = iph->tos;
    ip_flow_key fl{};
    fl.daddr = daddr;
    fl.saddr = fib_reply_source(skb);
    fl.mark = mark;
    // The low two bits of the service type carry congestion marks and do not take part in routing.
    fl.tos = (u8)(iph->tos & 0xfc);
    fl.proto = IPPROTO_ICMP;
    fl.iif = 1;
    // The output counters read the type from the flow of the raw control
    // socket: each reply is counted under its own type.
    fl.sport = m->icmph.type;
    fl.dport = m->icmph.code;
    rtable* out = ip_route_output_flow(ns, &fl, nullptr);
    // On failure out is an error value and not a route, so ip_rt_put is skipped.
    if (IS_ERR(out)) goto release;
    if (icmp_peer_gate(ns, out, &fl, apply)) icmp_push_message(sk, m, &fl, &ipc, &out);
    ip_rt_put(out);
release:
    icmp_ctl_sock_release(sk);
}

// Returning 0 has icmp_receive consume the message as handled and not count it as a drop.
int icmp_ignore_message(skbuff*) { return 0; }

// skb->data points at the quoted IPv4 header here. Raw sockets see the error first, then the
// handler of the quoted protocol if it has one.
int icmp_error_deliver(skbuff* skb, u32 info) {
    net* ns = dev_net(skb->dev);
    const iphdr* qiph = (const iphdr*)skb->data;
    unsigned hlen = iph_ihl(qiph) * 4;
    // Needs the quoted header and the 8 bytes behind it, which hold the ports for TCP and UDP.
    if (!pskb_may_pull(skb, hlen + 8)) {
        ICMP_INC_STATS(ns, ICMP_MIB_INERRORS);
        return 0;
    }
    // The pull may have moved the data, so the pointer is taken again.
    qiph = (const iphdr*)skb->data;
    int protocol = qiph->protocol;
    if (protocol == IPPROTO_RAW) {
        ICMP_INC_STATS(ns, ICMP_MIB_INERRORS);
        return 0;
    }
    raw4_icmp_error(skb, protocol, info);
    const inet_upper_proto* ipprot = inet_protocol_lookup((unsigned char)protocol);
    if (ipprot && ipprot->err_handler) ipprot->err_handler(skb, info);
    return 0;
}

// Handles unreachable, source quench, time exceeded and parameter problem. It checks the quoted
// header and works out info, the value the protocol's error handler receives; a return of 0 in the
// middle ignores the message quietly.
int icmp_error_received(skbuff* skb) {
    net* ns = dev_net(skb->dev);
    const icmphdr* icmph = (const icmphdr*)skb_transport_header(skb);
    u32 info = 0;
    if (!pskb_may_pull(skb, sizeof(iphdr))) {
        ICMP_INC_STATS(ns, ICMP_MIB_INERRORS);
        return SKB_DROP_REASON_NOT_SPECIFIED;
    }
    const iphdr* qiph = (const iphdr*)skb->data;
    if (iph_ihl(qiph) < 5) {
        ICMP_INC_STATS(ns, ICMP_MIB_INERRORS);
        return SKB_DROP_REASON_IP_INHDR;
    }
    switch (icmph->type) {
    case ICMP_DEST_UNREACH:
        // The mask folds larger codes onto 0 to 15, and the range check after the switch discards
        // them. Code 20 enters the fragmentation case as 4 and is then dropped because 20 is above
        // 15.
        switch (icmph->code & 15) {
        case ICMP_FRAG_NEEDED:
            // Mode 0 passes the reported MTU on, mode 2 ignores the message, and mode 3 accepts it
            // just for protocols flagged as checking the quoted packet strictly. Other modes
            // deliver the error with info 0.
            switch (READ_ONCE(ns->inet.ip_no_pmtu_disc)) {
            case 0: info = icmph->un.frag.mtu; break;
            case 2: return 0;
            case 3: {
                const inet_upper_proto* p = inet_protocol_lookup(qiph->protocol);
                if (!p || !(p->flags & INET_PROTO_ICMP_STRICT_TAG)) return 0;
                info = icmph->un.frag.mtu;
                break;
            }
            default: break;
            }
            break;
        default: break;
        }
        if (icmph->code > NR_ICMP_UNREACH) return 0;
        break;
    // The pointer byte goes to the top of info: a problem at byte 20 gives 0x14000000.
    case ICMP_PARAMETERPROB: info = (u32)(((const u8*)icmph)[4]) << 24; break;
    case ICMP_TIME_EXCEEDED:
        // A reassembly timeout at the far end is not reported to the protocols.
        if (icmph->code == ICMP_EXC_FRAGTIME) return 0;
        break;
    }
    // An error about a packet sent to a broadcast address is dropped, with a rate-limited warning,
    // unless the setting asks to tolerate such errors.
    if (!READ_ONCE(ns->inet.icmp.ignore_bogus_error_responses) &&
        inet_table_addr_type(ns, qiph->daddr, 0) == RTN_BROADCAST) {
        if (net_ratelimit())
            pr_warn("icmp: %pI4 sent an invalid ICMP type %u, code %u error to a broadcast: %pI4 on %s\n",
                    &ip_hdr(skb)->saddr, icmph->type, icmph->code, &qiph->daddr, skb->dev->name);
        return 0;
    }
    return icmp_error_deliver(skb, info);
}

int icmp_redirect_received(skbuff* skb) {
    net* ns = dev_net(skb->dev);
    // Tells a message that is too short apart from the pull failing below on one long enough, so
    // each gets its own drop reason.
    if (skb->len < sizeof(iphdr)) {
        ICMP_INC_STATS(ns, ICMP_MIB_INERRORS);
        return SKB_DROP_REASON_PKT_TOO_SMALL;
    }
    if (!pskb_may_pull(skb, sizeof(iphdr))) return SKB_DROP_REASON_NOMEM;
    const icmphdr* icmph = (const icmphdr*)skb_transport_header(skb);
    // For a redirect, info is the address of the new gateway.
    return icmp_error_deliver(skb, icmph->un.gateway);
}

// The device an extended echo's interface object names, with a reference:
// by IPv6 address, the first device that has it.
net_device* probe_device_by_ipv6(net* ns, const in6_addr* a) {
    net_device* found = nullptr;
    rcu_read_lock();
    // Walks the 256 buckets of the index hash. The break leaves just the inner loop, so found in
    // the outer condition ends the search.
    for (unsigned b = 0; ns->dev_index_head && !found && b < 256; b++) {
        net_device* dev;
        hlist_for_each_entry(dev, &ns->dev_index_head[b], index_link) {
            if (ipv6_chk_addr(ns, a, dev, 1)) {
                found = dev;
                // Taken before the RCU section ends, since the device could go away afterwards;
                // the caller drops it.
                dev_ref_get(found);
                break;
            }
        }
    }
    rcu_read_unlock();
    return found;
}

// Without IPv6 state on the device the answer is false.
bool device_has_ipv6_addresses(net_device* dev) {
    inet6_device* idev = (inet6_device*)READ_ONCE(dev->ip6_ptr);
    return idev && !list_empty(&idev->addresses);
}

} // namespace

// RFC 8335: an extended echo request asks about an interface of this host
// by name, index or address; the reply's code says whether the query made
// sense and whether the interface exists, its sequence low bits its state.
extern "C" bool icmp_probe_answer(skbuff* skb, icmphdr* reply) {
    net* ns = dev_net(skb->dev);
    u16 seq = ntohs(reply->un.echo.sequence);
    // Returning false means no reply at all. That happens when probing is disabled or when the low
    // bit of the sequence field is clear.
    if (!READ_ONCE(ns->inet.icmp.echo_enable_probe) || !(seq & 1)) return false;
    // The high byte, the sender's sequence number, is kept and the low byte is rebuilt as status
    // bits. A request with 0x0501 for a device that is up and has just IPv4 addresses is answered
    // with 0x0506.
    seq &= 0xff00;
    reply->type = reply->type == ICMP_EXT_ECHO ? ICMP_EXT_ECHOREPLY : 161;
    reply->code = 0;
    u8 ext[4], obj[4];
    u8 ident[20] = {};
    net_device* dev = nullptr;
    int ident_len = 0;
    if (skb_copy_bits(skb, 0, ext, 4) || skb_copy_bits(skb, 4, obj, 4)) goto malformed;
    {
        int len = obj[0] << 8 | obj[1];
        // The object length includes its own 4-byte header, so 5 to 24 leaves 1 to 20 bytes of
        // identifier, which is the size of ident.
        if (len < 5 || len > 24) goto malformed;
        ident_len = len - 4;
        if (skb_copy_bits(skb, 8, ident, ident_len)) goto malformed;
        switch (obj[3]) {
        case 1: {  // name
            // At most 15 bytes are taken, so the zeroed 16-byte buffer keeps its terminator.
            if (ident_len >= 16) goto malformed;
            char name[16] = {};
            memcpy(name, ident, (size_t)ident_len);
            dev = dev_get_by_name(ns, name);
            break;
        }
        case 2: {  // index
            if (ident_len != 4) goto malformed;
            u32 index = (u32)ident[0] << 24 | (u32)ident[1] << 16 | (u32)ident[2] << 8 | ident[3];
            dev = dev_get_by_index(ns, (int)index);
            break;
        }
        case 3: {  // address: family, length, reserved, address
            // The third byte gives the address length, and the identifier must hold exactly that
            // plus 4 bytes in front: 8 for IPv4, 20 for IPv6.
            if (ident_len < 4 || ident_len != 4 + ident[2]) goto malformed;
            u16 afi = (u16)(ident[0] << 8 | ident[1]);
            if (afi == 1 && ident[2] == 4) {
                u32 a;
                memcpy(&a, ident + 4, 4);
                dev = __ip_dev_find(ns, a, true);
            } else if (afi == 2 && ident[2] == 16) {
                in6_addr a6;
                memcpy(&a6, ident + 4, 16);
                dev = probe_device_by_ipv6(ns, &a6);
            } else {
                goto malformed;
            }
            break;
        }
        default: goto malformed;
        }
    }
    // A well-formed query for an interface that does not exist gets code 2, with no status bits.
    if (!dev) {
        reply->code = 2;
        reply->un.echo.sequence = htons(seq);
        return true;
    }
    // Status bits: 4 for up, 2 for an IPv4 address, 1 for an IPv6 address.
    if (dev->flags & IFF_UP) seq |= 4;
    {
        in_device* in_dev = __in_dev_get_rcu(dev);
        if (in_dev && in_dev->ifa_list) seq |= 2;
    }
    if (device_has_ipv6_addresses(dev)) seq |= 1;
    dev_ref_put(dev);
    reply->un.echo.sequence = htons(seq);
    return true;
malformed:
    // The jumps here happen before a device has been found, so there is no reference to drop.
    reply->code = 1;
    reply->un.echo.sequence = htons(seq);
    return true;
}

namespace {

// Works on a copy of the header, so identifier and sequence go back as received. skb->data is
// already behind the ICMP header, hence the payload starts at offset 0 and is the whole remaining
// length.
int icmp_echo_request(skbuff* skb) {
    net* ns = dev_net(skb_dst(skb)->dev);
    if (READ_ONCE(ns->inet.icmp.echo_ignore_all)) return 0;
    icmp_message m;
    memcpy(&m.icmph, skb_transport_header(skb), sizeof(icmphdr));
    // A probe has its type, code and sequence rewritten by icmp_probe_answer; a plain echo changes
    // just its type.
    if (m.icmph.type == ICMP_EXT_ECHO) {
        if (!icmp_probe_answer(skb, &m.icmph)) return 0;
    } else {
        m.icmph.type = ICMP_ECHOREPLY;
    }
    m.skb = skb;
    m.offset = 0;
    m.data_len = (int)skb->len;
    m.head_len = sizeof(icmphdr);
    icmp_send_reply(&m, skb);
    return 0;
}

// Just the sender's first timestamp is read from the request, so 4 bytes are enough.
int icmp_timestamp_request(skbuff* skb) {
    net* ns = dev_net(skb_dst(skb)->dev);
    if (skb->len < 4) {
        ICMP_INC_STATS(ns, ICMP_MIB_INERRORS);
        return SKB_DROP_REASON_PKT_TOO_SMALL;
    }
    icmp_message m;
    memcpy(&m.icmph, skb_transport_header(skb), sizeof(icmphdr));
    m.icmph.type = ICMP_TIMESTAMPREPLY;
    m.icmph.code = 0;
    if (skb_copy_bits(skb, 0, &m.times[0], 4)) return SKB_DROP_REASON_NOT_SPECIFIED;
    // Receive and transmit time are the same value, as the answer is built at once.
    m.times[1] = m.times[2] = inet_ms_since_midnight();
    m.skb = skb;
    m.offset = 0;
    m.data_len = 0;
    // The 8-byte header plus three 4-byte timestamps; there is no further payload.
    m.head_len = 20;
    icmp_send_reply(&m, skb);
    return 0;
}

struct icmp_type_entry {
    int (*handler)(skbuff* skb);
    bool error;
};

// Indexed by type without a null check. Entry 0 has no handler, so icmp_receive has to divert echo
// replies before it dispatches.
const icmp_type_entry icmp_type_table[NR_ICMP_TYPES + 1] = {
    {nullptr, false},                // 0: echo replies go to ping sockets
    {icmp_ignore_message, true},     {icmp_ignore_message, true},   {icmp_error_received, true},
    {icmp_error_received, true},     {icmp_redirect_received, true}, {icmp_ignore_message, true},
    {icmp_ignore_message, true},     {icmp_echo_request, false},    {icmp_ignore_message, true},
    {icmp_ignore_message, true},     {icmp_error_received, true},   {icmp_error_received, true},
    {icmp_timestamp_request, false}, {icmp_ignore_message, false},  {icmp_ignore_message, false},
    {icmp_ignore_message, false},    {icmp_ignore_message, false},  {icmp_ignore_message, false},
};

// A device sum that folds to zero is accepted; one that does not is checked again in software
// before the packet is called bad. A correct message sums to zero with its checksum field
// included.
bool icmp_csum_bad(skbuff* skb) {
    if (skb->ip_summed == CHECKSUM_PARTIAL || skb->ip_summed == CHECKSUM_UNNECESSARY) return false;
    if (skb->ip_summed == CHECKSUM_COMPLETE && !csum_fold(skb->csum)) return false;
    return csum_fold(skb_checksum(skb, 0, (int)skb->len, 0)) != 0;
}

}  // namespace

extern "C" int icmp_receive(skbuff* skb) {
    rtable* rt = skb_rtable(skb);
    net* ns = dev_net(rt->dst.dev);
    int reason = SKB_DROP_REASON_NOT_SPECIFIED;
    ICMP_INC_STATS(ns, ICMP_MIB_INMSGS);
    // Has to come before the pull, since the checksum covers the ICMP header.
    if (icmp_csum_bad(skb)) {
        ICMP_INC_STATS(ns, ICMP_MIB_CSUMERRORS);
        ICMP_INC_STATS(ns, ICMP_MIB_INERRORS);
        kfree_skb_reason(skb, DROP_ICMP_CSUM);
        return 1;
    }
    // Afterwards skb->data is the message body, which the handlers rely on, and the header is
    // reached through the transport offset.
    if (!pskb_pull(skb, sizeof(icmphdr))) {
        ICMP_INC_STATS(ns, ICMP_MIB_INERRORS);
        kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
        return 1;
    }
    int type = ((const icmphdr*)skb_transport_header(skb))->type;
    icmp_msg_stats_add(ns, type, 1);
    // Handled ahead of the range check, because its type number is above NR_ICMP_TYPES.
    if (type == ICMP_EXT_ECHO) {
        reason = icmp_echo_request(skb);
        goto done;
    }
    if (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST)) {
        if ((type == ICMP_ECHO || type == ICMP_TIMESTAMP) && READ_ONCE(ns->inet.icmp.echo_ignore_broadcasts)) {
            reason = SKB_DROP_REASON_INVALID_PROTO;
            goto error;
        }
        // Messages to a broadcast or multicast address are limited to queries; an error sent that
        // way is dropped.
        if (type != ICMP_ECHO && type != ICMP_TIMESTAMP && type != ICMP_ADDRESS && type != ICMP_ADDRESSREPLY) {
            reason = SKB_DROP_REASON_INVALID_PROTO;
            goto error;
        }
    }
    // This path does not free the buffer here; the result of the delivery just selects the return
    // value.
    if (type == ICMP_ECHOREPLY || type == ICMP_EXT_ECHOREPLY) {
        reason = echo_sock_deliver_reply(skb);
        return reason ? 1 : 0;
    }
    // Keeps the table index below in range.
    if (type > NR_ICMP_TYPES) {
        reason = SKB_DROP_REASON_UNHANDLED_PROTO;
        goto error;
    }
    reason = icmp_type_table[type].handler(skb);
done:
    if (!reason) {
        consume_skb(skb);
        return 0;
    }
    kfree_skb_reason(skb, (drop_reason)reason);
    return 1;
error:
    ICMP_INC_STATS(ns, ICMP_MIB_INERRORS);
    kfree_skb_reason(skb, (drop_reason)reason);
    return 1;
}

// Handles errors whose quoted packet is ICMP itself. The quoted type decides: anything but an echo
// reply goes to the echo sockets.
extern "C" int icmp_own_error(skbuff* skb, u32 info) {
    const iphdr* qiph = (const iphdr*)skb->data;
    int offset = (int)iph_ihl(qiph) * 4;
    const icmphdr* qicmp = (const icmphdr*)(skb->data + offset);
    if (qicmp->type != ICMP_ECHOREPLY) {
        echo_sock_deliver_error(skb, offset, info);
        return 0;
    }
    // About an echo reply this host sent: only the route learns.
    const icmphdr* icmph = (const icmphdr*)skb_transport_header(skb);
    net* ns = dev_net(skb->dev);
    if (icmph->type == ICMP_DEST_UNREACH && icmph->code == ICMP_FRAG_NEEDED)
        ipv4_update_pmtu(skb, ns, info, 0, IPPROTO_ICMP);
    else if (icmph->type == ICMP_REDIRECT)
        ipv4_redirect(skb, ns, 0, IPPROTO_ICMP);
    return 0;
}

// Output counters sit 256 entries above the input ones in the same array.
extern "C" void icmp_count_output(net* ns, int type) {
    icmp_msg_stats_add(ns, 256 + type, 1);
    ICMP_INC_STATS(ns, ICMP_MIB_OUTMSGS);
}

namespace {

constexpr unsigned kExtQuoted = 128;  // the quoted datagram in front of an extension
constexpr unsigned kExtRoom = icmp_ext_iio_room(4);

// Addresses are in network order, which is this processor's.
bool addr_is_multicast(u32 a) { return (a & 0xf0000000u) == 0xe0000000u; }

// RFC 4884 with the RFC 5837 interface-information object naming the
// interface the offending packet came in on: a new payload of the quoted
// datagram, cut or zero-padded to 128 bytes, and the extension behind it.
// None when there is no room or nothing to name.
skbuff* icmp_ext_payload(net* ns, skbuff* skb_in, int offset, int room) {
    int iif = IPCB(skb_in)->iif;
    // Both parts must fit completely, as an extension behind a shortened quote would not be found
    // at its fixed offset.
    if (room < (int)(kExtRoom + kExtQuoted) || !iif) return nullptr;
    skbuff* ext = skb_alloc(kExtQuoted + kExtRoom, GFP_ATOMIC);
    if (!ext) return nullptr;
    u8* q = (u8*)skb_put(ext, kExtQuoted);
    memset(q, 0, kExtQuoted);
    // A 60-byte datagram is copied whole and the remaining 68 bytes stay zero from the memset; a
    // longer one is cut at 128.
    int have = (int)skb_in->len - offset;
    if (skb_copy_bits(skb_in, offset, q, have < (int)kExtQuoted ? have : (int)kExtQuoted)) {
        kfree_skb(ext);
        return nullptr;
    }
    u8* e = (u8*)skb_put(ext, kExtRoom);
    memset(e, 0, kExtRoom);
    // Held until the object is built, because dev is used without a reference.
    rcu_read_lock();
    net_device* dev = __dev_get_by_index(ns, iif);
    u32 local = 0;
    if (dev) {
        in_device* in = __in_dev_get_rcu(dev);
        for (inet4_address* ifa = in ? in->ifa_list : nullptr; ifa; ifa = ifa->ifa_next) {
            // Takes the first primary address of global scope that is not multicast. If there is
            // none, local stays 0 and the object is built without an address.
            if ((ifa->ifa_flags & IFA_F_SECONDARY) || ifa->ifa_scope != RT_SCOPE_UNIVERSE ||
                addr_is_multicast(ifa->ifa_local))
                continue;
            local = ifa->ifa_local;
            break;
        }
    }
    icmp_iio_addr addr = {1, 4, &local};
    unsigned len = icmp_ext_iio_build(e, iif, dev, local ? &addr : nullptr);
    rcu_read_unlock();
    // The room was reserved for the largest object, so the unused tail is cut off.
    skb_trim(ext, kExtQuoted + len);
    return ext;
}

}  // namespace

extern "C" void __icmp_send(skbuff* skb_in, int type, int code, u32 info, const ip_opts* opt) {
    rtable* rt = skb_rtable(skb_in);
    if (!rt) return;
    net* ns = rt->dst.dev ? dev_net(rt->dst.dev) : skb_in->dev ? dev_net(skb_in->dev) : nullptr;
    if (!ns) return;
    iphdr* iph = ip_hdr(skb_in);
    // The IPv4 header has to lie inside the buffer's linear data before its fields are read.
    if ((u8*)iph < skb_in->head || (u8*)iph + sizeof(iphdr) > skb_in->tail) return;
    // Just packets addressed to this host by the link layer are answered, so a broadcast frame
    // does not draw errors from many hosts.
    if (skb_in->pkttype != 0) return;
    if (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST)) return;
    // One error per datagram: fragments other than the first are ignored.
    if (iph->frag_off & IP_OFFSET) return;
    // An error about an error could loop between two hosts, so the quoted ICMP type is inspected.
    // Unknown types count as errors too.
    if (icmp_is_error(type) && iph->protocol == IPPROTO_ICMP) {
        u8 itype;
        if (skb_copy_bits(skb_in, (int)((u8*)iph - skb_in->data) + (int)iph_ihl(iph) * 4, &itype, 1) < 0) return;
        if (itype > NR_ICMP_TYPES || icmp_is_error(itype)) return;
    }
    if (!opt) opt = &IPCB(skb_in)->opt;
    local_bh_disable();
    bool apply = false;
    bool loop = skb_in->dev && (skb_in->dev->flags & IFF_LOOPBACK);
    // For a packet from loopback the gate is skipped and apply stays false, so the peer gate lets
    // it pass without a charge.
    if (!loop && !icmp_global_gate(ns, type, code, &apply)) {
        local_bh_enable();
        return;
    }
    local_bh_enable();
    // One static instance, so it may be touched just between acquiring and releasing the control
    // socket.
    static icmp_message m;  // sends are serialised by the control socket
    struct sock* sk = icmp_ctl_sock_acquire(ns);
    u32 saddr;
    // The error comes from the address the packet was sent to if that is local, else from the
    // inbound interface when so configured. Zero leaves the choice to the route lookup.
    if (rt->rt_flags & RTCF_LOCAL) {
        saddr = iph->daddr;
    } else if (rt->rt_is_input && READ_ONCE(ns->inet.icmp.errors_use_inbound_ifaddr)) {
        int ifindex = IPCB(skb_in)->iif ? IPCB(skb_in)->iif : rt->rt_iif ? rt->rt_iif : skb_in->iif;
        net_device* dev = __dev_get_by_index(ns, ifindex);
        saddr = dev ? inet_pick_source_addr(dev, iph->saddr, RT_SCOPE_LINK) : 0;
    } else {
        saddr = 0;
    }
    // Errors are sent with precedence bits 0xc0 and keep bits 1 to 4 of the original service type:
    // 0x10 becomes 0xd0.
    u8 tos = icmp_is_error(type) ? (u8)((iph->tos & 0x1e) | 0xc0) : iph->tos;
    u32 mark = READ_ONCE(ns->inet.fwmark_reflect) ? skb_in->mark : 0;
    rtable* out = nullptr;
    ip_send_cookie ipc{};
    ip_flow_key fl{};
    int room;
    skbuff* ext = nullptr;
    if (ip_options_echo_build(ns, reply_opts(&m), skb_in, opt)) goto out;
    m.icmph.type = (u8)type;
    m.icmph.code = (u8)code;
    m.icmph.checksum = 0;
    // The second word of the ICMP header is a union; info fills it whole, whatever the type calls
    // it.
    m.icmph.un.gateway = info;
    m.skb = skb_in;
    // Quoting starts at the IPv4 header, which may lie in front of skb->data and then gives a
    // negative offset.
    m.offset = (int)((u8*)iph - skb_in->data);
    ipc.tos = tos;
    ipc.mark = mark;
    ipc.addr = iph->saddr;
    if (reply_opts(&m)->optlen) ipc.opt = reply_opts(&m);
    inet_sk(sk)->tos = tos;
    fl.daddr = (ipc.opt && ipc.opt->srr) ? ipc.opt->faddr : iph->saddr;
    fl.saddr = saddr;
    fl.mark = mark;
    fl.tos = (u8)(tos & 0xfc);
    fl.proto = IPPROTO_ICMP;
    fl.iif = 1;
    fl.sport = (u16)type;
    fl.dport = (u16)code;
    out = ip_route_output_lookup(ns, &fl, skb_in);
    if (IS_ERR(out)) {
        // Cleared because the common exit passes out to ip_rt_put, which must not get an error
        // value.
        out = nullptr;
        goto out;
    }
    if (out->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST)) goto out;
    if (!icmp_peer_gate(ns, out, &fl, apply)) goto out;
    // The whole error stays within 576 bytes or the route's MTU if that is smaller. With an MTU of
    // 1500 and no options, 576 - 20 - 8 leaves 548 bytes to quote.
    room = (int)min(ip_rt_mtu(out), 576u) - (int)sizeof(iphdr) - reply_opts(&m)->optlen - (int)sizeof(icmphdr);
    // With 20 bytes or less there is no room for anything beyond the quoted IPv4 header.
    if (room <= 0 || room <= 20) goto out;
    if ((type == ICMP_DEST_UNREACH || type == ICMP_TIME_EXCEEDED || type == ICMP_PARAMETERPROB) &&
        READ_ONCE(ns->inet.icmp.errors_extension_mask)) {
        ext = icmp_ext_payload(ns, skb_in, m.offset, room);
        if (ext) {
            // The message now copies from the new buffer, which begins with the quoted datagram.
            // If none could be built the error goes out without an extension.
            m.skb = ext;
            m.offset = 0;
            ((u8*)&m.icmph)[5] = kExtQuoted / 4;  // the quoted datagram's length in words
        }
    }
    // Computed after the possible switch to ext. A negative offset adds the headers in front: 100
    // bytes of data and offset -20 give 120.
    m.data_len = (int)m.skb->len - m.offset;
    if (m.data_len > room) m.data_len = room;
    m.head_len = sizeof(icmphdr);
    // Used when neither the rules above nor the route lookup supplied a source address.
    if (!fl.saddr) fl.saddr = 0xc0000008u;  // 192.0.0.8
    icmp_push_message(sk, &m, &fl, &ipc, &out);
out:
    // Must follow the push, since the copy callback reads from this buffer.
    if (ext) kfree_skb(ext);
    ip_rt_put(out);
    icmp_ctl_sock_release(sk);
}

extern "C" void icmp_ext_struct_check(skbuff* skb, unsigned tlen, unsigned qlen, sock_extended_err* ee) {
    // How many bytes of the quoted datagram were pulled already, not counting the first tlen bytes
    // behind the transport header. With 36 bytes pulled and tlen 8 this is 28, so for qlen 128 the
    // extension starts at offset 100 of the remaining data.
    int stripped = -(int)(skb_transport_header(skb) - skb->data) - (int)tlen;
    if (qlen < 128 || (int)qlen < stripped) return;
    unsigned off = qlen - (unsigned)stripped;
    if (off + 4 > skb->len) return;
    // The first two bytes of ee_data receive the offset and the third the flags, where bit 0 marks
    // an extension that failed validation.
    u16 len16 = (u16)off;
    memcpy(&ee->ee_data, &len16, 2);
    u8 flags = 0;
    u8 hdr[4];
    if (skb_copy_bits(skb, (int)off, hdr, 4)) {
        // An unreadable header is flagged, while another version than 2 returns with the offset
        // set and the flags byte untouched. A zero checksum field means none was computed and is
        // accepted.
        flags |= 1;
    } else if ((hdr[0] >> 4) != 2) {
        return;
    } else if ((hdr[2] || hdr[3]) && csum_fold(skb_checksum(skb, (int)off, (int)(skb->len - off), 0))) {
        flags |= 1;
    } else {
        for (unsigned o = off + 4; o < skb->len;) {
            u8 oh[4];
            if (skb_copy_bits(skb, (int)o, oh, 4)) {
                flags |= 1;
                break;
            }
            unsigned olen = (unsigned)oh[0] << 8 | oh[1];
            // An object's length includes its 4-byte header. A smaller value is rejected, as zero
            // would keep the loop in place for good, and so is an object that runs past the end.
            if (olen < 4 || o + olen > skb->len) {
                flags |= 1;
                break;
            }
            o += olen;
        }
    }
    ((u8*)&ee->ee_data)[2] = flags;
}

namespace {

int icmp_net_defaults(net* ns) {
    netns_icmp* ic = &ns->inet.icmp;
    ic->echo_ignore_all = 0;
    ic->echo_enable_probe = 0;
    ic->echo_ignore_broadcasts = 1;
    ic->ignore_bogus_error_responses = 1;
    ic->errors_use_inbound_ifaddr = 0;
    ic->errors_extension_mask = 0;
    ic->ratelimit = 1000;
    // Bits 3, 4, 11 and 12: unreachable, source quench, time exceeded and parameter problem are
    // rate limited.
    ic->ratemask = 0x1818;
    ic->msgs_per_sec = 10000;
    ic->msgs_burst = 10000;
    // The bucket starts empty, and the first limited message fills it from the time passed since
    // stamp 0, up to the burst.
    atomic_set(&ic->credit, 0);
    ic->stamp = 0;
    return 0;
}

pernet_operations icmp_net_ops = {.init = icmp_net_defaults};

}  // namespace

extern "C" int icmp_start() {
    struct sock* sk = nullptr;
    int err = inet_ctl_sock_make(&sk, AF_INET, SOCK_RAW, IPPROTO_ICMP, &init_net);
    if (err < 0) return err;
    // Stored before the namespace defaults are registered; the send paths use this pointer without
    // a null check, so the function has to succeed before ICMP is sent.
    icmp_sk = sk;
    sk->sk_sndbuf = 131968;
    sock_set_flag(sk, 9);
    // Messages leave without the don't-fragment bit, so a large echo reply can be fragmented on
    // its way.
    inet_sk(sk)->pmtudisc = IP_PMTUDISC_DONT;
    return register_pernet_subsys(&icmp_net_ops);
}
