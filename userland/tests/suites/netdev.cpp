// Network devices as a program sees them: the loopback device over routing
// netlink (dumps, changes and their announcements, refused requests,
// statistics and alternative names), the interface ioctls and ethtool,
// /sys/class/net, /proc/net, new namespaces and sockets bound to devices.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sockets.h"
#include "syscalls.h"
#include "utest.h"

extern "C" {
int setuid(unsigned u);
int unshare(unsigned long flags);
int ioctl(int fd, unsigned long req, ...);
int mount(const char* src, const char* target, const char* type, unsigned long flags, const void* data);
int umount2(const char* target, int flags);
int mkdir(const char* path, unsigned mode);
}

namespace {

constexpr int AF_NETLINK = 16, SOCK_RAW = 3, SOCK_DGRAM = 2;
constexpr int RTM_NEWLINK = 16, RTM_GETLINK = 18, RTM_SETLINK = 19, RTM_GETSTATS = 94, RTM_NEWSTATS = 92,
              RTM_NEWLINKPROP = 108, RTM_DELLINKPROP = 109, RTM_NEWNEIGH = 28;
constexpr int NLM_F_REQUEST = 1, NLM_F_ACK = 4, NLM_F_DUMP = 0x300, NLM_F_CREATE = 0x400;
constexpr int IFLA_ADDRESS = 1, IFLA_BROADCAST = 2, IFLA_IFNAME = 3, IFLA_MTU = 4, IFLA_QDISC = 6, IFLA_TXQLEN = 13,
              IFLA_OPERSTATE = 16, IFLA_LINKINFO = 18, IFLA_IFALIAS = 20, IFLA_STATS64 = 23, IFLA_GROUP = 27,
              IFLA_NET_NS_FD = 28, IFLA_NUM_TX_QUEUES = 31, IFLA_CARRIER = 33, IFLA_MIN_MTU = 50,
              IFLA_MAX_MTU = 51, IFLA_PROP_LIST = 52, IFLA_ALT_IFNAME = 53, IFLA_GRO_MAX_SIZE = 58,
              IFLA_TSO_MAX_SIZE = 59;

// The header takes 16 bytes, which is why message bodies are read and written at offset 16
// throughout. len counts the header together with the body.
struct nlmsghdr {
    unsigned len;
    unsigned short type, flags;
    unsigned seq, pid;
};
// An attribute's len covers this 4-byte header and the payload but not the padding. The next
// attribute starts at the following multiple of 4, so every walk rounds len up before stepping on.
struct nlattr_u {
    unsigned short len, type;
};
// This is 12 bytes, the length passed to bind and sendto. nl_groups is a bit mask in which bit 0
// is group 1, so it reaches no further than group 32; a higher group has to be joined through
// setsockopt.
struct sockaddr_nl {
    unsigned short nl_family, nl_pad;
    unsigned nl_pid, nl_groups;
};
// The fixed part of a link message, 16 bytes. With the message header before it, a link's
// attributes begin at offset 32. change says which bits of flags a request means to alter.
struct ifinfomsg {
    unsigned char family, pad;
    unsigned short type;
    int index;
    unsigned flags, change;
};

// A request: header, a fixed part, attributes (nests by offset).
struct req {
    // The buffer starts as zeros, so padding and the fixed fields a caller leaves alone go out as
    // zero. put does not compare len with the buffer's size, so callers keep requests small: the
    // alias of 256 letters and its terminator makes 32 + 264 = 296 bytes.
    alignas(4) char buf[1024] = {};
    int len;
    // len is the running end of the message and starts just past the fixed part. A fixed part of 1
    // or 2 bytes leaves it unaligned, which is how the tests build requests shorter than their
    // header; those carry no attributes. The sequence number is the same for each request, and the
    // readers here do not match replies by it.
    req(int type, int flags, int fixed) : len(16 + fixed) {
        nlmsghdr* h = (nlmsghdr*)buf;
        h->type = (unsigned short)type;
        h->flags = (unsigned short)(flags | NLM_F_REQUEST);
        h->seq = 7;
    }
    void* fixed() { return buf + 16; }
    // Appends one attribute and returns the offset of its header. The name "lo" with its
    // terminator is 3 bytes: the attribute's len becomes 7 and the message grows by 8, the padding
    // staying zero.
    int put(int type, const void* data, int n) {
        int at = len;
        nlattr_u* a = (nlattr_u*)(buf + len);
        a->len = (unsigned short)(4 + n);
        a->type = (unsigned short)type;
        if (n) memcpy(buf + len + 4, data, (size_t)n);
        len += (4 + n + 3) & ~3;
        return at;
    }
    void put_u32(int type, unsigned v) { put(type, &v, 4); }
    void put_str(int type, const char* s) { put(type, s, (int)strlen(s) + 1); }
    // Writes a bare header with the nested flag 0x8000 and returns its offset. Attributes put
    // after it belong to the nest until end is called with that offset, which sets the real
    // length.
    int nest(int type) { return put(type | 0x8000, nullptr, 0); }
    // The nest's length runs from its header to the current end. For the "dummy" request below,
    // the nest starts at 40, its child takes 12 bytes after the 4-byte header, and len is 56, so
    // the nest gets 16.
    void end(int at) { ((nlattr_u*)(buf + at))->len = (unsigned short)(len - at); }
    // The total length is filled in here rather than while attributes are added, so a request can
    // be altered and sent again, as the statistics and alternative-name checks do. The zero
    // address is the kernel's.
    long send(int fd) {
        ((nlmsghdr*)buf)->len = (unsigned)len;
        sockaddr_nl k{AF_NETLINK, 0, 0, 0};
        return sendto(fd, buf, (unsigned long)len, 0, &k, 12);
    }
};

// Opens a routing socket, bound to the groups in the mask; with the default of 0 it hears only
// replies to its own requests. Tests keep listeners apart from request sockets so that
// announcements do not mix with acknowledgements.
int rt_socket(unsigned groups = 0) {
    int fd = socket(AF_NETLINK, SOCK_RAW, 0);
    sockaddr_nl a{AF_NETLINK, 0, 0, groups};
    if (fd >= 0 && bind(fd, &a, 12)) return -1;
    int on = 1;
    // Without this option the kernel's error texts are not sent, and each check that passes a
    // wanted text would get 2000.
    setsockopt(fd, 270, 11, &on, 4);  // extended acknowledgements
    return fd;
}

// One receive buffer serves all the netlink helpers, and each receive overwrites it. A link_view
// built on it, or a pointer into it, holds only until the next receive; what is needed longer must
// be copied out first.
char rx[65536];

// The error of the next acknowledgement (1000 for a timeout or a non-ack).
int ack_of(int fd, const char* want_text = nullptr) {
    long n = recvfrom(fd, rx, sizeof(rx), 0, nullptr, nullptr);
    // Type 2 is the error message, which also serves as the acknowledgement with error 0. Its
    // 4-byte code follows the 16-byte header, hence the minimum of 20. Codes are zero or negative
    // errno values, so the positive 1000 and 2000 cannot be mistaken for one.
    if (n < 20 || ((nlmsghdr*)rx)->type != 2) return 1000;
    int err = *(int*)(rx + 16);
    // The text is looked for at every byte of what was received, so its attribute need not be
    // located. 2000 means that an acknowledgement came but did not carry the text, whatever its
    // error was.
    if (want_text) {
        bool found = false;
        for (long i = 0; i + (long)strlen(want_text) <= n; i++)
            if (!memcmp(rx + i, want_text, strlen(want_text))) found = true;
        if (!found) return 2000;
    }
    return err;
}

// The attributes of a link message in order.
struct link_view {
    ifinfomsg ifm;
    // Types in the order they arrived, repeats included, for checks of the order. A type of 80 or
    // more is still listed here but gets no entry in at.
    int types[80];
    int ntypes = 0;
    // The first attribute of each type, as a pointer into the message itself. The view copies the
    // fixed part but not the attributes, so the message must outlive it unchanged.
    const nlattr_u* at[80] = {};
    link_view(const nlmsghdr* h) {
        memcpy(&ifm, (const char*)h + 16, 16);
        int off = 32;
        while (off + 4 <= (int)h->len && ntypes < 80) {
            const nlattr_u* a = (const nlattr_u*)((const char*)h + off);
            // A length below the header's own size would be malformed, and a length of 0 would
            // leave off where it is and repeat this round until the list is full, so the walk
            // stops.
            if (a->len < 4) break;
            // The top two bits of the type are flags, nested and byte order. Removing them lets a
            // nest be found under its plain number.
            int t = a->type & 0x3fff;
            types[ntypes++] = t;
            if (t < 80 && !at[t]) at[t] = a;
            off += (a->len + 3) & ~3;
        }
    }
    const char* data(int t) const { return at[t] ? (const char*)at[t] + 4 : nullptr; }
    // The payload length without header or padding, so "lo" gives 3. An absent attribute gives -1,
    // which differs from a present but empty one.
    int len(int t) const { return at[t] ? at[t]->len - 4 : -1; }
    // An absent attribute yields a marker value instead of a read through null, so a comparison
    // with an ordinary expected value fails. u8 does the same with a number that no byte can hold.
    unsigned u32(int t) const { return at[t] ? *(const unsigned*)data(t) : 0xdeadbeef; }
    unsigned u8(int t) const { return at[t] ? (unsigned char)*data(t) : 0xdead; }
};

// Every RTM_NEWLINK of a dump, copied out; the count.
int dump_links(int fd, char (*msgs)[2048], int cap) {
    // Asks for the whole link table and reads until the done message. Links beyond cap, or longer
    // than a slot, are counted without being copied, so a caller that expects one link also
    // notices extra ones.
    req r(RTM_GETLINK, NLM_F_DUMP, 16);
    if (r.send(fd) <= 0) return -1;
    int count = 0;
    for (;;) {
        long n = recvfrom(fd, rx, sizeof(rx), 0, nullptr, nullptr);
        if (n <= 0) return -1;
        // One datagram may carry several messages of the dump, each starting at a multiple of 4.
        // The outer loop fetches the next datagram when this one is used up without a done
        // message.
        for (long off = 0; off + 16 <= n;) {
            nlmsghdr* h = (nlmsghdr*)(rx + off);
            if (h->type == 3) return count;
            // A refusal is moved down by 1000 so that it stays apart from the plain -1 of a failed
            // send or receive: error -1 comes back as -1001.
            if (h->type == 2) return -1000 + *(int*)(rx + off + 16);
            if (h->type == RTM_NEWLINK && count < cap && h->len <= 2048) memcpy(msgs[count], h, h->len);
            if (h->type == RTM_NEWLINK) count++;
            off += (h->len + 3) & ~3;
        }
    }
}

// Copies of dumped links, shared by the tests and refilled by each dump. Views built on these
// survive later receives into rx, but not the next dump_links call.
char links[4][2048];

// change picks the flag bits to alter and flags gives their new values: (1, 1) brings the device
// up, (0, 1) takes it down, and other flags keep their state. The result is the acknowledgement's
// error, or 999 when nothing was sent.
int setlink(int fd, int index, unsigned flags, unsigned change) {
    req r(RTM_SETLINK, NLM_F_ACK, 16);
    ifinfomsg* m = (ifinfomsg*)r.fixed();
    m->index = index;
    m->flags = flags;
    m->change = change;
    if (r.send(fd) <= 0) return 999;
    return ack_of(fd);
}

// Compares the whole content, newline included, and an empty file matches "". The buffer holds 511
// characters and the terminator, so expected texts must be shorter than that.
bool read_is(const char* path, const char* want) {
    static char buf[512];
    long n = utest_read_file(path, buf, sizeof(buf) - 1);
    if (n < 0) return false;
    buf[n] = 0;
    return !strcmp(buf, want);
}

// Children report through exit codes, a different number for most failing steps, and 0 for
// success. A child ended by a signal gives 100, which none of them uses, so a crash cannot pass
// for success.
int child_status(pid_t p) {
    int st = 0;
    waitpid(p, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 100;
}

// The announcements waiting on the listener.
int drain(int listener) {
    // Counts datagrams without waiting, and overwrites rx on the way. A change's acknowledgement
    // is read first, so by then its announcements are already queued and an empty queue means that
    // none was sent.
    int n = 0;
    while (recvfrom(listener, rx, sizeof(rx), 0x40, nullptr, nullptr) > 0) n++;
    return n;
}

// A routing-netlink message as a capture record (link type 253) in hex on
// a "# pcap-rtnl" line, after the capture's header line, for the host's judge.
void pcap_print(const char* msg, unsigned len) {
    printf("# pcap-rtnl a1b2c3d400020004000000000000000000040000000000fd\n");
    static char line[16384];
    // The record header is 16 bytes: two zero time words, then the captured and the original
    // length. Both lengths are the message plus the 16-byte cooked header. Four hex digits follow
    // four zeros in each length, so len + 16 must stay below 65536.
    int n = snprintf(line, sizeof(line), "# pcap-rtnl 00000000000000000000%04x0000%04x", len + 16, len + 16);
    // The cooked header: to us, ARPHRD_NETLINK, no address, protocol 0.
    n += snprintf(line + n, sizeof(line) - (size_t)n, "0000033800000000000000000000" "0000");
    // Each byte adds two digits and snprintf needs room for its terminator, hence the margin of 3.
    // A link copied by dump_links is at most 2048 bytes, or 4096 digits, and fits well.
    for (unsigned i = 0; i < len && n + 3 < (int)sizeof(line); i++)
        n += snprintf(line + n, sizeof(line) - (size_t)n, "%02x", (unsigned char)msg[i]);
    printf("%s\n", line);
}

}  // namespace

// An unprivileged dump at boot shows one link, the loopback device, with
// its attributes in the writer's order.
UTEST(netdev, getlink_dump_unprivileged) {
    // The privilege is dropped in a child because setuid from root cannot be undone, and the tests
    // after this one need root.
    pid_t p = fork();
    if (p == 0) {
        if (setuid(1000)) _exit(2);
        int fd = rt_socket();
        if (fd < 0) _exit(3);
        if (dump_links(fd, links, 4) != 1) _exit(4);
        link_view v((nlmsghdr*)links[0]);
        // Flags of 0x8 mean loopback and not up. The test therefore depends on lo still being
        // down, which is why tests that bring it up take it down again.
        if (v.ifm.type != 772 || v.ifm.index != 1 || v.ifm.flags != 0x8) _exit(5);
        const int order[] = {IFLA_IFNAME, IFLA_TXQLEN, IFLA_OPERSTATE, 17, 67, IFLA_MTU, IFLA_MIN_MTU, IFLA_MAX_MTU};
        for (int i = 0; i < 8; i++)
            if (v.types[i] != order[i]) _exit(6);
        if (strcmp(v.data(IFLA_IFNAME), "lo") || v.u32(IFLA_TXQLEN) != 1000 || v.u8(IFLA_OPERSTATE) != 2) _exit(7);
        if (v.u32(IFLA_MTU) != 65536 || v.u32(IFLA_MIN_MTU) != 0 || v.u32(IFLA_MAX_MTU) != 0) _exit(8);
        if (v.u32(IFLA_NUM_TX_QUEUES) != 1 || v.u32(IFLA_TSO_MAX_SIZE) != 524280 || v.u8(IFLA_CARRIER) != 1) _exit(9);
        static const char zero[6] = {};
        if (v.len(IFLA_ADDRESS) != 6 || memcmp(v.data(IFLA_ADDRESS), zero, 6) || v.len(IFLA_BROADCAST) != 6 ||
            memcmp(v.data(IFLA_BROADCAST), zero, 6))
            _exit(10);
        // A link that has not been brought up yet shows the "noop" queueing discipline; the next
        // test sees "noqueue" once lo is up. The statistics are 200 bytes, 25 counters of 8 bytes.
        if (v.len(IFLA_STATS64) != 200 || strcmp(v.data(IFLA_QDISC), "noop")) _exit(11);
        pcap_print(links[0], ((nlmsghdr*)links[0])->len);
        // _exit does not flush stdio, so without this the capture lines could be lost in the
        // child's buffer.
        fflush(stdout);
        _exit(0);
    }
    CHECK(child_status(p) == 0);
}

// Bringing lo up announces it to group 1 with change 0x1.
UTEST(netdev, setlink_up_announces) {
    int fd = rt_socket();
    int listener = rt_socket(1);
    REQUIRE(fd >= 0 && listener >= 0);
    CHECK(setlink(fd, 1, 1, 1) == 0);
    // The listener joined its group before the change, so the message is already waiting and the
    // non-blocking receive (0x40) finds it. If no announcement was sent, the test fails here
    // instead of hanging.
    long n = recvfrom(listener, rx, sizeof(rx), 0x40, nullptr, nullptr);
    REQUIRE(n > 16);
    nlmsghdr* h = (nlmsghdr*)rx;
    CHECK(h->type == RTM_NEWLINK);
    link_view v(h);
    // 0x10049 is up (0x1), loopback (0x8), running (0x40) and lower layer up (0x10000). The
    // request set only the first; the kernel derives running and lower-up from the device's state.
    CHECK(v.ifm.change == 0x1 && v.ifm.flags == 0x10049);
    CHECK(v.u8(IFLA_OPERSTATE) == 0);
    CHECK(v.data(IFLA_QDISC) && !strcmp(v.data(IFLA_QDISC), "noqueue"));
    // A second receive must find nothing, which shows that one change makes exactly one
    // announcement.
    CHECK(recvfrom(listener, rx, sizeof(rx), 0x40, nullptr, nullptr) == -1);
    CHECK(setlink(fd, 1, 0, 1) == 0);
    close(fd);
    close(listener);
}

// Bridge and VLAN ioctls without their modules: each asks the module
// loader for "bridge" or "8021q" and then gives -ENOPKG.
UTEST(netdev, bridge_and_vlan_ioctls_ask_for_their_modules) {
    // Points the kernel's module loader at a helper that logs the names it is asked for. The log
    // is removed first so that it holds this test's requests alone, and the usual loader path is
    // put back at the end for later tests.
    REQUIRE(utest_write_file("/proc/sys/kernel/modprobe", "/test/modprobe_log") == 0);
    unlink("/tmp/modprobe.log");
    int fd = socket(2, 2, 0);
    REQUIRE(fd >= 0);
    // Six bridge commands, then two VLAN commands. The expected log has its eight lines in the
    // same order, so a command that skipped the loader, or asked twice, would show.
    const unsigned cmds[] = {0x8940, 0x8941, 0x89A0, 0x89A1, 0x89A2, 0x89A3, 0x8982, 0x8983};
    for (unsigned cmd : cmds) {
        char arg[64] = "br0";
        // errno is cleared each round so that the ENOPKG of the previous command cannot stand in
        // for this one's.
        errno = 0;
        int rc = ioctl(fd, cmd, arg);
        if (rc != -1 || errno != ENOPKG) printf("# ioctl %#x: %d, errno %d\n", cmd, rc, errno);
        CHECK(rc == -1 && errno == ENOPKG);
    }
    static char log[512];
    long n = utest_read_file("/tmp/modprobe.log", log, sizeof(log) - 1);
    if (n >= 0) log[n] = 0;
    CHECK(n > 0 && !strcmp(log, "bridge\nbridge\nbridge\nbridge\nbridge\nbridge\n8021q\n8021q\n"));
    utest_write_file("/proc/sys/kernel/modprobe", "/sbin/modprobe");
    close(fd);
}

// Refused link requests change nothing.
UTEST(netdev, refused_requests) {
    int fd = rt_socket();
    REQUIRE(fd >= 0);
    REQUIRE(utest_write_file("/proc/sys/kernel/modprobe", "/test/modprobe_log") == 0);
    unlink("/tmp/modprobe.log");
    {
        // Create together with 0x200 asks for a new device and refuses an existing one. No "dummy"
        // type is registered, so the kernel first asks the loader for it, as the log shows, and
        // then refuses.
        req r(RTM_NEWLINK, NLM_F_ACK | NLM_F_CREATE | 0x200, 16);
        r.put_str(IFLA_IFNAME, "d0");
        int li = r.nest(IFLA_LINKINFO);
        r.put_str(1, "dummy");
        r.end(li);
        REQUIRE(r.send(fd) > 0);
        CHECK(ack_of(fd, "Unknown device type") == -EOPNOTSUPP);
        static char log[256];
        long n = utest_read_file("/tmp/modprobe.log", log, sizeof(log) - 1);
        if (n >= 0) log[n] = 0;
        CHECK(n > 0 && !strcmp(log, "rtnl-link-dummy\n"));
    }
    utest_write_file("/proc/sys/kernel/modprobe", "/sbin/modprobe");
    {
        // A link namespace id this namespace never gave out.
        constexpr int IFLA_LINK_NETNSID = 37;
        req r(RTM_NEWLINK, NLM_F_ACK, 16);
        ((ifinfomsg*)r.fixed())->index = 1;
        r.put_u32(IFLA_LINK_NETNSID, 4242);
        REQUIRE(r.send(fd) > 0);
        CHECK(ack_of(fd, "Unknown network namespace id") == -EINVAL);
    }
    {
        req r(RTM_SETLINK, NLM_F_ACK, 16);
        ((ifinfomsg*)r.fixed())->index = 1;
        // The limit is 524280, so this is one too many. The MTU in the same request is valid by
        // itself; the dump at the end, which still expects 65536, shows that a request refused for
        // one attribute does not apply another.
        r.put_u32(IFLA_GRO_MAX_SIZE, 524281);
        r.put_u32(IFLA_MTU, 1500);
        REQUIRE(r.send(fd) > 0);
        CHECK(ack_of(fd, "too big gro_max_size") == -EINVAL);
    }
    {
        int nsfd = -1;
        int pipefd[2];
        REQUIRE(pipe(pipefd) == 0);
        pid_t child = fork();
        if (child == 0) {
            if (unshare(0x40000000)) _exit(2);
            // The byte tells the parent that the new namespace exists. Opening the child's ns/net
            // before that would give the parent's own namespace. The child then pauses, which
            // keeps the process and its /proc entry there until it is killed.
            write(pipefd[1], "r", 1);
            pause();
            _exit(0);
        }
        char c;
        REQUIRE(read(pipefd[0], &c, 1) == 1);
        char path[64];
        snprintf(path, sizeof(path), "/proc/%d/ns/net", child);
        nsfd = open(path, O_RDONLY);
        REQUIRE(nsfd >= 0);
        req r(RTM_SETLINK, NLM_F_ACK, 16);
        ((ifinfomsg*)r.fixed())->index = 1;
        r.put_u32(IFLA_NET_NS_FD, (unsigned)nsfd);
        REQUIRE(r.send(fd) > 0);
        CHECK(ack_of(fd, "The interface netns is immutable") == -EINVAL);
        close(nsfd);
        kill(child, 9);
        child_status(child);
    }
    pid_t p = fork();
    if (p == 0) {
        if (setuid(1000)) _exit(2);
        int u = rt_socket();
        // -1 here is -EPERM from the acknowledgement. A failed send would give 999 and a missing
        // answer 1000, so neither passes as a refusal.
        _exit(setlink(u, 1, 1, 1) == -1 ? 0 : 3);
    }
    CHECK(child_status(p) == 0);
    // Nothing changed.
    REQUIRE(dump_links(fd, links, 4) == 1);
    link_view v((nlmsghdr*)links[0]);
    CHECK(v.u32(IFLA_MTU) == 65536 && v.ifm.flags == 0x8);
    close(fd);
}

UTEST(netdev, sysfs_lo) {
    CHECK(read_is("/sys/class/net/lo/type", "772\n"));
    CHECK(read_is("/sys/class/net/lo/ifindex", "1\n"));
    CHECK(read_is("/sys/class/net/lo/addr_len", "6\n"));
    CHECK(read_is("/sys/class/net/lo/address", "00:00:00:00:00:00\n"));
    CHECK(read_is("/sys/class/net/lo/mtu", "65536\n"));
    CHECK(read_is("/sys/class/net/lo/tx_queue_len", "1000\n"));
    CHECK(read_is("/sys/class/net/lo/operstate", "down\n"));
    char buf[64];
    int cfd = open("/sys/class/net/lo/carrier", O_RDONLY);
    // The carrier cannot be read while the interface is down, and the read itself fails rather
    // than the open. Once lo is up, the same file gives 1.
    CHECK(cfd >= 0 && read(cfd, buf, sizeof(buf)) == -1 && errno == EINVAL);
    close(cfd);
    static char ev[256];
    long n = utest_read_file("/sys/class/net/lo/uevent", ev, sizeof(ev) - 1);
    REQUIRE(n > 0);
    ev[n] = 0;
    CHECK(!strcmp(ev, "INTERFACE=lo\nIFINDEX=1\n"));
    CHECK(utest_write_file("/sys/class/net/lo/mtu", "abc") != 0 && errno == EINVAL);
    CHECK(utest_write_file("/sys/class/net/lo/threaded", "2") != 0 && errno == EOPNOTSUPP);
    CHECK(access("/sys/class/net/lo/queues/rx-0", 0) == 0);
    CHECK(access("/sys/class/net/lo/queues/tx-0", 0) == 0);
    // Opened by root, written by uid 1000: the writer needs the capability.
    int mfd = open("/sys/class/net/lo/mtu", O_WRONLY);
    REQUIRE(mfd >= 0);
    pid_t p = fork();
    if (p == 0) {
        if (setuid(1000)) _exit(2);
        // The descriptor was opened before the privilege was dropped, so success at open is not
        // enough: the write checks the writer. The MTU is read again afterwards to show that it
        // kept its value.
        _exit(write(mfd, "1500", 4) == -1 && errno == EPERM ? 0 : 3);
    }
    CHECK(child_status(p) == 0);
    close(mfd);
    CHECK(read_is("/sys/class/net/lo/mtu", "65536\n"));
    int fd = rt_socket();
    REQUIRE(setlink(fd, 1, 1, 1) == 0);
    CHECK(read_is("/sys/class/net/lo/operstate", "unknown\n"));
    CHECK(read_is("/sys/class/net/lo/carrier", "1\n"));
    CHECK(setlink(fd, 1, 0, 1) == 0);
    close(fd);
}

UTEST(netdev, proc_net_files) {
    static char buf[4096];
    long n = utest_read_file("/proc/net/dev", buf, sizeof(buf) - 1);
    // The two heading lines of /proc/net/dev take exactly 200 bytes, so the first device starts at
    // offset 200. Its name field "    lo:" takes 7 more, and the numbers start at 207.
    REQUIRE(n > 200);
    buf[n] = 0;
    CHECK(!memcmp(buf + 200, "    lo:", 7));
    // The first newline after the headings is the last byte of the file, so there is exactly one
    // device line.
    CHECK(strchr(buf + 200, '\n') == buf + n - 1);
    unsigned long long v[16];
    char* at = buf + 207;
    // strtoull moves at past each number. The sixteen columns are eight for receiving and eight
    // for sending, so v[0] and v[8] are bytes, v[1] and v[9] packets. What lo sends it also
    // receives, hence the equal pairs.
    for (auto& x : v) x = strtoull(at, &at, 10);
    CHECK(*at == '\n');
    CHECK(v[0] == v[8] && v[1] == v[9]);
    char num[32];
    // The counters are compared with files read a moment later, so this holds as long as no packet
    // crosses lo in between.
    snprintf(num, sizeof(num), "%llu\n", v[0]);
    CHECK(read_is("/sys/class/net/lo/statistics/rx_bytes", num));
    snprintf(num, sizeof(num), "%llu\n", v[9]);
    CHECK(read_is("/sys/class/net/lo/statistics/tx_packets", num));
    n = utest_read_file("/proc/net/ptype", buf, sizeof(buf) - 1);
    REQUIRE(n > 0);
    CHECK(!memcmp(buf, "Type Device      Function\n", 26));
    n = utest_read_file("/proc/net/softnet_stat", buf, sizeof(buf) - 1);
    // Each line has 15 columns of 9 characters, eight hex digits and a separator, 135 bytes in
    // all. The file has one line per online processor, so the test expects a single one.
    CHECK(n == 15 * 9);
    CHECK(utest_read_file("/proc/net/dev_mcast", buf, sizeof(buf)) == 0);
}

// Each new namespace has exactly its own loopback device, down.
UTEST(netdev, new_namespace_lo) {
    pid_t p = fork();
    if (p == 0) {
        if (unshare(0x40000000)) _exit(2);
        // A socket belongs to the network namespace in which it was created, so this one must be
        // opened after unshare to see the new lo.
        int fd = rt_socket();
        if (dump_links(fd, links, 4) != 1) _exit(3);
        link_view v((nlmsghdr*)links[0]);
        if (v.ifm.index != 1 || v.ifm.flags != 0x8 || v.u32(IFLA_MTU) != 65536 || v.u32(IFLA_TXQLEN) != 1000) _exit(4);
        if (unshare(0x00020000)) _exit(5);  // a mount namespace for the sysfs of this namespace
        mkdir("/tmp/nsys", 0755);
        // A sysfs mount shows the network namespace of the process that mounted it. The inherited
        // /sys would still list the initial namespace's lo, so a fresh mount is needed.
        if (mount("sysfs", "/tmp/nsys", "sysfs", 0, nullptr)) _exit(6);
        if (!read_is("/tmp/nsys/class/net/lo/ifindex", "1\n")) _exit(7);
        if (!read_is("/tmp/nsys/class/net/lo/operstate", "down\n")) _exit(8);
        _exit(0);
    }
    CHECK(child_status(p) == 0);
}

// A namespace made inside a user namespace owns its net class files from
// the start: they belong to its root (the outer 1000), queue objects and
// statistics included, while the initial namespace's stay root's; stat
// inside shows them as the user namespace maps them.  Its uevents reach its
// listeners as sent by that root.
UTEST(netdev, class_files_of_a_user_namespace) {
    constexpr unsigned long kNewUser = 0x10000000, kNewNet = 0x40000000, kNewMount = 0x00020000;
    // go carries bytes from parent to child and out from child to parent. The order is fixed: the
    // child makes its user namespace, the parent writes the id maps, the child mounts its sysfs,
    // the parent looks at the files, and then the child runs its own checks.
    int go[2], out[2];
    REQUIRE(pipe(go) == 0 && pipe(out) == 0);
    pid_t p = fork();
    if (p == 0) {
        char c = unshare(kNewUser) == 0 ? 'k' : 'n';
        if (write(out[1], &c, 1) != 1 || read(go[0], &c, 1) != 1 || c != 'k') _exit(2);
        // Ids can be taken only once the parent has written the maps, since before that 0 maps to
        // nothing. The network namespace is made after the user namespace and so belongs to it,
        // which gives its files their owner.
        if (__sys_setgid(0) || __sys_setuid(0) || unshare(kNewNet | kNewMount)) _exit(3);
        mkdir("/tmp/usys", 0755);
        c = mount("sysfs", "/tmp/usys", "sysfs", 0, nullptr) == 0 ? 'k' : 'n';
        if (write(out[1], &c, 1) != 1) _exit(4);
        // The child stays here while the parent examines its mount through /proc; that path is
        // gone once the child exits.
        read(go[0], &c, 1);
        // Seen from inside, the files are this root's; those of the initial
        // namespace show the overflow ids (their owner has no mapping here).
        struct stat st;
        // The same owner has two numbers: the map line "0 1000 1" makes the outer 1000 appear as 0
        // in here. The parent's check of this file expects 1000.
        if (stat("/tmp/usys/class/net/lo/queues/rx-0", &st) || st.st_uid != 0 || st.st_gid != 0) _exit(10);
        if (stat("/sys/class/net/lo/mtu", &st) || st.st_uid != 65534 || st.st_gid != 65534) _exit(11);
        // The namespace's root may ask for a uevent of its lo, which comes
        // from that root to this namespace's listeners.
        int l = socket(AF_NETLINK, SOCK_DGRAM, 15), on = 1;
        struct {
            unsigned short family, pad;
            unsigned pid, groups;
        } g = {AF_NETLINK, 0, 0, 1};
        // The listener must be bound before the uevent is asked for, because an event is not kept
        // for sockets that join later.
        if (l < 0 || bind(l, &g, 12) || setsockopt(l, 1, 20, &on, 4)) _exit(5);
        if (utest_write_file("/tmp/usys/class/net/lo/uevent", "change")) _exit(6);
        static char buf[2048];
        alignas(4) static char control[64];
        iovec_u iov = {buf, sizeof(buf)};
        msghdr_u m = {nullptr, 0, &iov, 1, control, sizeof(control), 0};
        if (recvmsg(l, &m, 0x40) <= 0 || strncmp(buf, "change@/devices/virtual/net/lo", 30)) _exit(7);
        unsigned* cm = (unsigned*)control;  // {length, level, type}, then {pid, uid, gid}
        // Three header words and three words of credentials make 24 bytes. cm[4] and cm[5] are the
        // sender's uid and gid as this namespace sees them, so its root is 0.
        if (m.controllen < 24 || cm[1] != 1 || cm[2] != 2) _exit(8);
        _exit(cm[4] == 0 && cm[5] == 0 ? 0 : 9);
    }
    char c = 0;
    REQUIRE(read(out[0], &c, 1) == 1);
    if (c != 'k') {
        waitpid(p, nullptr, 0);
        utest_skip("no user namespaces");
    }
    static char path[128];
    snprintf(path, sizeof(path), "/proc/%d/uid_map", p);
    CHECK(utest_write_file(path, "0 1000 1\n") == 0);
    snprintf(path, sizeof(path), "/proc/%d/gid_map", p);
    CHECK(utest_write_file(path, "0 1000 1\n") == 0);
    c = 'k';
    CHECK(write(go[1], &c, 1) == 1);
    CHECK(read(out[0], &c, 1) == 1 && c == 'k');  // its sysfs is mounted
    const char* const files[] = {"mtu", "statistics/rx_bytes", "queues/rx-0", "queues/tx-0"};
    for (const char* f : files) {
        struct stat st;
        // /proc/<pid>/root leads into the child's mount namespace, the one place where its sysfs
        // is mounted. The same relative path under /sys then shows that the initial namespace's
        // file still belongs to uid 0.
        snprintf(path, sizeof(path), "/proc/%d/root/tmp/usys/class/net/lo/%s", p, f);
        bool owned = stat(path, &st) == 0 && st.st_uid == 1000 && st.st_gid == 1000;
        if (!owned) printf("# %s: uid %u gid %u\n", f, (unsigned)st.st_uid, (unsigned)st.st_gid);
        CHECK(owned);
        snprintf(path, sizeof(path), "/sys/class/net/lo/%s", f);
        CHECK(stat(path, &st) == 0 && st.st_uid == 0 && st.st_gid == 0);
    }
    CHECK(write(go[1], &c, 1) == 1);
    CHECK(child_status(p) == 0);
    close(go[0]);
    close(go[1]);
    close(out[0]);
    close(out[1]);
}

UTEST(netdev, bind_to_device) {
    int s = socket(AF_NETLINK, SOCK_RAW, 0);
    REQUIRE(s >= 0);
    CHECK(setsockopt(s, 1, 25, "lo", 3) == 0);
    char name[16] = {};
    int len = 16;
    // len goes in as the room available and comes back as the length used: "lo" and its terminator
    // make 3.
    CHECK(getsockopt(s, 1, 25, name, &len) == 0 && len == 3 && !strcmp(name, "lo"));
    CHECK_ERR(setsockopt(s, 1, 25, "nosuch", 7), ENODEV);
    pid_t p = fork();
    if (p == 0) {
        if (setuid(1000)) _exit(2);
        // The child inherits a socket that is already bound to lo. Naming the same device again is
        // still refused without the capability, so the check looks at the caller and not at
        // whoever opened the socket.
        _exit(setsockopt(s, 1, 25, "lo", 3) == -1 && errno == EPERM ? 0 : 3);
    }
    CHECK(child_status(p) == 0);
    close(s);
}

namespace {

// A 16-byte name and a union whose members share their bytes. Which member holds the answer
// depends on the command, and a later request overwrites it. For hardware addresses, raw holds the
// two-byte type first and the address from raw + 2.
struct ifreq_u {
    char name[16];
    union {
        short flags;
        int ivalue;
        unsigned char raw[16];
        void* data;
    } u;
};

// Clears the request before filling in the name, so a caller's earlier result is lost and a value
// to be set must be stored after this call. Copying at most 15 characters leaves the terminator in
// place.
int do_ifreq(int fd, unsigned long req, const char* name, ifreq_u* r) {
    memset(r, 0, sizeof(*r));
    strncpy(r->name, name, 15);
    return ioctl(fd, req, r);
}

// An ethtool command block through SIOCETHTOOL.
int ethtool(int fd, void* block) {
    // The request carries a pointer to the command block. The block's first word is the command,
    // and the kernel writes its answer back into the same block.
    ifreq_u r{};
    strcpy(r.name, "lo");
    r.u.data = block;
    return ioctl(fd, 0x8946, &r);
}

}  // namespace

UTEST(netdev, interface_ioctls) {
    int fd = socket(AF_NETLINK, SOCK_RAW, 0);
    REQUIRE(fd >= 0);
    ifreq_u r;
    CHECK(do_ifreq(fd, 0x8933, "lo", &r) == 0 && r.u.ivalue == 1);
    // This lookup goes the other way, index in and name out, so the name field has to start empty
    // for the comparison to mean something.
    memset(&r, 0, sizeof(r));
    r.u.ivalue = 1;
    CHECK(ioctl(fd, 0x8910, &r) == 0 && !strcmp(r.name, "lo"));
    // The part after the colon is an alias label: the device is found by "lo", and the name comes
    // back as it was given.
    CHECK(do_ifreq(fd, 0x8913, "lo:1", &r) == 0 && !strcmp(r.name, "lo:1") && r.u.flags == 0x8);
    static const unsigned char zero[6] = {};
    CHECK(do_ifreq(fd, 0x8927, "lo", &r) == 0 && *(unsigned short*)r.u.raw == 772 && !memcmp(r.u.raw + 2, zero, 6));
    CHECK(do_ifreq(fd, 0x8921, "lo", &r) == 0 && r.u.ivalue == 65536);
    CHECK(do_ifreq(fd, 0x891f, "lo", &r) == -1 && errno == ENOTTY);
    memset(&r, 0, sizeof(r));
    strcpy(r.name, "lo");
    r.u.raw[1] = 1;  // family 1
    CHECK(ioctl(fd, 0x8931, &r) == -1 && errno == EINVAL);
    CHECK(do_ifreq(fd, 0x8930, "lo", &r) == -1 && errno == EINVAL);  // SIOCSIFSLAVE reaches the device
    REQUIRE(utest_write_file("/proc/sys/kernel/modprobe", "/test/modprobe_log") == 0);
    unlink("/tmp/modprobe.log");
    CHECK(do_ifreq(fd, 0x8913, "eth0", &r) == -1 && errno == ENODEV);
    static char log[256];
    long n = utest_read_file("/tmp/modprobe.log", log, sizeof(log) - 1);
    if (n >= 0) log[n] = 0;
    // An unknown name is tried twice, first with the "netdev-" prefix and then bare, before the
    // ioctl gives ENODEV.
    CHECK(n > 0 && !strcmp(log, "netdev-eth0\neth0\n"));
    utest_write_file("/proc/sys/kernel/modprobe", "/sbin/modprobe");
    // Setting the address it already has does not reach the driver.
    memset(&r, 0, sizeof(r));
    strcpy(r.name, "lo");
    *(unsigned short*)r.u.raw = 772;
    CHECK(ioctl(fd, 0x8924, &r) == 0);
    // Flags through the request: up, then down again.
    CHECK(do_ifreq(fd, 0x8913, "lo", &r) == 0);
    // Unlike a netlink request with its change mask, this ioctl replaces the whole flags word. The
    // current flags are therefore read first and the up bit added to them.
    r.u.flags = (short)(r.u.flags | 1);
    CHECK(ioctl(fd, 0x8914, &r) == 0);
    CHECK(do_ifreq(fd, 0x8913, "lo", &r) == 0 && (r.u.flags & 0x41) == 0x41);
    r.u.flags = 0x8;
    CHECK(ioctl(fd, 0x8914, &r) == 0);
    close(fd);
}

UTEST(netdev, ethtool_lo) {
    int fd = socket(AF_NETLINK, SOCK_RAW, 0);
    REQUIRE(fd >= 0);
    unsigned w[64] = {0x0a};
    CHECK(ethtool(fd, w) == 0 && w[1] == 0);
    int rt = rt_socket();
    REQUIRE(setlink(rt, 1, 1, 1) == 0);
    w[0] = 0x0a;
    CHECK(ethtool(fd, w) == 0 && w[1] == 1);
    CHECK(setlink(rt, 1, 0, 1) == 0);
    memset(w, 0, sizeof(w));
    w[0] = 0x41;
    CHECK(ethtool(fd, w) == 0 && w[1] == 0x1a && (int)w[2] == -1);
    // Filling the block with ones shows that the zeros found later were written by the kernel and
    // were not there before.
    memset(w, 0xff, sizeof(w));
    w[0] = 0x20;
    // Four bytes cannot hold the 6-byte address, so the call fails. With room for 32 it succeeds
    // and replaces w[1] by the real length, 6.
    w[1] = 4;
    CHECK(ethtool(fd, w) == -1 && errno == 525);
    w[1] = 32;
    CHECK(ethtool(fd, w) == 0 && w[1] == 6);
    static const unsigned char zero[6] = {};
    CHECK(!memcmp(&w[2], zero, 6));
    w[0] = 0x03;
    CHECK(ethtool(fd, w) == -1 && errno == EOPNOTSUPP);
    pid_t p = fork();
    if (p == 0) {
        if (setuid(1000)) _exit(2);
        unsigned b[2] = {0x1c, 1};
        _exit(ethtool(fd, b) == -1 && errno == EPERM ? 0 : 3);
    }
    CHECK(child_status(p) == 0);
    close(rt);
    close(fd);
}

UTEST(netdev, stats_altnames_fdb) {
    int fd = rt_socket();
    int listener = rt_socket(1);
    REQUIRE(fd >= 0 && listener >= 0);
    // Statistics with filter 1 are the link's 200-byte counters.
    req s(RTM_GETSTATS, 0, 12);
    ((unsigned*)s.fixed())[1] = 1;
    ((unsigned*)s.fixed())[2] = 1;
    // The request does not ask for an acknowledgement, so the single reply is all that arrives and
    // nothing is left over for the next receive.
    REQUIRE(s.send(fd) > 0);
    long n = recvfrom(fd, rx, sizeof(rx), 0, nullptr, nullptr);
    REQUIRE(n > 28);
    CHECK(((nlmsghdr*)rx)->type == RTM_NEWSTATS);
    static char stats[200];
    nlattr_u* a = (nlattr_u*)(rx + 28);
    // The 16-byte header and the 12-byte fixed part put the first attribute at 28 and its payload
    // at 32. Its length is 204, the 4-byte attribute header and 200 bytes of counters.
    CHECK(a->type == 1 && a->len == 204);
    // Copied out because the dump that follows overwrites rx. The two sets of counters agree as
    // long as lo carries no traffic between the requests.
    memcpy(stats, rx + 32, 200);
    REQUIRE(dump_links(fd, links, 4) == 1);
    link_view v((nlmsghdr*)links[0]);
    CHECK(v.len(IFLA_STATS64) == 200 && !memcmp(v.data(IFLA_STATS64), stats, 200));
    ((unsigned*)s.fixed())[2] = 0;
    ((nlmsghdr*)s.buf)->flags |= NLM_F_ACK;
    REQUIRE(s.send(fd) > 0);
    CHECK(ack_of(fd, "Filter mask must be set for stats get") == -EINVAL);
    // An alternative name finds the device and shows in its property list.
    {
        req r(RTM_NEWLINKPROP, NLM_F_ACK, 16);
        ((ifinfomsg*)r.fixed())->index = 1;
        int pl = r.nest(IFLA_PROP_LIST);
        r.put_str(IFLA_ALT_IFNAME, "loopback0");
        r.end(pl);
        REQUIRE(r.send(fd) > 0);
        CHECK(ack_of(fd) == 0);
        // Removes the announcement of the successful addition. The later empty receive then proves
        // that the repeated, refused one announced nothing.
        drain(listener);
        REQUIRE(r.send(fd) > 0);
        CHECK(ack_of(fd) == -EEXIST);
        CHECK(recvfrom(listener, rx, sizeof(rx), 0x40, nullptr, nullptr) == -1);
        // The index stays 0, so the device can be found only by the alternative name.
        req g(RTM_GETLINK, 0, 16);
        g.put_str(IFLA_ALT_IFNAME, "loopback0");
        REQUIRE(g.send(fd) > 0);
        n = recvfrom(fd, rx, sizeof(rx), 0, nullptr, nullptr);
        REQUIRE(n > 16 && ((nlmsghdr*)rx)->type == RTM_NEWLINK);
        link_view lv((nlmsghdr*)rx);
        CHECK(lv.ifm.index == 1);
        const nlattr_u* plist = lv.at[IFLA_PROP_LIST];
        // The name lies 8 bytes in, behind the header of the property list and the header of the
        // name attribute inside it.
        CHECK(plist && !strcmp((const char*)plist + 8, "loopback0"));
        req d(RTM_DELLINKPROP, NLM_F_ACK, 16);
        ((ifinfomsg*)d.fixed())->index = 1;
        int dl = d.nest(IFLA_PROP_LIST);
        d.put_str(IFLA_ALT_IFNAME, "loopback0");
        d.end(dl);
        // The name is taken away again because the change-stream test starts from a model without
        // alternative names.
        REQUIRE(d.send(fd) > 0);
        CHECK(ack_of(fd) == 0);
        drain(listener);
    }
    {
        req f(RTM_NEWNEIGH, NLM_F_ACK | NLM_F_CREATE, 12);
        unsigned char* nd = (unsigned char*)f.fixed();
        nd[0] = 7;
        *(int*)(nd + 4) = 1;
        unsigned char mac[6] = {2, 0, 0, 0, 0, 1};
        f.put(2, mac, 6);
        REQUIRE(f.send(fd) > 0);
        CHECK(ack_of(fd, "FDB add only supported for Ethernet devices") == -EINVAL);
    }
    close(listener);
    close(fd);
}

UTEST(netdev, sock_diag_and_cookie) {
    int fd = socket(AF_NETLINK, SOCK_RAW, 4);
    REQUIRE(fd >= 0);
    REQUIRE(utest_write_file("/proc/sys/kernel/modprobe", "/test/modprobe_log") == 0);
    unlink("/tmp/modprobe.log");
    req r(20, NLM_F_ACK, 2);
    ((unsigned char*)r.fixed())[0] = 1;
    REQUIRE(r.send(fd) > 0);
    CHECK(ack_of(fd) == -ENOENT);
    static char log[256];
    long n = utest_read_file("/tmp/modprobe.log", log, sizeof(log) - 1);
    if (n >= 0) log[n] = 0;
    CHECK(n > 0 && !strcmp(log, "net-pf-16-proto-4-type-1\n"));
    utest_write_file("/proc/sys/kernel/modprobe", "/sbin/modprobe");
    // The request header here is two bytes, family and protocol. With one byte it is too short and
    // is refused before any family is looked up.
    req one(20, NLM_F_ACK, 1);
    REQUIRE(one.send(fd) > 0);
    CHECK(ack_of(fd) == -EINVAL);
    unsigned long long c1 = 0, c2 = 0;
    int len = 8;
    CHECK(getsockopt(fd, 1, 57, &c1, &len) == 0 && len == 8 && c1 != 0);
    // The cookie is made for the socket and stays with it, so a second read must give the same
    // nonzero value. len still holds 8 from the first call.
    CHECK(getsockopt(fd, 1, 57, &c2, &len) == 0 && c1 == c2);
    close(fd);
}

namespace {

// What the loopback device should look like.
struct lo_model {
    // The defaults are lo's state at boot. The model changes only when a step is expected to
    // succeed, so after a refusal it still describes the old state.
    unsigned mtu = 65536, txq = 1000, group = 0;
    bool up = false, promisc = false, allmulti = false;
    char alias[260] = {};
    bool alt[3] = {};
};

const char* const alt_names[3] = {"lo-a", "lo-b", "loopback-c"};

unsigned long long rng_state;
unsigned rnd(unsigned n) {
    // A linear congruential generator, reduced from its upper bits because the low bits of such a
    // generator repeat with short periods. The same seed gives the same steps, so a reported step
    // number can be reached again. n must not be 0.
    rng_state = rng_state * 6364136223846793005ull + 1442695040888963407ull;
    return (unsigned)(rng_state >> 33) % n;
}

unsigned visible_flags(const lo_model& m) {
    unsigned f = 0x8 | (m.promisc ? 0x100 : 0) | (m.allmulti ? 0x200 : 0);
    // Running and lower-up come and go with up. An interface that is up and promiscuous shows
    // 0x10149. The last bit lies above the 16 bits of the flags ioctl, which is why that view is
    // compared under 0xffff.
    if (m.up) f |= 0x1 | 0x40 | 0x10000;
    return f;
}

// Every view of lo agrees with the model; the failing view's number, or 0.
int check_views(int rt, int ioc, const lo_model& m) {
    req g(RTM_GETLINK, 0, 16);
    ((ifinfomsg*)g.fixed())->index = 1;
    if (g.send(rt) <= 0) return 1;
    long n = recvfrom(rt, rx, sizeof(rx), 0, nullptr, nullptr);
    if (n < 32 || ((nlmsghdr*)rx)->type != RTM_NEWLINK) return 2;
    link_view v((nlmsghdr*)rx);
    if (v.u32(IFLA_MTU) != m.mtu || v.u32(IFLA_TXQLEN) != m.txq || v.u32(IFLA_GROUP) != m.group) return 3;
    if (v.ifm.flags != visible_flags(m)) return 4;
    // An empty alias must be absent from the message altogether; an empty string in its place
    // would fail. A set alias must be present and equal.
    if (m.alias[0] ? (!v.data(IFLA_IFALIAS) || strcmp(v.data(IFLA_IFALIAS), m.alias)) : v.data(IFLA_IFALIAS) != nullptr)
        return 5;
    int alts = 0;
    for (bool b : m.alt) alts += b;
    int seen = 0;
    if (v.at[IFLA_PROP_LIST]) {
        const nlattr_u* pl = v.at[IFLA_PROP_LIST];
        // The walk starts behind the list's own 4-byte header. Each name found must be one the
        // model has set, and the number found must equal the number set, so a missing name and an
        // unexpected one both show.
        for (int off = 4; off + 4 <= pl->len;) {
            const nlattr_u* a = (const nlattr_u*)((const char*)pl + off);
            bool known = false;
            for (int i = 0; i < 3; i++)
                if (m.alt[i] && !strcmp((const char*)a + 4, alt_names[i])) known = true;
            if (!known) return 6;
            seen++;
            off += (a->len + 3) & ~3;
        }
    }
    if (seen != alts) return 7;
    ifreq_u r;
    if (do_ifreq(ioc, 0x8921, "lo", &r) || r.u.ivalue != (int)m.mtu) return 8;
    if (do_ifreq(ioc, 0x8942, "lo", &r) || r.u.ivalue != (int)m.txq) return 9;
    if (do_ifreq(ioc, 0x8913, "lo", &r) || (unsigned short)r.u.flags != (visible_flags(m) & 0xffff)) return 10;
    char want[300];
    snprintf(want, sizeof(want), "%u\n", m.mtu);
    if (!read_is("/sys/class/net/lo/mtu", want)) return 11;
    snprintf(want, sizeof(want), "%u\n", m.txq);
    if (!read_is("/sys/class/net/lo/tx_queue_len", want)) return 12;
    snprintf(want, sizeof(want), "%u\n", m.group);
    if (!read_is("/sys/class/net/lo/netdev_group", want)) return 13;
    if (m.alias[0]) snprintf(want, sizeof(want), "%s\n", m.alias);
    else want[0] = 0;
    if (!read_is("/sys/class/net/lo/ifalias", want)) return 14;
    // The 9 is neither of the two valid answers, so a call that succeeds without writing the state
    // is noticed.
    unsigned w[2] = {0x0a, 9};
    if (ethtool(ioc, w) || w[1] != (m.up ? 1u : 0u)) return 15;
    return 0;
}

int setlink_attr(int rt, int type, const void* data, int len) {
    req r(RTM_SETLINK, NLM_F_ACK, 16);
    ((ifinfomsg*)r.fixed())->index = 1;
    r.put(type, data, len);
    if (r.send(rt) <= 0) return 999;
    return ack_of(rt);
}

// Adds or removes one alternative name of lo, depending on type. The result is the
// acknowledgement's error, so a repeated addition gives -EEXIST and the removal of a name that is
// not set gives -ENOENT.
int linkprop(int rt, int type, const char* name) {
    req r(type, NLM_F_ACK, 16);
    ((ifinfomsg*)r.fixed())->index = 1;
    int pl = r.nest(IFLA_PROP_LIST);
    r.put_str(IFLA_ALT_IFNAME, name);
    r.end(pl);
    if (r.send(rt) <= 0) return 999;
    return ack_of(rt);
}

}  // namespace

// A seeded stream of changes against a model of the device: every view
// agrees after each step, refused values change nothing, and the group-1
// listener hears exactly the announcements the model predicts.
UTEST(netdev, seeded_change_stream) {
    int rt = rt_socket();
    int listener = rt_socket(1);
    int ioc = socket(AF_NETLINK, SOCK_RAW, 0);
    REQUIRE(rt >= 0 && listener >= 0 && ioc >= 0);
    lo_model m;
    // A fixed seed makes each run perform the same 80 steps.
    rng_state = 20261228;
    drain(listener);
    REQUIRE(check_views(rt, ioc, m) == 0);
    for (int step = 0; step < 80; step++) {
        int expect = 0, err = 0, want_err = 0;
        unsigned kind = rnd(7);
        if (kind == 0) {
            // About one step in three sends the value lo already has, to cover changes that should
            // be silent. The others pick from 1000 to 70999, so MTUs above the default 65536 occur
            // too.
            unsigned mtu = rnd(3) == 0 ? m.mtu : 1000 + rnd(70000);
            err = setlink_attr(rt, IFLA_MTU, &mtu, 4);
            // The comparison has to come before the model is updated; afterwards old and new would
            // be equal and no announcement would be expected.
            if (mtu != m.mtu) expect = 1;
            m.mtu = mtu;
        } else if (kind == 1) {
            unsigned q = rnd(3) == 0 ? m.txq : rnd(5000);
            err = setlink_attr(rt, IFLA_TXQLEN, &q, 4);
            if (q != m.txq) expect = 1;
            m.txq = q;
        } else if (kind == 2) {
            // 255 is the longest alias accepted and 256 the first one refused. Length 0 sends just
            // the terminator, which removes the alias.
            static const unsigned lens[] = {0, 1, 17, 255, 256};
            unsigned len = lens[rnd(5)];
            char text[300];
            for (unsigned i = 0; i < len; i++) text[i] = (char)('a' + (step + i) % 26);
            text[len] = 0;
            err = setlink_attr(rt, IFLA_IFALIAS, text, (int)len + 1);
            if (len > 255) {
                want_err = -ERANGE;
            } else {
                memcpy(m.alias, text, len + 1);
                // Alias, group and alternative-name changes are announced only while lo is up,
                // whereas MTU and queue length are announced in either state. Setting an alias or
                // group that is already in place still counts, so there is no comparison with the
                // old value.
                expect = m.up ? 1 : 0;
            }
        } else if (kind == 3) {
            unsigned grp = rnd(4);
            err = setlink_attr(rt, IFLA_GROUP, &grp, 4);
            m.group = grp;
            expect = m.up ? 1 : 0;
        } else if (kind == 4) {
            bool up = rnd(2), promisc = rnd(2), allmulti = rnd(2);
            ifreq_u r;
            memset(&r, 0, sizeof(r));
            strcpy(r.name, "lo");
            r.u.flags = (short)(0x8 | (up ? 1 : 0) | (promisc ? 0x100 : 0) | (allmulti ? 0x200 : 0));
            err = ioctl(ioc, 0x8914, &r) == 0 ? 0 : -errno;
            // The ioctl changes up to three flags at once but makes a single announcement, so one
            // difference or three both expect 1.
            if (up != m.up || promisc != m.promisc || allmulti != m.allmulti) expect = 1;
            m.up = up;
            m.promisc = promisc;
            m.allmulti = allmulti;
        } else {
            unsigned i = rnd(3);
            bool add = kind == 5;
            err = linkprop(rt, add ? RTM_NEWLINKPROP : RTM_DELLINKPROP, alt_names[i]);
            if (add && m.alt[i]) want_err = -EEXIST;
            else if (!add && !m.alt[i]) want_err = -ENOENT;
            else {
                m.alt[i] = add;
                expect = m.up ? 1 : 0;
            }
        }
        // The parts are checked in order and stop at the first mismatch. The listener is emptied
        // before the views are read, because both use rx and each step must start with an empty
        // queue.
        if (err != want_err || drain(listener) != expect || check_views(rt, ioc, m) != 0) {
            printf("# step %d kind %u: error %d (want %d), views %d\n", step, kind, err, want_err,
                   check_views(rt, ioc, m));
            CHECK(false);
            // Leaves the loop without leaving the test, so the restoring steps below still run.
            break;
        }
    }
    // Back to the boot state for the suites after this one.
    setlink(rt, 1, 0x8, 0xffffffff);
    unsigned mtu = 65536, q = 1000, grp = 0;
    setlink_attr(rt, IFLA_MTU, &mtu, 4);
    setlink_attr(rt, IFLA_TXQLEN, &q, 4);
    setlink_attr(rt, IFLA_GROUP, &grp, 4);
    setlink_attr(rt, IFLA_IFALIAS, "", 1);
    // Removing a name that is not set is refused. The result is ignored, since either way the name
    // is gone.
    for (int i = 0; i < 3; i++) linkprop(rt, RTM_DELLINKPROP, alt_names[i]);
    close(ioc);
    close(listener);
    close(rt);
}

// XDP attachment on lo over RTM_SETLINK: nothing loads programs, so a
// program descriptor is refused, bad flags and attached-state attributes
// are refused, and removals (nothing attached) succeed; the link message
// reports no program.
UTEST(netdev, xdp_requests_on_lo) {
    int rt = rt_socket();
    REQUIRE(rt >= 0);
    constexpr int IFLA_XDP = 43, XDP_FD = 1, XDP_ATTACHED = 2, XDP_FLAGS = 3, XDP_EXPECTED_FD = 8;
    struct {
        const char* what;
        int fd;  // -2: no descriptor attribute
        int flags;  // -1: no flags attribute
        int expected;  // -2: none
        bool attached;
        int want;
    } cases[] = {
        {"a program", 3, -1, -2, false, -EOPNOTSUPP},
        {"a program in generic mode", 0, 0x2, -2, false, -EOPNOTSUPP},
        {"two modes", -1, 0x6, -2, false, -EINVAL},
        {"an unknown flag", -1, 0x20, -2, false, -EINVAL},
        {"the attached state", -1, -1, -2, true, -EINVAL},
        {"replace without the expected program", -1, 0x10, -2, false, -EINVAL},
        {"replace expecting a program", -1, 0x10, 4, false, -EOPNOTSUPP},
        {"removal", -1, -1, -2, false, 0},
        {"removal in generic mode", -1, 0x2, -2, false, 0},
        {"removal in driver mode", -1, 0x4, -2, false, 0},
        {"replace of nothing", -1, 0x10, -1, false, 0},
        {"flags alone", -2, 0x2, -2, false, 0},
    };
    for (auto& c : cases) {
        req r(RTM_SETLINK, NLM_F_ACK, 16);
        ((ifinfomsg*)r.fixed())->index = 1;
        int x = r.nest(IFLA_XDP);
        // -1 is a real value here and means removal, so it is sent as an attribute. -2 leaves the
        // attribute out, which is a different request: flags alone, with nothing to attach or
        // remove.
        if (c.fd != -2) r.put_u32(XDP_FD, (unsigned)c.fd);
        if (c.flags >= 0) r.put_u32(XDP_FLAGS, (unsigned)c.flags);
        if (c.expected != -2) r.put_u32(XDP_EXPECTED_FD, (unsigned)c.expected);
        if (c.attached) {
            unsigned char one = 1;
            r.put(XDP_ATTACHED, &one, 1);
        }
        r.end(x);
        REQUIRE(r.send(rt) > 0);
        int err = ack_of(rt);
        if (err != c.want) printf("# %s: %d\n", c.what, err);
        CHECK(err == c.want);
    }
    REQUIRE(dump_links(rt, links, 4) == 1);
    link_view v((nlmsghdr*)links[0]);
    // The nest holds one attribute with a 1-byte payload: 4 + 1 bytes, padded to 8. A program id
    // would make it longer.
    REQUIRE(v.len(IFLA_XDP) == 8);  // only IFLA_XDP_ATTACHED
    const nlattr_u* a = (const nlattr_u*)v.data(IFLA_XDP);
    CHECK(a->type == XDP_ATTACHED && ((const unsigned char*)(a + 1))[0] == 0);
    close(rt);
}

namespace {

constexpr int RTM_DELNEIGH = 29, RTM_GETNEIGH = 30, RTM_NEWMDB = 84, RTM_DELMDB = 85, RTM_GETMDB = 86,
              RTM_SETSTATS = 95, RTM_DELLINK = 17;
// This bit is shared: in a deletion 0x200 means bulk, in a creation it refuses an existing object,
// and in a query it is half of the dump flag 0x300.
constexpr int NLM_F_BULK = 0x200, AF_BRIDGE = 7;

// The end of a request or a dump: the status of NLMSG_DONE or the error
// of the acknowledgement (1000 when neither came); *count gets the
// messages of the wanted type before it. want_text must be in that last
// message's extended-acknowledgement attributes (flag 0x200), else 2000.
int reply_end(int fd, int type, int* count, const char* want_text = nullptr) {
    *count = 0;
    for (;;) {
        long n = recvfrom(fd, rx, sizeof(rx), 0, nullptr, nullptr);
        if (n <= 0) return 1000;
        for (long off = 0; off + 16 <= n;) {
            nlmsghdr* h = (nlmsghdr*)(rx + off);
            if (h->type == 2 || h->type == 3) {
                // The 4-byte status follows the header in the done message as well as in the error
                // message, so one read serves both.
                int err = *(int*)(rx + off + 16);
                if (want_text) {
                    bool found = false;
                    // The search stays within this one message, since the datagram may hold dump
                    // entries before it. The 0x200 flag must also be set, because it marks a
                    // message that really carries extended-acknowledgement attributes.
                    for (long i = off; i + (long)strlen(want_text) <= off + (long)h->len; i++)
                        if (!memcmp(rx + i, want_text, strlen(want_text))) found = true;
                    if (!found || !(h->flags & 0x200)) return 2000;
                }
                return err;
            }
            if (h->type == type) (*count)++;
            off += (h->len + 3) & ~3;
        }
    }
}

// A request with the acknowledgement's error; want_text as above.
int call(int fd, req& r, const char* want_text = nullptr) {
    if (r.send(fd) <= 0) return 999;
    int n;
    // Message types are unsigned 16-bit numbers, so -1 matches none and the count stays 0.
    return reply_end(fd, -1, &n, want_text);
}

// Builds the 12-byte statistics header: family at byte 0, index at 4, filter mask at 8. Attribute
// type n is selected by bit n - 1, so mask 1 asks for type 1 and 1 << 3 for type 4.
req stats_req(int type, int flags, int index, unsigned mask, int family = 0) {
    req r(type, flags, 12);
    unsigned char* m = (unsigned char*)r.fixed();
    m[0] = (unsigned char)family;
    memcpy(m + 4, &index, 4);
    memcpy(m + 8, &mask, 4);
    return r;
}

// The hardware-statistics information of lo's offload statistics: request
// and used flags of its layer-3 statistics (-1 when absent).
bool l3_info(int fd, int* request, int* used) {
    req g = stats_req(94, 0, 1, 1u << 3);
    if (g.send(fd) <= 0) return false;
    long n = recvfrom(fd, rx, sizeof(rx), 0, nullptr, nullptr);
    if (n < 28 || ((nlmsghdr*)rx)->type != 92) return false;
    *request = *used = -1;
    // offload (4) > hw_s_info (2) > l3 (3) > request (1), used (2)
    const nlattr_u* off = (const nlattr_u*)(rx + 28);
    if ((off->type & 0x3fff) != 4) return false;
    // Each step of one header enters the next nest, because its first child begins right behind
    // the parent's 4-byte header.
    const nlattr_u* info = off + 1;
    const nlattr_u* l3 = info + 1;
    if ((info->type & 0x3fff) != 2 || (l3->type & 0x3fff) != 3) return false;
    const nlattr_u* a = l3 + 1;
    // The first flag is one byte, 4 + 1 padded to 8, so the second attribute starts 8 bytes after
    // it.
    const nlattr_u* b = (const nlattr_u*)((const char*)a + 8);
    if (a->type != 1 || b->type != 2) return false;
    *request = *(const unsigned char*)(a + 1);
    *used = *(const unsigned char*)(b + 1);
    return true;
}

}  // namespace

// With strict checking, a dump request too short for its header ends
// with -EINVAL and the dump's own text in the done message, for every
// dump that checks its header.
UTEST(netdev, short_dump_requests_name_their_header) {
    int fd = rt_socket();
    REQUIRE(fd >= 0);
    int strict = 1;
    REQUIRE(setsockopt(fd, 270, 12, &strict, 4) == 0);
    constexpr int AF_INET = 2, AF_INET6 = 10;
    const struct {
        int type, family;
        const char* text;
    } cases[] = {
        {18, 0, "Invalid header for link dump"},
        {18, AF_BRIDGE, "Invalid header for bridge link dump"},
        {18, AF_INET6, "ipv6: Invalid header for link dump request"},
        {RTM_GETNEIGH, 0, "Invalid header for neighbor dump request"},
        {RTM_GETNEIGH, AF_BRIDGE, "Invalid header for fdb dump request"},
        {66, 0, "Invalid header for neighbor table dump request"},
        {94, 0, "Invalid header for stats dump"},
        {RTM_GETMDB, AF_BRIDGE, "Invalid header for mdb dump request"},
        {22, AF_INET, "ipv4: Invalid header for address dump request"},
        {22, AF_INET6, "ipv6: Invalid header for address dump request"},
        {82, AF_INET, "ipv4: Invalid header for netconf dump request"},
        {82, AF_INET6, "ipv6: Invalid header for netconf dump request"},
        {26, AF_INET, "Invalid header for FIB dump request"},
        {74, AF_INET6, "ipv6: Invalid header for address label dump request"},
    };
    for (const auto& c : cases) {
        // One byte is just enough for the family, which selects the dump, and too little for any
        // of the headers. The message is 17 bytes long.
        req d(c.type, NLM_F_DUMP, 1);
        *(unsigned char*)d.fixed() = (unsigned char)c.family;
        REQUIRE(d.send(fd) > 0);
        int count, end = reply_end(fd, -1, &count, c.text);
        if (end != -EINVAL) printf("# type %d family %d: %d, not -EINVAL with \"%s\"\n", c.type, c.family, end, c.text);
        CHECK(end == -EINVAL);
    }
    close(fd);
}

UTEST(netdev, stats_dump_filters_and_set) {
    int fd = rt_socket();
    REQUIRE(fd >= 0);
    int count;
    req d = stats_req(94, NLM_F_DUMP, 0, 1);
    REQUIRE(d.send(fd) > 0);
    CHECK(reply_end(fd, 92, &count) == 0 && count == 1);
    req d0 = stats_req(94, NLM_F_DUMP, 0, 0);
    REQUIRE(d0.send(fd) > 0);
    CHECK(reply_end(fd, 92, &count, "Filter mask must be set for stats dump") == -EINVAL);
    // Filters: they must be nested and name enabled attributes only.
    {
        req f = stats_req(94, NLM_F_ACK, 1, 1);
        unsigned sub = 1;
        // put leaves out the nested flag that nest would add, and that missing flag is what is
        // being refused.
        f.put(1, nullptr, 0);
        CHECK(call(fd, f, "NLA_F_NESTED is missing") == -EINVAL);
        req g = stats_req(94, NLM_F_ACK, 1, 1);
        int n = g.nest(1);
        // The filter names attribute 4 while the mask of 1 enables only attribute 1, so the two
        // contradict each other.
        g.put_u32(4, sub);
        g.end(n);
        CHECK(call(fd, g, "Filtered attribute not enabled in filter_mask") == -EINVAL);
    }
    // With strict checking: no index in a dump, no unknown statistics.
    int strict = 1;
    REQUIRE(setsockopt(fd, 270, 12, &strict, 4) == 0);
    req ds = stats_req(94, NLM_F_DUMP, 1, 1);
    REQUIRE(ds.send(fd) > 0);
    CHECK(reply_end(fd, 92, &count, "Invalid values in header for stats dump request") == -EINVAL);
    req g5 = stats_req(94, NLM_F_ACK, 1, 1u << 5);
    CHECK(call(fd, g5, "Invalid stats requested through filter mask") == -EINVAL);
    strict = 0;
    setsockopt(fd, 270, 12, &strict, 4);
    // Layer-3 offload statistics: asked for, announced to the statistics
    // group once, and off again.
    int listener = rt_socket();
    // Group 36 does not fit the 32-bit mask used at bind, so it is joined by number through the
    // option.
    int group = 36;
    REQUIRE(listener >= 0 && setsockopt(listener, 270, 1, &group, 4) == 0);
    int request = 9, used = 9;
    CHECK(l3_info(fd, &request, &used) && request == 0 && used == 0);
    unsigned char on = 1;
    req s = stats_req(RTM_SETSTATS, NLM_F_ACK, 1, 0);
    s.put(2, &on, 1);
    CHECK(call(fd, s) == 0);
    CHECK(recvfrom(listener, rx, sizeof(rx), 0x40, nullptr, nullptr) > 16 && ((nlmsghdr*)rx)->type == 92);
    // The request flag follows the setting at once, but the used flag stays 0: it tells whether
    // hardware is counting, and lo has none to do so.
    CHECK(l3_info(fd, &request, &used) && request == 1 && used == 0);
    CHECK(call(fd, s) == 0);  // already on: no error, no announcement
    CHECK(drain(listener) == 0);
    req off = stats_req(RTM_SETSTATS, NLM_F_ACK, 1, 0);
    unsigned char zero = 0;
    off.put(2, &zero, 1);
    CHECK(call(fd, off) == 0);
    CHECK(l3_info(fd, &request, &used) && request == 0);
    req fam = stats_req(RTM_SETSTATS, NLM_F_ACK, 1, 0, AF_BRIDGE);
    CHECK(call(fd, fam, "Address family should be AF_UNSPEC") == -EINVAL);
    req mask = stats_req(RTM_SETSTATS, NLM_F_ACK, 1, 1);
    CHECK(call(fd, mask, "Filter mask must be 0 for stats set") == -EINVAL);
    close(listener);
    close(fd);
}

namespace {

// Builds the 12-byte neighbour header: family at byte 0, index at 4, a 2-byte state at 8 and flags
// at byte 10. Bytes left alone stay zero.
req neigh_req(int type, int flags, int family, int index, unsigned char ndm_flags, unsigned short state = 0) {
    req r(type, flags, 12);
    unsigned char* nd = (unsigned char*)r.fixed();
    nd[0] = (unsigned char)family;
    memcpy(nd + 4, &index, 4);
    memcpy(nd + 8, &state, 2);
    nd[10] = ndm_flags;
    return r;
}

req mdb_req(int type, int flags, int index) {
    req r(type, flags, 8);
    unsigned char* m = (unsigned char*)r.fixed();
    m[0] = AF_BRIDGE;
    memcpy(m + 4, &index, 4);
    return r;
}

// A multicast-database entry: index, state, flags, VLAN, group, protocol.
void put_mdb_entry(req& r, int len, unsigned index, const unsigned char* group, int glen, unsigned short proto) {
    // The full entry is 28 bytes: the group address starts at 8, with room for 16 bytes, and the
    // protocol is at 24 in network byte order. len is passed separately, so a 24-byte entry can be
    // sent that ends just before the protocol.
    unsigned char e[32] = {};
    memcpy(e, &index, 4);
    memcpy(e + 8, group, (size_t)glen);
    e[24] = (unsigned char)(proto >> 8);
    e[25] = (unsigned char)proto;
    r.put(1, e, len);
}

}  // namespace

UTEST(netdev, bridge_family_on_lo) {
    int fd = rt_socket();
    REQUIRE(fd >= 0);
    static const unsigned char mac[6] = {2, 0, 0, 0, 0, 1};
    // Forwarding database: lo is not an Ethernet device.
    struct {
        const char* what;
        int type, flags, index;
        unsigned char ndm_flags;
        // 0 leaves out the address attribute; 5 sends an address one byte short of the required 6.
        int addr_len;
        const char* text;
        int want;
    } fdb[] = {
        {"add without index", 28, 0, 0, 2, 6, "invalid ifindex", -EINVAL},
        {"add to no device", 28, 0, 99, 2, 6, "unknown ifindex", -ENODEV},
        {"add a short address", 28, 0, 1, 2, 5, "invalid address", -EINVAL},
        {"delete", RTM_DELNEIGH, 0, 1, 2, 6, "FDB delete only supported for Ethernet devices", -EINVAL},
        {"bulk delete", RTM_DELNEIGH, NLM_F_BULK, 1, 2, 0, "FDB delete only supported for Ethernet devices", -EINVAL},
        {"get with odd flags", RTM_GETNEIGH, 0, 1, 0x10, 6, "Invalid flags in header for fdb get request", -EINVAL},
        {"get without address", RTM_GETNEIGH, 0, 1, 0, 0, "Missing lookup address for fdb get request", -EINVAL},
        {"get from a port", RTM_GETNEIGH, 0, 1, 0, 6, "Device is not a bridge port", -EINVAL},
        {"get from the device", RTM_GETNEIGH, 0, 1, 2, 6, "Fdb get operation not supported by device", -EOPNOTSUPP},
        {"get from nobody", RTM_GETNEIGH, 0, 0, 2, 6, "No device specified", -ENODEV},
    };
    for (auto& c : fdb) {
        req r = neigh_req(c.type, NLM_F_ACK | c.flags, AF_BRIDGE, c.index, c.ndm_flags);
        if (c.addr_len) r.put(2, mac, c.addr_len);
        int err = call(fd, r, c.text);
        if (err != c.want) printf("# fdb %s: %d\n", c.what, err);
        CHECK(err == c.want);
    }
    // The family is 0 rather than the bridge's, so the request goes to the ordinary neighbour
    // tables, and the refusal differs from that of the bulk row above.
    req bulk0 = neigh_req(RTM_DELNEIGH, NLM_F_ACK | NLM_F_BULK, 0, 1, 0);
    CHECK(call(fd, bulk0, "Bulk delete is not supported") == -EOPNOTSUPP);
    int count;
    req dump = neigh_req(RTM_GETNEIGH, NLM_F_DUMP, AF_BRIDGE, 0, 0);
    REQUIRE(dump.send(fd) > 0);
    CHECK(reply_end(fd, 28, &count) == 0 && count == 0);
    // Multicast database: checks of the header and the entry, then the
    // device without operations.
    static const unsigned char g_local[4] = {224, 0, 0, 5}, g_ok[4] = {239, 1, 2, 3}, g_uni[4] = {10, 0, 0, 1};
    // The lowest bit of the first byte marks a multicast address; 2 has it clear, so the entry is
    // refused. Its row uses protocol 0, which stands for a link-layer group.
    static const unsigned char l2_uni[6] = {2, 0, 0, 0, 0, 1};
    struct {
        const char* what;
        int type, index, entry_len;
        // The index inside the entry is separate from the one in the request header. Additions
        // need it nonzero, while a lookup must leave it 0.
        unsigned entry_index;
        const unsigned char* group;
        int glen;
        unsigned short proto;
        const char* text;
        int want;
    } mdb[] = {
        {"no index", RTM_NEWMDB, 0, 28, 1, g_ok, 4, 0x0800, "Invalid ifindex", -EINVAL},
        {"no device", RTM_NEWMDB, 99, 28, 1, g_ok, 4, 0x0800, "Device doesn't exist", -ENODEV},
        {"short entry", RTM_NEWMDB, 1, 24, 1, g_ok, 4, 0x0800, "Invalid attribute length", -EINVAL},
        {"entry index 0", RTM_NEWMDB, 1, 28, 0, g_ok, 4, 0x0800, "Zero entry ifindex is not allowed", -EINVAL},
        {"local group", RTM_NEWMDB, 1, 28, 1, g_local, 4, 0x0800, "IPv4 entry group address is local multicast", -EINVAL},
        {"unicast group", RTM_NEWMDB, 1, 28, 1, g_uni, 4, 0x0800, "IPv4 entry group address is not multicast or 0.0.0.0", -EINVAL},
        {"unicast L2 group", RTM_DELMDB, 1, 28, 1, l2_uni, 6, 0, "L2 entry group is not multicast", -EINVAL},
        {"other protocol", RTM_NEWMDB, 1, 28, 1, g_ok, 4, 0x0806, "Unknown entry protocol", -EINVAL},
        {"add", RTM_NEWMDB, 1, 28, 1, g_ok, 4, 0x0800, "Device does not support MDB operations", -EOPNOTSUPP},
        {"get with an index", RTM_GETMDB, 1, 28, 1, g_ok, 4, 0x0800, "Entry ifindex cannot be specified", -EINVAL},
        {"get", RTM_GETMDB, 1, 28, 0, g_ok, 4, 0x0800, "Device does not support MDB operations", -EOPNOTSUPP},
    };
    for (auto& c : mdb) {
        req r = mdb_req(c.type, NLM_F_ACK, c.index);
        put_mdb_entry(r, c.entry_len, c.entry_index, c.group, c.glen, c.proto);
        int err = call(fd, r, c.text);
        if (err != c.want) printf("# mdb %s: %d\n", c.what, err);
        CHECK(err == c.want);
    }
    req mdump = mdb_req(RTM_GETMDB, NLM_F_DUMP, 0);
    REQUIRE(mdump.send(fd) > 0);
    CHECK(reply_end(fd, 84, &count) == 0 && count == 0);
    int strict = 1;
    REQUIRE(setsockopt(fd, 270, 12, &strict, 4) == 0);
    req mdump1 = mdb_req(RTM_GETMDB, NLM_F_DUMP, 1);
    REQUIRE(mdump1.send(fd) > 0);
    CHECK(reply_end(fd, 84, &count, "Filtering by device index is not supported for mdb dump request") == -EINVAL);
    // The state of 0x80 is a header field that a strict dump wants to be zero, so this request is
    // refused although the same dump without it succeeded above.
    req fdump = neigh_req(RTM_GETNEIGH, NLM_F_DUMP, AF_BRIDGE, 0, 0, 0x80);
    REQUIRE(fdump.send(fd) > 0);
    CHECK(reply_end(fd, 28, &count, "Invalid values in header for fdb dump request") == -EINVAL);
    // Bridge links: nobody answers the dump; changes need a bridge.
    req bl(RTM_GETLINK, NLM_F_DUMP, 16);
    ((ifinfomsg*)bl.fixed())->family = AF_BRIDGE;
    REQUIRE(bl.send(fd) > 0);
    CHECK(reply_end(fd, 16, &count) == 0 && count == 0);
    strict = 0;
    setsockopt(fd, 270, 12, &strict, 4);
    req set(RTM_SETLINK, NLM_F_ACK, 16);
    ((ifinfomsg*)set.fixed())->family = AF_BRIDGE;
    ((ifinfomsg*)set.fixed())->index = 1;
    CHECK(call(fd, set) == -EOPNOTSUPP);
    // The fixed part is 8 bytes, half of a link header.
    req del(RTM_DELLINK, NLM_F_ACK, 8);
    ((unsigned char*)del.fixed())[0] = AF_BRIDGE;
    CHECK(call(fd, del) == -EINVAL);
    close(fd);
}

UTEST(netdev, hwtstamp_ioctls_on_lo) {
    int fd = socket(AF_NETLINK, SOCK_RAW, 0);
    REQUIRE(fd >= 0);
    struct {
        unsigned flags, tx_type, rx_filter;
    } cfg;
    ifreq_u r;
    struct {
        unsigned flags, tx_type, rx_filter;
        int want;
    } sets[] = {{2, 0, 0, EINVAL}, {0, 4, 0, ERANGE}, {0, 0, 16, ERANGE}, {1, 3, 15, EOPNOTSUPP}};
    // The first three rows each break one rule: a nonzero flag, then a transmit type and a receive
    // filter just past the largest values, 3 and 15. The last row is valid, so it passes these
    // checks and fails only because lo has no timestamping.
    for (auto& c : sets) {
        cfg = {c.flags, c.tx_type, c.rx_filter};
        memset(&r, 0, sizeof(r));
        strcpy(r.name, "lo");
        r.u.data = &cfg;
        CHECK(ioctl(fd, 0x89b0, &r) == -1 && errno == c.want);
    }
    memset(&r, 0, sizeof(r));
    strcpy(r.name, "lo");
    r.u.data = &cfg;
    CHECK(ioctl(fd, 0x89b1, &r) == -1 && errno == EOPNOTSUPP);
    pid_t p = fork();
    if (p == 0) {
        if (setuid(1000)) _exit(2);
        // These values are acceptable in themselves, so the EPERM comes from the missing privilege
        // and not from the range checks.
        cfg = {0, 1, 1};
        _exit(ioctl(fd, 0x89b0, &r) == -1 && errno == EPERM ? 0 : 3);
    }
    CHECK(child_status(p) == 0);
    close(fd);
}

UTEST(netdev, ethtool_string_sets_and_refusals_on_lo) {
    int fd = socket(AF_NETLINK, SOCK_RAW, 0);
    REQUIRE(fd >= 0);
    // The largest answer is the link-mode set: three header words and 125 names of 32 bytes, 4012
    // bytes, within the 4400 here.
    static unsigned w[1100];
    // String-set information: the fixed sets answer, the driver's do not.
    memset(w, 0, sizeof(w));
    w[0] = 0x37;
    // Bit n asks for string set n. The answer keeps the bits of the sets that exist, so bit 1 must
    // be cleared, and the sizes follow in bit order: 64 for set 4, 125 for set 9.
    w[2] = (1u << 4) | (1u << 9) | (1u << 1);
    CHECK(ethtool(fd, w) == 0 && w[2] == ((1u << 4) | (1u << 9)) && w[4] == 64 && w[5] == 125);
    // The link-mode names and the feature names with their gaps.
    memset(w, 0, sizeof(w));
    w[0] = 0x1b;
    w[1] = 9;
    CHECK(ethtool(fd, w) == 0 && w[2] == 125);
    const char* names = (const char*)&w[3];
    // Names are in slots of 32 bytes, so name i starts at i * 32. Index 124 is the last of 125,
    // which checks the far end of the table.
    CHECK(!strcmp(names + 5 * 32, "1000baseT/Full") && !strcmp(names + 124 * 32, "1600000baseDR8_2/Full"));
    memset(w, 0, sizeof(w));
    w[0] = 0x1b;
    w[1] = 4;
    w[2] = 63;  // a length that differs: only the header comes back
    CHECK(ethtool(fd, w) == 0 && w[2] == 0);
    w[2] = 0;
    CHECK(ethtool(fd, w) == 0 && w[2] == 64);
    // names still points into w, so it now shows the feature set. A number without a feature keeps
    // its slot, empty, and the names behind it stay at their own positions.
    CHECK(names[2 * 32] == 0 && !strcmp(names + 40 * 32, "rx-checksum"));
    // lo has no link settings, EEPROM, coalescing, channels, tunables,
    // wake-on-LAN, error correction, private flags, registers, resets,
    // self-tests, identification, dumps, module, energy-efficient Ethernet,
    // PHY statistics, RSS or flow rules.
    struct {
        unsigned cmd, w1, w2, w3;
        int want;
    } refused[] = {
        {0x4c, 0, 0, 0, EOPNOTSUPP}, {0x01, 0, 0, 0, EOPNOTSUPP}, {0x0b, 0, 0, 4, EOPNOTSUPP},
        {0x0e, 0, 0, 0, EOPNOTSUPP}, {0x3c, 0, 0, 0, EOPNOTSUPP}, {0x48, 1, 3, 4, EOPNOTSUPP},
        {0x48, 1, 2, 4, EINVAL},     {0x4e, 3, 2, 2, EOPNOTSUPP}, {0x4e, 7, 1, 1, EINVAL},
        {0x05, 0, 0, 0, EOPNOTSUPP}, {0x06, 0, 0, 0, EOPNOTSUPP}, {0x50, 0, 0, 0, EOPNOTSUPP},
        {0x51, 0, 4, 0, EOPNOTSUPP}, {0x27, 0, 0, 0, EOPNOTSUPP}, {0x04, 0, 16, 0, EOPNOTSUPP},
        {0x34, 1, 0, 0, EOPNOTSUPP}, {0x1a, 0, 0, 0, EOPNOTSUPP}, {0x1c, 1, 0, 0, EOPNOTSUPP},
        {0x3e, 0, 1, 0, EOPNOTSUPP}, {0x3f, 0, 0, 0, EOPNOTSUPP}, {0x40, 0, 0, 64, EOPNOTSUPP},
        {0x42, 0, 0, 0, EOPNOTSUPP}, {0x43, 0, 0, 4, EOPNOTSUPP}, {0x44, 0, 0, 0, EOPNOTSUPP},
        {0x45, 0, 0, 0, EOPNOTSUPP}, {0x4a, 0, 0, 0, EOPNOTSUPP}, {0x29, 1, 0, 0, EOPNOTSUPP},
        {0x2d, 0, 0, 0, EOPNOTSUPP}, {0x30, 0, 0, 0, EOPNOTSUPP}, {0x32, 0, 0, 0, EOPNOTSUPP},
        {0x38, 0, 0, 0, EOPNOTSUPP}, {0x39, 0, 0, 0, EOPNOTSUPP}, {0x46, 0, 0, 0, EOPNOTSUPP},
        {0x47, 0, 0, 0, EOPNOTSUPP},
    };
    for (auto& c : refused) {
        memset(w, 0, 64);
        w[0] = c.cmd;
        w[1] = c.w1;
        w[2] = c.w2;
        w[3] = c.w3;
        int rc = ethtool(fd, w);
        // The command is printed because these rows have no name. 0x48 and 0x4e occur twice:
        // well-formed arguments get as far as the missing driver support, malformed ones stop
        // earlier with EINVAL.
        if (rc != -1 || errno != c.want) printf("# ethtool 0x%x: %d %d\n", c.cmd, rc, errno);
        CHECK(rc == -1 && errno == c.want);
    }
    // A driver without a flash routine has nothing to flash.
    memset(w, 0, 256);
    w[0] = 0x33;
    strcpy((char*)&w[2], "firmware.bin");
    CHECK(ethtool(fd, w) == 0);
    pid_t p = fork();
    if (p == 0) {
        if (setuid(1000)) _exit(2);
        unsigned t[8] = {0x49, 1, 3, 4, 7};
        unsigned s[8] = {0x37, 0, 1u << 4};
        unsigned id[2] = {0x1c, 1};
        if (ethtool(fd, id) != -1 || errno != EPERM) _exit(4);
        // Refusal depends on the command. Setting a tunable needs the privilege, while string-set
        // information is open to uid 1000 and must still succeed.
        _exit(ethtool(fd, t) == -1 && errno == EPERM && ethtool(fd, s) == 0 ? 0 : 3);
    }
    CHECK(child_status(p) == 0);
    close(fd);
}
