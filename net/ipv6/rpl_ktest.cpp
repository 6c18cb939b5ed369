// Compressed RPL source routes: headers written out and compressed again
// keep their addresses with the longest common prefixes; the loop check;
// and a received route with a segment left that leaves again towards its
// next address with the header compressed against it.
#include <orvex/errno.h>
#include <orvex/interrupt.h>
#include <orvex/ipv6_sock.h>
#include <orvex/ktest.h>
#include <orvex/printk.h>

#include "ktest_eth.h"

using namespace ktest_eth;

namespace {

constexpr in6_addr net_a = v6(0x2001, 0xdb8, 0), self = v6(0x2001, 0xdb8, 1), peer = v6(0x2001, 0xdb8, 0x10);
constexpr u8 peer_macs[6] = {0x02, 0, 0, 0, 0, 0x61};

}  // namespace

// Each row: the full addresses behind a destination; compressed, the
// header has the expected prefix lengths, padding and length, and written
// out again it gives the same addresses.
KTEST(ipv6_rpl, compression_keeps_the_addresses) {
    const in6_addr dst = v6(0x2001, 0xdb8, 0x99);
    struct row {
        const char* what;
        in6_addr addrs[3];
        int n, cmpri, cmpre, pad, hdrlen;
    } const rows[] = {
        {"one address on the destination's link", {v6(0x2001, 0xdb8, 0x10)}, 0, 0, 15, 7, 1},
        {"two on the link, the last far", {v6(0x2001, 0xdb8, 0x10), v6(0x2001, 0xdb8, 0x11), v6(0x3000, 0, 1)}, 2, 15,
         0, 6, 3},
        {"one far in the middle", {v6(0x2001, 0xdb8, 0x10), v6(0x2002, 0, 2), v6(0x2001, 0xdb8, 7)}, 2, 1, 15, 1, 4},
    };
    static u8 a[8 + 16 * 4], b[8 + 16 * 4], c[8 + 16 * 4];
    for (const row& r : rows) {
        memset(a, 0, sizeof(a));
        ipv6_rpl_sr_hdr* full = (ipv6_rpl_sr_hdr*)a;
        full->nexthdr = 59;
        full->type = 3;
        full->segments_left = (u8)(r.n + 1);
        memcpy(full->segdata, r.addrs, 16 * (size_t)(r.n + 1));
        full->hdrlen = (u8)(2 * (r.n + 1));
        ipv6_rpl_sr_hdr* small = (ipv6_rpl_sr_hdr*)b;
        ipv6_rpl_shrink(small, full, &dst, r.n);
        ipv6_rpl_sr_hdr* again = (ipv6_rpl_sr_hdr*)c;
        ipv6_rpl_expand(again, small, &dst, r.n);
        bool ok = (small->cmpr >> 4) == r.cmpri && (small->cmpr & 15) == r.cmpre && (small->pad >> 4) == r.pad &&
                  small->hdrlen == r.hdrlen && small->nexthdr == 59 && small->segments_left == r.n + 1 &&
                  !memcmp(again->segdata, r.addrs, 16 * (size_t)(r.n + 1)) && again->hdrlen == 2 * (r.n + 1);
        if (!ok)
            printk("# %s: CmprI %d CmprE %d pad %d length %d\n", r.what, small->cmpr >> 4, small->cmpr & 15,
                   small->pad >> 4, small->hdrlen);
        KT_CHECK(ok);
    }
}

