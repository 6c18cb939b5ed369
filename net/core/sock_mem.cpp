// Socket memory accounting: the protocols' page counts with their per-CPU
// reserve and pressure state, forward allocation, ownership of send,
// receive and option buffers, send-buffer allocation with waiting, page
// fragments, memory-reserve sockets and the nine memory figures.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/irqflags.h>
#include <orvex/pagemap.h>
#include <orvex/rcupdate.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/sock.h>
#include <orvex/string.h>
#include <orvex/wait.h>

#include "net_core.h"

// Keeps socket memory within limits on two levels. A socket's sk_forward_alloc holds bytes charged
// ahead in whole pages; sk_mem_charge_pages asks for more through sk_mem_raise, and surplus goes
// back through sk_mem_lower. Page counts gather in a per-CPU reserve and reach the protocol's
// shared count in batches, so that count is approximate. Send, receive and option buffers add
// their true_size to a counter of the socket, and the release hook set with it takes the same
// amount off, so true_size must not change in between without adjusting the counter.
atomic_t memalloc_socks;

namespace {

// Moves the local reserve into the shared count.
void proto_mem_drain_local(proto_record* prot) {
    int v;
    {
        // With interrupts off, reading and clearing are one step on this CPU; a charge made in
        // between would otherwise be lost.
        irq_save_guard g;
        v = *prot->per_cpu_fw_alloc;
        *prot->per_cpu_fw_alloc = 0;
    }
    __atomic_add_fetch(prot->memory_allocated, (long)v, __ATOMIC_RELAXED);
}

int sk_pages_in_use(const struct sock* sk) {
    // Rounds up, so one byte beyond a full quantum counts as another page.
    long bytes = (long)sk_rmem_alloc_get(sk) + sk->sk_forward_alloc + sk->sk_wmem_queued;
    return (int)((bytes + SK_MEM_QUANTUM - 1) / SK_MEM_QUANTUM);
}

int sk_unused_reserved(const struct sock* sk) {
    if (!sk->sk_reserved_mem) return 0;
    // With 10000 reserved, 3000 queued for sending and 2000 received, 5000 remain. Use beyond the
    // reserve gives 0.
    int unused = sk->sk_reserved_mem - sk->sk_wmem_queued - sk_rmem_alloc_get(sk);
    return unused > 0 ? unused : 0;
}

int sk_mem_minimum(const struct sock* sk, int kind) {
    const proto_record* prot = sk->sk_prot;
    u32 offset = kind == SK_MEM_RECV ? prot->sysctl_rmem_offset : prot->sysctl_wmem_offset;
    // A nonzero offset is a byte distance into the socket's namespace, where the first int is the
    // minimum. Offset 0 means the protocol's own table, and without a table the minimum is 0.
    if (offset) return ((const int*)((const u8*)sock_net(sk) + offset))[0];
    const int* limits = kind == SK_MEM_RECV ? prot->sysctl_rmem : prot->sysctl_wmem;
    return limits ? limits[0] : 0;
}

bool sk_is_stream(const struct sock* sk) { return sk->sk_type == SOCK_STREAM; }

// Grants or refuses `pages` more pages for the socket.
bool sk_mem_raise(struct sock* sk, int size, int pages, int kind) {
    // Sockets that bypass the protocol count are never added to it; sk_mem_lower skips them
    // likewise.
    if (sk->sk_bypass_prot_mem) return true;
    proto_record* prot = sk->sk_prot;
    // The pages are counted first and judged afterwards, so that the total includes this request;
    // the refusal at the end takes them off again.
    proto_mem_add(prot, pages);
    long allocated = proto_memory_allocated(prot);
    if (allocated <= 0) return true;
    // With limits 100, 200 and 300, a total of 100 ends pressure, 150 leaves the state as it was
    // and 250 starts it. The gap keeps the state from flipping at a single threshold. Above 300
    // only the stream-sender exception below can still grant.
    if (allocated <= prot->sysctl_mem[0]) {
        sk_pressure_leave(sk);
        return true;
    }
    if (allocated > prot->sysctl_mem[1]) sk_pressure_enter(sk);
    if (allocated <= prot->sysctl_mem[2]) {
        if (kind == SK_MEM_RECV) {
            // A socket below its minimum is served even under pressure, so that busy sockets
            // cannot starve it.
            if (sk_rmem_alloc_get(sk) < sk_mem_minimum(sk, kind)) return true;
        } else if (sk_is_stream(sk)) {
            if (sk->sk_wmem_queued < sk_mem_minimum(sk, kind)) return true;
        } else if ((unsigned)sk_wmem_alloc_get(sk) < (unsigned)sk_mem_minimum(sk, kind)) {
            return true;
        }
        if (prot->memory_pressure) {
            if (!READ_ONCE(*prot->memory_pressure)) return true;
            long sockets = prot->sockets_allocated ? atomic_read(prot->sockets_allocated) : 0;
            // Under pressure a socket is served while the hard limit would hold if all sockets
            // used as much as it does. With limit 1000 and 100 sockets, 9 pages pass and 10 do
            // not. The 64-bit product avoids overflow.
            if ((s64)prot->sysctl_mem[2] > (s64)sockets * sk_pages_in_use(sk)) return true;
        }
    }
    if (kind == SK_MEM_SEND && sk_is_stream(sk)) {
        // Shrinking comes first, so the test below compares against the reduced send buffer.
        sk_sndbuf_moderate(sk);
        // A writer that cannot wait must still make progress.
        if (sk->sk_wmem_queued + size >= sk->sk_sndbuf) return true;
    }
    proto_mem_sub(prot, pages);
    return false;
}

void sk_optbuf_free(skbuff* skb) { atomic_fetch_sub((int)skb->true_size, &skb->sk->sk_omem_alloc); }

}  // namespace

