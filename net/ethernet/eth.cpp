// The Ethernet link layer: the default set-up of Ethernet devices, the
// header operations, the classification of received frames, address
// changes, receive offload of bridged Ethernet inside tunnels, and MAC
// addresses and PHY modes from the device tree, NVMEM cells or the platform.
#include <orvex/checksum.h>
#include <orvex/errno.h>
#include <orvex/etherdevice.h>
#include <orvex/flow_dissector.h>
#include <orvex/init.h>
#include <orvex/neighbour.h>
#include <orvex/netdevice.h>
#include <orvex/nvmem.h>
#include <orvex/of.h>
#include <orvex/offload.h>
#include <orvex/platform_device.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/sysfs.h>

namespace {

// Ethernet headers are built, cached and parsed here, devices get their Ethernet defaults, and
// station addresses are checked, read and set. ether_setup attaches the header operations to a
// device, through which the stack reaches the functions that write and read the 14-byte header.
// Received frames are classified by eth_type_trans, and Ethernet carried inside tunnels passes
// through a receive-offload record registered at boot. Address lookup tries device tree
// properties, then an NVMEM cell, then the platform, and every source must pass the same address
// test.
bool is_multicast(const u8* a) { return a[0] & 1; }

}  // namespace

// Refuses group addresses, broadcast among them since its first byte is odd, and the all-zero
// address.
extern "C" bool ether_addr_usable(const u8* a) {
    return !is_multicast(a) && (a[0] | a[1] | a[2] | a[3] | a[4] | a[5]);
}

