// The console's disc drive behind the Hollywood disc interface: the
// read-only removable disk "hlwddi" with 2048-byte blocks.  Commands are
// issued one at a time and their completion polled; every transfer goes
// through one 32 KiB bounce buffer.  The cover is watched every 200 ms.
#include <asm/barrier.h>
#include <asm/io.h>
#include <orvex/blk-mq.h>
#include <orvex/delay.h>
#include <orvex/dma-mapping.h>
#include <orvex/errno.h>
#include <orvex/gpio_consumer.h>
#include <orvex/init.h>
#include <orvex/ktime.h>
#include <orvex/moduleparam.h>
#include <orvex/mm_types.h>
#include <orvex/mutex.h>
#include <orvex/of.h>
#include <orvex/of_address.h>
#include <orvex/platform_device.h>
#include <orvex/printk.h>
#include <orvex/ratelimit.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/time.h>
#include <orvex/timekeeping.h>
#include <orvex/workqueue.h>

#include "hlwd_di.h"

// Byte size that replaces the disc's own size for DVD-R media. Zero leaves it unset. di_size_disc
// rounds it down to whole 2048-byte sectors and caps it at the physical size, and reads it afresh
// for each disc, so a change takes effect at the next identification.
static u64 dvdr_size_bytes;
module_param_named_prefix("hlwd_di", dvdr_size_bytes, dvdr_size_bytes, ullong, 0644);

static int hlwd_di_major;

#define DI_SR 0x00
#define DI_CVR 0x04
#define DI_CMD0 0x08
#define DI_CMD1 0x0c
#define DI_CMD2 0x10
#define DI_MAR 0x14
#define DI_LENGTH 0x18
#define DI_CR 0x1c
#define DI_IMM 0x20
// The mask bits (1, 3, 5) and the interrupt bits (2, 4, 6) alternate in DI_SR, so the two sets
// never overlap and together make 0x7e. Code that writes DI_SR has to treat them separately: masks
// are kept by writing them back, while interrupt bits written as ones are acknowledged.
#define DI_SR_MASKS 0x2au
#define DI_SR_INTS 0x54u
#define DI_SR_BRK 0x40u
#define DI_SR_DEINT 0x04u
#define DI_SR_TCINTMASK 0x08u
#define DI_CR_TSTART 0x1u
#define DI_CR_DMA 0x2u
#define DI_CVR_OPEN 0x1u
#define HW_RESETS 0x94
#define RESETS_DI 0x400u
// Upper bound for one transfer. The queue limits in probe and the chunk size in the read path both
// derive from it.
#define DI_BOUNCE_SIZE (32u * 1024)
// Exactly 2294912 sectors of 2048 bytes, used when the drive reports no usable format data.
#define DI_FALLBACK_SIZE 4699979776ull
#define DI_SECTOR 2048u

static u32 di_rd(hlwd_di_state* di, unsigned reg) { return in_be32((u8*)di->regs + reg); }
// The barrier orders earlier memory writes, such as clearing the bounce buffer, before the
// register write that may start a transfer into it.
static void di_wr(hlwd_di_state* di, unsigned reg, u32 v) {
    mb();
    out_be32((u8*)di->regs + reg, v);
}

const char* hlwd_di_model_name(u32 date) {
    switch (date) {
    case 0x20060526: return "DMS or D2A";
    case 0x20060907: return "D2B";
    case 0x20070213: return "D2C or D2E";
    case 0x20080714: return "D3 or D3-2";
    case 0x20081218: return "D4v1";
    case 0x20091121:
    case 0x20101207: return "D4v2";
    case 0x20110628: return "Wii U Drive 1";
    case 0x20120629: return "Wii Mini Disc Drive?";
    case 0x20120712: return "Wii U Drive 2";
    default: return "unknown";
    }
}

// Polls until the start bit clears, sleeping 1 to 2 ms between looks, so callers must be able to
// sleep. The register is read before the clock on each pass, so a command that finished during an
// overlong sleep still counts as done.
static int di_wait_idle(hlwd_di_state* di, u64 limit_us) {
    s64 start = ktime_get();
    while (di_rd(di, DI_CR) & DI_CR_TSTART) {
        // ktime_get counts nanoseconds; dividing by 1000 gives the microseconds of limit_us.
        if ((u64)(ktime_get() - start) / 1000 > limit_us) return -ETIMEDOUT;
        usleep_range_state(1000, 2000, TASK_UNINTERRUPTIBLE);
    }
    return 0;
}

