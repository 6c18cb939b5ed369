// The SCSI disk driver "sd": every direct-access logical unit becomes a
// disk sda, sdb, ... with its partitions; revalidation reads its medium,
// capacity, write protection and cache; block requests become READ/WRITE
// and SYNCHRONIZE CACHE commands.
#include <orvex/capability.h>
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/idr.h>
#include <orvex/init.h>
#include <orvex/jiffies.h>
#include <orvex/mempool.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/string_helpers.h>

#include "scsi_priv.h"
#include "scsi_ioctl.h"
#include "sd.h"

// Brings a disk up in sd_probe(), which names it, sets defaults and revalidates it before adding
// it, so that its size is known by then. Revalidation gathers facts into the scsi_disk and a local
// copy of the queue limits, then commits that copy once; later steps use what earlier ones found,
// so their order matters. Block requests enter through sd_command_prepare() and leave through
// sd_command_finish(), and the same facts pick the command form. An UNMAP or WRITE SAME that the
// device refuses is switched off for later requests. References to disk_dev keep the scsi_disk
// alive.
#define SD_TIMEOUT 30000
#define SD_MOD_TIMEOUT 75000
#define SD_MAX_RETRIES 5
#define SD_BUF_SIZE 512
// The largest count that the 16-bit length field of READ(10) and WRITE(10) can carry; the next
// value does the same for the 32-bit field of the 16-byte commands.
#define SD_MAX_XFER_BLOCKS 0xffffu
#define SD_MAX_XFER_BLOCKS16 0xffffffffu
// Matches the shift by 4 in sd_probe(): the whole disk and up to 15 partitions.
#define SD_MINORS 16

static DEFINE_IDA(sd_index_ida);

// Gives 8, then 65 to 71, then 128 to 135 for i from 0 to 15. Callers keep i below 16.
unsigned sd_major_of(unsigned i) {
    if (i == 0) return 8;
    if (i < 8) return 64 + i;
    return 120 + i;
}

// Writes the letters backwards from the end of buf, then moves them behind the prefix. There is no
// zero digit, hence the - 1 at each step: 25 gives z, 26 gives aa, 701 gives zz and 702 gives aaa.
// buflen has to cover prefix and terminator; when the letters run out of room the result is
// -EINVAL and buf holds no usable name.
int sd_disk_name_format(const char* prefix, int index, char* buf, int buflen) {
    const int base = 'z' - 'a' + 1;
    char* begin = buf + strlen(prefix);
    char* end = buf + buflen;
    char* p = end - 1;
    *p = 0;
    int unit = base;
    (void)unit;
    do {
        if (p == begin) return -EINVAL;
        *--p = (char)('a' + (index % base));
        index = (index / base) - 1;
    } while (index >= 0);
    // Source and target can overlap, which memcpy() does not allow.
    memmove(begin, p, (size_t)(end - p));
    memcpy(buf, prefix, strlen(prefix));
    return 0;
}

// Null until sd_probe() has set private_data; sd_disk_media_events() and sd_free_disk() check for
// that.
static scsi_disk* scsi_disk_of(blk_disk* disk) { return (scsi_disk*)disk->private_data; }

// The driver byte is a fixed text; of result, the host byte alone is shown.
void sd_result_report(scsi_disk* sdkp, const char* what, int result) {
    sd_printk(KERN_INFO, sdkp, "%s: Result: hostbyte=0x%02x driverbyte=%s\n", what, host_byte((u32)result),
              "DRIVER_OK");
}

static void sd_sense_report(scsi_disk* sdkp, const scsi_sense_header* s) {
    scsi_sense_header_print(sdkp->device, sdkp->disk->disk_name, s);
}

// changed is raised only if a medium was thought present, for sd_disk_media_events() to report
// later. A fixed disk keeps its capacity and its present state.
static void set_media_not_present(scsi_disk* sdkp) {
    if (sdkp->media_present) sdkp->device->changed = 1;
    if (sdkp->device->removable) {
        sdkp->media_present = 0;
        sdkp->capacity = 0;
    }
}

// More than a test: on a match it also updates the disk state. Callers pass their sense data only
// after a positive result, since their sshdr starts out uninitialized.
static bool media_not_present(scsi_disk* sdkp, const scsi_sense_header* s) {
    if (!scsi_sense_valid(s)) return false;
    if ((s->sense_key == NOT_READY || s->sense_key == UNIT_ATTENTION) && s->asc == 0x3a) {
        set_media_not_present(sdkp);
        return true;
    }
    return false;
}

// --- revalidation -------------------------------------------------------------------------

static void sd_spinup_disk(scsi_disk* sdkp) {
    // Polls with TEST UNIT READY until the unit answers, fails for good or runs out of time: 100
    // seconds after a START, 5 after a medium change. The loop goes round again only while
    // spintime is set. Nothing is returned, so the later steps find out for themselves whether the
    // disk works.
    scsi_device* sdev = sdkp->device;
    bool spintime = false;
    unsigned long spintime_expire = 0;
    int result = 0;
    scsi_sense_header sshdr;
    do {
        // Read before media_not_present() can clear it, so that the message depends on the state
        // before this command.
        bool was_present = sdkp->media_present;
        (void)was_present;
        // Rebuilt on each pass, so that nothing counted in one pass carries over to the next.
        scsi_failure defs[] = {
            {SAM_STAT_CHECK_CONDITION, UNIT_ATTENTION, 0x3a, SCMD_FAILURE_ASCQ_ANY, 0, 0},
            {SAM_STAT_CHECK_CONDITION, NOT_READY, 0x3a, SCMD_FAILURE_ASCQ_ANY, 0, 0},
            {SCMD_FAILURE_RESULT_ANY, 0, 0, 0, 3, 0},
            {},
        };
        scsi_failures failures = {0, 0, defs};
        static const u8 tur[6] = {TEST_UNIT_READY};
        scsi_exec_args args{};
        args.sshdr = &sshdr;
        args.failures = &failures;
        result = scsi_execute_cmd(sdev, tur, REQ_OP_DRV_IN, nullptr, 0, SD_TIMEOUT, sdkp->max_retries, &args);
        if (result > 0 && media_not_present(sdkp, &sshdr)) {
            if (was_present) sd_printk(KERN_NOTICE, sdkp, "Media removed, stopped polling\n");
            return;
        }
        // Good status, a host error and a negative errno all end the polling here; a check
        // condition goes on to the sense data.
        if (status_byte((u32)result) != SAM_STAT_CHECK_CONDITION || result < 0) {
            if (!spintime && result) sd_result_report(sdkp, "Test Unit Ready failed", result);
            break;
        }
        if (sdev->no_start_on_add) break;
        if (scsi_sense_valid(&sshdr) && sshdr.sense_key == NOT_READY) {
            // Not-ready states that a START does not end, such as a need for manual intervention
            // (3) or a port in standby (0x0b).
            if (sshdr.asc == 4 && (sshdr.ascq == 3 || sshdr.ascq == 0x0b || sshdr.ascq == 0x0c ||
                                   sshdr.ascq == 0x1b || sshdr.ascq == 0x24 || sshdr.ascq == 0x25))
                break;
            if (!spintime) {
                sd_printk(KERN_NOTICE, sdkp, "Spinning up disk...");
                // Byte 1 asks the device to answer at once instead of after the spin-up, which is
                // why the loop polls. spintime ensures that START is sent one time.
                u8 start[6] = {START_STOP, 1, 0, 0, (u8)(sdev->start_stop_pwr_cond ? 0x11 : 0x01), 0};
                scsi_failure_counters_reset(&failures);
                scsi_execute_cmd(sdev, start, REQ_OP_DRV_IN, nullptr, 0, SD_TIMEOUT, sdkp->max_retries, &args);
                spintime_expire = jiffies + 100 * HZ;
                spintime = true;
            }
            msleep(1000);
            pr_cont(".");
        } else if (scsi_sense_valid(&sshdr) && sshdr.sense_key == UNIT_ATTENTION && sshdr.asc == 0x28) {
            // The medium may have changed and the unit may still be settling, so it gets 5 seconds
            // without a START.
            if (!spintime) {
                spintime_expire = jiffies + 5 * HZ;
                spintime = true;
            }
            msleep(1000);
        } else {
            if (!spintime) {
                sd_printk(KERN_NOTICE, sdkp, "Unit Not Ready\n");
                sd_sense_report(sdkp, &sshdr);
            }
            break;
        }
    } while (spintime && time_before_eq(jiffies, spintime_expire));
    if (spintime) pr_cont("%s", result ? "not responding...\n" : "ready\n");
}

// Ends with capacity 0 in every case, while the medium is marked absent just for a removable unit
// that is not ready.
static void read_capacity_error(scsi_disk* sdkp, const scsi_sense_header* s) {
    if (scsi_sense_valid(s))
        sd_sense_report(sdkp, s);
    else
        sd_printk(KERN_NOTICE, sdkp, "Sense not available.\n");
    if (sdkp->device->removable && scsi_sense_valid(s) && s->sense_key == NOT_READY) set_media_not_present(sdkp);
    sdkp->capacity = 0;
}