extern "C" long proto_memory_allocated(const proto_record* prot) {
    long v = __atomic_load_n(prot->memory_allocated, __ATOMIC_RELAXED);
    // The shared count can dip below zero when one CPU drains returned pages before another has
    // drained the matching charges; readers then see 0.
    return v < 0 ? 0 : v;
}

extern "C" void proto_mem_add(proto_record* prot, int pages) {
    int local;
    {
        irq_save_guard g;
        local = (*prot->per_cpu_fw_alloc += pages);
    }
    // With a reserve limit of 256, single-page charges stay local up to 255 and the 256th moves
    // them all. The drain rereads the reserve, which may have changed since the guard ended.
    if (local >= READ_ONCE(sysctl_mem_pcpu_rsv)) proto_mem_drain_local(prot);
}

extern "C" void proto_mem_sub(proto_record* prot, int pages) {
    int local;
    {
        irq_save_guard g;
        local = (*prot->per_cpu_fw_alloc -= pages);
    }
    // The reserve may go negative; draining it then lowers the shared count.
    if (local <= -READ_ONCE(sysctl_mem_pcpu_rsv)) proto_mem_drain_local(prot);
}

extern "C" void sk_pressure_enter(struct sock* sk) {
    proto_record* prot = sk->sk_prot;
    // A protocol's own hook replaces the flag handling. Otherwise the flag is written only when it
    // changes, which spares the shared cache line.
    if (prot->enter_memory_pressure) prot->enter_memory_pressure(sk);
    else if (prot->memory_pressure && !READ_ONCE(*prot->memory_pressure)) WRITE_ONCE(*prot->memory_pressure, 1ul);
}

extern "C" void sk_pressure_leave(struct sock* sk) {
    proto_record* prot = sk->sk_prot;
    if (prot->leave_memory_pressure) prot->leave_memory_pressure(sk);
    else if (prot->memory_pressure && READ_ONCE(*prot->memory_pressure)) WRITE_ONCE(*prot->memory_pressure, 0ul);
}

