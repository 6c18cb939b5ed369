// The IPv6 family: its boot parameters, the per-namespace defaults and
// counters, and the start-up that brings up every IPv6 component in order.
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/ipv6.h>
#include <orvex/moduleparam.h>
#include <orvex/net_namespace.h>
#include <orvex/printk.h>

extern "C" {
int ipv6_sysctl_set_init(net* ns);
int ipv6_mib_net_init(net* ns);
void ipv6_mib_net_exit(net* ns);
int ipv6_route_init();
int addrconf_init();
int addrconf_netlink_init();
int ipv6_sysctls_register();
}

int disable_ipv6_mod = 0;
int ipv6_param_disable_ipv6 = 0;
int ipv6_param_autoconf = 1;
module_param_named_prefix("ipv6", disable, disable_ipv6_mod, int, 0444);
module_param_named_prefix("ipv6", disable_ipv6, ipv6_param_disable_ipv6, int, 0444);
module_param_named_prefix("ipv6", autoconf, ipv6_param_autoconf, int, 0444);

namespace {

int inet6_net_defaults_init(net* ns) {
    if (ipv6_sysctl_set_init(ns)) return -ENOMEM;
    netns_ipv6_sysctl& s = ns->ipv6.sysctl;
    s = {};
    s.flowlabel_consistency = 1;
    s.auto_flowlabels = 1;
    s.idgen_retries = 3;
    s.idgen_delay = 1000;
    s.max_dst_opts_cnt = 8;
    s.max_hbh_opts_cnt = 8;
    s.max_dst_opts_len = 0x7fffffff;
    s.max_hbh_opts_len = 0x7fffffff;
    s.multipath_hash_fields = 0x7;
    s.ioam6_id = 16777215;
    s.ioam6_id_wide = 0x00ffffffffffffffull;
    int err = ipv6_mib_net_init(ns);
    if (err) sysctl_set_release(&ns->ipv6.sysctls);
    return err;
}

void inet6_net_defaults_exit(net* ns) {
    ipv6_mib_net_exit(ns);
    sysctl_set_release(&ns->ipv6.sysctls);
}

pernet_operations inet6_net_ops = {{}, inet6_net_defaults_init, inet6_net_defaults_exit, nullptr};

int inet6_family_init() {
    if (disable_ipv6_mod) {
        printk(KERN_INFO "IPv6: Loaded, but administratively disabled, reboot required\n");
        return 0;
    }
    int err = register_pernet_subsys(&inet6_net_ops);
    if (err) return err;
    if ((err = ipv6_route_init())) return err;
    if ((err = addrconf_init())) return err;
    if ((err = addrconf_netlink_init())) return err;
    return ipv6_sysctls_register();
}

} // namespace

device_initcall(inet6_family_init);
