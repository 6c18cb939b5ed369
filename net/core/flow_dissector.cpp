// The flow dissector: headers from the link layer through VLAN tags,
// PPPoE, MPLS and tunnels down to the transport ports, parsed into the keys
// a caller's dissector asks for; the flow hash over them and the payload
// offset of a packet.
#include <asm/barrier.h>
#include <orvex/bug.h>
#include <orvex/flow_dissector.h>
#include <orvex/init.h>
#include <orvex/netdevice.h>
#include <orvex/random.h>
#include <orvex/siphash.h>
#include <orvex/skbuff.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>

#include "dev_internal.h"

// Walks a packet header by header and stores what it finds in a caller's key struct, at the
// offsets registered for the dissector in use. __skb_flow_dissect drives the walk: a step parses
// at nhoff, advances the shared dissect state and returns whether to go on by EtherType, go on by
// IP protocol or stop. The hash functions zero a flow_keys, dissect into it, put both ends in a
// fixed order and run a keyed SipHash over it. The three dissectors here are filled by
// flow_dissector_init at boot and must be set up before they are used.
flow_dissector flow_hash_dissector;
flow_dissector flow_keys_basic_dissector;
// Asks for addresses and ports but not for VLAN, flow label, TIPC or GRE keys, so those do not
// enter the symmetric hash.
flow_dissector flow_keys_dissector_symmetric;

