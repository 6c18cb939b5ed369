// Neighbour discovery on an Ethernet test device that keeps the frames it
// is given: the multicast mapping, the option parser, the probes of
// duplicate-address detection and a conflicting probe, and a neighbour
// resolved by a solicitation and its advertisement.
#include <orvex/errno.h>
#include <orvex/interrupt.h>
#include <orvex/ipv6_mcast.h>
#include <orvex/ktest.h>

#include "ktest_eth.h"

using namespace ktest_eth;

namespace {

constexpr u8 our_mac[6] = {0x02, 0, 0, 0, 0, 0x01};

}  // namespace

KTEST(ipv6_ndisc, multicast_mapping_and_option_parsing) {
    net_device* dev = alloc_etherdev_mqs(0, 1, 1);
    KT_ASSERT(dev);
    in6_addr g = {};
    g.s6_addr[0] = 0xff;
    g.s6_addr[1] = 0x02;
    g.s6_addr[11] = 1;
    g.s6_addr[12] = 0xff;
    g.s6_addr[13] = 0x12;
    g.s6_addr[14] = 0x34;
    g.s6_addr[15] = 0x56;
    u8 mac[6] = {};
    KT_CHECK_EQ(ndisc_mc_map(&g, mac, dev, 0), 0);
    static const u8 want[6] = {0x33, 0x33, 0xff, 0x12, 0x34, 0x56};
    KT_CHECK(!memcmp(mac, want, 6));
    KT_CHECK_EQ(ndisc_opt_addr_space(dev), 8);
    // Options: (bytes, parses, first source option at, nonce at).
    struct option_case {
        u8 bytes[32];
        int len;
        bool ok;
        int src_at, nonce_at;
    };
    static const option_case cases[] = {
        {{1, 1, 1, 2, 3, 4, 5, 6, 1, 1, 9, 9, 9, 9, 9, 9}, 16, true, 0, -1},  // a second source option is ignored
        {{1, 0, 0, 0, 0, 0, 0, 0}, 8, false, -1, -1},                        // length 0
        {{1, 2, 0, 0, 0, 0, 0, 0}, 8, false, -1, -1},                        // past the end
        {{14, 1, 1, 2, 3, 4, 5, 6, 1}, 9, false, -1, -1},                    // a stray byte
        {{99, 1, 0, 0, 0, 0, 0, 0, 14, 1, 1, 2, 3, 4, 5, 6}, 16, true, -1, 8},  // unknown types skipped
        {{}, 0, true, -1, -1},
    };
    for (const option_case& c : cases) {
        u8 buf[32];
        memcpy(buf, c.bytes, sizeof(buf));
        ndisc_options o;
        ndisc_options* r = ndisc_options_parse(dev, buf, c.len, &o);
        KT_CHECK_EQ(r != nullptr, c.ok);
        if (!r) continue;
        KT_CHECK(o.nd_opts_src_lladdr == (c.src_at < 0 ? nullptr : (nd_opt_hdr*)(buf + c.src_at)));
        KT_CHECK(o.nd_opts_nonce == (c.nonce_at < 0 ? nullptr : (nd_opt_hdr*)(buf + c.nonce_at)));
    }
    free_netdev(dev);
}

