// Multicast Listener Discovery, the protocol engine of a device: MLDv1
// reports and done messages, MLDv2 reports with current-state and
// state-change records, the queries and MLDv1 reports heard on the link
// (queued by ICMPv6 and processed in work items), and the timers that
// spread answers over the response delay and repeat state changes QRV
// times. The groups and sources it reports are those of mcast.cpp; every
// work item runs under the device's multicast mutex.
#include <orvex/checksum.h>
#include <orvex/dst.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/if_packet.h>
#include <orvex/inet_sock.h>
#include <orvex/ipv6_sock.h>
#include <orvex/ipv6_mcast.h>
#include <orvex/ipv6_route.h>
#include <orvex/jiffies.h>
#include <orvex/ndisc.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/printk.h>
#include <orvex/random.h>
#include <orvex/slab.h>
#include <orvex/string.h>

extern int sysctl_mld_qrv;

// Created in mld_start as an ordered queue, so the work items of all devices and groups run one at
// a time, and each may sleep.
workqueue_struct* mld_wq;

namespace {

// Packets held per queue (queries and reports apart), and packets one run of process_queue takes.
constexpr int QUEUE_LIMIT = 32, BATCH = 8;
// Bytes of a record before its sources, and bytes per source. A 1500-byte report has 56 bytes of
// headers, so one record can list (1500 - 56 - 20) / 16 = 89 sources.
constexpr unsigned REC_HEAD = 20, SRC_LEN = 16;

const in6_addr kAllRouters = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}};
const in6_addr kAllMldv2Routers = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x16}}};

net* ns_of(const inet6_device* idev) { return dev_net(idev->dev); }

// Gives 0 to max - 1. The test for 0 matters because a caller may pass an empty range, and 1
// yields 0 too.
unsigned long random_below(unsigned long max) { return max ? __get_random_u32_below((u32)max) : 0; }

// ---- packets ----

// The IPv6 header, the hop-by-hop header with the router alert and the
// start of an ICMPv6 message of len bytes, to dst on the device.
skbuff* mld_packet_begin(inet6_device* idev, const in6_addr* dst, unsigned size, gfp_t gfp) {
    net_device* dev = idev->dev;
    // Rounds the link-layer headroom up past the next multiple of 16: a 14-byte header with no
    // extra headroom gives 16. The size argument covers the IPv6 header onward and leaves this
    // out.
    unsigned hh = ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
    skbuff* skb = skb_alloc(hh + size + dev->needed_tailroom, gfp);
    if (!skb) return nullptr;
    skb->proto = 0x86DD;
    skb->dev = dev;
    skb->priority = 7;
    // The namespace's control socket is charged for the packet and supplies the hop limit. Without
    // one the packet has no owner and the hop limit is 1.
    struct sock* sk = ns_of(idev)->ipv6.igmp_sk;
    if (sk) skb_set_owner_w(skb, sk);
    skb_reserve_head(skb, hh);
    skb_reset_network_header(skb);
    ipv6hdr* h = (ipv6hdr*)skb_put(skb, sizeof(ipv6hdr));
    memset(h, 0, sizeof(*h));
    h->word0 = 0x60000000u;
    h->nexthdr = 0;
    h->hop_limit = sk ? (u8)inet6_sock_info_of(sk)->hop_limit : 1;
    ipv6_usable_linklocal(dev, &h->saddr, IFA_F_TENTATIVE);
    h->daddr = *dst;
    static const u8 hbh[8] = {58, 0, 5, 2, 0, 0, 1, 0};
    memcpy(skb_put(skb, 8), hbh, 8);
    // Marks the end of the hop-by-hop header as the ICMPv6 start. The caller's next skb_put lands
    // there, and mld_packet_send measures the message from it.
    skb->trans_offset = (u16)(skb->data + skb->len - skb->head);
    return skb;
}

// Checksum, route and transmit of a finished message.
void mld_packet_send(inet6_device* idev, skbuff* skb, u8 type) {
    net* ns = ns_of(idev);
    net_device* dev = idev->dev;
    ipv6hdr* h = ipv6_hdr(skb);
    u8* msg = skb_transport_header(skb);
    // The checksum covers the ICMPv6 part alone, while the payload length also counts the 8-byte
    // hop-by-hop header. An MLDv1 message has len 24 and a payload length of 32.
    unsigned len = (unsigned)(skb->data + skb->len - msg);
    h->payload_len = (u16)(skb->len - sizeof(ipv6hdr));
    // The checksum field must be zero while the sum is taken over it.
    msg[2] = msg[3] = 0;
    put_unaligned_be16(csum_ipv6_magic(h->saddr.s6_addr32, h->daddr.s6_addr32, len, IPPROTO_ICMPV6,
                                       csum_partial(msg, (int)len, 0)),
                       msg + 2);
    ip6_stats_add(ns, idev, IP6_MIB_OUTREQUESTS, 1);
    ipv6_flow_key fl6;
    icmp6_flow_fill(&fl6, type, &h->saddr, &h->daddr, dev->ifindex);
    dst_record* d = ipv6_icmp_entry_alloc(dev, &fl6);
    if (IS_ERR(d)) {
        ip6_stats_add(ns, idev, IP6_MIB_OUTDISCARDS, 1);
        kfree_skb(skb);
        return;
    }
    skb_dst_set(skb, d);
    if (ipv6_local_out(ns, ns->ipv6.igmp_sk, skb) == 0) {
        icmp6_msg_stats_add(ns, idev, 256 + type, 1);
        icmp6_stats_add(ns, idev, ICMP6_MIB_OUTMSGS, 1);
    } else {
        ip6_stats_add(ns, idev, IP6_MIB_OUTDISCARDS, 1);
    }
}

