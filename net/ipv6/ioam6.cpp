// In-situ OAM: per network namespace, the IOAM namespaces (an id with
// 32- and 64-bit data) and opaque-state schemas, bound to each other or to
// nothing, managed through the generic netlink family "IOAM6"; received
// pre-allocated traces get this node's data and are announced on the
// family's "ioam6_events" group.
#include <orvex/errno.h>
#include <orvex/genetlink.h>
#include <orvex/ipv6_route.h>
#include <orvex/ipv6_sock.h>
#include <orvex/mutex.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/skbuff.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/timekeeping.h>

// Keeps the IOAM configuration of each network namespace and writes this node's data into traces
// carried by received packets. Netlink commands change the lists under a per-network mutex, while
// the packet path reads them under RCU, so removed entries are unlinked first and freed after a
// grace period. A received option is checked, its namespace looked up, the trace filled from the
// back of its free space and the result announced to listeners. Start registers the per-network
// state before the netlink family, and exit undoes this in reverse.
struct ioam6_schema;
struct ioam6_namespace {
    ioam6_namespace* next;
    // Paired with ioam6_schema::ns: either both point at each other or neither does once the mutex
    // is released, so each side has at most one partner.
    ioam6_schema* schema;
    u16 id;
    u32 data;       // big-endian; all ones: unavailable
    u64 data_wide;  // big-endian; all ones: unavailable
    rcu_head rcu;
};

struct ioam6_schema {
    ioam6_schema* next;
    ioam6_namespace* ns;
    u32 id;
    int len;  // rounded up to 4
    u32 hdr;  // length / 4 in the top byte, the id below
    rcu_head rcu;
    // Padded with zeros up to len, so it can be copied into a trace as whole words.
    u8 data[];
};

