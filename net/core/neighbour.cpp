// Neighbour tables: entry lookup and creation with garbage collection and
// hash growth, the state machine with its timers and probes, the pending
// queue, the output functions and the flushing of a device's entries.
#include <orvex/dst.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/jhash.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/neighbour.h>
#include <orvex/netlink.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/bug.h>
#include <orvex/random.h>
#include <orvex/slab.h>
#include <orvex/socket.h>
#include <orvex/string.h>
#include <orvex/timekeeping.h>

#include "dev_internal.h"

namespace {

// Keeps tables that map a protocol address on a device to a link-layer address. A packet enters
// through its entry's output function: an unresolved entry queues it and starts probing, the timer
// drives retries and ageing, and neigh_update_entry stores an answer and sends the queue. The
// table lock guards membership, hash and lists, the entry lock guards state and queue, and where
// both are held the table lock is taken first; lookups run under RCU. The table, an armed timer
// and the users hold references, and an entry must be unlinked and marked dead before
// neigh_destroy may free it.
neighbour_table* neigh_tables[NEIGH_NR_TABLES];

// Random words of a hash: bit 0 always set.
void neigh_hash_rnd(u32* rnd) {
    for (int i = 0; i < 4; i++) rnd[i] = get_random_u32() | 1;
}

// Allocates 1 << shift empty buckets, or returns null with nothing left behind. GFP_ATOMIC is
// needed because neigh_grow_hash calls this with the table lock held.
neigh_hash_table* neigh_hash_alloc(unsigned int shift) {
    auto* ret = (neigh_hash_table*)kzalloc(sizeof(neigh_hash_table), GFP_ATOMIC);
    if (!ret) return nullptr;
    ret->hash_heads = (hlist_head*)kzalloc(sizeof(hlist_head) << shift, GFP_ATOMIC);
    if (!ret->hash_heads) {
        kfree(ret);
        return nullptr;
    }
    ret->hash_shift = shift;
    neigh_hash_rnd(ret->hash_rnd);
    return ret;
}

void neigh_hash_free_rcu(rcu_head* head) {
    neigh_hash_table* nht = container_of(head, neigh_hash_table, rcu);
    kfree(nht->hash_heads);
    kfree(nht);
}

u32 neigh_bucket(const neighbour_table* tbl, const neigh_hash_table* nht, const void* pkey, const net_device* dev) {
    u32 h = tbl->hash(pkey, dev, (u32*)nht->hash_rnd);
    // The top bits of the hash select the bucket: with hash_shift 3, h >> 29 gives 0 to 7. Shift 0
    // is treated apart because shifting a 32-bit value by 32 is undefined.
    return nht->hash_shift ? h >> (32 - nht->hash_shift) : 0;
}

int neigh_table_index(const neighbour_table* tbl) { return tbl->family == 10 ? NEIGH_ND_TABLE : NEIGH_ARP_TABLE; }

hlist_head* neigh_dev_head(const neighbour* n) { return neigh_dev_list(n->dev, neigh_table_index(n->tbl)); }

void neigh_unlink(neighbour* n) {
    hlist_del_init(&n->hash_link);
    hlist_del_init(&n->dev_link);
}

// Leaves the gc and managed lists (table lock held).
void neigh_set_dead(neighbour* n) {
    n->dead = 1;
    // An entry that is exempt from collection is on no gc list and must not lower gc_entries.
    if (!list_empty(&n->gc_list)) {
        list_del_init(&n->gc_list);
        atomic_dec(&n->tbl->gc_entries);
    }
    if (!list_empty(&n->managed_list)) list_del_init(&n->managed_list);
}

// Gives up the table's reference, which may be the last one, so the caller must not touch the
// entry afterwards. Call it after the entry has been unlinked and its lock released.
void neigh_drop_notify(neighbour* n) {
    neigh_send_notify(n, RTM_DELNEIGH, 0, 0);
    netevent_notify(NETEVENT_NEIGH_UPDATE, n);
    neigh_release_ref(n);
}

bool neigh_timer_state(u8 state) { return state & NUD_IN_TIMER; }

// Takes a reference for the timer and arms it.
void neigh_arm_timer(neighbour* n, unsigned long when) {
    unsigned long now = jiffies;
    // Jiffies comparisons work on a signed difference, so a time stamp too far in the past would
    // look like the future. Pulling `confirmed` up to this limit, and `used` up to `confirmed`,
    // keeps later comparisons in range.
    unsigned long low = now - (2147483647ul - 86400000ul);
    if (time_after(n->confirmed, now) || time_before(n->confirmed, low)) n->confirmed = low;
    if (time_before(n->used, n->confirmed)) n->used = n->confirmed;
    neigh_hold(n);
    // A nonzero result means the timer was already pending, so the reference just taken is one too
    // many. Callers cancel the timer first.
    if (mod_timer(&n->timer, when)) {
        printk(KERN_WARNING "NEIGH: BUG, double timer add, state is %x\n", n->nud_state);
        dump_stack();
    }
}

// Must run before nud_state is changed, because the old state tells whether a timer can be armed.
// The timer's reference is dropped here if the timer was still pending; a handler that has already
// started drops it itself.
bool neigh_cancel_timer(neighbour* n) {
    if (neigh_timer_state(n->nud_state) && timer_delete(&n->timer)) {
        neigh_release_ref(n);
        return true;
    }
    return false;
}

// Sends one probe; releases the entry lock.
void neigh_send_probe(neighbour* n) {
    skbuff* skb = skb_peek_tail(&n->arp_queue);
    // The probe works on a clone, since the queued packet may be sent or freed by others once the
    // lock is released.
    if (skb) skb = skb_clone(skb, GFP_ATOMIC);
    spin_unlock_bh(&n->lock);
    if (n->ops->solicit) n->ops->solicit(n, skb);
    atomic_inc(&n->probes);
    if (skb) consume_skb(skb);
}

void neigh_queue_purge(neighbour* n) {
    skb_queue_purge_reason(&n->arp_queue, SKB_DROP_REASON_QUEUE_PURGE);
    n->arp_queue_len_bytes = 0;
}

// Hands each queued packet to the error report (entry lock held).
void neigh_fail_pending(neighbour* n) {
    NEIGH_CACHE_STAT_INC(n->tbl, res_failed);
    n->updated = jiffies;
    skbuff* skb;
    // The lock is dropped around the error report, which may come back to this entry. The state is
    // therefore checked again for each packet, and the loop stops if resolution has started anew.
    while (n->nud_state == NUD_FAILED && (skb = __skb_dequeue(&n->arp_queue)) != nullptr) {
        n->arp_queue_len_bytes -= skb->true_size;
        spin_unlock_bh(&n->lock);
        if (n->ops->error_report)
            n->ops->error_report(n, skb);
        else
            kfree_skb_reason(skb, SKB_DROP_REASON_NEIGH_FAILED);
        spin_lock_bh(&n->lock);
    }
    neigh_queue_purge(n);
}

// Gives the value of `probes` at which resolution fails. With 3 unicast, 0 application and 3
// multicast probes the limit is 6; neigh_resolve_start begins counting at 3, so an incomplete
// entry gets three probes.
unsigned int neigh_max_probes(const neighbour* n) {
    const neighbour_params* p = n->parms;
    return (unsigned)(neigh_var(p, NEIGH_VAR_UCAST_PROBES) + neigh_var(p, NEIGH_VAR_APP_PROBES) +
                      (n->nud_state & NUD_PROBE ? neigh_var(p, NEIGH_VAR_MCAST_REPROBES)
                                                : neigh_var(p, NEIGH_VAR_MCAST_PROBES)));
}

unsigned long neigh_retrans(const neighbour* n) {
    unsigned long r = (unsigned long)neigh_var(n->parms, NEIGH_VAR_RETRANS_TIME);
    // The floor of HZ / 100 keeps a tiny or zero setting from making the timer fire without pause.
    return r > HZ / 100 ? r : HZ / 100;
}

// Runs on the reference that was taken when the timer was armed and drops it at the end. The state
// is advanced first; then the entry either fails for lack of answers or the timer is set again
// and, where due, a probe is sent.
void neigh_timer_expired(wheel_timer* t) {
    neighbour* n = container_of(t, neighbour, timer);
    unsigned long now = jiffies, next = now + HZ;
    bool notify = false;
    spin_lock_bh(&n->lock);
    u8 state = n->nud_state;
    // The state may have changed after the timer fired but before the lock was taken; only the
    // reference is left to return.
    if (!neigh_timer_state(state)) {
        spin_unlock_bh(&n->lock);
        neigh_release_ref(n);
        return;
    }
    const neighbour_params* p = n->parms;
    unsigned long delay = (unsigned long)neigh_var(p, NEIGH_VAR_DELAY_PROBE_TIME);
    if (state & NUD_REACHABLE) {
        // Confirmations do not move the timer, they just update `confirmed`, so the handler
        // recalculates the deadline here. With confirmed 1000 and reachable_time 30000, a run at
        // 20000 sets the timer to 31000.
        if (time_before_eq(now, n->confirmed + (unsigned long)p->reachable_time)) {
            next = n->confirmed + (unsigned long)p->reachable_time;
        } else if (time_before_eq(now, n->used + delay)) {
            n->nud_state = NUD_DELAY;
            n->updated = now;
            n->output = n->ops->output;
            next = now + delay;
        } else {
            n->nud_state = NUD_STALE;
            n->updated = now;
            n->output = n->ops->output;
            notify = true;
        }
    } else if (state & NUD_DELAY) {
        // A confirmation arrived during the delay, so no probe is needed and the connected output
        // comes back.
        if (time_before_eq(now, n->confirmed + delay)) {
            n->nud_state = NUD_REACHABLE;
            n->updated = now;
            n->output = n->ops->connected_output;
            notify = true;
            next = n->confirmed + (unsigned long)p->reachable_time;
        } else {
            n->nud_state = NUD_PROBE;
            n->updated = now;
            atomic_set(&n->probes, 0);
            notify = true;
            next = now + neigh_retrans(n);
        }
    } else {
        next = now + neigh_retrans(n);
    }
    if ((n->nud_state & (NUD_INCOMPLETE | NUD_PROBE)) && (unsigned)atomic_read(&n->probes) >= neigh_max_probes(n)) {
        // A validated entry whose probes go unanswered falls back to NUD_STALE and keeps its
        // address instead of failing.
        if ((n->nud_state & NUD_PROBE) && (n->flags & NTF_VALIDATED)) {
            n->nud_state = NUD_STALE;
            n->updated = now;
        } else {
            n->nud_state = NUD_FAILED;
            neigh_fail_pending(n);
        }
        notify = true;
        neigh_send_notify_locked(n, RTM_NEWNEIGH, 0, 0);
        spin_unlock_bh(&n->lock);
    } else {
        if (notify) neigh_send_notify_locked(n, RTM_NEWNEIGH, 0, 0);
        if (neigh_timer_state(n->nud_state)) {
            // A deadline can be equal to the present, as when now is exactly confirmed +
            // reachable_time; the minimum distance avoids firing again at once.
            if (time_before(next, now + HZ / 100)) next = now + HZ / 100;
            // Zero means the timer was idle, so the new arming needs its own reference. Otherwise
            // someone armed it meanwhile and has already taken one.
            if (!mod_timer(&n->timer, next)) neigh_hold(n);
        }
        if (n->nud_state & (NUD_INCOMPLETE | NUD_PROBE))
            neigh_send_probe(n);
        else
            spin_unlock_bh(&n->lock);
    }
    if (notify) netevent_notify(NETEVENT_NEIGH_UPDATE, n);
    neigh_release_ref(n);
}

// Doubles the number of buckets with the table lock held. If memory is short the old table stays
// in use with longer chains. The old bucket array is freed after a grace period, as lookups may
// still be reading it.
void neigh_grow_hash(neighbour_table* tbl) {
    NEIGH_CACHE_STAT_INC(tbl, hash_grows);
    neigh_hash_table* old = tbl->nht;
    neigh_hash_table* nht = neigh_hash_alloc(old->hash_shift + 1);
    if (!nht) return;
    for (unsigned i = 0; i < (1u << old->hash_shift); i++) {
        neighbour* n;
        hlist_node* tmp;
        hlist_for_each_entry_safe(n, tmp, &old->hash_heads[i], hash_link) {
            hlist_del(&n->hash_link);
            // The bucket is computed again because the new table has its own random words as well
            // as one more bit.
            hlist_add_head(&n->hash_link, &nht->hash_heads[neigh_bucket(tbl, nht, n->primary_key, n->dev)]);
        }
    }
    rcu_assign_pointer(tbl->nht, nht);
    call_rcu(&old->rcu, neigh_hash_free_rcu);
}

// Entries leave or join the gc list after an update (locks not held).
void neigh_update_lists(neighbour* n, bool gc, bool managed) {
    neighbour_table* tbl = n->tbl;
    // This lock order is why neigh_update_entry releases the entry lock before calling here. In
    // between the entry may have died, hence the checks of `dead`.
    spin_lock_bh(&tbl->lock);
    spin_lock(&n->lock);
    if (gc && !n->dead) {
        // Permanent, externally learned and validated entries are kept off the gc list, so they
        // neither count towards the thresholds nor get collected under pressure.
        bool exempt = (n->nud_state & NUD_PERMANENT) || (n->flags & (NTF_EXT_LEARNED | NTF_VALIDATED));
        if (exempt && !list_empty(&n->gc_list)) {
            list_del_init(&n->gc_list);
            atomic_dec(&tbl->gc_entries);
        } else if (!exempt && list_empty(&n->gc_list)) {
            list_add_tail(&n->gc_list, &tbl->gc_list);
            atomic_inc(&tbl->gc_entries);
        }
    }
    if (managed && !n->dead) {
        if ((n->flags & NTF_MANAGED) && list_empty(&n->managed_list))
            list_add_tail(&n->managed_list, &tbl->managed_list);
        else if (!(n->flags & NTF_MANAGED) && !list_empty(&n->managed_list))
            list_del_init(&n->managed_list);
    }
    spin_unlock(&n->lock);
    spin_unlock_bh(&tbl->lock);
}

// Unlinks and kills one entry (table lock held).
void neigh_flush_entry(neighbour* n) {
    neigh_unlink(n);
    spin_lock(&n->lock);
    neigh_cancel_timer(n);
    neigh_set_dead(n);
    // The timer's reference is already gone, so a count of 1 is the table's own and the entry is
    // about to be destroyed. Other holders may go on using it: its queue is emptied, its output
    // drops packets, and its state no longer belongs to a timer.
    if (refcount_read(&n->refcnt) != 1) {
        neigh_queue_purge(n);
        n->output = neigh_output_blackhole;
        n->nud_state = (n->nud_state & NUD_VALID) ? NUD_NOARP : NUD_NONE;
    }
    spin_unlock(&n->lock);
    neigh_drop_notify(n);
}

// A null device means the whole table, and skip_perm has no effect then. The _safe walks are
// needed because neigh_flush_entry unlinks the current entry and may free it.
void neigh_flush_dev(neighbour_table* tbl, net_device* dev, bool skip_perm) {
    if (dev) {
        neighbour* n;
        hlist_node* tmp;
        hlist_for_each_entry_safe(n, tmp, neigh_dev_list(dev, neigh_table_index(tbl)), dev_link) {
            if (skip_perm && ((n->nud_state & NUD_PERMANENT) || (n->flags & NTF_VALIDATED))) continue;
            neigh_flush_entry(n);
        }
        return;
    }
    neigh_hash_table* nht = tbl->nht;
    for (unsigned i = 0; i < (1u << nht->hash_shift); i++) {
        neighbour* n;
        hlist_node* tmp;
        hlist_for_each_entry_safe(n, tmp, &nht->hash_heads[i], hash_link) neigh_flush_entry(n);
    }
}

int neigh_ifdown(neighbour_table* tbl, net_device* dev, bool skip_perm) {
    spin_lock_bh(&tbl->lock);
    neigh_flush_dev(tbl, dev, skip_perm);
    spin_unlock_bh(&tbl->lock);
    pneigh_device_down(tbl, dev, skip_perm);
    // The proxy queue loses the buffers of the device's namespace.
    {
        spinlock_bh_guard g(&tbl->proxy_queue.lock);
        skbuff* skb = tbl->proxy_queue.next;
        while (skb != (skbuff*)&tbl->proxy_queue) {
            // Read before the buffer is unlinked and freed. The queue is circular, so reaching its
            // head again ends the walk.
            skbuff* next = skb->next;
            if (!dev || dev_net(skb->dev) == dev_net(dev)) {
                __skb_unlink(skb, &tbl->proxy_queue);
                neighbour_params* p = neigh_dev_params_get(skb->dev, tbl->family);
                if (p && p->qlen) p->qlen--;
                dev_ref_put(skb->dev);
                kfree_skb(skb);
            }
            skb = next;
        }
    }
    if (skb_queue_empty(&tbl->proxy_queue)) timer_delete_sync(&tbl->proxy_timer);
    return 0;
}

void neigh_periodic_gc(work_item* w) {
    neighbour_table* tbl = container_of(w, neighbour_table, gc_work.work);
    NEIGH_CACHE_STAT_INC(tbl, periodic_gc_runs);
    spin_lock_bh(&tbl->lock);
    unsigned long now = jiffies;
    // The reachable times are drawn afresh about every 300 seconds, so that entries confirmed
    // together do not go on expiring together.
    if (time_after(now, tbl->last_rand + 300 * HZ)) {
        tbl->last_rand = now;
        neighbour_params* p;
        list_for_each_entry(p, &tbl->parms_list, list)
            p->reachable_time = (int)neigh_random_reach_time((unsigned long)neigh_var(p, NEIGH_VAR_BASE_REACHABLE_TIME));
    }
    if (atomic_read(&tbl->entries) >= tbl->gc_thresh1) {
        neigh_hash_table* nht = tbl->nht;
        for (unsigned i = 0; i < (1u << nht->hash_shift); i++) {
            neighbour* n;
            hlist_node* tmp;
            hlist_for_each_entry_safe(n, tmp, &nht->hash_heads[i], hash_link) {
                spin_lock(&n->lock);
                u8 state = n->nud_state;
                // Entries with a running timer are left to the timer, and the exempt kinds are not
                // collected by age.
                if ((state & (NUD_PERMANENT | NUD_IN_TIMER)) || (n->flags & (NTF_EXT_LEARNED | NTF_VALIDATED))) {
                    spin_unlock(&n->lock);
                    continue;
                }
                // A confirmation counts as use, so the stale time runs from whichever is later.
                if (time_before(n->used, n->confirmed) && time_is_before_eq_jiffies(n->confirmed))
                    n->used = n->confirmed;
                // A count of 1 means the table is the sole holder. Such an entry goes if it has
                // failed, or if `used` is at least GC_STALETIME ago.
                if (refcount_read(&n->refcnt) == 1 &&
                    (state == NUD_FAILED || !time_in_range_open(jiffies, n->used,
                                                                n->used + (unsigned long)neigh_var(n->parms, NEIGH_VAR_GC_STALETIME)))) {
                    neigh_unlink(n);
                    neigh_set_dead(n);
                    spin_unlock(&n->lock);
                    neigh_drop_notify(n);
                    continue;
                }
                spin_unlock(&n->lock);
            }
            spin_unlock_bh(&tbl->lock);
            cond_resched();
            spin_lock_bh(&tbl->lock);
            // The lock was released between buckets, so neigh_create_full may have grown the hash
            // and the old table may be on its way to being freed.
            nht = tbl->nht;
        }
    }
    // The next run follows after half the base reachable time: a base of 30000 ticks gives 15000.
    queue_delayed_work(system_power_efficient_wq, &tbl->gc_work,
                       (unsigned long)neigh_var(&tbl->parms, NEIGH_VAR_BASE_REACHABLE_TIME) / 2);
    spin_unlock_bh(&tbl->lock);
}

void neigh_managed_refresh(work_item* w) {
    neighbour_table* tbl = container_of(w, neighbour_table, managed_work.work);
    spin_lock_bh(&tbl->lock);
    neighbour* n;
    list_for_each_entry(n, &tbl->managed_list, managed_list) {
        // Marking the entry as used keeps it from looking idle. One without a usable state is
        // resolved again, with immediate_ok false: the first probe then comes from the timer one
        // tick later, not from here under the table lock.
        n->used = jiffies;
        if (!(n->nud_state & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE))) neigh_resolve_start(n, nullptr, false);
    }
    queue_delayed_work(system_power_efficient_wq, &tbl->managed_work,
                       (unsigned long)neigh_var(&tbl->parms, NEIGH_VAR_INTERVAL_PROBE_TIME_MS));
    spin_unlock_bh(&tbl->lock);
}

}  // namespace

