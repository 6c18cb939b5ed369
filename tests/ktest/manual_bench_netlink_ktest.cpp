// Guest-instruction figures of netlink, from the time base (the console
// model runs 12 instructions per time-base tick): socket, bind and close of
// a protocol-2 socket; a 100-byte round trip between two sockets; one-way
// messages of 64 bytes and 4 KiB; the nlctrl family dump.
// Run by hand: ktest.py boot WIISIM BOOTPACK LOG manual_bench_netlink
#include <asm/time.h>
#include <orvex/genetlink.h>
#include <orvex/ktest.h>
#include <orvex/netlink.h>
#include <orvex/sock.h>
#include <orvex/string.h>
#include <orvex/utility.h>

namespace {

// Returns a protocol-2 socket bound to the given port, or null if creating or binding fails. On a
// failed bind the socket is released here, so the caller owns, and must release, only a non-null
// result.
socket* open_bound(u32 port) {
    socket* s = nullptr;
    if (sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, 2, &s)) return nullptr;
    sockaddr_nl a = {AF_NETLINK, 0, port, 0};
    if (kernel_bind(s, (sockaddr*)&a, sizeof(a))) {
        sock_release(s);
        return nullptr;
    }
    return s;
}

// Port 0 addresses the kernel, which the family dump uses; other ports reach sockets from
// open_bound. The result of kernel_sendmsg is passed on, so callers compare it with the length.
long send_to(socket* s, u32 port, void* buf, size_t len) {
    sockaddr_nl to = {AF_NETLINK, 0, port, 0};
    msghdr m{};
    m.msg_name = &to;
    m.msg_namelen = sizeof(to);
    kvec v = {buf, len};
    return kernel_sendmsg(s, &m, &v, 1, len);
}

// Never waits, so the message must already be queued when this is called. The loops below
// therefore always send first.
long recv_from(socket* s, void* buf, size_t len) {
    msghdr m{};
    kvec v = {buf, len};
    return kernel_recvmsg(s, &m, &v, 1, len, MSG_DONTWAIT);
}

unsigned long insns(u32 start, u32 end, int n) { return (unsigned long)(end - start) * 12ul / (unsigned long)n; }

// As large as the biggest message sent below, 4096 bytes; a longer send would read past its end.
alignas(4) char payload[4096];
alignas(4) char inbox[8192];

}  // namespace

KTEST(manual_bench_netlink, instructions) {
    const int rounds = 200;
    u32 t0 = get_tbl();
    for (int i = 0; i < rounds; i++) {
        // Every round binds the same port, so each close must have given it up before the next
        // bind, or the assertion stops the run.
        socket* s = open_bound(7000);
        KT_ASSERT(s);
        sock_release(s);
    }
    u32 t1 = get_tbl();
    ktest_diag("socket + bind + close: %lu instructions", insns(t0, t1, rounds));
    socket* a = open_bound(7001);
    socket* b = open_bound(7002);
    KT_ASSERT(a && b);
    t0 = get_tbl();
    for (int i = 0; i < rounds; i++) {
        // One round is two sends and two receives, and each queue is emptied before the next send
        // to it.
        KT_ASSERT(send_to(a, 7002, payload, 100) == 100);
        KT_ASSERT(recv_from(b, inbox, sizeof(inbox)) == 100);
        KT_ASSERT(send_to(b, 7001, payload, 100) == 100);
        KT_ASSERT(recv_from(a, inbox, sizeof(inbox)) == 100);
    }
    t1 = get_tbl();
    ktest_diag("100-byte round trip: %lu instructions", insns(t0, t1, rounds));
    for (size_t size : {(size_t)64, (size_t)4096}) {
        t0 = get_tbl();
        for (int i = 0; i < rounds; i++) {
            KT_ASSERT(send_to(a, 7002, payload, size) == (long)size);
            KT_ASSERT(recv_from(b, inbox, sizeof(inbox)) == (long)size);
        }
        t1 = get_tbl();
        unsigned long per = insns(t0, t1, rounds);
        ktest_diag("one-way %u-byte message: %lu instructions (%lu per guest second at 729 MHz)", (unsigned)size, per,
                   per ? 729000000ul / per : 0);
    }
    // The family dump of nlctrl through a generic-netlink socket.
    socket* g = nullptr;
    KT_ASSERT(sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, 16, &g) == 0);
    // The two headers lie back to back, 16 + 4 = 20 bytes, and that size is also the message
    // length. The request is sent unchanged in all 50 passes.
    struct {
        nlmsghdr h;
        genlmsghdr g;
    } req = {{sizeof(req), 16, NLM_F_REQUEST | NLM_F_DUMP, 1, 0}, {3, 1, 0}};
    t0 = get_tbl();
    for (int i = 0; i < 50; i++) {
        KT_ASSERT(send_to(g, 0, &req, sizeof(req)) == (long)sizeof(req));
        bool done = false;
        // A dump may span several receives, so reading goes on until NLMSG_DONE is seen. The check
        // on n ends the test if the queue runs dry first.
        while (!done) {
            long n = recv_from(g, inbox, sizeof(inbox));
            KT_ASSERT(n > 0);
            // Walks the messages packed in one receive, entering only when a full 16-byte header
            // remains.
            for (long off = 0; off + 16 <= n;) {
                nlmsghdr* m = (nlmsghdr*)(inbox + off);
                if (m->nlmsg_type == NLMSG_DONE) done = true;
                // Messages start on 4-byte boundaries, so a length of 22 advances the offset by
                // 24.
                off += NLMSG_ALIGN(m->nlmsg_len);
                // A zero length would leave the offset where it is and repeat forever.
                if (!m->nlmsg_len) break;
            }
        }
    }
    t1 = get_tbl();
    ktest_diag("nlctrl family dump: %lu instructions", insns(t0, t1, 50));
    sock_release(g);
    sock_release(a);
    sock_release(b);
}
