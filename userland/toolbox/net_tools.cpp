// ping (ICMP echo over datagram sockets, both families) and nc (a TCP or
// UDP connection between standard input and output).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "net.h"
#include "toolbox.h"

namespace {

long long now_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000ll + ts.tv_nsec / 1000;
}

bool parse_port(const char* text, uint16_t* port) {
    char* end;
    unsigned long v = strtoul(text, &end, 10);
    if (end == text || *end || v == 0 || v > 65535) return false;
    *port = uint16_t(v);
    return true;
}


struct icmp_echo {
    uint8_t type, code;
    uint16_t checksum, id, seq;
    uint8_t data[56];
};

}  // namespace

// ping [-c COUNT] ADDRESS: the kernel's datagram ICMP sockets fill in the
// identifier and the checksum; a reply is waited for up to a second.
int cmd_ping(int argc, char** argv) {
    long count = 4;
    int i = 1;
    if (i + 1 < argc && !strcmp(argv[i], "-c")) {
        char* end;
        count = strtol(argv[i + 1], &end, 10);
        if (*end || count <= 0) return usage("ping [-c COUNT] ADDRESS");
        i += 2;
    }
    if (i != argc - 1) return usage("ping [-c COUNT] ADDRESS");
    inet_address to;
    if (!parse_address(argv[i], &to)) {
        fprintf(stderr, "ping: %s is not a numeric address\n", argv[i]);
        return 1;
    }
    bool v6 = to.family == AF_INET6;
    int fd = socket(to.family, SOCK_DGRAM, v6 ? IPPROTO_ICMPV6 : IPPROTO_ICMP);
    if (fd < 0) {
        if (errno == EACCES)
            fprintf(stderr, "ping: this group may not open ICMP sockets (net.ipv4.ping_group_range)\n");
        else
            fail("ping: socket");
        return 1;
    }
    char name[64];
    format_address(to, name, sizeof name);
    printf("PING %s (%s): 56 data bytes\n", argv[i], name);
    fflush(stdout);
    long sent = 0, received = 0;
    long long min = -1, max = 0, total = 0;
    for (long seq = 1; seq <= count; seq++) {
        icmp_echo e{};
        e.type = v6 ? 128 : 8;
        e.seq = uint16_t(seq);
        for (unsigned k = 0; k < sizeof e.data; k++) e.data[k] = uint8_t(k);
        long long start = now_us();
        if (sendto(fd, &e, sizeof e, 0, &to, to.length()) < 0) {
            fail("ping: send");
            break;
        }
        sent++;
        for (;;) {
            int left = int(1000 - (now_us() - start) / 1000);
            pollfd p{fd, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0) break;
            icmp_echo r;
            inet_address from;
            int flen = sizeof from;
            long n = recvfrom(fd, &r, sizeof r, 0, &from, &flen);
            if (n < 8 || r.type != (v6 ? 129 : 0) || r.seq != uint16_t(seq)) continue;
            long long us = now_us() - start;
            received++;
            total += us;
            if (min < 0 || us < min) min = us;
            if (us > max) max = us;
            format_address(from, name, sizeof name);
            printf("%ld bytes from %s: icmp_seq=%ld time=%lld.%03lld ms\n", n, name, seq, us / 1000, us % 1000);
            fflush(stdout);
            break;
        }
        if (seq < count) {
            long long spent = now_us() - start;
            if (spent < 1000000) usleep((unsigned long)(1000000 - spent));
        }
    }
    close(fd);
    printf("--- %s ping statistics ---\n%ld packets transmitted, %ld received, %ld%% packet loss\n", argv[i], sent,
           received, sent ? (sent - received) * 100 / sent : 0);
    if (received) {
        long long avg = total / received;
        printf("rtt min/avg/max = %lld.%03lld/%lld.%03lld/%lld.%03lld ms\n", min / 1000, min % 1000, avg / 1000,
               avg % 1000, max / 1000, max % 1000);
    }
    fflush(stdout);
    return received ? 0 : 1;
}

