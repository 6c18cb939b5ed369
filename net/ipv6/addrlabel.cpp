// Address labels and source-address selection: the per-namespace label
// policy table with its routing-netlink requests (RTM_NEWADDRLABEL,
// RTM_DELADDRLABEL, RTM_GETADDRLABEL), and the choice of a source address
// for a destination by comparing candidates rule by rule.
#include <orvex/errno.h>
#include <orvex/ipv6.h>
#include <orvex/list.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/netlink.h>
#include <orvex/nlattr.h>
#include <orvex/rculist.h>
#include <orvex/rtnetlink.h>
#include <orvex/skbuff.h>
#include <orvex/slab.h>
#include <orvex/sock.h>
#include <orvex/string.h>

namespace {

constexpr int RTM_NEWADDRLABEL = 72, RTM_DELADDRLABEL = 73, RTM_GETADDRLABEL = 74;
constexpr int IFAL_ADDRESS = 1, IFAL_LABEL = 2, IFAL_MAX = 2;
// Marks an address that no entry matches; addrlabel_newdel refuses it as a label, so the two cases
// cannot be confused.
constexpr u32 NO_LABEL = 0xffffffffu;

struct ifaddrlblmsg {
    u8 ifal_family, ifal_reserved, ifal_prefixlen, ifal_flags;
    u32 ifal_index;
    u32 ifal_seq;
};
static_assert(sizeof(ifaddrlblmsg) == 12);

// Once linked, an entry is not changed: replacing a label links a new entry and retires the old
// one, because readers walk the list under RCU without the lock.
struct addrlabel {
    in6_addr prefix;
    int prefixlen;
    int ifindex;
    // One of the mapped, compatible or loopback type bits, or 0 to match any type.
    int addrtype;
    u32 label;
    list_head link;
    rcu_head rcu;
};

// The namespace's table, kept beside its other IPv6 state.
struct label_table {
    // Longest prefix first; among equal lengths, entries for one interface come before those with
    // ifindex 0. label_lookup depends on this order.
    list_head head;
    spinlock_t lock;
    // Goes up on insertion and replacement but not on deletion; replies report it in ifal_seq.
    u32 seq;
};

label_table* table_of(net* ns) { return (label_table*)ns->ipv6.addrlabels; }

// Zeroes the bits past plen so that equal prefixes compare equal whatever host bits came in. For
// plen 7 no whole byte is copied and byte 0 is masked with 0xfe. plen must be 0 to 128; at 128
// there is no remainder, so byte 16 is not touched.
void masked(in6_addr* out, const in6_addr* in, int plen) {
    memset(out, 0, sizeof(*out));
    memcpy(out->s6_addr, in->s6_addr, (size_t)(plen / 8));
    if (plen % 8) out->s6_addr[plen / 8] = (u8)(in->s6_addr[plen / 8] & (0xff << (8 - plen % 8)));
}

bool label_matches(const addrlabel* p, const in6_addr* addr, int addrtype, int ifindex) {
    if (p->ifindex && p->ifindex != ifindex) return false;
    if (p->addrtype && p->addrtype != addrtype) return false;
    return ipv6_prefix_equal(addr, &p->prefix, (unsigned)p->prefixlen);
}

// The first match is the longest because of the list order. With the default table, 2001:db8::1
// passes over 2001::/32 and 2001:10::/28 and ends at ::/0 with label 1. The caller must hold the
// RCU read lock while it uses the returned entry.
const addrlabel* label_lookup(net* ns, const in6_addr* addr, int type, int ifindex) {
    label_table* t = table_of(ns);
    addrlabel* p;
    list_for_each_entry_rcu(p, &t->head, link) {
        if (label_matches(p, addr, type, ifindex)) return p;
    }
    return nullptr;
}

// Ties an entry to an address type only where the prefix length pins that type down: ::1/128 keeps
// the loopback type, while ::1/64 gets 0 and matches by prefix alone. Mapped prefixes longer than
// 96 bits are refused.
int type_filter(const in6_addr* prefix, int plen, int* out) {
    int type = (int)(ipv6_addr_type(prefix) & (IPV6_ADDR_MAPPED | IPV6_ADDR_COMPATv4 | IPV6_ADDR_LOOPBACK));
    switch (type) {
    case IPV6_ADDR_MAPPED:
        if (plen > 96) return -EINVAL;
        if (plen < 96) type = 0;
        break;
    case IPV6_ADDR_COMPATv4:
        if (plen != 96) type = 0;
        break;
    case IPV6_ADDR_LOOPBACK:
        if (plen != 128) type = 0;
        break;
    }
    *out = type;
    return 0;
}

void label_free_rcu(rcu_head* h) { kfree(container_of(h, addrlabel, rcu)); }

// Allocates before taking the spinlock, because a GFP_KERNEL allocation may sleep. The caller must
// already have checked that plen is at most 128.
int addrlabel_insert(net* ns, const in6_addr* prefix, int plen, int ifindex, u32 label, bool replace) {
    int type;
    int err = type_filter(prefix, plen, &type);
    if (err) return err;
    addrlabel* n = (addrlabel*)kzalloc(sizeof(addrlabel), GFP_KERNEL);
    if (!n) return -ENOMEM;
    masked(&n->prefix, prefix, plen);
    n->prefixlen = plen;
    n->ifindex = ifindex;
    n->addrtype = type;
    n->label = label;
    label_table* t = table_of(ns);
    spin_lock(&t->lock);
    list_head* before = &t->head;
    addrlabel* p;
    list_for_each_entry(p, &t->head, link) {
        if (p->prefixlen == plen && p->ifindex == ifindex && ipv6_addr_equal(&p->prefix, &n->prefix)) {
            if (!replace) {
                spin_unlock(&t->lock);
                kfree(n);
                return -EEXIST;
            }
            // The new entry goes in front of the old one before the old one is unlinked, so a
            // concurrent reader meets no gap, and the old memory is freed after a grace period.
            list_add_tail_rcu(&n->link, &p->link);
            list_del_rcu(&p->link);
            call_rcu(&p->rcu, label_free_rcu);
            t->seq++;
            spin_unlock(&t->lock);
            return 0;
        }
        // In a table of /128, /28 and /0, a /32 is linked in front of the /28. At equal length the
        // walk stops at the first entry with ifindex 0, which keeps interface-specific entries
        // ahead. If nothing stops it, the entry goes to the tail.
        if (plen > p->prefixlen || (plen == p->prefixlen && !p->ifindex)) {
            before = &p->link;
            break;
        }
    }
    list_add_tail_rcu(&n->link, before);
    t->seq++;
    spin_unlock(&t->lock);
    return 0;
}

// Masks the prefix as insertion does, so host bits in the request do not matter. Length, interface
// and prefix must all agree; -ESRCH means no entry did.
int addrlabel_delete(net* ns, const in6_addr* prefix, int plen, int ifindex) {
    in6_addr m;
    masked(&m, prefix, plen);
    label_table* t = table_of(ns);
    spin_lock(&t->lock);
    addrlabel* p;
    list_for_each_entry(p, &t->head, link) {
        if (p->prefixlen == plen && p->ifindex == ifindex && ipv6_addr_equal(&p->prefix, &m)) {
            list_del_rcu(&p->link);
            call_rcu(&p->rcu, label_free_rcu);
            spin_unlock(&t->lock);
            return 0;
        }
    }
    spin_unlock(&t->lock);
    return -ESRCH;
}

struct default_label {
    u16 w0, w1;
    u32 tail;  // the last word (::ffff:0:0 and ::1 need it)
    u16 w5;
    int plen;
    u32 label;
};

// Fills only words 0, 1 and 5 and the last byte, which is enough for the defaults: w5 of 0xffff
// gives ::ffff:0:0 and tail 1 gives ::1. Only the low 8 bits of tail are used.
in6_addr make_prefix(u16 w0, u16 w1, u16 w5, u32 tail) {
    in6_addr a = {};
    a.s6_addr[0] = (u8)(w0 >> 8);
    a.s6_addr[1] = (u8)w0;
    a.s6_addr[2] = (u8)(w1 >> 8);
    a.s6_addr[3] = (u8)w1;
    a.s6_addr[10] = (u8)(w5 >> 8);
    a.s6_addr[11] = (u8)w5;
    a.s6_addr[15] = (u8)tail;
    return a;
}

int addrlabel_net_init(net* ns) {
    label_table* t = (label_table*)kzalloc(sizeof(label_table), GFP_KERNEL);
    if (!t) return -ENOMEM;
    INIT_LIST_HEAD(&t->head);
    spin_lock_init(&t->lock);
    // Stored before the loop because addrlabel_insert finds the table through this pointer.
    ns->ipv6.addrlabels = t;
    static const struct {
        u16 w0, w1, w5;
        u32 tail;
        int plen;
        u32 label;
    } defaults[] = {
        {0, 0, 0, 0, 0, 1},          {0xfc00, 0, 0, 0, 7, 5},  {0xfec0, 0, 0, 0, 10, 11},
        {0x2002, 0, 0, 0, 16, 2},    {0x3ffe, 0, 0, 0, 16, 12}, {0x2001, 0, 0, 0, 32, 6},
        {0x2001, 0x10, 0, 0, 28, 7}, {0, 0, 0xffff, 0, 96, 4}, {0, 0, 0, 0, 96, 3},
        {0, 0, 0, 1, 128, 0},
    };
    for (auto& d : defaults) {
        in6_addr p = make_prefix(d.w0, d.w1, d.w5, d.tail);
        int err = addrlabel_insert(ns, &p, d.plen, 0, d.label, false);
        if (err) {
            addrlabel* e;
            addrlabel* n;
            list_for_each_entry_safe(e, n, &t->head, link) kfree(e);
            kfree(t);
            ns->ipv6.addrlabels = nullptr;
            return err;
        }
    }
    return 0;
}

void addrlabel_net_exit(net* ns) {
    label_table* t = table_of(ns);
    if (!t) return;
    addrlabel* e;
    addrlabel* n;
    list_for_each_entry_safe(e, n, &t->head, link) {
        list_del_rcu(&e->link);
        call_rcu(&e->rcu, label_free_rcu);
    }
    // Waits for the queued label_free_rcu callbacks, so the entries are gone before the table is.
    rcu_barrier();
    kfree(t);
    ns->ipv6.addrlabels = nullptr;
}

pernet_operations addrlabel_ops = {{}, addrlabel_net_init, addrlabel_net_exit, nullptr};

// ---- routing netlink ----

nla_policy_entry ifal_policy[IFAL_MAX + 1];

// Appends a whole message or nothing: if an attribute does not fit, the header already written is
// cancelled.
int fill_label(skbuff* skb, const addrlabel* p, u32 seq, u32 portid, u32 nlseq, int event, unsigned flags) {
    nlmsghdr* nlh = nlmsg_put(skb, portid, nlseq, event, sizeof(ifaddrlblmsg), (int)flags);
    if (!nlh) return -EMSGSIZE;
    ifaddrlblmsg* m = (ifaddrlblmsg*)nlmsg_data(nlh);
    m->ifal_family = 10;
    m->ifal_reserved = 0;
    m->ifal_prefixlen = (u8)p->prefixlen;
    m->ifal_flags = 0;
    m->ifal_index = (u32)p->ifindex;
    m->ifal_seq = seq;
    if (nla_put(skb, IFAL_ADDRESS, 16, &p->prefix) || nla_put_u32(skb, IFAL_LABEL, p->label)) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, nlh);
    return 0;
}

