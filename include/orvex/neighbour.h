// Neighbour tables: next-hop network addresses on a device mapped to
// link-layer addresses, the entry state machine with its timers and probes,
// the queue of packets waiting for resolution, the output functions, proxy
// entries, per-device parameters with their sysctls, and the routing-netlink
// messages about entries and tables.
#pragma once

#include <orvex/atomic.h>
#include <orvex/list.h>
#include <orvex/mutex.h>
#include <orvex/netdevice.h>
#include <orvex/percpu.h>
#include <orvex/rcupdate.h>
#include <orvex/refcount.h>
#include <orvex/seqlock.h>
#include <orvex/skbuff.h>
#include <orvex/spinlock.h>
#include <orvex/sysctl.h>
#include <orvex/timer.h>
#include <orvex/types.h>
#include <orvex/workqueue.h>

struct neighbour;
struct neighbour_table;
struct netlink_ext_ack;
struct seq_file;

// Entry states: one bit at a time.
#define NUD_NONE 0x00
#define NUD_INCOMPLETE 0x01
#define NUD_REACHABLE 0x02
#define NUD_STALE 0x04
#define NUD_DELAY 0x08
#define NUD_PROBE 0x10
#define NUD_FAILED 0x20
#define NUD_NOARP 0x40
#define NUD_PERMANENT 0x80
#define NUD_IN_TIMER (NUD_INCOMPLETE | NUD_REACHABLE | NUD_DELAY | NUD_PROBE)
#define NUD_VALID (NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE | NUD_PROBE | NUD_STALE | NUD_DELAY)
#define NUD_CONNECTED (NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE)

// Entry flags: the low byte is the message header's flags byte, the
// extended flags follow shifted left by 8.
#define NTF_USE 0x01
#define NTF_SELF 0x02
#define NTF_MASTER 0x04
#define NTF_PROXY 0x08
#define NTF_EXT_LEARNED 0x10
#define NTF_OFFLOADED 0x20
#define NTF_STICKY 0x40
#define NTF_ROUTER 0x80
#define NTF_EXT_SHIFT 8
#define NTF_EXT_MANAGED 0x1
#define NTF_EXT_LOCKED 0x2
#define NTF_EXT_VALIDATED 0x4
#define NTF_MANAGED (NTF_EXT_MANAGED << NTF_EXT_SHIFT)
#define NTF_LOCKED (NTF_EXT_LOCKED << NTF_EXT_SHIFT)
#define NTF_VALIDATED (NTF_EXT_VALIDATED << NTF_EXT_SHIFT)

// Update flags of neigh_update_entry.
#define NEIGH_UPDATE_F_OVERRIDE 0x01
#define NEIGH_UPDATE_F_WEAK_OVERRIDE 0x02
#define NEIGH_UPDATE_F_OVERRIDE_ISROUTER 0x04
#define NEIGH_UPDATE_F_USE 0x08
#define NEIGH_UPDATE_F_MANAGED 0x10
#define NEIGH_UPDATE_F_EXT_LEARNED 0x20
#define NEIGH_UPDATE_F_ISROUTER 0x40
#define NEIGH_UPDATE_F_ADMIN 0x80
#define NEIGH_UPDATE_F_EXT_VALIDATED 0x100

// The settable values of a parameter record, by index.
enum {
    NEIGH_VAR_MCAST_PROBES,
    NEIGH_VAR_UCAST_PROBES,
    NEIGH_VAR_APP_PROBES,
    NEIGH_VAR_MCAST_REPROBES,
    NEIGH_VAR_RETRANS_TIME,
    NEIGH_VAR_BASE_REACHABLE_TIME,
    NEIGH_VAR_DELAY_PROBE_TIME,
    NEIGH_VAR_INTERVAL_PROBE_TIME_MS,
    NEIGH_VAR_GC_STALETIME,
    NEIGH_VAR_QUEUE_LEN_BYTES,
    NEIGH_VAR_PROXY_QLEN,
    NEIGH_VAR_ANYCAST_DELAY,
    NEIGH_VAR_PROXY_DELAY,
    NEIGH_VAR_LOCKTIME,
    NEIGH_VAR_DATA_MAX,
};

