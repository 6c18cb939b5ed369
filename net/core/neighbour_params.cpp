// Neighbour proxy entries with the delayed-answer queue, per-device
// parameter records with their sysctl directories, the statistics file and
// the iteration over a table's entries for /proc.
#include <orvex/bug.h>
#include <orvex/dst.h>
#include <orvex/interrupt.h>
#include <orvex/errno.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/neighbour.h>
#include <orvex/proc_fs.h>
#include <orvex/random.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/net_sysctl.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/sysctl.h>

#include "dev_internal.h"


namespace {

u32 pneigh_hash(const void* pkey, unsigned key_len) {
    const u8* k = (const u8*)pkey + key_len - 4;
    u32 x = ((u32)k[0] << 24) | ((u32)k[1] << 16) | ((u32)k[2] << 8) | k[3];
    x ^= x >> 16;
    x ^= x >> 8;
    x ^= x >> 4;
    return x & PNEIGH_HASHMASK;
}

void pneigh_free_rcu(rcu_head* head) {
    pneigh_entry* n = container_of(head, pneigh_entry, rcu);
    if (n->dev) dev_ref_put(n->dev);
    kfree(n);
}

void neigh_parms_free_rcu(rcu_head* head) { neigh_parms_put(container_of(head, neighbour_params, rcu)); }

// The index of a value from its place in a parameter record.
int neigh_var_index(const ctl_table* t) {
    auto* p = (neighbour_params*)t->extra2;
    return (int)((int*)t->data - p->data);
}

// After a write: the value is the record's own; the defaults pass it on to
// every device record of the namespace that has not written it.
void neigh_proc_update(const ctl_table* t, int write) {
    if (!write) return;
    auto* p = (neighbour_params*)t->extra2;
    int index = neigh_var_index(t);
    p->data_state |= 1ul << index;
    if (index == NEIGH_VAR_DELAY_PROBE_TIME) netevent_notify(NETEVENT_DELAY_PROBE_TIME_UPDATE, p);
    if (p->dev) return;
    neighbour_table* tbl = p->tbl;
    neighbour_params* dp;
    list_for_each_entry(dp, &tbl->parms_list, list) {
        if (dp->dev && dp->net_ns == p->net_ns && !(dp->data_state & (1ul << index)))
            WRITE_ONCE(dp->data[index], p->data[index]);
    }
}

int neigh_sysctl_int_bounded(const ctl_table* t, int write, void* buffer, size_t* lenp, s64* ppos) {
    ctl_table tmp = *t;
    tmp.extra1 = SYSCTL_ZERO;
    tmp.extra2 = SYSCTL_INT_MAX;
    int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
    if (!ret) neigh_proc_update(t, write);
    return ret;
}

int neigh_sysctl_userhz(const ctl_table* t, int write, void* buffer, size_t* lenp, s64* ppos) {
    int ret = sysctl_int_userhz_handler(t, write, buffer, lenp, ppos);
    if (!ret) neigh_proc_update(t, write);
    return ret;
}

int neigh_sysctl_ms_min1(const ctl_table* t, int write, void* buffer, size_t* lenp, s64* ppos) {
    int value = *(int*)t->data;
    ctl_table tmp = *t;
    tmp.data = &value;
    int ret = proc_dointvec_msecs(&tmp, write, buffer, lenp, ppos);
    if (!ret && write) {
        if (value < 1) return -EINVAL;
        WRITE_ONCE(*(int*)t->data, value);
        neigh_proc_update(t, write);
    }
    return ret;
}

// "unres_qlen": the byte limit shown in maximal Ethernet frames.
int neigh_sysctl_unres_qlen(const ctl_table* t, int write, void* buffer, size_t* lenp, s64* ppos) {
    static const int max_packets = 2147483647 / NEIGH_QUEUE_LEN_UNIT;
    int packets = *(int*)t->data / NEIGH_QUEUE_LEN_UNIT;
    ctl_table tmp = *t;
    tmp.data = &packets;
    tmp.extra1 = SYSCTL_ZERO;
    tmp.extra2 = (void*)&max_packets;
    int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
    if (!ret && write) {
        WRITE_ONCE(*(int*)t->data, packets * NEIGH_QUEUE_LEN_UNIT);
        neigh_proc_update(t, write);
    }
    return ret;
}

int neigh_sysctl_reach_time(const ctl_table* t, int write, void* buffer, size_t* lenp, s64* ppos) {
    int ret;
    if (!strcmp(t->procname, "base_reachable_time"))
        ret = neigh_sysctl_jiffies(t, write, buffer, lenp, ppos);
    else if (!strcmp(t->procname, "base_reachable_time_ms"))
        ret = neigh_sysctl_ms_jiffies(t, write, buffer, lenp, ppos);
    else
        ret = -1;
    if (!ret && write) {
        auto* p = (neighbour_params*)t->extra2;
        p->reachable_time =
            (int)neigh_random_reach_time((unsigned long)neigh_var(p, NEIGH_VAR_BASE_REACHABLE_TIME));
    }
    return ret;
}

// The template of a parameter record's directory; value entries hold the
// value's index until they are bound to a record.
#define NEIGH_ENTRY(name, index, handler) {name, (void*)(unsigned long)(index), 4, 0644, handler, nullptr, nullptr, nullptr}
const ctl_table neigh_sysctl_template[] = {
    NEIGH_ENTRY("mcast_solicit", NEIGH_VAR_MCAST_PROBES, neigh_sysctl_int),
    NEIGH_ENTRY("ucast_solicit", NEIGH_VAR_UCAST_PROBES, neigh_sysctl_int),
    NEIGH_ENTRY("app_solicit", NEIGH_VAR_APP_PROBES, neigh_sysctl_int),
    NEIGH_ENTRY("mcast_resolicit", NEIGH_VAR_MCAST_REPROBES, neigh_sysctl_int),
    NEIGH_ENTRY("retrans_time", NEIGH_VAR_RETRANS_TIME, neigh_sysctl_userhz),
    NEIGH_ENTRY("base_reachable_time", NEIGH_VAR_BASE_REACHABLE_TIME, neigh_sysctl_jiffies),
    NEIGH_ENTRY("delay_first_probe_time", NEIGH_VAR_DELAY_PROBE_TIME, neigh_sysctl_jiffies),
    NEIGH_ENTRY("interval_probe_time_ms", NEIGH_VAR_INTERVAL_PROBE_TIME_MS, neigh_sysctl_ms_min1),
    NEIGH_ENTRY("gc_stale_time", NEIGH_VAR_GC_STALETIME, neigh_sysctl_jiffies),
    NEIGH_ENTRY("unres_qlen_bytes", NEIGH_VAR_QUEUE_LEN_BYTES, neigh_sysctl_int),
    NEIGH_ENTRY("proxy_qlen", NEIGH_VAR_PROXY_QLEN, neigh_sysctl_int),
    NEIGH_ENTRY("anycast_delay", NEIGH_VAR_ANYCAST_DELAY, neigh_sysctl_userhz),
    NEIGH_ENTRY("proxy_delay", NEIGH_VAR_PROXY_DELAY, neigh_sysctl_userhz),
    NEIGH_ENTRY("locktime", NEIGH_VAR_LOCKTIME, neigh_sysctl_userhz),
    NEIGH_ENTRY("unres_qlen", NEIGH_VAR_QUEUE_LEN_BYTES, neigh_sysctl_unres_qlen),
    NEIGH_ENTRY("retrans_time_ms", NEIGH_VAR_RETRANS_TIME, neigh_sysctl_ms_jiffies),
    NEIGH_ENTRY("base_reachable_time_ms", NEIGH_VAR_BASE_REACHABLE_TIME, neigh_sysctl_ms_jiffies),
    {"gc_interval", nullptr, 4, 0644, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {"gc_thresh1", nullptr, 4, 0644, proc_dointvec_minmax, SYSCTL_ZERO, SYSCTL_INT_MAX, nullptr},
    {"gc_thresh2", nullptr, 4, 0644, proc_dointvec_minmax, SYSCTL_ZERO, SYSCTL_INT_MAX, nullptr},
    {"gc_thresh3", nullptr, 4, 0644, proc_dointvec_minmax, SYSCTL_ZERO, SYSCTL_INT_MAX, nullptr},
};
constexpr unsigned NEIGH_SYSCTL_DEV_ENTRIES = 17;
constexpr unsigned NEIGH_SYSCTL_ALL_ENTRIES = sizeof(neigh_sysctl_template) / sizeof(neigh_sysctl_template[0]);
static_assert(NEIGH_SYSCTL_ALL_ENTRIES == 21);

// A registered directory with its own copy of the template.
struct neigh_sysctl_set {
    sysctl_table_head* head;
    ctl_table entries[NEIGH_SYSCTL_ALL_ENTRIES];
};

int neigh_stat_show(seq_file* m, void*) {
    auto* tbl = (neighbour_table*)m->sf_private;
    seq_puts(m, "entries  allocs   destroys hash_grows lookups  hits     res_failed rcv_probes_mcast "
                "rcv_probes_ucast periodic_gc_runs forced_gc_runs unresolved_discards table_fulls\n");
    const neigh_statistics* st = per_cpu_ptr(tbl->stats, 0);
    seq_printf(m,
               "%08x %08lx %08lx %08lx   %08lx %08lx %08lx   %08lx         %08lx         %08lx         %08lx       "
               "%08lx            %08lx\n",
               atomic_read(&tbl->entries), st->allocs, st->destroys, st->hash_grows, st->lookups, st->hits,
               st->res_failed, st->rcv_probes_mcast, st->rcv_probes_ucast, st->periodic_gc_runs, st->forced_gc_runs,
               st->unres_discards, st->table_fulls);
    return 0;
}

// ---- iteration ----

neighbour* neigh_seq_first_in(neigh_seq_state* state, unsigned bucket) {
    neigh_hash_table* nht = state->nht;
    for (; bucket < (1u << nht->hash_shift); bucket++) {
        neighbour* n;
        hlist_for_each_entry(n, &nht->hash_heads[bucket], hash_link) {
            if (dev_net(n->dev) != state->ns) continue;
            if ((state->flags & NEIGH_SEQ_SKIP_NOARP) && !(n->nud_state & ~NUD_NOARP)) continue;
            state->bucket = bucket;
            return n;
        }
    }
    state->bucket = bucket;
    return nullptr;
}

neighbour* neigh_seq_next_entry(neigh_seq_state* state, neighbour* n) {
    for (hlist_node* p = n->hash_link.next; p; p = p->next) {
        neighbour* m = hlist_entry(p, neighbour, hash_link);
        if (dev_net(m->dev) != state->ns) continue;
        if ((state->flags & NEIGH_SEQ_SKIP_NOARP) && !(m->nud_state & ~NUD_NOARP)) continue;
        return m;
    }
    return neigh_seq_first_in(state, state->bucket + 1);
}

pneigh_entry* pneigh_seq_first_in(neigh_seq_state* state, unsigned bucket) {
    state->flags |= NEIGH_SEQ_IS_PNEIGH;
    for (; bucket <= PNEIGH_HASHMASK; bucket++) {
        for (pneigh_entry* pn = state->tbl->phash_buckets[bucket]; pn; pn = pn->next) {
            if (pn->net_ns != state->ns) continue;
            state->bucket = bucket;
            return pn;
        }
    }
    state->bucket = bucket;
    return nullptr;
}

pneigh_entry* pneigh_seq_next_entry(neigh_seq_state* state, pneigh_entry* pn) {
    for (pneigh_entry* p = pn->next; p; p = p->next)
        if (p->net_ns == state->ns) return p;
    return pneigh_seq_first_in(state, state->bucket + 1);
}

void* neigh_seq_next_any(neigh_seq_state* state, void* v) {
    if (!(state->flags & NEIGH_SEQ_IS_PNEIGH)) {
        neighbour* n = v ? neigh_seq_next_entry(state, (neighbour*)v) : neigh_seq_first_in(state, 0);
        if (n || (state->flags & NEIGH_SEQ_NEIGH_ONLY)) return n;
        return pneigh_seq_first_in(state, 0);
    }
    return v ? pneigh_seq_next_entry(state, (pneigh_entry*)v) : pneigh_seq_first_in(state, 0);
}

}  // namespace

extern "C" {

// ---- proxy entries ----

pneigh_entry* pneigh_find(neighbour_table* tbl, net* ns, const void* key, net_device* dev) {
    for (pneigh_entry* n = tbl->phash_buckets[pneigh_hash(key, tbl->key_len)]; n; n = n->next) {
        if (!memcmp(n->key, key, tbl->key_len) && n->net_ns == ns && (n->dev == dev || !n->dev)) return n;
    }
    return nullptr;
}

int pneigh_add(neighbour_table* tbl, net* ns, const void* key, net_device* dev, u32 flags, u8 protocol,
               bool permanent) {
    mutex_guard g(&tbl->phash_lock);
    pneigh_entry* n = pneigh_find(tbl, ns, key, dev);
    if (!n) {
        n = (pneigh_entry*)kzalloc(sizeof(pneigh_entry) + tbl->key_len, GFP_KERNEL);
        if (!n) return -ENOBUFS;
        n->net_ns = ns;
        memcpy(n->key, key, tbl->key_len);
        n->dev = dev;
        if (dev) dev_ref_get(dev);
        if (tbl->pconstructor && tbl->pconstructor(n)) {
            if (dev) dev_ref_put(dev);
            kfree(n);
            return -ENOBUFS;
        }
        u32 h = pneigh_hash(key, tbl->key_len);
        n->next = tbl->phash_buckets[h];
        rcu_assign_pointer(tbl->phash_buckets[h], n);
    }
    n->flags = flags;
    n->permanent = permanent;
    if (protocol) n->protocol = protocol;
    return 0;
}

int pneigh_remove(neighbour_table* tbl, net* ns, const void* key, net_device* dev) {
    pneigh_entry* found = nullptr;
    {
        mutex_guard g(&tbl->phash_lock);
        for (pneigh_entry** np = &tbl->phash_buckets[pneigh_hash(key, tbl->key_len)]; *np; np = &(*np)->next) {
            pneigh_entry* n = *np;
            if (!memcmp(n->key, key, tbl->key_len) && n->dev == dev && n->net_ns == ns) {
                rcu_assign_pointer(*np, n->next);
                found = n;
                break;
            }
        }
    }
    if (!found) return -ENOENT;
    if (tbl->pdestructor) tbl->pdestructor(found);
    call_rcu(&found->rcu, pneigh_free_rcu);
    return 0;
}

// Drops the proxy entries of a device (all without one); the permanent
// ones stay with skip_perm.
void pneigh_device_down(neighbour_table* tbl, net_device* dev, bool skip_perm) {
    pneigh_entry* freelist = nullptr;
    {
        mutex_guard g(&tbl->phash_lock);
        for (unsigned h = 0; h <= PNEIGH_HASHMASK; h++) {
            pneigh_entry** np = &tbl->phash_buckets[h];
            while (*np) {
                pneigh_entry* n = *np;
                if ((!dev || n->dev == dev) && !(skip_perm && n->permanent)) {
                    *np = n->next;
                    n->next = freelist;
                    freelist = n;
                    continue;
                }
                np = &n->next;
            }
        }
    }
    while (freelist) {
        pneigh_entry* n = freelist;
        freelist = n->next;
        n->next = nullptr;
        if (tbl->pdestructor) tbl->pdestructor(n);
        call_rcu(&n->rcu, pneigh_free_rcu);
    }
}

void neigh_proxy_queue_delayed(neighbour_table* tbl, neighbour_params* p, skbuff* skb) {
    unsigned long now = jiffies;
    unsigned long delay = (unsigned long)neigh_var(p, NEIGH_VAR_PROXY_DELAY);
    unsigned long sched_next = now + (delay ? __get_random_u32_below((u32)delay) : 0);
    if (p->qlen > (u32)neigh_var(p, NEIGH_VAR_PROXY_QLEN)) {
        kfree_skb(skb);
        return;
    }
    NEIGH_CB(skb)->sched_next = sched_next;
    NEIGH_CB(skb)->flags |= LOCALLY_ENQUEUED;
    spinlock_bh_guard g(&tbl->proxy_queue.lock);
    if (timer_delete(&tbl->proxy_timer)) {
        if (time_before(tbl->proxy_timer.expires, sched_next)) sched_next = tbl->proxy_timer.expires;
    }
    skb_dst_drop(skb);
    dev_ref_get(skb->dev);
    __skb_queue_tail(&tbl->proxy_queue, skb);
    p->qlen++;
    mod_timer(&tbl->proxy_timer, sched_next);
}

void neigh_proxy_timer_run(wheel_timer* t) {
    neighbour_table* tbl = container_of(t, neighbour_table, proxy_timer);
    long sched_next = 0;
    unsigned long now = jiffies;
    spin_lock(&tbl->proxy_queue.lock);
    skbuff* skb = tbl->proxy_queue.next;
    while (skb != (skbuff*)&tbl->proxy_queue) {
        skbuff* next = skb->next;
        long tdif = (long)(NEIGH_CB(skb)->sched_next - now);
        if (tdif <= 0) {
            net_device* dev = skb->dev;
            __skb_unlink(skb, &tbl->proxy_queue);
            neighbour_params* p = neigh_dev_params_get(dev, tbl->family);
            if (p && p->qlen) p->qlen--;
            if (tbl->proxy_redo && netif_running(dev)) {
                rcu_read_lock();
                tbl->proxy_redo(skb);
                rcu_read_unlock();
            } else {
                kfree_skb(skb);
            }
            dev_ref_put(dev);
        } else if (!sched_next || tdif < sched_next) {
            sched_next = tdif;
        }
        skb = next;
    }
    timer_delete(&tbl->proxy_timer);
    if (sched_next) mod_timer(&tbl->proxy_timer, jiffies + (unsigned long)sched_next);
    spin_unlock(&tbl->proxy_queue.lock);
}

// ---- parameter records ----

void neigh_parms_put(neighbour_params* parms) {
    if (refcount_dec_and_test(&parms->refcnt)) kfree(parms);
}

neighbour_params* neigh_parms_create(net_device* dev, neighbour_table* tbl) {
    auto* p = (neighbour_params*)kmemdup(&tbl->parms, sizeof(neighbour_params), GFP_KERNEL);
    if (!p) return nullptr;
    p->tbl = tbl;
    refcount_set(&p->refcnt, 1);
    p->reachable_time = (int)neigh_random_reach_time((unsigned long)neigh_var(p, NEIGH_VAR_BASE_REACHABLE_TIME));
    p->qlen = 0;
    dev_ref_get(dev);
    p->dev = dev;
    p->net_ns = dev_net(dev);
    p->sysctl_table = nullptr;
    p->dead = 0;
    spin_lock_bh(&tbl->lock);
    list_add(&p->list, &tbl->parms.list);
    spin_unlock_bh(&tbl->lock);
    p->data_state = 0;
    return p;
}

void neigh_parms_drop(neighbour_table* tbl, neighbour_params* parms) {
    if (!parms || parms == &tbl->parms) return;
    spin_lock_bh(&tbl->lock);
    list_del(&parms->list);
    parms->dead = 1;
    spin_unlock_bh(&tbl->lock);
    if (parms->dev) dev_ref_put(parms->dev);
    parms->dev = nullptr;
    call_rcu(&parms->rcu, neigh_parms_free_rcu);
}

neighbour_params* neigh_dev_params_get(const net_device* dev, int family) {
    neighbour_table* tbl = neigh_table_for_family(family);
    if (!tbl || !dev) return nullptr;
    neighbour_params* p;
    list_for_each_entry(p, &tbl->parms_list, list)
        if (p->dev == dev) return p;
    return nullptr;
}

// ---- sysctls ----

int neigh_sysctl_int(const ctl_table* t, int write, void* buffer, size_t* lenp, s64* ppos) {
    return neigh_sysctl_int_bounded(t, write, buffer, lenp, ppos);
}

int neigh_sysctl_jiffies(const ctl_table* t, int write, void* buffer, size_t* lenp, s64* ppos) {
    int ret = proc_dointvec_jiffies(t, write, buffer, lenp, ppos);
    if (!ret) neigh_proc_update(t, write);
    return ret;
}

int neigh_sysctl_ms_jiffies(const ctl_table* t, int write, void* buffer, size_t* lenp, s64* ppos) {
    int ret = proc_dointvec_msecs(t, write, buffer, lenp, ppos);
    if (!ret) neigh_proc_update(t, write);
    return ret;
}

int neigh_parms_sysctl_add(net_device* dev, neighbour_params* p, proc_handler* handler) {
    auto* set = (neigh_sysctl_set*)kzalloc(sizeof(neigh_sysctl_set), GFP_KERNEL);
    if (!set) return -ENOBUFS;
    ctl_table* t = set->entries;
    memcpy(t, neigh_sysctl_template, sizeof(neigh_sysctl_template));
    for (unsigned i = 0; i < NEIGH_SYSCTL_DEV_ENTRIES; i++) {
        t[i].data = &p->data[(unsigned long)t[i].data];
        t[i].extra1 = dev;
        t[i].extra2 = p;
    }
    unsigned count = NEIGH_SYSCTL_DEV_ENTRIES;
    const char* dev_name_source = "default";
    if (dev) {
        dev_name_source = dev->name;
    } else {
        neighbour_table* tbl = p->tbl;
        t[17].data = &tbl->gc_interval;
        t[18].data = &tbl->gc_thresh1;
        t[19].data = &tbl->gc_thresh2;
        t[20].data = &tbl->gc_thresh3;
        count = NEIGH_SYSCTL_ALL_ENTRIES;
    }
    if (handler) {
        t[4].handler = t[5].handler = t[15].handler = t[16].handler = handler;
    } else {
        t[5].handler = t[16].handler = neigh_sysctl_reach_time;
    }
    const char* proto;
    switch (p->tbl->family) {
    case 2: proto = "ipv4"; break;
    case 10: proto = "ipv6"; break;
    default: BUG();
    }
    char path[44];
    snprintf(path, sizeof(path), "net/%s/neigh/%s", proto, dev_name_source);
    set->head = net_sysctl_register(p->net_ns, path, t, count);
    if (!set->head) {
        kfree(set);
        return -ENOBUFS;
    }
    p->sysctl_table = set;
    return 0;
}

void neigh_parms_sysctl_remove(neighbour_params* p) {
    auto* set = (neigh_sysctl_set*)p->sysctl_table;
    if (!set) return;
    p->sysctl_table = nullptr;
    net_sysctl_unregister(set->head);
    kfree(set);
}

// ---- /proc ----

int neigh_stat_file_create(neighbour_table* tbl) {
    return proc_create_single_data(tbl->id, 0444, init_net.proc_net_stat, neigh_stat_show, tbl) ? 0 : -ENOMEM;
}

void neigh_stat_file_remove(neighbour_table* tbl) { remove_proc_entry(tbl->id, init_net.proc_net_stat); }

void* neigh_seq_begin(seq_file* seq, s64* pos, neighbour_table* tbl, unsigned int neigh_seq_flags) {
    auto* state = (neigh_seq_state*)seq->sf_private;
    state->tbl = tbl;
    state->bucket = 0;
    state->flags = neigh_seq_flags & ~NEIGH_SEQ_IS_PNEIGH;
    rcu_read_lock();
    local_bh_disable();
    state->nht = rcu_dereference(tbl->nht);
    if (!*pos) return SEQ_HEADER_TOKEN;
    void* v = nullptr;
    for (s64 i = 0; i < *pos; i++) {
        v = neigh_seq_next_any(state, v);
        if (!v) break;
    }
    return v;
}

void* neigh_seq_advance(seq_file* seq, void* v, s64* pos) {
    auto* state = (neigh_seq_state*)seq->sf_private;
    ++*pos;
    return neigh_seq_next_any(state, v == SEQ_HEADER_TOKEN ? nullptr : v);
}

void neigh_seq_end(seq_file*, void*) {
    local_bh_enable();
    rcu_read_unlock();
}

}  // extern "C"