// Upper bound of a report, IPv6 header included. mld_report_alloc applies the same cap, so room()
// never promises more than was allocated.
unsigned report_size(const inet6_device* idev) { return idev->dev->mtu < 2048 ? idev->dev->mtu : 2048; }

skbuff* mld_report_alloc(inet6_device* idev, unsigned mtu) {
    skbuff* skb = mld_packet_begin(idev, &kAllMldv2Routers, mtu < 2048 ? mtu : 2048, GFP_KERNEL);
    if (!skb) return nullptr;
    u8* rep = (u8*)skb_put(skb, 8);
    memset(rep, 0, 8);
    rep[0] = 143;
    return skb;
}

// A report being filled: the packet, its current record and record count.
struct report_builder {
    inet6_device* idev;
    skbuff* skb;
    u8* rec;
};

// Bytes left in the current packet, 0 when there is none. Callers test b.skb as well, since a
// missing packet calls for a new one, not for sending.
unsigned room(const report_builder& b) {
    unsigned cap = report_size(b.idev);
    return b.skb && cap > b.skb->len ? cap - b.skb->len : 0;
}
// The record count is kept in the message itself, at offset 6, and raised by record_head.
unsigned records_of(const report_builder& b) { return b.skb ? get_unaligned_be16(skb_transport_header(b.skb) + 6) : 0; }

// Does nothing without a packet, so callers may flush freely. rec points into the packet and has
// to go with it.
void mld_report_send(report_builder& b) {
    if (!b.skb) return;
    mld_packet_send(b.idev, b.skb, 143);
    b.skb = nullptr;
    b.rec = nullptr;
}

// Sends what has been gathered before it starts an empty report. If allocation fails, b is left
// without a packet and the next record tries again.
bool report_new(report_builder& b) {
    mld_report_send(b);
    b.skb = mld_report_alloc(b.idev, b.idev->dev->mtu);
    if (!b.skb) ip6_stats_add(ns_of(b.idev), b.idev, IP6_MIB_OUTDISCARDS, 1);
    return b.skb != nullptr;
}

// Starts a record with a source count of 0, which mld_report_add_record raises per source. It
// allocates a missing packet but doesn't check the space in an existing one: the caller must have
// made sure of REC_HEAD bytes.
u8* record_head(report_builder& b, const ip6_dev_mc_group* g, int type) {
    if (!b.skb && !report_new(b)) return nullptr;
    u8* r = (u8*)skb_put(b.skb, REC_HEAD);
    memset(r, 0, REC_HEAD);
    r[0] = (u8)type;
    memcpy(r + 4, g->addr.s6_addr, 16);
    u8* rep = skb_transport_header(b.skb);
    put_unaligned_be16((u16)(get_unaligned_be16(rep + 6) + 1), rep + 6);
    b.rec = r;
    return r;
}

// True when every exclude-mode filter of the group lists the source. With 3 such filters and the
// source in 2 of them, one listener still wants it, so it must not be reported as excluded.
bool all_exclude(const ip6_dev_mc_group* g, const ip6_dev_mc_source* s) {
    return g->sfcount[MLD_MODE_EXCLUDE] == s->count[MLD_MODE_EXCLUDE];
}

}  // namespace

// The namespace-wide setting beats the device's own. If the chosen value is neither 1 nor 2, the
// device is in v1 until the deadline that mld_query_one sets on a 24-byte query; a deadline of 0
// means none is set.
extern "C" bool mld_device_in_v1(const inet6_device* idev) {
    net* ns = ns_of(idev);
    int force = ns->ipv6.devconf_all ? ns->ipv6.devconf_all->force_mld_version : 0;
    if (!force) force = idev->conf.force_mld_version;
    if (force == 1) return true;
    if (force == 2) return false;
    const mld_dev_state* st = idev->mld;
    return st && st->v1_deadline && time_before(jiffies, st->v1_deadline);
}

extern "C" unsigned long mld_unsolicited_interval(const inet6_device* idev) {
    int iv = mld_device_in_v1(idev) ? idev->conf.mldv1_unsolicited_report_interval
                                    : idev->conf.mldv2_unsolicited_report_interval;
    // Never 0, so a zero or negative setting still gives a valid range to draw a delay from.
    return iv > 0 ? (unsigned long)iv : 1;
}

// Decides whether source s belongs in a record of the given type. gdel says the group is one that
// was left (on st->tombs), sdel that s comes from the group's list of removed sources.
extern "C" bool mld_source_in_record(const ip6_dev_mc_group* g, const ip6_dev_mc_source* s, int type, bool gdel,
                                     bool sdel) {
    switch (type) {
    case MLD2_MODE_IS_INCLUDE:
    case MLD2_MODE_IS_EXCLUDE:
        if (gdel || sdel) return false;
        // After a query for particular sources, the answer covers just the ones marked as queried.
        if ((g->flags & MLD_GROUP_GSQUERY) && !s->queried) return false;
        if (g->mode == MLD_MODE_INCLUDE) return true;
        // In exclude mode a source that some filter includes is wanted, so it stays out of the
        // exclude list. Otherwise it is listed if all exclude filters agree.
        if (s->count[MLD_MODE_INCLUDE]) return type == MLD2_MODE_IS_INCLUDE;
        return all_exclude(g, s);
    case MLD2_CHANGE_TO_INCLUDE:
        return !gdel && !sdel && s->count[MLD_MODE_INCLUDE];
    case MLD2_CHANGE_TO_EXCLUDE:
        if (gdel || sdel || !g->sfcount[MLD_MODE_EXCLUDE] || s->count[MLD_MODE_INCLUDE]) return false;
        return all_exclude(g, s);
    case MLD2_ALLOW_NEW_SOURCES:
        if (gdel || !s->crcount) return false;
        // A source becomes allowed in two ways: it is new in an include-mode group, or it was
        // removed from the block list of an exclude-mode group.
        return (g->mode == MLD_MODE_INCLUDE) != sdel;
    case MLD2_BLOCK_OLD_SOURCES:
        // The mirror case: leaving an include-mode group blocks all its sources, and a live one
        // blocks those removed. In exclude mode the newly added sources are the blocked ones.
        if (g->mode == MLD_MODE_INCLUDE) return gdel || (s->crcount && sdel);
        return s->crcount && !gdel && !sdel;
    }
    return false;
}

