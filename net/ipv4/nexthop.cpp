// Nexthop objects: their per-namespace id tree and device hash, creation,
// replacement and removal from RTM_NEWNEXTHOP and RTM_DELNEXTHOP, groups
// with hash-threshold bounds or resilient buckets kept balanced by an
// upkeep work item, the nexthop and bucket messages and dumps, and the
// checks that tie routes to nexthops.
#include "fib_lookup.h"

#include <orvex/bug.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/inetdevice.h>
#include <orvex/init.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/netlink.h>
#include <orvex/nexthop.h>
#include <orvex/nlattr.h>
#include <orvex/notifier.h>
#include <orvex/printk.h>
#include <orvex/route.h>
#include <orvex/rtnetlink.h>
#include <orvex/skbuff.h>
#include <orvex/slab.h>
#include <orvex/sock.h>
#include <orvex/string.h>


namespace {

// Keeps nexthop objects in a red-black tree by id and serves the netlink requests that create,
// replace, delete and list them. A request is parsed into a nexthop_config, an object is built
// from it, and insert_nexthop links it or swaps its contents into the existing object, so routes
// and groups keep their pointers. Writers run under RTNL, while lookups read through RCU pointers.
// Objects are refcounted and freed after a grace period. A group holds a reference on each member
// and is linked from the member's grp_list, which lets a removal find the groups to shrink.
constexpr u32 NHA_OP_FLAG_DUMP_STATS = 0x1, NHA_OP_FLAG_DUMP_HW_STATS = 0x2;
constexpr u32 NHA_OP_FLAG_RESP_GRP_RESVD_0 = 0x80000000u;
enum { NHA_RES_GROUP_UNSPEC, NHA_RES_GROUP_BUCKETS, NHA_RES_GROUP_IDLE_TIMER, NHA_RES_GROUP_UNBALANCED_TIMER,
       NHA_RES_GROUP_UNBALANCED_TIME };
enum { NHA_RES_BUCKET_UNSPEC, NHA_RES_BUCKET_INDEX, NHA_RES_BUCKET_IDLE_TIME, NHA_RES_BUCKET_NH_ID };
constexpr u16 NEXTHOP_GRP_TYPE_MPATH = 0, NEXTHOP_GRP_TYPE_RES = 1;

BLOCKING_NOTIFIER_HEAD(nexthop_chain);

// One parsed request. The nlattr and nlmsghdr pointers point into the request's own buffer, so the
// structure must not outlive the message. has_gw and nh_grp_res_has_num_buckets tell a value that
// was sent from a zero that was not.
struct nexthop_config {
    u32 nh_id;
    u8 nh_family;
    u8 nh_protocol;
    bool nh_blackhole;
    bool nh_fdb;
    bool nh_hw_stats;
    u32 nh_flags;
    // Zero means that no device was named. For a blackhole, nexthop_create puts the loopback index
    // here.
    int nh_ifindex;
    net_device* dev;
    bool has_gw;
    u32 gw4;
    u8 gw6[16];
    nlattr* nh_grp;
    u16 nh_grp_type;
    u16 nh_grp_res_num_buckets;
    bool nh_grp_res_has_num_buckets;
    u32 nh_grp_res_idle_timer;
    bool nh_grp_res_has_idle_timer;
    u32 nh_grp_res_unbalanced_timer;
    bool nh_grp_res_has_unbalanced_timer;
    nlattr* nh_encap;
    u16 nh_encap_type;
    u32 nlflags;
    nlmsghdr* nlh;
    net* ns;
    u32 portid;
};

// policies_init fills these tables. An entry left zeroed has no type, and strict parsing refuses
// an attribute with such an entry, so each table lists just what its request may carry.
nla_policy_entry rtm_nh_policy_new[NHA_MAX + 1];
nla_policy_entry rtm_nh_policy_get[NHA_MAX + 1];
nla_policy_entry rtm_nh_policy_del[NHA_MAX + 1];
nla_policy_entry rtm_nh_policy_dump[NHA_MAX + 1];
nla_policy_entry rtm_nh_res_policy_new[NHA_RES_GROUP_UNBALANCED_TIMER + 1];
nla_policy_entry rtm_nh_policy_get_bucket[NHA_MAX + 1];
nla_policy_entry rtm_nh_res_bucket_policy_get[NHA_RES_BUCKET_NH_ID + 1];
nla_policy_entry rtm_nh_policy_dump_bucket[NHA_MAX + 1];

nla_policy_entry make(u8 type, u16 len = 0) {
    nla_policy_entry e{};
    e.type = type;
    e.len = len;
    return e;
}

void policies_init() {
    nla_policy_entry* n = rtm_nh_policy_new;
    n[NHA_ID] = make(NLA_U32);
    // NLA_BINARY with no length accepts any payload size, so the parsers check the lengths of
    // groups and gateways themselves.
    n[NHA_GROUP] = make(NLA_BINARY);
    n[NHA_GROUP_TYPE] = make(NLA_U16);
    n[NHA_BLACKHOLE] = make(NLA_FLAG);
    n[NHA_OIF] = make(NLA_U32);
    n[NHA_GATEWAY] = make(NLA_BINARY);
    n[NHA_ENCAP_TYPE] = make(NLA_U16);
    n[NHA_ENCAP] = make(NLA_NESTED);
    n[NHA_FDB] = make(NLA_FLAG);
    n[NHA_RES_GROUP] = make(NLA_NESTED);
    n[NHA_HW_STATS_ENABLE] = make(NLA_U32);
    n[NHA_HW_STATS_ENABLE].validation_type = NLA_VALIDATE_MAX;
    n[NHA_HW_STATS_ENABLE].max = 1;
    rtm_nh_policy_get[NHA_ID] = make(NLA_U32);
    rtm_nh_policy_get[NHA_OP_FLAGS] = make(NLA_U32);
    rtm_nh_policy_get[NHA_OP_FLAGS].validation_type = NLA_VALIDATE_MASK;
    rtm_nh_policy_get[NHA_OP_FLAGS].mask = NHA_OP_FLAG_DUMP_STATS | NHA_OP_FLAG_DUMP_HW_STATS;
    rtm_nh_policy_del[NHA_ID] = make(NLA_U32);
    nla_policy_entry* d = rtm_nh_policy_dump;
    d[NHA_OIF] = make(NLA_U32);
    d[NHA_GROUPS] = make(NLA_FLAG);
    d[NHA_MASTER] = make(NLA_U32);
    d[NHA_FDB] = make(NLA_FLAG);
    // Copied from the get table, so it must come after that entry is complete with its mask.
    d[NHA_OP_FLAGS] = rtm_nh_policy_get[NHA_OP_FLAGS];
    rtm_nh_res_policy_new[NHA_RES_GROUP_BUCKETS] = make(NLA_U16);
    rtm_nh_res_policy_new[NHA_RES_GROUP_IDLE_TIMER] = make(NLA_U32);
    rtm_nh_res_policy_new[NHA_RES_GROUP_UNBALANCED_TIMER] = make(NLA_U32);
    rtm_nh_policy_get_bucket[NHA_ID] = make(NLA_U32);
    rtm_nh_policy_get_bucket[NHA_RES_BUCKET] = make(NLA_NESTED);
    rtm_nh_res_bucket_policy_get[NHA_RES_BUCKET_INDEX] = make(NLA_U16);
    nla_policy_entry* db = rtm_nh_policy_dump_bucket;
    db[NHA_ID] = make(NLA_U32);
    db[NHA_OIF] = make(NLA_U32);
    db[NHA_MASTER] = make(NLA_U32);
    db[NHA_RES_BUCKET] = make(NLA_NESTED);
}


// Counts changes to the set of nexthops; a dump copies the value into cb->seq. The loop steps over
// zero when the counter wraps: 0xffffffff becomes 0, then 1.
void nh_base_seq_inc(net* ns) {
    while (++ns->ipv4.nh_seq == 0) {
    }
}

// Folds an interface index into 0 to 255, which must match the 256 list heads allocated by
// nexthop_net_init. Index 258 (0x102) gives 0x102 ^ 0x1 = 0x103, masked to 3.
u32 nh_dev_hashfn(u32 val) {
    u32 mask = 255;
    return (val ^ (val >> 8) ^ (val >> 16)) & mask;
}

void nexthop_devhash_add(net* ns, nexthop_info* nhi) {
    net_device* dev = nhi->fib_nh.nh_common.nhc_dev;
    // A path without a device stays out of the hash. Its node stays unhashed, which the removal
    // code tests before it unlinks.
    if (!dev) return;
    hlist_add_head(&nhi->dev_hash, &ns->ipv4.nh_devhash[nh_dev_hashfn((u32)dev->ifindex)]);
}

// Callers pass 1 for an object added or changed and 0 for one removed. With no listener the result
// is 0. A listener's error comes back as a negative errno, which insert_nexthop uses to back out
// and nexthop_remove ignores. RTNL must be held.
int nexthop_notifiers_call(net*, unsigned long event, nexthop* nh, netlink_ext_ack*) {
    ASSERT_RTNL();
    if (!nexthop_chain.head) return 0;
    return notifier_to_errno(blocking_notifier_call_chain(&nexthop_chain, event, nh));
}

// ---- freeing ----

void nexthop_free_single(nexthop* nh) {
    // Reached from the RCU callback, so no reader can still be using the path. The cached output
    // route is read out of its slot and released before the slot is freed.
    nexthop_info* nhi = nh->nh_info_;
    fib_nh_common* nhc = &nhi->fib_nh.nh_common;
    // IPv4 routes cache on the common part of a path of either family.
    rtable* rt = nhc->nhc_pcpu_rth_output ? *nhc->nhc_pcpu_rth_output : nullptr;
    if (rt) dst_release((dst_record*)rt);
    if (nhc->nhc_rth_input) dst_release((dst_record*)nhc->nhc_rth_input);
    nexthop_exceptions_free(nhc);
    kfree(nhc->nhc_pcpu_rth_output);
    // Only an IPv4 path drops its device reference here; an IPv6 path is handed to fib6_nh_free as
    // a whole.
    if (nhi->family == 10) fib6_nh_free(&nhi->fib6_nh);
    else if (nhc->nhc_dev) dev_ref_put(nhc->nhc_dev);
    kfree(nhi);
}

void nexthop_put(nexthop* nh);

// Drops the reference that nexthop_group_create took on each member, then frees the bucket table
// and both member arrays. The table is freed through the active array only, because the spare may
// name the same table and a second kfree would hit freed memory.
void nexthop_free_group(nexthop* nh) {
    nh_group* nhg = nh->nh_grp;
    for (int i = 0; i < nhg->num_nh; i++) nexthop_put(nhg->nh_entries[i].nh);
    kfree(nhg->res_table);
    kfree(nhg->spare);
    kfree(nhg);
}

// Runs once a grace period has passed since the last put. A group may drop the last reference of a
// member here, and that member then waits for a grace period of its own.
void nexthop_free_rcu(rcu_head* head) {
    nexthop* nh = container_of(head, nexthop, rcu);
    if (nh->is_group) nexthop_free_group(nh);
    else nexthop_free_single(nh);
    kfree(nh);
}

// A reader may have found the object without taking a reference, so the memory outlives the last
// put by a grace period. The caller must already have unlinked the object from the tree, the
// device hash and its members' lists, since nothing on this path does so.
void nexthop_put(nexthop* nh) {
    if (refcount_dec_and_test(&nh->refcnt)) call_rcu(&nh->rcu, nexthop_free_rcu);
}

// Returns an object with one reference. Insertion leaves that reference to the tree, and
// nexthop_remove drops it. On a failed insertion the creator drops it instead. Null means that
// memory ran out.
nexthop* nexthop_alloc() {
    nexthop* nh = (nexthop*)kzalloc(sizeof(nexthop), GFP_KERNEL);
    if (!nh) return nullptr;
    INIT_LIST_HEAD(&nh->fi_list);
    INIT_LIST_HEAD(&nh->f6i_list);
    INIT_LIST_HEAD(&nh->grp_list);
    INIT_LIST_HEAD(&nh->fdb_list);
    refcount_set(&nh->refcnt, 1);
    return nh;
}

// The header and its members share one block. Zeroed memory starts each member with a bucket count
// of 0, which replace_nexthop_grp_res needs when it counts up a new group's buckets.
nh_group* nexthop_grp_alloc(u16 num_nh) {
    size_t sz = sizeof(nh_group) + sizeof(nexthop_group_member) * num_nh;
    nh_group* nhg = (nh_group*)kzalloc(sz, GFP_KERNEL);
    if (nhg) nhg->num_nh = num_nh;
    return nhg;
}

// ---- hash-threshold bounds and resilient buckets ----

void nh_hthr_group_rebalance(nh_group* nhg) {
    // Splits the hash range 0 to 0x7fffffff among the members by weight, as rising upper bounds
    // that nexthop_group_pick scans in order. The sums are 64 bits wide because a weight shifted
    // left by 31 does not fit in 32. The group must have at least one member, or the division
    // would be by zero.
    u64 total = 0, w = 0;
    for (int i = 0; i < nhg->num_nh; i++) total += nhg->nh_entries[i].weight;
    for (int i = 0; i < nhg->num_nh; i++) {
        nexthop_group_member* nhge = &nhg->nh_entries[i];
        w += nhge->weight;
        // Half the total is added to round to nearest. With weights 1 and 3 the bounds are
        // 536870911 and 2147483647, so the first member gets a quarter of the hashes. The last
        // bound is always 0x7fffffff.
        nhge->upper_bound = (int)(((w << 31) + total / 2) / total - 1);
    }
}

// count_buckets is what a member holds now and wants_buckets is its share by weight; these three
// tests compare the two.
bool nh_res_nhge_is_balanced(const nexthop_group_member* nhge) { return nhge->res.count_buckets == nhge->res.wants_buckets; }
bool nh_res_nhge_is_ow(const nexthop_group_member* nhge) { return nhge->res.count_buckets > nhge->res.wants_buckets; }
bool nh_res_nhge_is_uw(const nexthop_group_member* nhge) { return nhge->res.count_buckets < nhge->res.wants_buckets; }
// An empty list means that no member is short. The shares add up to the table size, so then no
// member can hold too many either.
bool nh_res_table_is_balanced(const nexthop_bucket_table* t) { return list_empty(&t->uw_nh_entries); }

// Works out each member's share of the buckets and lists the members that hold fewer. No bucket
// moves here; the upkeep does that. The members' count_buckets must be right before the call,
// because the list is built from them, and the old list is dropped without being walked.
void nexthop_bucket_table_rebalance(nh_group* nhg, nexthop_bucket_table* t) {
    u64 total = 0, w = 0;
    int prev_upper_bound = 0;
    INIT_LIST_HEAD(&t->uw_nh_entries);
    for (int i = 0; i < nhg->num_nh; i++) total += nhg->nh_entries[i].weight;
    for (int i = 0; i < nhg->num_nh; i++) {
        nexthop_group_member* nhge = &nhg->nh_entries[i];
        w += nhge->weight;
        // Shares are differences of rounded running totals, so they always add up to the table
        // size. Ten buckets over three members of weight 1 give totals 3, 7 and 10, and so shares
        // of 3, 4 and 3.
        int upper_bound = (int)(((u64)t->num_nh_buckets * w + total / 2) / total);
        nhge->res.wants_buckets = (u16)(upper_bound - prev_upper_bound);
        prev_upper_bound = upper_bound;
        if (nh_res_nhge_is_uw(nhge)) {
            // The clock for the forced moves starts when the first short member is found.
            // replace_nexthop_grp_res puts an earlier start back if the table was already
            // unbalanced.
            if (list_empty(&t->uw_nh_entries)) t->unbalanced_since = jiffies;
            list_add(&nhge->res.uw_nh_entry, &t->uw_nh_entries);
        }
    }
}

void nexthop_bucket_notify(nexthop_bucket_table* t, u16 bucket_index);

// Gives one bucket to the first member on the short list and keeps both members' counts in step.
// Returns false, with nothing changed, when no member is short.
bool nh_res_bucket_migrate(nexthop_bucket_table* t, u16 bucket_index, bool notify_nl) {
    nexthop_bucket* bucket = &t->nh_buckets[bucket_index];
    if (list_empty(&t->uw_nh_entries)) {
        WARN_ON_ONCE(1);
        return false;
    }
    nexthop_group_member* new_nhge = list_first_entry(&t->uw_nh_entries, nexthop_group_member, res.uw_nh_entry);
    nexthop_group_member* old_nhge = bucket->occupied ? bucket->nh_entry : nullptr;
    // The upkeep takes an occupied bucket only from a member above its share. Losing one cannot
    // leave that member short, so it needs no place on the list.
    if (old_nhge) old_nhge->res.count_buckets--;
    bucket->nh_entry = new_nhge;
    bucket->occupied = true;
    new_nhge->res.count_buckets++;
    // Equal times mark the bucket as unused since its move. Until a packet uses it, it may move
    // again without waiting for the idle timer.
    bucket->used_time = bucket->migrated_time = jiffies;
    if (notify_nl) nexthop_bucket_notify(t, bucket_index);
    // A member leaves the list as soon as its share is met, so the next move goes to the next
    // short member and none is overfilled.
    if (nh_res_nhge_is_balanced(new_nhge)) list_del(&new_nhge->res.uw_nh_entry);
    return true;
}

// The time from which a bucket may move without disturbing a flow. A bucket not used since its
// last move is idle already. One last used at 1000 with an idle timer of 120000 becomes idle at
// 121000.
unsigned long nh_res_bucket_idle_point(const nexthop_bucket_table* t, const nexthop_bucket* b, unsigned long now) {
    if (b->used_time == b->migrated_time) return now;
    return b->used_time + t->idle_timer;
}

// One pass over the table that moves what may move now, then queues the next pass for the earliest
// time at which another bucket might. Empty buckets are filled at once. Occupied ones move only
// away from a member above its share, and only when they are idle or the table has been unbalanced
// for too long.
void nexthop_bucket_table_upkeep(nexthop_bucket_table* t, bool notify, bool notify_nl) {
    (void)notify;
    unsigned long now = jiffies;
    // Starts from the latest time worth waiting for; the loop only ever pulls it earlier.
    unsigned long deadline = t->unbalanced_timer ? now + t->unbalanced_timer : now + t->idle_timer;
    for (u16 i = 0; i < t->num_nh_buckets; i++) {
        nexthop_bucket* bucket = &t->nh_buckets[i];
        bool force = false;
        // An empty bucket makes nexthop_group_pick return null, so it is filled whatever the
        // timers say.
        if (!bucket->occupied) {
            force = true;
        } else {
            // The counts change as the loop moves buckets, so a member that was over its share at
            // the start may have reached it by now and keeps the rest.
            if (!nh_res_nhge_is_ow(bucket->nh_entry)) continue;
            unsigned long idle_point = nh_res_bucket_idle_point(t, bucket, now);
            if (!time_after_eq(now, idle_point)) {
                if (t->unbalanced_timer) {
                    // A zero unbalanced_timer turns forced moves off. Otherwise, with the
                    // imbalance first seen at 5000 and a timer of 60000, busy buckets start to
                    // move once jiffies is past 65000.
                    unsigned long unb_point = t->unbalanced_since + t->unbalanced_timer;
                    if (time_after(now, unb_point)) force = true;
                    else if (time_before(unb_point, deadline)) deadline = unb_point;
                }
                if (!force) {
                    if (time_before(idle_point, deadline)) deadline = idle_point;
                    continue;
                }
            }
        }
        if (!nh_res_bucket_migrate(t, i, notify_nl)) {
            // A bucket that could not move counts as just used, which puts its next try off by the
            // idle timer.
            bucket->used_time = now;
            unsigned long idle_point = nh_res_bucket_idle_point(t, bucket, now);
            if (time_before(idle_point, deadline)) deadline = idle_point;
        }
    }
    if (!nh_res_table_is_balanced(t)) {
        // A floor of 500 jiffies keeps the work from requeueing itself back to back when a
        // deadline is close or already past. A balanced table queues nothing, and the work stays
        // off until the members change.
        unsigned long min_deadline = jiffies + 500;
        if (time_before(deadline, min_deadline)) deadline = min_deadline;
        queue_delayed_work(system_power_efficient_wq, &t->upkeep_dw, deadline - jiffies);
    }
}

void nh_res_table_upkeep_dw(work_item* work) {
    // The work item sits inside the delayed item, which sits inside the table, so two steps lead
    // back to the table.
    delayed_work_item* dw = container_of(work, delayed_work_item, work);
    nexthop_bucket_table* t = container_of(dw, nexthop_bucket_table, upkeep_dw);
    rtnl_lock();
    nexthop_bucket_table_upkeep(t, true, true);
    rtnl_unlock();
}

void nh_res_table_cancel_upkeep(nexthop_bucket_table* t) { cancel_delayed_work_sync(&t->upkeep_dw); }

// The buckets of a table whose member array changed to nhg.
void replace_nexthop_grp_res(nh_group* oldg, nh_group* newg) {
    // Each bucket stays with its nexthop where that nexthop is still a member, so established
    // flows keep their path. Only buckets of members that left become empty and are handed out
    // again. newg must already own the table, and its members' bucket counts must start at zero.
    nexthop_bucket_table* t = newg->res_table;
    // Both values are read before the rebalance below resets the list and the start time.
    bool prev_has_uw = !list_empty(&t->uw_nh_entries);
    unsigned long prev_unbalanced_since = t->unbalanced_since;
    nh_res_table_cancel_upkeep(t);
    for (u16 i = 0; i < t->num_nh_buckets; i++) {
        nexthop_bucket* b = &t->nh_buckets[i];
        nexthop_group_member* old_nhge = b->nh_entry;
        b->occupied = false;
        b->nh_entry = nullptr;
        if (!old_nhge) continue;
        for (int j = 0; j < newg->num_nh; j++) {
            // Matched by id and not by address, since the old entry lies in another member array.
            // The bucket is then pointed at the entry in newg, so that it no longer refers to the
            // array being retired.
            if (newg->nh_entries[j].nh->id == old_nhge->nh->id) {
                b->nh_entry = &newg->nh_entries[j];
                b->occupied = true;
                newg->nh_entries[j].res.count_buckets++;
                break;
            }
        }
    }
    (void)oldg;
    // Comes after the recount, because the shares are compared with the counts just made.
    nexthop_bucket_table_rebalance(newg, t);
    // A table that was unbalanced before and still is keeps its first start time. Otherwise
    // frequent member changes could put off the forced moves for ever.
    if (prev_has_uw && !nh_res_table_is_balanced(t)) t->unbalanced_since = prev_unbalanced_since;
    // Fills the emptied buckets at once. Bucket messages are off for this pass; the later moves
    // made by the work item do send them.
    nexthop_bucket_table_upkeep(t, true, false);
}

// ---- lookup helpers the routes use ----

bool nh_is_blackhole_single(const nexthop* nh) { return !nh->is_group && nh->nh_info_->reject_nh; }

} // namespace

