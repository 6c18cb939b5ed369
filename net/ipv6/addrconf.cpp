// IPv6 address configuration: every device's IPv6 state (inet6_device)
// with its settings under net/ipv6/conf/<device>, the reaction to device
// events, interface addresses with their hash, duplicate-address
// detection, lifetimes and the verify work, and /proc/net/if_inet6.
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/ipv6.h>
#include <orvex/ipv6_route.h>
#include <orvex/jhash.h>
#include <orvex/jiffies.h>
#include <orvex/ndisc.h>
#include <orvex/time.h>
#include <orvex/kernel.h>
#include <orvex/net_namespace.h>
#include <orvex/net_sysctl.h>
#include <orvex/netdevice.h>
#include <orvex/netlink.h>
#include <orvex/notifier.h>
#include <orvex/printk.h>
#include <orvex/proc_fs.h>
#include <orvex/random.h>
#include <orvex/ratelimit.h>
#include <orvex/rtnetlink.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/sysctl.h>
#include <orvex/workqueue.h>

// Keeps IPv6 addresses and settings in step with the devices, driven by writes to the settings
// files, device notifier events, work on one ordered queue and calls from the rest of the stack. A
// namespace owns the address hash and the "all" and "default" records; a device record starts as a
// copy of "default" and lists its own addresses. An address goes from DAD_PRE to DAD_RUNNING while
// probed, to DAD_POST when probing ends, through DAD_ERROR on a conflict, and to DAD_DEAD on
// removal. Removal and device changes run under the routing-netlink lock, spinlocks cover hash,
// lists and address state, and hash lookups use RCU.
extern net_device* blackhole_device;
extern qdisc_record noop_qdisc_record;

extern "C" {
int ipv6_statfiles_net_init(net* ns);
void ipv6_statfiles_net_exit(net* ns);
int ipv6_sysctls_net_init(net* ns);
void ipv6_sysctls_net_exit(net* ns);
void inet6_addr_message_send(int event, inet6_address* ifp);
void inet6_netconf_send(net* ns, int event, int type, int ifindex, const inet6_conf* c);
void inet6_link_message_send(int event, inet6_device* idev);
}

// Boot parameters "ipv6.disable_ipv6" and "ipv6.autoconf".
extern int ipv6_param_disable_ipv6;
extern int ipv6_param_autoconf;

namespace {

// Warns when nobody holds the routing-netlink lock; rtnl_is_locked does not tell whether the
// holder is the caller. The static flag exists once per expansion, so each place that uses the
// macro reports at most once, and execution goes on either way.
#define ASSERT_RTNL_ADDRCONF()                                                                  \
    do {                                                                                        \
        static bool __warned;                                                                   \
        if (!rtnl_is_locked() && !__warned) {                                                   \
            __warned = true;                                                                    \
            WARN(1, "RTNL: assertion failed at %s (%d)\n", "net/ipv6/addrconf.cpp", __LINE__);  \
        }                                                                                       \
    } while (0)

// Runs the detection work of addresses and the lifetime check of namespaces. It is null until
// addrconf_init creates it and again after addrconf_cleanup, so nothing may be queued outside that
// span.
workqueue_struct* addrconf_wq;
constexpr int RTM_NEWNETCONF = 80, RTM_DELNETCONF = 81;

// ---- the built-in settings of "all" and "default" ----

constexpr inet6_conf builtin_conf(bool dflt) {
    // Fields not set below stay zero, so forwarding, disable_ipv6 and the rest start switched off.
    // Times follow the handler of their entry: the router solicitation values are in jiffies (4000
    // is four seconds at 1000 jiffies a second), while the temporary address lifetimes are in
    // seconds (172800 is two days).
    inet6_conf c{};
    c.hop_limit = 64;
    c.mtu = 1280;
    c.accept_ra = 1;
    c.accept_redirects = 1;
    c.autoconf = 1;
    c.dad_transmits = 1;
    // Any nonzero value lets dad_finished send the first router solicitation, and 0 suppresses it.
    // The settings entry accepts nothing below -1.
    c.router_solicitations = -1;
    c.router_solicitation_interval = 4000;
    c.router_solicitation_max_interval = 3600000;
    c.router_solicitation_delay = 1000;
    c.mldv1_unsolicited_report_interval = 10000;
    c.mldv2_unsolicited_report_interval = 1000;
    c.temp_valid_lft = 172800;
    c.temp_prefered_lft = 86400;
    c.regen_min_advance = 2;
    c.regen_max_retry = 3;
    c.max_desync_factor = 600;
    c.max_addresses = 16;
    c.accept_ra_defrtr = 1;
    c.ra_defrtr_metric = 1024;
    c.accept_ra_min_hop_limit = 1;
    c.accept_ra_pinfo = 1;
    // dad_begin_now probes when either the "all" record or the device has accept_dad at 1 or more.
    // With 0 in "all" the device's own value decides, and new devices inherit 1 from "default".
    c.accept_dad = dflt ? 1 : 0;
    c.suppress_frag_ndisc = 1;
    c.accept_ra_mtu = 1;
    c.enhanced_dad = 1;
    c.ioam6_id = 65535;
    c.ioam6_id_wide = 0xffffffffu;
    c.ndisc_evict_nocarrier = 1;
    return c;
}
// Only the field offsets and sizes of this object matter; its values are not read. Namespaces get
// their own records from builtin_conf directly.
inet6_conf template_conf = builtin_conf(false);  // the sysctl template's data points here

// ---- net/ipv6/conf/<name> ----

proc_handler forwarding_handler, force_forwarding_handler, proxy_ndp_handler, linkdown_handler,
    disable_ipv6_handler, mtu_handler, disable_policy_handler, addr_gen_mode_handler, stable_secret_handler;

// Bounds reach the handlers by address, so these objects need static storage and must outlive
// every registered directory that points at them.
const int int_m1 = -1, int_255 = 255, int_2 = 2;
const unsigned uint_1 = 1, uint_65535 = 65535;
const unsigned u8_1 = 1;

enum bound_kind { B_NONE, B_BOUNDS };
// One row of the settings template. addrconf_conf_dir_add turns it into a live table entry by
// moving the field's offset from template_conf to the record of the directory being made.
struct conf_entry {
    const char* name;
    void* field;  // in template_conf
    int size;
    proc_handler* handler;
    const void* lo;
    const void* hi;
    bool bounded;  // extra1/extra2 are bounds rather than the device and the namespace
};
#define F(f) &template_conf.f, (int)sizeof(template_conf.f)
// A custom handler that calls entry_dev or entry_net needs bounded false, because with bounded
// true extra1 and extra2 carry the limits and would be misread as device and namespace pointers.
// That is why limits such as 1280 for mtu or 3 for addr_gen_mode are checked inside those
// handlers.
const conf_entry conf_entries[] = {
    {"forwarding", F(forwarding), forwarding_handler, nullptr, nullptr, false},
    {"hop_limit", F(hop_limit), proc_dointvec_minmax, SYSCTL_ONE, &int_255, true},
    {"mtu", F(mtu), mtu_handler, nullptr, nullptr, false},
    {"accept_ra", F(accept_ra), proc_dointvec, nullptr, nullptr, false},
    {"accept_redirects", F(accept_redirects), proc_dointvec, nullptr, nullptr, false},
    {"autoconf", F(autoconf), proc_dointvec, nullptr, nullptr, false},
    {"dad_transmits", F(dad_transmits), proc_dointvec, nullptr, nullptr, false},
    {"router_solicitations", F(router_solicitations), proc_dointvec_minmax, &int_m1, nullptr, true},
    {"router_solicitation_interval", F(router_solicitation_interval), proc_dointvec_jiffies, nullptr, nullptr, false},
    {"router_solicitation_max_interval", F(router_solicitation_max_interval), proc_dointvec_jiffies, nullptr, nullptr,
     false},
    {"router_solicitation_delay", F(router_solicitation_delay), proc_dointvec_jiffies, nullptr, nullptr, false},
    {"force_mld_version", F(force_mld_version), proc_dointvec, nullptr, nullptr, false},
    {"mldv1_unsolicited_report_interval", F(mldv1_unsolicited_report_interval), proc_dointvec_msecs, nullptr,
     nullptr, false},
    {"mldv2_unsolicited_report_interval", F(mldv2_unsolicited_report_interval), proc_dointvec_msecs, nullptr,
     nullptr, false},
    {"use_tempaddr", F(use_tempaddr), proc_dointvec, nullptr, nullptr, false},
    {"temp_valid_lft", F(temp_valid_lft), proc_dointvec, nullptr, nullptr, false},
    {"temp_prefered_lft", F(temp_prefered_lft), proc_dointvec, nullptr, nullptr, false},
    {"regen_min_advance", F(regen_min_advance), proc_dointvec, nullptr, nullptr, false},
    {"regen_max_retry", F(regen_max_retry), proc_dointvec, nullptr, nullptr, false},
    {"max_desync_factor", F(max_desync_factor), proc_dointvec, nullptr, nullptr, false},
    {"max_addresses", F(max_addresses), proc_dointvec, nullptr, nullptr, false},
    {"accept_ra_defrtr", F(accept_ra_defrtr), proc_dointvec, nullptr, nullptr, false},
    {"ra_defrtr_metric", F(ra_defrtr_metric), proc_douintvec_minmax, &uint_1, nullptr, true},
    {"accept_ra_min_hop_limit", F(accept_ra_min_hop_limit), proc_dointvec, nullptr, nullptr, false},
    {"accept_ra_min_lft", F(accept_ra_min_lft), proc_dointvec, nullptr, nullptr, false},
    {"accept_ra_pinfo", F(accept_ra_pinfo), proc_dointvec, nullptr, nullptr, false},
    {"ra_honor_pio_life", F(ra_honor_pio_life), sysctl_handle_u8_minmax, SYSCTL_ZERO, &u8_1, true},
    {"ra_honor_pio_pflag", F(ra_honor_pio_pflag), sysctl_handle_u8_minmax, SYSCTL_ZERO, &u8_1, true},
    {"proxy_ndp", F(proxy_ndp), proxy_ndp_handler, nullptr, nullptr, false},
    {"accept_source_route", F(accept_source_route), proc_dointvec, nullptr, nullptr, false},
    {"disable_ipv6", F(disable_ipv6), disable_ipv6_handler, nullptr, nullptr, false},
    {"accept_dad", F(accept_dad), proc_dointvec, nullptr, nullptr, false},
    {"force_tllao", F(force_tllao), proc_dointvec, nullptr, nullptr, false},
    {"ndisc_notify", F(ndisc_notify), proc_dointvec, nullptr, nullptr, false},
    {"suppress_frag_ndisc", F(suppress_frag_ndisc), proc_dointvec, nullptr, nullptr, false},
    {"accept_ra_from_local", F(accept_ra_from_local), proc_dointvec, nullptr, nullptr, false},
    {"accept_ra_mtu", F(accept_ra_mtu), proc_dointvec, nullptr, nullptr, false},
    {"stable_secret", F(stable_secret), stable_secret_handler, nullptr, nullptr, false},
    {"use_oif_addrs_only", F(use_oif_addrs_only), proc_dointvec, nullptr, nullptr, false},
    {"ignore_routes_with_linkdown", F(ignore_routes_with_linkdown), linkdown_handler, nullptr, nullptr, false},
    {"drop_unicast_in_l2_multicast", F(drop_unicast_in_l2_multicast), proc_dointvec, nullptr, nullptr, false},
    {"drop_unsolicited_na", F(drop_unsolicited_na), proc_dointvec, nullptr, nullptr, false},
    {"keep_addr_on_down", F(keep_addr_on_down), proc_dointvec, nullptr, nullptr, false},
    {"seg6_enabled", F(seg6_enabled), proc_dointvec, nullptr, nullptr, false},
    {"enhanced_dad", F(enhanced_dad), proc_dointvec, nullptr, nullptr, false},
    {"addr_gen_mode", F(addr_gen_mode), addr_gen_mode_handler, nullptr, nullptr, false},
    {"disable_policy", F(disable_policy), disable_policy_handler, nullptr, nullptr, false},
    {"ndisc_tclass", F(ndisc_tclass), proc_dointvec_minmax, SYSCTL_ZERO, &int_255, true},
    {"rpl_seg_enabled", F(rpl_seg_enabled), proc_dointvec_minmax, SYSCTL_ZERO, SYSCTL_ONE, true},
    {"ioam6_enabled", F(ioam6_enabled), sysctl_handle_u8_minmax, SYSCTL_ZERO, &u8_1, true},
    {"ioam6_id", F(ioam6_id), proc_douintvec_minmax, SYSCTL_ZERO, &uint_65535, true},
    {"ioam6_id_wide", F(ioam6_id_wide), proc_douintvec, nullptr, nullptr, false},
    {"ndisc_evict_nocarrier", F(ndisc_evict_nocarrier), sysctl_handle_u8_minmax, SYSCTL_ZERO, &u8_1, true},
    {"accept_untracked_na", F(accept_untracked_na), proc_dointvec_minmax, SYSCTL_ZERO, &int_2, true},
    {"force_forwarding", F(force_forwarding), force_forwarding_handler, nullptr, nullptr, false},
};
#undef F
constexpr unsigned conf_count = sizeof(conf_entries) / sizeof(conf_entries[0]);
// Adding or dropping a row stops the build until this number is changed too. The array in conf_dir
// takes its size from the same count.
static_assert(conf_count == 55);

// Each registered directory has its own heap copy of the table, kept in sysctl_copy. It must stay
// allocated until the directory is unregistered, since the registration is handed a pointer into
// it.
struct conf_dir {
    ctl_table entries[conf_count];
};

// The record an entry of a registered directory belongs to.
inet6_conf* conf_of(const ctl_table* t, const void* template_field) {
    // Undoes the offset step of addrconf_conf_dir_add: if a field lies 8 bytes into template_conf,
    // data points 8 bytes into the real record, and taking 8 off gives the record's start. The
    // template field passed must be the one the entry was built from, or the result points
    // elsewhere.
    return (inet6_conf*)((char*)t->data - ((const char*)template_field - (const char*)&template_conf));
}
// Null for the "all" and "default" directories, which belong to no device.
inet6_device* entry_dev(const ctl_table* t) { return (inet6_device*)t->extra1; }
net* entry_net(const ctl_table* t) { return (net*)t->extra2; }

// State-changing writes take the routing-netlink lock without waiting;
// when it is busy the call is restarted with the position unchanged.
bool trylock_or_restart(s64* ppos, s64 old_pos, int* ret) {
    // addrconf_conf_dir_remove also runs under this lock when a device goes away, so a handler
    // that slept on it while its own directory was being removed could wait forever. On false the
    // caller must return *ret at once; on true it owns the lock and must release it.
    if (rtnl_trylock()) return true;
    *ppos = old_pos;
    *ret = -ERESTARTSYS;
    return false;
}

void notify_conf(net* ns, int type, const inet6_conf* c, inet6_device* idev) {
    // A record without a device is told apart by address: "all" is announced as interface -1 and
    // "default" as -2. The type names the changed setting; the callers use 2 for forwarding, 5 for
    // proxy_ndp, 6 for ignore_routes_with_linkdown and 9 for force_forwarding.
    int ifindex = idev ? idev->dev->ifindex : c == ns->ipv6.devconf_all ? -1 : -2;
    inet6_netconf_send(ns, RTM_NEWNETCONF, type, ifindex, c);
}

// An integer entry written through a private copy, so the handler can
// compare the old and the new value before storing.
int write_int(const ctl_table* t, int write, void* buffer, size_t* lenp, s64* ppos, int* out, int lo, int hi,
              bool bounded) {
    // The copy is loaded with the present value first, so a read prints it, and a write that fails
    // to parse leaves the record untouched. Storing the new value is the caller's job.
    int v = *(int*)t->data;
    ctl_table tmp = *t;
    tmp.data = &v;
    // The limits are this function's own parameters, which is enough because the temporary table
    // is used only during the call below.
    tmp.extra1 = bounded ? (void*)&lo : nullptr;
    tmp.extra2 = bounded ? (void*)&hi : nullptr;
    int ret = bounded ? proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos) : proc_dointvec(&tmp, write, buffer, lenp, ppos);
    *out = v;
    return ret;
}

