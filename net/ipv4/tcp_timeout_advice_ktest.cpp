// Time-outs and the route: a route whose output drops everything (so
// every segment times out) and whose negative-advice operation counts
// its calls.  A SYN gets advice from its second time-out on; an
// established connection once its retransmissions span tcp_retries1,
// until the span past tcp_retries1 + 1 drops the cached route.  The first
// time-out of an episode counts the failure class of the state it ends.
#include <orvex/fs.h>
#include <orvex/ktest.h>
#include <orvex/sock.h>
#include <orvex/tcp_conn.h>

#include "tcp_segment_ktest.h"

namespace {

dst_record_ops counting_ops;
dst_record_ops* real_ops;
int advice_calls;

void counting_advice(struct sock* sk, dst_record* dst) {
    advice_calls++;
    if (real_ops->negative_advice) real_ops->negative_advice(sk, dst);
}

int drop_output(net*, struct sock*, skbuff* skb) {
    kfree_skb(skb);
    return 0;
}

// The route dst drops what it is given and counts advice, until undone.
struct route_patch {
    dst_record* dst = nullptr;
    dst_record_ops* ops = nullptr;
    int (*output)(net*, struct sock*, skbuff*) = nullptr;
    void apply(dst_record* d) {
        dst = d;
        ops = real_ops = d->ops;
        output = d->output;
        counting_ops = *d->ops;
        counting_ops.negative_advice = counting_advice;
        d->ops = &counting_ops;
        d->output = drop_output;
        advice_calls = 0;
    }
    void undo() {
        if (!dst) return;
        dst->ops = ops;
        dst->output = output;
        dst = nullptr;
    }
};

// Waits (virtual time, in steps of step ms) up to ms for cond.
template <class F>
bool wait_for(int ms, F cond, int step = 10) {
    for (int t = 0; t < ms; t += step) {
        if (cond()) return true;
        msleep(step);
    }
    return cond();
}

// The tick a wheel timer armed at clk for expires runs in: the first
// boundary of its level's granule after the expiry.
u32 wheel_run_tick(u32 expires, u32 clk) {
    u32 delta = expires - clk;
    unsigned lvl = 0;
    while (lvl < WHEEL_DEPTH - 1 && delta >= ((WHEEL_LVL_SIZE - 1u) << (lvl * WHEEL_LVL_CLK_SHIFT))) lvl++;
    unsigned sh = lvl * WHEEL_LVL_CLK_SHIFT;
    return ((expires >> sh) + 1) << sh;
}

bool send_one(socket* s, const char* byte) {
    msghdr m{};
    kvec v = {(void*)byte, 1};
    return kernel_sendmsg(s, &m, &v, 1, 1) == 1;
}

}  // namespace

// tcp_syn_retries 2 with the default 4 linear time-outs: the connect arms
// the first time-out 1 s ahead and each time-out the next one 1 s after it
// fired, four times, then 2 s (backed off); that sixth time-out finds the
// 7 s of two backed-off retries passed and ends the connection.  Each
// time-out but the first gives the route advice (the SYN was sent again).
// The expiries are read from the socket (the wheel runs a timer up to a
// granule late, which a test watching the wire cannot tell apart).
KTEST(tcp_timeout_advice, a_syn_gets_advice_from_its_second_time_out) {
    local_irq_enable();
    tcp_ktest_conn t;
    KT_ASSERT(tcp_ktest_conn_open(&t, AF_INET, 5810));
    netns_tcp* tn = net_tcp(t.ns);
    tn->tcp_syn_retries = 2;
    KT_CHECK_EQ(tn->tcp_syn_linear_timeouts, 4);
    route_patch patch;
    patch.apply(t.client->sk->sk_dst_cache);
    socket* c = nullptr;
    KT_ASSERT(sock_create_kern(t.ns, AF_INET, SOCK_STREAM, IPPROTO_TCP, &c) == 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5810);
    a.sin_addr = ip4_hton(0x7f000001);
    KT_CHECK_EQ(kernel_connect(c, (sockaddr*)&a, sizeof(a), O_NONBLOCK), -EINPROGRESS);
    // The new connection took the same cached route.
    KT_CHECK(c->sk->sk_dst_cache == patch.dst);
    const u32* ext = t.ns->inet.mib->ext;
    // Each expiry as far ahead of the tick its time-out was seen to fire in
    // (this loop sleeps 1 ms at a time).
    conn_sock* icsk = conn_sk(c->sk);
    KT_CHECK(icsk->timeout - (u32)jiffies <= 1000u && icsk->timeout - (u32)jiffies >= 999u);
    const u32 intervals[] = {1000, 1000, 1000, 1000, 2000};
    for (u32 want : intervals) {
        u8 count = icsk->retransmit_count;
        KT_CHECK(wait_for(5000, [&] { return icsk->retransmit_count != count || c->sk->sk_state == TCP_CLOSE; }, 1));
        u32 ahead = icsk->timeout - (u32)jiffies;
        ktest_diag("next time-out %u ms ahead", ahead);
        KT_CHECK(ahead <= want && ahead >= want - 2);
    }
    KT_CHECK(wait_for(5000, [&] { return c->sk->sk_state == TCP_CLOSE; }));
    KT_CHECK_EQ(advice_calls, 5);
    KT_CHECK_EQ(c->sk->sk_err, ETIMEDOUT);
    KT_CHECK_EQ(ext[NET_MIB_TCPTIMEOUTS], 6u);
    patch.undo();
    sock_release(c);
    tcp_ktest_conn_close(&t);
}

