// Raw IPv6 sockets: the table of sockets by next-header value, delivery
// of received packets to every matching socket (a clone each), the
// ICMPv6 type filter and the checksum option, sends with or without a
// header built by the user, ICMPv6 errors, and /proc/net/raw6.
#include <orvex/capability.h>
#include <orvex/checksum.h>
#include <orvex/dst.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/ipv6_mcast.h>
#include <orvex/ipv6_route.h>
#include <orvex/ipv6_sock.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/proc_fs.h>
#include <orvex/rculist.h>
#include <orvex/seq_file.h>
#include <orvex/skbuff.h>
#include <orvex/slab.h>
#include <orvex/sock.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>
#include <orvex/uio.h>


namespace {

struct raw6_sock {
    inet_sock inet;
    u32 checksum;  // whether the kernel computes the checksum
    u32 offset;    // where it goes
    u32 filter[8];  // ICMPv6 types blocked
    atomic_t drops;
    list_head node;
    bool hashed;
    ipv6_sock_info inet6;
};
raw6_sock* raw6_sk(const struct sock* sk) { return (raw6_sock*)sk; }

list_head raw6_buckets[256];
DEFINE_SPINLOCK(raw6_lock);

unsigned raw6_bucket(const net* ns, unsigned proto) {
    u32 mix = (u32)(unsigned long)ns >> 6;
    return ((proto ^ mix) * 0x61C88647u) >> 24;
}

int raw6_hash(struct sock* sk) {
    raw6_sock* rp = raw6_sk(sk);
    spin_lock_bh(&raw6_lock);
    sock_hold(sk);
    list_add_rcu(&rp->node, &raw6_buckets[raw6_bucket(sock_net(sk), sk->sk_num)]);
    rp->hashed = true;
    sock_set_flag(sk, SOCK_RCU_FREE);
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
    spin_unlock_bh(&raw6_lock);
    return 0;
}

void raw6_unhash(struct sock* sk) {
    raw6_sock* rp = raw6_sk(sk);
    spin_lock_bh(&raw6_lock);
    if (rp->hashed) {
        list_del_rcu(&rp->node);
        rp->hashed = false;
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
        spin_unlock_bh(&raw6_lock);
        sock_put(sk);
        return;
    }
    spin_unlock_bh(&raw6_lock);
}

bool raw6_sock_match(const net* ns, struct sock* sk, unsigned short num, const in6_addr* loc_addr,
                     const in6_addr* rmt_addr, int dif, int sdif) {
    if (sock_net(sk) != ns || sk->sk_num != num) return false;
    if (!ipv6_addr_any(sk_v6_daddr(sk)) && !ipv6_addr_equal(sk_v6_daddr(sk), rmt_addr)) return false;
    if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif && sk->sk_bound_dev_if != sdif) return false;
    if (!ipv6_addr_any(sk_v6_rcv_saddr(sk))) {
        if (ipv6_addr_equal(sk_v6_rcv_saddr(sk), loc_addr)) return true;
        if (ipv6_addr_is_multicast(loc_addr) && mld_sock_filter_admits(sk, loc_addr, rmt_addr)) return true;
        return false;
    }
    return true;
}

bool icmpv6_filtered(struct sock* sk, const skbuff* skb) {
    u8 type;
    if (skb_copy_bits(skb, (int)(skb_transport_header(skb) - skb->data), &type, 1)) return true;
    return (raw6_sk(sk)->filter[type >> 5] >> (type & 31)) & 1;
}

int raw6_queue_skb(struct sock* sk, skbuff* skb) {
    if (sock_queue_rcv_skb_reason(sk, skb) < 0) {
        atomic_fetch_add(1, &raw6_sk(sk)->drops);
        kfree_skb(skb);
        return -1;
    }
    return 0;
}