extern "C" {

unsigned long neigh_random_reach_time(unsigned long base) {
    // Yields a value from base / 2 up to just under 1.5 * base: 30000 gives 15000 to 44999. A base
    // of 0 gives 0.
    return base ? (base >> 1) + __get_random_u32_below((u32)base) : 0;
}

neighbour_table* neigh_table_slot_exchange(int index, neighbour_table* tbl) {
    neighbour_table* old = neigh_tables[index];
    WRITE_ONCE(neigh_tables[index], tbl);
    // On return, RCU readers that might have picked up the old table are done, so the caller can
    // dispose of it.
    synchronize_rcu();
    return old;
}

neighbour_table* neigh_table_for_family(int family) {
    if (family == 2) return neigh_tables[NEIGH_ARP_TABLE];
    if (family == 10) return neigh_tables[NEIGH_ND_TABLE];
    return nullptr;
}

// Returns the entry with a reference that the caller must release, or null. No table lock is
// taken.
neighbour* neigh_find_entry(neighbour_table* tbl, const void* pkey, net_device* dev) {
    NEIGH_CACHE_STAT_INC(tbl, lookups);
    rcu_read_lock();
    neigh_hash_table* nht = rcu_dereference(tbl->nht);
    neighbour* found = nullptr;
    neighbour* n;
    hlist_for_each_entry(n, &nht->hash_heads[neigh_bucket(tbl, nht, pkey, dev)], hash_link) {
        if (n->dev == dev && tbl->key_eq(n, pkey)) {
            // A count of zero means the entry is already being destroyed; it must not be revived
            // and is treated as not found.
            if (refcount_inc_not_zero(&n->refcnt)) {
                found = n;
                NEIGH_CACHE_STAT_INC(tbl, hits);
            }
            break;
        }
    }
    rcu_read_unlock();
    return found;
}

// Removes entries only the table holds: the oldest first, at most the
// excess over the second threshold, within 1 ms.
int neigh_forced_gc(neighbour_table* tbl) {
    // With gc_entries at 600 and gc_thresh2 at 512, the run stops after 88 removals.
    int max_clean = atomic_read(&tbl->gc_entries) - tbl->gc_thresh2;
    u64 tmax = (u64)ktime_get() + 1000000;
    unsigned long tref = jiffies - 5 * HZ;
    int shrunk = 0, loop = 0;
    NEIGH_CACHE_STAT_INC(tbl, forced_gc_runs);
    spin_lock_bh(&tbl->lock);
    neighbour *n, *tmp;
    list_for_each_entry_safe(n, tmp, &tbl->gc_list, gc_list) {
        if (refcount_read(&n->refcnt) != 1) continue;
        spin_lock(&n->lock);
        // Entries updated within the last 5 seconds are spared, unless they have failed, need no
        // resolution or are multicast.
        bool remove = n->nud_state == NUD_FAILED || n->nud_state == NUD_NOARP ||
                      (tbl->is_multicast && tbl->is_multicast(n->primary_key)) ||
                      !time_in_range(n->updated, tref, jiffies);
        spin_unlock(&n->lock);
        if (remove && neigh_try_remove(n)) shrunk++;
        if (shrunk >= max_clean) break;
        // The clock is read once per 16 candidates to keep the walk cheap. Leaving on the time
        // limit does not set last_flush, so the next creation above the second threshold may try
        // again without the 5 second wait.
        if (++loop == 16) {
            loop = 0;
            if ((u64)ktime_get() > tmax) {
                spin_unlock_bh(&tbl->lock);
                return shrunk;
            }
        }
    }
    tbl->last_flush = jiffies;
    spin_unlock_bh(&tbl->lock);
    return shrunk;
}

// Returns the new entry, an existing one with the same key, or an ERR_PTR, but not null. Without
// want_ref the result carries no reference of its own, so the caller must protect it in some other
// way.
neighbour* neigh_create_full(neighbour_table* tbl, const void* pkey, net_device* dev, u32 flags, bool exempt_from_gc,
                             bool want_ref) {
    if (!exempt_from_gc) {
        // The slot is reserved before the checks, so parallel creators see each other; each exit
        // that does not insert the entry gives it back. Between the second and third threshold
        // collection is tried at most every 5 seconds, and at the third creation fails if nothing
        // could be freed.
        int entries = atomic_fetch_add(1, &tbl->gc_entries);
        if (entries >= tbl->gc_thresh3 ||
            (entries >= tbl->gc_thresh2 && time_after(jiffies, tbl->last_flush + 5 * HZ))) {
            if (!neigh_forced_gc(tbl) && entries >= tbl->gc_thresh3) {
                if (net_ratelimit()) printk(KERN_INFO "neighbour: %s: neighbor table overflow!\n", tbl->id);
                NEIGH_CACHE_STAT_INC(tbl, table_fulls);
                atomic_dec(&tbl->gc_entries);
                return (neighbour*)ERR_PTR(-ENOBUFS);
            }
        }
    }
    auto* n = (neighbour*)kzalloc(tbl->entry_size + dev->neigh_priv_len, GFP_ATOMIC);
    if (!n) {
        if (!exempt_from_gc) atomic_dec(&tbl->gc_entries);
        return (neighbour*)ERR_PTR(-ENOBUFS);
    }
    unsigned long now = jiffies;
    skb_queue_head_init(&n->arp_queue);
    spin_lock_init(&n->lock);
    n->updated = n->used = now;
    n->nud_state = NUD_NONE;
    n->output = neigh_output_blackhole;
    n->flags = flags;
    seq_counter_init(&n->ha_lock);
    seq_counter_init(&n->hh.hh_lock);
    n->parms = &tbl->parms;
    refcount_inc(&tbl->parms.refcnt);
    timer_setup(&n->timer, neigh_timer_expired, 0);
    n->tbl = tbl;
    // This first reference becomes the table's on insertion. Until then `dead` stays 1, so that
    // the error paths can release the entry without neigh_destroy taking it for a live one.
    refcount_set(&n->refcnt, 1);
    n->dead = 1;
    INIT_LIST_HEAD(&n->gc_list);
    INIT_LIST_HEAD(&n->managed_list);
    NEIGH_CACHE_STAT_INC(tbl, allocs);
    atomic_inc(&tbl->entries);

    memcpy(n->primary_key, pkey, tbl->key_len);
    n->dev = dev;
    dev_ref_get(dev);

    int err = tbl->constructor ? tbl->constructor(n) : 0;
    if (!err && dev->ops && dev->ops->ndo_neigh_construct) err = dev->ops->ndo_neigh_construct(dev, n);
    if (!err && n->parms->neigh_setup) err = n->parms->neigh_setup(n);
    if (err < 0) goto out_release;

    // reachable_time is drawn below 1.5 times the base, so a stamp twice the base ago makes the
    // new entry count as unconfirmed.
    n->confirmed = now - 2ul * (unsigned long)neigh_var(n->parms, NEIGH_VAR_BASE_REACHABLE_TIME);

    spin_lock_bh(&tbl->lock);
    {
        neigh_hash_table* nht = tbl->nht;
        // Grows as soon as there are more entries than buckets. The new entry is already counted,
        // so with 8 buckets the ninth entry brings 16.
        if ((unsigned)atomic_read(&tbl->entries) > (1u << nht->hash_shift)) neigh_grow_hash(tbl);
        nht = tbl->nht;
        if (n->parms->dead) {
            spin_unlock_bh(&tbl->lock);
            err = -EINVAL;
            goto out_release;
        }
        hlist_head* bucket = &nht->hash_heads[neigh_bucket(tbl, nht, n->primary_key, dev)];
        neighbour* n1;
        // Another CPU may have inserted the same key since the caller's lookup. Its entry wins;
        // ours gives back its gc slot and is destroyed through its single reference.
        hlist_for_each_entry(n1, bucket, hash_link) {
            if (n1->dev == dev && !memcmp(n1->primary_key, n->primary_key, tbl->key_len)) {
                if (want_ref) neigh_hold(n1);
                spin_unlock_bh(&tbl->lock);
                if (!exempt_from_gc) atomic_dec(&tbl->gc_entries);
                neigh_release_ref(n);
                return n1;
            }
        }
        // Set while the table lock is held and before the entry is linked, so a lookup cannot find
        // it still marked dead.
        n->dead = 0;
        if (!exempt_from_gc) list_add_tail(&n->gc_list, &tbl->gc_list);
        if (n->flags & NTF_MANAGED) list_add_tail(&n->managed_list, &tbl->managed_list);
        if (want_ref) neigh_hold(n);
        hlist_add_head(&n->hash_link, bucket);
        hlist_add_head(&n->dev_link, neigh_dev_head(n));
    }
    spin_unlock_bh(&tbl->lock);
    return n;

out_release:
    if (!exempt_from_gc) atomic_dec(&tbl->gc_entries);
    neigh_release_ref(n);
    return (neighbour*)ERR_PTR(err);
}

neighbour* neigh_create_entry(neighbour_table* tbl, const void* pkey, net_device* dev, bool want_ref) {
    // Entries of a loopback device are exempt from collection and do not count towards the
    // thresholds.
    return neigh_create_full(tbl, pkey, dev, 0, dev->flags & IFF_LOOPBACK, want_ref);
}

void neigh_destroy(neighbour* n) {
    NEIGH_CACHE_STAT_INC(n->tbl, destroys);
    // A live entry is still linked in the table, and freeing it would leave dangling links, so it
    // is reported and left alone.
    if (!n->dead) {
        printk(KERN_WARNING "neighbour: Destroying alive neighbour %p\n", n);
        dump_stack();
        return;
    }
    // An armed timer holds a reference, so none should be pending once the count has reached zero.
    if (timer_delete(&n->timer)) printk(KERN_WARNING "neighbour: Impossible event\n");
    spin_lock_bh(&n->lock);
    neigh_queue_purge(n);
    spin_unlock_bh(&n->lock);
    net_device* dev = n->dev;
    neigh_parms_put(n->parms);
    atomic_dec(&n->tbl->entries);
    dev_ref_put(dev);
    // Freed after a grace period, because a lookup in neigh_find_entry may still be looking at the
    // entry.
    kfree_rcu(n, rcu);
}

// An administrative delete (table lock held): the entry leaves the table
// even while others hold it. Failing its pending packets can send errors
// back through this very entry, which starts resolving it again and arms
// its timer; left in place, an entry of a device that cannot resolve
// (loopback) would then fail every packet from then on.
void neigh_remove_deleted(neighbour* n) {
    if (!neigh_try_remove(n) && !READ_ONCE(n->dead)) neigh_flush_entry(n);
}

// Removes the entry if the table is its sole holder; the table lock must be held. An armed timer
// holds a reference as well, so there is no timer to cancel here. After a true result the entry
// may be gone.
bool neigh_try_remove(neighbour* n) {
    bool removed = false;
    spin_lock(&n->lock);
    if (refcount_read(&n->refcnt) == 1) {
        neigh_unlink(n);
        neigh_set_dead(n);
        removed = true;
    }
    spin_unlock(&n->lock);
    if (removed) neigh_drop_notify(n);
    return removed;
}

// Returns 0 if the caller may send the packet now, and 1 if the packet has been queued or freed
// and must not be touched again. A null skb just starts resolution.
int neigh_resolve_start(neighbour* n, skbuff* skb, bool immediate_ok) {
    bool immediate = false;
    int rc = 0;
    spin_lock_bh(&n->lock);
    if (n->nud_state & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE)) goto out_unlock;
    if (n->dead) {
        if (n->nud_state & NUD_STALE) goto out_unlock;
        spin_unlock_bh(&n->lock);
        if (skb) kfree_skb_reason(skb, SKB_DROP_REASON_NEIGH_DEAD);
        return 1;
    }
    if (!(n->nud_state & (NUD_STALE | NUD_INCOMPLETE))) {
        if (neigh_var(n->parms, NEIGH_VAR_MCAST_PROBES) + neigh_var(n->parms, NEIGH_VAR_APP_PROBES)) {
            unsigned long next, now = jiffies;
            // Counting starts at the unicast limit because there is no known address to probe by
            // unicast; the application and multicast probes are left.
            atomic_set(&n->probes, neigh_var(n->parms, NEIGH_VAR_UCAST_PROBES));
            neigh_cancel_timer(n);
            n->nud_state = NUD_INCOMPLETE;
            n->updated = now;
            if (immediate_ok) {
                next = now + neigh_retrans(n);
                immediate = true;
            } else {
                // Where an immediate probe is not allowed, the timer sends the first one a tick
                // later.
                next = now + 1;
            }
            neigh_arm_timer(n, next);
        } else {
            n->nud_state = NUD_FAILED;
            n->updated = jiffies;
            spin_unlock_bh(&n->lock);
            if (skb) kfree_skb_reason(skb, SKB_DROP_REASON_NEIGH_FAILED);
            return 1;
        }
    } else if (n->nud_state & NUD_STALE) {
        neigh_cancel_timer(n);
        // The old address is still used: the packet goes out at once, and a probe follows only if
        // no confirmation comes within the delay.
        n->nud_state = NUD_DELAY;
        n->updated = jiffies;
        neigh_arm_timer(n, jiffies + (unsigned long)neigh_var(n->parms, NEIGH_VAR_DELAY_PROBE_TIME));
    }
    if (n->nud_state == NUD_INCOMPLETE) {
        if (skb) {
            // Makes room by dropping the oldest packets. With a limit of 1000 bytes and two
            // packets of 400 queued, one of 500 pushes out the first. A packet larger than the
            // limit empties the queue and is still accepted.
            while (n->arp_queue_len_bytes + skb->true_size > (unsigned)neigh_var(n->parms, NEIGH_VAR_QUEUE_LEN_BYTES)) {
                skbuff* old = __skb_dequeue(&n->arp_queue);
                if (!old) break;
                n->arp_queue_len_bytes -= old->true_size;
                kfree_skb_reason(old, SKB_DROP_REASON_NEIGH_QUEUEFULL);
                NEIGH_CACHE_STAT_INC(n->tbl, unres_discards);
            }
            // The packet outlives the caller's RCU section while it is queued, so it needs a real
            // reference on its route.
            skb_dst_force(skb);
            __skb_queue_tail(&n->arp_queue, skb);
            n->arp_queue_len_bytes += skb->true_size;
        }
        rc = 1;
    }
out_unlock:
    // neigh_send_probe releases the entry lock itself. It looks at the tail of the queue, which is
    // the packet just added, if there was one.
    if (immediate)
        neigh_send_probe(n);
    else
        spin_unlock_bh(&n->lock);
    return rc;
}

