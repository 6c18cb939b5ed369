// Congestion control on bare TCP records: the registry's refusals, Reno's
// slow start and additive increase, CUBIC's threshold, cube root and
// window curve against its formula.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/jiffies.h>
#include <orvex/ktest.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/tcp.h>

namespace {

tcp_endpoint* bare_tcp() {
    auto* tp = (tcp_endpoint*)kzalloc(sizeof(tcp_endpoint), GFP_KERNEL);
    if (tp) {
        tp->cong_window_cap = ~0u;
        tp->slow_start_thresh = TCP_INFINITE_SSTHRESH;
        tp->csk.inet.sk.sk_net = &init_net;
    }
    return tp;
}

u32 no_ssthresh(struct sock*) { return 2; }

} // namespace

KTEST(tcp_cong, registry_refuses_missing_slots_and_duplicate_keys) {
    static tcp_cc_ops no_thresh = {};
    no_thresh.cong_avoid = tcp_reno_avoid;
    no_thresh.undo_cwnd = tcp_reno_undo;
    strscpy(no_thresh.name, "kt_nothresh", sizeof(no_thresh.name));
    ktest_log_text texts[] = {ktest_log_record("TCP: kt_nothresh does not implement required ops"),
                              ktest_log_record("TCP: reno already registered or non-unique key")};
    ktest_log_watch(texts, 2);
    KT_CHECK_EQ(tcp_cc_register(&no_thresh), -EINVAL);
    static tcp_cc_ops dup = {};
    dup.cong_avoid = tcp_reno_avoid;
    dup.ssthresh = no_ssthresh;
    dup.undo_cwnd = tcp_reno_undo;
    strscpy(dup.name, "reno", sizeof(dup.name));
    KT_CHECK_EQ(tcp_cc_register(&dup), -EEXIST);
    ktest_log_unwatch();
    KT_CHECK_EQ(texts[0].seen, 1u);
    KT_CHECK_EQ(texts[1].seen, 1u);
    // The registered list names both built-in algorithms; the default is CUBIC.
    char buf[64];
    tcp_cc_list_available(buf, sizeof(buf));
    KT_CHECK(strstr(buf, "reno") && strstr(buf, "cubic"));
    tcp_cc_get_net_default(&init_net, buf);
    KT_CHECK_STREQ(buf, "cubic");
    bool ecn = true;
    u32 key = tcp_cc_key_for_name(&init_net, "cubic", &ecn);
    KT_CHECK(key != 0);
    KT_CHECK(!ecn);
    KT_CHECK(tcp_cc_lookup_key(key) == tcp_cc_lookup("cubic"));
    KT_CHECK_EQ(tcp_cc_key_for_name(&init_net, "nosuch", &ecn), 0u);
}

KTEST(tcp_cong, allowed_list_stops_at_an_empty_name) {
    char saved[64];
    tcp_cc_list_allowed(saved, sizeof(saved));
    KT_CHECK_EQ(tcp_cc_set_allowed("reno  cubic"), 0);
    char buf[64];
    tcp_cc_list_allowed(buf, sizeof(buf));
    KT_CHECK_STREQ(buf, "reno");
    KT_CHECK_EQ(tcp_cc_set_allowed("reno nosuch"), -ENOENT);
    tcp_cc_list_allowed(buf, sizeof(buf));
    KT_CHECK_STREQ(buf, "reno");
    KT_CHECK_EQ(tcp_cc_set_allowed(saved), 0);
}

KTEST(tcp_cong, reno_slow_start_then_additive_increase) {
    tcp_endpoint* tp = bare_tcp();
    KT_ASSERT(tp);
    struct sock* sk = &tp->csk.inet.sk;
    // Window 10, threshold 12, 5 acknowledged: to 12, 3 left for the counter.
    tp->cong_window = 10;
    tp->slow_start_thresh = 12;
    tp->conn_flags |= TCP_CONN_CWND_LIMITED;
    tcp_reno_avoid(sk, 0, 5);
    KT_CHECK_EQ(tp->cong_window, 12u);
    KT_CHECK_EQ(tp->cong_window_counter, 3u);
    // Nine more: the counter reaches the window and the window grows by one.
    tcp_reno_avoid(sk, 0, 9);
    KT_CHECK_EQ(tp->cong_window, 13u);
    KT_CHECK_EQ(tp->cong_window_counter, 0u);
    // Not window-limited: nothing changes.
    tp->conn_flags &= ~TCP_CONN_CWND_LIMITED;
    tp->peak_outstanding = 0;
    tcp_reno_avoid(sk, 0, 50);
    KT_CHECK_EQ(tp->cong_window, 13u);
    const struct {
        u32 window, halved;
    } halves[] = {{1, 2}, {3, 2}, {4, 2}, {5, 2}, {6, 3}, {100, 50}};
    for (auto& c : halves) {
        tp->cong_window = c.window;
        KT_CHECK_EQ(tcp_reno_halve(sk), c.halved);
    }
    tp->cong_window = 8;
    tp->prior_cwnd = 20;
    KT_CHECK_EQ(tcp_reno_undo(sk), 20u);
    kfree(tp);
}