namespace {

// The two AGAIN values choose the next parser, by proto or by ip_proto. RET_CONTINUE passes only
// from fragment to its callers and does not reach the main loop.
enum ret_kind { RET_OUT_GOOD, RET_OUT_BAD, RET_PROTO_AGAIN, RET_IPPROTO_AGAIN, RET_CONTINUE };

u16 be16(const u8* p) { return (u16)((p[0] << 8) | p[1]); }
u32 be32(const u8* p) { return ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | p[3]; }

// The bytes at offset: in place inside the header area, else copied from
// the buffer; none when they cannot be read.
const u8* header_pointer(const skbuff* skb, int offset, int len, const void* data, int hlen, void* buf) {
    if (offset < 0) return nullptr;
    // hlen counts from data: 20 bytes at offset 14 are used in place when hlen is at least 34. The
    // result may therefore point into the packet or into buf, and is valid only as long as both
    // are.
    if (offset + len <= hlen) return (const u8*)data + offset;
    if (!skb || skb_copy_bits(skb, (int)(skb->data - (const u8*)data) + offset, buf, len) < 0) return nullptr;
    return (const u8*)buf;
}

// Gives null when the dissector did not ask for the key, so callers test the result and skip the
// store.
template <class T>
T* key_of(flow_dissector* fd, int id, void* target) {
    return dissector_uses_key(fd, id) ? (T*)skb_flow_dissector_target(fd, id, target) : nullptr;
}

siphash_key_t hashrnd;
bool hashrnd_ready;
DEFINE_SPINLOCK(hashrnd_lock);

// Creates the hash key on first use. The acquire load pairs with the release store, so a CPU that
// sees the flag set also sees the whole key. The second test under the lock keeps a racing CPU
// from replacing a key already in use.
const siphash_key_t* flow_hash_key() {
    if (!smp_load_acquire(&hashrnd_ready)) {
        spinlock_irqsave_guard g(&hashrnd_lock);
        if (!hashrnd_ready) {
            get_random_bytes(&hashrnd, sizeof(hashrnd));
            smp_store_release(&hashrnd_ready, true);
        }
    }
    return &hashrnd;
}

// The address variants share one place in flow_keys and differ in size. Only the part named by
// addr_type is hashed, so leftovers of a longer outer address, such as IPv6 around IPv4, do not
// change the result. With no address type the hash ends where addrs begins.
size_t flow_keys_hash_length(const flow_keys* k) {
    size_t end = offsetof(flow_keys, addrs);
    switch (k->control.addr_type) {
    case FLOW_DISSECTOR_KEY_IPV4_ADDRS_TYPE: end += sizeof(k->addrs.v4addrs); break;
    case FLOW_DISSECTOR_KEY_IPV6_ADDRS_TYPE: end += sizeof(k->addrs.v6addrs); break;
    case FLOW_DISSECTOR_KEY_TIPC_TYPE: end += sizeof(k->addrs.tipckey); break;
    }
    return end - offsetof(flow_keys, basic);
}

// One direction for both ends of a flow.
void flow_hash_consistentify(flow_keys* k) {
    // Addresses and ports are ordered independently. Addresses 9 to 4 with ports 5000 to 80 become
    // 4, 9 and 80, 5000, which is also what the reply yields. The values are compared as stored,
    // which is enough for a consistent order.
    bool swap_ports = k->ports.dst < k->ports.src;
    if (k->control.addr_type == FLOW_DISSECTOR_KEY_IPV4_ADDRS_TYPE) {
        u32 s = k->addrs.v4addrs.src, d = k->addrs.v4addrs.dst;
        if (d < s) {
            k->addrs.v4addrs.src = d;
            k->addrs.v4addrs.dst = s;
        }
    } else if (k->control.addr_type == FLOW_DISSECTOR_KEY_IPV6_ADDRS_TYPE) {
        if (memcmp(k->addrs.v6addrs.dst, k->addrs.v6addrs.src, 16) < 0) {
            u8 t[16];
            memcpy(t, k->addrs.v6addrs.src, 16);
            memcpy(k->addrs.v6addrs.src, k->addrs.v6addrs.dst, 16);
            memcpy(k->addrs.v6addrs.dst, t, 16);
        }
    }
    if (swap_ports) {
        u16 t = k->ports.src;
        k->ports.src = k->ports.dst;
        k->ports.dst = t;
    }
}

// Reorders the keys in place, so a caller that needs the direction afterwards has to pass a copy.
u32 flow_hash_of(flow_keys* k) {
    flow_hash_consistentify(k);
    u32 h = (u32)siphash_bytes(&k->basic, flow_keys_hash_length(k), flow_hash_key());
    // A result of 0 is turned into 1, so a computed hash is never zero.
    return h ? h : 1;
}

// A flow label counts like ports, because dissection may stop at it before any port is read.
bool flow_keys_have_l4(const flow_keys* k) { return k->ports.ports || k->tags.flow_label; }

// The state of one dissection.
struct dissect {
    // May be null when the caller gave the bytes itself; then nothing beyond hlen can be read.
    const skbuff* skb;
    flow_dissector* fd;
    void* target;
    const void* data;
    // Bytes readable in place from data on. GRE with an inner Ethernet frame lowers it during the
    // walk.
    int hlen;
    unsigned flags;
    flow_dissector_key_control* control;
    // Start of the header to be parsed next; its final value becomes thoff.
    int nhoff;
    u16 proto;  // host-order value of the EtherType
    u8 ip_proto;
    int vlans_seen;  // tag keys filled: 0, 1 (VLAN), 2 (second VLAN)
    // Set once the tag kept in skb->vlan_all has been consumed, so it is not read a second time.
    bool accel_used;
    bool encapsulated;
    int mpls_lse;
    // True when the previous MPLS label was 7, the entropy label indicator.
    bool prev_eli;
};

// When the bytes are copied, the result is buf itself, so a second call with the same buffer
// overwrites what the first returned. Take the needed values out before that.
const u8* hdr(dissect& d, int off, int len, void* buf) { return header_pointer(d.skb, off, len, d.data, d.hlen, buf); }

// Handles one label stack entry per call and returns RET_PROTO_AGAIN for the next one, so each
// entry counts towards the header limit.
ret_kind dissect_mpls(dissect& d) {
    auto* mpls = key_of<flow_dissector_key_mpls>(d.fd, FLOW_DISSECTOR_KEY_MPLS, d.target);
    auto* entropy = key_of<flow_dissector_key_keyid>(d.fd, FLOW_DISSECTOR_KEY_MPLS_ENTROPY, d.target);
    // If neither key is wanted the stack is not walked, and thoff stays at the first label.
    if (!mpls && !entropy) return RET_OUT_GOOD;
    // Seven entries are recorded at most; a deeper stack ends the walk without an error.
    if (d.mpls_lse >= 7) return RET_OUT_GOOD;
    u8 buf[4];
    const u8* h = hdr(d, d.nhoff, 4, buf);
    if (!h) return RET_OUT_BAD;
    u32 e = be32(h);
    u32 label = e >> 12;
    if (mpls) {
        // Repacks the entry as TTL, bottom bit, traffic class and label from the top down. Entry
        // 0x00010140, label 16 with the bottom bit set and TTL 64, becomes 0x40800010.
        mpls->ls[d.mpls_lse] = ((e & 0xff) << 24) | (((e >> 8) & 1) << 23) | (((e >> 9) & 7) << 20) | label;
        mpls->used_lses |= (u8)(1u << d.mpls_lse);
    }
    // Has to come before prev_eli is updated: the entropy label is the entry after the indicator,
    // not the indicator itself.
    if (entropy && d.prev_eli) entropy->keyid = e & 0xfffff000u;
    d.prev_eli = label == 7;
    d.mpls_lse++;
    d.nhoff += 4;
    // Bit 0x100 marks the bottom of the stack. What follows has no type field, so parsing ends
    // there.
    return (e & 0x100) ? RET_OUT_GOOD : RET_PROTO_AGAIN;
}

// The first tag fills the VLAN key and the second the CVLAN key. Further tags are counted and
// stepped over, but not stored.
void record_vlan(dissect& d, u16 tpid, u16 tci, u16 eth_type) {
    int id = d.vlans_seen == 0 ? FLOW_DISSECTOR_KEY_VLAN : FLOW_DISSECTOR_KEY_CVLAN;
    d.vlans_seen++;
    if (d.vlans_seen > 2) return;
    if (auto* v = key_of<flow_dissector_key_vlan>(d.fd, id, d.target)) {
        v->vlan_tci = (u16)(((tci & 0x0fff) << 4) | (tci >> 13));
        v->vlan_tpid = tpid;
        v->vlan_eth_type = eth_type;
    }
}

ret_kind dissect_link(dissect& d) {
    u8 buf[40];
    switch (d.proto) {
    case ETH_P_8021Q:
    case ETH_P_8021AD: {
        u16 tpid = d.proto, tci, inner;
        // The outermost tag may sit in skb->vlan_all instead of the packet bytes. In that case
        // nhoff stays put and the next protocol comes from skb->proto; the other branch reads the
        // 4 tag bytes and steps over them.
        if (!d.vlans_seen && !d.accel_used && d.skb && d.skb->vlan_all && (d.skb->vlan_all >> 16) == tpid) {
            d.accel_used = true;
            tci = (u16)d.skb->vlan_all;
            inner = ntohs(d.skb->proto);
        } else {
            const u8* h = hdr(d, d.nhoff, 4, buf);
            if (!h) return RET_OUT_BAD;
            tci = be16(h);
            inner = be16(h + 2);
            d.nhoff += 4;
        }
        // Counts tags of the outer packet only, including those beyond the two that record_vlan
        // stores.
        if (!d.encapsulated)
            if (auto* n = key_of<flow_dissector_key_num_of_vlans>(d.fd, FLOW_DISSECTOR_KEY_NUM_OF_VLANS, d.target))
                n->num_of_vlans++;
        record_vlan(d, tpid, tci, inner);
        d.proto = inner;
        return RET_PROTO_AGAIN;
    }
    case 0x8864: {  // PPPoE session
        const u8* h = hdr(d, d.nhoff, 8, buf);
        // The 8 bytes are the 6-byte PPPoE header and the 2-byte PPP protocol. Version and type
        // must both be 1, and code 0 marks session data.
        if (!h || h[0] != 0x11 || h[1] != 0) return RET_OUT_BAD;
        u16 ppp = be16(h + 6);
        u16 next;
        switch (ppp) {
        case 0x21: next = ETH_P_IP; break;
        case 0x57: next = ETH_P_IPV6; break;
        case 0x281: next = 0x8847; break;
        case 0x283: next = 0x8848; break;
        default:
            // A PPP protocol number has an even high byte and an odd low byte. 0xc021 passes, so
            // its keys are stored and the walk ends well with nhoff unmoved; 0x0022 fails.
            if ((ppp & 0x0101) == 1) {
                next = 0;
                break;
            }
            return RET_OUT_BAD;
        }
        if (auto* k = key_of<flow_dissector_key_pppoe>(d.fd, FLOW_DISSECTOR_KEY_PPPOE, d.target)) {
            k->session_id = htons(be16(h + 2));
            k->ppp_proto = htons(ppp);
            k->type = htons(0x8864);
        }
        if (!next) return RET_OUT_GOOD;
        d.nhoff += 8;
        d.proto = next;
        return RET_PROTO_AGAIN;
    }
    case 0x8847:
    case 0x8848:
        return dissect_mpls(d);
    case ETH_P_ARP:
    case 0x8035: {
        auto* k = key_of<flow_dissector_key_arp>(d.fd, FLOW_DISSECTOR_KEY_ARP, d.target);
        // The contents are checked only when the key is wanted; otherwise even an odd ARP packet
        // ends the walk well.
        if (!k) return RET_OUT_GOOD;
        const u8* h = hdr(d, d.nhoff, 28, buf);
        // Only Ethernet with IPv4 and the operations request and reply are accepted, since the
        // fixed offsets below hold for 6-byte and 4-byte addresses alone.
        if (!h || be16(h) != 1 || be16(h + 2) != ETH_P_IP || h[4] != 6 || h[5] != 4 ||
            (be16(h + 6) != 1 && be16(h + 6) != 2))
            return RET_OUT_BAD;
        memcpy(&k->sip, h + 14, 4);
        memcpy(&k->tip, h + 24, 4);
        k->op = (u8)be16(h + 6);
        memcpy(k->sha, h + 8, 6);
        memcpy(k->tha, h + 18, 6);
        return RET_OUT_GOOD;
    }
    case 0x88CA: {  // TIPC
        const u8* h = hdr(d, d.nhoff, 16, buf);
        if (!h) return RET_OUT_BAD;
        if (auto* k = key_of<flow_dissector_key_tipc>(d.fd, FLOW_DISSECTOR_KEY_TIPC, d.target)) {
            // Messages with all four mask bits set get a fresh random key, so their hash differs
            // from packet to packet. Others use the word at offset 12, which keeps a flow
            // together.
            if ((be32(h) & 0x0E080000u) == 0x0E080000u)
                k->key = get_random_u32();
            else
                memcpy(&k->key, h + 12, 4);
            d.control->addr_type = FLOW_DISSECTOR_KEY_TIPC_TYPE;
        }
        return RET_OUT_GOOD;
    }
    case 0x8906:  // FCoE
        // Compares with the header area only, so a header that lies partly in paged data counts as
        // too short.
        if (d.hlen - d.nhoff < 38) return RET_OUT_BAD;
        d.nhoff += 38;
        return RET_OUT_GOOD;
    case 0x892F:
    case 0x88FB: {  // HSR and PRP tags
        const u8* h = hdr(d, d.nhoff, 6, buf);
        if (!h) return RET_OUT_BAD;
        // The EtherType of what follows is in the last two of the 6 tag bytes, so the walk goes on
        // as if the tag were not there.
        d.proto = be16(h + 4);
        d.nhoff += 6;
        return RET_PROTO_AGAIN;
    }
    case 0x88F7:  // PTP
        if (!hdr(d, d.nhoff, 34, buf)) return RET_OUT_BAD;
        d.nhoff += 34;
        return RET_OUT_GOOD;
    case 0x4305: {  // mesh-routing unicast encapsulation
        const u8* h = hdr(d, d.nhoff, 24, buf);
        if (!h || h[0] != 0x40 || h[1] != 0x0F) return RET_OUT_BAD;
        // The flag is set before the stop test, so a caller that stops here still learns that the
        // packet is encapsulated.
        d.control->flags |= FLOW_DIS_ENCAPSULATION;
        if (d.flags & FLOW_DISSECTOR_F_STOP_AT_ENCAP) return RET_OUT_GOOD;
        d.proto = be16(h + 22);
        d.nhoff += 24;
        d.encapsulated = true;
        return RET_PROTO_AGAIN;
    }
    case 0x8902: {  // CFM
        auto* k = key_of<flow_dissector_key_cfm>(d.fd, FLOW_DISSECTOR_KEY_CFM, d.target);
        if (!k) return RET_OUT_GOOD;
        const u8* h = hdr(d, d.nhoff, 2, buf);
        if (!h) return RET_OUT_BAD;
        k->mdl_ver = h[0];
        k->opcode = h[1];
        return RET_OUT_GOOD;
    }
    }
    // An EtherType with no case above makes the dissection fail, although the keys gathered so far
    // stay in the target.
    return RET_OUT_BAD;
}

// A fragment: the first is parsed on only with flag 0x1.
ret_kind fragment(dissect& d, bool first) {
    // The flag stays set for the rest of the walk, so ports are not read even when a first
    // fragment is parsed on.
    d.control->flags |= FLOW_DIS_IS_FRAGMENT;
    if (!first) return RET_OUT_GOOD;
    d.control->flags |= FLOW_DIS_FIRST_FRAG;
    return (d.flags & FLOW_DISSECTOR_F_PARSE_1ST_FRAG) ? RET_CONTINUE : RET_OUT_GOOD;
}

ret_kind dissect_ipv4(dissect& d) {
    u8 buf[20];
    const u8* h = hdr(d, d.nhoff, 20, buf);
    // The header length counts 4-byte words; fewer than 5 would be shorter than the fixed 20
    // bytes.
    if (!h || (h[0] & 0xf) < 5) return RET_OUT_BAD;
    int ihl = (h[0] & 0xf) * 4;
    d.ip_proto = h[9];
    if (auto* a = key_of<flow_dissector_key_ipv4_addrs>(d.fd, FLOW_DISSECTOR_KEY_IPV4_ADDRS, d.target)) {
        memcpy(&a->src, h + 12, 4);
        memcpy(&a->dst, h + 16, 4);
        d.control->addr_type = FLOW_DISSECTOR_KEY_IPV4_ADDRS_TYPE;
    }
    if (auto* ip = key_of<flow_dissector_key_ip>(d.fd, FLOW_DISSECTOR_KEY_IP, d.target)) {
        ip->tos = h[1];
        ip->ttl = h[8];
    }
    // Advanced before the fragment test, so thoff points behind the IP header and its options for
    // fragments too.
    d.nhoff += ihl;
    u16 frag = be16(h + 6);
    // Covers the more-fragments bit and the 13-bit offset but not don't-fragment: 0x4000 is a
    // whole packet, 0x2000 a first fragment and 0x00b9 a later one at byte 185 * 8 = 1480.
    if (frag & 0x3fff) {
        ret_kind r = fragment(d, !(frag & 0x1fff));
        if (r != RET_CONTINUE) return r;
    }
    return RET_IPPROTO_AGAIN;
}

ret_kind dissect_ipv6(dissect& d) {
    u8 buf[40];
    const u8* h = hdr(d, d.nhoff, 40, buf);
    if (!h) return RET_OUT_BAD;
    d.ip_proto = h[6];
    if (auto* a = key_of<flow_dissector_key_ipv6_addrs>(d.fd, FLOW_DISSECTOR_KEY_IPV6_ADDRS, d.target)) {
        memcpy(a->src, h + 8, 16);
        memcpy(a->dst, h + 24, 16);
        d.control->addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS_TYPE;
    }
    u32 label = be32(h) & 0xfffff;
    if (auto* ip = key_of<flow_dissector_key_ip>(d.fd, FLOW_DISSECTOR_KEY_IP, d.target)) {
        // The traffic class straddles the first two bytes: 0x6b80 shifted right by 4 is 0x6b8, and
        // the cast leaves 0xb8.
        ip->tos = (u8)(be16(h) >> 4);
        ip->ttl = h[7];
    }
    d.nhoff += 40;
    if (label) {
        if (auto* t = key_of<flow_dissector_key_tags>(d.fd, FLOW_DISSECTOR_KEY_FLOW_LABEL, d.target))
            t->flow_label = label;
        // The stop applies even if the label key was not asked for, as with the symmetric
        // dissector. Ports then stay unread and ip_proto is the first next-header value.
        if (d.flags & FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL) return RET_OUT_GOOD;
    }
    return RET_IPPROTO_AGAIN;
}

ret_kind dissect_gre(dissect& d) {
    // Unlike the stop at encapsulation further down, this one leaves FLOW_DIS_ENCAPSULATION unset.
    if (d.flags & FLOW_DISSECTOR_F_STOP_BEFORE_ENCAP) return RET_OUT_GOOD;
    u8 buf[16];
    const u8* h = hdr(d, d.nhoff, 4, buf);
    if (!h) return RET_OUT_BAD;
    // Copied out at once, because the key read below reuses buf.
    u16 gflags = be16(h), proto = be16(h + 2);
    int version = gflags & 7;
    // Source routing and versions above 1 are not parsed; the walk ends well with nhoff at the GRE
    // header.
    if ((gflags & 0x4000) || version > 1) return RET_OUT_GOOD;
    bool pptp = version == 1;
    // Version 1 is the PPTP form, which must carry PPP and has to have the key field.
    if (pptp && (proto != 0x880B || !(gflags & 0x2000))) return RET_OUT_GOOD;
    d.control->flags |= FLOW_DIS_ENCAPSULATION;
    if (d.flags & FLOW_DISSECTOR_F_STOP_AT_ENCAP) return RET_OUT_GOOD;
    // Each optional field adds 4 bytes in a fixed order. Flags 0xA000, checksum and key, put the
    // key at offset 8 and the payload at 12.
    int off = 4;
    if (gflags & 0x8000) off += 4;
    if (gflags & 0x2000) {
        const u8* k = hdr(d, d.nhoff + off, 4, buf);
        if (!k) return RET_OUT_BAD;
        if (auto* key = key_of<flow_dissector_key_keyid>(d.fd, FLOW_DISSECTOR_KEY_GRE_KEYID, d.target)) {
            u32 v;
            memcpy(&v, k, 4);
            // In PPTP the first half of the key is the payload length, which varies by packet.
            // Only the call ID in the second half is kept, so packets of one call share a key.
            key->keyid = pptp ? (v & (kHostBigEndian ? 0xffffu : 0xffff0000u)) : v;
        }
        off += 4;
    }
    if (gflags & 0x1000) off += 4;
    if (pptp && (gflags & 0x0080)) off += 4;
    d.nhoff += off;
    d.encapsulated = true;
    if (pptp) {
        const u8* ppp = hdr(d, d.nhoff, 4, buf);
        if (!ppp) return RET_OUT_BAD;
        u16 pp;
        // The address and control bytes ff 03 may be left out, so the PPP protocol is at offset 2
        // or 0 and the header takes 4 or 2 bytes.
        if (ppp[0] == 0xff && ppp[1] == 0x03) {
            pp = be16(ppp + 2);
            d.nhoff += 4;
        } else {
            pp = be16(ppp);
            d.nhoff += 2;
        }
        if (pp == 0x21)
            d.proto = ETH_P_IP;
        else if (pp == 0x57)
            d.proto = ETH_P_IPV6;
        else
            return RET_OUT_GOOD;
        return RET_PROTO_AGAIN;
    }
    if (proto == 0x6558) {
        const u8* eth = hdr(d, d.nhoff, 14, buf);
        if (!eth) return RET_OUT_BAD;
        d.proto = be16(eth + 12);
        // Without a buffer there is nothing to copy from, so the given bytes stay usable in place.
        // The type is read before this, while the old bound still holds.
        if (d.skb) d.hlen = d.nhoff;  // later headers are copied
        d.nhoff += 14;
        return RET_PROTO_AGAIN;
    }
    d.proto = proto;
    return RET_PROTO_AGAIN;
}

// Extension headers, tunnels and MPLS send the walk on. Transport protocols break out of the
// switch to the port code at the end, also when their own key is unwanted or unreadable.
ret_kind dissect_ip_proto(dissect& d) {
    u8 buf[16];
    switch (d.ip_proto) {
    case 0:
    case 43:
    case 60: {
        // These numbers are extension headers only under IPv6; under IPv4 they are treated as a
        // final protocol.
        if (d.proto != ETH_P_IPV6) break;
        const u8* h = hdr(d, d.nhoff, 2, buf);
        if (!h) return RET_OUT_BAD;
        d.ip_proto = h[0];
        // The length byte leaves out the first 8 bytes: 0 means 8 bytes and 2 means 24.
        d.nhoff += (h[1] + 1) * 8;
        return RET_IPPROTO_AGAIN;
    }
    case 44: {
        if (d.proto != ETH_P_IPV6) break;
        const u8* h = hdr(d, d.nhoff, 8, buf);
        if (!h) return RET_OUT_BAD;
        d.ip_proto = h[0];
        d.nhoff += 8;
        // The upper 13 bits hold the fragment offset; zero means the first fragment.
        ret_kind r = fragment(d, !(be16(h + 2) & 0xfff8));
        if (r != RET_CONTINUE) return r;
        return RET_IPPROTO_AGAIN;
    }
    case 4:
    case 41:
        if (d.flags & FLOW_DISSECTOR_F_STOP_BEFORE_ENCAP) return RET_OUT_GOOD;
        // Set before the stop test, so a caller that stops at the tunnel gets the inner protocol
        // as n_proto.
        d.proto = d.ip_proto == 4 ? ETH_P_IP : ETH_P_IPV6;
        d.control->flags |= FLOW_DIS_ENCAPSULATION;
        if (d.flags & FLOW_DISSECTOR_F_STOP_AT_ENCAP) return RET_OUT_GOOD;
        d.encapsulated = true;
        return RET_PROTO_AGAIN;
    case 137:
        // MPLS directly over IP goes on through the EtherType path, with nhoff already at the
        // first label.
        d.proto = 0x8847;
        return RET_PROTO_AGAIN;
    case 47:
        return dissect_gre(d);
    case 6: {
        auto* k = key_of<flow_dissector_key_tcp>(d.fd, FLOW_DISSECTOR_KEY_TCP, d.target);
        if (!k) break;
        const u8* h = hdr(d, d.nhoff, 20, buf);
        if (!h) break;
        // Keeps the 12 bits after the data offset, in network order. A header claiming fewer than
        // 5 words leaves the key untouched.
        if ((h[12] >> 4) >= 5) k->flags = htons((u16)(be16(h + 12) & 0x0fff));
        break;
    }
    case 115: {
        auto* k = key_of<flow_dissector_key_l2tpv3>(d.fd, FLOW_DISSECTOR_KEY_L2TPV3, d.target);
        if (!k) break;
        const u8* h = hdr(d, d.nhoff, 4, buf);
        if (h) memcpy(&k->session_id, h, 4);
        break;
    }
    case 1:
    case 58:
        if (auto* k = key_of<flow_dissector_key_icmp>(d.fd, FLOW_DISSECTOR_KEY_ICMP, d.target))
            skb_flow_get_icmp_tci(d.skb, k, d.data, d.nhoff, d.hlen);
        break;
    case 50:
    case 51: {
        auto* k = key_of<flow_dissector_key_ipsec>(d.fd, FLOW_DISSECTOR_KEY_IPSEC, d.target);
        if (!k) break;
        const u8* h = hdr(d, d.nhoff, d.ip_proto == 50 ? 8 : 12, buf);
        // The SPI opens an ESP header but follows 4 other bytes in AH.
        if (h) memcpy(&k->spi, h + (d.ip_proto == 50 ? 0 : 4), 4);
        break;
    }
    }
    // A later fragment has payload where the ports would be, and reading ports only from the first
    // would give one datagram two different flows.
    if (!(d.control->flags & FLOW_DIS_IS_FRAGMENT)) {
        auto* ports = key_of<flow_dissector_key_ports>(d.fd, FLOW_DISSECTOR_KEY_PORTS, d.target);
        auto* range = key_of<flow_dissector_key_ports>(d.fd, FLOW_DISSECTOR_KEY_PORTS_RANGE, d.target);
        if (ports || range) {
            // Both keys get the same four bytes in packet order; 0 stands for no ports.
            u32 p = skb_flow_get_ports(d.skb, d.nhoff, d.ip_proto, d.data, d.hlen);
            if (ports) memcpy(&ports->ports, &p, 4);
            if (range) memcpy(&range->ports, &p, 4);
        }
    }
    return RET_OUT_GOOD;
}

}  // namespace

