// ip: the network devices, their addresses and the routes, shown and
// changed through the routing netlink family.
//   ip link [show]                 ip link set DEV up|down
//   ip [-4|-6] addr [show]         ip addr add|del ADDR/LEN dev DEV
//   ip [-4|-6] route [show]
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "net.h"
#include "toolbox.h"

namespace {

// Turns a command line into one or two netlink exchanges on a single socket and prints what comes
// back. cmd_ip picks the operation; a request is laid out in a fixed buffer by start and then
// attr, and transact sends it and walks the answers, handing messages to a lambda that indexes
// their attributes with attrs. Operations that need device names or indexes first run a complete
// link dump through load_names, because the exchanges share one answer buffer. Errors from an
// exchange travel up as negative errno values and become text in cmd_ip.
constexpr uint16_t RTM_NEWLINK = 16, RTM_GETLINK = 18, RTM_NEWADDR = 20, RTM_DELADDR = 21, RTM_GETADDR = 22,
                   RTM_GETROUTE = 26;
constexpr uint16_t NLMSG_ERROR = 2, NLMSG_DONE = 3;
// NLM_F_DUMP is two bits, 0x100 and 0x200, and NLM_F_EXCL is the second of them again: what that
// bit means depends on whether the request reads or creates.
constexpr uint16_t NLM_F_REQUEST = 1, NLM_F_ACK = 4, NLM_F_DUMP = 0x300, NLM_F_CREATE = 0x400, NLM_F_EXCL = 0x200;
constexpr uint16_t IFLA_ADDRESS = 1, IFLA_IFNAME = 3, IFLA_MTU = 4, IFLA_OPERSTATE = 16;
constexpr uint16_t IFA_ADDRESS = 1, IFA_LOCAL = 2;
constexpr uint16_t RTA_DST = 1, RTA_OIF = 4, RTA_GATEWAY = 5, RTA_PREFSRC = 7, RTA_TABLE = 15;
constexpr unsigned IFF_UP = 0x1, IFF_BROADCAST = 0x2, IFF_LOOPBACK = 0x8, IFF_POINTOPOINT = 0x10,
                   IFF_NOARP = 0x80, IFF_MULTICAST = 0x1000, IFF_LOWER_UP = 0x10000;
constexpr int NETLINK_ROUTE = 0;

// This record and the four below are laid directly over message bytes, so the order and width of
// their fields are the kernel's format and must not change. This header takes 16 bytes.
struct nlmsghdr {
    uint32_t len;
    uint16_t type, flags;
    uint32_t seq, pid;
};
struct ifinfomsg {
    uint8_t family, pad;
    uint16_t type;
    int32_t index;
    uint32_t flags, change;
};
struct ifaddrmsg {
    uint8_t family, prefixlen, flags, scope;
    uint32_t index;
};
struct rtmsg {
    uint8_t family, dst_len, src_len, tos, table, protocol, scope, type;
    uint32_t flags;
};
struct rtattr {
    uint16_t len, type;
};

constexpr unsigned align4(unsigned n) { return (n + 3) & ~3u; }

// A request under construction: the header, the family's record, attributes.
struct request {
    alignas(4) uint8_t buf[512];
    nlmsghdr* hdr() { return (nlmsghdr*)buf; }
    template <class T>
    T* start(uint16_t type, uint16_t flags) {
        memset(buf, 0, sizeof buf);
        hdr()->type = type;
        hdr()->flags = uint16_t(NLM_F_REQUEST | flags);
        hdr()->seq = 1;
        hdr()->len = sizeof(nlmsghdr) + align4(sizeof(T));
        return (T*)(buf + sizeof(nlmsghdr));
    }
    // Appends at the aligned end that hdr()->len marks, so start must have run first, and the
    // caller keeps the total within 512 bytes. The attribute's own length leaves out its padding
    // while the message's includes it. An IPv4 address change grows from 16 + 8 = 24 bytes to 32
    // and then 40.
    void attr(uint16_t type, const void* data, unsigned len) {
        rtattr* a = (rtattr*)(buf + hdr()->len);
        a->len = uint16_t(sizeof(rtattr) + len);
        a->type = type;
        memcpy(a + 1, data, len);
        hdr()->len += align4(a->len);
    }
};

// The attributes of a message, by type (the last of each type wins).
struct attrs {
    const rtattr* by_type[32] = {};
    // Stores pointers into the message rather than copies, so an attrs object is usable only while
    // the answer buffer still holds that message.
    attrs(const uint8_t* p, unsigned len) {
        while (len >= sizeof(rtattr)) {
            const rtattr* a = (const rtattr*)p;
            // A length below the header's size would stall or misdirect the walk, and one beyond
            // len would reach outside the message; either ends it with the attributes found so
            // far.
            if (a->len < sizeof(rtattr) || a->len > len) break;
            if (a->type < 32) by_type[a->type] = a;
            unsigned step = align4(a->len);
            // The last attribute may lack its padding: with 6 bytes left and a length of 6 the
            // step is 8, and subtracting it would wrap the unsigned len.
            if (step >= len) break;
            p += step, len -= step;
        }
    }
    const void* data(uint16_t t) const { return by_type[t] ? by_type[t] + 1 : nullptr; }
    unsigned size(uint16_t t) const { return by_type[t] ? by_type[t]->len - sizeof(rtattr) : 0; }
};

int open_route_socket() {
    int fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    if (fd < 0) fail("ip: netlink socket");
    return fd;
}

uint8_t answer[32768];

// Sends the request and hands each answer to f(header, payload, length);
// a dump ends at its done message, a change at its acknowledgement.  The
// answer is 0 or the error the kernel gave (a negative errno).
template <class F>
int transact(int fd, request& r, F f) {
    if (sendto(fd, r.buf, r.hdr()->len, 0, nullptr, 0) < 0) return -errno;
    // A dump can span several datagrams, so reading goes on until a done or error message. A
    // change must carry NLM_F_ACK, or success would bring no answer and this would keep waiting.
    for (;;) {
        long n = recvfrom(fd, answer, sizeof answer, 0, nullptr, nullptr);
        if (n < 0) return -errno;
        for (long off = 0; off + long(sizeof(nlmsghdr)) <= n;) {
            const nlmsghdr* h = (const nlmsghdr*)(answer + off);
            // Without the lower bound a length of 0 would leave off where it is and loop forever;
            // the upper bound keeps the payload within the bytes received.
            if (h->len < sizeof(nlmsghdr) || off + long(h->len) > n) return -EBADMSG;
            const uint8_t* payload = (const uint8_t*)(h + 1);
            unsigned plen = h->len - sizeof(nlmsghdr);
            if (h->type == NLMSG_DONE) return 0;
            // The payload opens with a 32-bit code: 0 is the acknowledgement of a change and a
            // negative errno is a refusal, so either can be returned as it is.
            if (h->type == NLMSG_ERROR) return plen >= 4 ? *(const int32_t*)payload : -EBADMSG;
            f(h, payload, plen);
            off += align4(h->len);
        }
    }
}

// Device names by index, from a link dump.
struct device_names {
    // The device index is the slot, so devices numbered 64 or higher are not recorded and show as
    // "?". A name keeps up to 15 characters and its terminator.
    char name[64][16] = {};
    const char* of(uint32_t index) const { return index < 64 && name[index][0] ? name[index] : "?"; }
};

int load_names(int fd, device_names* names) {
    request r;
    r.start<ifinfomsg>(RTM_GETLINK, NLM_F_DUMP);
    return transact(fd, r, [names](const nlmsghdr* h, const uint8_t* p, unsigned len) {
        if (h->type != RTM_NEWLINK || len < sizeof(ifinfomsg)) return;
        const ifinfomsg* i = (const ifinfomsg*)p;
        attrs a(p + align4(sizeof(ifinfomsg)), len - align4(sizeof(ifinfomsg)));
        const char* n = (const char*)a.data(IFLA_IFNAME);
        if (n && i->index >= 0 && i->index < 64) snprintf(names->name[i->index], 16, "%.*s", int(a.size(IFLA_IFNAME)), n);
    });
}

int device_index(int fd, const char* name) {
    device_names names;
    if (int err = load_names(fd, &names)) return err;
    for (int i = 0; i < 64; i++)
        if (!strcmp(names.name[i], name)) return i;
    return -ENODEV;
}

const char* operstate_name(uint8_t s) {
    static const char* names[] = {"UNKNOWN", "NOTPRESENT", "DOWN", "LOWERLAYERDOWN", "TESTING", "DORMANT", "UP"};
    return s < 7 ? names[s] : "UNKNOWN";
}

void print_flags(unsigned flags) {
    static const struct {
        unsigned bit;
        const char* name;
    } known[] = {{IFF_LOOPBACK, "LOOPBACK"}, {IFF_BROADCAST, "BROADCAST"}, {IFF_POINTOPOINT, "POINTOPOINT"},
                 {IFF_MULTICAST, "MULTICAST"}, {IFF_NOARP, "NOARP"}, {IFF_UP, "UP"}, {IFF_LOWER_UP, "LOWER_UP"}};
    const char* sep = "";
    putchar('<');
    for (const auto& k : known)
        if (flags & k.bit) printf("%s%s", sep, k.name), sep = ",";
    putchar('>');
}

int link_show(int fd) {
    request r;
    r.start<ifinfomsg>(RTM_GETLINK, NLM_F_DUMP);
    return transact(fd, r, [](const nlmsghdr* h, const uint8_t* p, unsigned len) {
        if (h->type != RTM_NEWLINK || len < sizeof(ifinfomsg)) return;
        const ifinfomsg* i = (const ifinfomsg*)p;
        attrs a(p + align4(sizeof(ifinfomsg)), len - align4(sizeof(ifinfomsg)));
        const char* name = (const char*)a.data(IFLA_IFNAME);
        printf("%d: %.*s: ", i->index, name ? int(a.size(IFLA_IFNAME)) : 1, name ? name : "?");
        print_flags(i->flags);
        if (a.data(IFLA_MTU)) printf(" mtu %u", *(const uint32_t*)a.data(IFLA_MTU));
        printf(" state %s\n", operstate_name(a.data(IFLA_OPERSTATE) ? *(const uint8_t*)a.data(IFLA_OPERSTATE) : 0));
        const uint8_t* mac = (const uint8_t*)a.data(IFLA_ADDRESS);
        printf("    link/%s", i->flags & IFF_LOOPBACK ? "loopback" : "ether");
        for (unsigned k = 0; mac && k < a.size(IFLA_ADDRESS); k++) printf("%c%02x", k ? ':' : ' ', mac[k]);
        putchar('\n');
    });
}

int link_set(int fd, const char* dev, bool up) {
    int index = device_index(fd, dev);
    if (index < 0) return index;
    request r;
    ifinfomsg* i = r.start<ifinfomsg>(RTM_NEWLINK, NLM_F_ACK);
    i->index = index;
    i->flags = up ? IFF_UP : 0;
    // change is the mask of bits the kernel should alter, so the other flags keep their values
    // even though flags holds 0 for them.
    i->change = IFF_UP;
    return transact(fd, r, [](const nlmsghdr*, const uint8_t*, unsigned) {});
}

const char* scope_name(uint8_t scope) {
    return scope == 0 ? "global" : scope == 200 ? "site" : scope == 253 ? "link" : scope == 254 ? "host" : "nowhere";
}

void print_raw_address(uint8_t family, const void* data, char* out, size_t n) {
    if (family == AF_INET6) format_ipv6((const uint8_t*)data, out, n);
    else format_ipv4(*(const uint32_t*)data, out, n);
}

int addr_show(int fd, uint8_t family) {
    device_names names;
    if (int err = load_names(fd, &names)) return err;
    request r;
    r.start<ifaddrmsg>(RTM_GETADDR, NLM_F_DUMP)->family = family;
    return transact(fd, r, [&names](const nlmsghdr* h, const uint8_t* p, unsigned len) {
        if (h->type != RTM_NEWADDR || len < sizeof(ifaddrmsg)) return;
        const ifaddrmsg* m = (const ifaddrmsg*)p;
        attrs a(p + align4(sizeof(ifaddrmsg)), len - align4(sizeof(ifaddrmsg)));
        // On a point-to-point link IFA_ADDRESS is the far end, so the local address is preferred;
        // IFA_ADDRESS serves when it comes alone, as for ordinary IPv6 addresses.
        const void* addr = a.data(IFA_LOCAL) ? a.data(IFA_LOCAL) : a.data(IFA_ADDRESS);
        if (!addr) return;
        char text[64];
        print_raw_address(m->family, addr, text, sizeof text);
        printf("%u: %s: %s %s/%u scope %s\n", m->index, names.of(m->index), m->family == AF_INET6 ? "inet6" : "inet",
               text, m->prefixlen, scope_name(m->scope));
    });
}

// ADDR/LEN (LEN is the whole address when left out).
bool parse_prefix(const char* text, inet_address* a, unsigned* len) {
    // The slash is cut out of a copy, so the caller's argument stays whole for cmd_ip's error
    // message.
    char copy[64];
    snprintf(copy, sizeof copy, "%s", text);
    char* slash = strchr(copy, '/');
    if (slash) *slash = 0;
    if (!parse_address(copy, a)) return false;
    unsigned max = a->family == AF_INET6 ? 128 : 32;
    if (!slash) {
        *len = max;
        return true;
    }
    char* end;
    unsigned long v = strtoul(slash + 1, &end, 10);
    if (end == slash + 1 || *end || v > max) return false;
    *len = unsigned(v);
    return true;
}

int addr_change(int fd, bool add, const char* prefix, const char* dev) {
    inet_address a;
    unsigned len;
    if (!parse_prefix(prefix, &a, &len)) return -EDESTADDRREQ;
    int index = device_index(fd, dev);
    if (index < 0) return index;
    request r;
    // Create together with exclusive makes adding an address that is already there an error
    // instead of a replacement; a deletion asks only for the acknowledgement.
    ifaddrmsg* m = r.start<ifaddrmsg>(add ? RTM_NEWADDR : RTM_DELADDR,
                                      uint16_t(NLM_F_ACK | (add ? NLM_F_CREATE | NLM_F_EXCL : 0)));
    m->family = uint8_t(a.family);
    m->prefixlen = uint8_t(len);
    m->index = uint32_t(index);
    const void* raw = a.family == AF_INET6 ? (const void*)a.v6.addr : (const void*)&a.v4.addr;
    unsigned size = a.family == AF_INET6 ? 16 : 4;
    r.attr(IFA_LOCAL, raw, size);
    r.attr(IFA_ADDRESS, raw, size);
    return transact(fd, r, [](const nlmsghdr*, const uint8_t*, unsigned) {});
}

const char* route_type_name(uint8_t t) {
    // The position is the kernel's route type number. Type 1, the ordinary unicast route, is empty
    // so that route_show prints neither a word nor a space for it.
    static const char* names[] = {"unspec", "", "local", "broadcast", "anycast", "multicast", "blackhole",
                                  "unreachable", "prohibit", "throw", "nat"};
    return t < 11 ? names[t] : "unknown";
}

int route_show(int fd, uint8_t family) {
    device_names names;
    if (int err = load_names(fd, &names)) return err;
    request r;
    r.start<rtmsg>(RTM_GETROUTE, NLM_F_DUMP)->family = family;
    return transact(fd, r, [&names](const nlmsghdr* h, const uint8_t* p, unsigned len) {
        if (h->type != 24 /* RTM_NEWROUTE */ || len < sizeof(rtmsg)) return;
        const rtmsg* m = (const rtmsg*)p;
        attrs a(p + align4(sizeof(rtmsg)), len - align4(sizeof(rtmsg)));
        // The header's table field has only 8 bits, so the 32-bit attribute wins when it is
        // present.
        uint32_t table = a.data(RTA_TABLE) ? *(const uint32_t*)a.data(RTA_TABLE) : m->table;
        // A route without a destination attribute keeps this text and gets no prefix length. The
        // buffer is reused for the gateway and the source, which works because each is printed
        // before the next is written.
        char text[64] = "default";
        if (a.data(RTA_DST)) print_raw_address(m->family, a.data(RTA_DST), text, sizeof text);
        const char* type = route_type_name(m->type);
        printf("%s%s%s", type, *type ? " " : "", text);
        if (a.data(RTA_DST)) printf("/%u", m->dst_len);
        if (a.data(RTA_GATEWAY)) {
            print_raw_address(m->family, a.data(RTA_GATEWAY), text, sizeof text);
            printf(" via %s", text);
        }
        if (a.data(RTA_OIF)) printf(" dev %s", names.of(*(const uint32_t*)a.data(RTA_OIF)));
        if (table != 254) printf(" table %s", table == 255 ? "local" : table == 253 ? "default" : "other");
        if (m->scope != 0) printf(" scope %s", scope_name(m->scope));
        if (a.data(RTA_PREFSRC)) {
            print_raw_address(m->family, a.data(RTA_PREFSRC), text, sizeof text);
            printf(" src %s", text);
        }
        putchar('\n');
    });
}

int usage_ip() {
    return usage("ip link [show] | ip link set DEV up|down | ip [-4|-6] addr [show] | "
                 "ip addr add|del ADDR/LEN dev DEV | ip [-4|-6] route [show]");
}

// Accepts any non-empty leading part of full, so "a", "addr" and "address" all match "address",
// and "del" matches "delete"; a word longer than full fails.
bool is(const char* word, const char* full) { return word && *word && !strncmp(full, word, strlen(word)); }

}  // namespace

