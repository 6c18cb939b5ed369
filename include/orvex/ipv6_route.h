// IPv6 routes: the routing tree of a namespace (fib6_node), the routes it
// holds (fib6_route with its own nexthop fib6_nexthop), the configuration
// record every route is made from, walkers over the tree, and the lookups.
#pragma once

#include <orvex/atomic.h>
#include <orvex/endian.h>
#include <orvex/ip_fib.h>
#include <orvex/ipv6.h>
#include <orvex/list.h>
#include <orvex/rcupdate.h>
#include <orvex/refcount.h>
#include <orvex/spinlock.h>
#include <orvex/timer.h>
#include <orvex/types.h>

struct net;
struct net_device;
#include <orvex/netlink.h>
struct netlink_ext_ack;
struct fib6_route;
struct fib6_route_table;

// Route flags (netlink and /proc values).
#define RTF_UP 0x00000001u
#define RTF_GATEWAY 0x00000002u
#define RTF_ONLINK 0x00000004u
#define RTF_DYNAMIC 0x00000010u
#define RTF_MODIFIED 0x00000020u
#define RTF_REJECT 0x00000200u
#define RTF_DEFAULT 0x00010000u
#define RTF_ADDRCONF 0x00040000u
#define RTF_PREFIX_RT 0x00080000u
#define RTF_ANYCAST 0x00100000u
#define RTF_NONEXTHOP 0x00200000u
#define RTF_EXPIRES 0x00400000u
#define RTF_CACHE 0x01000000u
#define RTF_PCPU 0x40000000u
// Bit 31 is in use, so these flags have to stay in unsigned 32-bit fields; in a signed int the
// value would turn negative and sign-extend when widened.
#define RTF_LOCAL 0x80000000u


#define FIB6_NODE_TABLE_ROOT 0x1
#define FIB6_NODE_ROOT 0x2
#define FIB6_NODE_HAS_ROUTES 0x4

// Routing netlink uses the same number for the main table, so an id from user space can be
// compared with it directly.
#define RT6_TABLE_MAIN 254

// A node of a binary tree whose routes start at leaf and continue through fib6_route::next. The
// parent link matters because a walker stores a single current node and no stack: it is the way
// back up after a child is finished.
struct fib6_node {
    fib6_node* parent;
    fib6_node* left;
    fib6_node* right;
    fib6_route* leaf;
    u16 bit;
    u16 flags;
    // Signed like ipv6_route_entry::serial, so the two compare without conversion. A holder of an
    // entry detects a change by a differing number, not by a larger one, since a counter of this
    // width can wrap.
    s32 serial;
    fib6_route* rr_ptr;
    // Lets the node's memory be released after a grace period, so a reader that reached it under
    // RCU can still follow its links once it is out of the tree.
    rcu_head rcu;
};

// Begins with the layout of the common nexthop part (fib_nh_common), so a
// nexthop object's IPv6 path reads as a path to the IPv4 side too.
struct fib6_nexthop {
    // From here to v4_exceptions the order is fixed by the common part. With 8-byte pointers dev
    // is at 0, oif at 8, the four bytes at 12 to 15, lwtstate at 16, gateway at 24 and v4_output
    // at 40. A new member belongs after v4_exceptions, or the asserts below stop the build.
    net_device* dev;
    int oif;
    u8 scope;
    u8 family;
    u8 gw_family;
    u8 nh_flags;
    void* lwtstate;  // always none
    in6_addr gateway;
    // The IPv4 caches of the common part, filled only by IPv4 routes
    // through a nexthop object of this family.
    struct rtable** v4_output;
    struct rtable* v4_input;
    void* v4_exceptions;
    int weight;
    // Atomic so that path selection can load the bound whole while a rebalance stores a new one.
    // It depends on the weights of the other paths too, so changing one weight means recomputing
    // it for the whole group.
    atomic_t upper_bound;
    // This entry refers back to a route through its from member. A nexthop object can serve
    // several routes, which is why fib6_nexthop_pcpu_drop_route takes the route as well as the
    // nexthop.
    struct ipv6_route_entry* pcpu;  // the copy lookups hand out
    // Route exceptions (path-MTU and redirect results) in 1024 buckets;
    // bit 0 marks the table flushed: no exception may be added again.
    struct route_exception_bucket* exceptions;
};