extern "C" {

// Returns 14 for a complete header. It returns -14 when the destination is still unknown: the
// header is in place with type and source, but its first six bytes are left for the caller to
// fill.
int eth_header_create(skbuff* skb, net_device* dev, unsigned short type, const void* daddr, const void* saddr,
                      unsigned int len) {
    u8* eth = (u8*)skb_push(skb, 14);
    // For these two types the field carries the payload length instead of a protocol.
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
    // Here the field would be a length that differs from frame to frame, so no header can be
    // cached.
    if (type == ETH_P_802_3) return -1;
    u8* eth = (u8*)hh->hh_data + HH_DATA_OFF(14);
    eth[12] = (u8)(type >> 8);
    eth[13] = (u8)type;
    memcpy(eth + 6, neigh->dev->dev_addr, 6);
    memcpy(eth, neigh->ha, 6);
    smp_store_release(&hh->hh_len, 14u);
    return 0;
}

// Only the destination, the first six bytes, changes. Source and type in the cached header stay
// valid.
void eth_header_cache_update(neigh_hh_cache* hh, const net_device*, const unsigned char* haddr) {
    memcpy((u8*)hh->hh_data + HH_DATA_OFF(14), haddr, 6);
}

u16 eth_header_parse_protocol(const skbuff* skb) {
    const u8* h = skb_mac_header(skb);
    return htons((u16)((h[12] << 8) | h[13]));
}

// Expects skb->data at the link header and leaves it at the payload. Returns the protocol in
// network order.
u16 eth_type_trans(skbuff* skb, net_device* dev) {
    skb->dev = dev;
    skb_reset_mac_header(skb);
    // Taken before the pull, which moves skb->data but leaves the header bytes where they are.
    const u8* eth = skb->data;
    if (skb->len >= 14) skb_pull(skb, 14);
    // A frame for the device's own address keeps its pkttype. Others get 1 for the broadcast
    // address, 2 for another group address and 3 for a foreign station.
    if (memcmp(eth, dev->dev_addr, 6)) {
        if (is_multicast(eth)) skb->pkttype = memcmp(eth, dev->broadcast, 6) ? 2 : 1;
        else skb->pkttype = 3;
    }
    u16 proto = (u16)((eth[12] << 8) | eth[13]);
    // Smaller values are lengths: 0x0800 is returned as a protocol, while 0x0064 means 100 bytes
    // of payload, whose first two bytes then decide the type.
    if (proto >= ETH_P_802_3_MIN) return htons(proto);
    u8 two[2];
    if (skb_copy_bits(skb, 0, two, 2) < 0) return htons(ETH_P_802_2);
    if (two[0] == 0xff && two[1] == 0xff) return htons(ETH_P_802_3);
    return htons(ETH_P_802_2);
}

int eth_validate_addr(net_device* dev) { return ether_addr_usable(dev->dev_addr) ? 0 : -EADDRNOTAVAIL; }

int eth_check_mac_addr_change(net_device* dev, void* p) {
    // p is a socket address, whose two-byte family precedes the hardware address.
    const u8* addr = (const u8*)p + 2;
    // A running device accepts a new address only if it declares IFF_LIVE_ADDR_CHANGE.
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

// A const object at namespace scope is local to its file by default in C++. This declaration gives
// it external linkage.
extern const link_header_ops eth_link_header_ops;
const link_header_ops eth_link_header_ops = {eth_header_create, eth_header_parse, eth_header_cache, eth_header_cache_update, nullptr,
                                              eth_header_parse_protocol};

// Runs as the set-up callback during allocation, so a driver that needs other values must set them
// afterwards. flags is overwritten, whereas private_flags keeps the bits already set.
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

// Tells how many leading bytes are headers. A TCP frame without options gives 14 + 20 + 20 = 54.
extern "C" u32 eth_get_headlen(const net_device*, const void* data, u32 len) {
    if (len < 14) return len;
    const u8* eth = (const u8*)data;
    flow_keys_basic keys;
    memset(&keys, 0, sizeof(keys));
    u16 proto = htons((u16)((eth[12] << 8) | eth[13]));
    // If dissection fails, the offset reached so far is used, but never less than the link header.
    if (!__skb_flow_dissect(nullptr, nullptr, &flow_keys_basic_dissector, &keys, data, proto, 14, (int)len,
                            FLOW_DISSECTOR_F_PARSE_1ST_FRAG))
        return keys.control.thoff > 14 ? keys.control.thoff : 14;
    u32 poff = flow_keys_payload_offset(nullptr, data, (int)len, &keys);
    // Capped for truncated frames: 66 bytes of headers in a 60-byte frame give 60.
    return poff < len ? poff : len;
}

extern "C" ssize_t format_mac_for_sysfs(char* buf, const unsigned char* addr, int len) {
    int n = 0;
    // Each byte takes three characters, the last one's colon being replaced by the newline, so six
    // bytes give 18. buf must hold SYSFS_PAGE_SIZE bytes.
    for (int i = 0; i < len; i++) n += snprintf(buf + n, (size_t)(SYSFS_PAGE_SIZE - n), "%02x%s", addr[i], i == len - 1 ? "" : ":");
    n += snprintf(buf + n, (size_t)(SYSFS_PAGE_SIZE - n), "\n");
    return n;
}

// ---- receive offload of bridged Ethernet (EtherType 0x6558) ----

extern "C" skbuff* eth_gro_merge(list_head* held, skbuff* skb) {
    gro_buffer_state* cb = GRO_CB(skb);
    skbuff* pp = nullptr;
    // Flushing is the default and is lifted only once a handler for the inner type is found.
    u16 flush = 1;
    unsigned off = skb_gro_offset(skb);
    if (pskb_may_pull(skb, off + 14)) {
        const u8* eh = skb->data + off;
        for (skbuff* p = (skbuff*)held->next; (list_head*)p != held; p = p->next) {
            // Held packets already ruled out are skipped. The rest stay in the flow only if all 14
            // header bytes match.
            if (!GRO_CB(p)->same_flow) continue;
            if (memcmp(p->data + off, eh, 14)) GRO_CB(p)->same_flow = 0;
        }
        u16 type = htons((u16)((eh[12] << 8) | eh[13]));
        if (packet_offload_record* ptype = gro_find_receive_by_type(type)) {
            flush = 0;
            cb->data_offset += 14;
            // The header is now passed over, so its bytes must leave the running checksum as well.
            if (cb->csum_valid) cb->csum = csum_sub(cb->csum, csum_partial(eh, 14, 0));
            pp = gro_call_receive(ptype->gro_receive, held, skb);
        }
    }
    // Combined by OR to keep a flush that another layer has already asked for.
    cb->flush |= flush;
    return pp;
}

// Passes completion on to the inner protocol, 14 bytes further in, or returns -ENOSYS if none is
// registered. For an encapsulated packet it first records where the inner link header starts,
// counted from skb->head.
extern "C" int eth_gro_finish(skbuff* skb, int nhoff) {
    const u8* eh = skb->data + nhoff;
    u16 type = htons((u16)((eh[12] << 8) | eh[13]));
    if (skb->encapsulation) skb->inner_mac_offset = (u16)(skb->data - skb->head + nhoff);
    packet_offload_record* ptype = gro_find_complete_by_type(type);
    return ptype ? ptype->gro_complete(skb, nhoff + 14) : -ENOSYS;
}

// constinit guarantees that the record is filled in at compile time, so it is ready before the
// initcall links it.
constinit packet_offload_record eth_offload_record = {htons(ETH_P_TEB), 10, nullptr, eth_gro_merge, eth_gro_finish, {}};

namespace {
int eth_offload_init() {
    dev_add_offload(&eth_offload_record);
    return 0;
}
fs_initcall(eth_offload_init);
}  // namespace

// ---- MAC addresses and PHY modes from the platform ----

const char* const phy_mode_names[PHY_INTERFACE_MODE_MAX] = {
    "",           "internal",   "mii",        "gmii",       "sgmii",      "tbi",        "rev-mii",
    "rmii",       "rev-rmii",   "rgmii",      "rgmii-id",   "rgmii-rxid", "rgmii-txid", "rtbi",
    "smii",       "xgmii",      "xlgmii",     "moca",       "psgmii",     "qsgmii",     "trgmii",
    "100base-x",  "1000base-x", "2500base-x", "5gbase-r",   "rxaui",      "xaui",       "10gbase-r",
    "25gbase-r",  "usxgmii",    "10gbase-kr", "qusgmii",    "1000base-kx", "10g-qxgmii", "50gbase-r",
    "laui",       "100gbase-p", "mii-lite"};

// The mode is the index of the matching name, so phy_mode_names must keep the order of the mode
// constants. "phy-connection-type" is read only if "phy-mode" cannot be, and its error is the one
// returned.
extern "C" int of_get_phy_mode(const of_node* np, int* mode) {
    *mode = 0;
    const char* pm;
    int err = of_property_read_string(np, "phy-mode", &pm);
    if (err < 0) err = of_property_read_string(np, "phy-connection-type", &pm);
    if (err < 0) return err;
    for (int i = 0; i < PHY_INTERFACE_MODE_MAX; i++) {
        // Case does not matter: "RGMII-ID" matches entry 10.
        if (!strcasecmp(pm, phy_mode_names[i])) {
            *mode = i;
            return 0;
        }
    }
    return -ENODEV;
}

namespace {

// A property counts only when it holds exactly one usable address.
int of_read_mac_property(const of_node* np, const char* name, u8* addr) {
    int len = 0;
    const u8* p = (const u8*)of_property_value(np, name, &len);
    if (!p || len != 6 || !ether_addr_usable(p)) return -ENODEV;
    memcpy(addr, p, 6);
    return 0;
}

// Takes over the cell handle and releases it on every path that got one. An error pointer is
// turned into its code, and addr is written only on success.
int mac_from_cell(nvmem_cell_handle* cell, u8* addr) {
    if (IS_ERR(cell)) return (int)PTR_ERR(cell);
    size_t len = 0;
    void* mac = nvmem_cell_read(cell, &len);
    // The handle can go before the result is examined, as the value read is a separate buffer,
    // freed below.
    nvmem_cell_put(cell);
    if (IS_ERR(mac)) return (int)PTR_ERR(mac);
    int err = 0;
    if (len != 6 || !ether_addr_usable((const u8*)mac)) err = -EINVAL;
    else memcpy(addr, mac, 6);
    kfree(mac);
    return err;
}

int of_read_mac_from_nvmem(of_node* np, u8* addr) {
    // The search returns the device with a reference held, which is dropped after the read. If a
    // device is found, its result is final and the node is not tried directly.
    if (device* dev = bus_find_device(&platform_bus_desc, nullptr, np, device_match_of_node)) {
        int err = nvmem_read_mac_address(dev, addr);
        put_device(dev);
        return err;
    }
    return mac_from_cell(of_nvmem_cell_get(np, "mac-address"), addr);
}

}  // namespace

extern "C" int nvmem_read_mac_address(device* dev, u8* addr) {
    return mac_from_cell(nvmem_cell_get(dev, "mac-address"), addr);
}

// The first property with a usable address wins, so a multicast "mac-address" falls through to
// "local-mac-address". The NVMEM cell comes last, and its error is what the caller sees.
extern "C" int of_get_mac_address(of_node* np, u8* addr) {
    if (!np) return -ENODEV;
    static const char* const names[] = {"mac-address", "local-mac-address", "address"};
    for (const char* name : names)
        if (!of_read_mac_property(np, name, addr)) return 0;
    return of_read_mac_from_nvmem(np, addr);
}

// The platform keeps no MAC address of its own for network devices.
extern "C" int platform_mac_address_hook(device*, u8*) { return -ENODEV; }

// Any failure in the tree leads on to the platform hook, and a failure there is reported as
// -ENODEV.
extern "C" int eth_platform_get_mac_address(device* dev, u8* addr) {
    if (dev->of_node && !of_get_mac_address(dev->of_node, addr)) return 0;
    return platform_mac_address_hook(dev, addr) ? -ENODEV : 0;
}

extern "C" int platform_get_ethdev_address(device* dev, net_device* netdev) {
    u8 addr[6];
    int err = eth_platform_get_mac_address(dev, addr);
    // addr is filled only on success, so the device keeps its old address after an error.
    if (!err) dev_addr_mod(netdev, 0, addr, 6);
    return err;
}
