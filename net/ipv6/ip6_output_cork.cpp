// IPv6 datagram building: data appended in pieces to a queue of buffers
// cut at fragment boundaries, kept open across sends on the socket's
// write queue (corking) or built at once on a private queue, then joined
// into one packet with its extension headers and the fixed header.
#include <orvex/checksum.h>
#include <orvex/dst.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/ipv6_route.h>
#include <orvex/ipv6_sock.h>
#include <orvex/mm_types.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/pagemap.h>
#include <orvex/skbuff.h>
#include <orvex/slab.h>
#include <orvex/sock.h>
#include <orvex/string.h>
#include <orvex/uio.h>

namespace {

constexpr unsigned kMaxLinearAlloc = 16128;

unsigned ll_reserve6(const net_device* dev) { return ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16; }

dst_record* cork_dst(datagram_cork* cork) { return (dst_record*)cork->rt; }

bool sk_may_fragment(const struct sock* sk) {
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    u8 mode = np ? np->pmtudisc : IP_PMTUDISC_WANT;
    return mode < IP_PMTUDISC_DO || mode == IP_PMTUDISC_OMIT;
}

// The cork's own copy of a send's options: each header copied behind the
// record (the options may be a merged or stripped copy on the sender's
// stack whose headers live elsewhere).
ipv6_tx_options* txopts_dup(const ipv6_tx_options* o, gfp_t gfp) {
    const size_t hop = o->hopopt ? ipv6_optlen(o->hopopt) : 0, d0 = o->dst0opt ? ipv6_optlen(o->dst0opt) : 0,
                 rt = o->srcrt ? ipv6_optlen(o->srcrt) : 0, d1 = o->dst1opt ? ipv6_optlen(o->dst1opt) : 0;
    const size_t total = sizeof(*o) + hop + d0 + rt + d1;
    ipv6_tx_options* n = (ipv6_tx_options*)kmalloc(total, gfp);
    if (!n) return nullptr;
    memcpy(n, o, sizeof(*o));
    n->tot_len = (int)total;
    refcount_set(&n->refs, 1);
    char* p = (char*)(n + 1);
    auto take = [&p](auto* h, size_t len) {
        if (!h) return h;
        memcpy(p, h, len);
        auto* copy = (decltype(h))p;
        p += len;
        return copy;
    };
    n->hopopt = take(o->hopopt, hop);
    n->dst0opt = take(o->dst0opt, d0);
    n->srcrt = take(o->srcrt, rt);
    n->dst1opt = take(o->dst1opt, d1);
    return n;
}

int ipv6_setup_cork(struct sock* sk, datagram_cork* cork, ipv6_cork_state* v6_cork, ipv6_send_cookie* ipc6,
                    ipv6_route_entry* rt) {
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    cork->rt = (rtable*)&rt->dst;
    if (ipc6->opt) {
        if (v6_cork->opt) return -EINVAL;
        v6_cork->opt = txopts_dup(ipc6->opt, sk->sk_allocation);
        if (!v6_cork->opt) return -ENOBUFS;
    }
    v6_cork->hop_limit = (u8)ipc6->hlimit;
    v6_cork->tclass = (u8)ipc6->tclass;
    v6_cork->dontfrag = ipc6->dontfrag > 0;
    unsigned mtu = np && np->pmtudisc >= IP_PMTUDISC_PROBE ? rt->dst.dev->mtu : rt->dst.ops->mtu(&rt->dst);
    if (np && np->frag_size && np->frag_size < mtu) mtu = np->frag_size;
    cork->fragsize = mtu;
    cork->gso_size = ipc6->gso_size;
    cork->tx_flags = 0;
    __sock_tx_timestamp(ipc6->tsflags, &cork->tx_flags);
    cork->mark = ipc6->mark;
    cork->priority = ipc6->priority;
    cork->transmit_time = ipc6->transmit_time;
    cork->flags = 0;
    if (ipc6->ts_key) {
        cork->flags |= IPCORK_TS_OPT_ID;
        cork->ts_key = ipc6->ts_key;
    }
    cork->length = 0;
    return 0;
}

void ipv6_cork_release(datagram_cork* cork, ipv6_cork_state* v6_cork) {
    if (v6_cork->opt) {
        ipv6_txopts_release(v6_cork->opt);
        v6_cork->opt = nullptr;
    }
    if (cork->rt) {
        dst_release(cork_dst(cork));
        cork->rt = nullptr;
    }
    cork->flags = 0;
}

int append_page_piece(struct sock* sk, skbuff* skb, page_frag_holder* pfrag, ipv6_getfrag_t getfrag, void* from,
                      int* copy, int offset) {
    if (!sk_ensure_page_frag(sk, pfrag)) return -ENOMEM;
    skbuff_shinfo* sh = skb_shinfo(skb);
    int i = sh->nr_frags;
    bool joins = i > 0 && sh->frags[i - 1].page_ref == (unsigned long)pfrag->page &&
                 sh->frags[i - 1].offset + sh->frags[i - 1].len == pfrag->offset;
    if (!joins) {
        if (i == MAX_SKB_FRAGS) return -EMSGSIZE;
        skb_add_frag(skb, i, pfrag->page, pfrag->offset, 0, 0);
        get_page(pfrag->page);
    }
    int n = *copy;
    if (n > (int)(pfrag->size - pfrag->offset)) n = (int)(pfrag->size - pfrag->offset);
    if (getfrag(from, (char*)page_address(pfrag->page) + pfrag->offset, offset, n, (int)skb->len, skb) < 0)
        return -EFAULT;
    pfrag->offset += (u32)n;
    sh->frags[sh->nr_frags - 1].len += (u32)n;
    skb->len += (u32)n;
    skb->data_len += (u32)n;
    skb->true_size += (u32)n;
    *copy = n;
    return 0;
}

int ipv6_append_data_core(struct sock* sk, skbuff_queue* queue, datagram_cork* cork, ipv6_cork_state* v6_cork,
                          page_frag_holder* pfrag, ipv6_getfrag_t getfrag, void* from, int length, int transhdrlen,
                          unsigned flags, ipv6_flow_key* fl6) {
    ipv6_route_entry* rt = (ipv6_route_entry*)cork_dst(cork);
    net_device* dev = rt->dst.dev;
    ipv6_tx_options* opt = v6_cork->opt;
    skbuff* skb = skb_peek_tail(queue);
    int exthdrlen = 0, dst_exthdrlen = 0;
    if (!skb) {
        exthdrlen = opt ? opt->opt_flen : 0;
        dst_exthdrlen = rt->dst.header_len - rt->nfheader_len;
    }
    bool paged = cork->gso_size != 0;
    int mtu = cork->gso_size ? 65575 : (int)cork->fragsize;
    bool can_gather = dev->features & NETIF_F_SG;
    int hh_len = (int)ll_reserve6(dev);
    int fragheaderlen = (int)sizeof(ipv6hdr) + rt->nfheader_len + (opt ? opt->opt_nflen : 0);
    int headersize = fragheaderlen + (opt ? opt->opt_flen : 0);
    int maxfraglen = ((mtu - fragheaderlen) & ~7) + fragheaderlen - 8;
    if (mtu <= fragheaderlen || ((mtu - fragheaderlen) & ~7) + fragheaderlen <= fragheaderlen + 8 ||
        headersize + transhdrlen > mtu) {
        int info = mtu + (int)sizeof(ipv6hdr) - headersize;
        ipv6_errq_local(sk, EMSGSIZE, fl6, (u32)(info < 0 ? 0 : info));
        return -EMSGSIZE;
    }
    if (cork->length + length > mtu - headersize && v6_cork->dontfrag &&
        (sk->sk_protocol == IPPROTO_UDP || sk->sk_protocol == IPPROTO_ICMPV6 || sk->sk_protocol == IPPROTO_RAW)) {
        ipv6_pmtu_report_store(sk, fl6, (u32)(mtu - headersize + (int)sizeof(ipv6hdr)));
        return -EMSGSIZE;
    }
    int maxnonfragsize = sk_may_fragment(sk) ? 65575 : mtu;
    if (cork->length + length > maxnonfragsize - headersize) {
        int info = mtu + (int)sizeof(ipv6hdr) - headersize;
        ipv6_errq_local(sk, EMSGSIZE, fl6, (u32)(info < 0 ? 0 : info));
        return -EMSGSIZE;
    }
    int csummode = CHECKSUM_NONE;
    if (transhdrlen && sk->sk_protocol == IPPROTO_UDP && headersize == (int)sizeof(ipv6hdr) &&
        length <= mtu - headersize && (!(flags & MSG_MORE) || cork->gso_size) &&
        (dev->features & (NETIF_F_IPV6_CSUM | NETIF_F_HW_CSUM)))
        csummode = CHECKSUM_PARTIAL;
    cork->length += length;
    // The first buffer's transmit stamps carry a key when the socket asked
    // for keyed stamps: the caller's, else the socket's next.
    u32 tskey = 0;
    if (cork->tx_flags && (READ_ONCE(sk->sk_tsflags) & 0x80))
        tskey = (cork->flags & IPCORK_TS_OPT_ID) ? cork->ts_key : __atomic_fetch_add(&sk->sk_tskey, 1, __ATOMIC_RELAXED);
    int offset = 0, err = 0, wmem_delta = 0;
    while (length > 0) {
        int copy = (cork->length <= mtu ? mtu : maxfraglen) - (skb ? (int)skb->len : 0);
        if (copy < length) copy = maxfraglen - (skb ? (int)skb->len : 0);
        if (copy <= 0 || !skb) {
            skbuff* prev = skb;
            int fraggap = prev ? (int)prev->len - maxfraglen : 0;
            if (fraggap < 0) fraggap = 0;
            int datalen = length + fraggap;
            if (datalen > (cork->length <= mtu ? mtu : maxfraglen) - fragheaderlen)
                datalen = maxfraglen - fragheaderlen - rt->dst.trailer_len;
            int fraglen = datalen + fragheaderlen;
            int pagedlen = 0;
            int alloc_extra = hh_len + dst_exthdrlen + exthdrlen + 8;  // room for a fragment header
            if (datalen == length + fraggap) alloc_extra += rt->dst.trailer_len;
            int alloclen;
            if ((flags & MSG_MORE) && !can_gather)
                alloclen = mtu;
            else if (!paged && (fraglen + alloc_extra < (int)kMaxLinearAlloc || !can_gather))
                alloclen = fraglen;
            else {
                alloclen = fragheaderlen + transhdrlen;
                pagedlen = datalen - transhdrlen;
            }
            alloclen += alloc_extra;
            if (datalen != length + fraggap) datalen += rt->dst.trailer_len;
            fraglen = datalen + fragheaderlen;
            copy = datalen - transhdrlen - fraggap - pagedlen;
            if (copy < 0) {
                err = -EINVAL;
                goto error;
            }
            if (transhdrlen) {
                skb = sock_alloc_send_skb(sk, (unsigned long)alloclen, flags & MSG_DONTWAIT, &err);
            } else {
                skb = nullptr;
                if ((int)refcount_read(&sk->sk_wmem_alloc) + wmem_delta <= 2 * READ_ONCE(sk->sk_sndbuf))
                    skb = skb_alloc((unsigned)alloclen, sk->sk_allocation);
                if (!skb) err = -ENOBUFS;
            }
            if (!skb) {
                skb = prev;
                goto error;
            }
            skb->proto = 0x86DD;
            skb->ip_summed = (u8)csummode;
            skb->csum = 0;
            skb_reserve_head(skb, (unsigned)(hh_len + 8 + dst_exthdrlen));
            u8* data = (u8*)skb_put(skb, (unsigned)(fraglen - pagedlen));
            skb->net_offset = (u16)(skb->data - skb->head + exthdrlen);
            data += fragheaderlen;
            skb->trans_offset = (u16)(skb->net_offset + fragheaderlen);
            if (fraggap) {
                skb->csum = skb_copy_and_csum_bits(prev, maxfraglen, data + transhdrlen, fraggap);
                prev->csum = csum_sub(prev->csum, skb->csum);
                data += fraggap;
                pskb_trim(prev, (unsigned)maxfraglen);
            }
            if (copy > 0 && getfrag(from, (char*)data + transhdrlen, offset, copy, fraggap, skb) < 0) {
                err = -EFAULT;
                kfree_skb(skb);
                skb = prev;
                goto error;
            }
            offset += copy;
            length -= copy + transhdrlen;
            if (transhdrlen) {
                skb_shinfo(skb)->txflags = cork->tx_flags;
                cork->tx_flags = 0;
                skb_shinfo(skb)->stamp_key = tskey;
                if (flags & MSG_CONFIRM) skb->confirm_neigh = 1;
            }
            transhdrlen = 0;
            exthdrlen = 0;
            dst_exthdrlen = 0;
            csummode = CHECKSUM_NONE;
            if (!skb->sk) skb_set_owner_w(skb, sk);
            wmem_delta += (int)skb->true_size;
            __skb_queue_tail(queue, skb);
            continue;
        }
        if (copy > length) copy = length;
        if (!can_gather && skb_tailroom(skb) >= (unsigned)copy) {
            unsigned off = skb->len;
            if (getfrag(from, (char*)skb_put(skb, (unsigned)copy), offset, copy, (int)off, skb) < 0) {
                skb_trim(skb, off);
                err = -EFAULT;
                goto error;
            }
        } else {
            err = append_page_piece(sk, skb, pfrag, getfrag, from, &copy, offset);
            if (err) goto error;
            if (skb->sk == sk) refcount_add(copy, &sk->sk_wmem_alloc);
        }
        offset += copy;
        length -= copy;
    }
    return 0;
error:
    cork->length -= length;
    ip6_stats_add(sock_net(sk), inet6_dev_peek(rt->dst.dev), IP6_MIB_OUTDISCARDS, 1);
    return err;
}

skbuff* ipv6_build_from_queue(struct sock* sk, skbuff_queue* queue, datagram_cork* cork, ipv6_cork_state* v6_cork,
                              ipv6_flow_key* fl6) {
    net* ns = sock_net(sk);
    skbuff* skb = __skb_dequeue(queue);
    if (!skb) goto out;
    {
        skbuff** tail = &skb_shinfo(skb)->fraglist;
        if (skb->data < skb_network_header(skb)) skb_pull(skb, (unsigned)(skb_network_header(skb) - skb->data));
        unsigned nethdr = (unsigned)(skb_transport_header(skb) - skb_network_header(skb));
        while (skbuff* tmp = __skb_dequeue(queue)) {
            skb_pull(tmp, nethdr);
            *tail = tmp;
            tail = &tmp->next;
            skb->len += tmp->len;
            skb->data_len += tmp->len;
            skb->true_size += tmp->true_size;
            tmp->release_hook = nullptr;
            tmp->sk = nullptr;
        }
        skb->ignore_dont_frag = sk_may_fragment(sk);
        in6_addr final_dst = fl6->daddr;
        in6_addr first = fl6->daddr;
        in6_addr* daddr = &first;
        skb_pull(skb, nethdr);  // to the transport header: the headers go in front
        u8 proto = fl6->proto;
        ipv6_tx_options* opt = v6_cork->opt;
        if (opt && opt->opt_flen) ipv6_opts_push_fragmentable(skb, &proto, opt);
        if (opt && opt->opt_nflen) ipv6_opts_push_unfragmentable(skb, opt, &proto, &daddr, &fl6->saddr);
        skb_push(skb, sizeof(ipv6hdr));
        skb_reset_network_header(skb);
        ipv6hdr* h = ipv6_hdr(skb);
        h->word0 = 0x60000000u | ((u32)v6_cork->tclass << 20) |
                   ipv6_make_flowlabel(ns, skb, fl6->flowlabel, ipv6_autoflowlabel(ns, sk), fl6);
        h->payload_len = 0;
        h->nexthdr = proto;
        h->hop_limit = v6_cork->hop_limit;
        h->saddr = fl6->saddr;
        h->daddr = *daddr;
        (void)final_dst;
        skb->priority = cork->priority;
        skb->mark = cork->mark;
        if (cork->transmit_time) {
            skb->timestamp = cork->transmit_time;
            skb->stamp_kind = 1;
        }
        dst_record* dst = cork_dst(cork);
        skb_dst_set(skb, dst);
        cork->rt = nullptr;
        inet6_device* idev = inet6_dev_peek(dst->dev);
        ip6_stats_add(ns, idev, IP6_MIB_OUTREQUESTS, 1);
        if (proto == IPPROTO_ICMPV6) {
            u8 type = sk->sk_type == SOCK_RAW ? fl6->type : skb_transport_header(skb)[0];
            icmp6_msg_stats_add(ns, idev, 256 + type, 1);
            icmp6_stats_add(ns, idev, ICMP6_MIB_OUTMSGS, 1);
        }
    }
out:
    ipv6_cork_release(cork, v6_cork);
    return skb;
}

}  // namespace

