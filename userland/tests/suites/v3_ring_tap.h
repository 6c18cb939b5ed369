// A version 3 receive ring on lo that takes every frame, read block by
// block as blocks close (full, or retired by the timer).  Its outgoing
// frames are held against a plain capture of the same traffic: the same
// frames in the same order.
#pragma once

#include <stdlib.h>
#include <string.h>

#include "capture.h"
#include "sockets.h"
#include "syscalls.h"
#include "utest.h"

namespace {

struct v3_ring_tap {
    // 2 MiB: many times what lo carries between two reads of a busy stream.
    static constexpr unsigned BLOCK = 65536, BLOCKS = 32, FRAME = 2048;
    int fd = -1;
    unsigned char* map = nullptr;
    unsigned block = 0;   // the next block to read
    unsigned seen = 0;    // frames read, both directions
    unsigned frames = 0;  // outgoing frames read
    unsigned unlike = 0;  // outgoing frames that differ from the plain capture's
    unsigned at = 24;     // the plain capture's next record (after the file header)

    static unsigned u32(const unsigned char* p) {
        unsigned v;
        memcpy(&v, p, 4);
        return v;
    }

    // The ring set up first, then bound to lo for all protocols: it
    // captures from the bind on, like a plain socket opened then.
    bool open_lo(unsigned retire_ms) {
        static char idx[16];
        if (utest_read_file("/sys/class/net/lo/ifindex", idx, sizeof(idx) - 1) <= 0) return false;
        fd = socket(17, 3, 0);
        int v3 = 2;
        struct {
            unsigned block_size, block_nr, frame_size, frame_nr, retire_tmo, sizeof_priv, feature_req;
        } req = {BLOCK, BLOCKS, FRAME, BLOCK / FRAME * BLOCKS, retire_ms, 0, 0};
        if (fd < 0 || setsockopt(fd, 263, 10, &v3, sizeof(v3)) || setsockopt(fd, 263, 5, &req, sizeof(req)))
            return false;
        long a = __sys_mmap(nullptr, (unsigned long)BLOCK * BLOCKS, 3, 1, fd, 0);
        if ((unsigned long)a >= (unsigned long)-4095) return false;
        map = (unsigned char*)a;
        link_sockaddr lo = {17, 0x0003, atoi(idx), 0, 0, 0, {}};
        return bind(fd, &lo, sizeof(lo)) == 0;
    }

    // Reads the closed blocks and hands them back.  Each outgoing frame must
    // be the plain capture's next one, whole to its snap length; refill
    // drains the plain socket when the ring is ahead of it.
    template <class Buf, class Refill>
    void read_closed(const Buf& plain, Refill refill) {
        for (;;) {
            unsigned char* b = map + (size_t)block * BLOCK;
            volatile unsigned* status = (volatile unsigned*)(b + 8);
            if (!(*status & 1)) return;
            __sync_synchronize();
            unsigned n = u32(b + 12), off = u32(b + 16);
            for (unsigned i = 0; i < n && off < BLOCK; i++) {
                const unsigned char* p = b + off;
                seen++;
                if (p[48 + 10] == 4) take_outgoing(p, plain, refill);  // the address's packet type
                off += u32(p);
            }
            __sync_synchronize();
            *status = 0;
            block = (block + 1) % BLOCKS;
        }
    }

    template <class Buf, class Refill>
    void take_outgoing(const unsigned char* p, const Buf& plain, Refill refill) {
        frames++;
        if (at >= plain.len) refill();
        if (at + 16 > plain.len) {
            unlike++;
            return;
        }
        unsigned snap = u32(plain.data + at + 8), orig = u32(plain.data + at + 12);
        unsigned snaplen = u32(p + 12), len = u32(p + 16), mac = (unsigned)(p[24] << 8 | p[25]);
        if (len != orig || snaplen != len || snap > snaplen || memcmp(p + mac, plain.data + at + 16, snap)) unlike++;
        at += 16 + snap;
    }

    // Packets and drops since the last call (version 3 statistics).
    bool stats(unsigned* packets, unsigned* drops) {
        unsigned st[3] = {~0u, ~0u, ~0u};
        int len = sizeof(st);
        if (getsockopt(fd, 263, 6, st, &len) || len != sizeof(st)) return false;
        *packets = st[0];
        *drops = st[1];
        return true;
    }

    void close_all() {
        if (map) __sys_munmap((long)map, (long)BLOCK * BLOCKS);
        if (fd >= 0) close(fd);
    }
};

}  // namespace