// RTO 200 ms, tcp_retries1 1 (600 ms), tcp_retries2 2 (1400 ms): time-outs
// 0, 400, 1200 and 2800 ms after the first retransmission; advice at 1200
// and at 2800, which ends the connection.
KTEST(tcp_timeout_advice, an_established_connection_gets_advice_past_retries1) {
    local_irq_enable();
    tcp_ktest_conn t;
    KT_ASSERT(tcp_ktest_conn_open(&t, AF_INET, 5811));
    netns_tcp* tn = net_tcp(t.ns);
    tn->tcp_retries1 = 1;
    tn->tcp_retries2 = 2;
    tn->tcp_early_retrans = 0;  // no loss probe before the time-outs
    struct sock* sk = t.client->sk;
    const u32 rto = conn_sk(sk)->rto_cur;
    KT_CHECK(rto >= 200u && rto <= 201u);  // the floor, rounded up
    route_patch patch;
    patch.apply(sk->sk_dst_cache);
    const u32* ext = t.ns->inet.mib->ext;
    const u32 sent = (u32)jiffies;
    KT_ASSERT(send_one(t.client, "x"));
    // The first time-out of the chain is due one RTO after the send.
    KT_CHECK_EQ(conn_sk(sk)->timeout - sent, rto);
    KT_CHECK(wait_for(10000, [&] { return sk->sk_state == TCP_CLOSE; }));
    KT_CHECK_EQ(advice_calls, 2);
    KT_CHECK_EQ(sk->sk_err, ETIMEDOUT);
    KT_CHECK_EQ(ext[NET_MIB_TCPTIMEOUTS], 4u);
    patch.undo();
    tcp_ktest_conn_close(&t);
}

// The first time-out of an episode counts what it ends, by the state it
// finds: Recovery (SACK or NewReno), Loss, Disorder or SACKed segments
// (SACK or NewReno); a connection in Open without SACKed data counts none.
KTEST(tcp_timeout_failures, the_first_time_out_counts_the_failure_class) {
    local_irq_enable();
    const struct {
        const char* what;
        u8 ca_state, sack;
        bool sacked_tail;
        int counter;  // the one that moves by 1, -1: none
    } cases[] = {
        {"NewReno in Disorder", TCP_CA_DISORDER, 0, false, NET_MIB_TCPRENOFAILURES},
        {"SACK in Disorder", TCP_CA_DISORDER, 1, false, NET_MIB_TCPSACKFAILURES},
        {"SACK, Open with a SACKed segment", TCP_CA_OPEN, 1, true, NET_MIB_TCPSACKFAILURES},
        {"in Loss", TCP_CA_LOSS, 1, false, NET_MIB_TCPLOSSFAILURES},
        {"SACK in Recovery", TCP_CA_RECOVERY, 1, false, NET_MIB_TCPSACKRECOVERYFAIL},
        {"NewReno in Recovery", TCP_CA_RECOVERY, 0, false, NET_MIB_TCPRENORECOVERYFAIL},
        {"NewReno in Open", TCP_CA_OPEN, 0, false, -1},
    };
    const int counters[] = {NET_MIB_TCPRENOFAILURES, NET_MIB_TCPSACKFAILURES, NET_MIB_TCPLOSSFAILURES,
                            NET_MIB_TCPRENORECOVERYFAIL, NET_MIB_TCPSACKRECOVERYFAIL};
    u16 port = 5820;
    for (const auto& c : cases) {
        ktest_diag("%s", c.what);
        tcp_ktest_conn t;
        KT_ASSERT(tcp_ktest_conn_open(&t, AF_INET, port++));
        net_tcp(t.ns)->tcp_early_retrans = 0;
        struct sock* sk = t.client->sk;
        tcp_endpoint* tp = tcp_sk(sk);
        tp->nagle_mode |= TCP_NAGLE_OFF;
        route_patch patch;
        patch.apply(sk->sk_dst_cache);
        KT_ASSERT(send_one(t.client, "a") && send_one(t.client, "b"));
        lock_sock_nested(sk, 0);
        KT_CHECK_EQ(tp->unacked_count, 2u);
        tp->rx_opt.sack_mode = c.sack;
        conn_sk(sk)->ca_state = c.ca_state;
        if (c.sacked_tail) {
            TCP_SKB_CB(tcp_rtx_tail(tp))->sack_state |= TCPCB_SACKED;
            tp->sacked_count = 1;
        }
        release_sock(sk);
        const u32* ext = t.ns->inet.mib->ext;
        KT_CHECK(wait_for(2000, [&] { return ext[NET_MIB_TCPTIMEOUTS] >= 1; }));
        for (int k : counters) KT_CHECK_EQ(ext[k], k == c.counter ? 1u : 0u);
        patch.undo();
        tcp_ktest_conn_close(&t);
    }
}