int raw6_sock_receive(struct sock* sk, skbuff* skb) {
    raw6_sock* rp = raw6_sk(sk);
    if (rp->checksum) {
        // The kernel checks the checksum of sockets that asked for it.
        const ipv6hdr* h = ipv6_hdr(skb);
        int off = (int)(skb_transport_header(skb) - skb->data);
        int len = (int)skb->len - off;
        u32 sum = skb_checksum(skb, off, len, 0);
        if (csum_ipv6_magic(h->saddr.s6_addr32, h->daddr.s6_addr32, (u32)len, (u8)sk->sk_num, sum)) {
            atomic_fetch_add(1, &rp->drops);
            kfree_skb(skb);
            return 0;
        }
    }
    // Raw sockets get the datagram from the transport header on.
    skb_pull(skb, (unsigned)(skb_transport_header(skb) - skb->data));
    raw6_queue_skb(sk, skb);
    return 0;
}

}  // namespace

extern "C" int raw6_deliver_one(struct sock* sk, skbuff* skb) { return raw6_sock_receive(sk, skb); }

extern "C" bool raw6_deliver_all(skbuff* skb, int nexthdr) {
    net* ns = dev_net(skb->dev);
    const ipv6hdr* h = ipv6_hdr(skb);
    bool delivered = false;
    int dif = IP6CB(skb)->iif;
    rcu_read_lock();
    raw6_sock* rp;
    list_for_each_entry_rcu(rp, &raw6_buckets[raw6_bucket(ns, (unsigned)nexthdr)], node) {
        struct sock* sk = &rp->inet.sk;
        if (!raw6_sock_match(ns, sk, (unsigned short)nexthdr, &h->daddr, &h->saddr, dif, 0)) continue;
        delivered = true;
        if (nexthdr == IPPROTO_ICMPV6 && icmpv6_filtered(sk, skb)) continue;
        skbuff* c = skb_clone(skb, GFP_ATOMIC);
        if (!c) {
            // A failed clone is a drop like any other.
            atomic_fetch_add(1, &rp->drops);
            continue;
        }
        raw6_sock_receive(sk, c);
    }
    rcu_read_unlock();
    return delivered;
}

extern "C" void raw6_err_dispatch(skbuff* skb, int nexthdr, u8 type, u8 code, int inner_offset, u32 info) {
    net* ns = dev_net(skb->dev);
    const ipv6hdr* inner = (const ipv6hdr*)skb->data;
    rcu_read_lock();
    raw6_sock* rp;
    list_for_each_entry_rcu(rp, &raw6_buckets[raw6_bucket(ns, (unsigned)nexthdr)], node) {
        struct sock* sk = &rp->inet.sk;
        if (!raw6_sock_match(ns, sk, (unsigned short)nexthdr, &inner->saddr, &inner->daddr, skb->dev->ifindex, 0))
            continue;
        ipv6_sock_info* np = inet6_sock_info_of(sk);
        int err;
        int harderr = icmp6_error_to_errno(type, code, &err);
        if (type == 2) {
            ipv6_socket_update_pmtu(skb, sk, cpu_to_be32(info));
            harderr = np->pmtudisc == IP_PMTUDISC_DO;
        }
        if (type == 137) {
            ipv6_socket_redirect(skb, sk);
            continue;
        }
        if (np->recverr) ipv6_errq_icmp(sk, skb, -err, 0, info, skb->data + inner_offset);
        if (np->recverr || harderr) {
            sk->sk_err = -err;
            sk_report_error(sk, -err);
        }
    }
    rcu_read_unlock();
}

