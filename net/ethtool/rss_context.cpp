// The device's RSS contexts beyond the main one: the table of their stored
// copies (identifiers from 1) and its teardown at unregistration.
#include <orvex/ethtool.h>
#include <orvex/netdevice.h>
#include <orvex/slab.h>

#include "ioctl_cmds.h"

// Sets up the per-device table and its lock, which must happen before the table is used. A context
// is one zeroed block with its indirection table and key behind the header, so a single kfree
// releases it. The flush holds the lock while it tells the driver, unlinks the entry and frees it,
// in that order.
void ethtool_netdev_state_init(net_device* dev) {
    xa_init_flags(&dev->ethtool.rss_ctx, XA_FLAGS_ALLOC1);
    mutex_init(&dev->ethtool.rss_lock);
}

ethtool_rxfh_context* ethtool_rss_ctx_alloc(u32 indir_size, u32 key_size) {
    // Rounds the header up to a multiple of 8, so 52 bytes would become 56, which keeps the u32
    // table behind it aligned.
    size_t head = (sizeof(ethtool_rxfh_context) + 7) & ~7ul;
    auto* ctx = (ethtool_rxfh_context*)kzalloc(head + indir_size * 4ul + key_size, GFP_KERNEL);
    if (!ctx) return nullptr;
    ctx->indir_size = indir_size;
    ctx->key_size = key_size;
    ctx->indir = (u32*)((u8*)ctx + head);
    ctx->key = (u8*)(ctx->indir + indir_size);
    return ctx;
}

ethtool_rxfh_context* ethtool_rss_ctx_find(net_device* dev, u32 id) {
    // Identifier 0 is the main context, which has no entry here.
    return id ? (ethtool_rxfh_context*)xa_load(&dev->ethtool.rss_ctx, id) : nullptr;
}

int ethtool_rss_ctx_max_queue(net_device* dev) {
    mutex_guard g(&dev->ethtool.rss_lock);
    // Stays -1 when no context has a table entry, which sets that case apart from queue 0.
    int highest = -1;
    u32 id;
    void* entry;
    xa_for_each(&dev->ethtool.rss_ctx, id, entry) {
        auto* ctx = (ethtool_rxfh_context*)entry;
        for (u32 i = 0; i < ctx->indir_size; i++)
            if ((int)ctx->indir[i] > highest) highest = (int)ctx->indir[i];
    }
    return highest;
}

void ethtool_rss_contexts_flush(net_device* dev) {
    const ethtool_ops_table* ops = dev->tool_ops;
    mutex_guard g(&dev->ethtool.rss_lock);
    u32 id;
    void* entry;
    xa_for_each(&dev->ethtool.rss_ctx, id, entry) {
        auto* ctx = (ethtool_rxfh_context*)entry;
        if (ops->remove_rxfh_context) ops->remove_rxfh_context(dev, ctx, id, nullptr);
        xa_erase(&dev->ethtool.rss_ctx, id);
        kfree(ctx);
    }
    xa_destroy(&dev->ethtool.rss_ctx);
}