// These checks make the cast in fib6_nh_common valid: a shifted member would make the IPv4 side
// read another field without any error at run time. They compare offsets only, so a member whose
// type changes but whose offset stays the same still passes and has to be checked by hand.
static_assert(offsetof(fib6_nexthop, dev) == offsetof(fib_nh_common, nhc_dev));
static_assert(offsetof(fib6_nexthop, oif) == offsetof(fib_nh_common, nhc_oif));
static_assert(offsetof(fib6_nexthop, scope) == offsetof(fib_nh_common, nhc_scope));
static_assert(offsetof(fib6_nexthop, family) == offsetof(fib_nh_common, nhc_family));
static_assert(offsetof(fib6_nexthop, gw_family) == offsetof(fib_nh_common, nhc_gw_family));
static_assert(offsetof(fib6_nexthop, nh_flags) == offsetof(fib_nh_common, nhc_flags));
static_assert(offsetof(fib6_nexthop, lwtstate) == offsetof(fib_nh_common, nhc_lwtstate));
static_assert(offsetof(fib6_nexthop, gateway) == offsetof(fib_nh_common, nhc_gw));
static_assert(offsetof(fib6_nexthop, v4_output) == offsetof(fib_nh_common, nhc_pcpu_rth_output));
static_assert(offsetof(fib6_nexthop, v4_input) == offsetof(fib_nh_common, nhc_rth_input));
static_assert(offsetof(fib6_nexthop, v4_exceptions) == offsetof(fib_nh_common, nhc_exceptions));
// Returns the same address under another type: nothing is copied, no reference is taken, and null
// stays null. The result lives exactly as long as the nexthop it came from.
static inline fib_nh_common* fib6_nh_common(fib6_nexthop* nh) { return (fib_nh_common*)nh; }

// A power of two, so ten bits of a hash select a bucket. With 8-byte pointers a bucket takes 16
// bytes (chain 8, depth 4, padding 4), which makes a full table 16 KiB per nexthop.
#define FIB6_EXCEPTION_BUCKETS 1024
// Bit 0 is free because a bucket holds a pointer and is aligned accordingly. The mark must be
// masked off before the table is used: a table at 0x2000 reads as 0x2001 once marked, and a marked
// null pointer reads as 1, so a plain null test doesn't prove that a table exists.
#define FIB6_EXCEPTION_FLUSHED 1ul
struct route_exception_bucket {
    hlist_head chain;
    int depth;
};

// One route with one path of its own. Several paths are expressed either by sibling routes linked
// through siblings or by a shared nexthop object, so code that must see each path goes through
// fib6_route_visit_paths. The record is counted by refs, and its rcu head allows the memory to
// outlive the last reference for readers still under RCU.
struct fib6_route {
    fib6_route_table* table;
    fib6_route* next;
    fib6_node* node;
    list_head siblings;
    u32 nsiblings;
    refcount_t refs;
    // Has a meaning only while RTF_EXPIRES is set in flags; test fib6_route_expires before reading
    // it as a deadline.
    unsigned long expires;
    hlist_node gc_link;
    // Metric 2, the path MTU, is therefore metrics[1]. Readers must handle null as all zero, and a
    // first write needs storage before it can store anything.
    u32* metrics;  // slot n-1 holds metric n; null: the defaults (all zero)
    in6_addr dst;
    u32 dst_len;
    u32 flags;
    in6_addr prefsrc;
    u32 prefsrc_len;
    u32 metric;
    u8 protocol;
    u8 type;
    // Whole bytes, unlike the bit-fields below, so storing one of them doesn't rewrite its
    // neighbours.
    u8 offload, trap, offload_failed;
    // The four bits share one memory location, and setting any of them rewrites the byte. Two
    // contexts changing different bits at once could lose an update, so writers need common
    // locking.
    u8 should_flush : 1, dst_nocount : 1, dst_nopolicy : 1, being_destroyed : 1;
    // A link of its own, so a route can be queued for purging while it is still on its sibling,
    // ageing or nexthop-object list.
    list_head purge_link;
    rcu_head rcu;
    // A shared nexthop object (held), linked into its list of IPv6 routes;
    // the own nexthop is then unused (no device).
    struct nexthop* nh_obj;
    list_head nh_list;
    // Don't read a device or gateway from here before checking nh_obj. fib6_route_first_path and
    // fib6_route_device give the answer for both kinds of route.
    fib6_nexthop nh;
};