int neigh_touch_resolve(neighbour* n, skbuff* skb) {
    unsigned long now = jiffies;
    // The store is skipped if the tick has not changed, which spares the cache line when many
    // packets use one entry. The state check below is unlocked; neigh_resolve_start repeats it
    // under the lock.
    if (READ_ONCE(n->used) != now) WRITE_ONCE(n->used, now);
    if (READ_ONCE(n->nud_state) & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE)) return 0;
    return neigh_resolve_start(n, skb, true);
}

// Applies a new state and address from the protocol or an administrator. From the address checks
// on, lladdr == n->ha as a pointer comparison means "address unchanged". Returns 0 even when a
// conflicting address was ignored; -EPERM stands for a dead or protected entry and -EINVAL for a
// missing address.
int neigh_update_entry(neighbour* n, const u8* lladdr, u8 new_state, u32 flags, u32 nlmsg_pid,
                       netlink_ext_ack* extack) {
    bool gc_update = false, managed_update = false, notify = false, sent = false;
    bool update_isrouter = flags & NEIGH_UPDATE_F_OVERRIDE_ISROUTER;
    int err = -EPERM;
    net_device* dev = n->dev;
    spin_lock_bh(&n->lock);
    u8 old = n->nud_state;
    if (n->dead) {
        NL_SET_ERR_MSG(extack, "Neighbor entry is now dead");
        goto out;
    }
    if (!(flags & NEIGH_UPDATE_F_ADMIN) && (old & (NUD_NOARP | NUD_PERMANENT))) goto out;
    if (flags & NEIGH_UPDATE_F_ADMIN) {
        struct {
            u32 update_flag, entry_flag;
            bool* ask;
        } ext[] = {{NEIGH_UPDATE_F_EXT_LEARNED, NTF_EXT_LEARNED, &gc_update},
                   {NEIGH_UPDATE_F_MANAGED, NTF_MANAGED, &managed_update},
                   {NEIGH_UPDATE_F_EXT_VALIDATED, NTF_VALIDATED, &gc_update}};
        for (auto& e : ext) {
            // An administrative update states the full set: a flag that it does not carry is
            // cleared from the entry.
            u32 want = (flags & e.update_flag) ? e.entry_flag : 0;
            if ((n->flags & e.entry_flag) != want) {
                n->flags = (n->flags & ~e.entry_flag) | want;
                notify = true;
                *e.ask = true;
            }
        }
    }
    if (flags & (NEIGH_UPDATE_F_USE | NEIGH_UPDATE_F_MANAGED)) {
        // These updates leave the address alone and take the state from the entry, less
        // NUD_PERMANENT. If that bit goes, the check at the end puts the entry back under garbage
        // collection where it qualifies.
        new_state = old & ~NUD_PERMANENT;
        WRITE_ONCE(n->nud_state, new_state);
        err = 0;
        goto out;
    }
    if (!(new_state & NUD_VALID)) {
        neigh_cancel_timer(n);
        // The connected output does not check the state, so it must be replaced when the address
        // stops being valid.
        if (old & NUD_CONNECTED) n->output = n->ops->output;
        WRITE_ONCE(n->nud_state, new_state);
        err = 0;
        notify = old & NUD_VALID;
        if ((old & (NUD_INCOMPLETE | NUD_PROBE)) && (new_state & NUD_FAILED)) {
            neigh_fail_pending(n);
            notify = true;
        }
        goto out;
    }
    if (!dev->addr_len) {
        lladdr = n->ha;
    } else if (lladdr) {
        if ((old & NUD_VALID) && !memcmp(lladdr, n->ha, dev->addr_len)) lladdr = n->ha;
    } else {
        if (!(old & NUD_VALID)) {
            NL_SET_ERR_MSG(extack, "No link layer address given");
            err = -EINVAL;
            goto out;
        }
        lladdr = n->ha;
    }
    // Done before the override check, so a reply counts as a confirmation even if its address is
    // then refused.
    if (new_state & NUD_CONNECTED) n->confirmed = jiffies;
    err = 0;
    if (old & NUD_VALID) {
        if (lladdr != n->ha && !(flags & NEIGH_UPDATE_F_OVERRIDE)) {
            update_isrouter = false;
            // A weak override does not replace the address of a connected entry; it makes the
            // entry stale, so that the next use leads to a check. Without either override flag a
            // different address changes nothing.
            if ((flags & NEIGH_UPDATE_F_WEAK_OVERRIDE) && (old & NUD_CONNECTED)) {
                lladdr = n->ha;
                new_state = NUD_STALE;
            } else {
                goto out;
            }
        } else if (lladdr == n->ha && new_state == NUD_STALE && !(flags & NEIGH_UPDATE_F_ADMIN)) {
            new_state = old;
        }
    }
    if (new_state != old || lladdr != n->ha) n->updated = jiffies;
    if (new_state != old) {
        // The cancel depends on the old state, so it precedes the store. A reachable entry gets
        // its full reachable time, while one in delay or probe state has its timer run at once.
        neigh_cancel_timer(n);
        if (new_state & NUD_PROBE) atomic_set(&n->probes, 0);
        if (new_state & NUD_IN_TIMER)
            neigh_arm_timer(n, jiffies + ((new_state & NUD_REACHABLE) ? (unsigned long)n->parms->reachable_time : 0));
        WRITE_ONCE(n->nud_state, new_state);
        notify = true;
    }
    if (lladdr != n->ha) {
        // neigh_build_and_xmit reads the address without the entry lock and repeats its work if
        // this counter moved, so no frame leaves with a half-written address. The cached header
        // has its own counter.
        write_seqcount_begin(&n->ha_lock);
        memcpy(&n->ha, lladdr, dev->addr_len);
        write_seqcount_end(&n->ha_lock);
        if (dev->hdr_ops && dev->hdr_ops->cache_update && READ_ONCE(n->hh.hh_len)) {
            write_seqcount_begin(&n->hh.hh_lock);
            dev->hdr_ops->cache_update(&n->hh, dev, n->ha);
            write_seqcount_end(&n->hh.hh_lock);
        }
        // A changed address that has not been confirmed must not inherit the old address's
        // confirmation time.
        if (!(new_state & NUD_CONNECTED))
            n->confirmed = jiffies - 2ul * (unsigned long)neigh_var(n->parms, NEIGH_VAR_BASE_REACHABLE_TIME);
        notify = true;
    }
    if (new_state == old) goto out;
    n->output = (new_state & NUD_CONNECTED) ? n->ops->connected_output : n->ops->output;
    if (update_isrouter) {
        u32 want = (flags & NEIGH_UPDATE_F_ISROUTER) ? NTF_ROUTER : 0;
        if ((n->flags & NTF_ROUTER) != want) {
            n->flags = (n->flags & ~NTF_ROUTER) | want;
            notify = true;
        }
    }
    // Announced before the queue is sent, because the lock is released there and the state may
    // change.
    if (notify) {
        neigh_send_notify_locked(n, RTM_NEWNEIGH, 0, nlmsg_pid);
        sent = true;
    }
    if (!(old & NUD_VALID)) {
        skbuff* skb;
        // The lock is dropped for each transmission, so validity is checked again before the next
        // packet. Packets left over when the entry becomes invalid are purged below.
        while ((n->nud_state & NUD_VALID) && (skb = __skb_dequeue(&n->arp_queue)) != nullptr) {
            n->arp_queue_len_bytes -= skb->true_size;
            spin_unlock_bh(&n->lock);
            rcu_read_lock();
            neighbour* n2 = nullptr;
            dst_record* dst = skb_dst(skb);
            if (dst && dst->obsolete != DST_OBSOLETE_DEAD && dst->ops && dst->ops->neigh_lookup)
                n2 = dst->ops->neigh_lookup(dst, skb, nullptr);
            neighbour* out = n2 ? n2 : n;
            out->output(out, skb);
            if (n2) neigh_release_ref(n2);
            rcu_read_unlock();
            spin_lock_bh(&n->lock);
        }
        neigh_queue_purge(n);
    }
out:
    // Changes that end early (state dropped, address only) are announced too.
    if (notify && !sent) neigh_send_notify_locked(n, RTM_NEWNEIGH, 0, nlmsg_pid);
    // Becoming permanent or ceasing to be so changes whether the entry belongs on the gc list.
    if ((old ^ n->nud_state) & NUD_PERMANENT) gc_update = true;
    spin_unlock_bh(&n->lock);
    if (gc_update || managed_update) neigh_update_lists(n, gc_update, managed_update);
    if (notify) netevent_notify(NETEVENT_NEIGH_UPDATE, n);
    return err;
}

