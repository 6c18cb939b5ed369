// Offload features: the active set computed from what the driver offers
// and the user wants, the sets of a packet, software checksums and the
// segmentation limits.
#include <asm/checksum.h>
#include <orvex/errno.h>
#include <orvex/netdevice.h>
#include <orvex/printk.h>
#include <orvex/rtnetlink.h>

#include "dev_internal.h"

namespace {

// Works out which offloads a device has switched on, which of them a given packet may use, and
// computes the checksum in software when the device can't. A change runs through
// dev_features_recompute, which merges the user's wishes with the fixed bits, lets the driver
// adjust them, drops bits whose prerequisites are absent and stores the result in dev->features.
// For a packet, dev_skb_offload_features starts from that stored set and only takes bits away. A
// master device first folds in the sets and limits of its lower devices and then goes through the
// same recompute.
constexpr netdev_features_t TSO_GROUP = (1ull << 16) | (1ull << 18) | (1ull << 19) | (1ull << 20);

bool bit(netdev_features_t f, int n) { return f & (1ull << n); }

// Every rule here clears bits and none sets one, so a later rule sees what the earlier ones
// removed and a single pass is enough only in this order.
netdev_features_t fix_dependencies(net_device* dev, netdev_features_t f) {
    if (bit(f, 3) && (bit(f, 1) || bit(f, 4))) {
        pr_warn("%s: mixed HW and IP checksum settings.\n", dev->name);
        f &= ~((1ull << 1) | (1ull << 4));
    }
    if ((f & TSO_GROUP) && !bit(f, 0)) f &= ~TSO_GROUP;
    if (bit(f, 16) && !bit(f, 1) && !bit(f, 3)) f &= ~((1ull << 16) | (1ull << 18));
    if (bit(f, 20) && !bit(f, 4) && !bit(f, 3)) f &= ~(1ull << 20);
    // Must run before the next rule: with bits 18 and 19 set but not 16, bit 19 goes here, which
    // leaves bit 18 alone in the group, and the next line then drops it too.
    if (bit(f, 19) && !bit(f, 16)) f &= ~(1ull << 19);
    if ((f & TSO_GROUP) == (1ull << 18)) f &= ~(1ull << 18);
    if (bit(f, 11) && !bit(f, 0)) f &= ~(1ull << 11);
    if ((f & dev->gso_partial_features) && !bit(f, 28)) f &= ~dev->gso_partial_features;
    if (bit(f, 55) && !bit(f, 40)) f &= ~(1ull << 55);
    // Bit 43 rules out both 15 and 55. Without it, 55 wins over 15 on the next line.
    if (bit(f, 43)) f &= ~((1ull << 15) | (1ull << 55));
    if (bit(f, 55) && bit(f, 15)) f &= ~(1ull << 15);
    // Bit 3 alone is enough, but bit 1 or bit 4 alone is not: bits 53 and 33 need both of them.
    bool csum_ok = (bit(f, 1) && bit(f, 4)) || bit(f, 3);
    if (bit(f, 53) && !csum_ok) f &= ~(1ull << 53);
    if (bit(f, 54) && !bit(f, 40)) f &= ~(1ull << 54);
    if (bit(f, 33) && !csum_ok) f &= ~(1ull << 33);
    return f;
}

}  // namespace

// The recompute: non-zero when the features may have changed.
int dev_features_recompute(net_device* dev) {
    // Bits outside hw_features keep their present state, and bits inside it follow
    // wanted_features. With features 0b0110, hw_features 0b0011 and wanted_features 0b0001, the
    // result is 0b0101.
    netdev_features_t f = (dev->features & ~dev->hw_features) | dev->wanted_features;
    if (dev->ops->ndo_fix_features) f = dev->ops->ndo_fix_features(dev, f);
    // Runs after the driver's hook, so a combination the hook returns is held to the same
    // dependencies.
    f = fix_dependencies(dev, f);
    if (f == dev->features) return 0;
    if (dev->ops->ndo_set_features) {
        int err = dev->ops->ndo_set_features(dev, f);
        if (err < 0) {
            pr_err("%s: set_features() failed (%d); wanted %llx, left %llx\n", dev->name, err,
                   (unsigned long long)f, (unsigned long long)dev->features);
            // Non-zero as well, so netdev_update_features still notifies after a driver failure,
            // although dev->features was not written here.
            return -1;
        }
    }
    int result = 0;
    if ((f ^ dev->features) & NETIF_F_HW_VLAN_CTAG_FILTER) {
        if (f & NETIF_F_HW_VLAN_CTAG_FILTER) {
            // Stored before the notifier call, so that a listener reading dev->features already
            // finds the filter bit on.
            dev->features = f;
            result = notifier_to_errno(call_netdevice_notifiers(NETDEV_CVLAN_FILTER_PUSH_INFO, dev));
        } else {
            call_netdevice_notifiers(NETDEV_CVLAN_FILTER_DROP_INFO, dev);
        }
    }
    if ((f ^ dev->features) & NETIF_F_HW_VLAN_STAG_FILTER) {
        if (f & NETIF_F_HW_VLAN_STAG_FILTER) {
            dev->features = f;
            result |= notifier_to_errno(call_netdevice_notifiers(NETDEV_SVLAN_FILTER_PUSH_INFO, dev));
        } else {
            call_netdevice_notifiers(NETDEV_SVLAN_FILTER_DROP_INFO, dev);
        }
    }
    dev->features = f;
    // A failed push notifier gives 0 although the new set has been stored, so
    // netdev_update_features stays silent in that case.
    return result < 0 ? 0 : 1;
}

