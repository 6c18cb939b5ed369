// SCSI disk attributes of the class "scsi_disk", cache flushing at
// shutdown and power management.
#include <orvex/capability.h>
#include <orvex/errno.h>
#include <orvex/extable.h>
#include <orvex/slab.h>
#include <orvex/kstrtox.h>
#include <orvex/printk.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/string_helpers.h>

#include "scsi_priv.h"
#include "sd.h"

static scsi_disk* to_scsi_disk(device* dev) { return container_of(dev, scsi_disk, disk_dev); }

static bool sd_is_disk_type(const scsi_disk* sdkp) { return sdkp->device->type == TYPE_DISK || sdkp->device->type == TYPE_ZBC; }

// A queue-limits update: the configuration applied to a copy, committed frozen.
template <class F> static int sd_limits_update(scsi_disk* sdkp, F apply) {
    request_queue* q = sdkp->disk->queue;
    queue_limits_record lim = queue_limits_open_update(q);
    apply(&lim);
    return queue_limits_commit_update_frozen(q, &lim);
}

static const char* const cache_types[] = {"write through", "none", "write back", "write back, no read (daft)"};

static ssize_t cache_type_show(device* dev, device_attribute*, char* buf) {
    scsi_disk* sdkp = to_scsi_disk(dev);
    return sprintf(buf, "%s\n", cache_types[sdkp->WCE * 2 + sdkp->RCD]);
}
static ssize_t cache_type_store(device* dev, device_attribute*, const char* buf, size_t count) {
    scsi_disk* sdkp = to_scsi_disk(dev);
    scsi_device* sdev = sdkp->device;
    if (!sd_is_disk_type(sdkp)) return -EINVAL;
    bool temporary = !strncmp(buf, "temporary ", 10);
    const char* text = temporary ? buf + 10 : buf;
    int ct = sysfs_match_string(cache_types, text);
    if (ct < 0) return -EINVAL;  // a refused write leaves the override as it was
    sdkp->cache_override = temporary;
    unsigned rcd = (unsigned)ct & 1, wce = sdkp->write_prot ? 0 : ((unsigned)ct >> 1) & 1;
    if (sdkp->cache_override) {
        sdkp->WCE = wce;
        sdkp->RCD = rcd;
        int err = sd_limits_update(sdkp, [sdkp](queue_limits_record* lim) { sd_flush_features_set(sdkp, lim); });
        return err ? err : (ssize_t)count;
    }
    u8* buffer = (u8*)kzalloc(64, GFP_KERNEL);
    if (!buffer) return -ENOMEM;
    scsi_mode_data data;
    scsi_sense_header sshdr;
    ssize_t ret = -EINVAL;
    if (!scsi_mode_sense(sdev, 0x08, 8, 0, buffer, 64, 30000, sdkp->max_retries, &data, &sshdr)) {
        int off = data.header_length + data.block_descriptor_length;
        int len = min<int>((int)data.length - off, 64 - off);
        if (len > 2) {
            u8* page = buffer + off;
            page[2] = (u8)((page[2] & ~0x05) | (wce << 2) | rcd);
            int sp = page[0] >> 7;
            page[0] &= 0x7f;
            data.device_specific = 0;
            int res = scsi_send_mode_select(sdev, 1, sp, page, len, 30000, sdkp->max_retries, &data, &sshdr);
            if (res) {
                if (res > 0 && scsi_sense_valid(&sshdr)) scsi_sense_header_print(sdev, sdkp->disk->disk_name, &sshdr);
            } else {
                sd_disk_revalidate(sdkp->disk);
                ret = (ssize_t)count;
            }
        }
    }
    kfree(buffer);
    return ret;
}
SCSI_ATTR_RW(cache_type);

static ssize_t FUA_show(device* dev, device_attribute*, char* buf) {
    return sprintf(buf, "%u\n", to_scsi_disk(dev)->DPOFUA);
}
SCSI_ATTR_RO(FUA);

static ssize_t max_retries_show(device* dev, device_attribute*, char* buf) {
    return sprintf(buf, "%d\n", to_scsi_disk(dev)->max_retries);
}
static ssize_t max_retries_store(device* dev, device_attribute*, const char* buf, size_t count) {
    int v;
    int err = kstrtoint(buf, 10, &v);
    if (err) return err;
    if (v < -1 || v > 5) {
        pr_err("max_retries must be between -1 and %d\n", 5);
        return -EINVAL;
    }
    to_scsi_disk(dev)->max_retries = v;
    return (ssize_t)count;
}
SCSI_ATTR_RW(max_retries);