extern "C" int sk_mem_charge_pages(struct sock* sk, int size, int kind) {
    int pages = (size + SK_MEM_QUANTUM - 1) / SK_MEM_QUANTUM;
    // Raised before asking, because sk_mem_raise counts sk_forward_alloc in the socket's use. A
    // refusal restores the old value.
    sk->sk_forward_alloc += pages * SK_MEM_QUANTUM;
    if (sk_mem_raise(sk, size, pages, kind)) return 1;
    sk->sk_forward_alloc -= pages * SK_MEM_QUANTUM;
    return 0;
}

extern "C" void sk_mem_lower(struct sock* sk, int pages) {
    if (sk->sk_bypass_prot_mem) return;
    proto_record* prot = sk->sk_prot;
    proto_mem_sub(prot, pages);
    if (prot->memory_pressure && READ_ONCE(*prot->memory_pressure) &&
        proto_memory_allocated(prot) < prot->sysctl_mem[0])
        sk_pressure_leave(sk);
}

extern "C" void sk_mem_release_pages(struct sock* sk, int bytes) {
    // Only whole pages go back: with a quantum of 4096, 10000 bytes release two pages and 1808
    // bytes stay with the socket.
    int pages = bytes / SK_MEM_QUANTUM;
    sk->sk_forward_alloc -= pages * SK_MEM_QUANTUM;
    sk_mem_lower(sk, pages);
}

extern "C" void sk_mem_reclaim_surplus(struct sock* sk) {
    if (!sk_has_account(sk)) return;
    // The unused part of the socket's reserved memory is held back and does not count as surplus.
    int surplus = sk->sk_forward_alloc - sk_unused_reserved(sk);
    if (surplus >= SK_MEM_QUANTUM) sk_mem_release_pages(sk, surplus);
}

extern "C" void sk_sndbuf_moderate(struct sock* sk) {
    // A size fixed by the user is left alone.
    if (sk->sk_userlocks & SOCK_SNDBUF_LOCK) return;
    // The target is half the queued bytes, capped at the present size: with 50000 allowed, 60000
    // queued gives 30000, while 200000 queued keeps 50000. The minimum and the unused reserve are
    // applied last, so they win over the cap.
    int v = sk->sk_wmem_queued >> 1;
    if (v > sk->sk_sndbuf) v = sk->sk_sndbuf;
    if (v < SOCK_MIN_SNDBUF) v = SOCK_MIN_SNDBUF;
    int unused = sk_unused_reserved(sk);
    if (v < unused) v = unused;
    WRITE_ONCE(sk->sk_sndbuf, v);
}

// ---- ownership ----

extern "C" void skb_set_owner_w(skbuff* skb, struct sock* sk) {
    // Releases the previous owner's charge while the buffer still points to that owner.
    skb_orphan(skb);
    skb->sk = sk;
    skb->release_hook = sk_wbuf_uncharge;
    if (sk->sk_txhash) {
        skb->hash = sk->sk_txhash;
        skb->hash_sw = 1;
    }
    // The counter starts at 1 for the socket itself, so an old value of 1 means that no other send
    // buffer was outstanding.
    int before = (int)__atomic_fetch_add(&sk->sk_wmem_alloc.refs.counter, (int)skb->true_size, __ATOMIC_SEQ_CST);
    skb->reorder_ok = before == 1;
}