namespace {

// Adds one record of the group to the report in b (more packets when it
// does not fit).
void mld_report_add_record(report_builder& b, ip6_dev_mc_group* g, int type, bool gdel, bool sdel, bool sendall) {
    if (g->flags & MLD_GROUP_NEVER_REPORT) return;
    // Below the IPv6 minimum MTU nothing is reported. The bound also guarantees that a fresh
    // packet holds a record head and a source.
    if (b.idev->dev->mtu < 1280) return;
    bool answer = type == MLD2_MODE_IS_INCLUDE || type == MLD2_MODE_IS_EXCLUDE;
    // Exclude lists have to stand in a single record: a second one would replace the first at the
    // router instead of adding to it.
    bool whole = type == MLD2_MODE_IS_EXCLUDE || type == MLD2_CHANGE_TO_EXCLUDE;
    bool change = type == MLD2_ALLOW_NEW_SOURCES || type == MLD2_BLOCK_OLD_SOURCES;
    // For a left group, exclude mode means that the leave itself is a mode change. For a live
    // group a nonzero crcount means one is still being announced.
    bool mode_change = gdel ? g->mode == MLD_MODE_EXCLUDE : g->crcount != 0;
    ip6_dev_mc_source** head = sdel ? &g->tomb : &g->sources;
    auto wanted = [&](const ip6_dev_mc_source* s) { return sendall || mld_source_in_record(g, s, type, gdel, sdel); };
    unsigned selected = 0;
    for (ip6_dev_mc_source* s = *head; s; s = s->next) selected += wanted(s);
    // Gives an exclude list a fresh packet if it doesn't fit behind earlier records. With 300
    // bytes left and 20 sources, 20 + 16 * 20 = 340, so the packet goes out first. An empty packet
    // is kept, as a new one would be no larger.
    if (whole && b.skb && records_of(b) && room(b) < REC_HEAD + SRC_LEN * selected) mld_report_send(b);
    u8* rec = nullptr;
    unsigned written = 0;
    ip6_dev_mc_source** link = head;
    for (ip6_dev_mc_source* s = *link; s; s = *link) {
        if (!wanted(s)) {
            link = &s->next;
            continue;
        }
        // The mode-change record speaks for these sources, yet the transmission still counts
        // against them, so removed ones expire on time.
        if (change && s->crcount && mode_change) {
            // No source records while the filter mode itself changes.
            if (!--s->crcount && (sdel || gdel)) {
                *link = s->next;
                // Freed after a grace period, since RCU readers may still be walking the list.
                kfree_rcu(s, rcu);
                continue;
            }
            link = &s->next;
            continue;
        }
        // The first source needs 36 bytes because the record head comes with it, later ones 16.
        if (!b.skb || room(b) < (rec ? SRC_LEN : REC_HEAD + SRC_LEN)) {
            if (whole && rec) break;  // the rest is cut
            if (!report_new(b)) return;
            // The old record went out with its packet. The next source opens another record of the
            // same type in the new one.
            rec = nullptr;
        }
        if (!rec && !(rec = record_head(b, g, type))) return;
        memcpy(skb_put(b.skb, SRC_LEN), s->addr.s6_addr, 16);
        put_unaligned_be16((u16)(get_unaligned_be16(rec + 2) + 1), rec + 2);
        written++;
        if (answer) s->queried = 0;
        // Counts this transmission. A removed source with crcount 2 is written and kept at 1, then
        // written again and unlinked at 0. Live sources stay in the list at 0.
        if (change && s->crcount && !--s->crcount && (sdel || gdel)) {
            *link = s->next;
            kfree_rcu(s, rcu);
            continue;
        }
        link = &s->next;
    }
    // No source was written. Allow and block records mean nothing when empty, but a mode record
    // does: an empty change to exclude asks for all traffic of the group, an empty change to
    // include leaves it.
    if (!written) {
        if (change) return;
        if (!(g->crcount || answer || sendall)) return;
        // record_head doesn't check space, so a packet that is too full is sent here and
        // record_head allocates the next.
        if (b.skb && room(b) < REC_HEAD) mld_report_send(b);
        record_head(b, g, type);
    }
    // The limit to queried sources holds for one answer. The next report covers the full state
    // again.
    if (answer) g->flags &= ~MLD_GROUP_GSQUERY;
}

// Unlinks the sources that have no retransmission left and keeps the rest for later reports.
void sources_prune(ip6_dev_mc_source** head) {
    for (ip6_dev_mc_source** link = head; *link;) {
        ip6_dev_mc_source* s = *link;
        if (!s->crcount) {
            *link = s->next;
            kfree_rcu(s, rcu);
        } else {
            link = &s->next;
        }
    }
}

// Each pending work item owns one device reference. It is taken before queueing, as the work may
// run and release it at once. If the item was already pending, just its time changes and the extra
// reference is returned.
void queue_dev_work(mld_dev_state* st, delayed_work_item* w, unsigned long delay) {
    if (st->dead) return;
    inet6_dev_hold(st->idev);
    if (mod_delayed_work_on(WORK_CPU_UNBOUND, mld_wq, w, delay)) inet6_dev_release(st->idev);
}

}  // namespace