// Runs one command to completion. Once the device is set up, callers hold di->lock, because the
// registers and the bounce buffer serve a single command at a time. A nonzero dma_len transfers
// that many bytes into the bounce buffer; zero issues a command without DMA, whose result, if any,
// is read from DI_IMM. The limit applies twice: to the wait for an earlier command and to this
// one.
int hlwd_di_command(hlwd_di_state* di, u32 cmd0, u32 cmd1, u32 cmd2, u32 dma_len, u64 limit_us) {
    if (di_wait_idle(di, limit_us)) return -ETIMEDOUT;
    u32 sr = di_rd(di, DI_SR);
    // Acknowledges interrupt bits left from an earlier command, so that the error bits read after
    // completion belong to this one.
    di_wr(di, DI_SR, (sr & DI_SR_MASKS) | DI_SR_INTS);
    di_wr(di, DI_CMD0, cmd0);
    di_wr(di, DI_CMD1, cmd1);
    di_wr(di, DI_CMD2, cmd2);
    // The cast loses nothing, since probe limits DMA addresses to 32 bits.
    di_wr(di, DI_MAR, dma_len ? (u32)di->bounce_dma : 0);
    di_wr(di, DI_LENGTH, dma_len);
    // The start bit goes last, after the command words, address and length are in place.
    di_wr(di, DI_CR, dma_len ? DI_CR_TSTART | DI_CR_DMA : DI_CR_TSTART);
    if (di_wait_idle(di, limit_us)) {
        dev_err(di->dev, "command %08x %08x %08x timed out\n", cmd0, cmd1, cmd2);
        return -ETIMEDOUT;
    }
    sr = di_rd(di, DI_SR);
    // Acknowledges just the interrupt bits captured in sr, and keeps the current masks. The error
    // checks below use the captured copy, as the register has now been changed.
    di_wr(di, DI_SR, (sr & DI_SR_INTS) | (di_rd(di, DI_SR) & DI_SR_MASKS));
    if (sr & DI_SR_BRK) return -EINTR;
    if (sr & DI_SR_DEINT) return -EIO;
    // The length register counts down during DMA, so a remainder means a short transfer even
    // though no error bit was set.
    if (dma_len && di_rd(di, DI_LENGTH)) return -EIO;
    return 0;
}

// Reads into the bounce buffer. Length must be a multiple of 2048 and at most DI_BOUNCE_SIZE;
// callers ensure this, as only the position is checked here. The two modes address the disc
// differently: for position 0x8000 a DVD-R gets sector number 16 and a sector count, other discs
// get 0x2000, the position in 4-byte units, and a byte count.
int hlwd_di_read(hlwd_di_state* di, u32 length, u64 position) {
    if (position % DI_SECTOR) return -EINVAL;
    if (di->dvdr_mode)
        return hlwd_di_command(di, 0xD0000000, (u32)(position / DI_SECTOR), length / DI_SECTOR, length, 30000000);
    // Below 16 GiB the position divided by 4 fits the 32-bit command word.
    if (position >= (16ull << 30)) return -EINVAL;
    return hlwd_di_command(di, 0xA8000000, (u32)(position >> 2), length, length, 30000000);
}

// Tells real content from a sector of all zeros or all 0xff bytes. Callers zero the buffer before
// reading, so a transfer that delivered nothing also counts as no data.
static bool block_has_data(const u8* p) {
    bool zeros = true, ones = true;
    for (unsigned i = 0; i < DI_SECTOR; ++i) {
        zeros &= p[i] == 0x00;
        ones &= p[i] == 0xff;
    }
    return !zeros && !ones;
}

