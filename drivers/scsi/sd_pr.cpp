// Persistent reservations of SCSI disks: the block layer's reservation
// operations as PERSISTENT RESERVE OUT and IN commands.
#include <orvex/errno.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "scsi_priv.h"
#include "sd.h"

// Each reservation call becomes one SCSI command: the sd_reservation_ functions pick the service
// action and its arguments, sd_pr_out or sd_pr_in builds the command block and its data, and
// sd_pr_command runs it and lets sd_pr_result_status reduce the outcome. Zero is success, a
// negative value is an errno and a positive one is a reservation status, all passed up unchanged.
// The two read functions decode the big-endian reply after a zero status. No reservation state is
// kept here, and the block layer enters through sd_pr_ops.
#define SD_PR_TIMEOUT 30000

static scsi_disk* sd_of_bdev(bdev* bd) { return (scsi_disk*)bd->bd_disk->private_data; }

// Works back from the last byte, so put_be(p, 24, 4) stores 00 00 00 18. Bits of v that do not fit
// in the given bytes are dropped.
static void put_be(u8* p, u64 v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i, v >>= 8) p[i] = (u8)v;
}
static u64 get_be(const u8* p, int bytes) {
    u64 v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
    return v;
}

// Block-layer reservation types 1-6 as SCSI types, and back.
u8 sd_pr_type_to_scsi(u32 type) {
    // Type 2 becomes 3 and type 6 becomes 8. Type 0 and anything above 6 give 0.
    static const u8 map[7] = {0, 1, 3, 5, 6, 7, 8};
    return type < 7 ? map[type] : 0;
}
u32 sd_pr_type_from_scsi(u8 type) {
    // The inverse of the table above: 3 gives 2 and 8 gives 6. The gaps 0, 2 and 4 and every code
    // from 9 up give 0.
    static const u8 map[9] = {0, 1, 0, 2, 0, 3, 4, 5, 6};
    return type < 9 ? map[type] : 0;
}

// A command's result as the block layer's reservation status.
int sd_pr_result_status(int result, const scsi_sense_header* sshdr) {
    // A negative errno has no host or status byte to pick apart, so it must leave here together
    // with success.
    if (result <= 0) return result;
    switch (host_byte((u32)result)) {
    case DID_NO_CONNECT: return 0x10000;  // path failed
    case DID_BUS_BUSY:
    case DID_TRANSPORT_DISRUPTED:
    case DID_TRANSPORT_MARGINAL: return 0xe0000;  // retry on another path
    case DID_TRANSPORT_FAILFAST: return 0xf0000;  // path fast failed
    default: break;
    }
    // These two additional sense codes say that a field of the command or of its parameter list is
    // invalid, so the request itself is at fault. The test must come before the next one, which
    // matches the same status.
    if (status_byte((u32)result) == SAM_STAT_CHECK_CONDITION && scsi_sense_valid(sshdr) &&
        sshdr->sense_key == ILLEGAL_REQUEST && (sshdr->asc == 0x24 || sshdr->asc == 0x26))
        return -EINVAL;
    if (status_byte((u32)result) == SAM_STAT_CHECK_CONDITION ||
        status_byte((u32)result) == SAM_STAT_RESERVATION_CONFLICT)
        return status_byte((u32)result);
    return SAM_STAT_CHECK_CONDITION;  // an I/O error
}

static int sd_pr_command(scsi_disk* sdkp, const u8* cdb, void* data, unsigned len, bool out) {
    // A unit attention reports an event such as a reset, not a failure of this command, so it is
    // retried up to five times. The empty entry ends the list.
    scsi_failure defs[] = {
        {SAM_STAT_CHECK_CONDITION, UNIT_ATTENTION, SCMD_FAILURE_ASC_ANY, SCMD_FAILURE_ASCQ_ANY, 5, 0},
        {},
    };
    scsi_failures failures = {SCMD_FAILURE_NO_LIMIT, 0, defs};
    scsi_sense_header sshdr;
    scsi_exec_args args{};
    args.sshdr = &sshdr;
    args.failures = &failures;
    int result = scsi_execute_cmd(sdkp->device, cdb, out ? REQ_OP_DRV_OUT : REQ_OP_DRV_IN, data, len, SD_PR_TIMEOUT,
                                  sdkp->max_retries, &args);
    if (result > 0 && status_byte((u32)result) == SAM_STAT_CHECK_CONDITION && scsi_sense_valid(&sshdr)) {
        sdev_printk(KERN_INFO, sdkp->device, "PR command failed: %d\n", result);
        scsi_sense_header_print(sdkp->device, sdkp->disk->disk_name, &sshdr);
    }
    return sd_pr_result_status(result, &sshdr);
}

