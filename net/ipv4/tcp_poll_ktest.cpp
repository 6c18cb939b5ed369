// Readiness of a connection holding fewer bytes than its reader's
// low-water mark, over IPv4 and IPv6: not readable, until TCP's memory
// is under pressure (the reader should then empty the queue) or the
// socket is exempt from that pressure again.
#include <orvex/ktest.h>
#include <orvex/poll.h>
#include <orvex/sock.h>
#include <orvex/tcp_proto.h>

#include "tcp_segment_ktest.h"

namespace {

constexpr u32 readable = POLLIN | POLLRDNORM;

void pressure_makes_readable(struct ktest* kt, int family, u16 port) {
    tcp_ktest_conn t;
    KT_ASSERT(tcp_ktest_conn_open(&t, family, port));
    struct sock* sk = t.server->sk;
    sk->sk_rcvlowat = 100;
    msghdr m{};
    kvec v = {(void*)"abc", 3};
    KT_CHECK_EQ(kernel_sendmsg(t.client, &m, &v, 1, 3), 3);
    tcp_endpoint* tp = tcp_sk(sk);
    for (int i = 0; i < 50 && READ_ONCE(tp->recv_next) - READ_ONCE(tp->read_seq) != 3; i++) msleep(2);
    KT_CHECK_EQ(READ_ONCE(tp->recv_next) - READ_ONCE(tp->read_seq), 3u);
    const unsigned long was = READ_ONCE(tcp_memory_pressure);
    const struct {
        const char* what;
        bool pressure, exempt;
        u32 want;
    } rows[] = {
        {"3 bytes below a mark of 100", false, false, 0},
        {"the same under memory pressure", true, false, readable},
        {"under pressure, exempt from it", true, true, 0},
    };
    for (const auto& r : rows) {
        WRITE_ONCE(tcp_memory_pressure, r.pressure ? (unsigned long)jiffies | 1 : 0ul);
        sk->sk_bypass_prot_mem = r.exempt;
        u32 mask = t.server->ops->poll(nullptr, t.server, nullptr);
        ktest_diag("%s (%s): mask 0x%x", r.what, family == AF_INET6 ? "IPv6" : "IPv4", mask);
        KT_CHECK_EQ(mask & readable, r.want);
    }
    sk->sk_bypass_prot_mem = 0;
    WRITE_ONCE(tcp_memory_pressure, was);
    tcp_ktest_conn_close(&t);
}

}  // namespace

KTEST(tcp_poll, memory_pressure_makes_a_short_queue_readable_over_ipv4) {
    local_irq_enable();
    pressure_makes_readable(kt, AF_INET, 5960);
}

KTEST(tcp_poll, memory_pressure_makes_a_short_queue_readable_over_ipv6) {
    local_irq_enable();
    pressure_makes_readable(kt, AF_INET6, 5961);
}