// Accepts the disc if either probed sector holds data, since one of them may legitimately be
// blank. When neither does, the error of the second read is returned, or -EIO if that read
// succeeded but found a blank sector. dvdr_mode must already be set, because it selects the read
// command.
static int di_test_readable(hlwd_di_state* di) {
    int err = 0;
    di->media_readable = false;
    static const u64 positions[] = {0, 0x8000};
    for (u64 pos : positions) {
        memset(di->bounce, 0, DI_SECTOR);
        err = hlwd_di_read(di, DI_SECTOR, pos);
        if (!err && block_has_data(di->bounce)) di->media_readable = true;
    }
    if (di->media_readable) return 0;
    return err ? err : -EIO;
}

// Asks the drive for the first and last sector numbers, two big-endian words at bytes 4 and 8. The
// range is inclusive: first 0x30000 and last 0x30003 give 4 sectors, 8192 bytes. A failed command
// or an unusable range yields the fallback size, so the result is never zero.
static u64 di_format_size(hlwd_di_state* di) {
    memset(di->bounce, 0, DI_SECTOR);
    if (!hlwd_di_command(di, 0xAD000000, 0, 0, DI_SECTOR, 30000000)) {
        const u8* b = di->bounce;
        u32 first = (u32)b[4] << 24 | b[5] << 16 | b[6] << 8 | b[7];
        u32 last = (u32)b[8] << 24 | b[9] << 16 | b[10] << 8 | b[11];
        // Two zero words are taken as a one-sector range on a DVD-R, but as no answer on other
        // discs.
        if (first <= last && (di->dvdr_mode || first || last)) {
            u64 size = ((u64)last + 1 - first) * DI_SECTOR;
            dev_info(di->dev, "disc format first PSN=%08x last PSN=%08x size=%llu\n", first, last,
                     (unsigned long long)size);
            return size;
        }
    }
    dev_info(di->dev, "using fallback Wii single-layer size: %llu bytes\n", (unsigned long long)DI_FALLBACK_SIZE);
    return DI_FALLBACK_SIZE;
}

// Returns the state and the disk's capacity to that of an empty drive. Reads are refused from then
// on, because they check media_present under the same lock.
static void di_clear_media(hlwd_di_state* di) {
    di->media_present = false;
    di->media_readable = false;
    di->dvdr_mode = false;
    di->capacity = 0;
    set_capacity(di->disk, 0);
}

static u64 di_cap(hlwd_di_state* di, const char* what, u64 size, u64 physical) {
    if (size > physical) {
        dev_warn(di->dev, "%s size %llu exceeds physical size %llu, capping\n", what, (unsigned long long)size,
                 (unsigned long long)physical);
        size = physical;
    }
    return size;
}

// Sets the capacity and marks the medium present, which is what lets reads through. Needs
// media_readable and dvdr_mode settled first. For a DVD-R the size comes from the module
// parameter, else from the ISO9660 volume descriptor, else from the physical size; the first two
// are capped at the physical size.
static int di_size_disc(hlwd_di_state* di) {
    if (!di->media_readable) return -ENOMEDIUM;
    u64 size;
    if (!di->dvdr_mode) {
        size = di_format_size(di);
    } else {
        u64 physical = di_format_size(di);
        if (physical < DI_SECTOR) return -EIO;
        if (dvdr_size_bytes) {
            // Rounds down to a whole sector: 5000 becomes 4096. A value below 2048 becomes 0 and
            // ends in the -EIO below.
            size = di_cap(di, "DVD-R override", dvdr_size_bytes & ~(u64)(DI_SECTOR - 1), physical);
            dev_info(di->dev, "using DVD-R override size: %llu bytes\n", (unsigned long long)size);
        } else {
            memset(di->bounce, 0, DI_SECTOR);
            // ISO9660 places its first volume descriptor in sector 16, at byte 0x8000.
            int err = hlwd_di_read(di, DI_SECTOR, 0x8000);
            const u8* d = di->bounce;
            // The standard stores the volume's block count twice, little-endian at byte 80 and
            // big-endian at byte 84. Requiring both to agree, along with the descriptor type, the
            // CD001 mark and the version, rejects data that merely resembles a descriptor.
            u32 le = (u32)d[80] | d[81] << 8 | d[82] << 16 | (u32)d[83] << 24;
            u32 be = (u32)d[84] << 24 | d[85] << 16 | d[86] << 8 | d[87];
            if (!err && (d[0] != 1 || memcmp(d + 1, "CD001", 5) || d[6] != 1 || !le || le != be)) err = -EINVAL;
            if (err) {
                dev_info(di->dev, "DVD-R ISO9660 sizing failed (%d), using physical size: %llu bytes\n", err,
                         (unsigned long long)physical);
                size = physical;
            } else {
                // The count is taken in 2048-byte blocks: 1000 blocks give 2048000 bytes.
                size = di_cap(di, "ISO9660", (u64)le * DI_SECTOR, physical);
                dev_info(di->dev, "DVD-R ISO9660 volume space: %u blocks, size=%llu\n", le,
                         (unsigned long long)size);
            }
        }
    }
    if (!size) return -EIO;
    di->capacity = size;
    di->media_present = true;
    // set_capacity takes 512-byte units, so each disc sector counts as 4.
    set_capacity(di->disk, size / 512);
    return 0;
}

