// The stream-socket operations of the IPv4 family: connect with its wait
// for the handshake, accept with the graft of the child onto the new
// socket, and listen.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/string.h>
#include <orvex/fs.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/inet_sock.h>
#include <orvex/tcp.h>
#include <orvex/tcp_fastopen.h>
#include <orvex/tcp_proto.h>
#include <orvex/tcp_zerocopy.h>
#include <orvex/wait.h>

extern "C" int sk_wait_event_for(struct sock* sk, long* timeo, bool (*cond)(struct sock*, void*), void* arg);

namespace {

struct connect_wait {
    int disconnects;
};

bool connect_done(struct sock* sk, void* a) {
    auto* w = (connect_wait*)a;
    return !((1u << sk->sk_state) & (TCPF(TCP_SYN_SENT) | TCPF(TCP_SYN_RECV))) || sk->sk_disconnects != w->disconnects;
}

int stream_setsockopt(socket* sock, int level, int name, user_ptr<const void> optval, unsigned optlen, bool) {
    struct sock* sk = sock->sk;
    return sk->sk_prot->setsockopt(sk, level, name, optval, optlen);
}

int stream_getsockopt(socket* sock, int level, int name, user_ptr<char> optval, user_ptr<int> optlen) {
    struct sock* sk = sock->sk;
    return sk->sk_prot->getsockopt(sk, level, name, optval, optlen);
}

} // namespace

extern "C" int inet_connstream_connect_locked(socket* sock, sockaddr* uaddr, int addr_len, int flags, int is_sendmsg) {
    struct sock* sk = sock->sk;
    int err;
    if (uaddr && addr_len < (int)sizeof(uaddr->sa_family)) return -EINVAL;
    if (uaddr && uaddr->sa_family == AF_UNSPEC) {
        sk->sk_disconnects++;
        err = sk->sk_prot->disconnect(sk, flags);
        sock->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
        return err;
    }
    switch (sock->state) {
    default:
        return -EINVAL;
    case SS_CONNECTED:
        return -EISCONN;
    case SS_CONNECTING:
        if (inet_test_bit(INET_FLAGS_DEFER_CONNECT, sk)) {
            // The first write of a deferred fast-open connect sends the SYN.
            if (!is_sendmsg) return -EISCONN;
            err = -EINPROGRESS;
            break;
        }
        err = -EALREADY;
        if (flags & O_NONBLOCK) return err;
        break;
    case SS_UNCONNECTED:
        if (sk->sk_state != TCP_CLOSE) return -EISCONN;
        if (sk->sk_prot->pre_connect) {
            err = sk->sk_prot->pre_connect(sk, uaddr, addr_len);
            if (err) return err;
        }
        err = sk->sk_prot->connect(sk, uaddr, addr_len);
        if (err < 0) return err;
        sock->state = SS_CONNECTING;
        if (!err && inet_test_bit(INET_FLAGS_DEFER_CONNECT, sk)) return 0;
        err = -EINPROGRESS;
        break;
    }
    long timeo = sock_sndtimeo(sk, flags & O_NONBLOCK);
    if ((1u << sk->sk_state) & (TCPF(TCP_SYN_SENT) | TCPF(TCP_SYN_RECV))) {
        if (!timeo) return err;
        connect_wait w{sk->sk_disconnects};
        while ((1u << sk->sk_state) & (TCPF(TCP_SYN_SENT) | TCPF(TCP_SYN_RECV))) {
            if (signal_pending(current)) return sock_intr_errno(timeo);
            if (!timeo) return -EINPROGRESS;
            sk_wait_event_for(sk, &timeo, connect_done, &w);
            if (sk->sk_disconnects != w.disconnects) {
                sock->state = SS_UNCONNECTED;
                return -ECONNABORTED;
            }
        }
        if (signal_pending(current) && ((1u << sk->sk_state) & (TCPF(TCP_SYN_SENT) | TCPF(TCP_SYN_RECV))))
            return sock_intr_errno(timeo);
    }
    if (sk->sk_state == TCP_CLOSE) {
        err = sock_error(sk) ? : -ECONNABORTED;
        sock->state = SS_UNCONNECTED;
        sk->sk_disconnects++;
        if (sk->sk_prot->disconnect(sk, flags)) sock->state = SS_DISCONNECTING;
        return err;
    }
    sock->state = SS_CONNECTED;
    return 0;
}

