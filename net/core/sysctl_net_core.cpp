// Settings of the network core under /proc/sys/net/core: a global table
// for the initial namespace and a table of each namespace's own (where the
// entries that point at global values are read-only outside the initial
// namespace).
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/jiffies.h>
#include <orvex/net_sysctl.h>
#include <orvex/slab.h>
#include <orvex/nsproxy.h>
#include <orvex/poll.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/sysctl.h>
#include <orvex/user_namespace.h>

#include "net_core.h"

// Holds the network core's tunable values and publishes them as files under net/core. Values
// common to the system sit in net_core_table, registered once at start. Each namespace gets its
// own copy of netns_core_table, which netns_core_bind points at that namespace's fields before it
// is registered. The copy has to live as long as the registration, so sysctl_core_net_exit
// unregisters first and frees afterwards.
int sysctl_rmem_default = 180224;
int sysctl_wmem_default = 180224;
int sysctl_rmem_max = 4194304;
int sysctl_wmem_max = 4194304;
int sysctl_optmem_max = 131072;
// Starts at its upper bound, max_skb_frags, so writes can only lower it and raise it back.
int sysctl_max_skb_frags = 17;

// "net/core/busy_poll": microseconds poll and select may spin on a socket
// before sleeping; "busy_read" the default of a socket's own time.
unsigned int sysctl_net_busy_poll;
unsigned int sysctl_net_busy_read;

// Starts at its lower bound, min_mem_pcpu_rsv, so it can only be raised.
int sysctl_mem_pcpu_rsv = 256;
int weight_p = 64, dev_weight_rx_bias = 1, dev_weight_tx_bias = 1;
// Derived values, recomputed by proc_do_dev_weight; the starting 64 has to agree with weight_p
// times a bias of 1.
int dev_rx_weight = 64, dev_tx_weight = 64;
int netdev_max_backlog = 1000;
int net_hotdata_qdisc_max_burst = 1000;
int netdev_tstamp_prequeue = 1;
// net_msg_cost is kept in timer ticks, while its file reads and writes seconds.
int net_msg_cost = 5000, net_msg_burst = 10;
int netdev_budget = 300;
int net_msg_warn;
unsigned int netdev_budget_usecs = 2000;
int sysctl_fb_tunnels_only_for_init_net;
int sysctl_devconf_inherit_init_net;
int gro_normal_batch = 8;
unsigned int netdev_unregister_timeout_secs = 10;
unsigned int sysctl_skb_defer_max = 128;
int high_order_alloc_disable;