// A device turned router joins the routers' groups and its addresses'
// subnet-router anycast addresses (or leaves them).
void forwarding_apply_dev(inet6_device* idev, int v) {
    net_device* dev = idev->dev;
    // The value is stored here, so callers pass a device whose old value they have already
    // compared.
    idev->conf.forwarding = v;
    if (dev->flags & IFF_MULTICAST) {
        // These give the all-routers groups of interface-local, link-local and site-local scope,
        // ff01::2, ff02::2 and ff05::2.
        static const u8 scopes[3] = {0x01, 0x02, 0x05};
        for (u8 scope : scopes) {
            in6_addr routers = {};
            routers.s6_addr[0] = 0xff;
            routers.s6_addr[1] = scope;
            routers.s6_addr[15] = 2;
            if (v) mld_dev_join(dev, &routers);
            else mld_dev_leave(dev, &routers);
        }
    }
    inet6_address* ifp;
    list_for_each_entry(ifp, &idev->addresses, if_link) {
        // A tentative address is passed over because inet6_addr_announce joins its anycast address
        // when detection ends, going by the forwarding value stored above.
        if (ifp->flags & IFA_F_TENTATIVE) continue;
        if (v) addrconf_subnet_anycast_join(ifp);
        else addrconf_subnet_anycast_leave(ifp);
    }
    notify_conf(dev_net(dev), 2, &idev->conf, idev);
}

int forwarding_handler(const ctl_table* t, int write, void* buffer, size_t* lenp, s64* ppos) {
    s64 pos = *ppos;
    int v;
    int ret = write_int(t, write, buffer, lenp, ppos, &v, 0, 0, false);
    // Reads and rejected writes leave here without having taken the lock or changed the record.
    // The position saved above matters only if the lock turns out to be busy.
    if (!write || ret) return ret;
    if (!trylock_or_restart(ppos, pos, &ret)) return ret;
    net* ns = entry_net(t);
    inet6_conf* c = conf_of(t, &template_conf.forwarding);
    int old = c->forwarding;
    c->forwarding = v;
    if (c == ns->ipv6.devconf_dflt) {
        // Values are compared as on or off, so a change from 1 to 2 is stored but not announced.
        if (!old != !v) notify_conf(ns, 2, c, nullptr);
    } else if (c == ns->ipv6.devconf_all) {
        int dold = ns->ipv6.devconf_dflt->forwarding;
        // "default" follows "all", so devices created later start with the same forwarding state.
        ns->ipv6.devconf_dflt->forwarding = v;
        net_device* d;
        for_each_netdev(ns, d) {
            inet6_device* idev = inet6_dev_peek(d);
            // Devices whose on or off state already matches are left alone: with "all" set to 2, a
            // device at 1 keeps its 1.
            if (idev && !idev->conf.forwarding != !v) forwarding_apply_dev(idev, v);
            // Switching forwarding off through "all" clears force_forwarding on every device that
            // has a record, even where forwarding itself was already off.
            if (idev && !v) idev->conf.force_forwarding = 0;
        }
        if (!dold != !v) notify_conf(ns, 2, ns->ipv6.devconf_dflt, nullptr);
        if (!old != !v) notify_conf(ns, 2, c, nullptr);
        if (!v) ns->ipv6.devconf_all->force_forwarding = 0;
        // Default routers are dropped when forwarding goes on; switching it off removes no routes
        // here.
        if (v) ipv6_default_routers_purge(ns);
    } else if (!old != !v) {
        // Reached for a device directory when the on or off state changes. forwarding_apply_dev
        // stores the value once more and sends the notification.
        forwarding_apply_dev(entry_dev(t), v);
        if (v) ipv6_default_routers_purge(ns);
    }
    rtnl_unlock();
    return 0;
}

// Accepts 0 and 1 only. A write to "all" is carried to the existing devices but, unlike
// forwarding, not to "default", so devices created later do not inherit it.
int force_forwarding_handler(const ctl_table* t, int write, void* buffer, size_t* lenp, s64* ppos) {
    s64 pos = *ppos;
    int v;
    int ret = write_int(t, write, buffer, lenp, ppos, &v, 0, 1, true);
    if (!write || ret) return ret;
    if (!trylock_or_restart(ppos, pos, &ret)) return ret;
    net* ns = entry_net(t);
    inet6_conf* c = conf_of(t, &template_conf.force_forwarding);
    int old = c->force_forwarding;
    c->force_forwarding = v;
    if (old != v) {
        if (c == ns->ipv6.devconf_all) {
            net_device* d;
            for_each_netdev(ns, d) {
                inet6_device* idev = inet6_dev_peek(d);
                if (!idev) continue;
                int dold = idev->conf.force_forwarding;
                idev->conf.force_forwarding = v;
                // Each device that really changes is announced on its own before the record that
                // was written.
                if (!dold != !v) notify_conf(ns, 9, &idev->conf, idev);
            }
        }
        notify_conf(ns, 9, c, entry_dev(t));
    }
    rtnl_unlock();
    return 0;
}

// The new value goes straight into the record without the routing-netlink lock, so the old one is
// read first to tell whether a notification is due. Writing the same value again sends none.
int proxy_ndp_handler(const ctl_table* t, int write, void* buffer, size_t* lenp, s64* ppos) {
    inet6_conf* c = conf_of(t, &template_conf.proxy_ndp);
    int old = c->proxy_ndp;
    int ret = proc_dointvec(t, write, buffer, lenp, ppos);
    if (write && !ret && old != c->proxy_ndp) notify_conf(entry_net(t), 5, c, entry_dev(t));
    return ret;
}

int linkdown_handler(const ctl_table* t, int write, void* buffer, size_t* lenp, s64* ppos) {
    s64 pos = *ppos;
    int v;
    int ret = write_int(t, write, buffer, lenp, ppos, &v, 0, 0, false);
    if (!write || ret) return ret;
    if (!trylock_or_restart(ppos, pos, &ret)) return ret;
    net* ns = entry_net(t);
    inet6_conf* c = conf_of(t, &template_conf.ignore_routes_with_linkdown);
    int old = c->ignore_routes_with_linkdown;
    c->ignore_routes_with_linkdown = v;
    if (c == ns->ipv6.devconf_all) {
        // Copied to "default" without a separate notification; the devices changed below and the
        // "all" record get one each.
        ns->ipv6.devconf_dflt->ignore_routes_with_linkdown = v;
        net_device* d;
        for_each_netdev(ns, d) {
            inet6_device* idev = inet6_dev_peek(d);
            if (!idev || idev->conf.ignore_routes_with_linkdown == v) continue;
            idev->conf.ignore_routes_with_linkdown = v;
            notify_conf(ns, 6, &idev->conf, idev);
        }
    }
    if (old != v) notify_conf(ns, 6, c, entry_dev(t));
    rtnl_unlock();
    return 0;
}

int addrconf_netdev_event(notifier_entry*, unsigned long event, void* ptr);

void disable_ipv6_apply_dev(inet6_device* idev, int v) {
    // Without this test, writing the value a device already has would replay a down or up event on
    // it.
    if (idev->conf.disable_ipv6 == v) return;
    // Must be stored before the event is replayed. The up path gives up while disable_ipv6 is set,
    // and the down path keeps no addresses once it is set.
    idev->conf.disable_ipv6 = v;
    netdev_notifier_info info = {};
    info.dev = idev->dev;
    addrconf_netdev_event(nullptr, v ? NETDEV_DOWN : NETDEV_UP, &info);
}

int disable_ipv6_handler(const ctl_table* t, int write, void* buffer, size_t* lenp, s64* ppos) {
    s64 pos = *ppos;
    int v;
    int ret = write_int(t, write, buffer, lenp, ppos, &v, 0, 0, false);
    if (!write || ret) return ret;
    if (!trylock_or_restart(ppos, pos, &ret)) return ret;
    net* ns = entry_net(t);
    inet6_conf* c = conf_of(t, &template_conf.disable_ipv6);
    // Writing "default" touches no existing device; it is the value that new records copy.
    if (c == ns->ipv6.devconf_dflt) {
        c->disable_ipv6 = v;
    } else if (c == ns->ipv6.devconf_all) {
        c->disable_ipv6 = v;
        // Writing "all" also changes "default", so a device registered later comes up with the
        // same choice as the present ones.
        ns->ipv6.devconf_dflt->disable_ipv6 = v;
        net_device* d;
        for_each_netdev(ns, d) {
            inet6_device* idev = inet6_dev_peek(d);
            if (idev) disable_ipv6_apply_dev(idev, v);
        }
    } else {
        disable_ipv6_apply_dev(entry_dev(t), v);
    }
    rtnl_unlock();
    return 0;
}

int mtu_handler(const ctl_table* t, int write, void* buffer, size_t* lenp, s64* ppos) {
    inet6_device* idev = entry_dev(t);
    // The range runs from 1280, the smallest MTU IPv6 permits, to the device's own MTU at the
    // moment of the write. "all" and "default" have no device and so no practical upper limit.
    int hi = idev ? (int)idev->dev->mtu : 0x7fffffff;
    int v;
    int ret = write_int(t, write, buffer, lenp, ppos, &v, 1280, hi, true);
    if (write && !ret) *(int*)t->data = v;
    return ret;
}

int disable_policy_handler(const ctl_table* t, int write, void* buffer, size_t* lenp, s64* ppos) {
    s64 pos = *ppos;
    int v;
    int ret = write_int(t, write, buffer, lenp, ppos, &v, 0, 0, false);
    if (!write || ret) return ret;
    if (!trylock_or_restart(ppos, pos, &ret)) return ret;
    net* ns = entry_net(t);
    inet6_conf* c = conf_of(t, &template_conf.disable_policy);
    // For "default" and a single device this store is the whole effect; a write to "all" is copied
    // to each device record below, but not to "default".
    c->disable_policy = v;
    if (c == ns->ipv6.devconf_all) {
        net_device* d;
        for_each_netdev(ns, d) {
            inet6_device* idev = inet6_dev_peek(d);
            if (idev) idev->conf.disable_policy = v;
        }
    }
    rtnl_unlock();
    return 0;
}