namespace {

enum {
    IOAM6_ATTR_NS_ID = 1,
    IOAM6_ATTR_NS_DATA,
    IOAM6_ATTR_NS_DATA_WIDE,
    IOAM6_ATTR_SC_ID,
    IOAM6_ATTR_SC_DATA,
    IOAM6_ATTR_SC_NONE,
    IOAM6_ATTR_PAD,
    IOAM6_ATTR_MAX = IOAM6_ATTR_PAD
};
enum {
    IOAM6_CMD_ADD_NAMESPACE = 1,
    IOAM6_CMD_DEL_NAMESPACE,
    IOAM6_CMD_DUMP_NAMESPACES,
    IOAM6_CMD_ADD_SCHEMA,
    IOAM6_CMD_DEL_SCHEMA,
    IOAM6_CMD_DUMP_SCHEMAS,
    IOAM6_CMD_NS_SET_SCHEMA
};
// Numbered apart from the command attributes: value 1 is a trace's namespace here and a namespace
// id there.
enum {
    IOAM6_EVENT_ATTR_TRACE_NAMESPACE = 1,
    IOAM6_EVENT_ATTR_TRACE_NODELEN,
    IOAM6_EVENT_ATTR_TRACE_TYPE,
    IOAM6_EVENT_ATTR_TRACE_DATA
};
// Doubles as the "not configured" mark, so a namespace explicitly given all ones is dumped as if
// it had no data.
constexpr u32 kUnavailable = 0xffffffffu;
constexpr u64 kUnavailableWide = 0xffffffffffffffffull;
// 1020 / 4 = 255 is the largest word count that fits the top byte of a schema's hdr.
constexpr int kMaxSchemaData = 1020;

// The state of one network namespace: its namespaces and schemas (lists
// kept under the mutex, read under RCU in the packet path).
struct ioam6_pernet {
    mutex lock;
    ioam6_namespace* namespaces;
    ioam6_schema* schemas;
    net* owner;
    ioam6_pernet* next;
};
// Linked through ioam6_pernet::next and guarded by pernets_lock, which covers this list only and
// not the lists inside an entry.
ioam6_pernet* pernets;
DEFINE_SPINLOCK(pernets_lock);

// The lock is dropped before the result is used, so the pointer holds only until ioam6_net_exit
// runs for that network. Null when it has no state.
ioam6_pernet* pernet_of(net* ns) {
    spin_lock(&pernets_lock);
    ioam6_pernet* p = pernets;
    while (p && p->owner != ns) p = p->next;
    spin_unlock(&pernets_lock);
    return p;
}

// Callers hold either the mutex or the RCU read lock; the READ_ONCE loads are for the latter, who
// may walk while an entry is being added or removed.
ioam6_namespace* find_ns(ioam6_pernet* p, u16 id) {
    for (ioam6_namespace* n = READ_ONCE(p->namespaces); n; n = READ_ONCE(n->next))
        if (n->id == id) return n;
    return nullptr;
}
// Plain loads are enough because the callers hold the mutex; the packet path reaches a schema
// through its namespace instead.
ioam6_schema* find_sc(ioam6_pernet* p, u32 id) {
    for (ioam6_schema* s = p->schemas; s; s = s->next)
        if (s->id == id) return s;
    return nullptr;
}

void ns_free_rcu(rcu_head* h) { kfree(container_of(h, ioam6_namespace, rcu)); }
void sc_free_rcu(rcu_head* h) { kfree(container_of(h, ioam6_schema, rcu)); }

int ioam6_net_init(net* ns) {
    ioam6_pernet* p = (ioam6_pernet*)kzalloc(sizeof(*p), GFP_KERNEL);
    if (!p) return -ENOMEM;
    mutex_init(&p->lock);
    p->owner = ns;
    spin_lock(&pernets_lock);
    // Linked only after the mutex and owner are set, so pernet_of cannot find a half-built entry.
    p->next = pernets;
    pernets = p;
    spin_unlock(&pernets_lock);
    return 0;
}

void ioam6_net_exit(net* ns) {
    spin_lock(&pernets_lock);
    ioam6_pernet** pp = &pernets;
    while (*pp && (*pp)->owner != ns) pp = &(*pp)->next;
    ioam6_pernet* p = *pp;
    if (p) *pp = p->next;
    spin_unlock(&pernets_lock);
    if (!p) return;
    // Packet-path readers may still be walking the lists; after this wait the entries can be freed
    // directly, without call_rcu.
    synchronize_net();
    while (ioam6_namespace* n = p->namespaces) {
        p->namespaces = n->next;
        kfree(n);
    }
    while (ioam6_schema* s = p->schemas) {
        p->schemas = s->next;
        kfree(s);
    }
    kfree(p);
}

pernet_operations ioam6_net_ops = {{}, ioam6_net_init, ioam6_net_exit, nullptr};

genl_family_record ioam6_genl_family;
nla_policy_entry ioam6_policy[IOAM6_ATTR_MAX + 1];
genl_ops ioam6_genl_ops[9];
const genl_multicast_group ioam6_mcgrps[1] = {{"ioam6_events", 0}};

int add_namespace(skbuff*, genl_info* info) {
    ioam6_pernet* p = pernet_of(info->ns);
    if (!p) return -ENODEV;
    if (!info->attrs[IOAM6_ATTR_NS_ID]) return -EINVAL;
    u16 id = nla_get_u16(info->attrs[IOAM6_ATTR_NS_ID]);
    mutex_lock(&p->lock);
    // err is set ahead of each step that can fail: a duplicate id leaves -EEXIST, a failed
    // allocation -ENOMEM.
    int err = -EEXIST;
    if (!find_ns(p, id)) {
        err = -ENOMEM;
        ioam6_namespace* n = (ioam6_namespace*)kzalloc(sizeof(*n), GFP_KERNEL);
        if (n) {
            n->id = id;
            n->data = info->attrs[IOAM6_ATTR_NS_DATA] ? nla_get_u32(info->attrs[IOAM6_ATTR_NS_DATA]) : kUnavailable;
            n->data_wide = kUnavailableWide;
            // Copied bytewise because netlink aligns attributes to 4 bytes, which is not enough
            // for a direct 64-bit load.
            if (info->attrs[IOAM6_ATTR_NS_DATA_WIDE])
                memcpy(&n->data_wide, nla_data(info->attrs[IOAM6_ATTR_NS_DATA_WIDE]), 8);
            n->next = p->namespaces;
            // Published last, when the fields and the next link are set, since a packet may look
            // the namespace up at any moment.
            WRITE_ONCE(p->namespaces, n);
            err = 0;
        }
    }
    mutex_unlock(&p->lock);
    return err;
}

int del_namespace(skbuff*, genl_info* info) {
    ioam6_pernet* p = pernet_of(info->ns);
    if (!p) return -ENODEV;
    if (!info->attrs[IOAM6_ATTR_NS_ID]) return -EINVAL;
    u16 id = nla_get_u16(info->attrs[IOAM6_ATTR_NS_ID]);
    mutex_lock(&p->lock);
    ioam6_namespace** pp = &p->namespaces;
    while (*pp && (*pp)->id != id) pp = &(*pp)->next;
    ioam6_namespace* n = *pp;
    if (!n) {
        mutex_unlock(&p->lock);
        return -ENOENT;
    }
    // n keeps its own next pointer, so a reader standing on it can still reach the rest of the
    // list.
    WRITE_ONCE(*pp, n->next);
    // Without this the schema would point at freed memory, which dump_schemas would read for the
    // namespace id.
    if (n->schema) WRITE_ONCE(n->schema->ns, nullptr);
    mutex_unlock(&p->lock);
    call_rcu(&n->rcu, ns_free_rcu);
    return 0;
}

int add_schema(skbuff*, genl_info* info) {
    ioam6_pernet* p = pernet_of(info->ns);
    if (!p) return -ENODEV;
    nlattr* data = info->attrs[IOAM6_ATTR_SC_DATA];
    if (!info->attrs[IOAM6_ATTR_SC_ID] || !data) return -EINVAL;
    if (nla_len(data) > kMaxSchemaData) return -EINVAL;
    u32 id = nla_get_u32(info->attrs[IOAM6_ATTR_SC_ID]);
    mutex_lock(&p->lock);
    int err = -EEXIST;
    if (!find_sc(p, id)) {
        // Rounds up to whole words: 5 bytes become 8, and with schema id 7 the hdr is then
        // 0x02000007.
        int len = (nla_len(data) + 3) & ~3;
        err = -ENOMEM;
        ioam6_schema* s = (ioam6_schema*)kzalloc(sizeof(*s) + (size_t)len, GFP_KERNEL);
        if (s) {
            s->id = id;
            s->len = len;
            s->hdr = ((u32)(len / 4) << 24) | id;
            // Copies the unrounded length; the padding is already zero from kzalloc.
            memcpy(s->data, nla_data(data), (size_t)nla_len(data));
            s->next = p->schemas;
            WRITE_ONCE(p->schemas, s);
            err = 0;
        }
    }
    mutex_unlock(&p->lock);
    return err;
}

int del_schema(skbuff*, genl_info* info) {
    ioam6_pernet* p = pernet_of(info->ns);
    if (!p) return -ENODEV;
    if (!info->attrs[IOAM6_ATTR_SC_ID]) return -EINVAL;
    u32 id = nla_get_u32(info->attrs[IOAM6_ATTR_SC_ID]);
    mutex_lock(&p->lock);
    ioam6_schema** pp = &p->schemas;
    while (*pp && (*pp)->id != id) pp = &(*pp)->next;
    ioam6_schema* s = *pp;
    if (!s) {
        mutex_unlock(&p->lock);
        return -ENOENT;
    }
    WRITE_ONCE(*pp, s->next);
    // New packets see no schema from here on; one that already loaded the pointer may use it until
    // the grace period ends.
    if (s->ns) WRITE_ONCE(s->ns->schema, nullptr);
    mutex_unlock(&p->lock);
    call_rcu(&s->rcu, sc_free_rcu);
    return 0;
}

int ns_set_schema(skbuff*, genl_info* info) {
    ioam6_pernet* p = pernet_of(info->ns);
    if (!p) return -ENODEV;
    if (!info->attrs[IOAM6_ATTR_NS_ID] || (!info->attrs[IOAM6_ATTR_SC_ID] && !info->attrs[IOAM6_ATTR_SC_NONE]))
        return -EINVAL;
    mutex_lock(&p->lock);
    // Stands for a missing namespace as well as a missing schema.
    int err = -ENOENT;
    ioam6_namespace* n = find_ns(p, nla_get_u16(info->attrs[IOAM6_ATTR_NS_ID]));
    if (n) {
        // The "none" flag wins if a schema id is given too; unbinding a namespace that has no
        // schema succeeds.
        if (info->attrs[IOAM6_ATTR_SC_NONE]) {
            if (n->schema) WRITE_ONCE(n->schema->ns, nullptr);
            WRITE_ONCE(n->schema, nullptr);
            err = 0;
        } else if (ioam6_schema* s = find_sc(p, nla_get_u32(info->attrs[IOAM6_ATTR_SC_ID]))) {
            // Both old partners are released before the new pair is linked. With A bound to 1 and
            // B to 2, binding A to 2 leaves schema 1 and namespace B unbound. Binding A to the
            // schema it already has clears the back pointer here and sets it again below, while
            // A's own pointer never becomes null.
            if (n->schema) WRITE_ONCE(n->schema->ns, nullptr);
            if (s->ns) WRITE_ONCE(s->ns->schema, nullptr);
            WRITE_ONCE(n->schema, s);
            WRITE_ONCE(s->ns, n);
            err = 0;
        }
    }
    mutex_unlock(&p->lock);
    return err;
}

// Dumps resume by index (args[0]); a message that does not fit waits for
// the next buffer.
int dump_namespaces(skbuff* skb, netlink_callback* cb) {
    ioam6_pernet* p = pernet_of(sock_net(skb->sk));
    if (!p) return 0;
    long idx = 0, start = cb->args[0];
    mutex_lock(&p->lock);
    for (ioam6_namespace* n = p->namespaces; n; n = n->next, idx++) {
        if (idx < start) continue;
        void* hdr = genlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, &ioam6_genl_family, NLM_F_MULTI,
                                IOAM6_CMD_ADD_NAMESPACE);
        if (!hdr) break;
        // Unset values are left out rather than sent as all ones.
        if (nla_put_u16(skb, IOAM6_ATTR_NS_ID, n->id) ||
            (n->data != kUnavailable && nla_put_u32(skb, IOAM6_ATTR_NS_DATA, n->data)) ||
            (n->data_wide != kUnavailableWide &&
             nla_put_u64_64bit(skb, IOAM6_ATTR_NS_DATA_WIDE, n->data_wide, IOAM6_ATTR_PAD)) ||
            (n->schema && nla_put_u32(skb, IOAM6_ATTR_SC_ID, n->schema->id))) {
            // Removes the half-written message, so the buffer ends with the last complete one.
            genlmsg_cancel(skb, hdr);
            break;
        }
        genlmsg_end(skb, hdr);
    }
    mutex_unlock(&p->lock);
    // On a break idx is still the entry that did not fit: if entry 3 fails, the next call skips 0
    // to 2 and starts with 3. After a full walk it equals the list length, so a further call adds
    // nothing.
    cb->args[0] = idx;
    return (int)skb->len;
}

