// A capture of link-layer frames as the host's judges read it: frames go
// into a pcap (link type 1) that is printed on the console in base64
// between "# PCAP-BEGIN name length crc32" and "# PCAP-END name", with one
// "# PCAP-STATUS name index status" line per frame for its auxiliary
// status; a compressed form names itself after the CRC-32 ("lz4").
// capture_buffer<bytes, frames> holds larger captures.
#pragma once

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "sockets.h"

template <unsigned Capacity, unsigned MaxFrames>
struct capture_buffer {
    unsigned char data[Capacity];
    unsigned len = 0;
    unsigned status[MaxFrames];
    unsigned frames = 0;

    void put32(unsigned v) {
        memcpy(data + len, &v, 4);  // big-endian, as the magic number says
        len += 4;
    }
    capture_buffer() { reset(); }
    // Empty again: the file header alone.
    void reset() {
        len = 0;
        frames = 0;
        put32(0xA1B2C3D4u);
        unsigned short ver[2] = {2, 4};
        memcpy(data + len, ver, 4);
        len += 4;
        put32(0);
        put32(0);
        put32(65535);
        put32(1);
    }
    // orig: the frame's length on the wire when only n bytes of it are kept.
    bool add(const unsigned char* frame, unsigned n, unsigned st, unsigned orig = 0) {
        if (len + 16 + n > sizeof(data) || frames == MaxFrames) return false;
        put32(frames);
        put32(0);
        put32(n);
        put32(orig > n ? orig : n);
        memcpy(data + len, frame, n);
        len += n;
        status[frames++] = st;
        return true;
    }
    static unsigned crc32(const unsigned char* p, unsigned n) {
        unsigned c = 0xFFFFFFFFu;
        for (unsigned i = 0; i < n; i++) {
            c ^= p[i];
            for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320u & -(c & 1));
        }
        return ~c;
    }
    // pause_us > 0 rests after every 32 lines, so a long capture does not
    // outrun the console.
    void print(const char* name, unsigned pause_us = 0) const { print_as(name, data, len, nullptr, pause_us); }
    // The capture printed as n other bytes, its form (say "lz4": an LZ4
    // legacy frame of it) named after the pcap's own length and CRC-32.
    void print_as(const char* name, const unsigned char* bytes, unsigned n, const char* form,
                  unsigned pause_us = 0) const {
        static const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        printf("# PCAP-BEGIN %s %u %08x%s%s\n", name, len, crc32(data, len), form ? " " : "", form ? form : "");
        char line[80];
        unsigned at = 0;
        for (unsigned i = 0; i < n; i += 3) {
            unsigned v = (unsigned)bytes[i] << 16 | (i + 1 < n ? bytes[i + 1] << 8 : 0) |
                         (i + 2 < n ? bytes[i + 2] : 0);
            line[at++] = b64[v >> 18];
            line[at++] = b64[(v >> 12) & 63];
            line[at++] = i + 1 < n ? b64[(v >> 6) & 63] : '=';
            line[at++] = i + 2 < n ? b64[v & 63] : '=';
            if (at == 76 || i + 3 >= n) {
                line[at] = 0;
                printf("# %s\n", line);
                at = 0;
                if (pause_us && (i / 57) % 32 == 31) {
                    fflush(stdout);
                    usleep(pause_us);
                }
            }
        }
        for (unsigned i = 0; i < frames; i++) printf("# PCAP-STATUS %s %u %x\n", name, i, status[i]);
        printf("# PCAP-END %s\n", name);
        fflush(stdout);
    }
};
using capture_file = capture_buffer<65536, 256>;

// Adds to cap the outgoing copies of frames waiting on the packet socket
// fd (auxiliary data on), each with its status; false when one did not fit.
template <class Capture>
bool capture_outgoing(Capture& cap, int fd) {
    static unsigned char buf[2048];
    bool fit = true;
    for (;;) {
        alignas(8) unsigned char ctl[64];
        iovec_u iov = {buf, sizeof(buf)};
        link_sockaddr from{};
        msghdr_u m = {&from, sizeof(from), &iov, 1, ctl, sizeof(ctl), 0};
        long got = recvmsg(fd, &m, 0x40);  // MSG_DONTWAIT
        if (got < 0) return fit;
        unsigned status = 0;  // the record's first word, behind a 12-byte control header
        if (m.controllen >= 12 + 4) memcpy(&status, ctl + 12, 4);
        if (from.pkttype == 4) fit = cap.add(buf, (unsigned)got, status) && fit;  // PACKET_OUTGOING
    }
}
