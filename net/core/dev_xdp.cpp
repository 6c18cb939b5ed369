// XDP programs on devices: the attachment request of routing netlink in
// its three modes (only removals can succeed: nothing here loads
// programs), installation through the driver or the generic installer,
// and generic XDP, which runs a device's generic-mode program on socket
// buffers in the receive path.
#include <orvex/bpf.h>
#include <orvex/errno.h>
#include <orvex/interrupt.h>
#include <orvex/netdevice.h>
#include <orvex/netlink.h>
#include <orvex/printk.h>
#include <orvex/rtnetlink.h>
#include <orvex/string.h>
#include <orvex/xdp.h>

#include "dev_internal.h"

// Each device has one record per mode in dev->xdp_state, and dev->xdp_prog holds the generic
// program. A removal request is checked, gets its mode, and goes through dev_xdp_install_prog to
// the entry chosen by mode_installer; its record is cleared only after success. On receive,
// do_xdp_generic makes the buffer writable, generic_xdp_run runs the program and carries its
// changes back into the buffer, and the verdict settles who owns the buffer next.
// generic_xdp_users counts devices with a generic program.
extern "C" void netdev_warn(const net_device* dev, const char* fmt, ...);

int generic_xdp_users;

namespace {

constexpr netdev_features_t F_LRO = 1ull << 15;
constexpr netdev_features_t F_GRO_HW = 1ull << 55;

using bpf_op_t = int (*)(net_device*, void*);

// Both entries share one signature, so callers treat the modes alike. The result is null when a
// driver without ndo_bpf is asked for driver or hardware mode, so test it before the call.
bpf_op_t mode_installer(net_device* dev, int mode) {
    return mode == XDP_MODE_SKB ? dev_generic_xdp_install : dev->ops->ndo_bpf;
}

int upper_has_prog(net_device* upper, void*) { return dev_xdp_prog_count(upper) > 0; }

void turn_off_lro(net_device* dev);

// Takes no ops lock for dev itself, but holds each lower device's lock while descending into it,
// so the locks nest from upper to lower.
void turn_off_lro(net_device* dev) {
    dev->wanted_features &= ~F_LRO;
    netdev_update_features(dev);
    if (dev->features & F_LRO) netdev_warn(dev, "failed to disable LRO!\n");
    list_head* iter = &dev->adj_list.lower;
    while (net_device* lower = netdev_lower_next_dev(dev, &iter)) {
        dev_ops_lock(lower);
        turn_off_lro(lower);
        dev_ops_unlock(lower);
    }
}

}  // namespace

