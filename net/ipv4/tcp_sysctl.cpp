// TCP's settings under "net/ipv4", per namespace: the congestion-control
// choice and lists, and the integer settings kept in the namespace's TCP
// record.
#include <orvex/errno.h>
#include <orvex/net_sysctl.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/sysctl.h>
#include <orvex/tcp_fastopen.h>
#include <orvex/tcp_proto.h>

namespace {

// Only the first kNetEntries entries of a registered table keep a namespace in extra2. In the
// others extra2 is an upper limit or null, so a handler that calls this must sit in that leading
// group.
net* table_net(const ctl_table* t) { return (net*)t->extra2; }

// A text value of up to size bytes in a buffer of its own (-ENOMEM when
// none can be had), shown or taken by the string handler.
template <class Show, class Take>
int text_handler(const ctl_table* t, int write, void* buffer, size_t* lenp, s64* ppos, size_t size, Show show,
                 Take take) {
    // The buffer belongs to this call alone, so two readers of the same entry don't share text. It
    // starts zeroed, and on a write show is skipped, so take sees only what the string handler
    // stored.
    char* val = (char*)kzalloc(size, GFP_KERNEL);
    if (!val) return -ENOMEM;
    if (!write) show(val, size);
    // The registered entry is shared by its users, so data and maxlen are changed in a copy on the
    // stack.
    ctl_table tmp = *t;
    tmp.data = val;
    tmp.maxlen = (int)size;
    int ret = proc_dostring(&tmp, write, buffer, lenp, ppos);
    // take runs only after a write that the string handler accepted, and its result becomes the
    // caller's. The buffer is freed right after, so take must not keep the pointer.
    if (write && ret == 0) ret = take(val);
    kfree(val);
    return ret;
}

// Size of the text buffer for both congestion-control lists. The handlers pass it on to the list
// functions as their limit.
constexpr size_t kListBytes = 2048;

// Reads and writes the default of the namespace in extra2, not a global one, which is why this
// entry stays writable in every namespace.
int tcp_default_cc_handler(const ctl_table* t, int write, void* buffer, size_t* lenp, s64* ppos) {
    net* ns = table_net(t);
    return text_handler(t, write, buffer, lenp, ppos, TCP_CC_NAME_MAX, [&](char* v, size_t) { tcp_cc_get_net_default(ns, v); },
                        [&](char* v) { return tcp_cc_set_net_default(ns, v); });
}

// The entry's mode is 0444 already; a write that still got here would end in -EPERM once its text
// was taken.
int tcp_available_cc_handler(const ctl_table* t, int write, void* buffer, size_t* lenp, s64* ppos) {
    return text_handler(t, write, buffer, lenp, ppos, kListBytes, [](char* v, size_t n) { tcp_cc_list_available(v, n); },
                        [](char*) { return -EPERM; });
}

// Neither list function takes a namespace, so a write here goes beyond the namespace it came
// through. That is why tcp_sysctl_net_add drops the write bits of this entry outside init_net.
int tcp_allowed_cc_handler(const ctl_table* t, int write, void* buffer, size_t* lenp, s64* ppos) {
    return text_handler(t, write, buffer, lenp, ppos, kListBytes, [](char* v, size_t n) { tcp_cc_list_allowed(v, n); },
                        [](char* v) { return tcp_cc_set_allowed(v); });
}

// The fast-open keys as text (mode 0600: they are the server's secret).
int tfo_key_handler(const ctl_table* t, int write, void* buffer, size_t* lenp, s64* ppos) {
    // The stack buffer's own size replaces the table's 74 as maxlen below.
    char val[80];
    // A write starts from an empty string, so the parser cannot read leftover stack bytes if the
    // string handler stores nothing.
    if (write)
        val[0] = 0;
    else
        tcp_fastopen_keys_show(table_net(t), val, sizeof(val));
    ctl_table tmp = *t;
    tmp.data = val;
    tmp.maxlen = sizeof(val);
    int ret = proc_dostring(&tmp, write, buffer, lenp, ppos);
    if (write && ret == 0) ret = tcp_fastopen_keys_parse(table_net(t), val);
    // Runs after reads, writes and failures alike, so there must be no return above it. A plain
    // memset of a local about to go out of scope could be optimized away, leaving the keys on the
    // stack.
    memzero_explicit(val, sizeof(val));
    return ret;
}

// The size of the namespace's established table, negated when the
// namespace shares the first namespace's table.
int tcp_ehash_entries_handler(const ctl_table* t, int write, void* buffer, size_t* lenp, s64* ppos) {
    net* ns = table_net(t);
    conn_hash_tables* h = net_tcp(ns)->hashinfo;
    // The mask is one less than the number of buckets: a mask of 65535 gives 65536, shown as
    // -65536 when the table is shared.
    int entries = (int)(h->ehash_mask + 1);
    // The first namespace is excluded by name, as its table would otherwise compare equal to
    // itself and be negated.
    if (ns != &init_net && h == net_tcp(&init_net)->hashinfo) entries = -entries;
    ctl_table tmp = *t;
    tmp.data = &entries;
    tmp.maxlen = sizeof(entries);
    return proc_dointvec(&tmp, write, buffer, lenp, ppos);
}

// A new black-hole time-out starts the detector afresh.
int tfo_blackhole_timeout_handler(const ctl_table* t, int write, void* buffer, size_t* lenp, s64* ppos) {
    // By now data is a real address inside a netns_tcp, since tcp_sysctl_net_add has added the
    // base to the offset.
    int* field = (int*)t->data;
    // proc_dointvec stores straight into the field, so the old value must be saved before the call
    // to be able to undo a refused one.
    int old = *field;
    int ret = proc_dointvec(t, write, buffer, lenp, ppos);
    if (write && ret == 0) {
        // The sign is checked after the store. With 60 in place, writing -5 puts 60 back, returns
        // -EINVAL and leaves the detector's count alone.
        if (*field < 0) {
            *field = old;
            return -EINVAL;
        }
        // This entry has no namespace in extra2, so the record is found by stepping back from the
        // field to its start. The handler therefore works for this one field only.
        netns_tcp* tn = (netns_tcp*)((char*)field - offsetof(netns_tcp, tcp_fastopen_blackhole_timeout));
        atomic_set(&tn->tfo_active_disable_times, 0);
    }
    return ret;
}

// Entries refer to their limits by address, so each limit needs a variable that outlives the
// tables. All namespaces' copies point at these same variables, so changing one would move the
// limit everywhere.
int zero = 0, one = 1, two = 2, three = 3, four = 4, five = 5, u8_max = 255, thirty_one = 31, minus_31 = -31,
    one27 = 127, mss_min = 48, mss_max = 65535, thousand = 1000, rto_max_hi = 120000, day_secs = 86400,
    plb_thresh_max = 256, int_max = 0x7fffffff;
// Limits for the unsigned handler, kept apart from the int ones above.
unsigned tw_delay_min = 1, tw_delay_max = 60000, probe_interval_max = 4294967, child_ehash_max = 16777216;

// offsetof also takes a nested member, as tw.sysctl_max_tw_buckets needs.
#define OFF(field) (void*)offsetof(netns_tcp, field)
// One int without limits: the handler named decides how text becomes the stored value. With
// proc_dointvec_jiffies the file shows seconds while the field holds jiffies.
#define I(name, field, handler) {name, OFF(field), sizeof(int), 0644, handler, nullptr, nullptr, nullptr}
// lo and hi must be variables, not literals, because their addresses are taken. For tcp_ecn they
// are zero and five, so 0 to 5 is accepted.
#define B(name, field, lo, hi) {name, OFF(field), sizeof(int), 0644, proc_dointvec_minmax, (void*)&lo, (void*)&hi, nullptr}
#define LO(name, field, lo) {name, OFF(field), sizeof(int), 0644, proc_dointvec_minmax, (void*)&lo, nullptr, nullptr}
// The field is still a full int in the record; only its range is that of a byte, 0 to 255.
#define U8(name, field) B(name, field, zero, u8_max)
// The field must be unsigned. The int zero can serve as a lower limit here because its bits read
// the same either way.
#define UB(name, field, lo, hi) {name, OFF(field), sizeof(unsigned), 0644, proc_douintvec_minmax, (void*)&lo, (void*)&hi, nullptr}
#define UL(name, field) {name, OFF(field), sizeof(unsigned long), 0644, proc_doulongvec_minmax, nullptr, nullptr, nullptr}
// Three ints in a row, each at least 1, with no upper limit. The field must be an array of three.
#define V(name, field) {name, OFF(field), 3 * sizeof(int), 0644, proc_dointvec_minmax, (void*)&one, nullptr, nullptr}
// Data fields hold offsets into the namespace's TCP record until copied;
// the first entries find their namespace in extra2 instead.
const ctl_table tcp_netns_table[] = {
    {"tcp_congestion_control", nullptr, TCP_CC_NAME_MAX, 0644, tcp_default_cc_handler, nullptr, nullptr, nullptr},
    {"tcp_available_congestion_control", nullptr, kListBytes, 0444, tcp_available_cc_handler, nullptr, nullptr, nullptr},
    {"tcp_allowed_congestion_control", nullptr, kListBytes, 0644, tcp_allowed_cc_handler, nullptr, nullptr, nullptr},
    {"tcp_fastopen_key", nullptr, 74, 0600, tfo_key_handler, nullptr, nullptr, nullptr},
    {"tcp_ehash_entries", nullptr, sizeof(int), 0444, tcp_ehash_entries_handler, nullptr, nullptr, nullptr},
    I("tcp_max_tw_buckets", tw.sysctl_max_tw_buckets, proc_dointvec),
    B("tcp_ecn", tcp_ecn, zero, five),
    B("tcp_ecn_option", tcp_ecn_option, zero, three),
    B("tcp_ecn_option_beacon", tcp_ecn_option_beacon, zero, three),
    B("tcp_ecn_fallback", tcp_ecn_fallback, zero, one),
    I("ip_local_port_step_width", ip_local_port_step_width, proc_douintvec),
    B("ip_autobind_reuse", ip_autobind_reuse, zero, one),
    U8("tcp_fwmark_accept", tcp_fwmark_accept),
    U8("tcp_mtu_probing", tcp_mtu_probing),
    I("tcp_base_mss", tcp_base_mss, proc_dointvec),
    B("tcp_min_snd_mss", tcp_min_snd_mss, mss_min, mss_max),
    B("tcp_mtu_probe_floor", tcp_mtu_probe_floor, mss_min, mss_max),
    I("tcp_probe_threshold", tcp_probe_threshold, proc_dointvec),
    UB("tcp_probe_interval", tcp_probe_interval, zero, probe_interval_max),
    I("tcp_keepalive_time", tcp_keepalive_time, proc_dointvec_jiffies),
    U8("tcp_keepalive_probes", tcp_keepalive_probes),
    I("tcp_keepalive_intvl", tcp_keepalive_intvl, proc_dointvec_jiffies),
    B("tcp_syn_retries", tcp_syn_retries, one, one27),
    U8("tcp_synack_retries", tcp_synack_retries),
    {"tcp_migrate_req", OFF(tcp_migrate_req), sizeof(int), 0644, proc_dointvec_minmax, SYSCTL_ZERO, SYSCTL_ONE, nullptr},
    // The upper bound is the namespace's own tcp_max_reordering (set when copied).
    LO("tcp_reordering", tcp_reordering, one),
    U8("tcp_retries1", tcp_retries1),
    U8("tcp_retries2", tcp_retries2),
    U8("tcp_orphan_retries", tcp_orphan_retries),
    I("tcp_fin_timeout", tcp_fin_timeout, proc_dointvec_jiffies),
    I("tcp_notsent_lowat", tcp_notsent_lowat, proc_douintvec),
    B("tcp_tw_reuse", tcp_tw_reuse, zero, two),
    UB("tcp_tw_reuse_delay", tcp_tw_reuse_delay, tw_delay_min, tw_delay_max),
    I("tcp_max_syn_backlog", tcp_max_syn_backlog, proc_dointvec),
    I("tcp_fastopen", tcp_fastopen, proc_dointvec),
    I("tcp_fastopen_blackhole_timeout_sec", tcp_fastopen_blackhole_timeout, tfo_blackhole_timeout_handler),
    U8("tcp_sack", tcp_sack),
    U8("tcp_window_scaling", tcp_window_scaling),
    U8("tcp_timestamps", tcp_timestamps),
    B("tcp_early_retrans", tcp_early_retrans, zero, four),
    U8("tcp_recovery", tcp_recovery),
    U8("tcp_thin_linear_timeouts", tcp_thin_linear_timeouts),
    U8("tcp_slow_start_after_idle", tcp_slow_start_after_idle),
    U8("tcp_retrans_collapse", tcp_retrans_collapse),
    U8("tcp_stdurg", tcp_stdurg),
    U8("tcp_rfc1337", tcp_rfc1337),
    U8("tcp_abort_on_overflow", tcp_abort_on_overflow),
    U8("tcp_fack", tcp_fack),
    LO("tcp_max_reordering", tcp_max_reordering, one),
    U8("tcp_dsack", tcp_dsack),
    B("tcp_app_win", tcp_app_win, zero, thirty_one),
    B("tcp_adv_win_scale", tcp_adv_win_scale, minus_31, thirty_one),
    U8("tcp_frto", tcp_frto),
    U8("tcp_no_metrics_save", tcp_no_metrics_save),
    B("tcp_no_ssthresh_metrics_save", tcp_no_ssthresh_metrics_save, zero, one),
    U8("tcp_moderate_rcvbuf", tcp_moderate_rcvbuf),
    B("tcp_rcvbuf_low_rtt", tcp_rcvbuf_low_rtt, zero, int_max),
    U8("tcp_tso_win_divisor", tcp_tso_win_divisor),
    U8("tcp_workaround_signed_windows", tcp_workaround_signed_windows),
    I("tcp_limit_output_bytes", tcp_limit_output_bytes, proc_dointvec),
    I("tcp_challenge_ack_limit", tcp_challenge_ack_limit, proc_dointvec),
    B("tcp_min_tso_segs", tcp_min_tso_segs, one, u8_max),
    U8("tcp_tso_rtt_log", tcp_tso_rtt_log),
    B("tcp_min_rtt_wlen", tcp_min_rtt_wlen, zero, day_secs),
    B("tcp_autocorking", tcp_autocorking, zero, one),
    I("tcp_invalid_ratelimit", tcp_invalid_ratelimit, proc_dointvec_msecs),
    B("tcp_pacing_ss_ratio", tcp_pacing_ss_ratio, zero, thousand),
    B("tcp_pacing_ca_ratio", tcp_pacing_ca_ratio, zero, thousand),
    V("tcp_wmem", tcp_wmem),
    V("tcp_rmem", tcp_rmem),
    UL("tcp_comp_sack_delay_ns", tcp_comp_sack_delay_ns),
    B("tcp_comp_sack_rtt_percent", tcp_comp_sack_rtt_percent, one, thousand),
    UL("tcp_comp_sack_slack_ns", tcp_comp_sack_slack_ns),
    U8("tcp_comp_sack_nr", tcp_comp_sack_nr),
    B("tcp_backlog_ack_defer", tcp_backlog_ack_defer, zero, one),
    B("tcp_reflect_tos", tcp_reflect_tos, zero, one),
    UB("tcp_child_ehash_entries", tcp_child_ehash_entries, zero, child_ehash_max),
    B("tcp_plb_enabled", tcp_plb_enabled, zero, one),
    B("tcp_plb_idle_rehash_rounds", tcp_plb_idle_rehash_rounds, zero, thirty_one),
    B("tcp_plb_rehash_rounds", tcp_plb_rehash_rounds, zero, thirty_one),
    U8("tcp_plb_suspend_rto_sec", tcp_plb_suspend_rto_sec),
    B("tcp_plb_cong_thresh", tcp_plb_cong_thresh, zero, plb_thresh_max),
    B("tcp_syn_linear_timeouts", tcp_syn_linear_timeouts, zero, one27),
    B("tcp_shrink_window", tcp_shrink_window, zero, one),
    B("tcp_pingpong_thresh", tcp_pingpong_thresh, one, u8_max),
    LO("tcp_rto_min_us", tcp_rto_min_us, one),
    B("tcp_rto_max_ms", tcp_rto_max_ms, thousand, rto_max_hi),
};
#undef OFF
#undef I
#undef B
#undef LO
#undef U8
#undef UB
#undef UL
#undef V
// The table has no closing empty entry, so this count is what bounds both the loop and the
// registration.
constexpr unsigned kEntries = sizeof(tcp_netns_table) / sizeof(tcp_netns_table[0]);
// Must equal the number of leading entries with null data. Were it 4, tcp_ehash_entries would get
// the record's start as data and no namespace, and its handler would follow a null pointer.
constexpr unsigned kNetEntries = 5;  // the handlers above that find their namespace in extra2

} // namespace

