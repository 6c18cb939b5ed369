// Segment routing: the generic netlink family "SEG6" that sets and reads a
// namespace's tunnel source address (its HMAC commands answer that they are
// not supported), the validation of segment-routing headers (routing type
// 4) and finding them in packets.
#include <orvex/errno.h>
#include <orvex/genetlink.h>
#include <orvex/ipv6_sock.h>
#include <orvex/mutex.h>
#include <orvex/net_namespace.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/skbuff.h>
#include <orvex/slab.h>
#include <orvex/string.h>

namespace {

// Keeps one tunnel source address per namespace, in a list of records that pernet callbacks add
// and remove, and serves it through generic netlink commands. Readers copy the address under RCU,
// while a writer swaps in a new object and frees the old one after a grace period. The header
// functions share none of this state: seg6_find_srh locates a routing header, makes it linear and
// passes it to srh_validate, and srh_mark_icmp_invoking records where it was found.
enum { SEG6_ATTR_DST = 1, SEG6_ATTR_DSTLEN, SEG6_ATTR_HMACKEYID, SEG6_ATTR_SECRET, SEG6_ATTR_SECRETLEN,
       SEG6_ATTR_ALGID, SEG6_ATTR_HMACINFO, SEG6_ATTR_MAX = SEG6_ATTR_HMACINFO };
enum { SEG6_CMD_SETHMAC = 1, SEG6_CMD_DUMPHMAC, SEG6_CMD_SET_TUNSRC, SEG6_CMD_GET_TUNSRC };

// The per-namespace state.
struct seg6_pernet {
    // Replaced under lock and read under RCU; not null from seg6_net_init until seg6_net_exit, so
    // readers don't test it.
    in6_addr* tun_src;
    mutex lock;
    net* ns;
    seg6_pernet* next;
};
seg6_pernet* seg6_states;
// Guards the links of the list only; the address inside a record has its own mutex.
DEFINE_SPINLOCK(seg6_states_lock);

// The record is returned after the lock is dropped, so it is valid only while the namespace has
// not reached seg6_net_exit. Null when the namespace has no record.
seg6_pernet* seg6_of(net* ns) {
    spin_lock(&seg6_states_lock);
    seg6_pernet* p = seg6_states;
    while (p && p->ns != ns) p = p->next;
    spin_unlock(&seg6_states_lock);
    return p;
}

int seg6_net_init(net* ns) {
    seg6_pernet* p = (seg6_pernet*)kzalloc(sizeof(*p), GFP_KERNEL);
    if (!p) return -ENOMEM;
    // The address starts as all zeros, so a read before the first set still has an object to copy.
    p->tun_src = (in6_addr*)kzalloc(sizeof(in6_addr), GFP_KERNEL);
    if (!p->tun_src) {
        kfree(p);
        return -ENOMEM;
    }
    mutex_init(&p->lock);
    p->ns = ns;
    // The record goes on the list last, when its address, mutex and namespace are in place,
    // because seg6_of can find it from then on.
    spin_lock(&seg6_states_lock);
    p->next = seg6_states;
    seg6_states = p;
    spin_unlock(&seg6_states_lock);
    return 0;
}

void seg6_net_exit(net* ns) {
    spin_lock(&seg6_states_lock);
    // pp points at the link that leads to the record, so removing the first record needs no
    // special case.
    seg6_pernet** pp = &seg6_states;
    while (*pp && (*pp)->ns != ns) pp = &(*pp)->next;
    seg6_pernet* p = *pp;
    if (p) *pp = p->next;
    spin_unlock(&seg6_states_lock);
    if (!p) return;
    kfree(p->tun_src);
    kfree(p);
}

pernet_operations seg6_net_ops = {{}, seg6_net_init, seg6_net_exit, nullptr};

genl_family_record seg6_genl_family;
// Indexed by attribute type, hence one entry more than the highest type; entry 0 stays unused.
nla_policy_entry seg6_policy[SEG6_ATTR_MAX + 1];
genl_ops seg6_genl_ops[5];

int seg6_no_hmac(skbuff*, genl_info*) { return -ENOTSUPP; }
// Starting succeeds, so the refusal comes from the dump callback itself.
int seg6_dump_start(netlink_callback*) { return 0; }
int seg6_dump_hmac(skbuff*, netlink_callback*) { return -ENOTSUPP; }
int seg6_dump_done(netlink_callback*) { return 0; }

}  // namespace

