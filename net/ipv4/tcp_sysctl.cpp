// TCP's settings under "net/ipv4", per namespace: the congestion-control
// choice and lists, and the integer settings kept in the namespace's TCP
// record.
#include <orvex/errno.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/sysctl.h>
#include <orvex/tcp_fastopen.h>
#include <orvex/tcp_proto.h>

namespace {

net* table_net(const ctl_table* t) { return (net*)t->extra2; }

int cc_default_handler(const ctl_table* t, int write, void* buffer, size_t* lenp, s64* ppos) {
    char val[TCP_CC_NAME_MAX];
    tcp_cc_get_net_default(table_net(t), val);
    ctl_table tmp = *t;
    tmp.data = val;
    tmp.maxlen = TCP_CC_NAME_MAX;
    int ret = proc_dostring(&tmp, write, buffer, lenp, ppos);
    if (write && ret == 0) ret = tcp_cc_set_net_default(table_net(t), val);
    return ret;
}

int cc_available_handler(const ctl_table* t, int write, void* buffer, size_t* lenp, s64* ppos) {
    char val[256];
    tcp_cc_list_available(val, sizeof(val));
    ctl_table tmp = *t;
    tmp.data = val;
    tmp.maxlen = sizeof(val);
    return proc_dostring(&tmp, write, buffer, lenp, ppos);
}

int cc_allowed_handler(const ctl_table* t, int write, void* buffer, size_t* lenp, s64* ppos) {
    char val[256];
    if (!write) tcp_cc_list_allowed(val, sizeof(val));
    else val[0] = 0;
    ctl_table tmp = *t;
    tmp.data = val;
    tmp.maxlen = sizeof(val);
    int ret = proc_dostring(&tmp, write, buffer, lenp, ppos);
    if (write && ret == 0) ret = tcp_cc_set_allowed(val);
    return ret;
}

// The fast-open keys as text (mode 0600: they are the server's secret).
int tfo_key_handler(const ctl_table* t, int write, void* buffer, size_t* lenp, s64* ppos) {
    char val[80];
    if (write)
        val[0] = 0;
    else
        tcp_fastopen_keys_show(table_net(t), val, sizeof(val));
    ctl_table tmp = *t;
    tmp.data = val;
    tmp.maxlen = sizeof(val);
    int ret = proc_dostring(&tmp, write, buffer, lenp, ppos);
    if (write && ret == 0) ret = tcp_fastopen_keys_parse(table_net(t), val);
    memzero_explicit(val, sizeof(val));
    return ret;
}

// A new black-hole time-out starts the detector afresh.
int tfo_blackhole_timeout_handler(const ctl_table* t, int write, void* buffer, size_t* lenp, s64* ppos) {
    int* field = (int*)t->data;
    int old = *field;
    int ret = proc_dointvec(t, write, buffer, lenp, ppos);
    if (write && ret == 0) {
        if (*field < 0) {
            *field = old;
            return -EINVAL;
        }
        netns_tcp* tn = (netns_tcp*)((char*)field - offsetof(netns_tcp, tcp_fastopen_blackhole_timeout));
        atomic_set(&tn->tfo_active_disable_times, 0);
    }
    return ret;
}

#define I(name, field, handler) {name, (void*)offsetof(netns_tcp, field), sizeof(int), 0644, handler, nullptr, nullptr, nullptr}
#define V(name, field) {name, (void*)offsetof(netns_tcp, field), 3 * sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr}
// Data fields hold offsets into the namespace's TCP record until copied.
const ctl_table tcp_netns_table[] = {
    {"tcp_congestion_control", nullptr, TCP_CC_NAME_MAX, 0644, cc_default_handler, nullptr, nullptr, nullptr},
    {"tcp_available_congestion_control", nullptr, 256, 0444, cc_available_handler, nullptr, nullptr, nullptr},
    {"tcp_allowed_congestion_control", nullptr, 256, 0644, cc_allowed_handler, nullptr, nullptr, nullptr},
    {"tcp_fastopen_key", nullptr, 74, 0600, tfo_key_handler, nullptr, nullptr, nullptr},
    I("tcp_fastopen", tcp_fastopen, proc_dointvec),
    I("tcp_fastopen_blackhole_timeout_sec", tcp_fastopen_blackhole_timeout, tfo_blackhole_timeout_handler),
    I("tcp_syn_retries", tcp_syn_retries, proc_dointvec),
    I("tcp_synack_retries", tcp_synack_retries, proc_dointvec),
    I("tcp_retries1", tcp_retries1, proc_dointvec),
    I("tcp_retries2", tcp_retries2, proc_dointvec),
    I("tcp_orphan_retries", tcp_orphan_retries, proc_dointvec),
    I("tcp_fin_timeout", tcp_fin_timeout, proc_dointvec_jiffies),
    I("tcp_keepalive_time", tcp_keepalive_time, proc_dointvec_jiffies),
    I("tcp_keepalive_probes", tcp_keepalive_probes, proc_dointvec),
    I("tcp_keepalive_intvl", tcp_keepalive_intvl, proc_dointvec_jiffies),
    I("tcp_tw_reuse", tcp_tw_reuse, proc_dointvec),
    I("tcp_tw_reuse_delay", tcp_tw_reuse_delay, proc_dointvec),
    I("tcp_max_tw_buckets", tw.sysctl_max_tw_buckets, proc_dointvec),
    I("tcp_max_syn_backlog", tcp_max_syn_backlog, proc_dointvec),
    I("tcp_abort_on_overflow", tcp_abort_on_overflow, proc_dointvec),
    I("tcp_timestamps", tcp_timestamps, proc_dointvec),
    I("tcp_sack", tcp_sack, proc_dointvec),
    I("tcp_window_scaling", tcp_window_scaling, proc_dointvec),
    I("tcp_rfc1337", tcp_rfc1337, proc_dointvec),
    I("tcp_notsent_lowat", tcp_notsent_lowat, proc_douintvec),
    I("tcp_challenge_ack_limit", tcp_challenge_ack_limit, proc_dointvec),
    I("tcp_reordering", tcp_reordering, proc_dointvec),
    {"tcp_migrate_req", (void*)offsetof(netns_tcp, tcp_migrate_req), sizeof(int), 0644, proc_dointvec_minmax,
     SYSCTL_ZERO, SYSCTL_ONE, nullptr},
    I("tcp_max_reordering", tcp_max_reordering, proc_dointvec),
    I("tcp_dsack", tcp_dsack, proc_dointvec),
    I("tcp_recovery", tcp_recovery, proc_dointvec),
    I("tcp_early_retrans", tcp_early_retrans, proc_dointvec),
    I("tcp_frto", tcp_frto, proc_dointvec),
    I("tcp_retrans_collapse", tcp_retrans_collapse, proc_dointvec),
    I("tcp_no_metrics_save", tcp_no_metrics_save, proc_dointvec),
    I("tcp_no_ssthresh_metrics_save", tcp_no_ssthresh_metrics_save, proc_dointvec),
    I("tcp_min_snd_mss", tcp_min_snd_mss, proc_dointvec),
    I("tcp_rto_min_us", tcp_rto_min_us, proc_dointvec),
    I("tcp_rto_max_ms", tcp_rto_max_ms, proc_dointvec),
    V("tcp_wmem", tcp_wmem),
    V("tcp_rmem", tcp_rmem),
};
#undef I
#undef V
constexpr unsigned kEntries = sizeof(tcp_netns_table) / sizeof(tcp_netns_table[0]);
constexpr unsigned kNetEntries = 4;  // the handlers above that find their namespace in extra2

} // namespace

extern "C" int tcp_sysctl_net_add(net* ns) {
    netns_tcp* tn = net_tcp(ns);
    ctl_table* t = (ctl_table*)kmemdup(tcp_netns_table, sizeof(tcp_netns_table), GFP_KERNEL);
    if (!t) return -ENOMEM;
    for (unsigned i = 0; i < kEntries; i++) {
        if (i < kNetEntries)
            t[i].extra2 = ns;
        else
            t[i].data = (char*)tn + (unsigned long)t[i].data;
    }
    tn->sysctl_hdr = sysctl_register_in_set(&ns->ipv4.sysctls, "net/ipv4", t, kEntries);
    if (!tn->sysctl_hdr) {
        kfree(t);
        return -ENOMEM;
    }
    tn->sysctl_tbl = t;
    return 0;
}

extern "C" void tcp_sysctl_net_remove(net* ns) {
    netns_tcp* tn = net_tcp(ns);
    if (!tn || !tn->sysctl_hdr) return;
    unregister_sysctl_table(tn->sysctl_hdr);
    kfree(tn->sysctl_tbl);
    tn->sysctl_hdr = nullptr;
    tn->sysctl_tbl = nullptr;
}