extern "C" int ipv6_append_data(struct sock* sk, ipv6_getfrag_t getfrag, void* from, size_t length, int transhdrlen,
                                ipv6_send_cookie* ipc6, ipv6_flow_key* fl6, ipv6_route_entry* rt, unsigned flags) {
    inet_sock* inet = inet_sk(sk);
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    if (flags & MSG_PROBE) return 0;
    if (skb_queue_empty(&sk->sk_write_queue)) {
        dst_hold_ref(&rt->dst);
        int err = ipv6_setup_cork(sk, &inet->cork, &np->cork, ipc6, rt);
        if (err) return err;
        np->cork_fl6 = *fl6;
        int exthdrlen = ipc6->opt ? ipc6->opt->opt_flen : 0;
        length += (size_t)exthdrlen;
        transhdrlen += exthdrlen;
    } else {
        transhdrlen = 0;
    }
    return ipv6_append_data_core(sk, &sk->sk_write_queue, &inet->cork, &np->cork, &sk->sk_frag, getfrag, from,
                                 (int)length, transhdrlen, flags, fl6);
}

extern "C" int ipv6_send_skb(skbuff* skb) {
    net* ns = sock_net(skb->sk);
    dst_record* dst = skb_dst(skb);
    int err = ipv6_local_out(ns, skb->sk, skb);
    if (err) {
        if (err > 0) err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
        if (err) ip6_stats_add(ns, nullptr, IP6_MIB_OUTDISCARDS, 1);
    }
    (void)dst;
    return err;
}

