// Zero-copy sends: the completion record a send attaches to its buffers,
// the charge of the pinned pages against the user's locked-memory limit,
// the notification the error queue receives when the last buffer goes,
// and the buffer operations that pin user pages, copy them back into the
// kernel when a holder needs private pages, or share a record.
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/checksum.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/errqueue.h>
#include <orvex/gfp.h>
#include <orvex/mm_types.h>
#include <orvex/pagemap.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/skbuff.h>
#include <orvex/sock.h>
#include <orvex/string.h>
#include <orvex/uio.h>
#include <orvex/user_record.h>

#include "net_core.h"

// A zero-copy send pins the caller's pages instead of copying them, and a reference-counted record
// tracks those pages until the last holder lets go. The record lives in the control block of a
// buffer allocated up front, and that same buffer later becomes the error-queue entry, so
// completion allocates nothing. msg_zcopy_extend_or_alloc creates or widens a record, the pin
// functions fill the fragments, skb_zcopy_attach ties the two together and skb_zcopy_release drops
// a reference through the ops table. The last reference leads to msg_zcopy_notify. skb_copy_ubufs
// ends the tie early by copying the data, which the notice then reports.
static_assert(sizeof(msg_zc_record) <= sizeof(((skbuff*)nullptr)->control_block), "the record lives in a control block");

