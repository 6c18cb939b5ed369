// The forwarding-table trie against a model: seeded random adds and
// deletes of prefixes of every length and of five route types, each step
// followed by longest-prefix lookups compared with a linear search.
#include <orvex/errno.h>
#include <orvex/ip_fib.h>
#include <orvex/ktest.h>
#include <orvex/net_namespace.h>
#include <orvex/netlink.h>
#include <orvex/rtnetlink.h>
#include <orvex/slab.h>

namespace {

// Runs the forwarding trie against expected answers under a fixed random stream and in two small
// scripted cases. The stream test keeps a flat array of routes beside the trie, applies the same
// add or delete to both, then sends probe keys through both and compares error, prefix length,
// type and prefix. Configurations for the tests come from one helper, which takes host-order
// prefixes and converts them for the trie. Table changes run under the rtnl lock, and the tests
// flush a table before they free it.
struct model_route {
    u32 prefix;  // host order
    u8 len;
    u8 type;
};

u32 rng_state;
// Linear congruential step modulo 2^32. The shift drops the lowest state bit, which merely
// alternates in such a generator, so a result has 31 bits and bit 31 is clear. Callers that need a
// full 32-bit value combine two draws.
u32 rnd() {
    rng_state = rng_state * 1103515245u + 12345u;
    return rng_state >> 1;
}

// Length 0 is handled apart because shifting a 32-bit value by 32 is undefined. Length 8 gives
// 0xff000000 and length 32 gives all ones.
u32 mask_of(int len) { return len ? ~0u << (32 - len) : 0; }

// Expects a prefix already cut to its length. The default flags ask for an exclusive create, so
// adding an existing prefix must fail; a test that wants other behaviour overwrites fc_nlflags
// afterwards.
fib_route_config config(u32 prefix, int len, u8 type) {
    fib_route_config c = {};
    c.fc_dst = ip4_hton(prefix);
    c.fc_dst_len = (u8)len;
    c.fc_type = type;
    c.fc_table = RT_TABLE_MAIN;
    c.fc_protocol = 4;
    c.fc_nlflags = NLM_F_CREATE | NLM_F_EXCL;
    c.fc_nlinfo.nl_net = &init_net;
    // A unicast route gets a device and host scope. The other types get no device, since the trie
    // is expected to refuse a blackhole route that names one.
    if (type == RTN_UNICAST) {
        c.fc_scope = RT_SCOPE_HOST;
        c.fc_oif = 1;
    } else {
        c.fc_scope = RT_SCOPE_UNIVERSE;
    }
    return c;
}

// The error a lookup must return when a route of this type is the longest match. A throw route
// yields -EAGAIN, the same value as no match at all, so the comparison cannot tell these two
// apart.
int model_error(u8 type) {
    switch (type) {
    case RTN_BLACKHOLE: return -EINVAL;
    case RTN_UNREACHABLE: return -EHOSTUNREACH;
    case RTN_PROHIBIT: return -EACCES;
    case RTN_THROW: return -EAGAIN;
    default: return 0;
    }
}

const u8 kTypes[5] = {RTN_UNICAST, RTN_BLACKHOLE, RTN_UNREACHABLE, RTN_PROHIBIT, RTN_THROW};

// Keys near the routes' prefixes, so that lookups hit and miss closely.
u32 probe_key(const model_route* routes, int n) {
    // About three probes in four start from a stored route. The route's own bits are kept and the
    // host bits drawn at random, then one time in eight a single bit is flipped. For 0x0a000000/8
    // a flip of bit 24 gives 0x0b......, just outside the route, while a flip of a lower bit stays
    // inside it.
    if (n && (rnd() & 3)) {
        const model_route& r = routes[rnd() % (unsigned)n];
        return r.prefix ^ (rnd() & ~mask_of(r.len)) ^ ((rnd() & 7) == 0 ? (1u << (rnd() % 32)) : 0);
    }
    return rnd() ^ (rnd() << 16);
}

// Compares prefixes as stored, so the caller has to mask the prefix first. Returns the index, or
// -1 when the pair of prefix and length is absent.
int model_find(const model_route* routes, int n, u32 prefix, int len) {
    for (int i = 0; i < n; i++)
        if (routes[i].prefix == prefix && routes[i].len == len) return i;
    return -1;
}

} // namespace

