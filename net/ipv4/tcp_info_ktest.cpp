// The information record of sockets that are not TCP connections: a
// datagram socket's is all zeros, a listener's holds only its state, the
// window figures and its backlog.
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/socket.h>
#include <orvex/string.h>
#include <orvex/tcp_loss.h>

KTEST(tcp_info, datagram_socket_record_is_zero) {
    socket* s = nullptr;
    KT_ASSERT(sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_UDP, &s) == 0);
    u8 rec[TCP_INFO_LEN];
    memset(rec, 0xa5, sizeof(rec));
    tcp_info_fill(s->sk, rec);
    unsigned nonzero = 0;
    for (u8 b : rec) nonzero += b != 0;
    KT_CHECK_EQ(nonzero, 0u);
    sock_release(s);
}

KTEST(tcp_info, fresh_tcp_socket_record) {
    socket* s = nullptr;
    KT_ASSERT(sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &s) == 0);
    u8 rec[TCP_INFO_LEN];
    tcp_info_fill(s->sk, rec);
    u32 cwnd, reordering, retrans;
    memcpy(&cwnd, rec + 80, 4);
    memcpy(&reordering, rec + 88, 4);
    memcpy(&retrans, rec + 100, 4);
    KT_CHECK_EQ(rec[0], 7);  // closed
    KT_CHECK_EQ(cwnd, 10u);
    KT_CHECK_EQ(reordering, 3u);
    KT_CHECK_EQ(retrans, 0u);
    sock_release(s);
}
