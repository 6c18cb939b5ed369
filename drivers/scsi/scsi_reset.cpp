// Resets asked for from user space (SGCMD_RESET): a device, target, bus or
// host reset through the host's handlers, escalating unless told not to.
#include <orvex/capability.h>
#include <orvex/errno.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "scsi_ioctl.h"
#include "scsi_priv.h"

int scsi_reset_by_ioctl(scsi_device* dev, int kind) {
    if (!capable(CAP_SYS_ADMIN) || !capable(CAP_SYS_RAWIO)) return -EACCES;
    scsi_host* host = dev->host;
    // A request of its own, outside the tag set: the reset must not wait
    // for a tag the failed command holds.
    size_t size = sizeof(blk_request) + sizeof(scsi_command) + host->hostt->cmd_size;
    auto* rq = (blk_request*)kzalloc(size, GFP_KERNEL);
    if (!rq) return -EIO;
    rq->q = dev->request_queue;
    rq->tag = -1;
    scsi_command* cmd = blk_mq_rq_to_scmd(rq);
    scsi_init_command(dev, cmd);
    cmd->submitter = SUBMITTED_BY_SCSI_RESET_IOCTL;
    cmd->flags |= SCMD_LAST;
    cmd->sdb = {};
    cmd->cmd_len = 0;
    cmd->sc_data_direction = DMA_BIDIRECTIONAL;
    {
        spinlock_irqsave_guard g(host->host_lock);
        host->tmf_in_progress = 1;
    }
    int (*const chain[4])(scsi_command*) = {scsi_eh_reset_device, scsi_eh_reset_target, scsi_eh_reset_bus,
                                             scsi_eh_reset_host};
    int first;
    switch (kind & 0xff) {
    case SG_SCSI_RESET_NOTHING: first = 4; break;
    case SG_SCSI_RESET_DEVICE: first = 0; break;
    case SG_SCSI_RESET_TARGET: first = 1; break;
    case SG_SCSI_RESET_BUS: first = 2; break;
    case SG_SCSI_RESET_HOST: first = 3; break;
    default: first = -1; break;
    }
    int rtn = FAILED;
    if ((kind & ~0x1ff) || first < 0) {
        rtn = FAILED;
    } else if (first == 4) {
        rtn = SUCCESS;
    } else {
        int last = (kind & SG_SCSI_RESET_NO_ESCALATE) ? first : 3;
        for (int level = first; level <= last && rtn != SUCCESS; ++level) rtn = chain[level](cmd);
    }
    {
        spinlock_irqsave_guard g(host->host_lock);
        host->tmf_in_progress = 0;
    }
    wake_up_all(&host->host_wait);
    scsi_host_run_queues(host);
    kfree(rq);
    return rtn == SUCCESS ? 0 : -EIO;
}
