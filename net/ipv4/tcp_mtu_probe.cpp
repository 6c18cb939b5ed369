// Path-MTU probing: segments stay within an MTU known to pass while one
// larger segment at a time tests the middle of the range still unknown; an
// acknowledged probe raises the floor, a lost one lowers the ceiling, and
// repeated time-outs lower the floor.
#include <orvex/jiffies.h>
#include <orvex/skbuff.h>
#include <orvex/string.h>
#include <orvex/tcp_loss.h>
#include <orvex/tcp_proto.h>

namespace {

int net_header_len(struct sock* sk) {
    const conn_af_ops* af = conn_sk(sk)->af_ops;
    return af ? af->net_header_len : 20;
}

void search_restart(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    tcp_mtu_probe_state* ps = &conn_sk(sk)->mtu_probe_state;
    ps->probe_ceiling = tp->rx_opt.peer_mss_limit + sizeof(tcphdr) + net_header_len(sk);
    ps->probe_floor = tcp_mtu_for_mss(sk, (int)tp->mss_cache);
    ps->probe_time = (u32)jiffies;
}

// Moves len bytes from the head of the write queue into the probe; whole
// buffers go, a partly used one keeps its tail.
bool probe_fill(struct sock* sk, skbuff* probe, u32 len) {
    u32 done = 0;
    while (done < len) {
        skbuff* skb = probe->next;
        if (skb == (skbuff*)&sk->sk_write_queue) return false;
        u32 n = skb->len < len - done ? skb->len : len - done;
        if (skb_copy_bits(skb, 0, skb_put(probe, n), (int)n)) return false;
        done += n;
        if (n == skb->len && !(TCP_SKB_CB(skb)->seg_flags & TCPHDR_FIN)) {
            __skb_unlink(skb, &sk->sk_write_queue);
            tcp_wqueue_uncharge(sk, skb);
            kfree_skb(skb);
        } else if (tcp_head_trim(sk, skb, n)) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int tcp_mtu_for_mss(struct sock* sk, int mss) {
    return mss + tcp_steady_header_len(tcp_sk(sk)) + conn_sk(sk)->ext_header_len + net_header_len(sk);
}

extern "C" void tcp_mtup_setup(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    tcp_mtu_probe_state* ps = &conn_sk(sk)->mtu_probe_state;
    netns_tcp* tn = net_tcp(sock_net(sk));
    ps->probe_enabled = tn->tcp_mtu_probing > 1;
    ps->probe_ceiling = tp->rx_opt.peer_mss_limit + sizeof(tcphdr) + net_header_len(sk);
    ps->probe_floor = tcp_mtu_for_mss(sk, tn->tcp_base_mss);
    ps->probe_mtu = 0;
    if (ps->probe_enabled) ps->probe_time = (u32)jiffies;
}

// 1 when a probe left, 0 when none is due, -1 when one must wait for room.
extern "C" int tcp_mtu_probe(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    conn_sock* icsk = conn_sk(sk);
    tcp_mtu_probe_state* ps = &icsk->mtu_probe_state;
    netns_tcp* tn = net_tcp(sock_net(sk));
    if (!ps->probe_enabled || ps->probe_mtu || icsk->ca_state != TCP_CA_OPEN || tp->cong_window < 11 ||
        tp->sack_block_count || tp->rx_opt.dsack_pending)
        return 0;
    int size = tcp_mss_for_mtu(sk, (int)(ps->probe_floor + ps->probe_ceiling) / 2);
    u32 needed = (u32)size + (tp->reorder_degree + 1) * tp->mss_cache;
    if (size > tcp_mss_for_mtu(sk, (int)ps->probe_ceiling) ||
        ps->probe_ceiling - ps->probe_floor < (u32)tn->tcp_probe_threshold) {
        // The search has ended; it starts over after the probe interval.
        if ((u32)jiffies - ps->probe_time >= tn->tcp_probe_interval * HZ) search_restart(sk);
        return 0;
    }
    if (size <= 0 || tp->write_end_seq - tp->send_next < needed || tp->send_wnd < needed) return 0;
    if (after(tp->send_next + needed, tcp_wnd_end(tp))) return -1;
    u32 in_flight = tcp_in_flight(tp);
    if (in_flight + 2 > tp->cong_window) return in_flight ? -1 : 0;
    skbuff* head = skb_peek(&sk->sk_write_queue);
    if (!head || TCP_SKB_CB(head)->seg_start != tp->send_next || TCP_SKB_CB(head)->end_of_record) return 0;
    skbuff* probe = skb_alloc(MAX_TCP_HEADER + size, GFP_ATOMIC | __GFP_NOWARN);
    if (!probe) return 0;
    skb_reserve_head(probe, MAX_TCP_HEADER);
    tcp_skb_cb* cb = TCP_SKB_CB(probe);
    memset(cb, 0, sizeof(*cb));
    cb->seg_start = tp->send_next;
    cb->seg_end = tp->send_next + (u32)size;
    cb->seg_flags = TCPHDR_ACK;
    probe->sk = sk;
    skb_queue_head(&sk->sk_write_queue, probe);
    tcp_mem_force_charge(sk, (int)probe->true_size);
    tcp_wqueue_charge(sk, probe);
    if (!probe_fill(sk, probe, (u32)size)) {
        // Left as ordinary data: what it holds is sent like any buffer.
        cb->seg_end = cb->seg_start + probe->len;
        return 0;
    }
    if (tcp_send_buffer(sk, probe, true, GFP_ATOMIC)) return 0;
    tp->cong_window--;
    tcp_event_new_data_sent(sk, probe);
    ps->probe_mtu = (u32)tcp_mtu_for_mss(sk, size);
    tp->mtu_probe_start = cb->seg_start;
    tp->mtu_probe_end = cb->seg_end;
    return 1;
}

extern "C" void tcp_mtu_probe_acked(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    tcp_mtu_probe_state* ps = &conn_sk(sk)->mtu_probe_state;
    tp->saved_ssthresh = tcp_current_ssthresh(tp);
    u32 cwnd = (u32)((u64)tp->cong_window * (u32)tcp_mtu_for_mss(sk, (int)tp->mss_cache) / ps->probe_mtu);
    tp->cong_window = cwnd ? cwnd : 1;
    tp->cong_window_counter = 0;
    tp->last_send_stamp = tcp_clock_ms();
    tp->slow_start_thresh = tcp_current_ssthresh(tp);
    ps->probe_floor = ps->probe_mtu;
    ps->probe_mtu = 0;
    tcp_sync_mss(sk, conn_sk(sk)->path_mtu_cookie);
    NET_INC_STATS(sock_net(sk), NET_MIB_TCPMTUPSUCCESS);
}

extern "C" void tcp_mtu_probe_lost(struct sock* sk) {
    tcp_mtu_probe_state* ps = &conn_sk(sk)->mtu_probe_state;
    ps->probe_ceiling = ps->probe_mtu - 1;
    ps->probe_mtu = 0;
    NET_INC_STATS(sock_net(sk), NET_MIB_TCPMTUPFAIL);
    tcp_mtu_shrink_retransmit(sk);
}

extern "C" void tcp_mtu_probe_fallback(struct sock* sk) {
    tcp_mtu_probe_state* ps = &conn_sk(sk)->mtu_probe_state;
    netns_tcp* tn = net_tcp(sock_net(sk));
    if (!tn->tcp_mtu_probing) return;
    if (!ps->probe_enabled) {
        ps->probe_enabled = 1;
        ps->probe_time = (u32)jiffies;
    } else {
        // Repeated time-outs: the floor itself may not pass.
        int mss = tcp_mss_for_mtu(sk, (int)ps->probe_floor) / 2;
        if (mss > tn->tcp_base_mss) mss = tn->tcp_base_mss;
        int least = tn->tcp_mtu_probe_floor > tn->tcp_min_snd_mss ? tn->tcp_mtu_probe_floor : tn->tcp_min_snd_mss;
        if (mss < least) mss = least;
        ps->probe_floor = (u32)tcp_mtu_for_mss(sk, mss);
    }
    tcp_sync_mss(sk, conn_sk(sk)->path_mtu_cookie);
}