namespace {

// Reaching either limit closes a record to further sends. The send count must fit the 16-bit len
// in msg_zcopy_notify. 1u << 19 is 524288, so a record already holding 3000 bytes can take at most
// 521288 more.
constexpr u32 kMaxSendsPerRecord = 65534, kMaxBytesPerRecord = 1u << 19;

void msg_zcopy_callback(skbuff* skb, zc_record_base* rec, bool success);

// The address of this table also serves as a type tag: msg_zcopy_extend_or_alloc and
// msg_zcopy_mark_copied compare rec->ops with it before they treat rec as a msg_zc_record. It sets
// no link hook, so skb_zcopy_fill_stream does its own check for a conflicting record.
const zc_record_ops msg_zc_ops = {msg_zcopy_callback, nullptr};

// Steps back from the record to the buffer around it, so m must really sit in a control block, as
// msg_zcopy_alloc places it.
skbuff* notice_of(msg_zc_record* m) { return (skbuff*)((char*)m - offsetof(skbuff, control_block)); }
// The cast needs base to be at the very start of msg_zc_record.
msg_zc_record* record_of(zc_record_base* rec) { return (msg_zc_record*)rec; }

// Raises the user's locked-page count for a send of size bytes.
int pinned_charge(msg_zc_record* m, size_t size) {
    // A send that is exempt here leaves charged_user null, and pinned_uncharge then has nothing to
    // give back.
    if (!size || capable(CAP_IPC_LOCK)) return 0;
    u32 limit = current->signal ? current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur : RLIM_INFINITY;
    if (limit == RLIM_INFINITY) return 0;
    user_record* user = current_cred()->user;
    int max_pages = (int)(limit >> PAGE_SHIFT);
    // The two extra pages cover a partly used first and last page. With 4 KiB pages, 8191 bytes
    // starting at offset 4095 touch three pages, and (8191 >> 12) + 2 is 3.
    int pages = (int)(size >> PAGE_SHIFT) + 2;
    int old = atomic_read(&user->locked_vm);
    // A failed exchange reloads old with the current count, so the limit is tested again against
    // fresh numbers in each round and concurrent sends of one user cannot jointly pass it.
    do {
        if (old + pages > max_pages) return -ENOBUFS;
    } while (!atomic_try_cmpxchg(&user->locked_vm, &old, old + pages));
    // One user reference is taken per record, however many sends extend it; charged_pages adds up
    // and is returned in one step.
    if (!m->charged_user) m->charged_user = user_record_get(user);
    m->charged_pages += (unsigned long)pages;
    return 0;
}

void pinned_uncharge(msg_zc_record* m) {
    if (!m->charged_user) return;
    // The count goes down before the user reference is put, because the put may free the user
    // record.
    atomic_fetch_sub((int)m->charged_pages, &m->charged_user->locked_vm);
    user_record_put(m->charged_user);
    m->charged_user = nullptr;
    m->charged_pages = 0;
}

// The notification buffer owns an ancillary-memory charge until it is read.
void notice_uncharge(skbuff* skb) { atomic_fetch_sub((int)skb->true_size, &skb->sk->sk_omem_alloc); }

skbuff* notice_alloc(struct sock* sk) {
    int max = READ_ONCE(sock_net(sk)->core.sysctl_optmem_max);
    skbuff* skb = skb_alloc(0, GFP_KERNEL);
    if (!skb) return nullptr;
    // No release hook is set yet, so dropping the buffer here does not subtract a charge that was
    // never added.
    if (atomic_read(&sk->sk_omem_alloc) + (int)skb->true_size > max) {
        skb_drop(skb);
        return nullptr;
    }
    atomic_fetch_add((int)skb->true_size, &sk->sk_omem_alloc);
    skb->sk = sk;
    // From here on, freeing the buffer by whatever path returns its true_size to sk_omem_alloc.
    skb->release_hook = notice_uncharge;
    return skb;
}

msg_zc_record* msg_zcopy_alloc(struct sock* sk, size_t size, bool devmem) {
    WARN_ON_ONCE(!in_task());
    skbuff* skb = notice_alloc(sk);
    if (!skb) return nullptr;
    msg_zc_record* m = (msg_zc_record*)skb->control_block;
    memset(m, 0, sizeof(*m));
    // A refused charge drops the buffer before an id is used or the socket is held, so there is
    // nothing else to undo.
    if (!devmem && pinned_charge(m, size)) {
        skb_drop(skb);
        return nullptr;
    }
    m->base.ops = &msg_zc_ops;
    m->base.flags = SKB_SH_ZEROCOPY | SKB_SH_SHARED_FRAG | SKB_SH_KEEP_ON_ORPHAN;
    atomic_set(&m->base.refs, 1);
    // The id is the socket's running send counter. len starts at 1 for this send, so the record
    // covers the ids from id to id + len - 1.
    m->id = sk->sk_zckey++;
    m->len = 1;
    m->byte_count = (u32)size;
    m->all_zero_copy = 1;
    // Keeps the socket alive until msg_zcopy_notify, which puts this reference on each of its
    // paths.
    sock_hold(sk);
    return m;
}

// Widens the last zero-copy entry of the error queue by len ids when the
// new range continues it.
bool notice_extend(skbuff* tail, u32 lo, u16 len) {
    sock_extended_err* ee = &skb_error(tail)->ee;
    u32 old_lo = ee->ee_info, old_hi = ee->ee_data;
    // Only ranges that touch are merged. An entry for 0 to 2 followed by lo = 3 and len = 5
    // passes, since 2 + 1 is 3, and ends up as 0 to 7.
    if (ee->ee_origin != SO_EE_ORIGIN_ZEROCOPY || old_hi + 1 != lo) return false;
    // Keeps the merged range below 2^32 ids, since a wider one could not be told apart in 32-bit
    // bounds.
    if ((u64)(old_hi - old_lo) + 1 + len >= (1ull << 32)) return false;
    ee->ee_data += len;
    return true;
}

// Runs once per record, when its last reference is dropped. It returns the page charge, then
// either queues the record's buffer as a notice, folds it into the entry at the tail, or discards
// it.
void msg_zcopy_notify(msg_zc_record* m) {
    skbuff* skb = notice_of(m);
    struct sock* sk = skb->sk;
    pinned_uncharge(m);
    // The results are copied out of the control block before the buffer is rewritten as an error
    // record.
    u32 lo = m->id;
    u16 len = m->len;
    bool copied = !m->all_zero_copy;
    // len is 0 when msg_zcopy_abort_put took back the only send, and a dead socket has no reader
    // left, so neither case produces a notice.
    if (!len || sock_flag(sk, SOCK_DEAD)) {
        skb_consume(skb);
        sock_put(sk);
        return;
    }
    skb_error_record* serr = skb_error(skb);
    memset(serr, 0, sizeof(*serr));
    serr->ee.ee_errno = 0;
    serr->ee.ee_origin = SO_EE_ORIGIN_ZEROCOPY;
    serr->ee.ee_info = lo;
    // Both bounds are inclusive: id 3 with len 5 gives 3 to 7.
    serr->ee.ee_data = lo + len - 1;
    serr->ee.ee_code = copied ? 1 : 0;
    skbuff_queue* q = &sk->sk_error_queue;
    bool merged;
    {
        // Looking at the tail, widening it and queueing happen under one lock, so a reader cannot
        // remove the tail while it is being widened.
        spinlock_irqsave_guard g(&q->lock);
        skbuff* tail = skb_peek_tail(q);
        merged = tail && notice_extend(tail, lo, len);
        if (!merged) __skb_queue_tail(q, skb);
    }
    if (sk->sk_error_report) sk->sk_error_report(sk);
    // After a merge the tail entry carries the ids and this buffer is surplus. If it was queued
    // instead, the queue owns it and it must not be touched here.
    if (merged) skb_consume(skb);
    sock_put(sk);
}

void msg_zcopy_callback(skbuff*, zc_record_base* rec, bool success) { msg_zcopy_complete(nullptr, rec, success); }

// Bytes of the fragments; -EFAULT for unreadable ones.
long frag_bytes(const skbuff* skb) {
    if (skb->frags_unreadable) return -EFAULT;
    const skbuff_shinfo* sh = skb_shinfo(skb);
    long n = 0;
    for (int i = 0; i < sh->nr_frags; ++i) n += sh->frags[i].len;
    return n;
}

}  // namespace

