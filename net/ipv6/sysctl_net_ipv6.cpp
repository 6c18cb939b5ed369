// The namespace-wide IPv6 settings under /proc/sys/net/ipv6 (one copy per
// namespace, in the namespace's set, which its user namespace's root owns)
// and the two global MLD limits.
#include <orvex/errno.h>
#include <orvex/ipv6.h>
#include <orvex/net_namespace.h>
#include <orvex/net_sysctl.h>
#include <orvex/nsproxy.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/sysctl.h>

#include <orvex/dst.h>

// Gives a network namespace its own writable copy of twenty IPv6 settings, and registers two MLD
// values that are plain globals. A constant template describes each setting with a data pointer
// into init_net; ipv6_sysctls_net_init duplicates it, shifts the pointers to the new namespace and
// registers the copy. The handlers run on that copy, so the data pointer alone tells them which
// namespace they serve. Exit unregisters the copy before freeing it and uses ipv6_hdr to tell
// whether init succeeded.
int sysctl_mld_max_msf = 64;
int sysctl_mld_qrv = 2;

namespace {

// Table entries hold pointers to their limits, so the limits must be objects that outlive the
// tables, not literals.
const unsigned u8_three = 3, u8_two = 2;
const int int_seven = 7;
const unsigned uint_one = 1, uint_4095 = 4095, uint_ioam_id_max = 16777215;

constexpr unsigned long NETEVENT_IPV6_MPATH_HASH_UPDATE = 5;

// The namespace whose setting an entry holds.
net* owner_of(const ctl_table* t, const void* field_in_init_net) {
    // The entry's data lies as far into its net as the field lies into init_net. For a field at
    // offset 0x300, ns + 0x300 less 0x300 gives ns. The result is right only when the caller names
    // the very field the entry describes.
    return (net*)((char*)t->data - ((const char*)field_in_init_net - (const char*)&init_net));
}

// A changed multipath hash setting is announced with its namespace.
int multipath_hash_policy_handler(const ctl_table* t, int write, void* buffer, size_t* lenp, s64* ppos) {
    int ret = sysctl_handle_u8_minmax(t, write, buffer, lenp, ppos);
    // The old value is not compared, so an accepted write that repeats it is announced too.
    if (write && !ret)
        netevent_notify(NETEVENT_IPV6_MPATH_HASH_UPDATE, owner_of(t, &init_net.ipv6.sysctl.multipath_hash_policy));
    return ret;
}

int multipath_hash_fields_handler(const ctl_table* t, int write, void* buffer, size_t* lenp, s64* ppos) {
    int ret = proc_douintvec_minmax(t, write, buffer, lenp, ppos);
    if (write && !ret)
        netevent_notify(NETEVENT_IPV6_MPATH_HASH_UPDATE, owner_of(t, &init_net.ipv6.sysctl.multipath_hash_fields));
    return ret;
}

// Two 32-bit numbers, the high word first; the high word is at most 0x00ffffff.
int ioam6_id_wide_handler(const ctl_table* t, int write, void* buffer, size_t* lenp, s64* ppos) {
    u64* v = (u64*)t->data;
    unsigned long words[2] = {(unsigned long)(*v >> 32), (unsigned long)(u32)*v};
    // Parsing goes into a temporary entry over words, so the stored number stays untouched until
    // the range check has passed. A stored 0x0000010200000003 is shown as 0x102 and 3, in decimal.
    ctl_table tmp = *t;
    tmp.data = words;
    tmp.maxlen = sizeof(words);
    tmp.extra1 = tmp.extra2 = nullptr;
    int ret = proc_doulongvec_minmax(&tmp, write, buffer, lenp, ppos);
    if (!write || ret) return ret;
    // A high word of 0x01000000 ends here with the old value still in place.
    if (words[0] > 0x00ffffffu) return -EINVAL;
    *v = (u64)words[0] << 32 | (u32)words[1];
    return 0;
}

// The size is written by hand and must agree with the field and its handler: 1 for the u8
// handlers, 4 for the int ones, 8 for the wide id.
#define E(name, field, size, handler, lo, hi) \
    {name, (void*)&init_net.ipv6.sysctl.field, size, 0644, handler, (void*)(lo), (void*)(hi), nullptr}
const ctl_table ipv6_table_template[] = {
    E("bindv6only", bindv6only, 1, sysctl_handle_u8_minmax, nullptr, nullptr),
    E("anycast_src_echo_reply", anycast_src_echo_reply, 1, sysctl_handle_u8_minmax, nullptr, nullptr),
    E("flowlabel_consistency", flowlabel_consistency, 1, sysctl_handle_u8_minmax, nullptr, nullptr),
    E("auto_flowlabels", auto_flowlabels, 1, sysctl_handle_u8_minmax, nullptr, &u8_three),
    E("fwmark_reflect", fwmark_reflect, 1, sysctl_handle_u8_minmax, nullptr, nullptr),
    E("idgen_retries", idgen_retries, 4, proc_dointvec, nullptr, nullptr),
    E("idgen_delay", idgen_delay, 4, proc_dointvec_jiffies, nullptr, nullptr),
    E("flowlabel_state_ranges", flowlabel_state_ranges, 1, sysctl_handle_u8_minmax, nullptr, nullptr),
    E("ip_nonlocal_bind", ip_nonlocal_bind, 1, sysctl_handle_u8_minmax, nullptr, nullptr),
    E("flowlabel_reflect", flowlabel_reflect, 4, proc_dointvec_minmax, SYSCTL_ZERO, &int_seven),
    E("max_dst_opts_number", max_dst_opts_cnt, 4, proc_dointvec, nullptr, nullptr),
    E("max_hbh_opts_number", max_hbh_opts_cnt, 4, proc_dointvec, nullptr, nullptr),
    E("max_dst_opts_length", max_dst_opts_len, 4, proc_dointvec, nullptr, nullptr),
    E("max_hbh_length", max_hbh_opts_len, 4, proc_dointvec, nullptr, nullptr),
    E("fib_multipath_hash_policy", multipath_hash_policy, 1, multipath_hash_policy_handler, nullptr, &u8_three),
    E("fib_multipath_hash_fields", multipath_hash_fields, 4, multipath_hash_fields_handler, &uint_one, &uint_4095),
    E("seg6_flowlabel", seg6_flowlabel, 4, proc_dointvec, nullptr, nullptr),
    E("fib_notify_on_flag_change", fib_notify_on_flag_change, 1, sysctl_handle_u8_minmax, nullptr, &u8_two),
    E("ioam6_id", ioam6_id, 4, proc_douintvec_minmax, nullptr, &uint_ioam_id_max),
    E("ioam6_id_wide", ioam6_id_wide, 8, ioam6_id_wide_handler, nullptr, nullptr),
};
#undef E
constexpr unsigned ipv6_table_size = sizeof(ipv6_table_template) / sizeof(ipv6_table_template[0]);
// Adding or dropping an entry stops the build until this count is changed as well.
static_assert(ipv6_table_size == 20);

const ctl_table ipv6_global_table[] = {
    {"mld_max_msf", &sysctl_mld_max_msf, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"mld_qrv", &sysctl_mld_qrv, sizeof(int), 0644, proc_dointvec_minmax, SYSCTL_ONE, nullptr, nullptr},
};

} // namespace

