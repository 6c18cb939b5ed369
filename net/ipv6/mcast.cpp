// IPv6 multicast memberships: the groups each socket joined with their
// source filters (include or exclude lists), the per-device group records
// whose filter counts add up the sockets' filters, tombstones of deleted
// groups and sources whose removal is still being reported, the receive
// tests of the input path and the sockets, the group messages of routing
// netlink and the files /proc/net/igmp6 and /proc/net/mcfilter6.
#include <orvex/capability.h>
#include <orvex/dst.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/ipv6_mcast.h>
#include <orvex/ipv6_route.h>
#include <orvex/jiffies.h>
#include <orvex/ndisc.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/netlink.h>
#include <orvex/printk.h>
#include <orvex/proc_fs.h>
#include <orvex/rtnetlink.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/sock.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

// Turns socket memberships into per-device group records, decides from them which packets are
// wanted, and queues what must be reported to the link. A join, leave or source change edits the
// socket's own list under RTNL. It then adds or removes one filter on the device group, and any
// resulting change of mode or source inclusion schedules a change report. The device's group and
// tombstone lists are changed under its mutex, and a group's sources and counts under the group's
// spinlock as well. The receive tests walk groups and memberships under RCU, so unlinked entries
// are freed only after a grace period. A group leaving a live device that is not in v1 mode goes
// on as a tombstone, and a later join or device start takes that tombstone back.
extern int sysctl_mld_qrv;
extern int sysctl_mld_max_msf;
extern workqueue_struct* mld_wq;

namespace {

constexpr int RTM_NEWMULTICAST = 56, RTM_DELMULTICAST = 57;
constexpr int RTNLGRP_IPV6_MCADDR = 38;
constexpr unsigned MEMBERSHIP_SIZE = 40;  // charged to the socket's option memory

const in6_addr kAllNodes = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};

// Null when there is no IPv6 device, and also when its multicast state could not be allocated or
// is already destroyed, so callers test this single result.
mld_dev_state* st_of(const inet6_device* idev) { return idev ? idev->mld : nullptr; }

// Gives back the device reference that mld_dev_group_inc took for the group. That reference lasts
// until the grace period has ended, so a reader still holding the group can follow its idev.
void group_free_rcu(rcu_head* h) {
    ip6_dev_mc_group* g = container_of(h, ip6_dev_mc_group, rcu);
    inet6_dev_release(g->idev);
    kfree(g);
}

void sources_free(ip6_dev_mc_source* s) {
    while (s) {
        // The link is read before the entry is handed to RCU. Readers already on the entry can
        // still follow its next pointer until the grace period ends.
        ip6_dev_mc_source* n = s->next;
        kfree_rcu(s, rcu);
        s = n;
    }
}

// Takes no reference, so the result is good only as long as the caller holds the multicast mutex.
ip6_dev_mc_group* group_find(mld_dev_state* st, const in6_addr* addr) {
    for (ip6_dev_mc_group* g = st->groups; g; g = g->next)
        if (ipv6_addr_equal(&g->addr, addr)) return g;
    return nullptr;
}

bool device_live(const mld_dev_state* st) { return !st->dead && netif_running(st->idev->dev); }

// ---- source accounting (multicast mutex and group lock held) ----

bool source_included(const ip6_dev_mc_group* g, const ip6_dev_mc_source* s) {
    if (g->mode == MLD_MODE_EXCLUDE)
        return g->sfcount[MLD_MODE_EXCLUDE] == s->count[MLD_MODE_EXCLUDE] && !s->count[MLD_MODE_INCLUDE];
    return s->count[MLD_MODE_INCLUDE] != 0;
}

// Snapshot that inclusion_changes and source_drop_one compare against. It has to be taken before
// any count moves, or the change being made would be missed.
void mark_was_included(ip6_dev_mc_group* g) {
    for (ip6_dev_mc_source* s = g->sources; s; s = s->next) s->was_included = source_included(g, s);
}

// Sources whose inclusion changed: newly included ones leave the
// tombstones, excluded ones get one; each is reported QRV times.
int inclusion_changes(mld_dev_state* st, ip6_dev_mc_group* g) {
    int changes = 0;
    for (ip6_dev_mc_source* s = g->sources; s; s = s->next) {
        bool now = source_included(g, s);
        if (now == (bool)s->was_included) continue;
        changes++;
        if (now) {
            // A source that is back in must not also be reported as gone, so its pending tombstone
            // is removed before its own report count starts.
            for (ip6_dev_mc_source** link = &g->tomb; *link; link = &(*link)->next) {
                if (ipv6_addr_equal(&(*link)->addr, &s->addr)) {
                    ip6_dev_mc_source* dead = *link;
                    *link = dead->next;
                    kfree_rcu(dead, rcu);
                    break;
                }
            }
            s->crcount = st->qrv;
        } else {
            s->crcount = 0;
            // An existing tombstone for the address is reused with a fresh count, which keeps one
            // entry per address however often the source flips.
            ip6_dev_mc_source* t = g->tomb;
            while (t && !ipv6_addr_equal(&t->addr, &s->addr)) t = t->next;
            if (!t) {
                t = (ip6_dev_mc_source*)kmalloc(sizeof(*t), GFP_ATOMIC);
                if (!t) continue;  // the change goes unreported, the filter is right
                *t = *s;
                t->next = g->tomb;
                g->tomb = t;
            }
            t->crcount = st->qrv;
        }
    }
    return changes;
}

// The mode follows the filters: exclude while any exclude filter is left.
bool mode_follow(mld_dev_state* st, ip6_dev_mc_group* g) {
    unsigned want = g->sfcount[MLD_MODE_EXCLUDE] ? MLD_MODE_EXCLUDE
                    : g->sfcount[MLD_MODE_INCLUDE] ? MLD_MODE_INCLUDE
                                                   : g->mode;
    if (want == g->mode) return false;
    g->mode = want;
    g->crcount = st->qrv;
    st->ifc_count = st->qrv;
    // The mode change is reported for the group as a whole, so single source changes still waiting
    // for retransmission are cancelled.
    for (ip6_dev_mc_source* s = g->sources; s; s = s->next) s->crcount = 0;
    return true;
}