#define FIB6_TABLE_HAS_DEFAULT_ROUTER 0x1

struct fib6_route_table {
    u32 id;
    // Embedded rather than pointed to, so the root has the table's lifetime and must never be
    // freed as a node, even when the tree below it is empty.
    fib6_node root;
    spinlock_t lock;
    u32 flags;
    u32 notify_seq;
    // Chains routes by fib6_route::gc_link, so ageing can visit candidates without walking the
    // whole tree.
    hlist_head gc_list;
};

// What a gc run ages with, and how much is left to expire.
struct fib6_gc_args {
    int timeout;
    int more;
};

// Who asked for a change and whom it is announced to.
struct nl_route_info {
    nlmsghdr* nlh;
    net* ns;
    u32 portid;
    bool skip_notify;
    bool skip_notify_kernel;
};

// Apart from the flags and the lengths, nothing records which members were filled in, so a caller
// must zero the record before setting the ones it needs.
struct fib6_route_config {
    u32 table;
    u32 metric;
    u32 dst_len;
    u32 src_len;
    int ifindex;
    u32 flags;
    u32 protocol;
    // Wider than the u8 type of a route and of a lookup result. Only values up to 255 survive the
    // narrowing; 257 would become 1.
    u16 type;
    u8 delete_all_nh : 1, ignore_dev_down : 1;
    u32 nh_id;
    in6_addr dst;
    in6_addr src;
    in6_addr prefsrc;
    in6_addr gateway;
    unsigned long expires;
    // Borrowed bytes, as is multipath below: the record holds only pointer and length, so the
    // request they point into has to stay in memory until the route has been made.
    const void* metrics_attr;
    int metrics_len;
    const void* multipath;
    int multipath_len;
    nl_route_info info;
    bool fdb;  // a path for a bridge forwarding entry: its gateway only
};

enum { FIB6_WALK_LEFT, FIB6_WALK_RIGHT, FIB6_WALK_NODE, FIB6_WALK_UP };

// A traversal that can pause, since node, leaf and state together record where it stands. While it
// is linked into the namespace's walkers list it must not go out of scope; unlink it first, or the
// list keeps a pointer to dead memory.
struct fib6_tree_walker {
    list_head link;
    fib6_node* root;
    fib6_node* node;
    fib6_route* leaf;
    int state;
    unsigned skip;
    unsigned count;
    unsigned skip_in_node;
    int (*func)(fib6_tree_walker* w);
    // The callback receives only the walker, so this is its way to reach the caller's context.
    void* arg;
};

struct fib6_route_stats {
    u32 nodes, route_nodes, routes_in_tree, cached_routes, discarded_routes, routes_alloc;
};

