// The per-namespace IPv4 settings under "net/ipv4" that the datagram
// protocols, ICMP and the IP layer read, with the handlers of the port and
// group ranges, and the statistics files /proc/net/snmp and netstat.
#include <orvex/cred.h>
#include <orvex/net_sysctl.h>
#include <orvex/dst.h>
#include <orvex/icmp.h>
#include <orvex/inet_frag.h>
#include <orvex/inet_sock.h>
#include <orvex/inetpeer.h>
#include <orvex/init.h>
#include <orvex/net_namespace.h>
#include <orvex/printk.h>
#include <orvex/route.h>
#include <orvex/proc_fs.h>
#include <orvex/sched.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/snmp.h>
#include <orvex/string.h>
#include <orvex/sysctl.h>
#include <orvex/tcp.h>
#include <orvex/tcp_conn.h>
#include <orvex/tcp_proto.h>
#include <orvex/tcp_ulp.h>
#include <orvex/udp.h>
#include <orvex/inetdevice.h>
#include <orvex/user_namespace.h>

namespace {

// Exposes per-namespace IPv4 settings as sysctl files and prints the protocol counters as text
// under the namespace's proc directory. One template table holds addresses inside init_net; each
// namespace registers a copy whose addresses are shifted to its own struct, while handlers that
// need the whole namespace find it in extra1. Those handlers parse into a local value first and
// store it only after their own checks pass. The statistics files each yield a single record and
// take their namespace from the seq_file's private area. The initcall at the end registers the
// global entries first, then the two sets of per-namespace operations.
int u8_zero = 0, u8_one = 1, u8_255 = 255, port_min = 1, port_max = 65535;

// Together with ipv4_unpriv_port_handler this keeps ip_unprivileged_port_start <=
// ip_local_port_low <= ip_local_port_high. Parsing goes through a temporary table over range[], so
// a rejected write leaves the namespace's values as they were. range[] starts with the current
// values, which a read prints and which a write giving only one number leaves in place for the
// other.
int set_local_port_range(const ctl_table* t, int write, void* buffer, size_t* lenp, s64* ppos) {
    net* ns = (net*)t->extra1;
    int range[2] = {READ_ONCE(ns->inet.ip_local_port_low), READ_ONCE(ns->inet.ip_local_port_high)};
    ctl_table tmp = {t->procname, range, sizeof(range), t->mode, nullptr, &port_min, &port_max, nullptr};
    int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
    if (write && !ret) {
        // port_min and port_max bound each number on its own; the relation between the two and the
        // privileged limit have to be tested here. With the unprivileged start at 1024, "1000
        // 5000" fails because 1000 < 1024, and "5000 4000" fails because the end lies below the
        // start.
        if (range[1] < range[0] || range[0] < READ_ONCE(ns->inet.ip_unprivileged_port_start)) return -EINVAL;
        // Equal lowest bits mean equal parity: 32768 and 60999 differ and pass quietly, 32768 and
        // 61000 are both even and trigger the message. It is only advice, so the range is still
        // stored, and the flag limits the message to one per namespace.
        if ((range[0] & 1) == (range[1] & 1) && !ns->inet.port_parity_warned) {
            ns->inet.port_parity_warned = 1;
            pr_err("ip_local_port_range: prefer different parity for start/end values.\n");
        }
        WRITE_ONCE(ns->inet.ip_local_port_low, range[0]);
        WRITE_ONCE(ns->inet.ip_local_port_high, range[1]);
    }
    return ret;
}

// Group ids are stored as numbers of the namespace's owning user namespace but shown and parsed as
// numbers of the caller's. Each read or write therefore goes through kgid_t, and the same stored
// range can look different to callers in different user namespaces.
int ping_group_range_handler(const ctl_table* t, int write, void* buffer, size_t* lenp, s64* ppos) {
    net* ns = (net*)t->extra1;
    user_namespace* uns = current_user_ns();
    // The bounds are unsigned long because proc_doulongvec_minmax compares values of that type.
    // The upper one is 2^32 - 2, which keeps out 4294967295, the value (gid_t)-1 that stands for
    // no valid group.
    static unsigned long lo_max = 0, hi_max = 4294967294ul;
    unsigned long range[2];
    range[0] = from_kgid_munged(uns, make_kgid(ns->owner_ns, READ_ONCE(ns->inet.ping_group_low)));
    range[1] = from_kgid_munged(uns, make_kgid(ns->owner_ns, READ_ONCE(ns->inet.ping_group_high)));
    ctl_table tmp = {t->procname, range, sizeof(range), t->mode, nullptr, &lo_max, &hi_max, nullptr};
    int ret = proc_doulongvec_minmax(&tmp, write, buffer, lenp, ppos);
    if (write && !ret) {
        kgid_t low = make_kgid(uns, (u32)range[0]);
        kgid_t high = make_kgid(uns, (u32)range[1]);
        // A number the caller's user namespace does not map has no kgid, so the write fails here
        // before anything is stored.
        if (!gid_valid(low) || !gid_valid(high)) return -EINVAL;
        u32 l = from_kgid_munged(ns->owner_ns, low), h = from_kgid_munged(ns->owner_ns, high);
        // A reversed range is accepted, unlike in the port range handler, and is stored as the
        // fixed empty range 1..0 that no group can fall into. Writing "200 100" thus succeeds and
        // leaves low 1, high 0. The second test covers ids whose order turns round when they are
        // mapped into the owner's numbering.
        if (range[1] < range[0] || h < l) {
            l = 1;
            h = 0;
        }
        WRITE_ONCE(ns->inet.ping_group_low, l);
        WRITE_ONCE(ns->inet.ping_group_high, h);
    }
    return ret;
}

// The other half of the port rule: the unprivileged start may not rise above the low end of the
// local port range. With that low end at 32768, writing 40000 returns -EINVAL until
// ip_local_port_range has been moved up to start at 40000 or more. Zero is allowed and leaves no
// port below the limit.
int ipv4_unpriv_port_handler(const ctl_table* t, int write, void* buffer, size_t* lenp, s64* ppos) {
    net* ns = (net*)t->extra1;
    int v = READ_ONCE(ns->inet.ip_unprivileged_port_start);
    static int lo = 0, hi = 65535;
    ctl_table tmp = {t->procname, &v, sizeof(v), t->mode, nullptr, &lo, &hi, nullptr};
    int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
    if (write && !ret) {
        if (v > READ_ONCE(ns->inet.ip_local_port_low)) return -EINVAL;
        WRITE_ONCE(ns->inet.ip_unprivileged_port_start, v);
    }
    return ret;
}

// Forwarding priorities changed: the namespace's listeners hear of it.
int ip_fwd_update_priority_handler(const ctl_table* t, int write, void* buffer, size_t* lenp, s64* ppos) {
    // The u8 handler has already stored the new value through t->data when it returns, so
    // listeners notified below see the updated setting. A successful write notifies them even if
    // the value did not change.
    int ret = sysctl_handle_u8_minmax(t, write, buffer, lenp, ppos);
    if (write && !ret) {
        // extra1 and extra2 hold this entry's bounds, so the namespace cannot be passed there as
        // in the other handlers. It is recovered from the data address instead, which works
        // because ipv4_sysctl_net_init has moved that address into the namespace's own struct.
        net* ns = (net*)((char*)t->data - offsetof(net, inet.ip_forward_update_priority));
        netevent_notify(NETEVENT_IPV4_FWD_UPDATE_PRIORITY_UPDATE, ns);
    }
    return ret;
}

// The size of the namespace's UDP table, negated when the namespace uses
// the first namespace's.
int udp_hash_entries_handler(const ctl_table* t, int write, void* buffer, size_t* lenp, s64* ppos) {
    net* ns = (net*)t->extra1;
    const udp_sock_table* table = ns->inet.udp_table ? ns->inet.udp_table : &udp_table;
    // The mask is one less than the table size: a mask of 4095 gives 4096 entries. A namespace
    // that shares the first namespace's table reports -4096 for it, while init_net itself reports
    // 4096.
    int entries = (int)(table->mask + 1);
    if (ns != &init_net && table == &udp_table) entries = -entries;
    // The number is computed for each call and lives on the stack, so nothing written through this
    // table could reach the hash table. The file's mode is also cut to read-only at registration.
    ctl_table tmp = {t->procname, &entries, sizeof(entries), t->mode, nullptr, nullptr, nullptr, nullptr};
    return proc_dointvec(&tmp, write, buffer, lenp, ppos);
}

// Further upper bounds for the table below. All these bounds are ints even where the setting is a
// u8, so the same variable can serve both the u8 and the int entries.
int u8_two = 2, udp_child_max = 65536;

// The address is always given within init_net and serves as an offset for the per-namespace
// copies. A field passed here must therefore be a member of struct net reached without following a
// pointer; a separate global would be shifted to a meaningless address.
#define ENTRY_U8(name, field, lo, hi) \
    {name, (void*)&init_net.inet.field, sizeof(u8), 0644, sysctl_handle_u8_minmax, (void*)&lo, (void*)&hi, nullptr}
#define ENTRY_INT(name, field) {name, (void*)&init_net.inet.field, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr}
// Only a lower bound is set; the null extra2 leaves the upper end to the range of int.
#define ENTRY_INT_MIN(name, field, lo) \
    {name, (void*)&init_net.inet.field, sizeof(int), 0644, proc_dointvec_minmax, (void*)&lo, nullptr, nullptr}
// The null data pointer is the mark that makes ipv4_sysctl_net_init put the namespace in extra1.
// Such a handler must supply its own data and length, since both are empty here, and cannot use
// extra1 for a bound.
#define ENTRY_H(name, handler) {name, nullptr, 0, 0644, handler, nullptr, nullptr, nullptr}

// This template is never registered itself; even init_net gets a copy. For ip_local_reserved_ports
// the data is the address of the bitmap pointer, not of the bitmap, and the length 65536 counts
// bits, one for each port number.
const ctl_table ipv4_net_table[] = {
    ENTRY_U8("icmp_echo_ignore_all", icmp.echo_ignore_all, u8_zero, u8_one),
    ENTRY_U8("icmp_echo_enable_probe", icmp.echo_enable_probe, u8_zero, u8_one),
    ENTRY_U8("icmp_echo_ignore_broadcasts", icmp.echo_ignore_broadcasts, u8_zero, u8_one),
    ENTRY_U8("icmp_ignore_bogus_error_responses", icmp.ignore_bogus_error_responses, u8_zero, u8_one),
    ENTRY_U8("icmp_errors_use_inbound_ifaddr", icmp.errors_use_inbound_ifaddr, u8_zero, u8_one),
    ENTRY_U8("icmp_errors_extension_mask", icmp.errors_extension_mask, u8_zero, u8_one),
    {"icmp_ratelimit", (void*)&init_net.inet.icmp.ratelimit, sizeof(int), 0644, proc_dointvec_msecs, nullptr, nullptr,
     nullptr},
    ENTRY_INT("icmp_ratemask", icmp.ratemask),
    ENTRY_INT_MIN("icmp_msgs_per_sec", icmp.msgs_per_sec, u8_zero),
    ENTRY_INT_MIN("icmp_msgs_burst", icmp.msgs_burst, u8_zero),
    ENTRY_H("ping_group_range", ping_group_range_handler),
    {"ip_default_ttl", (void*)&init_net.inet.ip_default_ttl, sizeof(int), 0644, proc_dointvec_minmax, (void*)&u8_one,
     (void*)&u8_255, nullptr},
    ENTRY_H("ip_local_port_range", set_local_port_range),
    ENTRY_U8("ip_no_pmtu_disc", ip_no_pmtu_disc, u8_zero, u8_255),
    ENTRY_U8("ip_forward_use_pmtu", ip_fwd_use_pmtu, u8_zero, u8_255),
    ENTRY_U8("ip_nonlocal_bind", ip_nonlocal_bind, u8_zero, u8_255),
    ENTRY_U8("fwmark_reflect", fwmark_reflect, u8_zero, u8_255),
    ENTRY_U8("ip_early_demux", ip_early_demux, u8_zero, u8_255),
    ENTRY_U8("udp_early_demux", udp_early_demux, u8_zero, u8_255),
    ENTRY_U8("tcp_early_demux", tcp_early_demux, u8_zero, u8_255),
    ENTRY_U8("ip_dynaddr", ip_dynaddr, u8_zero, u8_255),
    {"nexthop_compat_mode", (void*)&init_net.ipv4.nexthop_compat_mode, sizeof(u8), 0644, sysctl_handle_u8_minmax,
     (void*)&u8_zero, (void*)&u8_one, nullptr},
    {"fib_notify_on_flag_change", (void*)&init_net.ipv4.fib_notify_on_flag_change, sizeof(u8), 0644,
     sysctl_handle_u8_minmax, (void*)&u8_zero, (void*)&u8_two, nullptr},
    {"ip_local_reserved_ports", (void*)&init_net.inet.local_reserved_ports, 65536, 0644, sysctl_large_bitmap, nullptr,
     nullptr, nullptr},
    ENTRY_H("udp_hash_entries", udp_hash_entries_handler),
    {"udp_child_hash_entries", (void*)&init_net.inet.udp_child_hash_entries, sizeof(int), 0644, proc_dointvec_minmax,
     (void*)&u8_zero, (void*)&udp_child_max, nullptr},
    {"ip_forward_update_priority", (void*)&init_net.inet.ip_forward_update_priority, sizeof(u8), 0644,
     ip_fwd_update_priority_handler, (void*)&u8_zero, (void*)&u8_one, nullptr},
    ENTRY_H("ip_unprivileged_port_start", ipv4_unpriv_port_handler),
    ENTRY_INT_MIN("udp_rmem_min", sysctl_udp_rmem_min, u8_one),
    ENTRY_INT_MIN("udp_wmem_min", sysctl_udp_wmem_min, u8_one),
    ENTRY_U8("igmp_link_local_mcast_reports", igmp_link_local_mcast_reports, u8_zero, u8_255),
    ENTRY_INT("igmp_max_memberships", igmp_max_memberships),
    ENTRY_INT("igmp_max_msf", igmp_max_msf),
    ENTRY_INT_MIN("igmp_qrv", igmp_qrv, u8_one),
};
constexpr unsigned kEntries = sizeof(ipv4_net_table) / sizeof(ipv4_net_table[0]);

// Builds and registers one namespace's copy of the template. The copy belongs to the namespace
// from here on and is kept in sysctl_tbl so that ipv4_sysctl_net_exit can free it.
int ipv4_sysctl_net_init(net* ns) {
    ctl_table* t = (ctl_table*)kmemdup(ipv4_net_table, sizeof(ipv4_net_table), GFP_KERNEL);
    if (!t) return -ENOMEM;
    for (unsigned i = 0; i < kEntries; i++) {
        // Keeps the field's distance from the start of init_net and applies it to ns: a field 100
        // bytes into init_net becomes the one 100 bytes into ns. For init_net itself the address
        // comes out unchanged.
        if (t[i].data) t[i].data = (char*)ns + ((char*)t[i].data - (char*)&init_net);
        else t[i].extra1 = ns;
        // ENTRY_H gives every entry mode 0644, but the UDP table size is only a report, so its
        // write permission is removed here. The test is on the handler, so it does not depend on
        // the entry's position in the table.
        if (t[i].handler == udp_hash_entries_handler) t[i].mode = 0444;
    }
    sysctl_table_head* h = net_sysctl_register(ns, "net/ipv4", t, kEntries);
    if (!h) {
        kfree(t);
        return -ENOMEM;
    }
    ns->inet.sysctl_hdr = h;
    ns->inet.sysctl_tbl = t;
    // One bit for each of the 65536 ports makes 8192 bytes, matching the bit count given in the
    // template. Zeroed memory means no port is reserved at the start.
    ns->inet.local_reserved_ports = (unsigned long*)kzalloc(65536 / 8, GFP_KERNEL);
    if (!ns->inet.local_reserved_ports) {
        // The entries must leave the sysctl tree before their table is freed. The two pointers are
        // then cleared so that the namespace keeps no reference to the freed table.
        unregister_sysctl_table(h);
        kfree(t);
        ns->inet.sysctl_hdr = nullptr;
        ns->inet.sysctl_tbl = nullptr;
        return -ENOMEM;
    }
    return 0;
}

void ipv4_sysctl_net_exit(net* ns) {
    kfree(ns->inet.local_reserved_ports);
    ns->inet.local_reserved_ports = nullptr;
    if (ns->inet.sysctl_hdr) unregister_sysctl_table(ns->inet.sysctl_hdr);
    // The table comes after the unregistration because the registered entries live in this memory.
    kfree(ns->inet.sysctl_tbl);
}

// ---- the first namespace's own entries ----

int tcp_low_latency;
// The default of 524288 lies between the two bounds that follow it; all three are unsigned to suit
// proc_douintvec_minmax.
unsigned fib_sync_mem = 524288, fib_sync_mem_min = 65536, fib_sync_mem_max = 67108864;

// Builds the list of names afresh for each read. The table entry is copied to the stack and only
// the copy points at the buffer, so concurrent readers do not see each other's buffer and the
// shared entry keeps its null data.
int tcp_available_ulp_handler(const ctl_table* t, int write, void* buffer, size_t* lenp, s64* ppos) {
    constexpr size_t size = 2048;
    char* val = (char*)kzalloc(size, GFP_KERNEL);
    if (!val) return -ENOMEM;
    ulp_names_list(val, size);
    ctl_table tmp = *t;
    tmp.data = val;
    tmp.maxlen = (int)size;
    int ret = proc_dostring(&tmp, write, buffer, lenp, ppos);
    kfree(val);
    return ret;
}

// These settings are single globals, so their addresses are used as they are. The table is
// registered once, for init_net alone, and must not go through the address shift of
// ipv4_sysctl_net_init.
ctl_table ipv4_first_net_table[] = {
    {"tcp_max_orphans", &sysctl_tcp_max_orphans, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"inet_peer_threshold", &inet_peer_threshold, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"inet_peer_minttl", &inet_peer_minttl, sizeof(int), 0644, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {"inet_peer_maxttl", &inet_peer_maxttl, sizeof(int), 0644, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {"tcp_mem", sysctl_tcp_mem, sizeof(sysctl_tcp_mem), 0644, proc_doulongvec_minmax, nullptr, nullptr, nullptr},
    {"tcp_low_latency", &tcp_low_latency, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"tcp_available_ulp", nullptr, 2048, 0444, tcp_available_ulp_handler, nullptr, nullptr, nullptr},
    {"udp_mem", sysctl_udp_mem, sizeof(sysctl_udp_mem), 0644, proc_doulongvec_minmax, nullptr, nullptr, nullptr},
    {"fib_sync_mem", &fib_sync_mem, sizeof(unsigned), 0644, proc_douintvec_minmax, &fib_sync_mem_min,
     &fib_sync_mem_max, nullptr},
};

pernet_operations ipv4_sysctl_ops = {.init = ipv4_sysctl_net_init, .exit = ipv4_sysctl_net_exit};

// ---- /proc/net/snmp ----

const char* const ip_names[] = {"InReceives", "InHdrErrors", "InAddrErrors", "ForwDatagrams", "InUnknownProtos",
                                "InDiscards", "InDelivers", "OutRequests", "OutDiscards", "OutNoRoutes",
                                "ReasmTimeout", "ReasmReqds", "ReasmOKs", "ReasmFails", "FragOKs", "FragFails",
                                "FragCreates", "OutTransmits"};
// Counter indexes in the order of ip_names: the second name, InHdrErrors, is counter 12. The two
// arrays are walked separately, so a name added to one needs its index at the same place in the
// other, or every later column is mislabelled.
const int ip_fields[] = {1, 12, 15, 11, 16, 18, 3, 8, 19, 20, 21, 22, 23, 24, 25, 26, 27, 9};
const char* const icmp_type_names[] = {"DestUnreachs", "TimeExcds", "ParmProbs", "SrcQuenchs", "Redirects", "Echos",
                                       "EchoReps", "Timestamps", "TimestampReps", "AddrMasks", "AddrMaskReps"};
// ICMP type numbers in the order of icmp_type_names, so Echos is type 8 and EchoReps type 0. The
// same list serves the In and the Out columns.
const int icmp_types[] = {3, 11, 12, 4, 5, 8, 0, 13, 14, 17, 18};
const char* const tcp_names[] = {"RtoAlgorithm", "RtoMin", "RtoMax", "MaxConn", "ActiveOpens", "PassiveOpens",
                                 "AttemptFails", "EstabResets", "CurrEstab", "InSegs", "OutSegs", "RetransSegs",
                                 "InErrs", "OutRsts", "InCsumErrors"};
const char* const udp_names[] = {"InDatagrams", "NoPorts", "InErrors", "OutDatagrams", "RcvbufErrors",
                                 "SndbufErrors", "InCsumErrors", "IgnoredMulti", "MemErrors"};

// Each protocol gets a line of names and then a line of values under the same prefix. Readers
// match them by position, so any change to a name list must be made in the value loop in the same
// order.
int snmp_seq_show(seq_file* m, void*) {
    net* ns = *(net**)m->sf_private;
    ipv4_mib_blocks* b = ns->inet.mib;
    seq_puts(m, "Ip: Forwarding DefaultTTL");
    for (const char* n : ip_names) seq_printf(m, " %s", n);
    // The devconf indexes start at 1, hence the subtraction. The file reports forwarding as 1 and
    // not forwarding as 2, and a namespace without a devconf_all counts as not forwarding.
    bool fwd = ns->ipv4.devconf_all && ns->ipv4.devconf_all->data[IPV4_DEVCONF_FORWARDING - 1];
    seq_printf(m, "\nIp: %d %d", fwd ? 1 : 2, READ_ONCE(ns->inet.ip_default_ttl));
    for (int f : ip_fields) seq_printf(m, " %llu", (unsigned long long)mib_read_counter64(b->ip, f));
    seq_puts(m, "\nIcmp: InMsgs InErrors InCsumErrors");
    for (const char* n : icmp_type_names) seq_printf(m, " In%s", n);
    seq_puts(m, " OutMsgs OutErrors OutRateLimitGlobal OutRateLimitHost");
    for (const char* n : icmp_type_names) seq_printf(m, " Out%s", n);
    seq_printf(m, "\nIcmp: %lu %lu %lu", (unsigned long)mib_read_counter(b->icmp, ICMP_MIB_INMSGS),
               (unsigned long)mib_read_counter(b->icmp, ICMP_MIB_INERRORS),
               (unsigned long)mib_read_counter(b->icmp, ICMP_MIB_CSUMERRORS));
    for (int t : icmp_types) seq_printf(m, " %lu", (unsigned long)b->icmp_msg[t]);
    seq_printf(m, " %lu %lu %lu %lu", (unsigned long)mib_read_counter(b->icmp, ICMP_MIB_OUTMSGS),
               (unsigned long)mib_read_counter(b->icmp, ICMP_MIB_OUTERRORS),
               (unsigned long)mib_read_counter(b->icmp, ICMP_MIB_RATELIMITGLOBAL),
               (unsigned long)mib_read_counter(b->icmp, ICMP_MIB_RATELIMITHOST));
    // icmp_msg holds 512 counters: received types at 0 to 255 and sent types at 256 to 511. Sent
    // echo requests, type 8, are thus at 264.
    for (int t : icmp_types) seq_printf(m, " %lu", (unsigned long)b->icmp_msg[256 + t]);
    // The message counters that are not zero, in batches of 16.
    int idx[512], n = 0;
    // The indexes are collected once, so the name line and the value line of a batch cover the
    // same counters even if others become non-zero meanwhile. idx has room for all 512.
    for (int i = 0; i < 512; i++)
        if (b->icmp_msg[i]) idx[n++] = i;
    // With 20 non-zero counters the first pass prints 0 to 15 and the second 16 to 19, each with
    // its own pair of lines. With none, no IcmpMsg line appears at all.
    for (int s = 0; s < n; s += 16) {
        int e = s + 16 < n ? s + 16 : n;
        seq_puts(m, "\nIcmpMsg:");
        // The low eight bits give the type and the half of the array gives the direction: index
        // 264 prints as OutType8 and index 3 as InType3.
        for (int i = s; i < e; i++) seq_printf(m, " %sType%u", idx[i] < 256 ? "In" : "Out", (unsigned)(idx[i] & 255));
        seq_puts(m, "\nIcmpMsg:");
        for (int i = s; i < e; i++) seq_printf(m, " %lu", (unsigned long)b->icmp_msg[idx[i]]);
    }
    seq_puts(m, "\nTcp:");
    for (const char* nm : tcp_names) seq_printf(m, " %s", nm);
    seq_puts(m, "\nTcp:");
    // tcp_names follows the counter numbering from 1, so no index list is needed; its 15 names
    // must match this bound. The UDP loop below relies on the same rule with 9.
    for (int i = 1; i <= 15; i++) {
        // The fourth counter, MaxConn, is the one printed signed, since its value may be -1; as an
        // unsigned long that would appear as a huge number.
        if (i == 4)
            seq_printf(m, " %ld", (long)(int)mib_read_counter(b->tcp, i));
        else
            seq_printf(m, " %lu", (unsigned long)mib_read_counter(b->tcp, i));
    }
    seq_puts(m, "\nUdp:");
    for (const char* nm : udp_names) seq_printf(m, " %s", nm);
    seq_puts(m, "\nUdp:");
    for (int i = 1; i <= 9; i++) seq_printf(m, " %lu", (unsigned long)mib_read_counter(b->udp, i));
    seq_puts(m, "\n");
    return 0;
}

// The file is one record. Position 0 returns a non-null token that only tells seq_file to call
// show, and any later position ends the file. The show functions ignore the token and read the
// namespace from sf_private, which is why the other statistics files can reuse these callbacks.
void* snmp_seq_start(seq_file* m, s64* pos) { return *pos ? nullptr : m->sf_private; }
void* snmp_seq_next(seq_file*, void*, s64* pos) {
    // The position has to advance even though nothing follows; otherwise the next start would see
    // 0 again and repeat the record.
    ++*pos;
    return nullptr;
}
void snmp_seq_stop(seq_file*, void*) {}
const seq_ops snmp_seq_ops = {snmp_seq_start, snmp_seq_stop, snmp_seq_next, snmp_seq_show};

// ---- /proc/net/netstat ----

struct tcp_ext_entry {
    const char* name;
    int field;
};
// The order here is the order of the columns, not of the counters: TCPBacklogCoalesce, counter 82,
// is printed between 49 and 50. Name and index sit in one entry, so they cannot drift apart as two
// parallel arrays could.
const tcp_ext_entry tcp_ext_names[] = {
    {"SyncookiesSent", 1}, {"SyncookiesRecv", 2}, {"SyncookiesFailed", 3}, {"EmbryonicRsts", 4}, {"PruneCalled", 5},
    {"RcvPruned", 6}, {"OfoPruned", 7}, {"OutOfWindowIcmps", 8}, {"LockDroppedIcmps", 9}, {"ArpFilter", 10},
    {"TW", 11}, {"TWRecycled", 12}, {"TWKilled", 13}, {"PAWSActive", 14}, {"PAWSEstab", 15}, {"BeyondWindow", 16},
    {"TSEcrRejected", 17}, {"PAWSOldAck", 18}, {"PAWSTimewait", 19}, {"DelayedACKs", 20}, {"DelayedACKLocked", 21},
    {"DelayedACKLost", 22}, {"ListenOverflows", 23}, {"ListenDrops", 24}, {"TCPHPHits", 25}, {"TCPPureAcks", 26},
    {"TCPHPAcks", 27}, {"TCPRenoRecovery", 28}, {"TCPSackRecovery", 29}, {"TCPSACKReneging", 30},
    {"TCPSACKReorder", 31}, {"TCPRenoReorder", 32}, {"TCPTSReorder", 33}, {"TCPFullUndo", 34},
    {"TCPPartialUndo", 35}, {"TCPDSACKUndo", 36}, {"TCPLossUndo", 37}, {"TCPLostRetransmit", 38},
    {"TCPRenoFailures", 39}, {"TCPSackFailures", 40}, {"TCPLossFailures", 41}, {"TCPFastRetrans", 42},
    {"TCPSlowStartRetrans", 43}, {"TCPTimeouts", 44}, {"TCPLossProbes", 45}, {"TCPLossProbeRecovery", 46},
    {"TCPRenoRecoveryFail", 47}, {"TCPSackRecoveryFail", 48}, {"TCPRcvCollapsed", 49}, {"TCPBacklogCoalesce", 82},
    {"TCPDSACKOldSent", 50}, {"TCPDSACKOfoSent", 51}, {"TCPDSACKRecv", 52}, {"TCPDSACKOfoRecv", 53},
    {"TCPAbortOnData", 54}, {"TCPAbortOnClose", 55}, {"TCPAbortOnMemory", 56}, {"TCPAbortOnTimeout", 57},
    {"TCPAbortOnLinger", 58}, {"TCPAbortFailed", 59}, {"TCPMemoryPressures", 60}, {"TCPMemoryPressuresChrono", 61},
    {"TCPSACKDiscard", 62}, {"TCPDSACKIgnoredOld", 63}, {"TCPDSACKIgnoredNoUndo", 64}, {"TCPSpuriousRTOs", 65},
    {"TCPMD5NotFound", 66}, {"TCPMD5Unexpected", 67}, {"TCPMD5Failure", 68}, {"TCPSackShifted", 69},
    {"TCPSackMerged", 70}, {"TCPSackShiftFallback", 71}, {"TCPBacklogDrop", 72}, {"PFMemallocDrop", 73},
    {"TCPMinTTLDrop", 74}, {"TCPDeferAcceptDrop", 75}, {"IPReversePathFilter", 76}, {"TCPTimeWaitOverflow", 77},
    {"TCPReqQFullDoCookies", 78}, {"TCPReqQFullDrop", 79}, {"TCPRetransFail", 80}, {"TCPRcvCoalesce", 81},
    {"TCPOFOQueue", 83}, {"TCPOFODrop", 84}, {"TCPOFOMerge", 85}, {"TCPChallengeACK", 86}, {"TCPSYNChallenge", 87},
    {"TCPFastOpenActive", 88}, {"TCPFastOpenActiveFail", 89}, {"TCPFastOpenPassive", 90},
    {"TCPFastOpenPassiveFail", 91}, {"TCPFastOpenListenOverflow", 92}, {"TCPFastOpenCookieReqd", 93},
    {"TCPFastOpenBlackhole", 94}, {"TCPSpuriousRtxHostQueues", 95}, {"BusyPollRxPackets", 96},
    {"TCPAutoCorking", 97}, {"TCPFromZeroWindowAdv", 98}, {"TCPToZeroWindowAdv", 99}, {"TCPWantZeroWindowAdv", 100},
    {"TCPSynRetrans", 101}, {"TCPOrigDataSent", 102}, {"TCPHystartTrainDetect", 103}, {"TCPHystartTrainCwnd", 104},
    {"TCPHystartDelayDetect", 105}, {"TCPHystartDelayCwnd", 106}, {"TCPACKSkippedSynRecv", 107},
    {"TCPACKSkippedPAWS", 108}, {"TCPACKSkippedSeq", 109}, {"TCPACKSkippedFinWait2", 110},
    {"TCPACKSkippedTimeWait", 111}, {"TCPACKSkippedChallenge", 112}, {"TCPWinProbe", 113}, {"TCPKeepAlive", 114},
    {"TCPMTUPFail", 115}, {"TCPMTUPSuccess", 116}, {"TCPDelivered", 117}, {"TCPDeliveredCE", 118},
    {"TCPAckCompressed", 119}, {"TCPZeroWindowDrop", 120}, {"TCPRcvQDrop", 121}, {"TCPWqueueTooBig", 122},
    {"TCPFastOpenPassiveAltKey", 123}, {"TcpTimeoutRehash", 124}, {"TcpDuplicateDataRehash", 125},
    {"TCPDSACKRecvSegs", 126}, {"TCPDSACKIgnoredDubious", 127}, {"TCPMigrateReqSuccess", 128},
    {"TCPMigrateReqFailure", 129}, {"TCPPLBRehash", 130}, {"TCPAORequired", 131}, {"TCPAOBad", 132},
    {"TCPAOKeyNotFound", 133}, {"TCPAOGood", 134}, {"TCPAODroppedIcmps", 135},
};

// These indexes refer to the same IP counter block that the snmp file reads, not to the TcpExt
// block.
const tcp_ext_entry ip_ext_names[] = {
    {"InNoRoutes", 14},     {"InTruncatedPkts", 17}, {"InMcastPkts", 28},    {"OutMcastPkts", 29},
    {"InBcastPkts", 30},    {"OutBcastPkts", 31},    {"InOctets", 2},        {"OutOctets", 10},
    {"InMcastOctets", 32},  {"OutMcastOctets", 33},  {"InBcastOctets", 34},  {"OutBcastOctets", 35},
    {"InCsumErrors", 36},   {"InNoECTPkts", 4},      {"InECT1Pkts", 5},      {"InECT0Pkts", 6},
    {"InCEPkts", 7},        {"ReasmOverlaps", 37},
};

int netstat_seq_show(seq_file* m, void*) {
    net* ns = *(net**)m->sf_private;
    ipv4_mib_blocks* b = ns->inet.mib;
    seq_puts(m, "TcpExt:");
    for (const auto& e : tcp_ext_names) seq_printf(m, " %s", e.name);
    seq_puts(m, "\nTcpExt:");
    for (const auto& e : tcp_ext_names) seq_printf(m, " %lu", (unsigned long)mib_read_counter(b->ext, e.field));
    seq_puts(m, "\nIpExt:");
    for (const auto& e : ip_ext_names) seq_printf(m, " %s", e.name);
    seq_puts(m, "\nIpExt:");
    // The IP block is read as 64-bit counters, as in the snmp file, because it includes octet
    // totals that soon outgrow 32 bits.
    for (const auto& e : ip_ext_names)
        seq_printf(m, " %llu", (unsigned long long)mib_read_counter64(b->ip, e.field));
    seq_puts(m, "\n");
    return 0;
}

const seq_ops netstat_seq_ops = {snmp_seq_start, snmp_seq_stop, snmp_seq_next, netstat_seq_show};

// ---- /proc/net/sockstat ----

int sockstat_seq_show(seq_file* m, void*) {
    net* ns = *(net**)m->sf_private;
    seq_printf(m, "sockets: used %d\n", sock_inuse_get(ns));
    netns_tcp* tn = net_tcp(ns);
    // One reference is not a waiting socket and is taken off, so a count of 1 shows as tw 0 and a
    // count of 4 as tw 3. A namespace without TCP state shows 0.
    int tw = tn ? (int)refcount_read(&tn->tw.tw_refcount) - 1 : 0;
    long tcp_mem = READ_ONCE(tcp_memory_allocated), udp_mem = READ_ONCE(udp_memory_allocated);
    // Only inuse and tw belong to this namespace; orphan, alloc and mem come from counters shared
    // by the whole system. A negative memory total is printed as 0.
    seq_printf(m, "TCP: inuse %d orphan %d tw %d alloc %d mem %ld\n", sock_prot_sockets_in_use(ns, &tcp_prot),
               atomic_read(&tcp_orphan_count), tw, (tcp_prot.sockets_allocated ? atomic_read(tcp_prot.sockets_allocated) : 0), tcp_mem < 0 ? 0 : tcp_mem);
    seq_printf(m, "UDP: inuse %d mem %ld\n", sock_prot_sockets_in_use(ns, &udp_prot), udp_mem < 0 ? 0 : udp_mem);
    seq_printf(m, "RAW: inuse %d\n", sock_prot_sockets_in_use(ns, &raw_prot));
    frag_dir* fq = ns->inet.fqdir;
    seq_printf(m, "FRAG: inuse %u memory %lu\n", fq ? (unsigned)atomic_read(&fq->rhashtable.nelems) : 0u,
               fq ? (unsigned long)frag_mem_limit(fq) : 0ul);
    return 0;
}
const seq_ops sockstat_seq_ops = {snmp_seq_start, snmp_seq_stop, snmp_seq_next, sockstat_seq_show};

// The private size of one pointer is the room in which each open file keeps its namespace. If a
// later file cannot be created, those made before it are removed, so a failed init leaves no entry
// behind.
int ipv4_statfiles_net_init(net* ns) {
    if (!proc_create_net_data("sockstat", 0444, ns->proc_net, &sockstat_seq_ops, sizeof(net*), nullptr)) return -ENOMEM;
    if (!proc_create_net_data("netstat", 0444, ns->proc_net, &netstat_seq_ops, sizeof(net*), nullptr)) {
        remove_proc_entry("sockstat", ns->proc_net);
        return -ENOMEM;
    }
    if (!proc_create_net_data("snmp", 0444, ns->proc_net, &snmp_seq_ops, sizeof(net*), nullptr)) {
        remove_proc_entry("netstat", ns->proc_net);
        remove_proc_entry("sockstat", ns->proc_net);
        return -ENOMEM;
    }
    return 0;
}
void ipv4_statfiles_net_exit(net* ns) {
    remove_proc_entry("snmp", ns->proc_net);
    remove_proc_entry("netstat", ns->proc_net);
    remove_proc_entry("sockstat", ns->proc_net);
}
pernet_operations ipv4_statfiles_ops = {.init = ipv4_statfiles_net_init, .exit = ipv4_statfiles_net_exit};

// Registering the per-namespace operations runs their init for the namespaces that already exist,
// init_net included, and again for each one created later. init_net thus has two tables under
// "net/ipv4", and a name may appear in only one of them.
int sysctl_ipv4_init() {
    sysctl_table_head* first = net_sysctl_register(&init_net, "net/ipv4", ipv4_first_net_table,
                                                      sizeof(ipv4_first_net_table) / sizeof(ipv4_first_net_table[0]));
    if (!first) return -ENOMEM;
    if (register_pernet_subsys(&ipv4_sysctl_ops)) {
        unregister_sysctl_table(first);
        return -ENOMEM;
    }
    if (register_pernet_subsys(&ipv4_statfiles_ops)) return -ENOMEM;
    return 0;
}

}  // namespace

device_initcall(sysctl_ipv4_init);
