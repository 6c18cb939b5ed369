// Network devices: the device record with its transmit and receive queues,
// the driver's operations, registration and the device event chain, the
// transmit entry, the receive path with its packet handlers, the backlog
// and NAPI contexts, and the queueing disciplines of the transmit queues.
#pragma once

#include <orvex/atomic.h>
#include <orvex/bitops.h>
#include <orvex/device.h>
#include <orvex/dynamic_queue_limits.h>
#include <orvex/endian.h>
#include <orvex/ethtool.h>
#include <orvex/list.h>
#include <orvex/mutex.h>
#include <orvex/net_namespace.h>
#include <orvex/netlink.h>
#include <orvex/notifier.h>
#include <orvex/rbtree.h>
#include <orvex/refcount.h>
#include <orvex/skbuff.h>
#include <orvex/spinlock.h>
#include <orvex/timer.h>
#include <orvex/types.h>
#include <orvex/user_ptr.h>
#include <orvex/xdp.h>

struct net_device;
struct qdisc_record;
struct napi_context;
struct ethtool_ops_table;
struct link_header_ops;
struct rtnl_link_type;
struct neighbour;
struct neigh_hh_cache;
struct sock;
struct ifreq_record;
struct ndmsg;
struct nlattr;
struct nlmsg_header;
struct netlink_ext_ack;
struct netlink_dump_state;
struct kernel_hwtstamp_config;
struct rtnl_hw_stats64;
struct hwtstamp_provider;

#define IFNAMSIZ 16
#define MAX_ADDR_LEN 32
#define ALTIFNAMSIZ 128

typedef u64 netdev_features_t;

// Feature bits (the names are ethtool's feature names).
#define NETIF_F_SG (1ull << 0)
#define NETIF_F_IP_CSUM (1ull << 1)
#define NETIF_F_HW_CSUM (1ull << 3)
#define NETIF_F_IPV6_CSUM (1ull << 4)
#define NETIF_F_HIGHDMA (1ull << 5)
#define NETIF_F_FRAGLIST (1ull << 6)
#define NETIF_F_HW_VLAN_CTAG_TX (1ull << 7)
#define NETIF_F_HW_VLAN_CTAG_FILTER (1ull << 9)
#define NETIF_F_VLAN_CHALLENGED (1ull << 10)
#define NETIF_F_GSO (1ull << 11)
#define NETIF_F_GRO (1ull << 14)
#define NETIF_F_LRO (1ull << 15)
#define NETIF_F_TSO (1ull << 16)
#define NETIF_F_TSO_MANGLEID (1ull << 19)
#define NETIF_F_GSO_PARTIAL (1ull << 28)
#define NETIF_F_FCOE_CRC (1ull << 36)
#define NETIF_F_NOCACHE_COPY (1ull << 41)
#define NETIF_F_LOOPBACK (1ull << 42)
#define NETIF_F_HW_VLAN_STAG_TX (1ull << 45)
#define NETIF_F_HW_VLAN_STAG_FILTER (1ull << 47)
#define NETIF_F_HW_TC (1ull << 50)
#define NETIF_F_GRO_FRAGLIST (1ull << 57)
#define NETIF_F_GRO_UDP_FWD (1ull << 58)
#define NETIF_F_CSUM_MASK (NETIF_F_IP_CSUM | NETIF_F_HW_CSUM | NETIF_F_IPV6_CSUM)
#define NETIF_F_GSO_MASK (((1ull << 36) - 1) & ~((1ull << 16) - 1))

// Network byte order of 16-bit fields kept as raw numbers.
// Constant expressions, so a table may hold a field in network order.
static constexpr u16 htons(u16 v) { return kHostBigEndian ? v : __builtin_bswap16(v); }
static constexpr u16 ntohs(u16 v) { return htons(v); }

// Interface flags.
#define IFF_UP 0x1
#define IFF_BROADCAST 0x2
#define IFF_DEBUG 0x4
#define IFF_LOOPBACK 0x8
#define IFF_POINTOPOINT 0x10
#define IFF_NOTRAILERS 0x20
#define IFF_RUNNING 0x40
#define IFF_NOARP 0x80
#define IFF_PROMISC 0x100
#define IFF_ALLMULTI 0x200
#define IFF_MASTER 0x400
#define IFF_SLAVE 0x800
#define IFF_MULTICAST 0x1000
#define IFF_PORTSEL 0x2000
#define IFF_AUTOMEDIA 0x4000
#define IFF_DYNAMIC 0x8000
#define IFF_LOWER_UP 0x10000
#define IFF_DORMANT 0x20000
#define IFF_ECHO 0x40000

// Private flags.
#define IFF_XMIT_DST_RELEASE 0x20
#define IFF_LIVE_ADDR_CHANGE 0x8000
#define IFF_XMIT_DST_RELEASE_PERM 0x20000
#define IFF_NO_QUEUE 0x80000
#define IFF_NO_RX_HANDLER 0x4000000

// Link types.
#define ARPHRD_ETHER 1
#define ARPHRD_LOOPBACK 772

// dev_state_bits
enum netdev_state_bit {
    __LINK_STATE_START = 0,
    __LINK_STATE_PRESENT = 1,
    __LINK_STATE_NOCARRIER = 2,
    __LINK_STATE_LINKWATCH_PENDING = 3,
    __LINK_STATE_DORMANT = 4,
    __LINK_STATE_TESTING = 5,
};

// Operational states (RFC 2863) and link modes.
enum { IF_OPER_UNKNOWN, IF_OPER_NOTPRESENT, IF_OPER_DOWN, IF_OPER_LOWERLAYERDOWN, IF_OPER_TESTING, IF_OPER_DORMANT,
       IF_OPER_UP };

enum netdev_reg_state : u8 {
    NETREG_UNINITIALIZED = 0,
    NETREG_REGISTERED,
    NETREG_UNREGISTERING,
    NETREG_UNREGISTERED,
    NETREG_RELEASED,
    NETREG_DUMMY,
};

enum { NET_NAME_UNKNOWN = 0, NET_NAME_ENUM = 1, NET_NAME_PREDICTABLE = 2, NET_NAME_USER = 3, NET_NAME_RENAMED = 4 };

// Transmit return codes.
#define NET_XMIT_SUCCESS 0x00
#define NET_XMIT_DROP 0x01
#define NET_XMIT_CN 0x02
#define NETDEV_TX_OK 0x00
#define NETDEV_TX_BUSY 0x10
#define NET_RX_SUCCESS 0
#define NET_RX_DROP 1