int addr_gen_mode_handler(const ctl_table* t, int write, void* buffer, size_t* lenp, s64* ppos) {
    s64 pos = *ppos;
    // Parsed as unsigned, so negative text is refused and the single test against 3 below covers
    // the whole range.
    unsigned v = (unsigned)*(int*)t->data;
    ctl_table tmp = *t;
    tmp.data = &v;
    tmp.extra1 = tmp.extra2 = nullptr;
    int ret = proc_douintvec(&tmp, write, buffer, lenp, ppos);
    if (!write || ret) return ret;
    if (v > 3) return -EINVAL;
    if (!trylock_or_restart(ppos, pos, &ret)) return ret;
    net* ns = entry_net(t);
    inet6_conf* c = conf_of(t, &template_conf.addr_gen_mode);
    inet6_device* idev = entry_dev(t);
    // Mode 2 on a device needs a secret, either its own or the one in "default". Writes to "all"
    // and "default" are not tested, as they have no device.
    if (idev && v == 2 && !idev->conf.stable_secret.is_set && !ns->ipv6.devconf_dflt->stable_secret.is_set) {
        rtnl_unlock();
        return -EINVAL;
    }
    if (c == ns->ipv6.devconf_all) {
        ns->ipv6.devconf_dflt->addr_gen_mode = (int)v;
        net_device* d;
        for_each_netdev(ns, d) {
            inet6_device* di = inet6_dev_peek(d);
            if (di) di->conf.addr_gen_mode = (int)v;
        }
    }
    c->addr_gen_mode = (int)v;
    rtnl_unlock();
    return 0;
}

// Parses an IPv6 address text ("x:x::x"); 0 or -1.
int parse_in6(const char* s, in6_addr* out) {
    // Groups before the "::" collect in head and those after it in tail, so the length of the gap
    // need not be known while reading. For 1:2::9, head is {1, 2} and tail is {9}; the 9 lands in
    // group 8 - 1 + 0 = 7 and groups 2 to 6 stay zero.
    u16 head[8], tail[8];
    int nh = 0, nt = 0;
    bool gap = false;
    const char* p = s;
    if (p[0] == ':' && p[1] == ':') {
        gap = true;
        p += 2;
    }
    while (*p && *p != '\n') {
        unsigned v = 0;
        int digits = 0;
        // Reads up to five digits so that a group of five is noticed and refused, instead of being
        // split after the fourth.
        while (digits < 5) {
            char ch = *p;
            int d = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                  : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
            if (d < 0) break;
            v = v * 16 + (unsigned)d;
            digits++;
            p++;
        }
        // No digits means a stray character or a third colon in a row; both are refused. Dotted
        // IPv4 endings are refused too, since a dot is neither a digit nor a separator here.
        if (!digits || digits > 4) return -1;
        if (gap) {
            if (nt == 8) return -1;
            tail[nt++] = (u16)v;
        } else {
            if (nh == 8) return -1;
            head[nh++] = (u16)v;
        }
        if (*p == ':') {
            p++;
            if (*p == ':') {
                if (gap) return -1;
                gap = true;
                p++;
            } else if (!*p || *p == '\n') {
                // A single colon must be followed by another group, so text ending in one is
                // refused, while text ending in "::" is fine.
                return -1;
            }
        } else if (*p && *p != '\n') {
            return -1;
        }
    }
    // "::" must stand for at least one group, so at most seven may be written beside it; without
    // it exactly eight are needed. *out is written only after this test, so a failed parse leaves
    // it alone.
    if (gap ? nh + nt > 7 : nh != 8) return -1;
    memset(out, 0, sizeof(*out));
    for (int i = 0; i < nh; i++) {
        out->s6_addr[2 * i] = (u8)(head[i] >> 8);
        out->s6_addr[2 * i + 1] = (u8)head[i];
    }
    for (int i = 0; i < nt; i++) {
        int at = 8 - nt + i;
        out->s6_addr[2 * at] = (u8)(tail[i] >> 8);
        out->s6_addr[2 * at + 1] = (u8)tail[i];
    }
    return 0;
}

int stable_secret_handler(const ctl_table* t, int write, void* buffer, size_t* lenp, s64* ppos) {
    net* ns = entry_net(t);
    inet6_conf* c = conf_of(t, &template_conf.stable_secret);
    // The "all" record has no secret, so reading and writing it both fail. Elsewhere a read fails
    // until a secret has been set.
    if (c == ns->ipv6.devconf_all) return -EIO;
    if (!write && !c->stable_secret.is_set) return -EIO;
    s64 pos = *ppos;
    int ret = 0;
    if (!trylock_or_restart(ppos, pos, &ret)) return ret;
    // Room for the longest plain form, eight groups of four digits and seven colons, which is 39
    // characters and the terminator.
    char text[46];
    if (!write) snprintf(text, sizeof(text), "%pI6", &c->stable_secret.secret);
    ctl_table tmp = *t;
    tmp.data = text;
    tmp.maxlen = sizeof(text);
    if (write) text[0] = 0;
    ret = proc_dostring(&tmp, write, buffer, lenp, ppos);
    if (write && !ret) {
        in6_addr a;
        if (parse_in6(text, &a)) {
            ret = -EIO;
        } else {
            c->stable_secret.secret = a;
            // A secret turns on address generation mode 2: for a device on that device alone, for
            // "default" on all existing devices. The mode field of "default" itself is left alone,
            // because inet6_dev_create looks at is_set when it makes a record.
            c->stable_secret.is_set = true;
            if (c == ns->ipv6.devconf_dflt) {
                net_device* d;
                for_each_netdev(ns, d) {
                    inet6_device* idev = inet6_dev_peek(d);
                    if (idev) idev->conf.addr_gen_mode = 2;
                }
            } else {
                c->addr_gen_mode = 2;
            }
        }
    }
    rtnl_unlock();
    return ret;
}

// Builds and registers one settings directory for record c; idev is null for "all" and "default".
// On failure c holds no directory, so addrconf_conf_dir_remove may still be called on it.
int addrconf_conf_dir_add(net* ns, const char* name, inet6_conf* c, inet6_device* idev) {
    char path[32];
    // The fixed part is 14 characters, so names of up to 16 fit; a longer one is refused rather
    // than registered under a cut-off path.
    if (snprintf(path, sizeof(path), "net/ipv6/conf/%s", name) > 30) return -EINVAL;
    conf_dir* d = (conf_dir*)kzalloc(sizeof(conf_dir), GFP_KERNEL);
    if (!d) return -ENOBUFS;
    for (unsigned i = 0; i < conf_count; i++) {
        const conf_entry& e = conf_entries[i];
        ctl_table& ct = d->entries[i];
        ct.procname = e.name;
        ct.data = (char*)c + ((char*)e.field - (char*)&template_conf);
        ct.maxlen = e.size;
        // The secret is readable and writable by the owner alone; every other setting can be read
        // by all users.
        ct.mode = e.handler == stable_secret_handler ? 0600 : 0644;
        ct.handler = e.handler;
        if (e.bounded) {
            ct.extra1 = (void*)e.lo;
            ct.extra2 = (void*)e.hi;
        } else {
            ct.extra1 = idev;
            ct.extra2 = ns;
        }
    }
    c->sysctl_header = net_sysctl_register(ns, path, d->entries, conf_count);
    if (!c->sysctl_header) {
        kfree(d);
        return -ENOMEM;
    }
    c->sysctl_copy = d;
    // Neighbour settings are registered with the device's directory, but only when their table is
    // absent. The rename path relies on this: it removes them first and gets them back under the
    // new name through this call.
    if (idev && idev->nd_params && !idev->nd_params->sysctl_table)
        neigh_parms_sysctl_add(idev->dev, idev->nd_params, ndisc_param_sysctl_hook);
    int ifindex = idev ? idev->dev->ifindex : c == ns->ipv6.devconf_all ? -1 : -2;
    inet6_netconf_send(ns, RTM_NEWNETCONF, -1, ifindex, c);
    return 0;
}

void addrconf_conf_dir_remove(net* ns, inet6_conf* c, int ifindex) {
    // Makes removal harmless for a record whose directory was never registered or is already gone,
    // which the error paths of inet6_dev_create depend on.
    if (!c->sysctl_header) return;
    // The table may be freed only after it is unregistered, since a reader could still be going
    // through it until then.
    unregister_sysctl_table(c->sysctl_header);
    kfree(c->sysctl_copy);
    c->sysctl_header = nullptr;
    c->sysctl_copy = nullptr;
    inet6_netconf_send(ns, RTM_DELNETCONF, 0, ifindex, nullptr);
}

// ---- the address hash ----

}  // namespace

extern "C" u32 inet6_addr_hash(const net* ns, const in6_addr* a) {
    u32 w[4];
    for (int i = 0; i < 4; i++) w[i] = in6_word(a, i);
    u32 v = jenkins_hash_words(w, 4, ns->hash_seed);
    // Multiplying spreads the mixed bits upwards and the shift keeps the top IN6_ADDR_HSIZE_SHIFT
    // of them as the bucket number. The per-namespace seed makes the same address fall into
    // different buckets in different namespaces.
    return (v * 0x61C88647u) >> (32 - IN6_ADDR_HSIZE_SHIFT);
}

