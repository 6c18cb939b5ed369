// Raw card commands from user space: the one-command and chain ioctls of
// a whole MMC disk, each chain one driver-private request of the disk's
// queue executed with the card claimed.
#include <orvex/capability.h>
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

#include "block.h"
#include "core.h"

#define MMC_IOC_CMD 0xc048b300u
#define MMC_IOC_MULTI_CMD 0xc008b301u
#define MMC_IOC_MAX_BYTES (512u * 1024)
#define MMC_IOC_MAX_CMDS 255

struct mmc_ioc_user_record {
    u32 write_flag_bits;
    u32 is_app_cmd;
    u32 opcode;
    u32 arg;
    u32 response[4];
    u32 flags;
    u32 blksz;
    u32 blocks;
    u32 post_sleep_min_us;
    u32 post_sleep_max_us;
    u32 data_time_limit_ns;
    u32 cmd_time_limit_ms;
    u32 reserved;
    u64 data_pointer;
};
static_assert(sizeof(mmc_ioc_user_record) == 72);

#define MMC_BLK_IOC_DROP 0x1u
#define MMC_BLK_IOC_SBC 0x2u

struct mmc_blk_ioc {
    mmc_ioc_user_record ic;
    u8* buf;
    u64 buffer_bytes;
    u32 flags;
    mmcblk_rpmb_record* rpmb;
};

static void mmc_blk_ioc_free(mmc_blk_ioc* idata) {
    if (!idata) return;
    kfree(idata->buf);
    kfree(idata);
}

static mmc_blk_ioc* mmc_blk_ioc_copy_in(user_ptr<mmc_ioc_user_record> user) {
    auto* idata = (mmc_blk_ioc*)kzalloc(sizeof(mmc_blk_ioc), GFP_KERNEL);
    if (!idata) return (mmc_blk_ioc*)ERR_PTR(-ENOMEM);
    if (copy_from_user(&idata->ic, user, sizeof(idata->ic))) {
        kfree(idata);
        return (mmc_blk_ioc*)ERR_PTR(-EFAULT);
    }
    idata->buffer_bytes = (u64)idata->ic.blksz * idata->ic.blocks;
    if (idata->buffer_bytes > MMC_IOC_MAX_BYTES) {
        kfree(idata);
        return (mmc_blk_ioc*)ERR_PTR(-EOVERFLOW);
    }
    if (!idata->buffer_bytes) return idata;
    idata->buf = (u8*)kmalloc(idata->buffer_bytes, GFP_KERNEL);
    if (!idata->buf) {
        kfree(idata);
        return (mmc_blk_ioc*)ERR_PTR(-ENOMEM);
    }
    if (copy_from_user(idata->buf, user_ptr_from_addr<const void>((unsigned long)idata->ic.data_pointer), idata->buffer_bytes)) {
        mmc_blk_ioc_free(idata);
        return (mmc_blk_ioc*)ERR_PTR(-EFAULT);
    }
    return idata;
}

static int mmc_blk_ioc_copy_out(user_ptr<mmc_ioc_user_record> user, mmc_blk_ioc* idata) {
    if (copy_to_user(user_ptr_member(user, response), idata->ic.response, sizeof(idata->ic.response))) return -EFAULT;
    if (!idata->ic.write_flag_bits && idata->buffer_bytes &&
        copy_to_user(user_ptr_from_addr<void>((unsigned long)idata->ic.data_pointer), idata->buf, idata->buffer_bytes))
        return -EFAULT;
    return 0;
}

