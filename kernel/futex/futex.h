// The futex code's private records: keys, buckets, queue entries and PI
// records.
#pragma once

#include <orvex/hrtimer.h>
#include <orvex/list.h>
#include <orvex/rtmutex.h>
#include <orvex/sched.h>

#define FLAGS_SIZE_32 0x02
#define FLAGS_SHARED 0x10
#define FLAGS_CLOCKRT 0x20
#define FLAGS_HAS_TIMEOUT 0x40
#define FLAGS_NUMA 0x80
#define FLAGS_STRICT 0x100
#define FLAGS_MPOL 0x200
#define FLAGS_UNLOCK 0x400
#define FLAGS_ROBUST_32 0x800

#define FUTEX_TID_MASK 0x3fffffffu
#define FUTEX_OWNER_DIED 0x40000000u
#define FUTEX_WAITERS 0x80000000u
#define FUTEX_BITSET_MATCH_ANY 0xffffffffu

// The user's robust-list anchor: the first entry (bit 0: a PI futex), the
// offset from an entry to its futex word, and the entry being locked or
// unlocked.  Each entry's first word links to the next; the list ends
// where it points back at the anchor.
struct robust_list_anchor {
    u32 first;
    s32 futex_offset;
    u32 pending;
};
static_assert(sizeof(robust_list_anchor) == 12, "the robust-list anchor is 12 bytes");

struct futex_key {
    unsigned long word0;  // address space (private) or inode sequence low word
    unsigned long word1;
    unsigned long word2;  // page address or file index
    unsigned long offset; // offset in the page, with the kind bits
    int node;
};

struct futex_bucket {
    list_head chain;  // entries in priority order
};

struct futex_pi_record {
    list_head list;
    rt_mutex pi_mutex;
    task_struct* owner;
    int refcount;
    futex_key key;
};

struct wake_queue_head;
struct futex_queue_entry;
typedef void (*futex_wake_fn)(wake_queue_head* wq, futex_queue_entry* q);

struct futex_queue_entry {
    int prio;
    list_head list;
    task_struct* task;
    futex_bucket* lock_ptr;
    futex_wake_fn wake;
    void* wake_data;
    futex_key key;
    futex_pi_record* pi_state;
    rt_mutex_waiter* rt_waiter;
    futex_key* requeue_pi_key;
    u32 bitset;
    int requeue_state;
};

int futex_key_get(user_ptr<u32> uaddr, unsigned int flags, futex_key* key, bool write);
futex_bucket* futex_bucket_of(const futex_key* key);
bool futex_key_match(const futex_key* a, const futex_key* b);
void futex_q_lock(futex_queue_entry* q, futex_bucket* hb);
void futex_q_unlock(futex_bucket* hb);
void futex_enqueue_locked(futex_queue_entry* q, futex_bucket* hb, task_struct* task);
void futex_enqueue_and_unlock(futex_queue_entry* q, futex_bucket* hb, task_struct* task);
futex_queue_entry* futex_find_top_waiter(futex_bucket* hb, const futex_key* key);
void futex_unqueue_locked(futex_queue_entry* q);
int futex_unqueue(futex_queue_entry* q);
int futex_read_locked(u32* dest, user_ptr<u32> from);
int futex_cmpxchg_locked(u32* found, user_ptr<u32> uaddr, u32 expected, u32 newval);
int futex_fault_in_writable(user_ptr<u32> uaddr);
void futex_wake_mark(wake_queue_head* wq, futex_queue_entry* q);
void futex_queue_entry_init(futex_queue_entry* q, u32 bitset);
hrtimer_sleeper* futex_timer_setup(ktime_t* time, hrtimer_sleeper* timeout, unsigned int flags, u64 slack);

int futex_wait_op(user_ptr<u32> uaddr, unsigned int flags, u32 val, ktime_t* abs_time, u32 bitset);
int futex_wake_waiters(user_ptr<u32> uaddr, unsigned int flags, user_ptr<u32> pending, int nr_wake, u32 bitset);
int futex_wake_with_op(user_ptr<u32> uaddr1, unsigned int flags, user_ptr<u32> uaddr2, int nr_wake, int nr_wake2,
                       int op);
int futex_requeue_op(user_ptr<u32> uaddr1, unsigned int flags1, user_ptr<u32> uaddr2, unsigned int flags2, int nr_wake,
                     int nr_requeue, u32* cmpval, int requeue_pi);
int futex_lock_pi_op(user_ptr<u32> uaddr, unsigned int flags, ktime_t* time, int trylock);
int futex_unlock_pi_op(user_ptr<u32> uaddr, unsigned int flags, user_ptr<u32> pending);
int futex_wait_requeue_pi_op(user_ptr<u32> uaddr, unsigned int flags, u32 val, ktime_t* abs_time, u32 bitset,
                             user_ptr<u32> uaddr2);

struct futex_vector_entry {
    u64 val;
    user_ptr<u32> uaddr;
    u32 flags;
    u32 reserved;
    futex_queue_entry q;
};
int futex_wait_vector(futex_vector_entry* vs, unsigned int count, hrtimer_sleeper* to);