// Each outstanding send buffer keeps the socket alive through sk_wmem_alloc, and whoever brings
// that counter to zero performs the final release.
extern "C" void sk_wbuf_uncharge(skbuff* skb) {
    struct sock* sk = skb->sk;
    int len = (int)skb->true_size;
    if (!sock_flag(sk, SOCK_USE_WRITE_QUEUE)) {
        if (sock_flag(sk, SOCK_RCU_FREE) && sk->sk_write_space == sk_default_write_space) {
            // The full charge is dropped before the wake-up here, so the read section keeps the
            // socket's memory in place until the writers have been notified. The final release
            // waits until after the unlock.
            rcu_read_lock();
            int left = __atomic_sub_fetch(&sk->sk_wmem_alloc.refs.counter, len, __ATOMIC_SEQ_CST);
            // Writers are woken only once less than half the send buffer is in use, which avoids a
            // wake-up for each freed buffer.
            if (left && left < READ_ONCE(sk->sk_sndbuf) / 2) {
                socket_wait_record* wq = READ_ONCE(sk->sk_wq);
                if (wq && waitqueue_active(&wq->wait))
                    __wake_up_sync_key(&wq->wait, TASK_INTERRUPTIBLE, (void*)0x304ul);
                sk_async_notify(sk, 2, 2);
            }
            rcu_read_unlock();
            if (!left) sk_release_final(sk);
            return;
        }
        // Keep one unit for the socket itself while the writers are woken.
        if (__atomic_sub_fetch(&sk->sk_wmem_alloc.refs.counter, len - 1, __ATOMIC_SEQ_CST) == 0)
            WARN_ON_ONCE(1);
        sk->sk_write_space(sk);
        // The kept unit goes last: a buffer of 768 drops 767 before the callback and 1 after it.
        len = 1;
    }
    if (__atomic_sub_fetch(&sk->sk_wmem_alloc.refs.counter, len, __ATOMIC_SEQ_CST) == 0) sk_release_final(sk);
}

// Drops the charge without waking writers.
extern "C" void sk_wbuf_uncharge_plain(skbuff* skb) {
    struct sock* sk = skb->sk;
    if (__atomic_sub_fetch(&sk->sk_wmem_alloc.refs.counter, (int)skb->true_size, __ATOMIC_SEQ_CST) == 0)
        sk_release_final(sk);
}

extern "C" void skb_set_owner_r(skbuff* skb, struct sock* sk) {
    skb_orphan(skb);
    skb->sk = sk;
    skb->release_hook = sk_rbuf_uncharge;
    // Receive memory is counted twice over: here against the socket's receive buffer, and below
    // against its forward allocation.
    atomic_fetch_add((int)skb->true_size, &sk->sk_backlog.rmem_alloc);
    sk_mem_charge(sk, (int)skb->true_size);
}

extern "C" void sk_rbuf_uncharge(skbuff* skb) {
    struct sock* sk = skb->sk;
    atomic_fetch_sub((int)skb->true_size, &sk->sk_backlog.rmem_alloc);
    if (sk_has_account(sk)) {
        sk_mem_uncharge(sk, (int)skb->true_size);
        // Returns whole surplus pages to the protocol at once instead of leaving them with an idle
        // socket.
        sk_mem_reclaim_surplus(sk);
    }
}

extern "C" void skb_sock_ref_drop(skbuff* skb) { sock_put(skb->sk); }

extern "C" void skb_detach_partial(skbuff* skb) {
    if (skb->true_size == 2) return;
    struct sock* sk = skb->sk;
    // The reference is taken before the orphan step, whose release hook may drop the last send
    // unit. If the socket's count is already zero, the buffer is merely orphaned.
    if (sk && skb->release_hook == sk_wbuf_uncharge && refcount_inc_not_zero(&sk->sk_refcnt)) {
        skb_orphan(skb);
        skb->sk = sk;
        skb->release_hook = skb_sock_ref_drop;
        return;
    }
    skb_orphan(skb);
}

extern "C" void skb_sock_ref_release(skbuff* skb) {
    struct sock* sk = skb->sk;
    if (sock_flag(sk, SOCK_RCU_FREE)) return;
    sock_put(sk);
}

// ---- send buffers ----

extern "C" skbuff* sock_wmalloc(struct sock* sk, unsigned long size, int force, gfp_t gfp) {
    // The limit looks at present use and not at the new size, so one buffer may overshoot it. A
    // nonzero force skips the test.
    if (!force && refcount_read(&sk->sk_wmem_alloc) >= (unsigned)READ_ONCE(sk->sk_sndbuf)) return nullptr;
    skbuff* skb = skb_alloc((unsigned)size, gfp);
    if (skb) skb_set_owner_w(skb, sk);
    return skb;
}