// One filter of the mode fewer for a source; true when the source went
// into the deleted list (a change to report).
bool source_drop_one(mld_dev_state* st, ip6_dev_mc_group* g, unsigned mode, const in6_addr* addr) {
    ip6_dev_mc_source** link = &g->sources;
    while (*link && !ipv6_addr_equal(&(*link)->addr, addr)) link = &(*link)->next;
    ip6_dev_mc_source* s = *link;
    if (!s || !s->count[mode]) return false;
    s->count[mode]--;
    if (s->count[MLD_MODE_EXCLUDE] || s->count[MLD_MODE_INCLUDE]) return false;
    rcu_assign_pointer(*link, s->next);
    // Nothing is owed to the link for a source that was not included before, for a group that is
    // never reported, or on a device in v1 mode, so those sources vanish without a tombstone.
    if (s->was_included && !(g->flags & MLD_GROUP_NEVER_REPORT) && !mld_device_in_v1(st->idev)) {
        ip6_dev_mc_source* t = (ip6_dev_mc_source*)kmalloc(sizeof(*t), GFP_ATOMIC);
        if (t) {
            *t = *s;
            t->crcount = st->qrv;
            t->next = g->tomb;
            g->tomb = t;
        }
        kfree_rcu(s, rcu);
        return t != nullptr;
    }
    kfree_rcu(s, rcu);
    return false;
}

}  // namespace

// Dropping the last reference only starts a grace period, since mld_dev_listens may be standing on
// the group without holding a reference.
extern "C" void mld_group_put(ip6_dev_mc_group* g) {
    if (refcount_dec_and_test(&g->refs)) call_rcu(&g->rcu, group_free_rcu);
}

// Called with the multicast mutex held. With delta false the call brings in a whole new filter and
// raises the group's filter count for the mode. With delta true it only extends a filter that is
// already counted. Either the sources are all counted or the call changes nothing and returns
// -ENOBUFS.
extern "C" int mld_group_add_sources(inet6_device* idev, const in6_addr* group, unsigned mode, unsigned count,
                                     const in6_addr* srcs, bool delta) {
    mld_dev_state* st = st_of(idev);
    if (!st) return -ENODEV;
    ip6_dev_mc_group* g = group_find(st, group);
    if (!g) return -ESRCH;
    spin_lock_bh(&g->lock);
    mark_was_included(g);
    if (!delta) g->sfcount[mode]++;
    unsigned i = 0;
    for (; i < count; i++) {
        ip6_dev_mc_source** link = &g->sources;
        while (*link && !ipv6_addr_equal(&(*link)->addr, &srcs[i])) link = &(*link)->next;
        if (!*link) {
            ip6_dev_mc_source* s = (ip6_dev_mc_source*)kzalloc(sizeof(*s), GFP_ATOMIC);
            // Leaves i at the failing source, which has not been counted yet, so the rollback
            // covers exactly the sources before it.
            if (!s) break;
            s->addr = srcs[i];
            rcu_assign_pointer(*link, s);
        }
        (*link)->count[mode]++;
    }
    if (i < count) {
        if (!delta) g->sfcount[mode]--;
        // The rollback creates no tombstones: a source that existed before keeps its earlier
        // count, and one added here has was_included still zero.
        for (unsigned j = 0; j < i; j++) source_drop_one(st, g, mode, &srcs[j]);
        spin_unlock_bh(&g->lock);
        return -ENOBUFS;
    }
    // A mode change is checked first and, when there is one, the sources are not compared at all,
    // since the new mode is what gets reported.
    bool event = mode_follow(st, g) || inclusion_changes(st, g);
    spin_unlock_bh(&g->lock);
    if (event) mld_schedule_change_report(st);
    return 0;
}

// Mirror of mld_group_add_sources: delta false takes a whole filter away together with its
// sources, delta true only removes sources from a filter that stays. Called with the multicast
// mutex held.
extern "C" int mld_group_del_sources(inet6_device* idev, const in6_addr* group, unsigned mode, unsigned count,
                                     const in6_addr* srcs, bool delta) {
    mld_dev_state* st = st_of(idev);
    if (!st) return -ENODEV;
    ip6_dev_mc_group* g = group_find(st, group);
    if (!g) return -ESRCH;
    spin_lock_bh(&g->lock);
    mark_was_included(g);
    if (!delta) {
        // Without a filter of this mode there is nothing to take back, and going on would wrap the
        // unsigned count below zero.
        if (!g->sfcount[mode]) {
            spin_unlock_bh(&g->lock);
            return 0;
        }
        g->sfcount[mode]--;
    }
    bool changed = false;
    // The |= keeps calling source_drop_one for the remaining sources after the first reported
    // change; a short-circuiting || would leave their counts too high.
    for (unsigned i = 0; i < count; i++) changed |= source_drop_one(st, g, mode, &srcs[i]);
    bool event;
    // The mode returns to include only when the last exclude filter is gone and an include filter
    // remains. Otherwise the sources are compared, and inclusion_changes stands first in the ||
    // because it must run even if a dropped source has already made a report necessary.
    if (g->mode == MLD_MODE_EXCLUDE && !g->sfcount[MLD_MODE_EXCLUDE] && g->sfcount[MLD_MODE_INCLUDE])
        event = mode_follow(st, g);
    else
        event = inclusion_changes(st, g) || changed;
    spin_unlock_bh(&g->lock);
    if (event) mld_schedule_change_report(st);
    return 0;
}

// ---- tombstones of deleted groups (multicast mutex held) ----

