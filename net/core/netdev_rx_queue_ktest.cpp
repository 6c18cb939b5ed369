// Receive-queue restart on a test device whose queue operations record
// what they are asked (queue memory is a number: which configuration's
// buffer length it was made for): refusals without operations, a down
// device, a good restart, a failing start that leaves the old queue
// running, the configuration with a queue's own buffer length, memory
// providers closed with a restart, and leases between a virtual and a
// physical device.
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/netdev_queues.h>
#include <orvex/netdevice.h>
#include <orvex/rtnetlink.h>
#include <orvex/string.h>

#include "ktest_netdev.h"

namespace {

struct qmem {
    u32 buf_len;
};

struct record {
    int allocs, frees, stops, starts;
    int fail_starts;  // starts to refuse
    u32 running;      // buffer length of the running queue memory
} rec;

int q_alloc(net_device*, netdev_queue_config* cfg, void* mem, int) {
    rec.allocs++;
    ((qmem*)mem)->buf_len = cfg->rx_buf_len;
    return 0;
}
void q_free(net_device*, void*) { rec.frees++; }
int q_stop(net_device*, void* mem, int) {
    rec.stops++;
    ((qmem*)mem)->buf_len = rec.running;
    rec.running = 0;
    return 0;
}
int q_start(net_device*, netdev_queue_config*, void* mem, int) {
    rec.starts++;
    if (rec.fail_starts > 0) {
        rec.fail_starts--;
        return -EIO;
    }
    rec.running = ((qmem*)mem)->buf_len;
    return 0;
}
void q_default(net_device*, netdev_queue_config* cfg) { cfg->rx_buf_len = 2048; }
int q_validate(net_device*, netdev_queue_config* cfg, netlink_ext_ack*) { return cfg->rx_buf_len > 8192 ? -ERANGE : 0; }

const netdev_queue_mgmt_ops full_ops = [] {
    netdev_queue_mgmt_ops o{};
    o.ndo_queue_mem_size = sizeof(qmem);
    o.ndo_queue_mem_alloc = q_alloc;
    o.ndo_queue_mem_free = q_free;
    o.ndo_queue_start = q_start;
    o.ndo_queue_stop = q_stop;
    o.ndo_default_qcfg = q_default;
    o.ndo_validate_qcfg = q_validate;
    return o;
}();
const netdev_queue_mgmt_ops no_stop_ops = [] {
    netdev_queue_mgmt_ops o = full_ops;
    o.ndo_queue_stop = nullptr;
    return o;
}();

net_device* make_dev(const netdev_queue_mgmt_ops* qops, bool up) {
    net_device* d = ktest_netdev::make(&ktest_netdev::drop_ops, up, 2);
    // The queue operations are the test's subject; the device layer's
    // instance-lock paths stay out of the picture.
    if (d) d->queue_mgmt_ops = qops;
    return d;
}

void drop_dev(net_device* d) {
    d->queue_mgmt_ops = nullptr;
    unregister_netdev(d);
}

int restart(net_device* dev, u32 old_len, u32 new_len) {
    netdev_queue_config o{old_len}, n{new_len};
    return rx_queue_rebuild(dev, 0, &o, &n);
}

}  // namespace

KTEST(rx_queue, restart_with_new_memory) {
    net_device* up = make_dev(&full_ops, true);
    net_device* down = make_dev(&full_ops, false);
    net_device* partial = make_dev(&no_stop_ops, true);
    KT_ASSERT(up && down && partial);
    // Missing operations: nothing is allocated.
    rec = {};
    KT_CHECK_EQ(restart(partial, 1024, 4096), -EOPNOTSUPP);
    KT_CHECK_EQ(rec.allocs, 0);
    // A down device: the new memory is made and freed, the queue untouched.
    rec = {};
    rec.running = 1024;
    KT_CHECK_EQ(restart(down, 1024, 4096), 0);
    KT_CHECK_EQ(rec.allocs, 1);
    KT_CHECK_EQ(rec.frees, 1);
    KT_CHECK_EQ(rec.stops + rec.starts, 0);
    KT_CHECK_EQ(rec.running, 1024u);
    // A running device: stopped, started on the new memory, the old freed.
    rec = {};
    rec.running = 1024;
    KT_CHECK_EQ(restart(up, 1024, 4096), 0);
    KT_CHECK_EQ(rec.stops, 1);
    KT_CHECK_EQ(rec.starts, 1);
    KT_CHECK_EQ(rec.frees, 1);
    KT_CHECK_EQ(rec.running, 4096u);
    // A failing start: the old queue runs again and the error comes back.
    rec = {};
    rec.running = 1024;
    rec.fail_starts = 1;
    KT_CHECK_EQ(restart(up, 1024, 4096), -EIO);
    KT_CHECK_EQ(rec.starts, 2);
    KT_CHECK_EQ(rec.running, 1024u);
    KT_CHECK_EQ(rec.frees, 1);  // the new memory only
    // Both starts failing: reported, both memories freed.
    rec = {};
    rec.running = 1024;
    rec.fail_starts = 2;
    KT_CHECK(ktest_logs_record("Failed to restart old queue in error path. RX queue 0 may be unhealthy.",
                        [&] { KT_CHECK_EQ(restart(up, 1024, 4096), -EIO); }));
    KT_CHECK_EQ(rec.frees, 2);
    drop_dev(partial);
    drop_dev(down);
    drop_dev(up);
}

