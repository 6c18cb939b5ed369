// IPv4 multicast group membership: the device groups with their source
// filters, the sockets' memberships, and the IGMP messages (versions 1 to
// 3) that tell routers which groups this host wants.
#pragma once

#include <orvex/rcupdate.h>
#include <orvex/refcount.h>
#include <orvex/spinlock.h>
#include <orvex/timer.h>
#include <orvex/types.h>
#include <orvex/user_ptr.h>

struct in_device;
struct net_device;
struct skbuff;
struct sock;

#define MCAST_EXCLUDE 0
#define MCAST_INCLUDE 1

#define IGMP_HOST_MEMBERSHIP_QUERY 0x11
#define IGMP_HOST_MEMBERSHIP_REPORT 0x12
#define IGMPV2_HOST_MEMBERSHIP_REPORT 0x16
#define IGMP_HOST_LEAVE_MESSAGE 0x17
#define IGMPV3_HOST_MEMBERSHIP_REPORT 0x22

// IGMPv3 group record types.
#define IGMPV3_MODE_IS_INCLUDE 1
#define IGMPV3_MODE_IS_EXCLUDE 2
#define IGMPV3_CHANGE_TO_INCLUDE 3
#define IGMPV3_CHANGE_TO_EXCLUDE 4
#define IGMPV3_ALLOW_NEW_SOURCES 5
#define IGMPV3_BLOCK_OLD_SOURCES 6

struct inet4_mc_source {
    inet4_mc_source* next;
    unsigned long count[2];  // memberships listing it, by mode (exclude, include)
    u32 addr;
    u8 gsresp;   // named by a pending group-and-source query
    u8 oldin;    // in the reported set before the change in progress
    u8 crcount;  // change reports still to send
    rcu_head rcu;
};

struct inet4_mc_group {
    in_device* interface;
    u32 multiaddr;
    unsigned sfmode;
    inet4_mc_source* sources;
    inet4_mc_source* tomb;  // removed sources whose removal is still reported
    unsigned long sfcount[2];
    inet4_mc_group* next;
    inet4_mc_group* next_hash;
    wheel_timer timer;
    int users;
    refcount_t refcnt;
    spinlock_t lock;
    u8 tm_running, reporter, unsolicit_count, loaded, gsquery;
    u8 crcount;
    unsigned long cstamp, tstamp;
    rcu_head rcu;
};

// A device's IGMP state besides its group list.
struct igmp_dev_state {
    in_device* idev;
    inet4_mc_group* tomb;  // deleted groups whose removal is still reported
    spinlock_t tomb_lock;
    unsigned long v1_seen, v2_seen;  // older-router deadlines (0: never)
    unsigned long mr_maxdelay, mr_qi, mr_qri;
    u8 mr_qrv;
    u8 mr_gq_running;
    u32 mr_ifc_count;
    wheel_timer gq_timer, ifc_timer;
};

// A socket's source list of one membership.
struct inet4_mc_sflist {
    unsigned sl_max, sl_count;
    rcu_head rcu;
    u32 sl_addr[];
};

// The interface request of the join and leave options.
struct ip_mreqn {
    u32 imr_multiaddr;
    u32 imr_address;
    int imr_ifindex;
};

// The source request of the source options.
struct ip_mreq_source {
    u32 imr_multiaddr;
    u32 imr_interface;
    u32 imr_sourceaddr;
};

// The address-style source filter.
struct ip_msfilter {
    u32 imsf_multiaddr;
    u32 imsf_interface;
    u32 imsf_fmode;
    u32 imsf_numsrc;
    u32 imsf_slist[];
};

struct inet4_mc_membership {
    inet4_mc_membership* next;
    ip_mreqn multi;
    unsigned sfmode;
    inet4_mc_sflist* sflist;
    rcu_head rcu;
};

extern "C" {
void inet_mc_group_inc(in_device* in_dev, u32 addr);
int inet_mc_group_inc_mode(in_device* in_dev, u32 addr, unsigned mode, unsigned gfp);
void inet_mc_group_dec(in_device* in_dev, u32 addr);
int inet_mc_join(struct sock* sk, const ip_mreqn* imr);
int inet_mc_join_mode(struct sock* sk, const ip_mreqn* imr, unsigned mode);
int inet_mc_leave(struct sock* sk, ip_mreqn* imr);
int inet_mc_source_change(int add, struct sock* sk, int omode, const ip_mreq_source* mreqs, int ifindex);
int inet_mc_filter_set(struct sock* sk, const ip_msfilter* msf, int ifindex);
int inet_mc_filter_get(struct sock* sk, ip_msfilter* msf, user_ptr<void> optval, user_ptr<int> optlen);
int inet_mc_group_filter_get(struct sock* sk, void* gsf, user_ptr<void> optval, user_ptr<int> optlen);
int inet_mc_source_allowed(const struct sock* sk, u32 loc_addr, u32 rmt_addr, int dif, int sdif);
void inet_mc_sock_drop_all(struct sock* sk);
void inet_mc_dev_init(in_device* in_dev);
void inet_mc_up(in_device* in_dev);
void inet_mc_down(in_device* in_dev);
void inet_mc_unmap(in_device* in_dev);
void inet_mc_remap(in_device* in_dev);
void inet_mc_dev_destroy(in_device* in_dev);
int ip_mc_member_test(in_device* in_dev, u32 mc_addr, u32 src_addr, u8 proto);
int igmp_receive(skbuff* skb);
int inet_mc_fill(skbuff* skb, net_device* dev, inet4_mc_group* im, int event, u32 portid, u32 seq, unsigned flags);
}
