// Link messages: the message that describes a device, the link requests
// (new, set, delete, get and dump), announcements of device events,
// link types and alternative names.
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/errno.h>
#include <orvex/mutex.h>
#include <orvex/netdevice.h>
#include <orvex/nlattr.h>
#include <orvex/printk.h>
#include <orvex/rtnetlink.h>
#include <orvex/slab.h>
#include <orvex/sock.h>
#include <orvex/socket.h>
#include <orvex/string.h>
#include <orvex/umh.h>

#include "dev_internal.h"

// Turns link requests from routing sockets into device changes, and device state into link
// messages. Requests enter through link_handlers, are parsed by parse_link() against the tables
// that policies_init() fills, find their namespace and device, and go on to rtnl_change_link() or
// to creation through a registered link type. rtnl_fill_link_msg() writes the message for get,
// dump and announcements alike, and rtnl_link_msg_size() has to reserve enough room for it.
// link_types_mutex guards the link types and family_ops_lock the changes to the address families.
// rtnl_link_init() fills the tables before it registers the handlers.
enum {
    // The position is the attribute number on the wire, so entries must not be moved: IFLA_IFNAME
    // is 3 and IFLA_AF_SPEC is 26, the literal that fill_af_spec() uses.
    IFLA_UNSPEC, IFLA_ADDRESS, IFLA_BROADCAST, IFLA_IFNAME, IFLA_MTU, IFLA_LINK, IFLA_QDISC, IFLA_STATS, IFLA_COST,
    IFLA_PRIORITY, IFLA_MASTER, IFLA_WIRELESS, IFLA_PROTINFO, IFLA_TXQLEN, IFLA_MAP, IFLA_WEIGHT, IFLA_OPERSTATE,
    IFLA_LINKMODE, IFLA_LINKINFO, IFLA_NET_NS_PID, IFLA_IFALIAS, IFLA_NUM_VF, IFLA_VFINFO_LIST, IFLA_STATS64,
    IFLA_VF_PORTS, IFLA_PORT_SELF, IFLA_AF_SPEC, IFLA_GROUP, IFLA_NET_NS_FD, IFLA_EXT_MASK, IFLA_PROMISCUITY,
    IFLA_NUM_TX_QUEUES, IFLA_NUM_RX_QUEUES, IFLA_CARRIER, IFLA_PHYS_PORT_ID, IFLA_CARRIER_CHANGES,
    IFLA_PHYS_SWITCH_ID, IFLA_LINK_NETNSID, IFLA_PHYS_PORT_NAME, IFLA_PROTO_DOWN, IFLA_GSO_MAX_SEGS,
    IFLA_GSO_MAX_SIZE, IFLA_PAD, IFLA_XDP, IFLA_EVENT, IFLA_NEW_NETNSID, IFLA_TARGET_NETNSID,
    IFLA_CARRIER_UP_COUNT, IFLA_CARRIER_DOWN_COUNT, IFLA_NEW_IFINDEX, IFLA_MIN_MTU, IFLA_MAX_MTU, IFLA_PROP_LIST,
    IFLA_ALT_IFNAME, IFLA_PERM_ADDRESS, IFLA_PROTO_DOWN_REASON, IFLA_PARENT_DEV_NAME, IFLA_PARENT_DEV_BUS_NAME,
    IFLA_GRO_MAX_SIZE, IFLA_TSO_MAX_SIZE, IFLA_TSO_MAX_SEGS, IFLA_ALLMULTI, IFLA_DEVLINK_PORT,
    IFLA_GSO_IPV4_MAX_SIZE, IFLA_GRO_IPV4_MAX_SIZE, IFLA_DPLL_PIN, IFLA_MAX_PACING_OFFLOAD_HORIZON,
    IFLA_NETNS_IMMUTABLE, IFLA_HEADROOM, IFLA_TAILROOM,
    IFLA_MAX = IFLA_TAILROOM,
};
enum { IFLA_VF_INFO_UNSPEC, IFLA_VF_INFO };
enum { IFLA_INFO_UNSPEC, IFLA_INFO_KIND, IFLA_INFO_DATA, IFLA_INFO_XSTATS, IFLA_INFO_SLAVE_KIND, IFLA_INFO_SLAVE_DATA };
#define IFLA_INFO_MAX 5
enum { IFLA_XDP_UNSPEC, IFLA_XDP_FD, IFLA_XDP_ATTACHED, IFLA_XDP_FLAGS, IFLA_XDP_PROG_ID, IFLA_XDP_DRV_PROG_ID,
       IFLA_XDP_SKB_PROG_ID, IFLA_XDP_HW_PROG_ID, IFLA_XDP_EXPECTED_FD, IFLA_XDP_MAX = IFLA_XDP_EXPECTED_FD };
#define RTEXT_FILTER_SKIP_STATS 0x8
#define RTEXT_FILTER_NO_LOCK 0x100

#define RTM_NEWLINKPROP 108
#define RTM_DELLINKPROP 109

// The fixed header of a link message. Attributes start right after it, which is why its size is
// asserted. ifi_change tells which bits of ifi_flags a request means to touch.
struct ifinfomsg {
    u8 ifi_family;
    u8 pad;
    u16 ifi_type;
    s32 ifi_index;
    u32 ifi_flags;
    u32 ifi_change;
};
static_assert(sizeof(ifinfomsg) == 16);

// The members take 3 * 8 + 2 + 1 + 1 = 28 bytes, and the alignment of the u64 fields pads that to
// 32, the size sent in IFLA_MAP.
struct rtnl_link_ifmap {
    u64 mem_start, mem_end, base_addr;
    u16 irq;
    u8 dma, port;
};
static_assert(sizeof(rtnl_link_ifmap) == 32);

const rtnl_link_type* rtnl_link_kind_find(const char* kind);

bool rtnl_link_type_refunds(const rtnl_link_type* t) { return t->netns_refund; }
// Returns false, with nothing queued, when the type cannot delete its devices. Otherwise the
// device is handed to the type together with head, and the caller has to finish the unregistration
// of what was queued there.
bool rtnl_link_type_dellink(const rtnl_link_type* t, net_device* dev, list_head* head) {
    if (!t->dellink) return false;
    t->dellink(dev, head);
    return true;
}