// Returns the logical block size, which can be 0, or a negative error. The device reports its last
// block address, so the capacity is one more. An address of 0xffffffff gives 0x100000000, which
// sd_read_capacity() takes as the cue for the 16-byte form, or 0 when that form is barred.
static int read_capacity_10(scsi_disk* sdkp, u8* buffer) {
    scsi_device* sdev = sdkp->device;
    u8 cdb[10] = {READ_CAPACITY};
    scsi_sense_header sshdr;
    scsi_failure defs[] = {
        {SAM_STAT_CHECK_CONDITION, UNIT_ATTENTION, 0x3a, 0, 0, 0},
        {SAM_STAT_CHECK_CONDITION, NOT_READY, 0x3a, 0, 0, 0},
        {SAM_STAT_CHECK_CONDITION, UNIT_ATTENTION, 0x29, 0, 10, 0},
        {SCMD_FAILURE_RESULT_ANY, 0, 0, 0, 3, 0},
        {},
    };
    scsi_failures failures = {0, 0, defs};
    scsi_exec_args args{};
    args.sshdr = &sshdr;
    args.failures = &failures;
    memset(buffer, 0, 8);
    int result = scsi_execute_cmd(sdev, cdb, REQ_OP_DRV_IN, buffer, 8, SD_TIMEOUT, sdkp->max_retries, &args);
    if (result > 0 && media_not_present(sdkp, &sshdr)) return -ENODEV;
    if (result) {
        sd_result_report(sdkp, "Read Capacity(10) failed", result);
        read_capacity_error(sdkp, &sshdr);
        return -EINVAL;
    }
    unsigned sector_size = (unsigned)buffer[4] << 24 | buffer[5] << 16 | buffer[6] << 8 | buffer[7];
    u32 lba = (u32)buffer[0] << 24 | buffer[1] << 16 | buffer[2] << 8 | buffer[3];
    if (sdev->no_read_capacity_16 && lba == 0xffffffff)
        sdkp->capacity = 0;
    else
        sdkp->capacity = (u64)lba + 1;
    sdkp->physical_block_size = sector_size;
    return (int)sector_size;
}

// Returns like read_capacity_10(), but also learns protection, physical block size, alignment and
// provisioning. -ENODEV tells sd_read_capacity() to give up, while -EINVAL lets it use the 10-byte
// answer.
static int read_capacity_16(scsi_disk* sdkp, queue_limits_record* lim, u8* buffer) {
    scsi_device* sdev = sdkp->device;
    if (sdev->no_read_capacity_16) return -EINVAL;
    u8 cdb[16] = {SERVICE_ACTION_IN_16, SAI_READ_CAPACITY_16};
    cdb[13] = 32;
    scsi_sense_header sshdr;
    int result = 0, resets = 10;
    for (int tries = 3; tries > 0;) {
        memset(buffer, 0, 32);
        scsi_exec_args args{};
        args.sshdr = &sshdr;
        result = scsi_execute_cmd(sdev, cdb, REQ_OP_DRV_IN, buffer, 32, SD_TIMEOUT, sdkp->max_retries, &args);
        if (!result) break;
        if (result > 0 && media_not_present(sdkp, &sshdr)) return -ENODEV;
        // An unknown opcode or field is a plain no, so it returns without a log line and leaves
        // the capacity alone.
        if (result > 0 && scsi_sense_valid(&sshdr) && sshdr.sense_key == ILLEGAL_REQUEST &&
            (sshdr.asc == 0x20 || sshdr.asc == 0x24) && sshdr.ascq == 0)
            return -EINVAL;
        // Unit attentions after a reset draw on an allowance of their own: the first nine repeat
        // the command without using up one of the three tries.
        if (result > 0 && scsi_sense_valid(&sshdr) && sshdr.sense_key == UNIT_ATTENTION && sshdr.asc == 0x29 &&
            sshdr.ascq == 0 && --resets > 0)
            continue;
        --tries;
    }
    if (result) {
        sd_result_report(sdkp, "Read Capacity(16) failed", result);
        read_capacity_error(sdkp, &sshdr);
        return -EINVAL;
    }
    unsigned sector_size = (unsigned)buffer[8] << 24 | buffer[9] << 16 | buffer[10] << 8 | buffer[11];
    u64 lba = 0;
    for (int i = 0; i < 8; ++i) lba = lba << 8 | buffer[i];
    if (sd_read_protection_type(sdkp, buffer)) return -ENODEV;
    // The low four bits are a power of two: 512-byte blocks with exponent 3 give 4096.
    sdkp->physical_block_size = sector_size << (buffer[13] & 0x0f);
    sdkp->rc_basis = (buffer[12] >> 4) & 3;
    unsigned alignment = ((buffer[14] & 0x3f) << 8 | buffer[15]) * sector_size;
    lim->alignment_offset = alignment;
    if (alignment && sdkp->first_scan)
        sd_printk(KERN_NOTICE, sdkp, "physical block alignment offset: %u\n", alignment);
    // lbpme is the gate for provisioning: without it sd_read_block_limits() skips the unmap fields
    // and sd_discard_mode() picks no command.
    if (buffer[14] & 0x80) {
        sdkp->lbpme = 1;
        if (buffer[14] & 0x40) sdkp->lbprz = 1;
    }
    sdkp->capacity = lba + 1;
    return (int)sector_size;
}

// Prefers the 16-byte command on newer or protected devices if the host can carry it, with the
// 10-byte one to fall back on. Other devices start with 10 bytes and move up when the answer is
// too large. An early return leaves the block sizes in lim and sdev as they were.
static void sd_read_capacity(scsi_disk* sdkp, queue_limits_record* lim, u8* buffer) {
    scsi_device* sdev = sdkp->device;
    int sector_size;
    // Sizes are divided by it even when no capacity could be read.
    if (!sdkp->physical_block_size) sdkp->physical_block_size = sdev->sector_size;
    if (sdev->host->max_cmd_len >= 16 && !sdev->try_rc_10_first &&
        (sdev->scsi_level > 5 || sd_device_protection(sdev))) {
        sector_size = read_capacity_16(sdkp, lim, buffer);
        if (sector_size == -ENODEV) return;
        if (sector_size < 0) {
            sector_size = read_capacity_10(sdkp, buffer);
            if (sector_size < 0) return;
        }
    } else {
        sector_size = read_capacity_10(sdkp, buffer);
        if (sector_size < 0) return;
        if (sdkp->capacity > 0xffffffffull) {
            sd_printk(KERN_NOTICE, sdkp, "Very big device. Trying to use READ CAPACITY(16).\n");
            int s16 = read_capacity_16(sdkp, lim, buffer);
            if (s16 > 0) {
                sector_size = s16;
                // With this cleared, later revalidations can go to the 16-byte command at once.
                sdev->try_rc_10_first = 0;
            } else {
                sd_printk(KERN_NOTICE, sdkp, "Using 0xffffffff as device size\n");
                // The failed attempt may have set the capacity to 0, so the most that 32-bit
                // addresses reach is put back: 4294967296 blocks.
                sdkp->capacity = 0x100000000ull;
            }
        }
    }
    // For devices that report the block count where the last address belongs: the + 1 from the
    // read functions is taken back. With guess_capacity, an odd count is the sign of it.
    if (sdev->fix_capacity || (sdev->guess_capacity && (sdkp->capacity & 1))) {
        sd_printk(KERN_INFO, sdkp, "Adjusting the sector count from its reported value: %llu\n",
                  (unsigned long long)sdkp->capacity);
        --sdkp->capacity;
    }
    if (sector_size == 0) {
        sector_size = 512;
        sd_printk(KERN_NOTICE, sdkp, "Sector size 0 reported, assuming 512.\n");
    }
    // Capacity 0 keeps I/O off such a disk, while 512 keeps later divisions by sector_size >> 9
    // valid; a size of 256 would make that divisor 0.
    if (sector_size != 512 && sector_size != 1024 && sector_size != 2048 && sector_size != 4096) {
        sd_printk(KERN_NOTICE, sdkp, "Unsupported sector size %d.\n", sector_size);
        sdkp->capacity = 0;
        sector_size = 512;
    }
    lim->logical_block_size = (u32)sector_size;
    lim->physical_block_size = max<u32>(sdkp->physical_block_size, (u32)sector_size);
    sdev->sector_size = (unsigned)sector_size;
    // The 10-byte commands hold a 32-bit address, so larger disks have to use the 16-byte ones.
    if (sdkp->capacity > 0xffffffffull) sdev->use_16_for_rw = 1;
}

// Prints on the first scan and when the capacity has changed, so that repeated revalidation stays
// silent.
static void sd_print_capacity(scsi_disk* sdkp, sector_t old_capacity) {
    if (!sdkp->first_scan && old_capacity == sdkp->capacity) return;
    unsigned sector_size = sdkp->device->sector_size;
    char dec[10], bin[10];
    string_format_size(sdkp->capacity, sector_size, STRING_UNITS_2, bin, sizeof bin);
    string_format_size(sdkp->capacity, sector_size, STRING_UNITS_10, dec, sizeof dec);
    sd_printk(KERN_NOTICE, sdkp, "%llu %d-byte logical blocks: (%s/%s)\n", (unsigned long long)sdkp->capacity,
              sector_size, dec, bin);
    if (sdkp->physical_block_size != sector_size)
        sd_printk(KERN_NOTICE, sdkp, "%u-byte physical blocks\n", sdkp->physical_block_size);
}

static int sd_do_mode_sense(scsi_disk* sdkp, int dbd, int modepage, u8* buffer, int len, scsi_mode_data* data,
                            scsi_sense_header* sshdr) {
    // The header of the 10-byte MODE SENSE is 8 bytes long. buffer must therefore hold 8 bytes
    // even when a caller asks for 4.
    if (sdkp->device->use_10_for_ms && len < 8) len = 8;
    return scsi_mode_sense(sdkp->device, dbd, modepage, 0, buffer, len, SD_TIMEOUT, sdkp->max_retries, data,
                           sshdr);
}

