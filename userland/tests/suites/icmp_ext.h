// ICMP errors that carry an extension structure (RFC 4884), built by the
// tests that send them through a raw socket: the quoted datagram padded to
// 128 bytes, then a version-2 structure header and one object.
#pragma once

#include <stdio.h>
#include <string.h>

#include "sockets.h"
#include "utest.h"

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

// A row of the error-extension tests: the switch, the error sent and the
// structure it quotes; the error number and, in the extended error's data
// word, the structure's place (16 bits) and flags (the third byte) due.
struct ext_row {
    const char* name;
    int rfc4884;
    unsigned char type, code;
    ext_kind kind;
    unsigned err;
    unsigned short at;
    unsigned char flags;
};

// Runs the rows on the UDP socket u (its errors queued): the switch set at
// (level, option), send(row) sends the error, the entry read back from the
// error queue with its extended error (of the origin) in the control
// message (rec_level, rec_type); what is read is the payload after the
// quoted UDP header, the 12-byte structure at its place `at`.
template <class Send>
void ext_rows(int u, int level, int option, unsigned rec_level, unsigned rec_type, unsigned char origin,
              unsigned short at, const ext_row* rows, unsigned n, Send send) {
    for (const ext_row* r = rows; r < rows + n; r++) {
        printf("# %s\n", r->name);
        REQUIRE(setsockopt(u, level, option, &r->rfc4884, 4) == 0);
        CHECK(send(*r));
        static unsigned char buf[256];
        alignas(8) unsigned char ctl[256];
        iovec_u iov = {buf, sizeof(buf)};
        long got = -1;
        msghdr_u m{};
        for (int i = 0; i < 100 && got < 0; i++) {
            m = {nullptr, 0, &iov, 1, ctl, sizeof(ctl), 0};
            got = recvmsg(u, &m, 0x2000 | 0x40);  // MSG_ERRQUEUE, MSG_DONTWAIT
            if (got < 0) usleep(1000);
        }
        CHECK(got == (r->kind == ext_kind::none ? 0 : (long)at + 12));
        unsigned char ee[16] = {};  // error, origin, type, code, pad, info, data
        bool found = false;
        each_cmsg(ctl, m.controllen, [&](unsigned l, unsigned t, const unsigned char* d, unsigned len) {
            if (l == rec_level && t == rec_type && len >= 16) {
                memcpy(ee, d, 16);
                found = true;
            }
            return true;
        });
        unsigned err;
        memcpy(&err, ee, 4);
        CHECK(found && err == r->err && ee[4] == origin && ee[5] == r->type && ee[6] == r->code);
        const unsigned char* data = ee + 12;
        unsigned short place = (unsigned short)(data[0] << 8 | data[1]);
        if (place != r->at || data[2] != r->flags)
            printf("# data %02x%02x%02x%02x\n", data[0], data[1], data[2], data[3]);
        CHECK(place == r->at && data[2] == r->flags && data[3] == 0);
        if (r->at) CHECK(buf[r->at] == (r->kind == ext_kind::version_1 ? 0x10 : 0x20));
        int soerr = 0, elen = 4;
        getsockopt(u, 1, 4, &soerr, &elen);  // SO_ERROR: the socket's error read once
    }
    CHECK_ERR(recvfrom(u, nullptr, 0, 0x2000 | 0x40, nullptr, nullptr), EAGAIN);
}

}  // namespace
