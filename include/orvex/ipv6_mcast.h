// IPv6 multicast listening: socket memberships with source filters, the
// per-device group records they add up to, and the listener-discovery
// (MLD) state of a device that announces them.
#pragma once

#include <orvex/ipv6_sock.h>
#include <orvex/mutex.h>
#include <orvex/rcupdate.h>
#include <orvex/refcount.h>
#include <orvex/skbuff.h>
#include <orvex/spinlock.h>
#include <orvex/workqueue.h>

struct inet6_device;

// Filter modes (the socket-option values).
enum { MLD_MODE_EXCLUDE = 0, MLD_MODE_INCLUDE = 1 };

// Report record types.
enum {
    MLD2_MODE_IS_INCLUDE = 1,
    MLD2_MODE_IS_EXCLUDE = 2,
    MLD2_CHANGE_TO_INCLUDE = 3,
    MLD2_CHANGE_TO_EXCLUDE = 4,
    MLD2_ALLOW_NEW_SOURCES = 5,
    MLD2_BLOCK_OLD_SOURCES = 6,
};

// Group flags.
#define MLD_GROUP_TIMER_RUNNING 0x01
#define MLD_GROUP_LAST_REPORTER 0x02
#define MLD_GROUP_LOADED 0x04
#define MLD_GROUP_NEVER_REPORT 0x08
#define MLD_GROUP_GSQUERY 0x10

// One source of a device group.
struct ip6_dev_mc_source {
    ip6_dev_mc_source* next;
    in6_addr addr;
    unsigned long count[2];  // filters listing it, by mode (exclude, include)
    u8 queried;              // named by the pending group-and-source query
    u8 was_included;         // included before the change in progress
    u8 crcount;              // change reports still to send
    rcu_head rcu;
};

// One group of one device.
struct ip6_dev_mc_group {
    in6_addr addr;
    inet6_device* idev;
    ip6_dev_mc_group* next;
    ip6_dev_mc_source* sources;
    ip6_dev_mc_source* tomb;  // deleted sources still being reported
    unsigned mode;
    u8 crcount;
    unsigned long sfcount[2];  // filters by mode (exclude, include)
    delayed_work_item work;    // the group's report work
    unsigned flags;
    int users;
    refcount_t refs;
    unsigned long cstamp, tstamp;
    spinlock_t lock;  // over the source lists, for the receive path
    rcu_head rcu;
};

// A socket's source list of one membership.
struct ip6_sock_mc_sources {
    unsigned capacity, count;
    rcu_head rcu;
    in6_addr addr[];
};

// One socket membership.
struct ip6_sock_mc_entry {
    in6_addr addr;
    int ifindex;
    unsigned mode;
    ip6_sock_mc_entry* next;
    ip6_sock_mc_sources* sources;
    rcu_head rcu;
};

// The listener-discovery state of a device.
struct mld_dev_state {
    inet6_device* idev;
    ip6_dev_mc_group* groups;  // newest first; read under RCU
    ip6_dev_mc_group* tombs;   // deleted groups still being reported
    u8 qrv;
    u8 gq_pending;
    u8 ifc_count;
    u8 dad_count;
    bool dead;
    unsigned long v1_deadline;  // MLDv1 router seen until (0: none)
    unsigned long query_interval, query_response_interval, max_delay;
    delayed_work_item gq_work, ifc_work, dad_work, query_work, report_work;
    skbuff_queue query_queue, report_queue;
    spinlock_t queue_lock;
    mutex mtx;  // serialises everything above
};

// The group request, group-source request and group filter of the
// source-filter socket options.
struct mld_group_req {
    u32 ifindex;
    u8 group[128];
} __attribute__((packed));
struct mld_group_source_req {
    u32 ifindex;
    u8 group[128];
    u8 source[128];
} __attribute__((packed));
struct mld_group_filter {
    u32 ifindex;
    u8 group[128];
    u32 mode;
    u32 count;
    u8 sources[][128];
} __attribute__((packed));

extern "C" {
// Socket side (routing-netlink lock held).
int mld_sock_join(struct sock* sk, int ifindex, const in6_addr* group);
int mld_sock_join_mode(struct sock* sk, int ifindex, const in6_addr* group, unsigned mode);
int mld_sock_leave(struct sock* sk, int ifindex, const in6_addr* group);
int mld_sock_source_change(bool add, unsigned mode, struct sock* sk, const mld_group_source_req* req);
int mld_sock_set_filter(struct sock* sk, const mld_group_filter* filter, const in6_addr* sources);
int mld_sock_get_filter(struct sock* sk, mld_group_filter* filter, user_ptr<u8[128]> dest);
void mld_sock_leave_all(struct sock* sk);    // takes the routing-netlink lock
void __mld_sock_leave_all(struct sock* sk);  // with it held
bool mld_sock_filter_admits(struct sock* sk, const in6_addr* group, const in6_addr* source);
// Device side.
int mld_dev_join(net_device* dev, const in6_addr* group);
void mld_dev_leave(net_device* dev, const in6_addr* group);
bool mld_dev_listens(net_device* dev, const in6_addr* group, const in6_addr* source);
void mld_init_device(inet6_device* idev);
void mld_device_up(inet6_device* idev);
void mld_device_down(inet6_device* idev);
void mld_device_unmap(inet6_device* idev);
void mld_device_remap(inet6_device* idev);
void mld_destroy_device(inet6_device* idev);
void mld_dad_complete(inet6_device* idev);
// Protocol engine.
void mld_queue_query(skbuff* skb);
void mld_queue_report(skbuff* skb);
int mld_start();
// The namespace's two MLD control sockets and its /proc files.
int mld_net_init(net* ns);
void mld_net_exit(net* ns);
// Between the membership records and the protocol engine (the device's
// multicast mutex held).
bool mld_device_in_v1(const inet6_device* idev);
unsigned long mld_unsolicited_interval(const inet6_device* idev);
bool mld_source_in_record(const ip6_dev_mc_group* g, const ip6_dev_mc_source* s, int type, bool group_deleted,
                          bool source_deleted);
void mld_send_current_state(mld_dev_state* st, ip6_dev_mc_group* only);
void mld_send_state_change(mld_dev_state* st);
void mld_send_initial_state(mld_dev_state* st);
void mld_v1_send(const in6_addr* group, inet6_device* idev, int type);
void mld_v1_join(ip6_dev_mc_group* g);
void mld_schedule_change_report(mld_dev_state* st);
void mld_group_schedule_report(ip6_dev_mc_group* g, unsigned long max_delay);
void mld_engine_init(mld_dev_state* st);
void mld_group_work_init(ip6_dev_mc_group* g);
void mld_cancel_dev_work(mld_dev_state* st, delayed_work_item* w);
void mld_group_put(ip6_dev_mc_group* g);
void mld_clear_tombstones(mld_dev_state* st);
// /proc/net/igmp6 and /proc/net/mcfilter6 of a namespace.
int mld_proc_init(net* ns);
void mld_proc_exit(net* ns);
// Address messages of multicast groups (type 56 new, 57 deleted).
int inet6_mcaddr_fill(skbuff* skb, net_device* dev, const in6_addr* group, unsigned long cstamp,
                      unsigned long tstamp, u32 portid, u32 seq, int event, unsigned flags);
}
