// What the toolbox's network commands share: the socket calls (the C
// library's generated wrappers), the address records and the numeric
// address forms of both families.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {
int socket(int family, int type, int protocol);
int bind(int fd, const void* addr, int len);
int connect(int fd, const void* addr, int len);
int listen(int fd, int backlog);
int accept4(int fd, void* addr, int* len, int flags);
int shutdown(int fd, int how);
long sendto(int fd, const void* buf, unsigned long len, int flags, const void* addr, int alen);
long recvfrom(int fd, void* buf, unsigned long len, int flags, void* addr, int* alen);
int setsockopt(int fd, int level, int name, const void* val, int len);
}

constexpr int AF_INET = 2, AF_INET6 = 10, AF_NETLINK = 16;
constexpr int SOCK_STREAM = 1, SOCK_DGRAM = 2, SOCK_RAW = 3;
constexpr int IPPROTO_ICMP = 1, IPPROTO_ICMPV6 = 58;
constexpr int SOL_SOCKET = 1, SO_REUSEADDR = 2;
constexpr int SHUT_WR = 1;

// Both address families in one record; the port and the addresses are
// in network order, which on this big-endian machine is the host's.
struct inet_address {
    uint16_t family, port;
    union {
        struct {
            uint32_t addr;
            uint8_t zero[8];
        } v4;
        struct {
            uint32_t flowinfo;
            uint8_t addr[16];
            uint32_t scope_id;
        } v6;
    };
    int length() const { return family == AF_INET6 ? 28 : 16; }
};

// "a.b.c.d" or an IPv6 address ("::1", "fe80::1"): false when it is neither.
bool parse_address(const char* text, inet_address* out);
bool parse_ipv4(const char* text, uint32_t* out);
bool parse_ipv6(const char* text, uint8_t out[16]);
// The text form, the longest run of zero groups written "::".
void format_ipv4(uint32_t addr, char* out, size_t n);
void format_ipv6(const uint8_t addr[16], char* out, size_t n);
void format_address(const inet_address& a, char* out, size_t n);
