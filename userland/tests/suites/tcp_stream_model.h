// A seeded stream of operations on up to 32 connections against a model of
// stream semantics: bytes in order, 0 after the peer's shutdown, -104 after
// a reset, -32 after our own shutdown.  At the end every byte still on its
// way is read and every end seen; then the connections are closed.
//
// On a lossy path (segments other than resets dropped and sent again) a
// receive may look before the bytes or the FIN it expects have come: the
// model allows that, and the final read still wants every byte.  A reset
// waits until what its end sent has come and the peer's FIN is answered, so
// it finds the peer where the model does.
#pragma once

#include <signal.h>

#include "tcp_helpers.h"

namespace {

constexpr int STREAM_MODEL_CONNS = 32;

struct stream_path {
    bool lossy = false;
    // Runs on each new connection once both ends are connected.
    void (*connected)(int c, int s) = nullptr;
};

// Waits (up to 5 s) until the peer end fd has all `queued` bytes, the FIN
// when shut (it has left established and the FIN-wait states), and, when it
// shut down itself, the ACK of its own FIN (not FIN-wait-1, closing or
// last-ACK).
bool delivered(int fd, long queued, bool shut, bool peer_shut) {
    for (int i = 0; i < 2500; i++) {
        int have = -1;
        info_rec r;
        ioctl(fd, 0x4004667f, &have);  // FIONREAD
        bool got = have == queued && info_of(fd, &r);
        unsigned st = got ? r.u8(0) : 0;
        if (got && (!shut || (st != 1 && st != 4 && st != 5)) && (!peer_shut || (st != 4 && st != 9 && st != 11)))
            return true;
        usleep(2000);
    }
    return false;
}

// One end's state for a departure's report: TCP state, congestion state,
// retransmissions, back-off, RTO (us), unacknowledged and lost segments,
// congestion window, and what waits to be read and to be acknowledged.
void print_end(const char* name, int fd) {
    info_rec r;
    int unread = -1, unsent = -1;
    ioctl(fd, 0x4004667f, &unread);  // FIONREAD
    ioctl(fd, 0x40047473, &unsent);  // TIOCOUTQ
    if (!info_of(fd, &r)) {
        fprintf(stderr, "#   %s: no information (errno %d)\n", name, errno);
        return;
    }
    fprintf(stderr,
            "#   %s: state %u ca %u retransmits %u backoff %u rto %u unacked %u lost %u cwnd %u unread %d "
            "unacknowledged %d\n",
            name, r.u8(0), r.u8(1), r.u8(2), r.u8(4), r.u32(8), r.u32(24), r.u32(32), r.u32(80), unread, unsent);
}

// Runs the stream on connections to lfd (a listener with a backlog of
// STREAM_MODEL_CONNS); the number of departures from the model, each
// printed.
int run_operation_stream(int lfd, const stream_path& path, int steps = 10000) {
    struct dir {
        stream_gen gen;    // the sender's next bytes
        stream_gen check;  // the receiver's next expected bytes
        long queued;       // sent and not yet read
        bool shut;         // the sender shut down its writing
    };
    struct conn {
        int fd[2];
        dir d[2];            // d[0]: fd[0] -> fd[1]
        bool open;
        int reset_side;      // -1, or the end that received a reset
        bool err_pending;    // that end has not reported the reset yet
    };
    static conn cs[STREAM_MODEL_CONNS];
    for (auto& k : cs) k = {};
    stream_gen rnd{2024};
    signal(SIGPIPE, SIG_IGN);
    static char buf[4096];
    int failures = 0;
    const conn* current = nullptr;
    auto fail_step = [&](int step, const char* what, long got, long want) {
        fprintf(stderr, "# step %d: %s gave %ld, the model %ld\n", step, what, got, want);
        if (path.lossy && current && current->open) {
            if (current->reset_side != 1) print_end("client", current->fd[0]);
            if (current->reset_side != 0) print_end("server", current->fd[1]);
        }
        failures++;
    };
    for (int step = 0; step < steps && failures < 5; step++) {
        conn& k = cs[rnd.next() % STREAM_MODEL_CONNS];
        current = &k;
        int op = rnd.next() % 16;
        if (!k.open) {
            int c, s;
            if (!pair(lfd, &c, &s)) {
                fail_step(step, "connect", -errno, 0);
                continue;
            }
            if (path.connected) path.connected(c, s);
            k = {};
            k.fd[0] = c;
            k.fd[1] = s;
            k.d[0].gen.s = k.d[0].check.s = (unsigned)(step * 2 + 1);
            k.d[1].gen.s = k.d[1].check.s = (unsigned)(step * 2 + 2);
            k.open = true;
            k.reset_side = -1;
            continue;
        }
        int side = rnd.next() & 1;
        if (k.reset_side >= 0) side = k.reset_side;  // the reset end is the one left
        dir& out = k.d[side];
        dir& in = k.d[!side];
        int fd = k.fd[side];
        bool dead = k.reset_side == side;
        if (op < 6) {  // send up to 2000 bytes without blocking
            long n = 1 + rnd.next() % 2000;
            if (out.queued + n > 48000) continue;
            stream_gen g = out.gen;
            for (long j = 0; j < n; j++) buf[j] = (char)g.next();
            long w = send_n(fd, buf, n);
            if (dead && k.err_pending) {
                if (w != -ECONNRESET) fail_step(step, "send after reset", w, -ECONNRESET);
                k.err_pending = false;
            } else if (dead || out.shut) {
                if (w != -EPIPE) fail_step(step, "send after shutdown", w, -EPIPE);
            } else if (w > 0) {
                for (long j = 0; j < w; j++) out.gen.next();
                out.queued += w;
            } else if (w != -EAGAIN) {
                fail_step(step, "send", w, n);
            }
        } else if (op < 12) {  // receive: plain, peek, wait-all or do-not-wait
            int mode = op % 4;
            long n = 1 + rnd.next() % 3000;
            int flags = mode == 1 ? MSG_PEEK_U | MSG_DONTWAIT_U : mode == 2 ? MSG_WAITALL_U : MSG_DONTWAIT_U;
            bool ends = in.shut || dead;
            if (mode == 2 && n > in.queued && !ends) {
                if (!in.queued) continue;  // it would wait for bytes that will not come
                n = in.queued;
            }
            long r = recvfrom(fd, buf, (unsigned long)n, flags, nullptr, nullptr);
            if (r < 0) r = -errno;
            long want;
            if (in.queued > 0)
                want = n < in.queued ? n : in.queued;
            else if (dead && k.err_pending)
                want = -ECONNRESET;
            else if (ends)
                want = 0;
            else
                want = -EAGAIN;
            bool ok = r == want || (mode != 2 && want > 0 && r > 0 && r <= want);
            // Lossy: bytes or the FIN still on their way.
            if (!ok && path.lossy && !dead) ok = r == -EAGAIN && mode != 2 && (in.queued > 0 || in.shut);
            if (ok && r > 0) {
                stream_gen g = in.check;
                for (long j = 0; j < r; j++)
                    if ((char)g.next() != buf[j]) ok = false;
                if (!(flags & MSG_PEEK_U)) {
                    in.check = g;
                    in.queued -= r;
                }
            }
            if (r == -ECONNRESET) k.err_pending = false;
            if (!ok) fail_step(step, "receive", r, want);
        } else if (op < 14) {  // shut down this end's writing
            if (!out.shut && !dead) {
                if (shutdown(fd, 1)) fail_step(step, "shutdown", -errno, 0);
                out.shut = true;
            }
        } else if (op == 14 || k.reset_side >= 0) {  // close what is open of both ends
            if (k.reset_side != 1) close(k.fd[0]);
            if (k.reset_side != 0) close(k.fd[1]);
            k.open = false;
        } else {  // close this end with linger 0: the other end is reset
            struct {
                int on, secs;
            } lg = {1, 0};
            if (path.lossy && !delivered(k.fd[!side], out.queued, out.shut, in.shut))
                fail_step(step, "delivery before a reset", out.queued, out.shut);
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
            close(fd);
            k.reset_side = !side;
            // The other end reports -104 once, after what it still has to read,
            // unless it had this end's FIN already: then it only sees the end.
            k.err_pending = !out.shut;
        }
        usleep(300);
    }
    // What is still on its way arrives: each direction's bytes, then its
    // end (a FIN or the reset); an end that was not reset reports nothing more.
    for (auto& k : cs) {
        if (!k.open) continue;
        current = &k;
        for (int side = 0; side < 2 && failures < 5; side++) {
            int rx = !side;
            if (k.reset_side >= 0 && k.reset_side != rx) continue;  // that end is closed
            dir& in = k.d[side];
            bool dead = k.reset_side == rx;
            long long until = utest_now_ms() + 10000;
            for (;;) {
                long r = recvfrom(k.fd[rx], buf, sizeof(buf), MSG_DONTWAIT_U, nullptr, nullptr);
                if (r < 0) r = -errno;
                if (r > 0) {
                    bool same = r <= in.queued;
                    for (long j = 0; same && j < r; j++) same = (char)in.check.next() == buf[j];
                    if (!same) {
                        fail_step(steps, "final read", r, in.queued);
                        break;
                    }
                    in.queued -= r;
                    continue;
                }
                if (r == -EAGAIN && (dead || in.shut || in.queued > 0)) {
                    if (utest_now_ms() > until) {
                        fail_step(steps, "final read (time-out)", r, in.queued);
                        break;
                    }
                    pollfd p = {k.fd[rx], POLLIN, 0};
                    poll(&p, 1, 50);
                    continue;
                }
                bool ended;
                if (r == 0)
                    ended = in.queued == 0 && !k.err_pending && (in.shut || dead);
                else if (r == -ECONNRESET)
                    ended = dead && k.err_pending && in.queued == 0;
                else
                    ended = r == -EAGAIN;  // nothing queued, nothing shut
                if (!ended) fail_step(steps, "final read", r, in.queued);
                break;
            }
        }
        if (k.reset_side != 1) close(k.fd[0]);
        if (k.reset_side != 0) close(k.fd[1]);
        k.open = false;
    }
    return failures;
}

}  // namespace