int dump_schemas(skbuff* skb, netlink_callback* cb) {
    ioam6_pernet* p = pernet_of(sock_net(skb->sk));
    if (!p) return 0;
    long idx = 0, start = cb->args[0];
    mutex_lock(&p->lock);
    for (ioam6_schema* s = p->schemas; s; s = s->next, idx++) {
        if (idx < start) continue;
        void* hdr = genlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, &ioam6_genl_family, NLM_F_MULTI,
                                IOAM6_CMD_ADD_SCHEMA);
        if (!hdr) break;
        // Sends the padded length, so a schema created with 5 bytes is reported with 8.
        if (nla_put_u32(skb, IOAM6_ATTR_SC_ID, s->id) || nla_put(skb, IOAM6_ATTR_SC_DATA, s->len, s->data) ||
            (s->ns && nla_put_u16(skb, IOAM6_ATTR_NS_ID, s->ns->id))) {
            genlmsg_cancel(skb, hdr);
            break;
        }
        genlmsg_end(skb, hdr);
    }
    mutex_unlock(&p->lock);
    cb->args[0] = idx;
    return (int)skb->len;
}

// The pre-allocated trace as it sits in the packet.
struct ioam6_trace_hdr {
    u16 namespace_id;
    u8 nodelen_flags;  // node length (5 bits), overflow, two more flags
    u8 flags_remlen;   // one more flag bit, remaining length (7 bits)
    u8 type[3];
    u8 reserved;
    // Free words come first and filled ones after them; each node writes just in front of the data
    // already there.
    u8 data[];
};
// Counts 4-byte words, as trace_remlen does, and leaves out the opaque-state schema.
inline int trace_nodelen(const ioam6_trace_hdr* t) { return t->nodelen_flags >> 3; }
inline bool trace_overflow(const ioam6_trace_hdr* t) { return t->nodelen_flags & 0x04; }
inline int trace_remlen(const ioam6_trace_hdr* t) { return t->flags_remlen & 0x7f; }
// Puts the 24 type bits at the top of a word, so that bit n is 0x80000000 >> n; the bytes c0 00 02
// give 0xc0000200, which is bits 0, 1 and 22.
inline u32 trace_type(const ioam6_trace_hdr* t) {
    return (u32)t->type[0] << 24 | (u32)t->type[1] << 16 | (u32)t->type[2] << 8;
}