KTEST(ipv6_ndisc, duplicate_address_probes_and_a_conflict) {
    local_irq_enable();
    net_device* dev = new_eth("v6nd0", 1);
    KT_ASSERT(dev);
    KT_CHECK_EQ(multicast_route(dev, true), 0);
    forget_sent();
    inet6_dev_peek(dev)->conf.dad_transmits = 3;
    in6_addr a = v6(0x2001, 0xdb8, 5);
    inet6_address* ifp = add_addr(dev, a, IFA_F_PERMANENT);
    KT_ASSERT(!IS_ERR(ifp));
    // The first probe leaves after a random delay below one second.
    const sent_frame* ns = nullptr;
    for (int i = 0; i < 110 && !ns; i++) {
        msleep(10);
        ns = find_sent(dev, 58, NDISC_NEIGHBOUR_SOLICITATION);
    }
    KT_ASSERT(ns);
    const u8* f = ns->data;
    static const u8 mac[6] = {0x33, 0x33, 0xff, 0x00, 0x00, 0x05};
    KT_CHECK(!memcmp(f, mac, 6));
    const ipv6hdr* h = (const ipv6hdr*)(f + 14);
    in6_addr sol;
    ipv6_solicited_node_addr(&a, &sol);
    KT_CHECK(ipv6_addr_any(&h->saddr) && ipv6_addr_equal(&h->daddr, &sol));
    KT_CHECK_EQ(h->hop_limit, 255);
    const nd_msg* m = (const nd_msg*)(f + 54);
    KT_CHECK(ipv6_addr_equal(&m->target, &a));
    // No source link-layer option from ::, but the nonce of enhanced DAD.
    KT_CHECK_EQ((unsigned)h->payload_len, 24u + 8u);
    KT_CHECK_EQ(m->opt[0], ND_OPT_NONCE);
    KT_CHECK_EQ(m->opt[1], 1);
    KT_CHECK(!memcmp(m->opt + 2, &ifp->dad_tag, 6));
    // Another node's probe for the address (its own nonce) fails it.
    u8 probe[24 + 8] = {NDISC_NEIGHBOUR_SOLICITATION};
    memcpy(probe + 8, &a, 16);
    probe[24] = ND_OPT_NONCE;
    probe[25] = 1;
    memset(probe + 26, 0x5a, 6);
    in6_addr any = {};
    KT_CHECK(ifp->flags & IFA_F_TENTATIVE);
    receive_icmp6(dev, any, sol, probe, sizeof(probe));
    msleep(50);
    KT_CHECK(ifp->flags & IFA_F_DADFAILED);
    inet6_addr_release(ifp);
    KT_CHECK_EQ(multicast_route(dev, false), 0);
    unregister_netdev(dev);
}

