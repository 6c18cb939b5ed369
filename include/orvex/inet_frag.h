// Fragment queues: the protocol-independent store of the fragments of
// datagrams being reassembled, with its hash table of queues per
// namespace, memory accounting, offset-ordered runs and joining.
#pragma once

#include <orvex/atomic.h>
#include <orvex/completion.h>
#include <orvex/rbtree.h>
#include <orvex/rcupdate.h>
#include <orvex/refcount.h>
#include <orvex/rhashtable.h>
#include <orvex/skbuff.h>
#include <orvex/spinlock.h>
#include <orvex/timer.h>
#include <orvex/workqueue.h>

struct net;
struct frag_queue;
struct kmem_cache;

struct frag_family {
    unsigned int qsize;
    void (*constructor)(frag_queue* q, const void* key);
    void (*destructor)(frag_queue* q);
    void (*frag_expire)(wheel_timer* t);
    kmem_cache* frags_cachep;
    const char* frags_cache_name;
    rhashtable_params rhash_params;
    refcount_t refcnt;
    completion completion;
};

struct frag_dir {
    long high_thresh;
    long low_thresh;
    int timeout;
    int max_dist;
    frag_family* f;
    net* ns;
    bool dead;
    rhashtable rhashtable;
    atomic_long_t mem;
    work_item destroy_work;
    frag_dir* free_next;
};

// flags of a queue
#define INET_FRAG_FIRST_IN 0x01
#define INET_FRAG_LAST_IN 0x02
#define INET_FRAG_COMPLETE 0x04
#define INET_FRAG_HASH_DEAD 0x08
#define INET_FRAG_DROP 0x10

struct frag_queue {
    rhash_head node;
    union {
        u8 key[44];
        u32 key_words[11];
    };
    wheel_timer timer;
    spinlock_t lock;
    refcount_t refcnt;
    rb_tree_root rb_fragments;
    skbuff* fragments_tail;
    skbuff* last_run_head;
    u64 stamp;
    int len;
    int meat;
    u8 tstamp_type;
    u8 flags;
    // Measured from the network header: an IPv6 fragment may reach 65536
    // bytes and more (jumbo payloads aside), past what 16 bits hold.
    u32 max_size;
    frag_dir* fqdir;
    rcu_head rcu;
};

// What a queued fragment keeps in its control block (after the 24 bytes
// of the network layer's own part).
struct frag_skb_cb {
    rb_tree_node node;
    int offset;
    skbuff* next_frag;
    int frag_run_len;
};
static_assert(24 + sizeof(frag_skb_cb) <= 48);
static inline frag_skb_cb* FRAG_CB(const skbuff* skb) { return (frag_skb_cb*)((u8*)skb->control_block + 24); }

#define IPFRAG_OK 0
#define IPFRAG_DUP 1
#define IPFRAG_OVERLAP 2

extern "C" {
int frag_family_setup(frag_family* f);
void frag_family_teardown(frag_family* f);
int frag_dir_create(frag_dir** fqdirp, frag_family* f, net* ns);
void frag_dir_quiesce(frag_dir* fqdir);
void frag_dir_destroy_later(frag_dir* fqdir);
frag_queue* frag_queue_lookup_create(frag_dir* fqdir, void* key);
int frag_queue_insert_frag(frag_queue* q, skbuff* skb, int offset, int end);
void* frag_reasm_head_prepare(frag_queue* q, skbuff* skb, skbuff* parent);
void frag_reasm_finish_chain(frag_queue* q, skbuff* head, void* reasm_data, bool try_coalesce);
skbuff* frag_queue_pull_first(frag_queue* q);
unsigned int frag_queue_purge_frags(frag_queue* q, drop_reason reason);
void frag_queue_finish(frag_queue* q, int* refs);
void frag_queue_destroy(frag_queue* q);
}

static inline void frag_queue_put(frag_queue* q, int refs) {
    if (refs && __atomic_sub_fetch(&q->refcnt.refs.counter, refs, __ATOMIC_SEQ_CST) == 0) frag_queue_destroy(q);
}
static inline long frag_mem_limit(const frag_dir* d) { return (long)atomic_long_read(&d->mem); }
static inline void sub_frag_mem_limit(frag_dir* d, long val) {
    __atomic_fetch_sub(&d->mem.counter, (unsigned long)val, __ATOMIC_SEQ_CST);
}
static inline void add_frag_mem_limit(frag_dir* d, long val) {
    __atomic_fetch_add(&d->mem.counter, (unsigned long)val, __ATOMIC_SEQ_CST);
}
