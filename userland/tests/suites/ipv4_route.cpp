// IPv4 configuration as a program sees it, each case in a network
// namespace of its own: lo's loopback address when it comes up, address
// requests and their announcements, the kernel routes of addresses, route
// requests that are refused, /proc/net/route and the forwarding trie
// against a model through the FIB-lookup netlink protocol.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "rtnl_msg.h"
#include "utest.h"

extern "C" int unshare(unsigned long flags);
extern "C" int ioctl(int fd, unsigned long req, ...);

using namespace rtnl;

namespace {

constexpr int RTM_SETLINK = 19, RTM_NEWADDR = 20, RTM_DELADDR = 21, RTM_GETADDR = 22, RTM_NEWROUTE = 24,
              RTM_DELROUTE = 25, RTM_GETROUTE = 26;
constexpr int IFA_ADDRESS = 1, IFA_LOCAL = 2, IFA_LABEL = 3, IFA_FLAGS = 8;
constexpr int RTA_DST = 1, RTA_OIF = 4, RTA_GATEWAY = 5, RTA_METRICS = 8, RTA_TABLE = 15;
constexpr int RTN_UNICAST = 1, RTN_LOCAL = 2, RTN_BROADCAST = 3, RTN_BLACKHOLE = 6, RTN_UNREACHABLE = 7,
              RTN_PROHIBIT = 8, RTN_THROW = 9;
constexpr int NETLINK_FIB_LOOKUP = 10;

// 16 bytes in all, which is the bare 16 that the link requests here pass as the size of their
// fixed part and the offset at which link_inet_conf starts to read attributes.
struct ifinfomsg {
    unsigned char family, pad;
    unsigned short type;
    int index;
    unsigned flags, change;
};
// The 8 bytes that follow the 16-byte netlink header in an address message. The flags field is one
// byte wide, so dump_addrs takes the flags from the 32-bit IFA_FLAGS attribute instead.
struct ifaddrmsg {
    unsigned char family, prefixlen, flags, scope;
    unsigned index;
};
struct rtmsg {
    unsigned char family, dst_len, src_len, tos, table, protocol, scope, type;
    unsigned flags;
};
// One record serves as question and answer: the test fills in addr and tb_id_in, and reads err,
// tb_id, prefixlen and type from the reply. It is 20 bytes long, 36 with the netlink header, and
// the layout must stay as it is because the reply is overlaid with it.
struct fib_result_nl {
    unsigned addr, mark;
    unsigned char tos, scope, tb_id_in, tb_id, prefixlen, nh_sel, type, scope_out;
    int err;
};

// The first octet goes into the top byte: ip(10, 0, 0, 1) is 0x0a000001. The model of the trie
// case compares and masks addresses in this form.
unsigned ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }
// len must be 0 to 32. Zero is handled apart because shifting a 32-bit value by 32 is undefined;
// mask_of(24) is 0xffffff00.
unsigned mask_of(int len) { return len ? ~0u << (32 - len) : 0; }

// A namespace of its own with lo up; the routing socket.
int fresh_namespace_with_lo_up(unsigned groups = 0) {
    // The namespace has to change before the socket is opened, since a netlink socket stays with
    // the namespace it was created in. Opened earlier, it would configure the namespace the test
    // came from.
    if (unshare(0x40000000)) return -1;
    int fd = open_socket(0, groups);
    if (fd < 0) return -1;
    req r(RTM_SETLINK, NLM_F_ACK, 16);
    ifinfomsg* m = (ifinfomsg*)r.fixed();
    m->index = 1;
    m->flags = 1;
    // change is the mask of flag bits to alter, so flags and change of 1 bring the device up and
    // leave its other flags alone.
    m->change = 1;
    r.send(fd);
    // A refused link request also ends in -1, so that one test of the descriptor tells a caller
    // whether the whole set-up worked.
    return ack_of(fd) == 0 ? fd : -1;
}

// Returns what ack_of makes of the answer: 0, or a negative error number such as -17 for an
// address already there. The default flags are meant for additions; the deletions in this suite
// pass 0 for them.
int addr_request(int fd, int type, unsigned local, int plen, int flags = NLM_F_CREATE | NLM_F_EXCL,
                 const char* want_text = nullptr) {
    req r(type, NLM_F_ACK | flags, sizeof(ifaddrmsg));
    ifaddrmsg* m = (ifaddrmsg*)r.fixed();
    m->family = 2;
    // The length is passed on unchecked, so that a case can send 33 and see the kernel refuse it.
    m->prefixlen = (unsigned char)plen;
    m->index = 1;
    r.put_u32(IFA_LOCAL, local);
    // Both attributes carry the same address, because there is no peer at the other end of a
    // point-to-point link.
    r.put_u32(IFA_ADDRESS, local);
    r.send(fd);
    return ack_of(fd, want_text);
}

// A copy of what one address message said. The label is copied as well, so that a record stays
// valid after the receive buffer has been used again.
struct addr_seen {
    unsigned local, flags;
    int plen, scope;
    char label[16];
};

// Stores the IPv4 addresses in the order of the dump and returns how many were stored, or the
// negative result of a failed dump. Entries beyond cap are dropped without a sign: with a cap of
// 8, nine addresses also give 8. A caller that checks the count therefore needs a cap above the
// number it expects.
int dump_addrs(int fd, addr_seen* out, int cap) {
    req r(RTM_GETADDR, NLM_F_DUMP, sizeof(ifaddrmsg));
    ((ifaddrmsg*)r.fixed())->family = 2;
    int n = 0;
    int got = dump(fd, r, [&](const nlmsghdr* h) {
        if (h->type != RTM_NEWADDR || n >= cap) return;
        const ifaddrmsg* m = (const ifaddrmsg*)((const char*)h + 16);
        msg_view v(h, sizeof(ifaddrmsg));
        addr_seen& a = out[n++];
        a.local = v.u32(IFA_LOCAL);
        a.flags = v.u32(IFA_FLAGS);
        a.plen = m->prefixlen;
        a.scope = m->scope;
        // An address without a label gets an empty string, and a long label is cut to 15
        // characters and terminated.
        snprintf(a.label, sizeof(a.label), "%s", v.data(IFA_LABEL) ? v.data(IFA_LABEL) : "");
    });
    return got < 0 ? got : n;
}

struct route_seen {
    unsigned dst;
    int len, table, type, scope;
    unsigned mtu;
};

// Works like dump_addrs, with the same silent limit at cap. It does not filter by table, so routes
// of the local table (255) and the main table (254) come back together and the table field has to
// tell them apart.
int dump_routes(int fd, route_seen* out, int cap) {
    req r(RTM_GETROUTE, NLM_F_DUMP, sizeof(rtmsg));
    ((rtmsg*)r.fixed())->family = 2;
    int n = 0;
    int got = dump(fd, r, [&](const nlmsghdr* h) {
        if (h->type != RTM_NEWROUTE || n >= cap) return;
        const rtmsg* m = (const rtmsg*)((const char*)h + 16);
        msg_view v(h, sizeof(rtmsg));
        route_seen& s = out[n++];
        // A default route has length 0 and no destination attribute, hence the test before the
        // read.
        s.dst = v.at[RTA_DST] ? v.u32(RTA_DST) : 0;
        s.len = m->dst_len;
        // The table comes from the 32-bit attribute, not from the one-byte header field, which has
        // no room for numbers above 255.
        s.table = (int)v.u32(RTA_TABLE);
        s.type = m->type;
        s.scope = m->scope;
        s.mtu = 0;
        if (v.at[RTA_METRICS]) {
            const char* p = v.data(RTA_METRICS);
            // Walks the attributes nested in the metrics. Each has a 4-byte header whose len
            // counts the header but not the padding, so the step rounds up to 4: a len of 10 moves
            // on by 12. Asking for 8 bytes makes sure that a header and a 32-bit value are there
            // before the value is read.
            for (int off = 0; off + 8 <= v.len(RTA_METRICS);) {
                const nlattr_u* a = (const nlattr_u*)(p + off);
                if (a->type == 2) s.mtu = *(const unsigned*)(p + off + 4);
                off += (a->len + 3) & ~3;
            }
        }
    });
    return got < 0 ? got : n;
}

// Destination, length, table and type must all match; scope and MTU are not compared. With n at 0,
// or negative after a failed dump, the loop does not run and the answer is false.
bool has_route(const route_seen* rs, int n, unsigned dst, int len, int table, int type) {
    for (int i = 0; i < n; i++)
        if (rs[i].dst == dst && rs[i].len == len && rs[i].table == table && rs[i].type == type) return true;
    return false;
}

// The cases fill in the first five fields by position, so their order must not change. The rest
// default to an exclusive creation on device 1, which is lo.
struct route_spec {
    unsigned dst;
    int len, type, scope, tos;
    int flags = NLM_F_CREATE | NLM_F_EXCL;
    // In this field and those after it, zero or null means that route_fill leaves the attribute
    // out. A case must therefore set oif to 0 for a route type that may not name a device.
    unsigned gw = 0;
    int oif = 1;
    const char* cc = nullptr;
    unsigned mtu = 0;
    unsigned hoplimit = 0;
};