// New and delete requests share these checks, so a delete must carry a label too, although
// addrlabel_delete does not compare it.
int addrlabel_newdel(skbuff* skb, nlmsghdr* nlh, netlink_ext_ack* extack) {
    net* ns = sock_net(skb->sk);
    if (nlh->nlmsg_len < (u32)NLMSG_LENGTH(sizeof(ifaddrlblmsg))) {
        NL_SET_ERR_MSG(extack, "Invalid header length");
        return -EINVAL;
    }
    nlattr* tb[IFAL_MAX + 1] = {};
    int err = __nla_parse(tb, IFAL_MAX, nlmsg_attrdata(nlh, sizeof(ifaddrlblmsg)),
                          nlmsg_attrlen(nlh, sizeof(ifaddrlblmsg)), ifal_policy, NL_VALIDATE_LIBERAL, extack);
    if (err < 0) return err;
    const ifaddrlblmsg* m = (const ifaddrlblmsg*)nlmsg_data(nlh);
    if (m->ifal_family != 10 || m->ifal_prefixlen > 128) return -EINVAL;
    if (!tb[IFAL_ADDRESS] || !tb[IFAL_LABEL]) return -EINVAL;
    in6_addr prefix;
    memcpy(&prefix, nla_data(tb[IFAL_ADDRESS]), 16);
    u32 label = nla_get_u32(tb[IFAL_LABEL]);
    if (label == NO_LABEL) return -EINVAL;
    switch (nlh->nlmsg_type) {
    case RTM_NEWADDRLABEL:
        // Only a new entry needs an existing interface; an entry can still be deleted after its
        // interface has gone.
        if (m->ifal_index && !__dev_get_by_index(ns, (int)m->ifal_index)) return -EINVAL;
        return addrlabel_insert(ns, &prefix, m->ifal_prefixlen, (int)m->ifal_index, label,
                                nlh->nlmsg_flags & NLM_F_REPLACE);
    case RTM_DELADDRLABEL: return addrlabel_delete(ns, &prefix, m->ifal_prefixlen, (int)m->ifal_index);
    default: return -EOPNOTSUPP;
    }
}