namespace {

bool is_loopback_or_noarp(const net_device* dev) { return dev->flags & (IFF_LOOPBACK | IFF_NOARP); }

int src_scope_of(const inet6_address* ifp) { return ipv6_addr_src_scope(__ipv6_addr_type(&ifp->address)); }

void ifp_free_rcu(rcu_head* h) {
    // Runs after a grace period, when no RCU reader of the hash can still be looking at the
    // address. The reference on its host route is given back here, so readers may use the route
    // pointer until then.
    inet6_address* ifp = container_of(h, inet6_address, rcu);
    if (ifp->local_route) fib6_route_release((fib6_route*)ifp->local_route);
    kfree(ifp);
}

// ---- DAD ----

void addrconf_solicited_join(net_device* dev, const in6_addr* a) {
    if (dev->flags & (IFF_LOOPBACK | IFF_NOARP)) return;
    in6_addr maddr;
    ipv6_solicited_node_addr(a, &maddr);
    mld_dev_join(dev, &maddr);
}
void addrconf_solicited_leave(net_device* dev, const in6_addr* a) {
    // The same device test as in the join, so a leave is not attempted where no join took place.
    if (dev->flags & (IFF_LOOPBACK | IFF_NOARP)) return;
    in6_addr maddr;
    ipv6_solicited_node_addr(a, &maddr);
    mld_dev_leave(dev, &maddr);
}

void dad_queue(inet6_address* ifp, unsigned long delay) {
    // Pending work owns one reference to the address. It is taken before queueing, because the
    // work could run and drop it before this function returns. dad_work_step releases it, or
    // whoever manages to cancel the work.
    inet6_addr_hold(ifp);
    if (!mod_delayed_work_on(WORK_CPU_UNBOUND, addrconf_wq, &ifp->dad_task, delay)) return;
    inet6_addr_release(ifp);  // it was already pending: one reference is enough
}

void dad_finished(inet6_address* ifp, bool bump, bool send_na);

// Ends detection without success. With failed false the address just stays tentative; with failed
// true a permanent address stays, marked as failed and no longer optimistic, and any other is
// removed.
void dad_abort(inet6_address* ifp, bool failed) {
    spin_lock_bh(&ifp->lock);
    if (failed) ifp->flags |= IFA_F_DADFAILED;
    u32 flags = ifp->flags;
    spin_unlock_bh(&ifp->lock);
    if ((flags & IFA_F_PERMANENT) || !failed) {
        // A successful cancel means the work will not run, so the reference it owned has to be
        // dropped here.
        if (cancel_delayed_work(&ifp->dad_task)) inet6_addr_release(ifp);
        spin_lock_bh(&ifp->lock);
        ifp->flags |= IFA_F_TENTATIVE;
        if (failed) ifp->flags &= ~IFA_F_OPTIMISTIC;
        spin_unlock_bh(&ifp->lock);
        if (failed) inet6_addr_announce(0, ifp);
        return;
    }
    // inet6_addr_remove consumes a reference, and the one held by the running work is still
    // released by dad_work_step, so another is taken for it.
    inet6_addr_hold(ifp);
    inet6_addr_remove(ifp);
}

// Starts a round of probes by loading the counter and queueing the work. With dad_transmits 1 the
// first run sends one solicitation and leaves 0, and the next run, 1000 jiffies later, finds 0 and
// declares the address unique. With dad_transmits 0 the first run finishes without sending.
void dad_kick(inet6_address* ifp) {
    inet6_device* idev = ifp->owner_dev;
    unsigned long delay = 0;
    // Optimistic addresses start at once. Others wait a random time below
    // router_solicitation_delay, 0 to 999 jiffies for a value of 1000, so hosts that start
    // together do not all probe in the same instant.
    if (!(ifp->flags & IFA_F_OPTIMISTIC)) {
        u32 range = (u32)idev->conf.router_solicitation_delay;
        delay = range ? __get_random_u32_below(range) : 0;
    }
    ifp->dad_tag = 0;
    if (idev->conf.enhanced_dad || dev_net(idev->dev)->ipv6.devconf_all->enhanced_dad) {
        // A tag of 0 means that none is in use, so a random result of 0 is drawn again. The mask
        // keeps 48 bits.
        do {
            ifp->dad_tag = ((u64)get_random_u32() << 32 | get_random_u32()) & 0xffffffffffffull;
        } while (!ifp->dad_tag);
    }
    ifp->dad_remaining = (u8)idev->conf.dad_transmits;
    dad_queue(ifp, delay);
}

// Called from dad_work_step once the state is DAD_RUNNING. It finishes at once where no probing is
// wanted, leaves the address tentative while the link is not ready, and otherwise starts the
// probes.
void dad_begin_now(inet6_address* ifp) {
    inet6_device* idev = ifp->owner_dev;
    net_device* dev = idev->dev;
    net* ns = dev_net(dev);
    // The group join may sleep: it is taken before the address lock.
    addrconf_solicited_join(dev, &ifp->address);
    spin_lock_bh(&ifp->lock);
    // An address found dead gives up the group membership taken just above, so that join and leave
    // stay paired.
    if (ifp->dad_state == DAD_DEAD) {
        spin_unlock_bh(&ifp->lock);
        addrconf_solicited_leave(dev, &ifp->address);
        return;
    }
    // Probing is skipped when the device has no neighbours to ask, when both accept_dad values are
    // below 1, when the address is no longer tentative, or when it was added with IFA_F_NODAD. One
    // of the two accept_dad values at 1 is enough to probe.
    if (is_loopback_or_noarp(dev) || (ns->ipv6.devconf_all->accept_dad < 1 && idev->conf.accept_dad < 1) ||
        !(ifp->flags & IFA_F_TENTATIVE) || (ifp->flags & IFA_F_NODAD)) {
        bool was_tentative = ifp->flags & IFA_F_TENTATIVE;
        bool optimistic = ifp->flags & IFA_F_OPTIMISTIC;
        ifp->flags &= ~(IFA_F_TENTATIVE | IFA_F_OPTIMISTIC | IFA_F_DADFAILED);
        spin_unlock_bh(&ifp->lock);
        dad_finished(ifp, was_tentative, was_tentative && !optimistic);
        return;
    }
    if (!(idev->link_flags & IF6_READY)) {
        // The address lock is dropped first because dad_abort takes it again.
        spin_unlock_bh(&ifp->lock);
        dad_abort(ifp, false);
        return;
    }
    spin_unlock_bh(&ifp->lock);
    dad_kick(ifp);
}

// Performs one step of detection for one address, chosen by its state, and owns the reference that
// dad_queue took. Each path ends at out, where the lock and that reference are released; the
// address may be freed by that release and must not be used after it.
void dad_work_step(work_item* w) {
    delayed_work_item* dw = container_of(w, delayed_work_item, work);
    inet6_address* ifp = container_of(dw, inet6_address, dad_task);
    inet6_device* idev = ifp->owner_dev;
    rtnl_lock();
    spin_lock_bh(&ifp->lock);
    int state = ifp->dad_state;
    // The first run only sets things up. dad_begin_now queues the work again through dad_kick, so
    // the probes themselves go out in later runs.
    if (state == DAD_PRE) {
        ifp->dad_state = DAD_RUNNING;
        spin_unlock_bh(&ifp->lock);
        dad_begin_now(ifp);
        goto out;
    }
    if (state == DAD_ERROR) {
        // Leaving DAD_ERROR under the lock means that a further run finds DAD_POST and does
        // nothing.
        ifp->dad_state = DAD_POST;
        spin_unlock_bh(&ifp->lock);
        // With accept_dad 2 a conflict on the link-local address made from
        // the hardware address means the link itself is duplicated.
        bool disable = false;
        net* ns = dev_net(idev->dev);
        if ((ns->ipv6.devconf_all->accept_dad > 1 || idev->conf.accept_dad > 1) && !idev->conf.disable_ipv6 &&
            !(ifp->flags & IFA_F_STABLE_PRIVACY)) {
            in6_addr ll = {};
            ll.s6_addr[0] = 0xfe;
            ll.s6_addr[1] = 0x80;
            // Compares the address with the link-local one the hardware address would give. A
            // conflict on a hand-picked link-local address does not match, and so does not disable
            // the device.
            if (ipv6_iid_from_hwaddr(ll.s6_addr + 8, idev->dev) == 0 && ipv6_addr_equal(&ll, &ifp->address)) {
                // Set before addrconf_dev_down below, which then keeps no addresses, whatever
                // keep_addr_on_down says.
                idev->conf.disable_ipv6 = 1;
                disable = true;
                printk(KERN_INFO "IPv6: %s: IPv6 being disabled!\n", idev->dev->name);
            }
        }
        dad_abort(ifp, true);
        if (disable) addrconf_dev_down(idev->dev, false);
        goto out;
    }
    if (state != DAD_RUNNING) {
        spin_unlock_bh(&ifp->lock);
        goto out;
    }
    // All probes have gone out and the last waiting time has passed without a conflict moving the
    // state away from DAD_RUNNING, so the address becomes usable.
    if (!ifp->dad_remaining) {
        ifp->dad_state = DAD_POST;
        ifp->flags &= ~(IFA_F_TENTATIVE | IFA_F_OPTIMISTIC | IFA_F_DADFAILED);
        spin_unlock_bh(&ifp->lock);
        dad_finished(ifp, true, true);
        goto out;
    }
    spin_unlock_bh(&ifp->lock);
    if (idev->dying || !(idev->link_flags & IF6_READY)) goto out;
    {
        ifp->dad_remaining--;
        dad_queue(ifp, 1000);
        in6_addr mcaddr;
        ipv6_solicited_node_addr(&ifp->address, &mcaddr);
        // The probe carries the unspecified address as its source, since the address under test
        // may not be used before it is known to be unique.
        in6_addr any = {};
        ndisc_solicit_send(idev->dev, &ifp->address, &mcaddr, &any, ifp->dad_tag);
    }
out:
    rtnl_unlock();
    inet6_addr_release(ifp);
}

// Whether the address is the device's only usable link-local address.
bool lonely_linklocal(inet6_device* idev, const inet6_address* ifp) {
    spin_lock_bh(&idev->lock);
    inet6_address* o;
    bool alone = true;
    list_for_each_entry(o, &idev->addresses, if_link) {
        // Only permanent link-local addresses that are past detection count as others; one still
        // tentative, optimistic or failed does not stop ifp from being the first usable one.
        if (o == ifp || o->scope != IFA_LINK) continue;
        if ((o->flags & IFA_F_PERMANENT) && !(o->flags & (IFA_F_TENTATIVE | IFA_F_OPTIMISTIC | IFA_F_DADFAILED)))
            alone = false;
    }
    spin_unlock_bh(&idev->lock);
    return alone;
}

void dad_finished(inet6_address* ifp, bool bump, bool send_na) {
    (void)send_na;
    (void)bump;
    inet6_device* idev = ifp->owner_dev;
    net_device* dev = idev->dev;
    // Detection can end while a further run is queued; cancelling it returns that run's reference.
    if (cancel_delayed_work(&ifp->dad_task)) inet6_addr_release(ifp);
    // Announcing comes first because it puts the host route in place, before listener reports or
    // solicitations make use of the address.
    inet6_addr_announce(0, ifp);
    if (ifp->scope != IFA_LINK || !lonely_linklocal(idev, ifp)) return;
    // The device's link-local address is usable: listener reports leave
    // from it, and routers are asked for advertisements.
    mld_dad_complete(idev);
    // A host solicits routers unless accept_ra is 0; a device that forwards does so only with
    // accept_ra at 2.
    bool accept = idev->conf.forwarding ? idev->conf.accept_ra == 2 : idev->conf.accept_ra != 0;
    if (!accept || !idev->conf.router_solicitations || (dev->flags & IFF_LOOPBACK) || dev->type == 768) return;
    in6_addr src;
    if (ipv6_usable_linklocal(dev, &src, IFA_F_TENTATIVE)) return;
    static const in6_addr all_routers = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}};
    ndisc_router_solicit_send(dev, &src, &all_routers);
    spin_lock_bh(&idev->lock);
    // The first retry waits the configured interval give or take ten percent: 4000 gives 3600 to
    // 4400. The product is formed in long long because 4000 times 1100000 already exceeds 32 bits.
    idev->rs_backoff = (s32)((long long)idev->conf.router_solicitation_interval *
                             (900000 + __get_random_u32_below(200001)) / 1000000);
    idev->rs_count = 1;
    idev->link_flags |= IF6_RS_SENT;
    spin_unlock_bh(&idev->lock);
    // The armed timer owns a reference to the device record. mod_timer returns nonzero if the
    // timer was already pending, and so already had its reference, and the extra one is then
    // returned.
    inet6_dev_hold(idev);
    if (mod_timer(&idev->rs_retry_timer, jiffies + (unsigned long)idev->rs_backoff)) inet6_dev_release(idev);
}

// ---- lifetimes ----

void addrconf_lifetime_check(net* ns);

void addrconf_verify_work(work_item* w) {
    delayed_work_item* dw = container_of(w, delayed_work_item, work);
    // The work item is embedded in the namespace, so the namespace is found from it;
    // addrconf_net_exit cancels the work and waits before the namespace's tables are freed.
    net* ns = container_of(dw, net, ipv6.addr_chk_work);
    rtnl_lock();
    addrconf_lifetime_check(ns);
    rtnl_unlock();
}

// Comparing the signed difference keeps the answer right when jiffies wraps, as long as the two
// times lie less than half the range apart.
bool time_before_eq_l(unsigned long a, unsigned long b) { return (long)(a - b) <= 0; }

// Removes addresses past their valid lifetime, marks those past their preferred lifetime as
// deprecated, and schedules itself for the next moment something falls due. The caller holds the
// routing-netlink lock, which inet6_addr_remove requires.
void addrconf_lifetime_check(net* ns) {
    unsigned long now = jiffies;
    // The latest time for the next run, about 120 seconds ahead. Addresses can only bring it
    // closer.
    unsigned long next = round_jiffies_up(now + 120000);
    cancel_delayed_work(&ns->ipv6.addr_chk_work);
    for (unsigned b = 0; b < IN6_ADDR_HSIZE; b++) {
    restart:
        inet6_address* ifp;
        hlist_for_each_entry(ifp, &ns->ipv6.inet6_addr_lst[b], addr_lst) {
            if ((ifp->flags & IFA_F_PERMANENT) && ifp->preferred_life == INFINITY_LIFE_TIME) continue;
            spin_lock(&ifp->lock);
            // Whole seconds since the last update, counted 20 jiffies early: with a valid_life of
            // 60 the address is due from 59980 jiffies on. A run that comes slightly ahead of time
            // therefore still acts.
            unsigned long age = (now - ifp->updated + 20) / 1000;
            if (ifp->valid_life != INFINITY_LIFE_TIME && age >= ifp->valid_life) {
                spin_unlock(&ifp->lock);
                inet6_addr_hold(ifp);
                inet6_addr_remove(ifp);
                // The removal has unlinked the entry the walk stood on, so the bucket is read
                // again from its head.
                goto restart;
            } else if (ifp->preferred_life == INFINITY_LIFE_TIME) {
                spin_unlock(&ifp->lock);
                continue;
            } else if (age >= ifp->preferred_life) {
                // Noted before the flag is set, so an address is announced only when it becomes
                // deprecated. The repeated walk finds the flag already set and moves on, which is
                // why the restart comes to an end.
                bool deprecate = !(ifp->flags & IFA_F_DEPRECATED);
                ifp->flags |= IFA_F_DEPRECATED;
                unsigned long end = ifp->updated + (unsigned long)ifp->valid_life * 1000;
                // A deprecated address next matters when its valid lifetime ends; an infinite one
                // asks for no further run.
                if (ifp->valid_life != INFINITY_LIFE_TIME && time_before_eq_l(end, next)) next = end;
                spin_unlock(&ifp->lock);
                if (deprecate) {
                    inet6_addr_announce(0, ifp);
                    goto restart;
                }
            } else {
                // Still preferred, so the next event is the end of the preferred lifetime.
                unsigned long end = ifp->updated + (unsigned long)ifp->preferred_life * 1000;
                if (time_before_eq_l(end, next)) next = end;
                spin_unlock(&ifp->lock);
            }
        }
    }
    unsigned long next_sec = round_jiffies_up(next);
    // Waiting up to 250 jiffies longer for a whole second is accepted, as it lets wake-ups fall
    // together. An event at 10900 moves to 11000, while one at 10600 would have to wait 400 and
    // keeps its own time.
    unsigned long sched = (long)(next_sec - next) < 250 ? next_sec : next;
    // Runs are at least 1000 jiffies apart, so an address about to fall due cannot make the work
    // requeue itself without pause.
    if ((long)(sched - (now + 1000)) < 0) sched = now + 1000;
    mod_delayed_work_on(WORK_CPU_UNBOUND, addrconf_wq, &ns->ipv6.addr_chk_work, sched - now);
}