// A main-table route request's header and attributes as s gives them.
void route_fill(req& r, const route_spec& s) {
    rtmsg* m = (rtmsg*)r.fixed();
    m->family = 2;
    m->dst_len = (unsigned char)s.len;
    m->tos = (unsigned char)s.tos;
    m->table = 254;
    m->protocol = 4;
    m->scope = (unsigned char)s.scope;
    m->type = (unsigned char)s.type;
    // A length of 0 makes a default route, which is sent without a destination; dst is then
    // ignored.
    if (s.len) r.put_u32(RTA_DST, s.dst);
    if (s.oif) r.put_u32(RTA_OIF, (unsigned)s.oif);
    if (s.gw) r.put_u32(RTA_GATEWAY, s.gw);
    // The nest is opened only when there is a metric to put in it, and closed after the last one.
    // The keys 2, 10 and 16 are numbers within the metrics, not route attributes; dump_routes and
    // main_route look for the first two when they read routes back.
    if (s.cc || s.mtu || s.hoplimit) {
        int nest = r.nest(RTA_METRICS);
        if (s.mtu) r.put_u32(2, s.mtu);
        if (s.hoplimit) r.put_u32(10, s.hoplimit);
        if (s.cc) r.put_str(16, s.cc);
        r.end(nest);
    }
}

int route_request(int fd, int cmd, const route_spec& s, const char* want_text = nullptr) {
    // The creation flags go out with a new route only. A deletion can thus reuse the route_spec
    // that made the route without clearing its flags.
    req r(cmd, NLM_F_ACK | (cmd == RTM_NEWROUTE ? s.flags : 0), sizeof(rtmsg));
    route_fill(r, s);
    r.send(fd);
    return ack_of(fd, want_text);
}

// Addresses on the wire are in network order, which is this host's order.
unsigned be(unsigned h) { return h; }

// Reads at most cap - 1 bytes, which leaves room for the terminator, and returns the length
// without it. On failure no terminator is written, so the length must be checked before the text
// is used.
long read_text(const char* path, char* buf, long cap) {
    long n = utest_read_file(path, buf, cap - 1);
    if (n >= 0) buf[n] = 0;
    return n;
}

// Counts newline characters, so a last line without one is not counted: "a\nb" gives 1.
int count_lines(const char* text) {
    int n = 0;
    for (const char* p = text; *p; p++) n += *p == '\n';
    return n;
}

}  // namespace

UTEST(ipv4_route, loopback_address_when_lo_comes_up) {
    // The common helper is not used because it would bring lo up and take the acknowledgement
    // itself. This case needs lo still down, and a socket that already listens when the address
    // appears.
    if (unshare(0x40000000)) utest_skip("no network namespaces");
    int fd = open_socket(0, 1u << 4);  // group 5: IPv4 addresses
    REQUIRE(fd >= 0);
    addr_seen a[8];
    CHECK(dump_addrs(fd, a, 8) == 0);
    req r(RTM_SETLINK, NLM_F_ACK, 16);
    ifinfomsg* m = (ifinfomsg*)r.fixed();
    m->index = 1;
    m->flags = m->change = 1;
    r.send(fd);
    // The announcement of the new address comes before the acknowledgement.
    long n = recvfrom(fd, rx, sizeof(rx), 0, nullptr, nullptr);
    CHECK(n > 16 && ((nlmsghdr*)rx)->type == RTM_NEWADDR);
    while (n > 16 && ((nlmsghdr*)rx)->type != 2) n = recvfrom(fd, rx, sizeof(rx), 0, nullptr, nullptr);
    // Message type 2 carries an error number right after the header, and 0 there is the
    // acknowledgement. The loop above skips announcements until it comes.
    CHECK(n > 16 && *(int*)(rx + 16) == 0);
    REQUIRE(dump_addrs(fd, a, 8) == 1);
    CHECK(a[0].local == be(ip(127, 0, 0, 1)));
    CHECK(a[0].plen == 8);
    CHECK(a[0].scope == 254);
    CHECK(!strcmp(a[0].label, "lo"));
    CHECK(a[0].flags == 0x80);
    // Its kernel routes, all in the local table.
    route_seen rs[16];
    int k = dump_routes(fd, rs, 16);
    // The exact count matters as much as the three lookups below: it shows that coming up adds
    // nothing to the main table. Later cases build on it, with 6 routes after one more address and
    // a base of 3 prefixes in the trie.
    CHECK(k == 3);
    CHECK(has_route(rs, k, be(ip(127, 0, 0, 0)), 8, 255, RTN_LOCAL));
    CHECK(has_route(rs, k, be(ip(127, 0, 0, 1)), 32, 255, RTN_LOCAL));
    CHECK(has_route(rs, k, be(ip(127, 255, 255, 255)), 32, 255, RTN_BROADCAST));
}

UTEST(ipv4_route, secondary_addresses_and_refused_addresses) {
    int fd = fresh_namespace_with_lo_up();
    REQUIRE(fd >= 0);
    // Opened after lo came up, so its queue does not hold the announcement of 127.0.0.1. That is
    // why the count at the end can be exactly 4; it also shows that the refused requests announce
    // nothing.
    int listener = open_socket(0, 1u << 4);
    REQUIRE(listener >= 0);
    CHECK(addr_request(fd, RTM_NEWADDR, be(ip(10, 0, 0, 1)), 24) == 0);
    CHECK(addr_request(fd, RTM_NEWADDR, be(ip(10, 0, 0, 2)), 24) == 0);
    CHECK(addr_request(fd, RTM_NEWADDR, be(ip(10, 0, 0, 1)), 24, NLM_F_CREATE | NLM_F_EXCL,
                       "ipv4: Address already assigned") == -17);
    // Exclusive creation is left out here, so the refusal is down to the prefix length, 33 being
    // one more than an IPv4 address has bits.
    CHECK(addr_request(fd, RTM_NEWADDR, be(ip(10, 0, 0, 3)), 33, NLM_F_CREATE, "ipv4: Invalid prefix length") ==
          -22);
    addr_seen a[8];
    REQUIRE(dump_addrs(fd, a, 8) == 3);
    CHECK(a[1].local == be(ip(10, 0, 0, 1)) && a[1].flags == 0x80);
    CHECK(a[2].local == be(ip(10, 0, 0, 2)) && a[2].flags == 0x81);
    // Without promotion the secondary goes with its primary.
    CHECK(addr_request(fd, RTM_DELADDR, be(ip(10, 0, 0, 1)), 24, 0) == 0);
    // One request removed two addresses; what is left is 127.0.0.1.
    CHECK(dump_addrs(fd, a, 8) == 1);
    CHECK(addr_request(fd, RTM_DELADDR, be(ip(10, 0, 0, 9)), 24, 0, "ipv4: Address not found") == -99);
    // The listener saw two additions and two deletions, in order.
    int seen[8], ns = 0;
    long n;
    // The flag 0x40 makes the read non-blocking, so the loop ends when the queue is empty instead
    // of waiting. The bound of 8 leaves room to notice more messages than the 4 expected.
    while (ns < 8 && (n = recvfrom(listener, rx, sizeof(rx), 0x40, nullptr, nullptr)) > 0)
        seen[ns++] = ((nlmsghdr*)rx)->type;
    CHECK(ns == 4);
    CHECK(seen[0] == RTM_NEWADDR && seen[1] == RTM_NEWADDR);
    CHECK(seen[2] == RTM_DELADDR && seen[3] == RTM_DELADDR);
}

// Forwarding switched on for "all" turns every device's forwarding on and
// "all"'s redirects off; a device's rp_filter file takes 3 (the link
// attribute refuses it); a netmask with a hole is refused.
UTEST(ipv4_route, forwarding_for_all_and_device_files) {
    int fd = fresh_namespace_with_lo_up();
    REQUIRE(fd >= 0);
    char text[16];
    CHECK(utest_write_file("/proc/sys/net/ipv4/conf/all/forwarding", "1") == 0);
    CHECK(read_text("/proc/sys/net/ipv4/conf/lo/forwarding", text, sizeof(text)) > 0 && !strcmp(text, "1\n"));
    CHECK(read_text("/proc/sys/net/ipv4/conf/all/accept_redirects", text, sizeof(text)) > 0 && !strcmp(text, "0\n"));
    CHECK(utest_write_file("/proc/sys/net/ipv4/conf/lo/rp_filter", "3") == 0);
    CHECK(read_text("/proc/sys/net/ipv4/conf/lo/rp_filter", text, sizeof(text)) > 0 && !strcmp(text, "3\n"));
    // The datagram socket sends nothing; it is just a handle on which the address ioctl can be
    // made.
    int s = socket(2, 2, 0);
    ifreq_in4 r{};
    strcpy(r.name, "lo");
    r.family = 2;
    r.addr = be(ip(255, 0, 255, 0));
    CHECK(ioctl(s, 0x891c, &r) == -1 && errno == EINVAL);  // SIOCSIFNETMASK
    close(s);
    close(fd);
}

