// IPv6 statistics: the namespace's and each device's counters, and the
// files /proc/net/snmp6, /proc/net/sockstat6 and /proc/net/dev_snmp6/<device>.
#include <orvex/errno.h>
#include <orvex/inet_frag.h>
#include <orvex/irqflags.h>
#include <orvex/ipv6.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/proc_fs.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/sock.h>
#include <orvex/string.h>

void proto_list_walk(void (*fn)(proto_record* prot, void* arg), void* arg);

namespace {

struct mib_name {
    const char* name;
    int field;
};

const mib_name ip6_names[] = {
    {"Ip6InReceives", 1}, {"Ip6InHdrErrors", 12}, {"Ip6InTooBigErrors", 13}, {"Ip6InNoRoutes", 14},
    {"Ip6InAddrErrors", 15}, {"Ip6InUnknownProtos", 16}, {"Ip6InTruncatedPkts", 17}, {"Ip6InDiscards", 18},
    {"Ip6InDelivers", 3}, {"Ip6OutForwDatagrams", 11}, {"Ip6OutRequests", 8}, {"Ip6OutDiscards", 19},
    {"Ip6OutNoRoutes", 20}, {"Ip6ReasmTimeout", 21}, {"Ip6ReasmReqds", 22}, {"Ip6ReasmOKs", 23},
    {"Ip6ReasmFails", 24}, {"Ip6FragOKs", 25}, {"Ip6FragFails", 26}, {"Ip6FragCreates", 27},
    {"Ip6InMcastPkts", 28}, {"Ip6OutMcastPkts", 29}, {"Ip6InOctets", 2}, {"Ip6OutOctets", 10},
    {"Ip6InMcastOctets", 32}, {"Ip6OutMcastOctets", 33}, {"Ip6InBcastOctets", 34}, {"Ip6OutBcastOctets", 35},
    {"Ip6InNoECTPkts", 4}, {"Ip6InECT1Pkts", 5}, {"Ip6InECT0Pkts", 6}, {"Ip6InCEPkts", 7},
    {"Ip6OutTransmits", 9},
};
static_assert(sizeof(ip6_names) / sizeof(ip6_names[0]) == 33);

const mib_name icmp6_names[] = {
    {"Icmp6InMsgs", 1}, {"Icmp6InErrors", 2}, {"Icmp6OutMsgs", 3}, {"Icmp6OutErrors", 4},
    {"Icmp6InCsumErrors", 5}, {"Icmp6OutRateLimitHost", 6},
};

const mib_name icmp6_type_names[] = {
    {"DestUnreachs", 1}, {"PktTooBigs", 2}, {"TimeExcds", 3}, {"ParmProblems", 4}, {"Echos", 128},
    {"EchoReplies", 129}, {"GroupMembQueries", 130}, {"GroupMembResponses", 131}, {"GroupMembReductions", 132},
    {"RouterSolicits", 133}, {"RouterAdvertisements", 134}, {"NeighborSolicits", 135},
    {"NeighborAdvertisements", 136}, {"Redirects", 137}, {"MLDv2Reports", 143},
};

const mib_name udp6_names[] = {
    {"Udp6InDatagrams", 1}, {"Udp6NoPorts", 2}, {"Udp6InErrors", 3}, {"Udp6OutDatagrams", 4},
    {"Udp6RcvbufErrors", 5}, {"Udp6SndbufErrors", 6}, {"Udp6InCsumErrors", 7}, {"Udp6IgnoredMulti", 8},
    {"Udp6MemErrors", 9},
};

template <class T> T read_counter(const T* block, int i) {
    irq_save_guard g;
    return block[i];
}

const char* icmp6_type_name(int type) {
    for (const mib_name& n : icmp6_type_names)
        if (n.field == type) return n.name;
    return nullptr;
}

// The named message slots (even when 0), then every other nonzero one.
void show_icmp6_msgs(seq_file* m, const u32* msgs, const char* fmt) {
    char name[40];
    for (int slot = 0; slot < ICMP6_MSG_SLOTS; slot++) {
        const char* tn = icmp6_type_name(slot & 0xff);
        if (!tn) continue;
        snprintf(name, sizeof(name), "Icmp6%s%s", slot < 256 ? "In" : "Out", tn);
        seq_printf(m, fmt, name, read_counter(msgs, slot));
    }
    for (int slot = 0; slot < ICMP6_MSG_SLOTS; slot++) {
        u32 v = read_counter(msgs, slot);
        if (!v || icmp6_type_name(slot & 0xff)) continue;
        snprintf(name, sizeof(name), "Icmp6%sType%u", slot < 256 ? "In" : "Out", (unsigned)(slot & 0xff));
        seq_printf(m, fmt, name, v);
    }
}

int snmp6_show(seq_file* m, void*) {
    net* ns = (net*)m->sf_private;
    for (const mib_name& n : ip6_names)
        seq_printf(m, "%-32s\t%llu\n", n.name, (unsigned long long)read_counter(ns->ipv6.ip_stats, n.field));
    for (const mib_name& n : icmp6_names)
        seq_printf(m, "%-32s\t%lu\n", n.name, (unsigned long)read_counter(ns->ipv6.icmp_stats, n.field));
    show_icmp6_msgs(m, ns->ipv6.icmp_msg_stats, "%-32s\t%lu\n");
    for (const mib_name& n : udp6_names)
        seq_printf(m, "%-32s\t%lu\n", n.name, (unsigned long)read_counter(ns->ipv6.udp_stats, n.field));
    return 0;
}

struct inuse_query {
    net* ns;
    const char* name;
    int count;
};

int protocol_inuse(net* ns, const char* name) {
    inuse_query q = {ns, name, 0};
    proto_list_walk(
        [](proto_record* p, void* arg) {
            inuse_query* q = (inuse_query*)arg;
            if (!strcmp(p->name, q->name)) q->count += sock_prot_sockets_in_use(q->ns, p);
        },
        &q);
    return q.count;
}

int sockstat6_show(seq_file* m, void*) {
    net* ns = (net*)m->sf_private;
    seq_printf(m, "TCP6: inuse %d\n", protocol_inuse(ns, "TCPv6"));
    seq_printf(m, "UDP6: inuse %d\n", protocol_inuse(ns, "UDPv6"));
    seq_printf(m, "RAW6: inuse %d\n", protocol_inuse(ns, "RAWv6"));
    frag_dir* fq = ns->ipv6.frags;
    seq_printf(m, "FRAG6: inuse %u memory %lu\n", fq ? (unsigned)atomic_read(&fq->rhashtable.nelems) : 0u,
               fq ? (unsigned long)frag_mem_limit(fq) : 0ul);
    return 0;
}

int dev_snmp6_show(seq_file* m, void* v) {
    (void)v;
    inet6_device* idev = (inet6_device*)m->sf_private;
    seq_printf(m, "%-32s\t%u\n", "ifIndex", (unsigned)idev->dev->ifindex);
    for (const mib_name& n : ip6_names)
        seq_printf(m, "%-32s\t%llu\n", n.name, (unsigned long long)read_counter(idev->ip_stats, n.field));
    for (int i = 0; i < 5; i++)
        seq_printf(m, "%-32s\t%u\n", icmp6_names[i].name, (unsigned)read_counter(idev->icmp_stats, icmp6_names[i].field));
    show_icmp6_msgs(m, idev->icmp_msg_stats, "%-32s\t%u\n");
    return 0;
}

} // namespace