u8* put32(u8* p, u32 v) {
    put_unaligned_be32(v, p);
    return p + 4;
}
u8* put64(u8* p, u64 v) {
    put_unaligned_be32((u32)(v >> 32), p);
    put_unaligned_be32((u32)v, p + 4);
    return p + 8;
}

}  // namespace

// The caller must stay in an RCU read section for as long as it uses the result.
extern "C" ioam6_namespace* ioam6_ns_lookup(net* ns, u16 id) {
    ioam6_pernet* p = pernet_of(ns);
    return p ? find_ns(p, id) : nullptr;
}

// Bits 0 to 7 and 11 to 21 take one word each, bits 8 to 10 two; bit 22 is sized separately from
// the schema, and bit 23 takes none. Type 0xc0000200 thus gives 2 words. This must agree with what
// the switch in ioam6_trace_fill writes.
extern "C" u8 ioam6_node_words(u32 trace_type_word) {
    return (u8)(__builtin_popcount(trace_type_word & 0xff1ffc00u) +
                2 * __builtin_popcount(trace_type_word & 0x00e00000u));
}

// Expects a trace whose node length matches its type and whose free space lies inside the option,
// as ipv6_hop_ioam checks, in a buffer that may be written.
extern "C" void ioam6_trace_fill(skbuff* skb, ioam6_namespace* ns, void* trace_p, bool is_input) {
    ioam6_trace_hdr* trace = (ioam6_trace_hdr*)trace_p;
    if (trace_overflow(trace)) return;
    u32 type = trace_type(trace);
    // Loaded once, so the size reserved below and the data copied later belong to the same schema
    // even if a command rebinds it meanwhile.
    ioam6_schema* sc = READ_ONCE(ns->schema);
    int sclen = 0;
    // Bit 22 needs a header word plus the schema's data, so 8 bytes take 3 words; with no schema
    // bound the header word remains.
    if (type & (0x80000000u >> 22)) sclen = sc ? 1 + sc->len / 4 : 1;
    int nodelen = trace_nodelen(trace), remlen = trace_remlen(trace);
    // A node writes all its data or none. Too little room only sets the overflow flag, after which
    // later calls leave the trace alone; an exact fit is accepted.
    if (!remlen || remlen < nodelen + sclen) {
        trace->nodelen_flags |= 0x04;
        return;
    }
    net* netns = dev_net(skb_dst(skb) ? skb_dst(skb)->dev : skb->dev);
    net_device* in_dev = is_input ? skb->dev : nullptr;
    inet6_device* in_idev = in_dev ? inet6_dev_peek(in_dev) : nullptr;
    net_device* out_dev = skb_dst(skb) ? skb_dst(skb)->dev : nullptr;
    inet6_device* out_idev = out_dev ? inet6_dev_peek(out_dev) : nullptr;
    // With no route, or one that ends at loopback, the egress interface is reported as
    // unavailable.
    bool out_lo = !out_dev || (out_dev->flags & IFF_LOOPBACK);
    u8 hlim = ipv6_hdr(skb)->hop_limit;
    // Records the hop limit as it will be after this hop; the header itself is not changed and
    // zero does not wrap.
    if (is_input && hlim) hlim--;
    // With 10 words free, a node length of 2 and 3 schema words, writing starts at byte 20 and
    // fills words 5 to 9.
    u8* p = trace->data + 4 * (remlen - nodelen - sclen);
    u32 node_id = netns->ipv6.sysctl.ioam6_id;
    u64 node_id_wide = netns->ipv6.sysctl.ioam6_id_wide;
    timespec64 ts{};
    if (in_dev) ktime_get_real_ts64(&ts);
    // Fields are laid out in ascending bit order, each case moving p past the words it wrote.
    for (int bit = 0; bit < 24; bit++) {
        if (!(type & (0x80000000u >> bit))) continue;
        switch (bit) {
            case 0:
                p = put32(p, (u32)hlim << 24 | (node_id & 0xffffff));
                break;
            case 1: {
                u16 in_id = in_idev ? (u16)in_idev->conf.ioam6_id : 0xffff;
                u16 out_id = out_lo || !out_idev ? 0xffff : (u16)out_idev->conf.ioam6_id;
                p = put32(p, (u32)in_id << 16 | out_id);
                break;
            }
            case 2:
                p = put32(p, in_dev ? (u32)ts.tv_sec : kUnavailable);
                break;
            case 3:
                // The fraction of the second in microseconds: 1500000 ns is written as 1500.
                p = put32(p, in_dev ? (u32)(ts.tv_nsec / 1000) : kUnavailable);
                break;
            case 5:
                p = put32(p, ns->data);
                break;
            case 6:
                p = put32(p, kUnavailable);
                break;  // no queue is measured here
            case 8:
                p = put64(p, (u64)hlim << 56 | (node_id_wide & 0x00ffffffffffffffull));
                break;
            case 9: {
                u32 in_id = in_idev ? in_idev->conf.ioam6_id_wide : kUnavailable;
                u32 out_id = out_lo || !out_idev ? kUnavailable : out_idev->conf.ioam6_id_wide;
                // The inner call writes the ingress id and returns the place for the egress id.
                p = put32(put32(p, in_id), out_id);
                break;
            }
            case 10:
                p = put64(p, ns->data_wide);
                break;
            case 22:
                if (sc) {
                    p = put32(p, sc->hdr);
                    memcpy(p, sc->data, (size_t)sc->len);
                    p += sc->len;
                } else {
                    // Length zero and an id of all ones mark the absence of a schema, filling the
                    // single word reserved for it.
                    p = put32(p, 0x00ffffffu);
                }
                break;
            // Needs its own case: the default would write a word that ioam6_node_words does not
            // count.
            case 23:
                break;
            default:
                // Fields this node cannot supply still take their word; skipping one would shift
                // every later field.
                p = put32(p, kUnavailable);
                break;
        }
    }
    // Keeps the flag in the top bit and lowers only the free word count, from 10 to 5 in the
    // example above, so the next node writes in front of this one.
    trace->flags_remlen = (u8)((trace->flags_remlen & 0x80) | (remlen - nodelen - sclen));
}