extern "C" skbuff* ipv6_finish_skb(struct sock* sk) {
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    return ipv6_build_from_queue(sk, &sk->sk_write_queue, &inet_sk(sk)->cork, &np->cork, &np->cork_fl6);
}

extern "C" int ipv6_push_pending_frames(struct sock* sk) {
    skbuff* skb = ipv6_finish_skb(sk);
    if (!skb) return 0;
    return ipv6_send_skb(skb);
}

extern "C" void ipv6_flush_pending_frames(struct sock* sk) {
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    skbuff* skb;
    while ((skb = __skb_dequeue(&sk->sk_write_queue))) kfree_skb(skb);
    ipv6_cork_release(&inet_sk(sk)->cork, &np->cork);
}

extern "C" skbuff* ipv6_make_skb(struct sock* sk, ipv6_getfrag_t getfrag, void* from, size_t length, int transhdrlen,
                                 ipv6_send_cookie* ipc6, ipv6_route_entry* rt, unsigned flags, ipv6_cork_state* v6_cork,
                                 ipv6_flow_key* fl6) {
    if (flags & MSG_PROBE) {
        dst_release(&rt->dst);
        return nullptr;
    }
    skbuff_queue queue;
    skb_queue_head_init(&queue);
    datagram_cork cork{};
    v6_cork->opt = nullptr;
    int err = ipv6_setup_cork(sk, &cork, v6_cork, ipc6, rt);
    if (err) {
        ipv6_cork_release(&cork, v6_cork);
        return (skbuff*)ERR_PTR(err);
    }
    if (ipc6->dontfrag < 0) {
        ipv6_sock_info* np = inet6_sock_info_of(sk);
        v6_cork->dontfrag = np ? np->dontfrag : 0;
    }
    int exthdrlen = ipc6->opt ? ipc6->opt->opt_flen : 0;
    page_frag_holder frag{};
    err = ipv6_append_data_core(sk, &queue, &cork, v6_cork, &frag, getfrag, from, (int)length + exthdrlen,
                                transhdrlen + exthdrlen, flags, fl6);
    if (frag.page) folio_put(page_folio(frag.page));
    if (err) {
        while (skbuff* s = __skb_dequeue(&queue)) kfree_skb(s);
        ipv6_cork_release(&cork, v6_cork);
        return (skbuff*)ERR_PTR(err);
    }
    return ipv6_build_from_queue(sk, &queue, &cork, v6_cork, fl6);
}
