// TCP options handed addresses the caller does not own: every option
// number 0-99 of level 6, set and read, on IPv4 and IPv6 sockets, closed
// and connected, as root and as uid 65534, with the value or the length at
// NULL, a kernel text address or a kernel data address (vm_swappiness).
// Each call fails with EFAULT, or with the error the option's own checks
// give before its value is read; the socket's options, vm.swappiness and
// the kernel word under a length pointer stay as they were.  The kernel's
// addresses come from the image's symbol list (/test/kernel_symbols.txt).
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "inet6.h"
#include "sockets.h"
#include "utest.h"

extern "C" long __sys_setuid(...);

namespace {

constexpr int AF_INET = 2, AF_INET6 = 10, SOCK_STREAM = 1, SOL_TCP = 6;
constexpr int TCP_CONGESTION = 13, TCP_REPAIR = 19, TCP_REPAIR_OPTIONS = 22, TCP_REPAIR_WINDOW = 29;
constexpr int TCP_ULP = 31, TCP_FASTOPEN_KEY = 33;
constexpr int OPTIONS = 100;

struct sockaddr_in_u {
    unsigned short family, port;
    unsigned addr;
    unsigned char zero[8];
};

// The kernel addresses the probes hand over.
struct kernel_addrs {
    unsigned long text;  // the version banner
    unsigned long data;  // vm_swappiness
};

// A kernel symbol's address as the image's symbol list on the ramdisk
// gives it, or 0.
unsigned long kernel_symbol(const char* name) {
    int fd = open("/test/kernel_symbols.txt", O_RDONLY);
    if (fd < 0) return 0;
    static char buf[8192];
    char line[256];
    int used = 0;
    unsigned long found = 0;
    size_t want = strlen(name);
    for (long n; !found && (n = read(fd, buf, sizeof buf)) > 0;) {
        for (long i = 0; i < n && !found; i++) {
            if (buf[i] != '\n') {
                if (used < (int)sizeof line - 1) line[used++] = buf[i];
                continue;
            }
            line[used] = 0;
            used = 0;
            // "address type name [module]"
            char* sp = strchr(line, ' ');
            char* nm = sp ? strchr(sp + 1, ' ') : nullptr;
            if (nm && strlen(nm + 1) == want && !memcmp(nm + 1, name, want)) found = strtoul(line, nullptr, 16);
        }
    }
    close(fd);
    return found;
}

long swappiness() { return utest_file_figure("/proc/sys/vm/swappiness", ""); }

// The options whose value a probe could have changed, as read back.
struct snapshot {
    int ints[OPTIONS];
    bool have[OPTIONS];
    char names[2][16];
};

snapshot take(int fd) {
    static const int stable[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 16, 17, 18, 19, 23, 25, 27, 30, 34, 36, 37, 44, 45, 46};
    snapshot s{};
    for (int opt : stable) {
        int v = 0, len = sizeof v;
        s.have[opt] = getsockopt(fd, SOL_TCP, opt, &v, &len) == 0;
        s.ints[opt] = v;
    }
    int len = 16;
    getsockopt(fd, SOL_TCP, TCP_CONGESTION, s.names[0], &len);
    len = 16;
    getsockopt(fd, SOL_TCP, TCP_ULP, s.names[1], &len);
    return s;
}

bool same(const snapshot& a, const snapshot& b) { return !memcmp(&a, &b, sizeof a); }

// A value length that passes the option's own length check.
int set_length(int opt) {
    if (opt == TCP_FASTOPEN_KEY) return 16;
    if (opt == TCP_REPAIR_WINDOW) return 20;
    if (opt == TCP_REPAIR_OPTIONS) return 8;
    return 4;
}

// The error of a set whose value cannot be read: the repair records are
// checked against the mode and the state first.
int set_error(int opt, bool repair, bool connected) {
    if (opt == TCP_REPAIR_OPTIONS) return !repair ? EINVAL : !connected ? EPERM : EFAULT;
    if (opt == TCP_REPAIR_WINDOW) return repair ? EFAULT : EPERM;
    return EFAULT;
}

int get_length(int opt) {
    switch (opt) {
    case 11: return 280;
    case TCP_CONGESTION:
    case TCP_ULP: return 16;
    case TCP_REPAIR_WINDOW: return 20;
    case TCP_FASTOPEN_KEY: return 32;
    case 26:
    case 35: return 64;
    default: return 4;
    }
}

struct sweep_result {
    int failures = 0;
    void fail(const char* what, int family, bool connected, int opt, long got, int err) {
        if (failures++ < 20)
            printf("# tcp_optaddr: family %d %s option %d: %s (result %ld, errno %d)\n", family,
                   connected ? "connected" : "closed", opt, what, got, err);
    }
};

// Every option of one socket, set and read with the hostile addresses.
void sweep(int fd, int family, bool connected, bool repair, const kernel_addrs& k, sweep_result& r) {
    const long swap0 = swappiness();
    const void* bad[] = {nullptr, (const void*)k.text, (const void*)k.data};
    snapshot before = take(fd);
    for (int opt = 0; opt < OPTIONS; opt++) {
        for (const void* p : bad) {
            errno = 0;
            long got = setsockopt(fd, SOL_TCP, opt, p, set_length(opt));
            if (got != -1 || errno != set_error(opt, repair, connected)) r.fail("set", family, connected, opt, got, errno);
            snapshot after = take(fd);
            if (!same(before, after)) {
                r.fail("set changed the socket", family, connected, opt, got, errno);
                before = after;
            }
        }
        // A length pointer into the kernel, or none: nothing is read or written.
        int* const bad_lengths[] = {nullptr, (int*)k.data};
        for (int* lp : bad_lengths) {
            char out[280];
            errno = 0;
            long got = getsockopt(fd, SOL_TCP, opt, out, lp);
            if (got != -1 || errno != EFAULT) r.fail("get with a bad length pointer", family, connected, opt, got, errno);
        }
        // A value pointer into the kernel: what the same read into user
        // memory would write must fault instead.
        char out[280];
        int ulen = get_length(opt);
        errno = 0;
        int ref = getsockopt(fd, SOL_TCP, opt, out, &ulen);
        int ref_err = errno;
        for (const void* p : bad) {
            int len = get_length(opt);
            errno = 0;
            long got = getsockopt(fd, SOL_TCP, opt, (void*)p, &len);
            bool ok;
            if (ref == 0 && ulen > 0)
                ok = got == -1 && errno == EFAULT;
            else if (ref == 0)
                ok = got == 0 || errno == EFAULT;
            else
                ok = got == -1 && (errno == ref_err || errno == EFAULT);
            if (!ok) r.fail("get", family, connected, opt, got, errno);
        }
        if (swappiness() != swap0) {
            r.fail("vm.swappiness changed", family, connected, opt, swappiness(), 0);
            return;
        }
    }
    if (!same(before, take(fd))) r.fail("the socket changed", family, connected, -1, 0, 0);
}

// A bound address of the family on loopback, port 0.
int loop_addr(int family, unsigned char* sa) {
    if (family == AF_INET) {
        sockaddr_in_u a{};
        a.family = AF_INET;
        a.addr = 0x7f000001;
        memcpy(sa, &a, sizeof a);
        return sizeof a;
    }
    sockaddr_in6_u a{};
    a.family = AF_INET6;
    a.addr.b[15] = 1;
    memcpy(sa, &a, sizeof a);
    return sizeof a;
}

// A connected client socket of the family (its listener and accepted end
// are returned too), or -1.
int connected_pair(int family, int* lfd, int* sfd) {
    unsigned char sa[28];
    int salen = loop_addr(family, sa);
    *lfd = socket(family, SOCK_STREAM, 0);
    if (*lfd < 0 || bind(*lfd, sa, salen) || listen(*lfd, 4)) return -1;
    int len = salen;
    if (getsockname(*lfd, sa, &len)) return -1;
    int c = socket(family, SOCK_STREAM, 0);
    if (c < 0 || connect(c, sa, salen)) return -1;
    *sfd = accept4(*lfd, nullptr, nullptr, 0);
    return *sfd < 0 ? -1 : c;
}

// All sweeps of one user: the number of faults seen.
int sweep_all(const kernel_addrs& k, bool root) {
    sweep_result r;
    static const int families[] = {AF_INET, AF_INET6};
    for (int family : families) {
        int fd = socket(family, SOCK_STREAM, 0);
        if (fd < 0) return 100;
        sweep(fd, family, false, false, k, r);
        close(fd);
        int lfd, sfd;
        int c = connected_pair(family, &lfd, &sfd);
        if (c < 0) return 101;
        sweep(c, family, true, false, k, r);
        if (root) {
            // Repair mode lets the repair records reach their copies.
            int on = 1;
            if (setsockopt(c, SOL_TCP, TCP_REPAIR, &on, sizeof on)) return 102;
            sweep(c, family, true, true, k, r);
            int off = -1;
            setsockopt(c, SOL_TCP, TCP_REPAIR, &off, sizeof off);
        }
        close(c);
        close(sfd);
        close(lfd);
    }
    return r.failures > 99 ? 99 : r.failures;
}

kernel_addrs addrs() {
    kernel_addrs k{kernel_symbol("orvex_banner"), kernel_symbol("vm_swappiness")};
    return k;
}

int bring_lo_up() {
    int fd = socket(AF_INET, 2, 0);
    struct {
        char name[16];
        short flags;
        char pad[14];
    } r{};
    strcpy(r.name, "lo");
    int ret = ioctl(fd, 0x8913, &r);
    r.flags = (short)(r.flags | 1);
    if (!ret) ret = ioctl(fd, 0x8914, &r);
    close(fd);
    return ret;
}

} // namespace

UTEST(tcp_optaddr, kernel_addresses_fault_as_root) {
    REQUIRE(bring_lo_up() == 0);
    kernel_addrs k = addrs();
    REQUIRE(k.text >= 0xc0000000ul && k.data >= 0xc0000000ul);
    long swap0 = swappiness();
    REQUIRE(swap0 >= 0);
    CHECK(sweep_all(k, true) == 0);
    CHECK(swappiness() == swap0);
}

UTEST(tcp_optaddr, kernel_addresses_fault_as_nobody) {
    REQUIRE(bring_lo_up() == 0);
    kernel_addrs k = addrs();
    REQUIRE(k.text >= 0xc0000000ul && k.data >= 0xc0000000ul);
    long swap0 = swappiness();
    REQUIRE(swap0 >= 0);
    pid_t child = fork();
    if (child == 0) {
        if (__sys_setuid(65534) != 0) _exit(120);
        _exit(sweep_all(k, false));
    }
    int status = -1;
    REQUIRE(waitpid(child, &status, 0) == child);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    CHECK(swappiness() == swap0);
}
