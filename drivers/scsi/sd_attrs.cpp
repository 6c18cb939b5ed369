// SCSI disk attributes of the class "scsi_disk", cache flushing at
// shutdown and power management.
#include <orvex/errno.h>
#include <orvex/kstrtox.h>
#include <orvex/printk.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/string_helpers.h>

#include "scsi_priv.h"
#include "sd.h"

static scsi_disk* to_scsi_disk(device* dev) { return container_of(dev, scsi_disk, disk_dev); }

static const char* const cache_types[] = {"write through", "none", "write back", "write back, no read (daft)"};

static ssize_t cache_type_show(device* dev, device_attribute*, char* buf) {
    scsi_disk* sdkp = to_scsi_disk(dev);
    return sprintf(buf, "%s\n", cache_types[sdkp->WCE * 2 + sdkp->RCD]);
}
SCSI_ATTR_RO(cache_type);

static ssize_t FUA_show(device* dev, device_attribute*, char* buf) {
    return sprintf(buf, "%u\n", to_scsi_disk(dev)->DPOFUA);
}
SCSI_ATTR_RO(FUA);

static ssize_t max_retries_show(device* dev, device_attribute*, char* buf) {
    return sprintf(buf, "%d\n", to_scsi_disk(dev)->max_retries);
}
static ssize_t max_retries_store(device* dev, device_attribute*, const char* buf, size_t count) {
    int v;
    if (kstrtoint(buf, 10, &v) || v < -1 || v > 5) return -EINVAL;
    to_scsi_disk(dev)->max_retries = v;
    return (ssize_t)count;
}
SCSI_ATTR_RW(max_retries);

static ssize_t allow_restart_show(device* dev, device_attribute*, char* buf) {
    return sprintf(buf, "%u\n", to_scsi_disk(dev)->device->allow_restart);
}
SCSI_ATTR_RO(allow_restart);

static ssize_t protection_type_show(device* dev, device_attribute*, char* buf) {
    return sprintf(buf, "%u\n", to_scsi_disk(dev)->protection_type);
}
SCSI_ATTR_RO(protection_type);

static ssize_t provisioning_mode_show(device* dev, device_attribute*, char* buf) {
    static const char* const modes[] = {"full", "unmap", "writesame_16", "writesame_10", "writesame_zero", "disabled"};
    return sprintf(buf, "%s\n", modes[to_scsi_disk(dev)->provisioning_mode % 6]);
}
SCSI_ATTR_RO(provisioning_mode);

static ssize_t max_medium_access_timeouts_show(device* dev, device_attribute*, char* buf) {
    return sprintf(buf, "%u\n", to_scsi_disk(dev)->max_medium_access_timeouts);
}
static ssize_t max_medium_access_timeouts_store(device* dev, device_attribute*, const char* buf, size_t count) {
    unsigned v;
    if (kstrtouint(buf, 10, &v)) return -EINVAL;
    to_scsi_disk(dev)->max_medium_access_timeouts = v;
    return (ssize_t)count;
}
SCSI_ATTR_RW(max_medium_access_timeouts);

static sysfs_attribute* sd_disk_attrs[] = {
    &dev_attr_cache_type.attr,        &dev_attr_FUA.attr,
    &dev_attr_max_retries.attr,       &dev_attr_allow_restart.attr,
    &dev_attr_protection_type.attr,   &dev_attr_provisioning_mode.attr,
    &dev_attr_max_medium_access_timeouts.attr, nullptr,
};
static const sysfs_attr_group sd_disk_group = {.attrs = sd_disk_attrs};
const sysfs_attr_group* sd_disk_groups[] = {&sd_disk_group, nullptr};

static int sd_sync_cache(scsi_disk* sdkp) {
    scsi_device* sdev = sdkp->device;
    if (!scsi_device_is_online(sdev)) return -ENODEV;
    u8 cdb[16] = {};
    cdb[0] = sdev->use_16_for_sync ? SYNCHRONIZE_CACHE_16 : SYNCHRONIZE_CACHE;
    scsi_sense_header sshdr;
    scsi_exec_args args{};
    args.sshdr = &sshdr;
    int res = scsi_execute_cmd(sdev, cdb, REQ_OP_DRV_IN, nullptr, 0, 60000, sdkp->max_retries, &args);
    if (res) {
        sd_result_report(sdkp, "Synchronize Cache(10) failed", res);
        if (res < 0) return res;
        if (scsi_sense_valid(&sshdr) && sshdr.sense_key == ILLEGAL_REQUEST && sshdr.asc == 0x20) return 0;
        return -EIO;
    }
    return 0;
}

void sd_shutdown(device* dev) {
    auto* sdkp = (scsi_disk*)dev_get_drvdata(dev);
    if (!sdkp) return;
    if (sdkp->WCE && sdkp->media_present) {
        sdev_prefix_printk(KERN_NOTICE, sdkp->device, sdkp->disk->disk_name, "Synchronizing SCSI cache\n");
        sd_sync_cache(sdkp);
    }
}

int sd_resume(device* dev) {
    auto* sdkp = (scsi_disk*)dev_get_drvdata(dev);
    if (!sdkp) return 0;
    sdkp->suspended = 0;
    return 0;
}
