// Neighbour tables on a test table and a test Ethernet device: resolution
// with probes and the pending queue, the state timers, updates, hash
// growth, the collection thresholds, proxy entries, the parameter sysctls
// and the routing-netlink messages through a netlink socket.
#include <orvex/delay.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/interrupt.h>
#include <orvex/ipv6.h>
#include <orvex/jhash.h>
#include <orvex/jiffies.h>
#include <orvex/ktest.h>
#include <orvex/ndisc.h>
#include <orvex/neighbour.h>
#include <orvex/netdevice.h>
#include <orvex/nlattr.h>
#include <orvex/rtnetlink.h>
#include <orvex/slab.h>
#include <orvex/socket.h>
#include <orvex/string.h>

#include "../../fs/proc/proc_ktest.h"
#include "dev_internal.h"

extern "C" net_device* alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs);

namespace {

struct sent_frame {
    u8 dst[6];
    u8 tag;
};
sent_frame sent[64];
int nsent, nprobes, nerrors;

int cap_xmit(skbuff* skb, net_device*) {
    if (nsent < 64) {
        memcpy(sent[nsent].dst, skb->data, 6);
        sent[nsent].tag = skb->len > 14 ? skb->data[14] : 0xff;
        nsent++;
    }
    kfree_skb(skb);
    return NETDEV_TX_OK;
}
const netdev_ops_table cap_ops = [] {
    netdev_ops_table t{};
    t.ndo_start_xmit = cap_xmit;
    return t;
}();

void t_solicit(neighbour*, skbuff*) { nprobes++; }
void t_error(neighbour*, skbuff* skb) {
    nerrors++;
    kfree_skb(skb);
}
const neighbour_ops t_ops = {10, t_solicit, t_error, neigh_output_resolve, neigh_output_connected};

u32 t_hash(const void* key, const net_device* dev, u32* rnd) {
    u32 k[2];
    memcpy(k, key, 4);
    k[1] = (u32)(unsigned long)dev;
    return jenkins_hash_words(k, 2, rnd[0]);
}
bool t_eq(const neighbour* n, const void* key) { return !memcmp(n->primary_key, key, 4); }
int t_construct(neighbour* n) {
    n->ops = &t_ops;
    n->output = t_ops.output;
    return 0;
}

neighbour_table t_tbl;
const int t_defaults[NEIGH_VAR_DATA_MAX] = {3, 3, 0, 0, 1000, 30000, 5000, 5000, 60000, 180224, 64, 1000, 800, 0};

void reset_params() {
    for (int i = 0; i < NEIGH_VAR_DATA_MAX; i++) t_tbl.parms.data[i] = t_defaults[i];
    t_tbl.parms.reachable_time = 30000;
    t_tbl.gc_thresh1 = 128;
    t_tbl.gc_thresh2 = 512;
    t_tbl.gc_thresh3 = 1024;
}

// The test table sits in the second slot (family 10) for the length of a
// case; the IPv6 table that lives there is lent back when the case ends.
struct table_lease {
    neighbour_table* t;
    neighbour_table* lent;
    ~table_lease() {
        if (t) neigh_table_slot_exchange(NEIGH_ND_TABLE, lent);
    }
    operator neighbour_table*() const { return t; }
    neighbour_table* operator->() const { return t; }
};

table_lease tbl() {
    static bool ready;
    if (ready) {
        reset_params();
        nsent = nprobes = nerrors = 0;
        return {&t_tbl, neigh_table_slot_exchange(NEIGH_ND_TABLE, &t_tbl)};
    }
    neighbour_table* lent = neigh_table_slot_exchange(NEIGH_ND_TABLE, nullptr);
    {
        t_tbl.family = 10;
        t_tbl.key_len = 4;
        t_tbl.protocol = htons(ETH_P_IPV6);
        t_tbl.hash = t_hash;
        t_tbl.key_eq = t_eq;
        t_tbl.constructor = t_construct;
        t_tbl.id = "test_cache";
        t_tbl.gc_interval = 30000;
        reset_params();
        neigh_table_setup(NEIGH_ND_TABLE, &t_tbl);
        ready = true;
    }
    reset_params();
    nsent = nprobes = nerrors = 0;
    return {&t_tbl, lent};
}

net_device* new_dev() {
    net_device* dev = alloc_etherdev_mqs(0, 1, 1);
    if (!dev) return nullptr;
    dev->ops = &cap_ops;
    dev->needs_free = 1;
    static u8 mac[6] = {0x02, 0, 0, 0, 0x10, 0};
    mac[5]++;
    if (register_netdev(dev)) {
        free_netdev(dev);
        return nullptr;
    }
    rtnl_lock();
    dev_addr_mod(dev, 0, mac, 6);
    rtnl_unlock();
    rtnl_lock();
    // No IPv6 link-local address: its probes would go through the test table.
    if (inet6_device* idev = inet6_dev_peek(dev)) idev->conf.addr_gen_mode = 1;
    int err = dev_open(dev, nullptr);
    rtnl_unlock();
    if (err) {
        unregister_netdev(dev);
        return nullptr;
    }
    return dev;
}

void drop_dev(neighbour_table* t, net_device* dev) {
    neigh_device_down(t, dev);
    unregister_netdev(dev);
}

skbuff* packet(net_device* dev, u8 tag) {
    skbuff* skb = skb_alloc(128, GFP_KERNEL);
    if (!skb) return nullptr;
    skb_reserve_head(skb, 32);
    skb_reset_network_header(skb);
    u8* p = (u8*)skb_put_zero(skb, 20);
    p[0] = tag;
    skb->dev = dev;
    skb->proto = htons(ETH_P_IPV6);
    return skb;
}

u8* key(u32 v) {
    static u8 k[4];
    memcpy(k, &v, 4);
    return k;
}

const u8 mac1[6] = {0x02, 0xaa, 0, 0, 0, 1};
const u8 mac2[6] = {0x02, 0xaa, 0, 0, 0, 2};

}  // namespace