// One record of a chain, run by the request issue with the card claimed.
int __mmc_blk_ioctl_cmd(mmc_card_info* card, mmcblk_disk_record* md, mmc_blk_ioc** array, unsigned i) {
    if (!card || !md || !array || !array[i]) return -EINVAL;
    mmc_blk_ioc* idata = array[i];
    if (idata->flags & MMC_BLK_IOC_DROP) return 0;
    mmc_blk_ioc* prev = (idata->flags & MMC_BLK_IOC_SBC) && i > 0 ? array[i - 1] : nullptr;
    mmc_host* host = card->host;
    mmc_req_record mrq{};
    mmc_cmd_record cmd{}, sbc{};
    mmc_data_record data{};
    scatterlist sg;
    cmd.opcode = idata->ic.opcode;
    cmd.arg = idata->ic.arg;
    cmd.flags = idata->ic.flags;
    if (idata->buf) {
        sg_init_one(&sg, idata->buf, (unsigned)idata->buffer_bytes);
        data.sg = &sg;
        data.sg_entries = 1;
        data.blksz = idata->ic.blksz;
        data.blocks = idata->ic.blocks;
        data.flags = idata->ic.write_flag_bits ? MMC_DATA_WRITE : MMC_DATA_READ;
        mmc_data_timeout_compute(&data, card);
        if (idata->ic.data_time_limit_ns) data.time_limit_ns = idata->ic.data_time_limit_ns;
        mrq.data = &data;
    }
    mrq.cmd = &cmd;
    u32 target = idata->rpmb ? (idata->rpmb->part_number | 3) : md->part_kind;
    int err = mmcblk_partition_select(card, target);
    if (err) return err;
    if (idata->ic.is_app_cmd) {
        err = mmc_app_cmd_prefix(host, card);
        if (err) return err;
    }
    if (prev || idata->rpmb) {
        sbc.opcode = 23;
        sbc.arg = prev ? prev->ic.arg : (idata->ic.blocks | (idata->ic.write_flag_bits & 0x80000000u));
        sbc.flags = 0x15;
        mrq.sbc = &sbc;
    }
    unsigned busy_ms = idata->ic.cmd_time_limit_ms ? idata->ic.cmd_time_limit_ms : 10000;
    if (cmd.opcode == 6 && ((cmd.arg >> 16) & 0xff) == EXT_CSD_SANITIZE_START) return mmc_cmd_sanitize(card, busy_ms);
    bool r1b = (cmd.flags & 0x1d) == 0x1d;
    if (r1b) mmc_busy_cmd_prepare(host, &cmd, busy_ms);
    mmc_req_run_sync(host, &mrq);
    memcpy(idata->ic.response, cmd.resp, sizeof(cmd.resp));
    if (prev) {
        memcpy(prev->ic.response, sbc.resp, sizeof(sbc.resp));
        if (sbc.error) {
            dev_err(host->parent, "%s: sbc error %d\n", "__mmc_blk_ioctl_cmd", sbc.error);
            return sbc.error;
        }
    }
    if (cmd.error) {
        dev_err(host->parent, "%s: cmd error %d\n", "__mmc_blk_ioctl_cmd", cmd.error);
        return cmd.error;
    }
    if (data.error) {
        dev_err(host->parent, "%s: data error %d\n", "__mmc_blk_ioctl_cmd", data.error);
        return data.error;
    }
    if (cmd.opcode == 6 && ((cmd.arg >> 16) & 0xff) == EXT_CSD_PART_CONFIG) {
        card->ext.part_config_value = (u8)(cmd.arg >> 8);
        if (auto* main_md = (mmcblk_disk_record*)dev_get_drvdata(&card->dev))
            main_md->part_active = (int)((cmd.arg >> 8) & 7);
    } else if (cmd.opcode == 6 && ((cmd.arg >> 16) & 0xff) == EXT_CSD_CACHE_CTRL) {
        card->ext.cache_control = (cmd.arg >> 8) & 1;
    }
    if (idata->ic.post_sleep_min_us)
        usleep_range_state(idata->ic.post_sleep_min_us, idata->ic.post_sleep_max_us, TASK_UNINTERRUPTIBLE);
    if (!mmc_host_is_spi(host) && (idata->rpmb || idata->ic.write_flag_bits || r1b)) {
        mmcblk_busy_poll d{card, 0, 5};
        err = __mmc_poll_for_busy(host, 0, busy_ms, mmcblk_busy_status_cb, &d);
        idata->ic.response[0] = d.status;
        return err;
    }
    return 0;
}

// The driver-private request of a chain (driver operations 0 and 3).
int mmcblk_driver_op(mmcblk_queue_record* mq, blk_request* rq) {
    mmcblk_req_record* r = req_to_mmcblk(rq);
    mmc_card_info* card = mq->card;
    int ret = 0;
    switch (r->driver_op_code) {
    case MMCBLK_OP_IOCTL:
    case MMCBLK_OP_IOCTL_RPMB: {
        auto** array = (mmc_blk_ioc**)r->driver_op_data;
        for (unsigned i = 1; i < r->command_count; ++i) {
            if (array[i - 1]->ic.opcode == 23 && (array[i]->ic.opcode == 18 || array[i]->ic.opcode == 25)) {
                array[i - 1]->flags |= MMC_BLK_IOC_DROP;
                array[i]->flags |= MMC_BLK_IOC_SBC;
            }
        }
        for (unsigned i = 0; i < r->command_count && !ret; ++i) ret = __mmc_blk_ioctl_cmd(card, mq->blkdata, array, i);
        break;
    }
    case MMCBLK_OP_BOOT_WP:
        ret = mmc_cmd_switch(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_BOOT_WP, (u8)(card->ext.boot_wp_state | 0x1),
                             card->ext.part_switch_time);
        if (ret)
            pr_err("%s: Locking boot partition ro until next power on failed: %d\n", mq->blkdata->disk->disk_name,
                   ret);
        else
            card->ext.boot_wp_state |= 0x1;
        break;
    case MMCBLK_OP_GET_CARD_STATUS: {
        u32 status = 0;
        ret = mmc_cmd_status(card, &status);
        if (!ret) ret = (int)status;
        break;
    }
    default:
        pr_err("%s: unknown driver specific operation\n", mq->blkdata->disk->disk_name);
        ret = -EINVAL;
        break;
    }
    r->driver_op_result = ret;
    return ret;
}