// The routing state of a namespace.
struct netns_ipv6_route {
    // The source of new serials for the namespace; atomic so that changes in different tables,
    // each with its own lock, can draw numbers at the same time.
    atomic_t serial;
    list_head walkers;
    spinlock_t walker_lock;
    wheel_timer gc_timer;
    spinlock_t gc_lock;
    unsigned long last_gc;
    fib6_route_stats stats;
    fib6_route_table* main_table;
    // Stands for "no route" in lookup results, so callers compare with this pointer and not with
    // null. null_entry below plays the same part for destination entries, which are a different
    // type.
    fib6_route* null_route;
    int gc_interval, gc_timeout, gc_min_interval, gc_elasticity, mtu_expires, min_adv_mss, max_size, gc_thresh;
    int flush_delay;
    u8 skip_notify_on_dev_down;
    net* ns;
    struct ipv6_route_entry* null_entry;
    struct dst_record_ops* dst_ops;
    int gc_expire;
    struct fib_notifier_family* notifier_ops;
};

// Routing-notifier events of IPv6 routes, and what they carry.
enum : unsigned long { FIB6_NOTIFY_REPLACE = 0, FIB6_NOTIFY_APPEND = 1, FIB6_NOTIFY_DELETE = 3 };
#include <orvex/fib_notifier.h>
struct fib6_entry_notifier_info {
    // Listeners are handed a pointer to this member and recover the enclosing record from it, so
    // it should stay first, where both have the same address.
    fib_notifier_info info;
    fib6_route* rt;
    unsigned nsiblings;
};
struct notifier_entry;
extern "C" {
int fib6_notify_entry(net* ns, unsigned long event, fib6_route* rt, netlink_ext_ack* extack);
int fib6_notify_multipath(net* ns, unsigned long event, fib6_route* rt, unsigned nsiblings, netlink_ext_ack* extack);
int fib6_notify_replace(net* ns, fib6_route* rt);
// Brings a single new listener up to date with the existing routes. Comparing
// fib6_notifier_sequence from before and after the replay shows whether a change slipped in
// between.
int fib6_notifier_replay(net* ns, notifier_entry* nb, netlink_ext_ack* extack);
unsigned fib6_notifier_sequence(net* ns);
int ipv6_route_notify_all(net* ns, unsigned long event, fib_notifier_info* info);
int ipv6_route_notify_one(notifier_entry* nb, unsigned long event, fib_notifier_info* info);
int ipv6_route_notifier_init(net* ns);
void ipv6_route_notifier_exit(net* ns);
}

// A lookup's answer: the route chosen (the null route when none) and its
// nexthop, flags and type.
struct fib6_lookup_result {
    // Kept apart from route because the chosen path may belong to a nexthop object and then isn't
    // route->nh. Neither pointer says whether a reference was taken, so take one before keeping
    // the route beyond the lookup's protection.
    fib6_nexthop* nh;
    fib6_route* route;
    u32 flags;
    u8 type;
};