// A renamed device takes its addresses' labels along: the first label is
// the new name, a label with a suffix keeps it.
UTEST(ipv4_route, labels_follow_a_renamed_device) {
    int fd = fresh_namespace_with_lo_up();
    REQUIRE(fd >= 0);
    {
        // Built by hand because addr_request has no way to send a label.
        req r(RTM_NEWADDR, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, sizeof(ifaddrmsg));
        ifaddrmsg* m = (ifaddrmsg*)r.fixed();
        m->family = 2;
        m->prefixlen = 24;
        m->index = 1;
        r.put_u32(IFA_LOCAL, be(ip(10, 0, 0, 1)));
        r.put_u32(IFA_ADDRESS, be(ip(10, 0, 0, 1)));
        r.put_str(IFA_LABEL, "lo:1");
        r.send(fd);
        REQUIRE(ack_of(fd) == 0);
    }
    // Two passes: the first has no name and takes the device down, the second renames it. The
    // order counts, since the rename would be refused while the device is up.
    const char* const names[] = {nullptr, "lan0"};
    for (const char* name : names) {
        req r(RTM_SETLINK, NLM_F_ACK, 16);
        ifinfomsg* m = (ifinfomsg*)r.fixed();
        m->index = 1;
        m->change = 1;  // down first: a running device keeps its name
        if (name) r.put_str(3, name);  // IFLA_IFNAME
        r.send(fd);
        CHECK(ack_of(fd) == 0);
    }
    addr_seen a[8];
    // One match is due from each address: "lo" must have become "lan0", and "lo:1" must have
    // become "lan0:1". The count of 2 addresses also shows that both outlived the device going
    // down.
    int n = dump_addrs(fd, a, 8), matched = 0;
    for (int i = 0; i < n; i++) {
        if (a[i].local == be(ip(127, 0, 0, 1))) matched += !strcmp(a[i].label, "lan0");
        if (a[i].local == be(ip(10, 0, 0, 1))) matched += !strcmp(a[i].label, "lan0:1");
    }
    CHECK(n == 2 && matched == 2);
    close(fd);
}

UTEST(ipv4_route, promoted_secondary_address) {
    int fd = fresh_namespace_with_lo_up();
    REQUIRE(fd >= 0);
    // This has to be set before the primary is deleted. With the setting off, the same deletion
    // takes the secondary along, as secondary_addresses_and_refused_addresses checks.
    CHECK(utest_write_once("/proc/sys/net/ipv4/conf/lo/promote_secondaries", "1") == 1);
    int listener = open_socket(0, 1u << 4);
    REQUIRE(listener >= 0);
    CHECK(addr_request(fd, RTM_NEWADDR, be(ip(10, 0, 0, 1)), 24) == 0);
    CHECK(addr_request(fd, RTM_NEWADDR, be(ip(10, 0, 0, 2)), 24) == 0);
    CHECK(addr_request(fd, RTM_DELADDR, be(ip(10, 0, 0, 1)), 24, 0) == 0);
    addr_seen a[8];
    REQUIRE(dump_addrs(fd, a, 8) == 2);
    CHECK(a[1].local == be(ip(10, 0, 0, 2)) && a[1].flags == 0x80);
    // Deleted, then the promoted one announced anew.
    int seen[8], ns = 0;
    long n;
    while (ns < 8 && (n = recvfrom(listener, rx, sizeof(rx), 0x40, nullptr, nullptr)) > 0)
        seen[ns++] = ((nlmsghdr*)rx)->type;
    // Four messages as in the case without promotion, but the last is a new address instead of a
    // second deletion.
    CHECK(ns == 4 && seen[2] == RTM_DELADDR && seen[3] == RTM_NEWADDR);
    // It keeps the subnet's routes.
    route_seen rs[32];
    int k = dump_routes(fd, rs, 32);
    // The /24 route was there for both addresses, so it must survive the change of primary, while
    // the /32 route of the deleted address must go.
    CHECK(has_route(rs, k, be(ip(10, 0, 0, 2)), 32, 255, RTN_LOCAL));
    CHECK(has_route(rs, k, be(ip(10, 0, 0, 0)), 24, 255, RTN_LOCAL));
    CHECK(!has_route(rs, k, be(ip(10, 0, 0, 1)), 32, 255, RTN_LOCAL));
}

UTEST(ipv4_route, route_cache_files_and_settings) {
    if (unshare(0x40000000)) utest_skip("no network namespaces");
    static char text[1024];
    // The file is a single heading padded to 128 bytes, so this exact length also says that no
    // entries follow. The comparison below covers 60 characters, up to the tabs before "MTU".
    REQUIRE(read_text("/proc/net/rt_cache", text, sizeof(text)) == 128);
    CHECK(!strncmp(text, "Iface\tDestination\tGateway \tFlags\t\tRefCnt\tUse\tMetric\tSource\t\tMTU", 60));
    REQUIRE(read_text("/proc/net/stat/rt_cache", text, sizeof(text)) > 0);
    CHECK(!strncmp(text, "entries  in_hit   in_slow_tot", 29));
    // The heading and one row of counters.
    CHECK(count_lines(text) == 2);
    // "flush" is write-only (0200): a read is refused.
    CHECK(utest_read_file("/proc/sys/net/ipv4/route/flush", text, sizeof(text)) < 0 && errno == EACCES);
    // utest_write_once gives the number of bytes written, so success is 1 here, whereas
    // utest_write_file gives 0.
    CHECK(utest_write_once("/proc/sys/net/ipv4/route/flush", "1") == 1);
    REQUIRE(read_text("/proc/sys/net/ipv4/route/min_pmtu", text, sizeof(text)) > 0);
    CHECK(!strcmp(text, "552\n"));
    REQUIRE(read_text("/proc/sys/net/ipv4/route/mtu_expires", text, sizeof(text)) > 0);
    CHECK(!strcmp(text, "600\n"));
    REQUIRE(read_text("/proc/sys/net/ipv4/conf/all/accept_redirects", text, sizeof(text)) > 0);
    // The value before forwarding is switched on. It has to be read first, for the 0 checked
    // further down would otherwise not show a change.
    CHECK(!strcmp(text, "1\n"));
    REQUIRE(read_text("/proc/sys/net/ipv4/conf/default/accept_source_route", text, sizeof(text)) > 0);
    CHECK(!strcmp(text, "1\n"));
    // Turning forwarding on for all turns off accepting redirects there.
    CHECK(utest_write_once("/proc/sys/net/ipv4/ip_forward", "1") == 1);
    REQUIRE(read_text("/proc/sys/net/ipv4/conf/all/accept_redirects", text, sizeof(text)) > 0);
    CHECK(!strcmp(text, "0\n"));
    REQUIRE(read_text("/proc/sys/net/ipv4/conf/lo/forwarding", text, sizeof(text)) > 0);
    CHECK(!strcmp(text, "1\n"));
}

UTEST(ipv4_route, netconf_of_a_device) {
    int fd = fresh_namespace_with_lo_up();
    REQUIRE(fd >= 0);
    // A value of 2 is set so that the reply can be seen to carry this device's setting: attribute
    // 3 must bring it back below.
    REQUIRE(utest_write_once("/proc/sys/net/ipv4/conf/lo/rp_filter", "2") == 1);
    // The fixed part is 4 bytes with the family in the first, so attributes start 20 bytes into
    // the message. No acknowledgement is asked for, which makes the reply the first message to
    // read.
    req r(82, 0, 4);
    *(unsigned char*)r.fixed() = 2;
    r.put_u32(1, 1);  // the device index of lo
    r.send(fd);
    long n = recvfrom(fd, rx, sizeof(rx), 0, nullptr, nullptr);
    REQUIRE(n > 20 && ((nlmsghdr*)rx)->type == 80);
    msg_view v((const nlmsghdr*)rx, 4);
    // The number of attributes and the order of the first three are part of what is checked, not
    // just their values.
    CHECK(v.ntypes == 7 && v.types[0] == 1 && v.types[1] == 2 && v.types[2] == 3);
    CHECK(v.u32(1) == 1 && v.u32(3) == 2 && v.u32(2) == 0);
    req bad(82, NLM_F_ACK, 4);
    *(unsigned char*)bad.fixed() = 2;
    bad.put_u32(1, 99);
    bad.send(fd);
    // There is no device with index 99, and the answer is "no such device" (19).
    CHECK(ack_of(fd) == -19);
}

UTEST(ipv4_route, autoconfiguration_record) {
    static char text[256];
    // 8 is the length of "#MANUAL\n", so nothing may follow that line.
    CHECK(read_text("/proc/net/pnp", text, sizeof(text)) == 8 && !strcmp(text, "#MANUAL\n"));
    CHECK(read_text("/proc/net/ipconfig/ntp_servers", text, sizeof(text)) == 0);
}

