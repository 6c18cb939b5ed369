// Receive-queue management: the driver operations that rebuild one queue
// with new memory while the device runs, the per-queue configuration,
// memory providers and queue leases.
#pragma once

#include <orvex/netdevice.h>

struct netlink_ext_ack;

struct netdev_queue_config {
    u32 rx_buf_len;  // 0: the driver's default
};

struct netdev_queue_mgmt_ops {
    size_t ndo_queue_mem_size;
    int (*ndo_queue_mem_alloc)(net_device* dev, netdev_queue_config* cfg, void* mem, int index);
    void (*ndo_queue_mem_free)(net_device* dev, void* mem);
    int (*ndo_queue_start)(net_device* dev, netdev_queue_config* cfg, void* mem, int index);
    int (*ndo_queue_stop)(net_device* dev, void* mem, int index);
    void (*ndo_default_qcfg)(net_device* dev, netdev_queue_config* cfg);
    int (*ndo_validate_qcfg)(net_device* dev, netdev_queue_config* cfg, netlink_ext_ack* extack);
    device* (*ndo_queue_get_dma_dev)(net_device* dev, int index);
    int (*ndo_queue_create)(net_device* dev);
};

// A memory provider bound to a receive queue.
struct memory_provider_ops {
    void (*uninstall)(void* mp_priv, netdev_rx_queue* rxq);
};
struct pp_memory_provider_params {
    const memory_provider_ops* mp_ops;
    void* mp_priv;
};

static inline const netdev_queue_mgmt_ops* dev_queue_ops(const net_device* dev) {
    return (const netdev_queue_mgmt_ops*)dev->queue_mgmt_ops;
}

extern "C" {
int rx_queue_config_compute(net_device* dev, int index, netdev_queue_config* cfg, netlink_ext_ack* extack);
int rx_queue_rebuild(net_device* dev, int index, netdev_queue_config* old_cfg, netdev_queue_config* new_cfg);
void rx_queue_provider_close(net_device* dev, unsigned index, const pp_memory_provider_params* old_p);
void rxq_mp_uninstall(netdev_rx_queue* rxq, const pp_memory_provider_params* p);
device* rxq_dma_device(const net_device* dev, unsigned int index);
device* rxq_dma_device_leased(net_device* dev, unsigned int index, int type);
bool rxq_in_use(const net_device* dev, unsigned int index, int type, netlink_ext_ack* extack);
// Links a virtual device's queue to a physical one (holding the physical device).
void rx_queue_lease(netdev_rx_queue* virt, netdev_rx_queue* phys);
void rx_queue_unlease(netdev_rx_queue* virt);
bool rx_queue_is_leased(const net_device* dev, unsigned index);
// The physical device and index behind a queue (itself when not leased).
net_device* rx_queue_lease_resolve(net_device* dev, unsigned* index);
}