extern "C" void netdev_update_features(net_device* dev) {
    if (dev_features_recompute(dev)) dev_notify_features(dev);
}

void dev_register_features(net_device* dev) {
    // These two go into hw_features but not into features, so they can be switched on later but
    // don't start on unless the driver set them.
    dev->hw_features |= NETIF_F_GRO_FRAGLIST | NETIF_F_GRO_UDP_FWD;
    dev->hw_features |= NETIF_F_GSO | NETIF_F_GRO;
    dev->features |= NETIF_F_GSO | NETIF_F_GRO;
    // The user's starting wish is whatever is on now and can be toggled, so the first recompute
    // doesn't switch off the driver's defaults.
    dev->wanted_features = dev->features & dev->hw_features;
    if (!(dev->flags & IFF_LOOPBACK)) dev->hw_features |= NETIF_F_NOCACHE_COPY;
    netdev_features_t* sets[] = {&dev->hw_features, &dev->vlan_features, &dev->mpls_features, &dev->hw_enc_features};
    for (netdev_features_t* s : sets)
        if (*s & NETIF_F_TSO) *s |= NETIF_F_TSO_MANGLEID;
    dev->mangleid_features |= NETIF_F_TSO_MANGLEID;
    dev->vlan_features |= NETIF_F_HIGHDMA;
    dev->hw_enc_features |= NETIF_F_SG | NETIF_F_GSO_PARTIAL;
    dev->mpls_features |= NETIF_F_SG;
}

netdev_features_t dev_skb_offload_features(skbuff* skb) {
    net_device* dev = skb->dev;
    netdev_features_t f = dev->features;
    skbuff_shinfo* sh = skb_shinfo(skb);
    if (sh->gso_size) {
        unsigned int limit = skb->proto == htons(ETH_P_IPV6) ? dev->gso_max_size : dev->gso_ipv4_max_size;
        // A length equal to the limit is already too long. Clearing the whole mask leaves the
        // packet without any hardware segmentation.
        if (sh->gso_segs > dev->gso_max_segs || skb->len >= limit || !sh->gso_type) f &= ~NETIF_F_GSO_MASK;
        if (!(sh->gso_type & 0x1000)) f &= ~dev->gso_partial_features;
    }
    if (skb->encapsulation) f &= dev->hw_enc_features;
    if (skb->vlan_all || skb->proto == htons(ETH_P_8021Q) || skb->proto == htons(ETH_P_8021AD))
        f &= dev->vlan_features | NETIF_F_HW_VLAN_CTAG_TX | NETIF_F_HW_VLAN_STAG_TX;
    // The driver sees the set after the general cuts, and the result is masked again, so its hook
    // can't add a bit.
    if (dev->ops->ndo_features_check) f &= dev->ops->ndo_features_check(skb, dev, f);
    if (skb->ip_summed != CHECKSUM_NONE) {
        u16 proto = skb->proto;
        bool ok = (f & NETIF_F_HW_CSUM) || (proto == htons(ETH_P_IP) && (f & NETIF_F_IP_CSUM)) ||
                  (proto == htons(ETH_P_IPV6) && (f & NETIF_F_IPV6_CSUM)) ||
                  (proto == htons(0x8906) && (f & NETIF_F_FCOE_CRC));
        // Segmentation goes together with the checksum, since each segment cut by the device would
        // need a checksum of its own.
        if (!ok) f &= ~(NETIF_F_CSUM_MASK | NETIF_F_GSO_MASK);
    }
    return f;
}

