// Packet sockets: whole link-layer frames received from and sent on
// network devices. Raw sockets see and write the link-layer header,
// datagram sockets get it removed on receive and built from the address
// on send, the device-name type names devices by name.
#include <orvex/arp.h>
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/dst.h>
#include <orvex/filter.h>
#include <orvex/interrupt.h>
#include <orvex/if_packet.h>
#include <orvex/init.h>
#include <orvex/mutex.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/notifier.h>
#include <orvex/poll.h>
#include <orvex/printk.h>
#include <orvex/proc_fs.h>
#include <orvex/ratelimit.h>
#include <orvex/rculist.h>
#include <orvex/rtnetlink.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/sock.h>
#include <orvex/socket.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>
#include <orvex/uio.h>
#include <orvex/user_namespace.h>

#include "internal.h"

namespace {

// The per-buffer control area: the frame's address, whose first four
// bytes hold its original length until receive time.
link_sockaddr* pkt_cb_addr(skbuff* skb) { return (link_sockaddr*)skb->control_block; }
u32& pkt_cb_origlen(skbuff* skb) { return *(u32*)(skb->control_block + 20); }

proto_record packet_proto = {
    .obj_size = sizeof(pkt_sock),
    .name = "PACKET",
};

// Every packet socket of the system; the namespace is checked by the walks.
LIST_HEAD(pkt_sock_list);
DEFINE_MUTEX(pkt_sock_list_lock);

extern const socket_ops pkt_ops, pkt_ops_spkt;

void pkt_hook_register(pkt_sock* po) {
    if (pkt_flag(po, PKT_HOOK_RUNNING)) return;
    if (po->fanout)
        pkt_fanout_link(&po->sk);
    else
        dev_add_pack(&po->hook);
    sock_hold(&po->sk);
    pkt_assign_flag(po, PKT_HOOK_RUNNING, true);
}

void pkt_hook_unregister(pkt_sock* po, bool sync) {
    if (!pkt_flag(po, PKT_HOOK_RUNNING)) return;
    pkt_assign_flag(po, PKT_HOOK_RUNNING, false);
    if (po->fanout)
        pkt_fanout_unlink(&po->sk);
    else
        dev_remove_pack(&po->hook);
    if (sync) {
        spin_unlock(&po->bind_lock);
        synchronize_rcu();
        spin_lock(&po->bind_lock);
    }
    sock_put(&po->sk);
}

void pkt_drop(pkt_sock* po, skbuff* skb) {
    atomic_fetch_add(1, &po->drop_count);
    atomic_fetch_add(1, &po->sk.sk_drops);
    kfree_skb_reason(skb, (drop_reason)105);  // PACKET_SOCK_ERROR
}

}  // namespace

// The link-layer source address of a frame, as the device's header parser reads it.
void pkt_fill_link_addr(link_sockaddr* sll, const skbuff* skb, net_device* dev) {
    sll->sll_halen = 0;
    if (!dev->hdr_ops || !dev->hdr_ops->parse) return;
    u8 haddr[MAX_ADDR_LEN];
    int n = dev->hdr_ops->parse(skb, haddr);
    if (n > 0) {
        sll->sll_halen = (u8)(n > 8 ? 8 : n);
        memcpy(sll->sll_addr, haddr, sll->sll_halen);
    }
}

int pkt_rcv(skbuff* skb, net_device* dev, packet_handler* pt, net_device* orig_dev) {
    struct sock* sk = (struct sock*)pt->af_packet_priv;
    pkt_sock* po = pkt_sk(sk);
    if (skb->pkttype == PACKET_LOOPBACK || dev_net(dev) != sock_net(sk)) {
        consume_skb(skb);
        return 0;
    }
    u8* skb_head = skb->data;
    unsigned int skb_len = skb->len;
    if (dev->hdr_ops) {
        if (sk->sk_type != SOCK_DGRAM)
            skb_push(skb, (unsigned)(skb->data - skb_mac_header(skb)));
        else if (skb->pkttype == PACKET_OUTGOING)
            skb_pull(skb, (unsigned)(skb_network_header(skb) - skb_mac_header(skb)));
    }
    unsigned int snaplen = skb->frags_unreadable ? skb_headlen(skb) : skb->len;
    if (atomic_read(&sk->sk_backlog.rmem_alloc) >= sk->sk_rcvbuf) goto drop_restore;
    if (skb_shared(skb)) {
        skbuff* nskb = skb_clone(skb, GFP_ATOMIC);
        if (!nskb) goto drop_restore;
        if (skb_head != skb->data) {
            skb->data = skb_head;
            skb->len = skb_len;
        }
        consume_skb(skb);
        skb = nskb;
    }
    if (sk->sk_filter) {
        if (sk_filter_trim_cap(sk, skb, 0)) {
            kfree_skb(skb);
            return 0;
        }
        if (skb->len < snaplen) snaplen = skb->len;
    }
    {
        link_sockaddr* sll = pkt_cb_addr(skb);
        sll->sll_hatype = dev->type;
        sll->sll_pkttype = skb->pkttype;
        sll->sll_ifindex = pkt_flag(po, PKT_ORIGDEV) ? orig_dev->ifindex : dev->ifindex;
        pkt_fill_link_addr(sll, skb, dev);
        pkt_cb_origlen(skb) = skb->len;
    }
    // Pages a sender lent (a transmit ring, a zero-copy send) go back to it
    // only when the buffer is freed: a queued buffer keeps copies instead.
    if (pskb_trim(skb, snaplen) || (skb_zcopy(skb) && skb_copy_ubufs(skb, GFP_ATOMIC))) {
        pkt_drop(po, skb);
        return 0;
    }
    skb_set_owner_r(skb, sk);
    skb->dev = nullptr;
    skb_dst_drop(skb);
    {
        spinlock_irqsave_guard g(&sk->sk_receive_queue.lock);
        po->counters[0]++;
        if (sock_flag(sk, SOCK_RXQ_OVFL)) *(u32*)(skb->control_block + 44) = (u32)atomic_read(&sk->sk_drops);
        __skb_queue_tail(&sk->sk_receive_queue, skb);
    }
    sk->sk_data_ready(sk);
    return 0;
drop_restore:
    if (skb_head != skb->data) {  // the original, which others may share
        skb->data = skb_head;
        skb->len = skb_len;
    }
    pkt_drop(po, skb);
    return 0;
}

