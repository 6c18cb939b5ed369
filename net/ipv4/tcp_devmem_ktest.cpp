// Packets whose fragments the processor may not read: a plain read stops
// in front of one and fails on it; the device-memory mode gives its head
// bytes with their record, then ends at the fragment, which is no device
// memory bound to a queue (none ever is); a discarding read passes it.
#include <orvex/gfp.h>
#include <orvex/ktest.h>
#include <orvex/socket.h>

#include "tcp_segment_ktest.h"

namespace {

// Queues a packet in order on the server: `text` in its head, then a
// fragment of `frag_len` bytes of an ordinary page marked unreadable.
bool queue_packet(struct sock* sk, const char* text, unsigned frag_len) {
    const unsigned n = (unsigned)strlen(text);
    skbuff* skb = skb_alloc(64, GFP_KERNEL);
    if (!skb) return false;
    memcpy(skb_put(skb, n), text, n);
    if (frag_len) {
        page* pg = alloc_page(GFP_KERNEL);
        if (!pg) {
            kfree_skb(skb);
            return false;
        }
        skb_add_frag(skb, 0, pg, 0, frag_len, 4096);
        skb->frags_unreadable = 1;
    }
    lock_sock_nested(sk, 0);
    tcp_endpoint* tp = tcp_sk(sk);
    tcp_skb_cb* cb = TCP_SKB_CB(skb);
    memset(cb, 0, sizeof(*cb));
    cb->seg_start = tp->recv_next;
    cb->seg_end = tp->recv_next + skb->len;
    tp->recv_next = cb->seg_end;
    skb_queue_tail(&sk->sk_receive_queue, skb);
    release_sock(sk);
    return true;
}

struct devmem_read {
    int ret;
    char data[16];
    u8 control[64];
    size_t control_left;
};

devmem_read read_server(socket* s, unsigned flags, unsigned len = 16) {
    devmem_read r{};
    msghdr m{};
    m.msg_control = r.control;
    m.msg_controllen = sizeof(r.control);
    kvec v = {r.data, len};
    r.ret = kernel_recvmsg(s, &m, &v, 1, len, flags | MSG_DONTWAIT);
    r.control_left = m.msg_controllen;
    return r;
}

}  // namespace

KTEST(tcp_devmem, unreadable_packets_only_in_their_own_mode) {
    local_irq_enable();
    tcp_ktest_conn t;
    KT_ASSERT(tcp_ktest_conn_open(&t, AF_INET, 5730));
    struct sock* sk = t.server->sk;
    KT_ASSERT(queue_packet(sk, "abc", 0));
    KT_ASSERT(queue_packet(sk, "head", 100));

    devmem_read r = read_server(t.server, MSG_SOCK_DEVMEM);
    KT_CHECK_EQ(r.ret, 3);  // the readable packet alone: a read never mixes the kinds
    KT_CHECK(!memcmp(r.data, "abc", 3));
    KT_CHECK_EQ(r.control_left, sizeof(r.control));
    KT_CHECK_EQ(read_server(t.server, 0).ret, -EFAULT);

    bool warned = ktest_logs_record("TCP: Found non-dmabuf skb with net_iov", [&] { r = read_server(t.server, MSG_SOCK_DEVMEM); });
    KT_CHECK_EQ(r.ret, 4);
    KT_CHECK(!memcmp(r.data, "head", 4));
    cmsghdr h;
    devmem_linear_rec rec;
    memcpy(&h, r.control, sizeof(h));
    memcpy(&rec, r.control + sizeof(h), sizeof(rec));
    KT_CHECK_EQ(h.cmsg_len, sizeof(h) + sizeof(rec));
    KT_CHECK_EQ(h.cmsg_level, SOL_SOCKET);
    KT_CHECK_EQ(h.cmsg_type, SCM_DEVMEM_LINEAR);
    KT_CHECK(rec.frag_offset == 0 && rec.frag_size == 4 && !rec.frag_token && !rec.dmabuf_id && !rec.flags);
    KT_CHECK(warned);  // the fragment is an ordinary page

    KT_CHECK_EQ(read_server(t.server, MSG_SOCK_DEVMEM).ret, -ENODEV);
    KT_CHECK_EQ(read_server(t.server, MSG_TRUNC, 200).ret, 100);  // discarded, not read
    KT_CHECK(skb_queue_empty(&sk->sk_receive_queue));
    tcp_ktest_conn_close(&t);
}
