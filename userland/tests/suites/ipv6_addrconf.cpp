// IPv6 address configuration as a program sees it, each case in a network
// namespace of its own: ::1 on lo when lo comes up (/proc/net/if_inet6),
// the per-device and namespace settings under /proc/sys/net/ipv6, the
// statistics files, and addresses added, listed, refused, aged and deleted
// over routing netlink.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "rtnl_msg.h"
#include "utest.h"

// Checks the kernel's IPv6 address handling from two sides, routing netlink requests and files
// under /proc, against exact expected answers. Every case but the last starts with
// fresh_namespace_with_lo_up, whose socket then carries that case's requests. Request helpers
// build one message, send it and turn the reply into 0 or a negative error, while dump helpers
// copy the attributes of interest into plain arrays that the checks search. File contents go
// through the one shared buffer text, so a check on it has to come before the next read. The last
// case forks instead, and uses two pipes to keep parent and child in step.
extern "C" int unshare(unsigned long flags);

using namespace rtnl;

namespace {

constexpr int RTM_SETLINK = 19, RTM_NEWADDR = 20, RTM_DELADDR = 21, RTM_GETADDR = 22;
constexpr int IFA_ADDRESS = 1, IFA_LOCAL = 2, IFA_CACHEINFO = 6, IFA_FLAGS = 8;

// Sent and received as raw bytes, so field order and sizes have to match the kernel's 16-byte link
// header: 1 + 1 + 2 + 4 + 4 + 4.
struct ifinfomsg {
    unsigned char family, pad;
    unsigned short type;
    int index;
    unsigned flags, change;
};
// The 8-byte fixed part of address messages. Attributes begin right after it, so its size also
// tells msg_view where to start.
struct ifaddrmsg {
    unsigned char family, prefixlen, flags, scope;
    unsigned index;
};

// A namespace of its own with lo up; the routing socket bound to groups.
int fresh_namespace_with_lo_up(unsigned groups = 0) {
    // This moves the calling process itself, so it comes before the socket is opened: a netlink
    // socket stays tied to the namespace it was created in.
    if (unshare(0x40000000)) return -1;
    int fd = open_socket(0, groups);
    if (fd < 0) return -1;
    req r(RTM_SETLINK, NLM_F_ACK, 16);
    ifinfomsg* m = (ifinfomsg*)r.fixed();
    // lo is the first device of a new namespace and has index 1, a number the other requests and
    // checks rely on.
    m->index = 1;
    m->flags = 1;
    // The change mask limits the request to bit 0 of flags, the up flag, so the device's other
    // flags stay as they are.
    m->change = 1;
    r.send(fd);
    return ack_of(fd) == 0 ? fd : -1;
}

// An address in network byte order, wrapped in a struct so that it can be returned and assigned by
// value.
struct in6 {
    unsigned char b[16];
};
// Builds an address from its first, second and last 16-bit groups, leaving the five between them
// zero. v6(0x2001, 0xdb8, 1) stores 20 01 0d b8 at the front and 00 01 at the end, which is
// 2001:db8::1.
in6 v6(unsigned short a0, unsigned short a1, unsigned short a7) {
    in6 a = {};
    a.b[0] = (unsigned char)(a0 >> 8);
    a.b[1] = (unsigned char)a0;
    a.b[2] = (unsigned char)(a1 >> 8);
    a.b[3] = (unsigned char)a1;
    a.b[14] = (unsigned char)(a7 >> 8);
    a.b[15] = (unsigned char)a7;
    return a;
}

// Adds or deletes an address on lo, depending on type, and returns what ack_of makes of the reply.
// plen is not checked here, so a case can send 129 and see the kernel refuse it.
int addr_request(int fd, int type, const in6& a, int plen, int flags, const char* want_text = nullptr,
                 const unsigned* cacheinfo = nullptr) {
    req r(type, NLM_F_ACK | flags, sizeof(ifaddrmsg));
    ifaddrmsg* m = (ifaddrmsg*)r.fixed();
    m->family = 10;
    m->prefixlen = (unsigned char)plen;
    m->index = 1;
    r.put(IFA_LOCAL, a.b, 16);
    // Four unsigned words, the preferred lifetime in seconds first and the valid one second.
    // Without the attribute the address never expires.
    if (cacheinfo) r.put(IFA_CACHEINFO, cacheinfo, 16);
    r.send(fd);
    return ack_of(fd, want_text);
}

// One address out of a dump: the message header's fields, then the values taken from attributes.
// flags is the header's 8-bit field and ifa_flags the 32-bit attribute.
struct addr_seen {
    in6 a;
    int family, plen, flags, scope, index;
    unsigned ifa_flags, preferred, valid;
};

// Dumps the addresses; with a tag, each message is also printed as a
// capture record for the host's judge.
int dump_addrs(int fd, addr_seen* out, int cap, const char* capture_tag = nullptr) {
    req r(RTM_GETADDR, NLM_F_DUMP, sizeof(ifaddrmsg));
    ((ifaddrmsg*)r.fixed())->family = 10;
    int n = 0;
    int got = dump(fd, r, [&](const nlmsghdr* h) {
        // Addresses beyond cap are dropped without an error, so a result equal to cap may be
        // incomplete. The callers pass 8 and expect at most two.
        if (h->type != RTM_NEWADDR || n >= cap) return;
        if (capture_tag) print_capture_record(capture_tag, h, h->len);
        const ifaddrmsg* m = (const ifaddrmsg*)((const char*)h + 16);
        msg_view v(h, sizeof(ifaddrmsg));
        addr_seen& s = out[n++];
        // Clearing first means that an attribute missing from the message reads as zero and not as
        // leftovers from an earlier dump into the same array.
        memset(&s, 0, sizeof(s));
        if (v.data(IFA_ADDRESS)) memcpy(s.a.b, v.data(IFA_ADDRESS), 16);
        s.family = m->family;
        s.plen = m->prefixlen;
        s.flags = m->flags;
        s.scope = m->scope;
        s.index = (int)m->index;
        s.ifa_flags = v.u32(IFA_FLAGS);
        if (v.data(IFA_CACHEINFO)) {
            s.preferred = ((const unsigned*)v.data(IFA_CACHEINFO))[0];
            s.valid = ((const unsigned*)v.data(IFA_CACHEINFO))[1];
        }
    });
    // A failed dump gives its negative error in place of the count.
    return got < 0 ? got : n;
}

// Returns a pointer into the caller's array, which the next dump into that array overwrites, so it
// must be looked up again after each dump. A negative n, the error of a failed dump, runs no
// iteration and gives null.
const addr_seen* find(const addr_seen* s, int n, const in6& a) {
    for (int i = 0; i < n; i++)
        if (!memcmp(s[i].a.b, a.b, 16)) return &s[i];
    return nullptr;
}

// Shared by the cases that read whole files. Each read_text replaces what the last one left.
char text[16384];

long read_text(const char* path) { return utest_read_file(path, text, sizeof(text)); }

// The value of a sysctl file as a number, or -1000 + -errno on failure.
long sysctl_value(const char* path) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return -1000 - errno;
    // Zero-filled, with one byte held back from the read, so strtol always finds a terminator.
    char buf[64] = {};
    long n = read(fd, buf, sizeof(buf) - 1);
    // Saved before close, which may set errno itself.
    int e = errno;
    close(fd);
    if (n < 0) return -1000 - e;
    return strtol(buf, nullptr, 10);
}

}  // namespace