namespace {

DEFINE_MUTEX(link_types_mutex);
LIST_HEAD(link_types);
DEFINE_SPINLOCK(family_ops_lock);
LIST_HEAD(family_ops_list);

// Returns null for a family that registered nothing; both users turn that into -EAFNOSUPPORT.
rtnl_family_ops* family_ops_find(int family) {
    rtnl_family_ops* o;
    list_for_each_entry(o, &family_ops_list, list) if (o->family == family) return o;
    return nullptr;
}

// Writes one nest per address family inside the outer IFLA_AF_SPEC nest. An error leaves the nests
// open, which is fine because rtnl_fill_link_msg() cancels the whole message then.
int fill_af_spec(skbuff* skb, const net_device* dev, u32 ext) {
    if (list_empty(&family_ops_list)) return 0;
    nlattr* af = nla_nest_start_noflag(skb, 26);  // IFLA_AF_SPEC
    if (!af) return -EMSGSIZE;
    rtnl_family_ops* o;
    list_for_each_entry(o, &family_ops_list, list) {
        if (!o->fill_link_af) continue;
        nlattr* af = nla_nest_start_noflag(skb, o->family);
        if (!af) return -EMSGSIZE;
        int err = o->fill_link_af(skb, dev, ext);
        // -ENODATA means that the family has nothing to say about this device: its empty nest is
        // removed and the walk goes on. Other negative results end the message.
        if (err == -ENODATA) {
            nla_nest_cancel(skb, af);
        } else if (err < 0) {
            return err;
        } else {
            nla_nest_end(skb, af);
        }
    }
    nla_nest_end(skb, af);
    return 0;
}

// Mirrors fill_af_spec(): 4 bytes for the outer nest, plus a nest header and the family's own
// estimate for each family that gives one. A family that fills data without giving a size eats
// into the room of the other attributes.
size_t af_spec_size(const net_device* dev, u32 ext) {
    size_t n = nla_total_size(0);
    rtnl_family_ops* o;
    list_for_each_entry(o, &family_ops_list, list) {
        if (o->get_link_af_size) n += nla_total_size(0) + o->get_link_af_size(dev, ext);
    }
    return n;
}

nla_policy_entry make(u8 type, u16 len = 0) {
    nla_policy_entry e{};
    e.type = type;
    e.len = len;
    return e;
}

// Indexed by attribute number and empty until policies_init() has run, so no request may be parsed
// before that.
nla_policy_entry ifla_policy[IFLA_MAX + 1];
nla_policy_entry ifla_info_policy[IFLA_INFO_MAX + 1];
nla_policy_entry ifla_xdp_policy[IFLA_XDP_MAX + 1];

void policies_init() {
    ifla_policy[IFLA_UNSPEC].strict_start_type = IFLA_IFNAME + 1;
    // The limit leaves out the terminating zero, so an accepted name fits the IFNAMSIZ buffers
    // that the handlers copy it into.
    ifla_policy[IFLA_IFNAME] = make(NLA_STRING, IFNAMSIZ - 1);
    ifla_policy[IFLA_ADDRESS] = make(NLA_BINARY, MAX_ADDR_LEN);
    ifla_policy[IFLA_BROADCAST] = make(NLA_BINARY, MAX_ADDR_LEN);
    ifla_policy[IFLA_MAP] = make(NLA_BINARY, sizeof(rtnl_link_ifmap));
    ifla_policy[IFLA_MTU] = make(NLA_U32);
    ifla_policy[IFLA_LINK] = make(NLA_U32);
    ifla_policy[IFLA_MASTER] = make(NLA_U32);
    ifla_policy[IFLA_CARRIER] = make(NLA_U8);
    ifla_policy[IFLA_TXQLEN] = make(NLA_U32);
    ifla_policy[IFLA_WEIGHT] = make(NLA_U32);
    ifla_policy[IFLA_OPERSTATE] = make(NLA_U8);
    ifla_policy[IFLA_LINKMODE] = make(NLA_U8);
    ifla_policy[IFLA_LINKINFO] = make(NLA_NESTED);
    ifla_policy[IFLA_NET_NS_PID] = make(NLA_U32);
    ifla_policy[IFLA_NET_NS_FD] = make(NLA_U32);
    ifla_policy[IFLA_IFALIAS] = make(NLA_STRING, 255);
    ifla_policy[IFLA_VFINFO_LIST] = make(NLA_NESTED);
    ifla_policy[IFLA_VF_PORTS] = make(NLA_NESTED);
    ifla_policy[IFLA_PORT_SELF] = make(NLA_NESTED);
    ifla_policy[IFLA_AF_SPEC] = make(NLA_NESTED);
    ifla_policy[IFLA_EXT_MASK] = make(NLA_U32);
    ifla_policy[IFLA_PROMISCUITY] = make(NLA_U32);
    ifla_policy[IFLA_NUM_TX_QUEUES] = make(NLA_U32);
    ifla_policy[IFLA_NUM_RX_QUEUES] = make(NLA_U32);
    ifla_policy[IFLA_GSO_MAX_SEGS] = make(NLA_U32);
    ifla_policy[IFLA_GSO_MAX_SIZE] = make(NLA_U32);
    ifla_policy[IFLA_PHYS_PORT_ID] = make(NLA_BINARY, 32);
    ifla_policy[IFLA_CARRIER_CHANGES] = make(NLA_U32);
    ifla_policy[IFLA_PHYS_SWITCH_ID] = make(NLA_BINARY, 32);
    ifla_policy[IFLA_LINK_NETNSID] = make(NLA_S32);
    ifla_policy[IFLA_PROTO_DOWN] = make(NLA_U8);
    ifla_policy[IFLA_XDP] = make(NLA_NESTED);
    ifla_policy[IFLA_EVENT] = make(NLA_U32);
    ifla_policy[IFLA_GROUP] = make(NLA_U32);
    ifla_policy[IFLA_TARGET_NETNSID] = make(NLA_S32);
    ifla_policy[IFLA_CARRIER_UP_COUNT] = make(NLA_U32);
    ifla_policy[IFLA_CARRIER_DOWN_COUNT] = make(NLA_U32);
    ifla_policy[IFLA_MIN_MTU] = make(NLA_U32);
    ifla_policy[IFLA_MAX_MTU] = make(NLA_U32);
    ifla_policy[IFLA_PROP_LIST] = make(NLA_NESTED);
    ifla_policy[IFLA_ALT_IFNAME] = make(NLA_STRING, ALTIFNAMSIZ - 1);
    // NLA_REJECT makes parsing fail when a request carries the attribute. It marks values that are
    // reported in messages but cannot be set, such as this one, the TSO limits and the headroom.
    ifla_policy[IFLA_PERM_ADDRESS] = make(NLA_REJECT);
    ifla_policy[IFLA_PROTO_DOWN_REASON] = make(NLA_NESTED);
    ifla_policy[IFLA_NEW_IFINDEX] = make(NLA_S32);
    ifla_policy[IFLA_PARENT_DEV_NAME] = make(NLA_NUL_STRING);
    ifla_policy[IFLA_GRO_MAX_SIZE] = make(NLA_U32);
    ifla_policy[IFLA_TSO_MAX_SIZE] = make(NLA_REJECT);
    ifla_policy[IFLA_TSO_MAX_SEGS] = make(NLA_REJECT);
    ifla_policy[IFLA_ALLMULTI] = make(NLA_REJECT);
    ifla_policy[IFLA_GSO_IPV4_MAX_SIZE] = make(NLA_U32);
    ifla_policy[IFLA_GRO_IPV4_MAX_SIZE] = make(NLA_U32);
    ifla_policy[IFLA_NETNS_IMMUTABLE] = make(NLA_REJECT);
    ifla_policy[IFLA_HEADROOM] = make(NLA_REJECT);
    ifla_policy[IFLA_TAILROOM] = make(NLA_REJECT);
    ifla_xdp_policy[IFLA_XDP_FD] = make(NLA_S32);
    ifla_xdp_policy[IFLA_XDP_EXPECTED_FD] = make(NLA_S32);
    ifla_xdp_policy[IFLA_XDP_ATTACHED] = make(NLA_U8);
    ifla_xdp_policy[IFLA_XDP_FLAGS] = make(NLA_U32);
    ifla_xdp_policy[IFLA_XDP_PROG_ID] = make(NLA_U32);
    // Has no length limit here; rtnl_newlink_req() cuts the kind down to its own buffer when
    // copying.
    ifla_info_policy[IFLA_INFO_KIND] = make(NLA_STRING);
    ifla_info_policy[IFLA_INFO_DATA] = make(NLA_NESTED);
    ifla_info_policy[IFLA_INFO_SLAVE_KIND] = make(NLA_STRING);
    ifla_info_policy[IFLA_INFO_SLAVE_DATA] = make(NLA_NESTED);
}

// An upper estimate for rtnl_fill_link_msg(). Too small a result makes the writer fail with
// -EMSGSIZE, which the callers report with WARN_ON, so a new attribute there needs its room here.
// For scale, nla_total_size(4) is 8 (header plus value), so the 40 small values reserve 320 bytes.
size_t rtnl_link_msg_size(const net_device* dev, u32 ext_mask) {
    (void)ext_mask;
    size_t s = NLMSG_ALIGN(sizeof(ifinfomsg));
    s += nla_total_size(IFNAMSIZ) + nla_total_size(256);            // name, alias
    s += 2 * nla_total_size(dev->addr_len) + nla_total_size(MAX_ADDR_LEN);
    // The extra 4 bytes are for the IFLA_PAD attribute that may go before data aligned to 64 bits;
    // the 64-bit statistics below get the same.
    s += nla_total_size(sizeof(rtnl_link_ifmap) + 4);
    s += nla_total_size(sizeof(rtnl_link_stats64) + 4) + nla_total_size(96);
    s += 40 * nla_total_size(4) + nla_total_size(IFNAMSIZ) /* qdisc */;
    s += nla_total_size(0) + nla_total_size(1) + 4 * nla_total_size(4);  // xdp
    // Alternative names are counted at their greatest length, so the estimate grows with
    // altnames_count and has to be computed anew for each message.
    s += nla_total_size(0) + dev->altnames_count * nla_total_size(ALTIFNAMSIZ) + nla_total_size(8);
    s += af_spec_size(dev, ext_mask);
    if (const rtnl_link_type* t = dev->rtnl_link_ops) {
        // strlen plus one, since the kind goes out as a string with its terminating zero.
        s += nla_total_size(0) + nla_total_size((int)strlen(t->kind) + 1);
        if (t->get_size) s += nla_total_size(0) + t->get_size(dev);
    }
    return s;
}

// IFLA_XDP: how programs are attached and their ids.
int fill_xdp(skbuff* skb, net_device* dev) {
    nlattr* xdp = nla_nest_start_noflag(skb, IFLA_XDP);
    if (!xdp) return -EMSGSIZE;
    // Each mode with the value for IFLA_XDP_ATTACHED and the attribute that carries its program
    // id: 5, 6 and 7 are IFLA_XDP_DRV_PROG_ID, IFLA_XDP_SKB_PROG_ID and IFLA_XDP_HW_PROG_ID.
    static const struct {
        int mode;
        u8 attached;
        int id_attr;
    } modes[] = {{XDP_MODE_SKB, 2, 6}, {XDP_MODE_DRV, 1, 5}, {XDP_MODE_HW, 3, 7}};
    u8 attached = 0;
    u32 one_id = 0;
    for (auto& m : modes) {
        u32 id = dev_xdp_prog_id_get(dev, m.mode);
        if (!id) continue;
        // A second program turns the value into 4, meaning several. Driver id 9 alone gives
        // attached 1 and one_id 9; with id 7 in the skb mode as well, the value goes from 2 to 4.
        attached = attached ? 4 : m.attached;
        one_id = id;
        if (nla_put_u32(skb, m.id_attr, id)) return -EMSGSIZE;
    }
    if (nla_put_u8(skb, IFLA_XDP_ATTACHED, attached)) return -EMSGSIZE;
    // A single id makes sense for one program only, so with several attached the reader has to
    // take the ids of the modes.
    if (attached && attached != 4 && nla_put_u32(skb, 4, one_id)) return -EMSGSIZE;  // IFLA_XDP_PROG_ID
    nla_nest_end(skb, xdp);
    return 0;
}

// IFLA_LINKINFO of a device made by a link type: its kind and data.
int fill_link_info(skbuff* skb, const net_device* dev) {
    const rtnl_link_type* t = dev->rtnl_link_ops;
    if (!t) return 0;
    nlattr* li = nla_nest_start_noflag(skb, IFLA_LINKINFO);
    if (!li || nla_put_string(skb, IFLA_INFO_KIND, t->kind)) return -EMSGSIZE;
    // A type without fill_info still reports its kind; the data nest is then left out rather than
    // sent empty.
    if (t->fill_info) {
        nlattr* data = nla_nest_start_noflag(skb, IFLA_INFO_DATA);
        if (!data || t->fill_info(skb, dev) < 0) return -EMSGSIZE;
        nla_nest_end(skb, data);
    }
    nla_nest_end(skb, li);
    return 0;
}

int fill_stats(skbuff* skb, net_device* dev) {
    // Reserves the space first and lets dev_get_stats() write straight into the message. The
    // reservation is aligned because the block is read as 64-bit values.
    nlattr* a = nla_reserve_aligned64(skb, IFLA_STATS64, sizeof(rtnl_link_stats64), IFLA_PAD);
    if (!a) return -EMSGSIZE;
    rtnl_link_stats64* sp = (rtnl_link_stats64*)nla_data(a);
    dev_get_stats(dev, sp);
    nlattr* b = nla_reserve(skb, IFLA_STATS, 96);
    if (!b) return -EMSGSIZE;
    u32* v = (u32*)nla_data(b);
    const u64* s = (const u64*)sp;
    // The older block holds the first 24 counters cut to 32 bits (24 * 4 = 96 bytes), so large
    // counts wrap: 0x100000005 is sent as 5. It relies on both layouts having these counters in
    // the same order.
    for (int i = 0; i < 24; i++) v[i] = (u32)s[i];
    return 0;
}

int fill_prop_list(skbuff* skb, net_device* dev) {
    // name_entry is the node of the device's main name and heads the list of its alternative
    // names, so an empty list means that there are none and no nest is written.
    if (list_empty(&dev->name_entry->list)) return 0;
    nlattr* nest = nla_nest_start_noflag(skb, IFLA_PROP_LIST);
    if (!nest) return -EMSGSIZE;
    name_node* nn;
    list_for_each_entry(nn, &dev->name_entry->list, list) {
        if (nla_put_string(skb, IFLA_ALT_IFNAME, nn->name)) {
            nla_nest_cancel(skb, nest);
            return -EMSGSIZE;
        }
    }
    nla_nest_end(skb, nest);
    return 0;
}

}  // namespace

