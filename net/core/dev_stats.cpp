// Device statistics helpers for drivers, hardware offload statistics and
// the device message functions that prefix a message with the device.
#include <orvex/errno.h>
#include <orvex/netdevice.h>
#include <orvex/printk.h>
#include <orvex/rtnetlink.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

#include "dev_internal.h"

namespace {

struct report_delta {
    netdev_notifier_info info;
    int type;
    rtnl_hw_stats64 delta;
    bool used;
};

}  // namespace

extern "C" {

void dev_stats_legacy_to_64(rtnl_link_stats64* st, const net_device_stats* legacy) {
    const unsigned long* src = (const unsigned long*)legacy;
    u64* dst = (u64*)st;
    for (size_t i = 0; i < sizeof(*legacy) / sizeof(long); i++) dst[i] = src[i];
    st->rx_nohandler = st->rx_otherhost_dropped = 0;
}

void dev_fetch_sw_netstats(rtnl_link_stats64* st, const pcpu_sw_netstats* p) {
    u32 seq;
    u64 rxp, rxb, txp, txb;
    do {
        seq = READ_ONCE(p->seq);
        barrier();
        rxp = p->rx_packets;
        rxb = p->rx_bytes;
        txp = p->tx_packets;
        txb = p->tx_bytes;
        barrier();
    } while ((seq & 1) || seq != READ_ONCE(p->seq));
    st->rx_packets += rxp;
    st->rx_bytes += rxb;
    st->tx_packets += txp;
    st->tx_bytes += txb;
}

void dev_get_tstats64(net_device* dev, rtnl_link_stats64* st) {
    dev_stats_legacy_to_64(st, &dev->stats);
    if (dev->tstats) dev_fetch_sw_netstats(st, dev->tstats);
}

void netdev_core_stats_inc(net_device* dev, unsigned int offset) {
    switch (offset) {
    case 0: dev_core_stats_rx_dropped_inc(dev); break;
    case 4: dev_core_stats_tx_dropped_inc(dev); break;
    case 8: dev_core_stats_rx_nohandler_inc(dev); break;
    case 12:
        dev_core_stats_rx_dropped_inc(dev);
        if (dev->core_stats) {
            dev->core_stats->rx_dropped--;
            dev->core_stats->rx_otherhost_dropped++;
        }
        break;
    }
}

bool dev_offload_stats_enabled(const net_device* dev, int type) {
    ASSERT_RTNL();
    return type == 1 && dev->offload_xstats_l3;
}

int dev_offload_stats_enable(net_device* dev, int type, netlink_ext_ack* extack) {
    ASSERT_RTNL();
    if (type != 1) return -EINVAL;
    if (dev->offload_xstats_l3) return -EALREADY;
    dev->offload_xstats_l3 = (rtnl_hw_stats64*)kzalloc(sizeof(rtnl_hw_stats64), GFP_KERNEL);
    if (!dev->offload_xstats_l3) return -ENOMEM;
    struct {
        netdev_notifier_info info;
        int type;
    } rec = {{dev, extack}, type};
    int ret = raw_notifier_invoke_robust(&dev_net(dev)->netdev_chain, NETDEV_OFFLOAD_XSTATS_ENABLE,
                                         NETDEV_OFFLOAD_XSTATS_DISABLE, &rec);
    ret = notifier_to_errno(ret);
    if (ret) {
        kfree(dev->offload_xstats_l3);
        dev->offload_xstats_l3 = nullptr;
    }
    return ret;
}

int dev_offload_stats_disable(net_device* dev, int type) {
    ASSERT_RTNL();
    if (type != 1) return -EINVAL;
    if (!dev->offload_xstats_l3) return -EALREADY;
    struct {
        netdev_notifier_info info;
        int type;
    } rec = {{dev, nullptr}, type};
    raw_notifier_invoke(&dev_net(dev)->netdev_chain, NETDEV_OFFLOAD_XSTATS_DISABLE, &rec);
    kfree(dev->offload_xstats_l3);
    dev->offload_xstats_l3 = nullptr;
    return 0;
}

void dev_offload_stats_add(rtnl_hw_stats64* into, const rtnl_hw_stats64* from) {
    u64* a = (u64*)into;
    const u64* b = (const u64*)from;
    for (size_t i = 0; i < sizeof(*into) / 8; i++) a[i] += b[i];
}

int dev_offload_stats_get(net_device* dev, int type, rtnl_hw_stats64* out, bool* used, netlink_ext_ack* extack) {
    ASSERT_RTNL();
    report_delta rec = {{dev, extack}, type, {}, false};
    int ret;
    if (!out) {
        ret = notifier_to_errno(dev_notify_info(NETDEV_OFFLOAD_XSTATS_REPORT_USED, &rec.info));
        *used = rec.used;
        return ret;
    }
    ret = notifier_to_errno(dev_notify_info(NETDEV_OFFLOAD_XSTATS_REPORT_DELTA, &rec.info));
    if (dev->offload_xstats_l3) {
        dev_offload_stats_add(dev->offload_xstats_l3, &rec.delta);
        *out = *dev->offload_xstats_l3;
    }
    *used = rec.used;
    return ret;
}

void dev_offload_stats_push_delta(net_device* dev, int, const rtnl_hw_stats64* delta) {
    if (dev->offload_xstats_l3) dev_offload_stats_add(dev->offload_xstats_l3, delta);
}

// What a driver does with the report records of the notifications.
void dev_offload_stats_report_used(void* info) { ((report_delta*)info)->used = true; }
void dev_offload_stats_report_delta(void* info, const rtnl_hw_stats64* delta) {
    report_delta* r = (report_delta*)info;
    dev_offload_stats_add(&r->delta, delta);
    r->used = true;
}

// ---- messages ----

void netdev_vprintk(const char* level, const net_device* dev, const char* fmt, va_list args) {
    char text[256];
    vsnprintf(text, sizeof(text), fmt, args);
    if (!dev) {
        printk("%s(NULL net_device): %s", level, text);
    } else if (dev->dev.parent) {
        const device* p = dev->dev.parent;
        printk("%s%s %s %s%s: %s", level, p->driver ? p->driver->name : "", dev_name(p), netdev_display_name(dev),
               netdev_reg_state_suffix(dev), text);
    } else {
        printk("%s%s%s: %s", level, netdev_display_name(dev), netdev_reg_state_suffix(dev), text);
    }
}

void netdev_printk(const char* level, const net_device* dev, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    netdev_vprintk(level, dev, fmt, args);
    va_end(args);
}

#define NETDEV_LEVEL(name, lvl)                                       \
    void name(const net_device* dev, const char* fmt, ...) {          \
        va_list args;                                                 \
        va_start(args, fmt);                                          \
        netdev_vprintk(lvl, dev, fmt, args);                          \
        va_end(args);                                                 \
    }
NETDEV_LEVEL(netdev_critical, KERN_CRIT)
NETDEV_LEVEL(netdev_err, KERN_ERR)
NETDEV_LEVEL(netdev_warn, KERN_WARNING)
NETDEV_LEVEL(netdev_notice, KERN_NOTICE)
NETDEV_LEVEL(netdev_info, KERN_INFO)

void netdev_rx_csum_fault(net_device* dev, skbuff* skb) {
    static bool done;
    if (done) return;
    done = true;
    netdev_err(dev, "hw csum failure\n");
    skb_dump_state(KERN_ERR, skb, true);
    dump_stack();
}

}  // extern "C"
