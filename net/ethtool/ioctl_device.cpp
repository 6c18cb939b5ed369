// Ethtool commands for the device's own hardware: identification by
// blinking, firmware flashing, driver dumps, the plug-in module, energy-
// efficient Ethernet and PHY statistics.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/jiffies.h>
#include <orvex/ethtool.h>
#include <orvex/netdevice.h>
#include <orvex/printk.h>
#include <orvex/rtnetlink.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

#include "ioctl_cmds.h"

namespace {

// Carries out the hardware commands through the driver's operations table, moving request and
// reply blocks between user memory and the kernel. The usual path is to check that the driver
// offers the operation, copy the request in, call the driver and copy the answer back, with a
// negative error code on failure. Blinking alone lets go of the locks it was entered with: it
// drops them while it waits and takes them back before returning, and a flag on the device keeps a
// second blink request out meanwhile. The statistics writer is shared, and is handed its count and
// fill routine by the caller.
void relock(net_device* dev, bool have_rtnl) {
    if (have_rtnl) rtnl_lock();
    dev_ops_lock(dev);
}
// Releases in the reverse order of relock. The routing-netlink lock is touched only if the caller
// came in with it, so each unlock/relock pair leaves the locks as they were found.
void unlock(net_device* dev, bool have_rtnl) {
    dev_ops_unlock(dev);
    if (have_rtnl) rtnl_unlock();
}

// The legacy block of energy-efficient Ethernet (0x44/0x45).
struct legacy_eee {
    // These words are copied whole to and from user memory, so their order and width are a fixed
    // layout.
    u32 cmd, supported, advertised, lp_advertised, eee_active, eee_enabled, tx_lpi_enabled, tx_lpi_timer;
    u32 reserved[2];
};
// Eight words and two reserved ones make 10 * 4 = 40 bytes; a changed field would shift what user
// space reads and writes.
static_assert(sizeof(legacy_eee) == 40);

}  // namespace

int ethtool_phys_id(net_device* dev, user_ptr<void> user, bool have_rtnl) {
    const ethtool_ops_table* ops = dev->tool_ops;
    if (!ops->set_phys_id) return -EOPNOTSUPP;
    // Tested and later set with the locks held, so a request that arrives while this one sleeps
    // unlocked sees the flag and fails here.
    if (dev->ethtool_identifying) return -EBUSY;
    u32 w[2];
    if (copy_from_user(w, user, sizeof(w))) return -EFAULT;
    int rc = ops->set_phys_id(dev, ETHTOOL_ID_ACTIVE);
    if (rc < 0) return rc;
    // The device stays ours while the locks are dropped.
    dev->ethtool_identifying = 1;
    // The reference keeps the device structure allocated while no lock protects it.
    dev_ref_get(dev);
    unlock(dev, have_rtnl);
    // An answer of 0 means the driver blinks by itself, so the code just sleeps for w[1] seconds,
    // or until a signal when w[1] is 0. A positive answer is the number of on/off cycles per
    // second that the loop has to drive.
    if (rc == 0) {
        schedule_timeout_interruptible(w[1] ? (long)w[1] * HZ : MAX_SCHEDULE_TIMEOUT);
    } else {
        u32 freq = (u32)rc;
        long interval = HZ / (long)(freq * 2);
        // Two steps make one cycle: a rate of 2 for 3 seconds gives 3 * 2 * 2 = 12 steps, each HZ
        // / 4 ticks apart. The 64-bit product avoids overflow for long times.
        u64 steps = (u64)w[1] * freq * 2;
        rc = 0;
        for (u64 i = 0; !w[1] || i < steps; i++) {
            // The locks are held only around the driver call, not during the sleep, so other users
            // of the device are not blocked for the whole blink.
            relock(dev, have_rtnl);
            rc = ops->set_phys_id(dev, (i & 1) ? ETHTOOL_ID_OFF : ETHTOOL_ID_ON);
            unlock(dev, have_rtnl);
            if (rc) break;
            schedule_timeout_interruptible(interval);
            // A signal is the normal way to stop an endless blink; rc is still 0 here, so the
            // command reports success.
            if (signal_pending(current)) break;
        }
    }
    // The caller expects its locks held on return, and both the flag and the driver call below
    // need them.
    relock(dev, have_rtnl);
    dev->ethtool_identifying = 0;
    dev_ref_put(dev);
    // The driver's answer is ignored here; the caller gets the result of the blinking itself.
    ops->set_phys_id(dev, ETHTOOL_ID_INACTIVE);
    return rc;
}