zc_record_base* msg_zcopy_extend_or_alloc(struct sock* sk, size_t size, zc_record_base* rec, bool devmem) {
    bool stream = sk->sk_type == SOCK_STREAM;
    if (rec) {
        if (rec->ops != &msg_zc_ops) return nullptr;
        if (WARN_ON_ONCE(!sock_owned_by_user(sk))) return nullptr;
        msg_zc_record* m = record_of(rec);
        // A full record makes a stream socket fall through to a fresh record, while a datagram
        // socket gets nullptr.
        if (m->len == kMaxSendsPerRecord || m->byte_count + size > kMaxBytesPerRecord) {
            if (!stream) return nullptr;
        } else if (m->id + m->len == sk->sk_zckey) {
            if (!devmem && pinned_charge(m, size)) return nullptr;
            m->len++;
            m->byte_count += (u32)size;
            sk->sk_zckey++;
            // On a stream socket each extending send gets a reference of its own. Datagram sends
            // share the first one, so three of them leave refs at 1.
            if (stream) atomic_fetch_add(1, &rec->refs);
            return rec;
        }
    }
    msg_zc_record* m = msg_zcopy_alloc(sk, size, devmem);
    return m ? &m->base : nullptr;
}

// Undoes the newest send, so it must run before another send takes an id. If that send was the
// record's only one, len falls to 0 and the final put discards the notice.
void msg_zcopy_abort_put(zc_record_base* rec, bool holds_ref) {
    if (!rec) return;
    msg_zc_record* m = record_of(rec);
    notice_of(m)->sk->sk_zckey--;
    m->len--;
    if (holds_ref) msg_zcopy_complete(nullptr, rec, true);
}

void msg_zcopy_complete(skbuff*, zc_record_base* rec, bool success) {
    msg_zc_record* m = record_of(rec);
    // A single failure sticks: once one holder reports false, later successes cannot turn the
    // notice back to zero-copy.
    m->all_zero_copy &= success;
    if (atomic_fetch_sub(1, &rec->refs) == 1) msg_zcopy_notify(m);
}

void msg_zcopy_put(zc_record_base* rec) {
    if (rec) rec->ops->complete(nullptr, rec, true);
}

void msg_zcopy_mark_copied(zc_record_base* rec) {
    if (rec && rec->ops == &msg_zc_ops) record_of(rec)->all_zero_copy = 0;
}

void skb_zcopy_attach(skbuff* skb, zc_record_base* rec, bool add_ref) {
    // A buffer carries at most one record. If it already has one, nothing changes and no reference
    // is taken.
    if (!skb || !rec || skb_zcopy(skb)) return;
    // With add_ref false, the caller's own reference passes to the buffer.
    if (add_ref) atomic_fetch_add(1, &rec->refs);
    skbuff_shinfo* sh = skb_shinfo(skb);
    sh->zc_record = rec;
    sh->flags |= rec->flags;
}

void skb_zcopy_release(skbuff* skb, bool success) {
    skbuff_shinfo* sh = skb_shinfo(skb);
    if (!(sh->flags & SKB_SH_ZEROCOPY)) return;
    zc_record_base* rec = skb_zcopy(skb);
    // The buffer forgets the record before the completion runs, so a second release returns early
    // and cannot drop the reference twice.
    sh->flags &= (u8)~SKB_SH_ZEROCOPY_MASK;
    sh->zc_record = nullptr;
    if (rec) rec->ops->complete(skb, rec, success);
}

void skb_tx_error(skbuff* skb) {
    if (!skb || !skb_zcopy(skb)) return;
    // Managed fragments hold no page references of their own, so these must be taken before the
    // release lets the record's owner drop the pages.
    if (skb_zcopy_managed(skb)) skb_frags_take_page_refs(skb);
    skb_zcopy_release(skb, true);
}