namespace {

int raw6_bind(struct sock* sk, sockaddr* uaddr, int addr_len) {
    sockaddr_in6* addr = (sockaddr_in6*)uaddr;
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    net* ns = sock_net(sk);
    if (addr_len < SIN6_LEN_RFC2133) return -EINVAL;
    if (addr->sin6_family != AF_INET6) return -EINVAL;
    u32 addr_type = ipv6_addr_type(&addr->sin6_addr);
    if (addr_type == IPV6_ADDR_MAPPED) return -EADDRNOTAVAIL;
    lock_sock_nested(sk, 0);
    int err = -EINVAL;
    if (sk->sk_state != TCP_CLOSE) goto out;
    if (addr_type != IPV6_ADDR_ANY) {
        if (ipv6_addr_needs_scope(&addr->sin6_addr)) {
            if (addr_len >= (int)sizeof(sockaddr_in6) && addr->sin6_scope_id)
                sk->sk_bound_dev_if = (int)addr->sin6_scope_id;
            if (!sk->sk_bound_dev_if) goto out;
        }
        net_device* dev = sk->sk_bound_dev_if ? __dev_get_by_index(ns, sk->sk_bound_dev_if) : nullptr;
        if (sk->sk_bound_dev_if && !dev) {
            err = -ENODEV;
            goto out;
        }
        if (!(addr_type & IPV6_ADDR_MULTICAST) && !ns->ipv6.sysctl.ip_nonlocal_bind &&
            !inet_test_bit(INET_FLAGS_FREEBIND, sk) && !ipv6_chk_addr(ns, &addr->sin6_addr, dev, 0)) {
            err = -EADDRNOTAVAIL;
            goto out;
        }
    }
    memcpy(sk->sk_v6_rcv_saddr, &addr->sin6_addr, 16);
    if (!(addr_type & IPV6_ADDR_MULTICAST)) np->saddr = addr->sin6_addr;
    err = 0;
out:
    release_sock(sk);
    return err;
}

int raw6_recvmsg(struct sock* sk, msghdr* msg, size_t len, int flags, int* addr_len) {
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    if (flags & MSG_OOB) return -EOPNOTSUPP;
    if (flags & MSG_ERRQUEUE) return ipv6_errq_read(sk, msg, (int)len, addr_len);
    int err = 0;
    skbuff* skb = skb_recv_datagram(sk, (unsigned)flags, &err);
    if (!skb) return err;
    size_t copied = skb->len;
    if (copied > len) {
        copied = len;
        msg->msg_flags |= MSG_TRUNC;
    }
    err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, (int)copied);
    if (err) {
        skb_free_datagram(sk, skb);
        return err;
    }
    if (msg->msg_name) {
        sockaddr_in6* sin6 = (sockaddr_in6*)msg->msg_name;
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = 0;
        sin6->sin6_addr = ipv6_hdr(skb)->saddr;
        sin6->sin6_flowinfo = 0;
        sin6->sin6_scope_id = ipv6_addr_needs_scope(&sin6->sin6_addr) ? (u32)IP6CB(skb)->iif : 0;
        *addr_len = sizeof(*sin6);
    }
    sock_recv_cmsgs(msg, sk, skb);
    if (np->rxopt) ipv6_datagram_recv_ctl(sk, msg, skb);
    if (flags & MSG_TRUNC) copied = skb->len;
    skb_free_datagram(sk, skb);
    return (int)copied;
}

// Copies user data for a raw send, noting the ICMPv6 type for counting.
int raw6_copy_frag(void* from, char* to, int offset, int len, int odd, skbuff* skb) {
    return ip_copy_from_user_frag(from, to, offset, len, odd, skb);
}

int raw6_push_pending(struct sock* sk, ipv6_flow_key* fl6, int len) {
    raw6_sock* rp = raw6_sk(sk);
    skbuff* skb = skb_peek(&sk->sk_write_queue);
    if (!skb) return 0;
    if (!rp->checksum) return ipv6_push_pending_frames(sk);
    int offset = (int)rp->offset;
    int total_len = len;
    if (offset >= total_len - 1) {
        ipv6_flush_pending_frames(sk);
        return -EINVAL;
    }
    // The sum over the whole datagram, with the checksum field zero.
    u32 sum = 0;
    int pos = 0;
    skbuff* s;
    for (s = sk->sk_write_queue.next; s != (skbuff*)&sk->sk_write_queue; s = s->next) {
        int tlen = (int)s->len - (int)(skb_transport_header(s) - s->data);
        u8* th = skb_transport_header(s);
        if (offset >= pos && offset + 2 <= pos + tlen) {
            th[offset - pos] = 0;
            th[offset - pos + 1] = 0;
        }
        sum = csum_block_add(sum, skb_checksum(s, (int)(th - s->data), tlen, 0), pos);
        pos += tlen;
    }
    u16 c = csum_ipv6_magic(fl6->saddr.s6_addr32, fl6->daddr.s6_addr32, (u32)total_len, fl6->proto, sum);
    if (c == 0 && fl6->proto == IPPROTO_UDP) c = 0xffff;
    pos = 0;
    for (s = sk->sk_write_queue.next; s != (skbuff*)&sk->sk_write_queue; s = s->next) {
        int tlen = (int)s->len - (int)(skb_transport_header(s) - s->data);
        u8* th = skb_transport_header(s);
        if (offset >= pos && offset + 2 <= pos + tlen) put_unaligned_be16(c, th + (offset - pos));
        pos += tlen;
    }
    return ipv6_push_pending_frames(sk);
}

