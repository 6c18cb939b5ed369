// Destroying a datagram socket from diagnostics: UDP and raw IPv4 sockets
// get the error, report it and lose their connection; the next receive
// returns the error once.
#include <orvex/errno.h>
#include <orvex/inet_sock.h>
#include <orvex/interrupt.h>
#include <orvex/ktest.h>
#include <orvex/netdevice.h>
#include <orvex/rtnetlink.h>
#include <orvex/sock.h>
#include <orvex/socket.h>
#include <orvex/udp.h>

KTEST(dgram_abort, udp_and_raw_sockets) {
    local_irq_enable();
    rtnl_lock();
    dev_open(init_net.loopback_dev, nullptr);  // connecting needs a route to 127.0.0.1
    rtnl_unlock();
    static const struct {
        int type, protocol;
    } kinds[] = {{SOCK_DGRAM, 0}, {SOCK_RAW, 253}};
    for (const auto& k : kinds) {
        socket* s;
        KT_ASSERT(sock_create_kern(&init_net, AF_INET, k.type, k.protocol, &s) == 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = 4242;
        to.sin_addr = INADDR_LOOPBACK;
        KT_ASSERT(kernel_connect(s, (sockaddr*)&to, sizeof(to), 0) == 0);
        KT_CHECK_EQ(s->sk->sk_daddr, INADDR_LOOPBACK);
        KT_ASSERT(s->sk->sk_prot->diag_destroy != nullptr);
        KT_CHECK_EQ(s->sk->sk_prot->diag_destroy(s->sk, ECONNABORTED), 0);
        KT_CHECK_EQ(s->sk->sk_daddr, 0u);
        KT_CHECK_EQ((int)s->sk->sk_state, TCP_CLOSE);
        char buf[8];
        msghdr m{};
        kvec v = {buf, sizeof(buf)};
        KT_CHECK_EQ(kernel_recvmsg(s, &m, &v, 1, sizeof(buf), MSG_DONTWAIT), -ECONNABORTED);
        KT_CHECK_EQ(kernel_recvmsg(s, &m, &v, 1, sizeof(buf), MSG_DONTWAIT), -EAGAIN);
        sock_release(s);
    }
}

// Encapsulation turns the global switch on once per socket; releasing the
// socket takes it back.
KTEST(dgram_abort, encapsulation_switch_counts_sockets) {
    int before = atomic_read(&udp_encap_sockets);
    socket *a, *b;
    KT_ASSERT(sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, 0, &a) == 0);
    KT_ASSERT(sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, 0, &b) == 0);
    udp_encap_switch_on(a->sk);
    udp_encap_switch_on(a->sk);
    KT_CHECK_EQ(atomic_read(&udp_encap_sockets), before + 1);
    KT_CHECK(udp_test_bit(UDP_FLAGS_ENCAP_ENABLED, a->sk));
    udp_encap_switch_on(b->sk);
    KT_CHECK_EQ(atomic_read(&udp_encap_sockets), before + 2);
    sock_release(a);
    KT_CHECK_EQ(atomic_read(&udp_encap_sockets), before + 1);
    sock_release(b);
    KT_CHECK_EQ(atomic_read(&udp_encap_sockets), before);
}