// ---- the device record ----

bool addrconf_link_usable(const net_device* dev) {
    if (!netif_oper_up(dev)) return false;
    // Carrier alone is not enough: until the device is activated its queues have the noop qdisc,
    // which drops what is sent. One queue with a real qdisc will do.
    for (unsigned i = 0; i < dev->num_tx_queues; i++) {
        netdev_tx_queue* q = netdev_get_tx_queue(dev, i);
        if (q->qdisc && q->qdisc != &noop_qdisc_record) return true;
    }
    return false;
}

// Addresses kept over a device going down get their routes back.
void restore_kept_routes(inet6_device* idev) {
    net* ns = dev_net(idev->dev);
    inet6_address* ifp;
    inet6_address* n;
    list_for_each_entry_safe(ifp, n, &idev->addresses, if_link) {
        // addrconf_dev_down clears local_route on the addresses it keeps, and that is the mark
        // looked for here. An address that still has its route is passed over.
        if (!(ifp->flags & IFA_F_PERMANENT) || ifp->local_route) continue;
        fib6_route* rt = ipv6_address_route_alloc(ns, idev, &ifp->address, false, GFP_ATOMIC, nullptr);
        if (IS_ERR(rt) || fib6_route_insert_plain(rt, ns)) {
            // Allocation and insertion share this failure path; only after a failed insertion is
            // there a route to release.
            if (!IS_ERR(rt)) fib6_route_release(rt);
            printk_ratelimited(KERN_INFO "IPv6: %s: Failed to add prefix route for address %pI6c; dropping\n",
                               idev->dev->name, &ifp->address);
            // An address without its host route would be of no use, so it is removed. The walk
            // uses the safe form of the list loop because of this.
            inet6_addr_hold(ifp);
            inet6_addr_remove(ifp);
            continue;
        }
        ifp->local_route = rt;
        // IFA_F_NOPREFIXROUTE leaves the prefix route to whoever added the address, so just the
        // host route comes back.
        if (!(ifp->flags & IFA_F_NOPREFIXROUTE))
            addrconf_add_prefix_route(&ifp->address, (int)ifp->plen, ifp->route_metric, idev->dev, 0, 0, GFP_ATOMIC);
    }
}

// Runs DAD for every tentative address that waits for it.
void dad_run_pending(inet6_device* idev) {
    inet6_address* ifp;
    list_for_each_entry(ifp, &idev->addresses, if_link) {
        if ((ifp->flags & IFA_F_TENTATIVE) && ifp->dad_state == DAD_PRE) dad_begin_address(ifp);
    }
}

// Translates device events into the life of the IPv6 record. disable_ipv6_apply_dev also calls it
// directly, with a made-up down or up event, so switching IPv6 off and on takes the same path as
// the device itself.
int addrconf_netdev_event(notifier_entry*, unsigned long event, void* ptr) {
    net_device* dev = netdev_notifier_info_to_dev(ptr);
    inet6_device* idev = inet6_dev_peek(dev);
    net* ns = dev_net(dev);
    switch (event) {
    case NETDEV_REGISTER:
        // A device with an MTU below 1280 gets no record at registration; a later change of its
        // MTU can still create one.
        if (!idev && dev->mtu >= 1280) {
            idev = inet6_dev_create(dev);
            if (IS_ERR(idev)) return notifier_from_errno((int)PTR_ERR(idev));
        }
        break;
    case NETDEV_CHANGEMTU:
        if (dev->mtu < 1280) {
            // IPv6 needs an MTU of at least 1280. Below that the loopback device loses only its
            // addresses and state, while any other device loses its whole record, as if it were
            // unregistered.
            addrconf_dev_down(dev, dev != ns->loopback_dev);
            break;
        }
        if (idev) {
            ipv6_device_mtu_change(dev, dev->mtu);
            idev->conf.mtu = (int)dev->mtu;
            break;
        }
        // The MTU has grown enough for a device without a record. If the new record finds the link
        // ready, the event carries on as though the device had just come up.
        idev = inet6_dev_find_or_create(dev);
        if (IS_ERR_OR_NULL(idev) || !(idev->link_flags & IF6_READY)) break;
        [[fallthrough]];
    case NETDEV_UP:
    case NETDEV_CHANGE: {
        if (idev && idev->conf.disable_ipv6) break;
        if (event == NETDEV_CHANGE && !addrconf_link_usable(dev)) {
            // A lost link reaches the routes alone; the record stays ready and the addresses stay
            // in place.
            ipv6_routes_device_down(dev, NETDEV_CHANGE);
            break;
        }
        if (event != NETDEV_CHANGE && !addrconf_link_usable(dev)) break;
        if (dev->mtu < 1280) break;
        if (!idev) {
            idev = inet6_dev_find_or_create(dev);
            if (IS_ERR_OR_NULL(idev)) break;
        }
        if (idev->conf.disable_ipv6) break;
        bool was_ready = idev->link_flags & IF6_READY;
        // The record was ready before, so only the link has returned: the link-down mark is taken
        // off the routes and the addresses are not configured anew.
        if (event == NETDEV_CHANGE && was_ready) {
            ipv6_routes_device_up(dev, RTNH_F_LINKDOWN);
            break;
        }
        idev->link_flags |= IF6_READY;
        if (!was_ready) mld_device_up(idev);
        // Kept addresses get their routes back before anything is probed. dad_run_pending comes
        // after automatic configuration, so that addresses left in DAD_PRE by either step are
        // queued by the same call.
        restore_kept_routes(idev);
        addrconf_auto_configure(dev);
        dad_run_pending(idev);
        ipv6_routes_device_up(dev, RTNH_F_DEAD);
        if (dev->mtu >= 1280) idev->conf.mtu = (int)dev->mtu;
        idev->updated = jiffies;
        inet6_link_message_send(RTM_NEWLINK, idev);
        break;
    }
    case NETDEV_DOWN: addrconf_dev_down(dev, false); break;
    case NETDEV_UNREGISTER:
        // Anycast addresses must go while the record still exists, since addrconf_dev_down
        // detaches it from the device.
        if (idev) ipv6_anycast_dev_flush(idev);
        addrconf_dev_down(dev, true);
        break;
    case NETDEV_PRE_TYPE_CHANGE:
        if (idev) mld_device_unmap(idev);
        break;
    case NETDEV_POST_TYPE_CHANGE:
        if (idev) mld_device_remap(idev);
        break;
    case NETDEV_CHANGENAME:
        if (idev) {
            // The statistics files and settings directories carry the device name, so they are
            // removed and made again under the new one. Addresses and routes are not touched.
            dev_snmp6_remove(idev);
            if (idev->nd_params) neigh_parms_sysctl_remove(idev->nd_params);
            addrconf_conf_dir_remove(ns, &idev->conf, dev->ifindex);
            int err = dev_snmp6_add(idev);
            if (!err) err = addrconf_conf_dir_add(ns, dev->name, &idev->conf, idev);
            if (err) return notifier_from_errno(err);
        }
        break;
    default: break;
    }
    return NOTIFY_OK;
}

notifier_entry addrconf_netdev_notifier = {addrconf_netdev_event, nullptr, 0};

// ---- /proc/net/if_inet6 ----

struct if6_iter {
    net* ns;
    unsigned bucket;
};

// Finds the entry by counting from the first bucket each time, so no cursor has to stay valid
// between reads. With two addresses in bucket 0 and one in bucket 3, position 2 gives the one in
// bucket 3; a position past the end gives null.
inet6_address* if6_at(net* ns, s64 pos, unsigned* bucket) {
    for (unsigned b = 0; b < IN6_ADDR_HSIZE; b++) {
        inet6_address* ifp;
        hlist_for_each_entry(ifp, &ns->ipv6.inet6_addr_lst[b], addr_lst) {
            if (pos-- == 0) {
                *bucket = b;
                return ifp;
            }
        }
    }
    return nullptr;
}

void* if6_start(seq_file* m, s64* pos) {
    if6_iter* it = (if6_iter*)m->sf_private;
    // Held until if6_stop, across the next and show calls, so the address being printed cannot be
    // freed meanwhile.
    rcu_read_lock();
    return if6_at(it->ns, *pos, &it->bucket);
}
void* if6_next(seq_file* m, void*, s64* pos) {
    if6_iter* it = (if6_iter*)m->sf_private;
    ++*pos;
    return if6_at(it->ns, *pos, &it->bucket);
}
void if6_stop(seq_file*, void*) { rcu_read_unlock(); }
int if6_show(seq_file* m, void* v) {
    inet6_address* ifp = (inet6_address*)v;
    // The address is printed as 32 hex digits without colons, and all numbers are in hex. The
    // flags are cut to their low eight bits, so higher ones do not show.
    seq_printf(m, "%pi6 %02x %02x %02x %02x %8s\n", &ifp->address, (unsigned)ifp->owner_dev->dev->ifindex,
               (unsigned)ifp->plen, (unsigned)ifp->scope, (unsigned)(u8)ifp->flags, ifp->owner_dev->dev->name);
    return 0;
}
const seq_ops if6_seq_ops = {if6_start, if6_stop, if6_next, if6_show};

// ---- per namespace ----

int addrconf_net_init(net* ns) {
    // Covers the allocations below; the later steps set their own error. Each failure label undoes
    // the steps that had succeeded and falls through to the ones before.
    int err = -ENOMEM;
    spin_lock_init(&ns->ipv6.addrconf_hash_lock);
    INIT_DELAYED_WORK(&ns->ipv6.addr_chk_work, addrconf_verify_work);
    atomic_set(&ns->ipv6.addr_generation, 0);
    ns->ipv6.inet6_addr_lst = (hlist_head*)kzalloc(sizeof(hlist_head) * IN6_ADDR_HSIZE, GFP_KERNEL);
    ns->ipv6.devconf_all = (inet6_conf*)kzalloc(sizeof(inet6_conf), GFP_KERNEL);
    ns->ipv6.devconf_dflt = (inet6_conf*)kzalloc(sizeof(inet6_conf), GFP_KERNEL);
    if (!ns->ipv6.inet6_addr_lst || !ns->ipv6.devconf_all || !ns->ipv6.devconf_dflt) goto fail_alloc;
    *ns->ipv6.devconf_all = builtin_conf(false);
    *ns->ipv6.devconf_dflt = builtin_conf(true);
    ns->ipv6.devconf_all->sysctl_header = ns->ipv6.devconf_dflt->sysctl_header = nullptr;
    ns->ipv6.devconf_all->sysctl_copy = ns->ipv6.devconf_dflt->sysctl_copy = nullptr;
    // The boot parameters go into "default" alone, from where each device created in this
    // namespace copies them.
    ns->ipv6.devconf_dflt->disable_ipv6 = ipv6_param_disable_ipv6;
    ns->ipv6.devconf_dflt->autoconf = ipv6_param_autoconf;
    ns->ipv6.devconf_all->stable_secret.is_set = false;
    ns->ipv6.devconf_dflt->stable_secret.is_set = false;
    // Comes before the two conf directories, and the exit path and the labels below remove it
    // after them.
    if ((err = ipv6_sysctls_net_init(ns))) goto fail_alloc;
    if ((err = addrconf_conf_dir_add(ns, "all", ns->ipv6.devconf_all, nullptr))) goto fail_sysctl;
    if ((err = addrconf_conf_dir_add(ns, "default", ns->ipv6.devconf_dflt, nullptr))) goto fail_all;
    if ((err = ipv6_statfiles_net_init(ns))) goto fail_dflt;
    if (!proc_create_net_data("if_inet6", 0444, ns->proc_net, &if6_seq_ops, sizeof(if6_iter), nullptr)) {
        err = -ENOMEM;
        goto fail_stat;
    }
    return 0;
fail_stat:
    ipv6_statfiles_net_exit(ns);
fail_dflt:
    addrconf_conf_dir_remove(ns, ns->ipv6.devconf_dflt, -2);
fail_all:
    addrconf_conf_dir_remove(ns, ns->ipv6.devconf_all, -1);
fail_sysctl:
    ipv6_sysctls_net_exit(ns);
fail_alloc:
    // Reached with some of the three allocations possibly missing; kfree accepts null.
    kfree(ns->ipv6.inet6_addr_lst);
    kfree(ns->ipv6.devconf_all);
    kfree(ns->ipv6.devconf_dflt);
    ns->ipv6.inet6_addr_lst = nullptr;
    return err;
}

void addrconf_net_exit(net* ns) {
    // Waits for a running check to end before the hash and the records it uses are freed.
    cancel_delayed_work_sync(&ns->ipv6.addr_chk_work);
    remove_proc_entry("if_inet6", ns->proc_net);
    ipv6_statfiles_net_exit(ns);
    addrconf_conf_dir_remove(ns, ns->ipv6.devconf_dflt, -2);
    addrconf_conf_dir_remove(ns, ns->ipv6.devconf_all, -1);
    ipv6_sysctls_net_exit(ns);
    // Devices should have taken their addresses with them by now; anything left in a bucket is
    // reported before the array goes.
    for (unsigned b = 0; b < IN6_ADDR_HSIZE; b++) WARN_ON(!hlist_empty(&ns->ipv6.inet6_addr_lst[b]));
    kfree(ns->ipv6.inet6_addr_lst);
    kfree(ns->ipv6.devconf_all);
    kfree(ns->ipv6.devconf_dflt);
    ns->ipv6.inet6_addr_lst = nullptr;
}