KTEST(tcp_cong, cubic_threshold_and_cube_root) {
    const tcp_cc_ops* cubic = tcp_cc_lookup("cubic");
    KT_ASSERT(cubic);
    tcp_endpoint* tp = bare_tcp();
    KT_ASSERT(tp);
    struct sock* sk = &tp->csk.inet.sk;
    u32* last_max = (u32*)conn_cc_priv(sk) + 1;
    const struct {
        u32 window, last_max, new_last_max, result;
    } cases[] = {{100, 120, 85, 70}, {100, 80, 100, 70}, {2, 0, 2, 2}, {10, 0, 10, 7}};
    for (auto& c : cases) {
        tp->cong_window = c.window;
        *last_max = c.last_max;
        KT_CHECK_EQ(cubic->ssthresh(sk), c.result);
        KT_CHECK_EQ(*last_max, c.new_last_max);
    }
    // Small values come straight from the table.
    KT_CHECK_EQ(cubic_root(8), 2u);
    KT_CHECK_EQ(cubic_root(0), 0u);
    const u64 cubes[] = {1000, 27000, 1000000, 1ull << 30, 123456789ull * 1000, 1ull << 45};
    for (u64 a : cubes) {
        // One Newton step after the table: within 1% of the root, so the cube within 3%.
        u32 r = cubic_root(a);
        u64 cube = (u64)r * r * r;
        if (!(cube >= a - a / 32 && cube <= a + a / 32)) ktest_diag("cube root of %llu gave %u", (unsigned long long)a, r);
        KT_CHECK(cube >= a - a / 32 && cube <= a + a / 32);
    }
    kfree(tp);
}

// The window after a loss follows W(t) = C (t - K)^3 + W_max: below W_max
// before K, at W_max at K, above it after; it never falls below the start.
KTEST(tcp_cong, cubic_window_follows_the_curve) {
    const tcp_cc_ops* cubic = tcp_cc_lookup("cubic");
    KT_ASSERT(cubic);
    tcp_endpoint* tp = bare_tcp();
    KT_ASSERT(tp);
    struct sock* sk = &tp->csk.inet.sk;
    conn_sk(sk)->cong_ops = cubic;
    cubic->init(sk);
    tp->cong_window = 100;
    tp->slow_start_thresh = cubic->ssthresh(sk);  // loss at 100: W_max 100, window 70
    tp->cong_window = tp->slow_start_thresh;
    tp->conn_flags |= TCP_CONN_CWND_LIMITED;
    // K = cube root(W_max (1 - beta) / C) seconds with C = 0.4: (100 * 0.3 / 0.4)^(1/3) = 4.2 s.
    // Feed one window of ACKs per 100 ms of virtual time for 8 s.
    u32 start = tp->cong_window;
    u32 at_k = 0, at_end = 0;
    for (int step = 1; step <= 80; step++) {
        // Time passes by moving the epoch and the last sample back.
        u32* st = (u32*)conn_cc_priv(sk);
        if (st[7]) {
            // An epoch of 0 means none: one that lands there is kept a
            // tick earlier, or cubic would start a new epoch.
            st[7] -= 100;
            if (!st[7]) st[7]--;
            st[3] -= 100;
        }
        cubic->cong_avoid(sk, 0, tp->cong_window);
        KT_CHECK(tp->cong_window >= start);
        if (step == 42) at_k = tp->cong_window;
        if (step == 80) at_end = tp->cong_window;
    }
    ktest_diag("cubic window %u at K, %u after 8 s", at_k, at_end);
    KT_CHECK(at_k >= 90 && at_k <= 105);
    // After K the curve rises above W_max: C (8 - 4.2)^3 = 22 packets more.
    KT_CHECK(at_end > 110 && at_end < 135);
    kfree(tp);
}
