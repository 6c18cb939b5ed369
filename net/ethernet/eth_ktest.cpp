// The Ethernet helpers: header lengths of received frames, the sysfs address
// format, receive offload of bridged Ethernet over a test inner protocol,
// and MAC addresses and PHY modes read from a tree compiled by dtc
// (tests/ktest/eth_of_fixture.dts) with an NVMEM memory of the test's own.
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/etherdevice.h>
#include <orvex/ktest.h>
#include <orvex/nvmem.h>
#include <orvex/of.h>
#include <orvex/offload.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "of_ktest_data.h"

namespace {

// ---- frames ----

// An Ethernet frame with an IPv4 header (ihl 5) and a transport header.
u32 ipv4_frame(u8* f, u8 proto, u16 frag, u8 tcp_doff) {
    memset(f, 0, 128);
    f[12] = 0x08;
    u8* ip = f + 14;
    ip[0] = 0x45;
    ip[3] = 100;
    ip[6] = (u8)(frag >> 8);
    ip[7] = (u8)frag;
    ip[8] = 64;
    ip[9] = proto;
    ip[12] = 10, ip[15] = 1, ip[16] = 10, ip[19] = 2;
    ip[20 + 12] = (u8)(tcp_doff << 4);
    return 128;
}

}  // namespace

KTEST(eth, header_lengths_of_received_frames) {
    u8 f[128];
    static const struct {
        u8 proto;
        u16 frag;
        u8 doff;
        u32 len;
        u32 want;
    } cases[] = {
        {6, 0, 5, 128, 54},      // TCP without options
        {6, 0, 8, 128, 66},      // TCP with 12 option bytes
        {6, 0, 8, 60, 60},       // shorter than its headers: the length
        {17, 0, 0, 128, 42},     // UDP
        {1, 0, 0, 128, 42},      // ICMP
        {17, 0x2000, 0, 128, 34},  // a fragment: up to the IP header
        {17, 0x0010, 0, 128, 34},
        {6, 0, 5, 13, 13},       // below a link header: unchanged
    };
    for (const auto& c : cases) {
        ipv4_frame(f, c.proto, c.frag, c.doff);
        KT_CHECK_EQ(eth_get_headlen(nullptr, f, c.len), c.want);
    }
    // A header the dissector refuses: at least the link header.
    ipv4_frame(f, 6, 0, 5);
    f[14] = 0x42;  // ihl below 5
    KT_CHECK_EQ(eth_get_headlen(nullptr, f, 128), 14u);
}

KTEST(eth, sysfs_address_format) {
    char buf[64];
    static const u8 a[6] = {0x02, 0x1b, 0xea, 0x00, 0xff, 0x10};
    KT_CHECK_EQ(format_mac_for_sysfs(buf, a, 6), 18);
    KT_CHECK_STREQ(buf, "02:1b:ea:00:ff:10\n");
    KT_CHECK_EQ(format_mac_for_sysfs(buf, a, 1), 3);
    KT_CHECK_STREQ(buf, "02\n");
    KT_CHECK_EQ(format_mac_for_sysfs(buf, a, 0), 1);
    KT_CHECK_STREQ(buf, "\n");
}

// ---- receive offload ----

namespace {

constexpr u16 INNER = 0x88b5;
int inner_calls, inner_offset, complete_offset;

skbuff* inner_receive(list_head*, skbuff* skb) {
    inner_calls++;
    inner_offset = GRO_CB(skb)->data_offset;
    return nullptr;
}
int inner_complete(skbuff*, int nhoff) {
    complete_offset = nhoff;
    return 0;
}
packet_offload_record inner = {htons(INNER), 50, nullptr, inner_receive, inner_complete, {}};

skbuff* frame(u16 type, u8 src_last) {
    skbuff* skb = skb_alloc(128, GFP_KERNEL);
    if (!skb) return nullptr;
    u8* d = (u8*)skb_put(skb, 64);
    memset(d, 0, 64);
    d[0] = 0x02, d[5] = 1, d[6] = 0x02, d[11] = src_last;
    d[12] = (u8)(type >> 8), d[13] = (u8)type;
    memset(GRO_CB(skb), 0, sizeof(gro_buffer_state));
    return skb;
}

}  // namespace