int cmd_ip(int argc, char** argv) {
    int i = 1;
    // 0 is the unspecified family, which makes the address and route dumps cover both; link
    // commands accept -4 and -6 but do not use them.
    uint8_t family = 0;
    if (i < argc && !strcmp(argv[i], "-4")) family = AF_INET, i++;
    else if (i < argc && !strcmp(argv[i], "-6")) family = AF_INET6, i++;
    if (i >= argc) return usage_ip();
    const char* object = argv[i++];
    const char* verb = i < argc ? argv[i++] : "show";
    int fd = open_route_socket();
    if (fd < 0) return 1;
    int err;
    // The show forms list every device: one naming a device or a table
    // is refused rather than answered with them all.
    if (is(object, "link") && is(verb, "show") && i == argc) {
        err = link_show(fd);
    } else if (is(object, "link") && is(verb, "set") && argc - i == 2 &&
               (!strcmp(argv[i + 1], "up") || !strcmp(argv[i + 1], "down"))) {
        err = link_set(fd, argv[i], !strcmp(argv[i + 1], "up"));
    } else if (is(object, "address") && is(verb, "show") && i == argc) {
        err = addr_show(fd, family);
    } else if (is(object, "address") && (is(verb, "add") || is(verb, "delete")) && argc - i == 3 &&
               !strcmp(argv[i + 1], "dev")) {
        err = addr_change(fd, verb[0] == 'a', argv[i], argv[i + 2]);
    } else if (is(object, "route") && is(verb, "show") && i == argc) {
        err = route_show(fd, family);
    } else {
        close(fd);
        return usage_ip();
    }
    close(fd);
    if (err == 0) return 0;
    // addr_change uses this code for a prefix it cannot parse, and i still points at that argument
    // because the branch read it without advancing.
    if (err == -EDESTADDRREQ) fprintf(stderr, "ip: %s is not an address with a prefix length\n", argv[i]);
    else fprintf(stderr, "ip: %s\n", err == -ENODEV ? "no such device" : strerror(-err));
    return 1;
}
