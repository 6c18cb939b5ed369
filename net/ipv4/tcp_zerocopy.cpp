// TCP zero-copy sends and receives.
//
// Receives: a program that mapped the socket asks through option 35 for
// queued data to be mapped into that area: whole page-aligned 4096-byte
// fragment pages are inserted; what cannot be mapped is copied into the
// program's second buffer or named by skip_hint for an ordinary receive.
//
// Sends: a MSG_ZEROCOPY send on a socket with SO_ZEROCOPY gets a completion
// record, extended across consecutive sends. When the route gathers, the
// user's pages join the buffers as they are and stay held until the last
// buffer (or clone) holding them goes; the record then reports the data
// not copied (code 0) unless some holder had to copy it. Without
// gathering the data is copied and the record says so (code 1).
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/mm_area.h>
#include <orvex/mm_types.h>
#include <orvex/netdevice.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/rwsem.h>
#include <orvex/sched.h>
#include <orvex/skbuff.h>
#include <orvex/sock.h>
#include <orvex/socket.h>
#include <orvex/tcp.h>
#include <orvex/tcp_proto.h>
#include <orvex/tcp_zerocopy.h>
#include <orvex/uaccess.h>
#include <orvex/uio.h>

// Ties a send to a completion record before its data is queued, and moves received pages into a
// program's mapping instead of copying them. For a send, begin picks the record and decides
// whether user pages may join the buffers, the fragment step attaches them under that record, and
// end drops the hold begin took. For a receive, the option handler copies the request in, runs the
// mapping pass under the socket lock and copies the outcome back. The pass works at read_seq and
// moves it past whatever was mapped or copied, and it recognises its areas by the vm_ops set at
// mmap time.
int tcp_zc_send_begin(struct sock* sk, msghdr* msg, size_t size, tcp_zc_send* zs) {
    *zs = {};
    if (!(msg->msg_flags & MSG_ZEROCOPY) || !size) return 0;
    bool gathers = sk->sk_route_caps & NETIF_F_SG;
    // A record brought by the caller is used whether or not the socket has SO_ZEROCOPY set, and
    // stays the caller's: tcp_zc_send_end does not touch it.
    if (msg->msg_ubuf) {
        zs->rec = (zc_record_base*)msg->msg_ubuf;
        zs->caller_owned = true;
        zs->pages = gathers;
        return 0;
    }
    if (!sock_flag(sk, SOCK_ZEROCOPY)) return 0;
    // The record on the last unsent buffer is offered for extension, so consecutive sends can
    // share one completion. If no record can be had the send fails with -ENOBUFS before any data
    // is queued.
    skbuff* tail = skb_peek_tail(&sk->sk_write_queue);
    zs->rec = msg_zcopy_extend_or_alloc(sk, size, tail ? skb_zcopy(tail) : nullptr, false);
    if (!zs->rec) return -ENOBUFS;
    zs->pages = gathers;
    if (!gathers) msg_zcopy_mark_copied(zs->rec);
    return 0;
}

void tcp_zc_send_end(tcp_zc_send* zs, int copied) {
    if (!zs->rec || zs->caller_owned) return;
    // After a send that queued nothing the record is aborted instead of put, as there is no data
    // of this send to report.
    if (copied > 0) msg_zcopy_put(zs->rec);
    else msg_zcopy_abort_put(zs->rec, true);
}

// An empty buffer becomes pure zero-copy: its user pages are charged to
// the queued memory only. A buffer holding kernel pages too is charged
// for them as for copied data, before they are pinned.
int tcp_send_zerocopy_frag(struct sock* sk, skbuff* skb, msghdr* msg, int copy, zc_record_base* rec, bool* full) {
    *full = false;
    if (!skb->len) skb_shinfo(skb)->flags |= SKB_SH_PURE_ZEROCOPY;
    if (!skb_zcopy_pure(skb)) {
        copy = tcp_send_mem_reserve(sk, copy);
        if (copy <= 0) return 0;
    }
    int got = skb_zcopy_fill_stream(sk, skb, msg, copy, rec);
    // Both codes mean that this buffer can take no more under this record, so the caller must go
    // on with a new one. A failed memory reservation above also returns 0 but leaves full clear,
    // which lets the caller tell the two apart.
    if (got == -EMSGSIZE || got == -EEXIST) {
        *full = true;
        return 0;
    }
    return got;
}