KTEST(rx_queue, configuration_and_providers) {
    net_device* dev = make_dev(&full_ops, true);
    KT_ASSERT(dev);
    netdev_queue_config cfg{};
    KT_CHECK_EQ(rx_queue_config_compute(dev, 0, &cfg, nullptr), 0);
    KT_CHECK_EQ(cfg.rx_buf_len, 2048u);
    dev->_rx[1].rx_buf_len = 4096;
    KT_CHECK_EQ(rx_queue_config_compute(dev, 1, &cfg, nullptr), 0);
    KT_CHECK_EQ(cfg.rx_buf_len, 4096u);
    dev->_rx[1].rx_buf_len = 16384;
    KT_CHECK_EQ(rx_queue_config_compute(dev, 1, &cfg, nullptr), -ERANGE);
    dev->_rx[1].rx_buf_len = 0;
    // Closing a provider clears it and restarts the queue on the default configuration.
    pp_memory_provider_params p{}, other{};
    dev->_rx[0].mp_params = &p;
    rec = {};
    rec.running = 512;
    netdev_lock(dev);
    rx_queue_provider_close(dev, 0, &p);
    netdev_unlock(dev);
    KT_CHECK(!dev->_rx[0].mp_params);
    KT_CHECK_EQ(rec.running, 2048u);
    // Another provider's close is reported and changes nothing.
    dev->_rx[0].mp_params = &p;
    KT_CHECK(ktest_logs("does not match", [&] { rx_queue_provider_close(dev, 0, &other); }));
    KT_CHECK(dev->_rx[0].mp_params == &p);
    dev->_rx[0].mp_params = nullptr;
    drop_dev(dev);
}

KTEST(rx_queue, leases_between_devices) {
    net_device* virt = make_dev(&full_ops, false);
    net_device* phys = make_dev(&full_ops, true);
    KT_ASSERT(virt && phys);
    static device parent;
    static u64 mask = ~0ull;
    parent.dma_mask = &mask;
    phys->dev.parent = &parent;
    rx_queue_lease(&virt->_rx[0], &phys->_rx[1]);
    KT_CHECK(rx_queue_is_leased(virt, 0));
    netlink_ext_ack ext{};
    KT_CHECK(rxq_in_use(phys, 1, 0, &ext));
    KT_CHECK_STREQ(ext._msg, "Device queue in use due to queue leasing");
    KT_CHECK(!rxq_in_use(phys, 1, 1, nullptr));  // transmit queues never
    unsigned idx = 0;
    KT_CHECK(rx_queue_lease_resolve(virt, &idx) == phys);
    KT_CHECK_EQ(idx, 1u);
    // DMA goes through the physical device's parent.
    KT_CHECK(rxq_dma_device_leased(virt, 0, 0) == &parent);
    KT_CHECK(rxq_dma_device_leased(virt, 1, 0) == nullptr);
    // A provider closed on the virtual queue is closed on the physical one.
    pp_memory_provider_params p{};
    phys->_rx[1].mp_params = &p;
    rec = {};
    rec.running = 512;
    rx_queue_provider_close(virt, 0, &p);
    KT_CHECK(!phys->_rx[1].mp_params);
    KT_CHECK_EQ(rec.running, 2048u);
    rx_queue_unlease(&virt->_rx[0]);
    KT_CHECK(!rx_queue_is_leased(virt, 0));
    phys->dev.parent = nullptr;
    drop_dev(phys);
    drop_dev(virt);
}