extern "C" {
int fib6_new_serial(net* ns);
// Once nodes carry a new serial, cookies kept from before no longer match, and their holders have
// to look the route up again.
void fib6_update_serial_to_root(net* ns, fib6_route* rt);
int fib6_tree_insert(fib6_node* root, fib6_route* rt, nl_route_info* info, netlink_ext_ack* extack);
int fib6_tree_delete(fib6_route* rt, nl_route_info* info);
// Takes an address alone and so searches for the best covering prefix, while fib6_tree_locate is
// also given the prefix length and names one particular node. For a change to a /48 the second is
// needed, since the first could end at a longer prefix inside it.
fib6_node* fib6_tree_lookup(fib6_node* root, const in6_addr* daddr);
fib6_node* fib6_tree_locate(fib6_node* root, const in6_addr* addr, unsigned plen, bool exact);
int fib6_tree_walker_run(net* ns, fib6_tree_walker* w);
int fib6_tree_walker_resume(fib6_tree_walker* w);
void fib6_tree_walker_link(net* ns, fib6_tree_walker* w);
void fib6_tree_walker_unlink(net* ns, fib6_tree_walker* w);
// The walker callback of /proc/net/ipv6_route readers.
int ipv6_route_proc_skip(fib6_tree_walker* w);
void fib6_sweep_all(net* ns, int (*fn)(fib6_route* rt, void* arg), void* arg);
void fib6_gc_run(unsigned long expires, net* ns, bool force);
void fib6_update_serial(net* ns, fib6_route* rt);
void fib6_sweep_all_quiet(net* ns, int (*fn)(fib6_route* rt, void* arg), void* arg);
void fib6_bump_all_serials(net* ns);
void fib6_gc_force_start(net* ns);
fib6_route_table* fib6_table_create(net* ns, u32 id);
int fib6_route_insert(fib6_route* rt, nl_route_info* info, netlink_ext_ack* extack);
bool fib6_route_expired(const fib6_route* rt);
void fib6_gc_list_add(fib6_route* rt);
void fib6_gc_list_remove(fib6_route* rt);
fib6_route_table* fib6_table_get(net* ns, u32 id);

fib6_route* fib6_route_alloc(gfp_t gfp);
void fib6_route_release(fib6_route* rt);
int ipv6_route_add(fib6_route_config* cfg, gfp_t gfp, netlink_ext_ack* extack);
int ipv6_route_delete(fib6_route_config* cfg, netlink_ext_ack* extack);
int fib6_route_insert_plain(fib6_route* rt, net* ns);
int fib6_route_delete(net* ns, fib6_route* rt, bool skip_notify);
fib6_route* ipv6_address_route_alloc(net* ns, inet6_device* idev, const in6_addr* addr, bool anycast, gfp_t gfp,
                                     netlink_ext_ack* extack);
// Returns nothing: the outcome is in res alone, and a miss shows there as the namespace's null
// route.
void fib6_table_search(net* ns, fib6_route_table* table, int oif, const in6_addr* daddr, fib6_lookup_result* res,
                       int strict);
int fib6_reject_error(u8 type);
void ipv6_route_notify(int event, fib6_route* rt, nl_route_info* info, unsigned flags);

// Address configuration's routes.
void addrconf_add_prefix_route(const in6_addr* pfx, int plen, u32 metric, net_device* dev, unsigned long expires,
                               u32 flags, gfp_t gfp);
fib6_route* addrconf_prefix_route_lookup(net_device* dev, const in6_addr* pfx, int plen, u32 flags, u32 noflags);

void ipv6_routes_device_down(net_device* dev, unsigned long event);
}

// A destination entry made from a route: what packets and sockets carry.
#include <orvex/dst.h>
struct ipv6_route_entry {
    // Must remain the first member: skb_rt6 casts a pointer to the dst_record straight to the
    // whole entry.
    dst_record dst;
    fib6_route* from;
    s32 serial;
    in6_addr rt_dst;
    u32 rt_dst_len;
    in6_addr gateway;
    inet6_device* idev;
    u32 flags;
    s16 nfheader_len;
};
// Correct only for a packet whose destination entry is an IPv6 one, because the cast checks
// nothing. No reference is taken, so the pointer is good only as long as the packet keeps its
// entry.
static inline ipv6_route_entry* skb_rt6(const skbuff* skb) { return (ipv6_route_entry*)skb_dst(skb); }

struct ipv6_flow_key;
struct sock;
#define RT6_LOOKUP_F_IFACE 0x00000001
#define RT6_LOOKUP_F_REACHABLE 0x00000002
#define RT6_LOOKUP_F_HAS_SADDR 0x00000004
// This bit and the next are the IPV6_PREFER_SRC_ values moved up by three: 0x1 becomes 0x8 and 0x2
// becomes 0x10. The two sets must not be mixed, as an unshifted 0x1 would mean RT6_LOOKUP_F_IFACE
// here.
#define RT6_LOOKUP_F_SRCPREF_TMP 0x00000008
#define RT6_LOOKUP_F_SRCPREF_PUBLIC 0x00000010
#define RT6_LOOKUP_F_DST_NOREF 0x00000080
#define RT6_LOOKUP_F_IGNORE_LINKSTATE 0x00000040