int ethtool_flash_device(net_device* dev, ethtool_flash* req) {
    // Without a flash routine there is nothing to do.
    return dev->tool_ops->flash_device ? dev->tool_ops->flash_device(dev, req) : 0;
}

int ethtool_set_dump(net_device* dev, user_ptr<void> user) {
    if (!dev->tool_ops->set_dump) return -EOPNOTSUPP;
    ethtool_dump d;
    if (copy_from_user(&d, user, sizeof(d))) return -EFAULT;
    return dev->tool_ops->set_dump(dev, &d);
}

int ethtool_get_dump_flag(net_device* dev, user_ptr<void> user) {
    if (!dev->tool_ops->get_dump_flag) return -EOPNOTSUPP;
    ethtool_dump d;
    if (copy_from_user(&d, user, sizeof(d))) return -EFAULT;
    int rc = dev->tool_ops->get_dump_flag(dev, &d);
    if (rc) return rc;
    return copy_to_user(user, &d, sizeof(d)) ? -EFAULT : 0;
}

// The dump's header gives the room the user has; at most the driver's
// length is delivered.
int ethtool_get_dump_data(net_device* dev, user_ptr<void> user) {
    const ethtool_ops_table* ops = dev->tool_ops;
    if (!ops->get_dump_data || !ops->get_dump_flag) return -EOPNOTSUPP;
    // Two headers are kept apart: d carries the user's request, while cur asks the driver how long
    // its dump is now.
    ethtool_dump d, cur = {0x3f, 0, 0, 0};
    if (copy_from_user(&d, user, sizeof(d))) return -EFAULT;
    int rc = ops->get_dump_flag(dev, &cur);
    if (rc) return rc;
    // The smaller length wins: room for 4096 bytes and a dump of 1000 gives 1000, room for 512
    // gives 512. If either is 0, nothing can be delivered and the call fails.
    u32 len = d.len < cur.len ? d.len : cur.len;
    if (!len) return -EFAULT;
    void* data = kzalloc(len, GFP_KERNEL);
    if (!data) return -ENOMEM;
    d.len = len;
    rc = ops->get_dump_data(dev, &d, data);
    if (!rc) {
        // The driver may have rewritten the length. Capping it keeps the copy within the buffer,
        // while a shorter length is passed on as it is.
        if (d.len > len) d.len = len;
        if (copy_to_user(user, &d, sizeof(d)) || copy_to_user(user_ptr_cast<u8>(user) + sizeof(d), data, d.len)) rc = -EFAULT;
    }
    kfree(data);
    return rc;
}

int ethtool_get_module_info(net_device* dev, user_ptr<void> user) {
    // The module can't be queried while its firmware is being written.
    if (dev->module_fw_flash_in_progress) return -EBUSY;
    if (!dev->tool_ops->get_module_info) return -EOPNOTSUPP;
    ethtool_modinfo info;
    if (copy_from_user(&info, user, sizeof(info))) return -EFAULT;
    int rc = dev->tool_ops->get_module_info(dev, &info);
    if (rc) return rc;
    return copy_to_user(user, &info, sizeof(info)) ? -EFAULT : 0;
}

int ethtool_get_module_eeprom(net_device* dev, user_ptr<void> user) {
    const ethtool_ops_table* ops = dev->tool_ops;
    if (dev->module_fw_flash_in_progress) return -EBUSY;
    if (!ops->get_module_info || !ops->get_module_eeprom) return -EOPNOTSUPP;
    // The driver is asked for the EEPROM's size first, since that size is the bound handed to the
    // page reader.
    ethtool_modinfo info = {0x42, 0, 0, {}};
    int rc = ops->get_module_info(dev, &info);
    if (rc) return rc;
    return ethtool_eeprom_read_pages(dev, user, ops->get_module_eeprom, info.eeprom_len);
}