extern "C" void ip6_stats_add(net* ns, inet6_device* idev, int field, u64 n) {
    irq_save_guard g;
    ns->ipv6.ip_stats[field] += n;
    if (idev) idev->ip_stats[field] += n;
}

extern "C" void icmp6_stats_add(net* ns, inet6_device* idev, int field, u32 n) {
    irq_save_guard g;
    ns->ipv6.icmp_stats[field] += n;
    if (idev && field < ICMP6_MIB_RATELIMITHOST) idev->icmp_stats[field] += n;
}

extern "C" void icmp6_msg_stats_add(net* ns, inet6_device* idev, int slot, u32 n) {
    irq_save_guard g;
    ns->ipv6.icmp_msg_stats[slot] += n;
    if (idev) idev->icmp_msg_stats[slot] += n;
}

extern "C" void udp6_stats_add(net* ns, int field, u32 n) {
    irq_save_guard g;
    ns->ipv6.udp_stats[field] += n;
}

extern "C" int ipv6_mib_net_init(net* ns) {
    ns->ipv6.ip_stats = (u64*)kzalloc(sizeof(u64) * IP6_MIB_MAX, GFP_KERNEL);
    ns->ipv6.icmp_stats = (u32*)kzalloc(sizeof(u32) * ICMP6_MIB_MAX, GFP_KERNEL);
    ns->ipv6.icmp_msg_stats = (u32*)kzalloc(sizeof(u32) * ICMP6_MSG_SLOTS, GFP_KERNEL);
    ns->ipv6.udp_stats = (u32*)kzalloc(sizeof(u32) * UDP6_MIB_MAX, GFP_KERNEL);
    if (ns->ipv6.ip_stats && ns->ipv6.icmp_stats && ns->ipv6.icmp_msg_stats && ns->ipv6.udp_stats) return 0;
    kfree(ns->ipv6.ip_stats);
    kfree(ns->ipv6.icmp_stats);
    kfree(ns->ipv6.icmp_msg_stats);
    kfree(ns->ipv6.udp_stats);
    return -ENOMEM;
}

