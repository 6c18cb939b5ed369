// UNIX-domain sockets as a program sees them: names of the three kinds,
// connections through a listener, stream and datagram transfer, peer
// credentials, passed descriptors, limits and /proc/net/unix.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "sockets.h"
#include "syscalls.h"
#include "utest.h"

extern "C" {
int ioctl(int fd, unsigned long cmd, ...);
int setuid(unsigned u);
long __sys_setgroups(...);
long __sys_sched_setscheduler(...);
}

namespace {

constexpr int AF_UNIX = 1, SOCK_STREAM = 1, SOCK_DGRAM = 2, SOCK_SEQPACKET = 5;
constexpr int SOL_SOCKET = 1, SO_PEERCRED = 21, SO_PASSCRED = 20, SO_SNDBUF = 7;
constexpr int MSG_DONTWAIT = 0x40, MSG_PEEK = 2, MSG_TRUNC = 0x20, MSG_OOB = 1, MSG_NOSIGNAL = 0x4000;

struct sockaddr_un {
    unsigned short sun_family;
    char sun_path[108];
};


int abstract_addr(sockaddr_un* a, const char* name) {
    memset(a, 0, sizeof(*a));
    a->sun_family = AF_UNIX;
    int n = (int)strlen(name);
    memcpy(a->sun_path + 1, name, (size_t)n);
    return 2 + 1 + n;
}

int path_addr(sockaddr_un* a, const char* path) {
    memset(a, 0, sizeof(*a));
    a->sun_family = AF_UNIX;
    strcpy(a->sun_path, path);
    return 2 + (int)strlen(path) + 1;
}

bool proc_unix_has(const char* needle) {
    static char text[16384];
    if (utest_read_file("/proc/net/unix", text, sizeof(text)) <= 0) return false;
    return strstr(text, needle) != nullptr;
}

}  // namespace

UTEST(unix, proc_file_and_names) {
    static char text[16384];
    REQUIRE(utest_read_file("/proc/net/unix", text, sizeof(text)) > 0);
    CHECK(strncmp(text, "Num       RefCount Protocol Flags    Type St Inode Path\n", 56) == 0);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    REQUIRE(s >= 0);
    sockaddr_un a;
    int len = abstract_addr(&a, "utest-listener");
    REQUIRE(bind(s, &a, len) == 0);
    REQUIRE(listen(s, 4) == 0);
    CHECK(proc_unix_has("00010000 0001 01") && proc_unix_has(" @utest-listener\n"));
    // An automatic name: "@" and five hexadecimal digits.
    int d = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un fam = {};
    fam.sun_family = AF_UNIX;
    REQUIRE(bind(d, &fam, 2) == 0);
    sockaddr_un got;
    int glen = sizeof(got);
    REQUIRE(getsockname(d, &got, &glen) == 0);
    CHECK(glen == 8 && got.sun_path[0] == 0);
    char want[16];
    snprintf(want, sizeof(want), " @%.5s\n", got.sun_path + 1);
    CHECK(proc_unix_has(want));
    // Length 2 on a named socket keeps the name.
    CHECK(bind(d, &fam, 2) == 0);
    close(d);
    close(s);
}

// Forty abstract names with one checksum share one bucket of the name
// table: every one of them is listed, and each stays unique.
UTEST(unix, crowded_bucket_is_listed_whole) {
    int fds[40];
    char names[40][5];
    for (int i = 0; i < 40; i++) {
        int x = i % 10, y = i / 10;
        names[i][0] = (char)('A' + x);
        names[i][1] = (char)('a' + y);
        names[i][2] = (char)('Z' - x);
        names[i][3] = (char)('z' - y);
        names[i][4] = 0;
        fds[i] = socket(AF_UNIX, SOCK_DGRAM, 0);
        REQUIRE(fds[i] >= 0);
        sockaddr_un a;
        int len = abstract_addr(&a, names[i]);
        REQUIRE(bind(fds[i], &a, len) == 0);
    }
    sockaddr_un a;
    int len = abstract_addr(&a, names[7]);
    int dup = socket(AF_UNIX, SOCK_DGRAM, 0);
    CHECK_ERR(bind(dup, &a, len), EADDRINUSE);
    close(dup);
    static char text[32768];
    REQUIRE(utest_read_file("/proc/net/unix", text, sizeof(text)) > 0);
    int listed = 0;
    for (int i = 0; i < 40; i++) {
        char want[16];
        snprintf(want, sizeof(want), " @%s\n", names[i]);
        listed += strstr(text, want) != nullptr;
    }
    CHECK(listed == 40);
    for (int fd : fds) close(fd);
}

UTEST(unix, bad_inputs) {
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    REQUIRE(s >= 0);
    sockaddr_un zero = {};
    CHECK_ERR(bind(s, &zero, 2), EINVAL);
    CHECK_ERR(socket(AF_UNIX, SOCK_DGRAM, 2), EPROTONOSUPPORT);
    CHECK_ERR(socket(AF_UNIX, 4, 0), ESOCKTNOSUPPORT);
    sockaddr_un a;
    int len = abstract_addr(&a, "utest-twice");
    REQUIRE(bind(s, &a, len) == 0);
    int s2 = socket(AF_UNIX, SOCK_DGRAM, 0);
    CHECK_ERR(bind(s2, &a, len), EADDRINUSE);
    int st = socket(AF_UNIX, SOCK_STREAM, 0);
    CHECK(bind(st, &a, len) == 0);  // another type may share it
    sockaddr_un none;
    int nlen = abstract_addr(&none, "utest-nobody");
    CHECK_ERR(connect(s2, &none, nlen), ECONNREFUSED);
    // A file-system name of another type.
    sockaddr_un p;
    char path[64];
    snprintf(path, sizeof(path), "%s/sock", utest_scratch_dir());
    int plen = path_addr(&p, path);
    int fsd = socket(AF_UNIX, SOCK_DGRAM, 0);
    REQUIRE(bind(fsd, &p, plen) == 0);
    int fst = socket(AF_UNIX, SOCK_STREAM, 0);
    CHECK_ERR(connect(fst, &p, plen), EPROTOTYPE);
    CHECK_ERR(bind(fst, &p, plen), EADDRINUSE);
    // A datagram connect to a socket connected to a third.
    int x = socket(AF_UNIX, SOCK_DGRAM, 0), y = socket(AF_UNIX, SOCK_DGRAM, 0), z = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un ay, az;
    int ly = abstract_addr(&ay, "utest-y"), lz = abstract_addr(&az, "utest-z");
    REQUIRE(bind(y, &ay, ly) == 0 && bind(z, &az, lz) == 0);
    REQUIRE(connect(y, &az, lz) == 0);
    CHECK_ERR(connect(x, &ay, ly), EPERM);
    int fds[] = {s, s2, st, fsd, fst, x, y, z};
    for (int fd : fds) close(fd);
}

UTEST(unix, stream_connect_accept_and_transfer) {
    int l = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a;
    int len = abstract_addr(&a, "utest-stream");
    REQUIRE(bind(l, &a, len) == 0 && listen(l, 0) == 0);
    int c = socket(AF_UNIX, SOCK_STREAM, 0);
    REQUIRE(connect(c, &a, len) == 0);
    // Backlog 0 admits one; the next non-blocking connect gets -EAGAIN.
    int c2 = socket(AF_UNIX, SOCK_STREAM | 0x800, 0);
    CHECK_ERR(connect(c2, &a, len), EAGAIN);
    int s = accept4(l, nullptr, nullptr, 0);
    REQUIRE(s >= 0);
    struct {
        int pid;
        unsigned uid, gid;
    } cr = {};
    int crlen = sizeof(cr);
    CHECK(getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cr, &crlen) == 0 && cr.pid == getpid() && cr.uid == getuid());
    sockaddr_un peer;
    int plen = sizeof(peer);
    CHECK(getpeername(c, &peer, &plen) == 0 && plen == len && memcmp(&peer, &a, (size_t)len) == 0);
    static char big[200000], in[200000];
    for (unsigned i = 0; i < sizeof(big); i++) big[i] = (char)(i * 7);
    pid_t child = fork();
    if (child == 0) {
        long done = 0;
        while (done < (long)sizeof(big)) {
            long n = sendto(c, big + done, sizeof(big) - (unsigned long)done, 0, nullptr, 0);
            if (n <= 0) _exit(1);
            done += n;
        }
        _exit(0);
    }
    long got = 0;
    while (got < (long)sizeof(in)) {
        long n = recvfrom(s, in + got, sizeof(in) - (unsigned long)got, 0x100, nullptr, nullptr);
        if (n <= 0) break;
        got += n;
    }
    int status;
    waitpid(child, &status, 0);
    CHECK(got == (long)sizeof(in) && memcmp(big, in, sizeof(in)) == 0);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // End of data, then EPIPE with SIGPIPE ignored by the no-signal flag.
    close(c);
    CHECK(recvfrom(s, in, 10, 0, nullptr, nullptr) == 0);
    CHECK_ERR(sendto(s, "x", 1, MSG_NOSIGNAL, nullptr, 0), EPIPE);
    close(s);
    close(c2);
    close(l);
}

UTEST(unix, reset_after_close_with_unread_data) {
    int sv[2];
    REQUIRE(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
    CHECK(sendto(sv[0], "abc", 3, 0, nullptr, 0) == 3);
    close(sv[1]);
    char b[4];
    CHECK_ERR(recvfrom(sv[0], b, 4, MSG_DONTWAIT, nullptr, nullptr), ECONNRESET);
    close(sv[0]);
}

UTEST(unix, datagrams_and_limits) {
    int sv[2];
    REQUIRE(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) == 0);
    char msg[100], in[100];
    memset(msg, 'm', sizeof(msg));
    CHECK(sendto(sv[0], msg, 100, 0, nullptr, 0) == 100);
    CHECK(recvfrom(sv[1], in, 10, MSG_DONTWAIT, nullptr, nullptr) == 10);
    CHECK(sendto(sv[0], msg, 100, 0, nullptr, 0) == 100);
    CHECK(recvfrom(sv[1], in, 10, MSG_DONTWAIT | MSG_TRUNC, nullptr, nullptr) == 100);
    int sndbuf = 0, sl = 4;
    REQUIRE(getsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, &sl) == 0);
    static char huge[300000];
    CHECK(sendto(sv[0], huge, (unsigned long)(sndbuf - 32), 0, nullptr, 0) == sndbuf - 32);
    CHECK_ERR(sendto(sv[0], huge, (unsigned long)(sndbuf - 31), 0, nullptr, 0), EMSGSIZE);
    CHECK(recvfrom(sv[1], huge, sizeof(huge), MSG_DONTWAIT, nullptr, nullptr) == sndbuf - 32);
    close(sv[0]);
    close(sv[1]);
    // max_dgram_qlen: a named receiver takes 11, then senders wait.
    static char text[32];
    CHECK(utest_read_file("/proc/sys/net/unix/max_dgram_qlen", text, sizeof(text)) > 0 && strcmp(text, "10\n") == 0);
    int r = socket(AF_UNIX, SOCK_DGRAM, 0), w = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a;
    int len = abstract_addr(&a, "utest-dgram-q");
    REQUIRE(bind(r, &a, len) == 0);
    int sent = 0;
    while (sent < 20 && sendto(w, "q", 1, MSG_DONTWAIT, &a, len) == 1) sent++;
    CHECK(sent == 11);
    CHECK(errno == EAGAIN);
    char c;
    CHECK(recvfrom(r, &c, 1, MSG_DONTWAIT, nullptr, nullptr) == 1);
    CHECK(sendto(w, "q", 1, MSG_DONTWAIT, &a, len) == 1);
    close(r);
    close(w);
}

// A non-blocking sender that finds a named receiver full leaves nothing of
// its own on the receiver once it is closed, whether it was unconnected
// (it does not wait for room there) or connected to that receiver (its
// close takes its wait back): the receiver's next read, after other
// sockets took the freed memory, wakes only live waiters. Any user can
// do this, so the case runs as one.
UTEST(unix, closed_sender_leaves_no_waiter_on_a_full_receiver) {
    REQUIRE(setuid(1000) == 0);
    const bool connected_cases[] = {false, true};
    for (bool connected : connected_cases) {
        int r = socket(AF_UNIX, SOCK_DGRAM, 0), fill = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un a;
        int len = abstract_addr(&a, connected ? "utest-full-c" : "utest-full-u");
        REQUIRE(r >= 0 && bind(r, &a, len) == 0);
        for (int i = 0; i < 11; i++) CHECK(sendto(fill, "f", 1, MSG_DONTWAIT, &a, len) == 1);
        int s = socket(AF_UNIX, SOCK_DGRAM, 0);
        if (connected) REQUIRE(connect(s, &a, len) == 0);
        CHECK_ERR(sendto(s, "s", 1, MSG_DONTWAIT, connected ? nullptr : &a, connected ? 0 : len), EAGAIN);
        // The sender's poll waits for room only on its own peer.
        pollfd p = {s, POLLOUT, 0};
        CHECK(poll(&p, 1, 0) == (connected ? 0 : 1));
        close(s);
        int others[64];
        for (int& o : others) o = socket(AF_UNIX, SOCK_DGRAM, 0);
        char c = 0;
        CHECK(recvfrom(r, &c, 1, MSG_DONTWAIT, nullptr, nullptr) == 1 && c == 'f');
        CHECK(sendto(fill, "g", 1, MSG_DONTWAIT, &a, len) == 1);
        for (int o : others) close(o);
        close(fill);
        close(r);
    }
}