int ethtool_get_eee(net_device* dev, user_ptr<void> user) {
    if (!dev->tool_ops->get_eee) return -EOPNOTSUPP;
    ethtool_keee k = {};
    int rc = dev->tool_ops->get_eee(dev, &k);
    if (rc) return rc;
    // Zeroed so that the reserved words reach user space as 0 and not as old stack contents.
    legacy_eee e = {};
    e.cmd = 0x44;
    // Modes that don't fit in 32 bits only cause the warning; the command still goes on and
    // delivers the ones that fit.
    if (!ethtool_convert_link_mode_to_legacy_u32(&e.supported, k.supported))
        pr_warn("Ethtool ioctl interface doesn't support passing EEE linkmodes beyond bit 32\n");
    ethtool_convert_link_mode_to_legacy_u32(&e.advertised, k.advertised);
    ethtool_convert_link_mode_to_legacy_u32(&e.lp_advertised, k.lp_advertised);
    e.eee_active = k.eee_active;
    e.eee_enabled = k.eee_enabled;
    e.tx_lpi_enabled = k.tx_lpi_enabled;
    e.tx_lpi_timer = k.tx_lpi_timer;
    return copy_to_user(user, &e, sizeof(e)) ? -EFAULT : 0;
}

int ethtool_set_eee(net_device* dev, user_ptr<void> user) {
    if (!dev->tool_ops->set_eee) return -EOPNOTSUPP;
    legacy_eee e;
    if (copy_from_user(&e, user, sizeof(e))) return -EFAULT;
    ethtool_keee k = {};
    ethtool_convert_legacy_u32_to_link_mode(k.supported, e.supported);
    ethtool_convert_legacy_u32_to_link_mode(k.advertised, e.advertised);
    ethtool_convert_legacy_u32_to_link_mode(k.lp_advertised, e.lp_advertised);
    // The user's words become flags here: any non-zero value counts as on.
    k.eee_active = e.eee_active != 0;
    k.eee_enabled = e.eee_enabled != 0;
    k.tx_lpi_enabled = e.tx_lpi_enabled != 0;
    k.tx_lpi_timer = e.tx_lpi_timer;
    return dev->tool_ops->set_eee(dev, &k);
}

int ethtool_stats_block(net_device* dev, user_ptr<void> user, int n, void (*fill)(net_device*, void*, u64*)) {
    // A negative count is an error code from the caller's count lookup and is passed straight on.
    if (n < 0) return n;
    WARN_ON(n == 0);
    if (n >= (1 << 28)) return -ENOMEM;
    u32 h[2];
    if (copy_from_user(h, user, sizeof(h))) return -EFAULT;
    // With n = 20, a request for 12 gets back a count of 0 and no values, as its buffer may be
    // sized for 12. A request count of 0 isn't treated as a mismatch and gets all 20, so such a
    // caller must already have the room.
    if (h[1] && h[1] != (u32)n) {
        h[1] = 0;
        return copy_to_user(user, h, sizeof(h)) ? -EFAULT : 0;
    }
    h[1] = (u32)n;
    // The extra 8 bytes keep the allocation from being zero-sized when n is 0.
    u64* data = (u64*)kzalloc((size_t)n * 8 + 8, GFP_KERNEL);
    if (!data) return -ENOMEM;
    fill(dev, nullptr, data);
    int rc = 0;
    if (copy_to_user(user, h, sizeof(h)) || copy_to_user(user_ptr_cast<u8>(user) + 8, data, (unsigned long)n * 8)) rc = -EFAULT;
    kfree(data);
    return rc;
}

int ethtool_get_phy_stats(net_device* dev, user_ptr<void> user) {
    const ethtool_ops_table* ops = dev->tool_ops;
    if (!ops->get_ethtool_phy_stats) return -EOPNOTSUPP;
    return ethtool_stats_block(dev, user, ethtool_sset_count(dev, 7), ops->get_ethtool_phy_stats);
}
