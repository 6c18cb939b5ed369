// The Ethernet link layer: the default set-up of Ethernet devices, the
// header operations, the classification of received frames and address
// changes.
#include <orvex/errno.h>
#include <orvex/neighbour.h>
#include <orvex/netdevice.h>
#include <orvex/string.h>

namespace {

bool is_multicast(const u8* a) { return a[0] & 1; }
bool is_zero(const u8* a) { return !(a[0] | a[1] | a[2] | a[3] | a[4] | a[5]); }
bool ether_addr_usable(const u8* a) { return !is_multicast(a) && !is_zero(a); }

}  // namespace

extern "C" {

int eth_header_create(skbuff* skb, net_device* dev, unsigned short type, const void* daddr, const void* saddr,
                      unsigned int len) {
    u8* eth = (u8*)skb_push(skb, 14);
    u16 t = (type != ETH_P_802_3 && type != ETH_P_802_2) ? type : (u16)len;
    eth[12] = (u8)(t >> 8);
    eth[13] = (u8)t;
    memcpy(eth + 6, saddr ? saddr : dev->dev_addr, 6);
    if (daddr) {
        memcpy(eth, daddr, 6);
        return 14;
    }
    if (dev->flags & (IFF_LOOPBACK | IFF_NOARP)) {
        memset(eth, 0, 6);
        return 14;
    }
    return -14;
}

int eth_header_parse(const skbuff* skb, unsigned char* haddr) {
    memcpy(haddr, skb_mac_header(skb) + 6, 6);
    return 6;
}

// The 14-byte header right-aligned in the cache's first 16 bytes; the
// length is published after the bytes.
int eth_header_cache(const neighbour* neigh, neigh_hh_cache* hh, u16 type) {
    if (type == ETH_P_802_3) return -1;
    u8* eth = (u8*)hh->hh_data + HH_DATA_OFF(14);
    eth[12] = (u8)(type >> 8);
    eth[13] = (u8)type;
    memcpy(eth + 6, neigh->dev->dev_addr, 6);
    memcpy(eth, neigh->ha, 6);
    smp_store_release(&hh->hh_len, 14u);
    return 0;
}

void eth_header_cache_update(neigh_hh_cache* hh, const net_device*, const unsigned char* haddr) {
    memcpy((u8*)hh->hh_data + HH_DATA_OFF(14), haddr, 6);
}

u16 eth_header_parse_protocol(const skbuff* skb) {
    const u8* h = skb_mac_header(skb);
    return htons((u16)((h[12] << 8) | h[13]));
}

u16 eth_type_trans(skbuff* skb, net_device* dev) {
    skb->dev = dev;
    skb_reset_mac_header(skb);
    const u8* eth = skb->data;
    if (skb->len >= 14) skb_pull(skb, 14);
    if (memcmp(eth, dev->dev_addr, 6)) {
        if (is_multicast(eth)) skb->pkttype = memcmp(eth, dev->broadcast, 6) ? 2 : 1;
        else skb->pkttype = 3;
    }
    u16 proto = (u16)((eth[12] << 8) | eth[13]);
    if (proto >= ETH_P_802_3_MIN) return htons(proto);
    u8 two[2];
    if (skb_copy_bits(skb, 0, two, 2) < 0) return htons(ETH_P_802_2);
    if (two[0] == 0xff && two[1] == 0xff) return htons(ETH_P_802_3);
    return htons(ETH_P_802_2);
}

int eth_validate_addr(net_device* dev) { return ether_addr_usable(dev->dev_addr) ? 0 : -EADDRNOTAVAIL; }

int eth_check_mac_addr_change(net_device* dev, void* p) {
    const u8* addr = (const u8*)p + 2;
    if (!(dev->private_flags & IFF_LIVE_ADDR_CHANGE) && netif_running(dev)) return -EBUSY;
    if (!ether_addr_usable(addr)) return -EADDRNOTAVAIL;
    return 0;
}

int eth_mac_addr(net_device* dev, void* p) {
    int err = eth_check_mac_addr_change(dev, p);
    if (err) return err;
    dev_addr_mod(dev, 0, (const u8*)p + 2, 6);
    return 0;
}

}  // extern "C"

extern const link_header_ops eth_link_header_ops;
const link_header_ops eth_link_header_ops = {eth_header_create, eth_header_parse, eth_header_cache, eth_header_cache_update, nullptr,
                                              eth_header_parse_protocol};

extern "C" void ether_setup(net_device* dev) {
    dev->hdr_ops = &eth_link_header_ops;
    dev->type = ARPHRD_ETHER;
    dev->hard_header_len = 14;
    dev->min_header_len = 14;
    dev->mtu = 1500;
    dev->min_mtu = 68;
    dev->max_mtu = 1500;
    dev->addr_len = 6;
    dev->tx_queue_len = 1000;
    dev->flags = IFF_BROADCAST | IFF_MULTICAST;
    dev->private_flags |= 0x800;
    memset(dev->broadcast, 0xff, 6);
}

extern "C" net_device* alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs) {
    return alloc_netdev_mqs(sizeof_priv, "eth%d", NET_NAME_ENUM, ether_setup, txqs, rxqs);
}
