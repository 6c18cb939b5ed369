// How user data joins a queued TCP buffer: copied into the page fragment
// the task (or the socket) fills, coalescing with the buffer's last
// fragment when it continues in the same page.
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/mm_types.h>
#include <orvex/sched.h>
#include <orvex/tcp_proto.h>
#include <orvex/uio.h>

extern int sysctl_max_skb_frags;

// The task's page serves every socket it writes to; sockets that may be
// written from other contexts keep their own.
extern "C" page_frag_holder* tcp_page_frag(struct sock* sk) {
    if (sk->sk_use_task_frag && current) return &current->task_frag;
    return &sk->sk_frag;
}

// A buffer made only of user pages was charged nothing for them: charge
// what they added to its true size before kernel pages join.
extern "C" int tcp_zcopy_pure_downgrade(struct sock* sk, skbuff* skb) {
    if (!skb_zcopy_pure(skb)) return 0;
    int extra = (int)(skb->true_size - tcp_skb_base_true_size(skb));
    if (extra && !sk_wmem_schedule(sk, extra)) return -ENOMEM;
    sk_mem_charge(sk, extra);
    skb_shinfo(skb)->flags &= (u8)~SKB_SH_PURE_ZEROCOPY;
    return 0;
}

extern "C" int tcp_send_copy_frag(struct sock* sk, skbuff* skb, iov_iter* from, int copy, bool* full) {
    *full = false;
    page_frag_holder* pfrag = tcp_page_frag(sk);
    if (!sk_ensure_page_frag(sk, pfrag)) return 0;
    skbuff_shinfo* sh = skb_shinfo(skb);
    int i = sh->nr_frags;
    bool merge = i && sh->frags[i - 1].page_ref == (unsigned long)pfrag->page &&
                 sh->frags[i - 1].offset + sh->frags[i - 1].len == pfrag->offset;
    if (!merge && i >= READ_ONCE(sysctl_max_skb_frags)) {
        *full = true;
        return 0;
    }
    int room = (int)(pfrag->size - pfrag->offset);
    if (copy > room) copy = room;
    if (tcp_zcopy_pure_downgrade(sk, skb)) return 0;
    copy = tcp_send_mem_reserve(sk, copy);
    if (copy <= 0) return 0;
    u8* to = (u8*)page_address(pfrag->page) + pfrag->offset;
    if (copy_from_iter(to, (size_t)copy, from) != (size_t)copy) return -EFAULT;
    if (merge) {
        sh->frags[i - 1].len += (u32)copy;
        skb->len += (u32)copy;
        skb->data_len += (u32)copy;
    } else {
        get_page(pfrag->page);
        skb_add_frag(skb, i, pfrag->page, pfrag->offset, (unsigned)copy, 0);
    }
    skb->true_size += (u32)copy;
    sk->sk_wmem_queued += copy;
    sk_mem_charge(sk, copy);
    pfrag->offset += (u32)copy;
    return copy;
}

// Splicing sends (a pipe's pages): the pages join the buffer by reference,
// charged like copied data, and are marked as shared (others may still
// write them) unless the caller vouches for them.
extern "C" int tcp_send_splice_frag(struct sock* sk, skbuff* skb, msghdr* msg, int copy, bool* full) {
    constexpr unsigned kPagesNotShared = 0x80000;
    *full = false;
    if (tcp_zcopy_pure_downgrade(sk, skb)) return 0;
    copy = tcp_send_mem_reserve(sk, copy);
    if (copy <= 0) return 0;
    ssize_t got = skb_attach_pages_from_iter(skb, &msg->msg_iter, copy);
    if (got == -EMSGSIZE) {
        *full = true;
        return 0;
    }
    if (got < 0) return (int)got;
    if (!(msg->msg_flags & kPagesNotShared)) skb_shinfo(skb)->flags |= SKB_SH_SHARED_FRAG;
    sk->sk_wmem_queued += (int)got;
    sk_mem_charge(sk, (int)got);
    return (int)got;
}