namespace {

// Standard input to the socket and the socket to standard output.  TCP
// ends once both directions are closed: the end of our input is passed
// on as a half-close, and the peer's close still lets our input go out.
// UDP goes on for a second after the end of our input.
int relay(int fd, bool udp) {
    bool in_open = true, sock_open = true;
    long long idle_since = 0;
    char buf[4096];
    for (;;) {
        pollfd p[2] = {{sock_open ? fd : -1, POLLIN, 0}, {in_open ? 0 : -1, POLLIN, 0}};
        int wait = -1;
        if (udp && !in_open) {
            wait = int(1000 - (now_us() - idle_since) / 1000);
            if (wait <= 0) return 0;
        }
        if (poll(p, 2, wait) < 0) {
            if (errno == EINTR) continue;
            return fail("nc: poll");
        }
        if (sock_open && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            long n = recvfrom(fd, buf, sizeof buf, 0, nullptr, nullptr);
            if (n < 0 && errno != EINTR) return fail("nc: receive");
            if (n == 0 && !udp) {
                sock_open = false;
                if (!in_open) return 0;
            }
            if (n > 0 && !write_all(1, buf, size_t(n))) return write_error("nc", errno);
            if (udp && !in_open) idle_since = now_us();
        }
        if (in_open && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = read(0, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                in_open = false;
                idle_since = now_us();
                if (udp) continue;
                shutdown(fd, SHUT_WR);
                if (!sock_open) return 0;
                continue;
            }
            if (sendto(fd, buf, (unsigned long)n, 0, nullptr, 0) < 0) return fail("nc: send");
        }
    }
}

int usage_nc() { return usage("nc [-u] [-6] -l [-p] PORT | nc [-u] ADDRESS PORT"); }

}  // namespace

// nc [-u] ADDRESS PORT connects; nc [-u] [-6] -l PORT (or -l -p PORT, as
// other netcats take it) listens on every address of the family and
// serves the first peer.
int cmd_nc(int argc, char** argv) {
    bool udp = false, listening = false, v6 = false;
    const char* port_option = nullptr;
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1]; i++) {
        for (const char* f = argv[i] + 1; *f; f++) {
            if (*f == 'u') udp = true;
            else if (*f == 'l') listening = true;
            else if (*f == '6') v6 = true;
            else if (*f == 'p' && !port_option) {
                // The port is the rest of the word (-p1234) or the next one.
                if (f[1]) port_option = f + 1;
                else if (i + 1 < argc) port_option = argv[++i];
                else return usage_nc();
                break;
            } else {
                return usage_nc();
            }
        }
    }
    inet_address addr{};
    if (listening) {
        const char* port = port_option ? port_option : argc - i == 1 ? argv[i] : nullptr;
        if (argc - i != (port_option ? 0 : 1) || !parse_port(port, &addr.port)) return usage_nc();
        addr.family = v6 ? AF_INET6 : AF_INET;
    } else {
        if (port_option || argc - i != 2 || !parse_port(argv[i + 1], &addr.port)) return usage_nc();
        uint16_t port = addr.port;
        if (!parse_address(argv[i], &addr)) {
            fprintf(stderr, "nc: %s is not a numeric address\n", argv[i]);
            return 1;
        }
        addr.port = port;
    }
    int fd = socket(addr.family, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    if (fd < 0) return fail("nc: socket");
    if (!listening) {
        if (connect(fd, &addr, addr.length()) < 0) return fail("nc: connect");
        return relay(fd, udp);
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, &addr, addr.length()) < 0) return fail("nc: bind");
    if (udp) {
        // The first datagram names the peer; the rest of the talk is with it.
        char buf[4096];
        inet_address peer;
        int plen = sizeof peer;
        long n = recvfrom(fd, buf, sizeof buf, 0, &peer, &plen);
        if (n < 0) return fail("nc: receive");
        if (!write_all(1, buf, size_t(n))) return write_error("nc", errno);
        if (connect(fd, &peer, plen) < 0) return fail("nc: connect");
        return relay(fd, true);
    }
    if (listen(fd, 1) < 0) return fail("nc: listen");
    int conn = accept4(fd, nullptr, nullptr, 0);
    if (conn < 0) return fail("nc: accept");
    close(fd);
    return relay(conn, false);
}
