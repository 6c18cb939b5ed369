// Compressed RPL source routes (RFC 6554): the addresses of a header
// written out in full for processing, and compressed again against the
// new destination.
#include <orvex/ipv6_sock.h>
#include <orvex/string.h>

namespace {

// Rewrites a header between its compressed form and one holding n + 1 full 16-byte addresses, n
// being the count before the last. The first n addresses drop one shared prefix length, the high
// half of cmpr, and the last drops its own, the low half; the dropped bytes come from daddr. Both
// directions fill out while still reading in, so the two buffers must not overlap.
const u8* segdata_at(const ipv6_rpl_sr_hdr* h, int i) { return h->segdata + i * (16 - (h->cmpr >> 4)); }
u8* segdata_at(ipv6_rpl_sr_hdr* h, int i) { return h->segdata + i * (16 - (h->cmpr >> 4)); }
in6_addr* full_addr(ipv6_rpl_sr_hdr* h, int i) { return (in6_addr*)h->segdata + i; }
const in6_addr* full_addr(const ipv6_rpl_sr_hdr* h, int i) { return (const in6_addr*)h->segdata + i; }

void addr_expand(in6_addr* out, const in6_addr* daddr, const u8* tail, int pfx) {
    memcpy(out->s6_addr, daddr->s6_addr, (size_t)pfx);
    memcpy(out->s6_addr + pfx, tail, (size_t)(16 - pfx));
}

// The common leading bytes of the destination and an address, at most 15.
int common_prefix(const in6_addr* daddr, const in6_addr* a) {
    // Stopping at 15 keeps the result within four bits and leaves at least one byte to store.
    int k = 0;
    while (k < 15 && daddr->s6_addr[k] == a->s6_addr[k]) k++;
    return k;
}

}  // namespace

extern "C" void ipv6_rpl_expand(ipv6_rpl_sr_hdr* out, const ipv6_rpl_sr_hdr* in, const in6_addr* daddr, int n) {
    out->nexthdr = in->nexthdr;
    out->hdrlen = (u8)(((n + 1) * 16) >> 3);
    out->type = in->type;
    out->segments_left = in->segments_left;
    out->cmpr = 0;
    out->pad = 0;
    out->reserved[0] = out->reserved[1] = 0;
    for (int i = 0; i < n; i++) addr_expand(full_addr(out, i), daddr, segdata_at(in, i), in->cmpr >> 4);
    addr_expand(full_addr(out, n), daddr, segdata_at(in, n), in->cmpr & 15);
}

extern "C" void ipv6_rpl_shrink(ipv6_rpl_sr_hdr* out, const ipv6_rpl_sr_hdr* in, const in6_addr* daddr, int n) {
    int cmpri = 15;
    for (int i = 0; i < n; i++) {
        int k = common_prefix(daddr, full_addr(in, i));
        if (k < cmpri) cmpri = k;
    }
    // With no earlier addresses the starting 15 would stand, though nothing is elided.
    if (!n) cmpri = 0;
    int cmpre = common_prefix(daddr, full_addr(in, n));
    int seglen = n * (16 - cmpri) + (16 - cmpre);
    out->nexthdr = in->nexthdr;
    // Two addresses of 1 byte and a last of 16 make 18 bytes: length 3, padding 6.
    out->hdrlen = (u8)((seglen + 7) >> 3);
    out->type = in->type;
    out->segments_left = in->segments_left;
    out->cmpr = (u8)(cmpri << 4 | cmpre);
    out->pad = (u8)(((8 - (seglen & 7)) & 7) << 4);
    out->reserved[0] = out->reserved[1] = 0;
    // segdata_at steps by the cmpr stored in out, so that field must be set before this.
    for (int i = 0; i < n; i++) memcpy(segdata_at(out, i), full_addr(in, i)->s6_addr + cmpri, (size_t)(16 - cmpri));
    memcpy(segdata_at(out, n), full_addr(in, n)->s6_addr + cmpre, (size_t)(16 - cmpre));
    memset(out->segdata + seglen, 0, (size_t)((8 - (seglen & 7)) & 7));
}