KTEST(ipv6_ndisc, a_neighbour_resolves_through_solicitation_and_advertisement) {
    local_irq_enable();
    net_device* dev = new_eth("v6nd1", 1);
    KT_ASSERT(dev);
    KT_CHECK_EQ(multicast_route(dev, true), 0);
    in6_addr ours = v6(0x2001, 0xdb9, 1), peer = v6(0x2001, 0xdb9, 9);
    inet6_address* ifp = add_addr(dev, ours, IFA_F_PERMANENT | IFA_F_NODAD);
    KT_ASSERT(!IS_ERR(ifp));
    msleep(50);  // the address joins its solicited-node group in the DAD work
    forget_sent();
    // A packet from our address waits for the peer's link-layer address.
    neighbour* n = neigh_create_entry(&nd_tbl, &peer, dev, true);
    KT_ASSERT(!IS_ERR_OR_NULL(n));
    KT_CHECK_EQ(n->nud_state, NUD_NONE);
    skbuff* skb = skb_alloc(64 + 40 + 8, GFP_KERNEL);
    skb_reserve_head(skb, 64);
    skb_put(skb, 48);
    skb_reset_network_header(skb);
    ipv6hdr* h = ipv6_hdr(skb);
    memset(skb->data, 0, 48);
    h->word0 = 0x60000000u;
    h->payload_len = 8;
    h->nexthdr = 59;
    h->hop_limit = 64;
    h->saddr = ours;
    h->daddr = peer;
    skb->dev = dev;
    skb->proto = 0x86DD;
    neigh_output(n, skb);
    const sent_frame* ns = find_sent(dev, 58, NDISC_NEIGHBOUR_SOLICITATION);
    KT_ASSERT(ns);
    const ipv6hdr* sh = (const ipv6hdr*)(ns->data + 14);
    in6_addr sol;
    ipv6_solicited_node_addr(&peer, &sol);
    KT_CHECK(ipv6_addr_equal(&sh->saddr, &ours) && ipv6_addr_equal(&sh->daddr, &sol));
    const nd_msg* m = (const nd_msg*)(ns->data + 54);
    KT_CHECK(ipv6_addr_equal(&m->target, &peer));
    KT_CHECK_EQ(m->opt[0], ND_OPT_SOURCE_LL_ADDR);
    KT_CHECK_EQ(m->opt[1], 1);
    KT_CHECK(!memcmp(m->opt + 2, our_mac, 6));
    KT_CHECK_EQ(n->nud_state, NUD_INCOMPLETE);
    // The solicited advertisement with the peer's address releases it.
    u8 na[24 + 8] = {NDISC_NEIGHBOUR_ADVERTISEMENT, 0, 0, 0, 0x60};
    memcpy(na + 8, &peer, 16);
    na[24] = ND_OPT_TARGET_LL_ADDR;
    na[25] = 1;
    memcpy(na + 26, peer_mac, 6);
    receive_icmp6(dev, peer, ours, na, sizeof(na));
    KT_CHECK_EQ(n->nud_state, NUD_REACHABLE);
    KT_CHECK(!memcmp(n->ha, peer_mac, 6));
    const sent_frame* released = find_sent(dev, 59);
    KT_CHECK(released && !memcmp(released->data, peer_mac, 6));
    // A solicitation of ours from the peer is answered, solicited, with
    // override and our address.
    u8 q[24 + 8] = {NDISC_NEIGHBOUR_SOLICITATION};
    memcpy(q + 8, &ours, 16);
    q[24] = ND_OPT_SOURCE_LL_ADDR;
    q[25] = 1;
    memcpy(q + 26, peer_mac, 6);
    forget_sent();
    in6_addr sol_ours;
    ipv6_solicited_node_addr(&ours, &sol_ours);
    receive_icmp6(dev, peer, sol_ours, q, sizeof(q));
    const sent_frame* adv = find_sent(dev, 58, NDISC_NEIGHBOUR_ADVERTISEMENT);
    KT_ASSERT(adv);
    KT_CHECK(!memcmp(adv->data, peer_mac, 6));
    const nd_msg* am = (const nd_msg*)(adv->data + 54);
    KT_CHECK_EQ(am->word, ND_NA_SOLICITED | ND_NA_OVERRIDE);
    KT_CHECK(ipv6_addr_equal(&am->target, &ours));
    KT_CHECK_EQ(am->opt[0], ND_OPT_TARGET_LL_ADDR);
    // The same with hop limit 64 draws nothing.
    forget_sent();
    receive_icmp6(dev, peer, sol_ours, q, sizeof(q), 64);
    KT_CHECK(!find_sent(dev, 58, NDISC_NEIGHBOUR_ADVERTISEMENT));
    neigh_release_ref(n);
    inet6_addr_release(ifp);
    KT_CHECK_EQ(multicast_route(dev, false), 0);
    unregister_netdev(dev);
}

namespace {

// Another node's probe for a (its own nonce): a conflict for our DAD.
void conflicting_probe(net_device* dev, const in6_addr& a) {
    u8 probe[24 + 8] = {NDISC_NEIGHBOUR_SOLICITATION};
    memcpy(probe + 8, &a, 16);
    probe[24] = ND_OPT_NONCE;
    probe[25] = 1;
    memset(probe + 26, 0x5a, 6);
    in6_addr sol, any = {};
    ipv6_solicited_node_addr(&a, &sol);
    receive_icmp6(dev, any, sol, probe, sizeof(probe));
}

// Waits until the first probe for an address left.
bool probed(net_device* dev) {
    for (int i = 0; i < 110; i++) {
        if (find_sent(dev, 58, NDISC_NEIGHBOUR_SOLICITATION)) return true;
        msleep(10);
    }
    return false;
}

inet6_address* address_on(net_device* dev, const in6_addr& a) {
    inet6_address* ifp;
    list_for_each_entry(ifp, &inet6_dev_peek(dev)->addresses, if_link) if (ipv6_addr_equal(&ifp->address, &a)) return ifp;
    return nullptr;
}

}  // namespace