// Device events.
enum netdev_event : unsigned long {
    NETDEV_UP = 1, NETDEV_DOWN, NETDEV_REBOOT, NETDEV_CHANGE, NETDEV_REGISTER, NETDEV_UNREGISTER,
    NETDEV_CHANGEMTU, NETDEV_CHANGEADDR, NETDEV_PRE_CHANGEADDR, NETDEV_GOING_DOWN, NETDEV_CHANGENAME,
    NETDEV_FEAT_CHANGE, NETDEV_BONDING_FAILOVER, NETDEV_PRE_UP, NETDEV_PRE_TYPE_CHANGE, NETDEV_POST_TYPE_CHANGE,
    NETDEV_POST_INIT, NETDEV_PRE_UNINIT, NETDEV_RELEASE, NETDEV_NOTIFY_PEERS, NETDEV_JOIN, NETDEV_CHANGEUPPER,
    NETDEV_RESEND_IGMP, NETDEV_PRECHANGEMTU, NETDEV_CHANGEINFODATA, NETDEV_BONDING_INFO, NETDEV_PRECHANGEUPPER,
    NETDEV_CHANGELOWERSTATE, NETDEV_UDP_TUNNEL_PUSH_INFO, NETDEV_UDP_TUNNEL_DROP_INFO, NETDEV_CHANGE_TX_QUEUE_LEN,
    NETDEV_CVLAN_FILTER_PUSH_INFO, NETDEV_CVLAN_FILTER_DROP_INFO, NETDEV_SVLAN_FILTER_PUSH_INFO,
    NETDEV_SVLAN_FILTER_DROP_INFO, NETDEV_OFFLOAD_XSTATS_ENABLE, NETDEV_OFFLOAD_XSTATS_DISABLE,
    NETDEV_OFFLOAD_XSTATS_REPORT_USED, NETDEV_OFFLOAD_XSTATS_REPORT_DELTA, NETDEV_XDP_FEAT_CHANGE,
};
extern "C" const char* netdev_cmd_to_name(unsigned long cmd);

// The record every notifier of the device chain receives.
struct netdev_notifier_info {
    net_device* dev;
    netlink_ext_ack* extack;
};
// What a bonding master reports of itself and of one of its ports.
struct netdev_bonding_info {
    struct {
        s32 bond_mode, num_slaves, miimon;
    } master;
    struct {
        char slave_name[16];
        s32 slave_id, link, state;
        u32 link_failure_count;
    } slave;
};
struct netdev_notifier_bonding_info {
    netdev_notifier_info info;
    netdev_bonding_info bonding;
};
// An identifier of a port or of the switch it belongs to.
struct netdev_phys_item_id {
    unsigned char id[32];
    unsigned char id_len;
};
struct netdev_notifier_change_info {
    netdev_notifier_info info;
    unsigned int flags_changed;
};
struct netdev_notifier_info_ext {
    netdev_notifier_info info;
    union {
        u32 mtu;
    } ext;
};
struct netdev_notifier_pre_changeaddr_info {
    netdev_notifier_info info;
    const unsigned char* dev_addr;
};
static inline net_device* netdev_notifier_info_to_dev(const void* info) {
    return ((const netdev_notifier_info*)info)->dev;
}

// Turns a notifier result into an error number.
static inline int notify_result_errno(int ret) { return notifier_to_errno(ret); }

// The 25 counters of a link's statistics (200 bytes).
struct rtnl_link_stats64 {
    u64 rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped, multicast,
        collisions, rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors, rx_fifo_errors,
        rx_missed_errors, tx_aborted_errors, tx_carrier_errors, tx_fifo_errors, tx_heartbeat_errors,
        tx_window_errors, rx_compressed, tx_compressed, rx_nohandler, rx_otherhost_dropped;
};
static_assert(sizeof(rtnl_link_stats64) == 200);

// Layer-3 offload counters a driver keeps in hardware (72 bytes).
struct rtnl_hw_stats64 {
    u64 rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped, multicast;
};
static_assert(sizeof(rtnl_hw_stats64) == 72);

// The legacy counters kept in the device.
struct net_device_stats {
    unsigned long rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped,
        multicast, collisions, rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors, rx_fifo_errors,
        rx_missed_errors, tx_aborted_errors, tx_carrier_errors, tx_fifo_errors, tx_heartbeat_errors,
        tx_window_errors, rx_compressed, tx_compressed;
};

// Core drop counters of a device.
struct net_device_core_stats {
    unsigned long rx_dropped, tx_dropped, rx_nohandler, rx_otherhost_dropped;
};

// Per-processor counters by pcpu_stats_kind.
struct pcpu_lstats {
    u64 packets;
    u64 bytes;
    u32 seq;
};
struct pcpu_sw_netstats {
    u64 rx_packets, rx_bytes, tx_packets, tx_bytes;
    u32 seq;
};
struct pcpu_dstats {
    u64 rx_packets, rx_bytes, rx_drops, tx_packets, tx_bytes, tx_drops;
    u32 seq;
};
enum { NETDEV_PCPU_STAT_NONE, NETDEV_PCPU_STAT_LSTATS, NETDEV_PCPU_STAT_TSTATS, NETDEV_PCPU_STAT_DSTATS };

// One hardware address of a device's lists.
struct hw_addr_entry {
    list_head list;
    rb_tree_node node;
    unsigned char addr[MAX_ADDR_LEN];
    unsigned char type;
    bool global_use;
    int sync_cnt;  // on how many lower lists it is through syncing
    int refcount;
    int synced;  // sync references of upper lists it carries
    rcu_head rcu;
};
// Entries in insertion order (read under RCU) and a tree by address and type.
struct hw_addr_list {
    list_head list;
    int count;
    rb_tree_root tree;
};
#define NETDEV_HW_ADDR_T_LAN 1
#define NETDEV_HW_ADDR_T_UNICAST 3
#define NETDEV_HW_ADDR_T_MULTICAST 4

// A name of a device: its primary name or an alternate name.
struct name_node {
    hlist_node hlist;
    list_head list;  // alternate names of the device
    net_device* dev;
    const char* name;
    rcu_head rcu;
};

struct netdev_tx_queue {
    net_device* dev;
    qdisc_record* qdisc;          // active
    qdisc_record* qdisc_sleeping; // configured
    unsigned long tx_maxrate;
    atomic_t trans_timeout;
    spinlock_t xmit_lock;
    int xmit_lock_owner;
    unsigned long trans_start;
    unsigned long state;
    dql limits;  // byte-queue limits: the discipline's bulk budget, shown in sysfs
    napi_context* napi;
    unsigned int numa_node;
    net_device* sb_dev;  // the subordinate device whose traffic classes this queue serves, or none
};
// netdev_tx_queue state bits
enum { __QUEUE_STATE_DRV_XOFF = 0, __QUEUE_STATE_STACK_XOFF = 1, __QUEUE_STATE_FROZEN = 2 };