int neigh_apply_update(neighbour* n, const u8* lladdr, u8 new_state, u32 flags, u32 nlmsg_pid) {
    return neigh_update_entry(n, lladdr, new_state, flags, nlmsg_pid, nullptr);
}

// Records a sender's address as stale, since it was seen but not confirmed. An entry is created
// only if there is an address to store or the device uses none. Returns a referenced entry that
// the caller must release, or null.
neighbour* neigh_learn_stale(neighbour_table* tbl, const u8* lladdr, const void* saddr, net_device* dev) {
    neighbour* n = neigh_find_entry(tbl, saddr, dev);
    if (!n && (lladdr || !dev->addr_len)) {
        n = neigh_create_entry(tbl, saddr, dev, true);
        if (IS_ERR(n)) n = nullptr;
    }
    if (n) neigh_apply_update(n, lladdr, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE, 0);
    return n;
}

int neigh_output_blackhole(neighbour*, skbuff* skb) {
    kfree_skb(skb);
    return -ENETDOWN;
}

int neigh_output_direct(neighbour*, skbuff* skb) { return __dev_queue_xmit(skb, nullptr); }

namespace {

int neigh_build_and_xmit(neighbour* n, skbuff* skb) {
    net_device* dev = n->dev;
    int err;
    u32 seq;
    do {
        // Moves data back to the network header on each attempt. After a first try that pushed a
        // 14-byte header, off is 14 and the pull removes it; without this a retry would stack a
        // second header.
        long off = skb_network_header(skb) - skb->data;
        if (off > 0) skb_pull(skb, (unsigned)off);
        if (off < 0) skb_push(skb, (unsigned)-off);
        seq = read_seqcount_begin(&n->ha_lock);
        err = dev->hdr_ops && dev->hdr_ops->create
                  ? dev->hdr_ops->create(skb, dev, ntohs(skb->proto), n->ha, nullptr, skb->len)
                  : 0;
    } while (read_seqcount_retry(&n->ha_lock, seq));
    if (err >= 0) return __dev_queue_xmit(skb, nullptr);
    kfree_skb_reason(skb, SKB_DROP_REASON_NEIGH_HH_FILLFAIL);
    return -EINVAL;
}

}  // namespace