extern "C" void ipv6_mib_net_exit(net* ns) {
    kfree(ns->ipv6.ip_stats);
    kfree(ns->ipv6.icmp_stats);
    kfree(ns->ipv6.icmp_msg_stats);
    kfree(ns->ipv6.udp_stats);
}

extern "C" int ipv6_statfiles_net_init(net* ns) {
    if (!proc_net_create_single_show("sockstat6", 0444, ns->proc_net, sockstat6_show, nullptr)) return -ENOMEM;
    if (!proc_net_create_single_show("snmp6", 0444, ns->proc_net, snmp6_show, nullptr)) goto fail_snmp;
    ns->ipv6.proc_dev_snmp = proc_mkdir("dev_snmp6", ns->proc_net);
    if (!ns->ipv6.proc_dev_snmp) goto fail_dev;
    return 0;
fail_dev:
    remove_proc_entry("snmp6", ns->proc_net);
fail_snmp:
    remove_proc_entry("sockstat6", ns->proc_net);
    return -ENOMEM;
}

extern "C" void ipv6_statfiles_net_exit(net* ns) {
    remove_proc_entry("dev_snmp6", ns->proc_net);
    remove_proc_entry("snmp6", ns->proc_net);
    remove_proc_entry("sockstat6", ns->proc_net);
    ns->ipv6.proc_dev_snmp = nullptr;
}

extern "C" int dev_snmp6_add(inet6_device* idev) {
    if (!idev || !idev->dev) return -EINVAL;
    net* ns = dev_net(idev->dev);
    if (!ns->ipv6.proc_dev_snmp) return -ENOENT;
    idev->snmp_proc = proc_create_single_data(idev->dev->name, 0444, ns->ipv6.proc_dev_snmp, dev_snmp6_show, idev);
    return idev->snmp_proc ? 0 : -ENOMEM;
}

extern "C" int dev_snmp6_remove(inet6_device* idev) {
    if (!idev->dev) return -EINVAL;
    net* ns = dev_net(idev->dev);
    if (!ns->ipv6.proc_dev_snmp) return -ENOENT;
    if (!idev->snmp_proc) return -EINVAL;
    proc_remove(idev->snmp_proc);
    idev->snmp_proc = nullptr;
    return 0;
}