// The true size of a buffer holding one maximal Ethernet frame: the unit
// of the pending-queue limit shown in packets.
#define NEIGH_QUEUE_LEN_UNIT 1962

struct neighbour_params {
    net* net_ns;
    net_device* dev;
    list_head list;
    int (*neigh_setup)(neighbour* n);
    neighbour_table* tbl;
    void* sysctl_table;  // the registered sysctl directory
    int dead;
    refcount_t refcnt;
    rcu_head rcu;
    int reachable_time;
    u32 qlen;  // buffers of this device in the table's proxy queue
    int data[NEIGH_VAR_DATA_MAX];
    unsigned long data_state;  // bit i: value i written for this record
};

static inline int neigh_var(const neighbour_params* p, int i) { return READ_ONCE(p->data[i]); }
static inline void neigh_var_set(neighbour_params* p, int i, int v) {
    p->data_state |= 1ul << i;
    WRITE_ONCE(p->data[i], v);
}

// The statistics counters of a table, in this order.
struct neigh_statistics {
    unsigned long allocs, destroys, hash_grows, res_failed, lookups, hits, rcv_probes_mcast, rcv_probes_ucast,
        periodic_gc_runs, forced_gc_runs, unres_discards, table_fulls;
};
#define NEIGH_CACHE_STAT_INC(tbl, field) (this_cpu_ptr((tbl)->stats)->field++)

struct neighbour_ops {
    int family;
    void (*solicit)(neighbour* n, skbuff* skb);
    void (*error_report)(neighbour* n, skbuff* skb);
    int (*output)(neighbour* n, skbuff* skb);
    int (*connected_output)(neighbour* n, skbuff* skb);
};

// The cached link header: written right-aligned in units of 16 bytes.
#define HH_DATA_MOD 16
#define HH_DATA_OFF(len) (HH_DATA_MOD - (((len) - 1) & (HH_DATA_MOD - 1)) - 1)
#define HH_DATA_ALIGN(len) (((len) + (HH_DATA_MOD - 1)) & ~(HH_DATA_MOD - 1))
struct neigh_hh_cache {
    unsigned int hh_len;
    seq_counter hh_lock;
    unsigned long hh_data[32 / sizeof(unsigned long)];
};

#define NEIGH_MAX_ADDR_LEN 32

struct neighbour {
    hlist_node hash_link;
    hlist_node dev_link;
    neighbour_table* tbl;
    neighbour_params* parms;
    unsigned long confirmed;
    unsigned long updated;
    spinlock_t lock;
    refcount_t refcnt;
    unsigned int arp_queue_len_bytes;
    skbuff_queue arp_queue;
    wheel_timer timer;
    unsigned long used;
    atomic_t probes;
    u8 nud_state;
    u8 type;
    u8 dead;
    u8 protocol;
    u32 flags;
    seq_counter ha_lock;
    unsigned char ha[NEIGH_MAX_ADDR_LEN] __attribute__((aligned(8)));
    neigh_hh_cache hh;
    int (*output)(neighbour* n, skbuff* skb);
    const neighbour_ops* ops;
    list_head gc_list;
    list_head managed_list;
    rcu_head rcu;
    net_device* dev;
    u8 primary_key[0] __attribute__((aligned(4)));
};

// A proxy entry: an address this host answers for.
struct pneigh_entry {
    pneigh_entry* next;
    net* net_ns;
    net_device* dev;
    rcu_head rcu;
    u32 flags;
    u8 protocol;
    u8 permanent;
    u8 key[0] __attribute__((aligned(4)));
};