// Answers with the entry that matches one full address, so the prefix in the reply may be shorter
// than the 128 bits asked for.
int addrlabel_get(skbuff* in_skb, nlmsghdr* nlh, netlink_ext_ack* extack) {
    net* ns = sock_net(in_skb->sk);
    nlattr* tb[IFAL_MAX + 1] = {};
    if (netlink_strict_checking_on(in_skb)) {
        if (nlh->nlmsg_len < (u32)NLMSG_LENGTH(sizeof(ifaddrlblmsg))) {
            NL_SET_ERR_MSG(extack, "ipv6: Invalid header for addrlabel get request");
            return -EINVAL;
        }
        const ifaddrlblmsg* m = (const ifaddrlblmsg*)nlmsg_data(nlh);
        if (m->ifal_reserved || m->ifal_flags || m->ifal_seq) {
            NL_SET_ERR_MSG(extack, "ipv6: Invalid values in header for addrlabel get request");
            return -EINVAL;
        }
        int err = __nla_parse(tb, IFAL_MAX, nlmsg_attrdata(nlh, sizeof(ifaddrlblmsg)),
                              nlmsg_attrlen(nlh, sizeof(ifaddrlblmsg)), ifal_policy, NL_VALIDATE_STRICT, extack);
        if (err < 0) return err;
        if (tb[IFAL_LABEL]) {
            NL_SET_ERR_MSG(extack, "ipv6: Unsupported attribute in addrlabel get request");
            return -EINVAL;
        }
    } else {
        if (nlh->nlmsg_len < (u32)NLMSG_LENGTH(sizeof(ifaddrlblmsg))) return -EINVAL;
        int err = __nla_parse(tb, IFAL_MAX, nlmsg_attrdata(nlh, sizeof(ifaddrlblmsg)),
                              nlmsg_attrlen(nlh, sizeof(ifaddrlblmsg)), ifal_policy, NL_VALIDATE_LIBERAL, extack);
        if (err < 0) return err;
    }
    const ifaddrlblmsg* m = (const ifaddrlblmsg*)nlmsg_data(nlh);
    if (m->ifal_family != 10 || m->ifal_prefixlen != 128) return -EINVAL;
    if (m->ifal_index && !__dev_get_by_index(ns, (int)m->ifal_index)) return -EINVAL;
    if (!tb[IFAL_ADDRESS]) return -EINVAL;
    in6_addr addr;
    memcpy(&addr, nla_data(tb[IFAL_ADDRESS]), 16);
    // Exactly one message: 16 bytes of netlink header, 12 of ifaddrlblmsg, 20 for the address
    // attribute and 8 for the label. Allocated before the RCU section, in which sleeping is not
    // allowed.
    skbuff* skb = nlmsg_new(56, GFP_KERNEL);
    if (!skb) return -ENOBUFS;
    int type = (int)(ipv6_addr_type(&addr) & (IPV6_ADDR_MAPPED | IPV6_ADDR_COMPATv4 | IPV6_ADDR_LOOPBACK));
    rcu_read_lock();
    const addrlabel* p = label_lookup(ns, &addr, type, (int)m->ifal_index);
    int err = p ? fill_label(skb, p, table_of(ns)->seq, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq,
                             RTM_NEWADDRLABEL, 0)
                : -ESRCH;
    rcu_read_unlock();
    if (err < 0) {
        kfree_skb(skb);
        return err;
    }
    return rtnl_send_to_portid(skb, ns, NETLINK_CB(in_skb).portid);
}