// Replaces the fragments with kernel pages holding the same bytes and then releases the record as
// copied. The byte count stays the same, so len and data_len need no change. On failure during
// allocation the old fragments are still in place.
int skb_copy_ubufs(skbuff* skb, gfp_t gfp) {
    if (skb_shared(skb) || skb_make_private(skb, gfp)) return -EINVAL;
    long bytes = frag_bytes(skb);
    if (bytes < 0) return -EFAULT;
    skbuff_shinfo* sh = skb_shinfo(skb);
    if (!sh->nr_frags) goto release;
    {
        // Finds the smallest page order at which MAX_SKB_FRAGS blocks hold all the bytes. If there
        // were 17 slots and 4 KiB pages, 100000 bytes would exceed 69632 and go to order 1, giving
        // n = 13 blocks of 8192 with 1696 bytes in the last.
        int order = 0;
        while ((unsigned long)MAX_SKB_FRAGS * (PAGE_SIZE << order) < (unsigned long)bytes) ++order;
        unsigned long psize = PAGE_SIZE << order;
        int n = (int)(((unsigned long)bytes + psize - 1) / psize);
        page* pages[MAX_SKB_FRAGS];
        for (int i = 0; i < n; ++i) {
            // A higher-order block is made compound so that one folio put later frees all of it.
            pages[i] = alloc_pages(gfp | (order ? __GFP_COMP : 0), (unsigned)order);
            if (!pages[i]) {
                while (i--) __free_pages(pages[i], (unsigned)order);
                return -ENOMEM;
            }
        }
        // The fragment bytes in order into the new pages.
        long done = 0;
        for (int i = 0; i < sh->nr_frags; ++i) {
            const skbuff_frag* f = &sh->frags[i];
            const u8* src = (const u8*)page_address((page*)f->page_ref) + f->offset;
            for (u32 k = 0; k < f->len;) {
                int dp = (int)(done / (long)psize);
                unsigned long doff = (unsigned long)done % psize;
                // Each copy stops at the end of the source fragment or of the target block,
                // whichever comes first.
                unsigned long chunk = psize - doff < f->len - k ? psize - doff : f->len - k;
                memcpy((u8*)page_address(pages[dp]) + doff, src + k, chunk);
                k += (u32)chunk;
                done += (long)chunk;
            }
        }
        // Must be read before skb_zcopy_release clears the flags. The old pages of a managed
        // buffer are not put here, since the buffer owns no references to them.
        bool managed = skb_zcopy_managed(skb);
        for (int i = 0; i < sh->nr_frags; ++i)
            if (!managed && !(sh->frags[i].page_ref & 1)) folio_put(page_folio((page*)sh->frags[i].page_ref));
        for (int i = 0; i < n; ++i) {
            unsigned long len = i == n - 1 ? (unsigned long)bytes - (unsigned long)i * psize : psize;
            sh->frags[i].page_ref = (unsigned long)pages[i];
            sh->frags[i].offset = 0;
            sh->frags[i].len = (u32)len;
        }
        sh->nr_frags = (u8)n;
    }
release:
    skb_zcopy_release(skb, false);
    return 0;
}

int skb_orphan_user_frags(skbuff* skb, gfp_t gfp) {
    // Records made by msg_zcopy_alloc set SKB_SH_KEEP_ON_ORPHAN, so their buffers keep the user
    // pages here.
    if (!skb_zcopy(skb) || (skb_shinfo(skb)->flags & SKB_SH_KEEP_ON_ORPHAN)) return 0;
    return skb_copy_ubufs(skb, gfp);
}

int skb_zcopy_share(skbuff* dst, skbuff* src, gfp_t gfp) {
    zc_record_base* rec = skb_zcopy(src);
    if (!rec) return 0;
    zc_record_base* own = skb_zcopy(dst);
    if (own == rec) return 0;
    // skb_zcopy_attach would ignore a buffer that already has a record, so dst first gets private
    // pages and gives up its own. That copy needs to allocate, hence the warning for a zero gfp.
    if (own) {
        if (WARN_ON_ONCE(!gfp)) return -EIO;
        if (skb_copy_ubufs(dst, gfp)) return -EIO;
    }
    skb_zcopy_attach(dst, rec, true);
    return 0;
}