UTEST(ipv6_addrconf, loopback_address_appears_when_lo_comes_up) {
    REQUIRE(fresh_namespace_with_lo_up() >= 0);
    // Reading too early could find the address still tentative, and the flags column would then
    // not be the expected 80.
    usleep(20000);  // the DAD work clears the tentative flag
    REQUIRE(read_text("/proc/net/if_inet6") > 0);
    // The columns are hexadecimal: device index 01, prefix length 80 (128), scope 10 (host), flags
    // 80 and the device name. Comparing the whole text also shows that ::1 is the only address.
    CHECK(!strcmp(text, "00000000000000000000000000000001 01 80 10 80       lo\n"));
}

UTEST(ipv6_addrconf, device_settings_directory) {
    REQUIRE(fresh_namespace_with_lo_up() >= 0);
    DIR* d = opendir("/proc/sys/net/ipv6/conf/lo");
    REQUIRE(d);
    int n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    // Counts every entry except the dot names, so a setting added to or removed from the directory
    // changes this number.
    CHECK(n == 55);
    CHECK(sysctl_value("/proc/sys/net/ipv6/conf/lo/accept_dad") == -1);
    CHECK(sysctl_value("/proc/sys/net/ipv6/conf/default/accept_dad") == 1);
    CHECK(sysctl_value("/proc/sys/net/ipv6/conf/all/accept_dad") == 0);
    CHECK(sysctl_value("/proc/sys/net/ipv6/conf/lo/mtu") == 65536);
    CHECK(sysctl_value("/proc/sys/net/ipv6/conf/lo/hop_limit") == 64);
    CHECK(sysctl_value("/proc/sys/net/ipv6/conf/lo/router_solicitation_interval") == 4);
    CHECK(sysctl_value("/proc/sys/net/ipv6/conf/lo/mldv2_unsolicited_report_interval") == 1000);
    CHECK(sysctl_value("/proc/sys/net/ipv6/conf/lo/use_tempaddr") == -1);
    // The secret: "all" always refuses; an unset one cannot be read.
    CHECK(sysctl_value("/proc/sys/net/ipv6/conf/all/stable_secret") == -1000 - EIO);
    CHECK(utest_write_once("/proc/sys/net/ipv6/conf/all/stable_secret", "2001:db8::1") == -EIO);
    CHECK(sysctl_value("/proc/sys/net/ipv6/conf/lo/stable_secret") == -1000 - EIO);
    CHECK(utest_write_once("/proc/sys/net/ipv6/conf/lo/stable_secret", "not an address") == -EIO);
    // Storing a secret also switches addr_gen_mode to 2, which is checked below, so the reads that
    // expect an unset secret have to come before this write.
    CHECK(utest_write_once("/proc/sys/net/ipv6/conf/lo/stable_secret", "2001:db8::1:2") > 0);
    // The file shows all eight groups with four digits each, so the short form 2001:db8::1:2 comes
    // back with its zero groups written out.
    CHECK(read_text("/proc/sys/net/ipv6/conf/lo/stable_secret") > 0 && !strcmp(text, "2001:0db8:0000:0000:0000:0000:0001:0002\n"));
    CHECK(sysctl_value("/proc/sys/net/ipv6/conf/lo/addr_gen_mode") == 2);
    CHECK(utest_write_once("/proc/sys/net/ipv6/conf/lo/addr_gen_mode", "4") == -EINVAL);
    // Bounds of the device entries.
    CHECK(utest_write_once("/proc/sys/net/ipv6/conf/lo/mtu", "1279") == -EINVAL);
    CHECK(utest_write_once("/proc/sys/net/ipv6/conf/lo/mtu", "65537") == -EINVAL);
    CHECK(utest_write_once("/proc/sys/net/ipv6/conf/lo/mtu", "1500") > 0);
    CHECK(utest_write_once("/proc/sys/net/ipv6/conf/lo/hop_limit", "0") == -EINVAL);
    // -1 is a valid count here, so -2 is the first value refused.
    CHECK(utest_write_once("/proc/sys/net/ipv6/conf/lo/router_solicitations", "-2") == -EINVAL);
    // "all" carries forwarding to "default" and every device.
    CHECK(utest_write_once("/proc/sys/net/ipv6/conf/all/forwarding", "1") > 0);
    CHECK(sysctl_value("/proc/sys/net/ipv6/conf/default/forwarding") == 1);
    CHECK(sysctl_value("/proc/sys/net/ipv6/conf/lo/forwarding") == 1);
}