extern "C" {
ipv6_route_entry* ipv6_entry_alloc(net* ns, net_device* dev, int flags);
void fib6_nexthop_pcpu_release(fib6_nexthop* nh);
void ipv6_entries_device_gone(net_device* dev);
dst_record* ip6_route_output_flags(net* ns, const sock* sk, ipv6_flow_key* fl6, int flags);
// Has no return value; the route found is left on the packet, where skb_rt6 reads it.
void ipv6_route_input(skbuff* skb);
unsigned ipv6_entry_mtu(const dst_record* dst);
int ipv6_route_entries_init(net* ns);
void ipv6_route_entries_exit(net* ns);
void ipv6_entry_update_pmtu(dst_record* dst, sock* sk, skbuff* skb, u32 mtu, bool confirm_neigh);

void ipv6_socket_store_route(sock* sk, dst_record* dst, const in6_addr* daddr, const in6_addr* saddr);
int ipv6_forward(skbuff* skb);
int ipv6_datagram_dst_update(sock* sk, bool fix_sk_saddr);
// ICMPv6 hands the packet a received error quotes to its protocol.
int icmp6_deliver_error(skbuff* skb, u8 type, u8 code, u32 info);
}

struct flow_keys;
struct ipv6hdr;
struct neighbour;
// What a redirect changed, for network-event listeners.
struct netevent_redirect6 {
    dst_record* old;
    dst_record* new_dst;
    const in6_addr* daddr;
    neighbour* neigh;
};
// The step that fib6_policy_lookup runs on a table, so output, input and plain lookups share the
// table selection and differ only here. fib6_redirect_resolve can't be passed, as it takes a
// gateway in place of the packet and flags.
typedef ipv6_route_entry* (*fib6_resolver)(net* ns, fib6_route_table* table, ipv6_flow_key* fl6, skbuff* skb,
                                           int flags);