// The writer of a link message.
int rtnl_fill_link_msg(skbuff* skb, net_device* dev, net* src_net, int type, u32 pid, u32 seq, u32 change,
                       unsigned int flags, u32 ext_filter_mask, u32 event, const int* new_nsid, int new_ifindex,
                       int tgt_netnsid) {
    (void)src_net;
    // Everything below is appended after this header. The message counts as complete once
    // nlmsg_end() has set its length, and a failure on the way goes to the cancel at the end.
    nlmsghdr* nlh = nlmsg_put(skb, pid, seq, type, sizeof(ifinfomsg), (int)flags);
    if (!nlh) return -EMSGSIZE;
    ifinfomsg* ifm = (ifinfomsg*)nlmsg_data(nlh);
    ifm->ifi_family = 0;
    ifm->pad = 0;
    ifm->ifi_type = dev->type;
    ifm->ifi_index = dev->ifindex;
    ifm->ifi_flags = dev_visible_flags(dev);
    ifm->ifi_change = change;
    char name[IFNAMSIZ];
    dev_name_snapshot(dev, name);
    // A device that is not running is reported as down, whatever state is stored in it.
    u8 operstate = netif_running(dev) ? dev->operstate : IF_OPER_DOWN;
    u32 master = 0;
    // Echoes the namespace id that the requester used; a negative value, as announcements pass,
    // leaves it out.
    if (tgt_netnsid >= 0 && nla_put_s32(skb, IFLA_TARGET_NETNSID, tgt_netnsid)) goto fail;
    if (nla_put_string(skb, IFLA_IFNAME, name) || nla_put_u32(skb, IFLA_TXQLEN, dev->tx_queue_len) ||
        nla_put_u8(skb, IFLA_OPERSTATE, operstate) || nla_put_u8(skb, IFLA_LINKMODE, dev->link_mode) ||
        nla_put_u8(skb, IFLA_NETNS_IMMUTABLE, dev->netns_immutable) || nla_put_u32(skb, IFLA_MTU, dev->mtu) ||
        nla_put_u32(skb, IFLA_MIN_MTU, dev->min_mtu) || nla_put_u32(skb, IFLA_MAX_MTU, dev->max_mtu) ||
        nla_put_u32(skb, IFLA_GROUP, (u32)dev->group) || nla_put_u32(skb, IFLA_PROMISCUITY, dev->promiscuity) ||
        nla_put_u32(skb, IFLA_ALLMULTI, dev->allmulti) || nla_put_u32(skb, IFLA_NUM_TX_QUEUES, dev->num_tx_queues) ||
        nla_put_u32(skb, IFLA_GSO_MAX_SEGS, dev->gso_max_segs) ||
        nla_put_u32(skb, IFLA_GSO_MAX_SIZE, dev->gso_max_size) ||
        nla_put_u32(skb, IFLA_GRO_MAX_SIZE, dev->gro_max_size) ||
        nla_put_u32(skb, IFLA_GSO_IPV4_MAX_SIZE, dev->gso_ipv4_max_size) ||
        nla_put_u32(skb, IFLA_GRO_IPV4_MAX_SIZE, dev->gro_ipv4_max_size) ||
        nla_put_u32(skb, IFLA_TSO_MAX_SIZE, dev->tso_max_size) ||
        nla_put_u32(skb, IFLA_TSO_MAX_SEGS, dev->tso_max_segs) ||
        nla_put_u32(skb, IFLA_MAX_PACING_OFFLOAD_HORIZON, 0) ||
        (master && nla_put_u32(skb, IFLA_MASTER, master)) ||
        nla_put_u8(skb, IFLA_CARRIER, netif_carrier_ok(dev)))
        goto fail;
    {
        char alias[256];
        if (dev_alias_get(dev, alias, sizeof(alias)) > 0 && nla_put_string(skb, IFLA_IFALIAS, alias)) goto fail;
    }
    {
        // Both counters are read once, so that the three attributes agree: 3 ups and 2 downs give
        // 5 changes. Reading them again for the sum could mix in a later event.
        u32 up = (u32)atomic_read(&dev->carrier_up_count), down = (u32)atomic_read(&dev->carrier_down_count);
        if (nla_put_u32(skb, IFLA_CARRIER_CHANGES, up + down) || nla_put_u32(skb, IFLA_CARRIER_UP_COUNT, up) ||
            nla_put_u32(skb, IFLA_CARRIER_DOWN_COUNT, down) || nla_put_u16(skb, IFLA_HEADROOM, dev->needed_headroom) ||
            nla_put_u16(skb, IFLA_TAILROOM, dev->needed_tailroom) || nla_put_u8(skb, IFLA_PROTO_DOWN, dev->proto_down))
            goto fail;
    }
    if (dev->proto_down_reason) {
        nlattr* pr = nla_nest_start(skb, IFLA_PROTO_DOWN_REASON);
        if (!pr || nla_put_u32(skb, 2, dev->proto_down_reason)) goto fail;
        nla_nest_end(skb, pr);
    }
    // Code 0 means that there is no particular event to name, and the attribute is left out.
    if (event && nla_put_u32(skb, IFLA_EVENT, event)) goto fail;
    if (dev->addr_len) {
        if (nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->dev_addr) ||
            nla_put(skb, IFLA_BROADCAST, dev->addr_len, dev->broadcast))
            goto fail;
    }
    // Statistics are the bulkiest fixed part, so a requester may ask to go without them. The size
    // estimate does not shrink for that.
    if (!(ext_filter_mask & RTEXT_FILTER_SKIP_STATS) && fill_stats(skb, dev)) goto fail;
    if (fill_xdp(skb, dev)) goto fail;
    if (fill_link_info(skb, dev)) goto fail;
    if (new_nsid && nla_put_s32(skb, IFLA_NEW_NETNSID, *new_nsid)) goto fail;
    if (new_nsid && nla_put_s32(skb, IFLA_NEW_IFINDEX, new_ifindex)) goto fail;
    {
        bool perm = false;
        // The permanent address goes out if at least one of its bytes is set; an all-zero one
        // counts as not known.
        for (int i = 0; i < dev->addr_len; i++) perm |= dev->perm_addr[i] != 0;
        if (perm && nla_put(skb, IFLA_PERM_ADDRESS, dev->addr_len, dev->perm_addr)) goto fail;
    }
    // IFLA_LINK names the device underneath; a device that gives its own index has none, so
    // nothing is sent.
    if (dev_link_ifindex(dev) != dev->ifindex && nla_put_u32(skb, IFLA_LINK, (u32)dev_link_ifindex(dev))) goto fail;
    if (nla_put_string(skb, IFLA_QDISC, dev_root_qdisc_id(dev))) goto fail;
    if (fill_af_spec(skb, dev, ext_filter_mask)) goto fail;
    {
        rtnl_link_ifmap map = {};
        if (nla_put_64bit(skb, IFLA_MAP, sizeof(map), &map, IFLA_PAD)) goto fail;
    }
    if (fill_prop_list(skb, dev)) goto fail;
    nlmsg_end(skb, nlh);
    return 0;
fail:
    // Takes the half-written message out of the buffer again. A dump needs this, since the same
    // buffer already holds complete messages for earlier devices.
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

// Builds an announcement and returns null on failure, after marking the error on the link group so
// that its listeners can learn that they missed a message. A negative new_nsid means no move
// between namespaces, and then new_ifindex is not sent either.
skbuff* rtnl_build_link_msg(int type, net_device* dev, unsigned int change, u32 event, gfp_t flags, int new_nsid,
                            int new_ifindex, u32 portid, const nlmsghdr* nlh) {
    net* ns = dev_net(dev);
    skbuff* skb = nlmsg_new(rtnl_link_msg_size(dev, 0), flags);
    if (!skb) {
        rtnl_mark_group_error(ns, RTNLGRP_LINK, -ENOBUFS);
        return nullptr;
    }
    int err = rtnl_fill_link_msg(skb, dev, ns, type, portid, nlh ? nlh->nlmsg_seq : 0, change, 0, 0, event,
                                 new_nsid >= 0 ? &new_nsid : nullptr, new_ifindex, -1);
    if (err < 0) {
        // -EMSGSIZE here means that rtnl_link_msg_size() reserved less than the writer needed,
        // which is an error in this code and not in the request.
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
        rtnl_mark_group_error(ns, RTNLGRP_LINK, err);
        return nullptr;
    }
    return skb;
}

void rtnl_send_link_msg(skbuff* skb, net* ns, u32 portid, const nlmsghdr* nlh) {
    rtnl_send_notification(skb, ns, portid, RTNLGRP_LINK, nlh, GFP_KERNEL);
}

extern "C" void rtnl_announce_link(int type, net_device* dev, unsigned int change, gfp_t flags, u32 portid,
                                   const nlmsghdr* nlh) {
    // Devices that are not registered, whether not yet or no longer, are not announced through
    // this path.
    if (dev->reg_state != NETREG_REGISTERED) return;
    skbuff* skb = rtnl_build_link_msg(type, dev, change, 0, flags, -1, 0, portid, nlh);
    if (skb) rtnl_send_link_msg(skb, dev_net(dev), portid, nlh);
}