UTEST(ipv6_addrconf, namespace_settings) {
    REQUIRE(fresh_namespace_with_lo_up() >= 0);
    struct {
        const char* name;
        long value;
    } defaults[] = {
        {"bindv6only", 0}, {"auto_flowlabels", 1}, {"flowlabel_consistency", 1}, {"max_hbh_opts_number", 8},
        {"max_dst_opts_number", 8}, {"idgen_retries", 3}, {"idgen_delay", 1}, {"fib_multipath_hash_policy", 0},
        {"ioam6_id", 16777215}, {"mld_max_msf", 64}, {"mld_qrv", 2},
    };
    char path[96];
    // The value is printed before the check, so a failure in the loop names the setting that
    // differed.
    for (auto& d : defaults) {
        snprintf(path, sizeof(path), "/proc/sys/net/ipv6/%s", d.name);
        long v = sysctl_value(path);
        if (v != d.value) printf("# %s is %ld\n", d.name, v);
        CHECK(v == d.value);
    }
    // 16777215 is the largest 24-bit number and 4294967295 the largest 32-bit one.
    CHECK(read_text("/proc/sys/net/ipv6/ioam6_id_wide") > 0 && !strcmp(text, "16777215\t4294967295\n"));
    // want is the result of the write: a negative error, or the number of bytes taken, which is 1
    // for the accepted "3". Some values sit just past a limit: hash policy 4 follows the accepted
    // 3, and ioam6_id 16777216 is one more than its default.
    struct {
        const char* name;
        const char* value;
        long want;
    } writes[] = {
        {"fib_multipath_hash_policy", "4", -EINVAL}, {"fib_multipath_hash_policy", "3", 1},
        {"fib_multipath_hash_fields", "0", -EINVAL}, {"fib_multipath_hash_fields", "4096", -EINVAL},
        {"auto_flowlabels", "4", -EINVAL}, {"flowlabel_reflect", "8", -EINVAL},
        {"fib_notify_on_flag_change", "3", -EINVAL}, {"ioam6_id", "16777216", -EINVAL},
        {"ioam6_id_wide", "16777216 0", -EINVAL}, {"mld_qrv", "0", -EINVAL},
    };
    for (auto& w : writes) {
        snprintf(path, sizeof(path), "/proc/sys/net/ipv6/%s", w.name);
        long got = utest_write_once(path, w.value);
        if (got != w.want) printf("# %s <- %s gave %ld\n", w.name, w.value, got);
        CHECK(got == w.want);
    }
}

