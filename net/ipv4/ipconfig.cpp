// The record of boot-time IP autoconfiguration and the two files that show
// it, /proc/net/pnp and /proc/net/ipconfig/ntp_servers; the packet helpers
// of the start-up configuration's receive handlers.
#include <orvex/gfp.h>
#include <orvex/init.h>
#include <orvex/net_namespace.h>
#include <orvex/proc_fs.h>
#include <orvex/seq_file.h>
#include <orvex/skbuff.h>

namespace {

constexpr u32 NONE = 0xffffffffu;
constexpr int SERVERS = 3;

// Written once by the start-up configuration; nothing fills it in this
// build, so every address stays "none".
struct autoconf_record {
    int proto_used;
    char domain[64];
    u32 nameservers[SERVERS];
    u32 ntp_servers[SERVERS];
    u32 bootserver;
} ic = {0, "", {NONE, NONE, NONE}, {NONE, NONE, NONE}, NONE};

void seq_ip4(seq_file* m, const char* fmt_before, u32 a) {
    const u8* b = (const u8*)&a;
    seq_printf(m, "%s%u.%u.%u.%u\n", fmt_before, b[0], b[1], b[2], b[3]);
}

int pnp_show(seq_file* m, void*) {
    if (ic.proto_used & 0xff)
        seq_printf(m, "#PROTO: %s\n", (ic.proto_used & 0x2) ? "RARP" : (ic.proto_used & 0x100) ? "DHCP" : "BOOTP");
    else seq_puts(m, "#MANUAL\n");
    if (ic.domain[0]) seq_printf(m, "domain %s\n", ic.domain);
    for (u32 ns : ic.nameservers)
        if (ns != NONE) seq_ip4(m, "nameserver ", ns);
    if (ic.bootserver != NONE) seq_ip4(m, "bootserver ", ic.bootserver);
    return 0;
}

int ntp_list_show(seq_file* m, void*) {
    for (u32 s : ic.ntp_servers)
        if (s != NONE) seq_ip4(m, "", s);
    return 0;
}

int ntp_list_open(inode*, file* f) { return single_open(f, ntp_list_show, nullptr); }

const proc_entry_ops ntp_list_ops = {
    .proc_open = ntp_list_open,
    .proc_read_iter = seq_read_iter,
    .proc_lseek = seq_lseek,
    .proc_release = single_release,
};

int ipconfig_proc_init() {
    proc_create_single_data("pnp", 0444, init_net.proc_net, pnp_show, nullptr);
    proc_dir_entry* dir = proc_mkdir("ipconfig", init_net.proc_net);
    if (dir) proc_create("ntp_servers", 0444, dir, &ntp_list_ops);
    return 0;
}

} // namespace

late_initcall(ipconfig_proc_init);

extern "C" skbuff* autoconf_packet_unshare(skbuff* skb) {
    if (!skb_shared(skb)) return skb;
    skbuff* n = skb_clone(skb, GFP_ATOMIC);
    kfree_skb(skb);
    return n;
}

extern "C" u16 autoconf_ip_header_sum(const void* iph, unsigned words) {
    const u8* p = (const u8*)iph;
    u32 sum = 0;
    for (unsigned i = 0; i < words * 4; i += 2) sum += (u32)(p[i] << 8 | p[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    u16 v = (u16)~sum;
    u16 out;
    u8* o = (u8*)&out;
    o[0] = (u8)(v >> 8);
    o[1] = (u8)v;
    return out;
}