extern "C" void ioam6_trace_notify(int type, net* ns, gfp_t gfp, void* opt, int opt_len) {
    // Spares the allocation for each traced packet when nobody has joined the group.
    if (!ns->nl.genl_sk || !netlink_has_listeners(ns->nl.genl_sk, ioam6_genl_family.mcgrp_offset)) return;
    skbuff* skb = genlmsg_new(3840, gfp);
    if (!skb) return;
    void* hdr = genlmsg_put(skb, 0, 0, &ioam6_genl_family, 0, (u8)type);
    if (!hdr) {
        kfree_skb(skb);
        return;
    }
    const ioam6_trace_hdr* t = (const ioam6_trace_hdr*)opt;
    // Only the filled tail is sent. An opt_len of 48 with 5 words still free gives 48 - 8 - 20 =
    // 20 bytes, starting at byte 20 of the data.
    int filled = opt_len - (int)sizeof(ioam6_trace_hdr) - 4 * trace_remlen(t);
    if (filled < 0) filled = 0;
    u32 tt = trace_type(t);
    if (nla_put_u16(skb, IOAM6_EVENT_ATTR_TRACE_NAMESPACE, get_unaligned_be16((const u8*)&t->namespace_id)) ||
        nla_put_u8(skb, IOAM6_EVENT_ATTR_TRACE_NODELEN, (u8)trace_nodelen(t)) ||
        nla_put_u32(skb, IOAM6_EVENT_ATTR_TRACE_TYPE, tt) ||
        nla_put(skb, IOAM6_EVENT_ATTR_TRACE_DATA, filled, t->data + 4 * trace_remlen(t))) {
        kfree_skb(skb);
        return;
    }
    genlmsg_end(skb, hdr);
    NETLINK_CB(skb).dst_group = ioam6_genl_family.mcgrp_offset;
    netlink_group_send(ns->nl.genl_sk, skb, 0, ioam6_genl_family.mcgrp_offset, gfp);
}