extern "C" int seg6_set_tunsrc(skbuff*, genl_info* info) {
    seg6_pernet* p = seg6_of(info->ns);
    if (!p) return -ENODEV;
    nlattr* a = info->attrs[SEG6_ATTR_DST];
    if (!a) return -EINVAL;
    in6_addr* t_new = (in6_addr*)kzalloc(sizeof(*t_new), GFP_KERNEL);
    if (!t_new) return -ENOMEM;
    // An attribute shorter than 16 bytes fills the front and the rest stays zero: 4 bytes given
    // leave 12 zero bytes.
    memcpy(t_new, nla_data(a), (size_t)(nla_len(a) < 16 ? nla_len(a) : 16));
    // The family sets parallel_ops, so two set commands can run at once; the mutex makes each take
    // a different old address to free.
    mutex_lock(&p->lock);
    in6_addr* t_old = p->tun_src;
    rcu_assign_pointer(p->tun_src, t_new);
    mutex_unlock(&p->lock);
    // A reader may still be copying from the old address; it can be freed only after those readers
    // have finished.
    synchronize_net();
    kfree(t_old);
    return 0;
}

extern "C" int seg6_get_tunsrc(skbuff*, genl_info* info) {
    seg6_pernet* p = seg6_of(info->ns);
    if (!p) return -ENODEV;
    skbuff* msg = genlmsg_new(3844, GFP_KERNEL);
    if (!msg) return -ENOMEM;
    void* hdr = genlmsg_put(msg, info->snd_portid, info->snd_seq, &seg6_genl_family, 0, SEG6_CMD_GET_TUNSRC);
    if (!hdr) {
        kfree_skb(msg);
        return -ENOMEM;
    }
    rcu_read_lock();
    // Copied by value, so the message is built outside the read section and a concurrent set can't
    // free the address under it.
    in6_addr src = *rcu_dereference(p->tun_src);
    rcu_read_unlock();
    if (nla_put(msg, SEG6_ATTR_DST, 16, &src)) {
        kfree_skb(msg);
        return -ENOMEM;
    }
    genlmsg_end(msg, hdr);
    int err = genlmsg_reply(msg, info);
    return err > 0 ? 0 : err;  // a delivered reply is success, not a byte count to acknowledge
}

// The header of routing type 4: next header, length, type, segments left,
// last entry, flags, tag, then the segments and TLVs.
extern "C" bool srh_validate(const ipv6_rt_hdr* h, int len, bool reduced) {
    if (len < 8) return false;
    const u8* srh = (const u8*)h;
    if (h->type != 4) return false;
    if (((h->hdrlen + 1) << 3) != len) return false;
    int last_entry = srh[4];
    // A reduced header may leave out its first segment, so segments_left may be last_entry + 1:
    // with last entry 1, a value of 2 passes only when reduced is set.
    if (!reduced && h->segments_left > last_entry) return false;
    // Each segment takes two 8-byte units. A length of 4 (40 bytes) allows last entry 1 at most,
    // and lengths 0 and 1 give -1, which refuses every value.
    if (last_entry > h->hdrlen / 2 - 1) return false;
    if (h->segments_left > last_entry + 1) return false;
    int tlv_offset = 8 + (last_entry + 1) * 16;
    int trailing = len - tlv_offset;
    if (trailing < 0) return false;
    const u8* tlv = srh + tlv_offset;
    // Each TLV takes its length byte plus two for type and length, and they must end exactly at
    // the header's end. A length of 6 uses up 8 trailing bytes; 7 would overrun them and is
    // refused.
    while (trailing) {
        if (trailing < 2) return false;
        int tlv_len = tlv[1] + 2;
        if (tlv_len > trailing) return false;
        trailing -= tlv_len;
        tlv += tlv_len;
    }
    return true;
}

extern "C" ipv6_rt_hdr* seg6_find_srh(skbuff* skb, int flags) {
    int srhoff = 0;
    if (ipv6_ext_find(skb, &srhoff, IPPROTO_ROUTING, nullptr, &flags) < 0) return nullptr;
    // The offset counts from the data pointer, which may already be past
    // the headers; the header must then lie whole in the linear part.
    auto readable = [&](int len) {
        // Computed anew on each call, since a pull may move the packet's buffer.
        u8* p = skb->data + srhoff;
        if (p < skb->head) return false;
        if (p + len <= skb_tail_pointer(skb)) return true;
        return srhoff >= 0 && pskb_may_pull(skb, (unsigned)(srhoff + len));
    };
    // Eight bytes first, to read hdrlen; only then is the full size known, for example 40 bytes
    // for a hdrlen of 4.
    if (!readable(8)) return nullptr;
    int len = (((ipv6_rt_hdr*)(skb->data + srhoff))->hdrlen + 1) << 3;
    if (!readable(len)) return nullptr;
    // Taken again after the second pull, which may have left earlier pointers stale.
    ipv6_rt_hdr* srh = (ipv6_rt_hdr*)(skb->data + srhoff);
    if (!srh_validate(srh, len, true)) return nullptr;
    return srh;
}

