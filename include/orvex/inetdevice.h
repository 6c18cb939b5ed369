// A device's IPv4 state: its addresses, its per-device settings and the
// lookups the rest of IPv4 uses to pick or confirm a local address.
#pragma once

#include <orvex/endian.h>
#include <orvex/list.h>
#include <orvex/netdevice.h>
#include <orvex/notifier.h>
#include <orvex/rcupdate.h>
#include <orvex/refcount.h>
#include <orvex/types.h>
#include <orvex/user_ptr.h>

// A device's ip_ptr leads to its in_device, which heads a singly linked chain of inet4_address
// entries; each entry points back through ifa_dev. Settings are looked up by their netlink number,
// which starts at 1, in an array that starts at 0. The inline address tests take network-order
// values and swap them on little-endian hosts before masking.
struct net;
struct sysctl_table_head;
struct netlink_ext_ack;

// The per-device settings, numbered as netlink numbers them.
enum {
    IPV4_DEVCONF_FORWARDING = 1, IPV4_DEVCONF_MC_FORWARDING, IPV4_DEVCONF_PROXY_ARP, IPV4_DEVCONF_ACCEPT_REDIRECTS,
    IPV4_DEVCONF_SECURE_REDIRECTS, IPV4_DEVCONF_SEND_REDIRECTS, IPV4_DEVCONF_SHARED_MEDIA, IPV4_DEVCONF_RP_FILTER,
    IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE, IPV4_DEVCONF_BOOTP_RELAY, IPV4_DEVCONF_LOG_MARTIANS, IPV4_DEVCONF_TAG,
    IPV4_DEVCONF_ARPFILTER, IPV4_DEVCONF_MEDIUM_ID, IPV4_DEVCONF_NOXFRM, IPV4_DEVCONF_NOPOLICY,
    IPV4_DEVCONF_FORCE_IGMP_VERSION, IPV4_DEVCONF_ARP_ANNOUNCE, IPV4_DEVCONF_ARP_IGNORE,
    IPV4_DEVCONF_PROMOTE_SECONDARIES, IPV4_DEVCONF_ARP_ACCEPT, IPV4_DEVCONF_ARP_NOTIFY, IPV4_DEVCONF_ACCEPT_LOCAL,
    IPV4_DEVCONF_SRC_VMARK, IPV4_DEVCONF_PROXY_ARP_PVLAN, IPV4_DEVCONF_ROUTE_LOCALNET,
    IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL, IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL,
    IPV4_DEVCONF_IGNORE_ROUTES_WITH_LINKDOWN, IPV4_DEVCONF_DROP_UNICAST_IN_L2_MULTICAST,
    IPV4_DEVCONF_DROP_GRATUITOUS_ARP, IPV4_DEVCONF_BC_FORWARDING, IPV4_DEVCONF_ARP_EVICT_NOCARRIER,
};
// Equals the highest setting number, so a setting added to the enum must raise it too, or its slot
// falls outside data.
#define IPV4_DEVCONF_MAX 33

struct inet4_devconf {
    sysctl_table_head* sysctl;
    void* sysctl_tbl;  // the registered copy
    int data[IPV4_DEVCONF_MAX];
    // Setting 33 uses bit 32, which is why one word would not do where long is 32 bits.
    unsigned long state[2];  // explicitly set, bit (index - 1)
};

struct inet4_address;
struct inet4_mc_group;
struct igmp_dev_state;

struct in_device {
    net_device* dev;
    refcount_t refcnt;
    int dead;
    inet4_address* ifa_list;
    struct inet4_mc_group* mc_list;
    struct inet4_mc_group** mc_hash;
    int mc_count;
    struct igmp_dev_state* mc_state;
    void* arp_parms;
    inet4_devconf cnf;
    rcu_head rcu_head_;
};

// Address flags.
#define IFA_F_SECONDARY 0x01
#define IFA_F_NODAD 0x02
#define IFA_F_OPTIMISTIC 0x04
#define IFA_F_DADFAILED 0x08
#define IFA_F_HOMEADDRESS 0x10
#define IFA_F_DEPRECATED 0x20
#define IFA_F_TENTATIVE 0x40
#define IFA_F_PERMANENT 0x80
#define IFA_F_MANAGETEMPADDR 0x100
#define IFA_F_NOPREFIXROUTE 0x200
#define IFA_F_MCAUTOJOIN 0x400
#define IFA_F_STABLE_PRIVACY 0x800
#define INFINITY_LIFE_TIME 0xFFFFFFFFu