// Needs the namespace's TCP record to exist already. Returns 0, or -ENOMEM with nothing left
// allocated and the record's two sysctl fields not pointing at the freed table.
extern "C" int tcp_sysctl_net_add(net* ns) {
    netns_tcp* tn = net_tcp(ns);
    // Each namespace needs its own copy because data, extra2 and mode differ between them; the
    // constant table remains the template.
    ctl_table* t = (ctl_table*)kmemdup(tcp_netns_table, sizeof(tcp_netns_table), GFP_KERNEL);
    if (!t) return -ENOMEM;
    for (unsigned i = 0; i < kEntries; i++) {
        // For the two lists, dropping the write bits turns 0644 into 0444 and leaves an entry that
        // was 0444 as it is.
        if (i < kNetEntries) {
            t[i].extra2 = ns;
            // Other namespaces read the congestion-control lists only.
            if (ns != &init_net && t[i].handler != tcp_default_cc_handler && t[i].handler != tfo_key_handler)
                t[i].mode &= ~0222;
        } else {
            // Offset plus base gives the field's address: an offset of 40 becomes 40 bytes into
            // tn. This must happen once per copy, as a second pass would add the base again.
            t[i].data = (char*)tn + (unsigned long)t[i].data;
        }
        // The limit is a pointer to the live setting, so a new tcp_max_reordering applies to the
        // next write of tcp_reordering without registering again.
        if (!strcmp(t[i].procname, "tcp_reordering")) t[i].extra2 = &tn->tcp_max_reordering;
    }
    tn->sysctl_hdr = net_sysctl_register(ns, "net/ipv4", t, kEntries);
    if (!tn->sysctl_hdr) {
        kfree(t);
        return -ENOMEM;
    }
    // Kept because the registered entries live in this memory: it has to last until
    // tcp_sysctl_net_remove has unregistered them.
    tn->sysctl_tbl = t;
    return 0;
}

extern "C" void tcp_sysctl_net_remove(net* ns) {
    netns_tcp* tn = net_tcp(ns);
    // Covers a namespace whose record is missing, whose registration failed or which was already
    // removed, so a repeated call does nothing.
    if (!tn || !tn->sysctl_hdr) return;
    // Must come before the kfree, since the registration still refers to the table's entries until
    // then.
    unregister_sysctl_table(tn->sysctl_hdr);
    kfree(tn->sysctl_tbl);
    // Clearing the header is what makes the check at the top stop a second removal from freeing
    // the table twice.
    tn->sysctl_hdr = nullptr;
    tn->sysctl_tbl = nullptr;
}