// The IOAM option of a hop-by-hop header at off (from the network header);
// false when the packet is bad.
extern "C" bool ipv6_hop_ioam(skbuff* skb, int off) {
    u8* nh = skb_network_header(skb);
    if (off & 3) return false;
    inet6_device* idev = inet6_dev_peek(skb->dev);
    // Not taking part in IOAM is no error: the packet goes on with its trace untouched.
    if (!idev || !idev->conf.ioam6_enabled) return true;
    int opt_len = nh[off + 1];
    if (opt_len < 2) return false;
    if (nh[off + 2] != 0) return true;  // only pre-allocated traces are filled
    ioam6_trace_hdr* trace = (ioam6_trace_hdr*)(nh + off + 4);
    // 10 is the 2 bytes before the trace plus its 8-byte header. The first test makes sure that
    // the header is there before the second reads the free length from it, and the second keeps
    // the fill inside the option.
    if (opt_len < 10 || opt_len < 10 + 4 * trace_remlen(trace)) return false;
    // The fill reserves space by node length but writes by type; a mismatch would put data outside
    // the reserved words.
    if (trace_nodelen(trace) != ioam6_node_words(trace_type(trace))) return false;
    net* ns = dev_net(skb->dev);
    // Held until the notification is sent, so that neither the namespace nor its schema can be
    // freed in between.
    rcu_read_lock();
    ioam6_namespace* ins = ioam6_ns_lookup(ns, get_unaligned_be16((const u8*)&trace->namespace_id));
    if (ins) {
        // The fill takes the egress interface from the route, so the lookup has to come first.
        if (!skb_dst(skb)) ipv6_route_input(skb);
        // A clone shares its data with other buffers, so a private copy is made before the trace
        // is changed.
        if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) {
            rcu_read_unlock();
            return false;
        }
        // The expansion may have moved the header, which leaves the earlier trace pointer stale.
        trace = (ioam6_trace_hdr*)(skb_network_header(skb) + off + 4);
        ioam6_trace_fill(skb, ins, trace, true);
        // Also sent when the fill did no more than set the overflow flag. The length leaves out
        // the 2 bytes before the trace.
        ioam6_trace_notify(1, ns, GFP_ATOMIC, trace, opt_len - 2);
    }
    rcu_read_unlock();
    return true;
}

