// Datagram building: user or kernel data appended in pieces to a queue of
// buffers already cut at fragment boundaries, kept open across calls on a
// socket's write queue (corking) or built at once on a private queue, then
// joined into one packet with a ready fragment list and sent.
#include <orvex/checksum.h>
#include <orvex/dst.h>
#include <orvex/icmp.h>
#include <orvex/inet_sock.h>
#include <orvex/ip.h>
#include <orvex/mm_types.h>
#include <orvex/pagemap.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/route.h>
#include <orvex/sched.h>
#include <orvex/skbuff.h>
#include <orvex/slab.h>
#include <orvex/snmp.h>
#include <orvex/sock.h>
#include <orvex/socket.h>
#include <orvex/string.h>
#include <orvex/timekeeping.h>
#include <orvex/uio.h>

namespace {

// Linear allocations stop short of this size when the device can gather.
constexpr unsigned kMaxLinearAlloc = 16128;

unsigned ll_reserve(const net_device* dev) { return ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16; }

bool sk_ignores_df(const struct sock* sk) {
    u8 mode = READ_ONCE(inet_sk(sk)->pmtudisc);
    return mode < IP_PMTUDISC_DO || mode == IP_PMTUDISC_OMIT;
}

int ip_cork_setup(struct sock* sk, datagram_cork* cork, ip_send_cookie* ipc, rtable** rtp) {
    rtable* rt = *rtp;
    if (!rt) return -EFAULT;
    cork->fragsize = READ_ONCE(inet_sk(sk)->pmtudisc) >= IP_PMTUDISC_PROBE ? READ_ONCE(rt->dst.dev->mtu)
                                                                           : ip_rt_mtu(rt);
    if (cork->fragsize < 68) return -ENETUNREACH;
    if (ipc->opt) {
        if (!cork->opt) {
            cork->opt = ip_opts_stored_alloc(40, sk->sk_allocation);
            if (!cork->opt) return -ENOBUFS;
        }
        memcpy(cork->opt, ipc->opt, sizeof(ip_opts) + ipc->opt->optlen);
        cork->flags |= IPCORK_OPT;
        cork->addr = ipc->addr;
    }
    cork->gso_size = ipc->gso_size;
    cork->rt = rt;
    *rtp = nullptr;
    cork->length = 0;
    cork->ttl = (u8)ipc->ttl;
    cork->tos = ipc->tos;
    cork->mark = ipc->mark;
    cork->priority = ipc->priority;
    cork->transmit_time = ipc->transmit_time;
    cork->tx_flags = 0;
    __sock_tx_timestamp(ipc->tsflags, &cork->tx_flags);
    if (ipc->ts_key) {
        cork->flags |= IPCORK_TS_OPT_ID;
        cork->ts_key = ipc->ts_key;
    }
    return 0;
}

void ip_cork_release(datagram_cork* cork) {
    cork->flags &= ~IPCORK_OPT;
    ip_opts_stored_free(cork->opt);
    cork->opt = nullptr;
    if (cork->rt) {
        ip_rt_put(cork->rt);
        cork->rt = nullptr;
    }
}

// Adds a page piece to the buffer or extends its last one.
int ip_append_page_piece(struct sock* sk, skbuff* skb, page_frag_holder* pfrag, ip_getfrag_t getfrag, void* from,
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

int ip_datagram_append_queue(struct sock* sk, ip_flow_key* fl, skbuff_queue* queue, datagram_cork* cork,
                             page_frag_holder* pfrag, ip_getfrag_t getfrag, void* from, int length, int transhdrlen,
                             unsigned flags) {
    rtable* rt = cork->rt;
    net_device* dev = rt->dst.dev;
    ip_opts* opt = (cork->flags & IPCORK_OPT) ? cork->opt : nullptr;
    skbuff* skb = skb_peek_tail(queue);
    int exthdrlen = skb ? 0 : rt->dst.header_len;
    int mtu = cork->gso_size ? 65535 : (int)cork->fragsize;
    bool paged = cork->gso_size != 0;
    bool can_gather = dev->features & NETIF_F_SG;
    int hh_len = (int)ll_reserve(dev);
    int fragheaderlen = (int)sizeof(iphdr) + (opt ? opt->optlen : 0);
    int maxfraglen = ((mtu - fragheaderlen) & ~7) + fragheaderlen;
    int maxnonfragsize = sk_ignores_df(sk) ? 65535 : mtu;
    int offset = 0, err = 0;
    int wmem_delta = 0;  // this call's charge for buffers beyond the first
    if (cork->length + length > maxnonfragsize - fragheaderlen) {
        ip_local_error_queue(sk, EMSGSIZE, fl->daddr, sk->sk_dport, (u32)(mtu - (opt ? opt->optlen : 0)));
        return -EMSGSIZE;
    }
    int csummode = CHECKSUM_NONE;
    if (transhdrlen && length + fragheaderlen <= mtu && (dev->features & (NETIF_F_HW_CSUM | NETIF_F_IP_CSUM)) &&
        (!(flags & MSG_MORE) || cork->gso_size) && !exthdrlen)
        csummode = CHECKSUM_PARTIAL;
    // Zero-copy sends pin the user's pages when the device gathers and
    // sums; otherwise the data is copied and the notice says so.
    zc_record_base* uarg = nullptr;
    bool zc = false, uref = false;
    if ((flags & MSG_ZEROCOPY) && length && sock_flag(sk, SOCK_ZEROCOPY) && getfrag == ip_copy_from_user_frag) {
        uarg = msg_zcopy_extend_or_alloc(sk, (size_t)length, skb ? skb_zcopy(skb) : nullptr, false);
        if (!uarg) return -ENOBUFS;
        uref = !skb || !skb_zcopy(skb);  // the new record's own reference, given to the first buffer
        if (can_gather && csummode == CHECKSUM_PARTIAL) {
            paged = true;
            zc = true;
        } else {
            msg_zcopy_mark_copied(uarg);
        }
    }
    // Page-splicing sends reference the source's pages when the device
    // gathers; otherwise they are copied like any send.
    if ((flags & MSG_SPLICE_PAGES) && length) {
        if (inet_test_bit(INET_FLAGS_HDRINCL, sk)) return -EPERM;
        if (can_gather && getfrag == ip_copy_from_user_frag)
            paged = true;
        else
            flags &= ~MSG_SPLICE_PAGES;
    }
    auto zc_attach = [&](skbuff* b) {
        if (!uarg || skb_zcopy(b)) return;
        skb_zcopy_attach(b, uarg, !uref);
        uref = false;
    };
    if (uarg && !zc && skb) zc_attach(skb);
    cork->length += length;
    // The first buffer's transmit stamps carry a key when the socket asked
    // for keyed stamps: the caller's, else the socket's next.
    u32 tskey = 0;
    if (cork->tx_flags && (READ_ONCE(sk->sk_tsflags) & 0x80))
        tskey = (cork->flags & IPCORK_TS_OPT_ID) ? cork->ts_key : __atomic_fetch_add(&sk->sk_tskey, 1, __ATOMIC_RELAXED);
    while (length > 0) {
        int copy = mtu - (skb ? (int)skb->len : 0);
        if (copy < length) copy = maxfraglen - (skb ? (int)skb->len : 0);
        if (copy <= 0 || !skb) {
            skbuff* prev = skb;
            int fraggap = prev ? (int)prev->len - maxfraglen : 0;
            if (fraggap < 0) fraggap = 0;
            int datalen = length + fraggap;
            if (datalen > mtu - fragheaderlen) datalen = maxfraglen - fragheaderlen;
            int fraglen = datalen + fragheaderlen;
            int pagedlen = 0;
            int alloc_extra = hh_len + 15 + exthdrlen;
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
            skb->ip_summed = (u8)csummode;
            skb->csum = 0;
            skb_reserve_head(skb, (unsigned)hh_len);
            u8* data = (u8*)skb_put(skb, (unsigned)(fraglen + exthdrlen - pagedlen));
            skb->net_offset = (u16)(skb->data - skb->head + exthdrlen);
            skb->trans_offset = (u16)(skb->net_offset + fragheaderlen);
            data += fragheaderlen + exthdrlen;
            if (fraggap) {
                skb->csum = skb_copy_and_csum_bits(prev, maxfraglen, data + transhdrlen, fraggap);
                prev->csum = csum_sub(prev->csum, skb->csum);
                data += fraggap;
                pskb_trim(prev, (unsigned)maxfraglen);
            }
            copy = datalen - transhdrlen - fraggap - pagedlen;
            if (copy < 0) copy = 0;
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
            csummode = CHECKSUM_NONE;
            zc_attach(skb);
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
        } else if (flags & MSG_SPLICE_PAGES) {
            msghdr* msg = (msghdr*)from;
            ssize_t n = skb_attach_pages_from_iter(skb, &msg->msg_iter, copy);
            if (n < 0) {
                err = (int)n;
                goto error;
            }
            copy = (int)n;
            if (skb->sk == sk) refcount_add(copy, &sk->sk_wmem_alloc);
        } else if (!zc || skb_zcopy(skb) != uarg) {
            err = ip_append_page_piece(sk, skb, pfrag, getfrag, from, &copy, offset);
            if (err) goto error;
            if (skb->sk == sk) refcount_add(copy, &sk->sk_wmem_alloc);
        } else {
            msghdr* msg = (msghdr*)from;
            size_t before = iov_iter_count(&msg->msg_iter);
            err = skb_pin_user_pages_from_iter(msg, sk, skb, &msg->msg_iter, (size_t)copy);
            if (err) goto error;
            copy = (int)(before - iov_iter_count(&msg->msg_iter));
        }
        offset += copy;
        length -= copy;
    }
    return 0;
error:
    if (uarg) msg_zcopy_abort_put(uarg, uref);
    cork->length -= length;
    IP_INC_STATS(sock_net(sk), IPSTATS_MIB_OUTDISCARDS);
    return err;
}

}  // namespace

extern "C" int ip_copy_from_user_frag(void* from, char* to, int offset, int len, int odd, skbuff* skb) {
    msghdr* msg = (msghdr*)from;
    (void)offset;
    if (copy_from_iter(to, (size_t)len, &msg->msg_iter) != (size_t)len) return -EFAULT;
    if (skb->ip_summed != CHECKSUM_PARTIAL) skb->csum = csum_block_add(skb->csum, csum_partial(to, len, 0), odd);
    return 0;
}

extern "C" int ip_datagram_append(struct sock* sk, ip_flow_key* fl, ip_getfrag_t getfrag, void* from, int length,
                                  int transhdrlen, ip_send_cookie* ipc, rtable** rtp, unsigned flags) {
    inet_sock* inet = inet_sk(sk);
    if (flags & MSG_PROBE) return 0;
    if (skb_queue_empty(&sk->sk_write_queue)) {
        int err = ip_cork_setup(sk, &inet->cork, ipc, rtp);
        if (err) return err;
    } else {
        transhdrlen = 0;
    }
    return ip_datagram_append_queue(sk, fl, &sk->sk_write_queue, &inet->cork, &sk->sk_frag, getfrag, from, length,
                                    transhdrlen, flags);
}

extern "C" skbuff* ip_datagram_build_queue(struct sock* sk, ip_flow_key* fl, skbuff_queue* queue,
                                           datagram_cork* cork) {
    inet_sock* inet = inet_sk(sk);
    net* ns = sock_net(sk);
    skbuff* skb = __skb_dequeue(queue);
    if (!skb) {
        ip_cork_release(cork);
        return nullptr;
    }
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
        // The head carries the members' memory for the socket now.
        tmp->release_hook = nullptr;
        tmp->sk = nullptr;
    }
    skb->ignore_dont_frag = sk_ignores_df(sk);
    rtable* rt = cork->rt;
    u8 mode = READ_ONCE(inet->pmtudisc);
    u16 df = 0;
    if (mode == IP_PMTUDISC_DO || mode == IP_PMTUDISC_PROBE ||
        (skb->len <= ip_rt_mtu(rt) && ip_packet_dont_fragment(sk, &rt->dst)))
        df = IP_DF;
    ip_opts* opt = (cork->flags & IPCORK_OPT) ? cork->opt : nullptr;
    int ttl;
    if (cork->ttl)
        ttl = cork->ttl;
    else if (rt->rt_type == RTN_MULTICAST)
        ttl = inet->mc_ttl;
    else
        ttl = ip_packet_ttl(sk, &rt->dst);
    iphdr* iph = ip_hdr(skb);
    iph->ihl_version = 0x45;
    iph->tos = (u8)(cork->tos != -1 ? cork->tos : inet->tos);
    iph->frag_off = df;
    iph->ttl = (u8)ttl;
    iph->protocol = (u8)sk->sk_protocol;
    iph->saddr = fl->saddr;
    iph->daddr = fl->daddr;
    iph->check = 0;
    ip_header_id_set(ns, skb, sk, 1);
    if (opt) {
        iph->ihl_version = (u8)(0x40 | (5 + opt->optlen / 4));
        ip_options_write(skb, opt, cork->addr, rt);
    }
    skb->priority = cork->priority;
    skb->mark = cork->mark;
    if (cork->transmit_time) {
        skb->timestamp = cork->transmit_time;
        skb->stamp_kind = 1;
    }
    skb_dst_set(skb, &rt->dst);
    cork->rt = nullptr;
    if (iph->protocol == IPPROTO_ICMP) {
        u8 type = (sk->sk_type == SOCK_RAW && !(fl->flags & FLOWI_FLAG_KNOWN_NH))
                      ? (u8)fl->sport
                      : skb_transport_header(skb)[0];
        icmp_msg_stats_add(ns, 256 + type, 1);
        ICMP_INC_STATS(ns, ICMP_MIB_OUTMSGS);
    }
    ip_cork_release(cork);
    return skb;
}