UTEST(ipv6_addrconf, statistics_files) {
    REQUIRE(fresh_namespace_with_lo_up() >= 0);
    REQUIRE(read_text("/proc/net/snmp6") > 0);
    static const char* const order[] = {
        "Ip6InReceives", "Ip6InHdrErrors", "Ip6InTooBigErrors", "Ip6InNoRoutes", "Ip6InAddrErrors",
        "Ip6InUnknownProtos", "Ip6InTruncatedPkts", "Ip6InDiscards", "Ip6InDelivers", "Ip6OutForwDatagrams",
        "Ip6OutRequests", "Ip6OutDiscards", "Ip6OutNoRoutes", "Ip6ReasmTimeout", "Ip6ReasmReqds", "Ip6ReasmOKs",
        "Ip6ReasmFails", "Ip6FragOKs", "Ip6FragFails", "Ip6FragCreates", "Ip6InMcastPkts", "Ip6OutMcastPkts",
        "Ip6InOctets", "Ip6OutOctets", "Ip6InMcastOctets", "Ip6OutMcastOctets", "Ip6InBcastOctets",
        "Ip6OutBcastOctets", "Ip6InNoECTPkts", "Ip6InECT1Pkts", "Ip6InECT0Pkts", "Ip6InCEPkts", "Ip6OutTransmits",
        "Icmp6InMsgs", "Icmp6InErrors", "Icmp6OutMsgs", "Icmp6OutErrors", "Icmp6InCsumErrors",
        "Icmp6OutRateLimitHost", "Icmp6InDestUnreachs", "Icmp6InPktTooBigs", "Icmp6InTimeExcds",
        "Icmp6InParmProblems", "Icmp6InEchos", "Icmp6InEchoReplies", "Icmp6InGroupMembQueries",
        "Icmp6InGroupMembResponses", "Icmp6InGroupMembReductions", "Icmp6InRouterSolicits",
        "Icmp6InRouterAdvertisements", "Icmp6InNeighborSolicits", "Icmp6InNeighborAdvertisements",
        "Icmp6InRedirects", "Icmp6InMLDv2Reports", "Icmp6OutDestUnreachs", "Icmp6OutPktTooBigs",
        "Icmp6OutTimeExcds", "Icmp6OutParmProblems", "Icmp6OutEchos", "Icmp6OutEchoReplies",
        "Icmp6OutGroupMembQueries", "Icmp6OutGroupMembResponses", "Icmp6OutGroupMembReductions",
        "Icmp6OutRouterSolicits", "Icmp6OutRouterAdvertisements", "Icmp6OutNeighborSolicits",
        "Icmp6OutNeighborAdvertisements", "Icmp6OutRedirects", "Icmp6OutMLDv2Reports", "Udp6InDatagrams",
        "Udp6NoPorts", "Udp6InErrors", "Udp6OutDatagrams", "Udp6RcvbufErrors", "Udp6SndbufErrors",
        "Udp6InCsumErrors", "Udp6IgnoredMulti", "Udp6MemErrors",
    };
    // Each line is the name padded to 32, a tab and the value (0 here).
    const char* p = text;
    int lines = 0;
    for (const char* name : order) {
        char want[64];
        // 32 characters of padded name, a tab, the digit and a newline make 35 bytes, well within
        // want.
        snprintf(want, sizeof(want), "%-32s\t0\n", name);
        size_t wl = strlen(want);
        bool ok = !strncmp(p, want, wl);
        if (!ok) printf("# line %d is not %s", lines, want);
        REQUIRE(ok);
        p += wl;
        lines++;
    }
    // Nothing may follow the last expected counter.
    CHECK(*p == 0);
    CHECK(read_text("/proc/net/sockstat6") > 0 &&
          !strcmp(text, "TCP6: inuse 0\nUDP6: inuse 0\nRAW6: inuse 0\nFRAG6: inuse 0 memory 0\n"));
    REQUIRE(read_text("/proc/net/dev_snmp6/lo") > 0);
    CHECK(!strncmp(text, "ifIndex                         \t1\nIp6InReceives                   \t0\n", 68));
}

