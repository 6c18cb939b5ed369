// IPv6 addresses and their classification, the per-device IPv6 state
// (inet6_device with its settings record inet6_conf), interface addresses
// (inet6_address), the IPv6 counters and the address event chains.
#pragma once

#include <orvex/endian.h>
#include <orvex/inetdevice.h>
#include <orvex/list.h>
#include <orvex/notifier.h>
#include <orvex/rcupdate.h>
#include <orvex/refcount.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>
#include <orvex/timer.h>
#include <orvex/types.h>
#include <orvex/workqueue.h>
#include <orvex/user_ptr.h>

struct net;
struct net_device;
struct neighbour_params;
struct netlink_ext_ack;
struct sysctl_table_head;

struct in6_addr {
    union {
        u8 s6_addr[16];
        u16 s6_addr16[8];
        u32 s6_addr32[4];
    };
};
static_assert(sizeof(in6_addr) == 16);

// The 32-bit word i of an address as a number (wire order is big-endian).
static inline u32 in6_word(const in6_addr* a, int i) { return get_unaligned_be32(a->s6_addr + 4 * i); }
static inline bool ipv6_addr_equal(const in6_addr* a, const in6_addr* b) { return !memcmp(a, b, 16); }
static inline bool ipv6_addr_any(const in6_addr* a) {
    return !(a->s6_addr32[0] | a->s6_addr32[1] | a->s6_addr32[2] | a->s6_addr32[3]);
}
// Whether the first plen bits of a and b agree.
static inline bool ipv6_prefix_equal(const in6_addr* a, const in6_addr* b, unsigned plen) {
    unsigned bytes = plen / 8, bits = plen % 8;
    if (bytes > 16) return false;
    if (memcmp(a->s6_addr, b->s6_addr, bytes)) return false;
    if (!bits) return true;
    u8 mask = (u8)(0xff << (8 - bits));
    return !((a->s6_addr[bytes] ^ b->s6_addr[bytes]) & mask);
}

// The address type word: type bits in the low half, scope in bits 16-19.
#define IPV6_ADDR_ANY 0x0000u
#define IPV6_ADDR_UNICAST 0x0001u
#define IPV6_ADDR_MULTICAST 0x0002u
#define IPV6_ADDR_LOOPBACK 0x0010u
#define IPV6_ADDR_LINKLOCAL 0x0020u
#define IPV6_ADDR_SITELOCAL 0x0040u
#define IPV6_ADDR_COMPATv4 0x0080u
#define IPV6_ADDR_SCOPE_MASK 0x00f0u
#define IPV6_ADDR_MAPPED 0x1000u
#define IPV6_ADDR_SCOPE_NODELOCAL 0x01
#define IPV6_ADDR_SCOPE_LINKLOCAL 0x02
#define IPV6_ADDR_SCOPE_SITELOCAL 0x05
#define IPV6_ADDR_SCOPE_GLOBAL 0x0e

// Address scopes of interface addresses (the scope bits of the type).
#define IFA_GLOBAL 0x00
#define IFA_HOST IPV6_ADDR_LOOPBACK
#define IFA_LINK IPV6_ADDR_LINKLOCAL
#define IFA_SITE IPV6_ADDR_SITELOCAL

extern "C" {
u32 __ipv6_addr_type(const in6_addr* addr);
}
static inline u32 ipv6_addr_type(const in6_addr* a) { return __ipv6_addr_type(a) & 0xffff; }
static inline int ipv6_addr_scope(const in6_addr* a) { return (int)(__ipv6_addr_type(a) & IPV6_ADDR_SCOPE_MASK); }
// The scope number used to order source addresses (larger is wider).
static inline int ipv6_addr_src_scope(u32 type) { return type == IPV6_ADDR_ANY ? -1 : (int)(type >> 16); }

// ---- per-device settings ----

struct inet6_conf {
    s32 disable_ipv6, hop_limit, mtu, forwarding, force_forwarding, disable_policy, proxy_ndp, accept_ra,
        accept_redirects, autoconf, dad_transmits, router_solicitations, router_solicitation_interval,
        router_solicitation_max_interval, router_solicitation_delay, force_mld_version,
        mldv1_unsolicited_report_interval, mldv2_unsolicited_report_interval, use_tempaddr, temp_valid_lft,
        temp_prefered_lft, regen_min_advance, regen_max_retry, max_desync_factor, max_addresses, accept_ra_defrtr;
    u32 ra_defrtr_metric;
    s32 accept_ra_min_hop_limit, accept_ra_min_lft, accept_ra_pinfo, ignore_routes_with_linkdown,
        accept_source_route, accept_ra_from_local, drop_unicast_in_l2_multicast, accept_dad, force_tllao,
        ndisc_notify, suppress_frag_ndisc, accept_ra_mtu, drop_unsolicited_na, accept_untracked_na;
    struct {
        bool is_set;
        in6_addr secret;
    } stable_secret;
    s32 use_oif_addrs_only, keep_addr_on_down, seg6_enabled, enhanced_dad, addr_gen_mode, ndisc_tclass,
        rpl_seg_enabled;
    u32 ioam6_id, ioam6_id_wide;
    u8 ioam6_enabled, ndisc_evict_nocarrier, ra_honor_pio_life, ra_honor_pio_pflag;
    sysctl_table_head* sysctl_header;
    void* sysctl_copy;  // the registered table and its context
};

