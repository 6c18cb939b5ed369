// SCSI ioctls of logical units and the SCSI pass-through of SG_IO.
#include <orvex/capability.h>
#include <orvex/errno.h>
#include <orvex/jiffies.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

#include "scsi_ioctl.h"
#include "scsi_priv.h"

// The pass-through header as user programs lay it out.
struct sg_io_hdr_rec {
    s32 interface_id;
    s32 dxfer_direction;
    u8 cmd_len;
    u8 mx_sb_len;
    u16 iovec_count;
    u32 dxfer_len;
    u32 dxferp;
    u32 cmdp;
    u32 sbp;
    u32 timeout;
    u32 flags;
    s32 pack_id;
    u32 usr_ptr;
    u8 status;
    u8 masked_status;
    u8 msg_status;
    u8 sb_len_wr;
    u16 host_status;
    u16 driver_status;
    s32 resid;
    u32 duration;
    u32 info;
};
static_assert(sizeof(sg_io_hdr_rec) == 64);

enum { SG_DXFER_NONE = -1, SG_DXFER_TO_DEV = -2, SG_DXFER_FROM_DEV = -3, SG_DXFER_TO_FROM_DEV = -4,
       SG_DXFER_UNKNOWN = -5 };
#define SG_FLAG_Q_AT_HEAD 0x20
#define SG_DEFAULT_TIMEOUT_MS 60000
#define SG_MIN_TIMEOUT_MS 7000

// The 32-bit address fields of the command records.
static user_ptr<void> uptr(u32 v) { return user_ptr_from_addr<void>(v); }

int get_sg_io_hdr(sg_io_hdr_rec* hdr, user_ptr<void> arg) {
    return copy_from_user(hdr, arg, sizeof *hdr) ? -EFAULT : 0;
}

int put_sg_io_hdr(const sg_io_hdr_rec* hdr, user_ptr<void> arg) {
    return copy_to_user(arg, hdr, sizeof *hdr) ? -EFAULT : 0;
}

static const u8 always_allowed[] = {0x00, 0x03, 0x08, 0x12, 0x1a, 0x1b, 0x1c, 0x23, 0x25, 0x28, 0x2b,
                                    0x2f, 0x37, 0x3c, 0x3e, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48,
                                    0x4a, 0x4b, 0x4d, 0x4e, 0x51, 0x52, 0x5a, 0x5c, 0x88, 0x8f, 0x95,
                                    0x9e, 0xa0, 0xa3, 0xa4, 0xa8, 0xac, 0xad, 0xb9, 0xba, 0xbc, 0xbe};
static const u8 write_allowed[] = {0x04, 0x0a, 0x0d, 0x15, 0x19, 0x1e, 0x2a, 0x2e, 0x35, 0x3f, 0x41,
                                   0x4c, 0x53, 0x54, 0x55, 0x58, 0x5b, 0x5d, 0x8a, 0x93, 0x94, 0xa1,
                                   0xa2, 0xa6, 0xa7, 0xaa, 0xae, 0xb6, 0xbb, 0xbf, 0xea};

bool scsi_cmd_allowed(const u8* cmd, bool open_for_write) {
    if (capable(CAP_SYS_RAWIO)) return true;
    for (u8 op : always_allowed)
        if (op == cmd[0]) return true;
    if (open_for_write)
        for (u8 op : write_allowed)
            if (op == cmd[0]) return true;
    return false;
}

static unsigned queue_max_bytes(scsi_device* sdev) {
    return min<unsigned>(sdev->request_queue->limits.max_hw_sectors, 0x3fffff) << 9;
}