extern "C" int skb_csum_hwoffload_help(skbuff* skb, netdev_features_t features) {
    if (features & NETIF_F_HW_CSUM) return 0;
    if (features & (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM)) {
        bool v6 = skb->proto == htons(ETH_P_IPV6);
        // The protocol-specific checksum bits are trusted only for checksum fields at offset 6 or
        // 16, and for IPv6 only when the transport header starts exactly 40 bytes after the
        // network header. Extension headers push it further and lead to the software path.
        if (!(v6 && skb->trans_offset - skb->net_offset != 40) && (skb->csum_offset == 6 || skb->csum_offset == 16))
            return 0;
    }
    return skb_checksum_help(skb);
}

extern "C" int skb_checksum_help(skbuff* skb) {
    if (skb->ip_summed == CHECKSUM_COMPLETE) {
        skb->ip_summed = CHECKSUM_NONE;
        return 0;
    }
    // One checksum can't serve a packet that is still to be cut into segments, so it is refused
    // here.
    if (skb_shinfo(skb)->gso_size) return -EINVAL;
    if (skb->frags_unreadable) return -EFAULT;
    // The sum below walks skb->data as one flat range, so all fragments must first be pulled into
    // the linear part.
    if (skb_is_nonlinear(skb) && skb_linearize(skb)) return -ENOMEM;
    int offset = (int)(skb->head + skb->csum_start - skb->data);
    if (offset < 0 || (unsigned int)offset >= skb_headlen(skb)) {
        static bool warned;
        if (!warned) {
            warned = true;
            skb_dump_state(KERN_ERR, skb, false);
            pr_warn("offset (%d) >= skb_headlen() (%u)\n", offset, skb_headlen(skb));
        }
        return -EINVAL;
    }
    // Sums from csum_start to the end of the packet, including what the checksum field holds now,
    // so a partial sum left there by the sender is counted in.
    u32 sum = __csum_partial(skb->data + offset, (int)skb->len - offset, 0);
    size_t at = (size_t)offset + skb->csum_offset;
    // Both bytes of the field must lie in the linear part. With a head of 60 bytes, offset 34 and
    // csum_offset 16, the field ends at 52 and fits; offset 50 would end it at 68 and fails.
    if (at + 2 > skb_headlen(skb)) {
        static bool warned;
        if (!warned) {
            warned = true;
            skb_dump_state(KERN_ERR, skb, false);
            pr_warn("offset+2 (%zu) > skb_headlen() (%u)\n", at + 2, skb_headlen(skb));
        }
        return -EINVAL;
    }
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    // The carries have been folded in by now: 0x1fffe becomes 0x10000, then 1, and its complement
    // is 0xfffe.
    u16 folded = (u16)~sum;
    // In UDP a zero field means that no checksum was sent, so a computed zero goes out as 0xffff,
    // its equal in ones' complement.
    if (!folded) folded = 0xffff;
    skb->data[at] = (u8)(folded >> 8);
    skb->data[at + 1] = (u8)folded;
    skb->ip_summed = CHECKSUM_NONE;
    return 0;
}

extern "C" void netif_set_tso_max_size(net_device* dev, unsigned int size) {
    dev->tso_max_size = size < 524280 ? size : 524280;
    if (size < dev->gso_max_size) {
        dev->gso_max_size = size;
        // Above 65536 the IPv4 limit isn't raised along with the general one: lowering
        // gso_max_size from 200000 to 100000 leaves an IPv4 limit of 65536 as it was.
        if (size <= 65536) dev->gso_ipv4_max_size = size;
    }
    if (size < dev->gso_ipv4_max_size) dev->gso_ipv4_max_size = size;
}

extern "C" void dev_set_tso_max_segs(net_device* dev, unsigned int segs) {
    dev->tso_max_segs = (u16)segs;
    // The limit in use only comes down here; a larger value leaves gso_max_segs alone.
    if (segs < dev->gso_max_segs) dev->gso_max_segs = (u16)segs;
}

extern "C" void netif_inherit_tso_max(net_device* dev, const net_device* from) {
    netif_set_tso_max_size(dev, from->tso_max_size);
    dev_set_tso_max_segs(dev, from->tso_max_segs);
}

extern "C" void dev_features_recompute_notify(net_device* dev) {
    // The result is ignored on purpose of the notification: listeners are told even when
    // dev->features stays the same, as other sets or limits may have changed.
    dev_features_recompute(dev);
    call_netdevice_notifiers(NETDEV_FEAT_CHANGE, dev);
}