namespace {

int pkt_spkt_rcv(skbuff* skb, net_device* dev, packet_handler* pt, net_device*) {
    struct sock* sk = (struct sock*)pt->af_packet_priv;
    if (skb->pkttype == PACKET_LOOPBACK || dev_net(dev) != sock_net(sk)) {
        consume_skb(skb);
        return 0;
    }
    if (skb_shared(skb)) {
        skbuff* n = skb_clone(skb, GFP_ATOMIC);
        consume_skb(skb);
        if (!n) return 0;
        skb = n;
    }
    skb_dst_drop(skb);
    skb_push(skb, (unsigned)(skb->data - skb_mac_header(skb)));
    device_sockaddr* spkt = (device_sockaddr*)skb->control_block;
    spkt->spkt_family = dev->type;
    memset(spkt->spkt_device, 0, sizeof(spkt->spkt_device));
    memcpy(spkt->spkt_device, dev->name, strnlen(dev->name, sizeof(spkt->spkt_device) - 1));
    spkt->spkt_protocol = skb->proto;
    if (sock_queue_rcv_skb_reason(sk, skb)) kfree_skb(skb);
    return 0;
}

bool pkt_id_match(packet_handler* pt, struct sock* sk) { return sk && (void*)sk == pt->af_packet_priv; }

void pkt_sock_final_free(struct sock* sk) {
    skb_queue_purge(&sk->sk_error_queue);
    WARN_ON(sk_rmem_alloc_get(sk));
    if (!sock_flag(sk, SOCK_DEAD)) pr_err("af_packet: Attempt to release alive packet socket: %p\n", sk);
}

int pkt_create(net* ns, socket* sock, int protocol, int kern) {
    if (!ns_capable(ns->owner_ns, CAP_NET_RAW)) return -EPERM;
    if (sock->type != SOCK_DGRAM && sock->type != SOCK_RAW && sock->type != 10) return -ESOCKTNOSUPPORT;
    sock->state = SS_UNCONNECTED;
    struct sock* sk = sk_alloc(ns, AF_PACKET, GFP_KERNEL, &packet_proto, kern);
    if (!sk) return -ENOBUFS;
    sock->ops = sock->type == 10 ? &pkt_ops_spkt : &pkt_ops;
    sock_init_data(sock, sk);
    pkt_sock* po = pkt_sk(sk);
    sk->sk_family = AF_PACKET;
    po->hook_proto = (u16)protocol;
    sk->sk_destruct = pkt_sock_final_free;
    spin_lock_init(&po->bind_lock);
    mutex_init(&po->ring_lock);
    init_completion(&po->send_done);
    po->hook.func = sock->type == 10 ? pkt_spkt_rcv : pkt_rcv;
    po->hook.af_packet_priv = sk;
    po->hook.af_packet_net = ns;
    po->hook.id_match = pkt_id_match;
    if (protocol) {
        po->hook.type = (u16)protocol;
        pkt_hook_register(po);
    }
    mutex_lock(&pkt_sock_list_lock);
    sock_hold(sk);
    list_add_tail_rcu(&po->ns_link, &pkt_sock_list);
    mutex_unlock(&pkt_sock_list_lock);
    sock_prot_inuse_add(ns, &packet_proto, 1);
    return 0;
}

int pkt_op_release(socket* sock) {
    struct sock* sk = sock->sk;
    if (!sk) return 0;
    pkt_sock* po = pkt_sk(sk);
    net* ns = sock_net(sk);
    mutex_lock(&pkt_sock_list_lock);
    list_del_rcu(&po->ns_link);
    mutex_unlock(&pkt_sock_list_lock);
    synchronize_rcu();
    sock_put(sk);
    sock_prot_inuse_add(ns, &packet_proto, -1);
    spin_lock(&po->bind_lock);
    pkt_hook_unregister(po, false);
    po->hook_proto = 0;
    po->send_dev = nullptr;
    if (po->hook.dev) dev_ref_put(po->hook.dev);
    po->hook.dev = nullptr;
    spin_unlock(&po->bind_lock);
    pkt_fanout_leave(sk);
    pkt_mc_release(sk);
    if (sock->type != 10) {
        static const u8 none[28] = {};
        lock_sock_nested(sk, 0);
        if (po->recv_ring.pg_vec) pkt_set_ring(sk, none, 28, true, false);
        if (po->send_ring.pg_vec) pkt_set_ring(sk, none, 28, true, true);
        release_sock(sk);
    }
    synchronize_rcu();
    {
        bh_guard g;
        sock_set_flag(sk, SOCK_DEAD);
        sk->sk_socket = nullptr;
        sk->sk_wq = nullptr;
    }
    sock->sk = nullptr;
    skb_queue_purge(&sk->sk_receive_queue);
    sock_put(sk);
    return 0;
}

int pkt_do_bind(struct sock* sk, const char* name, int ifindex, u16 proto) {
    pkt_sock* po = pkt_sk(sk);
    net* ns = sock_net(sk);
    lock_sock_nested(sk, 0);
    spin_lock(&po->bind_lock);
    int err = 0;
    if (!proto) proto = po->hook_proto;
    net_device* dev = nullptr;
    // A member of a fanout group stays where the group is.
    if (po->fanout) {
        err = -EINVAL;
        goto out;
    }
    if (name) {
        dev = __dev_get_by_name(ns, name);
        if (!dev) err = -ENODEV;
    } else if (ifindex) {
        dev = __dev_get_by_index(ns, ifindex);
        if (!dev) err = -ENODEV;
    }
    if (err) goto out;
    if (po->hook_proto != proto || po->hook.dev != dev) {
        if (dev) dev_ref_get(dev);
        pkt_hook_unregister(po, true);
        po->hook_proto = proto;
        po->hook.type = proto;
        if (po->hook.dev) dev_ref_put(po->hook.dev);
        po->hook.dev = dev;
        po->bound_ifindex = dev ? dev->ifindex : 0;
        po->send_dev = dev;
    }
    if (proto) {
        if (dev && !(dev->flags & IFF_UP)) {
            sk->sk_err = ENETDOWN;
            if (!sock_flag(sk, SOCK_DEAD)) sk->sk_error_report(sk);
        } else {
            pkt_hook_register(po);
        }
    }
out:
    spin_unlock(&po->bind_lock);
    release_sock(sk);
    return err;
}

int pkt_op_bind(socket* sock, sockaddr* uaddr, int len) {
    link_sockaddr* sll = (link_sockaddr*)uaddr;
    if (len < (int)sizeof(link_sockaddr) || sll->sll_family != AF_PACKET) return -EINVAL;
    return pkt_do_bind(sock->sk, nullptr, sll->sll_ifindex, sll->sll_protocol);
}

int pkt_spkt_op_bind(socket* sock, sockaddr* uaddr, int len) {
    if (len != (int)sizeof(sockaddr)) return -EINVAL;
    char name[15];
    memcpy(name, uaddr->sa_data, 14);
    name[14] = 0;
    return pkt_do_bind(sock->sk, name, 0, 0);
}

int pkt_op_getname(socket* sock, sockaddr* uaddr, int peer) {
    if (peer) return -EOPNOTSUPP;
    pkt_sock* po = pkt_sk(sock->sk);
    link_sockaddr* sll = (link_sockaddr*)uaddr;
    memset(sll, 0, sizeof(*sll));
    sll->sll_family = AF_PACKET;
    sll->sll_ifindex = po->bound_ifindex;
    sll->sll_protocol = po->hook_proto;
    rcu_read_lock();
    net_device* dev = po->bound_ifindex > 0 ? __dev_get_by_index(sock_net(sock->sk), po->bound_ifindex) : nullptr;
    if (dev) {
        sll->sll_hatype = dev->type;
        sll->sll_halen = dev->addr_len;
        memcpy(sll->sll_addr, dev->dev_addr, dev->addr_len > 8 ? 8 : dev->addr_len);
    }
    rcu_read_unlock();
    return sll->sll_halen + 12;
}

int pkt_spkt_op_getname(socket* sock, sockaddr* uaddr, int peer) {
    if (peer) return -EOPNOTSUPP;
    pkt_sock* po = pkt_sk(sock->sk);
    uaddr->sa_family = AF_PACKET;
    memset(uaddr->sa_data, 0, sizeof(uaddr->sa_data));
    net_device* dev = po->bound_ifindex > 0 ? __dev_get_by_index(sock_net(sock->sk), po->bound_ifindex) : nullptr;
    if (dev) memcpy(uaddr->sa_data, dev->name, strnlen(dev->name, 13));
    return (int)sizeof(*uaddr);
}

int pkt_op_recvmsg(socket* sock, msghdr* msg, size_t len, int flags) {
    struct sock* sk = sock->sk;
    if (flags & ~(MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT | MSG_ERRQUEUE)) return -EINVAL;
    if (flags & MSG_ERRQUEUE) return -EAGAIN;
    int err;
    skbuff* skb = skb_recv_datagram(sk, (unsigned)flags, &err);
    if (!skb) return err;
    pkt_rcv_try_clear_pressure(sk);
    size_t vnet_len = pkt_sk(sk)->virtio_hdr_len;
    size_t copied;
    if (vnet_len) {
        u8 hdr[12] = {};
        err = len < vnet_len ? -EINVAL : pkt_vnet_hdr_build(skb, (pkt_vnet_hdr*)hdr);
        if (!err && copy_to_iter(hdr, vnet_len, &msg->msg_iter) != vnet_len) err = -EFAULT;
        if (err) goto out_free;
        len -= vnet_len;
    }
    copied = skb->len;
    if (copied > len) {
        copied = len;
        msg->msg_flags |= MSG_TRUNC;
    }
    err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, (int)copied);
    if (err) goto out_free;
    sock_recv_cmsgs(msg, sk, skb);
    if (sock->type != 10) {
        link_sockaddr* sll = pkt_cb_addr(skb);
        u32 origlen = pkt_cb_origlen(skb);
        sll->sll_family = AF_PACKET;
        sll->sll_protocol = skb->proto;
        if (msg->msg_name) {
            int alen = sll->sll_halen + 12;
            if (alen < (int)sizeof(link_sockaddr)) alen = (int)sizeof(link_sockaddr);
            memcpy(msg->msg_name, sll, sizeof(*sll));
            msg->msg_namelen = alen;
        }
        if (pkt_flag(pkt_sk(sk), PKT_AUXDATA)) {
            pkt_aux_record aux{};
            aux.tp_status = TP_STATUS_USER;
            if (skb->ip_summed == CHECKSUM_PARTIAL)
                aux.tp_status |= TP_STATUS_CSUMNOTREADY;
            else if (skb->pkttype != PACKET_OUTGOING && skb->ip_summed == CHECKSUM_UNNECESSARY)
                aux.tp_status |= TP_STATUS_CSUM_VALID;
            aux.tp_len = origlen;
            aux.tp_snaplen = skb->len;
            aux.tp_mac = 0;
            aux.tp_net = (u16)(skb_network_header(skb) - skb->data);
            if (skb->vlan_all & 0x10000) {
                aux.tp_vlan_tci = (u16)skb->vlan_all;
                aux.tp_vlan_tpid = 0x8100;
                aux.tp_status |= TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID;
            }
            put_cmsg(msg, SOL_PACKET, 8, sizeof(aux), &aux);
        }
    } else if (msg->msg_name) {
        memcpy(msg->msg_name, skb->control_block, 18);
        msg->msg_namelen = 18;
    }
    err = (int)(vnet_len + ((flags & MSG_TRUNC) ? skb->len : copied));
out_free:
    skb_free_datagram(sk, skb);
    return err;
}

}  // namespace