// The hash of a table: a power of two of buckets and four random words.
struct neigh_hash_table {
    hlist_head* hash_heads;
    unsigned int hash_shift;
    u32 hash_rnd[4];
    rcu_head rcu;
};

#define PNEIGH_HASHMASK 0xF

struct neighbour_table {
    int family;
    unsigned int entry_size;
    unsigned int key_len;
    u16 protocol;  // network order
    u32 (*hash)(const void* key, const net_device* dev, u32* hash_rnd);
    bool (*key_eq)(const neighbour* n, const void* pkey);
    int (*constructor)(neighbour* n);
    int (*pconstructor)(pneigh_entry* n);
    void (*pdestructor)(pneigh_entry* n);
    void (*proxy_redo)(skbuff* skb);
    int (*is_multicast)(const void* pkey);
    bool (*allow_add)(const net_device* dev, netlink_ext_ack* extack);
    const char* id;
    neighbour_params parms;
    list_head parms_list;
    int gc_interval;
    int gc_thresh1, gc_thresh2, gc_thresh3;
    unsigned long last_flush;
    delayed_work_item gc_work;
    delayed_work_item managed_work;
    wheel_timer proxy_timer;
    skbuff_queue proxy_queue;
    atomic_t entries;
    atomic_t gc_entries;
    list_head gc_list;
    list_head managed_list;
    spinlock_t lock;
    unsigned long last_rand;
    neigh_statistics* stats;
    neigh_hash_table* nht;
    pneigh_entry** phash_buckets;
    mutex phash_lock;
};

// The table slots.
enum { NEIGH_ARP_TABLE = 0, NEIGH_ND_TABLE = 1, NEIGH_NR_TABLES };

// The per-device entry list of a table (one list head per table slot in
// the device record).
static inline hlist_head* neigh_dev_list(const net_device* dev, int index) {
    return (hlist_head*)&dev->neighbours[index];
}

static inline void* neighbour_priv(const neighbour* n) { return (char*)n + n->tbl->entry_size; }

// The proxy queue's per-buffer record in the control block.
struct neigh_proxy_cb {
    unsigned long sched_next;
    unsigned int flags;
};
#define LOCALLY_ENQUEUED 0x1
static inline neigh_proxy_cb* NEIGH_CB(skbuff* skb) { return (neigh_proxy_cb*)skb->control_block; }

// Iteration over a table's entries for /proc files.
#define NEIGH_SEQ_NEIGH_ONLY 0x00000001
#define NEIGH_SEQ_IS_PNEIGH 0x00000002
#define NEIGH_SEQ_SKIP_NOARP 0x00000004
struct neigh_seq_state {
    net* ns;  // first: the /proc/net file's namespace
    neighbour_table* tbl;
    neigh_hash_table* nht;
    void* (*neigh_sub_iter)(neigh_seq_state* state, neighbour* n, s64* pos);
    unsigned int bucket;
    unsigned int flags;
};

// Routing-netlink records of neighbour messages.
struct ndmsg {
    u8 ndm_family;
    u8 ndm_pad1;
    u16 ndm_pad2;
    s32 ndm_ifindex;
    u16 ndm_state;
    u8 ndm_flags;
    u8 ndm_type;
};
static_assert(sizeof(ndmsg) == 12);

struct nda_cacheinfo {
    u32 ndm_confirmed, ndm_used, ndm_updated, ndm_refcnt;
};
static_assert(sizeof(nda_cacheinfo) == 16);

enum {
    NDA_UNSPEC, NDA_DST, NDA_LLADDR, NDA_CACHEINFO, NDA_PROBES, NDA_VLAN, NDA_PORT, NDA_VNI, NDA_IFINDEX,
    NDA_MASTER, NDA_LINK_NETNSID, NDA_SRC_VNI, NDA_PROTOCOL, NDA_NH_ID, NDA_FDB_EXT_ATTRS, NDA_FLAGS_EXT,
    NDA_NDM_STATE_MASK, NDA_NDM_FLAGS_MASK,
};
#define NDA_MAX NDA_NDM_FLAGS_MASK