// Classifies the disc from a read of its id and from the drive's status word, then tests and sizes
// it. Kind 1 is a disc whose id could be read, 2 a DVD-R, 0 no disc, 3 undecided. Call with
// di->lock held; it can sleep for many seconds. Whenever it returns an error the media state has
// been cleared.
static int di_identify_locked(hlwd_di_state* di) {
    s64 deadline = ktime_get() + 1500ll * 1000000;
    for (;;) {
        memset(di->bounce, 0, 0x20);
        di->media_readable = false;
        int ret = hlwd_di_command(di, 0xA8000040, 0, 0x20, 0x20, 30000000);
        // Clears the immediate register so that a value read after the status command cannot be
        // left over from before it.
        di_wr(di, DI_IMM, 0);
        u32 status = 0;
        // If the status command fails, status stays 0, which matches none of the patterns below:
        // with a failed id read the disc is then undecided and not retried.
        if (!hlwd_di_command(di, 0xE0000000, 0, 0, 0, 5000000)) status = di_rd(di, DI_IMM);
        int kind;
        if (!ret) {
            const u8* b = di->bounce;
            dev_info(di->dev, "hlwd_di: disc id %02x%02x%02x%02x%02x%02x\n", b[0], b[1], b[2], b[3], b[4], b[5]);
            // Tested before the no-disc patterns, because the top byte is ignored here: 0x01053000
            // would satisfy both and must count as a DVD-R.
            kind = 1;
        } else if ((status & 0xffffff) == 0x053000) {
            // The mask 0xfd ignores bit 1 of the top byte, so both 0x01 and 0x03 there mean no
            // disc.
            kind = 2;
        } else if ((status & 0xfd000000) == 0x01000000 || (status & 0xffffff) == 0x023a00) {
            kind = 0;
        } else {
            kind = 3;
        }
        dev_info(di->dev, "drive status %08x, read id ret=%d, media=%d\n", status, ret, kind);
        if (kind == 1 || kind == 2) {
            if (kind == 2) dev_info(di->dev, "DVD-R read commands required\n");
            // Set before the calls below, since reading and sizing both depend on it.
            di->dvdr_mode = kind == 2;
            int err = di_test_readable(di);
            if (!err) err = di_size_disc(di);
            if (err) di_clear_media(di);
            return err;
        }
        if (kind == 0) {
            dev_info(di->dev, "no disc present\n");
            di_clear_media(di);
            return -ENOMEDIUM;
        }
        // These states are retried every 250 ms until 1.5 s after the start. The deadline is
        // checked between attempts, so a slow command can overrun it. Any other undecided status
        // gives up at once with the error of the id read.
        if (((status >> 24) == 2 || (status & 0xffffff) == 0x062800) && ktime_get() < deadline) {
            msleep(250);
            continue;
        }
        di_clear_media(di);
        return ret;
    }
}