// Names of unconnected and unnamed sockets, a listener whose raised
// backlog lets a waiting connector in, the disconnect of a datagram socket
// and the queue limit that a receiver connected back to its sender lifts.
UTEST(unix, connection_edges) {
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un n;
    int nl = sizeof(n);
    CHECK_ERR(getpeername(s, &n, &nl), ENOTCONN);
    nl = sizeof(n);
    CHECK(getsockname(s, &n, &nl) == 0 && nl == 2 && n.sun_family == AF_UNIX);
    close(s);
    // Backlog 0 takes one connection; the next connector waits until a
    // second listen raises the backlog.
    int l = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a;
    int len = abstract_addr(&a, "utest-backlog-raise");
    REQUIRE(bind(l, &a, len) == 0 && listen(l, 0) == 0);
    int first = socket(AF_UNIX, SOCK_STREAM, 0);
    REQUIRE(connect(first, &a, len) == 0);
    int done[2];
    REQUIRE(pipe(done) == 0);
    pid_t child = fork();
    if (child == 0) {
        int c = socket(AF_UNIX, SOCK_STREAM, 0);
        char r = connect(c, &a, len) == 0 ? 'y' : 'n';
        _exit(write(done[1], &r, 1) == 1 ? 0 : 1);
    }
    pollfd p = {done[0], POLLIN, 0};
    CHECK(poll(&p, 1, 200) == 0);  // still waiting
    CHECK(listen(l, 4) == 0);
    char r = 0;
    CHECK(poll(&p, 1, 2000) == 1 && read(done[0], &r, 1) == 1 && r == 'y');
    waitpid(child, nullptr, 0);
    close(done[0]);
    close(done[1]);
    close(first);
    close(l);
    // Disconnecting (family 0) purges the socket's queue; the old peer gets
    // ECONNRESET only when it pointed back.
    const bool mutual_cases[] = {true, false};
    for (bool mutual : mutual_cases) {
        int x = socket(AF_UNIX, SOCK_DGRAM, 0), y = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un ax, ay;
        int lx = abstract_addr(&ax, mutual ? "utest-dc-x1" : "utest-dc-x2");
        int ly = abstract_addr(&ay, mutual ? "utest-dc-y1" : "utest-dc-y2");
        REQUIRE(bind(x, &ax, lx) == 0 && bind(y, &ay, ly) == 0 && connect(x, &ay, ly) == 0);
        if (mutual) REQUIRE(connect(y, &ax, lx) == 0);
        CHECK(sendto(y, "q", 1, 0, &ax, lx) == 1);
        sockaddr_un unspec = {};
        CHECK(connect(x, &unspec, 2) == 0);
        char c;
        CHECK_ERR(recvfrom(x, &c, 1, MSG_DONTWAIT, nullptr, nullptr), EAGAIN);
        if (mutual) CHECK_ERR(recvfrom(y, &c, 1, MSG_DONTWAIT, nullptr, nullptr), ECONNRESET);
        else CHECK_ERR(recvfrom(y, &c, 1, MSG_DONTWAIT, nullptr, nullptr), EAGAIN);
        close(x);
        close(y);
    }
    // A receiver connected back to its sender is not held to max_dgram_qlen.
    int rcv = socket(AF_UNIX, SOCK_DGRAM, 0), snd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un ar, as;
    int lr = abstract_addr(&ar, "utest-back-r"), ls = abstract_addr(&as, "utest-back-s");
    REQUIRE(bind(rcv, &ar, lr) == 0 && bind(snd, &as, ls) == 0);
    REQUIRE(connect(rcv, &as, ls) == 0 && connect(snd, &ar, lr) == 0);
    int sent = 0;
    while (sent < 30 && sendto(snd, "q", 1, MSG_DONTWAIT, nullptr, 0) == 1) sent++;
    CHECK(sent == 30);
    close(rcv);
    close(snd);
}

// Peeking with a peek offset moves it on, a real read moves it back; a
// stream read ends with the buffer that carried files.
UTEST(unix, peek_offset_and_reads_that_end_at_files) {
    int sv[2];
    REQUIRE(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
    int off = 0;
    CHECK(setsockopt(sv[1], SOL_SOCKET, 42, &off, 4) == 0);  // SO_PEEK_OFF
    CHECK(write(sv[0], "abcdef", 6) == 6);
    char b[8] = {};
    CHECK(recvfrom(sv[1], b, 2, MSG_PEEK, nullptr, nullptr) == 2 && !memcmp(b, "ab", 2));
    CHECK(recvfrom(sv[1], b, 2, MSG_PEEK, nullptr, nullptr) == 2 && !memcmp(b, "cd", 2));
    int ol = 4;
    CHECK(getsockopt(sv[1], SOL_SOCKET, 42, &off, &ol) == 0 && off == 4);
    CHECK(recvfrom(sv[1], b, 3, 0, nullptr, nullptr) == 3 && !memcmp(b, "abc", 3));
    CHECK(getsockopt(sv[1], SOL_SOCKET, 42, &off, &ol) == 0 && off == 1);
    CHECK(recvfrom(sv[1], b, 4, MSG_PEEK, nullptr, nullptr) == 2 && !memcmp(b, "ef", 2));
    CHECK(recvfrom(sv[1], b, 8, 0, nullptr, nullptr) == 3 && !memcmp(b, "def", 3));
    // "ab" with a file, then "cd": one read takes "ab" and the file only.
    unsigned ctl[4] = {16, SOL_SOCKET, 1, 0};
    iovec_u iov = {(void*)"ab", 2};
    msghdr_u m{nullptr, 0, &iov, 1, ctl, 16, 0};
    CHECK(sendmsg(sv[0], &m, 0) == 2);
    CHECK(write(sv[0], "cd", 2) == 2);
    unsigned got[8] = {};
    iovec_u riov = {b, 4};
    msghdr_u rm{nullptr, 0, &riov, 1, got, sizeof(got), 0};
    CHECK(recvmsg(sv[1], &rm, 0) == 2 && !memcmp(b, "ab", 2) && rm.controllen == 16 && got[2] == 1);
    if (rm.controllen == 16) close((int)got[3]);
    CHECK(recvfrom(sv[1], b, 4, 0, nullptr, nullptr) == 2 && !memcmp(b, "cd", 2));
    // An offset past the queued bytes finds nothing yet: -EAGAIN, not the
    // end of the data.
    off = 5;
    CHECK(setsockopt(sv[1], SOL_SOCKET, 42, &off, 4) == 0);
    CHECK(write(sv[0], "xy", 2) == 2);
    CHECK_ERR(recvfrom(sv[1], b, 4, MSG_PEEK | MSG_DONTWAIT, nullptr, nullptr), EAGAIN);
    CHECK(recvfrom(sv[1], b, 4, MSG_DONTWAIT, nullptr, nullptr) == 2 && !memcmp(b, "xy", 2));
    close(sv[0]);
    close(sv[1]);
}

// Message peeks start at the peek offset: whole messages before it are
// passed over, the offset grows by what a peek copied and shrinks by the
// length of a message read.
UTEST(unix, message_peek_offset) {
    const int types[] = {SOCK_DGRAM, SOCK_SEQPACKET};
    for (int type : types) {
        int sv[2];
        REQUIRE(socketpair(AF_UNIX, type, 0, sv) == 0);
        int off = 0, ol = 4;
        REQUIRE(setsockopt(sv[1], SOL_SOCKET, 42, &off, 4) == 0);  // SO_PEEK_OFF
        CHECK(write(sv[0], "abc", 3) == 3 && write(sv[0], "def", 3) == 3);
        char b[8] = {};
        CHECK(recvfrom(sv[1], b, 8, MSG_PEEK | MSG_DONTWAIT, nullptr, nullptr) == 3 && !memcmp(b, "abc", 3));
        CHECK(getsockopt(sv[1], SOL_SOCKET, 42, &off, &ol) == 0 && off == 3);
        CHECK(recvfrom(sv[1], b, 8, MSG_PEEK | MSG_DONTWAIT, nullptr, nullptr) == 3 && !memcmp(b, "def", 3));
        CHECK(getsockopt(sv[1], SOL_SOCKET, 42, &off, &ol) == 0 && off == 6);
        CHECK_ERR(recvfrom(sv[1], b, 8, MSG_PEEK | MSG_DONTWAIT, nullptr, nullptr), EAGAIN);
        CHECK(recvfrom(sv[1], b, 8, MSG_DONTWAIT, nullptr, nullptr) == 3 && !memcmp(b, "abc", 3));
        CHECK(getsockopt(sv[1], SOL_SOCKET, 42, &off, &ol) == 0 && off == 3);
        CHECK(recvfrom(sv[1], b, 8, MSG_DONTWAIT, nullptr, nullptr) == 3 && !memcmp(b, "def", 3));
        CHECK(getsockopt(sv[1], SOL_SOCKET, 42, &off, &ol) == 0 && off == 0);
        // An offset inside a message: the rest of it, truncated to the
        // buffer, or its whole unread length with MSG_TRUNC.
        off = 1;
        REQUIRE(setsockopt(sv[1], SOL_SOCKET, 42, &off, 4) == 0);
        CHECK(write(sv[0], "ghij", 4) == 4);
        CHECK(recvfrom(sv[1], b, 2, MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC, nullptr, nullptr) == 3 && !memcmp(b, "hi", 2));
        CHECK(getsockopt(sv[1], SOL_SOCKET, 42, &off, &ol) == 0 && off == 3);
        CHECK(recvfrom(sv[1], b, 8, MSG_PEEK | MSG_DONTWAIT, nullptr, nullptr) == 1 && b[0] == 'j');
        CHECK(recvfrom(sv[1], b, 8, MSG_DONTWAIT, nullptr, nullptr) == 4 && !memcmp(b, "ghij", 4));
        CHECK(getsockopt(sv[1], SOL_SOCKET, 42, &off, &ol) == 0 && off == 0);
        close(sv[0]);
        close(sv[1]);
    }
}

// A message receiver with SO_TIMESTAMP (29), SO_TIMESTAMPNS (35) or their
// 64-bit time forms (63, 64) gets the real time of the send, not of the
// receive, in a message of the option's type, and only that option reads
// on; one without gets none. The family keeps no last receive time: the
// SIOCGSTAMP requests of either time width are not its own (ENOTTY).
UTEST(unix, message_time_stamps) {
    const struct {
        int option;
        long long unit_ns;
    } kinds[] = {{29, 1000}, {35, 1}, {63, 1000}, {64, 1}, {0, 0}};
    for (const auto& k : kinds) {
        int sv[2];
        REQUIRE(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) == 0);
        int on = 1;
        if (k.option) REQUIRE(setsockopt(sv[1], SOL_SOCKET, k.option, &on, 4) == 0);
        CHECK(stamp_option_on(sv[1]) == k.option);
        timespec t0, t1;
        clock_gettime(0, &t0);
        CHECK(write(sv[0], "t", 1) == 1);
        clock_gettime(0, &t1);
        usleep(20000);
        char b[4];
        unsigned char ctl[64] = {};
        iovec_u iov = {b, sizeof(b)};
        msghdr_u m{nullptr, 0, &iov, 1, ctl, sizeof(ctl), 0};
        CHECK(recvmsg(sv[1], &m, MSG_DONTWAIT) == 1);
        int stamps = 0;
        long long at = -1;
        each_cmsg(ctl, m.controllen, [&](unsigned level, unsigned type, const unsigned char* d, unsigned len) {
            if (level == SOL_SOCKET && (int)type == k.option) at = stamp_message_ns(type, d, len);
            stamps++;
            return true;
        });
        if (!k.option) {
            CHECK(stamps == 0);
        } else {
            long long lo = (long long)t0.tv_sec * 1000000000 + t0.tv_nsec, hi = (long long)t1.tv_sec * 1000000000 + t1.tv_nsec;
            lo -= lo % k.unit_ns;
            CHECK(stamps == 1 && at >= lo && at <= hi);
        }
        long long ns = -1;
        CHECK(last_rx_stamp(sv[1], &ns) == ENOTTY);
        close(sv[0]);
        close(sv[1]);
    }
}