namespace {

// Keeps what is needed to report a group after it left the link. An exclude group needs only its
// address and mode. An include group hands over its source lists, which leaves the live group
// empty. If memory runs out the removal simply goes unreported.
void mld_add_tombstone(mld_dev_state* st, ip6_dev_mc_group* g) {
    ip6_dev_mc_group* t = (ip6_dev_mc_group*)kzalloc(sizeof(*t), GFP_KERNEL);
    if (!t) return;
    spin_lock_init(&t->lock);
    t->addr = g->addr;
    t->idev = g->idev;
    inet6_dev_hold(t->idev);
    t->mode = g->mode;
    t->crcount = st->qrv;
    if (t->mode == MLD_MODE_INCLUDE) {
        spin_lock_bh(&g->lock);
        t->sources = g->sources;
        t->tomb = g->tomb;
        rcu_assign_pointer(g->sources, nullptr);
        g->tomb = nullptr;
        // Each source is reported as gone the configured number of times, independently of the
        // group's own count.
        for (ip6_dev_mc_source* s = t->sources; s; s = s->next) s->crcount = st->qrv;
        spin_unlock_bh(&g->lock);
    }
    t->next = st->tombs;
    st->tombs = t;
}

// The source lists go through RCU because readers of the group they were taken from may still be
// walking them.
void tombstone_free(ip6_dev_mc_group* t) {
    sources_free(t->sources);
    sources_free(t->tomb);
    inet6_dev_release(t->idev);
    kfree(t);
}

// Run when a group is joined again or its device starts. Taking the tombstone off the list stops
// the report that the group is gone, and its content is either put back into the group or dropped.
void mld_restore_tombstone(mld_dev_state* st, ip6_dev_mc_group* g) {
    ip6_dev_mc_group* t = nullptr;
    for (ip6_dev_mc_group** link = &st->tombs; *link; link = &(*link)->next) {
        if (ipv6_addr_equal(&(*link)->addr, &g->addr)) {
            t = *link;
            *link = t->next;
            break;
        }
    }
    if (!t) return;
    spin_lock_bh(&g->lock);
    if (g->mode == MLD_MODE_INCLUDE) {
        // The lists are swapped rather than copied, so whatever the live group held ends up in the
        // tombstone and is freed with it. After a device restart this is how an include group gets
        // its sources and their counts back.
        ip6_dev_mc_source* a = g->tomb;
        g->tomb = t->tomb;
        t->tomb = a;
        a = g->sources;
        rcu_assign_pointer(g->sources, t->sources);
        t->sources = a;
        for (ip6_dev_mc_source* s = g->sources; s; s = s->next) s->crcount = st->qrv;
    } else {
        g->crcount = st->qrv;
    }
    spin_unlock_bh(&g->lock);
    tombstone_free(t);
}

}  // namespace

// Drops both kinds of pending removals, those of deleted groups and those of deleted sources in
// groups that still exist. Nothing about them is reported afterwards.
extern "C" void mld_clear_tombstones(mld_dev_state* st) {
    ip6_dev_mc_group* t = st->tombs;
    st->tombs = nullptr;
    while (t) {
        ip6_dev_mc_group* n = t->next;
        tombstone_free(t);
        t = n;
    }
    for (ip6_dev_mc_group* g = st->groups; g; g = g->next) {
        spin_lock_bh(&g->lock);
        sources_free(g->tomb);
        g->tomb = nullptr;
        spin_unlock_bh(&g->lock);
    }
}

// ---- announcing groups on their device ----