extern "C" {
// Entries made from results, and the namespace's null entry (held).
ipv6_route_entry* ipv6_null_entry_get(net* ns);
net_device* ipv6_result_device(net* ns, const fib6_lookup_result* res);
void ipv6_entry_fill(ipv6_route_entry* rt, const fib6_lookup_result* res);
ipv6_route_entry* ipv6_entry_cache_clone(net* ns, const fib6_lookup_result* res, const in6_addr* daddr,
                                         const in6_addr* saddr);
ipv6_route_entry* ipv6_entry_from_result(net* ns, const fib6_lookup_result* res);
bool ipv6_entry_expired(const ipv6_route_entry* rt);

// The nexthop's copy, its exceptions, the uncached list.
ipv6_route_entry* fib6_nexthop_pcpu_get(net* ns, const fib6_lookup_result* res);
ipv6_route_entry* fib6_nexthop_pcpu_make(net* ns, const fib6_lookup_result* res);
void fib6_nexthop_pcpu_drop_route(fib6_nexthop* nh, fib6_route* rt);
void fib6_nh_free(fib6_nexthop* nh);
void fib6_nh_drop_cached_routes(fib6_nexthop* nh);
// Needs the result as well as the entry, because the exception is stored at the nexthop the lookup
// chose. Callers must check the return value: a nexthop whose table is marked flushed accepts no
// more exceptions.
int route_exception_insert(ipv6_route_entry* nrt, const fib6_lookup_result* res);
ipv6_route_entry* route_exception_find(const fib6_lookup_result* res, const in6_addr* daddr, const in6_addr* saddr);
int route_exception_remove_entry(ipv6_route_entry* rt);
void route_exception_touch(ipv6_route_entry* rt);
void route_exception_flush(fib6_nexthop* nh, fib6_route* from);
// The time is passed in, so one sweep can judge all its entries against the same moment.
void route_exception_age(fib6_nexthop* nh, fib6_gc_args* gc, unsigned long now);
void route_exception_mtu_change(fib6_nexthop* nh, unsigned old_mtu, unsigned mtu);
int route_exception_walk(fib6_nexthop* nh, int (*fn)(ipv6_route_entry* rt, void* arg), void* arg);
int fib6_route_clean_gateway(fib6_route* rt, const in6_addr* gateway);
void ipv6_uncached_add(ipv6_route_entry* rt);
void ipv6_uncached_del(ipv6_route_entry* rt);
void ipv6_uncached_flush_device(net_device* dev);

// Lookups.
bool fib6_route_can_multipath(const fib6_route* rt);
u32 ipv6_multipath_hash(net* ns, const ipv6_flow_key* fl6, const skbuff* skb, const flow_keys* keys);
void fib6_multipath_select(net* ns, fib6_lookup_result* res, ipv6_flow_key* fl6, int oif, bool have_oif_match,
                           skbuff* skb, int strict);
ipv6_route_entry* fib6_resolve_output(net* ns, fib6_route_table* table, ipv6_flow_key* fl6, skbuff* skb, int flags);
ipv6_route_entry* fib6_resolve_input(net* ns, fib6_route_table* table, ipv6_flow_key* fl6, skbuff* skb, int flags);
ipv6_route_entry* fib6_resolve_lookup_only(net* ns, fib6_route_table* table, ipv6_flow_key* fl6, skbuff* skb,
                                           int flags);
ipv6_route_entry* fib6_policy_lookup(net* ns, ipv6_flow_key* fl6, skbuff* skb, int flags, fib6_resolver resolver);
ipv6_route_entry* ipv6_input_route_lookup(net* ns, net_device* dev, ipv6_flow_key* fl6, skbuff* skb, int flags);
ipv6_route_entry* ipv6_route_lookup_simple(net* ns, const in6_addr* daddr, const in6_addr* saddr, int oif,
                                          skbuff* skb, int strict);
ipv6_route_entry* fib6_redirect_resolve(net* ns, fib6_route_table* table, ipv6_flow_key* fl6,
                                        const in6_addr* gateway);
ipv6_route_entry* ipv6_redirect_route(net* ns, ipv6_flow_key* fl6, const in6_addr* gateway);
// What a socket keeps with a route to check it later (the route's serial).
u32 ipv6_entry_cookie(const dst_record* dst);

// The routes' answers to the network.
void ipv6_pmtu_apply(dst_record* dst, const sock* sk, const ipv6hdr* iph, u32 mtu, bool confirm);
// Here mtu is in network order, whereas ipv6_pmtu_apply takes a host number, so it must be
// converted exactly once between them. Unconverted, 1280 would read as 327680 on a little-endian
// machine.
void ipv6_update_pmtu(skbuff* skb, net* ns, be32 mtu, int oif, u32 mark, u32 uid);
void ipv6_socket_update_pmtu(skbuff* skb, sock* sk, be32 mtu);
void ipv6_entry_redirect(dst_record* dst, sock* sk, skbuff* skb);
void ipv6_redirect(skbuff* skb, net* ns, int oif, u32 mark, u32 uid);
void ipv6_redirect_bare(skbuff* skb, net* ns, int oif);
void ipv6_socket_redirect(skbuff* skb, sock* sk);
void ipv6_entry_link_failure(skbuff* skb);
void ipv6_device_mtu_change(net_device* dev, unsigned mtu);
void ipv6_routes_device_up(net_device* dev, u8 nh_flags);
void ipv6_routes_disable_device(net_device* dev, unsigned long event);
void ipv6_routes_drop_prefsrc(inet6_address* ifp);
void ipv6_routes_clean_gateway(net* ns, const in6_addr* gateway);
fib6_route* ipv6_default_router_find(net* ns, const in6_addr* gateway, net_device* dev);
fib6_route* ipv6_default_router_add(net* ns, const in6_addr* gateway, net_device* dev, unsigned pref, u32 metric,
                                    u32 lifetime);
void ipv6_default_routers_purge(net* ns);

// Needed after any path joins, leaves or changes weight, since shares are relative: a lone path of
// weight 3 takes all flows, but only three quarters once a path of weight 1 joins it.
void fib6_multipath_rebalance(fib6_route* rt);
void fib6_exit();

// Configuration.
int fib6_route_config_check(const fib6_route_config* cfg, netlink_ext_ack* extack);
int fib6_nexthop_setup(net* ns, fib6_route* rt, fib6_route_config* cfg, netlink_ext_ack* extack);
// Works on a bare nexthop without a route, so it can also fill one that belongs to a nexthop
// object. fib6_nh_free is its counterpart.
int fib6_nh_setup(net* ns, fib6_nexthop* nh, fib6_route_config* cfg, gfp_t gfp, netlink_ext_ack* extack);
int ip6_route_remove(net* ns, fib6_route* rt, bool skip_notify);
void ip6_route_announce_update(net* ns, fib6_route* rt, nl_route_info* info);
fib6_route* fib6_route_create(fib6_route_config* cfg, gfp_t gfp, netlink_ext_ack* extack);
int fib6_route_create_nexthop(fib6_route* rt, fib6_route_config* cfg, netlink_ext_ack* extack);
int ipv6_route_add_multipath(fib6_route_config* cfg, netlink_ext_ack* extack);
int ipv6_route_delete_multipath(fib6_route_config* cfg, netlink_ext_ack* extack);
int ipv6_route_put_multipath(skbuff* skb, const fib6_route* rt);
int ipv6_route_put_object_paths(skbuff* skb, struct nexthop* obj, u8* flags);
int ipv6_route_ioctl(net* ns, unsigned cmd, const void* req);
void ipv6_route_notify_replace(net* ns, fib6_route* rt, nl_route_info* info);
void ipv6_route_notify_multipath(fib6_route* first, fib6_route* last, nl_route_info* info, unsigned flags);
void fib6_route_offload_flags_set(net* ns, fib6_route* rt, bool offload, bool trap, bool offload_failed);

// Routes through nexthop objects, and the paths of any route.
int fib6_route_use_nexthop(net* ns, fib6_route* rt, const fib6_route_config* cfg, netlink_ext_ack* extack);
fib6_route* fib6_nexthop_route_detach(net* ns, struct nexthop* nh);
void fib6_nexthop_routes_visit(net* ns, struct nexthop* nh, void (*fn)(fib6_route* rt, void* arg), void* arg);
// The callback gets the nexthop separately because with a nexthop object it isn't rt->nh.
int fib6_route_visit_paths(fib6_route* rt, int (*fn)(fib6_route* rt, fib6_nexthop* nh, void* arg), void* arg);
fib6_nexthop* fib6_route_first_path(fib6_route* rt);
net_device* fib6_route_device(fib6_route* rt);
// An entry remembers its route in from but not which path it was made for, so the path has to be
// found again from what the entry does carry, such as its device and gateway.
fib6_nexthop* fib6_route_path_of_entry(fib6_route* rt, const ipv6_route_entry* e);

// Route records.
int fib6_route_set_metric(fib6_route* rt, int metric, u32 value);
void fib6_route_age(fib6_route* rt, fib6_gc_args* gc, unsigned long now);
}

// Only for a caller that already knows the count is above zero; raising it from zero would revive
// a route that is being freed.
static inline void fib6_route_hold(fib6_route* rt) { refcount_inc(&rt->refs); }
// For routes found under RCU, whose last reference may be dropped at that moment. On false nothing
// was taken, and the route must be treated as gone.
static inline bool fib6_route_hold_safe(fib6_route* rt) { return refcount_inc_not_zero(&rt->refs); }
// Tells only that the route has a time limit, not that the limit has passed; fib6_route_expired
// answers that.
static inline bool fib6_route_expires(const fib6_route* rt) { return rt->flags & RTF_EXPIRES; }
