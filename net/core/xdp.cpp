// XDP support for drivers: receive-queue information records, memory
// models with their allocator table, frames and their return, the
// XDP-features word, the invalid-action warning and the redirect decisions
// taken after a program asked to redirect (no redirect maps exist here).
#include <orvex/bpf.h>
#include <orvex/bug.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/idr.h>
#include <orvex/mm_types.h>
#include <orvex/mutex.h>
#include <orvex/netdevice.h>
#include <orvex/page_frag_cache.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/xdp.h>

#include "dev_internal.h"

namespace {

// Receive queues are described, memory models numbered, and redirects requested by programs
// carried out or refused here. A driver first registers its queue record and then attaches a
// memory model, and an allocator given with the model gets an id and a place in a hash table
// guarded by mem_id_lock. On the packet path a redirect target is left in one shared record, which
// xdp_do_redirect or xdp_generic_redirect_apply reads and resets. The memory type copied into a
// frame later decides how its pages are released.
constexpr u32 MEM_ID_MAX = 65533;
constexpr unsigned MEM_HASH_BUCKETS = 64;

DEFINE_MUTEX(mem_id_lock);
ida mem_ids;
bool mem_table_ready;
unsigned mem_next_id = 1;
xdp_mem_allocator* mem_table[MEM_HASH_BUCKETS];

bpf_redirect_info redirect_state;

// Runs under mem_id_lock, which makes the test and the set of the flag one step.
int mem_table_init() {
    if (mem_table_ready) return 0;
    ida_init(&mem_ids);
    mem_table_ready = true;
    return 0;
}

// Ids are handed out cyclically from 1 to 65533.
int mem_id_take() {
    // The search starts at the number after the last id, and only when nothing is free up to the
    // limit does it start over from 1. Id 0 is never handed out, so it can stand for "no
    // allocator".
    int id = ida_alloc_range(&mem_ids, mem_next_id, MEM_ID_MAX, GFP_KERNEL);
    if (id == -ENOSPC) id = ida_alloc_range(&mem_ids, 1, MEM_ID_MAX, GFP_KERNEL);
    if (id < 0) return id;
    // After 65533 the next start is 1, so the lower bound never passes the upper one.
    mem_next_id = (unsigned)id + 1 > MEM_ID_MAX ? 1 : (unsigned)id + 1;
    return id;
}

void mem_model_unregister(xdp_rxq_info* info) {
    // The copy keeps type and id for the lookup after the queue's own record is cleared.
    xdp_mem_info mem = info->mem;
    info->mem = {0, 0};
    if (mem.type != MEM_TYPE_PAGE_POOL || !mem.id) return;
    // No page pools exist: a looked-up allocator needs no further work.
    rcu_read_lock();
    for (xdp_mem_allocator* a = mem_table[mem.id % MEM_HASH_BUCKETS]; a; a = a->hash_next)
        if (a->mem.id == mem.id) break;
    rcu_read_unlock();
}

// The type must be the one the memory was allocated under, since it selects the release call. A
// type without a case, such as MEM_TYPE_PAGE_POOL, only raises the warning. The napi flag makes no
// difference.
void frame_page_release(void* addr, u32 type, bool napi) {
    (void)napi;
    switch (type) {
    case MEM_TYPE_PAGE_SHARED: page_frag_free(addr); break;
    case MEM_TYPE_PAGE_ORDER0: folio_put(page_folio(virt_to_page(addr))); break;
    case MEM_TYPE_XSK_BUFF_POOL: break;
    default: WARN(1, "Incorrect XDP memory type (%d) usage", (int)type); break;
    }
}

void frame_return(xdp_frame* f, bool napi) {
    if (f->flags & XDP_FLAGS_HAS_FRAGS) {
        auto* sh = (skbuff_shinfo*)((u8*)f->data + f->frame_sz - XDP_FRAME_TRAILER);
        for (unsigned i = 0; i < sh->nr_frags; i++)
            frame_page_release(page_address((page*)sh->frags[i].page_ref), f->mem_type, napi);
    }
    // The head goes last because the loop still reads the frame record, which xdp_do_redirect
    // places inside the packet's own buffer.
    frame_page_release(f->data, f->mem_type, napi);
}

}  // namespace

