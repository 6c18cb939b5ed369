// Whole buffers handed to an in-kernel consumer: UNIX datagram and stream
// sockets and UDP on lo; the consumer owns each buffer, an empty queue
// answers -EAGAIN, and stream bytes a reader took are not handed over again.
#include <orvex/inet_sock.h>
#include <orvex/interrupt.h>
#include <orvex/delay.h>
#include <orvex/ktest.h>
#include <orvex/netdevice.h>
#include <orvex/rtnetlink.h>
#include <orvex/sock.h>
#include <orvex/socket.h>
#include <orvex/string.h>
#include <orvex/udp.h>

#include "af_unix.h"

namespace {

int taken;
char got[64];
unsigned got_len;

int consume(struct sock* sk, skbuff* skb) {
    taken++;
    got_len = skb->len < sizeof(got) ? skb->len : sizeof(got);
    skb_copy_bits(skb, 0, got, (int)got_len);
    bool owned = skb->sk == sk;
    kfree_skb(skb);
    return owned ? (int)got_len : -EBADMSG;
}

// Takes a whole buffer's bytes into back[].
unsigned tail_len;
char* tail_out;
int consume_tail(struct sock* sk, skbuff* skb) {
    tail_len = skb->len;
    int err = skb_copy_bits(skb, 0, tail_out, (int)skb->len);
    bool owned = skb->sk == sk;
    kfree_skb(skb);
    return err ? err : owned ? (int)tail_len : -EBADMSG;
}

int send_to(socket* s, void* to, int tolen, const char* text) {
    msghdr m{};
    m.msg_name = to;
    m.msg_namelen = tolen;
    kvec v = {(void*)text, strlen(text)};
    return kernel_sendmsg(s, &m, &v, 1, strlen(text));
}

int recv_some(socket* s, char* buf, size_t n) {
    msghdr m{};
    kvec v = {buf, n};
    return kernel_recvmsg(s, &m, &v, 1, n, MSG_DONTWAIT);
}

int abstract(sockaddr_un* a, const char* name) {
    memset(a, 0, sizeof(*a));
    a->sun_family = AF_UNIX;
    memcpy(a->sun_path + 1, name, strlen(name));
    return 3 + (int)strlen(name);
}

}  // namespace