// Steps 1-6 of a pass-through: the header is updated in place.
static int sg_io(scsi_device* sdev, sg_io_hdr_rec* hdr, bool open_for_write, const u8* kernel_cdb = nullptr) {
    if (hdr->interface_id != 'S') return -EINVAL;
    if (hdr->dxfer_len > (sdev->request_queue->limits.max_hw_sectors << 9)) return -EIO;
    bool writing = false;
    if (hdr->dxfer_len) {
        switch (hdr->dxfer_direction) {
        case SG_DXFER_TO_DEV: writing = true; break;
        case SG_DXFER_FROM_DEV:
        case SG_DXFER_TO_FROM_DEV: break;
        default: return -EINVAL;
        }
    }
    bool at_head = hdr->flags & SG_FLAG_Q_AT_HEAD;
    if (hdr->cmd_len > SCSI_MAX_CDB) return -EINVAL;
    if (hdr->cmd_len < 6) return -EMSGSIZE;
    u8 cdb[SCSI_MAX_CDB] = {};
    if (kernel_cdb)
        memcpy(cdb, kernel_cdb, hdr->cmd_len);
    else if (copy_from_user(cdb, uptr(hdr->cmdp), hdr->cmd_len))
        return -EFAULT;
    if (!scsi_cmd_allowed(cdb, open_for_write)) return -EPERM;
    blk_request* rq = blk_mq_new_request(sdev->request_queue, writing ? REQ_OP_DRV_OUT : REQ_OP_DRV_IN, 0);
    if (IS_ERR(rq)) return (int)PTR_ERR(rq);
    scsi_command* cmd = blk_mq_rq_to_scmd(rq);
    scsi_init_command(sdev, cmd);
    memset(cmd->cmnd, 0, sizeof cmd->cmnd);
    memcpy(cmd->cmnd, cdb, hdr->cmd_len);
    cmd->cmd_len = hdr->cmd_len;
    cmd->allowed = 0;
    cmd->retries = 0;
    cmd->flags = SCMD_INITIALIZED;
    cmd->submitter = SUBMITTED_BY_BLOCK_LAYER;
    cmd->underflow = 0;
    cmd->sc_data_direction = !hdr->dxfer_len ? DMA_NONE : writing ? DMA_TO_DEVICE : DMA_FROM_DEVICE;
    unsigned timeout_ms = hdr->timeout ? hdr->timeout : sdev->sg_timeout ? jiffies_to_msecs(sdev->sg_timeout)
                                                                        : SG_DEFAULT_TIMEOUT_MS;
    if (timeout_ms < SG_MIN_TIMEOUT_MS) timeout_ms = SG_MIN_TIMEOUT_MS;
    rq->timeout = msecs_to_jiffies(timeout_ms);
    int ret = 0;
    bio* mapped = nullptr;
    if (hdr->dxfer_len) {
        if (hdr->iovec_count) {
            ret = -EINVAL;  // element arrays: one flat buffer is all this system's callers use
        } else {
            ret = blk_rq_map_user(sdev->request_queue, rq, nullptr, uptr(hdr->dxferp), hdr->dxfer_len, GFP_KERNEL);
        }
        if (ret) {
            blk_mq_free_request(rq);
            return ret;
        }
        mapped = rq->bio_first;
    }
    unsigned long start = jiffies;
    blk_execute_rq(rq, at_head);
    hdr->duration = jiffies_to_msecs(jiffies - start);
    u32 result = cmd->result;
    hdr->status = status_byte(result);
    hdr->masked_status = (u8)((status_byte(result) >> 1) & 0x7f);
    hdr->msg_status = 0;
    hdr->host_status = host_byte(result);
    hdr->driver_status = status_byte(result) == SAM_STAT_CHECK_CONDITION ? 8 : 0;
    hdr->info = (hdr->status || hdr->host_status || hdr->driver_status) ? 1 : 0;
    hdr->resid = (s32)cmd->resid_len;
    hdr->sb_len_wr = 0;
    scsi_sense_header sshdr;
    if (scsi_normalize_sense(cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE, &sshdr) && hdr->sbp) {
        unsigned len = min<unsigned>(hdr->mx_sb_len, SCSI_SENSE_BUFFERSIZE);
        if (copy_to_user(uptr(hdr->sbp), cmd->sense_buffer, len))
            ret = -EFAULT;
        else
            hdr->sb_len_wr = (u8)len;
    }
    if (mapped && blk_rq_unmap_user(mapped)) ret = -EFAULT;
    blk_mq_free_request(rq);
    return ret;
}

static int ioctl_internal_command(scsi_device* sdev, u8* cdb, int timeout_ms) {
    scsi_sense_header sshdr;
    scsi_exec_args args{};
    args.sshdr = &sshdr;
    int result = scsi_execute_cmd(sdev, cdb, REQ_OP_DRV_IN, nullptr, 0, timeout_ms, 5, &args);
    if (result < 0) return result;
    if (result && scsi_sense_valid(&sshdr)) {
        switch (sshdr.sense_key) {
        case ILLEGAL_REQUEST:
            if (cdb[0] == ALLOW_MEDIUM_REMOVAL)
                sdev->lockable = 0;
            else
                sdev_printk(KERN_INFO, sdev, "ioctl_internal_command: ILLEGAL REQUEST asc=0x%x ascq=0x%x\n",
                            sshdr.asc, sshdr.ascq);
            break;
        case NOT_READY:
            if (sdev->removable) break;
            goto report;
        case UNIT_ATTENTION:
            if (sdev->removable) {
                sdev->changed = 1;
                result = 0;
                break;
            }
            goto report;
        default:
        report:
            sdev_printk(KERN_INFO, sdev, "ioctl_internal_command return code = %x\n", result);
            scsi_sense_header_print(sdev, nullptr, &sshdr);
            break;
        }
    }
    return result;
}