UTEST(ipv6_addrconf, addresses_are_added_listed_refused_and_deleted) {
    int fd = fresh_namespace_with_lo_up();
    REQUIRE(fd >= 0);
    usleep(20000);
    in6 a = v6(0x2001, 0xdb8, 1);
    // With no lifetimes given the address is permanent, which the dump below shows as 0xffffffff
    // for both and bit 0x80 in the flags.
    REQUIRE(addr_request(fd, RTM_NEWADDR, a, 64, NLM_F_CREATE | NLM_F_EXCL) == 0);
    usleep(20000);  // lo skips DAD: the tentative flag goes when the work runs
    addr_seen s[8];
    int n = dump_addrs(fd, s, 8, "pcap-rtnl6-addr");
    fflush(stdout);
    // The new address and the ::1 that came with lo.
    REQUIRE(n == 2);
    const addr_seen* x = find(s, n, a);
    REQUIRE(x);
    CHECK(x->family == 10 && x->plen == 64 && x->flags == 0x80 && x->scope == 0 && x->index == 1);
    CHECK(x->ifa_flags == 0x80 && x->preferred == 0xffffffffu && x->valid == 0xffffffffu);
    // Global addresses come before the host-scope ::1.
    CHECK(!memcmp(s[0].a.b, a.b, 16) && s[1].scope == 254 && s[1].plen == 128);
    REQUIRE(read_text("/proc/net/if_inet6") > 0);
    // The same columns as for ::1: 40 is the /64 prefix length, and scope 00 is global.
    CHECK(strstr(text, "20010db8000000000000000000000001 01 40 00 80       lo\n"));
    // Refusals with their texts.
    CHECK(addr_request(fd, RTM_NEWADDR, a, 64, NLM_F_CREATE | NLM_F_EXCL, "ipv6: address already assigned") == -EEXIST);
    // Dropping NLM_F_EXCL makes no difference. Without NLM_F_REPLACE, an address that is already
    // there is refused either way.
    CHECK(addr_request(fd, RTM_NEWADDR, a, 64, NLM_F_CREATE, "ipv6: address already assigned") == -EEXIST);
    // Preferred comes first, then valid. The first set has a valid lifetime of zero, and the
    // second would stay preferred for 20 seconds but valid for only 10.
    unsigned zero_valid[4] = {0, 0, 0, 0}, pref_over_valid[4] = {20, 10, 0, 0};
    CHECK(addr_request(fd, RTM_NEWADDR, v6(0x2001, 0xdb8, 2), 64, NLM_F_CREATE, "ipv6: address lifetime invalid",
                       zero_valid) == -EINVAL);
    CHECK(addr_request(fd, RTM_NEWADDR, v6(0x2001, 0xdb8, 2), 64, NLM_F_CREATE, "ipv6: address lifetime invalid",
                       pref_over_valid) == -EINVAL);
    CHECK(addr_request(fd, RTM_NEWADDR, v6(0x2001, 0xdb8, 2), 129, NLM_F_CREATE, "ipv6: Invalid prefix length") ==
          -EINVAL);
    CHECK(addr_request(fd, RTM_NEWADDR, v6(0, 0, 0), 64, NLM_F_CREATE, "ipv6: Invalid address") == -EADDRNOTAVAIL);
    CHECK(addr_request(fd, RTM_NEWADDR, v6(0xff02, 0, 0x123), 64, NLM_F_CREATE,
                       "ipv6: Cannot assign multicast address without \"IFA_F_MCAUTOJOIN\" flag") == -EADDRNOTAVAIL);
    CHECK(addr_request(fd, RTM_DELADDR, v6(0x2001, 0xdb8, 9), 64, 0, "ipv6: address not found") == -EADDRNOTAVAIL);
    // The prefix length is part of the match: the address exists as a /64, so asking for a /63
    // finds nothing.
    CHECK(addr_request(fd, RTM_DELADDR, a, 63, 0, "ipv6: address not found") == -EADDRNOTAVAIL);
    // Replacing changes the lifetimes.
    unsigned ci[4] = {100, 200, 0, 0};
    CHECK(addr_request(fd, RTM_NEWADDR, a, 64, NLM_F_REPLACE, nullptr, ci) == 0);
    n = dump_addrs(fd, s, 8);
    x = find(s, n, a);
    REQUIRE(x);
    // The kernel reports the time left, so each value may already have dropped by one second. Bit
    // 0x80 is gone because the address now expires.
    CHECK(x->preferred <= 100 && x->preferred >= 99 && x->valid <= 200 && x->valid >= 199 && !(x->ifa_flags & 0x80));
    CHECK(addr_request(fd, RTM_DELADDR, a, 64, 0) == 0);
    n = dump_addrs(fd, s, 8);
    // Only ::1 is left.
    CHECK(n == 1 && !find(s, n, a));
}