// ---- receive ----

namespace {

constexpr u32 kPage = 4096, kBatch = 32;

// Pages enter the area through tcp_zc_receive and not on demand, so touching a part that no
// receive has filled is a bus error.
unsigned tcp_zc_fault(fault_record*) { return VM_FAULT_BUS_ERROR; }

const vm_area_operations tcp_rx_vm_ops = {.fault = tcp_zc_fault};

// The packet holding seq; fully read packets before it are freed.
skbuff* zc_recv_skb(struct sock* sk, u32 seq, u32* off) {
    skbuff* skb;
    while ((skb = skb_peek(&sk->sk_receive_queue))) {
        u32 offset = seq - TCP_SKB_CB(skb)->seg_start;
        // A packet of 1000 bytes starting at 5000 gives offset 1000 for seq 6000, so it is used up
        // and freed. One with a FIN is returned even then, as the FIN has not been consumed. When
        // null is returned *off is not set.
        if (offset < skb->len || (TCP_SKB_CB(skb)->seg_flags & TCPHDR_FIN)) {
            *off = offset;
            return skb;
        }
        __skb_unlink(skb, &sk->sk_receive_queue);
        skb_consume(skb);
    }
    return nullptr;
}

skbuff* zc_next_skb(struct sock* sk, skbuff* skb) {
    skbuff* n = skb->next;
    return n == (skbuff*)&sk->sk_receive_queue ? nullptr : n;
}

bool fits_32(u64 v) { return v <= 0xffffffffull; }

// A packet's receive stamps are kept for the control messages.
void zc_take_stamps(const skbuff* skb, tcp_zc_request* zc, tcp_rx_stamps* tss) {
    if (!skb->timestamp && !skb_shinfo(skb)->hw_stamp) return;
    tss->sw = skb->timestamp;
    tss->hw = skb_shinfo(skb)->hw_stamp;
    zc->control_flags |= TCP_CMSG_TS;
}

// Inserts the batch at *addr; on a busy entry with request flag 0x1 the
// range is cleared and the rest inserted again.
int tcp_zc_map_batch(vm_area_struct* area, page** pages, unsigned count, unsigned long* addr, u32* mapped,
                     u32* seq, tcp_zc_request* zc, u32 to_map) {
    unsigned long left = count;
    // On return left counts the pages that did not go in, and seq and addr move past the inserted
    // ones only.
    int err = vma_map_pages(area, *addr, pages, &left);
    unsigned done = count - (unsigned)left;
    *seq += done * kPage;
    *addr += done * kPage;
    if (err == -EBUSY && (zc->request_flags & 0x1)) {
        // mapped already counts the whole batch, so this comes out as the end of the request. With
        // 100 pages to map, 32 in the first batch and 10 of them inserted, it is 10 + (100 - 32) +
        // 22 = 100 pages from the start.
        unsigned long end = *addr + (to_map - *mapped) + left * kPage;
        zap_page_range(area, *addr, end);
        unsigned long again = left;
        err = vma_map_pages(area, *addr, pages + done, &again);
        unsigned more = (unsigned)(left - again);
        *seq += more * kPage;
        *addr += more * kPage;
        left = again;
    }
    if (!err) return 0;
    *mapped -= (u32)left * kPage;
    // Pages that were refused go back to skip_hint. Since seq stopped before them, their bytes are
    // still unread and can be copied instead.
    zc->skip_hint += (u32)left * kPage;
    return err;
}

}  // namespace

int tcp_rx_map_setup(file*, socket*, vm_area_struct* area) {
    if (area->vm_flags & (VM_WRITE | VM_EXEC)) return -EPERM;
    // Clearing the MAY bits keeps a later mprotect from adding the write or execute access refused
    // above.
    area->vm_flags &= ~(VM_MAYWRITE | VM_MAYEXEC);
    area->vm_flags |= VM_MIXEDMAP;
    area->vm_ops = &tcp_rx_vm_ops;
    return 0;
}