extern "C" {

void dev_turn_off_lro_locked(net_device* dev) { turn_off_lro(dev); }

int dev_xdp_prog_count(net_device* dev) {
    int n = 0;
    // A mode with both a program and a link counts once.
    for (auto& m : dev->xdp_state) n += m.prog || m.link;
    return n;
}

u32 dev_xdp_prog_id_get(net_device* dev, int mode) {
    bpf_program* p = dev->xdp_state[mode].prog;
    return p ? p->id : 0;
}

// Gives the highest queue with mp_params plus one, not how many there are: with only queue 2 of 4
// set it returns 3. Callers here need just zero or non-zero.
unsigned dev_rx_mp_queue_count(net_device* dev) {
    for (unsigned i = dev->real_num_rx_queues; i > 0; i--)
        if (dev->_rx[i - 1].mp_params) return i;
    return 0;
}

// A null prog means removal, and the memory-provider test refuses that too. bpf_op must not be
// null.
int dev_xdp_install_prog(net_device* dev, int mode, bpf_op_t bpf_op, netlink_ext_ack* extack, u32 flags,
                         bpf_program* prog) {
    if (dev_rx_mp_queue_count(dev)) {
        NL_SET_ERR_MSG(extack, "unable to install XDP to device using memory provider");
        return -EBUSY;
    }
    netdev_bpf req = {mode == XDP_MODE_HW ? XDP_SETUP_PROG_HW : XDP_SETUP_PROG, flags, prog, extack};
    return bpf_op(dev, &req);
}

int dev_xdp_propagate_core(net_device* dev, netdev_bpf* bpf) {
    if (!dev->ops->ndo_bpf) return -EOPNOTSUPP;
    if (dev_rx_mp_queue_count(dev)) {
        NL_SET_ERR_MSG(bpf->extack, "unable to propagate XDP to device using memory provider");
        return -EBUSY;
    }
    return dev->ops->ndo_bpf(dev, bpf);
}

int dev_xdp_propagate(net_device* dev, netdev_bpf* bpf) {
    dev_ops_lock(dev);
    int ret = dev_xdp_propagate_core(dev, bpf);
    dev_ops_unlock(dev);
    return ret;
}

int dev_generic_xdp_install(net_device* dev, void* arg) {
    auto* req = (netdev_bpf*)arg;
    if (req->command != XDP_SETUP_PROG) return -EINVAL;
    bpf_program* old = dev->xdp_prog;
    bpf_program* prog = req->prog;
    // The release store makes the program's contents visible before the pointer to a reader that
    // loads it in matching order.
    __atomic_store_n(&dev->xdp_prog, prog, __ATOMIC_RELEASE);
    // Only a change between none and some moves the counter; swapping one program for another
    // leaves it and the features alone.
    if (old && !prog) {
        generic_xdp_users--;
    } else if (prog && !old) {
        generic_xdp_users++;
        dev_turn_off_lro_locked(dev);
        dev->wanted_features &= ~F_GRO_HW;
        netdev_update_features(dev);
        if (dev->features & F_GRO_HW) netdev_warn(dev, "failed to disable GRO_HW!\n");
    }
    return 0;
}

int dev_xdp_request(net_device* dev, netlink_ext_ack* extack, int fd, int expected_fd, u32 flags) {
    if (fd >= 0 || expected_fd >= 0) return -EOPNOTSUPP;  // no program loader
    u32 modes = flags & XDP_FLAGS_MODES;
    // Clearing the lowest set bit leaves something only when two or more were set: 0b110 & 0b101 =
    // 0b100 is refused, 0b100 & 0b011 = 0 passes.
    if (modes & (modes - 1)) {
        NL_SET_ERR_MSG(extack, "Only one XDP mode flag can be set");
        return -EINVAL;
    }
    if (!modes && dev_xdp_prog_count(dev) > 1) {
        NL_SET_ERR_MSG(extack, "More than one program loaded, unset mode is ambiguous");
        return -EINVAL;
    }
    int mode = (flags & XDP_FLAGS_HW_MODE)    ? XDP_MODE_HW
               : (flags & XDP_FLAGS_DRV_MODE) ? XDP_MODE_DRV
               : (flags & XDP_FLAGS_SKB_MODE) ? XDP_MODE_SKB
               : dev->ops->ndo_bpf            ? XDP_MODE_DRV
                                              : XDP_MODE_SKB;
    netdev_xdp_mode* m = &dev->xdp_state[mode];
    if (m->link) {
        NL_SET_ERR_MSG(extack, "Can't replace active BPF XDP link");
        return -EBUSY;
    }
    if (netdev_walk_all_upper(dev, upper_has_prog, nullptr)) {
        NL_SET_ERR_MSG(extack, "Cannot attach when an upper device already has a program");
        return -EEXIST;
    }
    // expected_fd is negative here, so XDP_FLAGS_REPLACE says that no program is expected, and a
    // present one contradicts it.
    if ((flags & XDP_FLAGS_REPLACE) && m->prog) {
        NL_SET_ERR_MSG(extack, "Active program does not match expected");
        return -EEXIST;
    }
    if (m->prog) {
        bpf_op_t op = mode_installer(dev, mode);
        if (!op) {
            NL_SET_ERR_MSG(extack, "Underlying driver does not support XDP in native mode");
            return -EOPNOTSUPP;
        }
        int err = dev_xdp_install_prog(dev, mode, op, extack, flags, nullptr);
        // On failure the record stays, so the program still counts as attached.
        if (err) return err;
    }
    m->prog = nullptr;
    m->link = nullptr;
    return 0;
}

// Every mode's program goes at unregistration.
void dev_xdp_uninstall(net_device* dev) {
    for (int mode = 0; mode < XDP_MODE_COUNT; mode++) {
        netdev_xdp_mode* m = &dev->xdp_state[mode];
        if (!m->prog && !m->link) continue;
        bpf_op_t op = mode_installer(dev, mode);
        if (op && m->prog) dev_xdp_install_prog(dev, mode, op, nullptr, 0, nullptr);
        m->prog = nullptr;
        m->link = nullptr;
    }
    // Catches a generic program the loop did not take out, for example one without a record in
    // xdp_state. The direct call skips the memory-provider test.
    if (dev->xdp_prog) {
        netdev_bpf req = {XDP_SETUP_PROG, 0, nullptr, nullptr};
        dev_generic_xdp_install(dev, &req);
    }
}

// Expects skb->data behind the link header. For XDP_TX and XDP_REDIRECT it returns with skb->data
// pushed back over that header, for other verdicts behind it.
u32 generic_xdp_run(skbuff* skb, xdp_buff* xdp, bpf_program* prog) {
    net_device* dev = skb->dev;
    unsigned q = skb->tx_queue;
    if (q >= dev->real_num_rx_queues) {
        static bool warned;
        if (dev->real_num_rx_queues > 1 && !warned) {
            warned = true;
            pr_warn("%s received packet on queue %u, but number of RX queues is %u\n", dev->name, q,
                    dev->real_num_rx_queues);
        }
        q = 0;
    }
    u8* mac = skb_mac_header(skb);
    unsigned mac_len = (unsigned)(skb->data - mac);
    xdp->data_hard_start = skb->head;
    xdp->data = mac;
    xdp->data_meta = mac;
    xdp->data_end = skb->data + skb_headlen(skb);
    xdp->frame_sz = (u32)(skb->end - skb->head) + 256;
    xdp->rxq = &dev->_rx[q].xdp_rxq;
    xdp->txq = nullptr;
    xdp->flags = skb_is_nonlinear(skb) ? XDP_FLAGS_HAS_FRAGS : 0;
    // Bounds and header are saved before the run, because the program may move the one and rewrite
    // the other in place.
    u8* orig_data = (u8*)xdp->data;
    u8* orig_end = (u8*)xdp->data_end;
    u8 orig_dst[6];
    memcpy(orig_dst, mac, 6);
    bool orig_host = !memcmp(orig_dst, dev->dev_addr, 6);
    bool orig_bcast = orig_dst[0] & 1;
    u16 orig_type = (u16)(mac[12] << 8 | mac[13]);
    u32 act = prog->run(xdp, prog->insns);
    // Head and tail moves of the program.
    int off = (int)(orig_data - (u8*)xdp->data);
    // off is positive when the start moved towards the head. A program that strips 4 bytes gives
    // off = -4: 4 bytes are pulled and mac_offset grows by 4.
    if (off > 0) skb_push(skb, (unsigned)off);
    else if (off < 0) skb_pull(skb, (unsigned)-off);
    skb->mac_offset = (u16)(skb->mac_offset - off);
    int toff = (int)((u8*)xdp->data_end - orig_end);
    if (toff > 0) skb_put(skb, (unsigned)toff);
    else if (toff < 0) skb_trim(skb, skb->len - (unsigned)-toff);
    // A rewritten link header is read again.
    u8* eth = (u8*)xdp->data;
    bool host = !memcmp(eth, dev->dev_addr, 6);
    // Protocol and packet class were derived from the old header, so a changed type, own-address
    // match or group bit sends the new one through eth_type_trans again.
    if ((u16)(eth[12] << 8 | eth[13]) != orig_type || host != orig_host || (bool)(eth[0] & 1) != orig_bcast) {
        skb_push(skb, 14);
        skb->pkttype = 0;
        skb->proto = eth_type_trans(skb, dev);
    }
    if (act == XDP_TX || act == XDP_REDIRECT) {
        skb_push(skb, mac_len);
    }
    return act;
}

// XDP_PASS leaves the buffer with the caller; XDP_DROP means it is gone, whether freed,
// transmitted or redirected.
int do_xdp_generic(bpf_program* prog, skbuff** pskb) {
    skbuff* skb = *pskb;
    if (!prog) return XDP_PASS;
    if (skb->was_redirected) return XDP_PASS;
    unsigned mac_len = (unsigned)(skb->data - skb_mac_header(skb));
    skb_push(skb, mac_len);
    // The program may write, so it gets a private, linear buffer with at least 256 bytes before
    // the link header. The header was pushed first so that headroom is measured from its start.
    if (skb_cloned(skb) || skb_is_nonlinear(skb) || skb_headroom(skb) < 256) {
        // Adds 31 and rounds down to a multiple of 32: with 100 bytes of headroom, 187 becomes
        // 160, which gives 260 in total.
        int hroom = skb_headroom(skb) < 256 ? (int)((256 - skb_headroom(skb) + 31) & ~31u) : 0;
        int troom = skb->data_len ? (int)skb->data_len + 128 : 0;  // room to linearise into
        if (pskb_expand_head(skb, hroom, troom, GFP_ATOMIC) || skb_linearize(skb)) {
            kfree_skb(skb);
            return XDP_DROP;
        }
    }
    skb_pull(skb, mac_len);
    xdp_buff xdp;
    u32 act = generic_xdp_run(skb, &xdp, prog);
    switch (act) {
    case XDP_PASS: return XDP_PASS;
    case XDP_TX: generic_xdp_transmit(skb, prog); return XDP_DROP;
    case XDP_REDIRECT:
        // A failed redirect leaves the buffer here to be freed; a successful one has taken it.
        if (xdp_generic_redirect_apply(skb->dev, skb, &xdp, prog)) kfree_skb_reason(skb, SKB_DROP_REASON_XDP);
        return XDP_DROP;
    case XDP_ABORTED:
    case XDP_DROP: kfree_skb(skb); return XDP_DROP;
    default:
        bpf_warn_invalid_xdp_action(skb->dev, prog, act);
        kfree_skb(skb);
        return XDP_DROP;
    }
}

}  // extern "C"