UTEST(ipv4_route, address_routes_and_proc_route) {
    int fd = fresh_namespace_with_lo_up();
    REQUIRE(fd >= 0);
    REQUIRE(addr_request(fd, RTM_NEWADDR, be(ip(10, 0, 0, 1)), 24) == 0);
    route_seen rs[32];
    int k = dump_routes(fd, rs, 32);
    CHECK(k == 6);
    CHECK(has_route(rs, k, be(ip(10, 0, 0, 1)), 32, 255, RTN_LOCAL));
    // On a loopback device the prefix route is a local one too.
    CHECK(has_route(rs, k, be(ip(10, 0, 0, 0)), 24, 255, RTN_LOCAL));
    CHECK(has_route(rs, k, be(ip(10, 0, 0, 255)), 32, 255, RTN_BROADCAST));
    // A route of the main table shows in /proc/net/route; the local table's
    // and broadcast routes do not.
    route_spec s{be(ip(10, 9, 9, 0)), 24, RTN_UNICAST, 253, 0};
    CHECK(route_request(fd, RTM_NEWROUTE, s) == 0);
    // The same request again meets the exclusive flag that route_spec sets by default, so it fails
    // with "exists" (17).
    CHECK(route_request(fd, RTM_NEWROUTE, s) == -17);
    static char text[4096];
    REQUIRE(read_text("/proc/net/route", text, sizeof(text)) > 0);
    const char* header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT";
    CHECK(!strncmp(text, header, strlen(header)));
    // Each line is padded to 127 characters and a newline. The route's line therefore starts at
    // 128 and ends with the newline at 255.
    CHECK(text[127] == '\n');
    CHECK(count_lines(text) == 2);
    const char* line = "lo\t0A090900\t00000000\t0001\t0\t0\t0\tFFFFFF00\t0\t0\t0 ";
    CHECK(!strncmp(text + 128, line, strlen(line)));
    CHECK(text[255] == '\n');
    CHECK(route_request(fd, RTM_DELROUTE, s) == 0);
    CHECK(route_request(fd, RTM_DELROUTE, s) == -3);
    // Deleting the address takes its routes along.
    CHECK(addr_request(fd, RTM_DELADDR, be(ip(10, 0, 0, 1)), 24, 0) == 0);
    CHECK(dump_routes(fd, rs, 32) == 3);
}

UTEST(ipv4_route, refused_routes_and_metrics) {
    int fd = fresh_namespace_with_lo_up();
    REQUIRE(fd >= 0);
    route_spec tos{be(ip(10, 1, 0, 0)), 16, RTN_UNICAST, 253, 0x01};
    CHECK(route_request(fd, RTM_NEWROUTE, tos, "Invalid dsfield (tos): ECN bits must be 0") == -22);
    route_spec host{be(ip(10, 2, 0, 0)), 16, RTN_UNICAST, 254, 0};
    host.gw = be(ip(127, 0, 0, 1));
    CHECK(route_request(fd, RTM_NEWROUTE, host, "Route with host scope can not have a gateway") == -22);
    route_spec cc{be(ip(10, 3, 0, 0)), 16, RTN_UNICAST, 253, 0};
    cc.cc = "nosuch";
    CHECK(route_request(fd, RTM_NEWROUTE, cc, "Unknown tcp congestion algorithm") == -22);
    route_spec bad_prefix{be(ip(10, 4, 0, 1)), 16, RTN_UNICAST, 253, 0};
    CHECK(route_request(fd, RTM_NEWROUTE, bad_prefix, "Invalid prefix for given prefix length") == -22);
    // The device is what is refused here: oif keeps its default of 1. Cases that want such a route
    // accepted set it to 0.
    route_spec bh{be(ip(10, 5, 0, 0)), 16, RTN_BLACKHOLE, 0, 0};
    CHECK(route_request(fd, RTM_NEWROUTE, bh,
                        "Gateway, device and multipath can not be specified for this route type") == -22);
    route_spec mtu{be(ip(10, 6, 0, 0)), 16, RTN_UNICAST, 253, 0};
    // Larger than a route may hold: it is accepted but cut down, and must read back as 65520.
    mtu.mtu = 70000;
    CHECK(route_request(fd, RTM_NEWROUTE, mtu) == 0);
    route_seen rs[16];
    int k = dump_routes(fd, rs, 16);
    bool found = false;
    for (int i = 0; i < k; i++)
        if (rs[i].dst == be(ip(10, 6, 0, 0))) found = rs[i].mtu == 65520 && rs[i].table == 254;
    CHECK(found);
    CHECK(route_request(fd, RTM_NEWROUTE, mtu) == -17);
}

namespace {

// One main-table route as the model knows it. Prefix and length together identify a route, so the
// model expects a second one with the same pair to be refused whatever its type.
struct model_route {
    unsigned prefix;
    int len, type;
};

unsigned rng;
// A linear congruential generator whose lowest bit merely alternates, so the shift drops it. The
// result has 31 bits and its top bit is always 0; where a full 32-bit value is needed, two draws
// are combined, one of them shifted by 16.
unsigned rnd() {
    rng = rng * 1103515245u + 12345u;
    return rng >> 1;
}

// The error a lookup must report when the longest match has this type, and 0 for a route that can
// be used. The throw type gives -11, the same as finding no route.
int model_error(int type) {
    switch (type) {
    case RTN_BLACKHOLE: return -22;
    case RTN_UNREACHABLE: return -113;
    case RTN_PROHIBIT: return -13;
    case RTN_THROW: return -11;
    default: return 0;
    }
}

bool in_loopback_net(unsigned a) { return (a >> 24) == 127; }

// Returns the first prefix count in the text. When the label is missing the result is 0xffffffff,
// which cannot pass for one of the small counts the case expects.
unsigned triestat_prefixes(const char* text) {
    const char* p = strstr(text, "Prefixes:");
    return p ? (unsigned)strtoul(p + 9, nullptr, 10) : 0xffffffffu;
}

}  // namespace

UTEST(ipv4_route, trie_matches_model_over_fib_lookup) {
    int fd = fresh_namespace_with_lo_up();
    REQUIRE(fd >= 0);
    // Opened after the change of namespace, so that lookups see the same tables the route requests
    // on fd change.
    int lk = open_socket(NETLINK_FIB_LOOKUP);
    REQUIRE(lk >= 0);
    static char before[8192], text[8192];
    // The whole trie is kept as text before the first change. After every route has been removed,
    // the trie must print exactly the same again.
    REQUIRE(read_text("/proc/net/fib_trie", before, sizeof(before)) > 0);
    REQUIRE(read_text("/proc/net/fib_triestat", text, sizeof(text)) > 0);
    CHECK(!strncmp(text, "Basic info: size of leaf: 32 bytes, size of tnode: 28 bytes.\n", 61));
    const unsigned base = triestat_prefixes(text);
    CHECK(base == 3);
    const int kMax = 400, kSteps = 5000;
    static model_route routes[kMax];
    int n = 0;
    rng = 5489;
    printf("# seed %u\n", rng);
    const int types[5] = {RTN_UNICAST, RTN_BLACKHOLE, RTN_UNREACHABLE, RTN_PROHIBIT, RTN_THROW};
    int mismatches = 0;
    for (int step = 0; step < kSteps && mismatches < 5; step++) {
        // An empty table must grow and a full one must shrink. In between, 65 of 100 steps add
        // below 200 routes and 40 of 100 from there on, so the table keeps changing in both
        // directions at a fair size and stays within the array.
        bool add = n == 0 || (n < kMax && rnd() % 100 < (n < 200 ? 65u : 40u));
        if (add) {
            int len = (int)(rnd() % 33);
            unsigned p = ((rnd() & 1) ? ip(10, 0, 0, 0) | (rnd() & 0xffff) : rnd() ^ (rnd() << 16)) & mask_of(len);
            if (len >= 8 && in_loopback_net(p)) continue;
            model_route r{p, len, types[rnd() % 5]};
            route_spec s{be(p), len, r.type, r.type == RTN_UNICAST ? 253 : 0, 0};
            // Types other than unicast are refused when they name a device.
            if (r.type != RTN_UNICAST) s.oif = 0;
            // Success is expected unless the model already holds this prefix and length, in which
            // case the exclusive flag must make the kernel say "exists".
            int want = 0;
            for (int i = 0; i < n; i++)
                if (routes[i].prefix == p && routes[i].len == len) want = -17;
            int got = route_request(fd, RTM_NEWROUTE, s);
            if (got != want) {
                mismatches++;
                printf("# step %d add %08x/%d: %d, want %d\n", step, p, len, got, want);
            }
            // The model follows the kernel's answer, not the expected one, so that one mismatch
            // does not set off a chain of others. There is room for the entry because additions
            // stop at kMax.
            if (got == 0) routes[n++] = r;
        } else {
            int i = (int)(rnd() % (unsigned)n);
            // Type 0 and scope 255 leave both open, so that the prefix and length pick the route
            // whatever kind it is.
            route_spec s{be(routes[i].prefix), routes[i].len, 0, 255, 0};
            s.oif = 0;
            int got = route_request(fd, RTM_DELROUTE, s);
            if (got != 0) {
                mismatches++;
                printf("# step %d delete %08x/%d: %d\n", step, routes[i].prefix, routes[i].len, got);
            }
            // The last entry fills the gap. This reorders the model, which does no harm because
            // every search runs through the whole array.
            routes[i] = routes[--n];
        }
        // One lookup near a route and one anywhere.
        for (int q = 0; q < 2; q++) {
            unsigned key;
            if (q == 0 && n) {
                const model_route& r = routes[rnd() % (unsigned)n];
                // Keeps the prefix and draws the host bits at random. The key thus matches this
                // route for certain, though a longer one inside it may be the right answer.
                key = r.prefix | (rnd() & ~mask_of(r.len));
            } else {
                key = rnd() ^ (rnd() << 16);
            }
            if (in_loopback_net(key)) continue;
            // The longest match by plain search, as the reference for the trie. There can be no
            // tie: two routes of equal length that both match the key would have the same prefix,
            // and the model holds each pair once.
            int best = -1;
            for (int i = 0; i < n; i++)
                if (((key ^ routes[i].prefix) & mask_of(routes[i].len)) == 0 && (best < 0 || routes[i].len > routes[best].len))
                    best = i;
            struct {
                nlmsghdr h;
                fib_result_nl f;
            } msg = {};
            msg.h.len = sizeof(msg);
            msg.h.type = 0x10;
            msg.h.flags = NLM_F_REQUEST;
            msg.f.addr = be(key);
            // The lookup names the main table, where the random routes were put; the reply must
            // name it too.
            msg.f.tb_id_in = 254;
            sockaddr_nl k{AF_NETLINK, 0, 0, 0};
            sendto(lk, &msg, sizeof(msg), 0, &k, 12);
            long got = recvfrom(lk, rx, sizeof(rx), 0, nullptr, nullptr);
            const fib_result_nl* f = (const fib_result_nl*)(rx + 16);
            // With no matching route the answer is -11; otherwise the type of the longest match
            // decides.
            int want = best < 0 ? -11 : model_error(routes[best].type);
            bool ok = got == (long)sizeof(msg) && f->err == want && f->tb_id == 254;
            // Prefix length and type are compared only when a usable route was expected; for an
            // error, the error number is the whole check.
            if (ok && !want) ok = f->prefixlen == routes[best].len && f->type == routes[best].type;
            if (!ok) {
                mismatches++;
                printf("# step %d lookup %08x: err %d len %d type %d, want %d len %d type %d\n", step, key, f->err,
                       f->prefixlen, f->type, want, best < 0 ? -1 : routes[best].len,
                       best < 0 ? -1 : routes[best].type);
            }
        }
        // Every 500 steps the kernel's own count is compared: the 3 prefixes of lo plus one for
        // each route of the model. This would show entries left behind that the random lookups
        // happen to miss.
        if (step % 500 == 499) {
            read_text("/proc/net/fib_triestat", text, sizeof(text));
            if (triestat_prefixes(text) != base + (unsigned)n) {
                mismatches++;
                printf("# step %d: %u prefixes, want %u\n", step, triestat_prefixes(text), base + (unsigned)n);
            }
        }
    }
    CHECK(mismatches == 0);
    // Empties the table from the end of the model, so that the comparison with the saved text
    // below also shows whether the trie has shrunk back to its first shape.
    while (n) {
        route_spec s{be(routes[n - 1].prefix), routes[n - 1].len, 0, 255, 0};
        s.oif = 0;
        CHECK(route_request(fd, RTM_DELROUTE, s) == 0);
        n--;
    }
    REQUIRE(read_text("/proc/net/fib_trie", text, sizeof(text)) > 0);
    CHECK(!strcmp(text, before));
}