extern "C" void mld_cancel_dev_work(mld_dev_state* st, delayed_work_item* w) {
    // Releases the reference when a pending item was really removed. An item already running drops
    // its own at the end.
    if (cancel_delayed_work(w)) inet6_dev_release(st->idev);
}

// Reports the present filters of one group, or of all groups when only is null. Records share one
// builder, so many groups fit into few packets.
extern "C" void mld_send_current_state(mld_dev_state* st, ip6_dev_mc_group* only) {
    report_builder b = {st->idev, nullptr, nullptr};
    for (ip6_dev_mc_group* g = st->groups; g; g = g->next) {
        if (only && g != only) continue;
        // One exclude-mode filter is enough to make the whole device report exclude mode for the
        // group.
        int type = g->sfcount[MLD_MODE_EXCLUDE] ? MLD2_MODE_IS_EXCLUDE : MLD2_MODE_IS_INCLUDE;
        spin_lock_bh(&g->lock);
        mld_report_add_record(b, g, type, false, false, false);
        spin_unlock_bh(&g->lock);
    }
    mld_report_send(b);
}

// Sends one round of pending changes, left groups first, and lowers the retransmission counts.
// mld_ifc_work repeats it; a group whose crcount starts at 2 has its mode change in two rounds and
// is silent in the third.
extern "C" void mld_send_state_change(mld_dev_state* st) {
    report_builder b = {st->idev, nullptr, nullptr};
    for (ip6_dev_mc_group** link = &st->tombs; *link;) {
        ip6_dev_mc_group* t = *link;
        if (t->mode == MLD_MODE_INCLUDE) {
            mld_report_add_record(b, t, MLD2_BLOCK_OLD_SOURCES, true, false, false);
            mld_report_add_record(b, t, MLD2_BLOCK_OLD_SOURCES, true, true, false);
        }
        if (t->crcount) {
            // Must come before the decrement: the list is empty here, and the empty record is
            // written because crcount is still nonzero.
            if (t->mode == MLD_MODE_EXCLUDE) mld_report_add_record(b, t, MLD2_CHANGE_TO_INCLUDE, true, false, false);
            // After the last leave record, sources with no transmissions of their own left are
            // dropped so that the group can go.
            if (!--t->crcount) {
                sources_prune(&t->sources);
                sources_prune(&t->tomb);
            }
        }
        // The left group is freed once nothing more has to be repeated, along with the device
        // reference it held.
        if (!t->crcount && !t->sources && !t->tomb) {
            *link = t->next;
            inet6_dev_release(t->idev);
            kfree(t);
        } else {
            link = &t->next;
        }
    }
    for (ip6_dev_mc_group* g = st->groups; g; g = g->next) {
        spin_lock_bh(&g->lock);
        // In exclude mode live sources are the newly blocked ones and removed sources the newly
        // allowed ones. In include mode the two are swapped.
        if (g->sfcount[MLD_MODE_EXCLUDE]) {
            mld_report_add_record(b, g, MLD2_BLOCK_OLD_SOURCES, false, false, false);
            mld_report_add_record(b, g, MLD2_ALLOW_NEW_SOURCES, false, true, false);
        } else {
            mld_report_add_record(b, g, MLD2_ALLOW_NEW_SOURCES, false, false, false);
            mld_report_add_record(b, g, MLD2_BLOCK_OLD_SOURCES, false, true, false);
        }
        // The count drops after all records of this round, because mld_report_add_record reads it
        // both to hold back source records and to permit an empty mode record.
        if (g->crcount) {
            mld_report_add_record(b, g, g->mode == MLD_MODE_EXCLUDE ? MLD2_CHANGE_TO_EXCLUDE : MLD2_CHANGE_TO_INCLUDE,
                                  false, false, false);
            g->crcount--;
        }
        spin_unlock_bh(&g->lock);
    }
    mld_report_send(b);
}

// Announces every group in full: sendall lists the sources whatever their counts say. An
// include-mode group without sources yields no record. In v1 mode nothing is sent.
extern "C" void mld_send_initial_state(mld_dev_state* st) {
    if (mld_device_in_v1(st->idev)) return;
    report_builder b = {st->idev, nullptr, nullptr};
    for (ip6_dev_mc_group* g = st->groups; g; g = g->next) {
        int type = g->sfcount[MLD_MODE_EXCLUDE] ? MLD2_CHANGE_TO_EXCLUDE : MLD2_ALLOW_NEW_SOURCES;
        spin_lock_bh(&g->lock);
        mld_report_add_record(b, g, type, false, false, true);
        spin_unlock_bh(&g->lock);
    }
    mld_report_send(b);
}

extern "C" void mld_v1_send(const in6_addr* group, inet6_device* idev, int type) {
    net* ns = ns_of(idev);
    // Done messages (132) go to the routers, reports to the group's own address, where other
    // members hear them.
    const in6_addr* dst = type == 132 ? &kAllRouters : group;
    // 72 bytes are the IPv6 header (40), the hop-by-hop header (8) and the MLDv1 message (24).
    skbuff* skb = mld_packet_begin(idev, dst, 72, GFP_KERNEL);
    if (!skb) {
        // Counted as a request too, since mld_packet_send, which normally does so, is not reached.
        ip6_stats_add(ns, idev, IP6_MIB_OUTREQUESTS, 1);
        ip6_stats_add(ns, idev, IP6_MIB_OUTDISCARDS, 1);
        return;
    }
    u8* m = (u8*)skb_put(skb, 24);
    memset(m, 0, 24);
    m[0] = (u8)type;
    memcpy(m + 8, group->s6_addr, 16);
    mld_packet_send(idev, skb, (u8)type);
}

