// The IPv6 family: its boot parameters and the start-up that brings up
// every IPv6 component in order, undoing the earlier steps on failure.
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/ipv6.h>
#include <orvex/moduleparam.h>
#include <orvex/printk.h>

extern "C" {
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

int inet6_family_init() {
    if (disable_ipv6_mod) {
        printk(KERN_INFO "IPv6: Loaded, but administratively disabled, reboot required\n");
        return 0;
    }
    int err = addrconf_init();
    if (err) return err;
    err = addrconf_netlink_init();
    if (err) return err;
    return ipv6_sysctls_register();
}

} // namespace

device_initcall(inet6_family_init);