namespace {

constexpr int RTM_NEWNEXTHOP = 104, RTM_DELNEXTHOP = 105, RTM_GETNEXTHOPBUCKET = 118;
constexpr int NHA_ID = 1, NHA_GROUP = 2, NHA_GROUP_TYPE = 3, NHA_OIF = 5, NHA_RES_GROUP = 12,
              NHA_RES_BUCKET = 13;
constexpr int RTA_NH_ID = 30;

struct nhmsg {
    unsigned char family, scope, protocol, resvd;
    unsigned flags;
};
// One member of a group, 8 bytes on the wire. The weight is stored less one, so 0 stands for a
// weight of 1.
struct nh_grp {
    unsigned id;
    unsigned char weight, weight_high;
    unsigned short resvd;
};

// Makes a nexthop with the given id that leads out of lo (device 1). The creation is exclusive, so
// an id already in use is an error and not a replacement.
int nexthop_single(int fd, unsigned id) {
    req r(RTM_NEWNEXTHOP, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, sizeof(nhmsg));
    nhmsg* m = (nhmsg*)r.fixed();
    m->family = 2;
    m->protocol = 4;
    r.put_u32(NHA_ID, id);
    r.put_u32(NHA_OIF, 1);
    r.send(fd);
    return ack_of(fd);
}

// A group of the members (id, weight); resilient with buckets when given.
int nexthop_group(int fd, unsigned id, const unsigned (*members)[2], int n, int buckets, int flags,
                  const char* want_text = nullptr, int idle_timer = -1) {
    // Unlike nexthop_single, this leaves the family in the header alone, since a group has members
    // in place of a family and a device of its own. At most 8 members fit into the array below.
    req r(RTM_NEWNEXTHOP, NLM_F_ACK | flags, sizeof(nhmsg));
    r.put_u32(NHA_ID, id);
    nh_grp g[8] = {};
    for (int i = 0; i < n; i++) {
        g[i].id = members[i][0];
        // Moves the weight to its stored form: 2 is sent as 1. A weight must be at least 1, as 0
        // would wrap to 255.
        g[i].weight = (unsigned char)(members[i][1] - 1);
    }
    r.put(NHA_GROUP, g, (int)sizeof(nh_grp) * n);
    // buckets has three meanings: negative makes a plain group, 0 a resilient one without naming a
    // count, which a replacement uses to keep the count it has, and a positive number sets the
    // count.
    if (buckets >= 0) {
        unsigned short type = 1;
        r.put(NHA_GROUP_TYPE, &type, 2);
        int nest = r.nest(NHA_RES_GROUP);
        if (buckets > 0) {
            unsigned short b = (unsigned short)buckets;
            r.put(1, &b, 2);
        }
        // Here 0 is a value to send, which is why -1 stands for no timer.
        if (idle_timer >= 0) r.put_u32(2, (unsigned)idle_timer);
        r.end(nest);
    }
    r.send(fd);
    return ack_of(fd, want_text);
}

// The member id of each bucket of a resilient group; the bucket count.
int bucket_members(int fd, unsigned group, unsigned* out, int cap) {
    // Members are stored under the bucket index each message gives, not in order of arrival. The
    // result is the number of bucket messages counted, up to cap, or a negative error from the
    // dump.
    req r(RTM_GETNEXTHOPBUCKET, NLM_F_DUMP, sizeof(nhmsg));
    r.put_u32(NHA_ID, group);
    int n = 0;
    int got = dump(fd, r, [&](const nlmsghdr* h) {
        msg_view v(h, sizeof(nhmsg));
        const char* nest = v.data(NHA_RES_BUCKET);
        if (!nest || n >= cap) return;
        // The start value lies beyond any cap used here, so a message without an index is counted
        // but writes nothing to out.
        unsigned index = 0xffff, member = 0;
        for (int off = 0; off + 4 <= v.len(NHA_RES_BUCKET);) {
            const nlattr_u* a = (const nlattr_u*)(nest + off);
            if (a->type == 1) index = *(const unsigned short*)(nest + off + 4);
            if (a->type == 3) member = *(const unsigned*)(nest + off + 4);
            off += (a->len + 3) & ~3;
        }
        if (index < (unsigned)cap) out[index] = member;
        n++;
    });
    return got < 0 ? got : n;
}

int count_of(const unsigned* v, int n, unsigned id) {
    int c = 0;
    for (int i = 0; i < n; i++) c += v[i] == id;
    return c;
}

}  // namespace

UTEST(ipv4_route, nexthop_groups_and_resilient_buckets) {
    int fd = fresh_namespace_with_lo_up();
    REQUIRE(fd >= 0);
    for (unsigned id = 1; id <= 3; id++) CHECK(nexthop_single(fd, id) == 0);
    const unsigned twice[2][2] = {{1, 1}, {1, 1}};
    CHECK(nexthop_group(fd, 10, twice, 2, -1, NLM_F_CREATE, "Nexthop id can not be used twice in a group") == -22);
    const unsigned two[2][2] = {{1, 1}, {2, 1}};
    REQUIRE(nexthop_group(fd, 10, two, 2, 8, NLM_F_CREATE) == 0);
    unsigned b[8] = {};
    CHECK(bucket_members(fd, 10, b, 8) == 8);
    // Equal weights share the 8 buckets evenly, 4 each.
    CHECK(count_of(b, 8, 1) == 4 && count_of(b, 8, 2) == 4);
    // A third member of weight 2; with an idle timer of 0 the buckets move at once.
    const unsigned three[3][2] = {{1, 1}, {2, 1}, {3, 2}};
    CHECK(nexthop_group(fd, 10, three, 3, 0, NLM_F_REPLACE, nullptr, 0) == 0);
    // Cleared so that the ids of the first dump cannot be taken for results of the second.
    memset(b, 0, sizeof(b));
    CHECK(bucket_members(fd, 10, b, 8) == 8);
    // The weights 1, 1 and 2 add up to 4, so the 8 buckets split into 2, 2 and 4. That there are
    // still 8 shows that a replacement without a count keeps the old one.
    CHECK(count_of(b, 8, 1) == 2 && count_of(b, 8, 2) == 2 && count_of(b, 8, 3) == 4);
    // A bucket index at the bucket count is out of bounds.
    req g(RTM_GETNEXTHOPBUCKET, NLM_F_ACK, sizeof(nhmsg));
    g.put_u32(NHA_ID, 10);
    int nest = g.nest(NHA_RES_BUCKET);
    // The group has buckets 0 to 7.
    unsigned short idx = 8;
    g.put(1, &idx, 2);
    g.end(nest);
    g.send(fd);
    CHECK(ack_of(fd, "Bucket index out of bounds") == -2);
}