// Leaves the disk writable when the device gives no answer: the read-only mark is cleared first
// and set again only from a mode header. The flag sits in that header, so 4 bytes are enough and
// the pages behind it are not parsed.
static void sd_read_write_protect_flag(scsi_disk* sdkp, u8* buffer) {
    scsi_device* sdev = sdkp->device;
    int old_wp = sdkp->write_prot;
    set_disk_ro(sdkp->disk, false);
    if (sdev->skip_ms_page_3f) {
        if (sdkp->first_scan) sd_printk(KERN_NOTICE, sdkp, "Assuming Write Enabled\n");
        return;
    }
    scsi_mode_data data;
    int res;
    if (sdev->use_192_bytes_for_3f) {
        res = sd_do_mode_sense(sdkp, 0, 0x3f, buffer, 192, &data, nullptr);
    } else {
        // A device may refuse one form and accept another, so all pages, page 0 and a longer
        // request for all pages are tried in turn until one succeeds.
        res = sd_do_mode_sense(sdkp, 0, 0x3f, buffer, 4, &data, nullptr);
        if (res) res = sd_do_mode_sense(sdkp, 0, 0, buffer, 4, &data, nullptr);
        if (res) res = sd_do_mode_sense(sdkp, 0, 0x3f, buffer, 255, &data, nullptr);
    }
    if (res) {
        if (sdkp->first_scan) sd_printk(KERN_WARNING, sdkp, "Test WP failed, assume Write Enabled\n");
        return;
    }
    sdkp->write_prot = (data.device_specific & 0x80) != 0;
    set_disk_ro(sdkp->disk, sdkp->write_prot);
    if (sdkp->first_scan || old_wp != sdkp->write_prot) {
        sd_printk(KERN_NOTICE, sdkp, "Write Protect is %s\n", sdkp->write_prot ? "on" : "off");
        sd_printk(KERN_DEBUG, sdkp, "Mode Sense: %02x %02x %02x %02x\n", buffer[0], buffer[1], buffer[2], buffer[3]);
    }
}


// Finds the write cache, read cache and FUA settings in page 8 or, for RBC devices, page 6. A
// short read gives the length, a second one the whole data, and the loop then walks from page to
// page. A failed or fruitless search ends at use_defaults. It uses write_prot, so it has to run
// after sd_read_write_protect_flag().
static void sd_read_cache_type(scsi_disk* sdkp, u8* buffer) {
    scsi_device* sdev = sdkp->device;
    if (sdkp->cache_override) return;
    int modepage = 8, dbd = 0, first_len = 4;
    bool defaults = false;
    if (sdev->skip_ms_page_8) {
        if (sdev->type == TYPE_RBC || sdev->skip_ms_page_3f) {
            defaults = true;
        } else {
            // Page 8 must not be asked for by itself, so all pages are requested and searched for
            // it.
            modepage = 0x3f;
            if (sdev->use_192_bytes_for_3f) first_len = 192;
        }
    } else if (sdev->type == TYPE_RBC) {
        modepage = 6;
        dbd = 8;
    }
    scsi_mode_data data;
    scsi_sense_header sshdr;
    int old_wce = sdkp->WCE, old_rcd = sdkp->RCD, old_dpofua = sdkp->DPOFUA;
    if (!defaults) {
        int res = sd_do_mode_sense(sdkp, dbd, modepage, buffer, first_len, &data, &sshdr);
        if (!res) {
            if (!data.header_length) {
                // Ask again below for the RBC page, whatever length came back.
                sd_first_printk(KERN_ERR, sdkp, "Missing header in MODE_SENSE response\n");
                modepage = 6;
                // Zero makes the len > first_len test below true, which forces the second read.
                first_len = 0;
            }
            int len = (int)data.length;
            if (len >= 3) {
                if (len > SD_BUF_SIZE) {
                    sd_first_printk(KERN_NOTICE, sdkp, "Truncating mode parameter data from %d to %d bytes\n", len,
                                    SD_BUF_SIZE);
                    len = SD_BUF_SIZE;
                }
                if (modepage == 0x3f && sdev->use_192_bytes_for_3f) len = 192;
                if (len > first_len) res = sd_do_mode_sense(sdkp, dbd, modepage, buffer, len, &data, &sshdr);
                if (!res) {
                    int offset = data.header_length + data.block_descriptor_length;
                    while (offset < len) {
                        // The low six bits are the page code. Bit 6 marks a subpage header, whose
                        // length is two bytes at offset 2 instead of one byte at offset 1.
                        u8 page_code = buffer[offset] & 0x3f;
                        bool spf = buffer[offset] & 0x40;
                        if (page_code == 8 || page_code == 6) {
                            if (len - offset <= 2) {
                                sd_first_printk(KERN_ERR, sdkp, "Incomplete mode parameter data\n");
                                break;
                            }
                            if (page_code == 8) {
                                sdkp->WCE = (buffer[offset + 2] & 0x04) != 0;
                                sdkp->RCD = (buffer[offset + 2] & 0x01) != 0;
                            } else {
                                // Page 6 has a bit that disables the write cache, the reverse of
                                // the enable bit in page 8.
                                sdkp->WCE = (buffer[offset + 2] & 0x01) == 0;
                                sdkp->RCD = 0;
                            }
                            sdkp->DPOFUA = (data.device_specific & 0x10) != 0;
                            if (sdev->broken_fua) {
                                sd_first_printk(KERN_NOTICE, sdkp, "Disabling FUA\n");
                                sdkp->DPOFUA = 0;
                            } else if (sdkp->DPOFUA && !sdev->use_10_for_rw && !sdev->use_16_for_rw) {
                                sd_first_printk(KERN_NOTICE, sdkp, "Uses READ/WRITE(6), disabling FUA\n");
                                sdkp->DPOFUA = 0;
                            }
                            // No writes reach a protected disk, so there is no cache to flush.
                            if (sdkp->write_prot) sdkp->WCE = 0;
                            if (sdkp->first_scan || old_wce != sdkp->WCE || old_rcd != sdkp->RCD ||
                                old_dpofua != sdkp->DPOFUA)
                                sd_printk(KERN_NOTICE, sdkp, "Write cache: %s, read cache: %s, %s\n",
                                          sdkp->WCE ? "enabled" : "disabled", sdkp->RCD ? "disabled" : "enabled",
                                          sdkp->DPOFUA ? "supports DPO and FUA" : "doesn't support DPO or FUA");
                            return;
                        }
                        // Steps over header and body: a page with length byte 10 moves offset by
                        // 12. The walk stops if too few bytes are left to hold the length field.
                        if (spf && len - offset > 3)
                            offset += 4 + (buffer[offset + 2] << 8 | buffer[offset + 3]);
                        else if (!spf && len - offset > 1)
                            offset += 2 + buffer[offset + 1];
                        else {
                            sd_first_printk(KERN_ERR, sdkp, "Incomplete mode parameter data\n");
                            break;
                        }
                        if (offset >= len) sd_first_printk(KERN_WARNING, sdkp, "No Caching mode page found\n");
                    }
                    // The data was read but gave no cache settings; the jump passes over the
                    // messages for a failed command.
                    goto use_defaults;
                }
            }
        }
        if (res == -EIO && scsi_sense_valid(&sshdr) && sshdr.sense_key == ILLEGAL_REQUEST && sshdr.asc == 0x24 &&
            sshdr.ascq == 0)
            sd_first_printk(KERN_NOTICE, sdkp, "Cache data unavailable\n");
        else
            sd_first_printk(KERN_ERR, sdkp, "Asking for cache data failed\n");
    }
use_defaults:
    // Assuming write back makes sd_flush_features_set() announce a cache to flush, while write
    // through leaves flushes out. FUA is assumed in neither case.
    if (sdev->wce_default_on) {
        sd_first_printk(KERN_NOTICE, sdkp, "Assuming drive cache: write back\n");
        sdkp->WCE = 1;
    } else {
        sd_first_printk(KERN_WARNING, sdkp, "Assuming drive cache: write through\n");
        sdkp->WCE = 0;
    }
    sdkp->RCD = 0;
    sdkp->DPOFUA = 0;
}