// Where a send goes: the bound device and protocol, or the message's
// address.  The device comes back with a reference.
int pkt_send_dest(socket* sock, msghdr* msg, pkt_dest* d) {
    struct sock* sk = sock->sk;
    pkt_sock* po = pkt_sk(sk);
    link_sockaddr* saddr = (link_sockaddr*)msg->msg_name;
    d->addr = nullptr;
    if (!saddr) {
        d->dev = po->send_dev;
        d->proto = po->hook_proto;
        if (d->dev) dev_ref_get(d->dev);
    } else {
        if (msg->msg_namelen < (int)sizeof(link_sockaddr) || msg->msg_namelen < saddr->sll_halen + 12) return -EINVAL;
        d->proto = saddr->sll_protocol;
        d->dev = dev_get_by_index(sock_net(sk), saddr->sll_ifindex);
        if (d->dev && sock->type == SOCK_DGRAM) {
            if (msg->msg_namelen < d->dev->addr_len + 12) {
                dev_ref_put(d->dev);
                return -EINVAL;
            }
            memcpy(d->addr_buf, saddr->sll_addr, sizeof(d->addr_buf));
            d->addr = d->addr_buf;
        }
    }
    if (!d->dev) return -ENXIO;
    if (!(d->dev->flags & IFF_UP)) {
        dev_ref_put(d->dev);
        return -ENETDOWN;
    }
    return 0;
}