const skbuff_frag* tcp_frag_at_offset(const skbuff* skb, u32 offset, u32* offset_frag) {
    // Bytes in the linear head or in a buffer with a fragment list have no page fragment to offer.
    // With a 100-byte head and 4096-byte fragments, offset 4296 gives the second fragment and
    // *offset_frag 100.
    if (offset >= skb->len || offset < skb_headlen(skb) || skb_shinfo(skb)->fraglist) return nullptr;
    offset -= skb_headlen(skb);
    const skbuff_shinfo* sh = skb_shinfo(skb);
    for (int i = 0; i < sh->nr_frags; ++i) {
        if (offset < sh->frags[i].len) {
            *offset_frag = offset;
            return &sh->frags[i];
        }
        offset -= sh->frags[i].len;
    }
    return nullptr;
}

// A page of some process's memory (a zero-copy sender's anonymous page,
// or a file's) is not the stack's to map: only pages of no mapping are.
bool tcp_frag_mappable(const skbuff_frag* f) {
    // Bit 0 of page_ref marks a value that must not be used as a page pointer, so it is tested
    // before the cast.
    if (f->len != kPage || f->offset || (f->page_ref & 1)) return false;
    page* p = (page*)f->page_ref;
    return !PageHead(p) && !PageTail(p) && !READ_ONCE(page_folio(p)->page_.mapping);
}

u32 tcp_next_mappable_offset(const skbuff_frag* f, u32 remaining) {
    u32 n = 0;
    // Nothing but remaining ends the walk when no mappable page turns up, so the fragments from f
    // on must cover that many bytes. Fragments of 1000 and 500 bytes before a full page give 1500.
    while (remaining && !tcp_frag_mappable(f)) {
        u32 len = f->len < remaining ? f->len : remaining;
        n += len;
        remaining -= len;
        ++f;
    }
    return n;
}

int tcp_zc_copy_fallback(struct sock* sk, tcp_zc_request* zc, int inq, tcp_rx_stamps* tss) {
    zc->map_length = 0;
    zc->skip_hint = 0;
    if (!fits_32(zc->copy_address)) return -EINVAL;
    msghdr msg{};
    int bad = import_ubuf(ITER_DEST, user_ptr_from_addr<void>((unsigned long)zc->copy_address), (size_t)inq,
                          &msg.msg_iter);
    if (bad) return bad;
    int cmsg_flags = 0;
    int got = tcp_recvmsg_locked(sk, &msg, (size_t)inq, MSG_DONTWAIT, tss, &cmsg_flags);
    if (got < 0) return got;
    zc->control_flags |= (u32)cmsg_flags & TCP_CMSG_TS;
    zc->copy_length = got;
    u32 off;
    skbuff* skb = got ? zc_recv_skb(sk, tcp_sk(sk)->read_seq, &off) : nullptr;
    if (!skb) return 0;
    zc->skip_hint = skb->len - off;
    u32 in_frag, partial = 0;
    const skbuff_frag* f = tcp_frag_at_offset(skb, off, &in_frag);
    if (!f) return 0;
    // The hint is the number of bytes to read the ordinary way before mapping can work again.
    // Stopping 1000 bytes into a 4096-byte fragment that a mappable page follows gives partial =
    // 3096 and a hint of 3096. In the last fragment the rest of the packet is the hint.
    if (in_frag) {
        const skbuff_shinfo* sh = skb_shinfo(skb);
        if (f == &sh->frags[sh->nr_frags - 1]) return 0;
        partial = f->len - in_frag;
        zc->skip_hint -= partial;
        ++f;
    }
    zc->skip_hint = tcp_next_mappable_offset(f, zc->skip_hint) + partial;
    return 0;
}