namespace {

// The flag makes this idempotent: a group joined and then announced again by mld_device_up adds
// its link address once, which matches the single removal in link_address_unload.
void link_address_load(ip6_dev_mc_group* g) {
    if (g->flags & MLD_GROUP_LOADED) return;
    net_device* dev = g->idev->dev;
    u8 ha[MAX_ADDR_LEN];
    if (!ndisc_mc_map(&g->addr, ha, dev, 0)) dev_mc_add(dev, ha);
    g->flags |= MLD_GROUP_LOADED;
}

void link_address_unload(ip6_dev_mc_group* g) {
    if (!(g->flags & MLD_GROUP_LOADED)) return;
    net_device* dev = g->idev->dev;
    u8 ha[MAX_ADDR_LEN];
    if (!ndisc_mc_map(&g->addr, ha, dev, 0)) dev_mc_del(dev, ha);
    g->flags &= ~MLD_GROUP_LOADED;
}

void mld_group_announce(mld_dev_state* st, ip6_dev_mc_group* g) {
    // A scope below 2 does not leave the host, so such a group needs neither a link address filter
    // nor a report.
    if (ipv6_mc_scope(&g->addr) < 2) return;
    link_address_load(g);
    if (!device_live(st) || (g->flags & MLD_GROUP_NEVER_REPORT)) return;
    if (mld_device_in_v1(st->idev)) {
        mld_v1_join(g);
        return;
    }
    // A group in include mode is not reported here: a new one has no sources yet, and its report
    // follows when mld_group_add_sources brings them in.
    if (g->mode == MLD_MODE_EXCLUDE) {
        g->crcount = st->qrv;
        mld_schedule_change_report(st);
    }
}

void group_work_cancel(ip6_dev_mc_group* g) {
    // Pending work owns a reference to the group. When the cancel succeeds the work will not run
    // to drop it, so it is dropped here.
    if (cancel_delayed_work(&g->work)) mld_group_put(g);
    g->flags &= ~MLD_GROUP_TIMER_RUNNING;
}

// Takes the group off the link but leaves it in the device's list, so it serves both the last
// leave and a device going down. The caller's own reference keeps the group alive through the
// cancel at the end.
void mld_group_withdraw(mld_dev_state* st, ip6_dev_mc_group* g) {
    if (ipv6_mc_scope(&g->addr) < 2) return;
    link_address_unload(g);
    if (!(g->flags & MLD_GROUP_NEVER_REPORT) && device_live(st)) {
        if (mld_device_in_v1(st->idev)) {
            // Under v1 only the member that reported last announces that it leaves.
            if (g->flags & MLD_GROUP_LAST_REPORTER) mld_v1_send(&g->addr, st->idev, 132);
        } else {
            mld_add_tombstone(st, g);
            mld_schedule_change_report(st);
        }
    }
    group_work_cancel(g);
}

void mld_group_notify(inet6_device* idev, const ip6_dev_mc_group* g, int event) {
    net* ns = dev_net(idev->dev);
    skbuff* skb = nlmsg_new(64, GFP_KERNEL);
    int err = -ENOBUFS;
    if (skb) {
        err = inet6_mcaddr_fill(skb, idev->dev, &g->addr, g->cstamp, g->tstamp, 0, 0, event, 0);
        if (err >= 0) {
            rtnl_send_notification(skb, ns, 0, RTNLGRP_IPV6_MCADDR, nullptr, GFP_KERNEL);
            return;
        }
        kfree_skb(skb);
    }
    // Listeners learn through the error on their sockets that a notification was lost and that
    // their view may be stale.
    rtnl_mark_group_error(ns, RTNLGRP_IPV6_MCADDR, err);
}

// Adds one user and one filter without sources. The users count decides how long the group lives
// and sfcount decides its mode, so each join raises both, and a leave has to lower both through
// mld_group_del_sources and mld_dev_group_dec.
int mld_dev_group_inc(inet6_device* idev, const in6_addr* addr, unsigned mode) {
    mld_dev_state* st = st_of(idev);
    if (!idev || !st) return -EINVAL;
    if (idev->dying || st->dead) return -ENODEV;
    mutex_lock(&st->mtx);
    ip6_dev_mc_group* g = group_find(st, addr);
    if (g) {
        g->users++;
        mld_group_add_sources(idev, addr, mode, 0, nullptr, false);
        mutex_unlock(&st->mtx);
        return 0;
    }
    g = (ip6_dev_mc_group*)kzalloc(sizeof(*g), GFP_KERNEL);
    if (!g) {
        mutex_unlock(&st->mtx);
        return -ENOMEM;
    }
    spin_lock_init(&g->lock);
    mld_group_work_init(g);
    g->addr = *addr;
    g->idev = idev;
    inet6_dev_hold(idev);
    g->users = 1;
    // This first reference belongs to the device's group list and is dropped in group_unlinked or
    // when the device is destroyed.
    refcount_set(&g->refs, 1);
    g->cstamp = g->tstamp = jiffies;
    g->mode = mode;
    g->sfcount[mode] = 1;
    // Set before the group is announced, since mld_group_announce reads the flag to decide whether
    // to report.
    if (ipv6_addr_equal(addr, &kAllNodes) || ipv6_mc_scope(addr) <= 1) g->flags |= MLD_GROUP_NEVER_REPORT;
    g->next = st->groups;
    // Published only after the fields are filled in, because mld_dev_listens can find the group
    // from here on without taking the mutex.
    rcu_assign_pointer(st->groups, g);
    mld_restore_tombstone(st, g);
    mld_group_announce(st, g);
    mld_group_notify(idev, g, RTM_NEWMULTICAST);
    mutex_unlock(&st->mtx);
    return 0;
}

// For a group already taken off the list. The withdrawal comes first because it may move the
// sources of an include group into a tombstone; only what remains is freed.
void group_unlinked(mld_dev_state* st, ip6_dev_mc_group* g) {
    mld_group_withdraw(st, g);
    mld_group_notify(st->idev, g, RTM_DELMULTICAST);
    spin_lock_bh(&g->lock);
    sources_free(g->sources);
    sources_free(g->tomb);
    rcu_assign_pointer(g->sources, nullptr);
    g->tomb = nullptr;
    spin_unlock_bh(&g->lock);
    mld_group_put(g);
}

// Lowers only the user count. Callers remove the leaving user's filter beforehand, so that the
// last withdrawal sees up to date source lists.
int mld_dev_group_dec(inet6_device* idev, const in6_addr* addr) {
    mld_dev_state* st = st_of(idev);
    if (!st) return -ENOENT;
    mutex_lock(&st->mtx);
    for (ip6_dev_mc_group** link = &st->groups; *link; link = &(*link)->next) {
        ip6_dev_mc_group* g = *link;
        if (!ipv6_addr_equal(&g->addr, addr)) continue;
        if (--g->users == 0) {
            rcu_assign_pointer(*link, g->next);
            group_unlinked(st, g);
        }
        mutex_unlock(&st->mtx);
        return 0;
    }
    mutex_unlock(&st->mtx);
    return -ENOENT;
}

}  // namespace

// A join without a socket counts as an exclude filter with no sources, which accepts packets from
// any source.
extern "C" int mld_dev_join(net_device* dev, const in6_addr* group) {
    return mld_dev_group_inc(inet6_dev_peek(dev), group, MLD_MODE_EXCLUDE);
}

extern "C" void mld_dev_leave(net_device* dev, const in6_addr* group) {
    inet6_device* idev = dev ? inet6_dev_peek(dev) : nullptr;
    mld_dev_state* st = st_of(idev);
    if (!st) return;
    mutex_lock(&st->mtx);
    mld_group_del_sources(idev, group, MLD_MODE_EXCLUDE, 0, nullptr, false);
    mutex_unlock(&st->mtx);
    mld_dev_group_dec(idev, group);
}

// Without a source address it is enough that the group exists. Otherwise a listed source passes if
// an include filter names it or at least one exclude filter does not: with three exclude filters,
// two of them listing it, 2 != 3 lets it in. An unlisted source passes if there is any exclude
// filter.
extern "C" bool mld_dev_listens(net_device* dev, const in6_addr* group, const in6_addr* src) {
    rcu_read_lock();
    inet6_device* idev = dev ? inet6_dev_peek(dev) : nullptr;
    mld_dev_state* st = st_of(idev);
    bool listens = false;
    for (ip6_dev_mc_group* g = st ? rcu_dereference(st->groups) : nullptr; g; g = rcu_dereference(g->next)) {
        if (!ipv6_addr_equal(&g->addr, group)) continue;
        if (!src || ipv6_addr_any(src)) {
            listens = true;
            break;
        }
        spin_lock_bh(&g->lock);
        ip6_dev_mc_source* s = g->sources;
        while (s && !ipv6_addr_equal(&s->addr, src)) s = s->next;
        listens = s ? (s->count[MLD_MODE_INCLUDE] || s->count[MLD_MODE_EXCLUDE] != g->sfcount[MLD_MODE_EXCLUDE])
                    : g->sfcount[MLD_MODE_EXCLUDE] != 0;
        spin_unlock_bh(&g->lock);
        break;
    }
    rcu_read_unlock();
    return listens;
}

// ---- device life cycle ----