// ---- counters ----

// IPv6 counters (numbers as in the statistics files).
enum ipv6_mib_field {
    IP6_MIB_INRECEIVES = 1, IP6_MIB_INOCTETS, IP6_MIB_INDELIVERS, IP6_MIB_INNOECTPKTS, IP6_MIB_INECT1PKTS,
    IP6_MIB_INECT0PKTS, IP6_MIB_INCEPKTS, IP6_MIB_OUTREQUESTS, IP6_MIB_OUTTRANSMITS, IP6_MIB_OUTOCTETS,
    IP6_MIB_OUTFORWDATAGRAMS, IP6_MIB_INHDRERRORS, IP6_MIB_INTOOBIGERRORS, IP6_MIB_INNOROUTES,
    IP6_MIB_INADDRERRORS, IP6_MIB_INUNKNOWNPROTOS, IP6_MIB_INTRUNCATEDPKTS, IP6_MIB_INDISCARDS,
    IP6_MIB_OUTDISCARDS, IP6_MIB_OUTNOROUTES, IP6_MIB_REASMTIMEOUT, IP6_MIB_REASMREQDS, IP6_MIB_REASMOKS,
    IP6_MIB_REASMFAILS, IP6_MIB_FRAGOKS, IP6_MIB_FRAGFAILS, IP6_MIB_FRAGCREATES, IP6_MIB_INMCASTPKTS,
    IP6_MIB_OUTMCASTPKTS, IP6_MIB_INBCASTPKTS, IP6_MIB_OUTBCASTPKTS, IP6_MIB_INMCASTOCTETS,
    IP6_MIB_OUTMCASTOCTETS, IP6_MIB_INBCASTOCTETS, IP6_MIB_OUTBCASTOCTETS,
    IP6_MIB_MAX = 38,
};
enum icmpv6_mib_field {
    ICMP6_MIB_INMSGS = 1, ICMP6_MIB_INERRORS, ICMP6_MIB_OUTMSGS, ICMP6_MIB_OUTERRORS, ICMP6_MIB_CSUMERRORS,
    ICMP6_MIB_RATELIMITHOST, ICMP6_MIB_MAX = 7,
};
enum udp6_mib_field {
    UDP6_MIB_INDATAGRAMS = 1, UDP6_MIB_NOPORTS, UDP6_MIB_INERRORS, UDP6_MIB_OUTDATAGRAMS, UDP6_MIB_RCVBUFERRORS,
    UDP6_MIB_SNDBUFERRORS, UDP6_MIB_CSUMERRORS, UDP6_MIB_IGNOREDMULTI, UDP6_MIB_MEMERRORS, UDP6_MIB_MAX = 10,
};
#define ICMP6_MSG_SLOTS 512  // type for input, 256 + type for output

struct ipv6_mib_blocks {
    u64* ip;       // IP6_MIB_MAX
    u32* icmp;     // ICMP6_MIB_MAX
    u32* icmp_msg;  // ICMP6_MSG_SLOTS
    u32* udp;      // UDP6_MIB_MAX
};

// ---- the device record ----

#define IF6_RS_SENT 0x10
#define IF6_RA_SEEN 0x20
#define IF6_RA_MANAGED 0x40
#define IF6_RA_OTHERCONF 0x80
#define IF6_READY 0x80000000u

struct inet6_address;
struct proc_dir_entry;

struct inet6_device {
    net_device* dev;
    list_head addresses;  // inet6_address.if_link, by decreasing source scope
    spinlock_t lock;  // over addresses, temp_addresses, link_flags, the solicitation fields, iid_token
    refcount_t refs;
    u32 link_flags;
    int dying;
    u32 temp_desync;
    list_head temp_addresses;
    in6_addr iid_token;
    neighbour_params* nd_params;
    inet6_conf conf;
    // Statistics: the IPv6 counters, the device ICMPv6 counters and the
    // ICMPv6 message counters.
    u64 ip_stats[IP6_MIB_MAX];
    u32 icmp_stats[ICMP6_MIB_MAX];
    u32 icmp_msg_stats[ICMP6_MSG_SLOTS];
    proc_dir_entry* snmp_proc;
    wheel_timer rs_retry_timer;
    s32 rs_backoff;
    u8 rs_count;
    unsigned long updated;
    rcu_head rcu;
    u32 last_ra_mtu;
    struct mld_dev_state* mld;  // the device's listener-discovery state
    struct ipv6_anycast_record* ac_list;  // the device's anycast addresses, under lock
};

