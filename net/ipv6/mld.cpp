// Multicast Listener Discovery, version 2: the groups a device listens to
// are announced with state-change reports when they are joined and left
// (robustness-variable times), and queries from routers on the link are
// answered with current-state reports after a random part of their
// maximum response delay.
#include <orvex/checksum.h>
#include <orvex/dst.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/ipv6_route.h>
#include <orvex/jiffies.h>
#include <orvex/list.h>
#include <orvex/mutex.h>
#include <orvex/ndisc.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/printk.h>
#include <orvex/random.h>
#include <orvex/skbuff.h>
#include <orvex/slab.h>
#include <orvex/socket.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>
#include <orvex/workqueue.h>

extern int sysctl_mld_qrv;

// Record types of reports.
enum { MLD2_MODE_IS_INCLUDE = 1, MLD2_MODE_IS_EXCLUDE, MLD2_CHANGE_TO_INCLUDE, MLD2_CHANGE_TO_EXCLUDE };

// One group of a device as reported: joined (exclude mode, no sources) or,
// after its last user left, a tombstone still announcing the change.
struct mld_group_rec {
    list_head link;
    in6_addr addr;
    u8 crcount;  // state-change reports still to send
    bool deleted;
    bool queried;  // a group-specific query waits for its answer
};

struct mld_dev_state {
    inet6_device* idev;
    spinlock_t lock;
    list_head groups;
    u8 qrv;
    u8 ifc_count;
    bool gq_pending;
    bool dead;
    unsigned long query_interval, query_response_interval, max_delay;
    delayed_work_item ifc_work;  // state changes
    delayed_work_item gq_work;   // query answers
};