static ssize_t allow_restart_show(device* dev, device_attribute*, char* buf) {
    return sprintf(buf, "%u\n", to_scsi_disk(dev)->device->allow_restart);
}
static ssize_t allow_restart_store(device* dev, device_attribute*, const char* buf, size_t count) {
    scsi_disk* sdkp = to_scsi_disk(dev);
    if (!capable(CAP_SYS_ADMIN)) return -EACCES;
    if (!sd_is_disk_type(sdkp)) return -EINVAL;
    bool v;
    if (kstrtobool(buf, &v)) return -EINVAL;
    sdkp->device->allow_restart = v;
    return (ssize_t)count;
}
SCSI_ATTR_RW(allow_restart);

// The start/stop management bits of the device: readable, set by the administrator.
#define SD_MANAGE_ATTR(bit)                                                                          \
    static ssize_t bit##_show(device* dev, device_attribute*, char* buf) {                           \
        return sprintf(buf, "%u\n", to_scsi_disk(dev)->device->bit);                                 \
    }                                                                                                \
    static ssize_t bit##_store(device* dev, device_attribute*, const char* buf, size_t count) {      \
        if (!capable(CAP_SYS_ADMIN)) return -EACCES;                                                 \
        bool v;                                                                                      \
        if (kstrtobool(buf, &v)) return -EINVAL;                                                     \
        to_scsi_disk(dev)->device->bit = v;                                                          \
        return (ssize_t)count;                                                                       \
    }                                                                                                \
    SCSI_ATTR_RW(bit)
SD_MANAGE_ATTR(manage_system_start_stop);
SD_MANAGE_ATTR(manage_runtime_start_stop);
SD_MANAGE_ATTR(manage_shutdown);
SD_MANAGE_ATTR(manage_restart);

static ssize_t manage_start_stop_show(device* dev, device_attribute*, char* buf) {
    scsi_device* sdev = to_scsi_disk(dev)->device;
    return sprintf(buf, "%u\n", sdev->manage_system_start_stop && sdev->manage_runtime_start_stop && sdev->manage_shutdown);
}
SCSI_ATTR_RO(manage_start_stop);

static ssize_t protection_type_show(device* dev, device_attribute*, char* buf) {
    return sprintf(buf, "%u\n", to_scsi_disk(dev)->protection_type);
}
static ssize_t protection_type_store(device* dev, device_attribute*, const char* buf, size_t count) {
    if (!capable(CAP_SYS_ADMIN)) return -EACCES;
    unsigned v;
    int err = kstrtouint(buf, 10, &v);
    if (err) return err;
    if (v <= 3) to_scsi_disk(dev)->protection_type = (u8)v;
    return (ssize_t)count;
}
SCSI_ATTR_RW(protection_type);

static ssize_t protection_mode_show(device* dev, device_attribute*, char* buf) {
    scsi_disk* sdkp = to_scsi_disk(dev);
    unsigned t = sdkp->protection_type;
    if (!scsi_host_dif_capable(sdkp->device->host, t)) return sprintf(buf, "none\n");
    return sprintf(buf, "%s%u\n", "dif", t);
}
SCSI_ATTR_RO(protection_mode);

static ssize_t app_tag_own_show(device* dev, device_attribute*, char* buf) {
    return sprintf(buf, "%u\n", to_scsi_disk(dev)->ATO);
}
SCSI_ATTR_RO(app_tag_own);

static ssize_t thin_provisioning_show(device* dev, device_attribute*, char* buf) {
    return sprintf(buf, "%u\n", to_scsi_disk(dev)->lbpme);
}
SCSI_ATTR_RO(thin_provisioning);

static const char* const lbp_modes[] = {"full", "unmap", "writesame_16", "writesame_10", "writesame_zero", "disabled"};