// Appends up to length bytes of the iterator as page fragments. An error can come after earlier
// rounds have already added pages, so callers must compare skb->len or true_size to see how far it
// got.
int skb_pin_pages_into_frags(struct sock* sk, skbuff* skb, iov_iter* from, size_t length) {
    (void)sk;
    if (skb->frags_unreadable) return -EFAULT;
    skbuff_shinfo* sh = skb_shinfo(skb);
    while (length && iov_iter_count(from)) {
        int frag = sh->nr_frags;
        if (frag == MAX_SKB_FRAGS) return -EMSGSIZE;
        page* pages[MAX_SKB_FRAGS];
        size_t start;
        ssize_t got = iov_iter_get_pages2(from, pages, length, (unsigned)(MAX_SKB_FRAGS - frag), &start);
        if (got <= 0) return -EFAULT;
        length -= (size_t)got;
        skb->len += (u32)got;
        skb->data_len += (u32)got;
        // Whole pages are accounted. With 4 KiB pages, start 4000 and got 5000 make 9000, rounded
        // up to 12288, for fragments of 96, 4096 and 808 bytes.
        skb->true_size += (u32)((start + (size_t)got + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1));
        for (int n = 0; got > 0; ++n) {
            u32 size = (u32)((size_t)got < PAGE_SIZE - start ? (size_t)got : PAGE_SIZE - start);
            skbuff_frag* last = frag ? &sh->frags[frag - 1] : nullptr;
            if (last && last->page_ref == (unsigned long)pages[n] && last->offset + last->len == start) {
                last->len += size;
                // The fragment that was widened already holds a reference to this page, so the
                // extra one is dropped.
                folio_put(page_folio(pages[n]));
            } else {
                sh->frags[frag].page_ref = (unsigned long)pages[n];
                sh->frags[frag].offset = (u32)start;
                sh->frags[frag].len = size;
                sh->nr_frags = (u8)++frag;
            }
            start = 0;
            got -= size;
        }
    }
    return 0;
}

int skb_pin_user_pages_from_iter(msghdr* msg, struct sock* sk, skbuff* skb, iov_iter* from, size_t length) {
    (void)msg;
    u32 before = skb->true_size;
    int err = skb_pin_pages_into_frags(sk, skb, from, length);
    // The growth is charged even when err is set, because pages pinned before the failure are
    // still in the buffer.
    int grown = (int)(skb->true_size - before);
    if (sk && grown) {
        if (sk->sk_type == SOCK_STREAM) {
            sk->sk_wmem_queued += grown;
            if (!skb_zcopy_pure(skb)) sk->sk_forward_alloc -= grown;
        } else {
            refcount_add(grown, &sk->sk_wmem_alloc);
        }
    }
    return err;
}

// Fills the linear part the caller has already sized, then pins what is left in the iterator; the
// length of ~0u leaves the iterator as the bound.
int zerocopy_sg_from_iter(skbuff* skb, iov_iter* from) {
    int copy = (int)skb_headlen(skb);
    if (copy > (int)iov_iter_count(from)) copy = (int)iov_iter_count(from);
    if (copy && skb_copy_datagram_from_iter(skb, 0, from, copy)) return -EFAULT;
    return skb_pin_pages_into_frags(nullptr, skb, from, ~0u);
}

int skb_zcopy_fill_stream(struct sock* sk, skbuff* skb, msghdr* msg, int len, zc_record_base* rec) {
    if (rec->ops->link) {
        int err = rec->ops->link(skb, rec);
        if (err) return err;
    } else {
        zc_record_base* own = skb_zcopy(skb);
        if (own && own != rec) return -EEXIST;
    }
    u32 old_len = skb->len;
    size_t old_count = iov_iter_count(&msg->msg_iter);
    int err = skb_pin_user_pages_from_iter(msg, sk, skb, &msg->msg_iter, (size_t)len);
    // Only a fault or a full buffer that gained nothing is undone. A buffer that filled up after
    // some progress counts as a partial send, and the bytes added are returned.
    if (err == -EFAULT || (err == -EMSGSIZE && skb->len == old_len)) {
        struct sock* owner = skb->sk;
        iov_iter_revert(&msg->msg_iter, old_count - iov_iter_count(&msg->msg_iter));
        // The buffer belongs to sk only while it is trimmed; its former owner is put back
        // afterwards.
        skb->sk = sk;
        ___pskb_trim(skb, old_len);
        skb->sk = owner;
        return err;
    }
    skb_zcopy_attach(skb, rec, true);
    return (int)(skb->len - old_len);
}

// All or nothing: a short copy rewinds the iterator and leaves sum unset.
bool csum_copy_from_iter_all(void* dst, size_t bytes, u32* sum, iov_iter* from) {
    size_t got = copy_from_iter(dst, bytes, from);
    if (got != bytes) {
        iov_iter_revert(from, got);
        return false;
    }
    *sum = csum_partial(dst, (int)bytes, 0);
    return true;
}
