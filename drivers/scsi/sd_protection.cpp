// Revalidation steps of a SCSI disk about what travels with its data:
// the protection type it is formatted with, whether it owns the
// application tag, its permanent streams (I/O hints) and its atomic
// write limits.
#include <orvex/bitops.h>
#include <orvex/blkdev.h>
#include <orvex/printk.h>
#include <orvex/string.h>

#include "sd.h"

namespace {
constexpr int kTimeout = 30000;
u32 be32_of(const u8* p) { return (u32)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
u32 pow2_floor(u32 v) { return v ? 1u << __fls(v) : 0; }
}  // namespace

// INQUIRY's PROTECT bit on a device new enough to mean it.
bool sd_device_protection(const scsi_device* sdev) {
    return !sdev->no_dif && sdev->scsi_level >= 4 && sdev->inquiry && (sdev->inquiry[5] & 1);
}

int sd_read_protection_type(scsi_disk* sdkp, const u8* rc16) {
    if (!sd_device_protection(sdkp->device) || !(rc16[12] & 1)) {
        sdkp->protection_type = 0;
        return 0;
    }
    unsigned type = ((rc16[12] >> 1) & 7) + 1;
    if (type > 3) {
        sd_printk(KERN_ERR, sdkp, "formatted with unsupported protection type %u. Disabling disk!\n", type);
        sdkp->protection_type = 0;
        sdkp->capacity = 0;
        return -ENODEV;
    }
    sdkp->protection_type = (u8)type;
    return 0;
}

// A type the host cannot carry is dropped; what is left is announced.
void sd_config_protection(scsi_disk* sdkp) {
    if (!sdkp->protection_type) return;
    if (!scsi_host_dif_capable(sdkp->device->host, sdkp->protection_type)) {
        sd_first_printk(KERN_NOTICE, sdkp, "Disabling DIF Type %u protection\n", sdkp->protection_type);
        sdkp->protection_type = 0;
    }
    sd_first_printk(KERN_NOTICE, sdkp, "Enabling DIF Type %u protection\n", sdkp->protection_type);
}

// The Control mode page's ATO bit, for disks that carry protection.
void sd_read_app_tag_own(scsi_disk* sdkp, u8* buffer) {
    scsi_device* sdev = sdkp->device;
    if ((sdev->type != TYPE_DISK && sdev->type != TYPE_ZBC) || !sdkp->protection_type) return;
    scsi_mode_data data{};
    scsi_sense_header sshdr{};
    int res = scsi_mode_sense(sdev, 1, 0x0a, 0, buffer, 36, kTimeout, sdkp->max_retries, &data, &sshdr);
    if (res < 0 || !data.header_length || data.length < 6) {
        sd_first_printk(KERN_WARNING, sdkp, "getting Control mode page failed, assume no ATO\n");
        if (res == -EIO && scsi_sense_valid(&sshdr)) scsi_sense_header_print(sdev, sdkp->disk->disk_name, &sshdr);
        return;
    }
    unsigned at = data.header_length + data.block_descriptor_length;
    if ((buffer[at] & 0x3f) != 0x0a) {
        sd_first_printk(KERN_ERR, sdkp, "ATO Got wrong page\n");
        return;
    }
    sdkp->ATO = (buffer[at + 5] >> 7) & 1;
}

// GET STREAM STATUS from stream `id`: whether that stream is permanent.
static bool sd_stream_permanent(scsi_disk* sdkp, unsigned id) {
    u8 cdb[16] = {SERVICE_ACTION_IN_16, SAI_GET_STREAM_STATUS};
    cdb[4] = (u8)(id >> 8);
    cdb[5] = (u8)id;
    cdb[13] = 16;
    u8 reply[16] = {};
    scsi_sense_header sshdr{};
    scsi_exec_args args{};
    args.sshdr = &sshdr;
    int res = scsi_execute_cmd(sdkp->device, cdb, REQ_OP_DRV_IN, reply, sizeof reply, kTimeout, sdkp->max_retries,
                               &args);
    if (res < 0) return false;
    if (status_byte((u32)res) == SAM_STAT_CHECK_CONDITION && scsi_sense_valid(&sshdr))
        scsi_sense_header_print(sdkp->device, sdkp->disk->disk_name, &sshdr);
    if (res) return false;
    return be32_of(reply) >= 8 && (reply[8] & 0x80);
}

// The leading I/O group descriptors with streams enabled whose streams are
// permanent.
void sd_read_io_hints(scsi_disk* sdkp, u8* buffer, unsigned len) {
    scsi_device* sdev = sdkp->device;
    if (sdev->sdev_bflags & BLIST_SKIP_IO_HINTS) return;
    scsi_mode_data data{};
    scsi_sense_header sshdr{};
    if (scsi_mode_sense(sdev, 8, 0x0a, 0x05, buffer, (int)len, kTimeout, sdkp->max_retries, &data, &sshdr) < 0) return;
    unsigned start = data.header_length + 16u;
    unsigned end = ((unsigned)data.header_length + data.length) & ~15u;
    unsigned count = 0;
    for (unsigned at = start; at < end && at + 16 <= len; at += 16, ++count)
        if (!(buffer[at] & 0x04) || !sd_stream_permanent(sdkp, count)) break;
    u16 old = sdkp->permanent_stream_count;
    sdkp->permanent_stream_count = (u16)count;
    if (sdkp->rscs && count < 2)
        sd_printk(KERN_INFO, sdkp, "Unexpected: RSCS has been set and the permanent stream count is %u\n", count);
    else if (count != old)
        sd_printk(KERN_INFO, sdkp, "permanent stream count = %d\n", (int)count);
}

// Atomic writes from the Block Limits page's atomic fields.
void sd_config_atomic(scsi_disk* sdkp, queue_limits_record* lim) {
    if ((!sdkp->max_atomic && !sdkp->max_atomic_with_boundary) || sdkp->protection_type == 2) return;
    unsigned ss = sdkp->device->sector_size ? sdkp->device->sector_size : 512;
    u32 unit_min = sdkp->atomic_granularity ? pow2_floor(sdkp->atomic_granularity)
                                            : pow2_floor(sdkp->physical_block_size / ss);
    u32 max, unit_max;
    if (sdkp->max_atomic) {
        max = sdkp->max_atomic;
        unit_max = pow2_floor(sdkp->max_atomic);
        sdkp->use_atomic_write_boundary = 0;
    } else {
        max = sdkp->max_atomic_with_boundary;
        unit_max = pow2_floor(sdkp->max_atomic_boundary);
        sdkp->use_atomic_write_boundary = 1;
    }
    if (!unit_min || !unit_max) return;
    // Units the device could not write in one piece rule atomic writes out.
    const u32 steps[2] = {sdkp->atomic_granularity, sdkp->atomic_alignment};
    for (u32 step : steps) {
        if (step <= 1) continue;
        if ((unit_min > 1 && unit_min % step) || (unit_max > 1 && unit_max % step)) return;
    }
    lim->atomic_write_hw_max = max * ss;
    lim->atomic_write_hw_boundary = 0;
    lim->atomic_write_hw_unit_min = unit_min * ss;
    lim->atomic_write_hw_unit_max = unit_max * ss;
    lim->features |= BLK_FEAT_ATOMIC_WRITES;
}