static ssize_t provisioning_mode_show(device* dev, device_attribute*, char* buf) {
    return sprintf(buf, "%s\n", lbp_modes[to_scsi_disk(dev)->provisioning_mode % 6]);
}
static ssize_t provisioning_mode_store(device* dev, device_attribute*, const char* buf, size_t count) {
    scsi_disk* sdkp = to_scsi_disk(dev);
    if (!capable(CAP_SYS_ADMIN)) return -EACCES;
    if (sdkp->device->type != TYPE_DISK) return -EINVAL;
    int mode = sysfs_match_string(lbp_modes, buf);
    if (mode < 0) return -EINVAL;
    int err = sd_limits_update(sdkp, [sdkp, mode](queue_limits_record* lim) {
        sd_discard_configure(sdkp, lim, (unsigned)mode);
    });
    return err ? err : (ssize_t)count;
}
SCSI_ATTR_RW(provisioning_mode);

static const char* const zeroing_modes[] = {"write", "writesame", "writesame_16_unmap", "writesame_10_unmap"};

static ssize_t zeroing_mode_show(device* dev, device_attribute*, char* buf) {
    return sprintf(buf, "%s\n", zeroing_modes[to_scsi_disk(dev)->zeroing_mode % 4]);
}
static ssize_t zeroing_mode_store(device* dev, device_attribute*, const char* buf, size_t count) {
    if (!capable(CAP_SYS_ADMIN)) return -EACCES;
    int mode = sysfs_match_string(zeroing_modes, buf);
    if (mode < 0) return -EINVAL;
    to_scsi_disk(dev)->zeroing_mode = (u8)mode;
    return (ssize_t)count;
}
SCSI_ATTR_RW(zeroing_mode);

static ssize_t max_write_same_blocks_show(device* dev, device_attribute*, char* buf) {
    return sprintf(buf, "%u\n", to_scsi_disk(dev)->max_ws_blocks);
}
static ssize_t max_write_same_blocks_store(device* dev, device_attribute*, const char* buf, size_t count) {
    scsi_disk* sdkp = to_scsi_disk(dev);
    scsi_device* sdev = sdkp->device;
    if (!capable(CAP_SYS_ADMIN)) return -EACCES;
    if (!sd_is_disk_type(sdkp)) return -EINVAL;
    unsigned long v;
    int err = kstrtoul(buf, 10, &v);
    if (err) return err;
    if (v == 0) {
        sdev->no_write_same = 1;
    } else if (v <= SD_MAX_WS16_BLOCKS) {
        sdev->no_write_same = 0;
        sdkp->max_ws_blocks = (u32)v;
    }
    err = sd_limits_update(sdkp, [sdkp](queue_limits_record* lim) { sd_write_same_configure(sdkp, lim); });
    return err ? err : (ssize_t)count;
}
SCSI_ATTR_RW(max_write_same_blocks);

static ssize_t max_medium_access_timeouts_show(device* dev, device_attribute*, char* buf) {
    return sprintf(buf, "%u\n", to_scsi_disk(dev)->max_medium_access_timeouts);
}
static ssize_t max_medium_access_timeouts_store(device* dev, device_attribute*, const char* buf, size_t count) {
    if (!capable(CAP_SYS_ADMIN)) return -EACCES;
    unsigned v;
    int err = kstrtouint(buf, 10, &v);
    if (err) return err;
    to_scsi_disk(dev)->max_medium_access_timeouts = v;
    return (ssize_t)count;
}
SCSI_ATTR_RW(max_medium_access_timeouts);

static ssize_t zoned_cap_show(device* dev, device_attribute*, char* buf) {
    scsi_disk* sdkp = to_scsi_disk(dev);
    if (sdkp->device->type == TYPE_ZBC) return sprintf(buf, "host-managed\n");
    if (sdkp->zoned == 1) return sprintf(buf, "host-aware\n");
    if (sdkp->zoned == 2) return sprintf(buf, "drive-managed\n");
    return sprintf(buf, "none\n");
}
SCSI_ATTR_RO(zoned_cap);

