// Firmware links: dependencies between firmware nodes, recorded by the
// device-tree layer before any device exists, become device links as the
// devices appear; a consumer whose supplier has no device yet waits.
#include "base.h"

#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kstrtox.h>
#include <orvex/moduleparam.h>
#include <orvex/mutex.h>
#include <orvex/printk.h>
#include <orvex/property.h>
#include <orvex/slab.h>
#include <orvex/string.h>

DEFINE_MUTEX(fw_link_lock);
u32 fw_links_mode = LINK_F_MANAGED | LINK_F_INFERRED | LINK_F_PM_RUNTIME;  // 0x124: "rpm"
bool fw_links_strict_opt;
int fw_links_sync_mode;  // 0 strict, 1 timeout
bool fw_links_drivers_in;
bool fw_links_best_effort;

namespace {

constexpr u32 MODE_PERMISSIVE = LINK_F_SYNC_STATE_ONLY | LINK_F_MANAGED;  // 0x180

bool permissive() { return fw_links_mode == MODE_PERMISSIVE; }

int fw_devlink_setup(char* arg) {
    if (!arg) return -EINVAL;
    if (!strcmp(arg, "off"))
        fw_links_mode = 0;
    else if (!strcmp(arg, "permissive"))
        fw_links_mode = MODE_PERMISSIVE;
    else if (!strcmp(arg, "on"))
        fw_links_mode = LINK_F_MANAGED | LINK_F_INFERRED;
    else if (!strcmp(arg, "rpm"))
        fw_links_mode = LINK_F_MANAGED | LINK_F_INFERRED | LINK_F_PM_RUNTIME;
    return 0;
}
early_param("fw_devlink", fw_devlink_setup);

int fw_devlink_strict_setup(char* arg) { return kstrtobool(arg, &fw_links_strict_opt); }
early_param("fw_devlink.strict", fw_devlink_strict_setup);

int fw_devlink_sync_state_setup(char* arg) {
    if (!arg) return -EINVAL;
    if (!strcmp(arg, "strict")) {
        fw_links_sync_mode = 0;
        return 0;
    }
    if (!strcmp(arg, "timeout")) {
        fw_links_sync_mode = 1;
        return 0;
    }
    return -EINVAL;
}
early_param("fw_devlink.sync_state", fw_devlink_sync_state_setup);

}  // namespace

bool fw_links_strict() { return fw_links_strict_opt && !permissive(); }

int fw_link_record(fwnode_handle* con, fwnode_handle* sup, u8 flags) {
    if (!fwnode_has_link_lists(con) || !fwnode_has_link_lists(sup)) return 0;
    mutex_guard g(&fw_link_lock);
    fw_link* link;
    list_for_each_entry(link, &sup->consumers, s_hook) {
        if (link->consumer == con) {
            link->flags |= flags;
            return 0;
        }
    }
    link = (fw_link*)kzalloc(sizeof(*link), GFP_KERNEL);
    if (!link) return -ENOMEM;
    link->supplier = sup;
    link->consumer = con;
    link->flags = flags;
    list_add(&link->s_hook, &sup->consumers);
    list_add(&link->c_hook, &con->suppliers);
    return 0;
}

void fw_link_delete(fw_link* link) {
    list_del(&link->s_hook);
    list_del(&link->c_hook);
    kfree(link);
}

void fwnode_links_purge(fwnode_handle* fw) {
    if (!fwnode_has_link_lists(fw)) return;
    mutex_guard g(&fw_link_lock);
    while (!list_empty(&fw->suppliers)) fw_link_delete(list_first_entry(&fw->suppliers, fw_link, c_hook));
    while (!list_empty(&fw->consumers)) fw_link_delete(list_first_entry(&fw->consumers, fw_link, s_hook));
}