// A member of a group cannot be replaced by a bridge-database nexthop;
// nexthops created without an id get two different ids, none of them 0.
UTEST(ipv4_route, nexthop_ids_and_fdb_members) {
    int fd = fresh_namespace_with_lo_up();
    REQUIRE(fd >= 0);
    constexpr int NHA_GATEWAY = 6, NHA_FDB = 11, RTM_GETNEXTHOP = 106;
    REQUIRE(nexthop_single(fd, 1) == 0 && nexthop_single(fd, 2) == 0);
    const unsigned two[2][2] = {{1, 1}, {2, 1}};
    REQUIRE(nexthop_group(fd, 10, two, 2, -1, NLM_F_CREATE) == 0);
    {
        req r(RTM_NEWNEXTHOP, NLM_F_ACK | NLM_F_REPLACE, sizeof(nhmsg));
        ((nhmsg*)r.fixed())->family = 2;
        r.put_u32(NHA_ID, 1);
        r.put_u32(NHA_GATEWAY, be(ip(10, 0, 0, 9)));
        // This attribute has no payload; its presence alone makes the nexthop a bridge-database
        // one.
        r.put(NHA_FDB, nullptr, 0);
        r.send(fd);
        CHECK(ack_of(fd, "Cannot change nexthop FDB status while in a group") == -22);
    }
    for (int i = 0; i < 2; i++) {
        // nexthop_single is of no use here because it always sends an id, and this request must
        // leave the choice to the kernel.
        req r(RTM_NEWNEXTHOP, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, sizeof(nhmsg));
        nhmsg* m = (nhmsg*)r.fixed();
        m->family = 2;
        m->protocol = 4;
        r.put_u32(NHA_OIF, 1);
        r.send(fd);
        CHECK(ack_of(fd) == 0);
    }
    unsigned ids[8] = {};
    int n = 0;
    req d(RTM_GETNEXTHOP, NLM_F_DUMP, sizeof(nhmsg));
    dump(fd, d, [&](const nlmsghdr* h) {
        if (h->type != RTM_NEWNEXTHOP || n == 8) return;
        msg_view v(h, sizeof(nhmsg));
        unsigned id = v.u32(NHA_ID);
        // Leaves out the two members and the group made above, so that what remains are the
        // nexthops whose ids the kernel chose.
        if (id != 1 && id != 2 && id != 10) ids[n++] = id;
    });
    CHECK(n == 2 && ids[0] && ids[1] && ids[0] != ids[1]);
    close(fd);
}

UTEST(ipv4_route, deleting_a_nexthop_removes_its_routes) {
    int fd = fresh_namespace_with_lo_up();
    REQUIRE(fd >= 0);
    REQUIRE(nexthop_single(fd, 7) == 0);
    // The finished request is kept, for it is sent a second time at the end, when nexthop 7 is
    // gone. The same bytes that were accepted must then be refused.
    req r(RTM_NEWROUTE, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, sizeof(rtmsg));
    route_spec s{be(ip(10, 7, 7, 0)), 24, RTN_UNICAST, 0, 0};
    s.oif = 0;  // the nexthop names the device
    route_fill(r, s);
    r.put_u32(RTA_NH_ID, 7);
    r.send(fd);
    CHECK(ack_of(fd) == 0);
    route_seen rs[16];
    int k = dump_routes(fd, rs, 16);
    CHECK(has_route(rs, k, be(ip(10, 7, 7, 0)), 24, 254, RTN_UNICAST));
    req d(RTM_DELNEXTHOP, NLM_F_ACK, sizeof(nhmsg));
    d.put_u32(NHA_ID, 7);
    // No route is deleted by request in this case, so its absence from the next dump is the doing
    // of this message.
    d.send(fd);
    CHECK(ack_of(fd) == 0);
    k = dump_routes(fd, rs, 16);
    CHECK(!has_route(rs, k, be(ip(10, 7, 7, 0)), 24, 254, RTN_UNICAST));
    // A route naming a nexthop that does not exist is refused.
    r.send(fd);
    CHECK(ack_of(fd, "Nexthop id does not exist") == -22);
}

namespace {

constexpr int RTA_SRC = 2, RTA_IIF = 3, RTA_PREFSRC = 7, RTA_CACHEINFO = 12, RTA_MARK = 16, RTA_UID = 25, RTA_IP_PROTO = 27;
constexpr unsigned RTM_F_CLONED = 0x200, RTM_F_LOOKUP_TABLE = 0x1000, RTM_F_FIB_MATCH = 0x2000;
constexpr unsigned RTCF_LOCAL = 0x80000000u;

// What to ask of a route lookup. Zero leaves an attribute out, except for proto, where 0 is a
// protocol number and -1 means absent.
struct route_get {
    unsigned dst = 0, src = 0, mark = 0;
    int iif = 0, oif = 0, proto = -1;
    unsigned char dst_len = 32, src_len = 0;
    unsigned flags = 0;
};

// One route-get request; the reply message (in rx) or -error.
int get_route(int fd, const route_get& g, const char* want_text = nullptr) {
    // No acknowledgement is asked for: success is answered by the route message itself, failure by
    // an error message. The reply stays in the shared buffer rx, so pointers and views into it
    // hold only until the next receive.
    req r(RTM_GETROUTE, 0, sizeof(rtmsg));
    rtmsg* m = (rtmsg*)r.fixed();
    m->family = 2;
    m->dst_len = g.dst_len;
    m->src_len = g.src_len;
    m->flags = g.flags;
    if (g.dst) r.put_u32(RTA_DST, g.dst);
    if (g.src) r.put_u32(RTA_SRC, g.src);
    if (g.iif) r.put_u32(RTA_IIF, (unsigned)g.iif);
    if (g.oif) r.put_u32(RTA_OIF, (unsigned)g.oif);
    if (g.mark) r.put_u32(RTA_MARK, g.mark);
    if (g.proto >= 0) {
        unsigned char p = (unsigned char)g.proto;
        r.put(RTA_IP_PROTO, &p, 1);
    }
    r.send(fd);
    long n = recvfrom(fd, rx, sizeof(rx), 0, nullptr, nullptr);
    // -1000, -2000 and -3000 mark a short reply, a missing error text and an unexpected message.
    // They lie outside the error numbers the cases compare with, so they cannot be mistaken for a
    // refusal by the kernel.
    if (n < 16) return -1000;
    nlmsghdr* h = (nlmsghdr*)rx;
    if (h->type == 2) {
        int err = *(int*)(rx + 16);
        if (want_text && !holds_text(rx, n, want_text)) return -2000;
        return err;
    }
    return h->type == RTM_NEWROUTE && h->seq == 7 ? 0 : -3000;
}

// Turns on strict checking of requests for this one socket. It stays on for later requests, so
// lenient checks must come first.
int strict_socket(int fd) {
    int on = 1;
    return setsockopt(fd, 270, 12, &on, 4);
}

}  // namespace

// An output route to lo's address: a local route of table 254 with the
// chosen source, the output device, metrics, uid and cache information,
// in the order of the message; with the table flag the local table.
UTEST(ipv4_route, route_get_output_route) {
    int fd = fresh_namespace_with_lo_up();
    REQUIRE(fd >= 0);
    route_get g;
    g.dst = be(ip(127, 0, 0, 1));
    REQUIRE(get_route(fd, g) == 0);
    const nlmsghdr* h = (const nlmsghdr*)rx;
    const rtmsg* m = (const rtmsg*)(rx + 16);
    CHECK(m->family == 2 && m->dst_len == 32 && m->src_len == 0 && m->protocol == 0 && m->scope == 0);
    CHECK(m->table == 254 && m->type == RTN_LOCAL);
    CHECK(m->flags == (RTCF_LOCAL | RTM_F_CLONED));
    msg_view v(h, sizeof(rtmsg));
    const int order[] = {RTA_TABLE, RTA_DST, RTA_OIF, RTA_PREFSRC, RTA_METRICS, RTA_UID, RTA_CACHEINFO};
    CHECK(v.ntypes == 7);
    // The loop is bounded by the real number of attributes as well, so that a short reply fails
    // the checks without reading past what was parsed.
    for (int i = 0; i < 7 && i < v.ntypes; i++) CHECK(v.types[i] == order[i]);
    CHECK(v.u32(RTA_TABLE) == 254 && v.u32(RTA_DST) == be(ip(127, 0, 0, 1)));
    CHECK(v.u32(RTA_OIF) == 1 && v.u32(RTA_PREFSRC) == be(ip(127, 0, 0, 1)));
    CHECK(v.u32(RTA_UID) == 0 && v.len(RTA_CACHEINFO) == 32);
    // The same destination again: without this flag the reply named table 254, with it the reply
    // must name the table that held the route, 255. The mark must come back too.
    g.flags = RTM_F_LOOKUP_TABLE;
    g.mark = 9;
    REQUIRE(get_route(fd, g) == 0);
    msg_view t((const nlmsghdr*)rx, sizeof(rtmsg));
    CHECK(((const rtmsg*)(rx + 16))->table == 255 && t.u32(RTA_TABLE) == 255 && t.u32(RTA_MARK) == 9);
    // The forwarding-table entry that matched.
    g.flags = RTM_F_FIB_MATCH;
    REQUIRE(get_route(fd, g) == 0);
    m = (const rtmsg*)(rx + 16);
    msg_view f((const nlmsghdr*)rx, sizeof(rtmsg));
    // Scope 254 and protocol 2 are those of the stored route; the plain reply above had 0 for
    // both.
    CHECK(m->dst_len == 32 && m->type == RTN_LOCAL && m->scope == 254 && m->protocol == 2 && m->table == 254);
    CHECK(f.u32(RTA_DST) == be(ip(127, 0, 0, 1)));
    close(fd);
}