// The 9th entry of a fresh table doubles the hash to 16 buckets; growth
// always comes when the entries outnumber the buckets.
KTEST(neighbour, hash_grows_past_bucket_count) {
    table_lease t = tbl();
    KT_ASSERT(t);
    net_device* dev = new_dev();
    KT_ASSERT(dev);
    bool fresh = atomic_read(&t->entries) == 0 && t->nht->hash_shift == 3;
    unsigned start = 1u << t->nht->hash_shift;
    for (u32 i = 0; (unsigned)atomic_read(&t->entries) <= start; i++) {
        unsigned before = 1u << t->nht->hash_shift;
        int entries = atomic_read(&t->entries);
        neighbour* n = neigh_create_entry(t, key(0x0a000000 + i), dev, false);
        KT_ASSERT(!IS_ERR(n));
        unsigned after = 1u << t->nht->hash_shift;
        KT_CHECK_EQ(after, (unsigned)entries + 1 > before ? before * 2 : before);
    }
    if (fresh) KT_CHECK_EQ(1u << t->nht->hash_shift, 16u);
    neighbour* first = neigh_find_entry(t, key(0x0a000000), dev);
    KT_CHECK(first != nullptr);
    if (first) neigh_release_ref(first);
    drop_dev(t, dev);
}

// A packet to an unresolved entry starts resolution with one probe and
// waits; above the byte limit the oldest queued packets go; the answer
// sends the queue in order with the new address.
KTEST(neighbour, resolution_queue_and_answer) {
    table_lease t = tbl();
    KT_ASSERT(t);
    net_device* dev = new_dev();
    KT_ASSERT(dev);
    neighbour* n = neigh_create_entry(t, key(0x0b000001), dev, true);
    KT_ASSERT(!IS_ERR(n));
    skbuff* probe_size = packet(dev, 0);
    t->parms.data[NEIGH_VAR_QUEUE_LEN_BYTES] = (int)(3 * probe_size->true_size);
    kfree_skb(probe_size);
    unsigned long discards = t->stats->unres_discards;
    for (u8 tag = 0; tag < 5; tag++) KT_CHECK_EQ(neigh_output(n, packet(dev, tag)), 0);
    KT_CHECK_EQ(n->nud_state, NUD_INCOMPLETE);
    KT_CHECK_EQ(nprobes, 1);
    KT_CHECK_EQ(nsent, 0);
    KT_CHECK_EQ(n->arp_queue.qlen, 3u);
    KT_CHECK_EQ(t->stats->unres_discards - discards, 2ul);
    KT_CHECK_EQ(neigh_apply_update(n, mac1, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE, 0), 0);
    KT_ASSERT(nsent == 3);
    for (int i = 0; i < 3; i++) {
        KT_CHECK_EQ(sent[i].tag, (u8)(i + 2));
        KT_CHECK(!memcmp(sent[i].dst, mac1, 6));
    }
    KT_CHECK(n->output == neigh_output_connected);
    KT_CHECK_EQ(neigh_output(n, packet(dev, 9)), 0);
    KT_CHECK_EQ(nsent, 4);
    // The resolving output fills the header cache; a new address rewrites it.
    KT_CHECK_EQ(neigh_output_resolve(n, packet(dev, 10)), 0);
    KT_CHECK_EQ(nsent, 5);
    KT_CHECK_EQ(n->hh.hh_len, 14u);
    const u8* hh = (const u8*)n->hh.hh_data + HH_DATA_OFF(14);
    KT_CHECK(!memcmp(hh, mac1, 6) && !memcmp(hh + 6, dev->dev_addr, 6) && hh[12] == 0x86 && hh[13] == 0xdd);
    KT_CHECK_EQ(neigh_apply_update(n, mac2, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE, 0), 0);
    KT_CHECK(!memcmp(hh, mac2, 6));
    neigh_release_ref(n);
    drop_dev(t, dev);
}

