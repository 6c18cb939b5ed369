// Futexes: keys, the hashed buckets, queue entries, wait and wake,
// wake-with-operation, multiple waits, requeue, priority-inheriting
// futexes over rt-mutexes, and the exit clean-up of robust lists.
#include "futex.h"

#include <asm/uaccess.h>
#include <orvex/atomic64.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/mm.h>
#include <orvex/pagemap.h>
#include <orvex/pid.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/slab.h>
#include <orvex/uaccess.h>

extern "C" {
int futex_user_cmpxchg(u32* found, user_ptr<u32> uaddr, u32 old, u32 newval);
int futex_user_read(u32* val, user_ptr<const u32> uaddr);
int futex_user_write(user_ptr<u32> uaddr, u32 val);
}

// The size must stay a power of two, because the mask below is the size minus one: with 16 the
// mask is 15, and a hash of 0x2b lands in bucket 11.
#define FUTEX_HASH_SIZE 16
static const unsigned long futex_hash_mask = FUTEX_HASH_SIZE - 1;
static futex_bucket futex_table[FUTEX_HASH_SIZE];

extern "C" void futex_init() {
    for (auto& b : futex_table) INIT_LIST_HEAD(&b.chain);
    // The KiB figure is rounded up by adding 1023 before the division, so a table smaller than one
    // KiB is reported as 1 and not 0.
    printk(KERN_INFO "futex hash table entries: %lu (%lu bytes on %d NUMA nodes, total %lu KiB, %s).\n",
           (unsigned long)FUTEX_HASH_SIZE, (unsigned long)sizeof(futex_table), 1,
           (unsigned long)(sizeof(futex_table) + 1023) / 1024, "linear");
}

// ---- keys and buckets ----

// Shared futexes in file and shared-memory pages are named by their inode's
// sequence number, which no later inode reuses (an inode address could be).
static atomic64_t inode_seq_counter;

// Gives an inode its sequence number on first use. Zero means "not numbered yet", so numbers start
// at 1. If two callers draw 7 and 8 for the same inode and 7 is stored first, the second cmpxchg
// finds 7 and returns it, and 8 goes unused. Both therefore build the same key.
static u64 futex_inode_seq(inode* i) {
    // The field is a plain 64-bit word of the inode; the atomic64 forms
    // give its update the exclusion it needs.
    auto* seq = (atomic64_t*)&i->i_futex_seq;
    u64 old = (u64)atomic64_read(seq);
    if (old) return old;
    u64 n = (u64)atomic64_add_return(1, &inode_seq_counter);
    WARN_ON_ONCE(!n);
    old = (u64)atomic64_cmpxchg(seq, 0, (s64)n);
    return old ? old : n;
}

// Turns a user address into the key that waiters and wakers compare. The word must be 4-byte
// aligned, which leaves the low two bits of the offset free to mark the kind of key: 0 for
// private, 1 for inode-backed, 2 for shared anonymous memory. Address 0x12345678, private, gives
// word2 0x12345000 and offset 0x678. With write set, a page that cannot be written is refused with
// -EFAULT.
int futex_key_get(user_ptr<u32> uaddr, unsigned int flags, futex_key* key, bool write) {
    unsigned long address = user_ptr_addr(uaddr);
    if (address & 3) return -EINVAL;
    if (address >= USER_ADDR_LIMIT) return -EFAULT;
    mm_struct* mm = current->mm;
    key->node = -1;
    key->word1 = 0;
    key->word2 = address & PAGE_MASK;
    key->offset = address & 0xffc;
    if (!(flags & FLAGS_SHARED)) {
        // A private key needs no page lookup: the address space and the virtual address already
        // identify the word, so this path takes no page reference and cannot fault.
        key->word0 = (unsigned long)mm;
        return 0;
    }
    if (!mm) return -EFAULT;
    for (;;) {
        page* pg;
        bool ro = false;
        // Write access is tried first even for read-only callers, so that the lookup ends at the
        // page a writer would use. Only when that faults and the caller does not need to write is
        // a plain read lookup tried, with ro remembering it for the anonymous case below.
        long n = user_pages_get_fast(address & PAGE_MASK, 1, GUP_WRITE, &pg);
        if (n == -EFAULT && !write) {
            ro = true;
            n = user_pages_get_fast(address & PAGE_MASK, 1, 0, &pg);
        }
        if (n <= 0) return n ? (int)n : -EFAULT;
        folio* f = page_folio(pg);
        void* mapping = READ_ONCE(f->page_.mapping);
        if (!mapping) {
            // Between owners: in the swap cache or gaining a mapping means
            // look again; a page with no owner cannot name a futex.
            folio_lock(f);
            bool again = folio_test_flag(f, PG_swapcache) || READ_ONCE(f->page_.mapping);
            folio_unlock(f);
            folio_put(f);
            if (again) continue;
            return -EFAULT;
        }
        if (folio_test_anon(f)) {
            folio_put(f);
            if (ro) return -EFAULT;  // a read-only anonymous page cannot serve as a futex
            // Anonymous memory is keyed by address space and virtual address like a private futex,
            // but bit 1 of the offset keeps it apart from the private key of the same address.
            // Waiter and waker must therefore agree on FLAGS_SHARED.
            key->word0 = (unsigned long)mm;
            key->offset |= 0x2;
            return 0;
        }
        rcu_read_lock();
        page_cache_mapping* m = folio_mapping(f);
        // The mapping is read again under RCU. If it changed since the first look, or has lost its
        // host inode, the folio may now belong to something else, so the reference is dropped and
        // the lookup starts over.
        if ((void*)m != READ_ONCE(f->page_.mapping) || !m || !m->host) {
            rcu_read_unlock();
            folio_put(f);
            continue;
        }
        // The sequence number is split over word0 and word1, so its upper 32 bits survive where an
        // unsigned long has 32 bits.
        u64 seq = futex_inode_seq(m->host);
        key->word0 = (unsigned long)seq;
        key->word1 = (unsigned long)(seq >> 32);
        // The page is named by its index in the file, not by its address, so processes that map it
        // at different places get the same key. For the third page of a folio that starts at index
        // 8 this gives 10.
        key->word2 = folio_index(f) + (unsigned long)(pg - &f->page_);
        key->offset |= 0x1;
        rcu_read_unlock();
        folio_put(f);
        return 0;
    }
}

// The shift count must be between 1 and 31, as 0 would shift right by 32, which is undefined for a
// 32-bit value. The callers below pass constants in that range.
static u32 rol32(u32 w, unsigned s) { return (w << s) | (w >> (32 - s)); }

// Mixes three words and an initial value into one 32-bit hash. The order of the steps is part of
// the function: each line feeds on the result of the one before it.
static u32 jhash_words3(u32 a, u32 b, u32 c, u32 initval) {
    u32 x = 0xdeadbeef + (3u << 2) + initval;
    a += x;
    b += x;
    c += x;
    c ^= b; c -= rol32(b, 14);
    a ^= c; a -= rol32(c, 11);
    b ^= a; b -= rol32(a, 25);
    c ^= b; c -= rol32(b, 16);
    a ^= c; a -= rol32(c, 4);
    b ^= a; b -= rol32(a, 14);
    c ^= b; c -= rol32(b, 24);
    return c;
}

// The key's offset goes in as the initial value, so two words in the same page usually spread over
// different buckets. Unrelated keys can still share a bucket, which is why the chain walks in this
// file check futex_key_match on the entries they act on. The node field takes no part in hash or
// match.
futex_bucket* futex_bucket_of(const futex_key* key) {
    u32 h = jhash_words3((u32)key->word0, (u32)key->word1, (u32)key->word2, (u32)key->offset);
    return &futex_table[h & futex_hash_mask];
}

// A null key matches nothing, not even another null, so an entry without a requeue_pi_key can be
// passed in directly.
bool futex_key_match(const futex_key* a, const futex_key* b) {
    return a && b && a->word0 == b->word0 && a->word1 == b->word1 && a->word2 == b->word2 &&
           a->offset == b->offset;
}

// ---- bucket locks and entries ----
// A bucket's lock is a preemption-disabled section with interrupts off.

static unsigned long bucket_flags;
// Nesting depth of the section. The saved interrupt state belongs to the outermost hb_lock, and
// inner pairs leave it alone.
static int bucket_depth;
// Takes no bucket argument: one section covers the whole table. Functions that work on two buckets
// therefore lock once and may move entries between them. Code inside the section must not sleep,
// which is why user memory is read there with page faults disabled.
static void hb_lock() {
    unsigned long f = arch_local_irq_save();
    preempt_disable();
    // Interrupts are off by now, so the counter and the saved flags cannot be changed from an
    // interrupt. In a nested call the flags just read say "disabled"; storing them would make the
    // final unlock leave interrupts off.
    if (!bucket_depth++) bucket_flags = f;
}
static void hb_unlock() {
    // The flags are copied before the depth drops, and interrupts come back last, after preemption
    // has been enabled without a reschedule.
    unsigned long f = bucket_flags;
    bool last = !--bucket_depth;
    preempt_enable_no_resched();
    if (last) arch_local_irq_restore(f);
}

