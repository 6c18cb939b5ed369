// CUBIC: the window grows along a cubic curve of the time since the last
// reduction, centred on the window of the last loss, never slower than
// Reno; hybrid slow start leaves slow start on ACK trains and delay.
#include <orvex/bug.h>
#include <orvex/jiffies.h>
#include <orvex/string.h>
#include <orvex/kernel.h>
#include <orvex/math64.h>
#include <orvex/moduleparam.h>
#include <orvex/tcp.h>
#include <orvex/timekeeping.h>

namespace {

// Turns ACKs into a growth rate for the window. cubic_acked collects round-trip times and lets
// hystart_update end slow start; cubic_avoid has cubic_update work out cnt, the acknowledged
// segments needed per segment of growth, and hands it to tcp_cong_avoid_add. On a reduction
// cubic_ssthresh remembers the window and closes the epoch, and a later update opens a new one.
// Per-connection state is a cubic_state in the socket's private area; cubic_register derives the
// shared scaling constants before it registers the algorithm.
int fast_convergence = 1;
int beta = 717;
int initial_ssthresh;
int bic_scale = 41;
int tcp_friendliness = 1;
int hystart = 1;
int hystart_detect = 3;
int hystart_low_window = 16;
int hystart_ack_delta_us = 2000;

u32 cube_rtt_scale;
u32 beta_scale;
u64 cube_factor;

constexpr int BICTCP_BETA_SCALE = 1024;
constexpr int BICTCP_HZ = 10;
constexpr int HYSTART_ACK_TRAIN = 0x1;
constexpr int HYSTART_DELAY = 0x2;
constexpr u32 HYSTART_MIN_SAMPLES = 8;

// The order matters: cubic_reset clears what stands before unused, so the round fields after it
// survive, and the KTEST reaches last_max_cwnd, last_time and epoch_start as words 1, 3 and 7.
// Zero in last_max_cwnd, delay_min or epoch_start means none yet.
struct cubic_state {
    u32 cnt;
    u32 last_max_cwnd;
    u32 last_cwnd;
    u32 last_time;
    u32 bic_origin_point;
    u32 bic_K;
    u32 delay_min;
    u32 epoch_start;
    u32 ack_cnt;
    u32 tcp_cwnd;
    u16 unused;
    u8 sample_cnt;
    u8 found;
    u32 round_start;
    u32 end_seq;
    u32 last_ack;
    u32 curr_rtt;
};
static_assert(sizeof(cubic_state) <= TCP_CC_PRIV_SIZE);

cubic_state* ca_of(struct sock* sk) { return (cubic_state*)conn_cc_priv(sk); }

// Wraps after about 71 minutes, so its users compare times by signed difference.
u32 usec_clock() { return (u32)((u64)ktime_get() / 1000); }

void cubic_reset(cubic_state* ca) {
    u32 keep_unused = ca->unused;
    memset(ca, 0, offsetof(cubic_state, unused));
    ca->unused = (u16)keep_unused;
    ca->found = 0;
}

void hystart_round_start(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    cubic_state* ca = ca_of(sk);
    ca->round_start = ca->last_ack = usec_clock();
    ca->end_seq = tp->send_next;
    ca->curr_rtt = ~0u;
    ca->sample_cnt = 0;
}

void cubic_init(struct sock* sk) {
    cubic_state* ca = ca_of(sk);
    cubic_reset(ca);
    if (hystart)
        hystart_round_start(sk);
    else if (initial_ssthresh)
        tcp_sk(sk)->slow_start_thresh = initial_ssthresh;
}

void cubic_tx_start(struct sock* sk) {
    cubic_state* ca = ca_of(sk);
    u32 now = (u32)jiffies;
    s32 delta = (s32)(now - tcp_sk(sk)->last_send_stamp);
    if (ca->epoch_start && delta > 0) {
        // Idle time must not count as growth time: epoch 1000, last send 5000 and now 7000 give
        // 3000, leaving 4000 elapsed as at the last send. The clamp keeps an epoch begun after
        // that send out of the future.
        ca->epoch_start += delta;
        if (after(ca->epoch_start, now)) ca->epoch_start = now;
    }
}

void cubic_update(cubic_state* ca, u32 cwnd, u32 acked) {
    u32 now = (u32)jiffies;
    ca->ack_cnt += acked;
    // An unchanged window is worked out anew only after more than HZ / 32 ticks. ack_cnt is raised
    // first, so the Reno estimate misses no ACK.
    if (ca->last_cwnd == cwnd && (s32)(now - ca->last_time) <= (s32)(HZ / 32)) return;
    if (ca->epoch_start && now == ca->epoch_start) goto friendliness;
    {
        ca->last_cwnd = cwnd;
        ca->last_time = now;
        if (ca->epoch_start == 0) {
            ca->epoch_start = now;
            ca->ack_cnt = acked;
            ca->tcp_cwnd = cwnd;
            if (ca->last_max_cwnd <= cwnd) {
                ca->bic_K = 0;
                ca->bic_origin_point = cwnd;
            } else {
                // K is the time needed to climb back to the last maximum, in 1/1024 s. With the
                // default scale, 30 segments below it give the root of 2681735677 * 30, about
                // 4317, or 4.2 s.
                ca->bic_K = cubic_root(cube_factor * (ca->last_max_cwnd - cwnd));
                ca->bic_origin_point = ca->last_max_cwnd;
            }
        }
        u64 t = (u64)(s32)(now - ca->epoch_start);
        t += __usecs_to_jiffies(ca->delay_min);
        t <<= BICTCP_HZ;
        t = div_u64(t, HZ);
        u64 offs = t < ca->bic_K ? ca->bic_K - t : t - ca->bic_K;
        // The shift takes out the scaling: 2 s away from K, offs is 2048, and 410 * 2048^3 >> 40
        // gives 3 segments.
        u32 delta = (u32)((cube_rtt_scale * offs * offs * offs) >> (10 + 3 * BICTCP_HZ));
        u32 bic_target = t < ca->bic_K ? ca->bic_origin_point - delta : ca->bic_origin_point + delta;
        // Window 100 and target 110 give cnt 10, so one window of ACKs adds ten segments. At or
        // past the target, growth almost stops: one segment per hundred windows.
        if (bic_target > cwnd)
            ca->cnt = cwnd / (bic_target - cwnd);
        else
            ca->cnt = 100 * cwnd;
        if (ca->last_max_cwnd == 0 && ca->cnt > 20) ca->cnt = 20;
    }
friendliness:
    if (tcp_friendliness) {
        // Estimates the window Reno would have: at 100 with beta_scale 15, delta is 187, so an
        // ack_cnt of 400 adds 2. An estimate of 102 then caps cnt at 50.
        u32 delta = (cwnd * beta_scale) >> 3;
        while (ca->ack_cnt > delta) {
            ca->ack_cnt -= delta;
            ca->tcp_cwnd++;
        }
        if (ca->tcp_cwnd > cwnd) {
            u32 max_cnt = cwnd / (ca->tcp_cwnd - cwnd);
            if (ca->cnt > max_cnt) ca->cnt = max_cnt;
        }
    }
    // Limits growth to half a window per window of ACKs, and keeps tcp_cong_avoid_add from
    // dividing by 0.
    if (ca->cnt < 2) ca->cnt = 2;
}

void cubic_avoid(struct sock* sk, u32, u32 acked) {
    tcp_endpoint* tp = tcp_sk(sk);
    cubic_state* ca = ca_of(sk);
    if (!tcp_is_cwnd_limited(sk)) return;
    if (tcp_in_slow_start(tp)) {
        acked = tcp_slow_start_step(tp, acked);
        if (!acked) return;
    }
    cubic_update(ca, tp->cong_window, acked);
    tcp_cong_avoid_add(tp, ca->cnt, acked);
}

// Changes state, unlike tcp_reno_halve, so it is not a mere query. With the defaults, a reduction
// at 80 below a last maximum of 100 stores 68 instead of 80 and returns 56.
u32 cubic_ssthresh(struct sock* sk) {
    const tcp_endpoint* tp = tcp_sk(sk);
    cubic_state* ca = ca_of(sk);
    ca->epoch_start = 0;
    if (tp->cong_window < ca->last_max_cwnd && fast_convergence)
        ca->last_max_cwnd = (tp->cong_window * (BICTCP_BETA_SCALE + beta)) / (2 * BICTCP_BETA_SCALE);
    else
        ca->last_max_cwnd = tp->cong_window;
    u32 w = (tp->cong_window * beta) / BICTCP_BETA_SCALE;
    return w > 2 ? w : 2;
}

void cubic_state_change(struct sock* sk, u8 new_state) {
    if (new_state == TCP_CA_LOSS) {
        cubic_reset(ca_of(sk));
        // cubic_reset leaves the round fields alone, so the round is restarted separately.
        hystart_round_start(sk);
    }
}

// Microseconds needed to send four bursts of the largest size at the pacing rate, at most 1000: 4
// * 65536 bytes at 1250000000 bytes per second give 209.
u32 hystart_ack_delay(const struct sock* sk) {
    unsigned long rate = READ_ONCE(sk->sk_pacing_rate);
    if (!rate || rate == ~0u) return 0;
    u64 d = div_u64((u64)sk->sk_gso_max_size * 4 * 1000000ull, (u32)rate);
    return d < 1000 ? (u32)d : 1000;
}

void hystart_update(struct sock* sk, u32 delay) {
    tcp_endpoint* tp = tcp_sk(sk);
    cubic_state* ca = ca_of(sk);
    if (after(tp->send_unacked, ca->end_seq)) hystart_round_start(sk);
    if (tp->cong_window < (u32)hystart_low_window) return;
    if (hystart_detect & HYSTART_ACK_TRAIN) {
        u32 now = usec_clock();
        // last_ack moves only on closely spaced ACKs, so one longer gap ends the train for the
        // rest of the round.
        if ((s32)(now - ca->last_ack) <= hystart_ack_delta_us) {
            ca->last_ack = now;
            u32 threshold = ca->delay_min + hystart_ack_delay(sk);
            // Without pacing, a train of half the round trip is enough: 40000 + 200 becomes 20100
            // us.
            if (sk->sk_pacing_status == 0) threshold >>= 1;
            if ((s32)(now - ca->round_start) > (s32)threshold) {
                ca->found = 1;
                NET_INC_STATS(sock_net(sk), NET_MIB_TCPHYSTARTTRAINDETECT);
                tcp_ext_stats_add(sock_net(sk), NET_MIB_TCPHYSTARTTRAINCWND, tp->cong_window);
                tp->slow_start_thresh = tp->cong_window;
            }
        }
    }
    if (hystart_detect & HYSTART_DELAY) {
        if (ca->curr_rtt > delay) ca->curr_rtt = delay;
        if (ca->sample_cnt < HYSTART_MIN_SAMPLES) {
            ca->sample_cnt++;
        } else {
            u32 eta = ca->delay_min >> 3;
            if (eta < 4000) eta = 4000;
            if (eta > 16000) eta = 16000;
            // Uses the round's smallest sample, and only after 8 of them, so one late ACK cannot
            // end slow start. With delay_min 40000, eta is 5000 and the limit 45000 us.
            if (ca->curr_rtt > ca->delay_min + eta) {
                ca->found = 1;
                NET_INC_STATS(sock_net(sk), NET_MIB_TCPHYSTARTDELAYDETECT);
                tcp_ext_stats_add(sock_net(sk), NET_MIB_TCPHYSTARTDELAYCWND, tp->cong_window);
                tp->slow_start_thresh = tp->cong_window;
            }
        }
    }
}

void cubic_acked(struct sock* sk, const tcp_ack_sample* sample) {
    const tcp_endpoint* tp = tcp_sk(sk);
    cubic_state* ca = ca_of(sk);
    if (sample->rtt_us < 0) return;
    if (ca->epoch_start && (s32)((u32)jiffies - ca->epoch_start) < HZ) return;
    // A sample of 0 becomes 1, because a delay_min of 0 means no sample yet.
    u32 delay = sample->rtt_us ? (u32)sample->rtt_us : 1;
    if (ca->delay_min == 0 || ca->delay_min > delay) ca->delay_min = delay;
    if (!ca->found && tcp_in_slow_start(tp) && hystart) hystart_update(sk, delay);
}

// No flags are set, so unprivileged sockets cannot choose it by name until it is made a default or
// put on the allowed list.
tcp_cc_ops cubictcp = {
    .cong_avoid = cubic_avoid,
    .ssthresh = cubic_ssthresh,
    .set_state = cubic_state_change,
    .tx_start = cubic_tx_start,
    .pkts_acked = cubic_acked,
    .undo_cwnd = tcp_reno_undo,
    .name = "cubic",
    .owner = nullptr,
    .init = cubic_init,
};

const u8 cube_root_table[64] = {
    0,   54,  54,  54,  118, 118, 118, 118, 123, 129, 134, 138, 143, 147, 151, 156, 157, 161, 164, 168, 170, 173,
    176, 179, 181, 185, 187, 190, 192, 194, 197, 199, 200, 202, 204, 206, 209, 211, 213, 215, 217, 219, 221, 222,
    224, 225, 227, 229, 231, 232, 234, 236, 237, 239, 240, 242, 244, 245, 246, 248, 250, 251, 252, 254,
};

} // namespace

