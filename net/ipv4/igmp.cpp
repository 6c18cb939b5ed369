// IPv4 multicast group membership. Each device keeps one group record per
// group address, whose source filter sums the memberships of the sockets
// and kernel users that joined it; IGMP (versions 1, 2 and 3) reports the
// groups to routers, answers their queries and falls back to the version
// of the oldest querier heard. The receive filter of datagram sockets and
// the input routes of multicast packets ask here whether a packet is wanted.
#include <orvex/arp.h>
#include <orvex/checksum.h>
#include <orvex/dst.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/if_packet.h>
#include <orvex/igmp.h>
#include <orvex/inet_sock.h>
#include <orvex/inetdevice.h>
#include <orvex/init.h>
#include <orvex/ip.h>
#include <orvex/ip_fib.h>
#include <orvex/jiffies.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/netlink.h>
#include <orvex/nlattr.h>
#include <orvex/printk.h>
#include <orvex/proc_fs.h>
#include <orvex/random.h>
#include <orvex/route.h>
#include <orvex/rtnetlink.h>
#include <orvex/seq_file.h>
#include <orvex/skbuff.h>
#include <orvex/slab.h>
#include <orvex/sock.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

namespace {

constexpr u32 ALLHOSTS = 0xe0000001u;     // 224.0.0.1
constexpr u32 ALLROUTERS = 0xe0000002u;   // 224.0.0.2
constexpr u32 ALLV3ROUTERS = 0xe0000016u; // 224.0.0.22
constexpr unsigned QUERY_INTERVAL = 125000, QUERY_RESPONSE_INTERVAL = 10000;
constexpr unsigned V1_ROUTER_DELAY = 10000;  // the maximum delay of a version 1 query
constexpr int HASH_MIN_GROUPS = 4, HASH_BUCKETS = 512;
constexpr int RTM_NEWMULTICAST = 56, RTM_DELMULTICAST = 57;
constexpr int RTNLGRP_IPV4_MCADDR = 37;  // the group the membership notices go to

// Group and source addresses are held in network order throughout, while the constants above are
// in host order. A comparison with a constant therefore has to convert one side first; the helpers
// below show both directions.
u32 hn(u32 a) { return ip4_ntoh(a); }
u32 nh(u32 a) { return ip4_hton(a); }
bool is_multicast(u32 a) { return (hn(a) & 0xf0000000u) == 0xe0000000u; }
bool is_local_multicast(u32 a) { return (hn(a) & 0xffffff00u) == 0xe0000000u; }

igmp_dev_state* st(in_device* d) { return d->mc_state; }
net* dev_ns(in_device* d) { return dev_net(d->dev); }

// 224.0.0.1 is never reported; the other link-local groups only when the
// namespace asks for it.
bool group_unreported(net* ns, u32 addr) {
    if (addr == nh(ALLHOSTS)) return true;
    return is_local_multicast(addr) && !ns->inet.igmp_link_local_mcast_reports;
}

// Works out the protocol version anew on each call, testing for the oldest first. A forced 1, from
// the namespace-wide or the device setting, or an unexpired version 1 querier gives 1; the same
// test for 2 follows, and otherwise the answer is 3. A setting of 3 matches neither test, so it
// doesn't override an older querier that was heard. The two seen fields are expiry times in
// jiffies, and 0 means none was heard.
int version_in_force(in_device* d) {
    net* ns = dev_ns(d);
    int all = ns->ipv4.devconf_all ? ns->ipv4.devconf_all->data[IPV4_DEVCONF_FORCE_IGMP_VERSION - 1] : 0;
    int own = in_devconf(d, IPV4_DEVCONF_FORCE_IGMP_VERSION);
    igmp_dev_state* s = READ_ONCE(d->mc_state);
    if (all == 1 || own == 1 || (s && s->v1_seen && time_before(jiffies, s->v1_seen))) return 1;
    if (all == 2 || own == 2 || (s && s->v2_seen && time_before(jiffies, s->v2_seen))) return 2;
    return 3;
}

// The result serves as the upper bound of a random delay, so a zero or negative setting is raised
// to 1.
unsigned long unsolicited_interval(in_device* d) {
    int v = version_in_force(d) < 3 ? in_devconf(d, IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL)
                                    : in_devconf(d, IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL);
    return v > 0 ? (unsigned long)v : 1;
}

// How many times a change is reported: the value learned from the last version 3 query, or the
// namespace default while the state is missing or holds 0.
u8 robustness(in_device* d) {
    igmp_dev_state* s = READ_ONCE(d->mc_state);
    return s && s->mr_qrv ? s->mr_qrv : (u8)dev_ns(d)->inet.igmp_qrv;
}

// Scales a 32-bit random number into 0..max-1 without a division: for max 10000 and the random
// value 0x80000000 the product shifted down by 32 is 5000. A max of 1 gives 0, which callers use
// for the shortest possible delay.
unsigned long random_below(unsigned long max) { return (unsigned long)(((u64)max * get_random_u32()) >> 32); }

void group_hold(inet4_mc_group* im) { refcount_inc(&im->refcnt); }

// Runs after a grace period, when lockless walkers of the group list and hash can no longer hold
// the record. The group's reference on its device is given up here and not earlier, because a
// timer or reader that still has the group may follow its interface pointer.
void group_free_rcu(rcu_head* h) {
    inet4_mc_group* im = container_of(h, inet4_mc_group, rcu);
    in_device_put(im->interface);
    kfree(im);
}

void group_put(inet4_mc_group* im) {
    if (refcount_dec_and_test(&im->refcnt)) call_rcu(&im->rcu, group_free_rcu);
}

// The next pointer is read before the node is handed to RCU, since the node belongs to the grace
// period from then on. Callers clear or replace the list head themselves. Null is an empty list.
void sources_free(inet4_mc_source* s) {
    while (s) {
        inet4_mc_source* n = s->next;
        kfree_rcu(s, rcu);
        s = n;
    }
}

// ---- the device group hash ----

u32 hash_chain(u32 addr) { return (hn(addr) * 0x61C88647u) >> 23; }

// Small devices go without a table: the hash is built when the device reaches four groups, and it
// then stays until the device state is destroyed. The chain number is the top 9 bits of a 32-bit
// product (shift by 23), so it lies in 0..511 and matches HASH_BUCKETS.
void hash_add(in_device* d, inet4_mc_group* im) {
    if (d->mc_hash) {
        u32 h = hash_chain(im->multiaddr);
        im->next_hash = d->mc_hash[h];
        rcu_assign_pointer(d->mc_hash[h], im);
        return;
    }
    if (d->mc_count < HASH_MIN_GROUPS) return;
    auto** table = (inet4_mc_group**)kzalloc(sizeof(inet4_mc_group*) * HASH_BUCKETS, GFP_KERNEL);
    // Failing to get a table isn't an error. Lookups keep walking the list, and the next added
    // group tries again.
    if (!table) return;
    // The new group is already on mc_list and counted when this runs, so the walk files it
    // together with the older ones. The table is published only once it is complete, because
    // readers treat a miss in it as final.
    for (inet4_mc_group* g = d->mc_list; g; g = g->next) {
        u32 h = hash_chain(g->multiaddr);
        g->next_hash = table[h];
        table[h] = g;
    }
    rcu_assign_pointer(d->mc_hash, table);
}

// The removed group keeps its own next_hash, so a reader standing on it can still finish the
// chain. Its memory must outlive such readers, which the RCU release in group_put sees to.
void hash_remove(in_device* d, inet4_mc_group* im) {
    if (!d->mc_hash) return;
    for (inet4_mc_group** p = &d->mc_hash[hash_chain(im->multiaddr)]; *p; p = &(*p)->next_hash) {
        if (*p == im) {
            *p = im->next_hash;
            return;
        }
    }
}

// Needs an RCU read section. Once a table exists it holds each group on the list, so a miss there
// is the answer and the list isn't searched again.
inet4_mc_group* find_group_rcu(in_device* d, u32 addr) {
    inet4_mc_group** table = rcu_dereference(d->mc_hash);
    if (table) {
        for (inet4_mc_group* im = rcu_dereference(table[hash_chain(addr)]); im; im = rcu_dereference(im->next_hash))
            if (im->multiaddr == addr) return im;
        return nullptr;
    }
    for (inet4_mc_group* im = rcu_dereference(d->mc_list); im; im = rcu_dereference(im->next))
        if (im->multiaddr == addr) return im;
    return nullptr;
}

// ---- sending ----

// A packet with the 24-byte IP header of IGMP messages (router alert,
// TTL 1, TOS 0xC0, don't fragment) towards dst through the device; null
// when it cannot be routed or allocated. body: the IGMP bytes to come.
skbuff* igmp_packet_begin(in_device* d, u32 dst, unsigned size, u32* src, bool v3) {
    net* ns = dev_ns(d);
    net_device* dev = d->dev;
    ip_flow_key fl = {};
    fl.oif = dev->ifindex;
    fl.iif = 1;
    fl.daddr = dst;
    fl.proto = IPPROTO_IGMP;
    fl.tos = 0;
    rtable* rt = ip_route_output_lookup(ns, &fl, nullptr);
    if (IS_ERR(rt)) return nullptr;
    // Rounds the link header space down to a multiple of 16 and adds 16, which leaves at least
    // what the device asked for: 14 bytes become 16, and 18 become 32.
    unsigned hlen = ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
    skbuff* skb = nullptr;
    // Version 3 reports ask for a buffer of a whole MTU and settle for less under memory pressure.
    // From 1500 the attempts are 1500, 750 and 375 bytes; the next half, 187, is below 256, so the
    // loop ends with null. Older reports are small and get one attempt.
    for (unsigned want = size;; want >>= 1) {
        skb = skb_alloc(hlen + want + 16, GFP_ATOMIC);
        if (skb || !v3 || (want >> 1) < 256) break;
    }
    if (!skb) {
        ip_rt_put(rt);
        return nullptr;
    }
    skb->priority = 7;
    // From here the packet owns the route reference, which is why the failure path above releases
    // it by hand and later code doesn't.
    skb_dst_set(skb, &rt->dst);
    skb_reserve_head(skb, hlen);
    skb_reset_network_header(skb);
    iphdr* iph = (iphdr*)skb_put(skb, 24);
    memset(iph, 0, 24);
    // Version 4 with a header of 6 words: the 20 basic bytes plus the 4-byte router alert option
    // written below. The option's last two bytes stay zero from the memset.
    iph->ihl_version = 0x46;
    iph->tos = 0xc0;
    iph->frag_off = IP_DF;
    iph->ttl = 1;
    iph->protocol = IPPROTO_IGMP;
    iph->daddr = dst;
    u32 saddr = fl.saddr;
    if (v3 && saddr) {
        // Version 3 reports leave from one of the device's own addresses, or 0.
        bool own = false;
        for (inet4_address* ifa = d->ifa_list; ifa; ifa = ifa->ifa_next) own |= ifa->ifa_local == saddr;
        if (!own) saddr = 0;
    }
    iph->saddr = saddr;
    ip_header_id_set(ns, skb, nullptr, 1);
    u8* ra = (u8*)(iph + 1);
    ra[0] = 0x94;
    ra[1] = 4;
    skb->trans_offset = (u16)(skb->net_offset + 24);
    if (src) *src = saddr;
    return skb;
}

// Finishes the packet and gives it up; the caller must not touch it afterwards. The checksum runs
// from the transport offset to the end of the data, so the IGMP bytes, record count included, have
// to be final before this call, and the checksum field has to be zero while summing.
void igmp_packet_send(net* ns, skbuff* skb) {
    u8* body = skb_transport_header(skb);
    unsigned len = (unsigned)(skb->data + skb->len - body);
    body[2] = body[3] = 0;
    u16 c = csum_fold(csum_partial(body, (int)len, 0));
    memcpy(body + 2, &c, 2);
    ip_local_send(ns, nullptr, skb);
}

// A version 1 or 2 report, or a leave.
void igmp_report_send(in_device* d, inet4_mc_group* im, int type) {
    net* ns = dev_ns(d);
    if (group_unreported(ns, im->multiaddr) && im->multiaddr != nh(ALLHOSTS)) return;
    // A report goes to the group itself, where other members hear it and can drop their own (see
    // heard_report). A leave concerns routers alone, so it goes to 224.0.0.2.
    u32 dst = type == IGMP_HOST_LEAVE_MESSAGE ? nh(ALLROUTERS) : im->multiaddr;
    skbuff* skb = igmp_packet_begin(d, dst, 24 + 8, nullptr, false);
    if (!skb) return;
    u8* m = (u8*)skb_put(skb, 8);
    m[0] = (u8)type;
    m[1] = 0;
    memcpy(m + 4, &im->multiaddr, 4);
    igmp_packet_send(ns, skb);
}

// ---- version 3 reports ----

struct v3_packet {
    // State of a report in progress, carried from group to group so that records of several groups
    // share a packet. A null skb means that no packet is open; the next record opens one. The
    // record count is kept here and goes into the packet when it is sent.
    in_device* d;
    skbuff* skb;
    u8* grec;  // the record being written, or null
    unsigned ngrec;
};

// Bytes that can still be appended, bounded both by the MTU and by the buffer, which may be
// smaller after a reduced allocation. With MTU 1500 and a full buffer, a packet with just its
// headers has used 24 + 8 bytes, leaving 1468: one 8-byte record head and 365 sources. With no
// packet open the answer is the MTU itself.
unsigned packet_room(const v3_packet& p) {
    unsigned mtu = p.d->dev->mtu < 65535 ? p.d->dev->mtu : 65535;
    unsigned used = p.skb ? (unsigned)(p.skb->data + p.skb->len - skb_network_header(p.skb)) : 0;
    unsigned cap = p.skb ? (unsigned)(skb_tailroom(p.skb) + used) : mtu;
    if (cap > mtu) cap = mtu;
    return cap > used ? cap - used : 0;
}

// Closes the open packet, if there is one, by storing the record count in big-endian order ahead
// of the checksum. Clearing the state lets the same report continue in a fresh packet.
void igmpv3_packet_send(v3_packet& p) {
    if (!p.skb) return;
    u8* body = skb_transport_header(p.skb);
    body[6] = (u8)(p.ngrec >> 8);
    body[7] = (u8)p.ngrec;
    igmp_packet_send(dev_ns(p.d), p.skb);
    p.skb = nullptr;
    p.grec = nullptr;
    p.ngrec = 0;
}

// Overwrites p.skb, so a packet that is still open has to be sent before this is called. On
// failure p.skb is null and the caller gives the record up.
bool igmpv3_packet_new(v3_packet& p) {
    unsigned mtu = p.d->dev->mtu < 65535 ? p.d->dev->mtu : 65535;
    p.skb = igmp_packet_begin(p.d, nh(ALLV3ROUTERS), mtu, nullptr, true);
    if (!p.skb) return false;
    u8* h = (u8*)skb_put(p.skb, 8);
    memset(h, 0, 8);
    h[0] = IGMPV3_HOST_MEMBERSHIP_REPORT;
    p.grec = nullptr;
    p.ngrec = 0;
    return true;
}

// Opens a packet if none is open, then appends a record head with a source count of 0. The count
// grows through record_count_add as addresses follow, so a record cut short is still consistent.
// Room for the 8 bytes isn't measured here.
u8* igmpv3_record_head(v3_packet& p, inet4_mc_group* im, int type) {
    if (!p.skb && !igmpv3_packet_new(p)) return nullptr;
    u8* r = (u8*)skb_put(p.skb, 8);
    r[0] = (u8)type;
    r[1] = 0;
    r[2] = r[3] = 0;
    memcpy(r + 4, &im->multiaddr, 4);
    p.grec = r;
    p.ngrec++;
    return r;
}

void record_count_add(u8* r, unsigned n) {
    unsigned c = (unsigned)(r[2] << 8 | r[3]) + n;
    r[2] = (u8)(c >> 8);
    r[3] = (u8)c;
}

// Decides whether a source belongs in a record of the given type. gdeleted says that the group is
// a tombstone, sdeleted that the source comes from a tombstone list. In exclude mode a source
// counts as blocked only if each excluding member blocks it and no member includes it: with two
// excluding members and one of them blocking S, the counts are 1 and 2, so S isn't listed.
bool igmpv3_source_in_record(int type, const inet4_mc_group* im, bool gdeleted, bool sdeleted, const inet4_mc_source* s) {
    switch (type) {
    case IGMPV3_MODE_IS_INCLUDE:
    case IGMPV3_MODE_IS_EXCLUDE:
        if (gdeleted || sdeleted) return false;
        // For a query that named sources, the answer is limited to those that heard_query marked.
        if (im->gsquery && !s->gsresp) return false;
        if (im->sfmode == MCAST_INCLUDE) return true;
        if (s->count[MCAST_INCLUDE]) return type == IGMPV3_MODE_IS_INCLUDE;
        return im->sfcount[MCAST_EXCLUDE] == s->count[MCAST_EXCLUDE];
    case IGMPV3_CHANGE_TO_INCLUDE:
        if (gdeleted || sdeleted) return false;
        return s->count[MCAST_INCLUDE] != 0;
    case IGMPV3_CHANGE_TO_EXCLUDE:
        if (gdeleted || sdeleted) return false;
        if (!im->sfcount[MCAST_EXCLUDE] || s->count[MCAST_INCLUDE]) return false;
        return im->sfcount[MCAST_EXCLUDE] == s->count[MCAST_EXCLUDE];
    case IGMPV3_ALLOW_NEW_SOURCES:
        if (gdeleted || !s->crcount) return false;
        // A source gets newly allowed in two ways: it joined the list of an include filter (live
        // entry), or it left the list of an exclude filter (tombstone). The exclusive or picks
        // exactly these two. Blocking is the mirror image, below.
        return (im->sfmode == MCAST_INCLUDE) ^ sdeleted;
    case IGMPV3_BLOCK_OLD_SOURCES:
        if (im->sfmode == MCAST_INCLUDE) return gdeleted || (s->crcount && sdeleted);
        return s->crcount && !gdeleted && !sdeleted;
    }
    return false;
}

// Writes one record of the group into the packet chain.
void igmpv3_record_add(v3_packet& p, inet4_mc_group* im, int type, bool gdeleted, bool sdeleted) {
    net* ns = dev_ns(p.d);
    if (im->multiaddr == nh(ALLHOSTS) || group_unreported(ns, im->multiaddr)) return;
    // 68 bytes is the smallest MTU that IPv4 permits; no record is built for less.
    if (p.d->dev->mtu < 68) return;
    bool is_query = type == IGMPV3_MODE_IS_INCLUDE || type == IGMPV3_MODE_IS_EXCLUDE;
    // An exclude list has to be read as one: a router that got it in two records would take the
    // second as a replacement for the first. Such records are kept to one packet, while the other
    // types may be split.
    bool whole = type == IGMPV3_MODE_IS_EXCLUDE || type == IGMPV3_CHANGE_TO_EXCLUDE;
    bool change = type == IGMPV3_ALLOW_NEW_SOURCES || type == IGMPV3_BLOCK_OLD_SOURCES;
    inet4_mc_source** head = sdeleted ? &im->tomb : &im->sources;
    // Whether a filter mode report is pending. For a tombstone of an exclude group that is its
    // leave, reported as a change to include; for a live group it is a nonzero crcount. This is
    // read before the caller counts crcount down, so the order in igmpv3_change_report_send
    // matters.
    bool mode_change = gdeleted ? im->sfmode == MCAST_EXCLUDE : im->crcount != 0;
    unsigned selected = 0;
    for (inet4_mc_source* s = *head; s; s = s->next)
        if (igmpv3_source_in_record(type, im, gdeleted, sdeleted, s)) selected++;
    // Starts a fresh packet for an exclude record that wouldn't fit behind the earlier ones. With
    // 10 sources it needs 48 bytes, so 40 bytes of room send the packet off first.
    if (whole && p.skb && p.ngrec && packet_room(p) < 8 + 4 * selected) igmpv3_packet_send(p);
    u8* rec = nullptr;
    bool first = true;
    unsigned written = 0;
    inet4_mc_source** link = head;
    for (inet4_mc_source* s = *link; s; s = *link) {
        if (!igmpv3_source_in_record(type, im, gdeleted, sdeleted, s)) {
            link = &s->next;
            continue;
        }
        // The mode record already tells routers the complete list, so the separate allow and block
        // records are held back. Their retransmission counts still go down, as if they had been
        // sent.
        if (change && s->crcount && mode_change) {
            // No source-list records while the filter mode changes.
            s->crcount--;
            link = &s->next;
            continue;
        }
        // The first source of a record needs 12 bytes, 8 for the head and 4 for the address; later
        // ones need 4.
        if (!p.skb || packet_room(p) < (first ? 12u : 4u)) {
            if (whole && !first) break;  // the rest does not fit: left out
            if (rec) igmpv3_packet_send(p);
            if (!p.skb && !igmpv3_packet_new(p)) return;
            first = true;
        }
        if (first) {
            rec = igmpv3_record_head(p, im, type);
            if (!rec) return;
            first = false;
        }
        u8* a = (u8*)skb_put(p.skb, 4);
        memcpy(a, &s->addr, 4);
        record_count_add(rec, 1);
        written++;
        if (is_query) s->gsresp = 0;
        // One transmission of this source's change is used up. A deleted source exists just to be
        // reported, so it is unlinked and freed when its count reaches 0; a live one stays in the
        // filter.
        if (change && s->crcount) {
            s->crcount--;
            if ((sdeleted || gdeleted) && !s->crcount) {
                *link = s->next;
                kfree_rcu(s, rcu);
                continue;
            }
        }
        link = &s->next;
    }
    // An empty allow or block record says nothing and is left out. An empty mode record does carry
    // meaning: exclude with no sources is an any-source join, and a change to include with no
    // sources is a leave. Those are written as a bare head.
    if (!written) {
        bool header_only = is_query || ((type == IGMPV3_CHANGE_TO_INCLUDE || type == IGMPV3_CHANGE_TO_EXCLUDE) &&
                                        im->crcount);
        if (!header_only) return;
        if (p.skb && packet_room(p) < 8) igmpv3_packet_send(p);
        igmpv3_record_head(p, im, type);
    }
    if (is_query) im->gsquery = 0;
}

// A current-state report: for one group, or all reported groups.
void igmpv3_report_send(in_device* d, inet4_mc_group* only) {
    // Records of successive groups collect in one packet, which goes out after the walk or when it
    // is full. The caller must not hold the lock of a group, since it is taken here around each
    // record.
    v3_packet p = {d, nullptr, nullptr, 0};
    rcu_read_lock();
    for (inet4_mc_group* im = rcu_dereference(d->mc_list); im; im = rcu_dereference(im->next)) {
        if (only && im != only) continue;
        if (!only && group_unreported(dev_ns(d), im->multiaddr)) continue;
        spin_lock_bh(&im->lock);
        // The mode is taken from the exclude count, not from a stored mode: a single excluding
        // member makes the group's state exclude.
        igmpv3_record_add(p, im, im->sfcount[MCAST_EXCLUDE] ? IGMPV3_MODE_IS_EXCLUDE : IGMPV3_MODE_IS_INCLUDE, false,
                      false);
        spin_unlock_bh(&im->lock);
    }
    rcu_read_unlock();
    igmpv3_packet_send(p);
}

// Frees sources whose change reports are all sent.
void sources_prune(inet4_mc_source** head) {
    for (inet4_mc_source** link = head; *link;) {
        inet4_mc_source* s = *link;
        if (!s->crcount) {
            *link = s->next;
            kfree_rcu(s, rcu);
        } else {
            link = &s->next;
        }
    }
}

// A state-change report for the whole device.
void igmpv3_change_report_send(in_device* d) {
    // Sends one round of pending changes and counts each of them down by one. Tombstones come
    // first, then the live groups. The tombstone lock is dropped before a group lock is taken;
    // nowhere here are the two held together.
    igmp_dev_state* s = st(d);
    v3_packet p = {d, nullptr, nullptr, 0};
    spin_lock_bh(&s->tomb_lock);
    for (inet4_mc_group** link = &s->tomb; *link;) {
        inet4_mc_group* im = *link;
        // A deleted include group is given up by blocking its sources. A deleted exclude group is
        // given up by one change to include with an empty list.
        if (im->sfmode == MCAST_INCLUDE) {
            igmpv3_record_add(p, im, IGMPV3_BLOCK_OLD_SOURCES, true, false);
            igmpv3_record_add(p, im, IGMPV3_BLOCK_OLD_SOURCES, true, true);
        }
        if (im->crcount) {
            if (im->sfmode == MCAST_EXCLUDE) igmpv3_record_add(p, im, IGMPV3_CHANGE_TO_INCLUDE, true, false);
            if (!--im->crcount) {
                sources_prune(&im->sources);
                sources_prune(&im->tomb);
            }
        }
        // A tombstone goes when it has no mode report and no source left to send. It was never on
        // the RCU-walked group list, so it is freed at once, still under the lock that guards the
        // tombstone list.
        if (!im->crcount && !im->sources && !im->tomb) {
            *link = im->next;
            in_device_put(im->interface);
            kfree(im);
        } else {
            link = &im->next;
        }
    }
    spin_unlock_bh(&s->tomb_lock);
    rcu_read_lock();
    for (inet4_mc_group* im = rcu_dereference(d->mc_list); im; im = rcu_dereference(im->next)) {
        spin_lock_bh(&im->lock);
        // Live entries are additions to the current filter and tombstones are removals from it.
        // What this means to a router depends on the mode, so igmpv3_source_in_record turns each
        // list into allow or block; the calls for which nothing is selected write nothing.
        if (im->sfcount[MCAST_EXCLUDE]) {
            igmpv3_record_add(p, im, IGMPV3_BLOCK_OLD_SOURCES, false, false);
            igmpv3_record_add(p, im, IGMPV3_ALLOW_NEW_SOURCES, false, false);
            igmpv3_record_add(p, im, IGMPV3_BLOCK_OLD_SOURCES, false, true);
            igmpv3_record_add(p, im, IGMPV3_ALLOW_NEW_SOURCES, false, true);
        } else {
            igmpv3_record_add(p, im, IGMPV3_ALLOW_NEW_SOURCES, false, false);
            igmpv3_record_add(p, im, IGMPV3_BLOCK_OLD_SOURCES, false, false);
            igmpv3_record_add(p, im, IGMPV3_ALLOW_NEW_SOURCES, false, true);
            igmpv3_record_add(p, im, IGMPV3_BLOCK_OLD_SOURCES, false, true);
        }
        if (im->crcount) {
            igmpv3_record_add(p, im, im->sfmode == MCAST_EXCLUDE ? IGMPV3_CHANGE_TO_EXCLUDE : IGMPV3_CHANGE_TO_INCLUDE,
                          false, false);
            im->crcount--;
        }
        spin_unlock_bh(&im->lock);
    }
    rcu_read_unlock();
    igmpv3_packet_send(p);
}

// A report of the version in force for one group.
void report_in_force(in_device* d, inet4_mc_group* im) {
    int v = version_in_force(d);
    if (v == 3)
        igmpv3_report_send(d, im);
    else
        igmp_report_send(d, im, v == 2 ? IGMPV2_HOST_MEMBERSHIP_REPORT : IGMP_HOST_MEMBERSHIP_REPORT);
}

// ---- timers ----

void igmp_group_timer_start(inet4_mc_group* im, unsigned long max) {
    // Needs im->lock. A pending timer owns one reference on the group. It is taken before arming,
    // and if mod_timer reports that the timer was pending already, that arming has its own
    // reference and the extra one is returned. The delay is at least 2 ticks.
    unsigned long delay = random_below(max);
    im->tm_running = 1;
    group_hold(im);
    if (mod_timer(&im->timer, jiffies + delay + 2)) group_put(im);
}

// Cancels the pending report along with the remaining unsolicited ones. The timer's reference is
// returned only if the timer was still pending; otherwise the handler has it and returns it
// itself. This also clears reporter, so igmp_group_stop has to read that flag before calling.
void group_timer_stop(inet4_mc_group* im) {
    spin_lock_bh(&im->lock);
    im->unsolicit_count = 0;
    if (timer_delete(&im->timer)) group_put(im);
    im->tm_running = 0;
    im->reporter = 0;
    spin_unlock_bh(&im->lock);
}

// Restarts the group timer for a query's maximum delay unless it expires sooner.
void group_timer_reset(inet4_mc_group* im, unsigned long max) {
    spin_lock_bh(&im->lock);
    im->unsolicit_count = 0;
    // The signed difference keeps the comparison right when jiffies wraps. A report due sooner
    // already meets the query's deadline, so it stays.
    if (timer_pending(&im->timer) && (long)(im->timer.expires - jiffies) < (long)max) {
        spin_unlock_bh(&im->lock);
        return;
    }
    if (timer_delete(&im->timer)) group_put(im);
    igmp_group_timer_start(im, max);
    spin_unlock_bh(&im->lock);
}

// With a robustness of 2 an unsolicited join is reported twice: the first expiry lowers the count
// to 1 and arms the timer again, the second lowers it to 0 and doesn't. A timer started by a query
// has a count of 0 and fires once.
void igmp_group_timer_expire(wheel_timer* t) {
    inet4_mc_group* im = container_of(t, inet4_mc_group, timer);
    in_device* d = im->interface;
    spin_lock(&im->lock);
    im->tm_running = 0;
    if (im->unsolicit_count && --im->unsolicit_count) igmp_group_timer_start(im, unsolicited_interval(d));
    // Remembers that this host was the last to report the group, which is what entitles it to send
    // a version 2 leave.
    im->reporter = 1;
    spin_unlock(&im->lock);
    // The lock has to be released first, because the version 3 path takes it again. The reference
    // held for this expiry keeps the group alive until the put below.
    report_in_force(d, im);
    group_put(im);
}

// The same reference scheme as for the group timers, with the pending timer holding the device
// instead of a group.
void igmp_change_timer_start(in_device* d, unsigned long max) {
    refcount_inc(&d->refcnt);
    if (mod_timer(&st(d)->ifc_timer, jiffies + 2 + random_below(max))) in_device_put(d);
}

// Begins a round of change reports, or restarts it with a full count if one is under way. The
// bound of 1 makes the random part 0, so the first report leaves after 2 ticks. Versions 1 and 2
// have no change reports and return at once.
void igmp_change_event(in_device* d) {
    if (version_in_force(d) < 3) return;
    st(d)->mr_ifc_count = robustness(d);
    igmp_change_timer_start(d, 1);
}

void igmp_change_timer_expire(wheel_timer* t) {
    igmp_dev_state* s = container_of(t, igmp_dev_state, ifc_timer);
    in_device* d = s->idev;
    igmpv3_change_report_send(d);
    u32 c = __atomic_load_n(&s->mr_ifc_count, __ATOMIC_RELAXED);
    // Lowers the count without going below 0, retrying if a new change or an old querier rewrote
    // it meanwhile. c ends as the value before the decrement, so from 2 the timer is armed again
    // at 2 and at 1, and the expiry that finds 0 is the last.
    while (c && !__atomic_compare_exchange_n(&s->mr_ifc_count, &c, c - 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
    }
    if (c) igmp_change_timer_start(d, unsolicited_interval(d));
    in_device_put(d);
}

void igmp_query_timer_expire(wheel_timer* t) {
    igmp_dev_state* s = container_of(t, igmp_dev_state, gq_timer);
    in_device* d = s->idev;
    // Cleared before the report is built, so a general query that arrives in the meantime can arm
    // the timer afresh.
    s->mr_gq_running = 0;
    igmpv3_report_send(d, nullptr);
    in_device_put(d);
}

// ---- the device source filter ----

bool source_reported(const inet4_mc_group* im, const inet4_mc_source* s) {
    // The group's combined view of a source. In exclude mode true means blocked: each excluding
    // member lists it and none includes it. In include mode true means that at least one member
    // asked for it.
    if (im->sfmode == MCAST_EXCLUDE)
        return im->sfcount[MCAST_EXCLUDE] == s->count[MCAST_EXCLUDE] && !s->count[MCAST_INCLUDE];
    return s->count[MCAST_INCLUDE] != 0;
}

// Compares each source with the oldin mark made by sources_mark_old earlier in the same lock hold,
// and queues the differences. Example: one member excludes S, then an any-source member joins. The
// exclude counts go from 1 of 1 to 1 of 2, S is no longer blocked, and a tombstone of it makes the
// next report allow S.
int inet_mc_src_set_state(inet4_mc_group* im) {
    in_device* d = im->interface;
    u8 qrv = st(d)->mr_qrv;
    int changes = 0;
    for (inet4_mc_source* s = im->sources; s; s = s->next) {
        bool now = source_reported(im, s);
        if (now == (bool)s->oldin) continue;
        changes++;
        if (now) {
            // The source is back in the reported filter, so an unsent removal of the same address
            // would contradict it and is deleted.
            for (inet4_mc_source** link = &im->tomb; *link; link = &(*link)->next) {
                if ((*link)->addr == s->addr) {
                    inet4_mc_source* dead = *link;
                    *link = dead->next;
                    kfree_rcu(dead, rcu);
                    break;
                }
            }
            s->crcount = qrv;
        } else {
            s->crcount = 0;
            // The source itself stays, because some member still refers to it; the tombstone is a
            // copy that exists for the report. If no memory is available the filter is still right
            // and just this report is lost.
            inet4_mc_source* t = im->tomb;
            while (t && t->addr != s->addr) t = t->next;
            if (!t) {
                t = (inet4_mc_source*)kmalloc(sizeof(*t), GFP_ATOMIC);
                if (!t) continue;
                *t = *s;
                t->next = im->tomb;
                im->tomb = t;
            }
            t->crcount = qrv;
        }
    }
    return changes;
}

void sources_mark_old(inet4_mc_group* im) {
    for (inet4_mc_source* s = im->sources; s; s = s->next) s->oldin = source_reported(im, s);
}

// The mode follows the exclude count; a switch starts a mode-change report.
bool mode_follow(inet4_mc_group* im) {
    // One excluding member outweighs the including ones. With neither kind left the mode stays as
    // it was, so that a group on its way out is reported in the mode routers know. Pending source
    // changes are cleared on a switch, since the mode record carries the list.
    in_device* d = im->interface;
    unsigned want = im->sfcount[MCAST_EXCLUDE] ? MCAST_EXCLUDE : im->sfcount[MCAST_INCLUDE] ? MCAST_INCLUDE : im->sfmode;
    if (want == im->sfmode) return false;
    im->sfmode = want;
    im->crcount = robustness(d);
    st(d)->mr_ifc_count = im->crcount;
    for (inet4_mc_source* s = im->sources; s; s = s->next) s->crcount = 0;
    return true;
}

// Drops one count of a source; true when the source record went away
// into the tombstone list (a changed record).
bool source_del1(inet4_mc_group* im, unsigned mode, u32 addr) {
    // Needs im->lock. The record stays while either count is nonzero. When it goes, routers have
    // to hear of it only if it was part of the reported filter, so it is then moved to the
    // tombstones rather than freed, and the true result tells the caller to start a report.
    inet4_mc_source** link = &im->sources;
    while (*link && (*link)->addr != addr) link = &(*link)->next;
    inet4_mc_source* s = *link;
    if (!s || !s->count[mode]) return false;
    if (!--s->count[mode]) ip_route_mcast_change(im->interface);
    if (s->count[MCAST_EXCLUDE] || s->count[MCAST_INCLUDE]) return false;
    *link = s->next;
    in_device* d = im->interface;
    if (s->oldin && version_in_force(d) == 3) {
        s->crcount = robustness(d);
        s->next = im->tomb;
        im->tomb = s;
        return true;
    }
    kfree_rcu(s, rcu);
    return false;
}

// A plain walk that relies on the RTNL lock, which keeps the list from changing.
inet4_mc_group* find_group_rtnl(in_device* d, u32 addr) {
    for (inet4_mc_group* im = d->mc_list; im; im = im->next)
        if (im->multiaddr == addr) return im;
    return nullptr;
}

// With delta set, only the sources change and the member stays; without it, a member of that mode
// leaves as well and sfcount goes down. The old state must be marked before any count moves, or
// the comparison in inet_mc_src_set_state would see no difference.
void inet_mc_src_del(in_device* d, u32 addr, unsigned mode, unsigned count, const u32* srcs, bool delta) {
    if (!d) return;
    inet4_mc_group* im = find_group_rtnl(d, addr);
    if (!im) return;
    spin_lock_bh(&im->lock);
    sources_mark_old(im);
    if (!delta) {
        if (!im->sfcount[mode]) {
            spin_unlock_bh(&im->lock);
            return;
        }
        im->sfcount[mode]--;
    }
    bool changerec = false;
    // The operator doesn't short-circuit, so each address is removed even after one has already
    // reported a change.
    for (unsigned i = 0; i < count; i++) changerec |= source_del1(im, mode, srcs[i]);
    bool event;
    // When the last excluding member leaves and including ones remain, the group switches to
    // include and the mode record covers the sources. In the other cases the differences are
    // reported source by source.
    if (im->sfmode == MCAST_EXCLUDE && !im->sfcount[MCAST_EXCLUDE] && im->sfcount[MCAST_INCLUDE])
        event = mode_follow(im);
    else
        event = inet_mc_src_set_state(im) || changerec;
    spin_unlock_bh(&im->lock);
    if (event) igmp_change_event(d);
}

// Counterpart of inet_mc_src_del, with the same meaning of delta. It is all or nothing: if a
// source record can't be allocated, the counts already raised and sfcount are put back and
// -ENOBUFS is returned.
int inet_mc_src_add(in_device* d, u32 addr, unsigned mode, unsigned count, const u32* srcs, bool delta) {
    if (!d) return -ENODEV;
    inet4_mc_group* im = find_group_rtnl(d, addr);
    if (!im) return -ESRCH;
    spin_lock_bh(&im->lock);
    sources_mark_old(im);
    if (!delta) im->sfcount[mode]++;
    unsigned i = 0;
    for (; i < count; i++) {
        inet4_mc_source** link = &im->sources;
        while (*link && (*link)->addr != srcs[i]) link = &(*link)->next;
        if (!*link) {
            auto* s = (inet4_mc_source*)kzalloc(sizeof(inet4_mc_source), GFP_ATOMIC);
            if (!s) break;
            s->addr = srcs[i];
            *link = s;
        }
        // The route code is told only when the first member of this mode takes up the source;
        // source_del1 does the same when the last one lets go.
        if (++(*link)->count[mode] == 1) ip_route_mcast_change(d);
    }
    if (i < count) {
        if (!delta) im->sfcount[mode]--;
        for (unsigned j = 0; j < i; j++) source_del1(im, mode, srcs[j]);
        spin_unlock_bh(&im->lock);
        return -ENOBUFS;
    }
    // If the mode switched, the source comparison is skipped, because the mode report already
    // lists the complete filter.
    bool event = mode_follow(im) || inet_mc_src_set_state(im);
    spin_unlock_bh(&im->lock);
    if (event) igmp_change_event(d);
    return 0;
}

void clear_sources(inet4_mc_group* im) {
    spin_lock_bh(&im->lock);
    sources_free(im->tomb);
    im->tomb = nullptr;
    sources_free(im->sources);
    im->sources = nullptr;
    im->sfcount[MCAST_INCLUDE] = 0;
    im->sfcount[MCAST_EXCLUDE] = 1;
    spin_unlock_bh(&im->lock);
}

// ---- tombstones of deleted groups ----

void tomb_add(in_device* d, inet4_mc_group* im) {
    auto* t = (inet4_mc_group*)kzalloc(sizeof(inet4_mc_group), GFP_KERNEL);
    if (!t) return;
    spin_lock_init(&t->lock);
    t->interface = im->interface;
    refcount_inc(&d->refcnt);
    t->multiaddr = im->multiaddr;
    t->crcount = robustness(d);
    t->sfmode = im->sfmode;
    // Include sources are moved here because each has to be blocked by name, so this has to come
    // before clear_sources. An exclude group's sources stay behind: its leave is a single empty
    // mode record.
    if (t->sfmode == MCAST_INCLUDE) {
        spin_lock_bh(&im->lock);
        t->tomb = im->tomb;
        t->sources = im->sources;
        im->tomb = im->sources = nullptr;
        for (inet4_mc_source* s = t->sources; s; s = s->next) s->crcount = t->crcount;
        spin_unlock_bh(&im->lock);
    }
    spin_lock_bh(&st(d)->tomb_lock);
    t->next = st(d)->tomb;
    st(d)->tomb = t;
    spin_unlock_bh(&st(d)->tomb_lock);
}

// Takes back a deleted group's tombstone when the group comes back.
void tomb_restore(in_device* d, inet4_mc_group* im) {
    igmp_dev_state* s = st(d);
    spin_lock_bh(&s->tomb_lock);
    inet4_mc_group* t = nullptr;
    // The tombstone is unlinked under its own lock and then belongs to this function alone, so its
    // lists can be handled under the group lock without holding both.
    for (inet4_mc_group** link = &s->tomb; *link; link = &(*link)->next) {
        if ((*link)->multiaddr == im->multiaddr) {
            t = *link;
            *link = t->next;
            break;
        }
    }
    spin_unlock_bh(&s->tomb_lock);
    spin_lock_bh(&im->lock);
    if (t) {
        im->crcount = robustness(d);
        // Swapping hands the saved sources back to the group and leaves the group's previous lists
        // in the tombstone, where the frees below dispose of them. Each restored source is marked
        // to be reported again.
        if (im->sfmode == MCAST_INCLUDE) {
            inet4_mc_source* a = im->tomb;
            im->tomb = t->tomb;
            t->tomb = a;
            a = im->sources;
            im->sources = t->sources;
            t->sources = a;
            for (inet4_mc_source* p = im->sources; p; p = p->next) p->crcount = im->crcount;
        }
        sources_free(t->sources);
        sources_free(t->tomb);
        in_device_put(t->interface);
        kfree(t);
    }
    spin_unlock_bh(&im->lock);
}

// Drops pending removals. The chain is detached under the lock and freed outside it; the source
// tombstones of the live groups follow. Used when an older querier makes change reports pointless
// and when the device state is destroyed.
void tombs_clear(in_device* d) {
    igmp_dev_state* s = st(d);
    spin_lock_bh(&s->tomb_lock);
    inet4_mc_group* t = s->tomb;
    s->tomb = nullptr;
    spin_unlock_bh(&s->tomb_lock);
    while (t) {
        inet4_mc_group* n = t->next;
        sources_free(t->sources);
        sources_free(t->tomb);
        in_device_put(t->interface);
        kfree(t);
        t = n;
    }
    rcu_read_lock();
    for (inet4_mc_group* im = rcu_dereference(d->mc_list); im; im = rcu_dereference(im->next)) {
        spin_lock_bh(&im->lock);
        sources_free(im->tomb);
        im->tomb = nullptr;
        spin_unlock_bh(&im->lock);
    }
    rcu_read_unlock();
}

// ---- starting and stopping groups ----

// The link-layer filter of a group: its link address by ARP's multicast
// mapping in the device's multicast list. Devices without a mapping (lo)
// take no entry.
void igmp_link_filter_add(inet4_mc_group* im) {
    if (im->loaded) return;
    net_device* dev = im->interface->dev;
    u8 ha[MAX_ADDR_LEN];
    if (!arp_multicast_hw_address(im->multiaddr, ha, dev, 0)) dev_mc_add(dev, ha);
    im->loaded = 1;
}

void igmp_link_filter_del(inet4_mc_group* im) {
    if (!im->loaded) return;
    net_device* dev = im->interface->dev;
    u8 ha[MAX_ADDR_LEN];
    if (!arp_multicast_hw_address(im->multiaddr, ha, dev, 0)) dev_mc_del(dev, ha);
    im->loaded = 0;
}

// Opens the link filter, then announces the group in the way of the version in force. Versions 1
// and 2 use the group's own timer; version 3 counts a mode change and uses the device's timer. An
// include group gets no mode report here, since its sources carry their own counts. Unreported
// groups and dying devices get just the filter.
void igmp_group_start(inet4_mc_group* im) {
    in_device* d = im->interface;
    net* ns = dev_ns(d);
    igmp_link_filter_add(im);
    if (group_unreported(ns, im->multiaddr) || d->dead) return;
    im->unsolicit_count = (u8)ns->inet.igmp_qrv;
    if (version_in_force(d) < 3) {
        spin_lock_bh(&im->lock);
        igmp_group_timer_start(im, 1);
        spin_unlock_bh(&im->lock);
        return;
    }
    if (im->sfmode == MCAST_EXCLUDE) im->crcount = robustness(d);
    igmp_change_event(d);
}

void igmp_group_stop(inet4_mc_group* im) {
    in_device* d = im->interface;
    igmp_link_filter_del(im);
    if (group_unreported(dev_ns(d), im->multiaddr)) return;
    // Saved now because stopping the timer clears it.
    bool reporter = im->reporter;
    group_timer_stop(im);
    if (d->dead) return;
    int v = version_in_force(d);
    // Version 1 has no leave message, so routers there find out by timeout. Version 2 sends one
    // only if this host reported last, since otherwise another member is known to exist. Version 3
    // leaves through a tombstone and a change report.
    if (v == 1) return;
    if (v == 2) {
        if (reporter) igmp_report_send(d, im, IGMP_HOST_LEAVE_MESSAGE);
        return;
    }
    tomb_add(d, im);
    igmp_change_event(d);
}

void inet_mc_notify(in_device* d, inet4_mc_group* im, int event) {
    net* ns = dev_ns(d);
    // 52 bytes are the message header (16), the address header (8), the multicast address
    // attribute (4 + 4) and the cache info attribute (4 + 16). inet_mc_fill must be kept in step
    // with this sum.
    skbuff* skb = nlmsg_new(52, GFP_ATOMIC);
    if (!skb) {
        rtnl_mark_group_error(ns, RTNLGRP_IPV4_MCADDR, -ENOBUFS);
        return;
    }
    int err = inet_mc_fill(skb, d->dev, im, event, 0, 0, 0);
    if (err < 0) {
        kfree_skb(skb);
        rtnl_mark_group_error(ns, RTNLGRP_IPV4_MCADDR, err);
        return;
    }
    rtnl_send_notification(skb, ns, 0, RTNLGRP_IPV4_MCADDR, nullptr, GFP_ATOMIC);
}

// ---- sockets ----

in_device* inet_mc_find_dev(net* ns, ip_mreqn* imr) {
    // Finds the device by index, else by local address, else by the route to the group. In the
    // last two cases the index found is written back into imr, and callers depend on that:
    // memberships are stored and matched by index.
    net_device* dev = nullptr;
    if (imr->imr_ifindex) {
        dev = __dev_get_by_index(ns, imr->imr_ifindex);
        return dev ? __in_dev_get_rtnl(dev) : nullptr;
    }
    if (imr->imr_address) {
        dev = __ip_dev_find(ns, imr->imr_address, false);
        if (!dev) return nullptr;
    } else {
        ip_flow_key fl = {};
        fl.daddr = imr->imr_multiaddr;
        fl.iif = 1;
        rtable* rt = ip_route_output_lookup(ns, &fl, nullptr);
        if (IS_ERR(rt)) return nullptr;
        dev = rt->dst.dev;
        ip_rt_put(rt);
    }
    in_device* d = __in_dev_get_rtnl(dev);
    if (d) imr->imr_ifindex = dev->ifindex;
    return d;
}

unsigned membership_size() { return sizeof(inet4_mc_membership); }

// Charges option memory to the socket and fails at the limit. Whoever charges must return the same
// size later, also when the allocation that follows fails.
bool omem_charge(struct sock* sk, unsigned size) {
    int limit = READ_ONCE(sock_net(sk)->core.sysctl_optmem_max);
    if ((int)size > limit || atomic_read(&sk->sk_omem_alloc) + (int)size > limit) return false;
    atomic_fetch_add((int)size, &sk->sk_omem_alloc);
    return true;
}
void omem_uncharge(struct sock* sk, unsigned size) { atomic_fetch_sub((int)size, &sk->sk_omem_alloc); }

// Sized by capacity, not by use: a list with room for 10 sources counts its head plus 40 bytes
// even if it holds one. sl_max therefore must not change after the charge.
unsigned sflist_size(unsigned max) { return sizeof(inet4_mc_sflist) + 4 * max; }

void sflist_free_rcu(struct sock* sk, inet4_mc_sflist* psl) {
    if (!psl) return;
    omem_uncharge(sk, sflist_size(psl->sl_max));
    kfree_rcu(psl, rcu);
}

// Removes one membership: its sources leave the device filter and the
// device group loses a user.
void membership_drop(struct sock* sk, inet4_mc_membership* iml, in_device* d) {
    // The caller has already unlinked the membership. The sources go before the group's user
    // count, since the last user takes the group away and nothing would be left to remove them
    // from. A null d means that the device is gone, and just the socket's memory is settled. Both
    // blocks are freed through RCU because inet_mc_source_allowed may be reading them.
    inet4_mc_sflist* psl = iml->sflist;
    if (psl) inet_mc_src_del(d, iml->multi.imr_multiaddr, iml->sfmode, psl->sl_count, psl->sl_addr, false);
    else inet_mc_src_del(d, iml->multi.imr_multiaddr, iml->sfmode, 0, nullptr, false);
    iml->sflist = nullptr;
    sflist_free_rcu(sk, psl);
    if (d) inet_mc_group_dec(d, iml->multi.imr_multiaddr);
    omem_uncharge(sk, membership_size());
    kfree_rcu(iml, rcu);
}

inet4_mc_membership* membership_of(struct sock* sk, u32 group, int ifindex) {
    for (inet4_mc_membership* i = inet_sk(sk)->mc_list; i; i = i->next)
        if (i->multi.imr_multiaddr == group && i->multi.imr_ifindex == ifindex) return i;
    return nullptr;
}

// ---- /proc/net/igmp and /proc/net/mcfilter ----

int igmp_proc_show(seq_file* m, void*) {
    net* ns = *(net**)m->sf_private;
    seq_printf(m, "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n");
    rtnl_lock();
    net_device* dev;
    for_each_netdev(ns, dev) {
        in_device* d = __in_dev_get_rtnl(dev);
        if (!d || !d->mc_state || !d->mc_list) continue;
        int v = version_in_force(d);
        seq_printf(m, "%d\t%-10s: %5d %7s\n", dev->ifindex, dev->name, d->mc_count, v == 1 ? "V1" : v == 2 ? "V2" : "V3");
        for (inet4_mc_group* im = d->mc_list; im; im = im->next) {
            long left = im->tm_running ? (long)(im->timer.expires - jiffies) : 0;
            if (left < 0) left = 0;
            // The time left is shown in tenths of the tick value: 2500 remaining jiffies print as
            // 250 in hexadecimal.
            seq_printf(m, "\t\t\t\t%08X %5d %d:%08lX\t\t%d\n", hn(im->multiaddr), im->users, im->tm_running,
                       (unsigned long)left / 10, im->reporter);
        }
    }
    rtnl_unlock();
    return 0;
}

int mcfilter_proc_show(seq_file* m, void*) {
    net* ns = *(net**)m->sf_private;
    seq_printf(m, "Idx Device        MCA        SRC    INC    EXC\n");
    rtnl_lock();
    net_device* dev;
    for_each_netdev(ns, dev) {
        in_device* d = __in_dev_get_rtnl(dev);
        if (!d || !d->mc_state) continue;
        for (inet4_mc_group* im = d->mc_list; im; im = im->next) {
            spin_lock_bh(&im->lock);
            for (inet4_mc_source* s = im->sources; s; s = s->next)
                seq_printf(m, "%3d %6.6s 0x%08x 0x%08x %6lu %6lu\n", dev->ifindex, dev->name, hn(im->multiaddr),
                           hn(s->addr), s->count[MCAST_INCLUDE], s->count[MCAST_EXCLUDE]);
            spin_unlock_bh(&im->lock);
        }
    }
    rtnl_unlock();
    return 0;
}

// Makes the whole output a single record. Start yields a non-null token at position 0 alone, and
// next advances the position and ends the walk, so show runs once and does its own loop over the
// devices.
void* one_start(seq_file* m, s64* pos) { return *pos ? nullptr : m->sf_private; }
void* one_next(seq_file*, void*, s64* pos) {
    ++*pos;
    return nullptr;
}
void one_stop(seq_file*, void*) {}
const seq_ops igmp_seq_ops = {one_start, one_stop, one_next, igmp_proc_show};
const seq_ops mcfilter_seq_ops = {one_start, one_stop, one_next, mcfilter_proc_show};

int igmp_net_init(net* ns) {
    if (!proc_create_net_data("igmp", 0444, ns->proc_net, &igmp_seq_ops, sizeof(net*), nullptr)) return -ENOMEM;
    if (!proc_create_net_data("mcfilter", 0444, ns->proc_net, &mcfilter_seq_ops, sizeof(net*), nullptr)) {
        remove_proc_entry("igmp", ns->proc_net);
        return -ENOMEM;
    }
    // The last step of the setup; each failure removes what was created before it.
    int err = inet_ctl_sock_make(&ns->inet.mc_autojoin_sk, AF_INET, SOCK_DGRAM, 0, ns);
    if (err < 0) {
        pr_err("Failed to initialize the IGMP autojoin socket (err %d)\n", err);
        remove_proc_entry("mcfilter", ns->proc_net);
        remove_proc_entry("igmp", ns->proc_net);
        return err;
    }
    return 0;
}

void igmp_net_exit(net* ns) {
    remove_proc_entry("mcfilter", ns->proc_net);
    remove_proc_entry("igmp", ns->proc_net);
    if (ns->inet.mc_autojoin_sk) {
        if (ns->inet.mc_autojoin_sk->sk_socket) sock_release(ns->inet.mc_autojoin_sk->sk_socket);
        ns->inet.mc_autojoin_sk = nullptr;
    }
}

pernet_operations igmp_net_ops = {.init = igmp_net_init, .exit = igmp_net_exit};

// On a resend request the device's reported groups are announced right away, without random
// delays. Other events are ignored.
int igmp_device_event(notifier_entry*, unsigned long event, void* ptr) {
    if (event != NETDEV_RESEND_IGMP) return NOTIFY_DONE;
    net_device* dev = netdev_notifier_info_to_dev(ptr);
    in_device* d = __in_dev_get_rtnl(dev);
    if (!d || !d->mc_state) return NOTIFY_DONE;
    for (inet4_mc_group* im = d->mc_list; im; im = im->next)
        if (!group_unreported(dev_net(dev), im->multiaddr)) report_in_force(d, im);
    return NOTIFY_DONE;
}

notifier_entry igmp_notifier = {igmp_device_event, nullptr, 0};

int igmp_start() {
    if (register_pernet_subsys(&igmp_net_ops)) return -ENOMEM;
    register_netdevice_notifier(&igmp_notifier);
    return 0;
}

} // namespace

fs_initcall(igmp_start);

// ---- device groups ----

extern "C" int inet_mc_group_inc_mode(in_device* d, u32 addr, unsigned mode, unsigned gfp) {
    ASSERT_RTNL();
    for (inet4_mc_group* im = d->mc_list; im; im = im->next) {
        if (im->multiaddr == addr) {
            im->users++;
            // A second user of the group adds its mode without sources. That alone can change the
            // filter, for instance an any-source join turning an include group into exclude, so it
            // takes the same path as a source change.
            inet_mc_src_add(d, addr, mode, 0, nullptr, false);
            return 0;
        }
    }
    auto* im = (inet4_mc_group*)kzalloc(sizeof(inet4_mc_group), gfp);
    if (!im) return -ENOMEM;
    spin_lock_init(&im->lock);
    // The record keeps its device until group_free_rcu.
    refcount_inc(&d->refcnt);
    im->interface = d;
    im->multiaddr = addr;
    im->sfmode = mode;
    im->sfcount[mode] = 1;
    im->users = 1;
    refcount_set(&im->refcnt, 1);
    im->cstamp = im->tstamp = jiffies;
    timer_setup(&im->timer, igmp_group_timer_expire, 0);
    // The order matters. The record is complete before readers can see it; hash_add expects it on
    // the list and counted; and the old tombstone is taken back before the start, so that a leave
    // still pending can't follow the new join.
    im->next = d->mc_list;
    rcu_assign_pointer(d->mc_list, im);
    d->mc_count++;
    hash_add(d, im);
    tomb_restore(d, im);
    igmp_group_start(im);
    inet_mc_notify(d, im, RTM_NEWMULTICAST);
    if (!d->dead) ip_route_mcast_change(d);
    return 0;
}

extern "C" void inet_mc_group_inc(in_device* d, u32 addr) { inet_mc_group_inc_mode(d, addr, MCAST_EXCLUDE, GFP_KERNEL); }

extern "C" void inet_mc_group_dec(in_device* d, u32 addr) {
    ASSERT_RTNL();
    for (inet4_mc_group** link = &d->mc_list; *link; link = &(*link)->next) {
        inet4_mc_group* im = *link;
        if (im->multiaddr != addr) continue;
        // The last user is gone. The group is unlinked first so that lookups stop finding it, then
        // stopped, which may move its sources into a tombstone, and only then are the remaining
        // sources freed. The final put returns the list's reference.
        if (--im->users == 0) {
            hash_remove(d, im);
            *link = im->next;
            d->mc_count--;
            igmp_group_stop(im);
            inet_mc_notify(d, im, RTM_DELMULTICAST);
            clear_sources(im);
            if (!d->dead) ip_route_mcast_change(d);
            group_put(im);
        }
        return;
    }
}

// Needs an RCU read section for the lookup. For IGMP packets, or when no source is given, being a
// member of the group is enough.
extern "C" int ip_mc_member_test(in_device* d, u32 mc_addr, u32 src_addr, u8 proto) {
    if (!d) return 0;
    inet4_mc_group* im = find_group_rcu(d, mc_addr);
    if (!im) return 0;
    if (proto == IPPROTO_IGMP || !src_addr) return 1;
    spin_lock_bh(&im->lock);
    inet4_mc_source* s = im->sources;
    while (s && s->addr != src_addr) s = s->next;
    // A listed source is wanted if some member includes it or if not all excluding members block
    // it: blocked by 1 of 2, it is still delivered for the other one, and the per-socket filter
    // decides later. An unlisted source is wanted as soon as one member is in exclude mode.
    int joined = s ? (s->count[MCAST_INCLUDE] || s->count[MCAST_EXCLUDE] != im->sfcount[MCAST_EXCLUDE])
                   : im->sfcount[MCAST_EXCLUDE] != 0;
    spin_unlock_bh(&im->lock);
    return joined;
}

// ---- socket memberships ----

extern "C" int inet_mc_join_mode(struct sock* sk, const ip_mreqn* req, unsigned mode) {
    ASSERT_RTNL();
    net* ns = sock_net(sk);
    inet_sock* inet = inet_sk(sk);
    ip_mreqn imr = *req;
    if (!is_multicast(imr.imr_multiaddr)) return -EINVAL;
    in_device* d = inet_mc_find_dev(ns, &imr);
    if (!d) return -ENODEV;
    int count = 0;
    for (inet4_mc_membership* i = inet->mc_list; i; i = i->next) {
        // Compared after the device lookup, so a join by address and one by index of the same
        // device are recognised as duplicates.
        if (i->multi.imr_multiaddr == imr.imr_multiaddr && i->multi.imr_ifindex == imr.imr_ifindex) return -EADDRINUSE;
        count++;
    }
    if (count >= ns->inet.igmp_max_memberships || !omem_charge(sk, membership_size())) return -ENOBUFS;
    auto* iml = (inet4_mc_membership*)kzalloc(sizeof(inet4_mc_membership), GFP_KERNEL);
    if (!iml) {
        omem_uncharge(sk, membership_size());
        return -ENOBUFS;
    }
    iml->multi = imr;
    iml->sfmode = mode;
    iml->next = inet->mc_list;
    rcu_assign_pointer(inet->mc_list, iml);
    inet_mc_group_inc_mode(d, imr.imr_multiaddr, mode, GFP_KERNEL);
    return 0;
}

// Exclude mode with an empty list accepts all sources, which is the ordinary any-source join.
extern "C" int inet_mc_join(struct sock* sk, const ip_mreqn* imr) { return inet_mc_join_mode(sk, imr, MCAST_EXCLUDE); }

extern "C" int inet_mc_leave(struct sock* sk, ip_mreqn* imr) {
    ASSERT_RTNL();
    inet_sock* inet = inet_sk(sk);
    in_device* d = inet_mc_find_dev(sock_net(sk), imr);
    // If the caller named an index or an address, a missing device isn't fatal: the membership may
    // have outlived it and can still be removed, with d null.
    if (!d && !imr->imr_ifindex && !imr->imr_address) return -ENODEV;
    int ifindex = imr->imr_ifindex;
    for (inet4_mc_membership** link = &inet->mc_list; *link; link = &(*link)->next) {
        inet4_mc_membership* iml = *link;
        if (iml->multi.imr_multiaddr != imr->imr_multiaddr) continue;
        // An index, given or filled in by the lookup, decides alone. The address is compared only
        // when there is no index, and with neither the first membership of the group is taken.
        if (ifindex) {
            if (iml->multi.imr_ifindex != ifindex) continue;
        } else if (imr->imr_address && imr->imr_address != iml->multi.imr_address) {
            continue;
        }
        *link = iml->next;
        membership_drop(sk, iml, d);
        return 0;
    }
    return -EADDRNOTAVAIL;
}

extern "C" int inet_mc_source_change(int add, struct sock* sk, int omode, const ip_mreq_source* mreqs, int ifindex) {
    ASSERT_RTNL();
    if (!is_multicast(mreqs->imr_multiaddr)) return -EINVAL;
    ip_mreqn imr = {mreqs->imr_multiaddr, mreqs->imr_interface, ifindex};
    in_device* d = inet_mc_find_dev(sock_net(sk), &imr);
    if (!d) return -ENODEV;
    inet4_mc_membership* pmc = membership_of(sk, imr.imr_multiaddr, imr.imr_ifindex);
    if (!pmc) return -EINVAL;
    unsigned mode = (unsigned)omode;
    // Once a source list exists the mode is fixed, and a request for the other one fails. Without
    // a list the new mode is added before the old one is removed, so that the device group isn't
    // left without a mode in between.
    if (pmc->sflist) {
        if (pmc->sfmode != mode) return -EINVAL;
    } else if (pmc->sfmode != mode) {
        // A membership without sources switches mode.
        inet_mc_src_add(d, imr.imr_multiaddr, mode, 0, nullptr, false);
        inet_mc_src_del(d, imr.imr_multiaddr, pmc->sfmode, 0, nullptr, false);
        pmc->sfmode = mode;
    }
    inet4_mc_sflist* psl = pmc->sflist;
    u32 src = mreqs->imr_sourceaddr;
    if (!add) {
        if (!psl) return -EADDRNOTAVAIL;
        unsigned i = 0;
        while (i < psl->sl_count && psl->sl_addr[i] != src) i++;
        if (i == psl->sl_count) return -EADDRNOTAVAIL;
        // An include filter without sources accepts nothing, which is the same as not being a
        // member, so removing its last source leaves the group. An exclude filter may become empty
        // and stays.
        if (psl->sl_count == 1 && mode == MCAST_INCLUDE) return inet_mc_leave(sk, &imr);
        for (unsigned j = i + 1; j < psl->sl_count; j++) psl->sl_addr[j - 1] = psl->sl_addr[j];
        psl->sl_count--;
        inet_mc_src_del(d, imr.imr_multiaddr, mode, 1, &src, true);
        return 0;
    }
    if (psl && psl->sl_count >= (unsigned)sock_net(sk)->inet.igmp_max_msf) return -ENOBUFS;
    // Lists grow by 10 entries: 10, 20, 30 and so on. Old and new list are both charged for a
    // moment, so the limit has to allow for the two. The new one is published before the old one
    // goes to RCU.
    if (!psl || psl->sl_count == psl->sl_max) {
        unsigned count = (psl ? psl->sl_max : 0) + 10;
        if (!omem_charge(sk, sflist_size(count))) return -ENOBUFS;
        auto* n = (inet4_mc_sflist*)kzalloc(sflist_size(count), GFP_KERNEL);
        if (!n) {
            omem_uncharge(sk, sflist_size(count));
            return -ENOBUFS;
        }
        n->sl_max = count;
        if (psl) {
            n->sl_count = psl->sl_count;
            memcpy(n->sl_addr, psl->sl_addr, 4 * psl->sl_count);
        }
        rcu_assign_pointer(pmc->sflist, n);
        sflist_free_rcu(sk, psl);
        psl = n;
    }
    // An address already on the list is refused before anything is counted on the device, which
    // keeps one count per socket and source.
    for (unsigned i = 0; i < psl->sl_count; i++)
        if (psl->sl_addr[i] == src) return -EADDRNOTAVAIL;
    psl->sl_addr[psl->sl_count++] = src;
    inet_mc_src_add(d, imr.imr_multiaddr, mode, 1, &src, true);
    return 0;
}

extern "C" int inet_mc_filter_set(struct sock* sk, const ip_msfilter* msf, int ifindex) {
    ASSERT_RTNL();
    if (!is_multicast(msf->imsf_multiaddr) || (msf->imsf_fmode != MCAST_INCLUDE && msf->imsf_fmode != MCAST_EXCLUDE))
        return -EINVAL;
    ip_mreqn imr = {msf->imsf_multiaddr, msf->imsf_interface, ifindex};
    in_device* d = inet_mc_find_dev(sock_net(sk), &imr);
    if (!d) return -ENODEV;
    // Include with no sources means leaving, as in inet_mc_source_change.
    if (msf->imsf_fmode == MCAST_INCLUDE && !msf->imsf_numsrc) return inet_mc_leave(sk, &imr);
    inet4_mc_membership* pmc = membership_of(sk, imr.imr_multiaddr, imr.imr_ifindex);
    if (!pmc) return -EINVAL;
    inet4_mc_sflist* n = nullptr;
    if (msf->imsf_numsrc) {
        if (!omem_charge(sk, sflist_size(msf->imsf_numsrc))) return -ENOBUFS;
        n = (inet4_mc_sflist*)kzalloc(sflist_size(msf->imsf_numsrc), GFP_KERNEL);
        if (!n) {
            omem_uncharge(sk, sflist_size(msf->imsf_numsrc));
            return -ENOBUFS;
        }
        n->sl_max = n->sl_count = msf->imsf_numsrc;
        memcpy(n->sl_addr, msf->imsf_slist, 4 * msf->imsf_numsrc);
    }
    // The new filter is added before the old one is removed, so a failure leaves the old one
    // untouched. If a lone any-source member changes to include S, the add leaves the group in
    // exclude mode, since that count is still 1; the removal below brings it to 0 and switches the
    // mode, giving one change record that lists S.
    int err = inet_mc_src_add(d, imr.imr_multiaddr, msf->imsf_fmode, n ? n->sl_count : 0, n ? n->sl_addr : nullptr,
                              false);
    if (err) {
        sflist_free_rcu(sk, n);
        return err;
    }
    inet4_mc_sflist* old = pmc->sflist;
    inet_mc_src_del(d, imr.imr_multiaddr, pmc->sfmode, old ? old->sl_count : 0, old ? old->sl_addr : nullptr, false);
    rcu_assign_pointer(pmc->sflist, n);
    sflist_free_rcu(sk, old);
    pmc->sfmode = msf->imsf_fmode;
    return 0;
}

extern "C" int inet_mc_filter_get(struct sock* sk, ip_msfilter* msf, user_ptr<void> optval, user_ptr<int> optlen) {
    if (!is_multicast(msf->imsf_multiaddr)) return -EINVAL;
    ip_mreqn imr = {msf->imsf_multiaddr, msf->imsf_interface, 0};
    in_device* d = inet_mc_find_dev(sock_net(sk), &imr);
    if (!d) return -ENODEV;
    inet4_mc_membership* pmc = membership_of(sk, imr.imr_multiaddr, imr.imr_ifindex);
    if (!pmc) return -EADDRNOTAVAIL;
    inet4_mc_sflist* psl = pmc->sflist;
    unsigned count = psl ? psl->sl_count : 0;
    // Copies as many sources as the caller has room for but reports the full number. With 5
    // sources and room for 3, the count returned is 5 and the length is 16 + 12 = 28, so the
    // caller can see that it needs a larger buffer.
    unsigned copy = count < msf->imsf_numsrc ? count : msf->imsf_numsrc;
    msf->imsf_fmode = pmc->sfmode;
    msf->imsf_numsrc = count;
    int len = (int)(16 + 4 * copy);
    if (copy_to_user(optlen, &len, sizeof(len)) || copy_to_user(optval, msf, 16)) return -EFAULT;
    if (copy && copy_to_user(user_ptr_cast<u8>(optval) + 16, psl->sl_addr, 4 * copy)) return -EFAULT;
    return 0;
}

extern "C" int inet_mc_group_filter_get(struct sock* sk, void* gsf_in, user_ptr<void> optval, user_ptr<int> optlen) {
    // {interface index, pad, group record (128), mode, count, sources (128 each)}
    u8* gsf = (u8*)gsf_in;
    u16 family;
    memcpy(&family, gsf + 4, 2);
    u32 group;
    memcpy(&group, gsf + 8, 4);
    if (family != AF_INET || !is_multicast(group)) return -EINVAL;
    int ifindex;
    memcpy(&ifindex, gsf, 4);
    // The index is used as given, without a device lookup. Stored memberships carry a real index,
    // so 0 finds nothing.
    inet4_mc_membership* pmc = membership_of(sk, group, ifindex);
    if (!pmc) return -EADDRNOTAVAIL;
    inet4_mc_sflist* psl = pmc->sflist;
    u32 count = psl ? psl->sl_count : 0, asked;
    memcpy(&asked, gsf + 136, 4);
    // Truncated as in inet_mc_filter_get: the count returned is the full one, and the length
    // covers the copied records, 140 + 128 * 2 = 396 for two.
    u32 copy = count < asked ? count : asked;
    u32 mode = pmc->sfmode;
    memcpy(gsf + 132, &mode, 4);
    memcpy(gsf + 136, &count, 4);
    int len = (int)(140 + 128 * copy);
    if (copy_to_user(optlen, &len, sizeof(len)) || copy_to_user(optval, gsf, 140)) return -EFAULT;
    for (u32 i = 0; i < copy; i++) {
        u8 rec[128] = {};
        u16 fam = AF_INET;
        memcpy(rec, &fam, 2);
        memcpy(rec + 4, &psl->sl_addr[i], 4);
        if (copy_to_user(user_ptr_cast<u8>(optval) + 140 + 128 * i, rec, 128)) return -EFAULT;
    }
    return 0;
}

extern "C" int inet_mc_source_allowed(const struct sock* sk, u32 loc_addr, u32 rmt_addr, int dif, int sdif) {
    if (!is_multicast(loc_addr)) return 1;
    const inet_sock* inet = inet_sk(sk);
    rcu_read_lock();
    // The answer if the socket has no matching membership: the flag says whether it also takes
    // groups that it didn't join itself. The first membership that matches the group and either
    // interface index replaces it.
    int ret = inet_test_bit(INET_FLAGS_MC_ALL, sk);
    for (inet4_mc_membership* pmc = rcu_dereference(inet->mc_list); pmc; pmc = rcu_dereference(pmc->next)) {
        if (pmc->multi.imr_multiaddr != loc_addr) continue;
        if (pmc->multi.imr_ifindex != dif && !(sdif && pmc->multi.imr_ifindex == sdif)) continue;
        inet4_mc_sflist* psl = rcu_dereference(pmc->sflist);
        if (!psl) {
            ret = pmc->sfmode == MCAST_EXCLUDE;
        } else {
            bool listed = false;
            for (unsigned i = 0; i < psl->sl_count; i++) listed |= psl->sl_addr[i] == rmt_addr;
            ret = pmc->sfmode == MCAST_INCLUDE ? listed : !listed;
        }
        break;
    }
    rcu_read_unlock();
    return ret;
}

// A socket without memberships returns before taking the RTNL lock. The others are emptied from
// the head, with a null device for memberships whose device no longer exists.
extern "C" void inet_mc_sock_drop_all(struct sock* sk) {
    inet_sock* inet = inet_sk(sk);
    if (!inet->mc_list) return;
    rtnl_lock();
    while (inet4_mc_membership* iml = inet->mc_list) {
        inet->mc_list = iml->next;
        net_device* dev = __dev_get_by_index(sock_net(sk), iml->multi.imr_ifindex);
        membership_drop(sk, iml, dev ? __in_dev_get_rtnl(dev) : nullptr);
    }
    rtnl_unlock();
}

// ---- device hooks ----

extern "C" void inet_mc_dev_init(in_device* d) {
    ASSERT_RTNL();
    auto* s = (igmp_dev_state*)kzalloc(sizeof(igmp_dev_state), GFP_KERNEL);
    // Without memory mc_state remains null, and the up, down and destroy hooks as well as the
    // receive path then do nothing for the device.
    if (!s) return;
    s->idev = d;
    spin_lock_init(&s->tomb_lock);
    timer_setup(&s->gq_timer, igmp_query_timer_expire, 0);
    timer_setup(&s->ifc_timer, igmp_change_timer_expire, 0);
    s->mr_qi = QUERY_INTERVAL;
    s->mr_qri = QUERY_RESPONSE_INTERVAL;
    s->mr_qrv = (u8)dev_net(d->dev)->inet.igmp_qrv;
    d->mc_state = s;
}

// What was learned from earlier queriers is replaced by the defaults. Groups joined while the
// device was down, or kept over a down, are on the list already; taking back their tombstones
// first cancels leaves that were recorded when it went down.
extern "C" void inet_mc_up(in_device* d) {
    ASSERT_RTNL();
    igmp_dev_state* s = st(d);
    if (!s) return;
    s->mr_qi = QUERY_INTERVAL;
    s->mr_qri = QUERY_RESPONSE_INTERVAL;
    s->mr_qrv = (u8)dev_net(d->dev)->inet.igmp_qrv;
    inet_mc_group_inc(d, nh(ALLHOSTS));
    for (inet4_mc_group* im = d->mc_list; im; im = im->next) {
        tomb_restore(d, im);
        igmp_group_start(im);
    }
}

extern "C" void inet_mc_down(in_device* d) {
    ASSERT_RTNL();
    igmp_dev_state* s = st(d);
    if (!s) return;
    // The groups stay on the list for the next up. Stopping them can arm the change timer, so the
    // timers are deleted after this loop, and each one that was pending gives back its device
    // reference.
    for (inet4_mc_group* im = d->mc_list; im; im = im->next) igmp_group_stop(im);
    s->mr_ifc_count = 0;
    if (timer_delete(&s->ifc_timer)) in_device_put(d);
    s->mr_gq_running = 0;
    if (timer_delete(&s->gq_timer)) in_device_put(d);
    inet_mc_group_dec(d, nh(ALLHOSTS));
}

extern "C" void inet_mc_unmap(in_device* d) {
    ASSERT_RTNL();
    if (!st(d)) return;
    for (inet4_mc_group* im = d->mc_list; im; im = im->next) igmp_group_stop(im);
}

extern "C" void inet_mc_remap(in_device* d) {
    ASSERT_RTNL();
    if (!st(d)) return;
    for (inet4_mc_group* im = d->mc_list; im; im = im->next) {
        tomb_restore(d, im);
        igmp_group_start(im);
    }
}

extern "C" void inet_mc_dev_destroy(in_device* d) {
    ASSERT_RTNL();
    igmp_dev_state* s = st(d);
    if (!s) return;
    // Stops groups and timers before anything is freed. The steps after it empty the tombstones
    // and the list, then wait for timer handlers still running, since those use the state freed at
    // the end.
    inet_mc_down(d);
    tombs_clear(d);
    while (inet4_mc_group* im = d->mc_list) {
        d->mc_list = im->next;
        d->mc_count--;
        hash_remove(d, im);
        clear_sources(im);
        group_put(im);
    }
    inet4_mc_group** table = d->mc_hash;
    d->mc_hash = nullptr;
    timer_delete_sync(&s->gq_timer);
    timer_delete_sync(&s->ifc_timer);
    d->mc_state = nullptr;
    synchronize_rcu();  // receivers that saw the table or the state are done
    kfree(table);
    kfree(s);
}

// ---- receiving ----

namespace {

// Decodes the exponential form of the maximum-response and interval codes.
unsigned long code_value(u8 code) {
    // Codes below 128 stand for themselves. Above, the low 4 bits with a 1 set in front are
    // shifted by the 3-bit exponent plus 3: 0x80 gives 16 << 3 = 128, continuing without a gap,
    // 0x9a gives 26 << 4 = 416, and 0xff gives 31 << 10 = 31744.
    if (code < 128) return code;
    unsigned mant = code & 0xf, exp = (code >> 4) & 7;
    return (unsigned long)(mant | 0x10) << (exp + 3);
}

void heard_report(in_device* d, u32 group) {
    net* ns = dev_ns(d);
    if (group == nh(ALLHOSTS) || group_unreported(ns, group)) return;
    rcu_read_lock();
    for (inet4_mc_group* im = rcu_dereference(d->mc_list); im; im = rcu_dereference(im->next))
        if (im->multiaddr == group) {
            // Another host has answered for the group, so this one's report isn't needed, and
            // neither is its leave later, since reporter is cleared as well.
            group_timer_stop(im);
            break;
        }
    rcu_read_unlock();
}

void heard_query(in_device* d, const u8* m, unsigned len) {
    igmp_dev_state* s = st(d);
    net* ns = dev_ns(d);
    u32 group;
    memcpy(&group, m + 4, 4);
    unsigned long max_delay;
    unsigned nsrcs = 0;
    const u8* srcs = nullptr;
    // The length tells the versions apart: 8 bytes are version 1 if the code is 0 and version 2
    // otherwise, 12 or more are version 3, and 9 to 11 are ignored.
    if (len == 8) {
        if (m[1] == 0) {
            max_delay = V1_ROUTER_DELAY;
            group = 0;
            // How long the old version stays in force after this query. With a robustness of 2 and
            // the default intervals that is 2 * 125000 + 10000 = 260000 ticks. Each further query
            // of that version extends it.
            s->v1_seen = jiffies + s->mr_qrv * s->mr_qi + s->mr_qri;
        } else {
            max_delay = (unsigned long)m[1] * 100;
            s->v2_seen = jiffies + s->mr_qrv * s->mr_qi + s->mr_qri;
        }
        // Change reports belong to version 3, so an older querier cancels the pending ones
        // together with the tombstones that feed them.
        s->mr_ifc_count = 0;
        if (timer_delete(&s->ifc_timer)) in_device_put(d);
        tombs_clear(d);
    } else if (len < 12) {
        return;
    } else {
        int v = version_in_force(d);
        if (v == 1) {
            max_delay = V1_ROUTER_DELAY;
            group = 0;
        } else if (v == 2) {
            max_delay = code_value(m[1]) * 100;
            if (!max_delay) max_delay = 1;
        } else {
            nsrcs = (unsigned)(m[10] << 8 | m[11]);
            // Checked before the list is used, because the count comes from the packet. It has 16
            // bits, so the product can't overflow.
            if (len < 12 + 4 * nsrcs) return;
            srcs = m + 12;
            max_delay = code_value(m[1]) * 100;
            if (!max_delay) max_delay = 1;
            s->mr_maxdelay = max_delay;
            s->mr_qrv = (m[8] & 7) ? (m[8] & 7) : (u8)ns->inet.igmp_qrv;
            s->mr_qi = m[9] ? code_value(m[9]) * 1000 : QUERY_INTERVAL;
            // The response time has to stay below the query interval: with an interval of 10000
            // and a response time of 10000, the latter becomes (10 - 1) * 1000 = 9000.
            if (s->mr_qi <= s->mr_qri) s->mr_qri = (s->mr_qi / 1000 - 1) * 1000;
            if (!group) {
                if (nsrcs) return;  // a general query with sources is malformed
                unsigned long when = jiffies + 2 + random_below(max_delay);
                // A general query is answered by one report for the whole device. If an answer is
                // already due no later than the new time, it serves both queries.
                if (s->mr_gq_running && !time_after(s->gq_timer.expires, when)) return;
                s->mr_gq_running = 1;
                refcount_inc(&d->refcnt);
                if (mod_timer(&s->gq_timer, when)) in_device_put(d);
                return;
            }
        }
    }
    rcu_read_lock();
    for (inet4_mc_group* im = rcu_dereference(d->mc_list); im; im = rcu_dereference(im->next)) {
        if (group && group != im->multiaddr) continue;
        if (im->multiaddr == nh(ALLHOSTS) || group_unreported(ns, im->multiaddr)) continue;
        spin_lock_bh(&im->lock);
        // If a full answer is already scheduled, it stays full, because it includes what this
        // query asks. Otherwise the answer is restricted exactly when the query names sources.
        if (!im->tm_running || im->gsquery) im->gsquery = nsrcs != 0;
        bool reset = true;
        if (im->gsquery) {
            unsigned matched = 0;
            if (im->sfmode == MCAST_INCLUDE) {
                for (inet4_mc_source* p = im->sources; p; p = p->next)
                    for (unsigned i = 0; i < nsrcs; i++)
                        if (!memcmp(&p->addr, srcs + 4 * i, 4)) {
                            p->gsresp = 1;
                            matched++;
                            break;
                        }
                if (!matched) {
                    im->gsquery = 0;
                    reset = false;
                }
            } else {
                // In exclude mode the sources asked about that are blocked get counted. If that
                // covers the whole query, there is nothing wanted to report and the timer is left
                // alone; otherwise the answer is the group's full state, so gsquery is cleared.
                for (inet4_mc_source* p = im->sources; p && matched < nsrcs; p = p->next) {
                    if (!source_reported(im, p)) continue;
                    for (unsigned i = 0; i < nsrcs; i++)
                        if (!memcmp(&p->addr, srcs + 4 * i, 4)) {
                            matched++;
                            break;
                        }
                }
                im->gsquery = 0;
                if (matched == nsrcs) reset = false;
            }
        }
        spin_unlock_bh(&im->lock);
        // Called after the unlock because it takes the group lock itself.
        if (reset) group_timer_reset(im, max_delay);
    }
    rcu_read_unlock();
}

} // namespace

extern "C" int igmp_receive(skbuff* skb) {
    net_device* dev = skb->dev;
    in_device* d = dev ? __in_dev_get_rcu(dev) : nullptr;
    if (!d || !d->mc_state || !pskb_may_pull(skb, 8)) goto drop;
    // Summing the message together with its stored checksum folds to 0 when it is intact.
    if (skb->ip_summed != CHECKSUM_UNNECESSARY && csum_fold(csum_partial(skb->data, (int)skb->len, 0))) goto drop;
    {
        const u8* m = skb->data;
        u32 group;
        memcpy(&group, m + 4, 4);
        switch (m[0]) {
        case IGMP_HOST_MEMBERSHIP_QUERY:
            // A version 3 query is read to its end, so it has to be contiguous. Pulling may move
            // the data, which is why skb->data is read again for the call instead of using m.
            if (skb->len >= 12 && !pskb_may_pull(skb, skb->len)) goto drop;
            heard_query(d, skb->data, skb->len);
            break;
        case IGMP_HOST_MEMBERSHIP_REPORT:
        case IGMPV2_HOST_MEMBERSHIP_REPORT: {
            rtable* rt = skb_rtable(skb);
            // Our own reports come back on their output route.
            if (rt && !rt->rt_is_input) break;
            if (skb->pkttype != PACKET_MULTICAST && skb->pkttype != PACKET_BROADCAST) break;
            heard_report(d, group);
            break;
        }
        default: break;
        }
    }
    consume_skb(skb);
    return 0;
drop:
    kfree_skb(skb);
    return 0;
}

extern "C" int inet_mc_fill(skbuff* skb, net_device* dev, inet4_mc_group* im, int event, u32 portid, u32 seq,
                            unsigned flags) {
    nlmsghdr* nlh = nlmsg_put(skb, portid, seq, event, sizeof(ifaddrmsg), (int)flags);
    if (!nlh) return -EMSGSIZE;
    ifaddrmsg* ifm = (ifaddrmsg*)nlmsg_data(nlh);
    ifm->ifa_family = AF_INET;
    ifm->ifa_prefixlen = 32;
    ifm->ifa_flags = IFA_F_PERMANENT;
    ifm->ifa_scope = 0;
    ifm->ifa_index = (u32)dev->ifindex;
    u32 stamp = (u32)(((u64)im->cstamp + 300000) * 100 / 1000);
    struct {
        u32 prefered, valid, cstamp, tstamp;
    } ci = {INFINITY_LIFE_TIME, INFINITY_LIFE_TIME, stamp, stamp};
    // If an attribute doesn't fit, the half-written message is taken back out, so the caller gets
    // its buffer without a partial entry and remains its owner.
    if (nla_put_u32(skb, IFA_MULTICAST, im->multiaddr) || nla_put(skb, IFA_CACHEINFO, 16, &ci)) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, nlh);
    return 0;
}