// REACHABLE ages to STALE; a used STALE entry sends at once and goes to
// DELAY; without confirmation PROBE follows, then FAILED when the probes
// run out; a confirmation within the delay returns to REACHABLE.
KTEST(neighbour, state_timers) {
    local_irq_enable();
    table_lease t = tbl();
    KT_ASSERT(t);
    net_device* dev = new_dev();
    KT_ASSERT(dev);
    t->parms.reachable_time = 60;
    t->parms.data[NEIGH_VAR_DELAY_PROBE_TIME] = 30;
    t->parms.data[NEIGH_VAR_RETRANS_TIME] = 20;
    neighbour* n = neigh_create_entry(t, key(0x0c000001), dev, true);
    KT_ASSERT(!IS_ERR(n));
    KT_CHECK_EQ(neigh_apply_update(n, mac1, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE, 0), 0);
    msleep(120);
    KT_CHECK_EQ(n->nud_state, NUD_STALE);
    KT_CHECK_EQ(neigh_output(n, packet(dev, 1)), 0);
    KT_CHECK_EQ(nsent, 1);
    KT_CHECK(!memcmp(sent[0].dst, mac1, 6));
    KT_CHECK_EQ(n->nud_state, NUD_DELAY);
    msleep(45);
    KT_CHECK_EQ(n->nud_state, NUD_PROBE);
    msleep(200);
    KT_CHECK_EQ(n->nud_state, NUD_FAILED);
    KT_CHECK_EQ(nprobes, 3);

    neighbour* m = neigh_create_entry(t, key(0x0c000002), dev, true);
    KT_ASSERT(!IS_ERR(m));
    KT_CHECK_EQ(neigh_apply_update(m, mac2, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE, 0), 0);
    KT_CHECK_EQ(neigh_output(m, packet(dev, 2)), 0);
    KT_CHECK_EQ(m->nud_state, NUD_DELAY);
    msleep(15);
    m->confirmed = jiffies;
    msleep(35);
    KT_CHECK_EQ(m->nud_state, NUD_REACHABLE);
    KT_CHECK(m->output == neigh_output_connected);
    neigh_release_ref(m);
    neigh_release_ref(n);
    drop_dev(t, dev);
}

