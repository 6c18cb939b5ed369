// The device-memory receive mode: packets whose fragments the processor
// may not read. Their head bytes are copied with a record saying so; a
// fragment would have to be device memory bound to a receive queue, and
// no such binding is ever made here, so a read that reaches one ends.
#define pr_fmt(fmt) "TCP: " fmt

#include <orvex/errno.h>
#include <orvex/printk.h>
#include <orvex/ratelimit.h>
#include <orvex/sock.h>
#include <orvex/socket.h>
#include <orvex/tcp_proto.h>
#include <orvex/uio.h>

extern "C" int tcp_recv_devmem(struct sock* sk, const skbuff* skb, unsigned offset, msghdr* msg, int len) {
    int sent = 0, err = 0;
    while (skb) {
        const unsigned head = skb_headlen(skb);
        if (offset < head) {
            const unsigned n = head - offset < (unsigned)len ? head - offset : (unsigned)len;
            if (copy_to_iter(skb->data + offset, n, &msg->msg_iter) != n) {
                err = -EFAULT;
                break;
            }
            devmem_linear_rec rec = {0, n, 0, 0, 0};
            err = put_cmsg_exact(msg, SOL_SOCKET, SCM_DEVMEM_LINEAR, sizeof(rec), &rec);
            if (err) break;
            offset += n;
            sent += (int)n;
            len -= (int)n;
            if (!len) break;
        }
        const skbuff_shinfo* sh = skb_shinfo(skb);
        if (sh->nr_frags) {
            if (!(sh->frags[0].page_ref & 1)) pr_err_ratelimited("Found non-dmabuf skb with net_iov\n");
            err = -ENODEV;
            break;
        }
        offset -= head;
        const skbuff* next = sh->fraglist ? sh->fraglist : skb->next;
        if (next == (const skbuff*)&sk->sk_receive_queue) next = nullptr;
        if (!next) err = -EFAULT;
        skb = next;
    }
    return sent ? sent : err;
}