// A positive linger time: the close of a connection whose data is never
// acknowledged waits 1 s from the call, in the tick the wheel runs that
// timeout in (a tick or two later for the wake-up), and returns.
KTEST(tcp_timer_ends, close_lingers_its_time) {
    local_irq_enable();
    tcp_ktest_conn t;
    KT_ASSERT(tcp_ktest_conn_open(&t, AF_INET, 5840));
    struct sock* sk = t.client->sk;
    route_patch patch;
    patch.apply(sk->sk_dst_cache);
    KT_ASSERT(send_one(t.client, "x"));
    sock_set_flag(sk, SOCK_LINGER);
    sk->sk_lingertime = 1000;
    const u32 start = (u32)jiffies;
    sock_release(t.client);
    t.client = nullptr;
    const u32 took = (u32)jiffies - start, due = wheel_run_tick(start + 1000, start) - start;
    ktest_diag("close returned after %u ms (the wheel runs the timeout %u ms in)", took, due);
    KT_CHECK(took >= due && took <= due + 2);
    patch.undo();
    tcp_ktest_conn_close(&t);
}

// A peer whose window is closed while our data is out, and which never
// answers, with a user timeout of 2000 ms: the time-outs back off from the
// RTO (each armed twice as far ahead of the tick it fired in), until the
// one that leaves less than that is armed for what is left of the 2000 ms
// after the first retransmission; the time-out then ends the connection.
KTEST(tcp_timer_ends, a_closed_window_ends_when_the_user_timeout_is_spent) {
    local_irq_enable();
    tcp_ktest_conn t;
    KT_ASSERT(tcp_ktest_conn_open(&t, AF_INET, 5841));
    net_tcp(t.ns)->tcp_early_retrans = 0;
    struct sock* sk = t.client->sk;
    tcp_endpoint* tp = tcp_sk(sk);
    conn_sock* icsk = conn_sk(sk);
    const u32 rto = icsk->rto_cur;
    KT_CHECK(rto >= 200u && rto <= 201u);
    icsk->user_timeout = 2000;
    route_patch patch;
    patch.apply(sk->sk_dst_cache);
    KT_ASSERT(send_one(t.client, "x"));
    lock_sock_nested(sk, 0);
    tp->send_wnd = 0;
    release_sock(sk);
    u32 armed = icsk->timeout;
    auto next_arming = [&] {
        return wait_for(3000, [&] { return icsk->timeout != armed || sk->sk_state == TCP_CLOSE; }, 1);
    };
    for (u32 want : {2 * rto, 4 * rto}) {
        KT_CHECK(next_arming());
        armed = icsk->timeout;
        u32 ahead = armed - (u32)jiffies;
        ktest_diag("armed %u ms ahead", ahead);
        KT_CHECK(ahead <= want && ahead + 1 >= want);
    }
    KT_CHECK(next_arming());
    armed = icsk->timeout;
    // The first retransmission's tick, from the connection clock's count since.
    const u32 first = (u32)jiffies - (tcp_time_stamp_ms(tp) - tp->first_rtx_stamp);
    ktest_diag("armed %u ms after the first retransmission", armed - first);
    KT_CHECK(armed - first + 1 >= 2000 && armed - first <= 2001);
    KT_CHECK(wait_for(3000, [&] { return sk->sk_state == TCP_CLOSE; }, 1));
    KT_CHECK_EQ(sk->sk_err, ETIMEDOUT);
    patch.undo();
    tcp_ktest_conn_close(&t);
}