// Resolution fails after its probes: queued packets reach the error report.
KTEST(neighbour, incomplete_fails_after_probes) {
    local_irq_enable();
    table_lease t = tbl();
    KT_ASSERT(t);
    net_device* dev = new_dev();
    KT_ASSERT(dev);
    t->parms.data[NEIGH_VAR_RETRANS_TIME] = 20;
    neighbour* n = neigh_create_entry(t, key(0x0d000001), dev, true);
    KT_ASSERT(!IS_ERR(n));
    KT_CHECK_EQ(neigh_output(n, packet(dev, 1)), 0);
    KT_CHECK_EQ(neigh_output(n, packet(dev, 2)), 0);
    msleep(200);
    KT_CHECK_EQ(n->nud_state, NUD_FAILED);
    KT_CHECK_EQ(nprobes, 3);  // multicast probes: the probe count starts at the unicast probes
    KT_CHECK_EQ(nerrors, 2);
    KT_CHECK_EQ(n->arp_queue.qlen, 0u);
    neigh_release_ref(n);
    drop_dev(t, dev);
}

// Updates: the cases of the update rules.
KTEST(neighbour, update_rules) {
    table_lease t = tbl();
    KT_ASSERT(t);
    net_device* dev = new_dev();
    KT_ASSERT(dev);
    neighbour* n = neigh_create_entry(t, key(0x0e000001), dev, true);
    KT_ASSERT(!IS_ERR(n));
    netlink_ext_ack ext{};
    KT_CHECK_EQ(neigh_update_entry(n, nullptr, NUD_REACHABLE, NEIGH_UPDATE_F_ADMIN, 0, &ext), -EINVAL);
    KT_CHECK_STREQ(ext._msg, "No link layer address given");
    KT_CHECK_EQ(neigh_apply_update(n, mac1, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE, 0), 0);
    struct {
        const u8* addr;
        u8 state;
        u32 flags;
        u8 want_state;
        const u8* want_addr;
    } cases[] = {
        {mac1, NUD_STALE, 0, NUD_REACHABLE, mac1},                                    // same address, no ADMIN
        {mac2, NUD_REACHABLE, 0, NUD_REACHABLE, mac1},                                // no override: ignored
        {mac2, NUD_REACHABLE, NEIGH_UPDATE_F_WEAK_OVERRIDE, NUD_STALE, mac1},         // weak: demoted
        {mac2, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE, NUD_STALE, mac2},                  // override
        {mac2, NUD_PERMANENT, NEIGH_UPDATE_F_ADMIN, NUD_PERMANENT, mac2},             // administrative
        {mac1, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE, NUD_PERMANENT, mac2},              // permanent stays
        {mac1, NUD_STALE, NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE, NUD_STALE, mac1},
    };
    for (auto& c : cases) {
        neigh_apply_update(n, c.addr, c.state, c.flags, 0);
        KT_CHECK_EQ(n->nud_state, c.want_state);
        KT_CHECK(!memcmp(n->ha, c.want_addr, 6));
    }
    KT_CHECK_EQ(neigh_apply_update(n, mac1, NUD_STALE, 0, 0), 0);
    // Without multicast or application probes a packet fails the entry.
    neighbour* m = neigh_create_entry(t, key(0x0e000002), dev, true);
    KT_ASSERT(!IS_ERR(m));
    t->parms.data[NEIGH_VAR_MCAST_PROBES] = 0;
    KT_CHECK_EQ(neigh_output(m, packet(dev, 1)), 0);
    KT_CHECK_EQ(m->nud_state, NUD_FAILED);
    KT_CHECK_EQ(nprobes, 0);
    KT_CHECK_EQ(nsent, 0);
    neigh_release_ref(m);
    neigh_release_ref(n);
    drop_dev(t, dev);
}