namespace {

// Turns device events into RTM_NEWLINK announcements. The first group of cases sets a code that
// listeners get in IFLA_EVENT, the second announces with code 0 and so without it, and other
// events are ignored here. It returns NOTIFY_DONE throughout, so it does not stop an event.
int rtnl_link_event(notifier_entry*, unsigned long event, void* ptr) {
    net_device* dev = netdev_notifier_info_to_dev(ptr);
    u32 code = 0;
    switch (event) {
    case NETDEV_REBOOT: code = 1; break;
    case NETDEV_FEAT_CHANGE: code = 2; break;
    case NETDEV_BONDING_FAILOVER: code = 3; break;
    case NETDEV_NOTIFY_PEERS: code = 4; break;
    case NETDEV_RESEND_IGMP: code = 5; break;
    case NETDEV_CHANGEINFODATA: code = 6; break;
    case NETDEV_CHANGEMTU: case NETDEV_CHANGEADDR: case NETDEV_CHANGENAME: case NETDEV_POST_TYPE_CHANGE:
    case NETDEV_CHANGEUPPER: case NETDEV_CHANGELOWERSTATE: case NETDEV_CHANGE_TX_QUEUE_LEN:
        break;
    default:
        return NOTIFY_DONE;
    }
    // A link being created is announced once it is configured.
    if (dev->reg_state != NETREG_REGISTERED || dev->rtnl_link_initializing) return NOTIFY_DONE;
    skbuff* skb = rtnl_build_link_msg(RTM_NEWLINK, dev, 0, code, GFP_KERNEL, -1, 0, 0, nullptr);
    if (skb) rtnl_send_link_msg(skb, dev_net(dev), 0, nullptr);
    return NOTIFY_DONE;
}

notifier_entry rtnl_dev_notifier = {rtnl_link_event, nullptr, 0};

// The header length is checked first, because the attributes are located behind a full ifinfomsg.
// On success tb holds a pointer into the request for each attribute present and null for the
// others, so it is valid only as long as the request.
int parse_link(nlmsghdr* nlh, nlattr** tb, netlink_ext_ack* extack) {
    if (nlmsg_len(nlh) < (int)sizeof(ifinfomsg)) return -EINVAL;
    return __nla_parse(tb, IFLA_MAX, nlmsg_attrdata(nlh, sizeof(ifinfomsg)), nlmsg_attrlen(nlh, sizeof(ifinfomsg)),
                       ifla_policy, NL_VALIDATE_LIBERAL, extack);
}

// The namespace a request names, with a reference; the requester's own
// when none.
net* link_target_ns(skbuff* skb, nlattr** tb, netlink_ext_ack* extack) {
    net* ns = sock_net(skb->sk);
    // The three ways to name a namespace exclude each other; a request with both a pid and an fd
    // counts 2 and is refused instead of one winning silently.
    int given = !!tb[IFLA_NET_NS_PID] + !!tb[IFLA_NET_NS_FD] + !!tb[IFLA_TARGET_NETNSID];
    if (given > 1) {
        NL_SET_ERR_MSG(extack, "multiple netns identifying attributes specified");
        return (net*)ERR_PTR(-EINVAL);
    }
    net* target;
    if (tb[IFLA_NET_NS_PID]) target = get_net_ns_by_pid((int)nla_get_u32(tb[IFLA_NET_NS_PID]));
    else if (tb[IFLA_NET_NS_FD]) target = get_net_ns_by_fd((int)nla_get_u32(tb[IFLA_NET_NS_FD]));
    else if (tb[IFLA_TARGET_NETNSID]) {
        target = net_ns_lookup_by_nsid(ns, nla_get_s32(tb[IFLA_TARGET_NETNSID]));
        if (!target) target = (net*)ERR_PTR(-EINVAL);
    } else {
        // Takes a reference here as well, so that callers can drop one with put_net() whichever
        // way the namespace was found.
        return get_net(ns);
    }
    if (IS_ERR(target)) return target;
    // Needs CAP_NET_ADMIN in the namespace named, not just in the requester's own. On refusal the
    // reference is dropped here, since the caller gets an error pointer.
    if (!netlink_sender_ns_capable(skb, target->owner_ns, CAP_NET_ADMIN)) {
        put_net(target);
        return (net*)ERR_PTR(-EPERM);
    }
    return target;
}

net_device* link_find(net* ns, const ifinfomsg* ifm, nlattr** tb) {
    // A positive index wins and the names are then not used for the search, which lets a set
    // request carry a new name next to the index. Without an index IFLA_IFNAME goes before
    // IFLA_ALT_IFNAME, and null means not found or nothing to search by.
    if (ifm->ifi_index > 0) return __dev_get_by_index(ns, ifm->ifi_index);
    if (tb[IFLA_IFNAME] || tb[IFLA_ALT_IFNAME]) {
        char name[ALTIFNAMSIZ];
        nla_strscpy(name, tb[IFLA_IFNAME] ? tb[IFLA_IFNAME] : tb[IFLA_ALT_IFNAME], sizeof(name));
        return __dev_get_by_name(ns, name);
    }
    return nullptr;
}

// Checks a request before anything changes; without a device (a link to
// be created) only what needs none.
int rtnl_validate_link(net_device* dev, nlattr** tb, netlink_ext_ack* extack) {
    // Shorter addresses are refused because the change copies addr_len bytes out of the attribute:
    // with addr_len 6, an attribute of 4 bytes would be read past its end. Longer ones pass and
    // their tail is ignored.
    if (dev && ((tb[IFLA_ADDRESS] && nla_len(tb[IFLA_ADDRESS]) < dev->addr_len) ||
        (tb[IFLA_BROADCAST] && nla_len(tb[IFLA_BROADCAST]) < dev->addr_len)))
        return -EINVAL;
    if (dev && tb[IFLA_GSO_MAX_SIZE] && nla_get_u32(tb[IFLA_GSO_MAX_SIZE]) > dev->tso_max_size) {
        NL_SET_ERR_MSG(extack, "too big gso_max_size");
        return -EINVAL;
    }
    // Two limits apply: the device's own, and 65535, as the value is stored in 16 bits.
    if (dev && tb[IFLA_GSO_MAX_SEGS] &&
        (nla_get_u32(tb[IFLA_GSO_MAX_SEGS]) > 65535 || nla_get_u32(tb[IFLA_GSO_MAX_SEGS]) > dev->tso_max_segs)) {
        NL_SET_ERR_MSG(extack, "too big gso_max_segs");
        return -EINVAL;
    }
    if (tb[IFLA_GRO_MAX_SIZE] && nla_get_u32(tb[IFLA_GRO_MAX_SIZE]) > 524280) {
        NL_SET_ERR_MSG(extack, "too big gro_max_size");
        return -EINVAL;
    }
    if (dev && tb[IFLA_GSO_IPV4_MAX_SIZE] && nla_get_u32(tb[IFLA_GSO_IPV4_MAX_SIZE]) > dev->tso_max_size) {
        NL_SET_ERR_MSG(extack, "too big gso_ipv4_max_size");
        return -EINVAL;
    }
    if (tb[IFLA_GRO_IPV4_MAX_SIZE] && nla_get_u32(tb[IFLA_GRO_IPV4_MAX_SIZE]) > 524280) {
        NL_SET_ERR_MSG(extack, "too big gro_ipv4_max_size");
        return -EINVAL;
    }
    if (tb[IFLA_AF_SPEC]) {
        nlattr* af;
        int rem;
        nla_for_each_attr(af, (nlattr*)nla_data(tb[IFLA_AF_SPEC]), nla_len(tb[IFLA_AF_SPEC]), rem) {
            // Checks the families before anything is changed, including that set_link_af exists,
            // so that an unsupported family does not stop a request halfway. dev may be null here,
            // so validate_link_af has to cope with that.
            rtnl_family_ops* o = family_ops_find(nla_type(af));
            if (!o) return -EAFNOSUPPORT;
            if (!o->set_link_af) return -EOPNOTSUPP;
            if (o->validate_link_af) {
                int err = o->validate_link_af(dev, af, extack);
                if (err < 0) return err;
            }
        }
    }
    return 0;
}

// The flags a request asks for: the changed bits from the request, the
// others as they are (promiscuous and all-multicast as the user set them).
unsigned int link_combine_flags(const net_device* dev, const ifinfomsg* ifm) {
    // dev->flags may show promiscuous mode turned on by other users of the device, so those two
    // bits are taken from gflags. Otherwise an unrelated request would turn them into the user's
    // own setting.
    unsigned int cur = (dev->flags & ~(IFF_PROMISC | IFF_ALLMULTI)) | (dev->gflags & (IFF_PROMISC | IFF_ALLMULTI));
    // With flags 0x43 set now, a request with ifi_flags 0 and ifi_change 0x1 gives (0 & 1) | (0x43
    // & ~1) = 0x42, clearing one bit. With ifi_change 0 the requested flags replace the whole set.
    return ifm->ifi_change ? ((ifm->ifi_flags & ifm->ifi_change) | (cur & ~ifm->ifi_change)) : ifm->ifi_flags;
}

// Applies the attributes of a request one after the other and stops at the first error. Steps
// already done are not undone, so the order below is part of the behaviour, and what can be
// refused early belongs in rtnl_validate_link().
int rtnl_change_link(skbuff* skb, net_device* dev, net* tgt, const ifinfomsg* ifm, nlattr** tb,
                     netlink_ext_ack* extack, const nlmsghdr* nlh) {
    // notify asks for a state change call at the end, and modified arms the warning about a
    // request that failed after part of it was committed.
    bool modified = false, notify = false;
    int err = 0;
    char ifname[IFNAMSIZ] = {};
    if (tb[IFLA_IFNAME]) nla_strscpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ);
    // The move comes first, so that the remaining changes happen in the new namespace. It takes
    // the new name along, as the old one may be in use there. The device lock is not held yet,
    // which is why an error goes to out and not to unlock.
    if (tgt != dev_net(dev)) {
        int new_ifindex = tb[IFLA_NEW_IFINDEX] ? nla_get_s32(tb[IFLA_NEW_IFINDEX]) : 0;
        err = dev_move_to_namespace(dev, tgt, ifname[0] ? ifname : nullptr, new_ifindex, extack);
        if (err) goto out;
        modified = true;
    }
    if (needs_ops_lock(dev)) netdev_lock(dev);
    if (tb[IFLA_MAP]) {
        // A driver without the operation gives -EOPNOTSUPP, and one whose device is not present
        // gives -ENODEV before it is called.
        err = dev->ops->ndo_set_config ? (netif_device_present(dev) ? 0 : -ENODEV) : -EOPNOTSUPP;
        if (!err) err = dev->ops->ndo_set_config(dev, nla_data(tb[IFLA_MAP]));
        if (err) goto unlock;
        notify = true;
    }
    if (tb[IFLA_ADDRESS]) {
        // Builds a socket address: two bytes of device type, then the address. The buffer has room
        // for the longest address and the bytes after addr_len stay zero.
        u8 sa[2 + MAX_ADDR_LEN] = {};
        *(u16*)sa = dev->type;
        memcpy(sa + 2, nla_data(tb[IFLA_ADDRESS]), dev->addr_len);
        err = dev_mac_address_set(dev, sa, sizeof(sa), extack);
        if (err) goto unlock;
        modified = true;
    }
    if (tb[IFLA_MTU]) {
        err = dev_mtu_set_ext(dev, (int)nla_get_u32(tb[IFLA_MTU]), extack);
        if (err) goto unlock;
        modified = true;
    }
    if (tb[IFLA_GROUP]) {
        dev_group_set(dev, (int)nla_get_u32(tb[IFLA_GROUP]));
        notify = true;
    }
    // Renames only if the device was given by index. Without an index the name in the request is
    // what the device was found by, not a new one.
    if (ifm->ifi_index > 0 && ifname[0]) {
        err = dev_rename(dev, ifname);
        if (err < 0) goto unlock;
        modified = true;
    }
    if (tb[IFLA_IFALIAS]) {
        err = dev_alias_set(dev, (const char*)nla_data(tb[IFLA_IFALIAS]), strnlen((const char*)nla_data(tb[IFLA_IFALIAS]), (size_t)nla_len(tb[IFLA_IFALIAS])));
        if (err < 0) goto unlock;
        err = 0;
        notify = true;
    }
    // The address is copied directly, so the event has to be raised by hand; rtnl_link_event()
    // then announces it.
    if (tb[IFLA_BROADCAST]) {
        memcpy(dev->broadcast, nla_data(tb[IFLA_BROADCAST]), dev->addr_len);
        call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
    }
    if (ifm->ifi_flags || ifm->ifi_change) {
        err = dev_flags_change(dev, link_combine_flags(dev, ifm), extack);
        if (err < 0) goto unlock;
    }
    if (tb[IFLA_MASTER]) {
        // Fails for any value. It stands after the flags, so those and the earlier settings of the
        // same request are already in force.
        err = -EOPNOTSUPP;
        goto unlock;
    }
    if (tb[IFLA_CARRIER]) {
        err = dev_carrier_change(dev, nla_get_u8(tb[IFLA_CARRIER]));
        if (err) goto unlock;
        modified = true;
    }
    if (tb[IFLA_TXQLEN]) {
        err = dev_tx_queue_len_set(dev, nla_get_u32(tb[IFLA_TXQLEN]));
        if (err) goto unlock;
        modified = true;
    }
    if (tb[IFLA_GSO_MAX_SIZE]) {
        u32 v = nla_get_u32(tb[IFLA_GSO_MAX_SIZE]);
        // A size up to 65536 is taken over for IPv4 too. Since IFLA_GSO_IPV4_MAX_SIZE is handled
        // further down, an explicit value wins: 40000 together with an IPv4 value of 30000 ends as
        // 40000 and 30000. An unchanged size leaves the IPv4 one alone.
        if (dev->gso_max_size != v) {
            dev->gso_max_size = v;
            if (v <= 65536) dev->gso_ipv4_max_size = v;
            modified = true;
        }
    }
    if (tb[IFLA_GSO_MAX_SEGS] && dev->gso_max_segs != nla_get_u32(tb[IFLA_GSO_MAX_SEGS])) {
        dev->gso_max_segs = (u16)nla_get_u32(tb[IFLA_GSO_MAX_SEGS]);
        modified = true;
    }
    if (tb[IFLA_GRO_MAX_SIZE]) {
        // Works as for GSO: the IPv4 limit follows up to 65536, and the explicit IPv4 attribute is
        // applied afterwards.
        u32 v = nla_get_u32(tb[IFLA_GRO_MAX_SIZE]);
        if (dev->gro_max_size != v) {
            dev->gro_max_size = v;
            if (v <= 65536) dev->gro_ipv4_max_size = v;
            modified = true;
        }
    }
    if (tb[IFLA_GSO_IPV4_MAX_SIZE] && dev->gso_ipv4_max_size != nla_get_u32(tb[IFLA_GSO_IPV4_MAX_SIZE])) {
        dev->gso_ipv4_max_size = nla_get_u32(tb[IFLA_GSO_IPV4_MAX_SIZE]);
        modified = true;
    }
    if (tb[IFLA_GRO_IPV4_MAX_SIZE] && dev->gro_ipv4_max_size != nla_get_u32(tb[IFLA_GRO_IPV4_MAX_SIZE])) {
        dev->gro_ipv4_max_size = nla_get_u32(tb[IFLA_GRO_IPV4_MAX_SIZE]);
        modified = true;
    }
    if (tb[IFLA_OPERSTATE]) {
        // Only some transitions are accepted, and others are ignored without an error. Up is
        // reached from dormant, testing or unknown, and only while the device is flagged neither
        // dormant nor testing; dormant and testing are reached from up or unknown.
        u8 req = nla_get_u8(tb[IFLA_OPERSTATE]);
        u8 op = dev->operstate, nop = op;
        if (req == IF_OPER_UP) {
            if ((op == IF_OPER_DORMANT || op == IF_OPER_TESTING || op == IF_OPER_UNKNOWN) && !netif_dormant(dev) &&
                !netif_testing(dev))
                nop = IF_OPER_UP;
        } else if (req == IF_OPER_DORMANT || req == IF_OPER_TESTING) {
            if (op == IF_OPER_UP || op == IF_OPER_UNKNOWN) nop = req;
        }
        if (nop != op) {
            WRITE_ONCE(dev->operstate, nop);
            dev_announce_state_change(dev);
        }
    }
    if (tb[IFLA_LINKMODE]) {
        u8 m = nla_get_u8(tb[IFLA_LINKMODE]);
        if (dev->link_mode != m) {
            dev->link_mode = m;
            notify = true;
        }
    }
    if (tb[IFLA_VFINFO_LIST]) {
        // Virtual functions are set through driver operations that no
        // driver here has.
        nlattr* vf;
        int rem;
        nla_for_each_attr(vf, (nlattr*)nla_data(tb[IFLA_VFINFO_LIST]), nla_len(tb[IFLA_VFINFO_LIST]), rem) {
            // The first entry ends the request, with -EOPNOTSUPP for a well-formed one and -EINVAL
            // for another type. An empty list passes through the loop and is accepted.
            err = nla_type(vf) == IFLA_VF_INFO ? -EOPNOTSUPP : -EINVAL;
            goto unlock;
        }
        modified = true;
    }
    if (tb[IFLA_VF_PORTS] || tb[IFLA_PORT_SELF]) {
        err = -EOPNOTSUPP;
        goto unlock;
    }
    if (tb[IFLA_AF_SPEC]) {
        nlattr* af;
        int rem;
        nla_for_each_attr(af, (nlattr*)nla_data(tb[IFLA_AF_SPEC]), nla_len(tb[IFLA_AF_SPEC]), rem) {
            rtnl_family_ops* o = family_ops_find(nla_type(af));
            err = o ? o->set_link_af(dev, af, extack) : -EAFNOSUPPORT;
            if (err < 0) goto unlock;
            modified = true;
        }
    }
    if (tb[IFLA_PROTO_DOWN] || tb[IFLA_PROTO_DOWN_REASON]) {
        if (!dev->proto_down_capable) {
            NL_SET_ERR_MSG(extack, "Protodown not supported by device");
            err = -EOPNOTSUPP;
            goto unlock;
        }
        // Reasons first ({1 mask, 2 value}; without a mask the value is
        // the whole set), so that one request can clear the last reason and
        // protodown together.
        if (tb[IFLA_PROTO_DOWN_REASON]) {
            nlattr* pd[3] = {};
            nlattr* a;
            int rem;
            nla_for_each_attr(a, (nlattr*)nla_data(tb[IFLA_PROTO_DOWN_REASON]), nla_len(tb[IFLA_PROTO_DOWN_REASON]), rem) {
                // Indexes by type, so types above 2 are ignored and a repeated type replaces the
                // earlier one.
                if (nla_type(a) <= 2) pd[nla_type(a)] = a;
            }
            // The value is required and needs at least 4 bytes; the mask is optional but must be
            // exactly 4 or 8 bytes long, which decides how it is read below.
            if (!pd[2] || nla_len(pd[2]) < 4 || (pd[1] && nla_len(pd[1]) != 4 && nla_len(pd[1]) != 8)) {
                NL_SET_ERR_MSG(extack, "Invalid protodown reason value");
                err = -EINVAL;
                goto unlock;
            }
            unsigned long mask = 0;
            if (pd[1] && nla_len(pd[1]) == 8) {
                u64 m64;
                // Attributes are aligned to 4 bytes only, so the 8-byte mask is copied out rather
                // than read through a u64 pointer.
                memcpy(&m64, nla_data(pd[1]), 8);
                mask = (unsigned long)m64;
            } else if (pd[1]) {
                mask = nla_get_u32(pd[1]);
            }
            dev_proto_down_reason_change(dev, mask, nla_get_u32(pd[2]));
            modified = true;
        }
        if (tb[IFLA_PROTO_DOWN]) {
            bool down = nla_get_u8(tb[IFLA_PROTO_DOWN]);
            // Turning protodown off is refused while reasons remain. The test sees the reasons as
            // the step above left them, so a request that clears the last one passes.
            if (!down && dev->proto_down_reason) {
                NL_SET_ERR_MSG(extack, "Cannot clear protodown, active reasons");
                err = -EINVAL;
                goto unlock;
            }
            err = dev_proto_down_set(dev, down);
            if (err) goto unlock;
        }
    }
    if (tb[IFLA_XDP]) {
        nlattr* xdp[IFLA_XDP_MAX + 1];
        u32 xdp_flags = 0;
        err = __nla_parse(xdp, IFLA_XDP_MAX, (nlattr*)nla_data(tb[IFLA_XDP]), nla_len(tb[IFLA_XDP]), ifla_xdp_policy,
                          NL_VALIDATE_LIBERAL, nullptr);
        if (err < 0) goto unlock;
        // These two describe the present state and appear in messages that this code sends; a
        // request may not set them.
        if (xdp[IFLA_XDP_ATTACHED] || xdp[IFLA_XDP_PROG_ID]) {
            err = -EINVAL;
            goto unlock;
        }
        if (xdp[IFLA_XDP_FLAGS]) {
            xdp_flags = nla_get_u32(xdp[IFLA_XDP_FLAGS]);
            u32 modes = xdp_flags & XDP_FLAGS_MODES;
            // modes & (modes - 1) clears the lowest set bit, so anything left means that more than
            // one mode was asked for: 0x6 & 0x5 = 0x4 is refused, 0x4 & 0x3 = 0 passes. Flags
            // outside the known mask are refused too.
            if ((xdp_flags & ~XDP_FLAGS_MASK) || (modes & (modes - 1))) {
                err = -EINVAL;
                goto unlock;
            }
        }
        if (xdp[IFLA_XDP_FD]) {
            int expected_fd = -1;
            // A replace request has to say which program it believes is attached. Without the
            // replace flag expected_fd stays at -1 and an IFLA_XDP_EXPECTED_FD in the request is
            // not looked at.
            if (xdp_flags & XDP_FLAGS_REPLACE) {
                if (!xdp[IFLA_XDP_EXPECTED_FD]) {
                    err = -EINVAL;
                    goto unlock;
                }
                expected_fd = nla_get_s32(xdp[IFLA_XDP_EXPECTED_FD]);
            }
            err = dev_xdp_request(dev, extack, nla_get_s32(xdp[IFLA_XDP_FD]), expected_fd, xdp_flags);
            if (err) goto unlock;
            notify = true;
        }
    }
unlock:
    // Reached on success as well as on errors after the lock was taken, so each failure past that
    // point has to come through here.
    if (needs_ops_lock(dev)) netdev_unlock(dev);
out:
    (void)skb;
    (void)nlh;
    if (modified && notify && !err) netdev_state_change(dev);
    else if (notify && !err) netdev_state_change(dev);
    // Some changes took effect before the error, so the device may be in a mix of old and new
    // settings. The rate limit keeps repeated bad requests from flooding the log.
    if (err < 0 && modified && net_ratelimit())
        pr_warn("A link change request failed with some changes committed already. Interface %s may have been left with an inconsistent configuration, please check.\n",
                dev->name);
    return err;
}

