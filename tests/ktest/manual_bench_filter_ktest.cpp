// Guest-instruction figures of socket filters, booted on their own:
//   python3 tests/harness/ktest.py boot build/host/tools/wiisim/wiisim \
//       build/target/bootpack-ktest /tmp/bench.log manual_bench_filter
// A 60-byte Ethernet/IPv4/TCP frame to port 80 goes as one protocol-2
// netlink message from one kernel socket to another and is read back,
// without a filter and with the classic program of "tcp port 80".
// Time base ticks x 12 over many messages = instructions per message.
#include <asm/time.h>
#include <orvex/filter.h>
#include <orvex/ktest.h>
#include <orvex/net_namespace.h>
#include <orvex/netlink.h>
#include <orvex/sock.h>
#include <orvex/socket.h>
#include <orvex/string.h>
#include <orvex/uio.h>

#include "user_program.h"

namespace {

constexpr unsigned N = 500;

// "tcp port 80" for Ethernet frames: IPv6 or IPv4 (not a later fragment),
// TCP, either port 80; keeps 0x40000 bytes.
const classic_insn tcp_port_80[] = {
    {0x28, 0, 0, 0x0000000c}, {0x15, 0, 6, 0x000086dd},  {0x30, 0, 0, 0x00000014}, {0x15, 0, 15, 0x00000006},
    {0x28, 0, 0, 0x00000036}, {0x15, 12, 0, 0x00000050}, {0x28, 0, 0, 0x00000038}, {0x15, 10, 11, 0x00000050},
    {0x15, 0, 10, 0x00000800}, {0x30, 0, 0, 0x00000017}, {0x15, 0, 8, 0x00000006}, {0x28, 0, 0, 0x00000014},
    {0x45, 6, 0, 0x00001fff}, {0xb1, 0, 0, 0x0000000e},  {0x48, 0, 0, 0x0000000e}, {0x15, 2, 0, 0x00000050},
    {0x48, 0, 0, 0x00000010}, {0x15, 0, 1, 0x00000050},  {0x6, 0, 0, 0x00040000},  {0x6, 0, 0, 0x00000000},
};

void tcp80_frame(u8* f) {
    memset(f, 0, 60);
    f[12] = 0x08;
    u8* ip = f + 14;
    ip[0] = 0x45, ip[3] = 40, ip[8] = 64, ip[9] = 6;
    u8* tcp = ip + 20;
    tcp[0] = 0x30, tcp[1] = 0x39, tcp[3] = 80, tcp[12] = 0x50;
}

socket* bound_socket(u32* port) {
    socket* s = nullptr;
    if (sock_create_kern(&init_net, 16, 3, 2, &s)) return nullptr;
    netlink_address a{};
    a.nl_family = 16;
    if (kernel_bind(s, (sockaddr*)&a, sizeof(a)) || kernel_getsockname(s, (sockaddr*)&a) < 0) {
        sock_release(s);
        return nullptr;
    }
    *port = a.nl_pid;
    return s;
}

// Instructions per message sent from `tx` to `port` and read from `rx`.
unsigned long per_message(socket* tx, socket* rx, u32 port, bool* all_arrived) {
    u8 frame[60], back[128];
    tcp80_frame(frame);
    netlink_address to{};
    to.nl_family = 16;
    to.nl_pid = port;
    *all_arrived = true;
    unsigned long t0 = get_tbl();
    for (unsigned i = 0; i < N; i++) {
        msghdr m{};
        m.msg_name = &to;
        m.msg_namelen = sizeof(to);
        kvec v = {frame, sizeof(frame)};
        if (kernel_sendmsg(tx, &m, &v, 1, sizeof(frame)) != (int)sizeof(frame)) *all_arrived = false;
        msghdr r{};
        kvec w = {back, sizeof(back)};
        if (kernel_recvmsg(rx, &r, &w, 1, sizeof(back), MSG_DONTWAIT) != (int)sizeof(frame)) *all_arrived = false;
    }
    return (get_tbl() - t0) * 12 / N;
}

}  // namespace

KTEST(manual_bench_filter, message_with_and_without_a_filter) {
    u32 tx_port, rx_port;
    socket* tx = bound_socket(&tx_port);
    socket* rx = bound_socket(&rx_port);
    KT_ASSERT(tx && rx);
    bool ok;
    unsigned long plain = per_message(tx, rx, rx_port, &ok);
    KT_CHECK(ok);
    ktest_diag("bench: 60-byte netlink message, send and read, no filter: %lu instructions", plain);
    // The program is read from user memory: the data page stands for it.
    ktest_user::map_data_for_kernel();
    memcpy(ktest_user::data(), tcp_port_80, sizeof(tcp_port_80));
    classic_prog_desc desc{};
    desc.len = sizeof(tcp_port_80) / sizeof(tcp_port_80[0]);
    desc.filter = (u32)ktest_user::kData;
    lock_sock_nested(rx->sk, 0);
    int err = sk_attach_filter(&desc, rx->sk);
    release_sock(rx->sk);
    ktest_user::unmap_data_for_kernel();
    KT_ASSERT(err == 0);
    unsigned long filtered = per_message(tx, rx, rx_port, &ok);
    KT_CHECK(ok);
    ktest_diag("bench: the same through \"tcp port 80\": %lu instructions (%ld for the filter)", filtered,
               (long)filtered - (long)plain);
    lock_sock_nested(rx->sk, 0);
    KT_CHECK_EQ(sk_detach_filter(rx->sk), 0);
    release_sock(rx->sk);
    sock_release(tx);
    sock_release(rx);
}