namespace {

DEFINE_MUTEX(dev_weight_mutex);

int proc_do_dev_weight(const ctl_table* table, int write, void* buffer, size_t* lenp, s64* ppos) {
    // The weight and both biases share this handler, so one lock covers the write and the
    // recomputation, and the products never mix old and new factors.
    mutex_guard g(&dev_weight_mutex);
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (!ret && write) {
        // Weight 64 with a receive bias of 2 gives 128, while the transmit side stays at 64 with
        // bias 1. Reads and refused writes skip this.
        dev_rx_weight = weight_p * dev_weight_rx_bias;
        dev_tx_weight = weight_p * dev_weight_tx_bias;
    }
    return ret;
}

int proc_do_rss_key(const ctl_table* table, int write, void* buffer, size_t* lenp, s64* ppos) {
    // The device layer makes the key on first use; until then it is zeros.
    static const unsigned char key[52] = {};
    // Three characters a byte, two hex digits and a colon: 0x1f becomes "1f:". 52 bytes fill all
    // 156.
    char text[52 * 3];
    char* p = text;
    for (unsigned i = 0; i < sizeof(key); i++) {
        static const char hex[] = "0123456789abcdef";
        *p++ = hex[key[i] >> 4];
        *p++ = hex[key[i] & 15];
        *p++ = ':';
    }
    // Turns the last colon into the terminator, which is why no extra byte is reserved; 155
    // characters remain.
    p[-1] = 0;
    // The shared entry is const and has no data of its own, so a copy on the stack points the
    // string handler at the text built for this call.
    ctl_table t = *table;
    t.data = text;
    t.maxlen = sizeof(text);
    return proc_dostring(&t, write, buffer, lenp, ppos);
}

int proc_do_skb_defer_max(const ctl_table* table, int write, void* buffer, size_t* lenp, s64* ppos) {
    static DEFINE_MUTEX(lock);
    // Puts reads and writes of this one setting in sequence.
    mutex_guard g(&lock);
    return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
}

int proc_do_message_cost(const ctl_table* table, int write, void* buffer, size_t* lenp, s64* ppos) {
    return proc_dointvec_jiffies(table, write, buffer, lenp, ppos);
}

// Table entries hold pointers to their bounds, so the limits have to be objects with static
// lifetime rather than plain constants.
const int min_sndbuf = SOCK_MIN_SNDBUF, min_rcvbuf = SOCK_MIN_RCVBUF, max_skb_frags = 17;
const int min_mem_pcpu_rsv = 256, two = 2, three = 3, int_3600 = 3600, min_budget_usecs = 2000;

// The size comes from the variable, so the handler must suit its type: the one-byte fields below
// use sysctl_handle_u8_minmax, the int ones the proc_dointvec family. A null bound means no limit
// on that side.
#define E(name, var, mode, handler, lo, hi) {name, (void*)&(var), sizeof(var), mode, handler, (void*)(lo), (void*)(hi), nullptr}

const ctl_table net_core_table[] = {
    E("mem_pcpu_rsv", sysctl_mem_pcpu_rsv, 0644, proc_dointvec_minmax, &min_mem_pcpu_rsv, nullptr),
    E("dev_weight", weight_p, 0644, proc_do_dev_weight, SYSCTL_ONE, nullptr),
    E("dev_weight_rx_bias", dev_weight_rx_bias, 0644, proc_do_dev_weight, SYSCTL_ONE, nullptr),
    E("dev_weight_tx_bias", dev_weight_tx_bias, 0644, proc_do_dev_weight, SYSCTL_ONE, nullptr),
    E("netdev_max_backlog", netdev_max_backlog, 0644, proc_dointvec, nullptr, nullptr),
    E("qdisc_max_burst", net_hotdata_qdisc_max_burst, 0644, proc_dointvec, nullptr, nullptr),
    {"netdev_rss_key", nullptr, 52 * 3, 0444, proc_do_rss_key, nullptr, nullptr, nullptr},
    E("netdev_tstamp_prequeue", netdev_tstamp_prequeue, 0644, proc_dointvec, nullptr, nullptr),
    E("message_cost", net_msg_cost, 0644, proc_do_message_cost, nullptr, nullptr),
    E("message_burst", net_msg_burst, 0644, proc_dointvec, nullptr, nullptr),
    E("busy_poll", sysctl_net_busy_poll, 0644, proc_dointvec_minmax, SYSCTL_ZERO, nullptr),
    E("busy_read", sysctl_net_busy_read, 0644, proc_dointvec_minmax, SYSCTL_ZERO, nullptr),
    E("netdev_budget", netdev_budget, 0644, proc_dointvec, nullptr, nullptr),
    E("warnings", net_msg_warn, 0644, proc_dointvec, nullptr, nullptr),
    E("max_skb_frags", sysctl_max_skb_frags, 0644, proc_dointvec_minmax, SYSCTL_ONE, &max_skb_frags),
    E("netdev_budget_usecs", netdev_budget_usecs, 0644, proc_dointvec_minmax, &min_budget_usecs, nullptr),
    E("fb_tunnels_only_for_init_net", sysctl_fb_tunnels_only_for_init_net, 0644, proc_dointvec_minmax, SYSCTL_ZERO,
      &two),
    E("devconf_inherit_init_net", sysctl_devconf_inherit_init_net, 0644, proc_dointvec_minmax, SYSCTL_ZERO, &three),
    E("high_order_alloc_disable", high_order_alloc_disable, 0644, proc_dointvec_minmax, SYSCTL_ZERO, SYSCTL_ONE),
    E("gro_normal_batch", gro_normal_batch, 0644, proc_dointvec_minmax, SYSCTL_ONE, nullptr),
    E("netdev_unregister_timeout_secs", netdev_unregister_timeout_secs, 0644, proc_dointvec_minmax, SYSCTL_ONE,
      &int_3600),
    E("skb_defer_max", sysctl_skb_defer_max, 0644, proc_do_skb_defer_max, SYSCTL_ZERO, nullptr),
};

// The first six entries are the namespace's own; the rest point at global values.
const ctl_table netns_core_table[] = {
    E("somaxconn", init_net.core.sysctl_somaxconn, 0644, proc_dointvec_minmax, SYSCTL_ZERO, nullptr),
    E("optmem_max", init_net.core.sysctl_optmem_max, 0644, proc_dointvec_minmax, SYSCTL_ZERO, nullptr),
    E("txrehash", init_net.core.sysctl_txrehash, 0644, sysctl_handle_u8_minmax, SYSCTL_ZERO, SYSCTL_ONE),
    E("txq_reselection_ms", init_net.core.txq_reselection, 0644, proc_dointvec_msecs, nullptr, nullptr),
    E("tstamp_allow_data", init_net.core.sysctl_tstamp_allow_data, 0644, sysctl_handle_u8_minmax, SYSCTL_ZERO,
      SYSCTL_ONE),
    E("bypass_prot_mem", init_net.core.sysctl_bypass_prot_mem, 0644, sysctl_handle_u8_minmax, SYSCTL_ZERO, SYSCTL_ONE),
    E("wmem_max", sysctl_wmem_max, 0644, proc_dointvec_minmax, &min_sndbuf, nullptr),
    E("rmem_max", sysctl_rmem_max, 0644, proc_dointvec_minmax, &min_rcvbuf, nullptr),
    E("wmem_default", sysctl_wmem_default, 0644, proc_dointvec_minmax, &min_sndbuf, nullptr),
    E("rmem_default", sysctl_rmem_default, 0644, proc_dointvec_minmax, &min_rcvbuf, nullptr),
};
// Must equal the number of entries at the head of the table that point into init_net. One too few
// leaves a namespace's entry on the initial namespace's field and read-only; one too many moves
// the address of a global.
constexpr int netns_own_entries = 6;

void netns_core_bind(ctl_table* t, net* ns) {
    // Keeps each field's offset within init_net and applies it to ns: a field 0x40 bytes into
    // init_net becomes ns plus 0x40. For init_net itself nothing changes.
    for (int i = 0; i < netns_own_entries; i++)
        t[i].data = (u8*)t[i].data - (u8*)&init_net + (u8*)ns;
    if (ns == &init_net) return;
    // Clears the write bits, 0644 becoming 0444, so other namespaces can read the global values
    // but not change them.
    for (unsigned i = netns_own_entries; i < sizeof(netns_core_table) / sizeof(netns_core_table[0]); i++)
        t[i].mode &= ~0222;
}

int sysctl_core_net_init(net* ns) {
    // Each namespace needs its own copy because addresses and modes differ; the static table stays
    // a template.
    ctl_table* t = (ctl_table*)kmemdup(netns_core_table, sizeof(netns_core_table), GFP_KERNEL);
    if (!t) return -ENOMEM;
    netns_core_bind(t, ns);
    ns->core.core_sysctl_table =
        net_sysctl_register(ns, "net/core", t, sizeof(netns_core_table) / sizeof(netns_core_table[0]));
    // The copy isn't yet recorded in the namespace here, so it is freed on the spot. The error
    // goes back to whoever is setting up the namespace.
    if (!ns->core.core_sysctl_table) {
        kfree(t);
        return -ENOMEM;
    }
    ns->core.core_sysctl_entries = t;
    return 0;
}

void sysctl_core_net_exit(net* ns) {
    // Nothing was registered for this namespace, so there is nothing to undo.
    if (!ns->core.core_sysctl_table) return;
    net_sysctl_unregister(ns->core.core_sysctl_table);
    kfree(ns->core.core_sysctl_entries);
    ns->core.core_sysctl_table = nullptr;
    ns->core.core_sysctl_entries = nullptr;
}

pernet_operations sysctl_core_ops = {{}, sysctl_core_net_init, sysctl_core_net_exit};

}  // namespace

static int sysctl_core_init() {
    sysctl_register_or_warn("net/core", net_core_table, "net_core_table",
                            sizeof(net_core_table) / sizeof(net_core_table[0]));
    // Runs the init function for the namespaces that already exist, the initial one included, and
    // then for each new one. Only this result is returned; trouble with the global table is left
    // to sysctl_register_or_warn.
    return register_pernet_subsys(&sysctl_core_ops);
}
fs_initcall(sysctl_core_init);