int tcp_zc_receive(struct sock* sk, tcp_zc_request* zc, tcp_rx_stamps* tss) {
    tcp_endpoint* tp = tcp_sk(sk);
    if ((zc->map_address & (kPage - 1)) || !fits_32(zc->map_address)) return -EINVAL;
    if (sk->sk_state == TCP_LISTEN) return -ENOTCONN;
    int inq = tcp_readable_bytes(sk);
    // copy_length is the room in the copy buffer on entry and the result on return, so the budget
    // is saved before the field is cleared.
    s32 copy_budget = zc->copy_length;
    zc->copy_length = 0;
    zc->control_flags = 0;
    if (inq > 0 && inq <= copy_budget) return tcp_zc_copy_fallback(sk, zc, inq, tss);
    if (inq < (int)kPage) {
        zc->map_length = 0;
        zc->skip_hint = (u32)inq;
        return !inq && sock_flag(sk, SOCK_DONE) ? -EIO : 0;
    }
    mm_struct* mm = current->mm;
    unsigned long addr = (unsigned long)zc->map_address;
    down_read(&mm->mmap_lock);
    vm_area_struct* area = mm_area_find(mm, addr);
    if (!area || addr < area->vm_start || area->vm_ops != &tcp_rx_vm_ops) {
        up_read(&mm->mmap_lock);
        return -EINVAL;
    }
    u32 avail = (u32)(area->vm_end - addr);
    if (avail > zc->map_length) avail = zc->map_length;
    if (avail > (u32)inq) avail = (u32)inq;
    // Only whole pages can be mapped: 10000 readable bytes in a 16384-byte area give 8192. Pages
    // left from an earlier receive are cleared first, unless flag 0x1 leaves that to the busy
    // retry in tcp_zc_map_batch.
    u32 to_map = avail & ~(kPage - 1);
    if (to_map) {
        if (!(zc->request_flags & 0x1)) zap_page_range(area, addr, addr + to_map);
        zc->map_length = to_map;
        zc->skip_hint = 0;
    } else {
        zc->map_length = zc->skip_hint = avail;
    }
    u32 seq = tp->read_seq, mapped = 0, off = 0, in_frag = 0;
    skbuff* skb = nullptr;
    const skbuff_frag* f = nullptr;
    page* batch[kBatch];
    unsigned nbatch = 0;
    int err = 0;
    while (mapped + kPage <= zc->map_length) {
        // In this loop skip_hint is the unread rest of the current packet. Less than a page but
        // not 0 ends the mapping, since one page cannot be put together from two packets.
        if (zc->skip_hint < kPage) {
            if (!skb) {
                skb = zc_recv_skb(sk, seq, &off);
            } else {
                if (zc->skip_hint) break;
                skb = zc_next_skb(sk, skb);
                off = seq - (skb ? TCP_SKB_CB(skb)->seg_start : seq);
            }
            if (!skb) break;
            zc_take_stamps(skb, zc, tss);
            zc->skip_hint = skb->len - off;
            f = tcp_frag_at_offset(skb, off, &in_frag);
            if (!f || in_frag) break;
        }
        if (!tcp_frag_mappable(f)) {
            zc->skip_hint = tcp_next_mappable_offset(f, zc->skip_hint);
            break;
        }
        batch[nbatch++] = (page*)f->page_ref;
        mapped += kPage;
        zc->skip_hint -= kPage;
        ++f;
        // The batch is flushed before the walk leaves a packet, so that pages handed back on
        // failure are added to the hint of the packet they came from.
        if (nbatch == kBatch || zc->skip_hint < kPage) {
            err = tcp_zc_map_batch(area, batch, nbatch, &addr, &mapped, &seq, zc, to_map);
            nbatch = 0;
            if (err) break;
        }
    }
    if (nbatch && !err) err = tcp_zc_map_batch(area, batch, nbatch, &addr, &mapped, &seq, zc, to_map);
    up_read(&mm->mmap_lock);
    u32 copied = 0;
    if (!err) {
        // The bytes that stopped the mapping are copied if the program gave room for them. A
        // failed copy is reported as a negative copy_length and does not undo the pages already
        // mapped.
        u32 copylen = (u32)copy_budget < zc->skip_hint ? (u32)copy_budget : zc->skip_hint;
        if (copy_budget > 0 && copylen) {
            if (skb) {
                off = seq - TCP_SKB_CB(skb)->seg_start;
            } else if ((skb = zc_recv_skb(sk, seq, &off))) {
                zc_take_stamps(skb, zc, tss);
            }
            if (!skb) {
                copylen = 0;
            } else if (!fits_32(zc->copy_address)) {
                zc->copy_length = -EINVAL;
            } else {
                iov_iter it;
                int r = import_ubuf(ITER_DEST, user_ptr_from_addr<void>((unsigned long)zc->copy_address), copylen,
                                    &it);
                if (!r) r = skb_copy_datagram_iter(skb, (int)off, &it, (int)copylen);
                if (r) {
                    zc->copy_length = r;
                } else {
                    zc->skip_hint -= copylen;
                    seq += copylen;
                    zc->copy_length = (s32)copylen;
                    copied = copylen;
                }
            }
        }
    }
    if (mapped + copied) {
        WRITE_ONCE(tp->read_seq, seq);
        tcp_rcvbuf_autotune(sk);
        u32 o;
        // Called for its side effect: it frees the packets that the new read_seq has passed.
        zc_recv_skb(sk, seq, &o);
        tcp_after_read_ack(sk, (int)(mapped + copied));
        if (mapped == zc->map_length) zc->skip_hint = 0;
        err = 0;
    } else if (!zc->skip_hint && sock_flag(sk, SOCK_DONE)) {
        err = -EIO;
    }
    zc->map_length = mapped;
    return err;
}