UTEST(ipv6_addrconf, lifetimes_deprecate_then_delete) {
    int fd = fresh_namespace_with_lo_up();
    REQUIRE(fd >= 0);
    in6 a = v6(0x2001, 0xdb8, 7);
    unsigned ci[4] = {2, 4, 0, 0};
    // Taken before the request, so the measured times include the request itself.
    long long t0 = utest_now_ms();
    REQUIRE(addr_request(fd, RTM_NEWADDR, a, 64, NLM_F_CREATE, nullptr, ci) == 0);
    addr_seen s[8];
    long long deprecated_at = -1, gone_at = -1;
    while (utest_now_ms() - t0 < 8000 && gone_at < 0) {
        // Polls about every 100 ms, which limits how finely the two moments can be told apart.
        int n = dump_addrs(fd, s, 8);
        const addr_seen* x = find(s, n, a);
        if (!x) gone_at = utest_now_ms() - t0;
        else if ((x->ifa_flags & 0x20) && deprecated_at < 0) deprecated_at = utest_now_ms() - t0;
        usleep(100000);
    }
    printf("# deprecated after %lld ms, gone after %lld ms\n", deprecated_at, gone_at);
    // Preferred for 2 seconds and valid for 4, each with about a second of room for the kernel's
    // timer and the polling. A moment that was never seen stays at -1 and fails the lower bound.
    CHECK(deprecated_at >= 2000 && deprecated_at < 3100);
    CHECK(gone_at >= 4000 && gone_at < 5100);
}

namespace {

constexpr int RTM_NEWADDRLABEL = 72, RTM_DELADDRLABEL = 73, RTM_GETADDRLABEL = 74;
constexpr int IFAL_ADDRESS = 1, IFAL_LABEL = 2;

// The 12-byte fixed part of label messages. seq is the table's change counter, which label_of can
// hand back.
struct ifaddrlblmsg {
    unsigned char family, reserved, prefixlen, flags;
    unsigned index, seq;
};

in6 mapped(unsigned char a, unsigned char b, unsigned char c, unsigned char d, bool v4mapped) {
    in6 x = {};
    if (v4mapped) x.b[10] = x.b[11] = 0xff;
    x.b[12] = a;
    x.b[13] = b;
    x.b[14] = c;
    x.b[15] = d;
    return x;
}

// The label of an address as RTM_GETADDRLABEL answers it, or -1000 + error.
long label_of(int fd, const in6& a, unsigned* seq = nullptr) {
    req r(RTM_GETADDRLABEL, NLM_F_ACK, sizeof(ifaddrlblmsg));
    ifaddrlblmsg* m = (ifaddrlblmsg*)r.fixed();
    m->family = 10;
    // The query is for one full address, and the kernel picks the entry that covers it.
    m->prefixlen = 128;
    r.put(IFAL_ADDRESS, a.b, 16);
    r.send(fd);
    long n = recvfrom(fd, rx, sizeof(rx), 0, nullptr, nullptr);
    // Shorter than a 16-byte netlink header plus an error code, so there is nothing to decode.
    // -2000 stays clear of both labels and moved errors.
    if (n < 20) return -2000;
    nlmsghdr* h = (nlmsghdr*)rx;
    // An error message is itself the acknowledgement, so nothing more is waiting on the socket.
    // Its code is already negative: -22 becomes -1022.
    if (h->type == 2) return -1000 + *(int*)(rx + 16);
    msg_view v(h, sizeof(ifaddrlblmsg));
    long label = v.u32(IFAL_LABEL);
    if (seq) *seq = ((ifaddrlblmsg*)(rx + 16))->seq;
    // A successful answer is followed by a separate acknowledgement. Left unread, it would be
    // taken for the reply to the next request.
    ack_of(fd);
    return label;
}

// Adds, replaces or deletes the entry of a prefix. Bits of p beyond plen may be set, as the /80
// case in the test shows.
int label_request(int fd, int type, const in6& p, int plen, unsigned label, int flags = 0) {
    req r(type, NLM_F_ACK | flags, sizeof(ifaddrlblmsg));
    ifaddrlblmsg* m = (ifaddrlblmsg*)r.fixed();
    m->family = 10;
    m->prefixlen = (unsigned char)plen;
    r.put(IFAL_ADDRESS, p.b, 16);
    r.put_u32(IFAL_LABEL, label);
    r.send(fd);
    return ack_of(fd);
}

}  // namespace