struct netdev_rx_queue {
    net_device* dev;
    u32 queue_index;
    napi_context* napi;
    void* mp_params;
    xdp_rxq_info xdp_rxq;
    netdev_rx_queue* lease;  // the physical queue a virtual device's queue leases
    u32 rx_buf_len;          // the queue's own buffer length, 0: the configuration's
    u8 pad[112 - sizeof(xdp_rxq_info) - sizeof(void*) - 4];
};
static_assert(sizeof(netdev_rx_queue) == 128);

// The driver's operations; a null slot means "not supported".
struct netdev_ops_table {
    int (*ndo_init)(net_device* dev);
    void (*ndo_uninit)(net_device* dev);
    int (*ndo_open)(net_device* dev);
    int (*ndo_stop)(net_device* dev);
    int (*ndo_start_xmit)(skbuff* skb, net_device* dev);
    netdev_features_t (*ndo_features_check)(skbuff* skb, net_device* dev, netdev_features_t features);
    u16 (*ndo_select_queue)(net_device* dev, skbuff* skb, net_device* sb_dev);
    void (*ndo_change_rx_flags)(net_device* dev, int flags);
    void (*ndo_set_rx_mode)(net_device* dev);
    // Installs snapshots of the unicast and multicast lists without the
    // address lock; changes to their sync counts are folded back.
    int (*ndo_set_rx_mode_async)(net_device* dev, hw_addr_list* uc, hw_addr_list* mc);
    int (*ndo_set_mac_address)(net_device* dev, void* addr);
    int (*ndo_validate_addr)(net_device* dev);
    int (*ndo_eth_ioctl)(net_device* dev, ifreq_record* ifr, int cmd);
    int (*ndo_set_config)(net_device* dev, void* map);
    int (*ndo_change_mtu)(net_device* dev, int new_mtu);
    void (*ndo_tx_timeout)(net_device* dev, unsigned int txqueue);
    void (*ndo_get_stats64)(net_device* dev, rtnl_link_stats64* storage);
    // Offload statistics of the given kind (IFLA_OFFLOAD_XSTATS_CPU_HIT):
    // whether the driver keeps them, and the 64-bit counters.
    bool (*ndo_has_offload_stats)(const net_device* dev, int attr_id);
    int (*ndo_get_offload_stats)(int attr_id, const net_device* dev, void* attr_data);
    net_device_stats* (*ndo_get_stats)(net_device* dev);
    int (*ndo_vlan_rx_add_vid)(net_device* dev, u16 proto, u16 vid);
    int (*ndo_vlan_rx_kill_vid)(net_device* dev, u16 proto, u16 vid);
    netdev_features_t (*ndo_fix_features)(net_device* dev, netdev_features_t features);
    int (*ndo_set_features)(net_device* dev, netdev_features_t features);
    int (*ndo_neigh_construct)(net_device* dev, neighbour* n);
    int (*ndo_change_carrier)(net_device* dev, bool new_carrier);
    int (*ndo_get_phys_port_id)(net_device* dev, void* ppid);
    int (*ndo_get_port_parent_id)(net_device* dev, void* ppid);
    int (*ndo_get_phys_port_name)(net_device* dev, char* name, size_t len);
    int (*ndo_get_iflink)(const net_device* dev);
    int (*ndo_bpf)(net_device* dev, void* bpf);
    net_device* (*ndo_xdp_get_xmit_slave)(net_device* dev, xdp_buff* xdp);
    net_device* (*ndo_get_peer_dev)(net_device* dev);
    int (*ndo_siocdevprivate)(net_device* dev, ifreq_record* ifr, user_ptr<void> data, int cmd);
    // Forwarding-database entries (bridge family): *notified tells that the
    // driver announced the change itself.
    int (*ndo_fdb_add)(ndmsg* ndm, nlattr** tb, net_device* dev, const unsigned char* addr, u16 vid, u16 flags,
                       bool* notified, netlink_ext_ack* extack);
    int (*ndo_fdb_del)(ndmsg* ndm, nlattr** tb, net_device* dev, const unsigned char* addr, u16 vid,
                       bool* notified, netlink_ext_ack* extack);
    int (*ndo_fdb_del_bulk)(nlmsg_header* nlh, net_device* dev, netlink_ext_ack* extack);
    int (*ndo_fdb_dump)(skbuff* skb, netlink_dump_state* cb, net_device* dev, net_device* filter_dev, int* idx);
    int (*ndo_fdb_get)(skbuff* skb, nlattr** tb, net_device* dev, const unsigned char* addr, u16 vid, u32 portid,
                       u32 seq, netlink_ext_ack* extack);
    // Multicast-database entries; tb holds the request's MDBA_SET_ENTRY or
    // MDBA_GET_ENTRY.
    int (*ndo_mdb_add)(net_device* dev, nlattr** tb, u16 nlmsg_flags, netlink_ext_ack* extack);
    int (*ndo_mdb_del)(net_device* dev, nlattr** tb, netlink_ext_ack* extack);
    int (*ndo_mdb_del_bulk)(net_device* dev, nlattr** tb, netlink_ext_ack* extack);
    int (*ndo_mdb_dump)(net_device* dev, skbuff* skb, netlink_dump_state* cb);
    int (*ndo_mdb_get)(net_device* dev, nlattr** tb, u32 portid, u32 seq, netlink_ext_ack* extack);
    // Bridge port settings: the port's bridge-link message and its changes.
    int (*ndo_bridge_getlink)(skbuff* skb, u32 pid, u32 seq, net_device* dev, u32 filter_mask, int nlflags);
    int (*ndo_bridge_setlink)(net_device* dev, nlmsg_header* nlh, u16 flags, netlink_ext_ack* extack);
    int (*ndo_bridge_dellink)(net_device* dev, nlmsg_header* nlh, u16 flags);
    // Hardware time-stamping configuration.
    int (*ndo_hwtstamp_get)(net_device* dev, kernel_hwtstamp_config* cfg);
    int (*ndo_hwtstamp_set)(net_device* dev, kernel_hwtstamp_config* cfg, netlink_ext_ack* extack);
};

// The interface request of the SIOC* ioctls (32 bytes).
struct ifreq_record {
    char ifr_name[IFNAMSIZ];
    union {
        s16 flags;
        int ivalue;
        u8 raw[16];
        void* data;
    } u;
};
static_assert(sizeof(ifreq_record) == 32);
// Copy an interface request in (its data word out when data is given) and back.
int get_user_ifreq(ifreq_record* ifr, user_ptr<void>* data, user_ptr<void> arg);
int put_user_ifreq(const ifreq_record* ifr, user_ptr<void> arg);