extern "C" {

// Turns a key table into a bitmap and an offset per key. A bad table halts at once instead of
// corrupting targets later.
void skb_flow_dissector_init(flow_dissector* fd, const flow_dissector_key* keys, unsigned int count) {
    memset(fd, 0, sizeof(*fd));
    for (unsigned i = 0; i < count; i++) {
        BUG_ON(keys[i].offset > 0xffff);
        // A key listed twice would silently lose its first offset.
        BUG_ON(dissector_uses_key(fd, keys[i].key_id));
        fd->used_keys |= 1ull << keys[i].key_id;
        fd->offset[keys[i].key_id] = (u16)keys[i].offset;
    }
    // __skb_flow_dissect writes the control and basic keys without testing for them, so each
    // dissector has to have both.
    BUG_ON(!dissector_uses_key(fd, FLOW_DISSECTOR_KEY_CONTROL));
    BUG_ON(!dissector_uses_key(fd, FLOW_DISSECTOR_KEY_BASIC));
}

bool __skb_flow_dissect(const net*, const skbuff* skb, flow_dissector* fd, void* target, const void* data,
                        u16 proto, int net_off, int hlen, unsigned int flags) {
    // The caller must zero the target first: control flags and the MPLS entry mask are only ORed
    // in, and keys of absent headers are not written.
    dissect d{};
    d.skb = skb;
    d.fd = fd;
    d.target = target;
    d.flags = flags;
    // Without data, proto, net_off and hlen are ignored and taken from the buffer. With data, skb
    // may be null.
    if (!data) {
        if (!skb) return false;
        data = skb->data;
        // A tag held beside the packet is the outermost header, so the walk starts with its
        // protocol and dissect_link takes it from vlan_all.
        proto = skb->vlan_all ? htons((u16)(skb->vlan_all >> 16)) : skb->proto;
        net_off = (int)(skb_network_header(skb) - skb->data);
        hlen = (int)skb_headlen(skb);
    }
    d.data = data;
    d.hlen = hlen;
    d.nhoff = net_off;
    d.proto = ntohs(proto);
    d.control = (flow_dissector_key_control*)skb_flow_dissector_target(fd, FLOW_DISSECTOR_KEY_CONTROL, target);
    auto* basic = (flow_dissector_key_basic*)skb_flow_dissector_target(fd, FLOW_DISSECTOR_KEY_BASIC, target);
    if (auto* eth = key_of<flow_dissector_key_eth_addrs>(fd, FLOW_DISSECTOR_KEY_ETH_ADDRS, target)) {
        // The addresses come from the buffer's link-layer header, not from data, and are zeroed if
        // that header is missing or not Ethernet.
        if (skb && skb->dev && skb->dev->type == ARPHRD_ETHER && skb->mac_offset != 0xffff)
            memcpy(eth, skb_mac_header(skb), sizeof(*eth));
        else
            memset(eth, 0, sizeof(*eth));
    }
    if (auto* n = key_of<flow_dissector_key_num_of_vlans>(fd, FLOW_DISSECTOR_KEY_NUM_OF_VLANS, target))
        n->num_of_vlans = 0;
    int num_hdrs = 0;
    bool ok = true;
    ret_kind r = RET_PROTO_AGAIN;
    for (;;) {
        if (r == RET_PROTO_AGAIN) {
            // Bounds the work for nested tunnels, tags and extension headers. Reaching the limit
            // ends the loop with ok still true and the keys found so far.
            if (++num_hdrs > MAX_FLOW_DISSECT_HDRS) break;
            if (d.proto == ETH_P_IP)
                r = dissect_ipv4(d);
            else if (d.proto == ETH_P_IPV6)
                r = dissect_ipv6(d);
            else
                r = dissect_link(d);
        } else if (r == RET_IPPROTO_AGAIN) {
            if (++num_hdrs > MAX_FLOW_DISSECT_HDRS) break;
            r = dissect_ip_proto(d);
        } else {
            ok = r == RET_OUT_GOOD;
            break;
        }
    }
    int limit = skb ? (int)skb->len : hlen;
    // A header may claim more than the packet holds: a 60-byte IPv4 header in a 40-byte packet
    // takes nhoff to 60, and thoff is cut to 40. This and the basic key are written on failure
    // too.
    d.control->thoff = (u16)(d.nhoff < limit ? d.nhoff : limit);
    basic->n_proto = htons(d.proto);
    basic->ip_proto = d.ip_proto;
    return ok;
}

// Returns the four bytes as they lie in the packet, or 0 for protocols without ports and for
// unreadable bytes.
u32 skb_flow_get_ports(const skbuff* skb, int thoff, u8 ip_proto, const void* data, int hlen) {
    int off;
    switch (ip_proto) {
    // 50 is ESP, whose SPI stands in for the ports. AH, 51, has its SPI 4 bytes further on.
    case 6: case 17: case 33: case 50: case 132: case 136: off = 0; break;
    case 51: off = 4; break;
    default: return 0;
    }
    if (!data) {
        if (!skb) return 0;
        data = skb->data;
        hlen = (int)skb_headlen(skb);
    }
    u8 buf[4];
    const u8* p = header_pointer(skb, thoff + off, 4, data, hlen, buf);
    if (!p) return 0;
    u32 v;
    memcpy(&v, p, 4);
    return v;
}

void skb_flow_get_icmp_tci(const skbuff* skb, flow_dissector_key_icmp* key_icmp, const void* data, int thoff,
                           int hlen) {
    u8 buf[8];
    const u8* h = header_pointer(skb, thoff, 8, data, hlen, buf);
    // A message cut short after type and code still yields those two.
    if (!h) h = header_pointer(skb, thoff, 2, data, hlen, buf);
    if (!h) return;
    key_icmp->type = h[0];
    key_icmp->code = h[1];
    key_icmp->id = 0;
    u8 t = h[0];
    // Only echo and timestamp messages, and the ICMPv6 echo pair 128 and 129, carry an identifier
    // at offset 4. The type was saved first because this read may overwrite buf.
    if (t == 8 || t == 0 || t == 13 || t == 14 || t == 128 || t == 129) {
        const u8* idp = header_pointer(skb, thoff + 4, 2, data, hlen, buf);
        if (idp) {
            u16 id;
            memcpy(&id, idp, 2);
            // A real identifier of 0 is stored as 1, so 0 keeps meaning none.
            key_icmp->id = id ? id : htons(1);
        }
    }
}

u32 flow_keys_hash(const flow_keys* keys) {
    // Hashing reorders the two ends, so it works on a copy and the caller's keys keep their
    // direction.
    flow_keys k = *keys;
    return flow_hash_of(&k);
}

u32 __skb_get_hash_net(const net* ns, skbuff* skb) {
    flow_keys keys;
    // The hash runs over raw bytes, so fields that no header fills and any padding must be zero
    // for equal flows to match.
    memset(&keys, 0, sizeof(keys));
    // The result is not checked: a packet that parses only in part is hashed over the keys found.
    // The zeros are ignored because data is null.
    __skb_flow_dissect(ns, skb, &flow_hash_dissector, &keys, nullptr, 0, 0, 0, FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL);
    skb->hash = flow_hash_of(&keys);
    skb->hash_sw = 1;
    skb->hash_l4 = flow_keys_have_l4(&keys);
    return skb->hash;
}

// Leaves the buffer's stored hash alone, unlike __skb_get_hash_net, and only returns the value.
u32 __skb_get_hash_symmetric_net(const net* ns, const skbuff* skb) {
    flow_keys keys;
    memset(&keys, 0, sizeof(keys));
    __skb_flow_dissect(ns, skb, &flow_keys_dissector_symmetric, &keys, nullptr, 0, 0, 0,
                       FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL);
    return flow_hash_of(&keys);
}

// Builds the keys from a flow description instead of a packet. They stay with the caller in source
// and destination order, since flow_keys_hash reorders only its copy.
u32 flow_hash_from_ipv6_flow(const flow_ipv6* fl6, flow_keys* keys) {
    memset(keys, 0, sizeof(*keys));
    memcpy(keys->addrs.v6addrs.src, fl6->saddr, 16);
    memcpy(keys->addrs.v6addrs.dst, fl6->daddr, 16);
    keys->control.addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS_TYPE;
    keys->ports.src = fl6->sport;
    keys->ports.dst = fl6->dport;
    keys->tags.flow_label = fl6->flowlabel & 0xfffff;
    keys->basic.ip_proto = fl6->proto;
    return flow_keys_hash(keys);
}

u32 flow_get_u32_src(const flow_keys* keys) {
    if (keys->control.addr_type == FLOW_DISSECTOR_KEY_IPV4_ADDRS_TYPE) return keys->addrs.v4addrs.src;
    if (keys->control.addr_type == FLOW_DISSECTOR_KEY_IPV6_ADDRS_TYPE) {
        u32 w[4];
        memcpy(w, keys->addrs.v6addrs.src, 16);
        // Folds all 128 bits into 32, so a difference in a single address word changes the result.
        // Types other than IPv4 and IPv6 give 0.
        return w[0] ^ w[1] ^ w[2] ^ w[3];
    }
    return 0;
}

u32 flow_get_u32_dst(const flow_keys* keys) {
    if (keys->control.addr_type == FLOW_DISSECTOR_KEY_IPV4_ADDRS_TYPE) return keys->addrs.v4addrs.dst;
    if (keys->control.addr_type == FLOW_DISSECTOR_KEY_IPV6_ADDRS_TYPE) {
        u32 w[4];
        memcpy(w, keys->addrs.v6addrs.dst, 16);
        return w[0] ^ w[1] ^ w[2] ^ w[3];
    }
    return 0;
}

}  // extern "C"