// The features_check operation of drivers that accept any buffer.
extern "C" netdev_features_t passthru_features_check(skbuff*, net_device*, netdev_features_t features) {
    return features;
}

namespace {
// A master gets a bit of the first set if at least one lower device has it and the mask allows it.
// It keeps a bit of the second set only if every lower device has it.
constexpr netdev_features_t one_for_all = 0x401f047bull | (0xeull << 32);
constexpr netdev_features_t all_for_all = (1ull << 21) | (1ull << 41);
}  // namespace

// Combines one lower device's features into a master's.
extern "C" netdev_features_t netdev_increment_features(netdev_features_t all, netdev_features_t one,
                                                       netdev_features_t mask) {
    if (mask & NETIF_F_HW_CSUM) mask |= NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM;
    mask |= NETIF_F_VLAN_CHALLENGED;
    all |= one & mask & one_for_all;
    all &= one | ~all_for_all;
    // The general checksum bit replaces the two protocol-specific ones, because fix_dependencies
    // treats the mix as a conflict.
    if (all & NETIF_F_HW_CSUM) all &= ~(NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM);
    return all;
}

// A master's feature sets, header room and segmentation limits from its
// lower devices.
extern "C" void netdev_compute_master_upper_features(net_device* dev, bool update_header) {
    constexpr netdev_features_t partial_mask = 1ull << 31;  // tx-esp-segmentation
    constexpr netdev_features_t vlan_mask = 0x4fdd8069ull | (0xeull << 32);
    constexpr netdev_features_t enc_mask = 0x501d0009ull | (0x10eull << 32);
    constexpr netdev_features_t mpls_mask = 0x401d0009ull | (0xeull << 32);
    // The starting value leaves out the one_for_all bits, which lower devices have to contribute,
    // and holds all the all_for_all bits, which any lower device can remove.
    auto base = [](netdev_features_t mask) { return (mask & ~one_for_all) | all_for_all; };
    netdev_features_t partial = partial_mask, vlan = base(vlan_mask), enc = base(enc_mask), mpls = base(mpls_mask);
    constexpr u32 dst_release = IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM;
    u32 dst_flags = dst_release;
    // The sizes start at the largest value and shrink to the smallest lower limit, while header
    // length and room start low and grow to the largest need.
    unsigned int hard_header_len = 14, tso_max_size = ~0u;
    u16 headroom = 0, tailroom = 0, tso_max_segs = 65535;
    list_head* iter = &dev->adj_list.lower;
    while (net_device* lower = netdev_lower_next_dev(dev, &iter)) {
        partial = netdev_increment_features(partial, lower->gso_partial_features, partial_mask);
        vlan = netdev_increment_features(vlan, lower->vlan_features, vlan_mask);
        enc = netdev_increment_features(enc, lower->hw_enc_features, enc_mask);
        mpls = netdev_increment_features(mpls, lower->mpls_features, mpls_mask);
        dst_flags &= lower->private_flags;
        if (update_header) {
            if (lower->hard_header_len > hard_header_len) hard_header_len = lower->hard_header_len;
            if (lower->needed_headroom > headroom) headroom = lower->needed_headroom;
            if (lower->needed_tailroom > tailroom) tailroom = lower->needed_tailroom;
        }
        if (lower->tso_max_size < tso_max_size) tso_max_size = lower->tso_max_size;
        if (lower->tso_max_segs < tso_max_segs) tso_max_segs = lower->tso_max_segs;
    }
    dev->gso_partial_features = partial;
    dev->vlan_features = vlan;
    // Tunnels over the master may insert VLAN tags and do every encapsulation.
    dev->hw_enc_features = enc | NETIF_F_HW_VLAN_CTAG_TX | NETIF_F_HW_VLAN_STAG_TX | (0x3full << 22);
    dev->mpls_features = mpls;
    dev->private_flags &= ~IFF_XMIT_DST_RELEASE;
    // The flag returns only if the master has the permanent flag and each lower device has both
    // flags.
    if ((dev->private_flags & IFF_XMIT_DST_RELEASE_PERM) && dst_flags == dst_release)
        dev->private_flags |= IFF_XMIT_DST_RELEASE;
    if (update_header) {
        dev->hard_header_len = (u16)hard_header_len;
        dev->needed_headroom = headroom;
        dev->needed_tailroom = tailroom;
    }
    dev_set_tso_max_segs(dev, tso_max_segs);
    netif_set_tso_max_size(dev, tso_max_size);
    // Comes last because the recompute reads the new gso_partial_features and the listeners should
    // find the new sets and limits in place.
    dev_features_recompute_notify(dev);
}