int raw6_send_with_header(struct sock* sk, msghdr* msg, int length, ipv6_flow_key* fl6, dst_record* dst,
                          unsigned flags) {
    net* ns = sock_net(sk);
    if (length > (int)dst->dev->mtu) {
        ipv6_errq_local(sk, EMSGSIZE, fl6, dst->dev->mtu);
        return -EMSGSIZE;
    }
    if (length < (int)sizeof(ipv6hdr)) return -EINVAL;
    if (flags & MSG_PROBE) return 0;
    unsigned hh = ((dst->dev->hard_header_len + dst->dev->needed_headroom) & ~15u) + 16;
    int err = 0;
    skbuff* skb = sock_alloc_send_skb(sk, (unsigned long)length + hh + 15, flags & MSG_DONTWAIT, &err);
    if (!skb) return err;
    skb_reserve_head(skb, hh);
    skb->proto = 0x86DD;
    skb->priority = sk->sk_priority;
    skb->mark = sk->sk_mark;
    u8* p = (u8*)skb_put(skb, (unsigned)length);
    skb_reset_network_header(skb);
    skb->trans_offset = (u16)(skb->net_offset + sizeof(ipv6hdr));
    if (copy_from_iter(p, (size_t)length, &msg->msg_iter) != (size_t)length) {
        kfree_skb(skb);
        return -EFAULT;
    }
    skb->ip_summed = CHECKSUM_NONE;
    dst_hold_ref(dst);
    skb_dst_set(skb, dst);
    skb->dev = dst->dev;
    ip6_stats_add(ns, inet6_dev_peek(dst->dev), IP6_MIB_OUTREQUESTS, 1);
    err = dst->output(ns, sk, skb);
    if (err > 0) err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
    if (err) ip6_stats_add(ns, inet6_dev_peek(dst->dev), IP6_MIB_OUTDISCARDS, 1);
    return err;
}