// SIOCATMARK after "ab" sent with MSG_OOB: 0 before 'a' is read, 1 once
// the urgent 'b' was taken and 'a' read, and 1 with only the urgent byte
// ahead.
UTEST(unix, at_mark_follows_the_urgent_byte) {
    int sv[2];
    REQUIRE(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
    int mark = -1;
    CHECK(ioctl(sv[1], 0x8905, &mark) == 0 && mark == 0);  // nothing queued
    CHECK(sendto(sv[0], "ab", 2, MSG_OOB, nullptr, 0) == 2);
    CHECK(ioctl(sv[1], 0x8905, &mark) == 0 && mark == 0);
    char c = 0;
    CHECK(recvfrom(sv[1], &c, 1, MSG_OOB | MSG_DONTWAIT, nullptr, nullptr) == 1 && c == 'b');
    CHECK(ioctl(sv[1], 0x8905, &mark) == 0 && mark == 0);
    CHECK(recvfrom(sv[1], &c, 1, MSG_DONTWAIT, nullptr, nullptr) == 1 && c == 'a');
    CHECK(ioctl(sv[1], 0x8905, &mark) == 0 && mark == 1);
    // "cd" urgent: once 'c' is read, the urgent 'd' is next.
    CHECK(sendto(sv[0], "cd", 2, MSG_OOB, nullptr, 0) == 2);
    CHECK(recvfrom(sv[1], &c, 1, MSG_DONTWAIT, nullptr, nullptr) == 1 && c == 'c');
    CHECK(ioctl(sv[1], 0x8905, &mark) == 0 && mark == 1);
    CHECK(recvfrom(sv[1], &c, 1, MSG_OOB | MSG_DONTWAIT, nullptr, nullptr) == 1 && c == 'd');
    int dsv[2];
    REQUIRE(socketpair(AF_UNIX, SOCK_DGRAM, 0, dsv) == 0);
    CHECK_ERR(ioctl(dsv[0], 0x8905, &mark), EOPNOTSUPP);
    close(dsv[0]);
    close(dsv[1]);
    close(sv[0]);
    close(sv[1]);
}

// The peer's identity as options: SO_PEERNAME (28) gives exactly the
// caller's length of the peer's name, SO_PEERGROUPS (59) its
// supplementary groups (-ERANGE with the length needed when short),
// SO_PEERPIDFD (77) a pidfd of the peer process; without a peer: -ENOTCONN
// and -ENODATA.
UTEST(unix, peer_name_groups_and_pidfd) {
    const unsigned groups[2] = {5, 7};
    REQUIRE(__sys_setgroups(2, groups) == 0);
    int l = socket(AF_UNIX, SOCK_STREAM, 0), c = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a;
    const int alen = abstract_addr(&a, "utest-peer-options");
    REQUIRE(bind(l, &a, alen) == 0 && listen(l, 1) == 0 && connect(c, &a, alen) == 0);
    int s = accept4(l, nullptr, nullptr, 0);
    REQUIRE(s >= 0);
    sockaddr_un n;
    int nl = sizeof(n);
    CHECK_ERR(getsockopt(c, SOL_SOCKET, 28, &n, &nl), EINVAL);
    nl = alen;
    memset(&n, 0, sizeof(n));
    CHECK(getsockopt(c, SOL_SOCKET, 28, &n, &nl) == 0 && nl == alen && !memcmp(&n, &a, (size_t)alen));
    nl = sizeof(n);
    CHECK_ERR(getsockopt(l, SOL_SOCKET, 28, &n, &nl), ENOTCONN);
    unsigned got[4] = {};
    int gl = 4;
    CHECK_ERR(getsockopt(s, SOL_SOCKET, 59, got, &gl), ERANGE);
    CHECK(gl == 8);
    gl = sizeof(got);
    CHECK(getsockopt(s, SOL_SOCKET, 59, got, &gl) == 0 && gl == 8 && got[0] == 5 && got[1] == 7);
    int fd = -1, fl = 4;
    CHECK(getsockopt(s, SOL_SOCKET, 77, &fd, &fl) == 0 && fl == 4 && fd >= 0);
    char path[48], text[512], want[32];
    snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", fd);
    long tn = fd >= 0 ? utest_read_file(path, text, sizeof(text) - 1) : -1;
    snprintf(want, sizeof(want), "Pid:\t%d\n", (int)getpid());
    CHECK(tn > 0 && strstr(text, want));
    if (fd >= 0) close(fd);
    int lone = socket(AF_UNIX, SOCK_DGRAM, 0);
    gl = sizeof(got);
    CHECK_ERR(getsockopt(lone, SOL_SOCKET, 59, got, &gl), ENODATA);
    fl = 4;
    CHECK_ERR(getsockopt(lone, SOL_SOCKET, 77, &fd, &fl), ENODATA);
    close(lone);
    close(s);
    close(c);
    close(l);
}

UTEST(unix, out_of_band) {
    int sv[2];
    REQUIRE(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
    CHECK(sendto(sv[0], "abcd", 4, MSG_OOB, nullptr, 0) == 4);
    pollfd p = {sv[1], POLLPRI, 0};
    CHECK(poll(&p, 1, 0) == 1 && (p.revents & POLLPRI));
    char b[8] = {};
    CHECK(recvfrom(sv[1], b, 8, MSG_DONTWAIT, nullptr, nullptr) == 3 && memcmp(b, "abc", 3) == 0);
    CHECK(recvfrom(sv[1], b, 1, MSG_OOB, nullptr, nullptr) == 1 && b[0] == 'd');
    p.revents = 0;
    CHECK(poll(&p, 1, 0) == 0);
    close(sv[0]);
    close(sv[1]);
}

UTEST(unix, credentials_and_passed_files) {
    int sv[2];
    REQUIRE(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) == 0);
    int on = 1;
    REQUIRE(setsockopt(sv[1], SOL_SOCKET, SO_PASSCRED, &on, 4) == 0);
    int pfd[2];
    REQUIRE(pipe(pfd) == 0);
    unsigned ctl[4] = {16, SOL_SOCKET, 1, (unsigned)pfd[1]};
    char m = 'f';
    iovec_u iov = {&m, 1};
    msghdr_u msg{nullptr, 0, &iov, 1, ctl, 16, 0};
    CHECK(sendmsg(sv[0], &msg, 0) == 1);
    close(pfd[1]);
    unsigned rctl[16] = {};
    char r;
    iovec_u riov = {&r, 1};
    msghdr_u rm{nullptr, 0, &riov, 1, rctl, sizeof(rctl), 0};
    CHECK(recvmsg(sv[1], &rm, 0) == 1);
    // Credentials first, then the descriptor.
    CHECK(rctl[0] == 24 && rctl[2] == 2 && rctl[3] == (unsigned)getpid());
    CHECK(rctl[6] == 16 && rctl[8] == 1);
    int fd = (int)rctl[9];
    CHECK(write(fd, "p", 1) == 1);
    char pc;
    CHECK(read(pfd[0], &pc, 1) == 1 && pc == 'p');
    close(fd);
    close(pfd[0]);
    // 254 descriptors fail, 253 pass.
    static unsigned many[3 + 254];
    int nul = open("/dev/null", O_RDONLY);
    for (int i = 0; i < 254; i++) many[3 + i] = (unsigned)nul;
    many[0] = 12 + 4 * 254;
    many[1] = SOL_SOCKET;
    many[2] = 1;
    msghdr_u mm{nullptr, 0, &iov, 1, many, 12 + 4 * 254, 0};
    CHECK_ERR(sendmsg(sv[0], &mm, 0), EINVAL);
    many[0] = 12 + 4 * 253;
    mm.controllen = 12 + 4 * 253;
    CHECK(sendmsg(sv[0], &mm, 0) == 1);
    close(nul);
    close(sv[0]);
    close(sv[1]);
}

namespace {
// Sends one byte as root, asking for credentials or a pid descriptor on
// `asker` first (none when -1), then reads it (and a second one sent
// after the receiver asked) with SO_PASSCRED: the credentials each byte
// came with, {pid, uid, gid} per byte. A read may take both bytes.
bool creds_of_two_bytes(int tx, int rx, int asker, int option, unsigned got[2][3]) {
    int on = 1;
    if (asker >= 0 && setsockopt(asker, SOL_SOCKET, option, &on, 4)) return false;
    if (write(tx, "a", 1) != 1) return false;
    if (setsockopt(rx, SOL_SOCKET, SO_PASSCRED, &on, 4)) return false;
    if (write(tx, "b", 1) != 1) return false;
    for (int i = 0; i < 2;) {
        unsigned ctl[8] = {};
        char c[2];
        iovec_u iov = {c, (unsigned long)(2 - i)};
        msghdr_u m{nullptr, 0, &iov, 1, ctl, sizeof(ctl), 0};
        long n = recvmsg(rx, &m, 0);
        if (n < 1 || ctl[0] != 24 || ctl[1] != SOL_SOCKET || ctl[2] != 2) return false;
        for (long j = 0; j < n; j++, i++) {
            if (c[j] != "ab"[i]) return false;
            memcpy(got[i], ctl + 3, sizeof(got[i]));
        }
    }
    return true;
}
}  // namespace

// A buffer carries the sender's credentials only when someone may read
// them: either end asked (for credentials or a pid descriptor), or the
// receiver is not accepted yet. Otherwise the receiver that asks later
// reads pid 0 and the overflow ids, and a stream read stops before the
// byte that carries other credentials.
UTEST(unix, credentials_travel_only_when_asked_for) {
    const unsigned none[3] = {0, 65534, 65534}, root[3] = {(unsigned)getpid(), 0, 0};
    static const int types[] = {SOCK_STREAM, SOCK_DGRAM, SOCK_SEQPACKET};
    static const struct {
        int end, option;  // end -1: nobody asks before the first byte
    } asks[] = {{-1, 0}, {0, SO_PASSCRED}, {1, 76 /* SO_PASSPIDFD */}};
    for (int type : types) {
        for (const auto& k : asks) {
            int sv[2];
            REQUIRE(socketpair(AF_UNIX, type, 0, sv) == 0);
            unsigned got[2][3];
            bool ok = creds_of_two_bytes(sv[0], sv[1], k.end < 0 ? -1 : sv[k.end], k.option, got);
            const unsigned* first = k.end < 0 ? none : root;
            if (!ok || memcmp(got[0], first, 12) || memcmp(got[1], root, 12))
                printf("# type %d, asker %d: %d, first pid %u uid %u gid %u, second pid %u uid %u gid %u\n", type,
                       k.end, ok, got[0][0], got[0][1], got[0][2], got[1][0], got[1][1], got[1][2]);
            CHECK(ok && !memcmp(got[0], first, 12) && !memcmp(got[1], root, 12));
            close(sv[0]);
            close(sv[1]);
        }
    }
    // Written before the accept: the receiver could not have asked yet.
    int l = socket(AF_UNIX, SOCK_STREAM, 0), c = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a;
    const int alen = abstract_addr(&a, "utest-creds-embryo");
    REQUIRE(bind(l, &a, alen) == 0 && listen(l, 1) == 0 && connect(c, &a, alen) == 0);
    CHECK(write(c, "e", 1) == 1);
    int s = accept4(l, nullptr, nullptr, 0);
    REQUIRE(s >= 0);
    int on = 1;
    CHECK(setsockopt(s, SOL_SOCKET, SO_PASSCRED, &on, 4) == 0);
    unsigned ctl[8] = {};
    char e;
    iovec_u iov = {&e, 1};
    msghdr_u m{nullptr, 0, &iov, 1, ctl, sizeof(ctl), 0};
    CHECK(recvmsg(s, &m, 0) == 1 && ctl[0] == 24 && !memcmp(ctl + 3, root, 12));
    close(s);
    close(c);
    close(l);
}

// The order of a datagram send's checks: the control messages, then the
// out-of-band flag; the name, the automatic name of a socket that asks
// for credentials, and the size before the peer.
UTEST(unix, datagram_send_checks_in_order) {
    int d = socket(AF_UNIX, SOCK_DGRAM, 0);
    REQUIRE(d >= 0);
    char b = 'x';
    iovec_u iov = {&b, 1};
    unsigned bad_ctl[4] = {8, SOL_SOCKET, 1, 0};  // shorter than its header
    msghdr_u m{nullptr, 0, &iov, 1, bad_ctl, 16, 0};
    CHECK_ERR(sendmsg(d, &m, MSG_OOB), EINVAL);
    m = {nullptr, 0, &iov, 1, nullptr, 0, 0};
    CHECK_ERR(sendmsg(d, &m, MSG_OOB), EOPNOTSUPP);
    CHECK_ERR(sendmsg(d, &m, 0), ENOTCONN);
    int sndbuf = 0, sl = 4;
    REQUIRE(getsockopt(d, SOL_SOCKET, SO_SNDBUF, &sndbuf, &sl) == 0);
    static char big[300000];
    REQUIRE(sndbuf > 32 && sndbuf - 31 <= (int)sizeof(big));
    iovec_u big_iov = {big, (unsigned long)(sndbuf - 31)};
    msghdr_u bm{nullptr, 0, &big_iov, 1, nullptr, 0, 0};
    CHECK_ERR(sendmsg(d, &bm, MSG_DONTWAIT), EMSGSIZE);
    int on = 1;
    CHECK(setsockopt(d, SOL_SOCKET, SO_PASSCRED, &on, 4) == 0);
    CHECK_ERR(sendmsg(d, &m, 0), ENOTCONN);
    sockaddr_un got;
    int glen = sizeof(got);
    CHECK(getsockname(d, &got, &glen) == 0 && glen == 8 && got.sun_path[0] == 0);
    close(d);
    // The automatic name comes before the size check; the copy before the
    // lookup of the destination.
    d = socket(AF_UNIX, SOCK_DGRAM, 0);
    CHECK(setsockopt(d, SOL_SOCKET, SO_PASSCRED, &on, 4) == 0);
    CHECK_ERR(sendmsg(d, &bm, MSG_DONTWAIT), EMSGSIZE);
    glen = sizeof(got);
    CHECK(getsockname(d, &got, &glen) == 0 && glen == 8 && got.sun_path[0] == 0);
    sockaddr_un nowhere;
    const int nlen = abstract_addr(&nowhere, "utest-nobody-here");
    CHECK_ERR(sendto(d, (const void*)16, 1, 0, &nowhere, nlen), EFAULT);
    CHECK_ERR(sendto(d, &b, 1, 0, &nowhere, nlen), ECONNREFUSED);
    close(d);
}

// SIOCUNIXFILE: a close-on-exec, path-only descriptor of the node a
// socket is bound to, for the namespace's administrator only.
UTEST(unix, ioctl_opens_the_bound_node) {
    constexpr unsigned long SIOCUNIXFILE = 0x89E0;
    constexpr int O_PATH_U = 0x200000;
    char path[64];
    snprintf(path, sizeof(path), "%s/node", utest_scratch_dir());
    sockaddr_un p;
    const int plen = path_addr(&p, path);
    int named = socket(AF_UNIX, SOCK_STREAM, 0), unnamed = socket(AF_UNIX, SOCK_DGRAM, 0);
    int abstract = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un a;
    const int alen = abstract_addr(&a, "utest-node");
    REQUIRE(bind(named, &p, plen) == 0 && bind(abstract, &a, alen) == 0);
    int fd = ioctl(named, SIOCUNIXFILE, 0);
    REQUIRE(fd >= 0);
    struct stat at_path, at_fd;
    CHECK(stat(path, &at_path) == 0 && fstat(fd, &at_fd) == 0);
    CHECK(at_fd.st_ino == at_path.st_ino && (at_fd.st_mode & 0170000) == 0140000);
    CHECK(fcntl(fd, F_GETFD) == FD_CLOEXEC && (fcntl(fd, F_GETFL) & O_PATH_U));
    char c;
    CHECK_ERR(read(fd, &c, 1), EBADF);
    close(fd);
    CHECK_ERR(ioctl(unnamed, SIOCUNIXFILE, 0), ENOENT);
    CHECK_ERR(ioctl(abstract, SIOCUNIXFILE, 0), ENOENT);
    pid_t pid = fork();
    if (pid == 0) {
        if (__sys_setgroups(0, nullptr) || setuid(65534)) _exit(100);
        if (ioctl(named, SIOCUNIXFILE, 0) != -1 || errno != EPERM) _exit(101);
        if (ioctl(unnamed, SIOCUNIXFILE, 0) != -1 || errno != EPERM) _exit(102);
        _exit(0);
    }
    int st = 1;
    waitpid(pid, &st, 0);
    if (st) printf("# uid 65534: status %#x\n", st);
    CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    // The capability counts in the user namespace that owns the socket's
    // network namespace: uid 65534 administers one of its own, not ours.
    pid = fork();
    if (pid == 0) {
        if (__sys_setgroups(0, nullptr) || setuid(65534)) _exit(100);
        if (__sys_unshare(0x10000000 | 0x40000000)) _exit(101);  // user and network namespaces
        if (ioctl(named, SIOCUNIXFILE, 0) != -1 || errno != EPERM) _exit(102);
        char own_path[64];
        snprintf(own_path, sizeof(own_path), "/tmp/utest-node-%d", (int)getpid());
        sockaddr_un o;
        const int olen = path_addr(&o, own_path);
        int own = socket(AF_UNIX, SOCK_DGRAM, 0);
        if (bind(own, &o, olen)) _exit(103);
        int ofd = ioctl(own, SIOCUNIXFILE, 0);
        struct stat at_own, at_ofd;
        bool same = ofd >= 0 && !fstat(ofd, &at_ofd) && !stat(own_path, &at_own) && at_ofd.st_ino == at_own.st_ino;
        unlink(own_path);
        _exit(same ? 0 : 104);
    }
    st = 1;
    waitpid(pid, &st, 0);
    if (st) printf("# uid 65534 in namespaces of its own: status %#x\n", st);
    CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    close(named);
    close(unnamed);
    close(abstract);
}

// ---- files in flight and their collector ----

namespace {
// Sends one descriptor over sock.
bool send_fd(int sock, int fd) {
    unsigned ctl[4] = {16, SOL_SOCKET, 1, (unsigned)fd};
    char m = 'x';
    iovec_u iov = {&m, 1};
    msghdr_u msg{nullptr, 0, &iov, 1, ctl, 16, 0};
    return sendmsg(sock, &msg, 0) == 1;
}

// Whether the pipe's read end sees its end of data (every write end
// closed) within the time; a close of another local socket lets the
// collector run meanwhile.
bool pipe_ends_within(int rd, int ms) {
    for (long long end = utest_now_ms() + ms; utest_now_ms() < end;) {
        pollfd p = {rd, POLLIN, 0};
        if (poll(&p, 1, 0) == 1) {
            char c;
            if (read(rd, &c, 1) == 0) return true;
        }
        int s = socket(AF_UNIX, SOCK_DGRAM, 0);
        close(s);
        usleep(10000);
    }
    return false;
}
}  // namespace

// Two pairs whose ends sit in each other's queues, and a socket that holds
// itself: once no process has a descriptor, the collector frees them and
// the files they carried (a pipe's write end) are closed.
UTEST(unix, unreachable_rings_are_collected) {
    int p1[2], p2[2], pfd[2];
    REQUIRE(socketpair(AF_UNIX, SOCK_DGRAM, 0, p1) == 0 && socketpair(AF_UNIX, SOCK_DGRAM, 0, p2) == 0);
    REQUIRE(pipe(pfd) == 0);
    CHECK(send_fd(p1[0], p2[1]));   // p1[1]'s queue holds p2[1]
    CHECK(send_fd(p2[0], p1[1]));   // p2[1]'s queue holds p1[1]
    CHECK(send_fd(p1[0], pfd[1]));  // and a file of another kind
    close(pfd[1]);
    close(p1[1]);
    close(p2[1]);
    close(p1[0]);
    close(p2[0]);
    CHECK(pipe_ends_within(pfd[0], 2000));
    close(pfd[0]);

    int self[2];
    REQUIRE(socketpair(AF_UNIX, SOCK_STREAM, 0, self) == 0);
    REQUIRE(pipe(pfd) == 0);
    CHECK(send_fd(self[0], self[1]));  // self[1]'s queue holds self[1]
    CHECK(send_fd(self[0], pfd[1]));
    close(pfd[1]);
    close(self[1]);
    close(self[0]);
    CHECK(pipe_ends_within(pfd[0], 2000));
    close(pfd[0]);
}

// A listener whose descriptor sits in the queue of a connection it has not
// accepted yet is reached only through itself: once nobody holds it, the
// collector purges its connections' queues, which closes what they held.
UTEST(unix, listener_held_by_its_unaccepted_connection_is_collected) {
    int l = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a;
    int len = abstract_addr(&a, "utest-gc-listener");
    REQUIRE(bind(l, &a, len) == 0 && listen(l, 1) == 0);
    int c = socket(AF_UNIX, SOCK_STREAM, 0);
    REQUIRE(connect(c, &a, len) == 0);
    int pfd[2];
    REQUIRE(pipe(pfd) == 0);
    CHECK(send_fd(c, l));       // the embryo's queue holds the listener
    CHECK(send_fd(c, pfd[1]));  // and a file of another kind
    close(pfd[1]);
    close(l);
    close(c);
    CHECK(pipe_ends_within(pfd[0], 2000));
    close(pfd[0]);
}

namespace {
// The "scm_fds:" figure of a descriptor's fdinfo, or -1.
long scm_fds(int fd) {
    char path[40], text[256];
    snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", fd);
    long n = utest_read_file(path, text, sizeof(text) - 1);
    if (n <= 0) return -1;
    text[n] = 0;
    const char* at = strstr(text, "scm_fds: ");
    return at ? strtol(at + 9, nullptr, 10) : -1;
}
}  // namespace

// fdinfo counts the files queued on a socket: on a connected or datagram
// socket its own, on a listener those of its unaccepted connections.
UTEST(unix, fdinfo_counts_the_files_queued) {
    int sp[2], dp[2];
    REQUIRE(socketpair(AF_UNIX, SOCK_STREAM, 0, sp) == 0 && socketpair(AF_UNIX, SOCK_DGRAM, 0, dp) == 0);
    CHECK(scm_fds(sp[1]) == 0);
    CHECK(send_fd(sp[0], 0) && send_fd(sp[0], 1) && send_fd(dp[0], 2));
    CHECK(scm_fds(sp[1]) == 2 && scm_fds(sp[0]) == 0 && scm_fds(dp[1]) == 1);
    char c;
    unsigned ctl[8];
    iovec_u iov = {&c, 1};
    msghdr_u m{nullptr, 0, &iov, 1, ctl, sizeof(ctl), 0};
    CHECK(recvmsg(sp[1], &m, 0) == 1);
    close((int)ctl[3]);
    CHECK(scm_fds(sp[1]) == 1);
    int l = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a;
    int len = abstract_addr(&a, "utest-fdinfo-listener");
    REQUIRE(bind(l, &a, len) == 0 && listen(l, 2) == 0);
    int k = socket(AF_UNIX, SOCK_STREAM, 0);
    REQUIRE(connect(k, &a, len) == 0);
    CHECK(scm_fds(l) == 0);
    CHECK(send_fd(k, 0) && send_fd(k, 2));
    CHECK(scm_fds(l) == 2 && scm_fds(k) == 0);
    int acc = accept4(l, nullptr, nullptr, 0);
    CHECK(acc >= 0 && scm_fds(acc) == 2 && scm_fds(l) == 0);
    const int fds[] = {sp[0], sp[1], dp[0], dp[1], l, k, acc};
    for (int fd : fds) close(fd);
}

// A ring one of whose sockets a process still holds stays; it goes once
// the last descriptor is closed.
UTEST(unix, reachable_rings_are_kept) {
    int p1[2], p2[2], pfd[2];
    REQUIRE(socketpair(AF_UNIX, SOCK_DGRAM, 0, p1) == 0 && socketpair(AF_UNIX, SOCK_DGRAM, 0, p2) == 0);
    REQUIRE(pipe(pfd) == 0);
    CHECK(send_fd(p1[0], p2[1]));
    CHECK(send_fd(p2[0], p1[1]));
    CHECK(send_fd(p1[0], pfd[1]));
    close(pfd[1]);
    int kept = dup(p2[1]);
    close(p1[1]);
    close(p2[1]);
    close(p1[0]);
    close(p2[0]);
    CHECK(!pipe_ends_within(pfd[0], 300));
    // The holder can still take what its queue holds.
    unsigned rctl[8] = {};
    char r;
    iovec_u riov = {&r, 1};
    msghdr_u rm{nullptr, 0, &riov, 1, rctl, sizeof(rctl), 0};
    CHECK(recvmsg(kept, &rm, 0x40 /* MSG_DONTWAIT */) == 1 && rctl[2] == 1);
    if (rctl[2] == 1) close((int)rctl[3]);  // p1[1] again
    close(kept);
    CHECK(pipe_ends_within(pfd[0], 2000));
    close(pfd[0]);
}

// A ring that a collection found alive, then left by its last holder with
// the queues untouched, goes at a later collection.
UTEST(unix, ring_released_after_a_collection_goes_later) {
    int p1[2], p2[2], pfd[2];
    REQUIRE(socketpair(AF_UNIX, SOCK_DGRAM, 0, p1) == 0 && socketpair(AF_UNIX, SOCK_STREAM, 0, p2) == 0);
    REQUIRE(pipe(pfd) == 0);
    CHECK(send_fd(p1[0], p2[1]));
    CHECK(send_fd(p2[0], p1[1]));
    CHECK(send_fd(p2[0], pfd[1]));
    close(pfd[1]);
    int kept = dup(p1[1]);
    close(p1[1]);
    close(p2[1]);
    close(p1[0]);
    close(p2[0]);
    CHECK(!pipe_ends_within(pfd[0], 300));  // collections run and keep the ring
    close(kept);
    CHECK(pipe_ends_within(pfd[0], 2000));
    close(pfd[0]);
}

// With the queued-byte report on (level 1 option 84), every stream read
// says how many bytes are still queued; peeking reads on across buffers.
UTEST(unix, stream_reads_report_queued_bytes_and_peek_across_buffers) {
    constexpr int SO_INQ = 84;
    int sv[2];
    REQUIRE(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
    int on = 1, two = 2;
    CHECK(setsockopt(sv[1], SOL_SOCKET, SO_INQ, &on, 4) == 0);
    CHECK_ERR(setsockopt(sv[1], SOL_SOCKET, SO_INQ, &two, 4), EINVAL);
    CHECK(write(sv[0], "first", 5) == 5 && write(sv[0], "second", 6) == 6);
    char buf[16] = {};
    CHECK(recvfrom(sv[1], buf, sizeof(buf), MSG_PEEK, nullptr, nullptr) == 11 && !memcmp(buf, "firstsecond", 11));
    unsigned ctl[8] = {};
    iovec_u iov = {buf, 3};
    msghdr_u m{nullptr, 0, &iov, 1, ctl, sizeof(ctl), 0};
    CHECK(recvmsg(sv[1], &m, 0) == 3);
    CHECK(m.controllen >= 16 && ctl[1] == SOL_SOCKET && ctl[2] == SO_INQ && ctl[3] == 8);
    close(sv[0]);
    close(sv[1]);
}

extern "C" long __sys_splice(...);

// splice(2) from a stream socket into a pipe takes the bytes in order,
// passes over the out-of-band byte, does not wait with the non-blocking
// splice flag, and gives 0 at the end of data.
UTEST(unix, stream_splice_into_a_pipe) {
    constexpr unsigned kNonblock = 2;
    int sv[2], p[2];
    REQUIRE(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0 && pipe(p) == 0);
    static unsigned char out[10000], in[10000];
    for (unsigned i = 0; i < sizeof(out); i++) out[i] = (unsigned char)(i * 7 + 3);
    REQUIRE(write(sv[0], out, sizeof(out)) == (long)sizeof(out));
    CHECK(__sys_splice(sv[1], nullptr, p[1], nullptr, 4096, 0) == 4096);
    CHECK(__sys_splice(sv[1], nullptr, p[1], nullptr, sizeof(out), 0) == (long)sizeof(out) - 4096);
    long got = 0;
    while (got < (long)sizeof(in)) {
        long n = read(p[0], in + got, sizeof(in) - (unsigned long)got);
        if (n <= 0) break;
        got += n;
    }
    CHECK(got == (long)sizeof(in) && !memcmp(in, out, sizeof(in)));
    CHECK(sendto(sv[0], "ab!", 3, MSG_OOB, nullptr, 0) == 3);
    CHECK(__sys_splice(sv[1], nullptr, p[1], nullptr, 64, 0) == 2);
    char buf[8] = {};
    CHECK(read(p[0], buf, sizeof(buf)) == 2 && !memcmp(buf, "ab", 2));
    char c = 0;
    CHECK(recvfrom(sv[1], &c, 1, MSG_OOB, nullptr, nullptr) == 1 && c == '!');
    CHECK(__sys_splice(sv[1], nullptr, p[1], nullptr, 64, kNonblock) == -EAGAIN);
    close(sv[0]);
    CHECK(__sys_splice(sv[1], nullptr, p[1], nullptr, 64, 0) == 0);
    close(sv[1]);
    close(p[0]);
    close(p[1]);
}

// splice(2) from a pipe into a stream socket attaches the pipe's pages to
// the send buffer: every byte arrives, and the sender's send buffer is
// charged the spliced bytes themselves, one for one, over an empty
// buffer's cost (SIOCOUTQ).  Pages of a file's cache travel the same way.
UTEST(unix, splice_into_a_stream_charges_the_spliced_bytes) {
    constexpr unsigned long SIOCOUTQ = 0x40047473;
    int sv[2], p[2];
    REQUIRE(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0 && pipe(p) == 0);
    static unsigned char out[65536], in[65536];
    auto charge = [&] {
        int n = -1;
        return ioctl(sv[0], SIOCOUTQ, &n) == 0 ? n : -1;
    };
    auto receive = [&](unsigned long n) {
        unsigned long got = 0;
        while (got < n) {
            long r = read(sv[1], in + got, n - got);
            if (r <= 0) break;
            got += (unsigned long)r;
        }
        return got;
    };
    const unsigned long sizes[] = {1, 100, 3840, 3841, 4096, 4097, 20000, 36608};
    long base = -1;
    for (unsigned long k : sizes) {
        for (unsigned long i = 0; i < k; i++) out[i] = (unsigned char)(i * 13 + k);
        REQUIRE(write(p[1], out, k) == (long)k);
        CHECK(__sys_splice(p[0], nullptr, sv[0], nullptr, k, 0) == (long)k);
        long c = charge();
        if (base < 0) base = c - 1;  // an empty buffer's cost, from the 1-byte send
        printf("# %lu bytes spliced: send buffer charged %ld\n", k, c);
        CHECK(c == base + (long)k);
        CHECK(receive(k) == k && !memcmp(in, out, k));
        CHECK(charge() == 0);
    }
    CHECK(base > 0);
    // A full pipe of 64 KiB in one call: buffers of at most 36608 bytes.
    for (unsigned long i = 0; i < sizeof(out); i++) out[i] = (unsigned char)(i * 7 + (i >> 12));
    REQUIRE(write(p[1], out, sizeof(out)) == (long)sizeof(out));
    CHECK(__sys_splice(p[0], nullptr, sv[0], nullptr, sizeof(out), 0) == (long)sizeof(out));
    long c = charge();
    CHECK(c >= (long)sizeof(out) + 2 * base && c <= (long)sizeof(out) + 16 * base);
    CHECK(receive(sizeof(out)) == sizeof(out) && !memcmp(in, out, sizeof(out)));
    CHECK(charge() == 0);
    // From a file's cache through the pipe.
    char path[128];
    snprintf(path, sizeof(path), "%s/unix-splice", utest_scratch_dir());
    int f = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    REQUIRE(f >= 0);
    REQUIRE(write(f, out, 10000) == 10000);
    long long off = 0;
    CHECK(__sys_splice(f, &off, p[1], nullptr, 10000, 0) == 10000);
    CHECK(__sys_splice(p[0], nullptr, sv[0], nullptr, 10000, 0) == 10000);
    CHECK(charge() == base + 10000);
    CHECK(receive(10000) == 10000 && !memcmp(in, out, 10000));
    close(f);
    unlink(path);
    close(sv[0]);
    close(sv[1]);
    close(p[0]);
    close(p[1]);
}

// With one fragment a buffer, each buffer takes one page of the pipe and
// stops at the next: the send goes on in new buffers until every byte is
// sent, each charged its own cost and its page.
UTEST(unix, splice_into_a_stream_a_fragment_at_a_time) {
    constexpr unsigned long SIOCOUTQ = 0x40047473;
    const char* frags = "/proc/sys/net/core/max_skb_frags";
    char was[16] = {};
    if (utest_read_file(frags, was, sizeof(was) - 1) <= 0) utest_skip("no max_skb_frags");
    int sv[2], p[2];
    REQUIRE(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0 && pipe(p) == 0);
    static unsigned char out[16 * 4096], in[16 * 4096];
    auto charge = [&] {
        int n = -1;
        return ioctl(sv[0], SIOCOUTQ, &n) == 0 ? n : -1;
    };
    // An empty buffer's cost, from a 1-byte send.
    REQUIRE(write(p[1], "x", 1) == 1);
    REQUIRE(__sys_splice(p[0], nullptr, sv[0], nullptr, 1, 0) == 1);
    long base = charge() - 1;
    REQUIRE(read(sv[1], in, 1) == 1);
    CHECK(base > 0);
    REQUIRE(utest_write_file(frags, "1") == 0);
    for (unsigned long i = 0; i < sizeof(out); i++) out[i] = (unsigned char)(i * 11 + (i >> 12) * 3);
    long spliced = -1;
    if (write(p[1], out, sizeof(out)) == (long)sizeof(out))
        spliced = __sys_splice(p[0], nullptr, sv[0], nullptr, sizeof(out), 0);
    long c = charge();
    utest_write_file(frags, was);
    CHECK(spliced == (long)sizeof(out));
    if (c != 16 * base + (long)sizeof(out)) printf("# charged %ld, base %ld\n", c, base);
    CHECK(c == 16 * base + (long)sizeof(out));
    unsigned long got = 0;
    while (got < sizeof(out)) {
        long r = read(sv[1], in + got, sizeof(out) - got);
        if (r <= 0) break;
        got += (unsigned long)r;
    }
    CHECK(got == sizeof(out) && !memcmp(in, out, sizeof(out)));
    CHECK(charge() == 0);
    close(sv[0]);
    close(sv[1]);
    close(p[0]);
    close(p[1]);
}

namespace {
unsigned char pattern_byte(unsigned long i, unsigned seed) { return (unsigned char)(i * 131 + (i >> 9) + seed); }
bool pattern_holds(const unsigned char* p, unsigned long from, unsigned long n, unsigned seed) {
    for (unsigned long i = 0; i < n; i++)
        if (p[i] != pattern_byte(from + i, seed)) return false;
    return true;
}
}  // namespace

// Sizes on both sides of where a send buffer's bytes move from its head
// into pages (3840 for a stream, 16128 for a datagram) and past the
// largest stream buffer: every receive path (peek at an offset, read,
// splice, a passed file alongside, a truncated message) gives the bytes
// back whole and in order.
UTEST(unix, large_sends_come_back_whole_on_every_receive_path) {
    static unsigned char out[100000], in[100000];
    struct {
        int type;
        unsigned long size;
    } cases[] = {{SOCK_STREAM, 3840}, {SOCK_STREAM, 3841}, {SOCK_STREAM, 36608}, {SOCK_STREAM, 100000},
                 {SOCK_DGRAM, 16128}, {SOCK_DGRAM, 16129}, {SOCK_DGRAM, 90000}, {SOCK_SEQPACKET, 50000}};
    for (auto& c : cases) {
        unsigned seed = (unsigned)(c.size + c.type);
        for (unsigned long i = 0; i < c.size; i++) out[i] = pattern_byte(i, seed);
        int sv[2];
        REQUIRE(socketpair(AF_UNIX, c.type, 0, sv) == 0);
        int big = 400000;
        CHECK(setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, 4) == 0);
        // The bytes with a passed descriptor.
        int pfd[2];
        REQUIRE(pipe(pfd) == 0);
        unsigned ctl[4] = {16, SOL_SOCKET, 1, (unsigned)pfd[1]};
        iovec_u iov = {out, c.size};
        msghdr_u m{nullptr, 0, &iov, 1, ctl, 16, 0};
        long sent = sendmsg(sv[0], &m, MSG_DONTWAIT);
        CHECK(sent == (long)c.size);
        close(pfd[1]);
        if (sent != (long)c.size) {
            printf("# type %d, %lu bytes: sent %ld (errno %d)\n", c.type, c.size, sent, errno);
            close(pfd[0]);
            close(sv[0]);
            close(sv[1]);
            continue;
        }
        if (c.type == SOCK_STREAM) {
            // A peek from the middle, across buffers and pages.
            int off = (int)(c.size / 3);
            CHECK(setsockopt(sv[1], SOL_SOCKET, 42, &off, 4) == 0);  // SO_PEEK_OFF
            long n = recvfrom(sv[1], in, 9000, MSG_PEEK | MSG_DONTWAIT, nullptr, nullptr);
            CHECK(n > 0 && pattern_holds(in, c.size / 3, (unsigned long)n, seed));
            off = -1;
            CHECK(setsockopt(sv[1], SOL_SOCKET, 42, &off, 4) == 0);
            // A read of the first part with the file, a splice of the next,
            // then reads of the rest.
            unsigned got[8] = {};
            iovec_u riov = {in, 1000};
            msghdr_u rm{nullptr, 0, &riov, 1, got, sizeof(got), 0};
            CHECK(recvmsg(sv[1], &rm, MSG_DONTWAIT) == 1000 && rm.controllen == 16 && got[2] == 1);
            if (rm.controllen == 16) close((int)got[3]);
            int p[2];
            REQUIRE(pipe(p) == 0);
            long spliced = __sys_splice(sv[1], nullptr, p[1], nullptr, 5000, 0);
            CHECK(spliced > 0);
            long piped = 0;
            while (spliced > 0 && piped < spliced) {
                long k = read(p[0], in + 1000 + piped, (unsigned long)(spliced - piped));
                if (k <= 0) break;
                piped += k;
            }
            CHECK(piped == spliced);
            close(p[0]);
            close(p[1]);
            unsigned long got_bytes = 1000 + (unsigned long)(piped > 0 ? piped : 0);
            while (got_bytes < c.size) {
                long k = recvfrom(sv[1], in + got_bytes, c.size - got_bytes, MSG_DONTWAIT, nullptr, nullptr);
                if (k <= 0) break;
                got_bytes += (unsigned long)k;
            }
            CHECK(got_bytes == c.size && pattern_holds(in, 0, c.size, seed));
        } else {
            // A peek of the whole, a truncated peek, then the read with the
            // file.
            CHECK(recvfrom(sv[1], in, sizeof(in), MSG_PEEK, nullptr, nullptr) == (long)c.size &&
                  pattern_holds(in, 0, c.size, seed));
            iovec_u tiov = {in, 20000};
            msghdr_u tm{nullptr, 0, &tiov, 1, nullptr, 0, 0};
            CHECK(recvmsg(sv[1], &tm, MSG_PEEK | MSG_TRUNC) == (long)c.size);
            CHECK((tm.flags & MSG_TRUNC) == (c.size > 20000 ? (unsigned)MSG_TRUNC : 0u));
            memset(in, 0, sizeof(in));
            unsigned got[8] = {};
            iovec_u riov = {in, sizeof(in)};
            msghdr_u rm{nullptr, 0, &riov, 1, got, sizeof(got), 0};
            CHECK(recvmsg(sv[1], &rm, 0) == (long)c.size && pattern_holds(in, 0, c.size, seed));
            CHECK(rm.controllen == 16 && got[2] == 1);
            if (rm.controllen == 16) close((int)got[3]);
        }
        // The passed write end reached the reader: the pipe has no writer left.
        char e;
        CHECK(read(pfd[0], &e, 1) == 0);
        close(pfd[0]);
        close(sv[0]);
        close(sv[1]);
    }
}

// ---- a seeded random stream of operations against a model ----

namespace {

constexpr int kEnds = 20, kOps = 20000, kQueue = 64, kHoles = 8;
constexpr int MSG_WAITALL = 0x100, SIGPIPE_NR = 13, SO_PEEK_OFF = 42, MAX_DGRAM_QLEN = 10;

// One socket as the model sees it: an end of a connected pair, a named
// datagram receiver that nobody connects to, or an unconnected sender.
struct model_end {
    bool open;
    int fd, type, peer;  // peer: index of the other end, -1 for none or once it is gone
    bool shut_rd, shut_wr, reset;
    unsigned dir;                   // the direction peer -> this end, for the bytes' pattern
    unsigned long long sent, read;  // stream positions the peer sent, this end read up to
    // Stream out-of-band state of this end as a receiver: the pending
    // urgent byte's position (-1: none) and positions that left the
    // in-band data (urgent bytes taken or passed over).
    long long urg;
    unsigned long long holes[kHoles];
    int nholes;
    bool oob_seen;
    // Messages queued here: length, id, sender (-1 once closed), peeked
    // while empty, and the window of their time stamp when they have one.
    unsigned msg_len[kQueue], msg_id[kQueue], head, count;
    int msg_from[kQueue];
    bool msg_seen[kQueue], msg_stamped[kQueue];
    long long msg_t0[kQueue], msg_t1[kQueue];
    int sndbuf;
    bool named;  // a receiver by name
    sockaddr_un name;
    int namelen;
    int outstanding;  // this end's messages still queued somewhere
    int peek_off;     // SO_PEEK_OFF, -1 when off
    int stamps;       // the SO_TIMESTAMP form turned on (29, or 63 with 64-bit time), 0 for none
};

model_end ends[kEnds];
unsigned rng_state, next_dir, next_msg;
volatile int sigpipes;
int failures;
unsigned char sbuf[200 * 1024 + 1], rbuf[200 * 1024 + 1];

unsigned rnd() {
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 17;
    rng_state ^= rng_state << 5;
    return rng_state;
}
unsigned char stream_byte(unsigned dir, unsigned long long pos) {
    return (unsigned char)(pos * 131 ^ pos >> 9 ^ dir * 29);
}
unsigned char msg_byte(unsigned id, unsigned i) { return (unsigned char)(i * 7 + id * 13); }

void on_sigpipe(int) { sigpipes = sigpipes + 1; }

long long real_us() {
    timespec t;
    clock_gettime(0, &t);
    return t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

// Reports the first few mismatches with the operation and the seed.
bool expect(bool ok, int op, const char* what, long got, long want) {
    if (ok) return true;
    if (failures++ < 5) printf("# op %d: %s: got %ld, model %ld\n", op, what, got, want);
    return false;
}

int free_slot() {
    for (int i = 0; i < kEnds; i++)
        if (!ends[i].open) return i;
    return -1;
}

void end_init(int i, int fd, int type, int peer) {
    model_end& e = ends[i];
    memset(&e, 0, sizeof(e));
    e.open = true;
    e.fd = fd;
    e.type = type;
    e.peer = peer;
    e.dir = ++next_dir;
    e.urg = -1;
    e.peek_off = -1;
    int len = sizeof(e.sndbuf);
    getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &e.sndbuf, &len);
}

bool is_hole(const model_end& e, unsigned long long pos) {
    for (int k = 0; k < e.nholes; k++)
        if (e.holes[k] == pos) return true;
    return false;
}
void add_hole(model_end& e, unsigned long long pos) {
    // Holes behind the read position are no longer needed.
    int n = 0;
    for (int k = 0; k < e.nholes; k++)
        if (e.holes[k] >= e.read) e.holes[n++] = e.holes[k];
    e.nholes = n;
    if (e.nholes < kHoles) e.holes[e.nholes++] = pos;
}
unsigned long long skip_holes(const model_end& e, unsigned long long pos) {
    while (is_hole(e, pos)) pos++;
    return pos;
}
// In-band bytes in [from, to): positions that are no hole.
unsigned long long inband(const model_end& e, unsigned long long from, unsigned long long to) {
    unsigned long long n = to > from ? to - from : 0;
    for (int k = 0; k < e.nholes; k++)
        if (e.holes[k] >= from && e.holes[k] < to) n--;
    return n;
}

// Queues a message on r from sender s, with its time-stamp window.
void queue_message(int op, model_end& r, int s, unsigned size, long long t0, long long t1) {
    if (!expect(r.count < kQueue, op, "queued messages", r.count, kQueue - 1)) return;
    unsigned at = (r.head + r.count++) % kQueue;
    r.msg_len[at] = size;
    r.msg_id[at] = ++next_msg;
    r.msg_from[at] = s;
    r.msg_seen[at] = false;
    r.msg_stamped[at] = r.stamps;
    r.msg_t0[at] = t0;
    r.msg_t1[at] = t1;
    if (s >= 0) ends[s].outstanding++;
}

void message_gone(model_end& r, unsigned at) {
    int s = r.msg_from[at];
    if (s >= 0 && ends[s].open) ends[s].outstanding--;
}

int random_type() {
    static const int types[3] = {SOCK_STREAM, SOCK_DGRAM, SOCK_SEQPACKET};
    return types[rnd() % 3];
}

// A name of one of the three kinds: file system, abstract, automatic (length 2).
int random_name(sockaddr_un* a, unsigned n) {
    char name[96];
    switch (rnd() % 3) {
    case 0:
        snprintf(name, sizeof(name), "%s/m%u", utest_scratch_dir(), n);
        unlink(name);
        return path_addr(a, name);
    case 1: snprintf(name, sizeof(name), "model-%u", n); return abstract_addr(a, name);
    default:
        memset(a, 0, sizeof(*a));
        a->sun_family = AF_UNIX;
        return 2;
    }
}

void forget_name(const sockaddr_un& a, int len) {
    if (len > 2 && a.sun_path[0]) unlink(a.sun_path);
}

// A connected pair made by socketpair or through names, listen and accept.
void op_create(int op, bool through_names) {
    int i = free_slot();
    if (i < 0) return;
    ends[i].open = true;
    int j = free_slot();
    ends[i].open = false;
    if (j < 0) return;
    int type = random_type(), fd[2];
    if (!through_names) {
        if (!expect(socketpair(AF_UNIX, type, 0, fd) == 0, op, "socketpair", errno, 0)) return;
    } else if (type == SOCK_DGRAM) {
        sockaddr_un a, b;
        int alen = random_name(&a, (unsigned)op * 2), blen = random_name(&b, (unsigned)op * 2 + 1);
        fd[0] = socket(AF_UNIX, type, 0);
        fd[1] = socket(AF_UNIX, type, 0);
        sockaddr_un na, nb;
        int nal = sizeof(na), nbl = sizeof(nb);
        bool ok = bind(fd[0], &a, alen) == 0 && bind(fd[1], &b, blen) == 0 && getsockname(fd[0], &na, &nal) == 0 &&
                  getsockname(fd[1], &nb, &nbl) == 0 && connect(fd[0], &nb, nbl) == 0 && connect(fd[1], &na, nal) == 0;
        forget_name(a, alen);
        forget_name(b, blen);
        if (!expect(ok, op, "datagram names and connect", errno, 0)) return;
    } else {
        sockaddr_un a, na;
        int alen = random_name(&a, (unsigned)op), nal = sizeof(na);
        int l = socket(AF_UNIX, type, 0);
        fd[0] = socket(AF_UNIX, type, 0);
        bool ok = bind(l, &a, alen) == 0 && listen(l, 4) == 0 && getsockname(l, &na, &nal) == 0 &&
                  connect(fd[0], &na, nal) == 0;
        fd[1] = ok ? accept4(l, nullptr, nullptr, 0) : -1;
        close(l);
        forget_name(a, alen);
        if (!expect(ok && fd[1] >= 0, op, "listen, connect and accept", errno, 0)) return;
    }
    end_init(i, fd[0], type, j);
    end_init(j, fd[1], type, i);
}

// A datagram receiver bound to an abstract name, or an unconnected sender.
void op_create_single(int op, bool receiver) {
    int i = free_slot();
    if (i < 0) return;
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (!expect(fd >= 0, op, "datagram socket", errno, 0)) return;
    end_init(i, fd, SOCK_DGRAM, -1);
    if (!receiver) return;
    model_end& e = ends[i];
    char name[32];
    snprintf(name, sizeof(name), "model-rx-%d", op);
    e.namelen = abstract_addr(&e.name, name);
    e.named = true;
    expect(bind(fd, &e.name, e.namelen) == 0, op, "bind a receiver", errno, 0);
}

int random_open_end() {
    int start = (int)(rnd() % kEnds);
    for (int k = 0; k < kEnds; k++)
        if (ends[(start + k) % kEnds].open) return (start + k) % kEnds;
    return -1;
}

int random_receiver(int not_this) {
    int start = (int)(rnd() % kEnds);
    for (int k = 0; k < kEnds; k++) {
        int i = (start + k) % kEnds;
        if (ends[i].open && ends[i].named && i != not_this) return i;
    }
    return -1;
}

unsigned random_size(unsigned big) {
    unsigned r = rnd() % 100;
    return r < 2 ? rnd() % (big + 1) : r < 10 ? rnd() % 8193 : rnd() % 513;
}

// A send on a pair end; oob: a stream send of the last byte out of band.
void op_send(int op, int i, bool oob) {
    model_end& e = ends[i];
    model_end* p = e.peer >= 0 ? &ends[e.peer] : nullptr;
    bool stream = e.type == SOCK_STREAM;
    if (e.named || (e.peer < 0 && !e.shut_wr)) return;  // singles send by name only
    if (oob && (!stream || !p || p->peek_off >= 0)) return;
    unsigned size = oob ? 1 + rnd() % 32 : random_size(200 * 1024);
    int flags = MSG_DONTWAIT | ((rnd() & 1) ? MSG_NOSIGNAL : 0) | (oob ? MSG_OOB : 0);
    if (stream && p)
        for (unsigned k = 0; k < size; k++) sbuf[k] = stream_byte(p->dir, p->sent + k);
    else if (p)
        for (unsigned k = 0; k < size; k++) sbuf[k] = msg_byte(next_msg + 1, k);
    int before = sigpipes;
    long long t0 = p && p->stamps ? real_us() : 0;
    long n = sendto(e.fd, sbuf, size, flags, nullptr, 0);
    int err = n < 0 ? errno : 0;
    long long t1 = p && p->stamps ? real_us() : 0;
    if (!stream && (int)size > e.sndbuf - 32) {
        expect(n == -1 && err == EMSGSIZE, op, "message above the send buffer", n < 0 ? -err : n, -EMSGSIZE);
        return;
    }
    if (e.shut_wr) {
        expect(n == -1 && err == EPIPE, op, "send after shutdown or the peer's close", n < 0 ? -err : n, -EPIPE);
        if (stream) expect(sigpipes - before == ((flags & MSG_NOSIGNAL) ? 0 : 1), op, "SIGPIPE", sigpipes - before, 1);
        return;
    }
    if (!p) return;
    if (stream) {
        bool full = n == -1 && err == EAGAIN && p->sent > p->read;
        if (!expect(full || (size == 0 ? n == 0 : n > 0 && n <= (long)size), op, "stream send", n < 0 ? -err : n, size))
            return;
        if (n <= 0) return;
        if (oob && n == (long)size) {
            // The last byte is urgent; an earlier pending one stays as data.
            p->urg = (long long)(p->sent + size - 1);
            p->oob_seen = true;
        } else if (oob) {
            expect(n < (long)size, op, "partial out-of-band send", n, size - 1);
        }
        p->sent += (unsigned long long)n;
        return;
    }
    bool full = n == -1 && err == EAGAIN && e.outstanding > 0;
    if (!expect(full || n == (long)size, op, "message send", n < 0 ? -err : n, size)) return;
    if (n >= 0) queue_message(op, *p, i, size, t0, t1);
}

// A send by name from any datagram socket to a named receiver: a receiver
// holding more than max_dgram_qlen messages refuses with -EAGAIN.
void op_send_by_name(int op, int i) {
    model_end& e = ends[i];
    if (e.type != SOCK_DGRAM) return;
    int r = random_receiver(i);
    if (r < 0) return;
    model_end& rx = ends[r];
    unsigned size = rnd() % 513;
    for (unsigned k = 0; k < size; k++) sbuf[k] = msg_byte(next_msg + 1, k);
    long long t0 = rx.stamps ? real_us() : 0;
    long n = sendto(e.fd, sbuf, size, MSG_DONTWAIT, &rx.name, rx.namelen);
    int err = n < 0 ? errno : 0;
    long long t1 = rx.stamps ? real_us() : 0;
    if (rx.count > MAX_DGRAM_QLEN) {
        expect(n == -1 && err == EAGAIN, op, "send by name to a full receiver", n < 0 ? -err : n, -EAGAIN);
        return;
    }
    bool full = n == -1 && err == EAGAIN && e.outstanding > 0;
    if (!expect(full || n == (long)size, op, "send by name", n < 0 ? -err : n, size)) return;
    if (n >= 0) queue_message(op, rx, i, size, t0, t1);
}

// The receive time-stamp message of a receive, due in the form the end
// turned on (form 29 or 63): its time in microseconds, -1 without one, -2
// for more than one or one of another type.
long long stamp_of(const unsigned char* ctl, unsigned len, int form) {
    long long at = -1;
    each_cmsg(ctl, len, [&](unsigned level, unsigned type, const unsigned char* d, unsigned dlen) {
        bool stamp = false;
        for (int o : kStampOptions) stamp |= level == SOL_SOCKET && type == (unsigned)o;
        if (!stamp) return true;
        long long ns = stamp_message_ns(type, d, dlen);
        at = at == -1 && type == (unsigned)form && ns >= 0 ? ns / 1000 : -2;
        return true;
    });
    return at;
}

void op_recv_stream(int op, model_end& e) {
    unsigned len = 1 + random_size(200 * 1024 - 1);
    bool peek = rnd() % 4 == 0;
    int flags = MSG_DONTWAIT | (peek ? MSG_PEEK : 0);
    // Where the read starts and where it must stop: a read passes over a
    // pending urgent byte it starts at (a peek leaves it), and stops before
    // one it reaches.
    unsigned long long pos = skip_holes(e, e.read + (peek && e.peek_off > 0 ? (unsigned)e.peek_off : 0));
    bool drops_urg = false;
    if (e.urg >= 0 && pos == (unsigned long long)e.urg) {
        drops_urg = !peek;
        pos = skip_holes(e, pos + 1);
    }
    unsigned long long stop = e.urg >= 0 && (unsigned long long)e.urg >= pos ? (unsigned long long)e.urg : e.sent;
    if (pos > e.sent) pos = e.sent;
    unsigned long long avail = inband(e, pos, stop);
    bool waitall = !e.oob_seen && avail >= len && rnd() % 8 == 0;
    if (waitall) flags = (flags & ~MSG_DONTWAIT) | MSG_WAITALL;
    iovec_u iov = {rbuf, len};
    msghdr_u m = {nullptr, 0, &iov, 1, nullptr, 0, 0};
    long n = recvmsg(e.fd, &m, flags);
    int err = n < 0 ? errno : 0;
    if (drops_urg) {
        add_hole(e, (unsigned long long)e.urg);
        e.urg = -1;
    }
    if (!avail) {
        if (e.reset) {
            expect(n == -1 && err == ECONNRESET, op, "reset after the peer closed unread", n < 0 ? -err : n,
                   -ECONNRESET);
            e.reset = false;
        } else if (e.shut_rd) {
            expect(n == 0, op, "end of data", n < 0 ? -err : n, 0);
        } else {
            expect(n == -1 && err == EAGAIN, op, "empty stream", n < 0 ? -err : n, -EAGAIN);
        }
        return;
    }
    long most = (long)(avail < len ? avail : len);
    if (!expect(waitall ? n == (long)len : n >= 1 && n <= most, op, "stream read", n < 0 ? -err : n, most)) return;
    for (long k = 0; k < n; k++, pos = skip_holes(e, pos + 1))
        if (!expect(rbuf[k] == stream_byte(e.dir, pos), op, "stream byte", k, (long)pos)) return;
    if (peek) {
        if (e.peek_off >= 0) e.peek_off += (int)n;
        return;
    }
    e.read = pos;
    if (e.peek_off >= 0) e.peek_off = e.peek_off > n ? e.peek_off - (int)n : 0;
}

void op_recv_message(int op, model_end& e) {
    unsigned len = 1 + random_size(200 * 1024 - 1);
    bool peek = rnd() % 4 == 0, trunc = rnd() % 4 == 0;
    int flags = MSG_DONTWAIT | (peek ? MSG_PEEK : 0) | (trunc ? MSG_TRUNC : 0);
    // A peek passes over whole messages before the peek offset, and over
    // empty ones an earlier peek saw.
    int skip = peek && e.peek_off > 0 ? e.peek_off : 0;
    unsigned k = 0, at = 0;
    for (; k < e.count; k++) {
        at = (e.head + k) % kQueue;
        unsigned l = e.msg_len[at];
        if (!peek || !(skip >= (int)l && (l || skip || e.msg_seen[at]))) break;
        skip -= (int)l;
    }
    unsigned char ctl[64] = {};
    iovec_u iov = {rbuf, len};
    msghdr_u m = {nullptr, 0, &iov, 1, ctl, sizeof(ctl), 0};
    long long t0 = e.stamps ? real_us() : 0;
    long n = recvmsg(e.fd, &m, flags);
    int err = n < 0 ? errno : 0;
    long long t1 = e.stamps ? real_us() : 0;
    if (k == e.count) {
        bool eof = e.type == SOCK_SEQPACKET && e.shut_rd;
        expect(eof ? n == 0 : n == -1 && err == EAGAIN, op, "no message", n < 0 ? -err : n, eof ? 0 : -EAGAIN);
        return;
    }
    unsigned mlen = e.msg_len[at] - (unsigned)skip, id = e.msg_id[at];
    unsigned copied = mlen < len ? mlen : len;
    if (!expect(n == (long)(trunc ? mlen : copied), op, "message read", n < 0 ? -err : n, trunc ? mlen : copied)) return;
    if (!expect(((m.flags & MSG_TRUNC) != 0) == (len < mlen), op, "truncation flag", (long)m.flags, len < mlen)) return;
    for (unsigned b = 0; b < copied; b++)
        if (!expect(rbuf[b] == msg_byte(id, (unsigned)skip + b), op, "message byte", b, id)) return;
    long long stamp = stamp_of(ctl, m.controllen, e.stamps);
    if (e.stamps) {
        // Stamped at the send, or else at the first receive that wanted it.
        if (!e.msg_stamped[at]) {
            e.msg_stamped[at] = true;
            e.msg_t0[at] = t0;
            e.msg_t1[at] = t1;
        }
        if (!expect(stamp >= e.msg_t0[at] && stamp <= e.msg_t1[at], op, "time stamp", (long)(stamp - e.msg_t0[at]),
                    (long)(e.msg_t1[at] - e.msg_t0[at])))
            return;
    } else if (!expect(stamp == -1, op, "no time stamp", (long)stamp, -1)) {
        return;
    }
    if (peek) {
        if (!e.msg_len[at]) e.msg_seen[at] = true;
        if (e.peek_off >= 0) e.peek_off += (int)copied;
        return;
    }
    if (e.peek_off >= 0) e.peek_off = e.peek_off > (int)e.msg_len[at] ? e.peek_off - (int)e.msg_len[at] : 0;
    message_gone(e, at);
    e.head = (e.head + 1) % kQueue;
    e.count--;
}

void op_recv(int op, int i) {
    if (ends[i].type == SOCK_STREAM) op_recv_stream(op, ends[i]);
    else op_recv_message(op, ends[i]);
}

// The urgent byte of a stream end: taken, or peeked; -EINVAL without one.
void op_recv_oob(int op, int i) {
    model_end& e = ends[i];
    if (e.type != SOCK_STREAM) return;
    bool peek = rnd() % 4 == 0;
    char c = 0;
    long n = recvfrom(e.fd, &c, 1, MSG_OOB | MSG_DONTWAIT | (peek ? MSG_PEEK : 0), nullptr, nullptr);
    int err = n < 0 ? errno : 0;
    if (e.urg < 0) {
        expect(n == -1 && err == EINVAL, op, "out-of-band read without an urgent byte", n < 0 ? -err : n, -EINVAL);
        return;
    }
    if (!expect(n == 1 && (unsigned char)c == stream_byte(e.dir, (unsigned long long)e.urg), op, "urgent byte",
                n < 0 ? -err : n, 1))
        return;
    if (!peek) {
        add_hole(e, (unsigned long long)e.urg);
        e.urg = -1;
    }
}

void op_shutdown(int op, int i) {
    model_end& e = ends[i];
    if (e.type == SOCK_DGRAM) return;
    int how = (int)(rnd() % 3);
    if (!expect(shutdown(e.fd, how) == 0, op, "shutdown", errno, 0)) return;
    model_end* p = e.peer >= 0 ? &ends[e.peer] : nullptr;
    if (how != 1) {
        e.shut_rd = true;
        if (p) p->shut_wr = true;
    }
    if (how != 0) {
        e.shut_wr = true;
        if (p) p->shut_rd = true;
    }
}

void close_end(int i) {
    model_end& e = ends[i];
    close(e.fd);
    e.open = false;
    // Its queued messages go; messages it sent stay where they are.
    for (unsigned k = 0; k < e.count; k++) message_gone(e, (e.head + k) % kQueue);
    for (int j = 0; j < kEnds; j++)
        for (unsigned k = 0; k < ends[j].count; k++) {
            unsigned at = (ends[j].head + k) % kQueue;
            if (ends[j].msg_from[at] == i) ends[j].msg_from[at] = -1;
        }
    if (e.peer < 0) return;
    model_end& p = ends[e.peer];
    p.peer = -1;
    p.shut_rd = p.shut_wr = true;
    if (e.type == SOCK_STREAM && inband(e, e.read, e.sent) > 0) p.reset = true;
}

// A stream end closes alone (its peer sees the end); both ends of a
// message pair close together.
void op_close(int i) {
    int peer = ends[i].peer;
    bool pair = ends[i].type != SOCK_STREAM;
    close_end(i);
    if (pair && peer >= 0) close_end(peer);
}

// SO_PEEK_OFF: a small offset, or off; not on streams with urgent data.
void op_peek_offset(int op, int i) {
    model_end& e = ends[i];
    if (e.oob_seen) return;
    int v = rnd() % 4 == 0 ? -1 : (int)(rnd() % 600);
    if (!expect(setsockopt(e.fd, SOL_SOCKET, SO_PEEK_OFF, &v, 4) == 0, op, "SO_PEEK_OFF", errno, 0)) return;
    int got = -2, gl = 4;
    if (!expect(getsockopt(e.fd, SOL_SOCKET, SO_PEEK_OFF, &got, &gl) == 0 && got == v, op, "SO_PEEK_OFF back", got, v))
        return;
    e.peek_off = v;
}

// SO_TIMESTAMP on or off on a message end, turned on as 29 (32-bit time)
// at even operations and 63 (64-bit time) at odd ones.
void op_stamps(int op, int i) {
    model_end& e = ends[i];
    if (e.type == SOCK_STREAM) return;
    int v = e.stamps ? 0 : 1, form = e.stamps ? e.stamps : (op & 1) ? 63 : 29;
    if (expect(setsockopt(e.fd, SOL_SOCKET, form, &v, 4) == 0, op, "SO_TIMESTAMP", errno, 0)) e.stamps = v ? form : 0;
}

void op_poll(int op, int i) {
    model_end& e = ends[i];
    pollfd p = {e.fd, POLLIN | POLLPRI, 0};
    int r = poll(&p, 1, 0);
    if (!expect(r >= 0, op, "poll", r, 0)) return;
    if (e.type == SOCK_STREAM) {
        // Urgent data makes the readable test depend on buffer boundaries.
        if (!e.oob_seen) {
            bool readable = e.sent > e.read || e.shut_rd;
            expect(((p.revents & POLLIN) != 0) == readable, op, "poll readable", p.revents, readable);
        }
        expect(((p.revents & POLLPRI) != 0) == (e.urg >= 0), op, "poll urgent", p.revents, e.urg >= 0);
        expect(((p.revents & POLLERR) != 0) == e.reset, op, "poll error", p.revents, e.reset);
        // At the mark once the in-band bytes before the urgent one are read.
        int mark = -1;
        if (e.urg >= 0 && expect(ioctl(e.fd, 0x8905, &mark) == 0, op, "SIOCATMARK", errno, 0)) {
            bool at = inband(e, skip_holes(e, e.read), (unsigned long long)e.urg) == 0;
            expect(mark == (at ? 1 : 0), op, "at the mark", mark, at);
        }
        return;
    }
    bool readable = e.count > 0 || e.shut_rd;
    expect(((p.revents & POLLIN) != 0) == readable, op, "poll readable", p.revents, readable);
    int mark = -1;
    errno = 0;
    expect(ioctl(e.fd, 0x8905, &mark) == -1 && errno == EOPNOTSUPP, op, "SIOCATMARK on messages", errno, EOPNOTSUPP);
}

}  // namespace

// 20 000 operations of a seeded stream on up to 20 sockets (pairs of the
// three types made by socketpair or through names of the three kinds with
// listen, connect and accept; datagram receivers by name and unconnected
// senders): sends and receives of up to 200 KiB with peek, peek offsets,
// do-not-wait, truncate and wait-all, sends by name up to and past a full
// receiver, out-of-band bytes with SIOCATMARK, time stamps, shutdown,
// close (senders of full receivers among them) and poll match the model:
// stream bytes in order, message boundaries and truncation, -EAGAIN,
// -EPIPE with SIGPIPE unless no-SIGPIPE, ECONNRESET after a close with
// unread data, 0 at the end.
UTEST(unix, random_operations_match_the_model) {
    rng_state = 0x2545f491u;
    {
        unsigned t[2] = {};
        int fd = open("/proc/uptime", O_RDONLY);
        if (fd >= 0) {
            char b[32] = {};
            read(fd, b, sizeof(b) - 1);
            close(fd);
            for (char* c = b; *c; c++) t[0] = t[0] * 31 + (unsigned char)*c;
        }
        if (t[0]) rng_state ^= t[0];
    }
    printf("# seed %#x\n", rng_state);
    signal(SIGPIPE_NR, on_sigpipe);
    memset(ends, 0, sizeof(ends));
    failures = 0;
    for (int op = 0; op < kOps && failures == 0; op++) {
        unsigned r = rnd() % 100;
        if (r < 8) {
            op_create(op, r >= 4);
            continue;
        }
        if (r < 10) {
            op_create_single(op, r == 8);
            continue;
        }
        int i = random_open_end();
        if (i < 0) {
            op_create(op, false);
            continue;
        }
        if (r < 40) op_send(op, i, false);
        else if (r < 43) op_send(op, i, true);
        else if (r < 52) op_send_by_name(op, i);
        else if (r < 82) op_recv(op, i);
        else if (r < 84) op_recv_oob(op, i);
        else if (r < 86) op_shutdown(op, i);
        else if (r < 90) op_close(i);
        else if (r < 92) op_peek_offset(op, i);
        else if (r < 93) op_stamps(op, i);
        else op_poll(op, i);
    }
    for (int i = 0; i < kEnds; i++)
        if (ends[i].open) close(ends[i].fd);
    signal(SIGPIPE_NR, SIG_DFL);
    CHECK(failures == 0);
}

// Finding a named socket through its path reads the node: its access time
// moves (from the epoch, so that any update shows), unless the socket was
// of another type and the lookup failed.
UTEST(unix, lookup_by_path_updates_the_access_time) {
    char path[128];
    snprintf(path, sizeof(path), "%s/timed.sock", utest_scratch_dir());
    int r = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a;
    int len = path_addr(&a, path);
    REQUIRE(bind(r, &a, len) == 0);
    struct timespec epoch[2] = {};
    struct stat st;
    REQUIRE(__sys_utimensat_time64(-100, path, epoch, 0) == 0);
    int other = socket(AF_UNIX, SOCK_STREAM, 0);
    CHECK_ERR(connect(other, &a, len), EPROTOTYPE);
    REQUIRE(stat(path, &st) == 0);
    CHECK(st.st_atim.tv_sec == 0 && st.st_atim.tv_nsec == 0);
    int w = socket(AF_UNIX, SOCK_DGRAM, 0);
    CHECK(sendto(w, "x", 1, 0, &a, len) == 1);
    REQUIRE(stat(path, &st) == 0);
    CHECK(st.st_atim.tv_sec != 0 || st.st_atim.tv_nsec != 0);
    CHECK(st.st_mtim.tv_sec == 0 && st.st_mtim.tv_nsec == 0);
    close(other);
    close(w);
    close(r);
}

// The system holds at most twice the open-file limit of local sockets: with
// file-max at 32, the 65th socket is refused with ENFILE (root is not held
// to file-max itself, so only this limit stops it).
UTEST(unix, sockets_are_limited_to_twice_the_open_file_limit) {
    static char text[16384], saved[32];
    REQUIRE(utest_read_file("/proc/sys/fs/file-max", saved, sizeof(saved)) > 0);
    long n = utest_read_file("/proc/net/unix", text, sizeof(text));
    REQUIRE(n > 0);
    int existing = -1;  // the heading line
    for (long i = 0; i < n; i++) existing += text[i] == '\n';
    REQUIRE(utest_write_once("/proc/sys/fs/file-max", "32") == 2);
    static int fds[80];
    int made = 0;
    while (made < 80 && (fds[made] = socket(AF_UNIX, SOCK_DGRAM, 0)) >= 0) made++;
    const int err = errno;
    utest_write_once("/proc/sys/fs/file-max", saved);
    CHECK(made + existing == 64);
    CHECK(err == ENFILE);
    for (int i = 0; i < made; i++) close(fds[i]);
    // With the limit back, sockets are made again.
    int again = socket(AF_UNIX, SOCK_DGRAM, 0);
    CHECK(again >= 0);
    close(again);
}

// A datagram socket whose connected peer has died finds out at its next
// send: ECONNREFUSED, it is disconnected, and what the peer sent that it
// did not read is dropped with the connection.
UTEST(unix, send_to_a_dead_connected_peer_drops_what_it_sent) {
    int a = socket(AF_UNIX, SOCK_DGRAM, 0), b = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un an, bn;
    int alen = abstract_addr(&an, "utest-dead-peer-a"), blen = abstract_addr(&bn, "utest-dead-peer-b");
    REQUIRE(bind(a, &an, alen) == 0 && bind(b, &bn, blen) == 0);
    REQUIRE(connect(a, &bn, blen) == 0);
    CHECK(sendto(b, "one", 3, 0, &an, alen) == 3);
    CHECK(sendto(b, "two", 3, 0, &an, alen) == 3);
    close(b);
    CHECK_ERR(sendto(a, "x", 1, 0, nullptr, 0), ECONNREFUSED);
    char in[8];
    CHECK_ERR(recvfrom(a, in, sizeof(in), MSG_DONTWAIT, nullptr, nullptr), EAGAIN);
    CHECK_ERR(sendto(a, "x", 1, 0, nullptr, 0), ENOTCONN);
    close(a);
}

// A child writes its bytes, shuts its side and exits while the parent
// reads: every byte arrives before the end of the stream, at whatever
// point of the parent's read the child's shutdown lands.  The sizes and
// the chunks the child writes in vary from round to round.  A blocking
// reader mostly sleeps through the child's work; a reader that polls with
// non-blocking reads is interrupted anywhere in its read by a real-time
// child that wakes from a short sleep, writes and shuts its side.
UTEST(unix, a_peer_that_shuts_after_writing_loses_no_bytes) {
    static const struct {
        int type;
        bool polling;
    } rows[] = {{SOCK_STREAM, false}, {SOCK_SEQPACKET, false}, {SOCK_STREAM, true}, {SOCK_SEQPACKET, true}};
    static char out[3000], in[4096];
    for (unsigned i = 0; i < sizeof(out); i++) out[i] = (char)(i * 13 + 5);
    timespec t0, t1;
    clock_gettime(1, &t0);
    for (const auto& r : rows) {
        unsigned short_rounds = 0;
        for (unsigned round = 0; round < 150; round++) {
            unsigned total = 1 + (round * 211) % (unsigned)sizeof(out);
            unsigned chunk = 1 + (round * 97) % 700;
            int sv[2];
            REQUIRE(socketpair(AF_UNIX, r.type, 0, sv) == 0);
            pid_t child = fork();
            REQUIRE(child >= 0);
            if (child == 0) {
                close(sv[0]);
                if (r.polling) {
                    int prio = 10;
                    if (__sys_sched_setscheduler(0, 1, &prio)) _exit(3);
                    timespec nap = {};
                    nap.tv_nsec = 200000 + (long)(round * 7919 % 300) * 1000;
                    nanosleep(&nap, nullptr);
                }
                for (unsigned done = 0; done < total;) {
                    unsigned n = total - done < chunk ? total - done : chunk;
                    if (sendto(sv[1], out + done, n, 0, nullptr, 0) != (long)n) _exit(1);
                    done += n;
                }
                if (shutdown(sv[1], 1)) _exit(2);
                _exit(0);
            }
            close(sv[1]);
            unsigned got = 0;
            bool same = true;
            for (;;) {
                long n = recvfrom(sv[0], in, sizeof(in), r.polling ? MSG_DONTWAIT : 0, nullptr, nullptr);
                if (n < 0 && r.polling && errno == EAGAIN) continue;
                if (n <= 0) {
                    CHECK(n == 0);
                    break;
                }
                if (got + (unsigned long)n > total || memcmp(in, out + got, (size_t)n)) same = false;
                got += (unsigned)n;
            }
            int status;
            CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
            if (got != total || !same) {
                if (short_rounds++ == 0)
                    printf("# type %d%s, round %u: %u of %u bytes before the end%s\n", r.type,
                           r.polling ? " polling" : "", round, got, total, same ? "" : ", some of them wrong");
            }
            close(sv[0]);
        }
        if (short_rounds) printf("# type %d%s: %u of 150 rounds ended early\n", r.type, r.polling ? " polling" : "", short_rounds);
        CHECK(short_rounds == 0);
    }
    clock_gettime(1, &t1);
    printf("# 600 rounds in %ld ms\n", (long)((t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000));
}

namespace {

// Reads /proc/net/unix as netstat does: the header line, then on every
// line a pointer of 8 hexadecimal digits and a colon, then reference
// count, protocol and flags in 8 hexadecimal digits, type in 4, state in
// 2, the inode in decimal right-aligned in 5 columns, and the name after a
// space when there is one. Answers the number of lines, or -1 when one
// does not parse; the pointers of the sockets named @name_a and @name_b go
// to *a and *b.
int netstat_unix_lines(const char* name_a, unsigned long* a, const char* name_b, unsigned long* b) {
    static char text[32768];
    if (utest_read_file("/proc/net/unix", text, sizeof(text)) <= 0) return -1;
    static const char header[] = "Num       RefCount Protocol Flags    Type St Inode Path\n";
    if (strncmp(text, header, sizeof(header) - 1)) {
        printf("# bogus header: %.60s\n", text);
        return -1;
    }
    static const int widths[] = {8, 8, 8, 4, 2};
    char* line = text + sizeof(header) - 2;
    int lines = 0;
    while (line && line[1]) {
        char* p = line + 1;
        char* start = p;
        line = strchr(p, '\n');
        if (line) *line = 0;
        char* end;
        unsigned long ptr = strtoul(p, &end, 16);
        bool ok = end == p + 8 && *end == ':';
        p = end + 1;
        for (int w : widths) {
            ok = ok && *p == ' ';
            for (int k = 1; ok && k <= w; k++) ok = (p[k] >= '0' && p[k] <= '9') || (p[k] >= 'A' && p[k] <= 'F');
            p += ok ? w + 1 : 0;
        }
        // The inode: at least 5 columns, spaces then digits.
        char* digits = p;
        if (ok) {
            ok = *p == ' ';
            for (digits = p + 1; *digits == ' ';) digits++;
            strtoul(digits, &end, 10);
            ok = ok && end > digits && end - (p + 1) >= 5 && (*end == 0 || *end == ' ');
            p = end;
        }
        if (!ok) {
            printf("# bogus line: %s\n", start);
            return -1;
        }
        if (*p == ' ' && p[1] == '@') {
            if (!strcmp(p + 2, name_a)) *a = ptr;
            if (!strcmp(p + 2, name_b)) *b = ptr;
        }
        lines++;
    }
    return lines;
}

}  // namespace

// Once the random generator is seeded, the socket pointers are hashed: the
// same socket reads the same value each time and for every reader, two
// sockets read different ones, and every line parses as netstat reads it;
// the other socket lists show no "(ptrval)" either.
UTEST(unix, proc_pointers_hashed_once_seeded) {
    // A blocking read returns once the generator is seeded (the case's
    // time limit bounds it).
    char byte;
    REQUIRE(__sys_getrandom(&byte, 1, 0) == 1);
    REQUIRE(utest_log_contains("random: crng init done"));
    int s1 = socket(AF_UNIX, SOCK_DGRAM, 0), s2 = socket(AF_UNIX, SOCK_STREAM, 0);
    REQUIRE(s1 >= 0 && s2 >= 0);
    sockaddr_un addr;
    int len = abstract_addr(&addr, "utest-hash-a");
    REQUIRE(bind(s1, &addr, len) == 0);
    len = abstract_addr(&addr, "utest-hash-b");
    REQUIRE(bind(s2, &addr, len) == 0);
    unsigned long a1 = 0, b1 = 0, a2 = 0, b2 = 0;
    CHECK(netstat_unix_lines("utest-hash-a", &a1, "utest-hash-b", &b1) >= 2);
    CHECK(netstat_unix_lines("utest-hash-a", &a2, "utest-hash-b", &b2) >= 2);
    CHECK(a1 && b1 && a1 != b1);
    CHECK(a1 == a2 && b1 == b2);
    int fds[2];
    REQUIRE(pipe(fds) == 0);
    pid_t pid = fork();
    if (pid == 0) {
        unsigned long got[2] = {0, 0};
        if (setuid(65534) || netstat_unix_lines("utest-hash-a", &got[0], "utest-hash-b", &got[1]) < 2) _exit(1);
        write(fds[1], got, sizeof(got));
        _exit(0);
    }
    unsigned long nobody[2] = {0, 0};
    CHECK(read(fds[0], nobody, sizeof(nobody)) == (long)sizeof(nobody));
    int status = -1;
    waitpid(pid, &status, 0);
    CHECK(status == 0);
    CHECK(nobody[0] == a1 && nobody[1] == b1);
    close(fds[0]);
    close(fds[1]);
    close(s1);
    close(s2);
    // The other socket lists print their pointers the same way: with a
    // socket of each kind listed, none reads "(ptrval)".
    unsigned char in4[16] = {0, 2}, in6[28] = {0, 10};
    struct {
        const char* file;
        int family, type, protocol;
        const void* addr;
        int len;
        bool listens;
    } kinds[] = {
        {"/proc/net/tcp", 2, 1, 0, in4, sizeof(in4), true},  {"/proc/net/udp", 2, 2, 0, in4, sizeof(in4), false},
        {"/proc/net/tcp6", 10, 1, 0, in6, sizeof(in6), true}, {"/proc/net/udp6", 10, 2, 0, in6, sizeof(in6), false},
        {"/proc/net/packet", 17, 3, 3 /* all */, nullptr, 0, false}, {"/proc/net/netlink", 16, 3, 0, nullptr, 0, false},
    };
    static char list[16384];
    for (auto& k : kinds) {
        int fd = socket(k.family, k.type, k.protocol);
        CHECK(fd >= 0);
        if (k.addr) CHECK(bind(fd, k.addr, k.len) == 0);
        if (k.listens) CHECK(listen(fd, 1) == 0);
        long n = utest_read_file(k.file, list, sizeof(list));
        const char* second = n > 0 ? strchr(list, '\n') : nullptr;
        if (!second || !second[1] || strstr(list, "(ptrval)")) printf("# %s:\n%s", k.file, list);
        CHECK(second && second[1]);
        CHECK(n > 0 && !strstr(list, "(ptrval)"));
        close(fd);
    }
}
