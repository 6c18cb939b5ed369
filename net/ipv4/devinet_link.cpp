// IPv4's part of link messages: the device's 33 configuration values as
// attribute 1 of the family's IFLA_AF_SPEC entry, and their change through
// a link request, checked value by value before anything is stored.
#include <orvex/errno.h>
#include <orvex/inetdevice.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/netlink.h>
#include <orvex/nlattr.h>
#include <orvex/rtnetlink.h>
#include <orvex/skbuff.h>
#include <orvex/string.h>

extern "C" {
void inet_conf_changed(net* ns, int newv, int oldv, int idx, int ifindex, const inet4_devconf* c);
void rt_cache_flush(net* ns);
void inet_af_ops_init();
}

namespace {

constexpr int IFLA_INET_CONF = 1;

// The range a value set through a link request must lie in; the last
// column of the table is the kind of check.
enum value_check { ONE_BIT, UP_TO, ANY, AT_LEAST_MINUS_ONE, REFUSED };
struct value_rule {
    value_check check;
    int max;
};
constexpr value_rule value_rules[IPV4_DEVCONF_MAX] = {
    {UP_TO, 1},  // forwarding
    {REFUSED, 0},  // mc_forwarding
    {UP_TO, 1}, {UP_TO, 1}, {UP_TO, 1}, {UP_TO, 1}, {UP_TO, 1},  // proxy_arp .. shared_media
    {UP_TO, 2},  // rp_filter
    {UP_TO, 1}, {UP_TO, 1}, {UP_TO, 1},  // accept_source_route, bootp_relay, log_martians
    {ANY, 0},  // tag
    {UP_TO, 1},  // arp_filter
    {AT_LEAST_MINUS_ONE, 0},  // medium_id
    {UP_TO, 1}, {UP_TO, 1},  // disable_xfrm, disable_policy
    {UP_TO, 3},  // force_igmp_version
    {UP_TO, 2},  // arp_announce
    {UP_TO, 8},  // arp_ignore
    {UP_TO, 1},  // promote_secondaries
    {UP_TO, 2},  // arp_accept
    {UP_TO, 1}, {UP_TO, 1}, {UP_TO, 1}, {UP_TO, 1}, {UP_TO, 1},  // arp_notify .. route_localnet
    {ANY, 0}, {ANY, 0},  // the two IGMP report intervals
    {UP_TO, 1}, {UP_TO, 1}, {UP_TO, 1}, {UP_TO, 1}, {UP_TO, 1},  // ignore_routes_with_linkdown .. arp_evict_nocarrier
};

nla_policy_entry conf_policy[IPV4_DEVCONF_MAX + 1];
nla_policy_entry inet_policy[IFLA_INET_CONF + 1];

void policies_init() {
    for (int i = 1; i <= IPV4_DEVCONF_MAX; i++) {
        const value_rule& r = value_rules[i - 1];
        nla_policy_entry& p = conf_policy[i];
        p = {};
        switch (r.check) {
        case UP_TO:
            p.type = NLA_U32;
            p.validation_type = NLA_VALIDATE_RANGE;
            p.min = 0;
            p.max = (s16)r.max;
            break;
        case ANY: p.type = NLA_U32; break;
        case AT_LEAST_MINUS_ONE:
            p.type = NLA_S32;
            p.validation_type = NLA_VALIDATE_MIN;
            p.min = -1;
            break;
        default: p.type = NLA_REJECT; break;
        }
    }
    inet_policy[IFLA_INET_CONF] = {};
    inet_policy[IFLA_INET_CONF].type = NLA_NESTED;
    inet_policy[IFLA_INET_CONF].len = IPV4_DEVCONF_MAX;
    inet_policy[IFLA_INET_CONF].nested_policy = conf_policy;
}

// Values that a write leaves unmarked, as the sysctl files do.
bool marks_set(int idx) {
    return idx != IPV4_DEVCONF_NOXFRM && idx != IPV4_DEVCONF_NOPOLICY && idx != IPV4_DEVCONF_PROMOTE_SECONDARIES &&
           idx != IPV4_DEVCONF_DROP_UNICAST_IN_L2_MULTICAST;
}

size_t inet_af_link_size(const net_device* dev, u32) {
    return __in_dev_get_rtnl(dev) ? (size_t)nla_total_size(IPV4_DEVCONF_MAX * 4) : 0;
}

int inet_af_fill_link(skbuff* skb, const net_device* dev, u32) {
    in_device* in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev) return -ENODATA;
    nlattr* a = nla_reserve(skb, IFLA_INET_CONF, IPV4_DEVCONF_MAX * 4);
    if (!a) return -EMSGSIZE;
    memcpy(nla_data(a), in_dev->cnf.data, IPV4_DEVCONF_MAX * 4);
    return 0;
}

int inet_af_validate_link(const net_device* dev, const nlattr* nla, netlink_ext_ack* extack) {
    if (dev && !__in_dev_get_rtnl(dev)) return -EAFNOSUPPORT;
    nlattr* tb[IFLA_INET_CONF + 1] = {};
    return __nla_parse(tb, IFLA_INET_CONF, (const nlattr*)nla_data(nla), nla_len(nla), inet_policy,
                       NL_VALIDATE_STRICT, extack);
}

int inet_af_set_link(net_device* dev, const nlattr* nla, netlink_ext_ack*) {
    in_device* in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev) return -EAFNOSUPPORT;
    nlattr* tb[IFLA_INET_CONF + 1] = {};
    if (__nla_parse(tb, IFLA_INET_CONF, (const nlattr*)nla_data(nla), nla_len(nla), nullptr, NL_VALIDATE_LIBERAL,
                    nullptr) < 0)
        return -EINVAL;
    if (!tb[IFLA_INET_CONF]) return 0;
    net* ns = dev_net(dev);
    const nlattr* a;
    int rem;
    nla_for_each_attr(a, (const nlattr*)nla_data(tb[IFLA_INET_CONF]), nla_len(tb[IFLA_INET_CONF]), rem) {
        int idx = nla_type(a);
        if (idx < 1 || idx > IPV4_DEVCONF_MAX || nla_len(a) < 4) continue;
        int old = in_dev->cnf.data[idx - 1];
        int v = (int)nla_get_u32(a);
        in_dev->cnf.data[idx - 1] = v;
        if (marks_set(idx)) in_dev->cnf.state[(idx - 1) / 32] |= 1ul << ((idx - 1) % 32);
        inet_conf_changed(ns, v, old, idx, dev->ifindex, &in_dev->cnf);
    }
    return 0;
}

rtnl_family_ops inet_af_ops = [] {
    rtnl_family_ops o{};
    o.family = 2;
    o.fill_link_af = inet_af_fill_link;
    o.get_link_af_size = inet_af_link_size;
    o.validate_link_af = inet_af_validate_link;
    o.set_link_af = inet_af_set_link;
    return o;
}();

}  // namespace

extern "C" void inet_af_ops_init() {
    policies_init();
    rtnl_family_ops_register(&inet_af_ops);
}