// Sets lock_ptr before the entry is on a chain. From then until a waker clears it, a non-null
// lock_ptr means "not woken yet" to futex_unqueue and to the sleep checks.
void futex_q_lock(futex_queue_entry* q, futex_bucket* hb) {
    q->lock_ptr = hb;
    hb_lock();
}
void futex_q_unlock(futex_bucket*) { hb_unlock(); }

// Inserts in ascending prio, where a smaller number is more urgent, and behind entries of equal
// prio. Values above 100 are capped at 100, so tasks at or beyond it queue first come, first
// served. With 10, 100, 100 on the chain, a new 50 goes before the first 100, and a new 100 finds
// nothing larger and goes to the tail. The bucket must be locked.
void futex_enqueue_locked(futex_queue_entry* q, futex_bucket* hb, task_struct* task) {
    q->prio = task->normal_prio < 100 ? task->normal_prio : 100;
    list_head* pos = &hb->chain;
    futex_queue_entry* e;
    list_for_each_entry(e, &hb->chain, list) {
        if (e->prio > q->prio) {
            pos = &e->list;
            break;
        }
    }
    list_add_tail(&q->list, pos);
    q->task = task;
}

void futex_enqueue_and_unlock(futex_queue_entry* q, futex_bucket* hb, task_struct* task) {
    futex_enqueue_locked(q, hb, task);
    futex_q_unlock(hb);
}

// The first entry of the bucket, in its priority order, waiting on key.
futex_queue_entry* futex_find_top_waiter(futex_bucket* hb, const futex_key* key) {
    futex_queue_entry* q;
    list_for_each_entry(q, &hb->chain, list)
        if (futex_key_match(&q->key, key)) return q;
    return nullptr;
}

void futex_unqueue_locked(futex_queue_entry* q) {
    WARN_ON_ONCE(list_empty(&q->list));
    list_del_init(&q->list);
}

// Takes the caller's entry off its bucket. Returns 1 when the entry had not been woken, and 0 when
// a waker had already unlinked it and cleared lock_ptr, in which case the wait succeeded.
int futex_unqueue(futex_queue_entry* q) {
    for (;;) {
        futex_bucket* hb = READ_ONCE(q->lock_ptr);
        if (!hb) return 0;
        hb_lock();
        // A requeue can move the entry to another bucket between the read of lock_ptr and the
        // lock. The pointer is checked again under the lock, and the loop starts over if it
        // differs.
        if (hb == READ_ONCE(q->lock_ptr)) {
            // PI entries own a reference to a record and must leave through futex_unqueue_pi,
            // which drops it.
            BUG_ON(q->pi_state);
            if (!list_empty(&q->list)) list_del_init(&q->list);
            hb_unlock();
            return 1;
        }
        hb_unlock();
    }
}

// Reads the word while the bucket is locked. A page that is not present gives an error instead of
// a fault that could sleep. The callers then unlock, touch the word with faults allowed, and try
// again.
int futex_read_locked(u32* dest, user_ptr<u32> from) {
    // Four bytes are accessed, so the last one must lie below the limit too: with a limit L,
    // address L-4 passes and L-3 is refused.
    if (user_ptr_addr(from) >= USER_ADDR_LIMIT - 3) return -EFAULT;
    pagefault_disable_count();
    int r = futex_user_read(dest, user_ptr_cast<const u32>(from));
    pagefault_enable_count();
    return r;
}

// A zero return means that the access worked, not that the word was changed. The caller must
// compare *found with expected to learn whether newval was stored.
int futex_cmpxchg_locked(u32* found, user_ptr<u32> uaddr, u32 expected, u32 newval) {
    if (user_ptr_addr(uaddr) >= USER_ADDR_LIMIT - 3) return -EFAULT;
    pagefault_disable_count();
    int r = futex_user_cmpxchg(found, uaddr, expected, newval);
    pagefault_enable_count();
    return r;
}

// The word is touched once with faults allowed, which maps it.
int futex_fault_in_writable(user_ptr<u32> uaddr) {
    u32 v;
    if (futex_user_read(&v, user_ptr_cast<const u32>(uaddr))) return -EFAULT;
    u32 found;
    // Exchanging the value for itself demands write access without altering the word. If another
    // thread changes it in between, the exchange stores nothing and the call still succeeds, since
    // the page has been reached. This may sleep, so the bucket must not be locked.
    return futex_user_cmpxchg(&found, uaddr, v, v) ? -EFAULT : 0;
}

static int futex_get_value(u32* dest, user_ptr<u32> from) {
    if (user_ptr_addr(from) >= USER_ADDR_LIMIT - 3) return -EFAULT;
    return futex_user_read(dest, user_ptr_cast<const u32>(from)) ? -EFAULT : 0;
}

// Resets the entry to plain-waiter defaults. Callers that wait on behalf of a PI futex fill in
// rt_waiter and requeue_pi_key afterwards, and doing it earlier would lose them.
void futex_queue_entry_init(futex_queue_entry* q, u32 bitset) {
    *q = futex_queue_entry{};
    INIT_LIST_HEAD(&q->list);
    q->wake = futex_wake_mark;
    q->bitset = bitset;
}