// Pulses the reset line, then waits up to a second for the interface's registers to work again.
// Other bits of the shared reset register are preserved. The caller identifies the disc
// afterwards; nothing here changes the media state.
static int hlwd_di_reset(hlwd_di_state* di) {
    if (!di->control) return -ENODEV;
    if (di->spin) gpiod_set_value(di->spin, 0);
    u8* resets = (u8*)di->control + HW_RESETS;
    out_be32(resets, in_be32(resets) & ~RESETS_DI);
    usleep_range_state(1000, 2000, TASK_UNINTERRUPTIBLE);
    out_be32(resets, in_be32(resets) | RESETS_DI);
    s64 start = ktime_get();
    while (ktime_get() - start < 1000ll * 1000000) {
        // The registers are taken as alive once a mask bit written at the bottom of the loop reads
        // back as set.
        if (di_rd(di, DI_SR) & DI_SR_TCINTMASK) {
            // Drops the mask bits, including the one used as the test, so the acknowledgement
            // below writes no mask back: completion is polled and needs no interrupt.
            di_wr(di, DI_SR, di_rd(di, DI_SR) & ~0x7eu);
            di_wr(di, DI_CVR, di_rd(di, DI_CVR) & ~0x6u);
            u32 sr = di_rd(di, DI_SR);
            di_wr(di, DI_SR, (sr & DI_SR_MASKS) | DI_SR_INTS);
            di_wr(di, DI_CVR, di_rd(di, DI_CVR) | 0x4u);
            return 0;
        }
        di_wr(di, DI_SR, (di_rd(di, DI_SR) & ~0x5cu) | DI_SR_TCINTMASK);
        usleep_range_state(1000, 2000, TASK_UNINTERRUPTIBLE);
    }
    dev_err(di->dev, "DI registers did not accept TCINTMASK, SR=%08x\n", di_rd(di, DI_SR));
    return -ETIMEDOUT;
}

// --- block device ------------------------------------------------------------------------

static int hlwd_di_open(blk_disk* disk, unsigned mode) {
    auto* di = (hlwd_di_state*)disk->private_data;
    if (mode & BLK_OPEN_WRITE) return -EROFS;
    // A non-blocking open succeeds without a medium and without commands to the drive, so that a
    // program can still eject or watch for a disc.
    if (mode & BLK_OPEN_NDELAY) return 0;
    mutex_guard g(&di->lock);
    if (di->media_present) return 0;
    // Uses the cover state from the last poll. The open succeeds, but reads fail until a medium
    // has been identified.
    if (di->last_cover & DI_CVR_OPEN) return 0;
    int err = di_identify_locked(di);
    return err == -EAGAIN ? -ENOMEDIUM : err;
}

// Call with di->lock held; it is kept through the 100 ms pulse on the eject line. The media state
// is cleared at once rather than at the next cover poll, so no read is sent for a disc on its way
// out.
int hlwd_di_eject_locked(hlwd_di_state* di) {
    if (!di->eject) {
        pr_err_ratelimited("hlwd-di: eject requested without eject GPIO\n");
        return -ENODEV;
    }
    gpiod_set_value(di->eject, 1);
    msleep(100);
    gpiod_set_value(di->eject, 0);
    di_clear_media(di);
    di->media_changed = true;
    disk_force_media_change(di->disk);
    return 0;
}

static int hlwd_di_ioctl(bdev* bd, unsigned, unsigned cmd, user_ptr<void>) {
    auto* di = (hlwd_di_state*)bd->bd_disk->private_data;
    switch (cmd) {
    // These two codes are accepted without any action.
    case 0x530f:
    case 0x5329: return 0;
    case 0x5309: {
        mutex_guard g(&di->lock);
        return hlwd_di_eject_locked(di);
    }
    default: return -ENOSYS;
    }
}

static unsigned hlwd_di_check_events(blk_disk* disk, unsigned clearing) {
    auto* di = (hlwd_di_state*)disk->private_data;
    mutex_guard g(&di->lock);
    if (!di->media_changed) return 0;
    // The flag survives calls that do not ask to clear this event, so a change is reported until
    // someone consumes it.
    if (clearing & DISK_EVENT_MEDIA_CHANGE) di->media_changed = false;
    return DISK_EVENT_MEDIA_CHANGE;
}

static const blk_disk_ops hlwd_di_fops = {
    .open = hlwd_di_open,
    .ioctl = hlwd_di_ioctl,
    .check_events = hlwd_di_check_events,
};