// accept_dad 2: a conflict on the link-local address made from the
// hardware address disables IPv6 on the device.
KTEST(ipv6_ndisc, conflict_on_the_hardware_link_local_disables_ipv6) {
    local_irq_enable();
    net_device* dev = new_eth("v6nd5", 5);
    KT_ASSERT(dev);
    KT_CHECK_EQ(multicast_route(dev, true), 0);
    inet6_device* idev = inet6_dev_peek(dev);
    idev->conf.accept_dad = 2;
    idev->conf.dad_transmits = 1;
    forget_sent();
    in6_addr ll = {};
    ll.s6_addr[0] = 0xfe;
    ll.s6_addr[1] = 0x80;
    KT_ASSERT(ipv6_iid_from_hwaddr(ll.s6_addr + 8, dev) == 0);
    inet6_address* ifp = add_addr(dev, ll, IFA_F_PERMANENT);
    KT_ASSERT(!IS_ERR(ifp));
    KT_ASSERT(probed(dev));
    KT_CHECK(ktest_logs_record("IPv6: v6nd5: IPv6 being disabled!", [&] {
        conflicting_probe(dev, ll);
        msleep(50);
    }));
    KT_CHECK_EQ(idev->conf.disable_ipv6, 1);
    KT_CHECK(!address_on(dev, ll));  // the device's IPv6 state went down with it
    inet6_addr_release(ifp);
    multicast_route(dev, false);  // already gone with that state
    unregister_netdev(dev);
}

// A stable-privacy address in conflict is replaced by the next address of
// its series (DAD counter 1), probed after idgen_delay.
KTEST(ipv6_ndisc, stable_privacy_address_in_conflict_is_regenerated) {
    local_irq_enable();
    net_device* dev = new_eth("v6nd6", 6);
    KT_ASSERT(dev);
    KT_CHECK_EQ(multicast_route(dev, true), 0);
    inet6_device* idev = inet6_dev_peek(dev);
    idev->conf.dad_transmits = 1;
    idev->conf.stable_secret.is_set = true;
    for (int i = 0; i < 16; i++) idev->conf.stable_secret.secret.s6_addr[i] = (u8)(0x11 * i);
    forget_sent();
    in6_addr a = v6(0x2001, 0xdb8, 0), b = a;
    a.s6_addr[4] = b.s6_addr[4] = 0x77;
    KT_ASSERT(ipv6_iid_stable(&a, 0, idev) == 0);
    KT_ASSERT(ipv6_iid_stable(&b, 1, idev) == 0);
    KT_CHECK(!ipv6_addr_equal(&a, &b));
    inet6_address* ifp = add_addr(dev, a, IFA_F_PERMANENT | IFA_F_STABLE_PRIVACY);
    KT_ASSERT(!IS_ERR(ifp));
    KT_ASSERT(probed(dev));
    KT_CHECK(ktest_logs_record("IPv6: v6nd6: generating new stable privacy address because of DAD conflict", [&] {
        conflicting_probe(dev, a);
        msleep(50);
    }));
    KT_CHECK(ifp->flags & IFA_F_DADFAILED);
    inet6_address* fresh = address_on(dev, b);
    KT_ASSERT(fresh);
    KT_CHECK_EQ(fresh->stable_retries, 1);
    KT_CHECK(fresh->flags & IFA_F_STABLE_PRIVACY);
    KT_CHECK(fresh->flags & IFA_F_TENTATIVE);
    KT_CHECK_EQ(idev->conf.disable_ipv6, 0);
    inet6_addr_release(ifp);
    KT_CHECK_EQ(multicast_route(dev, false), 0);
    unregister_netdev(dev);
}

namespace {

// Raw IPv6 sockets made after `raw6_inits_left` more fail their set-up.
int (*raw6_real_init)(struct sock*);
int raw6_inits_left;
int raw6_flaky_init(struct sock* sk) {
    if (raw6_inits_left-- <= 0) return -ENOMEM;
    return raw6_real_init ? raw6_real_init(sk) : 0;
}

net* new_net() { return net_ns_for_new_task(0x40000000, init_net.owner_ns, &init_net); }

}  // namespace