KTEST(read_skb, unix_datagrams_and_streams) {
    socket *rx, *tx;
    KT_ASSERT(sock_create_kern(&init_net, AF_UNIX, SOCK_DGRAM, 0, &rx) == 0);
    KT_ASSERT(sock_create_kern(&init_net, AF_UNIX, SOCK_DGRAM, 0, &tx) == 0);
    sockaddr_un a;
    int len = abstract(&a, "kt-read-skb");
    KT_ASSERT(kernel_bind(rx, (sockaddr*)&a, len) == 0);
    KT_CHECK_EQ(send_to(tx, &a, len, "first"), 5);
    KT_CHECK_EQ(send_to(tx, &a, len, "second"), 6);
    taken = 0;
    KT_CHECK_EQ(rx->ops->read_skb(rx->sk, (void*)consume), 5);
    KT_CHECK(!memcmp(got, "first", 5));
    KT_CHECK_EQ(rx->ops->read_skb(rx->sk, (void*)consume), 6);
    KT_CHECK_EQ(rx->ops->read_skb(rx->sk, (void*)consume), -EAGAIN);
    KT_CHECK_EQ(taken, 2);
    // The sender's memory came back with the buffers.
    KT_CHECK_EQ(sk_wmem_alloc_get(tx->sk), 0);
    sock_release(tx);
    sock_release(rx);

    // Streams: a listener, a connection, one buffer partly read first.
    socket *lsn, *cli, *srv = nullptr;
    KT_ASSERT(sock_create_kern(&init_net, AF_UNIX, SOCK_STREAM, 0, &lsn) == 0);
    KT_ASSERT(sock_create_kern(&init_net, AF_UNIX, SOCK_STREAM, 0, &cli) == 0);
    len = abstract(&a, "kt-read-skb-stream");
    KT_ASSERT(kernel_bind(lsn, (sockaddr*)&a, len) == 0);
    KT_ASSERT(lsn->ops->listen(lsn, 4) == 0);
    KT_CHECK_EQ(cli->ops->read_skb(cli->sk, (void*)consume), -ENOTCONN);
    KT_ASSERT(kernel_connect(cli, (sockaddr*)&a, len, 0) == 0);
    KT_ASSERT(kernel_accept(lsn, &srv, 0) == 0);
    KT_CHECK_EQ(send_to(cli, nullptr, 0, "abcdefgh"), 8);
    KT_CHECK_EQ(send_to(cli, nullptr, 0, "ijk"), 3);
    char buf[4];
    KT_CHECK_EQ(recv_some(srv, buf, 3), 3);
    KT_CHECK(!memcmp(buf, "abc", 3));
    KT_CHECK_EQ(srv->ops->read_skb(srv->sk, (void*)consume), 5);
    KT_CHECK(!memcmp(got, "defgh", 5));
    KT_CHECK_EQ(unix_sk(srv->sk)->queued_bytes, 3u);
    KT_CHECK_EQ(srv->ops->read_skb(srv->sk, (void*)consume), 3);
    KT_CHECK_EQ(unix_sk(srv->sk)->queued_bytes, 0u);
    KT_CHECK_EQ(srv->ops->read_skb(srv->sk, (void*)consume), -EAGAIN);

    // A buffer read past its head into its pages: the rest, from the
    // first byte not read, goes to the consumer (table: bytes read first).
    static char big[12000], back[12000];
    for (unsigned i = 0; i < sizeof(big); i++) big[i] = (char)(i * 7 + (i >> 8));
    static const unsigned firsts[] = {100, 3840, 5000, 8192, 11999};
    for (unsigned first : firsts) {
        msghdr m{};
        kvec v = {big, sizeof(big)};
        KT_CHECK_EQ(kernel_sendmsg(cli, &m, &v, 1, sizeof(big)), (int)sizeof(big));
        KT_CHECK_EQ(recv_some(srv, back, first), (int)first);
        tail_len = 0;
        tail_out = back;
        KT_CHECK_EQ(srv->ops->read_skb(srv->sk, (void*)consume_tail), (int)(sizeof(big) - first));
        KT_CHECK_EQ(tail_len, (unsigned)(sizeof(big) - first));
        KT_CHECK(!memcmp(back, big + first, sizeof(big) - first));
        KT_CHECK_EQ(unix_sk(srv->sk)->queued_bytes, 0u);
    }
    sock_release(srv);
    sock_release(cli);
    sock_release(lsn);
}

namespace {

skbuff* datagram(const char* text, bool good) {
    skbuff* skb = skb_alloc(128, GFP_KERNEL);
    if (!skb) return nullptr;
    memcpy(skb_put(skb, (unsigned)strlen(text)), text, strlen(text));
    skb->ip_summed = good ? CHECKSUM_UNNECESSARY : CHECKSUM_NONE;
    skb->csum = 0;
    return skb;
}

}  // namespace

// Queued datagrams go to the consumer one at a time; one whose checksum
// fails is dropped on the way.
KTEST(read_skb, udp_datagrams) {
    socket* rx;
    KT_ASSERT(sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, 0, &rx) == 0);
    skbuff* bad = datagram("broken", false);
    skbuff* good = datagram("udp-one", true);
    KT_ASSERT(bad && good);
    KT_ASSERT(udp_enqueue(rx->sk, bad) == 0);
    KT_ASSERT(udp_enqueue(rx->sk, good) == 0);
    taken = 0;
    KT_CHECK_EQ(rx->ops->read_skb(rx->sk, (void*)consume), 7);
    KT_CHECK(!memcmp(got, "udp-one", 7));
    KT_CHECK_EQ(taken, 1);
    KT_CHECK_EQ(rx->ops->read_skb(rx->sk, (void*)consume), -EAGAIN);
    KT_CHECK_EQ(sk_rmem_alloc_get(rx->sk), 0);
    sock_release(rx);
}
