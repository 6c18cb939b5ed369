// ARP entries as a program sets and reads them through the entry ioctls of
// a packet socket, each case in a network namespace of its own: permanent
// entries, published (proxy) entries and their /proc/net/arp lines, the
// proxy_arp switch, refused requests and the administrator's right.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sockets.h"
#include "utest.h"

extern "C" {
int unshare(unsigned long flags);
int setuid(unsigned u);
int ioctl(int fd, unsigned long req, ...);
}

namespace {

constexpr int AF_PACKET = 17, SOCK_DGRAM = 2;
constexpr unsigned SIOCDARP = 0x8953, SIOCGARP = 0x8954, SIOCSARP = 0x8955;
constexpr int ATF_COM = 0x02, ATF_PERM = 0x04, ATF_PUBL = 0x08, ATF_NETMASK = 0x20;
constexpr unsigned short ARPHRD_LOOPBACK = 772;

struct arp_sockaddr {
    unsigned short family;
    unsigned char data[14];
};
struct arpreq {
    arp_sockaddr pa, ha;
    int flags;
    arp_sockaddr netmask;
    char dev[16];
};
static_assert(sizeof(arpreq) == 68);

unsigned be(unsigned a, unsigned b, unsigned c, unsigned d) {
    unsigned char x[4] = {(unsigned char)a, (unsigned char)b, (unsigned char)c, (unsigned char)d};
    unsigned v;
    memcpy(&v, x, 4);
    return v;
}

arpreq request(unsigned addr, int flags, const char* dev, unsigned short hw_family = ARPHRD_LOOPBACK) {
    arpreq r{};
    r.pa.family = 2;
    memcpy(r.pa.data + 2, &addr, 4);
    r.ha.family = hw_family;
    static const unsigned char mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    memcpy(r.ha.data, mac, 6);
    r.flags = flags;
    if (dev) strcpy(r.dev, dev);
    return r;
}

void set_mask(arpreq& r, unsigned mask) { memcpy(r.netmask.data + 2, &mask, 4); }

// A packet socket in a namespace of its own.
int fresh_socket() {
    if (unshare(0x40000000)) return -1;
    return socket(AF_PACKET, SOCK_DGRAM, 0);
}

bool read_text(const char* path, char* buf, size_t size) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return false;
    size_t n = 0;
    long k;
    while (n + 1 < size && (k = read(fd, buf + n, size - 1 - n)) > 0) n += (size_t)k;
    close(fd);
    buf[n] = 0;
    return true;
}

const char kHeader[] = "IP address       HW type     Flags       HW address            Mask     Device\n";

}  // namespace

// A permanent entry on lo (whose entries all use key 0) is read back with
// flags 0x06 and listed; deleting it makes get answer ENXIO.
UTEST(arp, permanent_entry_on_lo) {
    int s = fresh_socket();
    REQUIRE(s >= 0);
    arpreq r = request(be(10, 5, 0, 1), ATF_PERM, "lo");
    CHECK(ioctl(s, SIOCSARP, &r) == 0);
    arpreq g = request(0, 0, "lo", 0);
    memset(g.ha.data, 0, sizeof(g.ha.data));
    CHECK(ioctl(s, SIOCGARP, &g) == 0);
    CHECK(g.flags == (ATF_PERM | ATF_COM));
    CHECK(g.ha.family == ARPHRD_LOOPBACK);
    CHECK(g.ha.data[0] == 0x02 && g.ha.data[5] == 0x55);
    CHECK(strcmp(g.dev, "lo") == 0);
    char text[1024];
    REQUIRE(read_text("/proc/net/arp", text, sizeof(text)));
    CHECK(strncmp(text, kHeader, sizeof(kHeader) - 1) == 0);
    CHECK(strstr(text, "0.0.0.0          0x304       0x6         02:11:22:33:44:55     *        lo\n") != nullptr);
    CHECK(ioctl(s, SIOCDARP, &g) == 0);
    CHECK_ERR(ioctl(s, SIOCGARP, &g), ENXIO);
    close(s);
}

// The same entry requests reach ARP through an IPv4 datagram socket.
UTEST(arp, entry_requests_through_an_inet_socket) {
    if (unshare(0x40000000)) REQUIRE(false);
    int s = socket(2, SOCK_DGRAM, 0);
    REQUIRE(s >= 0);
    arpreq r = request(be(10, 5, 0, 2), ATF_PERM, "lo");
    CHECK(ioctl(s, SIOCSARP, &r) == 0);
    arpreq g = request(0, 0, "lo", 0);
    CHECK(ioctl(s, SIOCGARP, &g) == 0);
    CHECK(g.flags == (ATF_PERM | ATF_COM));
    CHECK(ioctl(s, SIOCDARP, &g) == 0);
    CHECK_ERR(ioctl(s, SIOCGARP, &g), ENXIO);
    close(s);
}