// One frame of len bytes from the iterator, headers set, ready for pkt_xmit.
skbuff* pkt_build_frame(socket* sock, const pkt_dest* d, iov_iter* from, size_t len, bool nonblock, int* errp,
                        bool segmented) {
    struct sock* sk = sock->sk;
    net_device* dev = d->dev;
    unsigned int reserve = sock->type == SOCK_RAW ? dev->hard_header_len : 0;
    int err;
    unsigned int hlen = ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
    skbuff* skb = sock_alloc_send_skb(sk, hlen + len + dev->needed_tailroom, nonblock, &err);
    if (!skb) {
        *errp = err;
        return nullptr;
    }
    skb_reserve_head(skb, hlen);
    skb_reset_network_header(skb);
    if (sock->type == SOCK_DGRAM) {
        int off = dev->hdr_ops && dev->hdr_ops->create
                      ? dev->hdr_ops->create(skb, dev, d->proto, d->addr, nullptr, (unsigned)len)
                      : 0;
        if (off < 0) {
            err = -EINVAL;
            goto out_free;
        }
    } else if (reserve) {
        skb_reserve_head(skb, (unsigned)-(int)reserve);
        skb_reset_network_header(skb);
        skb->net_offset = (u16)(skb->net_offset + reserve);
    }
    skb_reset_mac_header(skb);
    if (sock->type == SOCK_RAW) skb->mac_offset = (u16)(skb->data - skb->head);
    {
        u8* p = (u8*)skb_put(skb, (unsigned)len);
        if (copy_from_iter(p, len, from) != len) {
            err = -EFAULT;
            goto out_free;
        }
    }
    if (sock->type == SOCK_RAW) {
        if (len < reserve ||
            (dev->hdr_ops && dev->hdr_ops->validate && !dev->hdr_ops->validate((const char*)skb->data, (unsigned)len))) {
            err = -EINVAL;
            goto out_free;
        }
    } else if (!len) {
        err = -EINVAL;
        goto out_free;
    }
    if (len > dev->mtu + reserve && !segmented) {
        if (!(dev->type == 1 && len >= 14 && skb->data[12] == 0x81 && skb->data[13] == 0x00)) {
            err = -EMSGSIZE;
            goto out_free;
        }
    }
    skb->proto = d->proto;
    skb->dev = dev;
    skb->priority = sk->sk_priority;
    skb->mark = sk->sk_mark;
    if (sock->type == SOCK_RAW) skb->net_offset = (u16)(skb->mac_offset + reserve);
    pkt_derive_headers(skb, sock->type == SOCK_RAW);
    return skb;
out_free:
    kfree_skb(skb);
    *errp = err;
    return nullptr;
}

