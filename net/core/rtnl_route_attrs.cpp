// Attribute writers of the route dumps: a route's metrics (RTA_METRICS)
// and its cache information (RTA_CACHEINFO).
#include <orvex/dst.h>
#include <orvex/errno.h>
#include <orvex/ip_fib.h>
#include <orvex/jiffies.h>
#include <orvex/nlattr.h>
#include <orvex/rtnetlink.h>
#include <orvex/time.h>

namespace {

// Both writers append to the caller's message and return 0 or a negative error. The metric writer
// opens a nest, skips zero values and removes the nest again if it stays empty or the buffer runs
// out. The cache writer fills a fixed 32-byte record, converting times with user_ticks.
constexpr int CC_ALGO = 15, FEATURES = 11;  // places in the metric array
constexpr u32 FEATURES_KNOWN = 0x1f;

struct rta_cacheinfo {
    u32 rta_clntref, rta_lastuse;
    s32 rta_expires;
    u32 rta_error, rta_used, rta_id, rta_ts, rta_tsage;
};
static_assert(sizeof(rta_cacheinfo) == 32);

// Jiffies as user ticks, with the sign, at most 2147483647 ticks either way.
s32 user_ticks(long j) {
    // The product is formed in 64 bits before dividing; with HZ ten times USER_HZ, 250 jiffies
    // give 25 ticks.
    long long t = (long long)j * USER_HZ / HZ;
    if (t > 2147483647) t = 2147483647;
    if (t < -2147483647) t = -2147483647;
    return (s32)t;
}

}  // namespace

extern "C" int rtnl_put_route_metrics(skbuff* skb, const u32* metrics) {
    // Compares the pointer, not the contents: only the shared default array takes this exit.
    if (metrics == dst_default_metrics.metrics) return 0;
    nlattr* mx = nla_nest_start_noflag(skb, RTA_METRICS);
    if (!mx) return -EMSGSIZE;
    for (int i = 0; i < RTAX_MAX; i++) {
        u32 v = metrics[i];
        if (!v) continue;
        if (i == CC_ALGO) {
            char buf[16];
            const char* name = tcp_ca_name_by_key(v, buf);
            // Attribute types are the array index plus one. A key without a name is skipped, not
            // an error.
            if (name && nla_put_string(skb, i + 1, name)) goto full;
            continue;
        }
        if (i == FEATURES) {
            // 0x21 is written as 1, while 0x20 becomes 0 and is left out.
            v &= FEATURES_KNOWN;
            if (!v) continue;
        }
        if (nla_put_u32(skb, i + 1, v)) goto full;
    }
    nla_nest_end(skb, mx);
    if (!nla_len(mx)) nla_nest_cancel(skb, mx);  // nothing but defaults
    return 0;
full:
    nla_nest_cancel(skb, mx);
    return -EMSGSIZE;
}

extern "C" int rtnl_put_route_cacheinfo(skbuff* skb, const dst_record* dst, u32 id, long expires, u32 error) {
    rta_cacheinfo ci = {};
    ci.rta_id = id;
    ci.rta_error = error;
    ci.rta_expires = user_ticks(expires);
    if (dst) {
        int refs = atomic_read(&dst->refcnt);
        // A count of 2 is reported as 3, a negative one as 0.
        ci.rta_clntref = refs < 0 ? 0 : (u32)refs + 1;
        long age = (long)(jiffies - dst->lastuse);
        // A last use in the future gives a negative age, reported as 0.
        ci.rta_lastuse = age > 0 ? (u32)user_ticks(age) : 0;
        ci.rta_used = dst->use_count;
    }
    return nla_put(skb, RTA_CACHEINFO, sizeof(ci), &ci);
}