int neigh_output_resolve(neighbour* n, skbuff* skb) {
    // A nonzero result means the packet was queued or dropped there, which counts as success for
    // the sender.
    if (neigh_touch_resolve(n, skb)) return 0;
    net_device* dev = n->dev;
    if (dev->hdr_ops && dev->hdr_ops->cache && !READ_ONCE(n->hh.hh_len)) {
        spin_lock_bh(&n->lock);
        // Checked again under the lock, since another sender may have filled the header cache in
        // the meantime.
        if (!n->hh.hh_len) dev->hdr_ops->cache(n, &n->hh, ntohs(n->tbl->protocol));
        spin_unlock_bh(&n->lock);
    }
    return neigh_build_and_xmit(n, skb);
}

// Skips neigh_touch_resolve, so it neither looks at the state nor refreshes `used`. It suits an
// entry whose address is known to be good.
int neigh_output_connected(neighbour* n, skbuff* skb) { return neigh_build_and_xmit(n, skb); }

void neigh_flush_device_entries(neighbour_table* tbl, net_device* dev) {
    spin_lock_bh(&tbl->lock);
    neigh_flush_dev(tbl, dev, false);
    spin_unlock_bh(&tbl->lock);
}

// Permanent and validated entries survive a loss of carrier, whereas neigh_device_down removes
// them too.
int neigh_device_carrier_lost(neighbour_table* tbl, net_device* dev) { return neigh_ifdown(tbl, dev, true); }