// An externally validated entry whose probes run out goes back to STALE.
KTEST(neighbour, validated_probe_returns_to_stale) {
    local_irq_enable();
    table_lease t = tbl();
    KT_ASSERT(t);
    net_device* dev = new_dev();
    KT_ASSERT(dev);
    t->parms.data[NEIGH_VAR_RETRANS_TIME] = 10;
    neighbour* n = neigh_create_full(t, key(0x0f000001), dev, NTF_VALIDATED, true, true);
    KT_ASSERT(!IS_ERR(n));
    KT_CHECK_EQ(neigh_apply_update(n, mac1, NUD_PROBE, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN |
                                                           NEIGH_UPDATE_F_EXT_VALIDATED, 0), 0);
    msleep(120);
    KT_CHECK_EQ(n->nud_state, NUD_STALE);
    neigh_release_ref(n);
    drop_dev(t, dev);
}

// With 1024 entries held, one more is refused; once the forced collection
// finds entries only the table holds, creation succeeds again. Loopback
// entries are never counted.
KTEST(neighbour, gc_thresholds) {
    table_lease t = tbl();
    KT_ASSERT(t);
    net_device* dev = new_dev();
    KT_ASSERT(dev);
    int base = atomic_read(&t->gc_entries);
    int need = 1024 - base;
    KT_ASSERT(need > 0);
    auto** held = (neighbour**)kcalloc((size_t)need, sizeof(neighbour*), GFP_KERNEL);
    KT_ASSERT(held);
    for (int i = 0; i < need; i++) {
        held[i] = neigh_create_entry(t, key(0x10000000 + (u32)i), dev, true);
        KT_ASSERT(!IS_ERR(held[i]));
    }
    KT_CHECK_EQ(atomic_read(&t->gc_entries), 1024);
    unsigned long fulls = t->stats->table_fulls;
    neighbour* extra = neigh_create_entry(t, key(0x1f000000), dev, true);
    KT_CHECK(IS_ERR(extra) && PTR_ERR(extra) == -ENOBUFS);
    KT_CHECK_EQ(t->stats->table_fulls - fulls, 1ul);
    KT_CHECK_EQ(atomic_read(&t->gc_entries), 1024);
    neighbour* lo = neigh_create_entry(t, key(0x1f000001), init_net.loopback_dev, true);
    KT_CHECK(!IS_ERR(lo));
    KT_CHECK_EQ(atomic_read(&t->gc_entries), 1024);
    if (!IS_ERR(lo)) neigh_release_ref(lo);
    for (int i = 0; i < 4; i++) {
        neigh_apply_update(held[i], nullptr, NUD_FAILED, NEIGH_UPDATE_F_ADMIN, 0);
        neigh_release_ref(held[i]);
        held[i] = nullptr;
    }
    extra = neigh_create_entry(t, key(0x1f000000), dev, true);
    KT_CHECK(!IS_ERR(extra));
    if (!IS_ERR(extra)) neigh_release_ref(extra);
    for (int i = 0; i < need; i++)
        if (held[i]) neigh_release_ref(held[i]);
    kfree(held);
    drop_dev(t, dev);
    neigh_device_down(t, init_net.loopback_dev);
    KT_CHECK_EQ(atomic_read(&t->gc_entries), base);
}

// Proxy entries: one without a device answers for all and is the one
// updated; removal needs the exact device.
KTEST(neighbour, proxy_entries) {
    table_lease t = tbl();
    KT_ASSERT(t);
    net_device* dev = new_dev();
    KT_ASSERT(dev);
    KT_CHECK_EQ(pneigh_add(t, &init_net, key(0x20000001), nullptr, 0, 0, false), 0);
    pneigh_entry* pn = pneigh_find(t, &init_net, key(0x20000001), dev);
    KT_ASSERT(pn);
    KT_CHECK_EQ(pneigh_add(t, &init_net, key(0x20000001), dev, NTF_ROUTER, 3, true), 0);
    KT_CHECK(pneigh_find(t, &init_net, key(0x20000001), dev) == pn);
    KT_CHECK_EQ(pn->flags, (u32)NTF_ROUTER);
    KT_CHECK_EQ(pn->protocol, 3);
    KT_CHECK_EQ(pneigh_remove(t, &init_net, key(0x20000001), dev), -ENOENT);
    KT_CHECK_EQ(pneigh_remove(t, &init_net, key(0x20000001), nullptr), 0);
    KT_CHECK(pneigh_find(t, &init_net, key(0x20000001), dev) == nullptr);
    drop_dev(t, dev);
}