// The receive stamps a request collected, written to its control buffer
// as a read would write them.
static void zc_stamp_cmsgs(struct sock* sk, tcp_zc_request* zc, const tcp_rx_stamps* tss) {
    bool collected = zc->control_flags & TCP_CMSG_TS;
    zc->control_flags = 0;
    if (!collected || !fits_32(zc->control_address) || !fits_32(zc->control_length)) return;
    msghdr msg{};
    msg.msg_control = user_ptr_raw(user_ptr_from_addr<void>((unsigned long)zc->control_address));
    msg.msg_controllen = (size_t)zc->control_length;
    msg.msg_control_is_user = true;
    tcp_rx_stamp_cmsgs(&msg, sk, tss);
    zc->control_address = (unsigned long)msg.msg_control;
    zc->control_length = msg.msg_controllen;
    zc->control_flags = msg.msg_flags;
}

int tcp_zc_sockopt(struct sock* sk, user_ptr<char> optval, user_ptr<int> optlen) {
    int len;
    if (copy_from_user(&len, optlen, sizeof(len))) return -EFAULT;
    // Shorter requests are accepted, with the fields they lack read as zero. A longer one must
    // hold zeros beyond the known fields, so that a request for something unsupported is refused
    // and not ignored.
    if (len < (int)offsetof(tcp_zc_request, skip_hint)) return -EINVAL;
    if (len > (int)sizeof(tcp_zc_request)) {
        int zero = user_range_is_zeroed(optval + sizeof(tcp_zc_request), (size_t)len - sizeof(tcp_zc_request));
        if (zero < 0) return -EFAULT;
        if (!zero) return -EINVAL;
        len = (int)sizeof(tcp_zc_request);
        if (copy_to_user(optlen, &len, sizeof(len))) return -EFAULT;
    }
    tcp_zc_request zc{};
    if (copy_from_user(&zc, optval, (size_t)len)) return -EFAULT;
    if ((zc.control_flags & ~0x2u) || zc.reserved) return -EINVAL;
    tcp_rx_stamps tss = {0, 0};
    lock_sock_nested(sk, 0);
    int r = tcp_zc_receive(sk, &zc, &tss);
    release_sock(sk);
    if (len >= (int)offsetof(tcp_zc_request, reserved)) zc_stamp_cmsgs(sk, &zc, &tss);
    bool with_error = len >= (int)offsetof(tcp_zc_request, reserved) || len == 24 || len == 32 || len == 36 ||
                      len == 40 || len == 48 || len == 56;
    if (with_error || len == 20) zc.bytes_queued = (u32)tcp_queued_hint(sk);
    // sock_error takes the pending error off the socket, so it is fetched only for lengths that
    // report it and when the receive itself succeeded.
    if (with_error && !r) zc.error = sock_error(sk);
    if (!r && copy_to_user(optval, &zc, (size_t)len)) return -EFAULT;
    return r;
}