int raw6_sendmsg(struct sock* sk, msghdr* msg, size_t len) {
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    raw6_sock* rp = raw6_sk(sk);
    net* ns = sock_net(sk);
    sockaddr_in6* sin6 = (sockaddr_in6*)msg->msg_name;
    bool hdrincl = inet_test_bit(INET_FLAGS_HDRINCL, sk);
    if (len > 0xFFFF) return -EMSGSIZE;
    if (msg->msg_flags & MSG_OOB) return -EOPNOTSUPP;
    ipv6_flow_key fl6{};
    ipv6_send_cookie ipc6{};
    ipc6.hlimit = -1;
    ipc6.tclass = -1;
    ipc6.dontfrag = -1;
    ipc6.mark = sk->sk_mark;
    ipc6.priority = sk->sk_priority;
    ipc6.tsflags = READ_ONCE(sk->sk_tsflags);
    fl6.mark = sk->sk_mark;
    fl6.uid = (u32)sk->sk_uid;
    in6_addr daddr;
    u8 proto;
    if (sin6) {
        if (msg->msg_namelen < SIN6_LEN_RFC2133) return -EINVAL;
        if (sin6->sin6_family && sin6->sin6_family != AF_INET6) return -EAFNOSUPPORT;
        proto = sin6->sin6_port ? (u8)sin6->sin6_port : (u8)sk->sk_num;
        if (proto != sk->sk_num && sk->sk_num != IPPROTO_RAW) return -EINVAL;
        if (!proto) proto = (u8)sk->sk_num;
        daddr = sin6->sin6_addr;
        if (inet_test_bit(INET_FLAGS_SNDFLOW, sk)) fl6.flowlabel = sin6->sin6_flowinfo & IPV6_FLOWINFO_MASK;
        if (msg->msg_namelen >= (int)sizeof(sockaddr_in6) && sin6->sin6_scope_id && ipv6_addr_needs_scope(&daddr))
            fl6.oif = (int)sin6->sin6_scope_id;
    } else {
        if (sk->sk_state != TCP_ESTABLISHED) return -EDESTADDRREQ;
        proto = (u8)sk->sk_num;
        daddr = *sk_v6_daddr(sk);
        fl6.flowlabel = np->flow_label;
    }
    if (!fl6.oif) fl6.oif = sk->sk_bound_dev_if;
    if (msg->msg_controllen) {
        int err = ipv6_datagram_send_ctl(ns, sk, msg, &fl6, &ipc6);
        if (err < 0) {
            if (ipc6.opt) ipv6_txopts_release(ipc6.opt);
            return err;
        }
    }
    // Either the control messages' set or the socket's, held for this send.
    ipv6_tx_options* opt = ipc6.opt ? ipc6.opt : ipv6_txopts_hold(np);
    bool opt_owned = opt != nullptr;
    fl6.proto = proto;
    if (!hdrincl && proto == IPPROTO_ICMPV6) {
        // The ICMPv6 type and code of the message, for counting.
        u8 tc[2] = {0, 0};
        if (len >= 2 && msg->msg_iter.count >= 2) {
            iov_iter copy = msg->msg_iter;
            copy_from_iter(tc, 2, &copy);
        }
        fl6.type = tc[0];
        fl6.code = tc[1];
    }
    fl6.daddr = ipv6_addr_any(&daddr) ? in6addr_loopback : daddr;
    if (ipv6_addr_any(&fl6.saddr)) fl6.saddr = np->saddr;
    in6_addr final;
    in6_addr* final_p = ipv6_flow_update_dst(&fl6, opt, &final);
    if (!fl6.oif && ipv6_addr_is_multicast(&fl6.daddr))
        fl6.oif = np->mcast_oif;
    else if (!fl6.oif)
        fl6.oif = np->ucast_oif;
    if (ipc6.tclass < 0) ipc6.tclass = np->tclass;
    fl6.flowlabel |= (u32)ipc6.tclass << IPV6_TCLASS_SHIFT;
    int err;
    dst_record* dst;
    if (hdrincl) fl6.flags |= 0x1;
    dst = ipv6_dst_lookup_flow(ns, sk, &fl6, final_p);
    if (IS_ERR(dst)) {
        err = (int)PTR_ERR(dst);
        goto out;
    }
    if (ipc6.hlimit < 0) {
        if (ipv6_addr_is_multicast(&fl6.daddr))
            ipc6.hlimit = np->mcast_hops;
        else
            ipc6.hlimit = np->hop_limit >= 0 ? np->hop_limit : ipv6_dst_hoplimit(dst);
    }
    if (ipc6.dontfrag < 0) ipc6.dontfrag = np->dontfrag;
    ipc6.opt = opt;
    if (hdrincl) {
        err = raw6_send_with_header(sk, msg, (int)len, &fl6, dst, msg->msg_flags);
    } else {
        lock_sock_nested(sk, 0);
        err = ipv6_append_data(sk, raw6_copy_frag, msg, len, 0, &ipc6, &fl6, (ipv6_route_entry*)dst,
                               msg->msg_flags);
        if (err)
            ipv6_flush_pending_frames(sk);
        else if (!(msg->msg_flags & MSG_MORE))
            err = raw6_push_pending(sk, &fl6, (int)len);
        if (err > 0) err = np->recverr && err != NET_XMIT_CN ? -ENOBUFS : 0;
        release_sock(sk);
    }
    dst_release(dst);
out:
    if (opt_owned) ipv6_txopts_release(opt);
    (void)rp;
    return err < 0 ? err : (int)len;
}