struct inet4_address {
    hlist_node hash;
    inet4_address* ifa_next;
    in_device* ifa_dev;
    rcu_head rcu_head_;
    u32 ifa_local;
    u32 ifa_address;
    u32 ifa_mask;
    u32 ifa_rt_priority;
    u32 ifa_broadcast;
    u8 ifa_scope;
    u8 ifa_prefixlen;
    u8 ifa_proto;
    u32 ifa_flags;
    char ifa_label[16];
    u32 ifa_valid_lft;
    u32 ifa_preferred_lft;
    unsigned long ifa_cstamp;
    unsigned long ifa_tstamp;
};

// Address message: the fixed part and attributes.
struct ifaddrmsg {
    u8 ifa_family;
    u8 ifa_prefixlen;
    // Holds only the low eight flag bits: IFA_F_NOPREFIXROUTE (0x200) would be cut to 0 here, so
    // the full 32-bit set travels in the IFA_FLAGS attribute.
    u8 ifa_flags;
    u8 ifa_scope;
    u32 ifa_index;
};
enum {
    IFA_UNSPEC, IFA_ADDRESS, IFA_LOCAL, IFA_LABEL, IFA_BROADCAST, IFA_ANYCAST, IFA_CACHEINFO, IFA_MULTICAST,
    IFA_FLAGS, IFA_RT_PRIORITY, IFA_TARGET_NETNSID, IFA_PROTO,
};
// The last attribute number, not the count: a table indexed by attribute type needs IFA_MAX + 1
// slots.
#define IFA_MAX 11
#define RTM_NEWADDR 20
#define RTM_DELADDR 21
#define RTNLGRP_IPV4_IFADDR 5
// Address events.
#define NETDEV_ADDR_UP NETDEV_UP
#define NETDEV_ADDR_DOWN NETDEV_DOWN

// A plain load, for callers holding the RTNL lock. It takes no reference, so the result must not
// be handed to in_device_put.
static inline in_device* __in_dev_get_rtnl(const net_device* dev) { return (in_device*)dev->ip_ptr; }
// For RCU readers: READ_ONCE loads the pointer once, and the result is good only inside the
// read-side section, as no reference is taken.
static inline in_device* __in_dev_get_rcu(const net_device* dev) { return (in_device*)READ_ONCE(dev->ip_ptr); }
// idx must be 1 to IPV4_DEVCONF_MAX; IPV4_DEVCONF_FORWARDING (1) reads data[0]. Only this device's
// own value is returned, without regard to "all".
static inline int in_devconf(const in_device* d, int idx) { return d->cnf.data[idx - 1]; }
static inline bool ipv4_is_loopback(u32 a) {
    u32 h = kHostBigEndian ? a : __builtin_bswap32(a);
    return (h & 0xff000000u) == 0x7f000000u;
}

static inline bool ipv4_is_zeronet(u32 a) {
    u32 h = kHostBigEndian ? a : __builtin_bswap32(a);
    return (h & 0xff000000u) == 0;
}

// Declares ifa itself and reads ifa->ifa_next after the body, so the body must not free the
// current entry; a null start runs it zero times.
#define for_ifa(start) for (inet4_address* ifa = (start); ifa; ifa = ifa->ifa_next)

extern "C" {
// The interface-list ioctl's records of a device's IPv4 addresses (name and
// address, size bytes each) written to the user buffer, or only counted
// without one; the bytes, or -EFAULT.
int inet_ifconf_list(net_device* dev, user_ptr<char> ubuf, int len, int size);
int register_inetaddr_notifier(notifier_entry* nb);
int unregister_inetaddr_notifier(notifier_entry* nb);
in_device* in_device_by_ifindex(net* ns, int ifindex);
u32 inet_pick_source_addr(const net_device* dev, u32 dst, int scope);
u32 inet_confirm_addr(net* ns, in_device* in_dev, u32 dst, u32 local, int scope);
net_device* __ip_dev_find(net* ns, u32 addr, bool devref);
inet4_address* inet4_address_lookup(net* ns, u32 addr);
inet4_address* inet4_address_by_prefix(in_device* in_dev, u32 prefix, u32 mask);
int inet_on_link(in_device* in_dev, u32 a, u32 b);
int inet_classful_prefix_len(u32 addr);
int inet_addr_ioctl(net* ns, unsigned int cmd, user_ptr<void> arg);
// The setting as a reader uses it: set on the device or on "all".
bool inet_ignore_routes_with_linkdown(const net_device* dev);
int inet_devconf_any(const net_device* dev, int idx);
void in_device_put(in_device* idev);
}