// Link-layer header operations (Ethernet's in net/ethernet).
struct link_header_ops {
    int (*create)(skbuff* skb, net_device* dev, unsigned short type, const void* daddr, const void* saddr,
                  unsigned int len);
    int (*parse)(const skbuff* skb, unsigned char* haddr);
    int (*cache)(const neighbour* neigh, neigh_hh_cache* hh, u16 type);
    void (*cache_update)(neigh_hh_cache* hh, const net_device* dev, const unsigned char* haddr);
    bool (*validate)(const char* ll_header, unsigned int len);
    u16 (*parse_protocol)(const skbuff* skb);
};

// The NAPI settings of one queue of a device, kept while its context is
// deleted and re-added (the id survives too).
struct napi_config {
    u64 gro_flush_timeout;
    u64 irq_suspend_timeout;
    u32 defer_hard_irqs;
    unsigned long affinity_mask;
    u8 threaded;
    unsigned int napi_id;
};

// NAPI state bits
enum {
    NAPI_STATE_SCHED = 0, NAPI_STATE_MISSED, NAPI_STATE_DISABLE, NAPI_STATE_NPSVC, NAPI_STATE_LISTED,
    NAPI_STATE_NO_BUSY_POLL, NAPI_STATE_IN_BUSY_POLL, NAPI_STATE_PREFER_BUSY_POLL, NAPI_STATE_THREADED,
    NAPI_STATE_SCHED_THREADED, NAPI_STATE_HAS_NOTIFIER, NAPI_STATE_THREADED_BUSY_POLL,
};

// Receive offload of one polling context: held buffers in 8 buckets by
// flow hash (bit i of the mask set while bucket i holds any), and the
// completed buffers waiting to be passed up.
struct gro_bucket {
    list_head held;  // youngest first
    u32 count;
};
struct gro_table {
    u32 bitmask;
    gro_bucket hash[8];
    list_head ready;
    int ready_count;
    unsigned int cached_napi_id;
};

struct napi_context {
    unsigned long state;
    list_head poll_list;
    int weight;
    u32 defer_hard_irqs_count;
    int (*poll)(napi_context* n, int budget);
    int poll_owner;
    net_device* dev;
    skbuff* skb;
    gro_table gro;
    wheel_timer timer;
    task_struct* thread;
    unsigned long gro_flush_timeout;
    unsigned long irq_suspend_timeout;
    u32 defer_hard_irqs;
    unsigned int napi_id;
    list_head dev_list;
    hlist_node napi_hash_node;
    int irq;
    // Interrupt-affinity callbacks, installed while the notifier bit is set.
    void (*irq_notify)(napi_context* n, unsigned long mask);
    void (*irq_release)(napi_context* n);
    int index;             // queue whose configuration this is, or -1
    napi_config* config;   // the device's record for that queue, or none
};

// A protocol's receive record.
struct packet_handler {
    u16 type;  // network order; ETH_P_ALL for every protocol
    bool ignore_outgoing;
    net_device* dev;
    int (*func)(skbuff* skb, net_device* dev, packet_handler* pt, net_device* orig_dev);
    void (*list_func)(list_head* list, packet_handler* pt, net_device* orig_dev);
    bool (*id_match)(packet_handler* pt, sock* sk);
    net* af_packet_net;
    void* af_packet_priv;
    list_head list;
};
#define ETH_P_ALL 0x0003
#define ETH_P_802_3_MIN 0x0600
#define ETH_P_IP 0x0800
#define ETH_P_ARP 0x0806
#define ETH_P_8021Q 0x8100
#define ETH_P_8021AD 0x88A8
#define ETH_P_IPV6 0x86DD
#define ETH_P_802_3 0x0001
#define ETH_P_802_2 0x0004

// Receive-handler results.
enum rx_handler_result { RX_HANDLER_CONSUMED, RX_HANDLER_ANOTHER, RX_HANDLER_EXACT, RX_HANDLER_PASS };
typedef rx_handler_result (*rx_handler_func_t)(skbuff** pskb);

struct net_device {
    u32 private_flags;
    u8 lltx : 1, netns_immutable : 1, proto_down_capable : 1, threaded : 1, see_all_hwtstamp : 1;
    const netdev_ops_table* ops;
    const link_header_ops* hdr_ops;
    netdev_tx_queue* _tx;
    netdev_features_t gso_partial_features;
    unsigned int real_num_tx_queues;
    unsigned int gso_max_size, gso_ipv4_max_size;
    u16 gso_max_segs;
    s16 num_tc;
    unsigned int mtu;
    u16 needed_headroom;
    struct {
        u16 count, offset;
    } tc_to_txq[16];
    u8 prio_tc_map[16];
    union {
        void* pcpu_stats;
        pcpu_lstats* lstats;
        pcpu_sw_netstats* tstats;
        pcpu_dstats* dstats;
    };
    unsigned long dev_state_bits;
    unsigned int flags;
    u16 hard_header_len;
    u8 pcpu_stats_kind;
    netdev_features_t features;
    void* ip6_ptr;
    list_head ptype_specific;
    int ifindex;
    unsigned int real_num_rx_queues;
    netdev_rx_queue* _rx;
    unsigned int gro_max_size, gro_ipv4_max_size;
    rx_handler_func_t rx_handler;
    void* rx_handler_data;
    net* nd_net;
    char name[IFNAMSIZ];
    name_node* name_entry;
    struct dev_ifalias* ifalias;
    list_head dev_list_link;
    list_head napi_list;
    list_head unreg_link;
    list_head close_link;
    list_head ptype_all;
    struct {
        list_head upper;
        list_head lower;
    } adj_list;
    unsigned short gflags;
    u16 needed_tailroom;
    netdev_features_t hw_features, wanted_features, vlan_features, hw_enc_features, mpls_features,
        mangleid_features;
    unsigned int min_mtu, max_mtu;
    u16 type;
    // Set by drivers: which of several devices sharing one hardware
    // address this is, and the physical port of a multi-port card (0 for
    // the first); both 0 at allocation.
    u16 dev_id;
    u16 dev_port;
    u8 min_header_len;
    u8 name_assign_type;
    int group;
    net_device_core_stats* core_stats;
    net_device_stats stats;
    const ethtool_ops_table* tool_ops;
    atomic_t carrier_up_count, carrier_down_count;
    u8 operstate;
    u8 link_mode;
    unsigned char perm_addr[MAX_ADDR_LEN];
    u8 addr_assign_type;
    u8 addr_len;
    u8 upper_level, lower_level;
    unsigned int priv_len;
    hw_addr_list uc, mc;
    unsigned int promiscuity, allmulti;
    bool uc_promisc;
    hw_addr_list dev_addrs;
    void* ip_ptr;
    unsigned char* dev_addr;
    unsigned char dev_addr_shadow[MAX_ADDR_LEN];
    spinlock_t addr_list_lock;
    unsigned char broadcast[MAX_ADDR_LEN];
    unsigned int num_rx_queues;
    unsigned int max_zc_segs;
    // XDP: the program and link of each mode, the generic program the
    // receive path reads, and the XDP-features word.
    netdev_xdp_mode xdp_state[XDP_MODE_COUNT];
    bpf_program* xdp_prog;
    u32 xdp_features;
    void* ingress_queue;
    hlist_node index_link;
    unsigned int num_tx_queues;
    unsigned int tx_queue_len;
    u32 proto_down_reason;
    list_head todo_link;
    refcount_t dev_refs;
    list_head link_watch_list;
    netdev_reg_state reg_state;
    u8 dismantle, moving_ns, rtnl_link_initializing;
    u8 needs_free;
    void (*final_release)(net_device* dev);
    device dev;
    const rtnl_link_type* rtnl_link_ops;
    const void* queue_mgmt_ops;
    unsigned int tso_max_size;
    u16 tso_max_segs;
    u8 proto_down;
    qdisc_record* qdisc;  // root discipline
    wheel_timer watchdog_timer;
    int watchdog_timeo;
    bool watchdog_holds_ref;
    spinlock_t tx_global_lock;
    u8 up;
    u8 request_ops_lock;
    mutex instance_lock;
    u64 altnames_count;
    // Deferred receive-mode requests (bit 0: update the receive mode).
    list_head rx_mode_link;
    unsigned long rx_mode_pending;
    // Spare entries of list snapshots, and the retries of a failed
    // asynchronous installation.
    hw_addr_list rx_mode_cache;
    wheel_timer rx_mode_retry_timer;
    u8 rx_mode_retry_count;
    // The neighbour entries of the device, one list per neighbour table.
    hlist_head neighbours[2];
    u16 neigh_priv_len;  // the driver's private area of each entry
    // NAPI settings: threaded mode (0 off, 1 on, 2 on with busy polling)
    // and the coalescing defaults of new contexts.
    u8 threaded_mode;
    u32 napi_defer_hard_irqs;
    unsigned long gro_flush_timeout;
    // Interrupt bindings of contexts follow a receive CPU map or set the
    // interrupts' affinity (the latter keeps the mask in the configuration).
    u8 rx_cpu_rmap_auto, irq_affinity_auto;
    // One NAPI configuration per queue (the larger of the queue counts).
    napi_config* napi_config;
    u32 napi_config_count;
    // Layer-3 offload statistics, while enabled (the driver fills them).
    rtnl_hw_stats64* offload_xstats_l3;
    // Who time-stamps the device's packets (none: the PHY when it is the
    // default time-stamper, else the driver).
    hwtstamp_provider* hwprov;
    // Wake-on-LAN is armed (ethtool's last successful setting).
    u8 wol_enabled;
    // Ethtool: an identification (blinking) runs; module firmware is being
    // flashed.
    u8 ethtool_identifying;
    u8 module_fw_flash_in_progress;
    // The size of the indirection table the user set (0: the default one).
    u32 rss_indir_user_size;
    ethtool_netdev_state ethtool;
};

