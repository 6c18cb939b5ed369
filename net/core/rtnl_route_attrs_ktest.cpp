// The route dumps' attribute writers: metrics (defaults write nothing, the
// congestion-control key becomes its name, unknown feature bits drop out)
// and cache information in user ticks.
#include <orvex/dst.h>
#include <orvex/errno.h>
#include <orvex/ip_fib.h>
#include <orvex/jiffies.h>
#include <orvex/ktest.h>
#include <orvex/netlink.h>
#include <orvex/nlattr.h>
#include <orvex/rtnetlink.h>
#include <orvex/skbuff.h>
#include <orvex/slab.h>
#include <orvex/string.h>

KTEST(rtnl_route_attrs, metrics) {
    skbuff* skb = nlmsg_new(512, GFP_KERNEL);
    KT_ASSERT(skb);
    KT_CHECK_EQ(rtnl_put_route_metrics(skb, dst_default_metrics.metrics), 0);
    KT_CHECK_EQ(skb->len, 0u);
    u32 m[RTAX_MAX] = {};
    m[11] = 0x20;  // only an unknown feature bit
    KT_CHECK_EQ(rtnl_put_route_metrics(skb, m), 0);
    KT_CHECK_EQ(skb->len, 0u);
    bool ecn;
    m[1] = 1400;  // RTAX_MTU
    m[11] = 0x21;
    m[15] = tcp_ca_key_by_name("cubic", &ecn);
    KT_ASSERT(m[15]);
    KT_CHECK_EQ(rtnl_put_route_metrics(skb, m), 0);
    nlattr* mx = (nlattr*)skb->data;
    KT_CHECK_EQ(mx->nla_type, 8);
    nlattr* mtu = nla_find((nlattr*)nla_data(mx), nla_len(mx), 2);
    nlattr* feat = nla_find((nlattr*)nla_data(mx), nla_len(mx), 12);
    nlattr* cc = nla_find((nlattr*)nla_data(mx), nla_len(mx), 16);
    KT_CHECK(mtu && nla_get_u32(mtu) == 1400);
    KT_CHECK(feat && nla_get_u32(feat) == 1);
    KT_CHECK(cc && !strcmp((const char*)nla_data(cc), "cubic"));
    kfree_skb(skb);
    // An unknown key is left out; a full buffer is an error.
    skbuff* small = nlmsg_new(8, GFP_KERNEL);
    KT_ASSERT(small);
    u32 only_cc[RTAX_MAX] = {};
    only_cc[15] = 0x7fffffff;
    KT_CHECK_EQ(rtnl_put_route_metrics(small, only_cc), 0);
    KT_CHECK_EQ(small->len, 0u);
    skb_put(small, skb_tailroom(small) - 12);  // room for the nest and one metric
    u32 many[RTAX_MAX] = {};
    for (int i = 0; i < 11; i++) many[i] = 1;
    unsigned before = small->len;
    KT_CHECK_EQ(rtnl_put_route_metrics(small, many), -EMSGSIZE);
    KT_CHECK_EQ(small->len, before);
    kfree_skb(small);
}

KTEST(rtnl_route_attrs, cache_information) {
    struct ci {
        u32 clntref, lastuse;
        s32 expires;
        u32 error, used, id, ts, tsage;
    };
    skbuff* skb = nlmsg_new(256, GFP_KERNEL);
    KT_ASSERT(skb);
    dst_record d = {};
    atomic_set(&d.refcnt, 2);
    d.lastuse = jiffies - 250;  // 25 ticks ago
    d.use_count = 9;
    KT_CHECK_EQ(rtnl_put_route_cacheinfo(skb, &d, 3, -5000, 113), 0);
    nlattr* a = (nlattr*)skb->data;
    KT_ASSERT(a->nla_type == 12 && nla_len(a) == 32);
    ci* c = (ci*)nla_data(a);
    KT_CHECK_EQ(c->clntref, 3u);
    KT_CHECK_EQ(c->lastuse, 25u);
    KT_CHECK_EQ(c->expires, -500);
    KT_CHECK(c->error == 113 && c->used == 9 && c->id == 3 && !c->ts && !c->tsage);
    kfree_skb(skb);
    skb = nlmsg_new(256, GFP_KERNEL);
    KT_ASSERT(skb);
    atomic_set(&d.refcnt, -1);  // dead
    d.lastuse = jiffies + 100;  // a time to come
    KT_CHECK_EQ(rtnl_put_route_cacheinfo(skb, &d, 0, 0x7fffffffL, 0), 0);
    c = (ci*)nla_data((nlattr*)skb->data);
    KT_CHECK_EQ(c->clntref, 0u);
    KT_CHECK_EQ(c->lastuse, 0u);
    KT_CHECK_EQ(c->expires, 2147483647 / 10);
    kfree_skb(skb);
}
