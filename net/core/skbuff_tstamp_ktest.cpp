// Transmit-status notifications: a clone that holds its socket, and a
// sent buffer coming back on the error queue with its link-layer
// acknowledgement, read as the wifi-status and extended-error messages.
#include <orvex/errno.h>
#include <orvex/errqueue.h>
#include <orvex/gfp.h>
#include <orvex/ktest.h>
#include <orvex/net_namespace.h>
#include <orvex/skbuff.h>
#include <orvex/sock.h>
#include <orvex/socket.h>
#include <orvex/string.h>
#include <orvex/uio.h>

namespace {

proto_record kt_proto;

sock* kt_sock() {
    if (!kt_proto.obj_size) {
        memcpy(kt_proto.name, "KTSTAT", 7);
        kt_proto.obj_size = sizeof(sock);
    }
    sock* sk = sk_alloc(&init_net, AF_UNIX, GFP_KERNEL, &kt_proto, 1);
    if (sk) sock_init_data(nullptr, sk);
    return sk;
}

struct cmsg_head {
    u32 len;
    int level, type;
};

// The data of the control message (level, type) in the written part of
// control, or none.
const u8* find_cmsg(const u8* control, size_t used, int level, int type) {
    for (size_t off = 0; off + sizeof(cmsg_head) <= used;) {
        const cmsg_head* h = (const cmsg_head*)(control + off);
        if (h->len < sizeof(cmsg_head)) break;
        if (h->level == level && h->type == type) return control + off + sizeof(cmsg_head);
        off += (h->len + 3) & ~3u;
    }
    return nullptr;
}

}  // namespace

KTEST(skb_tx_status, wifi_ack_reaches_the_error_queue) {
    sock* sk = kt_sock();
    KT_ASSERT(sk);
    sock_set_flag(sk, SOCK_WIFI_STATUS);
    skbuff* skb = skb_alloc(64, GFP_KERNEL);
    KT_ASSERT(skb);
    memcpy(skb_put(skb, 4), "sent", 4);
    skb->sk = sk;
    skbuff* clone = skb_clone_sk(skb);
    KT_ASSERT(clone);
    KT_CHECK(clone->sk == sk && clone->release_hook == skb_sock_ref_drop);
    KT_CHECK_EQ(refcount_read(&sk->sk_refcnt), 2u);
    skb->sk = nullptr;
    kfree_skb(skb);
    skb_complete_wifi_ack(clone, true);
    // Queueing gave the clone's reference back.
    KT_CHECK_EQ(refcount_read(&sk->sk_refcnt), 1u);
    KT_CHECK_EQ(skb_queue_len(&sk->sk_error_queue), 1u);

    u8 data[16], control[96];
    memset(control, 0, sizeof control);
    kvec v = {data, sizeof data};
    msghdr msg{};
    iov_iter_kvec(&msg.msg_iter, ITER_DEST, &v, 1, sizeof data);
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    KT_CHECK_EQ(sock_recv_errqueue(sk, &msg, sizeof data, 0, 11), 4);
    KT_CHECK(!memcmp(data, "sent", 4) && (msg.msg_flags & MSG_ERRQUEUE));
    size_t used = sizeof control - msg.msg_controllen;
    const u8* status = find_cmsg(control, used, SOL_SOCKET, 41);
    KT_CHECK(status && *(const int*)status == 1);
    const sock_extended_err* ee = (const sock_extended_err*)find_cmsg(control, used, 0, 11);
    KT_CHECK(ee && ee->ee_errno == ENOMSG && ee->ee_origin == SO_EE_ORIGIN_TIMESTAMPING);
    KT_CHECK_EQ(skb_queue_len(&sk->sk_error_queue), 0u);
    KT_CHECK_EQ(atomic_read(&sk->sk_backlog.rmem_alloc), 0);
    sock_put(sk);
}

KTEST(skb_tx_status, without_a_socket_nothing_is_queued) {
    skbuff* skb = skb_alloc(64, GFP_KERNEL);
    KT_ASSERT(skb);
    KT_CHECK(skb_clone_sk(skb) == nullptr);
    // Freed, not queued anywhere.
    skb_complete_wifi_ack(skb, false);
}

// A hardware stamp in the buffer's shared information is the third time of
// the time-stamping triple, with packet information when asked for.
KTEST(skb_tx_status, hardware_stamp_and_packet_information) {
    sock* sk = kt_sock();
    KT_ASSERT(sk);
    sk->sk_tsflags = 0x40 | 0x4 | 0x2000;  // raw hardware, receive hardware, packet information
    skbuff* skb = skb_alloc(64, GFP_KERNEL);
    KT_ASSERT(skb);
    skb_reset_mac_header(skb);
    skb_put(skb, 30);
    skb_pull(skb, 14);
    skb_shinfo(skb)->hw_stamp = 5000000007ull;
    u8 control[128];
    msghdr msg{};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    sock_recv_stamps_and_status(&msg, sk, skb);
    size_t used = sizeof control - msg.msg_controllen;
    const s32* triple = (const s32*)find_cmsg(control, used, SOL_SOCKET, 37);
    KT_CHECK(triple && triple[0] == 0 && triple[1] == 0 && triple[4] == 5 && triple[5] == 7);
    const u32* info = (const u32*)find_cmsg(control, used, SOL_SOCKET, 58);
    KT_CHECK(info && info[1] == 30);  // counted from the link header
    kfree_skb(skb);
    sock_put(sk);
}
