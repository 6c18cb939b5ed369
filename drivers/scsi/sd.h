// The SCSI disk driver's record of a disk and what its files share.
#pragma once

#include <orvex/scsi.h>

struct scsi_disk {
    scsi_device* device;
    struct device disk_dev;
    blk_disk* disk;
    void* opal_dev;
    atomic_t openers;
    sector_t capacity;
    int max_retries;
    u32 min_xfer_blocks, max_xfer_blocks, opt_xfer_blocks;
    u32 max_ws_blocks, max_unmap_blocks, unmap_granularity, unmap_alignment;
    u32 max_atomic, atomic_alignment, atomic_granularity, max_atomic_with_boundary, max_atomic_boundary;
    int index;
    unsigned int physical_block_size;
    unsigned int max_medium_access_timeouts;
    unsigned int medium_access_timed_out;
    u16 permanent_stream_count;
    u8 media_present, write_prot, protection_type, provisioning_mode, zeroing_mode, nr_actuators, suspended;
    unsigned ATO : 1, cache_override : 1, WCE : 1, RCD : 1, DPOFUA : 1, first_scan : 1, lbpme : 1, lbprz : 1,
        lbpu : 1, lbpws : 1, lbpws10 : 1, lbpvpd : 1, ws10 : 1, ws16 : 1, rc_basis : 2, zoned : 2, security : 1,
        ignore_medium_access_errors : 1, rscs : 1, use_atomic_write_boundary : 1;
};

// Messages with the device prefix and the disk name; the second only on the
// disk's first scan.
#define sd_printk(level, sdkp, fmt, ...) \
    sdev_prefix_printk(level, (sdkp)->device, (sdkp)->disk->disk_name, fmt, ##__VA_ARGS__)
#define sd_first_printk(level, sdkp, fmt, ...)                               \
    do {                                                                     \
        if ((sdkp)->first_scan) sd_printk(level, sdkp, fmt, ##__VA_ARGS__); \
    } while (0)

unsigned sd_major_of(unsigned i);
int sd_disk_name_format(const char* prefix, int index, char* buf, int buflen);
int sd_disk_revalidate(blk_disk* disk);
void sd_flush_features_set(scsi_disk* sdkp, queue_limits_record* lim);
void sd_result_report(scsi_disk* sdkp, const char* what, int result);
// Provisioning (discard) and zeroing modes.
enum { SD_LBP_FULL = 0, SD_LBP_UNMAP, SD_LBP_WS16, SD_LBP_WS10, SD_LBP_ZERO, SD_LBP_DISABLE };
enum { SD_ZERO_WRITE = 0, SD_ZERO_WS, SD_ZERO_WS16_UNMAP, SD_ZERO_WS10_UNMAP };
#define SD_MAX_WS10_BLOCKS 0xffffu
#define SD_MAX_WS16_BLOCKS 0x7fffffu
void sd_discard_configure(scsi_disk* sdkp, queue_limits_record* lim, unsigned mode);
void sd_write_same_configure(scsi_disk* sdkp, queue_limits_record* lim);
// Steps of revalidation from the VPD pages (sd_vpd_pages.cpp).
void sd_read_block_limits_ext(scsi_disk* sdkp);
void sd_read_block_characteristics(scsi_disk* sdkp, queue_limits_record* lim);
u32 sd_min_io_bytes(scsi_disk* sdkp);
bool sd_opt_xfer_valid(scsi_disk* sdkp, u32 dev_max, u32 min_io);
void sd_read_cpr(scsi_disk* sdkp);
void sd_read_write_same(scsi_disk* sdkp, u8* buffer, unsigned len);
void sd_read_security(scsi_disk* sdkp, u8* buffer, unsigned len);
// Protection, application tag, streams and atomic writes (sd_protection.cpp).
bool sd_device_protection(const scsi_device* sdev);
// From READ CAPACITY(16)'s reply; -19 for a type this driver cannot use.
int sd_read_protection_type(scsi_disk* sdkp, const u8* rc16);
void sd_config_protection(scsi_disk* sdkp);
void sd_read_app_tag_own(scsi_disk* sdkp, u8* buffer);
void sd_read_io_hints(scsi_disk* sdkp, u8* buffer, unsigned len);
void sd_config_atomic(scsi_disk* sdkp, queue_limits_record* lim);
// Power management and removal (sd_attrs.cpp).
int sd_cache_sync(scsi_disk* sdkp);
int sd_unit_start_stop(scsi_disk* sdkp, bool start);
void sd_disk_shutdown(device* dev);
void sd_disk_remove(device* dev);
int sd_disk_resume_notice(device* dev);
int sd_system_suspend(device* dev);
int sd_system_resume(device* dev);
int sd_runtime_suspend(device* dev);
int sd_runtime_resume(device* dev);
extern const sysfs_attr_group* sd_disk_groups[];

// Persistent reservations (sd_pr.cpp).
extern const blk_pr_ops sd_pr_ops;
u8 sd_pr_type_to_scsi(u32 type);
u32 sd_pr_type_from_scsi(u8 type);
int sd_pr_result_status(int result, const scsi_sense_header* sshdr);
int sd_reservation_register(bdev* bd, u64 old_key, u64 new_key, u32 flags);
int sd_reservation_reserve(bdev* bd, u64 key, u32 type, u32 flags);
int sd_reservation_release(bdev* bd, u64 key, u32 type);
int sd_reservation_preempt(bdev* bd, u64 old_key, u64 new_key, u32 type, bool abort);
int sd_reservation_clear(bdev* bd, u64 key);
int sd_reservation_read_keys(bdev* bd, blk_pr_keys* keys);
int sd_reservation_read(bdev* bd, blk_pr_held* held);
