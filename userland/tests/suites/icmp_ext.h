// ICMP errors that carry an extension structure (RFC 4884), built by the
// tests that send them through a raw socket: the quoted datagram padded to
// 128 bytes, then a version-2 structure header and one object.
#pragma once

#include <string.h>

namespace {

// The structures the rows send: right, or wrong in one way each.
enum class ext_kind {
    none,          // no structure, the length field 0
    valid,         // version 2, a right checksum, one 8-byte object
    bad_sum,       // the checksum does not verify
    short_object,  // an object length of 2
    long_object,   // an object running past the end
    version_1,     // another version with a short object: left unjudged
};

// The 16-bit Internet checksum of n bytes.
inline unsigned short inet_sum(const unsigned char* b, unsigned n) {
    unsigned s = 0;
    for (unsigned i = 0; i + 1 < n; i += 2) s += (unsigned)(b[i] << 8 | b[i + 1]);
    if (n & 1) s += (unsigned)b[n - 1] << 8;
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return (unsigned short)~s;
}

constexpr unsigned kExtQuoted = 128;  // the quoted datagram's length with a structure

// Pads the quoted datagram at q (n bytes written) with zeros to 128 bytes
// and appends the structure of the kind; the length of it all. With
// ext_kind::none the quoted datagram stays n bytes long.
inline unsigned ext_quote(unsigned char* q, unsigned n, ext_kind kind) {
    if (kind == ext_kind::none) return n;
    memset(q + n, 0, kExtQuoted - n);
    unsigned char* e = q + kExtQuoted;
    const unsigned char ext[12] = {
        (unsigned char)(kind == ext_kind::version_1 ? 0x10 : 0x20), 0, 0, 0,  // header: version, checksum
        0, (unsigned char)(kind == ext_kind::short_object ? 2 : kind == ext_kind::long_object ? 64 : 8), 2, 0x08,
        0, 0, 0, 1,  // an interface index
    };
    memcpy(e, ext, sizeof(ext));
    unsigned short s = inet_sum(e, sizeof(ext));
    if (kind == ext_kind::bad_sum) s ^= 0x0101;
    e[2] = (unsigned char)(s >> 8);
    e[3] = (unsigned char)s;
    return kExtQuoted + sizeof(ext);
}

}  // namespace
