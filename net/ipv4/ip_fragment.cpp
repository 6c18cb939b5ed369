// IPv4 reassembly: the fragments of one datagram are kept in a queue of
// the fragment-queue service, keyed by addresses, user, identification and
// protocol, and handed on as one packet once complete; queues that time
// out answer with ICMP time exceeded.
#include <orvex/checksum.h>
#include <orvex/net_sysctl.h>
#include <orvex/dst.h>
#include <orvex/icmp.h>
#include <orvex/inet_frag.h>
#include <orvex/inet_sock.h>
#include <orvex/inetpeer.h>
#include <orvex/init.h>
#include <orvex/ip.h>
#include <orvex/jhash.h>
#include <orvex/jiffies.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/random.h>
#include <orvex/route.h>
#include <orvex/skbuff.h>
#include <orvex/slab.h>
#include <orvex/snmp.h>
#include <orvex/string.h>
#include <orvex/sysctl.h>

namespace {

constexpr drop_reason DROP_DUP_FRAG = (drop_reason)91;
constexpr drop_reason DROP_FRAG_TOO_FAR = (drop_reason)94;
constexpr drop_reason DROP_FRAG_REASM_TIMEOUT = (drop_reason)93;

struct frag_v4_key {
    u32 saddr;
    u32 daddr;
    u32 user;
    u32 vif;
    u16 id;
    u16 protocol;
};
static_assert(sizeof(frag_v4_key) == 20);

struct ipv4_frag_queue {
    frag_queue q;
    u8 ecn;
    u16 max_df_size;
    int iif;
    unsigned int rid;
    inet_peer* peer;
};

// Bits OR-ed into the reassembled TOS by the set of ECN code points seen
// (0xff: an invalid mix).
const u8 ip_frag_ecn_table[16] = {0, 0, 0, 0xff, 0, 0xff, 0, 0xff, 0, 0xff, 3, 0xff, 3, 0xff, 3, 0xff};

frag_family ip4_frags;
int ipfrag_secret_interval;

frag_v4_key* qkey(frag_queue* q) { return (frag_v4_key*)q->key; }

void ip4_frag_init(frag_queue* q, const void* a) {
    ipv4_frag_queue* qp = (ipv4_frag_queue*)q;
    const frag_v4_key* key = (const frag_v4_key*)a;
    memcpy(q->key, key, sizeof(*key));
    qp->ecn = 0;
    net* ns = q->fqdir->ns;
    if (q->fqdir->max_dist && ns->ipv4.peers) {
        inetpeer_addr pa;
        inetpeer_set_addr_v4(&pa, key->saddr, (int)key->vif);
        // The queue holds the record with a reference of its own.
        qp->peer = inet_peer_find_create(ns->ipv4.peers, &pa);
        if (qp->peer && !refcount_inc_not_zero(&qp->peer->refcnt)) qp->peer = nullptr;
    } else {
        qp->peer = nullptr;
    }
}

void ip4_frag_free(frag_queue* q) {
    ipv4_frag_queue* qp = (ipv4_frag_queue*)q;
    if (qp->peer) inet_peer_put(qp->peer);
}

void ipq_kill(ipv4_frag_queue* qp, int* refs) { frag_queue_finish(&qp->q, refs); }

void ip_frag_expire(wheel_timer* t) {
    frag_queue* q = container_of(t, frag_queue, timer);
    ipv4_frag_queue* qp = (ipv4_frag_queue*)q;
    net* ns = q->fqdir->ns;
    int refs = 1;
    skbuff* head = nullptr;
    rcu_read_lock();
    if (READ_ONCE(q->fqdir->dead)) goto out_rcu_unlock;
    spin_lock(&q->lock);
    if (q->flags & INET_FRAG_COMPLETE) goto out;
    q->flags |= INET_FRAG_DROP;
    ipq_kill(qp, &refs);
    IP_INC_STATS(ns, IPSTATS_MIB_REASMFAILS);
    IP_INC_STATS(ns, IPSTATS_MIB_REASMTIMEOUT);
    if (!(q->flags & INET_FRAG_FIRST_IN)) goto out;
    head = frag_queue_pull_first(q);
    if (!head) goto out;
    head->dev = __dev_get_by_index(ns, qp->iif);
    if (!head->dev) goto out;
    {
        const iphdr* iph = ip_hdr(head);
        skb_dst_drop(head);
        int reason = ip_route_input_packet(head, iph->daddr, iph->saddr, (u8)(iph->tos & 0xfc), head->dev);
        if (reason) goto out;
        u32 user = qkey(q)->user;
        bool reserved = (user >= 2 && user <= 65537) || (user >= 0x20002 && user <= 0x30001) || user == 0x30005;
        if (reserved && skb_rtable(head)->rt_type != RTN_LOCAL) goto out;
    }
    spin_unlock(&q->lock);
    icmp_send(head, ICMP_TIME_EXCEEDED, ICMP_EXC_FRAGTIME, 0);
    goto out_rcu_unlock;
out:
    spin_unlock(&q->lock);
out_rcu_unlock:
    rcu_read_unlock();
    kfree_skb_reason(head, DROP_FRAG_REASM_TIMEOUT);
    frag_queue_put(q, refs);
}

// Starts a queue again when its source sent too many other fragments.
int ip_frag_reinit(ipv4_frag_queue* qp) {
    if (!timer_modify_if_pending(&qp->q.timer, jiffies + (unsigned long)qp->q.fqdir->timeout)) {
        int refs = 0;
        ipq_kill(qp, &refs);
        frag_queue_put(&qp->q, refs);
        return -ETIMEDOUT;
    }
    frag_queue_purge_frags(&qp->q, DROP_FRAG_TOO_FAR);
    qp->q.flags = 0;
    qp->q.len = 0;
    qp->q.meat = 0;
    qp->iif = 0;
    qp->ecn = 0;
    return 0;
}

bool ip_frag_too_far(ipv4_frag_queue* qp) {
    inet_peer* peer = qp->peer;
    unsigned max = (unsigned)qp->q.fqdir->max_dist;
    if (!peer || !max) return false;
    unsigned start = qp->rid;
    unsigned end = (unsigned)atomic_fetch_add(1, &peer->rid) + 1;
    qp->rid = end;
    bool rc = qp->q.fragments_tail && (end - start) > max;
    if (rc) IP_INC_STATS(qp->q.fqdir->ns, IPSTATS_MIB_REASMFAILS);
    return rc;
}

int ip_frag_reassemble(ipv4_frag_queue* qp, skbuff* skb, skbuff* prev_tail, net_device* dev, int* refs) {
    net* ns = qp->q.fqdir->ns;
    ipq_kill(qp, refs);
    u8 ecn = ip_frag_ecn_table[qp->ecn];
    int err = -EINVAL;
    if (ecn == 0xff) goto out_fail;
    {
        err = -ENOMEM;
        void* reasm_data = frag_reasm_head_prepare(&qp->q, skb, prev_tail);
        if (!reasm_data) goto out_fail;
        unsigned ihlen = iph_ihl(ip_hdr(skb)) * 4;
        unsigned len = ihlen + (unsigned)qp->q.len;
        err = -E2BIG;
        if (len > 65535) {
            if (net_ratelimit()) pr_info("IPv4: Oversized IP packet from %pI4\n", &qkey(&qp->q)->saddr);
            goto out_fail;
        }
        frag_reasm_finish_chain(&qp->q, skb, reasm_data, qkey(&qp->q)->user == IP_DEFRAG_LOCAL_DELIVER);
        skb->dev = dev;
        IPCB(skb)->frag_max_size = (u16)max((u32)qp->max_df_size, qp->q.max_size);
        iphdr* iph = ip_hdr(skb);
        iph->tot_len = (u16)len;
        iph->tos |= ecn;
        if (qp->max_df_size == qp->q.max_size) {
            IPCB(skb)->flags |= IPSKB_FRAG_PMTU;
            iph->frag_off = IP_DF;
        } else {
            iph->frag_off = 0;
        }
        ip_send_check(iph);
        IP_INC_STATS(ns, IPSTATS_MIB_REASMOKS);
        qp->q.rb_fragments = RB_ROOT;
        qp->q.fragments_tail = nullptr;
        qp->q.last_run_head = nullptr;
        return 0;
    }
out_fail:
    IP_INC_STATS(ns, IPSTATS_MIB_REASMFAILS);
    return err;
}

int ip_frag_enqueue(ipv4_frag_queue* qp, skbuff* skb, int* refs) {
    net* ns = qp->q.fqdir->ns;
    int err = -ENOENT;
    drop_reason reason = DROP_DUP_FRAG;
    if (qp->q.flags & INET_FRAG_COMPLETE) goto err;
    if (!(IPCB(skb)->flags & IPSKB_FRAG_COMPLETE) && ip_frag_too_far(qp) && (err = ip_frag_reinit(qp))) {
        ipq_kill(qp, refs);
        goto err;
    }
    {
        iphdr* iph = ip_hdr(skb);
        u8 ecn = (u8)(1 << (iph->tos & 3));
        int offset = (iph->frag_off & IP_OFFSET) << 3;
        int flags = iph->frag_off & ~IP_OFFSET;
        int ihl = (int)iph_ihl(iph) * 4;
        int end = offset + (int)skb->len - (int)(skb_network_header(skb) - skb->data) - ihl;
        err = -EINVAL;
        reason = SKB_DROP_REASON_NOT_SPECIFIED;
        if (!(flags & IP_MF)) {
            if (end < qp->q.len || ((qp->q.flags & INET_FRAG_LAST_IN) && end != qp->q.len)) goto discard_qp;
            qp->q.flags |= INET_FRAG_LAST_IN;
            qp->q.len = end;
        } else {
            if (end & 7) {
                end &= ~7;
                if (skb->ip_summed != CHECKSUM_UNNECESSARY) skb->ip_summed = CHECKSUM_NONE;
            }
            if (end > qp->q.len) {
                if (qp->q.flags & INET_FRAG_LAST_IN) goto discard_qp;
                qp->q.len = end;
            }
        }
        if (end == offset) goto discard_qp;
        err = -ENOMEM;
        if (!pskb_pull(skb, (unsigned)((skb_network_header(skb) - skb->data) + ihl))) goto discard_qp;
        if (pskb_trim_rcsum(skb, (unsigned)(end - offset))) goto discard_qp;
        net_device* dev = skb->dev;
        skbuff* prev_tail = qp->q.fragments_tail;
        err = frag_queue_insert_frag(&qp->q, skb, offset, end);
        if (err) {
            if (err == IPFRAG_DUP) {
                kfree_skb_reason(skb, DROP_DUP_FRAG);
                return -EINVAL;
            }
            IP_INC_STATS(ns, IPSTATS_MIB_REASM_OVERLAPS);
            err = -EINVAL;
            goto discard_qp;
        }
        if (dev) qp->iif = dev->ifindex;
        qp->q.stamp = skb->timestamp;
        qp->q.tstamp_type = skb->stamp_kind;
        qp->q.meat += (int)skb->len;
        qp->ecn |= ecn;
        add_frag_mem_limit(qp->q.fqdir, skb->true_size);
        if (offset == 0) qp->q.flags |= INET_FRAG_FIRST_IN;
        unsigned fragsize = skb->len + (unsigned)ihl;
        if (fragsize > qp->q.max_size) qp->q.max_size = (u16)fragsize;
        if ((ip_hdr(skb)->frag_off & IP_DF) && fragsize > qp->max_df_size) qp->max_df_size = (u16)fragsize;
        if (qp->q.flags == (INET_FRAG_FIRST_IN | INET_FRAG_LAST_IN) && qp->q.meat == qp->q.len) {
            unsigned long orefdst = skb->dst_ref;
            skb->dst_ref = 0;
            err = ip_frag_reassemble(qp, skb, prev_tail, dev, refs);
            skb->dst_ref = orefdst;
            if (err) frag_queue_purge_frags(&qp->q, SKB_DROP_REASON_NOT_SPECIFIED);
            return err;
        }
        skb_dst_drop(skb);
        skb_orphan(skb);
        return -EINPROGRESS;
    }
discard_qp:
    ipq_kill(qp, refs);
    IP_INC_STATS(ns, IPSTATS_MIB_REASMFAILS);
err:
    kfree_skb_reason(skb, reason);
    return err;
}

u32 ip4_key_hashfn(const void* data, u32 len, u32 seed) { return jenkins_hash_words((const u32*)data, len / 4, seed); }
u32 ip4_obj_hashfn(const void* data, u32 len, u32 seed) {
    const frag_queue* q = (const frag_queue*)data;
    return jenkins_hash_words(q->key_words, len / 4, seed);
}
int ip4_obj_cmpfn(rhashtable_compare_arg* arg, const void* ptr) {
    const frag_v4_key* key = (const frag_v4_key*)arg->key;
    const frag_queue* q = (const frag_queue*)ptr;
    return !!memcmp(q->key, key, sizeof(*key));
}

// ---- per-namespace directory and settings ----

ctl_table ip4_frags_ns_ctl_template[] = {
    {"ipfrag_high_thresh", nullptr, sizeof(long), 0644, proc_doulongvec_minmax, nullptr, nullptr, nullptr},
    {"ipfrag_low_thresh", nullptr, sizeof(long), 0644, proc_doulongvec_minmax, nullptr, nullptr, nullptr},
    {"ipfrag_time", nullptr, sizeof(int), 0644, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {"ipfrag_max_dist", nullptr, sizeof(int), 0644, proc_dointvec_minmax, SYSCTL_ZERO, nullptr, nullptr},
};

ctl_table ip4_frags_ctl_table[] = {
    {"ipfrag_secret_interval", &ipfrag_secret_interval, sizeof(int), 0644, proc_dointvec_jiffies, nullptr,
     nullptr, nullptr},
};

int ipv4_frags_init_net(net* ns) {
    frag_dir* d = nullptr;
    int res = frag_dir_create(&d, &ip4_frags, ns);
    if (res < 0) return res;
    d->high_thresh = 4 * 1024 * 1024;
    d->low_thresh = 3 * 1024 * 1024;
    d->timeout = 30000;
    d->max_dist = 64;
    ctl_table* t = (ctl_table*)kmemdup(ip4_frags_ns_ctl_template, sizeof(ip4_frags_ns_ctl_template), GFP_KERNEL);
    if (!t) {
        frag_dir_destroy_later(d);
        return -ENOMEM;
    }
    t[0].data = &d->high_thresh;
    t[0].extra1 = &d->low_thresh;
    t[1].data = &d->low_thresh;
    t[1].extra2 = &d->high_thresh;
    t[2].data = &d->timeout;
    t[3].data = &d->max_dist;
    sysctl_table_head* h = net_sysctl_register(ns, "net/ipv4", t, 4);
    if (!h) {
        kfree(t);
        frag_dir_destroy_later(d);
        return -ENOMEM;
    }
    ns->inet.fqdir = d;
    ns->inet.frags_hdr = h;
    ns->inet.frags_tbl = t;
    return 0;
}

void ipv4_frags_pre_exit_net(net* ns) {
    if (ns->inet.fqdir) frag_dir_quiesce(ns->inet.fqdir);
}

void ipv4_frags_exit_net(net* ns) {
    if (ns->inet.frags_hdr) {
        unregister_sysctl_table(ns->inet.frags_hdr);
        kfree(ns->inet.frags_tbl);
    }
    if (ns->inet.fqdir) frag_dir_destroy_later(ns->inet.fqdir);
    ns->inet.fqdir = nullptr;
}

void ipv4_frags_exit(net* ns) {
    ipv4_frags_pre_exit_net(ns);
    ipv4_frags_exit_net(ns);
}

pernet_operations ip4_frags_ops = {.init = ipv4_frags_init_net, .exit = ipv4_frags_exit};

}  // namespace

extern "C" int ip_reassemble(net* ns, skbuff* skb, u32 user) {
    net_device* dev = skb->dev ? skb->dev : skb_dst(skb) ? skb_dst(skb)->dev : nullptr;
    int vif = 0;
    IP_INC_STATS(ns, IPSTATS_MIB_REASMREQDS);
    skb_orphan(skb);
    const iphdr* iph = ip_hdr(skb);
    frag_v4_key key = {iph->saddr, iph->daddr, user, (u32)vif, iph->id, iph->protocol};
    frag_dir* d = ns->inet.fqdir;
    // The queue is found without a reference: the read side keeps it.
    rcu_read_lock();
    frag_queue* q = d ? frag_queue_lookup_create(d, &key) : nullptr;
    if (q) {
        int refs = 0;
        spin_lock(&q->lock);
        int ret = ip_frag_enqueue((ipv4_frag_queue*)q, skb, &refs);
        spin_unlock(&q->lock);
        frag_queue_put(q, refs);
        rcu_read_unlock();
        (void)dev;
        return ret;
    }
    rcu_read_unlock();
    IP_INC_STATS(ns, IPSTATS_MIB_REASMFAILS);
    kfree_skb(skb);
    return -ENOMEM;
}

extern "C" skbuff* ip_check_defrag(net* ns, skbuff* skb, u32 user) {
    if (skb->proto != 0x0800) return skb;
    unsigned netoff = (unsigned)(skb_network_header(skb) - skb->data);
    iphdr iph;
    if (skb_copy_bits(skb, (int)netoff, &iph, sizeof(iph)) < 0) return skb;
    if (iph_ihl(&iph) < 5 || iph_version(&iph) != 4) return skb;
    unsigned len = iph.tot_len;
    if (skb->len < netoff + len || len < iph_ihl(&iph) * 4) return skb;
    if (!ip_is_fragment(&iph)) return skb;
    if (skb_shared(skb)) {
        skbuff* c = skb_clone(skb, GFP_ATOMIC);
        kfree_skb(skb);
        if (!c) return nullptr;
        skb = c;
    }
    if (!pskb_may_pull(skb, netoff + iph_ihl(&iph) * 4) || pskb_trim_rcsum(skb, netoff + len)) {
        kfree_skb(skb);
        return nullptr;
    }
    memset(IPCB(skb), 0, sizeof(ip_skb_cb));
    if (ip_reassemble(ns, skb, user)) return nullptr;
    skb->hash = 0;
    return skb;
}

namespace {

int ipfrag_init() {
    ip4_frags.constructor = ip4_frag_init;
    ip4_frags.destructor = ip4_frag_free;
    ip4_frags.qsize = sizeof(ipv4_frag_queue);
    ip4_frags.frag_expire = ip_frag_expire;
    ip4_frags.frags_cache_name = "ip4-frags";
    ip4_frags.rhash_params.key_len = sizeof(frag_v4_key);
    ip4_frags.rhash_params.key_offset = offsetof(frag_queue, key);
    ip4_frags.rhash_params.head_offset = offsetof(frag_queue, node);
    ip4_frags.rhash_params.automatic_shrinking = true;
    ip4_frags.rhash_params.hashfn = ip4_key_hashfn;
    ip4_frags.rhash_params.obj_hashfn = ip4_obj_hashfn;
    ip4_frags.rhash_params.obj_cmpfn = ip4_obj_cmpfn;
    if (frag_family_setup(&ip4_frags)) panic("IP: failed to allocate ip4_frags cache\n");
    if (!register_sysctl_sz("net/ipv4", ip4_frags_ctl_table, 1))
        pr_err("IPv4: cannot register the reassembly settings\n");
    if (register_pernet_subsys(&ip4_frags_ops)) panic("IP: failed to allocate ip4_frags cache\n");
    return 0;
}

}  // namespace

// After the namespaces' IPv4 sysctl sets exist (route start-up).
device_initcall(ipfrag_init);