// Changes an existing device. The namespace in the request is where the device shall go, while the
// device itself is looked up in the requester's own namespace; without such an attribute the two
// are the same and nothing moves.
int rtnl_setlink_req(skbuff* skb, nlmsghdr* nlh, netlink_ext_ack* extack) {
    nlattr* tb[IFLA_MAX + 1];
    int err = parse_link(nlh, tb, extack);
    if (err < 0) return err;
    const ifinfomsg* ifm = (const ifinfomsg*)nlmsg_data(nlh);
    if (ifm->ifi_index < 0) {
        NL_SET_ERR_MSG(extack, "ifindex can't be negative");
        return -EINVAL;
    }
    net* tgt = link_target_ns(skb, tb, extack);
    if (IS_ERR(tgt)) return (int)PTR_ERR(tgt);
    net_device* dev = nullptr;
    // One chain of conditions, so that each outcome reaches the single put_net() below: nothing
    // that names a device gives -EINVAL, a device not found -ENODEV, and the change runs only
    // after the validation passed.
    if (ifm->ifi_index <= 0 && !tb[IFLA_IFNAME] && !tb[IFLA_ALT_IFNAME]) err = -EINVAL;
    else if (!(dev = link_find(sock_net(skb->sk), ifm, tb))) err = -ENODEV;
    else if (!(err = rtnl_validate_link(dev, tb, extack))) err = rtnl_change_link(skb, dev, tgt, ifm, tb, extack, nlh);
    put_net(tgt);
    return err;
}

// Flags of a new device: the request's, then its first announcement (all
// bits changed) now that it is configured.
int rtnl_configure_link(net_device* dev, const ifinfomsg* ifm, u32 portid, const nlmsghdr* nlh,
                        netlink_ext_ack* extack) {
    unsigned int old_flags = dev->flags;
    if (ifm && (ifm->ifi_flags || ifm->ifi_change)) {
        // On failure the initializing mark stays set, so rtnl_link_event() keeps quiet about a
        // device that the caller is about to delete.
        int err = dev_flags_apply(dev, link_combine_flags(dev, ifm), extack);
        if (err < 0) return err;
    }
    if (dev->rtnl_link_initializing) {
        dev->rtnl_link_initializing = 0;
        dev_flags_notify(dev, old_flags, ~0u, portid, nlh);
    } else {
        // A device that was already announced reports only the bits that differ: 0x1002 becoming
        // 0x1003 gives 0x1.
        dev_flags_notify(dev, old_flags, dev->flags ^ old_flags, portid, nlh);
    }
    return 0;
}

