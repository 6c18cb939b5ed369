// Guest-instruction figures of local sockets and of the IPv4 forwarding
// table, from the time base (the console model runs 12 instructions per
// time-base tick): a socketpair created and closed; 1-byte datagram round
// trips; a stream carrying 64 KiB writes, each read back before the next;
// route insertions over routing netlink and FIB-lookup requests with
// 10 000 routes in the main table.
// Run by hand: ktest.py boot WIISIM BOOTPACK LOG manual_bench_unix
#include <asm/time.h>
#include <orvex/errno.h>
#include <orvex/ip_fib.h>
#include <orvex/irqflags.h>
#include <orvex/ktest.h>
#include <orvex/net_namespace.h>
#include <orvex/netlink.h>
#include <orvex/nlattr.h>
#include <orvex/socket.h>
#include <orvex/string.h>

namespace {

// Unsigned 32-bit subtraction keeps the tick count right when the lower time base wraps once
// between the two reads. The count times 12 must itself fit 32 bits, which allows about 357
// million ticks per measurement. Division truncates: 1000 ticks over 200 rounds give 60.
unsigned long insns(u32 start, u32 end, int n) { return (unsigned long)(end - start) * 12ul / (unsigned long)n; }
// 729 000 000 is 12 instructions for each of 60 750 000 ticks a second, so a cost of 7290 gives
// 100 000 per second. A cost that truncated to 0 returns 0 instead of dividing by it.
unsigned long per_second(unsigned long per) { return per ? 729000000ul / per : 0; }

// On true the caller owns both sockets and must release them. On false whatever was created has
// been released already, so the caller must not touch either pointer.
bool pair(int type, socket** a, socket** b) {
    if (sock_create_kern(&init_net, AF_UNIX, type, 0, a)) return false;
    if (sock_create_kern(&init_net, AF_UNIX, type, 0, b)) {
        sock_release(*a);
        return false;
    }
    if ((*a)->ops->socketpair(*a, *b)) {
        sock_release(*a);
        sock_release(*b);
        return false;
    }
    return true;
}

// Returns the bytes sent or a negative error. Connected pairs pass a null address with length 0;
// netlink callers name the kernel as destination.
long send_to(socket* s, const sockaddr* to, int tolen, void* buf, size_t len) {
    msghdr m{};
    m.msg_name = (void*)to;
    m.msg_namelen = tolen;
    kvec v = {buf, len};
    return kernel_sendmsg(s, &m, &v, 1, len);
}

long recv_some(socket* s, void* buf, size_t len, int flags) {
    msghdr m{};
    kvec v = {buf, len};
    return kernel_recvmsg(s, &m, &v, 1, len, flags);
}

// Source and destination of the socket transfers alike: only lengths are compared, so a receive
// may overwrite what the next send carries.
u8 block[65536];

// One route message: add or delete a blackhole /32 in the main table.
struct route_req {
    // The members follow the netlink wire order and leave no padding: 16 + 12 + 4 + 4 = 36 bytes,
    // so sizeof can serve as the message length.
    nlmsghdr h;
    rtmsg r;
    nlattr dst_attr;
    u32 dst;
};

// Sends one request and waits for its acknowledgement. Returns the kernel's error from it, 0 for
// success, or -1 when the send or the reply falls short.
long route(socket* nl, int type, u32 dst, u32 seq, u8* reply, size_t room) {
    route_req q{};
    q.h.nlmsg_len = sizeof(q);
    q.h.nlmsg_type = (u16)type;
    // The acknowledgement is requested because success would otherwise bring no reply, and the
    // blocking receive below would wait for one. NLM_F_EXCL makes an insertion fail if the route
    // already exists.
    q.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (type == RTM_NEWROUTE ? NLM_F_CREATE | NLM_F_EXCL : 0);
    q.h.nlmsg_seq = seq;
    q.r.rtm_family = AF_INET;
    q.r.rtm_dst_len = 32;
    q.r.rtm_table = RT_TABLE_MAIN;
    q.r.rtm_protocol = 4;
    q.r.rtm_scope = 0;
    q.r.rtm_type = RTN_BLACKHOLE;
    // Attribute header and payload together: 4 + 4 bytes.
    q.dst_attr.nla_len = 8;
    q.dst_attr.nla_type = RTA_DST;
    q.dst = dst;
    sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
    if (send_to(nl, (sockaddr*)&kernel, sizeof(kernel), &q, sizeof(q)) != (long)sizeof(q)) return -1;
    long n = recv_some(nl, reply, room, 0);
    // An acknowledgement is a 16-byte header, the 4-byte error and the 16-byte header of the
    // request, 36 bytes in all; the error therefore sits at offset 16.
    return n >= 36 ? *(int*)(reply + 16) : -1;
}

// 11.0.0.0/8, spread out (the processor is big-endian: network order).
u32 route_dst(int i) { return 0x0b000000u | (u32)i * 7u; }

}  // namespace