pernet_operations addrconf_ops = {{}, addrconf_net_init, addrconf_net_exit, nullptr};

} // namespace

// ---- device records ----

extern "C" inet6_device* inet6_dev_peek(const net_device* dev) { return (inet6_device*)READ_ONCE(dev->ip6_ptr); }

// Returns the record with a reference that the caller must drop, or null. The RCU section keeps
// the record from being freed between reading the pointer and taking the reference.
extern "C" inet6_device* inet6_dev_hold_get(const net_device* dev) {
    rcu_read_lock();
    inet6_device* idev = inet6_dev_peek(dev);
    if (idev) inet6_dev_hold(idev);
    rcu_read_unlock();
    return idev;
}

// Makes the IPv6 record of a device from the namespace's "default" settings and attaches it.
// Failures come back as an error pointer, not as null, with the partly built record undone. The
// caller holds the routing-netlink lock.
extern "C" inet6_device* inet6_dev_create(net_device* dev) {
    ASSERT_RTNL_ADDRCONF();
    // The blackhole device is exempt from the MTU rule, and further down it gets no statistics
    // files, settings directory or group memberships.
    if (dev->mtu < 1280 && dev != blackhole_device) return (inet6_device*)ERR_PTR(-EINVAL);
    inet6_device* idev = (inet6_device*)kzalloc(sizeof(inet6_device), GFP_KERNEL);
    if (!idev) return (inet6_device*)ERR_PTR(-ENOMEM);
    net* ns = dev_net(dev);
    idev->dev = dev;
    INIT_LIST_HEAD(&idev->addresses);
    INIT_LIST_HEAD(&idev->temp_addresses);
    spin_lock_init(&idev->lock);
    timer_setup(&idev->rs_retry_timer, addrconf_rs_retry, 0);
    idev->conf = *ns->ipv6.devconf_dflt;
    // The copy also brought the directory pointers of "default". Left in place, removing this
    // device would unregister and free that directory.
    idev->conf.sysctl_header = nullptr;
    idev->conf.sysctl_copy = nullptr;
    // A secret in "default" means mode 2 for new devices, even though setting it does not change
    // the mode field of "default".
    if (idev->conf.stable_secret.is_set) idev->conf.addr_gen_mode = 2;
    idev->conf.mtu = (int)dev->mtu;
    idev->last_ra_mtu = 0;
    idev->nd_params = neigh_parms_create(dev, &nd_tbl);
    if (!idev->nd_params) {
        kfree(idev);
        return (inet6_device*)ERR_PTR(-ENOMEM);
    }
    dev_ref_get(dev);
    // This first reference belongs to the device's pointer and is dropped by addrconf_dev_down on
    // unregister. The failure paths below release the same one.
    refcount_set(&idev->refs, 1);
    if (dev != blackhole_device) {
        int err = dev_snmp6_add(idev);
        if (err) {
            neigh_parms_drop(&nd_tbl, idev->nd_params);
            idev->nd_params = nullptr;
            // Marked dying before the last reference goes, as on the ordinary way out.
            idev->dying = 1;
            inet6_dev_release(idev);
            return (inet6_device*)ERR_PTR(-ENOMEM);
        }
    }
    // Below 1, so the device's own value never asks for detection where there are no neighbours to
    // ask.
    if (dev->flags & (IFF_LOOPBACK | IFF_NOARP)) idev->conf.accept_dad = -1;
    idev->temp_desync = 0xffffffffu;
    if ((dev->flags & IFF_LOOPBACK) || dev->type == 768 || dev->type == 769 || dev->type == 776 ||
        dev->type == 0xfffe)
        idev->conf.use_tempaddr = -1;
    // A device that is already running gets no further up event to set this, so its state is taken
    // over here.
    if (netif_running(dev) && addrconf_link_usable(dev)) idev->link_flags |= IF6_READY;
    idev->updated = jiffies;
    if (dev != blackhole_device) {
        int err = addrconf_conf_dir_add(ns, dev->name, &idev->conf, idev);
        // These names would collide with the two directories every namespace has, so such a device
        // is refused even if registration went through.
        if (strcmp(dev->name, "all") == 0 || strcmp(dev->name, "default") == 0) err = err ? err : -EINVAL;
        if (err) {
            dev_snmp6_remove(idev);
            if (idev->nd_params) neigh_parms_sysctl_remove(idev->nd_params);
            // Does nothing when the directory was never registered, so this one path serves both a
            // failed registration and a refused name.
            addrconf_conf_dir_remove(ns, &idev->conf, dev->ifindex);
            neigh_parms_drop(&nd_tbl, idev->nd_params);
            idev->nd_params = nullptr;
            idev->dying = 1;
            inet6_dev_release(idev);
            return (inet6_device*)ERR_PTR(err);
        }
    }
    mld_init_device(idev);
    // Published only once the record is filled in, since RCU readers may follow the pointer from
    // this moment on.
    rcu_assign_pointer(dev->ip6_ptr, (void*)idev);
    if (dev != blackhole_device) {
        static const in6_addr all_nodes_if = {{{0xff, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
        static const in6_addr all_nodes = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
        static const in6_addr all_routers = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}};
        mld_dev_join(dev, &all_nodes_if);
        mld_dev_join(dev, &all_nodes);
        // A device that inherits forwarding from "default" joins the link-local routers' group at
        // birth, because no change of the setting will do it later.
        if (idev->conf.forwarding && (dev->flags & IFF_MULTICAST)) mld_dev_join(dev, &all_routers);
    }
    return idev;
}

// Can return an error pointer from inet6_dev_create, so callers must test with IS_ERR and not for
// null.
extern "C" inet6_device* inet6_dev_find_or_create(net_device* dev) {
    ASSERT_RTNL_ADDRCONF();
    inet6_device* idev = inet6_dev_peek(dev);
    if (!idev) idev = inet6_dev_create(dev);
    return idev;
}

// Makes sure that addresses can be added: it creates the record if needed, passes on a creation
// error, and answers -EACCES where IPv6 is switched off on the device.
extern "C" int addrconf_prepare_dev(net_device* dev) {
    inet6_device* idev = inet6_dev_find_or_create(dev);
    if (IS_ERR(idev)) return (int)PTR_ERR(idev);
    if (idev->conf.disable_ipv6) return -EACCES;
    return 0;
}

// Takes IPv6 down on a device. Without unregister the record and its settings stay for the next up
// event, perhaps with the permanent addresses; with it everything goes and the device loses its
// record. A device without a record only has its routes disabled.
extern "C" void addrconf_dev_down(net_device* dev, bool unregister) {
    ASSERT_RTNL_ADDRCONF();
    ipv6_routes_disable_device(dev, unregister ? NETDEV_UNREGISTER : NETDEV_DOWN);
    inet6_device* idev = inet6_dev_peek(dev);
    if (!idev) return;
    net* ns = dev_net(dev);
    // A nonzero value in "all" overrides the device and only a positive result keeps addresses:
    // "all" 0 with device 1 keeps them, "all" -1 with device 1 does not.
    int keep_conf = ns->ipv6.devconf_all->keep_addr_on_down;
    if (!keep_conf) keep_conf = idev->conf.keep_addr_on_down;
    bool keep = !unregister && !idev->conf.disable_ipv6 && keep_conf > 0;
    // From here on inet6_addr_create refuses new addresses on this device and inet6_addr_announce
    // ignores plain state changes.
    if (unregister) idev->dying = 1;
    if (idev->link_flags & IF6_READY) mld_device_down(idev);
    idev->link_flags &= ~(IF6_READY | IF6_RS_SENT | IF6_RA_SEEN);
    // A timer that was still pending had a reference to the record, which is returned here.
    if (timer_delete_sync(&idev->rs_retry_timer)) inet6_dev_release(idev);
    // Temporary addresses go first, then every address not kept.
    for (;;) {
        // Each pass removes the first address not to be kept and then starts again from the head,
        // because removal changes the list. Kept addresses are skipped, so the loop ends when
        // nothing else is left.
        inet6_address* victim = nullptr;
        inet6_address* ifp;
        list_for_each_entry(ifp, &idev->addresses, if_link) {
            u32 type = ipv6_addr_type(&ifp->address);
            // Loopback and link-local addresses are removed even when addresses are kept, and so
            // is any address that is not permanent.
            bool kept = keep && (ifp->flags & IFA_F_PERMANENT) && !(type & (IPV6_ADDR_LOOPBACK | IPV6_ADDR_LINKLOCAL));
            if (kept) {
                // Later passes meet the same kept address again. The state test makes the
                // multicast group be left once, and DAD_PRE has detection run anew when the device
                // returns.
                if (ifp->dad_state != DAD_PRE) {
                    ifp->dad_state = DAD_PRE;
                    if (!(ifp->flags & IFA_F_NODAD)) ifp->flags |= IFA_F_TENTATIVE;
                    addrconf_solicited_leave(dev, &ifp->address);
                }
                fib6_route* local = (fib6_route*)ifp->local_route;
                if (local) {
                    // Cleared so that restore_kept_routes knows the route is missing. A route in
                    // the tree is also deleted there, and fib6_route_delete uses up a reference,
                    // hence the hold before it; the release after it returns the address's own.
                    ifp->local_route = nullptr;
                    if (local->node) {
                        fib6_route_hold(local);
                        fib6_route_delete(ns, local, false);
                    }
                    fib6_route_release(local);
                }
                continue;
            }
            victim = ifp;
            break;
        }
        if (!victim) break;
        inet6_addr_hold(victim);
        inet6_addr_remove(victim);
    }
    idev->updated = jiffies;
    idev->last_ra_mtu = 0;
    if (unregister) {
        // Files and directories go first, while the record and its neighbour parameters still
        // exist to be looked up.
        dev_snmp6_remove(idev);
        if (idev->nd_params) neigh_parms_sysctl_remove(idev->nd_params);
        addrconf_conf_dir_remove(ns, &idev->conf, dev->ifindex);
        neigh_device_down(&nd_tbl, dev);
        mld_destroy_device(idev);
        neigh_parms_drop(&nd_tbl, idev->nd_params);
        idev->nd_params = nullptr;
        // New lookups find no record from here on, and the release that follows drops the
        // reference inet6_dev_create set up.
        RCU_INIT_POINTER(dev->ip6_ptr, nullptr);
        inet6_dev_release(idev);
    }
}

// ---- addresses ----

extern "C" inet6_address* inet6_addr_create(inet6_device* idev, const inet6_addr_config* cfg, bool can_block,
                                            netlink_ext_ack* extack) {
    u32 type = ipv6_addr_type(cfg->pfx);
    net_device* dev = idev->dev;
    net* ns = dev_net(dev);
    if (type == IPV6_ADDR_ANY) {
        NL_SET_ERR_MSG(extack, "ipv6: Invalid address");
        return (inet6_address*)ERR_PTR(-EADDRNOTAVAIL);
    }
    if ((type & IPV6_ADDR_MULTICAST) && !(cfg->ifa_flags & IFA_F_MCAUTOJOIN)) {
        NL_SET_ERR_MSG(extack, "ipv6: Cannot assign multicast address without \"IFA_F_MCAUTOJOIN\" flag");
        return (inet6_address*)ERR_PTR(-EADDRNOTAVAIL);
    }
    if ((type & IPV6_ADDR_LOOPBACK) && !(dev->flags & IFF_LOOPBACK)) {
        NL_SET_ERR_MSG(extack, "ipv6: Cannot assign loopback address on this device");
        return (inet6_address*)ERR_PTR(-EADDRNOTAVAIL);
    }
    if (idev->dying) {
        NL_SET_ERR_MSG(extack, "ipv6: device is going away");
        return (inet6_address*)ERR_PTR(-ENODEV);
    }
    if (idev->conf.disable_ipv6) {
        NL_SET_ERR_MSG(extack, "ipv6: IPv6 is disabled on this device");
        return (inet6_address*)ERR_PTR(-EACCES);
    }
    // The validators may veto the address before anything is allocated. They are skipped when the
    // caller cannot sleep, as in stable_privacy_regenerate.
    if (can_block) {
        struct {
            in6_addr addr;
            inet6_device* idev;
            netlink_ext_ack* extack;
        } v = {*cfg->pfx, idev, extack};
        int ret = notifier_to_errno(inet6addr_validator_chain_call(NETDEV_UP, &v));
        if (ret) return (inet6_address*)ERR_PTR(ret);
    }
    gfp_t gfp = can_block ? GFP_KERNEL : GFP_ATOMIC;
    inet6_address* ifp = (inet6_address*)kzalloc(sizeof(inet6_address), gfp);
    if (!ifp) return (inet6_address*)ERR_PTR(-ENOBUFS);
    fib6_route* local = ipv6_address_route_alloc(ns, idev, cfg->pfx, false, gfp, extack);
    if (IS_ERR(local)) {
        kfree(ifp);
        // The error pointer of the failed route is handed on as the result.
        return (inet6_address*)local;
    }
    ifp->local_route = local;
    ifp->address = *cfg->pfx;
    if (cfg->peer_pfx) ifp->peer = *cfg->peer_pfx;
    ifp->plen = cfg->plen;
    ifp->route_metric = cfg->rt_priority;
    ifp->flags = cfg->ifa_flags;
    // Addresses start tentative unless the caller asked for no detection, and stay so until the
    // DAD work clears the flag.
    if (!(cfg->ifa_flags & IFA_F_NODAD)) ifp->flags |= IFA_F_TENTATIVE;
    ifp->valid_life = cfg->valid_lft;
    ifp->preferred_life = cfg->preferred_lft;
    ifp->scope = cfg->scope;
    ifp->origin = cfg->ifa_proto;
    ifp->created = ifp->updated = jiffies;
    ifp->dad_state = DAD_PRE;
    spin_lock_init(&ifp->lock);
    INIT_DELAYED_WORK(&ifp->dad_task, dad_work_step);
    INIT_HLIST_NODE(&ifp->addr_lst);
    INIT_LIST_HEAD(&ifp->if_link);
    INIT_LIST_HEAD(&ifp->tmp_link);
    refcount_set(&ifp->refs, 1);
    inet6_dev_hold(idev);
    ifp->owner_dev = idev;
    {
        spin_lock_bh(&ns->ipv6.addrconf_hash_lock);
        u32 h = inet6_addr_hash(ns, &ifp->address);
        inet6_address* o;
        hlist_for_each_entry(o, &ns->ipv6.inet6_addr_lst[h], addr_lst) {
            // The same address may exist on several devices but only once on each. Test and
            // insertion happen under one hold of the hash lock, so two callers cannot both add it.
            if (ipv6_addr_equal(&o->address, &ifp->address) && o->owner_dev->dev == dev) {
                spin_unlock_bh(&ns->ipv6.addrconf_hash_lock);
                inet6_dev_release(idev);
                fib6_route_release(local);
                // Freed directly and without a grace period, because the address was not yet in
                // the hash and no reader can have seen it.
                kfree(ifp);
                return (inet6_address*)ERR_PTR(-EEXIST);
            }
        }
        hlist_add_head(&ifp->addr_lst, &ns->ipv6.inet6_addr_lst[h]);
        spin_unlock_bh(&ns->ipv6.addrconf_hash_lock);
    }
    spin_lock_bh(&idev->lock);
    // The list runs from wide to narrow source scope, and a new address goes in front of the first
    // entry whose scope is not wider. With global (14) and link-local (2) present, a new
    // link-local one lands between them. ipv6_usable_linklocal relies on this order.
    int scope = src_scope_of(ifp);
    list_head* at = &idev->addresses;
    inet6_address* o;
    list_for_each_entry(o, &idev->addresses, if_link) {
        if (src_scope_of(o) <= scope) {
            at = &o->if_link;
            break;
        }
    }
    list_add_tail(&ifp->if_link, at);
    if (ifp->flags & IFA_F_TEMPORARY) {
        list_add(&ifp->tmp_link, &idev->temp_addresses);
        // The list of temporary addresses has its own reference, dropped in inet6_addr_remove.
        inet6_addr_hold(ifp);
    }
    // There are now two references, one for the list and one for the caller, or three for a
    // temporary address.
    inet6_addr_hold(ifp);
    spin_unlock_bh(&idev->lock);
    inet6addr_chain_call(NETDEV_UP, ifp);
    return ifp;
}

// Drops one reference; the last one also returns the hold on the device record. The memory goes
// after a grace period, since hash lookups may still be passing over the entry.
extern "C" void inet6_addr_release(inet6_address* ifp) {
    if (!refcount_dec_and_test(&ifp->refs)) return;
    // The count may reach zero only after inet6_addr_remove. An address still marked alive may
    // remain linked, so it is reported and left allocated rather than freed under its readers.
    if (ifp->dad_state != DAD_DEAD) {
        printk(KERN_WARNING "IPv6: Freeing alive inet6 address %p\n", ifp);
        return;
    }
    if (work_pending(&ifp->dad_task.work))
        printk(KERN_NOTICE "IPv6: delayed DAD work was pending while freeing ifa=%p\n", ifp);
    inet6_dev_release(ifp->owner_dev);
    call_rcu(&ifp->rcu, ifp_free_rcu);
}

// Takes the address out of the hash, the lists and the routes, and uses up one of the caller's
// references. Code that has none of its own to give calls inet6_addr_hold first.
extern "C" void inet6_addr_remove(inet6_address* ifp) {
    ASSERT_RTNL_ADDRCONF();
    spin_lock_bh(&ifp->lock);
    int old = ifp->dad_state;
    ifp->dad_state = DAD_DEAD;
    spin_unlock_bh(&ifp->lock);
    // Someone else has removed it already. Only the caller's reference is left to return.
    if (old == DAD_DEAD) {
        inet6_addr_release(ifp);
        return;
    }
    inet6_device* idev = ifp->owner_dev;
    net* ns = dev_net(idev->dev);
    spin_lock_bh(&ns->ipv6.addrconf_hash_lock);
    hlist_del_init(&ifp->addr_lst);
    spin_unlock_bh(&ns->ipv6.addrconf_hash_lock);
    // What becomes of the prefix route: kept for a permanent sibling,
    // expiring with the longest-lived other one, or deleted.
    enum { PFX_KEEP, PFX_EXPIRE, PFX_DELETE } action = PFX_DELETE;
    unsigned long expires = jiffies;
    if (ifp->flags & IFA_F_NOPREFIXROUTE) {
        action = PFX_KEEP;
    } else {
        inet6_address* o;
        list_for_each_entry(o, &idev->addresses, if_link) {
            // Only other addresses of this device with the same prefix and the same length have a
            // say in the route's fate.
            if (o == ifp || o->plen != ifp->plen || !ipv6_prefix_equal(&o->address, &ifp->address, ifp->plen)) continue;
            if (o->flags & (IFA_F_PERMANENT | IFA_F_NOPREFIXROUTE)) {
                action = PFX_KEEP;
                break;
            }
            action = PFX_EXPIRE;
            u32 valid = o->valid_life == INFINITY_LIFE_TIME ? 0 : (o->valid_life > 2147483 ? 2147483 : o->valid_life);
            unsigned long end = o->updated + (unsigned long)valid * 1000;
            // Keeps the latest end: with siblings that are valid for another 100 and 300 seconds,
            // the route is to last 300.
            if ((long)(end - expires) > 0) expires = end;
        }
    }
    spin_lock_bh(&idev->lock);
    bool was_temp = false;
    if (ifp->flags & IFA_F_TEMPORARY) {
        list_del_init(&ifp->tmp_link);
        was_temp = true;
        // A temporary address has a reference to the public address it was made from.
        if (ifp->public_addr) {
            inet6_addr_release(ifp->public_addr);
            ifp->public_addr = nullptr;
        }
    }
    list_del_init(&ifp->if_link);
    spin_unlock_bh(&idev->lock);
    // Returns the reference of the temporary list, outside the device lock.
    if (was_temp) inet6_addr_release(ifp);
    if (cancel_delayed_work(&ifp->dad_task)) inet6_addr_release(ifp);
    // Sent while the address still has its route and device, as announcing the removal is also
    // what withdraws the host route and the group memberships.
    inet6_addr_announce(RTM_DELADDR, ifp);
    inet6addr_chain_call(NETDEV_DOWN, ifp);
    if (action != PFX_KEEP) {
        in6_addr pfx;
        memset(&pfx, 0, sizeof(pfx));
        // Whole bytes are copied and a partial one is masked: for a length of 60, seven bytes and
        // then the eighth with 0xf0. At 128 there is no partial byte, so the array is not overrun.
        for (unsigned i = 0; i < ifp->plen / 8; i++) pfx.s6_addr[i] = ifp->address.s6_addr[i];
        if (ifp->plen % 8) pfx.s6_addr[ifp->plen / 8] = (u8)(ifp->address.s6_addr[ifp->plen / 8] & (0xff << (8 - ifp->plen % 8)));
        fib6_route* rt = addrconf_prefix_route_lookup(idev->dev, &pfx, (int)ifp->plen, 0, RTF_DEFAULT | RTF_LOCAL);
        if (rt) {
            if (action == PFX_DELETE) {
                // Uses up the reference from the lookup; the other branch returns it explicitly.
                fib6_route_delete(ns, rt, false);
            } else {
                // A route that already has an expiry keeps it. Only one without gets the time
                // worked out above and joins the list the collector goes through.
                if (!(rt->flags & RTF_EXPIRES)) {
                    rt->expires = expires;
                    rt->flags |= RTF_EXPIRES;
                    fib6_gc_list_add(rt);
                }
                fib6_route_release(rt);
            }
        }
    }
    ipv6_routes_drop_prefsrc(ifp);
    inet6_addr_release(ifp);  // the list's
    inet6_addr_release(ifp);  // the caller's
}

namespace {

// The prefix with every other bit zero; none for prefixes longer than 126
// or the unspecified address.
bool subnet_anycast_of(const inet6_address* ifp, in6_addr* out) {
    // Lengths 127 and 128 leave no room for an anycast address apart from the hosts.
    if (ifp->plen > 126) return false;
    memset(out, 0, sizeof(*out));
    unsigned bytes = ifp->plen / 8, bits = ifp->plen % 8;
    memcpy(out->s6_addr, ifp->address.s6_addr, bytes);
    if (bits) out->s6_addr[bytes] = (u8)(ifp->address.s6_addr[bytes] & (0xff << (8 - bits)));
    // All zero means there is no usable prefix, as for length 0, and the callers then do nothing.
    return !ipv6_addr_any(out);
}

}  // namespace

extern "C" void addrconf_subnet_anycast_join(inet6_address* ifp) {
    in6_addr a;
    if (subnet_anycast_of(ifp, &a)) ipv6_anycast_dev_add(ifp->owner_dev, &a);
}

extern "C" void addrconf_subnet_anycast_leave(inet6_address* ifp) {
    in6_addr a;
    if (subnet_anycast_of(ifp, &a)) ipv6_anycast_dev_remove(ifp->owner_dev, &a);
}

// Tells listeners about an address and brings its host route and group memberships in line. Event
// 0 stands for a change of state: it is sent as RTM_NEWADDR, and skipped when the device is dying.
extern "C" void inet6_addr_announce(int event, inet6_address* ifp) {
    if (ifp->owner_dev->dying && event == 0) return;
    net_device* dev = ifp->owner_dev->dev;
    net* ns = dev_net(dev);
    inet6_addr_message_send(event ? event : RTM_NEWADDR, ifp);
    fib6_route* local = (fib6_route*)ifp->local_route;
    if (event != RTM_DELADDR) {
        if (!local) {
            if (dev->flags & IFF_UP)
                printk(KERN_WARNING "IPv6: BUG: Address %pI6c on device %s is missing its host route.\n",
                       &ifp->address, dev->name);
        } else if (!local->node) {
            // The route made by inet6_addr_create is not in the tree until the first announcement;
            // a null node shows that it is still missing.
            fib6_route_insert_plain(local, ns);
        }
        if (ifp->owner_dev->conf.forwarding) addrconf_subnet_anycast_join(ifp);
    } else {
        if (ifp->owner_dev->conf.forwarding) addrconf_subnet_anycast_leave(ifp);
        addrconf_solicited_leave(dev, &ifp->address);
        if (local && local->node) {
            // Deleting uses up a reference, and the address keeps its own until it is freed, so
            // one is added for the deletion.
            fib6_route_hold(local);
            fib6_route_delete(ns, local, false);
        }
        // A new serial number makes cached routes that may still use this address be looked up
        // again.
        fib6_new_serial(ns);
    }
    atomic_inc(&ns->ipv6.addr_generation);
}

// Restarts both lifetimes from now, in seconds. A preferred lifetime of 0 deprecates the address
// at once and any other value lifts the mark. The check is not rescheduled here;
// addrconf_lifetime_check_now brings it forward.
extern "C" void inet6_addr_set_lifetimes(inet6_address* ifp, u32 valid, u32 preferred) {
    spin_lock_bh(&ifp->lock);
    ifp->valid_life = valid;
    ifp->preferred_life = preferred;
    ifp->updated = jiffies;
    if (preferred) ifp->flags &= ~IFA_F_DEPRECATED;
    else ifp->flags |= IFA_F_DEPRECATED;
    spin_unlock_bh(&ifp->lock);
}

// Another node claims an address this host is still probing: the probing
// ends and the address fails its detection in the DAD work.
namespace {

// A stable-privacy address that lost its detection is replaced by the
// next one of its series (another DAD counter), probed after idgen_delay.
void stable_privacy_regenerate(inet6_address* ifp) {
    inet6_device* idev = ifp->owner_dev;
    net_device* dev = idev->dev;
    net* ns = dev_net(dev);
    // The counter travels from one address of the series to the next: with idgen_retries 3, three
    // replacements are tried and the fourth attempt is only logged.
    const int retries = ifp->stable_retries + 1;
    if (retries > ns->ipv6.sysctl.idgen_retries) {
        if (net_ratelimit())
            printk(KERN_INFO "IPv6: %s: privacy stable address generation failed because of DAD conflicts!\n",
                   dev->name);
        return;
    }
    in6_addr a = ifp->address;
    if (ipv6_iid_stable(&a, (u8)retries, idev)) return;
    // A limit of 0 means no limit. The address that failed still counts, since it is not removed
    // yet.
    if (idev->conf.max_addresses && inet6_addr_count(idev) >= idev->conf.max_addresses) return;
    inet6_addr_config cfg = {};
    cfg.pfx = &a;
    cfg.plen = ifp->plen;
    cfg.ifa_proto = ifp->origin;
    // The replacement takes over the old flags without the traces of the failed detection, so
    // inet6_addr_create can mark it tentative afresh.
    cfg.ifa_flags = ifp->flags & ~(IFA_F_DADFAILED | IFA_F_TENTATIVE);
    cfg.valid_lft = ifp->valid_life;
    cfg.preferred_lft = ifp->preferred_life;
    cfg.scope = ifp->scope;
    inet6_address* fresh = inet6_addr_create(idev, &cfg, false, nullptr);
    if (IS_ERR_OR_NULL(fresh)) return;
    if (net_ratelimit())
        printk(KERN_INFO "IPv6: %s: generating new stable privacy address because of DAD conflict\n", dev->name);
    spin_lock_bh(&fresh->lock);
    fresh->stable_retries = (u8)retries;
    if (fresh->dad_state != DAD_DEAD) fresh->dad_state = DAD_PRE;
    spin_unlock_bh(&fresh->lock);
    dad_queue(fresh, (unsigned long)ns->ipv6.sysctl.idgen_delay);
    // The queued work has its own reference, so the caller's can go.
    inet6_addr_release(fresh);
}

} // namespace

// Called when another node claims an address. It does nothing unless the address is being probed;
// otherwise it reports the conflict, starts a stable-privacy replacement if the address is of that
// kind, and leaves the failure itself to dad_work_step, which can take the routing-netlink lock.
extern "C" void dad_conflict_detected(skbuff* skb, inet6_address* ifp) {
    spin_lock_bh(&ifp->lock);
    if (ifp->dad_state != DAD_RUNNING) {
        spin_unlock_bh(&ifp->lock);
        return;
    }
    // Leaving DAD_RUNNING under the lock makes this conflict count once: a second report finds
    // DAD_POST and returns.
    ifp->dad_state = DAD_POST;
    spin_unlock_bh(&ifp->lock);
    net_device* dev = ifp->owner_dev->dev;
    if (net_ratelimit()) {
        u8 ll[6] = {};
        // The sender's hardware address follows the six-byte destination in an Ethernet header.
        // Without a packet or a suitable header, zeros are logged.
        if (skb && dev->hdr_ops && dev->addr_len >= 6) memcpy(ll, skb_mac_header(skb) + 6, 6);
        printk(KERN_INFO "IPv6: %s: IPv6 duplicate address %pI6c used by %pM detected!\n", dev->name, &ifp->address,
               ll);
    }
    if (ifp->flags & IFA_F_STABLE_PRIVACY) stable_privacy_regenerate(ifp);
    spin_lock_bh(&ifp->lock);
    // The lock was dropped for logging and for making the replacement. If the address was removed
    // meanwhile it is DAD_DEAD, and must not be brought back by setting DAD_ERROR.
    if (ifp->dad_state != DAD_POST) {
        spin_unlock_bh(&ifp->lock);
        return;
    }
    ifp->dad_state = DAD_ERROR;
    spin_unlock_bh(&ifp->lock);
    dad_queue(ifp, 0);
}

// Sends an address through detection from the start. The set-up happens in the DAD work, so the
// caller need not be able to sleep. A dead address keeps its state, and the work then does nothing
// with it.
extern "C" void dad_begin_address(inet6_address* ifp) {
    spin_lock_bh(&ifp->lock);
    if (ifp->dad_state != DAD_DEAD) ifp->dad_state = DAD_PRE;
    spin_unlock_bh(&ifp->lock);
    dad_queue(ifp, 0);
}

// With restart every address of the device goes back to DAD_PRE and through the set-up again.
// Without it only the tentative ones being probed get a fresh tag and a full probe count.
extern "C" void dad_restart_device(inet6_device* idev, bool restart) {
    inet6_address* ifp;
    list_for_each_entry(ifp, &idev->addresses, if_link) {
        if (restart) ifp->dad_state = DAD_PRE;
        if (restart || ((ifp->flags & IFA_F_TENTATIVE) && ifp->dad_state == DAD_RUNNING)) dad_kick(ifp);
    }
}

extern "C" void addrconf_lifetime_check_now(net* ns) {
    // Moves the check forward to now even if it is already scheduled for later. The check then
    // works out its next time itself.
    mod_delayed_work_on(WORK_CPU_UNBOUND, addrconf_wq, &ns->ipv6.addr_chk_work, 0);
}

namespace {
// Whether ifp answers for addr on dev (the device rule of the lookups).
bool addr_matches(const inet6_address* ifp, const in6_addr* addr, const net_device* dev, int strict) {
    if (!ipv6_addr_equal(&ifp->address, addr)) return false;
    if (!dev || ifp->owner_dev->dev == dev) return true;
    if (strict) return false;
    // With another device named and no strict match wanted, an address still counts if it is valid
    // beyond its own link. Link and host scope addresses mean something only on their device.
    return !(ifp->scope & (IFA_LINK | IFA_HOST));
}
} // namespace

// Tells whether addr is a usable address of this host. Several devices may have the same address,
// so the search goes on past entries that do not qualify.
extern "C" bool ipv6_addr_is_local_flags(net* ns, const in6_addr* addr, const net_device* dev, int strict,
                                         u32 banned) {
    u32 h = inet6_addr_hash(ns, addr);
    rcu_read_lock();
    inet6_address* ifp;
    hlist_for_each_entry(ifp, &ns->ipv6.inet6_addr_lst[h], addr_lst) {
        if (!addr_matches(ifp, addr, dev, strict)) continue;
        u32 f = ifp->flags;
        // A tentative address does not count until detection ends, unless it is optimistic. Flags
        // in banned rule an address out in addition to that.
        bool tentative_ok = !(f & IFA_F_TENTATIVE) || (f & IFA_F_OPTIMISTIC);
        if (tentative_ok && !(f & banned)) {
            rcu_read_unlock();
            return true;
        }
    }
    rcu_read_unlock();
    return false;
}

extern "C" bool ipv6_chk_addr(net* ns, const in6_addr* addr, const net_device* dev, int strict) {
    return ipv6_addr_is_local_flags(ns, addr, dev, strict, 0);
}

// Returns the address with a reference the caller must release, or null. Flags are not looked at,
// so tentative and failed addresses are found too, as the detection code needs.
extern "C" inet6_address* inet6_addr_lookup(net* ns, const in6_addr* addr, const net_device* dev, int strict) {
    u32 h = inet6_addr_hash(ns, addr);
    rcu_read_lock();
    inet6_address* ifp;
    hlist_for_each_entry(ifp, &ns->ipv6.inet6_addr_lst[h], addr_lst) {
        // An entry whose count has already reached zero is about to be freed and is treated as
        // absent.
        if (addr_matches(ifp, addr, dev, strict) && refcount_inc_not_zero(&ifp->refs)) {
            rcu_read_unlock();
            return ifp;
        }
    }
    rcu_read_unlock();
    return nullptr;
}

// Strict, so a given dev limits the search to that device, while null accepts any. No reference is
// taken on the result, so the caller must keep the device from going away.
extern "C" net_device* ipv6_addr_owner_dev(net* ns, const in6_addr* addr, const net_device* dev) {
    inet6_address* ifp = inet6_addr_lookup(ns, addr, dev, 1);
    if (!ifp) return nullptr;
    net_device* d = ifp->owner_dev->dev;
    inet6_addr_release(ifp);
    return d;
}

extern "C" int ipv6_chk_prefix(const in6_addr* addr, const net_device* dev) {
    inet6_device* idev = inet6_dev_peek(dev);
    if (!idev) return 0;
    inet6_address* ifp;
    // Each address is compared over its own prefix length, so the question is whether addr lies on
    // a subnet this device has an address in.
    list_for_each_entry(ifp, &idev->addresses, if_link)
        if (ipv6_prefix_equal(addr, &ifp->address, ifp->plen)) return 1;
    return 0;
}

extern "C" bool ipv6_chk_custom_prefix(const in6_addr* addr, unsigned plen, const net_device* dev) {
    inet6_device* idev = inet6_dev_peek(dev);
    if (!idev) return false;
    inet6_address* ifp;
    list_for_each_entry(ifp, &idev->addresses, if_link)
        if (ipv6_prefix_equal(addr, &ifp->address, plen)) return true;
    return false;
}

// Copies out a link-local address of the device that has none of the banned flags, or returns
// -EADDRNOTAVAIL. *out is written only on success.
extern "C" int ipv6_usable_linklocal(const net_device* dev, in6_addr* out, u32 banned) {
    inet6_device* idev = inet6_dev_peek(dev);
    if (!idev) return -EADDRNOTAVAIL;
    inet6_address* ifp;
    // Narrow scopes sit at the end of the list, so the walk goes backwards. New addresses are put
    // in front of others of equal scope, so the oldest suitable one is found first.
    list_for_each_entry_reverse(ifp, &idev->addresses, if_link) {
        if (ifp->scope > IFA_LINK) break;
        if (ifp->scope == IFA_LINK && !(ifp->flags & banned)) {
            *out = ifp->address;
            return 0;
        }
    }
    return -EADDRNOTAVAIL;
}

extern "C" int inet6_addr_count(inet6_device* idev) {
    // Counts all addresses of the device, tentative, temporary and failed ones included, and walks
    // the whole list each time.
    int n = 0;
    inet6_address* ifp;
    list_for_each_entry(ifp, &idev->addresses, if_link) n++;
    return n;
}

// Address configuration comes up with the family.
extern "C" int addrlabel_init();
extern "C" void addrlabel_cleanup();

// Sets up in the order of need: the namespaces supply the "default" record that the blackhole
// device copies, and the queue must exist before device events can start detection. A failure
// undoes the earlier steps in reverse.
extern "C" int addrconf_init() {
    int err = addrlabel_init();
    if (err) {
        printk(KERN_CRIT "IPv6: %s: cannot initialize default policy table: %d\n", "addrconf_init", err);
        return err;
    }
    err = register_pernet_subsys(&addrconf_ops);
    if (err) goto out_labels;
    // An ordered queue runs one item at a time, so detection steps and lifetime checks do not
    // overlap each other.
    addrconf_wq = alloc_ordered_workqueue("%s", WQ_MEM_RECLAIM, "ipv6_addrconf");
    if (!addrconf_wq) {
        err = -ENOMEM;
        goto out_net;
    }
    {
        // inet6_dev_create expects this lock, and nothing else in this function takes it for the
        // call.
        rtnl_lock();
        inet6_device* bh = inet6_dev_create(blackhole_device);
        rtnl_unlock();
        if (IS_ERR(bh)) {
            err = (int)PTR_ERR(bh);
            goto out_wq;
        }
    }
    register_netdevice_notifier(&addrconf_netdev_notifier);
    addrconf_lifetime_check_now(&init_net);
    return 0;
out_wq:
    destroy_workqueue(addrconf_wq);
    addrconf_wq = nullptr;
out_net:
    unregister_pernet_subsys(&addrconf_ops);
out_labels:
    addrlabel_cleanup();
    return err;
}

// The blackhole device keeps its IPv6 state: routes that outlive the
// family's set-up may still point at it.
extern "C" void addrconf_cleanup() {
    unregister_netdevice_notifier(&addrconf_netdev_notifier);
    // Comes before the queue is destroyed, because leaving a namespace cancels its check work,
    // which runs on that queue.
    unregister_pernet_subsys(&addrconf_ops);
    destroy_workqueue(addrconf_wq);
    addrconf_wq = nullptr;
    addrlabel_cleanup();
}

// A source route loops through this host when addresses of this host
// appear at two places with one that is not between them (RFC 6554 4.2).
extern "C" int ipv6_rpl_segments_loop(net* ns, const in6_addr* segs, int count) {
    // Two flags are enough: the first says an address of this host has been seen, the second that
    // a foreign one followed it. Local, foreign, local returns 1 at the third segment, while
    // local, local, foreign returns 0, since neighbouring local segments are no loop.
    bool local_seen = false, gap_after_local = false;
    rcu_read_lock();
    for (int i = 0; i < count; i++) {
        // No device is named and the match is not strict, so link and host scope addresses count
        // on whichever device has them, but tentative ones do not count unless optimistic.
        bool local = ipv6_chk_addr(ns, &segs[i], nullptr, 0);
        if (local && gap_after_local) {
            rcu_read_unlock();
            return 1;
        }
        if (local) local_seen = true;
        else if (local_seen) gap_after_local = true;
    }
    rcu_read_unlock();
    return 0;
}