extern "C" int inet_connstream_connect(socket* sock, sockaddr* uaddr, int addr_len, int flags) {
    lock_sock_nested(sock->sk, 0);
    int err = inet_connstream_connect_locked(sock, uaddr, addr_len, flags, 0);
    release_sock(sock->sk);
    return err;
}

extern "C" void inet_accept_graft(socket* sock, socket* newsock, struct sock* sk2) {
    WARN_ON(!((1u << sk2->sk_state) & (TCPF(TCP_ESTABLISHED) | TCPF(TCP_SYN_RECV) | TCPF(TCP_FIN_WAIT1) |
                                        TCPF(TCP_FIN_WAIT2) | TCPF(TCP_CLOSING) | TCPF(TCP_CLOSE_WAIT) |
                                        TCPF(TCP_CLOSE))));
    (void)sock;
    sk2->sk_wq = &newsock->wq;
    sk2->sk_socket = newsock;
    newsock->sk = sk2;
    sk2->sk_uid = SOCK_INODE(newsock)->i_owner;
    sk2->sk_ino = SOCK_INODE(newsock)->i_number;
    newsock->state = SS_CONNECTED;
}

extern "C" int inet_sock_accept(socket* sock, socket* newsock, proto_accept_arg* arg) {
    struct sock* sk1 = sock->sk;
    arg->err = -EINVAL;
    struct sock* sk2 = sk1->sk_prot->accept(sk1, arg);
    if (!sk2) return arg->err;
    lock_sock_nested(sk2, 0);
    inet_accept_graft(sock, newsock, sk2);
    release_sock(sk2);
    return 0;
}

extern "C" int inet_listen_locked(struct sock* sk, int backlog) {
    int old_state = sk->sk_state;
    if (!((1u << old_state) & (TCPF(TCP_CLOSE) | TCPF(TCP_LISTEN)))) return -EINVAL;
    WRITE_ONCE(sk->sk_max_ack_backlog, (u32)backlog);
    if (old_state == TCP_LISTEN) return 0;
    // Fast open for every listener (0x400) with the server side on (0x2):
    // a queue the size of the backlog, unless one was set, and the key.
    net* ns = sock_net(sk);
    int fastopen = READ_ONCE(net_tcp(ns)->tcp_fastopen);
    if ((fastopen & 0x400) && (fastopen & 0x2) && !READ_ONCE(conn_sk(sk)->listen_q.fastopenq.max_qlen)) {
        tcp_fastopen_queue_tune(sk, backlog);
        tcp_fastopen_key_init_once(ns);
    }
    return conn_listen_start(sk);
}

extern "C" int inet_sock_listen(socket* sock, int backlog) {
    struct sock* sk = sock->sk;
    lock_sock_nested(sk, 0);
    int err = -EINVAL;
    if (sock->state == SS_UNCONNECTED && sock->type == SOCK_STREAM) err = inet_listen_locked(sk, backlog);
    release_sock(sk);
    return err;
}

extern "C" const socket_ops inet_stream_sockops = {
    .family = AF_INET,
    .owner = nullptr,
    .release = inet_sock_close,
    .bind = inet_sock_bind,
    .connect = inet_connstream_connect,
    .socketpair = sock_no_socketpair,
    .accept = inet_sock_accept,
    .getname = inet_sock_getname,
    .poll = tcp_sock_poll,
    .ioctl = inet_sock_ioctl,
    .gettstamp = sock_gettstamp,
    .listen = inet_sock_listen,
    .shutdown = inet_sock_shutdown,
    .setsockopt = stream_setsockopt,
    .getsockopt = stream_getsockopt,
    .getsockopt_iter = nullptr,
    .show_fdinfo = nullptr,
    .sendmsg = inet_sock_sendmsg,
    .recvmsg = inet_sock_recvmsg,
    .mmap = tcp_rx_map_setup,
    .splice_read = tcp_splice_to_pipe,
    .splice_eof = inet_sock_splice_eof,
    .set_peek_off = nullptr,
    .peek_len = tcp_peek_len,
    .read_sock = tcp_actor_read,
    .read_skb = tcp_packet_read,
    .sendmsg_locked = tcp_user_send_locked,
    .set_rcvlowat = tcp_lowat_set,
    .set_rcvbuf = tcp_set_rcvbuf_clamp,
};