int raw6_setsockopt(struct sock* sk, int level, int name, user_ptr<const void> optval, unsigned optlen) {
    raw6_sock* rp = raw6_sk(sk);
    if (level == IPPROTO_ICMPV6 && name == 1) {  // ICMP6_FILTER
        if (sk->sk_num != IPPROTO_ICMPV6) return -EOPNOTSUPP;
        if (optlen > sizeof(rp->filter)) optlen = sizeof(rp->filter);
        if (copy_from_user(rp->filter, optval, optlen)) return -EFAULT;
        return 0;
    }
    if ((level == IPPROTO_IPV6 || level == 255) && name == 7) {  // IPV6_CHECKSUM
        int val;
        if (optlen < sizeof(int)) return -EINVAL;
        if (copy_from_user(&val, optval, sizeof(val))) return -EFAULT;
        if (sk->sk_num == IPPROTO_ICMPV6 && level != 255) return -EINVAL;
        if (level == 255 && sk->sk_num != IPPROTO_ICMPV6) return -ENOPROTOOPT;
        // An odd offset cannot hold a 16-bit checksum.
        if (val > 0 && (val & 1)) return -EINVAL;
        if (val < 0) {
            rp->checksum = 0;
        } else {
            rp->checksum = 1;
            rp->offset = (u32)val;
        }
        return 0;
    }
    if (level == IPPROTO_IPV6) return ipv6_sockopt_set(sk, level, name, optval, optlen);
    if (level == SOL_SOCKET) return socket_level_setsockopt(sk->sk_socket, level, name, optval, optlen, false);
    return -ENOPROTOOPT;
}

int raw6_getsockopt(struct sock* sk, int level, int name, user_ptr<char> optval, user_ptr<int> optlen) {
    raw6_sock* rp = raw6_sk(sk);
    int len;
    if (copy_from_user(&len, optlen, sizeof(len))) return -EFAULT;
    if (level == IPPROTO_ICMPV6 && name == 1) {
        if (sk->sk_num != IPPROTO_ICMPV6) return -EOPNOTSUPP;
        if (len < 0) return -EINVAL;
        if (len > (int)sizeof(rp->filter)) len = sizeof(rp->filter);
        if (copy_to_user(optlen, &len, sizeof(len)) || copy_to_user(optval, rp->filter, (unsigned long)len))
            return -EFAULT;
        return 0;
    }
    if (level == IPPROTO_IPV6 && name == 7) {
        int val = rp->checksum ? (int)rp->offset : -1;
        if (len > 4) len = 4;
        if (len < 0) return -EINVAL;
        if (copy_to_user(optlen, &len, sizeof(len)) || copy_to_user(optval, &val, (unsigned long)len)) return -EFAULT;
        return 0;
    }
    if (level == IPPROTO_IPV6) return ipv6_sockopt_get(sk, level, name, optval, optlen);
    return -ENOPROTOOPT;
}

int raw6_init_sock(struct sock* sk) {
    raw6_sock* rp = raw6_sk(sk);
    if (sk->sk_num == IPPROTO_ICMPV6) {
        rp->checksum = 1;
        rp->offset = 2;
    }
    return 0;
}

void raw6_close(struct sock* sk, long) {
    if (sk->sk_num == IPPROTO_RAW) ipv6_router_alert_control(sk, -1);
    lock_sock_nested(sk, 0);
    sk->sk_shutdown = 3;
    release_sock(sk);
    sk_generic_release(sk);
}

void raw6_destroy_sock(struct sock* sk) {
    lock_sock_nested(sk, 0);
    ipv6_flush_pending_frames(sk);
    release_sock(sk);
}