// Every OUT action sends the same 24-byte list: key at byte 0, sa_key at byte 8, flags at byte 20
// and zeros elsewhere from kzalloc. The length goes into bytes 5 to 8 of the command.
static int sd_pr_out(bdev* bd, u8 action, u64 key, u64 sa_key, u8 type, u8 flags) {
    scsi_disk* sdkp = sd_of_bdev(bd);
    u8 cdb[10] = {0x5f, action, type};
    put_be(cdb + 5, 24, 4);
    u8* list = (u8*)kzalloc(24, GFP_KERNEL);
    if (!list) return -ENOMEM;
    put_be(list, key, 8);
    put_be(list + 8, sa_key, 8);
    list[20] = flags;
    int ret = sd_pr_command(sdkp, cdb, list, 24, true);
    kfree(list);
    return ret;
}

// The length field has two bytes, so len must not exceed 65535. Clearing the buffer first makes
// bytes that a short reply leaves out read as 0.
static int sd_pr_in(scsi_disk* sdkp, u8 action, u8* buf, unsigned len) {
    u8 cdb[10] = {0x5e, action};
    put_be(cdb + 7, len, 2);
    memset(buf, 0, len);
    return sd_pr_command(sdkp, cdb, buf, len, false);
}

int sd_reservation_register(bdev* bd, u64 old_key, u64 new_key, u32 flags) {
    if (flags & ~BLK_PR_FL_IGNORE_KEY) return -EOPNOTSUPP;
    // Action 0x06 registers without checking old_key. The final 1 is the APTPL bit, which asks the
    // target to keep registrations through a power loss.
    return sd_pr_out(bd, (flags & BLK_PR_FL_IGNORE_KEY) ? 0x06 : 0x00, old_key, new_key, 0, 1);
}

int sd_reservation_reserve(bdev* bd, u64 key, u32 type, u32 flags) {
    if (flags) return -EOPNOTSUPP;
    return sd_pr_out(bd, 0x01, key, 0, sd_pr_type_to_scsi(type), 0);
}

int sd_reservation_release(bdev* bd, u64 key, u32 type) {
    return sd_pr_out(bd, 0x02, key, 0, sd_pr_type_to_scsi(type), 0);
}

int sd_reservation_preempt(bdev* bd, u64 old_key, u64 new_key, u32 type, bool abort) {
    return sd_pr_out(bd, abort ? 0x05 : 0x04, old_key, new_key, sd_pr_type_to_scsi(type), 0);
}

int sd_reservation_clear(bdev* bd, u64 key) { return sd_pr_out(bd, 0x03, key, 0, 0, 0); }

int sd_reservation_read_keys(bdev* bd, blk_pr_keys* keys) {
    scsi_disk* sdkp = sd_of_bdev(bd);
    size_t len = 8 + (size_t)keys->num_keys * 8;
    // Allows at most 8190 keys (8 + 8190 * 8 = 65528), the most that the two-byte length in
    // sd_pr_in can express.
    if (len > 65535) return -EINVAL;
    u8* buf = (u8*)kzalloc(len, GFP_KERNEL);
    if (!buf) return -ENOMEM;
    int ret = sd_pr_in(sdkp, 0x00, buf, (unsigned)len);
    if (!ret) {
        keys->generation = (u32)get_be(buf, 4);
        // The header gives the size of the whole key list, even when it did not fit. With room for
        // 2 keys and 5 registered it says 40: two keys are copied and num_keys becomes 5, which
        // tells the caller how large an array it needs.
        u32 reported = (u32)get_be(buf + 4, 4) / 8;
        u32 n = min(keys->num_keys, reported);
        for (u32 i = 0; i < n; ++i) keys->keys[i] = get_be(buf + 8 + 8 * i, 8);
        keys->num_keys = reported;
    }
    kfree(buf);
    return ret;
}

int sd_reservation_read(bdev* bd, blk_pr_held* held) {
    scsi_disk* sdkp = sd_of_bdev(bd);
    u8 buf[24];
    int ret = sd_pr_in(sdkp, 0x01, buf, sizeof buf);
    if (ret) return ret;
    u32 len = (u32)get_be(buf + 4, 4);
    // Nobody holds a reservation. This is success, and held stays as the caller set it, generation
    // included.
    if (!len) return 0;
    // The type sits in byte 21, so at least 14 bytes must follow the 8-byte header.
    if (len < 14) {
        sdev_printk(KERN_INFO, sdkp->device, "READ RESERVATION failed due to short return buffer of %d bytes\n",
                    (int)len);
        return -EINVAL;
    }
    held->generation = (u32)get_be(buf, 4);
    held->key = get_be(buf + 8, 8);
    held->type = sd_pr_type_from_scsi(buf[21] & 0x0f);
    return 0;
}

const blk_pr_ops sd_pr_ops = {
    .pr_register = sd_reservation_register,
    .pr_reserve = sd_reservation_reserve,
    .pr_release = sd_reservation_release,
    .pr_preempt = sd_reservation_preempt,
    .pr_clear = sd_reservation_clear,
    .pr_read_keys = sd_reservation_read_keys,
    .pr_read_reservation = sd_reservation_read,
};