// Takes the count from the request, else from the type, else 1, and accepts 1 to 4096. err is
// written only on failure, so the caller has to set it to 0 before; the returned count must not be
// used when it is set.
unsigned link_queue_count(nlattr* attr, unsigned (*type_count)(), const char* msg, int* err,
                          netlink_ext_ack* extack) {
    unsigned n = attr ? nla_get_u32(attr) : type_count ? type_count() : 1;
    if (n < 1 || n > 4096) {
        NL_SET_ERR_MSG(extack, msg);
        *err = -EINVAL;
    }
    return n;
}

// Allocates a device of a link type with the request's name, queues and
// settings.
net_device* rtnl_create_link(net* tgt, const char* ifname, unsigned char assign, const rtnl_link_type* type,
                             nlattr** tb, netlink_ext_ack* extack) {
    int err = 0;
    unsigned ntx = link_queue_count(tb[IFLA_NUM_TX_QUEUES], type->get_num_tx_queues,
                                    "Invalid number of transmit queues", &err, extack);
    if (err) return (net_device*)ERR_PTR(err);
    unsigned nrx = link_queue_count(tb[IFLA_NUM_RX_QUEUES], type->get_num_rx_queues,
                                    "Invalid number of receive queues", &err, extack);
    if (err) return (net_device*)ERR_PTR(err);
    net_device* dev = type->alloc ? type->alloc(tb, ifname, assign, ntx, nrx)
                                  : alloc_netdev_mqs((int)type->priv_size, ifname, assign, type->setup, ntx, nrx);
    // alloc may fail with null or with an error pointer, and callers of this function test for
    // error pointers only, so null is turned into one.
    if (!dev) return (net_device*)ERR_PTR(-ENOMEM);
    if (IS_ERR(dev)) return dev;
    // The fields from here on are set directly, without events or locks, because the device is not
    // registered yet and nobody else can find it.
    dev->nd_net = tgt;
    dev->rtnl_link_ops = type;
    // Keeps rtnl_link_event() from announcing the device while it is registered and set up;
    // rtnl_configure_link() clears the mark and sends the first announcement.
    dev->rtnl_link_initializing = 1;
    if (tb[IFLA_MTU]) {
        int mtu = (int)nla_get_u32(tb[IFLA_MTU]);
        // Checked against the limits that the type's setup gave the device, which is possible only
        // after the allocation; hence the device has to be freed on failure.
        err = dev_mtu_validate(dev, mtu, extack);
        if (err) {
            free_netdev(dev);
            return (net_device*)ERR_PTR(err);
        }
        dev->mtu = (unsigned)mtu;
    }
    if (tb[IFLA_ADDRESS]) {
        memcpy(dev->dev_addr, nla_data(tb[IFLA_ADDRESS]), (size_t)nla_len(tb[IFLA_ADDRESS]));
        dev->addr_assign_type = 3;  // set by the user
    }
    if (tb[IFLA_BROADCAST]) memcpy(dev->broadcast, nla_data(tb[IFLA_BROADCAST]), (size_t)nla_len(tb[IFLA_BROADCAST]));
    if (tb[IFLA_TXQLEN]) dev->tx_queue_len = nla_get_u32(tb[IFLA_TXQLEN]);
    if (tb[IFLA_OPERSTATE]) dev->operstate = nla_get_u8(tb[IFLA_OPERSTATE]);
    if (tb[IFLA_LINKMODE]) dev->link_mode = nla_get_u8(tb[IFLA_LINKMODE]);
    if (tb[IFLA_GROUP]) dev->group = (int)nla_get_u32(tb[IFLA_GROUP]);
    if (tb[IFLA_GSO_MAX_SIZE]) dev->gso_max_size = nla_get_u32(tb[IFLA_GSO_MAX_SIZE]);
    if (tb[IFLA_GSO_MAX_SEGS]) dev->gso_max_segs = (u16)nla_get_u32(tb[IFLA_GSO_MAX_SEGS]);
    if (tb[IFLA_GRO_MAX_SIZE]) dev->gro_max_size = nla_get_u32(tb[IFLA_GRO_MAX_SIZE]);
    if (tb[IFLA_GSO_IPV4_MAX_SIZE]) dev->gso_ipv4_max_size = nla_get_u32(tb[IFLA_GSO_IPV4_MAX_SIZE]);
    if (tb[IFLA_GRO_IPV4_MAX_SIZE]) dev->gro_ipv4_max_size = nla_get_u32(tb[IFLA_GRO_IPV4_MAX_SIZE]);
    return dev;
}

void link_delete_new(net_device* dev, const rtnl_link_type* type) {
    LIST_HEAD(kill);
    // A type that created the device itself in newlink also takes it down through its dellink.
    // Otherwise the device was registered plainly and is unregistered the same way.
    if (type->newlink && type->dellink) type->dellink(dev, &kill);
    else unregister_netdevice_queue(dev, &kill);
    unregister_netdevice_many(&kill);
}

int rtnl_newlink_create(skbuff* skb, const ifinfomsg* ifm, const rtnl_link_type* type, net* tgt, nlattr** tb,
                        nlattr** data, netlink_ext_ack* extack, const nlmsghdr* nlh) {
    char ifname[IFNAMSIZ];
    unsigned char assign;
    if (tb[IFLA_IFNAME] && nla_strscpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ) > 0) {
        assign = NET_NAME_USER;
    } else {
        // Without a name, or with an empty one, the kind makes a pattern: kind foo gives foo%d,
        // whose number is filled in when the device gets its name. The doubled percent sign keeps
        // %d in the text.
        snprintf(ifname, IFNAMSIZ, "%s%%d", type->kind);
        assign = NET_NAME_ENUM;
    }
    net_device* dev = rtnl_create_link(tgt, ifname, assign, type, tb, extack);
    if (IS_ERR(dev)) return (int)PTR_ERR(dev);
    // The index asked for, or 0 if the request names none.
    dev->ifindex = ifm->ifi_index;
    int err = type->newlink ? type->newlink(sock_net(skb->sk), dev, tb, data, extack) : register_netdevice(dev);
    if (err < 0) {
        // Frees the device only if registration never got anywhere. In a later state the
        // unregistration owns it, and freeing it here would free it twice.
        if (dev->reg_state == NETREG_UNINITIALIZED) free_netdev(dev);
        return err;
    }
    if (needs_ops_lock(dev)) netdev_lock(dev);
    // Runs after registration, because bringing the device up needs it registered. A failure from
    // here on needs a full unregistration, done by link_delete_new().
    err = rtnl_configure_link(dev, ifm, NETLINK_CB(skb).portid, nlh, extack);
    if (needs_ops_lock(dev)) netdev_unlock(dev);
    if (!err && tb[IFLA_MASTER]) err = -EOPNOTSUPP;  // no device here takes ports
    if (err < 0) link_delete_new(dev, type);
    return err;
}

// Both changes and creates: a device that is found is changed, and one that is not found is
// created if NLM_F_CREATE is set. The kind, its data and the namespaces are checked first, so that
// these errors leave the system as it was.
int rtnl_newlink_req(skbuff* skb, nlmsghdr* nlh, netlink_ext_ack* extack) {
    nlattr* tb[IFLA_MAX + 1];
    int err = parse_link(nlh, tb, extack);
    if (err < 0) return err;
    const ifinfomsg* ifm = (const ifinfomsg*)nlmsg_data(nlh);
    if (ifm->ifi_index < 0) {
        NL_SET_ERR_MSG(extack, "ifindex can't be negative");
        return -EINVAL;
    }
    const rtnl_link_type* type = nullptr;
    char kind[64] = {};
    nlattr* linfo[IFLA_INFO_MAX + 1] = {};
    nlattr* data_store[51] = {};
    nlattr** data = nullptr;
    if (tb[IFLA_LINKINFO]) {
        err = __nla_parse(linfo, IFLA_INFO_MAX, (nlattr*)nla_data(tb[IFLA_LINKINFO]), nla_len(tb[IFLA_LINKINFO]),
                          ifla_info_policy, NL_VALIDATE_LIBERAL, extack);
        if (err < 0) return err;
        if (linfo[IFLA_INFO_KIND]) {
            // Copies at most 60 characters and the terminating zero, so a longer kind is cut and
            // then looked up in its short form.
            nla_strscpy(kind, linfo[IFLA_INFO_KIND], 61);
            type = rtnl_link_kind_find(kind);
            if (!type) {
                // Loading a module may have to register a link type or devices, which would wait
                // for the rtnl lock held here, so it is dropped meanwhile. Devices may change in
                // between; that does no harm as none has been looked up yet. The second lookup
                // tells whether the module brought the type.
                rtnl_unlock();
                request_module("rtnl-link-%s", kind);
                rtnl_lock();
                type = rtnl_link_kind_find(kind);
            }
        }
    }
    if (type) {
        // data_store has 51 slots, for attributes 0 to 50. rtnl_link_register() applies the same
        // limit, and both must change together with the array.
        if (type->maxtype > 50) return -EINVAL;
        if (type->maxtype && linfo[IFLA_INFO_DATA]) {
            err = __nla_parse(data_store, type->maxtype, (nlattr*)nla_data(linfo[IFLA_INFO_DATA]),
                              nla_len(linfo[IFLA_INFO_DATA]), type->policy, NL_VALIDATE_LIBERAL, extack);
            if (err < 0) return err;
            data = data_store;
        }
        if (type->validate) {
            err = type->validate(tb, data, extack);
            if (err < 0) return err;
        }
    }
    net* tgt = link_target_ns(skb, tb, extack);
    if (IS_ERR(tgt)) return (int)PTR_ERR(tgt);
    // The namespace the link's peer lives in, named by its id as the
    // requester's namespace knows it; no link type here keeps it.
    if (tb[IFLA_LINK_NETNSID]) {
        net* link_ns = net_ns_lookup_by_nsid(sock_net(skb->sk), nla_get_s32(tb[IFLA_LINK_NETNSID]));
        if (!link_ns) {
            NL_SET_ERR_MSG(extack, "Unknown network namespace id");
            put_net(tgt);
            return -EINVAL;
        }
        // The id is only checked, so the reference is dropped right after the permission test, and
        // tgt has to be released as well on both error ways.
        const bool allowed = netlink_sender_ns_capable(skb, link_ns->owner_ns, CAP_NET_ADMIN);
        put_net(link_ns);
        if (!allowed) {
            put_net(tgt);
            return -EPERM;
        }
    }
    // An exclusive create asks whether the name is free where the device will live, so it looks in
    // the target namespace. Otherwise the request may mean a device to be changed or moved, and
    // that one is still in the requester's namespace.
    net* look = ((nlh->nlmsg_flags & NLM_F_CREATE) && (nlh->nlmsg_flags & NLM_F_EXCL)) ? tgt : sock_net(skb->sk);
    net_device* dev = link_find(look, ifm, tb);
    if (dev) {
        // The order decides the answer: exclusive requests fail with -EEXIST and replace is not
        // supported. Data of a kind is accepted only if the device was made by the same type and
        // that type can change its devices; the general settings follow after that.
        if (nlh->nlmsg_flags & NLM_F_EXCL) err = -EEXIST;
        else if (nlh->nlmsg_flags & NLM_F_REPLACE) err = -EOPNOTSUPP;
        else if (linfo[IFLA_INFO_DATA] && (!type || dev->rtnl_link_ops != type || !type->changelink))
            err = -EOPNOTSUPP;
        else if (linfo[IFLA_INFO_DATA] && (err = type->changelink(dev, tb, data, extack)) < 0)
            ;
        else if (!(err = rtnl_validate_link(dev, tb, extack))) err = rtnl_change_link(skb, dev, tgt, ifm, tb, extack, nlh);
    } else if (!(nlh->nlmsg_flags & NLM_F_CREATE)) {
        err = -ENODEV;
        if (ifm->ifi_index <= 0 && !tb[IFLA_IFNAME] && !tb[IFLA_ALT_IFNAME] && tb[IFLA_GROUP]) {
            net_device *d, *aux;
            u32 group = nla_get_u32(tb[IFLA_GROUP]);
            err = 0;
            for_each_netdev_safe(sock_net(skb->sk), d, aux) {
                if ((u32)d->group != group) continue;
                err = rtnl_change_link(skb, d, tgt, ifm, tb, extack, nlh);
                if (err < 0) break;
            }
        }
    } else if (tb[IFLA_MAP] || tb[IFLA_PROTINFO]) {
        err = -EOPNOTSUPP;
    } else if (!type) {
        NL_SET_ERR_MSG(extack, "Unknown device type");
        err = -EOPNOTSUPP;
    } else if (!type->alloc && !type->setup) {
        err = -EOPNOTSUPP;
    } else if (!(err = rtnl_validate_link(nullptr, tb, extack))) {
        err = rtnl_newlink_create(skb, ifm, type, tgt, tb, data, extack, nlh);
    }
    put_net(tgt);
    return err;
}

