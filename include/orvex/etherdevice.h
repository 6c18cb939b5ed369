// Ethernet helpers beyond the device record: header lengths, receive
// offload of bridged Ethernet, addresses from the platform and PHY modes.
#pragma once

#include <orvex/netdevice.h>
#include <orvex/types.h>

struct of_node;
struct nvmem_cell_handle;

#define ETH_P_TEB 0x6558  // transparent Ethernet bridging

// PHY interface modes: 0 is "not applicable", up to "mii-lite" (37).
#define PHY_INTERFACE_MODE_NA 0
#define PHY_INTERFACE_MODE_RGMII_ID 10
#define PHY_INTERFACE_MODE_MAX 38
extern const char* const phy_mode_names[PHY_INTERFACE_MODE_MAX];

struct packet_offload_record;
extern packet_offload_record eth_offload_record;

extern "C" {
// Neither multicast nor all zero.
bool ether_addr_usable(const u8* addr);
// The bytes of a frame's headers a driver should copy into the linear area.
u32 eth_get_headlen(const net_device* dev, const void* data, u32 len);
// "aa:bb:...\n" for the device sysfs attributes.
ssize_t format_mac_for_sysfs(char* buf, const unsigned char* addr, int len);
skbuff* eth_gro_merge(list_head* held, skbuff* skb);
int eth_gro_finish(skbuff* skb, int nhoff);
int of_get_phy_mode(const of_node* np, int* mode);
int of_get_mac_address(of_node* np, u8* addr);
int nvmem_read_mac_address(device* dev, u8* addr);
int platform_mac_address_hook(device* dev, u8* addr);
int eth_platform_get_mac_address(device* dev, u8* addr);
int platform_get_ethdev_address(device* dev, net_device* netdev);
int eth_header_create(skbuff* skb, net_device* dev, unsigned short type, const void* daddr, const void* saddr,
                      unsigned int len);
}