int neigh_device_down(neighbour_table* tbl, net_device* dev) { return neigh_ifdown(tbl, dev, false); }

// Expects the table's parameters, key length and callbacks to be filled in already, as the base
// reachable time is read here. Failed allocations panic, so the function has no error result.
void neigh_table_setup(int index, neighbour_table* tbl) {
    INIT_LIST_HEAD(&tbl->parms_list);
    INIT_LIST_HEAD(&tbl->gc_list);
    INIT_LIST_HEAD(&tbl->managed_list);
    list_add(&tbl->parms.list, &tbl->parms_list);
    tbl->parms.net_ns = &init_net;
    tbl->parms.tbl = tbl;
    refcount_set(&tbl->parms.refcnt, 1);
    tbl->parms.reachable_time =
        (int)neigh_random_reach_time((unsigned long)neigh_var(&tbl->parms, NEIGH_VAR_BASE_REACHABLE_TIME));
    tbl->parms.qlen = 0;
    spin_lock_init(&tbl->lock);
    mutex_init(&tbl->phash_lock);
    tbl->stats = alloc_percpu(neigh_statistics);
    if (!tbl->stats) panic("cannot create neighbour cache statistics");
    memset(tbl->stats, 0, sizeof(*tbl->stats));
    if (neigh_stat_file_create(tbl)) panic("cannot create neighbour proc dir entry");
    // Starts with 8 buckets; neigh_grow_hash doubles them as entries arrive.
    tbl->nht = neigh_hash_alloc(3);
    tbl->phash_buckets = (pneigh_entry**)kzalloc(sizeof(pneigh_entry*) * (PNEIGH_HASHMASK + 1), GFP_KERNEL);
    if (!tbl->nht || !tbl->phash_buckets) panic("cannot allocate neighbour cache hashes");
    if (!tbl->entry_size)
        tbl->entry_size = ALIGN(offsetof(neighbour, primary_key) + tbl->key_len, 8);
    else
        WARN_ON(tbl->entry_size % 8);
    INIT_DELAYED_WORK(&tbl->gc_work, neigh_periodic_gc);
    INIT_DELAYED_WORK(&tbl->managed_work, neigh_managed_refresh);
    queue_delayed_work(system_power_efficient_wq, &tbl->gc_work, (unsigned long)tbl->parms.reachable_time);
    queue_delayed_work(system_power_efficient_wq, &tbl->managed_work, 0);
    timer_setup(&tbl->proxy_timer, neigh_proxy_timer_run, 0);
    skb_queue_head_init(&tbl->proxy_queue);
    tbl->last_flush = jiffies;
    // Lies in the future to put off the first new draw: a reachable time of 30000 ticks adds
    // 600000 to the usual 300 seconds.
    tbl->last_rand = jiffies + (unsigned long)tbl->parms.reachable_time * 20;
    // Published last, when the lists, locks and hash are ready for use.
    neigh_tables[index] = tbl;
}