UTEST(ipv6_addrconf, address_labels_of_the_default_table) {
    int fd = fresh_namespace_with_lo_up();
    REQUIRE(fd >= 0);
    // The most specific entry wins: ::1 lies inside ::/96 (label 3) too but gets 0 from its own
    // /128, while 2001:db8::1 matches nothing narrower than ::/0 and gets 1.
    struct {
        in6 a;
        long label;
    } cases[] = {
        {mapped(192, 0, 2, 1, true), 4}, {mapped(192, 0, 2, 1, false), 3}, {v6(0, 0, 1), 0},
        {v6(0x2001, 0, 1), 6},           {v6(0x2001, 0xdb8, 1), 1},         {v6(0xfd00, 0, 1), 5},
        {v6(0xfec0, 0, 1), 11},          {v6(0x2002, 0, 1), 2},             {v6(0x2001, 0x10, 1), 7},
        {v6(0x3ffe, 0, 1), 12},
    };
    for (auto& c : cases) {
        long got = label_of(fd, c.a);
        if (got != c.label) printf("# label %ld, not %ld\n", got, c.label);
        CHECK(got == c.label);
    }
    // The dump lists the table most specific first.
    req r(RTM_GETADDRLABEL, NLM_F_DUMP, sizeof(ifaddrlblmsg));
    ((ifaddrlblmsg*)r.fixed())->family = 10;
    int plens[16], labels[16], n = 0;
    int got = dump(fd, r, [&](const nlmsghdr* h) {
        // Entries past the 16 slots are not stored.
        if (n == 16) return;
        msg_view v(h, sizeof(ifaddrlblmsg));
        plens[n] = ((const ifaddrlblmsg*)((const char*)h + 16))->prefixlen;
        labels[n++] = (int)v.u32(IFAL_LABEL);
    });
    CHECK(got == 10);
    const int want_plens[] = {128, 96, 96, 32, 28, 16, 16, 10, 7, 0};
    // Paired by index with want_plens, so the order among equal lengths is checked too: of the two
    // /96 entries label 3 comes first, and of the two /16 entries label 12.
    const int want_labels[] = {0, 3, 4, 6, 7, 12, 2, 11, 5, 1};
    for (int i = 0; i < 10 && i < n; i++) CHECK(plens[i] == want_plens[i] && labels[i] == want_labels[i]);
    // Insertion rules.
    CHECK(label_request(fd, RTM_NEWADDRLABEL, mapped(0, 0, 0, 0, true), 100, 9) == -EINVAL);
    CHECK(label_request(fd, RTM_NEWADDRLABEL, mapped(0, 0, 0, 0, true), 80, 9) == 0);
    unsigned seq0 = 0, seq1 = 0;
    // Read after the /80 entry went in, so that only the requests from here on can move the
    // counter.
    label_of(fd, v6(0xfd00, 0, 1), &seq0);
    CHECK(label_request(fd, RTM_NEWADDRLABEL, v6(0xfc00, 0, 0), 7, 15) == -EEXIST);
    CHECK(label_request(fd, RTM_NEWADDRLABEL, v6(0xfc00, 0, 0), 7, 15, NLM_F_REPLACE) == 0);
    // Exactly one step: the replacement counted as a change and the insertion refused just before
    // it did not.
    CHECK(label_of(fd, v6(0xfd00, 0, 1), &seq1) == 15 && seq1 == seq0 + 1);
    // All ones is not allowed as a label value.
    CHECK(label_request(fd, RTM_NEWADDRLABEL, v6(0x2001, 0xdb8, 0), 64, 0xffffffffu) == -EINVAL);
    CHECK(label_request(fd, RTM_DELADDRLABEL, v6(0xfc00, 0, 0), 7, 15) == 0);
    CHECK(label_request(fd, RTM_DELADDRLABEL, v6(0xfc00, 0, 0), 7, 15) == -ESRCH);
    // With fc00::/7 gone, fd00::1 falls back to ::/0 and its label 1.
    CHECK(label_of(fd, v6(0xfd00, 0, 1)) == 1);
}

UTEST(ipv6_addrconf, link_data_of_family_10) {
    int fd = fresh_namespace_with_lo_up();
    REQUIRE(fd >= 0);
    req r(16 + 2, NLM_F_DUMP, sizeof(ifinfomsg));  // RTM_GETLINK
    ((ifinfomsg*)r.fixed())->family = 10;
    int n = 0;
    bool ok = false;
    int got = dump(fd, r, [&](const nlmsghdr* h) {
        // Counted before the filters, so an unexpected extra message fails the check on n even
        // though it is otherwise ignored.
        n++;
        const ifinfomsg* m = (const ifinfomsg*)((const char*)h + 16);
        msg_view v(h, sizeof(ifinfomsg));
        // 772 is the loopback hardware type. Returning early leaves ok false, so a message without
        // the expected fields fails the case.
        if (h->type != 16 || m->family != 10 || m->index != 1 || m->type != 772) return;
        if (!v.data(3) || strcmp(v.data(3), "lo") || v.u32(4) != 65536 || !v.data(12)) return;
        // The IPv6 attributes nested in IFLA_PROTINFO.
        const char* p = v.data(12);
        int len = v.len(12);
        unsigned flags = 0;
        int conf_len = -1, stats_len = -1, icmp_len = -1, mode = -1;
        int conf[60] = {};
        unsigned long long stats0 = 0;
        // Steps through the nested attributes by hand. Each has a 4-byte header that its length
        // includes, and the next starts at a multiple of 4: a one-byte value has length 5 and
        // takes up 8 bytes.
        for (int off = 0; off + 4 <= len;) {
            const nlattr_u* a = (const nlattr_u*)(p + off);
            const char* d = p + off + 4;
            int dl = a->len - 4;
            switch (a->type) {
            case 1: flags = *(const unsigned*)d; break;
            case 2:
                conf_len = dl;
                // Copied only when the size is exactly that of the 60 ints in conf. Otherwise conf
                // stays zero and the length check below fails.
                if (dl == 240) memcpy(conf, d, 240);
                break;
            case 3:
                stats_len = dl;
                // Copied because attributes are aligned to 4 bytes only, and a direct 8-byte read
                // could be misaligned.
                memcpy(&stats0, d, 8);
                break;
            case 6: icmp_len = dl; break;
            case 8: mode = (unsigned char)*d; break;
            }
            off += (a->len + 3) & ~3;
        }
        // conf holds the device settings by index, with the hop limit 64 at 1 and the MTU 65536 at
        // 2, as the files under conf/lo show them. The first statistics word is the number of
        // words: 38 of 8 bytes make the 304.
        ok = (flags & 0x80000000u) && conf_len == 240 && conf[1] == 64 && conf[2] == 65536 && conf[27] == -1 &&
             conf[5] == 1 && conf[20] == 0 && stats_len == 304 && stats0 == 38 && icmp_len == 56 && mode == 0;
        if (!ok)
            printf("# flags %#x conf %d (%d %d %d) stats %d/%llu icmp %d mode %d\n", flags, conf_len, conf[1], conf[2],
                   conf[27], stats_len, stats0, icmp_len, mode);
    });
    CHECK(got == 1 && n == 1);
    CHECK(ok);
}