// The parameter sysctls: the packet view of the queue limit and defaults
// passed on to devices that did not write the value themselves.
KTEST(neighbour, parameter_sysctls) {
    table_lease t = tbl();
    KT_ASSERT(t);
    KT_ASSERT(proc_kt::mount_proc());
    // The lent table's default directory steps aside for the test table's.
    bool lent_dir = t.lent && t.lent->parms.sysctl_table;
    if (lent_dir) neigh_parms_sysctl_remove(&t.lent->parms);
    KT_ASSERT(neigh_parms_sysctl_add(nullptr, &t->parms, nullptr) == 0);
    net_device* a = new_dev();
    net_device* b = new_dev();
    KT_ASSERT(a && b);
    neighbour_params* pa = neigh_parms_create(a, t);
    neighbour_params* pb = neigh_parms_create(b, t);
    KT_ASSERT(pa && pb);
    KT_CHECK(neigh_dev_params_get(a, 10) == pa);
    // The device's own IPv6 directory makes room for the test table's.
    inet6_device* ib = inet6_dev_peek(b);
    if (ib && ib->nd_params) neigh_parms_sysctl_remove(ib->nd_params);
    KT_ASSERT(neigh_parms_sysctl_add(b, pb, nullptr) == 0);
    char path[64];
    snprintf(path, sizeof(path), "/proc/sys/net/ipv6/neigh/%s/ucast_solicit", b->name);
    KT_CHECK(proc_kt::write_file(path, "9\n") > 0);
    KT_CHECK_EQ(neigh_var(pb, NEIGH_VAR_UCAST_PROBES), 9);
    KT_CHECK(proc_kt::write_file("/proc/sys/net/ipv6/neigh/default/ucast_solicit", "7\n") > 0);
    KT_CHECK_EQ(neigh_var(pa, NEIGH_VAR_UCAST_PROBES), 7);
    KT_CHECK_EQ(neigh_var(pb, NEIGH_VAR_UCAST_PROBES), 9);
    KT_CHECK(proc_kt::write_file("/proc/sys/net/ipv6/neigh/default/unres_qlen", "100\n") > 0);
    KT_CHECK_EQ(neigh_var(&t->parms, NEIGH_VAR_QUEUE_LEN_BYTES), 196200);
    KT_CHECK(proc_kt::write_file("/proc/sys/net/ipv6/neigh/default/unres_qlen_bytes", "3000\n") > 0);
    KT_CHECK(proc_kt::reads("/proc/sys/net/ipv6/neigh/default/unres_qlen", "1\n"));
    KT_CHECK(proc_kt::write_file("/proc/sys/net/ipv6/neigh/default/interval_probe_time_ms", "0\n") < 0);
    KT_CHECK(proc_kt::read_file("/proc/net/stat/test_cache") > 0);
    KT_CHECK(!strncmp(proc_kt::text, "entries  allocs   destroys hash_grows", 37));
    neigh_parms_sysctl_remove(pb);
    neigh_parms_drop(t, pa);
    neigh_parms_drop(t, pb);
    drop_dev(t, a);
    drop_dev(t, b);
    neigh_parms_sysctl_remove(&t->parms);
    if (lent_dir) neigh_parms_sysctl_add(nullptr, &t.lent->parms, ndisc_param_sysctl_hook);
}

namespace {

socket* rt_sock() {
    socket* s = nullptr;
    if (sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &s)) return nullptr;
    return s;
}