int raw6_ioctl(struct sock* sk, int cmd, int* karg) {
    switch ((unsigned)cmd) {
    case 0x40047473u:
        *karg = sk_wmem_alloc_get(sk);
        return 0;
    case 0x4004667Fu: {
        skbuff* skb;
        spin_lock_bh(&sk->sk_receive_queue.lock);
        skb = skb_peek(&sk->sk_receive_queue);
        *karg = skb ? (int)skb->len : 0;
        spin_unlock_bh(&sk->sk_receive_queue.lock);
        return 0;
    }
    default: return -ENOIOCTLCMD;
    }
}

int raw6_connect(struct sock* sk, sockaddr* uaddr, int addr_len) {
    return ipv6_datagram_connect_v6_only(sk, uaddr, addr_len);
}

int raw6_disconnect(struct sock* sk, int flags) { return dgram_disconnect(sk, flags); }

proto_record rawv6_prot = {
    .close = raw6_close,
    .connect = raw6_connect,
    .disconnect = raw6_disconnect,
    .ioctl = raw6_ioctl,
    .init = raw6_init_sock,
    .destroy = raw6_destroy_sock,
    .setsockopt = raw6_setsockopt,
    .getsockopt = raw6_getsockopt,
    .sendmsg = raw6_sendmsg,
    .recvmsg = raw6_recvmsg,
    .bind = raw6_bind,
    .release_cb = ipv6_datagram_release_cb,
    .hash = raw6_hash,
    .unhash = raw6_unhash,
    .obj_size = sizeof(raw6_sock),
    .ipv6_pinfo_offset = offsetof(raw6_sock, inet6),
    .name = "RAWv6",
};

extern "C" const socket_ops inet6_sockraw_ops;
inet_switch_entry rawv6_switch = {{}, SOCK_RAW, IPPROTO_IP, &rawv6_prot, &inet6_sockraw_ops, INET_PROTOSW_REUSE};

// ---- /proc/net/raw6 ----

int raw6_proc_show(seq_file* m, void*) {
    net* ns = *(net**)m->sf_private;
    seq_puts(m, "  sl  local_address                         remote_address                        st tx_queue "
                "rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n");
    spin_lock_bh(&raw6_lock);
    for (int i = 0; i < 256; i++) {
        raw6_sock* rp;
        list_for_each_entry(rp, &raw6_buckets[i], node) {
            struct sock* sk = &rp->inet.sk;
            if (sock_net(sk) != ns) continue;
            ipv6_dgram_proc_line(m, sk, sk->sk_num, 0, sk_rmem_alloc_get(sk), i);
        }
    }
    spin_unlock_bh(&raw6_lock);
    return 0;
}

void* raw6_seq_start(seq_file* m, s64* pos) { return *pos ? nullptr : m->sf_private; }
void* raw6_seq_next(seq_file*, void*, s64* pos) {
    ++*pos;
    return nullptr;
}
void raw6_seq_stop(seq_file*, void*) {}
const seq_ops raw6_seq_ops = {raw6_seq_start, raw6_seq_stop, raw6_seq_next, raw6_proc_show};

struct raw6_seq_state {
    net* ns;
};

int raw6_proc_net_init(net* ns) {
    if (!proc_create_net_data("raw6", 0444, ns->proc_net, &raw6_seq_ops, sizeof(raw6_seq_state), nullptr))
        return -ENOMEM;
    return 0;
}
void raw6_proc_net_exit(net* ns) { remove_proc_entry("raw6", ns->proc_net); }
pernet_operations raw6_net_ops = {{}, raw6_proc_net_init, raw6_proc_net_exit, nullptr};

}  // namespace

extern "C" int raw6_init() {
    for (auto& b : raw6_buckets) INIT_LIST_HEAD(&b);
    int err = proto_register(&rawv6_prot, 1);
    if (err) return err;
    inet6_switch_register(&rawv6_switch);
    err = register_pernet_subsys(&raw6_net_ops);
    if (err) {
        inet6_switch_unregister(&rawv6_switch);
        proto_unregister(&rawv6_prot);
    }
    return err;
}

extern "C" void raw6_exit() {
    unregister_pernet_subsys(&raw6_net_ops);
    inet6_switch_unregister(&rawv6_switch);
    proto_unregister(&rawv6_prot);
}