// Walks the tree by id and returns null when there is no match. No reference is taken, so the
// caller needs RTNL or an RCU read section, or must follow up with nexthop_grab. The READ_ONCE
// loads allow for a writer changing the tree meanwhile.
extern "C" nexthop* nexthop_find(net* ns, u32 id) {
    rb_tree_node* node = READ_ONCE(ns->ipv4.nh_root.rb_node);
    while (node) {
        nexthop* nh = rb_entry(node, nexthop, rb_node);
        if (id < nh->id) node = READ_ONCE(node->rb_left);
        else if (id > nh->id) node = READ_ONCE(node->rb_right);
        else return nh;
    }
    return nullptr;
}

extern "C" nexthop* nexthop_find_by_id(net* ns, u32 id) { return nexthop_find(ns, id); }
// Fails when the count has already reached zero, which means that the object is waiting to be
// freed and must not be revived.
extern "C" bool nexthop_grab(nexthop* nh) { return refcount_inc_not_zero(&nh->refcnt); }
extern "C" void nexthop_release(nexthop* nh) { nexthop_put(nh); }
extern "C" u32 nexthop_id_of(const nexthop* nh) { return nh->id; }

// A group counts as a blackhole only through a sole member, since nh_check_attr_group_members
// refuses a blackhole beside other paths.
extern "C" bool nexthop_is_blackhole(const nexthop* nh) {
    if (nh->is_group) {
        const nh_group* nhg = nh->nh_grp;
        if (nhg->num_nh > 1) return false;
        return nh_is_blackhole_single(nhg->nh_entries[0].nh);
    }
    return nh->nh_info_->reject_nh;
}

// For a group this is the first member's path. Index 0 exists because empty groups are refused,
// and a group that would lose its last member is removed instead.
extern "C" fib_nh_common* nexthop_first_path(nexthop* nh) {
    if (nh->is_group) nh = nh->nh_grp->nh_entries[0].nh;
    return &nh->nh_info_->fib_nh.nh_common;
}

// For a group, true if at least one member uses the device. Groups cannot be nested, so the
// recursion goes one level deep.
extern "C" bool nexthop_uses_dev(const nexthop* nh, const net_device* dev) {
    if (nh->is_group) {
        const nh_group* nhg = nh->nh_grp;
        for (int i = 0; i < nhg->num_nh; i++)
            if (nexthop_uses_dev(nhg->nh_entries[i].nh, dev)) return true;
        return false;
    }
    return nh->nh_info_->fib_nh.nh_common.nhc_dev == dev;
}

extern "C" fib_nh_common* nexthop_lookup_usable(nexthop* nh, int fib_flags, const ip_flow_key* flp, int* nhsel,
                                               bool* blackhole) {
    *blackhole = nexthop_is_blackhole(nh);
    // Null has two meanings here: the caller reads *blackhole to tell a blackhole from a nexthop
    // with no usable path.
    if (*blackhole) return nullptr;
    if (!nh->is_group) {
        *nhsel = 0;
        fib_nh_common* nhc = &nh->nh_info_->fib_nh.nh_common;
        return fib_nhc_lookup_usable(nhc, flp->oif, fib_flags) ? nhc : nullptr;
    }
    // Read once, so that the whole loop walks one member array even if the group is replaced
    // meanwhile.
    nh_group* nhg = rcu_dereference(nh->nh_grp);
    for (int i = 0; i < nhg->num_nh; i++) {
        nexthop* m = nhg->nh_entries[i].nh;
        // Family 2 is IPv4. A mixed group may hold IPv6 members, which this IPv4 lookup passes
        // over; *nhsel still counts them, as it is the index in the whole array.
        if (m->nh_info_->family != 2) continue;
        fib_nh_common* nhc = &m->nh_info_->fib_nh.nh_common;
        if (fib_nhc_lookup_usable(nhc, flp->oif, fib_flags)) {
            *nhsel = i;
            return nhc;
        }
    }
    return nullptr;
}