extern "C" {

// There is a single record, so a stored redirect has to be consumed before the next one is stored.
bpf_redirect_info* bpf_redirect_state() { return &redirect_state; }

// A record marked REG_STATE_UNUSED is refused, while one still registered is warned about,
// unregistered and then set up afresh. On success the record holds no memory model yet.
int __xdp_rxq_info_reg(xdp_rxq_info* info, net_device* dev, u32 queue_index, u32 napi_id, u32 frag_size) {
    if (!dev) {
        WARN(1, "Missing net_device from driver");
        return -ENODEV;
    }
    if (info->reg_state == REG_STATE_UNUSED) {
        WARN(1, "Driver promised not to register this");
        return -EINVAL;
    }
    if (info->reg_state == REG_STATE_REGISTERED) {
        WARN(1, "Missing unregister, handled but fix driver");
        xdp_rxq_info_unreg(info);
    }
    // This also wipes info->mem, so the memory model has to be registered after this call, not
    // before.
    memset(info, 0, sizeof(*info));
    info->dev = dev;
    info->queue_index = queue_index;
    info->napi_id = napi_id;
    info->frag_size = frag_size;
    info->reg_state = REG_STATE_REGISTERED;
    return 0;
}

// Afterwards the record can be registered again. An unused one keeps its mark.
void xdp_rxq_info_unreg(xdp_rxq_info* info) {
    if (info->reg_state == REG_STATE_UNUSED) return;
    mem_model_unregister(info);
    info->reg_state = REG_STATE_UNREGISTERED;
    info->dev = nullptr;
}

bool xdp_rxq_info_is_reg(const xdp_rxq_info* info) { return info->reg_state == REG_STATE_REGISTERED; }

// Has three outcomes: an error pointer, nullptr when the type was recorded and no allocator was
// given, or the new table entry. Callers must therefore test with IS_ERR, not for null.
xdp_mem_allocator* xdp_mem_model_register(xdp_mem_info* mem, u32 type, void* allocator) {
    if (type == MEM_TYPE_PAGE_POOL || type > MEM_TYPE_XSK_BUFF_POOL) return (xdp_mem_allocator*)ERR_PTR(-EOPNOTSUPP);
    mem->type = type;
    if (!allocator) return nullptr;
    mutex_guard g(&mem_id_lock);
    int err = mem_table_init();
    if (err) return (xdp_mem_allocator*)ERR_PTR(err);
    auto* a = (xdp_mem_allocator*)kzalloc(sizeof(xdp_mem_allocator), GFP_KERNEL);
    if (!a) return (xdp_mem_allocator*)ERR_PTR(-ENOMEM);
    // The id is taken after the allocation, so a failure here has only the record to free.
    int id = mem_id_take();
    if (id < 0) {
        kfree(a);
        return (xdp_mem_allocator*)ERR_PTR(id);
    }
    mem->id = (u32)id;
    a->mem = *mem;
    a->allocator = allocator;
    // The entry is linked to the old head before the release store publishes it, because the table
    // is walked without mem_id_lock. Id 65 lands in bucket 1, ahead of id 1.
    xdp_mem_allocator** head = &mem_table[(u32)id % MEM_HASH_BUCKETS];
    a->hash_next = *head;
    __atomic_store_n(head, a, __ATOMIC_RELEASE);
    return a;
}

int xdp_rxq_info_reg_mem_model(xdp_rxq_info* info, u32 type, void* allocator) {
    if (info->reg_state != REG_STATE_REGISTERED) {
        WARN(1, "Missing register, driver bug");
        return -EFAULT;
    }
    xdp_mem_allocator* a = xdp_mem_model_register(&info->mem, type, allocator);
    // nullptr is not an error pointer, so a model without an allocator yields 0.
    return IS_ERR(a) ? (int)PTR_ERR(a) : 0;
}

void xdp_return_frame(xdp_frame* frame) { frame_return(frame, false); }
void xdp_return_frame_rx_napi(xdp_frame* frame) { frame_return(frame, true); }

// Copies the packet into a page of its own, laid out as frame record, metadata, data. With 8 bytes
// of metadata and 100 of data, totsize is 108, data starts 8 bytes after the record and len is
// 100. Returns nullptr if this exceeds one page or no page is free. data_meta must not lie beyond
// data, as the differences are unsigned.
xdp_frame* xdp_convert_zc_to_xdp_frame(xdp_buff* xdp) {
    unsigned metasize = (unsigned)((u8*)xdp->data - (u8*)xdp->data_meta);
    unsigned totsize = (unsigned)((u8*)xdp->data_end - (u8*)xdp->data) + metasize;
    if (XDP_FRAME_RECORD_SIZE + totsize > PAGE_SIZE) return nullptr;
    page* pg = alloc_page(GFP_ATOMIC | __GFP_NOWARN);
    if (!pg) return nullptr;
    u8* addr = (u8*)page_address(pg);
    // Clears the flags too, so frame_return looks for no fragments.
    memset(addr, 0, XDP_FRAME_RECORD_SIZE);
    u8* data_to_copy = metasize ? (u8*)xdp->data_meta : (u8*)xdp->data;
    memcpy(addr + XDP_FRAME_RECORD_SIZE, data_to_copy, totsize);
    auto* f = (xdp_frame*)addr;
    f->data = addr + XDP_FRAME_RECORD_SIZE + metasize;
    f->len = totsize - metasize;
    f->headroom = 0;
    f->metasize = metasize;
    f->frame_sz = PAGE_SIZE;
    // This type makes frame_return drop the page through folio_put.
    f->mem_type = MEM_TYPE_PAGE_ORDER0;
    return f;
}

void xdp_set_features_flag(net_device* dev, u32 mask) {
    mask &= 0x7f;
    netdev_lock(dev);
    // Notifiers run only for a real change on a registered device, and they run with the device
    // lock held.
    if (dev->xdp_features != mask) {
        dev->xdp_features = mask;
        if (dev->reg_state == NETREG_REGISTERED) call_netdevice_notifiers(NETDEV_XDP_FEAT_CHANGE, dev);
    }
    netdev_unlock(dev);
}

void xdp_warn(const char* msg, const char* func, int line) {
    WARN(1, "XDP_WARN: %s(line:%d): %s\n", func, line, msg);
}

void bpf_warn_invalid_xdp_action(net_device* dev, bpf_program* prog, u32 act) {
    // One flag serves all devices and programs: only the first bad action is logged.
    static bool warned;
    if (warned) return;
    warned = true;
    pr_warn("%s XDP return value %u on prog %s (id %d) dev %s, expect packet loss!\n",
            act > XDP_REDIRECT ? "Illegal" : "Driver unsupported", act, "", prog ? (int)prog->id : 0,
            dev ? dev->name : "N/A");
}

// Lets the master of a port choose the port that sends. The packet is aborted if there is no
// master or it is down, and goes back out of the receiving device if that one or none is chosen.
// Any other choice is stored as a redirect.
u32 xdp_master_redirect(xdp_buff* xdp) {
    net_device* dev = xdp->rxq->dev;
    net_device* master = netdev_master_upper_rcu(dev);
    if (!master || !(master->flags & IFF_UP)) return XDP_ABORTED;
    net_device* slave =
        master->ops->ndo_xdp_get_xmit_slave ? master->ops->ndo_xdp_get_xmit_slave(master, xdp) : nullptr;
    if (!slave || slave == dev) return XDP_TX;
    bpf_redirect_info* ri = bpf_redirect_state();
    ri->tgt_index = (u64)slave->ifindex;
    // This id together with BPF_MAP_TYPE_UNSPEC is the pair by which both redirect functions
    // recognize a plain device target.
    ri->map_id = XDP_REDIRECT_DEVICE_ID;
    ri->map_type = BPF_MAP_TYPE_UNSPEC;
    ri->flags = 0;
    return XDP_REDIRECT;
}

int xdp_do_redirect(net_device* dev, xdp_buff* xdp, bpf_program* prog) {
    (void)prog;
    bpf_redirect_info* ri = bpf_redirect_state();
    // Copied out because the record is reset before these values are used.
    u32 map_type = ri->map_type, map_id = ri->map_id, flags = ri->flags;
    if (map_type == BPF_MAP_TYPE_XSKMAP) {
        memset(ri, 0, sizeof(*ri));
        return -EOPNOTSUPP;
    }
    // The frame goes into the buffer's own headroom (a copy for zero-copy buffers).
    xdp_frame* frame = nullptr;
    bool zero_copy = xdp->rxq && xdp->rxq->mem.type == MEM_TYPE_XSK_BUFF_POOL;
    if (zero_copy) {
        frame = xdp_convert_zc_to_xdp_frame(xdp);
    } else {
        unsigned metasize = (unsigned)((u8*)xdp->data - (u8*)xdp->data_meta);
        // This is the room before the metadata, where the frame record must fit. With data_meta at
        // 248 and data at 256 from the hard start, metasize is 8 and headroom 248.
        int headroom = (int)((u8*)xdp->data - (u8*)xdp->data_hard_start) - (int)metasize;
        u8* hard_end = (u8*)xdp->data_hard_start + xdp->frame_sz;
        if (headroom >= XDP_FRAME_RECORD_SIZE) {
            // The end of the buffer is reserved for the trailer, so packet data reaching into it
            // yields no frame.
            if ((u8*)xdp->data_end + XDP_FRAME_TRAILER > hard_end) {
                xdp_warn("Driver BUG: missing reserved tailroom", "xdp_update_frame_from_buff", __LINE__);
            } else {
                frame = (xdp_frame*)xdp->data_hard_start;
                frame->data = xdp->data;
                frame->len = (u32)((u8*)xdp->data_end - (u8*)xdp->data);
                frame->headroom = (u32)headroom - XDP_FRAME_RECORD_SIZE;
                frame->metasize = metasize;
                frame->frame_sz = xdp->frame_sz;
                frame->mem_type = xdp->rxq ? xdp->rxq->mem.type : MEM_TYPE_PAGE_SHARED;
                frame->flags = xdp->flags & XDP_FLAGS_HAS_FRAGS;
            }
        }
    }
    u64 index = ri->tgt_index;
    // Reset before the error return below, so that a failed conversion leaves no stale target for
    // the next packet.
    ri->map = nullptr;
    ri->map_id = 0;
    ri->map_type = BPF_MAP_TYPE_UNSPEC;
    if (!frame) return -EOVERFLOW;
    if (zero_copy) xdp_return_frame(frame);
    if (map_type == BPF_MAP_TYPE_UNSPEC && map_id == XDP_REDIRECT_DEVICE_ID)
        return __dev_get_by_index(dev_net(dev), (int)index) ? 0 : -EINVAL;
    if (map_type == BPF_MAP_TYPE_DEVMAP || map_type == BPF_MAP_TYPE_DEVMAP_HASH || map_type == BPF_MAP_TYPE_CPUMAP)
        return (flags & BPF_F_BROADCAST) ? -ENOENT : 0;
    return -EBADRQC;
}

// On an error the skb has not been sent and still belongs to the caller. On 0 it has been handed
// to generic_xdp_transmit.
int xdp_generic_redirect_apply(net_device* dev, skbuff* skb, xdp_buff* xdp, bpf_program* prog) {
    (void)xdp;
    bpf_redirect_info* ri = bpf_redirect_state();
    u32 map_type = ri->map_type, map_id = ri->map_id;
    u64 index = ri->tgt_index;
    ri->map = nullptr;
    ri->map_id = 0;
    ri->map_type = BPF_MAP_TYPE_UNSPEC;
    if (map_type == BPF_MAP_TYPE_UNSPEC && map_id == XDP_REDIRECT_DEVICE_ID) {
        net_device* fwd = __dev_get_by_index(dev_net(dev), (int)index);
        if (!fwd) return -EINVAL;
        if (!(fwd->flags & IFF_UP)) return -ENETDOWN;
        // With an MTU of 1500 and a 14-byte header, 1518 bytes pass and 1519 are refused.
        if (skb->len > fwd->mtu + fwd->hard_header_len + 4) return -EMSGSIZE;
        // Set only after all checks, so a refused skb keeps its original device.
        skb->dev = fwd;
        generic_xdp_transmit(skb, prog);
        return 0;
    }
    if (map_type == BPF_MAP_TYPE_DEVMAP || map_type == BPF_MAP_TYPE_DEVMAP_HASH) return -ENOENT;
    if (map_type == BPF_MAP_TYPE_CPUMAP) return -EOPNOTSUPP;
    if (map_type == BPF_MAP_TYPE_XSKMAP) return -ENOTSUPP;
    return -EBADRQC;
}

// The redirect functions above queue nothing, so there is nothing to flush.
void xdp_do_flush() {}

}  // extern "C"