namespace {

// Runs at creation and at each start of the device, so values changed while it was up do not
// survive a restart.
void mld_reset_device(mld_dev_state* st) {
    st->qrv = (u8)sysctl_mld_qrv;
    st->query_interval = 125000;
    st->query_response_interval = 10000;
    st->v1_deadline = 0;
    st->max_delay = mld_unsolicited_interval(st->idev);
}

}  // namespace

extern "C" void mld_init_device(inet6_device* idev) {
    mld_dev_state* st = (mld_dev_state*)kzalloc(sizeof(*st), GFP_KERNEL);
    // On failure the device runs without multicast state; the entry points here find none and
    // return an error or do nothing.
    if (!st) return;
    st->idev = idev;
    mutex_init(&st->mtx);
    mld_engine_init(st);
    idev->mld = st;
    mld_reset_device(st);
}

extern "C" void mld_device_up(inet6_device* idev) {
    mld_dev_state* st = st_of(idev);
    if (!st) return;
    mutex_lock(&st->mtx);
    mld_reset_device(st);
    for (ip6_dev_mc_group* g = st->groups; g; g = g->next) {
        // The tombstone is taken back before announcing, so that a group that is present again is
        // not reported as deleted.
        mld_restore_tombstone(st, g);
        mld_group_announce(st, g);
    }
    mutex_unlock(&st->mtx);
}

namespace {

void stop_device_work(mld_dev_state* st) {
    mld_cancel_dev_work(st, &st->query_work);
    mld_cancel_dev_work(st, &st->report_work);
    mld_cancel_dev_work(st, &st->ifc_work);
    st->ifc_count = 0;
    mld_cancel_dev_work(st, &st->gq_work);
    st->gq_pending = 0;
    mld_cancel_dev_work(st, &st->dad_work);
    st->dad_count = 0;
}

// Every group leaves the link, as when its last user left, but stays.
void groups_drop(mld_dev_state* st) {
    for (ip6_dev_mc_group* g = st->groups; g; g = g->next) mld_group_withdraw(st, g);
}

}  // namespace

extern "C" void mld_device_down(inet6_device* idev) {
    mld_dev_state* st = st_of(idev);
    if (!st) return;
    mutex_lock(&st->mtx);
    // Groups go first because withdrawing them can schedule a change report, which
    // stop_device_work then cancels.
    groups_drop(st);
    stop_device_work(st);
    mutex_unlock(&st->mtx);
}

extern "C" void mld_device_unmap(inet6_device* idev) {
    mld_dev_state* st = st_of(idev);
    if (!st) return;
    mutex_lock(&st->mtx);
    groups_drop(st);
    mutex_unlock(&st->mtx);
}

extern "C" void mld_device_remap(inet6_device* idev) { mld_device_up(idev); }

// The order matters: stop the work and leave the built-in groups, mark the state dead so that new
// joins are refused, cancel what is pending, and detach the remaining groups. The state is freed
// only after running work and RCU readers are done with it.
extern "C" void mld_destroy_device(inet6_device* idev) {
    mld_dev_state* st = st_of(idev);
    if (!st) return;
    mld_device_down(idev);
    mld_dev_leave(idev->dev, &kAllNodes);
    if (idev->conf.forwarding) {
        static const in6_addr all_routers = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}};
        mld_dev_leave(idev->dev, &all_routers);
    }
    mutex_lock(&st->mtx);
    st->dead = true;
    mld_clear_tombstones(st);
    mutex_unlock(&st->mtx);
    delayed_work_item* works[] = {&st->query_work, &st->report_work, &st->ifc_work, &st->gq_work, &st->dad_work};
    // A pending work item holds a device reference, which passes to whoever cancels it. The mutex
    // is not held here, since the sync variant waits for a running handler.
    for (delayed_work_item* w : works)
        if (cancel_delayed_work_sync(w)) inet6_dev_release(idev);
    spin_lock_bh(&st->queue_lock);
    skbuff_queue* queues[] = {&st->query_queue, &st->report_queue};
    for (skbuff_queue* q : queues) {
        // Each queued packet also holds a device reference, which is given back with it.
        while (skbuff* skb = __skb_dequeue(q)) {
            inet6_dev_release(idev);
            kfree_skb_reason(skb, SKB_DROP_REASON_QUEUE_PURGE);
        }
    }
    spin_unlock_bh(&st->queue_lock);
    mutex_lock(&st->mtx);
    ip6_dev_mc_group* gone = st->groups;
    rcu_assign_pointer(st->groups, nullptr);
    mutex_unlock(&st->mtx);
    while (ip6_dev_mc_group* g = gone) {
        gone = g->next;
        // Up to two references go per group: that of a pending report, if the cancel caught one,
        // and that of the list.
        if (cancel_delayed_work_sync(&g->work)) mld_group_put(g);
        spin_lock_bh(&g->lock);
        sources_free(g->sources);
        sources_free(g->tomb);
        g->sources = g->tomb = nullptr;
        spin_unlock_bh(&g->lock);
        mld_group_put(g);
    }
    idev->mld = nullptr;
    __flush_workqueue(mld_wq);  // a group's report work that raced its unlinking
    // A reader may have fetched the state pointer just before it was cleared, so the memory must
    // outlast the readers now running.
    synchronize_rcu();
    kfree(st);
}

// ---- sockets ----

