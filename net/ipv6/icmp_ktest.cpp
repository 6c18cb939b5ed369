// ICMPv6 errors sent from the control socket on an Ethernet test device:
// which packets get an error at all, the quoted length, the global token
// bucket with the rate mask and the per-destination limit, and the RFC
// 4884 interface information extension (printed as a capture for tshark).
#include <orvex/errno.h>
#include <orvex/if_packet.h>
#include <orvex/interrupt.h>
#include <orvex/ipv6_sock.h>
#include <orvex/jiffies.h>
#include <orvex/ktest.h>
#include <orvex/printk.h>

#include "ktest_eth.h"

using namespace ktest_eth;

namespace {

constexpr in6_addr net_a = v6(0x2001, 0xdb8, 0), self = v6(0x2001, 0xdb8, 1);
constexpr u8 peer_macs[6] = {0x02, 0, 0, 0, 0, 0x29};

struct rig {
    net_device* dev;
    inet6_address* addr;
    neighbour* peers[16];
    int npeers;
    bool ok;
};

// 2001:db8::1/64 on the device; 2001:db8::10.. are neighbours known for good.
rig rig_up(const char* name, int npeers) {
    rig r{};
    r.dev = new_eth(name, 0x41);
    if (!r.dev) return r;
    r.addr = add_addr(r.dev, self, IFA_F_PERMANENT | IFA_F_NODAD);
    if (IS_ERR(r.addr) || device_route(r.dev, net_a, 64, RTN_UNICAST, true)) return r;
    for (int i = 0; i < npeers; i++) {
        r.peers[i] = permanent_neighbour(r.dev, v6(0x2001, 0xdb8, (u16)(0x10 + i)), peer_macs);
        if (!r.peers[i]) return r;
        r.npeers++;
    }
    msleep(50);
    forget_sent();
    r.ok = true;
    return r;
}

void rig_down(rig& r) {
    for (int i = 0; i < r.npeers; i++) neigh_release_ref(r.peers[i]);
    if (!IS_ERR_OR_NULL(r.addr)) inet6_addr_release(r.addr);
    if (r.dev) {
        device_route(r.dev, net_a, 64, RTN_UNICAST, false);
        unregister_netdev(r.dev);
    }
}

// A UDP datagram to the closed port 9 of this host, len bytes from the
// IPv6 header on, with a good checksum.
void udp_to_closed_port(net_device* dev, const in6_addr& src, unsigned len) {
    static u8 m[2000];
    unsigned ulen = len - 40;
    memset(m, 0, ulen);
    put_unaligned_be16(4000, m);
    put_unaligned_be16(9, m + 2);
    put_unaligned_be16((u16)ulen, m + 4);
    for (unsigned i = 8; i < ulen; i++) m[i] = (u8)(i * 3);
    u16 c = csum_ipv6_magic(src.s6_addr32, self.s6_addr32, ulen, 17, csum_partial(m, (int)ulen, 0));
    put_unaligned_be16(c ? c : 0xffff, m + 6);
    receive_packet(dev, src, self, 17, m, ulen, 64);
}

struct icmp_settings {
    int ratelimit, msgs_per_sec, credit;
    u32 stamp;
    u32 mask0;
    u8 ext;
};

icmp_settings save() {
    net* ns = &init_net;
    return {ns->ipv6.sysctl.icmpv6_time, ns->inet.icmp.msgs_per_sec, atomic_read(&ns->inet.icmp.credit),
            ns->inet.icmp.stamp, ns->ipv6.sysctl.icmpv6_ratemask[0], ns->ipv6.sysctl.icmpv6_errors_extension_mask};
}

void restore(const icmp_settings& s) {
    net* ns = &init_net;
    ns->ipv6.sysctl.icmpv6_time = s.ratelimit;
    ns->inet.icmp.msgs_per_sec = s.msgs_per_sec;
    atomic_set(&ns->inet.icmp.credit, s.credit);
    ns->inet.icmp.stamp = s.stamp;
    ns->ipv6.sysctl.icmpv6_ratemask[0] = s.mask0;
    ns->ipv6.sysctl.icmpv6_errors_extension_mask = s.ext;
}

}  // namespace

// Port-unreachable errors of three (or eight) datagrams from one peer per
// row: the global bucket refuses them when empty unless the mask leaves
// the type out; with tokens, a "ratelimit" of 0 lets all go and one of 5 s
// a burst of six per destination.
KTEST(ipv6_icmp, global_bucket_mask_and_per_destination_limit) {
    struct row {
        const char* what;
        bool type1_masked;
        int credit, ratelimit, sends, errors;
    } const rows[] = {
        {"an empty bucket refuses a masked type", true, 0, 1000, 3, 0},
        {"a type outside the mask passes an empty bucket", false, 0, 1000, 3, 3},
        {"ratelimit 0: no per-destination limit", true, 1000, 0, 3, 3},
        {"a burst of six per destination", true, 1000, 5000, 8, 6},
    };
    rig r = rig_up("icm0", 4);
    KT_ASSERT(r.ok);
    icmp_settings was = save();
    int i = 0;
    for (const row& w : rows) {
        net* ns = &init_net;
        ns->inet.icmp.msgs_per_sec = 0;  // no refill during the row
        atomic_set(&ns->inet.icmp.credit, w.credit);
        ns->ipv6.sysctl.icmpv6_time = w.ratelimit;
        ns->ipv6.sysctl.icmpv6_ratemask[0] = w.type1_masked ? was.mask0 : was.mask0 & ~2u;
        forget_sent();
        for (int k = 0; k < w.sends; k++) udp_to_closed_port(r.dev, v6(0x2001, 0xdb8, (u16)(0x10 + i)), 60);
        int sent = count_sent(r.dev, 58, 1);
        if (sent != w.errors) printk("# %s: %d errors, not %d\n", w.what, sent, w.errors);
        KT_CHECK_EQ(sent, w.errors);
        i++;
    }
    restore(was);
    rig_down(r);
}