// An input route names its input interface; a martian source and an
// unknown interface are refused; no route answers with the lookup's error.
UTEST(ipv4_route, route_get_input_and_unroutable) {
    int fd = fresh_namespace_with_lo_up();
    REQUIRE(fd >= 0);
    route_get g;
    g.dst = be(ip(127, 0, 0, 1));
    g.src = be(ip(127, 0, 0, 2));
    g.src_len = 32;
    g.iif = 1;
    CHECK(get_route(fd, g) == -22);  // a loopback source arriving from outside
    REQUIRE(addr_request(fd, RTM_NEWADDR, be(ip(10, 9, 0, 1)), 24) == 0);
    REQUIRE(utest_write_once("/proc/sys/net/ipv4/conf/lo/accept_local", "1") == 1);
    g.dst = be(ip(10, 9, 0, 1));
    g.src = be(ip(10, 9, 0, 2));
    REQUIRE(get_route(fd, g) == 0);
    const rtmsg* m = (const rtmsg*)(rx + 16);
    msg_view v((const nlmsghdr*)rx, sizeof(rtmsg));
    CHECK(m->type == RTN_LOCAL && m->src_len == 32);
    CHECK(v.u32(RTA_IIF) == 1 && v.u32(RTA_SRC) == be(ip(10, 9, 0, 2)));
    // A preferred source and a user id belong to output routes, so an input route must come
    // without them.
    CHECK(!v.at[RTA_PREFSRC] && !v.at[RTA_UID]);
    g.iif = 99;
    CHECK(get_route(fd, g) == -19);
    route_get far;
    far.dst = be(ip(203, 0, 113, 1));
    // No default route exists in the fresh namespace, so nothing matches and the network is
    // unreachable (101).
    CHECK(get_route(fd, far) == -101);
    // An unreachable route answers with its type's error; a lookup of the
    // matched entry too.
    route_spec u{be(ip(203, 0, 113, 0)), 24, RTN_UNREACHABLE, 0, 0};
    u.oif = 0;
    REQUIRE(route_request(fd, RTM_NEWROUTE, u) == 0);
    CHECK(get_route(fd, far) == -113);
    far.flags = RTM_F_FIB_MATCH;
    CHECK(get_route(fd, far) == -113);
    close(fd);
}

// Refused requests: lenient ones by their protocol, strict ones by their
// header, flags and attributes, each with its text.
UTEST(ipv4_route, route_get_refused_requests) {
    int fd = fresh_namespace_with_lo_up();
    REQUIRE(fd >= 0);
    route_get g;
    g.dst = be(ip(127, 0, 0, 1));
    g.proto = 58;
    CHECK(get_route(fd, g, "Unsupported ip proto") == -95);
    g.proto = 6;
    // Shows that the refusal before it was due to the protocol alone, nothing else in the request
    // having changed.
    CHECK(get_route(fd, g) == 0);
    {
        req r(RTM_GETROUTE, 0, 4);  // shorter than the route header
        *(unsigned char*)r.fixed() = 2;
        r.send(fd);
        CHECK(ack_of(fd, "ipv4: Invalid header for route get request") == -22);
    }
    // From here on requests on this socket are checked strictly, so the lenient ones had to be
    // made before.
    REQUIRE(strict_socket(fd) == 0);
    // Each row differs in one way from a request that is accepted: destination length 32, no
    // source length, no flags, no gateway. As all are refused with the same number, the text tells
    // which check spoke.
    struct {
        unsigned char dst_len, src_len;
        unsigned flags;
        bool gateway;
        const char* text;
    } cases[] = {
        {32, 16, 0, false, "ipv4: Invalid values in header for route get request"},
        {32, 0, 0x1, false, "ipv4: Unsupported rtm_flags for route get request"},
        {0, 0, 0, false, "ipv4: rtm_src_len and rtm_dst_len must be 32 for IPv4"},
        {32, 0, 0, true, "ipv4: Unsupported attribute in route get request"},
    };
    for (auto& c : cases) {
        req r(RTM_GETROUTE, 0, sizeof(rtmsg));
        rtmsg* m = (rtmsg*)r.fixed();
        m->family = 2;
        m->dst_len = c.dst_len;
        m->src_len = c.src_len;
        m->flags = c.flags;
        r.put_u32(RTA_DST, be(ip(127, 0, 0, 1)));
        if (c.gateway) r.put_u32(RTA_GATEWAY, be(ip(127, 0, 0, 2)));
        r.send(fd);
        CHECK(ack_of(fd, c.text) == -22);
    }
    // The protocol is left out again, so that this last request is the well-formed one the rows
    // above depart from.
    g.proto = -1;
    CHECK(get_route(fd, g) == 0);  // a strict request that is well formed
    close(fd);
}

namespace {

constexpr int RTM_NEWLINK = 16, RTM_GETLINK = 18, IFLA_AF_SPEC = 26;

// lo's IPv4 configuration values as its link message carries them (false
// when the message has none).
bool link_inet_conf(int fd, int out[33]) {
    // The 33 values are 32-bit words numbered from 1, so value i lands in out[i - 1]. They are
    // copied out of rx, so they stay valid through later requests.
    req r(RTM_GETLINK, 0, 16);
    ((ifinfomsg*)r.fixed())->index = 1;
    r.send(fd);
    long n = recvfrom(fd, rx, sizeof(rx), 0, nullptr, nullptr);
    if (n < 32 || ((nlmsghdr*)rx)->type != RTM_NEWLINK) return false;
    msg_view v((const nlmsghdr*)rx, 16);
    const char* p = v.data(IFLA_AF_SPEC);
    for (int off = 0; p && off + 4 <= v.len(IFLA_AF_SPEC);) {
        const nlattr_u* fam = (const nlattr_u*)(p + off);
        // The two top bits of an attribute type are flags, one of them for nesting, and must be
        // masked off before the family is compared.
        if ((fam->type & 0x3fff) == 2) {
            const nlattr_u* conf = (const nlattr_u*)(fam + 1);
            // The lengths are checked exactly before the copy: 33 values of 4 bytes make 132, the
            // header of the inner attribute brings that to 136, and the family's own header to
            // 140.
            if (fam->len != 4 + 136 || conf->type != 1 || conf->len != 4 + 132) return false;
            memcpy(out, conf + 1, 132);
            return true;
        }
        off += (fam->len + 3) & ~3;
    }
    return false;
}

// A link request for lo carrying IPv4 values (index, value; a length of 8
// for values marked so); nested says whether the values' nest is flagged.
int set_inet_conf(int fd, const int (*vals)[3], int n, bool nested = true) {
    req r(RTM_SETLINK, NLM_F_ACK, 16);
    ((ifinfomsg*)r.fixed())->index = 1;
    int af_attrs = r.nest(IFLA_AF_SPEC);
    int fam = r.nest(2);
    // Without the nesting flag the attribute is begun as a plain empty one, and the values are
    // added to it all the same. The refusal then hangs on the flag alone.
    int conf = nested ? r.nest(1) : r.put(1, nullptr, 0);
    for (int i = 0; i < n; i++) {
        long long wide = vals[i][1];
        r.put(vals[i][0], &wide, vals[i][2] ? 8 : 4);
        // On this big-endian host the first 4 bytes of the wide value are its high half, which is
        // 0 for a value of 5. The 4-byte form is therefore overwritten in the buffer with the
        // plain int.
        if (!vals[i][2]) memcpy(r.buf + r.len - 4, &vals[i][1], 4);
    }
    // Closed from the inside out, so that the length of each outer nest covers the finished inner
    // one.
    r.end(conf);
    r.end(fam);
    r.end(af_attrs);
    r.send(fd);
    return ack_of(fd);
}

}  // namespace

