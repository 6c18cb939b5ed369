// ARP: the IPv4 neighbour table, the packets that resolve IPv4 next hops to
// link-layer addresses, proxy answers, the entry ioctls and /proc/net/arp.
#pragma once

#include <orvex/neighbour.h>
#include <orvex/netdevice.h>
#include <orvex/types.h>
#include <orvex/user_ptr.h>

struct dst_record;
struct net;

// Operations.
#define ARPOP_REQUEST 1
#define ARPOP_REPLY 2

// Hardware types (device types).
#define ARPHRD_NETROM 0
#define ARPHRD_ETHER 1
#define ARPHRD_AX25 3
#define ARPHRD_IEEE802 6
#define ARPHRD_DLCI 15
#define ARPHRD_INFINIBAND 32
#define ARPHRD_LOOPBACK 772
#define ARPHRD_FDDI 774
#define ARPHRD_IPGRE 778

#define ETH_P_AX25_IP 0x00CC

// The fixed header; the four addresses follow it.
struct arphdr {
    u16 ar_hrd;  // network order
    u16 ar_pro;  // network order
    u8 ar_hln;
    u8 ar_pln;
    u16 ar_op;  // network order
};
static_assert(sizeof(arphdr) == 8);

static inline unsigned arp_hdr_len(const net_device* dev) { return 2 * ((unsigned)dev->addr_len + 8); }
static inline arphdr* arp_hdr(const skbuff* skb) { return (arphdr*)skb_network_header(skb); }

// The entry request of the ARP ioctls (68 bytes, copied whole).
struct arp_sockaddr {
    u16 sa_family;
    u8 sa_data[14];
};
struct arpreq {
    arp_sockaddr arp_pa;
    arp_sockaddr arp_ha;
    int arp_flags;
    arp_sockaddr arp_netmask;
    char arp_dev[16];
};
static_assert(sizeof(arpreq) == 68);

#define ATF_COM 0x02
#define ATF_PERM 0x04
#define ATF_PUBL 0x08
#define ATF_NETMASK 0x20
#define ATF_DONTPUB 0x40

#define SIOCDARP 0x8953
#define SIOCGARP 0x8954
#define SIOCSARP 0x8955

extern neighbour_table arp_tbl;

extern "C" {
int arp_init();
skbuff* arp_create(int type, int ptype, u32 dest_ip, net_device* dev, u32 src_ip, const u8* dest_hw,
                   const u8* src_hw, const u8* target_hw);
void arp_xmit(skbuff* skb);
void arp_emit_with_route(int type, int ptype, u32 dest_ip, net_device* dev, u32 src_ip, const u8* dest_hw,
                         const u8* src_hw, const u8* target_hw, dst_record* dst);
void arp_emit(int type, int ptype, u32 dest_ip, net_device* dev, u32 src_ip, const u8* dest_hw, const u8* src_hw,
              const u8* target_hw);
int arp_multicast_hw_address(u32 addr, u8* haddr, const net_device* dev, int use_broadcast);
int arp_entry_invalidate(net_device* dev, u32 ip, bool force);
void arp_device_down(net_device* dev);
int arp_entry_ioctl(net* ns, unsigned cmd, user_ptr<void> user_req);
// The ioctl on a request already in kernel memory (copied back by the caller
// for SIOCGARP).
int arp_entry_request(net* ns, unsigned cmd, arpreq* r);
int arp_packet_receive(skbuff* skb, net_device* dev, packet_handler* pt, net_device* orig_dev);
// The device's ARP parameters, made when its IPv4 state is made.
neighbour_params* arp_device_params_create(net_device* dev, bool with_sysctl);
void arp_device_params_release(neighbour_params* p);
}

// The ARP entry of a next hop, found or made, with a reference (the key
// is 0 on loopback and point-to-point devices); an error pointer when none
// can be made.
static inline neighbour* arp_neigh_for_hop(net_device* dev, u32 key) {
    if (dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) key = 0;
    neighbour* n = neigh_find_entry(&arp_tbl, &key, dev);
    return n ? n : neigh_create_entry(&arp_tbl, &key, dev, true);
}