// An anycast address of a device, with its host route and users.
struct ipv6_anycast_record {
    in6_addr addr;
    struct fib6_route* route;
    ipv6_anycast_record* next;
    hlist_node hash_link;
    int users;
    refcount_t refs;
    unsigned long created, updated;
    rcu_head rcu;
};

// DAD states of an address.
enum { DAD_PRE = 0, DAD_RUNNING = 1, DAD_POST = 2, DAD_ERROR = 3, DAD_DEAD = 4 };

struct inet6_address {
    in6_addr address;
    u32 plen;
    u32 route_metric;
    u32 valid_life, preferred_life;
    refcount_t refs;
    spinlock_t lock;
    int dad_state;
    u32 flags;
    u8 dad_remaining;
    u8 stable_retries;
    u16 scope;
    u64 dad_tag;
    unsigned long created, updated;
    delayed_work_item dad_task;
    inet6_device* owner_dev;
    void* local_route;
    hlist_node addr_lst;
    list_head if_link;
    list_head if_list_aux;
    list_head tmp_link;
    inet6_address* public_addr;
    int regen_tries;
    bool via_token;
    u8 origin;
    rcu_head rcu;
    in6_addr peer;
};

// What a new address is made of.
struct inet6_addr_config {
    const in6_addr* pfx;
    unsigned plen;
    u8 ifa_proto;
    const in6_addr* peer_pfx;
    u32 rt_priority;
    u32 ifa_flags;
    u32 preferred_lft, valid_lft;
    u16 scope;
};

// A temporary (privacy) address shares the bit of IPv4 secondaries.
#define IFA_F_TEMPORARY IFA_F_SECONDARY

// Origins of addresses.
#define IFAPROT_UNSPEC 0
#define IFAPROT_KERNEL_LO 1
#define IFAPROT_KERNEL_RA 2
#define IFAPROT_KERNEL_LL 3

#define IN6_ADDR_HSIZE_SHIFT 8
#define IN6_ADDR_HSIZE (1u << IN6_ADDR_HSIZE_SHIFT)

// Events of the address chains (as the device events).
#define INET6_ADDR_UP 1
#define INET6_ADDR_DOWN 2