// Resumes by position: args[0] holds the index of the first entry not yet sent, and a full skb
// stops the walk on the entry that did not fit. Insertions and deletions between calls shift the
// positions.
int addrlabel_dump(skbuff* skb, netlink_dump_state* cb) {
    const nlmsghdr* nlh = cb->nlh;
    net* ns = sock_net(skb->sk);
    if (cb->strict_check) {
        if (nlh->nlmsg_len < (u32)NLMSG_LENGTH(sizeof(ifaddrlblmsg))) {
            NL_SET_ERR_MSG(cb->extack, "ipv6: Invalid header for address label dump request");
            return -EINVAL;
        }
        const ifaddrlblmsg* m = (const ifaddrlblmsg*)nlmsg_data(nlh);
        if (m->ifal_reserved || m->ifal_prefixlen || m->ifal_flags || m->ifal_index || m->ifal_seq) {
            NL_SET_ERR_MSG(cb->extack, "ipv6: Invalid values in header for address label dump request");
            return -EINVAL;
        }
        if (nlmsg_attrlen(nlh, sizeof(ifaddrlblmsg))) {
            NL_SET_ERR_MSG(cb->extack, "ipv6: Invalid data after header for address label dump request");
            return -EINVAL;
        }
    }
    long idx = 0, s_idx = cb->args[0];
    int err = 0;
    label_table* t = table_of(ns);
    rcu_read_lock();
    addrlabel* p;
    list_for_each_entry_rcu(p, &t->head, link) {
        if (idx >= s_idx) {
            err = fill_label(skb, p, t->seq, NETLINK_CB(cb->skb).portid, nlh->nlmsg_seq, RTM_NEWADDRLABEL,
                             NLM_F_MULTI);
            if (err < 0) break;
        }
        idx++;
    }
    rcu_read_unlock();
    cb->args[0] = idx;
    // A full skb is progress rather than failure, so the error is returned only when not even one
    // message fitted.
    if (err < 0 && skb->len) return (int)skb->len;
    return err < 0 ? err : (int)skb->len;
}