UTEST(ipv4_route, link_messages_carry_and_set_ipv4_values) {
    int fd = fresh_namespace_with_lo_up();
    REQUIRE(fd >= 0);
    int conf[33];
    REQUIRE(link_inet_conf(fd, conf));
    // Loopback: disable_xfrm and disable_policy on, redirects accepted.
    CHECK(conf[15 - 1] == 1 && conf[16 - 1] == 1 && conf[4 - 1] == 1 && conf[2 - 1] == 0);
    // Each row is a value's number, the value, and a mark for the 8-byte form. The -1 for number
    // 14 shows that values are signed.
    static const int good[][3] = {{4, 0, 0}, {8, 2, 0}, {12, 77, 0}, {14, -1, 0}, {19, 8, 0}};
    CHECK(set_inet_conf(fd, good, 5) == 0);
    REQUIRE(link_inet_conf(fd, conf));
    CHECK(conf[4 - 1] == 0 && conf[8 - 1] == 2 && conf[12 - 1] == 77 && conf[14 - 1] == -1 && conf[19 - 1] == 8);
    static char text[16];
    // The file under /proc shows the 2 set by netlink, so both ways lead to the same setting.
    CHECK(read_text("/proc/sys/net/ipv4/conf/lo/rp_filter", text, sizeof(text)) == 2 && !strcmp(text, "2\n"));
    // Each refused request changes nothing, the good values before it included.
    struct refusal {
        // The first entry of each pair is a valid change of value 6 from 1 to 0, the second is the
        // one refused. If entries were applied one by one, value 6 would be found at 0 afterwards.
        int vals[2][3];
        bool nested;
        int err;
    } refusals[] = {
        {{{6, 0, 0}, {8, 3, 0}}, true, -34},   // rp_filter beyond 2
        {{{6, 0, 0}, {14, -2, 0}}, true, -34}, // medium_id below -1
        {{{6, 0, 0}, {2, 1, 0}}, true, -22},   // mc_forwarding is not set this way
        {{{6, 0, 0}, {34, 1, 0}}, true, -22},  // no value 34
        {{{6, 0, 0}, {12, 5, 1}}, true, -22},  // 8 bytes
        {{{6, 0, 0}, {12, 5, 0}}, false, -22}, // values not flagged as a nest
    };
    for (auto& f : refusals) {
        CHECK(set_inet_conf(fd, f.vals, 2, f.nested) == f.err);
        REQUIRE(link_inet_conf(fd, conf));
        CHECK(conf[6 - 1] == 1 && conf[12 - 1] == 77);
    }
}

namespace {

// The 84-byte legacy route request.
struct sockaddr_in_r {
    unsigned short family, port;
    unsigned addr;
    unsigned char zero[8];
};
// The layout is that of a target with 4-byte longs and pointers: 4 for pad1, 48 for three
// addresses, 28 from flags to window with the gaps, and 4 for irtt with its padding. That makes
// 84, and the assertion below stops the build elsewhere.
struct rtentry_u {
    unsigned long pad1;
    sockaddr_in_r dst, gateway, genmask;
    unsigned short flags;
    short pad2;
    unsigned long pad3;
    void* pad4;
    short metric;
    char* dev;
    unsigned long mtu, window;
    unsigned short irtt;
};
static_assert(sizeof(rtentry_u) == 84);
constexpr unsigned short RTF_UP = 0x1, RTF_MTU = 0x40, RTF_REJECT = 0x200;

int route_ioctl(unsigned long cmd, unsigned dst, unsigned mask, unsigned short flags, const char* dev,
                unsigned long mtu = 0) {
    rtentry_u r{};
    r.dst.family = 2;
    r.dst.addr = dst;
    r.genmask.family = 2;
    r.genmask.addr = mask;
    r.flags = flags;
    r.dev = (char*)dev;
    r.mtu = mtu;
    int fd = socket(2, 2, 0);
    // errno is saved in the result before close can change it. The result is 0 or a negative error
    // number, like that of the netlink helpers.
    int rc = ioctl(fd, cmd, &r) ? -errno : 0;
    close(fd);
    return rc;
}

// The route of the main table for dst/len: its type, scope and the value
// of metric `metric` (0 when absent); false when there is none.
bool main_route(int fd, unsigned dst, int len, int* type, int* scope, int metric, unsigned* value) {
    // Dumps the routes of every table and picks out the match, since the request itself names no
    // destination. When nothing matches, type, scope and value keep what the caller had in them.
    req r(RTM_GETROUTE, NLM_F_DUMP, sizeof(rtmsg));
    ((rtmsg*)r.fixed())->family = 2;
    bool found = false;
    dump(fd, r, [&](const nlmsghdr* h) {
        if (h->type != RTM_NEWROUTE) return;
        const rtmsg* m = (const rtmsg*)((const char*)h + 16);
        msg_view v(h, sizeof(rtmsg));
        // A default route carries no destination, so for length 0 the address is not compared.
        if (m->dst_len != len || v.u32(RTA_TABLE) != 254 || (len && v.u32(RTA_DST) != dst)) return;
        found = true;
        *type = m->type;
        *scope = m->scope;
        *value = 0;
        const char* p = v.data(RTA_METRICS);
        for (int off = 0; p && off + 8 <= v.len(RTA_METRICS);) {
            const nlattr_u* a = (const nlattr_u*)(p + off);
            if (a->type == metric) *value = *(const unsigned*)(p + off + 4);
            off += (a->len + 3) & ~3;
        }
    });
    return found;
}

}  // namespace

// The legacy route ioctls: a mask with a hole is refused, the reject flag
// makes an unreachable route of host scope, a device route is of link
// scope with its MSS from the given MTU, and a delete removes what an add
// made. Through routing netlink: a gateway of family 2 in RTA_VIA must be
// 4 bytes, a hop limit above 255 is stored as 255, and an identical route
// with the replace flag changes nothing.
UTEST(ipv4_route, route_ioctls_and_more_refusals) {
    int fd = fresh_namespace_with_lo_up();
    REQUIRE(fd >= 0);
    constexpr unsigned long SIOCADDRT = 0x890B, SIOCDELRT = 0x890C;
    const unsigned net8 = be(ip(10, 8, 0, 0)), net9 = be(ip(10, 9, 0, 0)), mask16 = be(mask_of(16));
    CHECK(route_ioctl(SIOCADDRT, be(ip(10, 7, 0, 0)), be(ip(255, 0, 255, 0)), RTF_UP, "lo") == -EINVAL);
    CHECK(route_ioctl(SIOCADDRT, net8, mask16, RTF_UP | RTF_REJECT, nullptr) == 0);
    CHECK(route_ioctl(SIOCADDRT, net9, mask16, RTF_UP | RTF_MTU, "lo", 1400) == 0);
    int type = -1, scope = -1;
    unsigned advmss = 0;
    CHECK(main_route(fd, net8, 16, &type, &scope, 8, &advmss) && type == RTN_UNREACHABLE && scope == 254);
    // The advertised segment size is the given MTU less 40 bytes of IP and TCP headers: 1400 gives
    // 1360.
    CHECK(main_route(fd, net9, 16, &type, &scope, 8, &advmss) && type == RTN_UNICAST && scope == 253 &&
          advmss == 1360);
    CHECK(route_ioctl(SIOCDELRT, net9, mask16, RTF_UP, "lo") == 0);
    CHECK(!main_route(fd, net9, 16, &type, &scope, 8, &advmss));
    // The second deletion finds nothing, which shows that the first removed the one route there
    // was.
    CHECK(route_ioctl(SIOCDELRT, net9, mask16, RTF_UP, "lo") == -ESRCH);
    // RTA_VIA {family 2, 16 address bytes}.
    {
        req r(RTM_NEWROUTE, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, sizeof(rtmsg));
        route_fill(r, route_spec{be(ip(10, 10, 0, 0)), 16, RTN_UNICAST, 0, 0});
        // The family is 2, written as a big-endian 16-bit number, but 16 address bytes follow
        // where IPv4 has 4. The length is what gets refused.
        unsigned char via[2 + 16] = {0, 2};
        r.put(18, via, sizeof(via));  // RTA_VIA
        r.send(fd);
        CHECK(ack_of(fd, "Invalid IPv4 address in RTA_VIA") == -22);
    }
    // Hop limit 300 is kept as 255; the same route again with the replace
    // flag is accepted and changes nothing.
    const int add_flags[] = {NLM_F_CREATE | NLM_F_EXCL, NLM_F_CREATE | NLM_F_REPLACE};
    // The first pass creates the route, the second sends the same one with replace in place of
    // exclusive. Both must succeed and read back a hop limit of 255.
    for (int flags : add_flags) {
        route_spec s{be(ip(10, 11, 0, 0)), 16, RTN_UNICAST, 253, 0};
        s.flags = flags;
        s.hoplimit = 300;
        CHECK(route_request(fd, RTM_NEWROUTE, s) == 0);
        unsigned hops = 0;
        CHECK(main_route(fd, be(ip(10, 11, 0, 0)), 16, &type, &scope, 10, &hops) && hops == 255);
    }
    route_seen rs[16];
    int n = dump_routes(fd, rs, 16), copies = 0;
    for (int i = 0; i < n; i++) copies += rs[i].dst == be(ip(10, 11, 0, 0)) && rs[i].table == 254;
    // One copy in the main table shows that the second request did not add another route beside
    // the first.
    CHECK(copies == 1);
    close(fd);
}