// Deletes one device given by index or name, or else a whole group. Here the namespace in the
// request tells where to look, not where to move, and it can be named only by its id.
int rtnl_dellink_req(skbuff* skb, nlmsghdr* nlh, netlink_ext_ack* extack) {
    nlattr* tb[IFLA_MAX + 1];
    int err = parse_link(nlh, tb, extack);
    if (err < 0) return err;
    if (tb[IFLA_NET_NS_PID] || tb[IFLA_NET_NS_FD]) {
        NL_SET_ERR_MSG(extack, "specified netns attribute not supported");
        return -EOPNOTSUPP;
    }
    net* tgt = link_target_ns(skb, tb, extack);
    if (IS_ERR(tgt)) return (int)PTR_ERR(tgt);
    const ifinfomsg* ifm = (const ifinfomsg*)nlmsg_data(nlh);
    net_device* dev = link_find(tgt, ifm, tb);
    if (dev) {
        // A device that no link type made, such as a hardware one, cannot be deleted by a request.
        if (!dev->rtnl_link_ops || !dev->rtnl_link_ops->dellink) {
            err = -EOPNOTSUPP;
        } else {
            LIST_HEAD(kill);
            dev->rtnl_link_ops->dellink(dev, &kill);
            // Passes on the requester's port and message, so that the deletions can be announced
            // as answers to this request.
            unregister_batch_notify(&kill, NETLINK_CB(skb).portid, nlh);
            err = 0;
        }
    } else if (ifm->ifi_index > 0 || tb[IFLA_IFNAME] || tb[IFLA_ALT_IFNAME]) {
        err = -ENODEV;
    } else if (tb[IFLA_GROUP]) {
        u32 group = nla_get_u32(tb[IFLA_GROUP]);
        // Group 0 is refused outright with -EPERM; for another group -ENODEV stands until a member
        // is found.
        err = group ? -ENODEV : -EPERM;
        if (group) {
            net_device *d, *aux;
            bool any = false;
            // The first pass only checks that each member can be deleted, so that the group goes
            // entirely or not at all. The second pass then calls dellink without asking again.
            for_each_netdev(tgt, d) {
                if ((u32)d->group != group) continue;
                any = true;
                if (!d->rtnl_link_ops || !d->rtnl_link_ops->dellink) {
                    err = -EOPNOTSUPP;
                    break;
                }
            }
            if (any && err != -EOPNOTSUPP) {
                LIST_HEAD(kill);
                for_each_netdev_safe(tgt, d, aux) {
                    if ((u32)d->group == group) d->rtnl_link_ops->dellink(d, &kill);
                }
                unregister_batch_notify(&kill, NETLINK_CB(skb).portid, nlh);
                err = 0;
            }
        }
    } else {
        err = -EINVAL;
    }
    put_net(tgt);
    return err;
}

// Runs without the rtnl lock, as its entry in link_handlers asks for, and takes the lock itself
// around the lookup and the filling. Parsing and the namespace lookup therefore stay outside it.
int rtnl_getlink_req(skbuff* skb, nlmsghdr* nlh, netlink_ext_ack* extack) {
    if (nlh->nlmsg_len < NLMSG_HDRLEN + sizeof(ifinfomsg)) {
        NL_SET_ERR_MSG(extack, "Invalid header for get link");
        return -EINVAL;
    }
    nlattr* tb[IFLA_MAX + 1];
    int err = parse_link(nlh, tb, extack);
    if (err < 0) return err;
    const ifinfomsg* ifm = (const ifinfomsg*)nlmsg_data(nlh);
    if (netlink_strict_checking_on(skb)) {
        if (ifm->pad || ifm->ifi_flags || ifm->ifi_change) {
            NL_SET_ERR_MSG(extack, "Invalid values in header for get link request");
            return -EINVAL;
        }
        // Strict requesters are told about attributes that would have no effect; others have them
        // ignored.
        for (int i = 0; i <= IFLA_MAX; i++) {
            if (tb[i] && i != IFLA_IFNAME && i != IFLA_EXT_MASK && i != IFLA_TARGET_NETNSID && i != IFLA_ALT_IFNAME) {
                NL_SET_ERR_MSG(extack, "Unsupported attribute in get link request");
                return -EINVAL;
            }
        }
    }
    net* tgt = link_target_ns(skb, tb, extack);
    if (IS_ERR(tgt)) return (int)PTR_ERR(tgt);
    u32 ext = tb[IFLA_EXT_MASK] ? nla_get_u32(tb[IFLA_EXT_MASK]) : 0;
    int netnsid = tb[IFLA_TARGET_NETNSID] ? nla_get_s32(tb[IFLA_TARGET_NETNSID]) : -1;
    err = -ENODEV;
    // Tells a request that names no device (-EINVAL) from one whose device does not exist, for
    // which the -ENODEV set above remains.
    if (ifm->ifi_index <= 0 && !tb[IFLA_IFNAME] && !tb[IFLA_ALT_IFNAME]) err = -EINVAL;
    rtnl_lock();
    net_device* dev = err == -EINVAL ? nullptr : link_find(tgt, ifm, tb);
    if (dev) {
        // Brings pending link state up to date before the message is written, so the answer does
        // not show an outdated carrier or operational state.
        linkwatch_sync_device_locked(dev);
        skbuff* msg = nlmsg_new(rtnl_link_msg_size(dev, ext), GFP_KERNEL);
        if (!msg) {
            err = -ENOBUFS;
        } else {
            err = rtnl_fill_link_msg(msg, dev, sock_net(skb->sk), RTM_NEWLINK, NETLINK_CB(skb).portid,
                                     nlh->nlmsg_seq, 0, 0, ext, 0, nullptr, 0, netnsid);
            if (err < 0) {
                WARN_ON(err == -EMSGSIZE);
                kfree_skb(msg);
            } else {
                err = rtnl_send_to_portid(msg, sock_net(skb->sk), NETLINK_CB(skb).portid);
            }
        }
    }
    rtnl_unlock();
    put_net(tgt);
    return err;
}

// Fills skb with as many devices as fit and is called again until it adds nothing. The position in
// cb->args[0] is an interface index and not a place in the list, so devices that come or go
// between calls do not make it skip or repeat others.
int rtnl_link_dump(skbuff* skb, netlink_callback* cb) {
    const nlmsghdr* nlh = cb->nlh;
    netlink_ext_ack* extack = cb->extack;
    net* ns = sock_net(skb->sk);
    nlattr* tb[IFLA_MAX + 1] = {};
    u32 ext = 0;
    int master = 0;
    bool filtered = false;
    // Old requesters send only a family byte in place of the full header, so the attributes are
    // then looked for behind 1 byte. Strict requests with such a header are refused just below.
    int hdrlen = nlmsg_len(nlh) < (int)sizeof(ifinfomsg) ? 1 : (int)sizeof(ifinfomsg);
    if (cb->strict_check) {
        if (nlmsg_len(nlh) < (int)sizeof(ifinfomsg)) {
            NL_SET_ERR_MSG(extack, "Invalid header for link dump");
            return -EINVAL;
        }
        const ifinfomsg* ifm = (const ifinfomsg*)nlmsg_data(nlh);
        if (ifm->pad || ifm->ifi_flags || ifm->ifi_change) {
            NL_SET_ERR_MSG(extack, "Invalid values in header for link dump request");
            return -EINVAL;
        }
        if (ifm->ifi_index) {
            NL_SET_ERR_MSG(extack, "Filter by device index not supported for link dumps");
            return -EINVAL;
        }
    }
    if (__nla_parse(tb, IFLA_MAX, nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), ifla_policy,
                    NL_VALIDATE_LIBERAL, extack) >= 0) {
        for (int i = 0; i <= IFLA_MAX; i++) {
            if (!tb[i]) continue;
            if (i == IFLA_EXT_MASK) ext = nla_get_u32(tb[i]);
            else if (i == IFLA_MASTER) { master = (int)nla_get_u32(tb[i]); filtered = true; }
            else if (i == IFLA_LINKINFO) filtered = true;
            else if (i == IFLA_TARGET_NETNSID) {
            } else if (cb->strict_check) {
                NL_SET_ERR_MSG(extack, "Unsupported attribute in link dump request");
                return -EINVAL;
            }
        }
    }
    net* tgt = ns;
    int netnsid = -1;
    if (tb[IFLA_TARGET_NETNSID]) {
        netnsid = nla_get_s32(tb[IFLA_TARGET_NETNSID]);
        tgt = net_ns_lookup_by_nsid(ns, netnsid);
        if (!tgt || !netlink_sender_ns_capable(cb->skb, tgt->owner_ns, CAP_NET_ADMIN)) {
            if (tgt) put_net(tgt);
            NL_SET_ERR_MSG(extack, "Invalid target network namespace id");
            return -EINVAL;
        }
    }
    unsigned int flags = NLM_F_MULTI | (filtered ? NLM_F_DUMP_FILTERED : 0);
    cb->seq = tgt->dev_list_seq;
    // Devices in index order from the saved position.
    long next = cb->args[0];
    int err = 0;
    for (;;) {
        net_device* best = nullptr;
        net_device* d;
        for_each_netdev(tgt, d) {
            // Picks the lowest index not below next, since the list itself need not be sorted.
            // With devices 5, 2 and 9 the rounds give 2, 5 and 9; if 9 no longer fits, next stays
            // at 6 and the following call starts with 9.
            if (d->ifindex >= next && (!best || d->ifindex < best->ifindex)) best = d;
        }
        if (!best) break;
        // A master of 0 or -1 lets devices through; for another value none is written, and the
        // loop merely advances to the end.
        if (master == 0 || (master == -1)) {
            err = rtnl_fill_link_msg(skb, best, ns, RTM_NEWLINK, NETLINK_CB(cb->skb).portid, nlh->nlmsg_seq, 0,
                                     flags, ext, 0, nullptr, 0, netnsid);
            if (err < 0) break;
        }
        next = best->ifindex + 1;
    }
    cb->args[0] = next;
    if (tgt != ns) put_net(tgt);
    // A full buffer is the normal way to end one round, so the length written so far is returned
    // instead of the error. A length of 0 tells the caller that the dump is finished.
    return err == -EMSGSIZE ? (int)skb->len : (err < 0 ? err : (int)skb->len);
}