// Which packets get an error: one quoting an echo request does, one
// quoting an ICMPv6 error or from :: or a multicast source does not; an
// error quotes at most 1232 bytes.
KTEST(ipv6_icmp, what_gets_an_error_and_how_much_it_quotes) {
    struct row {
        const char* what;
        in6_addr src;
        u8 nexthdr, icmp_type;
        unsigned len;
        int errors;
        unsigned quoted;
    } const rows[] = {
        {"an echo request", v6(0x2001, 0xdb8, 0x10), 58, 128, 100, 1, 100},
        {"an ICMPv6 error", v6(0x2001, 0xdb8, 0x10), 58, 1, 100, 0, 0},
        {"an unspecified source", {}, 17, 0, 100, 0, 0},
        {"a multicast source", v6(0xff02, 0, 1), 17, 0, 100, 0, 0},
        {"a 2000-byte packet", v6(0x2001, 0xdb8, 0x10), 17, 0, 2000, 1, 1232},
    };
    rig r = rig_up("icm1", 1);
    KT_ASSERT(r.ok);
    icmp_settings was = save();
    atomic_set(&init_net.inet.icmp.credit, 1000);
    init_net.ipv6.sysctl.icmpv6_time = 0;
    for (const row& w : rows) {
        forget_sent();
        skbuff* skb = skb_alloc(64 + w.len, GFP_KERNEL);
        KT_ASSERT(skb);
        skb_reserve_head(skb, 64);
        ipv6hdr* h = (ipv6hdr*)skb_put(skb, w.len);
        memset(h, 0, w.len);
        h->word0 = 0x60000000u;
        h->payload_len = (u16)(w.len - 40);
        h->nexthdr = w.nexthdr;
        h->hop_limit = 64;
        h->saddr = w.src;
        h->daddr = self;
        ((u8*)h)[40] = w.icmp_type;
        skb_reset_network_header(skb);
        skb->dev = r.dev;
        skb->pkttype = PACKET_HOST;
        memset(IP6CB(skb), 0, sizeof(ipv6_skb_cb));
        icmp6_send(skb, 1, 4, 0, nullptr);
        kfree_skb(skb);
        msleep(20);
        const sent_frame* f = find_sent(r.dev, 58, 1);
        int n = count_sent(r.dev, 58, 1);
        unsigned quoted = f ? get_unaligned_be16(f->data + 14 + 4) - 8u : 0;
        if (n != w.errors || quoted != w.quoted) printk("# %s: %d errors quoting %u\n", w.what, n, quoted);
        KT_CHECK(n == w.errors && quoted == w.quoted);
    }
    restore(was);
    rig_down(r);
}

// With "errors_extension_mask" 1 a destination unreachable for a packet
// of 60 bytes quotes 128 bytes (zero-padded) and names the incoming
// interface: its index, its global address, its name and its MTU.
KTEST(ipv6_icmp, the_interface_information_extension) {
    rig r = rig_up("icm2", 1);
    KT_ASSERT(r.ok);
    icmp_settings was = save();
    atomic_set(&init_net.inet.icmp.credit, 1000);
    init_net.ipv6.sysctl.icmpv6_errors_extension_mask = 1;
    udp_to_closed_port(r.dev, v6(0x2001, 0xdb8, 0x10), 60);
    const sent_frame* f = find_sent(r.dev, 58, 1);
    KT_ASSERT(f);
    const u8* ip = f->data + 14;
    const u8* m = ip + 40;
    const u8* ext = m + 8 + 128;
    KT_CHECK_EQ(f->len, 14u + 40 + 8 + 128 + 56);
    KT_CHECK_EQ(m[4], 16);
    KT_CHECK_EQ(ip[40 + 8 + 6], 17);  // the quoted header's next header
    bool padded = true;
    for (unsigned k = 60; k < 128; k++) padded &= m[8 + k] == 0;
    KT_CHECK(padded);
    KT_CHECK_EQ(ext[0], 0x20);
    KT_CHECK_EQ(csum_fold(csum_partial(ext, 56, 0)), 0);
    KT_CHECK_EQ(get_unaligned_be16(ext + 4), 52u);
    KT_CHECK_EQ(ext[6], 2);
    KT_CHECK_EQ(ext[7], 0x0f);
    KT_CHECK_EQ(get_unaligned_be32(ext + 8), (u32)r.dev->ifindex);
    KT_CHECK(!memcmp(ext + 16, &self, 16));
    KT_CHECK_EQ(ext[32], 20);
    KT_CHECK(!strcmp((const char*)ext + 33, "icm2"));
    KT_CHECK_EQ(get_unaligned_be32(ext + 52), 1500u);
    in6_addr s, d;
    memcpy(&s, ip + 8, 16);
    memcpy(&d, ip + 24, 16);
    KT_CHECK_EQ(csum_ipv6_magic(s.s6_addr32, d.s6_addr32, 8 + 128 + 56, 58, csum_partial(m, 8 + 128 + 56, 0)), 0);
    pcap_print_header("icmp6-ext");
    pcap_print_frame("icmp6-ext", f->data, f->len);
    restore(was);
    rig_down(r);
}