// The settings of a namespace made with a user namespace of its own belong
// to that user namespace's root (uid 1000 outside, 0 inside), who may
// change them (the global root's files stay the global root's); the
// initial namespace's stay as they were.
UTEST(ipv6_addrconf, settings_belong_to_the_owner_of_the_namespace) {
    const char* files[] = {"/proc/sys/net/ipv6/conf/all/forwarding", "/proc/sys/net/ipv6/icmp/ratelimit",
                           "/proc/sys/net/ipv6/route/max_size", "/proc/sys/net/ipv6/ip6frag_time",
                           "/proc/sys/net/ipv6/bindv6only"};
    // Read before the fork, in the initial namespace, to be compared at the end once the child has
    // changed its own copy.
    long before = sysctl_value(files[0]);
    // up carries the child's message that its namespaces exist, and go the parent's answer that
    // the id maps are written. The child may only look at owners after that, since without a map
    // its ids have no meaning inside.
    int up[2], go[2];
    REQUIRE(pipe(up) == 0 && pipe(go) == 0);
    int pid = fork();
    if (pid == 0) {
        char c;
        if (unshare(0x10000000 | 0x40000000)) _exit(77);  // user and network namespaces
        if (write(up[1], "u", 1) != 1 || read(go[0], &c, 1) != 1) _exit(2);
        // Ids show as the caller's user namespace sees them, or as they are:
        // a file of the global root tells which.
        struct stat global;
        if (stat("/proc/sys/kernel/ostype", &global)) _exit(3);
        // If the global root's file shows uid 0, ids are shown untranslated and the namespace's
        // owner appears as 1000. Otherwise they are translated, and the same owner appears as 0.
        unsigned root = global.st_uid == 0 ? 1000 : 0;
        int bad = 0;
        for (const char* f : files) {
            struct stat st;
            if (stat(f, &st) || st.st_uid != root || st.st_gid != root) {
                printf("# %s: uid %u gid %u\n", f, (unsigned)st.st_uid, (unsigned)st.st_gid);
                bad++;
            }
        }
        // Seeing the right owner is not enough: the write has to succeed and the new value has to
        // read back as 1.
        int fd = open(files[0], O_WRONLY);
        if (fd < 0 || write(fd, "1\n", 2) != 2) bad++;
        if (fd >= 0) close(fd);
        if (sysctl_value(files[0]) != 1) bad++;
        // Checks in a forked child do not reach the parent's result, so the outcome travels in the
        // exit status.
        _exit(bad ? 1 : 0);
    }
    REQUIRE(pid > 0);
    char c;
    REQUIRE(read(up[0], &c, 1) == 1);
    char path[64];
    const char* maps[] = {"uid_map", "gid_map"};
    for (const char* m : maps) {
        snprintf(path, sizeof(path), "/proc/%d/%s", pid, m);
        int fd = open(path, O_WRONLY);
        // Maps id 0 inside to id 1000 outside, for a range of one. The kernel takes a map in a
        // single write, so all 9 bytes have to go at once.
        CHECK(fd >= 0 && write(fd, "0 1000 1\n", 9) == 9);
        if (fd >= 0) close(fd);
    }
    CHECK(write(go[1], "g", 1) == 1);
    int status = 0;
    CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The child's 1 went to its own namespace's copy only.
    CHECK(sysctl_value(files[0]) == before);
}