alignas(8) u8 reply[8192];

// Sends one request and returns the first reply message.
nlmsghdr* rt_call(socket* s, void* req, size_t len) {
    sockaddr_nl to = {AF_NETLINK, 0, 0, 0};
    msghdr m{};
    m.msg_name = &to;
    m.msg_namelen = sizeof(to);
    kvec v = {req, len};
    if (kernel_sendmsg(s, &m, &v, 1, len) != (int)len) return nullptr;
    msghdr r{};
    kvec rv = {reply, sizeof(reply)};
    if (kernel_recvmsg(s, &r, &rv, 1, sizeof(reply), MSG_DONTWAIT) < 16) return nullptr;
    return (nlmsghdr*)reply;
}

int rt_error(nlmsghdr* h) { return h && h->nlmsg_type == NLMSG_ERROR ? ((nlmsgerr*)nlmsg_data(h))->error : 1; }

struct neigh_req {
    nlmsghdr h;
    ndmsg ndm;
    u8 attrs[64];
};

void add_attr(neigh_req* r, u16 type, const void* data, u16 len) {
    auto* a = (nlattr*)((u8*)r + NLMSG_ALIGN(r->h.nlmsg_len));
    a->nla_type = type;
    a->nla_len = (u16)(4 + len);
    memcpy(a + 1, data, len);
    r->h.nlmsg_len = NLMSG_ALIGN(r->h.nlmsg_len) + NLA_ALIGN(a->nla_len);
}

neigh_req neigh_msg(u16 type, u16 flags, int ifindex, u16 state) {
    neigh_req r{};
    r.h = {NLMSG_LENGTH(sizeof(ndmsg)), type, (u16)(NLM_F_REQUEST | NLM_F_ACK | flags), 1, 0};
    r.ndm.ndm_family = 10;
    r.ndm.ndm_ifindex = ifindex;
    r.ndm.ndm_state = state;
    return r;
}

nlattr* find_in(nlattr* head, int len, int type) { return nla_find(head, len, type); }

}  // namespace