static int mmcblk_ioctl_run(mmcblk_disk_record* md, mmc_blk_ioc** array, unsigned n, mmcblk_rpmb_record* rpmb) {
    mmc_card_info* card = md->queue.card;
    if (!card) return -ENODEV;
    blk_request* rq = blk_mq_new_request(md->queue.queue, array[0]->ic.write_flag_bits ? REQ_OP_DRV_OUT : REQ_OP_DRV_IN, 0);
    if (IS_ERR(rq)) return (int)PTR_ERR(rq);
    mmcblk_req_record* r = req_to_mmcblk(rq);
    r->driver_op_code = rpmb ? MMCBLK_OP_IOCTL_RPMB : MMCBLK_OP_IOCTL;
    r->driver_op_result = -EIO;
    r->driver_op_data = array;
    r->command_count = (u8)n;
    blk_execute_rq(rq, false);
    int ret = r->driver_op_result;
    blk_mq_free_request(rq);
    return ret;
}

static int mmcblk_ioctl_single(mmcblk_disk_record* md, user_ptr<void> user, mmcblk_rpmb_record* rpmb) {
    mmc_blk_ioc* idata = mmc_blk_ioc_copy_in(user_ptr_cast<mmc_ioc_user_record>(user));
    if (IS_ERR(idata)) return (int)PTR_ERR(idata);
    idata->rpmb = rpmb;
    mmc_blk_ioc* array[1] = {idata};
    int ret = mmcblk_ioctl_run(md, array, 1, rpmb);
    int out = mmc_blk_ioc_copy_out(user_ptr_cast<mmc_ioc_user_record>(user), idata);
    mmc_blk_ioc_free(idata);
    return ret ? ret : out;
}

static int mmcblk_ioctl_multi(mmcblk_disk_record* md, user_ptr<void> user, mmcblk_rpmb_record* rpmb) {
    u64 count;
    if (copy_from_user(&count, user, sizeof(count))) return -EFAULT;
    if (!count) return 0;
    if (count > MMC_IOC_MAX_CMDS) return -EINVAL;
    auto** array = (mmc_blk_ioc**)kzalloc(sizeof(mmc_blk_ioc*) * count, GFP_KERNEL);
    if (!array) return -ENOMEM;
    user_ptr<mmc_ioc_user_record> recs = user_ptr_cast<mmc_ioc_user_record>(user + sizeof(u64));
    int ret = 0;
    unsigned n = 0;
    for (; n < count; ++n) {
        array[n] = mmc_blk_ioc_copy_in(recs + n);
        if (IS_ERR(array[n])) {
            ret = (int)PTR_ERR(array[n]);
            array[n] = nullptr;
            break;
        }
        array[n]->rpmb = rpmb;
    }
    if (!ret) {
        ret = mmcblk_ioctl_run(md, array, n, rpmb);
        for (unsigned i = 0; i < n; ++i) {
            int out = mmc_blk_ioc_copy_out(recs + i, array[i]);
            if (out) {
                if (!ret) ret = out;
                break;
            }
        }
    }
    for (unsigned i = 0; i < n; ++i) mmc_blk_ioc_free(array[i]);
    kfree(array);
    return ret;
}

int mmcblk_ioctl(bdev* bd, unsigned, unsigned cmd, user_ptr<void> arg) {
    if (cmd != MMC_IOC_CMD && cmd != MMC_IOC_MULTI_CMD) return -EINVAL;
    if (!capable(CAP_SYS_RAWIO) || bdev_is_partition(bd)) return -EPERM;
    mmcblk_disk_record* md = mmcblk_record_ref(bd->bd_disk);
    if (!md) return -EINVAL;
    int ret = cmd == MMC_IOC_CMD ? mmcblk_ioctl_single(md, arg, nullptr)
                                 : mmcblk_ioctl_multi(md, arg, nullptr);
    mmcblk_record_unref(md);
    return ret;
}

// An RPMB device's commands run on its user-area disk's queue, switched to
// the RPMB area; the device file's permissions decide who may send them.
long mmcblk_rpmb_ioctl(file* f, unsigned cmd, user_ptr<void> arg) {
    auto* rpmb = (mmcblk_rpmb_record*)f->private_data;
    if (cmd != MMC_IOC_CMD && cmd != MMC_IOC_MULTI_CMD) return -EINVAL;
    return cmd == MMC_IOC_CMD ? mmcblk_ioctl_single(rpmb->md, arg, rpmb)
                              : mmcblk_ioctl_multi(rpmb->md, arg, rpmb);
}