struct ndtmsg {
    u8 ndtm_family;
    u8 ndtm_pad1;
    u16 ndtm_pad2;
};
static_assert(sizeof(ndtmsg) == 4);

struct ndt_config {
    u16 ndtc_key_len, ndtc_entry_size;
    u32 ndtc_entries, ndtc_last_flush, ndtc_last_rand, ndtc_hash_rnd, ndtc_hash_mask, ndtc_hash_chain_gc,
        ndtc_proxy_qlen;
};
static_assert(sizeof(ndt_config) == 32);

struct ndt_stats {
    u64 ndts_allocs, ndts_destroys, ndts_hash_grows, ndts_res_failed, ndts_lookups, ndts_hits,
        ndts_rcv_probes_mcast, ndts_rcv_probes_ucast, ndts_periodic_gc_runs, ndts_forced_gc_runs,
        ndts_table_fulls;
};
static_assert(sizeof(ndt_stats) == 88);

enum {
    NDTA_UNSPEC, NDTA_NAME, NDTA_THRESH1, NDTA_THRESH2, NDTA_THRESH3, NDTA_CONFIG, NDTA_PARMS, NDTA_STATS,
    NDTA_GC_INTERVAL, NDTA_PAD,
};
#define NDTA_MAX NDTA_PAD

enum {
    NDTPA_UNSPEC, NDTPA_IFINDEX, NDTPA_REFCNT, NDTPA_REACHABLE_TIME, NDTPA_BASE_REACHABLE_TIME,
    NDTPA_RETRANS_TIME, NDTPA_GC_STALETIME, NDTPA_DELAY_PROBE_TIME, NDTPA_QUEUE_LEN, NDTPA_APP_PROBES,
    NDTPA_UCAST_PROBES, NDTPA_MCAST_PROBES, NDTPA_ANYCAST_DELAY, NDTPA_PROXY_DELAY, NDTPA_PROXY_QLEN,
    NDTPA_LOCKTIME, NDTPA_QUEUE_LENBYTES, NDTPA_MCAST_REPROBES, NDTPA_PAD, NDTPA_INTERVAL_PROBE_TIME_MS,
};
#define NDTPA_MAX NDTPA_INTERVAL_PROBE_TIME_MS

#define RTM_NEWNEIGH 28
#define RTM_DELNEIGH 29
#define RTM_GETNEIGH 30
#define RTM_NEWNEIGHTBL 64
#define RTM_GETNEIGHTBL 66
#define RTM_SETNEIGHTBL 67

// Network events raised by the neighbour layer.
#define NETEVENT_NEIGH_UPDATE 1
#define NETEVENT_DELAY_PROBE_TIME_UPDATE 3

