// Receive-queue checks asked before a queue is created for a lease, lent
// or bound: virtual and physical devices, queue management, memory
// providers.
#include <orvex/netdevice.h>
#include <orvex/netlink.h>

extern "C" {

// A device may create leased queues only when it is virtual and can create
// queues; no device of this system has queue-creation operations.
bool rxq_create_allowed(const net_device* dev, netlink_ext_ack* extack) {
    if (dev->dev.parent) {
        NL_SET_ERR_MSG(extack, "Device is not a virtual device");
        return false;
    }
    if (!dev->queue_mgmt_ops) {
        NL_SET_ERR_MSG(extack, "Device does not support queue creation");
        return false;
    }
    if (!dev->num_rx_queues || !dev->real_num_tx_queues) {
        NL_SET_ERR_MSG(extack, "Device must have at least one real queue");
        return false;
    }
    return true;
}

bool rxq_lend_allowed(const net_device* dev, netlink_ext_ack* extack) {
    if (!dev->dev.parent) {
        NL_SET_ERR_MSG(extack, "Lease device is a virtual device");
        return false;
    }
    if (!netif_device_present(dev)) {
        NL_SET_ERR_MSG(extack, "Lease device has been removed from the system");
        return false;
    }
    if (!dev->queue_mgmt_ops) {
        NL_SET_ERR_MSG(extack, "Lease device does not support queue management operations");
        return false;
    }
    return true;
}

// Queues are never leased here; a receive queue with a memory provider is
// in use.
bool rxq_in_use(const net_device* dev, unsigned int index, int type, netlink_ext_ack* extack) {
    if (type == 1 || index >= dev->num_rx_queues) return false;
    if (dev->_rx[index].mp_params) {
        NL_SET_ERR_MSG(extack, "Device queue in use by memory provider");
        return true;
    }
    return false;
}

// The device that performs DMA for a queue: the parent device, when it
// has a DMA mask.
device* rxq_dma_device(const net_device* dev, unsigned int) {
    device* d = dev->dev.parent;
    return d && d->dma_mask ? d : nullptr;
}

}  // extern "C"