static sysfs_attribute* sd_disk_attrs[] = {
    &dev_attr_cache_type.attr,
    &dev_attr_FUA.attr,
    &dev_attr_allow_restart.attr,
    &dev_attr_manage_start_stop.attr,
    &dev_attr_manage_system_start_stop.attr,
    &dev_attr_manage_runtime_start_stop.attr,
    &dev_attr_manage_shutdown.attr,
    &dev_attr_manage_restart.attr,
    &dev_attr_protection_type.attr,
    &dev_attr_protection_mode.attr,
    &dev_attr_app_tag_own.attr,
    &dev_attr_thin_provisioning.attr,
    &dev_attr_provisioning_mode.attr,
    &dev_attr_zeroing_mode.attr,
    &dev_attr_max_write_same_blocks.attr,
    &dev_attr_max_medium_access_timeouts.attr,
    &dev_attr_zoned_cap.attr,
    &dev_attr_max_retries.attr,
    nullptr,
};
static const sysfs_attr_group sd_disk_group = {.attrs = sd_disk_attrs};
const sysfs_attr_group* sd_disk_groups[] = {&sd_disk_group, nullptr};

// --- cache, start/stop, power management ---------------------------------------------------

int sd_cache_sync(scsi_disk* sdkp) {
    scsi_device* sdev = sdkp->device;
    if (!scsi_device_is_online(sdev)) return -ENODEV;
    u8 cdb[16] = {};
    cdb[0] = sdev->use_16_for_sync ? SYNCHRONIZE_CACHE_16 : SYNCHRONIZE_CACHE;
    scsi_failure defs[] = {{SCMD_FAILURE_RESULT_ANY, 0, 0, 0, 3, 0}, {}};
    scsi_failures failures = {SCMD_FAILURE_NO_LIMIT, 0, defs};
    scsi_sense_header sshdr;
    scsi_exec_args args{};
    args.sshdr = &sshdr;
    args.req_flags = BLK_MQ_REQ_PM;
    args.failures = &failures;
    int res = scsi_execute_cmd(sdev, cdb, REQ_OP_DRV_IN, nullptr, 0, (int)(sdev->request_queue->rq_timeout * 2),
                               sdkp->max_retries, &args);
    if (!res) return 0;
    sd_result_report(sdkp, "Synchronize Cache(10) failed", res);
    if (res < 0) return res;
    if (status_byte((u32)res) == SAM_STAT_CHECK_CONDITION && scsi_sense_valid(&sshdr)) {
        scsi_sense_header_print(sdev, sdkp->disk->disk_name, &sshdr);
        if (sshdr.asc == 0x3a || sshdr.asc == 0x20 || (sshdr.asc == 0x74 && sshdr.ascq == 0x71) ||
            (sshdr.asc == 0x04 && sshdr.ascq == 0x04) || sshdr.sense_key == ILLEGAL_REQUEST)
            return 0;
    }
    switch (host_byte((u32)res)) {
    case DID_BAD_TARGET:
    case DID_NO_CONNECT: return 0;
    case DID_BUS_BUSY:
    case DID_SOFT_ERROR:
    case DID_IMM_RETRY:
    case DID_REQUEUE: return -EBUSY;
    default: return -EIO;
    }
}

int sd_unit_start_stop(scsi_disk* sdkp, bool start) {
    scsi_device* sdev = sdkp->device;
    u8 cdb[6] = {START_STOP, 0, 0, 0, (u8)(start ? 1 : 0), 0};
    if (sdev->start_stop_pwr_cond) cdb[4] |= start ? 0x10 : 0x30;
    if (!scsi_device_is_online(sdev)) return -ENODEV;
    scsi_failure defs[] = {
        {SAM_STAT_CHECK_CONDITION, UNIT_ATTENTION, 0x29, 0, 0, 0},
        {SAM_STAT_CHECK_CONDITION, UNIT_ATTENTION, 0x29, 1, 0, 0},
        {SAM_STAT_CHECK_CONDITION, UNIT_ATTENTION, 0x29, 2, 0, 0},
        {},
    };
    scsi_failures failures = {3, 0, defs};
    scsi_sense_header sshdr;
    scsi_exec_args args{};
    args.sshdr = &sshdr;
    args.req_flags = BLK_MQ_REQ_PM;
    args.failures = &failures;
    int res = scsi_execute_cmd(sdev, cdb, REQ_OP_DRV_IN, nullptr, 0, 30000, sdkp->max_retries, &args);
    if (!res) return 0;
    sd_result_report(sdkp, "Start/Stop Unit failed", res);
    if (res > 0 && scsi_sense_valid(&sshdr)) {
        scsi_sense_header_print(sdev, sdkp->disk->disk_name, &sshdr);
        if (sshdr.asc == 0x3a) return 0;  // no medium: nothing to spin
    }
    return -EIO;
}