// The payload offset behind the transport header of already dissected
// keys; the TCP data offset is read from the buffer or the given bytes.
u32 flow_keys_payload_offset(const skbuff* skb, const void* data, int hlen, const flow_keys_basic* keys) {
    u32 off = keys->control.thoff;
    // A fragment may have no transport header, so the payload starts right behind the IP headers.
    if (keys->control.flags & FLOW_DIS_IS_FRAGMENT) return off;
    switch (keys->basic.ip_proto) {
    case 6: {
        u8 b;
        const u8* p = header_pointer(skb, (int)off + 12, 1, data, hlen, &b);
        // The data offset could not be read, so the minimum TCP header is assumed.
        if (!p) return off + 20;
        u32 doff = (u32)(*p >> 4) * 4;
        // A byte of 0x80 gives 8 * 4 = 32; a byte of 0x30 gives 12, which is raised to the minimum
        // of 20.
        return off + (doff < 20 ? 20 : doff);
    }
    case 17: case 136: case 1: case 58: case 2: return off + 8;
    case 33: case 132: return off + 12;
    }
    // Other protocols have no header length known here, so the offset of the transport header
    // itself is returned.
    return off;
}

u32 skb_get_payload_offset(const skbuff* skb) {
    flow_keys_basic keys;
    memset(&keys, 0, sizeof(keys));
    // A failed dissection gives 0, the same as a payload at the very start. With no flags set,
    // tunnels are followed and the result refers to the innermost headers reached.
    if (!__skb_flow_dissect(nullptr, skb, &flow_keys_basic_dissector, &keys, nullptr, 0, 0, 0, 0)) return 0;
    return flow_keys_payload_offset(skb, skb->data, (int)skb_headlen(skb), &keys);
}