// Block Limits (0xb0) and Logical Block Provisioning (0xb2) pages.
static u32 be32_at(const u8* p) { return (u32)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// Takes big-endian fields from the cached page 0xb0. The first 16 bytes carry the transfer sizes;
// the rest is used only from a page of 64 bytes or more, header included. lbpme must be known by
// now, so the capacity is read first.
static void sd_read_block_limits(scsi_disk* sdkp, queue_limits_record* lim) {
    const scsi_vpd* v = sdkp->device->vpd_pgb0;
    if (!v) return;
    const u8* b = v->data;
    unsigned len = v->len;
    if (len < 16) return;
    sdkp->min_xfer_blocks = (u32)(b[6] << 8 | b[7]);
    sdkp->max_xfer_blocks = be32_at(b + 8);
    sdkp->opt_xfer_blocks = be32_at(b + 12);
    if (len < 64) return;
    sdkp->max_ws_blocks = be32_at(b + 40);  // the low half of bytes 36-43
    if (sdkp->lbpme) {
        u32 max_unmap = be32_at(b + 20), descriptors = be32_at(b + 24);
        // A zero in either count means that UNMAP has no usable limit.
        if (max_unmap && descriptors) sdkp->max_unmap_blocks = max_unmap;
        sdkp->unmap_granularity = be32_at(b + 28);
        // Bit 31 says whether the alignment is valid and is not part of its value.
        if (b[32] & 0x80) sdkp->unmap_alignment = be32_at(b + 32) & ~(1u << 31);
    }
    sdkp->max_atomic = be32_at(b + 44);
    sdkp->atomic_alignment = be32_at(b + 48);
    sdkp->atomic_granularity = be32_at(b + 52);
    sdkp->max_atomic_with_boundary = be32_at(b + 56);
    sdkp->max_atomic_boundary = be32_at(b + 60);
    sd_config_atomic(sdkp, lim);
}

// Records which commands can unmap, from bits 7, 6 and 5 of byte 5: 0xc0 means UNMAP and WRITE
// SAME(16) but not WRITE SAME(10). lbpvpd notes that the page was there, so that sd_discard_mode()
// can tell a no from an unknown.
static void sd_read_block_provisioning(scsi_disk* sdkp) {
    const scsi_vpd* v = sdkp->device->vpd_pgb2;
    if (!sdkp->lbpme || !v || v->len < 8) return;
    const u8* b = v->data;
    sdkp->lbpvpd = 1;
    sdkp->lbpu = (b[5] >> 7) & 1;
    sdkp->lbpws = (b[5] >> 6) & 1;
    sdkp->lbpws10 = (b[5] >> 5) & 1;
}

// UNMAP comes first, then WRITE SAME(16), then WRITE SAME(10). Without the provisioning page the
// block limit decides: a nonzero max_unmap_blocks selects UNMAP, zero selects WRITE SAME(16).
static unsigned sd_discard_mode(scsi_disk* sdkp) {
    if (!sdkp->lbpme) return SD_LBP_FULL;
    if (!sdkp->lbpvpd) return sdkp->max_unmap_blocks ? SD_LBP_UNMAP : SD_LBP_WS16;
    if (sdkp->lbpu && sdkp->max_unmap_blocks) return SD_LBP_UNMAP;
    if (sdkp->lbpws) return SD_LBP_WS16;
    if (sdkp->lbpws10) return SD_LBP_WS10;
    return SD_LBP_DISABLE;
}

// Turns a mode into queue limits, with alignment and granularity in bytes and the size in 512-byte
// sectors. A mode that has no command gets size 0. A device limit that is zero or above the
// command's ceiling is replaced by that ceiling.
void sd_discard_configure(scsi_disk* sdkp, queue_limits_record* lim, unsigned mode) {
    unsigned ss = sdkp->device->sector_size ? sdkp->device->sector_size : 512;
    lim->discard_alignment = sdkp->unmap_alignment * ss;
    lim->discard_granularity = max(sdkp->physical_block_size, sdkp->unmap_granularity * ss);
    sdkp->provisioning_mode = (u8)mode;
    u32 ws_source = sdkp->device->unmap_limit_for_ws ? sdkp->max_unmap_blocks : sdkp->max_ws_blocks;
    u32 blocks = 0;
    switch (mode) {
    case SD_LBP_UNMAP: blocks = min(sdkp->max_unmap_blocks ? sdkp->max_unmap_blocks : SD_MAX_WS16_BLOCKS, SD_MAX_WS16_BLOCKS); break;
    case SD_LBP_WS16: blocks = ws_source && ws_source <= SD_MAX_WS16_BLOCKS ? ws_source : SD_MAX_WS16_BLOCKS; break;
    case SD_LBP_WS10: blocks = ws_source && ws_source <= SD_MAX_WS10_BLOCKS ? ws_source : SD_MAX_WS10_BLOCKS; break;
    case SD_LBP_ZERO:
        blocks = sdkp->max_ws_blocks && sdkp->max_ws_blocks <= SD_MAX_WS10_BLOCKS ? sdkp->max_ws_blocks
                                                                                   : SD_MAX_WS10_BLOCKS;
        break;
    default: blocks = 0; break;
    }
    // With 4096-byte blocks a limit of 1000 blocks becomes 8000 sectors.
    lim->max_hw_discard_sectors = blocks * (ss >> 9);
}

// Sets the size limit for WRITE SAME and the way zeroes are written. With no large device limit,
// ws16, ws10 or no_report_opcodes to speak for the command, it is marked unusable in
// no_write_same. An unmapping form is chosen only if lbprz is set, as unmapped blocks then read
// back as zeroes.
void sd_write_same_configure(scsi_disk* sdkp, queue_limits_record* lim) {
    scsi_device* sdev = sdkp->device;
    unsigned ss = sdev->sector_size ? sdev->sector_size : 512;
    u32 blocks = 0;
    if (!sdev->no_write_same) {
        if (sdkp->max_ws_blocks > SD_MAX_WS10_BLOCKS)
            blocks = min(sdkp->max_ws_blocks, SD_MAX_WS16_BLOCKS);
        else if (sdkp->ws16 || sdkp->ws10 || sdev->no_report_opcodes)
            blocks = sdkp->max_ws_blocks ? sdkp->max_ws_blocks : SD_MAX_WS10_BLOCKS;
        else
            sdev->no_write_same = 1;
    }
    if (sdkp->lbprz && sdkp->lbpws)
        sdkp->zeroing_mode = SD_ZERO_WS16_UNMAP;
    else if (sdkp->lbprz && sdkp->lbpws10)
        sdkp->zeroing_mode = SD_ZERO_WS10_UNMAP;
    else
        sdkp->zeroing_mode = blocks ? SD_ZERO_WS : SD_ZERO_WRITE;
    unsigned ratio = sdkp->physical_block_size / ss;
    // Rounds down to whole physical blocks: 4096 over 512 gives a ratio of 8, and 65535 blocks
    // become 65528.
    if (blocks && ratio > 1) blocks -= blocks % ratio;
    lim->max_write_zeroes_sectors = blocks * (ss >> 9);
    if (sdkp->zeroing_mode == SD_ZERO_WS16_UNMAP || sdkp->zeroing_mode == SD_ZERO_WS10_UNMAP)
        lim->max_hw_wzeroes_unmap_sectors = lim->max_write_zeroes_sectors;
}

// FUA is announced only along with a write cache, since without one there is nothing for it to
// bypass. Both bits are cleared first so that a setting from an earlier scan does not linger.
void sd_flush_features_set(scsi_disk* sdkp, queue_limits_record* lim) {
    lim->features &= ~(BLK_FEAT_WRITE_CACHE | BLK_FEAT_FUA);
    if (sdkp->WCE) {
        lim->features |= BLK_FEAT_WRITE_CACHE;
        if (sdkp->DPOFUA) lim->features |= BLK_FEAT_FUA;
    }
}

// Rereads what the disk reports about itself, from probe, rescan and an open after a medium
// change. An offline device or a lack of memory returns 0 and leaves everything as it was;
// otherwise the result is that of the limits commit.
int sd_disk_revalidate(blk_disk* disk) {
    scsi_disk* sdkp = scsi_disk_of(disk);
    scsi_device* sdev = sdkp->device;
    sector_t old_capacity = sdkp->capacity;
    if (!scsi_device_is_online(sdev)) return 0;
    u8* buffer = (u8*)kmalloc(SD_BUF_SIZE, GFP_KERNEL);
    if (!buffer) {
        sd_printk(KERN_WARNING, sdkp, "sd_revalidate_disk: Memory allocation failure.\n");
        return 0;
    }
    sd_spinup_disk(sdkp);
    // A local copy: the changes collected in it reach the queue with the commit near the end.
    queue_limits_record lim = queue_limits_open_update(sdev->request_queue);
    if (sdkp->media_present) {
        sd_read_capacity(sdkp, &lim, buffer);
        // read_before_ms asks for one block to be read ahead of the MODE SENSE commands further
        // down. Both data and result are dropped.
        if (sdev->read_before_ms && sdkp->capacity) {
            u8* block = (u8*)kmalloc(sdev->sector_size, GFP_KERNEL);
            if (block) {
                u8 cdb[16] = {};
                if (sdev->use_16_for_rw) {
                    cdb[0] = READ_16;
                    cdb[13] = 1;
                } else {
                    cdb[0] = READ_10;
                    cdb[8] = 1;
                }
                scsi_execute_cmd(sdev, cdb, REQ_OP_DRV_IN, block, sdev->sector_size, SD_TIMEOUT, sdkp->max_retries,
                                 nullptr);
                kfree(block);
            }
        }
        lim.features |= BLK_FEAT_ROTATIONAL | BLK_FEAT_ADD_RANDOM;
        if (scsi_device_supports_vpd(sdev)) {
            // Both of these look at lbpme from READ CAPACITY(16), and sd_discard_mode() then uses
            // what they found, so neither can move up or down.
            sd_read_block_provisioning(sdkp);
            sd_read_block_limits(sdkp, &lim);
            sd_read_block_limits_ext(sdkp);
            sd_read_block_characteristics(sdkp, &lim);
        }
        sd_discard_configure(sdkp, &lim, sd_discard_mode(sdkp));
        sd_print_capacity(sdkp, old_capacity);
        sd_read_write_protect_flag(sdkp, buffer);
        sd_read_cache_type(sdkp, buffer);
        sd_read_io_hints(sdkp, buffer, SD_BUF_SIZE);
        sd_read_app_tag_own(sdkp, buffer);
        sd_read_write_same(sdkp, buffer, SD_BUF_SIZE);
        sd_read_security(sdkp, buffer, SD_BUF_SIZE);
        sd_config_protection(sdkp);
    }
    sd_flush_features_set(sdkp, &lim);
    // The cap follows the command form in use: 65535 blocks for 10-byte commands, or 524280
    // sectors with 4096-byte blocks. The product is made in 64 bits, since 0xffffffff * 8 would
    // overflow 32.
    u32 dev_max = sdev->use_16_for_rw ? SD_MAX_XFER_BLOCKS16 : SD_MAX_XFER_BLOCKS;
    if (sdkp->max_xfer_blocks) dev_max = min(dev_max, sdkp->max_xfer_blocks);
    unsigned ss = sdev->sector_size ? sdev->sector_size : 512;
    lim.max_dev_sectors = (u32)min<u64>((u64)dev_max * (ss >> 9), 0xffffffffull);
    lim.io_min = sdkp->media_present ? sd_min_io_bytes(sdkp) : 0;
    lim.io_opt = sdev->host->opt_sectors << 9;
    // The device's preferred size counts only if sd_opt_xfer_valid() accepts it; if the host has a
    // preference as well, the smaller one wins.
    if (sdkp->media_present && sd_opt_xfer_valid(sdkp, dev_max, lim.io_min)) {
        u32 opt = sdkp->opt_xfer_blocks * ss;
        lim.io_opt = lim.io_opt ? min(lim.io_opt, opt) : opt;
    }
    // From here on, messages that test first_scan appear only for changes.
    sdkp->first_scan = 0;
    // capacity is in logical blocks, while the block layer counts 512-byte sectors: 1000 blocks of
    // 4096 are 8000.
    set_capacity_and_notify(disk, sdkp->capacity * (ss >> 9));
    if (sdkp->media_present) sd_write_same_configure(sdkp, &lim);
    int err = queue_limits_commit_update_frozen(sdev->request_queue, &lim);
    if (!err && sdkp->media_present && scsi_device_supports_vpd(sdev)) sd_read_cpr(sdkp);
    kfree(buffer);
    return err;
}

// --- I/O commands -------------------------------------------------------------------------

static void put_be32(u8* p, u32 v) {
    p[0] = (u8)(v >> 24);
    p[1] = (u8)(v >> 16);
    p[2] = (u8)(v >> 8);
    p[3] = (u8)v;
}

// Builds the CDB of a read or write. The form is chosen in this order: 32 bytes for type 2
// protection, atomic, 16 bytes, 10 bytes, 6 bytes. The short ones come last because they lack
// fields that the earlier tests look for. The data is mapped first, so each refusal has to free
// the tables.
static blk_status_t sd_setup_rw(scsi_command* cmd) {
    blk_request* rq = scsi_cmd_to_rq(cmd);
    scsi_device* sdev = cmd->device;
    scsi_disk* sdkp = scsi_disk_of(rq->q->disk);
    unsigned ss = sdev->sector_size;
    // Request positions count 512-byte sectors: sector 80 with 4096-byte blocks is lba 80 / 8 =
    // 10. The division drops remainders, which the alignment test below refuses.
    sector_t lba = blk_rq_pos(rq) / (ss >> 9);
    unsigned blocks = blk_rq_sectors(rq) / (ss >> 9);
    bool write = req_op_of(rq) == REQ_OP_WRITE;
    blk_status_t st = scsi_alloc_sgtables(cmd);
    if (st) return st;
    const char* refusal = nullptr;
    if (!scsi_device_is_online(sdev) || sdev->changed)
        refusal = "device offline or changed\n";
    else if (blk_rq_pos(rq) + blk_rq_sectors(rq) > get_capacity(rq->q->disk))
        refusal = "access beyond end of device\n";
    else if ((blk_rq_pos(rq) & ((ss >> 9) - 1)) || (blk_rq_sectors(rq) & ((ss >> 9) - 1)))
        refusal = "request not aligned to the logical block size\n";
    if (refusal) {
        scmd_printk(KERN_ERR, cmd, "%s", refusal);
        scsi_free_sgtables(cmd);
        return BLK_STS_IOERR;
    }
    if (sdev->last_sector_bug) {
        // On such a device the last 8 blocks are accessed singly. At capacity 1000 the threshold
        // is 992: a request for 8 blocks at 990 is cut to 2, one for 4 blocks at 995 to 1. The
        // lengths set at the end follow the cut.
        sector_t threshold = sdkp->capacity - 8;
        if (lba + blocks > threshold) blocks = lba < threshold ? (unsigned)(threshold - lba) : 1;
    }
    u8 fua = (rq->cmd_flags & REQ_FUA) ? 0x08 : 0;
    const bio* first = rq->bio_first;
    // The hint is the ten bits above the lowest three of bi_ioprio. Values 1 to 7 select a
    // duration limit, and others leave it at 0.
    unsigned prio_hint = first ? (first->bi_ioprio >> 3) & 0x3ff : 0;
    u8 cdl = sdev->cdl_supported && sdev->cdl_enable && prio_hint >= 1 && prio_hint <= 7 ? (u8)prio_hint : 0;
    // The stream number is held to the device's count and to the 6 bits of the group field.
    u8 group = sdkp->rscs && first ? (u8)min<unsigned>(min<unsigned>(first->bi_write_hint, sdkp->permanent_stream_count), 63)
                                   : 0;
    // Protection goes to the device only through a host that carries it.
    u8 protect = 0;
    if (scsi_host_dif_capable(sdev->host, sdkp->protection_type)) {
        protect = 0x20;
        cmd->prot_op = write ? SCSI_PROT_WRITE_PASS : SCSI_PROT_READ_PASS;
        cmd->prot_type = sdkp->protection_type;
    }
    memset(cmd->cmnd, 0, sizeof cmd->cmnd);
    if (protect && sdkp->protection_type == 2) {
        cmd->cmnd[0] = VARIABLE_LENGTH_CMD;
        cmd->cmnd[6] = group;
        // The additional length of 24 and the first 8 bytes make up the 32 in cmd_len.
        cmd->cmnd[7] = 0x18;
        cmd->cmnd[9] = write ? 0x0b : 0x09;
        cmd->cmnd[10] = protect | fua;
        cmd->cmnd[11] = cdl;
        put_be32(&cmd->cmnd[12], (u32)(lba >> 32));
        put_be32(&cmd->cmnd[16], (u32)lba);
        // The reference tag expected for the first block is the low half of its address.
        put_be32(&cmd->cmnd[20], (u32)lba);
        put_be32(&cmd->cmnd[28], blocks);
        cmd->cmd_len = 32;
    } else if (rq->cmd_flags & REQ_ATOMIC) {
        cmd->cmnd[0] = WRITE_ATOMIC_16;
        cmd->cmnd[1] = protect | fua;
        put_be32(&cmd->cmnd[2], (u32)(lba >> 32));
        put_be32(&cmd->cmnd[6], (u32)lba);
        if (sdkp->use_atomic_write_boundary) {
            cmd->cmnd[10] = (u8)(blocks >> 8);
            cmd->cmnd[11] = (u8)blocks;
        }
        cmd->cmnd[12] = (u8)(blocks >> 8);
        cmd->cmnd[13] = (u8)blocks;
        cmd->cmd_len = 16;
    } else if (sdev->use_16_for_rw || blocks > 0xffff) {
        cmd->cmnd[0] = write ? WRITE_16 : READ_16;
        // The 3-bit limit index is split, its top bit here and the lower two in byte 14: 5 sets
        // bit 0 here and 0x40 there.
        cmd->cmnd[1] = protect | fua | (u8)(cdl >> 2);
        put_be32(&cmd->cmnd[2], (u32)(lba >> 32));
        put_be32(&cmd->cmnd[6], (u32)lba);
        put_be32(&cmd->cmnd[10], blocks);
        cmd->cmnd[14] = (u8)((cdl & 3) << 6 | group);
        cmd->cmd_len = 16;
    } else if (blocks > 0xff || lba > 0x1fffff || sdev->use_10_for_rw || protect || (first && first->bi_write_hint)) {
        cmd->cmnd[0] = write ? WRITE_10 : READ_10;
        cmd->cmnd[1] = protect | fua;
        put_be32(&cmd->cmnd[2], (u32)lba);
        cmd->cmnd[6] = group;
        cmd->cmnd[7] = (u8)(blocks >> 8);
        cmd->cmnd[8] = (u8)blocks;
        cmd->cmd_len = 10;
    } else {
        // A length byte of 0 means 256 blocks in the 6-byte commands, so an empty request would
        // turn into a large transfer.
        if (!blocks) {
            WARN_ONCE(1, "sd: a READ/WRITE(6) of no blocks\n");
            scsi_free_sgtables(cmd);
            return BLK_STS_IOERR;
        }
        // The 6-byte commands have no FUA bit, and leaving the demand out would report data as
        // stored that may still be in the cache.
        if (fua) {
            scmd_printk(KERN_ERR, cmd, "FUA write on READ/WRITE(6) drive\n");
            scsi_free_sgtables(cmd);
            return BLK_STS_IOERR;
        }
        cmd->cmnd[0] = write ? WRITE_6 : READ_6;
        // The form has 21 address bits, which is why an lba above 0x1fffff went to the 10-byte
        // command.
        cmd->cmnd[1] = (u8)((lba >> 16) & 0x1f);
        cmd->cmnd[2] = (u8)(lba >> 8);
        cmd->cmnd[3] = (u8)lba;
        cmd->cmnd[4] = (u8)blocks;
        cmd->cmd_len = 6;
    }
    cmd->transfersize = ss;
    cmd->underflow = blocks << 9;
    cmd->allowed = sdkp->max_retries;
    cmd->sdb.length = blocks * ss;
    return BLK_STS_OK;
}

// Zeroed pages for the parameter data of UNMAP and the block of WRITE SAME,
// with two in reserve.
static mempool* sd_page_pool;

static void put_be64(u8* p, u64 v) {
    put_be32(p, (u32)(v >> 32));
    put_be32(p + 4, (u32)v);
}

// Attaches a zeroed page as the command's data. False means that no page could be had without
// sleeping. RQF_SPECIAL_PAYLOAD makes sd_command_unprepare() give the page back. len must not
// exceed a page.
static bool sd_special_page(blk_request* rq, unsigned len) {
    page* pg = (page*)mempool_alloc(sd_page_pool, GFP_ATOMIC);
    if (!pg) return false;
    memset(page_address(pg), 0, PAGE_SIZE);
    rq->special_vec.bv_page = pg;
    rq->special_vec.bv_len = len;
    rq->special_vec.bv_offset = 0;
    rq->rq_flags |= RQF_SPECIAL_PAYLOAD;
    return true;
}

// Sends one range in 24 bytes, an 8-byte header and a 16-byte descriptor. The data length leaves
// out its own 2 bytes (22), and the descriptor length leaves out the header (16).
static blk_status_t sd_setup_unmap(scsi_command* cmd, sector_t lba, u32 blocks) {
    blk_request* rq = scsi_cmd_to_rq(cmd);
    if (!sd_special_page(rq, 24)) return BLK_STS_RESOURCE;
    u8* b = (u8*)page_address(rq->special_vec.bv_page);
    b[1] = 22;  // data length
    b[3] = 16;  // block descriptor data length
    put_be64(b + 8, lba);
    put_be32(b + 16, blocks);
    memset(cmd->cmnd, 0, sizeof cmd->cmnd);
    cmd->cmnd[0] = UNMAP;
    cmd->cmnd[8] = 24;
    cmd->cmd_len = 10;
    cmd->allowed = scsi_disk_of(rq->q->disk)->max_retries;
    cmd->transfersize = 24;
    rq->timeout = msecs_to_jiffies(30000);
    return scsi_alloc_sgtables(cmd);
}

// Sends one block of zeroes for the device to repeat over the range; with unmap set the device may
// deallocate the blocks instead. The 10-byte form keeps 16 bits of blocks and 32 of lba, so the
// range has to fit those before the call.
static blk_status_t sd_setup_write_same(scsi_command* cmd, sector_t lba, u32 blocks, bool sixteen, bool unmap) {
    blk_request* rq = scsi_cmd_to_rq(cmd);
    unsigned ss = cmd->device->sector_size;
    if (!sd_special_page(rq, ss)) return BLK_STS_RESOURCE;
    memset(cmd->cmnd, 0, sizeof cmd->cmnd);
    if (sixteen) {
        cmd->cmnd[0] = WRITE_SAME_16;
        put_be64(&cmd->cmnd[2], lba);
        put_be32(&cmd->cmnd[10], blocks);
        cmd->cmd_len = 16;
    } else {
        cmd->cmnd[0] = WRITE_SAME;
        put_be32(&cmd->cmnd[2], (u32)lba);
        cmd->cmnd[7] = (u8)(blocks >> 8);
        cmd->cmnd[8] = (u8)blocks;
        cmd->cmd_len = 10;
    }
    if (unmap) cmd->cmnd[1] = 0x08;
    cmd->allowed = scsi_disk_of(rq->q->disk)->max_retries;
    cmd->transfersize = ss;
    // Really writing the range can take longer than unmapping it, hence 120 seconds against 30.
    rq->timeout = msecs_to_jiffies(unmap ? 30000 : 120000);
    return scsi_alloc_sgtables(cmd);
}

// The mode is looked up for each command, so after sd_disable_discard() a request that was already
// queued ends here with BLK_STS_TARGET.
static blk_status_t sd_setup_discard(scsi_command* cmd, sector_t lba, u32 blocks) {
    switch (scsi_disk_of(scsi_cmd_to_rq(cmd)->q->disk)->provisioning_mode) {
    case SD_LBP_UNMAP: return sd_setup_unmap(cmd, lba, blocks);
    case SD_LBP_WS16: return sd_setup_write_same(cmd, lba, blocks, true, true);
    case SD_LBP_WS10: return sd_setup_write_same(cmd, lba, blocks, false, true);
    case SD_LBP_ZERO: return sd_setup_write_same(cmd, lba, blocks, false, false);
    default: return BLK_STS_TARGET;
    }
}

// REQ_NOUNMAP demands blocks that stay allocated, so the unmapping forms are passed over for it.
// When WRITE SAME is unusable too, the refusal is marked quiet, as it is an expected outcome.
static blk_status_t sd_setup_write_zeroes(scsi_command* cmd, sector_t lba, u32 blocks) {
    blk_request* rq = scsi_cmd_to_rq(cmd);
    scsi_disk* sdkp = scsi_disk_of(rq->q->disk);
    if (!(rq->cmd_flags & REQ_NOUNMAP)) {
        if (sdkp->zeroing_mode == SD_ZERO_WS16_UNMAP) return sd_setup_write_same(cmd, lba, blocks, true, true);
        if (sdkp->zeroing_mode == SD_ZERO_WS10_UNMAP) return sd_setup_write_same(cmd, lba, blocks, false, true);
    }
    if (cmd->device->no_write_same) {
        rq->rq_flags |= RQF_QUIET;
        return BLK_STS_TARGET;
    }
    // An address past 32 bits or a count past 16 does not fit the 10-byte command: 65536 blocks
    // need WRITE SAME(16).
    bool sixteen = sdkp->ws16 || lba > 0xffffffffull || blocks > 0xffff;
    return sd_setup_write_same(cmd, lba, blocks, sixteen, false);
}

// The special payload page goes back to the pool.
static void sd_command_unprepare(scsi_command* cmd) {
    blk_request* rq = scsi_cmd_to_rq(cmd);
    if (!(rq->rq_flags & RQF_SPECIAL_PAYLOAD) || !rq->special_vec.bv_page) return;
    mempool_free(rq->special_vec.bv_page, sd_page_pool);
    // Cleared along with the flag, so that a second call does not free the page again.
    rq->special_vec = {};
    rq->rq_flags &= ~RQF_SPECIAL_PAYLOAD;
}

static blk_status_t sd_command_prepare(scsi_command* cmd) {
    blk_request* rq = scsi_cmd_to_rq(cmd);
    scsi_disk* sdkp = scsi_disk_of(rq->q->disk);
    switch (req_op_of(rq)) {
    case REQ_OP_FLUSH:
        // Address and count stay 0, which stands for the whole medium. The timeout is doubled, as
        // a full cache can take long to write out.
        memset(cmd->cmnd, 0, sizeof cmd->cmnd);
        if (cmd->device->use_16_for_sync) {
            cmd->cmnd[0] = SYNCHRONIZE_CACHE_16;
            cmd->cmd_len = 16;
        } else {
            cmd->cmnd[0] = SYNCHRONIZE_CACHE;
            cmd->cmd_len = 10;
        }
        cmd->transfersize = 0;
        cmd->allowed = sdkp->max_retries;
        rq->timeout = rq->q->rq_timeout * 2;
        return BLK_STS_OK;
    case REQ_OP_READ:
    case REQ_OP_WRITE: {
        // A refused command leaves no table behind.
        blk_status_t st = sd_setup_rw(cmd);
        if (st) scsi_free_sgtables(cmd);
        return st;
    }
    case REQ_OP_DISCARD:
    case REQ_OP_WRITE_ZEROES: {
        unsigned ratio = cmd->device->sector_size >> 9;
        sector_t lba = blk_rq_pos(rq) / ratio;
        u32 blocks = blk_rq_sectors(rq) / ratio;
        return req_op_of(rq) == REQ_OP_DISCARD ? sd_setup_discard(cmd, lba, blocks)
                                                : sd_setup_write_zeroes(cmd, lba, blocks);
    }
    default: return BLK_STS_NOTSUPP;
    }
}

// Bytes done before a medium or hardware error at the information field.
static unsigned sd_completed_bytes(scsi_command* cmd) {
    blk_request* rq = scsi_cmd_to_rq(cmd);
    unsigned ss = cmd->device->sector_size;
    u64 bad_lba;
    if (!scsi_sense_info_field(cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE, &bad_lba)) return 0;
    if (scsi_bufflen(cmd) <= ss) return 0;
    // For 8 blocks of 512 at lba 100 with the error at 103, the first 3 blocks count: 1536 bytes.
    // An address outside the request says nothing about it and gives 0. The final min() keeps the
    // figure within what was transferred.
    u64 start = blk_rq_pos(rq) / (ss >> 9);
    u64 end = start + scsi_bufflen(cmd) / ss;
    if (bad_lba < start || bad_lba >= end) return 0;
    return (unsigned)min<u64>((bad_lba - start) * ss, scsi_bufflen(cmd) - scsi_get_resid(cmd));
}

// The device refused the command outright: later requests of the kind fail
// at once.  The limits change in place (no update can run at completion).
static void sd_disable_discard(scsi_disk* sdkp) {
    // The mode stops discards that are already queued, and the zero limits below apply to new
    // ones.
    sdkp->provisioning_mode = SD_LBP_DISABLE;
    queue_limits_record* lim = &sdkp->device->request_queue->limits;
    lim->max_discard_sectors = 0;
    lim->max_hw_discard_sectors = 0;
}
static void sd_disable_write_same(scsi_disk* sdkp) {
    sdkp->device->no_write_same = 1;
    sdkp->max_ws_blocks = 0;
    queue_limits_record* lim = &sdkp->device->request_queue->limits;
    lim->max_write_zeroes_sectors = 0;
    lim->max_hw_wzeroes_unmap_sectors = 0;
}

// Returns how many bytes of the command are good, and may rewrite the residual and the result on
// the way. It starts from all or nothing and then refines the figure by sense key.
static int sd_command_finish(scsi_command* cmd) {
    blk_request* rq = scsi_cmd_to_rq(cmd);
    unsigned good = cmd->result ? 0 : scsi_bufflen(cmd);
    unsigned ss = cmd->device->sector_size;
    unsigned resid = scsi_get_resid(cmd);
    u32 op = req_op_of(rq);
    if (op == REQ_OP_DISCARD || op == REQ_OP_WRITE_ZEROES) {
        // The payload is not the extent: all of it or nothing.
        good = cmd->result ? 0 : blk_rq_bytes(rq);
        scsi_set_resid(cmd, cmd->result ? blk_rq_bytes(rq) : 0);
    } else if (resid & (ss - 1)) {
        sd_printk(KERN_INFO, scsi_disk_of(rq->q->disk), "Unaligned partial completion (resid=%u, sector_sz=%u)\n",
                  resid, ss);
        // Rounded up to whole blocks, so that a partly transferred block does not count as done:
        // with 512-byte blocks a residual of 100 becomes 512. The mask works because the block
        // size is a power of two.
        resid = min(scsi_bufflen(cmd), (resid + ss - 1) & ~(ss - 1));
        scsi_set_resid(cmd, resid);
    }
    scsi_sense_header sshdr;
    bool sense_valid = false, deferred = false;
    if (cmd->result) {
        sense_valid = scsi_normalize_sense(cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE, &sshdr);
        // Response codes 0x71 and 0x73 report an error of an earlier command; without a check
        // condition status the switch below is then skipped.
        deferred = sense_valid && (sshdr.response_code == 0x71 || sshdr.response_code == 0x73);
    }
    // A zeroed key reads as NO_SENSE in the switch, where stack contents could match any case.
    if (!sense_valid) memset(&sshdr, 0, sizeof sshdr);
    // A command that comes through here ends the run of timeouts counted by
    // sd_error_handler_action().
    scsi_disk_of(rq->q->disk)->medium_access_timed_out = 0;
    if (status_byte(cmd->result) == SAM_STAT_CHECK_CONDITION || (sense_valid && !deferred)) {
        switch (sshdr.sense_key) {
        case MEDIUM_ERROR:
        case HARDWARE_ERROR: good = sd_completed_bytes(cmd); break;
        case RECOVERED_ERROR: good = scsi_bufflen(cmd); break;
        case NO_SENSE:
            cmd->result = 0;
            memset(cmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
            break;
        case ABORTED_COMMAND:
        case ILLEGAL_REQUEST:
            // 0x10 is a failed protection check, so the blocks ahead of the bad one still count.
            // 0x20 and 0x24 mean an unknown opcode or field, a refusal of the command as such.
            if (sshdr.asc == 0x10) {
                good = sd_completed_bytes(cmd);
            } else if (sshdr.asc == 0x20 || sshdr.asc == 0x24) {
                scsi_disk* sdkp = scsi_disk_of(rq->q->disk);
                if (cmd->cmnd[0] == UNMAP) {
                    sd_disable_discard(sdkp);
                } else if (cmd->cmnd[0] == WRITE_SAME_16 || cmd->cmnd[0] == WRITE_SAME) {
                    // The unmap flag from sd_setup_write_same() tells an unmapping command from a
                    // plain write of zeroes, and each kind has its own switch-off.
                    if (cmd->cmnd[1] & 0x08) {
                        sd_disable_discard(sdkp);
                    } else {
                        sd_disable_write_same(sdkp);
                        rq->rq_flags |= RQF_QUIET;
                    }
                }
            }
            break;
        default: break;
        }
    }
    return (int)good;
}

// Picks out commands that work on the medium by opcode. For the variable-length opcode 0x7f the
// service action in byte 9 decides, so cdb needs 10 valid bytes.
static bool sd_medium_access_command(const u8* cdb) {
    switch (cdb[0]) {
    case 0x08: case 0x0a: case 0x28: case 0x2a: case 0x2f: case 0x35: case 0x41: case 0x42:
    case 0x88: case 0x8a: case 0x8f: case 0x93: case 0xa8: case 0xaa: case 0xaf: return true;
    case 0x7f: return cdb[9] == 0x09 || cdb[9] == 0x0a || cdb[9] == 0x0b || cdb[9] == 0x0d;
    default: return false;
    }
}

// Takes a disk offline whose medium commands keep timing out although recovery reports success.
// One recovery counts once, however many commands it covers. With the limit of 2 from sd_probe(),
// the second recovery in a row without a completed command in between is the last.
static int sd_error_handler_action(scsi_command* cmd, int disposition) {
    scsi_device* sdev = cmd->device;
    blk_request* rq = scsi_cmd_to_rq(cmd);
    if (!scsi_device_is_online(sdev) || !sd_medium_access_command(cmd->cmnd) ||
        host_byte(cmd->result) != DID_TIME_OUT || disposition != SUCCESS || !rq->q->disk)
        return disposition;
    scsi_disk* sdkp = scsi_disk_of(rq->q->disk);
    if (!sdkp->ignore_medium_access_errors) {
        sdkp->medium_access_timed_out++;
        sdkp->ignore_medium_access_errors = 1;
    }
    if (sdkp->medium_access_timed_out >= sdkp->max_medium_access_timeouts) {
        scmd_printk(KERN_ERR, cmd, "Medium access timeout failure. Offlining disk!\n");
        mutex_guard m(&sdev->state_mutex);
        scsi_device_change_state(sdev, SDEV_OFFLINE);
        return SUCCESS;
    }
    return disposition;
}

// Clears the mark that stops repeated counting, so that the next timeout on a medium command is
// counted again.
static void sd_error_handler_reset(scsi_command* cmd) {
    blk_request* rq = scsi_cmd_to_rq(cmd);
    if (rq->q->disk) scsi_disk_of(rq->q->disk)->ignore_medium_access_errors = 0;
}

// --- block-device operations --------------------------------------------------------------

static int sd_disk_open(blk_disk* disk, unsigned mode) {
    scsi_disk* sdkp = scsi_disk_of(disk);
    scsi_device* sdev = sdkp->device;
    // Held until sd_disk_release(), or dropped at fail. From here on ret is set ahead of each test
    // to the error that the test stands for.
    if (scsi_device_get(sdev)) return -ENXIO;
    int ret = -ENXIO;
    if (!scsi_block_when_processing_errors(sdev)) goto fail;
    if (sdev->removable || sdkp->write_prot) {
        if (disk_check_media_change(disk)) sd_disk_revalidate(disk);
    }
    ret = -ENOMEDIUM;
    // A non-blocking open gets through without a medium, so an empty drive can still be reached.
    if (sdev->removable && !sdkp->media_present && !(mode & BLK_OPEN_NDELAY)) goto fail;
    ret = -EROFS;
    if (sdkp->write_prot && (mode & BLK_OPEN_WRITE)) goto fail;
    ret = -ENXIO;
    if (!scsi_device_is_online(sdev)) goto fail;
    // The count stands first in the condition, so it goes up for fixed disks as well. The first
    // opener locks the medium in, and this comes after the last test that can fail, so fail has no
    // count to take back.
    if (atomic_inc_return(&sdkp->openers) == 1 && sdev->removable && scsi_block_when_processing_errors(sdev))
        scsi_set_medium_removal(sdev, SCSI_REMOVAL_PREVENT);
    return 0;
fail:
    scsi_device_put(sdev);
    return ret;
}

// Mirrors the open: the last one out unlocks the medium. The device reference goes last, because
// sdev is still used before it.
static void sd_disk_release(blk_disk* disk) {
    scsi_disk* sdkp = scsi_disk_of(disk);
    scsi_device* sdev = sdkp->device;
    if (atomic_dec_return(&sdkp->openers) == 0 && sdev->removable && scsi_block_when_processing_errors(sdev))
        scsi_set_medium_removal(sdev, SCSI_REMOVAL_ALLOW);
    scsi_device_put(sdev);
}

static int sd_disk_ioctl(bdev* bd, unsigned mode, unsigned cmd, user_ptr<void> arg) {
    scsi_disk* sdkp = scsi_disk_of(bd->bd_disk);
    scsi_device* sdev = sdkp->device;
    // SCSI commands address the whole disk, so through a partition they need CAP_SYS_RAWIO.
    if (bdev_is_partition(bd) && !capable(CAP_SYS_RAWIO)) return -ENOIOCTLCMD;
    int err = scsi_ioctl_block_when_processing_errors(sdev, cmd, (mode & BLK_OPEN_NDELAY) != 0);
    if (err) return err;
    return scsi_ioctl(sdev, (mode & BLK_OPEN_WRITE) != 0, cmd, arg);
}

static unsigned int sd_disk_media_events(blk_disk* disk, unsigned int) {
    scsi_disk* sdkp = scsi_disk_of(disk);
    if (!sdkp) return 0;
    scsi_device* sdev = sdkp->device;
    if (!scsi_device_is_online(sdev)) {
        if (sdkp->media_present) sdev->changed = 1;
        sdkp->media_present = 0;
    } else if (scsi_block_when_processing_errors(sdev)) {
        scsi_sense_header sshdr;
        int r = scsi_test_unit_ready(sdev, SD_TIMEOUT, sdkp->max_retries, &sshdr);
        // A transport error counts as no medium, and changed is raised only on the step from
        // present to absent.
        if (r < 0 || host_byte((u32)r)) {
            if (sdkp->media_present) sdev->changed = 1;
            sdkp->media_present = 0;
        } else if (r > 0 && media_not_present(sdkp, &sshdr)) {
        } else {
            // Reached also for errors other than a missing medium, since the unit did answer. The
            // empty branch above needs no body, as media_not_present() has already updated the
            // state.
            if (!sdkp->media_present) sdev->changed = 1;
            sdkp->media_present = 1;
        }
    }
    // Handed over once: changed is cleared right after, so one change gives one event.
    unsigned ret = sdev->changed ? DISK_EVENT_MEDIA_CHANGE : 0;
    sdev->changed = 0;
    return ret;
}

static int sd_disk_geometry(blk_disk* disk, disk_geometry* geo) {
    scsi_disk* sdkp = scsi_disk_of(disk);
    sector_t cap = get_capacity(disk);
    // Starting values for a bios_param that leaves the array alone: 64 heads by 32 sectors are
    // 2048 to a cylinder, hence the shift by 11.
    int g[3] = {64, 32, (int)(cap >> 11)};
    int ret = 0;
    if (sdkp->device->host->hostt->bios_param)
        ret = sdkp->device->host->hostt->bios_param(sdkp->device, disk, cap, g);
    else
        ret = scsi_bios_geometry(disk, cap, g);
    geo->heads = (u8)g[0];
    geo->sectors = (u8)g[1];
    geo->cylinders = (u16)g[2];
    return ret;
}

// Drops the reference from device_initialize(), and the last one leads to scsi_disk_release(). The
// pointer is null if the disk is given up before sd_probe() sets private_data.
static void sd_free_disk(blk_disk* disk) {
    scsi_disk* sdkp = scsi_disk_of(disk);
    if (sdkp) put_device(&sdkp->disk_dev);
}

static const blk_disk_ops sd_fops = {
    .open = sd_disk_open,
    .release = sd_disk_release,
    .ioctl = sd_disk_ioctl,
    .check_events = sd_disk_media_events,
    .getgeo = sd_disk_geometry,
    .free_disk = sd_free_disk,
    .pr_ops = &sd_pr_ops,
};

// --- probe and removal --------------------------------------------------------------------

static void scsi_disk_release(device* dev) {
    // The index is given back here and not at removal, so a disk name is not reused while
    // something still refers to the old disk. sdkp is freed last, as the lines before it read from
    // it.
    scsi_disk* sdkp = container_of(dev, scsi_disk, disk_dev);
    ida_free(&sd_index_ida, (unsigned)sdkp->index);
    put_device(&sdkp->device->sdev_gendev);
    kfree(sdkp);
}

static device_class sd_disk_class = {.name = "scsi_disk", .dev_release = scsi_disk_release};

// Sets a disk up in stages, each with its own way back. Before device_initialize() a failure frees
// sdkp and the index by hand; after it that would free them twice, as put_device() leads to
// scsi_disk_release(), which does both.
static int sd_probe(device* dev) {
    scsi_device* sdev = to_scsi_device(dev);
    if (sdev->type != TYPE_DISK && sdev->type != TYPE_MOD && sdev->type != TYPE_RBC && sdev->type != TYPE_ZBC)
        return -ENODEV;
    if (sdev->type == TYPE_ZBC) {
        sdev_printk(KERN_WARNING, sdev, "Unsupported ZBC host-managed device.\n");
        return -ENODEV;
    }
    auto* sdkp = (scsi_disk*)kzalloc(sizeof(scsi_disk), GFP_KERNEL);
    if (!sdkp) return -ENOMEM;
    blk_disk* gd = blk_mq_alloc_disk_for_queue(sdev->request_queue, nullptr);
    if (!gd) {
        kfree(sdkp);
        return -ENOMEM;
    }
    int index = ida_alloc(&sd_index_ida, GFP_KERNEL);
    if (index < 0) {
        sdev_printk(KERN_WARNING, sdev, "sd_probe: memory exhausted.\n");
        put_disk(gd);
        kfree(sdkp);
        return -ENOMEM;
    }
    if (sd_disk_name_format("sd", index, gd->disk_name, 32)) {
        sdev_printk(KERN_WARNING, sdev, "SCSI disk (sd) name length exceeded.\n");
        ida_free(&sd_index_ida, (unsigned)index);
        put_disk(gd);
        kfree(sdkp);
        return -EINVAL;
    }
    sdkp->device = sdev;
    sdkp->disk = gd;
    sdkp->index = index;
    sdkp->max_retries = SD_MAX_RETRIES;
    atomic_set(&sdkp->openers, 0);
    atomic_set(&sdev->ioerr_cnt, 0);
    // Replaces an unset timeout or one of 30 seconds and leaves other values alone. TYPE_MOD units
    // get 75 seconds.
    if (!sdev->request_queue->rq_timeout || sdev->request_queue->rq_timeout == 30 * HZ)
        blk_queue_rq_timeout(sdev->request_queue, msecs_to_jiffies(sdev->type == TYPE_MOD ? SD_MOD_TIMEOUT : SD_TIMEOUT));
    device_initialize(&sdkp->disk_dev);
    sdkp->disk_dev.parent = get_device(&sdev->sdev_gendev);
    sdkp->disk_dev.dev_class = &sd_disk_class;
    sdkp->disk_dev.groups = sd_disk_groups;
    dev_set_name(&sdkp->disk_dev, "%s", dev_name(&sdev->sdev_gendev));
    int err = device_add(&sdkp->disk_dev);
    if (err) {
        put_device(&sdkp->disk_dev);
        put_disk(gd);
        return err;
    }
    dev_set_drvdata(dev, sdkp);
    // Bits 4-7 of the index choose one of 16 majors, bits 0-3 a group of 16 minors, and higher
    // bits extend the minor. Index 17 (sdr) is major 65, minor 16; index 256 is back at major 8
    // with minor 256.
    gd->major = (int)sd_major_of(((unsigned)index >> 4) & 0xf);
    gd->first_minor = (int)((((unsigned)index & 0xf) << 4) | ((unsigned)index & 0xfff00));
    gd->minors = SD_MINORS;
    gd->fops = &sd_fops;
    gd->private_data = sdkp;
    // Starting values for the revalidation below: media_present must be 1 or the capacity would
    // not be read, and first_scan makes the disk's properties appear in the log.
    sdev->sector_size = 512;
    sdkp->capacity = 0;
    sdkp->media_present = 1;
    sdkp->write_prot = 0;
    sdkp->cache_override = 0;
    sdkp->WCE = 0;
    sdkp->RCD = 0;
    sdkp->ATO = 0;
    sdkp->first_scan = 1;
    sdkp->max_medium_access_timeouts = 2;
    sd_disk_revalidate(gd);
    if (sdev->removable) {
        gd->flags |= GENHD_FL_REMOVABLE;
        gd->events |= DISK_EVENT_MEDIA_CHANGE;
        gd->event_flags = DISK_EVENT_FLAG_POLL | DISK_EVENT_FLAG_UEVENT;
    }
    err = device_add_disk(&sdev->sdev_gendev, gd, nullptr);
    if (err) {
        // No put_device() here: with private_data set, put_disk() leads to sd_free_disk(), which
        // drops that reference.
        device_del(&sdkp->disk_dev);
        put_disk(gd);
        return err;
    }
    sd_printk(KERN_NOTICE, sdkp, "Attached SCSI %sdisk\n", sdev->removable ? "removable " : "");
    return 0;
}

static void sd_rescan(device* dev) {
    auto* sdkp = (scsi_disk*)dev_get_drvdata(dev);
    sd_disk_revalidate(sdkp->disk);
}

// Ties the functions above to the SCSI core: init_command and uninit_command frame a command, done
// judges its outcome, and the eh_ pair serves error recovery.
static scsi_uld_driver sd_template = {
    .gendrv = {.name = "sd", .probe_type = PROBE_PREFER_ASYNC},
    .resume = sd_disk_resume_notice,
    .rescan = sd_rescan,
    .init_command = sd_command_prepare,
    .uninit_command = sd_command_unprepare,
    .done = sd_command_finish,
    .eh_action = sd_error_handler_action,
    .eh_reset = sd_error_handler_reset,
    .probe = sd_probe,
    .remove = sd_disk_remove,
    .shutdown = sd_disk_shutdown,
};

// The page pool and the class must exist before the driver is registered, since probing and the
// first commands can follow at once. One major out of the 16 is enough to go on.
static int init_sd() {
    int majors = 0;
    for (unsigned i = 0; i < 16; ++i)
        if (__register_blkdev(sd_major_of(i), "sd", nullptr) == 0) majors++;
    if (!majors) return -ENODEV;
    sd_page_pool = mempool_create_page_pool(2, 0);
    if (!sd_page_pool) {
        for (unsigned i = 0; i < 16; ++i) unregister_blkdev(sd_major_of(i), "sd");
        return -ENOMEM;
    }
    int err = class_register(&sd_disk_class);
    if (err) goto fail_majors;
    err = __scsi_register_driver(&sd_template);
    if (err) goto fail_class;
    return 0;
fail_class:
    class_unregister(&sd_disk_class);
fail_majors:
    for (unsigned i = 0; i < 16; ++i) unregister_blkdev(sd_major_of(i), "sd");
    return err;
}
device_initcall(init_sd);