KTEST(eth, bridged_ethernet_offload) {
    KT_CHECK(gro_find_receive_by_type(htons(ETH_P_TEB)) == &eth_offload_record);
    KT_CHECK(gro_find_complete_by_type(htons(ETH_P_TEB)) == &eth_offload_record);
    KT_CHECK_EQ(eth_offload_record.priority, 10);
    dev_add_offload(&inner);
    list_head held;
    INIT_LIST_HEAD(&held);
    skbuff* same = frame(INNER, 7);
    skbuff* other = frame(INNER, 8);
    skbuff* skb = frame(INNER, 7);
    KT_ASSERT(same && other && skb);
    GRO_CB(same)->same_flow = 1;
    GRO_CB(other)->same_flow = 1;
    list_add_tail((list_head*)same, &held);
    list_add_tail((list_head*)other, &held);

    // A known inner type: the header is passed and only equal headers stay
    // in the flow.
    inner_calls = 0;
    eth_gro_merge(&held, skb);
    KT_CHECK_EQ(inner_calls, 1);
    KT_CHECK_EQ(inner_offset, 14);
    KT_CHECK_EQ(GRO_CB(skb)->flush, 0);
    KT_CHECK_EQ(GRO_CB(same)->same_flow, 1);
    KT_CHECK_EQ(GRO_CB(other)->same_flow, 0);

    // An inner type without a record, and the nesting limit, flush.
    skbuff* unknown = frame(0x88b6, 7);
    skbuff* deep = frame(INNER, 7);
    KT_ASSERT(unknown && deep);
    eth_gro_merge(&held, unknown);
    KT_CHECK_EQ(GRO_CB(unknown)->flush, 1);
    GRO_CB(deep)->recursion = GRO_RECURSION_LIMIT;
    inner_calls = 0;
    eth_gro_merge(&held, deep);
    KT_CHECK_EQ(inner_calls, 0);
    KT_CHECK_EQ(GRO_CB(deep)->flush, 1);

    // Completion: the inner step behind the header; an encapsulated packet
    // records its inner link header.
    skb->encapsulation = 1;
    KT_CHECK_EQ(eth_gro_finish(skb, 0), 0);
    KT_CHECK_EQ(complete_offset, 14);
    KT_CHECK_EQ((int)skb->inner_mac_offset, (int)(skb->data - skb->head));
    KT_CHECK_EQ(eth_gro_finish(unknown, 0), -ENOSYS);

    dev_remove_offload(&inner);
    list_del((list_head*)same);
    list_del((list_head*)other);
    skbuff* all[] = {same, other, skb, unknown, deep};
    for (skbuff* s : all) kfree_skb(s);
}

// ---- addresses and PHY modes from the device tree ----

namespace {

void* kz_alloc(u64 size, u64) { return kzalloc((size_t)size, GFP_KERNEL); }

u8 otp_bytes[32] = {0x02, 0x01, 0x02, 0x03, 0x04, 0x05, 0, 0, 0x02, 0x09, 0x09, 0x09, 0, 0, 0, 0,
                    0x33, 0x33, 0x00, 0x00, 0x00, 0x01};
int otp_read(void*, unsigned int offset, void* val, size_t bytes) {
    memcpy(val, otp_bytes + offset, bytes);
    return 0;
}
void no_release(device*) {}

struct eth_of_fixture {
    void* mem = nullptr;
    void* blob = nullptr;
    of_node* root = nullptr;
    device parent{};
    nvmem_provider* otp = nullptr;
    bool registered = false;
    of_node** linked = nullptr;
    eth_of_fixture() {
        blob = kmalloc(sizeof eth_of_fixture_dtb, GFP_KERNEL);
        if (!blob) return;
        memcpy(blob, eth_of_fixture_dtb, sizeof eth_of_fixture_dtb);
        mem = of_fdt_unflatten_blob(blob, nullptr, &root, kz_alloc, true);
        if (!root) return;
        // Phandles resolve in the live tree: the fixture is linked in as the
        // last child of its root while the test runs.
        of_node** last = &of_root_node->child;
        while (*last) last = &(*last)->sibling;
        *last = root;
        root->parent = of_root_node;
        linked = last;
        of_phandle_cache_flush();
        parent.init_name = "kteth-otp-parent";
        parent.release = no_release;
        if (device_register(&parent)) return;
        registered = true;
        nvmem_provider_config config = {};
        config.dev = &parent;
        config.name = "kteth-otp";
        config.id = NVMEM_DEVID_NONE;
        config.of_node = of_get_child_by_name(root, "otp");
        config.add_legacy_fixed_of_cells = true;
        config.read_only = true;
        config.word_size = 1;
        config.stride = 1;
        config.size = sizeof otp_bytes;
        config.reg_read = otp_read;
        otp = nvmem_register_device(&config);
    }
    ~eth_of_fixture() {
        if (otp && !IS_ERR(otp)) nvmem_unregister_device(otp);
        if (registered) device_unregister(&parent);
        if (linked) {
            *linked = nullptr;
            of_phandle_cache_flush();
        }
        kfree(mem);
        kfree(blob);
    }
    of_node* node(const char* name) { return of_get_child_by_name(root, name); }
};

}  // namespace