// Sets the group's answer timer to a random point below max_delay. The pending work owns a group
// reference: a cancelled one is given back and a new one taken before requeueing.
extern "C" void mld_group_schedule_report(ip6_dev_mc_group* g, unsigned long max_delay) {
    if (g->flags & MLD_GROUP_NEVER_REPORT) return;
    unsigned long delay = random_below(max_delay);
    if (cancel_delayed_work(&g->work)) {
        refcount_dec(&g->refs);
        long left = (long)(g->work.timer.expires - jiffies);
        if (left < 0) left = 0;
        // An answer already due within the new limit keeps its time: with 300 jiffies left and a
        // limit of 1000 it stays at 300, with 5000 left a new delay is drawn.
        if ((unsigned long)left < max_delay) delay = (unsigned long)left;
    }
    refcount_inc(&g->refs);
    if (mod_delayed_work_on(WORK_CPU_UNBOUND, mld_wq, &g->work, delay)) refcount_dec(&g->refs);
    g->flags |= MLD_GROUP_TIMER_RUNNING;
}

// Sends an MLDv1 report at once and sets the timer for a repeat within the unsolicited interval.
// If the timer was already running, its remaining time is kept.
extern "C" void mld_v1_join(ip6_dev_mc_group* g) {
    if (g->flags & MLD_GROUP_NEVER_REPORT) return;
    mld_v1_send(&g->addr, g->idev, 131);
    unsigned long delay = random_below(mld_unsolicited_interval(g->idev));
    if (cancel_delayed_work(&g->work)) {
        refcount_dec(&g->refs);
        long left = (long)(g->work.timer.expires - jiffies);
        delay = left > 0 ? (unsigned long)left : 0;
    }
    refcount_inc(&g->refs);
    if (mod_delayed_work_on(WORK_CPU_UNBOUND, mld_wq, &g->work, delay)) refcount_dec(&g->refs);
    // This device has now reported last. mld_report_one clears the flag when another host reports
    // the group.
    g->flags |= MLD_GROUP_TIMER_RUNNING | MLD_GROUP_LAST_REPORTER;
}

extern "C" void mld_schedule_change_report(mld_dev_state* st) {
    if (mld_device_in_v1(st->idev)) return;
    // Restarts the full number of rounds, so a change made midway is also sent qrv times. With qrv
    // 2, mld_ifc_work sends, goes from 2 to 1 and requeues, then sends again and stops.
    st->ifc_count = st->qrv;
    // random_below(1) is 0, so the first round starts after 2 jiffies, which lets changes made
    // close together share a report.
    queue_dev_work(st, &st->ifc_work, random_below(1) + 2);
}