// Entries and tables through a routing-netlink socket.
KTEST(neighbour, netlink_entries_and_tables) {
    table_lease t = tbl();
    KT_ASSERT(t);
    net_device* dev = new_dev();
    KT_ASSERT(dev);
    socket* s = rt_sock();
    KT_ASSERT(s);
    u32 dst = 0x30000001;

    neigh_req r = neigh_msg(RTM_NEWNEIGH, NLM_F_CREATE, dev->ifindex, NUD_PERMANENT);
    KT_CHECK_EQ(rt_error(rt_call(s, &r, r.h.nlmsg_len)), -EINVAL);  // no address
    add_attr(&r, NDA_DST, &dst, 4);
    add_attr(&r, NDA_LLADDR, mac1, 6);
    KT_CHECK_EQ(rt_error(rt_call(s, &r, r.h.nlmsg_len)), 0);
    neighbour* n = neigh_find_entry(t, &dst, dev);
    KT_ASSERT(n);
    KT_CHECK_EQ(n->nud_state, NUD_PERMANENT);
    KT_CHECK(!memcmp(n->ha, mac1, 6));
    neigh_release_ref(n);
    r.h.nlmsg_flags |= NLM_F_EXCL;
    KT_CHECK_EQ(rt_error(rt_call(s, &r, r.h.nlmsg_len)), -EEXIST);

    neigh_req g = neigh_msg(RTM_GETNEIGH, 0, dev->ifindex, 0);
    g.h.nlmsg_flags = NLM_F_REQUEST;
    add_attr(&g, NDA_DST, &dst, 4);
    nlmsghdr* h = rt_call(s, &g, g.h.nlmsg_len);
    KT_ASSERT(h && h->nlmsg_type == RTM_NEWNEIGH);
    KT_CHECK_EQ(((ndmsg*)nlmsg_data(h))->ndm_state, NUD_PERMANENT);
    nlattr* ll = find_in(nlmsg_attrdata(h, sizeof(ndmsg)), nlmsg_attrlen(h, sizeof(ndmsg)), NDA_LLADDR);
    KT_CHECK(ll && nla_len(ll) == 6 && !memcmp(nla_data(ll), mac1, 6));

    neigh_req d = neigh_msg(RTM_DELNEIGH, 0, dev->ifindex, 0);
    add_attr(&d, NDA_DST, &dst, 4);
    KT_CHECK_EQ(rt_error(rt_call(s, &d, d.h.nlmsg_len)), 0);
    KT_CHECK(neigh_find_entry(t, &dst, dev) == nullptr);
    KT_CHECK_EQ(rt_error(rt_call(s, &d, d.h.nlmsg_len)), -ENOENT);

    // Tuning the table: the queue length in packets, read back in both forms.
    struct {
        nlmsghdr h;
        ndtmsg m;
        u8 attrs[64];
    } set{};
    set.h = {0, RTM_SETNEIGHTBL, NLM_F_REQUEST | NLM_F_ACK, 2, 0};
    set.m.ndtm_family = 10;
    u8* p = set.attrs;
    auto put = [&](u16 type, const void* data, u16 len) {
        auto* a = (nlattr*)p;
        a->nla_type = type;
        a->nla_len = (u16)(4 + len);
        if (data) memcpy(a + 1, data, len);
        p += NLA_ALIGN(a->nla_len);
        return a;
    };
    put(NDTA_NAME, "test_cache", 11);
    nlattr* nest = put(NDTA_PARMS, nullptr, 0);
    u32 qlen = 10;
    put(NDTPA_QUEUE_LEN, &qlen, 4);
    nest->nla_len = (u16)(p - (u8*)nest);
    set.h.nlmsg_len = (u32)(p - (u8*)&set);
    KT_CHECK_EQ(rt_error(rt_call(s, &set, set.h.nlmsg_len)), 0);
    KT_CHECK_EQ(neigh_var(&t->parms, NEIGH_VAR_QUEUE_LEN_BYTES), 19620);

    struct {
        nlmsghdr h;
        ndtmsg m;
    } dump = {{sizeof(dump), RTM_GETNEIGHTBL, NLM_F_REQUEST | NLM_F_DUMP, 3, 0}, {10, 0, 0}};
    h = rt_call(s, &dump, sizeof(dump));
    KT_ASSERT(h && h->nlmsg_type == RTM_NEWNEIGHTBL);
    nlattr* name = find_in(nlmsg_attrdata(h, sizeof(ndtmsg)), nlmsg_attrlen(h, sizeof(ndtmsg)), NDTA_NAME);
    KT_CHECK(name && !strcmp((char*)nla_data(name), "test_cache"));
    nlattr* parms = find_in(nlmsg_attrdata(h, sizeof(ndtmsg)), nlmsg_attrlen(h, sizeof(ndtmsg)), NDTA_PARMS);
    KT_ASSERT(parms);
    nlattr* lb = find_in((nlattr*)nla_data(parms), nla_len(parms), NDTPA_QUEUE_LENBYTES);
    nlattr* lp = find_in((nlattr*)nla_data(parms), nla_len(parms), NDTPA_QUEUE_LEN);
    KT_CHECK(lb && nla_get_u32(lb) == 19620);
    KT_CHECK(lp && nla_get_u32(lp) == 10);
    sock_release(s);
    drop_dev(t, dev);
}

// A neighbour on the blackhole device drops what it is given.
KTEST(neighbour, blackhole_device_entry) {
    table_lease t = tbl();
    KT_ASSERT(t);
    extern net_device* blackhole_device;
    neighbour* n = neigh_create_entry(t, key(0x40000001), blackhole_device, true);
    KT_ASSERT(!IS_ERR(n));
    KT_CHECK_EQ(neigh_output(n, packet(blackhole_device, 1)), 0);
    KT_CHECK_EQ(nsent, 0);
    neigh_release_ref(n);
    neigh_device_down(t, blackhole_device);
}