extern "C" int ipv6_sysctls_net_init(net* ns) {
    ctl_table* t = (ctl_table*)kmemdup(ipv6_table_template, sizeof(ipv6_table_template), GFP_KERNEL);
    if (!t) return -ENOMEM;
    // Rebase the data pointers from the initial namespace to this one.
    for (unsigned i = 0; i < ipv6_table_size; i++)
        t[i].data = (char*)ns + ((char*)t[i].data - (char*)&init_net);
    // Until this succeeds the copy belongs to this function, which is why the failure branch frees
    // it.
    ns->ipv6.ipv6_hdr = net_sysctl_register(ns, "net/ipv6", t, ipv6_table_size);
    if (!ns->ipv6.ipv6_hdr) {
        kfree(t);
        return -ENOMEM;
    }
    ns->ipv6.ipv6_tbl = t;
    return 0;
}

extern "C" void ipv6_sysctls_net_exit(net* ns) {
    if (!ns->ipv6.ipv6_hdr) return;
    // Unregistering comes first because readers and writers under /proc use the entries until
    // then.
    unregister_sysctl_table(ns->ipv6.ipv6_hdr);
    kfree(ns->ipv6.ipv6_tbl);
    ns->ipv6.ipv6_hdr = nullptr;
    ns->ipv6.ipv6_tbl = nullptr;
}

extern "C" int ipv6_sysctls_register() {
    return register_sysctl_sz("net/ipv6", ipv6_global_table, 2) ? 0 : -ENOMEM;
}