// Takes a first guess from the table by the leading bits, then makes one Newton step, (2x + a /
// x^2) / 3, with 341 / 1024 as the third. For 1000, b becomes 2 and shift 15, the guess is 10, and
// 20 + 1000 / 90 = 31 gives 10. Values below 64 index the table directly.
extern "C" u32 cubic_root(u64 a) {
    u32 b = a ? 64 - __builtin_clzll(a) : 0;
    if (b < 7) return ((u32)cube_root_table[(u32)a] + 35) >> 6;
    b = ((b * 84) >> 8) - 1;
    u32 shift = a >> (b * 3);
    u32 x = (((u32)cube_root_table[shift] + 10) << b) >> 6;
    x = 2 * x + (u32)div64_u64(a, (u64)x * (u64)(x - 1));
    x = (x * 341) >> 10;
    return x;
}

extern "C" int cubic_register() {
    // The defaults give beta_scale 15, cube_rtt_scale 410 (a curve constant of 410 / 1024, or 0.4)
    // and cube_factor 2681735677.
    beta_scale = 8 * (BICTCP_BETA_SCALE + beta) / 3 / (BICTCP_BETA_SCALE - beta);
    cube_rtt_scale = bic_scale * 10;
    cube_factor = 1ull << (10 + 3 * BICTCP_HZ);
    cube_factor = div64_u64(cube_factor, cube_rtt_scale);
    return tcp_cc_register(&cubictcp);
}

module_param_named_prefix("tcp_cubic", fast_convergence, fast_convergence, int, 0644);
module_param_named_prefix("tcp_cubic", beta, beta, int, 0644);
module_param_named_prefix("tcp_cubic", initial_ssthresh, initial_ssthresh, int, 0644);
// Read-only at run time, since cube_rtt_scale and cube_factor are derived from it once, in
// cubic_register.
module_param_named_prefix("tcp_cubic", bic_scale, bic_scale, int, 0444);
module_param_named_prefix("tcp_cubic", tcp_friendliness, tcp_friendliness, int, 0644);
module_param_named_prefix("tcp_cubic", hystart, hystart, int, 0644);
module_param_named_prefix("tcp_cubic", hystart_detect, hystart_detect, int, 0644);
module_param_named_prefix("tcp_cubic", hystart_low_window, hystart_low_window, int, 0644);
module_param_named_prefix("tcp_cubic", hystart_ack_delta_us, hystart_ack_delta_us, int, 0644);