extern "C" {
// Address events (atomic chain) and the validators asked before an add.
int register_inet6addr_notifier(notifier_entry* nb);
int unregister_inet6addr_notifier(notifier_entry* nb);
int inet6addr_chain_call(unsigned long event, void* address);
int register_inet6addr_validator_notifier(notifier_entry* nb);
int unregister_inet6addr_validator_notifier(notifier_entry* nb);
int inet6addr_validator_chain_call(unsigned long event, void* validator);
void in6_dev_finish_destroy(inet6_device* idev);

// The device record.
inet6_device* inet6_dev_create(net_device* dev);
inet6_device* inet6_dev_find_or_create(net_device* dev);
inet6_device* inet6_dev_hold_get(const net_device* dev);
inet6_device* inet6_dev_peek(const net_device* dev);
int addrconf_prepare_dev(net_device* dev);
void addrconf_dev_down(net_device* dev, bool unregister);

// Addresses.
inet6_address* inet6_addr_create(inet6_device* idev, const inet6_addr_config* cfg, bool can_block,
                                 netlink_ext_ack* extack);
void inet6_addr_remove(inet6_address* ifp);
void inet6_addr_release(inet6_address* ifp);
bool ipv6_chk_addr(net* ns, const in6_addr* addr, const net_device* dev, int strict);
// The bucket of an address in the namespace's 256-bucket address hashes.
u32 inet6_addr_hash(const net* ns, const in6_addr* a);
bool ipv6_addr_is_local_flags(net* ns, const in6_addr* addr, const net_device* dev, int strict, u32 banned);
net_device* ipv6_addr_owner_dev(net* ns, const in6_addr* addr, const net_device* dev);
inet6_address* inet6_addr_lookup(net* ns, const in6_addr* addr, const net_device* dev, int strict);
int ipv6_chk_prefix(const in6_addr* addr, const net_device* dev);

// Anycast addresses.
int ipv6_anycast_sock_join(struct sock* sk, int ifindex, const in6_addr* addr);
int ipv6_anycast_sock_leave(struct sock* sk, int ifindex, const in6_addr* addr);
void ipv6_anycast_sock_close(struct sock* sk);    // takes the routing-netlink lock
void __ipv6_anycast_sock_close(struct sock* sk);  // with it held
int ipv6_anycast_dev_add(inet6_device* idev, const in6_addr* addr);
int ipv6_anycast_dev_remove(inet6_device* idev, const in6_addr* addr);
int ipv6_anycast_dev_remove_by_dev(net_device* dev, const in6_addr* addr);
void ipv6_anycast_dev_flush(inet6_device* idev);
bool ipv6_anycast_check(net* ns, const net_device* dev, const in6_addr* addr);
bool ipv6_anycast_check_src(net* ns, const net_device* dev, const in6_addr* addr);
void ipv6_anycast_hash_check_empty();
int ipv6_anycast_proc_init(net* ns);
void ipv6_anycast_proc_exit(net* ns);
int ipv6_anycast_init();
void inet6_anycast_message_send(int event, net_device* dev, const ipv6_anycast_record* ac);
bool ipv6_chk_custom_prefix(const in6_addr* addr, unsigned plen, const net_device* dev);
int ipv6_usable_linklocal(const net_device* dev, in6_addr* out, u32 banned);
int inet6_addr_count(inet6_device* idev);
void inet6_addr_set_lifetimes(inet6_address* ifp, u32 valid, u32 preferred);
void inet6_addr_announce(int event, inet6_address* ifp);
int inet6_addr_request_add(inet6_device* idev, inet6_addr_config* cfg, struct nlmsg_header* nlh, u32 portid,
                           netlink_ext_ack* extack);
// The subnet-router anycast address of a forwarding device's address.
void addrconf_subnet_anycast_join(inet6_address* ifp);
void addrconf_subnet_anycast_leave(inet6_address* ifp);
void addrconf_lifetime_check_now(net* ns);
struct netlink_ext_ack;
int inet6_addr_request_del(net* ns, int ifindex, const in6_addr* addr, unsigned plen, netlink_ext_ack* extack);
// The address ioctls: add and delete an address, set a 6-in-4 tunnel's
// destination (the 24-byte request from user space).
int addrconf_ioctl_add(net* ns, user_ptr<void> arg);
int addrconf_ioctl_del(net* ns, user_ptr<void> arg);
int addrconf_ioctl_tunnel_dst(net* ns, user_ptr<void> arg);
// 1 when a source route's addresses pass through this host twice with
// another between (a loop).
int ipv6_rpl_segments_loop(net* ns, const in6_addr* segs, int count);
void dad_begin_address(inet6_address* ifp);
void dad_restart_device(inet6_device* idev, bool restart);

// Addresses without a user: link-local, from prefixes, temporary.
void addrconf_auto_configure(net_device* dev);
void addrconf_make_linklocal(inet6_device* idev);
int ipv6_iid_from_hwaddr(u8* eui, const net_device* dev);
int ipv6_iid_stable(in6_addr* addr, u8 dad_count, const inet6_device* idev);
void addrconf_prefix_option(net_device* dev, u8* opt, int len, bool sllao);
int ipv6_create_tempaddr(inet6_address* pub, bool can_block);
void tempaddr_sync(inet6_device* idev, inet6_address* pub, u32 valid, u32 preferred, bool create, unsigned long now);
void tempaddr_drop_all(inet6_device* idev, inet6_address* pub);
void addrconf_rs_retry(wheel_timer* t);

// Source-address selection and address labels.
#define IPV6_PREFER_SRC_TMP 0x1
#define IPV6_PREFER_SRC_PUBLIC 0x2
int ipv6_dev_get_saddr(net* ns, const net_device* dst_dev, const in6_addr* daddr, unsigned prefs, in6_addr* saddr);
u32 ipv6_label_of(net* ns, const in6_addr* addr, int type, int ifindex);

// Counters.
void ip6_stats_add(net* ns, inet6_device* idev, int field, u64 n);
void icmp6_stats_add(net* ns, inet6_device* idev, int field, u32 n);
void icmp6_msg_stats_add(net* ns, inet6_device* idev, int slot, u32 n);
void udp6_stats_add(net* ns, int field, u32 n);
int dev_snmp6_add(inet6_device* idev);
int dev_snmp6_remove(inet6_device* idev);
}

static inline void inet6_addr_hold(inet6_address* ifp) { refcount_inc(&ifp->refs); }
static inline void inet6_dev_hold(inet6_device* idev) { refcount_inc(&idev->refs); }
static inline void inet6_dev_release(inet6_device* idev) {
    if (refcount_dec_and_test(&idev->refs)) in6_dev_finish_destroy(idev);
}
