// The flow dissector on built frames: seeded frames with VLAN tags, PPPoE,
// MPLS, GRE, IPv4 options and fragments, IPv6 extension headers and TCP,
// UDP and ICMP, each printed with its keys on a "# flowkeys" line for the
// host's tshark judge; the flow hash and the edge cases of the parser.
#include <orvex/errno.h>
#include <orvex/filter.h>
#include <orvex/flow_dissector.h>
#include <orvex/ktest.h>
#include <orvex/netdevice.h>
#include <orvex/skbuff.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

#include "dev_internal.h"
#include "ktest_netdev.h"

namespace {

// Nested builders turn draws from one seeded generator into frame bytes: build_frame lays down the
// Ethernet, VLAN, MPLS or PPPoE part, put_ipv4 and put_ipv6 the network header, and put_l4 the
// rest. Length and checksum fields are patched in once the bytes they cover exist. The frame then
// becomes an skb, and dissect runs the flow dissector on it with test_keys as the target. The
// seeded test prints what came back, while the other two build chosen frames, mostly through
// tcp4_frame, and check keys and hashes in place. They share test_fd, set up on first use, and
// rng_state.
struct test_keys {
    flow_dissector_key_control control;
    flow_dissector_key_basic basic;
    flow_dissector_key_ipv4_addrs v4;
    flow_dissector_key_ipv6_addrs v6;
    flow_dissector_key_ports ports;
    flow_dissector_key_vlan vlan, cvlan;
    flow_dissector_key_mpls mpls;
    flow_dissector_key_icmp icmp;
    flow_dissector_key_tags tags;
    flow_dissector_key_pppoe pppoe;
    flow_dissector_key_num_of_vlans nvlans;
    flow_dissector_key_keyid gre;
};

flow_dissector test_fd;

// Registers where each key lives inside test_keys, by byte offset. A field added to the struct
// needs an entry here too, or the dissector has no place to write it.
void test_fd_init() {
    static bool done;
    if (done) return;
    done = true;
    static const flow_dissector_key keys[] = {
        {FLOW_DISSECTOR_KEY_CONTROL, offsetof(test_keys, control)},
        {FLOW_DISSECTOR_KEY_BASIC, offsetof(test_keys, basic)},
        {FLOW_DISSECTOR_KEY_IPV4_ADDRS, offsetof(test_keys, v4)},
        {FLOW_DISSECTOR_KEY_IPV6_ADDRS, offsetof(test_keys, v6)},
        {FLOW_DISSECTOR_KEY_PORTS, offsetof(test_keys, ports)},
        {FLOW_DISSECTOR_KEY_VLAN, offsetof(test_keys, vlan)},
        {FLOW_DISSECTOR_KEY_CVLAN, offsetof(test_keys, cvlan)},
        {FLOW_DISSECTOR_KEY_MPLS, offsetof(test_keys, mpls)},
        {FLOW_DISSECTOR_KEY_ICMP, offsetof(test_keys, icmp)},
        {FLOW_DISSECTOR_KEY_FLOW_LABEL, offsetof(test_keys, tags)},
        {FLOW_DISSECTOR_KEY_PPPOE, offsetof(test_keys, pppoe)},
        {FLOW_DISSECTOR_KEY_NUM_OF_VLANS, offsetof(test_keys, nvlans)},
        {FLOW_DISSECTOR_KEY_GRE_KEYID, offsetof(test_keys, gre)},
    };
    skb_flow_dissector_init(&test_fd, keys, sizeof(keys) / sizeof(keys[0]));
}

u32 rng_state;
// A xorshift step, fully determined by rng_state, so the same seed gives the same frames. A state
// of 0 stays 0, so the seed must be nonzero.
u32 rnd() {
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 17;
    rng_state ^= rng_state << 5;
    return rng_state;
}

// A frame under construction.
struct frame {
    u8 b[256];
    int n;
    // Appends without a bounds check. The longest frame from build_frame is 137 bytes: 22 of
    // Ethernet and two tags, then 32 + 8 + 32 for IPv4, GRE and inner IPv4, then 43 of TCP and
    // payload.
    void u8_(u8 v) { b[n++] = v; }
    void u16_(u16 v) {
        u8_((u8)(v >> 8));
        u8_((u8)v);
    }
    void u32_(u32 v) {
        u16_((u16)(v >> 16));
        u16_((u16)v);
    }
    void bytes(int count) {
        for (int i = 0; i < count; i++) u8_((u8)rnd());
    }
    // Overwrites two bytes already appended, in network order, and leaves n alone; used for
    // lengths and checksums known only afterwards.
    void set16(int at, u16 v) {
        b[at] = (u8)(v >> 8);
        b[at + 1] = (u8)v;
    }
};

// Ones' complement sum over big-endian words; len must be even. The carry is folded in a loop
// because one fold can carry again: 0x2fffe gives 0x10000, then 1, and the result is 0xfffe.
u16 ip_checksum(const u8* p, int len) {
    u32 sum = 0;
    for (int i = 0; i < len; i += 2) sum += (u32)((p[i] << 8) | p[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return (u16)~sum;
}

// The transport header and a little payload.
void put_l4(frame& f, u8 proto) {
    int start = f.n;
    if (proto == 6) {
        f.u16_((u16)(1024 + rnd() % 60000));
        f.u16_((u16)(1 + rnd() % 1023));
        f.u32_(rnd());
        f.u32_(rnd());
        f.u16_(0x5000 | 0x18);
        f.u16_(0xffff);
        f.u32_(0);
    } else if (proto == 17) {
        f.u16_((u16)(1024 + rnd() % 60000));
        f.u16_((u16)(1 + rnd() % 1023));
        f.u16_(0);
        f.u16_(0);
    } else {
        // Echo request: type 8 for ICMP, 128 for ICMPv6.
        f.u8_(proto == 1 ? 8 : 128);
        f.u8_(0);
        f.u16_(0);
        f.u16_((u16)rnd());
        f.u16_((u16)rnd());
    }
    f.bytes((int)(rnd() % 24));
    // The UDP length covers header and payload, so it waits for the random payload: 10 bytes of
    // payload give 18.
    if (proto == 17) f.set16(start + 4, (u16)(f.n - start));
}

u8 pick_l4(bool v6) {
    switch (rnd() % 3) {
    case 0: return 6;
    case 1: return 17;
    }
    return v6 ? 58 : 1;
}

void put_ipv4(frame& f, bool allow_gre);

void put_ipv4_body(frame& f, u8 proto, bool gre) {
    if (gre) {
        f.u16_(0x2000);  // key present
        f.u16_(ETH_P_IP);
        f.u32_(rnd());
        // Passing false keeps the inner packet from drawing GRE again, which limits the nesting to
        // one tunnel.
        put_ipv4(f, false);
    } else {
        put_l4(f, proto);
    }
}

void put_ipv4(frame& f, bool allow_gre) {
    int start = f.n;
    // The header is 20 to 32 bytes; the words beyond the fifth are filled with one-byte no-op
    // options.
    int ihl = 5 + (int)(rnd() % 4);
    bool gre = allow_gre && rnd() % 5 == 0;
    u8 proto = gre ? 47 : pick_l4(false);
    // A GRE packet is kept whole. Otherwise values 0 to 2 mean unfragmented with DF set, 3 sets MF
    // at offset 0, and 4 sets MF with an offset of 1 to 100 units of 8 bytes. A later fragment
    // still gets transport-like bytes from put_l4, which must not be taken for ports.
    int frag = gre ? 0 : (int)(rnd() % 5);  // 3: first fragment, 4: later fragment
    f.u8_((u8)(0x40 | ihl));
    f.u8_((u8)(rnd() & 0xfc));
    f.u16_(0);
    f.u16_((u16)rnd());
    f.u16_(frag == 3 ? 0x2000 : frag == 4 ? (u16)(0x2000 | (1 + rnd() % 100)) : 0x4000);
    f.u8_(64);
    f.u8_(proto);
    f.u16_(0);
    f.u32_(0x0a000000 | (rnd() & 0xffffff));
    f.u32_(0xc0a80000 | (rnd() & 0xffff));
    for (int i = 5; i < ihl; i++) f.u32_(0x01010101);
    put_ipv4_body(f, proto, gre);
    // The total length goes in before the checksum, which covers it. The checksum field itself
    // still holds 0 at that point, as the sum requires.
    f.set16(start + 2, (u16)(f.n - start));
    f.set16(start + 10, ip_checksum(f.b + start, ihl * 4));
}

void put_ipv6(frame& f) {
    int start = f.n;
    u8 proto = pick_l4(true);
    static const u8 ext_kinds[] = {0, 60, 43, 44};
    // Offset of the Next Header byte still to be filled. Each extension header writes its kind
    // there and then moves next_at to its own first byte, so the chain ends with the transport
    // protocol.
    int next_at = start + 6;
    f.u32_(0x60000000 | (rnd() % 3 == 0 ? 0 : (rnd() & 0xfffff)));
    f.u16_(0);
    f.u8_(0);
    f.u8_(64);
    f.u32_(0x20010db8);
    f.bytes(12);
    f.u32_(0xfd000000);
    f.bytes(12);
    int exts = (int)(rnd() % 3);
    bool hop_used = false;
    for (int i = 0; i < exts; i++) {
        u8 kind = ext_kinds[rnd() % 4];
        // Hop-by-hop options may stand only directly after the IPv6 header, so a later draw of 0
        // becomes destination options.
        if (kind == 0 && (hop_used || i > 0)) kind = 60;
        if (kind == 0) hop_used = true;
        f.b[next_at] = kind;
        next_at = f.n;
        if (kind == 44) {
            f.u8_(0);
            f.u8_(0);
            // Either a first fragment, offset 0 with the more-fragments bit, or a last one. The
            // offset sits above the three low bits, so 5 is stored as 0x28.
            f.u16_(rnd() % 2 ? 0x0001 : (u16)((1 + rnd() % 100) << 3));
            f.u32_(rnd());
        } else if (kind == 43) {
            f.u8_(0);
            f.u8_(0);
            f.u8_(0);  // type 0, no segments left
            f.u8_(0);
            f.u32_(0);
        } else {
            f.u8_(0);
            f.u8_(0);
            f.u8_(1);  // PadN filling the 8 bytes
            f.u8_(4);
            f.u32_(0);
        }
    }
    f.b[next_at] = proto;
    put_l4(f, proto);
    // The payload length leaves out the fixed 40-byte header but counts the extension headers.
    f.set16(start + 4, (u16)(f.n - start - 40));
}

// One seeded Ethernet frame.
void build_frame(frame& f) {
    f.n = 0;
    f.bytes(12);
    // Clears the group bit, making the destination address unicast.
    f.b[0] &= 0xfe;
    // With two tags, an 802.1ad tag stands outside the 802.1Q one. The 0xefff mask leaves bit 12
    // of the TCI clear.
    int tags = (int)(rnd() % 3);
    if (tags == 2) {
        f.u16_(ETH_P_8021AD);
        f.u16_((u16)(rnd() & 0xefff));
    }
    if (tags) {
        f.u16_(ETH_P_8021Q);
        f.u16_((u16)(rnd() & 0xefff));
    }
    // One draw in eight gives MPLS, one PPPoE, three IPv4 and three IPv6.
    int kind = (int)(rnd() % 8);
    if (kind == 0) {  // MPLS over Ethernet
        f.u16_(0x8847);
        // Labels start at 16 because lower values are reserved, and the last entry alone has the
        // bottom-of-stack bit 0x100.
        int labels = 1 + (int)(rnd() % 3);
        for (int i = 0; i < labels; i++)
            f.u32_(((16 + rnd() % 100000) << 12) | ((rnd() % 8) << 9) | (i == labels - 1 ? 0x100 : 0) | 64);
        put_ipv4(f, false);
    } else if (kind == 1) {  // PPPoE session
        f.u16_(0x8864);
        int start = f.n;
        bool v6 = rnd() % 2;
        f.u8_(0x11);
        f.u8_(0);
        f.u16_((u16)(1 + rnd() % 0xfffe));
        f.u16_(0);
        f.u16_(v6 ? 0x57 : 0x21);
        if (v6)
            put_ipv6(f);
        else
            put_ipv4(f, false);
        // The PPPoE length leaves out its own 6-byte header but includes the 2-byte PPP protocol
        // field.
        f.set16(start + 4, (u16)(f.n - start - 6));
    } else if (kind < 5) {
        f.u16_(ETH_P_IP);
        put_ipv4(f, true);
    } else {
        f.u16_(ETH_P_IPV6);
        put_ipv6(f);
    }
    while (f.n < 60) f.u8_(0);
}

// Clears the keys first, so a key the dissector did not write reads as 0 and nothing is left from
// an earlier frame. The checks for absent ports and addresses depend on this.
bool dissect(skbuff* skb, test_keys* k, unsigned flags = 0) {
    test_fd_init();
    memset(k, 0, sizeof(*k));
    return __skb_flow_dissect(nullptr, skb, &test_fd, k, nullptr, 0, 0, 0, flags);
}

// Writes 2n digits and a terminating NUL, so out needs 2n + 1 bytes: 33 for an IPv6 address. The
// returned length omits the NUL, letting the caller append at that point.
int hex(char* out, const u8* p, int n) {
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < n; i++) {
        out[2 * i] = digits[p[i] >> 4];
        out[2 * i + 1] = digits[p[i] & 15];
    }
    out[2 * n] = 0;
    return 2 * n;
}

}  // namespace

// Seeded frames for the tshark judge: the frame, then its keys.
KTEST(flow_dissector, seeded_frames_for_tshark) {
    rng_state = 0x5eed1234;
    static frame f;
    static char line[1024];
    int parsed = 0;
    const int count = 150;
    for (int i = 0; i < count; i++) {
        build_frame(f);
        skbuff* skb = ktest_netdev::received_frame(f.b, f.n);
        KT_ASSERT(skb);
        test_keys k;
        bool ok = dissect(skb, &k);
        parsed += ok;
        int n = hex(line, f.b, f.n);
        char a[33], b[33];
        const char* at = "-";
        if (k.control.addr_type == FLOW_DISSECTOR_KEY_IPV4_ADDRS_TYPE) {
            hex(a, (u8*)&k.v4.src, 4);
            hex(b, (u8*)&k.v4.dst, 4);
            at = "4";
        } else if (k.control.addr_type == FLOW_DISSECTOR_KEY_IPV6_ADDRS_TYPE) {
            hex(a, k.v6.src, 16);
            hex(b, k.v6.dst, 16);
            at = "6";
        } else {
            a[0] = b[0] = '-';
            a[1] = b[1] = 0;
        }
        n += snprintf(line + n, sizeof(line) - (size_t)n, " %d %04x %u %s %s %s %u %u", ok, ntohs(k.basic.n_proto),
                      k.basic.ip_proto, at, a, b, ntohs(k.ports.src), ntohs(k.ports.dst));
        // Prints the VLAN id, which the key holds above its low four bits. A missing tag prints
        // 65535, which no 12-bit id can equal.
        const flow_dissector_key_vlan* tags[2] = {&k.vlan, &k.cvlan};
        for (int t = 0; t < 2; t++)
            n += snprintf(line + n, sizeof(line) - (size_t)n, " %u", t < k.nvlans.num_of_vlans ? tags[t]->vlan_tci >> 4 : 0xffffu);
        n += snprintf(line + n, sizeof(line) - (size_t)n, " ");
        bool any = false;
        for (int l = 0; l < 7; l++) {
            // Bit l of used_lses says that ls[l] was filled; the label is its low 20 bits. Labels
            // are joined by commas, and a frame without any prints "-".
            if (!(k.mpls.used_lses & (1u << l))) continue;
            n += snprintf(line + n, sizeof(line) - (size_t)n, "%s%u", any ? "," : "", k.mpls.ls[l] & 0xfffff);
            any = true;
        }
        if (!any) snprintf(line + n, sizeof(line) - (size_t)n, "-");
        ktest_diag("flowkeys %s", line);
        kfree_skb(skb);
    }
    KT_CHECK_EQ(parsed, count);
}

namespace {

// An IPv4/TCP frame with the given addresses and ports, IHL and fragment word.
int tcp4_frame(u8* b, u32 src, u32 dst, u16 sport, u16 dport, u8 ihl = 5, u16 frag = 0x4000) {
    frame f;
    f.n = 0;
    for (int i = 0; i < 12; i++) f.u8_((u8)(0x02 + i));
    f.u16_(ETH_P_IP);
    f.u8_((u8)(0x40 | ihl));
    f.u8_(0);
    f.u16_(40);
    f.u16_(1);
    f.u16_(frag);
    f.u8_(64);
    f.u8_(6);
    f.u16_(0);
    f.u32_(src);
    f.u32_(dst);
    f.u16_(sport);
    f.u16_(dport);
    f.u32_(1);
    f.u32_(0);
    f.u16_(0x5010);
    f.u16_(1000);
    f.u32_(0);
    memcpy(b, f.b, (size_t)f.n);
    return f.n;
}

// Returns 0 when no skb could be made, leaving *l4 untouched; the check that ha is nonzero catches
// this for the first frame.
u32 hash_of(const u8* b, int n, bool* l4 = nullptr) {
    skbuff* skb = ktest_netdev::received_frame(b, n);
    if (!skb) return 0;
    u32 h = __skb_get_hash_net(nullptr, skb);
    if (l4) *l4 = skb->hash_l4;
    kfree_skb(skb);
    return h;
}

}  // namespace

// Both directions of a TCP flow hash alike; a later fragment hashes
// without ports; other flows hash apart.
KTEST(flow_dissector, flow_hash) {
    u8 a[64], b[64];
    int n = tcp4_frame(a, 0x0a000001, 0x0a000002, 40000, 80);
    tcp4_frame(b, 0x0a000002, 0x0a000001, 80, 40000);
    bool l4 = false;
    u32 ha = hash_of(a, n, &l4);
    KT_CHECK(ha != 0);
    KT_CHECK(l4);
    KT_CHECK_EQ(hash_of(b, n), ha);
    tcp4_frame(b, 0x0a000001, 0x0a000002, 40001, 80);
    KT_CHECK(hash_of(b, n) != ha);
    // 0x2010 is MF with offset 16, that is 128 bytes into the datagram, so the bytes where ports
    // would be are payload.
    tcp4_frame(b, 0x0a000001, 0x0a000002, 40000, 80, 5, 0x2010);
    KT_CHECK(hash_of(b, n, &l4) != ha);
    KT_CHECK(!l4);
    skbuff* skb = ktest_netdev::received_frame(b, n);
    KT_ASSERT(skb);
    test_keys k;
    KT_CHECK(dissect(skb, &k));
    KT_CHECK_EQ(k.ports.ports, 0u);
    KT_CHECK_EQ(k.control.flags, (u32)FLOW_DIS_IS_FRAGMENT);
    kfree_skb(skb);
    // b still holds the fragment, so the reverse direction is built again before the symmetric
    // hashes are compared.
    tcp4_frame(b, 0x0a000002, 0x0a000001, 80, 40000);
    skbuff* sa = ktest_netdev::received_frame(a, n);
    skbuff* sb = ktest_netdev::received_frame(b, n);
    KT_ASSERT(sa && sb);
    KT_CHECK_EQ(__skb_get_hash_symmetric_net(nullptr, sa), __skb_get_hash_symmetric_net(nullptr, sb));
    kfree_skb(sa);
    kfree_skb(sb);
}

// The parser's edge cases, frame by frame.
KTEST(flow_dissector, edge_cases) {
    u8 b[256];
    // An IHL of 4 claims a 16-byte header, below the IPv4 minimum of 20.
    int n = tcp4_frame(b, 0x0a000001, 0x0a000002, 1, 2, 4);
    skbuff* skb = ktest_netdev::received_frame(b, n);
    test_keys k;
    KT_CHECK(!dissect(skb, &k));  // IHL 4
    kfree_skb(skb);

    // PPPoE: version/type and code checked.
    struct {
        u8 vt, code;
        bool ok;
    } pppoe[] = {{0x11, 0, true}, {0x12, 0, false}, {0x11, 7, false}};
    for (auto& c : pppoe) {
        frame f;
        f.n = 0;
        f.bytes(12);
        f.u16_(0x8864);
        f.u8_(c.vt);
        f.u8_(c.code);
        f.u16_(5);
        f.u16_(44);
        f.u16_(0x21);
        int ip = f.n;
        tcp4_frame(b, 1, 2, 3, 4);
        // Skips the 14-byte Ethernet header of the helper's frame and takes just the 40 bytes of
        // IPv4 and TCP.
        memcpy(f.b + ip, b + 14, 40);
        f.n += 40;
        skb = ktest_netdev::received_frame(f.b, f.n);
        KT_CHECK_EQ(dissect(skb, &k), c.ok);
        if (c.ok) KT_CHECK(k.pppoe.session_id == htons(5) && k.ports.dst == htons(4));
        kfree_skb(skb);
    }

    // Eight MPLS entries without bottom of stack: seven recorded, success.
    frame f;
    f.n = 0;
    f.bytes(12);
    f.u16_(0x8847);
    // Labels run from 100 to 107. The seven recorded ones set bits 0 to 6, giving 0x7f, and the
    // last of them, ls[6], holds 106.
    for (u32 i = 0; i < 8; i++) f.u32_(((100 + i) << 12) | 64);
    skb = ktest_netdev::received_frame(f.b, f.n);
    KT_CHECK(dissect(skb, &k));
    KT_CHECK_EQ(k.mpls.used_lses, 0x7f);
    KT_CHECK_EQ(k.mpls.ls[6] & 0xfffff, 106u);
    kfree_skb(skb);

    // 16 stacked VLAN tags: the parse stops after 15 headers and still hashes.
    f.n = 0;
    f.bytes(12);
    for (int i = 0; i < 16; i++) {
        f.u16_(ETH_P_8021Q);
        f.u16_((u16)(i + 1));
    }
    f.u16_(ETH_P_IP);
    tcp4_frame(b, 1, 2, 3, 4);
    memcpy(f.b + f.n, b + 14, 40);
    f.n += 40;
    skb = ktest_netdev::received_frame(f.b, f.n);
    KT_CHECK(dissect(skb, &k));
    KT_CHECK_EQ(k.nvlans.num_of_vlans, 15);
    // Address type 0 shows that the parse stopped before the IPv4 header behind the sixteenth tag.
    KT_CHECK_EQ(k.control.addr_type, 0);
    KT_CHECK(__skb_get_hash_net(nullptr, skb) != 0);
    kfree_skb(skb);

    // An accelerated tag is recorded without consuming bytes.
    n = tcp4_frame(b, 0x0a000001, 0x0a000002, 7, 8);
    skb = ktest_netdev::received_frame(b, n);
    // The upper half holds the tag protocol and the lower half the TCI, with priority 3 in its top
    // three bits and id 42. The key orders them differently: the id shifted up by 4 and the
    // priority lowest, so 0x2a3.
    skb->vlan_all = ((u32)ETH_P_8021Q << 16) | (3u << 13) | 42;
    KT_CHECK(dissect(skb, &k));
    KT_CHECK_EQ(k.vlan.vlan_tci, (u16)((42 << 4) | 3));
    KT_CHECK_EQ(k.vlan.vlan_eth_type, ETH_P_IP);
    KT_CHECK(k.ports.src == htons(7) && k.v4.dst == 0x0a000002);
    // 20 bytes of IPv4 and 20 of TCP; the Ethernet header is not counted.
    KT_CHECK_EQ(skb_get_payload_offset(skb), 40u);
    kfree_skb(skb);

    // Protocol 1 is ICMP, which has no ports, so the result is 0.
    KT_CHECK_EQ(skb_flow_get_ports(nullptr, 0, 1, b, n), 0u);
    // Ports 7 and 8 as they lie in the frame. Copying them with memcpy makes the expected value
    // match in either byte order; offset 34 is 14 of Ethernet plus 20 of IPv4.
    const u8 ports[4] = {0, 7, 0, 8};
    u32 want;
    memcpy(&want, ports, 4);
    KT_CHECK_EQ(skb_flow_get_ports(nullptr, 34, 6, b, n), want);
}