KTEST(eth, mac_addresses_from_the_tree_and_nvmem) {
    eth_of_fixture fx;
    KT_ASSERT(fx.root != nullptr);
    KT_ASSERT(fx.otp && !IS_ERR(fx.otp));
    static const struct {
        const char* node;
        int err;
        u8 addr[6];
    } cases[] = {
        {"multicast-first", 0, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}},   // "local-mac-address"
        {"short-then-address", 0, {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee}},  // "address"
        {"zero-then-nvmem", 0, {0x02, 0x01, 0x02, 0x03, 0x04, 0x05}},     // the cell
        {"nvmem-short", -EINVAL, {}},
        {"nvmem-multicast", -EINVAL, {}},
        {"nothing", -ENOENT, {}},
    };
    for (const auto& c : cases) {
        of_node* np = fx.node(c.node);
        KT_ASSERT(np != nullptr);
        u8 addr[6] = {0xee, 0xee, 0xee, 0xee, 0xee, 0xee};
        KT_CHECK_EQ(of_get_mac_address(np, addr), c.err);
        if (!c.err) KT_CHECK(!memcmp(addr, c.addr, 6));
    }
    u8 addr[6];
    KT_CHECK_EQ(of_get_mac_address(nullptr, addr), -ENODEV);

    // Through a device: its node first, the platform (which has none) after.
    device d{};
    d.of_node = fx.node("multicast-first");
    KT_CHECK_EQ(eth_platform_get_mac_address(&d, addr), 0);
    KT_CHECK_EQ(addr[5], 0x55);
    d.of_node = fx.node("nothing");
    KT_CHECK_EQ(eth_platform_get_mac_address(&d, addr), -ENODEV);
    d.of_node = nullptr;
    KT_CHECK_EQ(eth_platform_get_mac_address(&d, addr), -ENODEV);
}

KTEST(eth, phy_modes_from_the_tree) {
    eth_of_fixture fx;
    KT_ASSERT(fx.root != nullptr);
    static const struct {
        const char* node;
        int err;
        int mode;
    } cases[] = {
        {"multicast-first", 0, PHY_INTERFACE_MODE_RGMII_ID},  // capital letters
        {"short-then-address", 0, 0},                         // the empty name
        {"zero-then-nvmem", 0, 4},                            // "phy-connection-type"
        {"nvmem-short", -ENODEV, 0},
        {"nvmem-multicast", 0, 37},
    };
    for (const auto& c : cases) {
        int mode = -1;
        KT_CHECK_EQ(of_get_phy_mode(fx.node(c.node), &mode), c.err);
        KT_CHECK_EQ(mode, c.mode);
    }
    int mode = -1;
    KT_CHECK(of_get_phy_mode(fx.node("nothing"), &mode) < 0);
    KT_CHECK_EQ(mode, 0);
    KT_CHECK_STREQ(phy_mode_names[37], "mii-lite");
    KT_CHECK_STREQ(phy_mode_names[0], "");
}