// ---- alternative names ----

int rtnl_linkprop(skbuff* skb, nlmsghdr* nlh, netlink_ext_ack* extack, bool add) {
    nlattr* tb[IFLA_MAX + 1];
    int err = parse_link(nlh, tb, extack);
    if (err < 0) return err;
    const ifinfomsg* ifm = (const ifinfomsg*)nlmsg_data(nlh);
    if (ifm->ifi_index <= 0 && !tb[IFLA_IFNAME] && !tb[IFLA_ALT_IFNAME]) return -EINVAL;
    net_device* dev = link_find(sock_net(skb->sk), ifm, tb);
    if (!dev) return -ENODEV;
    if (!tb[IFLA_PROP_LIST]) return 0;
    bool changed = false;
    nlattr* a;
    int rem;
    err = 0;
    nla_for_each_attr(a, (nlattr*)nla_data(tb[IFLA_PROP_LIST]), nla_len(tb[IFLA_PROP_LIST]), rem) {
        // Other properties in the list are skipped without an error.
        if (nla_type(a) != IFLA_ALT_IFNAME) continue;
        if (nla_len(a) > ALTIFNAMSIZ - 1 + 1 || nla_len(a) < 1) {
            err = -EINVAL;
            break;
        }
        char name[ALTIFNAMSIZ];
        nla_strscpy(name, a, sizeof(name));
        if (add) {
            // An attribute's length is held in 16 bits, so the nest with all names must stay below
            // 65535 bytes. With 494 names (494 + 2) * 132 + 4 = 65476 still passes; with 495 it is
            // 65608 and the name is refused.
            if ((dev->altnames_count + 2) * 132 + 4 >= 65535) {
                NL_SET_ERR_MSG(extack, "effective property list too long");
                err = -EINVAL;
                break;
            }
            err = dev_altname_add(dev, name);
        } else {
            err = dev_altname_del(dev, name);
        }
        if (err) break;
        changed = true;
    }
    // Announced even if a later name failed, since the earlier ones did change the device; one
    // announcement covers them all.
    if (changed) netdev_state_change(dev);
    return err;
}

int rtnl_linkprop_add(skbuff* skb, nlmsghdr* nlh, netlink_ext_ack* extack) { return rtnl_linkprop(skb, nlh, extack, true); }
int rtnl_linkprop_del(skbuff* skb, nlmsghdr* nlh, netlink_ext_ack* extack) { return rtnl_linkprop(skb, nlh, extack, false); }

// The get request runs unlocked and takes the rtnl lock itself. The others rely on being called
// with it held, and rtnl_newlink_req() even drops and retakes it. Only get has a dump.
const rtnl_handler_spec link_handlers[] = {
    {nullptr, 0, RTM_GETLINK, rtnl_getlink_req, rtnl_link_dump, RTNL_FLAG_DOIT_UNLOCKED},
    {nullptr, 0, RTM_SETLINK, rtnl_setlink_req, nullptr, 0},
    {nullptr, 0, RTM_NEWLINK, rtnl_newlink_req, nullptr, 0},
    {nullptr, 0, RTM_DELLINK, rtnl_dellink_req, nullptr, 0},
    {nullptr, 0, RTM_NEWLINKPROP, rtnl_linkprop_add, nullptr, 0},
    {nullptr, 0, RTM_DELLINKPROP, rtnl_linkprop_del, nullptr, 0},
};

}  // namespace

// Makes a type available by its kind. The structure is linked into the list and not copied, so it
// has to stay in place until rtnl_link_unregister().
int rtnl_link_register(rtnl_link_type* t) {
    if (t->maxtype > 50 || t->slave_maxtype > 45) {
        pr_warn("rtnl_link_register: link type %s has more attributes than a link message allows\n", t->kind);
        return -EINVAL;
    }
    // A type that can create devices gets the plain deletion if it brings none, so that its
    // devices can be removed by request. This is set before the type becomes visible in the list.
    if ((t->alloc || t->setup) && !t->dellink) t->dellink = unregister_netdevice_queue;
    mutex_guard g(&link_types_mutex);
    rtnl_link_type* o;
    // The test for a duplicate kind and the insertion share one hold of the mutex, so two types of
    // the same kind cannot both get in.
    list_for_each_entry(o, &link_types, list) if (!strcmp(o->kind, t->kind)) return -EEXIST;
    list_add_tail(&t->list, &link_types);
    return 0;
}

const rtnl_link_type* rtnl_link_kind_find(const char* kind) {
    mutex_guard g(&link_types_mutex);
    rtnl_link_type* t;
    list_for_each_entry(t, &link_types, list) if (!strcmp(t->kind, kind)) return t;
    return nullptr;
}

void rtnl_link_unregister(rtnl_link_type* t) {
    {
        mutex_guard g(&link_types_mutex);
        // Unlinked first, so that no new request can find the kind while the existing devices are
        // being collected.
        list_del(&t->list);
    }
    LIST_HEAD(kill);
    // The namespace list lock is taken before the rtnl lock and released after it. It keeps the
    // set of namespaces stable while the devices of all of them go onto one list, to be
    // unregistered in a single batch.
    net_ns_list_lock();
    rtnl_lock();
    net* ns;
    for_each_net(ns) {
        net_device *d, *n;
        for_each_netdev_safe(ns, d, n) {
            // dellink can still be null for a type with neither alloc nor setup, as registration
            // supplies the default only to the others.
            if (d->rtnl_link_ops == t) t->dellink ? (void)t->dellink(d, &kill) : unregister_netdevice_queue(d, &kill);
        }
    }
    unregister_netdevice_many(&kill);
    rtnl_unlock();
    net_ns_list_unlock();
}

// No extra right is needed when the device already lives in ns; otherwise the sender must have
// CAP_NET_ADMIN there.
bool rtnl_dev_link_net_capable(const net_device* dev, net* ns, const skbuff* skb) {
    return dev_net(dev) == ns || netlink_sender_ns_capable(skb, ns->owner_ns, CAP_NET_ADMIN);
}

// Tells how large a dump buffer must be at least, so that the biggest single device message fits.
// A message that never fits would keep rtnl_link_dump() from getting past that device.
u32 rtnl_link_dump_min_alloc(net* ns, const nlmsghdr* nlh) {
    int hdrlen = nlmsg_len(nlh) < (int)sizeof(ifinfomsg) ? 1 : (int)sizeof(ifinfomsg);
    u32 ext = 0;
    if (nlmsg_attrlen(nlh, hdrlen) > 0) {
        // The attribute is searched for by hand, as this does not go through parse_link(); the
        // length is checked before the value is read, and a wrong length counts as absent.
        const nlattr* a = nla_find(nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), IFLA_EXT_MASK);
        if (a && nla_len(a) == 4) ext = nla_get_u32(a);
    }
    // Without extra data asked for, a fixed size is used and the walk over the devices is saved.
    if (!ext) return 3840;
    size_t most = 0;
    rcu_read_lock();
    net_device* dev;
    for_each_netdev(ns, dev) most = max(most, rtnl_link_msg_size(dev, ext));
    rcu_read_unlock();
    // The estimate covers the message without the netlink header, so that is added here: 1500
    // gives 1516.
    return (u32)NLMSG_ALIGN(most + NLMSG_HDRLEN);
}

// Adds a nest per family straight into the caller's message. The callbacks run under a spinlock
// and must not sleep. On an error the nest stays open, and the caller has to discard what was
// written.
int rtnl_fill_stats_af(skbuff* skb, const net_device* dev) {
    spinlock_guard g(&family_ops_lock);
    rtnl_family_ops* o;
    list_for_each_entry(o, &family_ops_list, list) {
        if (!o->fill_stats_af) continue;
        nlattr* af = nla_nest_start_noflag(skb, o->family);
        if (!af) return -EMSGSIZE;
        int err = o->fill_stats_af(skb, dev);
        if (err == -ENODATA) {
            nla_nest_cancel(skb, af);
        } else if (err < 0) {
            return err;
        } else {
            nla_nest_end(skb, af);
        }
    }
    return 0;
}

// The counterpart for the size of rtnl_fill_stats_af(): a nest header and the family's estimate.
// It too calls back under the spinlock.
size_t rtnl_stats_af_size(const net_device* dev) {
    spinlock_guard g(&family_ops_lock);
    size_t s = 0;
    rtnl_family_ops* o;
    list_for_each_entry(o, &family_ops_list, list) {
        if (o->get_stats_af_size) s += nla_total_size(0) + o->get_stats_af_size(dev);
    }
    return s;
}

// The structure itself is linked in, so it must live until it is unregistered. Families appear in
// messages in the order of registration.
extern "C" void rtnl_family_ops_register(rtnl_family_ops* ops) {
    spinlock_guard g(&family_ops_lock);
    list_add_tail(&ops->list, &family_ops_list);
}

extern "C" void rtnl_family_ops_unregister(rtnl_family_ops* ops) {
    {
        spinlock_guard g(&family_ops_lock);
        list_del(&ops->list);
    }
    // Walks under rcu_read_lock(), like the one from rtnl_link_dump_min_alloc(), may still hold
    // the entry after it was unlinked. Waiting here lets the caller free it on return; it also
    // means that this function sleeps and must not be called under a spinlock.
    synchronize_rcu();
}

void rtnl_link_init() {
    // Comes before the handlers are registered, because a request parsed against empty tables
    // would not have its attributes checked.
    policies_init();
    register_netdevice_notifier(&rtnl_dev_notifier);
    rtnl_register_handlers(link_handlers, (int)(sizeof(link_handlers) / sizeof(link_handlers[0])));
    rtnl_stats_init();
    rtnl_bridge_init();
}