// A published entry without device is listed with "*" and flags 0xc and
// removed again; a zero mask switches proxy_arp for the device.
UTEST(arp, published_entries_and_proxy_switch) {
    int s = fresh_socket();
    REQUIRE(s >= 0);
    arpreq r = request(be(10, 6, 0, 9), ATF_PUBL, nullptr);
    CHECK(ioctl(s, SIOCSARP, &r) == 0);
    char text[1024];
    REQUIRE(read_text("/proc/net/arp", text, sizeof(text)));
    CHECK(strstr(text, "10.6.0.9         0x0         0xc         00:00:00:00:00:00     *        *\n") != nullptr);
    CHECK(ioctl(s, SIOCDARP, &r) == 0);
    CHECK_ERR(ioctl(s, SIOCDARP, &r), ENOENT);
    REQUIRE(read_text("/proc/net/arp", text, sizeof(text)));
    CHECK(strcmp(text, kHeader) == 0);

    arpreq p = request(0, ATF_PUBL | ATF_NETMASK, "lo");
    set_mask(p, 0);
    CHECK(ioctl(s, SIOCSARP, &p) == 0);
    REQUIRE(read_text("/proc/sys/net/ipv4/conf/lo/proxy_arp", text, sizeof(text)));
    CHECK(strcmp(text, "1\n") == 0);
    CHECK(ioctl(s, SIOCDARP, &p) == 0);
    REQUIRE(read_text("/proc/sys/net/ipv4/conf/lo/proxy_arp", text, sizeof(text)));
    CHECK(strcmp(text, "0\n") == 0);
    close(s);
}

// Refused requests, each with its error.
UTEST(arp, refused_requests) {
    int s = fresh_socket();
    REQUIRE(s >= 0);
    struct {
        unsigned cmd;
        int flags;
        unsigned mask;
        unsigned short family, hw_family;
        const char* dev;
        int err;
    } cases[] = {
        {SIOCSARP, ATF_PUBL | ATF_NETMASK, 0x00ffffff, 2, ARPHRD_LOOPBACK, nullptr, EINVAL},  // 255.255.255.0
        {SIOCSARP, ATF_NETMASK, 0, 2, ARPHRD_LOOPBACK, "lo", EINVAL},                        // mask unpublished
        {SIOCSARP, 0, 0, 10, ARPHRD_LOOPBACK, "lo", EPFNOSUPPORT},
        {SIOCSARP, ATF_COM, 0, 2, 1, "lo", EINVAL},                 // another hardware type than lo's
        {SIOCSARP, 0, 0, 2, ARPHRD_LOOPBACK, "nosuch0", ENODEV},
        {SIOCGARP, 0, 0, 2, ARPHRD_LOOPBACK, nullptr, ENODEV},
        {SIOCGARP, 0, 0, 2, ARPHRD_LOOPBACK, "lo", ENXIO},
        {SIOCDARP, 0, 0, 2, ARPHRD_LOOPBACK, "lo", ENXIO},
    };
    for (auto& c : cases) {
        arpreq r = request(be(10, 7, 0, 1), c.flags, c.dev, c.hw_family);
        r.pa.family = c.family;
        set_mask(r, c.mask);
        CHECK_ERR(ioctl(s, c.cmd, &r), c.err);
    }
    CHECK_ERR(ioctl(s, SIOCGARP, (void*)16), EFAULT);
    close(s);
}

// Set and delete need the administrator; get does not.
UTEST(arp, rights) {
    int s = fresh_socket();
    REQUIRE(s >= 0);
    pid_t child = fork();
    if (child == 0) {
        if (setuid(1000)) _exit(2);
        arpreq r = request(be(10, 8, 0, 1), ATF_PERM, "lo");
        if (ioctl(s, SIOCSARP, &r) != -1 || errno != EPERM) _exit(3);
        if (ioctl(s, SIOCDARP, &r) != -1 || errno != EPERM) _exit(4);
        if (ioctl(s, SIOCGARP, &r) != -1 || errno != ENXIO) _exit(5);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(s);
}