static int start_stop(scsi_device* sdev, u8 how) {
    u8 cdb[6] = {START_STOP, 0, 0, 0, how, 0};
    return ioctl_internal_command(sdev, cdb, 60000);
}

static int put_int(user_ptr<void> arg, int v) { return copy_to_user(arg, &v, sizeof v) ? -EFAULT : 0; }
static int get_int(user_ptr<void> arg, int* v) { return copy_from_user(v, arg, sizeof *v) ? -EFAULT : 0; }

static int scsi_send_legacy(scsi_device* sdev, bool open_for_write, user_ptr<void> arg) {
    if (!arg) return -EINVAL;
    u32 lens[2];
    if (copy_from_user(lens, arg, sizeof lens)) return -EFAULT;
    u32 in_len = lens[0], out_len = lens[1];
    if (in_len > 4096 || out_len > 4096) return -EINVAL;
    user_ptr<u8> area = user_ptr_cast<u8>(arg) + 8;
    u8 opcode;
    if (copy_from_user(&opcode, area, 1)) return -EFAULT;
    unsigned bytes = max(in_len, out_len);
    u8* buffer = bytes ? (u8*)kzalloc(bytes, GFP_KERNEL) : nullptr;
    if (bytes && !buffer) return -ENOMEM;
    static const u8 group_len[8] = {6, 10, 10, 12, 16, 12, 10, 10};
    unsigned cmdlen = group_len[(opcode >> 5) & 7];
    u8 cdb[16] = {};
    int ret = 0;
    if (copy_from_user(cdb, area, cmdlen) || (in_len && copy_from_user(buffer, area + cmdlen, in_len))) {
        ret = -EFAULT;
    } else if (!scsi_cmd_allowed(cdb, open_for_write)) {
        ret = -EPERM;
    } else {
        int timeout = 60000, retries = 5;
        if (opcode == 0x04 || opcode == 0x1d) timeout = 7200000, retries = 1;
        else if (opcode == 0x37) retries = 1;
        else if (opcode == 0xa5 || opcode == 0xb8) timeout = 300000;
        u8 sense[SCSI_SENSE_BUFFERSIZE] = {};
        scsi_exec_args args{};
        args.sense = sense;
        args.sense_len = sizeof sense;
        int r = scsi_execute_cmd(sdev, cdb, in_len ? REQ_OP_DRV_OUT : REQ_OP_DRV_IN, buffer, bytes, timeout, retries,
                                 &args);
        if (r < 0) {
            ret = r;
        } else {
            ret = status_byte((u32)r);
            scsi_sense_header s;
            if (ret && scsi_normalize_sense(sense, sizeof sense, &s)) {
                if (copy_to_user(area, sense, 16)) ret = -EFAULT;
            } else if (!ret && out_len && copy_to_user(area, buffer, out_len)) {
                ret = -EFAULT;
            }
        }
    }
    kfree(buffer);
    return ret;
}

struct cdrom_packet_rec {
    u8 cmd[12];
    u32 buffer;
    u32 buflen;
    s32 stat;
    u32 sense;
    u8 data_direction;
    u8 pad[3];
    s32 quiet;
    s32 timeout;
    u32 reserved;
};
static_assert(sizeof(cdrom_packet_rec) == 44);

static int scsi_cdrom_send_packet(scsi_device* sdev, bool open_for_write, user_ptr<void> arg) {
    cdrom_packet_rec cgc;
    if (copy_from_user(&cgc, arg, sizeof cgc)) return -EFAULT;
    sg_io_hdr_rec hdr{};
    hdr.interface_id = 'S';
    hdr.cmd_len = 12;
    hdr.dxfer_len = cgc.buflen;
    switch (cgc.data_direction) {
    case 0: hdr.dxfer_direction = SG_DXFER_UNKNOWN; break;
    case 1: hdr.dxfer_direction = SG_DXFER_TO_DEV; break;
    case 2: hdr.dxfer_direction = SG_DXFER_FROM_DEV; break;
    case 3: hdr.dxfer_direction = SG_DXFER_NONE; break;
    default: return -EINVAL;
    }
    hdr.dxferp = cgc.buffer;
    if (cgc.sense) {
        hdr.sbp = cgc.sense;
        hdr.mx_sb_len = 64;
    }
    hdr.timeout = (u32)cgc.timeout * 10;
    int err = sg_io(sdev, &hdr, open_for_write, cgc.cmd);
    if (err == -EFAULT) return err;
    if (hdr.status) return -EIO;
    cgc.stat = err;
    cgc.buflen = (u32)hdr.resid;
    if (copy_to_user(arg, &cgc, sizeof cgc)) return -EFAULT;
    return err;
}

static void deprecated_ioctl_notice() {
    pr_warn("program %s is using a deprecated SCSI ioctl, please convert it to SG_IO\n", current->comm);
}

