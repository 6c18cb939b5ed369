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

unsigned sd_major_of(unsigned i);
int sd_disk_name_format(const char* prefix, int index, char* buf, int buflen);
int sd_disk_revalidate(blk_disk* disk);
void sd_flush_features_set(scsi_disk* sdkp, queue_limits_record* lim);
void sd_result_report(scsi_disk* sdkp, const char* what, int result);
void sd_shutdown(device* dev);
int sd_resume(device* dev);
extern const sysfs_attr_group* sd_disk_groups[];