const rtnl_handler_spec addrlabel_handlers[] = {
    {nullptr, 10, RTM_NEWADDRLABEL, addrlabel_newdel, nullptr, RTNL_FLAG_DOIT_UNLOCKED},
    {nullptr, 10, RTM_DELADDRLABEL, addrlabel_newdel, nullptr, RTNL_FLAG_DOIT_UNLOCKED},
    {nullptr, 10, RTM_GETADDRLABEL, addrlabel_get, addrlabel_dump, RTNL_FLAG_DOIT_UNLOCKED | RTNL_FLAG_DUMP_UNLOCKED},
};

// ---- source-address selection ----

struct dest_info {
    const in6_addr* addr;
    int ifindex;
    int scope;
    u32 label;
    int prefs;
};

// One address under comparison, with the results worked out so far. A selection uses two of these,
// the best and the current candidate, which trade places when the candidate wins.
struct cand_score {
    int rule;
    int addr_type;
    inet6_address* ifa;
    u32 won;
    int scopedist;
    int matchlen;
};

// The order is the precedence: a rule matters only when all earlier ones tie. The numbers are also
// bit positions in won.
enum {
    RULE_ADDR, RULE_LOCAL, RULE_SCOPE, RULE_PREFERRED, RULE_OIF, RULE_LABEL, RULE_PRIVACY, RULE_ORCHID,
    RULE_PREFIX, RULE_MAX
};