namespace {

int flow_dissector_init() {
    // The IPv4, IPv6 and TIPC keys share the addrs offset on purpose: addr_type tells which one
    // was written last, and an inner header replaces the outer addresses.
    static const flow_dissector_key hash_keys[] = {
        {FLOW_DISSECTOR_KEY_CONTROL, offsetof(flow_keys, control)},
        {FLOW_DISSECTOR_KEY_BASIC, offsetof(flow_keys, basic)},
        {FLOW_DISSECTOR_KEY_IPV4_ADDRS, offsetof(flow_keys, addrs)},
        {FLOW_DISSECTOR_KEY_IPV6_ADDRS, offsetof(flow_keys, addrs)},
        {FLOW_DISSECTOR_KEY_TIPC, offsetof(flow_keys, addrs)},
        {FLOW_DISSECTOR_KEY_PORTS, offsetof(flow_keys, ports)},
        {FLOW_DISSECTOR_KEY_VLAN, offsetof(flow_keys, vlan)},
        {FLOW_DISSECTOR_KEY_FLOW_LABEL, offsetof(flow_keys, tags)},
        {FLOW_DISSECTOR_KEY_GRE_KEYID, offsetof(flow_keys, keyid)},
    };
    static const flow_dissector_key symmetric_keys[] = {
        {FLOW_DISSECTOR_KEY_CONTROL, offsetof(flow_keys, control)},
        {FLOW_DISSECTOR_KEY_BASIC, offsetof(flow_keys, basic)},
        {FLOW_DISSECTOR_KEY_IPV4_ADDRS, offsetof(flow_keys, addrs)},
        {FLOW_DISSECTOR_KEY_IPV6_ADDRS, offsetof(flow_keys, addrs)},
        {FLOW_DISSECTOR_KEY_PORTS, offsetof(flow_keys, ports)},
    };
    // Enough for the payload offset, which needs just thoff, the flags and the IP protocol.
    static const flow_dissector_key basic_keys[] = {
        {FLOW_DISSECTOR_KEY_CONTROL, offsetof(flow_keys, control)},
        {FLOW_DISSECTOR_KEY_BASIC, offsetof(flow_keys, basic)},
    };
    skb_flow_dissector_init(&flow_hash_dissector, hash_keys, sizeof(hash_keys) / sizeof(hash_keys[0]));
    skb_flow_dissector_init(&flow_keys_dissector_symmetric, symmetric_keys,
                            sizeof(symmetric_keys) / sizeof(symmetric_keys[0]));
    skb_flow_dissector_init(&flow_keys_basic_dissector, basic_keys, sizeof(basic_keys) / sizeof(basic_keys[0]));
    return 0;
}
// Runs early in boot. Before that the dissectors are all zero and have no keys registered, not
// even the two that each dissection writes.
core_initcall(flow_dissector_init);

}  // namespace