namespace {

bool omem_charge(struct sock* sk, unsigned size) {
    int limit = READ_ONCE(sock_net(sk)->core.sysctl_optmem_max);
    // Reaching the limit exactly is allowed. With a limit of 100 and 80 in use, a charge of 20
    // passes and one of 40 fails.
    if ((int)size > limit || atomic_read(&sk->sk_omem_alloc) + (int)size > limit) return false;
    atomic_fetch_add((int)size, &sk->sk_omem_alloc);
    return true;
}
void omem_uncharge(struct sock* sk, unsigned size) { atomic_fetch_sub((int)size, &sk->sk_omem_alloc); }

// Sixteen bytes per address and sixteen for the header, so room for 10 sources costs 176. Charge
// and release both use the capacity, not the number of sources filled in, so the two balance.
unsigned sources_size(unsigned capacity) { return 16 * capacity + 16; }

ip6_sock_mc_sources* sources_alloc(struct sock* sk, unsigned capacity) {
    if (!omem_charge(sk, sources_size(capacity))) return nullptr;
    ip6_sock_mc_sources* l =
        (ip6_sock_mc_sources*)kzalloc(sizeof(ip6_sock_mc_sources) + 16 * capacity, GFP_KERNEL);
    if (!l) {
        omem_uncharge(sk, sources_size(capacity));
        return nullptr;
    }
    l->capacity = capacity;
    return l;
}

void sources_release(struct sock* sk, ip6_sock_mc_sources* l) {
    if (!l) return;
    omem_uncharge(sk, sources_size(l->capacity));
    kfree_rcu(l, rcu);
}

ip6_sock_mc_entry*& list_of(struct sock* sk) { return *(ip6_sock_mc_entry**)&inet6_sock_info_of(sk)->ipv6_mc_list; }

// Without an index the device is the one a route to the group would use, or none if there is no
// usable route. The result carries no reference of its own, so callers rely on RTNL to keep it.
net_device* mld_sock_find_dev(net* ns, int ifindex, const in6_addr* group) {
    if (ifindex) return __dev_get_by_index(ns, ifindex);
    ipv6_flow_key fl6{};
    fl6.daddr = *group;
    dst_record* dst = ip6_route_output_flags(ns, nullptr, &fl6, 0);
    net_device* dev = nullptr;
    if (!IS_ERR_OR_NULL(dst)) {
        if (!dst->error) dev = dst->dev;
        dst_release(dst);
    }
    return dev;
}

inet6_device* mc_device(net* ns, int ifindex, const in6_addr* group, net_device** devp) {
    net_device* dev = mld_sock_find_dev(ns, ifindex, group);
    if (devp) *devp = dev;
    return dev ? inet6_dev_peek(dev) : nullptr;
}

// Sources of a membership leave the device filter; the device group
// loses a user; the membership goes back to option memory.
void membership_drop(struct sock* sk, ip6_sock_mc_entry* e) {
    net_device* dev = __dev_get_by_index(sock_net(sk), e->ifindex);
    inet6_device* idev = dev ? inet6_dev_peek(dev) : nullptr;
    mld_dev_state* st = st_of(idev);
    ip6_sock_mc_sources* l = e->sources;
    if (st) {
        mutex_lock(&st->mtx);
        mld_group_del_sources(idev, &e->addr, e->mode, l ? l->count : 0, l ? l->addr : nullptr, false);
        mutex_unlock(&st->mtx);
        mld_dev_group_dec(idev, &e->addr);
    }
    e->sources = nullptr;
    sources_release(sk, l);
    omem_uncharge(sk, MEMBERSHIP_SIZE);
    kfree_rcu(e, rcu);
}

// An index of 0 matches the first membership of the group on any device.
ip6_sock_mc_entry* membership_find(struct sock* sk, const in6_addr* group, int ifindex) {
    for (ip6_sock_mc_entry* e = list_of(sk); e; e = e->next)
        if (ipv6_addr_equal(&e->addr, group) && (!ifindex || e->ifindex == ifindex)) return e;
    return nullptr;
}

int add_locked(inet6_device* idev, const in6_addr* group, unsigned mode, unsigned n, const in6_addr* s, bool delta) {
    mld_dev_state* st = st_of(idev);
    if (!st) return -ENODEV;
    mutex_lock(&st->mtx);
    int err = mld_group_add_sources(idev, group, mode, n, s, delta);
    mutex_unlock(&st->mtx);
    return err;
}
int del_locked(inet6_device* idev, const in6_addr* group, unsigned mode, unsigned n, const in6_addr* s, bool delta) {
    mld_dev_state* st = st_of(idev);
    if (!st) return -ENODEV;
    mutex_lock(&st->mtx);
    int err = mld_group_del_sources(idev, group, mode, n, s, delta);
    mutex_unlock(&st->mtx);
    return err;
}

}  // namespace

// Memory is charged and allocated before the device group is touched, so each failure only has to
// undo the socket's side. The entry is linked last, when it is complete and the device has
// accepted the group.
extern "C" int mld_sock_join_mode(struct sock* sk, int ifindex, const in6_addr* group, unsigned mode) {
    ASSERT_RTNL();
    net* ns = sock_net(sk);
    if (!ipv6_addr_is_multicast(group)) return -EINVAL;
    for (ip6_sock_mc_entry* e = list_of(sk); e; e = e->next)
        if (ipv6_addr_equal(&e->addr, group) && (!ifindex || e->ifindex == ifindex)) return -EADDRINUSE;
    if (!omem_charge(sk, MEMBERSHIP_SIZE)) return -ENOMEM;
    ip6_sock_mc_entry* e = (ip6_sock_mc_entry*)kzalloc(sizeof(*e), GFP_KERNEL);
    if (!e) {
        omem_uncharge(sk, MEMBERSHIP_SIZE);
        return -ENOMEM;
    }
    net_device* dev;
    inet6_device* idev = mc_device(ns, ifindex, group, &dev);
    if (!dev) {
        kfree(e);
        omem_uncharge(sk, MEMBERSHIP_SIZE);
        return -ENODEV;
    }
    e->addr = *group;
    // The resolved index is stored even if the caller passed 0, so a later leave reaches the same
    // device whatever the routes say by then.
    e->ifindex = dev->ifindex;
    e->mode = mode;
    int err = mld_dev_group_inc(idev, group, mode);
    if (err) {
        kfree(e);
        omem_uncharge(sk, MEMBERSHIP_SIZE);
        return err;
    }
    e->next = list_of(sk);
    rcu_assign_pointer(list_of(sk), e);
    return 0;
}

extern "C" int mld_sock_join(struct sock* sk, int ifindex, const in6_addr* group) {
    return mld_sock_join_mode(sk, ifindex, group, MLD_MODE_EXCLUDE);
}