namespace {

void mld_group_report_work(work_item* w) {
    ip6_dev_mc_group* g = container_of(container_of(w, delayed_work_item, work), ip6_dev_mc_group, work);
    mld_dev_state* st = g->idev->mld;
    // Without device state there is nothing to answer for, but the reference held by the work must
    // still be dropped.
    if (!st) {
        mld_group_put(g);
        return;
    }
    mutex_lock(&st->mtx);
    if (mld_device_in_v1(g->idev))
        mld_v1_send(&g->addr, g->idev, 131);
    else
        mld_send_current_state(st, g);
    g->flags |= MLD_GROUP_LAST_REPORTER;
    g->flags &= ~MLD_GROUP_TIMER_RUNNING;
    mutex_unlock(&st->mtx);
    // Comes last, as this may be the group's final reference.
    mld_group_put(g);
}

// Steps back from a work item to the device state that embeds it; off is the offset of the delayed
// work within mld_dev_state.
mld_dev_state* state_of_work(work_item* w, size_t off) {
    return (mld_dev_state*)((char*)container_of(w, delayed_work_item, work) - off);
}

void mld_gq_work(work_item* w) {
    mld_dev_state* st = state_of_work(w, offsetof(mld_dev_state, gq_work));
    mutex_lock(&st->mtx);
    mld_send_current_state(st, nullptr);
    st->gq_pending = 0;
    mutex_unlock(&st->mtx);
    // Drops the reference taken by queue_dev_work. It follows the unlock because it may be what
    // keeps st, and the mutex in it, alive.
    inet6_dev_release(st->idev);
}

void mld_ifc_work(work_item* w) {
    mld_dev_state* st = state_of_work(w, offsetof(mld_dev_state, ifc_work));
    mutex_lock(&st->mtx);
    mld_send_state_change(st);
    // Requeues while rounds remain, at a random time within the unsolicited interval. The requeued
    // item takes its own device reference.
    if (st->ifc_count && --st->ifc_count)
        queue_dev_work(st, &st->ifc_work, random_below(mld_unsolicited_interval(st->idev)) + 2);
    mutex_unlock(&st->mtx);
    inet6_dev_release(st->idev);
}

void mld_dad_work(work_item* w) {
    mld_dev_state* st = state_of_work(w, offsetof(mld_dev_state, dad_work));
    mutex_lock(&st->mtx);
    mld_send_initial_state(st);
    // Same countdown as in mld_ifc_work; mld_dad_complete has already sent the first round.
    if (st->dad_count && --st->dad_count)
        queue_dev_work(st, &st->dad_work, random_below(mld_unsolicited_interval(st->idev)) + 2);
    mutex_unlock(&st->mtx);
    inet6_dev_release(st->idev);
}

// Maximum response code and QQIC: the value itself below the float range,
// else the mantissa with its hidden bit shifted by exponent + 3.
unsigned long mrc_decode(u16 code) {
    if (code < 32768) return code;
    // 0x8000 gives 0x1000 << 3 = 32768, so the scale continues without a gap, and 0x8001 gives
    // 4097 << 3 = 32776.
    return (unsigned long)((code & 0x0fff) | 0x1000) << (((code >> 12) & 7) + 3);
}
unsigned long qqic_decode(u8 code) {
    if (code < 128) return code;
    // 128 gives 16 << 3 = 128, and 255 gives 31 << 10 = 31744.
    return (unsigned long)((code & 0xf) | 0x10) << (((code >> 4) & 7) + 3);
}

// One query (data at the ICMPv6 header).
void mld_query_one(mld_dev_state* st, skbuff* skb) {
    inet6_device* idev = st->idev;
    const ipv6hdr* h = ipv6_hdr(skb);
    if (skb->len < 24) return;
    // Accepts queries from the link itself: a link-local source, hop limit 1 and a router alert of
    // value 0.
    if (!(ipv6_addr_type(&h->saddr) & IPV6_ADDR_LINKLOCAL) || h->hop_limit != 1) return;
    if (!(IP6CB(skb)->flags & IP6SKB_ROUTERALERT) || IP6CB(skb)->ra != 0) return;
    const u8* q = skb->data;
    in6_addr group;
    memcpy(group.s6_addr, q + 8, 16);
    if (!ipv6_addr_any(&group) && !ipv6_addr_is_multicast(&group)) return;
    // Takes the length from the IPv6 header, since padding after the message would hide a v1
    // query, which is known by being exactly 24 bytes: 32 + 40 - 48 = 24.
    unsigned len = (unsigned)(h->payload_len + sizeof(ipv6hdr)) - (unsigned)(skb->data - skb_network_header(skb));
    if (len < 24) return;
    // Keeps later reads, the source list above all, within the bytes actually present.
    if (len > skb->len) len = skb->len;
    unsigned long max_delay;
    unsigned nsrc = 0;
    // A longer query is also handled the v1 way while the device is in v1 mode.
    bool v1 = len == 24 || mld_device_in_v1(idev);
    if (v1) {
        net* ns = ns_of(idev);
        int force = ns->ipv6.devconf_all->force_mld_version;
        if (!force) force = idev->conf.force_mld_version;
        if (force == 2) return;
        unsigned long ms = get_unaligned_be16(q + 4);
        if (len > 24 && ms > 32767) ms = 32767;
        max_delay = ms * HZ / 1000;
        if (!max_delay) max_delay = 1;
        // A true v1 query starts or extends v1 mode. A longer one handled as v1 doesn't.
        if (len == 24) st->v1_deadline = jiffies + st->qrv * st->query_interval + st->query_response_interval;
        // Drops the pending MLDv2 answers and changes together with their counters and the left
        // groups, as v1 mode sends none of them.
        mld_cancel_dev_work(st, &st->gq_work);
        st->gq_pending = 0;
        mld_cancel_dev_work(st, &st->ifc_work);
        st->ifc_count = 0;
        mld_clear_tombstones(st);
    } else {
        if (len < 28) return;
        unsigned long mrc = mrc_decode(get_unaligned_be16(q + 4));
        max_delay = mrc * HZ / 1000;
        if (!max_delay) max_delay = 1;
        u8 qrv = q[24] & 7;
        // A QRV of 0 carries no value, so the previous one stays.
        if (qrv) {
            // The floor is the smaller of the sysctl and 2. With the sysctl at 5 a query's QRV of
            // 1 is raised to 2; with the sysctl at 1 it is accepted.
            u8 floor = (u8)(sysctl_mld_qrv < 2 ? sysctl_mld_qrv : 2);
            if (qrv < floor) {
                if (net_ratelimit()) printk(KERN_WARNING "IPv6: MLD: clamping QRV from %u to %u!\n", qrv, floor);
                qrv = floor;
            }
            st->qrv = qrv;
        }
        st->query_interval = qqic_decode(q[25]) * 1000;
        st->query_response_interval = mrc * HZ / 1000;
        st->max_delay = max_delay;
        nsrc = get_unaligned_be16(q + 26);
        // An MLDv2 general query is answered for the whole device by one work item. It may not
        // name sources.
        if (ipv6_addr_any(&group)) {
            if (nsrc) return;
            st->gq_pending = 1;
            queue_dev_work(st, &st->gq_work, random_below(max_delay) + 2);
            return;
        }
        // The announced sources must all be in the message: 3 of them need 28 + 48 = 76 bytes.
        if (len < 28 + 16 * nsrc) return;
    }
    for (ip6_dev_mc_group* g = st->groups; g; g = g->next) {
        // Reached for v1 general queries, where each group answers on its own timer.
        if (ipv6_addr_any(&group)) {
            mld_group_schedule_report(g, max_delay);
            continue;
        }
        if (!ipv6_addr_equal(&g->addr, &group)) continue;
        spin_lock_bh(&g->lock);
        // With an answer already pending, a query without sources widens it to the whole group.
        // One with sources leaves a full answer full and adds its marks to a limited one.
        if (work_pending(&g->work.work)) {
            if (!nsrc) g->flags &= ~MLD_GROUP_GSQUERY;
        } else if (nsrc) {
            g->flags |= MLD_GROUP_GSQUERY;
        } else {
            g->flags &= ~MLD_GROUP_GSQUERY;
        }
        bool answer = !(g->flags & MLD_GROUP_GSQUERY);
        if (!answer) {
            const u8* srcs = q + 28;
            if (g->mode == MLD_MODE_INCLUDE) {
                int marked = 0;
                for (unsigned i = 0; i < nsrc; i++)
                    for (ip6_dev_mc_source* s = g->sources; s; s = s->next)
                        if (!memcmp(s->addr.s6_addr, srcs + 16 * i, 16)) {
                            // The mark stays until mld_report_add_record writes the source into an
                            // answer.
                            s->queried = 1;
                            marked++;
                            break;
                        }
                // None of the queried sources is listened to, so no answer is scheduled.
                if (!marked) g->flags &= ~MLD_GROUP_GSQUERY;
                answer = marked != 0;
            } else {
                // Exclude mode: answered unless every queried source is one
                // all filters exclude.
                for (unsigned i = 0; i < nsrc && !answer; i++) {
                    ip6_dev_mc_source* s = g->sources;
                    while (s && memcmp(s->addr.s6_addr, srcs + 16 * i, 16)) s = s->next;
                    if (!s || s->count[MLD_MODE_INCLUDE] || !all_exclude(g, s)) answer = true;
                }
                // In exclude mode the answer describes the whole group, not selected sources.
                g->flags &= ~MLD_GROUP_GSQUERY;
            }
        }
        spin_unlock_bh(&g->lock);
        if (answer) mld_group_schedule_report(g, max_delay);
        break;
    }
}

// Another host's MLDv1 report for a group makes our own pending one needless, so the timer is
// cancelled.
void mld_report_one(mld_dev_state* st, skbuff* skb) {
    // A report sent to this host alone tells the routers nothing, so it must not silence ours.
    if (skb->pkttype != PACKET_MULTICAST && skb->pkttype != PACKET_BROADCAST) return;
    if (skb->len < 24) return;
    const ipv6hdr* h = ipv6_hdr(skb);
    if (!ipv6_addr_any(&h->saddr) && !(ipv6_addr_type(&h->saddr) & IPV6_ADDR_LINKLOCAL)) return;
    in6_addr group;
    memcpy(group.s6_addr, skb->data + 8, 16);
    for (ip6_dev_mc_group* g = st->groups; g; g = g->next) {
        if (!ipv6_addr_equal(&g->addr, &group)) continue;
        // The cancelled work's group reference is dropped here.
        if (cancel_delayed_work(&g->work)) mld_group_put(g);
        g->flags &= ~(MLD_GROUP_TIMER_RUNNING | MLD_GROUP_LAST_REPORTER);
        break;
    }
}

// Moves up to BATCH packets to a private list under the spinlock, then handles them under the
// mutex, which may sleep. The caller's work reference keeps st alive while the packets' references
// are released.
void process_queue(mld_dev_state* st, skbuff_queue* q, delayed_work_item* w, bool queries) {
    skbuff_queue batch;
    skb_queue_head_init(&batch);
    spin_lock_bh(&st->queue_lock);
    int n = 0;
    while (n < BATCH) {
        skbuff* skb = __skb_dequeue(q);
        if (!skb) break;
        __skb_queue_tail(&batch, skb);
        n++;
    }
    spin_unlock_bh(&st->queue_lock);
    mutex_lock(&st->mtx);
    while (skbuff* skb = __skb_dequeue(&batch)) {
        // The handlers read through skb->data and need the message in one piece. A packet that
        // can't be made linear is dropped.
        if (!skb_linearize(skb)) {
            if (queries)
                mld_query_one(st, skb);
            else
                mld_report_one(st, skb);
        }
        inet6_dev_release(st->idev);  // the queued packet's reference
        consume_skb(skb);
    }
    // A full batch suggests more is waiting, so the work is requeued: 20 packets take runs of 8, 8
    // and 4.
    if (n == BATCH) queue_dev_work(st, w, 0);
    mutex_unlock(&st->mtx);
}

void mld_process_queries(work_item* w) {
    mld_dev_state* st = state_of_work(w, offsetof(mld_dev_state, query_work));
    process_queue(st, &st->query_queue, &st->query_work, true);
    inet6_dev_release(st->idev);
}

void mld_process_reports(work_item* w) {
    mld_dev_state* st = state_of_work(w, offsetof(mld_dev_state, report_work));
    process_queue(st, &st->report_queue, &st->report_work, false);
    inet6_dev_release(st->idev);
}

// Takes over skb in every case and drops it when the device is going away or its queue already
// holds QUEUE_LIMIT packets.
void queue_in(skbuff* skb, bool query) {
    inet6_device* idev = skb->dev ? inet6_dev_peek(skb->dev) : nullptr;
    mld_dev_state* st = idev ? idev->mld : nullptr;
    if (!st || st->dead || idev->dying) {
        kfree_skb(skb);
        return;
    }
    skbuff_queue* q = query ? &st->query_queue : &st->report_queue;
    spin_lock_bh(&st->queue_lock);
    if (skb_queue_len(q) >= QUEUE_LIMIT) {
        spin_unlock_bh(&st->queue_lock);
        kfree_skb(skb);
        return;
    }
    // Taken before the lock is released, as the worker may dequeue the packet and give the
    // reference back straight after.
    inet6_dev_hold(idev);
    __skb_queue_tail(q, skb);
    spin_unlock_bh(&st->queue_lock);
    queue_dev_work(st, query ? &st->query_work : &st->report_work, 0);
}

// Repeats the memberships when the network asks for it, for example after a bond switches links: a
// fresh join per group in v1 mode, otherwise one current-state report.
int mld_device_event(notifier_entry*, unsigned long event, void* ptr) {
    if (event != NETDEV_RESEND_IGMP) return NOTIFY_DONE;
    net_device* dev = netdev_notifier_info_to_dev(ptr);
    inet6_device* idev = inet6_dev_peek(dev);
    mld_dev_state* st = idev ? idev->mld : nullptr;
    if (!st) return NOTIFY_DONE;
    mutex_lock(&st->mtx);
    if (mld_device_in_v1(idev)) {
        for (ip6_dev_mc_group* g = st->groups; g; g = g->next) mld_v1_join(g);
    } else {
        mld_send_current_state(st, nullptr);
    }
    mutex_unlock(&st->mtx);
    return NOTIFY_DONE;
}

notifier_entry mld_notifier = {mld_device_event, nullptr, 0};

}  // namespace

