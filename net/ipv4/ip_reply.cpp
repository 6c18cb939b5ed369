// Replies the kernel sends for a received packet from a control socket
// (TCP resets and acknowledgements with no socket of their own): the
// received packet's options are echoed, the reply is routed back to its
// source and built through the control socket's cork.
#include <orvex/checksum.h>
#include <orvex/dst.h>
#include <orvex/err.h>
#include <orvex/inet_sock.h>
#include <orvex/ip.h>
#include <orvex/net_namespace.h>
#include <orvex/route.h>
#include <orvex/skbuff.h>
#include <orvex/sock.h>
#include <orvex/string.h>
#include <orvex/tcp.h>
#include <orvex/tcp_conn.h>

extern int sysctl_wmem_default;

namespace {

// Copies the reply data, summing it on the way.
int ip_reply_copy(void* from, char* to, int offset, int len, int odd, skbuff* skb) {
    const kvec* iov = (const kvec*)from;
    memcpy(to, (const u8*)iov->iov_base + offset, (size_t)len);
    skb->csum = csum_block_add(skb->csum, csum_partial(to, len, 0), odd);
    return 0;
}

}  // namespace

extern "C" void ip_reply_unicast(struct sock* ctl, const struct sock* sk_for, skbuff* skb, const ip_opts* sopt,
                                 u32 daddr, u32 saddr, const ip_reply_arg* arg, unsigned len, u64 transmit_time,
                                 u32 txhash) {
    net* ns = sock_net(ctl);
    union {
        ip_opts opt;
        u8 room[sizeof(ip_opts) + 40];
    } replyopts;
    if (!sopt) {
        replyopts.opt = {};
    } else if (ip_options_echo_build(ns, &replyopts.opt, skb, sopt)) {
        return;
    }
    ip_send_cookie ipc{};
    ipc.addr = daddr;
    if (replyopts.opt.optlen) {
        ipc.opt = &replyopts.opt;
        if (replyopts.opt.srr) daddr = replyopts.opt.faddr;
    }
    const iphdr* iph = ip_hdr(skb);
    const tcphdr* th = tcp_hdr(skb);
    ip_flow_key fl{};
    fl.oif = arg->bound_dev_if;
    fl.iif = 1;
    fl.mark = READ_ONCE(ns->inet.fwmark_reflect) && skb->mark ? skb->mark : READ_ONCE(ctl->sk_mark);
    fl.tos = arg->tos & 0xfc;
    fl.proto = iph->protocol;
    fl.flags = arg->flags;
    fl.daddr = daddr;
    fl.saddr = saddr;
    fl.dport = th->source;
    fl.sport = th->dest;
    fl.uid = arg->uid;
    rtable* rt = ip_route_output_flow(ns, &fl, nullptr);
    if (IS_ERR(rt)) return;
    inet_sk(ctl)->tos = arg->tos & ~3;
    ctl->sk_protocol = iph->protocol;
    ctl->sk_bound_dev_if = arg->bound_dev_if;
    ctl->sk_sndbuf = READ_ONCE(sysctl_wmem_default);
    ipc.mark = fl.mark;
    int err = ip_datagram_append(ctl, &fl, ip_reply_copy, (void*)&arg->iov, (int)len, 0, &ipc, &rt, MSG_DONTWAIT);
    if (err) {
        ip_datagram_flush_pending(ctl);
        ip_rt_put(rt);
        return;
    }
    if (skbuff* nskb = skb_peek(&ctl->sk_write_queue)) {
        if (arg->csumoffset >= 0) {
            u16* check = (u16*)skb_transport_header(nskb) + arg->csumoffset;
            *check = csum_fold(csum_add(nskb->csum, arg->csum));
        }
        nskb->ip_summed = CHECKSUM_NONE;
        if (sk_for) {
            // The reply stays with the socket it answers for until it leaves.
            struct sock* owner = (struct sock*)sk_for;
            skb_orphan(nskb);
            if (refcount_inc_not_zero(&owner->sk_refcnt)) {
                nskb->sk = owner;
                nskb->release_hook = sock_edemux_release;
            }
        }
        if (transmit_time) {
            nskb->timestamp = transmit_time;
            nskb->stamp_kind = 1;
        }
        if (txhash) {
            nskb->hash = txhash;
            nskb->hash_l4 = 1;
        }
        ip_datagram_push_pending(ctl, &fl);
    }
    ip_rt_put(rt);
}