extern "C" {
// ---- tables and entries ----
void neigh_table_setup(int index, neighbour_table* tbl);
int neigh_table_teardown(int index, neighbour_table* tbl);
neighbour_table* neigh_table_for_family(int family);
// Puts a table in a slot, answering the one it held (tests lend slots).
neighbour_table* neigh_table_slot_exchange(int index, neighbour_table* tbl);
neighbour* neigh_find_entry(neighbour_table* tbl, const void* pkey, net_device* dev);
neighbour* neigh_create_entry(neighbour_table* tbl, const void* pkey, net_device* dev, bool want_ref);
neighbour* neigh_create_full(neighbour_table* tbl, const void* pkey, net_device* dev, u32 flags, bool exempt_from_gc,
                             bool want_ref);
int neigh_apply_update(neighbour* n, const u8* lladdr, u8 new_state, u32 flags, u32 nlmsg_pid);
int neigh_update_entry(neighbour* n, const u8* lladdr, u8 new_state, u32 flags, u32 nlmsg_pid,
                       netlink_ext_ack* extack);
neighbour* neigh_learn_stale(neighbour_table* tbl, const u8* lladdr, const void* saddr, net_device* dev);
int neigh_touch_resolve(neighbour* n, skbuff* skb);
int neigh_resolve_start(neighbour* n, skbuff* skb, bool immediate_ok);
int neigh_output_resolve(neighbour* n, skbuff* skb);
int neigh_output_connected(neighbour* n, skbuff* skb);
int neigh_output_direct(neighbour* n, skbuff* skb);
int neigh_output_blackhole(neighbour* n, skbuff* skb);
void neigh_destroy(neighbour* n);
bool neigh_try_remove(neighbour* n);
void neigh_remove_deleted(neighbour* n);
void neigh_flush_device_entries(neighbour_table* tbl, net_device* dev);
int neigh_device_carrier_lost(neighbour_table* tbl, net_device* dev);
int neigh_device_down(neighbour_table* tbl, net_device* dev);
unsigned long neigh_random_reach_time(unsigned long base);
int neigh_forced_gc(neighbour_table* tbl);

// ---- proxy entries, parameters, sysctls, statistics ----
pneigh_entry* pneigh_find(neighbour_table* tbl, net* ns, const void* key, net_device* dev);
int pneigh_add(neighbour_table* tbl, net* ns, const void* key, net_device* dev, u32 flags, u8 protocol,
               bool permanent);
int pneigh_remove(neighbour_table* tbl, net* ns, const void* key, net_device* dev);
void neigh_proxy_queue_delayed(neighbour_table* tbl, neighbour_params* p, skbuff* skb);
void neigh_proxy_timer_run(wheel_timer* t);
void pneigh_device_down(neighbour_table* tbl, net_device* dev, bool skip_perm);
neighbour_params* neigh_parms_create(net_device* dev, neighbour_table* tbl);
void neigh_parms_drop(neighbour_table* tbl, neighbour_params* parms);
void neigh_parms_put(neighbour_params* parms);
neighbour_params* neigh_dev_params_get(const net_device* dev, int family);
int neigh_parms_sysctl_add(net_device* dev, neighbour_params* p, proc_handler* handler);
void neigh_parms_sysctl_remove(neighbour_params* p);
int neigh_sysctl_int(const ctl_table* t, int write, void* buffer, size_t* lenp, s64* ppos);
int neigh_sysctl_jiffies(const ctl_table* t, int write, void* buffer, size_t* lenp, s64* ppos);
int neigh_sysctl_ms_jiffies(const ctl_table* t, int write, void* buffer, size_t* lenp, s64* ppos);
int neigh_stat_file_create(neighbour_table* tbl);
void neigh_stat_file_remove(neighbour_table* tbl);
void* neigh_seq_begin(seq_file* seq, s64* pos, neighbour_table* tbl, unsigned int neigh_seq_flags);
void* neigh_seq_advance(seq_file* seq, void* v, s64* pos);
void neigh_seq_end(seq_file* seq, void* v);

// ---- routing-netlink messages ----
void neigh_send_notify(neighbour* n, int type, int flags, u32 pid);
// The same with the entry's lock held by the caller.
void neigh_send_notify_locked(neighbour* n, int type, int flags, u32 pid);
void neigh_notify_app_probe(neighbour* n);
}

// The entry's address under its sequence counter.
static inline void neigh_ha_snapshot(char* dst, const neighbour* n, const net_device* dev) {
    u32 seq;
    do {
        seq = read_seqcount_begin(&n->ha_lock);
        __builtin_memcpy(dst, n->ha, dev->addr_len);
    } while (read_seqcount_retry(&n->ha_lock, seq));
}

static inline void neigh_hold(neighbour* n) { refcount_inc(&n->refcnt); }
static inline void neigh_release_ref(neighbour* n) {
    if (refcount_dec_and_test(&n->refcnt)) neigh_destroy(n);
}

// One packet out through the entry's output function.
static inline int neigh_output(neighbour* n, skbuff* skb) { return n->output(n, skb); }