// Hands a built frame to the device: through its queueing discipline, or
// straight to a transmit queue when the socket bypasses it.
int pkt_xmit(struct sock* sk, skbuff* skb) {
    if (!pkt_flag(pkt_sk(sk), PKT_QDISC_BYPASS)) return dev_queue_xmit(skb);
    net_device* dev = skb->dev;
    u16 q = skb->tx_queue;
    if (q >= dev->real_num_tx_queues) {
        pr_warn_ratelimited("af_packet: %s selects TX queue %d, but real number of TX queues is %d\n", dev->name, q,
                            dev->real_num_tx_queues);
        q = 0;
    }
    return __dev_direct_xmit(skb, q);
}

namespace {

int pkt_send(socket* sock, msghdr* msg, size_t len) {
    pkt_dest d;
    int err = pkt_send_dest(sock, msg, &d);
    if (err) return err;
    unsigned int reserve = sock->type == SOCK_RAW ? d.dev->hard_header_len : 0;
    size_t vnet_len = pkt_sk(sock->sk)->virtio_hdr_len;
    pkt_vnet_hdr vh{};
    if (vnet_len) {
        // The header leads the data; its header length covers a checksum
        // the device is asked to fill.
        u8 raw[12];
        err = -EINVAL;
        if (len < vnet_len) goto out;
        len -= vnet_len;
        err = -EFAULT;
        if (copy_from_iter(raw, vnet_len, &msg->msg_iter) != vnet_len) goto out;
        memcpy(&vh, raw, sizeof(vh));
        if ((vh.flags & 1) && (unsigned)vh.csum_start + vh.csum_offset + 2 > vh.hdr_len)
            vh.hdr_len = (u16)(vh.csum_start + vh.csum_offset + 2);
        err = -EINVAL;
        if (vh.hdr_len > len) goto out;
    }
    err = -EMSGSIZE;
    if (len <= d.dev->mtu + reserve + 4 || (vnet_len && vh.gso_type)) {
        skbuff* skb = pkt_build_frame(sock, &d, &msg->msg_iter, len, msg->msg_flags & MSG_DONTWAIT, &err,
                                      vnet_len && vh.gso_type);
        if (skb && vnet_len && pkt_vnet_hdr_apply(skb, &vh)) {
            kfree_skb(skb);
            skb = nullptr;
            err = -EINVAL;
        }
        if (skb) {
            err = pkt_xmit(sock->sk, skb);
            if (err > 0 && err != 2) err = -ENOBUFS;
            if (err >= 0) err = (int)(len + vnet_len);
        }
    }
out:
    dev_ref_put(d.dev);
    return err;
}

int pkt_op_sendmsg(socket* sock, msghdr* msg, size_t len) {
    if (pkt_sk(sock->sk)->send_ring.pg_vec) return pkt_ring_send(sock, msg);
    return pkt_send(sock, msg, len);
}

int pkt_op_ioctl(socket* sock, unsigned cmd, user_ptr<void> arg) {
    struct sock* sk = sock->sk;
    int v;
    switch (cmd) {
    case 0x40047473u:
        v = sk_wmem_alloc_get(sk);
        break;
    case 0x4004667Fu: {
        spinlock_irqsave_guard g(&sk->sk_receive_queue.lock);
        skbuff* skb = skb_peek(&sk->sk_receive_queue);
        v = skb ? (int)skb->len : 0;
        break;
    }
    case SIOCDARP:
    case SIOCGARP:
    case SIOCSARP:
        // What the IPv4 datagram socket's ioctl does with the ARP commands.
        return arp_entry_ioctl(sock_net(sk), cmd, arg);
    default:
        return -ENOIOCTLCMD;
    }
    return copy_to_user(arg, &v, sizeof(v)) ? -EFAULT : 0;
}

// Option numbers of level 263 beyond the shared header's.
enum {
    PACKET_RX_RING = 5,
    PACKET_COPY_THRESH = 7,
    PACKET_VERSION = 10,
    PACKET_HDRLEN = 11,
    PACKET_RESERVE = 12,
    PACKET_TX_RING = 13,
    PACKET_LOSS = 14,
    PACKET_VNET_HDR = 15,
    PACKET_TIMESTAMP = 17,
    PACKET_TX_HAS_OFF = 19,
    PACKET_QDISC_BYPASS = 20,
    PACKET_VNET_HDR_SZ = 24,
};

// Reads the int value of an option: exactly four bytes, or at least four.
int opt_int(user_ptr<const void> optval, unsigned optlen, bool kernel, bool exact, int* val) {
    if (exact ? optlen != sizeof(int) : optlen < sizeof(int)) return -EINVAL;
    if (kernel)
        memcpy(val, user_ptr_to_kernel_unchecked(optval), sizeof(int));
    else if (copy_from_user(val, optval, sizeof(int)))
        return -EFAULT;
    return 0;
}

int pkt_op_setsockopt(socket* sock, int level, int name, user_ptr<const void> optval, unsigned optlen, bool kernel) {
    struct sock* sk = sock->sk;
    pkt_sock* po = pkt_sk(sk);
    if (level != SOL_PACKET) return -ENOPROTOOPT;
    int val = 0, err;
    switch (name) {
    case PACKET_ADD_MEMBERSHIP:
    case PACKET_DROP_MEMBERSHIP: {
        pkt_mreq mreq = {};
        if (optlen < 16) return -EINVAL;
        unsigned len = optlen < sizeof(mreq) ? optlen : (unsigned)sizeof(mreq);
        if (kernel)
            memcpy(&mreq, user_ptr_to_kernel_unchecked(optval), len);
        else if (copy_from_user(&mreq, optval, len))
            return -EFAULT;
        if (len < 8u + mreq.alen) return -EINVAL;
        return name == PACKET_ADD_MEMBERSHIP ? pkt_mc_add(sk, &mreq) : pkt_mc_drop(sk, &mreq);
    }
    case PACKET_RX_RING:
    case PACKET_TX_RING: {
        // Versions 1 and 2 take the 16-byte request, version 3 the 28-byte one.
        u8 req[28];
        unsigned need = po->ring_version == 2 ? 28 : 16;
        if (optlen < need) return -EINVAL;
        if (kernel)
            memcpy(req, user_ptr_to_kernel_unchecked(optval), need);
        else if (copy_from_user(req, optval, need))
            return -EINVAL;
        lock_sock_nested(sk, 0);
        err = pkt_set_ring(sk, req, need, false, name == PACKET_TX_RING);
        release_sock(sk);
        return err;
    }
    case PACKET_COPY_THRESH:
        if ((err = opt_int(optval, optlen, kernel, true, &val))) return err;
        po->copy_thresh = val;
        return 0;
    case PACKET_AUXDATA:
    case PACKET_ORIGDEV:
        if ((err = opt_int(optval, optlen, kernel, false, &val))) return err;
        pkt_assign_flag(po, name == PACKET_AUXDATA ? PKT_AUXDATA : PKT_ORIGDEV, val != 0);
        return 0;
    case PACKET_VERSION:
    case PACKET_RESERVE:
    case PACKET_LOSS:
    case PACKET_TX_HAS_OFF: {
        if ((err = opt_int(optval, optlen, kernel, true, &val))) return err;
        lock_sock_nested(sk, 0);
        err = 0;
        if (pkt_ring_exists(sk)) {
            // The transmit offset is ignored while a ring exists.
            if (name != PACKET_TX_HAS_OFF) err = -EBUSY;
        } else if (name == PACKET_VERSION) {
            if (val < 0 || val > 2) err = -EINVAL;
            else po->ring_version = val;
        } else if (name == PACKET_RESERVE) {
            if (val < 0) err = -EINVAL;
            else po->ring_reserve = (unsigned)val;
        } else {
            pkt_assign_flag(po, name == PACKET_LOSS ? PKT_TP_LOSS : PKT_TX_HAS_OFF, val != 0);
        }
        release_sock(sk);
        return err;
    }
    case PACKET_VNET_HDR:
    case PACKET_VNET_HDR_SZ: {
        if (sock->type != SOCK_RAW) return -EINVAL;
        if ((err = opt_int(optval, optlen, kernel, false, &val))) return err;
        int hdr = name == PACKET_VNET_HDR ? (val ? 10 : 0) : val;
        if (hdr != 0 && hdr != 10 && hdr != 12) return -EINVAL;
        lock_sock_nested(sk, 0);
        err = pkt_ring_exists(sk) ? -EBUSY : 0;
        if (!err) po->virtio_hdr_len = (u8)hdr;
        release_sock(sk);
        return err;
    }
    case PACKET_TIMESTAMP:
        if ((err = opt_int(optval, optlen, kernel, true, &val))) return err;
        po->ring_ts_flags = (u32)val;
        return 0;
    case PACKET_QDISC_BYPASS:
        if ((err = opt_int(optval, optlen, kernel, true, &val))) return err;
        pkt_assign_flag(po, PKT_QDISC_BYPASS, val != 0);
        return 0;
    case PACKET_IGNORE_OUTGOING:
        if ((err = opt_int(optval, optlen, kernel, true, &val))) return err;
        if (val < 0 || val > 1) return -EINVAL;
        po->hook.ignore_outgoing = val;
        return 0;
    case PACKET_FANOUT: {
        u32 v[2] = {0, 0};
        if (optlen != 4 && optlen != 8) return -EINVAL;
        if (kernel)
            memcpy(v, user_ptr_to_kernel_unchecked(optval), optlen);
        else if (copy_from_user(v, optval, optlen))
            return -EFAULT;
        return pkt_fanout_join(sock->sk, (u16)v[0], (u8)(v[0] >> 16), (u8)(v[0] >> 24), v[1]);
    }
    case PACKET_FANOUT_DATA:
        return pkt_fanout_set_prog(sock->sk, optval, optlen, kernel);
    default:
        return -ENOPROTOOPT;
    }
}

int pkt_op_getsockopt(socket* sock, int level, int name, user_ptr<char> optval, user_ptr<int> optlen) {
    struct sock* sk = sock->sk;
    pkt_sock* po = pkt_sk(sk);
    if (level != SOL_PACKET) return -ENOPROTOOPT;
    int len;
    if (copy_from_user(&len, optlen, sizeof(len))) return -EFAULT;
    if (len < 0) return -EINVAL;
    u32 vals[3];
    int size = 4;
    switch (name) {
    case PACKET_STATISTICS: {
        // The counts are taken and cleared in one step, so two readers
        // never report the same frames; a read that cannot reach the
        // caller hands them back for the next one.
        u32 packets, drops, freezes;
        {
            spinlock_irqsave_guard g(&sk->sk_receive_queue.lock);
            packets = po->counters[0];
            freezes = po->counters[2];
            po->counters[0] = po->counters[2] = 0;
            drops = (u32)atomic_xchg(&po->drop_count, 0);
        }
        const u32 st[3] = {packets + drops, drops, freezes};
        size = po->ring_version == 2 ? 12 : 8;
        if (len > size) len = size;
        if (copy_to_user(optval, st, (unsigned long)len) || copy_to_user(optlen, &len, sizeof(len))) {
            spinlock_irqsave_guard g(&sk->sk_receive_queue.lock);
            po->counters[0] += packets;
            po->counters[2] += freezes;
            atomic_add((int)drops, &po->drop_count);
            return -EFAULT;
        }
        return 0;
    }
    case PACKET_COPY_THRESH: vals[0] = (u32)po->copy_thresh; break;
    case PACKET_AUXDATA: vals[0] = pkt_flag(po, PKT_AUXDATA); break;
    case PACKET_ORIGDEV: vals[0] = pkt_flag(po, PKT_ORIGDEV); break;
    case PACKET_VERSION: vals[0] = (u32)po->ring_version; break;
    case PACKET_HDRLEN: {
        int v;
        if (len > (int)sizeof(int)) len = sizeof(int);
        if (len < (int)sizeof(int)) return -EINVAL;
        if (copy_from_user(&v, optval, sizeof(v))) return -EFAULT;
        static const u32 hdrlen[3] = {24, 32, 48};
        if (v < 0 || v > 2) return -EINVAL;
        vals[0] = hdrlen[v];
        break;
    }
    case PACKET_RESERVE: vals[0] = po->ring_reserve; break;
    case PACKET_LOSS: vals[0] = pkt_flag(po, PKT_TP_LOSS); break;
    case PACKET_VNET_HDR: vals[0] = po->virtio_hdr_len != 0; break;
    case PACKET_VNET_HDR_SZ: vals[0] = po->virtio_hdr_len; break;
    case PACKET_TIMESTAMP: vals[0] = po->ring_ts_flags; break;
    case PACKET_TX_HAS_OFF: vals[0] = pkt_flag(po, PKT_TX_HAS_OFF); break;
    case PACKET_QDISC_BYPASS: vals[0] = pkt_flag(po, PKT_QDISC_BYPASS); break;
    case PACKET_IGNORE_OUTGOING: vals[0] = po->hook.ignore_outgoing; break;
    case PACKET_FANOUT: pkt_fanout_option(sk, &vals[0]); break;
    case PACKET_ROLLOVER_STATS: {
        u64 st[3];
        if (pkt_rollover_stats(sk, st)) return -EINVAL;
        if (len > (int)sizeof(st)) len = (int)sizeof(st);
        if (copy_to_user(optval, st, (unsigned long)len) || copy_to_user(optlen, &len, sizeof(len))) return -EFAULT;
        return 0;
    }
    default: return -ENOPROTOOPT;
    }
    if (len > size) len = size;
    // The value first: a fault leaves the caller's length as it was.
    if (copy_to_user(optval, vals, (unsigned long)len) || copy_to_user(optlen, &len, sizeof(len))) return -EFAULT;
    return 0;
}

int pkt_spkt_op_sendmsg(socket* sock, msghdr* msg, size_t len) {
    struct sock* sk = sock->sk;
    sockaddr* saddr = (sockaddr*)msg->msg_name;
    if (!saddr) return -ENOTCONN;
    if (msg->msg_namelen < (int)sizeof(sockaddr)) return -EINVAL;
    u16 proto = msg->msg_namelen == 18 ? ((device_sockaddr*)saddr)->spkt_protocol : 0;
    char name[15];
    memcpy(name, saddr->sa_data, 14);
    name[14] = 0;
    net_device* dev = dev_get_by_name(sock_net(sk), name);
    if (!dev) return -ENODEV;
    int err = -ENETDOWN;
    skbuff* skb = nullptr;
    if (!(dev->flags & IFF_UP)) goto out;
    err = -EMSGSIZE;
    if (len > dev->mtu + dev->hard_header_len + 4) goto out;
    {
        unsigned int hlen = ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
        skb = sock_alloc_send_skb(sk, len + hlen + dev->needed_tailroom, 0, &err);
        if (!skb) goto out;
        skb_reserve_head(skb, hlen);
        skb_reset_network_header(skb);
        skb_reset_mac_header(skb);
        if (copy_from_iter(skb_put(skb, (unsigned)len), len, &msg->msg_iter) != len) {
            err = -EFAULT;
            goto out_free;
        }
        err = -EINVAL;
        if (!len || (dev->hdr_ops && dev->hdr_ops->validate && !dev->hdr_ops->validate((const char*)skb->data, (unsigned)len)))
            goto out_free;
        skb->proto = proto;
        skb->dev = dev;
        skb->priority = sk->sk_priority;
        skb->mark = sk->sk_mark;
        skb->net_offset = (u16)(skb->mac_offset + dev->hard_header_len);
        dev_queue_xmit(skb);
        dev_ref_put(dev);
        return (int)len;
    }
out_free:
    kfree_skb(skb);
out:
    dev_ref_put(dev);
    return err;
}

// Frames bound to a device stop when it goes down or away.
int pkt_netdev_event(notifier_entry*, unsigned long event, void* ptr) {
    net_device* dev = netdev_notifier_info_to_dev(ptr);
    rcu_read_lock();
    pkt_sock* po;
    list_for_each_entry_rcu(po, &pkt_sock_list, ns_link) {
        struct sock* sk = &po->sk;
        if (sock_net(sk) != dev_net(dev)) continue;
        if (event == NETDEV_UNREGISTER || event == NETDEV_DOWN) {
            if (event == NETDEV_UNREGISTER) pkt_mc_device_gone(sk, dev);
            if (dev->ifindex == po->bound_ifindex) {
                spin_lock(&po->bind_lock);
                if (pkt_flag(po, PKT_HOOK_RUNNING)) {
                    pkt_assign_flag(po, PKT_HOOK_RUNNING, false);
                    dev_remove_pack(&po->hook);
                    sock_put(sk);
                    sk->sk_err = ENETDOWN;
                    if (!sock_flag(sk, SOCK_DEAD)) sk->sk_error_report(sk);
                }
                if (event == NETDEV_UNREGISTER) {
                    po->send_dev = nullptr;
                    po->bound_ifindex = -1;
                    if (po->hook.dev) dev_ref_put(po->hook.dev);
                    po->hook.dev = nullptr;
                }
                spin_unlock(&po->bind_lock);
            }
        } else if (event == NETDEV_UP && dev->ifindex == po->bound_ifindex) {
            spin_lock(&po->bind_lock);
            if (po->hook_proto) pkt_hook_register(po);
            spin_unlock(&po->bind_lock);
        }
    }
    rcu_read_unlock();
    return 0;
}

notifier_entry pkt_netdev_notifier = {pkt_netdev_event, nullptr, 0};

u32 pkt_op_poll(file* f, socket* sock, poll_table* wait) { return datagram_poll(f, sock, wait) | pkt_ring_poll(sock->sk); }

const socket_ops pkt_ops_spkt = {
    .family = AF_PACKET,
    .owner = nullptr,
    .release = pkt_op_release,
    .bind = pkt_spkt_op_bind,
    .connect = sock_no_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = pkt_spkt_op_getname,
    .poll = datagram_poll,
    .ioctl = pkt_op_ioctl,
    .gettstamp = sock_gettstamp,
    .listen = sock_no_listen,
    .shutdown = sock_no_shutdown,
    .setsockopt = nullptr,
    .getsockopt = nullptr,
    .getsockopt_iter = nullptr,
    .show_fdinfo = nullptr,
    .sendmsg = pkt_spkt_op_sendmsg,
    .recvmsg = pkt_op_recvmsg,
    .mmap = sock_no_mmap,
    .splice_read = nullptr,
    .splice_eof = nullptr,
    .set_peek_off = nullptr,
    .peek_len = nullptr,
    .read_sock = nullptr,
    .read_skb = nullptr,
    .sendmsg_locked = nullptr,
    .set_rcvlowat = nullptr,
    .set_rcvbuf = nullptr,
};

const socket_ops pkt_ops = {
    .family = AF_PACKET,
    .owner = nullptr,
    .release = pkt_op_release,
    .bind = pkt_op_bind,
    .connect = sock_no_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = pkt_op_getname,
    .poll = pkt_op_poll,
    .ioctl = pkt_op_ioctl,
    .gettstamp = sock_gettstamp,
    .listen = sock_no_listen,
    .shutdown = sock_no_shutdown,
    .setsockopt = pkt_op_setsockopt,
    .getsockopt = pkt_op_getsockopt,
    .getsockopt_iter = nullptr,
    .show_fdinfo = nullptr,
    .sendmsg = pkt_op_sendmsg,
    .recvmsg = pkt_op_recvmsg,
    .mmap = packet_mmap,
    .splice_read = nullptr,
    .splice_eof = nullptr,
    .set_peek_off = nullptr,
    .peek_len = nullptr,
    .read_sock = nullptr,
    .read_skb = nullptr,
    .sendmsg_locked = nullptr,
    .set_rcvlowat = nullptr,
    .set_rcvbuf = nullptr,
};

const family_record pkt_family = {AF_PACKET, pkt_create, nullptr};

// ---- /proc/net/packet ----

int pkt_seq_show(seq_file* m, void*) {
    net* ns = *(net**)m->sf_private;
    seq_printf(m, "%-9sRefCnt Type Proto  Iface R Rmem   User   Inode\n", "sk");
    user_namespace* uns = m->sf_file->cred->user_ns;
    rcu_read_lock();
    pkt_sock* po;
    list_for_each_entry_rcu(po, &pkt_sock_list, ns_link) {
        struct sock* s = &po->sk;
        if (sock_net(s) != ns) continue;
        seq_printf(m, "%pK %-6d %-4d %04x   %-5d %1d %-6u %-6u %-6llu\n", s, (int)refcount_read(&s->sk_refcnt),
                   s->sk_type, po->hook_proto, po->bound_ifindex, pkt_flag(po, PKT_HOOK_RUNNING) ? 1 : 0,
                   (unsigned)sk_rmem_alloc_get(s), from_kuid_munged(uns, s->sk_uid), (unsigned long long)s->sk_ino);
    }
    rcu_read_unlock();
    return 0;
}

void* pkt_seq_start(seq_file* m, s64* pos) { return *pos ? nullptr : m->sf_private; }
void* pkt_seq_next(seq_file*, void*, s64* pos) {
    ++*pos;
    return nullptr;
}
void pkt_seq_stop(seq_file*, void*) {}
const seq_ops pkt_seq_ops = {pkt_seq_start, pkt_seq_stop, pkt_seq_next, pkt_seq_show};

struct pkt_seq_state {
    net* ns;
};

int pkt_net_init(net* ns) {
    if (!proc_create_net_data("packet", 0, ns->proc_net, &pkt_seq_ops, sizeof(pkt_seq_state), nullptr))
        return -ENOMEM;
    return 0;
}
void pkt_net_exit(net* ns) { remove_proc_entry("packet", ns->proc_net); }
pernet_operations pkt_net_ops = {.init = pkt_net_init, .exit = pkt_net_exit};

int packet_init() {
    int rc = register_pernet_subsys(&pkt_net_ops);
    if (rc) return rc;
    rc = register_netdevice_notifier(&pkt_netdev_notifier);
    if (rc) goto out_pernet;
    rc = proto_register(&packet_proto, 0);
    if (rc) goto out_notifier;
    rc = sock_register(&pkt_family);
    if (rc) goto out_proto;
    return 0;
out_proto:
    proto_unregister(&packet_proto);
out_notifier:
    unregister_netdevice_notifier(&pkt_netdev_notifier);
out_pernet:
    unregister_pernet_subsys(&pkt_net_ops);
    return rc;
}

}  // namespace

device_initcall(packet_init);