extern "C" int mld_sock_leave(struct sock* sk, int ifindex, const in6_addr* group) {
    ASSERT_RTNL();
    if (!ipv6_addr_is_multicast(group)) return -EINVAL;
    for (ip6_sock_mc_entry** link = &list_of(sk); *link; link = &(*link)->next) {
        ip6_sock_mc_entry* e = *link;
        if (!ipv6_addr_equal(&e->addr, group) || (ifindex && e->ifindex != ifindex)) continue;
        // Unlinked before it is dropped, so new readers no longer find it. Its own next pointer
        // stays intact for readers already on it.
        rcu_assign_pointer(*link, e->next);
        membership_drop(sk, e);
        return 0;
    }
    return -EADDRNOTAVAIL;
}

extern "C" void __mld_sock_leave_all(struct sock* sk) {
    ASSERT_RTNL();
    while (ip6_sock_mc_entry* e = list_of(sk)) {
        rcu_assign_pointer(list_of(sk), e->next);
        membership_drop(sk, e);
    }
}

extern "C" void mld_sock_leave_all(struct sock* sk) {
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    // Sockets that never joined a group are spared taking RTNL when they close.
    if (!np || !np->ipv6_mc_list) return;
    rtnl_lock();
    __mld_sock_leave_all(sk);
    rtnl_unlock();
}

// Changes one source of an existing membership. A socket filter has a single mode, so a request of
// the other mode is refused once a source list exists.
extern "C" int mld_sock_source_change(bool add, unsigned mode, struct sock* sk, const mld_group_source_req* req) {
    ASSERT_RTNL();
    net* ns = sock_net(sk);
    in6_addr group, source;
    memcpy(&group, req->group + 8, 16);
    memcpy(&source, req->source + 8, 16);
    if (!ipv6_addr_is_multicast(&group)) return -EINVAL;
    net_device* dev;
    inet6_device* idev = mc_device(ns, (int)req->ifindex, &group, &dev);
    if (!idev) return -ENODEV;
    if (idev->dying || !idev->mld || idev->mld->dead) return -ENODEV;
    ip6_sock_mc_entry* e = membership_find(sk, &group, (int)req->ifindex);
    if (!e) return -EINVAL;
    ip6_sock_mc_sources* l = e->sources;
    if (l) {
        if (e->mode != mode) return -EINVAL;
    } else if (e->mode != mode) {
        // An empty filter switches its mode.
        add_locked(idev, &group, mode, 0, nullptr, false);
        del_locked(idev, &group, e->mode, 0, nullptr, false);
        e->mode = mode;
    }
    if (!add) {
        if (!l) return -EADDRNOTAVAIL;
        unsigned i = 0;
        while (i < l->count && !ipv6_addr_equal(&l->addr[i], &source)) i++;
        if (i == l->count) return -EADDRNOTAVAIL;
        // An include filter without sources would accept nothing, so removing the last source ends
        // the membership itself.
        if (l->count == 1 && mode == MLD_MODE_INCLUDE) return mld_sock_leave(sk, e->ifindex, &group);
        // Delta is true because the socket's filter stays counted on the device and only loses one
        // source.
        del_locked(idev, &group, mode, 1, &source, true);
        memmove(&l->addr[i], &l->addr[i + 1], sizeof(in6_addr) * (l->count - i - 1));
        l->count--;
        return 0;
    }
    if (l && l->count >= (unsigned)sysctl_mld_max_msf) return -ENOBUFS;
    if (!l || l->count == l->capacity) {
        // Lists grow by ten: 10, 20, 30. The new list is charged while the old one still is, so
        // going from 10 to 20 briefly needs 336 bytes on top of 176.
        unsigned cap = l ? l->capacity + 10 : 10;
        ip6_sock_mc_sources* fresh = sources_alloc(sk, cap);
        if (!fresh) return -ENOBUFS;
        if (l) {
            fresh->count = l->count;
            memcpy(fresh->addr, l->addr, sizeof(in6_addr) * l->count);
        }
        rcu_assign_pointer(e->sources, fresh);
        sources_release(sk, l);
        l = fresh;
    }
    for (unsigned i = 0; i < l->count; i++)
        if (ipv6_addr_equal(&l->addr[i], &source)) return -EADDRNOTAVAIL;
    l->addr[l->count] = source;
    WRITE_ONCE(l->count, l->count + 1);
    add_locked(idev, &group, mode, 1, &source, true);
    return 0;
}

// Replaces the whole filter. An include filter without sources means leaving the group.
extern "C" int mld_sock_set_filter(struct sock* sk, const mld_group_filter* f, const in6_addr* srcs) {
    ASSERT_RTNL();
    net* ns = sock_net(sk);
    in6_addr group;
    memcpy(&group, f->group + 8, 16);
    if (!ipv6_addr_is_multicast(&group) || f->mode > 1) return -EINVAL;
    inet6_device* idev = mc_device(ns, (int)f->ifindex, &group, nullptr);
    if (!idev) return -ENODEV;
    if (idev->dying || !idev->mld || idev->mld->dead) return -ENODEV;
    if (f->mode == MLD_MODE_INCLUDE && !f->count) return mld_sock_leave(sk, (int)f->ifindex, &group);
    ip6_sock_mc_entry* e = nullptr;
    for (ip6_sock_mc_entry* i = list_of(sk); i; i = i->next)
        if (ipv6_addr_equal(&i->addr, &group) && i->ifindex == (int)f->ifindex) e = i;
    if (!e) return -EINVAL;
    ip6_sock_mc_sources* fresh = nullptr;
    int err;
    if (f->count) {
        fresh = sources_alloc(sk, f->count);
        if (!fresh) return -ENOBUFS;
        memcpy(fresh->addr, srcs, sizeof(in6_addr) * f->count);
        fresh->count = f->count;
        // Adding the new list before removing the old one keeps shared sources counted. Going from
        // A, B to B, C, the count of B runs 1, 2, 1 and B causes no report, while A is dropped and
        // C is added. If adding fails, the old filter is still fully in place.
        err = add_locked(idev, &group, f->mode, fresh->count, fresh->addr, false);
        if (err) {
            sources_release(sk, fresh);
            return err;
        }
    } else {
        add_locked(idev, &group, f->mode, 0, nullptr, false);
    }
    ip6_sock_mc_sources* old = e->sources;
    del_locked(idev, &group, e->mode, old ? old->count : 0, old ? old->addr : nullptr, false);
    rcu_assign_pointer(e->sources, fresh);
    sources_release(sk, old);
    e->mode = f->mode;
    return 0;
}