namespace {
// Scopes grow as the destination gets nearer, so a host-scope route is local and cannot go through
// a gateway. For the same reason the test for an on-link path refuses link scope and everything
// narrower.
int nexthop_scope_check(const nexthop_info* nhi, u8 scope, netlink_ext_ack* extack) {
    if (scope == RT_SCOPE_HOST && nhi->fib_nh.nh_common.nhc_gw_family) {
        NL_SET_ERR_MSG(extack, "Route with host scope can not have a gateway");
        return -EINVAL;
    }
    if ((nhi->fib_nh.nh_common.nhc_flags & RTNH_F_ONLINK) && scope >= RT_SCOPE_LINK) {
        NL_SET_ERR_MSG(extack, "Scope mismatch with nexthop");
        return -EINVAL;
    }
    return 0;
}
} // namespace

// Tells whether an IPv4 route may use the nexthop. It serves new routes and also replace_nexthop,
// which runs it for each route that already uses the old object.
extern "C" int nexthop_route_check(const nexthop* nh, fib_route_config* cfg, netlink_ext_ack* extack) {
    const nexthop_info* nhi;
    if (nh->is_group) {
        const nh_group* nhg = nh->nh_grp;
        if (nhg->fdb_nh) {
            NL_SET_ERR_MSG(extack, "Route cannot point to a fdb nexthop");
            return -EINVAL;
        }
        if (cfg->fc_scope == RT_SCOPE_HOST) {
            NL_SET_ERR_MSG(extack, "Route with host scope can not have multiple nexthops");
            return -EINVAL;
        }
        // The scope test looks at the first member only; the other members are not examined.
        nhi = nhg->nh_entries[0].nh->nh_info_;
    } else {
        nhi = nh->nh_info_;
        if (nhi->fdb_nh) {
            NL_SET_ERR_MSG(extack, "Route cannot point to a fdb nexthop");
            return -EINVAL;
        }
    }
    return nexthop_scope_check(nhi, cfg->fc_scope, extack);
}

// The IPv6 counterpart of nexthop_route_check. One IPv4 member is enough to refuse a group, which
// is why has_v4 has to be recomputed whenever the members or their families change.
extern "C" int nexthop_route6_check(const nexthop* nh, bool has_src_prefix, netlink_ext_ack* extack) {
    if (has_src_prefix) {
        NL_SET_ERR_MSG(extack, "IPv6 routes using source address can not use nexthop objects");
        return -EINVAL;
    }
    bool v4 = nh->is_group ? nh->nh_grp->has_v4 : nh->nh_info_->family == 2;
    if (v4) {
        NL_SET_ERR_MSG(extack, "IPv6 routes can not use an IPv4 nexthop");
        return -EINVAL;
    }
    bool fdb = nh->is_group ? nh->nh_grp->fdb_nh : nh->nh_info_->fdb_nh;
    if (fdb) {
        NL_SET_ERR_MSG(extack, "Route cannot point to a fdb nexthop");
        return -EINVAL;
    }
    return 0;
}

// Calls fn on the IPv6 path of a single nexthop or of each member; IPv4
// paths are skipped.
extern "C" int nexthop_visit_ipv6_paths(nexthop* nh, int (*fn)(fib6_nexthop* nh6, void* arg), void* arg) {
    // Returns 0 when there is no IPv6 path to visit. A non-zero result from fn ends the walk and
    // is passed on, so a callback can use it to stop early.
    if (!nh->is_group) return nh->nh_info_->family == 10 ? fn(&nh->nh_info_->fib6_nh, arg) : 0;
    nh_group* nhg = rcu_dereference(nh->nh_grp);
    for (int i = 0; i < nhg->num_nh; i++) {
        nexthop* m = nhg->nh_entries[i].nh;
        if (m->nh_info_->family != 10) continue;
        int r = fn(&m->nh_info_->fib6_nh, arg);
        if (r) return r;
    }
    return 0;
}

namespace {

// IPv6 routes through nh, directly or through a group holding it.
void nexthop_visit_ipv6_routes(net* ns, nexthop* nh, void (*fn)(fib6_route* rt, void* arg), void* arg) {
    // Routes name either this nexthop or a group that holds it. The second case is found through
    // grp_list, so this must run before the nexthop is taken out of its groups.
    fib6_nexthop_routes_visit(ns, nh, fn, arg);
    nexthop_group_member* ge;
    list_for_each_entry(ge, &nh->grp_list, nh_list) fib6_nexthop_routes_visit(ns, ge->nh_parent, fn, arg);
}

// Entries made from such a route are looked up again.
void ipv6_route_flush_cached(fib6_route* rt, void* arg) { fib6_update_serial((net*)arg, rt); }
void ipv6_route_announce(fib6_route* rt, void* arg) { ip6_route_announce_update((net*)arg, rt, nullptr); }

} // namespace

// Lets nexthop_remove and replace_nexthop find the IPv4 routes that use this object.
extern "C" void nexthop_link_info(nexthop* nh, fib_info* fi) { list_add(&fi->nh_list, &nh->fi_list); }

// Chooses the member that carries a flow. A single nexthop is returned as it is. The result can be
// null for a resilient group whose bucket is empty, so callers must check it. No reference is
// taken.
extern "C" nexthop* nexthop_group_pick(nexthop* nh, int hash) {
    if (!nh->is_group) return nh;
    nh_group* nhg = rcu_dereference(nh->nh_grp);
    nexthop_group_member* chosen = nullptr;
    if (nhg->hash_threshold) {
        for (int i = 0; i < nhg->num_nh; i++) {
            // Takes the first bound that is not below the hash. With bounds 536870911 and
            // 2147483647, a hash of 600000000 goes to the second member.
            if (hash > nhg->nh_entries[i].upper_bound) continue;
            chosen = &nhg->nh_entries[i];
            break;
        }
        if (!chosen) chosen = &nhg->nh_entries[0];
    } else if (nhg->resilient) {
        nexthop_bucket_table* t = nhg->res_table;
        // The cast keeps a negative hash from giving a negative index. The table has at least one
        // bucket, because insertion refuses a group without a bucket count.
        nexthop_bucket* b = &t->nh_buckets[(u32)hash % t->num_nh_buckets];
        // Marks the flow as active, which holds off the upkeep from moving this bucket until the
        // idle timer has run out again.
        b->used_time = jiffies;
        chosen = b->nh_entry;
        if (!chosen) return nullptr;
    } else {
        return nullptr;
    }
    chosen->packets++;
    return chosen->nh;
}