// The forwarding-database operations of Ethernet devices without their
// own: entries live in the unicast and multicast address lists.
extern "C" {
int fdb_default_add(ndmsg* ndm, nlattr** tb, net_device* dev, const unsigned char* addr, u16 vid, u16 flags);
int fdb_default_del(ndmsg* ndm, nlattr** tb, net_device* dev, const unsigned char* addr, u16 vid);
int ndo_dflt_fdb_dump(skbuff* skb, netlink_dump_state* cb, net_device* dev, net_device* filter_dev, int* idx);
}

static inline void* netdev_priv(const net_device* dev) {
    return (char*)dev + ((sizeof(net_device) + 31) & ~31u);
}
static inline net* dev_net(const net_device* dev) { return dev->nd_net; }
static inline netdev_tx_queue* netdev_get_tx_queue(const net_device* dev, unsigned int i) { return &dev->_tx[i]; }
static inline bool netif_running(const net_device* dev) { return dev->dev_state_bits & (1ul << __LINK_STATE_START); }
static inline bool netif_device_present(const net_device* dev) {
    return dev->dev_state_bits & (1ul << __LINK_STATE_PRESENT);
}
static inline bool netif_carrier_ok(const net_device* dev) {
    return !(dev->dev_state_bits & (1ul << __LINK_STATE_NOCARRIER));
}
static inline bool netif_dormant(const net_device* dev) { return dev->dev_state_bits & (1ul << __LINK_STATE_DORMANT); }
static inline bool netif_testing(const net_device* dev) { return dev->dev_state_bits & (1ul << __LINK_STATE_TESTING); }
static inline bool netif_oper_up(const net_device* dev) {
    return dev->operstate == IF_OPER_UP || dev->operstate == IF_OPER_UNKNOWN;
}
static inline bool netif_tx_queue_stopped(const netdev_tx_queue* q) { return q->state & 3; }
static inline bool netif_xmit_frozen_or_stopped(const netdev_tx_queue* q) { return q->state & 7; }
static inline void netif_tx_start_queue(netdev_tx_queue* q) { clear_bit(__QUEUE_STATE_DRV_XOFF, &q->state); }
static inline void netif_tx_stop_queue(netdev_tx_queue* q) { set_bit(__QUEUE_STATE_DRV_XOFF, &q->state); }
// A device takes the ops lock when it asks for it or has queue management.
static inline bool needs_ops_lock(const net_device* dev) { return dev->request_ops_lock || dev->queue_mgmt_ops; }
static inline void netdev_lock(net_device* dev) { mutex_lock(&dev->instance_lock); }
static inline void netdev_unlock(net_device* dev) { mutex_unlock(&dev->instance_lock); }
static inline void dev_ops_lock(net_device* dev) {
    if (needs_ops_lock(dev)) netdev_lock(dev);
}
static inline void dev_ops_unlock(net_device* dev) {
    if (needs_ops_lock(dev)) netdev_unlock(dev);
}
static inline void dev_ref_get(net_device* dev) { refcount_inc(&dev->dev_refs); }
static inline void dev_ref_put(net_device* dev) { refcount_dec(&dev->dev_refs); }
static inline net_device* to_net_dev(device* d) { return container_of(d, net_device, dev); }
static inline bool netif_is_registered(const net_device* dev) { return dev->reg_state == NETREG_REGISTERED; }

// The per-processor state of the network core (one processor here).
struct softnet_state {
    // transmit
    qdisc_record* output_queue;
    qdisc_record** output_queue_tailp;
    skbuff* completion_queue;
    u16 xmit_recursion;
    u8 xmit_more;
    // receive
    list_head poll_list;
    skbuff_queue process_queue;
    unsigned int processed;
    unsigned int time_squeeze;
    u8 in_net_rx_action;
    u8 in_napi_threaded_poll;
    skbuff_queue input_pkt_queue;
    napi_context backlog;
    task_struct* backlog_thread;
    atomic_t dropped;
    skbuff* defer_list;
    unsigned int received_rps, cpu_collision, flow_limit_count;
};
extern softnet_state softnet_data;