// Copies as many sources as the caller has room for but returns the full number, so the caller can
// tell that its buffer was too small: with room for 2 of 5, two are copied and count comes back as
// 5.
extern "C" int mld_sock_get_filter(struct sock* sk, mld_group_filter* f, user_ptr<u8[128]> dest) {
    in6_addr group;
    memcpy(&group, f->group + 8, 16);
    if (!ipv6_addr_is_multicast(&group)) return -EINVAL;
    ip6_sock_mc_entry* e = nullptr;
    for (ip6_sock_mc_entry* i = list_of(sk); i; i = i->next)
        if (ipv6_addr_equal(&i->addr, &group) && i->ifindex == (int)f->ifindex) e = i;
    if (!e) return -EADDRNOTAVAIL;
    ip6_sock_mc_sources* l = e->sources;
    unsigned have = l ? l->count : 0;
    unsigned n = f->count < have ? f->count : have;
    f->mode = e->mode;
    f->count = have;
    for (unsigned i = 0; i < n; i++) {
        // Zeroed for each entry, so the bytes around the address reach user space as zeros and not
        // as old stack content.
        u8 slot[128] = {};
        u16 fam = 10;
        memcpy(slot, &fam, 2);
        memcpy(slot + 8, &l->addr[i], 16);
        if (copy_to_user(dest + i, slot, sizeof(slot))) return -EFAULT;
    }
    return 0;
}

// The first membership of the group decides, whichever device it is on. If there is none, the
// socket's mc_all setting decides.
extern "C" bool mld_sock_filter_admits(struct sock* sk, const in6_addr* group, const in6_addr* source) {
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    if (!np) return true;
    bool admit = np->mc_all;
    rcu_read_lock();
    for (ip6_sock_mc_entry* e = rcu_dereference(*(ip6_sock_mc_entry**)&np->ipv6_mc_list); e;
         e = rcu_dereference(e->next)) {
        if (!ipv6_addr_equal(&e->addr, group)) continue;
        ip6_sock_mc_sources* l = rcu_dereference(e->sources);
        // A membership without a list accepts each source in exclude mode and none in include
        // mode.
        if (!l) {
            admit = e->mode == MLD_MODE_EXCLUDE;
        } else {
            bool listed = false;
            for (unsigned i = 0; i < READ_ONCE(l->count) && !listed; i++) listed = ipv6_addr_equal(&l->addr[i], source);
            admit = e->mode == MLD_MODE_INCLUDE ? listed : !listed;
        }
        break;
    }
    rcu_read_unlock();
    return admit;
}

// ---- /proc/net/igmp6 and /proc/net/mcfilter6 ----

namespace {

int igmp6_show(seq_file* m, void*) {
    net* ns = *(net**)m->sf_private;
    rtnl_lock();
    net_device* dev;
    for_each_netdev(ns, dev) {
        mld_dev_state* st = st_of(inet6_dev_peek(dev));
        if (!st) continue;
        mutex_lock(&st->mtx);
        for (ip6_dev_mc_group* g = st->groups; g; g = g->next) {
            // The signed difference survives a wrap of jiffies. A timer already past its expiry
            // gives a negative value, which is shown as 0.
            long left = work_pending(&g->work.work) ? (long)(g->work.timer.expires - jiffies) : 0;
            if (left < 0) left = 0;
            seq_printf(m, "%-4d %-15s %pi6 %5d %08X %ld\n", dev->ifindex, dev->name, &g->addr, g->users, g->flags,
                       left);
        }
        mutex_unlock(&st->mtx);
    }
    rtnl_unlock();
    return 0;
}

int mcfilter6_show(seq_file* m, void*) {
    net* ns = *(net**)m->sf_private;
    seq_printf(m, "Idx Device                Multicast Address                   Source Address    INC    EXC\n");
    rtnl_lock();
    net_device* dev;
    for_each_netdev(ns, dev) {
        mld_dev_state* st = st_of(inet6_dev_peek(dev));
        if (!st) continue;
        mutex_lock(&st->mtx);
        for (ip6_dev_mc_group* g = st->groups; g; g = g->next) {
            spin_lock_bh(&g->lock);
            // One line per source, so a group joined without any source filter does not appear
            // here.
            for (ip6_dev_mc_source* s = g->sources; s; s = s->next)
                seq_printf(m, "%3d %6.6s %pi6 %pi6 %6lu %6lu\n", dev->ifindex, dev->name, &g->addr, &s->addr,
                           s->count[MLD_MODE_INCLUDE], s->count[MLD_MODE_EXCLUDE]);
            spin_unlock_bh(&g->lock);
        }
        mutex_unlock(&st->mtx);
    }
    rtnl_unlock();
    return 0;
}

// The whole file is a single record: position 0 yields a non-null token, one show call prints
// everything, and the next position ends the sequence.
void* one_start(seq_file* m, s64* pos) { return *pos ? nullptr : m->sf_private; }
void* one_next(seq_file*, void*, s64* pos) {
    ++*pos;
    return nullptr;
}
void one_stop(seq_file*, void*) {}
const seq_ops igmp6_seq_ops = {one_start, one_stop, one_next, igmp6_show};
const seq_ops mcfilter6_seq_ops = {one_start, one_stop, one_next, mcfilter6_show};

}  // namespace

extern "C" int mld_proc_init(net* ns) {
    if (!proc_create_net_data("igmp6", 0444, ns->proc_net, &igmp6_seq_ops, sizeof(net*), nullptr)) return -ENOMEM;
    if (!proc_create_net_data("mcfilter6", 0444, ns->proc_net, &mcfilter6_seq_ops, sizeof(net*), nullptr)) {
        // Removes the first file again, so a namespace gets both files or neither.
        remove_proc_entry("igmp6", ns->proc_net);
        return -ENOMEM;
    }
    return 0;
}

extern "C" void mld_proc_exit(net* ns) {
    remove_proc_entry("mcfilter6", ns->proc_net);
    remove_proc_entry("igmp6", ns->proc_net);
}