// A route through this host loops when its addresses meet the host twice
// with another address between.
KTEST(ipv6_rpl, a_loop_through_this_host) {
    net_device* dev = new_eth("rpl0", 0x61);
    KT_ASSERT(dev);
    inet6_address* ifp = add_addr(dev, self, IFA_F_PERMANENT | IFA_F_NODAD);
    KT_ASSERT(!IS_ERR(ifp));
    msleep(20);
    const in6_addr other = v6(0x2001, 0xdb8, 0x10), far = v6(0x3000, 0, 1);
    struct row {
        in6_addr segs[4];
        int count, loop;
    } const rows[] = {
        {{self, other, self}, 3, 1}, {{self, self, other}, 3, 0}, {{other, self, far}, 3, 0},
        {{self, other, far, self}, 4, 1}, {{other, far}, 2, 0},
    };
    for (const row& r : rows) KT_CHECK_EQ(ipv6_rpl_segments_loop(&init_net, r.segs, r.count), r.loop);
    inet6_addr_release(ifp);
    unregister_netdev(dev);
}

// A datagram for this host with one address left in its route leaves
// towards that address; the route then holds this host's address,
// compressed to its last byte against the new destination.
KTEST(ipv6_rpl, a_route_with_a_segment_left_is_followed) {
    local_irq_enable();
    net_device* dev = new_eth("rpl1", 0x62);
    KT_ASSERT(dev);
    inet6_address* ifp = add_addr(dev, self, IFA_F_PERMANENT | IFA_F_NODAD);
    KT_ASSERT(!IS_ERR(ifp));
    KT_ASSERT(device_route(dev, net_a, 64, RTN_UNICAST, true) == 0);
    neighbour* n = permanent_neighbour(dev, peer, peer_macs);
    inet6_device* idev = inet6_dev_peek(dev);
    int saved[3] = {init_net.ipv6.devconf_all->rpl_seg_enabled, init_net.ipv6.devconf_all->forwarding,
                    idev->conf.forwarding};
    init_net.ipv6.devconf_all->rpl_seg_enabled = 1;
    idev->conf.rpl_seg_enabled = 1;
    init_net.ipv6.devconf_all->forwarding = 1;
    idev->conf.forwarding = 1;
    msleep(50);
    forget_sent();
    // Routing header: next header 59, one address (2001:db8::10) written
    // in full (CmprI = CmprE = 0), one segment left; then 8 bytes of data.
    u8 m[8 + 16 + 8] = {59, 2, 3, 1, 0, 0, 0, 0};
    memcpy(m + 8, &peer, 16);
    receive_packet(dev, v6(0x2001, 0xdb8, 0x20), self, 43, m, sizeof(m), 64);
    const sent_frame* f = find_sent(dev, 43);
    KT_ASSERT(f);
    const ipv6hdr* h = (const ipv6hdr*)(f->data + 14);
    const u8* rh = f->data + 14 + 40;
    KT_CHECK(ipv6_addr_equal(&h->daddr, &peer));
    KT_CHECK_EQ(h->hop_limit, 63);
    KT_CHECK_EQ(h->payload_len, 16u + 8u);
    KT_CHECK(rh[0] == 59 && rh[1] == 1 && rh[2] == 3 && rh[3] == 0);
    KT_CHECK_EQ(rh[4], 0x0f);      // no elided addresses; the last shares 15 bytes
    KT_CHECK_EQ(rh[5] >> 4, 7);    // one byte of address, seven of padding
    KT_CHECK_EQ(rh[8], 0x01);      // ...::1, this host
    KT_CHECK_EQ(f->len, 14u + 40 + 16 + 8);
    // More segments left than addresses: a parameter problem at that field.
    forget_sent();
    m[3] = 3;
    receive_packet(dev, peer, self, 43, m, sizeof(m), 64);
    const sent_frame* pp = find_sent(dev, 58, 4);
    KT_ASSERT(pp);
    KT_CHECK_EQ(get_unaligned_be32(pp->data + 54 + 4), 40u + 3);
    init_net.ipv6.devconf_all->rpl_seg_enabled = saved[0];
    idev->conf.rpl_seg_enabled = 0;
    init_net.ipv6.devconf_all->forwarding = saved[1];
    idev->conf.forwarding = saved[2];
    if (n) neigh_release_ref(n);
    inet6_addr_release(ifp);
    device_route(dev, net_a, 64, RTN_UNICAST, false);
    unregister_netdev(dev);
}