// Settings of the device layer (sysctls under net/core).
extern int netdev_max_backlog, netdev_budget, dev_weight_rx_bias, dev_weight_tx_bias, dev_rx_weight, dev_tx_weight,
    weight_p, netdev_tstamp_prequeue, gro_normal_batch, net_hotdata_qdisc_max_burst;
extern unsigned int netdev_budget_usecs, netdev_unregister_timeout_secs;

// Device events.
extern raw_notifier_head netdev_event_chain;
extern bool netdev_boot_pending;

extern "C" {
// Reports once that a device delivered a wrong receive checksum.
void netdev_rx_csum_fault(net_device* dev, skbuff* skb);
// Allocation, names and lookup.
net_device* alloc_netdev_mqs(int sizeof_priv, const char* name, unsigned char name_assign_type,
                             void (*setup)(net_device*), unsigned int txqs, unsigned int rxqs);
void free_netdev(net_device* dev);
bool dev_valid_name(const char* name);
int dev_name_prepare(net* ns, net_device* dev, const char* want, char* out, int dup_errno);
int dev_alloc_name(net_device* dev, const char* name);
bool netdev_name_in_use(net* ns, const char* name);
int dev_altname_add(net_device* dev, const char* name);
int dev_altname_del(net_device* dev, const char* name);
net_device* __dev_get_by_name(net* ns, const char* name);
net_device* dev_find_by_hw_address(net* ns, unsigned short type, const void* ha);
net_device* __dev_get_by_index(net* ns, int ifindex);
net_device* dev_get_by_name(net* ns, const char* name);
net_device* dev_get_by_index(net* ns, int ifindex);
// Inside an RCU read-side section: the device stays valid until the
// section ends, no reference is taken.
static inline net_device* dev_lookup_index_rcu(net* ns, int ifindex) { return __dev_get_by_index(ns, ifindex); }
// A held device for a holder that would be tracked; references carry no
// trackers in this system.
static inline net_device* dev_index_get_tracked(net* ns, int ifindex) { return dev_get_by_index(ns, ifindex); }
net_device* dev_get_by_hwaddr(net* ns, unsigned short type, const char* ha);
// Lookups returning the device with its instance lock (or, in the ops forms,
// its ops lock) held; none for a device unregistering, moving or elsewhere.
net_device* dev_lock_checked(net* ns, net_device* dev, bool ops);
net_device* dev_index_get_locked(net* ns, int ifindex);
net_device* dev_index_get_ops_locked(net* ns, int ifindex);
net_device* dev_xa_find_locked(net* ns, net_device* prev, unsigned long* index);
net_device* dev_xa_find_ops_locked(net* ns, net_device* prev, unsigned long* index);
napi_context* dev_napi_lock_by_id(net* ns, unsigned int napi_id);
void dev_namespace_rtnl_lock(net_device* dev);
net_device* dev_get_by_flags(net* ns, unsigned short flags, unsigned short mask);
void dev_name_snapshot(const net_device* dev, char* name);
int dev_name_by_ifindex(net* ns, int ifindex, char* name);
const char* netdev_display_name(const net_device* dev);
const char* netdev_reg_state_suffix(const net_device* dev);
int ifindex_claim(net* ns, int ifindex);

// Registration.
int register_netdevice(net_device* dev);
int register_netdev(net_device* dev);
void unregister_netdevice_queue(net_device* dev, list_head* head);
void unregister_netdevice_many(list_head* head);
void unregister_netdev(net_device* dev);
bool dev_unreg_pending(const net_device* dev);
void netdev_process_todo();
void dev_publish(net_device* dev);
void dev_unpublish(net_device* dev);

// Notifiers.
int register_netdevice_notifier(notifier_entry* nb);
int unregister_netdevice_notifier(notifier_entry* nb);
int ns_notifier_add(net* ns, notifier_entry* nb, bool ignore_failure);
int ns_notifier_del(net* ns, notifier_entry* nb);
int call_netdevice_notifiers(unsigned long val, net_device* dev);
int call_netdevice_notifiers_extack(unsigned long val, net_device* dev, netlink_ext_ack* extack);
int dev_notify_info(unsigned long val, netdev_notifier_info* info);
void dev_notify_features(net_device* dev);
void dev_notify_peers_igmp(net_device* dev);

// Transmit.
int __dev_queue_xmit(skbuff* skb, net_device* sb_dev);
int __dev_direct_xmit(skbuff* skb, u16 queue_id);
void dev_tx_taps_deliver(skbuff* skb, net_device* dev);
int dev_loop_back_to_rx(net* ns, sock* sk, skbuff* skb);
void dev_kfree_skb_irq_reason(skbuff* skb, drop_reason reason);
void dev_kfree_skb_any_reason(skbuff* skb, drop_reason reason);
skbuff* dev_xmit_list(skbuff* first, net_device* dev, netdev_tx_queue* txq, int* ret);
skbuff* xmit_validate_list(skbuff* skb, net_device* dev, bool* again);
netdev_tx_queue* netdev_pick_queue(net_device* dev, skbuff* skb, net_device* sb_dev);
void netif_tx_wake_queue(netdev_tx_queue* q);
void netif_schedule_queue(netdev_tx_queue* q);
void netif_tx_stop_all_queues(net_device* dev);
void netif_device_detach(net_device* dev);
void netif_device_attach(net_device* dev);
int netif_set_real_num_tx_queues(net_device* dev, unsigned int n);
// Class-level files of "net" that other subsystems add.
struct class_attribute;
int netdev_class_create_file_ns(const class_attribute* attr, const void* ns);
void netdev_class_remove_file_ns(const class_attribute* attr, const void* ns);
int netif_set_real_num_rx_queues(net_device* dev, unsigned int n);
int netif_set_real_queue_counts(net_device* dev, unsigned int tx, unsigned int rx);
int dev_txq_traffic_class(net_device* dev, unsigned int index);
void netif_queue_bind_napi(net_device* dev, unsigned int index, int kind, napi_context* napi);
u16 skb_inner_net_protocol(skbuff* skb, int* depth_out);
void netdev_tx_softirq();

// Receive.
void dev_add_pack(packet_handler* pt);
void dev_remove_pack(packet_handler* pt);
int netdev_rx_handler_register(net_device* dev, rx_handler_func_t handler, void* data);
void netdev_rx_handler_unregister(net_device* dev);
bool netdev_is_rx_handler_busy(net_device* dev);
int netif_rx(skbuff* skb);
int __netif_rx(skbuff* skb);
int netif_receive_skb(skbuff* skb);
void netif_receive_skb_list(list_head* head);
int dev_forward_skb(net_device* dev, skbuff* skb);
int __dev_forward_skb(net_device* dev, skbuff* skb);
int dev_forward_skb_nocheck(net_device* dev, skbuff* skb);
void netif_napi_add_weight_locked(net_device* dev, napi_context* n, int (*poll)(napi_context*, int), int weight);
void __netif_napi_del_locked(napi_context* n);
void napi_enable(napi_context* n);
void napi_disable(napi_context* n);
bool napi_schedule_prep(napi_context* n);
void __napi_schedule(napi_context* n);
bool napi_complete_done(napi_context* n, int work_done);
net_device* dev_by_napi_id(unsigned int napi_id);
// NAPI threads, busy polling and coalescing.
int napi_thread_create(napi_context* n);
int napi_threaded_mode_set(napi_context* n, int mode);
int netif_threaded_mode_set(net_device* dev, int mode);
void netif_threaded_on(net_device* dev);
void netdev_coalesce_defaults_on(net_device* dev);
void napi_irq_bind(napi_context* n, int irq);
void napi_busy_poll_run(unsigned int napi_id, bool (*loop_end)(void* arg, unsigned long start), void* arg,
                        unsigned flags, int budget);
void napi_irqs_suspend(unsigned int napi_id);
void napi_irqs_resume(unsigned int napi_id);
void net_timestamps_enable();
void net_timestamps_disable();
void netdev_rx_softirq();
void synchronize_net();

// State changes.
int dev_open(net_device* dev, netlink_ext_ack* extack);
void dev_close(net_device* dev);
int dev_open_core(net_device* dev, netlink_ext_ack* extack);
int dev_open_notify(net_device* dev, netlink_ext_ack* extack);
void dev_close_core(list_head* head);
void dev_close_list(list_head* head, bool unlink);
void dev_close_one(net_device* dev);
int dev_flags_change(net_device* dev, unsigned int flags, netlink_ext_ack* extack);
int dev_flags_change_locked(net_device* dev, unsigned int flags, netlink_ext_ack* extack);
void dev_flags_notify(net_device* dev, unsigned int old_flags, unsigned int gchanges, u32 portid,
                      const nlmsghdr* nlh);
int dev_promiscuity_adjust(net_device* dev, int inc, bool notify);
int dev_set_promiscuity(net_device* dev, int inc);
int dev_allmulti_adjust(net_device* dev, int inc, bool notify);
int dev_set_allmulti(net_device* dev, int inc);
int dev_mtu_validate(net_device* dev, int mtu, netlink_ext_ack* extack);
int dev_mtu_set_ext(net_device* dev, int mtu, netlink_ext_ack* extack);
int dev_set_mtu(net_device* dev, int mtu);
int __netif_set_mtu(net_device* dev, int mtu);
int dev_tx_queue_len_set(net_device* dev, unsigned long len);
void dev_group_set(net_device* dev, int group);
int dev_mac_address_set(net_device* dev, const void* sa, unsigned int sa_len, netlink_ext_ack* extack);
int netif_pre_changeaddr_notify(net_device* dev, const unsigned char* addr, netlink_ext_ack* extack);
int dev_carrier_change(net_device* dev, bool on);
int dev_proto_down_set(net_device* dev, bool down);
void dev_proto_down_reason_change(net_device* dev, unsigned long mask, u32 value);
int dev_rename(net_device* dev, const char* newname);
int dev_alias_set(net_device* dev, const char* alias, size_t len);
int dev_alias_get(net_device* dev, char* buf, size_t len);
unsigned int dev_visible_flags(const net_device* dev);
int netif_get_mac_address(void* sa, net* ns, char* name);
void dev_announce_state_change(net_device* dev);
void netdev_state_change(net_device* dev);
void dev_rx_flags_changed(net_device* dev, int flags);
void dev_rx_mode_update(net_device* dev);
int dev_link_ifindex(const net_device* dev);

// Address lists.
void dev_addr_mod(net_device* dev, unsigned int offset, const void* addr, size_t len);
int dev_addr_add(net_device* dev, const unsigned char* addr, unsigned char type);
int dev_addr_del(net_device* dev, const unsigned char* addr, unsigned char type);
int dev_uc_add(net_device* dev, const unsigned char* addr);
int dev_uc_add_excl(net_device* dev, const unsigned char* addr);
int dev_uc_del(net_device* dev, const unsigned char* addr);
int dev_mc_add(net_device* dev, const unsigned char* addr);
int dev_mc_add_excl(net_device* dev, const unsigned char* addr);
int dev_mc_del(net_device* dev, const unsigned char* addr);
int dev_mc_add_global(net_device* dev, const unsigned char* addr);
int dev_mc_del_global(net_device* dev, const unsigned char* addr);
int dev_uc_sync(net_device* to, net_device* from);
int dev_mc_sync(net_device* to, net_device* from);
int dev_uc_sync_multiple(net_device* to, net_device* from);
int dev_mc_sync_multiple(net_device* to, net_device* from);
void dev_uc_unsync(net_device* to, net_device* from);
void dev_mc_unsync(net_device* to, net_device* from);
// The device's operations lock, or the configuration lock for devices
// without one, is held.
void netdev_ops_lock_check(net_device* dev);
void dev_rx_mode_work(net_device* dev);
void dev_rx_mode_update_locked(net_device* dev);

// Adjacency.
bool netdev_upper_reachable(net_device* dev, net_device* upper);
bool netdev_has_upper_dev(net_device* dev, net_device* upper);
bool netdev_has_any_upper(net_device* dev);
net_device* netdev_master_upper_dev_get(net_device* dev);
net_device* netdev_master_upper_rcu(net_device* dev);
int netdev_upper_dev_link(net_device* dev, net_device* upper, netlink_ext_ack* extack);
int netdev_master_upper_dev_link(net_device* dev, net_device* upper, void* priv, void* upper_info,
                                 netlink_ext_ack* extack);
void netdev_upper_dev_unlink(net_device* dev, net_device* upper);
void netdev_lower_state_changed(net_device* lower, void* info);
net_device* netdev_upper_get_next_dev_rcu(net_device* dev, list_head** iter);
net_device* netdev_lower_next_dev(net_device* dev, list_head** iter);
void* netdev_lower_get_next_private(net_device* dev, list_head** iter);
void* netdev_lower_get_next_private_rcu(net_device* dev, list_head** iter);
void* netdev_adjacent_get_private(list_head* adj_list);
void* netdev_lower_get_first_private_rcu(net_device* dev);
void* netdev_lower_dev_get_private(net_device* dev, net_device* lower);
int netdev_walk_all_upper_dev_rcu(net_device* dev, int (*fn)(net_device*, void*), void* data);
int netdev_walk_all_upper(net_device* dev, int (*fn)(net_device*, void*), void* data);

// Statistics.
rtnl_link_stats64* dev_get_stats(net_device* dev, rtnl_link_stats64* storage);
// Hardware layer-3 statistics (type 1): drivers learn of them through the
// NETDEV_OFFLOAD_XSTATS_* events and answer the report events with
// dev_offload_stats_report_used / _report_delta on the event's record.
extern "C" {
bool dev_offload_stats_enabled(const net_device* dev, int type);
int dev_offload_stats_enable(net_device* dev, int type, netlink_ext_ack* extack);
int dev_offload_stats_disable(net_device* dev, int type);
int dev_offload_stats_get(net_device* dev, int type, rtnl_hw_stats64* out, bool* used, netlink_ext_ack* extack);
void dev_offload_stats_push_delta(net_device* dev, int type, const rtnl_hw_stats64* delta);
void dev_offload_stats_report_used(void* info);
void dev_offload_stats_report_delta(void* info, const rtnl_hw_stats64* delta);
}
void dev_core_stats_rx_dropped_inc(net_device* dev);
void dev_core_stats_tx_dropped_inc(net_device* dev);
void dev_core_stats_rx_nohandler_inc(net_device* dev);
void dev_core_stats_rx_otherhost_dropped_inc(net_device* dev);
int skb_checksum_help(skbuff* skb);
void netif_set_tso_max_size(net_device* dev, unsigned int size);
void dev_set_tso_max_segs(net_device* dev, unsigned int segs);
void netif_inherit_tso_max(net_device* dev, const net_device* from);
void dev_features_recompute_notify(net_device* dev);
netdev_features_t passthru_features_check(skbuff* skb, net_device* dev, netdev_features_t features);
netdev_features_t netdev_increment_features(netdev_features_t all, netdev_features_t one, netdev_features_t mask);
void netdev_compute_master_upper_features(net_device* dev, bool update_header);
void dev_turn_off_lro_locked(net_device* dev);
skbuff* __skb_gso_segment(skbuff* skb, netdev_features_t features, bool tx_path);

// Namespaces.
int dev_change_net_namespace(net_device* dev, net* ns, const char* pat);
int dev_move_to_namespace(net_device* dev, net* ns, const char* pat, int new_ifindex, netlink_ext_ack* extack);

// Carrier and queueing disciplines.
void netif_carrier_on(net_device* dev);
void netif_carrier_off(net_device* dev);
// A stacked device follows its root's dormant, testing and carrier states.
void netif_stacked_transfer_operstate(const net_device* root, net_device* dev);
void netdev_bonding_info_change(net_device* dev, const netdev_bonding_info* bonding);
int dev_port_parent_id_get(net_device* dev, netdev_phys_item_id* ppid, bool recurse);
void dev_disable_lro(net_device* dev);
void dev_sched_init(net_device* dev);
void dev_sched_activate(net_device* dev);
void dev_sched_deactivate(net_device* dev);
void dev_sched_deactivate_many(list_head* head, bool reset);
void dev_sched_shutdown(net_device* dev);
int qdisc_apply_tx_queue_len(net_device* dev);
void netdev_watchdog_arm(net_device* dev);
unsigned long dev_trans_start(net_device* dev);
void netif_tx_lock(net_device* dev);
void netif_tx_unlock(net_device* dev);
const char* dev_root_qdisc_id(const net_device* dev);

// Link watch.
void linkwatch_fire_event(net_device* dev);
void linkwatch_init_dev(net_device* dev);
void linkwatch_sync_device(net_device* dev);
void linkwatch_sync_device_locked(net_device* dev);
void linkwatch_run_all();

// Link messages.
void rtnl_announce_link(int type, net_device* dev, unsigned int change, gfp_t flags, u32 portid,
                        const nlmsghdr* nlh);

// Device ioctls.
int dev_ioctl(net* ns, unsigned cmd, ifreq_record* ifr, user_ptr<void> data, bool* need_copyout);
void netdev_autoload(net* ns, const char* name);
int ethtool_ioctl_entry(net* ns, ifreq_record* ifr, user_ptr<void> user);

// Ethernet.
u16 eth_type_trans(skbuff* skb, net_device* dev);
int eth_mac_addr(net_device* dev, void* p);
void ether_setup(net_device* dev);
}