KTEST(fib_trie, random_stream_matches_linear_search) {
    const int kMax = 600, kSteps = 3000;
    model_route* routes = (model_route*)kmalloc(sizeof(model_route) * kMax, GFP_KERNEL);
    KT_ASSERT(routes);
    fib_route_table* tb = fib_trie_table_new(RT_TABLE_MAIN, nullptr);
    KT_ASSERT(tb);
    // A fixed seed, printed below, makes a failing run repeatable.
    rng_state = 20261228;
    ktest_diag("seed %u", rng_state);
    int n = 0;
    unsigned mismatches = 0, lookups = 0, hits = 0;
    rtnl_lock();
    // Stops after five mismatches, so that one broken step does not flood the log with follow-up
    // failures.
    for (int step = 0; step < kSteps && mismatches < 5; step++) {
        // An empty model forces an add, which keeps the modulo by n in the delete branch from
        // dividing by zero. A full model forces a delete, which keeps the array within kMax.
        // Between these the odds turn from 65 to 35 percent at 300 routes, so the size is drawn
        // towards 300.
        bool add = n == 0 || (n < kMax && (rnd() % 100) < (n < 300 ? 65u : 35u));
        if (add) {
            // Short prefixes are rare; clustered ones make deep subtrees.
            int len = (int)(rnd() % 33);
            // Half of the bases fall in 0x0a000000 to 0x0a00ffff, which makes nested and duplicate
            // prefixes frequent; the rest spread over the address space.
            u32 base = (rnd() & 1) ? (0x0a000000u | (rnd() & 0xffff)) : rnd() ^ (rnd() << 16);
            u32 prefix = base & mask_of(len);
            u8 type = kTypes[rnd() % 5];
            fib_route_config c = config(prefix, len, type);
            int err = fib_trie_insert(&init_net, tb, &c, nullptr);
            // Searched before the array changes, so the expected result reflects the state in
            // front of this insert.
            int at = model_find(routes, n, prefix, len);
            int want = at >= 0 ? -EEXIST : 0;
            if (err != want) {
                mismatches++;
                ktest_diag("step %d add %08x/%d: %d, want %d", step, prefix, len, err, want);
            }
            // The model follows what the trie reported rather than what was expected, so both stay
            // in step after a mismatch.
            if (!err) routes[n++] = {prefix, (u8)len, type};
        } else {
            int i = (int)(rnd() % (unsigned)n);
            bool missing = (rnd() % 10) == 0;
            model_route r = routes[i];
            // Asks for a neighbouring length that is probably absent. A /24 becomes a /25 with the
            // same prefix, while a /32 wraps to length 0 and the mask clears its prefix. The
            // altered route may still exist, so the expected result comes from a fresh search and
            // not from this flag.
            if (missing) r.len = (u8)((r.len + 1) % 33), r.prefix &= mask_of(r.len);
            fib_route_config c = config(r.prefix, r.len, 0);
            // With type 0, scope nowhere and no device the request names just a prefix and a
            // length. The expected result therefore ignores the type the route was added with.
            c.fc_scope = RT_SCOPE_NOWHERE;
            c.fc_oif = 0;
            int err = fib_trie_delete(&init_net, tb, &c, nullptr);
            int at = model_find(routes, n, r.prefix, r.len);
            int want = at >= 0 ? 0 : -ESRCH;
            if (err != want) {
                mismatches++;
                ktest_diag("step %d delete %08x/%d: %d, want %d", step, r.prefix, r.len, err, want);
            }
            // Fills the gap with the last route. Order does not matter, since the lookups below
            // scan the whole array.
            if (!err && at >= 0) routes[at] = routes[--n];
        }
        for (int q = 0; q < 8; q++) {
            u32 key = probe_key(routes, n);
            // Linear longest-prefix match. Two matching routes of equal length would have equal
            // prefixes, and exclusive adds rule that out, so a strict comparison leaves no ties.
            int best = -1;
            for (int i = 0; i < n; i++)
                if (((key ^ routes[i].prefix) & mask_of(routes[i].len)) == 0 &&
                    (best < 0 || routes[i].len > routes[best].len))
                    best = i;
            ip_flow_key fl = {};
            fl.daddr = ip4_hton(key);
            fib_lookup_result res = {};
            rcu_read_lock();
            int err = fib_trie_lookup(tb, &fl, &res, FIB_LOOKUP_NOREF);
            rcu_read_unlock();
            int want = best < 0 ? -EAGAIN : model_error(routes[best].type);
            lookups++;
            bool ok = err == want;
            // The result fields are compared just on success; for an error the code itself is the
            // whole expectation.
            if (ok && !err) {
                hits++;
                ok = res.prefixlen == routes[best].len && res.type == routes[best].type &&
                     ip4_ntoh(res.prefix) == routes[best].prefix;
            }
            if (!ok) {
                mismatches++;
                ktest_diag("step %d lookup %08x: err %d len %u type %u, want %d len %d type %d", step, key, err,
                           res.prefixlen, res.type, want, best < 0 ? -1 : routes[best].len,
                           best < 0 ? -1 : routes[best].type);
            }
        }
    }
    ktest_diag("%u lookups, %u matched a usable route, %d routes left", lookups, hits, n);
    KT_CHECK_EQ(mismatches, 0u);
    // Everything goes again; the empty table answers -EAGAIN.
    KT_CHECK_EQ(fib_trie_flush(&init_net, tb, true), n);
    rtnl_unlock();
    ip_flow_key fl = {};
    fib_lookup_result res;
    rcu_read_lock();
    KT_CHECK_EQ(fib_trie_lookup(tb, &fl, &res, FIB_LOOKUP_NOREF), -EAGAIN);
    rcu_read_unlock();
    fib_trie_table_free(tb);
    kfree(routes);
}