// Must run before anything is queued for the device. It starts no work; the groups' own timers are
// set up by mld_group_work_init.
extern "C" void mld_engine_init(mld_dev_state* st) {
    INIT_DELAYED_WORK(&st->gq_work, mld_gq_work);
    INIT_DELAYED_WORK(&st->ifc_work, mld_ifc_work);
    INIT_DELAYED_WORK(&st->dad_work, mld_dad_work);
    INIT_DELAYED_WORK(&st->query_work, mld_process_queries);
    INIT_DELAYED_WORK(&st->report_work, mld_process_reports);
    skb_queue_head_init(&st->query_queue);
    skb_queue_head_init(&st->report_queue);
    spin_lock_init(&st->queue_lock);
}

extern "C" void mld_group_work_init(ip6_dev_mc_group* g) { INIT_DELAYED_WORK(&g->work, mld_group_report_work); }

extern "C" void mld_queue_query(skbuff* skb) { queue_in(skb, true); }
extern "C" void mld_queue_report(skbuff* skb) { queue_in(skb, false); }

// Sends the first initial report at once and leaves the other qrv - 1 to mld_dad_work: with qrv 2,
// one now and one later.
extern "C" void mld_dad_complete(inet6_device* idev) {
    mld_dev_state* st = idev->mld;
    if (!st) return;
    mutex_lock(&st->mtx);
    st->dad_count = st->qrv;
    if (st->dad_count) {
        mld_send_initial_state(st);
        if (--st->dad_count) queue_dev_work(st, &st->dad_work, random_below(mld_unsolicited_interval(idev)) + 2);
    }
    mutex_unlock(&st->mtx);
}