constexpr int PREFER_TEMPORARY = 0x1, PREFER_PUBLIC = 0x2;

bool in_orchid(const in6_addr* a) { return (in6_word(a, 0) & 0xfffffff0u) == 0x20010010u; }

// ::1 and ::3 differ by 2 in word 3, which gives 96 + 30 = 126. Equal words are skipped first, as
// __builtin_clz is undefined for 0.
int common_prefix(const in6_addr* a, const in6_addr* b) {
    for (int i = 0; i < 4; i++) {
        u32 x = in6_word(a, i) ^ in6_word(b, i);
        if (x) return 32 * i + __builtin_clz(x);
    }
    return 128;
}

// Higher is better. Results are kept, since the best address may meet many candidates. Rules must
// be asked in rising order: s->rule marks all lower ones as evaluated, so a skipped rule would
// later read as a stored 0.
int rule_value(net* ns, cand_score* s, const dest_info* d, int rule) {
    if (rule <= s->rule) {
        if (rule == RULE_SCOPE) return s->scopedist;
        if (rule == RULE_PREFIX) return s->matchlen;
        return (s->won >> rule) & 1;
    }
    int v = 0;
    inet6_address* ifa = s->ifa;
    switch (rule) {
    case RULE_ADDR: v = 1; break;
    case RULE_LOCAL: v = ipv6_addr_equal(&ifa->address, d->addr); break;
    case RULE_SCOPE: {
        int sc = ipv6_addr_src_scope((u32)s->addr_type);
        // Prefers the smallest scope that reaches the destination. For a link-local destination
        // (2), a link-local source gives -2 and a global one (14) gives -14. For a global
        // destination, link-local drops to 2 - 128 = -126, below -14.
        v = sc >= d->scope ? -sc : sc - 128;
        s->scopedist = v;
        break;
    }
    case RULE_PREFERRED:
        v = (s->addr_type & (int)(IPV6_ADDR_MAPPED | IPV6_ADDR_COMPATv4 | IPV6_ADDR_LOOPBACK)) ||
            !(ifa->flags & (IFA_F_DEPRECATED | IFA_F_OPTIMISTIC));
        break;
    case RULE_OIF: v = !d->ifindex || d->ifindex == ifa->owner_dev->dev->ifindex; break;
    case RULE_LABEL: {
        int type = s->addr_type & (int)(IPV6_ADDR_MAPPED | IPV6_ADDR_COMPATv4 | IPV6_ADDR_LOOPBACK);
        const addrlabel* p = label_lookup(ns, &ifa->address, type, ifa->owner_dev->dev->ifindex);
        v = (p ? p->label : NO_LABEL) == d->label;
        break;
    }
    case RULE_PRIVACY: {
        // The caller's preference overrides use_tempaddr, and temporary wins if both bits are set.
        // The xor below then gives 1 when the address is of the preferred kind.
        bool prefer_temp = (d->prefs & (PREFER_TEMPORARY | PREFER_PUBLIC)) ? (d->prefs & PREFER_TEMPORARY)
                                                                             : ifa->owner_dev->conf.use_tempaddr >= 2;
        v = !(ifa->flags & IFA_F_TEMPORARY) ^ prefer_temp;
        break;
    }
    case RULE_ORCHID: v = !(in_orchid(&ifa->address) ^ in_orchid(d->addr)); break;
    case RULE_PREFIX: {
        int m = common_prefix(&ifa->address, d->addr);
        // Bits past the address's own prefix length do not count: with a /64, matches of 126 and
        // 127 bits both become 64 and tie.
        v = m > (int)ifa->plen ? (int)ifa->plen : m;
        s->matchlen = v;
        break;
    }
    }
    if (v) s->won |= 1u << rule;
    s->rule = rule;
    return v;
}