// The packet's network header is where its IPv6 header is (callers keep
// it so), whatever its data pointer has moved past.
extern "C" void srh_mark_icmp_invoking(skbuff* skb, ipv6_skb_cb* opt) {
    ipv6_rt_hdr* srh = seg6_find_srh(skb, 0);
    if (srh) {
        opt->flags |= IP6SKB_SEG6;
        // Counted from the network header, unlike the offset inside seg6_find_srh, so it doesn't
        // depend on the data pointer. Without a valid header opt is left untouched.
        opt->srhoff = (u16)((u8*)srh - skb_network_header(skb));
    }
}

extern "C" int seg6_family_init() {
    // The states come before the family, so a command finds its namespace's record as soon as it
    // can arrive; if registering the family fails they are taken down again.
    int err = register_pernet_subsys(&seg6_net_ops);
    if (err) return err;
    seg6_policy[SEG6_ATTR_DST].type = NLA_BINARY;
    seg6_policy[SEG6_ATTR_DST].len = 16;
    seg6_policy[SEG6_ATTR_DSTLEN].type = NLA_S32;
    seg6_policy[SEG6_ATTR_HMACKEYID].type = NLA_U32;
    seg6_policy[SEG6_ATTR_SECRET].type = NLA_BINARY;
    seg6_policy[SEG6_ATTR_SECRETLEN].type = NLA_U8;
    seg6_policy[SEG6_ATTR_ALGID].type = NLA_U8;
    seg6_policy[SEG6_ATTR_HMACINFO].type = NLA_NESTED;
    constexpr u8 lenient = GENL_DONT_VALIDATE_STRICT | GENL_DONT_VALIDATE_DUMP;
    genl_ops* o = seg6_genl_ops;
    o[0] = genl_ops{seg6_no_hmac, nullptr, nullptr, nullptr, seg6_policy, SEG6_ATTR_MAX, SEG6_CMD_SETHMAC, 0,
                    GENL_ADMIN_PERM | GENL_CMD_CAP_DO, lenient};
    o[1] = genl_ops{nullptr, seg6_dump_start, seg6_dump_hmac, seg6_dump_done, seg6_policy, SEG6_ATTR_MAX,
                    SEG6_CMD_DUMPHMAC, 0, GENL_ADMIN_PERM | GENL_CMD_CAP_DUMP, lenient};
    o[2] = genl_ops{seg6_set_tunsrc, nullptr, nullptr, nullptr, seg6_policy, SEG6_ATTR_MAX, SEG6_CMD_SET_TUNSRC, 0,
                    GENL_ADMIN_PERM | GENL_CMD_CAP_DO, lenient};
    o[3] = genl_ops{seg6_get_tunsrc, nullptr, nullptr, nullptr, seg6_policy, SEG6_ATTR_MAX, SEG6_CMD_GET_TUNSRC, 0,
                    GENL_ADMIN_PERM | GENL_CMD_CAP_DO, lenient};
    genl_family_record& f = seg6_genl_family;
    // Five bytes, to include the terminating zero.
    memcpy(f.name, "SEG6", 5);
    f.version = 1;
    f.maxattr = SEG6_ATTR_MAX;
    f.policy = seg6_policy;
    f.netnsok = 1;
    f.parallel_ops = 1;
    f.ops = seg6_genl_ops;
    f.n_ops = 4;
    // This is 5, one past the last command, so all four commands keep the older, looser check of
    // reserved header fields.
    f.resv_start_op = SEG6_CMD_GET_TUNSRC + 1;
    err = genl_register_family(&f);
    if (err) {
        unregister_pernet_subsys(&seg6_net_ops);
        return err;
    }
    printk(KERN_INFO "Segment Routing with IPv6\n");
    return 0;
}

extern "C" void seg6_family_exit() {
    // The reverse of the setup order: commands stop before the records they use are freed.
    genl_unregister_family(&seg6_genl_family);
    unregister_pernet_subsys(&seg6_net_ops);
}