// Serves one request synchronously and takes di->lock itself, so it must be entered without it.
// Errors are passed to blk_mq_end_request; the return value is BLK_STS_OK even then, because the
// request has already been completed and must not be ended again by the block layer.
static blk_status_t di_read_request_locked(hctx* hw, const blk_mq_queue_data* bd) {
    blk_request* rq = bd->rq;
    auto* di = (hlwd_di_state*)hw->queue->queuedata;
    blk_mq_start_request(rq);
    if (req_op_of(rq) != REQ_OP_READ) {
        blk_mq_end_request(rq, BLK_STS_IOERR);
        return BLK_STS_OK;
    }
    blk_status_t status = BLK_STS_OK;
    u64 pos = (u64)blk_rq_pos(rq) * 512, read_pos = pos;
    unsigned len = blk_rq_bytes(rq), left = len;
    {
        mutex_guard g(&di->lock);
        // Checked under the lock, as the cover poll or an eject can remove the medium between
        // requests. Position and length must be whole 2048-byte sectors within the capacity.
        if (!di->media_present || pos % DI_SECTOR || len % DI_SECTOR || pos + len > di->capacity) {
            status = BLK_STS_IOERR;
        } else {
            // avail is the size of the last chunk read and used how much of it has been copied.
            // Both outlive a segment, so one chunk can feed several: a 6144-byte request over
            // segments of 4096 and 2048 bytes takes one disc read, and the second segment
            // continues at used = 4096.
            unsigned avail = 0, used = 0;
            for (bio* b = rq->bio_first; b && status == BLK_STS_OK; b = b->bi_next) {
                bvec bv;
                bio_for_each_segment(bv, b, it) {
                    unsigned done = 0;
                    while (done < bv.bv_len && status == BLK_STS_OK) {
                        if (used == avail) {
                            unsigned chunk = min(left, DI_BOUNCE_SIZE) & ~(DI_SECTOR - 1);
                            // Reached with nothing left to read while a segment still wants data;
                            // failing here keeps the loop from spinning on empty reads.
                            if (!chunk) {
                                status = BLK_STS_IOERR;
                                break;
                            }
                            int err = hlwd_di_read(di, chunk, read_pos);
                            if (err) {
                                status = err == -ETIMEDOUT ? BLK_STS_TIMEOUT : BLK_STS_IOERR;
                                break;
                            }
                            read_pos += chunk;
                            left -= chunk;
                            avail = chunk;
                            used = 0;
                        }
                        unsigned off = bv.bv_offset + done;
                        // Copies up to the nearest of three ends: segment, bounce data or page.
                        // With 4096-byte pages, an offset of 3584 allows at most 512 bytes before
                        // the next pass.
                        unsigned n = min(min(bv.bv_len - done, avail - used), (unsigned)(PAGE_SIZE - (off & (PAGE_SIZE - 1))));
                        memcpy((u8*)page_address(bv.bv_page) + off, di->bounce + used, n);
                        used += n;
                        done += n;
                    }
                    // Leaves the segment loop; the condition of the outer loop then stops the walk
                    // over the bios.
                    if (status) break;
                }
            }
        }
    }
    if (status)
        pr_warn_ratelimited("hlwd-di: read failed: pos=%llu bytes=%u read_pos=%llu left=%u status=%u\n",
                            (unsigned long long)pos, len, (unsigned long long)read_pos, left, (unsigned)status);
    blk_mq_end_request(rq, status);
    return BLK_STS_OK;
}

static const blk_mq_ops_table hlwd_di_mq_ops = {.queue_rq = di_read_request_locked};

// Compares the cover bit with the last poll and acts on a change alone. Opening clears the media
// state; closing resets the drive and, if that worked, identifies the disc. The work then queues
// itself again after dropping the lock.
static void di_cover_poll(work_item* w) {
    auto* di = container_of(container_of(w, delayed_work_item, work), hlwd_di_state, cover_work);
    {
        mutex_guard g(&di->lock);
        u32 cvr = di_rd(di, DI_CVR);
        if ((cvr ^ di->last_cover) & DI_CVR_OPEN) {
            bool open = cvr & DI_CVR_OPEN;
            dev_info(di->dev, "cover %s\n", open ? "open" : "closed");
            di->media_changed = true;
            if (open) {
                di_clear_media(di);
            } else if (!hlwd_di_reset(di)) {
                di_identify_locked(di);
            }
            disk_force_media_change(di->disk);
        }
        di->last_cover = cvr;
    }
    schedule_delayed_work(&di->cover_work, msecs_to_jiffies(200));
}