namespace {

// ---- messages ----

int nla_put_nh_group_res(skbuff* skb, nh_group* nhg) {
    // Kernel timers run in jiffies, and the division by 10 undoes the multiplication in
    // rtm_nh_get_timer: a timer of 120000 is reported as 12000.
    nexthop_bucket_table* t = nhg->res_table;
    nlattr* nest = nla_nest_start(skb, NHA_RES_GROUP);
    if (!nest) return -EMSGSIZE;
    // A balanced table reports 0, because unbalanced_since then still holds the start of an
    // earlier imbalance.
    u64 unb = nh_res_table_is_balanced(t) ? 0 : (u64)(jiffies - t->unbalanced_since) / 10;
    if (nla_put_u16(skb, NHA_RES_GROUP_BUCKETS, t->num_nh_buckets) ||
        nla_put_u32(skb, NHA_RES_GROUP_IDLE_TIMER, t->idle_timer / 10) ||
        nla_put_u32(skb, NHA_RES_GROUP_UNBALANCED_TIMER, t->unbalanced_timer / 10) ||
        nla_put_u64_64bit(skb, NHA_RES_GROUP_UNBALANCED_TIME, unb, 0))
        return -EMSGSIZE;
    nla_nest_end(skb, nest);
    return 0;
}

// Writes the attributes that only a group has. A failure leaves a partly written message behind,
// which nexthop_fill cancels.
int nla_put_nh_group(skbuff* skb, nexthop* nh, u32 op_flags) {
    nh_group* nhg = nh->nh_grp;
    u16 group_type = nhg->hash_threshold ? NEXTHOP_GRP_TYPE_MPATH : NEXTHOP_GRP_TYPE_RES;
    if (nhg->fdb_nh && nla_put_flag(skb, NHA_FDB)) return -EMSGSIZE;
    if (nla_put_u16(skb, NHA_GROUP_TYPE, group_type)) return -EMSGSIZE;
    nlattr* a = nla_reserve(skb, NHA_GROUP, (int)(sizeof(nexthop_grp) * nhg->num_nh));
    if (!a) return -EMSGSIZE;
    nexthop_grp* p = (nexthop_grp*)nla_data(a);
    for (int i = 0; i < nhg->num_nh; i++) {
        // Weights are sent less one and split over two bytes. A weight of 300 becomes 299 (0x12b),
        // sent as 0x2b low and 1 high; nexthop_group_create reverses this.
        u16 w = (u16)(nhg->nh_entries[i].weight - 1);
        p[i].id = nhg->nh_entries[i].nh->id;
        p[i].weight = (u8)(w & 0xff);
        p[i].weight_high = (u8)(w >> 8);
        p[i].resvd2 = 0;
    }
    if (nhg->resilient && nla_put_nh_group_res(skb, nhg)) return -EMSGSIZE;
    if (op_flags & NHA_OP_FLAG_DUMP_STATS) {
        if (nla_put_u32(skb, NHA_HW_STATS_ENABLE, nhg->hw_stats) || nla_put_u32(skb, NHA_HW_STATS_USED, 0))
            return -EMSGSIZE;
        nlattr* st = nla_nest_start(skb, NHA_GROUP_STATS);
        if (!st) return -EMSGSIZE;
        for (int i = 0; i < nhg->num_nh; i++) {
            nlattr* e = nla_nest_start(skb, 1);
            if (!e) return -EMSGSIZE;
            u64 pk = nhg->nh_entries[i].packets;
            if (nla_put_u32(skb, 1, nhg->nh_entries[i].nh->id)) return -EMSGSIZE;
            // A count that fits in 32 bits is sent as 32 bits, and a larger one as 64, so a reader
            // must go by the attribute's length.
            if (pk >> 32 ? nla_put_u64_64bit(skb, 2, pk, 0) : nla_put_u32(skb, 2, (u32)pk)) return -EMSGSIZE;
            if ((op_flags & NHA_OP_FLAG_DUMP_HW_STATS) && nla_put_u32(skb, 3, 0)) return -EMSGSIZE;
            nla_nest_end(skb, e);
        }
        nla_nest_end(skb, st);
    }
    if (nla_put_u32(skb, NHA_OP_FLAGS, NHA_OP_FLAG_RESP_GRP_RESVD_0)) return -EMSGSIZE;
    return 0;
}

// Writes one complete message, for notifications, single replies and dumps alike. When space runs
// out the message is cancelled, so the skb keeps only the whole messages that came before it.
// Dumps depend on that to send a full skb and carry on in the next.
int nexthop_fill(skbuff* skb, nexthop* nh, int event, u32 portid, u32 seq, unsigned nlflags, u32 op_flags) {
    nlmsghdr* nlh = nlmsg_put(skb, portid, seq, event, sizeof(nhmsg), (int)nlflags);
    if (!nlh) return -EMSGSIZE;
    nhmsg* nhm = (nhmsg*)nlmsg_data(nlh);
    nhm->nh_family = 0;
    nhm->nh_scope = 0;
    nhm->nh_protocol = nh->protocol;
    nhm->nh_flags = 0;
    nhm->resvd = 0;
    if (nla_put_u32(skb, NHA_ID, nh->id)) goto fail;
    if (nh->is_group) {
        nhm->nh_flags = nh->nh_flags;
        if (nla_put_nh_group(skb, nh, op_flags)) goto fail;
    } else {
        nexthop_info* nhi = nh->nh_info_;
        fib_nh_common* nhc = &nhi->fib_nh.nh_common;
        nhm->nh_family = nhi->family;
        nhm->nh_scope = nhc->nhc_scope;
        nhm->nh_flags = nh->nh_flags;
        if (nhi->reject_nh) {
            if (nla_put_flag(skb, NHA_BLACKHOLE)) goto fail;
            // A blackhole is reported without its loopback device, which it was given internally
            // and which no request named.
            goto out;
        }
        if (nhi->fdb_nh) {
            if (nla_put_flag(skb, NHA_FDB)) goto fail;
        } else if (nhc->nhc_dev && nla_put_u32(skb, NHA_OIF, (u32)nhc->nhc_dev->ifindex)) {
            goto fail;
        }
        // The address follows the gateway's own family, and a path without a gateway matches
        // neither test.
        if (nhc->nhc_gw_family == 2 && nla_put(skb, NHA_GATEWAY, 4, &nhc->nhc_gw.ipv4)) goto fail;
        if (nhc->nhc_gw_family == 10 && nla_put(skb, NHA_GATEWAY, 16, nhc->nhc_gw.ipv6)) goto fail;
    }
out:
    nlmsg_end(skb, nlh);
    return 0;
fail:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

size_t nh_nlmsg_size(const nexthop* nh) {
    size_t sz = 64;
    if (nh->is_group) sz += 64 + sizeof(nexthop_grp) * nh->nh_grp->num_nh + 24 * nh->nh_grp->num_nh;
    return sz;
}

// Tells listeners of the nexthop group about a change. cfg is null when the change came from the
// kernel itself; the message then carries port 0 and sequence 0.
void nexthop_announce(int event, nexthop* nh, const nexthop_config* cfg) {
    net* ns = nh->ns;
    u32 portid = cfg ? cfg->portid : 0;
    nlmsghdr* nlh = cfg ? cfg->nlh : nullptr;
    skbuff* skb = nlmsg_new(nh_nlmsg_size(nh), GFP_KERNEL);
    int err = -ENOBUFS;
    if (skb) {
        err = nexthop_fill(skb, nh, event, portid, nlh ? nlh->nlmsg_seq : 0, 0, 0);
        if (err < 0) {
            // Running out of space here means that nh_nlmsg_size came out too small for the
            // object, which is a coding error and not a lack of memory.
            WARN_ON(err == -EMSGSIZE);
            kfree_skb(skb);
        } else {
            rtnl_send_notification(skb, ns, portid, RTNLGRP_NEXTHOP, nlh, GFP_KERNEL);
            return;
        }
    }
    // The listeners missed an event. Setting the error on their sockets tells them that their view
    // may be stale.
    rtnl_mark_group_error(ns, RTNLGRP_NEXTHOP, err);
}

// Writes one bucket as its own message, with the group's id at the top level and the bucket's data
// nested. An empty bucket is reported with nexthop id 0, which is not a valid id.
int nh_bucket_fill(skbuff* skb, nexthop_bucket_table* t, u16 bucket_index, int event, u32 portid, u32 seq, unsigned nlflags) {
    nexthop_bucket* b = &t->nh_buckets[bucket_index];
    nlmsghdr* nlh = nlmsg_put(skb, portid, seq, event, sizeof(nhmsg), (int)nlflags);
    if (!nlh) return -EMSGSIZE;
    nhmsg* nhm = (nhmsg*)nlmsg_data(nlh);
    memset(nhm, 0, sizeof(*nhm));
    nhm->nh_flags = b->nh_flags;
    if (nla_put_u32(skb, NHA_ID, t->nhg_id)) goto fail;
    {
        nlattr* nest = nla_nest_start(skb, NHA_RES_BUCKET);
        if (!nest) goto fail;
        // Time since the last use, in hundredths of a second: 2500 jiffies are reported as 250.
        u64 idle = (u64)(jiffies - b->used_time) / 10;
        if (nla_put_u16(skb, NHA_RES_BUCKET_INDEX, bucket_index) ||
            nla_put_u64_64bit(skb, NHA_RES_BUCKET_IDLE_TIME, idle, 0) ||
            nla_put_u32(skb, NHA_RES_BUCKET_NH_ID, b->nh_entry ? b->nh_entry->nh->id : 0))
            goto fail;
        nla_nest_end(skb, nest);
    }
    nlmsg_end(skb, nlh);
    return 0;
fail:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

// Announces a moved bucket. The move has already happened and cannot be undone, so a failure is
// only reported to the listeners' sockets.
void nexthop_bucket_notify(nexthop_bucket_table* t, u16 bucket_index) {
    skbuff* skb = nlmsg_new(128, GFP_KERNEL);
    if (!skb) {
        rtnl_mark_group_error(t->ns, RTNLGRP_NEXTHOP, -ENOBUFS);
        return;
    }
    if (nh_bucket_fill(skb, t, bucket_index, RTM_NEWNEXTHOPBUCKET, 0, 0, NLM_F_REPLACE) < 0) {
        kfree_skb(skb);
        rtnl_mark_group_error(t->ns, RTNLGRP_NEXTHOP, -EMSGSIZE);
        return;
    }
    rtnl_send_notification(skb, t->ns, 0, RTNLGRP_NEXTHOP, nullptr, GFP_KERNEL);
}

// ---- parsing ----

int rtm_nh_get_timer(nlattr* attr, u32 fallback, u32* timer_p, bool* has_p, netlink_ext_ack* extack) {
    if (!attr) {
        *timer_p = fallback;
        *has_p = false;
        return 0;
    }
    u64 timer = nla_get_u32(attr);
    // The product is computed in 64 bits, so a large input cannot wrap and pass. The limit keeps
    // timers inside the signed range that jiffies comparisons need: 214748364 is accepted and
    // 214748365 is refused.
    if (timer * 10 > 0x7fffffffull) {
        NL_SET_ERR_MSG(extack, "Timer value too large");
        return -EINVAL;
    }
    *timer_p = (u32)(timer * 10);
    *has_p = true;
    return 0;
}

// Reads the settings of a resilient group. A null attribute is valid and yields the defaults. A
// missing bucket count is accepted at this point, because a replacement may leave it out;
// insert_nexthop refuses it for a new group.
int rtm_to_nh_config_grp_res(nlattr* res_grp, nexthop_config* cfg, netlink_ext_ack* extack) {
    nlattr* tb[NHA_RES_GROUP_UNBALANCED_TIMER + 1] = {};
    if (res_grp) {
        if (!(res_grp->nla_type & NLA_F_NESTED)) {
            NL_SET_ERR_MSG(extack, "NLA_F_NESTED is missing");
            return -EINVAL;
        }
        int err = __nla_parse(tb, NHA_RES_GROUP_UNBALANCED_TIMER, (nlattr*)nla_data(res_grp), nla_len(res_grp),
                              rtm_nh_res_policy_new, NL_VALIDATE_STRICT, extack);
        if (err < 0) return err;
    }
    if (tb[NHA_RES_GROUP_BUCKETS]) {
        cfg->nh_grp_res_num_buckets = nla_get_u16(tb[NHA_RES_GROUP_BUCKETS]);
        cfg->nh_grp_res_has_num_buckets = true;
        // nexthop_group_pick takes the hash modulo this count, so an explicit zero has to be
        // refused.
        if (!cfg->nh_grp_res_num_buckets) {
            NL_SET_ERR_MSG(extack, "Number of buckets needs to be non-0");
            return -EINVAL;
        }
    }
    int err = rtm_nh_get_timer(tb[NHA_RES_GROUP_IDLE_TIMER], 120000, &cfg->nh_grp_res_idle_timer,
                               &cfg->nh_grp_res_has_idle_timer, extack);
    if (err) return err;
    return rtm_nh_get_timer(tb[NHA_RES_GROUP_UNBALANCED_TIMER], 0, &cfg->nh_grp_res_unbalanced_timer,
                            &cfg->nh_grp_res_has_unbalanced_timer, extack);
}

// Checks the form of the member list without looking up the ids, so it needs no lock.
// nh_check_attr_group_members checks the members themselves later, under RTNL.
int nh_check_attr_group(net* ns, nlattr** tb, size_t tb_size, u16 nh_grp_type, netlink_ext_ack* extack) {
    int len = nla_len(tb[NHA_GROUP]);
    // An empty list is refused, which is what lets other code read member 0 without a test.
    if (len == 0 || (len % (int)sizeof(nexthop_grp)) != 0) {
        NL_SET_ERR_MSG(extack, "Invalid length for nexthop group attribute");
        return -EINVAL;
    }
    (void)ns;
    len /= (int)sizeof(nexthop_grp);
    const nexthop_grp* nhg = (const nexthop_grp*)nla_data(tb[NHA_GROUP]);
    for (int i = 0; i < len; i++) {
        if (nhg[i].resvd2) {
            NL_SET_ERR_MSG(extack, "Reserved field in nexthop_grp must be 0");
            return -EINVAL;
        }
        // The stored weight is the sent value plus one in 16 bits, so 0xffff would wrap to a
        // weight of 0.
        if (nhg[i].weight == 0xff && nhg[i].weight_high == 0xff) {
            NL_SET_ERR_MSG(extack, "Invalid value for weight");
            return -EINVAL;
        }
        // A nexthop listed twice would have two entries on one grp_list and make the match by id
        // in replace_nexthop_grp_res ambiguous. More traffic for a member is asked for by weight.
        for (int j = i + 1; j < len; j++) {
            if (nhg[i].id == nhg[j].id) {
                NL_SET_ERR_MSG(extack, "Nexthop id can not be used twice in a group");
                return -EINVAL;
            }
        }
    }
    // Looks at the attributes numbered after the group type, and lets through only the ones that
    // have a meaning for a group. The resilient settings pass only with the resilient type.
    for (size_t i = NHA_GROUP_TYPE + 1; i < tb_size; i++) {
        if (!tb[i]) continue;
        if (i == NHA_FDB || i == NHA_HW_STATS_ENABLE) continue;
        if (i == NHA_RES_GROUP && nh_grp_type == NEXTHOP_GRP_TYPE_RES) continue;
        NL_SET_ERR_MSG(extack, "No other attributes can be set in nexthop groups");
        return -EINVAL;
    }
    return 0;
}

// Checks a request for consistency and fills cfg, without touching the tree or looking up devices,
// so it runs before RTNL is taken. Groups and blackholes leave early through out, after which the
// rest of cfg keeps its zeros.
int nexthop_config_from_msg(net* ns, skbuff* skb, nlmsghdr* nlh, nexthop_config* cfg, netlink_ext_ack* extack) {
    nlattr* tb[NHA_MAX + 1] = {};
    // The header must be complete before its fields are read and before the attribute length is
    // computed from it.
    if (nlh->nlmsg_len < (u32)NLMSG_LENGTH(sizeof(nhmsg))) {
        NL_SET_ERR_MSG(extack, "Invalid header length");
        return -EINVAL;
    }
    int err = __nla_parse(tb, NHA_HW_STATS_ENABLE, nlmsg_attrdata(nlh, sizeof(nhmsg)), nlmsg_attrlen(nlh, sizeof(nhmsg)),
                          rtm_nh_policy_new, NL_VALIDATE_STRICT, extack);
    if (err < 0) return err;
    const nhmsg* nhm = (const nhmsg*)nlmsg_data(nlh);
    if (nhm->resvd || nhm->nh_scope) {
        NL_SET_ERR_MSG(extack, "Invalid values in ancillary header");
        return -EINVAL;
    }
    if (nhm->nh_flags & ~RTNH_F_ONLINK) {
        NL_SET_ERR_MSG(extack, "Invalid nexthop flags in ancillary header");
        return -EINVAL;
    }
    switch (nhm->nh_family) {
    case 2:
    case 10: break;
    // Family 0 is valid only for a group, whose members bring their own families. Without a group
    // it falls through to the error.
    case 0:
        if (tb[NHA_GROUP]) break;
        [[fallthrough]];
    default: NL_SET_ERR_MSG(extack, "Invalid address family"); return -EINVAL;
    }
    // The caller passes an uninitialised structure, so everything that is not set below depends on
    // this clearing.
    memset(cfg, 0, sizeof(*cfg));
    cfg->nlflags = nlh->nlmsg_flags;
    cfg->nlh = nlh;
    cfg->ns = ns;
    cfg->portid = NETLINK_CB(skb).portid;
    cfg->nh_family = nhm->nh_family;
    cfg->nh_protocol = nhm->nh_protocol;
    cfg->nh_flags = nhm->nh_flags;
    if (tb[NHA_ID]) cfg->nh_id = nla_get_u32(tb[NHA_ID]);
    if (tb[NHA_FDB]) {
        // An fdb nexthop is only a remote address with no output path, so attributes that describe
        // one are refused.
        if (tb[NHA_OIF] || tb[NHA_BLACKHOLE] || tb[NHA_ENCAP] || tb[NHA_ENCAP_TYPE]) {
            NL_SET_ERR_MSG(extack, "Fdb attribute can not be used with encap, oif or blackhole");
            return -EINVAL;
        }
        if (nhm->nh_flags) {
            NL_SET_ERR_MSG(extack, "Unsupported nexthop flags in ancillary header");
            return -EINVAL;
        }
        cfg->nh_fdb = true;
    }
    if (tb[NHA_GROUP]) {
        if (nhm->nh_family != 0) {
            NL_SET_ERR_MSG(extack, "Invalid family for group");
            return -EINVAL;
        }
        cfg->nh_grp = tb[NHA_GROUP];
        cfg->nh_grp_type = NEXTHOP_GRP_TYPE_MPATH;
        if (tb[NHA_GROUP_TYPE]) cfg->nh_grp_type = nla_get_u16(tb[NHA_GROUP_TYPE]);
        if (cfg->nh_grp_type > NEXTHOP_GRP_TYPE_RES) {
            NL_SET_ERR_MSG(extack, "Invalid group type");
            return -EINVAL;
        }
        err = nh_check_attr_group(ns, tb, NHA_HW_STATS_ENABLE + 1, cfg->nh_grp_type, extack);
        if (err) return err;
        if (cfg->nh_grp_type == NEXTHOP_GRP_TYPE_RES) {
            err = rtm_to_nh_config_grp_res(tb[NHA_RES_GROUP], cfg, extack);
            if (err) return err;
        }
        if (tb[NHA_HW_STATS_ENABLE]) cfg->nh_hw_stats = nla_get_u32(tb[NHA_HW_STATS_ENABLE]) != 0;
        goto out;
    }
    if (tb[NHA_BLACKHOLE]) {
        if (tb[NHA_GATEWAY] || tb[NHA_OIF] || tb[NHA_ENCAP] || tb[NHA_FDB]) {
            NL_SET_ERR_MSG(extack, "Blackhole attribute can not be used with gateway, oif, encap or fdb");
            return -EINVAL;
        }
        cfg->nh_blackhole = true;
        goto out;
    }
    // An fdb nexthop is the one kind that reaches this point without a device; blackholes and
    // groups have already left.
    if (!cfg->nh_fdb && !tb[NHA_OIF]) {
        NL_SET_ERR_MSG(extack, "Device attribute required for non-blackhole and non-fdb nexthops");
        return -EINVAL;
    }
    if (tb[NHA_OIF]) cfg->nh_ifindex = (int)nla_get_u32(tb[NHA_OIF]);
    if (tb[NHA_GATEWAY]) {
        nlattr* gwa = tb[NHA_GATEWAY];
        if (cfg->nh_family == 2) {
            if (nla_len(gwa) != 4) {
                NL_SET_ERR_MSG(extack, "Invalid gateway");
                return -EINVAL;
            }
            memcpy(&cfg->gw4, nla_data(gwa), 4);
        } else if (cfg->nh_family == 10) {
            if (nla_len(gwa) != 16) {
                NL_SET_ERR_MSG(extack, "Invalid gateway");
                return -EINVAL;
            }
            memcpy(cfg->gw6, nla_data(gwa), 16);
        } else {
            NL_SET_ERR_MSG(extack, "Unknown address family for gateway");
            return -EINVAL;
        }
        cfg->has_gw = true;
    } else if (cfg->nh_flags & RTNH_F_ONLINK) {
        NL_SET_ERR_MSG(extack, "ONLINK flag can not be set for nexthop without a gateway");
        return -EINVAL;
    }
    if (tb[NHA_ENCAP]) {
        if (tb[NHA_ENCAP_TYPE]) {
            NL_SET_ERR_MSG(extack, "CONFIG_LWTUNNEL is not enabled in this kernel");
            return -EOPNOTSUPP;
        }
        NL_SET_ERR_MSG(extack, "LWT encapsulation type is missing");
        return -EINVAL;
    }
    if (tb[NHA_ENCAP_TYPE]) {
        NL_SET_ERR_MSG(extack, "LWT encapsulation attribute is missing");
        return -EINVAL;
    }
    if (tb[NHA_HW_STATS_ENABLE]) {
        NL_SET_ERR_MSG(extack, "Cannot enable nexthop hardware statistics for non-group nexthops");
        return -EOPNOTSUPP;
    }
out:
    // Shared by all kinds. An id picked by the kernel is an unused one, so a replacement without
    // an id could never name its target.
    if ((cfg->nlflags & NLM_F_REPLACE) && !cfg->nh_id) {
        NL_SET_ERR_MSG(extack, "Replace requires nexthop id");
        return -EINVAL;
    }
    return 0;
}

// ---- creation ----

int nh_check_attr_group_members(net* ns, const nexthop_config* cfg, netlink_ext_ack* extack) {
    // Checks each listed id against the live objects. It must run under the same RTNL section as
    // nexthop_group_create, or a member could disappear in between. The length was checked during
    // parsing, so the division is exact.
    int len = nla_len(cfg->nh_grp) / (int)sizeof(nexthop_grp);
    const nexthop_grp* entry = (const nexthop_grp*)nla_data(cfg->nh_grp);
    u8 nh_family = 0;
    for (int i = 0; i < len; i++) {
        nexthop* nh = nexthop_find(ns, entry[i].id);
        if (!nh) {
            NL_SET_ERR_MSG(extack, "Invalid nexthop id");
            return -EINVAL;
        }
        // Groups hold single nexthops only. Elsewhere a member's nh_info_ is read without testing
        // its kind.
        if (nh->is_group) {
            NL_SET_ERR_MSG(extack, nh->nh_grp->hash_threshold ? "Hash-threshold group can not be a nexthop within a group"
                                                              : "Resilient group can not be a nexthop within a group");
            return -EINVAL;
        }
        nexthop_info* nhi = nh->nh_info_;
        // A blackhole alone in a group is allowed, and nexthop_is_blackhole then reports the whole
        // group as one.
        if (nhi->reject_nh && len > 1) {
            NL_SET_ERR_MSG(extack, "Blackhole nexthop can not be used in a group with more than 1 path");
            return -EINVAL;
        }
        if (!cfg->nh_fdb && nhi->fdb_nh) {
            NL_SET_ERR_MSG(extack, "Non FDB nexthop group cannot have fdb nexthops");
            return -EINVAL;
        }
        if (cfg->nh_fdb) {
            if (!nhi->fdb_nh) {
                NL_SET_ERR_MSG(extack, "FDB nexthop group can only have fdb nexthops");
                return -EINVAL;
            }
            // The first member sets the family that the rest must share. This applies to fdb
            // groups only, as other groups may mix IPv4 and IPv6.
            if (!nh_family) nh_family = nhi->family;
            else if (nh_family != nhi->family) {
                NL_SET_ERR_MSG(extack, "FDB nexthop group cannot have mixed family nexthops");
                return -EINVAL;
            }
        }
    }
    return 0;
}

// Builds a group that is not yet in the tree, with a reference on each member and an entry on each
// member's grp_list. Even before insertion these links are live, so a caller that gives the group
// up must call remove_nexthop_group before the put. Returns an ERR_PTR on failure.
nexthop* nexthop_group_create(net* ns, nexthop_config* cfg) {
    int num_nh = nla_len(cfg->nh_grp) / (int)sizeof(nexthop_grp);
    const nexthop_grp* entry = (const nexthop_grp*)nla_data(cfg->nh_grp);
    nexthop* nh = nexthop_alloc();
    if (!nh) return (nexthop*)ERR_PTR(-ENOMEM);
    nh->is_group = true;
    nh_group* nhg = nexthop_grp_alloc((u16)num_nh);
    // The second array is allocated now so that removing a member later needs no memory and cannot
    // fail for lack of it. It is as large as the first, which is enough because removals only
    // shrink a group.
    nh_group* spare = nhg ? nexthop_grp_alloc((u16)num_nh) : nullptr;
    if (!spare) {
        kfree(nhg);
        kfree(nh);
        return (nexthop*)ERR_PTR(-ENOMEM);
    }
    nhg->spare = spare;
    spare->spare = nhg;
    int i;
    for (i = 0; i < num_nh; i++) {
        nexthop* nhe = nexthop_find(ns, entry[i].id);
        // The reference keeps the member's memory valid for as long as the group's array points to
        // it.
        if (!nhe || !nexthop_grab(nhe)) goto out_no_nh;
        if (!nhe->is_group && nhe->nh_info_->family == 2) nhg->has_v4 = true;
        nexthop_group_member* ge = &nhg->nh_entries[i];
        ge->nh = nhe;
        // Joins the two bytes and adds one, so a sent value of 0 means weight 1 and the total
        // weight is never zero.
        ge->weight = (u16)((entry[i].weight_high << 8 | entry[i].weight) + 1);
        list_add(&ge->nh_list, &nhe->grp_list);
        ge->nh_parent = nh;
    }
    if (cfg->nh_grp_type == NEXTHOP_GRP_TYPE_MPATH) {
        nhg->hash_threshold = true;
        nhg->is_multipath = true;
    } else {
        // The buckets follow the table in the same block. The count may be 0 for a replacement
        // that names none; such a table only carries the timers.
        size_t sz = sizeof(nexthop_bucket_table) + sizeof(nexthop_bucket) * cfg->nh_grp_res_num_buckets;
        nexthop_bucket_table* t = (nexthop_bucket_table*)kzalloc(sz, GFP_KERNEL);
        if (!t) goto out_no_nh;
        t->ns = ns;
        t->nhg_id = cfg->nh_id;
        // Initialised even for a table that never gets buckets, since remove_nexthop_group cancels
        // the work of whatever table a resilient group holds.
        INIT_DELAYED_WORK(&t->upkeep_dw, nh_res_table_upkeep_dw);
        INIT_LIST_HEAD(&t->uw_nh_entries);
        t->idle_timer = cfg->nh_grp_res_idle_timer;
        t->unbalanced_timer = cfg->nh_grp_res_unbalanced_timer;
        t->num_nh_buckets = cfg->nh_grp_res_num_buckets;
        nhg->res_table = t;
        spare->res_table = nullptr;
        nhg->resilient = true;
        nhg->is_multipath = true;
    }
    if (nhg->hash_threshold) nh_hthr_group_rebalance(nhg);
    nhg->fdb_nh = cfg->nh_fdb;
    nhg->hw_stats = cfg->nh_hw_stats;
    nh->nh_grp = nhg;
    return nh;
out_no_nh:
    // Starts at the last entry that was completed: a failure at entry i has linked nothing for i
    // itself, and a failure after the loop undoes all entries.
    for (i--; i >= 0; i--) {
        list_del(&nhg->nh_entries[i].nh_list);
        nexthop_put(nhg->nh_entries[i].nh);
    }
    kfree(spare);
    kfree(nhg);
    kfree(nh);
    return (nexthop*)ERR_PTR(-ENOENT);
}

// The routes that use a replaced nexthop are announced again.
void nexthop_replace_announce(net* ns, nexthop* nh) {
    fib_route_config info = {};
    info.fc_nlinfo.nl_net = ns;
    fib_info* fi;
    // Marks the routes that use this nexthop so that the notifier picks them out, and clears the
    // marks afterwards. Both steps rely on RTNL to keep the list and the marks stable.
    list_for_each_entry(fi, &nh->fi_list, nh_list) fi->nh_updated = 1;
    fib_info_notify_replaced(ns, &info);
    list_for_each_entry(fi, &nh->fi_list, nh_list) fi->nh_updated = 0;
    nexthop_visit_ipv6_routes(ns, nh, ipv6_route_announce, ns);
}

// The IPv6 path of a single nexthop of family 10.
int nexthop_ipv6_path_init(net* ns, nexthop_info* nhi, const nexthop_config* cfg, netlink_ext_ack* extack) {
    fib6_route_config c6 = {};
    c6.table = RT6_TABLE_MAIN;
    c6.ifindex = cfg->nh_ifindex;
    c6.flags = cfg->nh_flags;
    c6.fdb = cfg->nh_fdb;
    c6.info.ns = ns;
    if (cfg->has_gw) {
        memcpy(&c6.gateway, cfg->gw6, 16);
        // A gateway of all zeros is treated as no gateway.
        if (!ipv6_addr_any(&c6.gateway)) c6.flags |= RTF_GATEWAY;
    }
    int err = fib6_nh_setup(ns, &nhi->fib6_nh, &c6, GFP_KERNEL, extack);
    // With -EAFNOSUPPORT there is no IPv6 support and nothing was set up, so there is nothing to
    // release.
    if (err && err != -EAFNOSUPPORT) fib6_nh_free(&nhi->fib6_nh);
    return err;
}

// Builds a single nexthop that is not yet in the tree. The caller sets id and protocol afterwards.
// cfg is not const because a blackhole gets its device index written into it. Returns an ERR_PTR
// on failure, with everything released.
nexthop* nexthop_create(net* ns, nexthop_config* cfg, netlink_ext_ack* extack) {
    nexthop* nh = nexthop_alloc();
    if (!nh) return (nexthop*)ERR_PTR(-ENOMEM);
    nexthop_info* nhi = (nexthop_info*)kzalloc(sizeof(nexthop_info), GFP_KERNEL);
    if (!nhi) {
        kfree(nh);
        return (nexthop*)ERR_PTR(-ENOMEM);
    }
    nh->nh_flags = (u8)cfg->nh_flags;
    nh->ns = ns;
    nhi->nh_parent = nh;
    nhi->family = cfg->nh_family;
    nhi->fdb_nh = cfg->nh_fdb;
    fib_nh_common* nhc = &nhi->fib_nh.nh_common;
    nhc->nhc_scope = RT_SCOPE_LINK;
    int err = 0;
    if (cfg->nh_blackhole) {
        nhi->reject_nh = true;
        // A blackhole still needs a device for the code that follows paths, so it borrows the
        // namespace's loopback.
        cfg->nh_ifindex = ns->loopback_dev->ifindex;
    }
    if (cfg->nh_family == 10) {
        err = nexthop_ipv6_path_init(ns, nhi, cfg, extack);
        if (err) {
            kfree(nhi);
            kfree(nh);
            return (nexthop*)ERR_PTR(err);
        }
        nh->nh_info_ = nhi;
        // Hashed before insertion, so a caller whose insertion fails must unhash it again.
        if (!nhi->fdb_nh) nexthop_devhash_add(ns, nhi);
        return nh;
    }
    nhc->nhc_family = 2;
    // One zeroed slot for a cached output route, which nexthop_free_single empties and frees.
    nhc->nhc_pcpu_rth_output = (rtable**)kzalloc(sizeof(rtable*), GFP_KERNEL);
    if (!nhc->nhc_pcpu_rth_output) {
        err = -ENOMEM;
        goto fail;
    }
    nhc->nhc_oif = cfg->nh_ifindex;
    if (cfg->has_gw) {
        nhc->nhc_gw_family = 2;
        nhc->nhc_gw.ipv4 = cfg->gw4;
    }
    nhc->nhc_flags = (u8)cfg->nh_flags;
    if (nhi->reject_nh) {
        nhc->nhc_dev = ns->loopback_dev;
        // Balanced by the put in nexthop_free_single.
        dev_ref_get(nhc->nhc_dev);
    } else if (!nhi->fdb_nh) {
        err = fib_path_check(ns, &nhi->fib_nh, RT_TABLE_MAIN, 0, extack);
        if (err) goto fail;
        // The path check works on the path's flags, so the object's copy is refreshed afterwards.
        nh->nh_flags = nhc->nhc_flags;
        // The source address is chosen once here. The scope passed is one step wider than the
        // path's own, and the test keeps a scope of 0 from going negative.
        if (nhc->nhc_dev)
            nhi->fib_nh.nh_saddr =
                inet_pick_source_addr(nhc->nhc_dev, cfg->has_gw ? cfg->gw4 : 0, nhc->nhc_scope ? nhc->nhc_scope - 1 : 0);
    }
    nh->nh_info_ = nhi;
    if (!nhi->fdb_nh) nexthop_devhash_add(ns, nhi);
    return nh;
fail:
    if (nhc->nhc_dev) dev_ref_put(nhc->nhc_dev);
    kfree(nhc->nhc_pcpu_rth_output);
    kfree(nhi);
    kfree(nh);
    return (nexthop*)ERR_PTR(err);
}

// Goes on from the last id handed out, so freed ids are not reused at once. Zero is skipped, as it
// means that no id was given. After 0xffffffff the search goes to 1, and when it is back at its
// starting point all ids have been tried and the result is 0.
u32 nh_find_unused_id(net* ns) {
    u32 id_start = ns->ipv4.nh_last_id;
    for (;;) {
        ns->ipv4.nh_last_id++;
        if (ns->ipv4.nh_last_id == id_start) break;
        if (ns->ipv4.nh_last_id == 0) continue;
        if (!nexthop_find(ns, ns->ipv4.nh_last_id)) return ns->ipv4.nh_last_id;
    }
    return 0;
}

void nexthop_remove(net* ns, nexthop* nh, const nexthop_config* cfg);
int replace_nexthop(net* ns, nexthop* old, nexthop* nnew, netlink_ext_ack* extack);

// Links a new object into the tree, or hands over to replace_nexthop when the id exists and
// replacement was asked for. On success the tree owns the caller's reference, or replace_nexthop
// has already dropped it. On error the caller still owns new_nh and must clean it up.
int insert_nexthop(net* ns, nexthop* new_nh, nexthop_config* cfg, netlink_ext_ack* extack) {
    rb_tree_node** pp = &ns->ipv4.nh_root.rb_node;
    rb_tree_node* parent = nullptr;
    bool replace = cfg->nlflags & NLM_F_REPLACE;
    u32 new_id = new_nh->id;
    int rc = -EEXIST;
    while (*pp) {
        parent = *pp;
        nexthop* nh = rb_entry(parent, nexthop, rb_node);
        if (new_id < nh->id) pp = &parent->rb_left;
        else if (new_id > nh->id) pp = &parent->rb_right;
        else {
            if (replace) {
                // On success new_nh may be on its way to being freed, so the pointer is switched
                // to the object that stayed in the tree.
                rc = replace_nexthop(ns, nh, new_nh, extack);
                if (!rc) new_nh = nh;  // announced below as the replaced object
                goto out;
            }
            // The id is taken and no replacement was asked for, so rc is still -EEXIST.
            goto out;
        }
    }
    if (replace && !(cfg->nlflags & NLM_F_CREATE)) {
        NL_SET_ERR_MSG(extack, "Replace specified without create and no entry exists");
        rc = -ENOENT;
        goto out;
    }
    if (new_nh->is_group) {
        nh_group* nhg = new_nh->nh_grp;
        if (nhg->resilient) {
            nexthop_bucket_table* t = nhg->res_table;
            // Only a replacement can do without a bucket count, since it takes over the old table.
            if (!cfg->nh_grp_res_has_num_buckets) {
                NL_SET_ERR_MSG(extack, "Number of buckets not specified for nexthop group insertion");
                rc = -EINVAL;
                goto out;
            }
            // A new table has only empty buckets, so each member counts as short and the upkeep
            // assigns the whole table. This comes before the object is linked, so a lookup never
            // meets an empty bucket.
            nexthop_bucket_table_rebalance(nhg, t);
            nexthop_bucket_table_upkeep(t, false, false);
        }
    }
    rb_link_node(&new_nh->rb_node, parent, pp);
    rb_insert_color(&new_nh->rb_node, &ns->ipv4.nh_root);
    rc = nexthop_notifiers_call(ns, 1, new_nh, extack);
    if (rc) {
        // A listener refused the object, so it is unlinked again. Sequence number and announcement
        // come later and need no undoing.
        rb_erase(&new_nh->rb_node, &ns->ipv4.nh_root);
        goto out;
    }
out:
    if (!rc) {
        nh_base_seq_inc(ns);
        nexthop_announce(RTM_NEWNEXTHOP, new_nh, cfg);
        // In compatibility mode the routes are announced too, for listeners that follow routes and
        // not nexthop objects.
        if (replace && ns->ipv4.nexthop_compat_mode) nexthop_replace_announce(ns, new_nh);
    }
    return rc;
}

void nh_group_rebalance_after_change(nh_group* oldg, nh_group* newg) {
    if (newg->hash_threshold) nh_hthr_group_rebalance(newg);
    else if (newg->resilient) replace_nexthop_grp_res(oldg, newg);
}

// The member array of a group without the removed entry.
void nexthop_group_member_remove(net* ns, nexthop_group_member* nhge, const nexthop_config* cfg) {
    // Switches the group to its spare array, filled with everyone but nhge, so readers see either
    // the full old array or the complete new one. The old array then becomes the spare for the
    // next removal.
    nexthop* nhp = nhge->nh_parent;
    nh_group* nhg = nhp->nh_grp;
    // Groups are never empty, so losing the last member removes the group itself, along with its
    // routes.
    if (nhg->num_nh == 1) {
        nexthop_remove(ns, nhp, cfg);
        return;
    }
    nh_group* newg = nhg->spare;
    // Recomputed in the loop, since the member that leaves may have been the only IPv4 one.
    newg->has_v4 = false;
    newg->is_multipath = nhg->is_multipath;
    newg->hash_threshold = nhg->hash_threshold;
    newg->resilient = nhg->resilient;
    newg->fdb_nh = nhg->fdb_nh;
    newg->hw_stats = nhg->hw_stats;
    newg->res_table = nhg->res_table;
    newg->num_nh = (u16)(nhg->num_nh - 1);
    int j = 0;
    for (int i = 0; i < nhg->num_nh; i++) {
        nexthop_group_member* ge = &nhg->nh_entries[i];
        if (ge == nhge) continue;
        if (!ge->nh->is_group && ge->nh->nh_info_->family == 2) newg->has_v4 = true;
        // A list entry is tied to its address, so the old node is unlinked before the copy and the
        // copy's own node is linked afterwards. The reference on the member moves along with the
        // entry, without a new grab.
        list_del(&ge->nh_list);
        newg->nh_entries[j] = *ge;
        list_add(&newg->nh_entries[j].nh_list, &ge->nh->grp_list);
        // The copied links belong to the old array, and the buckets are counted again for the new
        // one.
        INIT_LIST_HEAD(&newg->nh_entries[j].res.uw_nh_entry);
        newg->nh_entries[j].res.count_buckets = 0;
        j++;
    }
    // Comes before the new array is published, so that readers find finished bounds and filled
    // buckets.
    nh_group_rebalance_after_change(nhg, newg);
    rcu_assign_pointer(nhp->nh_grp, newg);
    // The loop skipped this entry. Unlinking it here is also what lets remove_nexthop_from_groups
    // come to an end.
    list_del(&nhge->nh_list);
    // Readers may still be walking the old array. It must not give up its member's reference or be
    // reused as the spare until they are done.
    synchronize_rcu();
    nexthop_put(nhge->nh);
    nhg->num_nh = newg->num_nh;  // the spare's size follows
    newg->spare = nhg;
    if (newg->hash_threshold) nexthop_notifiers_call(ns, 1, nhp, nullptr);
    // A null cfg, as with device events, suppresses the message for the shrunken group.
    if (cfg) nexthop_announce(RTM_NEWNEXTHOP, nhp, cfg);
}

void remove_nexthop_from_groups(net* ns, nexthop* nh, const nexthop_config* cfg) {
    // Takes the head each time and does not iterate, because each call unlinks entries and may
    // remove a whole group. Every pass takes at least the head entry off the list, so the loop
    // ends.
    while (!list_empty(&nh->grp_list)) {
        nexthop_group_member* nhge = list_first_entry(&nh->grp_list, nexthop_group_member, nh_list);
        nexthop_group_member_remove(ns, nhge, cfg);
    }
}

void remove_nexthop_group(nexthop* nh) {
    nh_group* nhg = nh->nh_grp;
    // Only the list links go here. The references on the members are dropped later, in
    // nexthop_free_group, when no reader can reach the array.
    for (int i = 0; i < nhg->num_nh; i++) list_del(&nhg->nh_entries[i].nh_list);
    if (nhg->resilient) nh_res_table_cancel_upkeep(nhg->res_table);
}

void __remove_nexthop_fib(nexthop* nh) {
    // Marks the IPv4 routes dead without removing them. The callers run fib_flush_namespace after
    // their removals, so that one flush covers several nexthops.
    fib_info* fi;
    list_for_each_entry(fi, &nh->fi_list, nh_list) fi->fib_flags |= RTNH_F_DEAD;
}

// Takes an object out of service and drops the tree's reference. RTNL must be held, and the caller
// must flush the IPv4 routes afterwards. With a null cfg nothing is announced. It can call itself
// through the groups: a group that loses its last member is removed the same way.
void nexthop_remove(net* ns, nexthop* nh, const nexthop_config* cfg) {
    nexthop_notifiers_call(ns, 0, nh, nullptr);
    rb_erase(&nh->rb_node, &ns->ipv4.nh_root);
    WRITE_ONCE(nh->dead, true);
    if (cfg) nexthop_announce(RTM_DELNEXTHOP, nh, cfg);
    __remove_nexthop_fib(nh);
    // Each IPv6 route is detached and then deleted, until none is left. Unlike the IPv4 routes,
    // these go at once and do not wait for the flush.
    fib6_route* rt6;
    while ((rt6 = fib6_nexthop_route_detach(ns, nh))) ip6_route_remove(ns, rt6, !ns->ipv4.nexthop_compat_mode);
    // Groups losing it keep their IPv6 routes, whose entries may use it.
    nexthop_visit_ipv6_routes(ns, nh, ipv6_route_flush_cached, ns);
    if (nh->is_group) {
        remove_nexthop_group(nh);
    } else {
        nexthop_info* nhi = nh->nh_info_;
        if (!hlist_unhashed(&nhi->dev_hash)) hlist_del_init(&nhi->dev_hash);
        // Must follow the visit above, which finds the groups, and through them their IPv6 routes,
        // on the list that this call empties.
        remove_nexthop_from_groups(ns, nh, cfg);
    }
    nh_base_seq_inc(ns);
    // Holders of other references keep the memory valid, and they can see from dead that the
    // object is gone.
    nexthop_put(nh);
}

// Moves the contents of nnew into old, so that the object in the tree, and every route and group
// that points to it, stays the same. The replaced contents end up in nnew, which is put at the end
// and takes them along. The users of old are checked first, since they must be able to live with
// the new contents.
int replace_nexthop(net* ns, nexthop* old, nexthop* nnew, netlink_ext_ack* extack) {
    fib_info* fi;
    // Only the route's scope goes into the check. The first route that does not fit stops the
    // replacement.
    list_for_each_entry(fi, &old->fi_list, nh_list) {
        fib_route_config c = {};
        c.fc_scope = fi->fib_scope;
        int err = nexthop_route_check(nnew, &c, extack);
        if (err) return err;
    }
    if (!list_empty(&old->f6i_list)) {
        int err = nexthop_route6_check(nnew, false, extack);
        if (err) return err;
    }
    nexthop_group_member* gm;
    list_for_each_entry(gm, &old->grp_list, nh_list) {
        nexthop* g = gm->nh_parent;
        // Keeps the rule from nh_check_attr_group_members, which would otherwise be broken by
        // changing a member after the group was made.
        if (nexthop_is_blackhole(nnew) && g->nh_grp->is_multipath && g->nh_grp->num_nh > 1) {
            NL_SET_ERR_MSG(extack, "Blackhole nexthop can not be a member of a group with more than one path");
            return -EINVAL;
        }
        // The routes on a group never see this call's new family directly, so an IPv4 path is
        // refused here on their behalf.
        if (!list_empty(&g->f6i_list) && !nnew->is_group && nnew->nh_info_->family == 2) {
            NL_SET_ERR_MSG(extack, "IPv6 routes can not use an IPv4 nexthop");
            return -EINVAL;
        }
    }
    if (!old->is_group) {
        if (nnew->is_group) {
            NL_SET_ERR_MSG(extack, "Can not replace a nexthop with a nexthop group.");
            return -EINVAL;
        }
        // A group is either all fdb or not fdb at all, so a member cannot change sides.
        if (!list_empty(&old->grp_list) && old->nh_info_->fdb_nh != nnew->nh_info_->fdb_nh) {
            NL_SET_ERR_MSG(extack, "Cannot change nexthop FDB status while in a group");
            return -EINVAL;
        }
        int err = nexthop_notifiers_call(ns, 1, nnew, extack);
        if (err) return err;
        // These flags describe the state of the object in the tree, which nnew never was in, so
        // they are carried over before the flags are swapped.
        nnew->nh_flags |= old->nh_flags & (RTNH_F_OFFLOAD | RTNH_F_TRAP);
        nexthop_info* oldi = old->nh_info_;
        nexthop_info* newi = nnew->nh_info_;
        // Both nodes leave the device hash before the swap. Only the new one is added again, under
        // its own device.
        if (!hlist_unhashed(&oldi->dev_hash)) hlist_del_init(&oldi->dev_hash);
        if (!hlist_unhashed(&newi->dev_hash)) hlist_del_init(&newi->dev_hash);
        // Readers see either the old path or the new one. The old one stays valid for them, as
        // nnew is freed only after a grace period.
        rcu_assign_pointer(old->nh_info_, newi);
        rcu_assign_pointer(nnew->nh_info_, oldi);
        // The device flush goes from a hashed path to its object through nh_parent, so this must
        // follow the swap.
        newi->nh_parent = old;
        oldi->nh_parent = nnew;
        u8 p = old->protocol;
        old->protocol = nnew->protocol;
        nnew->protocol = p;
        u8 f = old->nh_flags;
        old->nh_flags = nnew->nh_flags;
        nnew->nh_flags = f;
        if (!newi->fdb_nh) nexthop_devhash_add(ns, newi);
        // Groups holding old see the new path through old.
        nexthop_group_member* ge;
        list_for_each_entry(ge, &old->grp_list, nh_list) {
            nh_group* g = ge->nh_parent->nh_grp;
            // The new path may have another family, and the IPv6 route checks depend on this flag.
            g->has_v4 = false;
            for (int i = 0; i < g->num_nh; i++)
                if (g->nh_entries[i].nh->nh_info_->family == 2) g->has_v4 = true;
        }
    } else {
        if (!nnew->is_group) {
            NL_SET_ERR_MSG(extack, "Can not replace a nexthop group with a nexthop.");
            return -EINVAL;
        }
        nh_group* oldg = old->nh_grp;
        nh_group* newg = nnew->nh_grp;
        // The two kinds keep different per-member state and have no conversion, so the type is
        // fixed for the life of a group.
        if (oldg->hash_threshold != newg->hash_threshold) {
            NL_SET_ERR_MSG(extack, "Can not replace a nexthop group with one of a different type.");
            return -EINVAL;
        }
        if (newg->resilient) {
            nexthop_bucket_table* ot = oldg->res_table;
            nexthop_bucket_table* nt = newg->res_table;
            // A count of 0 means that the request named none, as an explicit 0 is refused in
            // parsing. A different count is refused, since the flows are spread over the existing
            // buckets.
            if (nt->num_nh_buckets && nt->num_nh_buckets != ot->num_nh_buckets) {
                NL_SET_ERR_MSG(extack, "Can not change number of buckets of a resilient nexthop group.");
                return -EINVAL;
            }
            ot->idle_timer = nt->idle_timer;
            ot->unbalanced_timer = nt->unbalanced_timer;
            // The new members take over the old table.
            newg->res_table = ot;
            newg->spare->res_table = ot;
            oldg->res_table = nt;
        }
        int err = nexthop_notifiers_call(ns, 1, nnew, extack);
        if (err) return err;
        // Set before the array is published, so that code coming from a member's grp_list finds
        // the object that stays.
        for (int i = 0; i < newg->num_nh; i++) newg->nh_entries[i].nh_parent = old;
        rcu_assign_pointer(old->nh_grp, newg);
        if (newg->resilient) replace_nexthop_grp_res(oldg, newg);
        // Waits until no reader is left on the old array before it is handed to nnew.
        synchronize_rcu();
        for (int i = 0; i < oldg->num_nh; i++) oldg->nh_entries[i].nh_parent = nnew;
        rcu_assign_pointer(nnew->nh_grp, oldg);
    }
    // Cached IPv4 routes may still hold the old path, so they are dropped as a whole. Without
    // routes on the nexthop there is nothing to flush.
    if (!list_empty(&old->fi_list)) rt_cache_flush(ns);
    nexthop_visit_ipv6_routes(ns, old, ipv6_route_flush_cached, ns);
    if (nnew->is_group) {
        // The members taken out let go of the entries they cached.
        nh_group* out = nnew->nh_grp;
        for (int i = 0; i < out->num_nh; i++) {
            fib6_nexthop* p6 = nexthop_ipv6_path(out->nh_entries[i].nh);
            if (p6) fib6_nh_drop_cached_routes(p6);
        }
    }
    // What is left of the new object goes.
    if (nnew->is_group) remove_nexthop_group(nnew);
    // Frees the old path or member array that nnew now holds, once a grace period has passed.
    nexthop_put(nnew);
    return 0;
}

// Handles the create and replace request. Parsing runs unlocked; everything from the member and
// device checks to the insertion happens in one RTNL section, so what was checked is still true
// when the object goes in.
int nexthop_rtm_new(skbuff* skb, nlmsghdr* nlh, netlink_ext_ack* extack) {
    net* ns = sock_net(skb->sk);
    nexthop_config cfg;
    int err = nexthop_config_from_msg(ns, skb, nlh, &cfg, extack);
    if (err) return err;
    rtnl_lock();
    if (cfg.nh_grp) {
        err = nh_check_attr_group_members(ns, &cfg, extack);
        if (err) goto out;
    } else if (cfg.nh_ifindex && !cfg.nh_blackhole) {
        net_device* dev = __dev_get_by_index(ns, cfg.nh_ifindex);
        if (!dev) {
            NL_SET_ERR_MSG(extack, "Invalid device index");
            err = -EINVAL;
            goto out;
        }
        if (!(dev->flags & IFF_UP)) {
            NL_SET_ERR_MSG(extack, "Nexthop device is not up");
            err = -ENETDOWN;
            goto out;
        }
        if (!netif_carrier_ok(dev)) {
            NL_SET_ERR_MSG(extack, "Carrier for nexthop device is down");
            err = -ENETDOWN;
            goto out;
        }
    }
    // Settled before the object is created, because a bucket table stores the group's id.
    if (!cfg.nh_id) {
        cfg.nh_id = nh_find_unused_id(ns);
        if (!cfg.nh_id) {
            NL_SET_ERR_MSG(extack, "No unused id");
            err = -EINVAL;
            goto out;
        }
    }
    {
        nexthop* nh = cfg.nh_grp ? nexthop_group_create(ns, &cfg) : nexthop_create(ns, &cfg, extack);
        if (IS_ERR(nh)) {
            err = (int)PTR_ERR(nh);
            goto out;
        }
        nh->id = cfg.nh_id;
        nh->protocol = cfg.nh_protocol;
        nh->ns = ns;
        if (nh->is_group && nh->nh_grp->res_table) nh->nh_grp->res_table->nhg_id = nh->id;
        err = insert_nexthop(ns, nh, &cfg, extack);
        if (err) {
            // Undoes what creation linked outside the object: a group's entries on its members'
            // lists, or a path's node in the device hash. Left in place, they would point to freed
            // memory after the put.
            if (nh->is_group) remove_nexthop_group(nh);
            else if (!hlist_unhashed(&nh->nh_info_->dev_hash)) hlist_del_init(&nh->nh_info_->dev_hash);
            nexthop_put(nh);
        }
    }
out:
    rtnl_unlock();
    return err;
}

int nh_valid_get_del_req(const nlmsghdr* nlh, nlattr** tb, u32* id, u32* op_flags, netlink_ext_ack* extack,
                         const nla_policy_entry* policy) {
    // Shared by the delete, get and bucket get requests, which differ in their policy. tb must
    // have NHA_MAX + 1 entries. op_flags may be null for requests that have none.
    if (nlh->nlmsg_len < (u32)NLMSG_LENGTH(sizeof(nhmsg))) {
        NL_SET_ERR_MSG(extack, "Invalid header length");
        return -EINVAL;
    }
    int err = __nla_parse(tb, NHA_MAX, nlmsg_attrdata(nlh, sizeof(nhmsg)), nlmsg_attrlen(nlh, sizeof(nhmsg)), policy,
                          NL_VALIDATE_STRICT, extack);
    if (err < 0) return err;
    const nhmsg* nhm = (const nhmsg*)nlmsg_data(nlh);
    // Only the family is accepted as non-zero in the header; the object is chosen by id alone.
    if (nhm->nh_protocol || nhm->resvd || nhm->nh_scope || nhm->nh_flags) {
        NL_SET_ERR_MSG(extack, "Invalid values in header");
        return -EINVAL;
    }
    if (!tb[NHA_ID]) {
        NL_SET_ERR_MSG(extack, "Nexthop id is missing");
        return -EINVAL;
    }
    *id = nla_get_u32(tb[NHA_ID]);
    if (!*id) {
        NL_SET_ERR_MSG(extack, "Invalid nexthop id");
        return -EINVAL;
    }
    if (op_flags) *op_flags = tb[NHA_OP_FLAGS] ? nla_get_u32(tb[NHA_OP_FLAGS]) : 0;
    return 0;
}

// Deletes by id. The configuration holds nothing but the sender's details, and by not being null
// it makes nexthop_remove announce the change.
int nexthop_rtm_del(skbuff* skb, nlmsghdr* nlh, netlink_ext_ack* extack) {
    net* ns = sock_net(skb->sk);
    nlattr* tb[NHA_MAX + 1] = {};
    u32 id;
    int err = nh_valid_get_del_req(nlh, tb, &id, nullptr, extack, rtm_nh_policy_del);
    if (err) return err;
    nexthop_config cfg = {};
    cfg.nlh = nlh;
    cfg.ns = ns;
    cfg.portid = NETLINK_CB(skb).portid;
    rtnl_lock();
    nexthop* nh = nexthop_find(ns, id);
    if (!nh) {
        err = -ENOENT;
    } else {
        nexthop_remove(ns, nh, &cfg);
        // Removes the IPv4 routes that nexthop_remove only marked as dead.
        fib_flush_namespace(ns);
    }
    rtnl_unlock();
    return err;
}

int nexthop_rtm_get(skbuff* in_skb, nlmsghdr* nlh, netlink_ext_ack* extack) {
    net* ns = sock_net(in_skb->sk);
    nlattr* tb[NHA_MAX + 1] = {};
    u32 id, op_flags;
    int err = nh_valid_get_del_req(nlh, tb, &id, &op_flags, extack, rtm_nh_policy_get);
    if (err) return err;
    nexthop* nh = nexthop_find(ns, id);
    if (!nh) return -ENOENT;
    skbuff* skb = nlmsg_new(nh_nlmsg_size(nh), GFP_KERNEL);
    if (!skb) return -ENOBUFS;
    err = nexthop_fill(skb, nh, RTM_NEWNEXTHOP, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, 0, op_flags);
    if (err < 0) {
        kfree_skb(skb);
        return err;
    }
    return rtnl_send_to_portid(skb, ns, NETLINK_CB(in_skb).portid);
}

// What a dump request narrows its output to. Zero in an id or index field means no filter.
struct nh_dump_filter {
    u32 nh_id;
    int dev_idx;
    int master_idx;
    bool group_filter;
    bool fdb_filter;
    u32 res_bucket_nh_id;
    u32 op_flags;
};

int nh_valid_dump_req(const nlmsghdr* nlh, nlattr** tb, nh_dump_filter* filter, netlink_ext_ack* extack,
                      const nla_policy_entry* policy, int maxtype) {
    // The callers check the header length first. Negative indexes are refused, so a non-zero index
    // is always a positive one.
    int err = __nla_parse(tb, maxtype, nlmsg_attrdata(nlh, sizeof(nhmsg)), nlmsg_attrlen(nlh, sizeof(nhmsg)), policy,
                          NL_VALIDATE_STRICT, extack);
    if (err < 0) return err;
    if (tb[NHA_OIF]) {
        filter->dev_idx = (int)nla_get_u32(tb[NHA_OIF]);
        if (filter->dev_idx < 0) {
            NL_SET_ERR_MSG(extack, "Invalid device index");
            return -EINVAL;
        }
    }
    if (tb[NHA_MASTER]) {
        filter->master_idx = (int)nla_get_u32(tb[NHA_MASTER]);
        if (filter->master_idx < 0) {
            NL_SET_ERR_MSG(extack, "Invalid master device index");
            return -EINVAL;
        }
    }
    const nhmsg* nhm = (const nhmsg*)nlmsg_data(nlh);
    if (nhm->nh_protocol || nhm->resvd || nhm->nh_scope || nhm->nh_flags) {
        NL_SET_ERR_MSG(extack, "Invalid values in header for nexthop dump request");
        return -EINVAL;
    }
    return 0;
}

bool nh_dump_filtered(nexthop* nh, const nh_dump_filter* filter, u8 family) {
    // Returns true for an object to leave out. Groups have no device or family of their own, so
    // asking for either leaves out all groups.
    if (filter->group_filter && !nh->is_group) return true;
    if (!filter->dev_idx && !filter->master_idx && !family) return false;
    if (nh->is_group) return true;
    const nexthop_info* nhi = nh->nh_info_;
    if (family && nhi->family != family) return true;
    const net_device* dev = nhi->fib_nh.nh_common.nhc_dev;
    // A path without a device, such as an fdb one, cannot match a device filter.
    if (filter->dev_idx && (!dev || dev->ifindex != filter->dev_idx)) return true;
    if (filter->master_idx) return true;  // no device has a master here
    return false;
}

// Writes objects in order of id until the skb is full, and keeps its place in cb->args[0] between
// calls.
int nexthop_rtm_dump(skbuff* skb, netlink_dump_state* cb) {
    const nlmsghdr* nlh = cb->nlh;
    net* ns = sock_net(skb->sk);
    nlattr* tb[NHA_MAX + 1] = {};
    nh_dump_filter filter = {};
    if (nlh->nlmsg_len < (u32)NLMSG_LENGTH(sizeof(nhmsg))) return -EINVAL;
    int err = nh_valid_dump_req(nlh, tb, &filter, cb->extack, rtm_nh_policy_dump, NHA_MAX);
    if (err < 0) return err;
    if (tb[NHA_GROUPS]) filter.group_filter = true;
    if (tb[NHA_FDB]) filter.fdb_filter = true;
    if (tb[NHA_OP_FLAGS]) filter.op_flags = nla_get_u32(tb[NHA_OP_FLAGS]);
    u8 family = ((const nhmsg*)nlmsg_data(nlh))->nh_family;
    u32 next = (u32)cb->args[0];
    cb->seq = ns->ipv4.nh_seq;
    for (rb_tree_node* node = rb_first(&ns->ipv4.nh_root); node; node = rb_next(node)) {
        nexthop* nh = rb_entry(node, nexthop, rb_node);
        // Resumes by id and not by position, so objects added or removed between two calls do not
        // upset the walk.
        if (nh->id < next) continue;
        if (nh_dump_filtered(nh, &filter, family)) continue;
        err = nexthop_fill(skb, nh, RTM_NEWNEXTHOP, NETLINK_CB(cb->skb).portid, nlh->nlmsg_seq, NLM_F_MULTI,
                           filter.op_flags);
        if (err < 0) {
            // The object that did not fit is the first of the next call. An error is returned only
            // when the skb is still empty, since then a single message does not fit and trying
            // again would not help.
            cb->args[0] = nh->id;
            return skb->len ? (int)skb->len : err;
        }
    }
    // Marks the walk as finished: a further call would pass over all ids below this one.
    cb->args[0] = 0xffffffffu;
    return 0;
}

// ---- buckets ----

int nexthop_bucket_rtm_get(skbuff* in_skb, nlmsghdr* nlh, netlink_ext_ack* extack) {
    // Returns one bucket, named by group id and index. The checks run from the request to the
    // object: attribute present, id known, group, resilient, index in range. Only after the type
    // check may res_table be used.
    net* ns = sock_net(in_skb->sk);
    nlattr* tb[NHA_MAX + 1] = {};
    u32 id;
    int err = nh_valid_get_del_req(nlh, tb, &id, nullptr, extack, rtm_nh_policy_get_bucket);
    if (err) return err;
    if (!tb[NHA_RES_BUCKET]) {
        NL_SET_ERR_MSG(extack, "Bucket information is missing");
        return -EINVAL;
    }
    nlattr* btb[NHA_RES_BUCKET_NH_ID + 1] = {};
    err = __nla_parse(btb, NHA_RES_BUCKET_NH_ID, (nlattr*)nla_data(tb[NHA_RES_BUCKET]), nla_len(tb[NHA_RES_BUCKET]),
                      rtm_nh_res_bucket_policy_get, NL_VALIDATE_STRICT, extack);
    if (err < 0) return err;
    if (!btb[NHA_RES_BUCKET_INDEX]) {
        NL_SET_ERR_MSG(extack, "Bucket index is missing");
        return -EINVAL;
    }
    u16 index = nla_get_u16(btb[NHA_RES_BUCKET_INDEX]);
    nexthop* nh = nexthop_find(ns, id);
    if (!nh) return -ENOENT;
    if (!nh->is_group) {
        NL_SET_ERR_MSG(extack, "Not a nexthop group");
        return -ENOENT;
    }
    if (!nh->nh_grp->resilient) {
        NL_SET_ERR_MSG(extack, "Nexthop group not of type resilient");
        return -ENOENT;
    }
    nexthop_bucket_table* t = nh->nh_grp->res_table;
    if (index >= t->num_nh_buckets) {
        NL_SET_ERR_MSG(extack, "Bucket index out of bounds");
        return -ENOENT;
    }
    skbuff* skb = nlmsg_new(128, GFP_KERNEL);
    if (!skb) return -ENOBUFS;
    err = nh_bucket_fill(skb, t, index, RTM_NEWNEXTHOPBUCKET, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, 0);
    if (err < 0) {
        kfree_skb(skb);
        return err;
    }
    return rtnl_send_to_portid(skb, ns, NETLINK_CB(in_skb).portid);
}

// Writes one message per bucket of every resilient group, or of one group if an id is given. The
// place is kept as a pair, group id and bucket index, because one table can take more than one
// skb.
int nexthop_bucket_rtm_dump(skbuff* skb, netlink_dump_state* cb) {
    const nlmsghdr* nlh = cb->nlh;
    net* ns = sock_net(skb->sk);
    nlattr* tb[NHA_MAX + 1] = {};
    nh_dump_filter filter = {};
    if (nlh->nlmsg_len < (u32)NLMSG_LENGTH(sizeof(nhmsg))) return -EINVAL;
    int err = nh_valid_dump_req(nlh, tb, &filter, cb->extack, rtm_nh_policy_dump_bucket, NHA_MAX);
    if (err < 0) return err;
    if (tb[NHA_ID]) {
        filter.nh_id = nla_get_u32(tb[NHA_ID]);
        if (!filter.nh_id) {
            NL_SET_ERR_MSG(cb->extack, "Invalid nexthop id");
            return -EINVAL;
        }
    }
    if (tb[NHA_RES_BUCKET]) {
        nlattr* btb[NHA_RES_BUCKET_NH_ID + 1] = {};
        // A dump selects buckets by the nexthop they point to, where a get takes an index, so it
        // has a policy of its own.
        nla_policy_entry pol[NHA_RES_BUCKET_NH_ID + 1] = {};
        pol[NHA_RES_BUCKET_NH_ID] = make(NLA_U32);
        err = __nla_parse(btb, NHA_RES_BUCKET_NH_ID, (nlattr*)nla_data(tb[NHA_RES_BUCKET]),
                          nla_len(tb[NHA_RES_BUCKET]), pol, NL_VALIDATE_STRICT, cb->extack);
        if (err < 0) return err;
        if (btb[NHA_RES_BUCKET_NH_ID]) {
            filter.res_bucket_nh_id = nla_get_u32(btb[NHA_RES_BUCKET_NH_ID]);
            if (!filter.res_bucket_nh_id) {
                NL_SET_ERR_MSG(cb->extack, "Invalid nexthop id");
                return -EINVAL;
            }
        }
    }
    u32 s_id = (u32)cb->args[0];
    long s_bucket = cb->args[1];
    for (rb_tree_node* node = rb_first(&ns->ipv4.nh_root); node; node = rb_next(node)) {
        nexthop* nh = rb_entry(node, nexthop, rb_node);
        if (nh->id < s_id) continue;
        if (filter.nh_id && nh->id != filter.nh_id) continue;
        if (!nh->is_group || !nh->nh_grp->resilient) {
            // A group named by id must be a resilient one, while an unfiltered dump passes over
            // other objects.
            if (filter.nh_id) return -ENOENT;
            continue;
        }
        nexthop_bucket_table* t = nh->nh_grp->res_table;
        // The saved index belongs to the saved group only. If that group is gone, the next one
        // starts at bucket 0.
        for (long i = nh->id == s_id ? s_bucket : 0; i < t->num_nh_buckets; i++) {
            nexthop_bucket* b = &t->nh_buckets[i];
            nexthop* m = b->nh_entry ? b->nh_entry->nh : nullptr;
            // An empty bucket has no nexthop, so it matches no filter on one.
            if (filter.res_bucket_nh_id && (!m || m->id != filter.res_bucket_nh_id)) continue;
            if (filter.dev_idx && (!m || !nexthop_uses_dev(m, __dev_get_by_index(ns, filter.dev_idx)))) continue;
            if (filter.master_idx) continue;
            err = nh_bucket_fill(skb, t, (u16)i, RTM_NEWNEXTHOPBUCKET, NETLINK_CB(cb->skb).portid, nlh->nlmsg_seq,
                                 NLM_F_MULTI);
            if (err < 0) {
                cb->args[0] = nh->id;
                cb->args[1] = i;
                return skb->len ? (int)skb->len : err;
            }
        }
    }
    cb->args[0] = 0xffffffffu;
    cb->args[1] = 0;
    return 0;
}

// ---- device events and namespaces ----

void nexthop_flush_dev(net_device* dev, unsigned long event) {
    // Removes the nexthops that use a device. Groups are not in the hash; they shrink or go as
    // their members are removed.
    net* ns = dev_net(dev);
    hlist_head* head = &ns->ipv4.nh_devhash[nh_dev_hashfn((u32)dev->ifindex)];
    hlist_node* pos = head->first;
    bool removed = false;
    while (pos) {
        hlist_node* next = pos->next;
        nexthop_info* nhi = hlist_entry(pos, nexthop_info, dev_hash);
        pos = next;
        // One chain holds all indexes with the same hash, for example 3 and 258.
        if (nhi->fib_nh.nh_common.nhc_dev != dev) continue;
        // A blackhole needs no working link, so it goes only when its device is unregistered.
        if (nhi->reject_nh && (event == NETDEV_DOWN || event == NETDEV_CHANGE)) continue;
        nexthop_remove(ns, nhi->nh_parent, nullptr);
        removed = true;
        // The saved next pointer may refer to a removed entry. Starting over is finite, since each
        // removal takes an entry off the chain.
        pos = head->first;  // the chain may have changed under removal
    }
    // One flush serves all removals, and none is made if nothing was removed.
    if (removed) fib_flush_namespace(ns);
}

int nexthop_device_event(notifier_entry*, unsigned long event, void* ptr) {
    net_device* dev = netdev_notifier_info_to_dev(ptr);
    // A device event can come before the namespace's table exists or after it has been freed.
    if (!dev_net(dev)->ipv4.nh_devhash) return NOTIFY_DONE;
    switch (event) {
    case NETDEV_DOWN:
    case NETDEV_UNREGISTER: nexthop_flush_dev(dev, event); break;
    case NETDEV_CHANGE:
        // Carrier changes arrive as this event too, and only a device with neither flag set has
        // lost its link.
        if (!(dev->flags & (IFF_RUNNING | IFF_LOWER_UP))) nexthop_flush_dev(dev, event);
        break;
    // Cached routes may carry the old MTU, while the nexthops themselves stay valid.
    case NETDEV_CHANGEMTU: rt_cache_flush(dev_net(dev)); break;
    }
    return NOTIFY_DONE;
}

notifier_entry nh_netdev_notifier = {nexthop_device_event, nullptr, 0};

int nexthop_net_init(net* ns) {
    ns->ipv4.nh_root.rb_node = nullptr;
    // Zeroed heads are empty lists. The size must match the mask in nh_dev_hashfn.
    ns->ipv4.nh_devhash = (hlist_head*)kzalloc(sizeof(hlist_head) * 256, GFP_KERNEL);
    return ns->ipv4.nh_devhash ? 0 : -ENOMEM;
}

void nexthop_net_exit(net* ns) {
    // Empties the tree before the hash is freed, because nexthop_remove unlinks from it. The first
    // node is fetched anew each time, as removing a member may also have removed its groups.
    rtnl_lock();
    rb_tree_node* node;
    while ((node = rb_first(&ns->ipv4.nh_root)) != nullptr) nexthop_remove(ns, rb_entry(node, nexthop, rb_node), nullptr);
    fib_flush_namespace(ns);
    rtnl_unlock();
    kfree(ns->ipv4.nh_devhash);
    // The null tells nexthop_device_event that the namespace has no table any more.
    ns->ipv4.nh_devhash = nullptr;
}

pernet_operations nexthop_net_ops = {{}, nexthop_net_init, nexthop_net_exit, nullptr};

// The create and delete handlers are flagged as unlocked because they take RTNL themselves, after
// parsing. Families 2 and 10 have entries of their own for create and dump; a single get is served
// for family 0 only.
const rtnl_handler_spec nexthop_handlers[] = {
    {nullptr, 0, RTM_NEWNEXTHOP, nexthop_rtm_new, nullptr, RTNL_FLAG_DOIT_UNLOCKED},
    {nullptr, 2, RTM_NEWNEXTHOP, nexthop_rtm_new, nullptr, RTNL_FLAG_DOIT_UNLOCKED},
    {nullptr, 10, RTM_NEWNEXTHOP, nexthop_rtm_new, nullptr, RTNL_FLAG_DOIT_UNLOCKED},
    {nullptr, 0, RTM_DELNEXTHOP, nexthop_rtm_del, nullptr, RTNL_FLAG_DOIT_UNLOCKED},
    {nullptr, 0, RTM_GETNEXTHOP, nexthop_rtm_get, nexthop_rtm_dump, 0},
    {nullptr, 2, RTM_GETNEXTHOP, nullptr, nexthop_rtm_dump, 0},
    {nullptr, 10, RTM_GETNEXTHOP, nullptr, nexthop_rtm_dump, 0},
    {nullptr, 0, RTM_GETNEXTHOPBUCKET, nexthop_bucket_rtm_get, nexthop_bucket_rtm_dump, 0},
};

} // namespace

// The order matters: the policies are filled and each namespace has its table before the handlers
// are registered, so the first request finds both ready.
extern "C" void nexthop_init() {
    policies_init();
    register_pernet_subsys(&nexthop_net_ops);
    register_netdevice_notifier(&nh_netdev_notifier);
    rtnl_register_handlers(nexthop_handlers, (int)(sizeof(nexthop_handlers) / sizeof(nexthop_handlers[0])));
}