KTEST(manual_bench_unix, local_sockets) {
    local_irq_enable();
    const int rounds = 200;
    u32 t0 = get_tbl();
    for (int i = 0; i < rounds; i++) {
        socket *a, *b;
        KT_ASSERT(pair(SOCK_STREAM, &a, &b));
        sock_release(a);
        sock_release(b);
    }
    u32 t1 = get_tbl();
    ktest_diag("stream socketpair created and closed: %lu instructions", insns(t0, t1, rounds));

    socket *a, *b;
    KT_ASSERT(pair(SOCK_DGRAM, &a, &b));
    int ok = 0;
    t0 = get_tbl();
    for (int i = 0; i < rounds; i++) {
        // Room for 16 bytes lets a datagram of the wrong length show up as a result other than 1.
        // MSG_DONTWAIT turns a missing datagram into a failed round instead of a hang.
        if (send_to(a, nullptr, 0, block, 1) != 1 || recv_some(b, block, 16, MSG_DONTWAIT) != 1) break;
        if (send_to(b, nullptr, 0, block, 1) != 1 || recv_some(a, block, 16, MSG_DONTWAIT) != 1) break;
        ok++;
    }
    t1 = get_tbl();
    KT_CHECK_EQ(ok, rounds);
    unsigned long per = insns(t0, t1, rounds);
    ktest_diag("datagram round trip of 1 byte: %lu instructions, %lu round trips per guest second", per,
               per_second(per));
    sock_release(a);
    sock_release(b);

    KT_ASSERT(pair(SOCK_STREAM, &a, &b));
    const int writes = 50;
    ok = 0;
    t0 = get_tbl();
    for (int i = 0; i < writes; i++) {
        // The same thread reads only after this send returns, so the socket must be able to queue
        // the whole block; a larger one could block here with nobody to drain it.
        if (send_to(a, nullptr, 0, block, sizeof(block)) != (long)sizeof(block)) break;
        long got = 0;
        while (got < (long)sizeof(block)) {
            // A stream may hand over the data in pieces, so each call asks for the remainder only:
            // after 40 000 bytes, 25 536.
            long n = recv_some(b, block, sizeof(block) - (size_t)got, MSG_DONTWAIT);
            if (n <= 0) break;
            got += n;
        }
        if (got != (long)sizeof(block)) break;
        ok++;
    }
    t1 = get_tbl();
    KT_CHECK_EQ(ok, writes);
    per = insns(t0, t1, writes);
    ktest_diag("stream write and read of 64 KiB: %lu instructions, %lu KiB per guest second", per,
               per_second(per) * 64);
    sock_release(a);
    sock_release(b);
}

KTEST(manual_bench_unix, forwarding_table) {
    local_irq_enable();
    socket* nl = nullptr;
    KT_ASSERT(sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &nl) == 0);
    static u8 reply[512];
    const int routes = 10000;
    int added = 0;
    u32 t0 = get_tbl();
    for (int i = 0; i < routes; i++) {
        if (route(nl, RTM_NEWROUTE, route_dst(i), (u32)i + 1, reply, sizeof(reply)) != 0) break;
        added++;
    }
    u32 t1 = get_tbl();
    KT_CHECK_EQ(added, routes);
    unsigned long per = insns(t0, t1, routes);
    ktest_diag("route insertion over routing netlink: %lu instructions, %lu per guest second (up to %d routes)", per,
               per_second(per), routes);

    socket* fl = nullptr;
    KT_ASSERT(sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_FIB_LOOKUP, &fl) == 0);
    struct {
        nlmsghdr h;
        u32 addr, mark;
        u8 tos, scope, tb_id_in, tb_id, prefixlen, nh_sel, type, rscope;
        int err;
    } q{};
    const int lookups = 2000;
    int found = 0;
    sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
    t0 = get_tbl();
    for (int i = 0; i < lookups; i++) {
        q.h = {sizeof(q), 0, NLM_F_REQUEST, (u32)i, 0};
        // 37 shares no factor with 10 000, so the 2000 lookups hit different routes and jump about
        // the table. For i = 300 the index is 11 100 % 10 000 = 1100, which is address 11.0.30.20.
        q.addr = route_dst((i * 37) % routes);
        q.tb_id_in = RT_TABLE_MAIN;
        if (send_to(fl, (sockaddr*)&kernel, sizeof(kernel), &q, sizeof(q)) != (long)sizeof(q)) break;
        if (recv_some(fl, reply, sizeof(reply), MSG_DONTWAIT) != (long)sizeof(q)) break;
        // A blackhole's answer is its error.
        int err;
        // The answer has the layout of the request: 16 bytes of header, 8 of address and mark and
        // 8 single-byte fields put the error at offset 32.
        memcpy(&err, reply + 32, 4);
        if (err == -EINVAL) found++;
    }
    t1 = get_tbl();
    KT_CHECK_EQ(found, lookups);
    per = insns(t0, t1, lookups);
    ktest_diag("FIB-lookup request with %d routes: %lu instructions, %lu per guest second", routes, per,
               per_second(per));
    sock_release(fl);

    int deleted = 0;
    // Runs to the number added, not the number planned, so an insertion loop that stopped early
    // causes no deletion of absent routes.
    for (int i = 0; i < added; i++)
        deleted += route(nl, RTM_DELROUTE, route_dst(i), (u32)(routes + i), reply, sizeof(reply)) == 0;
    KT_CHECK_EQ(deleted, added);
    sock_release(nl);
}