// --- probe and removal --------------------------------------------------------------------------

static void di_release(hlwd_di_state* di) {
    if (di->disk) put_disk(di->disk);
    if (di->set.tags) blk_mq_free_tag_set(&di->set);
    if (di->bounce) dma_free_coherent(di->dev, DI_BOUNCE_SIZE, di->bounce, di->bounce_dma);
    if (di->control) iounmap(di->control);
    if (di->regs) iounmap(di->regs);
    if (di->spin) gpiod_put(di->spin);
    if (di->eject) gpiod_put(di->eject);
}

static int hlwd_di_probe(platform_dev* pdev) {
    device* dev = &pdev->dev;
    auto* di = (hlwd_di_state*)kzalloc(sizeof(hlwd_di_state), GFP_KERNEL);
    if (!di) return -ENOMEM;
    di->dev = dev;
    mutex_init(&di->lock);
    INIT_DELAYED_WORK(&di->cover_work, di_cover_poll);
    // DI_MAR holds 32 bits, so the bounce buffer must lie below 4 GiB.
    int err = dma_set_mask(dev, 0xffffffffull);
    if (!err) err = dma_set_coherent_mask(dev, 0xffffffffull);
    if (err) {
        dev_err(dev, "failed to set DMA mask\n");
        kfree(di);
        return err;
    }
    di->regs = of_iomap(dev->of_node, 0);
    if (!di->regs) {
        kfree(di);
        return -ENOMEM;
    }
    static const of_match_entry control_match[] = {{"", "", "nintendo,hollywood-control", nullptr}, {}};
    of_node* ctl = of_find_matching_node_and_match(nullptr, control_match, nullptr);
    if (!ctl || !(di->control = of_iomap(ctl, 0))) {
        dev_err(dev, "missing %s node for reset control\n", "nintendo,hollywood-control");
        di_release(di);
        kfree(di);
        return -ENODEV;
    }
    di->spin = gpiod_get_optional(dev, "di-spin", GPIOD_OUT_LOW);
    // The spin line is optional, so an error is treated like an absent line; the eject line below
    // is required.
    if (IS_ERR(di->spin)) di->spin = nullptr;
    di->eject = gpiod_get(dev, "eject", GPIOD_OUT_LOW);
    if (IS_ERR(di->eject)) {
        err = (int)PTR_ERR(di->eject);
        di->eject = nullptr;
        dev_err(dev, "failed to get eject GPIO\n");
        di_release(di);
        kfree(di);
        return err;
    }
    di->bounce = (u8*)dma_alloc_coherent(dev, DI_BOUNCE_SIZE, &di->bounce_dma, GFP_KERNEL);
    // Preset for the allocation check, since a null pointer carries no error code.
    err = -ENOMEM;
    if (!di->bounce) goto fail;
    // The blocking flag is required because the read path takes a mutex and sleeps while polling.
    // The depth of 1 matches the single bounce buffer.
    err = blk_tag_set_single_queue(&di->set, &hlwd_di_mq_ops, 1, BLK_MQ_F_BLOCKING);
    if (err) goto fail;
    {
        // The block scope matters: C++ forbids a goto that jumps past an initialised variable into
        // its scope, and the jumps to fail would cross these.
        queue_limits_record lim{};
        lim.logical_block_size = DI_SECTOR;
        lim.physical_block_size = DI_SECTOR;
        lim.io_min = DI_SECTOR;
        // 64 units of 512 bytes, so one request fits one filling of the bounce buffer.
        lim.max_hw_sectors = DI_BOUNCE_SIZE / 512;
        lim.max_segments = 1;
        lim.max_segment_size = DI_BOUNCE_SIZE;
        lim.dma_alignment = 31;
        lim.features = BLK_FEAT_ROTATIONAL;
        blk_disk* disk = __blk_mq_alloc_disk(&di->set, &lim, di, nullptr);
        if (IS_ERR(disk)) {
            err = (int)PTR_ERR(disk);
            goto fail;
        }
        di->disk = disk;
    }
    di->disk->major = hlwd_di_major;
    di->disk->first_minor = 0;
    di->disk->minors = 1;
    di->disk->flags |= GENHD_FL_REMOVABLE | GENHD_FL_NO_PART;
    di->disk->events = DISK_EVENT_MEDIA_CHANGE;
    di->disk->fops = &hlwd_di_fops;
    di->disk->private_data = di;
    strcpy(di->disk->disk_name, "hlwddi");
    set_disk_ro(di->disk, true);
    set_capacity(di->disk, 0);
    {
        mutex_guard g(&di->lock);
        err = hlwd_di_reset(di);
        // Holds an error from the start, so that leaving the loop without a successful command
        // counts as not ready.
        int ready = err ? err : -ETIMEDOUT;
        s64 start = ktime_get();
        // Repeats the status command until the drive answers, for about 30 s. A failed reset skips
        // the loop and reports its own error.
        while (!err && ktime_get() - start < 30000ll * 1000000) {
            ready = hlwd_di_command(di, 0xE0000000, 0, 0, 0, 5000000);
            if (!ready) break;
            usleep_range_state(10000, 11000, TASK_UNINTERRUPTIBLE);
        }
        if (err || ready) {
            err = err ? err : ready;
            dev_err(dev, "%s: drive did not become ready, ret=%d CR=%08x SR=%08x\n", "init reset", err,
                    di_rd(di, DI_CR), di_rd(di, DI_SR));
            goto fail;
        }
        memset(di->bounce, 0, 0x20);
        int inq = hlwd_di_command(di, 0x12000000, 0, 0x20, 0x20, 5000000);
        if (!inq) {
            const u8* b = di->bounce;
            di->drive_date = (u32)b[4] << 24 | b[5] << 16 | b[6] << 8 | b[7];
            dev_info(dev, "drive date %08x (%s)\n", di->drive_date, hlwd_di_model_name(di->drive_date));
        } else {
            dev_info(dev, "drive inquiry failed: %d\n", inq);
        }
        // Recorded as the baseline, so the first cover poll does not report a change. A failed
        // identification below is not fatal: the drive registers with capacity 0 and a disc can
        // follow later.
        di->last_cover = di_rd(di, DI_CVR);
        if (!(di->last_cover & DI_CVR_OPEN)) di_identify_locked(di);
    }
    // Called after di->lock is released, because opening or reading the disk takes that lock.
    err = device_add_disk(dev, di->disk, nullptr);
    if (err) goto fail;
    di->disk_added = true;
    dev_set_drvdata(dev, di);
    // Started after the last step that can fail, so the failure path has no running work to
    // cancel.
    schedule_delayed_work(&di->cover_work, msecs_to_jiffies(200));
    dev_info(dev, "Hollywood DI block device registered\n");
    return 0;
fail:
    di_release(di);
    kfree(di);
    return err;
}