namespace {

// A raw ICMPv6 kernel socket MLD messages leave from: one hop, and its
// allocations may sleep.
int mld_ctl_sock_make(net* ns, struct sock** out) {
    int err = inet_ctl_sock_make(out, AF_INET6, SOCK_RAW, IPPROTO_ICMPV6, ns);
    if (err < 0) return err;
    (*out)->sk_allocation = GFP_KERNEL;
    inet6_sock_info_of(*out)->hop_limit = 1;
    return 0;
}

// Clears the pointer before the release, so the namespace doesn't keep a stale socket. A null
// socket is accepted.
void mld_ctl_sock_drop(struct sock** skp) {
    struct sock* sk = *skp;
    *skp = nullptr;
    if (sk && sk->sk_socket) sock_release(sk->sk_socket);
}

}  // namespace

// Sets up the namespace's two sockets and the proc entries. A failing step undoes the earlier ones
// in reverse order.
extern "C" int mld_net_init(net* ns) {
    int err = mld_ctl_sock_make(ns, &ns->ipv6.igmp_sk);
    if (err < 0) {
        pr_err("Failed to initialize the IGMP6 control socket (err %d)\n", err);
        return err;
    }
    err = mld_ctl_sock_make(ns, &ns->ipv6.mc_autojoin_sk);
    if (err < 0) {
        pr_err("Failed to initialize the IGMP6 autojoin socket (err %d)\n", err);
        mld_ctl_sock_drop(&ns->ipv6.igmp_sk);
        return err;
    }
    if (mld_proc_init(ns)) {
        mld_ctl_sock_drop(&ns->ipv6.mc_autojoin_sk);
        mld_ctl_sock_drop(&ns->ipv6.igmp_sk);
        return -ENOMEM;
    }
    return 0;
}

extern "C" void mld_net_exit(net* ns) {
    mld_proc_exit(ns);
    mld_ctl_sock_drop(&ns->ipv6.mc_autojoin_sk);
    mld_ctl_sock_drop(&ns->ipv6.igmp_sk);
}

namespace {
pernet_operations mld_net_ops = {{}, mld_net_init, mld_net_exit, nullptr};
}

extern "C" int mld_start() {
    int err = register_pernet_subsys(&mld_net_ops);
    if (err) return err;
    mld_wq = alloc_ordered_workqueue("mld", WQ_MEM_RECLAIM);
    if (!mld_wq) {
        unregister_pernet_subsys(&mld_net_ops);
        return -ENOMEM;
    }
    // Registered last: an event may call mld_v1_join, which queues on mld_wq.
    register_netdevice_notifier(&mld_notifier);
    return 0;
}

// Undoes mld_start so that nothing loses what it still uses: events stop first, then the queue is
// destroyed, and the sockets its work items send through go last.
extern "C" void mld_cleanup() {
    unregister_netdevice_notifier(&mld_notifier);
    destroy_workqueue(mld_wq);
    mld_wq = nullptr;
    unregister_pernet_subsys(&mld_net_ops);
}
