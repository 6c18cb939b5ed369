// SCSI ioctls of logical units and the SCSI pass-through of SG_IO.
#include <orvex/capability.h>
#include <orvex/errno.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

#include "scsi_ioctl.h"
#include "scsi_priv.h"

int scsi_ioctl_block_when_processing_errors(scsi_device* sdev, unsigned cmd, bool ndelay) {
    if (cmd == SGCMD_RESET) return 0;  // the reset itself may be what recovers it
    if (ndelay) {
        if (scsi_host_recovering(sdev->host)) return -EAGAIN;
    } else if (!scsi_block_when_processing_errors(sdev)) {
        return -ENODEV;
    }
    return 0;
}

int scsi_ioctl(scsi_device* sdev, bool open_for_write, unsigned cmd, void* arg) {
    (void)open_for_write;
    switch (cmd) {
    case SG_GET_VERSION_NUM: {
        int v = 30527;
        return copy_to_user(arg, &v, sizeof v) ? -EFAULT : 0;
    }
    default: break;
    }
    if (sdev->host->hostt->ioctl) return sdev->host->hostt->ioctl(sdev, cmd, arg);
    return -EINVAL;
}