static void hlwd_di_remove(platform_dev* pdev) {
    auto* di = (hlwd_di_state*)dev_get_drvdata(&pdev->dev);
    if (!di) return;
    // Comes first: the work re-arms itself and uses the disk and the registers, which are released
    // below. The disk is then unregistered before its resources go.
    cancel_delayed_work_sync(&di->cover_work);
    if (di->disk_added) del_gendisk(di->disk);
    di_release(di);
    kfree(di);
}

static const of_match_entry hlwd_di_match[] = {
    {"", "", "nintendo,hollywood-di", nullptr},
    {},
};

static platform_drv hlwd_di_driver = {
    .probe = hlwd_di_probe,
    .remove = hlwd_di_remove,
    .driver = {.name = "hlwd-di", .of_match_table = hlwd_di_match},
};

static int hlwd_di_init() {
    int major = register_blkdev(0, "hlwd-di");
    if (major < 0) return major;
    // Stored before the driver is registered, since registration can run probe at once and probe
    // copies it into the disk.
    hlwd_di_major = major;
    int err = platform_driver_register(&hlwd_di_driver);
    // Gives the block major back when the driver could not be registered.
    if (err) unregister_blkdev((unsigned)major, "hlwd-di");
    return err;
}
device_initcall(hlwd_di_init);
