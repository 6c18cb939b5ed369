// Receive queues: the checks asked before a queue is created for a lease,
// lent or bound (virtual and physical devices, queue management, memory
// providers), the per-queue configuration, the restart of one queue with
// new memory, memory providers and leases.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/netdev_queues.h>
#include <orvex/netdevice.h>
#include <orvex/netlink.h>
#include <orvex/slab.h>

extern "C" {

// A device may create leased queues only when it is virtual and can create
// queues; no device of this system has queue-creation operations.
bool rxq_create_allowed(const net_device* dev, netlink_ext_ack* extack) {
    // A set parent marks a physical device; the lending check, lease resolution and provider
    // closing below rely on the same test.
    if (dev->dev.parent) {
        NL_SET_ERR_MSG(extack, "Device is not a virtual device");
        return false;
    }
    if (!dev->queue_mgmt_ops || !dev_queue_ops(dev)->ndo_queue_create) {
        NL_SET_ERR_MSG(extack, "Device does not support queue creation");
        return false;
    }
    if (!dev->num_rx_queues || !dev->real_num_tx_queues) {
        NL_SET_ERR_MSG(extack, "Device must have at least one real queue");
        return false;
    }
    return true;
}

// The lender must pass the opposite parent test, still be present and have queue operations. The
// first test that fails supplies the message.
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

// A leased receive queue or one with a memory provider is in use.
bool rxq_in_use(const net_device* dev, unsigned int index, int type, netlink_ext_ack* extack) {
    // A transmit queue (type 1) or an index out of range answers false without a message, which
    // also keeps the _rx accesses below in bounds.
    if (type == 1 || index >= dev->num_rx_queues) return false;
    if (dev->_rx[index].lease) {
        NL_SET_ERR_MSG(extack, "Device queue in use due to queue leasing");
        return true;
    }
    if (dev->_rx[index].mp_params) {
        NL_SET_ERR_MSG(extack, "Device queue in use by memory provider");
        return true;
    }
    return false;
}

// The device that performs DMA for a queue: the driver's answer, else the
// parent device; only one with a DMA mask.
device* rxq_dma_device(const net_device* dev, unsigned int index) {
    const netdev_queue_mgmt_ops* ops = dev_queue_ops(dev);
    device* d = ops && ops->ndo_queue_get_dma_dev ? ops->ndo_queue_get_dma_dev(const_cast<net_device*>(dev), (int)index)
                                                  : dev->dev.parent;
    return d && d->dma_mask ? d : nullptr;
}

// For a leased receive queue (type 0) the question passes to the queue at the other end of the
// lease, whose index is its distance from its device's _rx array. Other queues are answered for
// dev itself.
device* rxq_dma_device_leased(net_device* dev, unsigned int index, int type) {
    if (type != 0 || index >= dev->num_rx_queues || !dev->_rx[index].lease) return rxq_dma_device(dev, index);
    netdev_rx_queue* phys = dev->_rx[index].lease;
    net_device* lessor = phys->dev;
    if (!lessor) return nullptr;
    netdev_lock(lessor);
    unsigned pidx = (unsigned)(phys - lessor->_rx);
    device* d = pidx < lessor->num_rx_queues ? rxq_dma_device(lessor, pidx) : nullptr;
    netdev_unlock(lessor);
    return d;
}

void rxq_mp_uninstall(netdev_rx_queue* rxq, const pp_memory_provider_params* p) {
    if (p && p->mp_ops && p->mp_ops->uninstall) p->mp_ops->uninstall(p->mp_priv, rxq);
}

// The reference taken on the physical device lasts until rx_queue_unlease. Existing leases are not
// checked here, so both queues must be free: overwriting a link would lose the pointer through
// which its reference is put.
void rx_queue_lease(netdev_rx_queue* virt, netdev_rx_queue* phys) {
    dev_ref_get(phys->dev);
    virt->lease = phys;
    phys->lease = virt;
}

// Must be given the virtual end: the reference is put on the device at the far end, and
// rx_queue_lease took it on the physical one. An unleased queue returns early, so a repeated call
// puts nothing twice.
void rx_queue_unlease(netdev_rx_queue* virt) {
    netdev_rx_queue* phys = virt->lease;
    if (!phys) return;
    virt->lease = nullptr;
    phys->lease = nullptr;
    dev_ref_put(phys->dev);
}

bool rx_queue_is_leased(const net_device* dev, unsigned index) {
    return index < dev->num_rx_queues && dev->_rx[index].lease;
}

// A virtual device's queue leads to the physical device's (whose queue
// leads back); a physical device answers for itself.
net_device* rx_queue_lease_resolve(net_device* dev, unsigned* index) {
    if (*index >= dev->num_rx_queues) return dev;
    // With virtual queue 0 leased to physical queue 1, the caller gets the physical device and
    // *index changes from 0 to 1.
    netdev_rx_queue* q = dev->_rx[*index].lease;
    if (!q || dev->dev.parent) return dev;
    *index = (unsigned)(q - q->dev->_rx);
    return q->dev;
}

int rx_queue_config_compute(net_device* dev, int index, netdev_queue_config* cfg, netlink_ext_ack* extack) {
    const netdev_queue_mgmt_ops* ops = dev_queue_ops(dev);
    auto validate = [&]() { return ops && ops->ndo_validate_qcfg ? ops->ndo_validate_qcfg(dev, cfg, extack) : 0; };
    cfg->rx_buf_len = 0;
    if (ops && ops->ndo_default_qcfg) ops->ndo_default_qcfg(dev, cfg);
    int err = validate();
    if (err) return err;
    // Zero means the queue has no length of its own. With a default of 2048 and an own length of
    // 4096, both values are validated and cfg ends at 4096. A refused length stays in cfg, so cfg
    // is usable only when 0 is returned.
    if (dev->_rx[index].rx_buf_len) {
        cfg->rx_buf_len = dev->_rx[index].rx_buf_len;
        err = validate();
    }
    return err;
}

int rx_queue_rebuild(net_device* dev, int index, netdev_queue_config* old_cfg, netdev_queue_config* new_cfg) {
    const netdev_queue_mgmt_ops* ops = dev_queue_ops(dev);
    if (!ops || !ops->ndo_queue_mem_alloc || !ops->ndo_queue_mem_free || !ops->ndo_queue_start ||
        !ops->ndo_queue_stop)
        return -EOPNOTSUPP;
    // Both holders, and then the new queue memory, are obtained before the running queue is
    // stopped, so a failed allocation leaves it running.
    void* new_mem = kzalloc(ops->ndo_queue_mem_size, GFP_KERNEL);
    void* old_mem = kzalloc(ops->ndo_queue_mem_size, GFP_KERNEL);
    int err = -ENOMEM;
    if (!new_mem || !old_mem) goto out;
    err = ops->ndo_queue_mem_alloc(dev, new_cfg, new_mem, index);
    if (err) goto out;
    if (netif_running(dev)) {
        // Stopping hands the running queue's memory over in old_mem, which is what allows the old
        // queue to be started again below.
        err = ops->ndo_queue_stop(dev, old_mem, index);
        if (err) {
            ops->ndo_queue_mem_free(dev, new_mem);
            goto out;
        }
        err = ops->ndo_queue_start(dev, new_cfg, new_mem, index);
        if (err) {
            // If the old queue restarts, old_mem's contents are in use again and only the new
            // memory is freed. If it does not, both are freed. Either way the caller gets the
            // first start's error.
            if (ops->ndo_queue_start(dev, old_cfg, old_mem, index)) {
                WARN(1, "Failed to restart old queue in error path. RX queue %d may be unhealthy.", index);
                ops->ndo_queue_mem_free(dev, old_mem);
            }
            ops->ndo_queue_mem_free(dev, new_mem);
            goto out;
        }
        ops->ndo_queue_mem_free(dev, old_mem);
    } else {
        // On a device that is down the allocation serves only as a trial of the new configuration;
        // nothing is started and 0 is returned.
        ops->ndo_queue_mem_free(dev, new_mem);
    }
out:
    // This frees just the holders. What they describe was either given to ndo_queue_mem_free or
    // belongs to the running queue.
    kfree(old_mem);
    kfree(new_mem);
    return err;
}

namespace {

void provider_close_on(net_device* dev, unsigned index, const pp_memory_provider_params* old_p) {
    netdev_rx_queue* q = &dev->_rx[index];
    // Past the registered state the provider may already have been cleared; that is not reported
    // as a mismatch.
    if (dev->reg_state > NETREG_REGISTERED && !q->mp_params) return;
    if (q->mp_params != old_p) {
        WARN(1, "memory provider of %s queue %u does not match", dev->name, index);
        return;
    }
    // Cleared before the rebuild, so that the queue's new memory is requested with no provider
    // set.
    q->mp_params = nullptr;
    netdev_queue_config cfg{};
    int err = rx_queue_config_compute(dev, (int)index, &cfg, nullptr);
    if (!err) err = rx_queue_rebuild(dev, (int)index, &cfg, &cfg);
    // -ENETDOWN is tolerated; another failure is only logged, and the provider stays detached.
    WARN_ON(err && err != -ENETDOWN);
}

}  // namespace

// A leased virtual queue holds no provider itself, so the close is carried out on the physical
// queue under that device's lock. For a queue closed directly no lock is taken here. The index
// must be below the device's real receive queue count.
void rx_queue_provider_close(net_device* dev, unsigned index, const pp_memory_provider_params* old_p) {
    if (WARN_ON(index >= dev->real_num_rx_queues)) return;
    netdev_rx_queue* lease = dev->_rx[index].lease;
    if (!lease || dev->dev.parent) {
        provider_close_on(dev, index, old_p);
        return;
    }
    net_device* phys = lease->dev;
    netdev_lock(phys);
    provider_close_on(phys, (unsigned)(lease - phys->_rx), old_p);
    netdev_unlock(phys);
}

}  // extern "C"