extern "C" int ioam6_start() {
    // Comes before the family so that commands find their per-network state, and is undone if the
    // family cannot be registered.
    int err = register_pernet_subsys(&ioam6_net_ops);
    if (err) return err;
    ioam6_policy[IOAM6_ATTR_NS_ID].type = NLA_U16;
    ioam6_policy[IOAM6_ATTR_NS_DATA].type = NLA_U32;
    ioam6_policy[IOAM6_ATTR_NS_DATA_WIDE].type = NLA_U64;
    ioam6_policy[IOAM6_ATTR_SC_ID].type = NLA_U32;
    ioam6_policy[IOAM6_ATTR_SC_DATA].type = NLA_BINARY;
    // The same limit is tested again in add_schema.
    ioam6_policy[IOAM6_ATTR_SC_DATA].len = kMaxSchemaData;
    ioam6_policy[IOAM6_ATTR_SC_NONE].type = NLA_FLAG;
    constexpr u8 lenient = GENL_DONT_VALIDATE_STRICT | GENL_DONT_VALIDATE_DUMP;
    constexpr u8 admin = GENL_ADMIN_PERM;
    genl_ops* o = ioam6_genl_ops;
    o[0] = genl_ops{add_namespace,
                    nullptr,
                    nullptr,
                    nullptr,
                    ioam6_policy,
                    IOAM6_ATTR_NS_DATA_WIDE,
                    IOAM6_CMD_ADD_NAMESPACE,
                    0,
                    admin | GENL_CMD_CAP_DO,
                    lenient};
    o[1] = genl_ops{
        del_namespace,           nullptr, nullptr, nullptr, ioam6_policy, IOAM6_ATTR_NS_ID, IOAM6_CMD_DEL_NAMESPACE, 0,
        admin | GENL_CMD_CAP_DO, lenient};
    o[2] = genl_ops{nullptr,
                    nullptr,
                    dump_namespaces,
                    nullptr,
                    ioam6_policy,
                    IOAM6_ATTR_MAX,
                    IOAM6_CMD_DUMP_NAMESPACES,
                    0,
                    admin | GENL_CMD_CAP_DUMP,
                    lenient};
    o[3] = genl_ops{add_schema,
                    nullptr,
                    nullptr,
                    nullptr,
                    ioam6_policy,
                    IOAM6_ATTR_SC_DATA,
                    IOAM6_CMD_ADD_SCHEMA,
                    0,
                    admin | GENL_CMD_CAP_DO,
                    lenient};
    o[4] = genl_ops{del_schema,
                    nullptr,
                    nullptr,
                    nullptr,
                    ioam6_policy,
                    IOAM6_ATTR_SC_ID,
                    IOAM6_CMD_DEL_SCHEMA,
                    0,
                    admin | GENL_CMD_CAP_DO,
                    lenient};
    o[5] = genl_ops{nullptr,
                    nullptr,
                    dump_schemas,
                    nullptr,
                    ioam6_policy,
                    IOAM6_ATTR_MAX,
                    IOAM6_CMD_DUMP_SCHEMAS,
                    0,
                    admin | GENL_CMD_CAP_DUMP,
                    lenient};
    o[6] = genl_ops{ns_set_schema,
                    nullptr,
                    nullptr,
                    nullptr,
                    ioam6_policy,
                    IOAM6_ATTR_SC_NONE,
                    IOAM6_CMD_NS_SET_SCHEMA,
                    0,
                    admin | GENL_CMD_CAP_DO,
                    lenient};
    genl_family_record& f = ioam6_genl_family;
    memcpy(f.name, "IOAM6", 6);
    f.version = 1;
    f.maxattr = IOAM6_ATTR_MAX;
    f.policy = ioam6_policy;
    f.netnsok = 1;
    // Commands may run side by side without the generic netlink lock, so the lists rely on the
    // mutex in ioam6_pernet.
    f.parallel_ops = 1;
    f.ops = ioam6_genl_ops;
    f.n_ops = 7;
    f.mcgrps = ioam6_mcgrps;
    f.n_mcgrps = 1;
    f.resv_start_op = IOAM6_CMD_NS_SET_SCHEMA + 1;
    err = genl_register_family(&f);
    if (err) {
        unregister_pernet_subsys(&ioam6_net_ops);
        return err;
    }
    printk(KERN_INFO "In-situ OAM (IOAM) with IPv6\n");
    return 0;
}

extern "C" void ioam6_exit() {
    // The family goes first, so no new command can arrive while the per-network state is being
    // freed.
    genl_unregister_family(&ioam6_genl_family);
    unregister_pernet_subsys(&ioam6_net_ops);
}