// The first rule that differs settles each comparison; a complete tie keeps the earlier address.
void consider_device(net* ns, inet6_device* idev, const dest_info* d, cand_score** best, cand_score** cand) {
    inet6_address* ifa;
    list_for_each_entry(ifa, &idev->addresses, if_link) {
        if ((ifa->flags & IFA_F_TENTATIVE) && !(ifa->flags & IFA_F_OPTIMISTIC)) continue;
        int type = (int)__ipv6_addr_type(&ifa->address);
        if (type == (int)IPV6_ADDR_ANY || (type & (int)IPV6_ADDR_MULTICAST)) continue;
        cand_score* c = *cand;
        // The slot may hold a loser's results, which must not pass for this address's.
        c->rule = -1;
        c->won = 0;
        c->ifa = ifa;
        c->addr_type = type;
        for (int rule = 0; rule < RULE_MAX; rule++) {
            // Without a best yet, 0 loses to the 1 of RULE_ADDR, so the first usable address takes
            // over before any other rule runs.
            int bv = (*best)->ifa ? rule_value(ns, *best, d, rule) : 0;
            int cv = rule_value(ns, c, d, rule);
            if (bv > cv) break;
            if (cv > bv) {
                cand_score* t = *best;
                *best = c;
                *cand = t;
                break;
            }
        }
    }
}

} // namespace

// Cuts type down to the bits the table stores, so callers may pass a full address type.
extern "C" u32 ipv6_label_of(net* ns, const in6_addr* addr, int type, int ifindex) {
    type &= (int)(IPV6_ADDR_MAPPED | IPV6_ADDR_COMPATv4 | IPV6_ADDR_LOOPBACK);
    rcu_read_lock();
    const addrlabel* p = label_lookup(ns, addr, type, ifindex);
    u32 label = p ? p->label : NO_LABEL;
    rcu_read_unlock();
    return label;
}

extern "C" int ipv6_dev_get_saddr(net* ns, const net_device* dst_dev, const in6_addr* daddr, unsigned prefs,
                                  in6_addr* saddr) {
    u32 dtype = __ipv6_addr_type(daddr);
    dest_info d = {daddr, dst_dev ? dst_dev->ifindex : 0, ipv6_addr_src_scope(dtype), 0, (int)prefs};
    d.label = ipv6_label_of(ns, daddr, (int)dtype, d.ifindex);
    cand_score scores[2] = {};
    cand_score* best = &scores[0];
    cand_score* cand = &scores[1];
    best->rule = -1;
    rcu_read_lock();
    inet6_device* oidev = dst_dev ? inet6_dev_peek(dst_dev) : nullptr;
    // For multicast and link-scoped destinations only dst_dev's own addresses compete. If it has
    // no IPv6 state, nothing does and the result is -EADDRNOTAVAIL, with saddr left untouched.
    bool only_oif = dst_dev && ((dtype & IPV6_ADDR_MULTICAST) || d.scope <= IPV6_ADDR_SCOPE_LINKLOCAL ||
                                (oidev && oidev->conf.use_oif_addrs_only));
    if (only_oif) {
        if (oidev) consider_device(ns, oidev, &d, &best, &cand);
    } else {
        net_device* dev;
        for_each_netdev(ns, dev) {
            inet6_device* idev = inet6_dev_peek(dev);
            if (idev) consider_device(ns, idev, &d, &best, &cand);
        }
    }
    int err = best->ifa ? 0 : -EADDRNOTAVAIL;
    if (best->ifa) *saddr = best->ifa->address;
    rcu_read_unlock();
    return err;
}

extern "C" int addrlabel_init() {
    ifal_policy[IFAL_ADDRESS].type = NLA_BINARY;
    ifal_policy[IFAL_ADDRESS].validation_type = NLA_VALIDATE_MIN;
    ifal_policy[IFAL_ADDRESS].min = 16;
    ifal_policy[IFAL_LABEL].type = NLA_U32;
    // The tables come before the handlers, which work on them; a failed registration takes them
    // away again.
    int err = register_pernet_subsys(&addrlabel_ops);
    if (err) return err;
    err = rtnl_register_handlers(addrlabel_handlers, 3);
    if (err) unregister_pernet_subsys(&addrlabel_ops);
    return err;
}

extern "C" void addrlabel_cleanup() {
    rtnl_unregister_handlers(addrlabel_handlers, 3);
    unregister_pernet_subsys(&addrlabel_ops);
}