extern "C" skbuff* sock_alloc_send_pskb(struct sock* sk, unsigned long header_len, unsigned long data_len,
                                        int noblock, int* errcode, int max_page_order) {
    long timeo = sock_sndtimeo(sk, noblock);
    int err;
    for (;;) {
        // A pending error is reported first, then a shutdown, and only then is room checked, so
        // free space never hides an error.
        err = sock_error(sk);
        if (err != 0) goto failure;
        err = -EPIPE;
        if (READ_ONCE(sk->sk_shutdown) & SEND_SHUTDOWN) goto failure;
        if (sk_wmem_alloc_get(sk) < READ_ONCE(sk->sk_sndbuf)) break;
        socket_wait_record* wq = sk->sk_wq;
        if (wq && sock_flag(sk, SOCK_FASYNC)) __atomic_or_fetch(&wq->flags, 1ul, __ATOMIC_RELAXED);
        if (sk->sk_socket) __atomic_or_fetch(&sk->sk_socket->flags, 1ul << SOCK_NOSPACE, __ATOMIC_RELAXED);
        err = -EAGAIN;
        if (!timeo) goto failure;
        if (signal_pending(current)) {
            err = sock_intr_errno(timeo);
            goto failure;
        }
        // Without a wait queue there is nothing to sleep on, and the caller gets the -EAGAIN set
        // above.
        if (!wq) goto failure;
        __atomic_and_fetch(&wq->flags, ~1ul, __ATOMIC_RELAXED);
        waitqueue_entry e;
        init_wait_entry(&e, 0);
        for (;;) {
            // Joining the queue before testing the conditions matters: a wake-up that arrives
            // after the tests makes schedule_timeout return early instead of being missed.
            prepare_to_wait(&wq->wait, &e, TASK_INTERRUPTIBLE);
            // The inner loop only stops waiting; the outer loop tests again and chooses the error
            // code.
            if (signal_pending(current) || !timeo) break;
            if (sk_wmem_alloc_get(sk) < READ_ONCE(sk->sk_sndbuf)) break;
            if ((READ_ONCE(sk->sk_shutdown) & SEND_SHUTDOWN) || READ_ONCE(sk->sk_err)) break;
            if (sk->sk_socket) __atomic_or_fetch(&sk->sk_socket->flags, 1ul << SOCK_NOSPACE, __ATOMIC_RELAXED);
            timeo = schedule_timeout(timeo);
        }
        finish_wait(&wq->wait, &e);
    }
    {
        skbuff* skb = skb_alloc_paged(header_len, data_len, max_page_order, &err, sk->sk_allocation | GFP_KERNEL);
        if (!skb) goto failure;
        skb_set_owner_w(skb, sk);
        return skb;
    }
failure:
    *errcode = err;
    return nullptr;
}

// ---- page fragments ----

extern "C" bool skb_page_frag_refill(unsigned int size, page_frag_holder* pfrag, gfp_t gfp) {
    if (pfrag->page) {
        // A count of one means that only this holder is left and all earlier fragments are gone,
        // so the page is used again from the start.
        if (folio_ref_count(page_folio(pfrag->page)) == 1) {
            pfrag->offset = 0;
            return true;
        }
        if (pfrag->offset + size <= pfrag->size) return true;
        // Gives up only the holder's reference; fragments still in use keep the page alive.
        folio_put(page_folio(pfrag->page));
        pfrag->page = nullptr;
    }
    pfrag->offset = 0;
    // The large attempt must stay cheap, so it neither reclaims directly nor warns. Order 3 is
    // eight pages of 4096 bytes, the 32768 below; failing that, a single page is tried.
    gfp_t big = (gfp & ~__GFP_DIRECT_RECLAIM) | __GFP_COMP | __GFP_NOWARN | __GFP_NORETRY;
    pfrag->page = alloc_pages(big, 3);
    if (pfrag->page) {
        pfrag->size = 32768;
        return true;
    }
    pfrag->page = alloc_page(gfp);
    if (pfrag->page) {
        pfrag->size = 4096;
        return true;
    }
    return false;
}