// Each namespace gets its neighbour-discovery socket (255 hops, no
// multicast loop) and its two MLD sockets (one hop, sleeping
// allocations); a socket that cannot be made fails the namespace with its
// message.
KTEST(ipv6_ndisc, namespaces_get_their_control_sockets) {
    net* ns = new_net();
    KT_ASSERT(!IS_ERR(ns));
    const struct {
        struct sock* sk;
        int hops;
    } made[] = {{ns->ipv6.ndisc_sk, 255}, {ns->ipv6.igmp_sk, 1}, {ns->ipv6.mc_autojoin_sk, 1}};
    for (const auto& m : made) {
        KT_ASSERT(m.sk);
        KT_CHECK(sock_net(m.sk) == ns);
        KT_CHECK_EQ(m.sk->sk_protocol, IPPROTO_ICMPV6);
        KT_CHECK_EQ(m.sk->sk_type, SOCK_RAW);
        KT_CHECK_EQ(inet6_sock_info_of(m.sk)->hop_limit, m.hops);
    }
    KT_CHECK_EQ(inet6_sock_info_of(ns->ipv6.ndisc_sk)->mc_loop, 0);
    KT_CHECK(ns->ipv6.ndisc_sk->sk_allocation == GFP_ATOMIC);
    KT_CHECK(ns->ipv6.igmp_sk->sk_allocation == GFP_KERNEL && ns->ipv6.mc_autojoin_sk->sk_allocation == GFP_KERNEL);
    KT_CHECK(made[0].sk != init_net.ipv6.ndisc_sk && made[1].sk != init_net.ipv6.igmp_sk);
    put_net(ns);

    const struct {
        int good;  // raw sockets that can still be made
        const char* message;
    } rows[] = {
        {0, "ICMPv6: NDISC: Failed to initialize the control socket (err -12)"},
        {1, "Failed to initialize the IGMP6 control socket (err -12)"},
        {2, "Failed to initialize the IGMP6 autojoin socket (err -12)"},
    };
    // The raw IPv6 protocol, from one of its sockets.
    socket* probe = nullptr;
    KT_ASSERT(sock_create_kern(&init_net, AF_INET6, SOCK_RAW, IPPROTO_ICMPV6, &probe) == 0);
    proto_record* raw6 = probe->sk->sk_prot;
    sock_release(probe);
    raw6_real_init = raw6->init;
    for (const auto& r : rows) {
        net* bad = nullptr;
        raw6_inits_left = r.good;
        raw6->init = raw6_flaky_init;
        bool logged = ktest_logs(r.message, [&] { bad = new_net(); });
        raw6->init = raw6_real_init;
        KT_CHECK(logged);
        KT_CHECK(IS_ERR(bad) && PTR_ERR(bad) == -ENOMEM);
        if (!IS_ERR(bad)) put_net(bad);
    }
}

// Solicitations leave from the namespace's neighbour-discovery socket with
// 255 hops, MLD reports from its MLD socket with one.
KTEST(ipv6_ndisc, messages_leave_from_the_control_sockets) {
    local_irq_enable();
    net_device* dev = new_eth("v6nd9", 9);
    KT_ASSERT(dev);
    KT_CHECK_EQ(multicast_route(dev, true), 0);
    forget_sent();
    in6_addr src = v6(0xfe80, 0, 1), target = v6(0xfe80, 0, 2), sol;
    ipv6_solicited_node_addr(&target, &sol);
    ndisc_solicit_send(dev, &target, &sol, &src, 0);
    in6_addr group = v6(0xff05, 0, 0x77);
    mld_v1_send(&group, inet6_dev_peek(dev), 131);
    const sent_frame* ns_frame = find_sent(dev, 58, NDISC_NEIGHBOUR_SOLICITATION);
    const sent_frame* report = find_sent(dev, 0);
    KT_ASSERT(ns_frame && report);
    KT_CHECK(ns_frame->sk == init_net.ipv6.ndisc_sk && ns_frame->sk);
    KT_CHECK_EQ(ns_frame->data[14 + 7], 255);
    KT_CHECK(report->sk == init_net.ipv6.igmp_sk && report->sk);
    KT_CHECK_EQ(report->data[14 + 7], 1);
    KT_CHECK_EQ(report->data[14 + 40 + 8], 131);
    multicast_route(dev, false);
    unregister_netdev(dev);
}
