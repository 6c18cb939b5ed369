// Raw IPv4 sockets: a table of sockets by protocol number, delivery of
// received packets to every matching socket, the ICMP type filter, sends
// with or without a header built by the user, ICMP errors, and
// /proc/net/raw.
#include <orvex/capability.h>
#include <orvex/checksum.h>
#include <orvex/cred.h>
#include <orvex/dst.h>
#include <orvex/errqueue.h>
#include <orvex/icmp.h>
#include <orvex/igmp.h>
#include <orvex/inet_sock.h>
#include <orvex/init.h>
#include <orvex/ip.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/proc_fs.h>
#include <orvex/rculist.h>
#include <orvex/route.h>
#include <orvex/sched.h>
#include <orvex/seq_file.h>
#include <orvex/skbuff.h>
#include <orvex/slab.h>
#include <orvex/snmp.h>
#include <orvex/sock.h>
#include <orvex/socket.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>
#include <orvex/uio.h>
#include <orvex/user_namespace.h>

namespace {

// Keeps each raw socket in one of 256 buckets picked by namespace and protocol number, so received
// packets and ICMP errors need to walk just one bucket. Insertion and removal take the table lock,
// while the walks rely on RCU. Reception clones the packet for each match and queues it with its
// IPv4 header; sending either builds the header through the corked datagram path or validates and
// completes one supplied by the user. The raw_prot record ties these operations to the socket
// layer, and raw_init must prepare the table before any of them runs.
struct raw_endpoint {
    inet_sock inet;
    // One bit per ICMP type from 0 to 31; a set bit hides that type from the socket.
    u32 icmp_filter;
    atomic_t drops[2];
    list_head node;
    // Changed under the table lock; tells raw_hash_remove whether the table still holds its
    // reference.
    bool hashed;
};
// Valid only for sockets allocated with raw_prot's obj_size, with the sock at the very start of
// the endpoint.
raw_endpoint* raw_sk(const struct sock* sk) { return (raw_endpoint*)sk; }

struct raw_socket_table {
    list_head buckets[256];
    spinlock_t lock;
};
raw_socket_table raw_table;

// Multiplies the mixed key and keeps the top 8 bits, which gives 0 to 255, exactly the table's
// size. With a namespace mix of 0, protocol 1 gives 0x61C88647 >> 24 = 97. Insertion, delivery and
// errors must all use this function or they would look in different buckets.
unsigned raw_bucket(const net* ns, unsigned proto) {
    u32 mix = (u32)(unsigned long)ns >> 6;
    return ((proto ^ mix) * 0x61C88647u) >> 24;
}

// Seen from the socket: raddr is the far end and laddr the near one. An unset peer, bound address
// or device matches anything, while the multicast source filter has the last word. Namespace and
// protocol are compared again because different keys can share a bucket.
bool raw4_socket_matches(const net* ns, const struct sock* sk, unsigned short num, u32 raddr, u32 laddr, int dif,
                         int sdif) {
    return sock_net(sk) == ns && sk->sk_num == num && (!sk->sk_daddr || sk->sk_daddr == raddr) &&
           (!sk->sk_rcv_saddr || sk->sk_rcv_saddr == laddr) &&
           (!sk->sk_bound_dev_if || sk->sk_bound_dev_if == dif || sk->sk_bound_dev_if == sdif) &&
           inet_mc_source_allowed(sk, laddr, raddr, dif, sdif);
}

// sk_num must already hold the protocol number, since it selects the bucket. The table keeps its
// own reference until raw_hash_remove.
int raw_hash_insert(struct sock* sk) {
    raw_endpoint* rp = raw_sk(sk);
    spin_lock_bh(&raw_table.lock);
    sock_hold(sk);
    list_add_rcu(&rp->node, &raw_table.buckets[raw_bucket(sock_net(sk), sk->sk_num)]);
    rp->hashed = true;
    sock_set_flag(sk, SOCK_RCU_FREE);
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
    spin_unlock_bh(&raw_table.lock);
    return 0;
}

// Harmless on a socket that is not linked: the flag is tested under the lock, so the table's
// reference and the in-use count are given back only once.
void raw_hash_remove(struct sock* sk) {
    raw_endpoint* rp = raw_sk(sk);
    spin_lock_bh(&raw_table.lock);
    if (rp->hashed) {
        list_del_rcu(&rp->node);
        rp->hashed = false;
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
        spin_unlock_bh(&raw_table.lock);
        // Done after the unlock, as this may be the last reference.
        sock_put(sk);
        return;
    }
    spin_unlock_bh(&raw_table.lock);
}

// Whether the ICMP filter keeps this packet from the socket.
bool icmp_filtered(const struct sock* sk, const skbuff* skb) {
    u8 type;
    // A packet too short to show its type is treated as filtered.
    if (skb_copy_bits(skb, (int)(skb_transport_header(skb) - skb->data), &type, 1) < 0) return true;
    // Types of 32 and above have no bit and always pass; the range test also keeps the shift
    // within the word. With a filter of 0x100 only bit 8 is set, so type 8 is held back and type 0
    // gets through.
    return type < 32 && ((raw_sk(sk)->icmp_filter >> type) & 1);
}

// Owns the buffer from here on: it is queued or freed. It also serves as backlog_rcv, where the
// data pointer has already been moved back by raw_rcv and must not be moved again.
int raw_queue_buffer(struct sock* sk, skbuff* skb) {
    ip_pktinfo_prepare(sk, skb, true);
    int reason = sock_queue_rcv_skb_reason(sk, skb);
    if (reason) {
        atomic_fetch_add(1, &raw_sk(sk)->drops[0]);
        kfree_skb_reason(skb, (drop_reason)reason);
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" int raw_rcv(struct sock* sk, skbuff* skb) {
    // The socket gets the whole packet, its IPv4 header included.
    skb_push(skb, (unsigned)(skb->data - skb_network_header(skb)));
    return raw_queue_buffer(sk, skb);
}

// Hands a clone to each matching socket and leaves the original with the caller. The result says
// whether some socket accepted the packet, not whether a copy was really queued.
extern "C" int raw4_deliver(skbuff* skb, int protocol) {
    net* ns = dev_net(skb->dev);
    const iphdr* iph = ip_hdr(skb);
    rtable* rt = skb_rtable(skb);
    int dif = rt && rt->rt_iif ? rt->rt_iif : skb->dev->ifindex;
    int delivered = 0;
    rcu_read_lock();
    raw_endpoint* rp;
    list_for_each_entry_rcu(rp, &raw_table.buckets[raw_bucket(ns, (unsigned)protocol)], node) {
        struct sock* sk = &rp->inet.sk;
        if (!raw4_socket_matches(ns, sk, (unsigned short)protocol, iph->saddr, iph->daddr, dif, 0)) continue;
        // A full receive buffer is detected before cloning, which spares the work. The drop is
        // counted, and this socket does not make the packet count as delivered.
        if (atomic_read(&sk->sk_backlog.rmem_alloc) >= READ_ONCE(sk->sk_rcvbuf)) {
            atomic_fetch_add(1, &sk->sk_drops);
            continue;
        }
        delivered = 1;
        // A filtered packet still counts as delivered, because the socket exists and merely chose
        // not to see it.
        if (protocol == IPPROTO_ICMP && icmp_filtered(sk, skb)) continue;
        skbuff* c = skb_clone(skb, GFP_ATOMIC);
        // If the clone cannot be allocated, this socket misses the packet and the walk goes on.
        if (c) raw_rcv(sk, c);
    }
    rcu_read_unlock();
    return delivered;
}

// Reports an ICMP error to each raw socket that could have sent the quoted packet, whose IPv4
// header is at the data pointer. The buffer remains the caller's.
extern "C" void raw4_icmp_error(skbuff* skb, int protocol, u32 info) {
    net* ns = dev_net(skb->dev);
    const iphdr* qiph = (const iphdr*)skb->data;
    const u8* icmp = skb_transport_header(skb);
    int type = icmp[0], code = icmp[1];
    rcu_read_lock();
    raw_endpoint* rp;
    list_for_each_entry_rcu(rp, &raw_table.buckets[raw_bucket(ns, (unsigned)protocol)], node) {
        struct sock* sk = &rp->inet.sk;
        // The quoted packet was sent from here, so its destination is the remote address and its
        // source the local one, the reverse of raw4_deliver.
        if (!raw4_socket_matches(ns, sk, (unsigned short)protocol, qiph->daddr, qiph->saddr, skb->dev->ifindex, 0))
            continue;
        bool recverr = inet_test_bit(INET_FLAGS_RECVERR, sk);
        // A redirect only changes routing and is no failure, so it is applied whatever the
        // socket's state and never reported.
        if (type == ICMP_REDIRECT) {
            ip_sock_apply_redirect(skb, sk);
            continue;
        }
        if (!recverr && sk->sk_state != TCP_ESTABLISHED) continue;
        int err = 0;
        bool harderr = false;
        switch (type) {
        // This continue belongs to the list walk, not the switch: the socket is passed over
        // without any report.
        case ICMP_SOURCE_QUENCH: continue;
        case ICMP_PARAMETERPROB:
            err = EPROTO;
            harderr = true;
            break;
        case ICMP_DEST_UNREACH:
            // The table ends at NR_ICMP_UNREACH, so a larger code must be caught before it is used
            // as an index.
            if (code > NR_ICMP_UNREACH) {
                err = EHOSTUNREACH;
                break;
            }
            if (code == ICMP_FRAG_NEEDED) {
                ip_sock_update_pmtu(skb, sk, info);
                err = EMSGSIZE;
                harderr = inet_sk(sk)->pmtudisc != IP_PMTUDISC_DONT;
            } else {
                err = icmp_unreach_table[code].err;
                harderr = icmp_unreach_table[code].fatal;
            }
            break;
        default: err = EHOSTUNREACH; break;
        }
        if (recverr) {
            // A socket that writes its own headers gets the quoted packet from the IPv4 header on;
            // others get it from behind that header. With a header length of 5 words that is 20
            // bytes further.
            u8* payload = inet_test_bit(INET_FLAGS_HDRINCL, sk) ? (u8*)qiph : (u8*)qiph + iph_ihl(qiph) * 4;
            ip_icmp_error_queue(sk, skb, err, 0, info, payload);
        }
        // With RECVERR every error that got this far is reported; without it the socket is
        // connected, and only fatal errors are.
        if (recverr || harderr) {
            sk->sk_err = err;
            sk_report_error(sk, err);
        }
    }
    rcu_read_unlock();
}

namespace {

int raw4_bind(struct sock* sk, sockaddr* uaddr, int addr_len) {
    sockaddr_in* addr = (sockaddr_in*)uaddr;
    lock_sock_nested(sk, 0);
    int ret = -EINVAL;
    // The socket must be unconnected, and the length is checked before any field of the address is
    // read.
    if (sk->sk_state != TCP_CLOSE || addr_len < (int)sizeof(sockaddr_in)) goto out;
    {
        net* ns = sock_net(sk);
        unsigned chk = inet_table_addr_type(ns, addr->sin_addr, 255);
        ret = -EADDRNOTAVAIL;
        // The wildcard, local, multicast and broadcast addresses are all acceptable; any other one
        // needs a nonlocal permission.
        if (!ns->inet.ip_nonlocal_bind && !inet_test_bit(INET_FLAGS_FREEBIND, sk) &&
            !inet_test_bit(INET_FLAGS_TRANSPARENT, sk) && addr->sin_addr && chk != RTN_LOCAL &&
            chk != RTN_MULTICAST && chk != RTN_BROADCAST)
            goto out;
        sk->sk_rcv_saddr = inet_sk(sk)->inet_saddr = addr->sin_addr;
        // A multicast or broadcast address can select what is received but cannot be a source, so
        // the sending address is left open.
        if (chk == RTN_MULTICAST || chk == RTN_BROADCAST) inet_sk(sk)->inet_saddr = 0;
        sk_dst_store(sk, nullptr);
        ret = 0;
    }
out:
    release_sock(sk);
    return ret;
}

struct raw_frag_vec {
    // The iterator inside this message supplies everything after the first hlen bytes, which come
    // from hdr.
    msghdr* msg;
    u8 hdr[2];
    int hlen;
};

// Joins the saved type and code with the rest of the user's data. With hlen 2, a first piece of
// 100 bytes takes 2 from hdr and 98 from the message. Later pieces start at an offset of 2 or more
// and come from the message alone.
int raw_copy_fragment(void* from, char* to, int offset, int len, int odd, skbuff* skb) {
    raw_frag_vec* rfv = (raw_frag_vec*)from;
    if (offset < rfv->hlen) {
        int copy = min(rfv->hlen - offset, len);
        // With CHECKSUM_PARTIAL the sum is completed later, so only the bytes are copied;
        // otherwise they are added to the buffer's running sum.
        if (skb->ip_summed == CHECKSUM_PARTIAL)
            memcpy(to, rfv->hdr + offset, (size_t)copy);
        else
            skb->csum = csum_block_add(skb->csum, csum_partial(memcpy(to, rfv->hdr + offset, (size_t)copy), copy, 0),
                                       odd);
        // hlen is either 0 or 2, so the remaining data starts on an even boundary. An odd hlen
        // would need the parity recomputed here.
        odd = 0;
        offset += copy;
        to += copy;
        len -= copy;
        if (!len) return 0;
    }
    (void)offset;
    // Offset 0 is passed because the message iterator already stands at the next unread byte.
    return ip_copy_from_user_frag(rfv->msg, to, 0, len, odd, skb);
}

// Sends a packet whose IPv4 header the user wrote. Such a packet is never fragmented, so it must
// fit the device's MTU. Once the buffer has taken over the route, *rtp is null and the caller has
// nothing left to release; on the earlier returns the route is still the caller's.
int raw_send_hdrinc(struct sock* sk, ip_flow_key* fl, msghdr* msg, size_t length, rtable** rtp, unsigned flags,
                    const ip_send_cookie* ipc) {
    net* ns = sock_net(sk);
    rtable* rt = *rtp;
    net_device* dev = rt->dst.dev;
    if (length > dev->mtu) {
        ip_local_error_queue(sk, EMSGSIZE, fl->daddr, sk->sk_dport, dev->mtu);
        return -EMSGSIZE;
    }
    if (length < sizeof(iphdr)) return -EINVAL;
    if (flags & MSG_PROBE) return 0;
    // Room for the link header, rounded so that the reserve is a multiple of 16 and larger than
    // what the device asks for: a need of 14 gives 0 + 16 = 16, a need of 20 gives 16 + 16 = 32.
    unsigned hlen = ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
    int err = 0;
    skbuff* skb = sock_alloc_send_skb(sk, length + hlen + 15, flags & MSG_DONTWAIT, &err);
    if (!skb) return err;
    skb_reserve_head(skb, hlen);
    skb->proto = 0x0800;
    skb->priority = ipc->priority;
    skb->mark = ipc->mark;
    skb_dst_set(skb, &rt->dst);
    *rtp = nullptr;
    skb_reset_network_header(skb);
    iphdr* iph = ip_hdr(skb);
    skb_put(skb, (unsigned)length);
    skb->ip_summed = CHECKSUM_NONE;
    // The packet is copied first and checked afterwards, so the checks see the same bytes that are
    // sent.
    if (copy_from_iter(iph, length, &msg->msg_iter) != length) {
        err = -EFAULT;
        goto error_free;
    }
    {
        unsigned iphlen = iph_ihl(iph) * 4;
        err = -EINVAL;
        // The header length is the user's claim: it must cover at least the fixed 20 bytes and
        // stay inside the packet, as the checksum and the transport offset depend on it.
        if (iphlen > length || iphlen < sizeof(iphdr)) goto error_free;
        // A zero source is filled in from the route lookup; one set by the user is kept.
        if (!iph->saddr) iph->saddr = fl->saddr;
        // The field has to be zero while the header is summed. Total length and checksum are
        // always overwritten, whatever the user put there.
        iph->check = 0;
        iph->tot_len = (u16)length;
        if (!iph->id || !(iph->frag_off & IP_DF) || skb->ignore_dont_frag) {
            if (!((iph->frag_off & IP_DF) && !iph->id)) ip_header_id_pick(ns, iph, 1);
        }
        iph->check = ip_fast_csum(iph, iph_ihl(iph));
        skb->trans_offset = (u16)(skb->net_offset + iphlen);
        // The length test makes sure a whole ICMP header is present before its type byte is read
        // for the statistics.
        if (iph->protocol == IPPROTO_ICMP && length >= iphlen + sizeof(icmphdr)) {
            icmp_msg_stats_add(ns, 256 + ((u8*)iph)[iphlen], 1);
            ICMP_INC_STATS(ns, ICMP_MIB_OUTMSGS);
        }
    }
    err = skb_dst(skb)->output(ns, sk, skb);
    // Positive results are queueing verdicts, not errno values. NET_XMIT_CN only signals
    // congestion and counts as success; the others become -ENOBUFS.
    if (err > 0) err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
    // Jumps past the free, because output has consumed the buffer even when it fails.
    if (err) goto error;
    return 0;
error_free:
    kfree_skb(skb);
error:
    IP_INC_STATS(ns, IPSTATS_MIB_OUTDISCARDS);
    // A local queue drop is hidden from senders that did not ask for errors with RECVERR; the send
    // then looks successful.
    if (err == -ENOBUFS && !inet_test_bit(INET_FLAGS_RECVERR, sk)) err = 0;
    return err;
}


// Resolves destination, options and route for both kinds of send, then splits: caller-built
// packets go to raw_send_hdrinc, the rest through the corked datagram path. Success returns the
// whole length.
int raw_sendmsg(struct sock* sk, msghdr* msg, size_t len) {
    inet_sock* inet = inet_sk(sk);
    net* ns = sock_net(sk);
    ip_dgram_send ds;
    ip_send_cookie& ipc = ds.ipc;
    rtable* rt = nullptr;
    ip_flow_key fl;
    u32 daddr;
    int err;
    // Read once, so that an option changed during the call cannot switch this send from one path
    // to the other.
    bool hdrincl = inet_test_bit(INET_FLAGS_HDRINCL, sk);
    raw_frag_vec rfv{};
    if (len > 0xFFFF) return -EMSGSIZE;
    if (msg->msg_flags & MSG_OOB) return -EOPNOTSUPP;
    if (msg->msg_name) {
        sockaddr_in* usin = (sockaddr_in*)msg->msg_name;
        if (msg->msg_namelen < (int)sizeof(*usin)) return -EINVAL;
        if (usin->sin_family != AF_INET) {
            static bool warned;
            if (!warned) {
                warned = true;
                pr_info("%s: %s forgot to set AF_INET. Fix it!\n", "raw_sendmsg", current->comm);
            }
            // A family of 0 is accepted as AF_INET after the one-time message; any other wrong
            // family is an error.
            if (usin->sin_family) return -EAFNOSUPPORT;
        }
        daddr = usin->sin_addr;
    } else {
        if (sk->sk_state != TCP_ESTABLISHED) return -EDESTADDRREQ;
        daddr = sk->sk_daddr;
    }
    ip_dgram_send_init(sk, &ds, hdrincl ? IPPROTO_RAW : (u8)sk->sk_protocol);
    if (msg->msg_controllen) {
        err = ip_dgram_send_cmsgs(sk, msg, &ds, false);
        if (err) return err;
    }
    err = ip_dgram_send_prepare(sk, msg, daddr, &ds);
    if (err) goto done;
    // A caller-built header carries its own options.
    err = -EINVAL;
    if (hdrincl && ipc.opt) goto done;
    ip_dgram_send_flow(sk, &ds, &fl, hdrincl ? IPPROTO_RAW : (u8)sk->sk_protocol);
    if (inet_test_bit(INET_FLAGS_TRANSPARENT, sk) || hdrincl) fl.flags |= FLOWI_FLAG_ANYSRC;
    // The user's header may name a destination different from the one routed to, so the flow asks
    // for a known next hop.
    if (hdrincl) fl.flags |= FLOWI_FLAG_KNOWN_NH;
    rfv.msg = msg;
    if (!hdrincl && sk->sk_protocol == IPPROTO_ICMP) {
        // Type and code go into the flow; they are copied again with the data.
        iov_iter probe = msg->msg_iter;
        // A message too short to hold type and code leaves hlen at 0, and its data is copied
        // unchanged.
        if (len >= 2) {
            if (copy_from_iter(rfv.hdr, 2, &probe) != 2) {
                err = -EFAULT;
                goto done;
            }
            rfv.hlen = 2;
            fl.sport = rfv.hdr[0];
            fl.dport = rfv.hdr[1];
            // The two bytes now live in rfv.hdr, so the iterator must move past them or they would
            // be sent twice.
            iov_iter_advance(&msg->msg_iter, 2);
        }
    }
    rt = ip_route_output_flow(ns, &fl, sk);
    if (IS_ERR(rt)) {
        err = (int)PTR_ERR(rt);
        rt = nullptr;
        goto done;
    }
    err = -EACCES;
    // Sending to a broadcast address needs the socket's explicit consent.
    if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST)) goto done;
    if ((msg->msg_flags & MSG_CONFIRM) && (msg->msg_flags & MSG_PROBE) && !len) {
        err = 0;
        goto done;
    }
    if (hdrincl) {
        err = raw_send_hdrinc(sk, &fl, msg, len, &rt, msg->msg_flags, &ipc);
    } else {
        if (!ipc.addr) ipc.addr = fl.daddr;
        lock_sock_nested(sk, 0);
        inet->cork_fl = fl;
        err = ip_datagram_append(sk, &inet->cork_fl, raw_copy_fragment, &rfv, (int)len, 0, &ipc, &rt,
                                 msg->msg_flags);
        if (err)
            ip_datagram_flush_pending(sk);
        else if (!(msg->msg_flags & MSG_MORE)) {
            err = ip_datagram_push_pending(sk, &inet->cork_fl);
            if (err == -ENOBUFS && !inet_test_bit(INET_FLAGS_RECVERR, sk)) err = 0;
        }
        release_sock(sk);
    }
done:
    ip_dgram_send_release(&ds);
    ip_rt_put(rt);
    if (err < 0) return err;
    return (int)len;
}

int raw_receive_message(struct sock* sk, msghdr* msg, size_t len, int flags, int* addr_len) {
    if (flags & MSG_OOB) return -EOPNOTSUPP;
    if (flags & MSG_ERRQUEUE) return ip_error_queue_recv(sk, msg, (int)len, addr_len);
    return inet_dgram_recv_whole(sk, msg, len, flags, addr_len, true);
}

int raw_endpoint_init(struct sock* sk) {
    if (sk->sk_num == IPPROTO_ICMP) raw_sk(sk)->icmp_filter = 0;
    return 0;
}

// Discards data that MSG_MORE sends left on the write queue and that no final send ever pushed.
void raw_endpoint_destroy(struct sock* sk) {
    lock_sock_nested(sk, 0);
    ip_datagram_flush_pending(sk);
    release_sock(sk);
}

void raw_endpoint_close(struct sock* sk, long) {
    // A zero-length value turns the router-alert listener off.
    if (inet_test_bit(INET_FLAGS_ROUTER_ALERT, sk)) ip_sockopt_set(sk, IPPROTO_IP, 5, user_ptr<const void>{}, 0);
    sk_generic_release(sk);
}

int raw_option_set(struct sock* sk, int level, int name, user_ptr<const void> optval, unsigned optlen) {
    if (level != IPPROTO_RAW) return ip_sockopt_set(sk, level, name, optval, optlen);
    if (name != 1) return -ENOPROTOOPT;
    if (sk->sk_num != IPPROTO_ICMP) return -EOPNOTSUPP;
    // A longer value is cut to the 4 bytes of the filter. A shorter one overwrites only the
    // leading bytes and leaves the rest as they were.
    if (optlen > 4) optlen = 4;
    if (copy_from_user(&raw_sk(sk)->icmp_filter, optval, optlen)) return -EFAULT;
    return 0;
}

int raw_option_get(struct sock* sk, int level, int name, user_ptr<char> optval, user_ptr<int> optlen) {
    if (level != IPPROTO_RAW) return ip_sockopt_get(sk, level, name, optval, optlen);
    if (name != 1) return -ENOPROTOOPT;
    if (sk->sk_num != IPPROTO_ICMP) return -EOPNOTSUPP;
    int len;
    if (copy_from_user(&len, optlen, sizeof(len))) return -EFAULT;
    if (len < 0) return -EINVAL;
    // The length written back is the one really copied: a caller offering 16 bytes gets 4 and is
    // told 4.
    if (len > 4) len = 4;
    if (copy_to_user(optlen, &len, sizeof(len)) || copy_to_user(optval, &raw_sk(sk)->icmp_filter, (unsigned long)len))
        return -EFAULT;
    return 0;
}

int raw_endpoint_ioctl(struct sock* sk, int cmd, int* karg) {
    switch ((unsigned)cmd) {
    case 0x40047473u:
        *karg = sk_wmem_alloc_get(sk);
        return 0;
    case 0x4004667Fu: {
        // The queue lock keeps the first buffer from being taken off and freed by a reader while
        // its length is read. An empty queue reports 0; otherwise only the first packet is
        // measured, not the whole queue.
        spin_lock_bh(&sk->sk_receive_queue.lock);
        skbuff* skb = skb_peek(&sk->sk_receive_queue);
        *karg = skb ? (int)skb->len : 0;
        spin_unlock_bh(&sk->sk_receive_queue.lock);
        return 0;
    }
    default: return -ENOIOCTLCMD;
    }
}

int raw_disconnect(struct sock* sk, int flags) {
    lock_sock_nested(sk, 0);
    dgram_disconnect(sk, flags);
    release_sock(sk);
    return 0;
}

// Socket destruction from diagnostics: the error is reported and the socket
// disconnected.
int raw_endpoint_abort(struct sock* sk, int err) {
    lock_sock_nested(sk, 0);
    WRITE_ONCE(sk->sk_err, err);
    sk->sk_error_report(sk);
    dgram_disconnect(sk, 0);
    release_sock(sk);
    return 0;
}

// ---- /proc/net/raw ----

int raw_seq_show(seq_file* m, void*) {
    net* ns = *(net**)m->sf_private;
    seq_printf(m, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
                  "inode ref pointer drops\n");
    user_namespace* uns = m->sf_file->cred->user_ns;
    rcu_read_lock();
    for (int b = 0; b < 256; b++) {
        raw_endpoint* rp;
        list_for_each_entry_rcu(rp, &raw_table.buckets[b], node) {
            struct sock* sk = &rp->inet.sk;
            if (sock_net(sk) != ns) continue;
            seq_printf(m, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %llu %d %pK %u\n", b,
                       sk->sk_rcv_saddr, sk->sk_num, sk->sk_daddr, 0, sk->sk_state, sk_wmem_alloc_get(sk),
                       sk_rmem_alloc_get(sk), 0, 0ul, 0, from_kuid_munged(uns, sk->sk_uid), 0,
                       (unsigned long long)sk->sk_ino, (int)refcount_read(&sk->sk_refcnt), sk,
                       (u32)(atomic_read(&rp->drops[0]) + atomic_read(&rp->drops[1]) + atomic_read(&sk->sk_drops)));
        }
    }
    rcu_read_unlock();
    return 0;
}

// As the table is printed in one go, only position 0 yields a record.
void* raw_seq_start(seq_file* m, s64* pos) { return *pos ? nullptr : m->sf_private; }
void* raw_seq_next(seq_file*, void*, s64* pos) {
    ++*pos;
    return nullptr;
}
void raw_seq_stop(seq_file*, void*) {}
const seq_ops raw_seq_ops = {raw_seq_start, raw_seq_stop, raw_seq_next, raw_seq_show};

int raw_init_net(net* ns) {
    if (!proc_create_net_data("raw", 0444, ns->proc_net, &raw_seq_ops, sizeof(net*), nullptr)) return -ENOMEM;
    return 0;
}
void raw_exit_net(net* ns) { remove_proc_entry("raw", ns->proc_net); }
pernet_operations raw_net_ops = {.init = raw_init_net, .exit = raw_exit_net};

}  // namespace

proto_record raw_prot = {
    .close = raw_endpoint_close,
    .connect = dgram4_connect,
    .disconnect = raw_disconnect,
    .ioctl = raw_endpoint_ioctl,
    .init = raw_endpoint_init,
    .destroy = raw_endpoint_destroy,
    .setsockopt = raw_option_set,
    .getsockopt = raw_option_get,
    .sendmsg = raw_sendmsg,
    .recvmsg = raw_receive_message,
    .bind = raw4_bind,
    .backlog_rcv = raw_queue_buffer,
    .release_cb = dgram4_release_callback,
    .hash = raw_hash_insert,
    .unhash = raw_hash_remove,
    .obj_size = sizeof(raw_endpoint),
    .name = "RAW",
    .diag_destroy = raw_endpoint_abort,
};

extern "C" void raw_init() {
    // Heads and lock must be ready before the namespace registration, which creates the /proc file
    // that walks the buckets.
    for (auto& b : raw_table.buckets) INIT_LIST_HEAD(&b);
    spin_lock_init(&raw_table.lock);
    if (register_pernet_subsys(&raw_net_ops)) panic("RAW: failed to init sysctl parameters.\n");
}