// System states of a shutdown (kernel/reboot.cpp).
enum { SD_SYSTEM_RUNNING = 3, SD_SYSTEM_POWER_OFF = 5, SD_SYSTEM_RESTART = 6 };

void sd_disk_shutdown(device* dev) {
    auto* sdkp = (scsi_disk*)dev_get_drvdata(dev);
    if (!sdkp) return;
    scsi_device* sdev = sdkp->device;
    if (sdkp->WCE && sdkp->media_present) {
        sd_printk(KERN_NOTICE, sdkp, "Synchronizing SCSI cache\n");
        sd_cache_sync(sdkp);
    }
    bool stop = system_state == SD_SYSTEM_RESTART ? sdev->manage_restart
                : (system_state != SD_SYSTEM_RESTART && sdev->manage_system_start_stop) ||
                    (system_state == SD_SYSTEM_POWER_OFF && sdev->manage_shutdown) ||
                    (system_state == SD_SYSTEM_RUNNING && sdev->manage_runtime_start_stop);
    if (stop) {
        sd_printk(KERN_NOTICE, sdkp, "Stopping disk\n");
        sd_unit_start_stop(sdkp, false);
    }
}

void sd_disk_remove(device* dev) {
    auto* sdkp = (scsi_disk*)dev_get_drvdata(dev);
    device_del(&sdkp->disk_dev);
    del_gendisk(sdkp->disk);
    if (!sdkp->suspended) sd_disk_shutdown(dev);
    put_disk(sdkp->disk);
}

static int sd_suspend_common(device* dev, bool runtime) {
    auto* sdkp = (scsi_disk*)dev_get_drvdata(dev);
    if (!sdkp) return 0;
    scsi_device* sdev = sdkp->device;
    int ret = 0;
    if (sdkp->WCE && sdkp->media_present) {
        if (!sdev->silence_suspend) sd_printk(KERN_NOTICE, sdkp, "Synchronizing SCSI cache\n");
        ret = sd_cache_sync(sdkp);
        if (ret == -ENODEV) return 0;  // the device is gone
        if (ret) return ret;
    }
    if (runtime ? sdev->manage_runtime_start_stop : sdev->manage_system_start_stop) {
        if (!sdev->silence_suspend) sd_printk(KERN_NOTICE, sdkp, "Stopping disk\n");
        ret = sd_unit_start_stop(sdkp, false);
        if (!runtime) ret = 0;
    }
    if (!ret) sdkp->suspended = 1;
    return ret;
}

int sd_disk_resume_notice(device* dev) {
    auto* sdkp = (scsi_disk*)dev_get_drvdata(dev);
    if (!sdkp) return 0;
    sd_printk(KERN_NOTICE, sdkp, "Starting disk\n");
    sdkp->suspended = 0;
    return 0;
}

static int sd_resume_common(device* dev, bool runtime) {
    auto* sdkp = (scsi_disk*)dev_get_drvdata(dev);
    if (!sdkp) return 0;
    scsi_device* sdev = sdkp->device;
    if (!(runtime ? sdev->manage_runtime_start_stop : sdev->manage_system_start_stop)) {
        sdkp->suspended = 0;
        return 0;
    }
    sd_printk(KERN_NOTICE, sdkp, "Starting disk\n");
    int ret = sd_unit_start_stop(sdkp, true);
    if (ret) return ret;
    return sd_disk_resume_notice(dev);
}

int sd_system_suspend(device* dev) { return sd_suspend_common(dev, false); }
int sd_runtime_suspend(device* dev) { return sd_suspend_common(dev, true); }
int sd_system_resume(device* dev) { return sd_resume_common(dev, false); }

int sd_runtime_resume(device* dev) {
    auto* sdkp = (scsi_disk*)dev_get_drvdata(dev);
    if (!sdkp) return 0;
    if (sdkp->device->ignore_media_change) {
        u8 cdb[6] = {REQUEST_SENSE};
        scsi_exec_args args{};
        args.req_flags = BLK_MQ_REQ_PM;
        if (scsi_execute_cmd(sdkp->device, cdb, REQ_OP_DRV_IN, nullptr, 0, (int)sdkp->device->request_queue->rq_timeout,
                             1, &args))
            sd_printk(KERN_NOTICE, sdkp, "Failed to clear sense data\n");
    }
    return sd_resume_common(dev, true);
}