// Unpublishes the table first, then stops the work items and the proxy timer, and only then
// removes the entries, so that nothing runs on a table being taken apart.
int neigh_table_teardown(int index, neighbour_table* tbl) {
    neigh_tables[index] = nullptr;
    synchronize_rcu();
    cancel_delayed_work_sync(&tbl->gc_work);
    cancel_delayed_work_sync(&tbl->managed_work);
    timer_delete_sync(&tbl->proxy_timer);
    {
        spinlock_bh_guard g(&tbl->proxy_queue.lock);
        skbuff* skb;
        while ((skb = __skb_dequeue(&tbl->proxy_queue)) != nullptr) {
            dev_ref_put(skb->dev);
            kfree_skb(skb);
        }
    }
    // Needs the hash and the statistics, so both are released further down. Entries still counted
    // afterwards are held by someone and point to this table.
    neigh_device_down(tbl, nullptr);
    if (atomic_read(&tbl->entries)) printk(KERN_CRIT "neighbour: neighbour leakage\n");
    call_rcu(&tbl->nht->rcu, neigh_hash_free_rcu);
    tbl->nht = nullptr;
    kfree(tbl->phash_buckets);
    tbl->phash_buckets = nullptr;
    neigh_stat_file_remove(tbl);
    free_percpu(tbl->stats);
    tbl->stats = nullptr;
    return 0;
}

}  // extern "C"