// Prepares the timer without arming it. Null means there is no time-out, and callers test the
// returned pointer for that. The deadline is absolute, so a wait that is repeated or restarted
// does not grow longer.
hrtimer_sleeper* futex_timer_setup(ktime_t* time, hrtimer_sleeper* timeout, unsigned int flags, u64) {
    if (!time) return nullptr;
    hrtimer_sleeper_setup(timeout, (flags & FLAGS_CLOCKRT) ? CLOCK_REALTIME : CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    return timeout;
}

// ---- wake ----

static void futex_wake_mark_locked(wake_queue_head* wq, futex_queue_entry* q) {
    // A PI waiter must get its lock through the rt-mutex. Waking it as a plain waiter would let it
    // go on without owning the futex.
    if (WARN(q->pi_state || q->rt_waiter, "refusing to wake PI futex\n")) return;
    list_del_init(&q->list);
    // The null pointer is the wake-up message: futex_unqueue returns 0 on it and futex_wait_sleep
    // skips its schedule(). The release order makes the unlinking visible to a waiter that sees
    // the null.
    __atomic_store_n(&q->lock_ptr, (futex_bucket*)nullptr, __ATOMIC_RELEASE);
    wake_queue_add_task_safe(wq, q->task);
}

void futex_wake_mark(wake_queue_head* wq, futex_queue_entry* q) {
    // The wake queue is flushed after the bucket is unlocked, when the waiter may already be on
    // its way out, so the task is pinned first.
    get_task_struct(q->task);
    futex_wake_mark_locked(wq, q);
}

// Clears the user's pending-operation field once a robust futex has been released. True means that
// the field was written. If the write fails and the field belongs to the current task's registered
// list, the registration is dropped as well, so the exit clean-up will skip that list.
static bool futex_clear_robust_pending(user_ptr<u32> pending, unsigned int flags) {
    if (!(flags & FLAGS_ROBUST_32)) return false;
    if (user_ptr_addr(pending) < USER_ADDR_LIMIT - 3 && !futex_user_write(pending, 0)) return true;
    if (!!current->robust_list && pending == user_ptr_member(current->robust_list, pending))
        current->robust_list = user_ptr<robust_list_anchor>{};
    return false;
}

// Wakes up to nr_wake waiters whose bit set shares a bit with bitset, and returns how many. An
// empty bitset could match nobody and is refused.
int futex_wake_waiters(user_ptr<u32> uaddr, unsigned int flags, user_ptr<u32> pending, int nr_wake, u32 bitset) {
    if (!bitset) return -EINVAL;
    futex_key key;
    int ret = futex_key_get(uaddr, flags, &key, false);
    if (ret) return ret;
    if (flags & FLAGS_UNLOCK) {
        // The key was computed first on purpose: once the word reads 0 another thread can take the
        // lock and even unmap the page, and the waiters could then no longer be looked up.
        if (futex_user_write(uaddr, 0)) return -EFAULT;
        if (!futex_clear_robust_pending(pending, flags)) return -EFAULT;
    }
    // The loop below counts after it wakes, so an nr_wake of 0 still wakes one matching waiter.
    // With FLAGS_STRICT, 0 means none.
    if ((flags & FLAGS_STRICT) && !nr_wake) return 0;
    futex_bucket* hb = futex_bucket_of(&key);
    DEFINE_WAKE_Q(wq);
    hb_lock();
    futex_queue_entry *q, *n;
    list_for_each_entry_safe(q, n, &hb->chain, list) {
        if (!futex_key_match(&q->key, &key)) continue;
        if (q->pi_state || q->rt_waiter) {
            // A PI waiter on this key means that the caller used the wrong operation. The error
            // replaces the count, but waiters already marked are still woken by the flush.
            ret = -EINVAL;
            break;
        }
        if (!(q->bitset & bitset)) continue;
        q->wake(&wq, q);
        if (++ret >= nr_wake) break;
    }
    hb_unlock();
    // Waking after the unlock keeps the section with interrupts off short.
    wake_queue_flush(&wq);
    return ret;
}

// The operation word: op (bits 28-30), the shift flag (bit 31), the
// comparison (24-27), the operation's argument (12-23) and the
// comparison's argument (0-11), both signed 12-bit values.
static int futex_atomic_op_inuser(unsigned int encoded_op, user_ptr<u32> uaddr) {
    // As an example, 0x15003002 decodes to op 1, cmp 5, oparg 3 and cmparg 2: add 3 to the word
    // and report whether its old value was greater than 2.
    unsigned int op = (encoded_op & 0x70000000) >> 28;
    unsigned int cmp = (encoded_op & 0x0f000000) >> 24;
    // The left shift puts the field's top bit in the sign position and the arithmetic right shift
    // extends it, so a field of 0xfff becomes -1.
    int oparg = (int)(encoded_op << 8) >> 20;
    int cmparg = (int)(encoded_op << 20) >> 20;
    if (encoded_op & 0x80000000) {
        if (oparg < 0 || oparg > 31) {
            if (__printk_ratelimit(__func__))
                printk(KERN_INFO "futex_wake_op: %s tries to shift op by %d; fix this program\n", current->comm,
                       oparg);
            // Out-of-range shift counts are reduced modulo 32 and not refused: 33 becomes 1, and
            // the operand is then 1 << 1 = 2.
            oparg &= 31;
        }
        oparg = 1 << oparg;
    }
    u32 oldval, found;
    pagefault_disable_count();
    int ret = futex_user_read(&oldval, user_ptr_cast<const u32>(uaddr));
    // A compare-and-exchange loop: when another thread changed the word, the new value is computed
    // again from what was found. On success oldval holds the value just before the operation,
    // which the comparison below needs.
    while (!ret) {
        u32 nv;
        switch (op) {
            case 0: nv = (u32)oparg; break;
            case 1: nv = oldval + (u32)oparg; break;
            case 2: nv = oldval | (u32)oparg; break;
            case 3: nv = oldval & ~(u32)oparg; break;
            case 4: nv = oldval ^ (u32)oparg; break;
            // This continue belongs to the while loop. With ret now set, the loop condition ends
            // it before anything is stored.
            default: ret = -ENOSYS; continue;
        }
        ret = futex_user_cmpxchg(&found, uaddr, oldval, nv);
        if (ret || found == oldval) break;
        oldval = found;
    }
    pagefault_enable_count();
    if (ret) return ret;
    // The comparison is signed, to match the sign-extended argument: an old value of 0xffffffff
    // counts as -1.
    int o = (int)oldval;
    switch (cmp) {
        case 0: return o == cmparg;
        case 1: return o != cmparg;
        case 2: return o < cmparg;
        case 3: return o >= cmparg;
        case 4: return o <= cmparg;
        case 5: return o > cmparg;
        default: return -ENOSYS;
    }
}

// Changes the word at uaddr2 atomically, wakes waiters on uaddr1, and also wakes waiters on uaddr2
// if the old value met the comparison. The lock is held from the operation through both walks, so
// no waiter can queue on either key in between.
int futex_wake_with_op(user_ptr<u32> uaddr1, unsigned int flags, user_ptr<u32> uaddr2, int nr_wake, int nr_wake2,
                       int op) {
    futex_key key1, key2;
    int ret = futex_key_get(uaddr1, flags, &key1, false);
    if (ret) return ret;
    ret = futex_key_get(uaddr2, flags, &key2, true);
    if (ret) return ret;
    futex_bucket* hb1 = futex_bucket_of(&key1);
    futex_bucket* hb2 = futex_bucket_of(&key2);
    DEFINE_WAKE_Q(wq);
    int op_ret;
    for (;;) {
        hb_lock();
        op_ret = futex_atomic_op_inuser((unsigned)op, uaddr2);
        // Leaves the loop with the lock still held. Of the errors, -EFAULT alone is worth a retry,
        // after the page has been made writable with the lock dropped.
        if (op_ret >= 0) break;
        hb_unlock();
        if (op_ret != -EFAULT) return op_ret;
        if (futex_fault_in_writable(uaddr2)) return -EFAULT;
    }
    ret = 0;
    futex_queue_entry *q, *n;
    list_for_each_entry_safe(q, n, &hb1->chain, list) {
        if (!futex_key_match(&q->key, &key1)) continue;
        if (q->pi_state || q->rt_waiter) {
            ret = -EINVAL;
            goto out;
        }
        q->wake(&wq, q);
        if (++ret >= nr_wake) break;
    }
    if (op_ret > 0) {
        // The second queue has its own count, so nr_wake2 is not used up by the first. Two waiters
        // woken on uaddr1 and one on uaddr2 return 3.
        int op2 = 0;
        list_for_each_entry_safe(q, n, &hb2->chain, list) {
            if (!futex_key_match(&q->key, &key2)) continue;
            if (q->pi_state || q->rt_waiter) {
                ret = -EINVAL;
                goto out;
            }
            q->wake(&wq, q);
            if (++op2 >= nr_wake2) break;
        }
        ret += op2;
    }
out:
    hb_unlock();
    wake_queue_flush(&wq);
    return ret;
}

// ---- wait ----

static int futex_wait_prepare(user_ptr<u32> uaddr, u32 val, unsigned int flags, futex_queue_entry* q,
                              futex_bucket** hbp) {
    // Each pass computes the key again, because a shared mapping may have changed while the word
    // was read with faults allowed. On success the task is queued and marked as sleeping, but has
    // not slept yet.
    for (;;) {
        int ret = futex_key_get(uaddr, flags, &q->key, false);
        if (ret) return ret;
        futex_bucket* hb = futex_bucket_of(&q->key);
        futex_q_lock(q, hb);
        u32 uval;
        ret = futex_read_locked(&uval, uaddr);
        if (ret) {
            futex_q_unlock(hb);
            if (futex_get_value(&uval, uaddr)) return -EFAULT;
            continue;
        }
        // The word is compared and the entry queued in one locked section. A waker changes the
        // word first and takes the lock afterwards, so it either makes this test fail or finds the
        // entry on the chain. Without the lock a wake-up could fall between the two steps and be
        // lost.
        if (uval != val) {
            futex_q_unlock(hb);
            return -EAGAIN;
        }
        // The state is set before the entry becomes visible. A wake-up that arrives before
        // schedule() puts the task back to running, and schedule() then does not block it.
        set_current_state(TASK_INTERRUPTIBLE | TASK_FREEZABLE);
        futex_enqueue_and_unlock(q, hb, current);
        *hbp = hb;
        return 0;
    }
}

static void futex_wait_sleep(futex_queue_entry* q, hrtimer_sleeper* timeout, ktime_t* abs) {
    if (timeout) hrtimer_sleeper_arm(timeout, *abs, current->timer_slack_ns, HRTIMER_MODE_ABS);
    // Skips the sleep if a waker has already cleared lock_ptr or the timer has already fired,
    // which shows as a null timeout->task.
    if (READ_ONCE(q->lock_ptr) && (!timeout || timeout->task)) schedule();
    __set_current_state(TASK_RUNNING);
}

// Repeats the wait until there is a real reason to return. The order of the checks matters: a
// wake-up wins over an expired timer, and both win over a signal, so a wake-up that used up a
// waker's count is not reported as a failure. With none of the three, the task queues again, and
// gets -EAGAIN if the word has changed by then.
static int futex_wait_inner(user_ptr<u32> uaddr, unsigned int flags, u32 val, hrtimer_sleeper* to, ktime_t* abs,
                            u32 bitset) {
    if (!bitset) return -EINVAL;
    futex_queue_entry q;
    futex_queue_entry_init(&q, bitset);
    for (;;) {
        futex_bucket* hb;
        int ret = futex_wait_prepare(uaddr, val, flags, &q, &hb);
        if (ret) return ret;
        futex_wait_sleep(&q, to, abs);
        if (!futex_unqueue(&q)) return 0;
        if (to && !to->task) return -ETIMEDOUT;
        if (signal_pending(current)) return -ERESTARTSYS;
    }
}

// The restart record of an interrupted timed wait: address, expected
// value, flags, bit set and the absolute time-out (high word first).
enum { RB_UADDR, RB_VAL, RB_FLAGS, RB_BITSET, RB_TIME_HI, RB_TIME_LO };

static long futex_wait_restart_fn(restart_block* rb) {
    user_ptr<u32> uaddr = user_ptr_from_addr<u32>(rb->data[RB_UADDR]);
    unsigned int flags = (unsigned int)rb->data[RB_FLAGS];
    // The cast to u32 keeps the low word from being sign-extended over the high one. A high word
    // of 2 and a low word of 5 give 2 * 2^32 + 5.
    ktime_t t = (ktime_t)(((u64)rb->data[RB_TIME_HI] << 32) | (u32)rb->data[RB_TIME_LO]);
    // The record is used up before the wait runs again. If that wait is interrupted too,
    // futex_wait_op fills it in anew.
    rb->fn = restart_not_possible;
    return futex_wait_op(uaddr, flags & ~FLAGS_HAS_TIMEOUT, (u32)rb->data[RB_VAL],
                         (flags & FLAGS_HAS_TIMEOUT) ? &t : nullptr, (u32)rb->data[RB_BITSET]);
}

int futex_wait_op(user_ptr<u32> uaddr, unsigned int flags, u32 val, ktime_t* abs_time, u32 bitset) {
    hrtimer_sleeper timeout;
    hrtimer_sleeper* to = futex_timer_setup(abs_time, &timeout, flags, current->timer_slack_ns);
    int ret = futex_wait_inner(uaddr, flags, val, to, abs_time, bitset);
    // The timer lives on this stack frame and must be stopped before the function returns.
    if (to) hrtimer_cancel(&to->timer);
    // An untimed wait keeps -ERESTARTSYS, as there is no deadline to carry over. A timed wait goes
    // through the restart record.
    if (ret == -ERESTARTSYS && to) {
        // Restarted after a stop or a handler-less signal, the wait keeps
        // its original deadline.
        restart_block* rb = &current->restart;
        rb->fn = futex_wait_restart_fn;
        rb->data[RB_UADDR] = user_ptr_addr(uaddr);
        rb->data[RB_VAL] = val;
        rb->data[RB_FLAGS] = flags | FLAGS_HAS_TIMEOUT;
        rb->data[RB_BITSET] = bitset;
        rb->data[RB_TIME_HI] = (unsigned long)((u64)*abs_time >> 32);
        rb->data[RB_TIME_LO] = (unsigned long)(u32)*abs_time;
        ret = -ERESTART_RESTARTBLOCK;
    }
    return ret;
}

// ---- multiple waits ----

static int futex_unqueue_vector(futex_vector_entry* v, int count) {
    // Takes all entries off their buckets, even after finding one that was woken, because they
    // must not stay queued once the wait ends. If several were woken, the highest index is
    // returned; -1 means none.
    int ret = -1;
    for (int i = 0; i < count; i++)
        if (!futex_unqueue(&v[i].q)) ret = i;
    return ret;
}

// Queues every entry whose word still holds its expected value, with the
// task already in its sleeping state: 0 when all are queued, 1 when one
// was woken meanwhile (its index in *woken), else an error.  After a fault
// the word is read normally and the setup starts again; only shared keys
// can change in between.
static int futex_vector_setup(futex_vector_entry* vs, unsigned int count, int* woken) {
    bool retry = false;
    for (;;) {
        for (unsigned i = 0; i < count; i++) {
            futex_vector_entry* v = &vs[i];
            if (retry && (v->flags & 0x80)) continue;  // private keys stay valid
            unsigned int flags = (v->flags & 0x80) ? FLAGS_SIZE_32 : (FLAGS_SIZE_32 | FLAGS_SHARED);
            int ret = futex_key_get(v->uaddr, flags, &v->q.key, false);
            if (ret) return ret;
        }
        // One state covers the whole array. A wake-up on an early entry while later ones are still
        // being queued makes the task runnable, and that must not be overwritten by setting the
        // state again for each entry.
        set_current_state(TASK_INTERRUPTIBLE | TASK_FREEZABLE);
        unsigned i;
        u32 uval = 0;
        int fault = 0;
        for (i = 0; i < count; i++) {
            futex_vector_entry* v = &vs[i];
            futex_bucket* hb = futex_bucket_of(&v->q.key);
            futex_q_lock(&v->q, hb);
            fault = futex_read_locked(&uval, v->uaddr);
            if (!fault && uval == (u32)v->val) {
                futex_enqueue_and_unlock(&v->q, hb, current);
                continue;
            }
            futex_q_unlock(hb);
            break;
        }
        if (i == count) return 0;
        // The task goes back to running before the clean-up and the faulting read, either of which
        // could otherwise meet it in a sleeping state.
        __set_current_state(TASK_RUNNING);
        *woken = futex_unqueue_vector(vs, (int)i);
        // Entries before i were queued, and one may have been woken already. That wake-up counts
        // for more than the mismatch or fault at entry i, so it is reported first.
        if (*woken >= 0) return 1;
        if (!fault) return -EAGAIN;
        if (futex_get_value(&uval, vs[i].uaddr)) return -EFAULT;
        retry = true;
    }
}

// Waits until one of the entries is woken and returns its index. A negative value is an error,
// -EAGAIN if a word did not hold its expected value.
int futex_wait_vector(futex_vector_entry* vs, unsigned int count, hrtimer_sleeper* to) {
    for (;;) {
        int woken = -1;
        int ret = futex_vector_setup(vs, count, &woken);
        if (ret) return ret > 0 ? woken : ret;
        bool all_queued = true;
        for (unsigned i = 0; i < count; i++)
            if (!READ_ONCE(vs[i].q.lock_ptr)) all_queued = false;
        if (all_queued && (!to || to->task)) schedule();
        __set_current_state(TASK_RUNNING);
        woken = futex_unqueue_vector(vs, (int)count);
        if (woken >= 0) return woken;
        if (to && !to->task) return -ETIMEDOUT;
        if (signal_pending(current)) return -ERESTARTSYS;
    }
}

// ---- requeue ----

int futex_requeue_op(user_ptr<u32> uaddr1, unsigned int flags1, user_ptr<u32> uaddr2, unsigned int flags2, int nr_wake,
                     int nr_requeue, u32* cmpval, int requeue_pi) {
    if (nr_wake < 0 || nr_requeue < 0) return -EINVAL;
    if (requeue_pi) {
        // Declared here because the definition comes further down, next to the requeue state
        // machine that it uses.
        extern int futex_requeue_to_pi(user_ptr<u32>, unsigned int, user_ptr<u32>, unsigned int, int, int, u32*);
        return futex_requeue_to_pi(uaddr1, flags1, uaddr2, flags2, nr_wake, nr_requeue, cmpval);
    }
    futex_key key1, key2;
    int ret = futex_key_get(uaddr1, flags1, &key1, false);
    if (ret) return ret;
    ret = futex_key_get(uaddr2, flags2, &key2, false);
    if (ret) return ret;
    futex_bucket* hb1 = futex_bucket_of(&key1);
    futex_bucket* hb2 = futex_bucket_of(&key2);
    DEFINE_WAKE_Q(wq);
    for (;;) {
        hb_lock();
        if (!cmpval) break;
        u32 curval;
        ret = futex_read_locked(&curval, uaddr1);
        if (ret) {
            hb_unlock();
            if (futex_get_value(&curval, uaddr1)) return -EFAULT;
            continue;
        }
        // Checking the word under the lock ensures that the waiters being moved still wait for the
        // state the caller saw. A changed word gives -EAGAIN and nobody is woken or moved.
        if (curval != *cmpval) {
            hb_unlock();
            return -EAGAIN;
        }
        break;
    }
    int task_count = 0;
    ret = 0;
    futex_queue_entry *q, *n;
    list_for_each_entry_safe(q, n, &hb1->chain, list) {
        // The first nr_wake matches are woken and the next nr_requeue are moved. With 1 and 2 the
        // walk ends when task_count reaches 3. The subtraction form avoids adding two large
        // limits, which could overflow.
        if (task_count - nr_wake >= nr_requeue) break;
        if (!futex_key_match(&q->key, &key1)) continue;
        if (q->pi_state || q->rt_waiter || q->requeue_pi_key) {
            ret = -EINVAL;
            break;
        }
        if (++task_count <= nr_wake) {
            q->wake(&wq, q);
            continue;
        }
        // Within one bucket it is enough to change the key. Otherwise the entry is inserted by
        // priority in the new chain, and lock_ptr follows it so that futex_unqueue can tell that
        // it moved.
        if (hb1 != hb2) {
            list_del(&q->list);
            futex_enqueue_locked(q, hb2, q->task);
            WRITE_ONCE(q->lock_ptr, hb2);
        }
        q->key = key2;
    }
    hb_unlock();
    wake_queue_flush(&wq);
    return ret ? ret : task_count;
}

// ---- priority-inheriting futexes ----

// Every task keeps one spare record, allocated before any bucket lock is
// taken, so that attaching never allocates with the lock held.
int futex_pi_cache_refill() {
    // A leftover record is reused, so this can be called ahead of an operation that may turn out
    // not to need one. It may sleep and has to run before hb_lock.
    if (current->pi_state_cache) return 0;
    auto* ps = (futex_pi_record*)kzalloc(sizeof(futex_pi_record), GFP_KERNEL);
    if (!ps) return -ENOMEM;
    INIT_LIST_HEAD(&ps->list);
    ps->refcount = 1;
    current->pi_state_cache = (futex_pi_state*)ps;
    return 0;
}

static futex_pi_record* futex_pi_cache_take() {
    auto* ps = (futex_pi_record*)current->pi_state_cache;
    WARN_ON_ONCE(!ps);
    current->pi_state_cache = nullptr;
    return ps;
}

// Moves the record (and the rt-mutex it stands for) to a new owner's list.
static void futex_pi_set_owner(futex_pi_record* ps, task_struct* new_owner) {
    // Keeps one rule: a record is on its owner's pi_state_list exactly while owner is set. The
    // exit clean-up finds a task's records through that list. The bucket must be locked.
    if (ps->owner) list_del_init(&ps->list);
    ps->owner = new_owner;
    if (new_owner) list_add(&ps->list, &new_owner->pi_state_list);
}

// Drops one reference. The count is a plain integer, so callers hold the bucket lock.
static void futex_pi_put(futex_pi_record* ps) {
    if (--ps->refcount) return;
    // The last reference can go while an owner is still named, for instance when the waiters have
    // given up. The record then leaves the owner's list and the rt-mutex forgets its proxy owner
    // before the memory is reused.
    if (ps->owner) {
        unsigned long f = rt_mutex_wait_lock_enter(&ps->pi_mutex);
        list_del_init(&ps->list);
        ps->owner = nullptr;
        rt_mutex_clear_proxy_owner(&ps->pi_mutex);
        rt_mutex_wait_lock_leave(&ps->pi_mutex, f);
    }
    // The record refills the current task's spare slot if that is empty, which saves the next PI
    // operation an allocation.
    if (!current->pi_state_cache) {
        ps->refcount = 1;
        current->pi_state_cache = (futex_pi_state*)ps;
    } else {
        kfree(ps);
    }
}

extern "C" task_struct* find_task_by_vpid(int pid);
// Futex words hold thread ids as the caller's pid namespace numbers them.
static u32 futex_tid(task_struct* t) { return (u32)task_pid_vnr(t) & FUTEX_TID_MASK; }

// A new record for the PI futex of key, its rt-mutex owned by `owner` on
// its behalf.  Bucket lock held.
static futex_pi_record* futex_pi_attach_new(const futex_key* key, task_struct* owner) {
    futex_pi_record* ps = futex_pi_cache_take();
    if (!ps) return nullptr;
    rt_mutex_core_init(&ps->pi_mutex);
    rt_mutex_set_proxy_owner(&ps->pi_mutex, owner);
    INIT_LIST_HEAD(&ps->list);
    // Cleared first because futex_pi_set_owner unlinks the record whenever an owner is already
    // set.
    ps->owner = nullptr;
    futex_pi_set_owner(ps, owner);
    ps->refcount = 1;
    ps->key = *key;
    return ps;
}

// Joins the record of the futex's kernel waiters, after checking that the
// word and the record agree on the owner.
static int futex_pi_attach_existing(u32 uval, futex_pi_record* ps, futex_pi_record** out) {
    if (!ps) return -EINVAL;  // a plain waiter on a PI futex
    u32 pid = uval & FUTEX_TID_MASK;
    // With the died bit set the word may lack a thread id. If the record has no owner, the id must
    // be 0. If it has one, the id must be 0 or that owner's. Without the bit the two must agree
    // exactly, and any other mix means that user space has overwritten the word.
    if (uval & FUTEX_OWNER_DIED) {
        if (!ps->owner) {
            if (pid) return -EINVAL;
        } else if (pid && pid != futex_tid(ps->owner)) {
            return -EINVAL;
        }
    } else if (!ps->owner || pid != futex_tid(ps->owner)) {
        return -EINVAL;
    }
    ps->refcount++;
    *out = ps;
    return 0;
}

// The owner named in the word is gone: -ESRCH when the word still says
// what we stored, -EAGAIN when it changed meanwhile.
static int futex_pi_owner_gone(user_ptr<u32> uaddr, u32 uval) {
    u32 cur;
    if (futex_read_locked(&cur, uaddr)) return -EFAULT;
    return cur == uval ? -ESRCH : -EAGAIN;
}

// Bucket locked.  1: the word now names `task` (no kernel waiters yet);
// 0: *ps is the record to wait on (a reference taken); -EBUSY with
// *exiting: the owner is in its exit clean-up; other errors as returned.
static int futex_pi_lock_atomic(user_ptr<u32> uaddr, futex_bucket* hb, const futex_key* key, futex_pi_record** ps,
                                task_struct* task, task_struct** exiting, bool set_waiters) {
    u32 uval, found, vpid = futex_tid(task);
    if (futex_read_locked(&uval, uaddr)) return -EFAULT;
    // The task already owns the futex, and waiting would block it on itself.
    if ((uval & FUTEX_TID_MASK) == vpid) return -EDEADLK;
    futex_queue_entry* top = futex_find_top_waiter(hb, key);
    // Where waiters are queued, their record decides who the owner is, so the new waiter joins it
    // instead of building a second record for the same futex.
    if (top) return futex_pi_attach_existing(uval, top->pi_state, ps);
    if (!(uval & FUTEX_TID_MASK)) {
        // Taking a free futex keeps the died bit, so that the new owner learns that the last one
        // exited while holding it. Thread id 100 on a word of 0x40000000 stores 0x40000064.
        u32 nv = vpid | (uval & FUTEX_OWNER_DIED) | (set_waiters ? FUTEX_WAITERS : 0);
        if (futex_cmpxchg_locked(&found, uaddr, uval, nv)) return -EFAULT;
        if (found != uval) return -EAGAIN;
        if (set_waiters) {
            *ps = futex_pi_attach_new(key, task);
            if (!*ps) return -ENOMEM;
        }
        return 1;
    }
    if (!(uval & FUTEX_WAITERS)) {
        // The waiters bit must be in the word before the task sleeps. It makes the owner's
        // user-space exchange from its thread id to 0 fail, so the owner has to enter the kernel
        // to unlock.
        if (futex_cmpxchg_locked(&found, uaddr, uval, uval | FUTEX_WAITERS)) return -EFAULT;
        if (found != uval) return -EAGAIN;
        uval |= FUTEX_WAITERS;
    }
    task_struct* owner = find_task_by_vpid((int)(uval & FUTEX_TID_MASK));
    if (!owner) return futex_pi_owner_gone(uaddr, uval);
    if (owner->process_flags & PF_KTHREAD) return -EPERM;
    unsigned long f = arch_local_irq_save();
    unsigned int state = owner->futex_state;
    arch_local_irq_restore(f);
    if (state == 1) {
        // The reference keeps the exiting task valid after the bucket is unlocked.
        // futex_wait_owner_exit drops it.
        get_task_struct(owner);
        *exiting = owner;
        return -EBUSY;
    }
    if (state == 2) return futex_pi_owner_gone(uaddr, uval);
    // Low offset bits of 0 mean a private key, which threads of the same address space alone can
    // own. An id naming an outside task is refused.
    if (!(key->offset & 3) && owner->mm != current->mm) return -EPERM;
    *ps = futex_pi_attach_new(key, owner);
    return *ps ? 0 : -ENOMEM;
}

// After -EBUSY: waits until the exiting owner's clean-up is done (its
// exit mutex is held throughout), so that the retry sees the outcome.
static void futex_wait_owner_exit(int ret, task_struct* exiting) {
    // Callers pass -EAGAIN here as well. In that case no task was handed over and there is nothing
    // to wait for.
    if (ret != -EBUSY) {
        WARN_ON_ONCE(exiting);
        return;
    }
    if (WARN_ON_ONCE(!exiting)) return;
    mutex_lock(&exiting->futex_exit_mutex);
    mutex_unlock(&exiting->futex_exit_mutex);
    put_task_struct(exiting);
}

// The bucket of an entry that a requeue may have moved.
static void futex_lock_entry_bucket(futex_queue_entry*) { hb_lock(); }

static void futex_unqueue_pi(futex_queue_entry* q) {
    // The entry may already be off the chain, as futex_unlock_pi_op unlinks entries that have no
    // rt-mutex waiter behind them.
    if (!list_empty(&q->list)) list_del_init(&q->list);
    BUG_ON(!q->pi_state);
    futex_pi_put(q->pi_state);
    q->pi_state = nullptr;
    q->lock_ptr = nullptr;
}

// Makes the word and the record name the rt-mutex's real owner: `argowner`
// (the current task, which holds the rt-mutex) or, when none, whoever got
// it.  1 when the current task owns the futex now, 0 when not, or an error.
// Bucket locked; dropped and retaken around faults.
static int futex_pi_fix_state_owner(user_ptr<u32> uaddr, futex_queue_entry* q, task_struct* argowner) {
    futex_pi_record* ps = q->pi_state;
    task_struct* oldowner = ps->owner;
    for (;;) {
        task_struct* newowner = nullptr;
        int err = 0;
        if (!argowner) {
            // No argowner means that this task did not get the rt-mutex, yet the record named it
            // owner. If that has been put right meanwhile, nothing is left to do. Otherwise one
            // more trylock may settle it, and failing that the rt-mutex tells who the owner is.
            if (ps->owner != current) return 0;
            if (rt_mutex_proxy_trylock_locked(&ps->pi_mutex)) return 1;
            newowner = rt_mutex_owner(&ps->pi_mutex);
            // The rt-mutex can be between owners for a moment. Going round again with the lock
            // dropped gives the next owner time to appear.
            if (!newowner) err = -EAGAIN;
        } else {
            WARN_ON_ONCE(argowner != current);
            if (ps->owner == argowner) return 1;
            newowner = argowner;
        }
        if (!err) {
            u32 newtid = futex_tid(newowner) | FUTEX_WAITERS;
            // A record without an owner was left behind by a task that exited, so the new owner is
            // told through the died bit.
            if (!ps->owner) newtid |= FUTEX_OWNER_DIED;
            u32 uval, cur;
            err = futex_read_locked(&uval, uaddr);
            while (!err) {
                err = futex_cmpxchg_locked(&cur, uaddr, uval, (uval & FUTEX_OWNER_DIED) | newtid);
                if (err) break;
                if (cur == uval) {
                    // The record changes after the word has been written, with the lock still
                    // held, so others who take the lock see the two agree.
                    futex_pi_set_owner(ps, newowner);
                    return argowner == current;
                }
                uval = cur;
            }
        }
        hb_unlock();
        if (err == -EFAULT) {
            err = futex_fault_in_writable(uaddr);
        } else if (err == -EAGAIN) {
            cond_resched();
            err = 0;
        } else {
            WARN_ON_ONCE(1);
        }
        futex_lock_entry_bucket(q);
        // While the lock was dropped another task may have corrected the owner. Its result stands,
        // and the answer is then simply whether the caller holds the rt-mutex.
        if (ps->owner != oldowner) return argowner == current;
        if (err) {
            // The word cannot be written. The record is still brought in line with the rt-mutex,
            // so that the kernel's own state stays consistent, and the error goes to the caller.
            futex_pi_set_owner(ps, rt_mutex_owner(&ps->pi_mutex));
            return err;
        }
    }
}

// After a PI wait: `locked` says whether the rt-mutex was obtained.  A
// positive answer means the current task owns the futex.
static int futex_pi_fixup_owner(user_ptr<u32> uaddr, futex_queue_entry* q, bool locked) {
    // The rt-mutex result and the record can disagree, because an unlocker names the next owner
    // before the rt-mutex changes hands, and another task may take it first. Each kind of
    // disagreement is sent to futex_pi_fix_state_owner; 0 means that nothing needed fixing and the
    // lock was not obtained.
    futex_pi_record* ps = q->pi_state;
    if (locked) return ps->owner != current ? futex_pi_fix_state_owner(uaddr, q, current) : 1;
    if (ps->owner == current) return futex_pi_fix_state_owner(uaddr, q, nullptr);
    if (WARN_ON_ONCE(rt_mutex_owner(&ps->pi_mutex) == current)) return futex_pi_fix_state_owner(uaddr, q, current);
    return 0;
}

// Tries to take the futex through the user word alone. If it is held, the task queues an entry
// that shares the owner's record and then blocks on the record's rt-mutex, which lends its
// priority to the owner.
int futex_lock_pi_op(user_ptr<u32> uaddr, unsigned int flags, ktime_t* time, int trylock) {
    if (futex_pi_cache_refill()) return -ENOMEM;
    hrtimer_sleeper timeout;
    hrtimer_sleeper* to = futex_timer_setup(time, &timeout, flags, 0);
    futex_queue_entry q;
    futex_queue_entry_init(&q, FUTEX_BITSET_MATCH_ANY);
    int ret;
    futex_bucket* hb;
    for (;;) {
        ret = futex_key_get(uaddr, flags, &q.key, true);
        if (ret) goto out;
        hb = futex_bucket_of(&q.key);
        futex_q_lock(&q, hb);
        task_struct* exiting = nullptr;
        ret = futex_pi_lock_atomic(uaddr, hb, &q.key, &q.pi_state, current, &exiting, false);
        // Zero leaves the loop with the bucket still locked and a record reference in q.pi_state.
        // The other results unlock first.
        if (!ret) break;
        futex_q_unlock(hb);
        if (ret == 1) {
            ret = 0;
            goto out;
        }
        if (ret == -EBUSY || ret == -EAGAIN) {
            futex_wait_owner_exit(ret, exiting);
            cond_resched();
            continue;
        }
        // ret is overwritten by the fault-in result. Success retries from the key lookup, and
        // failure leaves with -EFAULT.
        if (ret == -EFAULT && !(ret = futex_fault_in_writable(uaddr))) continue;
        goto out;
    }
    WARN_ON_ONCE(!q.pi_state);
    // Queued before the bucket is unlocked, so that an unlocker finds this entry, and through it
    // the record, from the moment the waiters bit counts.
    futex_enqueue_locked(&q, hb, current);
    if (trylock) {
        ret = rt_mutex_proxy_trylock_locked(&q.pi_state->pi_mutex) ? 0 : -EWOULDBLOCK;
    } else {
        rt_mutex_waiter w;
        rt_mutex_init_waiter(&w);
        // The rt-mutex wait can sleep, so the bucket is released for it and taken again before the
        // record is compared with the result.
        futex_q_unlock(hb);
        ret = rt_mutex_proxy_start(&q.pi_state->pi_mutex, &w, current);
        if (ret == 1) {
            ret = 0;
        } else if (!ret) {
            if (to) hrtimer_sleeper_arm(to, *time, 0, HRTIMER_MODE_ABS);
            ret = rt_mutex_proxy_wait(&q.pi_state->pi_mutex, to, &w);
            // Taken after all while the wait ended: the lock is ours.
            if (ret && !rt_mutex_proxy_cleanup(&q.pi_state->pi_mutex, &w)) ret = 0;
        }
        futex_lock_entry_bucket(&q);
    }
    {
        int r = futex_pi_fixup_owner(uaddr, &q, !ret);
        // A positive answer turns even a time-out into success, since the task owns the futex
        // after all. A negative one is an error in updating the word. Zero leaves ret as it was.
        if (r) ret = r > 0 ? 0 : r;
    }
    futex_unqueue_pi(&q);
    hb_unlock();
out:
    if (to) hrtimer_cancel(&to->timer);
    // An interrupted wait is restarted as a whole, and since the deadline is absolute it still
    // ends at the same time.
    return ret == -EINTR ? -ERESTARTNOINTR : ret;
}

// Releases a PI futex owned by the caller. With waiters, the word is handed straight to the first
// rt-mutex waiter instead of being set to 0, so no other thread can grab it in between. Without
// waiters it becomes 0.
int futex_unlock_pi_op(user_ptr<u32> uaddr, unsigned int flags, user_ptr<u32> pending) {
    u32 vpid = futex_tid(current);
    futex_key key;
    int ret;
    for (;;) {
        u32 uval, found;
        if (futex_get_value(&uval, uaddr)) return -EFAULT;
        if ((uval & FUTEX_TID_MASK) != vpid) return -EPERM;
        ret = futex_key_get(uaddr, flags, &key, true);
        if (ret) return ret;
        futex_bucket* hb = futex_bucket_of(&key);
        hb_lock();
        futex_queue_entry* top;
        rt_mutex_waiter* rt_w = nullptr;
        futex_pi_record* ps = nullptr;
        // Entries still on their way onto the rt-mutex (or leaving it) do
        // not count: only a queued rt-mutex waiter can take the lock.
        while ((top = futex_find_top_waiter(hb, &key))) {
            ps = top->pi_state;
            if (!ps || ps->owner != current) {
                hb_unlock();
                return -EINVAL;
            }
            rt_w = rt_mutex_has_waiters(&ps->pi_mutex) ? rt_mutex_first_waiter(&ps->pi_mutex) : nullptr;
            if (rt_w) break;
            // Unlinking lets the search move on to the next entry. The entry's own task finds the
            // list empty later and does not unlink it again.
            list_del_init(&top->list);
        }
        if (top) {
            task_struct* new_owner = rt_w->task;
            // The extra reference keeps the record alive while the bucket is unlocked for the
            // rt-mutex hand-over, when the woken waiter may drop its own.
            ps->refcount++;
            ret = futex_cmpxchg_locked(&found, uaddr, uval, futex_tid(new_owner) | FUTEX_WAITERS);
            if (!ret && found != uval)
                ret = (found & FUTEX_TID_MASK) == (uval & FUTEX_TID_MASK) ? -EAGAIN : -EINVAL;
            // The record follows the word before the rt-mutex is released. If the chosen task then
            // fails to get the rt-mutex, its futex_pi_fixup_owner call sorts out the difference.
            if (!ret) futex_pi_set_owner(ps, new_owner);
            hb_unlock();
            if (!ret) rt_mutex_proxy_unlock(&ps->pi_mutex);
            hb_lock();
            futex_pi_put(ps);
            hb_unlock();
        } else {
            ret = futex_cmpxchg_locked(&found, uaddr, uval, 0);
            hb_unlock();
            if (!ret && found != uval) return -EAGAIN;
        }
        if (ret == -EFAULT) {
            if (futex_fault_in_writable(uaddr)) return -EFAULT;
            continue;
        }
        if (ret == -EAGAIN) continue;
        if (ret) return ret;
        break;
    }
    if ((flags & FLAGS_UNLOCK) && !futex_clear_robust_pending(pending, flags)) return -EFAULT;
    return 0;
}

// ---- requeue to a PI futex ----

enum { Q_REQUEUE_PI_NONE, Q_REQUEUE_PI_IGNORE, Q_REQUEUE_PI_IN_PROGRESS, Q_REQUEUE_PI_WAIT, Q_REQUEUE_PI_DONE,
       // Must directly follow Q_REQUEUE_PI_DONE: finish adds its locked argument of 0 or 1 to
       // DONE, and the waiter treats values from DONE upwards as final.
       Q_REQUEUE_PI_LOCKED };

// Claims a waiter for a requeue. False means that the waiter woke early and marked itself IGNORE,
// so it must be left alone. The top waiter can be claimed twice, first with no record and then in
// the main loop with one; the second call finds IN_PROGRESS and just stores the record.
static bool futex_requeue_pi_prepare(futex_queue_entry* q, futex_pi_record* ps) {
    int old = __atomic_load_n(&q->requeue_state, __ATOMIC_ACQUIRE);
    for (;;) {
        if (old == Q_REQUEUE_PI_IGNORE) return false;
        if (old != Q_REQUEUE_PI_NONE) break;
        if (__atomic_compare_exchange_n(&q->requeue_state, &old, (int)Q_REQUEUE_PI_IN_PROGRESS, false,
                                        __ATOMIC_SEQ_CST, __ATOMIC_ACQUIRE))
            break;
    }
    q->pi_state = ps;
    return true;
}

// Publishes the outcome of a claimed requeue. On failure, a waiter that is still asleep goes back
// to NONE and can be claimed again. One that has woken and spins in WAIT is set to IGNORE, so that
// it returns by itself.
static void futex_requeue_pi_finish(futex_queue_entry* q, int locked) {
    int old = __atomic_load_n(&q->requeue_state, __ATOMIC_ACQUIRE), nw;
    do {
        if (old == Q_REQUEUE_PI_IGNORE) return;
        if (locked >= 0) {
            WARN_ON_ONCE(old != Q_REQUEUE_PI_IN_PROGRESS && old != Q_REQUEUE_PI_WAIT);
            nw = Q_REQUEUE_PI_DONE + locked;
        } else if (old == Q_REQUEUE_PI_IN_PROGRESS) {
            nw = Q_REQUEUE_PI_NONE;
        } else {
            WARN_ON_ONCE(old != Q_REQUEUE_PI_WAIT);
            nw = Q_REQUEUE_PI_IGNORE;
        }
    } while (!__atomic_compare_exchange_n(&q->requeue_state, &old, nw, false, __ATOMIC_SEQ_CST, __ATOMIC_ACQUIRE));
}

static void futex_requeue_pi_wake(futex_queue_entry* q, const futex_key* key2, futex_bucket* hb2) {
    q->key = *key2;
    list_del_init(&q->list);
    WARN_ON(!q->rt_waiter);
    q->rt_waiter = nullptr;
    // Key, list, rt_waiter and lock_ptr are settled before the state is published, because the
    // waiter uses its entry as soon as it sees a final state.
    WRITE_ONCE(q->lock_ptr, hb2);
    futex_requeue_pi_finish(q, 1);
    wake_up_process(q->task);
}

// Run by the waiter after its sleep, to decide against a requeue on another task. From NONE it
// goes to IGNORE, which shuts out later requeues. From IN_PROGRESS it goes to WAIT and yields
// until the requeuer has finished. The result is IGNORE, DONE or LOCKED.
static int futex_requeue_pi_wakeup_sync(futex_queue_entry* q) {
    int old = __atomic_load_n(&q->requeue_state, __ATOMIC_ACQUIRE);
    for (;;) {
        if (old >= Q_REQUEUE_PI_DONE) return old;
        int nw = old == Q_REQUEUE_PI_NONE ? Q_REQUEUE_PI_IGNORE : Q_REQUEUE_PI_WAIT;
        if (__atomic_compare_exchange_n(&q->requeue_state, &old, nw, false, __ATOMIC_SEQ_CST, __ATOMIC_ACQUIRE)) {
            old = nw;
            break;
        }
    }
    while (old == Q_REQUEUE_PI_WAIT) {
        sched_yield_cpu();
        old = __atomic_load_n(&q->requeue_state, __ATOMIC_ACQUIRE);
    }
    return old;
}

// Moves waiters from a plain futex to a PI futex, as a condition variable broadcast needs. Instead
// of waking, each moved waiter is put on the rt-mutex while it sleeps. The top waiter gets the
// lock at once if it is free, which is why nr_wake has to be 1.
int futex_requeue_to_pi(user_ptr<u32> uaddr1, unsigned int flags1, user_ptr<u32> uaddr2, unsigned int flags2,
                        int nr_wake, int nr_requeue, u32* cmpval) {
    if (uaddr1 == uaddr2 || nr_wake != 1) return -EINVAL;
    if (futex_pi_cache_refill()) return -ENOMEM;
    futex_key key1, key2;
    int ret = futex_key_get(uaddr1, flags1, &key1, false);
    if (ret) return ret;
    ret = futex_key_get(uaddr2, flags2, &key2, true);
    if (ret) return ret;
    if (futex_key_match(&key1, &key2)) return -EINVAL;
    futex_bucket* hb1 = futex_bucket_of(&key1);
    futex_bucket* hb2 = futex_bucket_of(&key2);
    int task_count;
    futex_pi_record* ps;
retry:
    task_count = 0;
    ps = nullptr;
    ret = 0;
    hb_lock();
    if (cmpval) {
        u32 curval;
        if (futex_read_locked(&curval, uaddr1)) {
            hb_unlock();
            if (futex_get_value(&curval, uaddr1)) return -EFAULT;
            goto retry;
        }
        if (curval != *cmpval) {
            hb_unlock();
            return -EAGAIN;
        }
    }
    // The top waiter takes the PI futex at once when it is free.
    if (futex_queue_entry* top = futex_find_top_waiter(hb1, &key1)) {
        // A waiter names its target in advance. One without a target, or with another target, was
        // not set up for this move.
        if (!top->requeue_pi_key || top->pi_state || !futex_key_match(top->requeue_pi_key, &key2)) {
            hb_unlock();
            return -EINVAL;
        }
        // The top waiter has given up but is still on the chain. It is unlinked, and the whole
        // step starts again with the next one.
        if (!futex_requeue_pi_prepare(top, nullptr)) {
            list_del_init(&top->list);
            hb_unlock();
            goto retry;
        }
        task_struct* exiting = nullptr;
        // The lock is taken in the waiter's name. When more waiters may follow, the waiters bit is
        // set and a record attached, so the new owner has to unlock through the kernel.
        int r = futex_pi_lock_atomic(uaddr2, hb2, &key2, &ps, top->task, &exiting, nr_requeue != 0);
        if (r == 1) {
            futex_requeue_pi_wake(top, &key2, hb2);
            task_count = 1;
        } else if (r < 0) {
            // The waiter is released from its claim before the lock is dropped, since it may be
            // spinning until the requeue finishes.
            futex_requeue_pi_finish(top, r);
            hb_unlock();
            if (r == -EBUSY || r == -EAGAIN) {
                futex_wait_owner_exit(r, exiting);
                cond_resched();
                goto retry;
            }
            if (r == -EFAULT && !futex_fault_in_writable(uaddr2)) goto retry;
            return r;
        }
    }
    {
        futex_queue_entry *q, *n;
        list_for_each_entry_safe(q, n, &hb1->chain, list) {
            if (task_count - nr_wake >= nr_requeue) break;
            if (!futex_key_match(&q->key, &key1)) continue;
            if (!q->requeue_pi_key || !futex_key_match(q->requeue_pi_key, &key2)) {
                ret = -EINVAL;
                break;
            }
            if (WARN_ON_ONCE(!ps)) {
                ret = -EINVAL;
                break;
            }
            // Each moved waiter holds its own reference, given back at once if the waiter has
            // dropped out or the rt-mutex refuses it.
            ps->refcount++;
            if (!futex_requeue_pi_prepare(q, ps)) {
                futex_pi_put(ps);
                continue;
            }
            int r = rt_mutex_proxy_start(&ps->pi_mutex, q->rt_waiter, q->task);
            if (r == 1) {
                // Acquired for it: the waiter keeps the record reference.
                futex_requeue_pi_wake(q, &key2, hb2);
                task_count++;
                continue;
            }
            if (r < 0) {
                // The record is detached before finish publishes the failure, so the waiter cannot
                // see a record it has no reference to.
                q->pi_state = nullptr;
                futex_pi_put(ps);
                futex_requeue_pi_finish(q, r);
                ret = r;
                break;
            }
            list_del(&q->list);
            q->key = key2;
            futex_enqueue_locked(q, hb2, q->task);
            WRITE_ONCE(q->lock_ptr, hb2);
            futex_requeue_pi_finish(q, 0);
            task_count++;
        }
    }
    // Drops the reference that futex_pi_lock_atomic returned. The record now lives on through its
    // waiters' references, if there are any.
    if (ps) futex_pi_put(ps);
    hb_unlock();
    return ret ? ret : task_count;
}

// Waits on a plain futex in the expectation of being moved to the PI futex at uaddr2. The rt-mutex
// waiter, the entry and the second key sit on this stack and are used by the requeuer, so the
// function settles the requeue state before it touches them or returns.
int futex_wait_requeue_pi_op(user_ptr<u32> uaddr, unsigned int flags, u32 val, ktime_t* abs_time, u32 bitset,
                             user_ptr<u32> uaddr2) {
    if (uaddr == uaddr2 || !bitset) return -EINVAL;
    hrtimer_sleeper timeout;
    hrtimer_sleeper* to = futex_timer_setup(abs_time, &timeout, flags, current->timer_slack_ns);
    futex_key key2;
    int ret = futex_key_get(uaddr2, flags, &key2, true);
    if (ret) return ret;
    rt_mutex_waiter w;
    rt_mutex_init_waiter(&w);
    futex_queue_entry q;
    futex_queue_entry_init(&q, bitset);
    q.rt_waiter = &w;
    q.requeue_pi_key = &key2;
    futex_bucket* hb;
    ret = futex_key_get(uaddr, flags, &q.key, false);
    if (ret) return ret;
    if (futex_key_match(&q.key, &key2)) return -EINVAL;
    ret = futex_wait_prepare(uaddr, val, flags, &q, &hb);
    if (ret) return ret;
    futex_wait_sleep(&q, to, abs_time);
    int state = futex_requeue_pi_wakeup_sync(&q);
    if (state == Q_REQUEUE_PI_IGNORE) {
        hb_lock();
        // No requeue took place, so the entry may still be on the first bucket's chain. A requeuer
        // that met IGNORE may also have unlinked it already.
        if (!list_empty(&q.list)) list_del_init(&q.list);
        q.lock_ptr = nullptr;
        hb_unlock();
        ret = (to && !to->task) ? -ETIMEDOUT : signal_pending(current) ? -ERESTARTNOINTR : -EAGAIN;
    } else if (state == Q_REQUEUE_PI_LOCKED) {
        ret = 0;
        // Without a record the lock was taken through the user word alone, which already names
        // this task. With one, the record may still name another owner and needs fixing before the
        // reference is dropped.
        if (q.pi_state) {
            futex_lock_entry_bucket(&q);
            if (q.pi_state->owner != current) {
                int r = futex_pi_fixup_owner(uaddr2, &q, true);
                if (r < 0) ret = r;
            }
            futex_pi_put(q.pi_state);
            q.pi_state = nullptr;
            hb_unlock();
        }
    } else {
        BUG_ON(state != Q_REQUEUE_PI_DONE);
        futex_pi_record* ps = q.pi_state;
        // The entry is on the PI futex now, and the wait continues on the rt-mutex against the
        // same absolute deadline.
        if (to) hrtimer_sleeper_arm(to, *abs_time, 0, HRTIMER_MODE_ABS);
        ret = rt_mutex_proxy_wait(&ps->pi_mutex, to, &w);
        if (ret && !rt_mutex_proxy_cleanup(&ps->pi_mutex, &w)) ret = 0;
        futex_lock_entry_bucket(&q);
        int r = futex_pi_fixup_owner(uaddr2, &q, !ret);
        if (r) ret = r > 0 ? 0 : r;
        futex_unqueue_pi(&q);
        hb_unlock();
        // Already moved to the PI futex: the wait must not be repeated.
        if (ret == -EINTR) ret = -EAGAIN;
    }
    if (to) hrtimer_cancel(&to->timer);
    return ret;
}

// ---- exit clean-up ----

static int futex_handle_owner_death(user_ptr<u32> uaddr, task_struct* curr, bool pi, bool pending_op) {
    // Returns -1 if the word is misaligned, out of range or unreachable, which ends the caller's
    // list walk, and 0 when the entry has been dealt with.
    if ((user_ptr_addr(uaddr) & 3) || user_ptr_addr(uaddr) >= USER_ADDR_LIMIT) return -1;
    for (;;) {
        u32 uval;
        if (futex_get_value(&uval, uaddr)) return -1;
        u32 owner = uval & FUTEX_TID_MASK;
        if (owner != futex_tid(curr)) {
            // The word no longer names the dying task, but a pending operation may have been cut
            // off between clearing the word and waking a waiter. One waiter is woken in its place
            // so that the wake-up is not lost.
            if (pending_op && !pi && (!owner || !(uval & FUTEX_WAITERS)))
                futex_wake_waiters(uaddr, FLAGS_SIZE_32 | FLAGS_SHARED, user_ptr<u32>{}, 1, FUTEX_BITSET_MATCH_ANY);
            return 0;
        }
        // Removes the thread id, keeps the waiters bit and sets the died bit: for thread id 100,
        // 0x80000064 becomes 0xc0000000.
        u32 nv = (uval & FUTEX_WAITERS) | FUTEX_OWNER_DIED, found;
        int r = futex_cmpxchg_locked(&found, uaddr, uval, nv);
        if (r) {
            if (futex_fault_in_writable(uaddr)) return -1;
            continue;
        }
        if (found != uval) continue;
        // PI waiters are not woken here. They sleep on rt-mutexes, which futex_pi_records_release
        // hands over.
        if (!pi && (uval & FUTEX_WAITERS))
            futex_wake_waiters(uaddr, FLAGS_SIZE_32 | FLAGS_SHARED, user_ptr<u32>{}, 1, FUTEX_BITSET_MATCH_ANY);
        return 0;
    }
}

// A link of the list: the next entry's user address, and its PI bit.
static int futex_fetch_robust_entry(unsigned long* entry, user_ptr<const u32> head_field, bool* pi) {
    // Entries are aligned, so bit 0 of a link is free for the PI mark: 0x2001 means the entry at
    // 0x2000, a PI futex.
    if (user_ptr_addr(head_field) >= USER_ADDR_LIMIT - 3) return -EFAULT;
    u32 v;
    if (futex_user_read(&v, head_field)) return -EFAULT;
    *entry = v & ~1ul;
    *pi = v & 1;
    return 0;
}

static void futex_robust_list_release(task_struct* curr) {
    user_ptr<robust_list_anchor> anchor = curr->robust_list;
    unsigned long head = user_ptr_addr(anchor);
    unsigned long entry, next_entry, pending;
    bool pi, next_pi, pip;
    if (futex_fetch_robust_entry(&entry, user_ptr_cast<const u32>(user_ptr_member(anchor, first)), &pi)) return;
    u32 off;
    user_ptr<const u32> off_at = user_ptr_cast<const u32>(user_ptr_member(anchor, futex_offset));
    if (user_ptr_addr(off_at) >= USER_ADDR_LIMIT - 3 || futex_user_read(&off, off_at)) return;
    // The offset from list entry to futex word is signed, because the word may lie before the
    // link: an entry at 0x1000 with offset -16 has its word at 0xff0.
    long futex_offset = (long)(s32)off;
    if (futex_fetch_robust_entry(&pending, user_ptr_cast<const u32>(user_ptr_member(anchor, pending)), &pip)) return;
    // Bounds the walk, since a list that loops without passing the head would otherwise keep the
    // exiting task here for good.
    int limit = 2048;
    // The links are user addresses read from the list itself. A damaged
    // list ends the walk, not the clean-up: the lock being taken or given
    // up still needs its waiter woken.
    while (entry != head) {
        // The next link is read before the entry is handled. Once the died bit is set, another
        // thread can take the lock and free the memory around it.
        int rc = futex_fetch_robust_entry(&next_entry, user_ptr_from_addr<const u32>(entry), &next_pi);
        // The pending entry can be on the list as well. It is skipped here and handled once, after
        // the walk, with pending_op set.
        if (entry != pending &&
            futex_handle_owner_death(user_ptr_from_addr<u32>(entry + futex_offset), curr, pi, false))
            break;
        if (rc) break;
        entry = next_entry;
        pi = next_pi;
        if (!--limit) break;
    }
    if (pending) futex_handle_owner_death(user_ptr_from_addr<u32>(pending + futex_offset), curr, pip, true);
}

// Gives up the PI futexes that the task still holds, one record for each pass. Clearing the owner
// unlinks the record, so the loop makes progress, and tells the next owner to set the died bit in
// the word. The lock is dropped before the rt-mutex is released.
static void futex_pi_records_release(task_struct* curr) {
    WARN_ON_ONCE(curr != current);
    for (;;) {
        hb_lock();
        if (list_empty(&curr->pi_state_list)) {
            hb_unlock();
            break;
        }
        futex_pi_record* ps = list_first_entry(&curr->pi_state_list, futex_pi_record, list);
        futex_pi_set_owner(ps, nullptr);
        hb_unlock();
        rt_mutex_proxy_unlock(&ps->pi_mutex);
    }
}

// `final_state`: 2 (dead) at exit; 0 at exec, where the task lives on
// with the new program.
static void futex_cleanup(task_struct* tsk, unsigned int final_state) {
    mutex_lock(&tsk->futex_exit_mutex);
    unsigned long f = arch_local_irq_save();
    // State 1 is set before the lists are emptied. A locker that finds this task as owner now
    // backs off with -EBUSY and waits on the mutex, instead of adding a record to a list that is
    // being cleared.
    tsk->futex_state = 1;
    arch_local_irq_restore(f);
    if (!!tsk->robust_list) {
        futex_robust_list_release(tsk);
        tsk->robust_list = user_ptr<robust_list_anchor>{};
    }
    if (!list_empty(&tsk->pi_state_list)) futex_pi_records_release(tsk);
    kfree(tsk->pi_state_cache);
    tsk->pi_state_cache = nullptr;
    f = arch_local_irq_save();
    // The final state is stored before the mutex is released, so a locker that waited on it
    // retries and finds either a dead owner or a live one.
    tsk->futex_state = final_state;
    arch_local_irq_restore(f);
    mutex_unlock(&tsk->futex_exit_mutex);
}

extern "C" void futex_task_cleanup(task_struct* tsk) { futex_cleanup(tsk, 2); }

extern "C" void futex_exec_cleanup(task_struct* tsk) { futex_cleanup(tsk, 0); }
extern "C" void futex_state_reset(task_struct* tsk) { tsk->futex_state = 0; }
extern "C" void futex_exit_recursive_end(task_struct* tsk) {
    // State 1 here means that futex_cleanup was entered but not completed, so its mutex is still
    // held. Releasing it frees the lockers blocked in futex_wait_owner_exit, and state 2 makes
    // later ones treat the owner as gone.
    if (tsk->futex_state == 1) mutex_unlock(&tsk->futex_exit_mutex);
    tsk->futex_state = 2;
}