namespace {

workqueue_struct* mld_wq;

bool reportable(const in6_addr* a) {
    static const u8 all_nodes[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return ipv6_mc_scope(a) >= 2 && memcmp(a->s6_addr, all_nodes, 16);
}

mld_group_rec* rec_find(mld_dev_state* st, const in6_addr* a) {
    mld_group_rec* r;
    list_for_each_entry(r, &st->groups, link)
        if (ipv6_addr_equal(&r->addr, a)) return r;
    return nullptr;
}

unsigned long unsolicited_interval(const inet6_device* idev) {
    int iv = idev->conf.mldv2_unsolicited_report_interval;
    return iv > 0 ? (unsigned long)iv : 1;
}

// Queues a work of the device with a reference on the device record.
void queue_dev_work(mld_dev_state* st, delayed_work_item* w, unsigned long delay) {
    if (st->dead) return;
    inet6_dev_hold(st->idev);
    if (!mod_delayed_work_on(WORK_CPU_UNBOUND, mld_wq, w, delay)) return;
    inet6_dev_release(st->idev);  // it was pending and holds its reference
}

struct report_rec {
    u8 type;
    in6_addr addr;
};

// Sends one report with the given records from the device's link-local
// address (or ::) to ff02::16, hop limit 1, behind a router alert.
void mld_report_send(inet6_device* idev, const report_rec* recs, int n) {
    net_device* dev = idev->dev;
    net* ns = dev_net(dev);
    if (!n || dev->mtu < 1280) return;
    unsigned len = 8 + 20u * (unsigned)n;
    unsigned hh = ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
    skbuff* skb = skb_alloc(hh + sizeof(ipv6hdr) + 8 + len + dev->needed_tailroom, GFP_KERNEL);
    if (!skb) {
        ip6_stats_add(ns, idev, IP6_MIB_OUTDISCARDS, 1);
        return;
    }
    skb->proto = 0x86DD;
    skb->dev = dev;
    skb->priority = 7;
    skb_reserve_head(skb, hh + sizeof(ipv6hdr));
    static const u8 hbh[8] = {58, 0, 5, 2, 0, 0, 1, 0};
    memcpy(skb_put(skb, 8), hbh, 8);
    u8* rep = (u8*)skb_put(skb, len);
    memset(rep, 0, len);
    rep[0] = 143;
    put_unaligned_be16((u16)n, rep + 6);
    for (int i = 0; i < n; i++) {
        u8* r = rep + 8 + 20 * i;
        r[0] = recs[i].type;
        memcpy(r + 4, recs[i].addr.s6_addr, 16);
    }
    in6_addr src = {}, dst = {};
    ipv6_usable_linklocal(dev, &src, IFA_F_TENTATIVE);
    dst.s6_addr[0] = 0xff;
    dst.s6_addr[1] = 0x02;
    dst.s6_addr[15] = 0x16;
    put_unaligned_be16(csum_ipv6_magic(src.s6_addr32, dst.s6_addr32, len, IPPROTO_ICMPV6, csum_partial(rep, (int)len, 0)),
                       rep + 2);
    skb_push(skb, sizeof(ipv6hdr));
    skb_reset_network_header(skb);
    ipv6hdr* h = ipv6_hdr(skb);
    h->word0 = 0x60000000u;
    h->nexthdr = 0;
    h->hop_limit = 1;
    h->saddr = src;
    h->daddr = dst;
    ip6_stats_add(ns, idev, IP6_MIB_OUTREQUESTS, 1);
    ipv6_flow_key fl6{};
    fl6.proto = IPPROTO_ICMPV6;
    fl6.daddr = dst;
    fl6.saddr = src;
    fl6.oif = dev->ifindex;
    fl6.type = 143;
    dst_record* d = ipv6_icmp_entry_alloc(dev, &fl6);
    if (IS_ERR(d)) {
        ip6_stats_add(ns, idev, IP6_MIB_OUTDISCARDS, 1);
        kfree_skb(skb);
        return;
    }
    skb_dst_set(skb, d);
    if (ipv6_local_out(ns, nullptr, skb) == 0) {
        icmp6_msg_stats_add(ns, idev, 256 + 143, 1);
        icmp6_stats_add(ns, idev, ICMP6_MIB_OUTMSGS, 1);
    } else {
        ip6_stats_add(ns, idev, IP6_MIB_OUTDISCARDS, 1);
    }
}

// At most this many records per report: 20 bytes each after the report
// header, the hop-by-hop header and the IPv6 header in 1280 bytes.
constexpr int kMaxRecords = (1280 - 40 - 8 - 8) / 20;

void mld_ifc_work(work_item* w) {
    mld_dev_state* st = container_of(container_of(w, delayed_work_item, work), mld_dev_state, ifc_work);
    inet6_device* idev = st->idev;
    static report_rec recs[kMaxRecords];
    static DEFINE_MUTEX(recs_mutex);
    mutex_lock(&recs_mutex);
    int n = 0;
    spin_lock_bh(&st->lock);
    mld_group_rec *r, *tmp;
    list_for_each_entry_safe(r, tmp, &st->groups, link) {
        if (!r->crcount) continue;
        if (n < kMaxRecords) recs[n++] = {r->deleted ? (u8)MLD2_CHANGE_TO_INCLUDE : (u8)MLD2_CHANGE_TO_EXCLUDE, r->addr};
        if (--r->crcount == 0 && r->deleted) {
            list_del(&r->link);
            kfree(r);
        }
    }
    bool again = st->ifc_count && --st->ifc_count;
    spin_unlock_bh(&st->lock);
    mld_report_send(idev, recs, n);
    mutex_unlock(&recs_mutex);
    if (again) queue_dev_work(st, &st->ifc_work, __get_random_u32_below((u32)unsolicited_interval(idev)) + 2);
    inet6_dev_release(idev);
}

void mld_gq_work(work_item* w) {
    mld_dev_state* st = container_of(container_of(w, delayed_work_item, work), mld_dev_state, gq_work);
    inet6_device* idev = st->idev;
    static report_rec recs[kMaxRecords];
    static DEFINE_MUTEX(recs_mutex);
    mutex_lock(&recs_mutex);
    int n = 0;
    spin_lock_bh(&st->lock);
    bool all = st->gq_pending;
    st->gq_pending = false;
    mld_group_rec* r;
    list_for_each_entry(r, &st->groups, link) {
        if (r->deleted || (!all && !r->queried)) continue;
        r->queried = false;
        if (n < kMaxRecords) recs[n++] = {MLD2_MODE_IS_EXCLUDE, r->addr};
    }
    spin_unlock_bh(&st->lock);
    mld_report_send(idev, recs, n);
    mutex_unlock(&recs_mutex);
    inet6_dev_release(idev);
}

// Maximum response code and QQIC: the value itself below the float range,
// else the mantissa with its hidden bit shifted by exponent + 3.
unsigned long mld_mrc_decode(u16 code) {
    if (code < 32768) return code;
    return (unsigned long)((code & 0x0fff) | 0x1000) << (((code >> 12) & 7) + 3);
}
unsigned long mld_qqic_decode(u8 code) {
    if (code < 128) return code;
    return (unsigned long)((code & 0xf) | 0x10) << (((code >> 4) & 7) + 3);
}

mld_dev_state* state_of(const net_device* dev) {
    inet6_device* idev = dev ? inet6_dev_peek(dev) : nullptr;
    return idev ? (mld_dev_state*)idev->mld : nullptr;
}

}  // namespace

extern "C" void mld_init_device(inet6_device* idev) {
    mld_dev_state* st = (mld_dev_state*)kzalloc(sizeof(*st), GFP_KERNEL);
    if (!st) return;
    st->idev = idev;
    spin_lock_init(&st->lock);
    INIT_LIST_HEAD(&st->groups);
    st->qrv = (u8)sysctl_mld_qrv;
    st->query_interval = 125000;
    st->query_response_interval = 10000;
    st->max_delay = unsolicited_interval(idev);
    INIT_DELAYED_WORK(&st->ifc_work, mld_ifc_work);
    INIT_DELAYED_WORK(&st->gq_work, mld_gq_work);
    idev->mld = st;
}

extern "C" void mld_destroy_device(inet6_device* idev) {
    mld_dev_state* st = (mld_dev_state*)idev->mld;
    if (!st) return;
    spin_lock_bh(&st->lock);
    st->dead = true;
    spin_unlock_bh(&st->lock);
    if (cancel_delayed_work_sync(&st->ifc_work)) inet6_dev_release(idev);
    if (cancel_delayed_work_sync(&st->gq_work)) inet6_dev_release(idev);
    idev->mld = nullptr;
    while (!list_empty(&st->groups)) {
        mld_group_rec* r = list_first_entry(&st->groups, mld_group_rec, link);
        list_del(&r->link);
        kfree(r);
    }
    kfree(st);
}

// A device joined a group (first user) or left it (last user): the change
// is announced QRV times, the first 2 ticks from now.
extern "C" void mld_group_changed(net_device* dev, const in6_addr* group, bool joined) {
    mld_dev_state* st = state_of(dev);
    if (!st || !reportable(group)) return;
    inet6_device* idev = st->idev;
    int force = dev_net(dev)->ipv6.devconf_all->force_mld_version;
    if (!force) force = idev->conf.force_mld_version;
    if (force == 1) return;  // MLDv1 hosts announce nothing here
    mld_group_rec* fresh = joined ? (mld_group_rec*)kzalloc(sizeof(*fresh), GFP_ATOMIC) : nullptr;
    spin_lock_bh(&st->lock);
    mld_group_rec* r = rec_find(st, group);
    if (joined) {
        if (!r && fresh) {
            r = fresh;
            fresh = nullptr;
            r->addr = *group;
            list_add_tail(&r->link, &st->groups);
        }
        if (r) {
            r->deleted = false;
            r->crcount = st->qrv;
        }
    } else if (r) {
        r->deleted = true;
        r->queried = false;
        r->crcount = st->qrv;
    }
    st->ifc_count = st->qrv;
    spin_unlock_bh(&st->lock);
    kfree(fresh);
    if (r) queue_dev_work(st, &st->ifc_work, 2);
}

// A received query (ICMPv6 type 130; data at the message): answered after
// a random part of its maximum response delay.
extern "C" void mld_queue_query(skbuff* skb) {
    net_device* dev = skb->dev;
    const ipv6hdr* h = ipv6_hdr(skb);
    mld_dev_state* st = state_of(dev);
    if (!st || skb->len < 24) return;
    if (!(ipv6_addr_type(&h->saddr) & IPV6_ADDR_LINKLOCAL) || h->hop_limit != 1) return;
    if (!(IP6CB(skb)->flags & IP6SKB_ROUTERALERT) || IP6CB(skb)->ra != 0) return;
    if (skb_linearize(skb)) return;
    const u8* q = skb->data;
    in6_addr group;
    memcpy(group.s6_addr, q + 8, 16);
    if (!ipv6_addr_any(&group) && !ipv6_addr_is_multicast(&group)) return;
    // Version 1 queries (24 bytes) are not answered: this host speaks MLDv2.
    if (skb->len < 28) return;
    unsigned long max_delay = mld_mrc_decode(get_unaligned_be16(q + 4));
    if (!max_delay) max_delay = 1;
    u8 qrv = q[24] & 7;
    unsigned nsrc = get_unaligned_be16(q + 26);
    spin_lock_bh(&st->lock);
    if (qrv) {
        u8 floor = (u8)(sysctl_mld_qrv < 2 ? sysctl_mld_qrv : 2);
        if (qrv < floor) {
            if (net_ratelimit()) printk(KERN_WARNING "IPv6: MLD: clamping QRV from %u to %u!\n", qrv, floor);
            qrv = floor;
        }
        st->qrv = qrv;
    }
    st->query_interval = mld_qqic_decode(q[25]) * 1000;
    st->query_response_interval = mld_mrc_decode(get_unaligned_be16(q + 4));
    st->max_delay = max_delay;
    bool schedule = false;
    if (ipv6_addr_any(&group)) {
        if (!nsrc) {
            st->gq_pending = true;
            schedule = true;
        }
    } else if (skb->len >= 28 + 16 * nsrc) {
        mld_group_rec* r = rec_find(st, &group);
        if (r && !r->deleted) {
            // Exclude mode without sources: every queried source is heard.
            r->queried = true;
            schedule = true;
        }
    }
    spin_unlock_bh(&st->lock);
    if (schedule && !work_pending(&st->gq_work.work))
        queue_dev_work(st, &st->gq_work, __get_random_u32_below((u32)max_delay) + 2);
}

extern "C" int mld_start() {
    mld_wq = alloc_workqueue("mld", 0, 0);
    return mld_wq ? 0 : -ENOMEM;
}
