// Revalidation steps of a SCSI disk that come from its VPD pages and its
// list of supported commands: the Block Limits Extension and Block Device
// Characteristics pages, the preferred and optimal I/O sizes, the
// concurrent positioning ranges, WRITE SAME and the security protocols.
#include <orvex/blkdev.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "sd.h"

namespace {
// Each function here takes one property of the disk from a VPD page or from the device's answer
// about a command, and stores it in sdkp, in the queue limits or in the disk's access ranges. A
// missing or short page is no error: the function leaves the earlier value or reports that there
// is no hint. sd_min_io_bytes and sd_opt_xfer_valid belong together, since the first one's result
// in bytes can serve as the second one's min_io. The functions that ask about commands share a
// buffer given by the caller.
u32 be32_of(const u8* p) { return (u32)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
u64 be64_of(const u8* p) { return (u64)be32_of(p) << 32 | be32_of(p + 4); }
constexpr unsigned kPageSize = 4096;
}  // namespace

void sd_read_block_limits_ext(scsi_disk* sdkp) {
    const scsi_vpd* v = sdkp->device->vpd_pgb7;
    if (v && v->len >= 6) sdkp->rscs = v->data[5] & 1;
}

void sd_read_block_characteristics(scsi_disk* sdkp, queue_limits_record* lim) {
    const scsi_vpd* v = sdkp->device->vpd_pgb1;
    // The last byte used below is byte 8, hence nine bytes.
    if (!v || v->len < 9) return;
    const u8* b = v->data;
    // A rotation rate of 1 means a non-rotating medium. Any other value, 0 for "not reported"
    // included, leaves the features as they were.
    if ((b[4] << 8 | b[5]) == 1) lim->features &= ~(BLK_FEAT_ROTATIONAL | BLK_FEAT_ADD_RANDOM);
    sdkp->zoned = (b[8] >> 4) & 3;
    // The zoned field is refreshed on each pass, while the messages below appear on the first scan
    // only.
    if (!sdkp->first_scan) return;
    if (sdkp->device->type == TYPE_ZBC)
        sd_printk(KERN_NOTICE, sdkp, "Host-managed zoned block device\n");
    else if (sdkp->zoned == 1)
        sd_printk(KERN_NOTICE, sdkp, "Host-aware SMR disk used as regular disk\n");
    else if (sdkp->zoned == 2)
        sd_printk(KERN_NOTICE, sdkp, "Drive-managed SMR disk\n");
}

// Returns 0 when there is no usable hint. With 512-byte sectors and 4096-byte physical blocks, 8
// blocks give 4096 and pass, while 7 blocks give 3584 and are refused. physical_block_size is a
// divisor and must not be 0.
u32 sd_min_io_bytes(scsi_disk* sdkp) {
    u32 bytes = sdkp->min_xfer_blocks * sdkp->device->sector_size;
    if (!bytes) return 0;
    if (bytes % sdkp->physical_block_size) {
        sd_first_printk(KERN_WARNING, sdkp,
                        "Preferred minimum I/O size %u bytes not a multiple of physical block size (%u bytes)\n",
                        bytes, sdkp->physical_block_size);
        return 0;
    }
    sd_first_printk(KERN_INFO, sdkp, "Preferred minimum I/O size %u bytes\n", bytes);
    return bytes;
}

bool sd_opt_xfer_valid(scsi_disk* sdkp, u32 dev_max, u32 min_io) {
    u32 blocks = sdkp->opt_xfer_blocks;
    unsigned ss = sdkp->device->sector_size;
    // Widened before multiplying, so a huge block count cannot wrap round to a small size that
    // passes the byte tests below.
    u64 bytes = (u64)blocks * ss;
    if (!blocks) return false;
    // This limit and the next are in logical blocks; the tests after them are in bytes.
    if (blocks > dev_max) {
        sd_first_printk(KERN_WARNING, sdkp, "Optimal transfer size %u logical blocks > dev_max (%u logical blocks)\n",
                        blocks, dev_max);
        return false;
    }
    if (blocks > SD_MAX_WS10_BLOCKS) {
        sd_first_printk(KERN_WARNING, sdkp,
                        "Optimal transfer size %u logical blocks > sd driver limit (%u logical blocks)\n", blocks,
                        SD_MAX_WS10_BLOCKS);
        return false;
    }
    if (bytes < kPageSize) {
        sd_first_printk(KERN_WARNING, sdkp, "Optimal transfer size %u bytes < PAGE_SIZE (%u bytes)\n", (u32)bytes,
                        kPageSize);
        return false;
    }
    // A min_io of 0 means no preferred minimum, and skipping the test then also avoids a division
    // by zero.
    if (min_io && bytes % min_io) {
        sd_first_printk(KERN_WARNING, sdkp,
                        "Optimal transfer size %u bytes not a multiple of preferred minimum block size (%u bytes)\n",
                        (u32)bytes, min_io);
        return false;
    }
    if (bytes % sdkp->physical_block_size) {
        sd_first_printk(KERN_WARNING, sdkp,
                        "Optimal transfer size %u bytes not a multiple of physical block size (%u bytes)\n",
                        (u32)bytes, sdkp->physical_block_size);
        return false;
    }
    sd_first_printk(KERN_INFO, sdkp, "Optimal transfer size %u bytes\n", (u32)bytes);
    return true;
}

// VPD page 0xb9: a 64-byte header, then one 32-byte descriptor per range,
// numbered from 0.  One range is the whole disk: no ranges.
void sd_read_cpr(scsi_disk* sdkp) {
    // A descriptor numbers its range in one byte, so 256 descriptors are the most possible: 64 +
    // 256 * 32 = 8256 bytes.
    constexpr int kHeader = 64, kDesc = 32, kMax = kHeader + 256 * kDesc;
    blk_disk* disk = sdkp->disk;
    disk_ia_ranges* iars = nullptr;
    int nr = 0;
    u8* buf = sdkp->capacity ? (u8*)kmalloc(kMax, GFP_KERNEL) : nullptr;
    if (buf && scsi_get_vpd_page(sdkp->device, 0xb9, buf, kMax) == 0) {
        // The page's length field does not count its own first 4 bytes. A page with two ranges
        // says 124, so len is 128 and nr becomes (128 - 64) / 32 = 2. The bounds check below keeps
        // the descriptor loop inside buf.
        int len = (buf[2] << 8 | buf[3]) + 4;
        if (len < kHeader + 32 || len > kMax || len % kDesc) {
            sd_printk(KERN_ERR, sdkp, "Invalid Concurrent Positioning Ranges VPD page\n");
        } else {
            nr = (len - kHeader) / kDesc;
            if (nr == 1) nr = 0;
            if (nr) iars = disk_ia_ranges_alloc(disk, nr);
            // Covers both the single range and a failed allocation; the loop below then does not
            // run.
            if (!iars) nr = 0;
            // Descriptors count logical blocks, the block layer 512-byte sectors. With 4096-byte
            // blocks the ratio is 8, so block 1000 becomes sector 8000.
            unsigned ratio = sdkp->device->sector_size >> 9;
            for (int i = 0; i < nr; ++i) {
                const u8* d = buf + kHeader + i * kDesc;
                if (d[0] != i) {
                    sd_printk(KERN_ERR, sdkp, "Invalid Concurrent Positioning Range number\n");
                    nr = 0;
                    break;
                }
                iars->ia_range[i].sector = be64_of(d + 8) * ratio;
                iars->ia_range[i].nr_sectors = be64_of(d + 16) * ratio;
            }
        }
    }
    kfree(buf);
    // Reached on every path, with a null iars when there are no ranges to offer, so a disk that no
    // longer reports any is handled too.
    disk_ia_ranges_set(disk, iars);
    if (nr && nr != sdkp->nr_actuators) {
        sd_printk(KERN_NOTICE, sdkp, "%u concurrent positioning ranges\n", (unsigned)nr);
        sdkp->nr_actuators = (u8)nr;
    }
}

// What REPORT SUPPORTED OPERATION CODES says of WRITE SAME; a device that
// does not answer it for INQUIRY does not answer it at all.
void sd_read_write_same(scsi_disk* sdkp, u8* buffer, unsigned len) {
    scsi_device* sdev = sdkp->device;
    if (sdev->host->no_write_same) {
        sdev->no_write_same = 1;
        return;
    }
    if (scsi_report_opcode(sdev, buffer, len, INQUIRY, 0) < 0) {
        sdev->no_report_opcodes = 1;
        if (sdev->is_ata) sdev->no_write_same = 1;
    }
    // Only an answer of 1 counts as supported. An error clears the flag as well, so a later
    // revalidation can withdraw what an earlier one found.
    sdkp->ws16 = scsi_report_opcode(sdev, buffer, len, WRITE_SAME_16, 0) == 1;
    sdkp->ws10 = scsi_report_opcode(sdev, buffer, len, WRITE_SAME, 0) == 1;
}

void sd_read_security(scsi_disk* sdkp, u8* buffer, unsigned len) {
    scsi_device* sdev = sdkp->device;
    if (!sdev->security_supported) return;
    // Both directions are needed, and OUT is asked about only once IN is known to work. The flag
    // is set here but not cleared.
    if (scsi_report_opcode(sdev, buffer, len, SECURITY_PROTOCOL_IN, 0) == 1 &&
        scsi_report_opcode(sdev, buffer, len, SECURITY_PROTOCOL_OUT, 0) == 1)
        sdkp->security = 1;
}