int scsi_ioctl_block_when_processing_errors(scsi_device* sdev, unsigned cmd, bool ndelay) {
    if (cmd == SGCMD_RESET) return 0;  // the reset itself may be what recovers it
    if (ndelay) {
        if (scsi_host_recovering(sdev->host)) return -EAGAIN;
    } else if (!scsi_block_when_processing_errors(sdev)) {
        return -ENODEV;
    }
    return 0;
}

int scsi_ioctl(scsi_device* sdev, bool open_for_write, unsigned cmd, user_ptr<void> arg) {
    scsi_host* host = sdev->host;
    if (cmd >= 1 && cmd <= 6) deprecated_ioctl_notice();
    switch (cmd) {
    case SCSICMD_SEND_COMMAND: return scsi_send_legacy(sdev, open_for_write, arg);
    case SCSICMD_TEST_UNIT_READY: return scsi_test_unit_ready(sdev, 10000, 5, nullptr);
    case SCSICMD_BENCHMARK:
    case SCSICMD_SYNC: break;
    case SCSICMD_START_UNIT: return start_stop(sdev, 1);
    case SCSICMD_STOP_UNIT: return start_stop(sdev, 0);
    case SGCMD_SET_TIMEOUT: {
        int ticks;
        if (get_int(arg, &ticks)) return -EFAULT;
        if (ticks < 0) return -EINVAL;
        sdev->sg_timeout = msecs_to_jiffies((unsigned)ticks * 10);
        return 0;
    }
    case SGCMD_GET_TIMEOUT: return (int)(jiffies_to_msecs(sdev->sg_timeout) / 10);
    case SGCMD_EMULATED_HOST: return put_int(arg, 1);
    case SGCMD_GET_RESERVED_SIZE: return put_int(arg, (int)min(sdev->sg_reserved_size, queue_max_bytes(sdev)));
    case SGCMD_SET_RESERVED_SIZE: {
        int size;
        if (get_int(arg, &size)) return -EFAULT;
        if (size < 0) return -EINVAL;
        sdev->sg_reserved_size = min((unsigned)size, queue_max_bytes(sdev));
        return 0;
    }
    case SGCMD_GET_VERSION_NUM: return put_int(arg, 30527);
    case SGCMD_RESET: {
        int kind;
        if (get_int(arg, &kind)) return -EFAULT;
        return scsi_reset_by_ioctl(sdev, kind);
    }
    case SG_IO: {
        sg_io_hdr_rec hdr;
        int err = get_sg_io_hdr(&hdr, arg);
        if (err) return err;
        err = sg_io(sdev, &hdr, open_for_write);
        if (err == -EFAULT) return err;
        if (put_sg_io_hdr(&hdr, arg)) return -EFAULT;
        return err;
    }
    case CDCMD_EJECT: return start_stop(sdev, 2);
    case CDCMD_CLOSE_TRAY: return start_stop(sdev, 3);
    case SCSICMD_DOOR_LOCK: return scsi_set_medium_removal(sdev, SCSI_REMOVAL_PREVENT);
    case SCSICMD_DOOR_UNLOCK: return scsi_set_medium_removal(sdev, SCSI_REMOVAL_ALLOW);
    case SCSICMD_GET_ID_LUN: {
        u32 id[2] = {(sdev->id & 0xff) | (u32)(sdev->lun & 0xff) << 8 | (sdev->channel & 0xff) << 16 |
                         (host->host_no & 0xff) << 24,
                     host->unique_id};
        return copy_to_user(arg, id, sizeof id) ? -EFAULT : 0;
    }
    case SCSICMD_PROBE_HOST: {
        if (!arg) return 1;
        int len;
        if (get_int(arg, &len)) return -EFAULT;
        const char* text = host->hostt->info ? host->hostt->info(host) : host->hostt->name;
        unsigned n = (unsigned)strlen(text);
        if (n + 1 < (unsigned)len) len = (int)n + 1;
        if (len > 0 && copy_to_user(arg, text, (unsigned)len)) return -EFAULT;
        return 1;
    }
    case SCSICMD_GET_BUS_NUMBER: return put_int(arg, (int)host->host_no);
    case SCSICMD_GET_DMA_DEVICE_NAME: {
        if (!host->dma_dev) return -ENXIO;
        const char* name = dev_name(host->dma_dev);
        unsigned n = min<unsigned>((unsigned)strlen(name), 20);
        return copy_to_user(arg, name, n) ? -EFAULT : 0;
    }
    case CDCMD_SEND_PACKET: return scsi_cdrom_send_packet(sdev, open_for_write, arg);
    default: break;
    }
    if (host->hostt->ioctl) return host->hostt->ioctl(sdev, cmd, arg);
    return -EINVAL;
}