KTEST(fib_trie, host_and_default_route_on_one_key) {
    fib_route_table* tb = fib_trie_table_new(RT_TABLE_MAIN, nullptr);
    KT_ASSERT(tb);
    rtnl_lock();
    // Both routes have key 0 and differ in length alone, /0 against /32, so the trie has to keep
    // them apart on a single key.
    fib_route_config def = config(0, 0, RTN_UNREACHABLE);
    fib_route_config host = config(0, 32, RTN_PROHIBIT);
    KT_CHECK_EQ(fib_trie_insert(&init_net, tb, &def, nullptr), 0);
    KT_CHECK_EQ(fib_trie_insert(&init_net, tb, &host, nullptr), 0);
    // The count covers the /0 route and leaves out the /32 that shares its key.
    KT_CHECK_EQ(fib_trie_default_count(tb), 1);
    // The same route again: exclusive -EEXIST, replace changes nothing.
    KT_CHECK_EQ(fib_trie_insert(&init_net, tb, &def, nullptr), -EEXIST);
    def.fc_nlflags = NLM_F_REPLACE;
    KT_CHECK_EQ(fib_trie_insert(&init_net, tb, &def, nullptr), 0);
    // Without create nothing new appears.
    fib_route_config other = config(0x0a000000u, 8, RTN_BLACKHOLE);
    other.fc_nlflags = 0;
    KT_CHECK_EQ(fib_trie_insert(&init_net, tb, &other, nullptr), -ENOENT);
    rtnl_unlock();
    ip_flow_key fl = {};
    fib_lookup_result res;
    rcu_read_lock();
    KT_CHECK_EQ(fib_trie_lookup(tb, &fl, &res, FIB_LOOKUP_NOREF), -EACCES);
    fl.daddr = ip4_hton(0x01020304u);
    KT_CHECK_EQ(fib_trie_lookup(tb, &fl, &res, FIB_LOOKUP_NOREF), -EHOSTUNREACH);
    rcu_read_unlock();
    rtnl_lock();
    // Two routes flushed confirms that the replace added no duplicate and the insert without
    // create left nothing behind.
    KT_CHECK_EQ(fib_trie_flush(&init_net, tb, true), 2);
    KT_CHECK_EQ(fib_trie_default_count(tb), 0);
    rtnl_unlock();
    fib_trie_table_free(tb);
}

KTEST(fib_trie, shared_route_information) {
    fib_route_table* tb = fib_trie_table_new(RT_TABLE_MAIN, nullptr);
    KT_ASSERT(tb);
    rtnl_lock();
    // The two routes differ in prefix alone, so their remaining attributes can be held in one
    // shared record.
    fib_route_config a = config(0x0a010000u, 16, RTN_UNICAST);
    fib_route_config b = config(0x0a020000u, 16, RTN_UNICAST);
    KT_CHECK_EQ(fib_trie_insert(&init_net, tb, &a, nullptr), 0);
    KT_CHECK_EQ(fib_trie_insert(&init_net, tb, &b, nullptr), 0);
    ip_flow_key fl = {};
    fib_lookup_result ra, rb;
    fl.daddr = ip4_hton(0x0a010203u);
    KT_CHECK_EQ(fib_trie_lookup(tb, &fl, &ra, FIB_LOOKUP_NOREF), 0);
    fl.daddr = ip4_hton(0x0a020304u);
    KT_CHECK_EQ(fib_trie_lookup(tb, &fl, &rb, FIB_LOOKUP_NOREF), 0);
    // Pointer equality shows the sharing, and the tree reference count must equal the number of
    // routes that use the record.
    KT_CHECK(ra.fi == rb.fi);
    KT_CHECK_EQ(ra.fi->fib_treeref, 2);
    // A gateway on a host-scope route is refused.
    fib_route_config g = config(0x0a030000u, 16, RTN_UNICAST);
    g.fc_gw_family = 2;
    g.fc_gw4 = ip4_hton(0x0a010001u);
    netlink_ext_ack ack = {};
    KT_CHECK_EQ(fib_trie_insert(&init_net, tb, &g, &ack), -EINVAL);
    KT_CHECK_STREQ(ack._msg, "Route with host scope can not have a gateway");
    // A blackhole route with a device is refused.
    fib_route_config bh = config(0x0a040000u, 16, RTN_BLACKHOLE);
    bh.fc_oif = 1;
    KT_CHECK_EQ(fib_trie_insert(&init_net, tb, &bh, &ack), -EINVAL);
    KT_CHECK_STREQ(ack._msg, "Gateway, device and multipath can not be specified for this route type");
    // Just the first two routes are left to flush; the two refused inserts must not have entered
    // the trie.
    KT_CHECK_EQ(fib_trie_flush(&init_net, tb, true), 2);
    rtnl_unlock();
    fib_trie_table_free(tb);
}