extern "C" bool sk_ensure_page_frag(struct sock* sk, page_frag_holder* pfrag) {
    // Success promises just 32 bytes, so a caller must check how much room is left.
    if (skb_page_frag_refill(32, pfrag, sk->sk_allocation | GFP_KERNEL)) return true;
    if (!sk->sk_bypass_prot_mem && sk_has_account(sk)) {
        sk_pressure_enter(sk);
        sk_sndbuf_moderate(sk);
    }
    return false;
}

// ---- option memory ----

extern "C" void* sk_optmem_alloc(struct sock* sk, int size, gfp_t gfp) {
    int max = READ_ONCE(sock_net(sk)->core.sysctl_optmem_max);
    // The cast turns a negative size into a huge one, which is refused. The new total must stay
    // below the maximum: with 20480 allowed and 20000 in use, 479 passes and 480 does not.
    if ((unsigned)size > (unsigned)max || atomic_read(&sk->sk_omem_alloc) + size >= max) return nullptr;
    // Charged before the allocation, which may sleep, so that other requests see it meanwhile; a
    // failure takes it back.
    atomic_fetch_add(size, &sk->sk_omem_alloc);
    void* mem = kmalloc((size_t)size, gfp);
    if (!mem) atomic_fetch_sub(size, &sk->sk_omem_alloc);
    return mem;
}

extern "C" void* sk_optmem_dup(struct sock* sk, const void* src, int size, gfp_t gfp) {
    void* mem = sk_optmem_alloc(sk, size, gfp);
    if (mem) memcpy(mem, src, (size_t)size);
    return mem;
}

// The size must equal the one allocated, or the option counter drifts.
extern "C" void sk_optmem_free(struct sock* sk, void* mem, int size) {
    if (WARN_ON_ONCE(!mem)) return;
    kfree(mem);
    atomic_fetch_sub(size, &sk->sk_omem_alloc);
}

extern "C" skbuff* sk_optbuf_alloc(struct sock* sk, unsigned long size, gfp_t gfp) {
    int max = READ_ONCE(sock_net(sk)->core.sysctl_optmem_max);
    if ((unsigned long)atomic_read(&sk->sk_omem_alloc) + size + 448 > (unsigned long)max) return nullptr;
    skbuff* skb = skb_alloc((unsigned)size, gfp);
    if (!skb) return nullptr;
    // Charges true_size and not the requested size, because the release hook subtracts true_size.
    atomic_fetch_add((int)skb->true_size, &sk->sk_omem_alloc);
    skb->sk = sk;
    skb->release_hook = sk_optbuf_free;
    return skb;
}

// ---- memory-reserve sockets ----

extern "C" void sk_set_memalloc(struct sock* sk) {
    // The global count rises on every call, even if the flag is already set, so each call needs
    // exactly one matching clear.
    sock_set_flag(sk, SOCK_MEMALLOC);
    sk->sk_allocation |= __GFP_MEMALLOC;
    atomic_fetch_add(1, &memalloc_socks);
}

extern "C" void sk_clear_memalloc(struct sock* sk) {
    sock_reset_flag(sk, SOCK_MEMALLOC);
    sk->sk_allocation &= ~__GFP_MEMALLOC;
    atomic_fetch_sub(1, &memalloc_socks);
    // It may have gone past its receive limits while it was allowed to.
    sk_mem_reclaim_surplus(sk);
}

// Readers know the figures by position alone, so the order must stay fixed. The caller provides
// room for nine values, and a negative figure appears as a large unsigned one.
extern "C" void sk_meminfo_fill(const struct sock* sk, u32 out[9]) {
    out[0] = (u32)sk_rmem_alloc_get(sk);
    out[1] = (u32)READ_ONCE(sk->sk_rcvbuf);
    out[2] = (u32)sk_wmem_alloc_get(sk);
    out[3] = (u32)READ_ONCE(sk->sk_sndbuf);
    out[4] = (u32)sk->sk_forward_alloc;
    out[5] = (u32)READ_ONCE(sk->sk_wmem_queued);
    out[6] = (u32)atomic_read(&sk->sk_omem_alloc);
    out[7] = (u32)READ_ONCE(sk->sk_backlog.len);
    out[8] = (u32)atomic_read(&sk->sk_drops);
}