static inline net_device* alloc_netdev(int sizeof_priv, const char* name, unsigned char name_assign_type,
                                       void (*setup)(net_device*)) {
    return alloc_netdev_mqs(sizeof_priv, name, name_assign_type, setup, 1, 1);
}
static inline bool napi_schedule(napi_context* n) {
    if (!napi_schedule_prep(n)) return false;
    __napi_schedule(n);
    return true;
}
static inline int dev_queue_xmit(skbuff* skb) { return __dev_queue_xmit(skb, nullptr); }
static inline void dev_kfree_skb_any(skbuff* skb) { dev_kfree_skb_any_reason(skb, SKB_CONSUMED); }

#define for_each_netdev(ns, d) list_for_each_entry(d, &(ns)->dev_base_head, dev_list_link)
#define for_each_netdev_safe(ns, d, n) list_for_each_entry_safe(d, n, &(ns)->dev_base_head, dev_list_link)
#define for_each_netdev_reverse(ns, d) list_for_each_entry_reverse(d, &(ns)->dev_base_head, dev_list_link)

// Hardware-address list primitives; callers hold the device's address lock.
void hw_addr_list_init(hw_addr_list* l);
int hw_addr_add_ex(hw_addr_list* l, const unsigned char* addr, int len, int type, bool global, bool sync,
                   int sync_count, bool exclusive);
int hw_addr_del_entry(hw_addr_list* l, hw_addr_entry* ha, bool global, bool sync);
int hw_addr_del_ex(hw_addr_list* l, const unsigned char* addr, int len, int type, bool global, bool sync);
int hw_addr_insert(hw_addr_list* l, hw_addr_entry* e, int len);
void hw_addr_flush(hw_addr_list* l);
int __hw_addr_sync(hw_addr_list* to, hw_addr_list* from, int len);
int hw_addr_sync_multiple(hw_addr_list* to, hw_addr_list* from, int len);
void __hw_addr_unsync(hw_addr_list* to, hw_addr_list* from, int len);
// Copies of a list for a driver (spare entries from the cache first), and
// the folding of the driver's changes back into the device's list.
int hw_addr_list_snapshot(hw_addr_list* snap, const hw_addr_list* from, int len, hw_addr_list* cache);
void hw_addr_list_reconcile(hw_addr_list* l, hw_addr_list* driver, hw_addr_list* ref, int len, hw_addr_list* cache);
void dev_rx_mode_retry_later(net_device* dev);
