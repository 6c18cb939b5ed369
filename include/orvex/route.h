// IPv4 route entries: the rtable that packets carry and sockets cache,
// and route resolution for received packets and for local flows.
#pragma once

#include <orvex/dst.h>
#include <orvex/err.h>
#include <orvex/ip_fib.h>
#include <orvex/netlink.h>
#include <orvex/types.h>

struct net;
struct net_device;
struct skbuff;
struct sock;

// Route flags (as route messages carry them).
#define RTCF_NOTIFY 0x00010000
#define RTCF_REDIRECTED 0x00040000
#define RTCF_DOREDIRECT 0x01000000
#define RTCF_BROADCAST 0x10000000
#define RTCF_MULTICAST 0x20000000
#define RTCF_LOCAL 0x80000000u

// Flow flags.
#define FLOWI_FLAG_ANYSRC 0x01
#define FLOWI_FLAG_KNOWN_NH 0x02

struct rtable {
    dst_record dst;
    int rt_genid;
    u32 rt_flags;
    u16 rt_type;
    u8 rt_is_input;
    u8 rt_uses_gateway;
    int rt_iif;
    u8 rt_gw_family;
    union {
        u32 rt_gw4;
        u8 rt_gw6[16];
    };
    u32 rt_mtu_locked : 1, rt_pmtu : 31;
};

// What ICMP taught about one destination through one path.
struct nexthop_exception {
    nexthop_exception* fnhe_next;
    int fnhe_genid;
    u32 fnhe_daddr;
    u32 fnhe_gw;
    u8 fnhe_mtu_locked;
    u32 fnhe_pmtu;
    unsigned long fnhe_expires;
    rtable* fnhe_rth_input;
    rtable* fnhe_rth_output;
    unsigned long fnhe_stamp;
    rcu_head rcu;
};

// The network event of a followed redirect.
#define NETEVENT_REDIRECT 2
// ... and of a changed ip_forward_update_priority (the namespace).
#define NETEVENT_IPV4_FWD_UPDATE_PRIORITY_UPDATE 6
struct neighbour;
struct netevent_redirect {
    dst_record* old;
    neighbour* neigh;
    u32 daddr;
    u32 gateway;
};

static inline rtable* skb_rtable(const skbuff* skb) { return (rtable*)skb_dst(skb); }

// The input and output counters of route resolution.
struct rt_cache_stat {
    unsigned in_slow_tot, in_slow_mc, in_no_route, in_brd, in_martian_dst, in_martian_src, out_slow_tot,
        out_slow_mc;
};
extern rt_cache_stat rt_cache_stats;
extern dst_record_ops ip_route_dst_ops;

extern "C" {
rtable* rtable_alloc(net_device* dev, unsigned flags, u16 type, bool noxfrm);
rtable* rtable_clone(net_device* dev, rtable* rt);
int rt_input_only_output(net* ns, sock* sk, skbuff* skb);
void ip_route_cache_invalidate(net* ns);
void ip_route_genid_bump(net* ns);
struct in_device;
void ip_route_mcast_change(in_device* in_dev);
void rt_orphans_move_off_device(net_device* dev);
nexthop_exception* nexthop_exception_find(fib_nh_common* nhc, u32 daddr);
void nexthop_exception_update(fib_nh_common* nhc, u32 daddr, u32 gw, u32 pmtu, bool lock, unsigned long expires);
void nexthop_exception_mtu_change(nexthop_exception* fnhe, unsigned new_mtu, unsigned old_mtu);
void nexthop_exceptions_free(fib_nh_common* nhc);
void nexthop_exceptions_mtu_change(fib_nh_common* nhc, unsigned new_mtu, unsigned old_mtu);
void rt_cache_flush(net* ns);
// What routes learn from ICMP: lowered path MTUs.
struct iphdr;
void ip_flow_key_from_packet(net* ns, ip_flow_key* fl, const sock* sk, const iphdr* iph, int oif, u8 tos, u8 proto,
                             u32 mark, u32 flow_flags);
void rt_pmtu_lower(rtable* rt, ip_flow_key* fl, u32 mtu);
void ipv4_dst_update_pmtu(dst_record* dst, sock* sk, skbuff* skb, u32 mtu, bool confirm_neigh);
void ipv4_update_pmtu(skbuff* skb, net* ns, u32 mtu, int oif, u8 protocol);
void ip_sock_update_pmtu(skbuff* skb, sock* sk, u32 mtu);
// ... and redirects to better gateways; link failures; redirects sent.
void rt_redirect_apply(rtable* rt, skbuff* skb, ip_flow_key* fl, bool kill_route);
void ipv4_dst_redirect(dst_record* dst, sock* sk, skbuff* skb);
void ipv4_redirect(skbuff* skb, net* ns, int oif, u8 protocol);
void ip_sock_apply_redirect(skbuff* skb, sock* sk);
void ipv4_link_failure(skbuff* skb);
void ip_route_redirect_send(skbuff* skb);

// Resolution: a drop reason (0: the packet carries a route) for input, a
// route or an error pointer for output.
int ip_route_input_packet(skbuff* skb, u32 daddr, u32 saddr, u8 tos, net_device* dev);
// Input routing by the route of an earlier packet of the batch; a drop reason or 0.
int ip_route_input_hinted(skbuff* skb, u32 daddr, u32 saddr, u8 tos, net_device* dev, const skbuff* hint);
// Whether a multicast packet's source may come in on the device; a drop
// reason or 0.
int ip_route_mc_source_check(skbuff* skb, u32 daddr, u32 saddr, u8 tos, net_device* dev, struct in_device* in_dev,
                             u32* itag);
rtable* ip_route_output_lookup(net* ns, ip_flow_key* fl, const skbuff* skb);
rtable* ip_route_output_flow(net* ns, ip_flow_key* fl, const sock* sk);
int ip_fib_main_lookup(net* ns, const ip_flow_key* fl, fib_lookup_result* res, unsigned flags);
unsigned ip_rt_mtu(const rtable* rt);
// The address a packet records in its options on this route (4 bytes).
void ip_route_source_for_options(u8* addr, skbuff* skb, rtable* rt);

// The route-get request (message type 26 of family 2) and the route
// message that describes a resolved route.
int ip_route_get_request(skbuff* in_skb, nlmsghdr* nlh, netlink_ext_ack* extack);
int ip_route_fill_message(net* ns, u32 dst, u32 src, rtable* rt, u32 table_id, u8 tos, const ip_flow_key* fl,
                          skbuff* skb, u32 portid, u32 seq, unsigned flags);
// The cached exceptions of a route in a dump of the forwarding table.
struct netlink_dump_state;
int ip_route_dump_exceptions(skbuff* skb, netlink_dump_state* cb, u32 table_id, fib_info* fi, int* index, int start,
                             unsigned flags);
int rtm_getroute_ip_proto(const nlattr* attr, u8* ip_proto, u8 family, netlink_ext_ack* extack);

// The input routines of routes, owned by the receive and forwarding paths.
int ip_deliver_local(skbuff* skb);
int ip_forward_packet(skbuff* skb);
int ip_route_error_input(skbuff* skb);
// The output routines of routes, owned by the output path.
int ip_output(net* ns, sock* sk, skbuff* skb);
int ip_multicast_output(net* ns, sock* sk, skbuff* skb);
int ip_local_prepare(net* ns, sock* sk, skbuff* skb);
}

static inline void ip_rt_put(rtable* rt) {
    if (rt) dst_release(&rt->dst);
}
