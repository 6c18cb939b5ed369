// The socket-option boundary sweep: every option number 0-99 of every
// level a family answers (and the other levels, which must refuse), set
// and got on every family the caller may open, with hostile addresses as
// the value and as the length.  A set through a hostile value and a get
// through a hostile value or length never succeed (a get that has nothing
// to write, length 0, is no fault), and the kernel's values stay as they
// were.  It runs as root (which may also open raw and packet sockets) and
// as 65534.
#include "inet6.h"
#include "sockets.h"
#include "sweep_common.h"

using namespace sweep;

namespace {

struct family {
    const char* name;
    int domain, type, protocol;
    bool root_only;
};
const family families[] = {
    {"IPv4 TCP", 2, 1, 0, false},         {"IPv4 UDP", 2, 2, 0, false},
    {"IPv4 ping", 2, 2, 1, false},        {"IPv6 TCP", 10, 1, 0, false},
    {"IPv6 UDP", 10, 2, 0, false},        {"IPv6 ping", 10, 2, 58, false},
    {"UNIX stream", 1, 1, 0, false},      {"UNIX datagram", 1, 2, 0, false},
    {"UNIX seqpacket", 1, 5, 0, false},   {"netlink route", 16, 3, 0, false},
    {"netlink generic", 16, 3, 16, false}, {"IPv4 raw ICMP", 2, 3, 1, true},
    {"IPv6 raw ICMPv6", 10, 3, 58, true}, {"packet", 17, 3, 0x0300, true},
};

struct level {
    const char* name;
    int number;
};
const level levels[] = {
    {"SOL_SOCKET", 1}, {"IP", 0},        {"TCP", 6},       {"UDP", 17},    {"IPv6", 41},
    {"ICMPv6", 58},    {"netlink", 270}, {"raw", 255},     {"packet", 263},
};

constexpr int kOptions = 100;
constexpr int kValueLen = 64;

// Successes that are the option's own: it takes no value (so a set never
// reads one).
struct allowed {
    int level, option;
    const char* why;
};
const allowed allowed_sets[] = {
    {1, 27, "SO_DETACH_FILTER takes no value"},
    {1, 44, "SO_DETACH_BPF takes no value"},
};
bool set_allowed(int lv, int opt) {
    for (const allowed& a : allowed_sets)
        if (a.level == lv && a.option == opt) return true;
    return false;
}

// Sweeps one level of one family's socket in this (child) process.
bool sweep_level(const family& f, const level& lv, const addresses& a) {
    int fd = socket(f.domain, f.type | 0x800 /* SOCK_NONBLOCK */, f.protocol);
    if (fd < 0) {
        printf("# %s: socket: errno %d\n", f.name, errno);
        return false;
    }
    arm_interrupt();
    alignas(8) static unsigned char value[kValueLen];
    bool ok = true;
    int sets = 0, gets = 0;
    for (int opt = 0; opt < kOptions; opt++) {
        // set: the value hostile, its length 4 and 64
        for (int h = h_null; h < h_rdonly; h++)
            for (int len = 4; len <= kValueLen; len += kValueLen - 4) {
                interrupt_after(30);
                long r = raw_call(__NR_setsockopt, fd, lv.number, opt, (long)hostile_address(a, h), len);
                interrupt_after(0);
                sets++;
                if (r >= 0 && !set_allowed(lv.number, opt)) {
                    printf("# %s %s option %d: set from %s (length %d) answered %ld\n", f.name, lv.name, opt,
                           hostile_name(h), len, r);
                    ok = false;
                }
            }
        // get: the value hostile with a good length, then the length
        for (int h = h_null; h < h_count; h++) {
            int len = kValueLen;
            interrupt_after(30);
            long r = raw_call(__NR_getsockopt, fd, lv.number, opt, (long)hostile_address(a, h), (long)&len);
            interrupt_after(0);
            gets++;
            if (r >= 0 && len != 0) {
                printf("# %s %s option %d: get into %s answered %ld, length %d\n", f.name, lv.name, opt,
                       hostile_name(h), r, len);
                ok = false;
            }
            interrupt_after(30);
            r = raw_call(__NR_getsockopt, fd, lv.number, opt, (long)value, (long)hostile_address(a, h));
            interrupt_after(0);
            gets++;
            if (r >= 0) {
                printf("# %s %s option %d: get with its length at %s answered %ld\n", f.name, lv.name, opt,
                       hostile_name(h), r);
                ok = false;
            }
        }
        if (!rdonly_intact(a)) {
            printf("# %s %s option %d: wrote on the read-only page\n", f.name, lv.name, opt);
            return false;
        }
    }
    close(fd);
    return ok;
}

addresses shared_addresses;
kernel_values values_before;
unsigned long ktext, kdata;

UTEST_SETUP(sweep_sockopts) {
    lo_up();
    // every group may open ping sockets, so that both callers sweep them
    utest_write_once("/proc/sys/net/ipv4/ping_group_range", "0 2147483647");
    ktext = kernel_symbol("orvex_banner", 0xc0000100);
    kdata = kernel_symbol("vm_swappiness", 0xc0614000);
    read_values(values_before);
}

// Sweeps the families whose names hold part (all: nullptr).
void sweep_families(const char* part, bool nobody) {
    if (nobody) REQUIRE(become_nobody());
    REQUIRE(map_addresses(shared_addresses, ktext, kdata));
    int swept = 0, failed = 0;
    for (const family& f : families) {
        if (part && !strstr(f.name, part)) continue;
        if (f.root_only && nobody) continue;
        for (const level& lv : levels) {
            char what[64];
            snprintf(what, sizeof(what), "%s %s", f.name, lv.name);
            swept++;
            if (!in_child(what, 3000, [&] { return sweep_level(f, lv, shared_addresses); })) failed++;
        }
    }
    printf("# %s as uid %d: %d family levels swept, %d with faults\n", part ? part : "all", (int)getuid(), swept,
           failed);
    CHECK(swept > 0);
    CHECK(failed == 0);
    CHECK(values_unchanged(values_before));
}

}  // namespace

UTEST(sweep_sockopts, udp_and_ping_as_root) {
    sweep_families("UDP", false);
    sweep_families("ping", false);
}
UTEST(sweep_sockopts, udp_and_ping_as_nobody) {
    sweep_families("UDP", true);
    sweep_families("ping", true);
}
UTEST(sweep_sockopts, unix_as_root) { sweep_families("UNIX", false); }
UTEST(sweep_sockopts, unix_as_nobody) { sweep_families("UNIX", true); }
UTEST(sweep_sockopts, netlink_as_root) { sweep_families("netlink", false); }
UTEST(sweep_sockopts, netlink_as_nobody) { sweep_families("netlink", true); }
UTEST(sweep_sockopts, raw_and_packet_as_root) {
    sweep_families("raw", false);
    sweep_families("packet", false);
}

// TCP last: its options are the ones most likely to hurt the kernel.
UTEST(sweep_sockopts, tcp_as_root) { sweep_families("TCP", false); }
UTEST(sweep_sockopts, tcp_as_nobody) { sweep_families("TCP", true); }

UTEST(sweep_sockopts, kernel_stayed_quiet) {
    CHECK(log_quiet());
    CHECK(values_unchanged(values_before));
}