extern "C" skbuff* ip_datagram_build(struct sock* sk, ip_flow_key* fl) {
    return ip_datagram_build_queue(sk, fl, &sk->sk_write_queue, &inet_sk(sk)->cork);
}

extern "C" int ip_datagram_send(net* ns, skbuff* skb) {
    int err = ip_local_send(ns, skb->sk, skb);
    if (err) {
        if (err > 0) err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
        if (err) IP_INC_STATS(ns, IPSTATS_MIB_OUTDISCARDS);
    }
    return err;
}

extern "C" int ip_datagram_push_pending(struct sock* sk, ip_flow_key* fl) {
    skbuff* skb = ip_datagram_build(sk, fl);
    if (!skb) return 0;
    return ip_datagram_send(sock_net(sk), skb);
}

extern "C" void ip_datagram_flush_queue(struct sock* sk, skbuff_queue* queue, datagram_cork* cork) {
    (void)sk;
    skbuff* skb;
    while ((skb = queue->prev) != (skbuff*)queue) {
        __skb_unlink(skb, queue);
        kfree_skb(skb);
    }
    ip_cork_release(cork);
}

extern "C" void ip_datagram_flush_pending(struct sock* sk) {
    ip_datagram_flush_queue(sk, &sk->sk_write_queue, &inet_sk(sk)->cork);
}

extern "C" skbuff* ip_datagram_make(struct sock* sk, ip_flow_key* fl, ip_getfrag_t getfrag, void* from, int length,
                                    int transhdrlen, ip_send_cookie* ipc, rtable** rtp, datagram_cork* cork,
                                    unsigned flags) {
    if (flags & MSG_PROBE) return nullptr;
    skbuff_queue queue;
    skb_queue_head_init(&queue);
    cork->flags = 0;
    cork->addr = 0;
    cork->opt = nullptr;
    int err = ip_cork_setup(sk, cork, ipc, rtp);
    if (err) return (skbuff*)ERR_PTR(err);
    // A private page holder: the socket's own may be in use by a corked send.
    page_frag_holder frag{};
    err = ip_datagram_append_queue(sk, fl, &queue, cork, &frag, getfrag, from, length, transhdrlen, flags);
    if (frag.page) folio_put(page_folio(frag.page));
    if (err) {
        ip_datagram_flush_queue(sk, &queue, cork);
        return (skbuff*)ERR_PTR(err);
    }
    return ip_datagram_build_queue(sk, fl, &queue, cork);
}
